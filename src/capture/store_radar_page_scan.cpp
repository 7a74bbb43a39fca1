// The store radar page's side of a shop scan: taking in a draft from the browser, matching it to
// a watched shop or holding it, the connection test lines, and the two diagnostics texts.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "capture/store_radar_diagnostics.h"
#include "capture/store_radar_page.h"
#include "capture/store_radar_storage.h"
#include "core/json.h"
#include "core/text.h"

namespace qimu {

namespace {

// The wording is also read back: consume_scan_draft stores it as store_match_result, and the chain
// text picks its unmatched outcome by looking for 尚未匹配监控店铺 inside it. Change the two together.
const QString UNMATCHED = QStringLiteral("扫描已收到，但尚未匹配监控店铺");

// A missing key, or a map that is not an object, prints as "0", so the diagnostics texts can be
// built from a partial or empty report without a check at each call.
QString count_text(const Json& map, const char* key) {
    if (!map.is_object() || !map.contains(key)) return QStringLiteral("0");
    return QString::number(_diagnostic_count(map.at(key)));
}

// Absent and zero both come back as 0. The fallbacks in the chain text and the sample numbering
// depend on that: they treat 0 as "not reported" and move on to another source.
qint64 count_of(const Json& map, const char* key) {
    if (!map.is_object() || !map.contains(key)) return 0;
    return _diagnostic_count(map.at(key));
}

// Returns an empty string for a missing key, which callers test with isEmpty to choose their
// placeholder.
QString text_of(const Json& map, const char* key) {
    if (!map.is_object() || !map.contains(key)) return {};
    return json_loose_text(map.at(key));
}

// A missing key counts as false, so a stage that was not reported shows as not reached.
bool flag_of(const Json& map, const char* key) {
    return map.is_object() && map.contains(key) && json_truthy(map.at(key));
}

// The baseline part appears when its count is above zero. With 12 recognized, no baseline, 3 new,
// 8 existing and 1 unrecognized the text is "识别 12 · 新发现 3 · 已存在 8 · 无法识别 1".
QString summary_text(const ScanMergeSummary& summary) {
    QString text = QStringLiteral("识别 ") + QString::number(summary.recognized_count) + QStringLiteral(" · ");
    if (summary.baseline_count > 0)
        text += QStringLiteral("建立基线 ") + QString::number(summary.baseline_count) + QStringLiteral(" · ");
    return text + QStringLiteral("新发现 ") + QString::number(summary.new_count) + QStringLiteral(" · 已存在 ") +
           QString::number(summary.existing_count) + QStringLiteral(" · 无法识别 ") +
           QString::number(summary.unrecognized_count);
}

// The page actually scanned decides the host; the shop URL is used when no page URL came with the
// scan. Matching, the create button and shop creation all go through here, so they compare the
// same value.
QString scan_host(const StoreScanResult& scan) {
    return normalized_store_host(scan.source_page_url.isEmpty() ? scan.store_url : scan.source_page_url);
}

}  // namespace

// ----- diagnostics texts -----------------------------------------------------------------------

QString store_radar_scan_chain_text(const StoreScanResult& scan, const ScanMergeSummary* summary, const QString& error,
                                    qint64 pid, const QString& data_dir) {
    // The report mixes what the browser sent with what consume_scan_draft stamped into
    // diagnostics. Each value is taken from there first, and the scan's own fields or the
    // arguments fill the gaps, so a scan with empty diagnostics still gives a full text.
    const Json& d = scan.diagnostics;
    // A reported count of 0 is treated like a missing one and replaced by the size of the product
    // list, so the line reflects products that did arrive.
    qint64 payload = count_of(d, "payload_product_count");
    if (payload == 0) payload = static_cast<qint64>(scan.products.size());
    QString platform = text_of(d, "platform");
    if (platform.isEmpty()) platform = scan.platform;
    if (platform.isEmpty()) platform = QStringLiteral("unsupported");
    QString page_url = text_of(d, "url");
    if (page_url.isEmpty()) page_url = scan.source_page_url;
    // The URL comes from the page and may be very long; the cut is made in code points, which
    // keeps a surrogate pair whole.
    page_url = cut_code_points(page_url, 4000);
    const auto or_else = [](const QString& value, const QString& fallback) {
        return value.isEmpty() ? fallback : value;
    };
    // Takes the first key with a non-zero count, so a zero does not stop the search. With
    // main_image_count 0 and likely_product_main_image_count 7 the result is 7; if every key gives
    // 0, the fallback is returned.
    const auto first_count = [&d](std::initializer_list<const char*> keys, qint64 fallback = 0) {
        for (const char* key : keys)
            if (const qint64 value = count_of(d, key)) return value;
        return fallback;
    };
    const QString match = text_of(d, "store_match_result");
    QStringList lines;
    lines << QStringLiteral("最近一次扫描消息接收时间：") +
                 or_else(text_of(d, "desktop_received_at"), QStringLiteral("未记录"));
    lines << QStringLiteral("消息来源：") + or_else(text_of(d, "message_source"), QStringLiteral("未知"));
    lines << QStringLiteral("message type：") + or_else(text_of(d, "message_type"), QStringLiteral("未知"));
    lines << QStringLiteral("payload product_count：") + QString::number(payload);
    // The PID and data directory stamped at intake win over the arguments, so the text names the
    // process that took the scan in; the arguments serve a scan that was not stamped.
    lines << QStringLiteral("当前接收进程 PID：") + or_else(text_of(d, "desktop_pid"), QString::number(pid));
    lines << QStringLiteral("当前数据目录：") + or_else(text_of(d, "desktop_data_dir"), data_dir);
    lines << QStringLiteral("store 匹配结果：") + or_else(match, QStringLiteral("尚未检查"));
    lines << (flag_of(d, "message_received") ? QStringLiteral("✓") : QStringLiteral("✕")) +
                 QStringLiteral(" 扫描开始：") +
                 (flag_of(d, "message_received") ? QStringLiteral("已收到 store_new_arrival_scan")
                                                 : QStringLiteral("未收到有效扫描消息"));
    // The mark depends on the platform key being in PLATFORM_LABELS. An unknown key gets the cross
    // and the label 未识别, while the URL is still printed.
    const bool known = StoreRadarPage::PLATFORM_LABELS.contains(platform);
    lines << (known ? QStringLiteral("✓") : QStringLiteral("✕")) + QStringLiteral(" 页面识别：平台 ") +
                 StoreRadarPage::PLATFORM_LABELS.value(platform, QStringLiteral("未识别")) + QStringLiteral(" · URL ") +
                 or_else(page_url, QStringLiteral("未提供"));
    // Without a final count from the page, the payload count stands in, so the last two segments
    // of the parsing line then show the same number.
    const qint64 final_count = first_count({"final_product_count"}, payload);
    // The tick is fixed text and does not depend on the counts. A bad parse is reported by its own
    // line further down, under parse_quality_failed.
    QString parsing = QStringLiteral("✓ 商品解析：");
    // Labels are narrow literals holding Chinese text, so they must be decoded as UTF-8 here; a
    // Latin-1 conversion would garble them.
    const auto segment = [&parsing](const char* label, qint64 value) {
        parsing += QString::fromUtf8(label) + QString::number(value);
    };
    segment("全部图片 ", first_count({"all_image_node_count", "image_node_count"}));
    segment(" · light DOM cardContainer ", count_of(d, "light_dom_card_container_count"));
    segment(" · open shadow root ", count_of(d, "shadow_root_count"));
    segment(" · 主图 ", first_count({"main_image_count", "likely_product_main_image_count"}));
    segment(" · SKU图 ", first_count({"sku_image_count", "excluded_sku_image_count"}));
    segment(" · 候选卡片 ", first_count({"candidate_card_count", "product_node_count"}));
    segment(" · 页面商品链接 ", first_count({"all_product_link_count", "product_link_node_count"}));
    segment(" · 含item/id参数链接 ", count_of(d, "item_id_parameter_link_count"));
    segment(" · 成功标题 ", first_count({"extracted_title_count", "title_node_count"}));
    segment(" · 成功价格 ", count_of(d, "extracted_price_count"));
    segment(" · 商品ID ", count_of(d, "product_id_node_count"));
    segment(" · 真实ID ", count_of(d, "real_product_id_count"));
    segment(" · surrogate ID ", count_of(d, "surrogate_id_count"));
    parsing += QStringLiteral(" · Shadow URL/ID/价格 ") + count_text(d, "shadow_product_url_count") + QLatin1Char('/') +
               count_text(d, "shadow_product_id_candidate_count") + QLatin1Char('/') +
               count_text(d, "shadow_price_candidate_count");
    segment(" · Shadow匹配卡片 ", count_of(d, "shadow_card_match_count"));
    segment(" · 去重前候选 ", count_of(d, "pre_dedup_candidate_count"));
    // Tries the deduplicated count, then the final count, then the payload size, so a page script
    // that reports fewer counters still yields a number here.
    segment(" · 去重后商品 ", first_count({"deduplicated_product_count", "final_product_count"}, payload));
    segment(" · 排除SKU小图 ", count_of(d, "excluded_sku_image_count"));
    segment(" · 排除广告/导航图 ", count_of(d, "excluded_non_product_image_count"));
    segment(" · JSON-LD商品 ", count_of(d, "json_ld_product_count"));
    segment(" · 初始状态商品 ", count_of(d, "initial_state_product_count"));
    segment(" · 最终商品 ", final_count);
    segment(" · 发送 payload ", payload);
    lines << parsing;
    const bool host_received = flag_of(d, "native_host_received");
    lines << (host_received ? QStringLiteral("✓") : QStringLiteral("✕")) + QStringLiteral(" Native Host返回：") +
                 (host_received ? QStringLiteral("已接收并转发到栖木") : QStringLiteral("未确认收到")) +
                 QStringLiteral(" · payload ") + count_text(d, "native_host_payload_count");
    if (flag_of(d, "parse_quality_failed"))
        lines << QStringLiteral("✕ 解析质量：可见候选卡片明显多于最终商品，本次仅保留诊断，不作为成功扫描入库");
    // The order of these cases matters. consume_scan_draft passes a summary for unmatched and
    // diagnostic-only scans too, and neither was written, so both must be caught before the
    // summary case prints its tick. With no error, flag or summary, as in the first call at
    // intake, the outcome reads as waiting.
    if (match.contains(QStringLiteral("尚未匹配监控店铺"))) {
        lines << QStringLiteral("— 入库结果：扫描已收到，但尚未匹配监控店铺");
    } else if (!error.isEmpty()) {
        lines << QStringLiteral("✕ 入库结果：") + cut_code_points(error, 500);
    } else if (flag_of(d, "diagnostic_only")) {
        lines << QStringLiteral("— 入库结果：仅诊断；未识别到商品，未写入扫描历史");
    } else if (summary) {
        lines << QStringLiteral("✓ 入库结果：") + summary_text(*summary);
    } else {
        lines << QStringLiteral("— 入库结果：等待处理");
    }
    return lines.join(QLatin1Char('\n'));
}

// Turns the page's DOM sample into indented text: totals first, then hosts, cards and shadow
// roots, then each image with its ancestors. Each nested value is checked for its type before use,
// because the sample comes from the browser and may lack parts or hold other types.
QString store_radar_dom_sample_text(const Json& value) {
    if (!value.is_object() || value.empty()) return QStringLiteral("本次扫描未返回 DOM 结构样本。");
    // Gives page an object to refer to when the sample has none. Both branches below are then
    // existing objects, so page is a plain reference with no copy, and this one must stay in scope
    // as long as page is used.
    const Json empty = Json::object();
    const Json& page = value.contains("page") && value.at("page").is_object() ? value.at("page") : empty;
    const Json images = value.contains("images") && value.at("images").is_array() ? value.at("images") : Json::array();
    QStringList lines;
    // The image number is the length of the array as received, including entries that the loop
    // below skips. The 20 is fixed text; nothing here cuts the list to it.
    lines << QStringLiteral("采样大小：") + count_text(value, "payload_bytes") + QStringLiteral(" bytes · 图片样本 ") +
                 QString::number(images.size()) + QStringLiteral("/20 · ") +
                 (flag_of(value, "truncated") ? QStringLiteral("已截断") : QStringLiteral("未截断"));
    QStringList iframe_hosts;
    if (page.contains("iframe_src_hosts") && page.at("iframe_src_hosts").is_array())
        for (const Json& host : page.at("iframe_src_hosts")) iframe_hosts << json_loose_text(host);
    lines << QStringLiteral("页面统计：图片 ") + count_text(page, "total_image_count") + QStringLiteral(" · iframe ") +
                 count_text(page, "iframe_count") + QStringLiteral("（") +
                 (iframe_hosts.isEmpty() ? QStringLiteral("无") : iframe_hosts.join(QStringLiteral(", "))) +
                 QStringLiteral("） · open shadow root ") + count_text(page, "shadow_root_count") +
                 QStringLiteral(" · a[href] ") + count_text(page, "anchor_href_count") +
                 QStringLiteral(" · 价格文本节点 ") + count_text(page, "price_text_node_count") +
                 QStringLiteral(" · JSON-LD ") + count_text(page, "json_ld_script_count");
    // Collects the object entries of a page array and drops the rest. A missing key or a non-array
    // gives an empty vector, which the callers use to leave out a section or print 无.
    const auto maps_of = [&page](const char* key) {
        std::vector<Json> out;
        if (page.contains(key) && page.at(key).is_array())
            for (const Json& entry : page.at(key))
                if (entry.is_object()) out.push_back(entry);
        return out;
    };
    // Entries without a host name are dropped. The 10 in the heading is fixed text: the loop lists
    // every named host it is given, as in "example(4)" for a host with count 4.
    QStringList hosts;
    for (const Json& entry : maps_of("href_host_distribution")) {
        const QString host = text_of(entry, "host");
        if (!host.isEmpty()) hosts << host + QLatin1Char('(') + count_text(entry, "count") + QLatin1Char(')');
    }
    lines << QStringLiteral("href host 前10：") +
                 (hosts.isEmpty() ? QStringLiteral("无") : hosts.join(QStringLiteral(", ")));
    const std::vector<Json> cards = maps_of("card_container_image_counts");
    if (!cards.empty()) {
        QStringList parts;
        for (const Json& card : cards)
            parts << QLatin1Char('#') + count_text(card, "card_index") + QLatin1Char('=') +
                         count_text(card, "image_count");
        lines << QStringLiteral("cardContainer 图片数：") + parts.join(QStringLiteral(", "));
    }
    const std::vector<Json> roots = maps_of("shadow_root_diagnostics");
    if (!roots.empty()) {
        lines << QStringLiteral("open Shadow DOM 只读证据：");
        for (const Json& root : roots) {
            lines << QStringLiteral("  root#") + count_text(root, "root_index") + QStringLiteral(" · a[href] ") +
                         count_text(root, "anchor_count") + QStringLiteral(" · 商品URL ") +
                         count_text(root, "product_url_count") + QStringLiteral(" · ID候选 ") +
                         count_text(root, "product_id_candidate_count") + QStringLiteral(" · 可靠价格 ") +
                         count_text(root, "price_candidate_count") + QStringLiteral(" · 匹配card #") +
                         count_text(root, "matched_card");
        }
    }
    // Counts array places, including entries that are not objects, so a number keeps pointing at
    // the same place in the data. For an object, a null and an object without sample_index, the
    // headings read 01 and 03.
    int position = 0;
    for (const Json& image : images) {
        ++position;
        if (!image.is_object()) continue;
        // The sample's own index wins; 0 means it was missing, so the place in the array is used.
        qint64 index = count_of(image, "sample_index");
        if (index == 0) index = position;
        QStringList flags;
        // source_flags may be something other than an object; flag_of then answers false for each
        // key and the line shows 无. In the pairs below the first text is the JSON key and the
        // second the HTML attribute name shown to the reader.
        const Json flags_map = image.contains("source_flags") ? image.at("source_flags") : Json::object();
        for (const auto& [key, label] :
             {std::pair{"src", "src"}, std::pair{"data_src", "data-src"}, std::pair{"data_original", "data-original"},
              std::pair{"data_ks_lazyload", "data-ks-lazyload"}, std::pair{"srcset", "srcset"}})
            if (flag_of(flags_map, key)) flags << QString::fromLatin1(label);
        const QString tag = text_of(image, "tag_name");
        const QString cls = text_of(image, "class_name");
        lines << QString();
        // The index is padded to two digits: 3 becomes 03, while 120 keeps its three digits.
        lines << QStringLiteral("图片样本 ") + QStringLiteral("%1").arg(index, 2, 10, QLatin1Char('0')) +
                     QStringLiteral("：") + (tag.isEmpty() ? QStringLiteral("IMG") : tag) + QStringLiteral(" .") +
                     (cls.isEmpty() ? QStringLiteral("—") : cls) + QLatin1Char(' ') + count_text(image, "width") +
                     QStringLiteral("×") + count_text(image, "height") + QStringLiteral(" · 疑似商品尺寸 ") +
                     (flag_of(image, "suspected_product_size") ? QStringLiteral("是") : QStringLiteral("否")) +
                     QStringLiteral(" · 来源属性 ") +
                     (flags.isEmpty() ? QStringLiteral("无") : flags.join(QLatin1Char(',')));
        const QString host_path = text_of(image, "image_host_path");
        lines << QStringLiteral("  图片 host/path：") + (host_path.isEmpty() ? QStringLiteral("无") : host_path);
        // The ancestor list is the last part of an image's block, so leaving the iteration here
        // loses nothing else.
        if (!image.contains("ancestors") || !image.at("ancestors").is_array()) continue;
        for (const Json& ancestor : image.at("ancestors")) {
            if (!ancestor.is_object()) continue;
            // One line is built per ancestor, in the order received. Id, class and role are added
            // when present, which gives a selector-like form such as "DIV#list.item role=row".
            QString line = QStringLiteral("  └─祖先") + count_text(ancestor, "depth") + QLatin1Char(' ');
            const QString atag = text_of(ancestor, "tag_name");
            line += atag.isEmpty() ? QStringLiteral("—") : atag;
            if (const QString id = text_of(ancestor, "id"); !id.isEmpty()) line += QLatin1Char('#') + id;
            if (const QString c = text_of(ancestor, "class_name"); !c.isEmpty()) line += QLatin1Char('.') + c;
            if (const QString role = text_of(ancestor, "role"); !role.isEmpty())
                line += QStringLiteral(" role=") + role;
            QStringList names;
            if (ancestor.contains("data_attribute_names") && ancestor.at("data_attribute_names").is_array())
                for (const Json& name : ancestor.at("data_attribute_names")) names << json_loose_text(name);
            line += QStringLiteral(" · data属性[") +
                    (names.isEmpty() ? QStringLiteral("无") : names.join(QLatin1Char(','))) +
                    QStringLiteral("] · href ");
            const QString href = text_of(ancestor, "href_host_path");
            // Prefers the href's host and path. Without that, has_href still tells a link whose
            // target was not reported from an element with no link at all.
            line += !href.isEmpty() ? href
                                    : (flag_of(ancestor, "has_href") ? QStringLiteral("存在") : QStringLiteral("无"));
            line += QStringLiteral(" · 内部 a/img/价格 ") + count_text(ancestor, "anchor_count") + QLatin1Char('/') +
                    count_text(ancestor, "image_count") + QLatin1Char('/') + count_text(ancestor, "price_text_count") +
                    QStringLiteral(" · 文本长度 ") + count_text(ancestor, "text_length") +
                    QStringLiteral(" · 商品链接特征 ") +
                    (flag_of(ancestor, "has_product_link_feature") ? QStringLiteral("是") : QStringLiteral("否")) +
                    QStringLiteral(" · 附近文字：");
            const QString preview = text_of(ancestor, "text_preview");
            line += preview.isEmpty() ? QStringLiteral("无") : preview;
            lines << line;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// Replaces both diagnostics boxes with the state of this scan. A null summary means nothing has
// been merged yet, and an empty error means no failure, so intake calls it again as the scan moves
// on.
void StoreRadarPage::_show_real_scan_diagnostics(const StoreScanResult& scan, const ScanMergeSummary* summary,
                                                 const QString& error) {
    real_scan_diagnostics->setPlainText(store_radar_scan_chain_text(
        scan, summary, error, QCoreApplication::applicationPid(), service_.storage().root()));
    const Json& d = scan.diagnostics;
    // A missing sample is passed on as a null value, which clears the previous scan's sample and
    // shows the "no sample" sentence instead.
    _show_dom_sample(d.is_object() && d.contains("dom_sample") ? d.at("dom_sample") : Json());
}

void StoreRadarPage::_show_dom_sample(const Json& value) {
    dom_sample_diagnostics->setPlainText(store_radar_dom_sample_text(value));
}

// ----- intake ----------------------------------------------------------------------------------

ScanMergeSummary StoreRadarPage::consume_scan_draft(const QString& path) {
    const Json envelope = read_json_file(path, {static_cast<std::size_t>(STORE_RADAR_MAX_FILE_BYTES), 128});
    // A missing message_type reads as null and so fails the comparison, like a wrong one. Nothing
    // on the page has been changed at this point.
    bool valid = envelope.is_object() && envelope.value("message_type", Json()) == Json("store_new_arrival_scan");
    if (valid) {
        // Starts at 0 so that a missing schema_version is refused: version 1 is the one accepted.
        // A value that is not a whole number becomes -1, so it ends in the same general message as
        // the other bad envelopes instead of its own exception.
        qint64 version = 0;
        if (envelope.contains("schema_version")) {
            try {
                version = whole_number(envelope.at("schema_version"), "schema_version");
            } catch (const StoreRadarValidationError&) {
                version = -1;
            }
        }
        valid = version == 1;
    }
    if (!valid) throw StoreRadarValidationError(QStringLiteral("浏览器店铺扫描消息无效。"));
    StoreScanResult scan = StoreScanResult::from_mapping(envelope.value("scan_result", Json::object()));
    // The stamps below are written by key, which needs an object, so any other value is replaced
    // by an empty one first.
    if (!scan.diagnostics.is_object()) scan.diagnostics = Json::object();
    // Qt writes the UTC offset in ISO text for times with a fixed offset, not for plain local
    // times. Converting first gives a time ending in, say, +08:00, which stays clear on another
    // machine.
    scan.diagnostics["desktop_received_at"] = to_std(QDateTime::currentDateTime()
                                                         .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
                                                         .toString(Qt::ISODate));
    scan.diagnostics["desktop_pid"] = QCoreApplication::applicationPid();
    scan.diagnostics["desktop_data_dir"] = to_std(QDir(service_.storage().root()).absolutePath());
    // The shop selected on the page is passed as a preference. It is taken when platform and host
    // agree; otherwise the other shops are searched.
    const std::optional<StoreWatch> match = _matching_store(scan, _current_store_id);
    scan.diagnostics["store_match_result"] = to_std(match ? QStringLiteral("已匹配：") + match->store_name : UNMATCHED);
    // Shown before anything is merged or held, so the user can see that the scan arrived and how
    // it was matched even if a later step throws. The outcome line reads as waiting for a matched
    // scan.
    _show_real_scan_diagnostics(scan, nullptr);

    // Must come before the matching cases: a diagnostic-only scan is neither merged nor held, even
    // when it fits a shop, and a scan held earlier stays as it was. The summary returned carries
    // the warnings.
    if (flag_of(scan.diagnostics, "diagnostic_only")) {
        ScanMergeSummary summary;
        summary.warnings = scan.warnings;
        _show_real_scan_diagnostics(scan, &summary);
        const QString text = QStringLiteral("真实页面诊断已返回：未识别到商品，未写入扫描历史");
        scan_summary_label->setText(text);
        emit status_message(text);
        return summary;
    }
    // Holds the scan for match_pending_scan or create_store_from_pending_scan. There is one place
    // for it, so a later unmatched scan replaces the earlier one. The summary's recognized count
    // is the number of products received; it does not mean that anything was stored.
    if (!match) {
        ScanMergeSummary summary;
        summary.recognized_count = static_cast<qint64>(scan.products.size());
        summary.warnings = scan.warnings;
        _pending_unmatched_scan = scan;
        _show_real_scan_diagnostics(scan, &summary);
        scan_summary_label->setText(UNMATCHED);
        emit status_message(UNMATCHED);
        // Must follow the assignment above, since the buttons are enabled according to the held
        // scan.
        _refresh_pending_match_button();
        return summary;
    }
    try {
        const ScanMergeSummary summary = apply_scan_result(scan, match->store_id);
        _show_real_scan_diagnostics(scan, &summary);
        return summary;
    } catch (const std::exception&) {
        // The failure is put into the report and then thrown on unchanged, so the caller still
        // learns that the scan was not taken in.
        _show_real_scan_diagnostics(scan, nullptr, error_message(std::current_exception()));
        throw;
    }
}

// An empty message gets a general sentence, and a long one is cut to 200 code points, so the label
// and the status signal carry the same short text.
void StoreRadarPage::show_scan_status(const QString& message) {
    const QString text = cut_code_points(message.isEmpty() ? QStringLiteral("店铺扫描状态已更新。") : message, 200);
    scan_summary_label->setText(text);
    emit status_message(text);
}

// Writes a scan to the shop it fits. store_id is a preference, not an order: the scan is matched
// again, so a shop with another platform or host is not accepted on its id alone. Throws when
// writing is not allowed or no shop fits.
ScanMergeSummary StoreRadarPage::apply_scan_result(StoreScanResult& scan, const QString& store_id) {
    if (!_can_persist_scan()) {
        // When the storage itself is the obstacle, require_writable gets the chance to throw its
        // own, more exact error. The general read-only error below covers the other reasons.
        if (!service_.storage().writable()) service_.storage().require_writable();
        throw StoreRadarReadOnlyError(QStringLiteral("当前为只读模式，不能写入扫描结果。"));
    }
    const std::optional<StoreWatch> store = _matching_store(scan, store_id.isEmpty() ? _current_store_id : store_id);
    if (!store) throw StoreRadarValidationError(QStringLiteral("请先添加并选择与当前页面平台一致的店铺。"));
    return _merge_into(scan, *store);
}

// The shared last step of both ways to store a scan. It checks neither permission nor whether the
// shop fits, so callers must have done both. If the merge throws, the shop list and the summary
// label are left untouched.
ScanMergeSummary StoreRadarPage::_merge_into(StoreScanResult& scan, const StoreWatch& store) {
    const ScanMergeSummary summary = service_.merge_scan(store.store_id, scan);
    refresh_stores(store.store_id);
    const QString text = QStringLiteral("本次扫描：") + summary_text(summary);
    scan_summary_label->setText(text);
    emit status_message(text);
    return summary;
}

// Tries the preferred shop, then a unique host, then a unique name, then a lone shop of the
// platform when the scan has no host. Each rule needs the same platform, and ambiguity gives no
// match, so that one shop's products are not mixed into another's history.
std::optional<StoreWatch> StoreRadarPage::_matching_store(const StoreScanResult& scan,
                                                          const QString& preferred_store_id) const {
    // After a failed load the shop list cannot be relied on, so nothing is matched.
    if (!load_error_.isEmpty()) return std::nullopt;
    const QString host = scan_host(scan);
    // The candidates point into this local copy. It must outlive them and must not be changed
    // while they are in use; results are returned by value.
    const std::vector<StoreWatch> stores = service_.stores();
    std::vector<const StoreWatch*> candidates;
    for (const StoreWatch& store : stores) {
        // The id alone is not enough: a selected shop on another host is passed over here, though
        // it can still win below by its name. A scan without a host cannot contradict the
        // selection, so platform and id decide.
        if (!preferred_store_id.isEmpty() && store.store_id == preferred_store_id && store.platform == scan.platform &&
            (host.isEmpty() || host == _store_host(store)))
            return store;
        if (store.platform == scan.platform) candidates.push_back(&store);
    }
    if (candidates.empty()) return std::nullopt;
    // Returns the shop that passes the test when exactly one does. A second hit gives null, just
    // like no hit, and the caller goes on to the next rule.
    const auto unique = [&candidates](const std::function<bool(const StoreWatch&)>& test) -> const StoreWatch* {
        const StoreWatch* found = nullptr;
        for (const StoreWatch* store : candidates) {
            if (!test(*store)) continue;
            if (found) return nullptr;
            found = store;
        }
        return found;
    };
    if (!host.isEmpty()) {
        if (const StoreWatch* store = unique([&](const StoreWatch& s) { return _store_host(s) == host; }))
            return *store;
    }
    // Reached when the host is unknown, matches no shop or matches several. The names must be
    // equal in full, and shops without a name are left out, or an unnamed scan would match an
    // unnamed shop.
    if (const StoreWatch* store =
            unique([&](const StoreWatch& s) { return !s.store_name.isEmpty() && s.store_name == scan.store_name; }))
        return *store;
    // With no host to compare, being the platform's one shop is enough. If the host is known and
    // differs, the scan stays unmatched: one watched shop on host A does not receive a scan from
    // host B.
    if (candidates.size() == 1 && host.isEmpty()) return *candidates.front();
    return std::nullopt;
}

// Call this after the held scan changes; it sets both buttons from the current state. It returns
// early while match_scan_button does not exist.
void StoreRadarPage::_refresh_pending_match_button() {
    if (!match_scan_button) return;
    // usable includes the check that a scan is held, so the dereferences below run behind it
    // thanks to short-circuit evaluation. Keep it first in both conditions.
    const bool usable = _can_persist_scan() && _pending_unmatched_scan && !_pending_unmatched_scan->products.empty();
    const std::optional<StoreWatch> store = usable ? current_store() : std::nullopt;
    match_scan_button->setEnabled(usable && store && store->platform == _pending_unmatched_scan->platform);
    // Creating needs a host, from which the shop URL is built, and no shop that already fits,
    // which would lead to a second entry for the same one.
    create_scan_store_button->setEnabled(usable && !scan_host(*_pending_unmatched_scan).isEmpty() &&
                                         !_matching_store(*_pending_unmatched_scan));
}

// Writes the held scan to the selected shop. The checks repeat those behind the button, because
// permission or selection may have changed since it was last refreshed.
void StoreRadarPage::match_pending_scan() {
    if (!_can_persist_scan()) {
        emit status_message(QStringLiteral("当前权限不允许匹配或写入扫描结果。"));
        return;
    }
    const std::optional<StoreWatch> store = current_store();
    if (!_pending_unmatched_scan || !store) {
        emit status_message(QStringLiteral("请先建立并选择监控店铺。"));
        return;
    }
    // The user's choice can override a differing host but not a differing platform.
    if (store->platform != _pending_unmatched_scan->platform) {
        emit status_message(QStringLiteral("当前店铺平台与最近扫描页面不一致。"));
        return;
    }
    // The user chose this shop for the scan: it goes there even when its host differs, which is
    // the usual reason the scan was held.
    StoreScanResult scan = *_pending_unmatched_scan;
    // Works on a copy and goes straight to _merge_into, since apply_scan_result would match by
    // host again and could refuse the chosen shop. If the merge throws, the held scan is still
    // there for another try.
    const ScanMergeSummary summary = _merge_into(scan, *store);
    // Must be replaced before the report is shown: the old unmatched text would take priority over
    // the summary in the outcome line.
    scan.diagnostics["store_match_result"] = to_std(QStringLiteral("已人工匹配：") + store->store_name);
    _pending_unmatched_scan.reset();
    _show_real_scan_diagnostics(scan, &summary);
    _refresh_pending_match_button();
}

// Finds a shop name inside free text such as a page title by looking for a phrase that ends in one
// of four shop suffixes. Returns an empty string if there is none. For "首页|某某旗舰店" the bar cannot
// be part of a name, so starts 0 to 2 fail and start 3 gives "某某旗舰店".
QString reliable_store_name_from_text(const QString& raw) {
    // With Unicode properties on, \s also covers wide spaces such as U+3000. Each run becomes one
    // plain space, the one space the name pattern allows.
    static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    const QString text = QString(raw).replace(spaces, QStringLiteral(" ")).trimmed();
    // A name is 1 to 70 permitted characters followed by a suffix. Suffix characters are
    // themselves permitted, so a name may contain an earlier suffix.
    static const QRegularExpression name(
        QStringLiteral("[\\p{L}\\p{N}_\\x{4E00}-\\x{9FFF}·. \\-]{1,70}(?:旗舰店|专卖店|专营店|官方店)"),
        QRegularExpression::UseUnicodePropertiesOption);
    // The leftmost start wins; from there the longest run that ends in a suffix.
    for (qsizetype start = 0; start < text.size(); ++start) {
        QString best;
        for (const QString& suffix :
             {QStringLiteral("旗舰店"), QStringLiteral("专卖店"), QStringLiteral("专营店"), QStringLiteral("官方店")}) {
            qsizetype from = start;
            while (true) {
                // Searching from one past the last position leaves at least one character before
                // the suffix and moves beyond the previous hit, so the loop ends.
                const qsizetype at = text.indexOf(suffix, from + 1);
                if (at < 0) break;
                const QString candidate = text.mid(start, at + suffix.size() - start);
                // The match is anchored at the front, and the length check below demands that it
                // reach the end, so one forbidden character anywhere rejects the candidate. In
                // "A旗舰店B专卖店" both "A旗舰店" and the whole text pass, and the longer is kept.
                const QRegularExpressionMatch m = name.match(candidate, 0, QRegularExpression::NormalMatch,
                                                             QRegularExpression::AnchorAtOffsetMatchOption);
                if (m.hasMatch() && m.capturedLength() == candidate.size() && candidate.size() > best.size())
                    best = candidate;
                from = at;
            }
        }
        if (!best.isEmpty()) {
            // Separators are allowed inside a name but not at its edges: "- 某某旗舰店" becomes
            // "某某旗舰店". As the phrase ends in a suffix, it is the front that loses characters.
            static const QString strip = QStringLiteral(" -_|·");
            qsizetype b = 0;
            qsizetype e = best.size();
            while (b < e && strip.contains(best.at(b))) ++b;
            while (e > b && strip.contains(best.at(e - 1))) --e;
            return best.mid(b, e - b);
        }
    }
    return {};
}

// The scan's shop name goes through the same extraction as the page title, so a name without one
// of the suffixes is not used as it stands. If neither yields a name, the host serves as one.
QString StoreRadarPage::_reliable_scan_store_name(const StoreScanResult& scan, const QString& host) {
    for (const QString& text : {scan.store_name, scan.source_page_title}) {
        const QString name = reliable_store_name_from_text(text);
        if (!name.isEmpty()) return name;
    }
    return host;
}

// Adds a watched shop for the held scan after asking the user, then merges the scan into it.
// Returns nothing when a check fails or the user declines, and the scan stays held in those cases.
std::optional<StoreWatch> StoreRadarPage::create_store_from_pending_scan() {
    if (!_can_persist_scan()) {
        emit status_message(QStringLiteral("当前权限不允许创建店铺或写入扫描结果。"));
        return std::nullopt;
    }
    if (!_pending_unmatched_scan || _pending_unmatched_scan->products.empty()) {
        emit status_message(QStringLiteral("没有可用于创建监控店铺的扫描结果。"));
        return std::nullopt;
    }
    const QString host = scan_host(*_pending_unmatched_scan);
    if (host.isEmpty()) {
        emit status_message(QStringLiteral("当前扫描 URL 无法识别可靠店铺 host。"));
        return std::nullopt;
    }
    // A shop may have been added since the scan was held. It is returned instead of creating a
    // duplicate, but the scan is not merged and stays held.
    if (const std::optional<StoreWatch> existing = _matching_store(*_pending_unmatched_scan)) {
        emit status_message(QStringLiteral("本次扫描已可匹配监控店铺：") + existing->store_name);
        return existing;
    }
    const QString name = _reliable_scan_store_name(*_pending_unmatched_scan, host);
    const QString platform = _pending_unmatched_scan->platform;
    // Nothing has been written up to this question, so declining needs no undoing.
    if (!_box(BoxKind::Question, QStringLiteral("创建监控店铺"),
              QStringLiteral("确认将本次扫描创建为监控店铺吗？\n\n平台：") +
                  StoreRadarPage::PLATFORM_LABELS.value(platform, platform) + QStringLiteral("\n店铺：") + name +
                  QStringLiteral("\nHost：") + host))
        return std::nullopt;
    StoreWatch store;
    store.platform = platform;
    store.adapter_type = platform;
    store.store_name = name;
    // The shop URL is rebuilt from the normalized host and so drops the path and query of the
    // scanned page; listing_url keeps the full page address.
    store.store_url = QStringLiteral("https://") + host + QLatin1Char('/');
    store.listing_url = _pending_unmatched_scan->source_page_url;
    store.notes = QStringLiteral("由真实页面扫描人工确认创建");
    // The returned record supplies the store_id used from here on, not the local draft.
    const StoreWatch added = service_.add_store(store);
    refresh_stores(added.store_id);
    StoreScanResult scan = *_pending_unmatched_scan;
    // The new shop must already be in the service, because apply_scan_result looks it up again. If
    // this throws, the shop stays added and the scan stays held, as the reset comes later.
    const ScanMergeSummary summary = apply_scan_result(scan, added.store_id);
    // Replaces the unmatched text before the report is shown, as otherwise the outcome line would
    // still call the scan unmatched.
    scan.diagnostics["store_match_result"] = to_std(QStringLiteral("已创建并匹配：") + added.store_name);
    _pending_unmatched_scan.reset();
    _show_real_scan_diagnostics(scan, &summary);
    _refresh_pending_match_button();
    // Reads the shop again so that the caller gets its state after the merge; added was taken
    // before it.
    return service_.store(added.store_id);
}

// ----- connection test -------------------------------------------------------------------------

void StoreRadarPage::_request_connection_test() {
    // The disabled button doubles as the "test running" mark, so a second request is dropped until
    // the first has finished.
    if (!_can_scan() || !connection_test_button->isEnabled()) return;
    connection_test_status->clear();
    // Disabled before the signal goes out. A directly connected receiver can finish the test
    // inside the emit; disabling afterwards would undo its re-enabling and leave the button stuck.
    connection_test_button->setEnabled(false);
    _append_connection_test_status(QStringLiteral("请求已发送"), QStringLiteral("正在启动桌面内部扫描连接测试。"),
                                   true);
    emit connection_test_requested();
}

// Receives the test's steps one by one. The step marked finished frees the button, whether it
// succeeded or failed, but not if scanning is no longer allowed.
void StoreRadarPage::_apply_connection_test_progress(const QString& stage, const QString& detail, bool finished,
                                                     bool success) {
    _append_connection_test_status(stage, detail, success);
    if (finished && _can_scan()) connection_test_button->setEnabled(true);
}

// Lines are appended, so the box keeps the history of one test; _request_connection_test clears it
// at the start of the next.
void StoreRadarPage::_append_connection_test_status(const QString& stage, const QString& detail, bool success) {
    QString line = (success ? QStringLiteral("✓") : QStringLiteral("✕")) + QLatin1Char(' ') + stage;
    if (!detail.isEmpty()) line += QStringLiteral("：") + detail;
    connection_test_status->appendPlainText(line);
    emit status_message(line);
}

// Shows what the launching environment states about the test setup. Apart from the PID, the values
// are printed as given, without being checked here.
void StoreRadarPage::set_test_environment_status() {
    // An unset variable and an empty one are treated alike, and both show the fallback.
    const auto env = [](const char* name, const QString& fallback) {
        const QString value = qEnvironmentVariable(name);
        return value.isEmpty() ? fallback : value;
    };
    const QString unverified = QStringLiteral("未核验");
    QStringList lines;
    lines << QStringLiteral("当前桌面 PID：") + QString::number(QCoreApplication::applicationPid());
    lines << QStringLiteral("47631 当前 PID：") + env("QIMU_TEST_PORT_PID", unverified);
    lines << QStringLiteral("Native Host：") + env("QIMU_TEST_NATIVE_HOST_MODE", unverified);
    lines << QStringLiteral("Chrome 扩展源码状态：") + env("QIMU_TEST_EXTENSION_STATE", unverified);
    lines << QStringLiteral("当前扩展源码指纹：") + env("QIMU_TEST_EXTENSION_FINGERPRINT", unverified);
    lines << QStringLiteral("当前分支：") + env("QIMU_TEST_BRANCH", unverified);
    // This line comes from the environment variable, whereas the scan report takes its directory
    // from the storage root.
    lines << QStringLiteral("当前数据目录：") + env("QIMU_DATA_DIR", QStringLiteral("默认数据目录"));
    test_environment_status->setPlainText(lines.join(QLatin1Char('\n')));
}

}  // namespace qimu
