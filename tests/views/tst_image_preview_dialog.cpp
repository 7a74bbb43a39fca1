/*
 * Opens ImagePreviewDialog on small generated PNG files and checks which picture is shown, when
 * decoding moves to the background, and what may be exported and where to. Background results
 * arrive through the event loop, so a test first checks the state right after a call and then
 * polls with QTRY_VERIFY until the result is in. Tests that need a background decode swap a wide
 * image into the record list before building the dialog, since the dialog starts loading in its
 * constructor. Export tests replace the dialog's file chooser, questions and messages with
 * callbacks.
 */
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include "core/image_codec.h"
#include "localized_home.h"
#include "test_support.h"
#include "views/image_preview_dialog.h"
#include "views/image_viewer_canvas.h"

using namespace qimu;

namespace {
// The path returned by test::write_file goes straight into a record's image_path, so writing the
// file and describing it take one expression.
QString write_png(const QString& path, QSize size) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(QColor(120, 80, 40));
    return test::write_file(path, encode_png(image));
}

QVariantMap record(qint64 id, const QString& path) {
    return {{"id", id}, {"name", QStringLiteral("包 %1").arg(id)}, {"image_path", path}};
}

// Collects the titles of warnings and information messages in one list, in the order they appear.
// The installed callbacks keep a pointer to this object, so the dialog must not raise a message
// after the recorder is gone.
struct Recorder {
    QStringList warnings;
    void attach(ImagePreviewDialog& dialog) {
        dialog.show_warning = [this](const QString& title, const QString&) { warnings << title; };
        dialog.show_information = [this](const QString& title, const QString&) { warnings << title; };
        // Answers No to each question, which is how export_rules declines to overwrite an existing
        // file.
        dialog.ask_question = [](const QString&, const QString&) { return false; };
    }
};
}  // namespace

class TestImagePreviewDialog : public QObject {
    Q_OBJECT
private slots:
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        // Ids run from 1 to 3 while list positions run from 0 to 2. The tests pass an id to open
        // the dialog but use positions for stepping, cache and decode checks.
        for (int i = 1; i <= 3; ++i)
            records_ << record(i, write_png(root_->file(QStringLiteral("img/%1.png").arg(i)), QSize(40, 30)));
    }
    // The order matters: a decode may still be reading an image on a pool thread, so the pool is
    // drained before the temporary folder is removed. The list must be emptied because the same
    // test object serves all tests and init() only appends.
    void cleanup() {
        QThreadPool::globalInstance()->waitForDone();
        records_.clear();
        root_.reset();
    }
    void empty_list_fails();
    void opening_and_stepping();
    void background_threshold();
    void preloaded_neighbour_shows_at_once();
    void neighbours_wait_for_the_current_decode();
    void stale_result_is_cached_not_shown();
    void missing_file();
    void export_rules();
    void export_proposal_data();
    void export_proposal();

private:
    std::unique_ptr<test::TempDataRoot> root_;
    QList<AssetRecord> records_;
};

void TestImagePreviewDialog::empty_list_fails() {
    // The constructor itself throws, so a dialog without a current record never comes into being.
    // The exception carries the message for the user.
    try {
        ImagePreviewDialog dialog({}, 1);
        QFAIL("opened an empty list");
    } catch (const ImagePreviewValueError& e) {
        QCOMPARE(e.message(), QStringLiteral("当前素材列表为空"));
    }
}

void TestImagePreviewDialog::opening_and_stepping() {
    ImagePreviewDialog dialog(records_, 999, nullptr, {}, {}, false, std::nullopt, root_->file("thumbs"));
    QCOMPARE(dialog.current_index(), 0);  // unknown id: first record
    QCOMPARE(dialog.windowTitle(), QStringLiteral("包 1 - 栖木大图查看器"));
    QVERIFY(!dialog.button(QStringLiteral("上一张"))->isEnabled());
    QVERIFY(dialog.button(QStringLiteral("下一张"))->isEnabled());
    QVERIFY(dialog.decoded_on_screen());  // small file: decoded at once
    QVERIFY(dialog.button(QStringLiteral("复制"))->isEnabled());
    QVERIFY(!dialog.button(QStringLiteral("加入灵感板"))->isEnabled());
    QCOMPARE(dialog.button(QStringLiteral("加入灵感板"))->toolTip(), QStringLiteral("只读模式下不能添加到灵感板"));
    // Stepping back from the first picture does nothing; it does not wrap round to the last. The
    // same holds for the third step forward below.
    dialog.previous_image();
    QCOMPARE(dialog.current_index(), 0);
    dialog.next_image();
    dialog.next_image();
    QCOMPARE(dialog.current_index(), 2);
    QVERIFY(!dialog.button(QStringLiteral("下一张"))->isEnabled());
    dialog.next_image();
    QCOMPARE(dialog.current_index(), 2);

    QList<qint64> board_calls;
    ImagePreviewDialog writable(records_, 2, nullptr, [&](qint64 id) { board_calls << id; });
    QCOMPARE(writable.current_index(), 1);
    QVERIFY(writable.button(QStringLiteral("加入灵感板"))->isEnabled());
    writable.button(QStringLiteral("加入灵感板"))->click();
    // The callback gets the record's id 2, not its position 1.
    QCOMPARE(board_calls, QList<qint64>{2});
    QVERIFY(!writable.button(QStringLiteral("设计工作流"))->isEnabled());  // no callback
}

void TestImagePreviewDialog::background_threshold() {
    // A small file whose width reaches the dimension threshold never decodes on the GUI thread.
    records_[1] = record(2, write_png(root_->file("img/wide.png"), QSize(5000, 300)));
    // Rules out the other trigger: with the file below the size threshold, only the width of 5000
    // can send the decode to the background.
    QVERIFY(QFileInfo(records_[1]["image_path"].toString()).size() < ImagePreviewDialog::ASYNC_FILE_THRESHOLD);
    ImagePreviewDialog dialog(records_, 2);
    QVERIFY(!dialog.decoded_on_screen());
    QVERIFY(!dialog.button(QStringLiteral("复制"))->isEnabled());
    // A decode is identified by list position and generation together, so a request from an
    // earlier generation can be told apart from the current one.
    QVERIFY(dialog.is_decoding(1, dialog.generation()));
    QTRY_VERIFY(dialog.decoded_on_screen());
    QVERIFY(dialog.button(QStringLiteral("复制"))->isEnabled());
    // The full width arrives, so the large picture was not scaled down on its way to the canvas.
    QCOMPARE(dialog.canvas()->pixmap().width(), 5000);
}

void TestImagePreviewDialog::preloaded_neighbour_shows_at_once() {
    ImagePreviewDialog dialog(records_, 1);
    // The neighbour is loaded without being asked for. Waiting for the cache first means the step
    // below finds its picture ready.
    QTRY_VERIFY(dialog.is_cached(1));
    dialog.next_image();
    // No polling here: the picture has to be on screen by the time next_image() returns.
    QVERIFY(dialog.decoded_on_screen());
    QVERIFY(dialog.button(QStringLiteral("复制"))->isEnabled());
    // The next neighbour arrives; the cache holds three and keeps the one on screen.
    QTRY_VERIFY(dialog.is_cached(2));
    QVERIFY(dialog.is_cached(1));
}

void TestImagePreviewDialog::neighbours_wait_for_the_current_decode() {
    records_[1] = record(2, write_png(root_->file("img/wide.png"), QSize(5000, 300)));
    ImagePreviewDialog dialog(records_, 2);
    const int g = dialog.generation();
    // Checked before the event loop runs again. Only the wide picture at position 1 may be in
    // work; if the neighbours started too, they would compete with the picture the user is waiting
    // for.
    QVERIFY(dialog.is_decoding(1, g));
    QVERIFY(!dialog.is_decoding(0, g));
    QVERIFY(!dialog.is_decoding(2, g));
    QTRY_VERIFY(dialog.decoded_on_screen());
    QTRY_VERIFY(dialog.is_cached(0) && dialog.is_cached(2));
    // Loading neighbours must not start a new generation, or the current picture's own results
    // would count as outdated.
    QCOMPARE(dialog.generation(), g);
}

void TestImagePreviewDialog::stale_result_is_cached_not_shown() {
    records_[0] = record(1, write_png(root_->file("img/big.png"), QSize(4096, 64)));
    ImagePreviewDialog dialog(records_, 1);
    QVERIFY(!dialog.decoded_on_screen());
    dialog.next_image();  // leave before the decode reports
    QVERIFY(dialog.decoded_on_screen());
    // The two pictures differ in size, 40 by 30 against 4096 by 64, so comparing sizes is enough
    // to notice a late result painted over the current picture.
    const QSize shown = dialog.canvas()->pixmap().size();
    // The late result is not thrown away: it goes into the cache under position 0, ready for when
    // the user steps back.
    QTRY_VERIFY(dialog.is_cached(0));
    QCOMPARE(dialog.current_index(), 1);
    QCOMPARE(dialog.canvas()->pixmap().size(), shown);
}

void TestImagePreviewDialog::missing_file() {
    // This path is never written, so the record points to a file that does not exist.
    records_[1] = record(2, root_->file("img/gone.png"));
    ImagePreviewDialog dialog(records_, 2);
    QVERIFY(dialog.canvas()->text().startsWith(QStringLiteral("图片加载失败\n原图文件不存在：")));
    QVERIFY(dialog.canvas()->text().endsWith(QStringLiteral("\n\n可继续切换其他图片")));
    QVERIFY(!dialog.button(QStringLiteral("导出"))->isEnabled());
    QVERIFY(!dialog.button(QStringLiteral("位置"))->isEnabled());
    Recorder recorder;
    recorder.attach(dialog);
    // Both actions check for the file themselves and explain the refusal, even when called
    // directly and not through their disabled buttons.
    QVERIFY(!dialog.export_original());
    QVERIFY(!dialog.reveal_original());
    QCOMPARE(recorder.warnings, (QStringList{"无法导出", "原图不存在"}));
    // A picture that failed to load must not block stepping to a good one.
    dialog.next_image();
    QVERIFY(dialog.decoded_on_screen());
}

void TestImagePreviewDialog::export_rules() {
    ImagePreviewDialog dialog(records_, 1);
    Recorder recorder;
    recorder.attach(dialog);
    const QString original = records_[0]["image_path"].toString();
    const QByteArray before = test::read_file(original);
    QString chosen = original;
    // Captures the variable by reference, so each later assignment to chosen becomes the answer of
    // the next file dialog.
    dialog.choose_export_path = [&](const QString&) { return chosen; };
    QVERIFY(!dialog.export_original());
    // The text of this path differs from the stored one, so the guard has to compare resolved
    // locations and not strings.
    chosen = root_->file("img/../img/./1.png");  // the same file through relative parts
    QVERIFY(!dialog.export_rotated_view());
    QCOMPARE(recorder.warnings, (QStringList{"不能覆盖原图", "不能覆盖原图"}));
    QCOMPARE(test::read_file(original), before);

    QCOMPARE(QFileInfo(dialog.suggested_export_path(false)).fileName(), QStringLiteral("1-副本.png"));
    // Without a rotation the rotated export proposes the same name as the plain one. The name
    // changes only after the turn below.
    QCOMPARE(QFileInfo(dialog.suggested_export_path(true)).fileName(), QStringLiteral("1-副本.png"));
    dialog.canvas()->rotate_right();
    QCOMPARE(QFileInfo(dialog.suggested_export_path(true)).fileName(), QStringLiteral("1-旋转副本.png"));
    // The caller owns the returned menu, hence the unique_ptr. The entries are fixed when it is
    // built, so it has to be built again after the view is reset.
    std::unique_ptr<QMenu> menu(dialog.build_more_menu());
    QStringList labels;
    for (QAction* action : menu->actions()) labels << action->text();
    QVERIFY(labels.contains(QStringLiteral("导出旋转后的副本")));

    chosen = dialog.suggested_export_path(true);
    QVERIFY(dialog.export_rotated_view());
    // A quarter turn swaps the sides, so the 40 by 30 picture is exported as 30 by 40.
    QCOMPARE(decode_image(chosen).size(), QSize(30, 40));
    // Exporting onto an existing file asks first; No keeps it.
    const QByteArray exported = test::read_file(chosen);
    QVERIFY(!dialog.export_original());
    QCOMPARE(test::read_file(chosen), exported);

    dialog.canvas()->reset_view();
    menu.reset(dialog.build_more_menu());
    labels.clear();
    for (QAction* action : menu->actions()) labels << action->text();
    QVERIFY(!labels.contains(QStringLiteral("导出旋转后的副本")));
    QCOMPARE(test::read_file(original), before);
}

// A library image's copy is proposed in the user's pictures folder, never beside the original in
// the data folder; an image kept elsewhere is proposed beside itself.
void TestImagePreviewDialog::export_proposal_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("pictures_made");
    QTest::newRow("library image") << "library" << true;
    QTest::newRow("library image, no pictures folder") << "library" << false;
    QTest::newRow("library image, data folder named through a link") << "link" << true;
    QTest::newRow("image outside the data folder") << "outside" << true;
}

void TestImagePreviewDialog::export_proposal() {
    QFETCH(QString, where);
    QFETCH(bool, pictures_made);
    test::LocalizedHome home(pictures_made);
    QTemporaryDir outside;
    const QString original = write_png(where == QLatin1String("outside") ? QDir(outside.path()).filePath("bag_12.png")
                                                                         : root_->file("images/bag_12.png"),
                                       QSize(40, 30));
    // The link is created for each row but used only by the link row. There the data folder is
    // named through the link while the image keeps its real path, so comparing plain path prefixes
    // would take the image for one from outside.
    const QString link = QDir(outside.path()).filePath(QStringLiteral("data-link"));
    QVERIFY(QFile::link(root_->path(), link));
    ImagePreviewDialog dialog({record(12, original)}, 12);
    dialog.set_data_folder(where == QLatin1String("link") ? link : root_->path());
    Recorder recorder;
    recorder.attach(dialog);
    QString proposed;
    // Notes the proposal and returns it unchanged, like a user who accepts the suggested name.
    dialog.choose_export_path = [&](const QString& suggested) { return proposed = suggested; };
    QVERIFY(dialog.export_original());

    // The expected folder: beside the image if it lies outside the data folder, otherwise the
    // pictures folder, or the home folder when there is no pictures folder.
    const QString folder = where == QLatin1String("outside") ? outside.path()
                           : pictures_made                    ? home.pictures()
                                                              : home.path();
    QCOMPARE(proposed, QDir(folder).filePath(QStringLiteral("bag_12-副本.png")));
    // The export is a byte-for-byte copy, not a picture encoded anew.
    QCOMPARE(test::read_file(proposed), test::read_file(original));
    // For a library image the one file is the original itself, so a copy dropped beside it would
    // make two. For the outside row nothing was ever written there.
    QCOMPARE(QDir(root_->file("images")).entryList(QDir::Files).size(), where == QLatin1String("outside") ? 0 : 1);
    QVERIFY(recorder.warnings.isEmpty());
}

QTEST_MAIN(TestImagePreviewDialog)
#include "tst_image_preview_dialog.moc"
