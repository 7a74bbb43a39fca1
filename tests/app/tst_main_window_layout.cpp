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
using test::show_and_settle;

QString settings_path(const test::TempDataRoot& root) { return root.file(QStringLiteral("ui-settings.json")); }

// The preference as the file holds it now.
QString stored(const test::TempDataRoot& root, const QString& key) {
    return UiPreferences(settings_path(root)).get(key, QStringLiteral("<absent>"));
}

void store(const test::TempDataRoot& root, const QString& key, const QString& value) {
    UiPreferences(settings_path(root)).set(key, value);
}

// A window whose boxes answer from the test.
class TestWindow : public QimuWindow {
public:
    explicit TestWindow(const QString& root) : QimuWindow({}, nullptr, at(root)) {}
    int clear_questions = 0;
    bool clear_answer = true;
    QStringList autostart_failures;

protected:
    bool _confirm_clear_quick_note() override {
        ++clear_questions;
        return clear_answer;
    }
    void _show_autostart_failure(const QString& text) override { autostart_failures << text; }
};

}  // namespace

class TestMainWindowLayout : public QObject {
    Q_OBJECT
private slots:
    void init() { qputenv("XDG_CONFIG_HOME", QDir::temp().filePath(QStringLiteral("qimu-layout-test-xdg")).toUtf8()); }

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
};

// The program's own start builds its hidden pages after the first paint: until then their slots keep
// the page order, and a way to one of them builds it at once.
void TestMainWindowLayout::hidden_pages_after_first_paint() {
    test::TempDataRoot root;
    QimuWindowOptions options = at(root.path());
    options.defer_hidden_pages = true;
    QimuWindow window({}, nullptr, options);
    QCOMPARE(window.content_stack->count(), 12);
    QVERIFY(!window.store_radar_page && !window.pattern_sheet_page && !window.workflow_center &&
            !window.ai_analysis_center);
    QVERIFY(window.board_workspace && !window.file_library_page);
    QVERIFY(!window.board_workspace_page()->ai_panel);
    QVERIFY(window.grid->preview_loader()->held() && window.list_view->picture_loader()->held());

    // The file library is built on its own when its row is picked.
    test::click_row(window, nav_key::FILES_ALL);
    QVERIFY(window.file_library_page && !window.store_radar_page);
    QCOMPARE(window.content_stack->currentWidget(), window.file_library_page);
    QCOMPARE(window.content_stack->indexOf(window.file_library_page), 2);

    test::click_row(window, nav_key::WORKFLOW_TASKS);
    QVERIFY(window.workflow_center && window.store_radar_page && window.pattern_sheet_page);
    QVERIFY(window.board_workspace_page()->ai_panel);
    QCOMPARE(window.content_stack->currentWidget(), window.workflow_center);
    QCOMPARE(window.content_stack->indexOf(window.workflow_center), 11);
    QCOMPARE(window.content_stack->indexOf(window.store_radar_page), 7);
    QCOMPARE(window.content_stack->indexOf(window.pattern_sheet_page), 8);
    QCOMPARE(window.content_stack->indexOf(window.ai_analysis_center), 4);
    QCOMPARE(window.content_stack->count(), 12);

    test::TempDataRoot other;
    QimuWindowOptions shown_options = at(other.path());
    shown_options.defer_hidden_pages = true;
    QimuWindow shown({}, nullptr, shown_options);
    shown.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shown));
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
    QVERIFY(!window.board_workspace_page()->ai_panel);
    window._open_board(board);
    QCOMPARE(window.content_stack->currentWidget(), window.board_workspace);
    QVERIFY(window.board_workspace_page()->ai_panel);
}

void TestMainWindowLayout::widget_tree() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window.content_stack->count(), 12);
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
        QVERIFY2(pages[i] && window.content_stack->widget(i) == pages[i], qPrintable(QString::number(i)));
    }
    // An empty library opens on the empty-state page.
    QCOMPARE(window.content_stack->currentIndex(), 1);
    QCOMPARE(window.view_stack->count(), 3);
    QCOMPARE(window.view_stack->widget(0), static_cast<QWidget*>(window.grid_scroll));
    QCOMPARE(window.view_stack->widget(1), static_cast<QWidget*>(window.list_view));
    QCOMPARE(window.view_stack->widget(2), window.gallery_page);

    QCOMPARE(window.workspace_splitter->count(), 3);
    QCOMPARE(window.workspace_splitter->widget(0), static_cast<QWidget*>(window.sidebar));
    QCOMPARE(window.workspace_splitter->widget(2), static_cast<QWidget*>(window.details));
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
    QCOMPARE(titles, (QStringList{"文件", "设置", "帮助", "联系支持"}));
    QCOMPARE(window.about_action->text(), QStringLiteral("关于栖木"));
    QCOMPARE(window.screenshot_hotkey_action->text(), QStringLiteral("截图快捷键：Alt+Q"));
    QVERIFY(window.theme_actions.at(QStringLiteral("light"))->isChecked());
    QVERIFY(window.import_library_action->isEnabled());
}

// ----- pane sizing -----------------------------------------------------------------------------

void TestMainWindowLayout::saved_width_validation_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain") << "250" << 255 << 250;
    QTest::newRow("blanks around") << " 250 " << 255 << 250;
    QTest::newRow("fraction") << "245.0" << 255 << 245;
    QTest::newRow("above maximum") << "300" << 255 << 245;
    QTest::newRow("at maximum") << "255" << 255 << 255;
    QTest::newRow("below minimum") << "234" << 255 << 245;
    QTest::newRow("no maximum") << "1000" << 0 << 1000;
    QTest::newRow("text") << "abc" << 255 << 245;
    QTest::newRow("empty") << "" << 255 << 245;
    QTest::newRow("hex") << "0x100" << 0 << 245;
    QTest::newRow("too large for int") << "99999999999999999999" << 0 << 245;
}

void TestMainWindowLayout::saved_width_validation() {
    QFETCH(QString, text);
    QFETCH(int, maximum);
    QFETCH(int, expected);
    const std::optional<int> bound = maximum ? std::optional<int>(maximum) : std::nullopt;
    QCOMPARE(QimuWindow::_valid_saved_splitter_width(text, 235, 245, bound), expected);
}

void TestMainWindowLayout::sidebar_width_restore_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<int>("opened");
    QTest::addColumn<QString>("rewritten");
    QTest::newRow("wider than start-up maximum") << "300" << 245 << "245";
    QTest::newRow("within range") << "250" << 250 << "250";
    QTest::newRow("not a number") << "abc" << 245 << "245";
    QTest::newRow("fraction") << "250.0" << 245 << "245";
    QTest::newRow("narrower than minimum") << "200" << 245 << "245";
}

void TestMainWindowLayout::sidebar_width_restore() {
    QFETCH(QString, saved);
    QFETCH(int, opened);
    QFETCH(QString, rewritten);
    test::TempDataRoot root;
    store(root, QStringLiteral("workspace_sidebar_width"), saved);
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window._restored_sidebar_width, opened);
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), rewritten);
    show_and_settle(window);
    QTRY_COMPARE(window.workspace_splitter->sizes().value(0), opened);
    QVERIFY(window.workspace_splitter->sizes().value(1) >= WORKSPACE_CENTRE_MINIMUM_WIDTH);
    // The window's own correction is not taken for a drag.
    QTRY_VERIFY(!window.workspace_splitter_preferences_timer()->isActive());
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), rewritten);
}

void TestMainWindowLayout::sidebar_width_not_a_scalar() {
    test::TempDataRoot root;
    test::write_file(settings_path(root), R"({"workspace_sidebar_width": [250]})");
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window._restored_sidebar_width, 245);
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), QStringLiteral("245"));
    QVERIFY(!window.ui_preferences()->invalid_keys().contains(QStringLiteral("workspace_sidebar_width")));
}

void TestMainWindowLayout::details_width_restore_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<int>("width");
    QTest::newRow("no maximum") << "1000" << 1000;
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
    QCOMPARE(window._last_details_width, width);
}

void TestMainWindowLayout::pane_size_corrections_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("remembered");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("sidebar already there") << "sidebar" << QList<int>{246, 900, 330} << 0 << QList<int>{};
    QTest::newRow("sidebar restored, centre keeps the rest")
        << "sidebar" << QList<int>{300, 900, 330} << 0 << QList<int>{245, 955, 330};
    QTest::newRow("sidebar restored, centre floor")
        << "sidebar" << QList<int>{300, 100, 330} << 0 << QList<int>{245, 480, 330};
    QTest::newRow("sidebar, two panes") << "sidebar" << QList<int>{300, 900} << 0 << QList<int>{};
    QTest::newRow("details usable") << "details" << QList<int>{245, 900, 280} << 330 << QList<int>{};
    QTest::newRow("details squeezed, last width back")
        << "details" << QList<int>{245, 1000, 100} << 400 << QList<int>{245, 700, 400};
    QTest::newRow("details squeezed, centre floor")
        << "details" << QList<int>{245, 500, 100} << 400 << QList<int>{245, 480, 400};
    QTest::newRow("details squeezed, nothing remembered")
        << "details" << QList<int>{245, 1000, 0} << 0 << QList<int>{245, 670, 330};
    QTest::newRow("details squeezed, odd sidebar replaced")
        << "details" << QList<int>{600, 800, 100} << 280 << QList<int>{245, 975, 280};
}

void TestMainWindowLayout::pane_size_corrections() {
    QFETCH(QString, kind);
    QFETCH(QList<int>, sizes);
    QFETCH(int, remembered);
    QFETCH(QList<int>, expected);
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
    splitter->setSizes({400, total - 400 - 350, 350});
    window._workspace_splitter_moved(400, 1);
    window._workspace_splitter_moved(total - 350, 2);
    QVERIFY(window.workspace_splitter_preferences_timer()->isActive());
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), QStringLiteral("245"));
    QTRY_COMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), QStringLiteral("400"));
    QCOMPARE(stored(root, QStringLiteral("asset_details_width")), QStringLiteral("350"));
    QCOMPARE(window._last_details_width, 350);
    QVERIFY(!window._pending_sidebar_width && !window._pending_details_width);
    window.close();

    // A dragged width above the start-up maximum opens at the default next time.
    QimuWindow next({}, nullptr, at(root.path()));
    QCOMPARE(next._restored_sidebar_width, 245);
    QCOMPARE(next._last_details_width, 350);
}

void TestMainWindowLayout::details_drag_ignored_in_gallery() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    show_and_settle(window);
    window.view_stack->setCurrentIndex(2);
    window._workspace_splitter_moved(0, 2);
    QVERIFY(!window._pending_details_width);
    QVERIFY(!window.workspace_splitter_preferences_timer()->isActive());
}

void TestMainWindowLayout::close_stores_pending_drag() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    show_and_settle(window);
    QList<int> sizes = window.workspace_splitter->sizes();
    window.workspace_splitter->setSizes({300, sizes[1] - 55, sizes[2]});
    window._workspace_splitter_moved(300, 1);
    QVERIFY(window.close());
    QCOMPARE(stored(root, QStringLiteral("workspace_sidebar_width")), QStringLiteral("300"));
    // Once closing, the panes' teardown is never taken for a drag.
    window._workspace_splitter_moved(260, 1);
    QVERIFY(!window._pending_sidebar_width);
}

void TestMainWindowLayout::details_visibility_rule_data() {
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
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    show_and_settle(window);
    window.content_stack->setCurrentIndex(page);
    window.view_stack->setCurrentIndex(view);
    QCOMPARE(window._asset_details_should_be_visible(), visible);
    window._sync_asset_details_panel();
    QCOMPARE(window.details->isHidden(), !visible);
    QCOMPARE(window.toolbar_search_action->isVisible(), visible);
    QCOMPARE(window.toolbar_search_stretch_action->isVisible(), visible);
}

void TestMainWindowLayout::collapsed_details_stay_hidden() {
    test::TempDataRoot root;
    store(root, QStringLiteral("asset_details_collapsed"), QStringLiteral("Yes"));
    QimuWindow window({}, nullptr, at(root.path()));
    show_and_settle(window);
    QVERIFY(window.asset_details_user_collapsed);
    QVERIFY(window.details->isHidden());
    QVERIFY(!window.toolbar_search_action->isVisible());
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
    window._sync_toolbar_search_to_details(0);
    QCOMPARE(window.search->width(), window.details->width());
    // The field sits directly above the panel.
    const int field_right = window.search->mapTo(&window, QPoint(window.search->width(), 0)).x();
    const int panel_right = window.details->mapTo(&window, QPoint(window.details->width(), 0)).x();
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
    const QRect field(window.search->mapTo(&window, QPoint(0, 0)), window.search->size());
    QVERIFY2(
        window.rect().contains(field),
        qPrintable(QStringLiteral("field at %1+%2 in %3 px").arg(field.x()).arg(field.width()).arg(window.width())));
    auto* extension = window.main_toolbar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    QVERIFY(extension);
    bool folded = false;
    for (QAction* action : window.main_toolbar->actions()) {
        QWidget* item = window.main_toolbar->widgetForAction(action);
        if (item && !item->isVisible()) folded = true;
    }
    if (folded) {
        QVERIFY(extension->isVisible());
        QVERIFY(extension->width() >= 12);
        QVERIFY(window.rect().contains(QRect(extension->mapTo(&window, QPoint(0, 0)), extension->size())));
    }
    // Typing in the field filters the grid.
    QTest::keyClicks(window.search, QStringLiteral("QM"));
    QCOMPARE(window.search->text(), QStringLiteral("QM"));
}

// ----- toolbar, gallery controls and quick note --------------------------------------------------

void TestMainWindowLayout::card_slider() {
    test::TempDataRoot root;
    store(root, QStringLiteral("asset_card_width"), QStringLiteral("abc"));
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window.size_slider->value(), 210);
    QCOMPARE(window.size_slider->minimum(), 160);
    QCOMPARE(window.size_slider->maximum(), 500);
    // Building the window stored nothing.
    QCOMPARE(stored(root, QStringLiteral("asset_card_width")), QStringLiteral("abc"));
    window.size_slider->setValue(500);
    QCOMPARE(stored(root, QStringLiteral("asset_card_width")), QStringLiteral("500"));
    QCOMPARE(window.grid->slider_width(), 500);
}

void TestMainWindowLayout::view_buttons_data() {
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

void TestMainWindowLayout::view_buttons() {
    QFETCH(int, view);
    QFETCH(bool, grid_active);
    QFETCH(bool, list_active);
    QFETCH(bool, management_active);
    QFETCH(bool, view_buttons_enabled);
    QFETCH(bool, slider_enabled);
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    window.view_stack->setCurrentIndex(view);
    window._update_view_buttons();
    QCOMPARE(window.grid_button->property("active").toBool(), grid_active);
    QCOMPARE(window.grid_button->isChecked(), grid_active);
    QCOMPARE(window.list_button->property("active").toBool(), list_active);
    QCOMPARE(window.management_mode_button->property("active").toBool(), management_active);
    QCOMPARE(window.gallery_mode_button->property("active").toBool(), view == 2);
    QCOMPARE(window.grid_button->isEnabled(), view_buttons_enabled);
    QCOMPARE(window.list_button->isEnabled(), view_buttons_enabled);
    QCOMPARE(window.size_slider->isEnabled(), slider_enabled);
}

void TestMainWindowLayout::gallery_effect_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<int>("index");
    QTest::newRow("high") << "high" << 2;
    QTest::newRow("low") << "low" << 0;
    QTest::newRow("unknown") << "ultra" << 1;
    QTest::newRow("shown text is not the value") << "高" << 1;
}

void TestMainWindowLayout::gallery_effect() {
    QFETCH(QString, saved);
    QFETCH(int, index);
    test::TempDataRoot root;
    store(root, QStringLiteral("gallery_effect"), saved);
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window.gallery_effect_combo->currentIndex(), index);
    QCOMPARE(window.gallery_effect_combo->count(), 3);
}

void TestMainWindowLayout::quick_note_saved_after_typing() {
    test::TempDataRoot root;
    store(root, QStringLiteral("quick_note"), QStringLiteral("旧备忘"));
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window.quick_note_edit->text(), QStringLiteral("旧备忘"));
    window.quick_note_edit->clear();
    QTest::keyClicks(window.quick_note_edit, QStringLiteral("abc"), Qt::NoModifier, 50);
    // The note goes to the file only once the wait after the last key has run out.
    QVERIFY(window.quick_note_timer()->isActive());
    QCOMPARE(window.quick_note_timer()->interval(), QUICK_NOTE_DEBOUNCE_MS);
    QCOMPARE(stored(root, QStringLiteral("quick_note")), QStringLiteral("旧备忘"));
    QTRY_COMPARE(stored(root, QStringLiteral("quick_note")), QStringLiteral("abc"));
    QVERIFY(!window.quick_note_timer()->isActive());

    // A close while the timer runs stores the note at once.
    QTest::keyClicks(window.quick_note_edit, QStringLiteral("d"));
    QVERIFY(window.close());
    QCOMPARE(stored(root, QStringLiteral("quick_note")), QStringLiteral("abcd"));
}

void TestMainWindowLayout::quick_note_clear() {
    test::TempDataRoot root;
    TestWindow window(root.path());
    window._clear_quick_note();
    QCOMPARE(window.clear_questions, 0);

    window.quick_note_edit->setText(QStringLiteral("买皮料"));
    window.clear_answer = false;
    window.quick_note_clear_button->click();
    QCOMPARE(window.clear_questions, 1);
    QCOMPARE(window.quick_note_edit->text(), QStringLiteral("买皮料"));

    window.clear_answer = true;
    window.quick_note_clear_button->click();
    QCOMPARE(window.quick_note_edit->text(), QString());
    // The empty note is stored like any other edit.
    QTRY_COMPARE(stored(root, QStringLiteral("quick_note")), QString());
}

void TestMainWindowLayout::quick_note_save_failure() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    // A folder where the settings file belongs: every write fails.
    QFile::remove(settings_path(root));
    QVERIFY(QDir().mkpath(settings_path(root)));
    window.quick_note_edit->setText(QStringLiteral("记得打样"));
    window._save_quick_note();
    QVERIFY(window.statusBar()->currentMessage().startsWith(QStringLiteral("临时备忘保存失败：")));
    QCOMPARE(window.quick_note_edit->text(), QStringLiteral("记得打样"));
    QVERIFY(QDir().rmdir(settings_path(root)));
    window._save_quick_note();
    QCOMPARE(stored(root, QStringLiteral("quick_note")), QStringLiteral("记得打样"));
}

// ----- menus, toggles, shortcuts -----------------------------------------------------------------

void TestMainWindowLayout::toggles_persisted_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("after_toggle");
    QTest::newRow("minimap off in capitals") << "board_minimap"
                                             << "FALSE" << false << "True";
    QTest::newRow("minimap default on") << "board_minimap"
                                        << "1" << true << "False";
    QTest::newRow("minimap unknown text is on") << "board_minimap"
                                                << "no" << true << "False";
    QTest::newRow("shadow off") << "board_card_shadow"
                                << "0" << false << "True";
    QTest::newRow("low performance yes is off") << "board_low_performance"
                                                << "yes" << false << "True";
    QTest::newRow("low performance TRUE") << "board_low_performance"
                                          << "TRUE" << true << "False";
    QTest::newRow("bookmark single") << "bookmark_open_mode"
                                     << "single" << true << "double";
    QTest::newRow("bookmark double") << "bookmark_open_mode"
                                     << "double" << false << "single";
}

void TestMainWindowLayout::toggles_persisted() {
    QFETCH(QString, key);
    QFETCH(QString, saved);
    QFETCH(bool, ticked);
    QFETCH(QString, after_toggle);
    test::TempDataRoot root;
    store(root, key, saved);
    QimuWindow window({}, nullptr, at(root.path()));
    const std::map<QString, QAction*> actions = {{"board_minimap", window.board_minimap_action},
                                                 {"board_card_shadow", window.board_shadow_action},
                                                 {"board_low_performance", window.board_low_performance_action},
                                                 {"bookmark_open_mode", window.bookmark_single_click_action}};
    QAction* action = actions.at(key);
    QCOMPARE(action->isChecked(), ticked);
    QCOMPARE(stored(root, key), saved);
    action->toggle();
    QCOMPARE(stored(root, key), after_toggle);
    action->toggle();
    QCOMPARE(UiPreferences(settings_path(root)).get(key).isEmpty(), false);
}

void TestMainWindowLayout::autostart_toggle() {
    test::TempDataRoot root;
    const QString config = root.file(QStringLiteral("xdg"));
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    const QString entry = QDir(config).filePath(QStringLiteral("autostart/qimu.desktop"));
    TestWindow window(root.path());
    QVERIFY(!window.autostart_action->isChecked());
    window.autostart_action->trigger();
    QVERIFY(window.autostart_action->isChecked());
    QVERIFY(QFile::exists(entry));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("已开启开机自动启动"));
    {
        TestWindow second(root.path());
        QVERIFY(second.autostart_action->isChecked());
    }
    window.autostart_action->trigger();
    QVERIFY(!QFile::exists(entry));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("已关闭开机自动启动"));
    QVERIFY(window.autostart_failures.isEmpty());
}

void TestMainWindowLayout::autostart_failure_restores_tick() {
    test::TempDataRoot root;
    const QString config = root.file(QStringLiteral("xdg"));
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    // A file where the autostart folder belongs.
    test::write_file(QDir(config).filePath(QStringLiteral("autostart")), "not a folder");
    TestWindow window(root.path());
    window.autostart_action->trigger();
    QVERIFY(!window.autostart_action->isChecked());
    QCOMPARE(window.autostart_failures.size(), 1);
    QVERIFY(window.autostart_failures[0].contains(QStringLiteral("\n\n日志：") + window.log_path));
}

void TestMainWindowLayout::shortcut_rule_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("capture_draft");
    QTest::addColumn<bool>("board_blocked");
    // Enabled state of Paste, Select All, Copy, Del, Ctrl+Shift+E, Esc.
    QTest::addColumn<QString>("enabled");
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
    QTest::newRow("read-only asset views") << 0 << false << false << false << "011011";
    QTest::newRow("read-only board editor") << 10 << false << false << false << "000000";
    QTest::newRow("capture draft open") << 0 << true << true << false << "000000";
    QTest::newRow("board editor mode") << 0 << true << false << true << "000000";
}

void TestMainWindowLayout::shortcut_rule() {
    QFETCH(int, page);
    QFETCH(bool, writable);
    QFETCH(bool, capture_draft);
    QFETCH(bool, board_blocked);
    QFETCH(QString, enabled);
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    QCOMPARE(window._asset_shortcuts.size(), 6);
    if (capture_draft) window.capture_draft = QVariantMap{{"path", "draft.json"}};
    window._board_editor_shortcuts_blocked = board_blocked;
    window.library()->set_writable(writable);
    // The page change itself re-runs the rule.
    window.content_stack->setCurrentIndex(page == 0 ? 1 : 0);
    window.content_stack->setCurrentIndex(page);
    QString state;
    for (QShortcut* shortcut : window._asset_shortcuts) state += shortcut->isEnabled() ? '1' : '0';
    QCOMPARE(state, enabled);
    QCOMPARE(window._ai_workspace_owns_asset_shortcuts(), page == 4 || page == 5);
}

void TestMainWindowLayout::window_shortcuts() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    QStringList keys;
    for (QShortcut* shortcut : window._asset_shortcuts) {
        keys << shortcut->key().toString(QKeySequence::PortableText);
        QCOMPARE(shortcut->context(), Qt::WidgetWithChildrenShortcut);
        QCOMPARE(shortcut->parent(), static_cast<QObject*>(window.content_stack));
    }
    QCOMPARE(keys, (QStringList{"Ctrl+V", "Ctrl+A", "Ctrl+C", "Del", "Ctrl+Shift+E", "Esc"}));
    QCOMPARE(window._capture_shortcuts.size(), 3);
    for (QShortcut* shortcut : window._capture_shortcuts) {
        QVERIFY(!shortcut->isEnabled());
        QCOMPARE(shortcut->context(), Qt::WindowShortcut);
    }
    QCOMPARE(window.navigation_back_shortcut->key(), QKeySequence(QStringLiteral("Alt+Left")));
    QCOMPARE(window.navigation_forward_shortcut->key(), QKeySequence(QStringLiteral("Alt+Right")));
    QCOMPARE(window.global_search_shortcut->key(), QKeySequence(QStringLiteral("Ctrl+K")));
    QVERIFY(window.global_search_shortcut->isEnabled());
}

QTEST_MAIN(TestMainWindowLayout)
#include "tst_main_window_layout.moc"
