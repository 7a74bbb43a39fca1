#pragma once

#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "core/json.h"

// The absolute paths into the data folder that the stores keep (library images, file-library
// files, workflow attachment sources, AI image results and references, AI PPT picture slots). A
// library brought back under another data folder (a restore on a new disk or user account, an
// overwrite import of a backup made elsewhere) keeps its files below the new folder; these paths
// are moved there with it, in the copy being put in place, before it replaces the library.
//
// A data folder reached through a symbolic link (a linked Documents folder, a data folder on
// another disk) has two spellings, and the stores keep both: the library and the file library
// write paths through the link, as the program is given the folder, while the AI image store
// writes them with the links resolved. A path in either spelling belongs to the folder.
namespace qimu::stored_paths {

// Beside `source_data_dir`, a package's manifest and a standard backup's description list under
// this key the other spellings of the folder they were made from, when it has any. Builds that
// do not know the key read `source_data_dir` alone, as before.
inline constexpr const char* SOURCE_ALIASES_KEY = "source_data_dir_aliases";
// The most spellings taken from a record: a folder has two, and each stored path is compared
// with every one of them.
inline constexpr int MAX_RECORDED_SPELLINGS = 8;

// `path` absolute and cleaned with every symbolic link resolved, as far as it exists (the rest as
// written): where the folder lies, whatever way it is reached.
QString resolved_path(const QString& path);

// The spellings of the data folder `data_root` that the stores write: as given (absolute and
// cleaned) and, when it differs, with links resolved.
QStringList folder_spellings(const QString& data_root);

// Adds to `record` (a manifest, a backup description) the spellings of `data_root` other than
// `recorded`, the one its `source_data_dir` holds; the record stays as it was when there is none.
void record_aliases(Json& record, const QString& recorded, const QString& data_root);

// The folder a package or backup was made from, in every spelling its record names:
// `source_data_dir` first, then its aliases (absolute ones only, at most
// `MAX_RECORDED_SPELLINGS` in all). Empty for a record that names none.
QStringList recorded_spellings(const Json& record);

// `child` relative to `parent` when it lies strictly inside it, else nothing (both cleaned).
std::optional<QString> relative_inside(const QString& child, const QString& parent);

// The last component of a stored path, whichever separator it was written with.
QString stored_file_name(QString path);

// Where a stored absolute path lies in the folder a library copy came from.
struct Inside {
    QString relative;
    // The spelling it was written in names the folder the copy becomes: the path already names
    // the file there.
    bool in_place = false;
};

// The folder a library copy came from, in its recorded spellings, and the folder it is about to
// become: `to` as the program is given it and `to_resolved` with links resolved, as it will be
// once the copy is in place. A spelling names the new folder when it is one of those two or
// resolves to the second (another link to the same place); paths in such a spelling stay as they
// are, so that a restore into the folder a package came from, through a link or not, changes
// nothing. A path written by another system (drive letters, backslashes) is not inside a folder of
// this one. Spellings are compared cleaned ("." and ".." resolved, no trailing separator).
class Relocation {
public:
    Relocation(const QStringList& from, const QString& to, const QString& to_resolved);

    // The spellings of the old folder that name another one than the new: those whose paths move.
    QStringList moving() const;
    const QString& to() const { return to_; }
    const QString& to_resolved() const { return to_resolved_; }

    // `stored` in the old folder, when it is an absolute path strictly inside one of its
    // spellings (the longest, should one lie inside another).
    std::optional<Inside> inside(const QString& stored) const;
    // `stored` below the new folder, `to_resolved` when `resolved` else `to`, when it lies inside
    // a spelling of the old folder that does not name the new one and the text changes.
    std::optional<QString> rebased(const QString& stored, bool resolved) const;

private:
    struct Spelling {
        QString folder;
        bool in_place;
    };
    QList<Spelling> from_;  // longest first
    QString to_, to_resolved_;
};

// Rewrites, in the library copy at `folder`, every stored path of `relocation`'s old folder to the
// same place below the new one. Only the stores among `items` (names at the top of the folder:
// database files and document folders) are touched, each only when the copy holds it; the AI
// image store is given the new folder's resolved spelling, the others the one given. A library
// picture named by a path of another system (a drive letter, backslashes: a package written on
// Windows), which names nothing here, is found by its file name in the copy's "images" folder, as
// the overwrite import finds it. Nothing is written when no path moves.
// Gives the number of values rewritten; throws the store's error (SQLite, file) when a store cannot
// be written.
qint64 rebase_stored_paths(const QString& folder, const Relocation& relocation, const QStringList& items);

}  // namespace qimu::stored_paths
