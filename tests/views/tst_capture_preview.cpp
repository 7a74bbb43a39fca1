/*
 * Exercises CapturePreviewWidget through its texts, save buttons, signals and the staged files it
 * deletes. Most tests write a PNG into a temporary data root, hand the page a draft and let the
 * event loop run until the decode result arrives. Until then the save buttons stay off;
 * preview_ready opens them as far as the write permissions allow, and preview_failed leaves them
 * closed. A later call on the page makes a running decode stale, and cancel_loading() with a path
 * also deletes that file, at once or after a retry.
 */
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include "core/image_codec.h"
#include "core/json.h"
#include "test_support.h"
#include "views/capture_preview.h"

using namespace qimu;

namespace {

// The picture is one flat colour, and tests tell images apart by their size alone. The returned
// path is what goes into a draft.
QString write_png(const QString& path, QSize size) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(QColor(120, 80, 40));
    return test::write_file(path, encode_png(image));
}

// The trace comes back as the first argument of preview_ready and preview_failed, which lets a
// test see which draft a result belongs to. The state is "ready" even where the draft goes to
// set_loading(), because the method called decides what the page shows.
Json draft_with(const QString& image_path, Json metadata = Json::object(), const QString& trace = "trace-1") {
    Json draft = Json::object();
    draft["id"] = "0123456789abcdef0123456789abcdef";
    draft["trace_id"] = to_std(trace);
    draft["state"] = "ready";
    draft["image_path"] = to_std(image_path);
    draft["metadata"] = std::move(metadata);
    return draft;
}

// The order is save, board, task, project, and the permission table lists its expected values in
// the same order.
QList<bool> save_states(const CapturePreviewWidget& page) {
    return {page.save_button()->isEnabled(), page.save_board_button()->isEnabled(),
            page.save_task_button()->isEnabled(), page.save_project_button()->isEnabled()};
}

// Expected whenever no decoded image is shown, and also with an image when the library is
// read-only.
const QList<bool> NONE{false, false, false, false};

}  // namespace

// QtTest runs each private slot as a test, apart from init(), cleanup() and the slots ending in
// _data, which supply the rows for the test of the same name. A renamed test needs its _data slot
// renamed with it.
class TestCapturePreview : public QObject {
    Q_OBJECT
private slots:
    void init() { root_ = std::make_unique<test::TempDataRoot>(); }
    void cleanup() {
        // Work left in the pool could still be reading a staged file, so it has to finish before
        // the folder is removed.
        QThreadPool::globalInstance()->waitForDone();
        root_.reset();
    }

    void layout_and_initial_state() {
        CapturePreviewWidget page;
        QCOMPARE(page.objectName(), QStringLiteral("capturePreview"));
        QCOMPARE(page.status_label()->text(), QStringLiteral("网页采集待保存"));
        QCOMPARE(save_states(page), NONE);
        // Cancelling is possible before any draft was set, so the user can always leave the page.
        QVERIFY(page.cancel_button()->isEnabled());
        QSignalSpy cancel(&page, &CapturePreviewWidget::cancel_requested);
        page.cancel_button()->click();
        QCOMPARE(cancel.count(), 1);
    }

    void texts_before_decode_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QByteArray>("draft");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("info");
        // With both domains present, source_domain wins: a.com is shown and b.com is not.
        QTest::newRow("loading, source site")
            << "loading" << QByteArray(R"({"metadata":{"source_domain":"a.com","domain":"b.com"}})")
            << "正在载入网页图片……"
            << "来源：a.com\n图片尚未下载，也未写入资料库";
        QTest::newRow("loading, domain only")
            << "loading" << QByteArray(R"({"metadata":{"domain":"b.com"}})") << "正在载入网页图片……"
            << "来源：b.com\n图片尚未下载，也未写入资料库";
        // Metadata that is null instead of an object must not throw. It counts as having no
        // domain.
        QTest::newRow("loading, no metadata") << "loading" << QByteArray(R"({"metadata":null})") << "正在载入网页图片……"
                                              << "来源：未知网站\n图片尚未下载，也未写入资料库";
        QTest::newRow("error, message") << "error" << QByteArray(R"({"error_message":"图片太大"})")
                                        << "网页图片载入失败"
                                        << "图片太大\n未生成素材记录";
        // An empty message is treated like a missing one and replaced by the default text.
        QTest::newRow("error, default") << "error" << QByteArray(R"({"error_message":""})") << "网页图片载入失败"
                                        << "网页图片下载失败\n未生成素材记录";
        // The original size takes precedence over the received one, so 1200 × 900 is shown and not
        // 800 × 600.
        QTest::newRow("ready, original size")
            << "ready"
            << QByteArray(R"({"metadata":{"source_domain":"a.com","original_width":1200,"original_height":900,
                               "received_width":800,"received_height":600}})")
            << "正在解码网页图片……"
            << "1200 × 900 像素  ·  来源：a.com\n图片尚未写入资料库";
        // An original width of 0 counts as unknown, and the received 800 × 600 is used in its
        // place.
        QTest::newRow("ready, received size")
            << "ready" << QByteArray(R"({"metadata":{"original_width":0,"received_width":800,
                                                                 "received_height":600}})")
            << "正在解码网页图片……"
            << "800 × 600 像素  ·  来源：未知网站\n图片尚未写入资料库";
        // Unlike the loading text, the ready text does not fall back to "domain", so b.com is
        // ignored and the site is unknown.
        QTest::newRow("ready, no size, domain only")
            << "ready" << QByteArray(R"({"metadata":{"domain":"b.com"}})") << "正在解码网页图片……"
            << "0 × 0 像素  ·  来源：未知网站\n图片尚未写入资料库";
        // Numbers written as text are converted and anything else becomes 0: "640" gives 640 and
        // "tall" gives 0.
        QTest::newRow("ready, sizes as text or junk")
            << "ready" << QByteArray(R"({"metadata":{"original_width":"640","original_height":"tall"}})")
            << "正在解码网页图片……"
            << "640 × 0 像素  ·  来源：未知网站\n图片尚未写入资料库";
    }
    void texts_before_decode() {
        QFETCH(QString, state);
        QFETCH(QByteArray, draft);
        QFETCH(QString, status);
        QFETCH(QString, info);
        CapturePreviewWidget page;
        const Json value = parse_json(draft);
        if (state == "loading") page.set_loading(value);
        if (state == "error") page.set_error(value);
        if (state == "ready") page.set_draft(value);
        // No event is processed between the set call and these checks, so the ready rows still see
        // the decoding text before a queued result can replace it.
        QCOMPARE(page.status_label()->text(), status);
        QCOMPARE(page.info_label()->text(), info);
        QCOMPARE(save_states(page), NONE);
        QVERIFY(page.pixmap().isNull());
        // Lets a decode started by a ready row finish while the page still exists.
        QTRY_COMPARE(page.running_decodes(), 0);
    }

    void ready_after_decode_data() {
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("status");
        QTest::newRow("no warning") << ""
                                    << "网页采集待保存";
        // A warning from the metadata is appended to the status after a middle dot; without one
        // the status has no separator either.
        QTest::newRow("warning") << "已压缩"
                                 << "网页采集待保存 · 已压缩";
    }
    void ready_after_decode() {
        QFETCH(QString, warning);
        QFETCH(QString, status);
        const QString path = write_png(root_->file("staging/a.png"), QSize(64, 48));
        CapturePreviewWidget page;
        page.resize(800, 600);
        QSignalSpy ready(&page, &CapturePreviewWidget::preview_ready);
        QSignalSpy failed(&page, &CapturePreviewWidget::preview_failed);
        Json metadata{{"source_domain", "shop.example"},
                      {"received_width", 64},
                      {"received_height", 48},
                      {"capture_warning", to_std(warning)}};
        // Lower bound for the two times in preview_ready. Both are milliseconds since the epoch,
        // and the image can't be visible before it is decoded.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        page.set_draft(draft_with(path, metadata));
        // set_draft() returns before the decode result is handled, so the page shows the decoding
        // text until the event loop runs.
        QCOMPARE(page.status_label()->text(), QStringLiteral("正在解码网页图片……"));
        QTRY_COMPARE(ready.count(), 1);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(ready.at(0).at(0).toString(), QStringLiteral("trace-1"));
        const qint64 decoded = ready.at(0).at(1).toLongLong();
        const qint64 visible = ready.at(0).at(2).toLongLong();
        QVERIFY(before <= decoded && decoded <= visible);
        QCOMPARE(page.status_label()->text(), status);
        QCOMPARE(page.info_label()->text(), QStringLiteral("64 × 48 像素  ·  来源：shop.example\n图片尚未写入资料库"));
        // pixmap() is the decoded image at its own size, while the label holds a copy scaled to
        // fit.
        QCOMPARE(page.pixmap().size(), QSize(64, 48));
        QVERIFY(!page.image_label()->pixmap().isNull());
        QCOMPARE(save_states(page), (QList<bool>{true, true, true, true}));
        QCOMPARE(page.running_decodes(), 0);
        QVERIFY(QFileInfo::exists(path));  // the page only shows; it deletes nothing by itself
    }

    // Library access is needed by all four buttons, since each of them saves the image first.
    // Board access affects only the board button, and workflow access affects both the task and
    // the project button. With workflow read-only the result is therefore true, true, false,
    // false.
    void permission_table_data() {
        QTest::addColumn<bool>("library");
        QTest::addColumn<bool>("board");
        QTest::addColumn<bool>("workflow");
        QTest::addColumn<QList<bool>>("enabled");  // 保存到栖木, 灵感板, 待办, 打板项目
        QTest::newRow("all writable") << true << true << true << QList<bool>{true, true, true, true};
        QTest::newRow("board read-only") << true << false << true << QList<bool>{true, false, true, true};
        QTest::newRow("workflow read-only") << true << true << false << QList<bool>{true, true, false, false};
        QTest::newRow("library read-only") << false << true << true << NONE;
        QTest::newRow("nothing writable") << false << false << false << NONE;
    }
    void permission_table() {
        QFETCH(bool, library);
        QFETCH(bool, board);
        QFETCH(bool, workflow);
        QFETCH(QList<bool>, enabled);
        const QString path = write_png(root_->file("staging/p.png"), QSize(20, 20));

        // Set before the decode: applied when the image appears, never earlier.
        CapturePreviewWidget before;
        before.set_write_permissions(library, board, workflow);
        QCOMPARE(save_states(before), NONE);
        QSignalSpy ready(&before, &CapturePreviewWidget::preview_ready);
        before.set_draft(draft_with(path));
        // Permissions alone open nothing: the draft is set, but its image is not decoded yet.
        QCOMPARE(save_states(before), NONE);
        QTRY_COMPARE(ready.count(), 1);
        QCOMPARE(save_states(before), enabled);

        // Changed while an image is shown: applied at once, and reversible.
        CapturePreviewWidget after;
        QSignalSpy ready_after(&after, &CapturePreviewWidget::preview_ready);
        after.set_draft(draft_with(path));
        QTRY_COMPARE(ready_after.count(), 1);
        after.set_write_permissions(library, board, workflow);
        QCOMPARE(save_states(after), enabled);
        // Granting everything again must bring back all four buttons, so a refusal may not outlast
        // the call that set it.
        after.set_write_permissions(true, true, true);
        QCOMPARE(save_states(after), (QList<bool>{true, true, true, true}));

        // Without an image nothing is offered, whatever the permissions.
        after.set_loading(draft_with({}));
        // Going back to loading drops the image shown before and closes the buttons, although all
        // permissions were just granted.
        QCOMPARE(save_states(after), NONE);
        // Updating the permissions re-evaluates the buttons, and that must not open them while
        // there is no image.
        after.set_write_permissions(library, board, workflow);
        QCOMPARE(save_states(after), NONE);
        QVERIFY(after.cancel_button()->isEnabled());
    }

    // Clicking only emits the matching signal. Saving is left to the receiver, so the staged file
    // must still be there afterwards with nothing added beside it.
    void buttons_only_emit() {
        const QString path = write_png(root_->file("staging/b.png"), QSize(20, 20));
        CapturePreviewWidget page;
        QSignalSpy ready(&page, &CapturePreviewWidget::preview_ready);
        page.set_draft(draft_with(path));
        QTRY_COMPARE(ready.count(), 1);
        QSignalSpy save(&page, &CapturePreviewWidget::save_requested);
        QSignalSpy board(&page, &CapturePreviewWidget::save_board_requested);
        QSignalSpy task(&page, &CapturePreviewWidget::save_task_requested);
        QSignalSpy project(&page, &CapturePreviewWidget::save_project_requested);
        page.save_button()->click();
        page.save_board_button()->click();
        page.save_task_button()->click();
        page.save_project_button()->click();
        // The casts are needed because the spies may count in a wider type, which braces refuse to
        // narrow to int.
        QCOMPARE((QList<int>{int(save.count()), int(board.count()), int(task.count()), int(project.count())}),
                 (QList<int>{1, 1, 1, 1}));
        QCOMPARE(QDir(root_->file("staging")).entryList(QDir::Files), QStringList{"b.png"});
    }

    void decode_failure_data() {
        QTest::addColumn<QByteArray>("bytes");  // empty: no file at all
        QTest::addColumn<QString>("error_start");
        QTest::newRow("missing file") << QByteArray() << "图片文件不存在：";
        QTest::newRow("not an image") << QByteArray("definitely not a picture") << "不支持的图片格式";
        // The first 120 bytes still hold the PNG signature and header, so the format is recognised
        // and the failure comes from the incomplete pixel data. That gives a different message
        // from bytes that are no image.
        QTest::newRow("truncated png") << encode_png(QImage(QSize(300, 300), QImage::Format_RGBA8888)).left(120)
                                       << "图片无法解码";
    }
    void decode_failure() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error_start);
        const QString path = root_->file("staging/broken.png");
        // Empty bytes stand for the missing file: the path goes into the draft but nothing is
        // written there.
        if (!bytes.isEmpty()) test::write_file(path, bytes);
        CapturePreviewWidget page;
        QSignalSpy ready(&page, &CapturePreviewWidget::preview_ready);
        QSignalSpy failed(&page, &CapturePreviewWidget::preview_failed);
        page.set_draft(draft_with(path, Json::object(), "t-9"));
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(ready.count(), 0);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("t-9"));
        const QString error = failed.at(0).at(1).toString();
        // Only the start is compared because the message may go on with details, as the one for a
        // missing file does after its colon.
        QVERIFY2(error.startsWith(error_start), qPrintable(error));
        QCOMPARE(page.status_label()->text(), QStringLiteral("网页图片载入失败"));
        // The page shows the same error that the signal carries, followed by the note that no
        // record was made.
        QCOMPARE(page.info_label()->text(), error + QStringLiteral("\n未生成素材记录"));
        QCOMPARE(save_states(page), NONE);
        QVERIFY(page.pixmap().isNull());
    }

    void stale_results_are_ignored_data() {
        QTest::addColumn<QString>("then");
        QTest::newRow("error for the same capture") << "error";
        QTest::newRow("loading again") << "loading";
        QTest::newRow("cancelled") << "cancel";
        QTest::newRow("a newer draft") << "draft";
    }
    void stale_results_are_ignored() {
        QFETCH(QString, then);
        // The sizes differ so that the pixmap shows which file won: 30 × 20 for the old draft, 10
        // × 40 for the new one.
        const QString first = write_png(root_->file("staging/first.png"), QSize(30, 20));
        const QString second = write_png(root_->file("staging/second.png"), QSize(10, 40));
        CapturePreviewWidget page;
        QSignalSpy ready(&page, &CapturePreviewWidget::preview_ready);
        QSignalSpy failed(&page, &CapturePreviewWidget::preview_failed);
        page.set_draft(draft_with(first, Json::object(), "old"));
        // Results come back queued, so nothing of the first decode can land before this call.
        if (then == "error") page.set_error(Json{{"error_message", "扩展报错"}});
        if (then == "loading") page.set_loading(Json::object());
        if (then == "cancel") page.cancel_loading();
        if (then == "draft") page.set_draft(draft_with(second, Json::object(), "new"));
        // Taken after the second call and before any result is handled. If the old decode changed
        // the page later, the comparison below would show it.
        const QString status = page.status_label()->text();
        const QString info = page.info_label()->text();
        QTRY_COMPARE(page.running_decodes(), 0);
        // Handles what is still queued after the last decode, so a late signal would be counted
        // before the checks.
        QVERIFY(test::drain_events());
        QCOMPARE(failed.count(), 0);
        if (then == "draft") {
            // Two decodes ran, but only the newer draft may report.
            QCOMPARE(ready.count(), 1);
            QCOMPARE(ready.at(0).at(0).toString(), QStringLiteral("new"));
            QCOMPARE(page.pixmap().size(), QSize(10, 40));
        } else {
            QCOMPARE(ready.count(), 0);
            QCOMPARE(page.status_label()->text(), status);
            QCOMPARE(page.info_label()->text(), info);
            QVERIFY(page.pixmap().isNull());
            QCOMPARE(save_states(page), NONE);
        }
    }

    void cancel_while_decoding_deletes_and_ignores() {
        const QString path = write_png(root_->file("staging/c.png"), QSize(50, 50));
        CapturePreviewWidget page;
        QSignalSpy ready(&page, &CapturePreviewWidget::preview_ready);
        QSignalSpy failed(&page, &CapturePreviewWidget::preview_failed);
        page.set_draft(draft_with(path));
        // Passing the path asks for the file to be deleted as well. The decode may still have it
        // open at this moment, so the test checks for the file only after the decode has ended.
        page.cancel_loading(path);
        QTRY_COMPARE(page.running_decodes(), 0);
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(page.deferred_deletions().isEmpty());
        // A cancelled decode reports neither success nor failure.
        QCOMPARE(ready.count() + failed.count(), 0);
        QCOMPARE(save_states(page), NONE);
    }

    // A staged file still held by its decode (Windows refuses to delete open files) waits in the
    // queue and goes as soon as a decode result arrives, even a stale one.
    void held_file_is_deleted_after_the_decode() {
        const QString path = write_png(root_->file("staging/held.png"), QSize(50, 50));
        const QString gone = root_->file("staging/already-gone.png");
        CapturePreviewWidget page;
        bool held = true;
        // Keeps the page's own function so that the replacement can pass on the calls it doesn't
        // refuse.
        const auto real_remove = page.remove_file;
        page.remove_file = [&](const QString& file) {
            // Permission denied is the error that makes the page queue a file for another try. The
            // flag is captured by reference, so clearing it later lets the retry succeed.
            if (held && file == path) return std::make_error_code(std::errc::permission_denied);
            return real_remove(file);
        };
        page.set_draft(draft_with(path));
        page.cancel_loading(path);
        page.cancel_loading(gone);  // a file that no longer exists counts as deleted
        // Only the refused file is queued; the missing one leaves no entry and raises no error.
        QCOMPARE(page.deferred_deletions(), QStringList{path});
        QVERIFY(QFileInfo::exists(path));
        held = false;  // the decode lets go of the file as it finishes
        QTRY_COMPARE(page.running_decodes(), 0);
        // Checked without further waiting: the retry has to be done by the time the finished
        // decode is no longer counted.
        QVERIFY(page.deferred_deletions().isEmpty());
        QVERIFY(!QFileInfo::exists(path));
    }

    void deletion_failure_reaches_the_caller() {
        // A folder with content cannot be removed as a file: not a permission matter, so it is
        // reported and not retried, while the other queued file is still deleted.
        const QString folder = root_->file("staging/odd");
        // The file inside is what makes removing the folder fail.
        test::write_file(folder + "/inside.txt", "x");
        const QString plain = write_png(root_->file("staging/plain.png"), QSize(4, 4));
        CapturePreviewWidget page;
        bool held = true;
        const auto real_remove = page.remove_file;
        page.remove_file = [&](const QString& file) {
            if (held && file == plain) return std::make_error_code(std::errc::permission_denied);
            return real_remove(file);
        };
        // No decode is running here, so no result will arrive to trigger the retry. The file stays
        // queued until the next cancel_loading() call.
        page.cancel_loading(plain);
        QCOMPARE(page.deferred_deletions(), QStringList{plain});
        held = false;
        // One call does two things: it retries the queue, which deletes the plain file, and it
        // throws for the folder. The empty queue afterwards shows that the error did not stop the
        // retry and that the folder was not queued.
        QVERIFY_THROWS_EXCEPTION(CapturePreviewIoError, page.cancel_loading(folder));
        QVERIFY(page.deferred_deletions().isEmpty());
        QVERIFY(!QFileInfo::exists(plain));
        QVERIFY(QFileInfo::exists(folder + "/inside.txt"));
    }

    void resize_rescales_the_shown_image() {
        const QString path = write_png(root_->file("staging/r.png"), QSize(400, 200));
        CapturePreviewWidget page;
        page.resize(900, 700);
        page.show();
        // The label gets its real size only once the window is laid out, and the expected pixmap
        // size is computed from it.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QSignalSpy ready(&page, &CapturePreviewWidget::preview_ready);
        page.set_draft(draft_with(path));
        QTRY_COMPARE(ready.count(), 1);
        const QSize label = page.image_label()->size();
        // The image fills the label as far as its 2:1 shape allows, growing if needed: a label of
        // 800 × 500 would show it at 800 × 400.
        QCOMPARE(page.image_label()->pixmap().size(), QSize(400, 200).scaled(label, Qt::KeepAspectRatio));
        page.resize(600, 500);
        // The layout may change the label a little after resize(). Once the new size is there, the
        // pixmap must already match it, so the next check does not wait.
        QTRY_VERIFY(page.image_label()->size() != label);
        QCOMPARE(page.image_label()->pixmap().size(),
                 QSize(400, 200).scaled(page.image_label()->size(), Qt::KeepAspectRatio));
        QCOMPARE(page.pixmap().size(), QSize(400, 200));  // the decoded image itself is kept whole
    }

private:
    // Owns the temporary folder of the current test or row. init() creates it anew, so staged
    // files never carry over.
    std::unique_ptr<test::TempDataRoot> root_;
};

// Supplies the application object that widgets need and that the waiting macros use to process
// queued decode results.
QTEST_MAIN(TestCapturePreview)
#include "tst_capture_preview.moc"
