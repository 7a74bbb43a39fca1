#pragma once

namespace qimu {

class QimuWindow;

// For the start-up benchmark, with QIMU_STARTUP_PROBE=1 only: once the window has painted its
// grid with cards, "startup-probe painted <cards> <process CPU ms>" goes to standard error, then
// "startup-probe closing <process CPU ms>" just before the window is asked to close, so that the
// benchmark can time process start to a usable window and the close to the process's end.
void install_startup_probe(QimuWindow* window);

}  // namespace qimu
