/*
 * Drives the main window's import, paste, export and copy commands end to end and checks what the
 * user would see: status text, message boxes, dialog titles, clipboard and files on disk. Each
 * test function builds a fresh data root and a TestWindow, whose overrides record every box and
 * dialog and answer from fields the test fills in beforehand. Those answers must be set before the
 * command runs, because the window asks for them synchronously. An answer left empty counts as a
 * cancelled dialog. The home folder, the environment and the system clipboard are shared by all
 * tests, so a test that changes them has to set or restore what matters.
 */
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStatusBar>
#include <QUrl>
#include <QTest>

#include "app/main_window.h"
#include "core/sqlite.h"
#include "library/library_repository.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/asset_grid.h"

using namespace qimu;

namespace {

struct Message {
    // Holds a QMessageBox icon value as a plain int, which is why the checks cast the enum before
    // comparing.
    int icon;
    QString title;
    QString text;
};

// A window whose boxes and file dialogs answer from the test, at a fixed local time.
class TestWindow : public QimuWindow {
public:
    // The data root goes in through the options, so the library opens below the test's own folder
    // and not in the user's data.
    explicit TestWindow(const QString& root) : QimuWindow({}, nullptr, options(root)) {}

    QList<Message> messages;
    // Empty by default, which the window takes as a cancelled dialog. The same holds for the two
    // answers below.
    QStringList import_answer;
    QString save_answer;
    QString folder_answer;
    QStringList asked;  // "title|start" of every dialog shown
    // Single-digit month, minute and second show up zero-padded in the results:
    // clipboard_20250131_140509 for a pasted image and 2025-01-31T14:05:09 in the JSON export.
    QDateTime now = QDateTime(QDate(2025, 1, 31), QTime(14, 5, 9));

    QString status() const { return statusBar()->currentMessage(); }

protected:
    void _show_transfer_message(int icon, const QString& title, const QString& text) override {
        messages.append({icon, title, text});
    }
    QStringList _ask_import_files(const QString& title, const QString& start, const QString&) override {
        asked << title + QLatin1Char('|') + start;
        return import_answer;
    }
    QString _ask_save_file(const QString& title, const QString& start, const QString&) override {
        asked << title + QLatin1Char('|') + start;
        return save_answer;
    }
    QString _ask_export_folder(const QString& title, const QString& start) override {
        asked << title + QLatin1Char('|') + start;
        return folder_answer;
    }
    QDateTime _transfer_now() const override { return now; }

private:
    // Static because it runs while the arguments of the base constructor are evaluated, before
    // there is a window to call a member on.
    static QimuWindowOptions options(const QString& root) {
        QimuWindowOptions result;
        result.data_root = root;
        return result;
    }
};

// A small PNG or JPEG whose pixels (and so content hash) differ by `shade`.
QString make_image(const QString& path, int shade) {
    // The 8 x 6 size is checked again when a copied image is read back from the clipboard, so the
    // two have to change together.
    QImage image(8, 6, QImage::Format_RGB32);
    // Shade 10 gives the colour (10, 70, 90) and shade 60 gives (60, 164, 90), since 420 % 256 is
    // 164. Shades 256 apart give the same colour and would therefore be imported as duplicates.
    image.fill(QColor(shade % 256, (shade * 7) % 256, 90));
    // QImage::save does not create folders, so the parent has to exist first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The suffix test is case sensitive: anything but a lower-case .png, such as Tote Bag.JPG, is
    // written as JPEG. The save stands outside the assertion because Q_ASSERT drops its argument
    // in builds without debug checks, and then no file would be written.
    const bool saved = image.save(path, path.endsWith(QStringLiteral(".png")) ? "PNG" : "JPEG", 95);
    Q_ASSERT(saved);
    return path;
}

// Has an image suffix but no image content, so the import takes the path and then fails on reading
// it.
QString broken_image(const QString& path) { return test::write_file(path, "not an image at all"); }

}  // namespace

// The tests share no window or library. What does carry over is the temporary home, the
// environment variables and the clipboard, so a clipboard test puts its own content there before
// it acts.
class TestMainWindowImportExport : public QObject {
    Q_OBJECT
private slots:
    // A home of the test's own, with the Pictures and Documents folders the export dialogs start in.
    void initTestCase() {
        // A failed check in initTestCase makes Qt Test skip the remaining tests, so none of them
        // runs against the real home folder.
        QVERIFY(home_.isValid());
        QVERIFY(QDir(home_.path()).mkpath(QStringLiteral("Pictures")));
        QVERIFY(QDir(home_.path()).mkpath(QStringLiteral("Documents")));
        qimu::test::put_environment("HOME", home_.path().toUtf8());
    }
    void init() {
        // Qt Test calls init before each test function and each data row, so the configuration
        // folder is set again before any window is built.
        qimu::test::put_environment("XDG_CONFIG_HOME", QDir::temp().filePath(QStringLiteral("qimu-import-export-test-xdg")).toUtf8());
    }
    void export_dialog_starts_at_home_without_pictures();

    void import_into_current_folder_data();
    void import_into_current_folder();
    void import_refused_when_read_only();
    void import_result_box_data();
    void import_result_box();
    void import_dialog_cancelled_does_nothing();
    void large_import_shows_progress_and_cancels();
    void paste_stages_with_free_name_and_cleans_up();
    void paste_prefers_local_file_urls();
    void paste_without_image_informs();
    void export_numbering_data();
    void export_numbering();
    void export_single_appends_stored_suffix();
    void export_failure_listed();
    void export_filename_data();
    void export_filename();
    void json_export_golden_bytes();
    void json_export_default_name_and_suffix();
    void copy_one_asset_to_clipboard();
    void copy_missing_image_keeps_clipboard();
    void copy_without_selection();
    void copy_on_ai_page_copies_text();

private:
    // Lives as long as the test object, so the path in HOME stays valid through all tests.
    QTemporaryDir home_;
};

void TestMainWindowImportExport::import_into_current_folder_data() {
    QTest::addColumn<QString>("nav");  // "{folder}" stands for the created folder's id
    QTest::addColumn<bool>("into_folder");
    // With a folder id of 5, for example, the placeholder turns this into "folder:5". The next two
    // rows have no placeholder and pass through unchanged.
    QTest::newRow("folder key") << "folder:{folder}" << true;
    QTest::newRow("folder key not a number") << "folder:abc" << false;
    QTest::newRow("all assets") << "all" << false;
}

void TestMainWindowImportExport::import_into_current_folder() {
    QFETCH(QString, nav);
    QFETCH(bool, into_folder);
    // Declared before the window, so it is destroyed after it: the window closes while its data
    // root still exists. The other tests keep this order too.
    test::TempDataRoot root;
    TestWindow window(root.path());
    const qint64 folder = window.library()->create_folder(QStringLiteral("托特包"));
    window.current_nav = QString(nav).replace(QStringLiteral("{folder}"), QString::number(folder));
    // The name of the target and the actual import are checked separately. A key that gives no
    // folder id falls back to the uncategorized name, 未分类, instead of blocking the import.
    QCOMPARE(window._current_import_target_name(), into_folder ? QStringLiteral("托特包") : QStringLiteral("未分类"));

    window.import_answer = {make_image(root.file(QStringLiteral("in/a.png")), 10),
                            make_image(root.file(QStringLiteral("in/b.jpg")), 20)};
    window._import_images();

    QCOMPARE(window.asked.size(), 1);
    QVERIFY(window.asked.first().startsWith(QStringLiteral("导入包款图片|")));
    // A place the library cannot show reports that after the reload, over the import summary.
    QCOMPARE(window.status(), nav == QStringLiteral("folder:abc") ? QStringLiteral("无效的导航位置：folder:abc")
                                                                    : QStringLiteral("成功 2，重复 0，失败 0"));
    QVERIFY(window.messages.isEmpty());
    QCOMPARE(window.records.size(), 2);
    // The two counts mirror each other: both images sit in the folder, or both are uncategorized.
    // The folder exists in all rows, so its zero shows that it was left alone.
    QCOMPARE(window.library()->folder_asset_ids(folder).size(), into_folder ? 2 : 0);
    QCOMPARE(window.library()->uncategorized_asset_ids().size(), into_folder ? 0 : 2);
}

void TestMainWindowImportExport::import_refused_when_read_only() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    window.library()->set_writable(false);
    window.import_answer = {make_image(root.file(QStringLiteral("in/a.png")), 10)};
    const QString staged = test::write_file(root.file(QStringLiteral("staged.png")), "x");

    // Refused before any dialog opens, so the user does not pick files in vain.
    window._import_images();
    QVERIFY(window.asked.isEmpty());
    // Calls the import directly, past the check made before the dialog, to show that it refuses by
    // itself. The third argument lists staged files; these are deleted even though nothing is
    // imported, so a refused paste leaves no litter.
    const ImportResult result = window._run_import(window.import_answer, std::nullopt, {staged});
    QVERIFY(result.imported_ids.isEmpty());
    QVERIFY(!QFile::exists(staged));
    QCOMPARE(window.status(), QStringLiteral("当前为只读状态，不允许执行此项修改。"));
    QVERIFY(window.library()->all_records().isEmpty());
    QVERIFY(window.messages.isEmpty());
}

void TestMainWindowImportExport::import_result_box_data() {
    QTest::addColumn<int>("duplicates");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("listed_duplicates");
    QTest::addColumn<int>("listed_failures");
    QTest::addColumn<bool>("log_line");
    // Each list is cut at 8 entries, so two duplicates go unlisted here and still no log line
    // follows. The next rows bring 16 and 17 problems in total, and only the 17 add the line.
    QTest::newRow("ten duplicates, no failure") << 10 << 0 << 8 << 0 << false;
    QTest::newRow("eight and eight") << 8 << 8 << 8 << 8 << false;
    QTest::newRow("nine and eight") << 9 << 8 << 8 << 8 << true;
    QTest::newRow("failures only") << 0 << 2 << 0 << 2 << false;
}

void TestMainWindowImportExport::import_result_box() {
    QFETCH(int, duplicates);
    QFETCH(int, failures);
    QFETCH(int, listed_duplicates);
    QFETCH(int, listed_failures);
    QFETCH(bool, log_line);
    test::TempDataRoot root;
    TestWindow window(root.path());
    // Imported on its own first, so that the later copies meet a stored asset with the same
    // content.
    const QString original = make_image(root.file(QStringLiteral("in/original.png")), 1);
    QCOMPARE(window._run_import({original}, std::nullopt).imported_ids.size(), 1);

    // One new image among the bad ones shows that duplicates and failures do not stop the rest of
    // the batch.
    QStringList paths{make_image(root.file(QStringLiteral("in/new.png")), 2)};
    for (int i = 0; i < duplicates; ++i) {
        const QString copy = root.file(QStringLiteral("in/dup%1.png").arg(i));
        // A byte-for-byte copy under another name: duplicates are recognised by content, not by
        // file name.
        QVERIFY(QFile::copy(original, copy));
        paths << copy;
    }
    for (int i = 0; i < failures; ++i) paths << broken_image(root.file(QStringLiteral("in/broken%1.png").arg(i)));

    window.messages.clear();
    const ImportResult result = window._run_import(paths, std::nullopt);
    QCOMPARE(result.imported_ids.size(), 1);
    const QString summary = QStringLiteral("成功 1，重复 %1，失败 %2").arg(duplicates).arg(failures);
    QCOMPARE(window.status(), summary);
    QCOMPARE(window.messages.size(), 1);
    const Message box = window.messages.first();
    QCOMPARE(box.icon, int(QMessageBox::Warning));
    QCOMPARE(box.title, QStringLiteral("导入结果"));
    const QStringList lines = box.text.split(QLatin1Char('\n'));
    QCOMPARE(lines.first(), summary);
    QCOMPARE(lines.contains(QStringLiteral("已跳过重复素材：")), duplicates > 0);
    QCOMPARE(lines.contains(QStringLiteral("导入失败：")), failures > 0);
    // Duplicates name the file only; failures the full source path.
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^• dup\\d+\\.png："))).size(), listed_duplicates);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^• /.*/broken\\d+\\.png："))).size(), listed_failures);
    QCOMPARE(lines.last() == QStringLiteral("更多详情请查看日志：") + window.log_path, log_line);
    // The selection handed to the refresh is what was imported; the new asset is loaded.
    QVERIFY(window.records_by_id.contains(result.imported_ids.first()));
}

void TestMainWindowImportExport::import_dialog_cancelled_does_nothing() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    const QString before = window.status();
    window._import_images();
    QCOMPARE(window.asked.size(), 1);
    QCOMPARE(window.status(), before);
    QVERIFY(window.library()->all_records().isEmpty());
}

void TestMainWindowImportExport::large_import_shows_progress_and_cancels() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    QStringList paths;
    // Five files above the limit for the progress dialog, so the dialog appears and there is still
    // work left when cancel is pressed. The file number plus one is the shade, which keeps the
    // contents distinct as long as there are at most 256 files.
    for (int i = 0; i < QimuWindow::IMPORT_PROGRESS_DIALOG_MINIMUM + 5; ++i) {
        paths << make_image(root.file(QStringLiteral("in/%1.png").arg(i)), i + 1);
    }
    // The event loop runs between files: the dialog is up and its cancel button is heard.
    bool dialog_seen = false;
    // Queued before the import because _run_import blocks until it is done. The timer can only
    // fire while the import itself processes events. If it does not, or no dialog is up at that
    // moment, dialog_seen stays false and the test fails.
    QTimer::singleShot(0, &window, [&] {
        auto* dialog = window.findChild<QProgressDialog*>();
        if (!dialog) return;
        dialog_seen = dialog->isVisible() && dialog->windowModality() == Qt::WindowModal;
        auto* button = dialog->findChild<QPushButton*>();
        if (button) button->click();
    });
    const ImportResult result = window._run_import(paths, std::nullopt);
    QVERIFY(dialog_seen);
    QVERIFY(result.cancelled);
    QVERIFY(result.imported_ids.size() < paths.size());
    // Cancelling keeps what was already imported. The library must hold exactly the reported ids,
    // with no rollback and no file added after the cancel.
    QCOMPARE(window.library()->all_records().size(), result.imported_ids.size());
    QCOMPARE(window.status(), QStringLiteral("成功 %1，重复 0，失败 0（已取消）").arg(result.imported_ids.size()));
    // findChild also returns hidden children, so closing the dialog is not enough: it must no
    // longer belong to the window when the import returns.
    QVERIFY(!window.findChild<QProgressDialog*>());
}

void TestMainWindowImportExport::paste_stages_with_free_name_and_cleans_up() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    // The staging folder lies beside the database file, so the path is worked out from the
    // database and not from the data root.
    const QString staging_dir =
        QFileInfo(window.library()->database_path).absoluteDir().filePath(QStringLiteral(".import_staging"));
    // Takes the very name that a paste at the fixed time would choose. The paste must then move on
    // to "clipboard_20250131_140509 (1).png" and leave this file as it is.
    const QString left_behind =
        make_image(QDir(staging_dir).filePath(QStringLiteral("clipboard_20250131_140509.png")), 3);

    QImage image(5, 4, QImage::Format_ARGB32);
    image.fill(QColor(200, 30, 40));
    QGuiApplication::clipboard()->setImage(image);
    window._paste_images();

    QCOMPARE(window.status(), QStringLiteral("成功 1，重复 0，失败 0"));
    QVERIFY(window.messages.isEmpty());
    QCOMPARE(window.records.size(), 1);
    // The asset keeps the name of the staged file as its source name, which makes the chosen
    // number visible after the file itself is gone.
    QCOMPARE(window.records.first().value(QStringLiteral("source_filename")).toString(),
             QStringLiteral("clipboard_20250131_140509 (1).png"));
    QVERIFY(QFile::exists(left_behind));
    // Only the earlier file remains: the paste removes the file it staged and does not sweep the
    // whole folder.
    QCOMPARE(QDir(staging_dir).entryList(QDir::Files), QStringList{QStringLiteral("clipboard_20250131_140509.png")});
}

void TestMainWindowImportExport::paste_prefers_local_file_urls() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    const QString file = make_image(root.file(QStringLiteral("in/handbag.png")), 40);
    // Not deleted here, since the clipboard takes ownership in setMimeData.
    auto* mime = new QMimeData;
    // Three candidates at once: a web address, a local file and, below, raw image data. Only the
    // local file is imported. One record named handbag.png proves it, as raw data would get a
    // clipboard_ name.
    mime->setUrls({QUrl(QStringLiteral("https://example.invalid/x.png")), QUrl::fromLocalFile(file)});
    QImage image(5, 4, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    mime->setImageData(image);
    QGuiApplication::clipboard()->setMimeData(mime);

    window._paste_images();
    QCOMPARE(window.records.size(), 1);
    QCOMPARE(window.records.first().value(QStringLiteral("source_filename")).toString(), QStringLiteral("handbag.png"));
}

void TestMainWindowImportExport::paste_without_image_informs() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    // Replaces whatever an earlier test left on the clipboard, which could be an image.
    QGuiApplication::clipboard()->setText(QStringLiteral("just text"));
    window._paste_images();
    QCOMPARE(window.messages.size(), 1);
    QCOMPARE(window.messages.first().icon, int(QMessageBox::Information));
    QCOMPARE(window.messages.first().title, QStringLiteral("栖木"));
    QCOMPARE(window.messages.first().text, QStringLiteral("剪贴板中没有可导入的图片或图片文件。"));
    QVERIFY(window.library()->all_records().isEmpty());
}

void TestMainWindowImportExport::export_numbering_data() {
    QTest::addColumn<bool>("folder_holds_bag");
    QTest::addColumn<QStringList>("expected");
    // The lists are in the order of QDir::Name, not in the order of writing. A space sorts before
    // a dot, so "bag (1).jpg" comes before "bag.jpg" although it was written later.
    QTest::newRow("empty folder") << false
                                  << QStringList{QStringLiteral("bag (1).jpg"), QStringLiteral("bag (2).jpg"),
                                                 QStringLiteral("bag.jpg")};
    // The first export finds bag.jpg taken and becomes "bag (1).jpg". The other two get a second
    // number on top of that, "bag (1) (1).jpg" and "bag (1) (2).jpg". With the file already there
    // this makes four entries.
    QTest::newRow("folder holding bag.jpg")
        << true
        << QStringList{QStringLiteral("bag (1) (1).jpg"), QStringLiteral("bag (1) (2).jpg"),
                       QStringLiteral("bag (1).jpg"), QStringLiteral("bag.jpg")};
}

void TestMainWindowImportExport::export_numbering() {
    QFETCH(bool, folder_holds_bag);
    QFETCH(QStringList, expected);
    test::TempDataRoot root;
    TestWindow window(root.path());
    QStringList sources;
    for (int i = 0; i < 3; ++i) {
        // Separate folders allow the same file name three times. The shades 60, 100 and 140 keep
        // the contents apart, because equal images would be skipped as duplicates and fewer than
        // three ids would come back.
        sources << make_image(root.file(QStringLiteral("in%1/bag.jpg").arg(i)), 60 + 40 * i);
    }
    const ImportResult result = window._run_import(sources, std::nullopt);
    QCOMPARE(result.imported_ids.size(), 3);

    const QString out = root.file(QStringLiteral("out"));
    QDir().mkpath(out);
    const QByteArray existing = "already there";
    if (folder_holds_bag) test::write_file(QDir(out).filePath(QStringLiteral("bag.jpg")), existing);
    window.folder_answer = out;
    window.messages.clear();
    window._export_assets(result.imported_ids);

    QCOMPARE(window.asked.last(), QStringLiteral("导出 3 张原始图片|") + QDir::home().filePath(QStringLiteral("Pictures")));
    QCOMPARE(QDir(out).entryList(QDir::Files, QDir::Name), expected);
    // The user's own file must keep its bytes; a clash is solved by numbering and not by
    // overwriting.
    if (folder_holds_bag) QCOMPARE(test::read_file(QDir(out).filePath(QStringLiteral("bag.jpg"))), existing);
    // The files are the stored originals, in the order of the ids.
    const QString first = QDir(out).filePath(folder_holds_bag ? QStringLiteral("bag (1).jpg") : QStringLiteral("bag.jpg"));
    QCOMPARE(test::read_file(first),
             test::read_file(window.records_by_id.value(result.imported_ids.first()).value("image_path").toString()));
    QCOMPARE(window.messages.size(), 1);
    QCOMPARE(window.messages.first().icon, int(QMessageBox::Information));
    QCOMPARE(window.messages.first().title, QStringLiteral("导出完成"));
    QCOMPARE(window.messages.first().text,
             QStringLiteral("成功：3\n失败：0\n导出目录：") + out);
    QCOMPARE(window.status(), QStringLiteral("已导出 3 项，失败 0 项"));
}

void TestMainWindowImportExport::export_single_appends_stored_suffix() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    const ImportResult result =
        window._run_import({make_image(root.file(QStringLiteral("in/Tote Bag.JPG")), 77)}, std::nullopt);
    QCOMPARE(result.imported_ids.size(), 1);
    const QString stored = window.records_by_id.value(result.imported_ids.first()).value("image_path").toString();

    const QString out = root.file(QStringLiteral("out"));
    // The name has no suffix and the folder does not exist yet; the export has to supply both. A
    // single id leads to a save dialog, while several ids lead to a folder dialog.
    window.save_answer = QDir(out).filePath(QStringLiteral("mine"));
    window._export_assets(result.imported_ids);
    // The proposed name comes from the source file, with its suffix in lower case: "Tote Bag.JPG"
    // is offered as "Tote Bag.jpg".
    QCOMPARE(window.asked.last(),
             QStringLiteral("导出原始图片|") + QDir(QDir::home().filePath(QStringLiteral("Pictures")))
                                                 .filePath(QStringLiteral("Tote Bag.jpg")));
    const QString written = QDir(out).filePath(QStringLiteral("mine") + QLatin1Char('.') + QFileInfo(stored).suffix());
    QVERIFY(QFile::exists(written));
    // The exported file carries the modification time of the stored original, not the time of the
    // export.
    QCOMPARE(QFileInfo(written).lastModified(), QFileInfo(stored).lastModified());

    // Exporting again never replaces the earlier file.
    window._export_assets(result.imported_ids);
    QVERIFY(QFile::exists(QDir(out).filePath(QStringLiteral("mine (1).") + QFileInfo(stored).suffix())));
}

void TestMainWindowImportExport::export_failure_listed() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    const ImportResult result = window._run_import({make_image(root.file(QStringLiteral("a/bag.png")), 5),
                                                    make_image(root.file(QStringLiteral("b/gone.png")), 6)},
                                                   std::nullopt);
    QCOMPARE(result.imported_ids.size(), 2);
    const QString missing = window.records_by_id.value(result.imported_ids[1]).value("image_path").toString();
    // Removes only the stored file. The record stays loaded, so the export still tries this asset
    // and has to report it.
    QVERIFY(QFile::remove(missing));

    // A folder that does not exist yet, and with a space in its name; the export creates it.
    window.folder_answer = root.file(QStringLiteral("out/new folder"));
    window._export_assets(result.imported_ids);
    QCOMPARE(window.messages.last().icon, int(QMessageBox::Warning));
    // The failure is listed under the source name, gone.png, but the path is the one inside the
    // library. Passing both values to one arg call fills them in a single pass, so a percent sign
    // in the first path cannot be taken for a placeholder.
    QCOMPARE(window.messages.last().text, QStringLiteral("成功：1\n失败：1\n导出目录：%1\n\n失败详情：\n• gone.png：原图不存在：%2")
                                              .arg(window.folder_answer, missing));
    QVERIFY(QFile::exists(QDir(window.folder_answer).filePath(QStringLiteral("bag.png"))));
    QCOMPARE(window.status(), QStringLiteral("已导出 1 项，失败 1 项"));
}

void TestMainWindowImportExport::export_filename_data() {
    QTest::addColumn<QString>("source_filename");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("image_path");
    QTest::addColumn<QString>("expected");
    // The rows follow the order of fallback: trimmed source name, then asset name with the suffix
    // of the stored file, then asset_ with the id and .png. Blank text counts as empty. Characters
    // such as the colon and the question mark become underscores, and suffixes end up in lower
    // case.
    QTest::newRow("source name wins") << " bag.jpg " << "名字" << "/x/1.png" << "bag.jpg";
    QTest::newRow("source name made safe") << "a:b?.JPG" << "" << "/x/1.png" << "a_b_.jpg";
    QTest::newRow("name and stored suffix") << "" << "水桶包" << "/x/1.PNG" << "水桶包.png";
    QTest::newRow("no source, no name, no suffix") << "  " << " " << "/x/stored" << "asset_7.png";
}

void TestMainWindowImportExport::export_filename() {
    QFETCH(QString, source_filename);
    QFETCH(QString, name);
    QFETCH(QString, image_path);
    QFETCH(QString, expected);
    test::TempDataRoot root;
    TestWindow window(root.path());
    // The id only matters for the last row, where it gives asset_7.png.
    const QVariantMap record{{"id", 7}, {"source_filename", source_filename}, {"name", name}, {"image_path", image_path}};
    QCOMPARE(window._export_filename(record), expected);
}

void TestMainWindowImportExport::json_export_golden_bytes() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    QStringList columns;
    {
        // The inner scope releases the connection before the export runs. Column names are read
        // from the live table, so a new column does not break the expected text.
        LibraryRepository::Connection connection = window.library()->_connection();
        columns = sqlite_table_columns(connection.db(), QStringLiteral("inspirations"));
    }
    QVERIFY(columns.size() > 3);
    QCOMPARE(columns.first(), QStringLiteral("id"));
    // Only a few columns carry values; the others are SQL nulls, all written in the table's order.
    QVariantMap record{{"id", 12}, {"name", QStringLiteral("链条包 \"mini\"")}, {"favorite", 1},
                       {"folder_display", QStringLiteral("通勤")}};
    // A QVariantMap sorts its keys by name, so the record itself cannot supply the table's order;
    // the export has to take it from elsewhere.
    for (const QString& column : std::as_const(columns)) {
        if (!record.contains(column)) record.insert(column, QVariant());
    }
    window.records_by_id.insert(12, record);
    window.save_answer = root.file(QStringLiteral("out/notes"));
    // No record is loaded for id 99. It is left out without an error, and the status counts only
    // the one item written.
    window._export_asset_data({99, 12});

    // Compared byte for byte: two-space indent, Chinese text as plain UTF-8 and no newline at the
    // end. The version is part of the bytes, so raising it means changing this text too.
    QByteArray expected = "{\n  \"app\": \"栖木\",\n  \"version\": \"1.9.0\",\n  \"exported_at\": \"2025-01-31T14:05:09\",\n"
                          "  \"items\": [\n    {\n";
    QStringList members;
    for (const QString& column : std::as_const(columns)) {
        QByteArray text = "null";
        if (column == QLatin1String("id")) text = "12";
        if (column == QLatin1String("favorite")) text = "1";
        if (column == QLatin1String("name")) text = "\"链条包 \\\"mini\\\"\"";
        members << QStringLiteral("      \"%1\": %2").arg(column, QString::fromUtf8(text));
    }
    // Not a column of the table but a value added to the record; such a value follows after the
    // columns.
    members << QStringLiteral("      \"folder_display\": \"通勤\"");
    expected += members.join(QStringLiteral(",\n")).toUtf8() + "\n    }\n  ]\n}";
    QCOMPARE(test::read_file(root.file(QStringLiteral("out/notes.json"))), expected);
    QCOMPARE(window.status(), QStringLiteral("已导出 1 项素材资料"));
}

void TestMainWindowImportExport::json_export_default_name_and_suffix() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    window.records_by_id.insert(1, {{"id", 1}, {"source_filename", "bag.jpg"}});
    window.records_by_id.insert(2, {{"id", 2}, {"name", "x"}});
    const QString documents = QDir::home().filePath(QStringLiteral("Documents"));
    // save_answer is still empty, so only the proposed name is checked. One asset gives its source
    // name plus .json, and several give a name with their count.
    window._export_asset_data({1});  // cancelled
    QCOMPARE(window.asked.last(), QStringLiteral("导出素材资料|") + QDir(documents).filePath(QStringLiteral("bag.jpg.json")));
    window._export_asset_data({1, 2});
    QCOMPARE(window.asked.last(), QStringLiteral("导出素材资料|") + QDir(documents).filePath(QStringLiteral("栖木资料-2项.json")));
    QVERIFY(window.messages.isEmpty());

    // A folder in the way of the file: the warning names the log, nothing is written.
    const QString blocked = root.file(QStringLiteral("out/data.json"));
    // The subfolder keeps the folder from being empty, so a file cannot be renamed over it either.
    QDir().mkpath(blocked + QStringLiteral("/inside"));
    window.save_answer = blocked;
    window._export_asset_data({1});
    QCOMPARE(window.messages.size(), 1);
    QCOMPARE(window.messages.first().title, QStringLiteral("导出资料失败"));
    QVERIFY(window.messages.first().text.endsWith(QStringLiteral("\n\n日志：") + window.log_path));
}

void TestMainWindowImportExport::copy_one_asset_to_clipboard() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    const ImportResult result = window._run_import({make_image(root.file(QStringLiteral("in/a.jpg")), 9)}, std::nullopt);
    QCOMPARE(result.imported_ids.size(), 1);
    window.visible_records = window.records;
    window.grid->set_records(window.visible_records);
    // Copying works on the grid's selection, so the grid is filled first and then told which ids
    // are selected. Without a selection the command only asks for one in the status bar.
    window.grid->set_selected_ids(result.imported_ids);

    window._copy_selected_assets_to_clipboard();
    const QString stored = window.records_by_id.value(result.imported_ids.first()).value("image_path").toString();
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    QVERIFY(mime);
    // The link points to the library's stored file, not to the file that was imported. The same
    // clipboard content also carries the pixels, so a program can take whichever it understands.
    QCOMPARE(mime->urls(), QList<QUrl>{QUrl::fromLocalFile(QFileInfo(stored).absoluteFilePath())});
    QVERIFY(mime->hasImage());
    QCOMPARE(qvariant_cast<QImage>(mime->imageData()).size(), QSize(8, 6));
    // The asset is a JPEG, so this PNG form is made for the clipboard and is not the stored file
    // passed on.
    QVERIFY(mime->formats().contains(QStringLiteral("image/png")));
    QCOMPARE(window.status(), QStringLiteral("图片已复制，可粘贴到微信"));
    QVERIFY(window.messages.isEmpty());
}

void TestMainWindowImportExport::copy_missing_image_keeps_clipboard() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    const ImportResult result = window._run_import({make_image(root.file(QStringLiteral("in/a.png")), 9)}, std::nullopt);
    const QString stored = window.records_by_id.value(result.imported_ids.first()).value("image_path").toString();
    QVERIFY(QFile::remove(stored));
    window.visible_records = window.records;
    window.grid->set_records(window.visible_records);
    window.grid->set_selected_ids(result.imported_ids);
    // A marker text: if the command cleared or replaced the clipboard before finding a readable
    // original, the marker would be lost.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    window._copy_selected_assets_to_clipboard();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(window.messages.size(), 1);
    QCOMPARE(window.messages.first().title, QStringLiteral("复制图片失败"));
    QCOMPARE(window.messages.first().text, QStringLiteral("所选素材的原图均无法读取。\n\n• %1：原图文件不存在\n\n日志：%2")
                                               .arg(stored, window.log_path));
    QCOMPARE(window.status(), QStringLiteral("复制失败：没有可用的原图"));
}

void TestMainWindowImportExport::copy_without_selection() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    window._copy_selected_assets_to_clipboard();
    QCOMPARE(window.status(), QStringLiteral("请先选择素材"));
}

void TestMainWindowImportExport::copy_on_ai_page_copies_text() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    const ImportResult result = window._run_import({make_image(root.file(QStringLiteral("in/a.png")), 9)}, std::nullopt);
    window.visible_records = window.records;
    window.grid->set_records(window.visible_records);
    window.grid->set_selected_ids(result.imported_ids);
    // The asset stays selected in the hidden grid, so copying the image would be possible. The
    // visible page has to decide that the text is copied instead.
    window.content_stack->setCurrentWidget(window.ai_analysis_center);
    auto* edit = new QLineEdit(QStringLiteral("分析结论"), window.ai_analysis_center);
    window.show();
    window.activateWindow();
    // Keyboard focus is given only within an active window, so the window must be shown and active
    // before the focus checks below can hold.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    edit->setFocus();
    // Selects the first two characters, 分析, so that a copy of the whole text would be noticed.
    edit->setSelection(0, 2);
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(edit));
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    window._copy_selected_assets_to_clipboard();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("分析"));
    QVERIFY(!QGuiApplication::clipboard()->mimeData()->hasImage());
    // Paste on that page leaves the library alone.
    window._paste_images();
    QCOMPARE(window.library()->all_records().size(), 1);
}

// The moc output is included below because a class with Q_OBJECT is declared in this .cpp; without
// it the meta-object code would be undefined at link time.
QIMU_TEST_MAIN_IN_PARTS(TestMainWindowImportExport)
#include "tst_main_window_import_export.moc"

// Without a Pictures folder the export dialog opens at home, not in the program's working folder.
void TestMainWindowImportExport::export_dialog_starts_at_home_without_pictures() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    const ImportResult result = window._run_import({make_image(root.file(QStringLiteral("in/a.png")), 10),
                                                    make_image(root.file(QStringLiteral("in/b.png")), 20)},
                                                   std::nullopt);
    QCOMPARE(result.imported_ids.size(), 2);
    const QString pictures = QDir::home().filePath(QStringLiteral("Pictures"));
    // Removes the folder from the home that all tests share, while other tests expect their
    // dialogs to start in it.
    QVERIFY(QDir(pictures).removeRecursively());
    // A failing QCOMPARE returns from the function at once. The guard runs on that way out too, so
    // the folder comes back for later tests.
    const auto restore = qScopeGuard([&pictures] { QDir().mkpath(pictures); });
    // An empty answer cancels the export; only the starting place of the dialog is of interest
    // here.
    window.folder_answer.clear();
    window._export_assets(result.imported_ids);
    QCOMPARE(window.asked.last(), QStringLiteral("导出 2 张原始图片|") + QDir::homePath());
}
