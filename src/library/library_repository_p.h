#pragma once
// What the library store's source files share: private to the store.

#include <QString>

#include <exception>

namespace qimu {

// A named step where tests can make the store fail (`LibraryRepository::set_fault_hook`).
void fault_point(const QString& step);
// The message of a failed database call, ours or SQLite's.
QString sql_error_text(const std::exception& e);

}  // namespace qimu
