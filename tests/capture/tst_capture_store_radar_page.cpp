/*
 * Drives the store radar page through its widgets and slots against storage and a library in a
 * temporary directory, and checks what the user would read and what ends up stored. A fixture
 * builds storage, service, library, importer and page in that order, and stands in for message
 * boxes, modal dialogs, the link opener and the image download. Most tests add stores, feed scans
 * either as inbox files through consume_scan_draft or straight into the service, and then compare
 * labels, rows, recorded status lines and library records. Scans fed straight into the service
 * need refresh_products before the page shows them. The last test leaves the fixture out and loads
 * thumbnails from a local fake image server.
 */
#include <QSignalSpy>
#include <QTest>

#include <QBuffer>
#include <QComboBox>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeView>

#include "capture/store_radar_importer.h"
#include "capture/store_radar_page.h"
#include "capture/store_radar_service.h"
#include "capture/store_watch_dialog.h"
#include "fake_image_server.h"
#include "library/library_repository.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The shade changes the red part of the fill, so calls with different shades give images with
// different content. The buffer has no file name to take a format from, which is why save is told
// "PNG".
QByteArray png_bytes(int shade = 40) {
    QImage image(QSize(64, 48), QImage::Format_RGB32);
    image.fill(QColor(shade, 90, 120));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A test that gives just an id gets the default title; the rename test passes a second value to
// make the same id arrive under another name.
struct Product {
    QString id;
    QString title = QStringLiteral("托特包");
};

Json scan_json(const QString& platform, const QString& page_url, const QList<Product>& products,
               const QString& store_name = {}, const QString& title = {}) {
    Json list = Json::array();
    for (const Product& p : products) {
        Json item = Json::object();
        item["product_id"] = to_std(p.id);
        item["title"] = to_std(p.title);
        item["item_url"] = to_std(QStringLiteral("https://item.taobao.com/item.htm?id=%1").arg(p.id));
        item["main_image_url"] = to_std(QStringLiteral("https://img.example.com/%1.jpg").arg(p.id));
        list.push_back(item);
    }
    Json scan = Json::object();
    scan["platform"] = to_std(platform);
    scan["store_name"] = to_std(store_name);
    scan["source_page_url"] = to_std(page_url);
    scan["source_page_title"] = to_std(title);
    scan["products"] = list;
    return scan;
}

// Goes through from_mapping rather than filling the struct by hand, so the service is given the
// same parsed form that a received message would produce.
StoreScanResult scan_of(const QString& platform, const QString& page_url, const QList<Product>& products,
                        const QString& store_name = {}, const QString& title = {}) {
    return StoreScanResult::from_mapping(scan_json(platform, page_url, products, store_name, title));
}

struct Box {
    StoreRadarPage::BoxKind kind;
    QString title;
    QString text;
};

// A page on real storage and a real library, with its boxes, dialogs and links answered here.
struct Fixture {
    // Members are built in the order they are declared, and later ones take references to earlier
    // ones: the service needs the storage, the importer needs the service and the library. The
    // data root therefore has to stay first and the page has to come after the importer.
    test::TempDataRoot root;
    StoreRadarStorage storage{root.file(QStringLiteral("radar"))};
    StoreRadarService service{storage};
    LibraryRepository library{root.file(QStringLiteral("library.db")), root.file(QStringLiteral("images")),
                              root.file(QStringLiteral("thumbs"))};
    QStringList fetched;
    // Replaces the network download: it notes the address, writes a PNG into the folder it is
    // given and returns the path. The shade follows the number of downloads, 30 for the first and
    // 60 for the second, so two products do not get the same picture. An empty fetched list proves
    // that an import stopped before downloading.
    StoreRadarImporter importer{service, library, [this](const QString& url, const QString& dir, const QString& hint) {
                                    fetched << url;
                                    const QString path = QDir(dir).filePath(hint + QStringLiteral(".png"));
                                    test::write_file(path, png_bytes(fetched.size() * 30));
                                    return path;
                                }};
    std::unique_ptr<StoreRadarPage> page;
    QList<Box> boxes;
    QStringList statuses;
    QStringList opened;
    // The reply given to each message box. True confirms questions such as deleting a store or
    // creating one from a scan.
    bool answer = true;
    // Rejects by default, so a test that expects an import to go through has to install its own
    // answer.
    std::function<int(QDialog&)> dialogs = [](QDialog&) { return int(QDialog::Rejected); };

    // Passing false leaves the page out, so that a test can prepare files on disk before the page
    // reads them; it then calls make_page itself.
    explicit Fixture(bool build = true) {
        if (build) make_page();
    }
    // The handlers are attached once the constructor has returned, so nothing the page reports
    // while being built is recorded.
    void make_page(bool read_only = false) {
        page = std::make_unique<StoreRadarPage>(service, importer, library, read_only);
        page->set_box_handler([this](StoreRadarPage::BoxKind kind, const QString& title, const QString& text) {
            boxes.append({kind, title, text});
            return answer;
        });
        // The lambda looks up the dialogs member at the moment of the call, so a test may assign a
        // new function after the page has been built.
        page->set_dialog_runner([this](QDialog& dialog) { return dialogs(dialog); });
        page->set_url_opener([this](const QString& url) { opened << url; });
        // The page is both sender and context object, so the connection ends together with the
        // page.
        QObject::connect(page.get(), &StoreRadarPage::status_message, page.get(),
                         [this](const QString& text) { statuses << text; });
        // isVisible is true for a child widget just when its window is shown too, so the checks on
        // the permission label would fail without this.
        page->show();
    }
    // Adds the store through the service and so skips the page's own add dialog. The page cannot
    // know about the new store until refresh_stores is called, and without a page that step is
    // left out.
    QString add_store(const QString& name, const QString& url, const QString& platform = QStringLiteral("taobao")) {
        StoreWatch store;
        store.store_name = name;
        store.platform = platform;
        store.adapter_type = platform;
        store.store_url = url;
        const QString id = service.add_store(store).store_id;
        if (page) page->refresh_stores(id);
        return id;
    }
    // The counter is static and goes on across calls and fixtures, so two drafts in one test get
    // different file names, for instance 1.json and 2.json, and the second does not overwrite the
    // first.
    QString draft(const Json& envelope) {
        static int counter = 0;
        return test::write_file(root.file(QStringLiteral("inbox/%1.json").arg(++counter)), to_json_text(envelope));
    }
    // Wraps a scan in the message type and schema version that the page accepts; the envelope test
    // below shows that other values are refused.
    static Json envelope(const Json& scan) {
        Json e = Json::object();
        e["message_type"] = "store_new_arrival_scan";
        e["schema_version"] = 1;
        e["scan_result"] = scan;
        return e;
    }
    // Gives an empty string when nothing has been reported yet, so a comparison fails normally
    // instead of reading from an empty list.
    QString last_status() const { return statuses.isEmpty() ? QString() : statuses.last(); }
    // Sets the check state of each listed row through the model, as ticking by hand would. The
    // product id is read from the user role of column 0. Rows hidden by the current filter are not
    // in the model and are not touched, and an id that is not listed leaves every row unticked.
    void check_only(const QString& id) {
        QAbstractItemModel* model = page->product_tree->model();
        for (int i = 0; i < model->rowCount(); ++i) {
            const QModelIndex cell = model->index(i, 0);
            model->setData(cell, cell.data(Qt::UserRole).toString() == id ? Qt::Checked : Qt::Unchecked,
                           Qt::CheckStateRole);
        }
    }
};

// Turns success and refusal into one string, so a data row can expect either. Just Error is
// caught; an exception of another type reaches the test framework and fails the test.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

}  // namespace

// QtTest runs the private slots in the order declared and calls a slot ending in _data first to
// supply rows for its partner. Tests that need a page build their own Fixture, so stores and scans
// do not carry over from one test or row to the next.
class TestStoreRadarPage : public QObject {
    Q_OBJECT
private slots:
    void read_only_matrix_data();
    void read_only_matrix();
    void unreadable_store_file_opens_read_only();
    void empty_state_and_last_store_deleted();
    void envelope_data();
    void envelope();
    void matching_data();
    void matching();
    void unmatched_scans_keep_the_latest_pending();
    void store_created_from_scan();
    void manual_match_goes_to_current_store();
    void reliable_name_data();
    void reliable_name();
    void diagnostics_texts_match_golden_files();
    void scan_status_and_connection_lines();
    void products_list_and_status_changes();
    void import_refusals();
    void title_changed_between_preview_and_confirmation();
    void confirmed_import_reaches_the_library();
    void preview_thumbnail_data();
    void preview_thumbnail();
};

// The three causes block different things. The switch turns off store, scan and import controls
// together. A read-only library stops imports alone. Read-only storage stops store changes and
// imports, while scan controls stay on. The notice shows as soon as one cause applies.
void TestStoreRadarPage::read_only_matrix_data() {
    QTest::addColumn<bool>("switch_on");
    QTest::addColumn<bool>("storage_writable");
    QTest::addColumn<bool>("library_writable");
    QTest::addColumn<bool>("store_controls");
    QTest::addColumn<bool>("scan_controls");
    QTest::addColumn<bool>("import_controls");
    QTest::addColumn<bool>("notice");
    QTest::newRow("writable") << false << true << true << true << true << true << false;
    QTest::newRow("read-only switch") << true << true << true << false << false << false << true;
    QTest::newRow("library read-only") << false << true << false << true << true << false << true;
    QTest::newRow("storage read-only") << false << false << true << false << true << false << true;
}

void TestStoreRadarPage::read_only_matrix() {
    QFETCH(bool, switch_on);
    QFETCH(bool, storage_writable);
    QFETCH(bool, library_writable);
    QFETCH(bool, store_controls);
    QFETCH(bool, scan_controls);
    QFETCH(bool, import_controls);
    QFETCH(bool, notice);
    Fixture f;
    f.add_store(QStringLiteral("店一"), QStringLiteral("https://shop1.taobao.com/"));
    f.storage.set_writable(storage_writable);
    f.library.set_writable(library_writable);
    // Called last, and also with false, so that the page works out its controls after both
    // writable flags have their final values.
    f.page->set_read_only(switch_on);
    StoreRadarPage& p = *f.page;
    for (QWidget* w : QList<QWidget*>{p.add_store_button, p.edit_store_button, p.delete_store_button, p.seen_button,
                                      p.ignore_button})
        QCOMPARE(w->isEnabled(), store_controls);
    QCOMPARE(p.check_button->isEnabled(), scan_controls);
    QCOMPARE(p.connection_test_button->isEnabled(), scan_controls);
    for (QWidget* w : QList<QWidget*>{p.import_button, p.preview_button, p.folder_combo, p.image_scope_combo,
                                      p.name_mode_combo, p.model_notes_edit, p.tags_edit})
        QCOMPARE(w->isEnabled(), import_controls);
    // This button is expected to follow the switch alone, so it stays enabled even in the row
    // where the library is read-only.
    QCOMPARE(p.create_folder_button->isEnabled(), !switch_on);
    QCOMPARE(p.permission_label->isVisible(), notice);
    // These controls just look at things or change the selection, so they have to work in each row
    // of the matrix.
    for (QWidget* w : QList<QWidget*>{p.open_store_button, p.select_new_button, p.clear_selection_button,
                                      p.refresh_button, p.filter_combo, p.diagnostics_toggle})
        QVERIFY(w->isEnabled());
    // Leaving read-only mode gives everything back.
    f.storage.set_writable(true);
    f.library.set_writable(true);
    p.set_read_only(false);
    QVERIFY(p.import_button->isEnabled());
    QVERIFY(!p.permission_label->isVisible());
}

void TestStoreRadarPage::unreadable_store_file_opens_read_only() {
    // The page is held back so that the damaged file is already in place when it loads its stores.
    Fixture f(false);
    const QByteArray damaged = "{ not json";
    test::write_file(f.storage.stores_path(), damaged);
    f.make_page();
    QVERIFY(!f.page->load_error().isEmpty());
    QVERIFY(f.page->permission_label->isVisible());
    QVERIFY(f.page->permission_label->text().contains(f.page->load_error()));
    QVERIFY(!f.page->add_store_button->isEnabled());
    QVERIFY(!f.page->check_button->isEnabled());
    QCOMPARE(f.page->store_list->count(), 0);
    // A scan that arrives meanwhile is held, never written over the damaged file.
    f.page->consume_scan_draft(f.draft(
        Fixture::envelope(scan_json("taobao", "https://shop1.taobao.com/search.htm", {{QStringLiteral("1")}}))));
    QVERIFY(f.page->pending_scan().has_value());
    // Compares the raw bytes: the file must still hold the text that could not be parsed, so that
    // it can be repaired by hand.
    QCOMPARE(test::read_file(f.storage.stores_path()), damaged);
}

// Runs the same checks on a fresh page and again after the last store is gone, so deleting has to
// clear labels, product rows and scan buttons and not just the store list.
void TestStoreRadarPage::empty_state_and_last_store_deleted() {
    Fixture f;
    // QCOMPARE and QVERIFY leave the function they stand in when they fail. Inside this lambda
    // that ends the lambda; the failure is still recorded, though the test itself goes on.
    const auto check_empty = [&f] {
        QCOMPARE(f.page->store_list->count(), 0);
        QCOMPARE(f.page->current_store_label->text(), QStringLiteral("尚未选择店铺"));
        QCOMPARE(f.page->current_url_label->text(), QString());
        QCOMPARE(f.page->store_name_value->text(), QStringLiteral("—"));
        QCOMPARE(f.page->product_tree->model()->rowCount(), 0);
        QVERIFY(!f.page->match_scan_button->isEnabled());
        QVERIFY(!f.page->create_scan_store_button->isEnabled());
    };
    check_empty();
    const QString a = f.add_store(QStringLiteral("店一"), QStringLiteral("https://shop1.taobao.com/"));
    f.add_store(QStringLiteral("店二"), QStringLiteral("https://shop2.taobao.com/"));
    f.page->select_store(f.service.stores().back().store_id);
    // The deletion asks through the box handler, and the fixture's default answer of true confirms
    // it.
    f.page->delete_store();
    QCOMPARE(f.boxes.last().text, QStringLiteral("停止追踪并删除“店二”吗？商品历史文件将保留，避免误删。"));
    // With one store left, the selection moves to it on its own; the second delete_store relies on
    // that.
    QCOMPARE(f.page->current_store_id(), a);
    f.page->delete_store();
    check_empty();
}

// Each row starts from a valid message and changes one thing, so the expected error can be traced
// to that change.
void TestStoreRadarPage::envelope_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");
    const QString invalid = QStringLiteral("浏览器店铺扫描消息无效。");
    // A null type or version means that the key is left out, which is how the "no version" row is
    // made. The scan has no product list at all, and the version 1 row shows that this alone is no
    // reason for refusal.
    const auto text = [](const Json& type, const Json& version, const QString& platform = QStringLiteral("taobao")) {
        Json e = Json::object();
        if (!type.is_null()) e["message_type"] = type;
        if (!version.is_null()) e["schema_version"] = version;
        Json scan = Json::object();
        scan["platform"] = to_std(platform);
        scan["source_page_url"] = "https://a.taobao.com/";
        e["scan_result"] = scan;
        return to_json_text(e);
    };
    const Json type = "store_new_arrival_scan";
    QTest::newRow("version 1") << text(type, 1) << "(no error)";
    QTest::newRow("version as text") << text(type, "1") << "(no error)";
    QTest::newRow("version 2") << text(type, 2) << invalid;
    QTest::newRow("no version") << text(type, Json()) << invalid;
    QTest::newRow("other type") << text("capture", 1) << invalid;
    QTest::newRow("not an object") << QByteArray("[1]") << invalid;
    // The envelope itself is valid here, so the refusal comes from parsing the scan and carries
    // its own message.
    QTest::newRow("bad platform") << text(type, 1, QStringLiteral("jd")) << QStringLiteral("扫描结果平台不受支持。");
}

// The fixture has no stores, so an accepted scan finds no match. That is not an error: the rows
// with "(no error)" show that the call returns normally.
void TestStoreRadarPage::envelope() {
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    Fixture f;
    const QString path = test::write_file(f.root.file(QStringLiteral("inbox/x.json")), text);
    QCOMPARE(message_of([&] { f.page->consume_scan_draft(path); }), message);
}

// Lists how a scan finds its store; an empty expectation means no match. A preferred store of the
// same platform decides between stores sharing a host. Without one, a host that belongs to a
// single store is enough, and a shared or unknown host needs a store name that fits.
void TestStoreRadarPage::matching_data() {
    QTest::addColumn<QString>("page_url");
    QTest::addColumn<QString>("store_name");
    QTest::addColumn<int>("preferred");  // index into the shops, -1 for none
    QTest::addColumn<QString>("expected");
    // Shops: 0 "甲" a.taobao.com, 1 "乙" b.taobao.com, 2 "丙" b.taobao.com, 3 "丁" d.tmall.com.
    QTest::newRow("preferred wins a shared host") << "https://b.taobao.com/list"
                                                  << "" << 2 << "丙";
    QTest::newRow("preferred of another platform ignored") << "https://a.taobao.com/"
                                                           << "" << 3 << "甲";
    QTest::newRow("unique host") << "https://a.taobao.com/x"
                                 << "" << -1 << "甲";
    QTest::newRow("shared host, no name") << "https://b.taobao.com/x"
                                          << "" << -1 << "";
    QTest::newRow("shared host, unique name") << "https://b.taobao.com/x"
                                              << "乙" << -1 << "乙";
    QTest::newRow("unknown host, known name") << "https://z.taobao.com/x"
                                              << "甲" << -1 << "甲";
    QTest::newRow("unknown host") << "https://z.taobao.com/x"
                                  << "" << -1 << "";
    // Shop 3 is the only tmall store, so a scan without an address can be given to it. The next
    // row has the address e.tmall.com, which contradicts d.tmall.com, and being the only store of
    // the platform no longer helps.
    QTest::newRow("only shop of platform, no host") << ""
                                                    << "" << -1 << "丁";
    QTest::newRow("only shop of platform, other host") << "https://e.tmall.com/"
                                                       << "" << -1 << "";
}

// Calls the matching step directly with a scan built by hand, so no draft file, merge or pending
// scan is involved.
void TestStoreRadarPage::matching() {
    QFETCH(QString, page_url);
    QFETCH(QString, store_name);
    QFETCH(int, preferred);
    QFETCH(QString, expected);
    Fixture f;
    QStringList ids;
    ids << f.add_store("甲", "https://a.taobao.com/") << f.add_store("乙", "https://b.taobao.com/")
        << f.add_store("丙", "https://b.taobao.com/") << f.add_store("丁", "https://d.tmall.com/", "tmall");
    // The rows do not carry a platform, so it is worked out here. The address alone would not do:
    // the row that expects 丁 without a host has an empty address and would otherwise be run as
    // taobao.
    const QString platform = expected == QStringLiteral("丁") || page_url.contains("tmall") ? "tmall" : "taobao";
    StoreScanResult scan;  // built by hand: a scan without any page address is not a valid message
    scan.platform = platform;
    scan.source_page_url = page_url;
    scan.store_name = store_name;
    // An index of -1 becomes an empty id, which stands for no preferred store.
    const std::optional<StoreWatch> match = f.page->_matching_store(scan, preferred >= 0 ? ids.at(preferred) : "");
    QCOMPARE(match ? match->store_name : QString(), expected);
}

void TestStoreRadarPage::unmatched_scans_keep_the_latest_pending() {
    Fixture f;
    f.add_store("甲", "https://a.taobao.com/");
    // The shop has the host a.taobao.com, so neither x nor y matches, although it is the only
    // taobao store. One scan is held at a time, and the second replaces the first.
    f.page->consume_scan_draft(
        f.draft(Fixture::envelope(scan_json("taobao", "https://x.taobao.com/", {{QStringLiteral("1")}}))));
    f.page->consume_scan_draft(
        f.draft(Fixture::envelope(scan_json("taobao", "https://y.taobao.com/", {{QStringLiteral("2")}}))));
    QCOMPARE(f.page->pending_scan()->source_page_url, QStringLiteral("https://y.taobao.com/"));
    QCOMPARE(f.page->scan_summary_label->text(), QStringLiteral("扫描已收到，但尚未匹配监控店铺"));
    // A matched scan in between leaves the held one alone.
    const ScanMergeSummary matched = f.page->consume_scan_draft(
        f.draft(Fixture::envelope(scan_json("taobao", "https://a.taobao.com/", {{QStringLiteral("3")}}))));
    QCOMPARE(matched.recognized_count, 1);
    QCOMPARE(f.page->pending_scan()->source_page_url, QStringLiteral("https://y.taobao.com/"));
    QVERIFY(f.page->match_scan_button->isEnabled());
    QVERIFY(f.page->create_scan_store_button->isEnabled());
    // The diagnostics describe the scan received last, here the matched one, while the buttons
    // still act on the held scan for y.taobao.com.
    QVERIFY(f.page->real_scan_diagnostics->toPlainText().contains(QStringLiteral("store 匹配结果：已匹配：甲")));
}

// Follows a held scan through confirmation to a new store with its products. The scan has no store
// name, so the name is cut out of the page title, and the store address keeps the scheme and host
// while category.htm is dropped.
void TestStoreRadarPage::store_created_from_scan() {
    Fixture f;
    f.page->consume_scan_draft(f.draft(Fixture::envelope(scan_json("tmall", "https://brand.tmall.com/category.htm",
                                                                   {{QStringLiteral("1")}, {QStringLiteral("2")}}, "",
                                                                   QStringLiteral("某某 皮具旗舰店 - 首页  天猫")))));
    // The creation depends on the confirmation box, which the fixture answers with true; the box
    // text below is the full question.
    const std::optional<StoreWatch> store = f.page->create_store_from_pending_scan();
    QVERIFY(store.has_value());
    QCOMPARE(
        f.boxes.last().text,
        QStringLiteral("确认将本次扫描创建为监控店铺吗？\n\n平台：天猫\n店铺：某某 皮具旗舰店\nHost：brand.tmall.com"));
    QCOMPARE(store->store_name, QStringLiteral("某某 皮具旗舰店"));
    QCOMPARE(store->store_url, QStringLiteral("https://brand.tmall.com/"));
    QCOMPARE(store->notes, QStringLiteral("由真实页面扫描人工确认创建"));
    QVERIFY(!f.page->pending_scan());
    // The first scan of a store sets the baseline: both products are stored as seen, not as new,
    // so a new store does not start by announcing its whole stock. The summary says the same with
    // baseline 2 and new 0.
    for (const ProductRecord& p : f.service.products(store->store_id)) QCOMPARE(p.status, QStringLiteral("seen"));
    QCOMPARE(f.page->scan_summary_label->text(),
             QStringLiteral("本次扫描：识别 2 · 建立基线 2 · 新发现 0 · 已存在 0 · 无法识别 0"));
    QVERIFY(f.page->real_scan_diagnostics->toPlainText().contains(QStringLiteral("已创建并匹配：某某 皮具旗舰店")));
    QCOMPARE(f.page->current_store_id(), store->store_id);
}

// The held scan has the host x.taobao.com, which belongs to neither store, so only the user's
// selection decides where it goes. The platform still has to agree.
void TestStoreRadarPage::manual_match_goes_to_current_store() {
    Fixture f;
    const QString shop = f.add_store("甲", "https://a.taobao.com/");
    f.add_store("乙", "https://b.taobao.com/");
    f.page->consume_scan_draft(
        f.draft(Fixture::envelope(scan_json("taobao", "https://x.taobao.com/", {{QStringLiteral("7")}}))));
    // The other platform is refused before anything is written.
    const QString tmall = f.add_store("丁", "https://d.tmall.com/", "tmall");
    f.page->select_store(tmall);
    QVERIFY(!f.page->match_scan_button->isEnabled());
    // Calls the method although its button is disabled, to show that the method checks the
    // platform itself and does not rely on the button. The scan stays held after the refusal.
    f.page->match_pending_scan();
    QCOMPARE(f.last_status(), QStringLiteral("当前店铺平台与最近扫描页面不一致。"));
    QVERIFY(f.page->pending_scan().has_value());

    f.page->select_store(shop);
    QVERIFY(f.page->match_scan_button->isEnabled());
    f.page->match_pending_scan();
    QVERIFY(!f.page->pending_scan());
    // The product lands in 甲 even though the address of the scan names another host.
    QCOMPARE(f.service.products(shop).size(), std::size_t(1));
    QVERIFY(f.page->real_scan_diagnostics->toPlainText().contains(QStringLiteral("store 匹配结果：已人工匹配：甲")));
    QVERIFY(f.page->real_scan_diagnostics->toPlainText().contains(QStringLiteral("✓ 入库结果：识别 1")));
}

// Shows how a store name is obtained: the name in the scan comes first, then the title up to a
// shop suffix such as 旗舰店, and then the host.
void TestStoreRadarPage::reliable_name_data() {
    QTest::addColumn<QString>("store_name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("name");
    QTest::newRow("title up to the suffix") << ""
                                            << "某某旗舰店 - 首页"
                                            << "某某旗舰店";
    QTest::newRow("store name first") << "甲专卖店"
                                      << "乙旗舰店"
                                      << "甲专卖店";
    // The title has two suffixes, 旗舰店 and 官方店. The cut comes after the later one, so both shop
    // names stay and just "|天猫" is dropped.
    QTest::newRow("last reachable suffix") << ""
                                           << "甲旗舰店 乙官方店|天猫"
                                           << "甲旗舰店 乙官方店";
    QTest::newRow("no suffix gives the host") << ""
                                              << "首页 - 天猫"
                                              << "x.tmall.com";
    // The leading blanks, the dash and the dot go, and the two tabs inside become a single space.
    QTest::newRow("whitespace folded, ends stripped") << "  -·某\t\t某旗舰店"
                                                      << ""
                                                      << "某 某旗舰店";
    // The part before the suffix is limited, not the whole name: seventy letters plus the three
    // characters of 旗舰店 give 73.
    QTest::newRow("eighty letters keep seventy") << "" << QString(80, QLatin1Char('a')) + QStringLiteral("旗舰店")
                                                 << QString(70, QLatin1Char('a')) + QStringLiteral("旗舰店");
}

void TestStoreRadarPage::reliable_name() {
    QFETCH(QString, store_name);
    QFETCH(QString, title);
    QFETCH(QString, name);
    StoreScanResult scan;
    scan.store_name = store_name;
    scan.source_page_title = title;
    // The host passed here is returned when neither the store name nor the title gives a name, as
    // the "no suffix" row expects.
    QCOMPARE(StoreRadarPage::_reliable_scan_store_name(scan, QStringLiteral("x.tmall.com")), name);
}

// Compares whole texts with stored files, so a change of wording in either function needs the
// golden files changed with it. The process id and the data folder are passed in as fixed values,
// because the real ones would differ from run to run.
void TestStoreRadarPage::diagnostics_texts_match_golden_files() {
    const Json scan_data = read_json_file(test::fixture(QStringLiteral("store_radar/page_scan.json")));
    const StoreScanResult scan = StoreScanResult::from_mapping(scan_data);
    ScanMergeSummary summary;
    summary.recognized_count = 2;
    summary.new_count = 1;
    summary.existing_count = 1;
    const QString chain = store_radar_scan_chain_text(scan, &summary, {}, 4242, QStringLiteral("/data/radar"));
    const QString dom = store_radar_dom_sample_text(scan.diagnostics.at("dom_sample"));
    // Just the stored text is trimmed, so a final newline in the file does no harm, while a blank
    // or newline at either end of the produced text fails the comparison.
    const auto golden = [](const char* name) {
        return QString::fromUtf8(test::read_file(test::fixture(QStringLiteral("store_radar/") + QLatin1String(name))))
            .trimmed();
    };
    QCOMPARE(chain, golden("scan_chain.golden.txt"));
    QCOMPARE(dom, golden("dom_sample.golden.txt"));

    // With no diagnostics at all, the chain falls back to the scan and the program.
    const StoreScanResult bare = scan_of("taobao", "https://a.taobao.com/", {{"1"}, {"2"}, {"3"}});
    // No summary, an error text of 800 letters and a fixed process id: this shows what each line
    // says when the scan brings no diagnostics of its own.
    const QStringList lines =
        store_radar_scan_chain_text(bare, nullptr, QString(800, QLatin1Char('e')), 77, QStringLiteral("/r"))
            .split('\n');
    QCOMPARE(lines.at(0), QStringLiteral("最近一次扫描消息接收时间：未记录"));
    // Without a reported count, the number of products in the scan is used, here 3.
    QCOMPARE(lines.at(3), QStringLiteral("payload product_count：3"));
    QCOMPARE(lines.at(4), QStringLiteral("当前接收进程 PID：77"));
    QCOMPARE(lines.at(6), QStringLiteral("store 匹配结果：尚未检查"));
    QCOMPARE(lines.at(7), QStringLiteral("✕ 扫描开始：未收到有效扫描消息"));
    QCOMPARE(lines.at(8), QStringLiteral("✓ 页面识别：平台 淘宝 · URL https://a.taobao.com/"));
    // Just the end of the line is compared. Counters that were not reported read 0, and the
    // product counts fall back to 3.
    QVERIFY(
        lines.at(9).endsWith(QStringLiteral("去重后商品 3 · 排除SKU小图 0 · 排除广告/导航图 0 · JSON-LD商品 0 · "
                                            "初始状态商品 0 · 最终商品 3 · 发送 payload 3")));
    // The error text is cut to its first 500 letters, so a long failure cannot flood the panel.
    QCOMPARE(lines.last(), QStringLiteral("✕ 入库结果：") + QString(500, QLatin1Char('e')));
    QCOMPARE(store_radar_dom_sample_text(Json::array()), QStringLiteral("本次扫描未返回 DOM 结构样本。"));
}

// An empty status gets a standard sentence and a long one is cut, here from 250 letters to 200, so
// the label has something to show and stays short.
void TestStoreRadarPage::scan_status_and_connection_lines() {
    Fixture f;
    f.page->show_scan_status({});
    QCOMPARE(f.page->scan_summary_label->text(), QStringLiteral("店铺扫描状态已更新。"));
    f.page->show_scan_status(QString(250, QLatin1Char('x')));
    QCOMPARE(f.page->scan_summary_label->text(), QString(200, QLatin1Char('x')));

    QSignalSpy requested(f.page.get(), &StoreRadarPage::connection_test_requested);
    f.page->connection_test_button->click();
    QCOMPARE(requested.count(), 1);
    // The button disables itself when the test starts, so requests cannot overlap. It has to come
    // back by way of the progress signal.
    QVERIFY(!f.page->connection_test_button->isEnabled());
    f.page->connection_test_button->click();  // disabled: no second request
    QCOMPARE(requested.count(), 1);
    // Plays the part of whatever runs the connection test. A line sent with true and false ends
    // the run, so the button is enabled again, and it is marked ✕ because the run did not succeed.
    emit f.page->connection_test_progress(QStringLiteral("错误原因"), QStringLiteral("端口被占用"), true, false);
    // Keeps the event loop running while it waits, so the test also holds if the page handles the
    // signal a little later.
    QTRY_VERIFY(f.page->connection_test_button->isEnabled());
    QCOMPARE(f.page->connection_test_status->toPlainText(),
             QStringLiteral("✓ 请求已发送：正在启动桌面内部扫描连接测试。\n✕ 错误原因：端口被占用"));
}

// Uses one list for several checks in a row: contents and order, ticking, status changes,
// filtering, and then clicks on the painted cells. Later steps depend on the state the earlier
// ones leave behind.
void TestStoreRadarPage::products_list_and_status_changes() {
    Fixture f;
    const QString shop = f.add_store("甲", "https://a.taobao.com/");
    f.service.merge_scan(shop, scan_of("taobao", "https://a.taobao.com/", {{"1"}}));  // baseline: seen
    // Product 1 is known from the baseline, so just 2 and 3 become new.
    f.service.merge_scan(shop, scan_of("taobao", "https://a.taobao.com/", {{"1"}, {"2"}, {"3"}}));
    f.page->refresh_products();
    QTreeView* tree = f.page->product_tree;
    QAbstractItemModel* model = tree->model();
    const auto value = [model](int row, int column, int role = Qt::DisplayRole) {
        return model->index(row, column).data(role);
    };
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(value(0, 3).toString(), QStringLiteral("3"));  // latest first
    QCOMPARE(value(0, 2, Qt::UserRole).toString(), QStringLiteral("https://item.taobao.com/item.htm?id=3"));
    QCOMPARE(value(0, 6).toString(), QStringLiteral("新发现"));
    QVERIFY(value(0, 6, Qt::ForegroundRole).isValid());  // new ones stand out
    QVERIFY(!value(2, 6, Qt::ForegroundRole).isValid());
    QCOMPARE(value(2, 0, Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
    // New products come up already ticked, without a click, and the ids are returned in row order.
    QCOMPARE(f.page->selected_product_ids(), (QStringList{"3", "2"}));
    // Clears the ticks first; otherwise select_all_new could do nothing and the comparison would
    // still pass.
    f.page->set_all_checked(false);
    f.page->select_all_new();
    QCOMPARE(f.page->selected_product_ids(), (QStringList{"3", "2"}));

    f.check_only("2");
    f.page->set_selected_status("ignored");
    // The list entry has several lines, and section picks the second. Two products were new and
    // one has just been ignored, so the count drops to 1 without an explicit refresh here.
    QCOMPARE(f.page->store_list->currentItem()->text().section('\n', 1, 1), QStringLiteral("淘宝 · 启用 · 新品 1"));
    // Looks the filter up by its stored value, so the test does not depend on its position in the
    // list.
    f.page->filter_combo->setCurrentIndex(f.page->filter_combo->findData("ignored"));
    // Reads through the model pointer taken at the start, so the page has to refill that model
    // when the filter changes and must not put a new one in its place.
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(value(0, 6).toString(), QStringLiteral("已忽略"));
    QCOMPARE(value(0, 0, Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);

    // The painted row buttons answer clicks like real ones.
    f.page->filter_combo->setCurrentIndex(0);
    // A click needs real coordinates. The window is made wide and shown first so that column 8 is
    // laid out and visualRect returns a usable rectangle.
    f.page->resize(1400, 900);
    QVERIFY(QTest::qWaitForWindowExposed(f.page.get()));
    const QModelIndex cell = tree->model()->index(0, 8);
    // The buttons are painted and are not widgets, so they cannot be found as children. The
    // delegate gives their rectangles for a cell, and the click goes to the centre of the first
    // one.
    const auto [open, import] = StoreRadarRowActionsDelegate::button_rects(tree->visualRect(cell));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, open.center());
    QCOMPARE(f.opened, QStringList{"https://item.taobao.com/item.htm?id=3"});
    // A double click anywhere on a row opens that row's product (apart from the click above).
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    const QPoint row_two = tree->visualRect(model->index(1, 3)).center();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, row_two);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, row_two);
    QCOMPARE(f.opened.last(), QStringLiteral("https://item.taobao.com/item.htm?id=2"));
}

// Goes through the reasons for refusing an import. Each one must show its own message and stop
// before a preview opens or a picture is fetched.
void TestStoreRadarPage::import_refusals() {
    Fixture f;
    const QString shop = f.add_store("甲", "https://a.taobao.com/");
    f.service.merge_scan(shop, scan_of("taobao", "https://a.taobao.com/", {{"1"}}));
    f.service.merge_scan(shop, scan_of("taobao", "https://a.taobao.com/", {{"1"}, {"2"}, {"3"}}));
    f.page->refresh_products();
    // Counts the previews opened. The handler rejects as well, so a preview that opened by mistake
    // would not lead to an import.
    int dialogs = 0;
    f.dialogs = [&dialogs](QDialog&) {
        ++dialogs;
        return int(QDialog::Rejected);
    };
    // Products 2 and 3 are new and therefore ticked already, which is one more than a single
    // import allows.
    f.page->import_selected();
    QCOMPARE(f.last_status(), QStringLiteral("当前阶段仅测试单商品导入，请只勾选 1 个商品。"));
    // The button of a row is no way around that rule: it needs its own product to be the only one
    // ticked.
    f.page->import_product("2");
    QCOMPARE(f.last_status(), QStringLiteral("请先仅勾选当前商品，再执行单商品导入。"));
    f.page->set_all_checked(false);
    f.page->import_selected();
    QCOMPARE(f.last_status(), QStringLiteral("请先勾选要导入的商品。"));
    QCOMPARE(dialogs, 0);
    f.page->set_read_only(true);
    // The selection would be refused here too, so the permission message shows that permission is
    // checked before the selection.
    f.page->import_selected();
    QCOMPARE(f.last_status(), QStringLiteral("当前权限不允许导入商品图片。"));
    QVERIFY(f.fetched.isEmpty());
}

// The preview describes the product as it was when the dialog opened. Accepting it must not import
// something that has changed since, even though the product id is the same.
void TestStoreRadarPage::title_changed_between_preview_and_confirmation() {
    Fixture f;
    const QString shop = f.add_store("甲", "https://a.taobao.com/");
    f.service.merge_scan(shop, scan_of("taobao", "https://a.taobao.com/", {{"1"}}));
    f.page->refresh_products();
    // The product comes from the baseline scan and is not new, so it is not ticked by itself.
    f.check_only("1");
    QString details;
    // Runs in the middle of import_selected, after the preview has been built and before its
    // answer is used. This is the one place where the test can change the product between the two.
    f.dialogs = [&](QDialog& dialog) {
        details = dialog.findChild<QPlainTextEdit*>(QStringLiteral("storeRadarImportPreviewDetails"))->toPlainText();
        // A new scan renames the product while the preview is open.
        f.service.merge_scan(shop, scan_of("taobao", "https://a.taobao.com/", {{"1", QStringLiteral("新名字")}}));
        return int(QDialog::Accepted);
    };
    f.page->import_selected();
    // The preview shows the host a.taobao.com as the store here, not the name 甲 under which the
    // store was added.
    QVERIFY(details.startsWith(QStringLiteral("当前选中商品：1 个\n店铺：a.taobao.com\n平台：淘宝")));
    QVERIFY(details.contains(QStringLiteral("待下载图片数量：1\n目标栖木资料夹：未分类\n自动标签：上新雷达")));
    QCOMPARE(f.last_status(), QStringLiteral("导入对象已变化，请重新选择商品并生成预览。"));
    QCOMPARE(f.boxes.last().title, QStringLiteral("无法继续导入"));
    // The refusal comes before the first download, so there is no file to clean up and no record
    // in the library.
    QVERIFY(f.fetched.isEmpty());
    QVERIFY(f.library.all_records().isEmpty());
}

void TestStoreRadarPage::confirmed_import_reaches_the_library() {
    Fixture f;
    const QString shop = f.add_store("甲", "https://a.taobao.com/");
    f.service.merge_scan(shop, scan_of("taobao", "https://a.taobao.com/", {{"1"}}));
    f.page->refresh_products();
    f.check_only("1");
    // A tag field with nothing but blanks must not get in the way of the import.
    f.page->tags_edit->setText(QStringLiteral("  "));
    f.dialogs = [](QDialog& dialog) {
        // The answer doubles as a check: if another dialog appears or the button names another
        // number, the handler rejects and the status comparison below fails.
        auto* preview = qobject_cast<StoreRadarImportPreviewDialog*>(&dialog);
        return preview && preview->ok_button->text() == QStringLiteral("确认导入 1 个商品") ? int(QDialog::Accepted)
                                                                                            : int(QDialog::Rejected);
    };
    QSignalSpy changed(f.page.get(), &StoreRadarPage::library_changed);
    f.page->import_selected();
    QCOMPARE(f.last_status(), QStringLiteral("导入完成：成功 1，失败 0，跳过 0"));
    QCOMPARE(f.boxes.last().title, QStringLiteral("店铺商品导入结果"));
    // The signal has to come exactly once for the whole import, so listeners do not reload more
    // often than needed.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(f.library.all_records().size(), 1);
    const QAbstractItemModel* model = f.page->product_tree->model();
    QCOMPARE(model->index(0, 6).data().toString(), QStringLiteral("已导入"));
    QCOMPARE(model->index(0, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
    // The row button takes its state from this role in column 8. An imported product turns it off,
    // so the same product is not imported twice by accident.
    QVERIFY(!model->index(0, 8).data(StoreRadarRowActionsDelegate::IMPORT_ENABLED_ROLE).toBool());
    // "标记已看" gives the row import button back.
    f.check_only("1");
    f.page->set_selected_status("seen");
    QVERIFY(model->index(0, 8).data(StoreRadarRowActionsDelegate::IMPORT_ENABLED_ROLE).toBool());
}

// Separates three failures with their own texts: the load fails, the answer is not of an image
// type, or the data cannot be decoded. A PNG sent without a type is still shown.
void TestStoreRadarPage::preview_thumbnail_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("text");  // empty: the picture is shown
    QTest::newRow("six MiB") << QByteArray("/big") << "主图缩略预览加载失败；尚未写入素材库";
    QTest::newRow("html") << QByteArray("/html") << "主图缩略预览响应无效；尚未写入素材库";
    QTest::newRow("png without type") << QByteArray("/png") << "";
    QTest::newRow("garbage image") << QByteArray("/garbage") << "主图缩略预览无法解码；尚未写入素材库";
    // This address and the next do not begin with a slash, so the test passes them on unchanged
    // instead of turning them into addresses of the fake server.
    QTest::newRow("file address") << QByteArray("file:///etc/hostname") << "主图缩略预览加载失败；尚未写入素材库";
    QTest::newRow("local address") << QByteArray("http://127.0.0.2/x.png") << "主图缩略预览加载失败；尚未写入素材库";
}

void TestStoreRadarPage::preview_thumbnail() {
    QFETCH(QByteArray, path);
    QFETCH(QString, text);
    FakeImageServer server;
    // Has to come before the dialog is built, because the dialog starts loading in its constructor
    // and the fake server listens on the local machine.
    store_radar_testing::allow_loopback_test_port(server.port());
    FakeImageServer::Route big;
    big.headers = "Content-Type: image/png\r\n";
    big.stream_bytes = 6 * 1024 * 1024;
    // Six MiB are sent without a length in the header, so the loader has to notice the size while
    // data arrives and cannot refuse the answer from its header.
    big.send_length = false;
    server.route("/big", big);
    FakeImageServer::Route html;
    html.headers = "Content-Type: text/html\r\n";
    html.body = "<html></html>";
    server.route("/html", html);
    FakeImageServer::Route png;
    png.body = png_bytes();
    server.route("/png", png);
    server.image("/garbage", "not a picture", "image/png");
    const QString url = path.startsWith('/') ? server.url(QString::fromLatin1(path)) : QString::fromLatin1(path);
    StoreRadarImportPreviewDialog dialog({{"thumbnail_url", url}, {"products", QVariantList{QVariantMap{}}}}, true);
    QCOMPARE(dialog.thumbnail_label->text(), QStringLiteral("主图缩略预览加载中……"));
    // The spy is attached after the constructor, so it works just because the dialog reports its
    // result later through the event loop. That has to hold for refused addresses too; a signal
    // sent from the constructor would be missed and the wait would time out.
    QSignalSpy finished(&dialog, &StoreRadarImportPreviewDialog::thumbnail_finished);
    QVERIFY(finished.wait(20000));
    // Taken back before the comparisons, because a failing one leaves the function at once and the
    // permission would stay on for the next row.
    store_radar_testing::allow_loopback_test_port(0);
    if (text.isEmpty()) {
        QVERIFY(!dialog.thumbnail_label->pixmap().isNull());
    } else {
        QCOMPARE(dialog.thumbnail_label->text(), text);
    }
    // For the addresses outside the fake server, the text alone is not enough: the dialog must not
    // have contacted the server either.
    if (!path.startsWith('/')) QCOMPARE(server.connections(), 0);
}

// Creates a QApplication, which widgets need. The moc file is included below because the class
// with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestStoreRadarPage)
#include "tst_capture_store_radar_page.moc"
