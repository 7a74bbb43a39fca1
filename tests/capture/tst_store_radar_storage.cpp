/*
 * Checks how watched shops and their product histories are stored on disk: the exact bytes
 * written, which damaged files are refused and with what message, and that a failed or forbidden
 * save leaves the old state. The helpers build a shop and a record from fixed values, turn a
 * thrown Error into text that can be compared, and list the files really on disk. The JSON tests
 * hold the storage's own reader and writer against the general parse_json and to_json_text. The
 * commit tests steer a save through a global fault hook, which has to be cleared before the next
 * test runs.
 */
#include <QDirIterator>
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "capture/store_radar_storage.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Two valid ids of 32 hexadecimal digits. The expected file lists below spell out the text of
// SHOP, so changing it here means changing it there and in the golden files too.
const QString SHOP = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString OTHER = QStringLiteral("fedcba9876543210fedcba9876543210");

// Turns the outcome of a call into text, so that one data column can hold either a refusal or
// success. Only Error is caught; any other exception escapes and fails the test. The success text
// must stay as it is, since data rows expect it literally.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

// The times are fixed rather than taken from the clock, because saved output is compared byte for
// byte with a golden file.
StoreWatch shop(const QString& id = SHOP) {
    StoreWatch s;
    s.store_id = id;
    s.store_name = QStringLiteral("包袋店");
    s.store_url = QStringLiteral("https://shop1.taobao.com/");
    s.created_at = s.updated_at = QStringLiteral("2024-05-01T08:00:00+00:00");
    return s;
}

// The address is derived from the id, so 123456 gives item.htm?id=123456 and the two agree.
// Passing another store_id makes a record that is sound in itself but belongs to the wrong shop.
ProductRecord record(const QString& id, const QString& store_id = SHOP) {
    ProductRecord r;
    r.product_id = id;
    r.platform = QStringLiteral("taobao");
    r.store_id = store_id;
    r.title = QStringLiteral("托特包");
    r.item_url = QStringLiteral("https://item.taobao.com/item.htm?id=%1").arg(id);
    r.first_seen_at = r.last_seen_at = QStringLiteral("2024-05-01T08:00:00+00:00");
    return r;
}

// Every file below a folder, hidden ones included, as paths relative to it.
QStringList files_under(const QString& root) {
    QStringList out;
    // Hidden files are included so that a leftover temporary file with a leading dot would show up
    // in the comparison.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) out.append(QDir(root).relativeFilePath(it.next()));
    // The iterator promises no order, while the expected lists are compared position by position.
    out.sort();
    return out;
}

// Clears the hook when a test ends, also when a failing QCOMPARE returns early. Without it the
// fault would carry over into the tests that follow.
struct HookReset {
    ~HookReset() { store_radar_testing::set_commit_fault_hook({}); }
};

// Values and their types all the way down: 1, 1u and 1.0 compare equal as Json.
QString typed(const Json& value) {
    // The type number comes first at each level, so an integer 1 and a floating 1.0 give different
    // text even where the Json comparison calls them equal.
    QString out = QString::number(int(value.type())) + QLatin1Char(':');
    if (value.is_object()) {
        // Members are written in the order the object iterates them, so a difference in that order
        // shows up as well as one in the values.
        for (auto it = value.begin(); it != value.end(); ++it) {
            out += from_std(it.key()) + QLatin1Char('=') + typed(it.value()) + QLatin1Char(',');
        }
    } else if (value.is_array()) {
        for (const Json& item : value) out += typed(item) + QLatin1Char(',');
    } else {
        out += from_std(value.dump());
    }
    return out;
}

// Reduces a parse to its typed text or to one fixed word. The wording of a JsonError is dropped on
// purpose: two parsers agree when both refuse, whatever reason each gives.
QString parsed_or_refused(const std::function<Json()>& parse) {
    try {
        return typed(parse());
    } catch (const JsonError&) {
        return QStringLiteral("(refused)");
    }
}

}  // namespace

class TestStoreRadarStorage : public QObject {
    Q_OBJECT
private slots:
    // Loading from a root that does not exist yet gives empty lists, not an error. One save then
    // creates both files, and their bytes must equal the golden ones, which pins key order,
    // indentation and number format.
    void fresh_root_and_golden_bytes() {
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.filePath(QStringLiteral("radar")));
        QVERIFY(storage.load_stores().empty());
        QVERIFY(storage.load_products(SHOP).empty());

        ProductRecord r = record(QStringLiteral("123456"));
        r.visible_price_text = QStringLiteral("¥ 99");
        r.imported_asset_ids = {4};
        storage.save_scan_state(SHOP, {r}, {shop()});
        // The list stands in its own parentheses because the macro would otherwise take the comma
        // between the braces as an argument separator.
        QCOMPARE(files_under(storage.root()),
                 (QStringList{"stores.json", "stores/0123456789abcdef0123456789abcdef/products.json"}));
        QCOMPARE(test::read_file(storage.stores_path()),
                 test::read_file(test::fixture(QStringLiteral("store_radar/stores.golden.json"))));
        QCOMPARE(test::read_file(storage.products_path(SHOP)),
                 test::read_file(test::fixture(QStringLiteral("store_radar/products.golden.json"))));
        // The upper-case id must find the history saved under the lower-case one.
        const std::vector<ProductRecord> loaded = storage.load_products(SHOP.toUpper());
        QCOMPARE(loaded.size(), std::size_t(1));
        QCOMPARE(loaded[0].imported_asset_ids, QList<qint64>{4});
        QCOMPARE(storage.load_stores().at(0).store_name, QStringLiteral("包袋店"));
    }

    // The rows fall into three kinds: text that cannot be parsed, a document with a wrong version,
    // and a sound document holding a bad record. The first two name the file in their message; the
    // last gives the record's own complaint.
    void reading_refusals_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("schema 2") << QByteArray("{\"schema_version\": 2, \"stores\": []}")
                                  << "店铺雷达数据版本无效：stores.json";
        // A version written as the text "1" is accepted like the number 1, so the check must not
        // insist on the JSON type.
        QTest::newRow("schema as text") << QByteArray("{\"schema_version\": \"1\", \"stores\": []}") << "(no error)";
        QTest::newRow("schema absent") << QByteArray("{\"stores\": []}") << "店铺雷达数据版本无效：stores.json";
        QTest::newRow("not an object") << QByteArray("[]") << "店铺雷达数据版本无效：stores.json";
        QTest::newRow("not json") << QByteArray("{\"schema_version\": 1,") << "无法读取店铺雷达数据：stores.json";
        QTest::newRow("not utf-8") << QByteArray("{\"schema_version\": 1, \"x\": \"\xff\"}")
                                   << "无法读取店铺雷达数据：stores.json";
        // The record has a name but no address, so what comes out is the address check of the shop
        // itself.
        QTest::newRow("bad record") << QByteArray("{\"schema_version\": 1, \"stores\": [{\"store_name\": \"x\"}]}")
                                    << "网址仅允许使用 http 或 https。";
    }
    void reading_refusals() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.path());
        test::write_file(storage.stores_path(), bytes);
        QCOMPARE(message_of([&] { storage.load_stores(); }), message);
    }

    // The rows give no expected result. They only supply texts on which the two parsers have to
    // agree, be it on the value or on refusing it.
    void reader_matches_parse_json_data() {
        QTest::addColumn<QByteArray>("text");
        // Several numbers sit on a limit: 18446744073709551615 is the largest unsigned 64-bit
        // value and the next one no longer fits, -9223372036854775808 is the smallest signed one,
        // and 1e-400 is too small for a double. The types chosen must match there too.
        QTest::newRow("numbers") << QByteArray(
            "[0, -0, 1, -1, 1.0, 1e2, 1E-2, -2.5e+3, 18446744073709551615, 18446744073709551616, "
            "-9223372036854775808, -9223372036854775809, 1e-400]");
        QTest::newRow("literals") << QByteArray(
            " {\"a\": true, \"b\": false, \"c\": null, \"d\": {}, \"e\": []}\r\n\t");
        QTest::newRow("escapes") << QByteArray(
            "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"\\u00e9\\u4e2d\\ud83d\\ude00\", \"\\u0000\"]");
        QTest::newRow("raw utf-8") << QByteArray("[\"托特包 \xf0\x9f\x98\x80 é\"]");
        // Both parsers must settle a repeated key alike, here whether "a" ends up as 1 or as [3].
        QTest::newRow("repeated key") << QByteArray("{\"a\": 1, \"b\": 2, \"a\": [3]}");
        // This row and the next lie on either side of a nesting depth of 128, so a limit that is
        // off by one in either parser shows.
        QTest::newRow("128 deep") << QByteArray(128, '[') + QByteArray(128, ']');
        QTest::newRow("129 deep") << QByteArray(129, '[') + QByteArray(129, ']');
        QTest::newRow("lone high surrogate") << QByteArray("[\"\\ud800\"]");
        QTest::newRow("lone low surrogate") << QByteArray("[\"\\udc00x\"]");
        QTest::newRow("surrogate then letter") << QByteArray("[\"\\ud800\\u0041\"]");
        // The bytes C0 AF would decode to 2F, the slash, which UTF-8 requires to be written as one
        // byte.
        QTest::newRow("overlong") << QByteArray("[\"\xc0\xaf\"]");
        // ED A0 80 is the three-byte form of U+D800, a surrogate, which UTF-8 does not allow.
        QTest::newRow("encoded surrogate") << QByteArray("[\"\xed\xa0\x80\"]");
        // F4 90 80 80 would decode to U+110000, one past the last code point.
        QTest::newRow("past U+10FFFF") << QByteArray("[\"\xf4\x90\x80\x80\"]");
        // E4 announces a sequence of three bytes, but the closing quote comes after two.
        QTest::newRow("cut sequence") << QByteArray("[\"\xe4\xb8\"]");
        // C++ turns this \t into a raw tab byte inside the JSON string, unlike the escapes row,
        // where the parser sees a backslash and a letter.
        QTest::newRow("control character") << QByteArray("[\"a\tb\"]");
        QTest::newRow("bad escape") << QByteArray("[\"\\x\"]");
        QTest::newRow("leading zero") << QByteArray("[01]");
        QTest::newRow("bare point") << QByteArray("[1.]");
        QTest::newRow("plus sign") << QByteArray("[+1]");
        // The largest double is about 1.8e308, so this number has no finite value.
        QTest::newRow("float overflow") << QByteArray("[1e400]");
        QTest::newRow("trailing comma") << QByteArray("[1,]");
        QTest::newRow("trailing text") << QByteArray("{} x");
        QTest::newRow("missing colon") << QByteArray("{\"a\" 1}");
        QTest::newRow("cut literal") << QByteArray("[tru]");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("comment") << QByteArray("[1] // x");
    }
    void reader_matches_parse_json() {
        QFETCH(QByteArray, text);
        QCOMPARE(parsed_or_refused([&] { return store_radar_parse_json(text); }),
                 parsed_or_refused([&] { return parse_json(text); }));
    }

    void written_text_matches_to_json_text_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("escapes") << QByteArray(
            "{\"a\\\"b\": \"q\\\" s\\\\ n\\n r\\r t\\t b\\b f\\f \\u0001 \\u001f \\u007f 托特包 \\ud83d\\ude00\"}");
        QTest::newRow("scalars") << QByteArray("[null, true, false, 0, -7, 18446744073709551615, 1.0, 0.1, 1e300]");
        QTest::newRow("empty and nested")
            << QByteArray("{\"a\": {}, \"b\": [], \"c\": [[{\"d\": [1, {}]}]], \"\": \"\"}");
        QTest::newRow("scalar alone") << QByteArray("\"x\"");
    }
    void written_text_matches_to_json_text() {
        QFETCH(QByteArray, text);
        const Json value = parse_json(text);
        // The storage's writer ends its text with one newline, which the general writer does not
        // add.
        QCOMPARE(store_radar_json_text(value), to_json_text(value, JsonWriteStyle::indented(2)) + '\n');
    }

    // A history is read product by product; its errors still come in the order a whole read gives.
    // The history is written record by record; its bytes must be those of the tree writer.
    void history_text_matches_tree_writer_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("images");
        QTest::addColumn<QList<qint64>>("assets");
        QTest::newRow("no products") << 0 << "" << QStringList() << QList<qint64>();
        QTest::newRow("plain") << 1 << "tote" << QStringList() << QList<qint64>();
        QTest::newRow("escapes and controls")
            << 2 << QStringLiteral("a\"b\\c\n\t\r\b\f\x01\x1f\x7f/</") << QStringList() << QList<qint64>();
        // A lone surrogate can stand in a QString but has no UTF-8 form, so both ways of writing
        // must replace it by the same bytes.
        QTest::newRow("Chinese, emoji, lone surrogate")
            << 1 << QStringLiteral("托特包 👜 ") + QChar(0xD800) + QStringLiteral(" \"真皮\"") << QStringList()
            << QList<qint64>();
        // 9223372036854775807 is the largest qint64; passing through a double would round it.
        QTest::newRow("images and assets")
            << 3 << "bag"
            << QStringList{"https://img.alicdn.com/a.jpg", "https://img.alicdn.com/b.jpg?x=\"1\"",
                           QStringLiteral("https://img.alicdn.com/图.jpg")}
            << QList<qint64>{1, 9223372036854775807LL};
    }
    void history_text_matches_tree_writer() {
        QFETCH(int, count);
        QFETCH(QString, title);
        QFETCH(QStringList, images);
        QFETCH(QList<qint64>, assets);
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.path());
        std::vector<ProductRecord> products;
        // The same records are kept twice, as structs for the storage and as a Json tree for the
        // expected text.
        Json list = Json::array();
        for (int i = 0; i < count; ++i) {
            ProductRecord r = record(QString::number(100000 + i));
            r.title = title;
            r.image_urls = images;
            // value(0) gives an empty string when the row has no images, where at(0) would be out
            // of range.
            r.main_image_url = images.value(0);
            r.imported_asset_ids = assets;
            r.visible_price_text = QStringLiteral("¥399");
            r.source_page_title = title;
            // The tree takes its copy here, so a field set on the record after this line would be
            // missing from the expected text.
            list.push_back(r.to_dict());
            products.push_back(r);
        }
        storage.save_scan_state(SHOP, products, {shop()});
        Json payload = Json::object();
        payload["schema_version"] = 1;
        payload["store_id"] = to_std(SHOP);
        payload["products"] = list;
        QFile file(storage.products_path(SHOP));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), to_json_text(payload, JsonWriteStyle::indented(2)) + '\n');
    }

    // Each row gives the rest of a document whose opening brace and version 1 are added by the
    // test. SHOP and OTHER are placeholders for the real ids.
    void products_file_errors_data() {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<QString>("message");
        const QByteArray good =
            "{\"product_id\": \"123456\", \"platform\": \"taobao\", \"store_id\": \"SHOP\", "
            "\"item_url\": \"https://item.taobao.com/item.htm?id=123456\"}";
        const QByteArray bad = "{\"platform\": \"ebay\", \"store_id\": \"SHOP\"}";
        QTest::newRow("good") << "\"store_id\": \"SHOP\", \"products\": [" + good + "]}"
                              << "(no error)";
        QTest::newRow("bad product") << "\"store_id\": \"SHOP\", \"products\": [" + good + "," + bad + "]}"
                                     << "商品平台或状态无效。";
        // The closing brace is left out. The broken text must be reported although the bad product
        // comes earlier in the file.
        QTest::newRow("bad product, then broken text") << "\"store_id\": \"SHOP\", \"products\": [" + bad + "]"
                                                       << "无法读取店铺雷达数据：products.json";
        // The wrong shop id is read only after the bad product and still takes precedence, so a
        // product error has to be held back until the whole document has been seen.
        QTest::newRow("bad product, shop id after it") << "\"products\": [" + bad + "], \"store_id\": \"OTHER\"}"
                                                       << "商品历史与店铺编号不匹配。";
        // With the version added by the test, schema_version occurs twice, first 1 and then 2. The
        // later value counts, and its error comes before that of the product.
        QTest::newRow("bad product, version after it")
            << "\"products\": [" + bad + "], \"store_id\": \"SHOP\", \"schema_version\": 2}"
            << "店铺雷达数据版本无效：products.json";
        // The later list replaces the earlier one, so the error found in the first list must be
        // dropped along with it.
        QTest::newRow("products repeated")
            << "\"store_id\": \"SHOP\", \"products\": [" + bad + "], \"products\": [" + good + "]}"
            << "(no error)";
        // An object in place of the list is not refused.
        QTest::newRow("products not a list")
            << QByteArray("\"store_id\": \"SHOP\", \"products\": {\"a\": [1]}}") << "(no error)";
    }
    void products_file_errors() {
        QFETCH(QByteArray, tail);
        QFETCH(QString, message);
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.path());
        // The ids go in before the write. Left as they are, the placeholders would not match the
        // requested shop.
        tail.replace("SHOP", SHOP.toUtf8()).replace("OTHER", OTHER.toUtf8());
        test::write_file(storage.products_path(SHOP), "{\"schema_version\": 1, " + tail);
        QCOMPARE(message_of([&] { storage.load_products(SHOP); }), message);
    }

    // The document is sound and lies in the folder of SHOP, but names OTHER inside. The id within
    // the file has to match the requested one, not just the folder.
    void products_of_another_shop_refused() {
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.path());
        test::write_file(
            storage.products_path(SHOP),
            QStringLiteral("{\"schema_version\": 1, \"store_id\": \"%1\", \"products\": []}").arg(OTHER).toUtf8());
        QCOMPARE(message_of([&] { storage.load_products(SHOP); }), QStringLiteral("商品历史与店铺编号不匹配。"));
    }

    // The id becomes a folder name in the path, so only 32 hexadecimal digits may pass: 31 or 33
    // are refused, and so is text holding slashes and dots.
    void store_ids_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("valid");
        QTest::newRow("upper case") << SHOP.toUpper() << true;
        QTest::newRow("31") << SHOP.left(31) << false;
        QTest::newRow("33") << SHOP + QLatin1Char('0') << false;
        QTest::newRow("path") << QStringLiteral("../../../../../../etc/passwd.json..") << false;
    }
    void store_ids() {
        QFETCH(QString, id);
        QFETCH(bool, valid);
        StoreRadarStorage storage(QStringLiteral("/tmp/radar"));
        const QString message = message_of([&] {
            // An upper-case id must give the lower-case path, so one shop cannot end up with two
            // folders. A mismatch here leaves only the lambda, but the test is already marked as
            // failed.
            QCOMPARE(storage.products_path(id), QStringLiteral("/tmp/radar/stores/%1/products.json").arg(SHOP));
        });
        QCOMPARE(message, valid ? QStringLiteral("(no error)") : QStringLiteral("店铺编号无效。"));
    }

    // The first column names which single fault the test puts into an otherwise valid save.
    void payload_checks_write_nothing_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("duplicate shop") << "shop"
                                        << "店铺编号重复。";
        QTest::newRow("duplicate product") << "product"
                                           << "商品历史存在重复编号。";
        QTest::newRow("product of another shop") << "owner"
                                                 << "商品不属于目标店铺。";
        QTest::newRow("invalid product") << "invalid"
                                         << "商品平台或状态无效。";
    }
    void payload_checks_write_nothing() {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QTemporaryDir dir;
        // The root is a folder that does not exist yet, so its absence afterwards shows that the
        // checks ran before even a folder was made.
        StoreRadarStorage storage(dir.filePath(QStringLiteral("radar")));
        std::vector<StoreWatch> shops{shop()};
        std::vector<ProductRecord> products{record(QStringLiteral("11111"))};
        if (fault == QLatin1String("shop")) shops.push_back(shop());
        if (fault == QLatin1String("product")) products.push_back(record(QStringLiteral("11111")));
        if (fault == QLatin1String("owner")) products.push_back(record(QStringLiteral("22222"), OTHER));
        // The platform stays valid and only the status is wrong; both share one message.
        if (fault == QLatin1String("invalid")) products.front().status = QStringLiteral("gone");
        QCOMPARE(message_of([&] { storage.save_scan_state(SHOP, products, shops); }), message);
        QVERIFY(!QFileInfo::exists(storage.root()));
        // Only this fault lies in the list of shops, the one thing save_stores is given, so it
        // must be refused there in the same way.
        if (fault == QLatin1String("shop")) {
            QCOMPARE(message_of([&] { storage.save_stores(shops); }), message);
            QVERIFY(!QFileInfo::exists(storage.root()));
        }
    }

    void failed_second_rename_rolls_back_data() {
        QTest::addColumn<bool>("existing");
        QTest::newRow("fresh root") << false;
        QTest::newRow("files present") << true;
    }
    // A save covers two files and must change both or neither. The fault strikes at stores.json,
    // and the product history has to hold its earlier bytes too, or be gone if there was none.
    void failed_second_rename_rolls_back() {
        QFETCH(bool, existing);
        HookReset reset;
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.filePath(QStringLiteral("radar")));
        QByteArray stores_before, products_before;
        if (existing) {
            storage.save_scan_state(SHOP, {record(QStringLiteral("11111"))}, {shop()});
            stores_before = test::read_file(storage.stores_path());
            products_before = test::read_file(storage.products_path(SHOP));
        }
        // Returning true makes the step fail. Matching both step and target lets the rename of the
        // products file go through.
        store_radar_testing::set_commit_fault_hook([&](const QString& step, const QString& target) {
            return step == QLatin1String("rename") && target == storage.stores_path();
        });
        StoreWatch changed = shop();
        changed.store_name = QStringLiteral("新名字");
        const QString message = message_of([&] {
            storage.save_scan_state(SHOP, {record(QStringLiteral("11111")), record(QStringLiteral("22222"))},
                                    {changed});
        });
        // Only the start is compared, because the reason follows after the colon.
        QVERIFY2(message.startsWith(QStringLiteral("保存失败，原文件保持不变：")), qPrintable(message));
        if (existing) {
            QCOMPARE(test::read_file(storage.products_path(SHOP)), products_before);
            QCOMPARE(test::read_file(storage.stores_path()), stores_before);
            // The full list also shows that no temporary or backup file stays behind.
            QCOMPARE(files_under(storage.root()),
                     (QStringList{"stores.json", "stores/0123456789abcdef0123456789abcdef/products.json"}));
        } else {
            // Folders made for the failed save must go as well, the root included.
            QVERIFY(!QFileInfo::exists(storage.root()));
        }
    }

    void read_only_keeps_bytes() {
        HookReset reset;
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.path());
        storage.save_stores({shop()});
        const QByteArray before = test::read_file(storage.stores_path());
        storage.set_writable(false);
        QVERIFY(!storage.writable());
        // An empty list would wipe the saved shop if it were taken, so the comparison of bytes
        // below would notice a write.
        QVERIFY_THROWS_EXCEPTION(StoreRadarReadOnlyError, storage.save_stores({}));
        QVERIFY_THROWS_EXCEPTION(StoreRadarReadOnlyError, storage.save_scan_state(SHOP, {}, {}));
        QCOMPARE(test::read_file(storage.stores_path()), before);

        // Read-only mode switched on while a commit is under way: what landed is put back.
        storage.set_writable(true);
        // The hook returns false, so it fails nothing itself. It only switches the mode at the
        // rename of stores.json, and the storage has to notice that and undo the save. The message
        // is then the read-only one, not the general one for a failed save.
        store_radar_testing::set_commit_fault_hook([&](const QString& step, const QString& target) {
            if (step == QLatin1String("rename") && target == storage.stores_path()) storage.set_writable(false);
            return false;
        });
        StoreWatch changed = shop();
        changed.store_name = QStringLiteral("新名字");
        QCOMPARE(message_of([&] { storage.save_scan_state(SHOP, {record(QStringLiteral("33333"))}, {changed}); }),
                 QStringLiteral("当前为只读模式，不能修改店铺上新雷达数据。"));
        QCOMPARE(test::read_file(storage.stores_path()), before);
        QVERIFY(!QFileInfo::exists(storage.products_path(SHOP)));
        QCOMPARE(files_under(storage.root()), QStringList{"stores.json"});
    }

    void write_targets() {
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.path());
        const QString a = dir.filePath(QStringLiteral("a.json"));
        QCOMPARE(message_of([&] {
                     // The path x/../a.json comes down to a.json although no folder x exists, so
                     // targets must be compared after the path is cleaned up, not as typed.
                     storage._atomic_write_many({{a, "1"}, {dir.filePath(QStringLiteral("x/../a.json")), "2"}});
                 }),
                 QStringLiteral("店铺雷达写入目标重复。"));
        QVERIFY(!QFileInfo::exists(a));
        // An empty batch is allowed and must not throw.
        storage._atomic_write_many({});
        // The folder b does not exist yet and is made by the write.
        storage._atomic_write_many({{a, "1"}, {dir.filePath(QStringLiteral("b/c.json")), "2"}});
        QCOMPARE(files_under(dir.path()), (QStringList{"a.json", "b/c.json"}));
    }
};

QTEST_GUILESS_MAIN(TestStoreRadarStorage)
#include "tst_store_radar_storage.moc"
