/*
 * Exports analysis reports to PowerPoint decks, reopens the saved files and compares shapes, text,
 * pictures and links with what went in. Most tests build a report as JSON or from demo fields,
 * call the exporter, wrap the resulting path in Deck and then look shapes up by slide index and
 * name. Font substitutions are registered before the first test, because the exporter measures
 * text to decide where rows break and what fits. All decks go under one temporary root, so tests
 * are kept apart by file name and not by folder state.
 */
#include <array>

#include <QRegularExpression>
#include <QTest>

#include <QDir>
#include <QFile>

#include "ai/analysis/analysis_pptx_export.h"
#include "ai/analysis/analysis_pptx_plan.h"
#include "analysis_deck_fixtures.h"
#include "core/font_substitutions.h"
#include "core/hashing.h"
#include "core/text.h"
#include "office/pptx_reader.h"
#include "turned_photo.h"

using namespace qimu;
using namespace qimu::deck_test;
using namespace qimu::pptx;

namespace {

// A saved deck reopened with the project's reader.
class Deck {
public:
    // Shape summaries are read once here and kept in slides_, while xml() goes back to reader_ for
    // the raw part on each call. reader_ is declared before slides_, so it is open by the time
    // this body runs.
    explicit Deck(const QString& path) : reader_(path) {
        for (int i = 0; i < reader_.slide_count(); ++i) slides_ << reader_.slide(i);
    }
    const PptxReader& reader() const { return reader_; }
    int count() const { return static_cast<int>(slides_.size()); }
    const SlideInfo& slide(int index) const { return slides_.at(index); }

    // Returns a copy of the first match on that slide, or nullopt. The index must be a real slide,
    // since QList::at() does not accept the -1 that find() gives for a missing name.
    std::optional<ShapeInfo> shape(int index, const QString& name) const {
        for (const ShapeInfo& s : slides_.at(index).shapes) {
            if (s.name == name) return s;
        }
        return std::nullopt;
    }
    // "<missing>" keeps an absent shape apart from a shape with empty text. Tests rely on both:
    // text_case_groups expects "<missing>" for a dropped column, while optional_elements expects
    // an empty badge that is there.
    QString text(int index, const QString& name) const {
        const auto s = shape(index, name);
        return s ? s->text : QStringLiteral("<missing>");
    }
    // The first slide holding a shape of that name.
    int find(const QString& name) const {
        for (int i = 0; i < count(); ++i) {
            if (shape(i, name)) return i;
        }
        // The cover is slide 0, so callers looking for a content slide test for > 0, which rejects
        // both "not found" and a hit on the cover.
        return -1;
    }
    // The XML element of a named shape.
    std::unique_ptr<XmlElement> xml(int index) const { return reader_.read_xml(slides_.at(index).part_name); }
    // p:cNvPr sits inside a non-visual wrapper such as p:nvSpPr or p:nvPicPr, so the shape itself
    // is two levels up. The pointer leads into the tree of root, which the caller must keep alive
    // while using it.
    static const XmlElement* object(const XmlElement& root, const QString& name) {
        for (const XmlElement* nv : root.descendants("p:cNvPr")) {
            if (nv->attribute("name") == name) return nv->parent()->parent();
        }
        return nullptr;
    }
    // The solid fill of a named shape, "RRGGBB".
    QString fill(int index, const QString& name) const {
        // Held in a local so that the tree outlives the element pointers taken from it below.
        const auto root = xml(index);
        const XmlElement* shape = object(*root, name);
        if (!shape) return "<missing>";
        // A shape without a solid fill gives a null string, a shape that is not there gives
        // "<missing>". The shape is expected to have a p:spPr, which is followed without a check.
        const XmlElement* fill = shape->child("p:spPr")->child("a:solidFill");
        return fill ? fill->child("a:srgbClr")->attribute("val") : QString();
    }
    // Takes the first RGB colour found at any depth below p:bg. A background that uses no RGB
    // value gives a null string; a slide without its own p:bg is outside what this helper handles.
    QString background(int index) const {
        const auto root = xml(index);
        const auto colours = root->child("p:cSld")->child("p:bg")->descendants("a:srgbClr");
        return colours.isEmpty() ? QString() : colours.first()->attribute("val");
    }
    // Follows the first click link in the shape, on the shape or on a run of its text, through the
    // slide's relationship list. An empty result means no shape or no link, "<internal>" a target
    // inside the package, and "<dangling>" an id that no relationship carries.
    QString link(int index, const QString& name) const {
        const auto root = xml(index);
        const XmlElement* shape = object(*root, name);
        const auto clicks = shape ? shape->descendants("a:hlinkClick") : QList<XmlElement*>();
        if (clicks.isEmpty()) return {};
        const QString id = clicks.first()->attribute("r:id");
        for (const auto& rel : reader_.relationships(slides_.at(index).part_name)) {
            if (rel.id == id) return rel.external ? rel.target : "<internal>";
        }
        return "<dangling>";
    }
    // Goes through the slides in order and keeps repeated names, since names such as the footer's
    // recur from slide to slide.
    QStringList names() const {
        QStringList out;
        for (const auto& s : slides_) {
            for (const auto& shape : s.shapes) out << shape.name;
        }
        return out;
    }

private:
    PptxReader reader_;
    QList<SlideInfo> slides_;
};

// Turns the demo trend report into one from a real provider by changing its fields. The gateway
// variant differs only in provider id and display name, so a difference in badge or subject
// between the two comes from those.
AnalysisReport gemini_report(bool gateway = false) {
    AnalysisReportFields f = demo_report(MODULE_TREND).fields();
    f.provider_id = gateway ? "commercial-cloud" : "gemini";
    f.is_mock = false;
    f.provider_display_name = gateway ? "栖木商业 AI Gateway" : "Gemini";
    f.model_id = "gemini-2.5-pro";
    f.metadata["google_search"] = true;
    // The three sources differ in how much they carry: the first is complete, the second has only
    // an id and a URL, and the third has a file: URL. decks_reopen expects the third to get no
    // card.
    f.grounding_sources = {
        AnalysisGroundingSource({.source_id = "s1",
                                 .title = "通勤包趋势",
                                 .domain = "news.example",
                                 .url = "https://news.example/tote",
                                 .cited_sections = {"包型款式"},
                                 .retrieved_at = "2025-03-07"}),
        AnalysisGroundingSource({.source_id = "s2", .url = "https://blog.example/colour"}),
        AnalysisGroundingSource({.source_id = "s3", .url = "file:///etc/passwd"}),
    };
    return AnalysisReport(f);
}

// Makes one case per path, titled with the bare file name and given one short signal, so that the
// picture is what the resulting slide is about.
Json case_report(const QStringList& images) {
    Json cases = Json::array();
    for (const QString& path : images) {
        cases.push_back({{"title", to_std(QFileInfo(path).fileName())},
                         {"image_path", to_std(path)},
                         {"observed_signals", {"包身比例"}}});
    }
    return Json{{"report_title", "案例"}, {"case_studies", cases}};
}

}  // namespace

// Qt Test runs initTestCase first and then the other slots in the order declared. A slot with a
// partner ending in _data runs once for each row that partner adds, and QFETCH reads the columns
// by name and exact type, so both halves must change together.
class TestReportPptx : public QObject {
    Q_OBJECT
private slots:
    // Decks are measured in the faces the program puts in place of the deck's typeface.
    void initTestCase() { register_font_substitutions(); }
    void decks_reopen_data();
    void decks_reopen();
    void optional_elements();
    void cover_pairs_never_overlap_data();
    void cover_pairs_never_overlap();
    void cover_counts_what_it_leaves_out_data();
    void cover_counts_what_it_leaves_out();
    void bodies_read_as_written();
    void page_numbers_data();
    void page_numbers();
    void text_case_groups_data();
    void text_case_groups();
    void continued_cards_hold_the_rest_of_their_case();
    void long_blocks_take_two_columns_data();
    void long_blocks_take_two_columns();
    void source_cards_and_links();
    void undecodable_image_keeps_the_older_deck();
    void destination_suffix_data();
    void destination_suffix();
    void case_pictures_upright_data();
    void case_pictures_upright();
    void colours();
    void build_once_and_empty_plan();
    void default_filename_data();
    void default_filename();

private:
    // Lives as long as the test object. Several data-driven tests write the same file name for
    // each of their rows, so a later row replaces the deck of an earlier one.
    test::TempDataRoot root_;
};

// Every module key becomes a row of its own with the same demo badge and subject. "gemini" and
// "gateway" are kinds understood by decks_reopen, not module keys, and stand for the two
// real-provider reports.
void TestReportPptx::decks_reopen_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("subject");
    const QString demo_badge = "本地演示深度报告", demo_subject = "栖木 AI 分析中心本地演示深度报告";
    for (const QString& module : MODULE_KEYS) {
        QTest::newRow(qPrintable(module)) << module << demo_badge << demo_subject;
    }
    QTest::newRow("gemini") << "gemini"
                            << "Gemini 真实分析报告"
                            << "栖木 AI 分析中心 Gemini 真实分析报告";
    QTest::newRow("gateway") << "gateway"
                             << "栖木商业 AI Gateway 分析报告"
                             << "栖木 AI 分析中心栖木商业 AI Gateway 分析报告";
}

void TestReportPptx::decks_reopen() {
    QFETCH(QString, kind);
    QFETCH(QString, badge);
    QFETCH(QString, subject);
    const AnalysisReport report = kind == "gemini"    ? gemini_report()
                                  : kind == "gateway" ? gemini_report(true)
                                                      : demo_report(kind);
    AnalysisReportPptxExporter exporter(report);
    // The plan is read before the export, so its size is an independent expectation for both the
    // slide count in the result and the slides found in the file.
    const int planned = static_cast<int>(exporter.plan().size());
    const AnalysisPptxExportResult result = exporter.export_to(root_.file("decks/" + kind + ".pptx"));
    QCOMPARE(result.path, root_.file("decks/" + kind + ".pptx"));
    QCOMPARE(result.slide_count, planned);
    // Size and hash are taken again from the file on disk, so the values reported must describe
    // the finished file.
    QCOMPARE(result.size_bytes, QFileInfo(result.path).size());
    QCOMPARE(result.sha256, sha256_file(result.path));

    const Deck deck(result.path);
    QCOMPARE(deck.count(), planned);
    QVERIFY2(deck.reader().structural_problems().isEmpty(), qPrintable(deck.reader().structural_problems().join('\n')));
    QCOMPARE(deck.reader().subject(), subject);
    QCOMPARE(deck.reader().title(), report.report_title());
    QCOMPARE(deck.text(0, "QimuAnalysis_ProviderBadge"), badge);
    QCOMPARE(deck.text(0, "QimuAnalysis_CoverTitle"), report.report_title());
    QCOMPARE(deck.text(0, "QimuAnalysis_CoverDisclaimerText"), report.disclaimer());
    // Padding reaches two digits but never cuts: 9 becomes "09", while 101 would stay "101".
    const QString total = QString::number(planned).rightJustified(2, '0');
    // Index 2 is the third slide, hence "03"; the cover counts as page 1. The report must
    // therefore plan at least three slides.
    QCOMPARE(deck.text(2, "QimuAnalysis_FooterPage"), "03 / " + total);
    QCOMPARE(deck.text(planned - 1, "QimuAnalysis_FooterPage"), total + " / " + total);
    QCOMPARE(deck.text(1, "QimuAnalysis_FooterReport"), report.report_title());

    // Recounts the reopened deck for comparison with the exporter's own totals. A shape may be
    // neither a picture nor a text box, so the last two need not add up to the first.
    int shapes = 0, pictures = 0, texts = 0;
    for (int i = 0; i < deck.count(); ++i) {
        for (const ShapeInfo& s : deck.slide(i).shapes) {
            ++shapes;
            pictures += s.is_picture;
            texts += s.is_text_box;
        }
        // Plan entry i and slide i belong together. The cover is left out because its title sits
        // in a shape with another name, compared above.
        if (i > 0) QCOMPARE(deck.text(i, "QimuAnalysis_SlideTitle"), exporter.plan()[i].title);
    }
    QCOMPARE(result.shape_count, shapes);
    QCOMPARE(result.picture_count, pictures);
    QCOMPARE(result.text_count, texts);
    // Every named element carries the deck's prefix; unnamed ones keep the writer's default.
    for (const QString& name : deck.names()) {
        QVERIFY2(name.startsWith("QimuAnalysis_") || !name.contains('_'), qPrintable(name));
    }
    if (kind == "gemini" || kind == "gateway") {
        const int sources = deck.find("QimuAnalysis_SourceCard_0");
        QVERIFY(sources > 0);
        QCOMPARE(deck.text(sources, "QimuAnalysis_SlideTitle"), QString("来源与方法"));
        // Three sources went in and the file: one was dropped, so the cards stop at index 1.
        QVERIFY(!deck.shape(sources, "QimuAnalysis_SourceCard_2"));
    }
}

void TestReportPptx::optional_elements() {
    // The matrix items come in under "matrix" here and under "opportunity_matrix" in
    // bodies_read_as_written; both keys have to lead to matrix cells. The scores sit at the two
    // ends of the scale, where the bar is empty and full.
    const Json report{
        {"report_title", "评分"},
        {"scores",
         {{{"name", "零分"}, {"score", 0}, {"rationale", "无"}},
          {{"name", "满分"}, {"score", 10}, {"rationale", "好"}}}},
        {"matrix", {{{"title", "无等级"}, {"action", "观察"}}, {{"title", "有等级"}, {"opportunity", "高"}}}}};
    const auto result = export_analysis_report_pptx(report, root_.file("optional.pptx"));
    const Deck deck(result.path);
    const int scores = deck.find("QimuAnalysis_ScoreRow_0");
    QVERIFY(scores > 0);
    QVERIFY(deck.shape(scores, "QimuAnalysis_ScoreTrack_0"));
    // A score of 0 keeps its track but gets no fill shape at all, not one of zero width.
    QVERIFY(!deck.shape(scores, "QimuAnalysis_ScoreFill_0"));
    // A score of 10 out of 10 fills the whole 3.18 inches.
    QCOMPARE(deck.shape(scores, "QimuAnalysis_ScoreFill_1")->cx, inches_to_emu(3.18));
    QCOMPARE(deck.text(scores, "QimuAnalysis_ScoreValue_1"), QString("10/10"));
    QCOMPARE(deck.text(scores, "QimuAnalysis_ScoreRationale_0"), QString("依据：无"));
    const int matrix = deck.find("QimuAnalysis_MatrixCell_0");
    // With two items in the ordinary matrix layout, the one without a level has no badge shape.
    // The single-dimension layout below treats the same case differently.
    QVERIFY(!deck.shape(matrix, "QimuAnalysis_MatrixBadge_0"));
    QCOMPARE(deck.text(matrix, "QimuAnalysis_MatrixBadge_1"), QString("机会：高"));

    // The single-dimension layout keeps an empty badge so that every cell reads alike.
    AnalysisReportFields f = demo_report(MODULE_TREND, {}, {{"dimensions", {"shape"}}}).fields();
    // Checks the setup: the scope must leave exactly one dimension section, because the combined
    // colour and matrix slide tested below depends on it.
    QCOMPARE(f.dimension_sections.size(), std::size_t(1));
    // Only the first and last fields are filled. The empty ones between them leave the item
    // without a level, the case the badge check needs.
    f.opportunity_matrix = {AnalysisMatrixItem{"无等级方向", "", "", "", "", "观察"}};
    const Deck single(export_analysis_report_pptx(AnalysisReport(f), root_.file("single.pptx")).path);
    const int combined = single.find("QimuAnalysis_MatrixCell_0");
    QCOMPARE(single.text(combined, "QimuAnalysis_SlideTitle"), QString("色彩与机会矩阵"));
    // text() would return "<missing>" if the badge were absent, so equality with an empty string
    // proves that the shape exists and holds nothing.
    QCOMPARE(single.text(combined, "QimuAnalysis_MatrixBadge_0"), QString());
    // The slide's title still names colours, although this report puts no colour code on it.
    QVERIFY(!single.shape(combined, "QimuAnalysis_ColorHex_0"));
}

void TestReportPptx::cover_pairs_never_overlap_data() {
    QTest::addColumn<int>("subject_length");
    QTest::newRow("study object of 121 characters") << 121;
    QTest::newRow("study object of 240 characters") << 240;
    QTest::newRow("study object of 450 characters") << 450;
    QTest::newRow("study object of 600 characters") << 600;
    QTest::newRow("study object of 2000 characters") << 2000;
}

// A brand report naming its model has ten pairs, more than one column holds; a long study object
// makes one of them several rows tall. Every text on the cover keeps clear of every other, and every
// shape stays on the slide: the study object is there whole, or the export names it.
void TestReportPptx::cover_pairs_never_overlap() {
    QFETCH(int, subject_length);
    // The phrase has 16 characters, so 130 repeats give 2,080, enough for the longest row of
    // 2,000. A longer row would need more repeats, as left() returns a shorter string without
    // complaint.
    const QString subject = QStringLiteral("城市通勤托特包的轻量化结构与五金").repeated(130).left(subject_length);
    AnalysisReportFields f = demo_report(MODULE_BRAND, {{"brand_name", subject}}).fields();
    f.model_id = "gemini-2.5-pro";
    const AnalysisReport report(f);
    const AnalysisPptxExportResult result =
        export_analysis_report_pptx(report, root_.file(QString("cover-%1.pptx").arg(subject_length)));
    const Deck deck(result.path);
    QList<ShapeInfo> texts;
    QStringList read;
    QString value;  // the study object's value as its box holds it
    for (const ShapeInfo& shape : deck.slide(0).shapes) {
        if (!shape.is_text_box) continue;
        texts << shape;
        read << shape.text;
        // The value sits in a box without the deck's name prefix, so it is recognised by its first
        // 12 characters. Leaving out prefixed shapes avoids taking the title or subtitle for it.
        // Row breaks are removed, so the value can be compared with the subject as one string.
        if (!shape.name.startsWith(QStringLiteral("QimuAnalysis_")) && shape.text.startsWith(subject.left(12)))
            value = QString(shape.text).remove(u'\n');
    }
    const bool named = std::any_of(result.warnings.begin(), result.warnings.end(),
                                   [](const QString& w) { return w.contains(QStringLiteral("“研究对象”")); });
    // An exclusive or: either the value is whole and no warning names it, or it is cut and one
    // does. A cut without a warning fails, and so does a warning about a value that is complete.
    QVERIFY2((value == subject) != named, qPrintable(result.warnings.join(u'\n') + "\n" + value));
    // Works in units of 1,000 EMU, about a thousandth of an inch, so the page is 12,191 by 6,858.
    // Smaller differences are dropped by the integer division and do not count as leaving the
    // slide.
    const QRect page(0, 0, int(inches_to_emu(13.333) / 1000), int(inches_to_emu(7.5) / 1000));
    for (const ShapeInfo& shape : deck.slide(0).shapes) {
        QVERIFY2(page.contains(QRect(shape.x / 1000, shape.y / 1000, shape.cx / 1000, shape.cy / 1000)),
                 qPrintable(shape.name + ": " + shape.text.left(40)));
    }
    // The list's contains() compares whole strings, so each label must be the entire text of some
    // box and not merely part of a longer one.
    for (const char* label : {"研究对象", "Provider", "实际模型", "生成时间", "输入图片", "运行状态", "联网检索"}) {
        QVERIFY2(read.contains(label), qPrintable(read.join(" | ")));
    }
    const QRect slide(0, 0, int(inches_to_emu(13.333) / 1000), int(inches_to_emu(7.5) / 1000));
    const auto rect = [](const ShapeInfo& s) { return QRect(s.x / 1000, s.y / 1000, s.cx / 1000, s.cy / 1000); };
    for (qsizetype i = 0; i < texts.size(); ++i) {
        QVERIFY2(slide.contains(rect(texts[i])), qPrintable(texts[i].text));
        // Starting at i + 1 compares each pair once and never a box with itself. Boxes that merely
        // touch pass: QRect(0, 0, 10, 10) ends at pixel 9 and so does not intersect one that
        // starts at 10.
        for (qsizetype j = i + 1; j < texts.size(); ++j) {
            QVERIFY2(!rect(texts[i]).intersects(rect(texts[j])), qPrintable(texts[i].text + " × " + texts[j].text));
        }
    }
}

void TestReportPptx::cover_counts_what_it_leaves_out_data() {
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("blanks");  // some row of the cover ends at a blank of the value
    // With its comma the phrase has 17 characters, and 120 repeats give 2,040, enough for the
    // 2,000 taken below. It contains no blank, which is why both rows expect no row to end in one.
    const QString tote = QStringLiteral("城市通勤托特包的轻量化结构与五金，").repeated(120);
    QTest::newRow("study object of 1,000 characters") << tote.left(1000) << false;
    QTest::newRow("study object of 2,000 characters") << tote.left(2000) << false;
    // Prices and names between blanks, where rows break.
    const QString priced = QStringLiteral("通勤托特 券后 ¥359 与 M3 金色五金 Céline 同价位 ").repeated(40);
    // The repeated text runs to some 1,360 characters. The next row keeps only the first 160, so
    // blanks at row ends are tested both on a value of great length and on one that fits.
    QTest::newRow("long study object with blanks") << python_strip(priced) << true;
    QTest::newRow("study object with blanks that fits") << python_strip(priced.left(160)) << true;
}

// The cover's study object and subtitle are there as written, blanks included, or they end in "…"
// after a part of the value as written, and the export names the number of characters after it.
void TestReportPptx::cover_counts_what_it_leaves_out() {
    QFETCH(QString, subject);
    QFETCH(bool, blanks);
    const AnalysisReport report = demo_report(MODULE_BRAND, {{"brand_name", subject}});
    // The row's tag is part of the file name, so each row leaves a deck of its own.
    const AnalysisPptxExportResult result =
        export_analysis_report_pptx(report, root_.file("cover-count/" + QString(QTest::currentDataTag()) + ".pptx"));
    const Deck deck(result.path);
    QString value_rows;
    for (const ShapeInfo& shape : deck.slide(0).shapes) {
        // Unlike in cover_pairs_never_overlap, the row breaks are kept here, because the checks
        // below look at how each row ends.
        if (!shape.name.startsWith(QStringLiteral("QimuAnalysis_")) && shape.text.startsWith(subject.left(12)))
            value_rows = shape.text;
    }
    // Each entry holds the field's name as the warnings spell it, the full text and the text on
    // the cover. The subtitle's full text comes from the plan, whose first entry is the cover.
    const QList<std::array<QString, 3>> fields = {
        {QStringLiteral("“研究对象”"), subject, value_rows},
        {QStringLiteral("副标题"), plan_analysis_report_slides(report).front().subtitle,
         deck.text(0, QStringLiteral("QimuAnalysis_CoverSubtitle"))},
    };
    bool blank_at_break = false;
    for (const auto& [field, written, rows] : fields) {
        QVERIFY2(!rows.isEmpty(), qPrintable(field));
        const QStringList set = rows.split(u'\n');
        // The last row is left out because nothing breaks after it. The flag gathers over both
        // fields and shows whether the row of data really exercised a break at a blank.
        for (qsizetype i = 0; i + 1 < set.size(); ++i) blank_at_break = blank_at_break || set.at(i).endsWith(u' ');
        // Rows are joined with nothing between them, so a wrapper that swallowed the blank at a
        // break would give a text that differs from the written one.
        const QString shown = set.join(QString());
        const QString named = QStringLiteral("封面放不下%1的全部文字，末尾 ").arg(field);
        QStringList warnings;
        for (const QString& warning : result.warnings) {
            if (warning.startsWith(named)) warnings << warning;
        }
        // A complete field must have no warning at all.
        if (shown == written) {
            QCOMPARE(warnings, QStringList());
            continue;
        }
        QVERIFY2(shown.endsWith(u'…'), qPrintable(shown.right(40)));
        // Takes off the "…", which stands for the missing part and is not in the written text.
        // What remains must be an unchanged beginning of it.
        const QString kept = shown.chopped(1);
        QVERIFY2(written.startsWith(kept), qPrintable(kept.right(40)));
        // Counts code points, not UTF-16 units, so a character stored as a surrogate pair counts
        // once. With 2,000 characters written and 300 kept, for instance, the warning has to say
        // 1,700.
        const qsizetype missing = code_point_length(written) - code_point_length(kept);
        // Comparing with a list of one also rules out a second warning about the same field.
        QCOMPARE(warnings, QStringList{named + QString::number(missing) + QStringLiteral(" 字未放入封面。")});
    }
    QCOMPARE(blank_at_break, blanks);
}

// Statements of cases, colours and matrix items, wrapped into rows that break at blanks: each box
// reads back as written, blanks included, its rows put together.
void TestReportPptx::bodies_read_as_written() {
    // The lead word makes each statement unique, while the rest is the same text with blanks
    // around prices and names, where rows can break.
    const auto statement = [](const QString& lead) {
        return lead + QStringLiteral("：") + QStringLiteral("券后 ¥359 与 M3 金色五金 Céline 同价位，").repeated(2) +
               QStringLiteral("首批 300 只");
    };
    // The first two statements land in the same kind of box, one given as a finding and the other
    // as a learning. Their lead words tell them apart, so one box cannot satisfy both entries
    // unless it holds both texts.
    const QList<std::pair<QString, QString>> boxes = {
        {"QimuAnalysis_TextCaseGroupBody_", statement("案例")},
        {"QimuAnalysis_TextCaseGroupBody_", statement("分组")},
        {"QimuAnalysis_ColorDetails_", statement("配色")},
        {"QimuAnalysis_MatrixBody_", statement("矩阵")},
    };
    const Json report{
        {"report_title", "空格检查报告"},
        {"module_key", "brand"},
        {"case_studies",
         Json::array({Json{{"title", "长文案例"}, {"findings", Json::array({to_std(boxes[0].second)})}},
                      Json{{"title", "分组案例"}, {"learnings", Json::array({to_std(boxes[1].second)})}}})},
        {"color_palette",
         Json::array({Json{{"name", "燕麦米"}, {"hex", "#D8C7AA"}, {"usage", to_std(boxes[2].second)}}})},
        {"opportunity_matrix", Json::array({Json{{"name", "轻量通勤结构"}, {"action", to_std(boxes[3].second)}}})},
    };
    const Deck deck(export_analysis_report_pptx(report, root_.file("bodies.pptx")).path);
    bool blank_at_break = false;  // some row ends at a blank of its statement
    for (const auto& [name, written] : boxes) {
        bool held = false;
        for (int i = 0; i < deck.count(); ++i) {
            for (const ShapeInfo& shape : deck.slide(i).shapes) {
                const QStringList rows = shape.text.split(u'\n');
                // The name is matched as a prefix because an index follows it, on whatever slide
                // the box landed. The text is only contained, since bullets and labels may stand
                // around it, but the whole statement has to be in a single box.
                if (!shape.name.startsWith(name) || !_join_rows(rows).contains(written)) continue;
                held = true;
                for (qsizetype k = 0; k + 1 < rows.size(); ++k) blank_at_break |= rows.at(k).endsWith(u' ');
            }
        }
        QVERIFY2(held, qPrintable(name + written));
    }
    // Without at least one break at a blank, the comparisons above would pass without having
    // tested whether blanks survive wrapping.
    QVERIFY(blank_at_break);
}

void TestReportPptx::page_numbers_data() {
    QTest::addColumn<int>("scores");           // five per slide, after the cover
    QTest::addColumn<QStringList>("footers");  // slides 2, 3 and the last
    // 40 scores at five per slide make 8 slides, and the cover makes 9. In the same way 55 give 11
    // + 1 = 12, and 500 give 100 + 1 = 101.
    QTest::newRow("nine slides") << 40 << QStringList{"02 / 09", "03 / 09", "09 / 09"};
    QTest::newRow("twelve slides") << 55 << QStringList{"02 / 12", "03 / 12", "12 / 12"};
    // Page numbers are padded to two digits and not to the width of the total, so page 2 of 101 is
    // "02" and not "002".
    QTest::newRow("over 99 slides") << 500 << QStringList{"02 / 101", "03 / 101", "101 / 101"};
}

void TestReportPptx::page_numbers() {
    QFETCH(int, scores);
    QFETCH(QStringList, footers);
    Json items = Json::array();
    // i % 11 runs through the scores 0 to 10, so the deck holds empty, partial and full bars.
    for (int i = 0; i < scores; ++i) items.push_back({{"name", "项"}, {"score", i % 11}, {"rationale", "依据"}});
    const auto result =
        export_analysis_report_pptx(Json{{"report_title", "页码"}, {"scores", items}}, root_.file("pages.pptx"));
    const Deck deck(result.path);
    QCOMPARE(deck.count(), result.slide_count);
    QCOMPARE(deck.text(1, "QimuAnalysis_FooterPage"), footers[0]);
    QCOMPARE(deck.text(2, "QimuAnalysis_FooterPage"), footers[1]);
    QCOMPARE(deck.text(deck.count() - 1, "QimuAnalysis_FooterPage"), footers[2]);
}

void TestReportPptx::text_case_groups_data() {
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("bodies");
    // The column of a missing group stays empty and the later group keeps its place: the
    // limitations are in column 2, with nothing in column 1.
    QTest::newRow("grouped") << QByteArray(
                                    R"({"title":"甲","observed_signals":["肩带偏细"],"limitations":["未见内衬"]})")
                             << QStringList{"观察信号", "<missing>", "边界与待验证"}
                             << QStringList{"• 肩带偏细", "<missing>", "• 未见内衬"};
    // Without groups the case's lines are cut into three parts of ceil(rows / 3); a group with
    // nothing in it shows no heading.
    QTest::newRow("lines only") << QByteArray(R"({"title":"乙","summary":"一","findings":["二","三","四"]})")
                                << QStringList{"案例内容", "分析要点", "<missing>"}
                                << QStringList{"• 摘要：一\n• 分析要点1：二", "• 分析要点2：三\n• 分析要点3：四",
                                               "<missing>"};
    // A statement is not parted between columns where whole statements fit them.
    QTest::newRow("whole statements")
        << QByteArray(R"({"title":"丙","findings":["一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十)"
                      R"(一二三四五六七八九十一二三四五六七八九十","二","三"]})")
        << QStringList{"案例内容", "分析要点", "<missing>"}
        << QStringList{
               "• 分析要点1：一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"
               "一二三四五六七八九十一二三四五六七八九十",
               "• 分析要点2：二\n• 分析要点3：三", "<missing>"};
}

// In the "lines only" row a summary and three findings make four rows, and ceil(4 / 3) = 2, so the
// columns take two, two and none. In "whole statements" the finding of 50 characters has the first
// column to itself, although an even cut by rows would have parted it.
void TestReportPptx::text_case_groups() {
    QFETCH(QByteArray, element);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, bodies);
    const Json report{{"report_title", "案例"}, {"case_studies", {Json::parse(element.toStdString())}}};
    const Deck deck(export_analysis_report_pptx(report, root_.file("text-cases.pptx")).path);
    const int slide = deck.find("QimuAnalysis_TextCaseCard_0");
    QVERIFY(slide > 0);
    // None of the cases names a source, so the card shows the default wording.
    QCOMPARE(deck.text(slide, "QimuAnalysis_TextCaseSource_0"), QString("来源｜参考案例"));
    for (int c = 0; c < 3; ++c) {
        QCOMPARE(deck.text(slide, QString("QimuAnalysis_TextCaseGroupTitle_0_%1").arg(c)), titles[c]);
        // Rows that continue a statement are joined back to it.
        QCOMPARE(deck.text(slide, QString("QimuAnalysis_TextCaseGroupBody_0_%1").arg(c)).remove("\n  "),
                 QString(bodies[c]).replace("\\n", "\n"));
    }
    // One short card is centred in the area.
    const auto card = deck.shape(slide, "QimuAnalysis_TextCaseCard_0");
    QCOMPARE(card->cy, inches_to_emu(1.72));
    // The area starts at 1.08 inches and is 5.78 high. A card of 1.72 leaves 4.06, half of it
    // above, so the card starts at 3.11 inches. One EMU of slack allows for rounding.
    QVERIFY(qAbs(card->y - inches_to_emu(1.08 + (5.78 - 1.72) / 2)) <= 1);
}

// The rest of a case too long for its card reads on under the case's own title: no group headings
// that would file it under another group, no source line, no bullet before the statement's tail.
void TestReportPptx::continued_cards_hold_the_rest_of_their_case() {
    QString evidence = "用户转录的整组截图可见资料：";
    for (int i = 1; i <= 30; ++i)
        evidence += QStringLiteral("第%1屏标价 ¥399，券后 ¥359，好评率 97.6%，截图文件 phone_o6.jpg 对应首页；").arg(i);
    // Each of the 30 clauses ends in "；". The last one is exchanged for "。", so the text is one
    // long statement that can be parted only inside, at its clauses.
    evidence.chop(1);
    evidence += "。";
    const Json report{{"report_title", "案例"},
                      {"case_studies",
                       {Json{{"title", "图"},
                             {"image_path", to_std(write_png(root_.file("continued/phone_o6.png")))},
                             {"observed_signals", {"短句。", to_std(evidence)}},
                             {"learnings", {"加宽受力点。"}}}}}};
    const Deck deck(export_analysis_report_pptx(report, root_.file("continued.pptx")).path);
    const int card = deck.find("QimuAnalysis_CaseCard_0");
    const int continued = deck.find("QimuAnalysis_TextCaseCard_0");
    QVERIFY(card > 0);
    // The continuation has to be on the very next slide, with no other case between the picture
    // and the rest of its text.
    QCOMPARE(continued, card + 1);
    QCOMPARE(deck.text(continued, "QimuAnalysis_TextCaseTitle_0"), QString("图（续）"));
    QVERIFY(!deck.shape(continued, "QimuAnalysis_TextCaseSource_0"));
    for (int c = 0; c < 3; ++c) QVERIFY(!deck.shape(continued, QString("QimuAnalysis_TextCaseGroupTitle_0_%1").arg(c)));
    const QString rest = deck.text(continued, "QimuAnalysis_TextCaseBody_0");
    QVERIFY(!rest.startsWith("•"));
    // The learning comes after both signals, so finding it at the end shows that nothing after the
    // long statement was dropped.
    QVERIFY(rest.endsWith("可借鉴点1：加宽受力点。"));
    // The card and its continuation give the statement back, parted where a sentence ends.
    const QString started = deck.text(card, "QimuAnalysis_CaseBody_0");
    QVERIFY(started.endsWith("；"));
    // Row breaks and indents differ between card and continuation, so white space is removed on
    // both sides. This tests order and completeness but not blanks. The expected text has no
    // bullets, so a bullet between the statements would fail the match.
    const auto squeezed = [](QString text) { return text.remove(QRegularExpression("\\s")); };
    QVERIFY(squeezed(started + rest).contains(squeezed("观察信号1：短句。观察信号2：" + evidence + "可借鉴点1：")));
}

// The limit lies between these two rows: 14 lines still fit one column, and 15 are the fewest here
// that are split.
void TestReportPptx::long_blocks_take_two_columns_data() {
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("columns");
    QTest::newRow("14 lines") << 14 << false;
    QTest::newRow("15 lines") << 15 << true;
}

void TestReportPptx::long_blocks_take_two_columns() {
    QFETCH(int, lines);
    QFETCH(bool, columns);
    Json summary = Json::array();
    for (int i = 1; i <= lines; ++i) summary.push_back(to_std(QStringLiteral("结论 %1").arg(i)));
    const Json report{{"report_title", "长块"}, {"executive_summary", summary}};
    const Deck deck(export_analysis_report_pptx(report, root_.file("long.pptx")).path);
    QCOMPARE(deck.text(1, "QimuAnalysis_BlockTitle_0"), QString("核心结论摘要"));
    // The single body and the pair of columns exclude each other, and the three checks together
    // rule out a deck that holds both or only half of the pair.
    QCOMPARE(bool(deck.shape(1, "QimuAnalysis_BlockBody_0")), !columns);
    QCOMPARE(bool(deck.shape(1, "QimuAnalysis_BlockBody_0_Left")), columns);
    QCOMPARE(bool(deck.shape(1, "QimuAnalysis_BlockBody_0_Right")), columns);
    if (columns) {
        // The first column takes the odd line.
        QCOMPARE(deck.text(1, "QimuAnalysis_BlockBody_0_Left").split('\n').size(), 8);
        QCOMPARE(deck.text(1, "QimuAnalysis_BlockBody_0_Right").split('\n').last(), QString("• 结论 15"));
        QCOMPARE(deck.shape(1, "QimuAnalysis_BlockBody_0_Right")->x, inches_to_emu(6.725));
    } else {
        // Every line is short enough for one row, so the rows count the statements.
        QCOMPARE(deck.text(1, "QimuAnalysis_BlockBody_0").split('\n').size(), 14);
    }
    // The blocks fill the area down to the footer.
    const auto box = deck.shape(1, "QimuAnalysis_Block_0");
    // The bottom edge is at 1.08 + 5.78 = 6.86 inches. The two lengths are converted separately
    // before being added, because the comparison allows no rounding difference.
    QCOMPARE(box->y + box->cy, inches_to_emu(1.08) + inches_to_emu(5.78));
}

void TestReportPptx::source_cards_and_links() {
    // The second source has a script URL and must vanish. It stands in the middle, so that the
    // cards close up behind it and the difference between card index and source number becomes
    // visible.
    const Json report{{"report_title", "来源"},
                      {"is_mock", false},
                      {"grounding_sources",
                       {{{"url", "https://news.example/a?x=1&y=2"}, {"title", "甲"}, {"domain", "news.example"}},
                        {{"url", "javascript:alert(1)"}, {"title", "脚本"}},
                        {{"url", "HTTP://B.EXAMPLE/"}}}}};
    const Deck deck(export_analysis_report_pptx(report, root_.file("sources.pptx")).path);
    const int slide = deck.find("QimuAnalysis_SourceCard_0");
    // The & in the query has to be escaped in the package's XML and come back as a plain &.
    QCOMPARE(deck.link(slide, "QimuAnalysis_SourceLink_0"), QString("https://news.example/a?x=1&y=2"));
    // The scheme is recognised whatever its case, and the link is kept as given, not turned to
    // lower case.
    QCOMPARE(deck.link(slide, "QimuAnalysis_SourceLink_1"), QString("HTTP://B.EXAMPLE/"));
    QVERIFY(!deck.shape(slide, "QimuAnalysis_SourceCard_2"));
    QCOMPARE(deck.text(slide, "QimuAnalysis_SourceLink_0"), QString("打开来源 ↗"));
    // An untitled source is numbered by its place in the report, so the card with index 1 says 3:
    // the dropped source still counts.
    QCOMPARE(deck.text(slide, "QimuAnalysis_SourceTitle_1"), QString("来源 3"));
    // A missing domain is reported as missing and not worked out from the URL.
    QCOMPARE(deck.text(slide, "QimuAnalysis_SourceDomain_1"), QString("来源域名未提供"));
    QCOMPARE(deck.text(slide, "QimuAnalysis_SourceDate_1"), QString("检索日期未提供"));
    QCOMPARE(deck.text(slide, "QimuAnalysis_SourceCitation_1"), QString("引用关系：报告正文"));
    // The report names no provider; is_mock being false is enough for this badge.
    QCOMPARE(deck.text(0, "QimuAnalysis_ProviderBadge"), QString("Gemini 真实分析报告"));
}

// Writes a good deck, then exports a report with a broken picture to the same path. The failure
// must leave the first deck byte for byte as it was.
void TestReportPptx::undecodable_image_keeps_the_older_deck() {
    const QString folder = root_.file("broken");
    const QString destination = folder + "/报告.pptx";
    export_analysis_report_pptx(Json{{"report_title", "旧版"}, {"executive_summary", {"旧结论"}}}, destination);
    const QByteArray before = test::read_file(destination);
    // The file begins with the PNG signature but has no image behind it, so looking at the
    // signature alone would take it for a picture. Only decoding shows that it is not one.
    const QString broken = test::write_file(folder + "/坏图.png", "\x89PNG\r\n\x1a\nnot really an image");
    try {
        export_analysis_report_pptx(case_report({broken}), destination);
        QFAIL("the export should fail");
    } catch (const AnalysisPptxExportError& e) {
        // The message gives the file name without its folder.
        QCOMPARE(e.message(), QString("图片无法写入 PPTX：坏图.png"));
    }
    QCOMPARE(test::read_file(destination), before);
    // Hidden files are listed too, so a temporary file left by the failed export would show up.
    // The order is by name, in which 坏 comes before 报.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList({"坏图.png", "报告.pptx"}));
}

// A foreign suffix is replaced and a missing one added, but ".PPTX" already counts as the right
// suffix and keeps its capitals.
void TestReportPptx::destination_suffix_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("written");
    QTest::newRow("txt") << "out/a.txt"
                         << "out/a.pptx";
    QTest::newRow("none") << "out/b"
                          << "out/b.pptx";
    QTest::newRow("upper case") << "out/c.PPTX"
                                << "out/c.PPTX";
    QTest::newRow("missing folders") << "out/new/deeper/d.pptx"
                                     << "out/new/deeper/d.pptx";
}

void TestReportPptx::destination_suffix() {
    QFETCH(QString, given);
    QFETCH(QString, written);
    const auto result = export_analysis_report_pptx(demo_report(MODULE_SELLING_POINTS), root_.file(given));
    QCOMPARE(result.path, root_.file(written));
    QVERIFY(QFileInfo(result.path).isFile());
    // When the suffix changes, nothing may be left under the name that was asked for.
    if (given != written) QVERIFY(!QFileInfo::exists(root_.file(given)));
}

// as_stored means that the embedded bytes equal the source file. That holds for the PNG and the
// upright JPEG; a rotated JPEG and both WebP files are encoded anew, with PNG chosen where
// transparency has to survive.
void TestReportPptx::case_pictures_upright_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("media");  // extension of the embedded part
    QTest::addColumn<bool>("as_stored");
    QTest::addColumn<bool>("portrait");
    QTest::newRow("png") << "png"
                         << "png" << true << false;
    QTest::newRow("jpeg upright") << "jpeg"
                                  << "jpeg" << true << false;
    QTest::newRow("jpeg rotated") << "rotated"
                                  << "jpeg" << false << true;
    QTest::newRow("webp") << "webp"
                          << "jpeg" << false << false;
    QTest::newRow("webp with transparency") << "webp-alpha"
                                            << "png" << false << false;
}

void TestReportPptx::case_pictures_upright() {
    QFETCH(QString, kind);
    QFETCH(QString, media);
    QFETCH(bool, as_stored);
    QFETCH(bool, portrait);
    const QString folder = root_.file("pictures/" + kind);
    // Twice as wide as high, so that a quarter turn shows in the proportions.
    QImage image(80, 40, QImage::Format_RGBA8888);
    image.fill(QColor(120, 60, 40));
    QString path;
    if (kind == "png") {
        path = test::write_file(folder + "/p.png", encode_png(image));
    } else if (kind == "jpeg") {
        path = test::write_file(folder + "/p.jpg", encode_jpeg(image));
    } else if (kind == "rotated") {
        // Orientation 6 asks the viewer for a quarter turn clockwise, which swaps width and
        // height: an 80 by 40 picture has to end up as 40 by 80.
        path = test::write_file(folder + "/p.jpg", test::jpeg_with_orientation(test::half_black_picture(), 6));
        // Checks the test picture itself. Without the tag in place the rotated row would say
        // nothing about turning.
        QCOMPARE(probe_image(path).orientation, 6);
    } else {
        // An alpha of 100 out of 255 makes the picture translucent; the opaque fill from above
        // stays for the plain WebP row.
        if (kind == "webp-alpha") image.fill(QColor(120, 60, 40, 100));
        path = test::write_file(folder + "/p.webp", encode_webp(image, 90, kind == "webp-alpha"));
    }
    const Deck deck(export_analysis_report_pptx(case_report({path}), folder + "/deck.pptx").path);
    const int slide = deck.find("QimuAnalysis_CaseImage_0");
    QVERIFY(slide > 0);
    const ShapeInfo picture = *deck.shape(slide, "QimuAnalysis_CaseImage_0");
    QVERIFY(picture.is_picture);
    // The part's suffix follows the format and not the source name: "p.jpg" is embedded under
    // "jpeg".
    QCOMPARE(QFileInfo(picture.media_part).suffix(), media);
    const QByteArray embedded = deck.reader().read_member(picture.media_part);
    QCOMPARE(embedded == test::read_file(path), as_stored);
    const ImageInfo info = probe_image_data(embedded);
    // 1 means no turning, so the pixels must be upright themselves and not depend on a viewer that
    // honours the tag.
    QCOMPARE(info.orientation, 1);
    QCOMPARE(info.size, portrait ? QSize(40, 80) : QSize(80, 40));
    QCOMPARE(picture.cy > picture.cx, portrait);
    // Contained without distortion: the box keeps the upright aspect.
    QVERIFY(qAbs(double(picture.cx) / picture.cy - double(info.size.width()) / info.size.height()) < 0.01);
}

// Covers how colours are normalised: a doubled "#" and small letters still give "F5EFE6", the code
// shown on the slide gets one "#" and capitals, and a surface that is not a colour comes out as
// black on the card.
void TestReportPptx::colours() {
    AnalysisPptxTheme theme;
    theme.background = "##f5efe6";
    theme.surface = "not a colour";
    const Json report{{"report_title", "色"}, {"palette", {{{"name", "雾粉"}, {"hex", "#e8c4c0"}}}}};
    const Deck deck(export_analysis_report_pptx(report, root_.file("colours.pptx"), theme).path);
    QCOMPARE(deck.background(0), QString("F5EFE6"));
    const int slide = deck.find("QimuAnalysis_ColorChip_0");
    QCOMPARE(deck.fill(slide, "QimuAnalysis_ColorChip_0"), QString("E8C4C0"));
    QCOMPARE(deck.text(slide, "QimuAnalysis_ColorHex_0"), QString("#E8C4C0"));
    QCOMPARE(deck.fill(slide, "QimuAnalysis_ColorCard_0"), QString("000000"));
}

// A second build() must return the same presentation and add nothing, as otherwise an export after
// a build would hold its slides twice. An exporter made from an empty object still has a name to
// offer, without anything being built.
void TestReportPptx::build_once_and_empty_plan() {
    AnalysisReportPptxExporter exporter(demo_report(MODULE_BRAND));
    const Presentation* first = &exporter.build();
    const int shapes = exporter.shape_count();
    QCOMPARE(&exporter.build(), first);
    QCOMPARE(exporter.shape_count(), shapes);
    QCOMPARE(first->slide_count(), static_cast<int>(exporter.plan().size()));
    QCOMPARE(exporter.report_name(), QString("品牌DNA分析深度报告"));
    QCOMPARE(AnalysisReportPptxExporter(Json::object()).report_name(), QString("AI 分析报告"));
}

void TestReportPptx::default_filename_data() {
    QTest::addColumn<QByteArray>("report");  // JSON; "demo:<module>" for a demo report
    QTest::addColumn<QString>("now");        // yyyy-MM-dd or empty
    QTest::addColumn<QString>("expected");
    // The parts are joined with "_" and the date comes last. With no "now" given, the date is
    // taken from the report.
    QTest::newRow("demo trend") << QByteArray("demo:trend") << ""
                                << "流行趋势雷达_市场分析_近6个月_20250308.pptx";
    QTest::newRow("demo brand") << QByteArray("demo:brand") << ""
                                << "品牌DNA分析_露白_20250308.pptx";
    // A "now" that is given decides the date.
    QTest::newRow("demo hot product") << QByteArray("demo:hot_product") << "2026-12-15"
                                      << "爆款DNA分析_20261215.pptx";
    // The scope names only a dimension, so the range is left out and no empty part appears between
    // two underscores. The date is also read when it is written with slashes and followed by a
    // time.
    QTest::newRow("trend without range")
        << QByteArray(R"({"module_key":"trend","analysis_type":"趋势预测","scope":{"分析维度":"包型"},)"
                      R"("generated_at":"2024/12/01 08:00"})")
        << ""
        << "流行趋势雷达_趋势预测_20241201.pptx";
    // The target season takes the place of the range and loses its blank. Without generated_at,
    // created_at supplies the date, here in its compact form.
    QTest::newRow("trend season")
        << QByteArray(R"({"module_key":"trend","scope":{"目标季":"2026 春夏"},"created_at":"20250102"})") << ""
        << "流行趋势雷达_2026春夏_20250102.pptx";
    // The slash, the colon and the question mark each become "_", while the blank stays: "A/B: C?"
    // turns into "A_B_ C_". The separator before the date then makes the double underscore. The
    // title loses its ending 报告.
    QTest::newRow("brand subject unsafe")
        << QByteArray(R"({"module_key":"brand","module_title":"品牌DNA分析报告","brand_name":"A/B: C?",)"
                      R"("generated_at":"2025-03-08"})")
        << ""
        << "品牌DNA分析_A_B_ C__20250308.pptx";
    // An unknown module key falls back to a general name, and the date is the given "now".
    QTest::newRow("unknown module") << QByteArray(R"({"module_key":"other","generated_at":"2025-3-8"})") << "2025-01-31"
                                    << "AI分析_20250131.pptx";
}

void TestReportPptx::default_filename() {
    QFETCH(QByteArray, report);
    QFETCH(QString, now);
    QFETCH(QString, expected);
    // An empty string stands for "no time given", which is not the same as an invalid date. Only
    // the day appears in the name, so the hour is arbitrary.
    const std::optional<QDateTime> when =
        now.isEmpty() ? std::nullopt : std::optional(QDateTime(QDate::fromString(now, Qt::ISODate), QTime(12, 0)));
    if (report.startsWith("demo:")) {
        // Drops the five characters of "demo:" and leaves the module key.
        const QString module = QString::fromUtf8(report.mid(5));
        // The brand name is passed for every demo module, but the expected names show it only for
        // the brand report.
        QCOMPARE(default_analysis_pptx_filename(demo_report(module, {{"brand_name", "露白"}}), when), expected);
    } else {
        QCOMPARE(default_analysis_pptx_filename(Json::parse(report.toStdString()), when), expected);
    }
}

// The class with Q_OBJECT is defined in this source file and not in a header, so its generated
// meta-object code has to be included after it.
QTEST_MAIN(TestReportPptx)
#include "tst_ai_report_pptx.moc"
