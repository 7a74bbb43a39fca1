/*
 * Opens the main window on its first records while the read of the whole library is held back,
 * then checks what the window shows before and after that read arrives. HeldLibrary fills a
 * database with 420 rows and installs a repository hook that blocks at the "prefetch" step until
 * release() is called. A second repository on the same paths supplies the expected ids, so the
 * window is not compared with its own state. The hook is static, so it must be cleared between
 * tests.
 */
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <future>

#include "library_window_fixture.h"
#include "views/asset_grid.h"

using namespace qimu;
using namespace qimu::test;

namespace {

constexpr int ASSETS = 420;  // more than the first screen takes

// A library whose load is held until the test lets it go: the window opens on its first records.
struct HeldLibrary {
    LibraryFixture fixture;
    std::promise<void> gate;
    bool released = false;

    HeldLibrary() {
        auto connection = fixture.repo->_connection();
        connection.begin();
        SQLite::Statement insert(connection.db(),
                                 "INSERT INTO inspirations(image_path, name, notes, favorite, deleted, created_at) "
                                 "VALUES (?, ?, ?, ?, ?, ?)");
        // The remainders mix the cases: 47 rows are flagged deleted (0, 9, ... 414), 105 are
        // favorites and 9 carry "needle" in their notes. Of those nine, row 207 is deleted too, so
        // a search also has to respect the flag. Minutes advance every third row and wrap after
        // 180 rows, so rows 0 to 2, 180 to 182 and 360 to 362 all get 10:00.
        for (int k = 0; k < ASSETS; ++k) {
            // A statement that has been stepped must be reset before SQLite accepts new bindings.
            insert.reset();
            insert.bind(1, fixture.root.file(QStringLiteral("images/%1.png").arg(k)).toStdString());
            insert.bind(2, QStringLiteral("包%1").arg(k).toStdString());
            insert.bind(3, k % 50 == 7 ? "needle" : "");
            insert.bind(4, k % 4 == 0 ? 1 : 0);
            insert.bind(5, k % 9 == 0 ? 1 : 0);
            // Some times repeat: ties go by id.
            insert.bind(6, QStringLiteral("2024-02-01 10:%1:00").arg(k / 3 % 60, 2, 10, QLatin1Char('0')).toStdString());
            insert.exec();
        }
        connection.commit();
        // The future is shared because the hook has to be copyable, and a plain std::future is
        // not. The wait happens off the test's thread, otherwise open() could never return while
        // the gate is shut.
        LibraryRepository::set_fault_hook([opened = gate.get_future().share()](const QString& step) {
            if (step == QLatin1String("prefetch")) opened.wait();
        });
    }
    // A test that stops at a failed check may not have reached release(), so the gate is opened
    // here as well.
    ~HeldLibrary() { release(); }
    void release() {
        // A promise takes its value once and a second set_value() throws, yet the destructor
        // always calls this again.
        if (released) return;
        released = true;
        gate.set_value();
    }

    std::unique_ptr<QimuWindow> open() {
        QimuWindowOptions options;
        options.library = fixture.repo;
        options.first_records_first = true;
        auto window = std::make_unique<QimuWindow>(QString(), nullptr, options);
        window->show();
        // Only warns: QVERIFY returns without a value, so it cannot be used in a function that
        // returns the window.
        if (!QTest::qWaitForWindowExposed(window.get())) qWarning("window not exposed");
        return window;
    }

    // What the window lists for a place once the library is in, read on a repository of its own.
    QList<qint64> expected(const QString& nav, const QString& search = {}) const {
        LibraryRepository other(fixture.repo->database_path, fixture.repo->image_dir, fixture.repo->thumb_dir, false);
        QList<qint64> ids;
        other.records(nav, {}, search, &ids);
        return ids;
    }
};

}  // namespace

class TestMainWindowFirstRecords : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after each test and data row, failed ones included, so no hook reaches the
    // next one.
    void cleanup() { LibraryRepository::set_fault_hook({}); }
    void whole_library_keeps_what_the_user_did();
    void action_before_the_load_sees_every_asset_data();
    void action_before_the_load_sees_every_asset();
    void large_library_read_after_first_paint_data();
    void large_library_read_after_first_paint();
};

void TestMainWindowFirstRecords::whole_library_keeps_what_the_user_did() {
    HeldLibrary library;
    const QList<qint64> all = library.expected(nav_key::ALL);
    {
        auto window = library.open();
        QVERIFY(window->_showing_first_records());
        QVERIFY(window->grid->record_count() < all.size());
        // The first records must be an exact prefix of the full list, so that the rest can join
        // without reordering what is on screen.
        QCOMPARE(visible_ids(*window), all.mid(0, window->grid->record_count()));
        // Nothing counted that is not yet known.
        QCOMPARE(window->collection_count->text(), QString());
        QCOMPARE(window->_find_navigation_item(nav_key::ALL)->text(1), QString());

        // Selected by id while the load is held; afterwards this must still be the only selected
        // asset.
        const qint64 chosen = all.at(250);
        window->grid->set_selected_ids({chosen}, true);
        QScrollBar* bar = window->grid_scroll->verticalScrollBar();
        // The grid's layout settles at the window's size (the library's load poll keeps going).
        const auto relayout_due = [&] { return window->grid->relayout_timer()->isActive(); };
        QVERIFY(drain_events(relayout_due));
        bar->setValue(bar->maximum() / 2);
        QVERIFY(drain_events(relayout_due));
        const int scrolled = bar->value();
        // At zero, the later scroll comparison would pass even if the load had reset the bar.
        QVERIFY(scrolled > 0);

        library.release();
        QTRY_VERIFY_WITH_TIMEOUT(!window->_showing_first_records(), 20000);
        QCOMPARE(visible_ids(*window), all);
        // All 420 rows are held in records, deleted ones included, while the grid lists only those
        // that belong to the place.
        QCOMPARE(window->records.size(), ASSETS);
        QCOMPARE(window->grid->selected_ids(), QList<qint64>{chosen});
        QTRY_COMPARE(bar->value(), scrolled);
        QCOMPARE(window->collection_count->text(), QStringLiteral("%1 项").arg(all.size()));
        QCOMPARE(window->_find_navigation_item(nav_key::ALL)->text(1), QString::number(all.size()));
    }
}

void TestMainWindowFirstRecords::action_before_the_load_sees_every_asset_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("search typed") << "search";
    QTest::newRow("another place") << "place";
    QTest::newRow("select all") << "select all";
}

void TestMainWindowFirstRecords::action_before_the_load_sees_every_asset() {
    // The action comes before the window has taken in the whole library: it must act on all of it.
    QFETCH(QString, action);
    HeldLibrary library;
    auto window = library.open();
    QVERIFY(window->_showing_first_records());
    library.release();  // no events yet: the window still holds only the first records
    if (action == QLatin1String("search")) {
        window->search->setText(QStringLiteral("needle"));
        // Compared at once, without a waiting macro: the action itself has to bring in the rest
        // before it returns. Matching only the first records would give too few ids.
        QCOMPARE(visible_ids(*window), library.expected(nav_key::ALL, QStringLiteral("needle")));
    } else if (action == QLatin1String("place")) {
        click_row(*window, nav_key::FAVORITE);
        QCOMPARE(visible_ids(*window), library.expected(nav_key::FAVORITE));
    } else {
        window->_select_all_visible_assets();
        QCOMPARE(window->grid->selected_ids().size(), library.expected(nav_key::ALL).size());
    }
    QVERIFY(!window->_showing_first_records());
    QCOMPARE(window->records.size(), ASSETS);
}

void TestMainWindowFirstRecords::large_library_read_after_first_paint_data() {
    QTest::addColumn<QString>("nav");
    QTest::addColumn<bool>("read_while_built");
    QTest::newRow("the first screen fills the grid") << QString(nav_key::ALL) << false;
    QTest::newRow("a place the first records cannot fill") << QStringLiteral("recent") << true;
}

void TestMainWindowFirstRecords::large_library_read_after_first_paint() {
    // A library large enough to wait for the first paint: the window must start its read then
    // (or at once where it lists the whole library anyway), and end up with all of it.
    QFETCH(QString, nav);
    QFETCH(bool, read_while_built);
    HeldLibrary library;
    // Stored before the window is built, because its constructor picks the starting place from it.
    library.fixture.store(QStringLiteral("last_navigation"), nav);
    std::atomic<int> reads{0};
    // Replaces the blocking hook of HeldLibrary, so this read is counted but not held. The counter
    // is atomic because the step can run on another thread.
    LibraryRepository::set_fault_hook([&reads](const QString& step) {
        if (step == QLatin1String("prefetch")) ++reads;
    });
    QimuWindowOptions options;
    options.library = library.fixture.repo;
    options.first_records_first = true;
    options.defer_hidden_pages = true;
    options.defer_library_load_from_bytes = 0;
    {
        QimuWindow window(QString(), nullptr, options);
        QCOMPARE(window.current_nav, nav);
        // Taken before show(): the "all" row must not have started reading yet, while "recent"
        // must already have read once and hold everything.
        QCOMPARE(reads.load(), read_while_built ? 1 : 0);
        QCOMPARE(window._showing_first_records(), !read_while_built);
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(!window._showing_first_records(), 20000);
        // Still one: showing the window must not start a second read where the constructor already
        // did it.
        QCOMPARE(reads.load(), 1);
        QCOMPARE(visible_ids(window), library.expected(nav));
        QCOMPARE(window.records.size(), ASSETS);
    }
    // The hook refers to the local counter, so it goes while the counter still exists; cleanup()
    // would come too late for that.
    LibraryRepository::set_fault_hook({});
}

QTEST_MAIN(TestMainWindowFirstRecords)
#include "tst_main_window_first_records.moc"
