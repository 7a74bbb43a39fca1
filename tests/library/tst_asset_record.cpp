/*
 * Runs the same SELECT twice on an in-memory database, once through row_to_map and once through
 * AssetRecord::Table, and compares the results key by key. A table is built from a statement, gets
 * one append per executeStep, and is then shared by records that each name a row index. A second
 * test changes one record and checks that its earlier copy and the neighbouring row keep their
 * values.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QTest>

#include "core/sqlite.h"
#include "library/asset_record.h"
#include "library/config.h"

using namespace qimu;

// Packed rows must read exactly as the maps the library handed out before them: same keys in the
// same order, same value types and values, same text forms.
class TestAssetRecord : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this slot to fill the data table of the slot with the same name minus "_data".
    void reads_like_the_row_map_data();
    void reads_like_the_row_map();
    void changed_row_leaves_the_others();
};

void TestAssetRecord::reads_like_the_row_map_data() {
    QTest::addColumn<QString>("select");
    QTest::newRow("text") << "SELECT 'QM-1' AS model_no, '托特包' AS name, '' AS notes";
    QTest::newRow("null") << "SELECT NULL AS rating, 'x' AS id";
    // Covers both limits of a 32-bit integer, the value one past the upper limit, and the smallest
    // 64-bit integer.
    QTest::newRow("integers") << "SELECT 7 AS id, -1 AS a, 2147483647 AS b, -2147483648 AS c, 2147483648 AS d, "
                                 "-9223372036854775808 AS e";
    QTest::newRow("real") << "SELECT 1.0 AS a, 0.1 AS b, -2.5e300 AS c";
    QTest::newRow("blob") << "SELECT x'00ff10' AS a, x'' AS b";
    // The first two values are empty, so nothing has been stored yet when they are packed; they
    // must still read as the map has them.
    QTest::newRow("empty values before any bytes") << "SELECT '' AS a, x'' AS b, 'z' AS c, '' AS d";
    // QVariantMap sorts its keys by case and holds each once, so b, a, B, a, 名称 must come out as
    // four keys: B, a, b, 名称.
    QTest::newRow("key order and repeated name") << "SELECT 1 AS b, 2 AS a, 3 AS B, 4 AS a, '五' AS 名称";
}

void TestAssetRecord::reads_like_the_row_map() {
    QFETCH(QString, select);
    SQLite::Database db(":memory:");
    SQLite::Statement maps(db, select.toStdString());
    QVERIFY(maps.executeStep());
    const QVariantMap expected = row_to_map(maps);

    SQLite::Statement rows(db, select.toStdString());
    // The table is created before the first step, while append copies the current row and so has
    // to follow a successful executeStep.
    auto table = std::make_shared<AssetRecord::Table>(rows);
    QVERIFY(rows.executeStep());
    table->append(rows);
    // Proves there was just one row. The statement now has no current row, so whatever the record
    // returns must come from the table.
    QVERIFY(rows.executeStep() == false);
    table->squeeze();
    const AssetRecord record(table, 0);

    QCOMPARE(record.keys(), expected.keys());
    QCOMPARE(record.size(), expected.size());
    QCOMPARE(record.toMap(), expected);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QVariant got = record.value(it.key());
        // Types are compared separately because QVariant equality can hold across numeric types:
        // an integer 1 equals a double 1.0.
        QCOMPARE(got.typeId(), it.value().typeId());
        QCOMPARE(got.isNull(), it.value().isNull());
        QCOMPARE(got, it.value());
        QCOMPARE(record.text(it.key(), "fallback"), value(expected, it.key(), "fallback"));
        QVERIFY(record.contains(it.key()));
    }
    QVERIFY(!record.contains("missing"));
    QCOMPARE(record.text("missing", "fallback"), QStringLiteral("fallback"));
    QCOMPARE(record.value("missing", 5), QVariant(5));
    // A missing or non-numeric id must read as 0: the "null" row has 'x' as its id and the "text"
    // row has none, while "integers" gives 7.
    QCOMPARE(record.id(), expected.value("id").toLongLong());
}

void TestAssetRecord::changed_row_leaves_the_others() {
    // SQLiteCpp opens a database read-only by default, which would refuse the CREATE TABLE below.
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t(id INTEGER, name TEXT)");
    db.exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
    SQLite::Statement q(db, "SELECT * FROM t ORDER BY id");
    auto table = std::make_shared<AssetRecord::Table>(q);
    while (q.executeStep()) table->append(q);
    AssetRecord first(table, 0);
    const AssetRecord copy = first;
    const AssetRecord second(table, 1);
    QVERIFY(copy.isSharedWith(first));
    // Both records use the same table, so sharing means more than that: it holds for a copy of a
    // record, not for a record of another row.
    QVERIFY(!second.isSharedWith(first));

    // Writing detaches first from the shared data, so copy still reads "a" afterwards.
    first.insert("name", "changed");
    first.insert("extra", 3);
    QCOMPARE(first.value("name").toString(), QStringLiteral("changed"));
    // An added key takes its sorted place, before id and name, not the end.
    QCOMPARE(first.keys(), QStringList({"extra", "id", "name"}));
    QVERIFY(!copy.isSharedWith(first));
    QCOMPARE(copy.value("name").toString(), QStringLiteral("a"));
    QCOMPARE(second.value("name").toString(), QStringLiteral("b"));
    // remove returns the number of keys taken out, so the second call on the same key gives 0.
    QCOMPARE(first.remove("extra"), 1);
    QCOMPARE(first.remove("extra"), 0);
    QCOMPARE(first.toMap(), QVariantMap({{"id", 1LL}, {"name", "changed"}}));
}

QTEST_GUILESS_MAIN(TestAssetRecord)
#include "tst_asset_record.moc"
