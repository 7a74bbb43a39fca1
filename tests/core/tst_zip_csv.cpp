#include <QTest>

#include "core/atomic_file.h"
#include "core/csv.h"
#include "core/hashing.h"
#include "core/text.h"
#include "core/zip.h"
#include "test_support.h"
#include "user_sentence.h"
#include "zip_shapes.h"

using namespace qimu;

class TestZipCsv : public QObject {
    Q_OBJECT
private slots:
    void round_trip();
    void empty_archive_is_a_file();
    void unsafe_names_data();
    void unsafe_names();
    void damaged_archive_is_refused();
    void archive_names_shown_with_marks_data();
    void archive_names_shown_with_marks();
    void directory_bounds_data();
    void directory_bounds();
    void control_name_behind_the_longest_comment();
    void size_cap();
    void understated_size_is_refused();
    void extract_flushes_unless_scratch_data();
    void extract_flushes_unless_scratch();
    void uncommitted_writer_leaves_nothing();
    void streamed_members_data();
    void streamed_members();
    void write_failure_reports_system_error();
    void csv_rows_data();
    void csv_rows();
    void csv_document_has_bom();
};

void TestZipCsv::round_trip() {
    QTemporaryDir dir;
    const QString src = test::write_file(dir.filePath("src.bin"), QByteArray(300000, 'x'));
    const QString path = dir.filePath("out/a.zip");
    {
        ZipWriter w(path);
        w.add_directory("images/");
        w.add_bytes("manifest.json", "{\"名\": 1}");
        w.add_file("images/big.bin", src);
        w.add_bytes("stored.txt", "plain", false);
        w.commit();
    }
    ZipReader r(path);
    QCOMPARE(r.names(), (QStringList{"images/", "manifest.json", "images/big.bin", "stored.txt"}));
    QCOMPARE(r.read("manifest.json"), QByteArray("{\"名\": 1}"));
    QCOMPARE(r.uncompressed_size("images/big.bin"), qint64(300000));
    r.extract_to("images/big.bin", dir.filePath("x/big.bin"));
    QCOMPARE(test::read_file(dir.filePath("x/big.bin")), QByteArray(300000, 'x'));
    QVERIFY(!r.contains("nope"));
    QVERIFY_THROWS_EXCEPTION(ZipError, r.read("nope"));
}

void TestZipCsv::empty_archive_is_a_file() {
    QTemporaryDir dir;
    ZipWriter w(dir.filePath("e.zip"));
    w.commit();
    ZipReader r(dir.filePath("e.zip"));
    QVERIFY(r.names().isEmpty());
}

void TestZipCsv::unsafe_names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "a/b.txt" << true;
    QTest::newRow("folder") << "a/" << true;
    QTest::newRow("parent") << "../x" << false;
    QTest::newRow("inner parent") << "a/../../x" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("drive") << "C:/x" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("empty part") << "a//b" << false;
}

void TestZipCsv::unsafe_names() {
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(is_safe_zip_entry_name(name), safe);
}

void TestZipCsv::damaged_archive_is_refused() {
    QTemporaryDir dir;
    QVERIFY_THROWS_EXCEPTION(ZipError, ZipReader(test::write_file(dir.filePath("bad.zip"), "not a zip at all")));
}

// An archive's name that would turn the message around is shown with its mark.
void TestZipCsv::archive_names_shown_with_marks_data() {
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("begins");
    QTest::newRow("not an archive") << "not-zip"
                                    << "无法打开压缩包：";
    QTest::newRow("damaged directory") << "count-lie"
                                       << "压缩包已损坏：";
}

void TestZipCsv::archive_names_shown_with_marks() {
    QFETCH(QString, archive);
    QFETCH(QString, begins);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("备份\u202Epiz.exe"));
    if (archive == "not-zip") {
        test::write_file(path, "not a zip at all");
    } else {
        {
            ZipWriter w(path);
            w.add_bytes("a.txt", "aaaa");
            w.commit();
        }
        QByteArray bytes = test::read_file(path);
        const qsizetype end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
        bytes[end + 8] = bytes[end + 10] = char(0x40);  // 64 entries in a directory of one
        test::write_file(path, bytes);
    }
    QString error;
    try {
        ZipReader reader(path);
    } catch (const ZipError& e) {
        error = e.message();
    }
    const QString shown = test::path_as_shown(error, visible_text(path));
    QVERIFY2(test::names_path(error, visible_text(path)) && error.startsWith(begins + shown), qPrintable(error));
    QVERIFY2(!error.contains(QChar(0x202E)), qPrintable(error));
}

void TestZipCsv::directory_bounds_data() {
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("refusal");  // empty: opened
    QTest::newRow("as written") << "plain"
                                << "";
    QTest::newRow("Zip64 records throughout") << "zip64"
                                              << "";
    // Bytes near the end that look like an end record, with a directory that does not end where
    // they begin, are data: the archive opens.
    QTest::newRow("end record look-alike in a member") << "look-alike"
                                                       << "";
    QTest::newRow("more entries than the directory holds") << "count-lie"
                                                           << "文件目录记录的文件数与目录大小不符";
    QTest::newRow("fewer entries than the directory holds") << "count-short"
                                                            << "文件目录与其记录不符";
    // The ZIP library keeps every tagged field of an extra field apart: a directory of them is
    // refused before it reads them.
    QTest::newRow("64 KiB of empty tagged fields") << "extra-64k"
                                                   << "文件目录中的附加信息过大（超过 1024 字节）";
    QTest::newRow("five tagged fields") << "extra-5"
                                        << "文件目录中的附加信息过多（每个文件最多 4 项）";
    QTest::newRow("four tagged fields") << "extra-4"
                                        << "";
    // The ZIP library reads a directory that ends before its end record, and given two it reads
    // every member's local header to choose: the directory it reads is the one checked, alone.
    QTest::newRow("byte between the directory and its end record") << "gap"
                                                                   << "文件目录与其记录之间有多余的数据";
    QTest::newRow("byte before the Zip64 end record") << "zip64-gap"
                                                      << "文件目录与其记录之间有多余的数据";
    QTest::newRow("second end record in the comment") << "hidden"
                                                      << "有多个文件目录";
    QTest::newRow("second Zip64 end record in the comment") << "hidden-zip64"
                                                            << "有多个文件目录";
    // An archive packed whole, unchanged, as the last member: its end record is the member's data
    // (its directory lies in the member, not where it points in the archive) and the archive opens.
    QTest::newRow("archive packed as the last member") << "packed"
                                                       << "";
}

// The end records are checked before the ZIP library reads the directory, and only those it
// would take.
void TestZipCsv::directory_bounds() {
    QFETCH(QString, archive);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString path = dir.filePath("a.zip");
    {
        ZipWriterOptions options;
        options.force_zip64 = archive.startsWith("zip64");
        ZipWriter w(path, options);
        w.add_bytes("a.txt", "aaaa");
        QByteArray fake("PK\x05\x06\0\0\0\0\xff\xff\xff\xff\x10\0\0\0\x20\0\0\0\0\0", 22);
        if (archive == "look-alike" || archive == "count-short")
            w.add_bytes("b.bin", QByteArray(100, 'x') + fake + QByteArray(100, 'y'), false);
        if (archive == "packed") {
            const QString inner = dir.filePath("inner.zip");
            ZipWriter packed(inner);
            packed.add_bytes("first.bin", QByteArray(5000, 'p'), false);
            packed.add_bytes("second.txt", "second");
            packed.commit();
            w.add_bytes("inner.zip", test::read_file(inner), false);
        }
        w.commit();
    }
    if (archive.endsWith("gap")) test::with_gap_before_end_record(path);
    if (archive.startsWith("hidden")) test::with_end_record_in_comment(path, archive == "hidden-zip64");
    if (archive == "count-lie") {
        QByteArray bytes = test::read_file(path);
        const qsizetype end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
        bytes[end + 8] = bytes[end + 10] = char(0xe8);  // 1000 entries in a directory of one
        bytes[end + 9] = bytes[end + 11] = char(0x03);
        test::write_file(path, bytes);
    }
    if (archive == "count-short") {
        QByteArray bytes = test::read_file(path);
        const qsizetype end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
        bytes[end + 8] = bytes[end + 10] = char(1);  // one entry in a directory of two
        test::write_file(path, bytes);
    }
    if (archive.startsWith("extra-")) {
        // Empty tagged fields in the first directory entry's extra field.
        QByteArray bytes = test::read_file(path);
        const qsizetype end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
        const auto get = [&](qsizetype at) { return qint64(uchar(bytes[at])) | qint64(uchar(bytes[at + 1])) << 8; };
        const qsizetype entry = get(end + 16) | get(end + 18) << 16;
        const int fields = archive == "extra-64k" ? 16383 : archive.mid(6).toInt();
        bytes.insert(entry + 46 + get(entry + 28), QByteArray(4 * fields, '\0'));
        bytes[entry + 30] = char((4 * fields) & 0xff);
        bytes[entry + 31] = char((4 * fields) >> 8);
        const qsizetype size_at = end + 4 * fields + 12;
        const qint64 directory = (get(size_at) | get(size_at + 2) << 16) + 4 * fields;
        for (int i = 0; i < 4; ++i) bytes[size_at + i] = char(directory >> (8 * i));
        test::write_file(path, bytes);
    }
    QString error;
    try {
        ZipReader reader(path);
        QVERIFY(reader.contains("a.txt"));
    } catch (const ZipError& e) {
        error = e.message();
    }
    if (refusal.isEmpty()) {
        QCOMPARE(error, QString());
    } else {
        QVERIFY2(error.contains(refusal), qPrintable(error));
    }
}

// The end records of a Zip64 archive with the longest comment lie 65 KiB from its end: its
// directory is still found and read, and a member name with a control character named.
void TestZipCsv::control_name_behind_the_longest_comment() {
    QTemporaryDir dir;
    const QString path = dir.filePath("z.zip");
    {
        ZipWriterOptions options;
        options.force_zip64 = true;
        ZipWriter w(path, options);
        w.add_bytes("a.txt", "aaaa");
        w.add_bytes("b\x01c.txt", "bbbb");
        w.commit();
    }
    QByteArray bytes = test::read_file(path);
    bytes[bytes.size() - 2] = bytes[bytes.size() - 1] = char(0xff);
    test::write_file(path, bytes + QByteArray(65535, 'c'));
    const ZipDirectoryFacts facts = read_zip_directory(path);
    QCOMPARE(facts.damage, QString());
    QCOMPARE(facts.entries, 2);
    QCOMPARE(facts.control_name, std::optional<QString>(QStringLiteral("b\x01c.txt")));
}

void TestZipCsv::size_cap() {
    QTemporaryDir dir;
    {
        ZipWriter w(dir.filePath("s.zip"));
        w.add_bytes("big", QByteArray(5000, 'a'));
        w.commit();
    }
    ZipReader r(dir.filePath("s.zip"));
    QVERIFY_THROWS_EXCEPTION(ZipError, r.read("big", 100));
}

// An entry whose directory record understates what it inflates to is refused, and never more
// than the stated size reaches the disk or the reader.
void TestZipCsv::understated_size_is_refused() {
    QTemporaryDir dir;
    const QString path = dir.filePath("forged.zip");
    {
        ZipWriter w(path);
        w.add_bytes("zeros", QByteArray(4 * 1024 * 1024, '\0'));
        w.commit();
    }
    QByteArray bytes = test::read_file(path);
    const qsizetype central = bytes.lastIndexOf(QByteArray("PK\x01\x02", 4));
    QVERIFY(central > 0);
    QVERIFY(bytes.startsWith(QByteArray("PK\x03\x04", 4)));
    // Both headers state the same small size, as a forger who knows the format would write them.
    const quint32 stated = 1000;
    for (int i = 0; i < 4; ++i) {
        bytes[central + 24 + i] = char((stated >> (8 * i)) & 0xFF);
        bytes[22 + i] = char((stated >> (8 * i)) & 0xFF);
    }
    test::write_file(path, bytes);

    ZipReader r(path);
    QCOMPARE(r.uncompressed_size("zeros"), qint64(stated));
    QVERIFY_THROWS_EXCEPTION(ZipError, r.extract_to("zeros", dir.filePath("out")));
    QVERIFY(!QFileInfo::exists(dir.filePath("out")));
    qint64 delivered = 0;
    QVERIFY_THROWS_EXCEPTION(ZipError, r.read_blocks("zeros", [&](const char*, qint64 n) { delivered += n; }));
    QVERIFY(delivered <= stated);
}

// Extraction flushes each file and its folder by default; scratch unpacking (checked, then thrown
// away or flushed as a whole) flushes nothing, and still writes every byte under the name.
void TestZipCsv::extract_flushes_unless_scratch_data() {
    QTest::addColumn<bool>("sync");
    QTest::addColumn<bool>("flushed");
    QTest::newRow("default") << true << true;
    QTest::newRow("scratch") << false << false;
}

void TestZipCsv::extract_flushes_unless_scratch() {
    QFETCH(bool, sync);
    QFETCH(bool, flushed);
    QTemporaryDir dir;
    const QByteArray bytes(300000, 'y');
    {
        ZipWriter w(dir.filePath("a.zip"));
        w.add_bytes("images/a.bin", bytes);
        w.commit();
    }
    QList<AtomicWriteStage> stages;
    set_atomic_write_fault_hook([&](AtomicWriteStage stage) {
        stages << stage;
        return false;
    });
    ZipExtractOptions options;
    options.sync = sync;
    ZipReader(dir.filePath("a.zip")).extract_to("images/a.bin", dir.filePath("x/a.bin"), options);
    set_atomic_write_fault_hook({});
    QCOMPARE(stages.contains(AtomicWriteStage::Sync), flushed);
    QCOMPARE(stages.contains(AtomicWriteStage::SyncFolder), flushed);
    QCOMPARE(test::read_file(dir.filePath("x/a.bin")), bytes);
    QCOMPARE(QDir(dir.filePath("x")).entryList(QDir::Files | QDir::Hidden), QStringList{"a.bin"});
}

void TestZipCsv::uncommitted_writer_leaves_nothing() {
    QTemporaryDir dir;
    {
        ZipWriter w(dir.filePath("u.zip"));
        w.add_bytes("a", "b");
    }
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

namespace {

// Bytes that deflate a little but not much, like photographs.
QByteArray noisy_bytes(qsizetype size, quint32 seed) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char((x & 0x3F) + (i % 7));
    }
    return out;
}

}  // namespace

void TestZipCsv::streamed_members_data() {
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("zip64");
    QTest::newRow("one thread") << 1 << false;
    QTest::newRow("four threads") << 4 << false;
    QTest::newRow("forced zip64") << 3 << true;
}

// Small members are deflated ahead on workers, the 9 MiB one is streamed in turn; whatever the
// threads, the archive's bytes are those of the one-thread writer, and libzip reads them back.
void TestZipCsv::streamed_members() {
    QFETCH(int, threads);
    QFETCH(bool, zip64);
    QTemporaryDir dir;
    QList<QByteArray> contents;
    QStringList names;
    for (int i = 0; i < 12; ++i) {
        const qsizetype size = i == 5 ? 9 * 1024 * 1024 + 17 : (i == 7 ? 0 : 1000 + i * 70001);
        contents << noisy_bytes(size, quint32(i));
        names << QStringLiteral("data/图%1.bin").arg(i);
        test::write_file(dir.filePath(QStringLiteral("src/%1").arg(i)), contents.last());
    }
    auto write = [&](const QString& path, ZipWriterOptions options) {
        QStringList reported;
        ZipWriter w(path, options);
        for (int i = 0; i < names.size(); ++i) w.add_file(names[i], dir.filePath(QStringLiteral("src/%1").arg(i)));
        w.write_pending([&](int index, const ZipMemberWritten& m) {
            QCOMPARE(m.name, names[index]);
            QCOMPARE(m.size, contents[index].size());
            reported << m.sha256;
        });
        w.add_directory("empty/");
        w.commit();
        return reported;
    };
    ZipWriterOptions one;
    one.force_zip64 = zip64;
    ZipWriterOptions many = one;
    many.threads = threads;
    const QStringList hashes = write(dir.filePath("one.zip"), one);
    QCOMPARE(write(dir.filePath("many.zip"), many), hashes);
    // The directory entry carries the time of writing; everything before it is the same.
    const QByteArray a = test::read_file(dir.filePath("one.zip")), b = test::read_file(dir.filePath("many.zip"));
    const qsizetype cut = a.indexOf("empty/") - 30;
    QVERIFY(cut > 0);
    QCOMPARE(b.left(cut), a.left(cut));

    ZipReader r(dir.filePath("many.zip"));
    QCOMPARE(r.names(), names + QStringList{"empty/"});
    for (int i = 0; i < names.size(); ++i) {
        QCOMPARE(hashes[i], sha256_hex(contents[i]));
        QByteArray back;
        r.read_blocks(names[i], [&](const char* data, qint64 size) { back.append(data, size); });
        QCOMPARE(back, contents[i]);
    }
}

void TestZipCsv::write_failure_reports_system_error() {
    QTemporaryDir dir;
    const QString src = test::write_file(dir.filePath("src.bin"), noisy_bytes(3 * 1024 * 1024, 9));
    ZipWriter::set_write_fault_hook([](qint64 offset) { return offset > 1024 * 1024 ? ENOSPC : 0; });
    int error = 0;
    {
        ZipWriter w(dir.filePath("full.zip"));
        w.add_file("a.bin", src);
        try {
            w.commit();
        } catch (const ZipError& e) {
            error = e.system_error();
        }
    }
    ZipWriter::set_write_fault_hook({});
    QCOMPARE(error, ENOSPC);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"src.bin"});
}

void TestZipCsv::csv_rows_data() {
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QStringList{"a", "b"} << "a,b\r\n";
    QTest::newRow("comma") << QStringList{"a,b", "c"} << "\"a,b\",c\r\n";
    QTest::newRow("quote") << QStringList{"say \"hi\""} << "\"say \"\"hi\"\"\"\r\n";
    QTest::newRow("newline") << QStringList{"l1\nl2"} << "\"l1\nl2\"\r\n";
    QTest::newRow("lone empty field") << QStringList{""} << "\"\"\r\n";
    QTest::newRow("empty among others") << QStringList{"", "x"} << ",x\r\n";
    QTest::newRow("leading blank kept") << QStringList{" 皮"} << " 皮\r\n";
}

void TestZipCsv::csv_rows() {
    QFETCH(QStringList, fields);
    QFETCH(QString, text);
    QCOMPARE(csv_row(fields), text);
}

void TestZipCsv::csv_document_has_bom() {
    QCOMPARE(csv_document({{"名称", "x"}}), QByteArray("\xEF\xBB\xBF") + QString("名称,x\r\n").toUtf8());
}

QTEST_GUILESS_MAIN(TestZipCsv)
#include "tst_zip_csv.moc"
