/*
 * Feeds hand-built JSON to the sanitizers of scan diagnostics and compares what comes back: which
 * keys survive and in what order, how counts are clamped, what text is masked and how lists and
 * total size are bounded. Small builders make an attribute-rich ancestor, wrap ancestors in an
 * image and images in a sample, so that a test changes only the part it is about. Tests call the
 * helpers directly for single values, the whole sanitizer for structure, and lastly
 * StoreScanResult::from_mapping, to see a bad sample fail a complete scan. The tests share no
 * state, so their order does not matter.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "capture/store_radar_diagnostics.h"
#include "capture/store_radar_models.h"

using namespace qimu;

namespace {

// Lists the keys in the object's own iteration order, so comparing the result with a QStringList
// checks the order of the keys as well as their presence.
QStringList keys_of(const Json& object) {
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.append(from_std(it.key()));
    return keys;
}

// `text` fills three fields at once, which lets a caller scale the size of the ancestor. The 25
// attribute names add bulk of their own: "data-attribute-0-" is 17 characters, 47 with the x's,
// and 48 from number 10 on.
Json ancestor(int depth, const QString& text) {
    Json a = Json::object();
    a["depth"] = depth;
    a["tag_name"] = "div";
    a["class_name"] = to_std(text);
    a["id"] = to_std(text);
    a["text_preview"] = to_std(text);
    Json names = Json::array();
    for (int i = 0; i < 25; ++i)
        names.push_back(to_std(QStringLiteral("data-attribute-%1-").arg(i) + QString(30, 'x')));
    a["data_attribute_names"] = names;
    return a;
}

// Leaves `sample_index` out, so the sanitizer has to number the images itself; a test that needs
// an index sets it afterwards.
Json image(int ancestors, const QString& text = QStringLiteral("卡片")) {
    Json i = Json::object();
    i["tag_name"] = "img";
    i["class_name"] = to_std(text);
    // The query is there to be cut: list_bounds_and_fixed_limits expects the path to end at
    // ".jpg".
    i["image_host_path"] = "img.example.com/a/b.jpg?x=1";
    Json list = Json::array();
    // Depth 0 is passed for each ancestor on purpose. The sanitized sixth one must still report
    // depth 6, which shows that the number comes from the position in the list.
    for (int d = 0; d < ancestors; ++d) list.push_back(ancestor(0, text));
    i["ancestors"] = list;
    return i;
}

Json sample_with(const Json& images) {
    Json s = Json::object();
    s["images"] = images;
    Json limits = Json::object();
    // Far above the 20 images that come out, to show that a limit sent with the sample does not
    // raise the fixed one.
    limits["max_images"] = 500;
    s["limits"] = limits;
    return s;
}

}  // namespace

// QTest pairs a slot with the slot of the same name plus `_data` and runs it once per row, so the
// two must be renamed together. The names given to QFETCH must match the columns too.
class TestStoreRadarDiagnostics : public QObject {
    Q_OBJECT
private slots:
    void only_known_keys_in_order() {
        // Input that is not an object, be it text or a list, gives an empty object rather than the
        // full set of defaults.
        QCOMPARE(_scan_diagnostics(Json("text")), Json::object());
        QCOMPARE(_scan_diagnostics(Json::array()), Json::object());
        Json input = Json::object();
        // An unknown key, put first: it must vanish, and the output must follow the fixed order
        // instead of the input's.
        input["cookie_dump"] = "a=b";
        input["final_product_count"] = 3;
        input["platform"] = "jd";
        input["url"] = "ftp://shop.example/";
        const Json out = _scan_diagnostics(input);
        const QStringList counters = {"product_node_count",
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
        // The counters sit between five leading keys and six trailing ones. A new diagnostic key
        // has to be added here at its exact place.
        const QStringList expected =
            QStringList{"message_received", "message_type", "message_source", "url", "platform"} + counters +
            QStringList{"parse_quality_failed",      "dom_sample",     "payload_product_count", "native_host_received",
                        "native_host_payload_count", "diagnostic_only"};
        // 5 + 32 + 6 keys. Checked before the comparison, so that a slip in the expected list
        // itself shows up first.
        QCOMPARE(expected.size(), 43);
        QCOMPARE(keys_of(out), expected);
        QCOMPARE(out["platform"].get<std::string>(), std::string("unsupported"));
        QCOMPARE(out["url"].get<std::string>(), std::string());
        QCOMPARE(out["final_product_count"].get<int>(), 3);
        QCOMPARE(out["dom_sample"], Json::object());
    }

    // Values are raw JSON text, so that one column can carry numbers, strings, null and lists; a
    // JSON string therefore needs its own escaped quotes.
    void counters_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("negative") << QByteArray("-5") << 0;
        QTest::newRow("above the cap") << QByteArray("100001") << 100000;
        QTest::newRow("not a number") << QByteArray("\"x\"") << 0;
        // Fractions are cut, not rounded: 7.9 gives 7.
        QTest::newRow("fraction") << QByteArray("7.9") << 7;
        QTest::newRow("numeric text") << QByteArray("\" 42 \"") << 42;
        QTest::newRow("null") << QByteArray("null") << 0;
        // Too large for a 64-bit integer, where a plain cast from floating point would be
        // undefined; the cap has to take effect before the conversion.
        QTest::newRow("huge float") << QByteArray("1e300") << 100000;
        QTest::newRow("list") << QByteArray("[3]") << 0;
    }
    void counters() {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);
        // The same value goes through the helper alone and then through a counter field, so a
        // field that bypassed the helper would be noticed.
        QCOMPARE(_diagnostic_count(parse_json(value)), qint64(expected));
        Json input = Json::object();
        input["shadow_root_count"] = parse_json(value);
        QCOMPARE(_scan_diagnostics(input)["shadow_root_count"].get<int>(), expected);
    }

    void sample_texts_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        const QString token(48, QLatin1Char('a'));
        // The credential mask swallows label, colon and value together, while the comma before it
        // stays. The line break and the tab each come out as one space.
        QTest::newRow("four masks on one line")
            << QStringLiteral("联系 a.b@example.com 或 13812345678，密码：abc123\n令牌 %1\t尾").arg(token)
            << "联系 [邮箱已脱敏] 或 [号码已脱敏]，[敏感字段已脱敏] 令牌 [长标识已脱敏] 尾";
        QTest::newRow("country code") << "call +86-13912345678 now"
                                      << "call [号码已脱敏] now";
        QTest::newRow("credential label any case") << "Token = xyz.1 next"
                                                   << "[敏感字段已脱敏] next";
        QTest::newRow("address glued to Chinese is no word") << "邮箱abc@example.com"
                                                             << "邮箱abc@example.com";
        // Lower side of the length limit for long identifiers; the 48 characters of `token` above
        // are masked.
        QTest::newRow("39 characters stay") << QString(39, QLatin1Char('b')) << QString(39, QLatin1Char('b'));
        // The literal is split because a hex escape takes in as many hex digits as follow: joined,
        // "\x02b" would be one character. The control characters become a space, the run of blanks
        // and line break shrinks to one, and the trailing blank goes.
        QTest::newRow("controls") << QStringLiteral(
                                         "a\x01\x02"
                                         "b  \r\n c ")
                                  << "a b c";
    }
    void sample_texts() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(_sample_text(Json(to_std(input)), 500), expected);
    }

    void host_paths_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // Port and path survive; only what follows the path is cut.
        QTest::newRow("query and fragment cut") << "img.example.com:8080/a/b.jpg?token=1#x"
                                                << "img.example.com:8080/a/b.jpg";
        QTest::newRow("host only") << "IMG.example.com"
                                   << "IMG.example.com";
        // User info empties the whole result instead of being stripped from it, as do a scheme, a
        // missing host and a bad port in the rows below.
        QTest::newRow("user info") << "user@img.example.com/a"
                                   << "";
        QTest::newRow("scheme") << "https://img.example.com/a"
                                << "";
        QTest::newRow("relative") << "/a/b.jpg"
                                  << "";
        QTest::newRow("port not digits") << "img.example.com:x/a"
                                         << "";
    }
    void host_paths() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(_sample_host_path(Json(to_std(input))), expected);
    }

    void data_attribute_names_filtered() {
        Json a = Json::object();
        // One entry survives. The mixed-case name is lowered and merges with its duplicate; the
        // session and authkey names are dropped for what they contain, "aria-label" for its
        // prefix, "data-" for having nothing after it, "data-x y" for the space and 7 for not
        // being text.
        a["data_attribute_names"] = Json::array({"data-session-id", "DATA-SPM-Anchor", "data-authkey",
                                                 "data-spm-anchor", "aria-label", "data-", "data-x y", 7});
        Json img = Json::object();
        img["ancestors"] = Json::array({a});
        const Json out = _sanitize_dom_sample(sample_with(Json::array({img})));
        QCOMPARE(out["images"][0]["ancestors"][0]["data_attribute_names"], Json::array({"data-spm-anchor"}));
    }

    void list_bounds_and_fixed_limits() {
        Json images = Json::array();
        // Skipped without using up a place: the image with nine ancestors becomes images[0], and
        // 20 of the 25 real images remain.
        images.push_back("not a map");
        images.push_back(image(9));
        for (int i = 0; i < 24; ++i) images.push_back(image(0));
        Json input = sample_with(images);
        // A list where an object belongs; the output must still hold a page object with the image
        // count.
        input["page"] = Json::array();
        const Json out = _sanitize_dom_sample(input);
        QCOMPARE(keys_of(out),
                 (QStringList{"schema_version", "truncated", "limits", "page", "images", "payload_bytes"}));
        QCOMPARE(out["limits"], parse_json(R"({"max_images":20,"max_ancestor_depth":6,"max_bytes":65536})"));
        QCOMPARE(out["images"].size(), std::size_t(20));
        QCOMPARE(out["images"][0]["ancestors"].size(), std::size_t(6));
        QCOMPARE(out["images"][0]["ancestors"][5]["depth"].get<int>(), 6);
        // Indexes count from 1, so the last of 20 images carries 20.
        QCOMPARE(out["images"][19]["sample_index"].get<int>(), 20);
        QCOMPARE(out["images"][0]["image_host_path"].get<std::string>(), std::string("img.example.com/a/b.jpg"));
        QCOMPARE(out["page"]["sampled_image_count"].get<int>(), 20);
        // Cutting the list to 20 images does not count as truncation; the flag is set in the test
        // below that drops images for size.
        QCOMPARE(out["truncated"].get<bool>(), false);
        // The number describes the very text that contains it, its own digits included.
        QCOMPARE(out["payload_bytes"].get<qint64>(), qint64(to_json_text(out, JsonWriteStyle::compact()).size()));
    }

    void page_lists() {
        Json page = Json::object();
        Json hosts = Json::array();
        for (int i = 0; i < 30; ++i) hosts.push_back(to_std(QStringLiteral("h%1.example/x").arg(i % 25)));
        hosts.push_back("user@evil.example");
        page["iframe_src_hosts"] = hosts;
        Json distribution = Json::array();
        // The two unusable entries come first, so that finding "a.example" at index 0 proves they
        // were skipped. The twelve equal entries after them are cut to ten, not merged.
        distribution.push_back("skip");
        distribution.push_back(parse_json(R"({"host": "", "count": 1})"));
        for (int i = 0; i < 12; ++i) distribution.push_back(parse_json(R"({"host": "a.example/p?q", "count": 2.5})"));
        page["href_host_distribution"] = distribution;
        Json cards = Json::array();
        for (int i = 0; i < 120; ++i) cards.push_back(parse_json(R"({"card_index": 1, "image_count": -1})"));
        page["card_container_image_counts"] = cards;
        Json input = Json::object();
        input["page"] = page;
        const Json out = _sanitize_dom_sample(input)["page"];
        QCOMPARE(out["iframe_src_hosts"].size(), std::size_t(20));
        QCOMPARE(out["iframe_src_hosts"][0].get<std::string>(), std::string("h0.example"));
        QCOMPARE(out["href_host_distribution"].size(), std::size_t(10));
        QCOMPARE(out["href_host_distribution"][0], parse_json(R"({"host": "a.example", "count": 2})"));
        QCOMPARE(out["card_container_image_counts"].size(), std::size_t(100));
        // The negative count is raised to 0 and the absent `main_image_count` is filled in with 0.
        QCOMPARE(out["card_container_image_counts"][0],
                 parse_json(R"({"card_index": 1, "image_count": 0, "main_image_count": 0})"));
    }

    void large_samples_dropped_from_the_end() {
        Json images = Json::array();
        // In UTF-8 each of these characters takes 3 bytes, so the 19 texts of one image (its own
        // and three per ancestor) come to 19 * 360 = 6840 bytes, and 20 images to 136800, well
        // over 65536. Each image has its own character, which tells later which ones were kept.
        for (int i = 0; i < 20; ++i) images.push_back(image(6, QString(120, QChar(0x4e2d + i))));
        const Json out = _sanitize_dom_sample(sample_with(images));
        const std::size_t kept = out["images"].size();
        QVERIFY(kept > 0 && kept < 20);
        QCOMPARE(out["truncated"].get<bool>(), true);
        QCOMPARE(out["page"]["sampled_image_count"].get<std::size_t>(), kept);
        // The last kept image still has the character of its original position, so the images were
        // dropped from the end and not from the front or middle.
        QCOMPARE(out["images"][kept - 1]["class_name"].get<std::string>(),
                 to_std(QString(120, QChar(0x4e2d + int(kept) - 1))));
        const qint64 size = qint64(to_json_text(out, JsonWriteStyle::compact()).size());
        QVERIFY(size <= 65536);
        QCOMPARE(out["payload_bytes"].get<qint64>(), size);
        // One more image would not have fitted.
        QVERIFY(size + qint64(to_json_text(out["images"][0], JsonWriteStyle::compact()).size()) > 65536);
    }

    void bad_sample_index_fails_the_scan() {
        Json img = image(0);
        // Text that is no number is an error here, unlike in the counters, where it becomes 0, and
        // it fails the whole scan instead of just this image.
        img["sample_index"] = "first";
        Json diagnostics = Json::object();
        diagnostics["dom_sample"] = sample_with(Json::array({img}));
        Json scan = Json::object();
        scan["platform"] = "taobao";
        scan["source_page_url"] = "https://shop1.taobao.com/";
        scan["diagnostics"] = diagnostics;
        QVERIFY_THROWS_EXCEPTION(StoreRadarValidationError, StoreScanResult::from_mapping(scan));
        // A number out of range is clamped to 20 and not rejected. The sample is then rebuilt from
        // the inside out, since the outer objects hold copies of `img` and `diagnostics`.
        img["sample_index"] = 99;
        diagnostics["dom_sample"] = sample_with(Json::array({img}));
        scan["diagnostics"] = diagnostics;
        const Json out = StoreScanResult::from_mapping(scan).diagnostics;
        QCOMPARE(out["dom_sample"]["images"][0]["sample_index"].get<int>(), 20);
    }
};

// Runs on a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestStoreRadarDiagnostics)
#include "tst_store_radar_diagnostics.moc"
