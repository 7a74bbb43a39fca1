/*
 * Checks the SHA-256 of bytes in memory and of a file against fixed digests, and the file reader
 * against Qt's own hash once the data spans several blocks. An unreadable path has to throw
 * IoError instead of giving a digest.
 */
#include <QTest>

#include "core/error.h"
#include "core/hashing.h"
#include "test_support.h"

using namespace qimu;

class TestHashing : public QObject {
    Q_OBJECT
private slots:
    void known_vectors_data();
    void known_vectors();
    void file_across_blocks();
    void missing_file_fails();
};

void TestHashing::known_vectors_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("hex");
    QTest::newRow("empty") << QByteArray() << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc") << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
}

void TestHashing::known_vectors() {
    QFETCH(QByteArray, data);
    QFETCH(QString, hex);
    QTemporaryDir dir;
    QCOMPARE(sha256_hex(data), hex);
    QCOMPARE(sha256_file(test::write_file(dir.filePath("f"), data)), hex);
}

void TestHashing::file_across_blocks() {
    QTemporaryDir dir;
    // Two whole blocks and a shorter rest, so the last read is a partial one.
    QByteArray data(int(HASH_BLOCK_BYTES * 2 + 12345), '\0');
    // i * 31 alone repeats every 256 bytes; the shifted term moves the pattern on every 2048
    // bytes, so neighbouring stretches differ.
    for (int i = 0; i < data.size(); ++i) data[i] = char(i * 31 + (i >> 11));
    const QString path = test::write_file(dir.filePath("big.bin"), data);
    QCOMPARE(sha256_file(path), QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
}

void TestHashing::missing_file_fails() {
    QVERIFY_THROWS_EXCEPTION(IoError, sha256_file("/nonexistent/qimu/file"));
}

QTEST_GUILESS_MAIN(TestHashing)
#include "tst_hashing.moc"
