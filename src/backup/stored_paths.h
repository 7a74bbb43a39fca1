#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// The absolute paths into the data folder that the stores keep (library images, file-library
// files, workflow attachment sources, AI image results and references, AI PPT picture slots). A
// library brought back under another data folder (a restore on a new disk or user account, an
// overwrite import of a backup made elsewhere) keeps its files below the new folder; these paths
// are moved there with it, in the copy being put in place, before it replaces the library.
namespace qimu::stored_paths {

// `stored` below `new_root` when it is an absolute path strictly inside `old_root`, else nothing.
// Both are compared cleaned ("." and ".." resolved, no trailing separator), as the overwrite
// import matches library images; a path written by another system (drive letters, backslashes)
// is not inside a folder of this one.
std::optional<QString> rebased(const QString& stored, const QString& old_root, const QString& new_root);

// `child` relative to `parent` when it lies strictly inside it, else nothing (both cleaned).
std::optional<QString> relative_inside(const QString& child, const QString& parent);

// The last component of a stored path, whichever separator it was written with.
QString stored_file_name(QString path);

// Rewrites, in the library copy at `folder`, every stored path inside `old_root` to the same place
// below `new_root`, the folder the copy is about to become. Only the stores among `items` (names
// at the top of the folder: database files and document folders) are touched, each only when the
// copy holds it. A library picture named by a path of another system (a drive letter, backslashes:
// a package written on Windows), which names nothing here, is found by its file name in the
// copy's "images" folder, as the overwrite import finds it. Nothing is written when the two roots
// are one folder or `old_root` is empty.
// Gives the number of values rewritten; throws the store's error (SQLite, file) when a store cannot
// be written.
qint64 rebase_stored_paths(const QString& folder, const QString& old_root, const QString& new_root,
                           const QStringList& items);

}  // namespace qimu::stored_paths
