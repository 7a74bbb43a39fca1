/*
 * Drives real windows over temporary data roots and checks both directions of the settings: what a
 * control shows for a stored preference, and what it writes back when used. Tests that need a
 * saved value call store() before building the window, because the window takes its state from the
 * file while it is constructed, and then read the file back with stored(). The two table tests
 * that only inspect widget state share one window, so each of their rows has to set every input it
 * depends on. TestWindow replaces the hooks that ask or tell the user something, which lets the
 * note and autostart tests run with nobody there to answer.
 */
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QTest>

#include "app/main_window.h"
#include "app/pane_sizing.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "library/library_repository.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "library_window_fixture.h"
#include "main_window_layout_fixture.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/details_panel.h"
#include "views/capture_preview.h"
#include "views/immersive_gallery.h"
#include "views/navigation_vocabulary.h"
#include "views/preview_loader.h"

using namespace qimu;

namespace {

using test::at;
using test::settings_path;
using test::show_and_settle;
using test::store;
using test::stored;

// A window whose boxes answer from the test.
class TestWindow : public QimuWindow {
public:
    // Takes the same constructor path as a plain QimuWindow over a data root, so a test may use
    // either class and only the overridden hooks differ.
    explicit TestWindow(const QString& root) : QimuWindow({}, nullptr, at(root)) {}
    // Counted so that a test can tell a question that was never asked from one that was answered
    // with no.
    int clear_questions = 0;
    // Read at the moment of the question, so one window can refuse the first clear and accept the
    // second.
    bool clear_answer = true;
    // Holds one entry for each reported failure, with its full text. An empty list after a toggle
    // shows that no failure was reported.
    QStringList autostart_failures;

protected:
    bool _confirm_clear_quick_note() override {
        ++clear_questions;
        return clear_answer;
    }
    void _show_autostart_failure(const QString& text) override { autostart_failures << text; }
};

}  // namespace

// The window's own controls: the card slider, view buttons, gallery effect, quick note, the
// settings menu's toggles and the shortcuts each page allows.
class TestMainWindowControls : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs this before each data row, not just before each function. The autostart tests
    // point XDG_CONFIG_HOME into their own temporary roots, so it is set again here before another
    // test builds a window.
    void init() {
        qimu::test::put_environment("XDG_CONFIG_HOME", QDir::temp().filePath(QStringLiteral("qimu-layout-test-xdg")).toUtf8());
        rows_window_.drop_unless_current();
    }
    // The shared window is a member and would otherwise live as long as the test object. A widget
    // must not outlive the application object, so it is let go while the test run is still going
    // on.
    void cleanupTestCase() { rows_window_.drop(); }

    void card_slider();
    void view_buttons_data();
    void view_buttons();
    void gallery_effect_data();
    void gallery_effect();
    void quick_note_saved_after_typing();
    void quick_note_clear();
    void quick_note_save_failure();

    void toggles_persisted_data();
    void toggles_persisted();
    void autostart_toggle();
    void autostart_failure_restores_tick();
    void shortcut_rule_data();
    void shortcut_rule();
    void window_shortcuts();

private:
    // Used by view_buttons and shortcut_rule. Whatever one row leaves in this window may still be
    // there for the next, so a row can't count on fresh defaults.
    test::WindowPerFunction rows_window_;
};

// ----- toolbar, gallery controls and quick note --------------------------------------------------

void TestMainWindowControls::card_slider() {
    test::TempDataRoot root;
    // Not a number, so the slider has to fall back to 210, which lies inside its range of 160 to
    // 500.
    store(root, QStringLiteral("asset_card_width"), QStringLiteral("abc"));
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window.size_slider->value(), 210);
    QCOMPARE(window.size_slider->minimum(), 160);
    QCOMPARE(window.size_slider->maximum(), 500);
    // Building the window stored nothing.
    QCOMPARE(stored(root, QStringLiteral("asset_card_width")), QStringLiteral("abc"));
    // Differs from the current 210, which matters because a slider emits valueChanged only on a
    // real change. 500 is also the upper limit, so it arrives unclamped. The write is expected at
    // once: the next check doesn't wait, unlike the one for the quick note.
    window.size_slider->setValue(500);
    QCOMPARE(stored(root, QStringLiteral("asset_card_width")), QStringLiteral("500"));
    // The same change has to reach the grid as well as the settings file.
    QCOMPARE(window.grid->slider_width(), 500);
}

// The view column is an index into view_stack. Leaving the grid for the list turns off just the
// slider, while the gallery turns off the slider and both view buttons and ends management mode.
void TestMainWindowControls::view_buttons_data() {
    QTest::addColumn<int>("view");
    QTest::addColumn<bool>("grid_active");
    QTest::addColumn<bool>("list_active");
    QTest::addColumn<bool>("management_active");
    QTest::addColumn<bool>("view_buttons_enabled");
    QTest::addColumn<bool>("slider_enabled");
    QTest::newRow("grid") << 0 << true << false << true << true << true;
    QTest::newRow("list") << 1 << false << true << true << true << false;
    QTest::newRow("gallery") << 2 << false << false << false << false << false;
}

void TestMainWindowControls::view_buttons() {
    QFETCH(int, view);
    QFETCH(bool, grid_active);
    QFETCH(bool, list_active);
    QFETCH(bool, management_active);
    QFETCH(bool, view_buttons_enabled);
    QFETCH(bool, slider_enabled);
    QimuWindow& window = rows_window_.get();
    window.view_stack->setCurrentIndex(view);
    // Called directly because a stacked widget reports nothing when its index stays the same,
    // which can happen in the row for view 0.
    window._update_view_buttons();
    QCOMPARE(window.grid_button->property("active").toBool(), grid_active);
    // The "active" property and the checked state are separate pieces of state on the button, so
    // one could be updated without the other.
    QCOMPARE(window.grid_button->isChecked(), grid_active);
    QCOMPARE(window.list_button->property("active").toBool(), list_active);
    QCOMPARE(window.management_mode_button->property("active").toBool(), management_active);
    // Needs no column of its own: it is true for view 2 alone, the opposite of management_active
    // in all three rows.
    QCOMPARE(window.gallery_mode_button->property("active").toBool(), view == 2);
    QCOMPARE(window.grid_button->isEnabled(), view_buttons_enabled);
    QCOMPARE(window.list_button->isEnabled(), view_buttons_enabled);
    QCOMPARE(window.size_slider->isEnabled(), slider_enabled);
}

void TestMainWindowControls::gallery_effect_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<int>("index");
    QTest::newRow("high") << "high" << 2;
    QTest::newRow("low") << "low" << 0;
    // A value that isn't known selects the middle entry, index 1, rather than the first one or
    // none.
    QTest::newRow("unknown") << "ultra" << 1;
    // Matching by the visible label would pick the same entry as "high", index 2. Getting 1 shows
    // that a label in the file counts as an unknown value.
    QTest::newRow("shown text is not the value") << "高" << 1;
}

void TestMainWindowControls::gallery_effect() {
    QFETCH(QString, saved);
    QFETCH(int, index);
    test::TempDataRoot root;
    store(root, QStringLiteral("gallery_effect"), saved);
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window.gallery_effect_combo->currentIndex(), index);
    // An unknown saved value must not be added to the box as a fourth entry.
    QCOMPARE(window.gallery_effect_combo->count(), 3);
}

void TestMainWindowControls::quick_note_saved_after_typing() {
    test::TempDataRoot root;
    // The old note differs from the text typed later, so the file shows whether a write has
    // already happened.
    store(root, QStringLiteral("quick_note"), QStringLiteral("旧备忘"));
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window.quick_note_edit->text(), QStringLiteral("旧备忘"));
    window.quick_note_edit->clear();
    // The 50 ms delay lets the event loop run between the keys. A wait that ended inside those
    // gaps would already have written part of the text, and the check for the old note would fail.
    QTest::keyClicks(window.quick_note_edit, QStringLiteral("abc"), Qt::NoModifier, 50);
    // The note goes to the file only once the wait after the last key has run out.
    QVERIFY(window.quick_note_timer()->isActive());
    QCOMPARE(window.quick_note_timer()->interval(), QUICK_NOTE_DEBOUNCE_MS);
    QCOMPARE(stored(root, QStringLiteral("quick_note")), QStringLiteral("旧备忘"));
    // Keeps the event loop running until the timer has fired. A plain comparison would block the
    // timer and still find the old note.
    QTRY_COMPARE(stored(root, QStringLiteral("quick_note")), QStringLiteral("abc"));
    QVERIFY(!window.quick_note_timer()->isActive());

    // A close while the timer runs stores the note at once.
    QTest::keyClicks(window.quick_note_edit, QStringLiteral("d"));
    QVERIFY(window.close());
    // Compared without waiting, so the write must have happened inside close() and not in a later
    // timer event.
    QCOMPARE(stored(root, QStringLiteral("quick_note")), QStringLiteral("abcd"));
}

void TestMainWindowControls::quick_note_clear() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    // A new data root has no note, and with nothing to lose the clear must not ask.
    window._clear_quick_note();
    QCOMPARE(window.clear_questions, 0);

    window.quick_note_edit->setText(QStringLiteral("买皮料"));
    // The refused case: the question is asked once, and the text must survive it.
    window.clear_answer = false;
    window.quick_note_clear_button->click();
    QCOMPARE(window.clear_questions, 1);
    QCOMPARE(window.quick_note_edit->text(), QStringLiteral("买皮料"));

    // Same window, second click: the answer is now yes and the text goes.
    window.clear_answer = true;
    window.quick_note_clear_button->click();
    QCOMPARE(window.quick_note_edit->text(), QString());
    // The empty note is stored like any other edit.
    QTRY_COMPARE(stored(root, QStringLiteral("quick_note")), QString());
}

void TestMainWindowControls::quick_note_save_failure() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    // A folder where the settings file belongs: every write fails.
    QFile::remove(settings_path(root));
    // mkpath() can't make a folder where a file stands, hence the removal before it. The result of
    // that removal is ignored since the file may not exist yet. The window was built earlier, so
    // only saving meets the obstacle.
    QVERIFY(QDir().mkpath(settings_path(root)));
    window.quick_note_edit->setText(QStringLiteral("记得打样"));
    // Saves directly instead of waiting for the timer, so the message can be read on the next
    // line.
    window._save_quick_note();
    // Only the fixed beginning of the message is compared; the text after the colon is left open.
    QVERIFY(window.statusBar()->currentMessage().startsWith(QStringLiteral("临时备忘保存失败：")));
    QCOMPARE(window.quick_note_edit->text(), QStringLiteral("记得打样"));
    // rmdir() succeeds only on an empty folder, so this also shows that the failed save left
    // nothing inside it.
    QVERIFY(QDir().rmdir(settings_path(root)));
    // The failed save kept the text in the field, so a second save stores it without any retyping.
    window._save_quick_note();
    QCOMPARE(stored(root, QStringLiteral("quick_note")), QStringLiteral("记得打样"));
}

// ----- menus, toggles, shortcuts -----------------------------------------------------------------

void TestMainWindowControls::toggles_persisted_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("after_toggle");
    // Case doesn't matter when reading, but the toggle writes its own spelling: "FALSE" is read as
    // off, and switching on stores "True".
    QTest::newRow("minimap off in capitals") << "board_minimap"
                                             << "FALSE" << false << "True";
    QTest::newRow("minimap default on") << "board_minimap"
                                        << "1" << true << "False";
    // The minimap is on unless the text is a known word for off, so "no" still counts as on.
    QTest::newRow("minimap unknown text is on") << "board_minimap"
                                                << "no" << true << "False";
    QTest::newRow("shadow off") << "board_card_shadow"
                                << "0" << false << "True";
    // Low performance leans the other way: it is off unless the text is a known word for on, and
    // "yes" isn't one.
    QTest::newRow("low performance yes is off") << "board_low_performance"
                                                << "yes" << false << "True";
    QTest::newRow("low performance TRUE") << "board_low_performance"
                                          << "TRUE" << true << "False";
    // This action stores a mode name instead of a truth value. Ticked means "single", unticked
    // means "double".
    QTest::newRow("bookmark single") << "bookmark_open_mode"
                                     << "single" << true << "double";
    QTest::newRow("bookmark double") << "bookmark_open_mode"
                                     << "double" << false << "single";
}

void TestMainWindowControls::toggles_persisted() {
    QFETCH(QString, key);
    QFETCH(QString, saved);
    QFETCH(bool, ticked);
    QFETCH(QString, after_toggle);
    test::TempDataRoot root;
    store(root, key, saved);
    QimuWindow window({}, nullptr, at(root.path()));
    // Ties each settings key to the action that edits it. A new key in the table needs an entry
    // here too, since at() throws for a key it doesn't find.
    const std::map<QString, QAction*> actions = {{"board_minimap", window.board_minimap_action},
                                                 {"board_card_shadow", window.board_shadow_action},
                                                 {"board_low_performance", window.board_low_performance_action},
                                                 {"bookmark_open_mode", window.bookmark_single_click_action}};
    QAction* action = actions.at(key);
    QCOMPARE(action->isChecked(), ticked);
    // Building the window must not rewrite the value in its own spelling; in the first row the
    // file still says "FALSE".
    QCOMPARE(stored(root, key), saved);
    // toggle() emits toggled() but not triggered(), so saving has to hang on the change of state
    // and not on a menu click.
    action->toggle();
    QCOMPARE(stored(root, key), after_toggle);
    action->toggle();
    // Read through a fresh UiPreferences. Only the presence of a value is checked, because
    // switching back need not restore the spelling the row began with.
    QCOMPARE(UiPreferences(settings_path(root)).get(key).isEmpty(), false);
}

void TestMainWindowControls::autostart_toggle() {
    test::TempDataRoot root;
    const QString config = root.file(QStringLiteral("xdg"));
    // Set before the window exists, so its first look at the autostart state and its later writes
    // both stay in the temporary folder and leave the user's own entry alone.
    qimu::test::put_environment("XDG_CONFIG_HOME", config.toUtf8());
    const QString entry = QDir(config).filePath(QStringLiteral("autostart/qimu.desktop"));
    TestWindow window(root.path());
    QVERIFY(!window.autostart_action->isChecked());
    window.autostart_action->trigger();
    QVERIFY(window.autostart_action->isChecked());
    QVERIFY(QFile::exists(entry));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("已开启开机自动启动"));
    {
        // A window built afterwards starts out ticked, so the state is kept outside the first
        // window. The block ends this one before autostart is switched off again.
        TestWindow second(root.path());
        QVERIFY(second.autostart_action->isChecked());
    }
    window.autostart_action->trigger();
    QVERIFY(!QFile::exists(entry));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("已关闭开机自动启动"));
    // Neither switching on nor switching off may have gone through the failure hook.
    QVERIFY(window.autostart_failures.isEmpty());
}

void TestMainWindowControls::autostart_failure_restores_tick() {
    test::TempDataRoot root;
    const QString config = root.file(QStringLiteral("xdg"));
    qimu::test::put_environment("XDG_CONFIG_HOME", config.toUtf8());
    // A file where the autostart folder belongs.
    test::write_file(QDir(config).filePath(QStringLiteral("autostart")), "not a folder");
    TestWindow window(root.path());
    // A checkable action changes its tick before it emits triggered(), so after a failed write the
    // handler has to take the tick back.
    window.autostart_action->trigger();
    QVERIFY(!window.autostart_action->isChecked());
    // Exactly one report: putting the tick back must not count as another attempt and fail a
    // second time.
    QCOMPARE(window.autostart_failures.size(), 1);
    QVERIFY(window.autostart_failures[0].contains(QStringLiteral("\n\n日志：") + window.log_path));
}

void TestMainWindowControls::shortcut_rule_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("capture_draft");
    QTest::addColumn<bool>("board_blocked");
    // Enabled state of Paste, Select All, Copy, Del, Ctrl+Shift+E, Esc.
    QTest::addColumn<QString>("enabled");
    // The page column is an index into content_stack. Pages 3, 4, 5, 8 and 10 give up all six
    // shortcuts, the others keep them.
    QTest::newRow("asset views") << 0 << true << false << false << "111111";
    QTest::newRow("empty state") << 1 << true << false << false << "111111";
    QTest::newRow("file library") << 2 << true << false << false << "111111";
    QTest::newRow("capture preview") << 3 << true << false << false << "000000";
    QTest::newRow("ai analysis") << 4 << true << false << false << "000000";
    QTest::newRow("ai images") << 5 << true << false << false << "000000";
    QTest::newRow("ai presentations") << 6 << true << false << false << "111111";
    QTest::newRow("store radar") << 7 << true << false << false << "111111";
    QTest::newRow("pattern sheets") << 8 << true << false << false << "000000";
    QTest::newRow("board catalog") << 9 << true << false << false << "111111";
    QTest::newRow("board editor") << 10 << true << false << false << "000000";
    QTest::newRow("workflow") << 11 << true << false << false << "111111";
    // Read-only turns off positions one and four, Paste and Del. Select All, Copy, Ctrl+Shift+E
    // and Esc stay.
    QTest::newRow("read-only asset views") << 0 << false << false << false << "011011";
    // The page decides first: a page that allows no shortcut gains none by being read-only.
    QTest::newRow("read-only board editor") << 10 << false << false << false << "000000";
    // This row and the next use page 0, which allows all six by itself, so the zeros come from the
    // draft or the board flag alone.
    QTest::newRow("capture draft open") << 0 << true << true << false << "000000";
    QTest::newRow("board editor mode") << 0 << true << false << true << "000000";
}

void TestMainWindowControls::shortcut_rule() {
    QFETCH(int, page);
    QFETCH(bool, writable);
    QFETCH(bool, capture_draft);
    QFETCH(bool, board_blocked);
    QFETCH(QString, enabled);
    QimuWindow& window = rows_window_.get();
    QCOMPARE(window._asset_shortcuts.size(), 6);
    // Cleared explicitly when the row has no draft, as the shared window may still hold the one
    // from an earlier row.
    window.capture_draft = capture_draft ? std::optional(QVariantMap{{"path", "draft.json"}}) : std::nullopt;
    window._board_editor_shortcuts_blocked = board_blocked;
    // The draft, the board flag and this must all be set before the page changes, because that
    // change is what evaluates them.
    window.library()->set_writable(writable);
    // The page change itself re-runs the rule.
    window.content_stack->setCurrentIndex(page == 0 ? 1 : 0);
    // The stack reports only real changes, so the line before moves to a different page first: 1
    // when the row wants 0, otherwise 0. Without that detour, rows that follow each other on page
    // 0 would keep the old state.
    window.content_stack->setCurrentIndex(page);
    QString state;
    for (QShortcut* shortcut : window._asset_shortcuts) state += shortcut->isEnabled() ? '1' : '0';
    QCOMPARE(state, enabled);
    // Pages 4 and 5 only; page 6 is also an AI page but keeps the asset shortcuts.
    QCOMPARE(window._ai_workspace_owns_asset_shortcuts(), page == 4 || page == 5);
}

void TestMainWindowControls::window_shortcuts() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    QStringList keys;
    for (QShortcut* shortcut : window._asset_shortcuts) {
        // PortableText doesn't depend on the language of the system, so the names can be compared
        // with fixed strings.
        keys << shortcut->key().toString(QKeySequence::PortableText);
        // With the content stack as parent, these fire only while the focus is inside it. A text
        // field elsewhere in the window keeps its own Ctrl+C and Ctrl+V.
        QCOMPARE(shortcut->context(), Qt::WidgetWithChildrenShortcut);
        QCOMPARE(shortcut->parent(), static_cast<QObject*>(window.content_stack));
    }
    // The order matters as well as the keys, since shortcut_rule reads the enabled states by
    // position.
    QCOMPARE(keys, (QStringList{"Ctrl+V", "Ctrl+A", "Ctrl+C", "Del", "Ctrl+Shift+E", "Esc"}));
    QCOMPARE(window._capture_shortcuts.size(), 3);
    for (QShortcut* shortcut : window._capture_shortcuts) {
        // Their context is the whole window, so they would react wherever the focus is; a new
        // window has to start with them off.
        QVERIFY(!shortcut->isEnabled());
        QCOMPARE(shortcut->context(), Qt::WindowShortcut);
    }
    QCOMPARE(window.navigation_back_shortcut->key(), QKeySequence(QStringLiteral("Alt+Left")));
    QCOMPARE(window.navigation_forward_shortcut->key(), QKeySequence(QStringLiteral("Alt+Right")));
    QCOMPARE(window.global_search_shortcut->key(), QKeySequence(QStringLiteral("Ctrl+K")));
    QVERIFY(window.global_search_shortcut->isEnabled());
}

QIMU_TEST_MAIN_IN_PARTS(TestMainWindowControls)
#include "tst_main_window_controls.moc"
