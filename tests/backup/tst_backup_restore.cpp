#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include <QGuiApplication>
#include <QTest>

#include "backup/backup_files.h"
#include "backup/library_import.h"
#include "backup/swap_journal.h"
#include "backup/work_folders.h"
#include "backup_fixture.h"
#include "core/disk_space.h"
#include "crash_support.h"
#include "user_sentence.h"

using namespace qimu;
using namespace qimu::test;

namespace {

QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Whether a relative path lies in what a restore replaces.
bool in_scope(const QString& relative) {
    for (const DatabaseFile& database : DATABASE_FILES()) {
        if (relative == database.file_name) return true;
    }
    if (SAFE_CONFIG_FILES().contains(relative)) return true;
    for (const QString& folder : PAYLOAD_DIRECTORIES()) {
        if (relative.startsWith(folder + QLatin1Char('/'))) return true;
    }
    return false;
}

QStringList scope_files(const QString& root) {
    QStringList out;
    for (const QString& relative : files_below(root)) {
        if (in_scope(relative)) out << relative;
    }
    return out;
}

// relative path -> SHA-256 of every file below `root`; SQLite's shared-memory index is left out,
// since readers write to it.
QMap<QString, QString> root_state(const QString& root) {
    QMap<QString, QString> out;
    for (const QString& relative : files_below(root)) {
        if (!relative.endsWith(QStringLiteral("-shm")))
            out.insert(relative, sha256_file(QDir(root).filePath(relative)));
    }
    return out;
}

// The paths whose state differs between two snapshots of a root.
QStringList state_changes(const QMap<QString, QString>& a, const QMap<QString, QString>& b) {
    QStringList out;
    QStringList keys = a.keys() + b.keys();
    keys.removeDuplicates();
    for (const QString& key : keys) {
        if (a.value(key, "<absent>") != b.value(key, "<absent>")) out << key;
    }
    return out;
}

QMap<QString, QMap<QString, QStringList>> all_rows(const QString& root) {
    QMap<QString, QMap<QString, QStringList>> out;
    for (const DatabaseFile& database : DATABASE_FILES()) {
        const QString path = QDir(root).filePath(database.file_name);
        if (QFileInfo(path).isFile()) out.insert(database.file_name, database_rows(path));
    }
    return out;
}

QStringList manifest_paths(const QString& package) {
    const Json manifest = parse_json(ZipReader(package).read("manifest.json"));
    QStringList out;
    for (const Json& file : manifest["files"]) out << from_std(file["path"].get<std::string>());
    out.sort();
    return out;
}

// The id of a process that has ended.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Work folders and markers a restore may leave beside the data root.
QStringList work_folders(const BackupFixture& fx) {
    return QDir(fx.temp.path()).entryList({".qimu-*"}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

void exec(const QString& database, const char* sql) {
    auto db = open_sqlite(database);
    db->exec(sql);
}

// Edits and deletes rows in the four databases, deletes and overwrites files and adds a stray one.
void damage(const BackupFixture& fx) {
    exec(fx.root_file("orvane.db"),
         "UPDATE inspirations SET name = '改过' WHERE id = (SELECT MIN(id) FROM inspirations);"
         "DELETE FROM asset_folders WHERE rowid = (SELECT MAX(rowid) FROM asset_folders)");
    exec(fx.root_file("inspiration_boards.db"),
         "UPDATE boards SET name = '改名'; DELETE FROM board_items WHERE item_type = 'note'");
    exec(fx.root_file("design_workflow.db"),
         "UPDATE workflow_projects SET project_name = '改名'; DELETE FROM project_attachments");
    exec(fx.root_file("file_library.db"), "DELETE FROM managed_files WHERE id = (SELECT MAX(id) FROM managed_files)");
    const QStringList images = files_below(fx.root_file("images"));
    QFile::remove(fx.root_file("images/" + images.last()));
    QFile::remove(fx.root_file("inspiration-board-attachments/" + fx.board_attachment_direct));
    const QStringList managed = files_below(fx.root_file("file-library/files"));
    write_file(fx.root_file("file-library/files/" + managed.first()), "overwritten by another program");
    write_file(fx.root_file("images/stray.png"), "a stray image");
}

// Corrupts the b-tree page of the board cards: its page type becomes one SQLite does not know.
void corrupt_boards(const BackupFixture& fx) {
    qint64 page = 0, page_size = 0;
    {
        auto db = open_sqlite(fx.root_file("inspiration_boards.db"));
        page = db->execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'board_items'").getInt64();
        page_size = db->execAndGet("PRAGMA page_size").getInt64();
    }
    QFile file(fx.root_file("inspiration_boards.db"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    file.seek((page - 1) * page_size);
    file.write(QByteArray(16, '\x7f'));
}

struct FaultHook {
    explicit FaultHook(std::function<void(const QString&, int)> hook) {
        backup_service::set_restore_fault_hook(std::move(hook));
    }
    ~FaultHook() { backup_service::set_restore_fault_hook({}); }
};

// In a child: restores `package` over `data_root`, failing at `fail_step` `fail_number` when
// given, and is killed at `kill_step` `kill_number`.
int restore_child(const QString& role, const QStringList& arguments) {
    if (role != QLatin1String("restore") || arguments.size() != 6) return 2;
    const QString kill_step = arguments[2], fail_step = arguments[4];
    const int kill_number = arguments[3].toInt(), fail_number = arguments[5].toInt();
    backup_service::set_restore_fault_hook([=](const QString& step, int number) {
        if (step == kill_step && number == kill_number) kill_self();
        if (step == fail_step && number == fail_number) throw Error(QStringLiteral("磁盘被占用"));
    });
    BackupPackageService service(arguments[0], QStringLiteral("1.9.0"));
    service.restore_backup(arguments[1]);
    return 3;  // never killed: the test fails
}

// In a child: writes a package of `data_root` and is killed as it packs its second file.
int backup_child(const QString& role, const QStringList& arguments) {
    if (role != QLatin1String("backup") || arguments.size() != 1) return 2;
    BackupPackageService service(arguments[0], QStringLiteral("1.9.0"), {},
                                 [](const QString& message, qint64 current, qint64) {
                                     if (message.startsWith(QStringLiteral("正在打包")) && current == 2) kill_self();
                                 });
    service.create_backup(QStringLiteral("automatic-startup"));
    return 3;
}

int crash_child(const QString& role, const QStringList& arguments) {
    return role == QLatin1String("backup") ? backup_child(role, arguments) : restore_child(role, arguments);
}

}  // namespace

class TestBackupRestore : public QObject {
    Q_OBJECT
private slots:
    void round_trip();
    void damaged_source_round_trip();
    void rollback_data();
    void rollback();
    void incomplete_rollback_keeps_the_folder();
    void package_without_file_library_empties_it();
    void documents_come_back_with_the_package();
    void stored_paths_follow_the_library_data();
    void stored_paths_follow_the_library();
    void failing_package_writes_nothing_data();
    void failing_package_writes_nothing();
    void plan_spares_a_full_read_but_sees_a_changed_package();
    void previous_library_waits_for_a_healthy_start();
    void killed_restore_is_undone_at_start_data();
    void killed_restore_is_undone_at_start();
    void killed_backup_leaves_nothing_after_a_start();
    void cleanup() { set_free_disk_probe({}); }
};

void TestBackupRestore::round_trip() {
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString package = service.create_backup();
    const auto rows_backed_up = all_rows(fx.data_root);
    damage(fx);
    const auto damaged_state = root_state(fx.data_root);
    const auto damaged_rows = all_rows(fx.data_root);

    int closed = 0;
    const RestorePlan plan = service.prepare_restore(package);
    QCOMPARE(plan.before_counts.size(), 5);
    QVERIFY(plan.before_counts != plan.after_counts);
    const RestoreOutcome outcome = service.restore_backup(
        package, [&] { ++closed; }, &plan);
    QCOMPARE(closed, 1);
    QCOMPARE(outcome.counts, plan.after_counts);
    QVERIFY(QFileInfo(outcome.pre_restore_path).fileName().startsWith("栖木-pre-restore-"));

    // Every file of the scope is the package's, byte for byte, and nothing else is left in it.
    const QString extracted = fx.temp.file("extracted");
    extract_package(package, extracted);
    QCOMPARE(scope_files(fx.data_root), files_below(extracted));
    QCOMPARE(differing_files(fx.data_root, extracted, files_below(extracted)), QStringList());
    QCOMPARE(all_rows(fx.data_root), rows_backed_up);
    // Outside the scope nothing was touched.
    QVERIFY(QFileInfo::exists(fx.root_file("capture_auth.json")));
    QVERIFY(QFileInfo::exists(fx.root_file("visual_search_index.db")));

    // The pre-restore package brings the damaged state back, file by file.
    service.restore_backup(outcome.pre_restore_path);
    QCOMPARE(scope_files(fx.data_root), manifest_paths(outcome.pre_restore_path));
    for (const QString& relative : scope_files(fx.data_root)) {
        if (relative.endsWith(".db")) continue;
        QCOMPARE(sha256_file(fx.root_file(relative)), damaged_state.value(relative));
    }
    QCOMPARE(all_rows(fx.data_root), damaged_rows);
    QVERIFY(!QFileInfo::exists(fx.root_file("inspiration-board-attachments/" + fx.board_attachment_direct)));
    QVERIFY(QFileInfo::exists(fx.root_file("images/stray.png")));
}

// A board database with a corrupt page is restored over, saved raw in the pre-restore package;
// that package then fails at extraction and changes nothing.
void TestBackupRestore::damaged_source_round_trip() {
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString package = service.create_backup();
    const auto rows_backed_up = all_rows(fx.data_root);
    damage(fx);
    corrupt_boards(fx);

    const RestoreOutcome outcome = service.restore_backup(package);
    QCOMPARE(all_rows(fx.data_root), rows_backed_up);
    QCOMPARE(service.inspect_backup(outcome.pre_restore_path).integrity_status,
             QStringLiteral("source-damaged-preserved"));
    service.verify_backup(outcome.pre_restore_path);

    QVERIFY(backup_service::discard_restore_leftovers(fx.data_root));
    const auto before = root_state(fx.data_root);
    const QString error = message_of([&] { service.restore_backup(outcome.pre_restore_path); });
    QVERIFY2(error.startsWith("inspiration_boards.db integrity_check 失败：数据库已损坏"), qPrintable(error));
    QVERIFY2(error.endsWith(package_refusal(QString(), outcome.pre_restore_path).mid(1)), qPrintable(error));
    QVERIFY2(
        system_words_in(error, {QFileInfo(outcome.pre_restore_path).fileName(), "inspiration_boards.db"}).isEmpty(),
        qPrintable(error));
    QCOMPARE(state_changes(root_state(fx.data_root), before), QStringList());
    QCOMPARE(work_folders(fx), QStringList());
}

void TestBackupRestore::rollback_data() {
    QTest::addColumn<QString>("fault_step");
    QTest::addColumn<int>("fault_number");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first move") << "move-aside" << 1 << ""
                                << "恢复失败，已自动回滚到恢复前状态：磁盘被占用";
    QTest::newRow("third install") << "install" << 3 << ""
                                   << "恢复失败，已自动回滚到恢复前状态：磁盘被占用";
    // The extracted files are flushed as a whole; a disk that cannot write them back stops the
    // restore before anything moves.
    QTest::newRow("flush fails") << "flush" << 1 << ""
                                 << "无法把恢复的资料完整写入磁盘（磁盘读写出错，请检查磁盘或存储设备），"
                                    "已停止恢复，资料库未作任何更改。";
    QTest::newRow("health") << "" << 0 << "user_version"
                            << "恢复后健康检查失败：orvane.db schema 版本 8 超出支持范围。"
                               "已自动回滚，恢复前的资料库仍在原处，未作任何更改。";
    QTest::newRow("counts") << "" << 0 << "counts"
                            << "恢复后的数据数量与备份记录不一致（素材：应为 99，实际为 3）。"
                               "已自动回滚，恢复前的资料库仍在原处，未作任何更改。";
}

// Each failure leaves the data root byte for byte as it was, the live WAL of the board database
// back beside it, and no work folder.
void TestBackupRestore::rollback() {
    QFETCH(QString, fault_step);
    QFETCH(int, fault_number);
    QFETCH(QString, edit);
    QFETCH(QString, expected);
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    QString package = service.create_backup();
    if (edit == "user_version") {
        package = edited_package(package, fx.temp.file("edited.qimubackup"), {}, "orvane.db", [](QByteArray& bytes) {
            bytes[60] = 0;
            bytes[61] = 0;
            bytes[62] = 0;
            bytes[63] = 8;
        });
    } else if (edit == "counts") {
        package = edited_package(package, fx.temp.file("edited.qimubackup"),
                                 [](Json& manifest) { manifest["counts"]["asset_count"] = 99; });
    }
    damage(fx);
    // The dialog always plans first; its read-only opens leave empty write-ahead logs of their own.
    service.prepare_restore(package);
    // A live writer with frames still in its write-ahead log.
    auto writer = open_sqlite(fx.root_file("inspiration_boards.db"));
    writer->exec("PRAGMA journal_mode = WAL");
    writer->exec("PRAGMA wal_autocheckpoint = 0");
    writer->exec("CREATE TABLE wal_probe (x); INSERT INTO wal_probe VALUES (1)");
    QVERIFY(QFileInfo(fx.root_file("inspiration_boards.db-wal")).size() > 0);
    const auto before = root_state(fx.data_root);
    const QStringList packages_before = QDir(service.backup_root).entryList(QDir::Files);

    FaultHook hook([&](const QString& step, int number) {
        if (step != fault_step || number != fault_number) return;
        if (step == "flush") throw std::system_error(EIO, std::generic_category());
        throw Error(QStringLiteral("磁盘被占用"));
    });
    QCOMPARE(message_of([&] { service.restore_backup(package); }), expected);
    QVERIFY(!QFileInfo::exists(swap_journal::journal_path(fx.data_root)));
    QVERIFY(!swap_journal::recorded_outcome(fx.data_root));
    const QStringList changes = state_changes(root_state(fx.data_root), before);
    QVERIFY2(changes.isEmpty(), qPrintable(changes.join(", ")));
    QVERIFY(QFileInfo(fx.root_file("inspiration_boards.db-wal")).size() > 0);
    QCOMPARE(work_folders(fx), QStringList());
    // The pre-restore package stays.
    QCOMPARE(QDir(service.backup_root).entryList(QDir::Files).size(), packages_before.size() + 1);
}

void TestBackupRestore::incomplete_rollback_keeps_the_folder() {
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString package = service.create_backup();
    const QByteArray bookmarks = read_file(fx.root_file("website_bookmarks.json"));
    FaultHook hook([&](const QString& step, int number) {
        if ((step == "install" && number == 2) || (step == "move-back" && number == 1)) {
            throw Error(QStringLiteral("文件被占用"));
        }
    });
    const QString error = message_of([&] { service.restore_backup(package); });
    QVERIFY2(error.startsWith("恢复失败且自动回滚未完整完成；恢复前备份仍可用：" +
                              QDir(service.backup_root).filePath("栖木-pre-restore-")),
             qPrintable(error));
    QVERIFY(error.contains("文件被占用"));
    // The folder with what did not go back stays, and the error names it; so does the journal.
    const QStringList left = work_folders(fx);
    QCOMPARE(left.size(), 2);
    QVERIFY(left[0].startsWith(".qimu-restore-rollback-"));
    QVERIFY(error.contains(fx.temp.file(left[0])));
    QCOMPARE(fx.temp.file(left[1]), swap_journal::journal_path(fx.data_root));
    // Only the last item moved aside failed to go back; the ones before it are in place.
    QCOMPARE(read_file(fx.root_file("website_bookmarks.json")), bookmarks);
    QVERIFY(backup_service::pending_restore_leftovers(fx.data_root).isEmpty());
    // The next start moves it back.
    const InterruptedWork work = settle_interrupted_work(fx.data_root);
    QCOMPARE(work.notices.size(), 1);
    QCOMPARE(swap_journal::recorded_outcome(fx.data_root)->text, work.notices.first());
    swap_journal::clear_outcome(fx.data_root);
    remove_work_leftovers(work.leftovers);
    QCOMPARE(work_folders(fx), QStringList());
    QVERIFY(DatabaseHealthChecker(fx.data_root).check().healthy());
}

void TestBackupRestore::package_without_file_library_empties_it() {
    BackupFixture bare(QStringLiteral("bare"));
    bare.build_library();
    BackupPackageService from_bare(bare.data_root, QStringLiteral("1.9.0"));
    const QString package = from_bare.create_backup();

    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const RestoreOutcome outcome = service.restore_backup(package);
    QCOMPARE(outcome.counts.value(3), qMakePair(QStringLiteral("file_library_count"), qint64(0)));
    QVERIFY(!QFileInfo::exists(fx.root_file("file_library.db")));
    QVERIFY(!QFileInfo::exists(fx.root_file("file-library/files")));
    QVERIFY(!QFileInfo::exists(fx.root_file("file-library/thumbs")));
}

// What the documents of a library are, as their stores read them and file by file.
struct Documents {
    QStringList sheets, projects, conversations;
    QMap<QString, QString> files;  // relative path -> SHA-256, the AI database's journal left out

    explicit Documents(const QString& root) {
        for (const PatternSheet& sheet : PatternSheetStore(QDir(root).filePath("pattern_sheets"), false).list_sheets())
            sheets << sheet.title;
        for (const PptProject& project :
             PptProjectRepository(QDir(root).filePath("ai_ppt_projects"), false).list_projects())
            projects << project.title;
        {
            AIImageMemoryStore store(QDir(root).filePath("ai-image-workbench"), false);
            for (const AIImageConversation& conversation : store.list_conversations())
                conversations << conversation.title;
        }
        for (const QString& folder : DOCUMENT_DIRECTORIES()) {
            for (const QString& relative : files_below(QDir(root).filePath(folder))) {
                if (relative.endsWith("-wal") || relative.endsWith("-shm") || relative.endsWith(".db")) continue;
                files.insert(folder + "/" + relative, sha256_file(QDir(root).filePath(folder + "/" + relative)));
            }
        }
    }
    bool operator==(const Documents&) const = default;
};

// A complete backup used to leave out the 版单, AI PPT projects and AI image conversations: a
// package restored into an empty data folder showed none. They come back whole, the AI database
// as the snapshot taken while its store was open; a package of an earlier build, which has none
// of them, leaves the library's as they are.
void TestBackupRestore::documents_come_back_with_the_package() {
    BackupFixture fx;
    fx.build();
    fx.build_documents(QStringLiteral("春季托特"));
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    QString package;
    {
        // Open, as the AI image page keeps it while the user works.
        AIImageMemoryStore open(fx.root_file("ai-image-workbench"));
        open.create_conversation(Json::object(), QStringLiteral("打开时的会话"));
        package = service.create_backup();
    }
    const Documents backed_up(fx.data_root);
    QCOMPARE(backed_up.sheets, QStringList{"春季托特"});
    QCOMPARE(backed_up.conversations.size(), 2);
    for (const QString& path : manifest_paths(package)) {
        QVERIFY2(!path.endsWith("-wal") && !path.endsWith("-shm"), qPrintable(path));
    }
    QVERIFY(manifest_paths(package).contains(AI_IMAGE_DATABASE));

    BackupFixture empty(QStringLiteral("new-machine"));
    BackupPackageService fresh(empty.data_root, QStringLiteral("1.9.0"), service.backup_root);
    fresh.restore_backup(package);
    QVERIFY(Documents(empty.data_root) == backed_up);

    // Documents made since: a package of an earlier build leaves them, this build's replaces them
    // by its own, as it replaces the payload folders.
    fx.build_documents(QStringLiteral("秋季手袋"));
    const QString earlier = earlier_build_package(package, fx.temp.file("earlier.qimubackup"));
    const Documents current(fx.data_root);
    QCOMPARE(current.sheets.size(), 2);
    service.restore_backup(earlier);
    QVERIFY(Documents(fx.data_root) == current);
    QVERIFY(backup_service::discard_restore_leftovers(fx.data_root));
    service.restore_backup(package);
    QVERIFY(Documents(fx.data_root) == backed_up);
}

// Every absolute path the stores of `root` keep, by place: the rows by their ids, the AI PPT
// slots by project and slot, so that two libraries holding the same records compare place by place.
QMap<QString, QString> kept_paths(const QString& root) {
    struct Source {
        const char* database;
        const char* sql;
        bool list;
    };
    const Source sources[] = {
        {"orvane.db", "SELECT 'image_path#' || id, image_path FROM inspirations", false},
        {"file_library.db", "SELECT 'storage_path#' || id, storage_path FROM managed_files", false},
        {"file_library.db", "SELECT 'thumbnail_path#' || id, thumbnail_path FROM managed_files", false},
        {"file_library.db", "SELECT 'file_source_path#' || id, source_path FROM managed_files", false},
        {"design_workflow.db", "SELECT 'attachment_source_path#' || id, source_path FROM project_attachments", false},
        {"ai-image-workbench/ai_image_workbench.db",
         "SELECT 'draft_references#' || id, draft_references_json FROM ai_conversations", true},
        {"ai-image-workbench/ai_image_workbench.db",
         "SELECT 'draft_base#' || id, selected_base_image FROM ai_conversations", false},
        {"ai-image-workbench/ai_image_workbench.db",
         "SELECT 'message_base#' || id, selected_base_image FROM ai_messages", false},
        {"ai-image-workbench/ai_image_workbench.db",
         "SELECT 'message_attachment#' || id, managed_path FROM ai_message_attachments", false},
        {"ai-image-workbench/ai_image_workbench.db",
         "SELECT 'task_references#' || id, reference_images_json FROM ai_generation_tasks", true},
        {"ai-image-workbench/ai_image_workbench.db",
         "SELECT 'task_base#' || id, selected_base_image FROM ai_generation_tasks", false},
        {"ai-image-workbench/ai_image_workbench.db", "SELECT 'result#' || id, managed_path FROM ai_generation_results",
         false},
    };
    QMap<QString, QString> out;
    for (const Source& source : sources) {
        const QString path = QDir(root).filePath(QString::fromLatin1(source.database));
        if (!QFileInfo(path).isFile()) continue;
        auto db = open_sqlite(path, SqliteOptions{.read_only = true});
        SQLite::Statement q(*db, source.sql);
        while (q.executeStep()) {
            const QString place = column_text(q.getColumn(0)), value = column_text(q.getColumn(1));
            if (!source.list) {
                if (!value.isEmpty()) out.insert(place, value);
                continue;
            }
            int index = 0;
            for (const Json& item : parse_json(value.toUtf8()))
                out.insert(place + QStringLiteral("[%1]").arg(index++), from_std(item.get<std::string>()));
        }
    }
    for (const QString& name : QDir(QDir(root).filePath("ai_ppt_projects")).entryList({"*.json"}, QDir::Files)) {
        const Json project = read_json_file(QDir(root).filePath("ai_ppt_projects/" + name));
        for (const Json& slide : project["slides"]) {
            for (const Json& slot : slide["image_slots"]) {
                for (const char* key : {"original_path", "source_path"}) {
                    if (slot.contains(key) && !slot[key].get<std::string>().empty())
                        out.insert(
                            QStringLiteral("ppt:%1:%2:%3").arg(name, from_std(slot["slot_id"].get<std::string>()), key),
                            from_std(slot[key].get<std::string>()));
                }
            }
        }
    }
    return out;
}

// Whether a kept path is one of the AI image store's, which writes its folder with links resolved.
bool ai_image_path(const QString& key) {
    for (const char* kind : {"draft_references#", "draft_base#", "message_base#", "message_attachment#",
                             "task_references#", "task_base#", "result#"}) {
        if (key.startsWith(QLatin1String(kind))) return true;
    }
    return false;
}

// A folder as the stores name it: as given (the library and file library write it so) and with
// its links resolved (the AI image store's way).
struct Spellings {
    QString given, resolved;
    explicit Spellings(const QString& folder)
        : given(backup_files::clean_path(folder)), resolved(QFileInfo(folder).canonicalFilePath()) {}
    // `text` with every path into the folder `from` (either spelling) put below this folder, in
    // the spelling the store keeps.
    QString moved(QString text, const Spellings& from, bool ai_image) const {
        const QString to = (ai_image ? resolved : given) + '/';
        return text.replace(from.given + '/', to).replace(from.resolved + '/', to);
    }
};

// `paths` as a library moved from `from` to `to` keeps them: those inside `from` below `to`.
QMap<QString, QString> moved_paths(QMap<QString, QString> paths, const Spellings& from, const Spellings& to) {
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        if (it.value().startsWith(from.given + '/') || it.value().startsWith(from.resolved + '/'))
            it.value() = to.moved(it.value(), from, ai_image_path(it.key()));
    }
    return paths;
}

void TestBackupRestore::stored_paths_follow_the_library_data() {
    QTest::addColumn<bool>("import");
    QTest::addColumn<bool>("elsewhere");
    QTest::addColumn<bool>("linked");
    // How the folder the library goes to is reached: "" as it is, "link" through a link in its
    // own place, "another link" (the same folder) through a link other than the one it was made
    // through.
    QTest::addColumn<QString>("into");
    QTest::newRow("restore into another data folder") << false << true << false << "";
    QTest::newRow("restore into the same data folder") << false << false << false << "";
    QTest::newRow("overwrite import into another data folder") << true << true << false << "";
    QTest::newRow("restore of a data folder reached through a link into another") << false << true << true << "";
    QTest::newRow("restore through the link into the same data folder") << false << false << true << "";
    QTest::newRow("restore through another link into the same data folder") << false << false << true << "another link";
    QTest::newRow("overwrite import of a data folder reached through a link into another")
        << true << true << true << "";
    QTest::newRow("overwrite import through the link into the same data folder") << true << false << true << "";
    QTest::newRow("restore into a data folder that is a link") << false << true << false << "link";
    // The import puts a folder in the link's place, so that the paths name it there.
    QTest::newRow("overwrite import into a data folder that is a link") << true << true << false << "link";
}

// A library brought back under another data folder (a new disk, another user account) finds its
// pictures, files and AI work there once the folder it came from is gone: every path its stores
// keep into that folder names the same file below the new one, paths outside it stay as they
// were, and a restore into the folder the package came from stores exactly what it packed. A
// data folder reached through a link is named both ways in its stores (through the link by the
// library, the file library and the library's pictures wherever they are used; resolved by the AI
// image store and by workflow attachments taken from a picture): both move.
void TestBackupRestore::stored_paths_follow_the_library() {
    QFETCH(bool, import);
    QFETCH(bool, elsewhere);
    QFETCH(bool, linked);
    QFETCH(QString, into);
    BackupFixture fx;
    if (linked) fx.reach_through_link();
    fx.build();
    fx.build_documents(QStringLiteral("春季托特"));
    fx.build_path_holders();
    // A picture named outside the library, in a folder whose name begins like the library's.
    const QString outside = fx.temp.file("library-old/outside.png");
    QDir().mkpath(QFileInfo(outside).absolutePath());
    QVERIFY(QFile::copy(fx.first_library_image(), outside));
    if (!import) {
        auto db = open_sqlite(fx.root_file("orvane.db"));
        SQLite::Statement q(*db,
                            "UPDATE inspirations SET image_path = ? WHERE id = (SELECT MAX(id) FROM inspirations)");
        q.bind(1, to_std(outside));
        q.exec();
    }
    // A picture named as a package of the Windows program names it: nothing here, until it is
    // found by its file name in the restored images.
    QString windows_key, windows_path, windows_name;
    if (!import) {
        auto db = open_sqlite(fx.root_file("orvane.db"));
        SQLite::Statement pick(*db, "SELECT id, image_path FROM inspirations ORDER BY id LIMIT 1 OFFSET 1");
        QVERIFY(pick.executeStep());
        windows_key = QStringLiteral("image_path#%1").arg(pick.getColumn(0).getInt64());
        windows_name = QFileInfo(column_text(pick.getColumn(1))).fileName();
        windows_path = QStringLiteral("C:\\Users\\旧电脑\\Documents\\Orvane\\data\\images\\") + windows_name;
        SQLite::Statement q(*db, "UPDATE inspirations SET image_path = ? WHERE id = ?");
        q.bind(1, to_std(windows_path));
        q.bind(2, pick.getColumn(0).getInt64());
        q.exec();
    }
    const Spellings old_root(fx.data_root);
    const QMap<QString, QString> before = kept_paths(fx.data_root);
    for (const char* kind :
         {"image_path#", "storage_path#", "attachment_source_path#", "draft_references#", "draft_base#",
          "message_base#", "message_attachment#", "task_references#", "task_base#", "result#", "ppt:"}) {
        bool inside = false;
        for (auto it = before.begin(); it != before.end(); ++it) {
            inside = inside ||
                     (it.key().startsWith(QLatin1String(kind)) &&
                      (it.value().startsWith(old_root.given + '/') || it.value().startsWith(old_root.resolved + '/')));
        }
        QVERIFY2(inside, kind);
    }
    if (linked) {
        // The stores name the folder both ways.
        QVERIFY(old_root.given != old_root.resolved);
        QStringList spellings;
        for (const QString& path : before) {
            if (path.startsWith(old_root.given + '/')) spellings << "given";
            if (path.startsWith(old_root.resolved + '/')) spellings << "resolved";
        }
        QVERIFY(spellings.contains("given"));
        QVERIFY(spellings.contains("resolved"));
    }

    BackupFixture other(QStringLiteral("new-machine"));
    if (into == "link") other.reach_through_link(true);
    if (into == "another link") QVERIFY(QFile::link(fx.temp.file("disk"), fx.temp.file("another-link")));
    into = elsewhere                ? other.data_root
           : into == "another link" ? QDir(fx.temp.file("another-link")).filePath(QFileInfo(fx.data_root).fileName())
                                    : fx.data_root;
    if (import) {
        if (elsewhere) {
            other.build_library();
            other.build_boards();
            other.build_workflow();
        }
        const QString source = library_import::create_standard_backup(fx.data_root, fx.temp.file("standard"));
        library_import::PreparedImport prepared = library_import::prepare_overwrite_import(
            source, into, QDir(QFileInfo(into).absolutePath()).filePath(library_import::IMPORT_BACKUP_FOLDER_NAME));
        library_import::apply_prepared_import(prepared);
    }
    // The new folder as it is once the library is in place.
    const Spellings target(into);
    QMap<QString, QString> expected = elsewhere ? moved_paths(before, old_root, target) : before;
    if (!import && elsewhere) expected[windows_key] = target.given + "/images/" + windows_name;
    if (import && elsewhere) {
        // The format carries no file library: the (empty) one of the target stays.
        for (const QString& key : expected.keys()) {
            if (key.contains("storage_path#") || key.contains("thumbnail_path#") || key.contains("file_source_path#"))
                expected.remove(key);
        }
    }
    if (!import) {
        BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
        const QString package = service.create_backup();
        const QString extracted = fx.temp.file("extracted");
        extract_package(package, extracted);
        BackupPackageService(into, QStringLiteral("1.9.0"), service.backup_root).restore_backup(package);
        // Nothing but those paths differs from what was packed, and nothing at all in the same folder.
        QStringList databases{AI_IMAGE_DATABASE};
        for (const DatabaseFile& database : DATABASE_FILES()) databases << database.file_name;
        for (const QString& database : databases) {
            QMap<QString, QStringList> packed = database_rows(QDir(extracted).filePath(database));
            QMap<QString, QStringList> restored = database_rows(QDir(target.given).filePath(database));
            if (elsewhere) {
                for (QStringList& rows : packed) {
                    for (QString& row : rows) row = target.moved(row, old_root, database == AI_IMAGE_DATABASE);
                    rows.replaceInStrings(windows_path, target.given + "/images/" + windows_name);
                    rows.sort();
                }
            }
            // The file library logs every row written, these too, for the programs that watch it.
            packed.remove("file_change_log");
            restored.remove("file_change_log");
            QCOMPARE(restored, packed);
        }
        for (const QString& relative : files_below(QDir(extracted).filePath("ai_ppt_projects"))) {
            const QString file = "ai_ppt_projects/" + relative;
            const QString packed = QString::fromUtf8(read_file(QDir(extracted).filePath(file)));
            QCOMPARE(QString::fromUtf8(read_file(QDir(target.given).filePath(file))),
                     elsewhere ? target.moved(packed, old_root, false) : packed);
        }
    }
    QCOMPARE(kept_paths(target.given), expected);

    // The pictures and files open from the new folder alone.
    if (elsewhere) QVERIFY(QDir(fx.data_root).removeRecursively());
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!it.value().startsWith(target.given + '/') && !it.value().startsWith(target.resolved + '/')) continue;
        QVERIFY2(QFileInfo(it.value()).isFile(), qPrintable(it.key() + ": " + it.value()));
        if (!it.key().contains("storage_path#")) QVERIFY2(!QImage(it.value()).isNull(), qPrintable(it.value()));
    }
    if (!import) QVERIFY(expected.values().contains(outside));
    // The deck's picture slot draws its picture.
    const PptProjectRepository decks(QDir(target.given).filePath("ai_ppt_projects"), false);
    int found = 0;
    for (const PptProject& listed : decks.list_projects()) {
        if (listed.title != QStringLiteral("素材页")) continue;
        ++found;
        const PptProject deck = decks.load(listed.project_id);
        QVERIFY(!deck.slides.at(0).image_slots.at(0).missing);
        const QString drawn = deck.slides.at(0).image_slots.at(0).source_path;
        QVERIFY2(QFileInfo(drawn).canonicalFilePath().startsWith(target.resolved + '/'), qPrintable(drawn));
        if (elsewhere) QVERIFY2(drawn.startsWith(target.given + '/'), qPrintable(drawn));
    }
    QCOMPARE(found, 1);
}

void TestBackupRestore::failing_package_writes_nothing_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("starts");
    QTest::addColumn<QString>("ends");
    const QString refused = package_refusal(QString(), "refused.qimubackup");
    QTest::newRow("a member differs") << "sha256"
                                      << "SHA256 不匹配：orvane.db" << refused;
    QTest::newRow("larger than the free space") << "free space"
                                                << "磁盘空间不足，恢复未开始：约需 "
                                                << " 所在磁盘仅剩 10.0 MB。";
    QTest::newRow("expands far beyond its size") << "expansion"
                                                 << "备份包解压后约 "
                                                 << "超出安全上限，已拒绝解压。" + refused.mid(1);
    // The same member listed with its size as a decimal: the expansion and room checks would not
    // add it up, so the listing refuses it.
    QTest::newRow("size written as a decimal") << "decimal size"
                                               << "文件大小不匹配：website_bookmarks.json" << refused;
    // A sound package whose manifest carries a member the program ignores, larger than any
    // library's manifest.
    QTest::newRow("manifest over the size cap") << "large manifest"
                                                << "备份的 manifest.json 过大（超过 64 MB）" << refused;
    // Listing more files than the package holds, and broken after them: refused where the list
    // passes that bound, not read on to the break.
    QTest::newRow("file list longer than the package") << "overlong list"
                                                       << "备份清单列出的文件多于备份包中的 "
                                                       << " 个文件" + refused;
    // Packages that pass every other check and used to fail only once the restore wrote them,
    // after both confirmations and a pre-restore package.
    QTest::newRow("name with a NUL tail beside the same name") << "nul tail"
                                                               << "备份包含无法保存的文件名：images/" << refused;
    QTest::newRow("300-character file name") << "long name"
                                             << "备份包含无法保存的文件名：images/" << refused;
    QTest::newRow("a file and a folder of one name")
        << "file and folder"
        << "备份中的 images/x 既是文件，又是存放 images/x/y 的文件夹" << refused;
    QTest::newRow("a database that is a folder") << "database folder"
                                                 << "备份中的数据库 orvane.db 不是文件，而是文件夹" << refused;
}

// A package refused by its checks is refused by the plan already, before the confirmations, and
// by the restore itself: neither writes a pre-restore package or touches the data root.
void TestBackupRestore::failing_package_writes_nothing() {
    QFETCH(QString, fault);
    QFETCH(QString, starts);
    QFETCH(QString, ends);
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString package = service.create_backup();
    QString refused = fx.temp.file("refused.qimubackup");
    if (fault == "sha256") {
        edited_package(package, refused, [](Json& manifest) { manifest["files"][0]["sha256"] = std::string(64, '0'); });
    } else if (fault == "expansion" || fault == "decimal size") {
        // A small package holding one member of 64 MiB of zeros.
        edited_package(package, refused, {}, "website_bookmarks.json",
                       [](QByteArray& bytes) { bytes = QByteArray(64 * 1024 * 1024, '\0'); });
        if (fault == "decimal size") {
            edited_package(refused, fx.temp.file("decimal.qimubackup"), [](Json& manifest) {
                for (Json& file : manifest["files"]) {
                    if (file["path"] == "website_bookmarks.json") file["size"] = double(file["size"].get<qint64>());
                }
            });
            refused = fx.temp.file("decimal.qimubackup");
        }
        QVERIFY(QFileInfo(refused).size() * backup_files::MAX_EXPANSION_RATIO < 64 * 1024 * 1024);
    } else if (fault == "overlong list") {
        overlong_file_list(package, refused, ZipReader(package).names().size() + MANIFEST_ENTRY_SLACK, true);
    } else if (fault == "nul tail") {
        const QString image = "images/" + files_below(fx.root_file("images")).first();
        reshaped_package(package, refused, {{image + QChar(0) + "x", read_file(fx.root_file(image))}});
    } else if (fault == "long name") {
        reshaped_package(package, refused,
                         {{"images/" + QString(300, 'a') + ".jpg", "x", "images/" + QString(300, 'a') + ".jpg"}});
    } else if (fault == "file and folder") {
        reshaped_package(package, refused, {{"images/x", "x", "images/x"}, {"images/x/y", "y", "images/x/y"}});
    } else if (fault == "database folder") {
        reshaped_package(package, refused, {{"orvane.db/x", "x", "orvane.db/x"}}, {"orvane.db"});
    } else if (fault == "large manifest") {
        edited_package(package, refused,
                       [](Json& manifest) { manifest["notes"] = std::string(MANIFEST_MAX_BYTES, 'x'); });
    } else {
        refused = package;
        set_free_disk_probe([](const QString&) -> std::optional<qint64> { return 10LL << 20; });
    }
    const auto before = root_state(fx.data_root);
    ends.replace("refused.qimubackup", QFileInfo(refused).fileName());
    for (const QString& error : {message_of([&] { service.prepare_restore(refused); }),
                                 message_of([&] { service.restore_backup(refused); })}) {
        QVERIFY2(error.startsWith(starts) && error.endsWith(ends), qPrintable(error));
        QVERIFY2(system_words_in(error, {refused, fx.temp.path()}).isEmpty(), qPrintable(error));
        // Nothing asks the user to mend what only the package can.
        QVERIFY2(!error.contains("请"), qPrintable(error));
    }
    QCOMPARE(QDir(service.backup_root).entryList(QDir::Files), QStringList{QFileInfo(package).fileName()});
    QCOMPARE(state_changes(root_state(fx.data_root), before), QStringList());
    QCOMPARE(work_folders(fx), QStringList());
}

// With the plan the package is read once more only while extracting; a package replaced after
// the plan is checked in full again and refused before anything is written.
void TestBackupRestore::plan_spares_a_full_read_but_sees_a_changed_package() {
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString package = service.create_backup();
    const RestorePlan plan = service.prepare_restore(package);
    edited_package(package, fx.temp.file("changed.qimubackup"),
                   [](Json& manifest) { manifest["files"][0]["sha256"] = std::string(64, '0'); });
    QFile::remove(package);
    QFile::rename(fx.temp.file("changed.qimubackup"), package);
    QCOMPARE(message_of([&] { service.restore_backup(package, {}, &plan); }),
             package_refusal("SHA256 不匹配：orvane.db", package));
    QCOMPARE(QDir(service.backup_root).entryList(QDir::Files).size(), 1);
}

void TestBackupRestore::previous_library_waits_for_a_healthy_start() {
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString package = service.create_backup();
    const QByteArray bookmarks = read_file(fx.root_file("website_bookmarks.json"));
    write_file(fx.root_file("website_bookmarks.json"), "{}");
    const RestoreOutcome outcome = service.restore_backup(package);
    QVERIFY(QFileInfo(outcome.previous_data).isDir());
    QCOMPARE(read_file(outcome.previous_data + "/website_bookmarks.json"), QByteArray("{}"));
    QCOMPARE(backup_service::pending_restore_leftovers(fx.data_root), QStringList{outcome.previous_data});
    QCOMPARE(read_file(fx.root_file("website_bookmarks.json")), bookmarks);

    // A second restore before the restart keeps both previous libraries listed.
    const RestoreOutcome second = service.restore_backup(package);
    QCOMPARE(backup_service::pending_restore_leftovers(fx.data_root),
             (QStringList{outcome.previous_data, second.previous_data}));

    // A marker that names a folder elsewhere never deletes it.
    const QString elsewhere = fx.temp.file("keep-me");
    QDir().mkpath(elsewhere);
    QVERIFY(backup_service::discard_restore_leftovers(fx.data_root));
    QVERIFY(!QFileInfo::exists(outcome.previous_data));
    QVERIFY(!QFileInfo::exists(second.previous_data));
    QVERIFY(!QFileInfo::exists(backup_service::_restore_marker_path(fx.data_root)));
    write_file(backup_service::_restore_marker_path(fx.data_root),
               QStringLiteral(R"({"previous_data": ["%1", "%2"]})").arg(elsewhere, fx.data_root).toUtf8());
    QVERIFY(backup_service::pending_restore_leftovers(fx.data_root).isEmpty());
    backup_service::discard_restore_leftovers(fx.data_root);
    QVERIFY(QFileInfo(elsewhere).isDir());
    QVERIFY(QFileInfo(fx.data_root).isDir());
}

void TestBackupRestore::killed_restore_is_undone_at_start_data() {
    QTest::addColumn<QString>("kill_step");
    QTest::addColumn<int>("kill_number");
    QTest::addColumn<QString>("fail_step");
    QTest::addColumn<int>("fail_number");
    QTest::addColumn<bool>("put_back");
    QTest::newRow("journal written, nothing moved") << "move-aside" << 1 << "" << 0 << true;
    QTest::newRow("half moved aside") << "move-aside" << 6 << "" << 0 << true;
    QTest::newRow("all aside, nothing installed") << "install" << 1 << "" << 0 << true;
    QTest::newRow("half installed") << "install" << 4 << "" << 0 << true;
    QTest::newRow("installed and checked") << "commit" << 1 << "" << 0 << true;
    QTest::newRow("previous library named, journal still there") << "marker" << 1 << "" << 0 << true;
    QTest::newRow("putting back after a failure") << "move-back" << 3 << "install" << 5 << true;
    // Past its journal the restore is done: the previous library waits, named, for a start.
    QTest::newRow("journal gone") << "done" << 1 << "" << 0 << false;
}

// Killed anywhere in its swap, a restore leaves a library that the next start finds half old and
// half new; the start puts the old one back, whole, says so, and removes the work folders. Killed
// once it is done, the previous library stays only as the marker's, never as an unnamed folder.
void TestBackupRestore::killed_restore_is_undone_at_start() {
    QFETCH(QString, kill_step);
    QFETCH(int, kill_number);
    QFETCH(QString, fail_step);
    QFETCH(int, fail_number);
    QFETCH(bool, put_back);
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString package = service.create_backup();
    const auto rows_packed = all_rows(fx.data_root);
    damage(fx);
    // Read-only opens leave side files of their own; the state is taken after them.
    service.prepare_restore(package);
    const auto before = root_state(fx.data_root);
    const auto rows_before = all_rows(fx.data_root);

    const ChildOutcome child = run_crash_child(
        "restore",
        {fx.data_root, package, kill_step, QString::number(kill_number), fail_step, QString::number(fail_number)});
    QVERIFY2(child.killed, qPrintable(child.output));
    QCOMPARE(QFileInfo::exists(swap_journal::journal_path(fx.data_root)), put_back);
    // What a run killed while it wrote the marker leaves beside it goes; a live run's stays.
    const QString marker_temp =
        fx.temp.file(QStringLiteral("..qimu-restore-previous-library.json.%1.tmp").arg(ended_pid()));
    const QString live_temp =
        fx.temp.file(QStringLiteral("..qimu-restore-previous-library.json.%1.tmp").arg(::getpid()));
    write_file(marker_temp, "{");
    write_file(live_temp, "{");

    const InterruptedWork work = settle_interrupted_work(fx.data_root);
    QVERIFY(work.leftovers.contains(marker_temp));
    QVERIFY(!work.leftovers.contains(live_temp));
    QFile::remove(live_temp);
    if (!put_back) {
        QCOMPARE(work.notices, QStringList());
        QCOMPARE(all_rows(fx.data_root), rows_packed);
        const QStringList previous = backup_service::pending_restore_leftovers(fx.data_root);
        QCOMPARE(previous.size(), 1);
        QVERIFY(!work.leftovers.contains(previous.first()));
        QCOMPARE(all_rows(previous.first()), rows_before);
        remove_work_leftovers(work.leftovers);
        // The window that shows it removes the record of the finished restore.
        QCOMPARE(swap_journal::recorded_outcome(fx.data_root)->title, QStringLiteral("恢复完成"));
        swap_journal::clear_outcome(fx.data_root);
        QCOMPARE(work_folders(fx),
                 (QStringList{QFileInfo(backup_service::_restore_marker_path(fx.data_root)).fileName(),
                              QFileInfo(previous.first()).fileName()}));
        QVERIFY(backup_service::discard_restore_leftovers(fx.data_root));
        QCOMPARE(work_folders(fx), QStringList());
        return;
    }
    // The pre-restore package, which the restore wrote first, is named where it lies.
    const QStringList pre_restore = QDir(service.backup_root).entryList({"栖木-pre-restore-*"}, QDir::Files);
    QCOMPARE(pre_restore.size(), 1);
    QCOMPARE(work.notices,
             QStringList{QStringLiteral("上次恢复资料库时栖木被中断，已自动还原为恢复前的资料库，资料完整。"
                                        "恢复前备份：%1。")
                             .arg(QDir(service.backup_root).filePath(pre_restore.first()))});
    QVERIFY(work.library_put_back);
    // Kept for the next window, which removes it once it has said so.
    QCOMPARE(swap_journal::recorded_outcome(fx.data_root)->text, work.notices.first());
    swap_journal::clear_outcome(fx.data_root);
    const QStringList changes = state_changes(root_state(fx.data_root), before);
    QVERIFY2(changes.isEmpty(), qPrintable(changes.join(", ")));
    QCOMPARE(all_rows(fx.data_root), rows_before);
    QVERIFY(DatabaseHealthChecker(fx.data_root).check().healthy());
    remove_work_leftovers(work.leftovers);
    QCOMPARE(work_folders(fx), QStringList());
    // Settled once: a later start finds nothing to do.
    QCOMPARE(settle_interrupted_work(fx.data_root).notices, QStringList());
}

// A start-up backup killed while packing leaves its staging folder and partial archive; the next
// start removes both and keeps the finished packages. What a live run holds stays, and so does
// the staging folder of another data root's backup.
void TestBackupRestore::killed_backup_leaves_nothing_after_a_start() {
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString finished = service.create_backup();
    for (int run = 0; run < 2; ++run) {
        const ChildOutcome child = run_crash_child("backup", {fx.data_root});
        QVERIFY2(child.killed, qPrintable(child.output));
    }
    const QDir folder(service.backup_root);
    const QStringList left =
        folder.entryList({".qimu-backup-*", ".*.tmp"}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(left.size(), 4);
    // A backup of this data root still being written, and one of another data root's killed.
    QVERIFY(QDir().mkpath(folder.filePath(".qimu-backup-live")));
    const FileLock live_staging = hold_work_folder(folder.filePath(".qimu-backup-live"), fx.data_root);
    const QString live_archive =
        folder.filePath("." + QFileInfo(finished).fileName() + "." + QString(32, 'a') + ".tmp");
    const FileLock live_temp = FileLock::create(live_archive);
    QVERIFY(live_staging.locked() && live_temp.locked());
    QVERIFY(QDir().mkpath(folder.filePath(".qimu-backup-other")));
    hold_work_folder(folder.filePath(".qimu-backup-other"), fx.temp.file("other-library"));

    const InterruptedWork work = settle_interrupted_work(fx.data_root);
    QVERIFY(work.notices.isEmpty());
    QCOMPARE(work.leftovers.size(), 4);
    remove_work_leftovers(work.leftovers);
    QStringList kept = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    kept.sort();
    QStringList expected{QFileInfo(live_archive).fileName(), ".qimu-backup-live", ".qimu-backup-other",
                         QFileInfo(finished).fileName()};
    expected.sort();
    QCOMPARE(kept, expected);
    service.verify_backup(finished);
}

int main(int argc, char** argv) {
    if (const int code = run_crash_child_if_asked(argc, argv, crash_child); code >= 0) return code;
    QGuiApplication app(argc, argv);
    TestBackupRestore tests;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tests, argc, argv);
}
#include "tst_backup_restore.moc"
