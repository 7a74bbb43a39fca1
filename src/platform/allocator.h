#pragma once

#include <cstddef>

namespace qimu::platform {

// Tunes the C library's allocator for a long-running desktop program; call it first thing in
// main(), before anything allocates much. Does nothing where the C library is not glibc, and
// nothing when the user has set glibc's malloc tunables (GLIBC_TUNABLES) themselves.
void tune_allocator();

// Maps the pages of [start, start + length) in one kernel call instead of a fault on each first
// touch; on a virtual machine that shadows page tables a fault on fresh memory can cost tens of
// microseconds. Advice only: kernels without the call leave the pages to the faults.
void populate_pages(void* start, std::size_t length);
// The same for a large block about to be filled: its whole 2 MiB stretches are first advised as
// transparent huge pages, so that each is mapped as one page instead of 512.
void populate_pages_huge(void* start, std::size_t length);

// Maps up to `bytes` of this thread's heap ahead of a burst of allocations (a picture decode) in
// one kernel call, so that the burst finds its pages present instead of taking a fault on each.
// Does nothing where the kernel or the C library offers no such call.
void prefault_heap(std::size_t bytes);

// The same ahead of a long run of small allocations that will stay (a document tree of hundreds
// of megabytes): the block's whole 2 MiB stretches are also advised as transparent huge pages,
// so each is mapped as one page instead of 512. Does nothing where that advice is not offered.
void prefault_heap_huge(std::size_t bytes);

}  // namespace qimu::platform
