/*
 * Checks the game row at the end of the navigation tree and the separate window it opens. Choosing
 * the row must leave the current place, the selected row, the history and the stored navigation
 * key as they were. The tests then follow the game window through its life: raised again when
 * chosen twice, forgotten once closed, and closed together with the main window after its score is
 * stored. Deletion is deferred, so those tests deliver the delete events themselves before
 * checking that the pointer is null.
 */
#include <algorithm>

#include <QApplication>
#include <QPointer>
#include <QTreeWidget>
#include <QTimer>
#include <QTest>

#include "app/main_window.h"
#include "games/blocks_game_window.h"
#include "library/ui_preferences.h"
#include "library_window_fixture.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

using Library = test::LibraryFixture;

// Null both when no game window exists and when the window is of another type.
BlocksGameWindow* game_of(const QimuWindow& window) { return qobject_cast<BlocksGameWindow*>(window.game_window()); }

// Lets a pending history step land first, so that it is not mistaken for one caused by opening the
// game.
void settle_history(QimuWindow& window) { QTRY_VERIFY(!window.navigation_history_timer()->isActive()); }

}  // namespace

class TestMainWindowGame : public QObject {
    Q_OBJECT
private slots:
    void the_tree_ends_with_the_game_row();
    void choosing_the_row_opens_the_game_beside_the_place();
    void a_mouse_click_leaves_the_selection_on_the_place();
    void choosing_it_again_raises_the_same_window();
    void a_closed_game_is_forgotten();
    void closing_the_window_closes_the_game_and_keeps_the_best_score();
};

void TestMainWindowGame::the_tree_ends_with_the_game_row() {
    Library f;
    auto window = f.open();
    QTreeWidget* tree = window->nav_tree;
    QTreeWidgetItem* last = tree->topLevelItem(tree->topLevelItemCount() - 1);
    QCOMPARE(last->text(0), QStringLiteral("俄罗斯方块"));
    QCOMPARE(last->data(0, NAV_KEY_ROLE).toString(), nav_key::GAME_TETRIS);
    QCOMPARE(last->data(0, NAV_KIND_ROLE).toString(), nav_kind::GAME);
    QCOMPARE(last, window->_find_navigation_item(nav_key::GAME_TETRIS));
    QVERIFY(last->flags() & Qt::ItemIsSelectable);
    QCOMPARE(last->toolTip(0), QStringLiteral("俄罗斯方块"));
    // Icons have no equality of their own, so both are drawn at 16 by 16 and compared as pixels in
    // one format.
    const QImage glyph = last->icon(0).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(glyph, blocks_game_navigation_icon(16).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32));
}

void TestMainWindowGame::choosing_the_row_opens_the_game_beside_the_place() {
    Library f;
    // Written before the window opens; the game must later report 77, which shows that it reads
    // the same preferences.
    f.store(BLOCKS_HIGH_SCORE_KEY, QStringLiteral("77"));
    auto window = f.open();
    test::click_row(*window, nav_key::FAVORITE);
    settle_history(*window);
    const QList<QVariantMap> history = window->_navigation_history;
    const int history_index = window->_navigation_history_index;

    test::click_row(*window, nav_key::GAME_TETRIS);
    BlocksGameWindow* game = game_of(*window);
    QVERIFY(game);
    QVERIFY(game->isVisible());
    // Without a parent it is a window of its own, so closing it with the main window needs
    // explicit handling, tested further down.
    QVERIFY(!game->parent());
    QVERIFY(QTest::qWaitForWindowExposed(game));
    // Centred on the main window as far as its screen allows: the whole frame stays on the screen.
    const QRect available = game->screen()->availableGeometry();
    QVERIFY(available.contains(game->frameGeometry()));
    // Rebuilds the expected position: centre on the main window, then clamp to the screen.
    // QRect::right() is left + width - 1, hence the + 1: on a screen from 0 to 1919, a frame 400
    // wide may start at 1520 at most and then ends at 1919. The max comes last, so the left and
    // top edges win if the frame is larger than the screen.
    QRect centred = game->frameGeometry();
    centred.moveCenter(window->frameGeometry().center());
    centred.moveLeft(std::max(available.left(), std::min(centred.left(), available.right() - centred.width() + 1)));
    centred.moveTop(std::max(available.top(), std::min(centred.top(), available.bottom() - centred.height() + 1)));
    const QPoint offset = game->frameGeometry().center() - centred.center();
    // Two pixels are allowed because the centre of a QRect is rounded to whole pixels.
    QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
    // It plays on the window's own preferences.
    QCOMPARE(game->high_score(), 77);

    // The place does not change: same key, same row, no history step, nothing stored.
    QCOMPARE(window->current_nav, nav_key::FAVORITE);
    QCOMPARE(window->nav_tree->currentItem(), window->_find_navigation_item(nav_key::FAVORITE));
    QVERIFY(!window->navigation_history_timer()->isActive());
    QCOMPARE(window->_navigation_history, history);
    QCOMPARE(window->_navigation_history_index, history_index);
    QCOMPARE(window->ui_preferences()->get(QStringLiteral("last_navigation")), nav_key::FAVORITE);
}

void TestMainWindowGame::a_mouse_click_leaves_the_selection_on_the_place() {
    Library f;
    auto window = f.open();
    QTreeWidget* tree = window->nav_tree;
    QTreeWidgetItem* game_row = window->_find_navigation_item(nav_key::GAME_TETRIS);
    // The click goes to viewport coordinates, so the row has to be scrolled into view before its
    // rectangle is of use.
    tree->scrollToItem(game_row);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(game_row).center());
    QVERIFY(game_of(*window));
    QCOMPARE(window->current_nav, nav_key::ALL);
    QCOMPARE(tree->currentItem(), window->_find_navigation_item(nav_key::ALL));
    // A real click lets the tree move its own selection first, so the selection is checked as well
    // as the current item.
    QCOMPARE(tree->selectedItems(), QList<QTreeWidgetItem*>{window->_find_navigation_item(nav_key::ALL)});
}

void TestMainWindowGame::choosing_it_again_raises_the_same_window() {
    Library f;
    auto window = f.open();
    test::click_row(*window, nav_key::GAME_TETRIS);
    QPointer<BlocksGameWindow> first = game_of(*window);
    QVERIFY(first);
    first->showMinimized();
    // The window system may apply the minimized state later, so the second click waits until it is
    // really there.
    QTRY_VERIFY(first->isMinimized());

    test::click_row(*window, nav_key::GAME_TETRIS);
    QCOMPARE(game_of(*window), first.data());
    QVERIFY(!first->isMinimized());
    QVERIFY(first->isVisible());
    int games = 0;
    // Counts the application's top-level windows, which would also reveal a second game that
    // game_window() does not return.
    for (QWidget* top : QApplication::topLevelWidgets()) games += qobject_cast<BlocksGameWindow*>(top) ? 1 : 0;
    QCOMPARE(games, 1);
    QCOMPARE(window->current_nav, nav_key::ALL);
}

void TestMainWindowGame::a_closed_game_is_forgotten() {
    Library f;
    auto window = f.open();
    test::click_row(*window, nav_key::GAME_TETRIS);
    QPointer<BlocksGameWindow> first = game_of(*window);
    QVERIFY(first->close());
    // Closing only posts the deletion. It is delivered here by hand, and the QPointer turns null
    // when the object is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    QVERIFY(!window->game_window());

    test::click_row(*window, nav_key::GAME_TETRIS);
    QVERIFY(game_of(*window));
    QVERIFY(game_of(*window)->isVisible());
}

void TestMainWindowGame::closing_the_window_closes_the_game_and_keeps_the_best_score() {
    Library f;
    auto window = f.open();
    test::click_row(*window, nav_key::GAME_TETRIS);
    QPointer<BlocksGameWindow> game = game_of(*window);
    // No best score was stored beforehand, so points from a single drop are enough to set one.
    game->game().hard_drop();
    const int score = game->game().score();
    QVERIFY(score > 0);

    QVERIFY(window->close());
    QVERIFY(!game->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(game.isNull());
    // Read through the fixture after the game object is gone, so the value must have been written
    // by then.
    QCOMPARE(f.stored(BLOCKS_HIGH_SCORE_KEY), QString::number(score));
}

QTEST_MAIN(TestMainWindowGame)
#include "tst_main_window_game.moc"
