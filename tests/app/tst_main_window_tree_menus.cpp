/*
 * Checks the right-click menus of the navigation tree in a running window: which entries a row
 * offers, what a command asks first, and what the stores, the page and the status bar hold
 * afterwards. MenuWindow takes the place of the user: the window's hooks for menus, boxes and text
 * questions end there, are recorded and get answers set beforehand. Fixture fills a data folder,
 * closes it and then opens the window on it, so the counts are known. Its choose() sets the
 * answers and clicks a row, and the menu hook triggers the wanted entry before choose() returns.
 */
#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeWidget>
#include <QTest>

#include "app/main_window.h"
#include "boards/inspiration_boards.h"
#include "file_library/file_library.h"
#include "library/library_repository.h"
#include "boards/board_catalog.h"
#include "file_library/file_library_page.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

using namespace qimu;

namespace {

// Holds copies of what a box showed, taken while the box was being run, so a test can compare them
// after the command has returned.
struct SeenBox {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString default_button;
};

// The window with its menus and boxes answered by the test.
class MenuWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;

    // Answers to the boxes in order; a box beyond them is answered Yes.
    QList<bool> answers;
    // In the order shown. Fixture::choose() empties the list first, so index 0 is the first box of
    // the latest command.
    QList<SeenBox> boxes;
    // Given to each text question alike. While unset, the window receives no value at all, which
    // differs from an empty text.
    std::optional<QString> text_answer;
    // Set only by the menu hook, so it stays false when the window decides that a row has no menu.
    bool menu_shown = false;
    // Entries as shown; a disabled one carries " (off)".
    QStringList menu_entries;
    QString chosen_entry;  // triggered when the menu opens

    // Records the box and returns a button without running it. A Yes/No box gets the next answer;
    // a box without a Yes button, such as a plain error box, gets its first button, or null if it
    // has none.
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        boxes << SeenBox{box.windowTitle(), box.text(), box.icon(),
                         box.defaultButton() ? box.defaultButton()->text() : QString()};
        // The answer is taken before the kind of box is known, so a box without a Yes button uses
        // one up as well.
        const bool yes = answers.isEmpty() ? true : answers.takeFirst();
        if (box.button(QMessageBox::Yes)) return box.button(yes ? QMessageBox::Yes : QMessageBox::No);
        return box.buttons().value(0);
    }
    std::optional<QString> _ask_command_text(const QString&, const QString&, const QString&) override {
        return text_answer;
    }
    // Two passes over the actions: the whole menu is written down first, and only then is a
    // command run. The command runs inside this call, so its boxes are answered before the menu
    // hook returns.
    void _exec_command_menu(QMenu& menu, const QPoint&) override {
        menu_shown = true;
        menu_entries.clear();
        for (QAction* action : menu.actions()) {
            if (action->isSeparator()) {
                menu_entries << QStringLiteral("-");
                continue;
            }
            menu_entries << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
        }
        for (QAction* action : menu.actions()) {
            // Compares the plain text, without the " (off)" that menu_entries adds, and does
            // nothing when no entry was chosen.
            if (!chosen_entry.isEmpty() && action->text() == chosen_entry) action->trigger();
        }
    }
};

// Three assets in known states: bag0 is plain, bag1 is a favourite and bag2 lies in the trash.
// There are two top-level folders, of which only parent_folder has a subfolder. The data root is
// declared before the window, so the window is destroyed first, while its files still exist.
struct Fixture {
    test::TempDataRoot root;
    std::unique_ptr<MenuWindow> window;
    QList<qint64> assets;
    qint64 parent_folder = 0, child_folder = 0, lone_folder = 0;

    Fixture() {
        {
            // The seeding repository lives in a block of its own and is closed at the end of it,
            // before the window opens the same data.
            LibraryRepository seed(root.file("orvane.db"), root.file("images"), root.file("thumbs"));
            QDir().mkpath(root.file("images"));
            for (int i = 0; i < 3; ++i) {
                const QString path = root.file(QStringLiteral("images/bag%1.png").arg(i));
                QImage image(8, 8, QImage::Format_RGB32);
                image.fill(QColor::fromHsv(i * 40, 200, 200));
                image.save(path);
                assets << seed.insert_imported_asset(path, QStringLiteral("bag%1").arg(i), QStringLiteral("h%1").arg(i),
                                                     QStringLiteral("bag%1.png").arg(i));
            }
            // One favourite and one trashed asset are the source of the "1 项" that the library
            // boxes and status texts are expected to show.
            seed.update(assets[1], {{QStringLiteral("favorite"), 1}});
            seed.move_to_trash({assets[2]});
            parent_folder = seed.create_folder(QStringLiteral("托特"));
            child_folder = seed.create_folder(QStringLiteral("小号"), parent_folder);
            lone_folder = seed.create_folder(QStringLiteral("腋下"));
            seed.close();
        }
        QimuWindowOptions options;
        options.data_root = root.path();
        window = std::make_unique<MenuWindow>(QString(), nullptr, options);
        window->show();
        // Only a warning, so a platform that never reports the window as exposed does not stop the
        // tests here.
        if (!QTest::qWaitForWindowExposed(window.get())) qWarning("window not exposed");
    }

    // Gives tests two ways in: "f->" reaches the window and "f." the helpers of the fixture.
    MenuWindow* operator->() { return window.get(); }

    // Right click on the row of `key`; an empty key clicks the empty space below the rows.
    void right_click(const QString& key) {
        // Cleared before each click, since a row without a menu never reaches the hook and would
        // leave the result of the previous click behind.
        window->menu_shown = false;
        window->menu_entries.clear();
        QTreeWidget* tree = window->nav_tree;
        QPoint position;
        if (key.isEmpty()) {
            // With all branches closed the rows take the least height, which leaves free space
            // near the bottom edge, 3 pixels above which the click lands. The rows stay collapsed
            // afterwards.
            tree->collapseAll();
            position = QPoint(20, tree->viewport()->height() - 3);
            QVERIFY(!tree->itemAt(position));
        } else {
            QTreeWidgetItem* row = window->_find_navigation_item(key);
            QVERIFY2(row, qPrintable(key));
            // The rectangle of a row is relative to the viewport, so a row scrolled out of sight
            // would give a point where itemAt() finds nothing.
            tree->scrollToItem(row);
            position = tree->visualItemRect(row).center();
            QCOMPARE(tree->itemAt(position), row);
        }
        // Calls the window's handler directly with a viewport position; no mouse event is sent.
        window->_show_folder_context_menu(position);
    }
    // Right click on the row and choose `entry` with every box answered by `answers`.
    void choose(const QString& key, const QString& entry, const QList<bool>& answers = {}) {
        // Replaces the answers left over from an earlier command; with none given, the hook says
        // Yes to everything.
        window->answers = answers;
        window->boxes.clear();
        window->chosen_entry = entry;
        right_click(key);
        // Without this a later plain right_click() on a menu with the same entry would run the
        // command again.
        window->chosen_entry.clear();
    }
    QString status() const { return window->statusBar()->currentMessage(); }
    // Folder ids are given out by the repository, so the key of a folder row can only be built
    // once the fixture exists.
    QString folder_key(qint64 id) const { return nav_key::FOLDER_PREFIX + QString::number(id); }

    // Writes n small text files, imports them one at a time and trashes them together. The ids
    // come back in the order of the files, so files[0] is doc0.txt.
    QStringList trashed_files(int n) {
        QStringList ids;
        for (int i = 0; i < n; ++i) {
            const QString path = test::write_file(root.file(QStringLiteral("incoming/doc%1.txt").arg(i)), "text");
            ids << window->file_library()->import_files({path}).imported_ids;
        }
        window->file_library()->trash_files(ids);
        return ids;
    }
    void trashed_boards(int n) {
        for (int i = 0; i < n; ++i) {
            // The id returned by create_board() goes straight to trash_board(), so no board of the
            // fixture is left outside the trash.
            window->board_store()->trash_board(window->board_store()->create_board(QStringLiteral("板%1").arg(i)));
        }
    }
};

}  // namespace

class TestTreeMenus : public QObject {
    Q_OBJECT
private slots:
    void which_menu_data();
    void which_menu();
    void no_workflow_store_no_menu();
    void folder_menu_commands();
    void empty_trash_asks_twice_data();
    void empty_trash_asks_twice();
    void bulk_results_data();
    void bulk_results();
    void bulk_refreshes_the_page_on_show_data();
    void bulk_refreshes_the_page_on_show();
    void command_on_a_vanished_item_says_so_data();
    void command_on_a_vanished_item_says_so();
    void failed_operation_shows_error_box();
    void refusal_at_run_time_runs_nothing();
    void cleanupTestCase() { menu_fixture_.reset(); }

private:
    // Used by which_menu alone and null until its first row runs. The other tests change data for
    // good and build their own fixture.
    std::unique_ptr<Fixture> menu_fixture_;
};

// The keys "parent" and "lone" are turned into real folder keys by which_menu(), because no folder
// id is known when this table is built. An empty key means the free space below the rows.
void TestTreeMenus::which_menu_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<bool>("empty_library_trash");
    QTest::addColumn<QStringList>("entries");  // empty: no menu
    const QStringList none;
    // The menu of an expanded folder. The entry at index 4 is the fold entry, whose text depends
    // on the state of the row.
    const QStringList folder_menu{"新建子文件夹", "重命名", "删除文件夹", "-", "收起", "在文件夹中显示内容"};
    QTest::newRow("library trash") << "trash" << false << false << QStringList{"恢复全部", "清空回收站"};
    QTest::newRow("empty library trash") << "trash" << false << true
                                         << QStringList{"恢复全部 (off)", "清空回收站 (off)"};
    QTest::newRow("read-only library trash")
        << "trash" << true << false << QStringList{"恢复全部 (off)", "清空回收站 (off)"};
    QTest::newRow("library favourites") << "favorite" << false << false << QStringList{"取消全部收藏"};
    // The fixture puts nothing into the file library or the workflow store, so their bulk entries
    // are shown but disabled.
    QTest::newRow("empty file trash") << "files:trash" << false << false
                                      << QStringList{"恢复全部 (off)", "清空回收站 (off)"};
    QTest::newRow("empty file favourites") << "files:favorites" << false << false << QStringList{"取消全部收藏 (off)"};
    QTest::newRow("empty workflow trash")
        << "workflow:trash" << false << false << QStringList{"恢复全部 (off)", "清空回收站 (off)"};
    QTest::newRow("全部包款") << "all" << false << false << none;
    QTest::newRow("高评级") << "smart:rating" << false << false << none;
    QTest::newRow("资料库") << "library" << false << false << none;
    QTest::newRow("a workflow view") << "workflow:tasks" << false << false << none;
    QTest::newRow("文件夹分类") << "folders" << false << false << QStringList{"新建文件夹"};
    QTest::newRow("empty space") << "" << false << false << QStringList{"新建文件夹"};
    QTest::newRow("empty space, read-only") << "" << true << false << none;
    QTest::newRow("folder with a subfolder") << "parent" << false << false << folder_menu;
    QStringList lone = folder_menu;
    // Index 4 counts the separator: three commands at 0 to 2, "-" at 3, then the fold entry. A
    // folder without subfolders has nothing to unfold, so it is disabled.
    lone[4] = QStringLiteral("展开 (off)");
    QTest::newRow("folder without subfolders") << "lone" << false << false << lone;
    QTest::newRow("folder, read-only") << "parent" << true << false << none;
    QTest::newRow("file library view") << "files:recent" << false << false << QStringList{"新建一级分类", "导入文件"};
    QTest::newRow("board view") << "boards:all" << false << false << QStringList{"新建灵感板"};
    QTest::newRow("bookmark root") << "bookmarks" << false << false
                                   << QStringList{"添加网址", "新建网址分类", "-", "收起"};
}

void TestTreeMenus::which_menu() {
    QFETCH(QString, key);
    QFETCH(bool, read_only);
    QFETCH(bool, empty_library_trash);
    QFETCH(QStringList, entries);
    // Opening no command, the rows share one window and undo what they change.
    if (!menu_fixture_) menu_fixture_ = std::make_unique<Fixture>();
    Fixture& f = *menu_fixture_;
    // A failing check returns from the function at once, so the undoing sits in a guard that runs
    // on that path too; otherwise one failed row would upset the rows after it.
    const auto reset = qScopeGuard([&f] {
        // Write permission comes back first, because the next step may have to change the library.
        f->library()->set_writable(true);
        // Only the row that emptied the trash needs this. It puts bag2 back, so the next row again
        // finds one trashed asset.
        if (f->library()->trashed_ids().isEmpty()) f->library()->move_to_trash({f.assets[2]});
        // Undoes the collapseAll() of the empty-space rows; the "parent" row expects "收起", which
        // is offered for an expanded folder.
        f->nav_tree->expandAll();
    });
    if (key == QStringLiteral("parent")) key = f.folder_key(f.parent_folder);
    if (key == QStringLiteral("lone")) key = f.folder_key(f.lone_folder);
    // Restoring bag2, the only trashed asset, leaves the trash empty. It is done before write
    // permission is taken away.
    if (empty_library_trash) f->library()->restore_all_from_trash();
    if (read_only) f->library()->set_writable(false);
    f.right_click(key);
    QCOMPARE(f->menu_entries, entries);
    // An empty list could also come from a menu without entries, so this tells "no menu" from
    // "empty menu".
    QCOMPARE(f->menu_shown, !entries.isEmpty());
}

// The workflow folder lies outside the data root, so only the workflow store fails to open.
void TestTreeMenus::no_workflow_store_no_menu() {
    QTemporaryDir boards;
    // Plain text under the name of the workflow database is not a database SQLite can read, so
    // opening that store fails.
    test::write_file(QDir(boards.path()).filePath("design_workflow.db"), "garbage garbage garbage garbage");
    // Has to be set before the fixture is built, since the window opens its stores while it is
    // constructed. It is removed before the first check, as a failing check would return and leave
    // it set for later tests.
    qimu::test::put_environment("QIMU_INSPIRATION_DATA_DIR", boards.path().toUtf8());
    Fixture f;
    qimu::test::remove_environment("QIMU_INSPIRATION_DATA_DIR");
    QVERIFY(!f->workflow_store());
    f.right_click(nav_key::WORKFLOW_TRASH);
    QVERIFY(!f->menu_shown);
    f.right_click(nav_key::BOARDS_TRASH);  // the board store beside it still has its menu
    QVERIFY(f->menu_shown);
}

// Runs the folder commands from the menu and checks their effect on the tree, the library and the
// current place.
void TestTreeMenus::folder_menu_commands() {
    Fixture f;
    const QString parent = f.folder_key(f.parent_folder);
    // The first command needs an open row: the same menu place offers "收起" when open and "展开" when
    // closed.
    QVERIFY(f->_find_navigation_item(parent)->isExpanded());
    f.choose(parent, QStringLiteral("收起"));
    QVERIFY(!f->_find_navigation_item(parent)->isExpanded());
    f.choose(parent, QStringLiteral("展开"));
    QVERIFY(f->_find_navigation_item(parent)->isExpanded());

    // Both new folders get this one name, so they are found by name and told apart by their
    // parent.
    f->text_answer = QStringLiteral("新的");
    f.choose(f.folder_key(f.lone_folder), QStringLiteral("新建子文件夹"));
    // An empty key clicks free space, where no row can serve as the parent.
    f.choose(QString(), QStringLiteral("新建文件夹"));
    QList<QVariant> parents;
    for (const QVariantMap& folder : f->library()->folders()) {
        if (folder.value(QStringLiteral("name")).toString() == QStringLiteral("新的")) {
            parents << folder.value(QStringLiteral("parent_id"));
        }
    }
    QCOMPARE(parents.size(), 2);
    QVERIFY(parents.contains(QVariant(f.lone_folder)));
    // A null parent_id marks a top-level folder, the one made from the empty space; the other was
    // made under lone_folder.
    QVERIFY(std::any_of(parents.cbegin(), parents.cend(), [](const QVariant& v) { return v.isNull(); }));

    // The empty-space click collapsed the tree, so the child may be hidden; scrollToItem() in
    // right_click() opens its parents again.
    f.choose(f.folder_key(f.child_folder), QStringLiteral("在文件夹中显示内容"));
    QCOMPARE(f->current_nav, f.folder_key(f.child_folder));
}

// Each answer meets one box. With {true, false} the first box gets Yes and the second No, so two
// boxes are seen and nothing is deleted.
void TestTreeMenus::empty_trash_asks_twice_data() {
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<bool>("emptied");
    QTest::newRow("No at the first") << QList<bool>{false} << 1 << false;
    QTest::newRow("No at the second") << QList<bool>{true, false} << 2 << false;
    QTest::newRow("Yes at both") << QList<bool>{true, true} << 2 << true;
}

void TestTreeMenus::empty_trash_asks_twice() {
    QFETCH(QList<bool>, answers);
    QFETCH(int, boxes);
    QFETCH(bool, emptied);
    Fixture f;
    f.choose(nav_key::TRASH, QStringLiteral("清空回收站"), answers);
    QCOMPARE(f->boxes.size(), boxes);
    QCOMPARE(f->boxes[0].title, QStringLiteral("清空素材库回收站"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("素材库回收站中共有 1 项。清空后内容和私有附件将无法恢复，是否继续？"));
    QCOMPARE(f->boxes[0].icon, QMessageBox::Question);
    // The text includes the "&" of the keyboard shortcut. With No as the default, pressing Enter
    // by habit deletes nothing.
    QCOMPARE(f->boxes[0].default_button, QStringLiteral("&No"));
    // After a No at the first question there is no second entry in the list to look at.
    if (boxes > 1) {
        QCOMPARE(f->boxes[1].title, QStringLiteral("再次确认永久删除"));
        QCOMPARE(f->boxes[1].text, QStringLiteral("最后确认：永久删除素材库回收站中的全部 1 项？\n\n此操作无法撤销。"));
        QCOMPARE(f->boxes[1].icon, QMessageBox::Warning);
        QCOMPARE(f->boxes[1].default_button, QStringLiteral("&No"));
    }
    QCOMPARE(f->library()->trashed_ids().isEmpty(), emptied);
    // all_records() counts trashed assets too: 3 while bag2 is still in the trash, 2 once it has
    // been deleted for good.
    QCOMPARE(f->library()->all_records().size(), emptied ? 2 : 3);
    // Compares two booleans, so the row must show the completion text exactly when the trash was
    // emptied, and not after a No.
    QCOMPARE(f.status() == QStringLiteral("素材库清空回收站完成，共处理 1 项"), emptied);
}

// The counts in the texts follow from the set-up: 1 trashed asset and 1 favourite from the
// fixture, then 2 files, 3 boards and 1 project trashed by the test.
void TestTreeMenus::bulk_results_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("first_title");
    QTest::addColumn<QString>("first_text");
    QTest::addColumn<QString>("status");
    QTest::newRow("library restore") << "trash"
                                     << "恢复全部"
                                     << "恢复全部素材库内容"
                                     << "素材库回收站中共有 1 项。确定恢复全部吗？"
                                     << "素材库恢复全部完成，共处理 1 项";
    QTest::newRow("library favourites") << "favorite"
                                        << "取消全部收藏"
                                        << "取消全部素材库收藏"
                                        << "确定取消素材库中的全部 1 项收藏吗？记录、分类和文件内容不会改变。"
                                        << "素材库取消全部收藏完成，共处理 1 项";
    QTest::newRow("file library restore") << "files:trash"
                                          << "恢复全部"
                                          << "恢复全部文件库内容"
                                          << "文件库回收站中共有 2 项。确定恢复全部吗？"
                                          << "文件库恢复全部完成，共处理 2 项";
    QTest::newRow("board trash emptied") << "boards:trash"
                                         << "清空回收站"
                                         << "清空灵感板回收站"
                                         << "灵感板回收站中共有 3 项。清空后内容和私有附件将无法恢复，是否继续？"
                                         << "灵感板清空回收站完成，共处理 3 项";
    QTest::newRow("workflow restore") << "workflow:trash"
                                      << "恢复全部"
                                      << "恢复全部设计工作流内容"
                                      << "设计工作流回收站中共有 1 项。确定恢复全部吗？"
                                      << "设计工作流恢复全部完成，共处理 1 项";
}

// Runs one bulk command per row, starting from another place in the tree, and checks the first
// question, the closing status text and the store behind the row.
void TestTreeMenus::bulk_results() {
    QFETCH(QString, key);
    QFETCH(QString, entry);
    QFETCH(QString, first_title);
    QFETCH(QString, first_text);
    QFETCH(QString, status);
    Fixture f;
    f.trashed_files(2);
    f.trashed_boards(3);
    DesignWorkflowRepository* workflow = f->workflow_store();
    workflow->trash_project(workflow->create_project({{"project_name", "废弃"}}));
    // The start must differ from the row clicked; otherwise the later check of current_nav would
    // not show that the command moved there.
    QCOMPARE(f->current_nav, nav_key::ALL);

    // No answers are passed, so the single question of a restore and both questions of emptying a
    // trash get Yes.
    f.choose(key, entry);
    // value(0) yields an empty box when none was shown, so the comparison fails instead of reading
    // past the end of the list.
    QCOMPARE(f->boxes.value(0).title, first_title);
    QCOMPARE(f->boxes.value(0).text, first_text);
    QCOMPARE(f.status(), status);
    // The row of the operation is the current place afterwards, with its page shown.
    QCOMPARE(f->current_nav, key);
    QCOMPARE(f->nav_tree->currentItem(), f->_find_navigation_item(key));
    if (key == nav_key::FILES_TRASH) {
        QCOMPARE(f->content_stack->currentWidget(), f->file_library_page);
        QCOMPARE(f->file_library()->counts().trash, 0);
        // Column 1 of a row is its count. Both restored files must be counted here, which shows
        // that rows other than the clicked one are updated too.
        QCOMPARE(f->_find_navigation_item(nav_key::FILES_ALL)->text(1), QStringLiteral("2"));
    } else if (key == nav_key::BOARDS_TRASH) {
        QCOMPARE(f->content_stack->currentWidget(), f->board_catalog);
        QCOMPARE(f->board_store()->boards(QStringLiteral("trash")).size(), 0);
        QCOMPARE(f->_find_navigation_item(key)->text(1), QStringLiteral("0"));
    } else if (key == nav_key::WORKFLOW_TRASH) {
        QCOMPARE(workflow->counts().value(QStringLiteral("trash")).toInt(), 0);
    } else if (key == nav_key::TRASH) {
        QVERIFY(f->library()->trashed_ids().isEmpty());
        // records_by_id is the window's own copy, so this checks that it was reloaded, beyond the
        // change in the database.
        QCOMPARE(f->records_by_id.value(f.assets[2]).value(QStringLiteral("deleted")).toInt(), 0);
    } else {
        QCOMPARE(f->library()->navigation_counts().value(nav_key::FAVORITE), 0);
        QCOMPARE(f->_find_navigation_item(key)->text(1), QStringLiteral("0"));
    }
}

// The rows the page of `key` shows now.
int page_rows(Fixture& f, const QString& key) {
    if (key.startsWith(QStringLiteral("files:"))) return int(f->file_library_page_widget()->records().size());
    if (key.startsWith(QStringLiteral("boards:"))) return int(f->board_catalog->boards().size());
    if (key.startsWith(QStringLiteral("workflow:"))) {
        auto* center = qobject_cast<WorkflowCenter*>(f->workflow_center);
        // The workflow trash page has one list for projects and one for tasks; the page counts as
        // empty only when both are.
        return center->trash_project_list->topLevelItemCount() + center->trash_task_list->topLevelItemCount();
    }
    return int(f->visible_ids.size());
}

// The command runs on the row of the page that is already on show, so choosing that row again
// does not reload it: the page must still list what its store holds afterwards.
void TestTreeMenus::bulk_refreshes_the_page_on_show_data() {
    // "before" follows from the set-up of the test: 3 boards; 2 files, as one of three is
    // restored; 1 favourite file; 1 project; and 1 trashed and 1 favourite asset of the fixture.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("before");
    QTest::addColumn<QString>("count");  // the header's count afterwards; empty: not checked
    QTest::newRow("board trash emptied") << "boards:trash"
                                         << "清空回收站" << 3 << "0 个灵感板";
    QTest::newRow("board trash restored") << "boards:trash"
                                          << "恢复全部" << 3 << "0 个灵感板";
    QTest::newRow("file trash emptied") << "files:trash"
                                        << "清空回收站" << 2 << "0 项";
    QTest::newRow("file trash restored") << "files:trash"
                                         << "恢复全部" << 2 << "0 项";
    QTest::newRow("file favourites cleared") << "files:favorites"
                                             << "取消全部收藏" << 1 << "0 项";
    QTest::newRow("workflow trash emptied") << "workflow:trash"
                                            << "清空回收站" << 1 << "";
    QTest::newRow("workflow trash restored") << "workflow:trash"
                                             << "恢复全部" << 1 << "";
    QTest::newRow("library trash emptied") << "trash"
                                           << "清空回收站" << 1 << "0 项";
    QTest::newRow("library favourites cleared") << "favorite"
                                                << "取消全部收藏" << 1 << "0 项";
}

void TestTreeMenus::bulk_refreshes_the_page_on_show() {
    QFETCH(QString, key);
    QFETCH(QString, entry);
    QFETCH(int, before);
    QFETCH(QString, count);
    Fixture f;
    const QStringList files = f.trashed_files(3);
    // Taking the first of three files out of the trash and marking it gives both file pages rows:
    // 2 in the trash and 1 among the favourites.
    f->file_library()->restore_files({files[0]});
    f->file_library()->set_favorite({files[0]}, true);
    f.trashed_boards(3);
    DesignWorkflowRepository* workflow = f->workflow_store();
    workflow->trash_project(workflow->create_project({{"project_name", "废弃"}}));
    // Puts the page on show before the command, so the command finds its own row already current.
    f->nav_tree->setCurrentItem(f->_find_navigation_item(key));
    QCOMPARE(f->current_nav, key);
    // Without rows beforehand, the check for 0 rows afterwards would prove nothing.
    QCOMPARE(page_rows(f, key), before);

    f.choose(key, entry);
    // Looks only for the word of completion; the full texts are compared in bulk_results().
    QVERIFY2(f.status().contains(QStringLiteral("完成")), qPrintable(f.status()));
    QCOMPARE(f->current_nav, key);
    QCOMPARE(page_rows(f, key), 0);
    if (!count.isEmpty()) QCOMPARE(f->collection_count->text(), count);
}

// An item can outlive its store row on the page (another window of the same data, a command that
// went around the page): acting on it says the item is gone and the page drops it.
void TestTreeMenus::command_on_a_vanished_item_says_so_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("said");  // the box "title|text", or the status text
    QTest::newRow("board restored") << "boards:trash"
                                    << "restore"
                                    << "恢复灵感板失败|灵感板不存在。";
    QTest::newRow("board renamed") << "boards:trash"
                                   << "rename"
                                   << "重命名灵感板|灵感板不存在。";
    QTest::newRow("file restored") << "files:trash"
                                   << "restore"
                                   << "所选文件已不存在。";
}

void TestTreeMenus::command_on_a_vanished_item_says_so() {
    QFETCH(QString, key);
    QFETCH(QString, action);
    QFETCH(QString, said);
    Fixture f;
    f.trashed_boards(1);
    const QStringList files = f.trashed_files(1);
    f->nav_tree->setCurrentItem(f->_find_navigation_item(key));
    QCOMPARE(page_rows(f, key), 1);
    // Empties the stores behind the page's back. The page still lists its row, which the code
    // below relies on when it takes the first board.
    f->board_store()->empty_trash();
    f->file_library()->empty_trash();
    // Only the rename asks for a text; the name lets it get as far as the missing board.
    f->text_answer = QStringLiteral("新名字");
    f->boxes.clear();

    if (key == nav_key::BOARDS_TRASH) {
        const QString board_id = f->board_catalog->boards().first().value(QStringLiteral("id")).toString();
        // Sends the signal the page uses to ask for an action, so the window's handling runs
        // without a click on a card.
        emit f->board_catalog->action_requested(board_id, action);
        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].title + "|" + f->boxes[0].text, said);
        QCOMPARE(f->collection_count->text(), QStringLiteral("0 个灵感板"));
    } else {
        // The file page reports through the status bar and opens no box, unlike the board
        // commands.
        f->file_library_page_widget()->restore_ids(files);
        QCOMPARE(f.status(), said);
        QVERIFY(f->boxes.isEmpty());
    }
    QCOMPARE(page_rows(f, key), 0);
}

void TestTreeMenus::failed_operation_shows_error_box() {
    Fixture f;
    f.trashed_boards(2);
    // The hook throws just before the commit, with the deletion prepared but not final. The text
    // of the error is what the user should read.
    f->board_store()->set_fault_hook([](const QString& point) {
        if (point == QStringLiteral("empty:before_commit"))
            throw BoardError(QStringLiteral("回收站内容已变化，请刷新后重试。"));
    });
    f.choose(nav_key::BOARDS_TRASH, QStringLiteral("清空回收站"));
    // Two questions, both answered Yes, and then the error box as the third.
    QCOMPARE(f->boxes.size(), 3);
    QCOMPARE(f->boxes[2].title, QStringLiteral("清空回收站失败"));
    QCOMPARE(f->boxes[2].text, QStringLiteral("回收站内容已变化，请刷新后重试。"));
    QCOMPARE(f->boxes[2].icon, QMessageBox::Critical);
    // Both boards must still be in the trash: a failure before the commit leaves nothing half
    // deleted.
    QCOMPARE(f->board_store()->boards(QStringLiteral("trash")).size(), 2);
    // The tree is left as it was: the place did not change.
    QCOMPARE(f->current_nav, nav_key::ALL);
    QVERIFY(!f.status().contains(QStringLiteral("完成")));
}

// Write permission can go between opening the menu and confirming; the run checks again.
void TestTreeMenus::refusal_at_run_time_runs_nothing() {
    Fixture f;
    f->library()->set_writable(false);
    bool ran = false;
    // Calls the operation directly, because in a read-only library the menu would show the entry
    // disabled. The callback only notes that it ran.
    f->_run_bulk_navigation_operation(
        QStringLiteral("素材库"), QStringLiteral("恢复全部"),
        [&ran] {
            ran = true;
            return 0;
        },
        nav_key::TRASH);
    QVERIFY(!ran);
    QCOMPARE(f.status(), QStringLiteral("当前为只读状态，不允许执行此项修改。"));
    // The refusal comes before any question, so the user is not asked to confirm something that
    // cannot be done.
    QVERIFY(f->boxes.isEmpty());
}

QIMU_TEST_MAIN_IN_PARTS(TestTreeMenus)
#include "tst_main_window_tree_menus.moc"
