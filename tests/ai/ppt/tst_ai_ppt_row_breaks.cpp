#include <algorithm>

#include <QTest>

#include "ai/ppt/ai_ppt_layouts.h"
#include "core/font_substitutions.h"
#include "core/line_breaks.h"

using namespace qimu;

// Slide text rows as the preview draws them and the export writes them (both take them from
// wrap_slide_text): at every box width a word, number, amount or range stays on one row, and no
// row starts with a mark a reader never sees there.
class TestAiPptRowBreaks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { register_font_substitutions(); }

    void rows_keep_what_belongs_together_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("whole");  // each stays on one row
        const QString lead = QStringLiteral("通勤托特的详情页标注");
        QTest::newRow("dimensions with their unit")
            << lead + QStringLiteral("尺寸32×24×12cm，手提高度11cm") << QStringList{"32×24×12cm", "11cm"};
        QTest::newRow("range with its unit")
            << lead + QStringLiteral("皮料厚度1.2–1.4mm，重量约0.68kg") << QStringList{"1.2–1.4mm", "0.68kg"};
        QTest::newRow("range of amounts with a tilde")
            << lead + QStringLiteral("价格带¥299～¥499，券后¥359") << QStringList{"¥299～¥499", "¥359"};
        QTest::newRow("accented Latin") << lead + QStringLiteral("Céline、Chloé与Hermès的同价位款")
                                        << QStringList{"Céline", "Chloé", "Hermès"};
        QTest::newRow("full-width digits")
            << lead + QStringLiteral("好评率９７．６％，月销２．３万") << QStringList{"９７．６％", "２．３"};
        QTest::newRow("double dash") << lead + QStringLiteral("半结构——不塌也不硬——更耐看") << QStringList{"——"};
        QTest::newRow("middle dot and plus")
            << lead + QStringLiteral("牛皮・五金・拉链的组合，皮革+五金+拉链") << QStringList{"革+五", "金+拉"};
        QTest::newRow("characters beyond the basic plane")
            << lead + QStringLiteral("𠀋字款👜托特，𠀋𠀋👜👜与 Céline 同价") << QStringList{"Céline"};
        QTest::newRow("commas after Latin and numbers")
            << lead + QStringLiteral("OUTDOOR，LEATHER，TOTE，3cm，5kg，A4") << QStringList{};
    }

    void rows_keep_what_belongs_together() {
        QFETCH(QString, text);
        QFETCH(QStringList, whole);
        const QString family = QStringLiteral("Microsoft YaHei UI");
        for (double inches = 2.5; inches <= 5.5; inches += 0.05) {
            const QStringList rows = wrap_slide_text(text, 16, inches, family);
            const QString at = QStringLiteral(" at %1 in: ").arg(inches) + rows.join(u'|');
            QCOMPARE(rows.join(QString()).remove(u' '), QString(text).remove(u' '));
            for (const QString& row : rows) {
                QVERIFY2(!row.isEmpty(), qPrintable(at));
                QVERIFY2(row.isValidUtf16(), qPrintable(at));  // no character parted in two
                QVERIFY2(!row_start_forbidden(row.toUcs4().front()), qPrintable(at));
            }
            for (const QString& piece : whole) {
                const bool held =
                    std::any_of(rows.begin(), rows.end(), [&](const QString& r) { return r.contains(piece); });
                QVERIFY2(held, qPrintable(piece + at));
            }
        }
    }

    // Dimensions wider than a whole row part after a joining mark, not inside a number or unit.
    void product_wider_than_a_row_parts_at_a_joint() {
        const QStringList rows =
            wrap_slide_text(QStringLiteral("32×24×12cm"), 16, 1.5, QStringLiteral("Microsoft YaHei UI"));
        QCOMPARE(rows, QStringList({"32×24×", "12cm"}));
    }
};

QTEST_MAIN(TestAiPptRowBreaks)
#include "tst_ai_ppt_row_breaks.moc"
