/*
 * Checks how slides are drawn, which overflow warnings they raise, and how the widgets built on
 * that drawing behave. The same rendering call is examined in two ways: a recording device
 * collects the text runs with their positions, and an ordinary image is sampled for colours at
 * computed points. Those points come from zones in page units, 13.333 by 7.5, scaled to a canvas
 * of 960 by 540, about 72 pixels to the unit. Decoded pictures sit in a cache shared by the whole
 * process, so it is emptied before each test.
 */
#include <QSignalSpy>
#include <QTest>

#include <QPainter>
#include <QTemporaryDir>

#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_preview.h"
#include "ai/ppt/ai_ppt_quality.h"
#include "ai/ppt/ai_ppt_slide_widgets.h"
#include "core/image_codec.h"
#include "ppt_test_support.h"
#include "preview_recorder.h"

using namespace qimu;
using namespace qimu::test;

namespace {

const QRectF CANVAS(0, 0, 960, 540);

// Takes the slide by pointer because null is a valid input that draws the empty canvas. The
// painter is ended before the recorded text is handed out, so the recording is complete.
Drawn record(const PptSlide* slide, const QString& theme_id = QStringLiteral("light_business"), qint64 page = 1,
             qint64 total = 1) {
    TextRecorder recorder;
    QPainter painter(&recorder);
    render_slide_preview(painter, CANVAS, slide, theme_id, page, total);
    painter.end();
    return recorder.drawn;
}

// Starts from magenta so that a spot the renderer leaves unpainted cannot pass for a theme colour.
// With direct loading the picture is already in the image when the call returns, so no event loop
// is needed.
QImage paint(const PptSlide& slide, const QString& theme_id = QStringLiteral("minimal_white"),
             SlideImageLoading loading = SlideImageLoading::Direct) {
    QImage image(960, 540, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    QPainter painter(&image);
    render_slide_preview(painter, CANVAS, &slide, theme_id, 1, 1, false, false, loading);
    return image;
}

PptSlide slide_of(const QString& layout_type, const QStringList& bullets = {}, const QString& body = {},
                  const QString& subtitle = {}) {
    PptSlide slide;
    slide.layout_type = layout_type;
    slide.title = QStringLiteral("通勤托特包的容量判断");
    slide.bullets = bullets;
    slide.body = body;
    slide.subtitle = subtitle;
    return slide;
}

// The numbers are not padded, so with ten values or more an early one is also the start of a later
// one, as 章节1 is of 章节10.
QStringList numbered(int count, const QString& prefix = QStringLiteral("要点")) {
    QStringList values;
    for (int i = 1; i <= count; ++i) values << prefix + QString::number(i);
    return values;
}

// The file extension picks the encoder: PNG keeps the colour exactly, while JPEG may shift it a
// little, which is why callers compare with a tolerance. Returns an empty path when the file
// cannot be opened.
QString write_picture(const QString& path, const QColor& colour, QSize size = {400, 200}) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(path.endsWith(u".png") ? encode_png(image) : encode_jpeg(image, 95));
    return path;
}

// Compares channel by channel and ignores alpha; each of red, green and blue may differ by the
// tolerance.
bool near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The image frame of a "text_left_image_right" slide on the 960 × 540 canvas.
const QRectF IMAGE_FRAME(6.6 / 13.333 * 960, 1.6 / 7.5 * 540, 5.6 / 13.333 * 960, 4.85 / 7.5 * 540);

}  // namespace

class TestSlidePreview : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so no row sees a picture
    // decoded for an earlier one.
    void init() { SlideImageCache::instance().clear(); }

    void empty_canvas_and_page_label();
    void painters_show_their_values_data();
    void painters_show_their_values();
    void summary_is_drawn_as_title_content();
    void matrix_and_columns_place_their_values();
    void slide_colours_data();
    void slide_colours();
    void picture_frames_data();
    void picture_frames();
    void overflow_warnings_data();
    void overflow_warnings();
    void text_past_its_box_data();
    void text_past_its_box();
    void thumbnail_card_lines();
    void layout_gallery();
    void canvas_picture_arrives_from_the_pool();
};

void TestSlidePreview::empty_canvas_and_page_label() {
    const Drawn empty = record(nullptr);
    QVERIFY2(empty.texts().contains(QStringLiteral("尚未生成幻灯片")), qPrintable(empty.all()));
    QVERIFY2(empty.all().contains(QStringLiteral("01 / 01")), qPrintable(empty.all()));
    QVERIFY(empty.all().contains(QStringLiteral("栖木 AI PPT")));
    const PptSlide slide = slide_of(QStringLiteral("title_content"), {QStringLiteral("甲")});
    // A total of 0 is raised to 1, not to the page number, hence 03 / 01. Numbers are padded to
    // two digits, and longer ones such as 120 stay whole.
    QVERIFY(record(&slide, QStringLiteral("dark_tech"), 3, 0).all().contains(QStringLiteral("03 / 01")));
    QVERIFY(record(&slide, QStringLiteral("dark_tech"), 12, 120).all().contains(QStringLiteral("12 / 120")));
    QImage image(96, 54, QImage::Format_RGB32);
    QPainter painter(&image);
    // An unknown theme or layout is an error here, not a fallback. The same painter serves both
    // calls, so the check at the end also covers what the first refusal left behind.
    QCOMPARE(test::ppt_error_of([&] { render_slide_preview(painter, QRectF(0, 0, 96, 54), &slide, "neon"); }),
             QStringLiteral("未知视觉模板：neon"));
    PptSlide odd = slide;
    odd.layout_type = QStringLiteral("hero");
    QCOMPARE(test::ppt_error_of([&] { render_slide_preview(painter, QRectF(0, 0, 96, 54), &odd, "dark_tech"); }),
             QStringLiteral("未知页面版式：hero"));
    // The painter's state survives both refusals.
    QCOMPARE(painter.clipRegion(), QRegion());
}

void TestSlidePreview::painters_show_their_values_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QStringList>("bullets");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("hidden");
    QTest::newRow("process of seven shows six") << "process" << numbered(7) << ""
                                                << "" << numbered(6) << QStringList{"要点7"};
    QTest::newRow("timeline of seven shows six") << "timeline" << numbered(7) << ""
                                                 << "" << numbered(6) << QStringList{"要点7"};
    // The process layout has six places, so after five bullets the body takes the sixth. The next
    // row gives the same content to title_content, which has five lines, and there the body is not
    // drawn.
    QTest::newRow("process of five and a body shows the body")
        << "process" << numbered(5) << "补充正文"
        << "" << numbered(5) + QStringList{"补充正文"} << QStringList{};
    QTest::newRow("content of five and a body leaves the body out")
        << "title_content" << numbered(5) << "补充正文"
        << "" << QStringList{"•  要点5"} << QStringList{"补充正文"};
    QStringList agenda;
    for (int k = 1; k <= 10; ++k) agenda << QStringLiteral("%1  章节%2").arg(k, 2, 10, QChar(u'0')).arg(k);
    QTest::newRow("agenda of twelve numbers ten") << "agenda" << numbered(12, "章节") << ""
                                                  << "" << agenda << QStringList{"11  章节11", "章节12"};
    // Without bullets the single line comes from the body, then from the subtitle if the body is
    // empty too, and last from a placeholder. This row and the next have the first two cases;
    // "nothing to show" has the third.
    QTest::newRow("body alone is the one line")
        << "title_content" << QStringList{} << "只有正文"
        << "副标题" << QStringList{"•  只有正文"} << QStringList{"副标题", "•  副标题", "•  待补充"};
    QTest::newRow("subtitle alone is the one line")
        << "title_content" << QStringList{} << ""
        << "只有副标题" << QStringList{"•  只有副标题"} << QStringList{"•  待补充"};
    // Bullets are trimmed and blank ones dropped before drawing, so two entries give one line.
    QTest::newRow("blank bullets skipped") << "summary" << QStringList{" ", "甲 "} << " "
                                           << "" << QStringList{"•  甲"} << QStringList{"•  待补充"};
    QTest::newRow("nothing to show") << "title_content" << QStringList{} << ""
                                     << "" << QStringList{"•  待补充"} << QStringList{};
    // The number of cards follows the number of values, so with three there must be no card 04.
    QTest::newRow("cards of three") << "key_points" << numbered(3) << ""
                                    << "" << QStringList{"01", "02", "03", "要点1", "要点3"} << QStringList{"04"};
    QTest::newRow("comparison labels") << "comparison" << numbered(4) << ""
                                       << "" << QStringList{"方案 A", "方案 B", "•  要点1", "•  要点4"}
                                       << QStringList{};
    QTest::newRow("cover subtitle") << "cover" << QStringList{"隐藏要点"} << ""
                                    << "封面副标题" << QStringList{"封面副标题"}
                                    << QStringList{"•  隐藏要点", "隐藏要点"};
    // Without any image slot the frame still appears with its placeholder text, and the bullets
    // beside it stop at five.
    QTest::newRow("image slide without slot")
        << "image_left_text_right" << numbered(6) << ""
        << "" << QStringList{"可替换图片占位", "•  要点5"} << QStringList{"•  要点6"};
}

void TestSlidePreview::painters_show_their_values() {
    QFETCH(QString, layout);
    QFETCH(QStringList, bullets);
    QFETCH(QString, body);
    QFETCH(QString, subtitle);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, hidden);
    const PptSlide slide = slide_of(layout, bullets, body, subtitle);
    // Which values are shown depends on the layout alone, so each row has to hold under every
    // supported theme.
    for (const QString& theme_id : SUPPORTED_THEME_IDS) {
        const Drawn drawn = record(&slide, theme_id);
        // A wrapped or mixed-script line may come in several runs; joined they read as the line.
        const QString all = drawn.texts().join(QString());
        for (const QString& text : shown)
            QVERIFY2(all.contains(text), qPrintable(text + QStringLiteral(" in ") + drawn.all()));
        // Narrower than the check above: the value must not be a run of its own nor stand directly
        // before a line break. A longer text that merely contains it does not count.
        for (const QString& text : hidden)
            QVERIFY2(!drawn.texts().contains(text) && !all.contains(text + u'\n'),
                     qPrintable(text + QStringLiteral(" in ") + drawn.all()));
        QVERIFY(drawn.all().contains(slide.title));
    }
}

void TestSlidePreview::summary_is_drawn_as_title_content() {
    const PptSlide summary = slide_of(QStringLiteral("summary"), numbered(3));
    const PptSlide content = slide_of(QStringLiteral("title_content"), numbered(3));
    // The same painter over each layout's own zones.
    QCOMPARE(record(&summary).texts(), record(&content).texts());
    const QImage picture = paint(summary);
    const QColor surface(theme(QStringLiteral("minimal_white")).surface);
    // A point in the lower middle of the canvas, which must have the theme's surface colour
    // exactly; no tolerance is needed because nothing here is compressed.
    QCOMPARE(picture.pixelColor(480, 400).name(), surface.name());
}

void TestSlidePreview::matrix_and_columns_place_their_values() {
    const PptSlide matrix = slide_of(QStringLiteral("matrix"), {QStringLiteral("机会"), QStringLiteral("风险")});
    const Drawn cells = record(&matrix);
    // The grid starts at 1.62 and is 4.75 high, so the line between its rows lies at (1.62 +
    // 2.375) / 7.5 * 540, about 288 pixels down.
    const double middle = (1.62 + 4.75 / 2) / 7.5 * 540;
    // Two values fill the upper row from left to right, and the two free cells below get the
    // placeholder.
    QCOMPARE(cells.where(QStringLiteral("待补充")).size(), 2);
    for (const QPointF& at : cells.where(QStringLiteral("待补充"))) QVERIFY(at.y() > middle);
    QVERIFY(cells.where(QStringLiteral("机会")).value(0).y() < middle);
    QVERIFY(cells.where(QStringLiteral("风险")).value(0).y() < middle);
    QVERIFY(cells.where(QStringLiteral("机会")).value(0).x() < cells.where(QStringLiteral("风险")).value(0).x());

    // The right column starts at 6.6 page units, about 475 pixels. Text starting left of that
    // belongs to the left column; text that was not drawn is reported as "none" so that the
    // failure message tells the two cases apart.
    const double split = 6.6 / 13.333 * 960;
    const auto column_of = [&](const Drawn& drawn, const QString& text) {
        const QList<QPointF> at = drawn.where(text);
        return at.isEmpty()             ? QStringLiteral("none")
               : at.first().x() < split ? QStringLiteral("L")
                                        : QStringLiteral("R");
    };
    // With an odd count the left column takes the extra value: three divide into two and one. A
    // single value goes left, and the right column shows the placeholder.
    const PptSlide three = slide_of(QStringLiteral("two_column"), numbered(3));
    const Drawn columns = record(&three);
    QCOMPARE(column_of(columns, QStringLiteral("•  要点1")), QStringLiteral("L"));
    QCOMPARE(column_of(columns, QStringLiteral("•  要点2")), QStringLiteral("L"));
    QCOMPARE(column_of(columns, QStringLiteral("•  要点3")), QStringLiteral("R"));
    const PptSlide one = slide_of(QStringLiteral("two_column"), numbered(1));
    const Drawn single = record(&one);
    QCOMPARE(column_of(single, QStringLiteral("•  要点1")), QStringLiteral("L"));
    QCOMPARE(column_of(single, QStringLiteral("•  待补充")), QStringLiteral("R"));
}

void TestSlidePreview::slide_colours_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // Three digits are doubled one by one, so abc becomes aabbcc. The word "theme" in the second
    // column means that the text is not accepted as a colour.
    QTest::newRow("three digits") << "abc"
                                  << "#aabbcc";
    QTest::newRow("hash and three") << "#abc"
                                    << "#aabbcc";
    QTest::newRow("six upper") << "#AABBCC"
                               << "#aabbcc";
    QTest::newRow("padded six") << "  a1b2c3 "
                                << "#a1b2c3";
    // QColor itself would accept this name; slide colours take hexadecimal digits only.
    QTest::newRow("a colour name") << "red"
                                   << "theme";
    QTest::newRow("empty") << ""
                           << "theme";
    QTest::newRow("not hexadecimal") << "#12345g"
                                     << "theme";
    QTest::newRow("four digits") << "#abcd"
                                 << "theme";
    // One leading hash is allowed; a second makes the text invalid.
    QTest::newRow("two hashes") << "##abc"
                                << "theme";
}

void TestSlidePreview::slide_colours() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const std::optional<QColor> read = read_slide_color(text);
    QCOMPARE(read.has_value(), expected != u"theme");
    if (read) QCOMPARE(read->name(), expected);

    // The preview paints the same colour: the background at a corner free of decoration, and the
    // title in the slide's accent colour.
    for (const QString& theme_id : {QStringLiteral("minimal_white"), QStringLiteral("dark_tech")}) {
        PptSlide slide = slide_of(QStringLiteral("title_content"), numbered(3));
        slide.background_color = text;
        // Text that is not a colour leaves the background of the current theme, so the expected
        // value has to be looked up for each theme.
        const QColor background = expected == u"theme" ? QColor(theme(theme_id).background) : QColor(expected);
        QCOMPARE(paint(slide, theme_id).pixelColor(20, 20).name(), background.name());
    }
}

void TestSlidePreview::picture_frames_data() {
    // Says which file the test prepares: "missing" writes none, "garbage" writes plain text under
    // a picture's name, and "wide" writes a red picture twice as wide as it is high.
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QString>("crop_mode");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("top_of_frame");
    QTest::addColumn<QStringList>("warnings");
    const QStringList missing_warning = {"图片 1 无法读取，将使用安全占位"};
    // The placeholder is labelled with the caption; the next row has none and falls back to the
    // slot's purpose. Both also raise the warning, as the file does not exist.
    QTest::newRow("missing file shows its caption") << "missing"
                                                    << "contain"
                                                    << "主图说明"
                                                    << "主图说明"
                                                    << "frame" << missing_warning;
    QTest::newRow("missing file without caption shows its purpose") << "missing"
                                                                    << "cover"
                                                                    << ""
                                                                    << "包袋主视觉"
                                                                    << "frame" << missing_warning;
    // The file exists, so there is no warning, but it cannot be decoded and the frame shows the
    // placeholder label all the same.
    QTest::newRow("undecodable file") << "garbage"
                                      << "cover"
                                      << ""
                                      << "包袋主视觉"
                                      << "frame" << QStringList{};
    QTest::newRow("contain keeps the whole picture") << "wide"
                                                     << "contain"
                                                     << "主图说明"
                                                     << ""
                                                     << "frame" << QStringList{};
    QTest::newRow("cover fills the frame") << "wide"
                                           << "cover"
                                           << "主图说明"
                                           << ""
                                           << "picture" << QStringList{};
    QTest::newRow("focal cover fills the frame") << "wide"
                                                 << "focal_cover"
                                                 << ""
                                                 << ""
                                                 << "picture" << QStringList{};
}

void TestSlidePreview::picture_frames() {
    QFETCH(QString, picture);
    QFETCH(QString, crop_mode);
    QFETCH(QString, caption);
    QFETCH(QString, label);
    QFETCH(QString, top_of_frame);
    QFETCH(QStringList, warnings);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("bag.jpg"));
    if (picture == u"wide") write_picture(path, QColor(200, 20, 30));
    if (picture == u"garbage") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a picture at all");
    }
    PptSlide slide = slide_of(QStringLiteral("text_left_image_right"), numbered(3));
    ImageSlot slot;
    slot.source_path = path;
    slot.crop_mode = crop_mode;
    slot.caption = caption;
    slot.purpose = QStringLiteral("包袋主视觉");
    slide.image_slots = {slot};

    const Drawn drawn = record(&slide, QStringLiteral("minimal_white"));
    if (!label.isEmpty()) QVERIFY2(drawn.texts().contains(label), qPrintable(drawn.all()));
    // An empty label means that a picture was drawn, so the purpose must not show through as
    // placeholder text.
    if (label.isEmpty()) QVERIFY2(!drawn.all().contains(QStringLiteral("包袋主视觉")), qPrintable(drawn.all()));
    QCOMPARE(slide_overflow_warnings(slide), warnings);

    // A 2:1 picture in a frame of about 1.15:1: contained, it leaves the frame's top empty.
    const QImage image = paint(slide);
    // The frame is about 403 by 349 pixels. Fitted to that width, a 2:1 picture is about 202 high,
    // which leaves some 74 pixels free above it when centred. A point 12 pixels below the top is
    // therefore red only if the picture fills the frame.
    const QColor top = image.pixelColor(IMAGE_FRAME.center().x(), IMAGE_FRAME.top() + 12);
    const QColor red(200, 20, 30);
    QCOMPARE(near(top, red), top_of_frame == u"picture");
    if (picture == u"wide") QVERIFY(near(image.pixelColor(IMAGE_FRAME.center().toPoint()), red));
}

void TestSlidePreview::overflow_warnings_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("bullets");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("warnings");
    const QString title = QStringLiteral("通勤托特包");
    QTest::newRow("fits") << "title_content" << title << numbered(3) << "" << QStringList{};
    // A cover draws neither bullets nor body, so each of them raises a warning of its own, the
    // bullets first.
    QTest::newRow("cover with a bullet and a body")
        << "cover" << title << QStringList{"甲"} << "正文"
        << QStringList{HIDDEN_CONTENT_NOTICE, "当前版式不显示正文文本；请迁移到可见区域或演讲备注"};
    QTest::newRow("section with bullets")
        << "section" << title << QStringList{"甲"} << ""
        << QStringList{"短标题 · 1 句章节说明，正文要点不会显示；请迁移到副标题、下一页或演讲备注"};
    QTest::newRow("too many bullets") << "title_content" << title << numbered(6) << ""
                                      << QStringList{"要点 6 条，超过“3–5 条要点 · 约 180 字”的可见容量"};
    // Outer blanks do not count: the text has 27 characters, but the warning speaks of 25.
    QTest::newRow("title of 25") << "title_content" << QString(25, u'标') + QStringLiteral("  ") << numbered(3) << ""
                                 << QStringList{"标题 25 字，建议不超过 24 字"};
    QTest::newRow("cover title of 30 fits") << "cover" << QString(30, u'封') << QStringList{} << "" << QStringList{};
    // Bullets and body are added up: 100 + 70 + 11 is 181, one above the limit. The last row has
    // 180 and raises nothing, so the limit itself still fits.
    QTest::newRow("text beyond the layout")
        << "matrix" << title << QStringList{QString(100, u'甲'), QString(70, u'乙')} << QString(11, u'丙')
        << QStringList{"正文约 181 字，当前版式建议不超过 180 字"};
    QTest::newRow("text at the limit") << "matrix" << title << QStringList{QString(100, u'甲'), QString(70, u'乙')}
                                       << QString(10, u'丙') << QStringList{};
}

void TestSlidePreview::overflow_warnings() {
    QFETCH(QString, layout);
    QFETCH(QString, title);
    QFETCH(QStringList, bullets);
    QFETCH(QString, body);
    QFETCH(QStringList, warnings);
    PptSlide slide = slide_of(layout, bullets, body);
    slide.title = title;
    QCOMPARE(slide_overflow_warnings(slide), warnings);
}

// With the project's theme the editor also hears of text that runs past its box at the smallest size.
void TestSlidePreview::text_past_its_box_data() {
    QTest::addColumn<QString>("theme_id");
    QTest::addColumn<QStringList>("bullets");
    QTest::addColumn<QString>("warning");
    // One point of 200 characters among four short ones. The warning counts the items that do not
    // fit, so it says 1; the next row has five points of 60 characters, and all of them fit.
    const QStringList cards = {QStringLiteral("打样"), QString(200, u'甲'), QStringLiteral("试背"),
                               QStringLiteral("修版"), QStringLiteral("量产")};
    QTest::newRow("a key point too long for its card") << "fashion_luxe" << cards << "1 项文字缩到最小字号仍超出文本框";
    QTest::newRow("key points that fit") << "fashion_luxe" << QStringList(5, QString(60, u'甲')) << "";
    // Fitting needs the theme, so without one the same long point adds no warning.
    QTest::newRow("no theme, no fit") << "" << cards << "";
}

void TestSlidePreview::text_past_its_box() {
    QFETCH(QString, theme_id);
    QFETCH(QStringList, bullets);
    QFETCH(QString, warning);
    const PptSlide slide = slide_of(QStringLiteral("key_points"), bullets);
    // The same slide may also exceed the layout's plain limits. Those warnings are taken from the
    // call without a theme, so the row names only the extra one, which must come last.
    QStringList expected = slide_overflow_warnings(slide);
    if (!warning.isEmpty()) expected << warning;
    QCOMPARE(slide_overflow_warnings(slide, theme_id), expected);
}

void TestSlidePreview::thumbnail_card_lines() {
    PptSlide slide = slide_of(QStringLiteral("comparison"), numbered(4));
    slide.title = QStringLiteral("  两种结构的取舍  ");
    slide.user_modified = true;
    SlideThumbnailCard card(slide, QStringLiteral("dark_tech"), 3, 9);
    card.resize(202, 157);
    // The card takes no mouse events itself, so clicks reach the widget beneath it.
    QVERIFY(card.testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(card.minimumHeight(), 137);
    // The recorder has the size of the card, so the whole widget is rendered as it would be on
    // screen.
    TextRecorder recorder(QSize(202, 157));
    card.render(&recorder);
    const Drawn& drawn = recorder.drawn;
    const QString all = drawn.texts().join(QString());
    QVERIFY2(all.contains(QStringLiteral("03  两种结构的取舍")), qPrintable(drawn.all()));
    QVERIFY2(all.contains(QStringLiteral("对比 · 用户修改")), qPrintable(drawn.all()));
    QVERIFY2(all.contains(QStringLiteral("03 /")), qPrintable(drawn.all()));

    // For a slide the user has not changed, the second line gives the generation status as stored
    // instead of the 用户修改 mark.
    slide.user_modified = false;
    slide.generation_status = QStringLiteral("optimized");
    SlideThumbnailCard optimized(slide, QStringLiteral("dark_tech"), 1, 1);
    optimized.resize(202, 157);
    TextRecorder second_recorder(QSize(202, 157));
    optimized.render(&second_recorder);
    const Drawn& second = second_recorder.drawn;
    QVERIFY2(second.texts().join(QString()).contains(QStringLiteral("对比 · optimized")), qPrintable(second.all()));

    // Selection changes the card's outline.
    const QColor before = optimized.grab().toImage().pixelColor(2, 80);
    optimized.set_selected(true);
    const QColor after = optimized.grab().toImage().pixelColor(2, 80);
    QVERIFY(near(after, QColor("#5d7191"), 40));
    QVERIFY(!near(before, QColor("#5d7191"), 40));
}

void TestSlidePreview::layout_gallery() {
    LayoutSelector gallery;
    QCOMPARE(gallery.objectName(), QStringLiteral("aiPptLayoutSelector"));
    QCOMPARE(gallery.count(), 14);
    QCOMPARE(gallery.theme_id(), QStringLiteral("fashion_luxe"));
    QCOMPARE(gallery.current_layout(), QStringLiteral("cover"));
    // The item shows the layout's name and capacity; the tooltip puts the intended use between
    // them.
    QCOMPARE(gallery.item(10)->text(), QStringLiteral("矩阵\n固定 4 个象限"));
    QCOMPARE(gallery.item(10)->toolTip(), QStringLiteral("矩阵\n适用：二维分类与机会定位\n容量：固定 4 个象限"));

    QSignalSpy changed(&gallery, &LayoutSelector::layout_changed);
    // An unknown theme leaves the gallery on fashion_luxe instead of raising an error as the
    // renderer does, while the layout given with it is still selected.
    gallery.populate(QStringLiteral("neon"), QStringLiteral("timeline"));
    QCOMPARE(gallery.theme_id(), QStringLiteral("fashion_luxe"));
    QCOMPARE(gallery.current_layout(), QStringLiteral("timeline"));
    // Without a layout argument the current selection is kept. Filling the list again must not
    // emit layout_changed, otherwise a theme change would look like a choice of layout.
    gallery.populate(QStringLiteral("dark_tech"));
    QCOMPARE(gallery.theme_id(), QStringLiteral("dark_tech"));
    QCOMPARE(gallery.current_layout(), QStringLiteral("timeline"));
    QCOMPARE(changed.count(), 0);

    // An unknown layout is ignored: the selection stays and nothing is emitted.
    gallery.select_layout(QStringLiteral("hero"));
    QCOMPARE(gallery.current_layout(), QStringLiteral("timeline"));
    QCOMPARE(changed.count(), 0);
    gallery.select_layout(QStringLiteral("matrix"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("matrix"));
    // Changing the row through the list itself, without select_layout, has to emit the signal as
    // well.
    gallery.setCurrentRow(0);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toString(), QStringLiteral("cover"));

    const QPixmap sample = layout_preview_pixmap(QStringLiteral("closing"));
    QCOMPARE(sample.size(), QSize(156, 88));
}

void TestSlidePreview::canvas_picture_arrives_from_the_pool() {
    QTemporaryDir dir;
    const QString path = write_picture(dir.filePath(QStringLiteral("bag.png")), QColor(200, 20, 30), {1600, 900});
    PptSlide slide = slide_of(QStringLiteral("text_left_image_right"), numbered(3));
    ImageSlot slot;
    slot.source_path = path;
    slot.crop_mode = QStringLiteral("cover");
    slide.image_slots = {slot};

    SlidePreview canvas;
    QCOMPARE(canvas.size(), QSize(768, 432));
    // Leaves a margin around a page of 960 by 540, so points computed for that canvas only need to
    // be moved by the margin, as done for centre below.
    canvas.resize(980, 560);
    canvas.set_slide(slide, QStringLiteral("minimal_white"), 0, 0);
    const QPoint centre = (IMAGE_FRAME.center() + QPointF(10, 11)).toPoint();
    const QColor surface(theme(QStringLiteral("minimal_white")).surface);
    // First paint: the frame's empty box while the pool decodes.
    QVERIFY(near(canvas.grab().toImage().pixelColor(centre), surface, 3));
    // Runs the event loop and grabs again until the picture has arrived or the wait times out.
    QTRY_VERIFY(near(canvas.grab().toImage().pixelColor(centre), QColor(200, 20, 30)));

    // The same file changed on disk is another picture.
    write_picture(path, QColor(20, 40, 220), {1600, 900});
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Two writes in quick succession can end up with the same file time. Moving it 60 seconds
    // ahead makes the change certain to show.
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    file.close();
    canvas.update();
    QTRY_VERIFY(near(canvas.grab().toImage().pixelColor(centre), QColor(20, 40, 220)));

    // A thumbnail of the same slide asks for its own size and repaints itself when it arrives.
    SlideThumbnailCard card(slide, QStringLiteral("minimal_white"), 1, 1);
    card.resize(202, 157);
    // The card is 202 wide and the page 184, which leaves 9 on either side. The height is integer
    // arithmetic: 184 * 9 / 16 gives 103, not 103.5.
    const QRectF picture(9, 8, 184, 184 * 9 / 16);
    // Scales the frame's centre from the large canvas to the card: about 677 of 960 across becomes
    // 138, and about 290 of 540 down becomes 63.
    const QPoint card_frame(int(picture.left() + IMAGE_FRAME.center().x() / 960 * picture.width()),
                            int(picture.top() + IMAGE_FRAME.center().y() / 540 * picture.height()));
    QTRY_VERIFY(near(card.grab().toImage().pixelColor(card_frame), QColor(20, 40, 220), 24));
}

// Widgets and pixmaps need a full application object, so this is not the guiless main of the other
// tests.
QTEST_MAIN(TestSlidePreview)
#include "tst_ai_ppt_preview.moc"
