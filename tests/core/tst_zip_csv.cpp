#include <QtTest>

#include "core/csv.h"
#include "core/zip.h"
#include "test_support.h"

using namespace qimu;

class TestZipCsv : public QObject {
    Q_OBJECT
private slots:
    void round_trip();
    void empty_archive_is_a_file();
    void unsafe_names_data();
    void unsafe_names();
    void damaged_archive_is_refused();
    void size_cap();
    void uncommitted_writer_leaves_nothing();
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

void TestZipCsv::uncommitted_writer_leaves_nothing() {
    QTemporaryDir dir;
    {
        ZipWriter w(dir.filePath("u.zip"));
        w.add_bytes("a", "b");
    }
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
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
