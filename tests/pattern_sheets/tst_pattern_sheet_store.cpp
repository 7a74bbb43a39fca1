/*
 * Runs PatternSheetStore against real folders and checks both what it returns and which files it
 * leaves on disk. The test class hands out a store root inside a temporary directory that is
 * replaced before each test function and data row, so no state passes from one test to the next.
 * Some tests plant files by hand with write_json_atomic or test::write_file, because a store would
 * not write such content or timestamps itself. Refusals are mostly checked by the exact text of
 * the PatternSheetError, which makes those Chinese messages part of the contract. Trash, restore,
 * duplicate and image tests then follow a record between the active folder, the trash and the
 * assets folder.
 */
#include <sys/resource.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "pattern_sheets/pattern_sheet_models.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Paths come back relative to the folder and sorted, since QDirIterator promises no order. Hidden
// files are included so that a stray dot file would show up too; directories are not listed, so a
// tree of empty folders gives an empty list.
QStringList files_under(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out.append(QDir(folder).relativeFilePath(it.next()));
    out.sort();
    return out;
}

QByteArray png_bytes(int width, int height, QColor colour = Qt::red) {
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, so filling it keeps the encoded bytes, and with them
    // the SHA-256 digest, predictable.
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Builds a minimal record for planting on disk without save(), which would put its own time in
// updated_at. Fields left out are filled in by the loader. Version 2 loads; the listing test
// passes 3 to get a record that is refused as too new.
Json sheet_document(const QString& id, const QString& updated_at, int version = 2) {
    Json doc = Json::object();
    doc["sheet_id"] = to_std(id);
    doc["title"] = to_std(QStringLiteral("版单 ") + id);
    doc["updated_at"] = to_std(updated_at);
    doc["schema_version"] = version;
    return doc;
}

}  // namespace

// Qt Test calls the private slots in the order declared. A slot whose name ends in _data supplies
// the rows for the slot of the same name, and init() runs again before each of those rows.
class TestPatternSheetStore : public QObject {
    Q_OBJECT

private slots:
    // Resetting the pointer destroys the previous QTemporaryDir, which deletes its folder from
    // disk.
    void init() { dir_.reset(new QTemporaryDir); }

    void read_only_store_touches_nothing();
    void create_save_load_round_trip();
    void save_follows_deleted_at_unless_told();
    void safe_ids_data();
    void safe_ids();
    void import_bytes_is_content_addressed();
    void import_file_checks_data();
    void import_file_checks();
    void import_file_reads_aspect_ratio();
    void resolve_asset_data();
    void resolve_asset();
    void resolve_asset_refuses_escaping_symlink();
    void listing_skips_bad_files();
    void oversized_file_is_refused_unread();
    void listing_orders_by_text_of_updated_at();
    void duplicate_copies_images();
    void rename_refuses_blank_title();
    void trash_and_restore();
    void mismatched_inner_id_acts_on_loaded_file();
    void load_reports_unreadable_files_data();
    void load_reports_unreadable_files();

private:
    // Only builds the path and creates nothing, which the read-only test depends on. Using a
    // subfolder leaves room beside the store for source pictures and link targets that must lie
    // outside its root.
    QString root() const { return dir_->filePath(QStringLiteral("pattern_sheets")); }
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestPatternSheetStore::read_only_store_touches_nothing() {
    PatternSheetStore store(root(), false);
    QVERIFY(!QFileInfo::exists(root()));
    QVERIFY(store.list_sheets().isEmpty());
    QVERIFY(store.list_sheets(true).isEmpty());
    PatternSheet sheet = PatternSheet::create();
    // QFAIL and QCOMPARE return from this lambda only, so a failing case is recorded and the
    // remaining writes are still tried.
    const auto expect_read_only = [](const std::function<void()>& write) {
        try {
            write();
            QFAIL("write allowed on a read-only store");
        } catch (const PatternSheetError& e) {
            QCOMPARE(e.kind(), ErrorKind::ReadOnly);
            QVERIFY(!e.message().isEmpty());
        }
    };
    expect_read_only([&] { store.save(sheet); });
    expect_read_only([&] { store.create(); });
    expect_read_only([&] { store.import_image_bytes(sheet.sheet_id, "x"); });
    // The file does not exist, yet ReadOnly is expected: the write permission has to be checked
    // before the source path.
    expect_read_only([&] { store.import_image_file(sheet.sheet_id, QStringLiteral("/nonexistent.png")); });
    expect_read_only([&] { store.duplicate(sheet.sheet_id); });
    expect_read_only([&] { store.rename(sheet.sheet_id, QStringLiteral("x")); });
    expect_read_only([&] { store.move_to_trash(sheet.sheet_id); });
    expect_read_only([&] { store.restore(sheet.sheet_id); });
    // Eight refused writes must not have created even the root folder.
    QVERIFY(!QFileInfo::exists(root()));
    // Switching on writing creates nothing by itself; the first write makes its folders.
    store.set_writable(true);
    QVERIFY(!QFileInfo::exists(root()));
    store.save(sheet);
    QVERIFY(QFileInfo::exists(QDir(root()).filePath(sheet.sheet_id + QStringLiteral(".json"))));
}

void TestPatternSheetStore::create_save_load_round_trip() {
    PatternSheetStore store(root());
    // Without a second argument the store is writable, and constructing it already creates the
    // trash folder.
    QVERIFY(QFileInfo(store.trash_dir()).isDir());
    PatternSheet created = store.create(Json{{"title", "托特包 版单"}, {"factory", "东莞"}});
    const QString path = QDir(root()).filePath(created.sheet_id + QStringLiteral(".json"));
    QVERIFY(QFileInfo::exists(path));
    const QByteArray bytes = test::read_file(path);
    // Fixes the on-disk layout: two-space indentation, bag_type ahead of created_at, and empty
    // fields written out instead of omitted.
    QVERIFY(bytes.startsWith("{\n  \"bag_type\": \"\",\n  \"created_at\": "));
    QVERIFY(bytes.contains("\"title\": \"托特包 版单\""));

    const PatternSheet loaded = store.load(created.sheet_id);
    QCOMPARE(loaded.title, QStringLiteral("托特包 版单"));
    QCOMPARE(loaded.factory, QStringLiteral("东莞"));
    QCOMPARE(loaded.updated_at, created.updated_at);

    try {
        store.load(QStringLiteral("missing-id"));
        QFAIL("missing sheet loaded");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.kind(), ErrorKind::NotFound);
        QCOMPARE(e.message(), QStringLiteral("未找到版单：missing-id"));
    }
}

void TestPatternSheetStore::save_follows_deleted_at_unless_told() {
    PatternSheetStore store(root());
    PatternSheet sheet = PatternSheet::create();
    sheet.deleted_at = QStringLiteral("2026-01-01T00:00:00+00:00");
    sheet.updated_at = QStringLiteral("2000-01-01T00:00:00+00:00");
    const QString name = sheet.sheet_id + QStringLiteral(".json");
    // With no second argument, a filled deleted_at sends the file to the trash folder. save() also
    // writes the new updated_at into the caller's object, which the next check reads.
    QCOMPARE(store.save(sheet), QDir(store.trash_dir()).filePath(name));
    QVERIFY(sheet.updated_at > QStringLiteral("2000-01-01T00:00:00+00:00"));
    QVERIFY(!QFileInfo::exists(QDir(root()).filePath(name)));
    // An explicit false wins over deleted_at and writes to the active folder. The earlier trash
    // copy stays, so save() on its own is not a move between folders.
    QCOMPARE(store.save(sheet, false), QDir(root()).filePath(name));
    QVERIFY(QFileInfo::exists(QDir(store.trash_dir()).filePath(name)));
}

void TestPatternSheetStore::safe_ids_data() {
    QTest::addColumn<QString>("id");
    // The expected file name; an empty one means the id must be refused.
    QTest::addColumn<QString>("file");
    QTest::newRow("slash and colon dropped") << "ab/c:d"
                                             << "abcd.json";
    QTest::newRow("dash underscore kept") << "a-b_c"
                                          << "a-b_c.json";
    QTest::newRow("chinese kept") << "版单一"
                                  << "版单一.json";
    // With dots and slashes dropped, an id cannot climb out of the store folder.
    QTest::newRow("dots dropped") << "../x"
                                  << "x.json";
    // Nothing is left of this id after filtering, so it is refused instead of producing a file
    // called ".json".
    QTest::newRow("punctuation only") << "!!/.."
                                      << "";
}

void TestPatternSheetStore::safe_ids() {
    QFETCH(QString, id);
    QFETCH(QString, file);
    PatternSheetStore store(root());
    PatternSheet sheet = PatternSheet::create();
    sheet.sheet_id = id;
    try {
        const QString path = store.save(sheet);
        // In the row that expects a refusal, a save that wrongly succeeds fails here, because the
        // file name would be compared with an empty string.
        QCOMPARE(QFileInfo(path).fileName(), file);
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(root()).absoluteFilePath());
        // load() filters the id the same way as save(), so "ab/c:d" finds abcd.json while the
        // record inside still says "ab/c:d".
        QCOMPARE(store.load(id).sheet_id, id);  // the record's own id is never changed
    } catch (const PatternSheetError& e) {
        QVERIFY(file.isEmpty());
        QCOMPARE(e.message(), QStringLiteral("版单ID无效"));
        QVERIFY_THROWS_EXCEPTION(PatternSheetError, store.load(id));
    }
}

void TestPatternSheetStore::import_bytes_is_content_addressed() {
    PatternSheetStore store(root());
    const QByteArray bytes = png_bytes(4, 2);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // The extension is lowercased before it becomes part of the file name, so ".PNG" and the
    // default lead to the same path.
    const PatternSheetImage a = store.import_image_bytes(QStringLiteral("s1"), bytes, QStringLiteral(".PNG"), 2.0);
    const PatternSheetImage b = store.import_image_bytes(QStringLiteral("s1"), bytes);
    QCOMPARE(a.asset_path, QStringLiteral("assets/s1/%1.png").arg(digest));
    QCOMPARE(a.asset_path, b.asset_path);
    // The two imports share one file but are separate placements, so their image ids must differ.
    QVERIFY(a.image_id != b.image_id);
    QCOMPARE(a.sha256, digest);
    QCOMPARE(a.aspect_ratio, 2.0);
    // The picture is 4 by 2, yet the ratio is 1.0: importing bytes uses the caller's ratio or the
    // default and does not measure the picture.
    QCOMPARE(b.aspect_ratio, 1.0);
    // Zero counts as "not given" and becomes 1.0, while a negative ratio is raised to the minimum
    // of 0.001.
    QCOMPARE(store.import_image_bytes(QStringLiteral("s1"), bytes, QStringLiteral(".png"), 0.0).aspect_ratio, 1.0);
    QCOMPARE(store.import_image_bytes(QStringLiteral("s1"), bytes, QStringLiteral(".png"), -3).aspect_ratio, 0.001);
    store.import_image_bytes(QStringLiteral("s2"), bytes);
    store.import_image_bytes(QStringLiteral("s1"), bytes, QStringLiteral(".jpg"));
    store.import_image_bytes(QStringLiteral("s1"), bytes, QStringLiteral(".jpeg"));
    // An extension outside the accepted set is stored as .png here, whereas import_image_file
    // refuses a .gif outright.
    const PatternSheetImage gif = store.import_image_bytes(QStringLiteral("s3"), bytes, QStringLiteral(".GIF"));
    QVERIFY(gif.asset_path.endsWith(QStringLiteral(".png")));
    // Eight imports leave five files. Four of them were the same bytes for s1 as .png and share
    // one file; another sheet or another extension gets its own copy, even though the bytes are
    // identical.
    QCOMPARE(files_under(store.assets_dir()),
             (QStringList{"s1/" + digest + ".jpeg", "s1/" + digest + ".jpg", "s1/" + digest + ".png",
                          "s2/" + digest + ".png", "s3/" + digest + ".png"}));
    QCOMPARE(test::read_file(store.resolve_asset(a.asset_path)), bytes);
    try {
        store.import_image_bytes(QStringLiteral("s1"), QByteArray());
        QFAIL("empty bytes imported");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), QStringLiteral("图片内容为空"));
    }
}

void TestPatternSheetStore::import_file_checks_data() {
    QTest::addColumn<QString>("name");
    // Empty content means the source file is not created at all, which is how the "missing" row
    // works.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing") << "gone.png" << QByteArray() << "图片文件不存在：gone.png";
    // The bytes are a valid PNG, so this refusal rests on the extension alone. The message shows
    // it in lower case.
    QTest::newRow("gif refused") << "anim.GIF" << png_bytes(2, 2) << "不支持的图片格式：.gif";
    // With no extension to name, the message falls back to the file name.
    QTest::newRow("no extension") << "picture" << png_bytes(2, 2) << "不支持的图片格式：picture";
    QTest::newRow("corrupt png") << "broken.png" << QByteArray("not an image at all") << "无法读取图片：broken.png";
}

void TestPatternSheetStore::import_file_checks() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    PatternSheetStore store(root());
    const QString source = dir_->filePath(QStringLiteral("src/") + name);
    if (!content.isEmpty()) test::write_file(source, content);
    try {
        store.import_image_file(QStringLiteral("s1"), source);
        QFAIL("import accepted");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), error);
    }
    // A refused import must leave nothing behind in the assets folder.
    QVERIFY(files_under(store.assets_dir()).isEmpty());
}

void TestPatternSheetStore::import_file_reads_aspect_ratio() {
    PatternSheetStore store(root());
    // The empty write comes first because QImage::save() does not create missing folders; the save
    // then replaces the content.
    const QString source = test::write_file(dir_->filePath(QStringLiteral("src/Wide.JPG")), QByteArray());
    QImage(300, 100, QImage::Format_RGB32).save(source, "JPG");
    const PatternSheetImage image = store.import_image_file(QStringLiteral("s1"), source);
    // Unlike the byte import, the file import measures the picture: 300 / 100 = 3.0.
    QCOMPARE(image.aspect_ratio, 3.0);
    QVERIFY(image.asset_path.endsWith(QStringLiteral(".jpg")));
    // The file is copied byte for byte; encoding the JPEG again would change it.
    QCOMPARE(test::read_file(store.resolve_asset(image.asset_path)), test::read_file(source));
}

void TestPatternSheetStore::resolve_asset_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");
    QTest::newRow("parent at start") << "../x.png"
                                     << "版单图片资源路径无效";
    QTest::newRow("parent in middle") << "assets/../../x.png"
                                      << "版单图片资源路径无效";
    // This would normalise to assets/b.png, inside the root, but a ".." component is refused
    // wherever the path would end up.
    QTest::newRow("parent harmless but refused") << "assets/a/../b.png"
                                                 << "版单图片资源路径无效";
    // On Unix a backslash is an ordinary file name character, so this row passes only if
    // backslashes are treated as separators before looking for "..".
    QTest::newRow("backslash parent") << "assets\\..\\..\\x.png"
                                      << "版单图片资源路径无效";
    QTest::newRow("absolute") << "/etc/passwd"
                              << "版单图片资源路径无效";
    QTest::newRow("relative ok") << "assets/s/x.png"
                                 << "";
    QTest::newRow("blank is root") << "   "
                                   << "";
}

void TestPatternSheetStore::resolve_asset() {
    QFETCH(QString, path);
    QFETCH(QString, error);
    PatternSheetStore store(root());
    try {
        const QString resolved = store.resolve_asset(path);
        QVERIFY(error.isEmpty());
        // The temporary directory may itself be reached through a symlink, so the expected value
        // has to be canonical like the result. The accepted asset does not exist on disk, which
        // shows that resolving a path does not require the file.
        const QString canonical_root = QFileInfo(root()).canonicalFilePath();
        QCOMPARE(resolved, path.trimmed().isEmpty() ? canonical_root : canonical_root + u'/' + path);
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), error);
    }
}

void TestPatternSheetStore::resolve_asset_refuses_escaping_symlink() {
    PatternSheetStore store(root());
    const QString outside = dir_->filePath(QStringLiteral("outside"));
    QDir().mkpath(outside);
    test::write_file(outside + QStringLiteral("/secret.png"), png_bytes(2, 2));
    QDir().mkpath(store.assets_dir());
    QVERIFY(QFile::link(outside, store.assets_dir() + QStringLiteral("/s1")));
    try {
        // The path contains no "..", so a check of the text alone would pass it. Only following
        // the link shows that it leaves the root, and that case has its own message.
        store.resolve_asset(QStringLiteral("assets/s1/secret.png"));
        QFAIL("escaping link followed");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), QStringLiteral("版单图片资源路径越界"));
    }
    // An import into that sheet must not write through the link either.
    QVERIFY_THROWS_EXCEPTION(PatternSheetError, store.import_image_bytes(QStringLiteral("s1"), "bytes"));
    // The throw alone would not prove that nothing was written, so the link's target is checked
    // for extra files.
    QCOMPARE(QDir(outside).entryList(QDir::Files), QStringList{QStringLiteral("secret.png")});
    // A link that stays inside the root is fine.
    QVERIFY(QFile::link(store.trash_dir(), store.assets_dir() + QStringLiteral("/inner")));
    // The result names the link's target, not the link, and x.png need not exist there.
    QCOMPARE(store.resolve_asset(QStringLiteral("assets/inner/x.png")),
             QFileInfo(store.trash_dir()).canonicalFilePath() + QStringLiteral("/x.png"));
}

void TestPatternSheetStore::listing_skips_bad_files() {
    PatternSheetStore store(root());
    write_json_atomic(QDir(root()).filePath(QStringLiteral("a.json")),
                      sheet_document(QStringLiteral("a"), QStringLiteral("2026-01-01T10:00:00+08:00")));
    write_json_atomic(QDir(root()).filePath(QStringLiteral("b.json")),
                      sheet_document(QStringLiteral("b"), QStringLiteral("2026-02-01T10:00:00+08:00")));
    write_json_atomic(QDir(root()).filePath(QStringLiteral("newer.json")),
                      sheet_document(QStringLiteral("newer"), QStringLiteral("2026-03-01T10:00:00+08:00"), 3));
    test::write_file(QDir(root()).filePath(QStringLiteral("corrupt.json")), "{\"title\": ");
    test::write_file(QDir(root()).filePath(QStringLiteral("notes.txt")), "ignored");
    // A folder with a .json name, one level down: the listing must neither descend into assets nor
    // report this as a bad sheet.
    QDir().mkpath(QDir(root()).filePath(QStringLiteral("assets/x.json")));

    QList<PatternSheet> sheets = store.list_sheets();
    QCOMPARE(sheets.size(), 2);
    // Newest first, by updated_at.
    QCOMPARE(sheets[0].sheet_id, QStringLiteral("b"));
    QCOMPARE(sheets[1].sheet_id, QStringLiteral("a"));
    QStringList errors = store.last_errors();
    // Failures are collected in whatever order the files were visited, so they are sorted before
    // comparing.
    errors.sort();
    QCOMPARE(errors, (QStringList{"corrupt.json", "newer.json"}));
    try {
        store.load(QStringLiteral("newer"));
        QFAIL("newer version loaded");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), QStringLiteral("暂不支持版单数据版本：3"));
    }
    QVERIFY(store.list_sheets(true).isEmpty());
    // Each listing starts its error list afresh; the two names from the active folder must not
    // linger after the trash is listed.
    QVERIFY(store.last_errors().isEmpty());
}

// A huge file in the folder must neither cost its size in memory nor hide the other sheets.
void TestPatternSheetStore::oversized_file_is_refused_unread() {
    PatternSheetStore store(root());
    write_json_atomic(QDir(root()).filePath(QStringLiteral("a.json")),
                      sheet_document(QStringLiteral("a"), QStringLiteral("2026-01-01T10:00:00+08:00")));
    {
        // The inner scope closes the file before the store looks at it.
        QFile huge(QDir(root()).filePath(QStringLiteral("huge.json")));
        QVERIFY(huge.open(QIODevice::WriteOnly));
        QVERIFY(huge.resize(qint64(1536) * 1024 * 1024));  // sparse: costs no disk
    }
    // On Linux ru_maxrss is in KiB and is the highest memory use of the process so far. It never
    // falls, so a buffer that was allocated and already freed would still count.
    const auto peak_kib = [] {
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        return qint64(usage.ru_maxrss);
    };
    const qint64 before = peak_kib();
    const QList<PatternSheet> sheets = store.list_sheets();
    QCOMPARE(sheets.size(), 1);
    QCOMPARE(sheets[0].sheet_id, QStringLiteral("a"));
    QCOMPARE(store.last_errors(), QStringList{QStringLiteral("huge.json")});
    try {
        store.load(QStringLiteral("huge"));
        QFAIL("oversized sheet loaded");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), QStringLiteral("版单文件过大：huge.json"));
    }
    // The limit is 64 MiB, or 65,536 KiB. Reading the whole file would add about 1,572,864 KiB, so
    // even one full read in list_sheets() or load() stands out clearly.
    QVERIFY2(peak_kib() - before < 64 * 1024, qPrintable(QString::number(peak_kib() - before)));
}

void TestPatternSheetStore::listing_orders_by_text_of_updated_at() {
    PatternSheetStore store(root());
    // 09:00+00:00 is the later instant, but the text of the other one sorts higher.
    write_json_atomic(QDir(root()).filePath(QStringLiteral("utc.json")),
                      sheet_document(QStringLiteral("utc"), QStringLiteral("2026-01-01T09:00:00+00:00")));
    write_json_atomic(QDir(root()).filePath(QStringLiteral("cst.json")),
                      sheet_document(QStringLiteral("cst"), QStringLiteral("2026-01-01T10:00:00+08:00")));
    const QList<PatternSheet> sheets = store.list_sheets();
    QCOMPARE(sheets.size(), 2);
    // 10:00+08:00 is 02:00 UTC, seven hours before the other sheet, but as text "T10" sorts above
    // "T09".
    QCOMPARE(sheets[0].sheet_id, QStringLiteral("cst"));
}

void TestPatternSheetStore::duplicate_copies_images() {
    PatternSheetStore store(root());
    PatternSheet source = store.create(Json{{"title", "原版"}});
    PatternSheetImage kept = store.import_image_bytes(source.sheet_id, png_bytes(3, 3), QStringLiteral(".webp"), 1.5);
    kept.x = 0.2;
    kept.rotation = 90;
    kept.z_index = 4;
    // A different size gives different bytes and so a different digest, which lets this file be
    // deleted without touching the other picture.
    PatternSheetImage missing = store.import_image_bytes(source.sheet_id, png_bytes(5, 5));
    QFile::remove(store.resolve_asset(missing.asset_path));
    // Importing only stores the file and returns a record. The sheet refers to the pictures once
    // they are put in its list and saved.
    source.images = {kept, missing};
    store.save(source);

    const PatternSheet copy = store.duplicate(source.sheet_id);
    QVERIFY(copy.sheet_id != source.sheet_id);
    QCOMPARE(copy.title, QStringLiteral("原版 副本"));
    QVERIFY(copy.deleted_at.isEmpty());
    QVERIFY(copy.created_at >= source.created_at);
    QCOMPARE(copy.images.size(), 2);
    // Image ids and placement are carried over unchanged; only the asset path is rewritten, to the
    // new sheet's own folder.
    QCOMPARE(copy.images[0].image_id, kept.image_id);
    QCOMPARE(copy.images[0].x, 0.2);
    QCOMPARE(copy.images[0].rotation, 90);
    QCOMPARE(copy.images[0].z_index, 4);
    QCOMPARE(copy.images[0].aspect_ratio, 1.5);
    QCOMPARE(copy.images[0].asset_path, QStringLiteral("assets/%1/%2.webp").arg(copy.sheet_id, kept.sha256));
    QVERIFY(QFileInfo::exists(store.resolve_asset(copy.images[0].asset_path)));
    // A picture whose file is gone does not stop the duplication. Its entry keeps the old path,
    // still pointing into the source sheet's folder.
    QCOMPARE(copy.images[1].asset_path, missing.asset_path);
    QCOMPARE(store.load(copy.sheet_id).title, QStringLiteral("原版 副本"));
    // A given title is trimmed and used as it is, without the " 副本" suffix.
    QCOMPARE(store.duplicate(source.sheet_id, QStringLiteral("  新名  ")).title, QStringLiteral("新名"));

    // A sheet in the trash cannot be duplicated.
    store.move_to_trash(source.sheet_id);
    try {
        store.duplicate(source.sheet_id);
        QFAIL("trashed sheet duplicated");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), QStringLiteral("未找到版单：") + source.sheet_id);
    }
}

void TestPatternSheetStore::rename_refuses_blank_title() {
    PatternSheetStore store(root());
    const PatternSheet sheet = store.create(Json{{"title", "旧名"}});
    const QString path = QDir(root()).filePath(sheet.sheet_id + QStringLiteral(".json"));
    const QByteArray before = test::read_file(path);
    try {
        store.rename(sheet.sheet_id, QStringLiteral(" \t "));
        QFAIL("blank title accepted");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), QStringLiteral("版单名称不能为空"));
    }
    // The refusal must come before any write; even a new updated_at would change these bytes.
    QCOMPARE(test::read_file(path), before);
    QCOMPARE(store.rename(sheet.sheet_id, QStringLiteral(" 新名 ")).title, QStringLiteral("新名"));
    QCOMPARE(store.load(sheet.sheet_id).title, QStringLiteral("新名"));
}

void TestPatternSheetStore::trash_and_restore() {
    PatternSheetStore store(root());
    PatternSheet sheet = store.create();
    sheet.updated_at = QStringLiteral("2000-01-01T00:00:00+00:00");
    // Written directly because save() would replace the old timestamp with the current time, and
    // the check after restoring needs a value known to be old.
    write_json_atomic(QDir(root()).filePath(sheet.sheet_id + QStringLiteral(".json")), sheet.to_dict());

    const PatternSheet trashed = store.move_to_trash(sheet.sheet_id);
    QVERIFY(!trashed.deleted_at.isEmpty());
    QVERIFY(store.list_sheets().isEmpty());
    QCOMPARE(store.list_sheets(true).size(), 1);
    // By default load() looks only in the active folder; passing true makes it look in the trash.
    QVERIFY_THROWS_EXCEPTION(PatternSheetError, store.load(sheet.sheet_id));
    QCOMPARE(store.load(sheet.sheet_id, true).deleted_at, trashed.deleted_at);

    const PatternSheet restored = store.restore(sheet.sheet_id);
    QVERIFY(restored.deleted_at.isEmpty());
    QVERIFY(restored.updated_at > QStringLiteral("2000-01-01T00:00:00+00:00"));
    QCOMPARE(store.list_sheets().size(), 1);
    QVERIFY(store.list_sheets(true).isEmpty());
    QVERIFY(store.load(sheet.sheet_id).deleted_at.isEmpty());
    // The first restore took the file out of the trash, so a second one finds nothing to restore.
    QVERIFY_THROWS_EXCEPTION(PatternSheetError, store.restore(sheet.sheet_id));
}

void TestPatternSheetStore::mismatched_inner_id_acts_on_loaded_file() {
    PatternSheetStore store(root());
    // b.json is a sheet of its own; a.json claims to be "b" inside (a hand-copied file, say).
    write_json_atomic(QDir(root()).filePath(QStringLiteral("b.json")),
                      sheet_document(QStringLiteral("b"), QStringLiteral("2026-01-01T00:00:00+00:00")));
    Json impostor = sheet_document(QStringLiteral("b"), QStringLiteral("2026-01-02T00:00:00+00:00"));
    impostor["title"] = "另一张";
    write_json_atomic(QDir(root()).filePath(QStringLiteral("a.json")), impostor);
    const QByteArray b_before = test::read_file(QDir(root()).filePath(QStringLiteral("b.json")));

    PatternSheet loaded = store.load(QStringLiteral("a"));
    QCOMPARE(loaded.sheet_id, QStringLiteral("b"));
    loaded.designer = QStringLiteral("林");
    // The loaded sheet remembers the file it came from, and save() goes by that name, not by
    // sheet_id. Going by sheet_id would overwrite b.json with this record.
    QCOMPARE(QFileInfo(store.save(loaded)).fileName(), QStringLiteral("a.json"));
    QCOMPARE(test::read_file(QDir(root()).filePath(QStringLiteral("b.json"))), b_before);

    store.move_to_trash(QStringLiteral("a"));
    QVERIFY(!QFileInfo::exists(QDir(root()).filePath(QStringLiteral("a.json"))));
    QVERIFY(QFileInfo::exists(QDir(store.trash_dir()).filePath(QStringLiteral("a.json"))));
    QCOMPARE(test::read_file(QDir(root()).filePath(QStringLiteral("b.json"))), b_before);

    // b goes to the trash too; restoring a must not replace it there or in the active folder.
    store.move_to_trash(QStringLiteral("b"));
    store.restore(QStringLiteral("a"));
    QVERIFY(QFileInfo::exists(QDir(root()).filePath(QStringLiteral("a.json"))));
    QVERIFY(QFileInfo::exists(QDir(store.trash_dir()).filePath(QStringLiteral("b.json"))));
    // The designer was set only on the record loaded from a.json, and the title below only ever
    // belonged to b.json, so together they show that neither file replaced the other.
    QCOMPARE(store.load(QStringLiteral("a")).designer, QStringLiteral("林"));
    QCOMPARE(store.load(QStringLiteral("b"), true).title, QStringLiteral("版单 b"));
    // The listing tells which file each record came from.
    QCOMPARE(store.list_sheets().value(0).storage_id(), QStringLiteral("a"));
}

void TestPatternSheetStore::load_reports_unreadable_files_data() {
    QTest::addColumn<QByteArray>("content");
    // Grows the file, sparse, to this many bytes.
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("error");
    // What a listing tells the user about the file it leaves out.
    QTest::addColumn<QString>("reason");
    const QString damaged = QStringLiteral("内容已损坏，不是有效的版单 JSON");
    QTest::newRow("invalid json") << QByteArray("{") << qint64(0) << "无法读取版单：x.json" << damaged;
    // The JSON after the byte order mark is valid, but the mark itself makes the file unreadable
    // to the store.
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{}") << qint64(0) << "无法读取版单：x.json" << damaged;
    // The bytes FF and FE cannot occur in UTF-8, so the file is rejected although its JSON
    // structure is complete.
    QTest::newRow("invalid utf8") << QByteArray("{\"title\": \"\xff\xfe\"}") << qint64(0) << "无法读取版单：x.json"
                                  << damaged;
    // A null list is an error, while a missing one is accepted, as the last row shows. load()
    // gives the general message; the listing's reason names the field.
    QTest::newRow("images null") << QByteArray("{\"images\": null}") << qint64(0) << "无法读取版单：x.json"
                                 << "版单数据格式无效：images";
    QTest::newRow("array root") << QByteArray("[]") << qint64(0) << "版单JSON根节点必须是对象"
                                << "版单JSON根节点必须是对象";
    // One byte over the limit is the smallest size that must be refused.
    QTest::newRow("over 16 MB") << QByteArray("{}") << PATTERN_SHEET_MAX_FILE_BYTES + 1 << "版单文件过大：x.json"
                                << "文件超过 16 MB";
    // An empty object is a valid sheet, because missing fields get defaults.
    QTest::newRow("good") << QByteArray("{}") << qint64(0) << "" << "";
}

void TestPatternSheetStore::load_reports_unreadable_files() {
    QFETCH(QByteArray, content);
    QFETCH(qint64, size);
    QFETCH(QString, error);
    QFETCH(QString, reason);
    PatternSheetStore store(root());
    const QString path = test::write_file(QDir(root()).filePath(QStringLiteral("x.json")), content);
    // Growing the file pads it with zero bytes, so the size check has to answer before the parser
    // does; otherwise the message would be the one for damaged content.
    if (size > 0) QVERIFY(QFile(path).resize(size));
    try {
        const PatternSheet sheet = store.load(QStringLiteral("x"));
        QVERIFY(error.isEmpty());
        // The record holds no id of its own, so the storage id must come from the file name.
        QCOMPARE(sheet.storage_id(), QStringLiteral("x"));
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), error);
    }
    QCOMPARE(store.list_sheets().size(), reason.isEmpty() ? 1 : 0);
    const QList<PatternSheetReadFailure> expected =
        reason.isEmpty() ? QList<PatternSheetReadFailure>() : QList{PatternSheetReadFailure{"x.json", reason}};
    // last_failures() pairs each file name with its reason, and last_errors() gives the names
    // alone; both must describe the same listing.
    QCOMPARE(store.last_failures(), expected);
    QCOMPARE(store.last_errors(), reason.isEmpty() ? QStringList() : QStringList{"x.json"});
}

// Runs without a GUI application, so no display is needed; QImage can encode and decode pictures
// without one. The .moc file is included below because the Q_OBJECT class is defined in this
// source file, not in a header.
QTEST_GUILESS_MAIN(TestPatternSheetStore)
#include "tst_pattern_sheet_store.moc"
