/*
 * Drives the main window through places, searches, filters, views and selections, and checks the
 * entries of its back and forward history. Each entry is a map with the place, search text,
 * filters and selected ids, and an index marks the current one. Places and view switches add an
 * entry at once, while typing and filter choices wait for a timer that merges them into one. A
 * changed selection rewrites the current entry. Going back or forward restores an entry without
 * recording a new one, so many tests check the history length and the idle timer afterwards.
 */
#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QTest>

#include "app/main_window.h"
#include "core/hashing.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "library_window_fixture.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/immersive_gallery.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

using Library = test::LibraryFixture;
using test::choose;
using test::click_row;
using test::visible_ids;

QStringList history_keys(const QimuWindow& window) {
    QStringList keys;
    for (const QVariantMap& entry : window._navigation_history) keys << entry.value("nav").toString();
    return keys;
}

QList<qint64> entry_selection(const QVariantMap& entry) {
    QList<qint64> ids;
    for (const QVariant& id : entry.value("selected_ids").toList()) ids << id.toLongLong();
    return ids;
}

// Reads the data behind the shown item, not its label; an unset filter gives an empty string.
QString combo_value(const QComboBox* combo) { return combo->currentData().toString(); }

// Gathers the rows into one selection and applies it in a single call, so the window sees one
// change with all ids instead of one change per row. Ids that the list does not show are skipped.
void select_in_list(QimuWindow& window, const QList<qint64>& ids) {
    QItemSelection selection;
    for (int row = 0; row < window.list_view->count(); ++row) {
        if (!ids.contains(window.list_view->asset_id(row))) continue;
        const QModelIndex index = window.list_view->model()->index(row, 0);
        selection.select(index, index);
    }
    window.list_view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

}  // namespace

class TestMainWindowHistory : public QObject {
    Q_OBJECT
private slots:
    void starts_with_one_entry();
    void typed_search_makes_one_entry();
    void selection_updates_current_entry();
    void new_place_after_back_drops_the_way_ahead();
    void back_and_forward_restore_filters_and_view();
    void back_from_gallery_restores_list_selection_and_scroll();
    void back_and_refresh_keep_grid_scroll();
    void back_restores_module_pages_data();
    void back_restores_module_pages();
    void restored_folder_that_was_deleted_shows_empty_text();
    void ends_do_nothing();
};

void TestMainWindowHistory::starts_with_one_entry() {
    Library lib;
    const qint64 a = lib.add("a.png");
    auto w = lib.open();
    // Opening the window already records the starting place, so there is an entry to come back to
    // before anything is clicked.
    QCOMPARE(w->_navigation_history.size(), 1);
    QCOMPARE(w->_navigation_history_index, 0);
    const QVariantMap entry = w->_navigation_history.first();
    QCOMPARE(entry.value("nav").toString(), QString("all"));
    // The filters are saved even when none is set, so going back can also clear them.
    QCOMPARE(entry.value("filters").toMap().size(), 7);
    QCOMPARE(visible_ids(*w), QList<qint64>{a});
    QVERIFY(!w->navigation_back_button->isEnabled());
    QVERIFY(!w->navigation_forward_button->isEnabled());
}

void TestMainWindowHistory::typed_search_makes_one_entry() {
    Library lib;
    const qint64 red = lib.add("r.png", {{"color_tags", "红色"}});
    lib.add("b.png", {{"color_tags", "蓝色"}});
    auto w = lib.open();

    // insert() adds text at the cursor like typing does: "红" and then "色" give "红色" in two
    // separate changes.
    w->search->insert("红");
    QVERIFY(w->navigation_history_timer()->isActive());
    QCOMPARE(w->_navigation_history.size(), 1);
    w->search->insert("色");
    QCOMPARE(w->_navigation_history.size(), 1);
    // The second change finds the timer still running, so the half-typed "红" never becomes an
    // entry. The asset list does not wait and already shows the match.
    QVERIFY(w->navigation_history_timer()->isActive());
    QCOMPARE(visible_ids(*w), QList<qint64>{red});

    // Once the timer fires, both changes have become one entry that holds the full text.
    QTRY_COMPARE(w->_navigation_history.size(), 2);
    QCOMPARE(w->_navigation_history_index, 1);
    QCOMPARE(w->_navigation_history.last().value("search").toString(), QString("红色"));
    QVERIFY(w->navigation_back_button->isEnabled());
    QVERIFY(!w->navigation_history_timer()->isActive());
    QCOMPARE(w->_navigation_history.size(), 2);

    w->_navigate_back();
    QCOMPARE(w->search->text(), QString());
    QCOMPARE(visible_ids(*w).size(), 2);
    // Putting the old search text back is not a change of its own.
    QVERIFY(!w->navigation_history_timer()->isActive());
    QCOMPARE(w->_navigation_history.size(), 2);
}

void TestMainWindowHistory::selection_updates_current_entry() {
    Library lib;
    const qint64 a = lib.add("a.png", {{"favorite", true}});
    const qint64 b = lib.add("b.png");
    auto w = lib.open();

    w->grid->set_selected_ids({a}, true);
    QCOMPARE(w->_navigation_history.size(), 1);
    // The starting entry is rewritten in place: still one entry, now with a selected.
    QCOMPARE(entry_selection(w->_navigation_history.at(0)), QList<qint64>{a});

    click_row(*w, "favorite");
    QCOMPARE(history_keys(*w), (QStringList{"all", "favorite"}));
    w->_navigate_back();
    QCOMPARE(w->current_nav, QString("all"));
    // The selection comes back from the entry, since the favorites were shown in between.
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{a});

    // Choosing another asset on the restored place changes that entry, not the length.
    w->grid->set_selected_ids({b}, true);
    QCOMPARE(w->_navigation_history.size(), 2);
    QCOMPARE(entry_selection(w->_navigation_history.at(0)), QList<qint64>{b});

    // Leaving and returning once more shows that the entry now restores b and not the a it was
    // first saved with.
    w->_navigate_forward();
    QCOMPARE(w->current_nav, QString("favorite"));
    w->_navigate_back();
    QCOMPARE(w->current_nav, QString("all"));
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{b});
    // Grid and list are two views of one selection, so restoring has to reach both.
    QCOMPARE(w->list_view->selected_asset_ids(), QList<qint64>{b});
}

void TestMainWindowHistory::new_place_after_back_drops_the_way_ahead() {
    Library lib;
    lib.add("a.png");
    auto w = lib.open();
    click_row(*w, "favorite");
    click_row(*w, "trash");
    QCOMPARE(history_keys(*w), (QStringList{"all", "favorite", "trash"}));

    // Two steps back from index 2 lead to index 0, with favorite and trash still ahead.
    w->_navigate_back();
    w->_navigate_back();
    QCOMPARE(w->current_nav, QString("all"));
    QCOMPARE(w->nav_tree->currentItem(), w->_find_navigation_item("all"));
    QVERIFY(w->navigation_forward_button->isEnabled());

    // A new place cuts off everything after the current index before it is added: from index 0 of
    // all, favorite, trash the history becomes all, untagged with index 1, and nothing is left to
    // go forward to.
    click_row(*w, "untagged");
    QCOMPARE(history_keys(*w), (QStringList{"all", "untagged"}));
    QCOMPARE(w->_navigation_history_index, 1);
    QVERIFY(!w->navigation_forward_button->isEnabled());
    QVERIFY(w->navigation_back_button->isEnabled());
}

void TestMainWindowHistory::back_and_forward_restore_filters_and_view() {
    Library lib;
    const qint64 red = lib.add("r.png", {{"color_tags", "红色"}, {"tags", "通勤"}});
    lib.add("b.png", {{"color_tags", "蓝色"}, {"tags", "通勤"}});
    lib.add("g.png", {{"color_tags", "绿色"}});
    auto w = lib.open();
    QComboBox* color = w->filter_combos.at("color");
    QComboBox* tag = w->filter_combos.at("tag");

    // Both filters are set before the timer fires, so they end up in one entry.
    choose(tag, "通勤");
    choose(color, "红色");
    QTRY_COMPARE(w->_navigation_history.size(), 2);
    // Switching the view is recorded at once, so this count needs no waiting.
    w->_switch_management_view(1);
    QCOMPARE(w->_navigation_history.size(), 3);

    struct Expected {
        QString color, tag;
        int view;
        int count;
    };
    // One row for each history entry. Of the three assets, only r.png has both the red color and
    // the tag, so the count falls from 3 to 1. The last two entries differ only in the view, 0 for
    // the grid and 1 for the list.
    const QList<Expected> way = {{"", "", 0, 3}, {"红色", "通勤", 0, 1}, {"红色", "通勤", 1, 1}};
    auto check = [&](int index) {
        const Expected& e = way.at(index);
        QCOMPARE(w->_navigation_history_index, index);
        QCOMPARE(combo_value(color), e.color);
        QCOMPARE(combo_value(tag), e.tag);
        QCOMPARE(w->view_stack->currentIndex(), e.view);
        QCOMPARE(visible_ids(*w).size(), e.count);
    };
    w->_navigate_back();
    check(1);
    QCOMPARE(visible_ids(*w), QList<qint64>{red});
    // The stored view follows the restored one, so the preference matches what is on screen after
    // each step.
    QCOMPARE(lib.stored("management_view"), QString("grid"));
    w->_navigate_back();
    check(0);
    w->_navigate_forward();
    check(1);
    w->_navigate_forward();
    check(2);
    QCOMPARE(lib.stored("management_view"), QString("list"));
    // Restoring recorded nothing new, nor left anything to record.
    QVERIFY(!w->navigation_history_timer()->isActive());
    // Lets late events run before the final count, so an entry added afterwards would still be
    // caught.
    QVERIFY(test::drain_events());
    QCOMPARE(w->_navigation_history.size(), 3);
}

void TestMainWindowHistory::back_from_gallery_restores_list_selection_and_scroll() {
    Library lib;
    const qint64 folder = lib.repo->create_folder("样品");
    QList<qint64> ids;
    // Enough assets for the list to overflow and have something to scroll.
    for (int i = 0; i < 16; ++i) ids << lib.add(QString("f%1.png").arg(i), {}, folder);
    auto w = lib.open();
    const QString key = "folder:" + QString::number(folder);
    click_row(*w, key);
    w->_switch_management_view(1);
    QCOMPARE(w->view_stack->currentIndex(), 1);

    QScrollBar* bar = w->list_view->verticalScrollBar();
    // The range is known only after layout. With a maximum above 4, the middle is at least 2 and
    // differs from both ends.
    QTRY_VERIFY(bar->maximum() > 4);
    const int scrolled = bar->maximum() / 2;
    bar->setValue(scrolled);
    // Two assets shown next to each other; the first of them in display order leads.
    const QList<qint64> shown = visible_ids(*w);
    const QList<qint64> chosen{shown.at(6), shown.at(7)};
    select_in_list(*w, chosen);
    // Chosen in the list, yet checked on the grid, which has to take over the same selection.
    QCOMPARE(w->grid->selected_ids().size(), 2);
    // Counted here because the steps above have added entries already; only the difference made by
    // the gallery matters.
    const int entries = int(w->_navigation_history.size());

    w->_switch_to_gallery_mode();
    QCOMPARE(w->_navigation_history.size(), entries + 1);
    // Moves from the first chosen asset to the second and leaves one selected. That belongs to the
    // gallery's entry; the list's entry must keep both ids.
    QVERIFY(w->immersive_gallery()->next_image());
    QCOMPARE(w->grid->selected_ids().size(), 1);
    // Moved away on purpose, so the position can only come back from the history entry.
    bar->setValue(0);

    w->_navigate_back();
    QCOMPARE(w->current_nav, key);
    QCOMPARE(w->view_stack->currentIndex(), 1);
    QCOMPARE(w->content_stack->currentIndex(), 0);
    QCOMPARE(w->_selected_asset_ids_in_visible_order(), chosen);
    QCOMPARE(w->list_view->selected_asset_ids(), chosen);
    QTRY_COMPARE(bar->value(), scrolled);
    // One more round of events: a late layout must not move the bar after it has reached its
    // place.
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), scrolled);

    // And forward again: the gallery on the asset it was moved to.
    w->_navigate_forward();
    QCOMPARE(w->view_stack->currentIndex(), 2);
    // The gallery's entry was updated by the move, so going forward shows asset 7 of the list
    // order and not asset 6, where the gallery started.
    QCOMPARE(w->immersive_gallery()->current_item_id(), std::optional<qint64>(shown.at(7)));
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{shown.at(7)});
}

void TestMainWindowHistory::back_and_refresh_keep_grid_scroll() {
    Library lib;
    const qint64 folder = lib.repo->create_folder("样品");
    for (int i = 0; i < 40; ++i) lib.add(QString("g%1.png").arg(i), {}, folder);
    auto w = lib.open();
    const QString key = "folder:" + QString::number(folder);
    click_row(*w, key);
    QCOMPARE(w->view_stack->currentIndex(), 0);
    QScrollBar* bar = w->grid_scroll->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 4);
    const int scrolled = bar->maximum() / 2;
    bar->setValue(scrolled);
    // Waits until nothing is pending, so the folder's entry is complete before the place changes.
    QTRY_VERIFY(!w->navigation_history_timer()->isActive());

    click_row(*w, "all");
    // Both places use the same scroll bar, so it is set to the top here to make the restored value
    // visible.
    bar->setValue(0);
    w->_navigate_back();
    QCOMPARE(w->current_nav, key);
    QTRY_COMPARE(bar->value(), scrolled);
    // Cards exist where the restored position shows.
    const QRect shown(QPoint(0, bar->value()), w->grid->viewport()->size());
    const QList<AssetCard*> cards = w->grid->cards();
    // Card rectangles are in the coordinates of the whole grid, so the viewport is shifted by the
    // scroll value before they are compared. With the bar at 500 and a viewport 600 high, some
    // card must touch the rows from 500 to 1099. A right scroll value over an empty area would
    // fail here.
    QVERIFY(std::any_of(cards.cbegin(), cards.cend(),
                        [&](AssetCard* card) { return w->grid->card_rect(card->asset_id()).intersects(shown); }));

    // Refreshing in place must keep the position too, though no history step is involved.
    w->refresh_library({});
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), scrolled);
}

void TestMainWindowHistory::back_restores_module_pages_data() {
    QTest::addColumn<QString>("key");
    // Pages are given by name because the rows are built before any window exists; the test maps
    // each name to its widget.
    QTest::addColumn<QString>("page");
    QTest::newRow("store radar") << nav_key::STORE_RADAR << "store_radar_page";
    QTest::newRow("workflow section") << "workflow:projects" << "workflow_center";
    QTest::newRow("pattern sheet") << PATTERN_SHEET_PAGE_KEY << "pattern_sheet_page";
    QTest::newRow("file library") << nav_key::FILES_ALL << "file_library_page";
    QTest::newRow("ai analysis") << nav_key::AI_ANALYSIS << "ai_analysis_center";
}

// An entry of a module place shows that page again, not the library view.
void TestMainWindowHistory::back_restores_module_pages() {
    QFETCH(QString, key);
    QFETCH(QString, page);
    Library lib;
    lib.add("a.png", {{"favorite", true}});
    auto w = lib.open();
    const QHash<QString, QWidget*> pages = {
        {"store_radar_page", w->store_radar_page},     {"workflow_center", w->workflow_center},
        {"pattern_sheet_page", w->pattern_sheet_page}, {"file_library_page", w->file_library_page},
        {"ai_analysis_center", w->ai_analysis_center},
    };
    if (w->_find_navigation_item(key)) {
        click_row(*w, key);
        QCOMPARE(w->content_stack->currentWidget(), pages.value(page));
    } else {
        // Pages without a tree row are reached through their openers, which arrive like this.
        w->current_nav = key;
        // No page has been opened on this path, so going back must find the right one from the key
        // alone.
        w->_record_navigation_state();
    }
    click_row(*w, "favorite");
    QCOMPARE(history_keys(*w), (QStringList{"all", key, "favorite"}));
    QCOMPARE(w->content_stack->currentIndex(), 0);

    w->_navigate_back();
    QCOMPARE(w->current_nav, key);
    QCOMPARE(w->content_stack->currentWidget(), pages.value(page));
    // Only places with a tree row can be checked for the current item; the others have nothing to
    // select.
    if (QTreeWidgetItem* row = w->_find_navigation_item(key)) QCOMPARE(w->nav_tree->currentItem(), row);
    QCOMPARE(lib.stored("last_navigation"), key);
    QCOMPARE(w->_navigation_history.size(), 3);
}

void TestMainWindowHistory::restored_folder_that_was_deleted_shows_empty_text() {
    Library lib;
    const qint64 folder = lib.repo->create_folder("旧款");
    lib.add("a.png", {}, folder);
    auto w = lib.open();
    const QString key = "folder:" + QString::number(folder);
    click_row(*w, key);
    QCOMPARE(visible_ids(*w).size(), 1);
    // Leaves the folder before it is deleted, so the history is all, folder, all and the middle
    // entry points to a place that no longer exists.
    click_row(*w, "all");

    lib.repo->delete_folder(folder);
    w->refresh_library();
    QVERIFY(!w->_find_navigation_item(key));

    w->_navigate_back();
    // The entry is neither skipped nor dropped: the place is restored by its key and simply has no
    // assets.
    QCOMPARE(w->current_nav, key);
    QVERIFY(visible_ids(*w).isEmpty());
    QCOMPARE(w->content_stack->currentIndex(), 1);
    QCOMPARE(w->empty_state->text(), QString("此文件夹暂无素材\n可将图片拖到此处导入，或将素材卡片拖到左侧文件夹中"));
    // The step back landed on the middle entry, so the last one is still ahead.
    QVERIFY(w->navigation_forward_button->isEnabled());
}

void TestMainWindowHistory::ends_do_nothing() {
    Library lib;
    lib.add("a.png");
    auto w = lib.open();
    // Shortcuts are only matched in the active window, so the key clicks below depend on this.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));

    // Place and index together tell whether a step happened, even if two entries had the same
    // place.
    auto state = [&w] { return std::pair{w->current_nav, w->_navigation_history_index}; };
    const auto start = state();
    // At index 0 neither the shortcut nor the direct call may move anything.
    QTest::keyClick(w.get(), Qt::Key_Left, Qt::AltModifier);
    w->_navigate_back();
    QCOMPARE(state(), start);
    // The cursor follows the button state: an arrow when there is nowhere to go, a pointing hand
    // when there is.
    QCOMPARE(w->navigation_back_button->cursor().shape(), Qt::ArrowCursor);

    click_row(*w, "favorite");
    const auto last = state();
    QVERIFY(w->navigation_back_button->isEnabled());
    QCOMPARE(w->navigation_back_button->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!w->navigation_forward_button->isEnabled());
    QTest::keyClick(w.get(), Qt::Key_Right, Qt::AltModifier);
    // A disabled button ignores the click, so the state stays at the last entry.
    QTest::mouseClick(w->navigation_forward_button, Qt::LeftButton);
    QCOMPARE(state(), last);

    // The shortcuts and the buttons step when there is somewhere to go.
    QTest::keyClick(w.get(), Qt::Key_Left, Qt::AltModifier);
    QCOMPARE(state(), start);
    QVERIFY(w->navigation_forward_button->isEnabled());
    QTest::mouseClick(w->navigation_forward_button, Qt::LeftButton);
    QCOMPARE(state(), last);
    // One step back and one forward by keyboard must cancel out.
    QTest::keyClick(w.get(), Qt::Key_Left, Qt::AltModifier);
    QTest::keyClick(w.get(), Qt::Key_Right, Qt::AltModifier);
    QCOMPARE(state(), last);
    // Still the two entries made by opening and by the one click; all the stepping in between
    // added none.
    QCOMPARE(w->_navigation_history.size(), 2);
}

QIMU_TEST_MAIN_IN_PARTS(TestMainWindowHistory)
#include "tst_main_window_history.moc"
