#pragma once

#include <cstddef>

namespace qimu::platform {

// Tunes the C library's allocator for a long-running desktop program; call it first thing in
// main(), before anything allocates much. Does nothing where the C library is not glibc, and
// nothing when the user has set glibc's malloc tunables (GLIBC_TUNABLES) themselves.
void tune_allocator();

// Maps up to `bytes` of this thread's heap ahead of a burst of allocations (a picture decode) in
// one kernel call, so that the burst finds its pages present instead of taking a fault on each.
// Does nothing where the kernel or the C library offers no such call.
void prefault_heap(std::size_t bytes);

}  // namespace qimu::platform
