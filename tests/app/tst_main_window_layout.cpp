/*
 * Builds main windows on temporary data roots and checks where their pages and panes sit, how
 * saved pane widths are read, replaced and stored again, and when the details panel and search
 * field show. The width tests mostly follow one path: put a preference on disk, construct a window
 * on that root, move the splitter or let it settle, then compare the window's state and the stored
 * text. Table-driven tests pair a _data function with one that fetches the same column names. The
 * rows of the details visibility rule share one window, while the other tests that need a window
 * construct their own, so stored settings do not pass between them.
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

}  // namespace

// The window's pages and panes: what it is built of, the widths it restores and stores, and which
// pages show the details panel.
class TestMainWindowLayout : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before each data row as well as before each plain function, so an
    // unconditional drop here would rebuild the shared window for every row. The environment is
    // set first, before the test body constructs any window.
    void init() {
        qimu::test::put_environment("XDG_CONFIG_HOME", QDir::temp().filePath(QStringLiteral("qimu-layout-test-xdg")).toUtf8());
        rows_window_.drop_unless_current();
    }
    // No further init() follows the last test function, so a shared window that is still alive has
    // to be dropped here.
    void cleanupTestCase() { rows_window_.drop(); }

    void board_opened_before_first_paint_has_ai_panel();
    void widget_tree();
    void hidden_pages_after_first_paint();
    void menu_bar();

    void saved_width_validation_data();
    void saved_width_validation();
    void sidebar_width_restore_data();
    void sidebar_width_restore();
    void sidebar_width_not_a_scalar();
    void details_width_restore_data();
    void details_width_restore();
    void pane_size_corrections_data();
    void pane_size_corrections();
    void drags_stored_after_pause();
    void details_drag_ignored_in_gallery();
    void close_stores_pending_drag();
    void details_visibility_rule_data();
    void details_visibility_rule();
    void collapsed_details_stay_hidden();
    void search_width_follows_details();
    void toolbar_reachable_data();
    void toolbar_reachable();

private:
    // Used by details_visibility_rule, whose rows differ just in the page and view they select, so
    // constructing a window for each would add nothing.
    test::WindowPerFunction rows_window_;
};

// The program's own start builds its hidden pages after the first paint: until then their slots keep
// the page order, and a way to one of them builds it at once.
void TestMainWindowLayout::hidden_pages_after_first_paint() {
    test::TempDataRoot root;
    QimuWindowOptions options = at(root.path());
    options.defer_hidden_pages = true;
    QimuWindow window({}, nullptr, options);
    // All 12 slots are counted although several pages are still null: a deferred page takes up its
    // place in the stack from the start, so the fixed indexes used below hold before and after it
    // is built.
    QCOMPARE(window.content_stack->count(), 12);
    QVERIFY(!window.store_radar_page && !window.pattern_sheet_page && !window.workflow_center &&
            !window.ai_analysis_center);
    // The board workspace is an exception to the deferral: the page itself exists at once and just
    // its AI panel is put off, as the next check shows.
    QVERIFY(window.board_workspace && !window.file_library_page);
    QVERIFY(!window.board_workspace_page()->ai_panel);
    // Both preview loaders are held as well until the window has painted; the second half of this
    // test checks that they are let go.
    QVERIFY(window.grid->preview_loader()->held() && window.list_view->picture_loader()->held());

    // The file library is built on its own when its row is picked.
    test::click_row(window, nav_key::FILES_ALL);
    QVERIFY(window.file_library_page && !window.store_radar_page);
    QCOMPARE(window.content_stack->currentWidget(), window.file_library_page);
    // The built page must land in the slot kept for it. Added at the end instead, it would sit at
    // 12 and shift what the other tests address by number.
    QCOMPARE(window.content_stack->indexOf(window.file_library_page), 2);

    // Picking this row goes further than the file library did: the other deferred pages and the AI
    // panel are built along with the workflow page.
    test::click_row(window, nav_key::WORKFLOW_TASKS);
    QVERIFY(window.workflow_center && window.store_radar_page && window.pattern_sheet_page);
    QVERIFY(window.board_workspace_page()->ai_panel);
    QCOMPARE(window.content_stack->currentWidget(), window.workflow_center);
    // Slots 11, 7, 8 and 4 are checked separately because swapping a page in at the wrong moment
    // could move its neighbours while leaving the count at 12.
    QCOMPARE(window.content_stack->indexOf(window.workflow_center), 11);
    QCOMPARE(window.content_stack->indexOf(window.store_radar_page), 7);
    QCOMPARE(window.content_stack->indexOf(window.pattern_sheet_page), 8);
    QCOMPARE(window.content_stack->indexOf(window.ai_analysis_center), 4);
    QCOMPARE(window.content_stack->count(), 12);

    test::TempDataRoot other;
    QimuWindowOptions shown_options = at(other.path());
    shown_options.defer_hidden_pages = true;
    // This second window gets no click before the checks, so whatever is built by then comes from
    // the deferred start-up itself and not from navigation.
    QimuWindow shown({}, nullptr, shown_options);
    shown.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shown));
    // The pages arrive from the event loop some time after the window is exposed, so the condition
    // is retried while events are processed instead of being checked once.
    QTRY_VERIFY(shown.workflow_center && shown.store_radar_page && shown.pattern_sheet_page &&
                shown.ai_analysis_center && shown.file_library_page && shown.board_workspace_page()->ai_panel);
    QVERIFY(!shown.grid->preview_loader()->held() && !shown.list_view->picture_loader()->held());
    QCOMPARE(shown.content_stack->indexOf(shown.file_library_page), 2);
    // Popups are themed once the window has painted, those of the pages built after it as well.
    for (QComboBox* combo : shown.findChildren<QComboBox*>()) {
        QVERIFY2(combo->view()->styleSheet() == popup_view_stylesheet(LIGHT_COLORS), qPrintable(combo->objectName()));
    }
    QCOMPARE(shown.content_stack->indexOf(shown.workflow_center), 11);
    QCOMPARE(shown.content_stack->currentIndex(), 1);  // still the empty library's page
    test::click_row(shown, nav_key::STORE_RADAR);
    QCOMPARE(shown.content_stack->currentWidget(), shown.store_radar_page);
    test::click_row(shown, PATTERN_SHEET_PAGE_KEY);
    QCOMPARE(shown.content_stack->currentWidget(), shown.pattern_sheet_page);
    test::click_row(shown, nav_key::WORKFLOW_TASKS);
    QCOMPARE(shown.content_stack->currentWidget(), shown.workflow_center);
    test::click_row(shown, nav_key::AI_ANALYSIS);
    QCOMPARE(shown.content_stack->currentWidget(), shown.ai_analysis_center);
}

// A board opened before the first paint has its AI panel like any other.
void TestMainWindowLayout::board_opened_before_first_paint_has_ai_panel() {
    test::TempDataRoot root;
    QimuWindowOptions options = at(root.path());
    options.defer_hidden_pages = true;
    QimuWindow window({}, nullptr, options);
    const QString board = window.board_store()->create_board(QStringLiteral("托特"));
    // Creating the board in the store must not build the panel; opening the board does. Without
    // this check the last line could pass for the wrong reason.
    QVERIFY(!window.board_workspace_page()->ai_panel);
    window._open_board(board);
    QCOMPARE(window.content_stack->currentWidget(), window.board_workspace);
    QVERIFY(window.board_workspace_page()->ai_panel);
}

// Leaves defer_hidden_pages unset, so all pages must exist as soon as the constructor returns,
// without the window being shown.
void TestMainWindowLayout::widget_tree() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window.content_stack->count(), 12);
    // The order here is the slot order of content_stack. Other tests use these positions as bare
    // numbers, for example 2 for the file library, 11 for the workflow page and the page column of
    // details_visibility_rule_data, so a page inserted in the middle means changing those too.
    const QList<QWidget*> pages = {static_cast<QWidget*>(window.view_stack),
                                   window.empty_state,
                                   window.file_library_page,
                                   window.capture_preview,
                                   window.ai_analysis_center,
                                   window.ai_image_workbench,
                                   window.ai_ppt_workbench,
                                   window.store_radar_page,
                                   window.pattern_sheet_page,
                                   window.board_catalog,
                                   window.board_workspace,
                                   window.workflow_center};
    for (int i = 0; i < pages.size(); ++i) {
        // The slot number is the failure message, which tells a page that was not built or was
        // misplaced from the others in the loop.
        QVERIFY2(pages[i] && window.content_stack->widget(i) == pages[i], qPrintable(QString::number(i)));
    }
    // An empty library opens on the empty-state page.
    QCOMPARE(window.content_stack->currentIndex(), 1);
    // View 2 is the gallery, the one view of page 0 in which the details panel is hidden.
    QCOMPARE(window.view_stack->count(), 3);
    QCOMPARE(window.view_stack->widget(0), static_cast<QWidget*>(window.grid_scroll));
    QCOMPARE(window.view_stack->widget(1), static_cast<QWidget*>(window.list_view));
    QCOMPARE(window.view_stack->widget(2), window.gallery_page);

    QCOMPARE(window.workspace_splitter->count(), 3);
    // Pane order is sidebar, centre, details. The lists from sizes() in the tests below follow it,
    // and splitter handle 1 lies before the centre, handle 2 before the details.
    QCOMPARE(window.workspace_splitter->widget(0), static_cast<QWidget*>(window.sidebar));
    QCOMPARE(window.workspace_splitter->widget(2), static_cast<QWidget*>(window.details));
    // With collapsing off, a drag stops at a pane's minimum size instead of squeezing it to
    // nothing.
    QVERIFY(!window.workspace_splitter->childrenCollapsible());
    // The banner sits above the workspace in the central widget.
    auto* central_layout = window.centralWidget()->layout();
    QCOMPARE(central_layout->itemAt(0)->widget(), static_cast<QWidget*>(window.read_only_banner));
    QCOMPARE(central_layout->itemAt(1)->widget(), static_cast<QWidget*>(window.workspace_splitter));
    QVERIFY(window.read_only_banner->isHidden());

    // Search field last in the toolbar row, after its stretch.
    const QList<QAction*> actions = window.search_toolbar->actions();
    QCOMPARE(actions.last(), window.toolbar_search_action);
    QCOMPARE(actions.at(actions.size() - 2), window.toolbar_search_stretch_action);
    QStringList filter_labels;
    for (const auto& [key, combo] : window.filter_combos)
        filter_labels << key + QLatin1Char('=') + combo->currentText();
    // QCOMPARE needs the same type on both sides, hence the size_t around the literal.
    QCOMPARE(window.filter_combos.size(), size_t(7));
    QVERIFY(filter_labels.contains(QStringLiteral("bag_type=全部包型")));
    QVERIFY(!window.navigation_back_button->isEnabled());
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("显示 0 项素材"));
    QCOMPARE(window.collection_title->text(), QStringLiteral("全部包款"));
    QCOMPARE(window.collection_count->text(), QStringLiteral("0 项"));
}

void TestMainWindowLayout::menu_bar() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    QStringList titles;
    for (QAction* action : window.menuBar()->actions()) titles << action->text();
    // The whole list is compared, so a menu that is added, dropped, renamed or moved fails here.
    QCOMPARE(titles, (QStringList{"文件", "设置", "帮助", "联系支持"}));
    QCOMPARE(window.about_action->text(), QStringLiteral("关于栖木"));
    QCOMPARE(window.screenshot_hotkey_action->text(), QStringLiteral("截图快捷键：Alt+Q"));
    QVERIFY(window.theme_actions.at(QStringLiteral("light"))->isChecked());
    QVERIFY(window.import_library_action->isEnabled());
}

// ----- pane sizing -----------------------------------------------------------------------------

void TestMainWindowLayout::saved_width_validation_data() {
    // The test passes 235 as the minimum and 245 as the fallback, so 245 in the expected column is
    // the result for text that is refused. Refused widths are replaced, not clamped to the nearest
    // bound.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain") << "250" << 255 << 250;
    QTest::newRow("blanks around") << " 250 " << 255 << 250;
    QTest::newRow("fraction") << "245.0" << 255 << 245;
    // 300 gives 245 and not the maximum of 255; in the same way 234, one below the minimum, gives
    // 245 and not 235.
    QTest::newRow("above maximum") << "300" << 255 << 245;
    // The maximum is inclusive.
    QTest::newRow("at maximum") << "255" << 255 << 255;
    QTest::newRow("below minimum") << "234" << 255 << 245;
    // A maximum of 0 in this table stands for no upper bound.
    QTest::newRow("no maximum") << "1000" << 0 << 1000;
    QTest::newRow("text") << "abc" << 255 << 245;
    QTest::newRow("empty") << "" << 255 << 245;
    // Read as hexadecimal this would be 256, which no bound here excludes, so the fallback shows
    // that the notation itself is refused.
    QTest::newRow("hex") << "0x100" << 0 << 245;
    // A number that does not fit an int must end at the fallback and not wrap round to some
    // usable-looking width.
    QTest::newRow("too large for int") << "99999999999999999999" << 0 << 245;
}

void TestMainWindowLayout::saved_width_validation() {
    QFETCH(QString, text);
    QFETCH(int, maximum);
    QFETCH(int, expected);
    // Turns the table's 0 into an empty optional, since a bound of zero would refuse every width
    // from the minimum up.
    const std::optional<int> bound = maximum ? std::optional<int>(maximum) : std::nullopt;
    QCOMPARE(QimuWindow::_valid_saved_splitter_width(text, 235, 245, bound), expected);
}

void TestMainWindowLayout::sidebar_width_restore_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<int>("opened");
    // The text left in the preferences once the window has been constructed: an unusable saved
    // value is replaced on disk too, not just ignored for this run.
    QTest::addColumn<QString>("rewritten");
    QTest::newRow("wider than start-up maximum") << "300" << 245 << "245";
    QTest::newRow("within range") << "250" << 250 << "250";
    QTest::newRow("not a number") << "abc" << 245 << "245";
    // 250 lies within the range, so it is the decimal point that sends this row to 245.
    QTest::newRow("fraction") << "250.0" << 245 << "245";
    QTest::newRow("narrower than minimum") << "200" << 245 << "245";
}

void TestMainWindowLayout::sidebar_width_restore() {
    QFETCH(QString, saved);
    QFETCH(int, opened);
    QFETCH(QString, rewritten);
    test::TempDataRoot root;
    // Must come before the window is constructed, because the constructor reads the width and
    // writes back the corrected one.
    store(root, QStringLiteral("workspace_sidebar_width"), saved);
    QimuWindow window({}, nullptr, at(root.path()));
    // The restored width and the rewritten preference are settled before the window is shown; the
    // splitter's real sizes can be checked only after layout, further down.
    QCOMPARE(window._restored_sidebar_width, opened);
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), rewritten);
    show_and_settle(window);
    QTRY_COMPARE(window.workspace_splitter->sizes().value(0), opened);
    QVERIFY(window.workspace_splitter->sizes().value(1) >= WORKSPACE_CENTRE_MINIMUM_WIDTH);
    // The window's own correction is not taken for a drag.
    QTRY_VERIFY(!window.workspace_splitter_preferences_timer()->isActive());
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), rewritten);
}

// A list where a number belongs is treated like unusable text: the width falls back to 245 and the
// stored value is replaced, so the key does not stay among the invalid ones.
void TestMainWindowLayout::sidebar_width_not_a_scalar() {
    test::TempDataRoot root;
    // Written as raw JSON because the value has to be a list, while the other tests store plain
    // text.
    test::write_file(settings_path(root), R"({"workspace_sidebar_width": [250]})");
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window._restored_sidebar_width, 245);
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), QStringLiteral("245"));
    QVERIFY(!window.ui_preferences()->invalid_keys().contains(QStringLiteral("workspace_sidebar_width")));
}

void TestMainWindowLayout::details_width_restore_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<int>("width");
    // The details pane has no start-up maximum, unlike the sidebar, so even 1000 is kept.
    QTest::newRow("no maximum") << "1000" << 1000;
    // Too narrow a width goes to the default of 330, not up to the minimum.
    QTest::newRow("too narrow") << "200" << 330;
    QTest::newRow("usable") << "280" << 280;
    QTest::newRow("not a number") << "wide" << 330;
}

void TestMainWindowLayout::details_width_restore() {
    QFETCH(QString, saved);
    QFETCH(int, width);
    test::TempDataRoot root;
    store(root, QStringLiteral("asset_details_width"), saved);
    QimuWindow window({}, nullptr, at(root.path()));
    // This is the remembered width, available without showing the window; the pane's actual size
    // is not looked at here.
    QCOMPARE(window._last_details_width, width);
}

void TestMainWindowLayout::pane_size_corrections_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("remembered");
    // An empty list means there is no correction to apply and the splitter keeps the sizes it has.
    QTest::addColumn<QList<int>>("expected");
    // 246 against a target of 245 counts as already there, so a one-pixel difference does not set
    // off another correction.
    QTest::newRow("sidebar already there") << "sidebar" << QList<int>{246, 900, 330} << 0 << QList<int>{};
    // The centre takes what the sidebar gives up: 300 + 900 - 245 = 955, and the details keep 330.
    QTest::newRow("sidebar restored, centre keeps the rest")
        << "sidebar" << QList<int>{300, 900, 330} << 0 << QList<int>{245, 955, 330};
    // Here 300 + 100 - 245 leaves 155, below the centre's floor, so 480 is used and the sum grows
    // from 730 to 1055. QSplitter scales such sizes to the room it really has.
    QTest::newRow("sidebar restored, centre floor")
        << "sidebar" << QList<int>{300, 100, 330} << 0 << QList<int>{245, 480, 330};
    QTest::newRow("sidebar, two panes") << "sidebar" << QList<int>{300, 900} << 0 << QList<int>{};
    // A details width of 280 is usable, so it is left alone even though 330 is remembered.
    QTest::newRow("details usable") << "details" << QList<int>{245, 900, 280} << 330 << QList<int>{};
    // The sum is 1345; without the sidebar's 245 and the remembered 400, the centre gets 700.
    QTest::newRow("details squeezed, last width back")
        << "details" << QList<int>{245, 1000, 100} << 400 << QList<int>{245, 700, 400};
    // The sum of 845 would leave the centre 200, so its floor of 480 applies.
    QTest::newRow("details squeezed, centre floor")
        << "details" << QList<int>{245, 500, 100} << 400 << QList<int>{245, 480, 400};
    // With 0 remembered the details fall back to 330, and 1245 - 245 - 330 leaves 670.
    QTest::newRow("details squeezed, nothing remembered")
        << "details" << QList<int>{245, 1000, 0} << 0 << QList<int>{245, 670, 330};
    // A sidebar of 600 is not kept but set to 245, so the centre gets 1500 - 245 - 280 = 975.
    QTest::newRow("details squeezed, odd sidebar replaced")
        << "details" << QList<int>{600, 800, 100} << 280 << QList<int>{245, 975, 280};
}

void TestMainWindowLayout::pane_size_corrections() {
    QFETCH(QString, kind);
    QFETCH(QList<int>, sizes);
    QFETCH(int, remembered);
    QFETCH(QList<int>, expected);
    // value(2) yields 0 for the two-pane row, where plain indexing would run past the end. The
    // sidebar rows do not use the remembered column.
    const QList<int> result = kind == QStringLiteral("sidebar") ? restored_sidebar_sizes(sizes, 245, sizes.value(2))
                                                                : usable_details_sizes(sizes, remembered);
    QCOMPARE(result, expected);
}

void TestMainWindowLayout::drags_stored_after_pause() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    show_and_settle(window);
    auto* splitter = window.workspace_splitter;
    QList<int> sizes = splitter->sizes();
    const int total = sizes[0] + sizes[1] + sizes[2];
    // setSizes() does not emit splitterMoved, so the handler is called by hand below, with the
    // position and handle index a real drag would pass.
    splitter->setSizes({400, total - 400 - 350, 350});
    window._workspace_splitter_moved(400, 1);
    // Handle 2 is the left edge of the details, so their width is what lies to its right: total -
    // (total - 350) = 350.
    window._workspace_splitter_moved(total - 350, 2);
    QVERIFY(window.workspace_splitter_preferences_timer()->isActive());
    // Right after the drag the old width is still stored. Writing waits for the timer, so a drag
    // with many moves does not write the preferences at each one.
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), QStringLiteral("245"));
    QTRY_COMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), QStringLiteral("400"));
    QCOMPARE(stored(root, QStringLiteral("asset_details_width")), QStringLiteral("350"));
    QCOMPARE(window._last_details_width, 350);
    // Once stored, the pending widths must be cleared, or a later store would write them again.
    QVERIFY(!window._pending_sidebar_width && !window._pending_details_width);
    window.close();

    // A dragged width above the start-up maximum opens at the default next time.
    QimuWindow next({}, nullptr, at(root.path()));
    // 400 was stored as dragged, yet it is over the sidebar's start-up maximum; the details have
    // none and come back at 350.
    QCOMPARE(next._restored_sidebar_width, 245);
    QCOMPARE(next._last_details_width, 350);
}

void TestMainWindowLayout::details_drag_ignored_in_gallery() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    show_and_settle(window);
    window.view_stack->setCurrentIndex(2);
    // In the gallery the details are hidden, so a move of their handle says nothing about the
    // width the user wants and must leave neither a pending width nor a running timer.
    window._workspace_splitter_moved(0, 2);
    QVERIFY(!window._pending_details_width);
    QVERIFY(!window.workspace_splitter_preferences_timer()->isActive());
}

void TestMainWindowLayout::close_stores_pending_drag() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    show_and_settle(window);
    QList<int> sizes = window.workspace_splitter->sizes();
    // The centre gives up 55, the difference between 300 and the default sidebar of 245, so the
    // total stays the same.
    window.workspace_splitter->setSizes({300, sizes[1] - 55, sizes[2]});
    window._workspace_splitter_moved(300, 1);
    QVERIFY(window.close());
    // Compared at once, without retrying: close() itself has to store the pending width and may
    // not leave it to the timer.
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), QStringLiteral("300"));
    // Once closing, the panes' teardown is never taken for a drag.
    window._workspace_splitter_moved(260, 1);
    QVERIFY(!window._pending_sidebar_width);
}

void TestMainWindowLayout::details_visibility_rule_data() {
    // page is an index into content_stack and view one into view_stack. The view decides the
    // outcome on page 0, where 2 is the gallery; the other pages are listed with view 0.
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("view");
    QTest::addColumn<bool>("visible");
    QTest::newRow("grid") << 0 << 0 << true;
    QTest::newRow("list") << 0 << 1 << true;
    QTest::newRow("gallery") << 0 << 2 << false;
    QTest::newRow("empty state") << 1 << 0 << true;
    QTest::newRow("file library") << 2 << 0 << false;
    QTest::newRow("capture preview") << 3 << 0 << false;
    QTest::newRow("ai analysis") << 4 << 0 << false;
    QTest::newRow("ai images") << 5 << 0 << false;
    QTest::newRow("ai presentations (its opener hides)") << 6 << 0 << true;
    QTest::newRow("store radar (its opener hides)") << 7 << 0 << true;
    QTest::newRow("pattern sheets") << 8 << 0 << false;
    QTest::newRow("board catalog") << 9 << 0 << false;
    QTest::newRow("board editor") << 10 << 0 << false;
    QTest::newRow("workflow") << 11 << 0 << false;
}

void TestMainWindowLayout::details_visibility_rule() {
    QFETCH(int, page);
    QFETCH(int, view);
    QFETCH(bool, visible);
    QimuWindow& window = rows_window_.get();
    // The first row shows the window and later rows find it visible, so the slow settling happens
    // once.
    if (!window.isVisible()) show_and_settle(window);
    // Both stacks are set in every row because the shared window still has the page and view of
    // the row before.
    window.content_stack->setCurrentIndex(page);
    window.view_stack->setCurrentIndex(view);
    QCOMPARE(window._asset_details_should_be_visible(), visible);
    // First the rule alone is checked, then its effect: the sync applies it to the panel and to
    // the toolbar's search field and stretch, which show and hide together with the panel.
    window._sync_asset_details_panel();
    QCOMPARE(window.details->isHidden(), !visible);
    QCOMPARE(window.toolbar_search_action->isVisible(), visible);
    QCOMPARE(window.toolbar_search_stretch_action->isVisible(), visible);
}

void TestMainWindowLayout::collapsed_details_stay_hidden() {
    test::TempDataRoot root;
    // Also covers reading the flag from text: a stored "Yes" counts as collapsed.
    store(root, QStringLiteral("asset_details_collapsed"), QStringLiteral("Yes"));
    QimuWindow window({}, nullptr, at(root.path()));
    show_and_settle(window);
    QVERIFY(window.asset_details_user_collapsed);
    QVERIFY(window.details->isHidden());
    QVERIFY(!window.toolbar_search_action->isVisible());
    // These are the pages on which the visibility rule would otherwise show the panel, so it is
    // the user's collapse that keeps it hidden here.
    for (int page : {0, 1, 6, 7}) {
        window.content_stack->setCurrentIndex(page);
        window._sync_asset_details_panel();
        QVERIFY(window.details->isHidden());
    }
}

void TestMainWindowLayout::search_width_follows_details() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    // Wide enough for every toolbar item, so the field is not moved into the overflow menu.
    window.resize(2000, 920);
    show_and_settle(window);
    QTRY_COMPARE(window.search->width(), window.details->width());
    window._sync_toolbar_search_to_details(330);
    QCOMPARE(window.search->width(), 330);
    // Zero is not taken as a width: the field then follows the panel's actual width, undoing the
    // 330 set above.
    window._sync_toolbar_search_to_details(0);
    QCOMPARE(window.search->width(), window.details->width());
    // The field sits directly above the panel.
    const int field_right = window.search->mapTo(&window, QPoint(window.search->width(), 0)).x();
    const int panel_right = window.details->mapTo(&window, QPoint(window.details->width(), 0)).x();
    // The two widgets have different parents, so their right edges are compared in window
    // coordinates; up to 12 px is allowed between them.
    QVERIFY2(std::abs(field_right - panel_right) <= 12,
             qPrintable(QStringLiteral("%1 vs %2").arg(field_right).arg(panel_right)));
}

// From 1280 px wide up the search field stays in view and usable; toolbar items that do not fit
// are reached through the toolbar's extension button.
void TestMainWindowLayout::toolbar_reachable_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("1280") << 1280;
    QTest::newRow("1520 (the default)") << 1520;
    QTest::newRow("1600") << 1600;
    QTest::newRow("2400") << 2400;
}

void TestMainWindowLayout::toolbar_reachable() {
    QFETCH(int, width);
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    window.resize(width, 800);
    show_and_settle(window);
    QTRY_COMPARE(window.search->width(), window.details->width());
    QVERIFY(window.search->isVisible());
    // Mapped to window coordinates, so contains() below also catches a field that is visible but
    // runs past the window's edge.
    const QRect field(window.search->mapTo(&window, QPoint(0, 0)), window.search->size());
    QVERIFY2(
        window.rect().contains(field),
        qPrintable(QStringLiteral("field at %1+%2 in %3 px").arg(field.x()).arg(field.width()).arg(window.width())));
    // This is the object name Qt itself gives the toolbar's extension button, so the lookup
    // depends on Qt keeping it.
    auto* extension = window.main_toolbar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    QVERIFY(extension);
    bool folded = false;
    for (QAction* action : window.main_toolbar->actions()) {
        QWidget* item = window.main_toolbar->widgetForAction(action);
        // The toolbar hides the widgets of items it has no room for. Actions without a widget are
        // skipped.
        if (item && !item->isVisible()) folded = true;
    }
    // At widths where everything fits there is nothing to reach, so the extension button is
    // checked just when an item is hidden.
    if (folded) {
        QVERIFY(extension->isVisible());
        QVERIFY(extension->width() >= 12);
        QVERIFY(window.rect().contains(QRect(extension->mapTo(&window, QPoint(0, 0)), extension->size())));
    }
    // Typing in the field filters the grid.
    QTest::keyClicks(window.search, QStringLiteral("QM"));
    QCOMPARE(window.search->text(), QStringLiteral("QM"));
}

// The class with Q_OBJECT lives in a source file, so its moc output has to be included below,
// after the class definition.
QIMU_TEST_MAIN_IN_PARTS(TestMainWindowLayout)
#include "tst_main_window_layout.moc"
