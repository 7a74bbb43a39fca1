/*
 * Compares the JSON writer and the float formatting with expected texts, and checks that the
 * parser keeps member order and number kinds and refuses bad input with a set message. The slots
 * ending in _data fill a table, and Qt Test runs the slot of the same name without that ending
 * once for each row, where QFETCH reads the columns by name. The cases share no state, so each can
 * run alone.
 */
#include <QTest>

#include "core/json.h"
#include "test_support.h"

using namespace qimu;

class TestJson : public QObject {
    Q_OBJECT
private slots:
    void writer_matches_python_data();
    void writer_matches_python();
    void float_repr_data();
    void float_repr();
    void parse_keeps_member_order_and_integers();
    void parse_rejects_data();
    void parse_rejects();
};

// All rows write the same json/input.json, so a change to that input changes what every golden
// file must hold.
void TestJson::writer_matches_python_data() {
    QTest::addColumn<QString>("golden");
    QTest::addColumn<int>("indent");
    QTest::addColumn<QString>("item_sep");
    QTest::addColumn<QString>("key_sep");
    QTest::addColumn<bool>("sort");
    QTest::addColumn<bool>("ascii");
    QTest::newRow("default") << "default.golden" << -1 << ", " << ": " << false << false;
    QTest::newRow("compact") << "compact.golden" << -1 << "," << ":" << false << false;
    // As in Python's json module, an indent goes with "," as item separator: a line break follows
    // it, and ", " would leave a space at the line's end.
    QTest::newRow("indent 2") << "indent2.golden" << 2 << "," << ": " << false << false;
    QTest::newRow("indent 2, sorted keys") << "indent2_sorted.golden" << 2 << "," << ": " << true << false;
    QTest::newRow("ensure ascii") << "ascii.golden" << -1 << ", " << ": " << false << true;
}

void TestJson::writer_matches_python() {
    QFETCH(QString, golden);
    QFETCH(int, indent);
    QFETCH(QString, item_sep);
    QFETCH(QString, key_sep);
    QFETCH(bool, sort);
    QFETCH(bool, ascii);
    const Json doc = read_json_file(test::fixture("json/input.json"));
    // The values are matched by position: sort and ascii are both bool, so swapping them would
    // still compile.
    JsonWriteStyle style{indent, item_sep.toStdString(), key_sep.toStdString(), sort, ascii};
    const QByteArray expected = test::read_file(test::fixture("json/" + golden));
    // Without this, an empty golden file would match an empty output.
    QVERIFY(!expected.isEmpty());
    QCOMPARE(to_json_text(doc, style), expected);
    // The same members handed over one by one (how very large objects are written) give the
    // same text.
    JsonMembers members;
    // The members go over in the document's own order, even for the sorted row, so there
    // json_object_text() has to apply the sorting from the style.
    for (auto it = doc.begin(); it != doc.end(); ++it) members.emplace_back(it.key(), it.value());
    QCOMPARE(json_object_text(members, style), expected);
}

// The rows stand on both sides of each change of notation: 1e15 and 0.0001 are written in full,
// 1e16 and 1e-05 with an exponent of at least two digits.
void TestJson::float_repr_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << 1.0 << "1.0";
    QTest::newRow("five hundredths") << 0.05 << "0.05";
    QTest::newRow("small exponent") << 1e-05 << "1e-05";
    QTest::newRow("large exponent") << 1e16 << "1e+16";
    QTest::newRow("last fixed") << 1e15 << "1000000000000000.0";
    QTest::newRow("first fixed small") << 0.0001 << "0.0001";
    QTest::newRow("zero") << 0.0 << "0.0";
    QTest::newRow("negative") << -2.5 << "-2.5";
    QTest::newRow("third") << 1.0 / 3.0 << "0.3333333333333333";
    QTest::newRow("tiny") << 5e-324 << "5e-324";
    QTest::newRow("huge") << 1.7976931348623157e308 << "1.7976931348623157e+308";
}

void TestJson::float_repr() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(python_float_repr(value)), text);
}

void TestJson::parse_keeps_member_order_and_integers() {
    // "b" stands before "a", so a container that sorts its keys would fail here; 2.0 must stay a
    // float, or it would be written back as 2.
    const Json doc = parse_json(R"({"b": 1, "a": 2.0, "c": [3]})");
    QCOMPARE(doc.begin().key(), std::string("b"));
    QVERIFY(doc["b"].is_number_integer());
    QVERIFY(doc["a"].is_number_float());
    QCOMPARE(to_json_text(doc), QByteArray(R"({"b": 1, "a": 2.0, "c": [3]})"));
}

void TestJson::parse_rejects_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("max_depth");
    QTest::addColumn<int>("max_bytes");
    QTest::addColumn<QString>("message");
    // Where and what, in the user's words; the parser's own stay in the detail.
    QTest::newRow("malformed") << QByteArray("{\"a\": ") << 128 << 1000 << "JSON 格式无效：第 1 行第 7 列内容不完整";
    // Columns count from 1: in "[1] x" the stray x is the fifth byte.
    QTest::newRow("trailing garbage") << QByteArray("[1] x") << 128 << 1000
                                      << "JSON 格式无效：第 1 行第 5 列不是有效的 JSON";
    QTest::newRow("invalid UTF-8") << QByteArray("{\"name\": \"a\xff\"}") << 128 << 1000
                                   << "JSON 格式无效：第 1 行第 12 列有无效的 UTF-8 字节";
    QTest::newRow("raw control character")
        << QByteArray("[\"a\x01\"]") << 128 << 1000 << "JSON 格式无效：第 1 行第 4 列文字中有未转义的控制字符";
    // 200 open brackets pass the depth of 128, while the 400 bytes stay under 10000, so only the
    // depth can be the reason.
    QTest::newRow("too deep") << QByteArray(200, '[') + QByteArray(200, ']') << 128 << 10000 << "JSON 嵌套层级过深。";
    QTest::newRow("too large") << QByteArray("[1, 2, 3, 4, 5]") << 128 << 8 << "JSON 内容过大。";
}

void TestJson::parse_rejects() {
    QFETCH(QByteArray, text);
    QFETCH(int, max_depth);
    QFETCH(int, max_bytes);
    QFETCH(QString, message);
    // The limits take the bytes first, the reverse of the table's columns; the cast is needed
    // because braces refuse to narrow an int to size_t.
    JsonReadLimits limits{static_cast<std::size_t>(max_bytes), max_depth};
    try {
        parse_json(text, limits);
        QFAIL("accepted");
    } catch (const JsonError& e) {
        QCOMPARE(e.message(), message);
    }
}

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
