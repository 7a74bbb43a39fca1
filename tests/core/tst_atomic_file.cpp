/*
 * Checks that a file is replaced as a whole or not at all. The bytes go to a temporary file, are
 * synced and then renamed over the target, after which the folder is synced. A global hook can
 * fail a chosen stage or look at the folder in the middle of a write; real obstacles such as
 * folders and missing rights cover the error messages. After a failure the tests look at the old
 * bytes, at what is left in the folder, or at both.
 */
#include <cerrno>

#include <sys/stat.h>

#include <optional>

#include <QTest>

#include "core/atomic_file.h"
#include "core/error.h"
#include "test_support.h"

using namespace qimu;

class TestAtomicFile : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function and each data row, also after a failed one, so a
    // hook never reaches the next write.
    void cleanup() { set_atomic_write_fault_hook({}); }
    void writes_and_replaces();
    void failure_keeps_old_bytes_data();
    void failure_keeps_old_bytes();
    void custom_temp_name_and_mode();
    void exclusive_temp_never_touches_a_foreign_file();
    void unsynced_folder_is_reported();
    void folder_that_cannot_be_opened_takes_the_file();
    void failure_names_what_refused_data();
    void failure_names_what_refused();
};

// Hidden entries count, because a temporary name may start with a dot and would otherwise be
// missed.
static QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

void TestAtomicFile::writes_and_replaces() {
    QTemporaryDir dir;
    // Neither folder exists, so the first write has to make both; the second then replaces a file
    // that is already there.
    const QString target = dir.filePath("sub/folder/file.json");
    write_file_atomic(target, "first");
    write_file_atomic(target, "second");
    QCOMPARE(test::read_file(target), QByteArray("second"));
    QCOMPARE(entries(dir.filePath("sub/folder")), QStringList{"file.json"});
}

// These are the stages up to the rename, where a failure must leave the old file in place.
// SyncFolder is missing because by then the new bytes have already landed.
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
    // The hook is set only after the old content is written, or that first write would fail as
    // well.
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
    // At the rename stage the new bytes are still under the temporary name and the target does not
    // exist yet, so the listing holds just that one name. Returning false lets the write go on.
    set_atomic_write_fault_hook([&](AtomicWriteStage s) {
        if (s == AtomicWriteStage::Rename) seen = entries(dir.path()).join(',');
        return false;
    });
    write_file_atomic(target, "secret", options);
    QCOMPARE(seen, QString("token.json.partial"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for the owner
    // and nothing for others.
    QCOMPARE(int(st.st_mode & 0777), 0600);
}

void TestAtomicFile::exclusive_temp_never_touches_a_foreign_file() {
    QTemporaryDir dir;
    const QString target = dir.filePath("file.json");
    const QString temp = test::write_file(dir.filePath(".file.json.busy.tmp"), "someone else's");
    AtomicWriteOptions options;
    options.temp_path = temp;
    // With exclusive set, a file already at the temporary path is a reason to stop. It may be
    // neither overwritten nor removed while cleaning up after the failure.
    options.exclusive = true;
    QVERIFY_THROWS_EXCEPTION(IoError, write_file_atomic(target, "mine", options));
    QCOMPARE(test::read_file(temp), QByteArray("someone else's"));
    QVERIFY(!QFileInfo::exists(target));
}

// The new bytes are in place but a crash could still lose them: the caller hears of it.
void TestAtomicFile::unsynced_folder_is_reported() {
    QTemporaryDir dir;
    const QString target = dir.filePath("journal.json");
    // This stage comes after the rename, so the write throws although the target already holds the
    // new bytes, and nothing is rolled back.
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
    // Write and execute rights allow creating and reaching files in the folder, but without the
    // read right it cannot be opened for syncing.
    QVERIFY(QFile::setPermissions(folder, QFile::WriteOwner | QFile::ExeOwner));
    const test::FileModesBind modes;
    QVERIFY(modes.ok());
    write_file_atomic(folder + "/file.json", "bytes");
    QCOMPARE(test::read_file(folder + "/file.json"), QByteArray("bytes"));
    // The read right is given back so that the temporary folder can be listed and removed at the
    // end.
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// The flag says which path the message must name, the temporary one or the target, and the code
// picks the advice that goes with it.
void TestAtomicFile::failure_names_what_refused_data() {
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<bool>("names_temporary");
    QTest::addColumn<int>("code");
    // Something else stands at the temporary name: that is what the user must move away.
    QTest::newRow("a folder at the temporary name") << "temporary folder" << true << EISDIR;
    QTest::newRow("a folder at the file's own name") << "target folder" << false << EISDIR;
    // The folder refuses any new file: the file the user knows is named, never our temporary one.
    QTest::newRow("a folder without write access") << "no write access" << false << EACCES;
}

// The sentence names the path that refused, with the advice for why, and the file keeps its bytes.
void TestAtomicFile::failure_names_what_refused() {
    QFETCH(QString, obstacle);
    QFETCH(bool, names_temporary);
    QFETCH(int, code);
    QTemporaryDir dir;
    const QString target = dir.filePath("ui-settings.json");
    // The obstacle only works if the write later uses this same name, so it is asked for and not
    // spelled out.
    const QString temporary = default_temp_path(target);
    if (obstacle == "target folder") {
        // Making the child folder also makes the target itself a folder, and one with content.
        QVERIFY(QDir().mkpath(target + "/kept"));
    } else {
        write_file_atomic(target, "old");
    }
    if (obstacle == "temporary folder") QVERIFY(QDir().mkpath(temporary));
    QString message;
    {
        // The rights are taken away only within this block. They are back before the checks below
        // read the file, also when the write throws.
        std::optional<test::NoWriteAccess> no_write;
        if (obstacle == "no write access") no_write.emplace(dir.path());
        try {
            write_file_atomic(target, "new");
            QFAIL("the write went through");
        } catch (const IoError& e) {
            message = e.message();
        }
    }
    const QString named = names_temporary ? temporary : target;
    // The whole sentence is compared, with the path in the platform's own separators and the
    // advice for the error code in the brackets.
    QCOMPARE(message,
             QStringLiteral("无法写入文件：%1（%2）").arg(QDir::toNativeSeparators(named), errno_advice(code)));
    if (obstacle == "target folder") {
        QVERIFY(QFileInfo(target).isDir());
    } else {
        QCOMPARE(test::read_file(target), QByteArray("old"));
    }
    // What stood there is left as it was.
    QCOMPARE(QFileInfo(temporary).isDir(), obstacle == "temporary folder");
}

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomic_file.moc"
