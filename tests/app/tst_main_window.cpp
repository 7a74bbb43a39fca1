/*
 * Opens the main window on temporary data folders and checks how it starts, guards writes, closes
 * and takes requests from other threads. Two window subclasses replace modal boxes, one noting
 * their titles and one answering from a script, so those tests do not wait for a user. Damaged
 * databases, preferences and environment variables are put in place before the window is
 * constructed, because the checks are about what it makes of them at start. In each test the data
 * root is declared before the window, so the window is destroyed first. The style sheet, the icon
 * and the contact dialog are tested on their own, partly by reading rendered pixels. The last two
 * tests share one function that fills the window's stores with live and trashed entries, then look
 * these up as link targets.
 */
#include <QAbstractButton>
#include <functional>

#include <SQLiteCpp/Database.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QToolButton>
#include <QSignalSpy>
#include <QTest>
#include <thread>

#include "app/main_window.h"
#include "app/main_window_chrome.h"
#include "app/desktop_request_relay.h"
#include "boards/inspiration_boards.h"
#include "file_library/file_library.h"
#include "library/library_repository.h"
#include "library/batch_metadata_service.h"
#include "library/resource_links.h"
#include "library_window_fixture.h"
#include "outside_tools.h"
#include "test_parts.h"
#include "workflow/design_workflow.h"
#include "pattern_sheets/pattern_sheet_models.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "test_support.h"

using namespace qimu;

namespace {

using test::at;

// A window that records the titles of its command boxes instead of showing them.
class BoxWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    // Titles in the order the boxes were asked for; a test reads both the number of boxes and
    // which ones came up.
    QStringList box_titles;
    // Null stands for a box left without a button pressed. The box is not executed, so no modal
    // loop holds up the test.
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        box_titles << box.windowTitle();
        return nullptr;
    }
};

// A window whose close-time saves fail a given number of times and whose question box answers
// from a script.
class ScriptedCloseWindow : public QimuWindow {
public:
    // The first `failures` saves throw. The answers are used from the front, one for each question
    // the window asks.
    ScriptedCloseWindow(const QString& root, int failures, QList<CloseFailureChoice> answers)
        : QimuWindow({}, nullptr, at(root)), failures_(failures), answers_(std::move(answers)) {}
    // Counts the saves that throw as well as the one that succeeds.
    int attempts = 0;
    int questions = 0;

protected:
    // The count goes up before the comparison: with failures_ = 2, calls 1 and 2 throw and call 3
    // returns normally.
    void _flush_pending_autosave_for_close() override {
        ++attempts;
        if (attempts <= failures_) throw Error(QStringLiteral("数据库已锁定"));
    }
    // Once the script is used up the answer is Cancel, so a window that asks more often than
    // expected stops instead of retrying without end. The surplus question still shows in
    // `questions`.
    CloseFailureChoice _ask_after_close_save_failure(const QString&, const QString&) override {
        ++questions;
        return answers_.isEmpty() ? CloseFailureChoice::Cancel : answers_.takeFirst();
    }

private:
    int failures_;
    QList<CloseFailureChoice> answers_;
};

// The centre is worked out from the image's own size, not the widget's, so it stays the centre
// when the grab is made at a higher device pixel ratio.
QColor centre_colour(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

}  // namespace

// Slots that open a window each make their own data root, so they depend neither on one another
// nor on the order they run in. What they share is the application style sheet and the process
// environment; a slot that changes the environment has to restore it.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this slot ahead of the others, so the application has its sheet before a test
    // builds a widget.
    void initTestCase() { qApp->setStyleSheet(QimuWindow::_stylesheet()); }

    void stylesheet_text();
    // Qt Test pairs a slot with the one of the same name plus _data and runs the test once for
    // each row that one adds. Renaming one without the other breaks the pair.
    void stylesheet_applies_data();
    void stylesheet_applies();
    void healthy_start();
    void damaged_library_opens_protected_view();
    void damaged_board_database_only();
    void board_store_failed_without_health_issue();
    void navigation_scope_data();
    void navigation_scope();
    void restored_preferences();
    void close_after_save_failure_data();
    void close_after_save_failure();
    void initial_capture_after_one_turn();
    void relay_keeps_order_across_hand_over();
    void icon_engine();
    void contact_dialog_data();
    void contact_dialog();
    void contact_qr_reads_as_the_contact_text();
    void resolve_resources();
    void resource_candidates();
};

void TestMainWindow::stylesheet_text() {
    const QString sheet = QimuWindow::_stylesheet();
    // Rules in a Qt style sheet do not nest, so closing braces count the rules. Adding or removing
    // a rule means changing this number.
    QCOMPARE(sheet.count(QLatin1Char('}')), 192);
    // Finds a placeholder such as {accent_soft} left unreplaced. A real rule body does not match,
    // as it holds spaces, colons or semicolons between its braces.
    QVERIFY(!sheet.contains(QRegularExpression("\\{[a-z_]+\\}")));
    // Check box marks and the arrows of combo and spin boxes are pictures the program ships beside itself.
    QVERIFY(sheet.contains(QRegularExpression("image: url\\(\"[^\"]+/assets/icons/check_mark\\.svg\"\\)")));
    QVERIFY(sheet.contains(QRegularExpression("image: url\\(\"[^\"]+/assets/icons/arrow_down\\.svg\"\\)")));
    // Asking for the dark theme gives the very same text; restored_preferences checks the matching
    // rule for a stored theme.
    QCOMPARE(QimuWindow::_stylesheet(QStringLiteral("dark")), sheet);
    // Order carries meaning: the restatements come after the rules they override.
    QVERIFY(sheet.indexOf("QComboBox { padding: 5px 24px 5px 8px;") > sheet.indexOf("QDateTimeEdit, QComboBox {"));
    // Among rules of equal weight the later one wins, so this one is pinned to the very end of the
    // sheet, where nothing can restate it.
    QVERIFY(
        sheet.trimmed().endsWith("QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; "
                                 "border: none; background: none; }"));
    QVERIFY(sheet.contains("QLabel#readOnlyBanner { background: #fff3d8; color: #6e4a13;"));
}

// An empty `property` leaves the widget in its plain state. `expected` is a colour as QColor reads
// it, either a #rrggbb value or a name such as transparent.
void TestMainWindow::stylesheet_applies_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("expected");
    QTest::newRow("active toolbar button") << "tool"
                                           << "iconButton"
                                           << "active" << LIGHT_COLORS["accent_soft"];
    QTest::newRow("inactive toolbar button") << "tool"
                                             << "iconButton"
                                             << "" << QString("transparent");
    QTest::newRow("selected card") << "frame"
                                   << "assetCard"
                                   << "selected" << QString("#fff7e7");
    QTest::newRow("plain card") << "frame"
                                << "assetCard"
                                << "" << LIGHT_COLORS["panel_alt"];
    QTest::newRow("pinned board card") << "tool"
                                       << "boardCatalogCard"
                                       << "pinned" << LIGHT_COLORS["accent_soft"];
}

// The dynamic properties take effect after a re-polish, without rebuilding the sheet.
void TestMainWindow::stylesheet_applies() {
    QFETCH(QString, kind);
    QFETCH(QString, object_name);
    QFETCH(QString, property);
    QFETCH(QString, expected);
    QWidget host;
    // Set on the parent, the sheet reaches the child by inheritance, so the child needs nothing
    // but its object name to be matched.
    host.setStyleSheet(QimuWindow::_stylesheet());
    host.resize(200, 200);
    // The two arms have different pointer types, and the cast gives the conditional a common one.
    QWidget* widget = kind == "tool" ? static_cast<QWidget*>(new QToolButton(&host)) : new QFrame(&host);
    widget->setObjectName(object_name);
    // At 120 by 80 the sampled centre is far from borders and rounded corners, so the pixel is
    // pure background.
    widget->setGeometry(10, 10, 120, 80);
    // The widget is shown and polished before it gets its property, so the rows with a property
    // test a change on a live widget rather than its first styling.
    host.show();
    QCoreApplication::processEvents();
    if (!property.isEmpty()) {
        widget->setProperty(property.toUtf8().constData(), "true");
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
    // Alpha is part of the comparison. Without it transparent, #00000000, would read the same as
    // solid black.
    QCOMPARE(centre_colour(widget).name(QColor::HexArgb), QColor(expected).name(QColor::HexArgb));
}

// The counterpart of the damaged cases below: on an empty data folder each write scope is open, no
// startup error is set and the databases are created in the folder itself.
void TestMainWindow::healthy_start() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    QVERIFY(window.health_report.healthy());
    QVERIFY(!window.read_only);
    // The window is never shown here, so isVisible() would be false for any child. isHidden()
    // tells whether the banner itself was hidden.
    QVERIFY(window.read_only_banner->isHidden());
    QVERIFY(window.protected_view_dir().isEmpty());
    QVERIFY(window.startup_backup_scheduled());
    QVERIFY(window._ensure_writable(WriteScope::LIBRARY));
    QVERIFY(window.library()->writable());
    QVERIFY(QFileInfo::exists(root.file("orvane.db")));
    QVERIFY(window._ensure_writable(WriteScope::BOARD));
    QVERIFY(window._ensure_writable(WriteScope::FILE_LIBRARY));
    QVERIFY(window._ensure_writable(WriteScope::WORKFLOW));
    QVERIFY(window.workflow_startup_error.isEmpty());
    QVERIFY(QFileInfo::exists(root.file("design_workflow.db")));
    QVERIFY(window.board_store()->writable());
    QCOMPARE(window.windowTitle(), QStringLiteral("栖木 1.9.0"));
    QCOMPARE(window.size(), QSize(1520, 920));
    QCOMPARE(window.minimumSize(), QSize(1180, 720));
    QVERIFY(QFileInfo::exists(root.file("inspiration_boards.db")));
    // The pointer is tested first, so a service that was not created fails the check instead of
    // crashing the run.
    QVERIFY(window.batch_metadata_service() && window.batch_metadata_service()->writable());
    QVERIFY(window.batch_metadata_startup_error.isEmpty());
    QVERIFY(window.import_service());
}

// With a main database that has no SQLite header, the window works in a separate protected folder,
// refuses writes in the scopes tried and schedules no startup backup. The damaged file must come
// through byte for byte.
void TestMainWindow::damaged_library_opens_protected_view() {
    test::TempDataRoot root;
    const QByteArray damaged = "this file is not a database, whatever its name says";
    test::write_file(root.file("orvane.db"), damaged);
    QString protected_dir;
    {
        // The inner block destroys the window before the file is compared at the end, so a write
        // made during destruction would be caught too.
        QimuWindow window({}, nullptr, at(root.path()));
        QVERIFY(window.read_only);
        protected_dir = window.protected_view_dir();
        QVERIFY(QFileInfo(protected_dir).isDir());
        QVERIFY(QFileInfo(protected_dir).fileName().startsWith("qimu-protected-view-"));
        QVERIFY(!window.startup_backup_scheduled());
        QVERIFY(!window.read_only_banner->isHidden());
        QCOMPARE(window.read_only_banner->styleSheet(), READ_ONLY_BANNER_PROTECTION_STYLE);
        QVERIFY(window.read_only_banner->text().contains("orvane.db 无法安全打开：SQLite 文件头无效"));
        QCOMPARE(window.read_only_banner->text(), window._read_only_message());

        QVERIFY(!window.library()->writable());
        // The library is open on a database inside the protected folder, which is why it can list
        // zero records although the real file is unreadable.
        QVERIFY(window.library()->database_path.startsWith(protected_dir));
        QVERIFY(window.library()->all_records().isEmpty());
        QVERIFY(!window._ensure_writable(WriteScope::LIBRARY));
        // A refused write puts the same sentence in the status bar that the banner shows.
        QCOMPARE(window.statusBar()->currentMessage(), window._read_only_message());
        QVERIFY(!window._ensure_writable(WriteScope::BOARD));
        QVERIFY(!window.board_store()->writable());
        QVERIFY(!window.pattern_sheet_store()->writable());
        QVERIFY(!window.batch_metadata_service()->writable());
        QVERIFY(!window.resource_link_repository()->writable());
        // The folder has to be gone after close() while the window object still exists, so the
        // removal belongs to closing and not to the destructor.
        QVERIFY(window.close());
        QVERIFY(!QFileInfo::exists(protected_dir));
    }
    QCOMPARE(test::read_file(root.file("orvane.db")), damaged);
}

// A sound SQLite file that lacks tables, in contrast to the broken header above. The window turns
// read-only as a whole, yet makes no protected folder: the library is opened in place, without
// write access.
void TestMainWindow::damaged_board_database_only() {
    test::TempDataRoot root;
    {
        // The block closes this connection before the window opens the same file.
        auto db = open_sqlite(root.file("inspiration_boards.db"));
        db->exec("CREATE TABLE boards (id INTEGER PRIMARY KEY)");
        // Version 2 is also what tst_first_start_kill.cpp expects of this store after a complete
        // start, so it is the missing tables that the banner names.
        set_sqlite_user_version(*db, 2);
    }
    QimuWindow window({}, nullptr, at(root.path()));
    QVERIFY(window.read_only);
    QVERIFY(window.protected_view_dir().isEmpty());
    QCOMPARE(window.library()->database_path, root.file("orvane.db"));
    QVERIFY(!window.library()->writable());
    QVERIFY(!window.read_only_banner->isHidden());
    QVERIFY(window.read_only_banner->text().contains(
        "inspiration_boards.db 缺少必要表：board_groups、board_items、board_settings"));
    QVERIFY(!window.board_store()->writable());
    QVERIFY(!window._ensure_writable(WriteScope::LIBRARY));
    QCOMPARE(window.statusBar()->currentMessage(), window._read_only_message());
    QVERIFY(!window.startup_backup_scheduled());
    // One damaged store closes the other scopes as well: the library and the workflow refuse
    // writes though their own files were not touched.
    QVERIFY(!window._ensure_writable(WriteScope::WORKFLOW));
}

// The board folder lies outside the data root: the health check does not look there, and only
// the board module turns read-only when its store cannot open.
void TestMainWindow::board_store_failed_without_health_issue() {
    test::TempDataRoot root;
    QTemporaryDir boards;
    // Plain text without an SQLite header, so opening any of these as a database fails.
    test::write_file(QDir(boards.path()).filePath("inspiration_boards.db"), "garbage garbage garbage garbage");
    test::write_file(QDir(boards.path()).filePath("file_library.db"), "garbage garbage garbage garbage");
    test::write_file(QDir(boards.path()).filePath("design_workflow.db"), "garbage garbage garbage garbage");
    // The value has a space on each side on purpose: the folder must be found all the same, or the
    // garbage file in it would not cause the startup error expected below.
    qimu::test::put_environment("QIMU_INSPIRATION_DATA_DIR", QString(" %1 ").arg(boards.path()).toUtf8());
    qimu::test::put_environment("QIMU_FILE_LIBRARY_DATA_DIR", boards.path().toUtf8());
    QimuWindow window({}, nullptr, at(root.path()));
    // The variables are needed only while the window is constructed. They are removed before the
    // first check because a failing QVERIFY returns at once and would leave them set for the slots
    // that follow.
    qimu::test::remove_environment("QIMU_INSPIRATION_DATA_DIR");
    qimu::test::remove_environment("QIMU_FILE_LIBRARY_DATA_DIR");
    QVERIFY(!window.file_library_startup_error.isEmpty());
    // The file library falls back to a store in memory, so callers still have an object to read
    // from, but its write scope stays closed.
    QVERIFY(window.file_library()->in_memory());
    QVERIFY(!window._ensure_writable(WriteScope::FILE_LIBRARY));
    // A store that fails by itself does not set the window-wide flag. The banner stays hidden and
    // the library scope stays writable, while the scope of the failed store is refused.
    QVERIFY(!window.read_only);
    QVERIFY(!window.board_startup_error.isEmpty());
    QVERIFY(window.read_only_banner->isHidden());
    QVERIFY(window._ensure_writable(WriteScope::LIBRARY));
    QVERIFY(!window._ensure_writable(WriteScope::BOARD));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("当前为只读状态，不允许执行此项修改。"));
    QVERIFY(!window._ensure_writable(WriteScope::WORKFLOW));
}

// The part before the colon picks the scope: files, boards or workflow. Any other key tried here,
// the empty one included, falls to the library. The scopes are carried as int and the test casts
// its result to match.
void TestMainWindow::navigation_scope_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("scope");
    QTest::newRow("file trash") << "files:trash" << int(WriteScope::FILE_LIBRARY);
    QTest::newRow("board trash") << "boards:trash" << int(WriteScope::BOARD);
    QTest::newRow("workflow") << "workflow:projects" << int(WriteScope::WORKFLOW);
    QTest::newRow("library trash") << "trash" << int(WriteScope::LIBRARY);
    QTest::newRow("empty") << "" << int(WriteScope::LIBRARY);
    QTest::newRow("board without colon prefix") << "boardsx" << int(WriteScope::LIBRARY);
}

void TestMainWindow::navigation_scope() {
    QFETCH(QString, key);
    QFETCH(int, scope);
    QCOMPARE(int(QimuWindow::_write_scope_for_navigation_key(key)), scope);
}

void TestMainWindow::restored_preferences() {
    // Four stored values the window must not take over blindly: a key it does not open as written,
    // a theme it does not offer, a width that is too small to be kept and a flag in capitals.
    test::TempDataRoot root;
    {
        UiPreferences prefs(root.file("ui-settings.json"));
        prefs.set(QStringLiteral("last_navigation"), QStringLiteral("board:42"));
        prefs.set(QStringLiteral("theme"), QStringLiteral("dark"));
        prefs.set(QStringLiteral("asset_details_width"), QStringLiteral("120"));
        prefs.set(QStringLiteral("asset_details_collapsed"), QStringLiteral("YES"));
    }
    QimuWindow window({}, nullptr, at(root.path()));
    // The stored board:42 is not restored; the window starts on the list of all boards instead.
    QCOMPARE(window.current_nav, QStringLiteral("boards:all"));
    QCOMPARE(window.ui_preferences()->get("theme"), QStringLiteral("light"));
    // A second UiPreferences reads the file again, which shows that the light theme was written
    // back and not just held in memory.
    QCOMPARE(UiPreferences(root.file("ui-settings.json")).get("theme"), QStringLiteral("light"));
    // The stored 120 is not used; the details pane keeps 330.
    QCOMPARE(window._last_details_width, 330);
    // The stored YES counts as true whatever its case.
    QVERIFY(window.asset_details_user_collapsed);
}

// Answers are the enum's numbers: 0 retries, 1 discards and closes, 2 cancels. In "retry then
// saves", saves 1 and 2 fail and each is answered with 0, then save 3 succeeds: 3 attempts, 2
// questions, window closed. In "retry then cancel", save 1 fails and is retried, save 2 fails and
// is cancelled: 2 attempts, window open.
void TestMainWindow::close_after_save_failure_data() {
    QTest::addColumn<int>("failures");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("attempts");
    QTest::newRow("saves at once") << 0 << QList<int>{} << true << 1;
    QTest::newRow("retry then saves") << 2 << QList<int>{0, 0} << true << 3;
    // Discarding closes without another save, so there is one attempt although four more failures
    // were still due.
    QTest::newRow("discard and close") << 5 << QList<int>{1} << true << 1;
    QTest::newRow("cancel keeps window") << 5 << QList<int>{2} << false << 1;
    QTest::newRow("retry then cancel") << 5 << QList<int>{0, 2} << false << 2;
}

void TestMainWindow::close_after_save_failure() {
    QFETCH(int, failures);
    QFETCH(QList<int>, answers);
    QFETCH(bool, closed);
    QFETCH(int, attempts);
    test::TempDataRoot root;
    // The using-declarations give the local type public names for the choice enum and the
    // constructor, so the test body can use them whatever their access is in the base classes.
    struct Window : ScriptedCloseWindow {
        using QimuWindow::CloseFailureChoice;
        using ScriptedCloseWindow::ScriptedCloseWindow;
    };
    QList<Window::CloseFailureChoice> script;
    for (int a : answers) script << Window::CloseFailureChoice(a);
    Window window(root.path(), failures, script);
    window.show();
    QCOMPARE(window.close(), closed);
    QCOMPARE(window.closing(), closed);
    QCOMPARE(window.attempts, attempts);
    // Every scripted answer was used and no further question was asked.
    QCOMPARE(window.questions, answers.size());
    if (!closed) {
        QVERIFY(window.isVisible());
        // A window that stays open shows the text of the error its save threw, so the user learns
        // why it did not close.
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("数据库已锁定"));
    }
}

void TestMainWindow::initial_capture_after_one_turn() {
    test::TempDataRoot root;
    BoxWindow window(root.file("capture_staging/draft.json"), nullptr, at(root.path()));
    // The spy is attached after the constructor has returned and still counts one request, so the
    // window sends it from the event loop. That leaves a caller time to connect to the signal.
    QSignalSpy spy(&window, &QimuWindow::desktop_request_received);
    QVERIFY(window.box_titles.isEmpty());
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("capture"));
    // The draft file does not exist: the intake refuses it with its box.
    QCOMPARE(window.box_titles, QStringList{QStringLiteral("网页采集失败")});
    // A refused draft must leave nothing behind that the window would take for a pending capture.
    QVERIFY(!window.capture_draft.has_value());
}

// Requests that arrive on bridge threads before the window exists are delivered after it, in
// arrival order, and later ones follow them through the queued signal.
void TestMainWindow::relay_keeps_order_across_hand_over() {
    test::TempDataRoot root;
    DesktopRequestRelay relay;
    // The thread has ended before the window exists, so the relay has to hold the requests itself.
    // Joining it before the count makes the number 3 certain.
    std::thread early([&] {
        relay.receive_from_server("capture", "/drafts/1.json", true);
        relay.receive_from_server("activate", "", true);
        relay.receive_from_server("capture", "/drafts/2.json", false);
    });
    early.join();
    QCOMPARE(relay.pending_count(), 3);
    BoxWindow window({}, nullptr, at(root.path()));
    QSignalSpy spy(&window, &QimuWindow::desktop_request_received);
    relay.hand_over(&window);
    QCOMPARE(relay.pending_count(), 0);
    QCOMPARE(spy.count(), 0);  // delivered on a later event-loop turn, never inside hand_over
    std::thread late([&] { relay.receive_from_server("capture", "/drafts/3.json", false); });
    // The event loop has not run since hand_over, so the late request is queued while the first
    // three are still undelivered. It has to come out behind them, which is what makes the order
    // check below meaningful.
    late.join();
    QTRY_COMPARE(spy.count(), 4);
    QStringList types;
    for (const auto& call : spy) types << call.at(0).toString() + ":" + call.at(1).toString();
    QCOMPARE(types,
             (QStringList{"capture:/drafts/1.json", "activate:", "capture:/drafts/2.json", "capture:/drafts/3.json"}));
    // None of them lies in the staging folder: each is refused in turn.
    QCOMPARE(window.box_titles.size(), 3);
}

void TestMainWindow::icon_engine() {
    ImageSearchIconEngine engine;
    QCOMPARE(engine.key(), QStringLiteral("qimu-image-search"));
    // clone() hands over a new engine that the caller owns; the smart pointer frees it.
    std::unique_ptr<QIconEngine> copy(engine.clone());
    QCOMPARE(copy->key(), engine.key());

    // The left frame edge runs at x = 1.4 units, from y = 3.8 to 11.6.
    QImage normal = engine.pixmap(QSize(20, 20), QIcon::Normal, QIcon::Off).toImage();
    QCOMPARE(normal.size(), QSize(20, 20));
    // At 20 by 20 the edge at x = 1.4 falls in pixel column 1, and row 7 lies between the ends at
    // 3.8 and 11.6.
    QCOMPARE(normal.pixelColor(1, 7).name(), QStringLiteral("#34404d"));
    QCOMPARE(normal.pixelColor(8, 6).alpha(), 0);  // inside the frame, above the landscape
    QImage disabled = engine.pixmap(QSize(20, 20), QIcon::Disabled, QIcon::On).toImage();
    QCOMPARE(disabled.pixelColor(1, 7).name(), QStringLiteral("#8f959e"));

    // A wide rectangle draws a centred square glyph.
    QImage wide = engine.pixmap(QSize(40, 20), QIcon::Normal, QIcon::Off).toImage();
    // The glyph is 20 wide in a space of 40, so it starts at (40 - 20) / 2 = 10. The edge pixel
    // moves from x = 1 to x = 11, and x = 1 is left empty.
    QCOMPARE(wide.pixelColor(11, 7).name(), QStringLiteral("#34404d"));
    QCOMPARE(wide.pixelColor(1, 7).alpha(), 0);

    QImage empty(10, 10, QImage::Format_ARGB32);
    // A new QImage has undefined pixels. Without this fill the alpha check below could fail on
    // leftover memory.
    empty.fill(Qt::transparent);
    {
        // The block ends the painter before the pixels are read. Its target rectangle has no
        // width, and nothing at all may be drawn for it.
        QPainter painter(&empty);
        engine.paint(&painter, QRect(0, 0, 0, 10), QIcon::Normal, QIcon::Off);
    }
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) QCOMPARE(empty.pixelColor(x, y).alpha(), 0);
    QVERIFY(!visual_search_icon().isNull());
}

// `source` says which file the test prepares: an invalid size takes the shipped picture, (-2, -2)
// a path with no file, (0, 0) a file that is not an image, and any other size a white picture made
// for the row. An invalid `shown` means that loading must fail.
void TestMainWindow::contact_dialog_data() {
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("shipped image") << QSize() << QSize(280, 280);
    QTest::newRow("square 560") << QSize(560, 560) << QSize(280, 280);
    // The longer side is brought to 280, a factor of 280 / 400 = 0.7, so the height becomes 200 *
    // 0.7 = 140 and the proportions are kept.
    QTest::newRow("wide 400x200") << QSize(400, 200) << QSize(280, 140);
    QTest::newRow("missing") << QSize(-2, -2) << QSize();
    QTest::newRow("not an image") << QSize(0, 0) << QSize();
}

void TestMainWindow::contact_dialog() {
    QFETCH(QSize, source);
    QFETCH(QSize, shown);
    QTemporaryDir dir;
    QString path = QStringLiteral(QIMU_SOURCE_DIR "/assets/contact_qr.png");
    // The two marker sizes are tested before isValid(). QSize(0, 0) counts as valid and would
    // otherwise ask for an image without pixels, and (-2, -2) is invalid and would fall through to
    // the shipped picture.
    if (source == QSize(-2, -2)) {
        path = dir.filePath("gone.png");
    } else if (source == QSize(0, 0)) {
        path = test::write_file(dir.filePath("broken.png"), "not a png at all");
    } else if (source.isValid()) {
        QImage image(source, QImage::Format_RGB32);
        image.fill(Qt::white);
        path = dir.filePath("qr.png");
        QVERIFY(image.save(path));
    }
    ContactSupportDialog dialog(nullptr, path);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("联系开发者"));
    QCOMPARE(dialog.size(), QSize(420, 520));
    QCOMPARE(dialog.title_label->text(), QStringLiteral("联系支持"));
    QCOMPARE(dialog.scan_label->text(), QStringLiteral("使用微信扫一扫添加好友"));
    QCOMPARE(dialog.close_button->text(), QStringLiteral("关闭"));
    QCOMPARE(dialog.qr_loaded, shown.isValid());
    QCOMPARE(dialog.qr_display_size, shown);
    if (shown.isValid()) {
        // 588 by 588 is the size of the shipped picture; replacing the file with one of another
        // size means changing this.
        QCOMPARE(dialog.qr_source_size, source.isValid() ? source : QSize(588, 588));
    } else {
        // A picture that does not load leaves a sentence in its place and no source size; the
        // dialog itself still opens with its usual texts.
        QCOMPARE(dialog.qr_label->text(), QStringLiteral("联系二维码暂时无法加载"));
        QVERIFY(!dialog.qr_source_size.isValid());
    }
}

// The dialog asks the user to scan the picture, so both the shipped file and the picture as the
// dialog shows it must read back as the contact text.
void TestMainWindow::contact_qr_reads_as_the_contact_text() {
    // Stands before the lookup below, because findExecutable gives an empty path for a tool that
    // is not installed.
    QIMU_REQUIRE_TOOL("zbarimg", "zbar-tools");
    const QString reader = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    ContactSupportDialog dialog(nullptr, QStringLiteral(QIMU_SOURCE_DIR "/assets/contact_qr.png"));
    QVERIFY(dialog.qr_loaded);
    QTemporaryDir dir;
    const QString shown = dir.filePath(QStringLiteral("shown.png"));
    // Saves the pixmap as the label holds it, after scaling, since shrinking is what could make
    // the code unreadable.
    QVERIFY(dialog.qr_label->pixmap().save(shown));
    for (const QString& picture : {dialog.qr_path, shown}) {
        QProcess zbar;
        // --raw prints the decoded text without the symbol type in front. The output is compared
        // untrimmed with the description label, so even an extra line break would fail.
        zbar.start(reader, {QStringLiteral("--quiet"), QStringLiteral("--raw"), QStringLiteral("-Sbinary"), picture});
        QVERIFY(zbar.waitForFinished(30000));
        // zbarimg ends with a non-zero code when it finds no symbol in the picture.
        QCOMPARE(zbar.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()), dialog.description_label->text());
    }
}

QIMU_TEST_MAIN_IN_PARTS(TestMainWindow)
namespace {

// The ids that fill_resources hands to the tests. Assets have integer ids, the other stores use
// strings.
struct ResourceFixture {
    qint64 asset = 0, trashed_asset = 0;
    QString board, trashed_board, colour_card, card_on_trashed_board, pptx, text_file, project;
};

// Fills the stores with live and trashed entries. The order of the calls is part of the fixture:
// cards go onto a board before it is trashed, and trashing is the last change made to any board.
ResourceFixture fill_resources(QimuWindow& window, const test::TempDataRoot& root) {
    ResourceFixture f;
    const QString image = root.file("a.png");
    QImage(4, 4, QImage::Format_RGB32).save(image);
    f.asset = window.library()->insert_imported_asset(image, QStringLiteral("托特包"), QStringLiteral("h1"),
                                                      QStringLiteral("a.png"));
    // Imported without a title and then given a model number, so the title that resolve_resources
    // expects for it, BG-02, has to come from that number.
    f.trashed_asset = window.library()->insert_imported_asset(image, QString(), QStringLiteral("h2"),
                                                              QStringLiteral("b.png"));
    window.library()->update(f.trashed_asset, {{QStringLiteral("model_no"), QStringLiteral("BG-02")}});
    window.library()->move_to_trash({f.trashed_asset});
    f.board = window.board_store()->create_board(QStringLiteral("春季"));
    f.trashed_board = window.board_store()->create_board(QStringLiteral("旧板"));
    f.colour_card = window.board_store()->add_item(
        f.board, {{QStringLiteral("item_type"), QStringLiteral("color")}, {QStringLiteral("title"), QStringLiteral("焦糖")}});
    // The empty title is deliberate: resolving this card must give the general card name instead
    // of a blank.
    f.card_on_trashed_board = window.board_store()->add_item(
        f.trashed_board, {{QStringLiteral("item_type"), QStringLiteral("note")}, {QStringLiteral("title"), QString()}});
    // Trashing comes after the last change to the other board, so the old board is the newest.
    // resource_candidates relies on that when it expects the old board's card first.
    window.board_store()->trash_board(f.trashed_board);
    // The suffix is in capitals, so recognising a PPTX file must not depend on case.
    test::write_file(root.file("deck.PPTX"), "x");
    test::write_file(root.file("notes.txt"), "x");
    // Gives the two files different ages; resource_candidates expects the entry of the deck ahead
    // of this one.
    test::set_age(root.file("notes.txt"), 3600);
    const auto files = window.file_library()->import_files({root.file("deck.PPTX"), root.file("notes.txt")});
    // The ids are found again by display name. The conditional picks the field to assign to, and
    // whatever does not start with "deck" goes to text_file, which holds as long as just these two
    // files are imported.
    for (const QVariantMap& file : window.file_library()->files(QStringLiteral("all"))) {
        (file.value(QStringLiteral("display_name")).toString().startsWith(QStringLiteral("deck")) ? f.pptx : f.text_file) =
            file.value(QStringLiteral("id")).toString();
    }
    f.project = window.workflow_store()->create_project({{QStringLiteral("project_name"), QStringLiteral("新款打板")}});
    return f;
}

}  // namespace

void TestMainWindow::resolve_resources() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    const ResourceFixture f = fill_resources(window, root);
    struct Row {
        QString type, id;
        bool exists, trashed;
        QString title, module;
    };
    // An unknown id of an asset, board or version keeps the id as title and names its module. A
    // malformed asset id, an unknown type or a missing card gives both empty. A card resolves
    // under its own type and under the general card type but not under another card type, and it
    // counts as trashed when its board is. The PPTX file resolves as an export and as a file, the
    // text file not as an export.
    const QList<Row> rows = {
        {"asset", QString::number(f.asset), true, false, "托特包", "资料库"},
        {"asset", QString::number(f.trashed_asset), true, true, "BG-02", "资料库"},
        {"asset", "999", false, false, "999", "资料库"},
        {"asset", "abc", false, false, "", ""},
        {"inspiration_board", f.board, true, false, "春季", "灵感板"},
        {"inspiration_board", f.trashed_board, true, true, "旧板", "灵感板"},
        {"inspiration_board", "gone", false, false, "gone", "灵感板"},
        {"color_card", f.colour_card, true, false, "焦糖", "灵感板 / 春季"},
        {"inspiration_board_item", f.colour_card, true, false, "焦糖", "灵感板 / 春季"},
        {"material_card", f.colour_card, false, false, "", ""},
        {"inspiration_board_item", f.card_on_trashed_board, true, true, "灵感板卡片", "灵感板 / 旧板"},
        {"inspiration_board_item", "gone", false, false, "", ""},
        {"exported_pptx", f.pptx, true, false, "deck.PPTX", "文件库"},
        {"file_library_item", f.pptx, true, false, "deck.PPTX", "文件库"},
        {"exported_pptx", f.text_file, false, false, "", ""},
        {"workflow_project", f.project, true, false, "新款打板", "设计工作流"},
        {"version_record", "v-missing", false, false, "v-missing", "设计工作流"},
        {"unknown_type", "1", false, false, "", ""},
    };
    for (const Row& row : rows) {
        const ResourceState state = window._resolve_resource_state(row.type, row.id);
        // Names the failing row and the title it resolved to, since the loop would otherwise
        // report the same source line for every row.
        const QByteArray where = (row.type + QLatin1Char(':') + row.id + QLatin1Char(' ') + state.title).toUtf8();
        QVERIFY2(state.exists == row.exists, where);
        QVERIFY2(state.trashed == row.trashed, where);
        QVERIFY2(state.title == row.title, where);
        QVERIFY2(state.module == row.module, where);
    }
    // Some kinds of card have a resource type of their own; a note falls under the general card
    // type.
    QCOMPARE(window._board_item_resource_type(QStringLiteral("series_plan")), QStringLiteral("planning_card"));
    QCOMPARE(window._board_item_resource_type(QStringLiteral("note")), QStringLiteral("inspiration_board_item"));
    QVERIFY(window.resource_link_repository());
    QVERIFY(window.resource_link_startup_error.isEmpty());
}

void TestMainWindow::resource_candidates() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    const ResourceFixture f = fill_resources(window, root);
    // Both assets are in the records, the trashed one first. That the source asset is absent from
    // the result is therefore the doing of _resource_candidates and not of this list.
    window.records = {*window.library()->get(f.trashed_asset), *window.library()->get(f.asset)};
    QStringList seen;
    // Each candidate is reduced to type, trashed mark and module, so one list comparison checks
    // the content and the order together.
    for (const QVariantMap& c : window._resource_candidates(f.asset)) {
        seen << QStringLiteral("%1|%2|%3").arg(c.value("type").toString(), c.value("trashed").toBool() ? "T" : "-",
                                                c.value("module").toString());
    }
    // The source asset is left out; cards follow their boards' latest change (trashing the old board
    // made it the newest); PPTX files are offered as exports.
    QCOMPARE(seen, QStringList({"asset|T|资料库", "inspiration_board|-|灵感板", "inspiration_board|T|灵感板",
                                "inspiration_board_item|T|灵感板 / 旧板", "color_card|-|灵感板 / 春季",
                                "exported_pptx|-|文件库", "file_library_item|-|文件库",
                                "workflow_project|-|设计工作流"}));
}

#include "tst_main_window.moc"
