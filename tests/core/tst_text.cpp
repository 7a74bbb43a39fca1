/*
 * Pins down the text helpers with tables of input and expected output: counting and cutting by
 * code point, case folding, rounding, natural sorting, and making names fit to show in messages.
 * Each _data slot declares typed columns and fills rows, and Qt Test then calls the slot with the
 * matching name once per row. QFETCH reads a column by its name, so variable names and types there
 * must agree with the declared columns. The tests share no state and touch no files.
 */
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
    void visible_text_data();
    void visible_text();
    void visible_name_data();
    void visible_name();
};

void TestText::code_points_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("cut");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ascii") << "abcdef" << 6 << 3 << "abc";
    QTest::newRow("chinese") << "栖木素材库" << 5 << 2 << "栖木";
    // QString counts UTF-16 units, and the emoji takes two: the text has 4 units but 3 code
    // points. Cutting to 2 code points must therefore keep 3 units.
    QTest::newRow("emoji kept whole") << "a😀b" << 3 << 2 << "a😀";
    // A cut beyond the end returns the whole text and does not fail.
    QTest::newRow("cut longer than text") << "a😀" << 2 << 10 << "a😀";
    QTest::newRow("cut to zero") << "abc" << 3 << 0 << "";
}

void TestText::code_points() {
    QFETCH(QString, text);
    QFETCH(int, length);
    QFETCH(int, cut);
    QFETCH(QString, expected);
    // QCOMPARE wants both sides of one type, hence the cast of the int column.
    QCOMPARE(code_point_length(text), qsizetype(length));
    QCOMPARE(cut_code_points(text, cut), expected);
}

void TestText::case_fold_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("folded");
    QTest::newRow("ascii") << "AbC" << "abc";
    // Folding can lengthen the text, here from 6 letters to 7, so positions in the folded form do
    // not match those in the original.
    QTest::newRow("sharp s expands") << "Straße" << "strasse";
    // Lower-casing by context would end the word in ς. Folding gives σ at both ends, so the forms
    // compare equal.
    QTest::newRow("final sigma") << "ΣΑΣ" << "σασ";
    QTest::newRow("cjk unchanged") << "栖木" << "栖木";
}

void TestText::case_fold() {
    QFETCH(QString, text);
    QFETCH(QString, folded);
    // Qualified because inside the class the plain name finds the test slot of the same name
    // first.
    QCOMPARE(qimu::case_fold(text), folded);
}

void TestText::round_half_even_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("digits");
    QTest::addColumn<double>("expected");
    QTest::newRow("half to even down") << 2.5 << 0 << 2.0;
    QTest::newRow("half to even up") << 3.5 << 0 << 4.0;
    // -0.5 lies midway between -1 and 0, and 0 is the even neighbour.
    QTest::newRow("negative half") << -0.5 << 0 << -0.0;
    // The double nearest to 2.675 is slightly smaller, so this is no tie and rounds down. Scaling
    // by 100 first could turn it into an exact 267.5 and give 2.68.
    QTest::newRow("binary below half") << 2.675 << 2 << 2.67;
    // 0.25 is exact in binary, so it is a true tie between 0.2 and 0.3 and goes to the even digit.
    QTest::newRow("exact tie at one digit") << 0.25 << 1 << 0.2;
    // The stored double is slightly above 123.45, so it rounds up although 4 is the even digit.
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
    // Compared character by character, file10 would come first, since 1 sorts before 2.
    QTest::newRow("numbers by value") << "file2" << "file10" << -1;
    QTest::newRow("leading zeros equal") << "A1" << "a01" << 0;
    QTest::newRow("case folded") << "Bag" << "bag" << 0;
    QTest::newRow("text before longer") << "bag" << "bag1" << -1;
    QTest::newRow("digit start") << "10" << "9" << 1;
    // The number has 24 digits, more than a 64-bit integer can hold, so digit runs must be
    // compared without converting them to one.
    QTest::newRow("huge numbers") << "x123456789012345678901234" << "x99" << 1;
    QTest::newRow("empty first") << "" << "a" << -1;
}

void TestText::natural_order() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    const auto c = natural_sort_key(a) <=> natural_sort_key(b);
    // The three-way result is an ordering type and not an int, so it is reduced to -1, 0 or 1 to
    // match the column.
    QCOMPARE(c < 0 ? -1 : (c > 0 ? 1 : 0), order);
}

// A name shown in a message can neither hide part of itself nor turn the sentence around it.
void TestText::visible_text_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    // Shown right to left, gpj.exe reads exe.jpg, so an unmarked control character could make a
    // program look like a picture.
    const QString tail = QStringLiteral("gpj.exe");
    for (const char16_t c : {u'\u200e', u'\u200f', u'\u202a', u'\u202b', u'\u202c', u'\u202d', u'\u202e', u'\u2066',
                             u'\u2067', u'\u2068', u'\u2069', u'\u061c'}) {
        // Padded to four digits: U+061C comes out of the conversion as 61C and must be shown as
        // 061C.
        const QString code = QString::number(int(c), 16).toUpper().rightJustified(4, u'0');
        QTest::addRow("U+%s", qPrintable(code))
            << QStringLiteral("备份") + QChar(c) + tail << QStringLiteral("备份[U+%1]").arg(code) + tail;
    }
    QTest::newRow("plain") << QStringLiteral("images/猫 1.jpg") << QStringLiteral("images/猫 1.jpg");
    // The control pictures lie at U+2400 plus the code, so newline 0x0A becomes U+240A. DEL does
    // not follow that sum and has its own picture, U+2421.
    QTest::newRow("C0 and DEL as pictures") << QStringLiteral("a\nb\tc\x7f") << QStringLiteral("a␊b␉c␡");
    QTest::newRow("NUL") << QString(QChar(0)) + QStringLiteral("x") << QStringLiteral("␀x");
    QTest::newRow("C1 control") << QStringLiteral("a\u0085b") << QStringLiteral("a[U+0085]b");
    QTest::newRow("line separator") << QStringLiteral("a\u2028b") << QStringLiteral("a[U+2028]b");
    QTest::newRow("zero-width space") << QStringLiteral("a\u200bb") << QStringLiteral("a[U+200B]b");
    QTest::newRow("byte-order mark") << QStringLiteral("\ufeffa") << QStringLiteral("[U+FEFF]a");
    QTest::newRow("soft hyphen") << QStringLiteral("a\u00adb") << QStringLiteral("a[U+00AD]b");
    // This character lies beyond U+FFFF and takes two UTF-16 units, yet must give one mark with
    // the full code.
    QTest::newRow("tag character") << QStringLiteral("a") + QString::fromUcs4(U"\U000E0041") + QStringLiteral("b")
                                   << QStringLiteral("a[U+E0041]b");
    // Here U+200D joins two emoji into one picture, and a mark in its place would break the name
    // apart.
    QTest::newRow("joiner in an emoji sequence stays")
        << QString::fromUcs4(U"\U0001F469\u200D\U0001F4BB.png") << QString::fromUcs4(U"\U0001F469\u200D\U0001F4BB.png");
    QTest::newRow("non-joiner in a Persian word stays")
        << QStringLiteral("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645")
        << QStringLiteral("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645");
    QTest::newRow("joiner between ASCII letters") << QStringLiteral("ab\u200dc") << QStringLiteral("ab[U+200D]c");
    // With nothing after it the non-joiner separates nothing, so it is marked even though an
    // Arabic letter stands before it.
    QTest::newRow("joiner at the end") << QStringLiteral("\u0645\u200c") << QStringLiteral("\u0645[U+200C]");
}

void TestText::visible_text() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(qimu::visible_text(name), shown);
}

// A long name is shortened in the middle, never through a mark or a surrogate pair.
void TestText::visible_name_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    const QString a58 = QString(58, u'a'), z38 = QString(38, u'z'), middle = QString(30, u'm');
    // Marks are put in even when nothing has to be cut.
    QTest::newRow("short name whole") << QStringLiteral("a\u2067b") << QStringLiteral("a[U+2067]b");
    // Of 140 characters the first 60 and the last 40 remain around the ellipsis.
    QTest::newRow("plain long name") << QString(70, u'a') + QString(70, u'z')
                                     << QString(60, u'a') + QStringLiteral("…") + QString(40, u'z');
    // The 60th character falls inside the mark: the whole mark goes to the cut part.
    QTest::newRow("mark at the left cut")
        << a58 + QStringLiteral("\u2067") + middle + QString(40, u'z') << a58 + QStringLiteral("…") + QString(40, u'z');
    // The mark is 8 characters long, so with the 38 that follow it the tail is 46. Keeping the
    // last 40 would leave "7]" of the mark, so the tail shrinks to 38.
    QTest::newRow("mark at the right cut")
        << QString(60, u'a') + middle + QStringLiteral("\u2067") + z38 << QString(60, u'a') + QStringLiteral("…") + z38;
    // The emoji fills units 60 and 61, so a cut after 60 would split it. It is dropped whole,
    // leaving 59 letters.
    QTest::newRow("surrogate pair at the left cut")
        << QString(59, u'a') + QString::fromUcs4(U"\U0001F600") + middle + QString(40, u'z')
        << QString(59, u'a') + QStringLiteral("…") + QString(40, u'z');
}

void TestText::visible_name() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(qimu::visible_name(name), shown);
}

QTEST_GUILESS_MAIN(TestText)
#include "tst_text.moc"
