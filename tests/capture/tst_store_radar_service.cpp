/*
 * Exercises the store radar service against real files in a temporary folder: scans are merged
 * into a shop's stored product history, then the counts, records and shop fields are read back.
 * Test data flows from small item lists through a JSON mapping into a scan result, the form the
 * merge takes. A fixture owns folder, storage and service, and a test that needs a second writer
 * opens another service on the same root. Checks on reuse and damage depend on order: the history
 * is read first, the file is changed behind the service, and then it is read again.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "capture/store_radar_service.h"
#include "core/atomic_file.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Turns a refusal into a comparable string, so one QCOMPARE covers both that the call threw and
// what it said. The placeholder returned when nothing was thrown makes a missing refusal fail with
// a readable difference. Exceptions not derived from Error pass through to the caller.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

// Raw material for one scanned product. Field order matters, since the tests fill it by position
// in braces; fields left out keep their defaults, so items made from an id and link share one
// title.
struct Item {
    QString id;
    QString url;
    QString title = QStringLiteral("托特包");
    QString image;
    QString source;
};

// Adds an spm parameter to the link on purpose: the canonical link expected later has only the id,
// so a merge that stored links untouched would fail.
Item item(const QString& id) { return {id, QStringLiteral("https://item.taobao.com/item.htm?id=%1&spm=x").arg(id)}; }

// Builds the scan as a JSON mapping and lets from_mapping parse it, so the tests depend on the
// mapping's keys as well as on the merge. The time passed in matters: the tests find it again in
// first_seen_at, last_seen_at and last_success_at, which makes those values predictable.
StoreScanResult scan_of(const QList<Item>& items, const QString& platform = QStringLiteral("taobao"),
                        const QString& at = QStringLiteral("2024-06-01T00:00:00+00:00")) {
    Json products = Json::array();
    for (const Item& i : items) {
        Json p = Json::object();
        p["product_id"] = to_std(i.id);
        p["title"] = to_std(i.title);
        p["item_url"] = to_std(i.url);
        p["main_image_url"] = to_std(i.image);
        p["identity_source"] = to_std(i.source);
        products.push_back(p);
    }
    Json s = Json::object();
    s["platform"] = to_std(platform);
    s["source_page_url"] = "https://shop1.taobao.com/search.htm";
    s["source_page_title"] = "店铺";
    s["scanned_at"] = to_std(at);
    s["products"] = products;
    // One fixed warning, so first_scan can check that warnings travel through the merge into its
    // summary.
    s["warnings"] = Json::array({"部分商品未识别"});
    return StoreScanResult::from_mapping(s);
}

// Ids run upward from 100000 + from, so ranges can be made to overlap or stay apart: items(0, 8)
// gives 100000 to 100007, items(20, 2) gives 100020 and 100021.
QList<Item> items(int from, int count) {
    QList<Item> out;
    for (int i = 0; i < count; ++i) out.append(item(QString::number(100000 + from + i)));
    return out;
}

// Declaration order is a dependency order: storage takes its root from dir, and service is built
// on storage. Destruction runs the other way, so the temporary folder goes last. Tests switch
// storage to read-only and expect the service to refuse, so both must keep working on the same
// storage object.
struct Radar {
    QTemporaryDir dir;
    StoreRadarStorage storage{dir.filePath(QStringLiteral("radar"))};
    StoreRadarService service{storage};
    QString shop_id;

    // Adds one shop and keeps the id the service returned, which the helpers below use. With
    // baseline on, products of the first successful scan count as already seen; tests that need
    // records with status "new" straight away pass false.
    explicit Radar(bool baseline = true) {
        StoreWatch shop;
        shop.store_name = QStringLiteral("包袋店");
        shop.store_url = QStringLiteral("https://shop1.taobao.com/");
        shop.baseline_on_first_scan = baseline;
        shop_id = service.add_store(shop).store_id;
    }
    // Dereferences the lookup unchecked, so the shop must still be stored. After a deletion, ask
    // service.stores() instead.
    StoreWatch shop() const { return *service.store(shop_id); }
    std::vector<ProductRecord> products(const QString& status = QStringLiteral("all")) const {
        return service.products(shop_id, status);
    }
    // Gives a pointer into a list that outlives the call, or null when no record has the id. The
    // list is static and refilled on each call, so a pointer is good until the next find, even one
    // on another Radar. Copy the record, as later_scan_keeps_statuses does with before, when it is
    // needed across calls.
    const ProductRecord* find(const QString& id) const {
        static std::vector<ProductRecord> kept;
        kept = products();
        for (const ProductRecord& r : kept) {
            if (r.product_id == id) return &r;
        }
        return nullptr;
    }
};

// A file that can't be opened gives the same empty array as an empty file.
QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Rewrites a file's bytes in the same file, as an editor that keeps the inode would.
void write_in_place(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // QVERIFY and QCOMPARE return from the enclosing function on failure, which must therefore
    // return void; here that leaves this helper, not the test that called it.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QCOMPARE(file.write(bytes), bytes.size());
    // Opening for reading and writing doesn't truncate, so a shorter text would leave the old tail
    // behind without this.
    QVERIFY(file.resize(bytes.size()));
}

// Folds the five counts into one string, so a failing comparison shows them side by side instead
// of stopping at the first wrong one.
QString summary_text(const ScanMergeSummary& s) {
    return QStringLiteral("recognized %1 new %2 existing %3 unrecognized %4 baseline %5")
        .arg(s.recognized_count)
        .arg(s.new_count)
        .arg(s.existing_count)
        .arg(s.unrecognized_count)
        .arg(s.baseline_count);
}

}  // namespace

class TestStoreRadarService : public QObject {
    Q_OBJECT
private slots:
    // Same ten products, opposite outcomes: with baseline on they are counted as baseline and
    // stored as "seen", leaving the shop's new count at 0; with it off they are counted and stored
    // as "new", giving 10.
    void first_scan_data() {
        QTest::addColumn<bool>("baseline");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("new_product_count");
        QTest::newRow("baseline on") << true << "recognized 10 new 0 existing 0 unrecognized 0 baseline 10"
                                     << "seen" << 0;
        QTest::newRow("baseline off") << false << "recognized 10 new 10 existing 0 unrecognized 0 baseline 0"
                                      << "new" << 10;
    }
    void first_scan() {
        QFETCH(bool, baseline);
        QFETCH(QString, summary);
        QFETCH(QString, status);
        QFETCH(int, new_product_count);
        Radar radar(baseline);
        const ScanMergeSummary result = radar.service.merge_scan(radar.shop_id, scan_of(items(0, 10)));
        QCOMPARE(summary_text(result), summary);
        QCOMPARE(result.warnings, QStringList{"部分商品未识别"});
        const auto records = radar.products();
        QCOMPARE(records.size(), std::size_t(10));
        for (const ProductRecord& r : records) QCOMPARE(r.status, status);
        QCOMPARE(records[0].canonical_url, QStringLiteral("https://item.taobao.com/item.htm?id=100000"));
        QCOMPARE(records[0].first_seen_at, QStringLiteral("2024-06-01T00:00:00+00:00"));
        // The expected fingerprint joins the canonical link and the id with a bar, so changing
        // either the link clean-up or this joining changes stored fingerprints.
        QCOMPARE(records[0].metadata_fingerprint,
                 _fingerprint(QStringLiteral("taobao"), records[0].canonical_url + QStringLiteral("|100000")));
        const StoreWatch shop = radar.shop();
        QCOMPARE(shop.new_product_count, qint64(new_product_count));
        QCOMPARE(shop.product_count, qint64(10));
        QVERIFY(shop.baseline_initialized);
        QCOMPARE(shop.last_success_at, QStringLiteral("2024-06-01T00:00:00+00:00"));
    }

    // A repeated scan may refresh a record but must not undo what the user decided about it. The
    // first scan is a baseline, so the ten records start as "seen" and whatever is "new"
    // afterwards comes from the second scan.
    void later_scan_keeps_statuses() {
        Radar radar;
        radar.service.merge_scan(radar.shop_id, scan_of(items(0, 10)));
        QCOMPARE(radar.service.set_status(radar.shop_id, {"100000"}, QStringLiteral("ignored")), 1);
        QCOMPARE(radar.service.set_status(radar.shop_id, {"100001"}, QStringLiteral("imported"), {{"100001", {7, 9}}}),
                 1);
        const ProductRecord before = *radar.find(QStringLiteral("100000"));
        // Eight known products (with the ignored and the imported one) and two never seen.
        const ScanMergeSummary result = radar.service.merge_scan(
            radar.shop_id,
            scan_of(items(0, 8) + items(20, 2), QStringLiteral("taobao"), QStringLiteral("2024-06-02T00:00:00+00:00")));
        QCOMPARE(summary_text(result), QStringLiteral("recognized 10 new 2 existing 8 unrecognized 0 baseline 0"));
        QCOMPARE(radar.find(QStringLiteral("100000"))->status, QStringLiteral("ignored"));
        QCOMPARE(radar.find(QStringLiteral("100000"))->first_seen_at, before.first_seen_at);
        QCOMPARE(radar.find(QStringLiteral("100000"))->last_seen_at, QStringLiteral("2024-06-02T00:00:00+00:00"));
        QCOMPARE(radar.find(QStringLiteral("100001"))->status, QStringLiteral("imported"));
        QCOMPARE(radar.find(QStringLiteral("100001"))->imported_asset_ids, (QList<qint64>{7, 9}));
        // 100008 and 100009 are absent from the second scan: they stay in the history with their
        // old last_seen_at. That is why the total is 10 + 2 = 12.
        QCOMPARE(radar.find(QStringLiteral("100009"))->last_seen_at, QStringLiteral("2024-06-01T00:00:00+00:00"));
        QCOMPARE(radar.find(QStringLiteral("100020"))->status, QStringLiteral("new"));
        QCOMPARE(radar.products().size(), std::size_t(12));
        QCOMPARE(radar.products(QStringLiteral("new")).size(), std::size_t(2));
        QCOMPARE(radar.shop().new_product_count, qint64(2));
    }

    // The second copy must find the record the first one just created, so matching has to include
    // records added during the same merge. Recognized counts scan entries, hence 2, while one
    // record is stored.
    void duplicate_within_one_scan() {
        Radar radar(false);
        const ScanMergeSummary result =
            radar.service.merge_scan(radar.shop_id, scan_of({item("55555"), item("55555")}));
        QCOMPARE(summary_text(result), QStringLiteral("recognized 2 new 1 existing 1 unrecognized 0 baseline 0"));
        QCOMPARE(radar.products().size(), std::size_t(1));
    }

    // Both entries of the second scan count as existing, each by a different route: 11111 matches
    // on its id despite the new link, 99999 matches on the link already held by 22222. In the
    // second case the stored id wins, so no record 99999 may appear.
    void identity_matching() {
        Radar radar(false);
        radar.service.merge_scan(radar.shop_id, scan_of({item("11111"), item("22222")}));

        // Same id under a new link: found by id, link replaced.
        Item moved = item("11111");
        moved.url = QStringLiteral("https://detail.tmall.com/item.htm?id=11111&utm_source=x");
        // Another id on a stored link: found by link, keeps its own id.
        Item relabelled = item("99999");
        relabelled.url = QStringLiteral("https://item.taobao.com/item.htm?id=22222");
        const ScanMergeSummary result = radar.service.merge_scan(radar.shop_id, scan_of({moved, relabelled}));
        QCOMPARE(summary_text(result), QStringLiteral("recognized 2 new 0 existing 2 unrecognized 0 baseline 0"));
        // The replacement link is stored in canonical form too: utm_source is gone and id stays.
        QCOMPARE(radar.find(QStringLiteral("11111"))->canonical_url,
                 QStringLiteral("https://detail.tmall.com/item.htm?id=11111"));
        QVERIFY(radar.find(QStringLiteral("22222")));
        QVERIFY(!radar.find(QStringLiteral("99999")));
    }

    void surrogates() {
        Radar radar(false);
        Item first{QStringLiteral("surrogate-abc"), QStringLiteral("https://item.taobao.com/item.htm?x=1"),
                   QStringLiteral("Soft Tote  Bag"), QStringLiteral("https://img.example/a/b.jpg?w=200")};
        Item other_surrogate{QStringLiteral("surrogate-def"), QStringLiteral("https://s.example/p/1"),
                             QStringLiteral("别的包"), QStringLiteral("https://img.example/c.jpg")};
        radar.service.merge_scan(radar.shop_id, scan_of({first, other_surrogate}, QStringLiteral("taobao"),
                                                        QStringLiteral("2024-06-01T00:00:00+00:00")));
        QCOMPARE(radar.find(QStringLiteral("surrogate-abc"))->identity_source, QStringLiteral("surrogate"));

        // A real product on a surrogate's link but with another title and image is not that
        // surrogate: surrogate links are no identity.
        Item same_link{QString(), QStringLiteral("https://s.example/p/1"), QStringLiteral("新款"),
                       QStringLiteral("https://img.example/z.jpg")};
        // Title and main image of the first surrogate: it is upgraded to the real id.
        Item real{QStringLiteral("778899"), QStringLiteral("https://item.taobao.com/item.htm?id=778899"),
                  QStringLiteral("soft tote bag"), QStringLiteral("https://IMG.example/a/b.jpg?w=800#x"),
                  QStringLiteral("official_id")};
        const ScanMergeSummary result = radar.service.merge_scan(
            radar.shop_id,
            scan_of({same_link, real}, QStringLiteral("taobao"), QStringLiteral("2024-06-03T00:00:00+00:00")));
        QCOMPARE(summary_text(result), QStringLiteral("recognized 2 new 1 existing 1 unrecognized 0 baseline 0"));
        QVERIFY(!radar.find(QStringLiteral("surrogate-abc")));
        // An upgrade changes the record rather than adding one: the old id moves to
        // temporary_surrogate_id and first_seen_at keeps the June 1 time, while link and title
        // come from the new scan.
        const ProductRecord upgraded = *radar.find(QStringLiteral("778899"));
        QCOMPARE(upgraded.identity_source, QStringLiteral("official_id"));
        QCOMPARE(upgraded.temporary_surrogate_id, QStringLiteral("surrogate-abc"));
        QCOMPARE(upgraded.first_seen_at, QStringLiteral("2024-06-01T00:00:00+00:00"));
        QCOMPARE(upgraded.canonical_url, QStringLiteral("https://item.taobao.com/item.htm?id=778899"));
        QCOMPARE(upgraded.title, QStringLiteral("soft tote bag"));
        QVERIFY(radar.find(QStringLiteral("surrogate-def")));
        // The upgraded record, the untouched surrogate-def, and the new record for the product
        // that shared its link.
        QCOMPARE(radar.products().size(), std::size_t(3));
    }

    void all_links_bad() {
        Radar radar;
        Item bad = item("12345");
        // Port 99999 is above 65535, the highest a port can be, so no usable link can be made from
        // this.
        bad.url = QStringLiteral("http://item.taobao.com:99999/item.htm");
        const ScanMergeSummary result = radar.service.merge_scan(radar.shop_id, scan_of({bad, bad}));
        QCOMPARE(summary_text(result), QStringLiteral("recognized 0 new 0 existing 0 unrecognized 2 baseline 0"));
        // A scan that recognised nothing must not use up the baseline. Otherwise the next good
        // scan would report the shop's whole stock as new.
        QVERIFY(!radar.shop().baseline_initialized);
        QVERIFY(QFileInfo::exists(radar.storage.products_path(radar.shop_id)));
        // Still the baseline scan next time.
        QCOMPARE(radar.service.merge_scan(radar.shop_id, scan_of(items(0, 3))).baseline_count, 3);
    }

    void merge_refusals() {
        Radar radar;
        // The history is broken before the first call, which pins the order of checks: wrong
        // platform and unknown shop must be reported without the file being read, or their
        // messages would be replaced by the read error.
        test::write_file(radar.storage.products_path(radar.shop_id), "not json");
        QCOMPARE(message_of([&] { radar.service.merge_scan(radar.shop_id, scan_of(items(0, 1), "tmall")); }),
                 QStringLiteral("当前页面平台与所选店铺不一致。"));
        QCOMPARE(message_of([&] { radar.service.merge_scan(QString(32, 'e'), scan_of(items(0, 1))); }),
                 QStringLiteral("请先选择有效店铺。"));
        QCOMPARE(message_of([&] { radar.service.merge_scan(radar.shop_id, scan_of(items(0, 1))); }),
                 QStringLiteral("无法读取店铺雷达数据：products.json"));
        radar.storage.set_writable(false);
        // The history is still broken here and the scan has no products, so the read-only refusal
        // must come ahead of both reading and any look at the content.
        QVERIFY_THROWS_EXCEPTION(StoreRadarReadOnlyError, radar.service.merge_scan(radar.shop_id, scan_of({})));
    }

    void set_status_rules() {
        Radar radar(false);
        radar.service.merge_scan(radar.shop_id, scan_of(items(0, 3)));
        StoreWatch shop = radar.shop();
        // Storing a date far in the past makes a fresh updated_at certain to differ, without
        // waiting for the clock to move on.
        shop.updated_at = QStringLiteral("2000-01-01T00:00:00+00:00");
        std::vector<StoreWatch> stores{shop};
        radar.storage.save_stores(stores);

        // An unknown id is skipped without an error and counted as 0, yet the shop's updated_at is
        // still renewed.
        QCOMPARE(radar.service.set_status(radar.shop_id, {"nothing"}, QStringLiteral("seen")), 0);
        QVERIFY(radar.shop().updated_at != shop.updated_at);
        QCOMPARE(radar.service.set_status(radar.shop_id, {"100000", "100001"}, QStringLiteral("ignored")), 2);
        QVERIFY(!radar.find(QStringLiteral("100000"))->ignored_at.isEmpty());
        // Three products began as "new"; ignoring two leaves 1, so the shop's count follows status
        // changes as well as scans.
        QCOMPARE(radar.shop().new_product_count, qint64(1));
        // Asset ids go in as 9, 7 and are stored as 7, 9.
        QCOMPARE(radar.service.set_status(radar.shop_id, {"100002"}, QStringLiteral("imported"), {{"100002", {9, 7}}}),
                 1);
        const ProductRecord imported = *radar.find(QStringLiteral("100002"));
        QCOMPARE(imported.imported_asset_ids, (QList<qint64>{7, 9}));
        QVERIFY(!imported.imported_at.isEmpty());
        // Repeating the same status still returns 1, so the result counts matched records, not
        // changed ones. Without an asset map the ids stored earlier are kept.
        QCOMPARE(radar.service.set_status(radar.shop_id, {"100002"}, QStringLiteral("imported")), 1);
        QCOMPARE(radar.find(QStringLiteral("100002"))->imported_asset_ids, (QList<qint64>{7, 9}));
        // The status name is checked even when the id list is empty.
        QCOMPARE(message_of([&] { radar.service.set_status(radar.shop_id, {}, QStringLiteral("archived")); }),
                 QStringLiteral("商品状态无效。"));
    }

    void shop_operations() {
        Radar radar;
        StoreWatch shop = radar.shop();
        QCOMPARE(message_of([&] { radar.service.add_store(shop); }), QStringLiteral("店铺编号已存在。"));
        StoreWatch stranger;
        stranger.store_name = QStringLiteral("x");
        stranger.store_url = QStringLiteral("https://x.taobao.com/");
        QCOMPARE(message_of([&] { radar.service.update_store(stranger); }), QStringLiteral("店铺不存在。"));
        QCOMPARE(message_of([&] { radar.service.delete_store(stranger.store_id); }), QStringLiteral("店铺不存在。"));
        shop.store_name = QStringLiteral("改名");
        shop.updated_at = QStringLiteral("2000-01-01T00:00:00+00:00");
        // The caller's old updated_at is replaced on saving; the returned copy carries the new
        // value.
        QVERIFY(radar.service.update_store(shop).updated_at != shop.updated_at);
        QCOMPARE(radar.shop().store_name, QStringLiteral("改名"));

        radar.service.merge_scan(radar.shop_id, scan_of(items(0, 1)));
        radar.storage.set_writable(false);
        // Deleting, adding and changing status are each refused while the storage is read-only,
        // the last one even with no ids given. The shop must survive the refused deletion, since
        // the same call has to succeed once writing is allowed again.
        QVERIFY_THROWS_EXCEPTION(StoreRadarReadOnlyError, radar.service.delete_store(radar.shop_id));
        QVERIFY_THROWS_EXCEPTION(StoreRadarReadOnlyError, radar.service.add_store(stranger));
        QVERIFY_THROWS_EXCEPTION(StoreRadarReadOnlyError, radar.service.set_status(radar.shop_id, {}, "seen"));
        radar.storage.set_writable(true);
        radar.service.delete_store(radar.shop_id);
        QVERIFY(radar.service.stores().empty());
        // Deleting a shop removes it from the list but leaves its product history on disk.
        QVERIFY(QFileInfo::exists(radar.storage.products_path(radar.shop_id)));
    }

    // The service keeps the history it read; every change to the file must still be seen.
    void history_read_again_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("reused");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("status");
        QTest::newRow("untouched") << "none" << true << "托特包"
                                   << "new";
        QTest::newRow("same bytes, new file") << "same bytes" << true << "托特包"
                                              << "new";
        QTest::newRow("same size, edited in place") << "in place" << false << "手提包"
                                                    << "new";
        QTest::newRow("another writer") << "other service" << false << "托特包"
                                        << "ignored";
        QTest::newRow("removed") << "removed" << false << ""
                                 << "";
    }
    void history_read_again() {
        QFETCH(QString, change);
        QFETCH(bool, reused);
        QFETCH(QString, title);
        QFETCH(QString, status);
        Radar radar(false);
        radar.service.merge_scan(radar.shop_id, scan_of(items(0, 2)));
        const QString path = radar.storage.products_path(radar.shop_id);
        const QByteArray bytes = file_bytes(path);
        // Besides giving a reference to compare with, this copy keeps the title's text buffer
        // alive, so the address comparison at the end can't be fooled by a new string placed at a
        // freed address.
        const std::vector<ProductRecord> before = radar.products();
        QCOMPARE(before.size(), std::size_t(2));
        const auto shared = radar.service.history(radar.shop_id);

        if (change == QLatin1String("same bytes")) {
            write_file_atomic(path, bytes);
        } else if (change == QLatin1String("in place")) {
            QByteArray edited = bytes;
            // Both titles are three characters of three UTF-8 bytes each, 9 bytes in all, so the
            // file's size doesn't change. This relies on the history holding the text as plain
            // UTF-8 rather than as escapes.
            edited.replace(QStringLiteral("托特包").toUtf8(), QStringLiteral("手提包").toUtf8());
            QCOMPARE(edited.size(), bytes.size());
            write_in_place(path, edited);
        } else if (change == QLatin1String("other service")) {
            // A separate storage and service on the same root share no memory with the first pair,
            // so the file is the one place where the first service can notice this change.
            StoreRadarStorage storage(radar.storage.root());
            StoreRadarService other(storage);
            QCOMPARE(other.set_status(radar.shop_id, {"100000", "100001"}, QStringLiteral("ignored")), 2);
        } else if (change == QLatin1String("removed")) {
            QVERIFY(QFile::remove(path));
        }

        const std::vector<ProductRecord> after = radar.products();
        // A history handed out earlier (the page's list) stays as it was read.
        QCOMPARE(radar.service.history(radar.shop_id) == shared, reused);
        QCOMPARE(shared->size(), std::size_t(2));
        QCOMPARE(shared->front().title, QStringLiteral("托特包"));
        QCOMPARE(shared->front().status, QStringLiteral("new"));
        if (title.isEmpty()) {
            QVERIFY(after.empty());
            QVERIFY(radar.service.history(radar.shop_id)->empty());
            return;
        }
        QCOMPARE(after.size(), std::size_t(2));
        QCOMPARE(after[0].title, title);
        QCOMPARE(after[0].status, status);
        // Records served from memory share their text with the earlier answer.
        QCOMPARE(after[0].title.constData() == before[0].title.constData(), reused);
        QCOMPARE(radar.products(status).size(), std::size_t(2));
    }

    // A merge writes the whole history back, so it must start from what is on disk. The service
    // has already read both records as "new"; merging from that memory would turn 100001 back from
    // "ignored" and leave the new count at 2 instead of 1.
    void merge_sees_another_writer() {
        Radar radar(false);
        radar.service.merge_scan(radar.shop_id, scan_of(items(0, 2)));
        QCOMPARE(radar.products().size(), std::size_t(2));
        {
            StoreRadarStorage storage(radar.storage.root());
            StoreRadarService other(storage);
            QCOMPARE(other.set_status(radar.shop_id, {"100001"}, QStringLiteral("ignored")), 1);
        }
        radar.service.merge_scan(radar.shop_id, scan_of(items(0, 1)));
        QCOMPARE(radar.find(QStringLiteral("100001"))->status, QStringLiteral("ignored"));
        QCOMPARE(radar.shop().new_product_count, qint64(1));
    }

    void damaged_history_is_not_served_from_memory() {
        Radar radar(false);
        radar.service.merge_scan(radar.shop_id, scan_of(items(0, 2)));
        const QString path = radar.storage.products_path(radar.shop_id);
        const QByteArray bytes = file_bytes(path);
        // Reads the history while it is intact, so there is a good copy in memory that the service
        // could wrongly fall back on.
        QCOMPARE(radar.products().size(), std::size_t(2));
        write_file_atomic(path, bytes.left(bytes.size() / 2));
        QCOMPARE(message_of([&] { radar.products(); }), QStringLiteral("无法读取店铺雷达数据：products.json"));
        QCOMPARE(message_of([&] { radar.service.merge_scan(radar.shop_id, scan_of(items(5, 1))); }),
                 QStringLiteral("无法读取店铺雷达数据：products.json"));
        // The refused merge must leave the damaged file byte for byte as it was, so that what
        // remains can still be recovered.
        QCOMPARE(file_bytes(path), bytes.left(bytes.size() / 2));
        write_file_atomic(path, bytes);
        // A failed read must not stick: once the bytes are back, the same service answers
        // normally.
        QCOMPARE(radar.products().size(), std::size_t(2));
    }

    // The connection check's scan is built by a static call, with no shop or storage behind it,
    // and must come out as a complete scan: one product with an official id, an unresolved price
    // and a limitation text saying that nothing is saved.
    void connection_test_scan() {
        const StoreScanResult scan = StoreRadarService::build_connection_test_scan();
        QCOMPARE(scan.platform, QStringLiteral("taobao"));
        QCOMPARE(scan.products.size(), std::size_t(1));
        QCOMPARE(scan.products[0].product_id, QStringLiteral("900000000001"));
        QCOMPARE(scan.products[0].identity_source, QStringLiteral("official_id"));
        QCOMPARE(scan.products[0].price_status, QStringLiteral("unresolved"));
        QCOMPARE(scan.products[0].item_url, QStringLiteral("https://item.taobao.com/item.htm?id=900000000001"));
        QCOMPARE(scan.source_page_url, QStringLiteral("https://shop.taobao.com/search.htm"));
        QCOMPARE(scan.limitations, QStringList{"桌面内部连接测试；不访问网页、不保存结果"});
        QCOMPARE(scan.diagnostics, Json::object());
    }
};

// Starts the tests with a core application and no GUI, so they run without a display. The moc
// output is included afterwards because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestStoreRadarService)
#include "tst_store_radar_service.moc"
