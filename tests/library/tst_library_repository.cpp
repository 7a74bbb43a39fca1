/*
 * Tests a library repository against real SQLite files in temporary directories: creating and
 * upgrading the schema, opening read-only, editing the folder tree, querying records and keeping
 * cached results fresh. Most tests build a Library, act through its repository, and then check the
 * results through that repository or through a separate short-lived connection to the same file.
 * QueryLibrary extends Library with seven fixed assets whose ids and times the expected lists rely
 * on. The loading tests open a second repository on the same file and steer its background load
 * with the static fault hook, which has to be cleared before the next test.
 */
#include <QTest>

#include <atomic>
#include <future>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/hashing.h"
#include "core/sqlite.h"
#include "library/library_repository.h"
#include "test_support.h"

using namespace qimu;
using IdList = QList<qint64>;

namespace {

// A connection of its own, apart from the repository's, so a check sees what has been committed to
// the file and not what the repository holds in memory.
std::unique_ptr<SQLite::Database> raw(const QString& path) { return open_sqlite(path, SqliteOptions{.create = false}); }

// The temporary connection lasts until the end of the full expression, so the statement has been
// committed and the connection closed when this returns. To the repository under test it looks
// like a write by another program.
void exec(const QString& db_path, const QString& sql) { raw(db_path)->exec(sql.toStdString()); }

// Reads the first column of the first row and ignores the rest. A query without rows gives an
// invalid QVariant, which toInt() turns into 0 and toString() into an empty string.
QVariant scalar(const QString& db_path, const QString& sql) {
    // Declared before the statement so that it is destroyed after it; a statement must not outlive
    // its connection.
    auto db = raw(db_path);
    SQLite::Statement q(*db, sql.toStdString());
    if (!q.executeStep()) return {};
    return column_value(q.getColumn(0));
}

// The order of the members matters. The database path is built from root, and destruction runs in
// reverse, so the repository closes its files before the temporary directory goes away.
struct Library {
    test::TempDataRoot root;
    QString db = root.file("orvane.db");
    std::unique_ptr<LibraryRepository> repo;
    explicit Library(bool writable = true) {
        repo = std::make_unique<LibraryRepository>(db, root.file("images"), root.file("thumbs"), writable);
    }
    // Registers an asset under images/ without writing an image file there. Ids follow the order
    // of the calls in a new library, and many expected lists below depend on that.
    qint64 add(const QString& file, const QVariantMap& values = {}, const QString& created = {}) {
        const qint64 id =
            repo->insert_imported_asset(root.file("images/" + file), QFileInfo(file).baseName(), QString(), file);
        if (!values.isEmpty()) repo->update(id, values);
        // Tests that check the order of records pass a fixed time, because assets added within one
        // run could otherwise share a timestamp. It is written last and past the repository.
        if (!created.isEmpty())
            exec(db, QStringLiteral("UPDATE inspirations SET created_at = '%1' WHERE id = %2").arg(created).arg(id));
        return id;
    }
};

// Keeps the order of the records, so comparing with a list checks the sorting as well as the
// selection.
IdList ids_of(const QList<AssetRecord>& records) {
    IdList out;
    for (const auto& r : records) out << r.value("id").toLongLong();
    return out;
}

// Runs the action and returns the message of the E it throws. An exception of another type is not
// caught and leaves the test, so a wrong error class cannot pass for the right one.
template <class E>
QString error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.message();
    }
    // A marker that equals none of the expected messages, so an action that succeeds by mistake
    // fails the comparison with readable output.
    return QStringLiteral("<no error>");
}

// A database as the program wrote it before the folder tree and the letter ratings.
void make_version_one(const QString& path, bool broken_categories) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    auto db = open_sqlite(path);
    db->exec(
        "CREATE TABLE inspirations (id INTEGER PRIMARY KEY AUTOINCREMENT, image_path TEXT NOT NULL,"
        " name TEXT NOT NULL DEFAULT '', style_tags TEXT NOT NULL DEFAULT '', material_tags TEXT NOT NULL DEFAULT '',"
        " color_tags TEXT NOT NULL DEFAULT '', notes TEXT NOT NULL DEFAULT '', favorite INTEGER NOT NULL DEFAULT 0,"
        " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,"
        " folder TEXT NOT NULL DEFAULT '', rating TEXT NOT NULL DEFAULT '')");
    // Without the kind column the old categories cannot be told apart, which makes the upgrade
    // fail after it has begun. failed_upgrade_rolls_back depends on this.
    if (broken_categories) {
        db->exec("CREATE TABLE categories (id INTEGER PRIMARY KEY, name TEXT)");
    } else {
        db->exec(
            "CREATE TABLE categories (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, name TEXT NOT NULL,"
            " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, UNIQUE(kind, name))");
        // The padded name has to come out of the upgrade as the folder "Gamma", while "Red"
        // belongs to another kind and must not become a folder.
        db->exec("INSERT INTO categories(kind, name) VALUES ('folder', ' Gamma '), ('color_tags', 'Red')");
    }
    // Row 1 mixes both separators and names the system folder, which must not be created twice;
    // its 4.5 becomes A. In row 2 a rating of 0 becomes empty. In row 3 "beta" differs in case
    // from "Beta" and gets no membership.
    db->exec(
        "INSERT INTO inspirations(image_path, folder, rating) VALUES ('/x/a.jpg', 'Alpha;未分类, Beta', '4.5'),"
        " ('/x/b.jpg', '', '0'), ('/x/c.jpg', 'beta', 's')");
    // This number is what marks the file as old; without it the version would read 0.
    db->exec("PRAGMA user_version = 1");
}

}  // namespace

// Fixture library for the query table: ids 1..7, created in this order of time.
namespace {
struct QueryLibrary : Library {
    // Ids of the two folders. The system folder already holds id 1, so top is 2 and sub is 3, the
    // numbers written out in "folder:2" and "folder:3" below.
    qint64 top = 0, sub = 0;
    QueryLibrary() {
        top = repo->create_folder("Top");
        sub = repo->create_folder("Sub", top);
        // Tags with both separators and a repeat in another case: the tag facet must list Red
        // once, next to Blue. The upper-case .JPEG has to count as the jpg format.
        add("1.JPEG",
            {{"tags", "Red, red;Blue"},
             {"color_tags", "Black"},
             {"rating", "S"},
             {"bag_type", "Tote"},
             {"material_tags", "Leather"}},
            "2024-01-01 00:00:01");
        // Blank tags must count as untagged, and the numeric rating 5 as S. The series value holds
        // two entries, so a search for one of them needs the list to be split.
        add("2.png", {{"tags", "  "}, {"rating", "5"}, {"favorite", true}, {"series", "Spring; Summer"}},
            "2024-01-01 00:00:02");
        // Shares its time with asset 4, so the higher id decides and 4 comes before 3. Its "black"
        // differs in case from the "Black" of asset 1, and both must form one colour.
        add("3.webp", {{"notes", "Soft LEATHER strap"}, {"rating", "B"}, {"color_tags", "black"}},
            "2024-01-01 00:00:03");
        // The rating "x" is no known grade, so the asset counts as unrated. Its bag type and
        // material are filled in, which keeps it out of smart:incomplete.
        add("4.jpg", {{"rating", "x"}, {"bag_type", "Clutch"}, {"material_tags", "Canvas"}, {"color_tags", "Tan"}},
            "2024-01-01 00:00:03");
        // The sharp s has to match a search for "STRASSE", which plain lower-casing would not
        // achieve.
        add("5.heic", {{"name", "Straße"}}, "2024-01-01 00:00:05");
        add("6.png", {{"tags", "Green"}}, "2024-01-01 00:00:06");
        // A file name without an extension must add no entry to the format facet.
        add("noext", {}, "2024-01-01 00:00:07");
        repo->assign_assets_to_folder({1, 2}, top);
        // Asset 2 is now in both folders, so a view of Top with its subfolders has to show it
        // once. Asset 6 joins Sub before it is trashed, to show that folder views leave it out.
        repo->assign_assets_to_folder({2, 3, 6}, sub);
        repo->move_to_trash({6});
        // Written with SQL to put a numeric rating straight into the column. It counts for
        // smart:rating, but neither as unrated nor as S.
        exec(db, "UPDATE inspirations SET rating = '4' WHERE id = 5");
    }
};
}  // namespace

class TestLibraryRepository : public QObject {
    Q_OBJECT
private slots:
    void fresh_database_gets_full_schema();
    void current_database_is_not_written();
    void old_version_migrates_after_backup();
    void failed_upgrade_rolls_back();
    void newer_version_is_refused();
    void read_only_on_missing_file();
    void read_only_uri_with_special_characters();
    void read_only_on_old_file_is_not_migrated();

    void create_folder_rules();
    void rename_folder_rules();
    void move_folder_renumbers();
    void move_folder_refusals();
    void delete_folder_impact();
    void assign_assets();
    void counts_and_paths();
    void settings();

    void records_data();
    void records();
    void search_and_random();
    void facets();
    void counts();
    void snapshot_follows_other_connections();
    void snapshot_follows_replaced_file();
    void prefetch_overtaken_by_a_commit_data();
    void prefetch_overtaken_by_a_commit();
    void first_records_while_loading_data();
    void first_records_while_loading();
    void whole_library_read_put_off_data();
    void whole_library_read_put_off();
    // The library shared by the rows of records() outlives single tests, so it is closed here once
    // the last one has run.
    void cleanupTestCase() { query_.reset(); }
    // After the readers that may still be inside the hook have closed.
    void cleanup() { LibraryRepository::set_fault_hook({}); }

private:
    // Created by the first row of records() and kept for the later ones; the other tests build
    // their own.
    std::unique_ptr<QueryLibrary> query_;
};

void TestLibraryRepository::fresh_database_gets_full_schema() {
    Library lib;
    QCOMPARE(scalar(lib.db, "PRAGMA user_version").toInt(), 7);
    auto db = raw(lib.db);
    const QStringList columns = sqlite_table_columns(*db, "inspirations");
    // The count and three positions pin the column order, not just the set of names. Adding a
    // column means changing these numbers.
    QCOMPARE(columns.size(), 35);
    QCOMPARE(columns.first(), QStringLiteral("id"));
    QCOMPARE(columns.at(10), QStringLiteral("model_no"));
    QCOMPARE(columns.last(), QStringLiteral("file_hash"));
    // SQLite keeps tables of its own, such as sqlite_sequence for AUTOINCREMENT keys; the name
    // filter leaves them out of the count.
    QCOMPARE(
        scalar(lib.db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'").toInt(),
        8);
    QCOMPARE(
        scalar(lib.db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'").toInt(),
        10);
    // A new library has one folder, the system one. Its order of -1000 puts it before user
    // folders, which are numbered from 0, and folders() leaves it out, as the last check shows.
    QCOMPARE(scalar(lib.db, "SELECT name || '|' || sort_order || '|' || is_system FROM folders").toString(),
             QStringLiteral("未分类|-1000|1"));
    // A new file has no old ratings to convert, so the conversion is already marked as done.
    QCOMPARE(lib.repo->setting(RATING_MIGRATION_KEY), QStringLiteral("1"));
    QVERIFY(!QDir(lib.root.file("backups")).exists());
    QVERIFY(QDir(lib.root.file("images")).exists() && QDir(lib.root.file("thumbs")).exists());
    QVERIFY(lib.repo->_schema_is_current());
    QVERIFY(lib.repo->folders().isEmpty());
}

void TestLibraryRepository::current_database_is_not_written() {
    Library lib;
    lib.add("a.jpg");
    // The whole file is compared byte by byte, so even a write that changes no visible value, such
    // as setting the version again, would be noticed.
    const QByteArray before = test::read_file(lib.db);
    LibraryRepository again(lib.db, lib.root.file("images"), lib.root.file("thumbs"));
    QCOMPARE(test::read_file(lib.db), before);
    QVERIFY(!QDir(lib.root.file("backups")).exists());
}

void TestLibraryRepository::old_version_migrates_after_backup() {
    test::TempDataRoot root;
    const QString path = root.file("orvane.db");
    make_version_one(path, false);
    LibraryRepository repo(path, root.file("images"), root.file("thumbs"));
    const QStringList backups = QDir(root.file("backups")).entryList({"orvane-before-rating-sabc-*.db"});
    QCOMPARE(backups.size(), 1);
    // The copy still has version 1, which shows that it was taken before the upgrade changed the
    // file.
    QCOMPARE(scalar(root.file("backups/" + backups.first()), "PRAGMA user_version").toInt(), 1);
    QCOMPARE(scalar(path, "PRAGMA user_version").toInt(), 7);
    QStringList names;
    // Gamma comes from the categories table, Alpha and Beta from the folder texts of the assets.
    // The system folder is not in the list.
    for (const auto& f : repo.folders()) names << f.value("name").toString();
    QCOMPARE(names, QStringList({"Alpha", "Beta", "Gamma"}));
    const auto a = repo.get(1).value();
    QCOMPARE(a.value("rating").toString(), QStringLiteral("A"));
    // The old text column is kept as it was; the memberships are added beside it.
    QCOMPARE(a.value("folder").toString(), QStringLiteral("Alpha;未分类, Beta"));
    QCOMPARE(repo.get(2)->value("rating").toString(), QString());
    QCOMPARE(repo.get(3)->value("rating").toString(), QStringLiteral("s"));  // upper-cased already "S"
    // Of the three names in the text, Alpha and Beta become memberships. The system folder's name
    // gives none.
    QCOMPARE(repo.asset_folder_ids(1).size(), 2);
    QCOMPARE(repo.asset_folder_ids(3).size(), 0);  // legacy names match exactly
    // Asset 1 with A and asset 3 with its lower-case s; the cleared rating of asset 2 does not
    // count.
    QCOMPARE(repo.records("smart:rating").size(), 2);
    QCOMPARE(scalar(path, "SELECT COUNT(*) FROM folders WHERE name = '未分类'").toInt(), 1);
}

void TestLibraryRepository::failed_upgrade_rolls_back() {
    test::TempDataRoot root;
    const QString path = root.file("orvane.db");
    make_version_one(path, true);
    const QStringList columns_before = sqlite_table_columns(*raw(path), "inspirations");
    const QString message = error_of<DatabaseMigrationError>(
        [&] { LibraryRepository repo(path, root.file("images"), root.file("thumbs")); });
    // The message has to name the database file and then give a reason, so the user can tell which
    // library was left unchanged.
    QVERIFY2(message.startsWith(QStringLiteral("资料库升级失败，所有更改已回滚。\n数据库：") + path + "\n原因："),
             qPrintable(message));
    QCOMPARE(sqlite_table_columns(*raw(path), "inspirations"), columns_before);
    QCOMPARE(scalar(path, "PRAGMA user_version").toInt(), 1);
    QVERIFY(!sqlite_table_exists(*raw(path), "folders"));
    // The rollback undoes the database but keeps the backup file made before the attempt.
    QCOMPARE(QDir(root.file("backups")).entryList(QDir::Files).size(), 1);

    // A failure injected after the columns were added also leaves nothing behind.
    exec(path, "DROP TABLE categories");
    // With the broken table dropped, nothing but this exception can stop the upgrade. The last
    // lines of the test prove it, since the same file upgrades once the hook is cleared.
    LibraryRepository::set_fault_hook([](const QString& step) {
        if (step == "initialize") throw std::runtime_error("injected");
    });
    const QString injected = error_of<DatabaseMigrationError>(
        [&] { LibraryRepository repo(path, root.file("images"), root.file("thumbs")); });
    LibraryRepository::set_fault_hook({});
    // The reason part is present, but the raw text of an unexpected exception must not reach the
    // user.
    QVERIFY2(injected.contains("\n原因：") && !injected.contains("injected"), qPrintable(injected));
    QCOMPARE(sqlite_table_columns(*raw(path), "inspirations"), columns_before);
    LibraryRepository repo(path, root.file("images"), root.file("thumbs"));
    QCOMPARE(scalar(path, "PRAGMA user_version").toInt(), 7);
}

void TestLibraryRepository::newer_version_is_refused() {
    Library lib;
    lib.add("a.jpg");
    // One above the current version 7, as a later program would have left it.
    exec(lib.db, "PRAGMA user_version = 8");
    const QByteArray before = test::read_file(lib.db);
    const QString message = error_of<DatabaseMigrationError>(
        [&] { LibraryRepository repo(lib.db, lib.root.file("images"), lib.root.file("thumbs")); });
    QVERIFY2(message.contains(QStringLiteral("高于当前程序")) && message.contains(QStringLiteral("请升级栖木。")),
             qPrintable(message));
    // A refusal must leave the file as it was, byte for byte.
    QCOMPARE(test::read_file(lib.db), before);
    // Reading a newer file is allowed; it is preparing the file for writing that is refused.
    // Switching this reader to writable therefore meets the same error.
    LibraryRepository reader(lib.db, lib.root.file("images"), lib.root.file("thumbs"), false);
    QCOMPARE(reader.records().size(), 1);
    QVERIFY_THROWS_EXCEPTION(DatabaseMigrationError, reader.set_writable(true));
    QVERIFY(!reader.writable());  // a refused preparation never leaves writes enabled
}

void TestLibraryRepository::read_only_on_missing_file() {
    Library lib(false);
    QVERIFY(!QFileInfo::exists(lib.db));
    QVERIFY(!lib.repo->empty_view_uri().isEmpty());
    QVERIFY(lib.repo->records().isEmpty());
    QCOMPARE(lib.repo->navigation_counts().value("all"), 0);
    // The rating choices are a fixed list of five, so they appear even without assets.
    QCOMPARE(lib.repo->facet_options("rating", "all").size(), 5);
    QCOMPARE(error_of<AssetLibraryReadOnlyError>([&] { lib.repo->create_folder("A"); }),
             QStringLiteral("当前为只读模式，不能新建文件夹"));
    // Checked again because neither the queries nor the refused write may have created the file on
    // the way.
    QVERIFY(!QFileInfo::exists(lib.db));
    // Leaving the empty view for writable creates the file.
    lib.repo->set_writable(true);
    QVERIFY(lib.repo->empty_view_uri().isEmpty());
    lib.repo->create_folder("A");
    QVERIFY(QFileInfo::exists(lib.db));
    QCOMPARE(lib.repo->folders().size(), 1);
}

void TestLibraryRepository::read_only_uri_with_special_characters() {
    test::TempDataRoot root;
    // Each odd part has a meaning in a URI: # starts a fragment, ? a query, and %41 would decode
    // to A. Unless the path is escaped, SQLite would open another file.
    const QString dir = root.file("data #1 ?x %41 库");
    const QString path = dir + "/orvane.db";
    {
        // The writer lives in its own block, so it is closed before the reader opens the file.
        LibraryRepository writer(path, dir + "/images", dir + "/thumbs");
        writer.insert_imported_asset(dir + "/images/a.jpg", "a", "h", "a.jpg");
    }
    LibraryRepository reader(path, dir + "/images", dir + "/thumbs", false);
    // Without this check, a reader that had missed the file and fallen back to the empty view
    // would be harder to recognise.
    QVERIFY(reader.empty_view_uri().isEmpty());
    QCOMPARE(reader.records().size(), 1);
    QCOMPARE(reader.get(1)->value("name").toString(), QStringLiteral("a"));
    // The oddly named directory must be the one entry; a path cut short at # or ? would have left
    // a second one beside it.
    QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
}

void TestLibraryRepository::read_only_on_old_file_is_not_migrated() {
    test::TempDataRoot root;
    const QString path = root.file("orvane.db");
    make_version_one(path, false);
    const QByteArray before = test::read_file(path);
    LibraryRepository repo(path, root.file("images"), root.file("thumbs"), false);
    // The old value comes back unconverted, since a read-only repository may not upgrade the file.
    QCOMPARE(repo.get(1)->value("rating").toString(), QStringLiteral("4.5"));
    QCOMPARE(test::read_file(path), before);
    QVERIFY(!QDir(root.file("backups")).exists());
}

void TestLibraryRepository::create_folder_rules() {
    Library lib;
    auto& repo = *lib.repo;
    const qint64 a = repo.create_folder("  Bags  ");
    QCOMPARE(repo.folder(a)->value("name").toString(), QStringLiteral("Bags"));
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.create_folder("BAGS"); }),
             QStringLiteral("同一父级下已存在同名文件夹。"));
    // The system folder is hidden from folders() but still takes part in the check for equal names
    // at the top level.
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.create_folder(SYSTEM_FOLDER_NAME); }),
             QStringLiteral("同一父级下已存在同名文件夹。"));
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.create_folder("   "); }),
             QStringLiteral("文件夹名称不能为空。"));
    // Names have to be unique under one parent, not in the whole tree, so "bags" may sit inside
    // "Bags".
    const qint64 child = repo.create_folder("bags", a);
    QCOMPARE(repo.folder(child)->value("parent_id").toLongLong(), a);
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.create_folder("x", 999); }),
             QStringLiteral("目标父文件夹不存在或不可用。"));
    // Read with SQL because folders() does not list the system folder.
    const qint64 system = scalar(lib.db, "SELECT id FROM folders WHERE is_system = 1").toLongLong();
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.create_folder("x", system); }),
             QStringLiteral("目标父文件夹不存在或不可用。"));
    const qint64 b = repo.create_folder("Belts");
    // Bags has 0 and Belts gets 1: the child folder is numbered under its own parent, and the
    // refused attempts used up no position.
    QCOMPARE(repo.folder(b)->value("sort_order").toInt(), 1);
}

void TestLibraryRepository::rename_folder_rules() {
    Library lib;
    auto& repo = *lib.repo;
    const qint64 a = repo.create_folder("Bags");
    repo.create_folder("Belts");
    // Changing just the case must work, so the folder is not compared with itself when equal names
    // are looked for.
    repo.rename_folder(a, "BAGS");
    QCOMPARE(repo.folder(a)->value("name").toString(), QStringLiteral("BAGS"));
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.rename_folder(a, "belts"); }),
             QStringLiteral("同一父级下已存在同名文件夹。"));
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.rename_folder(99, "x"); }), QStringLiteral("文件夹不存在。"));
    const qint64 system = scalar(lib.db, "SELECT id FROM folders WHERE is_system = 1").toLongLong();
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.rename_folder(system, "x"); }),
             QStringLiteral("系统文件夹不能重命名。"));
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.delete_folder(system); }),
             QStringLiteral("系统文件夹不能删除。"));
    repo.set_folder_expanded(system, false);  // ignored, no error
    // Read back to show that the call on the system folder changed nothing, whereas the same call
    // on a normal folder does.
    QCOMPARE(repo.folder(system)->value("is_expanded").toInt(), 1);
    repo.set_folder_expanded(a, false);
    QCOMPARE(repo.folder(a)->value("is_expanded").toInt(), 0);
}

void TestLibraryRepository::move_folder_renumbers() {
    Library lib;
    auto& repo = *lib.repo;
    const qint64 p = repo.create_folder("P"), q = repo.create_folder("Q");
    const qint64 p0 = repo.create_folder("p0", p), p1 = repo.create_folder("p1", p), p2 = repo.create_folder("p2", p);
    const qint64 q0 = repo.create_folder("q0", q), q1 = repo.create_folder("q1", q);
    auto order = [&](qint64 id) { return repo.folder(id)->value("sort_order").toInt(); };
    // Both parents are renumbered. In Q, p1 takes 0 and pushes q0 and q1 to 1 and 2; in P the gap
    // closes, so p2 drops from 2 to 1.
    repo.move_folder(p1, q, 0);
    QCOMPARE(repo.folder(p1)->value("parent_id").toLongLong(), q);
    QCOMPARE(IdList({order(p1), order(q0), order(q1)}), IdList({0, 1, 2}));
    QCOMPARE(IdList({order(p0), order(p2)}), IdList({0, 1}));
    // A position past the end is cut to the end: Q holds three folders, so p0 gets 3.
    repo.move_folder(p0, q, 99);  // appended
    QCOMPARE(order(p0), 3);
    // A negative position is cut to 0. The folder p2 keeps 0 as the last one left in P, which this
    // move does not touch.
    repo.move_folder(p0, q, -5);  // first; same parent renumbers only that parent
    QCOMPARE(IdList({order(p0), order(p1), order(q0), order(q1), order(p2)}), IdList({0, 1, 2, 3, 0}));
    // Without a parent the folder goes to the top level. Position 1 is counted among the user
    // folders, so the system folder takes up no place.
    repo.move_folder(q1, std::nullopt, 1);  // to the top level, between P and Q
    QCOMPARE(IdList({order(p), order(q1), order(q)}), IdList({0, 1, 2}));
}

void TestLibraryRepository::move_folder_refusals() {
    Library lib;
    auto& repo = *lib.repo;
    const qint64 a = repo.create_folder("A"), b = repo.create_folder("B", a), c = repo.create_folder("C", b);
    // A second C at the top level, there to clash with the nested C when that one is moved up.
    repo.create_folder("C");
    // Compared at the end to show that the five refusals changed neither parents nor positions.
    const auto before = repo.folders();
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.move_folder(a, c, 0); }),
             QStringLiteral("不能把父文件夹移动到自己的子文件夹中。"));
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.move_folder(a, a, 0); }),
             QStringLiteral("不能把父文件夹移动到自己的子文件夹中。"));
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.move_folder(c, std::nullopt, 0); }),
             QStringLiteral("目标父级下已存在同名文件夹。"));
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.move_folder(77, std::nullopt, 0); }),
             QStringLiteral("文件夹不存在或不可移动。"));
    // The unknown id is the target here and was the source before, and each case has its own
    // message.
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.move_folder(c, 77, 0); }),
             QStringLiteral("目标父文件夹不存在或不可用。"));
    QCOMPARE(repo.folders(), before);
}

void TestLibraryRepository::delete_folder_impact() {
    Library lib;
    auto& repo = *lib.repo;
    const qint64 top = repo.create_folder("Top"), s1 = repo.create_folder("S1", top),
                 s2 = repo.create_folder("S2", top);
    const qint64 other = repo.create_folder("Other");
    IdList assets;
    for (int i = 0; i < 5; ++i) assets << lib.add(QStringLiteral("%1.jpg").arg(i));
    // The memberships overlap on purpose: asset 1 is in both Top and S1, and asset 0 is also in
    // Other, outside the deleted tree.
    repo.assign_assets_to_folder({assets[0], assets[1]}, top);
    repo.assign_assets_to_folder({assets[1], assets[2], assets[3]}, s1);
    repo.assign_assets_to_folder({assets[4]}, s2);
    repo.assign_assets_to_folder({assets[0]}, other);
    // The trashed asset keeps its membership in S2, so it still counts in the impact below.
    repo.move_to_trash({assets[4]});
    // Two subfolders go with Top, and five different assets lose a membership: 0 and 1 from Top, 2
    // and 3 from S1, 4 from S2. Asset 1 is counted once although it is in two of the folders.
    QCOMPARE(repo.delete_folder(top), (FolderDeleteImpact{2, 5}));
    QCOMPARE(repo.folders().size(), 1);
    QCOMPARE(repo.all_records().size(), 5);
    // Deleting folders removes no assets. Asset 0 is still in Other and so is not uncategorized,
    // while the trashed asset 4 is included.
    QCOMPARE(repo.uncategorized_asset_ids(), QSet<qint64>({assets[1], assets[2], assets[3], assets[4]}));
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.delete_folder(top); }), QStringLiteral("文件夹不存在。"));
}

void TestLibraryRepository::assign_assets() {
    Library lib;
    auto& repo = *lib.repo;
    // An empty list returns before the folder is looked up, so the unknown id 999 raises no error.
    QCOMPARE(repo.assign_assets_to_folder({}, 999), 0);
    const qint64 f = repo.create_folder("F");
    const qint64 a = lib.add("a.jpg"), b = lib.add("b.jpg");
    // The result counts new memberships, not ids passed in: a repeated id counts once, and in the
    // next call a is already a member, so just b counts.
    QCOMPARE(repo.assign_assets_to_folder({a, a}, f), 1);
    QCOMPARE(repo.assign_assets_to_folder({b, a}, f), 1);
    QCOMPARE(error_of<LibraryValidationError>([&] { repo.assign_assets_to_folder({a}, 999); }),
             QStringLiteral("目标文件夹不存在或不可用。"));
    // One unknown id makes the whole call fail. The check after it shows that the valid id in the
    // same call was not added to G either.
    QVERIFY_THROWS_EXCEPTION(std::exception, repo.assign_assets_to_folder({a, 12345}, repo.create_folder("G")));
    QCOMPARE(repo.asset_folder_ids(a), IdList({f}));
}

void TestLibraryRepository::counts_and_paths() {
    Library lib;
    auto& repo = *lib.repo;
    const qint64 a = repo.create_folder("A"), b = repo.create_folder("B", a), c = repo.create_folder("C", b);
    const qint64 x = lib.add("x.jpg"), y = lib.add("y.jpg"), z = lib.add("z.jpg");
    repo.assign_assets_to_folder({x}, a);
    repo.assign_assets_to_folder({x, y}, c);
    repo.assign_assets_to_folder({z}, b);
    repo.move_to_trash({z});
    // Counts cover the subfolders, count an asset once and leave out the trash. A therefore has x
    // and y: x is in both A and C, and z is trashed.
    const auto counts = repo.folder_counts();
    QCOMPARE(counts.value(a), 2);
    QCOMPARE(counts.value(b), 2);
    QCOMPARE(counts.value(c), 2);
    const auto paths = repo.folder_paths();
    QCOMPARE(paths.size(), 3);
    // Parents come before their children, so the deepest folder is last.
    QCOMPARE(paths.last(), std::make_pair(c, QStringLiteral("A / B / C")));
    QCOMPARE(repo.descendant_folder_ids(a), IdList({a, b, c}));
    QCOMPARE(repo.descendant_folder_ids(a, false), IdList({b, c}));
    // Unlike the counts, this set includes the trashed z.
    QCOMPARE(repo.folder_asset_ids(b), QSet<qint64>({x, y, z}));
    QCOMPARE(repo.folder_asset_ids(b, false), QSet<qint64>({z}));
}

void TestLibraryRepository::settings() {
    Library lib;
    // The key has not been stored yet, so the given fallback comes back.
    QCOMPARE(lib.repo->setting("section.library.expanded", "1"), QStringLiteral("1"));
    lib.repo->set_setting("section.library.expanded", "0");
    exec(lib.db, "UPDATE app_settings SET updated_at = '2000-01-01 00:00:00'");
    lib.repo->set_setting("section.library.expanded", "1");
    // The fallback differs from the stored value on purpose, to show that the stored one wins.
    QCOMPARE(lib.repo->setting("section.library.expanded", "0"), QStringLiteral("1"));
    // Writing a key again replaces its row and adds no second one.
    QCOMPARE(scalar(lib.db, "SELECT COUNT(*) FROM app_settings WHERE key = 'section.library.expanded'").toInt(), 1);
    QVERIFY(scalar(lib.db, "SELECT updated_at FROM app_settings WHERE key = 'section.library.expanded'").toString() >
            QStringLiteral("2000"));
}

void TestLibraryRepository::records_data() {
    QTest::addColumn<QString>("nav");
    QTest::addColumn<QVariantMap>("filters");
    QTest::addColumn<QString>("search");
    QTest::addColumn<IdList>("expected");
    const QVariantMap none;
    QTest::newRow("all newest first, ties by id") << "all" << none << "" << IdList{7, 5, 4, 3, 2, 1};
    QTest::newRow("trash") << "trash" << none << "" << IdList{6};
    QTest::newRow("folder with subfolders, no trashed") << "folder:2" << none << "" << IdList{3, 2, 1};
    QTest::newRow("subfolder") << "folder:3" << none << "" << IdList{3, 2};
    // An unknown folder id gives an empty result, whereas an id that is no number is an error, as
    // search_and_random checks.
    QTest::newRow("missing folder") << "folder:99" << none << "" << IdList{};
    QTest::newRow("uncategorized") << "uncategorized" << none << "" << IdList{7, 5, 4};
    QTest::newRow("untagged") << "untagged" << none << "" << IdList{7, 5, 4, 3, 2};
    QTest::newRow("tags") << "tags" << none << "" << IdList{1};
    QTest::newRow("favorite") << "favorite" << none << "" << IdList{2};
    // Asset 5 holds 4, asset 2 holds 5 and asset 1 holds S. The B of asset 3 is too low to be
    // included.
    QTest::newRow("smart rating, legacy number") << "smart:rating" << none << "" << IdList{5, 2, 1};
    QTest::newRow("smart incomplete") << "smart:incomplete" << none << "" << IdList{7, 5, 3, 2};
    QTest::newRow("series field key") << "series:summer" << none << "" << IdList{2};
    QTest::newRow("color field key") << "color_tags:BLACK" << none << "" << IdList{3, 1};
    QTest::newRow("folder filter") << "all" << QVariantMap{{"folder", "3"}} << "" << IdList{3, 2};
    QTest::newRow("color filter") << "all" << QVariantMap{{"color", " black "}} << "" << IdList{3, 1};
    QTest::newRow("tag filter") << "all" << QVariantMap{{"tag", "RED"}} << "" << IdList{1};
    // Asset 7 has no rating, and the "x" of asset 4 counts as none.
    QTest::newRow("rating unrated") << "all" << QVariantMap{{"rating", "unrated"}} << "" << IdList{7, 4};
    QTest::newRow("rating S incl. legacy") << "all" << QVariantMap{{"rating", "s"}} << "" << IdList{2, 1};
    // A value outside the known grades does not restrict the result; it does not empty it.
    QTest::newRow("rating other") << "all" << QVariantMap{{"rating", "Z"}} << "" << IdList{7, 5, 4, 3, 2, 1};
    QTest::newRow("format jpg matches JPEG") << "all" << QVariantMap{{"format", "jpg"}} << "" << IdList{4, 1};
    // Format values are compared as given, so the trailing blank matches nothing, although the
    // colour filter above ignores blanks.
    QTest::newRow("format untrimmed") << "all" << QVariantMap{{"format", "png "}} << "" << IdList{};
    // An empty string and a null both count as no filter.
    QTest::newRow("empty filters restrict nothing")
        << "all" << QVariantMap{{"color", ""}, {"folder", QVariant()}} << "" << IdList{7, 5, 4, 3, 2, 1};
    // Asset 3 matches by its notes and asset 1 by its material; the blanks around the search text
    // are ignored.
    QTest::newRow("search notes case-folded") << "all" << none << "  LEATHER " << IdList{3, 1};
    QTest::newRow("search full case folding") << "all" << none << "STRASSE" << IdList{5};
    // The text is found in the folder name, which is not a column of the asset itself.
    QTest::newRow("search folder display") << "all" << none << "sub" << IdList{3, 2};
    QTest::newRow("series not searched") << "all" << none << "spring" << IdList{};
}

void TestLibraryRepository::records() {
    // Sharing works because the rows just read. A row that wrote to the library would change what
    // later rows see.
    if (!query_) query_ = std::make_unique<QueryLibrary>();  // built once for the table
    QueryLibrary* lib = query_.get();
    QFETCH(QString, nav);
    QFETCH(QVariantMap, filters);
    QFETCH(QString, search);
    QFETCH(IdList, expected);
    QCOMPARE(ids_of(lib->repo->records(nav, filters, search)), expected);
    // The ids handed out beside the records are theirs, in their order.
    IdList ids{99};
    // The list starts with a foreign id to show that its content is replaced and not added to.
    QCOMPARE(ids_of(lib->repo->records(nav, filters, search, &ids)), expected);
    QCOMPARE(ids, expected);
}

void TestLibraryRepository::search_and_random() {
    QueryLibrary lib;
    const auto all = lib.repo->all_records();
    // Unlike the "all" view, this list includes the trashed asset 6.
    QCOMPARE(ids_of(all), IdList({7, 6, 5, 4, 3, 2, 1}));
    const auto two = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.value("id") == 2; });
    const QStringList names = two->value("folder_display").toString().split(QStringLiteral("，"));
    // Compared as sets, so the test does not depend on the order in which the two folder names are
    // joined.
    QCOMPARE(QSet<QString>(names.begin(), names.end()), QSet<QString>({"Top", "Sub"}));
    // The joined folder names are added to lists of records; a single record read by id lacks
    // them.
    QVERIFY(!lib.repo->get(2)->contains("folder_display"));
    QVERIFY(!lib.repo->get(99));
    // The order differs from call to call, so the ids are sorted first and just the selection is
    // checked.
    IdList random = ids_of(lib.repo->records("random"));
    std::sort(random.begin(), random.end());
    QCOMPARE(random, IdList({1, 2, 3, 4, 5, 7}));
    // Asset 3 is the one asset with a time of last use, so it must lead the recent view. The write
    // comes from outside, so the repository also has to notice it.
    exec(lib.db, "UPDATE inspirations SET last_used_at = '2025' WHERE id = 3");
    QCOMPARE(ids_of(lib.repo->records("recent")).first(), 3);
    QVERIFY_THROWS_EXCEPTION(LibraryValidationError, lib.repo->records("folder:abc"));
    QVERIFY(LibraryRepository::_matches_search(*lib.repo->get(3), "soft leather"));
    QVERIFY(!LibraryRepository::_matches_navigation(*lib.repo->get(6), "all"));
}

void TestLibraryRepository::facets() {
    QueryLibrary lib;
    auto labels = [](const QList<FacetOption>& options) {
        QStringList out;
        for (const auto& o : options) out << o.label + "=" + o.value.toString();
        return out;
    };
    // Green is missing because the asset that carries it is in the trash.
    QCOMPARE(labels(lib.repo->facet_options("tag", "all")), QStringList({"Blue=Blue", "Red=Red"}));
    // A facet ignores the filter on its own field, so black stays on offer while Tan is chosen.
    // Filters on other fields do narrow it, as the bag type check below shows.
    QCOMPARE(labels(lib.repo->facet_options("color", "all", {{"color", "Tan"}})),
             QStringList({"black=black", "Tan=Tan"}));  // newest first: asset 3's spelling wins
    QCOMPARE(labels(lib.repo->facet_options("format", "all")),
             QStringList({"HEIC=heic", "JPG / JPEG=jpg", "PNG=png", "WebP=webp"}));
    // The label is the full path and the value the folder id, so equal names under different
    // parents can be told apart.
    QCOMPARE(labels(lib.repo->facet_options("folder", "all")), QStringList({"Top=2", "Top / Sub=3"}));
    QCOMPARE(labels(lib.repo->facet_options("folder", "all", {}, "zzz")), QStringList());
    QCOMPARE(labels(lib.repo->facet_options("bag_type", "all", {{"material", "canvas"}})),
             QStringList({"Clutch=Clutch"}));
    QCOMPARE(lib.repo->facet_options("rating", "all", {}, "nothing matches").size(), 5);
    QVERIFY(lib.repo->facet_options("tag", "trash").isEmpty());
    // In the trash even the fixed rating list is empty.
    QVERIFY(lib.repo->facet_options("rating", "trash").isEmpty());
    // Asset 2 has series values, but series is not offered as a facet.
    QVERIFY(lib.repo->facet_options("series", "all").isEmpty());
}

void TestLibraryRepository::counts() {
    QueryLibrary lib;
    const auto counts = lib.repo->navigation_counts();
    QCOMPARE(counts.value("all"), 6);
    QCOMPARE(counts.value("recent"), counts.value("all"));
    QCOMPARE(counts.value("uncategorized"), 3);
    // Five of the six visible assets, as the blank tags of asset 2 count as none.
    QCOMPARE(counts.value("untagged"), 5);
    QCOMPARE(counts.value("favorite"), 1);
    QCOMPARE(counts.value("trash"), 1);
    QCOMPARE(counts.value("smart:rating"), 3);
    QCOMPARE(counts.value("smart:incomplete"), 4);
    // The eight keys are those checked above, so a new navigation entry has to be added here as
    // well.
    QCOMPARE(counts.size(), 8);
}

void TestLibraryRepository::snapshot_follows_other_connections() {
    Library lib;
    const qint64 a = lib.add("a.jpg");
    // This first query fills the snapshot, which the outside write below then makes stale.
    QCOMPARE(lib.repo->records().size(), 1);
    // Another program's connection (the batch edits, a restore) changes the file behind our back.
    exec(lib.db, QStringLiteral("UPDATE inspirations SET notes = 'changed' WHERE id = %1").arg(a));
    QCOMPARE(lib.repo->records("all", {}, "changed").size(), 1);
    exec(lib.db, "INSERT INTO inspirations(image_path) VALUES ('/x/b.jpg')");
    QCOMPARE(lib.repo->all_records().size(), 2);
    // Writes through the repository itself must refresh the snapshot too, including the folder
    // names joined into the records.
    const qint64 f = lib.repo->create_folder("F");
    lib.repo->assign_assets_to_folder({a}, f);
    QCOMPARE(lib.repo->records("folder:" + QString::number(f)).size(), 1);
    QCOMPARE(lib.repo->all_records().last().value("folder_display").toString(), QStringLiteral("F"));
}

void TestLibraryRepository::snapshot_follows_replaced_file() {
    // A restore renames another database over the file; the next query must read the new one.
    Library lib;
    lib.add("a.jpg");
    QCOMPARE(lib.repo->records().size(), 1);
    const QString other = lib.root.file("other/orvane.db");
    {
        // Closed at the end of the block, before its file is renamed.
        LibraryRepository second(other, lib.root.file("other/images"), lib.root.file("other/thumbs"));
        second.insert_imported_asset("/x/1.jpg", "1", "", "1.jpg");
        second.insert_imported_asset("/x/2.jpg", "2", "", "2.jpg");
    }
    // QFile::rename does not overwrite an existing file, so the old one is removed first. On
    // Unix-like systems an open connection would go on reading the removed file, so the repository
    // has to notice that the path now leads to another one.
    QVERIFY(QFile::remove(lib.db));
    QVERIFY(QFile::rename(other, lib.db));
    QCOMPARE(lib.repo->records().size(), 2);
}

void TestLibraryRepository::prefetch_overtaken_by_a_commit_data() {
    QTest::addColumn<bool>("write_before_first_read");
    QTest::newRow("commit while the prefetch reads") << true;
    QTest::newRow("commit after the prefetched values were served") << false;
}

void TestLibraryRepository::prefetch_overtaken_by_a_commit() {
    // What a prefetch read stands for the data version it started at; the counts are kept like
    // the snapshot. A commit from any connection must show in every one of them.
    QFETCH(bool, write_before_first_read);
    Library lib;
    const qint64 a = lib.add("a.jpg");
    const qint64 f = lib.repo->create_folder("F");
    lib.repo->assign_assets_to_folder({a}, f);
    // The reader has its own connection and caches, so what lib.repo writes below reaches it as a
    // foreign commit.
    LibraryRepository reader(lib.db, lib.root.file("images"), lib.root.file("thumbs"));
    reader.prefetch();
    // In one row the values are read, and so cached, before the commit. In the other the commit
    // may land at any point of the load, and the results must be the same.
    if (!write_before_first_read) {
        QCOMPARE(reader.all_records().size(), 1);
        QCOMPARE(reader.navigation_counts().value("all"), 1);
        QCOMPARE(reader.folder_counts().value(f), 1);
        QCOMPARE(reader.navigation_counts().value("all"), 1);
    }
    const qint64 b = lib.add("b.jpg");
    lib.repo->assign_assets_to_folder({b}, f);
    QCOMPARE(reader.all_records().size(), 2);
    QCOMPARE(reader.navigation_counts().value("all"), 2);
    QCOMPARE(reader.folder_counts().value(f), 2);
    // A third connection moves the asset to the trash, so totals, trash and folder counts all have
    // to change without a new asset.
    exec(lib.db, QStringLiteral("UPDATE inspirations SET deleted = 1 WHERE id = %1").arg(a));
    QCOMPARE(reader.navigation_counts().value("all"), 1);
    QCOMPARE(reader.navigation_counts().value("trash"), 1);
    QCOMPARE(reader.folder_counts().value(f), 1);
}

void TestLibraryRepository::first_records_while_loading_data() {
    QTest::addColumn<QString>("nav");
    QTest::addColumn<QString>("odd_time");  // SQL value given to asset 9's created_at, or none
    QTest::addColumn<bool>("answered");
    QTest::newRow("all, with ties and trash between") << "all" << QString() << true;
    QTest::newRow("favourites") << "favorite" << QString() << true;
    QTest::newRow("trash") << "trash" << QString() << true;
    QTest::newRow("one bag type") << "bag_type:托特包" << QString() << true;
    // One asset is rated, so the answer is a single record although five are asked for.
    QTest::newRow("fewer than asked") << "smart:rating" << QString() << true;
    QTest::newRow("a folder needs the memberships") << "folder:1" << QString() << false;
    QTest::newRow("another order") << "recent" << QString() << false;
    // SQLite sorts blobs after all text, so such a time breaks the plain text order, and no early
    // answer may be given.
    QTest::newRow("a time stored as bytes") << "all" << "X'3230'" << false;
    QTest::newRow("a time beyond ASCII") << "all" << "'2024-01-01 00:00:0９'" << false;
}

void TestLibraryRepository::first_records_while_loading() {
    // What the window shows before the library has loaded must be exactly the start of what it
    // shows afterwards, or nothing.
    QFETCH(QString, nav);
    QFETCH(QString, odd_time);
    QFETCH(bool, answered);
    Library lib;
    // Without the trashed ids 3, 7 and 8 the order is 9, 1, 11, then 12, 10, 6, 4 and 2 with equal
    // times, then 5. The first five end inside that tie, so 12 and 10 must be chosen by their id.
    const QStringList times = {"2024-01-01 00:00:05", "2024-01-01 00:00:03", "2024-01-01 00:00:07",
                               "2024-01-01 00:00:03", "2024-01-01 00:00:01", "2024-01-01 00:00:03",
                               "2024-01-01 00:00:08", "2024-01-01 00:00:02", "2024-01-01 00:00:06",
                               "2024-01-01 00:00:03", "2024-01-01 00:00:04", "2024-01-01 00:00:03"};
    for (int k = 0; k < times.size(); ++k) {
        QVariantMap values{{"favorite", k % 3 == 0}, {"rating", k == 4 ? "S" : ""}};
        if (k % 2 == 0) values.insert("bag_type", "托特包");
        lib.add(QStringLiteral("%1.jpg").arg(k), values, times[k]);
    }
    lib.repo->move_to_trash({3, 7, 8});
    // Asset 9 is the newest one outside the trash, so an odd time on it affects the very start of
    // the list.
    if (!odd_time.isEmpty()) exec(lib.db, "UPDATE inspirations SET created_at = " + odd_time + " WHERE id = 9");

    LibraryRepository reader(lib.db, lib.root.file("images"), lib.root.file("thumbs"));
    std::promise<void> gate;
    // The hook holds the load at its start, so the reader stays in the loading state while the
    // checks run. A shared future is used because a std::function needs a target that can be
    // copied.
    LibraryRepository::set_fault_hook([opened = gate.get_future().share()](const QString& step) {
        if (step == QLatin1String("prefetch")) opened.wait();
    });
    // Released before the reader closes, which waits for its load.
    struct Release {
        std::promise<void>& gate;
        // Running this in a destructor also opens the gate when a failed check returns early;
        // otherwise the reader would wait forever for its blocked load.
        ~Release() { gate.set_value(); }
    } release{gate};
    reader.prefetch();
    QVERIFY(reader.records_loading());
    const std::optional<QList<AssetRecord>> first = reader.first_records(nav, 5);
    QCOMPARE(first.has_value(), answered);
    if (!answered) return;
    // Taken from the other repository, since the reader's own load is still held.
    const QList<AssetRecord> whole = lib.repo->records(nav);
    QCOMPARE(ids_of(*first), ids_of(whole.mid(0, 5)));
    // Equal ids are not enough: each field of an early record must match the one shown later.
    for (qsizetype k = 0; k < first->size(); ++k) QCOMPARE(first->at(k).toMap(), whole.at(k).toMap());
}

void TestLibraryRepository::whole_library_read_put_off_data() {
    QTest::addColumn<qint64>("defer_from");
    QTest::addColumn<bool>("started_by_caller");  // prefetch_records, or a read that needs it
    // One GiB is far above the size of the test file, so nothing is put off. The 0 in the other
    // rows is below any file size.
    QTest::newRow("a file below the size is read at once") << qint64(1024 * 1024 * 1024) << true;
    QTest::newRow("a large file waits for prefetch_records") << qint64(0) << true;
    QTest::newRow("a large file asked for before it started") << qint64(0) << false;
}

void TestLibraryRepository::whole_library_read_put_off() {
    // While the whole read waits, the library counts as loading (the first records answer); once
    // started or needed it is read once, with what was committed in the meantime.
    QFETCH(qint64, defer_from);
    QFETCH(bool, started_by_caller);
    Library lib;
    for (int k = 0; k < 4; ++k) lib.add(QStringLiteral("%1.jpg").arg(k));
    // Repeats the expected rule: the read is put off when the file is at least as large as the
    // given limit.
    const bool deferred = defer_from <= QFileInfo(lib.db).size();
    // Atomic because the hook counts on the thread that loads, while the test reads the value
    // here.
    std::atomic<int> reads{0};
    LibraryRepository::set_fault_hook([&reads](const QString& step) {
        if (step == QLatin1String("prefetch")) ++reads;
    });
    {
        LibraryRepository reader(lib.db, lib.root.file("images"), lib.root.file("thumbs"));
        reader.prefetch(defer_from);
        if (deferred) {
            QVERIFY(reader.records_loading());
            QCOMPARE(reader.first_records("all", 2).value_or(QList<AssetRecord>{}).size(), 2);
            QCOMPARE(reads.load(), 0);
            // Committed while the read waits, so the later result has to hold five records and not
            // four.
            lib.add("late.jpg");
            if (started_by_caller) reader.prefetch_records();
        }
        // The load runs in the background, so this polls until it has finished.
        if (started_by_caller) QTRY_VERIFY(!reader.records_loading());
        QCOMPARE(reader.all_records().size(), deferred ? 5 : 4);
        QVERIFY(!reader.records_loading());
        reader.prefetch_records();  // nothing waits any more
        // In the last row all_records() does the read itself and the background load does not run
        // at all, so the hook counts 0. In the other rows it runs once.
        QCOMPARE(reads.load(), started_by_caller ? 1 : 0);
    }
    // The hook refers to the local counter, so it is cleared before that goes out of scope.
    LibraryRepository::set_fault_hook({});
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLibraryRepository)
#include "tst_library_repository.moc"
