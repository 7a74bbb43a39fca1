/*
 * Checks the navigation tree that QimuWindow::_populate_navigation fills: its sections, counts,
 * nesting, item flags, current row, scroll position, remembered expansion and column widths. The
 * Window helper builds a main window on a temporary data root, lets a callback put rows into the
 * stores, fills the tree again and shows the window. Tests then change a store or the window's
 * state, call rebuild() and look at the result. Since a rebuild replaces the items, rows are
 * looked up again by key or id afterwards instead of being held as pointers.
 */
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QTest>

#include "app/main_window.h"
#include "library/website_bookmarks.h"
#include "boards/inspiration_boards.h"
#include "core/json.h"
#include "file_library/file_library.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "library_window_fixture.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/navigation_tree.h"

using namespace qimu;

namespace {

using test::at;

// A window whose tree is filled again after `prepare` has put rows into the stores.
struct Window {
    // Members are destroyed in reverse order, so declaring the root first keeps the data directory
    // in place until the window is gone.
    test::TempDataRoot root;
    std::unique_ptr<QimuWindow> window;
    // Borrowed from the window; it must not be used after the window is destroyed.
    QLabel* title = nullptr;

    // The window has already been constructed when `prepare` runs, so the tree must be filled once
    // more to show the new rows. Without a callback the tree stays as the constructor left it.
    explicit Window(const std::function<void(QimuWindow&)>& prepare = {}) {
        window = std::make_unique<QimuWindow>(QString(), nullptr, at(root.path()));
        title = window->collection_title;
        if (prepare) {
            prepare(*window);
            window->_populate_navigation();
        }
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) qWarning("window not exposed");
        // Lets events queued by showing the window run before a test reads positions or widths.
        QCoreApplication::processEvents();
    }

    QimuWindow* operator->() { return window.get(); }
    // Gives null for an unknown key, as find_files_all_is_the_root checks.
    QTreeWidgetItem* item(const QString& key) { return window->_find_navigation_item(key); }
    // The row must exist, since its text is read without a null check. Column 1 holds the count,
    // column 0 the name.
    QString count(const QString& key) { return item(key)->text(1); }
    void rebuild() { window->_populate_navigation(); }
};

// Direct children only, in tree order, so a test can compare names and sequence in one step.
QStringList labels(const QTreeWidgetItem* parent) {
    QStringList out;
    for (int i = 0; i < parent->childCount(); ++i) out << parent->child(i)->text(0);
    return out;
}

}  // namespace

// Each test builds its own Window, so no stored row or expansion state passes from one test to the
// next.
class TestNavigationPopulation : public QObject {
    Q_OBJECT
private slots:
    void sections_in_order();
    void counts_and_flags();
    void store_rows_nest();
    void find_files_all_is_the_root();
    void current_place_falls_back();
    void rebuild_keeps_scroll_position();
    void expansion_is_remembered_data();
    void expansion_is_remembered();
    void read_only_keeps_bookmark_state();
    void write_flags_follow_permissions();
    void columns_fit_the_sidebar();
};

void TestNavigationPopulation::sections_in_order() {
    Window w;
    QStringList top;
    for (int i = 0; i < w->nav_tree->topLevelItemCount(); ++i) top << w->nav_tree->topLevelItem(i)->text(0);
    QCOMPARE(top, (QStringList{"资料库", "智能文件夹", "网址收藏夹", "文件库", "AI创作中心", "设计工作流", "文件夹分类",
                               "俄罗斯方块"}));
    QCOMPARE(labels(w.item("library")),
             (QStringList{"全部包款", "未分类", "未标签", "最近使用", "随机模式", "标签管理", "收藏", "回收站"}));
    QCOMPARE(labels(w.item("files:all")), (QStringList{"全部文件", "未分类", "最近使用", "收藏", "回收站"}));
    QCOMPARE(labels(w.item("design-workflow")).size(), 10);
    QTreeWidgetItem* section = w.item("library");
    // A section title stretches over the count column and cannot be selected, so a click on it
    // does not make it the selected place.
    QVERIFY(section->isFirstColumnSpanned());
    QVERIFY(!(section->flags() & Qt::ItemIsSelectable));
    // A fresh window starts at all assets, and the title above the grid names that row.
    QVERIFY(w.item("all")->isSelected());
    QCOMPARE(w.title->text(), QStringLiteral("全部包款"));
    QCOMPARE(w.item("tags")->toolTip(0), QStringLiteral("标签管理"));
}

void TestNavigationPopulation::counts_and_flags() {
    QString category;
    Window w([&](QimuWindow& window) {
        window.library()->create_folder("空文件夹");
        category = window.file_library()->create_category("面料");
        const QString path = test::write_file(QDir(window.data_root).filePath("in/说明.pdf"), "%PDF-1.4\n");
        const auto result = window.file_library()->import_files({path}, category);
        // Stops the callback if the import failed, so that the file counts below rest on exactly
        // one imported file.
        QCOMPARE(result.imported_ids.size(), 1);
        const QString kept = window.board_store()->create_board("春季");
        const QString trashed = window.board_store()->create_board("旧板");
        // One board stays and one goes to the trash, so boards:all and boards:trash both read 1;
        // counting trashed boards under all would give 2.
        window.board_store()->trash_board(trashed);
        Q_UNUSED(kept);
    });
    QCOMPARE(w.count("all"), QStringLiteral("0"));
    // Random mode and tag management have no count at all, which is shown as blank and differs
    // from the "0" of an empty listing.
    QCOMPARE(w.count("random"), QString());
    QCOMPARE(w.count("tags"), QString());
    QCOMPARE(w.count("smart:rating"), QStringLiteral("0"));
    QCOMPARE(w.count("files:all"), QStringLiteral("1"));
    // The only file was imported into a category, so it counts under all files and under that
    // category but not here.
    QCOMPARE(w.count("files:uncategorized"), QStringLiteral("0"));
    QCOMPARE(w.count("files:category:" + category), QStringLiteral("1"));
    QCOMPARE(w.count("boards:all"), QStringLiteral("1"));
    QCOMPARE(w.count("boards:trash"), QStringLiteral("1"));
    QCOMPARE(w.count("workflow:projects"), QStringLiteral("0"));
    // The workflow trash is blank at zero, while the projects row beside it shows "0".
    QCOMPARE(w.count("workflow:trash"), QString());
    QCOMPARE(w.count("workflow:home"), QString());
    // The callback did not keep the folder's id, so it is taken from the map, where the one folder
    // created is the only entry.
    QTreeWidgetItem* folder = w.item("folder:" + QString::number(w->_folder_items.keys().value(0)));
    QCOMPARE(folder->text(1), QStringLiteral("0"));
    QCOMPARE(folder->textAlignment(1), int(Qt::AlignRight | Qt::AlignVCenter));

    // Counts reported by the workflow center reach the tree one event-loop turn later.
    w->_workflow_counts_changed({{"projects", 4}, {"tasks", 2}, {"overdue", 1}, {"trash", 3}});
    QCOMPARE(w.count("workflow:projects"), QStringLiteral("0"));
    QTRY_COMPARE(w.count("workflow:projects"), QStringLiteral("4"));
    // Read without a retry because it belongs to the same report as the projects count. With 3
    // items the trash row changes from blank to a number.
    QCOMPARE(w.count("workflow:trash"), QStringLiteral("3"));
}

void TestNavigationPopulation::store_rows_nest() {
    qint64 top = 0, child = 0;
    QString parent_category, child_category, group, mark;
    Window w([&](QimuWindow& window) {
        top = window.library()->create_folder("皮料");
        child = window.library()->create_folder("牛皮", top);
        parent_category = window.file_library()->create_category("图纸");
        child_category = window.file_library()->create_category("纸格", parent_category);
        group = window.website_bookmarks()->create_group("供应商");
        mark = window.website_bookmarks()->add("五金", "https://example.com/hw", group);
    });
    // Nesting is checked by comparing item pointers. That is valid here because both maps come
    // from the same build.
    QCOMPARE(w->_folder_items.value(child)->parent(), w->_folder_items.value(top));
    QCOMPARE(w->_folder_items.value(top)->parent(), w.item("folders"));
    QCOMPARE(w->_file_category_items.value(child_category)->parent(), w->_file_category_items.value(parent_category));
    QTreeWidgetItem* bookmark = w->_bookmark_items.value(mark);
    QCOMPARE(bookmark->parent(), w->_bookmark_group_items.value(group));
    // The row carries its group's id as well as sitting under the group's item, so the group can
    // be read from the bookmark row alone.
    QCOMPARE(bookmark->data(0, BOOKMARK_GROUP_ROLE).toString(), group);
    QCOMPARE(bookmark->toolTip(0), QStringLiteral("五金\nhttps://example.com/hw"));
    QVERIFY(bookmark->flags() & Qt::ItemIsDragEnabled);
    QCOMPARE(w.item("folder:" + QString::number(child))->data(0, FOLDER_ID_ROLE).toLongLong(), child);
    // Every build makes new items and new maps.
    QTreeWidgetItem* before = w->_folder_items.value(top);
    // After this call `before` must not be dereferenced. The addresses are not compared either,
    // since a new item could be given the old address.
    w.rebuild();
    QVERIFY(w->_folder_items.value(top) != nullptr);
    QCOMPARE(w->_folder_items.value(top)->text(0), QStringLiteral("皮料"));
    Q_UNUSED(before);
}

void TestNavigationPopulation::find_files_all_is_the_root() {
    Window w;
    QTreeWidgetItem* found = w.item("files:all");
    QVERIFY(found);
    // The section also has a child named 全部文件; looking up the key has to give the section row, not
    // that child.
    QCOMPARE(found->text(0), QStringLiteral("文件库"));
    QCOMPARE(found->data(0, NAV_KIND_ROLE).toString(), nav_kind::FILE_LIBRARY_ROOT);
    QCOMPARE(w.item("no-such-key"), nullptr);
}

void TestNavigationPopulation::current_place_falls_back() {
    qint64 folder = 0;
    Window w([&](QimuWindow& window) { folder = window.library()->create_folder("临时"); });
    // Setting the field alone does not move the tree; the rebuild makes the matching row current.
    w->current_nav = "folder:" + QString::number(folder);
    w.rebuild();
    QCOMPARE(w->nav_tree->currentItem(), w.item(w->current_nav));
    // The folder's key now points to a row that no longer exists, so the next build has to change
    // current_nav itself, not only the selected row.
    w->library()->delete_folder(folder);
    w.rebuild();
    QCOMPARE(w->current_nav, QStringLiteral("all"));
    QCOMPARE(w->nav_tree->currentItem(), w.item("all"));

    // No board row has this key. While open_board_id matches, the place is kept and the tree marks
    // boards:all in its stead. Once the id is cleared, the same key falls back to all assets.
    w->current_nav = "board:b1";
    w->open_board_id = "b1";
    w.rebuild();
    QCOMPARE(w->current_nav, QStringLiteral("board:b1"));
    QCOMPARE(w->nav_tree->currentItem(), w.item("boards:all"));
    QCOMPARE(w.title->text(), QStringLiteral("灵感板"));
    w->open_board_id.clear();
    w.rebuild();
    QCOMPARE(w->current_nav, QStringLiteral("all"));
}

// Creating or renaming a folder, or dropping cards on one, rebuilds the tree: the rows the user
// was looking at and the current row stay where they were.
void TestNavigationPopulation::rebuild_keeps_scroll_position() {
    QList<qint64> folders;
    Window w([&](QimuWindow& window) {
        // Sixty rows are meant to overflow the tree's height; the check on the bar's maximum fails
        // early if they do not.
        for (int i = 0; i < 60; ++i) folders << window.library()->create_folder(QStringLiteral("文件夹 %1").arg(i));
    });
    QScrollBar* bar = w->nav_tree->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    const QString key = "folder:" + QString::number(folders[40]);
    w->current_nav = key;
    w.rebuild();
    QTreeWidgetItem* row = w.item(key);
    QVERIFY(row);
    w->nav_tree->scrollToItem(row, QAbstractItemView::PositionAtTop);
    bar->setValue(bar->value() - 3);  // the current row a little below the top, not at an edge
    const int before = bar->value();
    // At zero, a rebuild that jumped back to the top would go unnoticed.
    QVERIFY(before > 0);

    w->library()->create_folder(QStringLiteral("新文件夹"));
    w.rebuild();
    // Scrolling or layout that the rebuild left for the event loop must be done before the bar is
    // read.
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), before);
    QCOMPARE(w->nav_tree->currentItem(), w.item(key));

    // Renaming keeps the folder's id, so its key still matches and the same folder stays current
    // under its new name.
    w->library()->rename_folder(folders[40], QStringLiteral("改名后"));
    w.rebuild();
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), before);
    QCOMPARE(w->nav_tree->currentItem()->text(0), QStringLiteral("改名后"));
}

void TestNavigationPopulation::expansion_is_remembered_data() {
    QTest::addColumn<QString>("key");
    // The form is kind:name:value. For example, "pref:board_section_expanded:False" is split into
    // three parts: where to look, the name to ask for and the value expected after collapsing.
    // Names may contain dots but no colon.
    QTest::addColumn<QString>("stored_as");  // how the stored value is read back
    QTest::newRow("AI创作中心") << "inspiration-boards"
                                << "pref:board_section_expanded:False";
    QTest::newRow("设计工作流") << "design-workflow"
                                << "pref:workflow_section_expanded:False";
    QTest::newRow("文件库") << "files:all"
                            << "pref:file_library_section_expanded:False";
    QTest::newRow("资料库") << "library"
                            << "setting:section.library.expanded:0";
    QTest::newRow("文件夹分类") << "folders"
                                << "setting:section.folders.expanded:0";
    // "folder", "category" and "group" are placeholders. Their real keys contain ids that exist
    // only once the stores have been filled, so the test puts them together itself.
    QTest::newRow("folder") << "folder"
                            << "";
    QTest::newRow("category") << "category"
                              << "";
    QTest::newRow("bookmark group") << "group"
                                    << "";
    QTest::newRow("网址收藏夹") << "bookmarks"
                                << "";
}

void TestNavigationPopulation::expansion_is_remembered() {
    QFETCH(QString, key);
    QFETCH(QString, stored_as);
    qint64 folder = 0, inner = 0;
    QString category, group;
    Window w([&](QimuWindow& window) {
        folder = window.library()->create_folder("外");
        // The inner folder, the inner category and the bookmark give each of the outer rows a
        // child to fold away.
        inner = window.library()->create_folder("内", folder);
        category = window.file_library()->create_category("外");
        window.file_library()->create_category("内", category);
        group = window.website_bookmarks()->create_group("组");
        window.website_bookmarks()->add("站", "https://example.com", group);
    });
    Q_UNUSED(inner);
    if (key == "folder") key = "folder:" + QString::number(folder);
    if (key == "category") key = "files:category:" + category;
    if (key == "group") key = "bookmark-group:" + group;
    // Rows start expanded when nothing has been remembered for them.
    QVERIFY(w.item(key)->isExpanded());
    w.item(key)->setExpanded(false);
    const QStringList parts = stored_as.split(':');
    // Read straight after setExpanded(), so the state must be stored while the item is collapsing
    // and not later from the event loop. Preferences hold "True" or "False", library settings "0"
    // for collapsed.
    if (parts.first() == "pref") QCOMPARE(w->ui_preferences()->get(parts[1]), parts[2]);
    if (parts.first() == "setting") QCOMPARE(w->library()->setting(parts[1]), parts[2]);
    w.rebuild();
    // This is a new item, so it can be collapsed only because the build applied the remembered
    // state.
    QVERIFY(!w.item(key)->isExpanded());
    w.item(key)->setExpanded(true);
    w.rebuild();
    QVERIFY(w.item(key)->isExpanded());
    // The build itself writes nothing back.
    if (parts.first() == "pref") QCOMPARE(w->ui_preferences()->get(parts[1]), QStringLiteral("True"));
}

void TestNavigationPopulation::read_only_keeps_bookmark_state() {
    QString group;
    Window w([&](QimuWindow& window) { group = window.website_bookmarks()->create_group("组"); });
    w->read_only = true;
    // The flag is set directly, so this call is what brings the tree's rows in line with it.
    w->_apply_write_mode();
    const QString key = "bookmark-group:" + group;
    // The row may still be folded while the window is read-only, but the change is not kept: the
    // rebuild below shows the group expanded again.
    w.item(key)->setExpanded(false);
    QVERIFY(!w.item(key)->isExpanded());
    // Section states are kept in the UI preferences, which are still written in read-only mode, so
    // this one survives the rebuild.
    w.item("inspiration-boards")->setExpanded(false);
    QCOMPARE(w->ui_preferences()->get("board_section_expanded"), QStringLiteral("False"));
    w.rebuild();
    QVERIFY(w.item(key)->isExpanded());
    QVERIFY(!w.item("inspiration-boards")->isExpanded());
    QVERIFY(!(w.item(key)->flags() & Qt::ItemIsDragEnabled));
}

void TestNavigationPopulation::write_flags_follow_permissions() {
    qint64 folder = 0;
    QString category;
    Window w([&](QimuWindow& window) {
        folder = window.library()->create_folder("外");
        category = window.file_library()->create_category("外");
    });
    const Qt::ItemFlags move = Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    // Masking and comparing with the whole mask requires both bits. A plain truth test would also
    // pass with only drag or only drop set.
    QCOMPARE(w->_folder_items.value(folder)->flags() & move, move);
    QCOMPARE(w->_file_category_items.value(category)->flags() & move, move);
    QVERIFY(w.item("folders")->flags() & Qt::ItemIsDropEnabled);
    QVERIFY(w->nav_tree->library_drop_writable());

    w->read_only = true;
    w->_apply_write_mode();
    // Compared exactly, so any extra flag left on the row fails the test. The row can still be
    // opened and selected.
    QCOMPARE(w->_folder_items.value(folder)->flags(), Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    QCOMPARE(w->_file_category_items.value(category)->flags(), Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // The section title was never selectable, so only the enabled flag remains.
    QCOMPARE(w.item("folders")->flags(), Qt::ItemFlags(Qt::ItemIsEnabled));
    QVERIFY(!(w.item("files:all")->flags() & Qt::ItemIsDropEnabled));
    QVERIFY(!w->nav_tree->library_drop_writable());
    QVERIFY(!w->nav_tree->file_library_drop_writable());
    // A rebuild in the read-only state keeps the rows closed to drags.
    w.rebuild();
    QCOMPARE(w->_folder_items.value(folder)->flags() & move, Qt::ItemFlags());
}

void TestNavigationPopulation::columns_fit_the_sidebar() {
    Window w;
    w->_configure_navigation_columns();
    QTreeWidget* tree = w->nav_tree;
    QCOMPARE(tree->columnWidth(1), NAVIGATION_COUNT_COLUMN_WIDTH);
    QCOMPARE(tree->header()->sectionResizeMode(0), QHeaderView::Fixed);
    // Without a frame or scroll bar the tree's viewport reaches the sidebar's edge, so the whole
    // 14 px gap is kept inside the tree: the counts end 14 px inside the sidebar.
    tree->setFrameShape(QFrame::NoFrame);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The 26 stands for the count column and the 14 for the gap. With a viewport 240 px wide, the
    // names get 240 - 26 - 14 = 200 px and the counts end at 226, which is 14 px before the edge.
    // The retry allows for widths that settle only after the resize is handled.
    QTRY_COMPARE(tree->columnWidth(0), tree->viewport()->width() - 26 - 14);
    // The right end of the count column, converted from viewport to sidebar coordinates so that it
    // can be measured against the sidebar's own edge.
    const int counts_right = tree->viewport()->mapTo(w->sidebar, QPoint(tree->columnWidth(0) + 26, 0)).x();
    QCOMPARE(counts_right, w->sidebar->width() - 14);
    // A scroll bar wider than the gap already keeps the counts clear of the edge.
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->verticalScrollBar()->setFixedWidth(20);
    // The window's style sheet decides the scroll bar's real width; only the part of the gap it
    // leaves is kept inside the tree.
    auto kept_inside = [&] {
        const int right = tree->viewport()->mapTo(w->sidebar, QPoint(tree->viewport()->width(), 0)).x();
        return std::max(0, 14 - (w->sidebar->width() - right));
    };
    QTRY_COMPARE(tree->columnWidth(0), tree->viewport()->width() - 26 - kept_inside());
    tree->setFixedWidth(100);
    // At 100 px the formula would leave at most 100 - 26 = 74 px for the names, so the minimum
    // width takes over.
    QTRY_COMPARE(tree->columnWidth(0), NAVIGATION_NAME_COLUMN_MINIMUM_WIDTH);
    // A count too wide for the column widens it, so that no digit is cut off.
    tree->setMinimumWidth(0);
    // setFixedWidth() set both the minimum and the maximum, so both have to be released before the
    // tree can grow again.
    tree->setMaximumWidth(QWIDGETSIZE_MAX);
    w.item("all")->setText(1, "197983");
    // The text was put into the item directly, so the columns are fitted again by hand.
    w->_configure_navigation_columns();
    const int wide = tree->columnWidth(1);
    // A lower bound only, since the column may add padding around the digits.
    QVERIFY(wide >= QFontMetrics(tree->font()).horizontalAdvance("197983"));
    // The extra width of the count column comes out of the name column, so the counts still end at
    // the same distance from the edge.
    QTRY_COMPARE(tree->columnWidth(0), tree->viewport()->width() - wide - kept_inside());
}

QIMU_TEST_MAIN_IN_PARTS(TestNavigationPopulation)
#include "tst_navigation_population.moc"
