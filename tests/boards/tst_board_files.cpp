/*
 * Checks what InspirationBoardRepository does on disk: copying, discarding and permanently
 * deleting attachments, recovery snapshots, settings, zip backups, CSV lists and the opening of a
 * store. Tests set up their own data, either in a Store over a temporary folder or in an in-memory
 * repository, then compare return values, exact error messages and the files left behind. Failures
 * are provoked through a fault hook that the repository calls with a named point; the test's
 * lambda throws there, turns the store read-only or changes a file. Checks after a failure look at
 * both the folder and the database, because the two must stay in step.
 */
#include <QTest>

#include <SQLiteCpp/Database.h>

#include "boards/inspiration_boards.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "core/zip.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Gives a test a repository on a real file plus shortcuts to its attachment folder. The order of
// the fields matters: root is built before the repository that needs its path and destroyed after
// it, so the folder object outlives the open database.
struct Store {
    test::TempDataRoot root;
    std::unique_ptr<InspirationBoardRepository> repo;
    Store() { repo = std::make_unique<InspirationBoardRepository>(root.file("boards/inspiration_boards.db")); }
    QString attachments() const { return repo->attachments_dir(); }
    QString attachment(const QString& name) const { return QDir(attachments()).filePath(name); }
    // A file in the attachment folder under a fixed name, as the editor would have copied it.
    QString put(const QString& name, const QByteArray& bytes = "image bytes") {
        // Only the file is written, with no database row, so it stays unreferenced until a card on
        // some board names it.
        test::write_file(attachment(name), bytes);
        return name;
    }
    // Cards are stored before the board is trashed, so a trashed board still carries its
    // attachment references.
    QString board_with(const QString& name, const QVariantList& cards, bool trashed) {
        const QString id = repo->create_board(name);
        repo->replace_items(id, cards);
        if (trashed) repo->trash_board(id);
        return id;
    }
    // Matches the working folders of both single deletion (.board-delete-) and trash emptying
    // (.board-empty-). QDir::Hidden is needed because a leading dot hides them on Unix.
    QStringList staging_folders() const {
        return QDir(attachments()).entryList({".board-*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // Folders are left out, so staging folders never show up here, while QDir::Hidden makes a
    // leftover dot file fail the comparison. QDir sorts by name by default, which lets tests
    // compare against an ordered list.
    QStringList visible_files() const { return QDir(attachments()).entryList(QDir::Files | QDir::Hidden); }
};

QVariantMap image_card(const QString& attachment) {
    return {{"item_type", "external_image"}, {"attachment_path", attachment}};
}

// Runs f and returns the message of the exception type E, which callers must spell out because it
// cannot be deduced. Another exception type passes through and fails the test; no exception gives
// "(no error)", which matches none of the expected texts.
template <class E>
QString message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

}  // namespace

class TestBoardFiles : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the private slots in declaration order. A slot named after a test with _data
    // added is not a test itself: it fills the table first, and the test then runs once per row.
    void copy_names_data();
    void copy_names();
    void copy_with_missing_source_writes_nothing();
    void copy_failure_on_third_file_leaves_nothing();
    void attachment_walk();
    void discard_keeps_referenced_and_stops_on_unsafe_names();
    void snapshots_keep_twelve();
    void settings_round_trip();
    void backup_bundle_entries_and_manifest();
    void backup_bundle_of_read_only_and_memory_stores();
    void backup_failure_keeps_older_bundle();
    void backup_of_changed_file_fails_verification();
    void main_window_store_opening();
    void csv_golden_file();
    void csv_header_only_and_unknown_kind();
    void deletion_summary();
    void shared_attachment_survives_deletion();
    void delete_refuses_live_board();
    void delete_stops_on_missing_or_unsafe_attachment_data();
    void delete_stops_on_missing_or_unsafe_attachment();
    void failure_before_commit_keeps_every_file_data();
    void failure_before_commit_keeps_every_file();
    void failed_put_back_names_staging_folder();
    void empty_trash_deletes_shared_file_once();
    void empty_trash_of_empty_trash();
    void leftover_staging_folders_are_recovered_at_open();
};

// The stored name keeps only the last suffix, in lower case, so a.tar.GZ ends in .gz. A name
// without a suffix gets .bin, and so does .photo, whose only dot is the leading one.
void TestBoardFiles::copy_names_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("capital suffix") << "Photo.JPG"
                                    << ".jpg";
    QTest::newRow("no suffix") << "photo"
                               << ".bin";
    QTest::newRow("hidden file") << ".photo"
                                 << ".bin";
    QTest::newRow("two suffixes") << "a.tar.GZ"
                                  << ".gz";
}

void TestBoardFiles::copy_names() {
    QFETCH(QString, source);
    QFETCH(QString, suffix);
    Store s;
    // The size is 17 bytes over three MiB, so a block-wise copy that lost its last partial block
    // would fail the byte comparison below.
    const QString path = test::write_file(s.root.file("in/" + source), QByteArray(3 * 1048576 + 17, 'x'));
    const QString name = s.repo->copy_attachment(path);
    // The stored name is 32 lower-case hex digits plus the suffix and holds nothing of the source
    // name. The suffix is escaped so that its dot matches only a dot.
    QVERIFY(QRegularExpression("^[0-9a-f]{32}" + QRegularExpression::escape(suffix) + "$").match(name).hasMatch());
    QCOMPARE(test::read_file(s.attachment(name)), test::read_file(path));
    QCOMPARE(s.visible_files(), QStringList{name});
}

void TestBoardFiles::copy_with_missing_source_writes_nothing() {
    Store s;
    const QString a = test::write_file(s.root.file("in/a.png"), "a");
    const QString missing = s.root.file("in/missing.png");
    // The missing file sits between two valid entries, so the empty folder afterwards shows that
    // the valid one before it was not left behind either.
    QCOMPARE(message_of<BoardValidationError>([&] {
                 s.repo->copy_attachments({a, missing, a});
             }),
             "外部图片不存在：" + missing);
    QVERIFY(s.visible_files().isEmpty());
    QVERIFY(s.repo->copy_attachments({}).isEmpty());
    // The source exists, so only the read-only mode can be the cause of the refusal.
    s.repo->set_writable(false);
    QVERIFY_THROWS_EXCEPTION(BoardReadOnlyError, s.repo->copy_attachments({a}));
}

void TestBoardFiles::copy_failure_on_third_file_leaves_nothing() {
    Store s;
    QStringList sources;
    for (const char* n : {"a.png", "b.png", "c.png"}) sources << test::write_file(s.root.file(QString("in/") + n), n);
    // The number in the point is a zero-based index: 2 is the third file, reached when a.png and
    // b.png have already been dealt with. Their copies must be gone afterwards, since a batch is
    // stored whole or not at all.
    s.repo->set_fault_hook([](const QString& point) {
        if (point == "copy_attachment:2") throw IoError("磁盘已满");
    });
    QCOMPARE(message_of<BoardError>([&] { s.repo->copy_attachments(sources); }),
             QString("图片附件写入失败，本批次已回滚：磁盘已满"));
    QVERIFY2(s.visible_files().isEmpty(), qPrintable(s.visible_files().join(",")));
    for (const QString& src : sources) QVERIFY(QFileInfo::exists(src));
    // An empty hook switches the fault off. The same repository must then accept the same sources,
    // so the failed batch leaves no state that blocks a retry.
    s.repo->set_fault_hook({});
    QCOMPARE(s.repo->copy_attachments(sources).size(), 3);
}

void TestBoardFiles::attachment_walk() {
    // Paths are found at the top level, in maps nested inside lists, and in a list of plain
    // strings under attachment_paths. " A.png " is trimmed and the blank entry dropped. The note
    // whose value merely reads "attachment_path" adds nothing, because keys decide and not values.
    const QVariantMap card{
        {"attachment_path", " A.png "},
        {"structured_data", QVariantMap{{"material_images", QVariantList{QVariantMap{{"attachment_path", "B.png"}},
                                                                         QVariantMap{{"asset_id", 12}}}},
                                        {"attachment_paths", QVariantList{"C.png", "  "}},
                                        {"note", "attachment_path"}}}};
    QCOMPARE(InspirationBoardRepository::item_attachment_paths(card), QSet<QString>({"A.png", "B.png", "C.png"}));
}

void TestBoardFiles::discard_keeps_referenced_and_stops_on_unsafe_names() {
    Store s;
    s.put("kept.png");
    s.put("loose.png");
    // The only reference comes from a trashed board. It still protects the file, since a trashed
    // board has not been deleted yet.
    s.board_with("回收站里的板", {image_card("kept.png")}, true);
    const QString outside = test::write_file(s.root.file("boards/outside.png"), "x");
    // Besides the referenced and the loose file, the list holds a name with no file, an empty
    // string and a duplicate. None of these raises an error, and only loose.png disappears.
    s.repo->discard_unreferenced_attachments({"kept.png", "loose.png", "gone.png", "", "loose.png"});
    QCOMPARE(s.visible_files(), QStringList{"kept.png"});
    QCOMPARE(s.repo->attachment_reference_count("kept.png"), 1);
    // A name that leads out of the attachment folder is an error rather than something to skip,
    // and the file it points to stays.
    QCOMPARE(message_of<BoardValidationError>([&] { s.repo->discard_unreferenced_attachments({"../outside.png"}); }),
             QString("附件路径不安全，已停止清理：../outside.png"));
    QVERIFY(QFileInfo::exists(outside));
    // The absolute path of an existing file is refused in the same way as a relative one that
    // climbs out.
    QVERIFY_THROWS_EXCEPTION(BoardValidationError, s.repo->discard_unreferenced_attachments({outside}));
    QVERIFY(QFileInfo::exists(outside));
}

void TestBoardFiles::snapshots_keep_twelve() {
    Store s;
    const QString a = s.repo->create_board("a");
    const QString b = s.repo->create_board("b");
    s.repo->replace_items(a, {QVariantMap{{"title", "卡"}}});
    // This snapshot is older than all of board a's. If the limit were counted over all boards
    // together, it would be the first to go.
    s.repo->create_recovery_snapshot(b);
    QStringList ids;
    // Thirteen snapshots are taken for one board, one over the limit of twelve, so ids[0] is
    // dropped and ids[1] to ids[12] remain. Only the last, i == 12, is created as clean.
    for (int i = 0; i < 13; ++i) ids << s.repo->create_recovery_snapshot(a, std::nullopt, i == 12);
    auto c = s.repo->connect();
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM board_recovery_snapshots WHERE board_id = '" + a.toStdString() + "'")
                 .getInt(),
             12);
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM board_recovery_snapshots WHERE id = '" + ids[0].toStdString() + "'")
                 .getInt(),
             0);
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM board_recovery_snapshots WHERE board_id = '" + b.toStdString() + "'")
                 .getInt(),
             1);
    const auto latest = s.repo->latest_recovery_snapshot(a);
    QCOMPARE(latest->value("id").toString(), ids[11]);  // the clean newest one is skipped
    const QVariantMap payload = latest->value("payload").toMap();
    QCOMPARE(payload.value("board").toMap().value("name").toString(), QString("a"));
    QCOMPARE(payload.value("items").toList().first().toMap().value("title").toString(), QString("卡"));
    // Passing false lifts the filter on clean snapshots, so the newest one of all is returned.
    QCOMPARE(s.repo->latest_recovery_snapshot(a, false)->value("id").toString(), ids[12]);
    // Afterwards no unclean snapshot of the board is left, so the default lookup finds nothing
    // although the rows were there a moment ago.
    s.repo->mark_recovery_clean(a);
    QVERIFY(!s.repo->latest_recovery_snapshot(a).has_value());
    // With an unknown board id the error arrives as the raw SQLite exception, not as one of the
    // board errors used elsewhere.
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception, s.repo->create_recovery_snapshot("missing", QVariantList{}));
}

void TestBoardFiles::settings_round_trip() {
    Store s;
    // Nothing is stored yet, so the caller's default comes back.
    QCOMPARE(s.repo->setting("editor_property_panel_width", 320).toInt(), 320);
    s.repo->set_setting("editor_property_panel_width", 300);
    s.repo->set_setting("editor_property_panel_width", 360);
    QCOMPARE(s.repo->setting("editor_property_panel_width", 320).toInt(), 360);
    auto c = s.repo->connect();
    // Setting the same key twice replaces its value, so one row remains.
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM board_settings").getInt(), 1);
    // Text that is not valid JSON is written behind the repository's back. Reading it must fall
    // back to the default instead of throwing.
    c->exec("UPDATE board_settings SET value_json = '{broken'");
    QCOMPARE(s.repo->setting("editor_property_panel_width", 320).toInt(), 320);
}

void TestBoardFiles::backup_bundle_entries_and_manifest() {
    Store s;
    // b.png is written before a.png, yet the bundle must list a.png first. It is also named by no
    // card, which shows that the whole folder is backed up and not just referenced files.
    s.put("b.png", "second");
    s.put("a.png", QByteArray(200000, 'a'));
    QDir().mkpath(s.attachment(".board-delete-x"));  // folders are skipped
    s.board_with("板", {image_card("a.png")}, false);
    const QString extra = test::write_file(s.root.file("lib/orvane.db"), "library");
    const QString dest = s.root.file("out/备份-完整备份.zip");
    // An extra file that does not exist is skipped without an error: missing.json appears in
    // neither the archive nor the manifest.
    const QVariantMap manifest = s.repo->backup_bundle(dest, {extra, s.root.file("lib/missing.json")});

    ZipReader zip(dest);
    const QStringList expected{"inspiration_boards.db", "inspiration-board-attachments/a.png",
                               "inspiration-board-attachments/b.png", "extra/orvane.db", "manifest.json"};
    QCOMPARE(zip.names(), expected);
    const Json stored = parse_json(zip.read("manifest.json"));
    // With sorted keys "files" would come before "version", so this check also depends on the JSON
    // type keeping the order in which keys were written.
    QCOMPARE(QString::fromStdString(stored.begin().key()), QString("version"));
    QCOMPARE(stored["version"].get<int>(), 1);
    QVERIFY(zip.read("manifest.json").endsWith("}\n"));
    QCOMPARE(stored["files"].size(), std::size_t(4));
    // The manifest describes the four entries before it in archive order and leaves itself out.
    // Size and digest are checked against the bytes read back from the archive; the digest is
    // upper-case hex.
    for (std::size_t i = 0; i < 4; ++i) {
        const QString path = QString::fromStdString(stored["files"][i]["path"].get<std::string>());
        QCOMPARE(path, expected[int(i)]);
        const QByteArray bytes = zip.read(path);
        QCOMPARE(stored["files"][i]["size"].get<qint64>(), bytes.size());
        QCOMPARE(QString::fromStdString(stored["files"][i]["sha256"].get<std::string>()), sha256_hex(bytes).toUpper());
    }
    QCOMPARE(manifest.value("files").toList().size(), 4);
    // The database copy is a whole, readable board database.
    const QString copy = s.root.file("copy.db");
    zip.extract_to("inspiration_boards.db", copy);
    QCOMPARE(open_sqlite(copy, SqliteOptions{.read_only = true})->execAndGet("SELECT name FROM boards").getString(),
             std::string("板"));
    // Neither the temporary archive beside the target nor the working folder in the system's
    // temporary directory may remain.
    QVERIFY(!QFileInfo::exists(dest + ".tmp"));
    QVERIFY(QDir::temp().entryList({"qimu-board-backup-*"}, QDir::Dirs).isEmpty());
}

void TestBoardFiles::backup_bundle_of_read_only_and_memory_stores() {
    Store s;
    s.put("a.png");
    // A backup only reads the store, so read-only mode must not block it. The three entries are
    // the database, a.png and the manifest.
    s.repo->set_writable(false);
    s.repo->backup_bundle(s.root.file("ro.zip"));
    QCOMPARE(ZipReader(s.root.file("ro.zip")).names().size(), 3);
    // An in-memory store has no attachment entries, but its database must still arrive in the
    // bundle as a file.
    InspirationBoardRepository memory(IN_MEMORY);
    memory.create_board("内存");
    memory.backup_bundle(s.root.file("mem.zip"));
    QCOMPARE(ZipReader(s.root.file("mem.zip")).names(), QStringList({"inspiration_boards.db", "manifest.json"}));
}

void TestBoardFiles::backup_failure_keeps_older_bundle() {
    Store s;
    s.put("a.png");
    const QString dest = test::write_file(s.root.file("out/old.zip"), "older bundle");
    // The fault strikes at the last step before the new archive takes the target's name. The older
    // bundle must still have its old bytes, and no temporary file may lie next to it.
    s.repo->set_fault_hook([](const QString& point) {
        if (point == "backup:before_rename") throw IoError("磁盘已满");
    });
    QVERIFY_THROWS_EXCEPTION(IoError, s.repo->backup_bundle(dest));
    QCOMPARE(test::read_file(dest), QByteArray("older bundle"));
    QCOMPARE(QDir(s.root.file("out")).entryList(QDir::Files | QDir::Hidden), QStringList{"old.zip"});
    QVERIFY(QDir::temp().entryList({"qimu-board-backup-*"}, QDir::Dirs).isEmpty());
}

void TestBoardFiles::backup_of_changed_file_fails_verification() {
    Store s;
    s.put("a.png", "before");
    const QString dest = test::write_file(s.root.file("out/old.zip"), "older bundle");
    // The attachment changes between the taking of its digest and the commit, so the archive and
    // the manifest no longer agree. The backup must fail, name the entry, and leave the older
    // bundle in place.
    s.repo->set_fault_hook([&](const QString& point) {
        if (point == "backup:before_commit") test::write_file(s.attachment("a.png"), "changed after its digest");
    });
    QCOMPARE(message_of<BoardError>([&] { s.repo->backup_bundle(dest); }),
             QString("灵感板备份包校验失败：inspiration-board-attachments/a.png"));
    QCOMPARE(test::read_file(dest), QByteArray("older bundle"));
    QCOMPARE(QDir(s.root.file("out")).entryList(QDir::Files | QDir::Hidden), QStringList{"old.zip"});
}

void TestBoardFiles::main_window_store_opening() {
    test::TempDataRoot root;
    // The variable overrides the data folder. It applies to the whole process, so it is removed
    // again once the value has been checked.
    qimu::test::put_environment("QIMU_INSPIRATION_DATA_DIR", root.file("boards").toUtf8());
    QCOMPARE(inspiration_data_dir(), root.file("boards"));
    qimu::test::remove_environment("QIMU_INSPIRATION_DATA_DIR");
    {
        auto opening = open_board_store(true, root.file("boards"));
        QVERIFY(opening.error.isEmpty());
        QCOMPARE(opening.store->database_path(), root.file("boards/inspiration_boards.db"));
        QVERIFY(opening.store->writable());
    }
    test::write_file(root.file("broken/inspiration_boards.db"), "plain text, not a database");
    for (bool writable : {true, false}) {
        auto opening = open_board_store(writable, root.file("broken"));
        QCOMPARE(opening.error, QString("灵感板数据库已损坏，请从备份恢复。"));
        QVERIFY(!opening.store->writable());
        QCOMPARE(opening.store->boards().size(), 0);
        QVERIFY(opening.store->board_template("builtin-trend-research").has_value());
    }
}

void TestBoardFiles::csv_golden_file() {
    InspirationBoardRepository repo(IN_MEMORY);
    const QString board = repo.create_board("色");
    // The first card carries a comma, quotes and a line break to exercise CSV quoting, and holds
    // both 近似潘通 and 潘通编号. The last has only 潘通编号, a null CMYK and a number as HEX. The note
    // between them is not a colour, hence the count of 2.
    repo.replace_items(
        board,
        {QVariantMap{{"id", "c1"},
                     {"item_type", "color"},
                     {"title", "焦糖, 棕"},
                     {"structured_data", QVariantMap{{"HEX", "#B98367"},
                                                     {"RGB", "185, 131, 103"},
                                                     {"近似潘通", "16-1336 TCX"},
                                                     {"潘通编号", "旧值"},
                                                     {"备注", "说\"明\"\n第二行"}}}},
         QVariantMap{{"id", "n1"}, {"item_type", "note"}, {"title", "不导出"}},
         QVariantMap{{"id", "c2"},
                     {"item_type", "color"},
                     {"title", "旧卡"},
                     {"structured_data", QVariantMap{{"潘通编号", "19-4052"}, {"CMYK", QVariant()}, {"HEX", 12.5}}}}});
    test::TempDataRoot root;
    const QString out = root.file("colors.csv");
    QCOMPARE(repo.export_csv(board, "colors", out), 2);
    // The comparison is byte for byte, so column order, quoting and line endings are all part of
    // the expected format.
    QCOMPARE(test::read_file(out), test::read_file(test::fixture("boards/colors.csv")));

    // This replaces the colour cards, so each of the next two exports finds exactly one matching
    // card. Both write over the same output path.
    repo.replace_items(
        board,
        {QVariantMap{
             {"id", "m1"},
             {"item_type", "material"},
             {"title", "头层牛皮"},
             {"structured_data",
              QVariantMap{
                  {"材料编号", "OLD-1"}, {"材质类型", "皮革"}, {"材质类别", "旧类别"}, {"单价", 88}, {"厚度", 1.2}}}},
         QVariantMap{
             {"id", "a1"}, {"item_type", "asset_image"}, {"asset_id", 42}, {"source_url", "https://example.com/x"}}});
    QCOMPARE(repo.export_csv(board, "materials", out), 1);
    QCOMPARE(test::read_file(out), test::read_file(test::fixture("boards/materials.csv")));
    QCOMPARE(repo.export_csv(board, "assets", out), 1);
    // The file starts with a UTF-8 byte order mark and ends its lines with CRLF. The card has no
    // title, which leaves an empty field between the two commas after 42.
    QCOMPARE(test::read_file(out),
             QByteArray("\xEF\xBB\xBFid,asset_id,title,source_url\r\na1,42,,https://example.com/x\r\n"));
}

void TestBoardFiles::csv_header_only_and_unknown_kind() {
    InspirationBoardRepository repo(IN_MEMORY);
    test::TempDataRoot root;
    const QString out = root.file("list.csv");
    // An unknown board is not an error here: no rows are counted, and the file still gets its mark
    // and header.
    QCOMPARE(repo.export_csv("no-board", "assets", out), 0);
    QCOMPARE(test::read_file(out), QByteArray("\xEF\xBB\xBFid,asset_id,title,source_url\r\n"));
    const QString other = root.file("hw.csv");
    // An unknown kind must be rejected before the output file is created.
    QCOMPARE(message_of<BoardValidationError>([&] { repo.export_csv("no-board", "hardware", other); }),
             QString("不支持的清单类型。"));
    QVERIFY(!QFileInfo::exists(other));
}

void TestBoardFiles::deletion_summary() {
    Store s;
    // Three cards name two distinct files: a.png twice and b.png inside structured_data, so the
    // attachment count is 2. Neither file exists on disk, which shows that the summary counts
    // references in cards, not files.
    const QString id =
        s.board_with("板",
                     {image_card("a.png"), image_card("a.png"),
                      QVariantMap{{"structured_data", QVariantMap{{"attachment_paths", QVariantList{"b.png"}}}}}},
                     true);
    const auto summary = s.repo->board_deletion_summary(id);
    QCOMPARE(summary->value("name").toString(), QString("板"));
    QCOMPARE(summary->value("is_deleted").toLongLong(), 1);
    QCOMPARE(summary->value("item_count").toLongLong(), 3);
    QCOMPARE(summary->value("attachment_count").toLongLong(), 2);
    QVERIFY(!s.repo->board_deletion_summary("missing").has_value());
}

void TestBoardFiles::shared_attachment_survives_deletion() {
    Store s;
    s.put("shared.png");
    s.put("own.png");
    const QString live = s.board_with("live", {image_card("shared.png")}, false);
    const QString gone = s.board_with("gone", {image_card("shared.png"), image_card("own.png")}, true);
    s.repo->create_recovery_snapshot(gone);
    // The result names only files that were really removed. shared.png is still used by the live
    // board, so it is kept and not reported.
    QCOMPARE(s.repo->delete_board_permanently(gone), QStringList{"own.png"});
    QCOMPARE(s.visible_files(), QStringList{"shared.png"});
    QVERIFY(!s.repo->board(gone).has_value());
    QVERIFY(s.repo->board(live).has_value());
    QVERIFY(s.staging_folders().isEmpty());
    auto c = s.repo->connect();
    // The snapshot taken of the deleted board must go with it.
    QCOMPARE(c->execAndGet("SELECT COUNT(*) FROM board_recovery_snapshots").getInt(), 0);
    // A trashed board whose only file is shared deletes nothing on disk.
    const QString second = s.board_with("second", {image_card("shared.png")}, true);
    QVERIFY(s.repo->delete_board_permanently(second).isEmpty());
    QCOMPARE(s.visible_files(), QStringList{"shared.png"});
}

void TestBoardFiles::delete_refuses_live_board() {
    Store s;
    s.put("a.png");
    const QString id = s.board_with("live", {image_card("a.png")}, false);
    QCOMPARE(message_of<BoardValidationError>([&] { s.repo->delete_board_permanently(id); }),
             QString("只有回收站中的灵感板可以彻底删除。"));
    // An unknown id gets the same message as a live board, since neither is in the trash.
    QCOMPARE(message_of<BoardValidationError>([&] { s.repo->delete_board_permanently("missing"); }),
             QString("只有回收站中的灵感板可以彻底删除。"));
    QVERIFY(s.repo->board(id).has_value());
    QCOMPARE(s.visible_files(), QStringList{"a.png"});
    // The board is live as well, so the exception type shows that read-only mode is reported ahead
    // of the trash check.
    s.repo->set_writable(false);
    QVERIFY_THROWS_EXCEPTION(BoardReadOnlyError, s.repo->delete_board_permanently(id));
    QVERIFY_THROWS_EXCEPTION(BoardReadOnlyError, s.repo->empty_trash());
}

// Each bad name is tried through single deletion and through emptying the trash, and both must
// report the same text.
void TestBoardFiles::delete_stops_on_missing_or_unsafe_attachment_data() {
    QTest::addColumn<QString>("bad_name");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("empty_trash");
    QTest::newRow("missing, single") << "missing.png"
                                     << "灵感板附件不存在，已停止删除：missing.png" << false;
    QTest::newRow("missing, trash") << "missing.png"
                                    << "灵感板附件不存在，已停止删除：missing.png" << true;
    QTest::newRow("outside, single") << "../outside.png"
                                     << "附件路径不安全，已停止删除：../outside.png" << false;
    QTest::newRow("outside, trash") << "../outside.png"
                                    << "附件路径不安全，已停止删除：../outside.png" << true;
}

void TestBoardFiles::delete_stops_on_missing_or_unsafe_attachment() {
    QFETCH(QString, bad_name);
    QFETCH(QString, message);
    QFETCH(bool, empty_trash);
    Store s;
    s.put("a.png");
    s.put("z.png");
    test::write_file(s.root.file("boards/outside.png"), "x");
    // The bad name stands between two good ones, so a deletion that had already moved a.png before
    // noticing it would have to put that file back.
    const QString id = s.board_with("gone", {image_card("a.png"), image_card(bad_name), image_card("z.png")}, true);
    QCOMPARE(message_of<BoardError>([&] {
                 if (empty_trash)
                     s.repo->empty_trash();
                 else
                     s.repo->delete_board_permanently(id);
             }),
             message);
    QCOMPARE(s.visible_files(), QStringList({"a.png", "z.png"}));
    QVERIFY(QFileInfo::exists(s.root.file("boards/outside.png")));
    // The database must be as untouched as the folder: the board is still in the trash with all
    // three cards.
    QCOMPARE(s.repo->boards("trash").size(), 1);
    QCOMPARE(s.repo->items(id).size(), 3);
    QVERIFY(s.staging_folders().isEmpty());
}

// The prefix of a point tells which operation reaches it: "delete:" belongs to a single deletion,
// "empty:" to emptying the trash. The test uses it to pick the call to make.
void TestBoardFiles::failure_before_commit_keeps_every_file_data() {
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("read_only");
    QTest::newRow("error before commit") << "delete:before_commit" << false;
    QTest::newRow("turned read-only") << "delete:before_commit" << true;
    QTest::newRow("error after staging") << "delete:staged" << false;
    QTest::newRow("trash: error before commit") << "empty:before_commit" << false;
    QTest::newRow("trash: turned read-only") << "empty:before_commit" << true;
}

void TestBoardFiles::failure_before_commit_keeps_every_file() {
    QFETCH(QString, point);
    QFETCH(bool, read_only);
    Store s;
    s.put("a.png", "A");
    s.put("b.png", "B");
    const QString id = s.board_with("gone", {image_card("a.png"), image_card("b.png")}, true);
    // The hook fires at other points too, so it ignores those. Turning the store read-only throws
    // nothing by itself; the deletion has to notice the change before it commits.
    s.repo->set_fault_hook([&](const QString& at) {
        if (at != point) return;
        if (read_only)
            s.repo->set_writable(false);
        else
            throw IoError("注入的失败");
    });
    QString message;
    // Two types are caught because a single deletion wraps the injected error in a BoardError with
    // its own text, while emptying the trash lets the IoError through unchanged.
    try {
        if (point.startsWith("empty"))
            s.repo->empty_trash();
        else
            s.repo->delete_board_permanently(id);
        QFAIL("deletion succeeded");
    } catch (const BoardError& e) {
        message = e.message();
    } catch (const IoError& e) {
        message = e.message();
    }
    if (read_only)
        QCOMPARE(message, QString("当前为只读模式，不能修改灵感板。"));
    else if (point.startsWith("delete"))
        QCOMPARE(message, QString("彻底删除失败，数据库和附件已回滚：注入的失败"));
    else
        QCOMPARE(message, QString("注入的失败"));
    // Names alone would not prove a correct restore, so the contents of a.png are compared too.
    QCOMPARE(s.visible_files(), QStringList({"a.png", "b.png"}));
    QCOMPARE(test::read_file(s.attachment("a.png")), QByteArray("A"));
    QVERIFY(s.staging_folders().isEmpty());
    QCOMPARE(s.repo->board(id)->value("is_deleted").toLongLong(), 1);
    QCOMPARE(s.repo->items(id).size(), 2);
}

void TestBoardFiles::failed_put_back_names_staging_folder() {
    Store s;
    s.put("a.png", "original");
    const QString id = s.board_with("gone", {image_card("a.png")}, true);
    s.repo->set_fault_hook([&](const QString& at) {
        if (at != "delete:before_commit") return;
        // Something took the file's place meanwhile: the staged file must not be lost.
        test::write_file(s.attachment("a.png"), "intruder");
        throw IoError("注入的失败");
    });
    const QString message = message_of<BoardError>([&] { s.repo->delete_board_permanently(id); });
    // Only the start is compared, because the rest holds the reason and the staging folder's path.
    // The path lets the user find the file that could not be put back.
    QVERIFY2(message.startsWith("彻底删除失败，数据库已回滚，但附件恢复失败：a.png: "), qPrintable(message));
    QCOMPARE(s.staging_folders().size(), 1);
    const QString folder = QDir(s.attachments()).filePath(s.staging_folders().first());
    QVERIFY(message.contains(QDir::toNativeSeparators(folder)));
    // Staged files carry a four-digit index in front of their name. The original must survive
    // here, since its old place is now taken by other content.
    QCOMPARE(test::read_file(QDir(folder).filePath("0000-a.png")), QByteArray("original"));
    QCOMPARE(s.repo->items(id).size(), 1);
}

void TestBoardFiles::empty_trash_deletes_shared_file_once() {
    Store s;
    s.put("shared.png");
    s.put("live.png");
    s.board_with("one", {image_card("shared.png")}, true);
    s.board_with("two", {image_card("shared.png"), image_card("live.png")}, true);
    s.board_with("live", {image_card("live.png")}, false);
    // The result counts boards, not files: two boards go but only one file does. shared.png is
    // named by both and must be deleted once, without the second mention failing as missing.
    // live.png stays because a live board uses it.
    QCOMPARE(s.repo->empty_trash(), 2);
    QCOMPARE(s.visible_files(), QStringList{"live.png"});
    QCOMPARE(s.repo->boards("trash").size(), 0);
    QCOMPARE(s.repo->boards("all").size(), 1);
    QVERIFY(s.staging_folders().isEmpty());
}

void TestBoardFiles::empty_trash_of_empty_trash() {
    Store s;
    s.repo->create_board("live");
    // A live board does not count, so there is nothing to do and no staging folder may be left.
    QCOMPARE(s.repo->empty_trash(), 0);
    QVERIFY(s.staging_folders().isEmpty());
}

void TestBoardFiles::leftover_staging_folders_are_recovered_at_open() {
    Store s;
    s.put("kept.png");
    s.board_with("still there", {image_card("kept.png")}, true);
    // As a crash would leave them: one deletion that never committed, one whose purge never ran.
    const QDir root(s.attachments());
    root.mkdir(".board-delete-aaaa");
    // The board still exists and names kept.png, so its deletion never took effect and the file
    // has to return under its original name, without the 0000- prefix.
    QFile::rename(s.attachment("kept.png"), root.filePath(".board-delete-aaaa/0000-kept.png"));
    // No board names orphan.png, so this stands for a deletion that did commit; the file must be
    // removed rather than restored.
    test::write_file(root.filePath(".board-empty-bbbb/000000-orphan.png"), "orphan");
    // The old repository is destroyed before the new one opens the same database. Recovery happens
    // during that opening, with no further call needed.
    s.repo.reset();
    s.repo = std::make_unique<InspirationBoardRepository>(s.root.file("boards/inspiration_boards.db"));
    QCOMPARE(s.visible_files(), QStringList{"kept.png"});
    QVERIFY(s.staging_folders().isEmpty());
}

// Provides a main without a GUI application, so the tests run without a display. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBoardFiles)
#include "tst_board_files.moc"
