#pragma once

#include <optional>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>

#include "core/error.h"
#include "core/json.h"

// The store radar's value records and the rules that turn shop and product links into stable
// identities. Every record is built from a string-keyed map, normalises and cuts its input and
// turns back into a map in field order. Pure functions: they may run on any thread.

namespace qimu {

class StoreRadarError : public Error {
public:
    using Error::Error;
};
using StoreRadarValidationError = KindError<StoreRadarError, ErrorKind::Validation>;

inline constexpr int STORE_RADAR_SCHEMA_VERSION = 1;
inline constexpr int MAX_SCAN_PRODUCTS = 1000;
inline constexpr int MAX_SCAN_NOTES = 50;
inline constexpr int MAX_PRODUCT_IMAGES = 20;

extern const QStringList SUPPORTED_PLATFORMS;
extern const QStringList PRODUCT_STATUSES;
extern const QStringList SAFE_WEB_SCHEMES;
extern const QStringList TRACKING_QUERY_KEYS;
extern const QStringList IDENTITY_SOURCES;
// Registrable domain of each platform, a setting of the build.
extern const QHash<QString, QString> PLATFORM_DOMAINS;
QString taobao_domain();
QString tmall_domain();

// Text of a map member as the records read it: absent, null, false, zero and empty are empty
// text; trimmed, then cut to `limit` code points.
QString _text(const Json& value, int limit);

QString validate_web_url(const QString& value, bool allow_empty = false);
QString normalized_store_host(const QString& value);
QString store_platform_from_url(const QString& value);
QString normalized_store_url(const QString& value);
QString canonicalize_item_url(const QString& value);
QString product_id_from_url(const QString& value);
QString fallback_product_id(const QString& platform, const QString& canonical_url);
QString utc_now_iso();
// A new random id: 32 lower-case hex digits.
QString new_store_radar_id();

// Query pairs the way the stored links were written: `parse_qsl` without blank values, and
// `urlencode` with spaces as "+".
std::vector<std::pair<QString, QString>> parse_query_pairs(const QString& query);
QString encode_query_pairs(const std::vector<std::pair<QString, QString>>& pairs);

// Python's int() of a map member; anything that does not read as a whole number is a validation
// error naming the field.
qint64 whole_number(const Json& value, const char* field);

struct StoreWatch {
    QString store_id;
    QString platform = QStringLiteral("taobao");
    QString adapter_type = QStringLiteral("taobao");
    QString store_name;
    QString store_url;
    QString listing_url;
    std::optional<qint64> default_folder_id;
    QStringList default_tags;
    QString notes;
    bool enabled = true;
    bool baseline_on_first_scan = true;
    bool baseline_initialized = false;
    QString created_at;
    QString updated_at;
    QString last_checked_at;
    QString last_success_at;
    QString last_error;
    qint64 product_count = 0;
    qint64 new_product_count = 0;

    // A new shop: a new id, created and updated now.
    StoreWatch();

    static StoreWatch from_mapping(const Json& data);
    void validate();
    Json to_dict();
};

struct ScannedProduct {
    QString product_id;
    QString title;
    QString item_url;
    QString main_image_url;
    QStringList image_urls;
    QString visible_price_text;
    QString price_status;
    QString identity_source;
    QString temporary_surrogate_id;
    qint64 position = 0;
    QString raw_source_hint;

    static ScannedProduct from_mapping(const Json& data);
    Json to_dict() const;
};

struct StoreScanResult {
    QString platform;
    QString store_name;
    QString store_url;
    QString source_page_url;
    QString source_page_title;
    QString scanned_at;
    std::vector<ScannedProduct> products;
    QStringList warnings;
    QStringList limitations;
    Json diagnostics = Json::object();

    static StoreScanResult from_mapping(const Json& data);
    Json to_dict() const;
};

struct ProductRecord {
    QString product_id;
    QString platform;
    QString store_id;
    QString title;
    QString item_url;
    QString canonical_url;
    QStringList image_urls;
    QString main_image_url;
    QString visible_price_text;
    QString price_status = QStringLiteral("unresolved");
    QString identity_source;
    QString temporary_surrogate_id;
    QString first_seen_at;
    QString last_seen_at;
    QString imported_at;
    QString ignored_at;
    QString status = QStringLiteral("new");
    QString source_page_url;
    QString source_page_title;
    QList<qint64> imported_asset_ids;
    QString metadata_fingerprint;

    static ProductRecord from_mapping(const Json& data);
    void validate();
    Json to_dict();
};

}  // namespace qimu
