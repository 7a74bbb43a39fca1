#include <QDirIterator>
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "capture/store_radar_storage.h"
#include "test_support.h"

using namespace qimu;

namespace {

const QString SHOP = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString OTHER = QStringLiteral("fedcba9876543210fedcba9876543210");

QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

StoreWatch shop(const QString& id = SHOP) {
    StoreWatch s;
    s.store_id = id;
    s.store_name = QStringLiteral("包袋店");
    s.store_url = QStringLiteral("https://shop1.taobao.com/");
    s.created_at = s.updated_at = QStringLiteral("2024-05-01T08:00:00+00:00");
    return s;
}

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
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) out.append(QDir(root).relativeFilePath(it.next()));
    out.sort();
    return out;
}

struct HookReset {
    ~HookReset() { store_radar_testing::set_commit_fault_hook({}); }
};

}  // namespace

class TestStoreRadarStorage : public QObject {
    Q_OBJECT
private slots:
    void fresh_root_and_golden_bytes() {
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.filePath(QStringLiteral("radar")));
        QVERIFY(storage.load_stores().empty());
        QVERIFY(storage.load_products(SHOP).empty());

        ProductRecord r = record(QStringLiteral("123456"));
        r.visible_price_text = QStringLiteral("¥ 99");
        r.imported_asset_ids = {4};
        storage.save_scan_state(SHOP, {r}, {shop()});
        QCOMPARE(files_under(storage.root()),
                 (QStringList{"stores.json", "stores/0123456789abcdef0123456789abcdef/products.json"}));
        QCOMPARE(test::read_file(storage.stores_path()),
                 test::read_file(test::fixture(QStringLiteral("store_radar/stores.golden.json"))));
        QCOMPARE(test::read_file(storage.products_path(SHOP)),
                 test::read_file(test::fixture(QStringLiteral("store_radar/products.golden.json"))));
        const std::vector<ProductRecord> loaded = storage.load_products(SHOP.toUpper());
        QCOMPARE(loaded.size(), std::size_t(1));
        QCOMPARE(loaded[0].imported_asset_ids, QList<qint64>{4});
        QCOMPARE(storage.load_stores().at(0).store_name, QStringLiteral("包袋店"));
    }

    void reading_refusals_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("schema 2") << QByteArray("{\"schema_version\": 2, \"stores\": []}")
                                  << "店铺雷达数据版本无效：stores.json";
        QTest::newRow("schema as text") << QByteArray("{\"schema_version\": \"1\", \"stores\": []}") << "(no error)";
        QTest::newRow("schema absent") << QByteArray("{\"stores\": []}") << "店铺雷达数据版本无效：stores.json";
        QTest::newRow("not an object") << QByteArray("[]") << "店铺雷达数据版本无效：stores.json";
        QTest::newRow("not json") << QByteArray("{\"schema_version\": 1,") << "无法读取店铺雷达数据：stores.json";
        QTest::newRow("not utf-8") << QByteArray("{\"schema_version\": 1, \"x\": \"\xff\"}")
                                   << "无法读取店铺雷达数据：stores.json";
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

    void products_of_another_shop_refused() {
        QTemporaryDir dir;
        StoreRadarStorage storage(dir.path());
        test::write_file(
            storage.products_path(SHOP),
            QStringLiteral("{\"schema_version\": 1, \"store_id\": \"%1\", \"products\": []}").arg(OTHER).toUtf8());
        QCOMPARE(message_of([&] { storage.load_products(SHOP); }), QStringLiteral("商品历史与店铺编号不匹配。"));
    }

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
            QCOMPARE(storage.products_path(id), QStringLiteral("/tmp/radar/stores/%1/products.json").arg(SHOP));
        });
        QCOMPARE(message, valid ? QStringLiteral("(no error)") : QStringLiteral("店铺编号无效。"));
    }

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
        StoreRadarStorage storage(dir.filePath(QStringLiteral("radar")));
        std::vector<StoreWatch> shops{shop()};
        std::vector<ProductRecord> products{record(QStringLiteral("11111"))};
        if (fault == QLatin1String("shop")) shops.push_back(shop());
        if (fault == QLatin1String("product")) products.push_back(record(QStringLiteral("11111")));
        if (fault == QLatin1String("owner")) products.push_back(record(QStringLiteral("22222"), OTHER));
        if (fault == QLatin1String("invalid")) products.front().status = QStringLiteral("gone");
        QCOMPARE(message_of([&] { storage.save_scan_state(SHOP, products, shops); }), message);
        QVERIFY(!QFileInfo::exists(storage.root()));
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
        store_radar_testing::set_commit_fault_hook([&](const QString& step, const QString& target) {
            return step == QLatin1String("rename") && target == storage.stores_path();
        });
        StoreWatch changed = shop();
        changed.store_name = QStringLiteral("新名字");
        const QString message = message_of([&] {
            storage.save_scan_state(SHOP, {record(QStringLiteral("11111")), record(QStringLiteral("22222"))},
                                    {changed});
        });
        QVERIFY2(message.startsWith(QStringLiteral("保存失败，原文件保持不变：")), qPrintable(message));
        if (existing) {
            QCOMPARE(test::read_file(storage.products_path(SHOP)), products_before);
            QCOMPARE(test::read_file(storage.stores_path()), stores_before);
            QCOMPARE(files_under(storage.root()),
                     (QStringList{"stores.json", "stores/0123456789abcdef0123456789abcdef/products.json"}));
        } else {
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
        QVERIFY_THROWS_EXCEPTION(StoreRadarReadOnlyError, storage.save_stores({}));
        QVERIFY_THROWS_EXCEPTION(StoreRadarReadOnlyError, storage.save_scan_state(SHOP, {}, {}));
        QCOMPARE(test::read_file(storage.stores_path()), before);

        // Read-only mode switched on while a commit is under way: what landed is put back.
        storage.set_writable(true);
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
                     storage._atomic_write_many({{a, "1"}, {dir.filePath(QStringLiteral("x/../a.json")), "2"}});
                 }),
                 QStringLiteral("店铺雷达写入目标重复。"));
        QVERIFY(!QFileInfo::exists(a));
        storage._atomic_write_many({});
        storage._atomic_write_many({{a, "1"}, {dir.filePath(QStringLiteral("b/c.json")), "2"}});
        QCOMPARE(files_under(dir.path()), (QStringList{"a.json", "b/c.json"}));
    }
};

QTEST_GUILESS_MAIN(TestStoreRadarStorage)
#include "tst_store_radar_storage.moc"
