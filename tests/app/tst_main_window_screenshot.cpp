/*
 * Drives the main window's screenshot path from grab to stored asset, with the screen, the global
 * hotkey and the dialogs replaced by fakes. A test builds a Fixture, sets the window's preview,
 * answer or typed_hotkey to the user's choices, then calls the window's own entry points. What
 * follows is read back from the window, the library, the image folder and the staging folder. The
 * scripted choices must be in place before the call, because the dialog overrides answer at once
 * and do not wait for input.
 */
#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include "app/main_window.h"
#include "capture/screen_capture.h"
#include "core/sqlite.h"
#include "library/config.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/asset_grid.h"

using namespace qimu;

namespace {

struct SeenBox {
    QString title, text;
};

// Hands out the same 64 by 48 picture each time and counts the calls, so a test can tell whether a
// capture really started. Origin and cursor both stay at (0, 0).
struct FakeGrabber : platform::ScreenGrabber {
    int grabs = 0;
    QImage grab_virtual_desktop() override {
        ++grabs;
        QImage image(64, 48, QImage::Format_RGBA8888);
        image.fill(Qt::darkCyan);
        return image;
    }
    QPoint physical_origin() override { return {}; }
    QPoint physical_cursor() override { return {}; }
};

// Holds one key at a time, as current, together with its callback. A refused registration returns
// before either is touched, and unavailable is checked before taken, so it wins when both would
// apply.
struct FakeHotkey : platform::GlobalHotkey {
    // Keys another program holds, as (modifiers, virtual key); `unavailable` refuses every key.
    QSet<QPair<unsigned, unsigned>> taken;
    bool unavailable = false;
    std::optional<QPair<unsigned, unsigned>> current;
    std::function<void()> press;
    platform::HotkeyResult register_hotkey(unsigned modifiers, unsigned key,
                                           std::function<void()> on_pressed) override {
        if (unavailable) return platform::HotkeyResult::Unavailable;
        if (taken.contains({modifiers, key})) return platform::HotkeyResult::Taken;
        current = qMakePair(modifiers, key);
        // Kept so that a test can play the key stroke by calling press() itself.
        press = std::move(on_pressed);
        return platform::HotkeyResult::Registered;
    }
    // Empties press as well, and calling an empty std::function throws std::bad_function_call, so
    // a test may press only while a key is registered.
    void unregister_hotkey() override {
        current.reset();
        press = {};
    }
};

// The window with its boxes, the preview and the task dialog answered by the test.
class ScreenshotWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    // The text of the button to click in a command box. It must equal the button's text exactly,
    // otherwise the box counts as closed without a choice.
    QString answer;
    QList<SeenBox> boxes;
    // What the hotkey prompt returns; without a value the prompt counts as cancelled.
    std::optional<QString> typed_hotkey;
    // Fills the preview's fields and returns its result; called once per preview shown.
    std::function<int(ScreenshotPreviewDialog&)> preview;
    int previews = 0;
    int task_dialogs = 0;

    // Notes the box before looking for the button, so a box that finds no matching answer is still
    // in the list. The returned button belongs to the box and must not outlive it.
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        boxes << SeenBox{box.windowTitle(), box.text()};
        for (QAbstractButton* button : box.buttons()) {
            if (button->text() == answer) return button;
        }
        return nullptr;
    }
    std::optional<QString> _ask_command_text(const QString&, const QString&, const QString&) override {
        return typed_hotkey;
    }
    // Counts first, then asks the callback. A test that sets no callback gets a rejected preview.
    int _exec_screenshot_preview(ScreenshotPreviewDialog& dialog) override {
        ++previews;
        return preview ? preview(dialog) : QDialog::Rejected;
    }
    // Plays a user who cancels the task dialog, whatever the suggested values are.
    std::optional<QVariantMap> _ask_workflow_task(const QVariantMap&) override {
        ++task_dialogs;
        return std::nullopt;
    }
};

// A plain 40 by 24 picture. Two calls with one colour give equal pixels, which the duplicate test
// relies on, and save_writes_png_and_metadata looks for exactly this width and height in the
// record.
QImage picture(const QColor& colour) {
    QImage image(40, 24, QImage::Format_RGBA8888);
    image.fill(colour);
    return image;
}

// One temporary library with a window on it. old_runtime is read by its initialiser, before the
// constructor body changes the variable. The hotkey pointer is only borrowed: the window owns the
// fake once it is installed, so the pointer is good only while the window lives.
struct Fixture {
    test::TempDataRoot root;
    QTemporaryDir runtime;
    QByteArray old_runtime = qgetenv("XDG_RUNTIME_DIR");
    std::unique_ptr<ScreenshotWindow> window;
    std::shared_ptr<FakeGrabber> grabber = std::make_shared<FakeGrabber>();
    FakeHotkey* hotkey = nullptr;
    qint64 samples = 0;

    Fixture() {
        // The staging folder lives under the runtime folder: one per test run.
        qimu::test::put_environment("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        {
            // Creates the folder in a repository of its own and closes it before the window opens
            // the same data folder.
            LibraryRepository seed(root.file("orvane.db"), root.file("images"), root.file("thumbs"));
            samples = seed.create_folder("样品");
            seed.close();
        }
        QimuWindowOptions options;
        options.data_root = root.path();
        window = std::make_unique<ScreenshotWindow>(QString(), nullptr, options);
        window->screenshot_controller->set_grabber(grabber);
        auto backend = std::make_unique<FakeHotkey>();
        // The plain pointer has to be taken before the move, which leaves backend empty.
        hotkey = backend.get();
        window->screenshot_hotkey->set_backend(std::move(backend));
        window->show();
    }
    // The window goes first, while the variable still names the test's runtime folder; left to the
    // member destructors, it would go only after the old value was back.
    ~Fixture() {
        window.reset();
        qimu::test::put_environment("XDG_RUNTIME_DIR", old_runtime);
    }
    // Lets f->x reach the window while f.x reaches the fixture.
    ScreenshotWindow* operator->() { return window.get(); }

    QString status() const { return window->statusBar()->currentMessage(); }
    QStringList images() const { return QDir(root.file("images")).entryList(QDir::Files); }
    // Files waiting in the staging folder. A folder that does not exist gives an empty list too,
    // so an empty result says only that no file is left.
    QStringList staged() const { return QDir(screenshot_temporary_dir()).entryList(QDir::Files); }
    int asset_count() const { return int(window->library()->all_records().size()); }
};

}  // namespace

class TestMainWindowScreenshot : public QObject {
    Q_OBJECT
private slots:
    void save_writes_png_and_metadata();
    void stem_data();
    void stem();
    void duplicate_opens_existing();
    void failing_thumbnail_leaves_nothing();
    void read_only_refuses_save();
    void retake_starts_again_and_key_is_ignored_meanwhile();
    void change_hotkey_data();
    void change_hotkey();
    void task_dialog_cancelled_stores_nothing();
};

// Follows one accepted preview through to the file, the record, the thumbnail, the folder and the
// selection in the grid.
void TestMainWindowScreenshot::save_writes_png_and_metadata() {
    Fixture f;
    const QImage image = picture(Qt::red);
    // The blanks around the name are deliberate: "  托特包截图 " has to come out as "托特包截图" both in the
    // record and in the file name.
    f->preview = [&](ScreenshotPreviewDialog& dialog) {
        dialog.name_field->setText(QStringLiteral("  托特包截图 "));
        dialog.description_field->setText(QStringLiteral("正面"));
        dialog.folder_combo->setCurrentIndex(dialog.folder_combo->findData(f.samples));
        return int(QDialog::Accepted);
    };
    f->_show_screenshot_preview(image);

    QCOMPARE(f->previews, 1);
    QCOMPARE(f.images(), QStringList{QStringLiteral("托特包截图.png")});
    QVERIFY(f.staged().isEmpty());
    // Checked before the next line reads the optional, which must hold a value by then.
    QVERIFY(f->_last_saved_screenshot_asset_id);
    const qint64 id = *f->_last_saved_screenshot_asset_id;
    const auto record = f->library()->get(id);
    QVERIFY(record);
    QCOMPARE(record->value("name").toString(), QStringLiteral("托特包截图"));
    QCOMPARE(record->value("description").toString(), QStringLiteral("正面"));
    QCOMPARE(record->value("source_domain").toString(), QStringLiteral("屏幕截图"));
    QCOMPARE(record->value("source_title").toString(), QStringLiteral("屏幕截图"));
    QCOMPARE(record->value("source_page_url").toString(), QString());
    QCOMPARE(record->value("imported_via").toString(), QStringLiteral("screenshot"));
    QCOMPARE(record->value("original_width").toInt(), 40);
    QCOMPARE(record->value("original_height").toInt(), 24);
    // Parsing with a fixed pattern gives an invalid date for any other form, such as one with
    // milliseconds or a zone.
    QVERIFY(QDateTime::fromString(record->value("imported_at").toString(), QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
                .isValid());
    QCOMPARE(f->library()->asset_folder_ids(id), QList<qint64>{f.samples});
    QVERIFY(QFileInfo::exists(thumbnail_path(id, f.root.file("thumbs"))));
    // QImage compares the format as well as the pixels, and a PNG may load in another format, so
    // the loaded picture is converted before the comparison.
    QCOMPARE(QImage(f.root.file("images/托特包截图.png")).convertToFormat(QImage::Format_RGBA8888), image);
    QCOMPARE(f->current_nav, QStringLiteral("folder:%1").arg(f.samples));
    QCOMPARE(f->grid->selected_ids(), QList<qint64>{id});
    QCOMPARE(f.status(), QStringLiteral("截图已保存到栖木。"));
    // Masks out all but the read bits of group and others; the result must be empty, so neither
    // may list the staged pictures.
    QCOMPARE(QFileInfo(screenshot_temporary_dir()).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
}

// Names as typed, each with a pattern for the cleaned stem. Patterns are needed because the
// fallback name carries the current date and time, eight digits and six. All are anchored, so
// nothing extra may stand before or after.
void TestMainWindowScreenshot::stem_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stem");  // a pattern
    QTest::newRow("dots and blanks") << " . .. . "
                                     << "^Screenshot_\\d{8}_\\d{6}$";
    QTest::newRow("slash") << "a/b"
                           << "^a_b$";
    // Eight forbidden characters and a tab stand between x and y, and each becomes its own
    // underscore: nine in all, not one for the whole run.
    QTest::newRow("forbidden and control") << "x<>:\"\\|?*\ty"
                                           << "^x_________y$";
    QTest::newRow("dots at the ends") << "..包.. "
                                      << "^包$";
}

// Saves without the preview and holds the record's name and the file's base name to the same
// pattern, so the two cannot drift apart.
void TestMainWindowScreenshot::stem() {
    QFETCH(QString, name);
    QFETCH(QString, stem);
    Fixture f;
    QVERIFY(f->_save_screenshot_image(picture(Qt::blue), {{QStringLiteral("name"), name}}, std::nullopt));
    const QRegularExpression pattern(stem);
    const auto record = f->library()->get(*f->_last_saved_screenshot_asset_id);
    QVERIFY2(pattern.match(record->value("name").toString()).hasMatch(), qPrintable(record->value("name").toString()));
    QCOMPARE(f.images().size(), 1);
    QVERIFY2(pattern.match(QFileInfo(f.images().first()).completeBaseName()).hasMatch(),
             qPrintable(f.images().first()));
    // No folder was given, so the window goes to the uncategorized place.
    QCOMPARE(f->current_nav, QStringLiteral("uncategorized"));
}

// Saves the same pixels twice under different names. The second save must find the first asset,
// whichever button the user then picks.
void TestMainWindowScreenshot::duplicate_opens_existing() {
    Fixture f;
    QVERIFY(
        f->_save_screenshot_image(picture(Qt::green), {{QStringLiteral("name"), QStringLiteral("first")}}, f.samples));
    const qint64 existing = *f->_last_saved_screenshot_asset_id;
    // Moved away from the folder, so that finding the folder place again below proves that the
    // second save went there.
    f->current_nav = QStringLiteral("all");
    // A browser capture waiting in the window keeps waiting.
    const QString result_path = f.root.file("capture.result.json");
    f->capture_draft = QVariantMap{{QStringLiteral("result_path"), result_path}};

    f->answer = QStringLiteral("打开已有素材");
    // Returns true although nothing new is stored: opening the existing asset also finishes the
    // save.
    QVERIFY(f->_save_screenshot_image(picture(Qt::green), {{QStringLiteral("name"), QStringLiteral("second")}},
                                      std::nullopt));
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes.first().text, QStringLiteral("该图片已存在于栖木"));
    QCOMPARE(f.images(), QStringList{QStringLiteral("first.png")});
    QCOMPARE(f.asset_count(), 1);
    // The first save had set this id, so its absence shows that the second call cleared it.
    QVERIFY(!f->_last_saved_screenshot_asset_id);
    QCOMPARE(f->current_nav, QStringLiteral("folder:%1").arg(f.samples));
    QCOMPARE(f->grid->selected_ids(), QList<qint64>{existing});
    // The draft must survive and its result file must not appear, since a screenshot is no answer
    // to the browser's capture.
    QVERIFY(f->capture_draft.has_value());
    QVERIFY(!QFileInfo::exists(result_path));
    QVERIFY(f.staged().isEmpty());

    // "取消" at the duplicate box stores nothing and shows the preview again.
    f->answer = QStringLiteral("取消");
    f->capture_draft.reset();
    int round = 0;
    f->preview = [&](ScreenshotPreviewDialog&) {
        // The first preview is accepted and leads to the duplicate box; cancelling there brings
        // the second preview, whose rejection ends the loop. That makes two previews.
        return ++round == 1 ? int(QDialog::Accepted) : int(QDialog::Rejected);
    };
    f->_show_screenshot_preview(picture(Qt::green));
    QCOMPARE(f->previews, 2);
    QCOMPARE(f.asset_count(), 1);
    QVERIFY(f.staged().isEmpty());
}

// Makes a late step of the save fail and checks that the earlier ones are undone: no record, no
// picture, no staged file and no remembered id.
void TestMainWindowScreenshot::failing_thumbnail_leaves_nothing() {
    Fixture f;
    // A file where the thumbnail folder should be: the thumbnail cannot be written.
    QDir(f.root.file("thumbs")).removeRecursively();
    test::write_file(f.root.file("thumbs"), "not a folder");
    int round = 0;
    f->preview = [&](ScreenshotPreviewDialog& dialog) {
        dialog.name_field->setText(QStringLiteral("shot"));
        // Accepts only once. The save fails on every try and the preview returns each time, so a
        // callback that kept accepting would never let the call end.
        return ++round == 1 ? int(QDialog::Accepted) : int(QDialog::Rejected);
    };
    f->_show_screenshot_preview(picture(Qt::yellow));

    QCOMPARE(f->previews, 2);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes.first().title, QStringLiteral("保存截图失败"));
    QCOMPARE(f.asset_count(), 0);
    QVERIFY(f.images().isEmpty());
    QVERIFY(f.staged().isEmpty());
    QVERIFY(!f->_last_saved_screenshot_asset_id);
}

// Covers both guards of a read-only library: the save itself refuses with a box, and the preview
// has its save button disabled.
void TestMainWindowScreenshot::read_only_refuses_save() {
    Fixture f;
    f->library()->set_writable(false);
    QVERIFY(!f->_save_screenshot_image(picture(Qt::red), {}, std::nullopt));
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes.first().title, QStringLiteral("当前为只读模式"));
    QCOMPARE(f->boxes.first().text, QStringLiteral("截图可以复制到剪贴板，但当前为只读状态，不允许保存到素材库。"));
    QVERIFY(f.images().isEmpty());

    // The preview offers copying only.
    bool save_enabled = true;
    // save_enabled starts as true, so the check below also fails if the preview is never shown.
    f->preview = [&](ScreenshotPreviewDialog& dialog) {
        save_enabled = dialog.save_button->isEnabled();
        return int(QDialog::Rejected);
    };
    f->_show_screenshot_preview(picture(Qt::red));
    QVERIFY(!save_enabled);
}

// Counts grabs to tell a started capture from an ignored one, first with the overlays up, then
// after a retake.
void TestMainWindowScreenshot::retake_starts_again_and_key_is_ignored_meanwhile() {
    Fixture f;
    QVERIFY(f->screenshot_hotkey->register_hotkey(QStringLiteral("Alt+Q")));
    f.hotkey->press();
    QCOMPARE(f.grabber->grabs, 1);
    QVERIFY(!f->screenshot_controller->overlays.isEmpty());
    // With the overlays still up, neither the key nor a direct start may grab again, so the count
    // stays at 1.
    f.hotkey->press();
    f->_start_screenshot_capture();
    QCOMPARE(f.grabber->grabs, 1);
    f->screenshot_controller->cancel();
    QVERIFY(f->screenshot_controller->overlays.isEmpty());

    // Asks for a retake each time it is shown; the test shows it only once.
    f->preview = [](ScreenshotPreviewDialog&) { return int(ScreenshotPreviewDialog::RETAKE); };
    f->_show_screenshot_preview(picture(Qt::red));
    QCOMPARE(f.grabber->grabs, 1);  // one turn later
    // The second grab comes from the event loop after the preview call has returned, so it needs a
    // wait that processes events.
    QTRY_COMPARE(f.grabber->grabs, 2);
    QVERIFY(!f->screenshot_controller->overlays.isEmpty());
    QCOMPARE(f.asset_count(), 0);

    // Closing the window ends the capture and gives the key back.
    f->close();
    QVERIFY(f->screenshot_controller->overlays.isEmpty());
    QVERIFY(!f->screenshot_hotkey->registered());
}

// Each row types a key and names the refusal to play, the box expected and the preference left
// afterwards. An empty box title means that the change succeeds without a box.
void TestMainWindowScreenshot::change_hotkey_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("refusal");  // "", "taken" or "unavailable"
    QTest::addColumn<QString>("box_title");
    QTest::addColumn<QString>("box_text");
    QTest::addColumn<QString>("stored");
    // The refusal is empty although a box is expected: the text is turned down for lacking a
    // modifier, not by the fake.
    QTest::newRow("no modifier") << "Q"
                                 << ""
                                 << "快捷键无效"
                                 << "全局快捷键必须包含 Alt、Ctrl、Shift 或 Win 修饰键。"
                                 << "Alt+Q";
    QTest::newRow("taken") << "ctrl+shift+s"
                           << "taken"
                           << "截图快捷键冲突"
                           << "快捷键Ctrl+Shift+S已被其他程序占用，请在设置中更换。"
                           << "Alt+Q";
    QTest::newRow("no X11") << "ctrl+shift+s"
                            << "unavailable"
                            << "截图快捷键"
                            << "当前桌面不支持全局截图快捷键（需要 X11）。"
                            << "Alt+Q";
    QTest::newRow("changed") << "ctrl+shift+s"
                             << ""
                             << ""
                             << ""
                             << "Ctrl+Shift+S";
}

// Starts from a working Alt+Q and tries to change it. A refused change must leave the stored key
// and the menu text as they were.
void TestMainWindowScreenshot::change_hotkey() {
    QFETCH(QString, typed);
    QFETCH(QString, refusal);
    QFETCH(QString, box_title);
    QFETCH(QString, box_text);
    QFETCH(QString, stored);
    Fixture f;
    QVERIFY(f->screenshot_hotkey->register_hotkey(QStringLiteral("Alt+Q")));
    const QString menu_before = f->screenshot_hotkey_action->text();
    QCOMPARE(menu_before, QStringLiteral("截图快捷键：Alt+Q"));
    // The fake must refuse the pair the window will ask for: 2 | 4 is 6, the modifier value
    // expected for Ctrl+Shift+S in the success branch below.
    if (refusal == "taken") f.hotkey->taken.insert({2u | 4u, unsigned('S')});
    f->typed_hotkey = typed;
    // The no-X11 refusal holds for every key, the old one too.
    if (refusal == "unavailable") f.hotkey->unavailable = true;
    // The refusals are set only now, after Alt+Q was registered, since unavailable would have
    // refused that key as well.
    f->_configure_screenshot_hotkey();

    QCOMPARE(f->ui_preferences()->get(QStringLiteral("screenshot_hotkey")), stored);
    if (box_title.isEmpty()) {
        QVERIFY(f->boxes.isEmpty());
        QCOMPARE(f->screenshot_hotkey_action->text(), QStringLiteral("截图快捷键：") + stored);
        QCOMPARE(f.status(), QStringLiteral("截图快捷键已更新为 ") + stored);
        QCOMPARE(f.hotkey->current, std::optional(qMakePair(6u, unsigned('S'))));
        return;
    }
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes.first().title, box_title);
    QCOMPARE(f->boxes.first().text, box_text);
    QCOMPARE(f->screenshot_hotkey_action->text(), menu_before);
    // Left out for the unavailable row, where the fake refuses the old key too and cannot take it
    // back.
    if (refusal != "unavailable") {
        // The old key works again.
        QCOMPARE(f.hotkey->current, std::optional(qMakePair(1u, unsigned('Q'))));
        QVERIFY(f->screenshot_hotkey->registered());
    }
}

// Cancelling the task dialog drops the picture as well. The preview is not shown again, unlike
// after a failed save or a cancelled duplicate box.
void TestMainWindowScreenshot::task_dialog_cancelled_stores_nothing() {
    Fixture f;
    f->preview = [](ScreenshotPreviewDialog& dialog) {
        dialog.name_field->setText(QStringLiteral("跟进"));
        return int(ScreenshotPreviewDialog::SAVE_AND_CREATE_TASK);
    };
    f->_show_screenshot_preview(picture(Qt::magenta));
    QCOMPARE(f->task_dialogs, 1);
    QCOMPARE(f->previews, 1);
    QCOMPARE(f.asset_count(), 0);
    QVERIFY(f.images().isEmpty());
}

QIMU_TEST_MAIN_IN_PARTS(TestMainWindowScreenshot)
#include "tst_main_window_screenshot.moc"
