/*
 * Checks that the health check of the SQLite databases in a data folder reports damage and schema
 * problems, and how it treats a transaction that was cut short. The report tests build a folder
 * from a per-row setup function and compare issue codes and messages. The recovery tests need a
 * real hot journal, so a child process is killed during its commit; `main` has to divert that
 * child before any test starts. The parent then compares what the check, a plain connection and a
 * later reader see, with the folder writable or not.
 */
#include <unistd.h>

#include <functional>

#include <SQLiteCpp/Database.h>

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include "backup/backup_service.h"
#include "core/disk_space.h"
#include "core/sqlite.h"
#include "crash_support.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Creates `name` in `root` with the given tables and user_version.
void make_db(const QString& root, const QString& name, int version, const QStringList& tables) {
    auto db = open_sqlite(QDir(root).filePath(name));
    for (const auto& t : tables) {
        // Tables get nothing but an `id` column. That is enough for a healthy report, so the check
        // looks for table names and not for columns.
        db->exec(QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY)").arg(t).toStdString());
    }
    set_sqlite_user_version(*db, version);
}

QStringList required(const QString& name) {
    for (const auto& expected : DATABASE_FILES()) {
        if (expected.file_name == name) return expected.required_tables;
    }
    // An unknown name gives an empty list, and `make_db` would then create a database without
    // tables.
    return {};
}

using Setup = std::function<void(const QString&)>;

}  // namespace

// Lets a QVariant hold the setup function, which `addColumn` and `QFETCH` need. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(Setup)

class TestDatabaseHealth : public QObject {
    Q_OBJECT
private slots:
    void report_data();
    void report();
    void never_writes();
    void hot_journal_is_rolled_back_data();
    void hot_journal_is_rolled_back();
    void short_temporary_folder_data();
    void short_temporary_folder();
};

void TestDatabaseHealth::report_data() {
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QStringList>("codes");
    // Each entry is the beginning of the expected message, not necessarily all of it.
    QTest::addColumn<QStringList>("messages");

    // A database that does not exist yet is no issue, unlike one that exists but is empty, as in
    // the zero-byte row.
    QTest::newRow("empty root") << Setup([](const QString&) {}) << QStringList{} << QStringList{};
    QTest::newRow("all four current") << Setup([](const QString& r) {
        for (const auto& s : DATABASE_FILES()) make_db(r, s.file_name, s.max_schema, s.required_tables);
    }) << QStringList{} << QStringList{};
    // SQLite itself accepts a zero-length file as a new, empty database, so this has to be caught
    // without relying on the engine's error.
    QTest::newRow("zero-byte library") << Setup([](const QString& r) { test::write_file(r + "/orvane.db", {}); })
                                       << QStringList{"unreadable_or_corrupt"}
                                       << QStringList{"orvane.db 无法安全打开：文件不存在、为空或不是普通文件"};
    QTest::newRow("folder named like a database")
        << Setup([](const QString& r) { QDir(r).mkpath("design_workflow.db"); }) << QStringList{"unreadable_or_corrupt"}
        << QStringList{"design_workflow.db 无法安全打开：文件不存在、为空或不是普通文件"};
    QTest::newRow("text file") << Setup([](const QString& r) {
        test::write_file(r + "/file_library.db", "this is not a database at all\n");
    }) << QStringList{"unreadable_or_corrupt"}
                               << QStringList{"file_library.db 无法安全打开：SQLite 文件头无效"};
    QTest::newRow("newer library, foreign keys still checked")
        << Setup([](const QString& r) {
               // Enforcement is off so that the orphan row can be inserted: `parent_id` 9 has no
               // row in `parent`.
               auto db = open_sqlite(r + "/orvane.db", SqliteOptions{.foreign_keys = false});
               db->exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
               db->exec("CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id))");
               db->exec("INSERT INTO child (parent_id) VALUES (9)");
               // Version 7 is accepted elsewhere in these tests and 8 is not. The required tables
               // are absent here too, yet no `required_tables` issue is expected for a version out
               // of range.
               set_sqlite_user_version(*db, 8);
           })
        << QStringList{"schema_version", "foreign_keys"}
        << QStringList{"orvane.db schema 版本 8 超出支持范围", "orvane.db 存在 1 项外键异常"};
    QTest::newRow("negative version") << Setup([](const QString& r) { make_db(r, "file_library.db", -1, {}); })
                                      << QStringList{"schema_version"}
                                      << QStringList{"file_library.db schema 版本 -1 超出支持范围"};
    QTest::newRow("boards missing two tables")
        << Setup([](const QString& r) {
               // Two of the four required tables exist. The two missing ones share one issue and
               // are joined in one message.
               make_db(r, "inspiration_boards.db", 2, {"boards", "board_items"});
           })
        << QStringList{"required_tables"}
        << QStringList{"inspiration_boards.db 缺少必要表：board_groups、board_settings"};
    // Just one table exists, but at version 4 the list of required tables is not applied, so the
    // database is healthy.
    QTest::newRow("older workflow is not compared")
        << Setup([](const QString& r) { make_db(r, "design_workflow.db", 4, {"workflow_tasks"}); }) << QStringList{}
        << QStringList{};
    QTest::newRow("three foreign-key rows") << Setup([](const QString& r) {
        auto tables = required("inspiration_boards.db");
        make_db(r, "inspiration_boards.db", 2, tables);
        auto db = open_sqlite(r + "/inspiration_boards.db", SqliteOptions{.foreign_keys = false});
        db->exec("CREATE TABLE child (id INTEGER PRIMARY KEY, board_id INTEGER REFERENCES boards(id))");
        // `boards` is empty, so all three rows are orphans. They are reported as one issue
        // carrying the count 3, not as three issues.
        db->exec("INSERT INTO child (board_id) VALUES (1), (2), (3)");
    }) << QStringList{"foreign_keys"} << QStringList{"inspiration_boards.db 存在 3 项外键异常"};
    QTest::newRow("damaged pages") << Setup([](const QString& r) {
        make_db(r, "orvane.db", 7, required("orvane.db"));
        {
            // The inner block closes the connection before the file is overwritten underneath it.
            auto db = open_sqlite(r + "/orvane.db");
            db->exec("CREATE TABLE filler (t TEXT)");
            // Each row holds 400 hex digits, so 200 rows take about 80,000 bytes, or some 20 pages
            // of 4096 bytes. The file therefore reaches well past the three pages kept below.
            for (int i = 0; i < 200; ++i) db->exec("INSERT INTO filler VALUES (hex(randomblob(200)))");
        }
        QFile f(r + "/orvane.db");
        QVERIFY(f.open(QIODevice::ReadWrite));
        const qint64 size = f.size();
        // Starting at byte 12288 leaves the file header and the first schema page intact, so the
        // damage shows up only when later pages are examined.
        f.seek(4096 * 3);
        f.write(QByteArray(int(size - 4096 * 3), '\x5a'));
    }) << QStringList{"unreadable_or_corrupt"}
                                   << QStringList{"orvane.db 无法安全打开："};
    // The engine's words ("database disk image is malformed") go to the log, not the banner.
    QTest::newRow("damaged schema page") << Setup([](const QString& r) {
        make_db(r, "orvane.db", 7, required("orvane.db"));
        QFile f(r + "/orvane.db");
        QVERIFY(f.open(QIODevice::ReadWrite));
        // The SQLite header is the first 100 bytes. Keeping it lets the file pass the header test,
        // so the failure has to come from reading the schema page behind it.
        f.seek(100);
        f.write(QByteArray(4096 - 100, '\x5a'));
    }) << QStringList{"unreadable_or_corrupt"}
                                         << QStringList{"orvane.db 无法安全打开：数据库文件已损坏，请从备份恢复资料库"};
    QTest::newRow("two damaged, table order")
        << Setup([](const QString& r) {
               // Created first but expected second: issues follow the order of `DATABASE_FILES`,
               // not the order in which the files were made.
               test::write_file(r + "/design_workflow.db", {});
               // Twenty bytes, longer than SQLite's 16-byte signature, so the content is what
               // fails and not the length.
               test::write_file(r + "/orvane.db", "0123456789abcdefghij");
           })
        << QStringList{"unreadable_or_corrupt", "unreadable_or_corrupt"}
        << QStringList{"orvane.db 无法安全打开：SQLite 文件头无效",
                       "design_workflow.db 无法安全打开：文件不存在、为空或不是普通文件"};
}

void TestDatabaseHealth::report() {
    QFETCH(Setup, setup);
    QFETCH(QStringList, codes);
    QFETCH(QStringList, messages);
    test::TempDataRoot root;
    setup(root.path());
    const auto report = DatabaseHealthChecker(root.path()).check();

    QStringList got_codes, got_messages;
    for (const auto& issue : report.issues) {
        got_codes << issue.code;
        got_messages << issue.message;
        QVERIFY(issue.critical);
    }
    QCOMPARE(got_codes, codes);
    // A differing count ends the test here, which keeps the indexing in the loop below within
    // range.
    QCOMPARE(got_messages.size(), messages.size());
    for (int i = 0; i < messages.size(); ++i) {
        QVERIFY2(got_messages[i].startsWith(messages[i]), qPrintable(got_messages[i]));
        QVERIFY2(!got_messages[i].contains(QStringLiteral("malformed")), qPrintable(got_messages[i]));
    }
    QCOMPARE(report.healthy(), codes.isEmpty());
    if (codes.isEmpty()) {
        QCOMPARE(report.summary(), QStringLiteral("四个业务数据库快速健康检查通过"));
    } else {
        // An unhealthy summary is the issue messages in order, joined by a full-width semicolon.
        QCOMPARE(report.summary(), got_messages.join(QStringLiteral("；")));
    }
    QVERIFY(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00$").match(report.checked_at).hasMatch());
}

// The check runs before any store: it must not leave a journal, a WAL or a new database behind.
void TestDatabaseHealth::never_writes() {
    test::TempDataRoot root;
    make_db(root.path(), "orvane.db", 3, {"folders"});
    // The names catch added or removed files, and the bytes read next catch a change inside the
    // database, its header included.
    const QStringList before = QDir(root.path()).entryList(QDir::Files);
    const QByteArray bytes = test::read_file(root.file("orvane.db"));
    QVERIFY(DatabaseHealthChecker(root.path()).check().healthy());
    QCOMPARE(QDir(root.path()).entryList(QDir::Files), before);
    QCOMPARE(test::read_file(root.file("orvane.db")), bytes);
}

namespace {

// In a child: adds rows to `folders` of the database at `path` and is killed while the COMMIT
// writes them, which leaves a hot rollback journal. The transaction is larger than the page cache,
// so the file already holds some of its pages, as a large import's would.
int journal_child(const QString& role, const QStringList& arguments) {
    if (role != QLatin1String("hot-journal") || arguments.size() != 1) return 2;
    test::install_database_kill_switch();
    auto db = open_sqlite(arguments[0], SqliteOptions{.create = false});
    // With a cache of one page, SQLite must write changed pages to the file long before the
    // commit.
    db->exec("PRAGMA cache_size = 1");
    db->exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 200; ++i) db->exec("INSERT INTO folders DEFAULT VALUES");
    db->exec("CREATE TABLE spill (x BLOB)");
    // About 400,000 bytes, roughly a hundred pages of 4096 bytes, far more than the cache can
    // hold.
    for (int i = 0; i < 400; ++i) db->exec("INSERT INTO spill VALUES (randomblob(1000))");
    // Armed only now, because the inserts above already write to the database. Armed earlier, the
    // child would die during one of them and not in the commit.
    test::arm_kill_at_next_database_write();
    db->exec("COMMIT");
    return 3;  // never killed: the test fails
}

}  // namespace

void TestDatabaseHealth::hot_journal_is_rolled_back_data() {
    QTest::addColumn<bool>("writable");
    QTest::newRow("writable folder: rolled back, healthy") << true;
    QTest::newRow("read-only folder: last commit read, recovery pending") << false;
}

void TestDatabaseHealth::hot_journal_is_rolled_back() {
    QFETCH(bool, writable);
    test::TempDataRoot root;
    const QString path = root.file("orvane.db");
    make_db(root.path(), "orvane.db", 7, required("orvane.db"));
    // These two rows are the last committed state. The child adds 200 more, so a count of 2 later
    // shows that none of its rows were read.
    open_sqlite(path)->exec("INSERT INTO folders DEFAULT VALUES; INSERT INTO folders DEFAULT VALUES");
    const test::ChildOutcome outcome = test::run_crash_child("hot-journal", {path});
    QVERIFY2(outcome.killed, qPrintable(outcome.output));
    QVERIFY(QFileInfo(path + "-journal").size() > 0);
    // The journal is hot: a plain read-only connection cannot read past it, and one that ignores
    // it reads pages that were never committed.
    QVERIFY_THROWS_EXCEPTION(std::exception, [&] {
        SQLite::Database plain(sqlite_read_only_uri(path).toStdString(), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
        // SQLite reads the file lazily, so the query and not the constructor is what runs into the
        // journal.
        plain.execAndGet("SELECT COUNT(*) FROM folders");
    }());
    const QString ignored = [&]() -> QString {
        try {
            // `immutable=1` tells SQLite that the file cannot change, so it skips locking and does
            // not look for a journal.
            SQLite::Database ignoring((sqlite_read_only_uri(path) + "&immutable=1").toStdString(),
                                      SQLite::OPEN_READONLY | SQLite::OPEN_URI);
            return QString::number(ignoring.execAndGet("SELECT COUNT(*) FROM folders").getInt()) + " " +
                   QString::fromStdString(ignoring.execAndGet("PRAGMA quick_check").getString());
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    }();
    // Reading "2 ok" would mean that the interrupted transaction had not touched the file, and the
    // recovery checks below would then pass without any recovery. An exception text or any other
    // count is accepted.
    QVERIFY2(ignored != "2 ok", qPrintable(ignored));

    if (!writable) {
        const QStringList before = test::listing(root.path());
        {
            // The guard sits in its own block, so it is gone before the folder is listed again.
            test::NoWriteAccess no_write(root.path());
            QVERIFY2(no_write.ok(), "could not drop the right to write");
            const DatabaseHealthReport report = DatabaseHealthChecker(root.path()).check();
            QVERIFY2(report.healthy(), qPrintable(report.summary()));
            // Pending recovery is reported beside a healthy result and not as an issue: the data
            // is readable, but the journal is still there.
            QCOMPARE(report.pending_recovery, QStringList{QStringLiteral("orvane.db")});
            // Readers see the last committed state, however often they open it.
            for (int i = 0; i < 2; ++i) {
                // Opened twice to show that the first reader did not use up or alter anything the
                // second one needs.
                auto db = open_sqlite(path, SqliteOptions{.read_only = true});
                QCOMPARE(db->execAndGet("SELECT COUNT(*) FROM folders").getInt(), 2);
                QCOMPARE(QString::fromStdString(db->execAndGet("PRAGMA integrity_check").getString()),
                         QStringLiteral("ok"));
            }
        }
        // The journal has to survive unchanged, since it is still what a later writable open needs
        // for the rollback.
        QCOMPARE(test::listing(root.path()), before);
        return;
    }
    const DatabaseHealthReport report = DatabaseHealthChecker(root.path()).check();
    QVERIFY(report.healthy());
    QVERIFY(report.pending_recovery.isEmpty());
    // With write access the check itself completes the rollback, the one case in these tests where
    // it changes the folder.
    QVERIFY(!QFileInfo::exists(path + "-journal"));
    // Every committed row is there, none of the interrupted transaction's.
    auto db = open_sqlite(path, SqliteOptions{.read_only = true});
    QCOMPARE(db->execAndGet("SELECT COUNT(*) FROM folders").getInt(), 2);
    QCOMPARE(QString::fromStdString(db->execAndGet("PRAGMA integrity_check").getString()), QStringLiteral("ok"));
}

void TestDatabaseHealth::short_temporary_folder_data() {
    QTest::addColumn<int>("filler_kib");
    QTest::addColumn<bool>("readable");
    QTest::newRow("small database: its copy fits") << 150 << true;
    // 8192 blobs of 1 KiB come to 8 MiB, above the 5 MiB reported as free even before the journal
    // is added.
    QTest::newRow("large database: no room for its copy") << 8 * 1024 << false;
}

// A database with a hot journal in a folder that may not be written is read from a private copy
// in the temporary folder. With 5 MB free there, a small database is copied and checked; a large
// one cannot be, and the report says how much room its copy needs there instead of calling it
// damaged.
void TestDatabaseHealth::short_temporary_folder() {
    QFETCH(int, filler_kib);
    QFETCH(bool, readable);
    test::TempDataRoot root;
    const QString path = root.file("orvane.db");
    make_db(root.path(), "orvane.db", 7, required("orvane.db"));
    // The recursive query counts from 1 to `filler_kib` and inserts one 1024-byte blob per step,
    // so 150 gives about 150 KiB in a single statement.
    open_sqlite(path)->exec(QStringLiteral("CREATE TABLE filler (x BLOB);"
                                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1)"
                                           "INSERT INTO filler SELECT randomblob(1024) FROM n;")
                                .arg(filler_kib)
                                .toStdString());
    QVERIFY(test::leave_hot_journal(path, QStringLiteral("DELETE FROM filler; INSERT INTO folders DEFAULT VALUES;")));
    // The journal is counted as well, because a copy without it could not be rolled back to the
    // last commit.
    const qint64 database_bytes = QFileInfo(path).size() + QFileInfo(path + "-journal").size();
    // The probe ignores its path and reports 5,242,880 free bytes for every folder, so the result
    // does not depend on the machine's real disk.
    set_free_disk_probe([](const QString&) { return std::optional<qint64>(5LL * 1024 * 1024); });
    // Declared outside the block so that the result can be examined after the write restriction
    // has ended.
    DatabaseHealthReport report;
    {
        test::NoWriteAccess no_write(root.path());
        QVERIFY2(no_write.ok(), "could not drop the right to write");
        report = DatabaseHealthChecker(root.path()).check();
    }
    // The real probe is restored before the comparisons below, since each of them leaves the
    // function when it fails and the next row would inherit the fake one.
    set_free_disk_probe({});
    QCOMPARE(report.pending_recovery, QStringList{QStringLiteral("orvane.db")});
    QCOMPARE(report.healthy(), readable);
    if (readable) {
        QCOMPARE(report.unread_recoveries.size(), 0);
        return;
    }
    QCOMPARE(report.unread_recoveries.size(), 1);
    const UnreadRecovery& unread = report.unread_recoveries[0];
    QCOMPARE(unread.database, QStringLiteral("orvane.db"));
    QCOMPARE(unread.temporary_folder, QDir::toNativeSeparators(QDir::tempPath()));
    // The copy itself and a margin sized from it, not a fixed amount.
    QVERIFY(unread.needed_bytes > database_bytes);
    // For a database and journal of 9 MiB together, the stated need must lie between 9 and 20 MiB.
    QVERIFY(unread.needed_bytes < 2 * database_bytes + 2 * 1024 * 1024);
    QVERIFY2(unread.reason.contains(QStringLiteral("空间不足")), qPrintable(unread.reason));
    QCOMPARE(report.issues.size(), 1);
    // The database still counts as unreadable, so the report stays unhealthy; the lack of space is
    // told through `unread_recoveries`.
    QCOMPARE(report.issues[0].code, QStringLiteral("unreadable_or_corrupt"));
}

int main(int argc, char** argv) {
    // A process started as the crash child does its work here and exits with its code; a negative
    // value means an ordinary test run. This must come first, or the child would run the whole
    // test suite itself.
    if (const int code = test::run_crash_child_if_asked(argc, argv, journal_child); code >= 0) return code;
    QCoreApplication app(argc, argv);
    TestDatabaseHealth tests;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tests, argc, argv);
}
#include "tst_database_health.moc"
