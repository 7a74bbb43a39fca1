#include <QTest>

#include <QBuffer>
#include <QImage>

#include "capture/store_radar_importer.h"
#include "capture/store_radar_service.h"
#include "fake_image_server.h"
#include "library/library_repository.h"
#include "test_support.h"

using namespace qimu;

namespace {

QByteArray png_bytes(int shade) {
    QImage image(QSize(48, 36), QImage::Format_RGB32);
    image.fill(QColor(shade % 256, (shade * 7) % 256, (shade * 13) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A shop with products on a real radar storage and a real library.
struct Fixture {
    test::TempDataRoot root;
    StoreRadarStorage storage{root.file(QStringLiteral("radar"))};
    StoreRadarService service{storage};
    LibraryRepository library{root.file(QStringLiteral("library.db")), root.file(QStringLiteral("images")),
                              root.file(QStringLiteral("thumbs"))};
    QStringList fetched;
    // Each link yields its own picture, unless `same_bytes` names the one shared by every link.
    QByteArray same_bytes;
    std::function<void(int call)> on_fetch;
    StoreRadarImporter importer{service, library, [this](const QString& url, const QString& dir, const QString& hint) {
                                    fetched << url;
                                    if (on_fetch) on_fetch(fetched.size());
                                    const QString path = QDir(dir).filePath(hint + QStringLiteral(".png"));
                                    test::write_file(
                                        path, same_bytes.isEmpty() ? png_bytes(fetched.size() * 17) : same_bytes);
                                    return path;
                                }};
    QString store_id;

    explicit Fixture(int products = 2, int images = 0) {
        StoreWatch store;
        store.store_name = QStringLiteral("示例旗舰店");
        store.platform = QStringLiteral("tmall");
        store.adapter_type = QStringLiteral("tmall");
        store.store_url = QStringLiteral("https://shop.tmall.com/");
        store.default_tags = {QStringLiteral("春夏"), QStringLiteral("上新雷达")};
        store_id = service.add_store(store).store_id;
        Json list = Json::array();
        for (int i = 0; i < products; ++i) {
            Json p = Json::object();
            p["product_id"] = to_std(QString::number(1000 + i));
            p["title"] = to_std(QStringLiteral("托特包 %1").arg(i));
            p["item_url"] = to_std(QStringLiteral("https://detail.tmall.com/item.htm?id=%1").arg(1000 + i));
            p["main_image_url"] = to_std(QStringLiteral("https://img.example.com/%1/main.jpg").arg(i));
            Json urls = Json::array();
            for (int k = 0; k < images; ++k)
                urls.push_back(to_std(QStringLiteral("https://img.example.com/%1/%2.jpg").arg(i).arg(k)));
            if (images > 0) urls.push_back(urls.at(0));  // the same link twice
            p["image_urls"] = urls;
            list.push_back(p);
        }
        Json scan = Json::object();
        scan["platform"] = "tmall";
        scan["source_page_url"] = "https://shop.tmall.com/search.htm";
        scan["products"] = list;
        service.merge_scan(store_id, StoreScanResult::from_mapping(scan));
    }

    ProductRecord product(const QString& id) {
        for (ProductRecord& p : service.products(store_id))
            if (p.product_id == id) return p;
        return {};
    }
    QStringList staged() const {
        return QDir(importer.staging_root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
};

}  // namespace

class TestStoreRadarImporter : public QObject {
    Q_OBJECT
private slots:
    void imports_main_image_with_product_metadata();
    void downloads_through_the_guarded_fetch();
    void already_imported_product_is_skipped();
    void duplicate_in_trash_counts_as_success();
    void recognized_takes_twelve_distinct_links();
    void thumbnail_failure_leaves_nothing();
    void read_only_mid_run_stops_everything();
    void unusable_folder_fails_every_image();
    void refusals_before_any_work();
};

void TestStoreRadarImporter::imports_main_image_with_product_metadata() {
    Fixture f;
    const StoreRadarImportReport report =
        f.importer.import_products(f.store_id, {"1000", "1000", "missing"}, std::nullopt, "main", "product_title",
                                   {"通勤", "春夏"}, QStringLiteral("  样品 A  "));
    QCOMPARE(report.success_count, 1);
    QCOMPARE(report.failure_count, 1);
    QCOMPARE(report.failures.at(0).reason, QStringLiteral("商品记录不存在"));
    QCOMPARE(f.fetched, QStringList{"https://img.example.com/0/main.jpg"});
    const QList<qint64> ids = report.imported_asset_ids.value("1000");
    QCOMPARE(ids.size(), 1);
    const QVariantMap asset = *f.library.get(ids.at(0));
    QCOMPARE(asset.value("name").toString(), QStringLiteral("托特包 0"));
    QCOMPARE(asset.value("model_no").toString(), QStringLiteral("1000"));
    QCOMPARE(asset.value("tags").toString(), QStringLiteral("上新雷达 天猫 示例旗舰店 春夏 通勤"));
    const QStringList notes = asset.value("notes").toString().split('\n');
    QCOMPARE(notes.size(), 5);
    QCOMPARE(notes.at(0), QStringLiteral("店铺：示例旗舰店"));
    QCOMPARE(notes.at(4), QStringLiteral("用户备注：样品 A"));
    QCOMPARE(asset.value("source_domain").toString(), QStringLiteral("detail.tmall.com"));
    QCOMPARE(asset.value("source_image_url").toString(), QStringLiteral("https://img.example.com/0/main.jpg"));
    QVERIFY(QFile::exists(thumbnail_path(ids.at(0), f.library.thumb_dir)));
    const ProductRecord product = f.product("1000");
    QCOMPARE(product.status, QStringLiteral("imported"));
    QCOMPARE(product.imported_asset_ids, ids);
    QVERIFY(f.staged().isEmpty());
}

void TestStoreRadarImporter::downloads_through_the_guarded_fetch() {
    Fixture f(1);
    FakeImageServer server;
    store_radar_testing::allow_loopback_test_port(server.port());
    server.image("/0/main.jpg", png_bytes(3));
    // The stored product's link points at the test server through the shop's own record.
    std::vector<ProductRecord> products = f.service.products(f.store_id);
    products[0].main_image_url = server.url("/0/main.jpg");
    f.storage.save_scan_state(f.store_id, products, f.service.stores());
    StoreRadarImporter importer(f.service, f.library);
    const StoreRadarImportReport report =
        importer.import_products(f.store_id, {"1000"}, std::nullopt, "main", "filename");
    store_radar_testing::allow_loopback_test_port(0);
    QCOMPARE(report.success_count, 1);
    const QVariantMap asset = *f.library.get(report.imported_asset_ids.value("1000").at(0));
    QCOMPARE(asset.value("name").toString(), QStringLiteral("1000-1"));
}

void TestStoreRadarImporter::already_imported_product_is_skipped() {
    Fixture f;
    f.service.set_status(f.store_id, {"1001"}, "imported", {{"1001", {7, 9}}});
    const StoreRadarImportReport report = f.importer.import_products(f.store_id, {"1001"});
    QCOMPARE(report.skipped_count, 1);
    QCOMPARE(report.success_count, 0);
    QCOMPARE(report.imported_asset_ids.value("1001"), (QList<qint64>{7, 9}));
    QVERIFY(f.fetched.isEmpty());
}

void TestStoreRadarImporter::duplicate_in_trash_counts_as_success() {
    Fixture f;
    f.same_bytes = png_bytes(99);
    const qint64 first = f.importer.import_products(f.store_id, {"1000"}).imported_asset_ids.value("1000").at(0);
    f.library.move_to_trash({first});
    const StoreRadarImportReport report = f.importer.import_products(f.store_id, {"1001"});
    QCOMPARE(report.success_count, 1);
    QCOMPARE(report.skipped_count, 1);
    QCOMPARE(report.imported_asset_ids.value("1001"), QList<qint64>{first});
    QCOMPARE(f.product("1001").status, QStringLiteral("imported"));
    QCOMPARE(f.library.all_records().size(), 1);
}

void TestStoreRadarImporter::recognized_takes_twelve_distinct_links() {
    Fixture f(1, 15);
    const StoreRadarImportReport report = f.importer.import_products(f.store_id, {"1000"}, std::nullopt, "recognized");
    QCOMPARE(f.fetched.size(), 12);
    QCOMPARE(QSet<QString>(f.fetched.begin(), f.fetched.end()).size(), 12);
    QCOMPARE(report.imported_asset_ids.value("1000").size(), 12);
}

void TestStoreRadarImporter::thumbnail_failure_leaves_nothing() {
    Fixture f;
    QDir(f.library.thumb_dir).removeRecursively();
    test::write_file(f.library.thumb_dir, "a file where the thumbnail folder should be");
    const StoreRadarImportReport report = f.importer.import_products(f.store_id, {"1000"});
    QCOMPARE(report.failure_count, 1);
    QVERIFY(!report.failures.at(0).reason.isEmpty());
    QVERIFY(f.library.all_records().isEmpty());
    QCOMPARE(QDir(f.library.image_dir).entryList(QDir::Files), QStringList());
    QCOMPARE(f.product("1000").status, QStringLiteral("seen"));
}

void TestStoreRadarImporter::read_only_mid_run_stops_everything() {
    Fixture f(3);
    f.on_fetch = [&f](int call) {
        if (call == 2) f.storage.set_writable(false);
    };
    QVERIFY_THROWS_EXCEPTION(StoreRadarPermissionError,
                             f.importer.import_products(f.store_id, {"1000", "1001", "1002"}));
    QCOMPARE(f.fetched.size(), 2);
    QVERIFY(f.staged().isEmpty());
    QCOMPARE(f.library.all_records().size(), 1);  // the first stays in the library
    QCOMPARE(f.product("1000").status, QStringLiteral("seen"));
}

void TestStoreRadarImporter::unusable_folder_fails_every_image() {
    Fixture f(1, 3);
    const StoreRadarImportReport report = f.importer.import_products(f.store_id, {"1000"}, 424242, "recognized");
    QCOMPARE(report.failure_count, 1);
    const QStringList reasons = report.failures.at(0).reason.split(QStringLiteral("；"));
    QCOMPARE(reasons.size(), 4);  // the main image leads the recognised links
    QVERIFY(f.library.all_records().isEmpty());
    QCOMPARE(QDir(f.library.image_dir).entryList(QDir::Files), QStringList());
}

void TestStoreRadarImporter::refusals_before_any_work() {
    Fixture f;
    auto message = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const StoreRadarImportError& e) {
            return e.message();
        }
        return QStringLiteral("(no error)");
    };
    QCOMPARE(message([&] { f.importer.import_products(f.store_id, {"1000"}, std::nullopt, "all"); }),
             QStringLiteral("图片导入范围无效。"));
    QCOMPARE(message([&] { f.importer.import_products(QString(32, '0'), {"1000"}); }),
             QStringLiteral("目标店铺不存在。"));
    f.library.set_writable(false);
    QCOMPARE(message([&] { f.importer.import_products(f.store_id, {"1000"}); }),
             QStringLiteral("当前为只读模式，不能导入商品图片。"));
    QVERIFY(f.fetched.isEmpty());
}

QTEST_GUILESS_MAIN(TestStoreRadarImporter)
#include "tst_store_radar_importer.moc"
