#pragma once

class QWidget;

namespace qimu {

// One rule for every page and dialog: a wheel turned over a value control (combo box, spin box,
// date edit, slider) that does not have the keyboard focus scrolls the panel around it and changes
// nothing, so that scrolling a form never rewrites the values passing under the pointer. Such
// controls do not take the focus from the wheel either; a click or Tab gives it, and a control
// that has the focus keeps its usual wheel. The rule holds alike in dialogs and tool bars, where
// nothing scrolls: a wheel that passes over a filter box or a settings choice on its way is not
// meant for it, and there a change may be saved at once.
//
// Installed on the application once; later calls do nothing. Controls created before the first
// call are brought under the rule as well.
void install_wheel_guard();

// The exception: a view's own control whose wheel is the gesture users expect of it (the size of
// the cards, a zoom) takes the wheel without the focus. The view calls this on that control.
void keep_wheel_without_focus(QWidget* control);
bool keeps_wheel_without_focus(const QWidget* control);

}  // namespace qimu
