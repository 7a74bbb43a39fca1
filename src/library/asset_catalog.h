#pragma once

#include <functional>
#include <optional>

#include <QHash>
#include <QList>
#include <QSet>
#include <QVariantMap>

#include "library/asset_record.h"

// The two ways the boards, the workflow centre, the pattern sheets and the presentation
// generator reach library assets without a database connection of their own: a resolver for one
// asset id and a catalogue snapshot for pickers. Both are plain values that may be copied
// freely; the window builds them.

namespace qimu {

class LibraryRepository;

struct AssetCatalogSnapshot {
    // Every live asset (`deleted` 0) with all its columns and `folder_display`, id descending.
    QList<QVariantMap> records;
    // Every non-system folder row: top level first, then by parent, sort order, name without
    // regard to case, id.
    QList<QVariantMap> folders;
    // Folder id -> ids of the assets in that folder or any folder below it. Trashed assets may be
    // among them: consumers ignore ids that are not in `records`.
    QHash<qint64, QSet<qint64>> folder_assets;
};

// A copy of the record of an asset as the window last loaded it (trashed assets included) with
// `thumb_path` added, or nullopt for an id the window has not loaded. Never throws.
using AssetResolver = std::function<std::optional<QVariantMap>(qint64 asset_id)>;
// A fresh snapshot on every call; a database error reaches the caller.
using AssetCatalogProvider = std::function<AssetCatalogSnapshot()>;

// `all_records` are the library's records in its all-records order (trashed included); the
// snapshot keeps the live ones. Folder memberships are read in one pass and gathered per subtree.
AssetCatalogSnapshot build_asset_catalog(const LibraryRepository& library, const QList<AssetRecord>& all_records);
// The same snapshot through one subtree query per folder (the reference the fast path is held to).
AssetCatalogSnapshot build_asset_catalog_per_folder(const LibraryRepository& library,
                                                    const QList<AssetRecord>& all_records);

}  // namespace qimu
