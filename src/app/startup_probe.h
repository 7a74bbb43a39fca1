#pragma once

namespace qimu {

class QimuWindow;

// For the start-up benchmark, with QIMU_STARTUP_PROBE=1 only: once the window has painted its
// grid with cards, "startup-probe painted <cards> <process CPU ms>" goes to standard error, then
// "startup-probe loaded <cards> <process CPU ms>" once the whole library is in the grid (at once
// when the grid did not start from its first records), then "startup-probe closing <process CPU
// ms>" just before the window is asked to close, so that the benchmark can time process start to
// a usable window and to the whole library, and the close to the process's end.
//
// For tests that drive the program through the display server, with QIMU_WIDGET_PROBE set to
// object names separated by commas: once the grid has painted its cards, "widget-probe <name> <x>
// <y> <width> <height>" for each, in screen coordinates, so that the test finds what to click.
void install_startup_probe(QimuWindow* window);

}  // namespace qimu
