#pragma once

#include <optional>

#include <QString>

// A store deletes a file or folder named by a path it stored (a database row, a document) only
// when that path lies inside the folder the store manages. A library restored elsewhere, or a
// database edited by hand, may name files of another library or of the user: they are never the
// store's to delete, whatever the row says.
namespace qimu {

class Logger;

// `path`, absolute, as the file system reaches it: the folders above its last part resolved
// through their links, with "." and ".." taken as the system takes them, and the last part kept
// as written, so that a link names itself, never what it points to. Below the deepest folder that
// exists the rest is kept as written, cleaned. A relative path is taken from the working folder,
// as a removal of it would be. Empty for an empty path.
QString reached_path(const QString& path);

// The part of `path` below `folder` when it lies strictly inside it, both as the file system
// reaches them (the folder resolved through its own links as well): a link inside the folder is
// inside whatever it points to, a path spelled through a link to the folder is inside, a sibling
// whose name only begins like the folder's ("data2" beside "data") is not, nor the folder itself.
std::optional<QString> path_inside_folder(const QString& path, const QString& folder);

// The gate before a store deletes a file or folder named by a stored path: true when it lies
// strictly inside `folder`, the folder the store manages. Otherwise false after one WARNING line
// on `logger` that names the path and the folder; the caller leaves the file where it is.
bool may_delete_stored_path(const QString& path, const QString& folder, const Logger& logger);

}  // namespace qimu
