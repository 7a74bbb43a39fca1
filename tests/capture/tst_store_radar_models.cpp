#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "capture/store_radar_models.h"

using namespace qimu;

namespace {

QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

Json product(const QString& id, const QString& url) {
    Json p = Json::object();
    p["product_id"] = to_std(id);
    p["title"] = "包";
    p["item_url"] = to_std(url);
    return p;
}

Json scan_with(const Json& products) {
    Json s = Json::object();
    s["platform"] = "taobao";
    s["source_page_url"] = "https://shop1.taobao.com/search.htm";
    s["products"] = products;
    return s;
}

QStringList keys_of(const Json& object) {
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.append(from_std(it.key()));
    return keys;
}

}  // namespace

class TestStoreRadarModels : public QObject {
    Q_OBJECT
private slots:
    void web_urls_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("allow_empty");
        QTest::addColumn<QString>("expected");
        const QString scheme_only = QStringLiteral("网址仅允许使用 http 或 https。");
        QTest::newRow("ftp") << "ftp://shop.example/x" << false << scheme_only;
        QTest::newRow("no host") << "https:///path" << false << scheme_only;
        QTest::newRow("relative") << "shop.example/x" << false << scheme_only;
        QTest::newRow("empty required") << "" << false << scheme_only;
        QTest::newRow("empty allowed") << "" << true << "";
        QTest::newRow("user and password") << "https://me:secret@shop.example/" << false << "网址不能包含账号或密码。";
        QTest::newRow("user only") << "https://me@shop.example/" << false << "网址不能包含账号或密码。";
        QTest::newRow("open bracket") << "https://[::1/x" << false << "网址格式无效。";
        QTest::newRow("kept as typed, trimmed")
            << "  HTTPS://Shop.Example/A?b=1#c " << false << "HTTPS://Shop.Example/A?b=1#c";
    }
    void web_urls() {
        QFETCH(QString, input);
        QFETCH(bool, allow_empty);
        QFETCH(QString, expected);
        QString result;
        const QString error = message_of([&] { result = validate_web_url(input, allow_empty); });
        QCOMPARE(error == QLatin1String("(no error)") ? result : error, expected);
    }

    void store_hosts_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("store_url");
        QTest::newRow("www and page") << "https://www.Shop123.taobao.com/search.htm?q=1"
                                      << "shop123.taobao.com"
                                      << "taobao"
                                      << "https://shop123.taobao.com/";
        QTest::newRow("deep tmall") << "http://a.b.shop9.tmall.com./x"
                                    << "shop9.tmall.com"
                                    << "tmall"
                                    << "https://shop9.tmall.com/";
        QTest::newRow("bare domain") << "https://taobao.com/"
                                     << "taobao.com"
                                     << "taobao"
                                     << "https://taobao.com/";
        QTest::newRow("lookalike") << "https://nottaobao.com/"
                                   << "nottaobao.com"
                                   << ""
                                   << "";
        QTest::newRow("another site") << "https://a.b.c.example.org/shop"
                                      << "a.b.c.example.org"
                                      << ""
                                      << "";
        QTest::newRow("not web") << "ftp://shop1.taobao.com/"
                                 << ""
                                 << ""
                                 << "";
    }
    void store_hosts() {
        QFETCH(QString, input);
        QFETCH(QString, host);
        QFETCH(QString, platform);
        QFETCH(QString, store_url);
        QCOMPARE(normalized_store_host(input), host);
        QCOMPARE(store_platform_from_url(input), platform);
        QCOMPARE(normalized_store_url(input), store_url);
    }

    void canonical_links_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("case, www, port 80, slashes, utm, fragment, order")
            << "HTTP://WWW.Example.COM:80//a//b/?utm_foo=x&b=2&a=1#frag"
            << "http://example.com/a/b?a=1&b=2";
        QTest::newRow("marketplace keeps only the id") << "https://item.taobao.com/item.htm?ID=123456&foo=1"
                                                       << "https://item.taobao.com/item.htm?id=123456";
        QTest::newRow("item id key renamed") << "https://detail.tmall.com/item.htm?itemId=778899&spm=a.b"
                                             << "https://detail.tmall.com/item.htm?id=778899";
        QTest::newRow("tracking-only query gone") << "https://example.com/p?spm=1&UTM_Medium=2&ns=&pvid=9"
                                                  << "https://example.com/p";
        QTest::newRow("port 8080 kept") << "http://example.com:8080/x/"
                                        << "http://example.com:8080/x";
        QTest::newRow("port 443 https dropped") << "https://example.com:443"
                                                << "https://example.com/";
        QTest::newRow("root stays") << "https://example.com//"
                                    << "https://example.com/";
        QTest::newRow("form encoding") << "https://example.com/s?q=a+b%20c&z=%E4%B8%AD&k=x/y"
                                       << "https://example.com/s?k=x%2Fy&q=a+b+c&z=%E4%B8%AD";
        QTest::newRow("blank values dropped") << "https://example.com/s?a=&b&c=1"
                                              << "https://example.com/s?c=1";
        QTest::newRow("documented example") << "https://shop1.taobao.com//item.htm/?spm=a1&id=12345678&ns=1&abc=x"
                                            << "https://shop1.taobao.com/item.htm?id=12345678";
        QTest::newRow("bad port") << "http://example.com:99999/"
                                  << "网址端口无效。";
        QTest::newRow("port not a number") << "http://example.com:8a/"
                                           << "网址端口无效。";
        QTest::newRow("not web") << "javascript:alert(1)"
                                 << "网址仅允许使用 http 或 https。";
    }
    void canonical_links() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QString result;
        const QString error = message_of([&] { result = canonicalize_item_url(input); });
        QCOMPARE(error == QLatin1String("(no error)") ? result : error, expected);
    }

    void product_ids_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("digits of the id") << "https://item.taobao.com/item.htm?id=12-34-56"
                                          << "123456";
        QTest::newRow("short id, path tried") << "https://x.example/item/123456789.htm?id=1234"
                                              << "123456789";
        QTest::newRow("short path form") << "https://x.example/I123456789.htm"
                                         << "123456789";
        QTest::newRow("html then slash") << "https://x.example/item/55555.html/more"
                                         << "55555";
        QTest::newRow("key order") << "https://x.example/p?itemid=66666&item_id=abc"
                                   << "66666";
        QTest::newRow("last repeated key wins") << "https://x.example/p?id=11111&id=22222"
                                                << "22222";
        QTest::newRow("digits glued to a word") << "https://x.example/sku123456"
                                                << "";
        QTest::newRow("none") << "https://x.example/p/abc"
                              << "";
        QTest::newRow("unparsable") << "https://[x/1234567"
                                    << "";
    }
    void product_ids() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(product_id_from_url(input), expected);
    }

    void fallback_id_is_stable() {
        const QString a = fallback_product_id(QStringLiteral("TaoBao"), QStringLiteral("https://x.example/p"));
        QCOMPARE(a, fallback_product_id(QStringLiteral("taobao"), QStringLiteral("https://x.example/p")));
        QVERIFY(a != fallback_product_id(QStringLiteral("tmall"), QStringLiteral("https://x.example/p")));
        QVERIFY(QRegularExpression(QStringLiteral("^url-[0-9a-f]{24}$")).match(a).hasMatch());

        Json record = Json::object();
        record["platform"] = "taobao";
        record["store_id"] = std::string(32, 'a');
        record["title"] = "t";
        record["item_url"] = "https://x.example/p/?utm_source=z";
        QCOMPARE(ProductRecord::from_mapping(record).product_id, a);
    }

    void scanned_identity_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("reported_source");
        QTest::addColumn<QString>("reported_surrogate");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("surrogate");
        QTest::newRow("surrogate prefix wins") << "surrogate-ab12"
                                               << "official_id"
                                               << ""
                                               << "surrogate"
                                               << "surrogate-ab12";
        QTest::newRow("surrogate keeps its own") << "surrogate-ab12"
                                                 << ""
                                                 << "s-9 x"
                                                 << "surrogate"
                                                 << "s-9x";
        QTest::newRow("unknown source with id") << "12345"
                                                << "guess"
                                                << ""
                                                << "official_id"
                                                << "";
        QTest::newRow("no id") << ""
                               << ""
                               << ""
                               << "canonical_url"
                               << "";
        QTest::newRow("id cleaned") << " 12 34/5 "
                                    << "SHADOW_URL"
                                    << ""
                                    << "shadow_url"
                                    << "";
    }
    void scanned_identity() {
        QFETCH(QString, id);
        QFETCH(QString, reported_source);
        QFETCH(QString, reported_surrogate);
        QFETCH(QString, source);
        QFETCH(QString, surrogate);
        Json p = product(id, QStringLiteral("https://item.taobao.com/item.htm?id=1"));
        p["identity_source"] = to_std(reported_source);
        p["temporary_surrogate_id"] = to_std(reported_surrogate);
        const ScannedProduct scanned = ScannedProduct::from_mapping(p);
        QCOMPARE(scanned.identity_source, source);
        QCOMPARE(scanned.temporary_surrogate_id, surrogate);
        QVERIFY(!scanned.product_id.contains(QLatin1Char(' ')));
    }

    void scanned_product_fields() {
        Json p = product(QStringLiteral("1"), QStringLiteral("https://item.taobao.com/item.htm?id=1"));
        p["title"] = "";
        p["main_image_url"] = "https://img.example/main.jpg";
        p["image_urls"] = Json::array({"https://img.example/a.jpg", "ftp://bad", 5, "https://img.example/b.jpg"});
        p["visible_price_text"] = "¥ 99";
        p["price_status"] = "GUESSED";
        p["position"] = -3;
        const ScannedProduct scanned = ScannedProduct::from_mapping(p);
        QCOMPARE(scanned.title, QStringLiteral("未命名测试商品"));
        QCOMPARE(scanned.image_urls, (QStringList{"https://img.example/main.jpg", "https://img.example/a.jpg",
                                                  "https://img.example/b.jpg"}));
        QCOMPARE(scanned.price_status, QStringLiteral("resolved"));
        QCOMPARE(scanned.position, 0);
        QCOMPARE(
            keys_of(scanned.to_dict()),
            (QStringList{"product_id", "title", "item_url", "main_image_url", "image_urls", "visible_price_text",
                         "price_status", "identity_source", "temporary_surrogate_id", "position", "raw_source_hint"}));

        p["main_image_url"] = "data:image/png;base64,AAAA";
        QCOMPARE(message_of([&] { ScannedProduct::from_mapping(p); }),
                 QStringLiteral("网址仅允许使用 http 或 https。"));
    }

    void scan_caps() {
        Json products = Json::array();
        products.push_back("not a map");
        products.push_back(Json::array());
        for (int i = 0; i < 1200; ++i) {
            products.push_back(
                product(QString::number(100000 + i), QStringLiteral("https://item.taobao.com/item.htm?id=%1").arg(i)));
        }
        Json s = scan_with(products);
        Json warnings = Json::array();
        for (int i = 0; i < 60; ++i) warnings.push_back(i == 0 ? std::string("   ") : "w" + std::to_string(i));
        s["warnings"] = warnings;
        const StoreScanResult scan = StoreScanResult::from_mapping(s);
        QCOMPARE(scan.products.size(), std::size_t(1000));
        QCOMPARE(scan.products.front().product_id, QStringLiteral("100000"));
        QCOMPARE(scan.warnings.size(), 50);
        QCOMPARE(scan.warnings.front(), QStringLiteral("w1"));
        QCOMPARE(scan.store_url, QStringLiteral("https://shop1.taobao.com/search.htm"));
        QVERIFY(scan.scanned_at.endsWith(QLatin1String("+00:00")));
        QCOMPARE(scan.diagnostics, Json::object());
        QCOMPARE(keys_of(scan.to_dict()),
                 (QStringList{"platform", "store_name", "store_url", "source_page_url", "source_page_title",
                              "scanned_at", "products", "warnings", "limitations", "diagnostics"}));
    }

    void scan_refusals_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("third marketplace") << "platform"
                                           << "jd"
                                           << "扫描结果平台不受支持。";
        QTest::newRow("page link") << "source_page_url"
                                   << "file:///etc/passwd"
                                   << "网址仅允许使用 http 或 https。";
        QTest::newRow("one product link bad fails all") << "item_url"
                                                        << "notaurl"
                                                        << "网址仅允许使用 http 或 https。";
    }
    void scan_refusals() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, message);
        Json s = scan_with(Json::array({product("1", "https://item.taobao.com/item.htm?id=12345")}));
        if (key == QLatin1String("item_url")) {
            s["products"].push_back(product("2", value));
        } else {
            s[to_std(key)] = to_std(value);
        }
        QCOMPARE(message_of([&] { StoreScanResult::from_mapping(s); }), message);
    }

    void store_watch_rules() {
        Json data = Json::object();
        data["store_id"] = "ABCDEF0123456789ABCDEF0123456789";
        data["platform"] = "TMALL";
        data["store_name"] = "  店  ";
        data["store_url"] = "https://shop1.tmall.com/";
        data["default_folder_id"] = "12";
        data["default_tags"] = Json::array({" 春夏 ", "", "通勤"});
        data["last_success_at"] = "2024-01-01T00:00:00+00:00";
        data["product_count"] = -4;
        StoreWatch store = StoreWatch::from_mapping(data);
        QCOMPARE(store.store_id, QStringLiteral("abcdef0123456789abcdef0123456789"));
        QCOMPARE(store.adapter_type, QStringLiteral("tmall"));
        QCOMPARE(store.store_name, QStringLiteral("店"));
        QCOMPARE(store.default_folder_id, std::optional<qint64>(12));
        QCOMPARE(store.default_tags, (QStringList{"春夏", "通勤"}));
        QVERIFY(store.baseline_initialized);
        QCOMPARE(store.product_count, 0);
        const Json map = store.to_dict();
        QCOMPARE(keys_of(map),
                 (QStringList{"store_id", "platform", "adapter_type", "store_name", "store_url", "listing_url",
                              "default_folder_id", "default_tags", "notes", "enabled", "baseline_on_first_scan",
                              "baseline_initialized", "created_at", "updated_at", "last_checked_at", "last_success_at",
                              "last_error", "product_count", "new_product_count"}));
        QCOMPARE(StoreWatch::from_mapping(map).to_dict(), map);

        data.erase("last_success_at");
        QVERIFY(!StoreWatch::from_mapping(data).baseline_initialized);
        data["baseline_initialized"] = true;
        QVERIFY(StoreWatch::from_mapping(data).baseline_initialized);
    }

    void store_watch_refusals_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("id") << "store_id"
                            << "xyz"
                            << "店铺编号无效。";
        QTest::newRow("platform") << "platform"
                                  << "jd"
                                  << "第一阶段仅支持淘宝或天猫店铺。";
        QTest::newRow("adapter") << "adapter_type"
                                 << "generic"
                                 << "第一阶段仅支持淘宝或天猫店铺。";
        QTest::newRow("name") << "store_name"
                              << "   "
                              << "店铺名称不能为空。";
        QTest::newRow("url") << "store_url"
                             << ""
                             << "网址仅允许使用 http 或 https。";
        QTest::newRow("listing") << "listing_url"
                                 << "ftp://x.example/"
                                 << "网址仅允许使用 http 或 https。";
        QTest::newRow("count") << "product_count"
                               << "many"
                               << "数值无效：product_count";
    }
    void store_watch_refusals() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, message);
        Json data = Json::object();
        data["store_name"] = "店";
        data["store_url"] = "https://shop1.taobao.com/";
        data[to_std(key)] = to_std(value);
        QCOMPARE(message_of([&] { StoreWatch::from_mapping(data); }), message);
    }

    void product_record_rules() {
        Json data = Json::object();
        data["product_id"] = "surrogate-x1";
        data["platform"] = "TaoBao";
        data["store_id"] = std::string(32, 'b');
        data["title"] = "包";
        data["item_url"] = "https://item.taobao.com/item.htm?id=1&spm=2";
        data["visible_price_text"] = "";
        data["price_status"] = "resolved";
        data["identity_source"] = "official_id";
        data["imported_asset_ids"] = Json::array({5, 3, 5, 0, -1});
        ProductRecord record = ProductRecord::from_mapping(data);
        QCOMPARE(record.imported_asset_ids, (QList<qint64>{3, 5}));
        QCOMPARE(record.canonical_url, QStringLiteral("https://item.taobao.com/item.htm?id=1"));
        QCOMPARE(record.identity_source, QStringLiteral("surrogate"));
        QCOMPARE(record.temporary_surrogate_id, QStringLiteral("surrogate-x1"));
        QCOMPARE(record.price_status, QStringLiteral("unresolved"));
        QCOMPARE(record.status, QStringLiteral("new"));
        QCOMPARE(keys_of(record.to_dict()).size(), 21);

        data["status"] = "archived";
        QCOMPARE(message_of([&] { ProductRecord::from_mapping(data); }), QStringLiteral("商品平台或状态无效。"));
        data["status"] = "seen";
        data["store_id"] = std::string(31, 'b');
        QCOMPARE(message_of([&] { ProductRecord::from_mapping(data); }), QStringLiteral("商品所属店铺编号无效。"));
        data["store_id"] = std::string(32, 'b');
        data["imported_asset_ids"] = Json::array({1, nullptr});
        QVERIFY(message_of([&] { ProductRecord::from_mapping(data); }).startsWith(QStringLiteral("数值无效")));
    }

    // A stored record's two addresses come back as the full checks give them: kept, put in
    // canonical form, or refused with the same message.
    void stored_addresses_read_back_data() {
        QTest::addColumn<QString>("item_url");
        QTest::addColumn<QString>("canonical_url");
        const QString item = QStringLiteral("https://item.taobao.com/item.htm?id=600000000001&spm=a");
        QTest::newRow("plain") << item << "https://item.taobao.com/item.htm?id=600000000001";
        QTest::newRow("root") << item << "https://example.com/";
        QTest::newRow("root with id") << item << "https://example.com/?id=12";
        QTest::newRow("no path") << item << "https://example.com";
        QTest::newRow("www host") << item << "https://www.example.com/a";
        QTest::newRow("trailing dot") << item << "https://example.com./a";
        QTest::newRow("upper-case host") << item << "https://Example.com/a";
        QTest::newRow("upper-case scheme") << item << "HTTPS://example.com/a";
        QTest::newRow("double slash first") << item << "https://example.com//a";
        QTest::newRow("double slash inside") << item << "https://example.com/a//b";
        QTest::newRow("trailing slash") << item << "https://example.com/a/";
        QTest::newRow("slash before query") << item << "https://example.com/a/?id=1";
        QTest::newRow("empty id") << item << "https://example.com/a?id=";
        QTest::newRow("bare question mark") << item << "https://example.com/a?";
        QTest::newRow("two keys") << item << "https://example.com/a?b=2&id=1";
        QTest::newRow("id with letters") << item << "https://example.com/a?id=1a";
        QTest::newRow("fragment") << item << "https://example.com/a#x";
        QTest::newRow("port") << item << "https://example.com:8443/a";
        QTest::newRow("default port") << item << "https://example.com:443/a";
        QTest::newRow("percent path") << item << "https://example.com/%E4%B8%AD/a";
        QTest::newRow("user refused") << item << "https://me@example.com/a";
        QTest::newRow("not web refused") << item << "file:///etc/passwd";
        QTest::newRow("item upper-case, no canonical") << "HTTPS://Example.com/A/?id=7" << "";
        QTest::newRow("item with user refused") << "https://me@example.com/a" << "https://example.com/a";
        QTest::newRow("item unparsable") << "https://[x/1" << "https://example.com/a";
        QTest::newRow("item not web") << "javascript:alert(1)" << "https://example.com/a";
    }
    void stored_addresses_read_back() {
        QFETCH(QString, item_url);
        QFETCH(QString, canonical_url);
        Json data = Json::object();
        data["product_id"] = "600000000001";
        data["platform"] = "taobao";
        data["store_id"] = std::string(32, 'b');
        data["title"] = "包";
        data["item_url"] = to_std(item_url);
        data["canonical_url"] = to_std(canonical_url);
        QString expected_item, expected_canonical;
        const QString expected_error = message_of([&] {
            expected_item = validate_web_url(item_url);
            expected_canonical = canonicalize_item_url(canonical_url.isEmpty() ? expected_item : canonical_url);
        });
        std::optional<ProductRecord> record;
        QCOMPARE(message_of([&] { record = ProductRecord::from_mapping(data); }), expected_error);
        if (!record) return;
        QCOMPARE(record->item_url, expected_item);
        QCOMPARE(record->canonical_url, expected_canonical);
    }

    void code_point_cuts() {
        Json data = Json::object();
        data["platform"] = "taobao";
        data["source_page_url"] = "https://shop1.taobao.com/";
        data["store_name"] = to_std(QString(159, QLatin1Char('a')) + QStringLiteral("😀😀"));
        QCOMPARE(StoreScanResult::from_mapping(data).store_name, QString(159, QLatin1Char('a')) + QStringLiteral("😀"));
    }
};

QTEST_GUILESS_MAIN(TestStoreRadarModels)
#include "tst_store_radar_models.moc"
