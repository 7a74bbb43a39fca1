/*
 * Checks how an analysis report becomes slide text, one step per test. Report fields are flattened
 * into titled blocks of bulleted lines, repeats are dropped by content key, lines are wrapped by
 * display columns or by a box's measured width, and long blocks are split before everything is
 * packed onto slides. The wrapping tests pin exact rows for chosen widths, then sweep many widths
 * for rules that must hold at each one. Later steps build on earlier ones: splitting, height and
 * packing count wrapped rows, so a change to the break rules can move expectations further down.
 * The tests share no state beyond the small builders at the top.
 */
#include <algorithm>

#include <QRegularExpression>
#include <QTest>

#include "ai/analysis/analysis_pptx_text.h"
#include "core/line_breaks.h"

using namespace qimu;

namespace {

// The running number keeps the lines distinct, so a test can tell whether one was lost, repeated
// or moved. With the default text each line is short enough to take one row, which makes the line
// count equal the row count.
AnalysisPptxTextBlock block(const QString& title, int lines, const QString& text = "x") {
    AnalysisPptxTextBlock b{title, {}, "section"};
    for (int i = 0; i < lines; ++i) b.lines << "• " + text + QString::number(i);
    return b;
}

// Writes each slide as its title and block titles, such as "页[b0,b1]", so one comparison covers
// slide order, block order and the "（续）" suffixes.
QStringList titles(const std::vector<AnalysisPptxSlideSpec>& slides) {
    QStringList out;
    for (const auto& s : slides) {
        QStringList names;
        for (const auto& b : s.blocks) names << b.title;
        out << s.title + "[" + names.join(',') + "]";
    }
    return out;
}

// Sets no warnings, which the test of report fields relies on to see an absent list give no
// blocks. Risks are plain strings and scores are records, the two list shapes that are turned into
// blocks differently.
AnalysisReport small_report() {
    AnalysisReportFields f;
    f.module_key = "brand";
    f.module_title = "品牌DNA分析";
    f.sections = {AnalysisSection({.key = "k", .title = "章节", .summary = "S"})};
    f.provider_id = "local-mock";
    f.input_fingerprint = "0123456789abcdef";
    f.risks = {"风险一", "风险二"};
    f.scores = {AnalysisScoreItem("颜值吸引", 7, "轮廓易读"), AnalysisScoreItem("功能实用", 8, "分区清楚")};
    return AnalysisReport(f);
}

}  // namespace

// Qt Test runs the private slots in this order and calls a slot named with "_data" before its
// partner, once per row of the table it fills. The names must therefore keep matching in pairs.
class TestSlideTextPacking : public QObject {
    Q_OBJECT
private slots:
    void section_block();
    void flatten_data();
    void flatten();
    void blocks_from_report_fields();
    void display_width_data();
    void display_width();
    void wrapping_data();
    void wrapping();
    void rows_keep_what_belongs_together_data();
    void rows_keep_what_belongs_together();
    void wrapping_in_a_box_data();
    void wrapping_in_a_box();
    void content_keys_data();
    void content_keys();
    void deduplication();
    void split_block_data();
    void split_block();
    void split_keeps_statements_whole();
    void rows_join_back_as_written_data();
    void rows_join_back_as_written();
    void column_split_data();
    void column_split();
    void block_height_data();
    void block_height();
    void packing_data();
    void packing();
};

void TestSlideTextPacking::section_block() {
    const AnalysisSection s(
        {.key = "k", .title = "包型与轮廓", .summary = "S", .findings = {"F1", "F2"}, .confidence = "中"});
    // The section's own title wins over the fallback. The findings are numbered from 1 under their
    // label, while single values carry the label alone.
    const auto b = _block_from_value(s.to_dict(), "fallback");
    QVERIFY(b.has_value());
    QCOMPARE(b->title, QString("包型与轮廓"));
    QCOMPARE(b->role, QString("section"));
    QCOMPARE(b->lines, (QStringList{"• 摘要：S", "• 分析要点1：F1", "• 分析要点2：F2", "• 置信度：中"}));

    // An unstructured map falls back to its items; repeats and blanks go.
    const Json loose = {{"items", Json::array({"a", " ", "a", "- b"})}, {"extra_note", "n"}};
    // The blank item and the second "a" are dropped, "- b" keeps its own marker instead of gaining
    // a bullet, and the unknown key is shown with its underscore turned into a blank.
    QCOMPARE(_block_from_value(loose, "备用")->lines, (QStringList{"• a", "- b", "• extra note：n"}));
    QCOMPARE(_block_from_value(loose, "备用")->title, QString("备用"));
    // An empty map gives no block at all, not a block with a title and no lines, so callers have
    // to test the optional.
    QVERIFY(!_block_from_value(Json::object(), "t").has_value());
}

void TestSlideTextPacking::flatten_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("true") << "true"
                          << "" << QStringList{"是"};
    QTest::newRow("false with label") << "false"
                                      << "标记" << QStringList{"标记：否"};
    QTest::newRow("zero") << "0"
                          << "" << QStringList{"0"};
    QTest::newRow("real number shortest") << "0.1"
                                          << "" << QStringList{"0.1"};
    // A null gives no line even when a label is supplied, so no label is left standing without a
    // value.
    QTest::newRow("null") << "null"
                          << "x" << QStringList{};
    QTest::newRow("one-element list numbered") << R"(["a"])"
                                               << "依据" << QStringList{"依据1：a"};
    // Numbers follow the position in the source list: the empty string uses up 1, so "b" is
    // labelled 2 although it is the only line.
    QTest::newRow("skipped items still counted") << R"(["", "b"])"
                                                 << "风险" << QStringList{"风险2：b"};
    // The summary comes out first although the map names it last, and the name gives no line of
    // its own.
    QTest::newRow("map in field order, unknown key spelt out")
        << R"({"visible_fact": "F", "name": "N", "summary": "S"})"
        << "" << QStringList{"摘要：S", "visible fact：F"};
    // The outer key "detail" leaves no trace; only the inner key supplies a label.
    QTest::newRow("nested map takes no label") << R"({"detail": {"risk": "R"}})"
                                               << "" << QStringList{"风险：R"};
    // With nothing else to show, the title itself becomes the line, and the id is left out.
    QTest::newRow("map with title only") << R"({"title": "T", "id": 3})"
                                         << "" << QStringList{"T"};
    // Labels stack: the list's label with its number comes first, then the label of the field
    // inside the record.
    QTest::newRow("list of maps") << R"([{"name": "n", "meaning": "m"}])"
                                  << "候选" << QStringList{"候选1：寓意：m"};
}

void TestSlideTextPacking::flatten() {
    QFETCH(QString, json);
    QFETCH(QString, label);
    QFETCH(QStringList, lines);
    QCOMPARE(_flatten_value(parse_json(json.toUtf8()), label), lines);
}

void TestSlideTextPacking::blocks_from_report_fields() {
    const AnalysisReportView view = analysis_report_view(small_report());
    // Several names may be given for one field. The fixture sets only the module title, and the
    // expected text is that title with "报告" after it.
    QCOMPARE(_scalar_text(_field(view, {"report_title", "title"})), QString("品牌DNA分析报告"));
    QCOMPARE(_field(view, {"missing"}, "d").get<std::string>(), std::string("d"));

    // A list of plain strings becomes a single block with one bullet per string, and the role
    // passed in is carried over.
    const auto risks = _blocks_from_field(view, {"risks"}, "综合风险", "risk");
    QCOMPARE(risks.size(), std::size_t(1));
    QCOMPARE(risks[0].lines, (QStringList{"• 风险一", "• 风险二"}));
    QCOMPARE(risks[0].role, QString("risk"));

    // A list of records becomes one block per record, unlike the list of strings above.
    const auto scores = _blocks_from_field(view, {"scores"}, "评分", "section");
    QCOMPARE(scores.size(), std::size_t(2));
    QCOMPARE(scores[0].title, QString("颜值吸引"));  // a record's own name wins over "评分 1"
    // The record's name serves as the block title and is not repeated among the lines. A key
    // without a Chinese label, here "score", is shown as it is.
    QCOMPARE(scores[0].lines, (QStringList{"• 评分依据：轮廓易读", "• score：7"}));
    QVERIFY(_blocks_from_field(view, {"warnings"}, "警告", "risk").empty());

    // The keys hold bare content: "轮廓易读" is found without the "评分依据：" label that the block line
    // shows.
    const QSet<QString> keys = _content_keys_from_fields(view, {"risks", "scores"});
    QVERIFY(keys.contains("风险一"));
    QVERIFY(keys.contains("轮廓易读"));
}

void TestSlideTextPacking::display_width_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::newRow("ascii") << "abc" << 3;
    QTest::newRow("chinese") << "栖木" << 4;
    QTest::newRow("full-width punctuation") << "：（｜" << 6;
    // Each of these five marks counts as two columns, giving 10. The wrapping widths below depend
    // on it: a bullet and its blank take 3 columns, not 2.
    QTest::newRow("ambiguous marks") << "•·→“”" << 10;
    // The emoji is a surrogate pair in a QString but must count once, as two columns; with the
    // letter that makes 3.
    QTest::newRow("astral wide") << "😀a" << 3;
}

void TestSlideTextPacking::display_width() {
    QFETCH(QString, text);
    QFETCH(int, width);
    QCOMPARE(_display_width(text), width);
}

void TestSlideTextPacking::wrapping_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QStringList>("expected");
    const QString cjk60 = QString("木").repeated(60);
    // The bullet and blank take 3 columns, so 50 characters bring the row to 103 and a 51st would
    // make 105. Continuation rows are indented by two blanks.
    QTest::newRow("bullet and 60 CJK") << "• " + cjk60 << 104
                                       << QStringList{"• " + QString("木").repeated(50),
                                                      "  " + QString("木").repeated(10)};
    QTest::newRow("dash marker becomes bullet")
        << "-   " + cjk60 << 104 << QStringList{"• " + QString("木").repeated(50), "  " + QString("木").repeated(10)};
    QTest::newRow("200 ascii") << QString("a").repeated(200) << 104
                               << QStringList{QString("a").repeated(104), QString("a").repeated(96)};
    // All three kinds of line end break the text, empty lines vanish, and blanks around a line are
    // trimmed.
    QTest::newRow("line ends and blanks") << "a\r\n\r\n  b \rc" << 104 << QStringList{"a", "b", "c"};
    // A maximum below 12 is treated as 12, so 13 letters give rows of 12 and 1 rather than rows of
    // 3.
    QTest::newRow("maximum raised to 12")
        << QString("a").repeated(13) << 3 << QStringList{QString("a").repeated(12), "a"};
    // The eleven letters and the blank fill the row exactly. The blank is neither kept at the
    // row's end nor moved to the next row.
    QTest::newRow("trailing blank not carried") << "abcdefghijk lmn" << 12 << QStringList{"abcdefghijk", "lmn"};

    // Where the column count alone would break.
    const auto wood = [](int n) { return QString("木").repeated(n); };
    // The row stands at 95 columns before the quote, so part of the 12-column term would still fit
    // in 104; it moves down in one piece instead.
    QTest::newRow("quoted term moves down whole")
        << "• " + wood(46) + "“澄岚对位”" + wood(10) << 104 << QStringList{"• " + wood(46), "  “澄岚对位”" + wood(10)};
    // The first row could hold all 50 characters at 103 columns, which would leave "能。" alone
    // below. Three characters are given up so that the last row is not a scrap.
    QTest::newRow("short tail takes company along")
        << "• " + wood(50) + "能。" << 104 << QStringList{"• " + wood(47), "  " + wood(3) + "能。"};
    // Twelve characters fill the 24 columns and the comma would open the next row, so the last
    // character goes down with it.
    QTest::newRow("no line starts with closing punctuation")
        << wood(12) + "，" + wood(3) << 24 << QStringList{wood(11), "木，" + wood(3)};
    // The bracket would just fit as the twelfth character but may not end a row. The short "（注）"
    // then takes two characters along, leaving nine above.
    QTest::newRow("no line ends with an opening bracket")
        << wood(11) + "（注）" << 24 << QStringList{wood(9), "木木（注）"};
    // After 49 characters and the blank the row is at 102, with room for two letters of the word;
    // the whole word moves down.
    QTest::newRow("latin word kept whole")
        << "• " + wood(49) + " LocalMock 假设" << 104 << QStringList{"• " + wood(49), "  LocalMock 假设"};
    // A row never ends inside a number, an amount, a range or a file name, wherever the column
    // count falls in it.
    QTest::newRow("number with its decimals and percent")
        << wood(9) + "97.6%的好评" << 21 << QStringList{wood(9), "97.6%的好评"};
    QTest::newRow("number with its unit") << wood(9) + "约0.68kg重" << 22 << QStringList{wood(9) + "约", "0.68kg重"};
    QTest::newRow("amount after its currency sign")
        << wood(9) + "售¥459起" << 21 << QStringList{wood(9) + "售", "¥459起"};
    // The blank after the currency sign is no place to break either: sign, blank and amount move
    // down as one.
    QTest::newRow("currency sign apart from its amount")
        << wood(9) + "售价¥ 459起" << 24 << QStringList{wood(9) + "售价", "¥ 459起"};
    QTest::newRow("range of amounts") << wood(8) + "¥299–¥459之间" << 24 << QStringList{wood(8), "¥299–¥459之间"};
    QTest::newRow("range with its unit") << wood(9) + "厚1.2–1.4mm" << 26 << QStringList{wood(9) + "厚", "1.2–1.4mm"};
    QTest::newRow("file name") << wood(8) + "见plain_o1.jpg。" << 27 << QStringList{wood(8) + "见", "plain_o1.jpg。"};
    // A quoted passage longer than a row runs on over rows; its closing quote never starts one.
    QTest::newRow("closing quote of a long passage")
        << "“" + wood(11) + "”" + wood(3) << 24 << QStringList{"“" + wood(10), wood(1) + "”" + wood(3)};
    // Six characters and the quoted term fill exactly 24 columns, but the full stop would then
    // start a row, so term and stop go down together.
    QTest::newRow("quoted term before a full stop")
        << wood(6) + "“对位比较”。" + wood(2) << 24 << QStringList{wood(6), "“对位比较”。" + wood(2)};
    // Letters of every script and full-width forms: accented Latin, full-width digits, dashes and
    // the marks that never start a row.
    QTest::newRow("accented Latin word") << wood(9) + "见Céline包" << 24 << QStringList{wood(9) + "见", "Céline包"};
    // At 24 columns the break would fall just before the "é". An accented letter has to count as
    // part of the word like any other.
    QTest::newRow("accented Latin at its end") << wood(10) + "Chloé。" << 24 << QStringList{wood(10), "Chloé。"};
    QTest::newRow("accent inside") << wood(10) + "Hermès包" << 25 << QStringList{wood(10), "Hermès包"};
    // Here the column count ends after the first full-width digit; in the next case, at 30
    // columns, it ends after the decimal mark. Both must give the same rows.
    QTest::newRow("full-width number before its decimals")
        << wood(9) + "好评率９７．６％" << 26 << QStringList{wood(9) + "好评率", "９７．６％"};
    QTest::newRow("full-width number after its decimal mark")
        << wood(9) + "好评率９７．６％" << 30 << QStringList{wood(9) + "好评率", "９７．６％"};
    // One dash would still fit at column 24, which would tear the pair apart.
    QTest::newRow("double dash") << wood(11) + "——木木" << 24 << QStringList{wood(11), "——木木"};
    QTest::newRow("katakana middle dot") << wood(11) + "・" + wood(3) << 22 << QStringList{wood(10), "木・" + wood(3)};
    // The plus holds on to the character on each side, so the break falls inside "皮革" rather than
    // next to the sign.
    QTest::newRow("plus joins its neighbours")
        << wood(10) + "皮革+五金" << 24 << QStringList{wood(10) + "皮", "革+五金"};
    // Sixteen columns and the seven letters make 23, so the word fits but its two-column comma
    // does not. The comma may not start a row, so the word follows it down.
    QTest::newRow("comma after a Latin word") << wood(8) + "OUTDOOR，木" << 24 << QStringList{wood(8), "OUTDOOR，木"};
    QTest::newRow("tilde range of amounts")
        << wood(8) + "¥299～¥499之间" << 24 << QStringList{wood(8), "¥299～¥499之间"};
    // With "×" counted as two columns the product takes 15, too many for one row. The part up to
    // the third "×" takes exactly 12, and the sign stays at the end of its row.
    QTest::newRow("product wider than a row parts after a joining mark")
        << QString("32×24×12×8cm") << 12 << QStringList{"32×24×12×", "8cm"};
    // Only a run longer than a whole row is parted, by width.
    QTest::newRow("run longer than a row")
        << "见" + QString("a").repeated(30) << 12
        << QStringList{"见", QString("a").repeated(12), QString("a").repeated(12), QString("a").repeated(6)};
}

void TestSlideTextPacking::wrapping() {
    QFETCH(QString, text);
    QFETCH(int, maximum);
    QFETCH(QStringList, expected);
    const QStringList lines = _wrap_display_text(text, maximum);
    QCOMPARE(lines, expected);
    // The bound repeats the least width of 12, since a smaller maximum is raised to it.
    for (const QString& l : lines) QVERIFY(_display_width(l) <= std::max(12, maximum));
}

void TestSlideTextPacking::rows_keep_what_belongs_together_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("whole");  // each stays on one row
    // A common opening puts the pieces under test away from the start of a row, so that the sweep
    // of widths makes breaks fall inside them.
    const QString lead = "• 详情页标注";
    QTest::newRow("dimensions with their unit") << lead + "尺寸32×24×12cm，手提高度11cm" << QStringList{"32×24×12cm"};
    QTest::newRow("range with its unit") << lead + "皮料厚度1.2–1.4mm，重量约0.68kg"
                                         << QStringList{"1.2–1.4mm", "0.68kg"};
    QTest::newRow("range of amounts") << lead + "价格带¥299～¥499，券后¥359" << QStringList{"¥299～¥499", "¥359"};
    QTest::newRow("accented Latin") << lead + "Céline、Chloé与Hermès的同价位款"
                                    << QStringList{"Céline", "Chloé", "Hermès"};
    QTest::newRow("full-width digits") << lead + "好评率９７．６％，月销２．３万"
                                       << QStringList{"９７．６％", "２．３"};
    QTest::newRow("double dash") << lead + "半结构——不塌也不硬——更耐看" << QStringList{"——"};
    QTest::newRow("middle dot and plus") << lead + "牛皮・五金・拉链，皮革+五金+拉链" << QStringList{"革+五", "金+拉"};
    // The full number takes 26 columns and cannot stay whole on the narrowest rows, so only its
    // first part is required to hold together.
    QTest::newRow("design number") << lead + "设计编号D-2026-097-OUTDOOR-LEATHER" << QStringList{"D-2026-097-"};
}

// Wherever the column count falls, a word, number, amount or range stays on one row and no row
// starts with a mark a reader never sees there.
void TestSlideTextPacking::rows_keep_what_belongs_together() {
    QFETCH(QString, text);
    QFETCH(QStringList, whole);
    // Stepping one column at a time makes the break fall at every position of a piece. Starting at
    // 18 leaves 16 columns beside the two-blank indent, enough for the longest piece listed.
    for (int maximum = 18; maximum <= 80; ++maximum) {
        const QStringList rows = _wrap_display_text(text, maximum);
        const QString at = QStringLiteral(" at %1: ").arg(maximum) + rows.join(u'|');
        for (const QString& row : rows) {
            // Trimming removes the indent of continuation rows, so the check looks at the first
            // character a reader sees. The emptiness test has to come first, because front() needs
            // at least one character.
            const QString content = row.trimmed();
            QVERIFY2(!content.isEmpty() && !row_start_forbidden(content.toUcs4().front()), qPrintable(at));
        }
        for (const QString& piece : whole) {
            // A piece that was parted lies in two rows and is contained in neither, so finding it
            // inside one row proves it whole.
            const bool held =
                std::any_of(rows.begin(), rows.end(), [&](const QString& r) { return r.contains(piece); });
            QVERIFY2(held, qPrintable(piece + at));
        }
    }
}

void TestSlideTextPacking::wrapping_in_a_box_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<double>("inches");
    QTest::addColumn<QStringList>("expected");
    const auto wood = [](int n) { return QString("木").repeated(n); };
    // One inch at 10 pt holds six full-width characters, whatever the column count allows; the
    // last two take two more along.
    QTest::newRow("box narrower than the columns")
        << wood(20) << 104 << 1.0 << QStringList{wood(6), wood(6), wood(4), wood(4)};
    // Latin letters are measured in the wider face, with the seam where they meet Chinese.
    QTest::newRow("latin letters measured")
        << wood(5) + "Mock" + wood(3) << 104 << 1.0 << QStringList{wood(5), "Mock" + wood(3)};
    // Where the box has room, a short tail stays on its line past the column count.
    QTest::newRow("short tail stays when the box has room")
        << "• " + wood(50) + "能。" << 104 << 11.45 << QStringList{"• " + wood(50) + "能。"};
    // A number that fits the row alone keeps its comma on its row where the box's whole width
    // holds both, rather than parting at its "×".
    const double number_with_comma = _text_width_points("32×24×12cm，", 10) / 72.0;
    // The width is derived from the measured text instead of being written as a number. Dividing
    // by 0.985 makes the box about 1.5% wider than the number and comma together.
    QTest::newRow("comma after a number hangs inside the box")
        << "32×24×12cm，手提高度11cm" << 104 << number_with_comma / 0.985
        << QStringList{"32×24×12cm，", "手提高度11cm"};
}

void TestSlideTextPacking::wrapping_in_a_box() {
    QFETCH(QString, text);
    QFETCH(int, maximum);
    QFETCH(double, inches);
    QFETCH(QStringList, expected);
    const AnalysisPptxTextBox box{inches, 10};
    const QStringList lines = _wrap_display_text(text, maximum, box);
    QCOMPARE(lines, expected);
    // Checks the measured width as well as the text: no row may be wider than the box, at 72
    // points to the inch.
    for (const QString& l : lines) QVERIFY(_text_width_points(l, box.size_points) <= inches * 72);
}

void TestSlideTextPacking::content_keys_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    // The marker, the label with its number and the blank after the colon all go, so both texts
    // share one key.
    QTest::newRow("bullet, numbered label, blank after colon") << "• 开发建议3： 先做基准样"
                                                               << "先做基准样" << true;
    QTest::newRow("ascii colon and dash") << "- 依据2:Text"
                                          << "text" << true;
    // The ideographic space counts as white space too, and a run of blanks equals a single one.
    QTest::newRow("letter case and white space runs") << "Mock   Data\u3000Here"
                                                      << "mock data here" << true;
    QTest::newRow("longest label first") << "可借鉴点：比例"
                                         << "比例" << true;
    // The left text loses "摘要：" and keeps "风险：R", while the right text loses its own label and
    // becomes "R", so the keys differ.
    QTest::newRow("only one label removed") << "摘要：风险：R"
                                            << "风险：R" << false;
    QTest::newRow("unknown prefix stays") << "备注：R"
                                          << "R" << false;
    QTest::newRow("label inside the text stays") << "先看摘要：R"
                                                 << "R" << false;
}

void TestSlideTextPacking::content_keys() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(_content_key(a) == _content_key(b), same);
    // A label with nothing after it has an empty key. This does not depend on the table and is
    // simply repeated for each row.
    QVERIFY(_content_key("• 置信度： ").isEmpty());
}

void TestSlideTextPacking::deduplication() {
    const std::vector<AnalysisPptxTextBlock> first = {{"A", {"• 摘要：甲", "• 乙", "• 甲"}, "summary"},
                                                      {"B", {"• 依据1：乙", "•  "}, "evidence"}};
    auto [kept, seen] = _deduplicate_blocks(first);
    // "• 甲" repeats the content of the summary line, and block B holds only a repeat of "乙" and a
    // blank line. A block left without lines is dropped, so one block and two keys remain.
    QCOMPARE(kept.size(), std::size_t(1));
    QCOMPARE(kept[0].lines, (QStringList{"• 摘要：甲", "• 乙"}));
    QCOMPARE(kept[0].role, QString("summary"));
    QCOMPARE(seen.size(), 2);

    // Seen keys carry over to the next group; excluded keys never appear.
    const std::vector<AnalysisPptxTextBlock> second = {{"C", {"• 甲", "• 丙", "• 丁"}, "risk"}};
    // Of the three lines "甲" is already seen and "丁" is excluded. The returned set holds 甲, 乙 and
    // 丙: an excluded key is not added to it.
    auto [next, more] = _deduplicate_blocks(second, seen, {"丁"});
    QCOMPARE(next[0].lines, QStringList{"• 丙"});
    QCOMPARE(more.size(), 3);
}

void TestSlideTextPacking::split_block_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QList<int>>("chunks");
    // The rows are shared out evenly, 14 and 14, rather than filling the first chunk with 27 and
    // leaving one row over.
    QTest::newRow("28 rows at 27") << 28 << 27 << QList<int>{14, 14};
    QTest::newRow("27 rows fit") << 27 << 27 << QList<int>{27};
    // 55 rows need three chunks of at most 27; the row left over by an even division goes to the
    // first.
    QTest::newRow("55 rows at 27") << 55 << 27 << QList<int>{19, 18, 18};
    QTest::newRow("no rows") << 0 << 27 << QList<int>{};
}

void TestSlideTextPacking::split_block() {
    QFETCH(int, rows);
    QFETCH(int, maximum);
    QFETCH(QList<int>, chunks);
    const auto parts = _split_block(block("标题", rows), maximum);
    QCOMPARE(int(parts.size()), int(chunks.size()));
    QStringList all;
    for (int i = 0; i < chunks.size(); ++i) {
        QCOMPARE(int(parts[i].lines.size()), chunks[i]);
        QCOMPARE(parts[i].title, i == 0 ? QString("标题") : QString("标题（续）"));
        all += parts[i].lines;
    }
    // Put together, the chunks must give every line once and in order.
    QCOMPARE(all, block("标题", rows).lines);
    // Long lines count as the rows they wrap into.
    QCOMPARE(_split_block({"t", {QString("a").repeated(300)}, "risk"}, 2).size(), std::size_t(2));
}

void TestSlideTextPacking::split_keeps_statements_whole() {
    // 28 rows would split 14 | 14, inside the statement that takes rows 13 to 15; the first chunk
    // ends before it instead.
    AnalysisPptxTextBlock b = block("标题", 13);
    // 150 characters at 50 to a row take three rows, so the block has 13 + 3 + 12 = 28 rows. The
    // chunks then hold 13 and 15, both within 27.
    b.lines << "• " + QString("木").repeated(150);
    b.lines += block("标题", 12, "y").lines;
    const auto parts = _split_block(b, 27);
    QCOMPARE(int(parts.size()), 2);
    QCOMPARE(int(parts[0].lines.size()), 13);
    QCOMPARE(int(parts[1].lines.size()), 15);
    QVERIFY(parts[1].lines.first().startsWith("• 木"));
}

void TestSlideTextPacking::rows_join_back_as_written_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("file names") << "• 截图文件 phone_o6.jpg 与 shelf_p2.png 分别对应首页与详情页，需人工确认。";
    QTest::newRow("latin words and blanks")
        << "• 比较 Mock 假设、OCR 记录和 3.8cm 肩带；LocalMock 与 Gemini 2.5 对照。";
    QTest::newRow("prices and ranges") << "用户转录：券后¥359，价格带 ¥299–¥459，女包类目 Top 3，上周 Top 5。";
    QTest::newRow("no blanks") << "• 木木木木木木木木木木木木木木木木木木木木木木木木木木木木木木木木木木。";
}

// Wherever the breaks fall, the rows put together give the statement back character for
// character: no blank is added inside a word and none is lost between words.
void TestSlideTextPacking::rows_join_back_as_written() {
    QFETCH(QString, text);
    for (int maximum = 12; maximum <= 60; ++maximum) {
        // These rows keep the blank at a break, which the plain wrap drops; without it the join
        // could not tell a break between words from one inside a run.
        const QStringList rows = _wrap_joinable_rows({text}, maximum);
        QCOMPARE(_join_rows(rows), text);
        // Drawn, they are the rows of the plain wrap.
        QStringList trimmed;
        // Removing the blanks at the row ends is the only change allowed between the two wraps, so
        // both must break at the same places.
        for (const QString& row : rows) trimmed << QString(row).replace(QRegularExpression("\\s+$"), "");
        QCOMPARE(trimmed, _wrap_display_text(text, maximum));
    }
}

void TestSlideTextPacking::column_split_data() {
    QTest::addColumn<QList<int>>("statements");  // rows of each statement
    QTest::addColumn<int>("split");
    QTest::newRow("a statement starts at half") << QList<int>{4, 4} << 4;
    // Half of nine rows is 4.5, and the starts at 3 and 6 are equally far from it.
    QTest::newRow("the nearest start, the later on a tie") << QList<int>{3, 3, 3} << 6;
    QTest::newRow("a start two rows from half") << QList<int>{7, 3} << 7;
    // 25 rows of one statement and 11 of others: the columns part at half, the long statement
    // running on at the top of the right column.
    QTest::newRow("one long statement") << QList<int>{25, 2, 3, 3, 3} << 18;
}

void TestSlideTextPacking::column_split() {
    QFETCH(QList<int>, statements);
    QFETCH(int, split);
    QStringList rows;
    for (int count : statements) {
        // Rows are built the way the wrap writes them: a bullet opens a statement and a two-blank
        // indent continues it, which is how the starts are recognised.
        rows << "• 首";
        for (int i = 1; i < count; ++i) rows << "  续";
    }
    QCOMPARE(int(_column_split(rows)), split);
}

void TestSlideTextPacking::block_height_data() {
    // Only the bounds: between them a height is what the rows need as the office suite sets them,
    // which the decks opened in LibreOffice check.
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("compact");
    QTest::addColumn<double>("height");
    // Two lines would need less than 0.9, so the lower bound is returned; 200 lines meet the upper
    // bound in the same way.
    QTest::newRow("2 lines at the floor") << 2 << false << 0.9;
    QTest::newRow("capped") << 200 << false << 5.45;
}

void TestSlideTextPacking::block_height() {
    QFETCH(int, lines);
    QFETCH(bool, compact);
    QFETCH(double, height);
    QCOMPARE(_block_height(block("t", lines), compact), height);
}

void TestSlideTextPacking::packing_data() {
    QTest::addColumn<QList<int>>("line_counts");
    QTest::addColumn<bool>("compact");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("no blocks") << QList<int>{} << false << QStringList{};
    QTest::newRow("four small blocks on one slide")
        << QList<int>{2, 3, 2, 4} << false << QStringList{"页[b0,b1,b2,b3]"};
    // 2.61 + 0.9 fill the first slide; 3.99 goes on; the 0.9 block moves over (0.9 + 3.99 + 0.12 fits).
    QTest::newRow("orphan rebalanced") << QList<int>{14, 2, 54} << false << QStringList{"页[b0]", "页（续）[b1,b2]"};
    // Here the moved block would be 2.61 tall: 2.61 + 3.99 + 0.12 does not fit, so nothing moves.
    QTest::newRow("orphan left when it does not fit")
        << QList<int>{2, 14, 54} << false << QStringList{"页[b0,b1]", "页（续）[b2]"};
    // The 30 rows are too many for one block, yet both parts fit on the same slide, so the block
    // title gains the suffix and the slide title does not.
    QTest::newRow("split block continues on the next slide")
        << QList<int>{30} << false << QStringList{"页[b0,b0（续）]"};
}

void TestSlideTextPacking::packing() {
    QFETCH(QList<int>, line_counts);
    QFETCH(bool, compact);
    QFETCH(QStringList, expected);
    std::vector<AnalysisPptxTextBlock> blocks;
    for (int i = 0; i < line_counts.size(); ++i) {
        // 27 lines of 100 letters wrap to 2 column lines each: 54 rows over two columns, 3.99 in.
        const int n = line_counts[i];
        AnalysisPptxTextBlock b = block("b" + QString::number(i), n);
        // For this count the number means rows over both columns, not lines. The index padded to
        // four digits keeps all 27 lines distinct and exactly 100 letters long.
        if (n == 54) {
            b.lines.clear();
            for (int k = 0; k < 27; ++k)
                b.lines << QString("a").repeated(96) + QString::number(k).rightJustified(4, '0');
        }
        blocks.push_back(b);
    }
    const auto slides = _pack_text_slides("页", blocks, compact);
    QCOMPARE(titles(slides), expected);
    for (const auto& s : slides) QCOMPARE(s.kind, QString("content"));
    if (!slides.empty()) QVERIFY(!slides.front().blocks.empty());

    // The table has only rows with compact off, so the compact layout's own slide kind is checked
    // here.
    const auto compact_slides = _pack_text_slides("页", {block("a", 3)}, true);
    QCOMPARE(compact_slides.size(), std::size_t(1));
    QCOMPARE(compact_slides[0].kind, QString("compact_content"));
}

// Starts a QCoreApplication without a GUI, so wrapping and measuring text have to work without a
// QGuiApplication.
QTEST_GUILESS_MAIN(TestSlideTextPacking)
#include "tst_ai_slide_text_packing.moc"
