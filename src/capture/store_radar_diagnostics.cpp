/*
 * Rebuilds the diagnostics of a shop scan key by key into fresh JSON, so a key the code does not
 * name never reaches the result. _scan_diagnostics fills the top level and hands the dom_sample
 * member to _sanitize_dom_sample, which collects image samples with their ancestors and then drops
 * images from the end while the text is over its size limit. Both read through member and
 * list_member, which turn missing or mistyped input into null or an empty list, and pass values
 * through _diagnostic_count and _sample_text to bound numbers and mask texts. Nothing is kept
 * between calls except constant patterns and defaults.
 */
#include "capture/store_radar_diagnostics.h"

#include <cmath>

#include <QRegularExpression>
#include <QSet>

#include "capture/capture_service.h"
#include "capture/store_radar_models.h"
#include "core/text.h"

namespace qimu {
namespace {

constexpr int MAX_IFRAME_HOSTS = 20;
constexpr int MAX_HREF_HOSTS = 10;
// Bounds the entries looked at, not those kept: entry_counts also counts the ones it skips, so 100
// strings followed by one object give an empty list.
constexpr int MAX_PAGE_ENTRIES = 100;
constexpr int MAX_DATA_ATTRIBUTES = 20;

// Each name is both the key read from the scan and the key written to the result. A counter the
// scan lacks is still written, as 0, so readers find the full set on any scan that is an object.
const char* const COUNTERS[] = {"product_node_count",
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

// Word boundaries must be Unicode-aware: an address glued to Chinese text is not a word of its
// own, exactly as the extension's own masking sees it.
constexpr auto UNICODE_CASELESS =
    QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;

// Returns a reference so that nested samples are not copied on each lookup. It points into `data`,
// or to the shared null when `data` is no object or lacks the key, so `data` must outlive its use;
// do not pass a temporary and keep the result.
const Json& member(const Json& data, const char* key) {
    static const Json null_value;
    if (!data.is_object()) return null_value;
    const auto it = data.find(key);
    return it == data.end() ? null_value : *it;
}

bool flag(const Json& data, const char* key) { return json_truthy(member(data, key)); }

qint64 count(const Json& data, const char* key) { return _diagnostic_count(member(data, key)); }

// Lets callers loop without a type check: a string, an object or a missing key gives the shared
// empty array. As with member, the reference is valid only while `data` lives.
const Json& list_member(const Json& data, const char* key) {
    static const Json empty = Json::array();
    const Json& value = member(data, key);
    return value.is_array() ? value : empty;
}

// A present index that is not a whole number fails the scan; absent or 0 counts from one.
qint64 sample_position(const Json& value, qint64 next, qint64 highest, const char* field) {
    // `next` is the place the sample would take in the list. With two ancestors kept, a missing
    // depth becomes 3; a given depth of 9 is brought down to the highest allowed, 6, and -2 is
    // brought up to 1.
    const qint64 n = json_truthy(value) ? whole_number(value, field) : next;
    return std::clamp<qint64>(n, 1, highest);
}

// Keeps what stands before the first slash, a port included: "shop.cn:8080/a" gives
// "shop.cn:8080". Input that _sample_host_path rejects gives an empty string, which the callers
// skip.
QString first_host(const Json& value) { return _sample_host_path(value, 253).section(QLatin1Char('/'), 0, 0); }

// Keeps the names of data attributes, never their values. Names are folded to lower case before
// the shape, duplicate and secret-word tests, so "Data-Id" and "data-id" count as one.
QStringList data_attribute_names(const Json& value) {
    // The prefix takes 5 characters and the rest at most 55, which matches the cut to 60 below. A
    // masked text contains brackets and therefore fails this shape.
    static const QRegularExpression shape(QStringLiteral("^data-[a-z0-9_.:-]{1,55}$"));
    static const char* const secret_words[] = {"token",  "auth",    "password",    "passwd",
                                               "cookie", "session", "localstorage"};
    QStringList names;
    if (!value.is_array()) return names;
    for (const Json& item : value) {
        if (names.size() >= MAX_DATA_ATTRIBUTES) break;
        const QString name = case_fold(_sample_text(item, 60));
        if (!shape.match(name).hasMatch() || names.contains(name)) continue;
        bool secret = false;
        // The word may stand anywhere in the name, so "data-user-token-id" is dropped along with
        // "data-token".
        for (const char* word : secret_words) secret = secret || name.contains(QLatin1String(word));
        if (!secret) names.append(name);
    }
    return names;
}

// `kept` is the number of ancestors already accepted for this image and serves only as the
// fallback for a missing depth. Each field is written whatever the input holds, so the shape of an
// ancestor is fixed.
Json ancestor_sample(const Json& input, qint64 kept) {
    Json out = Json::object();
    out["depth"] = sample_position(member(input, "depth"), kept + 1, DOM_SAMPLE_MAX_ANCESTOR_DEPTH, "depth");
    out["tag_name"] = to_std(_sample_text(member(input, "tag_name"), 24).toUpper());
    out["class_name"] = to_std(_sample_text(member(input, "class_name"), 120));
    out["id"] = to_std(_sample_text(member(input, "id"), 80));
    out["role"] = to_std(_sample_text(member(input, "role"), 40));
    Json names = Json::array();
    for (const QString& name : data_attribute_names(member(input, "data_attribute_names"))) {
        names.push_back(to_std(name));
    }
    out["data_attribute_names"] = std::move(names);
    out["has_href"] = flag(input, "has_href");
    out["href_host_path"] = to_std(_sample_host_path(member(input, "href_host_path"), 640));
    out["has_visible_text"] = flag(input, "has_visible_text");
    out["text_preview"] = to_std(_sample_text(member(input, "text_preview"), 120));
    for (const char* key : {"anchor_count", "image_count", "price_text_count", "text_length"}) {
        out[key] = count(input, key);
    }
    out["has_product_link_feature"] = flag(input, "has_product_link_feature");
    return out;
}

// Builds one image entry; `kept` is the number of images accepted before it. An index or depth
// that whole_number rejects throws out of here, through _sanitize_dom_sample, and ends
// _scan_diagnostics too.
Json image_sample(const Json& input, qint64 kept) {
    Json out = Json::object();
    out["sample_index"] =
        sample_position(member(input, "sample_index"), kept + 1, DOM_SAMPLE_MAX_IMAGES, "sample_index");
    out["tag_name"] = to_std(_sample_text(member(input, "tag_name"), 24).toUpper());
    out["class_name"] = to_std(_sample_text(member(input, "class_name"), 120));
    out["width"] = count(input, "width");
    out["height"] = count(input, "height");
    out["suspected_product_size"] = flag(input, "suspected_product_size");
    // Only whether each source attribute was present is recorded, as a flag. Where the image came
    // from is kept separately, as the reduced image_host_path.
    const Json& flags_in = member(input, "source_flags");
    Json flags = Json::object();
    for (const char* key : {"src", "data_src", "data_original", "data_ks_lazyload", "srcset"}) {
        flags[key] = flag(flags_in, key);
    }
    out["source_flags"] = std::move(flags);
    out["image_host_path"] = to_std(_sample_host_path(member(input, "image_host_path"), 640));
    Json ancestors = Json::array();
    for (const Json& item : list_member(input, "ancestors")) {
        if (ancestors.size() >= DOM_SAMPLE_MAX_ANCESTOR_DEPTH) break;
        // Items that are not objects are passed over without using up a place, so the limit of 6
        // applies to kept ancestors and the fallback depth has no gaps.
        if (item.is_object()) ancestors.push_back(ancestor_sample(item, static_cast<qint64>(ancestors.size())));
    }
    out["ancestors"] = std::move(ancestors);
    return out;
}

// Reduces a list of objects to the given numeric keys. Everything else in an entry is lost, and a
// key the entry lacks is written as 0.
Json entry_counts(const Json& list, std::initializer_list<const char*> keys) {
    Json out = Json::array();
    int seen = 0;
    for (const Json& item : list) {
        if (++seen > MAX_PAGE_ENTRIES) break;
        if (!item.is_object()) continue;
        Json entry = Json::object();
        for (const char* key : keys) entry[key] = count(item, key);
        out.push_back(std::move(entry));
    }
    return out;
}

// `sampled_images` is the number of images really kept, passed in by the caller. The page's own
// claim about it is ignored, because images may have been dropped for size since.
Json page_sample(const Json& input, qint64 sampled_images) {
    // The loops below hold references into this object, so it has to be a named value that lives
    // until the function returns. Input of another type becomes an empty page with zero counts.
    const Json page_in = input.is_object() ? input : Json::object();
    Json page = Json::object();
    page["total_image_count"] = count(page_in, "total_image_count");
    page["sampled_image_count"] = sampled_images;
    page["iframe_count"] = count(page_in, "iframe_count");
    Json iframe_hosts = Json::array();
    QSet<QString> seen_hosts;
    for (const Json& item : list_member(page_in, "iframe_src_hosts")) {
        // The limit is on distinct hosts: repeats and unusable addresses are skipped and do not
        // use up one of the 20 places.
        if (seen_hosts.size() >= MAX_IFRAME_HOSTS) break;
        const QString host = first_host(item);
        if (host.isEmpty() || seen_hosts.contains(host)) continue;
        seen_hosts.insert(host);
        iframe_hosts.push_back(to_std(host));
    }
    page["iframe_src_hosts"] = std::move(iframe_hosts);
    page["shadow_root_count"] = count(page_in, "shadow_root_count");
    page["anchor_href_count"] = count(page_in, "anchor_href_count");
    Json distribution = Json::array();
    // Entries keep the order they arrived in and are not merged, so the first 10 usable ones are
    // kept even if a host appears twice. An entry without a usable host is dropped together with
    // its count.
    for (const Json& item : list_member(page_in, "href_host_distribution")) {
        if (distribution.size() >= MAX_HREF_HOSTS) break;
        if (!item.is_object()) continue;
        const QString host = first_host(member(item, "host"));
        if (host.isEmpty()) continue;
        Json entry = Json::object();
        entry["host"] = to_std(host);
        entry["count"] = count(item, "count");
        distribution.push_back(std::move(entry));
    }
    page["href_host_distribution"] = std::move(distribution);
    page["price_text_node_count"] = count(page_in, "price_text_node_count");
    page["json_ld_script_count"] = count(page_in, "json_ld_script_count");
    page["card_container_image_counts"] = entry_counts(list_member(page_in, "card_container_image_counts"),
                                                       {"card_index", "image_count", "main_image_count"});
    page["shadow_root_diagnostics"] =
        entry_counts(list_member(page_in, "shadow_root_diagnostics"),
                     {"root_index", "anchor_count", "product_url_count", "product_id_candidate_count",
                      "price_candidate_count", "matched_card"});
    return page;
}

qint64 compact_size(const Json& value) {
    return static_cast<qint64>(to_json_text(value, JsonWriteStyle::compact()).size());
}

}  // namespace

// Turns any JSON value into a whole number from 0 to DIAGNOSTIC_COUNT_MAX and does not reject
// anything. True counts as 1, the text " 12.9 " gives 12, -3 gives 0 and 250000.0 gives 100000.
// Null, lists, objects, blank text and text that is no number give 0.
qint64 _diagnostic_count(const Json& value) {
    double n = 0;
    if (value.is_boolean()) {
        n = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer()) {
        return std::clamp<qint64>(value.get<qint64>(), 0, DIAGNOSTIC_COUNT_MAX);
    } else if (value.is_number_unsigned()) {
        return static_cast<qint64>(std::min<quint64>(value.get<quint64>(), DIAGNOSTIC_COUNT_MAX));
    } else if (value.is_number_float()) {
        n = value.get<double>();
    } else if (value.is_string()) {
        const QString text = from_std(value.get_ref<const std::string&>()).trimmed();
        bool ok = false;
        n = text.isEmpty() ? 0 : text.toDouble(&ok);
        if (!text.isEmpty() && !ok) return 0;
    }
    // Text such as "nan" or "inf" parses as a number, so this test is needed after parsing.
    // Converting such a value to an integer below would be undefined.
    if (!std::isfinite(n)) return 0;
    return static_cast<qint64>(std::clamp(std::trunc(n), 0.0, static_cast<double>(DIAGNOSTIC_COUNT_MAX)));
}

// Returns the text on one line, masked and then cut to `limit` code points. The cut must stay
// last: a 50-character identifier cut to 24 first would fall below the 40 that its pattern needs,
// and its start would be kept.
QString _sample_text(const Json& value, int limit) {
    static const QRegularExpression controls(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}]+"));
    static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression email(QStringLiteral("\\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}\\b"),
                                          UNICODE_CASELESS);
    // Has no word boundaries, unlike the address and identifier patterns, so eleven fitting digits
    // are also masked when they sit inside a longer run of digits or directly against letters.
    static const QRegularExpression phone(QStringLiteral("(?:\\+?86[- ]?)?1[3-9]\\d{9}"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression credential(
        QStringLiteral("(?:密码|口令|password|token|authorization|账号|用户名|会员名|登录名)\\s*[:：=]\\s*\\S+"),
        UNICODE_CASELESS);
    static const QRegularExpression long_identifier(QStringLiteral("\\b[0-9A-Za-z_-]{40,}\\b"),
                                                    QRegularExpression::UseUnicodePropertiesOption);
    QString text = _text(value, std::numeric_limits<int>::max());
    if (text.isEmpty()) return {};
    // Control characters become spaces before white space is collapsed, because \s does not cover
    // all of them. The patterns below then see one line with single spaces.
    text.replace(controls, QStringLiteral(" "));
    text.replace(spaces, QStringLiteral(" "));
    text = text.trimmed();
    text.replace(email, QStringLiteral("[邮箱已脱敏]"));
    text.replace(phone, QStringLiteral("[号码已脱敏]"));
    text.replace(credential, QStringLiteral("[敏感字段已脱敏]"));
    text.replace(long_identifier, QStringLiteral("[长标识已脱敏]"));
    return cut_code_points(text, limit);
}

// Expects text that already starts with the host. "shop.cn/a?id=1#top" gives "shop.cn/a", while a
// value with a scheme in front gives nothing, because the colon is followed by slashes and not by
// a port.
QString _sample_host_path(const Json& value, int limit) {
    static const QRegularExpression host_start(QStringLiteral("^[a-z0-9.-]+(?::[0-9]+)?(?:/|$)"),
                                               QRegularExpression::CaseInsensitiveOption);
    QString text = _sample_text(value, limit);
    text = text.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
    // An @ left after masking could carry a user name, so the whole value is refused and not
    // repaired. A host that was itself masked starts with a bracket and fails the pattern.
    if (text.contains(QLatin1Char('@')) || !host_start.match(text).hasMatch()) return {};
    return cut_code_points(text, limit);
}

// Returns an empty object for input that is not an object, otherwise a complete sample even if
// page and images are missing.
Json _sanitize_dom_sample(const Json& value) {
    if (!value.is_object()) return Json::object();
    std::vector<Json> images;
    for (const Json& item : list_member(value, "images")) {
        if (static_cast<int>(images.size()) >= DOM_SAMPLE_MAX_IMAGES) break;
        if (item.is_object()) images.push_back(image_sample(item, static_cast<qint64>(images.size())));
    }
    // Starts from what the sender reported and is also set when images are removed for size. The
    // lambda captures it by reference, so the next rebuild writes the new value.
    bool truncated = flag(value, "truncated");
    // Rebuilds the whole sample from `images` as it stands now, so that the list, the truncated
    // flag and sampled_image_count agree after each removal.
    const auto build = [&](qint64 payload_bytes) {
        Json sample = Json::object();
        sample["schema_version"] = STORE_RADAR_SCHEMA_VERSION;
        sample["truncated"] = truncated;
        Json limits = Json::object();
        limits["max_images"] = DOM_SAMPLE_MAX_IMAGES;
        limits["max_ancestor_depth"] = DOM_SAMPLE_MAX_ANCESTOR_DEPTH;
        limits["max_bytes"] = DOM_SAMPLE_MAX_BYTES;
        sample["limits"] = std::move(limits);
        sample["page"] = page_sample(member(value, "page"), static_cast<qint64>(images.size()));
        Json list = Json::array();
        for (const Json& image : images) list.push_back(image);
        sample["images"] = std::move(list);
        sample["payload_bytes"] = payload_bytes;
        return sample;
    };
    // The figure written into the sample changes its own length, so the size is taken with the
    // first measure in place.
    Json sample;
    // If the sample measures 5000 with a 0 in place, writing 5000 adds three digits, the second
    // measure is 5003, and that is the figure stored.
    qint64 measured = 0;
    for (;;) {
        sample = build(0);
        sample["payload_bytes"] = compact_size(sample);
        measured = compact_size(sample);
        // The test for no images ends the loop when there is nothing left to remove.
        if (measured <= DOM_SAMPLE_MAX_BYTES || images.empty()) break;
        // Images go from the end, so the ones sampled first survive and the kept indexes stay as
        // they were.
        images.pop_back();
        truncated = true;
    }
    sample["payload_bytes"] = measured;
    return sample;
}

Json _scan_diagnostics(const Json& value) {
    if (!value.is_object()) return Json::object();
    Json out = Json::object();
    out["message_received"] = flag(value, "message_received");
    out["message_type"] = to_std(_text(member(value, "message_type"), 80));
    out["message_source"] = to_std(_text(member(value, "message_source"), 120));
    QString url;
    // An address that fails validation leaves `url` empty, and the rest of the diagnostics is
    // still kept. Other kinds of exception are not caught here.
    try {
        url = validate_web_url(_text(member(value, "url"), 4000), true);
    } catch (const StoreRadarValidationError&) {
    }
    out["url"] = to_std(url);
    const QString platform = case_fold(_text(member(value, "platform"), 30));
    // Folding the case first lets a differently capitalised name match. An unknown or missing
    // platform gets a fixed word, so the sender's own text is never stored here.
    out["platform"] = to_std(SUPPORTED_PLATFORMS.contains(platform) ? platform : QStringLiteral("unsupported"));
    for (const char* key : COUNTERS) out[key] = count(value, key);
    out["parse_quality_failed"] = flag(value, "parse_quality_failed");
    out["dom_sample"] = _sanitize_dom_sample(member(value, "dom_sample"));
    out["payload_product_count"] = count(value, "payload_product_count");
    out["native_host_received"] = flag(value, "native_host_received");
    out["native_host_payload_count"] = count(value, "native_host_payload_count");
    out["diagnostic_only"] = flag(value, "diagnostic_only");
    return out;
}

}  // namespace qimu
