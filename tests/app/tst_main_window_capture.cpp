/*
 * Drives the main window through a web capture from the moment a draft arrives until it is saved,
 * cancelled or refused. A test writes a draft JSON, and for a ready draft its image, into the
 * staging folder and passes the path to receive_capture_draft. It then acts through navigation
 * clicks, shortcuts or direct calls. The outcome is read back from the window, the library and the
 * result file that answers the sender. Fixture gives each test its own data root and window, and
 * CaptureWindow replaces message boxes with recorded answers. The last test puts a separate host
 * process, a server and a relay in front of the same window.
 */
#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QShortcut>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeWidget>
#include <QTest>

#include <mutex>

#include "app/capture_intake.h"
#include "app/desktop_request_relay.h"
#include "app/main_window.h"
#include "capture/capture_drafts.h"
#include "capture/capture_service.h"
#include "capture/native_messaging_host.h"
#include "capture_test_util.h"
#include "core/hashing.h"
#include "core/sqlite.h"
#include "library/library_repository.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/asset_grid.h"
#include "views/capture_preview.h"
#include "views/details_panel.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

// Holds copies of a box's texts, so a test can check them after the box itself has gone.
struct SeenBox {
    QString title, text, informative;
    QStringList buttons;
};

// The window with its boxes answered by the test: `answer` names the button to press.
class CaptureWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    // Compared with the full button text, and it stays in force for later boxes until a test
    // changes it.
    QString answer;
    // Grows by one per box and is not reset by the window, so a test that expects no further box
    // has to clear it first.
    QList<SeenBox> boxes;

    // Records the box and returns at once without running it, so no modal loop can block the test.
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        SeenBox seen{box.windowTitle(), box.text(), box.informativeText(), {}};
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* button : box.buttons()) {
            // Text and role number are joined into one string, so the reject button "取消" is
            // recorded as "取消:1".
            seen.buttons << button->text() + ":" + QString::number(box.buttonRole(button));
            // If no text matches, chosen stays null and the window is told that no button was
            // pressed.
            if (button->text() == answer) chosen = button;
        }
        boxes << seen;
        return chosen;
    }
};

// The same colour and size give the same bytes within a run. The duplicate tests and the content
// hash check depend on that. The default 6 by 4 agrees with the dimensions write_draft puts in the
// metadata.
QByteArray png_bytes(const QColor& colour, int width = 6, int height = 4) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QString staging(const QString& name) { return QDir(capture_staging_dir()).filePath(name); }

// A draft as the host writes it: the image staged beside it when the state is "ready".
struct Draft {
    QString id;
    QString path;
    // Filled in for every state, although write_draft creates the file only for "ready".
    QString image;
    // Where the window is expected to put its answer; write_draft names this file but does not
    // create it.
    QString result;
};

// All paths derive from the id, so calling this again with the same id rewrites the same draft.
// The tests use that to move a capture from "loading" to "ready" or "error" under an unchanged
// path.
Draft write_draft(const QString& id, const QString& state, const QByteArray& image = png_bytes(Qt::red),
                  const QString& file_name = QStringLiteral("bag.png")) {
    Draft d{id, staging(id + ".json"), staging(id + "-" + file_name), staging(id + ".result.json")};
    Json draft = Json::object();
    draft["id"] = to_std(id);
    // The ids from hex_id begin with zeros for small numbers, so these drafts all share
    // "trace-000000"; tell drafts apart by id, not by trace.
    draft["trace_id"] = to_std("trace-" + id.left(6));
    draft["state"] = to_std(state);
    draft["image_path"] = state == "ready" ? to_std(d.image) : "";
    // Before the image is there the name has only a placeholder suffix: "bag.png" becomes
    // "bag.img".
    draft["source_filename"] = to_std(state == "ready" ? file_name : QFileInfo(file_name).completeBaseName() + ".img");
    draft["created_at"] = "2026-12-15T10:00:00+0000";
    if (state == "error") draft["error_message"] = "网页图片下载失败";
    draft["result_path"] = to_std(d.result);
    Json metadata = Json::object();
    metadata["source_domain"] = "shop.example";
    metadata["source_title"] = "Autumn tote";
    metadata["source_page_url"] = "https://shop.example/tote";
    metadata["source_image_url"] = "https://shop.example/tote.png";
    metadata["original_width"] = 6;
    metadata["original_height"] = 4;
    draft["metadata"] = metadata;
    if (state == "ready") test::write_file(d.image, image);
    test::write_file(d.path, capture_json_text(draft));
    return d;
}

// Pads to 32 lowercase hex digits, so 10 gives thirty-one zeros followed by "a".
QString hex_id(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }

// Members are destroyed in reverse order, so the window goes before the temporary data root it
// works in. Keep root declared first.
struct Fixture {
    test::TempDataRoot root;
    std::unique_ptr<CaptureWindow> window;
    qint64 samples = 0;
    qint64 leather = 0;

    Fixture() {
        {
            // The folders are created through a separate repository, closed before the window
            // opens the same data root, so the window finds them already there. The leather folder
            // is a child of the samples folder.
            LibraryRepository seed(root.file("orvane.db"), root.file("images"), root.file("thumbs"));
            samples = seed.create_folder("样品");
            leather = seed.create_folder("皮料", samples);
            seed.close();
        }
        QimuWindowOptions options;
        options.data_root = root.path();
        window = std::make_unique<CaptureWindow>(QString(), nullptr, options);
        // The tests check visibility and send key presses, and both need a window that has really
        // been shown.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    // Lets a test write f->x for the window's own members and f.x for the helpers of the fixture.
    CaptureWindow* operator->() { return window.get(); }

    // Changing the current item does not emit itemClicked, so the signal is sent by hand to reach
    // the window as a mouse click would. An unknown key fails the check and returns before the row
    // is used.
    void click(const QString& key) {
        QTreeWidgetItem* row = window->_find_navigation_item(key);
        QVERIFY2(row, qPrintable(key));
        window->nav_tree->setCurrentItem(row);
        emit window->nav_tree->itemClicked(row, 0);
    }
    QString status() const { return window->statusBar()->currentMessage(); }
    // Gives an empty string when the tree has no current row.
    QString current_row_key() const {
        QTreeWidgetItem* row = window->nav_tree->currentItem();
        return row ? row->data(0, NAV_KEY_ROLE).toString() : QString();
    }
};

}  // namespace

// Qt Test runs refusals once for each row that refusals_data adds. The class has no data members,
// so nothing carries over from one test to the next.
class TestMainWindowCapture : public QObject {
    Q_OBJECT
private slots:
    void ready_draft_opens_and_saves();
    void refusals_data();
    void refusals();
    void second_draft_queues_once();
    void loading_then_ready_keeps_typed_fields();
    void loading_then_error_then_cancel();
    void duplicate_saved_anyway_is_numbered();
    void duplicate_in_trash_is_opened();
    void read_only_library_answers_status_alone();
    void stale_target_folder_is_refused();
    void cancel_returns_to_place_before_draft();
    void host_round_trip();
};

// Follows one draft from arrival to storage. The order matters: a folder is chosen first, then a
// row that cannot be a target is clicked, to show that the earlier choice survives it.
void TestMainWindowCapture::ready_draft_opens_and_saves() {
    Fixture f;
    const Draft d = write_draft(hex_id(1), "ready");
    f->receive_capture_draft(d.path);
    QVERIFY(f->capture_draft.has_value());
    QCOMPARE(f->content_stack->currentWidget(), f->capture_preview);
    QCOMPARE(f->collection_title->text(), QString("网页采集待保存"));
    QCOMPARE(f->collection_count->text(), QString("目标：未分类"));
    QCOMPARE(f.status(), QString("网页图片已接收，请选择文件夹并编辑资料"));
    QVERIFY(f->details->draft_mode());
    QVERIFY(f->details->isVisible());
    // The name field is prefilled from the source file name without its suffix: "bag.png" gives
    // "bag".
    QCOMPARE(f->details->line_field("name")->text(), QString("bag"));
    QCOMPARE(f.current_row_key(), QString("uncategorized"));
    // These shortcuts are enabled only for the life of a draft; the end of this test checks that
    // saving turns them off again.
    for (QShortcut* shortcut : f->_capture_shortcuts) QVERIFY(shortcut->isEnabled());

    // While a draft is open, a click on a folder picks the save target instead of leaving the
    // preview, as the content_stack check below confirms.
    f.click("folder:" + QString::number(f.leather));
    QCOMPARE(f->capture_target_folder_id, std::optional<qint64>(f.leather));
    QCOMPARE(f->collection_count->text(), QString("目标：皮料"));
    QCOMPARE(f.status(), QString("采集目标已设为：皮料"));
    QCOMPARE(f->details->line_field("folder")->text(), QString("皮料"));
    QCOMPARE(f->content_stack->currentWidget(), f->capture_preview);
    // The click has already moved the tree to the favourites row, so the window must both refuse
    // it and put the selection back on the leather folder.
    f.click("favorite");
    QCOMPARE(f.status(), QString("网页采集只能保存到用户文件夹或未分类"));
    QCOMPARE(f.current_row_key(), "folder:" + QString::number(f.leather));

    f->details->line_field("name")->setText("Tote from the fair");
    f->details->line_field("bag_type")->setText("托特包");
    // The save finishes within the key press: the checks that follow read the library without
    // waiting.
    QTest::keyClick(f.window.get(), Qt::Key_Return, Qt::ControlModifier);

    QVERIFY(!f->capture_draft.has_value());
    const QList<AssetRecord> all = f->library()->all_records();
    QCOMPARE(all.size(), 1);
    const QVariantMap asset = all.first();
    const qint64 id = asset.value("id").toLongLong();
    QCOMPARE(asset.value("name").toString(), QString("Tote from the fair"));
    QCOMPARE(asset.value("bag_type").toString(), QString("托特包"));
    QCOMPARE(asset.value("source_page_url").toString(), QString("https://shop.example/tote"));
    QCOMPARE(asset.value("source_domain").toString(), QString("shop.example"));
    // The stored name comes from source_filename, not from the staged file, whose name starts with
    // the draft id.
    QCOMPARE(QFileInfo(asset.value("image_path").toString()).fileName(), QString("bag.png"));
    // The hash covers the staged file's bytes, not its decoded pixels.
    QCOMPARE(asset.value("content_hash").toString(), sha256_hex(png_bytes(Qt::red)));
    QVERIFY(QFile::exists(thumbnail_path(id, f->library()->thumb_dir)));
    QCOMPARE(f->library()->asset_folder_ids(id), QList<qint64>{f.leather});

    // Compared byte for byte, so key order, spacing and unescaped Chinese text are all part of the
    // expected answer.
    QCOMPARE(test::read_file(d.result),
             QStringLiteral(R"({"status": "saved", "asset_id": %1, "folder_name": "皮料"})").arg(id).toUtf8());
    QVERIFY(!QFile::exists(d.path));
    // The image may be deleted a little later than the draft, so this check polls while events are
    // processed.
    QTRY_VERIFY(!QFile::exists(d.image));
    QCOMPARE(f->current_nav, "folder:" + QString::number(f.leather));
    QCOMPARE(f.current_row_key(), f->current_nav);
    QCOMPARE(f.status(), QString("已保存到栖木：皮料"));
    QVERIFY(!f->details->draft_mode());
    for (QShortcut* shortcut : f->_capture_shortcuts) QVERIFY(!shortcut->isEnabled());
    QVERIFY(f->boxes.isEmpty());
}

// The column "change" names the edit refusals makes, "message" is the start of the expected error,
// and "rejection" tells whether a result file must be written. A path that is outside staging, has
// the wrong suffix or names no file gets an error box but no result file.
void TestMainWindowCapture::refusals_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");  // empty: the draft is taken
    QTest::addColumn<bool>("rejection");
    QTest::newRow("outside staging") << "outside"
                                     << "采集草稿路径不在栖木临时目录中" << false;
    QTest::newRow("not json") << "txt"
                              << "采集草稿路径不在栖木临时目录中" << false;
    // The suffix test ignores case, so a draft named with ".JSON" is accepted.
    QTest::newRow("capital suffix taken") << "JSON"
                                          << "" << false;
    QTest::newRow("missing") << "missing"
                             << "采集草稿不存在或元数据过大" << false;
    // The limit is inclusive: 1048576 bytes (1024 * 1024) pass, and the next row, one byte longer,
    // is refused.
    QTest::newRow("1048576 bytes taken") << "size:1048576"
                                         << "" << false;
    QTest::newRow("1048577 bytes") << "size:1048577"
                                   << "采集草稿不存在或元数据过大" << true;
    // An empty message together with a rejection marks the parse failure: the draft is refused,
    // but the parser's wording is not pinned.
    QTest::newRow("not json text") << "garbage"
                                   << "" << true;
    QTest::newRow("not an object") << "array"
                                   << "采集草稿格式无效" << true;
    QTest::newRow("unknown state") << "state"
                                   << "采集草稿状态无效" << true;
    QTest::newRow("image outside") << "image_outside"
                                   << "采集图片临时文件不在栖木临时目录中" << true;
    QTest::newRow("ready without image") << "no_image"
                                         << "采集图片临时文件无效" << true;
    QTest::newRow("empty result path") << "result_empty"
                                       << "采集结果路径为空" << true;
    QTest::newRow("result outside") << "result_outside"
                                    << "采集结果路径无效" << true;
    // This path looks as if it lies inside staging but leads out of it through a link, so
    // comparing path text alone would not catch it.
    QTest::newRow("result through link") << "result_link"
                                         << "采集结果路径无效" << true;
}

// Starts from a valid draft and spoils one thing per row, so a refusal can only come from that
// change.
void TestMainWindowCapture::refusals() {
    QFETCH(QString, change);
    QFETCH(QString, message);
    QFETCH(bool, rejection);
    Fixture f;
    const QString id = hex_id(7);
    Draft d = write_draft(id, "ready");
    Json draft = read_json_file(d.path);
    const QString outside = f.root.file("elsewhere");
    QDir().mkpath(outside);
    QString path = d.path;
    // Separates the parse failure from the accepted rows, since both have an empty message.
    bool refused_parse = false;
    if (change == "outside") {
        path = QDir(outside).filePath(id + ".json");
        // A copy is used, so the content is still valid and only the location is wrong.
        QFile::copy(d.path, path);
    } else if (change == "txt" || change == "JSON") {
        path = staging(id + "." + change);
        QFile::rename(d.path, path);
    } else if (change == "missing") {
        QFile::remove(d.path);
    } else if (change.startsWith("size:")) {
        QByteArray bytes = capture_json_text(draft);
        // Trailing spaces keep the JSON valid while bringing the file to the exact size. A draft
        // of 600 bytes would get 1047976 spaces to reach 1048576.
        bytes.append(QByteArray(change.mid(5).toInt() - bytes.size(), ' '));
        test::write_file(d.path, bytes);
    } else if (change == "garbage") {
        test::write_file(d.path, "{\"state\": ");
        refused_parse = true;
    } else if (change == "array") {
        test::write_file(d.path, "[1, 2]");
    } else {
        if (change == "state") draft["state"] = "done";
        if (change == "image_outside") {
            const QString image = QDir(outside).filePath("bag.png");
            // The image exists and is a real PNG, so its location is the only possible reason for
            // refusal.
            test::write_file(image, png_bytes(Qt::red));
            draft["image_path"] = to_std(image);
        }
        if (change == "no_image") QFile::remove(d.image);
        if (change == "result_empty") draft["result_path"] = "";
        if (change == "result_outside") draft["result_path"] = to_std(QDir(outside).filePath(id + ".result.json"));
        if (change == "result_link") {
            QFile::link(outside, staging("link"));
            draft["result_path"] = to_std(staging("link/" + id + ".result.json"));
        }
        test::write_file(d.path, capture_json_text(draft));
    }
    // Taken after the edit and before the call, to prove later that a refusal leaves the draft
    // file as it was.
    const QByteArray before = test::read_file(path);

    f->receive_capture_draft(path);

    if (message.isEmpty() && !refused_parse) {
        QVERIFY(f->boxes.isEmpty());
        QVERIFY(f->capture_draft.has_value());
        // An accepted draft has no answer yet; the result file appears only once the draft is
        // saved or cancelled.
        QVERIFY(!QFile::exists(d.result));
        return;
    }
    QVERIFY(!f->capture_draft.has_value());
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes.first().title, QString("网页采集失败"));
    const QString text = f->boxes.first().text;
    QVERIFY2(text.startsWith("无法读取浏览器采集内容：" + message), qPrintable(text));
    QVERIFY(text.contains("\n\n日志："));
    // Nothing the draft names is touched, and nothing is written outside the staging folder.
    QCOMPARE(test::read_file(path), before);
    if (change != "no_image" && change != "missing") QVERIFY(QFile::exists(d.image));
    // The outside folder may hold only what the test itself put there; for "result_outside" that
    // means it must still be empty.
    QCOMPARE(QDir(outside).entryList(QDir::Files), change == "outside"         ? QStringList{id + ".json"}
                                                   : change == "image_outside" ? QStringList{"bag.png"}
                                                                               : QStringList{});
    QStringList expected_files;
    if (rejection) {
        // The reason is the first line of the box text without its fixed prefix. Taking it from
        // the box lets the parse failure be checked too, whatever its wording.
        const QString reason = text.section('\n', 0, 0).mid(QString("无法读取浏览器采集内容：").size());
        // The answer is expected at the draft's own id in staging even when result_path is empty,
        // points elsewhere or cannot be parsed. It therefore cannot depend on that field.
        QCOMPARE(test::read_file(d.result),
                 QStringLiteral(R"({"status": "DRAFT_REJECTED", "reason": "%1"})").arg(reason).toUtf8());
    } else {
        QVERIFY(!QFile::exists(d.result));
    }

    // A draft that passes the checks later takes back the unread rejection.
    if (rejection) {
        write_draft(id, "ready");
        f->boxes.clear();
        f->receive_capture_draft(d.path);
        QVERIFY(f->capture_draft.has_value());
        QVERIFY(!QFile::exists(d.result));
    }
}

// The queue holds paths, not contents, so a draft that changes while it waits opens with what is
// on disk when its turn comes.
void TestMainWindowCapture::second_draft_queues_once() {
    Fixture f;
    const Draft first = write_draft(hex_id(1), "ready");
    const Draft second = write_draft(hex_id(2), "loading");
    f->receive_capture_draft(first.path);
    f->receive_capture_draft(second.path);
    QCOMPARE(f.status(), QString("另有 1 个网页采集任务正在排队"));
    write_draft(hex_id(2), "ready", png_bytes(Qt::green));
    // The second notice for a path already waiting must not add another entry, so the count stays
    // at 1.
    f->receive_capture_draft(second.path);
    // Entries are resolved paths, so the expected value goes through the same function before the
    // comparison.
    QCOMPARE(f->capture_queue, QStringList{resolved_capture_path(second.path)});
    QCOMPARE(f.status(), QString("另有 1 个网页采集任务正在排队"));
    QCOMPARE(f->capture_draft->value("id").toString(), first.id);

    f->_cancel_capture_draft();
    QCOMPARE(test::read_file(first.result),
             QByteArray(R"({"status": "cancelled", "reason": "用户取消", "folder_name": ""})"));
    // The queued draft opens on the next turn, in its state on disk now.
    QTRY_VERIFY(f->capture_draft.has_value());
    QCOMPARE(f->capture_draft->value("id").toString(), second.id);
    QCOMPARE(f->capture_draft->value("state").toString(), QString("ready"));
    QCOMPARE(f->collection_title->text(), QString("网页采集待保存"));
    QVERIFY(f->capture_queue.isEmpty());

    f->_save_capture_draft();
    QVERIFY(!f->capture_draft.has_value());
    QVERIFY(test::read_file(second.result).startsWith(R"({"status": "saved", "asset_id": )"));
}

// A second notice for the draft that is already open updates it in place instead of queueing it,
// and must not overwrite what the user has typed.
void TestMainWindowCapture::loading_then_ready_keeps_typed_fields() {
    Fixture f;
    const Draft d = write_draft(hex_id(3), "loading");
    f->receive_capture_draft(d.path);
    QCOMPARE(f->collection_title->text(), QString("正在载入网页图片……"));
    QCOMPARE(f.status(), QString("正在载入网页图片……"));
    f->details->line_field("name")->setText("Typed name");
    f->details->line_field("color_tags")->setText("棕");

    // Saving during "loading" is refused with a status message; the draft stays open and nothing
    // is stored.
    QTest::keyClick(f.window.get(), Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(f.status(), QString("网页图片尚未载入完成，暂时不能保存"));
    QVERIFY(f->capture_draft.has_value());
    QVERIFY(f->library()->all_records().isEmpty());

    // Read before the second notice, so a higher number afterwards proves that a new image load
    // was started.
    const int generation = f->capture_preview->load_generation();
    write_draft(hex_id(3), "ready");
    f->receive_capture_draft(d.path);
    QCOMPARE(f.status(), QString("网页图片下载完成，正在生成预览"));
    QVERIFY(f->capture_preview->load_generation() > generation);
    QCOMPARE(f->details->line_field("name")->text(), QString("Typed name"));
    QCOMPARE(f->details->line_field("color_tags")->text(), QString("棕"));
    // The preview is loaded asynchronously, so both the pixmap and the final title are polled for.
    QTRY_VERIFY(!f->capture_preview->pixmap().isNull());
    QTRY_COMPARE(f->collection_title->text(), QString("网页采集待保存"));

    f->_save_capture_draft();
    // value(0) yields an empty record if nothing was saved, so the comparisons below fail cleanly
    // instead of reading past the end of the list.
    const QVariantMap asset = f->library()->all_records().value(0);
    QCOMPARE(asset.value("name").toString(), QString("Typed name"));
    QCOMPARE(asset.value("color_tags").toString(), QString("棕"));
}

void TestMainWindowCapture::loading_then_error_then_cancel() {
    Fixture f;
    // Starting in a folder other than the default makes the return after cancelling visible in
    // current_nav.
    f.click("folder:" + QString::number(f.samples));
    const Draft d = write_draft(hex_id(4), "loading");
    f->receive_capture_draft(d.path);
    write_draft(hex_id(4), "error");
    f->receive_capture_draft(d.path);
    QCOMPARE(f.status(), QString("网页图片载入失败，未写入资料库"));
    QCOMPARE(f->capture_preview->status_label()->text(), QString("网页图片载入失败"));
    // A failed download leaves the draft open, and Escape still ends it with the ordinary
    // cancelled answer.
    QTest::keyClick(f.window.get(), Qt::Key_Escape);
    QVERIFY(!f->capture_draft.has_value());
    QCOMPARE(test::read_file(d.result),
             QByteArray(R"({"status": "cancelled", "reason": "用户取消", "folder_name": ""})"));
    QVERIFY(!QFile::exists(d.path));
    QCOMPARE(f.status(), QString("已取消网页采集，未写入资料库"));
    QCOMPARE(f->current_nav, "folder:" + QString::number(f.samples));
    QVERIFY(f->library()->all_records().isEmpty());
}

// Both drafts use the default red image, so their bytes match and the second save has to ask what
// to do.
void TestMainWindowCapture::duplicate_saved_anyway_is_numbered() {
    Fixture f;
    const Draft first = write_draft(hex_id(5), "ready");
    f->receive_capture_draft(first.path);
    f->_save_capture_draft();
    const Draft again = write_draft(hex_id(6), "ready");
    f->receive_capture_draft(again.path);
    f->answer = "仍然保存一份";
    f->_save_capture_draft();
    QCOMPARE(f->boxes.size(), 1);
    // Records are listed newest first, so the original is last and the new copy is first.
    const qint64 existing = f->library()->all_records().last().value("id").toLongLong();
    QCOMPARE(f->boxes.first().text, QString("该图片已存在于栖木"));
    QCOMPARE(f->boxes.first().informative, QStringLiteral("已存在素材 #%1，请选择处理方式。").arg(existing));
    QStringList buttons = f->boxes.first().buttons;
    // Both lists are sorted because only the set of buttons and their roles matters, not the order
    // the box returns them in.
    buttons.sort();
    const QStringList roles = {QStringLiteral("打开已有素材:%1").arg(QMessageBox::AcceptRole),
                               QStringLiteral("仍然保存一份:%1").arg(QMessageBox::ActionRole),
                               QStringLiteral("取消:%1").arg(QMessageBox::RejectRole)};
    QStringList expected = roles;
    expected.sort();
    QCOMPARE(buttons, expected);
    const QList<AssetRecord> all = f->library()->all_records();
    QCOMPARE(all.size(), 2);
    // "bag.png" is already taken, so the second copy is stored under a numbered name.
    QCOMPARE(QFileInfo(all.first().value("image_path").toString()).fileName(), QString("bag (1).png"));
    QVERIFY(test::read_file(again.result).startsWith(R"({"status": "saved")"));

    // "取消" keeps the draft open and stores nothing.
    const Draft third = write_draft(hex_id(8), "ready");
    f->receive_capture_draft(third.path);
    f->answer = "取消";
    f->_save_capture_draft();
    QVERIFY(f->capture_draft.has_value());
    QCOMPARE(f->library()->all_records().size(), 2);
    // No answer may be written yet, because the draft is still waiting for a decision.
    QVERIFY(!QFile::exists(third.result));
}

void TestMainWindowCapture::duplicate_in_trash_is_opened() {
    Fixture f;
    const Draft first = write_draft(hex_id(5), "ready");
    f->receive_capture_draft(first.path);
    f->_save_capture_draft();
    const qint64 existing = f->library()->all_records().first().value("id").toLongLong();
    // The record is changed directly in the library, behind the window's back, so refresh_library
    // is needed to bring the window up to date.
    f->library()->move_to_trash({existing});
    f->refresh_library();
    const Draft again = write_draft(hex_id(6), "ready");
    f->receive_capture_draft(again.path);
    f->answer = "打开已有素材";
    f->_save_capture_draft();
    QVERIFY(!f->capture_draft.has_value());
    QCOMPARE(
        test::read_file(again.result),
        QStringLiteral(R"({"status": "duplicate_opened", "asset_id": %1, "folder_name": ""})").arg(existing).toUtf8());
    // The match lies in the trash, so opening it has to switch the view there before it can be
    // selected in the grid.
    QCOMPARE(f->current_nav, QString("trash"));
    QCOMPARE(f.current_row_key(), QString("trash"));
    QCOMPARE(f->grid->selected_ids(), QList<qint64>{existing});
    QCOMPARE(f.status(), QString("该图片已存在于栖木，已打开已有素材"));
    // all_records also counts trashed records, so a size of 1 shows that no second copy was
    // stored.
    QCOMPARE(f->library()->all_records().size(), 1);
    QVERIFY(!QFile::exists(again.path));
    QTRY_VERIFY(!QFile::exists(again.image));
}

// Unlike a refused draft, which stays on disk untouched, this one is answered with a bare status
// and deleted together with its image, and no box is shown.
void TestMainWindowCapture::read_only_library_answers_status_alone() {
    Fixture f;
    f->library()->set_writable(false);
    const Draft d = write_draft(hex_id(9), "ready");
    f->receive_capture_draft(d.path);
    QVERIFY(!f->capture_draft.has_value());
    QCOMPARE(test::read_file(d.result), QByteArray(R"({"status": "LIBRARY_READ_ONLY"})"));
    QVERIFY(!QFile::exists(d.path));
    QVERIFY(!QFile::exists(d.image));
    QVERIFY(f->boxes.isEmpty());
}

void TestMainWindowCapture::stale_target_folder_is_refused() {
    Fixture f;
    qint64 system_folder = 0;
    {
        // The system folder's id is read straight from the database. The block ends the statement
        // first and then its connection, before the window is used again.
        LibraryRepository::Connection connection = f->library()->_connection();
        SQLite::Statement q(connection.db(), "SELECT id FROM folders WHERE is_system = 1");
        QVERIFY(q.executeStep());
        system_folder = q.getColumn(0).getInt64();
    }
    const Draft d = write_draft(hex_id(10), "ready");
    f->receive_capture_draft(d.path);
    // A valid target is set first, so the loop can tell an unchanged target from one that was
    // reset.
    f->_select_capture_target(f.samples);
    // Covers both ways a target can be unusable: a folder that exists but belongs to the system,
    // and an id that no folder has.
    for (const qint64 stale : {system_folder, qint64(9999)}) {
        f->_select_capture_target(stale);
        QCOMPARE(f.status(), QString("目标文件夹不可用"));
        QCOMPARE(f->capture_target_folder_id, std::optional<qint64>(f.samples));
        QCOMPARE(f->collection_count->text(), QString("目标：样品"));
        QCOMPARE(f.current_row_key(), "folder:" + QString::number(f.samples));
    }
}

// The place to return to is fixed when the draft arrives. The clicks made while it is open change
// only the target, so cancelling leads back to the leather folder and not to the samples folder or
// uncategorized.
void TestMainWindowCapture::cancel_returns_to_place_before_draft() {
    Fixture f;
    f.click("folder:" + QString::number(f.leather));
    const Draft d = write_draft(hex_id(11), "ready");
    f->receive_capture_draft(d.path);
    f.click("folder:" + QString::number(f.samples));
    f.click("uncategorized");
    // A missing folder id stands for the uncategorized target.
    QCOMPARE(f->capture_target_folder_id, std::nullopt);
    f->_cancel_capture_draft();
    QCOMPARE(f->current_nav, "folder:" + QString::number(f.leather));
    QCOMPARE(f.current_row_key(), f->current_nav);
    QCOMPARE(f->content_stack->currentWidget() == f->capture_preview, false);
}

// The real native-messaging host, as a separate process on a private bridge port, hands a
// capture to the window of this test and relays its answer.
void TestMainWindowCapture::host_round_trip() {
    Fixture f;
    // Done before the server starts and the host is launched, so that both ends meet on the same
    // port.
    test::use_private_capture_port();
    const QString token = QStringLiteral("tok_") + QString(40, 'k');
    Json auth = Json::object();
    auth["token"] = to_std(token);
    auth["created_at"] = "2026-01-01T00:00:00+0000";
    // The requests built below carry the same token that is stored here.
    write_capture_json(capture_auth_path(), auth, true);

    // The server's callback uses relay, mutex and remove_image by reference. They are declared
    // before the server and so outlive it.
    DesktopRequestRelay relay;
    std::mutex mutex;
    bool remove_image = false;
    DesktopCaptureServer server([&](const QString& type, const QString& path, bool activate) {
        {
            // The flag is set by the test body while the server may be calling in, so both sides
            // take the lock. The lock is released before the relay is called, so it is not held
            // while the draft is passed on.
            std::lock_guard lock(mutex);
            // Deletes the image after the host has written the draft but before the window reads
            // it, turning a valid capture into a ready draft without an image.
            if (remove_image) QFile::remove(json_text(read_json_file(path), "image_path"));
        }
        relay.receive_from_server(type, path, activate);
    });
    server.start();
    relay.hand_over(f.window.get());

    // Returns while the host is still running. The window answers from this thread, so waiting
    // here for the process to end would block the very answer it needs.
    auto run_capture = [&](const QColor& colour) {
        Json request = Json::object();
        request["type"] = "capture";
        request["extension_id"] = to_std(configured_extension_id());
        request["token"] = to_std(token);
        request["trace_id"] = "trace-e2e";
        request["image_base64"] = png_bytes(colour).toBase64().toStdString();
        request["mime_type"] = "image/png";
        request["filename"] = "tote.png";
        Json metadata = Json::object();
        metadata["source_title"] = "Tote";
        request["metadata"] = metadata;
        const QByteArray body = to_json_text(request);
        // Native messaging puts a 4-byte length before the JSON, written here with the lowest byte
        // first: a body of 300 bytes is sent as 2C 01 00 00.
        const quint32 n = quint32(body.size());
        QByteArray framed;
        framed.append(char(n & 0xff))
            .append(char((n >> 8) & 0xff))
            .append(char((n >> 16) & 0xff))
            .append(char(n >> 24));
        auto process = std::make_unique<QProcess>();
        process->start(test::helper_program(), {QStringLiteral("--native-messaging")});
        process->waitForStarted(5000);
        process->write(framed + body);
        // Closing the input tells the host that no further message follows.
        process->closeWriteChannel();
        return process;
    };
    // Skips the 4-byte length in front of the reply; output too short to hold a body gives a null
    // value. It drains the output, so call it once per process.
    auto reply_of = [](QProcess& process) {
        const QByteArray raw = process.readAllStandardOutput();
        return raw.size() > 4 ? parse_json(raw.mid(4)) : Json();
    };

    std::unique_ptr<QProcess> host = run_capture(Qt::magenta);
    QTRY_VERIFY_WITH_TIMEOUT(f->capture_draft.has_value(), 20000);
    QCOMPARE(f->capture_draft->value("trace_id").toString(), QString("trace-e2e"));
    QCOMPARE(host->state(), QProcess::Running);  // waiting for the answer
    f->_save_capture_draft();
    QTRY_COMPARE_WITH_TIMEOUT(host->state(), QProcess::NotRunning, 20000);
    QCOMPARE(host->exitCode(), 0);
    const qint64 id = f->library()->all_records().first().value("id").toLongLong();
    // The host passes on the window's answer with "ok" added in front. No folder was chosen, so
    // the name is that of the uncategorized place.
    QCOMPARE(QString::fromUtf8(to_json_text(reply_of(*host))),
             QStringLiteral(R"({"ok": true, "status": "saved", "asset_id": %1, "folder_name": "未分类"})").arg(id));

    // A draft the window refuses is answered at once with the window's reason.
    {
        std::lock_guard lock(mutex);
        remove_image = true;
    }
    host = run_capture(Qt::cyan);
    QTRY_COMPARE_WITH_TIMEOUT(host->state(), QProcess::NotRunning, 30000);
    QCOMPARE(host->exitCode(), 1);
    const Json refused = reply_of(*host);
    QCOMPARE(refused["ok"].get<bool>(), false);
    // The text matches the "ready without image" row of refusals, which shows that the window's
    // reason reaches the caller unchanged.
    QCOMPARE(json_text(refused, "error"), QString("采集图片临时文件无效"));
    QCOMPARE(f->boxes.size(), 1);
    QVERIFY(!f->capture_draft.has_value());
    QVERIFY(
        test::read_file(native_host_log_path()).contains("result type=capture success=false status=DRAFT_REJECTED"));
    // Both answers must have been cleared away once delivered, so no result file may remain in
    // staging.
    const QStringList left = QDir(capture_staging_dir()).entryList({"*.result.json"}, QDir::Files);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
    server.stop();
}

// The moc include below is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
QIMU_TEST_MAIN_IN_PARTS(TestMainWindowCapture)
#include "tst_main_window_capture.moc"
