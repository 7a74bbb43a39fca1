/*
 * Measures a real QimuWindow at several sizes and fails when a tool bar entry cannot be reached, a
 * text is cut, a pane scrolls sideways or the navigation tree moves under the pointer. The helpers
 * in the first namespace return lists of offending texts, so an empty list means a pass and a full
 * one becomes the failure message. The page tests share one body, pages_fit, which reads its row
 * from the data function of whichever test is running. Tests that open a window build their own
 * data root and window, then show it and let it settle before reading any geometry. The frame test
 * needs no window: it checks plain rectangles.
 */
#include <QAbstractScrollArea>
#include <QAction>
#include <QComboBox>
#include <QGraphicsScene>
#include <QSplitter>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTreeWidget>
#include <QStackedWidget>
#include <QStyleOptionFrame>
#include <QTest>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include "app/main_window.h"
#include "app/main_window_boards_library.h"
#include "boards/board_canvas_view.h"
#include "boards/board_minimap.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "core/dialog_fit.h"
#include "library/theme.h"
#include "library_window_fixture.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"

using namespace qimu;

namespace {

using test::at;
using test::settle;
using test::use_program_look;

// The ancestor has to be a parent of the widget, at any depth, because mapTo walks up the parent
// chain.
QRect rect_in(const QWidget* widget, const QWidget* ancestor) {
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

// Names an entry for messages and for the in_sight lists: the action's text first, then its
// button's text, its tool tip and its object name. An action without a widget in the bar gives
// "?".
QString text_of(QAction* action, QToolBar* bar) {
    if (!action->text().isEmpty()) return action->text();
    QWidget* widget = bar->widgetForAction(action);
    if (auto* button = qobject_cast<QToolButton*>(widget); button && !button->text().isEmpty()) return button->text();
    if (widget && !widget->toolTip().isEmpty()) return widget->toolTip();
    return widget ? widget->objectName() : QStringLiteral("?");
}

// The entries of a tool bar the user can neither see nor reach through its overflow (»).
QStringList unreachable(QimuWindow& window, QToolBar* bar, QStringList* folded) {
    // Collects the entries that are not fully in view, then tries the overflow in the way this bar
    // offers it: a menu is only inspected, an in-place extension is clicked open, checked and
    // clicked shut. Entries found behind a usable overflow go to `folded`, and those still missing
    // there are returned as lost.
    QStringList lost;
    // This is the object name Qt itself gives to the extension button of a QToolBar.
    auto* extension = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    QList<QAction*> hidden;
    for (QAction* action : bar->actions()) {
        if (action->isSeparator() || !action->isVisible()) continue;
        QWidget* widget = bar->widgetForAction(action);
        // isVisible() stays true for a widget its parent clips, so the rectangle is tested too. A
        // button with even one pixel outside the window or the bar counts as hidden.
        const bool shown = widget && widget->isVisible() && window.rect().contains(rect_in(widget, &window)) &&
                           bar->rect().contains(rect_in(widget, bar));
        if (!shown) hidden << action;
    }
    if (hidden.isEmpty()) return lost;
    // The bar clips its own children: an overflow button partly outside the bar is cut too.
    if (!extension || !extension->isVisible() || !window.rect().contains(rect_in(extension, &window)) ||
        !bar->rect().contains(rect_in(extension, bar))) {
        // With no usable overflow every hidden entry is lost. None of them is added to `folded`,
        // so callers have to look at the returned list first.
        for (QAction* action : hidden) lost << text_of(action, bar);
        return lost;
    }
    if (QMenu* menu = extension->menu()) {
        // A bar outside the window's tool bar area folds into a menu: widgets do not go there.
        for (QAction* action : hidden) {
            if (folded) *folded << text_of(action, bar);
            // A widget action counts as lost even when the menu lists it, since its widget is not
            // shown there.
            if (!menu->actions().contains(action) || qobject_cast<QWidgetAction*>(action)) lost << text_of(action, bar);
        }
        return lost;
    }
    // A bar of the window's tool bar area opens in place and shows every entry.
    extension->click();
    // The message states the condition that did not hold, which is how it reads in the failure
    // output. The overflow is left open on this path.
    if (!settle()) return {QStringLiteral("the window kept working after the overflow opened")};
    for (QAction* action : hidden) {
        if (folded) *folded << text_of(action, bar);
        QWidget* widget = bar->widgetForAction(action);
        if (!widget || !widget->isVisible()) lost << text_of(action, bar);
    }
    // The second click folds the bar again, so that the checks that follow measure the page in its
    // normal state.
    extension->click();
    if (!settle()) lost << QStringLiteral("the window kept working after the overflow closed");
    return lost;
}

// Labels of `root` whose one-line text does not fit in their rectangle.
QStringList cut_labels(QWidget* root) {
    QStringList cut;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // A label with word wrap can break its text over several lines, so the width of the whole
        // text says nothing about it.
        if (!label->isVisible() || label->wordWrap() || label->text().isEmpty()) continue;
        QString text = label->text();
        // Markup is not drawn, so tags must not count towards the width. For example, "<b>AB</b>"
        // is measured as "AB".
        if (Qt::mightBeRichText(text)) {
            QTextDocument document;
            document.setHtml(text);
            text = document.toPlainText();
        }
        // horizontalAdvance would add up all lines as if they stood side by side. The check comes
        // after the conversion because a paragraph or line break in rich text turns into a newline
        // only there.
        if (text.contains(QLatin1Char('\n'))) continue;
        // The margin lies on both sides of the text and the indent on one. The comparison below
        // allows one pixel of excess before it reports the label.
        const int needed = label->fontMetrics().horizontalAdvance(text) + 2 * label->margin() + label->indent();
        if (needed > label->contentsRect().width() + 1)
            cut << QStringLiteral("%1 “%2” %3 > %4")
                       .arg(label->objectName(), text)
                       .arg(needed)
                       .arg(label->contentsRect().width());
    }
    for (QLineEdit* edit : root->findChildren<QLineEdit*>()) {
        // Other echo modes draw something else than text(), or nothing, so its width would not be
        // the one on screen.
        if (!edit->isVisible() || edit->text().isEmpty() || edit->echoMode() != QLineEdit::Normal) continue;
        // The line edit inside a spin box or an editable combo box is placed by that parent, and
        // is left out here.
        if (qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) || qobject_cast<QComboBox*>(edit->parentWidget()))
            continue;
        // initFrom fills in only the general widget state. The frame width has to be set by hand,
        // since the style uses it to inset the contents rectangle asked for below.
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth =
            edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
        const QRect contents = edit->style()
                                   ->subElementRect(QStyle::SE_LineEditContents, &option, edit)
                                   .marginsRemoved(edit->textMargins());
        // The edit keeps two pixels of its own on each side of the text.
        const int needed = edit->fontMetrics().horizontalAdvance(edit->text()) + 4;
        if (needed > contents.width())
            cut << QStringLiteral("%1 “%2” %3 > %4")
                       .arg(edit->objectName(), edit->text())
                       .arg(needed)
                       .arg(contents.width());
    }
    return cut;
}

// Scroll areas of the main panes that show a horizontal scroll bar. The canvas scrolls by design.
QStringList horizontal_scrolling(QWidget* root) {
    QStringList found;
    for (QAbstractScrollArea* area : root->findChildren<QAbstractScrollArea*>()) {
        // QGraphicsView is itself a QAbstractScrollArea, so the canvas would turn up in this
        // search without the cast.
        if (!area->isVisible() || qobject_cast<QGraphicsView*>(area)) continue;
        if (area->horizontalScrollBar()->isVisible())
            found << area->objectName() + QLatin1Char('/') + area->metaObject()->className();
    }
    return found;
}

// Cells of the lists in `root` whose text does not fit in their column.
QStringList cut_cells(QWidget* root) {
    QStringList cut;
    for (QTreeWidget* list : root->findChildren<QTreeWidget*>()) {
        if (!list->isVisible()) continue;
        // Item views keep the focus frame margin plus one pixel free on each side of a cell's
        // text. With a margin of 2 that makes 2 * (2 + 1) = 6 pixels.
        const int padding = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
        // Only top-level rows are measured, not their children.
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            const QTreeWidgetItem* item = list->topLevelItem(row);
            for (int column = 0; column < list->columnCount(); ++column) {
                const int needed = list->fontMetrics().horizontalAdvance(item->text(column)) + padding;
                if (needed > list->columnWidth(column))
                    cut << QStringLiteral("“%1” %2 > %3")
                               .arg(item->text(column))
                               .arg(needed)
                               .arg(list->columnWidth(column));
            }
        }
    }
    return cut;
}

}  // namespace

// Qt Test runs the private slots in order and pairs each test with the slot of the same name
// ending in _data. Both have to be declared here, under exactly matching names.
class TestWindowSizes : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once before the first test function, also when only some of the functions
    // are selected for a run.
    void initTestCase() { use_program_look(); }

    void frame_fits_screen_data();
    void frame_fits_screen();
    void pages_fit_data();
    void pages_fit();
    void board_pages_fit_data();
    void board_pages_fit();
    void workflow_pages_fit_data();
    void workflow_pages_fit();
    void tree_row_stays_under_pointer_data();
    void tree_row_stays_under_pointer();
    void tree_scroll_kept_across_rebuild();
    void presentation_fits_final_size();
};

// Where a window goes on screens users have, with the frame a window manager draws around it.
void TestWindowSizes::frame_fits_screen_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("inside");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QRect>("fitted");
    // QMargins takes left, top, right, bottom: the title bar is the 29 pixels at the top.
    const QMargins title_bar(1, 29, 1, 1);
    const QSize least(1180, 720);
    // The frame takes 1 + 1 pixels of the width and 29 + 1 of the height, so 1366x768 leaves
    // 1364x738 for the inside, starting at (1, 29).
    QTest::newRow("laptop: the frame fits, not the inside")
        << QRect(0, 0, 1366, 768) << QRect(0, 0, 1520, 920) << title_bar << least << QRect(1, 29, 1364, 738);
    // Only 728 - 30 = 698 pixels are free, less than the minimum of 720. The minimum wins and the
    // window runs past the bottom, while the top stays at 29.
    QTest::newRow("laptop with a panel: the least size, title bar in view")
        << QRect(0, 0, 1366, 728) << QRect(0, 0, 1520, 920) << title_bar << least << QRect(1, 29, 1364, 720);
    QTest::newRow("large screen: left alone")
        << QRect(0, 0, 1920, 1040) << QRect(200, 100, 1520, 920) << title_bar << least << QRect(200, 100, 1520, 920);
    // The size fits, so only the position changes: 1920 - 1 - 1520 = 399 puts the right side of
    // the frame on the screen's edge.
    QTest::newRow("large screen: past the right edge")
        << QRect(0, 0, 1920, 1040) << QRect(600, 100, 1520, 920) << title_bar << least << QRect(399, 100, 1520, 920);
    // The available area does not start at the origin, so its corner has to be added: 1366 + 1 =
    // 1367 and 32 + 29 = 61.
    QTest::newRow("second screen with a top panel")
        << QRect(1366, 32, 1920, 1048) << QRect(1366, 0, 1520, 920) << title_bar << least << QRect(1367, 61, 1520, 920);
    // The height is cut to 768 - 28 - 4 = 736 and the top moves from 20 to 28. The width already
    // fits, so the left edge stays at 400.
    QTest::newRow("dialog taller than the screen with its title bar")
        << QRect(0, 0, 1366, 768) << QRect(400, 20, 560, 740) << QMargins(4, 28, 4, 4) << QSize(400, 300)
        << QRect(400, 28, 560, 736);
}

// Both `inside` and `fitted` are rectangles without the frame; the frame is passed separately as
// margins.
void TestWindowSizes::frame_fits_screen() {
    QFETCH(QRect, available);
    QFETCH(QRect, inside);
    QFETCH(QMargins, frame);
    QFETCH(QSize, minimum);
    QFETCH(QRect, fitted);
    QCOMPARE(fit_frame_in(inside, frame, available, minimum), fitted);
}

namespace {

// The smallest size is the same 1180x720 that the frame rows use as the window's minimum.
const QList<QSize> PAGE_SIZES = {{1180, 720}, {1366, 768}, {1520, 920}, {1920, 1080}};

// Columns have to exist before the first row is added, and each row must stream its values in this
// order. pages_fit fetches them by these names.
void page_columns() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QSize>("size");
    // The commands that must stay in sight, not only in the overflow.
    QTest::addColumn<QStringList>("in_sight");
}

}  // namespace

// Each row builds a window: the library, the board and the workflow pages are functions of their
// own, so that a run in parts takes them side by side.
void TestWindowSizes::pages_fit_data() {
    page_columns();
    // These are compared whole with what text_of returns, so a command renamed in the program has
    // to be renamed here as well.
    const QStringList library = {"导入图片", "重置筛选", "缩略图",   "管理模式", "沉浸画廊",
                                 "网格视图", "列表视图", "以图搜图", "全部颜色", "全部格式"};
    for (const QSize& size : PAGE_SIZES) {
        const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        QTest::newRow(qPrintable("library " + name)) << "library" << size << library;
    }
}

void TestWindowSizes::board_pages_fit_data() {
    page_columns();
    const QStringList board = {"添加灵感图", "添加卡片", "撤销", "重做", "适应画布", "100%", "演示模式", "导出"};
    for (const QSize& size : PAGE_SIZES) {
        const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        QTest::newRow(qPrintable("board " + name)) << "board" << size << board;
    }
}

// QFETCH reads the current row of the running test function, so the shared body sees the rows of
// board_pages_fit_data here.
void TestWindowSizes::board_pages_fit() { pages_fit(); }

void TestWindowSizes::workflow_pages_fit_data() {
    page_columns();
    for (const QSize& size : PAGE_SIZES) {
        const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        // The empty list lets any command fold into the overflow, as long as it can still be
        // reached there.
        QTest::newRow(qPrintable("workflow trash " + name)) << "workflow trash" << size << QStringList();
        QTest::newRow(qPrintable("pattern progress " + name)) << "pattern progress" << size << QStringList();
    }
}

void TestWindowSizes::workflow_pages_fit() { pages_fit(); }

// Opens the page named by the row, gives it content, then checks the bars, the scrolling, the
// labels and the cells in turn. "library" matches none of the branches and stays on the page the
// window starts with.
void TestWindowSizes::pages_fit() {
    QFETCH(QString, page);
    QFETCH(QSize, size);
    QFETCH(QStringList, in_sight);
    // Declared before the window, so that the window is destroyed first and never outlives its
    // data root.
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    window.resize(size);
    window.show();
    // Child widgets get their final geometry only once the window is shown and its pending layout
    // work is done; rectangles read earlier would mean nothing.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(settle());
    QList<QToolBar*> bars;
    if (page == QLatin1String("board")) {
        const QString board = window.board_store()->create_board(QStringLiteral("通勤托特"));
        // The board needs an item, because one is selected below.
        window.board_store()->add_items(board, {QVariantMap{{"item_type", "text"},
                                                            {"title", "面料"},
                                                            {"x", 0.0},
                                                            {"y", 0.0},
                                                            {"width", 240.0},
                                                            {"height", 160.0}}});
        window.board_commands->_open_board(board);
        QVERIFY(settle());
        BoardWorkspace* editor = window.board_workspace_page();
        // The cast gives both sides of QCOMPARE the same pointer type.
        QCOMPARE(window.content_stack->currentWidget(), static_cast<QWidget*>(editor));
        // A selected card fills the property panel with its fields.
        editor->scene->items().first()->setSelected(true);
        QVERIFY(settle());
        bars = {editor->toolbar, editor->left_toolbar};
    } else {
        if (page == QLatin1String("workflow trash")) {
            DesignWorkflowRepository* store = window.workflow_store();
            const QString project = store->create_project({{"project_name", "托特包 12 号开发"}});
            // The task goes straight to the trash so that the trash page has a row, without which
            // cut_cells would have no text to measure there.
            store->trash_task(store->create_task({{"title", "整理工艺单并发给工厂"}, {"project_id", project}}));
            test::click_row(window, nav_key::WORKFLOW_TRASH);
            QVERIFY(settle());
        } else if (page == QLatin1String("pattern progress")) {
            window.workflow_store()->create_project({{"project_name", "托特包 12 号开发"},
                                                     {"factory_name", "花都狮岭永兴皮具"},
                                                     {"style_number", "QM-24002"},
                                                     {"material", "荔枝纹牛皮"},
                                                     {"bag_type", "手提包"},
                                                     {"due_date", "2026-12-03"}});
            test::click_row(window, nav_key::WORKFLOW_PROJECTS);
            QVERIFY(settle());
        }
        // Only bars that are direct children of the window are taken, not those nested inside its
        // pages.
        bars = window.findChildren<QToolBar*>(Qt::FindDirectChildrenOnly);
    }
    QStringList lost, folded;
    for (QToolBar* bar : bars) {
        // A hidden bar has to be skipped: its actions may still be visible as actions while their
        // widgets are not, so all of them would be reported as lost.
        if (bar->isVisible()) lost << unreachable(window, bar, &folded);
    }
    // This comes before the in_sight check, because entries behind a clipped or absent overflow
    // are lost without being listed in `folded`.
    QVERIFY2(lost.isEmpty(), qPrintable(lost.join(QStringLiteral(", "))));
    for (const QString& command : in_sight) QVERIFY2(!folded.contains(command), qPrintable(command));
    // Unlike the label check, which covers the whole window, this one looks only inside the
    // splitter, and the cell check only at the current page.
    const QStringList scrolling = horizontal_scrolling(window.workspace_splitter);
    QVERIFY2(scrolling.isEmpty(), qPrintable(scrolling.join(QStringLiteral(", "))));
    const QStringList cut = cut_labels(&window);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    const QStringList cells = cut_cells(window.content_stack->currentWidget());
    QVERIFY2(cells.isEmpty(), qPrintable(cells.join(QStringLiteral("; "))));
    if (page == QLatin1String("board")) {
        // The minimap floats over the canvas, clear of the scroll bars' ends.
        BoardWorkspace* editor = window.board_workspace_page();
        QVERIFY(editor->minimap->isVisible());
        // Both rectangles are mapped to the window, since the minimap and the scroll bars have
        // different parents. A hidden bar is ignored because it covers nothing.
        const QRect map = rect_in(editor->minimap, &window);
        for (QScrollBar* bar : {editor->view->horizontalScrollBar(), editor->view->verticalScrollBar()}) {
            if (bar->isVisible())
                QVERIFY2(!map.intersects(rect_in(bar, &window)),
                         bar->orientation() == Qt::Vertical ? "vertical scroll bar" : "horizontal scroll bar");
        }
    }
}

// Rows of pages with and without the library's tool bars, clicked in turn: the page that opens
// must not move the tree under the pointer, or the next click lands on another row.
void TestWindowSizes::tree_row_stays_under_pointer_data() {
    QTest::addColumn<QStringList>("keys");
    // The tree scrolled to its end first, where a taller tree would scroll back.
    QTest::addColumn<bool>("at_end");
    QTest::newRow("library, AI images, library")
        << QStringList{nav_key::ALL, nav_key::AI_IMAGE, nav_key::FAVORITE} << false;
    QTest::newRow("library, files, pattern sheets, boards")
        << QStringList{nav_key::RECENT, nav_key::FILES_ALL, PATTERN_SHEET_PAGE_KEY, nav_key::BOARDS_ALL} << false;
    QTest::newRow("at the end: files, pattern progress, tasks, files, AI images, boards")
        << QStringList{nav_key::FILES_RECENT,    nav_key::WORKFLOW_PROJECTS, nav_key::WORKFLOW_TASKS,
                       nav_key::FILES_FAVORITES, nav_key::AI_IMAGE,          nav_key::BOARDS_ALL}
        << true;
}

// Clicks the row of each key in turn and then looks up which row lies at the same point of the
// screen. The window is kept for the whole list, so each click starts from the page the previous
// one opened.
void TestWindowSizes::tree_row_stays_under_pointer() {
    QFETCH(QStringList, keys);
    QFETCH(bool, at_end);
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    window.resize(1520, 920);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(settle());
    for (const QString& key : keys) {
        QTreeWidgetItem* item = window._find_navigation_item(key);
        QVERIFY2(item, qPrintable(key));
        window.nav_tree->scrollToItem(item);
        // This overrides scrollToItem, so keys of an at_end row must name items that are in view
        // when the tree is scrolled to its end.
        if (at_end) window.nav_tree->verticalScrollBar()->setValue(window.nav_tree->verticalScrollBar()->maximum());
        QVERIFY(settle());
        const QPoint pointer = window.nav_tree->visualItemRect(item).center();
        // The point is kept in screen coordinates because the viewport itself may move when tool
        // bars appear or go. It is mapped back after the click.
        const QPoint on_screen = window.nav_tree->viewport()->mapToGlobal(pointer);
        // Copied before the click, since a rebuild may delete the item; `item` must not be used
        // after that.
        const QString label = item->text(0);
        QTest::mouseClick(window.nav_tree->viewport(), Qt::LeftButton, {}, pointer);
        QVERIFY(settle());
        QCOMPARE(window.current_nav, key);
        const QPoint now = window.nav_tree->viewport()->mapFromGlobal(on_screen);
        // A page may have the tree rebuilt with new counts: the row is the same place, not the same item.
        QTreeWidgetItem* under = window.nav_tree->itemAt(now);
        // Key and label both have to match. itemAt gives null over empty space, which fails the
        // check and is reported as "nothing".
        QVERIFY2(
            under && under->data(0, NAV_KEY_ROLE).toString() == key && under->text(0) == label,
            qPrintable(
                QStringLiteral("%1: pointer over “%2”").arg(key, under ? under->text(0) : QStringLiteral("nothing"))));
    }
}

// Scrolls the tree to its middle, rebuilds it by a direct call and expects the same scroll value
// afterwards.
void TestWindowSizes::tree_scroll_kept_across_rebuild() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    window.resize(1180, 720);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(settle());
    // A short tree, so that it scrolls.
    window.nav_tree->expandAll();
    window.nav_tree->setFixedHeight(160);
    QVERIFY(settle());
    QScrollBar* bar = window.nav_tree->verticalScrollBar();
    // With a maximum of at least 4 the middle is at least 2 and differs from both ends. A rebuild
    // that jumped to the top or to the end would therefore be noticed.
    QVERIFY2(bar->maximum() >= 4, "the tree fits without scrolling");
    bar->setValue(bar->maximum() / 2);
    const int position = bar->value();
    window._populate_navigation();
    QVERIFY(settle());
    QCOMPARE(bar->value(), position);
}

// Presentation mode fits the board to the canvas the full-screen window ends up with.
void TestWindowSizes::presentation_fits_final_size() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    window.resize(1520, 920);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString board = window.board_store()->create_board(QStringLiteral("演示"));
    // Cards small enough on the screen to keep their pixels between paints.
    QVariantList cards;
    // Lays out a 2 by 2 grid titled A to D. For i = 3 the card D lands at (300, 200), so the cards
    // together span 420x280.
    for (int i = 0; i < 4; ++i)
        cards << QVariantMap{{"item_type", "text"},  {"title", QString(QChar(u'A' + i))},
                             {"x", 300.0 * (i % 2)}, {"y", 200.0 * (i / 2)},
                             {"width", 120.0},       {"height", 80.0}};
    window.board_store()->add_items(board, cards);
    window.board_commands->_open_board(board);
    QVERIFY(settle());
    BoardWorkspace* editor = window.board_workspace_page();
    editor->toggle_presentation(true);
    // Full screen is granted by the window system some time after the request, so the state is
    // polled rather than checked once.
    QTRY_VERIFY(window.isFullScreen());
    QVERIFY(settle());
    // Both values must be read before fit_content, which may overwrite them. The label holds the
    // zoom as displayed, while the scale catches differences too small to show in it.
    const QString shown = editor->zoom_label->text();
    const double scale = editor->view->scale_value();
    editor->fit_content();
    QCOMPARE(editor->zoom_label->text(), shown);
    QVERIFY(qAbs(editor->view->scale_value() - scale) < 1e-6);
    // A zoom of the user's stays when the canvas changes size.
    editor->zoom_100();
    window.resize(window.size() - QSize(40, 40));
    QVERIFY(settle());
    QCOMPARE(editor->zoom_label->text(), QStringLiteral("100%"));
    editor->toggle_presentation(false);
    QTRY_VERIFY(!window.isFullScreen());
    // Back in the window, the screen shows the canvas as a fresh paint of it does: every card in
    // its place, none where the presentation had it.
    QWidget* canvas = editor->view->viewport();
    // Compares the pixels now on the screen with a new rendering of the canvas. The corner is
    // worked out on each call, because the layout may still be changing between polls.
    const auto differs = [&] {
        const QPoint corner = canvas->mapTo(&window, QPoint());
        // grabWindow reads what is really displayed, including stale pixels, whereas grab() below
        // makes the widget paint itself again. Both become RGB32 so that format and alpha cannot
        // cause a difference.
        QImage on_screen = window.screen()
                               ->grabWindow(window.winId(), corner.x(), corner.y(), canvas->width(), canvas->height())
                               .toImage()
                               .convertToFormat(QImage::Format_RGB32);
        // The screen keeps only the part of the window that lies on it.
        QImage fresh = canvas->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(on_screen.rect());
        // The minimap lies above the canvas, in a widget of its own.
        if (!editor->minimap->isHidden()) {
            // Subtracting the corner turns window coordinates into canvas ones: with the corner at
            // (200, 100), a minimap at (900, 600) is blacked out at (700, 500). Doing this in both
            // images takes the area out of the comparison.
            const QRect over(editor->minimap->mapTo(&window, QPoint()) - corner, editor->minimap->size());
            for (QImage* image : {&on_screen, &fresh}) QPainter(image).fillRect(over, Qt::black);
        }
        // A failed grab gives a null image and counts as a difference, so it cannot pass as a
        // match.
        return on_screen.isNull() || on_screen != fresh;
    };
    // Repainting after the mode change takes a few event loop turns, so the comparison is repeated
    // until it matches or the time runs out.
    QTRY_VERIFY(!differs());
}

// The include that follows is needed because the Q_OBJECT class is declared in a .cpp file, so
// moc's code for it has to be compiled here.
QIMU_TEST_MAIN_IN_PARTS(TestWindowSizes)
#include "tst_window_sizes.moc"
