#include <QTest>

#include "core/text.h"

using namespace qimu;

class TestText : public QObject {
    Q_OBJECT
private slots:
    void code_points_data();
    void code_points();
    void case_fold_data();
    void case_fold();
    void round_half_even_data();
    void round_half_even();
    void natural_order_data();
    void natural_order();
};

void TestText::code_points_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("cut");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ascii") << "abcdef" << 6 << 3 << "abc";
    QTest::newRow("chinese") << "栖木素材库" << 5 << 2 << "栖木";
    QTest::newRow("emoji kept whole") << "a😀b" << 3 << 2 << "a😀";
    QTest::newRow("cut longer than text") << "a😀" << 2 << 10 << "a😀";
    QTest::newRow("cut to zero") << "abc" << 3 << 0 << "";
}

void TestText::code_points() {
    QFETCH(QString, text);
    QFETCH(int, length);
    QFETCH(int, cut);
    QFETCH(QString, expected);
    QCOMPARE(code_point_length(text), qsizetype(length));
    QCOMPARE(cut_code_points(text, cut), expected);
}

void TestText::case_fold_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("folded");
    QTest::newRow("ascii") << "AbC" << "abc";
    QTest::newRow("sharp s expands") << "Straße" << "strasse";
    QTest::newRow("final sigma") << "ΣΑΣ" << "σασ";
    QTest::newRow("cjk unchanged") << "栖木" << "栖木";
}

void TestText::case_fold() {
    QFETCH(QString, text);
    QFETCH(QString, folded);
    QCOMPARE(qimu::case_fold(text), folded);
}

void TestText::round_half_even_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("digits");
    QTest::addColumn<double>("expected");
    QTest::newRow("half to even down") << 2.5 << 0 << 2.0;
    QTest::newRow("half to even up") << 3.5 << 0 << 4.0;
    QTest::newRow("negative half") << -0.5 << 0 << -0.0;
    QTest::newRow("binary below half") << 2.675 << 2 << 2.67;
    QTest::newRow("exact tie at one digit") << 0.25 << 1 << 0.2;
    QTest::newRow("percent") << 123.45 << 1 << 123.5;
}

void TestText::round_half_even() {
    QFETCH(double, value);
    QFETCH(int, digits);
    QFETCH(double, expected);
    QCOMPARE(qimu::round_half_even(value, digits), expected);
}

void TestText::natural_order_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::newRow("numbers by value") << "file2" << "file10" << -1;
    QTest::newRow("leading zeros equal") << "A1" << "a01" << 0;
    QTest::newRow("case folded") << "Bag" << "bag" << 0;
    QTest::newRow("text before longer") << "bag" << "bag1" << -1;
    QTest::newRow("digit start") << "10" << "9" << 1;
    QTest::newRow("huge numbers") << "x123456789012345678901234" << "x99" << 1;
    QTest::newRow("empty first") << "" << "a" << -1;
}

void TestText::natural_order() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    const auto c = natural_sort_key(a) <=> natural_sort_key(b);
    QCOMPARE(c < 0 ? -1 : (c > 0 ? 1 : 0), order);
}

QTEST_GUILESS_MAIN(TestText)
#include "tst_text.moc"
