/*
 * Checks how the main window runs the visual search: the background index runs that follow library
 * refreshes, the scope of a search, locating and revealing a found asset, and opening the dialog,
 * also for a read-only or damaged index. Fixture seeds a library at construction but creates the
 * window only in open(), so a test can prepare files in between. VisualWindow replaces the dialog,
 * the boxes and the file manager with records. Tests wait with settle(), which needs the event
 * loop, before they rely on a finished index.
 */
#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTreeWidget>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "app/main_window.h"
#include "core/sqlite.h"
#include "library/library_repository.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/asset_grid.h"
#include "views/navigation_tree.h"
#include "visual_search/visual_search_ui.h"
#include "../visual_search/visual_test_images.h"

using namespace qimu;

namespace {

// State of the search dialog at the moment it would have been shown, copied because the dialog is
// not kept.
struct OpenedDialog {
    QString query;
    std::optional<qint64> current;
    bool running = false;
    // Also true while an index run is going, so false means that the repair button is disabled and
    // nothing is running.
    bool writable_buttons = false;
};

class VisualWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    QList<OpenedDialog> dialogs;
    QStringList boxes;  // "title|text"
    // The same button for each box. A box that does not have it yields null from button().
    QMessageBox::StandardButton answer = QMessageBox::No;
    QStringList revealed;
    // Runs while the dialog is still alive, for tests that have to wait for something inside it.
    std::function<void(VisualSearchDialog&)> in_dialog;

protected:
    int _exec_visual_search_dialog(VisualSearchDialog& dialog) override {
        // Recorded before in_dialog is called, so "running" tells how the dialog opened even when
        // the callback then waits for the run to end.
        dialogs.append({dialog.query_path(), dialog.current_asset_id(), dialog.index_running(),
                        dialog.repair_button->isEnabled() || dialog.index_running()});
        if (in_dialog) in_dialog(dialog);
        // The dialog is never really run, so the call returns at once as if the user had closed
        // it.
        return QDialog::Rejected;
    }
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        boxes << box.windowTitle() + QLatin1Char('|') + box.text();
        return box.button(answer);
    }
    bool _reveal_in_file_manager(const QString& path) override {
        revealed << path;
        return true;
    }
};

struct Fixture {
    test::TempDataRoot root;
    QList<qint64> assets;
    std::unique_ptr<VisualWindow> window;
    QStringList statuses;

    // seed_more gets the repository after the assets are inserted and before it is closed, for
    // data that must exist when the window opens.
    explicit Fixture(int count = 4, const std::function<void(LibraryRepository&)>& seed_more = {}) {
        LibraryRepository seed(root.file("orvane.db"), root.file("images"), root.file("thumbs"));
        QDir().mkpath(root.file("images"));
        for (int i = 0; i < count; ++i) {
            const QString path = root.file(QStringLiteral("images/bag%1.png").arg(i));
            test::photo_like(48, 36, quint32(100 + i)).save(path);
            assets << seed.insert_imported_asset(path, QStringLiteral("bag%1").arg(i), QStringLiteral("h%1").arg(i),
                                                 QStringLiteral("bag%1.png").arg(i));
        }
        if (seed_more) seed_more(seed);
        seed.close();
    }

    VisualWindow* open() {
        QimuWindowOptions options;
        options.data_root = root.path();
        window = std::make_unique<VisualWindow>(QString(), nullptr, options);
        // Connected once the window is built, so messages set during its construction are not in
        // the list.
        QObject::connect(window->statusBar(), &QStatusBar::messageChanged,
                         [this](const QString& text) { statuses << text; });
        return window.get();
    }
    VisualWindow* operator->() { return window.get(); }

    // Waits until `runs` background runs have started and none is going.
    bool settle(int runs) {
        // The count covers all runs since the window was opened, so settle(2) waits for the second
        // run in total. A run that has already ended counts too. It gives up after 20 seconds.
        return QTest::qWaitFor(
            [&] { return window->_visual_index_runs_started >= runs && !window->_visual_index_task; }, 20000);
    }
    QStringList statuses_starting(const QString& prefix) const {
        QStringList found;
        for (const QString& text : statuses) {
            if (text.startsWith(prefix)) found << text;
        }
        return found;
    }
};

}  // namespace

class TestMainWindowVisualSearch : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this after each test row. Waiting here keeps index work of one test from
    // reaching into the next.
    void cleanup() { QVERIFY(wait_for_index_tasks(10000)); }

    void background_runs_follow_library_refreshes() {
        // With 60 assets the progress shows at each 25 and at the end: 25, 50 and 60.
        Fixture f(60);
        f.open();
        QVERIFY(f->visual_search_index && f->visual_search_index->writable());
        QVERIFY(f.settle(1));
        // settle() accepts more runs than asked for, so the exact number is checked separately.
        QCOMPARE(f->_visual_index_runs_started, 1);
        QCOMPARE(f.statuses_starting(QStringLiteral("后台建立图片索引")),
                 (QStringList{"后台建立图片索引 25/60", "后台建立图片索引 50/60", "后台建立图片索引 60/60"}));
        QCOMPARE(f.statuses_starting(QStringLiteral("图片索引完成")), QStringList{"图片索引完成：更新 60，失败 0"});
        QCOMPARE(f->visual_search_index->feature_count(), 60);

        // Nothing changed: the run skips everything and says nothing.
        f.statuses.clear();
        f->refresh_library();
        QVERIFY(f.settle(2));
        QVERIFY(f.statuses_starting(QStringLiteral("图片索引完成")).isEmpty());

        // Three refreshes in a row give one run while it is going (the paused index holds it).
        f->visual_search_index->pause();
        // The pause comes before the refreshes, so the run they start is held and cannot end
        // before the other calls arrive.
        f->refresh_library();
        f->refresh_library();
        f->refresh_library();
        QTRY_COMPARE_WITH_TIMEOUT(f->_visual_index_runs_started, 3, 5000);
        // The other two calls come due now and find the run going.
        QTRY_COMPARE(f->_visual_index_calls_due, 0);
        QCOMPARE(f->_visual_index_runs_started, 3);
        QVERIFY(f->_visual_index_task);
        // The calls of the refreshes made before the run began do not ask for another one; only a
        // refresh made during the run does.
        QVERIFY(!f->_visual_index_rerun);

        // A refresh during the run asks for one more, started after this one ends.
        f->refresh_library();
        QVERIFY(f->_visual_index_rerun);
        // Lets the held third run end, after which the requested fourth one starts.
        f->visual_search_index->resume();
        QVERIFY(f.settle(4));
        // Exactly one further run, and no request left over that would start a fifth.
        QCOMPARE(f->_visual_index_runs_started, 4);
        QVERIFY(!f->_visual_index_rerun);
    }

    // A notice the user has to read keeps the status bar while the index works in the background;
    // what the run had to say shows once the notice's time is over.
    void notice_outlasts_the_index_progress() {
        // Enough assets for several progress messages, each of which could push the notice away.
        Fixture f(60);
        // Written before open(), since the window has to meet the broken file while it starts.
        test::write_file(f.root.file("website_bookmarks.json"), "{ no longer a bookmark file");
        f.open();
        QVERIFY(f.settle(1));
        const QStringList notices = f.statuses_starting(QStringLiteral("网址收藏文件已损坏，当前显示的是默认分类"));
        QCOMPARE(notices.size(), 1);
        // Whatever followed the notice came after its time had run out.
        const qsizetype at = f.statuses.indexOf(notices[0]);
        // Accepts only two cases: the notice is the last message, or an empty text follows it,
        // which the status bar sends when a message's time is over.
        QVERIFY2(at + 1 == f.statuses.size() || f.statuses[at + 1].isEmpty(), qPrintable(f.statuses.join(" | ")));
        // Whether the notice is still up depends on how long the index run took, so this part is
        // checked only when it is.
        if (f->statusBar()->currentMessage() == notices[0]) {
            f->statusBar()->clearMessage();  // as its time running out does
            QCOMPARE(f->statusBar()->currentMessage(), QStringLiteral("图片索引完成：更新 60，失败 0"));
        }
    }

    void closing_during_a_run_ends_cleanly() {
        Fixture f(3);
        f.open();
        // Holds the run, so that closing surely meets it unfinished and not by chance.
        f->visual_search_index->pause();
        QTRY_VERIFY_WITH_TIMEOUT(f->_visual_index_task, 5000);
        // A weak pointer does not keep the index alive, so it can show at the end whether anything
        // else still does.
        const std::weak_ptr<VisualSearchIndex> index = f->visual_search_index;
        QVERIFY(f->close());
        QVERIFY(!f->_visual_index_task);
        f.window.reset();
        // No waiting time is allowed: closing the window must already have ended the work.
        QVERIFY(wait_for_index_tasks(0));
        QVERIFY(index.expired());
    }

    // The test puts asset 0 in the parent folder and assets 1 and 3 in its child, trashes asset 3
    // and leaves asset 2 without a folder. The parent therefore covers 0, 1 and 3: subfolders and
    // trashed members both count.
    void scope_resolver_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("nav");          // "folder:parent", "folder:child" or a plain key
        QTest::addColumn<QList<int>>("selected");  // asset positions
        QTest::addColumn<QStringList>("chosen");   // "parent", "child"
        QTest::addColumn<QList<int>>("expected");  // asset positions; {-1}: the whole library
        QTest::newRow("all") << "all"
                             << "all" << QList<int>{} << QStringList{} << QList<int>{-1};
        QTest::newRow("current folder with sub-folders")
            << "current"
            << "folder:parent" << QList<int>{} << QStringList{} << QList<int>{0, 1, 3};
        QTest::newRow("current folder, trashed member")
            << "current"
            << "folder:child" << QList<int>{3} << QStringList{} << QList<int>{1, 3};
        // Assets 1 and 0 are selected in that order, but only the folder of asset 1 is expected,
        // which gives 1 and 3. The folder of asset 0 would have added asset 0 itself.
        QTest::newRow("selection's folders") << "current"
                                             << "all" << QList<int>{1, 0} << QStringList{} << QList<int>{1, 3};
        QTest::newRow("selection in no folder") << "current"
                                                << "all" << QList<int>{2} << QStringList{} << QList<int>{};
        QTest::newRow("nothing selected") << "current"
                                          << "all" << QList<int>{} << QStringList{} << QList<int>{};
        QTest::newRow("chosen folders") << "folders"
                                        << "all" << QList<int>{} << QStringList{"parent"} << QList<int>{0, 1, 3};
        QTest::newRow("no folder chosen") << "folders"
                                          << "all" << QList<int>{} << QStringList{} << QList<int>{};
    }
    void scope_resolver() {
        QFETCH(QString, mode);
        QFETCH(QString, nav);
        QFETCH(QList<int>, selected);
        QFETCH(QStringList, chosen);
        QFETCH(QList<int>, expected);
        QHash<QString, qint64> folders;
        Fixture f(4, [&](LibraryRepository& repo) {
            folders["parent"] = repo.create_folder(QStringLiteral("包袋"));
            // The parent must be created first, as its id is needed here.
            folders["child"] = repo.create_folder(QStringLiteral("托特"), folders["parent"]);
        });
        f.open();
        LibraryRepository* repo = f->library();
        repo->assign_assets_to_folder({f.assets[0]}, folders["parent"]);
        repo->assign_assets_to_folder({f.assets[1], f.assets[3]}, folders["child"]);
        // Trashed after it was put in the folder, so the rows can tell whether a trashed asset is
        // still found through its folder.
        repo->move_to_trash({f.assets[3]});
        f->refresh_library();
        // Sets the place directly without loading its page. mid(7) cuts off "folder:", so
        // "folder:child" looks up "child" and becomes the prefix with its id.
        f->current_nav =
            nav.startsWith(QLatin1String("folder:")) ? QStringLiteral("folder:%1").arg(folders[nav.mid(7)]) : nav;
        QList<qint64> selection;
        for (int i : selected) selection << f.assets[i];
        f->grid->set_selected_ids(selection);
        QSet<qint64> chosen_ids;
        for (const QString& name : chosen) chosen_ids << folders[name];

        const std::optional<QSet<qint64>> scope = f->_visual_scope_resolver(mode, chosen_ids);
        // No value means the whole library, while an empty set means that nothing is searched; the
        // two must not be mixed up. The table writes the first as {-1}.
        if (expected == QList<int>{-1}) {
            QVERIFY(!scope);
            return;
        }
        QVERIFY(scope);
        QSet<qint64> want;
        for (int i : expected) want << f.assets[i];
        QCOMPARE(*scope, want);
    }

    // "where" is the state the asset is put in, "key" the place the window must switch to. For
    // "folder" the test adds the id, which is not known here.
    void locate_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("key");
        QTest::newRow("trash") << "trash"
                               << "trash";
        QTest::newRow("no folder") << "none"
                                   << "uncategorized";
        QTest::newRow("first folder") << "folder"
                                      << "folder";
        QTest::newRow("hidden by the search box") << "filtered"
                                                  << "uncategorized";
    }
    void locate() {
        QFETCH(QString, where);
        QFETCH(QString, key);
        qint64 folder = 0;
        Fixture f(3, [&](LibraryRepository& repo) { folder = repo.create_folder(QStringLiteral("包袋")); });
        f.open();
        const qint64 asset = f.assets[1];
        if (where == QLatin1String("trash")) f->library()->move_to_trash({asset});
        if (where == QLatin1String("folder")) f->library()->assign_assets_to_folder({asset}, folder);
        f->refresh_library();
        if (where == QLatin1String("filtered")) {
            // Blocking the signal keeps the window from reacting to the text, so the locating
            // itself has to clear the box.
            const QSignalBlocker blocker(f->search);
            f->search->setText(QStringLiteral("no such asset"));
        }
        QVERIFY(f->_visual_locate_asset(asset));
        const QString expected_key = key == QLatin1String("folder") ? QStringLiteral("folder:%1").arg(folder) : key;
        QCOMPARE(f->current_nav, expected_key);
        // Any text left in the search box could hide the asset from the page that was just opened.
        QVERIFY(f->search->text().isEmpty());
        QVERIFY(f->visible_ids.contains(asset));
        QCOMPARE(f->grid->selected_ids(), QList<qint64>{asset});
        QCOMPARE(f->nav_tree->currentItem(), f->_find_navigation_item(expected_key));
        QCOMPARE(f->statusBar()->currentMessage(), QStringLiteral("已在资料库中定位：bag1"));

        // An id that no asset has must be refused with a box and false, after a call that worked.
        QVERIFY(!f->_visual_locate_asset(987654));
        QCOMPARE(f->boxes.last(), QStringLiteral("定位到资料库|该素材已不存在，无法定位到资料库。"));
    }

    void reveal_the_image_file() {
        Fixture f(2);
        f.open();
        const QString path = f->records_by_id.value(f.assets[0]).text(QStringLiteral("image_path"));
        f->_visual_reveal_file(f.assets[0]);
        QCOMPARE(f->revealed, QStringList{path});
        // Removes the file but not the record. A missing file and, in the second call, an unknown
        // id must give the same message.
        QFile::remove(path);
        f->_visual_reveal_file(f.assets[0]);
        f->_visual_reveal_file(424242);
        // Still the one entry from the first call: neither failure reached the file manager.
        QCOMPARE(f->revealed.size(), 1);
        QCOMPARE(f->boxes,
                 (QStringList{"定位原图文件|原图文件不存在或暂不可用。", "定位原图文件|原图文件不存在或暂不可用。"}));
    }

    void opening_takes_the_one_selected_or_clicked_asset() {
        Fixture f(3);
        f.open();
        // With the index complete, a run seen in the dialog later could not be blamed on the
        // start-up run.
        QVERIFY(f.settle(1));
        // With two assets selected it is unclear which one is meant, so the dialog opens without a
        // query image.
        f->grid->set_selected_ids({f.assets[0], f.assets[1]});
        f->_open_visual_search();
        f->grid->set_selected_ids({f.assets[2]});
        f->_open_visual_search();
        QCOMPARE(f->dialogs.size(), 2);
        QVERIFY(f->dialogs[0].query.isEmpty());
        QVERIFY(!f->dialogs[0].current);
        QCOMPARE(f->dialogs[1].current, std::optional<qint64>(f.assets[2]));
        QCOMPARE(f->dialogs[1].query, f->records_by_id.value(f.assets[2]).text(QStringLiteral("image_path")));
        QVERIFY(!f->dialogs[1].running);  // every asset is indexed: no repair run

        // The asset menu offers the search for exactly one asset.
        auto entries = [&](const QList<qint64>& ids) {
            // The test takes over the menu that was built and deletes it when the pointer goes out
            // of scope.
            std::unique_ptr<QMenu> menu(f->_build_asset_context_menu(ids, ids.first()));
            QStringList texts;
            for (QAction* action : menu->actions()) texts << action->text();
            return texts;
        };
        QVERIFY(!entries({f.assets[0], f.assets[1]}).contains(QStringLiteral("查找相似素材")));
        f->grid->set_selected_ids({f.assets[0]});
        // This menu must outlive the search for the entry, since the action triggered below
        // belongs to it.
        std::unique_ptr<QMenu> menu(f->_build_asset_context_menu({f.assets[0]}, f.assets[0]));
        QAction* similar = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->text() == QStringLiteral("查找相似素材")) similar = action;
        }
        QVERIFY(similar);
        // Runs the command directly; the replaced dialog returns at once, so the third record is
        // there on the next line.
        similar->trigger();
        QCOMPARE(f->dialogs.size(), 3);
        QCOMPARE(f->dialogs[2].current, std::optional<qint64>(f.assets[0]));
    }

    void a_missing_feature_starts_a_repair_run_in_the_dialog() {
        Fixture f(3);
        f.open();
        QVERIFY(f.settle(1));
        // Leaves the index without the features of the three assets, which the dialog has to
        // notice when it opens.
        f->visual_search_index->rebuild();
        // Waits inside the dialog for its run to end, so the features can be counted after the
        // dialog has returned.
        f->in_dialog = [](VisualSearchDialog& dialog) {
            QVERIFY(QTest::qWaitFor([&] { return !dialog.index_running(); }, 20000));
        };
        f->_open_visual_search();
        QCOMPARE(f->dialogs.size(), 1);
        // Taken before the wait in the callback, so it shows that the run had started by the time
        // the dialog opened.
        QVERIFY(f->dialogs[0].running);
        QCOMPARE(f->visual_search_index->feature_count(), 3);
    }

    void read_only_library_data() {
        QTest::addColumn<bool>("index_exists");
        QTest::newRow("no index") << false;
        QTest::newRow("existing index") << true;
    }
    void read_only_library() {
        QFETCH(bool, index_exists);
        Fixture f(2);
        if (index_exists) {
            // Created and dropped at once, only to leave the index files behind for the window to
            // find.
            VisualSearchIndex index(f.root.file(VISUAL_SEARCH_DATABASE_NAME), f.root.file(VISUAL_SEARCH_CONFIG_NAME));
        }
        // A board database of a later version keeps the whole data folder read-only.
        {
            // Closed at the end of the block, before the window opens the same database.
            auto db = open_sqlite(f.root.file("inspiration_boards.db"));
            db->exec("CREATE TABLE boards (id INTEGER PRIMARY KEY)");
            set_sqlite_user_version(*db, 2);
        }
        f.open();
        QVERIFY(f->read_only);
        QCOMPARE(bool(f->visual_search_index), index_exists);
        // In a read-only folder the index is not created, so the window has an error text exactly
        // when no index file was there.
        QCOMPARE(f->visual_search_startup_error.isEmpty(), index_exists);
        f->refresh_library();
        // A refresh must not even schedule a run here; the events are then worked off to show that
        // none starts late.
        QCOMPARE(f->_visual_index_calls_due, 0);
        QVERIFY(test::drain_events());
        QCOMPARE(f->_visual_index_runs_started, 0);

        f->_open_visual_search(f.assets[0]);
        if (!index_exists) {
            QVERIFY(f->dialogs.isEmpty());
            // Reported in the status bar with no offer to build the index, as building would write
            // into the folder.
            QCOMPARE(f->statusBar()->currentMessage(), QStringLiteral("只读模式下尚未建立视觉搜索索引。"));
            QVERIFY(f->boxes.isEmpty());
            QVERIFY(!QFileInfo::exists(f.root.file(VISUAL_SEARCH_DATABASE_NAME)));
        } else {
            QCOMPARE(f->dialogs.size(), 1);
            QVERIFY(!f->dialogs[0].running);
            // The existing index can still be searched, but the dialog must not offer to repair
            // it.
            QVERIFY(!f->dialogs[0].writable_buttons);
        }
    }

    void rebuild_after_a_failure_data() {
        QTest::addColumn<bool>("agree");
        QTest::newRow("declined") << false;
        QTest::newRow("agreed") << true;
    }
    void rebuild_after_a_failure() {
        QFETCH(bool, agree);
        Fixture f(2);
        f.open();
        QVERIFY(f.settle(1));
        // As after a start whose index could not be opened.
        f->visual_search_index.reset();
        f->visual_search_startup_error = QStringLiteral("file is not a database");
        const QString database = f.root.file(VISUAL_SEARCH_DATABASE_NAME);
        // SQLite in write-ahead mode keeps its data in three files, the database and those ending
        // in -wal and -shm, so all three are damaged.
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            test::write_file(database + suffix, "damaged");
        }
        f->answer = agree ? QMessageBox::Yes : QMessageBox::No;
        f->_open_visual_search();
        QCOMPARE(f->boxes.size(), 1);
        // The reason is the start-up error set above, so the user sees why before deciding.
        QCOMPARE(f->boxes[0],
                 QStringLiteral("搜索索引需要重建|搜索索引无法打开，但四个业务数据库未受影响。\n原因：file is not "
                                "a database\n\n是否删除仅用于搜索的损坏索引并重建？"));
        if (!agree) {
            QVERIFY(f->dialogs.isEmpty());
            QVERIFY(!f->visual_search_index);
            for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
                // After a No the damaged files must be unchanged, byte for byte.
                QCOMPARE(test::read_file(database + suffix), QByteArray("damaged"));
            }
            return;
        }
        QVERIFY(f->visual_search_index);
        QVERIFY(f->visual_search_startup_error.isEmpty());
        // Agreeing is enough: the same call rebuilds the index, clears the error and goes on to
        // open the dialog.
        QCOMPARE(f->dialogs.size(), 1);
        // Checks only that the old content is gone from all three names; a leftover -wal file
        // would not belong to the new database.
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            QVERIFY(test::read_file(database + suffix) != QByteArray("damaged"));
        }
    }
};

QIMU_TEST_MAIN_IN_PARTS(TestMainWindowVisualSearch)
#include "tst_main_window_visual_search.moc"
