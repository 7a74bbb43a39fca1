#pragma once

namespace qimu {

// One rule for every page and dialog: a wheel turned over a value control (combo box, spin box,
// date edit, slider) that does not have the keyboard focus scrolls the panel around it and changes
// nothing, so that scrolling a form never rewrites the values passing under the pointer. Such
// controls do not take the focus from the wheel either; a click or Tab gives it, and a control
// that has the focus keeps its usual wheel. A control outside any scrolling panel (a toolbar's
// slider, a filter box above a list) keeps its usual wheel too: nothing moves under the pointer
// there, so a wheel over it is meant for it.
//
// Installed on the application once; later calls do nothing. Controls created before the first
// call are brought under the rule as well.
void install_wheel_guard();

}  // namespace qimu
