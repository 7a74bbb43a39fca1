#include <sys/stat.h>

#include <QTest>

#include "core/atomic_file.h"
#include "core/error.h"
#include "test_support.h"

using namespace qimu;

class TestAtomicFile : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { set_atomic_write_fault_hook({}); }
    void writes_and_replaces();
    void failure_keeps_old_bytes_data();
    void failure_keeps_old_bytes();
    void custom_temp_name_and_mode();
    void exclusive_temp_never_touches_a_foreign_file();
    void unsynced_folder_is_reported();
    void folder_that_cannot_be_opened_takes_the_file();
};

static QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

void TestAtomicFile::writes_and_replaces() {
    QTemporaryDir dir;
    const QString target = dir.filePath("sub/folder/file.json");
    write_file_atomic(target, "first");
    write_file_atomic(target, "second");
    QCOMPARE(test::read_file(target), QByteArray("second"));
    QCOMPARE(entries(dir.filePath("sub/folder")), QStringList{"file.json"});
}

void TestAtomicFile::failure_keeps_old_bytes_data() {
    QTest::addColumn<int>("stage");
    QTest::newRow("open") << int(AtomicWriteStage::Open);
    QTest::newRow("write") << int(AtomicWriteStage::Write);
    QTest::newRow("sync") << int(AtomicWriteStage::Sync);
    QTest::newRow("rename") << int(AtomicWriteStage::Rename);
}

void TestAtomicFile::failure_keeps_old_bytes() {
    QFETCH(int, stage);
    QTemporaryDir dir;
    const QString target = dir.filePath("settings.json");
    write_file_atomic(target, "old");
    set_atomic_write_fault_hook([stage](AtomicWriteStage s) { return int(s) == stage; });
    QVERIFY_THROWS_EXCEPTION(IoError, write_file_atomic(target, "new"));
    QCOMPARE(test::read_file(target), QByteArray("old"));
    QCOMPARE(entries(dir.path()), QStringList{"settings.json"});
}

void TestAtomicFile::custom_temp_name_and_mode() {
    QTemporaryDir dir;
    const QString target = dir.filePath("token.json");
    AtomicWriteOptions options;
    options.temp_path = dir.filePath("token.json.partial");
    options.unix_mode = 0600;
    QString seen;
    set_atomic_write_fault_hook([&](AtomicWriteStage s) {
        if (s == AtomicWriteStage::Rename) seen = entries(dir.path()).join(',');
        return false;
    });
    write_file_atomic(target, "secret", options);
    QCOMPARE(seen, QString("token.json.partial"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
}

void TestAtomicFile::exclusive_temp_never_touches_a_foreign_file() {
    QTemporaryDir dir;
    const QString target = dir.filePath("file.json");
    const QString temp = test::write_file(dir.filePath(".file.json.busy.tmp"), "someone else's");
    AtomicWriteOptions options;
    options.temp_path = temp;
    options.exclusive = true;
    QVERIFY_THROWS_EXCEPTION(IoError, write_file_atomic(target, "mine", options));
    QCOMPARE(test::read_file(temp), QByteArray("someone else's"));
    QVERIFY(!QFileInfo::exists(target));
}

// The new bytes are in place but a crash could still lose them: the caller hears of it.
void TestAtomicFile::unsynced_folder_is_reported() {
    QTemporaryDir dir;
    const QString target = dir.filePath("journal.json");
    set_atomic_write_fault_hook([](AtomicWriteStage s) { return s == AtomicWriteStage::SyncFolder; });
    QVERIFY_THROWS_EXCEPTION(IoError, write_file_atomic(target, "new"));
    QCOMPARE(test::read_file(target), QByteArray("new"));
    QCOMPARE(entries(dir.path()), QStringList{"journal.json"});
}

// A folder the user may write in but not list cannot be opened to be synced; that is no reason
// to refuse the write.
void TestAtomicFile::folder_that_cannot_be_opened_takes_the_file() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("drop");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::setPermissions(folder, QFile::WriteOwner | QFile::ExeOwner));
    const test::FileModesBind modes;
    QVERIFY(modes.ok());
    write_file_atomic(folder + "/file.json", "bytes");
    QCOMPARE(test::read_file(folder + "/file.json"), QByteArray("bytes"));
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomic_file.moc"
