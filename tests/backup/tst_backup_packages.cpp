/*
 * Builds small libraries in a temporary fixture, packs them through the backup service and checks
 * what comes out: the archive's members, its manifest, the list of packages and the sentences the
 * user reads on failure. Refusals are tested by taking a good package apart, changing one thing
 * and writing it back, or by editing the archive's bytes, so that a single check has to answer.
 * Errors are caught as text and compared with the expected sentence. The test class holds no state
 * of its own and each test makes its own fixture, but the fault hook of the ZIP writer is static
 * and has to be cleared by the test that sets it.
 */
#include <QTest>

#include <cerrno>

#include "backup_fixture.h"
#include "user_sentence.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Turns an outcome into text so that success and failure can be compared alike: the message of a
// thrown Error, or the marker "<no error>" when the action returns. Exceptions of other types are
// not caught here and reach the test framework. Data rows use the same marker for cases that must
// pass.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Every member of a package, in order, with the manifest parsed.
struct Unpacked {
    // Names are kept as stored, with their "data/" prefix, and the manifest is not among them. In
    // a library without databases members[0] is therefore the first packed file, and removing the
    // last member never removes the manifest.
    QList<QPair<QString, QByteArray>> members;
    Json manifest;
};

// Splits a package for editing. A package without manifest.json leaves `manifest` as a null value;
// nothing is checked here, so that a test can start from whatever the archive holds.
Unpacked unpack(const QString& package) {
    Unpacked out;
    ZipReader zip(package);
    for (const QString& name : zip.names()) {
        if (name == QStringLiteral("manifest.json")) {
            out.manifest = parse_json(zip.read(name));
        } else {
            out.members << qMakePair(name, zip.read(name));
        }
    }
    return out;
}

// `manifest_bytes`: the manifest's text padded with blanks to that many bytes.
void repack(const Unpacked& content, const QString& path, bool with_manifest = true, qint64 manifest_bytes = 0) {
    ZipWriter zip(path);
    for (const auto& [name, bytes] : content.members) zip.add_bytes(name, bytes);
    // The manifest is written after the members, as in a real package. Blanks after the closing
    // brace leave the JSON valid, so a padded manifest differs from a good one by its size alone.
    // The default of 0 is never larger than the text and adds nothing.
    QByteArray text = to_json_text(content.manifest, JsonWriteStyle::indented(2));
    if (manifest_bytes > text.size()) text += QByteArray(manifest_bytes - text.size(), ' ');
    if (with_manifest) zip.add_bytes("manifest.json", text);
    zip.commit();
}

}  // namespace

// Qt Test runs the private slots in the order they are declared here. A slot whose name ends in
// "_data" is not run as a test: it fills the rows for the slot of the same name without that
// ending, which is then run once for each row. A new test has to be declared here to be run at
// all.
class TestBackupPackages : public QObject {
    Q_OBJECT
private slots:
    void complete_library();
    void empty_root();
    void destination_suffix_data();
    void destination_suffix();
    void tampered_package_data();
    void tampered_package();
    void altered_compressed_bytes();
    void listing_puts_damaged_last();
    void listing_reads_no_file_list();
    void whole_numbers_data();
    void whole_numbers();
    void job_keeps_no_work_folder_once_done_data();
    void job_keeps_no_work_folder_once_done();
    void foreign_key_violation();
    void snapshot_failures_say_what_failed_data();
    void snapshot_failures_say_what_failed();
    void full_disk_leaves_nothing();
    void failures_name_the_chosen_file_data();
    void failures_name_the_chosen_file();
    void delete_only_inside_backup_folder();
    void unusual_data_root_name();
    void symbolic_links_are_not_followed();
};

// Follows one full package from end to end: progress while it is made, its contents against the
// data root, the manifest, the order of members in the archive, and finally what the listing and
// the live counts say. The later parts lean on the package and the extracted copy made by the
// earlier ones.
void TestBackupPackages::complete_library() {
    BackupFixture fx;
    fx.build();
    QStringList progress;
    // The callback writes into `progress` by reference, so the list is declared before the
    // service. It goes on collecting during the later verify_backup call, which is why the
    // messages of this run are copied out first.
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"), {}, [&](const QString& m, qint64 c, qint64 t) {
        progress << QStringLiteral("%1 %2/%3").arg(m).arg(c).arg(t);
    });
    const QString package = service.create_backup();
    QVERIFY(package.startsWith(QDir(fx.temp.path()).filePath(DEFAULT_BACKUP_FOLDER_NAME) + "/栖木-manual-"));
    QVERIFY(package.endsWith(".qimubackup"));
    // Snapshots come before any packing and are counted over the four databases, hence 1/4 for the
    // first and 4/4 for the last.
    QCOMPARE(progress.first(), QStringLiteral("正在快照 orvane.db 1/4"));
    QVERIFY(progress.contains(QStringLiteral("正在快照 design_workflow.db 4/4")));
    // Verification follows the packing with progress of its own, and ends on the last member.
    qsizetype last_packed = -1;
    // Finds the last packing message; what follows it must be verification and nothing else. The
    // index has to be above 0 because the snapshot messages come first, and -1 would mean that no
    // packing was reported.
    for (qsizetype i = 0; i < progress.size(); ++i) {
        if (progress[i].startsWith(QStringLiteral("正在打包 "))) last_packed = i;
    }
    QVERIFY(last_packed > 0);
    const QStringList verifying = progress.mid(last_packed + 1);
    QVERIFY(!verifying.isEmpty());
    for (const QString& message : verifying)
        QVERIFY2(message.startsWith(QStringLiteral("正在校验 ")), qPrintable(message));
    const QString last = verifying.last();
    // Takes the text after the last blank, so blanks in a file name do no harm. For a message
    // ending in "12/12" the two sides of the slash are both "12"; a run that stopped short, say at
    // "11/12", fails.
    const QString fraction = last.section(QLatin1Char(' '), -1);
    QCOMPARE(fraction.section('/', 0, 0), fraction.section('/', 1, 1));

    const QString out = fx.temp.file("extracted");
    extract_package(package, out);
    const QStringList databases = {"orvane.db", "inspiration_boards.db", "file_library.db", "design_workflow.db"};
    QStringList expected;
    // The expected list is built from the data root itself, so a file added to the fixture is
    // expected in the package unless it is named as left out below. The databases are set aside
    // because a snapshot need not match the live file byte for byte; their tables are compared
    // instead.
    for (const QString& relative : files_below(fx.data_root)) {
        // The live databases' write-ahead logs are in their snapshots.
        if (databases.contains(relative) || relative.endsWith("-wal") || relative.endsWith("-shm")) continue;
        expected << relative;
    }
    const QStringList left_out = {"inspiration-board-attachments/" + fx.board_attachment_unreferenced,
                                  "images/.cache/a.png", "images/old.pem", "capture_auth.json",
                                  "visual_search_index.db"};
    // Each name has to be found exactly once in the data root. Without that check a file missing
    // from the fixture would seem to be left out of the package when it was never there.
    for (const QString& relative : left_out) {
        QVERIFY2(expected.removeAll(relative) == 1, qPrintable(relative));
    }
    // The lists are compared in order, which works because both come from files_below. The
    // databases are taken out first, and each must have been there once.
    QStringList packed = files_below(out);
    for (const QString& database : databases) QVERIFY2(packed.removeAll(database) == 1, qPrintable(database));
    QCOMPARE(packed, expected);
    QCOMPARE(differing_files(fx.data_root, out, expected), QStringList());
    // Makes sure the comparison above covered an attachment in a nested folder and a workflow
    // attachment, instead of passing because neither was in the list.
    QVERIFY(expected.contains("inspiration-board-attachments/" + fx.board_attachment_nested));
    QVERIFY(expected.contains("design-workflow-attachments/" + fx.workflow_attachment));
    for (const QString& database : databases) {
        QCOMPARE(differing_tables(fx.root_file(database), QDir(out).filePath(database)), QStringList());
    }

    const Json manifest = service.verify_backup(package);
    // Comparing lists pins the order of the keys as well as their names, so a key added, dropped
    // or moved in the manifest has to be changed here too.
    QStringList keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it) keys << from_std(it.key());
    QCOMPARE(keys, (QStringList{"format", "format_version", "app_version", "schema_versions", "created_at",
                                "backup_type", "counts", "database_integrity", "integrity_status", "search_index",
                                "source_data_dir", "document_folders", "files"}));
    // The document folders it covers, so that a restore tells it from a package of an earlier build.
    QCOMPARE(to_json_text(manifest["document_folders"]),
             QByteArray(R"(["pattern_sheets", "ai_ppt_projects", "ai-image-workbench"])"));
    // The library the package was made from.
    QCOMPARE(json_string(manifest, "source_data_dir"), QFileInfo(fx.data_root).canonicalFilePath());
    QCOMPARE(
        to_json_text(manifest["schema_versions"]),
        QByteArray(R"({"orvane.db": 7, "inspiration_boards.db": 2, "file_library.db": 1, "design_workflow.db": 5})"));
    QCOMPARE(to_json_text(manifest["counts"]),
             QByteArray(R"({"asset_count": 3, "board_count": 1, "board_item_count": 4, "file_library_count": 2, )"
                        R"("workflow_project_count": 1})"));
    QCOMPARE(to_json_text(manifest["database_integrity"]),
             QByteArray(R"({"orvane.db": "ok", "inspiration_boards.db": "ok", "file_library.db": "ok", )"
                        R"("design_workflow.db": "ok"})"));
    QCOMPARE(
        to_json_text(manifest["search_index"]),
        QByteArray(R"({"included": false, "rebuildable": true, "configuration_file": "visual-search-config.json"})"));
    QCOMPARE(json_string(manifest, "integrity_status"), QStringLiteral("ok"));
    QCOMPARE(json_string(manifest, "backup_type"), QStringLiteral("manual"));
    QCOMPARE(json_string(manifest, "app_version"), QStringLiteral("1.9.0"));
    // The time is in UTC with whole seconds and an explicit offset, such as
    // 2026-03-01T10:00:00+00:00; fractions of a second or a "Z" at the end do not match.
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$)")
                .match(json_string(manifest, "created_at"))
                .hasMatch());
    // Members: the databases first in table order, then the rest, the manifest last; the text
    // is indented by two and ends with a line feed.
    ZipReader zip(package);
    const QStringList names = zip.names();
    QCOMPARE(names.mid(0, 4), (QStringList{"data/orvane.db", "data/inspiration_boards.db", "data/file_library.db",
                                           "data/design_workflow.db"}));
    QCOMPARE(names.last(), QStringLiteral("manifest.json"));
    const QByteArray text = zip.read("manifest.json");
    // The start and the end of the text are compared as bytes, since parsing would hide
    // indentation and line feeds. The end is the closing bracket of "files", the last key, then
    // the closing brace.
    QVERIFY(text.startsWith("{\n  \"format\": \"qimu-complete-library\",\n  \"format_version\": 1,\n"));
    QVERIFY(text.endsWith("]\n}\n"));
    // Each member but the manifest has an entry, so the archive holds one name more than the list.
    QCOMPARE(qsizetype(manifest["files"].size()), names.size() - 1);
    for (const Json& entry : manifest["files"]) {
        const QString relative = json_string(entry, "path");
        // The hash is taken from the extracted file, so it covers packing and unpacking together
        // and not just what was noted when the package was made.
        QCOMPARE(from_std(entry["sha256"].get<std::string>()), sha256_file(QDir(out).filePath(relative)));
    }

    const BackupSummary summary = service.inspect_backup(package);
    QCOMPARE(summary.integrity_status, QStringLiteral("ok"));
    QCOMPARE(summary.counts.value("asset_count"), 3);
    QCOMPARE(summary.size_bytes, QFileInfo(package).size());
    // These counts come from the live library as an ordered list of pairs. Position 2 is the board
    // items, as in the manifest: assets, boards, board items, files, workflow projects.
    const auto counts = service.current_counts();
    QCOMPARE(counts.size(), 5);
    QCOMPARE(counts[2], qMakePair(QStringLiteral("board_item_count"), qint64(4)));
    // Nothing of the run is left behind but the package.
    QCOMPARE(QDir(service.backup_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(package).fileName()});
}

// The fixture is not filled, so there is no database to snapshot. Versions and integrity are then
// empty objects, while the counts keep their five keys with zeros, and a package with no files
// still verifies as "ok".
void TestBackupPackages::empty_root() {
    BackupFixture fx;
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const Json manifest = service.verify_backup(service.create_backup(QStringLiteral("export")));
    QCOMPARE(to_json_text(manifest["schema_versions"]), QByteArray("{}"));
    QCOMPARE(to_json_text(manifest["database_integrity"]), QByteArray("{}"));
    QCOMPARE(to_json_text(manifest["counts"]),
             QByteArray(R"({"asset_count": 0, "board_count": 0, "board_item_count": 0, "file_library_count": 0, )"
                        R"("workflow_project_count": 0})"));
    QCOMPARE(json_string(manifest, "integrity_status"), QStringLiteral("ok"));
    QCOMPARE(manifest["files"].size(), size_t(0));
}

// The last suffix is replaced and the rest of the name kept: "a.tar.gz" loses only ".gz". A suffix
// that already matches, whatever its case, is left as the user wrote it.
void TestBackupPackages::destination_suffix_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    QTest::newRow("zip replaced") << "library.zip"
                                  << "library.qimubackup";
    QTest::newRow("upper case kept") << "library.QIMUBACKUP"
                                     << "library.QIMUBACKUP";
    QTest::newRow("added") << "library"
                           << "library.qimubackup";
    QTest::newRow("last suffix only") << "a.tar.gz"
                                      << "a.tar.qimubackup";
}

// The returned path must be the name really written, since a caller shows or opens that one. The
// folder listing then proves that nothing was left under the name first chosen or under a
// temporary one.
void TestBackupPackages::destination_suffix() {
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    BackupFixture fx;
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString path = service.create_backup(QStringLiteral("export"), fx.temp.file("out/" + chosen));
    QCOMPARE(path, fx.temp.file("out/" + written));
    QCOMPARE(QDir(fx.temp.file("out")).entryList(QDir::Files | QDir::Hidden), QStringList{written});
}

// `change` is a keyword that tampered_package looks for, and `message` is the refusal without the
// part that names the package. A keyword that no branch there knows leaves the package as it was,
// so a new row needs its branch as well.
void TestBackupPackages::tampered_package_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");
    QTest::newRow("same size") << "same-size"
                               << "SHA256 不匹配：images/a.txt";
    QTest::newRow("size") << "size"
                          << "文件大小不匹配：images/a.txt";
    // 4.0 is the true size of the file in value, but it is written as a decimal. Sizes count only
    // as JSON integers, so it is refused like a wrong number.
    QTest::newRow("size as a decimal") << "size-decimal"
                                       << "文件大小不匹配：images/a.txt";
    // The user's path, not the archive's folder for it.
    QTest::newRow("unlisted") << "unlisted"
                              << "备份包含未登记文件：images/zz.txt";
    QTest::newRow("parent") << "parent"
                            << "备份包含不安全路径：images/../../a.txt";
    QTest::newRow("absolute") << "absolute"
                              << "备份包含不安全路径：/images/a.txt";
    QTest::newRow("duplicate") << "duplicate"
                               << "备份清单重复：images/a.txt";
    // Spellings the listing cleans name one file twice.
    for (const char* spelling : {"images/./a.txt", "images//a.txt", "images/a.txt/", "images\\a.txt"})
        QTest::addRow("listed again as %s", spelling)
            << QStringLiteral("respelled:") + spelling << "备份清单重复：images/a.txt";
    QTest::newRow("path not text") << "path-null"
                                   << "备份包含不安全路径：（清单第 1 项没有以文字写出的路径）";
    QTest::newRow("empty path") << "path-empty"
                                << "备份包含不安全路径：（空路径）";
    // Names that pass every other check and could only fail once the restore writes them.
    QTest::newRow("name with a NUL tail beside the same name")
        << "nul-tail"
        << "备份包含无法保存的文件名：images/a.txt␀x（名称含控制字符）";
    QTest::newRow("control character in a packed name") << "control"
                                                        << "备份包含无法保存的文件名：images/a␁b.txt（名称含控制字符）";
    // A long name is shown by its first 60 and last 40 characters with a mark between them. The
    // path has 7 + 300 characters, so the sentence keeps "images/" with 53 letters, the mark, and
    // the final 40 letters.
    QTest::newRow("name over 255 bytes") << "long-name"
                                         << "备份包含无法保存的文件名：images/" + QString(53, 'a') + "…" +
                                                QString(40, 'a') + "（有一段名称超过 255 字节）";
    QTest::newRow("path too long for the library") << "long-path"
                                                   << "备份包含无法保存的文件名：images/" + QString(53, 'b') + "…" +
                                                          QString(40, 'b') + "（放入资料库后完整路径超过 4095 字节）";
    QTest::newRow("file and folder of one name") << "file-and-folder"
                                                 << "备份中的 images/x 既是文件，又是存放 images/x/y 的文件夹";
    QTest::newRow("database that is a folder") << "database-folder"
                                               << "备份中的数据库 orvane.db 不是文件，而是文件夹";
    QTest::newRow("data folder that is a file") << "payload-file"
                                                << "备份中的资料文件夹 thumbs 不是文件夹，而是文件";
    // A restore would put the file where the user's 版单 folder was.
    QTest::newRow("document folder that is a file") << "document-file"
                                                    << "备份中的资料文件夹 pattern_sheets 不是文件夹，而是文件";
    // One large member listed fifty times, damaged inside the archive: the listing is refused
    // before any member is read (hashing it would find the damage instead, fifty times over).
    QTest::newRow("large member listed many times") << "duplicate-large"
                                                    << "备份清单重复：images/a.txt";
    QTest::newRow("missing") << "missing"
                             << "备份缺失文件：images/b.txt";
    // A name cannot turn the sentence around: each direction control shows as a mark.
    for (const char* code :
         {"200E", "200F", "202A", "202B", "202C", "202D", "202E", "2066", "2067", "2068", "2069", "061C"}) {
        // The control character is shown by its code in brackets, for example [U+202E], so the
        // sentence itself never carries it.
        QTest::addRow("missing name with U+%s", code)
            << QStringLiteral("bidi:") + code << QStringLiteral("备份缺失文件：images/a[U+%1]gpj.exe.jpg").arg(code);
    }
    // The ZIP library refuses the archive for the control character; a record in its comment
    // that looks like an end record names a member that is not there.
    QTest::newRow("end record faked in the comment") << "fake-end-record"
                                                     << "备份包含无法保存的文件名：images/a␁b.txt（名称含控制字符）";
    QTest::newRow("sensitive") << "sensitive"
                               << "备份包含禁止内容：images/Server.PEM";
    QTest::newRow("format") << "format"
                            << "不是栖木完整资料库备份";
    QTest::newRow("version") << "version"
                             << "备份格式版本不受支持";
    QTest::newRow("version text") << "version-text"
                                  << "备份格式版本不受支持";
    QTest::newRow("no manifest") << "no-manifest"
                                 << "备份缺少有效 manifest.json";
    QTest::newRow("manifest array") << "manifest-array"
                                    << "备份缺少有效 manifest.json";
    // Hashes are compared as lower-case text; the same digits in capitals do not match.
    QTest::newRow("upper-case hash") << "upper-hash"
                                     << "SHA256 不匹配：images/a.txt";
    QTest::newRow("not a zip") << "not-zip"
                               << "备份压缩包已损坏";
    // Larger than any library needs, and damaged inside: refused by its size before a byte of it
    // is read (reading it would find the damage).
    QTest::newRow("manifest over the size cap") << "oversized-manifest"
                                                << "备份的 manifest.json 过大（超过 64 MB），不是栖木写出的清单";
    QTest::newRow("manifest nested too deep") << "deep-manifest"
                                              << "备份的 manifest.json 嵌套层级过深（超过 128 层）";
    // What the program does not read is dropped as it is parsed.
    QTest::newRow("manifest padded with members not read") << "padded"
                                                           << "<no error>";
    QTest::newRow("counts of thousands of members") << "crowded-counts"
                                                    << "备份的 manifest.json 中 counts 的项目过多（超过 64 项）";
    // More entries than the package has members, and broken after them: refused where the list
    // passes what the package can hold, before the break (reading on would find it).
    QTest::newRow("file list longer than the package") << "overlong-list"
                                                       << "备份清单列出的文件多于备份包中的 2 个文件";
    // Directories the ZIP library would take whole before any of our bounds (a gigabyte and
    // minutes for three million members, 2.8 GB for a claim of ninety million): refused from the
    // end record alone. Each costs a few kilobytes on disk.
    QTest::newRow("millions of members") << "many-members"
                                         << "备份包文件过多（1500000 个，最多 500000 个），无法读取。";
    // The directory claimed here is also far over the size bound, yet the sentence speaks of the
    // count. This fixes the order of the checks: the number of members comes before the size of
    // the directory.
    QTest::newRow("Zip64 record claiming 90 million members")
        << "zip64-many"
        << "备份包文件过多（90000000 个，最多 500000 个），无法读取。";
    // At the bound the count is taken and the directory is read: these bytes are no directory.
    QTest::newRow("members at the bound, directory of zeros") << "zip64-bound"
                                                              << "备份压缩包已损坏";
    QTest::newRow("one member over the bound") << "zip64-over"
                                               << "备份包文件过多（500001 个，最多 500000 个），无法读取。";
    QTest::newRow("directory over the bound") << "zip64-directory"
                                              << "备份包文件目录过大（超过 64 MiB），无法读取。";
    // The ZIP library allocates for every tagged field of an entry: 16,383 empty ones in 64 KiB
    // (4,093 such entries took 2 GB), or more fields than any writer puts there.
    QTest::newRow("64 KiB extra field") << "extra-64k"
                                        << "备份包文件目录中的附加信息过大（超过 1024 字节），无法读取。";
    QTest::newRow("five extra fields") << "extra-fields"
                                       << "备份包文件目录中的附加信息过多（每个文件最多 4 项），无法读取。";
    // An entry of a ZIP directory takes at least 46 bytes, so 4,096 bytes hold 89 at most, not 90
    // million. The mismatch is reported ahead of the limit on members, although the number is over
    // that limit too.
    QTest::newRow("Zip64 count its directory cannot hold") << "zip64-lie"
                                                           << "备份压缩包已损坏（文件目录记录的文件数与目录大小不符）";
    // The ZIP library reads a directory that ends before its end record as well, and with two
    // directories it reads every member's local header, keeping each tagged field of its extra
    // field, to choose one: only the directory checked here may reach it. The hidden records
    // point at the package's own directory, whose 120 local headers carry 64 KiB of empty fields
    // each (1.2 GB over these calls when the library read them; 0.7 GB for the 20 million).
    QTest::newRow("byte between the directory and its end record")
        << "gap"
        << "备份压缩包已损坏（文件目录与其记录之间有多余的数据）";
    // The number of members is refused before the stray byte is noticed; compare the row above,
    // where the count is ordinary and the gap is what gets reported.
    QTest::newRow("Zip64 claim of 20 million members, a byte before its records")
        << "zip64-gap"
        << "备份包文件过多（20000000 个，最多 500000 个），无法读取。";
    QTest::newRow("second end record in the comment") << "hidden"
                                                      << "备份压缩包已损坏（有多个文件目录）";
    QTest::newRow("second Zip64 end record in the comment") << "hidden-zip64"
                                                            << "备份压缩包已损坏（有多个文件目录）";
    QTest::newRow("gone") << "gone"
                          << "备份文件不存在";
    QTest::newRow("unchanged") << "none"
                               << "<no error>";
}

// Makes a good package of two files, applies the change named by the row and checks the refusal.
// Changes come in two stages: first to the unpacked members and manifest, then, after repack has
// written the file, to its bytes. A row normally matches one branch, so that one rule is broken at
// a time.
void TestBackupPackages::tampered_package() {
    QFETCH(QString, change);
    QFETCH(QString, message);
    BackupFixture fx;
    write_file(fx.root_file("images/a.txt"), "aaaa");
    write_file(fx.root_file("images/b.txt"), "bbbb");
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    // The library has no database, so members[0] and files[0] are images/a.txt and the last member
    // is images/b.txt. The branches below count on these places.
    const QString original = service.create_backup();
    Unpacked content = unpack(original);
    // A reference into the manifest: entries changed through `files` are what repack writes.
    Json& files = content.manifest["files"];
    bool with_manifest = true;
    // Four bytes like the original "aaaa", so the size still agrees and only the hash can tell.
    if (change == "same-size") content.members[0].second = "abab";
    if (change == "size") files[0]["size"] = 5;
    if (change == "size-decimal") files[0]["size"] = 4.0;
    if (change == "unlisted") content.members << qMakePair(QStringLiteral("data/images/zz.txt"), QByteArray("z"));
    // With its entry renamed, images/a.txt is packed but no longer listed. The expected sentence
    // still speaks of the path, so paths are judged before unlisted members are looked for.
    if (change == "parent") files[0]["path"] = "images/../../a.txt";
    if (change == "absolute") files[0]["path"] = "/images/a.txt";
    if (change == "duplicate") files.push_back(files[0]);
    if (change.startsWith("respelled:")) {
        files.push_back(files[0]);
        // The prefix "respelled:" is 10 characters long; the rest is the other spelling. Size and
        // hash are copied from the first entry, so only the path tells the two apart.
        files.back()["path"] = to_std(change.mid(10));
    }
    if (change == "path-null") files[0]["path"] = nullptr;
    if (change == "path-empty") files[0]["path"] = "";
    // Lists a file with its true size and hash, so that nothing but its name can be refused. With
    // `packed` false the entry has no member behind it, as for names that are judged, or found
    // missing, from the list alone.
    auto add = [&](const QString& path, const QByteArray& bytes, bool packed = true) {
        if (packed) content.members << qMakePair("data/" + path, bytes);
        files.push_back(Json{{"path", to_std(path)}, {"size", bytes.size()}, {"sha256", to_std(sha256_hex(bytes))}});
    };
    if (change == "nul-tail") add(QStringLiteral("images/a.txt") + QChar(0) + "x", "aaaa", false);
    if (change == "control" || change == "fake-end-record") add(QStringLiteral("images/a") + QChar(1) + "b.txt", "c");
    // The four digits after "bidi:" are read as hexadecimal, so "202E" becomes the single
    // character U+202E in the middle of the name.
    if (change.startsWith("bidi:"))
        add(QStringLiteral("images/a") + QChar(change.mid(5).toUShort(nullptr, 16)) + "gpj.exe.jpg", "x", false);
    if (change == "long-name") add("images/" + QString(300, 'a'), "l");
    if (change == "long-path") {
        QString deep = "images";
        // Each part has 250 characters and passes the limit of 255 bytes for one name. Together
        // they make 6 + 17 × 251 = 4,273 bytes, over the 4,095 allowed for a whole path even
        // before the library's own folder is put in front.
        for (int i = 0; i < 17; ++i) deep += "/" + QString(250, 'b');
        add(deep, "d");
    }
    // An archive can hold both names, but a disk cannot: images/x would have to be a file and a
    // folder at once. Both members are listed correctly, so no other check can refuse them first.
    if (change == "file-and-folder") {
        add("images/x", "x");
        add("images/x/y", "y");
    }
    if (change == "database-folder") add("orvane.db/x", "x");
    if (change == "payload-file") add("thumbs", "t");
    if (change == "document-file") add("pattern_sheets", "p");
    if (change.startsWith("hidden")) {
        for (int i = 0; i < 120; ++i) add(QStringLiteral("images/many/%1.txt").arg(i), "m");
    }
    if (change == "deep-manifest") {
        // Wrapping an empty array 200 times gives 201 levels, well over the 128 allowed. The key
        // "notes" is not one the manifest uses, so the limit on depth also holds for parts that
        // are otherwise dropped.
        Json deep = Json::array();
        for (int i = 0; i < 200; ++i) deep = Json::array({deep});
        content.manifest["notes"] = deep;
    }
    // 8 MiB of zeros with the right size and hash, and 49 copies of its entry beside the first
    // make fifty. The member is damaged further down, after the package has been written.
    if (change == "duplicate-large") {
        content.members[0].second = QByteArray(8 << 20, '\0');
        files[0]["size"] = 8 << 20;
        files[0]["sha256"] = to_std(sha256_hex(content.members[0].second));
        for (int i = 0; i < 49; ++i) files.push_back(files[0]);
    }
    if (change == "missing") content.members.removeLast();
    if (change == "sensitive") {
        // Listed and packed with matching size and hash: the name alone must be enough. The
        // capitals show that the suffix is recognised in either case.
        content.members << qMakePair(QStringLiteral("data/images/Server.PEM"), QByteArray("k"));
        files.push_back(Json{{"path", "images/Server.PEM"}, {"size", 1}, {"sha256", to_std(sha256_hex("k"))}});
    }
    if (change == "format") content.manifest["format"] = "other";
    if (change == "version") content.manifest["format_version"] = 2;
    if (change == "version-text") content.manifest["format_version"] = "1";
    if (change == "no-manifest") with_manifest = false;
    // This replaces the value that `files` refers to. The branches further down that use `files`
    // belong to other rows, so none of them may be made to run for this one.
    if (change == "manifest-array") content.manifest = Json::array();
    if (change == "upper-hash") files[0]["sha256"] = to_std(from_std(files[0]["sha256"].get<std::string>()).toUpper());
    if (change == "padded") {
        content.manifest["padding"] = Json(std::vector<int>(1000000, 0));
        files[0]["note"] = std::string(1000000, 'x');
    }
    if (change == "crowded-counts") {
        for (int i = 0; i < 5000; ++i) content.manifest["counts"]["extra_" + std::to_string(i)] = 0;
    }
    const QString tampered = fx.temp.file("tampered.qimubackup");
    // Writes the changed content; from here on only the finished file is altered. Editing the
    // archive's bytes any earlier would be undone by this call.
    repack(content, tampered, with_manifest, change == "oversized-manifest" ? MANIFEST_MAX_BYTES + 1 : 0);
    if (change == "oversized-manifest") {
        QByteArray bytes = read_file(tampered);
        // The first occurrence of the name is in the member's local header, ahead of its data; the
        // directory at the end of the archive repeats it later. Skipping the 13 letters and 2,000
        // bytes more lands inside the compressed manifest, where inverted bits break the data.
        const qsizetype at = bytes.indexOf("manifest.json") + 13 + 2000;
        for (int i = 0; i < 64; ++i) bytes[at + i] = char(~bytes[at + i]);
        write_file(tampered, bytes);
    }
    if (change == "duplicate-large") {
        QByteArray bytes = read_file(tampered);
        // The name is 17 characters long, and 400 bytes further on is the middle of the compressed
        // zeros. If the repeated entries were not refused first, reading the member would report a
        // damaged archive instead of the duplicate.
        const qsizetype at = bytes.indexOf("data/images/a.txt") + 17 + 400;
        for (int i = 0; i < 16; ++i) bytes[at + i] = char(~bytes[at + i]);
        write_file(tampered, bytes);
    }
    if (change == "fake-end-record") {
        // A comment that holds a directory naming "data/images/fake␂.txt" and an end record for
        // it, reaching the end of the file as the real record's comment does.
        QByteArray bytes = read_file(tampered);
        const qsizetype end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
        // An end record without a comment is 22 bytes long and closes the file. The check makes
        // sure this is the real one before its comment is written.
        QVERIFY(end > 0 && end + 22 == bytes.size());
        // ZIP numbers are stored with the low byte first: 300 in two bytes becomes 0x2C, 0x01.
        const auto put = [](QByteArray& to, int at, quint32 value, int size) {
            for (int i = 0; i < size; ++i) to[at + i] = char(value >> (8 * i));
        };
        const QByteArray name = QByteArray("data/images/fake\x02.txt");
        // A directory entry has 46 fixed bytes followed by the name, whose length stands at offset
        // 28. The name here has 21 characters, which makes the entry 67 bytes long.
        QByteArray entry(46, '\0');
        entry.replace(0, 4, "PK\x01\x02");
        put(entry, 28, quint32(name.size()), 2);
        entry += name;
        // An end record for one member: the count stands at offsets 8 and 10, the size of the
        // directory (67) at 12 and its place in the file at 16. The comment starts right after the
        // 22 bytes of the real record, so the false directory begins at end + 22.
        QByteArray record(22, '\0');
        record.replace(0, 4, "PK\x05\x06");
        put(record, 8, 1, 2);
        put(record, 10, 1, 2);
        put(record, 12, quint32(entry.size()), 4);
        put(record, 16, quint32(end + 22), 4);
        const QByteArray comment = entry + record;
        // Offset 20 of the real record holds the length of its comment, here 67 + 22 = 89. With it
        // set, the real record still accounts for each byte up to the end of the file.
        put(bytes, int(end + 20), quint32(comment.size()), 2);
        write_file(tampered, bytes + comment);
    }
    // Starts again from the untouched package and writes over the repacked copy, as do the two
    // lines below in their own way.
    if (change == "overlong-list") overlong_file_list(original, tampered, MANIFEST_ENTRY_SLACK + 1, true);
    if (change == "not-zip") write_file(tampered, QByteArray(4096, 'x'));
    if (change == "gone") QFile::remove(tampered);
    if (change == "gap") with_gap_before_end_record(tampered);
    if (change.startsWith("hidden")) {
        with_local_extra_fields(tampered);
        with_end_record_in_comment(tampered, change == "hidden-zip64");
    }
    // These rows are about directories that would be costly to read, or that have two readings.
    // They get the further checks below: all entry points refuse alike, and memory stays bounded.
    const bool claimed = change == "many-members" || change.startsWith("zip64-") || change.startsWith("extra-") ||
                         change == "gap" || change.startsWith("hidden");
    // The size of the directory is chosen to agree with the number of members, 60 bytes each here
    // and the minimum of 46 below. Otherwise the mismatch between the two would be reported and
    // the limit itself would go untested.
    if (change == "many-members") claimed_zip(tampered, 1500000, 1500000LL * 60);
    if (change == "zip64-many") claimed_zip(tampered, 90000000, 90000000LL * 46);
    if (change == "zip64-bound") claimed_zip(tampered, ZIP_MAX_ENTRIES, ZIP_MAX_ENTRIES * 46);
    if (change == "zip64-over") claimed_zip(tampered, ZIP_MAX_ENTRIES + 1, (ZIP_MAX_ENTRIES + 1) * 46);
    if (change == "zip64-directory") claimed_zip(tampered, 1000, ZIP_MAX_DIRECTORY_BYTES + 1);
    if (change == "extra-64k") with_extra_field(tampered, 16383);
    if (change == "extra-fields") with_extra_field(tampered, 5);
    if (change == "zip64-lie") claimed_zip(tampered, 90000000, 4096);
    if (change == "zip64-gap") claimed_zip(tampered, 20000000, 20000000LL * 46, 1);
    // Has to come straight before the first call that reads the package, so that the peak covers
    // all four of them. Where the peak cannot be reset, the limit on memory is not checked but the
    // messages still are.
    const bool measured = claimed && reset_peak_memory();
    const QString error = message_of([&] { service.verify_backup(tampered); });
    if (claimed) {
        // Every way into a package refuses it alike: the list, the plan of a restore, the restore,
        // and none of them on the way takes the memory of what the package claims.
        const QString listed = service.inspect_backup(tampered).integrity_status;
        const QString planned = message_of([&] { service.prepare_restore(tampered); });
        const QString restored = message_of([&] { service.restore_backup(tampered); });
        // The limit is 500 MiB, or 524,288,000 bytes, for the whole process over verifying,
        // listing, planning and restoring.
        if (measured) QVERIFY2(peak_memory_bytes() < (500LL << 20), qPrintable(QString::number(peak_memory_bytes())));
        QCOMPARE(listed, QStringLiteral("damaged"));
        // The listing has no sentence to compare and marks the package as damaged; the plan and
        // the restore must give the very sentence of the verification.
        QCOMPARE(planned, error);
        QCOMPARE(restored, error);
    }
    if (message == "<no error>") {
        QCOMPARE(error, message);
    } else {
        // package_refusal joins the bare sentence with the package it concerns. The check after it
        // keeps the wording of the system or a library from slipping in around the expected text.
        QCOMPARE(error, package_refusal(message, tampered));
        QVERIFY2(system_words_in(error).isEmpty(), qPrintable(error));
    }
    if (change == "padded") {
        // verify_backup returns the manifest as it was parsed, so the unread members must be gone
        // from it while the number of listed files is unchanged.
        const Json read = service.verify_backup(tampered);
        QVERIFY(!read.contains("padding") && !read["files"][0].contains("note"));
        QCOMPARE(read["files"].size(), content.manifest["files"].size());
    }
}

// Bytes changed in place inside a compressed member: the archive reads as damaged.
void TestBackupPackages::altered_compressed_bytes() {
    BackupFixture fx;
    QByteArray text;
    // Changing digits compress poorly, which keeps the member's data long enough for the edit 400
    // bytes in to fall inside it. The name is 23 characters long. Unlike the changed file of the
    // same size in tampered_package, the damage shows when the member is unpacked, so the message
    // speaks of the archive and not of a hash.
    for (int i = 0; i < 4000; ++i) text += QByteArray::number(i * 7919) + ",";
    write_file(fx.root_file("images/numbers.txt"), text);
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString package = service.create_backup();
    QByteArray bytes = read_file(package);
    const qsizetype at = bytes.indexOf("data/images/numbers.txt") + 23 + 400;
    for (int i = 0; i < 16; ++i) bytes[at + i] = char(~bytes[at + i]);
    write_file(package, bytes);
    QCOMPARE(message_of([&] { service.verify_backup(package); }), package_refusal("备份压缩包已损坏", package));
}

// Sound packages come first, the newest at the top, and a package that cannot be read goes to the
// end. It stays in the list so that the user can see it, but with no time and no counts.
void TestBackupPackages::listing_puts_damaged_last() {
    BackupFixture fx;
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    QDateTime clock = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
    // The service asks for the time through this function, and the clock is captured by reference,
    // so moving `clock` on gives the next package a time one hour later without waiting.
    service.now = [&] { return clock; };
    const QString older = service.create_backup();
    clock = clock.addSecs(3600);
    const QString newer = service.create_backup(QStringLiteral("automatic-startup"));
    const QString broken = QDir(service.backup_root).filePath("broken.qimubackup");
    const QByteArray whole = read_file(newer);
    // Half of a ZIP file lacks the directory at its end, so the package cannot be opened.
    write_file(broken, whole.left(whole.size() / 2));
    // The suffix in capitals keeps this file out of the list: three packages are expected, not
    // four. A destination chosen by the user may have capitals, but this listing matches the
    // lower-case suffix alone.
    write_file(QDir(service.backup_root).filePath("other.QIMUBACKUP"), "not listed");
    const auto list = service.list_backups();
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0].path, newer);
    QCOMPARE(list[0].created_at, QStringLiteral("2026-03-01T11:00:00+00:00"));
    QCOMPARE(list[0].backup_type, QStringLiteral("automatic-startup"));
    QCOMPARE(list[1].path, older);
    QCOMPARE(list[2].path, broken);
    QCOMPARE(list[2].integrity_status, QStringLiteral("damaged"));
    QCOMPARE(list[2].created_at, QString());
    QVERIFY(list[2].counts.isEmpty());
}

// The list shows what a manifest says of the package, never its file list: a list far longer than
// the package, which the verification refuses, is not read for it.
void TestBackupPackages::listing_reads_no_file_list() {
    BackupFixture fx;
    write_file(fx.root_file("images/a.txt"), "aaaa");
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    service.now = [] { return QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC); };
    const QString package = service.create_backup();
    overlong_file_list(package, package + ".long", 100000, false);
    // The longer package is written beside the first and then takes its name. QFile::rename does
    // not replace an existing file, so the old one has to go first.
    QVERIFY(QFile::remove(package) && QFile::rename(package + ".long", package));
    QCOMPARE(message_of([&] { service.verify_backup(package); }),
             package_refusal("备份清单列出的文件多于备份包中的 1 个文件", package));
    const auto list = service.list_backups();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].integrity_status, QStringLiteral("ok"));
    QCOMPARE(list[0].created_at, QStringLiteral("2026-03-01T10:00:00+00:00"));
    QCOMPARE(list[0].counts.size(), 5);
    QVERIFY(list[0].this_library);
}

// Every whole number read from a package follows one rule: a JSON integer, not negative, that
// fits; anything else is no number at all rather than a rounded or wrapped one.
void TestBackupPackages::whole_numbers_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("taken");
    // The text of each number and whether it may be taken. 1.0 and 1e3 are whole in value but not
    // written as integers, and 18446744073709551616 is 2 to the power of 64, one more than 64 bits
    // can hold.
    const QList<QPair<QByteArray, bool>> values = {
        {"1", true},   {"1.9", false},   {"1.0", false}, {"1e3", false}, {"18446744073709551616", false},
        {"-1", false}, {"\"1\"", false}, {"true", false}};
    for (const char* field : {"format_version", "count"}) {
        for (const auto& [json, taken] : values) {
            QTest::addRow("%s %s", field, json.constData()) << QString::fromLatin1(field) << json << taken;
        }
    }
    // 2 to the power of 63 still fits an unsigned number of 64 bits but not the signed one that
    // counts are kept in, where it would turn negative.
    QTest::newRow("count beyond 63 bits") << "count" << QByteArray("9223372036854775808") << false;
}

// The same bad number has different effects. A bad format version stops the package at
// verification, and the list shows it as damaged. A bad count passes verification and is left out
// of the summary, but it stops the plan of a restore.
void TestBackupPackages::whole_numbers() {
    QFETCH(QString, field);
    QFETCH(QByteArray, json);
    QFETCH(bool, taken);
    BackupFixture fx;
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString original = service.create_backup();
    const QString edited = edited_package(original, fx.temp.file("edited.qimubackup"), [&](Json& manifest) {
        // The value is parsed from its text instead of being given as a C++ number, so that 1.0
        // stays a decimal and a number too large for an integer is not cut down on the way.
        if (field == "format_version") manifest["format_version"] = parse_json(json);
        if (field == "count") manifest["counts"]["asset_count"] = parse_json(json);
    });
    const QString verified = message_of([&] { service.verify_backup(edited); });
    const QString planned = message_of([&] { service.prepare_restore(edited); });
    const BackupSummary summary = service.inspect_backup(edited);
    if (field == "format_version") {
        QCOMPARE(verified, taken ? QStringLiteral("<no error>") : package_refusal("备份格式版本不受支持", edited));
        QCOMPARE(summary.integrity_status, taken ? QStringLiteral("ok") : QStringLiteral("damaged"));
    } else {
        QCOMPARE(verified, QStringLiteral("<no error>"));
        QCOMPARE(planned, taken ? QStringLiteral("<no error>") : package_refusal("备份缺少有效 manifest.json", edited));
        QCOMPARE(summary.counts.contains("asset_count"), taken);
        if (taken) QCOMPARE(summary.counts.value("asset_count"), parse_json(json).get<qint64>());
    }
}

void TestBackupPackages::snapshot_failures_say_what_failed_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("message");
    QTest::newRow("not a database") << "garbage"
                                    << "无法备份数据库 orvane.db：数据库文件已损坏，请从备份恢复资料库";
    // Held past the snapshot's 15 s wait by another program.
    QTest::newRow("held by another program") << "locked"
                                             << "无法备份数据库 orvane.db：数据库正被其他程序或窗口占用，请稍后重试";
}

// The engine's words ("database is locked", "file is not a database") go to the log; the user
// reads what failed.
void TestBackupPackages::snapshot_failures_say_what_failed() {
    QFETCH(QString, state);
    QFETCH(QString, message);
    BackupFixture fx;
    fx.build_library();
    // Declared after the fixture and kept to the end of the test: the lock lasts through
    // create_backup, and the connection closes before the fixture is taken down.
    std::unique_ptr<SQLite::Database> holder;
    if (state == "garbage") {
        // The length is given because the 16-byte header of an SQLite file ends in a NUL, where
        // the text would otherwise stop. The file looks like a database by its first bytes and
        // fails once the rest is read.
        write_file(fx.root_file("orvane.db"), QByteArray("SQLite format 3\0", 16) + QByteArray(8192, '\x5a'));
    } else {
        holder = open_sqlite(fx.root_file("orvane.db"));
        // With a write-ahead log, BEGIN EXCLUSIVE alone still lets other connections read, and a
        // snapshot only needs to read. The exclusive locking mode shuts readers out as well.
        holder->exec("PRAGMA locking_mode = EXCLUSIVE");
        holder->exec("BEGIN EXCLUSIVE");
        holder->exec("CREATE TABLE held (x)");
    }
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString error = message_of([&] { service.create_backup(); });
    QCOMPARE(error, message);
    QVERIFY2(system_words_in(error).isEmpty(), qPrintable(error));
    QCOMPARE(QDir(service.backup_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

// A database that opens but breaks a foreign key is refused in an ordinary backup. With the third
// argument of create_backup set, as for a package made before a restore, it is kept as it is and
// marked as damaged.
void TestBackupPackages::foreign_key_violation() {
    BackupFixture fx;
    fx.build_boards();
    {
        // Foreign keys are turned off so that SQLite accepts a row pointing to a board that does
        // not exist. The block closes the connection before the backup starts.
        auto db = open_sqlite(fx.root_file("inspiration_boards.db"), SqliteOptions{.foreign_keys = false});
        db->exec(
            "INSERT INTO board_items (id, board_id, item_type, attachment_path, created_at, updated_at) "
            "VALUES ('stray', 'no-such-board', 'note', '', '2026-01-01', '2026-01-01')");
    }
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    QCOMPARE(message_of([&] { service.create_backup(); }),
             QStringLiteral("inspiration_boards.db foreign_key_check 发现 1 项异常"));
    QCOMPARE(QDir(service.backup_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());

    const QString package = service.create_backup(QStringLiteral("pre-restore"), {}, true);
    const Json manifest = service.verify_backup(package);
    QCOMPARE(to_json_text(manifest["database_integrity"]),
             QByteArray(R"({"inspiration_boards.db": "damaged-source-preserved"})"));
    // The marks of a source that was only preserved: version -1, a count of 0 although the table
    // has rows, and an overall status other than "ok". The package still passes verify_backup.
    QCOMPARE(to_json_text(manifest["schema_versions"]), QByteArray(R"({"inspiration_boards.db": -1})"));
    QCOMPARE(json_string(manifest, "integrity_status"), QStringLiteral("source-damaged-preserved"));
    QCOMPARE(manifest["counts"]["board_item_count"].get<int>(), 0);
    const QString out = fx.temp.file("x");
    extract_package(package, out);
    // Compared byte for byte, unlike the databases in complete_library: a damaged database is
    // packed as the file itself and not as a snapshot of it.
    QCOMPARE(read_file(QDir(out).filePath("inspiration_boards.db")), read_file(fx.root_file("inspiration_boards.db")));
    QVERIFY(QFileInfo::exists(QDir(out).filePath("inspiration-board-attachments/" + fx.board_attachment_nested)));
}

void TestBackupPackages::full_disk_leaves_nothing() {
    BackupFixture fx;
    fx.build_library();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    // The hook is given the offset of a write and returns an error number, or 0 to let it through.
    // Failing only beyond 2,000 bytes means that part of the archive has already been written when
    // the disk fills, so there is something to remove.
    ZipWriter::set_write_fault_hook([](qint64 offset) { return offset > 2000 ? ENOSPC : 0; });
    const QString message = message_of([&] { service.create_backup({}, fx.temp.file("out/x.qimubackup")); });
    // Cleared before the first check. A failing QCOMPARE leaves the function at once, and the
    // static hook would then break the tests that follow.
    ZipWriter::set_write_fault_hook({});
    QCOMPARE(message, QStringLiteral("磁盘空间不足，备份未生成"));
    QCOMPARE(QDir(fx.temp.file("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    // The destination is elsewhere, but the work folder with the snapshots lies in the backup
    // folder, so both places have to be empty.
    QCOMPARE(QDir(service.backup_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

// The keyword joins the action and the fault: a "restore-" prefix runs a restore, the rest picks
// what goes wrong. A sentence with %1 is only a beginning; the path goes into it, and a reason in
// brackets may follow.
void TestBackupPackages::failures_name_the_chosen_file_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expected");
    QTest::newRow("export to a folder without write access") << "no-write"
                                                             << "备份失败，未生成半成品：无法写入 %1（";
    QTest::newRow("export meets a device error") << "eio"
                                                 << "备份失败，未生成半成品：无法写入 %1（";
    QTest::newRow("export meets a full disk") << "enospc"
                                              << "磁盘空间不足，备份未生成";
    QTest::newRow("restore meets a full disk after its checks")
        << "restore-enospc"
        << "磁盘空间不足，无法创建恢复前备份；恢复未进行，资料库未作任何更改";
    // The library's own file is named, not the package being written.
    QTest::newRow("export meets an unreadable library image") << "unreadable"
                                                              << "备份失败，未生成半成品：无法读取资料库文件 %1（";
    QTest::newRow("restore meets an unreadable library image") << "restore-unreadable"
                                                               << "备份失败，未生成半成品：无法读取资料库文件 %1（";
}

// The user reads, in Chinese, what failed with the file they chose; the system's own words and
// the names of our temporary files stay out of the sentence.
void TestBackupPackages::failures_name_the_chosen_file() {
    QFETCH(QString, fault);
    QFETCH(QString, expected);
    BackupFixture fx;
    fx.build_library();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString folder = fx.temp.file(QStringLiteral("U 盘"));
    QVERIFY(QDir().mkpath(folder));
    const QString chosen = QDir(folder).filePath(QStringLiteral("导出.qimubackup"));
    const bool restore = fault.startsWith("restore-");
    // For a restore the package is made before any fault is set, so the failure comes from the
    // backup that the restore makes of the current library first.
    const QString package = restore ? service.create_backup() : QString();
    const QString image = QDir(fx.data_root).filePath("images/" + files_below(fx.root_file("images")).value(0));
    const bool unreadable = fault.endsWith("unreadable");
    QString message;
    {
        // Needed just for the rows that depend on file permissions, and ended with the block,
        // before the permissions are given back. ok() is checked first, since without it these
        // rows would prove nothing.
        std::optional<FileModesBind> modes;
        if (fault == "no-write" || unreadable) {
            modes.emplace();
            QVERIFY(modes->ok());
        }
        // Reading and entering the folder stay allowed, so the folder is found and only creating a
        // file in it fails.
        if (fault == "no-write") QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        if (unreadable) QVERIFY(QFile::setPermissions(image, {}));
        if (fault == "eio" || fault.endsWith("enospc")) {
            const int code = fault == "eio" ? EIO : ENOSPC;
            ZipWriter::set_write_fault_hook([code](qint64 offset) { return offset > 2000 ? code : 0; });
        }
        message = message_of([&] {
            if (restore)
                service.restore_backup(package);
            else
                service.create_backup(QStringLiteral("export"), chosen);
        });
        ZipWriter::set_write_fault_hook({});
    }
    // Permissions are given back before the message is checked. A failing check leaves the
    // function, and the fixture would be left with a folder and an image it may not be able to
    // handle.
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QFile::setPermissions(image, QFile::ReadOwner | QFile::WriteOwner));
    if (expected.contains("%1")) {
        // The path to expect depends on the side that failed: the library's image when it cannot
        // be read, the chosen package when it cannot be written.
        expected = expected.arg(QDir::toNativeSeparators(unreadable ? image : chosen));
        QVERIFY2(message.startsWith(expected) && message.endsWith(QStringLiteral("）")), qPrintable(message));
    } else {
        QCOMPARE(message, expected);
    }
    QVERIFY2(system_words_in(message, {chosen, image}).isEmpty(), qPrintable(message));
    QVERIFY2(!names_hidden_file(message), qPrintable(message));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestBackupPackages::delete_only_inside_backup_folder() {
    BackupFixture fx;
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QString package = service.create_backup();
    const QString outside = service.create_backup(QStringLiteral("export"), fx.temp.file("elsewhere.qimubackup"));
    QCOMPARE(message_of([&] { service.delete_backup(outside); }), QStringLiteral("只能删除栖木备份目录中的文件"));
    // This path begins with the backup folder's own and still leads to the package outside it, so
    // comparing the beginning of the text would not be enough. The refusal must be the same as for
    // the plain path.
    QCOMPARE(message_of([&] { service.delete_backup(service.backup_root + "/../elsewhere.qimubackup"); }),
             QStringLiteral("只能删除栖木备份目录中的文件"));
    const QString note = write_file(QDir(service.backup_root).filePath("note.txt"), "keep");
    // A file inside the folder passes the check of its place and is then refused for its suffix,
    // with a sentence of its own.
    QCOMPARE(message_of([&] { service.delete_backup(note); }), QStringLiteral("不是栖木备份文件"));
    QVERIFY(QFileInfo::exists(outside) && QFileInfo::exists(note));
    service.delete_backup(package);
    QVERIFY(!QFileInfo::exists(package));
}

void TestBackupPackages::unusual_data_root_name() {
    // In a file URI "#" and "?" end the path and "%20" stands for a blank, while a lone "%" is
    // malformed. A database path put into a URI without escaping would open another file or none,
    // and the counts below would not come out as 3 and 4.
    BackupFixture fx(QStringLiteral("资料 #1?%20%"));
    fx.build_library();
    fx.build_boards();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const Json manifest = service.verify_backup(service.create_backup());
    QCOMPARE(manifest["counts"]["asset_count"].get<int>(), 3);
    QCOMPARE(manifest["counts"]["board_item_count"].get<int>(), 4);
    QCOMPARE(service.current_counts()[0].second, qint64(3));
}

void TestBackupPackages::symbolic_links_are_not_followed() {
    BackupFixture fx;
    const QString outside = write_file(fx.temp.file("secret/notes.txt"), "outside the data root");
    write_file(fx.root_file("images/real.txt"), "inside");
    // Four kinds of link: a file and a folder inside a data folder, a settings file at the top,
    // and a whole data folder. Following any of them would bring notes.txt from outside into the
    // package; the list must hold real.txt and nothing else.
    QVERIFY(QFile::link(outside, fx.root_file("images/link.txt")));
    QVERIFY(QFile::link(fx.temp.file("secret"), fx.root_file("images/folder")));
    QVERIFY(QFile::link(outside, fx.root_file("ui-settings.json")));
    QVERIFY(QFile::link(fx.temp.file("secret"), fx.root_file("thumbs")));
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const Json manifest = service.verify_backup(service.create_backup());
    QCOMPARE(to_json_text(manifest["files"][0]["path"]), QByteArray("\"images/real.txt\""));
    QCOMPARE(manifest["files"].size(), size_t(1));
}

// Supplies main() with a QCoreApplication, so the tests run without a display. The class is
// declared in this source file, so the generated code for its slots has to be included at the end.
QTEST_GUILESS_MAIN(TestBackupPackages)

void TestBackupPackages::job_keeps_no_work_folder_once_done_data() {
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("message");
    QTest::newRow("published") << "published"
                               << "<no error>";
    QTest::newRow("refused") << "refused"
                             << "备份失败，未生成半成品：";
    QTest::newRow("cancelled") << "cancelled"
                               << "备份已取消，未生成备份文件";
}

// A job that outlives its packing (the start-up package's run lives as long as the window) keeps
// neither its snapshots nor a partial archive once the package is published or refused.
void TestBackupPackages::job_keeps_no_work_folder_once_done() {
    // Splits the backup into its two steps, begin_backup and pack_backup, to look at the backup
    // folder between them and afterwards while the job still exists.
    QFETCH(QString, outcome);
    QFETCH(QString, message);
    BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    // A folder in the package's place makes the final rename fail after everything was packed.
    const QString destination = QDir(service.backup_root).filePath("chosen.qimubackup");
    // The folder is given something inside, since an empty one might be replaced by a rename on
    // some systems.
    if (outcome == "refused") QVERIFY(QDir().mkpath(QDir(destination).filePath("taken")));
    std::shared_ptr<BackupJob> job =
        service.begin_backup(QStringLiteral("automatic-startup"), outcome == "published" ? QString() : destination);
    auto work_folders = [&] {
        return QDir(service.backup_root).entryList({".qimu-backup-*", ".*.tmp"}, QDir::AllEntries | QDir::Hidden);
    };
    // One work folder must exist after the first step. This also proves that the patterns match,
    // without which the empty list at the end would mean nothing.
    QCOMPARE(work_folders().size(), 1);
    // Set before packing starts, so that pack_backup meets a request that is already there.
    if (outcome == "cancelled") job->cancelled = true;
    QString path;
    const QString error = message_of([&] { path = BackupPackageService::pack_backup(*job, {}); });
    QVERIFY2(error.startsWith(message), qPrintable(error));
    // `job` is still held here, so the folder must have been removed by pack_backup itself and not
    // by the end of the job.
    QCOMPARE(work_folders(), QStringList());
    // When packing throws, `path` is never assigned and stays empty, which is no file. Only the
    // published package leaves one.
    QCOMPARE(QFileInfo(path).isFile(), outcome == "published");
}

#include "tst_backup_packages.moc"
