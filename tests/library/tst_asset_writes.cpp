/*
 * Exercises the writing side of LibraryRepository on a temporary database with real files:
 * read-only refusals, normalising of fields, inserts, the trash, permanent deletion with its
 * rollback, and thumbnail rebuilding. Most tests build a Library, act through its repo, and check
 * the result through the repo, the file system or scalar, which has its own connection. An asset
 * must be in the trash before delete_forever accepts it. Failures in the middle of a deletion are
 * forced with a static fault hook that throws at a named step; the tests set it before the call
 * and clear it afterwards.
 */
#include <QTest>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/hashing.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "library/library_repository.h"
#include "library/thumbnail_utils.h"
#include "test_support.h"

using namespace qimu;
using IdList = QList<qint64>;
using Action = std::function<void(LibraryRepository&)>;
// Registers the function type with Qt's meta-type system, through which addColumn and QFETCH store
// and fetch it.
Q_DECLARE_METATYPE(Action)

namespace {

// Returns the first column of the first row, or an invalid QVariant when there is no row. Reading
// through a separate connection shows only what the repository has committed.
QVariant scalar(const QString& db_path, const QString& sql) {
    auto db = open_sqlite(db_path, SqliteOptions{.create = false});
    SQLite::Statement q(*db, sql.toStdString());
    if (!q.executeStep()) return {};
    return column_value(q.getColumn(0));
}

// Changes the database behind the repository's back, for states such as cleared hashes or a
// trigger that refuses deletes.
void exec(const QString& db_path, const QString& sql) {
    open_sqlite(db_path, SqliteOptions{.create = false})->exec(sql.toStdString());
}

// Member order matters: db and repo are built from root, and on destruction the repository goes
// before the folder it works in.
struct Library {
    test::TempDataRoot root;
    QString db = root.file("orvane.db");
    std::unique_ptr<LibraryRepository> repo =
        std::make_unique<LibraryRepository>(db, root.file("images"), root.file("thumbs"));

    // An asset with a real image file and thumbnail on disk.
    qint64 add(const QString& file, const QByteArray& bytes = "img") {
        // The file name is appended to the bytes, so a.jpg and b.jpg differ in content and hash
        // even with the default argument ("imga.jpg" and "imgb.jpg").
        const QString path = test::write_file(root.file("images/" + file), bytes + file.toUtf8());
        const qint64 id = repo->insert_imported_asset(path, QFileInfo(file).baseName(), sha256_file(path), file);
        // The thumbnail path is derived from the id, so this can only follow the insert. The
        // content is no real image; the tests that use it look only at whether the file exists.
        test::write_file(thumbnail_path(id, repo->thumb_dir), "thumb");
        return id;
    }
    // Reads the path from the row, so the asset must still exist. Tests that check an image after
    // deletion build or save its path beforehand.
    QString image(qint64 id) const { return repo->get(id)->value("image_path").toString(); }
    // Needs only the id, so it still works once the row is gone.
    QString thumb(qint64 id) const { return thumbnail_path(id, repo->thumb_dir); }
    // Lists the folders in which a deletion sets files aside; an empty list means that it cleaned
    // up after itself.
    QStringList staging_folders() const {
        return QDir(root.path()).entryList({DELETE_STAGING_PREFIX + "*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
};

// Returns the message of an exception of type E. Another exception type passes through and fails
// the test, and "<no error>" matches none of the expected texts.
template <class E>
QString error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace

class TestAssetWrites : public QObject {
    Q_OBJECT
private slots:
    void read_only_refusals_data();
    void read_only_refusals();
    void commit_refused_when_flag_cleared();
    void update_normalises();
    void update_edge_cases();
    void content_hashes();
    void inserts();
    void remove_imported_record();
    void trash_operations();
    void delete_forever_refusals();
    void delete_forever_files();
    void delete_forever_links_and_memberships();
    void delete_forever_rolls_back_data();
    void delete_forever_rolls_back();
    void rollback_keeps_links_and_outside_pictures();
    void failed_copy_back_keeps_staging();
    void interrupted_deletion_is_resolved();
    void ensure_thumbnail_rebuilds_lazily();
};

// Each row pairs a writing call with the words that must end its refusal message.
void TestAssetWrites::read_only_refusals_data() {
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("text");
    // The texts are UTF-8 literals, so they are converted explicitly before they go into the
    // QString column.
    auto row = [](const char* name, Action a, const char* text) {
        QTest::newRow(name) << a << QString::fromUtf8(text);
    };
    row(
        "create_folder", [](auto& r) { r.create_folder("x"); }, "新建文件夹");
    // The refusal must come before the arguments are examined: the empty name here and the empty
    // id lists further down still have to give the read-only message.
    row(
        "rename_folder", [](auto& r) { r.rename_folder(1, ""); }, "重命名文件夹");
    row(
        "move_folder", [](auto& r) { r.move_folder(1, std::nullopt, 0); }, "移动文件夹");
    row(
        "delete_folder", [](auto& r) { r.delete_folder(1); }, "删除文件夹");
    row(
        "set_folder_expanded", [](auto& r) { r.set_folder_expanded(1, true); }, "修改文件夹状态");
    row(
        "assign", [](auto& r) { r.assign_assets_to_folder({}, 1); }, "修改素材文件夹");
    row(
        "set_setting", [](auto& r) { r.set_setting("k", "v"); }, "修改设置");
    row(
        "update", [](auto& r) { r.update(1, {}); }, "修改素材资料");
    row(
        "hashes", [](auto& r) { r.ensure_content_hashes(); }, "更新素材索引");
    row(
        "insert_imported", [](auto& r) { r.insert_imported_asset("/a", "a", "", "a"); }, "导入图片");
    row(
        "insert_captured", [](auto& r) { r.insert_captured_asset("/a", "a", "", {}, {}); }, "保存网页采集");
    row(
        "remove_record", [](auto& r) { r.remove_imported_asset_record(1); }, "删除导入记录");
    row(
        "move_to_trash", [](auto& r) { r.move_to_trash({}); }, "将素材移入回收站");
    row(
        "restore", [](auto& r) { r.restore({1}); }, "恢复素材");
    row(
        "restore_all", [](auto& r) { r.restore_all_from_trash(); }, "恢复全部素材");
    row(
        "clear_favorites", [](auto& r) { r.clear_all_favorites(); }, "取消全部素材收藏");
    row(
        "delete_forever", [](auto& r) { r.delete_forever({}); }, "彻底删除素材");
    // Shares its text with delete_forever. The trash holds one asset when this row runs, so there
    // is something to delete.
    row(
        "empty_trash", [](auto& r) { r.empty_trash(); }, "彻底删除素材");
}

void TestAssetWrites::read_only_refusals() {
    QFETCH(Action, action);
    QFETCH(QString, text);
    Library lib;
    const qint64 id = lib.add("a.jpg");
    // Has to happen before the flag is cleared, because move_to_trash is itself one of the refused
    // calls.
    lib.repo->move_to_trash({id});
    lib.repo->set_writable(false);
    // Taken after the setup, so the comparison covers just the refused action; the file is
    // compared byte for byte, not by chosen rows.
    const QByteArray before = test::read_file(lib.db);
    QCOMPARE(error_of<AssetLibraryReadOnlyError>([&] { action(*lib.repo); }),
             QStringLiteral("当前为只读模式，不能") + text);
    QCOMPARE(test::read_file(lib.db), before);
    QVERIFY(QFileInfo::exists(lib.image(id)));
}

void TestAssetWrites::commit_refused_when_flag_cleared() {
    Library lib;
    const qint64 id = lib.add("a.jpg");
    auto connection = lib.repo->_connection();
    connection.begin();
    connection->exec("UPDATE inspirations SET name = 'x' WHERE id = " + std::to_string(id));
    // The transaction was opened and the UPDATE run while writing was allowed, so only a check
    // inside commit can still refuse.
    lib.repo->set_writable(false);
    QCOMPARE(error_of<AssetLibraryReadOnlyError>([&] { connection.commit(); }),
             QStringLiteral("当前为只读模式，不能提交资料库修改"));
}

void TestAssetWrites::update_normalises() {
    Library lib;
    const qint64 id = lib.add("a.jpg");
    // Each field tests one rule: a numeric rating becomes a letter, true becomes 1, the name loses
    // its outer spaces, a semicolon separates two series, and a numeric year reads back as the
    // text 2024. The value for style_tags must not reach the row.
    const auto record = lib.repo->update(id, {{"rating", "5"},
                                              {"favorite", true},
                                              {"name", "  Tote  "},
                                              {"series", "Spring;Summer"},
                                              {"style_tags", "ignored"},
                                              {"year", 2024}});
    QVERIFY(record);
    QCOMPARE(record->value("rating").toString(), QStringLiteral("S"));
    QCOMPARE(record->value("favorite").toLongLong(), 1);
    QCOMPARE(record->value("name").toString(), QStringLiteral("Tote"));
    QCOMPARE(record->value("year").toString(), QStringLiteral("2024"));
    // QCOMPARE treats a null and an empty QString as equal, so this accepts either form.
    QCOMPARE(record->value("style_tags").toString(), QString());
    // The inner query sorts the names first, so that the joined text doesn't depend on the order
    // of the rows. One update has to add two categories.
    QCOMPARE(scalar(lib.db,
                    "SELECT group_concat(name, '|') FROM (SELECT name FROM categories WHERE kind = 'series' "
                    "ORDER BY name)")
                 .toString(),
             QStringLiteral("Spring|Summer"));
    QCOMPARE(lib.repo->update(id, {{"favorite", ""}})->value("favorite").toLongLong(), 0);
    // 4.9 gives A while 5 gives S, so a rating just below a step is not rounded up. The null notes
    // in the same call must not make it fail.
    QCOMPARE(lib.repo->update(id, {{"rating", "4.9"}, {"notes", QVariant()}})->value("rating").toString(),
             QStringLiteral("A"));
}

void TestAssetWrites::update_edge_cases() {
    Library lib;
    const qint64 id = lib.add("a.jpg");
    // Sets a known old stamp. An empty change and one that names only an unknown field must both
    // leave it as it is.
    exec(lib.db, "UPDATE inspirations SET updated_at = '2000-01-01 00:00:00'");
    QCOMPARE(lib.repo->update(id, {})->value("updated_at").toString(), QStringLiteral("2000-01-01 00:00:00"));
    QCOMPARE(lib.repo->update(id, {{"unknown", "x"}})->value("updated_at").toString(),
             QStringLiteral("2000-01-01 00:00:00"));
    QVERIFY(lib.repo->update(id, {{"notes", "n"}})->value("updated_at").toString() > QStringLiteral("2000"));
    // A vanished asset: no row written, categories still remembered, null returned.
    QVERIFY(!lib.repo->update(999, {{"bag_type", "Tote"}}));
    QCOMPARE(scalar(lib.db, "SELECT COUNT(*) FROM categories WHERE kind = 'bag_type' AND name = 'Tote'").toInt(), 1);
}

void TestAssetWrites::content_hashes() {
    Library lib;
    const qint64 a = lib.add("a.jpg");
    const qint64 b = lib.add("b.jpg");
    const qint64 gone = lib.add("c.jpg");
    // The row stays while its file is gone, which makes this the asset that can't be hashed.
    QFile::remove(lib.image(gone));
    lib.repo->move_to_trash({b});
    // Clears the hashes that the imports stored, so that the values checked below can only come
    // from ensure_content_hashes.
    exec(lib.db, "UPDATE inspirations SET content_hash = ''");
    lib.repo->ensure_content_hashes();
    QCOMPARE(lib.repo->get(a)->value("content_hash").toString(), sha256_file(lib.image(a)));
    QCOMPARE(lib.repo->get(b)->value("content_hash").toString(), sha256_file(lib.image(b)));
    // A missing file leaves the hash empty and raises no error; the other two assets are still
    // hashed.
    QCOMPARE(lib.repo->get(gone)->value("content_hash").toString(), QString());
    // content_hash and file_hash are separate columns, and filling in the first leaves the second
    // empty.
    QCOMPARE(lib.repo->get(a)->value("file_hash").toString(), QString());
    QCOMPARE(lib.repo->asset_id_for_hash(sha256_file(lib.image(b))), std::optional<qint64>(b));  // trashed found
    QVERIFY(!lib.repo->asset_id_for_hash("nope"));
}

void TestAssetWrites::inserts() {
    Library lib;
    // The system folder exists, yet it is refused as a target with the same message as the unknown
    // folder 4242.
    const qint64 system = scalar(lib.db, "SELECT id FROM folders WHERE is_system = 1").toLongLong();
    QCOMPARE(
        error_of<LibraryValidationError>([&] { lib.repo->insert_imported_asset("/a.jpg", "a", "h", "a.jpg", system); }),
        QStringLiteral("目标文件夹不存在或不可用。"));
    QCOMPARE(error_of<LibraryValidationError>(
                 [&] { lib.repo->insert_captured_asset("/a.jpg", "a.jpg", "h", {}, {}, 4242); }),
             QStringLiteral("目标文件夹不存在或不可用。"));
    // The folder is checked before a row is left behind: both refused inserts add no asset.
    QCOMPARE(scalar(lib.db, "SELECT COUNT(*) FROM inspirations").toInt(), 0);

    const qint64 folder = lib.repo->create_folder("F");
    // The path names no real file, and the hash is the one passed in. An ordinary import leaves
    // file_hash and imported_via empty, unlike the capture below.
    const qint64 imported = lib.repo->insert_imported_asset("/x/a.jpg", "a", "h1", "A.JPG", folder);
    const auto row = *lib.repo->get(imported);
    QCOMPARE(row.value("name").toString(), QStringLiteral("a"));
    QCOMPARE(row.value("source_filename").toString(), QStringLiteral("A.JPG"));
    QCOMPARE(row.value("file_hash").toString(), QString());
    QCOMPARE(row.value("imported_via").toString(), QString());
    QCOMPARE(lib.repo->asset_folder_ids(imported), IdList({folder}));

    // Taken before the insert, in a fixed-width form whose text order is also time order. The >=
    // below therefore holds even if both fall in the same second.
    const QString before = QDateTime::currentDateTime().toString("yyyy-MM-ddTHH:mm:ss");
    // The capture follows the rules of update: rating 3 becomes B and "Tote;Bucket" gives two
    // bag_type categories. The "folder" entry among the fields is dropped, since membership comes
    // from the last argument.
    const qint64 captured = lib.repo->insert_captured_asset(
        "/x/b.png", "b.png", "h2", {{"bag_type", "Tote;Bucket"}, {"rating", "3"}, {"folder", "legacy"}}, {}, folder);
    const auto cap = *lib.repo->get(captured);
    QCOMPARE(cap.value("imported_via").toString(), QStringLiteral("browser_extension"));
    QVERIFY(cap.value("imported_at").toString() >= before);
    // Local time without a zone, yyyy-MM-ddTHH:mm:ss, is 19 characters long.
    QCOMPARE(cap.value("imported_at").toString().size(), 19);
    // With no capture details given, the width falls back to 0 and imported_via to
    // browser_extension.
    QCOMPARE(cap.value("original_width").toLongLong(), 0);
    QCOMPARE(cap.value("file_hash").toString(), QStringLiteral("h2"));
    QCOMPARE(cap.value("rating").toString(), QStringLiteral("B"));
    QCOMPARE(cap.value("favorite").toLongLong(), 0);
    QCOMPARE(cap.value("folder").toString(), QString());
    QCOMPARE(scalar(lib.db, "SELECT COUNT(*) FROM categories WHERE kind = 'bag_type'").toInt(), 2);

    // Details that are given replace those defaults. imported_at is kept as written, with its
    // trailing Z, and the width is accepted as text: "640" reads back as 640.
    const qint64 radar = lib.repo->insert_captured_asset("/x/c.png", "c.png", "h3", {},
                                                         {{"imported_via", "store_new_arrival_radar"},
                                                          {"imported_at", "2025-03-01T01:02:03Z"},
                                                          {"original_width", "640"},
                                                          {"original_height", 480},
                                                          {"source_domain", "shop"}});
    const auto r = *lib.repo->get(radar);
    QCOMPARE(r.value("imported_via").toString(), QStringLiteral("store_new_arrival_radar"));
    QCOMPARE(r.value("imported_at").toString(), QStringLiteral("2025-03-01T01:02:03Z"));
    QCOMPARE(r.value("original_width").toLongLong(), 640);
    QCOMPARE(r.value("original_height").toLongLong(), 480);
    QCOMPARE(r.value("source_domain").toString(), QStringLiteral("shop"));
}

void TestAssetWrites::remove_imported_record() {
    Library lib;
    const qint64 id = lib.add("a.jpg");
    lib.repo->assign_assets_to_folder({id}, lib.repo->create_folder("F"));
    // Being in the trash must not keep the record from being removed.
    lib.repo->move_to_trash({id});
    lib.repo->remove_imported_asset_record(id);
    QVERIFY(!lib.repo->get(id));
    QVERIFY(!QFileInfo::exists(lib.thumb(id)));
    // The folder membership has to go together with the asset, or it would point to a row that no
    // longer exists.
    QCOMPARE(scalar(lib.db, "SELECT COUNT(*) FROM asset_folders").toInt(), 0);
}

void TestAssetWrites::trash_operations() {
    Library lib;
    const qint64 a = lib.add("a.jpg"), b = lib.add("b.jpg"), c = lib.add("c.jpg");
    lib.repo->update(a, {{"favorite", 1}});
    lib.repo->update(b, {{"favorite", 1}});
    // The unknown id 999 is passed over without an error, and the two real ones are still moved.
    lib.repo->move_to_trash({b, c, 999});
    QCOMPARE(lib.repo->trashed_ids(), IdList({b, c}));
    lib.repo->restore({c});
    QCOMPARE(lib.repo->trashed_ids(), IdList({b}));
    // Two assets are favourites, but b is in the trash, so only a is cleared and counted.
    QCOMPARE(lib.repo->clear_all_favorites(), 1);
    QCOMPARE(lib.repo->get(b)->value("favorite").toLongLong(), 1);  // trashed favourites keep their flag
    // Only b is left in the trash, c having been restored above, so the count is 1.
    QCOMPARE(lib.repo->restore_all_from_trash(), 1);
    QVERIFY(lib.repo->trashed_ids().isEmpty());
    lib.repo->move_to_trash({a, b});
    QCOMPARE(lib.repo->empty_trash(), 2);
    // The remaining record is c, the one asset not moved to the trash the second time.
    QCOMPARE(lib.repo->all_records().size(), 1);
    QVERIFY(!QFileInfo::exists(lib.root.file("images/a.jpg")));
    // An empty trash is no error; the call just reports that nothing was deleted.
    QCOMPARE(lib.repo->empty_trash(), 0);
}

void TestAssetWrites::delete_forever_refusals() {
    Library lib;
    const qint64 a = lib.add("a.jpg"), b = lib.add("b.jpg");
    lib.repo->move_to_trash({a});
    // One unsuitable id refuses the whole batch: a could be deleted by itself, but b is not in the
    // trash.
    QCOMPARE(error_of<LibraryValidationError>([&] {
                 lib.repo->delete_forever({a, b});
             }),
             QStringLiteral("只能彻底删除回收站中的素材。"));
    QCOMPARE(error_of<LibraryValidationError>([&] {
                 lib.repo->delete_forever({a, 999});
             }),
             QStringLiteral("部分待删除素材已不存在，请刷新后重试。"));
    // Although a comes first in both lists, its files are untouched, so the ids are checked before
    // a file is moved or removed.
    QVERIFY(QFileInfo::exists(lib.image(a)) && QFileInfo::exists(lib.thumb(a)));
    QCOMPARE(lib.repo->all_records().size(), 2);
    QVERIFY(lib.staging_folders().isEmpty());
}

void TestAssetWrites::delete_forever_files() {
    Library lib;
    const qint64 a = lib.add("a.jpg"), b = lib.add("b.jpg"), missing = lib.add("m.jpg");
    // A second row naming the same file (through a different spelling of its path).
    const QString shared = lib.image(a);
    // Comparing the path strings would miss that this row uses the same file, since only the
    // resolved paths agree.
    const qint64 twin = lib.repo->insert_imported_asset(lib.root.file("images/../images/a.jpg"), "a", "", "a.jpg");
    test::write_file(lib.thumb(twin), "t");
    // A picture that is already gone must not stop its row and thumbnail from being deleted.
    QFile::remove(lib.image(missing));
    lib.repo->move_to_trash({a, b, twin, missing});

    lib.repo->delete_forever({a, missing});
    QVERIFY(QFileInfo::exists(shared));  // still named by the twin
    // Thumbnails belong to a single id, so a's goes at once although its picture is still shared.
    QVERIFY(!QFileInfo::exists(lib.thumb(a)) && !QFileInfo::exists(lib.thumb(missing)));
    QVERIFY(QFileInfo::exists(lib.thumb(twin)));
    QVERIFY(lib.staging_folders().isEmpty());

    // The last row that names the shared file is deleted here, so now the file goes too. The
    // repeated b must count once and not fail as a missing asset the second time.
    lib.repo->delete_forever({twin, b, b});
    QVERIFY(!QFileInfo::exists(shared));
    QVERIFY(!QFileInfo::exists(lib.root.file("images/b.jpg")));
    QVERIFY(lib.repo->all_records().isEmpty());
    QVERIFY(lib.staging_folders().isEmpty());
}

void TestAssetWrites::delete_forever_links_and_memberships() {
    Library lib;
    const qint64 a = lib.add("a.jpg"), keep = lib.add("k.jpg");
    lib.repo->assign_assets_to_folder({a, keep}, lib.repo->create_folder("F"));
    // Links 1 and 2 have the deleted asset as source and as target, link 3 belongs to the asset
    // that stays. The first arg call fills both places marked %1.
    exec(lib.db,
         QStringLiteral("INSERT INTO resource_links(id, source_type, source_id, target_type, target_id, created_at, "
                        "updated_at) VALUES ('1', 'asset', '%1', 'board', '9', 'x', 'x'), "
                        "('2', 'board', '9', 'asset', '%1', 'x', 'x'), ('3', 'asset', '%2', 'board', '9', 'x', 'x')")
             .arg(a)
             .arg(keep));
    lib.repo->move_to_trash({a});
    lib.repo->delete_forever({a});
    // Only link 3 may survive, so both ends of a link are searched for the deleted id.
    QCOMPARE(scalar(lib.db, "SELECT group_concat(id) FROM resource_links").toString(), QStringLiteral("3"));
    // The one membership left is that of the kept asset; the folder itself is not emptied.
    QCOMPARE(scalar(lib.db, "SELECT COUNT(*) FROM asset_folders").toInt(), 1);
}

void TestAssetWrites::delete_forever_rolls_back_data() {
    // A database step that fails (here a trigger another tool left behind) puts every file back.
    Library lib;
    const qint64 a = lib.add("a.jpg");
    const QByteArray bytes = test::read_file(lib.image(a));
    lib.repo->move_to_trash({a});
    // RAISE(ABORT) makes SQLite itself refuse the DELETE, so the error comes from the database and
    // not from the fault hook.
    exec(lib.db, "CREATE TRIGGER refuse BEFORE DELETE ON inspirations BEGIN SELECT RAISE(ABORT, 'refused'); END");
    QVERIFY_THROWS_EXCEPTION(std::exception, lib.repo->delete_forever({a}));
    QCOMPARE(test::read_file(lib.image(a)), bytes);
    QVERIFY(QFileInfo::exists(lib.thumb(a)));
    QVERIFY(lib.repo->get(a));
    QVERIFY(lib.staging_folders().isEmpty());
}

void TestAssetWrites::delete_forever_rolls_back() {
    // Runs the same deletion three times, each time failing at another step, with a new library so
    // that no leftovers carry over.
    for (const QString step : {"delete:copy", "delete:remove", "delete:commit"}) {
        Library lib;
        const qint64 a = lib.add("a.jpg"), b = lib.add("b.jpg");
        lib.repo->move_to_trash({a, b});
        int calls = 0;
        LibraryRepository::set_fault_hook([&](const QString& s) {
            // Only calls for the chosen step are counted. Copy and remove fail on the second call,
            // when one has already gone through and there is something to undo; commit fails on
            // the first.
            if (s == step && ++calls == (step == "delete:commit" ? 1 : 2)) throw IoError("injected");
        });
        QVERIFY_THROWS_EXCEPTION(IoError, lib.repo->delete_forever({a, b}));
        // The hook refers to local variables of this pass, so it has to be cleared before they go
        // out of scope. It would also affect the checks that follow.
        LibraryRepository::set_fault_hook({});
        for (qint64 id : {a, b}) {
            QVERIFY2(lib.repo->get(id), qPrintable(step));
            // qPrintable(step) puts the failing step into the test output, since the loop runs
            // under one test name.
            QVERIFY2(QFileInfo::exists(lib.image(id)) && QFileInfo::exists(lib.thumb(id)), qPrintable(step));
        }
        QVERIFY(lib.staging_folders().isEmpty());
    }
}

// A picture outside the data folder is never moved aside, and a link inside comes back as the
// same link, not as a copy of what it points to.
void TestAssetWrites::rollback_keeps_links_and_outside_pictures() {
    Library lib;
    // A temporary folder of its own, so the picture lies outside the library's data root.
    QTemporaryDir outside;
    const QString picture = test::write_file(outside.filePath("photo.jpg"), "photo");
    const QString link = lib.root.file("images/link.jpg");
    QVERIFY(QDir().mkpath(lib.root.file("images")) && QFile::link(picture, link));
    // Two rows lead to the same picture: this one through a link inside the data folder, the next
    // by its outside path.
    const qint64 linked = lib.repo->insert_imported_asset(link, "link", "", "link.jpg");
    const qint64 stale = lib.repo->insert_imported_asset(picture, "photo", "", "photo.jpg");
    lib.repo->move_to_trash({linked, stale});
    // The bytes would look the same if the picture had been moved away and copied back, but a new
    // modification time could give that away.
    const QDateTime stamp = QFileInfo(picture).lastModified();
    LibraryRepository::set_fault_hook([](const QString& s) {
        if (s == "delete:commit") throw IoError("injected");
    });
    QVERIFY_THROWS_EXCEPTION(IoError, lib.repo->delete_forever({linked, stale}));
    LibraryRepository::set_fault_hook({});
    QVERIFY(lib.repo->get(linked) && lib.repo->get(stale));
    // symLinkTarget is empty for a regular file, so this fails if the link came back as a copy.
    QCOMPARE(QFileInfo(link).symLinkTarget(), picture);
    QCOMPARE(test::read_file(picture), QByteArray("photo"));
    QCOMPARE(QFileInfo(picture).lastModified(), stamp);
    QVERIFY(lib.staging_folders().isEmpty());

    lib.repo->delete_forever({linked, stale});
    // Asks about the link itself, because exists() would follow it to the picture.
    QVERIFY(!QFileInfo(link).isSymLink());
    // Even a completed deletion leaves the outside picture alone, although one of the deleted rows
    // named it directly.
    QCOMPARE(test::read_file(picture), QByteArray("photo"));
}

void TestAssetWrites::failed_copy_back_keeps_staging() {
    Library lib;
    const qint64 a = lib.add("a.jpg");
    lib.repo->move_to_trash({a});
    const QString image = lib.image(a);
    // Two faults in a row: the failed commit starts the rollback, then putting the files back
    // fails as well.
    LibraryRepository::set_fault_hook([&](const QString& s) {
        if (s == "delete:commit") throw IoError("db failed");
        if (s == "delete:restore") throw IoError("disk gone");
    });
    // The injected IoError is not what the caller gets here: a LibraryError reports both the
    // failed deletion and the file that couldn't be restored.
    const QString message = error_of<LibraryError>([&] { lib.repo->delete_forever({a}); });
    // Cleared before the library is opened again, so that the recovery below runs without injected
    // faults.
    LibraryRepository::set_fault_hook({});
    QVERIFY2(message.startsWith(QStringLiteral("彻底删除失败，数据库已回滚，但部分文件恢复失败：") + image +
                                ": disk gone；"),
             qPrintable(message));
    // The staging folder must stay, because the picture is no longer in its place and the staged
    // copy is what recovery needs. The message ends with the folder's name so that it can be
    // found.
    QCOMPARE(lib.staging_folders().size(), 1);
    QVERIFY(message.endsWith(lib.staging_folders().first()));
    QVERIFY(!QFileInfo::exists(image));
    // The next writable open puts the file back from the staging folder, since the row survived.
    LibraryRepository reopened(lib.db, lib.root.file("images"), lib.root.file("thumbs"));
    // Both the picture and the thumbnail come back, and the staging folder is removed only now
    // that nothing in it is needed.
    QVERIFY(QFileInfo::exists(image) && QFileInfo::exists(lib.thumb(a)));
    QVERIFY(lib.staging_folders().isEmpty());
}

void TestAssetWrites::interrupted_deletion_is_resolved() {
    // A crash after staging left a folder: files of surviving rows go back, the others are purged.
    Library lib;
    const qint64 alive = lib.add("alive.jpg");
    const QString alive_path = lib.image(alive);
    const QString gone_path = lib.root.file("images/gone.jpg");
    const QString dir = lib.root.file(DELETE_STAGING_PREFIX + "abc123");
    // Differs from the content that add wrote, so the later check proves that the staged copy was
    // put back.
    test::write_file(dir + "/000000.jpg", "alive bytes");
    test::write_file(dir + "/000001.jpg", "gone bytes");
    // A name in the manifest that leads out of the staging folder names nothing of the deletion.
    const QString beside = test::write_file(lib.root.file("beside.jpg"), "beside bytes");
    // Puts the library in the state after staging: the row exists, but its picture is only in the
    // staging folder.
    QFile::remove(alive_path);
    // Each entry links a staged file to its original path and to the ids that used it. Whether
    // those ids still have rows decides its fate: the first asset does, so its file returns; 4242
    // has none, so that file is dropped.
    Json manifest{
        {"version", 1},
        {"files",
         Json::array({Json{{"staged", "000000.jpg"}, {"original", to_std(alive_path)}, {"asset_ids", {alive}}},
                      Json{{"staged", "000001.jpg"}, {"original", to_std(gone_path)}, {"asset_ids", {4242}}},
                      Json{{"staged", "../beside.jpg"}, {"original", to_std(gone_path)}, {"asset_ids", {4242}}}})}};
    test::write_file(dir + "/" + DELETE_STAGING_MANIFEST, to_json_text(manifest));
    // Recovery runs inside the constructor; no further call is needed.
    LibraryRepository reopened(lib.db, lib.root.file("images"), lib.root.file("thumbs"));
    QCOMPARE(test::read_file(alive_path), QByteArray("alive bytes"));
    // This path was not written by the test, so a file here could only have come from the staging
    // folder.
    QVERIFY(!QFileInfo::exists(gone_path));
    // The third entry leads one level up, to a file beside the staging folder. It must be neither
    // moved nor deleted, although its id has no row.
    QCOMPARE(test::read_file(beside), QByteArray("beside bytes"));
    // The folder goes as a whole, manifest included, so the next open finds nothing to resolve.
    QVERIFY(!QDir(dir).exists());
}

void TestAssetWrites::ensure_thumbnail_rebuilds_lazily() {
    test::TempDataRoot root;
    const QString thumbs = root.file("thumbs");
    const QString source = root.file("images/a.png");
    QDir().mkpath(root.file("images"));
    QImage image(100, 50, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 30));
    QVERIFY(image.save(source));
    // ensure_thumbnail gets a plain map here, with just the id and the picture's path; no database
    // is involved.
    const QVariantMap record{{"id", 12}, {"image_path", source}};
    const QString target = thumbnail_path(12, thumbs);
    QCOMPARE(target, thumbs + "/12.png");

    // An outdated thumbnail (no version entry) is shown as the source while nothing may be written.
    QImage old(360, 270, QImage::Format_RGB32);
    // Has the full 360 by 270 size, so its dimensions alone can't show that it is outdated.
    old.fill(Qt::black);
    QDir().mkpath(thumbs);
    QVERIFY(old.save(target));
    const QByteArray old_bytes = test::read_file(target);
    // The last argument says whether files may be written. Without that, the caller gets the
    // source picture instead of the old thumbnail, which stays as it was.
    QCOMPARE(ensure_thumbnail(record, thumbs, false), source);
    QCOMPARE(test::read_file(target), old_bytes);

    QCOMPARE(ensure_thumbnail(record, thumbs, true), target);
    QVERIFY(thumbnail_is_current(target));
    // The thumbnail has a fixed size whatever the shape of the source: 100 by 50 also gives 360 by
    // 270.
    QCOMPARE(QImage(target).size(), QSize(360, 270));
    const QByteArray fresh = test::read_file(target);
    QCOMPARE(ensure_thumbnail(record, thumbs, false), target);  // current: left alone
    QCOMPARE(test::read_file(target), fresh);

    // A missing source gives the thumbnail path without an attempt to build it.
    const QVariantMap gone{{"id", 13}, {"image_path", root.file("images/missing.png")}};
    QCOMPARE(ensure_thumbnail(gone, thumbs, true), thumbnail_path(13, thumbs));
    // The returned path is therefore no promise that a file exists there, and a caller has to
    // allow for that.
    QVERIFY(!QFileInfo::exists(thumbnail_path(13, thumbs)));

    // A source that does not decode: logged and swallowed, the path is still returned.
    test::write_file(root.file("images/bad.png"), "not an image");
    const QVariantMap bad{{"id", 14}, {"image_path", root.file("images/bad.png")}};
    QCOMPARE(ensure_thumbnail(bad, thumbs, true), thumbnail_path(14, thumbs));
    QVERIFY(!QFileInfo::exists(thumbnail_path(14, thumbs)));
    // Only 12.png may be there. Hidden files are counted too, so a partial or temporary file left
    // by the failed build would show up.
    QCOMPARE(QDir(thumbs).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Runs without a GUI application, so no display is needed; QImage works without one.
QTEST_GUILESS_MAIN(TestAssetWrites)
#include "tst_asset_writes.moc"
