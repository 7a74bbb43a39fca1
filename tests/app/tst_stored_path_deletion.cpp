#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ai/image/ai_image_memory.h"
#include "boards/inspiration_boards.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "file_library/file_library.h"
#include "library/import_staging.h"
#include "library/library_repository.h"
#include "test_support.h"

using namespace qimu;

namespace {

// What a store did with a trashed item whose stored path named a file (or, for an AI image
// conversation, its folder).
struct Outcome {
    QString spelled;  // the path as the store names it
    bool row_gone = false;
    QString failure;  // the error the deletion raised, if any
};

QString failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return error_message(e);
    }
    return {};
}

void exec(const QString& database, const std::string& sql, const QStringList& values) {
    auto db = open_sqlite(database, SqliteOptions{.create = false});
    SQLite::Statement q(*db, sql);
    for (int i = 0; i < values.size(); ++i) q.bind(i + 1, to_std(values[i]));
    q.exec();
}

// Each store opened on `folder` (the data folder, or the file library's own root), one trashed
// item naming `stored`, deleted for good.
using Deletion = std::function<Outcome(const QString& folder, const QString& stored)>;

Outcome delete_asset(const QString& folder, const QString& stored) {
    const QDir dir(folder);
    LibraryRepository repo(dir.filePath("orvane.db"), dir.filePath("images"), dir.filePath("thumbs"));
    const qint64 id = repo.insert_imported_asset(stored, "bag", "", "bag.png");
    repo.move_to_trash({id});
    Outcome out{stored};
    out.failure = failure_of([&] { repo.delete_forever({id}); });
    out.row_gone = !repo.get(id).has_value();
    return out;
}

// An import killed before its commit left a manifest naming the file it placed; the next writable
// open takes that file back.
Outcome take_back_interrupted_import(const QString& folder, const QString& stored) {
    const QDir dir(folder);
    const auto open = [&] {
        LibraryRepository(dir.filePath("orvane.db"), dir.filePath("images"), dir.filePath("thumbs"));
    };
    open();
    struct stat placed {};
    if (::lstat(QFile::encodeName(stored).constData(), &placed) != 0) return {stored, false, "no file"};
    test::write_file(dir.filePath("images/" + IMPORT_STAGING_PREFIX + QString(32, 'a') + IMPORT_MANIFEST_SUFFIX),
                     QStringLiteral("I\t%1\t%2\t0\t").arg(placed.st_dev).arg(placed.st_ino).toUtf8() +
                         QUrl::toPercentEncoding(stored, "/"));
    Outcome out{stored, true};
    out.failure = failure_of(open);
    return out;
}

Outcome delete_managed_file(const QString& folder, const QString& stored) {
    QTemporaryDir sources;
    const QString source = test::write_file(sources.filePath("brief.txt"), "brief");
    FileLibraryRepository repo(folder);
    const QString id = repo.import_files({source}).imported_ids.value(0);
    exec(QDir(folder).filePath(file_library::DATABASE_FILE_NAME),
         "UPDATE managed_files SET storage_path = ?, thumbnail_path = '' WHERE id = ?", {stored, id});
    repo.trash_files({id});
    Outcome out{stored};
    out.failure = failure_of([&] { repo.purge_files({id}); });
    out.row_gone = !repo.file(id).has_value();
    return out;
}

// A conversation's folder is named by its stored id below the attachment folder.
Outcome delete_conversation(const QString& folder, const QString& stored) {
    AIImageMemoryStore store(QDir(folder).filePath("ai-image-workbench"));
    const QString id = QDir(store.attachment_root()).relativeFilePath(stored);
    exec(store.database_path(), "UPDATE ai_conversations SET id = ? WHERE id = ?",
         {id, store.create_conversation(Json::object()).id});
    Outcome out{QDir(store.attachment_root()).filePath(id)};
    out.failure = failure_of([&] { store.delete_conversation(id); });
    out.row_gone = store.list_conversations().isEmpty();
    return out;
}

Outcome delete_board(const QString& folder, const QString& stored) {
    InspirationBoardRepository repo(QDir(folder).filePath("inspiration_boards.db"));
    const QString id = repo.create_board("板");
    repo.replace_items(id, {QVariantMap{{"item_type", "external_image"}, {"attachment_path", stored}}});
    repo.trash_board(id);
    Outcome out{stored};
    out.failure = failure_of([&] { repo.delete_board_permanently(id); });
    out.row_gone = !repo.board(id).has_value();
    return out;
}

// What a stored path names: a picture, or for a conversation a folder holding one.
QString probe(const QString& target, bool folder) {
    return folder ? target + QStringLiteral("/results/r.png") : target;
}

}  // namespace

Q_DECLARE_METATYPE(Deletion)

// Under a scratch folder: the data folder "data", its sibling "data2", the outside folder
// "elsewhere" and "linked", a link to "data".
class TestStoredPathDeletion : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { reset_logging(); }
    void outside_files_stay_data();
    void outside_files_stay();
};

void TestStoredPathDeletion::outside_files_stay_data() {
    QTest::addColumn<Deletion>("deletion");
    QTest::addColumn<bool>("folder");      // the stored path names a folder
    QTest::addColumn<QString>("open_at");  // where the store is opened
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("target");  // where the picture lies
    QTest::addColumn<bool>("link");       // the stored path is a link to it
    QTest::addColumn<bool>("gone");       // whether the target is deleted
    QTest::addColumn<bool>("row_gone");
    QTest::addColumn<QString>("failure");  // the start of the error raised, before the stored path

    struct Store {
        const char* name;
        Deletion deletion;
        QString own;  // where the store keeps its files below its folder
        bool folder;
        bool stops;  // an unsafe name stops the whole deletion
    };
    const QList<Store> stores = {
        {"asset", delete_asset, "images", false, false},
        {"interrupted import", take_back_interrupted_import, "images", false, false},
        {"file", delete_managed_file, "file-library/files", false, false},
        {"AI image conversation", delete_conversation, "ai-image-workbench/attachments", true, false},
        {"board attachment", delete_board, BOARD_ATTACHMENTS_NAME, false, true},
    };
    const QString unsafe = QStringLiteral("附件路径不安全，已停止删除：");
    for (const Store& s : stores) {
        const auto row = [&](const char* name) {
            return &QTest::newRow(qPrintable(QString("%1: %2").arg(s.name, name)));
        };
        const QString own = "data/" + s.own + "/pic.png";
        *row("inside") << s.deletion << s.folder << "data" << own << own << false << true << true << "";
        *row("inside, the data folder opened through a link")
            << s.deletion << s.folder << "linked"
            << "linked/" + s.own + "/pic.png" << own << false << true << true << "";
        *row("inside, named in the real spelling, the data folder opened through a link")
            << s.deletion << s.folder << "linked" << own << own << false << true << true << "";
        *row("a link inside to a picture outside: the link goes")
            << s.deletion << s.folder << "data" << own << "elsewhere/pic.png" << true << false << true << "";
        for (const QString& outside : {QStringLiteral("elsewhere/pic.png"), "data2/" + s.own + "/pic.png"}) {
            *row(qPrintable("outside: " + outside.section('/', 0, 0)))
                << s.deletion << s.folder << "data" << outside << outside << false << false << !s.stops
                << (s.stops ? unsafe : QString());
        }
    }
    // The file library moved out of the data folder keeps to its own root.
    const QString in_data = "data/file-library/files/pic.png";
    const QString in_moved = "elsewhere/files/file-library/files/pic.png";
    QTest::newRow("file: moved library, a file of the data folder")
        << Deletion(delete_managed_file) << false << "elsewhere/files" << in_data << in_data << false << false << true
        << "";
    QTest::newRow("file: moved library, its own file") << Deletion(delete_managed_file) << false << "elsewhere/files"
                                                       << in_moved << in_moved << false << true << true << "";
}

void TestStoredPathDeletion::outside_files_stay() {
    QFETCH(Deletion, deletion);
    QFETCH(bool, folder);
    QFETCH(QString, open_at);
    QFETCH(QString, stored);
    QFETCH(QString, target);
    QFETCH(bool, link);
    QFETCH(bool, gone);
    QFETCH(bool, row_gone);
    QFETCH(QString, failure);
    QTemporaryDir scratch;
    const auto at = [&](const QString& relative) { return scratch.filePath(relative); };
    for (const char* made : {"data", "data2", "elsewhere"}) QVERIFY(QDir().mkpath(at(made)));
    QVERIFY(QFile::link(at("data"), at("linked")));
    test::write_file(probe(at(target), folder), "picture");
    if (link) {
        QVERIFY(QDir().mkpath(QFileInfo(at(stored)).absolutePath()));
        QVERIFY(QFile::link(at(target), at(stored)));
    }
    const QString log = configure_logging(at("logs"));

    const Outcome outcome = deletion(at(open_at), at(stored));
    QCOMPARE(outcome.failure, failure.isEmpty() ? QString() : failure + at(stored));
    QCOMPARE(outcome.row_gone, row_gone);
    QCOMPARE(QFileInfo::exists(probe(at(target), folder)), !gone);
    if (link) QVERIFY(!QFileInfo(at(stored)).isSymLink());
    reset_logging();
    const QStringList warnings = QString::fromUtf8(test::read_file(log)).split('\n').filter(" WARNING ");
    // Left in place, the store says so; a take-back of an interrupted import logs its own line.
    const bool kept_outside = !gone && !link;
    QCOMPARE(warnings.filter(outcome.spelled + " in place").size(), kept_outside ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestStoredPathDeletion)
#include "tst_stored_path_deletion.moc"
