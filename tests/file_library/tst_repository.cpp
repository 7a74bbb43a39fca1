/*
 * Checks the file library's SQLite store through its public calls: how it opens, creates or
 * refuses a database, how categories and file records change, and how views, counts and searches
 * answer. Each test builds a repository of its own, in memory or under a temporary folder, and
 * seeds file rows by direct SQL, so no real files need importing. Refusals are checked by
 * exception type and, in most cases, by the exact message, followed by a look at what was left
 * unchanged. The listing object is tested against the SQL queries of the same repository: both
 * must give the same rows in the same order.
 */
#include <QTest>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/sqlite.h"
#include "file_library/file_library.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Whole-file comparison is how the tests show that an open left a database untouched; a changed
// header byte would count as a difference.
QByteArray file_bytes(const QString& path) { return test::read_file(path); }

// Uses a separate read-only connection, so looking up the version can neither create the file nor
// change it.
int user_version_of(const QString& path) {
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA user_version").getInt();
}

// Writes a row straight into the table, as an import would leave it (no files on disk).
void insert_row(FileLibraryRepository& repo, const QString& id, const QString& name, const QVariant& category = {},
                const QString& modified = QStringLiteral("2024-01-01T00:00:00+00:00"), const QString& notes = {}) {
    // Goes through the repository's own connection, because a second SQLite connection to
    // ":memory:" would get a different, empty database. The writable flag must still be on when
    // this commits.
    repo.transaction([&](SQLite::Database& db) {
        SQLite::Statement q(db,
                            "INSERT INTO managed_files (id, display_name, original_filename, extension, "
                            "storage_path, category_id, created_at, imported_at, modified_at, notes, content_hash) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '')");
        // The dot check matters: section() returns the whole string when there is no separator, so
        // "no extension" would become its own extension. "Report.PDF" gives "pdf".
        const QString ext = name.contains('.') ? name.section('.', -1).toLower() : QString();
        // Ten values in the order of the ten placeholders; content_hash is the eleventh column and
        // is fixed to '' in the SQL. One time fills created_at, imported_at and modified_at.
        const QVariantList values = {id,       name,     name,     ext,      "/nowhere/" + id,
                                     category, modified, modified, modified, notes};
        // SQLite numbers its parameters from 1, the list from 0.
        for (int i = 0; i < values.size(); ++i) bind_value(q, i + 1, values[i]);
        q.exec();
    });
}

// Keeps the order of the rows, so a comparison with the result checks sorting as well as
// membership.
QStringList ids_of(const QList<QVariantMap>& rows) {
    QStringList out;
    for (const auto& row : rows) out << row.value("id").toString();
    return out;
}

// Names of the categories directly under parent, in the order categories() returns them. A
// top-level row has no parent_id key, so value() yields an invalid variant whose string is empty,
// which equals the default parent.
QStringList top_level_names(FileLibraryRepository& repo, const QString& parent = {}) {
    QStringList out;
    for (const auto& row : repo.categories())
        if (row.value("parent_id").toString() == parent) out << row.value("name").toString();
    return out;
}

}  // namespace

// Qt Test runs the private slots in order of declaration. A slot with a _data partner runs once
// for each row that partner adds, and the _data slots are not run as tests themselves.
class TestFileLibraryRepository : public QObject {
    Q_OBJECT
private slots:
    void init_states_data();
    void init_states();
    void read_only_open_writes_nothing();
    void read_only_over_wal_database();
    void memory_stores_are_separate();
    void flag_cleared_during_transaction();
    void category_create_and_order();
    void category_moves_data();
    void category_moves();
    void category_walks_survive_a_cycle();
    void category_delete_and_usage();
    void counts_and_views();
    void search_data();
    void search();
    void listing_answers_as_the_database_data();
    void listing_answers_as_the_database();
    void listing_follows_changes();
    void trash_and_restore();
    void update_file_rules();
    void favourites();
    void window_fallback_store();
};

// A null content means no file, while an empty but non-null content means a file of zero bytes;
// init_states() tells them apart with isNull().
void TestFileLibraryRepository::init_states_data() {
    QTest::addColumn<QByteArray>("content");  // null: no file
    QTest::addColumn<bool>("writable");
    QTest::addColumn<int>("version");      // set on a valid database before opening; -1 none
    QTest::addColumn<QString>("message");  // empty: opens

    QTest::newRow("new folder") << QByteArray() << true << -1 << "";
    // SQLite itself accepts a zero-byte file as a new database. The repository must refuse it and
    // leave it as it is.
    QTest::newRow("empty file") << QByteArray("") << true << -1 << "文件库数据库已损坏，原文件已保留。";
    // The length is passed because the text contains a NUL, where the plain constructor would
    // stop: 15 characters, the NUL and 15 more make 31.
    QTest::newRow("bad header") << QByteArray("SQLite format 2\0garbage-garbage", 31) << true << -1
                                << "文件库数据库已损坏，原文件已保留。";
    // "db" is never written to disk: a version of 0 or more makes the test build a real database
    // and ignore the content.
    QTest::newRow("version 2") << QByteArray("db") << true << 2 << "文件库数据库版本高于当前程序，请升级栖木。";
    QTest::newRow("version 2 read-only") << QByteArray("db") << false << 2
                                         << "文件库数据库版本高于当前程序，请升级栖木。";
    QTest::newRow("read-only without a file")
        << QByteArray() << false << -1 << "只读模式下不存在文件库数据库，无法初始化。";
    // The first 16 bytes, terminator included, are the correct SQLite signature, so a check of the
    // signature alone passes and the damage shows up only when the rest is read.
    QTest::newRow("header fine, body damaged") << QByteArray("SQLite format 3\0", 16) + QByteArray(200, 'x') << true
                                               << -1 << "文件库数据库已损坏，原文件已保留。";
}

// Prepares the folder as the row describes, then constructs the repository. Either it opens and
// the complete schema, version and folders are checked, or it throws and what was on disk must
// have survived.
void TestFileLibraryRepository::init_states() {
    QFETCH(QByteArray, content);
    QFETCH(bool, writable);
    QFETCH(int, version);
    QFETCH(QString, message);
    test::TempDataRoot root;
    const QString data = root.file("lib");
    const QString db_path = data + "/file_library.db";
    if (version >= 0) {
        QDir().mkpath(data);
        // This connection closes at the end of the branch, before the repository opens the same
        // file.
        SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE t (x)");
        db.exec("PRAGMA user_version = " + std::to_string(version));
    } else if (!content.isNull()) {
        test::write_file(db_path, content);
    }
    // Must be read before the constructor runs; afterwards there would be nothing to compare with.
    const QByteArray before = QFileInfo::exists(db_path) ? file_bytes(db_path) : QByteArray();
    try {
        FileLibraryRepository repo(data, writable);
        // Reaching this line with an expected message means the constructor did not throw. The
        // macro returns from the slot on failure, so the checks below run just for rows meant to
        // open.
        QVERIFY2(message.isEmpty(), "construction should have failed");
        // A new database starts at user_version 0; the repository raises it to 1 when it creates
        // its tables.
        QCOMPARE(user_version_of(db_path), 1);
        auto db = repo.connect();
        QCOMPARE(QString::fromStdString(db->execAndGet("PRAGMA journal_mode").getString()), QString("wal"));
        QVERIFY(sqlite_table_exists(*db, "file_categories"));
        QVERIFY(sqlite_table_exists(*db, "managed_files"));
        QVERIFY(QFileInfo(data + "/file-library/files").isDir());
        QVERIFY(QFileInfo(data + "/file-library/thumbs").isDir());
    } catch (const FileLibraryError& error) {
        // If the row was meant to open, message is empty and any error thrown fails here.
        QCOMPARE(error.message(), message);
        if (version >= 0) {
            // For a valid database with a newer version the number must not have been lowered; for
            // damaged files below, every byte is compared.
            QCOMPARE(user_version_of(db_path), version);
        } else if (!content.isNull()) {
            QCOMPARE(file_bytes(db_path), before);
        } else {
            // A refused read-only open must not leave a new database behind, nor even the folder
            // for it.
            QVERIFY(!QFileInfo::exists(db_path));
            QVERIFY(!QFileInfo::exists(data));
        }
    }
}

// Opening without write access must skip the creation of tables, folders and version number, even
// where a writable open would do all of it.
void TestFileLibraryRepository::read_only_open_writes_nothing() {
    test::TempDataRoot root;
    const QString data = root.file("lib");
    // A version-0 database without our tables: a writable open would create them.
    QDir().mkpath(data);
    {
        SQLite::Database db((data + "/file_library.db").toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE other (x)");
    }
    const QByteArray before = file_bytes(data + "/file_library.db");
    FileLibraryRepository repo(data, false);
    auto db = repo.connect();
    QVERIFY(!sqlite_table_exists(*db, "managed_files"));
    // Raw SQL goes past the repository's own methods, so this refusal comes from the connection.
    // The one at the end of the test comes from the repository and has its own exception type.
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception, db->exec("CREATE TABLE x (y)"));
    // Let go of the connection before the file is read again.
    db.reset();
    QCOMPARE(file_bytes(data + "/file_library.db"), before);
    // A writable open makes the files and thumbs folders below this one, as init_states() checks.
    QVERIFY(!QFileInfo::exists(data + "/file-library"));
    QVERIFY_THROWS_EXCEPTION(FileLibraryReadOnlyError, repo.create_category("A"));
}

// A writable store leaves its database in WAL mode, which is recorded in the file header. A
// read-only repository must still be able to read it, without altering the main file.
void TestFileLibraryRepository::read_only_over_wal_database() {
    test::TempDataRoot root;
    const QString data = root.file("lib");
    QString id;
    {
        // The inner scope ends the writer before anything is checked: when the last connection
        // closes, SQLite moves the log into the main file and deletes the -wal file.
        FileLibraryRepository writer(data);
        id = writer.create_category("K");
    }
    // With the log gone, the main file holds the category and the bytes taken next are the full
    // state.
    QVERIFY(!QFileInfo::exists(data + "/file_library.db-wal"));
    const QByteArray before = file_bytes(data + "/file_library.db");
    FileLibraryRepository reader(data, false);
    QCOMPARE(reader.categories().size(), 1);
    QCOMPARE(reader.counts().all, 0);
    QCOMPARE(file_bytes(data + "/file_library.db"), before);
}

// Two in-memory stores must not share data, and the special name must not be taken for a folder on
// disk.
void TestFileLibraryRepository::memory_stores_are_separate() {
    FileLibraryRepository one(":memory:");
    FileLibraryRepository two(":memory:");
    one.create_category("Only in one");
    QCOMPARE(one.categories().size(), 1);
    QCOMPARE(two.categories().size(), 0);
    QCOMPARE(one.files_dir(), QString(":memory:/files"));
    // Closing the connection throws the in-memory database away. The next connect() starts an
    // empty one without tables, since the schema is set up during construction and not on
    // connecting.
    one.close();
    auto db = one.connect();
    QVERIFY(!sqlite_table_exists(*db, "file_categories"));
    QVERIFY(!QFileInfo::exists(":memory:"));
}

// The writable flag is checked again at commit time, not just on entry. Write access lost halfway
// through must therefore discard the work already done.
void TestFileLibraryRepository::flag_cleared_during_transaction() {
    FileLibraryRepository repo(":memory:");
    try {
        repo.transaction([&](SQLite::Database& db) {
            db.exec("INSERT INTO file_categories (id, name, created_at) VALUES ('a', 'A', 'x')");
            // The insert has succeeded by now; turning the flag off here leaves the commit as the
            // step that must refuse.
            repo.set_writable(false);
        });
        QFAIL("commit should have been refused");
    } catch (const FileLibraryReadOnlyError& error) {
        QCOMPARE(error.message(), QString("当前为只读模式，不能修改文件库。"));
    }
    // The inserted row must have been rolled back. Reading is still allowed with the flag off.
    QVERIFY(repo.categories().isEmpty());
}

// Names are trimmed and need not be unique. A new category goes after its siblings, and numbering
// starts at 0 under each parent: the first A gets 0, the second A gets 1, and "kid" under the
// first A gets 0 again.
void TestFileLibraryRepository::category_create_and_order() {
    FileLibraryRepository repo(":memory:");
    const QString a = repo.create_category("  A  ");
    const QString b = repo.create_category("A");
    const QString child = repo.create_category("kid", a);
    QCOMPARE(repo.category(a)->value("name").toString(), QString("A"));
    QCOMPARE(repo.category(b)->value("sort_order").toInt(), 1);
    QCOMPARE(repo.category(child)->value("sort_order").toInt(), 0);
    // A top-level row leaves the key out altogether; top_level_names() and category_moves() rely
    // on this.
    QVERIFY(!repo.categories().first().contains("parent_id"));
    try {
        repo.create_category("   ");
        QFAIL("blank name");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("分类名称不能为空。"));
    }
    try {
        repo.create_category("x", "nope");
        QFAIL("unknown parent");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("父分类不存在。"));
    }
    try {
        repo.rename_category("nope", "x");
        QFAIL("unknown category");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("分类不存在。"));
    }
    repo.set_category_expanded(a, false);
    QCOMPARE(repo.category(a)->value("is_expanded").toInt(), 0);
    // Setting the expanded state of an unknown category is silently ignored, unlike renaming one,
    // which throws.
    repo.set_category_expanded("nope", false);
}

// Rows with a message are refused moves, and their top_after is the starting order.
void TestFileLibraryRepository::category_moves_data() {
    QTest::addColumn<QString>("moved");   // A, B, C top level; A1 under A; A11 under A1
    QTest::addColumn<QString>("parent");  // empty: top level
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("top_after");

    QTest::newRow("last to front") << "C"
                                   << "" << 0 << "" << QStringList{"C", "A", "B"};
    // The index is limited to the number of remaining siblings: with A taken out, B and C are
    // left, so 1000000 ends up as 2.
    QTest::newRow("far index appends") << "A"
                                       << "" << 1000000 << "" << QStringList{"B", "C", "A"};
    // Below zero is treated as the front, so -5 acts as 0.
    QTest::newRow("negative index") << "C"
                                    << "" << -5 << "" << QStringList{"C", "A", "B"};
    // Index 1 among A, B, C puts A1 between A and B. Its child A11 stays beneath it and does not
    // show at the top.
    QTest::newRow("child to top") << "A1"
                                  << "" << 1 << "" << QStringList{"A", "A1", "B", "C"};
    QTest::newRow("under itself") << "A"
                                  << "A" << 0 << "分类不能移动到自身。" << QStringList{"A", "B", "C"};
    QTest::newRow("under child") << "A"
                                 << "A1" << 0 << "分类不能移动到自己的子分类中。" << QStringList{"A", "B", "C"};
    // Checking the direct parent would not be enough here: A11 leads to A1 and only then to A, so
    // the whole chain has to be followed.
    QTest::newRow("under grandchild") << "A"
                                      << "A11" << 0 << "分类不能移动到自己的子分类中。" << QStringList{"A", "B", "C"};
    QTest::newRow("unknown category") << "?"
                                      << "" << 0 << "分类不存在。" << QStringList{"A", "B", "C"};
    QTest::newRow("unknown parent") << "B"
                                    << "?" << 0 << "目标分类不存在。" << QStringList{"A", "B", "C"};
}

// Builds the same small tree for each row, tries one move and then compares the top level, for
// refused moves too, since those must change nothing.
void TestFileLibraryRepository::category_moves() {
    QFETCH(QString, moved);
    QFETCH(QString, parent);
    QFETCH(int, index);
    QFETCH(QString, message);
    QFETCH(QStringList, top_after);
    FileLibraryRepository repo(":memory:");
    QMap<QString, QString> id;
    id["A"] = repo.create_category("A");
    id["B"] = repo.create_category("B");
    id["C"] = repo.create_category("C");
    id["A1"] = repo.create_category("A1", id["A"]);
    id["A11"] = repo.create_category("A11", id["A1"]);
    // Maps to an id no category has; the two "unknown" rows use it as the moved category or as the
    // parent.
    id["?"] = "missing";
    try {
        repo.move_category(id[moved], parent.isEmpty() ? QString() : id[parent], index);
        QVERIFY2(message.isEmpty(), "move should have been refused");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), message);
    }
    QCOMPARE(top_level_names(repo), top_after);
    // Siblings are renumbered 0 … n−1 after a successful move.
    if (message.isEmpty()) {
        // Counts up over the top-level rows in the order returned, so a gap, a duplicate number or
        // a wrong order all fail the comparison.
        int expected = 0;
        for (const auto& row : repo.categories())
            if (!row.contains("parent_id")) QCOMPARE(row.value("sort_order").toInt(), expected++);
    }
}

// Walks up or down the category tree must end even if the stored parents form a loop; otherwise
// this test would hang instead of failing.
void TestFileLibraryRepository::category_walks_survive_a_cycle() {
    FileLibraryRepository repo(":memory:");
    const QString a = repo.create_category("A");
    const QString b = repo.create_category("B", a);
    const QString c = repo.create_category("C");
    // Damage written from outside: A and B are each other's parent.
    auto db = repo.connect();
    db->exec("PRAGMA foreign_keys = OFF");
    {
        SQLite::Statement q(*db, "UPDATE file_categories SET parent_id = ? WHERE id = ?");
        // The first parameter is the new parent, the second the row to change: A gets B as parent,
        // while B already has A.
        q.bind(1, b.toStdString());
        q.bind(2, a.toStdString());
        q.exec();
    }
    db.reset();
    // Going down from A finds B and then A again. A must not be counted as its own child, so the
    // answer is 1.
    QCOMPARE(repo.category_usage(a).children, 1);
    try {
        // The chain above A runs A, B, A and never reaches the top or C. The refusal uses the same
        // message as a parent that does not exist.
        repo.move_category(c, a, 0);
        QFAIL("walk into a cycle must be refused");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("目标分类不存在。"));
    }
    // B goes along with A, so C is the one category left.
    repo.delete_category(a, true);
    QCOMPARE(repo.categories().size(), 1);
}

// Usage covers the whole subtree, and deleting a used category needs confirmation. The files in it
// are kept and become uncategorized.
void TestFileLibraryRepository::category_delete_and_usage() {
    FileLibraryRepository repo(":memory:");
    const QString parent = repo.create_category("P");
    const QString child = repo.create_category("C", parent);
    for (int i = 0; i < 3; ++i) {
        insert_row(repo, QString("p%1").arg(i), "p.txt", parent);
        insert_row(repo, QString("c%1").arg(i), "c.txt", child);
    }
    const CategoryUsage usage = repo.category_usage(parent);
    // Three files in P and three in its child C make 6; the child itself counts as 1.
    QCOMPARE(usage.files, 6);
    QCOMPARE(usage.children, 1);
    // An unknown id gives zero usage rather than an error.
    QCOMPARE(repo.category_usage("missing").files, 0);
    try {
        repo.delete_category(parent);
        QFAIL("unconfirmed delete of a used category");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("分类包含文件或子分类，需要确认后才能删除。"));
    }
    // The refused delete must leave both categories in place.
    QCOMPARE(repo.categories().size(), 2);
    // The return value is the usage from before the delete, which would be zero if it were
    // measured afterwards.
    QCOMPARE(repo.delete_category(parent, true).files, 6);
    QVERIFY(repo.categories().isEmpty());
    QCOMPARE(repo.counts().uncategorized, 6);
    try {
        repo.delete_category(parent, true);
        QFAIL("already gone");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("分类不存在。"));
    }
}

// Four files are spread over a category, its child, no category and the trash, so that each view
// and each count has something to leave out.
void TestFileLibraryRepository::counts_and_views() {
    FileLibraryRepository repo(":memory:");
    FileCounts empty = repo.counts();
    QCOMPARE(empty.all + empty.uncategorized + empty.recent + empty.favorites + empty.trash, 0);
    QVERIFY(empty.categories.isEmpty());
    QVERIFY(repo.files("trash").isEmpty());
    QVERIFY(repo.extensions().isEmpty());

    const QString k = repo.create_category("K");
    const QString sub = repo.create_category("Sub", k);
    insert_row(repo, "a", "a.PDF", k, "2024-01-03T00:00:00+00:00");
    insert_row(repo, "b", "b.docx", {}, "2024-01-02T00:00:00+00:00");
    insert_row(repo, "c", "c.docx", sub, "2024-01-04T00:00:00+00:00");
    insert_row(repo, "d", "d.txt", {}, "2024-01-01T00:00:00+00:00");
    repo.set_favorite({"a", "d"}, true);
    // The opening times are set by SQL so that they are fixed values.
    repo.transaction([](SQLite::Database& db) {
        db.exec("UPDATE managed_files SET last_opened_at = '2024-02-01T00:00:00+00:00' WHERE id = 'd'");
        db.exec("UPDATE managed_files SET last_opened_at = '2024-03-01T00:00:00+00:00' WHERE id = 'b'");
    });
    // The file is trashed after it was made a favourite and given an opening time. It would
    // otherwise appear in those views and counts, so its absence shows that the trash takes
    // precedence.
    repo.trash_files({"d"});

    const FileCounts counts = repo.counts();
    QCOMPARE(counts.all, 3);
    // Just b: a and c have categories, and d is in the trash.
    QCOMPARE(counts.uncategorized, 1);
    QCOMPARE(counts.recent, 1);
    QCOMPARE(counts.favorites, 1);
    QCOMPARE(counts.trash, 1);
    // A category counts its direct files alone, so c in Sub adds nothing to K. category_usage()
    // differs by including children.
    QCOMPARE(counts.categories.value(k), 1);
    QCOMPARE(counts.categories.value(sub), 1);

    // Newest modification first: c on the 4th, a on the 3rd, b on the 2nd.
    QCOMPARE(ids_of(repo.files()), (QStringList{"c", "a", "b"}));
    QCOMPARE(ids_of(repo.files("uncategorized")), QStringList{"b"});
    QCOMPARE(ids_of(repo.files("recent")), QStringList{"b"});
    QCOMPARE(ids_of(repo.files("favorites")), QStringList{"a"});
    QCOMPARE(ids_of(repo.files("trash")), QStringList{"d"});
    QCOMPARE(ids_of(repo.files("category", {.category_id = k})), QStringList{"a"});
    QCOMPARE(ids_of(repo.files("no such view")), (QStringList{"c", "a", "b"}));
    // The filter accepts a leading dot.
    QCOMPARE(ids_of(repo.files("all", {.extension = ".pdf"})), QStringList{"a"});
    QCOMPARE(ids_of(repo.files("all", {.favorites_only = true})), QStringList{"a"});
    // Sorted, without duplicates and without "txt", whose one file is in the trash.
    QCOMPARE(repo.extensions(), (QStringList{"docx", "pdf"}));
    QCOMPARE(repo.files("uncategorized").first().value("category_name").toString(), QString("未分类"));
    QCOMPARE(repo.file("a")->value("category_name").toString(), QString("K"));
}

void TestFileLibraryRepository::search_data() {
    QTest::addColumn<QString>("term");
    QTest::addColumn<QStringList>("ids");
    // As a LIKE wildcard the percent sign would also match "100 done.txt", the row called "plain".
    QTest::newRow("percent is literal") << "100%" << QStringList{"pct"};
    // As a wildcard the underscore would also match "aXb.txt", which is there for this purpose.
    QTest::newRow("underscore is literal") << "a_b" << QStringList{"under"};
    QTest::newRow("backslash is literal") << "x\\y" << QStringList{"slash"};
    QTest::newRow("ascii case") << "REPORT" << QStringList{"report"};
    // SQLite's built-in LIKE ignores case for ASCII letters only, so matching "Été" needs more
    // than that.
    QTest::newRow("non-ascii capitals") << "ÉTÉ" << QStringList{"ete"};
    // The term appears in no file name; the match comes through the name of the file's category.
    QTest::newRow("category name") << "合同" << QStringList{"report"};
    QTest::newRow("notes") << "urgent" << QStringList{"pct"};
    // files() shows this label for rows without a category, but it is display text and must not be
    // searchable.
    QTest::newRow("uncategorized name is empty") << "未分类" << QStringList{};
    QTest::newRow("extension") << "pdf" << QStringList{"report", "pct"};
}

void TestFileLibraryRepository::search() {
    QFETCH(QString, term);
    QFETCH(QStringList, ids);
    FileLibraryRepository repo(":memory:");
    const QString contract = repo.create_category("合同");
    insert_row(repo, "pct", "100% done.pdf", {}, "2024-01-05T00:00:00+00:00", "Urgent");
    insert_row(repo, "plain", "100 done.txt", {}, "2024-01-04T00:00:00+00:00");
    insert_row(repo, "under", "a_b.txt", {}, "2024-01-03T00:00:00+00:00");
    insert_row(repo, "aXb", "aXb.txt", {}, "2024-01-03T00:00:00+00:00");
    insert_row(repo, "slash", "x\\y.txt", {}, "2024-01-02T00:00:00+00:00");
    insert_row(repo, "report", "Report.pdf", contract, "2024-01-06T00:00:00+00:00");
    insert_row(repo, "ete", "Été.txt", {}, "2024-01-01T00:00:00+00:00");
    QStringList got = ids_of(repo.files("all", {.search = term}));
    // Both sides are sorted because this test is about which rows match; two of them share a time,
    // which leaves their order open.
    got.sort();
    ids.sort();
    QCOMPARE(got, ids);
}

namespace {

// A file-backed store (the listing is kept only there) whose rows differ in every way a view,
// filter or search looks at; no two rows share a time, so the order is fixed.
struct ListingFixture {
    test::TempDataRoot root;
    // Must be declared after root: members are built in this order and destroyed in reverse, so
    // the repository is gone before its folder object.
    FileLibraryRepository repo{root.file("library")};
    QString shoes, straps;

    ListingFixture() {
        shoes = repo.create_category("Schuhe 鞋");
        straps = repo.create_category("肩带", shoes);
        const QString gone = repo.create_category("Gone");
        insert_row(repo, "a", "Report.PDF", shoes, "2024-01-09T00:00:00+00:00", "Urgent");
        insert_row(repo, "b", "STRASSE报价.xlsx", straps, "2024-01-08T00:00:00+00:00");
        // The notes contain the control character U+0001, so a listing that joins fields with such
        // a separator is tested against text that contains it.
        insert_row(repo, "c", "Été.jpg", {}, "2024-01-07T00:00:00+00:00", QString("a") + QChar(1) + "b");
        insert_row(repo, "d", "手袋_款式.pdf", gone, "2024-01-06T00:00:00+00:00", "报价单");
        insert_row(repo, "e", "no extension", {}, "2024-01-05T00:00:00+00:00");
        insert_row(repo, "f", "straße.Docx", shoes, "2024-01-04T00:00:00+00:00");
        insert_row(repo, "g", "Ｆｕｌｌ.png", {}, "2024-01-03T00:00:00+00:00");
        repo.set_favorite({"a", "c", "f"}, true);
        // Trashed after being marked as a favourite, so the row has both flags.
        repo.trash_files({"f"});
        repo.transaction([&](SQLite::Database& db) {
            db.exec("UPDATE managed_files SET last_opened_at = '2024-03-01T00:00:00+00:00' WHERE id = 'e'");
            // a and d get the same opening time, so the recent view has to fall back on
            // modification time to order them.
            db.exec("UPDATE managed_files SET last_opened_at = '2024-02-01T00:00:00+00:00' WHERE id = 'a'");
            db.exec("UPDATE managed_files SET last_opened_at = '2024-02-01T00:00:00+00:00' WHERE id = 'd'");
        });
        // A category id left behind by a category deleted from outside.
        auto db = repo.connect();
        db->exec("PRAGMA foreign_keys = OFF");
        db->exec("DELETE FROM file_categories WHERE name = 'Gone'");
    }
};

}  // namespace

// Rows hold inputs only. The expected answer is whatever the database query returns for them, so a
// new case needs no result written out.
void TestFileLibraryRepository::listing_answers_as_the_database_data() {
    QTest::addColumn<QString>("view");
    // A word rather than an id, because ids are created anew with each fixture; the test
    // translates it.
    QTest::addColumn<QString>("category");  // "shoes", "straps" or empty
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("favorites_only");
    QTest::newRow("all") << "all"
                         << ""
                         << ""
                         << "" << false;
    QTest::newRow("unknown view lists all") << "elsewhere"
                                            << ""
                                            << ""
                                            << "" << false;
    QTest::newRow("uncategorized") << "uncategorized"
                                   << ""
                                   << ""
                                   << "" << false;
    QTest::newRow("recent, ties by modification") << "recent"
                                                  << ""
                                                  << ""
                                                  << "" << false;
    QTest::newRow("favorites") << "favorites"
                               << ""
                               << ""
                               << "" << false;
    QTest::newRow("trash") << "trash"
                           << ""
                           << ""
                           << "" << false;
    // The one trashed file is named "straße.Docx", so finding it takes the folding of ß to ss.
    QTest::newRow("trash with search") << "trash"
                                       << ""
                                       << "STRASSE"
                                       << "" << false;
    QTest::newRow("category") << "category"
                              << "shoes"
                              << ""
                              << "" << false;
    QTest::newRow("child category") << "category"
                                    << "straps"
                                    << ""
                                    << "" << false;
    QTest::newRow("category without id") << "category"
                                         << ""
                                         << ""
                                         << "" << false;
    QTest::newRow("ascii capitals") << "all"
                                    << ""
                                    << "report"
                                    << "" << false;
    QTest::newRow("sharp s folds to ss") << "all"
                                         << ""
                                         << "strasse"
                                         << "" << false;
    QTest::newRow("accented capitals") << "all"
                                       << ""
                                       << "ÉTÉ"
                                       << "" << false;
    QTest::newRow("full-width letters") << "all"
                                        << ""
                                        << "ｆｕｌｌ"
                                        << "" << false;
    // The term is in the name of b and in the notes of d, so two different fields have to be
    // searched.
    QTest::newRow("CJK in a name and notes") << "all"
                                             << ""
                                             << "报价"
                                             << "" << false;
    QTest::newRow("category name") << "all"
                                   << ""
                                   << "鞋"
                                   << "" << false;
    QTest::newRow("child category name only") << "all"
                                              << ""
                                              << "肩带"
                                              << "" << false;
    // d still carries the id of the deleted category, but there is no name left to match.
    QTest::newRow("missing category has no name") << "all"
                                                  << ""
                                                  << "gone"
                                                  << "" << false;
    QTest::newRow("uncategorized is no name") << "all"
                                              << ""
                                              << "未分类"
                                              << "" << false;
    QTest::newRow("underscore is literal") << "all"
                                           << ""
                                           << "袋_款"
                                           << "" << false;
    // File a has extension "pdf" and category "Schuhe 鞋". Joined without a separator these would
    // wrongly contain the term.
    QTest::newRow("no match across fields") << "all"
                                            << ""
                                            << "pdfschuhe"
                                            << "" << false;
    QTest::newRow("separator-like text in notes") << "all"
                                                  << "" << QString("a") + QChar(1) + "b"
                                                  << "" << false;
    QTest::newRow("spaces trimmed") << "all"
                                    << ""
                                    << "  report "
                                    << "" << false;
    QTest::newRow("extension filter, any case") << "all"
                                                << ""
                                                << ""
                                                << ".PDF" << false;
    QTest::newRow("extension filter, full-width") << "all"
                                                  << ""
                                                  << ""
                                                  << "PNG" << false;
    QTest::newRow("favorites only with search") << "all"
                                                << ""
                                                << "e"
                                                << "" << true;
    QTest::newRow("recent with extension") << "recent"
                                           << ""
                                           << ""
                                           << "pdf" << false;
}

// Runs one query twice, by SQL through file_rows() and through listing(), and requires equal
// results. A change to the filters or the sorting of one side has to be made on the other as well.
void TestFileLibraryRepository::listing_answers_as_the_database() {
    QFETCH(QString, view);
    QFETCH(QString, category);
    QFETCH(QString, search);
    QFETCH(QString, extension);
    QFETCH(bool, favorites_only);
    ListingFixture f;
    FileQuery query;
    // Any other word, including the empty one, gives an empty id, which the "category without id"
    // row passes on together with the category view.
    query.category_id = category == "shoes" ? f.shoes : category == "straps" ? f.straps : QString();
    query.search = search;
    query.extension = extension;
    query.favorites_only = favorites_only;
    const QList<AssetRecord> expected = f.repo.file_rows(view, query);
    const QList<AssetRecord> got = f.repo.listing()->rows(view, query);
    QStringList expected_ids, got_ids;
    for (const AssetRecord& row : expected) expected_ids << row.text("id");
    for (const AssetRecord& row : got) got_ids << row.text("id");
    // Compares the ids first. This also settles that both lists have the same length, which the
    // indexing below depends on.
    QCOMPARE(got_ids, expected_ids);
    for (qsizetype i = 0; i < got.size(); ++i) QCOMPARE(got[i].toMap(), expected[i].toMap());
    QCOMPARE(f.repo.listing()->extensions(), f.repo.extensions());
}

// listing() hands back the same object until the data changes and a new one afterwards, whether
// the change came from this repository or from elsewhere.
void TestFileLibraryRepository::listing_follows_changes() {
    ListingFixture f;
    const auto first = f.repo.listing();
    QCOMPARE(f.repo.listing(), first);  // nothing changed: the same listing
    f.repo.update_file("e", {.notes = QString("Neu")});
    const auto second = f.repo.listing();
    QVERIFY(second != first);
    QCOMPARE(second->rows("all", {.search = "neu"}).size(), 1);
    // A commit from a connection of its own, as another program would make it.
    {
        // The repository is not told of this write, so it has to notice the change from the
        // database itself.
        SQLite::Database db(f.repo.database_path().toStdString(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE managed_files SET extension = 'TIFF' WHERE id = 'e'");
    }
    const auto third = f.repo.listing();
    QVERIFY(third != second);
    // Stored as 'TIFF' but listed in lower case; the filter below finds it in lower case too.
    QVERIFY(third->extensions().contains("tiff"));
    QCOMPARE(third->rows("all", {.extension = "tiff"}).size(), 1);
}

// Trashing clears the category and remembers it; restoring puts it back if it still exists. f and
// g start in different categories so that one can be deleted in between.
void TestFileLibraryRepository::trash_and_restore() {
    FileLibraryRepository repo(":memory:");
    const QString k = repo.create_category("K");
    const QString j = repo.create_category("J");
    insert_row(repo, "f", "f.txt", k);
    insert_row(repo, "g", "g.txt", j);
    repo.trash_files({"f", "g"});
    auto row = repo.file("f");
    QCOMPARE(row->value("is_trashed").toInt(), 1);
    QVERIFY(row->value("category_id").isNull());
    QCOMPARE(row->value("original_category_id").toString(), k);
    // A second trashing never overwrites the remembered category.
    repo.trash_files({"f"});
    QCOMPARE(repo.file("f")->value("original_category_id").toString(), k);
    // Trashed files are not moved.
    repo.move_files({"f"}, j);
    QVERIFY(repo.file("f")->value("category_id").isNull());

    // f remembers K, which is gone from here on. Its restore must succeed all the same and leave
    // it uncategorized, while g returns to J.
    repo.delete_category(k, true);
    QCOMPARE(repo.trashed_ids(), (QStringList{"f", "g"}));
    QCOMPARE(repo.restore_all_from_trash(), 2);
    QVERIFY(repo.file("f")->value("category_id").isNull());
    QCOMPARE(repo.file("g")->value("category_id").toString(), j);
    // The remembered category is cleared once it has been used.
    QVERIFY(repo.file("g")->value("original_category_id").isNull());

    // Purge of a file that is not in the trash does nothing.
    repo.purge_files({"g"});
    QVERIFY(repo.file("g"));
    repo.set_writable(false);
    // Both files have been restored and the trash is empty, yet the call still throws: write
    // access is checked whether or not there is anything to delete.
    QVERIFY_THROWS_EXCEPTION(FileLibraryReadOnlyError, repo.empty_trash());
    QVERIFY_THROWS_EXCEPTION(FileLibraryReadOnlyError, repo.trash_files({"g"}));
}

// Only the fields named in the initializer are written. Name, category and record are each
// checked, with a message for each kind of refusal.
void TestFileLibraryRepository::update_file_rules() {
    FileLibraryRepository repo(":memory:");
    insert_row(repo, "f", "f.txt");
    repo.update_file("unknown", {});  // nothing to write: no check at all
    try {
        repo.update_file("f", {.display_name = QString("  ")});
        QFAIL("blank name");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("文件名称不能为空。"));
    }
    try {
        repo.update_file("f", {.category_id = QString("nope")});
        QFAIL("unknown category");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("目标分类不存在。"));
    }
    try {
        repo.update_file("nope", {.notes = QString("x")});
        QFAIL("unknown file");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("文件记录不存在。"));
    }
    const QString k = repo.create_category("K");
    // The name is trimmed, but notes are stored exactly as given, spaces included.
    repo.update_file("f", {.display_name = QString(" new.txt "),
                           .category_id = k,
                           .is_favorite = true,
                           .notes = QString("  keep spaces ")});
    auto row = repo.file("f");
    QCOMPARE(row->value("display_name").toString(), QString("new.txt"));
    QCOMPARE(row->value("category_id").toString(), k);
    QCOMPARE(row->value("is_favorite").toInt(), 1);
    QCOMPARE(row->value("notes").toString(), QString("  keep spaces "));
    // An empty category that is set means "remove the category"; leaving the field out would keep
    // K.
    repo.update_file("f", {.category_id = QString()});
    QVERIFY(repo.file("f")->value("category_id").isNull());
}

void TestFileLibraryRepository::favourites() {
    FileLibraryRepository repo(":memory:");
    insert_row(repo, "a", "a.txt");
    insert_row(repo, "b", "b.txt");
    insert_row(repo, "t", "t.txt");
    repo.set_favorite({"a", "b", "t"}, true);
    repo.trash_files({"t"});
    // Three files are marked, but the trashed one is neither counted nor changed, so it is still a
    // favourite if it is restored.
    QCOMPARE(repo.clear_all_favorites(), 2);
    QCOMPARE(repo.file("t")->value("is_favorite").toInt(), 1);
}

void TestFileLibraryRepository::window_fallback_store() {
    test::TempDataRoot root;
    test::write_file(root.file("lib/file_library.db"), "not a database at all");
    QString message;
    // Where the constructor would throw, this call returns a usable store and hands the error text
    // back through the last argument. The replacement is empty, in memory and read-only, so
    // nothing can be saved into it and lost.
    auto repo = open_file_library_for_window(root.file("lib"), true, {}, &message);
    QCOMPARE(message, QString("文件库数据库已损坏，原文件已保留。"));
    QVERIFY(repo->in_memory());
    QVERIFY(!repo->writable());
    QVERIFY(repo->files().isEmpty());
    // The path given does exist, so the refusal is due to the store being read-only and not to a
    // missing source.
    QVERIFY_THROWS_EXCEPTION(FileLibraryReadOnlyError, repo->import_files({root.file("lib/file_library.db")}));

    // A value of spaces alone counts as not set, so the default passed in is returned. A real
    // value is trimmed and takes its place.
    qimu::test::put_environment("QIMU_FILE_LIBRARY_DATA_DIR", "  ");
    QCOMPARE(file_library_data_dir("/data"), QString("/data"));
    qimu::test::put_environment("QIMU_FILE_LIBRARY_DATA_DIR", " /elsewhere ");
    QCOMPARE(file_library_data_dir("/data"), QString("/elsewhere"));
    // The environment belongs to the whole process, so the variable is removed for whatever runs
    // next.
    qimu::test::remove_environment("QIMU_FILE_LIBRARY_DATA_DIR");
}

// Supplies main() and runs the slots. The .moc include below is needed because the Q_OBJECT class
// is declared in a .cpp file.
QTEST_MAIN(TestFileLibraryRepository)
#include "tst_repository.moc"
