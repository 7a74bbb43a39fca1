#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "backup/library_import.h"
#include "core/held_files.h"

// The parts of an overwrite import that look after its pre-import backup and its marker, shared
// by the preparation, the confirmation and the ways an import ends.
namespace qimu::library_import::detail {

// Calls the test hook of `set_import_fault_hook`.
void fault_point(const QString& step);

// Removes the marker (the backup is the user's from now on, or gone) and lets go of it; the
// system error number when the marker stays, else 0 (the next start's sweep then takes the backup
// for an unfinished import's, unless a record names it). `fault` is a test's: a std::system_error
// thrown from it is taken as the removal's failure.
int forget_pending_backup(const QString& marker, const std::shared_ptr<FileLock>& hold,
                          const std::function<void()>& fault = {});

// Whether the staging folder is a sibling of the target named as a staging folder.
bool controlled_staging(const PreparedImport& prepared);

}  // namespace qimu::library_import::detail
