#include <algorithm>
#include <cmath>

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include "ai/ppt/ai_ppt_export.h"
#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_preview.h"
#include "ai/ppt/ai_ppt_quality.h"
#include "ai/ppt/ai_ppt_text_fit.h"
#include "core/font_substitutions.h"
#include "core/text.h"
#include "export_test_support.h"
#include "office/pptx_reader.h"
#include "outside_tools.h"
#include "preview_recorder.h"
#include "test_support.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Mixed Chinese, Latin, numbers and prices, as a product brief reads.
const QString SOURCE = QStringLiteral(
    "通勤托特升级：头层牛皮 1.2mm 植鞣，内衬 210D 尼龙，M3 金色五金与护脚钉，报价¥459～¥529，首批 300 只分焦糖与黑"
    "两色上市；肩带加宽至 3.8cm，内衬 EVA 减压垫，满载 5kg 通勤一周记录肩部压力、边油与五金磨损，Céline 同价位对标，"
    "好评率９７．６％，杯袋开口放宽并加缝防滑硅胶条，侧片收褶以容纳 13 英寸电脑。");

// The n-th of a set of values of `length` characters, each from its own place in the source.
QString value_of(int n, int length) {
    const QString twice = SOURCE + SOURCE + SOURCE;
    return python_strip(twice.mid((n * 23) % SOURCE.size(), length));
}

QStringList values_of(int count, int length) {
    QStringList values;
    for (int n = 0; n < count; ++n) values << value_of(n, length);
    return values;
}

struct Case {
    const char* name;
    PptSlide slide;
    bool warned = false;  // too long even at the smallest size: the quality check names it
};

QList<Case> cases() {
    QList<Case> rows;
    const auto slide = [](const char* layout_type, const QStringList& bullets) {
        return slide_of(QString::fromLatin1(layout_type), QStringLiteral("通勤托特升级方案"), bullets);
    };
    rows << Case{"agenda, eight items of 60", slide("agenda", values_of(8, 60))};
    rows << Case{"key points, five of 60", slide("key_points", values_of(5, 60))};
    PptSlide closing = slide("closing", {});
    closing.title = QStringLiteral("下一步：确认打样");
    closing.subtitle = value_of(3, 60);
    rows << Case{"closing, a subtitle of 60", closing};
    rows << Case{"two columns, eight of 85", slide("two_column", values_of(8, 85))};
    PptSlide cover = slide("cover", {});
    cover.subtitle = value_of(1, 90);
    cover.emphasis = value_of(2, 90);
    rows << Case{"cover, subtitle and emphasis of 90", cover};
    PptSlide section = slide("section", {});
    section.subtitle = value_of(4, 90);
    rows << Case{"section, a subtitle of 90", section};
    rows << Case{"content, five of 70", slide("title_content", values_of(5, 70))};
    rows << Case{"comparison, six of 70", slide("comparison", values_of(6, 70))};
    rows << Case{"matrix, four of 70", slide("matrix", values_of(4, 70))};
    PptSlide picture = slide("text_left_image_right", values_of(4, 70));
    ImageSlot slot;
    slot.caption = value_of(5, 60);
    picture.image_slots << slot;
    rows << Case{"text beside a picture, four of 70", picture};
    rows << Case{
        "key point too long for its card",
        slide("key_points", {value_of(0, 20), SOURCE.left(200), value_of(2, 20), value_of(3, 20), value_of(4, 20)}),
        true};
    return rows;
}

QString unescaped(QString text) {
    return text.replace(QStringLiteral("&amp;"), QStringLiteral("&"))
        .replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""));
}

// Points on the 960 × 540 pt page (and pixels of a 960 × 540 preview).
QRectF points_of(const Zone& z) { return QRectF(z.left * 72, z.top * 72, z.width * 72, z.height * 72); }

QString joined(const FittedText& text) {
    QString all;
    for (const QStringList& lines : text.lines) all += lines.join(QString());
    return all.remove(u' ');
}

// Sizes and prices as a product brief writes them: at a value's start, alone and after other text.
const QString SIZE = QStringLiteral("32×24×12cm");
const QString AMOUNT = QStringLiteral("¥459～¥499");
const QString ZIPPER = QStringLiteral("YKK32×24×12cm");

QStringList sizes_and_prices() {
    return {SIZE, SIZE + QStringLiteral("，手提高度11cm"), QStringLiteral("托特尺寸") + SIZE,
            AMOUNT + QStringLiteral("，券后 ¥359"), QStringLiteral("价格带 ") + AMOUNT};
}

QList<Case> whole_cases() {
    const QString title = QStringLiteral("尺寸") + SIZE + QStringLiteral("，价格带") + AMOUNT;
    const auto slide = [&title](const char* layout_type, const QStringList& bullets) {
        return slide_of(QString::fromLatin1(layout_type), title, bullets);
    };
    // Neighbours long enough to bring the shared size of steps down to 13 pt or less.
    QStringList small_steps = {SIZE, ZIPPER + QStringLiteral("拉链")};
    for (int n = 0; n < 4; ++n) small_steps << value_of(n, 60);
    // Neighbours long enough to bring the shared size of five cards down to 15 pt.
    const QStringList small_cards = {SIZE, QStringLiteral("托特尺寸") + SIZE, AMOUNT, value_of(0, 70), value_of(1, 70)};
    return {
        {"key points, five cards", slide("key_points", sizes_and_prices())},
        {"key points, five cards set small", slide("key_points", small_cards)},
        {"key points, three cards", slide("key_points", sizes_and_prices().mid(1, 3))},
        {"process, five steps", slide("process", sizes_and_prices())},
        {"process, a zipper among five steps", slide("process", QStringList{ZIPPER} + sizes_and_prices().mid(1, 4))},
        {"process, six steps set small", slide("process", small_steps)},
        {"timeline, six nodes", slide("timeline", sizes_and_prices() << QStringLiteral("尺寸") + SIZE)},
        {"two columns", slide("two_column", sizes_and_prices() + sizes_and_prices().mid(0, 3))},
        {"content", slide("title_content", sizes_and_prices())},
        {"matrix", slide("matrix", sizes_and_prices().mid(0, 4))},
    };
}

// A page of each deck sets the tokens alone on a row, where LibreOffice's width for each is read.
PptSlide calibration_slide() {
    return slide_of(QStringLiteral("title_content"), QStringLiteral("尺寸与价格"), {ZIPPER, SIZE, AMOUNT});
}

struct PdfWord {
    QString text;
    double left = 0;
    double right = 0;
};

QList<PdfWord> pdf_words(const QString& layout, int page) {
    static const QRegularExpression word(
        QStringLiteral("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\" yMax=\"[0-9.]+\">([^<]*)</word>"));
    QList<PdfWord> out;
    const QStringList pages = layout.split(QStringLiteral("<page "));
    if (page + 1 >= pages.size()) return out;
    for (auto it = word.globalMatch(pages.at(page + 1)); it.hasNext();) {
        const auto m = it.next();
        out << PdfWord{unescaped(m.captured(3)), m.captured(1).toDouble(), m.captured(2).toDouble()};
    }
    return out;
}

// The width LibreOffice sets `token` in, in points, from its first word's left to its last word's
// right.
double set_width(const QList<PdfWord>& words, const QString& token) {
    for (qsizetype i = 0; i < words.size(); ++i) {
        QString read;
        for (qsizetype j = i; j < words.size() && token.startsWith(read + words.at(j).text); ++j) {
            read += words.at(j).text;
            if (read == token) return words.at(j).right - words.at(i).left;
        }
    }
    return -1;
}

// A text box as the export writes it: its values, their rows, their size and the width a row has.
struct SetText {
    QString name;
    QStringList values;
    QStringList rows;
    double points = 0;
    double inner_inches = 0;
    bool bold = false;
    QString lead;  // put before each value by the box (a bullet)
};

QList<SetText> set_texts(const PptSlide& slide, const PptTheme& colours) {
    const LayoutDefinition& definition = layout(slide.layout_type);
    QList<SetText> out;
    const SlideTitleFit title = fit_slide_title(slide.title, colours, definition);
    out << SetText{QStringLiteral("页面标题"),
                   {slide.title},
                   title.lines,
                   double(title.size_points),
                   title.box.width - 2 * TITLE_MARGIN_INCHES,
                   true};
    const auto steps = [&](const QStringList& values, const QList<QStringList>& lines, const QList<Zone>& boxes,
                           double points) {
        for (qsizetype k = 0; k < values.size(); ++k) {
            out << SetText{QStringLiteral("流程文字_%1").arg(k + 1),
                           {values.at(k)},
                           lines.at(k),
                           points,
                           boxes.at(k).width - 2 * BODY_TEXT_MARGIN_INCHES};
        }
    };
    if (definition.renderer == u"process") {
        const ProcessStepsFit fit = fit_process_steps(slide, colours, definition);
        steps(fit.values, fit.lines, fit.text_boxes, fit.size_points);
    } else if (definition.renderer == u"timeline") {
        const TimelineStepsFit fit = fit_timeline_steps(slide, colours, definition);
        steps(fit.values, fit.lines, fit.text_boxes, fit.size_points);
    }
    for (const FittedText& text : fit_slide_texts(slide, colours, definition).texts) {
        QStringList rows;
        for (const QStringList& lines : text.lines) rows += lines;
        out << SetText{text.name,
                       text.values,
                       rows,
                       text.size_points,
                       text.box.width - 2 * text.margin,
                       false,
                       text.bullets ? QStringLiteral("•  ") : QString()};
    }
    return out;
}

}  // namespace

// Long values on every layout that carries text, in every theme: the preview draws the lines the
// export writes, at its size and in its boxes, LibreOffice sets every line inside its box, and a
// value too long even at the smallest size is named by the quality check. Sizes and prices stay
// whole wherever LibreOffice sets them inside a row.
class TestAiPptTextFit : public QObject {
    Q_OBJECT

    TempDataRoot root_;
    QStringList decks_;
    QStringList layouts_;  // pdftotext's boxes, one deck each

private slots:
    void initTestCase() {
        register_font_substitutions();
        for (const QString& theme_id : SUPPORTED_THEME_IDS) {
            PptProject project;
            project.theme_id = theme_id;
            for (const Case& row : cases()) project.slides << row.slide;
            project.reindex();
            decks_ << export_ai_pptx(project, root_.file(QStringLiteral("fit/%1.pptx").arg(theme_id))).path;
        }
    }

    void long_values_stay_in_their_boxes_data() { theme_rows(cases()); }

    void long_values_stay_in_their_boxes() {
        QFETCH(int, deck);
        QFETCH(int, index);
        QIMU_REQUIRE_TOOL("soffice", "libreoffice-impress");
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        if (layouts_.isEmpty()) set_by_libreoffice(decks_, QStringLiteral("fit"), layouts_);
        QCOMPARE(layouts_.size(), decks_.size());
        const Case row = cases().at(index);
        const PptTheme& colours = theme(SUPPORTED_THEME_IDS.at(deck));
        const SlideTextFit fit = fit_slide_texts(row.slide, colours, layout(row.slide.layout_type));
        QVERIFY(!fit.texts.isEmpty());

        // The export writes each text in its fitted box, size and lines.
        const pptx::SlideInfo exported = pptx::PptxReader(decks_.at(deck)).slide(index);
        QList<FittedText> texts = fit.texts;
        if (!layout(row.slide.layout_type).image_zones.isEmpty()) {
            texts << fit_picture_label(row.slide.image_slots.first().caption, colours,
                                       layout(row.slide.layout_type).image_zones.first());
        }
        bool outside = false;
        for (const FittedText& text : texts) {
            const pptx::ShapeInfo* shape = find_shape(exported, text.name);
            QVERIFY2(shape, qPrintable(text.name));
            QVERIFY(std::abs(shape->y - text.box.top * PPTX_EMU_PER_INCH) < 2);
            QVERIFY(std::abs(shape->cy - text.box.height * PPTX_EMU_PER_INCH) < 2);
            QStringList lines;
            for (const QStringList& paragraph : text.lines) lines << paragraph.join(u'\n');
            QCOMPARE(shape->text, lines.join(u'\n'));
            outside = outside || !text.outside.isEmpty();
        }
        QCOMPARE(outside, row.warned);

        // The quality check names the value too long for its box, and only that one.
        PptProject project;
        project.theme_id = colours.theme_id;
        project.slides << row.slide;
        QStringList named;
        for (const QualityIssue& issue : inspect_project_quality(project).issues) {
            if (issue.code == u"text_overflow") named << issue.message;
        }
        QCOMPARE(named, row.warned
                            ? QStringList{QStringLiteral("第 1 页有 1 项文字超出文本框：“%1…”。").arg(SOURCE.left(15))}
                            : QStringList());

        // LibreOffice sets every line of a text inside its box, and loses no word.
        const QList<QList<PdfLine>> pages = pdf_pages(layouts_.at(deck));
        QVERIFY(pages.size() > index);
        const QRectF title = points_of(fit_slide_title(row.slide.title, colours, layout(row.slide.layout_type)).box);
        QStringList words(texts.size());
        for (const PdfLine& line : pages.at(index)) {
            const QPointF middle = line.box.center();
            // Below the title and above the footer; the cards' numbers and the comparison labels aside.
            if (middle.y() < title.bottom() || middle.y() > 510 ||
                line.text.contains(QRegularExpression(QStringLiteral("^(0[1-9]|方案[AB])$"))))
                continue;
            // The text whose columns hold the line's middle, the nearest in height.
            qsizetype owner = -1;
            double nearest = 1e9;
            for (qsizetype t = 0; t < texts.size(); ++t) {
                const QRectF box = points_of(texts.at(t).box);
                if (middle.x() < box.left() || middle.x() > box.right()) continue;
                const double distance = std::max({0.0, box.top() - middle.y(), middle.y() - box.bottom()});
                if (distance < nearest) {
                    nearest = distance;
                    owner = t;
                }
            }
            QVERIFY2(owner >= 0, qPrintable(line.text));
            words[owner] += unescaped(line.text);
            const QRectF box = points_of(texts.at(owner).box);
            if (!texts.at(owner).outside.isEmpty()) continue;
            QVERIFY2(box.adjusted(-1, -1, 1, 1).contains(line.box),
                     qPrintable(QStringLiteral("%1: %2 at %3–%4, box %5–%6")
                                    .arg(texts.at(owner).name, line.text)
                                    .arg(line.box.top())
                                    .arg(line.box.bottom())
                                    .arg(box.top())
                                    .arg(box.bottom())));
        }
        for (qsizetype t = 0; t < texts.size(); ++t) QCOMPARE(words[t].remove(u'•'), joined(texts.at(t)).remove(u'•'));

        // The preview draws the same lines at the same size, each inside its box.
        TextRecorder recorder;
        QPainter painter(&recorder);
        render_slide_preview(painter, QRectF(0, 0, 960, 540), &row.slide, colours.theme_id);
        painter.end();
        const QList<DrawnRun> drawn = recorder.drawn.lines();
        for (const FittedText& text : fit.texts) {
            const QRectF box = points_of(text.box);
            for (const QStringList& paragraph : text.lines) {
                for (const QString& line : paragraph) {
                    // A text too long for its box runs over it, as in the exported file.
                    const QRectF held = text.outside.isEmpty() ? box.adjusted(-1, -1, 1, 1) : QRectF(0, 0, 960, 540);
                    const auto found = std::find_if(drawn.begin(), drawn.end(), [&](const DrawnRun& run) {
                        return run.text == line && held.contains(run.at);
                    });
                    QVERIFY2(found != drawn.end(), qPrintable(text.name + u' ' + line));
                    QCOMPARE(found->pixel_size, int(text.size_points));
                    if (!text.outside.isEmpty()) continue;
                    QVERIFY(found->at.y() - found->pixel_size > box.top());
                    QVERIFY(found->at.y() + 0.3 * found->pixel_size < box.bottom());
                }
            }
        }
    }

    // A size or a price that fits a row of its box stays on one row, in the rows the export writes
    // and as LibreOffice sets them, in every box that sets values (cards, steps, nodes, columns,
    // cells, titles) and in every theme; the text read back from the deck is the text as written.
    void sizes_and_prices_stay_whole_data() { theme_rows(whole_cases()); }

    void sizes_and_prices_stay_whole() {
        QFETCH(int, deck);
        QFETCH(int, index);
        QIMU_REQUIRE_TOOL("soffice", "libreoffice-impress");
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        if (whole_layouts_.isEmpty()) {
            for (const QString& theme_id : SUPPORTED_THEME_IDS) {
                PptProject project;
                project.theme_id = theme_id;
                for (const Case& row : whole_cases()) project.slides << row.slide;
                project.slides << calibration_slide();
                project.reindex();
                whole_decks_ << export_ai_pptx(project, root_.file(QStringLiteral("whole/%1.pptx").arg(theme_id))).path;
            }
            set_by_libreoffice(whole_decks_, QStringLiteral("whole"), whole_layouts_);
        }
        QCOMPARE(whole_layouts_.size(), whole_decks_.size());
        const PptSlide slide = whole_cases().at(index).slide;
        const PptTheme& colours = theme(SUPPORTED_THEME_IDS.at(deck));
        const pptx::SlideInfo exported = pptx::PptxReader(whole_decks_.at(deck)).slide(index);
        QStringList lines;  // as LibreOffice sets the page
        for (const PdfLine& line : pdf_pages(whole_layouts_.at(deck)).value(index)) lines << unescaped(line.text);
        QVERIFY(!lines.isEmpty());

        // LibreOffice's own width for each token, at the size of the page that sets them alone.
        const QList<PdfWord> alone = pdf_words(whole_layouts_.at(deck), whole_cases().size());
        const double alone_points =
            fit_slide_texts(calibration_slide(), colours, layout(QStringLiteral("title_content")))
                .texts.first()
                .size_points;
        qsizetype checked = 0;  // tokens checked in the slide's body
        for (const SetText& text : set_texts(slide, colours)) {
            const pptx::ShapeInfo* shape = find_shape(exported, text.name);
            QVERIFY2(shape, qPrintable(text.name));
            QString written;
            for (const QString& value : text.values) written += text.lead + value;
            QCOMPARE(QString(shape->text).remove(u'\n'), written);
            QString whole = written;  // where the tokens must stay whole
            for (const QString& token : {ZIPPER, SIZE, AMOUNT}) {
                const qsizetype wanted = whole.count(token);
                if (wanted == 0) continue;
                // A token that LibreOffice sets well inside a row stays whole; one about as wide as a
                // row or wider may part, and what it holds with it. A title is bold, wider than the
                // page that sets the tokens alone, and as wide as the page: it holds them whole.
                const double width = set_width(alone, token) * text.points / alone_points;
                QVERIFY2(width > 0, qPrintable(token));
                if (!text.bold && width > 0.94 * text.inner_inches * 72) {
                    whole.replace(token, QStringLiteral("…"));
                    continue;
                }
                if (!text.bold) ++checked;
                qsizetype rows = 0;
                for (const QString& row : text.rows) rows += row.count(token);
                QVERIFY2(rows == wanted,
                         qPrintable(text.name + u' ' + token + QStringLiteral(" at %1 pt: ").arg(text.points) +
                                    text.rows.join(u'|')));
            }
        }
        QVERIFY(checked > 0);
        // LibreOffice sets every one of them on one line, as often as the slide holds it whole.
        for (const QString& token : {SIZE, AMOUNT}) {
            qsizetype held = 0;
            qsizetype set = 0;
            for (const SetText& text : set_texts(slide, colours)) {
                for (const QString& row : text.rows) held += row.count(token);
            }
            for (const QString& line : lines) set += line.count(token);
            QVERIFY2(set >= held, qPrintable(token + QStringLiteral(": %1 of %2 on one line\n").arg(set).arg(held) +
                                             lines.join(u'\n')));
        }
    }

private:
    QStringList whole_decks_;
    QStringList whole_layouts_;  // pdftotext's boxes, one deck each

    // Rows of each case in each theme: the deck of the theme and the case's slide in it.
    static void theme_rows(const QList<Case>& rows) {
        QTest::addColumn<int>("deck");
        QTest::addColumn<int>("index");
        for (int d = 0; d < SUPPORTED_THEME_IDS.size(); ++d) {
            for (int i = 0; i < rows.size(); ++i) {
                QTest::newRow(QByteArray(rows.at(i).name) + ", " + SUPPORTED_THEME_IDS.at(d).toUtf8()) << d << i;
            }
        }
    }

    // LibreOffice's PDF of each deck in `folder`, as pdftotext lays out its boxes.
    void set_by_libreoffice(const QStringList& decks, const QString& folder, QStringList& layouts) {
        const test::ProgramRun converted =
            test::convert_to_pdf(decks, root_.file(folder), root_.file(QStringLiteral("profile")));
        QVERIFY2(converted.exit_code == 0, qPrintable(converted.output));
        for (const QString& deck : decks) {
            const test::ProgramRun text = test::run_program(
                QStringLiteral("pdftotext"), {"-bbox-layout", deck.chopped(5) + QStringLiteral(".pdf"), "-"}, 60000);
            QVERIFY2(text.exit_code == 0, qPrintable(text.output));
            layouts << text.output;
        }
    }
};

QTEST_MAIN(TestAiPptTextFit)
#include "tst_ai_ppt_text_fit.moc"
