#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "core/font_substitutions.h"
#include "core/pdf_document.h"
#include "outside_tools.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Output and error text of a poppler tool; the error text carries its complaints about the file.
struct ToolRun {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

ToolRun run_tool(const QString& tool, const QStringList& arguments) {
    QProcess process;
    process.start(tool, arguments);
    ToolRun run;
    if (!process.waitForFinished(30000)) return run;
    run.exit_code = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Paints `lines` in `family` onto one page of a PdfDocument and returns the document written.
QByteArray painted(const QString& family, const QStringList& lines,
                   QFont::StyleStrategy strategy = QFont::PreferDefault) {
    PdfDocument document;
    document.writer().setResolution(300);
    QPainter painter(&document.writer());
    QFont font(family);
    font.setPointSize(14);
    font.setStyleStrategy(strategy);
    painter.setFont(font);
    int y = 200;
    for (const QString& line : lines) {
        painter.drawText(150, y, line);
        document.note_text(line);
        y += 120;
    }
    painter.end();
    QBuffer mended;
    mended.open(QIODevice::WriteOnly);
    if (!document.write_to(mended)) return {};
    return mended.data();
}

}  // namespace

class TestPdfDocument : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { register_font_substitutions(); }

    void text_layer_carries_drawn_characters_data() {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QStringList>("lines");
        const QStringList words = {QStringLiteral("色卡 颜色名称 设计工作流任务清单"),
                                   QStringLiteral("工厂 文 一二三 长 马 门 见 车 鱼 户 言"),
                                   QStringLiteral("Tab\tand spaces / 皮革"), QStringLiteral("角 長 青 食 骨 鬼 龍")};
        QTest::newRow("interface face") << QStringLiteral("Microsoft YaHei UI") << words;
        QTest::newRow("handwriting face") << QStringLiteral("KaiTi") << words;
        // The face draws each of these with the glyph of a character below it (‒ 〜 · ∕ 〈 〉 and
        // the em space), which the text map names unless told what was drawn.
        QTest::newRow("shared punctuation")
            << QStringLiteral("Microsoft YaHei UI")
            << QStringList{QStringLiteral("尺寸25～45 厚度1.2–1.4"), QStringLiteral("款式・颜色 内袋／外袋 〈皮革〉"),
                           QStringLiteral("待定⋯⋯")};
        // And the lower characters themselves stay as drawn.
        QTest::newRow("lower punctuation")
            << QStringLiteral("Microsoft YaHei UI")
            << QStringList{QStringLiteral("卡尔·马克思 号码‒ 〜"), QStringLiteral("省略…")};
    }

    // pdftotext with no normalisation gives back the very characters drawn: no Kangxi or
    // supplement radical stands in for the ideograph sharing its glyph, spaces stay spaces.
    void text_layer_carries_drawn_characters() {
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        QFETCH(QString, family);
        QFETCH(QStringList, lines);
        QTemporaryDir dir;
        const QByteArray pdf = painted(family, lines);
        QVERIFY(pdf.startsWith("%PDF-"));
        const QString path = test::write_file(dir.filePath(QStringLiteral("text.pdf")), pdf);
        const ToolRun text = run_tool(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
        QCOMPARE(text.exit_code, 0);
        QCOMPARE(text.err, QByteArray());  // no complaint about the rewritten cross-references
        const QString extracted = QString::fromUtf8(text.out);
        for (QString line : lines) {
            line.replace(u'\t', u' ');
            for (const QString& word : line.split(u' ', Qt::SkipEmptyParts)) {
                QVERIFY2(extracted.contains(word), qPrintable(word + QStringLiteral(" in ") + extracted));
            }
        }
        QVERIFY2(!extracted.contains(QRegularExpression(QStringLiteral("[\\x{2E80}-\\x{2FDF}\\t]"))),
                 qPrintable(extracted));
    }

    void look_alikes_read_back_as_drawn_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("read_back");
        // The face draws each of these with the glyph of a rarer character below it (㬵 ‵ 㫚 㬺 㮣).
        QTest::newRow("glue") << QStringList{QStringLiteral("硅胶防滑条、胶水")} << QStringList();
        QTest::newRow("full-width grave accent") << QStringList{QStringLiteral("｀A｀")} << QStringList();
        QTest::newRow("rare ideographs") << QStringList{QStringLiteral("曶、幐、槩")} << QStringList();
        // Drawn alone, the rarer character is the one read back.
        QTest::newRow("look-alikes alone") << QStringList{QStringLiteral("㬵、‵、㫚")} << QStringList();
        // One glyph for both characters of a pair: the everyday one is the better guess.
        QTest::newRow("glue beside its look-alike") << QStringList{QStringLiteral("胶水"), QStringLiteral("㬵")}
                                                    << QStringList{QStringLiteral("胶水"), QStringLiteral("胶")};
        QTest::newRow("pairs on one line") << QStringList{QStringLiteral("‵｀、曶㫚、幐㬺、㮣槩")}
                                           << QStringList{QStringLiteral("｀｀、曶曶、幐幐、槩槩")};
        QTest::newRow("full-width tilde beside the wave dash")
            << QStringList{QStringLiteral("25～45、〜")} << QStringList{QStringLiteral("25～45、～")};
    }

    // Each line reads back exactly, character for character, as drawn or as `read_back` says.
    void look_alikes_read_back_as_drawn() {
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        QFETCH(QStringList, lines);
        QFETCH(QStringList, read_back);
        QTemporaryDir dir;
        const QString path =
            test::write_file(dir.filePath(QStringLiteral("look-alikes.pdf")),
                             painted(QStringLiteral("Microsoft YaHei UI"), lines, QFont::PreferNoShaping));
        const ToolRun text = run_tool(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
        QCOMPARE(text.exit_code, 0);
        QStringList extracted;
        for (const QString& line : QString::fromUtf8(text.out).split(u'\n')) {
            if (!line.trimmed().isEmpty() && line != QStringLiteral("\f")) extracted.append(line.trimmed());
        }
        QCOMPARE(extracted, read_back.isEmpty() ? lines : read_back);
    }

    // Shaping draws digits after Latin letters with alternate glyphs that the font's character map
    // does not reach, so no text map can name them; text drawn without shaping keeps them. Every
    // writer of the program draws its text that way.
    void digits_after_letters() {
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        QTemporaryDir dir;
        const QString path = test::write_file(dir.filePath(QStringLiteral("digits.pdf")),
                                              painted(QStringLiteral("Microsoft YaHei UI"),
                                                      {QStringLiteral("款号 D-2026-01 A-01")}, QFont::PreferNoShaping));
        const QString extracted =
            QString::fromUtf8(run_tool(QStringLiteral("pdftotext"), {path, QStringLiteral("-")}).out);
        for (const QString& word : {QStringLiteral("款号"), QStringLiteral("D-2026-01"), QStringLiteral("A-01")})
            QVERIFY2(extracted.contains(word), qPrintable(word + QStringLiteral(" in ") + extracted));
    }

    void characters_beyond_the_plane_read_back_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("read_back");
        QTest::newRow("extension ideographs") << QStringList{QStringLiteral("户外 \U0002000B 手提 \U00020628")}
                                              << QStringList();
        // Each face numbers its own glyphs: the bold lines are a document font of their own.
        QTest::newRow("regular and bold")
            << QStringList{QStringLiteral("\U0002000B 手提"), QStringLiteral("托特 \U00020628"),
                           QStringLiteral("\U00020628 \U0002000B")}
            << QStringList();
        // No face here draws these emoji: the missing glyph reads as the one character it stood
        // for, or as a replacement mark where it stood for several.
        QTest::newRow("one undrawable character") << QStringList{QStringLiteral("包 👜 包")} << QStringList();
        QTest::newRow("two undrawable characters")
            << QStringList{QStringLiteral("包 👜 🧵")} << QStringList{QStringLiteral("包 \uFFFD \uFFFD")};
    }

    // A painting noted as it is drawn reads back whole, characters outside the Basic Multilingual
    // Plane too, every second line drawn bold.
    void characters_beyond_the_plane_read_back() {
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        QFETCH(QStringList, lines);
        QFETCH(QStringList, read_back);
        const auto paint = [&lines](QPainter& painter) {
            for (qsizetype i = 0; i < lines.size(); ++i) {
                QFont font(QStringLiteral("Microsoft YaHei UI"));
                font.setPixelSize(60);
                font.setBold(i % 2 == 1);
                font.setStyleStrategy(QFont::PreferNoShaping);
                painter.setFont(font);
                painter.drawText(150, 200 + 120 * int(i), lines[i]);
            }
        };
        PdfDocument document;
        document.writer().setResolution(300);
        QPainter painter(&document.writer());
        paint(painter);
        painter.end();
        document.note_painted_text(paint);
        QBuffer mended;
        QVERIFY(mended.open(QIODevice::WriteOnly));
        QVERIFY(document.write_to(mended));
        QTemporaryDir dir;
        const QString path = test::write_file(dir.filePath(QStringLiteral("beyond.pdf")), mended.data());
        const ToolRun text = run_tool(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
        QCOMPARE(text.exit_code, 0);
        // pdftotext places blanks by the gaps it measures: the characters are compared.
        const auto characters = [](const QStringList& from) {
            QStringList out;
            for (QString line : from) {
                line.remove(u' ').remove(u'\f');
                if (!line.isEmpty()) out << line;
            }
            return out;
        };
        QCOMPARE(characters(QString::fromUtf8(text.out).split(u'\n')),
                 characters(read_back.isEmpty() ? lines : read_back));
    }

    // Only the text maps change: every page renders pixel for pixel as Qt's own document does.
    void pages_look_the_same() {
        QIMU_REQUIRE_TOOL("pdftoppm", "poppler-utils");
        QTemporaryDir dir;
        // Two pages of text and a picture, drawn alike into both documents.
        const auto draw = [](QPdfWriter& writer) {
            const QStringList lines = {QStringLiteral("工厂：东莞一厂"), QStringLiteral("颜色 Color 长 马")};
            QPainter painter(&writer);
            painter.setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 16));
            painter.drawText(100, 200, lines[0]);
            painter.drawText(100, 400, lines[1]);
            QImage picture(40, 30, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            painter.drawImage(QRect(100, 500, 400, 300), picture);
            writer.newPage();
            painter.drawText(100, 200, lines[1]);
        };
        PdfDocument document;
        draw(document.writer());

        QBuffer mended;
        QVERIFY(mended.open(QIODevice::WriteOnly));
        QVERIFY(document.write_to(mended));
        QVERIFY(mended.data() != QByteArray());
        test::write_file(dir.filePath(QStringLiteral("mended.pdf")), mended.data());

        // The same drawing through Qt's writer alone.
        QFile original_file(dir.filePath(QStringLiteral("original.pdf")));
        QVERIFY(original_file.open(QIODevice::WriteOnly));
        {
            QPdfWriter writer(&original_file);
            draw(writer);
        }
        original_file.close();
        for (const QString& name : {QStringLiteral("original"), QStringLiteral("mended")}) {
            const ToolRun run = run_tool(QStringLiteral("pdftoppm"),
                                         {QStringLiteral("-r"), QStringLiteral("60"), QStringLiteral("-png"),
                                          dir.filePath(name + QStringLiteral(".pdf")), dir.filePath(name)});
            QCOMPARE(run.exit_code, 0);
            QCOMPARE(run.err, QByteArray());
        }
        for (const QString& page : {QStringLiteral("-1.png"), QStringLiteral("-2.png")}) {
            const QImage original(dir.filePath(QStringLiteral("original") + page));
            const QImage rewritten(dir.filePath(QStringLiteral("mended") + page));
            QVERIFY(!original.isNull());
            QCOMPARE(rewritten, original);
        }
    }

    // What is not a document of Qt's writer's layout passes through unchanged.
    void unknown_layout_is_copied_unchanged_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not a PDF") << QByteArray("%PDF-previous");
        QTest::newRow("no cross-references") << QByteArray("%PDF-1.4\n1 0 obj\n<< >>\nendobj\nstartxref\n9\n%%EOF\n");
        QTest::newRow("table past the end") << QByteArray("%PDF-1.4\nstartxref\n99999\n%%EOF\n");
    }

    void unknown_layout_is_copied_unchanged() {
        QFETCH(QByteArray, bytes);
        QBuffer in(&bytes);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QBuffer out;
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY(copy_pdf_with_exact_text(in, out));
        QCOMPARE(out.data(), bytes);
    }

    void drawn_character_data() {
        QTest::addColumn<uint>("given");
        QTest::addColumn<uint>("drawn");
        QTest::newRow("Kangxi work") << 0x2F2Fu << 0x5DE5u;              // ⼯ → 工
        QTest::newRow("Kangxi colour") << 0x2F8Au << 0x8272u;            // ⾊ → 色
        QTest::newRow("Kangxi door, simplified") << 0x2F3Eu << 0x6237u;  // ⼾ → 户
        QTest::newRow("supplement long") << 0x2ED3u << 0x957Fu;          // ⻓ → 长
        QTest::newRow("supplement beyond the plane") << 0x2E87u << 0x20628u;
        QTest::newRow("supplement without a glyph of its own") << 0x2E81u << 0x2E81u;
        QTest::newRow("tab") << 0x09u << 0x20u;
        QTest::newRow("ideograph") << 0x5DE5u << 0x5DE5u;
        QTest::newRow("letter") << uint('A') << uint('A');
    }

    void drawn_character() {
        QFETCH(uint, given);
        QFETCH(uint, drawn);
        QCOMPARE(uint(qimu::drawn_character(given)), drawn);
    }
};

QTEST_MAIN(TestPdfDocument)
#include "tst_pdf_document.moc"
