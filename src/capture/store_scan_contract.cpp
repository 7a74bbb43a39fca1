/*
 * Builds a new scan record with a fixed set of keys from an untyped JSON map, field by field.
 * store_scan_result_map is the entry: it settles the platform and the page addresses first, then
 * passes each product object to product_map and the diagnostics to diagnostics_map. The small
 * helpers read one value each and answer a missing or unusable one with empty text, zero or an
 * empty list. A required address that fails throws CaptureValidationError and ends the whole
 * conversion, while a bad gallery image or diagnostics address is only left out.
 */
#include "capture/store_scan_contract.h"

#include <QDateTime>
#include <QUrl>

#include "capture/capture_service.h"
#include "core/text.h"

// Until the store radar's own record types land, this keeps the scan to its documented fields:
// unknown keys (and with them anything page-private) are dropped, texts are cut, links checked.

namespace qimu {

namespace {

// A missing key, a falsy value or a non-object input all give empty text, so callers test
// isEmpty() and need no lookup of their own. Trimming comes before the cut, so leading blanks do
// not use up the limit.
QString cut_text(const Json& object, const char* key, int limit) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !json_truthy(*it)) return {};
    return cut_code_points(json_text(object, key).trimmed(), limit);
}

// Gives back the trimmed and cut text itself, not QUrl's rendering of it, and throws when it is
// refused. The cut comes before parsing, so the text that was checked is exactly the text that is
// returned. Empty text passes only with allow_empty; otherwise it skips the format check and is
// refused below for having no scheme.
QString validate_web_url(const QString& value, bool allow_empty = false) {
    const QString text = cut_code_points(value.trimmed(), 4000);
    if (text.isEmpty() && allow_empty) return {};
    const QUrl url(text, QUrl::StrictMode);
    if (!text.isEmpty() && !url.isValid()) throw CaptureValidationError(QStringLiteral("网址格式无效。"));
    const QString scheme = url.scheme().toLower();
    // Validity alone is not enough: "item.htm?id=1" is a valid relative address for QUrl, but it
    // has neither scheme nor host and stops here.
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()) {
        throw CaptureValidationError(QStringLiteral("网址仅允许使用 http 或 https。"));
    }
    return text;
}

// Keeps ASCII letters, digits, "_" and "-" and drops the rest without a substitute, so "12 3/4"
// becomes "1234". Text with none of the kept characters gives an empty id, which callers must
// expect.
QString clean_id(const QString& text) {
    QString out;
    for (const QChar c : text) {
        if ((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('-')) {
            out.append(c);
        }
    }
    return out;
}

// Reads a number or numeric text into the range 0 to 1000000000; "12.9" gives 12, and text that
// does not parse gives 0.
qint64 count_value(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    double n = 0;
    if (it->is_number())
        n = it->get<double>();
    else if (it->is_string())
        n = from_std(it->get<std::string>()).trimmed().toDouble();
    // Must come before the cast, because converting NaN or an infinity to an integer is undefined.
    if (!std::isfinite(n) || n < 0) return 0;
    return static_cast<qint64>(std::min(n, 1.0e9));
}

// Collects at most `count` texts. The limit is compared with what was kept, so blank or falsy
// entries use up no place. Entries that are not strings are kept as their JSON text.
Json text_list(const Json& object, const char* key, int item_limit, int count) {
    Json out = Json::array();
    if (!object.is_object() || !object.contains(key) || !object[key].is_array()) return out;
    for (const Json& item : object[key]) {
        if (static_cast<int>(out.size()) >= count) break;
        if (!json_truthy(item)) continue;
        const QString text = cut_code_points(
            (item.is_string() ? from_std(item.get<std::string>()) : QString::fromUtf8(to_json_text(item))).trimmed(),
            item_limit);
        if (!text.isEmpty()) out.push_back(to_std(text));
    }
    return out;
}

// Expects an object; the caller checks that. Throws when item_url is missing or refused, or when a
// main image address is given but refused, and either one fails the whole scan.
Json product_map(const Json& input) {
    static const QStringList identity_sources = {QStringLiteral("surrogate"), QStringLiteral("shadow_url"),
                                                 QStringLiteral("official_id"), QStringLiteral("canonical_url"),
                                                 QStringLiteral("public_data_id")};
    const QString product_id = clean_id(cut_text(input, "product_id", 120));
    QString title =
        json_truthy(input.value("title", Json())) ? json_text(input, "title") : QStringLiteral("未命名测试商品");
    title = cut_code_points(title.trimmed(), 500);
    const QString item_url = validate_web_url(cut_text(input, "item_url", 4000));
    const QString main_raw = cut_text(input, "main_image_url", 4000);
    const QString main_image = main_raw.isEmpty() ? QString() : validate_web_url(main_raw);
    QStringList images;
    if (input.contains("image_urls") && input["image_urls"].is_array()) {
        for (const Json& item : input["image_urls"]) {
            // Caught per entry, so one bad address costs only itself. An entry that is not a
            // string is passed on as empty text, which validate_web_url refuses, and is dropped
            // the same way.
            try {
                const QString url = validate_web_url(item.is_string() ? from_std(item.get<std::string>()) : QString());
                if (!images.contains(url)) images.append(url);
            } catch (const CaptureValidationError&) {
            }
        }
    }
    // Added before the cut to 20: with 20 other gallery images the list becomes the main image and
    // the first 19 of them. A main image the list already holds is not moved.
    if (!main_image.isEmpty() && !images.contains(main_image)) images.prepend(main_image);
    images = images.mid(0, 20);
    const QString price_text = cut_text(input, "visible_price_text", 120);
    QString price_status = case_fold(cut_text(input, "price_status", 20));
    // Without a visible price the status is "unresolved" whatever the input claims. With one,
    // "unresolved" is still respected, and an unknown status becomes "resolved".
    if (price_text.isEmpty())
        price_status = QStringLiteral("unresolved");
    else if (price_status != QLatin1String("resolved") && price_status != QLatin1String("unresolved"))
        price_status = QStringLiteral("resolved");
    QString identity = case_fold(cut_text(input, "identity_source", 40));
    // An unknown source is worked out from the id: the "surrogate-" prefix decides first, then any
    // other non-empty id counts as official, and with no id the address has to identify the
    // product.
    if (!identity_sources.contains(identity)) {
        identity = product_id.startsWith(QLatin1String("surrogate-")) ? QStringLiteral("surrogate")
                   : !product_id.isEmpty()                            ? QStringLiteral("official_id")
                                                                      : QStringLiteral("canonical_url");
    }
    // The prefix also overrules a recognised source: "surrogate-7" sent as "official_id" still
    // ends up as "surrogate".
    if (product_id.startsWith(QLatin1String("surrogate-"))) identity = QStringLiteral("surrogate");
    QString surrogate = clean_id(cut_text(input, "temporary_surrogate_id", 120));
    // Runs after the identity is final, so a product turned into a surrogate by its prefix also
    // gets its own id here when none was sent.
    if (identity == QLatin1String("surrogate") && surrogate.isEmpty()) surrogate = product_id;

    Json out = Json::object();
    out["product_id"] = to_std(product_id);
    out["title"] = to_std(title);
    out["item_url"] = to_std(item_url);
    out["main_image_url"] = to_std(main_image);
    Json image_list = Json::array();
    for (const QString& url : images) image_list.push_back(to_std(url));
    out["image_urls"] = image_list;
    out["visible_price_text"] = to_std(price_text);
    out["price_status"] = to_std(price_status);
    out["identity_source"] = to_std(identity);
    out["temporary_surrogate_id"] = to_std(surrogate);
    out["position"] = count_value(input, "position");
    out["raw_source_hint"] = to_std(cut_text(input, "raw_source_hint", 300));
    return out;
}

// Missing, empty or non-object diagnostics give an empty object, which keeps "nothing reported"
// apart from a report whose counters are all zero. Once there is any input, every field is
// written, with zero, false or empty text for what was not sent.
Json diagnostics_map(const Json& input) {
    // Each name is both the key read and the key written, so a plain counter added here needs no
    // other change in this function.
    static const char* const counters[] = {"product_node_count",
                                           "title_node_count",
                                           "image_node_count",
                                           "all_image_node_count",
                                           "likely_product_main_image_count",
                                           "light_dom_card_container_count",
                                           "shadow_root_count",
                                           "main_image_count",
                                           "sku_image_count",
                                           "candidate_card_count",
                                           "product_link_node_count",
                                           "all_product_link_count",
                                           "item_id_parameter_link_count",
                                           "product_id_node_count",
                                           "real_product_id_count",
                                           "surrogate_id_count",
                                           "extracted_title_count",
                                           "extracted_price_count",
                                           "pre_dedup_candidate_count",
                                           "deduplicated_product_count",
                                           "excluded_sku_image_count",
                                           "excluded_non_product_image_count",
                                           "json_ld_script_count",
                                           "json_ld_product_count",
                                           "initial_state_script_count",
                                           "initial_state_global_count",
                                           "initial_state_product_count",
                                           "shadow_product_url_count",
                                           "shadow_product_id_candidate_count",
                                           "shadow_price_candidate_count",
                                           "shadow_card_match_count",
                                           "final_product_count"};
    Json out = Json::object();
    if (!input.is_object() || input.empty()) return out;
    out["message_received"] = json_truthy(input.value("message_received", Json()));
    out["message_type"] = to_std(cut_text(input, "message_type", 80));
    out["message_source"] = to_std(cut_text(input, "message_source", 120));
    // Declared outside the try so that a refused address leaves it empty and the other diagnostics
    // survive.
    QString url;
    try {
        url = validate_web_url(cut_text(input, "url", 4000), true);
    } catch (const CaptureValidationError&) {
    }
    out["url"] = to_std(url);
    // An unknown platform is recorded as "unsupported" here, whereas the scan's own platform field
    // makes store_scan_result_map throw.
    QString platform = case_fold(cut_text(input, "platform", 30));
    if (platform != QLatin1String("taobao") && platform != QLatin1String("tmall"))
        platform = QStringLiteral("unsupported");
    out["platform"] = to_std(platform);
    for (const char* key : counters) out[key] = count_value(input, key);
    out["parse_quality_failed"] = json_truthy(input.value("parse_quality_failed", Json()));
    out["payload_product_count"] = count_value(input, "payload_product_count");
    out["native_host_received"] = json_truthy(input.value("native_host_received", Json()));
    out["native_host_payload_count"] = count_value(input, "native_host_payload_count");
    out["diagnostic_only"] = json_truthy(input.value("diagnostic_only", Json()));
    return out;
}

}  // namespace

// The platform check comes first and also stops a scan that is not an object, since cut_text gives
// that an empty platform. The lookups further down can therefore rely on having an object.
Json store_scan_result_map(const Json& scan) {
    const QString platform = case_fold(cut_text(scan, "platform", 30));
    if (platform != QLatin1String("taobao") && platform != QLatin1String("tmall")) {
        throw CaptureValidationError(QStringLiteral("扫描结果平台不受支持。"));
    }
    const QString store_url_raw = cut_text(scan, "store_url", 4000);
    const QString page_url = validate_web_url(cut_text(scan, "source_page_url", 4000));
    // The page address stands in only when no shop address was sent. One that was sent but is
    // invalid throws instead of falling back.
    const QString store_url =
        validate_web_url(store_url_raw.isEmpty() ? cut_text(scan, "source_page_url", 4000) : store_url_raw);
    // A time that was sent is carried as text without being parsed. Otherwise the current UTC time
    // is used, with the trailing "Z" written as an offset: "2024-05-01T08:00:00Z" becomes
    // "2024-05-01T08:00:00+00:00".
    QString scanned_at = cut_text(scan, "scanned_at", 80);
    if (scanned_at.isEmpty())
        scanned_at =
            QDateTime::currentDateTimeUtc().toString(Qt::ISODate).replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    Json products = Json::array();
    if (scan.contains("products") && scan["products"].is_array()) {
        for (const Json& item : scan["products"]) {
            // Counts the products kept, so entries that are not objects are skipped without using
            // up the 1000. Products past the limit are never converted, and a bad address among
            // them cannot fail the scan.
            if (products.size() >= 1000) break;
            if (item.is_object()) products.push_back(product_map(item));
        }
    }
    Json out = Json::object();
    out["platform"] = to_std(platform);
    out["store_name"] = to_std(cut_text(scan, "store_name", 160));
    out["store_url"] = to_std(store_url);
    out["source_page_url"] = to_std(page_url);
    out["source_page_title"] = to_std(cut_text(scan, "source_page_title", 500));
    out["scanned_at"] = to_std(scanned_at);
    out["products"] = products;
    out["warnings"] = text_list(scan, "warnings", 500, 50);
    out["limitations"] = text_list(scan, "limitations", 500, 50);
    out["diagnostics"] = diagnostics_map(scan.value("diagnostics", Json()));
    return out;
}

}  // namespace qimu
