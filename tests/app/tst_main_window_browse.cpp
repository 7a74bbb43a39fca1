/*
 * Opens a real window over a temporary library and checks how place, filters, search, view mode
 * and selection act on each other. Assets and stored preferences are set up first, because
 * lib.open() starts from them; the tests then click tree rows, set boxes or call window methods.
 * Results are read from the window's widgets and, for remembered settings, from the stored
 * preferences. Two stacks matter throughout: content_stack chooses between library views, empty
 * text and module pages, while view_stack chooses grid (0), list (1) or gallery (2).
 */
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStackedWidget>
#include <QStatusBar>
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
#include "views/details_panel.h"
#include "views/immersive_gallery.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"
#include "views/preview_loader.h"

using namespace qimu;

namespace {

using Library = test::LibraryFixture;
using test::choose;
using test::click_row;
using test::visible_ids;

// Read from the list itself rather than the grid, so a comparison of the two shows whether they
// agree.
QList<qint64> list_selection(const QimuWindow& window) { return window.list_view->selected_asset_ids(); }

// Collects the data behind the entries, not their labels. The "all" entry carries empty data, so a
// box offering only red gives {"", "红"}.
QStringList values_of(const QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemData(i).toString();
    return out;
}

}  // namespace

// Each test declares its Library before the window, so the window is destroyed first and never
// outlives the library it works on.
class TestMainWindowBrowse : public QObject {
    Q_OBJECT
private slots:
    void tree_click_shows_library_places();
    void same_place_is_not_reloaded();
    void module_places_keep_their_page_data();
    void module_places_keep_their_page();
    void capture_waiting_refuses_library_places();
    void deleted_folder_at_start_falls_back();
    void board_key_at_start_opens_catalogue();
    void empty_place_texts();
    void filters_narrow_the_view();
    void vanished_filter_value_falls_back();
    void search_and_reset();
    void selection_is_shared();
    void gallery_move_to_hidden_asset_is_ignored();
    void gallery_centres_first_selected_in_display_order();
    void view_mode_is_persisted();
    void view_mode_restored_without_writing();
    void list_rows_data();
    void list_rows();
    void refresh_keeps_selection();
};

void TestMainWindowBrowse::tree_click_shows_library_places() {
    Library lib;
    const qint64 folder = lib.repo->create_folder("样品");
    const qint64 a = lib.add("a.png", {}, folder);
    const qint64 b = lib.add("b.png", {{"favorite", true}});
    const qint64 c = lib.add("c.png");
    // Trashed before the window opens, so "all" shows two of the three assets and c appears only
    // under "trash".
    lib.repo->move_to_trash({c});
    auto w = lib.open();

    QCOMPARE(w->current_nav, QString("all"));
    QCOMPARE(visible_ids(*w).size(), 2);

    click_row(*w, "folder:" + QString::number(folder));
    QCOMPARE(w->current_nav, "folder:" + QString::number(folder));
    QCOMPARE(visible_ids(*w), QList<qint64>{a});
    QCOMPARE(w->collection_title->text(), QString("样品"));
    QCOMPARE(w->collection_count->text(), QString("1 项"));
    QCOMPARE(w->statusBar()->currentMessage(), QString("显示 1 项素材"));
    // Each move to a place is stored at once, which is what lets the next start return to it.
    QCOMPARE(lib.stored("last_navigation"), "folder:" + QString::number(folder));
    QCOMPARE(w->content_stack->currentIndex(), 0);

    click_row(*w, "favorite");
    QCOMPARE(visible_ids(*w), QList<qint64>{b});

    click_row(*w, "trash");
    QCOMPARE(visible_ids(*w), QList<qint64>{c});
    QCOMPARE(w->collection_title->text(), QString("回收站"));

    click_row(*w, nav_key::FILES_ALL);
    QCOMPARE(w->current_nav, nav_key::FILES_ALL);
    QCOMPARE(w->content_stack->currentWidget(), w->file_library_page);
    // A module page has no folder name to show, so its title is expected to match the text of its
    // tree row.
    QCOMPARE(w->collection_title->text(), w->_find_navigation_item(nav_key::FILES_ALL)->text(0));
    QCOMPARE(lib.stored("last_navigation"), nav_key::FILES_ALL);
}

void TestMainWindowBrowse::same_place_is_not_reloaded() {
    Library lib;
    lib.add("a.png");
    auto w = lib.open();
    w->visible_records.clear();  // a reload would fill it again
    // "all" is already the current place after opening, so this click must leave the emptied list
    // alone.
    click_row(*w, "all");
    QVERIFY(w->visible_records.isEmpty());
}

void TestMainWindowBrowse::module_places_keep_their_page_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("title");
    QTest::newRow("board trash") << "boards:trash" << "boardCatalog" << "";
    QTest::newRow("workflow") << "workflow:projects" << "workflowCenter" << "";
}

// A filter or search change while a module page is shown leaves that page in front.
void TestMainWindowBrowse::module_places_keep_their_page() {
    QFETCH(QString, key);
    QFETCH(QString, page);
    QFETCH(QString, title);
    Library lib;
    lib.add("a.png");
    auto w = lib.open();
    QTreeWidgetItem* row = w->_find_navigation_item(key);
    QVERIFY2(row, qPrintable(key));
    // Making the row current is enough to navigate; no mouse click is simulated.
    w->nav_tree->setCurrentItem(row);
    QCOMPARE(w->current_nav, key);
    QCOMPARE(w->content_stack->currentWidget()->objectName(), page);
    if (!title.isEmpty()) QCOMPARE(w->collection_title->text(), title);

    // The text matches a.png, so the library has a result to show, and the module page must stay
    // in front all the same.
    w->search->setText("a");
    QCOMPARE(w->content_stack->currentWidget()->objectName(), page);
}

void TestMainWindowBrowse::capture_waiting_refuses_library_places() {
    Library lib;
    lib.repo->create_folder("样品");
    lib.add("a.png");
    auto w = lib.open();
    // A draft that holds a value is what puts the window in the waiting state.
    w->capture_draft = QVariantMap{{"title", "x"}};
    w->nav_tree->setCurrentItem(w->_find_navigation_item("favorite"));
    QCOMPARE(w->statusBar()->currentMessage(), QString("网页采集只能保存到用户文件夹或未分类"));
    // The row of the capture's target ("未分类" until a folder is chosen) is selected again.
    QCOMPARE(w->nav_tree->currentItem(), w->_find_navigation_item("uncategorized"));
    // The tree row and the place differ on purpose here: the row marks where the capture will be
    // saved, while the view stays on "all".
    QCOMPARE(w->current_nav, QString("all"));

    // Module pages still open while the capture waits.
    w->nav_tree->setCurrentItem(w->_find_navigation_item("boards:all"));
    QCOMPARE(w->content_stack->currentWidget(), w->board_catalog);
    QVERIFY(w->capture_draft.has_value());
}

void TestMainWindowBrowse::deleted_folder_at_start_falls_back() {
    Library lib;
    lib.add("a.png");
    // No folder exists in this library, so 999 cannot be found, just like a folder deleted since
    // the last run. It must be stored before lib.open(), which reads it.
    lib.store("last_navigation", "folder:999");
    auto w = lib.open();
    QCOMPARE(w->current_nav, QString("all"));
    QCOMPARE(w->collection_title->text(), QString("全部包款"));
    QCOMPARE(visible_ids(*w).size(), 1);
}

void TestMainWindowBrowse::board_key_at_start_opens_catalogue() {
    Library lib;
    // The key of a single board is not reopened at start; it leads to the catalogue of all boards,
    // and the place becomes "boards:all".
    lib.store("last_navigation", "board:gone");
    auto w = lib.open();
    QCOMPARE(w->current_nav, QString("boards:all"));
    QCOMPARE(w->content_stack->currentWidget(), w->board_catalog);
}

void TestMainWindowBrowse::empty_place_texts() {
    Library lib;
    // The folder is empty while the library is not, so the text has to depend on the place rather
    // than on the library as a whole.
    const qint64 folder = lib.repo->create_folder("空");
    lib.add("a.png");
    auto w = lib.open();
    click_row(*w, "folder:" + QString::number(folder));
    QCOMPARE(w->content_stack->currentIndex(), 1);
    QCOMPARE(w->empty_state->text(), QString("此文件夹暂无素材\n可将图片拖到此处导入，或将素材卡片拖到左侧文件夹中"));
    click_row(*w, "favorite");
    // Outside a folder the hint about dragging cards onto the tree is left out.
    QCOMPARE(w->empty_state->text(), QString("暂无符合条件的素材\n可将图片拖到此处导入"));

    // The gallery keeps the view stack in front even when nothing matches.
    w->_switch_to_gallery_mode();
    click_row(*w, "trash");
    QCOMPARE(w->content_stack->currentIndex(), 0);
}

void TestMainWindowBrowse::filters_narrow_the_view() {
    Library lib;
    // Red has the tag and the rating, blue only the tag, green neither. Each further filter
    // therefore removes one asset.
    const qint64 red = lib.add("r.png", {{"color_tags", "红"}, {"tags", "通勤"}, {"rating", "S"}});
    const qint64 blue = lib.add("b.png", {{"color_tags", "蓝"}, {"tags", "通勤"}});
    lib.add("g.png", {{"color_tags", "绿"}});
    auto w = lib.open();
    QComboBox* color = w->filter_combos.at("color");
    QComboBox* tag = w->filter_combos.at("tag");
    QComboBox* rating = w->filter_combos.at("rating");
    QCOMPARE(color->itemText(0), QString("全部颜色"));
    QVERIFY(values_of(color).contains("红"));

    choose(tag, "通勤");
    const QList<qint64> shown = visible_ids(*w);
    // Compared as sets, since the display order is not what is being tested.
    QCOMPARE(QSet<qint64>(shown.cbegin(), shown.cend()), (QSet<qint64>{red, blue}));
    // The colour options follow the tag chosen.
    QVERIFY(!values_of(color).contains("绿"));

    // Added to the tag filter, not put in its place: of the two tagged assets only red is rated S.
    choose(rating, "S");
    QCOMPARE(visible_ids(*w), QList<qint64>{red});
    QCOMPARE(w->_current_filters().value("rating").toString(), QString("S"));
}

// A folder value whose assets all went to the trash falls back to "all", and the boxes filled
// before it are computed again without it.
void TestMainWindowBrowse::vanished_filter_value_falls_back() {
    Library lib;
    const qint64 folder = lib.repo->create_folder("旧款");
    const qint64 gone = lib.add("a.png", {{"color_tags", "红"}}, folder);
    lib.add("b.png", {{"color_tags", "蓝"}});
    auto w = lib.open();
    QComboBox* folders = w->filter_combos.at("folder");
    QComboBox* color = w->filter_combos.at("color");
    choose(folders, QString::number(folder));
    // With the folder chosen, the colour box offers only what that folder holds, plus the empty
    // "all" entry.
    QCOMPARE(values_of(color), (QStringList{"", "红"}));

    // Changed directly in the repository, so the window is told to catch up by refresh_library().
    lib.repo->move_to_trash({gone});
    w->refresh_library();
    QCOMPARE(folders->currentIndex(), 0);
    QCOMPARE(folders->currentText(), QString("全部文件夹"));
    // Blue returns only if the colours are worked out after the folder filter has been dropped;
    // worked out with it, the box would have no colours to offer.
    QVERIFY(values_of(color).contains("蓝"));
    QCOMPARE(visible_ids(*w).size(), 1);
}

void TestMainWindowBrowse::search_and_reset() {
    Library lib;
    const qint64 a = lib.add("alpha.png", {{"name", "Alpha 托特"}});
    const qint64 b = lib.add("beta.png", {{"name", "Beta"}, {"color_tags", "红"}});
    auto w = lib.open();
    // Outer blanks and letter case do not count: "  ALPHA " finds "Alpha 托特".
    w->search->setText("  ALPHA ");
    QCOMPARE(visible_ids(*w), QList<qint64>{a});
    w->search->clear();

    choose(w->filter_combos.at("color"), "红");
    QCOMPARE(visible_ids(*w), QList<qint64>{b});
    // The search leaves no red asset, so the colour box falls back to all colours.
    w->search->setText("alpha");
    // If red stayed chosen, search and colour together would match nothing and the result would be
    // empty.
    QCOMPARE(w->filter_combos.at("color")->currentIndex(), 0);
    QCOMPARE(visible_ids(*w), QList<qint64>{a});
    // Gives the reset a selection to clear; without it the last check would prove nothing.
    w->grid->set_selected_ids({a});
    w->_reset_filters();
    QVERIFY(w->search->text().isEmpty());
    QCOMPARE(w->filter_combos.at("color")->currentIndex(), 0);
    QCOMPARE(visible_ids(*w).size(), 2);
    QVERIFY(w->grid->selected_ids().isEmpty());
}

void TestMainWindowBrowse::selection_is_shared() {
    Library lib;
    const qint64 a = lib.add("a.png", {{"name", "甲"}});
    const qint64 b = lib.add("b.png", {{"name", "乙"}});
    auto w = lib.open();
    auto* gallery = w->immersive_gallery();
    QVERIFY(gallery);

    // Grid -> list, gallery, details.
    w->grid->set_selected_ids({b}, true);
    QCOMPARE(list_selection(*w), QList<qint64>{b});
    QCOMPARE(gallery->current_item_id(), std::optional<qint64>(b));
    QCOMPARE(w->details->record_id(), std::optional<qint64>(b));

    // List -> grid, gallery; the list is not given its own selection again.
    int list_signals = 0;
    connect(w->list_view, &AssetListWidget::selection_changed, w.get(), [&] { ++list_signals; });
    // Finds the row by asset id, so the test does not depend on how the list is sorted.
    for (int row = 0; row < w->list_view->count(); ++row) {
        if (w->list_view->asset_id(row) != a) continue;
        w->list_view->selectionModel()->select(w->list_view->model()->index(row, 0), QItemSelectionModel::ClearAndSelect);
    }
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{a});
    QCOMPARE(gallery->current_item_id(), std::optional<qint64>(a));
    QCOMPARE(w->details->record_id(), std::optional<qint64>(a));
    QCOMPARE(list_selection(*w), QList<qint64>{a});
    // From here the count must stand still: copying the gallery's choice into the list must not
    // emit selection_changed, or the views would keep setting one another off.
    const int after_list = list_signals;

    // Gallery -> grid and list.
    w->_switch_to_gallery_mode();
    gallery->select_item(b);
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{b});
    QCOMPARE(list_selection(*w), QList<qint64>{b});
    QCOMPARE(w->details->record_id(), std::optional<qint64>(b));
    QCOMPARE(list_signals, after_list);

    // Two selected: the details show a multiple selection.
    w->_switch_to_management_mode();
    w->grid->set_selected_ids({a, b}, true);
    QCOMPARE(list_selection(*w).size(), 2);
    // With two assets selected there is no single record to show, so no id is given.
    QCOMPARE(w->details->record_id(), std::nullopt);
}

void TestMainWindowBrowse::gallery_move_to_hidden_asset_is_ignored() {
    Library lib;
    const qint64 a = lib.add("a.png", {{"favorite", true}});
    const qint64 b = lib.add("b.png");
    auto w = lib.open();
    click_row(*w, "favorite");
    w->grid->set_selected_ids({a}, true);
    // The handler is called directly with b, which the favourites do not show. Accepting it would
    // select an asset the user cannot see in this place.
    w->_handle_gallery_current(b);
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{a});
}

void TestMainWindowBrowse::gallery_centres_first_selected_in_display_order() {
    Library lib;
    QList<qint64> ids;
    for (int i = 0; i < 8; ++i) ids << lib.add(QString("%1.png").arg(i));
    auto w = lib.open();
    // Positions are taken from what the window shows, not from the order in which the assets were
    // added.
    const QList<qint64> shown = visible_ids(*w);
    // Selected in the opposite of display order.
    w->grid->set_selected_ids({shown.at(5), shown.at(2)}, false);
    w->_switch_to_gallery_mode();
    QCOMPARE(w->view_stack->currentIndex(), 2);
    // The selection lists position 5 first, but position 2 comes earlier on screen and wins.
    // Entering the gallery also reduces the selection to that one asset.
    QCOMPARE(w->immersive_gallery()->current_item_id(), std::optional<qint64>(shown.at(2)));
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{shown.at(2)});
}

// Uses two windows over one library. The first is destroyed at the end of its block, so what the
// second shows at start can only come from the stored preferences.
void TestMainWindowBrowse::view_mode_is_persisted() {
    Library lib;
    lib.add("a.png");
    {
        auto w = lib.open();
        QCOMPARE(w->view_stack->currentIndex(), 0);
        w->_switch_management_view(1);
        QCOMPARE(lib.stored("management_view"), QString("list"));
        QCOMPARE(lib.stored("view_mode"), QString("management"));
        // There is no management view 5, so the list stays in front.
        w->_switch_management_view(5);  // ignored
        QCOMPARE(w->view_stack->currentIndex(), 1);
        w->_switch_to_gallery_mode();
        QCOMPARE(lib.stored("view_mode"), QString("gallery"));
        // The gallery leaves the management view stored, so that leaving it, even after a restart,
        // leads back to the list.
        QCOMPARE(lib.stored("management_view"), QString("list"));
        w->gallery_effect_combo->setCurrentIndex(w->gallery_effect_combo->findData("high"));
        QCOMPARE(lib.stored("gallery_effect"), QString("high"));
        QCOMPARE(w->immersive_gallery()->effect_level(), QString("high"));
    }
    {
        auto w = lib.open();
        QCOMPARE(w->view_stack->currentIndex(), 2);
        QCOMPARE(w->immersive_gallery()->effect_level(), QString("high"));
        w->_switch_to_management_mode();
        QCOMPARE(w->view_stack->currentIndex(), 1);
    }
}

// Opening the window shows the saved view without storing the view preferences again.
void TestMainWindowBrowse::view_mode_restored_without_writing() {
    Library lib;
    // A value that names no view mode is treated as management, and the stored list view then
    // applies.
    lib.store("view_mode", "unknown");
    lib.store("management_view", "list");
    auto w = lib.open();
    QCOMPARE(w->view_stack->currentIndex(), 1);
    // Had opening written the mode back, this would now read "management".
    QCOMPARE(lib.stored("view_mode"), QString("unknown"));
    QCOMPARE(lib.stored("management_view"), QString("list"));
}

void TestMainWindowBrowse::list_rows_data() {
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    // Without a model number the row shows a code made from the asset id, filled up to four
    // digits: id 7 gives BAG-0007.
    QTest::newRow("bare") << QVariantMap{} << "BAG-%1  a" << "未标注材质  |  未标注颜色  |  未评级";
    QTest::newRow("full") << QVariantMap{{"model_no", "QM-7"}, {"name", "托特"}, {"material_tags", "牛皮"},
                                         {"color_tags", "棕"}, {"rating", "B"}}
                          << "QM-7  托特" << "牛皮  |  棕  |  B级";
    // A rating stored as a number is shown as a letter grade, here 4 as A. An empty name gets the
    // placeholder text, while the row without any values shows "a".
    QTest::newRow("old scale") << QVariantMap{{"rating", "4"}, {"name", ""}} << "BAG-%1  未命名包款"
                               << "未标注材质  |  未标注颜色  |  A级";
}

void TestMainWindowBrowse::list_rows() {
    QFETCH(QVariantMap, values);
    QFETCH(QString, first);
    QFETCH(QString, second);
    Library lib;
    const qint64 id = lib.add("a.png", values);
    auto w = lib.open();
    QCOMPARE(w->list_view->count(), 1);
    const QModelIndex item = w->list_view->model()->index(0, 0);
    // The id is known only after adding, so it is filled in here. The "full" row has no %1 and is
    // used as it stands, because arg() needs a placeholder.
    const QString expected_first = first.contains("%1") ? first.arg(id, 4, 10, QChar('0')) : first;
    QCOMPARE(item.data().toString(), expected_first + "\n" + second);
    QCOMPARE(item.data(Qt::UserRole).toLongLong(), id);
    QCOMPARE(item.data(Qt::SizeHintRole).toSize().height(), 70);
    // The picture is decoded once the row is in view.
    w->_switch_management_view(1);
    QCoreApplication::processEvents();
    w->list_view->load_visible_pictures();
    QVERIFY(w->list_view->picture_loader()->wait_idle(60000));
    // Decoding has ended by now; running the event loop once more lets a queued result reach the
    // row before its icon is read.
    QCoreApplication::processEvents();
    QVERIFY(!item.data(Qt::DecorationRole).value<QIcon>().isNull());
}

void TestMainWindowBrowse::refresh_keeps_selection() {
    Library lib;
    const qint64 a = lib.add("a.png");
    const qint64 b = lib.add("b.png");
    auto w = lib.open();
    w->grid->set_selected_ids({a}, true);
    w->refresh_library();
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{a});
    QCOMPARE(list_selection(*w), QList<qint64>{a});
    // Ids passed to the refresh replace the selection, whereas the call without any kept a.
    w->refresh_library({b});
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{b});
}

QIMU_TEST_MAIN_IN_PARTS(TestMainWindowBrowse)
#include "tst_main_window_browse.moc"
