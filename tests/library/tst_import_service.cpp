/*
 * Runs the image import service against throw-away libraries and checks what a run reports, stores
 * and leaves on disk. Most tests write small generated PNGs under an input folder, import them,
 * and compare the result's imported ids, duplicates and failures with the expected lists. They
 * then check that rows, copies and thumbnails agree. Faults are injected through a static hook on
 * the repository, which has to be cleared between tests because it outlives the library under
 * test. Hard crashes need a second process, so the executable can also act as a child that imports
 * until it kills itself, and the parent then reopens the library it left behind.
 */
#include <unistd.h>

#include <system_error>

#include <SQLiteCpp/Database.h>

#include <QTest>

#include "core/image_codec.h"
#include "library/import_service.h"
#include "library/library_repository.h"
#include "library/import_staging.h"
#include "library/thumbnail_utils.h"
#include "crash_support.h"
#include "test_support.h"

using namespace qimu;
using IdList = QList<qint64>;
using Issues = QList<ImportIssue>;

namespace {

// A small PNG whose bytes differ with `seed`.
QByteArray png(int seed) {
    // 37 is odd, so the red value alone differs for any two seeds within 0 to 255. Seed 1 gives
    // the colour (37, 91, 93). Equal seeds give equal content, which is how the tests build
    // duplicates.
    QImage image(48, 36, QImage::Format_RGBA8888);
    image.fill(QColor((seed * 37) % 256, (seed * 91) % 256, (seed * 53 + 40) % 256));
    return encode_png(image);
}

// A library in its own temporary folder. root is declared before repo because the repository's
// paths come from it, and members are destroyed in reverse order, so the repository goes before
// its folder does.
struct Library {
    test::TempDataRoot root;
    std::unique_ptr<LibraryRepository> repo =
        std::make_unique<LibraryRepository>(root.file("library.db"), root.file("images"), root.file("thumbs"));

    // Builds the path without creating anything, so it also serves for sources that are meant to
    // be missing.
    QString src(const QString& relative) const { return root.file("in/" + relative); }
    QString image(const QString& relative, int seed) { return test::write_file(src(relative), png(seed)); }
    // Hidden and system entries are listed too, so a leftover under a dot name still upsets the
    // counts that use this list.
    QStringList images_on_disk() const {
        return QDir(repo->image_dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    QStringList thumbs_on_disk() const {
        return QDir(repo->thumb_dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    // Keeps the order of ids. Each id must have a row, since the lookup is dereferenced without a
    // check.
    QStringList source_names(const IdList& ids) const {
        QStringList names;
        for (qint64 id : ids) names << repo->get(id)->value("source_filename").toString();
        return names;
    }
    // Builds a new service for each call, so whatever a second run knows about the first comes
    // from the repository and the disk. The batches passed here are far below 50 files; a test
    // that wants several groups must pass a smaller group_files.
    ImportResult run(const QStringList& sources, std::optional<qint64> folder = std::nullopt, int workers = 3,
                     int group_files = 50) {
        ImportService service(*repo, ImportOptions{.workers = workers, .group_files = group_files});
        return service.import_sources(sources, folder);
    }
};

// Every imported asset has its copy, its row and a current thumbnail; nothing else is on disk.
void expect_consistent(const Library& lib, const IdList& ids) {
    // The check macros return from this helper and not from the calling test, so after a failure
    // here the test is marked as failed but its next lines still run.
    QStringList thumbs;
    for (qint64 id : ids) {
        const auto record = lib.repo->get(id);
        QVERIFY(record);
        QVERIFY(QFileInfo(record->value("image_path").toString()).isFile());
        QVERIFY(thumbnail_is_current(thumbnail_path(id, lib.repo->thumb_dir)));
        thumbs << QStringLiteral("%1.png").arg(id);
    }
    // ids must name the whole content of the library, including earlier imports. duplicates()
    // passes a trashed id as well, so it relies on all_records() listing trashed rows.
    QCOMPARE(lib.repo->all_records().size(), ids.size());
    // Each row's copy was found above, so an equal count leaves no room for a stray or staged
    // file.
    QCOMPARE(lib.images_on_disk().size(), ids.size());
    // The folder listing is sorted by name and not by number: "10.png" comes before "2.png". Ids
    // in numeric order would stop matching from the tenth on.
    std::sort(thumbs.begin(), thumbs.end());
    QCOMPARE(lib.thumbs_on_disk(), thumbs);
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the test of
// the same name, which then runs once per row and reads its columns with QFETCH.
class TestImportService : public QObject {
    Q_OBJECT
private slots:
    void sources_data();
    void sources();
    void duplicates_data();
    void duplicates();
    void name_collision_keeps_source_name_and_times();
    void safe_filename_data();
    void safe_filename();
    void unique_path();
    void corrupt_file_leaves_nothing();
    void failing_thumbnail_removes_row_and_copy();
    void deleted_target_folder_fails_every_file();
    void full_disk_stops_the_run_data();
    void full_disk_stops_the_run();
    void read_only_library();
    void unreadable_folder();
    void cancel_and_progress();
    void failing_file_inside_a_group_data();
    void failing_file_inside_a_group();
    void failing_group_commit_data();
    void failing_group_commit();
    void killed_import_is_taken_back_data();
    void killed_import_is_taken_back();
    void open_keeps_a_running_import();

    // Qt Test calls this after each test and each data row, also after a failed one. Without it, a
    // hook left by a test that returned early would fire in the next.
    void cleanup() { LibraryRepository::set_fault_hook(nullptr); }
};

namespace {
// Makes the `nth` (1-based) occurrence of `step` fail with `message`.
void fail_at(const QString& step, int nth, const QString& message) {
    // The lambda captures by value, so the counter is held through a shared pointer and copies of
    // the hook count together. The name is compared first, so other steps don't count. With nth =
    // 2 the first occurrence passes, the second throws, and later ones pass again.
    auto seen = std::make_shared<int>(0);
    LibraryRepository::set_fault_hook([=](const QString& name) {
        if (name == step && ++*seen == nth) throw LibraryError(message);
    });
}
}  // namespace

void TestImportService::sources_data() {
    // Sources relative to the input folder ("~" marks a path that is never created).
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<Issues>("failures");
    QTest::addColumn<QStringList>("imported");  // source file names in id order
    // The paths that fail come before the good folder in this row, so it also shows that a run
    // goes on past them and reports them in source order.
    const Issues part_failures = {{"~missing.png", "文件或文件夹不存在"},
                                  {"notes.txt", "不支持的图片格式"},
                                  {"empty", "文件夹中未找到支持的图片"}};
    // The order fits a comparison of case-folded relative paths: "alpha.jpg" comes before
    // "alpha/two.png" because '.' sorts before '/', then follow "beta.png" and "x.png".
    QTest::newRow("missing, text, empty folder, nested folder")
        << QStringList{"~missing.png", "notes.txt", "empty", "nested"} << part_failures
        << QStringList{"Alpha.jpg", "two.png", "Beta.png", "x.PNG"};
    // A repeated path is dropped silently. sources() requires an empty duplicates list, so it must
    // not be reported as duplicate content either.
    QTest::newRow("same file twice") << QStringList{"nested/Beta.png", "nested/Beta.png"} << Issues{}
                                     << QStringList{"Beta.png"};
    // The file keeps the place of its first mention, and the folder adds just its other three
    // images.
    QTest::newRow("file then its folder") << QStringList{"nested/x.PNG", "nested"} << Issues{}
                                          << QStringList{"x.PNG", "Alpha.jpg", "two.png", "Beta.png"};
    // Two spellings of one path count as one source.
    QTest::newRow("through a dotted path")
        << QStringList{"nested/../nested/Beta.png", "nested/Beta.png"} << Issues{} << QStringList{"Beta.png"};
    // sources() writes real PNG bytes under this name, so the refusal comes from the name: a
    // leading dot does not start an extension.
    QTest::newRow("dot file is not an image")
        << QStringList{".png"} << Issues{{".png", "不支持的图片格式"}} << QStringList{};
}

void TestImportService::sources() {
    QFETCH(QStringList, sources);
    QFETCH(Issues, failures);
    QFETCH(QStringList, imported);
    Library lib;
    // Without case folding "Alpha.jpg" < "Beta.png" < "alpha/two.png" would be the order.
    lib.image("nested/Alpha.jpg", 1);  // a PNG under a .jpg name: the content decides
    lib.image("nested/alpha/two.png", 2);
    lib.image("nested/Beta.png", 3);
    lib.image("nested/x.PNG", 4);
    lib.image(".png", 5);
    // Found inside a folder, a text file is skipped without a word; notes.txt, named directly as a
    // source, is a failure.
    test::write_file(lib.src("nested/readme.txt"), "not an image");
    test::write_file(lib.src("notes.txt"), "text");
    // The folder does have content, one level down, but no image at any depth, and that is what
    // the "empty" failure has to cover.
    QDir().mkpath(lib.src("empty/sub"));
    test::write_file(lib.src("empty/sub/skip.txt"), "text");

    QStringList absolute;
    for (const QString& s : sources) absolute << lib.src(s);
    const ImportResult result = lib.run(absolute);

    // The table holds relative names, while the result reports sources by the absolute paths that
    // were passed in.
    Issues expected;
    for (const ImportIssue& issue : failures) expected.append({lib.src(issue.source), issue.reason});
    QCOMPARE(result.failures, expected);
    QVERIFY(result.duplicates.isEmpty());
    QCOMPARE(lib.source_names(result.imported_ids), imported);
    QCOMPARE(result.success_count(), imported.size());
    // The names above were compared in the order of the result, so this check is what makes that
    // order the id order promised by the column.
    QVERIFY(std::is_sorted(result.imported_ids.begin(), result.imported_ids.end()));
    expect_consistent(lib, result.imported_ids);
}

void TestImportService::duplicates_data() {
    QTest::addColumn<int>("workers");
    QTest::addColumn<bool>("trash_first");
    // Both worker counts must give the same result: which of two equal files is kept depends on
    // source order, not on which was prepared first.
    for (int workers : {1, 4}) {
        QTest::addRow("%d workers", workers) << workers << false;
        QTest::addRow("%d workers, earlier asset trashed", workers) << workers << true;
    }
}

void TestImportService::duplicates() {
    QFETCH(int, workers);
    QFETCH(bool, trash_first);
    Library lib;
    // An earlier import, then a batch where the first file is new, the second repeats it, the third
    // repeats the earlier import, interleaved with distinct files.
    const QString earlier = lib.image("earlier.png", 10);
    const ImportResult first = lib.run({earlier}, std::nullopt, workers);
    QCOMPARE(first.success_count(), 1);
    const qint64 earlier_id = first.imported_ids.first();
    // Moving an asset to the trash must not release its content: the later copy is still expected
    // to be a duplicate of it.
    if (trash_first) lib.repo->move_to_trash({earlier_id});

    QStringList batch;
    // By seed the batch reads 20, 21, 20, 10, 22, 21. So 03 repeats 01, 04 repeats the earlier
    // import, 06 repeats 02, and 01, 02 and 05 remain as new.
    batch << lib.image("b/01.png", 20) << lib.image("b/02.png", 21) << lib.image("b/03.png", 20)
          << lib.image("b/04.png", 10) << lib.image("b/05.png", 22) << lib.image("b/06.png", 21);
    const ImportResult result = lib.run(batch, std::nullopt, workers);
    // Has to come before the two index reads below: on a mismatch it ends the test, so they cannot
    // run past a shorter list.
    QCOMPARE(lib.source_names(result.imported_ids), (QStringList{"01.png", "02.png", "05.png"}));
    const qint64 id1 = result.imported_ids[0];
    const qint64 id2 = result.imported_ids[1];
    // Duplicates come in source order, and the reason names the asset that was kept, whether it is
    // from this batch or an earlier run.
    QCOMPARE(result.duplicates, (Issues{{batch[2], QStringLiteral("与素材 #%1 完全重复").arg(id1)},
                                        {batch[3], QStringLiteral("与素材 #%1 完全重复").arg(earlier_id)},
                                        {batch[5], QStringLiteral("与素材 #%1 完全重复").arg(id2)}}));
    QVERIFY(result.failures.isEmpty());
    expect_consistent(lib, IdList{earlier_id} + result.imported_ids);

    // The whole batch again: all duplicates, nothing new on disk.
    const ImportResult again = lib.run(batch, std::nullopt, workers);
    QVERIFY(again.imported_ids.isEmpty());
    QCOMPARE(again.duplicates.size(), batch.size());
    expect_consistent(lib, IdList{earlier_id} + result.imported_ids);
}

void TestImportService::name_collision_keeps_source_name_and_times() {
    Library lib;
    // The collision arises only after the source's extension is lower-cased: "photo.JPG" becomes
    // "photo.jpg", which is taken, so the copy goes to "photo (1).jpg".
    test::write_file(QDir(lib.repo->image_dir).filePath("photo.jpg"), "someone else's file");
    const QString source = lib.image("photo.JPG", 1);
    // Three days back, so a copy stamped with the time of the import could not pass the comparison
    // of times below.
    test::set_age(source, 3 * 86400);
    const QDateTime modified = QFileInfo(source).lastModified();

    const ImportResult result = lib.run({source});
    QCOMPARE(result.success_count(), 1);
    const QVariantMap record = *lib.repo->get(result.imported_ids.first());
    QCOMPARE(QFileInfo(record.value("image_path").toString()).fileName(), QStringLiteral("photo (1).jpg"));
    // The number added for the file on disk must not reach the display name or the recorded source
    // name.
    QCOMPARE(record.value("name").toString(), QStringLiteral("photo"));
    QCOMPARE(record.value("source_filename").toString(), QStringLiteral("photo.JPG"));
    QCOMPARE(test::read_file(record.value("image_path").toString()), test::read_file(source));
    QCOMPARE(QFileInfo(record.value("image_path").toString()).lastModified(), modified);
    // The unrelated file that held the name must come through unchanged.
    QCOMPARE(test::read_file(QDir(lib.repo->image_dir).filePath("photo.jpg")), QByteArray("someone else's file"));
}

void TestImportService::safe_filename_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "photo.jpg"
                           << "photo.jpg";
    QTest::newRow("extension lower-cased") << "Photo.JPEG"
                                           << "Photo.jpeg";
    QTest::newRow("colon and question mark") << "a:b?c.png"
                                             << "a_b_c.png";
    // One underscore per character: seven reserved characters give seven underscores, with no
    // merging of neighbours.
    QTest::newRow("every reserved character") << "<>:\"|?*x.png"
                                              << "_______x.png";
    // The tab must stay between \x01 and b: a hex escape takes in as many hex digits as follow,
    // and b is one of them.
    QTest::newRow("control characters") << QStringLiteral("a\x01\tb.gif") << "a__b.gif";
    // The last dot splits off ".png", and the stem " . .. " trims away to nothing, so the fallback
    // name "image" takes its place and the extension stays.
    QTest::newRow("only dots and spaces") << " . .. .png"
                                          << "image.png";
    QTest::newRow("empty") << ""
                           << "image";
    QTest::newRow("folder parts dropped") << "/some/where/pic.webp"
                                          << "pic.webp";
    // The backslash counts as a folder separator here too. The folder part goes before reserved
    // characters are replaced, so the drive's colon leaves no underscore.
    QTest::newRow("backslash folder parts dropped") << "C:\\Users\\me\\pic.bmp"
                                                    << "pic.bmp";
    QTest::newRow("leading-dot name has no extension") << ".hidden"
                                                       << "hidden";
    QTest::newRow("last dot splits") << "archive.tar.GZ"
                                     << "archive.tar.gz";
    // The stem is trimmed on both sides after the split, so the space before the dot goes as well.
    QTest::newRow("trimmed around") << "  report .PNG"
                                    << "report.png";
    QTest::newRow("Chinese kept") << "包袋 草图.jpg"
                                  << "包袋 草图.jpg";
}

void TestImportService::safe_filename() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(ImportService::_safe_filename(input), expected);
}

void TestImportService::unique_path() {
    test::TempDataRoot root;
    const QString path = root.file("a.png");
    // A free path comes back unchanged. Nothing is created by the call, which is why the test
    // writes each file itself to move on to the next number.
    QCOMPARE(ImportService::_unique_path(path), path);
    test::write_file(path, "x");
    QCOMPARE(ImportService::_unique_path(path), root.file("a (1).png"));
    test::write_file(root.file("a (1).png"), "x");
    // Qt's exists() follows links and reports a dangling one as missing, so an existence check
    // alone would hand out "a (2).png" although the name is in use.
    QVERIFY(QFile::link(root.file("nowhere"), root.file("a (2).png")));  // a dangling link takes the name
    QCOMPARE(ImportService::_unique_path(path), root.file("a (3).png"));
    test::write_file(root.file("plain"), "x");
    // Without an extension the number goes to the very end.
    QCOMPARE(ImportService::_unique_path(root.file("plain")), root.file("plain (1)"));
}

void TestImportService::corrupt_file_leaves_nothing() {
    Library lib;
    // The extension is a supported one, so the file gets past the check on names and has to fail
    // when its content is read.
    const QString bad = test::write_file(lib.src("bad.jpg"), "\xff\xd8\xff garbage, not a JPEG");
    const QString good = lib.image("good.png", 1);
    const ImportResult result = lib.run({bad, good});
    QCOMPARE(result.failures.size(), 1);
    QCOMPARE(result.failures.first().source, bad);
    QVERIFY2(result.failures.first().reason.startsWith(QStringLiteral("图片无法正常读取：")),
             qPrintable(result.failures.first().reason));
    // There must be text after the fixed prefix, namely the cause.
    QVERIFY(result.failures.first().reason.size() > QStringLiteral("图片无法正常读取：").size());
    QCOMPARE(result.success_count(), 1);
    expect_consistent(lib, result.imported_ids);

    QVERIFY_THROWS_EXCEPTION(ImportValidationError, ImportService::_verify_image(bad));
}

void TestImportService::failing_thumbnail_removes_row_and_copy() {
    Library lib;
    // A plain file in place of the folder makes thumbnails fail for whichever user runs the test,
    // which removed permissions would not do for root.
    QDir(lib.repo->thumb_dir).removeRecursively();
    test::write_file(lib.repo->thumb_dir, "a file where the thumbnail folder should be");
    const QString source = lib.image("a.png", 1);
    QString expected;
    try {
        // Provokes the same failure directly to learn its message, so the test does not depend on
        // the wording. If nothing were thrown, expected would stay empty and the check below would
        // stop the test.
        create_thumbnail(source, thumbnail_path(1, lib.repo->thumb_dir));
    } catch (const Error& e) {
        expected = e.message();
    }
    QVERIFY(!expected.isEmpty());
    // The twin is prepared without a thumbnail ahead of time (its hash was taken by the first) and
    // makes its own after the first one's roll-back: the same failure, the same clean-up.
    const QString twin = lib.image("twin.png", 1);
    const ImportResult result = lib.run({source, twin});
    QCOMPARE(result.failures, (Issues{{source, expected}, {twin, expected}}));
    QVERIFY(result.imported_ids.isEmpty());
    QVERIFY(lib.repo->all_records().isEmpty());
    QVERIFY(lib.images_on_disk().isEmpty());

    // With the obstacle gone, the next import has to create the thumbnail folder again itself.
    QVERIFY(QFile::remove(lib.repo->thumb_dir));
    const ImportResult again = lib.run({source, twin});
    // One import and one duplicate: the rolled-back attempts must not have left the content
    // registered, or both files would count as duplicates.
    QCOMPARE(again.success_count(), 1);
    QCOMPARE(again.duplicates.size(), 1);
    expect_consistent(lib, again.imported_ids);
}

void TestImportService::full_disk_stops_the_run_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("writes_left");  // writes of that step that still succeed
    QTest::addColumn<int>("imported");
    // With no write left, file 0 fails, nothing is imported, and the closing message counts 6 - 0
    // - 1 = 5 remaining files.
    QTest::newRow("copy, full from the start") << "import:write-copy" << 0 << 0;
    // File 0 gets its thumbnail and file 1 does not, so 6 - 1 - 1 = 4 files remain. The copy of
    // file 1 was already written and has to be removed again.
    QTest::newRow("thumbnail, full after the first file") << "import:write-thumbnail" << 1 << 1;
}

// A full disk stops the run at the first file it fails, says so, and names no staged file.
void TestImportService::full_disk_stops_the_run() {
    QFETCH(QString, step);
    QFETCH(int, writes_left);
    QFETCH(int, imported);
    Library lib;
    QStringList sources;
    for (int i = 0; i < 6; ++i) sources << lib.image(QStringLiteral("%1.png").arg(i), i);
    // A full disk cannot be had without privileges: the write itself is made to fail with ENOSPC.
    auto left = std::make_shared<int>(writes_left);
    LibraryRepository::set_fault_hook([=](const QString& name) {
        // The value is tested before it is lowered: with 1 left the first write passes, the second
        // sees 0 and throws. It keeps falling, so the disk stays full from then on.
        if (name == step && (*left)-- <= 0) throw std::system_error(ENOSPC, std::generic_category());
    });
    // One worker, so that the files use up the permitted writes in source order and it is known
    // which one fails.
    const ImportResult result = lib.run(sources, std::nullopt, 1);
    LibraryRepository::set_fault_hook(nullptr);

    QVERIFY(result.disk_full);
    QCOMPARE(result.success_count(), imported);
    // Two entries are expected: the file that failed, then one for the library that sums up the
    // files not tried, in place of one entry for each.
    const Issues expected = {
        {sources[imported], IMPORT_DISK_FULL_MESSAGE},
        {IMPORT_LIBRARY_SOURCE, QStringLiteral("磁盘空间不足，导入已停止，其余 %1 个文件未导入。请释放磁盘空间后重试。")
                                    .arg(sources.size() - imported - 1)}};
    QCOMPARE(result.failures, expected);
    expect_consistent(lib, result.imported_ids);
}

void TestImportService::deleted_target_folder_fails_every_file() {
    Library lib;
    const qint64 folder = lib.repo->create_folder("包");
    const QStringList sources = {lib.image("a.png", 1), lib.image("b.png", 2)};
    // The id is kept and passed on, as by a caller whose target folder was deleted in the
    // meantime.
    lib.repo->delete_folder(folder);
    const ImportResult result = lib.run(sources, folder);
    const QString reason = QStringLiteral("目标文件夹不存在或不可用。");
    QCOMPARE(result.failures, (Issues{{sources[0], reason}, {sources[1], reason}}));
    QVERIFY(result.imported_ids.isEmpty());
    expect_consistent(lib, {});

    // A live folder takes the memberships.
    const qint64 live = lib.repo->create_folder("袋");
    // The same files again: both succeed as new, so the refused run left no content behind to
    // match against.
    const ImportResult ok = lib.run(sources, live);
    QCOMPARE(ok.success_count(), 2);
    QCOMPARE(lib.repo->asset_folder_ids(ok.imported_ids[1]), IdList{live});
}

void TestImportService::read_only_library() {
    Library lib;
    const QString source = lib.image("a.png", 1);
    lib.repo->set_writable(false);
    // The missing path adds no failure of its own: the run gives up on the duplicate index before
    // it reports on single sources.
    const ImportResult result = lib.run({source, lib.src("~missing")});
    QCOMPARE(result.failures.size(), 1);
    QCOMPARE(result.failures.first().source, IMPORT_LIBRARY_SOURCE);
    QVERIFY(result.failures.first().reason.startsWith(QStringLiteral("无法建立重复检查索引：")));
    QVERIFY(lib.images_on_disk().isEmpty());
}

void TestImportService::unreadable_folder() {
    Library lib;
    lib.image("locked/a.png", 1);
    lib.image("locked/inner/b.png", 2);
    const QString inner = lib.src("locked/inner");
    QVERIFY(QFile::setPermissions(inner, QFileDevice::Permissions{}));
    const QString readable = lib.image("c.png", 3);
    // Root can read a folder whatever its mode, so the expected failure needs a process that file
    // permissions really hold back.
    const qimu::test::FileModesBind modes;
    QVERIFY(modes.ok());
    const ImportResult result = lib.run({lib.src("locked"), readable});
    // Restored right after the run and before the checks, because a failing check returns at once
    // and the temporary folder could then not be emptied.
    QFile::setPermissions(inner, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(result.failures.size(), 1);
    // The whole chosen folder fails, although locked/a.png itself is readable; nothing from it is
    // imported, while the separate source c.png still is.
    QCOMPARE(result.failures.first().source, lib.src("locked"));
    QVERIFY(result.failures.first().reason.startsWith(QStringLiteral("读取文件夹失败：")));
    QCOMPARE(lib.source_names(result.imported_ids), QStringList{"c.png"});
}

void TestImportService::cancel_and_progress() {
    Library lib;
    QStringList sources;
    for (int i = 0; i < 12; ++i) sources << lib.image(QStringLiteral("%1.png").arg(i, 2, 10, QLatin1Char('0')), i);
    auto cancel = std::make_shared<std::atomic_bool>(false);
    QList<ImportProgress> seen;
    // Up to six files may be under way, more than the three that get imported, so there can be
    // prepared work to clean up when the flag is set.
    ImportService service(*lib.repo, ImportOptions{.workers = 4,
                                                   .max_in_flight = 6,
                                                   .progress =
                                                       [&](const ImportProgress& p) {
                                                           seen.append(p);
                                                           // Setting the flag from inside the callback ties the
                                                           // cancel to a file count instead of to timing, so
                                                           // exactly three imports and three reports can be
                                                           // expected.
                                                           if (p.done == 3) *cancel = true;
                                                       },
                                                   .cancel = cancel});
    const ImportResult result = service.import_sources(sources);
    QVERIFY(result.cancelled);
    QCOMPARE(result.success_count(), 3);
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen.last().total, 12);
    // Progress follows source order even with four workers: the third report is for the third
    // source.
    QCOMPARE(seen.last().source, sources[2]);
    // Staged copies and thumbnails of the files prepared ahead are gone.
    expect_consistent(lib, result.imported_ids);
}

void TestImportService::failing_file_inside_a_group_data() {
    QTest::addColumn<int>("workers");
    QTest::newRow("1 worker") << 1;
    QTest::newRow("4 workers") << 4;
}

void TestImportService::failing_file_inside_a_group() {
    QFETCH(int, workers);
    Library lib;
    // d.png has the same content as b.png. If the failed b.png kept its claim on that content,
    // d.png would be reported as a duplicate of a row that is gone.
    const QStringList sources = {lib.image("a.png", 1), lib.image("b.png", 2), lib.image("c.png", 3),
                                 lib.image("d.png", 2)};
    // The second file fails after its row was inserted: only that row and its files go.
    fail_at("import:insert", 2, "磁盘故障");
    const ImportResult result = lib.run(sources, std::nullopt, workers);
    QCOMPARE(result.failures, (Issues{{sources[1], "磁盘故障"}}));
    // Its id stays used, as when its row was deleted again; its twin is new, not a duplicate.
    QCOMPARE(result.imported_ids, (IdList{1, 3, 4}));
    QCOMPARE(lib.source_names(result.imported_ids), (QStringList{"a.png", "c.png", "d.png"}));
    QVERIFY(result.duplicates.isEmpty());
    expect_consistent(lib, result.imported_ids);
}

void TestImportService::failing_group_commit_data() {
    // Five files in groups of two; one group's commit fails.
    QTest::addColumn<int>("failing_commit");
    QTest::addColumn<QList<int>>("kept");  // files that stay imported
    // The groups are files {0, 1}, {2, 3} and {4}, so losing the first commit leaves 2, 3 and 4.
    QTest::newRow("first group") << 1 << QList<int>{2, 3, 4};
    QTest::newRow("middle group") << 2 << QList<int>{0, 1, 4};
    // The third group holds only file 4. It is never filled, and its commit comes from the end of
    // the run.
    QTest::newRow("last group, at the end") << 3 << QList<int>{0, 1, 2, 3};
}

void TestImportService::failing_group_commit() {
    QFETCH(int, failing_commit);
    QFETCH(QList<int>, kept);
    Library lib;
    QStringList sources;
    for (int i = 0; i < 5; ++i) sources << lib.image(QStringLiteral("%1.png").arg(i), i);
    fail_at("import:commit", failing_commit, "数据库写入失败");
    const ImportResult result = lib.run(sources, std::nullopt, 3, 2);

    QStringList kept_names;
    for (int i : kept) kept_names << QStringLiteral("%1.png").arg(i);
    QCOMPARE(lib.source_names(result.imported_ids), kept_names);
    Issues failed;
    // A lost commit fails both files of its group, with the same message for each, although
    // neither had a fault of its own.
    for (int i = 0; i < 5; ++i)
        if (!kept.contains(i)) failed.append({sources[i], "数据库写入失败"});
    QCOMPARE(result.failures, failed);
    // Rows, copies and thumbnails of the failed group are all gone.
    expect_consistent(lib, result.imported_ids);

    // The failed files import cleanly afterwards.
    LibraryRepository::set_fault_hook(nullptr);
    const ImportResult again = lib.run(sources);
    // For the middle row this means two new files, 2 and 3, and three duplicates.
    QCOMPARE(again.success_count(), failed.size());
    QCOMPARE(again.duplicates.size(), kept.size());
    expect_consistent(lib, result.imported_ids + again.imported_ids);
}

namespace {

// Makes four groups of two. The nth values and surviving row counts in the crash table depend on
// it.
constexpr int CRASH_SOURCES = 8;

// Lists entries with the staging prefix in both folders, as "images/..." or "thumbs/...", so a
// failed comparison shows where a leftover lies.
QStringList staging_leftovers(const QString& root) {
    QStringList found;
    for (const char* folder : {"images", "thumbs"}) {
        for (const QString& name :
             QDir(QDir(root).filePath(folder)).entryList({IMPORT_STAGING_PREFIX + "*"}, QDir::Files | QDir::Hidden))
            found << QStringLiteral("%1/%2").arg(folder, name);
    }
    return found;
}

// In a child: imports the folder `in` of the data root in groups of two and is killed at the
// `nth` occurrence of `step` ("commit-write" kills while the COMMIT writes the database).
int import_child(const QString& role, const QStringList& arguments) {
    // A wrong call ends with code 2, apart from the 3 for an import that ran to its end. The
    // parent accepts neither, since it requires a kill.
    if (role != QLatin1String("import") || arguments.size() != 3) return 2;
    const QString root = arguments[0];
    const QString step = arguments[1];
    const int nth = arguments[2].toInt();
    // Installed before the repository opens its database; it is armed later, from the hook.
    test::install_database_kill_switch();
    LibraryRepository repo(QDir(root).filePath("library.db"), QDir(root).filePath("images"),
                           QDir(root).filePath("thumbs"));
    auto seen = std::make_shared<int>(0);
    // "commit-write" is not a step the hook reports. It stands for the step just before the
    // COMMIT, from which the kill is prepared.
    const QString hook_step = step == QLatin1String("commit-write") ? QStringLiteral("import:commit") : step;
    LibraryRepository::set_fault_hook([=](const QString& name) {
        if (name != hook_step || ++*seen != nth) return;
        if (step == QLatin1String("commit-write")) {
            // Only arms the kill and returns, so the import goes on into its COMMIT and dies at
            // the first database write there. The other steps die on the spot.
            test::arm_kill_at_next_database_write();
        } else {
            test::kill_self();
        }
    });
    // A limit of 1,000,000 ms, about 17 minutes, leaves the file count to close the groups, so the
    // nth step falls on the same file even on a slow machine.
    ImportService service(repo, ImportOptions{.workers = 3, .group_files = 2, .group_milliseconds = 1000 * 1000});
    service.import_sources({QDir(root).filePath("in")});
    return 3;  // never killed: the test fails
}

}  // namespace

void TestImportService::killed_import_is_taken_back_data() {
    // Eight files in groups of two; the child dies at the nth occurrence of a step.
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("committed");  // rows that survive
    QTest::newRow("after the first rename") << "import:placed" << 1 << 0;
    // Files 1 and 2 are committed. The fourth has just been renamed while its group is still open,
    // so files 3 and 4 must both go.
    QTest::newRow("after a rename, group open") << "import:placed" << 4 << 2;
    // The fifth row belongs to the third group, which was not committed, so the four rows of the
    // first two groups survive.
    QTest::newRow("after its row") << "import:insert" << 5 << 4;
    QTest::newRow("before COMMIT") << "import:commit" << 2 << 2;
    // The third COMMIT is cut off while writing; its group must vanish as a whole, which again
    // leaves four rows.
    QTest::newRow("during COMMIT") << "commit-write" << 3 << 4;
}

void TestImportService::killed_import_is_taken_back() {
    QFETCH(QString, step);
    QFETCH(int, nth);
    QFETCH(int, committed);
    test::TempDataRoot root;
    QStringList names;
    for (int i = 0; i < CRASH_SOURCES; ++i) {
        names << QStringLiteral("photo%1.png").arg(i);
        // Each file has its own seed, so a duplicate in the second import can only come from a row
        // that survived the crash.
        test::write_file(root.file("in/" + names.last()), png(100 + i));
    }
    // A library that exists before the run, as the window's does.
    { LibraryRepository create(root.file("library.db"), root.file("images"), root.file("thumbs")); }

    // The library created above is closed again by its scope, so the child has the database to
    // itself.
    const test::ChildOutcome outcome = test::run_crash_child("import", {root.path(), step, QString::number(nth)});
    QVERIFY2(outcome.killed, qPrintable(outcome.output));
    // What the crash left: the run's manifest at least, and a hot journal when killed in COMMIT.
    QVERIFY(!staging_leftovers(root.path()).isEmpty());
    if (step == QLatin1String("commit-write")) QVERIFY(QFileInfo(root.file("library.db-journal")).size() > 0);

    // Opening has to do the whole clean-up: apart from reading the rows, nothing else runs before
    // the checks. SQLite rolls a hot journal back when the database is next read.
    LibraryRepository repo(root.file("library.db"), root.file("images"), root.file("thumbs"));
    const QList<AssetRecord> rows = repo.all_records();
    QCOMPARE(rows.size(), committed);
    QCOMPARE(staging_leftovers(root.path()), QStringList{});
    // Rows, files and thumbnails match one to one.
    QStringList files, thumbs;
    for (const AssetRecord& row : rows) {
        const qint64 id = row.value("id").toLongLong();
        QVERIFY(QFileInfo(row.value("image_path").toString()).isFile());
        // A row must point into the library's own image folder, not to a staged or source path.
        QCOMPARE(QFileInfo(row.value("image_path").toString()).absolutePath(),
                 QDir(root.file("images")).absolutePath());
        files << QFileInfo(row.value("image_path").toString()).fileName();
        QVERIFY(thumbnail_is_current(thumbnail_path(id, repo.thumb_dir)));
        thumbs << QStringLiteral("%1.png").arg(id);
    }
    files.sort();
    thumbs.sort();
    // Compares full lists of names, hidden ones included, so both an orphaned file and a missing
    // one would show.
    QCOMPARE(QDir(root.file("images")).entryList(QDir::Files | QDir::Hidden, QDir::Name), files);
    QCOMPARE(QDir(root.file("thumbs")).entryList(QDir::Files | QDir::Hidden, QDir::Name), thumbs);
    {
        // A separate read-only connection, closed by its scope before the next import writes.
        // SQLite answers the check with the single word "ok" when it finds no damage.
        SQLite::Database db(root.file("library.db").toStdString(), SQLite::OPEN_READONLY);
        QCOMPARE(QString::fromStdString(db.execAndGet("PRAGMA integrity_check").getString()), QStringLiteral("ok"));
    }

    // The same folder again: the rest under their plain names, the committed ones as duplicates.
    const ImportResult result = ImportService(repo, ImportOptions{.workers = 3}).import_sources({root.file("in")});
    // With four rows committed, the second run brings in 8 - 4 = 4 files and reports 4 duplicates.
    QCOMPARE(result.success_count(), CRASH_SOURCES - committed);
    QCOMPARE(result.duplicates.size(), committed);
    QVERIFY(result.failures.isEmpty());
    QStringList stored;
    for (const AssetRecord& row : repo.all_records())
        stored << QFileInfo(row.value("image_path").toString()).fileName();
    stored.sort();
    // A copy left over from the killed run would have pushed its file to a name such as "photo4
    // (1).png".
    QCOMPARE(stored, names);
    QCOMPARE(staging_leftovers(root.path()), QStringList{});
}

void TestImportService::open_keeps_a_running_import() {
    Library lib;
    QStringList sources;
    for (int i = 0; i < 6; ++i) sources << lib.image(QStringLiteral("%1.png").arg(i), i);
    // A stray staged file of an earlier build, owned by no run.
    const QString stray =
        test::write_file(QDir(lib.repo->image_dir).filePath(IMPORT_STAGING_PREFIX + "0b1e.part"), "x");
    // Stays -1 if the callback never reaches the fourth file, and the comparison with 0 below then
    // fails.
    int removed_meanwhile = -1;
    QStringList staged_meanwhile;
    ImportService service(*lib.repo,
                          ImportOptions{.workers = 2, .group_files = 2, .progress = [&](const ImportProgress& p) {
                                            // Between two groups: the other open may write while no group is open.
                                            if (p.done != 4) return;
                                            // Another writable open while the run lives.
                                            LibraryRepository other(lib.repo->database_path, lib.repo->image_dir,
                                                                    lib.repo->thumb_dir);
                                            // Opening the second repository has already cleaned
                                            // up, so this explicit call should find nothing more
                                            // to take away, and above all not the files of the
                                            // living run.
                                            removed_meanwhile = other.resolve_interrupted_imports();
                                            // Has to be recorded during the run: by its end no
                                            // staged file may be left, as the last check of the
                                            // test requires.
                                            staged_meanwhile = staging_leftovers(lib.root.path());
                                        }});
    const ImportResult result = service.import_sources(sources);
    QVERIFY(!QFileInfo::exists(stray));
    QCOMPARE(removed_meanwhile, 0);  // the stray went with the other open itself
    // The run's manifest stayed, and so did whatever it had staged ahead.
    QVERIFY(std::any_of(staged_meanwhile.begin(), staged_meanwhile.end(),
                        [](const QString& name) { return name.endsWith(IMPORT_MANIFEST_SUFFIX); }));
    // All six files arrive, so the second open removed nothing the run still needed.
    QCOMPARE(result.success_count(), 6);
    expect_consistent(lib, result.imported_ids);
}

int main(int argc, char** argv) {
    // Comes before the application and the tests are set up: a process started as a crash child
    // does its import and exits with that code. A negative value means an ordinary test run.
    if (const int code = test::run_crash_child_if_asked(argc, argv, import_child); code >= 0) return code;
    QCoreApplication app(argc, argv);
    TestImportService tests;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tests, argc, argv);
}

#include "tst_import_service.moc"
