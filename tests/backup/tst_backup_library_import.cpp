/*
 * Checks that a backup can replace a whole library, and that a refused, cancelled, failed or
 * killed replacement leaves the previous library recoverable. Tests build a library with
 * BackupFixture, write a standard backup of it, and take the backup through extraction,
 * validation, preparation of a staged copy and the swap, comparing file sums and database rows
 * from before and after. The validation rows work on copies of one ten-asset backup that
 * initTestCase() unpacks once. Failures, kills and cancellations are injected by step name through
 * process-wide hooks, which must be reset between tests. The killed swaps run import_child() in a
 * child process, so main() serves that role before it starts the tests.
 */
#include <atomic>
#include <system_error>

#include <QTest>

#include <zip.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <QProcess>
#include <QRegularExpression>

#include "library/website_bookmarks.h"
#include "backup/library_import.h"
#include "core/text.h"
#include "backup/swap_journal.h"
#include "backup/work_folders.h"
#include "core/atomic_file.h"
#include "core/disk_space.h"
#include "backup_fixture.h"
#include "crash_support.h"
#include "user_sentence.h"

using namespace qimu;
using namespace qimu::test;
using namespace qimu::library_import;

namespace {

// Catches Error alone, so an exception of another type leaves through the caller and is not
// mistaken for a refusal. The fixed text for a call that succeeds is not empty, so a comparison
// with an expected message then fails and shows why.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// `message` with its %1 the path as `got` shows it: whole, or shortened in the middle where it is
// long, which depends on how long the machine's temporary folder is.
QString naming(const QString& message, const QString& got, const QString& path) {
    // An empty `shown` means that no form of the path was found in `got`. The whole path is then
    // filled in, and the comparison that follows prints what was expected instead of a gap.
    const QString shown = path_as_shown(got, path);
    return message.arg(shown.isEmpty() ? path : shown);
}

// Hidden entries are included because the import's work folders start with a dot. An empty prefix
// matches whatever is there, which turns the call into a check that the folder is empty. A folder
// that does not exist gives an empty list too, so callers to whom that matters check for the
// folder separately.
QStringList entries_named(const QString& folder, const QString& prefix) {
    QStringList out;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (name.startsWith(prefix)) out << name;
    }
    return out;
}

// Whether a relative path is one of the business files and folders, which every backup holds
// (the document folders come only with a backup that has them).
bool is_business_path(const QString& relative) {
    // The first path component decides: for "pattern_sheets/extra.json" the section is
    // "pattern_sheets", which is looked up among the document folders. Both conditions are needed,
    // since is_payload_path() alone would let document paths through as well.
    return is_payload_path(relative) && !DOCUMENT_DIRECTORIES().contains(relative.section(QLatin1Char('/'), 0, 0));
}

// The business files below a root, relative, sensitive ones left out.
QStringList scope_files(const QString& root) {
    QStringList out;
    for (const QString& relative : files_below(root)) {
        if (is_business_path(relative) && !is_sensitive_path(relative)) out << relative;
    }
    return out;
}

// Rewrites the sum list over every manifested file of a backup root.
void resum(const QString& root, bool lower_case = false) {
    // Called after a deliberate change to a backup, so that the sums agree again and the check
    // under test is the one that refuses. The list starts empty, so a file removed from the folder
    // also drops out of it. Without this call the checksum or a missing listed file would be
    // reported first.
    Json sums = Json::object();
    for (const QString& relative : files_below(root)) {
        if (!is_manifested_path(relative)) continue;
        const QString sum = sha256_file(QDir(root).filePath(relative));
        sums[to_std(relative)] = to_std(lower_case ? sum.toLower() : sum.toUpper());
    }
    write_file(QDir(root).filePath(MANIFEST_FILE), to_json_text(sums, JsonWriteStyle::indented(2)) + '\n');
}

// A ZIP with exactly these entries, written without the checks of our writer.
void raw_zip(const QString& path, const QList<QPair<QString, QByteArray>>& entries) {
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QVERIFY(archive);
    // libzip reads a buffer source when the archive is closed, not when the entry is added, and
    // with a last argument of 0 it neither copies nor frees the bytes. This list shares each byte
    // array until zip_close() has returned. Growing it moves the QByteArray objects but not the
    // data they point to.
    QList<QByteArray> keep;
    for (const auto& [name, bytes] : entries) {
        keep << bytes;
        // A name ending in a slash becomes a directory entry, which has no data, so it needs no
        // source.
        if (name.endsWith(QLatin1Char('/'))) {
            QVERIFY(zip_dir_add(archive, name.toUtf8().constData(), ZIP_FL_ENC_UTF_8) >= 0);
            continue;
        }
        zip_source_t* source = zip_source_buffer(archive, keep.last().constData(), keep.last().size(), 0);
        // On success the archive owns the source, so nothing frees it here. The name is stored as
        // given, with ".." and the like intact, which unsafe_entry() relies on.
        QVERIFY(zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) >= 0);
    }
    // The archive is written to disk here, so a failure to store the entries shows at this point
    // and not in the loop.
    QCOMPARE(zip_close(archive), 0);
}

// Every file of a folder as ZIP entries below `prefix`.
QList<QPair<QString, QByteArray>> folder_entries(const QString& root, const QString& prefix) {
    // The prefix is put in front unchanged, so it has to bring its own slash: "a/" and
    // "images/x.png" give "a/images/x.png". Two calls with different prefixes put two backups into
    // one archive, as the "two" validation row does.
    QList<QPair<QString, QByteArray>> out;
    for (const QString& relative : files_below(root))
        out << qMakePair(prefix + relative, read_file(QDir(root).filePath(relative)));
    return out;
}

// Ordered by id, so that two results can be compared as lists, row by row, whatever order the
// tables were filled in.
QList<QVariantMap> library_rows(const QString& database) {
    SqliteOptions options;
    options.read_only = true;
    auto db = open_sqlite(database, options);
    SQLite::Statement q(*db, "SELECT * FROM inspirations ORDER BY id");
    QList<QVariantMap> rows;
    while (q.executeStep()) rows << row_to_map(q);
    return rows;
}

// Files below a root, leaving out the empty logs that reading a live database may leave.
QStringList files_without_logs(const QString& root) {
    QStringList out;
    for (const QString& relative : files_below(root)) {
        if (!relative.endsWith(QStringLiteral("-wal")) && !relative.endsWith(QStringLiteral("-shm"))) out << relative;
    }
    return out;
}

// Lists SQLite's companion files beside the library's databases. A staged database must have none:
// content still waiting in a log would be lost if the database were taken without it, and a log
// left from elsewhere does not belong to the database it lies beside.
QStringList side_files(const QString& folder) {
    QStringList out;
    for (const QString& name : DATABASES()) {
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            if (QFileInfo::exists(QDir(folder).filePath(name + QLatin1String(suffix))))
                out << name + QLatin1String(suffix);
        }
    }
    return out;
}

QString integrity(const QString& database) {
    SqliteOptions options;
    options.read_only = true;
    auto db = open_sqlite(database, options);
    return QString::fromStdString(db->execAndGet("PRAGMA integrity_check").getString());
}

// Files outside the business scope that an import of a backup without them carries over unchanged.
void build_other_stores(const BackupFixture& f) {
    write_file(f.root_file("pattern-sheets/sheet-1.json"), R"({"name": "纸格"})");
    write_file(f.root_file("ai_ppt_projects/p1/project.json"), R"({"title": "提案"})");
    QDir().mkpath(f.root_file("ai-image-workbench"));
    auto db = open_sqlite(f.root_file("ai-image-workbench/ai_image_workbench.db"));
    // In WAL mode a committed row can stay in the "-wal" file for a while. round_trip() uses that
    // to leave a conversation outside the main database file while the import is prepared.
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT)");
    db->exec("INSERT INTO conversations VALUES ('c1', '对话')");
}

// What must survive an import unchanged: file bytes, and the rows of every database.
struct OtherStores {
    // Relative path to SHA-256, for files that are not SQLite databases.
    QMap<QString, QString> sums;
    // Relative path to table name to rows. Databases are compared by content, because a correct
    // copy or a checkpoint may change the bytes of the file while the rows stay the same.
    QMap<QString, QMap<QString, QStringList>> databases;
};

OtherStores other_stores(const QString& root) {
    OtherStores out;
    for (const QString& relative : files_below(root)) {
        // Business files are left out because the import replaces them. The logs are left out
        // because they come and go with connections, and their rows are read through the database
        // they belong to.
        if (is_business_path(relative) || relative.endsWith(QStringLiteral("-wal")) ||
            relative.endsWith(QStringLiteral("-shm")) || relative == BACKUP_SETTINGS_NAME) {
            continue;
        }
        const QString path = QDir(root).filePath(relative);
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        // The kind is decided by content, not by extension: an SQLite file begins with these 16
        // bytes. The explicit length keeps the terminating zero, which is the sixteenth byte. A
        // file shorter than that cannot match and is compared by its sum.
        if (file.read(16) == QByteArray("SQLite format 3\0", 16)) {
            out.databases.insert(relative, database_rows(path));
        } else {
            out.sums.insert(relative, sha256_file(path));
        }
    }
    return out;
}

// In a child: swaps the prepared staging folder in for the data folder, failing at `fail_step`
// when given, and is killed at `kill_step`.
int import_child(const QString& role, const QStringList& arguments) {
    // The arguments are, in order, the staging folder, the data folder, the pre-import backup, the
    // step to be killed at and the step to fail at. The exit codes 2 and 3 tell a wrong call from
    // a swap that ran to its end, and neither counts as killed for the parent.
    if (role != QLatin1String("import") || arguments.size() != 5) return 2;
    const QString kill_step = arguments[3], fail_step = arguments[4];
    // The kill is tested before the failure, and the two may name different steps. With
    // "rollback-rename" to kill at and "verify" to fail at, the error at "verify" starts the
    // rollback, and the process dies as the rollback reaches its rename. An empty fail step
    // injects no error.
    set_import_fault_hook([=](const QString& at) {
        if (at == kill_step) kill_self();
        if (at == fail_step) throw IoError(QStringLiteral("磁盘拒绝"));
    });
    // The three paths are what crosses the process boundary, so the object is built anew. The
    // validation report and the staging hold of the parent's object stay behind.
    PreparedImport prepared;
    prepared.staging_dir = arguments[0];
    prepared.target_data_dir = arguments[1];
    prepared.backup_path = arguments[2];
    apply_prepared_import(prepared);
    return 3;  // never killed: the test fails
}

}  // namespace

// Qt Test runs initTestCase() once and then the private slots in the order of their declaration. A
// slot ending in _data supplies rows to the slot it is named after, which runs once for each row.
class TestLibraryImport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void round_trip();
    void validation_data();
    void validation();
    void sensitive_entries_data();
    void sensitive_entries();
    void unsafe_entry();
    void scratch_unpacking_is_not_flushed_per_file();
    void standard_backup_defaults_and_layout();
    void sum_list_text_is_unchanged();
    void missing_database_stops_before_staging();
    void documents_follow_the_backup();
    void standard_backup_failure_names_the_backup();
    void swap_failures_data();
    void swap_failures();
    void staging_outside_is_refused();
    void discard_removes_only_staging();
    void killed_swap_is_undone_at_start_data();
    void killed_swap_is_undone_at_start();
    void expanding_zip_is_refused_data();
    void expanding_zip_is_refused();
    void too_small_disk_is_named();
    void preparation_cancelled_data();
    void preparation_cancelled();
    void folder_source_file_swapped_for_a_link();
    void swap_refused_while_the_lock_is_held_data();
    void swap_refused_while_the_lock_is_held();
    void unreadable_library_file_is_named_with_read_advice();
    // Runs after each test row, also when a failed check has returned early. The hooks are
    // process-wide and several capture local variables by reference, so one left in place would be
    // called in the next test with variables that no longer exist.
    void cleanup() {
        set_import_fault_hook({});
        set_atomic_write_fault_hook({});
        set_free_disk_probe({});
    }

private:
    // A library of 10 assets and its standard backup, extracted, shared by the validation rows.
    std::unique_ptr<BackupFixture> ten_;
    // The standard backup as a ZIP, which some preparation tests use as their import source.
    QString ten_zip_;
    // The same backup unpacked. Tests copy it or read from it and must not change it, since later
    // rows start from the same folder.
    QString ten_root_;
};

void TestLibraryImport::initTestCase() {
    ten_ = std::make_unique<BackupFixture>();
    ten_->build();
    {
        // The inner block closes the repository before the backup is taken, so the backup sees a
        // finished library and no connection is left open on it.
        LibraryRepository repo(ten_->root_file("orvane.db"), ten_->root_file("images"), ten_->root_file("thumbs"),
                               true);
        ImportService import(repo);
        // Seven images with red values from 0 to 180 in steps of 30, so their contents differ.
        // Together with the three assets that build() makes they give the ten that validation()
        // counts.
        QStringList sources;
        for (int i = 0; i < 7; ++i)
            sources << ten_->source_image(QStringLiteral("more/%1.png").arg(i), QColor(i * 30, 80, 90));
        import.import_sources(sources);
    }
    ten_zip_ = create_standard_backup(ten_->data_root, ten_->temp.file("backups"));
    // The first of the pair is the folder that holds the backup's contents, the second the list of
    // sensitive entries that were passed over.
    ten_root_ = extract_backup_source(ten_zip_, ten_->temp.file("ten")).first;
}

// Takes an import through its whole course: back up, change the library, prepare, swap, compare.
// The library must return to the backup's state in what the backup names and keep its own state in
// the rest.
void TestLibraryImport::round_trip() {
    BackupFixture f;
    f.build();
    const QString backups = f.temp.file(IMPORT_BACKUP_FOLDER_NAME);
    const QString zip = create_standard_backup(f.data_root, backups);
    // Must come after the backup is written. The backup then holds none of these stores, and the
    // import has to carry them over from the current library instead of replacing them.
    build_other_stores(f);
    // A separate unpacked copy that the import does not touch, kept as the reference for the
    // comparisons below.
    const QString expected = extract_backup_source(zip, f.temp.file("expected")).first;
    const ValidationReport checked = validate_backup_root(expected, zip, {});
    QCOMPARE(checked.database_counts[QStringLiteral("orvane.db")][QStringLiteral("inspirations")], 3);
    QCOMPARE(checked.missing_thumbnails, 0);

    // The library moves to a folder whose name needs escaping in a URI, and changes there.
    const QString moved = f.temp.file(QStringLiteral("资料 #1?%20%"));
    QVERIFY(QDir().rename(f.data_root, moved));
    // The fixture's paths are built from this field, so it has to follow the rename before the
    // next root_file() call. The backup still records the old folder as its source, which makes
    // the import rewrite the stored image paths.
    f.data_root = moved;
    {
        // These additions, one asset, one board and one project, exist in the current library but
        // not in the backup. They must show up in the pre-import backup and be gone after the
        // swap, which is how the test tells the two libraries apart.
        LibraryRepository repo(f.root_file("orvane.db"), f.root_file("images"), f.root_file("thumbs"), true);
        ImportService(repo).import_sources({f.source_image("late.png", Qt::cyan)});
        InspirationBoardRepository boards(f.root_file("inspiration_boards.db"),
                                          f.root_file("inspiration-board-attachments"));
        const QString board = boards.create_board(QStringLiteral("后来的板"));
        boards.add_item(board, {{"item_type", "material"},
                                {"attachment_path", boards.copy_attachment(f.source_file("late.txt", "late"))}});
        DesignWorkflowRepository workflow(f.root_file("design_workflow.db"),
                                          f.root_file("design-workflow-attachments"));
        workflow.add_attachment(f.source_image("late-wf.png", Qt::magenta),
                                workflow.create_project({{"project_name", QStringLiteral("后来的项目")}}));
    }
    // A file kept private by its store stays private in the swapped-in library.
    const QString secret = write_file(f.root_file("capture_auth.json"), R"({"token": "t"})");
    QVERIFY(QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner));
    // Read back instead of taken from the constants, because Qt also reports the current user's
    // bits beside the owner's, so the value set and the value read need not be equal.
    const QFile::Permissions secret_permissions = QFileInfo(secret).permissions();
    PreparedImport prepared;
    {
        // Writers keep pages in the logs of a replaced database and of a carried-over one while
        // the import is prepared.
        SQLite::Database live(QFile::encodeName(f.root_file("inspiration_boards.db")).toStdString(),
                              SQLITE_OPEN_READWRITE);
        // Switches off automatic checkpoints, so the update stays in the "-wal" file. The
        // connections remain open until the staged copy has been checked: closing the last one
        // would normally move the log into the database and remove the case under test.
        live.exec("PRAGMA wal_autocheckpoint = 0");
        live.exec("UPDATE boards SET name = name || '（未落盘）'");
        QVERIFY(QFileInfo(f.root_file("inspiration_boards.db-wal")).size() > 0);
        const QString ai_db = QStringLiteral("ai-image-workbench/ai_image_workbench.db");
        SQLite::Database ai(QFile::encodeName(f.root_file(ai_db)).toStdString(), SQLITE_OPEN_READWRITE);
        ai.exec("PRAGMA wal_autocheckpoint = 0");
        ai.exec("INSERT INTO conversations VALUES ('c2', '未落盘的对话')");
        QVERIFY(QFileInfo(f.root_file(ai_db + "-wal")).size() > 0);

        prepared = prepare_overwrite_import(zip, f.data_root, backups);
        QVERIFY(QFileInfo(prepared.staging_dir).isDir());
        // The staged databases have to be complete in themselves, since the folder they lie in is
        // renamed as a whole.
        QCOMPARE(side_files(prepared.staging_dir), QStringList());
        QVERIFY(!QFileInfo::exists(QDir(prepared.staging_dir).filePath(ai_db + "-wal")));
        for (const QString& name : DATABASES())
            QCOMPARE(integrity(QDir(prepared.staging_dir).filePath(name)), QStringLiteral("ok"));
        // The boards come from the backup, so the name just changed in the live database must not
        // appear in the staged one.
        QCOMPARE(differing_tables(QDir(expected).filePath("inspiration_boards.db"),
                                  QDir(prepared.staging_dir).filePath("inspiration_boards.db")),
                 QStringList());
        // One conversation was there from the start and the other sat in the log alone. Two rows
        // show that the copy of a carried-over database includes content not yet moved into its
        // main file.
        QCOMPARE(database_rows(QDir(prepared.staging_dir).filePath(ai_db)).value("conversations").size(), 2);
    }
    // Taken once both connections are closed and before the swap. This is the state that the
    // carried-over stores must still have at the end.
    const OtherStores before = other_stores(f.data_root);
    QVERIFY(before.databases.contains(QStringLiteral("file_library.db")));
    QVERIFY(before.sums.contains(QStringLiteral("pattern-sheets/sheet-1.json")));
    QCOMPARE(prepared.validation.database_counts[QStringLiteral("orvane.db")][QStringLiteral("inspirations")], 3);
    QCOMPARE(prepared.target_data_dir, f.data_root);
    QVERIFY(QFileInfo(prepared.backup_path).isFile());
    QCOMPARE(QFileInfo(prepared.backup_path).absolutePath(), backups);
    // The folder the source was unpacked into is removed when the preparation ends, so the staging
    // folder is the work folder that remains.
    QCOMPARE(entries_named(f.temp.path(), QStringLiteral(".qimu-import-source-")), QStringList());
    // The backup of the changed library is an import source in its turn.
    {
        const auto [root, ignored] = extract_backup_source(prepared.backup_path, f.temp.file("pre-import"));
        // Four assets, three from the fixture and the late one. The pre-import backup therefore
        // holds the library as it was just before the import and not a copy of the source.
        QCOMPARE(validate_backup_root(root, {}, ignored)
                     .database_counts[QStringLiteral("orvane.db")][QStringLiteral("inspirations")],
                 4);
    }

    const ValidationReport report = apply_prepared_import(prepared);
    // One board and one project, so the ones added after the backup are gone.
    QCOMPARE(report.database_counts[QStringLiteral("inspiration_boards.db")][QStringLiteral("boards")], 1);
    QCOMPARE(report.database_counts[QStringLiteral("design_workflow.db")][QStringLiteral("workflow_projects")], 1);
    QCOMPARE(report.missing_thumbnails, 0);
    // The staging folder has been renamed into the library's place, so its old name must be free.
    // The previous library's folder goes as well after a swap that succeeded.
    QVERIFY(!QFileInfo::exists(prepared.staging_dir));
    for (const char* prefix : {".qimu-import-staging-", ".qimu-import-rollback-", ".qimu-import-failed-"}) {
        QCOMPARE(entries_named(f.temp.path(), QString::fromLatin1(prefix)), QStringList());
    }

    // The format's scope is the backup's, file by file; the library's rows point into the new folder.
    QStringList scope = scope_files(expected);
    // This database is left out of the byte comparison because its image paths are rewritten for
    // the new folder. The table comparison below limits the difference to "inspirations".
    scope.removeAll(QStringLiteral("orvane.db"));
    QCOMPARE(scope_files(f.data_root), scope_files(expected));
    QCOMPARE(differing_files(expected, f.data_root, scope), QStringList());
    QCOMPARE(differing_tables(QDir(expected).filePath("orvane.db"), f.root_file("orvane.db")),
             QStringList{QStringLiteral("inspirations")});
    const QString old_root = json_string(checked.metadata, "source_data_dir");
    // Builds the rows the import should have produced, by exchanging the old root for the new one.
    // With an old root of /a/data, the path /a/data/images/x.png keeps "/images/x.png" from mid()
    // and gets the new data folder in front. The check for the root plus a slash keeps a sibling
    // such as /a/data2 from passing as the same root.
    QList<QVariantMap> rebased = library_rows(QDir(expected).filePath("orvane.db"));
    for (QVariantMap& row : rebased) {
        QString path = row.value("image_path").toString();
        QVERIFY(path.startsWith(old_root + QLatin1Char('/')));
        row["image_path"] = f.data_root + path.mid(old_root.size());
        QVERIFY(QFileInfo(row["image_path"].toString()).isFile());
    }
    QCOMPARE(library_rows(f.root_file("orvane.db")), rebased);

    // What the format does not name is carried over.
    QCOMPARE(QFileInfo(secret).permissions(), secret_permissions);
    const OtherStores after = other_stores(f.data_root);
    QCOMPARE(after.sums, before.sums);
    // The names are compared before the rows, so a database that disappeared or was added shows up
    // as such and not as a difference in some table.
    QCOMPARE(after.databases.keys(), before.databases.keys());
    for (const QString& key : before.databases.keys())
        QCOMPARE(after.databases.value(key), before.databases.value(key));
}

void TestLibraryImport::validation_data() {
    // `change` selects the edit that validation() makes to its copy of the backup. A message
    // ending in a full-width colon is matched as a beginning, because the detail after it varies,
    // and something must follow it. Other messages must match in full, once placeholders such as
    // %1 are filled with values the test reads from the copy.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");  // empty: accepted
    QTest::newRow("as written") << ""
                                << "";
    // Accepted, so hexadecimal sums compare without regard to case, although the writer uses upper
    // case.
    QTest::newRow("lower-case sums") << "lower"
                                     << "";
    QTest::newRow("newer version") << "version"
                                   << "备份格式无效，或不是栖木 1.6.5 标准资料库备份。";
    QTest::newRow("unlisted image") << "unlisted"
                                    << "备份中存在未列入 SHA256 清单的业务文件：images/extra.png";
    // The document folders a backup holds are checked like the business folders.
    QTest::newRow("unlisted 版单") << "unlisted document"
                                   << "备份中存在未列入 SHA256 清单的业务文件：pattern_sheets/extra.json";
    QTest::newRow("AI image database not a database") << "ai database"
                                                      << "无法读取数据库 ai_image_workbench.db：文件不是数据库或已损坏";
    QTest::newRow("changed bytes") << "bytes"
                                   << "SHA256 校验失败：ui-settings.json";
    QTest::newRow("listed but absent") << "absent"
                                       << "SHA256 清单中的文件不存在：thumbs/gone.png";
    QTest::newRow("missing image") << "image"
                                   << "备份缺少素材原图：#%1:%2";
    QTest::newRow("missing board attachment") << "attachment"
                                              << "备份缺少灵感板附件：%1";
    // Accepted as well: an absent thumbnail is counted in the report, while an absent original
    // image or attachment refuses the backup.
    QTest::newRow("three thumbnails fewer") << "thumbs"
                                            << "";
    QTest::newRow("bookmarks refused") << "bookmarks"
                                       << "资料库 JSON 文件无效：";
    QTest::newRow("ui settings array") << "ui"
                                       << "资料库 JSON 文件无效：ui-settings.json 顶层必须是对象";
    // Told in the user's words; the engine's go to the log.
    QTest::newRow("damaged database") << "damaged database"
                                      << "无法读取数据库 orvane.db：数据库已损坏";
    QTest::newRow("sum list not an object") << "sums"
                                            << "SHA256 文件清单为空或格式无效。";
    QTest::newRow("broken metadata") << "metadata"
                                     << "备份说明或 SHA256 清单无效：";
    // Far larger than any library's list: refused by its size, before it is read.
    QTest::newRow("sum list over the size cap") << "huge sums"
                                                << "备份说明或 SHA256 清单无效：JSON 内容过大。";
    // One file listed under several spellings would be hashed once per spelling: the second
    // spelling is refused before anything is hashed.
    const QString repeated =
        QStringLiteral("SHA256 清单重复列出同一文件：%1（同一路径的不同写法）。已拒绝导入，资料库未作任何更改。");
    QTest::newRow("one file under many spellings") << "spellings" << repeated.arg("images/zero.bin");
    // … and ever more of them with the list broken after them: refused as broken, and nothing
    // hashed for the spellings before the break.
    QTest::newRow("spellings before a broken end") << "long sums"
                                                   << "备份说明或 SHA256 清单无效：";
    // A path through a link names no file of the backup, though the file it reaches is one.
    QTest::newRow("listed through a link") << "link"
                                           << "SHA256 清单中的文件不存在：images/again/zero.bin";
    // Something is there, but nothing to read as a file: said so, not that it is missing.
    QTest::newRow("listed file is a link") << "file link"
                                           << "SHA256 清单中的文件不是普通文件（可能是链接或管道）：images/linked.bin";
    QTest::newRow("listed file is a pipe") << "pipe"
                                           << "SHA256 清单中的文件不是普通文件（可能是链接或管道）：images/linked.bin";
    QTest::newRow("listed file is a folder") << "folder"
                                             << "SHA256 清单中的文件是文件夹，不是普通文件：images/linked.bin";
    // With two backups side by side neither folder is chosen, so the extraction folder itself is
    // validated. It holds just "a" and "b", hence each key part is reported as absent.
    QTest::newRow("two backups in one ZIP")
        << "two"
        << "备份缺少关键内容：orvane.db、inspiration_boards.db、design_workflow.db、website_bookmarks.json、"
           "ui-settings.json、images、thumbs、inspiration-board-attachments、design-workflow-attachments、"
           "backup-info.json、SHA256SUMS.json";
    // What is no backup at all is told so, by the name the user chose, not by a list of parts.
    const QString not_a_backup =
        QStringLiteral("所选内容不是栖木标准资料库备份：%1。请选择栖木导出的资料库备份文件夹或 .zip 备份包。");
    QTest::newRow("folder of photos") << "photos" << not_a_backup;
    QTest::newRow("zip of documents") << "documents" << not_a_backup;
}

// Each row damages its own copy in one way and validates it. Rows that aim at a later check call
// resum() first, and rows about the sums themselves leave it out on purpose.
void TestLibraryImport::validation() {
    QFETCH(QString, change);
    QFETCH(QString, message);
    QTemporaryDir work;
    const QString root = work.filePath(QStringLiteral("copy"));
    // "-a" copies the tree with its attributes. The shared unpacked backup stays as it is for the
    // rows that follow.
    QVERIFY(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), ten_root_, root}) == 0);
    // `source` is what the user chose and what a message may name, while `checked_root` is the
    // folder validated. They differ where the choice is a ZIP.
    QString source = root, checked_root = root;
    QString named;  // the path the message names, where it names one
    qint64 missing_thumbnails = 0;

    // Returns the first two columns of the first row as text, with an empty second value for a
    // query of one column. The connection closes on return, before the caller changes files or
    // computes sums again.
    auto sql_value = [&](const QString& database, const char* sql) {
        SqliteOptions options;
        options.read_only = true;
        auto db = open_sqlite(QDir(root).filePath(database), options);
        SQLite::Statement q(*db, sql);
        q.executeStep();
        return QStringList{column_text(q.getColumn(0)),
                           q.getColumnCount() > 1 ? column_text(q.getColumn(1)) : QString()};
    };
    // The metadata file is itself in the sum list, so the sums have to be renewed after the edit.
    // Otherwise the row would be refused for its checksum and not for the version.
    auto edit_metadata = [&](const char* key, const Json& value) {
        Json metadata = read_json_file(QDir(root).filePath(METADATA_FILE));
        metadata[key] = value;
        write_file(QDir(root).filePath(METADATA_FILE), to_json_text(metadata, JsonWriteStyle::indented(2)) + '\n');
        resum(root);
    };

    if (change == "lower") {
        resum(root, true);
    } else if (change == "version") {
        edit_metadata("app_version", "1.9.0");
    } else if (change == "unlisted") {
        write_file(QDir(root).filePath("images/extra.png"), "extra");
    } else if (change == "unlisted document") {
        // The order makes the case: the first sheet is written before the sums and is listed, the
        // second after them and is not. The folder thus counts as part of the backup while one
        // file in it is unknown to the list.
        write_file(QDir(root).filePath("pattern_sheets/listed.json"), "{}");
        resum(root);
        write_file(QDir(root).filePath("pattern_sheets/extra.json"), "{}");
    } else if (change == "ai database") {
        // A page of plain bytes without SQLite's header. The sums are renewed, so the file arrives
        // intact as far as they can tell and the database check has to refuse it.
        write_file(QDir(root).filePath("ai-image-workbench/ai_image_workbench.db"), QByteArray(4096, 'x'));
        resum(root);
    } else if (change == "bytes") {
        // Still a valid JSON object, and the sums are left as they were, so the checksum is the
        // one thing that can refuse it.
        write_file(QDir(root).filePath("ui-settings.json"), "{\"x\": 1}\n");
    } else if (change == "absent") {
        Json sums = read_json_file(QDir(root).filePath(MANIFEST_FILE));
        // Sixty-four hexadecimal digits have the form of a real SHA-256, so the entry gets past a
        // check of its form and fails because no such file exists.
        sums["thumbs/gone.png"] = std::string(64, 'A');
        write_file(QDir(root).filePath(MANIFEST_FILE), to_json_text(sums));
    } else if (change == "image") {
        const QStringList row = sql_value("orvane.db", "SELECT id, image_path FROM inspirations ORDER BY id DESC");
        // The database stores the image path below the folder the backup was made from. Cutting
        // that root and the slash after it, hence the + 1, gives the path inside the backup, whose
        // file is then removed. The sums are renewed so that the absence is found through the
        // database row and not through the list.
        const QString old_root = json_string(read_json_file(QDir(root).filePath(METADATA_FILE)), "source_data_dir");
        const QString name = QFileInfo(row[1]).fileName();
        QVERIFY(row[1].startsWith(old_root + "/"));
        QVERIFY(QFile::remove(QDir(root).filePath(row[1].mid(old_root.size() + 1))));
        QFile::remove(QDir(root).filePath("images/" + name));
        resum(root);
        message = message.arg(row[0], name);
    } else if (change == "attachment") {
        const QString stored = sql_value(
            "inspiration_boards.db", "SELECT attachment_path FROM board_items WHERE attachment_path <> '' LIMIT 1")[0];
        // The attachment is looked up by its bare file name in the backup's folder, whereas the
        // message quotes the path as the database has it.
        QVERIFY(QFile::remove(QDir(root).filePath("inspiration-board-attachments/" + QFileInfo(stored).fileName())));
        resum(root);
        message = message.arg(stored);
    } else if (change == "thumbs") {
        // One PNG for each of the ten assets is the starting point. Three are removed here, and
        // the report must count exactly those three.
        QStringList thumbs = QDir(QDir(root).filePath("thumbs")).entryList({"*.png"}, QDir::Files);
        QCOMPARE(thumbs.size(), 10);
        for (int i = 0; i < 3; ++i) QVERIFY(QFile::remove(QDir(root).filePath("thumbs/" + thumbs[i])));
        resum(root);
        missing_thumbnails = 3;
    } else if (change == "bookmarks") {
        write_file(QDir(root).filePath("website_bookmarks.json"),
                   R"({"version": 2, "groups": [{"id": "", "name": "x"}]})");
        resum(root);
    } else if (change == "ui") {
        write_file(QDir(root).filePath("ui-settings.json"), "[1, 2]\n");
        resum(root);
    } else if (change == "damaged database") {
        QFile database(QDir(root).filePath("orvane.db"));
        // The first 100 bytes are SQLite's file header, and the first page's own header follows
        // it. Overwriting from offset 100 leaves a file that still identifies itself as a database
        // but cannot be read, so the expected message speaks of damage and not of a foreign file.
        QVERIFY(database.open(QIODevice::ReadWrite) && database.seek(100));
        database.write(QByteArray(16, '\x7f'));
        database.close();
        resum(root);
    } else if (change == "sums") {
        write_file(QDir(root).filePath(MANIFEST_FILE), "[]");
    } else if (change == "huge sums") {
        QFile sums(QDir(root).filePath(MANIFEST_FILE));
        QVERIFY(sums.open(QIODevice::ReadWrite) && sums.resize(16LL << 30));  // sparse: no disk used
    } else if (change == "spellings" || change == "link") {
        write_file(QDir(root).filePath("images/zero.bin"), QByteArray(256 * 1024, '\0'));
        resum(root);
        Json sums = read_json_file(QDir(root).filePath(MANIFEST_FILE));
        // Held as a copy, because the entries added below change the object it is read from.
        const Json sum = sums["images/zero.bin"];
        if (change == "link") {
            // The link "images/again" leads back to "images", so the listed path does reach
            // zero.bin, but through a link. Only this added entry is wrong, as the file is also
            // listed under its plain name.
            QVERIFY(QFile::link(QDir(root).filePath("images"), QDir(root).filePath("images/again")));
            sums["images/again/zero.bin"] = sum;
        } else {
            // Five further spellings of the one file beside its plain one: a dot segment, a double
            // slash, a leading "./", a backslash and a trailing slash. They are distinct as JSON
            // keys, so the parser alone does not see them as duplicates.
            for (const char* spelling :
                 {"images/./zero.bin", "images//zero.bin", "./images/zero.bin", "images\\zero.bin", "images/zero.bin/"})
                sums[spelling] = sum;
        }
        write_file(QDir(root).filePath(MANIFEST_FILE), to_json_text(sums));
    } else if (change == "file link" || change == "pipe" || change == "folder") {
        const QString linked = QDir(root).filePath("images/linked.bin");
        if (change == "folder") {
            QVERIFY(QDir().mkpath(linked));
        } else if (change == "pipe") {
            // Opening a pipe for reading blocks until someone opens it for writing. The file's
            // kind therefore has to be checked before it is opened, or this row would hang.
            QVERIFY(::mkfifo(QFile::encodeName(linked).constData(), 0600) == 0);
        } else {
            // The target is a regular file of the same backup, and still the link must be refused,
            // since its own path is no regular file.
            QVERIFY(QFile::link(QDir(root).filePath("ui-settings.json"), linked));
        }
        Json sums = read_json_file(QDir(root).filePath(MANIFEST_FILE));
        sums["images/linked.bin"] = std::string(64, 'A');
        write_file(QDir(root).filePath(MANIFEST_FILE), to_json_text(sums));
    } else if (change == "long sums") {
        // Writes 100 entries more than the backup has files, then breaks off inside a string.
        // Entry 0 is "ui-settings.json", entry 2 is "././ui-settings.json", and so on, all naming
        // the same file. A reader that acted on entries before reaching the end would report or
        // hash them, and the row expects the broken text to be reported instead.
        const qint64 files = scope_files(root).size() + 1;
        QByteArray text = "{";
        for (qint64 i = 0; i < files + 100; ++i)
            text += "\"" + QByteArray("./").repeated(int(i)) + "ui-settings.json\": \"\", ";
        write_file(QDir(root).filePath(MANIFEST_FILE), text + "\"images/");
    } else if (change == "metadata") {
        write_file(QDir(root).filePath(METADATA_FILE), "{\"format\": ");
    } else if (change == "two") {
        source = work.filePath("two.zip");
        raw_zip(source, folder_entries(root, "a/") + folder_entries(root, "b/"));
        checked_root = extract_backup_source(source, work.filePath("x")).first;
        // The fallback described by the expected message: with no single backup folder inside, the
        // root is the folder the archive was unpacked into.
        QCOMPARE(checked_root, QDir::cleanPath(work.filePath("x/extracted")));
    } else if (change == "photos") {
        // The folder has an "images" subfolder, which is also the name of a backup part. One
        // matching name must not be enough to turn the refusal into a list of absent parts.
        source = checked_root = work.filePath(QStringLiteral("新品照片"));
        write_file(source + QStringLiteral("/images/a.jpg"), "jpeg");
        write_file(source + QStringLiteral("/说明.txt"), "text");
        named = source;
    } else if (change == "documents") {
        const QString documents = work.filePath(QStringLiteral("documents"));
        write_file(documents + QStringLiteral("/报价.xlsx"), "sheet");
        // A name that a backup also has, so again a partial match has to be told apart from a
        // backup. This row ends at the extraction, since no folder results that could be
        // validated.
        write_file(documents + QStringLiteral("/ui-settings.json"), "{}");
        source = work.filePath(QStringLiteral("资料.zip"));
        raw_zip(source, folder_entries(documents, "资料/"));
        // Told before a member of it is written.
        const QString refused = message_of([&] { extract_backup_source(source, work.filePath("x")); });
        QCOMPARE(refused, naming(message, refused, source));
        QVERIFY(!QFileInfo::exists(work.filePath("x/extracted")));
        return;
    }

    // Counts how often each file is hashed. The hook receives "hash:" and the file, and mid(5)
    // cuts off those five characters. Steps with other names are ignored.
    QHash<QString, int> hashed;
    set_import_fault_hook([&](const QString& step) {
        if (step.startsWith(QStringLiteral("hash:"))) ++hashed[step.mid(5)];
    });
    QString got;
    ValidationReport report;
    try {
        report = validate_backup_root(checked_root, source, {});
    } catch (const Error& e) {
        got = e.message();
    }
    // Holds for refused rows too: whatever was hashed before the refusal was hashed once.
    for (auto it = hashed.cbegin(); it != hashed.cend(); ++it) QVERIFY2(it.value() == 1, qPrintable(it.key()));
    if (!named.isEmpty()) message = naming(message, got, named);
    // What is wrong with the list itself is found before the first file is read.
    if (QStringList{"absent", "spellings", "long sums", "link"}.contains(change)) QCOMPARE(hashed.size(), 0);
    if (message.isEmpty()) {
        QCOMPARE(got, QString());
        QCOMPARE(report.missing_thumbnails, missing_thumbnails);
        QCOMPARE(report.database_counts[QStringLiteral("orvane.db")][QStringLiteral("inspirations")], 10);
        QCOMPARE(report.file_count, qint64(scope_files(root).size() + 1));
    } else if (message.endsWith(QStringLiteral("："))) {
        // The second condition requires something after the colon, so a message that breaks off
        // without its detail fails.
        QVERIFY2(got.startsWith(message) && got.size() > message.size(), qPrintable(got));
    } else {
        QCOMPARE(got, message);
    }
    // The system's words stay out; the backup's own names are not words.
    QVERIFY2(system_words_in(got, {source, root, "ui-settings.json", "inspiration-board-attachments",
                                   "design-workflow-attachments", "backup-info.json"})
                 .isEmpty(),
             qPrintable(got));
}

void TestLibraryImport::sensitive_entries_data() {
    QTest::addColumn<bool>("as_zip");
    QTest::newRow("zip") << true;
    QTest::newRow("folder") << false;
}

// The same two secrets arrive once in a ZIP and once in a folder, and both ways must report and
// leave out the same entries.
void TestLibraryImport::sensitive_entries() {
    QFETCH(bool, as_zip);
    BackupFixture f;
    f.build();
    const QString zip = create_standard_backup(f.data_root, f.temp.file("backups"));
    const QString root = extract_backup_source(zip, f.temp.file("plain")).first;
    // Secrets are not part of the sums: they are neither verified nor taken.
    write_file(QDir(root).filePath("images/cert.pem"), "-----BEGIN CERTIFICATE-----");
    write_file(QDir(root).filePath("inspiration-board-attachments/my_private_key.txt"), "secret");
    // The import is given the parent of the backup folder, so it also has to find the backup one
    // level down. That gives both sources the same leading folder, and one list of expected names
    // serves for both.
    QString source = QFileInfo(root).absolutePath();  // the folder holding the backup folder
    const QStringList expected_ignored = {ZIP_ROOT_FOLDER + "/images/cert.pem",
                                          ZIP_ROOT_FOLDER + "/inspiration-board-attachments/my_private_key.txt"};
    if (as_zip) {
        source = f.temp.file("with-secrets.zip");
        raw_zip(source, folder_entries(root, ZIP_ROOT_FOLDER + "/"));
    }
    // Listed before the import, for the check further down that a folder source still has its
    // files.
    const QStringList source_files = files_below(source);
    const PreparedImport prepared = prepare_overwrite_import(source, f.data_root, f.temp.file("backups"));
    QCOMPARE(prepared.validation.ignored_sensitive, expected_ignored);
    for (const QString& relative : files_below(prepared.staging_dir)) {
        QVERIFY2(!relative.endsWith(".pem") && !relative.contains("private_key"), qPrintable(relative));
    }
    // A folder given as the source is copied from, never moved.
    if (!as_zip) QCOMPARE(files_below(source), source_files);
    discard_prepared_import(prepared);
    QVERIFY(!QFileInfo::exists(prepared.staging_dir));
}

void TestLibraryImport::unsafe_entry() {
    QTemporaryDir work;
    const QString zip = work.filePath("evil.zip");
    // A complete backup plus one entry that climbs out of its folder. As the rest is in order, the
    // refusal can be due to that entry alone.
    raw_zip(zip, folder_entries(ten_root_, "栖木资料库/") +
                     QList<QPair<QString, QByteArray>>{{"栖木资料库/../evil.txt", "x"}});
    QCOMPARE(message_of([&] { extract_backup_source(zip, work.filePath("out")); }),
             QStringLiteral("文件清单包含不安全路径：栖木资料库/../evil.txt"));
    // Both places are checked where the climbing entry might have landed, inside the output folder
    // and beside it.
    QVERIFY(!QFileInfo::exists(work.filePath("out/evil.txt")));
    QVERIFY(!QFileInfo::exists(work.filePath("evil.txt")));

    const QString other = work.filePath("not-a-zip.rar");
    write_file(other, "rar");
    QCOMPARE(message_of([&] { extract_backup_source(other, work.filePath("out2")); }),
             QStringLiteral("请选择栖木标准备份文件夹或 .zip 备份包。"));
    const QString broken = work.filePath("broken.zip");
    // Begins with the two letters of a ZIP signature and has the right extension, so the refusal
    // comes from trying to open it. The detail after the colon is left open.
    write_file(broken, "PK not really");
    QVERIFY(message_of([&] { extract_backup_source(broken, work.filePath("out3")); }).startsWith("无法解压备份包："));
}

// The unpacked source is checked, copied into the staging folder and removed: flushing each of
// its files (two flushes per file) made a large import take minutes. The staging folder is
// flushed once, before it becomes the library.
void TestLibraryImport::scratch_unpacking_is_not_flushed_per_file() {
    QTemporaryDir work;
    const QString zip = work.filePath("ten.zip");
    raw_zip(zip, folder_entries(ten_root_, "栖木资料库/"));
    int flushes = 0;
    set_atomic_write_fault_hook([&](AtomicWriteStage stage) {
        // Adds 1 when the stage is one of the two flushes, of the file or of its folder, and 0
        // otherwise. The hook returns false so that no write is made to fail.
        flushes += stage == AtomicWriteStage::Sync || stage == AtomicWriteStage::SyncFolder;
        return false;
    });
    const auto [root, ignored] = extract_backup_source(zip, work.filePath("out"));
    // Removed before the validation, so the count covers the extraction alone.
    set_atomic_write_fault_hook({});
    QCOMPARE(flushes, 0);
    QCOMPARE(files_below(root), files_below(ten_root_));
    QCOMPARE(validate_backup_root(root, zip, ignored).file_count, validate_backup_root(ten_root_, {}, {}).file_count);
}

void TestLibraryImport::standard_backup_defaults_and_layout() {
    BackupFixture f;
    f.build();
    // Takes away the two JSON files and the thumbnail folder. The backup must still contain all
    // three, with default contents and an empty folder, because validation treats them as key
    // parts.
    QVERIFY(QFile::remove(f.root_file("website_bookmarks.json")));
    QVERIFY(QFile::remove(f.root_file("ui-settings.json")));
    QDir().rmdir(f.root_file("thumbs"));
    QDir(f.root_file("thumbs")).removeRecursively();
    const QString zip_path = create_standard_backup(f.data_root, f.temp.file("backups"));
    QVERIFY(QRegularExpression(QStringLiteral("^栖木资料库完整备份-\\d{8}-\\d{6}-\\d{6}\\.zip$"))
                .match(QFileInfo(zip_path).fileName())
                .hasMatch());
    // The archive is written under a hidden name and then renamed, so no dotted entry may remain
    // beside it.
    QCOMPARE(entries_named(f.temp.file("backups"), QStringLiteral(".")), QStringList());

    ZipReader zip(zip_path);
    const QStringList names = zip.names();
    // The four folders have entries of their own, ahead of the files. An empty folder, such as the
    // thumbnails here, would otherwise not appear in the archive at all.
    QCOMPARE(names.mid(0, 4),
             (QStringList{"栖木资料库/images/", "栖木资料库/thumbs/", "栖木资料库/inspiration-board-attachments/",
                          "栖木资料库/design-workflow-attachments/"}));
    QStringList files = names.mid(4);
    // The files after the folder entries must be sorted by name, which is checked by comparing
    // them with a sorted copy.
    QStringList sorted = files;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(files, sorted);
    QVERIFY(files.contains("栖木资料库/backup-info.json"));
    QVERIFY(files.contains("栖木资料库/SHA256SUMS.json"));
    QVERIFY(!files.contains("栖木资料库/file_library.db"));

    QCOMPARE(zip.read("栖木资料库/website_bookmarks.json"),
             to_json_text(WebsiteBookmarkStore::_default_data(), JsonWriteStyle::indented(2)) + '\n');
    QCOMPARE(zip.read("栖木资料库/ui-settings.json"), QByteArray("{}\n"));
    const Json metadata = parse_json(zip.read("栖木资料库/backup-info.json"));
    QStringList keys;
    for (auto it = metadata.begin(); it != metadata.end(); ++it) keys << from_std(it.key());
    // Compares the order of the keys too. They are not alphabetical, so this holds because the
    // JSON type keeps the order in which they were written.
    QCOMPARE(keys, (QStringList{"format", "app_version", "created_at", "source_data_dir"}));
    QCOMPARE(json_string(metadata, "app_version"), QStringLiteral("1.6.5"));
    QCOMPARE(json_string(metadata, "source_data_dir"), f.data_root);
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)")
                .match(json_string(metadata, "created_at"))
                .hasMatch());
    const Json sums = parse_json(zip.read("栖木资料库/SHA256SUMS.json"));
    QStringList listed;
    for (auto it = sums.begin(); it != sums.end(); ++it) {
        listed << from_std(it.key());
        QVERIFY(QRegularExpression("^[0-9A-F]{64}$").match(from_std(it.value().get<std::string>())).hasMatch());
    }
    // One fewer than the files in the archive: the list names everything but itself, as it cannot
    // contain its own sum.
    QCOMPARE(listed.size(), files.size() - 1);
    QCOMPARE(sha256_hex(zip.read("栖木资料库/ui-settings.json")).toUpper(), from_std(sums["ui-settings.json"]));
}

// The sum list of a standard backup is written exactly as before: every manifested file in code
// point order (not UTF-16 order, where "😀" sorts before "～"), upper-case sums, two-space
// indent, non-ASCII as itself, a line feed at the end. Names chosen where orders differ.
void TestLibraryImport::sum_list_text_is_unchanged() {
    BackupFixture f;
    f.build();
    const QStringList names = {"images/中.jpg",  "images/a.jpg",   "images/B.jpg",  "images/😀.jpg",
                               "images/a/b.jpg", "images/a-b.jpg", "images/～.jpg", "thumbs/q\"uote.png"};
    for (const QString& name : names) write_file(f.root_file(name), name.toUtf8());
    const QString zip_path = create_standard_backup(f.data_root, f.temp.file("backups"));

    ZipReader zip(zip_path);
    const QString prefix = ZIP_ROOT_FOLDER + QLatin1Char('/');
    QList<std::string> keys;
    // The expected sums are computed from the bytes in the archive and not from the library, so
    // they also show that the list describes what was really packed.
    QMap<std::string, QString> sums;
    for (const QString& name : zip.names()) {
        const QString relative = name.mid(prefix.size());
        if (name.endsWith(QLatin1Char('/')) || !is_manifested_path(relative)) continue;
        keys << relative.toStdString();
        sums.insert(keys.last(), sha256_hex(zip.read(name)).toUpper());
    }
    std::sort(keys.begin(), keys.end());  // UTF-8 byte order is code point order
    QByteArray expected = "{";
    // The expected text is put together by hand, so that a change in the JSON writer's format is
    // noticed and does not alter both sides of the comparison.
    for (const std::string& key : keys) {
        QByteArray escaped = QByteArray::fromStdString(key);
        // The backslash has to come first. The other way round, the backslash added in front of a
        // quote would itself be doubled.
        escaped.replace("\\", "\\\\").replace("\"", "\\\"");
        // For the first entry `expected` is just "{", of size 1, so no comma is written. From the
        // second entry on a comma closes the line before.
        expected += (expected.size() > 1 ? ",\n  \"" : "\n  \"") + escaped + "\": \"" + sums[key].toLatin1() + '"';
    }
    expected += "\n}\n";
    QCOMPARE(zip.read(prefix + MANIFEST_FILE), expected);

    QStringList listed;
    const Json written = parse_json(zip.read(prefix + MANIFEST_FILE));
    for (auto it = written.begin(); it != written.end(); ++it) {
        if (names.contains(from_std(it.key()))) listed << from_std(it.key());
    }
    // The order follows from the bytes: "B" (0x42) comes before "a" (0x61), and after "a" come "-"
    // (0x2D), "." (0x2E) and "/" (0x2F). Among the others U+4E2D comes before U+FF5E and that
    // before U+1F600. In UTF-16 the last one begins with 0xD83D and would move ahead of U+FF5E.
    QCOMPARE(listed, (QStringList{"images/B.jpg", "images/a-b.jpg", "images/a.jpg", "images/a/b.jpg", "images/中.jpg",
                                  "images/～.jpg", "images/😀.jpg", "thumbs/q\"uote.png"}));
}

// The archive is written under a hidden name; a failure names the backup it was to become.
void TestLibraryImport::standard_backup_failure_names_the_backup() {
    BackupFixture f;
    f.build();
    const QString folder = f.temp.file("backups");
    // Lets the archive begin and fails with an I/O error once the offset passes 2000, so that a
    // partly written file exists that has to be removed. A result of 0 lets the write go on.
    ZipWriter::set_write_fault_hook([](qint64 offset) { return offset > 2000 ? EIO : 0; });
    const QString message = message_of([&] { create_standard_backup(f.data_root, folder); });
    // Taken out before the first check, because a failing check leaves the function at once and
    // cleanup() does not reset this hook.
    ZipWriter::set_write_fault_hook({});
    // The backup's own name, in the folder it was to be written to.
    static const QRegularExpression failure(
        QStringLiteral("^无法写入备份：.*(栖木资料库完整备份-\\d{8}-\\d{6}-\\d{6}\\.zip)（"));
    // The file name contains the time of writing and cannot be known beforehand. It is captured
    // from the message and joined with the folder to check the path that the message shows.
    const QRegularExpressionMatch named = failure.match(message);
    QVERIFY2(named.hasMatch(), qPrintable(message));
    QVERIFY2(names_path(message, QDir(folder).filePath(named.captured(1))), qPrintable(message));
    QVERIFY2(!names_hidden_file(message), qPrintable(message));
    // An empty prefix lists whatever is in the folder, so neither the partial archive nor anything
    // else may be left.
    QCOMPARE(entries_named(folder, QString()), QStringList());
}

// The titles of a library's 版单, AI PPT projects and AI image conversations, as their stores
// read them.
QStringList document_titles(const QString& root) {
    // The prefix keeps the kinds apart when two documents share a title. The list is sorted at the
    // end so that comparisons do not depend on the order in which the stores return their
    // documents.
    QStringList out;
    for (const PatternSheet& sheet : PatternSheetStore(QDir(root).filePath("pattern_sheets"), false).list_sheets())
        out << QStringLiteral("版单：") + sheet.title;
    for (const PptProject& project :
         PptProjectRepository(QDir(root).filePath("ai_ppt_projects"), false).list_projects())
        out << QStringLiteral("PPT：") + project.title;
    AIImageMemoryStore store(QDir(root).filePath("ai-image-workbench"), false);
    for (const AIImageConversation& conversation : store.list_conversations())
        out << QStringLiteral("会话：") + conversation.title;
    out.sort();
    return out;
}

// The pre-import backup holds the library's documents, and importing it brings them back; an
// import of a backup without a document folder keeps the library's own.
void TestLibraryImport::documents_follow_the_backup() {
    BackupFixture f;
    f.build();
    f.build_documents(QStringLiteral("导入前"));
    const QString backups = f.temp.file(IMPORT_BACKUP_FOLDER_NAME);
    const QStringList before = document_titles(f.data_root);
    // One title of each of the three kinds, so the replacement and the restoration below are
    // tested on every kind that document_titles() reads.
    QCOMPARE(before.size(), 3);
    // A backup of another library whose only document folder is its 版单.
    BackupFixture other(QStringLiteral("other"));
    other.build();
    PatternSheetStore(other.root_file("pattern_sheets")).create(Json{{"title", "别处的版单"}});
    const QString source = create_standard_backup(other.data_root, other.temp.file("standard"));

    PreparedImport prepared = prepare_overwrite_import(source, f.data_root, backups);
    QCOMPARE(prepared.validation.document_folders, QStringList{"pattern_sheets"});
    // Remembered before the swap, because `prepared` is reused for the second import, whose source
    // is this very backup.
    const QString pre_import = prepared.backup_path;
    apply_prepared_import(prepared);
    // One title is exchanged and the other two stay: the source has a folder for the first kind
    // and none for the others. Sorting again is needed because the new title may belong elsewhere
    // in the order.
    QStringList expected = before;
    expected.replace(expected.indexOf(QStringLiteral("版单：导入前")), QStringLiteral("版单：别处的版单"));
    expected.sort();
    QCOMPARE(document_titles(f.data_root), expected);

    // Preparing inside the argument is deliberate in its effect: `prepared` is assigned first, and
    // apply_prepared_import() then works on an object that lives until the test ends.
    apply_prepared_import(prepared = prepare_overwrite_import(pre_import, f.data_root, backups));
    QCOMPARE(document_titles(f.data_root), before);
    // Titles alone would also match if the records came back without their files, so the stored
    // assets and attachments are looked for too.
    QVERIFY(!files_below(f.root_file("pattern_sheets/assets")).isEmpty());
    QVERIFY(!files_below(f.root_file("ai-image-workbench/attachments")).isEmpty());
}

void TestLibraryImport::missing_database_stops_before_staging() {
    BackupFixture f;
    f.build();
    const QString zip = create_standard_backup(f.data_root, f.temp.file("backups"));
    // The source backup is intact, and it is the current library that lacks a database. The import
    // has to stop, since it could not make the backup it depends on for going back.
    QVERIFY(QFile::remove(f.root_file("design_workflow.db")));
    const QStringList before = files_without_logs(f.data_root);
    QCOMPARE(message_of([&] { prepare_overwrite_import(zip, f.data_root, f.temp.file("backups")); }),
             QStringLiteral("当前资料库缺少关键文件，无法完成导入前备份：design_workflow.db"));
    QCOMPARE(files_without_logs(f.data_root), before);
    // The one entry is the source backup itself, so the attempt has left neither a finished nor a
    // begun pre-import backup there.
    QCOMPARE(QDir(f.temp.file("backups")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
    for (const char* prefix : {".qimu-import-staging-", ".qimu-import-source-"}) {
        QCOMPARE(entries_named(f.temp.path(), QString::fromLatin1(prefix)), QStringList());
    }
}

void TestLibraryImport::swap_failures_data() {
    // `step` is the point where the hook throws, and the two "flush-" values choose an error code
    // for the single step "flush". `import_error` decides between the import's own error type and
    // a general one. `rollback_fails` makes the renaming back fail as well.
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("import_error");
    QTest::addColumn<bool>("rollback_fails");
    QTest::addColumn<QString>("message");
    QTest::newRow("second rename") << "rename-staging" << false << false << "覆盖导入失败，原资料库已恢复：磁盘拒绝";
    QTest::newRow("recount") << "verify" << false << false << "覆盖导入失败，原资料库已恢复：磁盘拒绝";
    // The import's own error type keeps its text as it is, while a general error is wrapped in the
    // sentence that the library was restored. The restoration itself has to be the same in both
    // cases.
    QTest::newRow("recount refuses") << "verify" << true << false << "磁盘拒绝";
    QTest::newRow("rollback rename fails") << "verify" << false << true << "覆盖导入失败，原资料库保存在：%1；磁盘拒绝";
    // The staged files reach the disk in one flush; a disk that cannot write them back (a failing
    // device, a thin volume out of room) stops the import before its journal.
    QTest::newRow("flush meets a device error")
        << "flush-eio" << false << false
        << "无法把新资料库完整写入磁盘（磁盘读写出错，请检查磁盘或存储设备），已停止覆盖导入，资料库未作任何更改。";
    QTest::newRow("flush meets a full thin volume")
        << "flush-enospc" << false << false
        << "无法把新资料库完整写入磁盘（磁盘空间不足，请清理磁盘后重试），已停止覆盖导入，资料库未作任何更改。";
}

void TestLibraryImport::swap_failures() {
    QFETCH(QString, step);
    QFETCH(bool, import_error);
    QFETCH(bool, rollback_fails);
    QFETCH(QString, message);
    BackupFixture f;
    f.build();
    const QString zip = create_standard_backup(f.data_root, f.temp.file("backups"));
    {
        // Adds an asset after the backup, so that the old and the new library differ. Without it,
        // a swap wrongly left in place could pass the comparison of rows at the end.
        LibraryRepository repo(f.root_file("orvane.db"), f.root_file("images"), f.root_file("thumbs"), true);
        ImportService(repo).import_sources({f.source_image("late.png", Qt::cyan)});
    }
    const QStringList files_before = files_without_logs(f.data_root);
    const auto rows_before = database_rows(f.root_file("orvane.db"));
    PreparedImport prepared = prepare_overwrite_import(zip, f.data_root, f.temp.file("backups"));

    set_import_fault_hook([&](const QString& at) {
        // Thrown as a system_error with a code, because the message has to tell a failing device
        // from a full one by that code.
        if (step.startsWith("flush-") && at == "flush")
            throw std::system_error(step == "flush-eio" ? EIO : ENOSPC, std::generic_category());
        if (at == step) {
            if (import_error) throw LibraryImportError(QStringLiteral("磁盘拒绝"));
            throw IoError(QStringLiteral("磁盘拒绝"));
        }
        if (at == QStringLiteral("rollback-rename") && rollback_fails) throw IoError(QStringLiteral("改名失败"));
    });
    const QString got = message_of([&] { apply_prepared_import(prepared); });
    // With the renaming back failing too, the previous library stays under its rollback name and
    // the data folder does not exist. The message is then the user's way to the library, so the
    // folder it names must exist and hold the complete old files.
    if (rollback_fails) {
        const QStringList kept = entries_named(f.temp.path(), QStringLiteral(".qimu-import-rollback-"));
        QCOMPARE(kept.size(), 1);
        const QString holder = f.temp.file(kept.first());
        // The message names the folder that holds the library, shortened where its path is long.
        const QString shown = path_as_shown(got, holder);
        QVERIFY2(!shown.isEmpty(), qPrintable(got));
        QCOMPARE(got, message.arg(shown));
        QCOMPARE(files_without_logs(holder), files_before);
        QVERIFY(!QFileInfo::exists(f.data_root));
        return;
    }
    QCOMPARE(got, message);
    QCOMPARE(files_without_logs(f.data_root), files_before);
    QCOMPARE(database_rows(f.root_file("orvane.db")), rows_before);
    for (const char* prefix : {".qimu-import-rollback-", ".qimu-import-failed-"}) {
        QCOMPARE(entries_named(f.temp.path(), QString::fromLatin1(prefix)), QStringList());
    }
    // A journal that remained would make the next start treat the settled swap as interrupted.
    QVERIFY(!QFileInfo::exists(swap_journal::journal_path(f.data_root)));
    // The pre-import backup stays, and the record for the next start names it until the caller
    // has told the user.
    QVERIFY(QFileInfo(prepared.backup_path).isFile());
    QVERIFY(names_kept_backup(f.data_root, prepared.backup_path));
    if (step.startsWith("flush-")) {
        // Nothing was swapped: the staged copy is still there, and goes with the backup, so that
        // no retry leaves another library behind.
        QVERIFY(QFileInfo(prepared.staging_dir).isDir());
        // Applying leaves the staged copy and the backup in place here, and the caller has to give
        // them up. After that neither the staging folder, nor the backup with its pending mark,
        // nor the recorded outcome may remain.
        QVERIFY(abandon_prepared_import(prepared));
        QCOMPARE(entries_named(f.temp.path(), STAGING_PREFIX), QStringList());
        QVERIFY(!QFileInfo::exists(prepared.backup_path));
        QCOMPARE(entries_named(f.temp.file("backups"), PENDING_BACKUP_PREFIX), QStringList());
        QVERIFY(!swap_journal::recorded_outcome(f.data_root));
    }
}

void TestLibraryImport::staging_outside_is_refused() {
    BackupFixture f;
    f.build();
    const QString zip = create_standard_backup(f.data_root, f.temp.file("backups"));
    PreparedImport prepared = prepare_overwrite_import(zip, f.data_root, f.temp.file("backups"));
    const QStringList before = files_without_logs(f.data_root);
    // The folder keeps its name and its contents and lies one level deeper, so the position alone
    // can be the reason for the refusal.
    const QString elsewhere = f.temp.file("deeper/" + QFileInfo(prepared.staging_dir).fileName());
    QDir().mkpath(f.temp.file("deeper"));
    QVERIFY(QDir().rename(prepared.staging_dir, elsewhere));
    prepared.staging_dir = elsewhere;
    QCOMPARE(message_of([&] { apply_prepared_import(prepared); }),
             QStringLiteral("导入临时目录不在受控位置，已拒绝替换。"));
    QCOMPARE(files_without_logs(f.data_root), before);
    // A refused folder is left alone as well: what lies outside the expected place is neither
    // swapped in nor deleted.
    QVERIFY(QFileInfo(elsewhere).isDir());
    QCOMPARE(entries_named(f.temp.path(), QStringLiteral(".qimu-import-rollback-")), QStringList());
}

void TestLibraryImport::discard_removes_only_staging() {
    QTemporaryDir work;
    const QString target = work.filePath("library");
    QDir().mkpath(target);
    struct Case {
        QString staging;
        bool removed;
    };
    // Two conditions must hold for removal, the staging prefix and a place directly beside the
    // library. The second case fails the first condition, the third fails the second, and both
    // folders must survive.
    const QList<Case> cases = {{work.filePath(STAGING_PREFIX + "0123"), true},
                               {work.filePath("keep-me"), false},
                               {work.filePath("deeper/" + STAGING_PREFIX + "0123"), false}};
    for (const Case& c : cases) {
        write_file(QDir(c.staging).filePath("file.txt"), "x");
        PreparedImport prepared;
        prepared.staging_dir = c.staging;
        prepared.target_data_dir = target;
        discard_prepared_import(prepared);
        QCOMPARE(QFileInfo::exists(c.staging), !c.removed);
    }
    // The worst mix-up would be a staging path equal to the library itself, and the discard must
    // not delete it.
    PreparedImport itself;
    itself.staging_dir = target;
    itself.target_data_dir = target;
    discard_prepared_import(itself);
    QVERIFY(QFileInfo(target).isDir());
}

void TestLibraryImport::killed_swap_is_undone_at_start_data() {
    // The process dies as it reaches `kill_step`, so the action that the step announces has not
    // been carried out. `put_back` says which library must be found afterwards, the previous one
    // or the imported one.
    QTest::addColumn<QString>("kill_step");
    QTest::addColumn<QString>("fail_step");
    QTest::addColumn<bool>("put_back");
    // How the record for the next start's window begins; none where the journal tells.
    QTest::addColumn<QString>("told");
    // Confirmed but not begun: nothing to put back, and the user is told it did not happen.
    QTest::newRow("confirmed, journal not yet written")
        << "journal"
        << "" << true
        << QStringLiteral("上次覆盖导入资料库时栖木被中断，导入没有执行，资料库仍是导入前的资料，资料完整。");
    // The start that puts the previous folder back keeps what it says for the next window.
    const QString put_back_told =
        QStringLiteral("上次覆盖导入资料库时栖木被中断，已自动还原为导入前的资料库，资料完整。");
    QTest::newRow("journal written") << "rename-data"
                                     << "" << true << put_back_told;
    QTest::newRow("data folder aside, none in place") << "rename-staging"
                                                      << "" << true << put_back_told;
    QTest::newRow("imported folder in place") << "verify"
                                              << "" << true << put_back_told;
    QTest::newRow("checked, not yet done") << "commit"
                                           << "" << true << put_back_told;
    QTest::newRow("previous folder named, journal still there") << "marker"
                                                                << "" << true << put_back_told;
    // The one row with two steps: an error at "verify" makes the import turn back, and the kill
    // strikes during that. A rollback broken off halfway has to be completed by the next start
    // like a swap broken off halfway.
    QTest::newRow("putting back after a failure") << "rollback-rename"
                                                  << "verify" << true << put_back_told;
    // Past its journal the import is done: the previous folder waits, named, for a start, which
    // says that the import was done.
    QTest::newRow("journal gone, previous folder still there")
        << "done"
        << "" << false << QStringLiteral("资料库已通过完整性检查。\n\n素材：3\n灵感板：1\n工作流项目：1\n导入前备份：");
}

// Killed anywhere in its swap, an overwrite import leaves no data folder, or the imported one
// with the previous one aside; the next start puts the previous one back, says so, and removes
// the work folders. Killed once it is done, the previous folder stays only as the marker's.
void TestLibraryImport::killed_swap_is_undone_at_start() {
    QFETCH(QString, kill_step);
    QFETCH(QString, fail_step);
    QFETCH(bool, put_back);
    QFETCH(QString, told);
    BackupFixture other(QStringLiteral("other"));
    other.build_library();
    other.build_boards();
    other.build_workflow();
    const QString zip = create_standard_backup(other.data_root, other.temp.file("backups"));
    BackupFixture f;
    f.build();
    const QStringList files_before = files_without_logs(f.data_root);
    const auto rows_before = database_rows(f.root_file("orvane.db"));
    PreparedImport prepared = prepare_overwrite_import(zip, f.data_root, f.temp.file("backups"));
    // Read now because the staging folder is renamed by the swap. In the row where the import
    // counts as done, these are the rows the library must contain.
    const auto rows_imported = database_rows(QDir(prepared.staging_dir).filePath("orvane.db"));
    prepared.staging_hold.reset();  // the run that prepared it is the one killed

    // The order matches the indexes that import_child() reads.
    const ChildOutcome child = run_crash_child(
        "import", {prepared.staging_dir, prepared.target_data_dir, prepared.backup_path, kill_step, fail_step});
    QVERIFY2(child.killed, qPrintable(child.output));

    // Stands for the next start of the application, which finds what the killed process left and
    // settles it before the library is used.
    const InterruptedWork work = settle_interrupted_work(f.data_root);
    const std::optional<swap_journal::Outcome> outcome = swap_journal::recorded_outcome(f.data_root);
    // Works in both directions: with a recorded outcome its text must begin with the row's own,
    // which may not be empty, and without one the row must expect none.
    QVERIFY2(outcome ? outcome->text.startsWith(told) && !told.isEmpty() : told.isEmpty(),
             qPrintable(outcome ? outcome->text : QStringLiteral("none")));
    swap_journal::clear_outcome(f.data_root);
    if (!put_back) {
        QCOMPARE(work.notices, QStringList());
        QCOMPARE(database_rows(f.root_file("orvane.db")), rows_imported);
        // The import is complete here, so the previous library is no longer needed for going back
        // but is still on disk. It is found through the marker, under its rollback name and with
        // its old files.
        const QStringList previous = backup_service::pending_restore_leftovers(f.data_root);
        QCOMPARE(previous.size(), 1);
        QVERIFY(QFileInfo(previous.first()).fileName().startsWith(ROLLBACK_PREFIX));
        QCOMPARE(files_without_logs(previous.first()), files_before);
        // Takes two calls: the general clean-up removes the work folders, and the previous library
        // is given up by a step of its own. After both no hidden work entry may remain.
        remove_work_leftovers(work.leftovers);
        QVERIFY(backup_service::discard_restore_leftovers(f.data_root));
        QCOMPARE(entries_named(f.temp.path(), QStringLiteral(".qimu-")), QStringList());
        return;
    }
    // The notice names the pre-import backup, which is still there.
    QCOMPARE(work.notices, told.contains(QStringLiteral("已自动还原"))
                               ? QStringList{told + QStringLiteral("导入前备份：%1。").arg(prepared.backup_path)}
                               : QStringList());
    QCOMPARE(files_without_logs(f.data_root), files_before);
    QCOMPARE(database_rows(f.root_file("orvane.db")), rows_before);
    remove_work_leftovers(work.leftovers);
    QCOMPARE(entries_named(f.temp.path(), QStringLiteral(".qimu-")), QStringList());
    // The pre-import backup outlives the recovery and its clean-up, since the notice has just
    // named it to the user.
    QVERIFY(QFileInfo(prepared.backup_path).isFile());
}

// A small archive that declares far more than it holds is refused before anything is written.
void TestLibraryImport::expanding_zip_is_refused_data() {
    QTest::addColumn<QString>("kind");
    // The message is checked by its beginning and its end. For the first row the compression ratio
    // stands between the two and depends on how well the ZIP library packs the zeros.
    QTest::addColumn<QString>("begins");
    QTest::addColumn<QString>("ends");
    QTest::newRow("expanding member") << "bomb"
                                      << "备份包解压后约 40.0 MB，是压缩包大小的 "
                                      << " 倍，超出安全上限，已拒绝解压。";
    // Directories the ZIP library would take whole before any bound of ours: refused from the
    // end record alone, at a few kilobytes on disk.
    QTest::newRow("millions of members") << "many-members"
                                         << "无法解压备份包：备份包文件过多（1500000 个，最多 500000 个）。"
                                         << "";
    QTest::newRow("Zip64 record claiming 90 million members")
        << "zip64-many"
        << "无法解压备份包：备份包文件过多（90000000 个，最多 500000 个）。"
        << "";
    // Directories the ZIP library reads where its end records do not begin, or two of them, for
    // which it reads every local header with its extra fields: refused before it opens them.
    QTest::newRow("byte between the directory and its end record") << "gap"
                                                                   << "无法解压备份包：压缩包已损坏："
                                                                   << "（文件目录与其记录之间有多余的数据）";
    QTest::newRow("Zip64 claim of 20 million members, a byte before its records")
        << "zip64-gap"
        << "无法解压备份包：备份包文件过多（20000000 个，最多 500000 个）。"
        << "";
    QTest::newRow("second end record in the comment") << "hidden"
                                                      << "无法解压备份包：压缩包已损坏："
                                                      << "（有多个文件目录）";
    QTest::newRow("second Zip64 end record in the comment") << "hidden-zip64"
                                                            << "无法解压备份包：压缩包已损坏："
                                                            << "（有多个文件目录）";
}

void TestLibraryImport::expanding_zip_is_refused() {
    QFETCH(QString, kind);
    QFETCH(QString, begins);
    QFETCH(QString, ends);
    BackupFixture f;
    f.build_library();
    const QString bomb = f.temp.file("bomb.zip");
    // Forty mebibytes of zeros shrink to a small fraction when packed, which gives the
    // disproportion that the size limit looks for.
    if (kind == "bomb") raw_zip(bomb, {{"栖木资料库/images/huge.png", QByteArray(40 * 1024 * 1024, '\0')}});
    // The count and the directory size are what the end records will claim. A central directory
    // entry takes at least 46 bytes before its name, so the claims fit each other. The LL suffix
    // is needed for the second call: 90000000 times 46 is 4140000000, more than a 32-bit int can
    // hold.
    if (kind == "many-members") claimed_zip(bomb, 1500000, 1500000LL * 60);
    if (kind == "zip64-many") claimed_zip(bomb, 90000000, 90000000LL * 46);
    if (kind == "zip64-gap") claimed_zip(bomb, 20000000, 20000000LL * 46, 1);
    if (kind == "gap" || kind.startsWith("hidden")) {
        // A standard backup of another library in every member but its records.
        BackupFixture other(QStringLiteral("other"));
        other.build();
        const QString written = create_standard_backup(other.data_root, other.temp.file("standard"));
        ZipWriter zip(bomb);
        ZipReader standard(written);
        // Copies the members of a real backup, so that the archive is in order in every respect
        // but the records that are changed afterwards.
        for (const QString& name : standard.names()) {
            if (name.endsWith('/')) {
                zip.add_directory(name);
            } else {
                zip.add_bytes(name, standard.read(name));
            }
        }
        // The condition on the kind stands in the loop, so the "gap" row adds nothing. The
        // "hidden" rows get 120 more small members, whose local headers are given extra fields
        // below.
        for (int i = 0; kind.startsWith("hidden") && i < 120; ++i)
            zip.add_bytes(QStringLiteral("栖木资料库/images/many/%1.txt").arg(i), "m");
        zip.commit();
    }
    // These helpers alter the finished file, so they have to run after commit() has written the
    // directory and its end record.
    if (kind == "gap") with_gap_before_end_record(bomb);
    if (kind.startsWith("hidden")) {
        with_local_extra_fields(bomb);
        with_end_record_in_comment(bomb, kind == "hidden-zip64");
    }
    QVERIFY(QFileInfo(bomb).size() < 1024 * 1024 || kind != "bomb");
    const QStringList before = files_without_logs(f.data_root);
    // Memory is measured for the rows whose directories are the danger, and only where the peak
    // could be reset. The limit of 500 << 20 is 500 MiB, which shows that the claimed members were
    // not loaded before the refusal.
    const bool measured = kind != "bomb" && reset_peak_memory();
    const QString error = message_of([&] { prepare_overwrite_import(bomb, f.data_root, f.temp.file("backups")); });
    if (measured) QVERIFY2(peak_memory_bytes() < (500LL << 20), qPrintable(QString::number(peak_memory_bytes())));
    QVERIFY2(error.startsWith(begins), qPrintable(error));
    QVERIFY2(error.endsWith(ends), qPrintable(error));
    QCOMPARE(files_without_logs(f.data_root), before);
    // The backup folder was not even created, so the refusal comes before the backup of the
    // current library starts.
    QVERIFY(!QFileInfo::exists(f.temp.file("backups")));
    QCOMPARE(entries_named(f.temp.path(), QStringLiteral(".qimu-")), QStringList());
}

// A volume without room for the preparation is named as the cause before anything is written.
void TestLibraryImport::too_small_disk_is_named() {
    BackupFixture other(QStringLiteral("other"));
    other.build();
    const QString zip = create_standard_backup(other.data_root, other.temp.file("backups"));
    BackupFixture f;
    f.build();
    const QStringList before = files_without_logs(f.data_root);
    QStringList asked;
    // Reports 10 MiB free for whatever folder is asked about, which the message shows as 10.0 MB,
    // and notes the folders. The check below makes sure that the volume next to the library, where
    // the staging folder goes, was among them.
    set_free_disk_probe([&](const QString& folder) -> std::optional<qint64> {
        asked << folder;
        return 10LL * 1024 * 1024;
    });
    const QString error = message_of([&] { prepare_overwrite_import(zip, f.data_root, f.temp.file("backups")); });
    QVERIFY2(error.startsWith(QStringLiteral("磁盘空间不足，覆盖导入未能完成准备：约需 ")), qPrintable(error));
    QVERIFY2(error.endsWith(QStringLiteral(" 所在磁盘仅剩 10.0 MB。")), qPrintable(error));
    QVERIFY(asked.contains(f.temp.path()));
    QCOMPARE(files_without_logs(f.data_root), before);
    QVERIFY(!QFileInfo::exists(f.temp.file("backups")));
    QCOMPARE(entries_named(f.temp.path(), QStringLiteral(".qimu-")), QStringList());

    // With the room it needs, the same import is prepared.
    set_free_disk_probe([](const QString&) -> std::optional<qint64> { return 1LL << 40; });
    discard_prepared_import(prepare_overwrite_import(zip, f.data_root, f.temp.file("backups")));
}

void TestLibraryImport::preparation_cancelled_data() {
    // The values are the progress texts themselves, so a row depends on the exact wording that the
    // preparation reports.
    QTest::addColumn<QString>("step");
    QTest::newRow("unpacking the source") << "正在解压备份包";
    QTest::newRow("hashing the source") << "正在校验备份文件";
    QTest::newRow("copying the current data") << "正在备份当前资料：复制文件";
    QTest::newRow("hashing the current data") << "正在备份当前资料：计算校验值";
    QTest::newRow("packing the current data") << "正在备份当前资料：写入备份包";
    QTest::newRow("staging") << "正在准备新资料库：放入备份内容";
}

// Stopped at any step, the preparation ends there and takes back all it wrote: the unpacked
// source, the backup of the current data and the staged folder. The library stays as it was.
void TestLibraryImport::preparation_cancelled() {
    QFETCH(QString, step);
    BackupFixture f;
    f.build();
    build_other_stores(f);
    // Sums of the library's files without database logs, taken before and after. Reading a
    // database may create or remove logs without any change to the library.
    auto library = [&f] {
        QMap<QString, QString> sums;
        for (const QString& relative : files_without_logs(f.data_root))
            sums.insert(relative, sha256_file(QDir(f.data_root).filePath(relative)));
        return sums;
    };
    const QMap<QString, QString> before = library();
    // All names beside the library, hidden ones included. Comparing the whole list also catches a
    // leftover whose prefix the test does not know.
    const QStringList beside = QDir(f.temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    // The control holds a pointer to this flag, so it has to live until the preparation has
    // returned.
    std::atomic<bool> cancel{false};
    QStringList steps;
    PreparationControl control;
    control.cancel = &cancel;
    control.progress = [&](const QString& at, qint64 done, qint64) {
        // Repeated reports of one step are folded into a single entry, which leaves the sequence
        // of steps for the check below.
        if (steps.isEmpty() || steps.last() != at) steps << at;
        // Waits for the first completed unit, so the cancellation strikes inside the step, when
        // there may already be something to take back, and not at its start.
        if (at == step && done >= 1) cancel = true;
    };
    QCOMPARE(message_of([&] {
                 prepare_overwrite_import(ten_zip_, f.data_root, f.temp.file(IMPORT_BACKUP_FOLDER_NAME), control);
             }),
             QStringLiteral("已取消覆盖导入，资料库未作任何更改。"));
    // Stopped in that step: nothing follows it but the removal of what was written.
    const QStringList after = steps.mid(steps.indexOf(step) + 1);
    QVERIFY2(steps.contains(step) && (after.isEmpty() || after == QStringList{QStringLiteral("正在清理临时文件")}),
             qPrintable(steps.join(QStringLiteral(" > "))));
    QCOMPARE(QDir(f.temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), beside);
    QCOMPARE(library(), before);
}

// A folder source is read as it was checked: a file that becomes a link (to something of the user's
// that the backup does not hold) between the check and the copy is not followed.
void TestLibraryImport::folder_source_file_swapped_for_a_link() {
    BackupFixture f;
    f.build();
    const QMap<QString, QString> before = [&] {
        QMap<QString, QString> sums;
        for (const QString& relative : files_without_logs(f.data_root))
            sums.insert(relative, sha256_file(QDir(f.data_root).filePath(relative)));
        return sums;
    }();
    // A name that would turn the message around is shown with its mark.
    const QString source = f.temp.file(QStringLiteral("source\u202Egpj"));
    QVERIFY(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), ten_root_, source}) == 0);
    const QString secret = write_file(f.temp.file("secret.txt"), "not part of any backup");
    const QString images = QDir(source).filePath(QStringLiteral("images"));
    // The exchange must happen once. Later progress reports would otherwise remove and link the
    // files again.
    bool swapped = false;
    PreparationControl control;
    control.progress = [&](const QString& at, qint64 done, qint64) {
        // Each file of the backup is counted just before it is copied into the staged library.
        if (swapped || at != QStringLiteral("正在准备新资料库：放入备份内容") || done < 1) return;
        // Every file of the folder, so also the one about to be copied.
        for (const QString& relative : files_below(images)) {
            const QString path = QDir(images).filePath(relative);
            // The file must be gone before the link is made, because QFile::link() does not
            // replace an existing entry. The links lead outside the source, so following one would
            // bring the secret's text into the library.
            QVERIFY(QFile::remove(path) && QFile::link(secret, path));
        }
        swapped = true;
    };
    const QString error = message_of(
        [&] { prepare_overwrite_import(source, f.data_root, f.temp.file(IMPORT_BACKUP_FOLDER_NAME), control); });
    // Without this the test could pass for another reason, if the preparation failed before it
    // reached the copying.
    QVERIFY(swapped);
    QVERIFY2(error.contains(QStringLiteral("这不是普通文件")), qPrintable(error));
    // The path is compared in the form shown to the user, where the direction mark in the folder's
    // name is made visible. The raw character must not occur in the message, as the next check
    // requires.
    QVERIFY2(names_path(error, visible_text(QDir::toNativeSeparators(images))), qPrintable(error));
    QVERIFY2(!error.contains(QChar(0x202E)), qPrintable(error));
    const QStringList beside =
        QDir(f.temp.path()).entryList({QStringLiteral(".qimu-import-*")}, QDir::AllEntries | QDir::Hidden);
    QCOMPARE(beside, QStringList());
    QMap<QString, QString> after;
    for (const QString& relative : files_without_logs(f.data_root))
        after.insert(relative, sha256_file(QDir(f.data_root).filePath(relative)));
    QCOMPARE(after, before);
}

void TestLibraryImport::swap_refused_while_the_lock_is_held_data() {
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("message");
    // The holder's kind is stored with the lock and selects the sentence. A browser capture and
    // another start have their own, with advice to wait, while imports, restores and holders
    // without a kind share the general one.
    QTest::newRow("browser's native host writing a capture")
        << swap_journal::HOLDER_NATIVE_HOST << "浏览器扩展正在通过栖木向此资料库保存采集内容，请等采集完成后再试";
    QTest::newRow("another start settling the library")
        << swap_journal::HOLDER_START << "另一个栖木正在启动并检查此资料库，请稍后再试";
    QTest::newRow("another import") << swap_journal::IMPORT << "另一个栖木正在替换此资料库";
    QTest::newRow("a restore") << swap_journal::RESTORE << "另一个栖木正在替换此资料库";
    QTest::newRow("a holder that did not say") << QString() << "另一个栖木正在替换此资料库";
}

// The refusal says who holds the library, not always "another Qimu replacing it".
void TestLibraryImport::swap_refused_while_the_lock_is_held() {
    QFETCH(QString, holder);
    QFETCH(QString, message);
    BackupFixture f;
    f.build();
    // Held by the test for as long as this variable lives, so the lock is taken throughout the
    // call below.
    std::optional<swap_journal::Hold> held = swap_journal::hold(f.data_root, 0, holder);
    QVERIFY(held);
    // Nothing but the target is filled in. The expected message therefore also shows that the lock
    // is asked for before the staging folder or the backup is looked at.
    PreparedImport prepared;
    prepared.target_data_dir = f.data_root;
    QCOMPARE(message_of([&] { confirm_prepared_import(prepared); }), message);
}

// A file of the library the backup of the current data cannot read: the advice is the file's
// permission, not another place.
void TestLibraryImport::unreadable_library_file_is_named_with_read_advice() {
    BackupFixture f;
    f.build();
    const QString image = QDir(f.root_file("images")).filePath(files_below(f.root_file("images")).first());
    QString error;
    {
        // Must be in force while the file is made unreadable and the import tries to read it,
        // hence the inner block. ok() is checked first, since the test means nothing if taking
        // away the permission has no effect.
        FileModesBind modes;
        QVERIFY(modes.ok());
        QVERIFY(QFile::setPermissions(image, {}));
        error = message_of(
            [&] { prepare_overwrite_import(ten_zip_, f.data_root, f.temp.file(IMPORT_BACKUP_FOLDER_NAME)); });
        // Given back before the checks, so that a failing one does not leave an unreadable file
        // behind.
        QFile::setPermissions(image, QFile::ReadOwner | QFile::WriteOwner);
    }
    // The advice has to follow directly after the path as it is shown, shortened or not, so that
    // it is clearly about this file. The last check rules out the advice to choose another place,
    // which belongs to failures of writing.
    QVERIFY2(names_path(error, image) && error.contains(path_as_shown(error, image) +
                                                        QStringLiteral("（没有读取权限，请检查此文件的权限后重试）")),
             qPrintable(error));
    QVERIFY2(!error.contains(QStringLiteral("请换一个位置")), qPrintable(error));
}

int main(int argc, char** argv) {
    // A process started by run_crash_child() does its part here and ends with that code. A
    // negative value means that no child role was asked for, and the tests run. This comes before
    // the application object and the test class, which the child does not need.
    if (const int code = run_crash_child_if_asked(argc, argv, import_child); code >= 0) return code;
    QCoreApplication app(argc, argv);
    TestLibraryImport tests;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tests, argc, argv);
}
#include "tst_backup_library_import.moc"
