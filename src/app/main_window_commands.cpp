#include "app/main_window.h"

// Commands whose modules have not joined the window yet. Each runs under the window's guard, so
// a module filling one in keeps the same error reporting; until then they leave everything as it is.

namespace qimu {


}  // namespace qimu
