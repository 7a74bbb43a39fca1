/*
 * Reads and edits a folder tree and the asset memberships hung on it, all kept in SQLite. Public
 * methods open a connection of their own and hand its database to the free helpers, which
 * therefore see the caller's uncommitted changes. Writers check the writable flag, take the write
 * lock with begin(), check the rows involved, change them and commit last; an exception before
 * that leaves the rollback to the connection's destructor. A top-level folder has a NULL parent,
 * compared as -1 in SQL, and sort_order holds the order among siblings.
 */
#include "library/library_repository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QSet>

#include "core/json.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "library/library_snapshot_p.h"

// The folder tree: reading folders, their members and counts, and changing them.
namespace qimu {

namespace {

// Top-level folders come first, since -1 sorts below any real id, then the children of each parent
// in turn. This is not a depth-first walk: readers nest the rows by parent_id themselves. The
// final id makes the order the same on each read when sort_order and name are equal.
const char* const FOLDERS_IN_TREE_ORDER_SQL =
    "SELECT * FROM folders WHERE is_system = 0 "
    "ORDER BY COALESCE(parent_id, -1), sort_order, name COLLATE NOCASE, id";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Folder reads

QList<QVariantMap> LibraryRepository::folders() const {
    Connection connection = _connection();
    SQLite::Statement q(connection.db(), FOLDERS_IN_TREE_ORDER_SQL);
    QList<QVariantMap> out;
    while (q.executeStep()) out.append(row_to_map(q));
    return out;
}

// Unlike folders(), this finds system folders too; is_system in the returned row tells them apart.
std::optional<QVariantMap> LibraryRepository::folder(qint64 folder_id) const {
    Connection connection = _connection();
    SQLite::Statement q(connection.db(), "SELECT * FROM folders WHERE id = ?");
    q.bind(1, static_cast<int64_t>(folder_id));
    if (!q.executeStep()) return std::nullopt;
    return row_to_map(q);
}

// Sorted by sort_order alone across all parents, so folders from different branches mix: the first
// child of one parent and the first child of another, both 0, are then ordered by id.
QList<qint64> LibraryRepository::asset_folder_ids(qint64 asset_id) const {
    Connection connection = _connection();
    SQLite::Statement q(connection.db(),
                        "SELECT f.id FROM asset_folders af JOIN folders f ON f.id = af.folder_id "
                        "WHERE af.asset_id = ? AND f.is_system = 0 ORDER BY f.sort_order, f.id");
    q.bind(1, static_cast<int64_t>(asset_id));
    QList<qint64> out;
    while (q.executeStep()) out.append(q.getColumn(0).getInt64());
    return out;
}

namespace {
// Prefix for a query that reads from tree; its placeholder is the folder id and must stay the
// first one bound. For folder 1 with child 2 and grandchild 3 it yields (1, 0), (2, 1), (3, 2).
// The depth makes the rows of each round differ, so the walk ends because the tree has no cycles,
// which move_folder's subtree check upholds.
const char* const DESCENDANTS_CTE =
    "WITH RECURSIVE tree(id, depth) AS (SELECT id, 0 FROM folders WHERE id = ? "
    "UNION SELECT f.id, tree.depth + 1 FROM folders f JOIN tree ON f.parent_id = tree.id) ";

// Parents come before their children because the rows are sorted by depth. A folder id that does
// not exist gives an empty list, even with include_self.
QList<qint64> descendants_on(SQLite::Database& db, qint64 folder_id, bool include_self) {
    SQLite::Statement q(db, std::string(DESCENDANTS_CTE) + "SELECT id, depth FROM tree ORDER BY depth, id");
    q.bind(1, static_cast<int64_t>(folder_id));
    QList<qint64> out;
    while (q.executeStep()) {
        const qint64 id = q.getColumn(0).getInt64();
        if (!include_self && id == folder_id) continue;
        if (!out.contains(id)) out.append(id);
    }
    return out;
}

// Mirrors the unique index folders_sibling_name, so a clash becomes a readable validation error
// instead of an SQL one. System folders are not left out: a top-level folder cannot take the name
// of one. NOCASE folds ASCII letters only, so "Bags" clashes with "bags".
bool sibling_has_name(SQLite::Database& db, std::optional<qint64> parent_id, const QString& name,
                      std::optional<qint64> except_id) {
    SQLite::Statement q(db,
                        "SELECT 1 FROM folders WHERE COALESCE(parent_id, -1) = ? AND name = ? COLLATE NOCASE "
                        "AND id IS NOT ? LIMIT 1");
    q.bind(1, static_cast<int64_t>(parent_id.value_or(-1)));
    q.bind(2, to_std(name));
    if (except_id) {
        q.bind(3, static_cast<int64_t>(*except_id));
    } else {
        // Binds NULL. "id IS NOT NULL" holds for each row, so nothing is excepted; with != the
        // comparison would be NULL and no sibling would ever be found.
        q.bind(3);
    }
    return q.executeStep();
}

// Gives the listed folders the positions 0, 1, 2 and so on, which closes any gaps. It neither
// checks parents nor opens a transaction; both are up to the caller.
void renumber_children(SQLite::Database& db, const QList<qint64>& ordered) {
    SQLite::Statement q(db, "UPDATE folders SET sort_order = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    for (int i = 0; i < ordered.size(); ++i) {
        // SQLite refuses new bindings on a statement that has run until it is reset.
        q.reset();
        q.bind(1, i);
        q.bind(2, static_cast<int64_t>(ordered[i]));
        q.exec();
    }
}

// The folder in except_id is left out so that move_folder can insert it at its new place, or
// number the siblings it leaves behind.
QList<qint64> children_ordered(SQLite::Database& db, std::optional<qint64> parent_id, qint64 except_id) {
    SQLite::Statement q(db,
                        "SELECT id FROM folders WHERE COALESCE(parent_id, -1) = ? AND is_system = 0 AND id != ? "
                        "ORDER BY sort_order, name COLLATE NOCASE, id");
    q.bind(1, static_cast<int64_t>(parent_id.value_or(-1)));
    q.bind(2, static_cast<int64_t>(except_id));
    QList<qint64> out;
    while (q.executeStep()) out.append(q.getColumn(0).getInt64());
    return out;
}
}  // namespace

// Has external linkage because the repository's import code uses it as well. On a connection
// inside a transaction it reads that transaction's view, so the check and the write that follows
// agree.
std::optional<QVariantMap> folder_on(SQLite::Database& db, qint64 folder_id) {
    SQLite::Statement q(db, "SELECT * FROM folders WHERE id = ?");
    q.bind(1, static_cast<int64_t>(folder_id));
    if (!q.executeStep()) return std::nullopt;
    return row_to_map(q);
}

QList<qint64> LibraryRepository::descendant_folder_ids(qint64 folder_id, bool include_self) const {
    Connection connection = _connection();
    return descendants_on(connection.db(), folder_id, include_self);
}

// Trashed assets are included, as the query looks at memberships only and not at the deleted flag.
QSet<qint64> LibraryRepository::folder_asset_ids(qint64 folder_id, bool include_descendants) const {
    Connection connection = _connection();
    // Both forms take the folder id as their single parameter, so one bind serves either.
    std::string sql = include_descendants
                          ? std::string(DESCENDANTS_CTE) +
                                "SELECT DISTINCT asset_id FROM asset_folders WHERE folder_id IN (SELECT id FROM tree)"
                          : std::string("SELECT asset_id FROM asset_folders WHERE folder_id = ?");
    SQLite::Statement q(connection.db(), sql);
    q.bind(1, static_cast<int64_t>(folder_id));
    QSet<qint64> out;
    while (q.executeStep()) out.insert(q.getColumn(0).getInt64());
    return out;
}

// Takes trashed assets too, and membership in any folder, a system one included, keeps an asset
// out.
QSet<qint64> LibraryRepository::uncategorized_asset_ids() const {
    Connection connection = _connection();
    SQLite::Statement q(connection.db(),
                        "SELECT id FROM inspirations i WHERE NOT EXISTS "
                        "(SELECT 1 FROM asset_folders af WHERE af.asset_id = i.id)");
    QSet<qint64> out;
    while (q.executeStep()) out.insert(q.getColumn(0).getInt64());
    return out;
}

// The two numbers have different scopes: folder_count leaves out the folder itself, while
// asset_count covers it and its whole subtree. An asset held by two subfolders counts once, so a
// folder with those two subfolders and that one asset gives 2 and 1.
FolderDeleteImpact LibraryRepository::folder_delete_impact(qint64 folder_id) const {
    Connection connection = _connection();
    FolderDeleteImpact impact;
    impact.folder_count = static_cast<int>(descendants_on(connection.db(), folder_id, false).size());
    SQLite::Statement q(connection.db(), std::string(DESCENDANTS_CTE) +
                                             "SELECT COUNT(DISTINCT asset_id) FROM asset_folders "
                                             "WHERE folder_id IN (SELECT id FROM tree)");
    q.bind(1, static_cast<int64_t>(folder_id));
    // COUNT without GROUP BY yields one row even when nothing matches, so the result of the step
    // needs no test.
    q.executeStep();
    impact.asset_count = q.getColumn(0).getInt();
    return impact;
}

// Counts distinct, untrashed assets in each folder together with its subfolders. Children are
// united into the parent's set instead of adding up numbers: if A holds assets 1 and 2 and its
// child B holds 2 and 3, B gets 2 and A gets 3, not 4. Only folders reachable from a top-level one
// receive an entry, and an empty folder gets 0.
QMap<qint64, int> folder_counts_on(SQLite::Database& db) {
    QList<QVariantMap> rows;
    {
        SQLite::Statement q(db, FOLDERS_IN_TREE_ORDER_SQL);
        while (q.executeStep()) rows.append(row_to_map(q));
    }
    QHash<qint64, QList<qint64>> children;
    QList<qint64> top;
    for (const QVariantMap& row : rows) {
        const QVariant parent = row.value("parent_id");
        if (parent.isNull()) {
            top.append(int_of(row, "id"));
        } else {
            children[parent.toLongLong()].append(int_of(row, "id"));
        }
    }
    QHash<qint64, QSet<qint64>> assets;
    {
        SQLite::Statement q(db,
                            "SELECT af.folder_id, af.asset_id FROM asset_folders af "
                            "JOIN inspirations i ON i.id = af.asset_id WHERE i.deleted = 0");
        while (q.executeStep()) assets[q.getColumn(0).getInt64()].insert(q.getColumn(1).getInt64());
    }
    QMap<qint64, int> counts;
    // Ids are never taken out again, so meeting one a second time ends the recursion there.
    QSet<qint64> visiting;
    std::function<QSet<qint64>(qint64)> collect = [&](qint64 id) {
        QSet<qint64> set = assets.value(id);
        if (visiting.contains(id)) return set;
        visiting.insert(id);
        for (qint64 child : children.value(id)) set.unite(collect(child));
        counts.insert(id, static_cast<int>(set.size()));
        return set;
    };
    for (qint64 id : top) collect(id);
    return counts;
}

// Builds labels such as "Bags / Totes" by climbing from each folder to its ancestors. The result
// keeps the order of the query. A parent that is not among the rows read, such as a system folder,
// ends the climb, and the visited set ends it if an id comes round again.
QList<std::pair<qint64, QString>> folder_paths_on(SQLite::Database& db) {
    SQLite::Statement q(db, FOLDERS_IN_TREE_ORDER_SQL);
    QList<QVariantMap> rows;
    while (q.executeStep()) rows.append(row_to_map(q));
    QHash<qint64, QVariantMap> by_id;
    for (const QVariantMap& row : rows) by_id.insert(int_of(row, "id"), row);
    QList<std::pair<qint64, QString>> out;
    for (const QVariantMap& row : rows) {
        QStringList names{value(row, "name")};
        QSet<qint64> visited{int_of(row, "id")};
        QVariant parent = row.value("parent_id");
        while (!parent.isNull() && by_id.contains(parent.toLongLong()) && !visited.contains(parent.toLongLong())) {
            const QVariantMap& p = by_id[parent.toLongLong()];
            visited.insert(parent.toLongLong());
            names.prepend(value(p, "name"));
            parent = p.value("parent_id");
        }
        out.append({int_of(row, "id"), names.join(QStringLiteral(" / "))});
    }
    return out;
}

QList<std::pair<qint64, QString>> LibraryRepository::folder_paths() const {
    Connection connection = _connection();
    return folder_paths_on(connection.db());
}


// ---------------------------------------------------------------------------------------------
// Folder writes

qint64 LibraryRepository::create_folder(const QString& name, std::optional<qint64> parent_id) {
    _require_writable(QStringLiteral("新建文件夹"));
    // The trimmed name is what gets checked and stored, so " Bags " clashes with an existing
    // "Bags".
    const QString clean = name.trimmed();
    if (clean.isEmpty()) throw LibraryValidationError(QStringLiteral("文件夹名称不能为空。"));
    Connection connection = _connection();
    SQLite::Database& db = connection.db();
    // The write lock comes before the checks: no other connection can delete the parent or add a
    // sibling of the same name between the check and the insert.
    connection.begin();
    if (parent_id) {
        const auto parent = folder_on(db, *parent_id);
        if (!parent || int_of(*parent, "is_system") != 0) {
            throw LibraryValidationError(QStringLiteral("目标父文件夹不存在或不可用。"));
        }
    }
    if (sibling_has_name(db, parent_id, clean, std::nullopt)) {
        throw LibraryValidationError(QStringLiteral("同一父级下已存在同名文件夹。"));
    }
    // The new folder goes last. Siblings at 0, 1 and 4 give 5; with no siblings MAX is NULL and
    // the result is 0.
    SQLite::Statement next(db,
                           "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM folders "
                           "WHERE COALESCE(parent_id, -1) = ? AND is_system = 0");
    next.bind(1, static_cast<int64_t>(parent_id.value_or(-1)));
    next.executeStep();
    const qint64 order = next.getColumn(0).getInt64();
    SQLite::Statement insert(db,
                             "INSERT INTO folders(name, parent_id, sort_order, is_system, is_expanded) "
                             "VALUES (?, ?, ?, 0, 1)");
    insert.bind(1, to_std(clean));
    if (parent_id) {
        insert.bind(2, static_cast<int64_t>(*parent_id));
    } else {
        insert.bind(2);
    }
    insert.bind(3, static_cast<int64_t>(order));
    insert.exec();
    const qint64 id = db.getLastInsertRowid();
    connection.commit();
    return id;
}

void LibraryRepository::rename_folder(qint64 folder_id, const QString& name) {
    _require_writable(QStringLiteral("重命名文件夹"));
    const QString clean = name.trimmed();
    if (clean.isEmpty()) throw LibraryValidationError(QStringLiteral("文件夹名称不能为空。"));
    Connection connection = _connection();
    SQLite::Database& db = connection.db();
    connection.begin();
    const auto row = folder_on(db, folder_id);
    if (!row) throw LibraryValidationError(QStringLiteral("文件夹不存在。"));
    if (int_of(*row, "is_system") != 0) throw LibraryValidationError(QStringLiteral("系统文件夹不能重命名。"));
    const QVariant parent = row->value("parent_id");
    std::optional<qint64> parent_id;
    if (!parent.isNull()) parent_id = parent.toLongLong();
    // The folder itself is excepted, otherwise changing just the case, "bags" to "Bags", would
    // clash with its own row.
    if (sibling_has_name(db, parent_id, clean, folder_id)) {
        throw LibraryValidationError(QStringLiteral("同一父级下已存在同名文件夹。"));
    }
    SQLite::Statement q(db, "UPDATE folders SET name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    q.bind(1, to_std(clean));
    q.bind(2, static_cast<int64_t>(folder_id));
    q.exec();
    connection.commit();
}

// Moves a folder under another parent, or to another place under the same one, and renumbers the
// groups touched. Everything happens in one transaction, so no reader sees a folder with its new
// parent but an old position.
void LibraryRepository::move_folder(qint64 folder_id, std::optional<qint64> new_parent_id, int new_index) {
    _require_writable(QStringLiteral("移动文件夹"));
    Connection connection = _connection();
    SQLite::Database& db = connection.db();
    connection.begin();
    const auto row = folder_on(db, folder_id);
    if (!row || int_of(*row, "is_system") != 0) {
        throw LibraryValidationError(QStringLiteral("文件夹不存在或不可移动。"));
    }
    if (new_parent_id) {
        const auto parent = folder_on(db, *new_parent_id);
        if (!parent || int_of(*parent, "is_system") != 0) {
            throw LibraryValidationError(QStringLiteral("目标父文件夹不存在或不可用。"));
        }
        // The list includes the folder itself, so this refuses both a descendant and the folder as
        // its own parent. Either would cut the branch off from the root and form a loop that the
        // recursive query could not finish.
        if (descendants_on(db, folder_id, true).contains(*new_parent_id)) {
            throw LibraryValidationError(QStringLiteral("不能把父文件夹移动到自己的子文件夹中。"));
        }
    }
    if (sibling_has_name(db, new_parent_id, value(*row, "name"), folder_id)) {
        throw LibraryValidationError(QStringLiteral("目标父级下已存在同名文件夹。"));
    }
    QList<qint64> siblings = children_ordered(db, new_parent_id, folder_id);
    // The index counts positions without the moved folder. Among A, B, C, moving A to 2 leaves B,
    // C and inserts after both, giving B, C, A. Values out of range are clamped: -5 becomes 0 and
    // 99 becomes the end.
    const int index = std::clamp(new_index, 0, static_cast<int>(siblings.size()));
    siblings.insert(index, folder_id);
    SQLite::Statement q(db, "UPDATE folders SET parent_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    if (new_parent_id) {
        q.bind(1, static_cast<int64_t>(*new_parent_id));
    } else {
        q.bind(1);
    }
    q.bind(2, static_cast<int64_t>(folder_id));
    q.exec();
    renumber_children(db, siblings);
    const QVariant old_parent = row->value("parent_id");
    const std::optional<qint64> old_parent_id =
        old_parent.isNull() ? std::nullopt : std::optional(old_parent.toLongLong());
    // Within one parent the renumbering above has already covered the group. Otherwise the old
    // siblings close the gap; an empty optional compares as the root, so moves to and from the top
    // level count as a change.
    if (old_parent_id != new_parent_id) renumber_children(db, children_ordered(db, old_parent_id, folder_id));
    connection.commit();
}

FolderDeleteImpact LibraryRepository::delete_folder(qint64 folder_id) {
    _require_writable(QStringLiteral("删除文件夹"));
    // Must be taken before the delete, as afterwards the subtree and its memberships can no longer
    // be counted.
    const FolderDeleteImpact impact = folder_delete_impact(folder_id);
    Connection connection = _connection();
    SQLite::Database& db = connection.db();
    connection.begin();
    const auto row = folder_on(db, folder_id);
    if (!row) throw LibraryValidationError(QStringLiteral("文件夹不存在。"));
    if (int_of(*row, "is_system") != 0) throw LibraryValidationError(QStringLiteral("系统文件夹不能删除。"));
    // Only this row is deleted here. Subfolders and memberships follow through ON DELETE CASCADE,
    // which needs foreign keys enforced on the connection; the assets themselves stay.
    SQLite::Statement q(db, "DELETE FROM folders WHERE id = ?");
    q.bind(1, static_cast<int64_t>(folder_id));
    q.exec();
    connection.commit();
    return impact;
}

// Returns how many memberships are new, not how many assets were passed. With ids 5, 3, 5 and
// asset 3 already in the folder, the duplicate 5 is dropped first, the insert for 3 is ignored and
// counts 0, and the result is 1.
int LibraryRepository::assign_assets_to_folder(const QList<qint64>& asset_ids, qint64 folder_id) {
    _require_writable(QStringLiteral("修改素材文件夹"));
    QList<qint64> ids = asset_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.isEmpty()) return 0;
    Connection connection = _connection();
    SQLite::Database& db = connection.db();
    connection.begin();
    const auto row = folder_on(db, folder_id);
    if (!row || int_of(*row, "is_system") != 0) {
        throw LibraryValidationError(QStringLiteral("目标文件夹不存在或不可用。"));
    }
    SQLite::Statement q(db, "INSERT OR IGNORE INTO asset_folders(asset_id, folder_id) VALUES (?, ?)");
    int added = 0;
    for (qint64 id : ids) {
        q.reset();
        q.bind(1, static_cast<int64_t>(id));
        q.bind(2, static_cast<int64_t>(folder_id));
        added += q.exec();
    }
    connection.commit();
    return added;
}

void LibraryRepository::set_folder_expanded(qint64 folder_id, bool expanded) {
    _require_writable(QStringLiteral("修改文件夹状态"));
    Connection connection = _connection();
    connection.begin();
    // An unknown id or a system folder matches no row and passes silently, unlike in rename_folder
    // and move_folder, which throw.
    SQLite::Statement q(connection.db(),
                        "UPDATE folders SET is_expanded = ?, updated_at = CURRENT_TIMESTAMP "
                        "WHERE id = ? AND is_system = 0");
    q.bind(1, expanded ? 1 : 0);
    q.bind(2, static_cast<int64_t>(folder_id));
    q.exec();
    connection.commit();
}


}  // namespace qimu
