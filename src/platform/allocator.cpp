#include "platform/allocator.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>

namespace qimu::platform {

void tune_allocator() {
#if defined(__GLIBC__)
    // Settings the user gave glibc for this run win over ours.
    if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "glibc.malloc."))
        return;
    // A page the process touches for the first time costs far more than reusing one it already
    // has (tens of microseconds each in a virtual machine), and glibc's default gives the top of
    // the heap back to the system as soon as 128 KiB lie free there: the next burst (a paste of
    // thousands of cards, a deck payload, a decoded picture) then faults every page in again.
    // Freed memory at the top of a heap is kept up to 64 MiB, the most glibc's own adaptive rule
    // would keep once a large picture has passed through, and a trim leaves 16 MiB in place, so
    // what stays resident without use is bounded by tens of MiB, not by the largest past burst.
    constexpr int MiB = 1024 * 1024;
    mallopt(M_TRIM_THRESHOLD, 64 * MiB);
    mallopt(M_TOP_PAD, 16 * MiB);
    // Setting the trim threshold turns glibc's adaptive mmap threshold off, which would leave
    // every block from 128 KiB up (each picture buffer) a fresh mapping, faulted in anew and
    // unmapped at its free. Blocks below 32 MiB (the ceiling of the adaptive rule) come from the
    // heap and are reused; larger ones (whole photographs) are mapped and go back at once.
    mallopt(M_MMAP_THRESHOLD, 32 * MiB);
#endif
}

void populate_pages(void* start, std::size_t length) {
#if defined(__linux__)
    // Linux 5.14's value, for headers older than the kernel the program runs on.
#ifdef MADV_POPULATE_WRITE
    constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
    constexpr int POPULATE_WRITE = 23;
#endif
    (void)::madvise(start, length, POPULATE_WRITE);
#else
    (void)start;
    (void)length;
#endif
}

namespace {

// The whole pages of the block only: its edges may share a page with other blocks.
void populate_inner_pages(void* start, std::size_t length) {
    constexpr std::uintptr_t PAGE = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(start) + PAGE - 1) & ~(PAGE - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(PAGE - 1);
    if (end > first) populate_pages(reinterpret_cast<void*>(first), end - first);
}

void prefault_heap_block(std::size_t bytes, bool huge) {
#if defined(__GLIBC__)
    // Below the mapping threshold the block comes from the heap and goes back to it when freed,
    // kept there by the trim threshold for the allocations that follow.
    bytes = std::min<std::size_t>(bytes, 24u * 1024 * 1024);
    void* block = std::malloc(bytes);
    if (!block) return;
    if (huge)
        populate_pages_huge(block, bytes);
    else
        populate_inner_pages(block, bytes);
    std::free(block);
#else
    (void)bytes;
    (void)huge;
#endif
}

}  // namespace

void populate_pages_huge(void* start, std::size_t length) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t HUGE_PAGE = 2u * 1024 * 1024;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(start) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(HUGE_PAGE - 1);
    // Advice only: where huge pages are off or none is free, the pages stay small.
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
    populate_inner_pages(start, length);
}

void prefault_heap(std::size_t bytes) { prefault_heap_block(bytes, false); }

void prefault_heap_huge(std::size_t bytes) { prefault_heap_block(bytes, true); }

}  // namespace qimu::platform
