#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "capture/store_radar_models.h"
#include "capture/store_radar_storage.h"

// The watched shops, each shop's product history, the merge of a browser scan into that history
// with new arrivals marked, and the status of products. GUI thread only, except
// build_connection_test_scan, which touches no state.

namespace qimu {

struct ScanMergeSummary {
    qint64 recognized_count = 0;
    qint64 new_count = 0;
    qint64 existing_count = 0;
    qint64 unrecognized_count = 0;
    QStringList warnings;
    qint64 baseline_count = 0;
};

class StoreRadarService {
public:
    explicit StoreRadarService(StoreRadarStorage& storage) : storage_(storage) {}

    StoreRadarStorage& storage() const { return storage_; }

    std::vector<StoreWatch> stores() const;
    std::optional<StoreWatch> store(const QString& store_id) const;
    StoreWatch add_store(StoreWatch store);
    StoreWatch update_store(StoreWatch store);
    void delete_store(const QString& store_id);
    std::vector<ProductRecord> products(const QString& store_id, const QString& status = QStringLiteral("all")) const;
    // The shop's whole history (oldest first) as last read, shared instead of copied; a later
    // change of the file gives a new one and leaves this one as it is.
    std::shared_ptr<const std::vector<ProductRecord>> history(const QString& store_id) const;

    static StoreScanResult build_connection_test_scan();
    ScanMergeSummary merge_scan(const QString& store_id, const StoreScanResult& scan);
    // `asset_ids` maps a product id to the library assets imported for it.
    int set_status(const QString& store_id, const QStringList& product_ids, const QString& status,
                   const QHash<QString, QList<qint64>>& asset_ids = {});

private:
    // A shop's history as last read. The page asks for it again on every shop click and filter
    // change; while the file still holds the same bytes, the records read from them are reused.
    struct History {
        QString path;
        QByteArray bytes;
        std::shared_ptr<const std::vector<ProductRecord>> records;
    };
    const std::shared_ptr<const std::vector<ProductRecord>>& _history(const QString& store_id) const;
    // Drops a history about to be replaced: its bytes will not be read again.
    void _forget(const QString& store_id) const;

    StoreRadarStorage& storage_;
    // Most recently used first.
    mutable std::vector<History> histories_;
    // Where a history's file is read into before it is compared with the kept bytes.
    mutable QByteArray scratch_;
};

QString _fingerprint(const QString& platform, const QString& text);
QString _surrogate_feature(const QString& title, const QString& main_image_url);

}  // namespace qimu
