// A start killed while a store creates its database, then a real start of the program: the
// library opens writable, every store with its database whole.
#include <SQLiteCpp/Database.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "backup/backup_service.h"
#include "crash_support.h"
#include "program_fixture.h"
#include "test_support.h"

namespace {

using qimu::test::WINDOW_SHOWN;

// The program on a bridge port of its own, started at once; `kill_at` ends it where a store
// creates its database. What earlier starts on the folder logged is not this one's.
struct Program : qimu::test::ChildProgram {
    explicit Program(const QString& root, const QString& kill_at = {})
        : ChildProgram(root, qimu::test::free_loopback_port(), environment(kill_at)) {
        skip_earlier_log();
        start();
    }
    static QProcessEnvironment environment(const QString& kill_at) {
        QProcessEnvironment env;
        if (!kill_at.isEmpty()) env.insert("QIMU_TEST_KILL_CREATING_DATABASE", kill_at);
        return env;
    }
    // True once the window is shown; false when the program ended or the time ran out first.
    bool wait_for_window(int ms) { return wait_for_output(WINDOW_SHOWN, ms) && log().contains(WINDOW_SHOWN); }
};

// The stores a start creates, each with the schema version it writes.
struct Store {
    QString file;
    int version;
};
const QList<Store>& stores() {
    static const QList<Store> list = {{"orvane.db", 7},
                                      {"inspiration_boards.db", 2},
                                      {"file_library.db", 1},
                                      {"design_workflow.db", 5},
                                      {"visual_search_index.db", 1}};
    return list;
}

void remove_database(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) QFile::remove(path + suffix);
}

// What an older build left when it was killed at a store's very first write: the empty file and
// its rollback journal, as SQLite wrote them.
int first_write_child(const QString& role, const QStringList& arguments) {
    if (role != QLatin1String("first-write") || arguments.size() != 1) return 2;
    qimu::test::arm_kill_at_next_database_write();
    SQLite::Database db(QFile::encodeName(arguments[0]).toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("CREATE TABLE first(a)");
    return 3;  // never killed: the test fails
}

}  // namespace

class TestFirstStartKill : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void killed_creation_data();
    void killed_creation();
    void older_build_left_an_empty_file_data();
    void older_build_left_an_empty_file();
    void empty_file_beside_a_journal_of_pages_stays_data();
    void empty_file_beside_a_journal_of_pages_stays();

private:
    // A real start that must open writable, every store's database at its version.
    void start_writable(const QString& data);
    // An empty data folder, or a whole library without the store `left_out`.
    void make_data_folder(const QString& data, const QString& left_out);
    QTemporaryDir private_tmp_{QDir::tempPath() + "/qimu-first-start-XXXXXX"};
    QString whole_library_;
    QString last_log_;  // of the last start_writable
};

void TestFirstStartKill::initTestCase() {
    QVERIFY(private_tmp_.isValid());
    qimu::test::put_environment("TMPDIR", QFile::encodeName(private_tmp_.path()));
    // A library as a complete start leaves it, for the rows of a library without one store.
    whole_library_ = private_tmp_.filePath("whole/data");
    QVERIFY(QDir().mkpath(whole_library_));
    start_writable(whole_library_);
}

void TestFirstStartKill::make_data_folder(const QString& data, const QString& left_out) {
    if (left_out.isEmpty()) {
        QVERIFY(QDir().mkpath(data));
        return;
    }
    QVERIFY(QProcess::execute("cp", {"-a", whole_library_, data}) == 0);
    remove_database(QDir(data).filePath(left_out));
}

void TestFirstStartKill::start_writable(const QString& data) {
    {
        Program program(data);
        QVERIFY2(program.wait_for_window(60000), qPrintable(program.output()));
        last_log_ = program.log();
        QVERIFY2(!last_log_.contains("read-only", Qt::CaseInsensitive), qPrintable(last_log_));
        QVERIFY2(!last_log_.contains("Database health check failed"), qPrintable(last_log_));
    }
    QVERIFY(qimu::DatabaseHealthChecker(data).check().healthy());
    for (const Store& store : stores()) {
        const QString path = QDir(data).filePath(store.file);
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(store.file));
        SQLite::Database db(QFile::encodeName(path).toStdString(), SQLite::OPEN_READONLY);
        QCOMPARE(db.execAndGet("PRAGMA user_version").getInt(), store.version);
    }
}

void TestFirstStartKill::killed_creation_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("without_only_this");
    for (const Store& store : stores()) {
        const QByteArray name = store.file.toUtf8();
        // The new file not yet whole, under its temporary name.
        QTest::newRow((name + ", empty folder, before the new file is whole").constData())
            << store.file << QStringLiteral("temporary") << false;
        // In place, the store's schema not yet written.
        QTest::newRow((name + ", empty folder, once the file is in place").constData())
            << store.file << QStringLiteral("placed") << false;
        QTest::newRow((name + ", library without it, once the file is in place").constData())
            << store.file << QStringLiteral("placed") << true;
    }
}

void TestFirstStartKill::killed_creation() {
    QFETCH(QString, file);
    QFETCH(QString, step);
    QFETCH(bool, without_only_this);
    QTemporaryDir root(private_tmp_.filePath("row-XXXXXX"));
    const QString data = root.filePath("data");
    make_data_folder(data, without_only_this ? file : QString());
    {
        Program killed(data, file + ":" + step);
        QVERIFY(killed.process.waitForFinished(60000));
        QVERIFY2(killed.process.exitStatus() == QProcess::CrashExit, qPrintable(killed.output()));
    }
    // No database, or a whole one: never a file without a header.
    const QFileInfo left(QDir(data).filePath(file));
    QVERIFY(!left.exists() || left.size() >= 512);
    start_writable(data);
    // What the killed creation left under its temporary name is gone with its run.
    QCOMPARE(QDir(data).entryList({"*.creating*"}, QDir::Files | QDir::Hidden), QStringList());
}

void TestFirstStartKill::older_build_left_an_empty_file_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("without_only_this");
    for (const Store& store : stores()) {
        const QByteArray name = store.file.toUtf8();
        QTest::newRow((name + ", otherwise empty folder").constData()) << store.file << false;
        QTest::newRow((name + ", library without it").constData()) << store.file << true;
    }
}

// The file a kill left before a store's first commit never held a row: the start makes it anew
// and says so in its log, where it used to open the whole library read-only.
void TestFirstStartKill::older_build_left_an_empty_file() {
    QFETCH(QString, file);
    QFETCH(bool, without_only_this);
    QTemporaryDir root(private_tmp_.filePath("row-XXXXXX"));
    const QString data = root.filePath("data");
    make_data_folder(data, without_only_this ? file : QString());
    const QString path = QDir(data).filePath(file);
    const qimu::test::ChildOutcome child = qimu::test::run_crash_child("first-write", {path});
    QVERIFY2(child.killed, qPrintable(child.output));
    QCOMPARE(QFileInfo(path).size(), 0);
    QVERIFY(QFileInfo(path + "-journal").size() > 0);
    start_writable(data);
    QVERIFY(!QFileInfo::exists(path + "-journal"));
    QVERIFY2(last_log_.contains(path) && last_log_.contains("created anew"), qPrintable(last_log_));
}

void TestFirstStartKill::empty_file_beside_a_journal_of_pages_stays_data() {
    QTest::addColumn<QString>("file");
    for (const qimu::DatabaseFile& database : qimu::DATABASE_FILES())
        QTest::newRow(database.file_name.toUtf8().constData()) << database.file_name;
}

// An empty database beside a journal whose header says the database had pages when its
// transaction began is not what a kill of a first write leaves: the file lost content that the
// journal alone cannot give back. The start keeps both as they are and opens read-only.
void TestFirstStartKill::empty_file_beside_a_journal_of_pages_stays() {
    QFETCH(QString, file);
    QTemporaryDir root(private_tmp_.filePath("row-XXXXXX"));
    const QString data = root.filePath("data");
    QVERIFY(QProcess::execute("cp", {"-a", whole_library_, data}) == 0);
    const QString path = QDir(data).filePath(file);
    {
        // The stores that write ahead keep no rollback journal; one written before they did may.
        SQLite::Database db(QFile::encodeName(path).toStdString(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA journal_mode = DELETE");
    }
    QVERIFY(qimu::test::leave_hot_journal(path, "CREATE TABLE spill(x); INSERT INTO spill VALUES (zeroblob(65536));"));
    QVERIFY(QFile::resize(path, 0));
    const QByteArray journal = qimu::test::read_file(path + "-journal");
    // Magic, page count, nonce, then the database's size in pages when the transaction began.
    QVERIFY(journal.size() >= 20 && journal.mid(16, 4) != QByteArray(4, '\0'));
    {
        Program program(data);
        QVERIFY2(program.wait_for_window(60000), qPrintable(program.output()));
        const QString log = program.log();
        QVERIFY2(log.contains("Database health check failed") && log.contains(file), qPrintable(log));
        QVERIFY2(!log.contains("created anew"), qPrintable(log));
    }
    QCOMPARE(QFileInfo(path).size(), 0);
    QCOMPARE(qimu::test::read_file(path + "-journal"), journal);
}

int main(int argc, char** argv) {
    if (const int code = qimu::test::run_crash_child_if_asked(argc, argv, first_write_child); code >= 0) return code;
    QCoreApplication app(argc, argv);
    TestFirstStartKill test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_first_start_kill.moc"
