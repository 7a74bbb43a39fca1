/*
 * Runs the file library inside the main window and checks that the navigation tree, the page and
 * the window's header agree on what is listed. Fixture fills a library through a repository of its
 * own, closes it, and then opens a window over the same data root. The tests then act through tree
 * rows, page filters and window handlers, and compare the page's records with its heading, its
 * count and the header. Searches and the check for outside changes finish later, so those tests
 * wait for the timer or the signal before comparing. The largest test reads its user actions as
 * step words from a table.
 */
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QSignalSpy>
#include <QTest>

#include "app/main_window.h"
#include "file_library/file_library.h"
#include "file_library/file_library_page.h"
#include "test_support.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

// The using line for _application_state_changed makes it callable from the tests, which stand in
// for the desktop activating the application.
struct Window : QimuWindow {
    using QimuWindow::_application_state_changed;
    using QimuWindow::QimuWindow;

    // Answers for the tree's commands: the name typed, and Yes to every question.
    std::optional<QString> text_answer;
    // Ignores what is asked and returns text_answer, which is empty until a test sets it. A rename
    // step therefore has to set the name first.
    std::optional<QString> _ask_command_text(const QString&, const QString&, const QString&) override {
        return text_answer;
    }
    // QMessageBox::button() returns null when the box has no Yes button, so this works as a yes
    // only for boxes that offer one.
    QAbstractButton* _exec_command_box(QMessageBox& box) override { return box.button(QMessageBox::Yes); }
};

// Every test and every data row builds its own, so moves, renames and deletions don't carry over.
// The window is declared after the root and is therefore destroyed before it, while its files
// still exist.
struct Fixture {
    test::TempDataRoot root;
    std::unique_ptr<Window> window;
    QString category;
    // In the order of import: a.txt is 0, b.txt 1, c.txt 2 and, when present, d.txt 3.
    QStringList ids;

    // With `more`, the category also holds d.txt, which is in the trash, and c.txt has been opened.
    explicit Fixture(bool more = false) {
        {
            // Both callbacks are empty, so whatever the repository hands to them, also during
            // open_file() below, has no effect outside the test.
            FileLibraryRepository seed(
                root.path(), true, {}, [](const QString&) {}, [](const QString&) {});
            category = seed.create_category("版型");
            QStringList names = {"a.txt", "b.txt", "c.txt"};
            if (more) names << "d.txt";
            for (const QString& name : std::as_const(names)) {
                const QString source = test::write_file(root.file("sources/" + name), name.toUtf8());
                // Compares names as text: "a.txt" and "b.txt" sort before "c.txt" and get no
                // category, while "c.txt" and "d.txt" go into 版型.
                ids << seed.import_files({source}, name >= "c.txt" ? category : QString()).imported_ids;
            }
            seed.set_favorite({ids[0]}, true);
            if (more) {
                // Trashed after its import into the category, so d.txt can show whether a list of
                // 版型 wrongly includes deleted files.
                seed.trash_files({ids[3]});
                seed.open_file(ids[2]);
            }
            // Closed before the window opens its own library over the same root, so the two don't
            // have it open together.
            seed.close();
        }
        QimuWindowOptions options;
        options.data_root = root.path();
        window = std::make_unique<Window>(QString(), nullptr, options);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) qWarning("window not exposed");
        FileLibraryPage* page = window->file_library_page_widget();
        // The page's own dialogs go through this function, not through Window's override. Null
        // means that no button was pressed, and no modal box can hold up a test.
        page->dialogs().run_box = [](QMessageBox&) -> QAbstractButton* { return nullptr; };
    }
    // Closes the window while the data root is still there, since closing may write a pending
    // edit.
    ~Fixture() {
        if (window) window->close();
    }

    FileLibraryPage* page() const { return window->file_library_page_widget(); }
    QString status() const { return window->statusBar()->currentMessage(); }
    // The row of a file-library view or category (the section's own row only folds).
    QTreeWidgetItem* row(const QString& key) const {
        for (QTreeWidgetItemIterator it(window->nav_tree); *it; ++it) {
            // The section row carries the same key as the row of all files, so the kind has to be
            // compared too; the key alone would find the section first.
            if ((*it)->data(0, NAV_KEY_ROLE).toString() == key &&
                (*it)->data(0, NAV_KIND_ROLE).toString() != nav_kind::FILE_LIBRARY_ROOT) {
                return *it;
            }
        }
        // Callers that use the result directly rely on the row being there; open() checks it.
        return nullptr;
    }
    void open(const QString& key) {
        QTreeWidgetItem* item = row(key);
        // A failed check leaves only this helper. The test is marked as failed, but its body goes
        // on after the call.
        QVERIFY2(item, qPrintable(key));
        // Selecting the row is what navigates. The tree emits no change for a row that is already
        // current.
        window->nav_tree->setCurrentItem(item);
    }
};

}  // namespace

class TestMainWindowFileLibrary : public QObject {
    Q_OBJECT
private slots:
    void rows_open_the_page_data();
    void rows_open_the_page();
    void files_dropped_on_a_category_are_imported();
    void files_dragged_onto_a_category_move();
    void activation_reports_files_changed_outside();
    void close_writes_the_pending_edit();
    void header_counts_what_the_list_shows_data();
    void header_counts_what_the_list_shows();
    void heading_names_what_is_listed_data();
    void heading_names_what_is_listed();
};

// Counts for the plain fixture: a.txt and b.txt have no category, which gives 2, a.txt is the one
// favourite, c.txt is alone in 版型, and the trash is empty.
void TestMainWindowFileLibrary::rows_open_the_page_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("view");
    QTest::addColumn<int>("count");
    QTest::newRow("all") << "files:all"
                         << "all" << 3;
    QTest::newRow("uncategorized") << "files:uncategorized"
                                   << "uncategorized" << 2;
    QTest::newRow("favourites") << "files:favorites"
                                << "favorites" << 1;
    QTest::newRow("trash") << "files:trash"
                           << "trash" << 0;
    // A placeholder: the real key contains an id that exists only once the fixture has created the
    // category.
    QTest::newRow("category") << "category"
                              << "category" << 1;
}

void TestMainWindowFileLibrary::rows_open_the_page() {
    QFETCH(QString, key);
    QFETCH(QString, view);
    QFETCH(int, count);
    Fixture f;
    if (key == "category") key = nav_key::FILE_CATEGORY_PREFIX + f.category;
    f.open(key);
    QCOMPARE(f.window->content_stack->currentWidget(), f.page());
    QCOMPARE(f.page()->current_view(), view);
    // Compared with the row's own text, so the heading must match whatever the tree calls the
    // place.
    QCOMPARE(f.page()->title_label()->text(), f.row(key)->text(0));
    QCOMPARE(f.page()->records().size(), count);
    QCOMPARE(f.window->collection_count->text(), QStringLiteral("%1 项").arg(count));
    QCOMPARE(f.status(), QStringLiteral("显示 %1 个文件").arg(count));
}

void TestMainWindowFileLibrary::files_dropped_on_a_category_are_imported() {
    Fixture f;
    f.open(nav_key::FILES_ALL);
    const QString dropped = test::write_file(f.root.file("desk/new.pdf"), "%PDF-1.4 not really");
    // Called with the path directly, which leaves out the drag events and tests what the window
    // does with a drop.
    f.window->_import_files_into_file_library({dropped}, f.category);
    const QList<QVariantMap> in_category = f.window->file_library()->files("category", FileQuery{f.category});
    // c.txt was already there, and the new file makes two.
    QCOMPARE(in_category.size(), 2);
    // The page shows all files, so it goes from 3 to 4 without being opened again.
    QCOMPARE(f.page()->records().size(), 4);
    QCOMPARE(f.status(), "已导入 1 个文件；原文件保持不变");
    // Importing copies: the file on the desk must still exist.
    QVERIFY(QFileInfo::exists(dropped));
    // The tree is rebuilt after the import: the header and the current row stay on "全部文件",
    // not on the section row that carries the same key.
    QCOMPARE(f.window->nav_tree->currentItem(), f.row(nav_key::FILES_ALL));
    // row() is called again here because a rebuild can replace the items, so a pointer from before
    // the import couldn't be used.
    QCOMPARE(f.window->collection_title->text(), f.row(nav_key::FILES_ALL)->text(0));
}

void TestMainWindowFileLibrary::files_dragged_onto_a_category_move() {
    Fixture f;
    f.open(nav_key::FILES_UNCATEGORIZED);
    QCOMPARE(f.page()->records().size(), 2);
    // a.txt gains a category and so leaves the list of files without one: 2 becomes 1, with b.txt
    // left.
    f.window->_move_managed_files_from_drop({f.ids[0]}, f.category);
    QCOMPARE(f.window->file_library()->file(f.ids[0])->value("category_id").toString(), f.category);
    QCOMPARE(f.page()->records().size(), 1);
    QCOMPARE(f.window->collection_count->text(), "1 项");
}

void TestMainWindowFileLibrary::activation_reports_files_changed_outside() {
    Fixture f;
    f.open(nav_key::FILES_ALL);
    const QString copy = f.window->file_library()->file(f.ids[1])->value("storage_path").toString();
    // Overwrites the library's stored copy, not the source it was imported from.
    test::write_file(copy, "changed in another program");
    // Created before the check starts, so the signal can't slip by unseen.
    QSignalSpy finished(f.page(), &FileLibraryPage::external_refresh_finished);
    f.window->_application_state_changed(Qt::ApplicationActive);
    // The check finishes after the call has returned. wait() runs the event loop until the signal
    // comes and gives up after ten seconds.
    QVERIFY(finished.wait(10000));
    QCOMPARE(f.status(), "已更新 1 个外部修改文件");
    // Not on the page: nothing is walked.
    f.window->nav_tree->setCurrentItem(f.window->_find_navigation_item("all"));
    QVERIFY(f.window->content_stack->currentWidget() != f.page());
    // Forgets the first signal, so the final count covers only the second activation.
    finished.clear();
    f.window->_application_state_changed(Qt::ApplicationActive);
    // Gives a check that was started late the chance to show itself; without this, a count of 0
    // would prove little.
    QVERIFY(test::drain_events());
    QVERIFY(!f.page()->external_refresh_running());
    QCOMPARE(finished.count(), 0);
}

void TestMainWindowFileLibrary::close_writes_the_pending_edit() {
    Fixture f;
    f.open(nav_key::FILES_ALL);
    const QModelIndex row = f.page()->model()->index(f.page()->model()->row_of(f.ids[1]));
    f.page()->file_list()->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect);
    auto* name = f.page()->details_panel()->findChild<QLineEdit*>("fileDetailName");
    name->setText("关窗前改名");
    // setText() doesn't emit editingFinished(), so the end of the edit is announced by hand.
    emit name->editingFinished();
    // Makes sure the edit is still unwritten. Had it been saved already, the close would prove
    // nothing.
    QVERIFY(f.page()->details_panel()->has_pending());
    QVERIFY(f.window->close());
    // A second repository reads the name from the data root, so the result can't come from the
    // window's memory.
    FileLibraryRepository reopened(f.root.path());
    QCOMPARE(reopened.file(f.ids[1])->value("display_name").toString(), "关窗前改名");
}

void TestMainWindowFileLibrary::header_counts_what_the_list_shows_data() {
    QTest::addColumn<QString>("search");
    QTest::addColumn<bool>("favorites_only");
    QTest::addColumn<bool>("category");
    QTest::addColumn<int>("listed");
    QTest::newRow("a search") << "b.txt" << false << false << 1;
    QTest::newRow("a search that finds nothing") << "zzz" << false << false << 0;
    QTest::newRow("仅收藏") << "" << true << false << 1;
    QTest::newRow("a category") << "" << false << true << 1;
    // The conditions are combined: a.txt is the favourite and also matches the search.
    QTest::newRow("仅收藏 and a search") << "a.txt" << true << false << 1;
    // The only favourite has no category and 版型 holds only c.txt, so nothing meets both
    // conditions.
    QTest::newRow("仅收藏 in a category") << "" << true << true << 0;
}

// The window's header counts what the page's list shows, after the search and the filters, as the
// page's own heading does.
void TestMainWindowFileLibrary::header_counts_what_the_list_shows() {
    QFETCH(QString, search);
    QFETCH(bool, favorites_only);
    QFETCH(bool, category);
    QFETCH(int, listed);
    Fixture f;
    f.open(nav_key::FILES_ALL);
    QCOMPARE(f.window->collection_count->text(), "3 项");
    FileLibraryPage* page = f.page();
    if (category) {
        QComboBox* filter = page->category_filter();
        // Found by the id kept as item data, not by the shown name.
        filter->setCurrentIndex(filter->findData(f.category));
    }
    // A click toggles the box, which is why a second click further down takes the filter back.
    if (favorites_only) page->favorites_box()->click();
    if (!search.isEmpty()) {
        QTest::keyClicks(page->search_field(), search);
        // The search runs when its timer ends. Before that the list still shows the old result.
        QTRY_VERIFY(!page->search_timer()->isActive());
    }
    QCOMPARE(page->model()->rowCount(), listed);
    QCOMPARE(page->count_label()->text(), QStringLiteral("%1 项").arg(listed));
    QCOMPARE(f.window->collection_count->text(), QStringLiteral("%1 项").arg(listed));

    // Taking the search and the filters back counts all again.
    page->search_field()->clear();
    QTRY_VERIFY(!page->search_timer()->isActive());
    if (favorites_only) page->favorites_box()->click();
    // Entry 0 stands for all categories.
    if (category) page->category_filter()->setCurrentIndex(0);
    QCOMPARE(page->model()->rowCount(), 3);
    QCOMPARE(f.window->collection_count->text(), "3 项");
}

void TestMainWindowFileLibrary::heading_names_what_is_listed_data() {
    // The row picked first ("category" for the row of 版型), what the user does then, and the name
    // and number of what the list shows. The files: a.txt (a favourite) and b.txt without a
    // category, c.txt (opened once) in 版型, d.txt of 版型 in the trash.
    QTest::addColumn<QString>("place");
    // Each step is one user action, run in order. A word before a colon names the action and the
    // rest is its argument: "filter:版型" picks 版型 in the filter box.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<int>("listed");
    const QString category = QStringLiteral("category");
    // Choosing a category leaves the trash: the 1 is c.txt, not the deleted d.txt. Both lists have
    // one file, so the heading is what tells them apart.
    QTest::newRow("a category chosen in 回收站") << "files:trash" << QStringList{"filter:版型"} << "分类文件" << 1;
    QTest::newRow("a category chosen in 全部文件") << "files:all" << QStringList{"filter:版型"} << "分类文件" << 1;
    QTest::newRow("a category chosen in 收藏") << "files:favorites" << QStringList{"filter:版型"} << "分类文件" << 1;
    QTest::newRow("全部分类 chosen again in 回收站")
        << "files:trash" << QStringList{"filter:版型", "filter:全部分类"} << "全部文件" << 3;
    QTest::newRow("全部分类 chosen on a category's row")
        << category << QStringList{"filter:全部分类"} << "全部文件" << 3;
    // The list is no longer the trash but the files used lately, and c.txt is the one that was
    // opened.
    QTest::newRow("最近修改 in 回收站") << "files:trash" << QStringList{"最近修改"} << "最近使用" << 1;
    QTest::newRow("最近修改 in a category") << category << QStringList{"最近修改"} << "最近使用" << 1;
    // The second click switches the box off and returns to the row picked first, where d.txt is
    // the one file.
    QTest::newRow("最近修改 taken back") << "files:trash" << QStringList{"最近修改", "最近修改"} << "回收站" << 1;
    QTest::newRow("a search in 回收站") << "files:trash" << QStringList{"search:d.txt"} << "回收站" << 1;
    QTest::newRow("a search that finds nothing") << "files:all" << QStringList{"search:zzz"} << "全部文件" << 0;
    QTest::newRow("a row of the tree after a category")
        << "files:trash" << QStringList{"filter:版型", "tree:files:favorites"} << "收藏" << 1;
    // Going back restores the row of the tree, not the filter chosen on it, so the trash appears
    // with d.txt instead of 版型.
    QTest::newRow("back after a category in 回收站")
        << "files:trash" << QStringList{"filter:版型", "tree:files:all", "back"} << "回收站" << 1;
    QTest::newRow("back and forward") << "files:all" << QStringList{"tree:files:trash", "back", "forward"} << "回收站"
                                      << 1;
    QTest::newRow("back to a category's row") << category << QStringList{"tree:files:trash", "back"} << "版型" << 1;
    // A rebuild of the tree keeps the chosen filter, while the reload further down drops it and
    // returns to the row picked first.
    QTest::newRow("the tree rebuilt after a change")
        << "files:trash" << QStringList{"filter:版型", "changed"} << "分类文件" << 1;
    QTest::newRow("全部文件 kept by a rebuild") << "files:all" << QStringList{"changed"} << "全部文件" << 3;
    QTest::newRow("the library reloaded") << "files:trash" << QStringList{"filter:版型", "reload"} << "回收站" << 1;
    QTest::newRow("全部文件 kept by a reload") << "files:all" << QStringList{"reload"} << "全部文件" << 3;
    QTest::newRow("the category shown renamed") << category << QStringList{"rename:面料"} << "面料" << 1;
    // c.txt loses its category and joins a.txt and b.txt, which makes 3. d.txt stays in the trash
    // and isn't counted.
    QTest::newRow("the category shown deleted") << category << QStringList{"delete"} << "未分类" << 3;
    // Here the category was only a filter choice, so its deletion leads to all files and not to
    // those without a category.
    QTest::newRow("the category chosen in the filter deleted")
        << "files:trash" << QStringList{"filter:版型", "delete"} << "全部文件" << 3;
    // The history still leads to the deleted category. The page then shows the general heading and
    // an empty list instead of staying where it was.
    QTest::newRow("back to a deleted category")
        << category << QStringList{"tree:files:all", "delete", "back"} << "分类文件" << 0;
}

// The page's heading and count name what its list shows after every way of changing it, and the
// window's header says the same.
void TestMainWindowFileLibrary::heading_names_what_is_listed() {
    QFETCH(QString, place);
    QFETCH(QStringList, steps);
    QFETCH(QString, heading);
    QFETCH(int, listed);
    // With d.txt in the trash and c.txt opened once, so neither the trash nor the recent files are
    // empty.
    Fixture f(true);
    const QString category_key = nav_key::FILE_CATEGORY_PREFIX + f.category;
    f.open(place == "category" ? category_key : place);
    FileLibraryPage* page = f.page();
    for (const QString& step : std::as_const(steps)) {
        // Takes everything after the first colon, so "tree:files:favorites" gives
        // "files:favorites". A step without a colon gives an empty text.
        const QString argument = step.section(':', 1);
        // Must come before the general filter branch, whose prefix this step also has.
        if (step == "filter:全部分类") {
            page->category_filter()->setCurrentIndex(0);
        } else if (step.startsWith("filter:")) {
            page->category_filter()->setCurrentIndex(page->category_filter()->findText(argument));
        } else if (step == "最近修改") {
            page->recent_box()->click();
        } else if (step.startsWith("search:")) {
            QTest::keyClicks(page->search_field(), argument);
            // Waits here so that the next step, or the final comparison, meets the finished
            // search.
            QTRY_VERIFY(!page->search_timer()->isActive());
        } else if (step.startsWith("tree:")) {
            f.open(argument);
        } else if (step == "back") {
            f.window->navigation_back_button->click();
        } else if (step == "forward") {
            f.window->navigation_forward_button->click();
        } else if (step == "changed") {
            // Emitted from outside to stand for a change in the library, without changing any
            // file.
            emit page->library_changed();
        } else if (step == "reload") {
            f.window->refresh_library({});
        } else if (step.startsWith("rename:")) {
            // Set before the call, because the rename asks for the new name while it runs.
            f.window->text_answer = argument;
            f.window->_rename_file_category(f.category);
        } else if (step == "delete") {
            f.window->_delete_file_category(f.category);
        } else {
            // Catches a misspelt step in the table, which would otherwise be skipped and could let
            // the row pass.
            QFAIL(qPrintable(step));
        }
    }
    // Whatever the steps were, the file library must still be the page in front.
    QCOMPARE(f.window->content_stack->currentWidget(), page);
    QCOMPARE(page->records().size(), listed);
    QCOMPARE(page->title_label()->text(), heading);
    QCOMPARE(page->count_label()->text(), QStringLiteral("%1 项").arg(listed));
    QCOMPARE(f.window->collection_title->text(), heading);
    QCOMPARE(f.window->collection_count->text(), QStringLiteral("%1 项").arg(listed));
}

QTEST_MAIN(TestMainWindowFileLibrary)
#include "tst_main_window_file_library.moc"
