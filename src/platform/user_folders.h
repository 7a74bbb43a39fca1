#pragma once

#include <QString>

// The folders where the program's file dialogs start. They come from the desktop's own settings
// (QStandardPaths: on Linux the XDG user folders of user-dirs.dirs, localized names such as
// ~/图片 and ~/文档 included), and a folder that does not exist is never proposed: Qt's dialogs
// would silently open in the last folder used instead, and a save would land there.

namespace qimu::platform {

enum class UserFolder { pictures, documents };

// The desktop's folder of that kind when it exists, else an empty string.
QString existing_user_folder(UserFolder kind);

// Where a dialog of that kind starts: its user folder, else the home folder.
QString dialog_start_folder(UserFolder kind);

// `file_name` in that start folder: what a save dialog proposes.
QString dialog_start_path(UserFolder kind, const QString& file_name);

// For a dialog that starts in a folder of the program's own (the backup folder): `preferred`
// when it exists, else the start folder of `kind`.
QString dialog_start_folder(const QString& preferred, UserFolder kind);

}  // namespace qimu::platform
