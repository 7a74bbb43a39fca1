#pragma once

#include <QString>

// The file steps of a restore, an overwrite import and the sweep of their work folders. Items are
// taken as they are on disk: a symbolic link is renamed or removed itself, never followed.
namespace qimu::backup_files {

bool exists_no_follow(const QString& path);
bool is_real_directory(const QString& path);
// The system's text for an errno value.
QString system_text(int error);
// One rename, after making the target's folder; throws IoError with the system's reason.
void rename_item(const QString& from, const QString& to);
// A file alone, or a folder with everything in it; false when something stayed.
bool remove_item(const QString& path);

}  // namespace qimu::backup_files
