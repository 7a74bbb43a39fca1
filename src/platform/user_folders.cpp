/*
 * Picks the folder in which a file dialog starts, trying a preferred folder, then the desktop's
 * folder of the given kind, then the home folder.
 */
#include "platform/user_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace qimu::platform {

namespace {

QStandardPaths::StandardLocation location(UserFolder kind) {
    switch (kind) {
        case UserFolder::pictures:
            return QStandardPaths::PicturesLocation;
        case UserFolder::documents:
            break;
    }
    return QStandardPaths::DocumentsLocation;
}

// The empty check comes first, and a path that names a regular file is refused too.
bool is_folder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

}  // namespace

QString existing_user_folder(UserFolder kind) {
    // Read again at every call: the user may rename or create the folder while the program runs.
    const QString folder = QStandardPaths::writableLocation(location(kind));
    return is_folder(folder) ? QDir::cleanPath(folder) : QString();
}

QString dialog_start_folder(UserFolder kind) {
    const QString folder = existing_user_folder(kind);
    return folder.isEmpty() ? QDir::homePath() : folder;
}

// With no documents folder, "a.pdf" becomes "a.pdf" inside the home folder.
QString dialog_start_path(UserFolder kind, const QString& file_name) {
    return QDir(dialog_start_folder(kind)).filePath(file_name);
}

// `preferred` is returned exactly as given, whereas the desktop's folder is cleaned.
QString dialog_start_folder(const QString& preferred, UserFolder kind) {
    return is_folder(preferred) ? preferred : dialog_start_folder(kind);
}

}  // namespace qimu::platform
