/*
 * Drives the main window over a fixture library and checks what each place in the navigation
 * shows: the page in content_stack, the header's title and count, the status message and which
 * bars are hidden. Places are reached by clicking tree rows where rows exist, or by calling the
 * window's own handlers and then reading its widgets. Most tests seed the repository before
 * open(), because the window holds records of its own that a later import does not reach until a
 * refresh. Other tests cover the board catalog and resolver, the return from the workflow, board
 * editor and presentation modes, and header consistency after multi-step moves.
 */
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QTreeWidget>
#include <QTest>

#include "app/main_window.h"
#include "app/main_window_boards_library.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "file_library/file_library.h"
#include "library/asset_catalog.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "library_window_fixture.h"
#include "test_parts.h"
#include "views/asset_grid.h"
#include "views/details_panel.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow_ui.h"

using namespace qimu;

namespace {

// Turns records into a set of ids, so comparisons made through it ignore order. Tests that care
// about order look at the list itself.
QSet<qint64> ids_of(const QList<QVariantMap>& records) {
    QSet<qint64> ids;
    for (const QVariantMap& record : records) ids.insert(record.value("id").toLongLong());
    return ids;
}

// Reads the temporary message only. Qt gives an empty string once that message is cleared, so each
// check has to follow its action directly.
QString status_of(const QimuWindow& window) { return window.statusBar()->currentMessage(); }

}  // namespace

// Qt Test calls the private slots one by one and runs a slot once per row of the slot of the same
// name ending in _data. Each test builds its own fixture and window, so no navigation state
// carries over between them.
class TestMainWindowPages : public QObject {
    Q_OBJECT
private slots:
    void catalog_without_folders();
    void catalog_and_resolver();
    void openers_data();
    void openers();
    void file_library_views_data();
    void file_library_views();
    void workflow_page_and_return();
    void return_without_outside_place_goes_to_all();
    void board_editor_chrome_mode();
    void presentation_leaves_normal_state();
    void ai_image_placeholders();
    void workflow_notification_without_tray();
    void header_names_the_place_shown_data();
    void header_names_the_place_shown();
};

// An asset that lies in no folder must still be in the records, while both folder containers stay
// empty because the library has no folder at all.
void TestMainWindowPages::catalog_without_folders() {
    test::LibraryFixture lib;
    const qint64 a = lib.add("a.png");
    auto w = lib.open();
    const AssetCatalogSnapshot snapshot = w->_board_asset_catalog();
    QCOMPARE(ids_of(snapshot.records), QSet<qint64>{a});
    QVERIFY(snapshot.folders.isEmpty());
    QVERIFY(snapshot.folder_assets.isEmpty());
}

// Checks the two things boards get from the window: a snapshot of the whole library and a lookup
// for a single id. The folders are bags with totes inside it, and belts beside it; a lies in bags,
// b and the trashed asset in totes, and loose in none.
void TestMainWindowPages::catalog_and_resolver() {
    test::LibraryFixture lib;
    const qint64 bags = lib.repo->create_folder("包");
    const qint64 totes = lib.repo->create_folder("托特", bags);
    const qint64 belts = lib.repo->create_folder("腰带");
    const qint64 a = lib.add("a.png", {}, bags);
    const qint64 b = lib.add("b.png", {}, totes);
    const qint64 trashed = lib.add("c.png", {}, totes);
    const qint64 loose = lib.add("d.png");
    // Trashed before the window opens, so the window loads the asset as already deleted.
    lib.repo->move_to_trash({trashed});
    auto w = lib.open();

    // The first call returns a provider, and the second pair of parentheses runs it to get the
    // snapshot.
    const AssetCatalogSnapshot snapshot = w->board_asset_catalog_provider()();
    // The trashed asset is missing here, although the folder sets below still contain it. Code
    // that walks folder_assets can therefore meet ids that have no entry in records.
    QCOMPARE(ids_of(snapshot.records), (QSet<qint64>{a, b, loose}));
    QCOMPARE(snapshot.records.first().value("id").toLongLong(), loose);  // id descending
    QVERIFY(snapshot.records.first().contains("folder_display"));
    QList<qint64> folder_ids;
    for (const QVariantMap& folder : snapshot.folders) folder_ids << folder.value("id").toLongLong();
    // The folders were created as bags, totes, belts. The expected order puts both top-level
    // folders before the nested one.
    QCOMPARE(folder_ids, (QList<qint64>{bags, belts, totes}));
    // A folder's set takes in its subfolders: bags holds a directly and gains b and the trashed
    // asset from totes.
    QCOMPARE(snapshot.folder_assets.value(bags), (QSet<qint64>{a, b, trashed}));
    QCOMPARE(snapshot.folder_assets.value(totes), (QSet<qint64>{b, trashed}));
    // value() also returns an empty set for a missing key, so contains() is needed to prove that
    // an empty folder has an entry of its own.
    QVERIFY(snapshot.folder_assets.contains(belts));
    QVERIFY(snapshot.folder_assets.value(belts).isEmpty());

    // A second builder, run straight on the repository, has to agree with the window's snapshot.
    // The records are compared as lists, so their order counts too.
    const AssetCatalogSnapshot reference = build_asset_catalog_per_folder(*lib.repo, lib.repo->all_records());
    QCOMPARE(reference.folder_assets, snapshot.folder_assets);
    QCOMPARE(reference.records, snapshot.records);

    // Unlike the snapshot's records, the resolver does answer for a trashed asset and marks it
    // with deleted = 1. A board card can then tell a trashed asset from an id that is not known,
    // which gives no value.
    const AssetResolver resolve = w->board_asset_resolver();
    const std::optional<QVariantMap> gone = resolve(trashed);
    QVERIFY(gone.has_value());
    QCOMPARE(gone->value("deleted").toLongLong(), 1);
    // The record handed out carries the thumbnail path worked out from the asset's id and the
    // repository's thumbnail directory.
    QCOMPARE(gone->value("thumb_path").toString(), thumbnail_path(trashed, lib.repo->thumb_dir));
    QVERIFY(!resolve(9999).has_value());
    // Imported behind the window's back: unknown until the next refresh.
    const qint64 late = lib.add("late.png");
    QVERIFY(!resolve(late).has_value());
    // Asking for a catalog finds the new asset although this test calls no refresh, while the
    // resolver just above did not know it.
    QVERIFY(ids_of(w->_board_asset_catalog().records).contains(late));
    // A copy: changing it leaves the window's record alone.
    std::optional<QVariantMap> copy = resolve(a);
    copy->insert("name", "changed");
    // The expected name is the imported file name without its extension: a.png became "a".
    QCOMPARE(w->records_by_id.value(a).value("name").toString(), QString("a"));
}

// Each row gives a navigation key, the header's title and count, the object name of the page
// expected in content_stack, and the complete status message. The counts are those of a library
// with one image and nothing made on these pages, so the PPT workbench is expected to show one
// project from the start.
void TestMainWindowPages::openers_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("status");
    QTest::newRow("ai image") << "ai:image"
                              << "AI生图"
                              << "本地演示 / Gemini"
                              << "aiImageChatWorkbench"
                              << "AI生图工作台已打开";
    QTest::newRow("ai analysis") << "ai:analysis"
                                 << "AI分析"
                                 << "本地演示"
                                 << "aiAnalysisCenter"
                                 << "AI分析中心已打开（本地演示，不连接外部 API）";
    QTest::newRow("ai ppt") << "ai:ppt"
                            << "AI PPT 工作台"
                            << "1 个项目"
                            << "aiPptWorkbench"
                            << "AI PPT 工作台已打开";
    QTest::newRow("pattern sheets") << "workflow:pattern-sheet"
                                    << "版单制作表"
                                    << "0 张"
                                    << "patternSheetPage"
                                    << "版单制作表已打开 · A4横向";
}

// Opens one place per row and checks everything that has to change with it, then goes back to the
// library to see that the hidden bars return.
void TestMainWindowPages::openers() {
    QFETCH(QString, key);
    QFETCH(QString, title);
    QFETCH(QString, count);
    QFETCH(QString, page);
    QFETCH(QString, status);
    test::LibraryFixture lib;
    lib.add("a.png");
    auto w = lib.open();
    // The AI pages have their rows under "AI创作中心".
    if (key.startsWith("ai:")) QVERIFY(w->_find_navigation_item(key));
    // Through the tree where it has the row, else through the dispatch the tree and history use.
    if (w->_find_navigation_item(key)) {
        test::click_row(*w, key);
    } else {
        // _apply_current_view takes no argument, so the place has to be put into current_nav
        // before the call.
        w->current_nav = key;
        w->_apply_current_view();
    }
    QCOMPARE(w->current_nav, key);
    // The place is also stored at once, under last_navigation, and not just kept in the window.
    QCOMPARE(lib.stored("last_navigation"), key);
    QCOMPARE(w->collection_title->text(), title);
    QCOMPARE(w->collection_count->text(), count);
    QCOMPARE(w->content_stack->currentWidget()->objectName(), page);
    QCOMPARE(status_of(*w), status);
    // These pages hide the toolbar, the quick note bar and the details but keep the sidebar and
    // the header. isHidden() reports explicit hiding, so it also works when the window itself is
    // not on screen, where isVisible() would be false for each child.
    QVERIFY(w->main_toolbar->isHidden());
    QVERIFY(w->quick_note_bar->isHidden());
    QVERIFY(w->details->isHidden());
    QVERIFY(!w->sidebar->isHidden());
    QVERIFY(!w->collection_header->isHidden());

    // A library place brings the chrome back.
    test::click_row(*w, "all");
    QVERIFY(!w->main_toolbar->isHidden());
    QVERIFY(!w->quick_note_bar->isHidden());
    // The library views sit together in view_stack, which is itself one page of content_stack.
    QCOMPARE(w->content_stack->currentWidget(), w->view_stack);
}

// The test imports two files, one in a category and one without. That gives 2 for all files, 1 for
// the category, 1 for uncategorized and 0 for the trash. An unknown key after "files:" falls back
// to all files, hence 2. The category's id exists only at run time, so its row carries @cat, which
// the test replaces.
void TestMainWindowPages::file_library_views_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("count");
    QTest::newRow("all") << "files:all"
                         << "2 项";
    QTest::newRow("category") << "files:category:@cat"
                              << "1 项";
    QTest::newRow("uncategorized") << "files:uncategorized"
                                   << "1 项";
    QTest::newRow("malformed key shows all") << "files:bogus"
                                             << "2 项";
    QTest::newRow("trash") << "files:trash"
                           << "0 项";
}

// Fills the file library through its repository after the window is open, then opens the page by
// key and checks the count in both the header and the status bar.
void TestMainWindowPages::file_library_views() {
    QFETCH(QString, key);
    QFETCH(QString, count);
    test::LibraryFixture lib;
    auto w = lib.open();
    FileLibraryRepository* files = w->file_library();
    QVERIFY(files);
    const QString category = files->create_category("图纸");
    const QString first = test::write_file(lib.root.file("in/size-chart.txt"), "one");
    const QString second = test::write_file(lib.root.file("in/plan.txt"), "two");
    files->import_files({first}, category);
    files->import_files({second});
    // Keys without @cat pass through unchanged.
    key.replace("@cat", category);

    w->_open_file_library_page(key);
    QCOMPARE(w->current_nav, key);
    QCOMPARE(w->content_stack->currentWidget(), w->file_library_page);
    QCOMPARE(w->collection_count->text(), count);
    // section() takes the text before the first space, so "2 项" gives "2" and the expected message
    // is "显示 2 个文件".
    QCOMPARE(status_of(*w), QStringLiteral("显示 %1 个文件").arg(count.section(' ', 0, 0)));
    QVERIFY(w->main_toolbar->isHidden());
    // The quick note bar stays here, unlike on the AI and pattern sheet pages, which hide it
    // together with the toolbar.
    QVERIFY(!w->quick_note_bar->isHidden());
    QVERIFY(w->details->isHidden());

    // The tree rebuild after a file library change keeps the place and recounts.
    files->import_files({test::write_file(lib.root.file("in/extra.txt"), "three")});
    w->_refresh_file_library_navigation();
    // A key without a row in the tree has nothing to select, so the check is limited to keys that
    // have one.
    if (w->_find_navigation_item(key)) {
        QCOMPARE(w->current_nav, key);
        QCOMPARE(w->nav_tree->currentItem(), w->_find_navigation_item(key));
    }
}

// Leaves a folder with one of its two assets selected, moves through two workflow sections, and
// expects the return to bring back the folder, its title, its page and the selection.
void TestMainWindowPages::workflow_page_and_return() {
    test::LibraryFixture lib;
    const qint64 folder = lib.repo->create_folder("样品");
    const qint64 a = lib.add("a.png", {}, folder);
    lib.add("b.png", {}, folder);
    auto w = lib.open();
    test::click_row(*w, "folder:" + QString::number(folder));
    // Selecting one asset of two makes the later check meaningful: a return that selected nothing,
    // or the whole folder, would fail it.
    w->grid->set_selected_ids({a}, true);

    test::click_row(*w, nav_key::WORKFLOW_TASKS);
    QCOMPARE(w->current_nav, nav_key::WORKFLOW_TASKS);
    QCOMPARE(w->content_stack->currentWidget(), w->workflow_center);
    QCOMPARE(status_of(*w), QString("设计工作流已打开"));
    // The workflow keeps the main toolbar and hides only the details, so its set of bars differs
    // from that of the AI pages.
    QVERIFY(!w->main_toolbar->isHidden());
    QVERIFY(w->details->isHidden());
    // Moving inside the workflow area keeps the place it was entered from.
    test::click_row(*w, nav_key::WORKFLOW_COMPLETED);

    // The last section clicked was the completed one, yet the return goes to the folder. The place
    // is recorded on entering the workflow area, not on each move within it.
    w->_return_from_workflow();
    QCOMPARE(w->current_nav, "folder:" + QString::number(folder));
    QCOMPARE(w->collection_title->text(), QString("样品"));
    QCOMPARE(w->content_stack->currentWidget(), w->view_stack);
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{a});
    QCOMPARE(w->nav_tree->currentItem(), w->_find_navigation_item(w->current_nav));
}

// Covers three saved states that cannot be used for a return: an empty one, one that points back
// into the workflow, and one that names a folder this library does not have. Each has to end at
// "all".
void TestMainWindowPages::return_without_outside_place_goes_to_all() {
    test::LibraryFixture lib;
    const qint64 a = lib.add("a.png");
    auto w = lib.open();
    for (const QVariantMap& saved :
         {QVariantMap{}, QVariantMap{{"nav", "workflow:tasks"}, {"selected_ids", QVariantList{a}}},
          QVariantMap{{"nav", "folder:4242"}, {"selected_ids", QVariantList{a}}}}) {
        // Set directly on the window, so that each loop pass starts from exactly the state under
        // test.
        w->_workflow_return_state = saved;
        w->_open_workflow_page(nav_key::WORKFLOW_TASKS);
        w->_return_from_workflow();
        QCOMPARE(w->current_nav, QString("all"));
        // The saved selection is dropped together with its place, although asset a exists and
        // could be selected under "all".
        QVERIFY(w->grid->selected_ids().isEmpty());
    }
}

// Switches the board editor mode on and off. Both directions have to cover the same four bars, or
// one would stay hidden after the editor closes.
void TestMainWindowPages::board_editor_chrome_mode() {
    test::LibraryFixture lib;
    auto w = lib.open();
    w->_set_board_editor_mode(true);
    // The mode also raises a flag that blocks shortcuts, and it has to fall again when the mode
    // ends.
    QVERIFY(w->_board_editor_shortcuts_blocked);
    // The casts give the four different widget classes one common type, which the braced list
    // needs in order to be looped over.
    for (QWidget* chrome : {static_cast<QWidget*>(w->sidebar), static_cast<QWidget*>(w->main_toolbar),
                            static_cast<QWidget*>(w->collection_header), static_cast<QWidget*>(w->quick_note_bar)}) {
        QVERIFY(chrome->isHidden());
    }
    QVERIFY(w->details->isHidden());
    w->_set_board_editor_mode(false);
    QVERIFY(!w->_board_editor_shortcuts_blocked);
    for (QWidget* chrome : {static_cast<QWidget*>(w->sidebar), static_cast<QWidget*>(w->main_toolbar),
                            static_cast<QWidget*>(w->collection_header), static_cast<QWidget*>(w->quick_note_bar)}) {
        QVERIFY(!chrome->isHidden());
    }
}

// A presentation started from a maximized window must end in the normal state: neither full
// screen, nor maximized, nor minimized.
void TestMainWindowPages::presentation_leaves_normal_state() {
    test::LibraryFixture lib;
    auto w = lib.open();
    w->showMaximized();
    // The window system may apply state changes later, so QTRY_VERIFY keeps processing events
    // until the condition holds or its time runs out.
    QTRY_VERIFY(w->isMaximized());
    w->_board_presentation_changed(true);
    QTRY_VERIFY(w->isFullScreen());
    QVERIFY(w->menuBar()->isHidden());
    QVERIFY(w->main_toolbar->isHidden());
    // The first pane of the splitter is hidden along with the menu bar and the toolbar, and all
    // three have to come back afterwards.
    QVERIFY(w->workspace_splitter->widget(0)->isHidden());
    w->_board_presentation_changed(false);
    QTRY_VERIFY(!w->isFullScreen());
    QVERIFY(!w->isMaximized());
    QVERIFY(!w->isMinimized());
    QVERIFY(!w->menuBar()->isHidden());
    QVERIFY(!w->main_toolbar->isHidden());
    QVERIFY(!w->workspace_splitter->widget(0)->isHidden());
}

// The message is built from the caller's text followed by a fixed sentence. When saving an image,
// that text starts with the image's title in quotation marks.
void TestMainWindowPages::ai_image_placeholders() {
    test::LibraryFixture lib;
    auto w = lib.open();
    w->_ai_image_placeholder("从素材库选择参考图");
    QCOMPARE(status_of(*w), QString("从素材库选择参考图接口已预留，将在后续模型接入阶段启用"));
    w->_save_ai_image_to_library({{"title", "秋季托特"}});
    QCOMPARE(status_of(*w), QString("“秋季托特”保存到素材库接口已预留，将在后续模型接入阶段启用"));
    // Once the repository refuses writes, the same save call answers with the read-only message,
    // so the write check comes before the placeholder message.
    w->library()->set_writable(false);
    w->_save_ai_image_to_library({{"title", "秋季托特"}});
    QCOMPARE(status_of(*w), QString("当前为只读状态，不允许执行此项修改。"));
}

// A notification appears in the status bar as title and text joined by a full-width colon: 待办提醒
// and 打样确认 give "待办提醒：打样确认".
void TestMainWindowPages::workflow_notification_without_tray() {
    test::LibraryFixture lib;
    auto w = lib.open();
    w->_show_workflow_notification("待办提醒", "打样确认");
    QCOMPARE(status_of(*w), QString("待办提醒：打样确认"));
    // The tray object must be null exactly when the system offers no tray. Written as an equality,
    // the check holds on desktops with a tray and on those without one.
    QCOMPARE(w->workflow_tray == nullptr, !QSystemTrayIcon::isSystemTrayAvailable());
}

void TestMainWindowPages::header_names_the_place_shown_data() {
    // Where the user is ("board": a board open in the editor), what happens, and the place then
    // shown with the header's name and count for it. The library holds a.png in the folder 旧款;
    // the workflow holds nothing.
    QTest::addColumn<QString>("start");
    // Steps run in order. "counter:" with a label clicks that dashboard button, "back" clicks the
    // back button, "locate" asks for the asset from the board page, "row:" with a key clicks a
    // tree row, and "delete folder" removes the folder and refreshes.
    QTest::addColumn<QStringList>("steps");
    // A key of "folder" is swapped for the real folder key in the test, since the folder's id is
    // not known here.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("count");
    const QString home = nav_key::WORKFLOW_HOME;
    QTest::newRow("今日待办 on the workflow home")
        << home << QStringList{"counter:今日待办"} << nav_key::WORKFLOW_TODAY << "今日任务"
        << "0 项";
    // Shares its target with the row above: today's open and today's finished counters both lead
    // to the section titled 今日任务. The header follows the section and not the counter's label.
    QTest::newRow("今日已完成") << home << QStringList{"counter:今日已完成"} << nav_key::WORKFLOW_TODAY << "今日任务"
                                << "0 项";
    QTest::newRow("已逾期") << home << QStringList{"counter:已逾期"} << nav_key::WORKFLOW_OVERDUE << "已逾期"
                            << "0 项";
    QTest::newRow("本周到期") << home << QStringList{"counter:本周到期"} << nav_key::WORKFLOW_WEEK << "本周任务"
                              << "0 项";
    QTest::newRow("正在打板") << home << QStringList{"counter:正在打板"} << nav_key::WORKFLOW_PROJECTS << "打板进度"
                              << "0 项";
    QTest::newRow("等待工厂反馈") << home << QStringList{"counter:等待工厂反馈"} << nav_key::WORKFLOW_TASKS
                                  << "我的待办"
                                  << "0 项";
    QTest::newRow("本月完成") << home << QStringList{"counter:本月完成"} << nav_key::WORKFLOW_COMPLETED << "已完成项目"
                              << "0 项";
    // The workflow home has no count, so the text left by the counter's section must be cleared on
    // the way back.
    QTest::newRow("back from a counter's section")
        << home << QStringList{"counter:今日待办", "back"} << home << "工作流首页"
        << "";
    QTest::newRow("a board's card located in the library")
        << "board" << QStringList{"locate"} << nav_key::ALL << "全部包款"
        << "1 项";
    // The history still leads to the folder after its deletion. The header keeps the name 旧款 and
    // shows 0, as no rows are left.
    QTest::newRow("back to a folder deleted meanwhile")
        << "folder" << QStringList{"row:all", "delete folder", "back"} << "folder"
        << "旧款"
        << "0 项";
}

// The header names the place whose rows are shown, also when the page itself moved there.
void TestMainWindowPages::header_names_the_place_shown() {
    QFETCH(QString, start);
    QFETCH(QStringList, steps);
    QFETCH(QString, key);
    QFETCH(QString, title);
    QFETCH(QString, count);
    test::LibraryFixture lib;
    const qint64 folder = lib.repo->create_folder("旧款");
    const qint64 asset = lib.add("a.png", {}, folder);
    const QString folder_key = nav_key::FOLDER_PREFIX + QString::number(folder);
    if (key == "folder") key = folder_key;
    auto w = lib.open();
    if (start == "board") {
        const QString board = w->board_store()->create_board("托特");
        w->board_commands->_open_board(board);
        QCOMPARE(w->content_stack->currentWidget(), w->board_workspace_page());
    } else {
        test::click_row(*w, start == "folder" ? folder_key : start);
    }
    for (const QString& step : std::as_const(steps)) {
        if (step.startsWith("counter:")) {
            auto* center = qobject_cast<WorkflowCenter*>(w->workflow_center);
            QVERIFY(center);
            QPushButton* counter = nullptr;
            for (QPushButton* button : std::as_const(center->dashboard->stat_buttons)) {
                // A counter's text has its label after the first line break, so a button reading
                // "0\n今日待办" yields 今日待办. The step yields the same from "counter:今日待办" by taking
                // what follows the first colon.
                if (button->text().section('\n', 1) == step.section(':', 1)) counter = button;
            }
            QVERIFY2(counter, qPrintable(step));
            counter->click();
        } else if (step == "back") {
            w->navigation_back_button->click();
        } else if (step == "locate") {
            // Emits the board page's own signal, so the window's connection to it is tested along
            // with the move.
            emit w->board_workspace_page()->locate_asset_requested(asset);
        } else if (step.startsWith("row:")) {
            // Everything after the first colon is kept, so a key that itself contains a colon
            // would arrive whole.
            test::click_row(*w, step.section(':', 1));
        } else if (step == "delete folder") {
            // The folder is deleted in the repository, behind the window. The refresh is what lets
            // the window find out.
            lib.repo->delete_folder(folder);
            w->refresh_library();
        } else {
            // A misspelt step fails the row instead of being skipped, which could let it pass
            // without having done anything.
            QFAIL(qPrintable(step));
        }
    }
    QCOMPARE(w->current_nav, key);
    QCOMPARE(w->collection_title->text(), title);
    QCOMPARE(w->collection_count->text(), count);
    // The selected row is compared only if the place has one.
    if (QTreeWidgetItem* row = w->_find_navigation_item(key)) QCOMPARE(w->nav_tree->currentItem(), row);
    // The workflow page keeps a section of its own, and it has to agree with the window's
    // current_nav.
    if (key.startsWith("workflow:")) {
        QCOMPARE(qobject_cast<WorkflowCenter*>(w->workflow_center)->current_section, key);
    }
}

// The test class is declared in a .cpp file, so the moc file for its Q_OBJECT has to be included
// after it.
QIMU_TEST_MAIN_IN_PARTS(TestMainWindowPages)
#include "tst_main_window_pages.moc"
