#pragma once

class QWidget;

namespace qimu {

// One rule for every page and dialog: a wheel turned over a value control (combo box, spin box,
// date edit, slider) that does not have the keyboard focus scrolls the panel around it and changes
// nothing, so that scrolling a form never rewrites the values passing under the pointer. Such
// controls do not take the focus from the wheel either; a click or Tab gives it. The rule holds
// alike in dialogs and tool bars, where nothing scrolls: a wheel that passes over a filter box or
// a settings choice on its way is not meant for it, and there a change may be saved at once.
//
// A control with the focus takes the wheel only for a gesture that began over it and that nothing
// else took: a wheel scrolling the panel goes on scrolling it when the control it has just been
// given passes under the pointer. A gesture is a run of wheel events with no rest longer than the
// gesture pause between them, or, where the platform reports a trackpad's phases, the run from its
// begin to its end.
//
// Installed on the application once; later calls do nothing. Controls created before the first
// call are brought under the rule as well.
void install_wheel_guard();

// The rest, in the milliseconds of the wheel events' timestamps, that ends a gesture.
inline constexpr int DEFAULT_WHEEL_GESTURE_PAUSE_MS = 1000;
int wheel_gesture_pause();
void set_wheel_gesture_pause(int milliseconds);

// The exception: a view's own control whose wheel is the gesture users expect of it (the size of
// the cards, a zoom) takes the wheel without the focus. The view calls this on that control.
void keep_wheel_without_focus(QWidget* control);
bool keeps_wheel_without_focus(const QWidget* control);

}  // namespace qimu
