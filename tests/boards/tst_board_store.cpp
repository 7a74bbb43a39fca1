/*
 * Exercises the inspiration board store from file creation to card saving, as a Qt Test program.
 * The tests that need a store build their own InspirationBoardRepository, on a file under a
 * temporary root or in memory, so no state passes from one test to the next. Cards travel as
 * QVariantMap values: a test hands them to add_item, add_items or replace_items, the store
 * normalises and writes them, and items() reads them back for comparison. File tests also look at
 * the database through separate connections, which shows what really reached the disk. The longest
 * test drives two stores through the same edits and demands equal contents after each step.
 */
#include <algorithm>
#include <functional>

#include <QTest>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "boards/inspiration_boards.h"
#include "core/sqlite.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Tests call this repeatedly with one root to reach the same file again, for instance to reopen it
// or to inspect it beside the repository.
QString db_path(const test::TempDataRoot& root) { return root.file("boards/inspiration_boards.db"); }

// Opens a new read-only connection on each call, so the answer comes from the file and not from
// anything a repository holds in memory. It needs a path, so the in-memory tests query through
// connect() instead.
qlonglong scalar(const QString& path, const char* sql) {
    auto db = open_sqlite(path, SqliteOptions{.read_only = true});
    return db->execAndGet(sql).getInt64();
}

// A card without structured_data gives an empty map, so callers can ask for a key without checking
// first.
QVariantMap structured(const QVariantMap& card) { return card.value("structured_data").toMap(); }

QStringList ids_of(const QVariant& list) {
    QStringList out;
    for (const QVariant& v : list.toList()) out << v.toString();
    return out;
}

// A board file as an older release wrote it: schema version 1, no pin columns.
void write_v1_file(const QString& path) {
    // SQLite creates a missing database file but not its parent folders, so the folder has to
    // exist before the open.
    QDir().mkpath(QFileInfo(path).absolutePath());
    auto db = open_sqlite(path);
    db->exec(
        "CREATE TABLE boards (id TEXT PRIMARY KEY, name TEXT NOT NULL, group_id TEXT, template_type TEXT NOT NULL "
        "DEFAULT '', canvas_type TEXT NOT NULL DEFAULT 'infinite', canvas_width REAL NOT NULL DEFAULT 1920, "
        "canvas_height REAL NOT NULL DEFAULT 1080, background_type TEXT NOT NULL DEFAULT 'color', "
        "background_value TEXT NOT NULL DEFAULT '#F7F6F2', notes TEXT NOT NULL DEFAULT '', is_favorite INTEGER "
        "NOT NULL DEFAULT 0, is_deleted INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_opened_at TEXT NOT NULL, viewport_x REAL NOT "
        "NULL DEFAULT 0, viewport_y REAL NOT NULL DEFAULT 0, viewport_scale REAL NOT NULL DEFAULT 1.0)");
    // With this second table the old file is complete: it has no template table, so the three
    // templates that the migration test counts must come from the repository that opens it.
    db->exec(
        "CREATE TABLE board_items (id TEXT PRIMARY KEY, board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE "
        "CASCADE, item_type TEXT NOT NULL, asset_id INTEGER, attachment_path TEXT NOT NULL DEFAULT '', "
        "source_url TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '', text_content TEXT NOT NULL "
        "DEFAULT '', structured_data_json TEXT NOT NULL DEFAULT '{}', x REAL NOT NULL DEFAULT 0, y REAL NOT NULL "
        "DEFAULT 0, width REAL NOT NULL DEFAULT 280, height REAL NOT NULL DEFAULT 180, rotation REAL NOT NULL "
        "DEFAULT 0, z_index REAL NOT NULL DEFAULT 0, opacity REAL NOT NULL DEFAULT 1, is_locked INTEGER NOT NULL "
        "DEFAULT 0, group_id TEXT, style_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, updated_at "
        "TEXT NOT NULL)");
    // The two dates run in opposite directions: old1 was created first but updated last. An order
    // by update time therefore puts old1 first, while an order by creation time, newest first,
    // would put old2 first.
    db->exec(
        "INSERT INTO boards (id, name, created_at, updated_at, last_opened_at) VALUES "
        "('old1', '旧板一', '2024-01-01', '2024-01-03', ''), ('old2', '旧板二', '2024-01-02', '2024-01-02', '')");
    // SQLite gives a new file user_version 0, so without this call the file would not count as
    // version 1.
    set_sqlite_user_version(*db, 1);
}


// The stored cards of a board as a reader sees them, without what differs between two stores
// holding the same board (its id) or between a full and a partial write (the row times).
QList<QVariantMap> stored_cards(const InspirationBoardRepository& repo, const QString& board) {
    // items() returns the cards in stacking order and that order is kept, so comparing two of
    // these lists also compares how the cards are stacked.
    QList<QVariantMap> out = repo.items(board);
    for (QVariantMap& card : out) {
        card.remove("board_id");
        card.remove("created_at");
        card.remove("updated_at");
    }
    return out;
}

// Reads through the repository's own connection, since the stores compared here live in memory and
// have no file to open. Sorting by id makes the result independent of the order in which the
// groups were inserted.
QStringList stored_groups(InspirationBoardRepository& repo, const QString& board) {
    auto c = repo.connect();
    SQLite::Statement q(c.db(), "SELECT id FROM board_item_groups WHERE board_id = ? ORDER BY id");
    q.bind(1, board.toStdString());
    QStringList out;
    while (q.executeStep()) out << QString::fromStdString(q.getColumn(0).getString());
    return out;
}

// An editor's board: a column holding two grouped notes (one with a picture), a link, a todo
// card and a styled text, in stacking order.
QVariantList editor_board() {
    // Membership is stated at both ends and agrees: c lists n1 and n2 in child_ids, and both notes
    // name c as container_id. The z_index values 0 to 5 match the list positions, so list order
    // and stacking order start out the same.
    return {
        QVariantMap{{"id", "c"}, {"item_type", "column"}, {"z_index", 0.0},
                    {"structured_data", QVariantMap{{"child_ids", QVariantList{"n1", "n2"}}}}},
        QVariantMap{{"id", "n1"}, {"item_type", "note"}, {"z_index", 1.0}, {"x", 20.0}, {"group_id", "g1"},
                    {"structured_data", QVariantMap{{"container_id", "c"}}}},
        QVariantMap{{"id", "n2"}, {"item_type", "note"}, {"z_index", 2.0}, {"group_id", "g1"},
                    {"attachment_path", "a.png"}, {"structured_data", QVariantMap{{"container_id", "c"}}}},
        QVariantMap{{"id", "n3"}, {"item_type", "url"}, {"z_index", 3.0}, {"source_url", "https://example.com"}},
        QVariantMap{{"id", "t"}, {"item_type", "todo"}, {"z_index", 4.0},
                    {"structured_data", QVariantMap{{"items", QVariantList{QVariantMap{{"id", "r1"}, {"text", "买皮料"}}}}}}},
        QVariantMap{{"id", "n4"}, {"item_type", "text"}, {"z_index", 5.0}, {"style", QVariantMap{{"color", "#112233"}}}},
    };
}

// Returns -1 for an unknown id. edit_card checks for that, but the delete, raise and tie steps use
// the index directly, so those steps must name a card that is in the list.
int index_of_card(const QVariantList& cards, const QString& id) {
    for (int i = 0; i < cards.size(); ++i)
        if (cards[i].toMap().value("id").toString() == id) return i;
    return -1;
}

// The maximum starts at 0, so an empty list, or one with negative values alone, gives 0. A card
// placed at top_z + 1 is then above all the others.
double top_z(const QVariantList& cards) {
    double z = 0;
    for (const QVariant& card : cards) z = std::max(z, card.toMap().value("z_index").toDouble());
    return z;
}

// The list holds each card inside a QVariant, and toMap() returns a copy. The edit therefore works
// on that copy, which must be assigned back to take effect.
void edit_card(QVariantList& cards, const QString& id, const std::function<void(QVariantMap&)>& edit) {
    const int at = index_of_card(cards, id);
    // QVERIFY2 returns from this helper but not from the test that called it. An unknown id is
    // recorded as a failure and the list stays as it was, while the caller runs on.
    QVERIFY2(at >= 0, qPrintable(id));
    QVariantMap card = cards[at].toMap();
    edit(card);
    cards[at] = card;
}

// Changes both ends of the link, the child_ids of column c and the container_id of the card. The
// normaliser lets child_ids win over container_id, so changing the card's end alone would not take
// it out of the column.
void set_membership(QVariantList& cards, const QString& id, bool member) {
    edit_card(cards, "c", [&](QVariantMap& column) {
        QVariantMap data = column.value("structured_data").toMap();
        QVariantList ids = data.value("child_ids").toList();
        // Removing the id before appending it keeps it from being listed twice, and moves a card
        // that joins again to the end of the column.
        ids.removeAll(id);
        if (member) ids << id;
        data.insert("child_ids", ids);
        column.insert("structured_data", data);
    });
    edit_card(cards, id, [&](QVariantMap& card) {
        QVariantMap data = card.value("structured_data").toMap();
        // A card that leaves keeps the container_id key with a null value; the key itself is not
        // removed.
        data.insert("container_id", member ? QVariant("c") : QVariant());
        card.insert("structured_data", data);
    });
}
}  // namespace

// Qt Test runs the private slots in the order of declaration. A slot whose name ends in _data
// fills the table for the slot of the same name without the ending, which then runs once for each
// row. The class has no fields and no init or cleanup slots, so each test sets up what it needs.
class TestBoardStore : public QObject {
    Q_OBJECT
private slots:
    void fresh_store_has_schema_and_templates();
    void reopening_keeps_first_template_rows();
    void newer_version_is_refused_data();
    void newer_version_is_refused();
    void read_only_open_of_missing_file_creates_nothing();
    void read_only_open_of_damaged_file();
    void v1_file_is_migrated_on_writable_open();
    void v1_file_read_only_reports_unpinned();
    void in_memory_stores();
    void flag_cleared_mid_transaction_rolls_back();
    void safe_url_rules_data();
    void safe_url_rules();
    void utc_now_form();
    void board_json_encoding();
    void normaliser_column_links();
    void normaliser_keeps_input_and_refuses_duplicates();
    void card_input_limits_data();
    void card_input_limits();
    void create_board_from_templates();
    void create_board_validation();
    void pinning_and_its_limit();
    void board_views_order();
    void trash_and_restore();
    void update_board_writes_allowed_columns();
    void add_items_z_order_and_groups();
    void group_owned_by_other_board_is_refused();
    void update_item_writes_unchanged();
    void replace_items_with_empty_list();
    void duplicate_id_leaves_board_unchanged();
    void duplicate_board_remaps_columns_and_groups();
    void failed_duplicate_leaves_no_copy();
    void incremental_saves_match_full_rewrite_data();
    void incremental_saves_match_full_rewrite();
    void incremental_save_leaves_unchanged_rows();
};

void TestBoardStore::fresh_store_has_schema_and_templates() {
    test::TempDataRoot root;
    // The constructor does all the work under test: it creates the folders, the schema and the
    // built-in templates. The repository stays open while the checks below read the file through
    // other connections.
    InspirationBoardRepository repo(db_path(root));
    QVERIFY(QFileInfo(root.file("boards/inspiration-board-attachments")).isDir());
    const QString path = db_path(root);
    QCOMPARE(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 7);
    // SQLite names the indexes it makes itself for primary keys sqlite_autoindex_..., so the name
    // pattern leaves them out and counts the declared ones. A schema change that adds a table or
    // an index has to raise these counts.
    QCOMPARE(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 7);
    QCOMPARE(scalar(path, "PRAGMA user_version"), 2);
    QCOMPARE(scalar(path, "SELECT COUNT(*) FROM board_templates WHERE is_builtin = 1"), 3);
    auto db = open_sqlite(path, SqliteOptions{.read_only = true});
    // WAL mode is stored in the database file, so a separate connection sees what the repository
    // set.
    QCOMPARE(QString::fromStdString(db->execAndGet("PRAGMA journal_mode").getString()), QString("wal"));
    // The stored template is compact JSON with sorted keys and raw UTF-8.
    const QString payload = QString::fromStdString(
        db->execAndGet("SELECT payload_json FROM board_templates WHERE id = 'builtin-competitor-analysis'")
            .getString());
    // The expected prefix fixes the encoding: id comes before items and height before item_type,
    // there is no space after a colon, and 260 is written without a decimal part.
    QVERIFY(payload.startsWith(R"({"id":"builtin-competitor-analysis","items":[{"height":260,"item_type":"column")"));
    QVERIFY(payload.contains(R"("title":"风险和差异化方向")"));
}

// The inner block closes the first repository before the second opens the same file. If the second
// open wrote the template rows again, created_at would change; if it added rows, the count would
// exceed three.
void TestBoardStore::reopening_keeps_first_template_rows() {
    test::TempDataRoot root;
    QString first;
    {
        InspirationBoardRepository repo(db_path(root));
        first = repo.board_template("builtin-series-plan")->value("created_at").toString();
    }
    // Lets the clock move on, so that a rewritten row would carry a different created_at and be
    // noticed.
    QTest::qWait(2);
    InspirationBoardRepository again(db_path(root));
    QCOMPARE(scalar(db_path(root), "SELECT COUNT(*) FROM board_templates"), 3);
    QCOMPARE(again.board_template("builtin-series-plan")->value("created_at").toString(), first);
}

void TestBoardStore::newer_version_is_refused_data() {
    QTest::addColumn<bool>("writable");
    QTest::newRow("writable") << true;
    QTest::newRow("read-only") << false;
}

// The file claims version 3 while the program supports 2. Both kinds of open must refuse it, since
// a writable open could otherwise alter a layout it does not know.
void TestBoardStore::newer_version_is_refused() {
    QFETCH(bool, writable);
    test::TempDataRoot root;
    const QString path = db_path(root);
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        auto db = open_sqlite(path);
        db->exec("CREATE TABLE future (x)");
        set_sqlite_user_version(*db, 3);
    }
    try {
        InspirationBoardRepository repo(path, {}, writable);
        // Reached if the constructor did not throw. QFAIL records the failure and returns from the
        // test, so the checks below do not run on an opened store.
        QFAIL("a newer file was opened");
    } catch (const BoardError& e) {
        QCOMPARE(e.message(), QString("灵感板数据库版本 3 高于程序支持版本 2。"));
    }
    // The refusal must come before any write: the version is still 3, and the table made above is
    // still the single one, so no schema was added.
    QCOMPARE(scalar(path, "PRAGMA user_version"), 3);
    QCOMPARE(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 1);
}

void TestBoardStore::read_only_open_of_missing_file_creates_nothing() {
    test::TempDataRoot root;
    const QString path = root.file("nowhere/inspiration_boards.db");
    // This first open checks the exception type and fails the test if nothing is thrown, so the
    // second open below needs to check just the message.
    QVERIFY_THROWS_EXCEPTION(BoardReadOnlyError, InspirationBoardRepository(path, {}, false));
    try {
        InspirationBoardRepository repo(path, {}, false);
    } catch (const BoardReadOnlyError& e) {
        QCOMPARE(e.message(), QString("只读模式下不存在灵感板数据库，无法初始化。"));
    }
    // Even the parent folder must be absent, which shows that a read-only open gives up before it
    // creates directories.
    QVERIFY(!QFileInfo::exists(root.file("nowhere")));
}

// SQLite can open a file of plain text without complaint and reports the problem at the first
// read. The constructor therefore has to read during opening and turn the engine's error into a
// BoardError with a message for the user.
void TestBoardStore::read_only_open_of_damaged_file() {
    test::TempDataRoot root;
    const QString path = test::write_file(db_path(root), QByteArray("not a database at all, just text"));
    try {
        InspirationBoardRepository repo(path, {}, false);
        QFAIL("a damaged file was opened");
    } catch (const BoardError& e) {
        QCOMPARE(e.message(), QString("灵感板数据库已损坏，请从备份恢复。"));
    }
}

void TestBoardStore::v1_file_is_migrated_on_writable_open() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    write_v1_file(path);
    InspirationBoardRepository repo(path);
    QCOMPARE(scalar(path, "PRAGMA user_version"), 2);
    // Both old rows must survive the migration and receive 0 in the two new pin columns, which
    // makes them unpinned.
    QCOMPARE(scalar(path, "SELECT COUNT(*) FROM boards WHERE pinned = 0 AND pin_order = 0"), 2);
    QCOMPARE(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_boards_pinned'"), 1);
    QCOMPARE(scalar(path, "SELECT COUNT(*) FROM board_templates"), 3);
    // The pre-upgrade copy keeps the old file as it was.
    QCOMPARE(scalar(path + ".v1.bak", "PRAGMA user_version"), 1);
    // old2 has the earlier updated_at, so update order alone would put it second. Its first place
    // shows that the migrated columns can be written and that the list sorts by them.
    repo.set_board_pinned("old2", true);
    QCOMPARE(repo.boards().first().value("id").toString(), QString("old2"));
}

// A read-only open may not migrate, so the repository has to work with the old layout: it reports
// the missing pin columns as 0, sorts without them and leaves the file at version 1.
void TestBoardStore::v1_file_read_only_reports_unpinned() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    write_v1_file(path);
    InspirationBoardRepository repo(path, {}, false);
    const auto boards = repo.boards();
    QCOMPARE(boards.size(), 2);
    // Without pin columns "all" falls back to the trash order: newest update first.
    QCOMPARE(boards[0].value("id").toString(), QString("old1"));
    QCOMPARE(boards[0].value("pinned").toLongLong(), 0);
    QCOMPARE(repo.board("old2")->value("pin_order").toLongLong(), 0);
    QCOMPARE(scalar(path, "PRAGMA user_version"), 1);
    QVERIFY(!open_sqlite(path, SqliteOptions{.read_only = true})
                 ->execAndGet("SELECT COUNT(*) FROM pragma_table_info('boards') WHERE name = 'pinned'")
                 .getInt());
    // Reading an old file is allowed, but a write must still fail with the read-only error.
    QVERIFY_THROWS_EXCEPTION(BoardReadOnlyError, repo.trash_board("old1"));
}

// Store a is read-only and store b writable. An in-memory store has to be filled with schema and
// templates even when read-only, because there is no earlier file to take them from.
void TestBoardStore::in_memory_stores() {
    InspirationBoardRepository a(IN_MEMORY, {}, false);
    InspirationBoardRepository b(IN_MEMORY);
    for (const char* id : {"builtin-trend-research", "builtin-series-plan", "builtin-competitor-analysis"}) {
        QVERIFY(a.board_template(id).has_value());
    }
    try {
        a.create_board("x");
        QFAIL("read-only store wrote");
    } catch (const BoardReadOnlyError& e) {
        QCOMPARE(e.message(), QString("当前为只读模式，不能修改灵感板。"));
    }
    // The engine refuses writes too, for callers that use connect() directly.
    auto c = a.connect();
    // This statement bypasses the repository's own check, so the exception is SQLite's and not
    // BoardReadOnlyError.
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception, c->exec("DELETE FROM board_templates"));
    b.create_board("只在 b 中");
    // Both stores use the same in-memory name, yet a board created in b must not show up in a:
    // each repository has its own database.
    QCOMPARE(b.boards().size(), 1);
    QCOMPARE(a.boards().size(), 0);
    QCOMPARE(a.database_path(), QString(":memory:"));
}

// The store is writable when the transaction starts and stops being so inside the callback. The
// flag must therefore be tested again before the commit, and the update already made must be
// undone.
void TestBoardStore::flag_cleared_mid_transaction_rolls_back() {
    test::TempDataRoot root;
    InspirationBoardRepository repo(db_path(root));
    const QString id = repo.create_board("板");
    try {
        repo.transaction([&](SQLite::Database& db) {
            db.exec("UPDATE boards SET name = '改了'");
            repo.set_writable(false);
        });
        QFAIL("commit after the flag was cleared");
    } catch (const BoardReadOnlyError&) {
    }
    // Reading still works with the flag cleared, and the old name shows that the update was rolled
    // back.
    QCOMPARE(repo.board(id)->value("name").toString(), QString("板"));
}

// Blank input counts as having no address and is accepted. The bare host with a port is a tricky
// row: by URL syntax, example.com before the colon can be read as a scheme, and that is neither
// HTTP nor HTTPS.
void TestBoardStore::safe_url_rules_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("ok");
    QTest::newRow("empty") << "   " << true;
    QTest::newRow("https") << " https://example.com/a " << true;
    QTest::newRow("capitals") << "HTTP://EXAMPLE.COM" << true;
    QTest::newRow("ftp") << "ftp://example.com" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("bare host") << "example.com" << false;
    QTest::newRow("host with port") << "example.com:80" << false;
}

void TestBoardStore::safe_url_rules() {
    QFETCH(QString, input);
    QFETCH(bool, ok);
    if (ok) {
        // The result is the input without outer spaces and otherwise untouched, so the capitals
        // row comes back in capitals.
        QCOMPARE(safe_url(input), input.trimmed());
    } else {
        try {
            safe_url(input);
            QFAIL("accepted");
        } catch (const BoardValidationError& e) {
            QCOMPARE(e.message(), QString("网址只允许使用 HTTP 或 HTTPS。"));
        }
    }
}

void TestBoardStore::utc_now_form() {
    // Six fractional digits and a fixed +00:00 give every timestamp the same width, so comparing
    // two as strings also compares them in time. Other tests rely on this when they check
    // updated_at with the greater-than operator.
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$)").match(utc_now()).hasMatch());
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(short_id()).hasMatch());
}

void TestBoardStore::board_json_encoding() {
    const QVariantMap value{{"b", 1.0}, {"a", "栖木"}, {"c", QVariantList{1, 0.05, QVariant()}}};
    // Numbers keep their kind: the double 1.0 is written as 1.0 and the integer 1 as 1. An invalid
    // QVariant becomes null, and the keys come out sorted although b was given first.
    QCOMPARE(board_json(value), QByteArray(R"({"a":"栖木","b":1.0,"c":[1,0.05,null]})"));
    // The second argument is the fallback, returned both for text that does not parse and for a
    // null value.
    QCOMPARE(board_decoded("not json", 7).toInt(), 7);
    QCOMPARE(board_decoded(QVariant(), 8).toInt(), 8);
}

// The input mixes contradictory and broken links between two columns and five notes. The checks
// below pin down which side wins in each conflict.
void TestBoardStore::normaliser_column_links() {
    const QVariantList input{
        QVariantMap{{"id", "col1"},
                    {"item_type", "column"},
                    {"structured_data", QVariantMap{{"child_ids", QVariantList{"missing", "col1", "col2", "a", "b"}},
                                                    {"container_id", "col2"}}}},
        QVariantMap{{"id", "col2"},
                    {"item_type", "column"},
                    {"structured_data", QVariantMap{{"child_ids", QVariantList{"a", "c"}}}}},
        QVariantMap{{"id", "a"}, {"item_type", "note"}},
        QVariantMap{{"id", "b"}, {"item_type", "note"}, {"structured_data", QVariantMap{{"container_id", "col2"}}}},
        QVariantMap{{"id", "c"}, {"item_type", "note"}},
        QVariantMap{{"id", "d"}, {"item_type", "note"}, {"structured_data_json", R"({"container_id":" col2 "})"}},
        QVariantMap{{"id", "e"}, {"item_type", "note"}, {"structured_data", QVariantMap{{"container_id", "a"}}}},
    };
    const QVariantList out = normalize_board_items(input);
    QCOMPARE(out.size(), input.size());
    // From missing, col1, col2, a and b just the last two remain: an unknown id, the column itself
    // and another column cannot be children.
    QCOMPARE(ids_of(structured(out[0].toMap()).value("child_ids")), QStringList({"a", "b"}));
    // A column may not sit inside another column, so the link from col1 to col2 is cleared.
    QVERIFY(structured(out[0].toMap()).value("container_id").isNull());
    // Both columns list a, and the earlier one, col1, keeps it. c stays as listed, and d is
    // appended because its own container_id names col2.
    QCOMPARE(ids_of(structured(out[1].toMap()).value("child_ids")), QStringList({"c", "d"}));
    QCOMPARE(structured(out[2].toMap()).value("container_id").toString(), QString("col1"));
    // b names col2 as its container, but col1 lists b as a child. The column's list wins, and the
    // note's link is rewritten to match.
    QCOMPARE(structured(out[3].toMap()).value("container_id").toString(), QString("col1"));
    // d gave its data as JSON text with spaces around the id. The text is parsed, the id trimmed
    // to col2, and the raw structured_data_json key dropped from the result.
    QCOMPARE(structured(out[5].toMap()).value("container_id").toString(), QString("col2"));
    QVERIFY(!out[5].toMap().contains("structured_data_json"));
    // e names a as its container, but a is a note and not a column, so the link is cleared.
    QVERIFY(structured(out[6].toMap()).value("container_id").isNull());
}

// A blank id is replaced by a generated one and a blank group becomes null, both in the returned
// list. The caller's list must keep its original values.
void TestBoardStore::normaliser_keeps_input_and_refuses_duplicates() {
    QVariantMap card{{"id", "  "}, {"item_type", "note"}, {"group_id", "  "}};
    const QVariantList in{card};
    const QVariantList out = normalize_board_items(in);
    QCOMPARE(in[0].toMap().value("id").toString(), QString("  "));
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(out[0].toMap().value("id").toString()).hasMatch());
    QVERIFY(out[0].toMap().value("group_id").isNull());
    try {
        // The ids are compared after trimming, so "x" and " x " collide and the message shows the
        // trimmed form.
        normalize_board_items({QVariantMap{{"id", "x"}}, QVariantMap{{"id", " x "}}});
        QFAIL("duplicate accepted");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), QString("灵感板卡片 UUID 重复：x"));
    }
}

// Each row gives an input card and the values expected in the store. Width is raised to at least
// 40 and height to at least 30, while opacity is held between 0.05 and 1, so 3 becomes 1 and 0
// becomes 0.05. The last row shows that values inside the limits, including a height of exactly
// 30, are kept.
void TestBoardStore::card_input_limits_data() {
    QTest::addColumn<QVariantMap>("card");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<double>("opacity");
    QTest::newRow("defaults") << QVariantMap{} << 280.0 << 180.0 << 1.0;
    QTest::newRow("too small") << QVariantMap{{"width", 10}, {"height", 5}, {"opacity", 3}} << 40.0 << 30.0 << 1.0;
    QTest::newRow("invisible") << QVariantMap{{"opacity", 0}} << 280.0 << 180.0 << 0.05;
    QTest::newRow("kept") << QVariantMap{{"width", 41.5}, {"height", 30}, {"opacity", 0.5}} << 41.5 << 30.0 << 0.5;
}

void TestBoardStore::card_input_limits() {
    QFETCH(QVariantMap, card);
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(double, opacity);
    InspirationBoardRepository repo(IN_MEMORY);
    const QString board = repo.create_board("板");
    const QString id = repo.add_item(board, card);
    const QVariantMap stored = repo.items(board).first();
    QCOMPARE(stored.value("id").toString(), id);
    // No row sets a type, so this is the default kind. The checks on asset_id and style below
    // cover the other values that an empty card receives.
    QCOMPARE(stored.value("item_type").toString(), QString("note"));
    QCOMPARE(stored.value("width").toDouble(), width);
    QCOMPARE(stored.value("height").toDouble(), height);
    QCOMPARE(stored.value("opacity").toDouble(), opacity);
    QVERIFY(stored.value("asset_id").isNull());
    QCOMPARE(stored.value("style").toMap(), QVariantMap{});
}

void TestBoardStore::create_board_from_templates() {
    InspirationBoardRepository repo(IN_MEMORY);
    // An unknown template id is no error: the board is created without cards and with an empty
    // template_type. The name is trimmed before it is stored.
    const QString blank = repo.create_board("  空白  ", "no-such-template");
    QCOMPARE(repo.board(blank)->value("name").toString(), QString("空白"));
    QCOMPARE(repo.board(blank)->value("template_type").toString(), QString());
    QCOMPARE(repo.items(blank).size(), 0);

    const QString trend = repo.create_board("趋势", "builtin-trend-research");
    QCOMPARE(repo.board(trend)->value("template_type").toString(), QString("trend_research"));
    const auto cards = repo.items(trend);
    QCOMPARE(cards.size(), 12);
    // The cards are stacked in the order the template lists them, from 0 to 11.
    for (int i = 0; i < cards.size(); ++i) QCOMPARE(cards[i].value("z_index").toDouble(), double(i));
    QCOMPARE(cards[0].value("title").toString(), QString("趋势研究"));
    QCOMPARE(cards[5].value("x").toDouble(), 40.0 + 1 * 430);  // fifth column: i = 4
    // Card 0 is the heading, so card 5 is the column with i = 4. With three columns to a row that
    // is the second place in the second row: x = 40 + 430 = 470 and y = 170 + 300 = 470.
    QCOMPARE(cards[5].value("y").toDouble(), 170.0 + 1 * 300);
    // This opacity lies inside the card's style map and is separate from the card's own opacity
    // field.
    QCOMPARE(cards[1].value("style").toMap().value("opacity").toDouble(), 0.55);
    QCOMPARE(cards[11].value("item_type").toString(), QString("color"));
    QCOMPARE(repo.create_board("二", "builtin-series-plan").isEmpty(), false);
    // Nothing is pinned here, so the board just created leads the list and first() finds it.
    QCOMPARE(repo.items(repo.boards().first().value("id").toString()).size(), 13);
    const QString comp = repo.create_board("三", "builtin-competitor-analysis");
    QCOMPARE(repo.items(comp).size(), 12);
    QCOMPARE(repo.boards().first().value("item_count").toLongLong(), 12);
}

void TestBoardStore::create_board_validation() {
    InspirationBoardRepository repo(IN_MEMORY);
    try {
        // Spaces alone count as an empty name, because the name is trimmed before the check.
        repo.create_board("   ");
        QFAIL("empty name accepted");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), QString("灵感板名称不能为空。"));
    }
    try {
        repo.create_board("a", {}, "poster");
        QFAIL("canvas accepted");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), QString("不支持的画布类型。"));
    }
}

// A new pin gets one more than the highest pin_order in use, and at most three boards may be
// pinned. The first three boards take 1, 2 and 3, and the fourth is refused.
void TestBoardStore::pinning_and_its_limit() {
    InspirationBoardRepository repo(IN_MEMORY);
    QStringList ids;
    for (int i = 0; i < 4; ++i) ids << repo.create_board(QString("板%1").arg(i));
    const QString updated = repo.board(ids[0])->value("updated_at").toString();
    for (int i = 0; i < 3; ++i) repo.set_board_pinned(ids[i], true);
    // Pinning is not an edit of the board, so it must leave updated_at alone.
    QCOMPARE(repo.board(ids[0])->value("updated_at").toString(), updated);
    try {
        repo.set_board_pinned(ids[3], true);
        QFAIL("fourth pin accepted");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), PIN_LIMIT_MESSAGE);
    }
    // A second pin must not hand out a new number. If it gave this board 4, the pin of ids[3]
    // below would receive 5 instead of the expected 4.
    repo.set_board_pinned(ids[2], true);  // already pinned: nothing changes
    repo.set_board_pinned(ids[0], false);
    QCOMPARE(repo.board(ids[0])->value("pin_order").toLongLong(), 0);
    repo.set_board_pinned(ids[3], true);
    // With ids[0] unpinned, the orders 2 and 3 remain, so the next one is 3 + 1 = 4. The freed 1
    // is not used again.
    QCOMPARE(repo.board(ids[3])->value("pin_order").toLongLong(), 4);
    // Three boards are pinned at this point, so one has to be released before ids[0] can return.
    // It comes back behind the others with 4 + 1 = 5, not at its former place.
    repo.set_board_pinned(ids[1], false);
    repo.set_board_pinned(ids[0], true);
    QCOMPARE(repo.board(ids[0])->value("pin_order").toLongLong(), 5);
    repo.trash_board(ids[3]);
    try {
        repo.set_board_pinned(ids[3], true);
        QFAIL("trashed board pinned");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), QString("回收站中的灵感板不能置顶。"));
    }
    try {
        repo.set_board_pinned("nope", true);
        QFAIL("missing board pinned");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), QString("灵感板不存在。"));
    }
}

void TestBoardStore::board_views_order() {
    InspirationBoardRepository repo(IN_MEMORY);
    QStringList ids;
    for (int i = 0; i < 5; ++i) {
        ids << repo.create_board(QString("板%1").arg(i));
        // Gives each board a distinct timestamp; with equal times the expected order below would
        // not be determined.
        QTest::qWait(2);
    }
    repo.set_board_pinned(ids[3], true);
    repo.set_board_pinned(ids[1], true);
    QStringList all;
    for (const auto& b : repo.boards("all")) all << b.value("id").toString();
    // Pinned boards come first in the order they were pinned, 3 and then 1. The rest follow from
    // newest to oldest: 4, 2, 0.
    QCOMPARE(all, QStringList({ids[3], ids[1], ids[4], ids[2], ids[0]}));
    repo.update_board(ids[0], {{"notes", "x"}});
    // The oldest board moves to the front of the recent view because the change of its notes
    // renewed updated_at.
    QCOMPARE(repo.boards("recent").first().value("id").toString(), ids[0]);
    QCOMPARE(repo.boards("trash").size(), 0);
}

// Moving a board to the trash also removes its pin, and restoring it does not bring the pin back.
void TestBoardStore::trash_and_restore() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString a = repo.create_board("a");
    const QString b = repo.create_board("b");
    repo.set_board_pinned(a, true);
    repo.trash_board(a);
    repo.trash_board(b);
    QCOMPARE(repo.board(a)->value("pinned").toLongLong(), 0);
    // With false as second argument, board() treats a trashed board as not found; the call without
    // it still returns the row.
    QVERIFY(!repo.board(a, false).has_value());
    QCOMPARE(repo.boards("trash").size(), 2);
    repo.restore_board(a);
    QCOMPARE(repo.board(a)->value("pinned").toLongLong(), 0);
    // The return value counts the boards restored by this call. Board a is already back, so just b
    // is counted.
    QCOMPARE(repo.restore_all_from_trash(), 1);
    QCOMPARE(repo.boards().size(), 2);
}

void TestBoardStore::update_board_writes_allowed_columns() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString id = repo.create_board("a");
    const QString before = repo.board(id)->value("updated_at").toString();
    QTest::qWait(2);
    // Keys outside the allowed columns are skipped without an error, so is_deleted, id and the key
    // holding SQL text have no effect. Column names cannot be bound as statement parameters, so
    // they have to be matched against known names before they enter the SQL.
    repo.update_board(id, {{"name", " 新名 "},
                           {"viewport_scale", 2.5},
                           {"is_deleted", 1},
                           {"id", "hijack"},
                           {"name; DROP TABLE boards", 1}});
    const auto b = repo.board(id);
    // Unlike create_board, this call stores the name as given, outer spaces included.
    QCOMPARE(b->value("name").toString(), QString(" 新名 "));
    QCOMPARE(b->value("viewport_scale").toDouble(), 2.5);
    QCOMPARE(b->value("is_deleted").toLongLong(), 0);
    QVERIFY(b->value("updated_at").toString() > before);
    // An unknown board id does nothing and does not throw.
    repo.update_board("missing", {{"name", "x"}});
}

void TestBoardStore::add_items_z_order_and_groups() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString board = repo.create_board("a");
    repo.add_item(board, {{"id", "todo-1"}, {"item_type", "todo"}});
    // The first card has no z_index and goes one above the current top, 0 + 1 = 1, while the
    // second keeps its explicit 50. The returned ids follow the order of the input.
    const QStringList ids =
        repo.add_items(board, {QVariantMap{{"item_type", "asset_image"}, {"asset_id", 7}, {"group_id", "g1"}},
                               QVariantMap{{"item_type", "asset_image"}, {"asset_id", 8}, {"z_index", 50}}});
    QCOMPARE(ids.size(), 2);
    const auto cards = repo.items(board);
    QCOMPARE(cards[0].value("id").toString(), QString("todo-1"));
    QCOMPARE(cards[1].value("id").toString(), ids[0]);
    QCOMPARE(cards[1].value("z_index").toDouble(), 1.0);
    QCOMPARE(cards[1].value("asset_id").toLongLong(), 7);
    QCOMPARE(cards[1].value("group_id").toString(), QString("g1"));
    QCOMPARE(cards[2].value("z_index").toDouble(), 50.0);
    try {
        // The second card would be valid by itself. The batch is refused as a whole, and the count
        // at the end shows that neither card was stored.
        repo.add_items(board, {QVariantMap{{"item_type", "poster"}}, QVariantMap{}});
        QFAIL("unknown kind accepted");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), QString("不支持的卡片类型。"));
    }
    try {
        repo.add_item("no-board", {});
        QFAIL("missing board accepted");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), QString("灵感板不存在。"));
    }
    QCOMPARE(repo.items(board).size(), 3);
}

// A group belongs to the board that first used its id. Another board cannot take the same id, even
// for cards of its own.
void TestBoardStore::group_owned_by_other_board_is_refused() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString a = repo.create_board("a");
    const QString b = repo.create_board("b");
    repo.add_item(a, {{"group_id", "g"}});
    try {
        repo.replace_items(b, {QVariantMap{{"group_id", "g"}}});
        QFAIL("foreign group accepted");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), QString("群组 ID 已属于其他灵感板：g"));
    }
}

void TestBoardStore::update_item_writes_unchanged() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString board = repo.create_board("a");
    const QString id = repo.add_item(board, {{"item_type", "url"}, {"group_id", "g"}});
    // Values are stored as given here: a width of 10 and an opacity of 3 stay, while add_item
    // would turn them into 40 and 1. The board_id key is ignored, so the card is still found on
    // its board, and the new group g2 can be used at once.
    repo.update_item(id, {{"width", 10},
                          {"opacity", 3},
                          {"structured_data", QVariantMap{{"k", "v"}}},
                          {"board_id", "other"},
                          {"group_id", "g2"}});
    auto card = repo.items(board).first();
    QCOMPARE(card.value("width").toDouble(), 10.0);
    QCOMPARE(card.value("opacity").toDouble(), 3.0);
    QCOMPARE(structured(card).value("k").toString(), QString("v"));
    QCOMPARE(card.value("group_id").toString(), QString("g2"));
    // An empty group clears the card's group instead of failing on the foreign key.
    repo.update_item(id, {{"group_id", ""}});
    QVERIFY(repo.items(board).first().value("group_id").isNull());
    QVERIFY_THROWS_EXCEPTION(BoardValidationError, repo.update_item(id, {{"source_url", "file:///etc/passwd"}}));
    try {
        // Changing the group of an unknown card is an error, whereas the plain column update on
        // the last line of this test does nothing for an unknown id.
        repo.update_item("nope", {{"group_id", "g"}});
        QFAIL("missing card accepted");
    } catch (const BoardValidationError& e) {
        QCOMPARE(e.message(), QString("灵感板卡片不存在。"));
    }
    repo.update_item("nope", {{"x", 1}});
}

// Saving an empty list is a real save: it deletes the cards, removes the groups that no card uses
// any more and renews the board's updated_at.
void TestBoardStore::replace_items_with_empty_list() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString board = repo.create_board("a");
    repo.replace_items(board, {QVariantMap{{"group_id", "g1"}}, QVariantMap{{"group_id", "g2"}}});
    auto c = repo.connect();
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM board_item_groups").getInt(), 2);
    const QString before = repo.board(board)->value("updated_at").toString();
    QTest::qWait(2);
    repo.replace_items(board, {});
    QCOMPARE(repo.items(board).size(), 0);
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM board_item_groups").getInt(), 0);
    QVERIFY(repo.board(board)->value("updated_at").toString() > before);
}

void TestBoardStore::duplicate_id_leaves_board_unchanged() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString board = repo.create_board("a");
    repo.replace_items(board, {QVariantMap{{"id", "keep"}, {"title", "原"}}});
    // The repeated id is found during validation, so this fails with the store's own exception and
    // not with SQLite's.
    QVERIFY_THROWS_EXCEPTION(BoardValidationError,
                             repo.replace_items(board, {QVariantMap{{"id", "x"}}, QVariantMap{{"id", "x"}}}));
    // A card id used on another board fails at the engine and rolls the whole save back.
    const QString other = repo.create_board("b");
    // Card ids are unique across all boards. The unused id y comes first in the list, so an empty
    // board afterwards shows that a card which could have been stored did not remain either.
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception,
                             repo.replace_items(other, {QVariantMap{{"id", "y"}}, QVariantMap{{"id", "keep"}}}));
    QCOMPARE(repo.items(board).size(), 1);
    QCOMPARE(repo.items(board).first().value("title").toString(), QString("原"));
    QCOMPARE(repo.items(other).size(), 0);
}

void TestBoardStore::duplicate_board_remaps_columns_and_groups() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString board = repo.create_board("原板", {}, "a4_portrait", 800, 600);
    // The notes are saved without container_id; the link to the column is filled in from child_ids
    // during the save.
    repo.replace_items(board, {QVariantMap{{"id", "col"},
                                           {"item_type", "column"},
                                           {"structured_data", QVariantMap{{"child_ids", QVariantList{"n1", "n2"}}}}},
                               QVariantMap{{"id", "n1"}, {"group_id", "g"}, {"attachment_path", "a.png"}},
                               QVariantMap{{"id", "n2"}, {"group_id", "g"}}});
    const QString copy = repo.duplicate_board(board);
    const auto b = repo.board(copy);
    QCOMPARE(b->value("name").toString(), QString("原板 副本"));
    QCOMPARE(b->value("canvas_type").toString(), QString("a4_portrait"));
    QCOMPARE(b->value("canvas_width").toDouble(), 800.0);
    const auto cards = repo.items(copy);
    QCOMPARE(cards.size(), 3);
    const QString col = cards[0].value("id").toString();
    QVERIFY(col != "col");
    // The copied cards have new ids, so child_ids must be translated to them in the same order.
    // Otherwise the copied column would point at cards of the original board.
    QCOMPARE(ids_of(structured(cards[0]).value("child_ids")),
             QStringList({cards[1].value("id").toString(), cards[2].value("id").toString()}));
    QCOMPARE(structured(cards[1]).value("container_id").toString(), col);
    QCOMPARE(structured(cards[2]).value("container_id").toString(), col);
    const QString group = cards[1].value("group_id").toString();
    // The length is 6 for "group-" plus 32 for a generated id. Both notes shared one group, so
    // both copies must share one new group.
    QVERIFY(group.startsWith("group-") && group.size() == 38);
    QCOMPARE(cards[2].value("group_id").toString(), group);
    // The copy refers to the same attachment path as the original.
    QCOMPARE(cards[1].value("attachment_path").toString(), QString("a.png"));
    QVERIFY_THROWS_EXCEPTION(BoardValidationError, repo.duplicate_board("missing"));
}

void TestBoardStore::failed_duplicate_leaves_no_copy() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString board = repo.create_board("原板");
    repo.replace_items(board, {QVariantMap{{"id", "n1"}, {"group_id", "g"}}, QVariantMap{{"id", "n2"}}});
    // Set after the source board is saved. The hook throws once the copy has been written but
    // before it is committed, so the rollback has to remove all of it.
    repo.set_fault_hook([](const QString& point) {
        if (point == "duplicate:before_commit") throw IoError("磁盘已满");
    });
    QVERIFY_THROWS_EXCEPTION(IoError, repo.duplicate_board(board));
    auto c = repo.connect();
    // The counts run over whole tables and must equal the source board alone: one board, two cards
    // and one group.
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM boards").getInt(), 1);
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM board_items").getInt(), 2);
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM board_item_groups").getInt(), 1);
}

// Each step is an operation, a card id and an optional value, separated by spaces. A step with
// nothing after the id, such as "attach n2 ", gives an empty value and clears the field. Steps
// build on one another, so their order within a row matters.
void TestBoardStore::incremental_saves_match_full_rewrite_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("moves") << QStringList{"move n1", "move n1", "move c", "move t"};
    QTest::newRow("adds and deletes") << QStringList{"add n9", "delete n2", "add n2", "delete n9"};
    QTest::newRow("reorders") << QStringList{"raise n1", "raise c", "raise n1"};
    // The notes in the editor's list go on naming c after it is deleted. Removing and adding c
    // therefore changes their stored links although no step edits them, so a partial save has to
    // compare normalised cards.
    QTest::newRow("columns") << QStringList{"join n3", "leave n1", "delete c", "add c"};
    QTest::newRow("attachments") << QStringList{"attach n3 b.png", "attach n3 c.png", "attach n2 ", "move n3"};
    QTest::newRow("texts and groups") << QStringList{"title n1 新标题", "group n2 g2", "group n1 ", "group n2 "};
    QTest::newRow("equal stacking")
        << QStringList{"tie n1 n2", "move n3", "move n1", "tie n1 n3", "untie n1", "sink n4", "move n4", "move c"};
    QTest::newRow("written elsewhere")
        << QStringList{"outside-update n1", "outside-add", "move n2", "outside-replace", "move n3"};
    QTest::newRow("failed write") << QStringList{"fail", "move n1", "fail", "delete n1"};
}

void TestBoardStore::incremental_saves_match_full_rewrite() {
    QFETCH(QStringList, steps);
    // Two stores take the same saves: one through what it last wrote, one as full rewrites.
    InspirationBoardRepository partial(IN_MEMORY);
    InspirationBoardRepository full(IN_MEMORY);
    const QString board = partial.create_board("a");
    const QString other = full.create_board("a");
    partial.replace_items(board, editor_board());
    full.replace_items(other, editor_board());
    // A card id the partial store holds on another board: a save naming it fails at the engine.
    partial.add_item(partial.create_board("b"), {{"id", "taken"}});

    // The editor works on the cards as read back, as the board page does.
    BoardItemsWritten written;
    QVariantList cards;
    const QList<QVariantMap> loaded = partial.items(board);
    for (const QVariantMap& card : loaded) cards << card;
    // Fills the record from the loaded cards, so that the very first save can already skip
    // unchanged rows.
    InspirationBoardRepository::remember_items(board, loaded, written);

    int added = 0;
    for (const QString& step : steps) {
        const QStringList words = step.split(' ');
        const QString op = words[0];
        const QString id = words.value(1);
        const QString value = words.mid(2).join(' ');
        if (op == "move") {
            // The offset differs from the old position each time, so every move gives a row that
            // has to be written.
            edit_card(cards, id, [](QVariantMap& card) { card.insert("x", card.value("x").toDouble() + 15); });
        } else if (op == "add") {
            // Top plus one puts the new card above the rest, and y grows by 40 with each addition
            // so that added cards differ. An id of c makes a column, which lets a row delete and
            // restore the column.
            QVariantMap card{{"id", id}, {"item_type", id == "c" ? "column" : "note"}, {"z_index", top_z(cards) + 1},
                             {"y", 40.0 * ++added}};
            cards << card;
        } else if (op == "delete") {
            cards.removeAt(index_of_card(cards, id));
        } else if (op == "raise") {
            // The card is taken out before top_z runs, so its own height does not count. In the
            // row "raise n1, raise c, raise n1", the values given are 6, 7 and 8.
            QVariantMap card = cards.takeAt(index_of_card(cards, id)).toMap();
            card.insert("z_index", top_z(cards) + 1);
            cards << card;
        } else if (op == "join" || op == "leave") {
            set_membership(cards, id, op == "join");
        } else if (op == "attach") {
            edit_card(cards, id, [&](QVariantMap& card) { card.insert("attachment_path", value); });
        } else if (op == "title") {
            edit_card(cards, id, [&](QVariantMap& card) { card.insert("title", value); });
        } else if (op == "group") {
            edit_card(cards, id, [&](QVariantMap& card) { card.insert("group_id", value); });
        } else if (op == "tie") {
            // The card named second takes the z_index of the first: "tie n1 n2" lowers n2 from 2
            // to 1. With equal values, a save that rewrites one of the two must still read back in
            // the order a full rewrite gives.
            const double z = cards[index_of_card(cards, id)].toMap().value("z_index").toDouble();
            edit_card(cards, words[2], [z](QVariantMap& card) { card.insert("z_index", z); });
        } else if (op == "sink") {
            // Below every other card while the list keeps it where it was.
            edit_card(cards, id, [](QVariantMap& card) { card.insert("z_index", -1.0); });
        } else if (op == "untie") {
            // Half a step is enough to separate tied cards without passing the one below: n1 goes
            // from 1 to 0.5, still above c at 0.
            edit_card(cards, id, [](QVariantMap& card) { card.insert("z_index", card.value("z_index").toDouble() - 0.5); });
        } else if (op == "outside-update") {
            // The outside steps write to the partial store without passing the record, which is
            // then out of date. The save at the end of the step must notice this and still make
            // the board match the editor's list.
            partial.update_item(id, {{"title", "别处改的"}, {"x", 999}});
        } else if (op == "outside-add") {
            // The editor's list does not know this card or its group, so the next save has to
            // remove both.
            partial.add_items(board, {QVariantMap{{"id", "stranger"}, {"group_id", "g9"}}});
        } else if (op == "outside-replace") {
            partial.replace_items(board, {QVariantMap{{"id", "lone"}}, QVariantMap{{"id", "n1"}, {"title", "旧"}}});
        } else if (op == "fail") {
            QVariantList refused = cards;
            // The id is in use on the partial store's other board, so the insert breaks the
            // primary key. The changed title of n2 in the same save must then be rolled back with
            // it.
            refused << QVariantMap{{"id", "taken"}, {"z_index", top_z(cards) + 1}};
            edit_card(refused, "n2", [](QVariantMap& card) { card.insert("title", "不该写入"); });
            QVERIFY_THROWS_EXCEPTION(SQLite::Exception, partial.replace_items(board, refused, &written));
            QCOMPARE(stored_cards(partial, board), stored_cards(full, other));
            // Skips the regular saves, so cards is still what was last stored. The following step
            // saves with the same record and would go wrong if the failed save had left its rows
            // in it.
            continue;
        } else {
            QFAIL(qPrintable(step));
        }
        partial.replace_items(board, cards, &written);
        // The cards were read from the partial store and carry that board's board_id. The board
        // named in the call has to decide where they go, not the value inside the card.
        full.replace_items(other, cards);
        QCOMPARE(stored_cards(partial, board), stored_cards(full, other));
        QCOMPARE(stored_groups(partial, board), stored_groups(full, other));
        // The record must hold one row per card, which means that entries of deleted cards are
        // dropped.
        QCOMPARE(written.rows.size(), cards.size());
    }
}

// updated_at on each card serves as the trace of a write: a row that the save skipped keeps the
// time of the first save.
void TestBoardStore::incremental_save_leaves_unchanged_rows() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString board = repo.create_board("a");
    repo.replace_items(board, editor_board());
    QVariantList cards;
    const QList<QVariantMap> loaded = repo.items(board);
    for (const QVariantMap& card : loaded) cards << card;
    BoardItemsWritten written;
    InspirationBoardRepository::remember_items(board, loaded, written);
    // Without a pause, a rewritten row could receive the same timestamp as before and go
    // unnoticed.
    QTest::qWait(2);
    edit_card(cards, "n3", [](QVariantMap& card) { card.insert("y", 77.0); });
    repo.replace_items(board, cards, &written);
    QStringList rewritten;
    const QList<QVariantMap> after = repo.items(board);
    // The edit changes y and not the stacking, so both lists have the same order and position i is
    // the same card in each.
    for (int i = 0; i < after.size(); ++i)
        if (after[i].value("updated_at") != loaded[i].value("updated_at")) rewritten << after[i].value("id").toString();
    QCOMPARE(rewritten, QStringList{"n3"});
    // The board's own time must advance even though a single card was written.
    QVERIFY(repo.board(board)->value("updated_at").toString() > loaded[0].value("updated_at").toString());
    // Another board's record of what was written is no guide: that save rewrites everything.
    const QString copy = repo.create_board("b");
    // New ids are needed because the cards of the first board still occupy the old ones, and card
    // ids are unique across boards.
    QVariantList fresh;
    for (int i = 0; i < cards.size(); ++i)
        fresh << QVariantMap{{"id", QStringLiteral("f%1").arg(i)}, {"z_index", double(i)}};
    repo.replace_items(copy, fresh, &written);
    // After the save the record describes the new board, and the last check makes sure that the
    // first board lost none of its cards.
    QCOMPARE(written.board_id, copy);
    QCOMPARE(repo.items(copy).size(), cards.size());
    QCOMPARE(repo.items(board).size(), cards.size());
}

// The guiless form starts the tests without a window system. The moc file included after it is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBoardStore)
#include "tst_board_store.moc"
