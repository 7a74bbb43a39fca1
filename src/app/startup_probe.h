#pragma once

namespace qimu {

class QimuWindow;

// For the start-up benchmark, with QIMU_STARTUP_PROBE=1 only: once the window has painted its
// grid with cards, "startup-probe painted <cards> <process CPU ms>" goes to standard error, then
// "startup-probe loaded <cards> <process CPU ms>" once the whole library is in the grid (at once
// when the grid did not start from its first records), then "startup-probe closing <process CPU
// ms>" just before the window is asked to close, so that the benchmark can time process start to
// a usable window and to the whole library, and the close to the process's end.
void install_startup_probe(QimuWindow* window);

}  // namespace qimu
