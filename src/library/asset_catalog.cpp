/*
 * Builds picker snapshots of the library: the live records, the folder rows, and for each listed
 * folder the asset ids in its subtree. The first builder reads all parent links and memberships in
 * two queries and gathers the subtrees in memory; the second asks the repository once per folder
 * and serves as its reference. Both share the filter for live records.
 */
#include "library/asset_catalog.h"

#include "core/sqlite.h"
#include "library/library_repository.h"

namespace qimu {

namespace {

// A record without a "deleted" value reads as 0 and so counts as live. Each kept record is copied
// out as a full map, in the order given.
QList<QVariantMap> live_records(const QList<AssetRecord>& all_records) {
    static const QString deleted = QStringLiteral("deleted");
    QList<QVariantMap> out;
    out.reserve(all_records.size());
    for (const AssetRecord& record : all_records) {
        if (record.value(deleted).toLongLong() == 0) out.append(record.toMap());
    }
    return out;
}

}  // namespace

AssetCatalogSnapshot build_asset_catalog(const LibraryRepository& library, const QList<AssetRecord>& all_records) {
    AssetCatalogSnapshot snapshot;
    snapshot.records = live_records(all_records);
    snapshot.folders = library.folders();
    if (snapshot.folders.isEmpty()) return snapshot;

    // Parent links of every folder (system ones too, as the subtree query follows them) and the
    // direct members of each, in one read.
    QHash<qint64, QList<qint64>> children;
    // The inner block ends the statements and then the connection before the gathering starts,
    // which needs only the two hashes.
    QHash<qint64, QList<qint64>> direct;
    {
        LibraryRepository::Connection connection = library._connection();
        SQLite::Statement folders(connection.db(), "SELECT id, parent_id FROM folders WHERE parent_id IS NOT NULL");
        while (folders.executeStep()) {
            children[folders.getColumn(1).getInt64()].append(folders.getColumn(0).getInt64());
        }
        SQLite::Statement members(connection.db(), "SELECT folder_id, asset_id FROM asset_folders");
        while (members.executeStep()) {
            direct[members.getColumn(0).getInt64()].append(members.getColumn(1).getInt64());
        }
    }

    // Each folder's set is its own members plus its children's sets; a folder reached twice
    // (a damaged tree with a cycle) is counted once, as the recursive query's UNION does.
    QHash<qint64, QSet<qint64>> subtree;
    // Works depth first and keeps finished sets in subtree. With folders 1 > 2 > 3 holding assets
    // 10, 20 and 30, folder 3 gives {30}, folder 2 {20, 30} and folder 1 {10, 20, 30}; a later
    // call for 2 is a lookup. The returned reference points into subtree and may not outlast the
    // next insertion, so callers use it at once.
    std::function<const QSet<qint64>&(qint64, QSet<qint64>&)> gather = [&](qint64 id,
                                                                           QSet<qint64>& path) -> const QSet<qint64>& {
        if (const auto done = subtree.constFind(id); done != subtree.constEnd()) return *done;
        QSet<qint64> ids;
        for (qint64 asset : direct.value(id)) ids.insert(asset);
        path.insert(id);
        for (qint64 child : children.value(id)) {
            // A child already on the current descent is skipped, or the recursion would not end.
            if (path.contains(child)) continue;
            ids.unite(gather(child, path));
        }
        path.remove(id);
        return subtree[id] = std::move(ids);
    };
    // Only listed folders get an entry, an empty set if they hold nothing; system folders add
    // their assets only as descendants.
    for (const QVariantMap& folder : std::as_const(snapshot.folders)) {
        const qint64 id = folder.value(QStringLiteral("id")).toLongLong();
        QSet<qint64> path;
        snapshot.folder_assets.insert(id, gather(id, path));
    }
    return snapshot;
}

AssetCatalogSnapshot build_asset_catalog_per_folder(const LibraryRepository& library,
                                                    const QList<AssetRecord>& all_records) {
    AssetCatalogSnapshot snapshot;
    snapshot.records = live_records(all_records);
    snapshot.folders = library.folders();
    for (const QVariantMap& folder : std::as_const(snapshot.folders)) {
        const qint64 id = folder.value(QStringLiteral("id")).toLongLong();
        snapshot.folder_assets.insert(id, library.folder_asset_ids(id, true));
    }
    return snapshot;
}

}  // namespace qimu
