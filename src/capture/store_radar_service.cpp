/*
 * Keeps the list of watched shops and merges scanned pages into a shop's stored history. Reads go
 * through _history, which rereads the shop's file and parses it again when its bytes differ from
 * the cached ones. merge_scan and set_status copy that history, change the copy, recount the new
 * products and hand records and shop list to the storage in one save. Before saving they call
 * _forget, which drops the cached entry and recycles its buffer. Const methods change the cache
 * and the scratch buffer too, without a lock.
 */
#include "capture/store_radar_service.h"

#include <algorithm>

#include "core/hashing.h"
#include "core/text.h"
#include "core/url.h"

namespace qimu {
namespace {

// Does not return, so callers may dereference an iterator right after a failed lookup has been
// reported here.
[[noreturn]] void invalid(const QString& message) { throw StoreRadarValidationError(message); }

// Either mark is enough: a product with an empty identity_source still counts when its id starts
// with "surrogate-".
bool is_surrogate(const QString& identity_source, const QString& product_id) {
    return identity_source == QLatin1String("surrogate") || product_id.startsWith(QLatin1String("surrogate-"));
}

// The control character keeps the two parts apart: "ab" + "c" and "a" + "bc" give different keys.
QString id_key(const QString& platform, const QString& product_id) { return platform + QChar(0x1f) + product_id; }

// Covers platform, link and id but not title or price, so a price change leaves it as it was. Call
// it once those three fields have their final values.
QString record_fingerprint(const ProductRecord& record) {
    return _fingerprint(record.platform, record.canonical_url + QLatin1Char('|') + record.product_id);
}

}  // namespace

QString _fingerprint(const QString& platform, const QString& text) {
    return sha256_hex((platform + QLatin1Char('|') + text).toUtf8());
}

// Builds a key that finds the same product again when its id is of no help: the title without case
// or whitespace, then the image's host and path. Scheme and query are left out, so another size
// parameter on the image still matches.
QString _surrogate_feature(const QString& title, const QString& main_image_url) {
    QString folded_title;
    for (const QChar c : case_fold(title)) {
        if (!c.isSpace()) folded_title.append(c);
    }
    QString image;
    try {
        const UrlParts parts = split_url(main_image_url);
        image = case_fold(url_hostname(parts.netloc)) + parts.path;
    } catch (const Error&) {
        // An image address that cannot be split is cut at the first "?" and "#" instead:
        // "a.jpg?w=2#x" gives "a.jpg".
        image = main_image_url.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
    }
    // With one half missing the key would match unrelated products, so the result is empty and
    // callers leave it out of their index.
    if (folded_title.isEmpty() || image.isEmpty()) return {};
    return folded_title + QLatin1Char('|') + image;
}

// Histories of this many shops are kept: the page's shop and the one a scan arrives for.
constexpr std::size_t KEPT_HISTORIES = 2;

// Returns a reference into the cache, or to the shared empty list. The next _history or _forget
// call may invalidate a reference into the cache, so a caller that keeps the records must copy the
// pointer or the vector.
const std::shared_ptr<const std::vector<ProductRecord>>& StoreRadarService::_history(const QString& store_id) const {
    static const std::shared_ptr<const std::vector<ProductRecord>> none =
        std::make_shared<const std::vector<ProductRecord>>();
    const QString path = storage_.products_path(store_id);
    auto it = std::find_if(histories_.begin(), histories_.end(),
                           [&path](const History& history) { return history.path == path; });
    bool exists = false;
    try {
        exists = storage_.read_products_file(store_id, scratch_);
    } catch (...) {
        // After a failed read the cached records may no longer match the disk, so they go before
        // the error is passed on.
        if (it != histories_.end()) histories_.erase(it);
        throw;
    }
    if (!exists) {
        if (it != histories_.end()) histories_.erase(it);
        return none;
    }
    // Comparing the full bytes notices a change made by other code as well, at the cost of one
    // file read per call.
    if (it == histories_.end() || it->bytes != scratch_) {
        // Parsed before anything is replaced, so that a damaged file leaves no stale entry.
        std::vector<ProductRecord> records = storage_.parse_products(store_id, scratch_);
        QByteArray spare;
        if (it != histories_.end()) {
            spare = std::move(it->bytes);
            histories_.erase(it);
        } else if (histories_.size() >= KEPT_HISTORIES) {
            // With two shops cached and a third arriving, the entry at the back, the least
            // recently used, makes room and gives up its buffer.
            spare = std::move(histories_.back().bytes);
            histories_.pop_back();
        }
        it = histories_.insert(histories_.begin(),
                               History{path, std::move(scratch_),
                                       std::make_shared<const std::vector<ProductRecord>>(std::move(records))});
        // The next read fills the buffer this one no longer needs.
        scratch_ = std::move(spare);
    } else if (it != histories_.begin()) {
        // Moves the hit to the front and shifts those before it back by one: [A, B] with a hit on
        // B becomes [B, A].
        std::rotate(histories_.begin(), it, it + 1);
        it = histories_.begin();
    }
    return it->records;
}

void StoreRadarService::_forget(const QString& store_id) const {
    const QString path = storage_.products_path(store_id);
    const auto it = std::find_if(histories_.begin(), histories_.end(),
                                 [&path](const History& history) { return history.path == path; });
    if (it == histories_.end()) return;
    // Keeps the larger of the two buffers, so that the next read of a big file need not allocate
    // again.
    if (it->bytes.capacity() > scratch_.capacity()) scratch_ = std::move(it->bytes);
    histories_.erase(it);
}

std::vector<StoreWatch> StoreRadarService::stores() const { return storage_.load_stores(); }

// Loads the list from storage on each call and compares the id exactly, without changing its case.
std::optional<StoreWatch> StoreRadarService::store(const QString& store_id) const {
    for (StoreWatch& store : storage_.load_stores()) {
        if (store.store_id == store_id) return store;
    }
    return std::nullopt;
}

StoreWatch StoreRadarService::add_store(StoreWatch store) {
    storage_.require_writable();
    store.validate();
    std::vector<StoreWatch> stores = storage_.load_stores();
    for (const StoreWatch& existing : stores) {
        // Found here, a duplicate is reported as a validation error before the storage's own check
        // on saving sees it.
        if (existing.store_id == store.store_id) invalid(QStringLiteral("店铺编号已存在。"));
    }
    stores.push_back(store);
    storage_.save_stores(std::move(stores));
    return store;
}

// Replaces the whole stored entry with the one given, so the caller must fill in the fields it
// does not mean to change; updated_at is set here.
StoreWatch StoreRadarService::update_store(StoreWatch store) {
    storage_.require_writable();
    store.validate();
    std::vector<StoreWatch> stores = storage_.load_stores();
    const auto it = std::find_if(stores.begin(), stores.end(),
                                 [&store](const StoreWatch& existing) { return existing.store_id == store.store_id; });
    if (it == stores.end()) invalid(QStringLiteral("店铺不存在。"));
    store.updated_at = utc_now_iso();
    *it = store;
    storage_.save_stores(std::move(stores));
    return store;
}

// Takes the shop out of the list and saves that list; the shop's product file is not touched here.
void StoreRadarService::delete_store(const QString& store_id) {
    storage_.require_writable();
    std::vector<StoreWatch> stores = storage_.load_stores();
    const auto kept = std::remove_if(stores.begin(), stores.end(),
                                     [&store_id](const StoreWatch& store) { return store.store_id == store_id; });
    if (kept == stores.end()) invalid(QStringLiteral("店铺不存在。"));
    stores.erase(kept, stores.end());
    storage_.save_stores(std::move(stores));
}

std::shared_ptr<const std::vector<ProductRecord>> StoreRadarService::history(const QString& store_id) const {
    return _history(store_id);
}

// Returns copies, so the result stays valid when the cache changes. A status no record has gives
// an empty list.
std::vector<ProductRecord> StoreRadarService::products(const QString& store_id, const QString& status) const {
    const std::vector<ProductRecord>& history = *_history(store_id);
    if (status == QLatin1String("all")) return history;
    std::vector<ProductRecord> records;
    std::copy_if(history.begin(), history.end(), std::back_inserter(records),
                 [&status](const ProductRecord& record) { return record.status == status; });
    return records;
}

// Sends a made-up product through StoreScanResult::from_mapping, the way from JSON to a scan,
// without reading or writing storage.
StoreScanResult StoreRadarService::build_connection_test_scan() {
    const QString shop_root = QStringLiteral("https://shop.") + taobao_domain() + QLatin1Char('/');
    Json product = Json::object();
    product["product_id"] = "900000000001";
    product["title"] = "栖木连接测试商品（不会保存）";
    product["item_url"] =
        to_std(QStringLiteral("https://item.") + taobao_domain() + QStringLiteral("/item.htm?id=900000000001"));
    product["main_image_url"] = "";
    product["image_urls"] = Json::array();
    product["visible_price_text"] = "";
    product["position"] = 1;
    product["raw_source_hint"] = "desktop-connection-test";
    Json scan = Json::object();
    scan["platform"] = "taobao";
    scan["store_name"] = "栖木连接测试店铺";
    scan["store_url"] = to_std(shop_root);
    scan["source_page_url"] = to_std(shop_root + QStringLiteral("search.htm"));
    scan["source_page_title"] = "栖木店铺上新雷达连接测试";
    scan["products"] = Json::array({product});
    scan["warnings"] = Json::array();
    scan["limitations"] = Json::array({"桌面内部连接测试；不访问网页、不保存结果"});
    return StoreScanResult::from_mapping(scan);
}

// Matches each scanned product to a record by id, then link, then title and image; a match is
// refreshed and the rest are appended. Nothing reaches the disk before the final save, so an
// exception on the way leaves the files as they were.
ScanMergeSummary StoreRadarService::merge_scan(const QString& store_id, const StoreScanResult& scan) {
    storage_.require_writable();
    std::vector<StoreWatch> stores = storage_.load_stores();
    const auto shop_it = std::find_if(stores.begin(), stores.end(),
                                      [&store_id](const StoreWatch& store) { return store.store_id == store_id; });
    if (store_id.isEmpty() || shop_it == stores.end()) invalid(QStringLiteral("请先选择有效店铺。"));
    StoreWatch shop = *shop_it;
    if (scan.platform != shop.platform) invalid(QStringLiteral("当前页面平台与所选店铺不一致。"));

    std::vector<ProductRecord> records = *_history(shop.store_id);
    // Taken before the loop, because records grows in it: the products of a first scan are then
    // all marked "seen", not just the first.
    const bool sets_baseline = shop.baseline_on_first_scan && !shop.baseline_initialized && records.empty();

    // Indexes hold positions in `records`; a later record wins a shared key.
    QHash<QString, qsizetype> by_id;
    QHash<QString, qsizetype> by_link;
    QHash<QString, qsizetype> by_feature;
    by_id.reserve(static_cast<qsizetype>(records.size() + scan.products.size()));
    for (qsizetype i = 0; i < static_cast<qsizetype>(records.size()); ++i) {
        const ProductRecord& record = records[static_cast<std::size_t>(i)];
        by_id.insert(id_key(record.platform, record.product_id), i);
        // Links of surrogate records stay out of the index, so a link match leads to a record with
        // a real id.
        if (!is_surrogate(record.identity_source, record.product_id)) by_link.insert(record.canonical_url, i);
        const QString feature = _surrogate_feature(record.title, record.main_image_url);
        if (!feature.isEmpty()) by_feature.insert(feature, i);
    }

    ScanMergeSummary summary;
    summary.warnings = scan.warnings;
    for (const ScannedProduct& product : scan.products) {
        QString canonical;
        try {
            // A link that cannot be made canonical costs this one product, which is counted as
            // unrecognized; the scan goes on.
            canonical = canonicalize_item_url(product.item_url);
        } catch (const Error&) {
            ++summary.unrecognized_count;
            continue;
        }
        // The page's own id comes first, then the one in the link, then one derived from platform
        // and link.
        QString stable_id = product.product_id;
        if (stable_id.isEmpty()) stable_id = product_id_from_url(canonical);
        if (stable_id.isEmpty()) stable_id = fallback_product_id(scan.platform, canonical);
        const bool surrogate = is_surrogate(product.identity_source, stable_id);
        const QString feature = _surrogate_feature(product.title, product.main_image_url);

        qsizetype found = by_id.value(id_key(scan.platform, stable_id), -1);
        if (found < 0 && !surrogate) found = by_link.value(canonical, -1);
        // This step lets a record saved under a surrogate id be found once the page shows the real
        // one.
        if (found < 0 && !feature.isEmpty()) found = by_feature.value(feature, -1);

        if (found < 0) {
            ProductRecord record;
            record.product_id = stable_id;
            record.platform = scan.platform;
            record.store_id = shop.store_id;
            record.title = product.title;
            record.item_url = product.item_url;
            record.canonical_url = canonical;
            record.image_urls = product.image_urls;
            record.main_image_url = product.main_image_url;
            record.visible_price_text = product.visible_price_text;
            record.price_status = product.price_status;
            record.identity_source = product.identity_source;
            record.temporary_surrogate_id = product.temporary_surrogate_id;
            record.first_seen_at = scan.scanned_at;
            record.last_seen_at = scan.scanned_at;
            record.status = sets_baseline ? QStringLiteral("seen") : QStringLiteral("new");
            record.source_page_url = scan.source_page_url;
            record.source_page_title = scan.source_page_title;
            record.metadata_fingerprint = record_fingerprint(record);
            record.validate();
            const qsizetype index = static_cast<qsizetype>(records.size());
            // Indexed at once, so a product listed twice in one scan is appended once: the first
            // counts as new or baseline, the second as existing.
            by_id.insert(id_key(record.platform, record.product_id), index);
            if (!surrogate) by_link.insert(canonical, index);
            if (!feature.isEmpty()) by_feature.insert(feature, index);
            records.push_back(std::move(record));
            ++(sets_baseline ? summary.baseline_count : summary.new_count);
            continue;
        }

        ProductRecord& record = records[static_cast<std::size_t>(found)];
        // The record gets its real id here. The old key leaves by_id and the new one points to the
        // same position; the old id is kept in temporary_surrogate_id unless one is there already.
        if (is_surrogate(record.identity_source, record.product_id) && !surrogate) {
            const QString old_id = record.product_id;
            by_id.remove(id_key(record.platform, old_id));
            record.product_id = stable_id;
            by_id.insert(id_key(record.platform, stable_id), found);
            record.identity_source =
                product.identity_source.isEmpty() ? QStringLiteral("official_id") : product.identity_source;
            if (record.temporary_surrogate_id.isEmpty()) record.temporary_surrogate_id = old_id;
        }
        // Empty values in the scan do not wipe what an earlier scan found.
        if (!product.title.isEmpty()) record.title = product.title;
        // A surrogate sighting does not replace the stored link.
        if (!surrogate) {
            record.item_url = product.item_url;
            record.canonical_url = canonical;
            by_link.insert(canonical, found);
        }
        if (!product.image_urls.isEmpty()) record.image_urls = product.image_urls;
        if (!product.main_image_url.isEmpty()) record.main_image_url = product.main_image_url;
        // Text and status of the price change together, so the status still describes the text
        // beside it.
        if (!product.visible_price_text.isEmpty()) {
            record.visible_price_text = product.visible_price_text;
            record.price_status = product.price_status;
        }
        record.last_seen_at = scan.scanned_at;
        record.source_page_url = scan.source_page_url;
        record.source_page_title = scan.source_page_title;
        record.metadata_fingerprint = record_fingerprint(record);
        if (!feature.isEmpty()) by_feature.insert(feature, found);
        ++summary.existing_count;
    }
    // Products with an unusable link are left out: a first baseline scan of three with one bad
    // link gives baseline 2, unrecognized 1, recognized 2.
    summary.recognized_count = summary.new_count + summary.existing_count + summary.baseline_count;

    shop.last_checked_at = scan.scanned_at;
    shop.last_success_at = scan.scanned_at;
    shop.last_error.clear();
    // A scan that recognized nothing leaves the baseline open for the next one.
    if (!shop.baseline_initialized && summary.recognized_count > 0) shop.baseline_initialized = true;
    shop.product_count = static_cast<qint64>(records.size());
    // Counted over the whole history, so products still "new" from earlier scans are included.
    shop.new_product_count = std::count_if(records.begin(), records.end(), [](const ProductRecord& record) {
        return record.status == QLatin1String("new");
    });
    shop.updated_at = utc_now_iso();

    storage_.require_writable();
    *shop_it = shop;
    _forget(shop.store_id);
    storage_.save_scan_state(shop.store_id, std::move(records), std::move(stores));
    return summary;
}

// Returns how many records matched, including those that already had the status. The shop's count
// of new products is saved along with them.
int StoreRadarService::set_status(const QString& store_id, const QStringList& product_ids, const QString& status,
                                  const QHash<QString, QList<qint64>>& asset_ids) {
    storage_.require_writable();
    if (!PRODUCT_STATUSES.contains(status)) invalid(QStringLiteral("商品状态无效。"));
    std::vector<ProductRecord> records = *_history(store_id);
    const QString now = utc_now_iso();
    // As a set, an id given twice changes its record once.
    const QSet<QString> wanted(product_ids.begin(), product_ids.end());
    int changed = 0;
    for (ProductRecord& record : records) {
        if (!wanted.contains(record.product_id)) continue;
        record.status = status;
        if (status == QLatin1String("imported")) {
            record.imported_at = now;
            const auto assets = asset_ids.constFind(record.product_id);
            // Without an entry in the map, the asset ids already stored stay.
            if (assets != asset_ids.constEnd()) record.imported_asset_ids = *assets;
        } else if (status == QLatin1String("ignored")) {
            record.ignored_at = now;
        }
        ++changed;
    }
    std::vector<StoreWatch> stores = storage_.load_stores();
    // The storage files shops under lower-case ids, so the list is searched in that form too.
    const QString id = store_id.toLower();
    for (StoreWatch& store : stores) {
        if (store.store_id != id) continue;
        store.new_product_count = std::count_if(records.begin(), records.end(), [](const ProductRecord& record) {
            return record.status == QLatin1String("new");
        });
        store.updated_at = now;
    }
    storage_.require_writable();
    _forget(id);
    storage_.save_scan_state(id, std::move(records), std::move(stores));
    return changed;
}

}  // namespace qimu
