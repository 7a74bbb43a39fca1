// What a user reads when the system refuses a write: a Chinese sentence that says what failed and
// what to do. The system's own words ("attempt to write a readonly database", "Permission
// denied") reach the log only.

#include <memory>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QStatusBar>
#include <QTest>

#include "app/main_window.h"
#include "boards/inspiration_boards.h"
#include "capture/store_radar_models.h"
#include "capture/store_radar_storage.h"
#include "core/logging.h"
#include "library/library_repository.h"
#include "library_window_fixture.h"
#include "test_support.h"
#include "user_sentence.h"
#include "views/details_panel.h"

using namespace qimu;

namespace {

// The expected advice is written out here rather than taken from the program, so any change of
// wording shows up as a failure.
const QString READ_ONLY_DATABASE = QStringLiteral("数据库只能读取，不能写入，请确认数据文件夹可以写入后重试");
const QString DAMAGED_DATABASE = QStringLiteral("数据库文件已损坏，请从备份恢复资料库");
const QString NO_PERMISSION = QStringLiteral("没有访问权限，请换一个位置或检查文件夹权限");

// A window on its own data root with one asset in the details panel and a typed change pending.
struct EditedWindow {
    // Members are built in this order: the folder, then logging into it, then the window, so that
    // what the window logs from its start reaches this log.
    test::TempDataRoot root;
    QString log = configure_logging(root.file(QStringLiteral("logs")));
    std::unique_ptr<QimuWindow> window = std::make_unique<QimuWindow>(QString(), nullptr, test::at(root.path()));

    // The picture is written before it is imported, and the refresh comes before the typing so
    // that the details panel has an asset to edit. Key clicks go through the field as a user's
    // typing would, which leaves the change pending.
    EditedWindow() {
        const QString image = root.file(QStringLiteral("bag.png"));
        QImage(4, 4, QImage::Format_RGB32).save(image);
        const qint64 asset = window->library()->insert_imported_asset(image, QStringLiteral("托特包"),
                                                                      QStringLiteral("h1"), QStringLiteral("bag.png"));
        window->refresh_library({asset});
        QTest::keyClicks(window->details->line_field(QStringLiteral("client")), QStringLiteral("Mira"));
    }
    ~EditedWindow() {
        // The window closes while its log and its data folder still exist; the folder itself goes
        // last, as the first member.
        window.reset();
        reset_logging();
    }
    QString database() const { return window->library()->database_path; }
    QString logged() const { return QString::fromUtf8(test::read_file(log)); }
};

}  // namespace

// details_save covers the database behind the details panel, file_writes the stores that keep
// files of their own. Both compare whole sentences and look for the system's words only in the log
// or the error's detail.
class TestFailureSentences : public QObject {
    Q_OBJECT
private slots:
    void details_save_data();
    void details_save();
    void file_writes_data();
    void file_writes();
};

// Two failures times two ways of saving give four rows. The advice depends on the failure, the
// words around it on the way of saving.
void TestFailureSentences::details_save_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("when");  // the autosave, or the save before a restore
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QString>("logged");  // SQLite's own words
    QTest::newRow("autosave, read-only database")
        << "read-only"
        << "autosave" << QStringLiteral("自动保存失败：%1（详情已保留）").arg(READ_ONLY_DATABASE)
        << "readonly database";
    QTest::newRow("autosave, damaged database")
        << "damaged"
        << "autosave" << QStringLiteral("自动保存失败：%1（详情已保留）").arg(DAMAGED_DATABASE) << "not a database";
    QTest::newRow("before a restore, read-only database")
        << "read-only"
        << "restore" << QStringLiteral("保存资料详情：") + READ_ONLY_DATABASE << "readonly database";
    QTest::newRow("before a restore, damaged database")
        << "damaged"
        << "restore" << QStringLiteral("保存资料详情：") + DAMAGED_DATABASE << "not a database";
}

void TestFailureSentences::details_save() {
    QFETCH(QString, failure);
    QFETCH(QString, when);
    QFETCH(QString, sentence);
    QFETCH(QString, logged);
    // Each row has its own window and data folder, because the row before may have left a ruined
    // database.
    EditedWindow f;
    // Without a pending change there would be nothing to write, and no failure to report.
    QVERIFY(f.window->_autosave_dirty);
    QString shown;
    {
        // The guard lives only in this block, so folder access is back before the temporary folder
        // has to be removed. It stays null for the damaged database.
        std::unique_ptr<test::NoWriteAccess> no_write;
        if (failure == QStringLiteral("read-only")) {
            // SQLite writes to the database file and to a journal beside it, so both the file and
            // its folder are closed to writing.
            QVERIFY(QFile::setPermissions(f.database(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
            no_write = std::make_unique<test::NoWriteAccess>(f.root.path());
        } else {
            QFile file(f.database());
            QVERIFY(file.open(QIODevice::ReadWrite));
            // ReadWrite keeps the rest of the file. The first 100 bytes are SQLite's header, and
            // with those overwritten it no longer recognises the file as a database.
            file.write(QByteArray(100, 'x'));
        }
        if (when == QStringLiteral("autosave")) {
            QVERIFY(!f.window->_flush_pending_autosave());
            shown = f.window->statusBar()->currentMessage();
        } else {
            // This route returns its failures as a list instead of showing them in the status bar;
            // exactly one is expected.
            const QStringList failures = f.window->_save_pending_edits();
            QCOMPARE(failures.size(), 1);
            shown = failures.first();
        }
    }
    QCOMPARE(shown, sentence);
    QVERIFY2(test::system_words_in(shown).isEmpty(), qPrintable(shown));
    // A failed save must not cost the user the edit: it stays pending, and the typed text stays in
    // the field.
    QVERIFY(f.window->_autosave_dirty);
    QCOMPARE(f.window->details->line_field(QStringLiteral("client"))->text(), QStringLiteral("Mira"));
    QVERIFY2(f.logged().contains(logged), qPrintable(f.logged()));
}

void TestFailureSentences::file_writes_data() {
    QTest::addColumn<QString>("store");
    QTest::newRow("board picture attachment") << "board";
    QTest::newRow("store radar shop list") << "store radar";
}

// Stores that write files of their own, refused by the folder: the sentence names the folder or
// file and the advice, the system's words are the error's detail, which the log gets.
void TestFailureSentences::file_writes() {
    QFETCH(QString, store);
    test::TempDataRoot root;
    const QString picture = root.file(QStringLiteral("incoming/swatch.png"));
    // QImage::save does not create missing folders.
    QDir().mkpath(QFileInfo(picture).path());
    QImage(8, 8, QImage::Format_RGB32).save(picture);
    QString folder, expected;
    // The write is only prepared in the branches and runs later under the guard, so that all the
    // setup happens while the folder is still writable.
    std::function<void()> write;
    // Both stores are declared outside the branches because the prepared write refers to them
    // after its branch has ended.
    std::unique_ptr<InspirationBoardRepository> boards;
    std::unique_ptr<StoreRadarStorage> radar;
    if (store == QStringLiteral("board")) {
        boards = std::make_unique<InspirationBoardRepository>(root.file(QStringLiteral("boards.db")),
                                                              root.file(QStringLiteral("board-files")));
        folder = boards->attachments_dir();
        // The folder has to exist beforehand, so that the refusal comes from its permissions and
        // not from its absence.
        QVERIFY(QDir().mkpath(folder));
        expected = QStringLiteral("图片附件写入失败，本批次已回滚：无法写入灵感板附件：%1")
                       .arg(QDir::toNativeSeparators(folder));
        write = [&] { boards->copy_attachments({picture}); };
    } else {
        folder = root.file(QStringLiteral("radar"));
        radar = std::make_unique<StoreRadarStorage>(folder);
        QVERIFY(QDir().mkpath(folder));
        StoreWatch shop;
        shop.store_id = QStringLiteral("0123456789abcdef0123456789abcdef");
        shop.store_name = QStringLiteral("皮具店");
        shop.store_url = QStringLiteral("https://shop.example/");
        expected = QStringLiteral("保存失败，原文件保持不变：无法写入文件：%1")
                       .arg(QDir::toNativeSeparators(radar->stores_path()));
        // The shop is captured by value, since it is a local of this branch and gone by the time
        // the write runs.
        write = [&radar, shop] { radar->save_stores({shop}); };
    }
    QString message, detail;
    {
        test::NoWriteAccess no_write(folder);
        try {
            write();
            // QFAIL leaves the test at once, so a write that succeeds cannot reach the comparisons
            // with an empty message.
            QFAIL("the write went through");
        } catch (const Error& e) {
            message = e.message();
            detail = e.detail();
        }
    }
    // The full sentence is the store's own part followed by the advice in full-width brackets.
    QCOMPARE(message, QStringLiteral("%1（%2）").arg(expected, NO_PERMISSION));
    QVERIFY(!test::names_hidden_file(message));
    // The sentence names a path inside this folder, so the folder is passed along with the message
    // to the check.
    QVERIFY2(test::system_words_in(message, {folder}).isEmpty(), qPrintable(message));
    // The system's wording has to survive in the detail, or the log would lose the real cause.
    QVERIFY2(detail.contains(QStringLiteral("Permission denied")), qPrintable(detail));
}

QTEST_MAIN(TestFailureSentences)
#include "tst_failure_sentences.moc"
