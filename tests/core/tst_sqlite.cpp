/*
 * Checks the SQLite helpers against real database files in temporary folders: opening with
 * options, reading after a crash, rollback, backup, LIKE escaping, value binding and the wording
 * of errors. Qt Test runs each test slot once, or once per row when a partner slot ending in _data
 * supplies rows. Several tests start from make_db, whose one committed row is what they later look
 * for. Where a folder is made unwritable, order matters: the crashed database is laid down first,
 * then the right to write is dropped, and only then is the file opened read-only.
 */
#include <functional>

#include <QTest>

#include <sqlite3.h>

#include "core/disk_space.h"
#include "core/held_files.h"
#include "core/sqlite.h"
#include "test_support.h"

using namespace qimu;

// The class has no fields, and each test makes its own QTemporaryDir, so no database carries over
// from one slot or row to the next.
class TestSqlite : public QObject {
    Q_OBJECT
private slots:
    void read_only_uri_opens_awkward_paths_data();
    void read_only_uri_opens_awkward_paths();
    void unwritable_folder_reads_last_commit_data();
    void unwritable_folder_reads_last_commit();
    void recovered_copy_needs_room();
    void transaction_rolls_back_unless_committed();
    void online_backup_copies_rows();
    void like_escaping();
    void values_round_trip();
    void failures_read_as_advice_data();
    void failures_read_as_advice();
};

// The connection is local and closes on return, so callers get a finished file they can reopen or
// overwrite. The path must not already hold a table t, because the CREATE has no IF NOT EXISTS.
static void make_db(const QString& path) {
    auto db = open_sqlite(path);
    db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    db->exec("INSERT INTO t (name) VALUES ('栖木')");
}

void TestSqlite::read_only_uri_opens_awkward_paths_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << "plain";
    QTest::newRow("blank and cjk") << "我的 资料";
    // In a file: URI, ? begins the query, # the fragment and % an escape, so this path opens the
    // right file only if those characters are encoded first.
    QTest::newRow("uri characters") << "a?b#c%d&e=f";
}

void TestSqlite::read_only_uri_opens_awkward_paths() {
    QFETCH(QString, folder);
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(folder));
    const QString path = dir.filePath(folder + "/lib.db");
    make_db(path);
    auto db = open_sqlite(path, SqliteOptions{.read_only = true});
    QCOMPARE(QString::fromStdString(db->execAndGet("SELECT name FROM t").getString()), QString("栖木"));
    // The folder and file are writable here, so the refusal can only come from the read_only
    // option.
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception, db->exec("INSERT INTO t (name) VALUES ('x')"));
    // A read-only open never creates the file.
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception,
                             open_sqlite(dir.filePath(folder + "/missing.db"), SqliteOptions{.read_only = true}));
    QVERIFY(!QFile::exists(dir.filePath(folder + "/missing.db")));
}

using Crash = std::function<bool(const QString& folder)>;
// Lets a test-data column carry the function, so each row can bring its own way of leaving a
// crashed database.
Q_DECLARE_METATYPE(Crash)

static bool hot_journal(const QString& folder) {
    const QString path = folder + "/lib.db";
    make_db(path);
    // The unfinished work overwrites the committed name and adds a table of 300 random blobs of
    // 900 bytes, about 270,000 bytes in all. A reader that took these pages as they stand could
    // show 'cut off' or the table spill, and the test looks for both.
    return test::leave_hot_journal(path, QStringLiteral("UPDATE t SET name = 'cut off';"
                                                        "CREATE TABLE spill (x BLOB);"
                                                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                                        "FROM n WHERE i < 300) INSERT INTO spill "
                                                        "SELECT randomblob(900) FROM n;"));
}

void TestSqlite::unwritable_folder_reads_last_commit_data() {
    // Each leaves lib.db in `folder` with the one committed row '栖木' and something a reader
    // that may not write the folder cannot simply read through.
    QTest::addColumn<Crash>("crash");
    QTest::newRow("hot journal") << Crash(hot_journal);
    QTest::newRow("WAL without its index") << Crash([](const QString& folder) {
        // Committed pages that only the WAL holds, with the index lost.
        QTemporaryDir live;
        auto db = open_sqlite(live.filePath("lib.db"), SqliteOptions{.wal = true});
        // With automatic checkpoints off, the commits below stay in the WAL and are not moved into
        // lib.db.
        db->exec("PRAGMA wal_autocheckpoint = 0");
        db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
        db->exec("INSERT INTO t (name) VALUES ('栖木')");
        // The copy is made while db is still open, because closing the last connection would
        // checkpoint the WAL and delete it. The -shm index is left out on purpose, and a failed
        // copy returns false, which stops the test at its first check.
        return QFile::copy(live.filePath("lib.db"), folder + "/lib.db") &&
               QFile::copy(live.filePath("lib.db-wal"), folder + "/lib.db-wal");
    });
}

// A read-only open in a folder this process may not write reads the last committed state and
// leaves the folder exactly as it was.
void TestSqlite::unwritable_folder_reads_last_commit() {
    QFETCH(Crash, crash);
    QTemporaryDir dir;
    QVERIFY(crash(dir.path()));
    const QString path = dir.filePath("lib.db");
    // Taken after the crash state is in place and before any open, so a journal removed or a side
    // file added by the reads shows up as a difference.
    const QStringList before = test::listing(dir.path());
    {
        test::NoWriteAccess no_write(dir.path());
        QVERIFY2(no_write.ok(), "could not drop the right to write");
        QVERIFY(sqlite_recovery_pending(path));
        // The second pass shows that the first read left the database just as readable as it found
        // it.
        for (int i = 0; i < 2; ++i) {
            // Closed at the end of each pass, so no connection is left when the folder is listed
            // again.
            auto db = open_sqlite(path, SqliteOptions{.read_only = true});
            // group_concat joins all names with commas, so this one comparison catches a changed
            // name as well as an extra row.
            QCOMPARE(QString::fromStdString(db->execAndGet("SELECT group_concat(name) FROM t").getString()),
                     QString("栖木"));
            QCOMPARE(db->execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'spill'").getInt(), 0);
        }
    }
    QCOMPARE(test::listing(dir.path()), before);
    QVERIFY(!sqlite_recovery_pending(path));  // writable again: SQLite's own recovery applies
}

// The private copy of such a read is refused, saying why, when the temporary folder lacks the
// room for it; made, it is held for the run, so that the sweep of a later start leaves it alone.
void TestSqlite::recovered_copy_needs_room() {
    QTemporaryDir dir;
    QVERIFY(hot_journal(dir.path()));
    const QString path = dir.filePath("lib.db");
    test::NoWriteAccess no_write(dir.path());
    QVERIFY2(no_write.ok(), "could not drop the right to write");
    // The copy with its margin needs a little more than a megabyte here.
    set_free_disk_probe([](const QString&) { return std::optional<qint64>(1024 * 1024); });
    QString refused;
    try {
        // If the open succeeds, refused stays empty and the prefix check below fails.
        open_sqlite(path, SqliteOptions{.read_only = true});
    } catch (const IoError& e) {
        refused = e.message();
    }
    // Cleared before the checks, since a failing QVERIFY2 returns from the slot at once and would
    // leave the false figure in force for later tests.
    set_free_disk_probe({});
    QVERIFY2(refused.startsWith(QStringLiteral("无法读取数据库 lib.db 最后一次完整保存的内容：临时文件夹 ")),
             qPrintable(refused));
    QVERIFY2(refused.contains(QStringLiteral(" 空间不足，约需 ")) && refused.endsWith(QStringLiteral("，仅剩 1.0 MB")),
             qPrintable(refused));

    // With the probe cleared the same open succeeds. The connection stays open to the end of the
    // test, while its copy is examined.
    auto db = open_sqlite(path, SqliteOptions{.read_only = true});
    // Asks SQLite which file it really has open, since the path passed in names the original and
    // not the copy.
    const QString copy = QString::fromUtf8(sqlite3_db_filename(db->getHandle(), "main"));
    const QString folder = QFileInfo(copy).absolutePath();
    QVERIFY2(QFileInfo(folder).fileName().startsWith(RECOVERED_COPY_PREFIX), qPrintable(copy));
    QVERIFY(lock_held(QDir(folder).filePath(HOLDER_FILE_NAME)));
    // The sweep gets the parent of the copy's folder, so it does come across that folder. The copy
    // must be missing from the returned list and, by the next check, still on disk.
    QVERIFY(!sweep_temporary_leftovers(QFileInfo(folder).absolutePath()).contains(folder));
    QVERIFY(QFileInfo(copy).isFile());
}

void TestSqlite::transaction_rolls_back_unless_committed() {
    QTemporaryDir dir;
    const QString path = dir.filePath("t.db");
    make_db(path);
    auto db = open_sqlite(path);
    try {
        // Declared inside the try, so the throw destroys tx before the handler runs. No commit was
        // made, so 'a' is undone and the count stays at the 1 row from make_db.
        ImmediateTransaction tx(*db);
        db->exec("INSERT INTO t (name) VALUES ('a')");
        throw std::runtime_error("stop");
    } catch (const std::runtime_error&) {
    }
    QCOMPARE(db->execAndGet("SELECT COUNT(*) FROM t").getInt(), 1);
    {
        // Begins on the same connection, which SQLite would refuse if the first transaction were
        // still open. After the commit the count is 1 + 1 = 2.
        ImmediateTransaction tx(*db);
        db->exec("INSERT INTO t (name) VALUES ('b')");
        tx.commit();
    }
    QCOMPARE(db->execAndGet("SELECT COUNT(*) FROM t").getInt(), 2);
}

void TestSqlite::online_backup_copies_rows() {
    QTemporaryDir dir;
    make_db(dir.filePath("src.db"));
    // The folder backups does not exist yet, so the backup has to create it.
    backup_sqlite(dir.filePath("src.db"), dir.filePath("backups/copy.db"));
    auto copy = open_sqlite(dir.filePath("backups/copy.db"), SqliteOptions{.read_only = true});
    QCOMPARE(copy->execAndGet("SELECT COUNT(*) FROM t").getInt(), 1);
}

void TestSqlite::like_escaping() {
    QTemporaryDir dir;
    auto db = open_sqlite(dir.filePath("l.db"));
    db->exec("CREATE TABLE t (v TEXT)");
    // 100% and a_b each have a near twin that an unescaped wildcard would also match: a bare "0%"
    // would find 1000 too, and a bare "_" would find every row.
    for (const char* v : {"100%", "1000", "a_b", "axb", "c\\d"}) {
        SQLite::Statement ins(*db, "INSERT INTO t VALUES (?)");
        ins.bind(1, v);
        ins.exec();
    }
    auto count = [&](const QString& needle) {
        SQLite::Statement q(*db, "SELECT COUNT(*) FROM t WHERE v LIKE ? ESCAPE '\\'");
        // The outer % signs are added after escaping, so they alone act as wildcards and the
        // needle is matched literally.
        bind_value(q, 1, "%" + escape_like(needle) + "%");
        q.executeStep();
        return q.getColumn(0).getInt();
    };
    QCOMPARE(count("0%"), 1);
    QCOMPARE(count("_"), 1);
    QCOMPARE(count("\\"), 1);
}

void TestSqlite::values_round_trip() {
    QTemporaryDir dir;
    auto db = open_sqlite(dir.filePath("v.db"));
    db->exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
    SQLite::Statement ins(*db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)");
    // 2^40 does not fit in 32 bits, so a binding or read that narrowed the value would be caught.
    bind_value(ins, 1, QVariant(qint64(1) << 40));
    bind_value(ins, 2, 0.5);
    bind_value(ins, 3, QStringLiteral("文字"));
    // The length is given because the first byte is zero and would otherwise end the string at
    // once.
    bind_value(ins, 4, QByteArray("\0\1", 2));
    bind_value(ins, 5, QVariant());
    ins.exec();
    SQLite::Statement q(*db, "SELECT * FROM t");
    // A row has to be fetched before row_to_map can read its columns, which it stores under their
    // names.
    QVERIFY(q.executeStep());
    const QVariantMap row = row_to_map(q);
    QCOMPARE(row["i"].toLongLong(), qint64(1) << 40);
    QCOMPARE(row["r"].toDouble(), 0.5);
    QCOMPARE(row["s"].toString(), QString("文字"));
    QCOMPARE(row["b"].toByteArray(), QByteArray("\0\1", 2));
    QVERIFY(row["n"].isNull());
}

// What SQLite refuses reaches the user as a Chinese sentence with advice, and its own words stay
// in the detail the log gets.
void TestSqlite::failures_read_as_advice_data() {
    // The failure text is a key that failures_read_as_advice compares against, so a new row needs
    // a matching branch there.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<int>("kind");
    QTest::newRow("read-only database") << "read-only"
                                        << "数据库只能读取，不能写入，请确认数据文件夹可以写入后重试"
                                        << int(ErrorKind::ReadOnly);
    QTest::newRow("held by another program") << "busy"
                                             << "数据库正被其他程序或窗口占用，请稍后重试" << int(ErrorKind::Io);
    QTest::newRow("damaged file") << "damaged"
                                  << "数据库文件已损坏，请从备份恢复资料库" << int(ErrorKind::Corruption);
    QTest::newRow("folder gone") << "cannot open"
                                 << "无法打开数据库文件，请确认数据文件夹存在并且可以访问" << int(ErrorKind::Io);
    QTest::newRow("duplicate key") << "constraint"
                                   << "内容未通过资料库的检查，未能保存，请刷新后重试" << int(ErrorKind::General);
}

void TestSqlite::failures_read_as_advice() {
    QFETCH(QString, failure);
    QFETCH(QString, sentence);
    QFETCH(int, kind);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("资料.db"));
    {
        // This block closes the setup connection, so only the failure arranged below can get in
        // the way.
        auto db = open_sqlite(path);
        db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
        db->exec("INSERT INTO t VALUES (1)");
    }
    // Declared outside the branches so that the exclusive lock lasts through the attempt to write.
    std::unique_ptr<SQLite::Database> holder;
    if (failure == QStringLiteral("busy")) {
        holder = open_sqlite(path);
        holder->exec("BEGIN EXCLUSIVE");
    } else if (failure == QStringLiteral("damaged")) {
        // The file keeps its name but no longer begins with the header SQLite expects.
        test::write_file(path, QByteArray(4096, 'x'));
    } else if (failure == QStringLiteral("cannot open")) {
        path = dir.filePath(QStringLiteral("gone/资料.db"));
    }
    // Opening and writing share one try, because some failures appear at the open and others only
    // at the INSERT.
    try {
        SqliteOptions options;
        options.read_only = failure == QStringLiteral("read-only");
        options.create = false;
        // No waiting for the lock, so the busy case fails at once.
        options.busy_timeout_ms = 0;
        auto db = open_sqlite(path, options);
        // Row 1 already exists, so inserting it again breaks the primary key. The other cases
        // insert 2, which is valid, so their failure comes from the state arranged above.
        db->exec(failure == QStringLiteral("constraint") ? "INSERT INTO t VALUES (1)" : "INSERT INTO t VALUES (2)");
        QFAIL("the write went through");
    } catch (const SQLite::Exception& e) {
        QCOMPARE(error_message(e), sentence);
        // Extended codes keep the primary code in their low byte: a duplicate primary key gives
        // 1555, and 1555 - 6 * 256 = 19, SQLITE_CONSTRAINT.
        QCOMPARE(int(sqlite_error_kind(e.getExtendedErrorCode())), kind);
        QCOMPARE(error_detail(e), QString::fromUtf8(e.what()));
    }
}

// Runs the tests without a GUI application. The moc output is included after it because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSqlite)
#include "tst_sqlite.moc"
