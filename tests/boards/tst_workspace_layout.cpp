/*
 * Checks how the board editor page is put together and how its tools, write access and minimap
 * behave. Most tests build a BoardWorkspace on an in-memory repository; the store is declared
 * first, so it is destroyed after the page that points to it. The window tests build a whole
 * QimuWindow on a temporary data folder, and what the window should find there, a board or a saved
 * preference, must be written before it is constructed. The helpers turn tool bars and menus into
 * lists of texts, so order and separators are compared in one step.
 */
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

#include "app/main_window.h"
#include "boards/board_canvas_view.h"
#include "boards/board_minimap.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "test_support.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

// Texts of a tool bar's entries in order; tool buttons by their text, separators as "|".
QStringList entries(QToolBar* bar) {
    QStringList out;
    // A widget placed on the bar is represented by an action without text, so its label is read
    // from the button. Plain actions also get a QToolButton from the bar, which is why the
    // action's text has to be empty before the button is used.
    for (QAction* action : bar->actions()) {
        if (action->isSeparator()) {
            out << "|";
        } else if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(action));
                   button && action->text().isEmpty()) {
            out << button->text() + (button->menu() ? "▾" : "");
        } else {
            out << action->text() + (action->menu<QMenu*>() ? "▾" : "");
        }
    }
    return out;
}

QStringList menu_entries(QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions()) out << (action->isSeparator() ? QStringLiteral("|") : action->text());
    return out;
}

// Null means either no item at that index or an item that is a nested layout or a spacer, so
// callers cannot tell these cases apart.
QWidget* layout_widget(QLayout* layout, int index) {
    QLayoutItem* item = layout->itemAt(index);
    return item ? item->widget() : nullptr;
}

}  // namespace

class TestWorkspaceLayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { register_font_substitutions(); }
    void widget_tree();
    void toolbar_and_menu_texts();
    void tool_keys_check_exclusively();
    void minimap_in_canvas_corner();
    void writable_from_both_flags_data();
    void writable_from_both_flags();
    void tool_icons_are_drawn();
    void window_hosts_page_and_minimap_entry();
    void window_starts_with_minimap_hidden();
};

void TestWorkspaceLayout::widget_tree() {
    InspirationBoardRepository store(IN_MEMORY);
    BoardWorkspace page(&store);
    auto* root = qobject_cast<QHBoxLayout*>(page.layout());
    QVERIFY(root);
    QCOMPARE(root->contentsMargins(), QMargins());
    QCOMPARE(root->spacing(), 0);
    QCOMPARE(layout_widget(root, 0), page.left_toolbar);
    QCOMPARE(page.left_toolbar->objectName(), QStringLiteral("boardLeftToolbar"));
    QCOMPARE(page.left_toolbar->windowTitle(), QStringLiteral("编辑工具栏"));
    QCOMPARE(page.left_toolbar->orientation(), Qt::Vertical);
    QCOMPARE(page.left_toolbar->width(), 82);
    QCOMPARE(page.left_toolbar->iconSize(), QSize(28, 28));
    QCOMPARE(page.left_toolbar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    QVERIFY(!page.left_toolbar->isMovable());

    // Item 1 is a nested layout, not a widget, so layout_widget would return null for it.
    auto* column = qobject_cast<QVBoxLayout*>(root->itemAt(1)->layout());
    QVERIFY(column);
    QCOMPARE(root->stretch(1), 1);
    QStringList names;
    for (int i = 0; i < column->count(); ++i) {
        QWidget* widget = layout_widget(column, i);
        // A placeholder keeps later names at their own index when an item has no widget.
        names << (widget ? widget->objectName() : QStringLiteral("?"));
    }
    QCOMPARE(names.mid(0, 2), (QStringList{"boardEditorHeader", "boardCardToolbar"}));
    QCOMPARE(layout_widget(column, 2), page.splitter);
    QCOMPARE(column->stretch(2), 1);
    QVERIFY(layout_widget(column, 3)->isAncestorOf(page.zoom_label));
    QCOMPARE(page.toolbar->windowTitle(), QStringLiteral("新增卡片工具栏"));
    QCOMPARE(page.toolbar->toolButtonStyle(), Qt::ToolButtonTextOnly);

    QCOMPARE(page.board_title_label->objectName(), QStringLiteral("boardEditorTitle"));
    QCOMPARE(page.board_title_label->text(), QStringLiteral("未打开灵感板"));
    QCOMPARE(page.board_title_label->minimumWidth(), 120);
    auto* header = page.findChild<QFrame*>("boardEditorHeader");
    QCOMPARE(header->layout()->contentsMargins(), QMargins(14, 8, 12, 6));
    auto* back = qobject_cast<QToolButton*>(layout_widget(header->layout(), 0));
    QVERIFY(back);
    QCOMPARE(back->text(), QStringLiteral("返回全部灵感板"));
    QSignalSpy back_spy(&page, &BoardWorkspace::return_to_library);
    back->click();
    QCOMPARE(back_spy.size(), 1);

    QCOMPARE(page.splitter->orientation(), Qt::Horizontal);
    QCOMPARE(page.splitter->widget(0), page.canvas_splitter);
    QCOMPARE(page.splitter->widget(1), page.properties);
    QVERIFY(!page.splitter->isCollapsible(1));
    QCOMPARE(page.canvas_splitter->objectName(), QStringLiteral("boardCanvasAISplitter"));
    QCOMPARE(page.canvas_splitter->orientation(), Qt::Vertical);
    QCOMPARE(page.canvas_splitter->handleWidth(), 5);
    QVERIFY(!page.canvas_splitter->childrenCollapsible());
    QCOMPARE(page.canvas_splitter->count(), 1);  // the AI panel joins later
    // The view sits in a container and not directly in the splitter; minimap_in_canvas_corner
    // shows that the minimap shares that parent.
    QVERIFY(page.canvas_splitter->widget(0)->isAncestorOf(page.view));
    QCOMPARE(page.properties->objectName(), QStringLiteral("boardPropertyPanel"));
    QVERIFY(page.ai_panel == nullptr);

    QCOMPARE(page.save_label->text(), QStringLiteral("已保存"));
    QCOMPARE(page.zoom_label->text(), QStringLiteral("100%"));
    QCOMPARE(page.readonly_label->text(), QString());
    QCOMPARE(page.notice_label->text(), QString());
    QCOMPARE(page.property_summary->text(), QStringLiteral("未打开灵感板"));
    QCOMPARE(page.scene->sceneRect(), QRectF(-50000, -50000, 100000, 100000));
    QCOMPARE(page.minimap->scene_ref.data(), page.scene);
    QCOMPARE(page.minimap->view_ref.data(), page.view);
    // The recovery timer runs from the start, with no board open, every 300000 ms or five minutes.
    // The autosave timer fires once per start, 600 ms after it.
    QVERIFY(page.recovery_timer->isActive());
    QCOMPARE(page.recovery_timer->interval(), 300000);
    QVERIFY(page.autosave_timer->isSingleShot());
    QCOMPARE(page.autosave_timer->interval(), 600);
    QVERIFY(!page.board_id);

    // The page reports zoom changes in the status row.
    emit page.view->scale_changed(1.155);
    // 1.155 is 115.5 percent, so the label must round up; cutting off the fraction would give
    // 115%. The signal is sent by hand, without zooming the view.
    QCOMPARE(page.zoom_label->text(), QStringLiteral("116%"));
}

void TestWorkspaceLayout::toolbar_and_menu_texts() {
    InspirationBoardRepository store(IN_MEMORY);
    BoardWorkspace page(&store);
    QCOMPARE(entries(page.toolbar),
             (QStringList{"添加灵感图", "添加卡片▾", "|", "撤销", "重做", "|", "适应画布", "100%", "演示模式", "导出▾",
                          "|", "对齐/分布▾", "群组", "取消群组", "置顶", "置底", "锁定", "解锁"}));
    // The menus hang on each button's default action, so they are read from there and not from the
    // button.
    QCOMPARE(menu_entries(page.add_card_button->defaultAction()->menu<QMenu*>()),
             (QStringList{"添加文字", "添加色卡", "添加材质卡", "添加五金卡", "添加竞品分析卡", "添加系列企划卡"}));
    QCOMPARE(page.add_image_action->text(), QStringLiteral("添加灵感图"));
    QCOMPARE(page.undo_action->toolTip(), QStringLiteral("撤销"));
    QCOMPARE(page.presentation_action->text(), QStringLiteral("演示模式"));
    QCOMPARE(page.align_button->popupMode(), QToolButton::InstantPopup);
    QCOMPARE(menu_entries(page.align_button->defaultAction()->menu<QMenu*>()),
             (QStringList{"左侧对齐", "右侧对齐", "顶部对齐", "底部对齐", "水平居中", "垂直居中", "水平均匀分布",
                          "垂直均匀分布"}));
    QCOMPARE(menu_entries(page.export_button->defaultAction()->menu<QMenu*>()),
             (QStringList{"当前可见区域 PNG（1×）", "全部内容 PNG（1×）", "全部内容 PNG（2×）", "全部内容 PNG（4×）",
                          "复制当前可见区域", "|", "当前可见区域 PPTX（可编辑）", "全部内容 PPTX（可编辑）", "PDF", "|",
                          "素材清单 CSV", "颜色清单 CSV", "材质清单 CSV"}));

    QStringList left, tips;
    for (QAction* action : page.left_toolbar->actions()) {
        left << action->text();
        tips << action->toolTip();
        QVERIFY(action->isCheckable());
        QVERIFY(!action->icon().isNull());
    }
    QCOMPARE(left, (QStringList{"基本操作", "AI创作", "待办事项", "箭头", "柱子", "表格", "文字", "画笔"}));
    // Without an AI panel "AI创作" says why it is disabled.
    QCOMPARE(tips, (QStringList{"基本操作", BOARD_AI_UNAVAILABLE_TIP, "待办事项（T）", "箭头（A）", "柱子（C）",
                                "表格（B）", "文字（X）", "画笔（P）"}));
    QVERIFY(page.basic_action->isChecked());
    QVERIFY(!page.ai_action->isEnabled());  // until the AI panel joins
}

void TestWorkspaceLayout::tool_keys_check_exclusively() {
    InspirationBoardRepository store(IN_MEMORY);
    BoardWorkspace page(&store);
    page.resize(1400, 900);
    page.show();
    // Shortcuts need an active window and keyClick sends to the view, so the window must be active
    // and the view focused before the first key.
    QVERIFY(QTest::qWaitForWindowActive(&page));
    page.view->setFocus();
    QVERIFY(page.tool_group->isExclusive());
    // The AI action stays out of the exclusive group, so checking it does not by itself uncheck
    // the current tool.
    QCOMPARE(page.ai_action->actionGroup(), nullptr);
    QCOMPARE(page.basic_action->actionGroup(), page.tool_group);
    QCOMPARE(page.tool_shortcuts.size(), 6);
    const QList<std::pair<Qt::Key, QString>> keys = {{Qt::Key_T, "todo"},      {Qt::Key_A, "arrow"},
                                                     {Qt::Key_C, "column"},    {Qt::Key_B, "table"},
                                                     {Qt::Key_X, "free_text"}, {Qt::Key_P, "brush_stroke"}};
    for (const auto& [key, tool] : keys) {
        QTest::keyClick(page.view, key);
        // Each key is pressed while the tool before it is still checked. Listing the whole group
        // therefore shows that T followed by A leaves only the arrow tool checked.
        QStringList checked;
        for (QAction* action : page.tool_group->actions())
            if (action->isChecked()) checked << action->text();
        QCOMPARE(checked.size(), 1);
        QVERIFY2(page.creation_actions.at(tool)->isChecked(), qPrintable(tool));
        QVERIFY(!page.basic_action->isChecked());
    }
    page.basic_action->trigger();
    for (const auto& [tool, action] : page.creation_actions) QVERIFY(!action->isChecked());
}

void TestWorkspaceLayout::minimap_in_canvas_corner() {
    InspirationBoardRepository store(IN_MEMORY);
    BoardWorkspace page(&store);
    page.resize(1400, 900);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // Lets queued layout and resize events run, since the geometry read below depends on them.
    QCoreApplication::processEvents();
    QWidget* centre = page.view->parentWidget();
    QCOMPARE(page.minimap->parentWidget(), centre);
    QCOMPARE(page.minimap->size(), QSize(190, 125));
    // The canvas's corner, inside the view's frame and scroll bars.
    QWidget* canvas = page.view->viewport();
    // Coordinates are compared in the shared parent, so the viewport's corner is mapped there
    // first. QRect::bottomRight gives left + width - 1 on both sides, so that one-pixel offset
    // cancels out.
    QCOMPARE(page.minimap->geometry().bottomRight(), canvas->mapTo(centre, canvas->rect().bottomRight()));
    // Above the view in stacking order, so it is painted over the canvas.
    QVERIFY(centre->children().indexOf(page.minimap) > centre->children().indexOf(page.view));
    // childAt returns the topmost visible widget at a point, so this fails if the view covers the
    // minimap or the minimap is hidden.
    QCOMPARE(centre->childAt(page.minimap->geometry().center()), page.minimap);
}

// All four combinations, because one flag set to true must never override the other set to false.
void TestWorkspaceLayout::writable_from_both_flags_data() {
    QTest::addColumn<bool>("store_writable");
    QTest::addColumn<bool>("ui_writable");
    QTest::newRow("both") << true << true;
    QTest::newRow("store read-only") << false << true;
    QTest::newRow("editor read-only") << true << false;
    QTest::newRow("neither") << false << false;
}

void TestWorkspaceLayout::writable_from_both_flags() {
    QFETCH(bool, store_writable);
    QFETCH(bool, ui_writable);
    InspirationBoardRepository store(IN_MEMORY);
    // Set before the page is built, because the page takes its starting flag from the store.
    store.set_writable(store_writable);
    BoardWorkspace page(&store);
    // The editor's own flag starts as the store's.
    QCOMPARE(page._ui_writable, store_writable);
    QCOMPARE(page.writable(), store_writable);
    page._ui_writable = ui_writable;
    store.set_writable(store_writable);
    // Assigning _ui_writable changes no widget, so the controls have to be refreshed by hand
    // before they are checked.
    page._apply_writable_controls();
    const bool expected = store_writable && ui_writable;
    QCOMPARE(page.writable(), expected);
    // Reading, presenting and exporting stay; writing controls follow the flag.
    QCOMPARE(page.readonly_label->text(), expected ? QString() : QStringLiteral("只读模式：可查看、演示和导出"));
    // No board is open, so these states come from the flags alone: undo is enabled in the first
    // row although there is nothing to undo.
    QCOMPARE(page.add_image_action->isEnabled(), expected);
    QCOMPARE(page.undo_action->isEnabled(), expected);
    QCOMPARE(page.align_button->isEnabled(), expected);
    QCOMPARE(page.add_card_button->isEnabled(), expected);
    QCOMPARE(page.creation_actions.at("brush_stroke")->isEnabled(), expected);
    QCOMPARE(page.property_body->isEnabled(), expected);
    QCOMPARE(page.view->acceptDrops(), expected);
    QVERIFY(page.presentation_action->isEnabled());
    QVERIFY(page.export_button->isEnabled());
    QVERIFY(page.basic_action->isEnabled());
}

void TestWorkspaceLayout::tool_icons_are_drawn() {
    for (const char* kind : {"select", "ai", "todo", "arrow", "column", "table", "free_text", "brush_stroke"}) {
        const QImage image = BoardWorkspace::_tool_icon(QString::fromLatin1(kind)).pixmap(28, 28).toImage();
        // Checked first because the loops read a fixed 28 by 28 area, which a null or smaller
        // image would not have.
        QCOMPARE(image.size(), QSize(28, 28));
        int inked = 0;
        for (int y = 0; y < 28; ++y)
            for (int x = 0; x < 28; ++x) inked += image.pixelColor(x, y).alpha() > 0;
        // Of 784 pixels, more than 20 and fewer than 392 must have some paint: the lower bound
        // rules out an empty icon, the upper one a filled background.
        QVERIFY2(inked > 20 && inked < 28 * 28 / 2, kind);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    }
}

void TestWorkspaceLayout::window_hosts_page_and_minimap_entry() {
    test::TempDataRoot root;
    QString board;
    {
        // The inner scope closes this store before the window opens the same database file.
        InspirationBoardRepository store(root.file(BOARD_DATABASE_NAME));
        board = store.create_board("一号");
    }
    QimuWindowOptions options;
    options.data_root = root.path();
    QimuWindow window(QString(), nullptr, options);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    BoardWorkspace* page = window.board_workspace_page();
    QVERIFY(page);
    QCOMPARE(window.board_workspace, static_cast<QWidget*>(page));
    QCOMPARE(page->objectName(), QStringLiteral("boardWorkspace"));
    QCOMPARE(page->repository, window.board_store());
    QVERIFY(page->asset_resolver);
    QVERIFY(page->asset_catalog_provider);
    QVERIFY(window.content_stack->indexOf(page) >= 0);

    // The board's card in the catalogue opens the editor page in its slot.
    QTreeWidgetItem* row = window._find_navigation_item(nav_key::BOARDS_ALL);
    QVERIFY(row);
    window.nav_tree->setCurrentItem(row);
    // setCurrentItem does not emit itemClicked, so the click is sent by hand.
    emit window.nav_tree->itemClicked(row, 0);
    QCOMPARE(window.content_stack->currentWidget(), static_cast<QWidget*>(window.board_catalog));
    // The board created above must already have a card, which shows that the window read it from
    // the database.
    QVERIFY(window.board_catalog->card(board));
    QTest::mouseDClick(window.board_catalog->card(board), Qt::LeftButton);
    QCOMPARE(window.content_stack->currentWidget(), static_cast<QWidget*>(page));
    QCOMPARE(window.current_nav, nav_key::BOARD_PREFIX + board);
    QVERIFY(window.sidebar->isHidden());
    // isVisible also requires every ancestor to be shown, so this holds only while the page is the
    // stack's current widget.
    QVERIFY(page->isVisible());
    QVERIFY(page->minimap->isVisible());

    window.board_minimap_action->setChecked(false);
    QVERIFY(page->minimap->isHidden());
    // A second UiPreferences object on the same file is asked, so the choice must have been saved
    // and not just remembered by the window.
    QCOMPARE(UiPreferences(root.file("ui-settings.json")).get("board_minimap"), QStringLiteral("False"));
    window.board_minimap_action->setChecked(true);
    QVERIFY(page->minimap->isVisible());
}

void TestWorkspaceLayout::window_starts_with_minimap_hidden() {
    test::TempDataRoot root;
    // The preference is saved before the window exists, because the test is about what the window
    // picks up while starting; the window is never shown.
    UiPreferences(root.file("ui-settings.json")).set("board_minimap", "False");
    QimuWindowOptions options;
    options.data_root = root.path();
    QimuWindow window(QString(), nullptr, options);
    QVERIFY(!window.board_minimap_action->isChecked());
    QVERIFY(window.board_workspace_page()->minimap->isHidden());
}

QTEST_MAIN(TestWorkspaceLayout)
#include "tst_workspace_layout.moc"
