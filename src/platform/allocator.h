#pragma once

namespace qimu::platform {

// Tunes the C library's allocator for a long-running desktop program; call it first thing in
// main(), before anything allocates much. Does nothing where the C library is not glibc, and
// nothing when the user has set glibc's malloc tunables (GLIBC_TUNABLES) themselves.
void tune_allocator();

}  // namespace qimu::platform
