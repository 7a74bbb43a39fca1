/*
 * Checks the rules behind card contents without building an item: to-do rows, colour conversions,
 * font choice, the records of new cards, series plan tables, image card sizes and the pipette
 * picture. Nearly all tests pass values in and compare what comes back, with the rows supplied by
 * the _data slot of the same name. row() and is_hex_id() describe the normal form of a to-do row,
 * and the to-do tests share them. free_text_font is the exception that changes process-wide state,
 * the font substitutions, and it clears them again.
 */
#include <QFont>
#include <QRegularExpression>
#include <QTest>

#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"

using namespace qimu;

namespace {

// Builds a row in normal form: five keys, with completed and done holding the same flag. It serves
// both as input that must pass unchanged and as the expected result.
QVariantMap row(const QString& id, const QString& text, bool completed, int order) {
    return {{"id", id}, {"text", text}, {"completed", completed}, {"done", completed}, {"order", order}};
}

// Accepts exactly 32 lower-case hexadecimal digits without dashes. Such an id is kept by the
// normalization; others are replaced.
bool is_hex_id(const QVariant& value) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(value.toString()).hasMatch();
}

const QString ID_A = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString ID_B = QStringLiteral("fedcba9876543210fedcba9876543210");

}  // namespace

// Qt Test calls a slot once for each row of its _data partner, or once if it has none.
class TestCardKinds : public QObject {
    Q_OBJECT
private slots:
    void todo_normalization_data();
    void todo_normalization();
    void todo_normalization_keeps_ids_and_drops_other_keys();
    void todo_completed_data();
    void todo_completed();
    void todo_height_data();
    void todo_height();
    void hex_color_data();
    void hex_color();
    void cmyk_data();
    void cmyk();
    void pantone_data();
    void pantone();
    void color_name();
    void free_text_font_data();
    void free_text_font();
    void new_cards_data();
    void new_cards();
    void new_card_maps();
    void series_fields();
    void image_card_sizes_data();
    void image_card_sizes();
    void pipette();
};

// Input rows, keep_empty; expected texts, completed flags, whether ids are fresh, changed.
void TestCardKinds::todo_normalization_data() {
    QTest::addColumn<QVariant>("rows");
    QTest::addColumn<bool>("keep_empty");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<bool>>("completed");
    QTest::addColumn<bool>("changed");

    // The result reports a change because a null value is not a list of rows, even where no row
    // comes out. With keep_empty the card still gets one row to type into.
    QTest::newRow("null keeps one empty row") << QVariant() << true << QStringList{""} << QList<bool>{false} << true;
    QTest::newRow("null without empty rows") << QVariant() << false << QStringList{} << QList<bool>{} << true;
    // A single map is not taken for a one-row list; it yields the same as null.
    QTest::newRow("a map is not a list") << QVariant(QVariantMap{{"text", "x"}}) << false << QStringList{}
                                         << QList<bool>{} << true;
    // A plain string becomes the text of an open row, and a map that has only done passes that
    // flag on to completed.
    QTest::newRow("string and done-only map")
        << QVariant(QVariantList{"买皮料", QVariantMap{{"text", "打样"}, {"done", true}}}) << true
        << QStringList{"买皮料", "打样"} << QList<bool>{false, true} << true;
    // Text, flag and order are already right, so the change comes from the id alone: it is not 32
    // hexadecimal digits and is replaced.
    QTest::newRow("pending id") << QVariant(QVariantList{row("pending-3", "a", false, 0)}) << true << QStringList{"a"}
                                << QList<bool>{false} << true;
    QTest::newRow("normal rows") << QVariant(QVariantList{row(ID_A, "a", true, 0), row(ID_B, "b", false, 1)}) << false
                                 << QStringList{"a", "b"} << QList<bool>{true, false} << false;
    // Text made of blanks or a tab counts as empty and goes. The remaining row had order 1 and
    // becomes 0, since order must equal the position.
    QTest::newRow("blank rows dropped and renumbered")
        << QVariant(QVariantList{row(ID_A, "  ", false, 0), row(ID_B, "b", false, 1), QString("\t")}) << false
        << QStringList{"b"} << QList<bool>{false} << true;
    // The same blank row stays when empty rows are kept. Its two spaces are not trimmed either, so
    // nothing changes.
    QTest::newRow("blank rows kept") << QVariant(QVariantList{row(ID_A, "  ", false, 0), row(ID_B, "b", false, 1)})
                                     << true << QStringList{"  ", "b"} << QList<bool>{false, false} << false;
    QTest::newRow("wrong order") << QVariant(QVariantList{row(ID_A, "a", false, 3)}) << true << QStringList{"a"}
                                 << QList<bool>{false} << true;
    // A null text turns into an empty string, and the number 7 into a row with the text 7.
    QTest::newRow("null text and a number")
        << QVariant(QVariantList{QVariantMap{{"id", ID_A}, {"text", QVariant()}}, 7}) << true << QStringList{"", "7"}
        << QList<bool>{false, false} << true;
    // completed decides when both flags are there, even as 0. The result is marked as changed
    // because done has to follow it.
    QTest::newRow("completed wins over done")
        << QVariant(QVariantList{QVariantMap{{"id", ID_A}, {"text", "a"}, {"completed", 0}, {"done", true}}}) << true
        << QStringList{"a"} << QList<bool>{false} << true;
}

void TestCardKinds::todo_normalization() {
    QFETCH(QVariant, rows);
    QFETCH(bool, keep_empty);
    QFETCH(QStringList, texts);
    QFETCH(QList<bool>, completed);
    QFETCH(bool, changed);

    const TodoNormalization result = normalized_todo_items(rows, keep_empty);
    QCOMPARE(result.changed, changed);
    // The sizes are compared first because a failure leaves the test, which keeps at(i) within the
    // list below.
    QCOMPARE(result.rows.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        const QVariantMap r = result.rows.at(i).toMap();
        // A QVariantMap keeps its keys sorted, so this comparison also catches missing and surplus
        // keys.
        QCOMPARE(QStringList(r.keys()), (QStringList{"completed", "done", "id", "order", "text"}));
        QCOMPARE(r.value("text").toString(), texts.at(i));
        QCOMPARE(r.value("completed").toBool(), completed.at(i));
        QCOMPARE(r.value("done").toBool(), completed.at(i));
        QCOMPARE(r.value("order").toInt(), i);
        QVERIFY2(is_hex_id(r.value("id")), qPrintable(r.value("id").toString()));
    }
}

void TestCardKinds::todo_normalization_keeps_ids_and_drops_other_keys() {
    QVariantMap extra = row(ID_A, "a", false, 0);
    extra.insert("priority", "high");
    const TodoNormalization result =
        normalized_todo_items(QVariantList{extra, row(" " + ID_B + " ", "b", false, 1)}, true);
    // The surplus key is enough to report a change, although the rest of that row was in normal
    // form.
    QVERIFY(result.changed);
    QCOMPARE(result.rows.at(0).toMap(), row(ID_A, "a", false, 0));
    // Blanks around a valid id are trimmed and the id survives, so whatever refers to the row by
    // id still finds it.
    QCOMPARE(result.rows.at(1).toMap().value("id").toString(), ID_B);

    const TodoNormalization fresh = normalized_todo_items(QVariantList{QVariantMap{{"text", "x"}}, "y"}, true);
    // New ids must differ within one call as well, or two rows could not be told apart.
    QVERIFY(fresh.rows.at(0).toMap().value("id") != fresh.rows.at(1).toMap().value("id"));
}

void TestCardKinds::todo_completed_data() {
    QTest::addColumn<QVariant>("row");
    QTest::addColumn<bool>("completed");
    // The flag is read by whether the value is empty or zero, not by its meaning: "no" counts as
    // completed, while "" and 0.0 do not.
    QTest::newRow("completed true") << QVariant(QVariantMap{{"completed", true}}) << true;
    QTest::newRow("completed false beats done") << QVariant(QVariantMap{{"completed", false}, {"done", true}}) << false;
    QTest::newRow("done only") << QVariant(QVariantMap{{"done", 1}}) << true;
    QTest::newRow("text value") << QVariant(QVariantMap{{"completed", "no"}}) << true;
    QTest::newRow("empty text") << QVariant(QVariantMap{{"completed", ""}}) << false;
    QTest::newRow("zero") << QVariant(QVariantMap{{"completed", 0.0}}) << false;
    QTest::newRow("neither") << QVariant(QVariantMap{{"text", "a"}}) << false;
    // A string is never completed, whatever it says, because a flag can only come from a map.
    QTest::newRow("not a map") << QVariant("done") << false;
}

void TestCardKinds::todo_completed() {
    QFETCH(QVariant, row);
    QFETCH(bool, completed);
    QCOMPARE(todo_item_completed(row), completed);
}

void TestCardKinds::todo_height_data() {
    QTest::addColumn<QVariantList>("rows");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("font_size");
    QTest::addColumn<double>("height");
    // 110 is the smallest height, so a card without rows is as high as one with a single empty
    // row.
    QTest::newRow("no rows") << QVariantList{} << 310.0 << 10.0 << 110.0;
    QTest::newRow("one empty row") << QVariantList{row(ID_A, "", false, 0)} << 310.0 << 10.0 << 110.0;
    // Two short rows pass the minimum: 128 = 68 + 2 × 30.
    QTest::newRow("two empty rows") << QVariantList{row(ID_A, "", false, 0), row(ID_B, "", false, 1)} << 310.0 << 10.0
                                    << 128.0;
    // At 25 characters per line, 60 need three lines, and the expected 134 fits 68 + 3 × 20 + 6.
    QTest::newRow("60 characters") << QVariantList{row(ID_A, QString(60, QChar(0x5B57)), false, 0)} << 310.0 << 10.0
                                   << 134.0;
    // 25 characters fit one line exactly; an emoji counts once, not as two UTF-16 units.
    QTest::newRow("25 code points") << QVariantList{row(ID_A, QString::fromUtf8("😀").repeated(25), false, 0)} << 310.0
                                    << 10.0 << 110.0;
    // Narrow card: usable width 80, at size 20 eight characters per line, lines 35 high.
    QTest::newRow("narrow, large font") << QVariantList{row(ID_A, QString(12, 'x'), false, 0)} << 100.0 << 20.0
                                        << 68.0 + 2 * 35 + 6;
}

void TestCardKinds::todo_height() {
    QFETCH(QVariantList, rows);
    QFETCH(double, width);
    QFETCH(double, font_size);
    QFETCH(double, height);
    QCOMPARE(todo_card_height(rows, width, font_size), height);
}

void TestCardKinds::hex_color_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("hex");
    // The normal form is one # and six upper-case digits. Blanks around the value and a missing #
    // are put right; other deviations give a null string.
    QTest::newRow("lower case without #") << QVariant("b98367") << "#B98367";
    QTest::newRow("blanks around") << QVariant("  #b98367 ") << "#B98367";
    QTest::newRow("already normal") << QVariant("#A1B2C3") << "#A1B2C3";
    // The short form is refused, not expanded to #AABBCC.
    QTest::newRow("three digits") << QVariant("#abc") << QString();
    QTest::newRow("empty") << QVariant("") << QString();
    QTest::newRow("null") << QVariant() << QString();
    QTest::newRow("not hex") << QVariant("#GGGGGG") << QString();
    // Eight digits would include transparency, which a card colour does not hold.
    QTest::newRow("eight digits") << QVariant("#00000000") << QString();
    // At most one # is taken off, so the second one counts as a wrong digit.
    QTest::newRow("two hashes") << QVariant("##ABCDE") << QString();
}

void TestCardKinds::hex_color() {
    QFETCH(QVariant, value);
    QFETCH(QString, hex);
    const QString result = normalized_hex_color(value);
    QCOMPARE(result, hex);
    // QString treats null and empty as equal, so the comparison above cannot tell them apart.
    // Callers can test for null, and this line keeps that possible.
    QCOMPARE(result.isNull(), hex.isNull());
}

void TestCardKinds::cmyk_data() {
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("g");
    QTest::addColumn<int>("b");
    QTest::addColumn<QString>("cmyk");
    // With all channels 0 the largest channel is 0 as well, and dividing by it must be avoided: C,
    // M and Y are set to 0.
    QTest::newRow("black") << 0 << 0 << 0 << "C:0 M:0 Y:0 K:100";
    QTest::newRow("white") << 255 << 255 << 255 << "C:0 M:0 Y:0 K:0";
    // The largest channel is 185, so K is 1 - 185 / 255 = 27 %, M is (185 - 131) / 185 = 29 % and
    // Y is (185 - 103) / 185 = 44 %.
    QTest::newRow("default colour") << 185 << 131 << 103 << "C:0 M:29 Y:44 K:27";
    // Channels are first limited to 0 to 255, so 300, -5, 0 becomes 255, 0, 0.
    QTest::newRow("clamped to red") << 300 << -5 << 0 << "C:0 M:100 Y:100 K:0";
    // C is 96.5 and 97.5 here: halves go to the even neighbour.
    QTest::newRow("half down to even") << 7 << 200 << 0 << "C:96 M:0 Y:100 K:22";
    // Rounding halves up would also give 98 here. Only together with the row before, where 96.5
    // becomes 96 and not 97, do the two fix the rule.
    QTest::newRow("half up to even") << 5 << 200 << 0 << "C:98 M:0 Y:100 K:22";
}

void TestCardKinds::cmyk() {
    QFETCH(int, r);
    QFETCH(int, g);
    QFETCH(int, b);
    QFETCH(QString, cmyk);
    QCOMPARE(rgb_to_cmyk(r, g, b), cmyk);
}

void TestCardKinds::pantone_data() {
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("g");
    QTest::addColumn<int>("b");
    QTest::addColumn<QString>("label");
    // The nearest entry is used only within a certain distance. Beyond it the label asks for a
    // choice by hand.
    QTest::newRow("black is too far") << 0 << 0 << 0 << "需手动选择";
    QTest::newRow("white") << 255 << 255 << 255 << "PANTONE White";
    QTest::newRow("default colour") << 185 << 131 << 103 << "PANTONE 4655 C";
    QTest::newRow("exact row") << 0 << 94 << 184 << "PANTONE 300 C";
    // Unlike rgb_to_cmyk, this function does not limit the channels: limited to 255 the sample
    // would match the white row, but at 300 it is too far from it.
    QTest::newRow("unclamped sample") << 300 << 300 << 300 << "需手动选择";
}

void TestCardKinds::pantone() {
    QFETCH(int, r);
    QFETCH(int, g);
    QFETCH(int, b);
    QFETCH(QString, label);
    QCOMPARE(nearest_pantone(r, g, b), label);
}

void TestCardKinds::color_name() {
    // The naming is coarse: the default card colour counts as grey although its channels are 82
    // apart. new_card_maps expects the same name in the colour card.
    QCOMPARE(approximate_color_name(185, 131, 103), QStringLiteral("灰色"));
    QCOMPARE(approximate_color_name(0, 0, 0), QStringLiteral("黑色"));
    QCOMPARE(approximate_color_name(40, 100, 200), QStringLiteral("蓝色"));
}

void TestCardKinds::free_text_font_data() {
    QTest::addColumn<QStringList>("families");
    QTest::addColumn<bool>("substitution");
    QTest::addColumn<QString>("font");
    // The second family is installed, but without a substitution it stands for none of the
    // candidates, so the fallback is used.
    QTest::newRow("no candidate") << QStringList{"DejaVu Sans", "AR PL UKai CN"} << false << "Microsoft YaHei UI";
    // The match ignores case, and the result is the spelling of the installed family, not that of
    // the candidate.
    QTest::newRow("stxingkai in lower case") << QStringList{"DejaVu Sans", "stxingkai"} << false << "stxingkai";
    // The order of the candidates decides, not the order of the installed families: the second
    // candidate beats the fourth.
    QTest::newRow("earlier candidate wins") << QStringList{"行楷", "STXINGKAI"} << false << "STXINGKAI";
    // Here the candidate is not installed, but its substitute is. The candidate's own name is
    // returned, and Qt resolves it when the font is used.
    QTest::newRow("linux substitution") << QStringList{"DejaVu Sans", "AR PL UKai CN"} << true << "华文行楷";
    // A substitution alone is not enough; the family it points to has to be installed.
    QTest::newRow("substitution without the face") << QStringList{"DejaVu Sans"} << true << "Microsoft YaHei UI";
}

void TestCardKinds::free_text_font() {
    QFETCH(QStringList, families);
    QFETCH(bool, substitution);
    QFETCH(QString, font);
    const QStringList candidates{"华文行楷", "STXingkai", "方正行楷", "行楷"};
    for (const QString& candidate : candidates) {
        // Substitutions belong to the whole process. Each row first removes them, so it does not
        // depend on what was registered earlier or left by the row before.
        QFont::removeSubstitutions(candidate);
        if (substitution) QFont::insertSubstitutions(candidate, {"AR PL UKai CN", "AR PL UKai TW"});
    }
    QCOMPARE(preferred_free_text_font(families), font);
    for (const QString& candidate : candidates) QFont::removeSubstitutions(candidate);
}

// The label names the kind, while the title is what a new card of that kind carries; they differ
// for a note, for example. 280 × 180 is the size of kinds without one of their own.
void TestCardKinds::new_cards_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSizeF>("size");
    QTest::newRow("asset_image") << "asset_image"
                                 << "灵感图"
                                 << "灵感图" << QSizeF(280, 180);
    QTest::newRow("external_image") << "external_image"
                                    << "灵感图"
                                    << "灵感图" << QSizeF(280, 180);
    QTest::newRow("text") << "text"
                          << "文字"
                          << "文字" << QSizeF(280, 180);
    QTest::newRow("note") << "note"
                          << "便签"
                          << "新便签" << QSizeF(280, 180);
    QTest::newRow("color") << "color"
                           << "色卡"
                           << "色卡" << QSizeF(280, 180);
    QTest::newRow("url") << "url"
                         << "网址"
                         << "网址卡" << QSizeF(280, 180);
    QTest::newRow("material") << "material"
                              << "材质"
                              << "材质卡" << QSizeF(340, 430);
    QTest::newRow("hardware") << "hardware"
                              << "五金"
                              << "五金卡" << QSizeF(350, 460);
    QTest::newRow("competitor") << "competitor"
                                << "竞品分析"
                                << "竞品分析卡" << QSizeF(400, 560);
    // This is the size in the record. An item built from it grows at once to the height its layout
    // needs.
    QTest::newRow("series_plan") << "series_plan"
                                 << "系列企划"
                                 << "系列企划卡" << QSizeF(470, 760);
    QTest::newRow("group_frame") << "group_frame"
                                 << "分组框"
                                 << "分组" << QSizeF(360, 240);
    QTest::newRow("todo") << "todo"
                          << "待办事项"
                          << "待办事项" << QSizeF(310, 110);
    QTest::newRow("arrow") << "arrow"
                           << "箭头"
                           << "箭头" << QSizeF(260, 120);
    QTest::newRow("column") << "column"
                            << "柱子"
                            << "新柱子" << QSizeF(340, 120);
    // The new table's 100 wide columns and 36 high rows do not add up to this box. They are
    // shares, which the item stretches to 130 and 60.
    QTest::newRow("table") << "table"
                           << "表格"
                           << "简单表格" << QSizeF(390, 240);
    QTest::newRow("free_text") << "free_text"
                               << "文字"
                               << "自由文字" << QSizeF(360, 150);
    QTest::newRow("brush_stroke") << "brush_stroke"
                                  << "画笔笔画"
                                  << "画笔笔画" << QSizeF(280, 180);
}

void TestCardKinds::new_cards() {
    QFETCH(QString, kind);
    QFETCH(QString, label);
    QFETCH(QString, title);
    QFETCH(QSizeF, size);
    QVERIFY(card_types().contains(kind));
    QCOMPARE(CARD_LABELS.value(kind), label);
    QCOMPARE(DEFAULT_TITLES.value(kind), title);
    // Naming a font family keeps the record independent of the fonts installed where the test
    // runs.
    const QVariantMap card = new_card_record(kind, "Test Kai");
    QCOMPARE(card.value("item_type").toString(), kind);
    QCOMPARE(card.value("title").toString(), title);
    QCOMPARE(QSizeF(card.value("width").toDouble(), card.value("height").toDouble()), size);
    // Every kind belongs to exactly one painting family, and the column rule leaves out three.
    const int families = int(DRAWN_CARD_TYPES.contains(kind)) + int(IMAGE_CARD_TYPES.contains(kind)) +
                         int(FRAMED_CARD_TYPES.contains(kind));
    // A kind that is added must join one of the three sets, and only one; with a sum of 0 or 2 it
    // would have no painting family or two.
    QCOMPARE(families, 1);
    const QStringList outside_columns{"arrow", "column", "brush_stroke"};
    QCOMPARE(COLUMN_CHILD_TYPES.contains(kind), !outside_columns.contains(kind));
    const QVariantMap style = card.value("style").toMap();
    // The whole map is compared, so a to-do card does not qualify: its font size is also 10, but
    // it has colours beside it.
    const bool overall_font = style == QVariantMap{{"font_size", 10}};
    QCOMPARE(overall_font, OVERALL_FONT_CARD_TYPES.contains(kind));
}

// The maps of new cards, kind by kind, as the store will write them.
void TestCardKinds::new_card_maps() {
    const auto data = [](const QString& kind) {
        return new_card_record(kind, "Test Kai").value("structured_data").toMap();
    };
    const auto style = [](const QString& kind) { return new_card_record(kind, "Test Kai").value("style").toMap(); };
    const QVariantMap empty;

    for (const char* kind : {"asset_image", "external_image", "note", "url", "group_frame"}) {
        QCOMPARE(data(kind), empty);
        QCOMPARE(style(kind), empty);
    }
    QCOMPARE(data("text"), empty);
    QCOMPARE(style("text"),
             (QVariantMap{
                 {"font_size", 12}, {"color", "#222222"}, {"text_color", "#222222"}, {"background_color", "#FFF1A8"}}));

    // The entries describe one colour in several ways. #B98367 is 185, 131, 103, and the other
    // values are those the conversion tests expect for it, so a new default means changing them
    // together.
    QCOMPARE(data("color"), (QVariantMap{{"HEX", "#B98367"},
                                         {"RGB", "185, 131, 103"},
                                         {"CMYK", "C:0 M:29 Y:44 K:27"},
                                         {"近似潘通", "PANTONE 4655 C"},
                                         {"颜色名称", "灰色"},
                                         {"备注", ""}}));
    for (const char* kind : {"color", "material", "hardware", "competitor", "series_plan"}) {
        QCOMPARE(style(kind), (QVariantMap{{"font_size", 10}}));
    }
    const QList<std::pair<QString, QString>> galleries{
        {"material", "material_images"}, {"hardware", "hardware_images"}, {"competitor", "style_images"}};
    for (const auto& [kind, key] : galleries) {
        const QVariantMap d = data(kind);
        // The gallery key is not among the structured fields, hence one entry more than the list
        // of fields.
        QCOMPARE(d.size(), STRUCTURED_FIELDS.value(kind).size() + 1);
        // Comparing with a QVariant that holds an empty list also catches a missing key, which
        // toList() would hide.
        QCOMPARE(d.value(key), QVariant(QVariantList{}));
        for (const QString& field : STRUCTURED_FIELDS.value(kind)) QCOMPARE(d.value(field), QVariant(QString()));
    }
    QCOMPARE(STRUCTURED_FIELDS.value("material").size(), 14);
    QCOMPARE(STRUCTURED_FIELDS.value("hardware").size(), 15);
    QCOMPARE(STRUCTURED_FIELDS.value("competitor").size(), 18);

    const QVariantMap series = data("series_plan");
    // 14 legacy and 7 planning fields make 21; the two image entries come on top.
    QCOMPARE(series.size(), 21 + 2);
    QCOMPARE(series.value("series_images"), QVariant(QVariantList{}));
    const QVariantMap sections = series.value("section_images").toMap();
    QCOMPARE(QSet<QString>(sections.keyBegin(), sections.keyEnd()),
             (QSet<QString>{"positioning", "usage_scenes", "bag_shapes", "colors", "materials", "hardware", "graphics",
                            "sku"}));
    for (const QVariant& list : sections) QCOMPARE(list, QVariant(QVariantList{}));

    const QVariantList todo_rows = data("todo").value("items").toList();
    QCOMPARE(todo_rows.size(), 1);
    QCOMPARE(todo_rows.first().toMap().value("text").toString(), QString());
    // The id is new on each call, so the row cannot be compared as a whole map and only the form
    // of its id is checked.
    QVERIFY(is_hex_id(todo_rows.first().toMap().value("id")));
    QCOMPARE(style("todo"), (QVariantMap{{"background", "#FFFDF8"}, {"text_color", "#292724"}, {"font_size", 10}}));

    // No end points are stored, so the item places the ends by its box.
    QCOMPARE(data("arrow"), (QVariantMap{{"bend", 0}}));
    QCOMPARE(style("arrow"), (QVariantMap{{"color", "#30343B"},
                                          {"line_width", 2},
                                          {"line_type", "straight"},
                                          {"arrow_type", "single"},
                                          {"dash", "solid"}}));
    QCOMPARE(data("column"), (QVariantMap{{"child_ids", QVariantList{}}}));
    QCOMPARE(style("column"),
             (QVariantMap{{"background", "#F3F0EA"}, {"border", "#C8C1B6"}, {"title_color", "#292724"}, {"gap", 10}}));

    const QVariantMap table = data("table");
    QCOMPARE(table.value("rows").toInt(), 4);
    QCOMPARE(table.value("columns").toInt(), 3);
    const QVariantList row_of_three{"", "", ""};
    // Cells are stored row by row, four lists of three, and the fills have the same shape. Both
    // must agree with the rows and columns counts.
    QCOMPARE(table.value("cells").toList(), (QVariantList{row_of_three, row_of_three, row_of_three, row_of_three}));
    const QVariantList fills{"#FFFFFF", "#FFFFFF", "#FFFFFF"};
    QCOMPARE(table.value("cell_fills").toList(), (QVariantList{fills, fills, fills, fills}));
    QCOMPARE(table.value("row_heights").toList(), (QVariantList{36, 36, 36, 36}));
    QCOMPARE(table.value("column_widths").toList(), (QVariantList{100, 100, 100}));
    QCOMPARE(table.value("merges").toList(), QVariantList{});
    QCOMPARE(style("table"), (QVariantMap{{"font_size", 9},
                                          {"text_color", "#292724"},
                                          {"cell_background", "#FFFFFF"},
                                          {"border", "#9D978E"},
                                          {"border_width", 1},
                                          {"h_align", "center"},
                                          {"v_align", "middle"}}));

    QCOMPARE(data("free_text"), empty);
    const QVariantMap free = style("free_text");
    QCOMPARE(free.value("font_family").toString(), QStringLiteral("Test Kai"));
    QCOMPARE(free.value("font_size").toInt(), 18);
    QCOMPARE(free.value("color"), free.value("text_color"));
    // Qt reads eight digits as alpha first, so this background is fully transparent.
    QCOMPARE(free.value("background_color").toString(), QStringLiteral("#00000000"));
    QCOMPARE(free.value("line_spacing").toInt(), 100);
    // The count makes a new style key fail here until it is considered, since the lines above
    // check only some of them.
    QCOMPARE(free.size(), 13);
    // The expected family is computed, not written out, because it depends on the installed fonts.
    QCOMPARE(new_card_record("free_text").value("style").toMap().value("font_family").toString(),
             preferred_free_text_font());

    QCOMPARE(data("brush_stroke"), (QVariantMap{{"points", QVariantList{}}}));
    QCOMPARE(style("brush_stroke"),
             (QVariantMap{{"color", "#262626"}, {"line_width", 5}, {"smoothness", 70}, {"eraser", false}}));
}

void TestCardKinds::series_fields() {
    QCOMPARE(SERIES_LEGACY_FIELDS.size(), 14);
    QCOMPARE(SERIES_PLANNING_FIELDS.size(), 7);
    QCOMPARE(SERIES_VISIBLE_FIELDS.size(), 13);
    QVERIFY(!SERIES_VISIBLE_FIELDS.contains("辅助包型"));
    // The order matters too: legacy fields come first, then the planning fields.
    QCOMPARE(STRUCTURED_FIELDS.value("series_plan"), SERIES_LEGACY_FIELDS + SERIES_PLANNING_FIELDS);
    QCOMPARE(SERIES_SECTIONS.size(), 8);
    QCOMPARE(SERIES_IMAGE_FIELD_MAP.size(), 7);
    // An image field is of use only if it can be seen, so no entry may name a field that is not
    // visible or a section that is hidden.
    for (const SeriesImageField& entry : SERIES_IMAGE_FIELD_MAP) {
        QVERIFY(SERIES_VISIBLE_FIELDS.contains(entry.field));
        QVERIFY(!SERIES_HIDDEN_IMAGE_SECTIONS.contains(entry.section));
    }
    // The lookup returns a pointer into the entries, and null for a field without images, so a
    // caller has to check it before use.
    QCOMPARE(series_image_field("核心颜色")->caption, QStringLiteral("色彩规划图片"));
    QCOMPARE(series_image_field("季节"), nullptr);
}

void TestCardKinds::image_card_sizes_data() {
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<QSizeF>("card");
    // Landscape and square pictures get a width of 280 and the height that follows: 280 × 800 /
    // 1600 = 140.
    QTest::newRow("landscape") << QSize(1600, 800) << QSizeF(280, 140);
    QTest::newRow("square") << QSize(500, 500) << QSizeF(280, 280);
    // The proportion would give 280 × 500 / 4000 = 35. The floor of 90 wins, and the card no
    // longer has the picture's shape.
    QTest::newRow("panorama floor") << QSize(4000, 500) << QSizeF(280, 90);
    // Portrait pictures start from a height of 220 instead: 220 × 600 / 1200 = 110. In the next
    // row 22 is raised to 90.
    QTest::newRow("portrait") << QSize(600, 1200) << QSizeF(110, 220);
    QTest::newRow("tall floor") << QSize(100, 1000) << QSizeF(90, 220);
    // A default QSize is invalid, and the card then gets the usual 280 × 180.
    QTest::newRow("unreadable") << QSize() << QSizeF(280, 180);
}

void TestCardKinds::image_card_sizes() {
    QFETCH(QSize, pixels);
    QFETCH(QSizeF, card);
    QCOMPARE(image_card_size(pixels), card);
}

void TestCardKinds::pipette() {
    // The conversion fixes the pixel format, so alpha and colour read the same whatever format the
    // pixmap uses.
    const QImage image = pipette_pixmap(24).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(24, 24));
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(23, 23)), 0);
    // The bulb is light blue at its centre, the shaft dark.
    QCOMPARE(image.pixelColor(18, 5).name(), QStringLiteral("#d6e9ff"));
    // The point (7, 25) scaled by 0.75 and cut to whole pixels is (5, 18). Only its alpha is
    // tested, so the exact shade of the shaft stays open.
    QVERIFY(qAlpha(image.pixel(int(7 * 0.75), int(25 * 0.75))) > 0);
}

// A pixmap needs a running GUI application, which the generated main() creates before the tests.
QTEST_MAIN(TestCardKinds)
#include "tst_card_kinds.moc"
