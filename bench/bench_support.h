#pragma once

#include <ctime>

// Small helpers shared by the benchmarks.
namespace qimu::bench {

// This thread's CPU time: on a busy machine the wall clock also counts the time other processes
// held the CPU, this does not.
inline double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

}  // namespace qimu::bench
