#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include "capture/store_radar_models.h"

// The store radar's files: the watched shops in stores.json and one product history per shop in
// stores/<store id>/products.json. A shop's history and the shop list are committed together;
// when any step fails, files already replaced get their previous bytes back.

namespace qimu {

class StoreRadarStorageError : public StoreRadarError {
public:
    explicit StoreRadarStorageError(QString message, ErrorKind kind = ErrorKind::Io)
        : StoreRadarError(std::move(message), kind) {}
};
using StoreRadarReadOnlyError = KindError<StoreRadarStorageError, ErrorKind::ReadOnly>;

inline constexpr qint64 STORE_RADAR_MAX_FILE_BYTES = 33554432;

class StoreRadarStorage {
public:
    explicit StoreRadarStorage(QString root, bool writable = true);

    const QString& root() const { return root_; }
    const QString& stores_path() const { return stores_path_; }
    bool writable() const { return writable_; }
    void set_writable(bool writable) { writable_ = writable; }
    void require_writable() const;

    QString products_path(const QString& store_id) const;
    std::vector<StoreWatch> load_stores() const;
    void save_stores(std::vector<StoreWatch> stores);
    std::vector<ProductRecord> load_products(const QString& store_id) const;
    // The two halves of load_products: the file's bytes, read into `bytes` (false when the shop
    // has no history yet), and the records those bytes hold.
    bool read_products_file(const QString& store_id, QByteArray& bytes) const;
    std::vector<ProductRecord> parse_products(const QString& store_id, const QByteArray& bytes) const;
    void save_scan_state(const QString& store_id, std::vector<ProductRecord> products, std::vector<StoreWatch> stores);

    // Replaces every target with its payload as one commit (see the class comment).
    void _atomic_write_many(const std::vector<std::pair<QString, QByteArray>>& targets);

private:
    Json _read_payload(const QString& path) const;

    QString root_;
    QString stores_path_;
    bool writable_;
};

// Reads JSON text as parse_json does (same values, same refusals), several times faster.
Json store_radar_parse_json(const QByteArray& text);

// The text both files are written in: indent 2, ": " after keys, raw UTF-8, a final line feed.
// `size_hint` is the expected length, if known.
QByteArray store_radar_json_text(const Json& payload, qsizetype size_hint = 0);

namespace store_radar_testing {
// Called before a staged file is written ("stage") and before it is renamed over its target
// ("rename"); returning true makes that step fail.
void set_commit_fault_hook(std::function<bool(const QString& step, const QString& target)> hook);
}  // namespace store_radar_testing

}  // namespace qimu
