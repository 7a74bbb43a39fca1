/*
 * Builds the input for the office tests: generated pictures, a one-slide deck dense with different
 * objects, and a deck of any length. The two deck builders only fill the Presentation they are
 * given; saving it is up to the caller, and package_problems then examines the saved file.
 * Pictures must exist on disk before a builder receives their paths. Positions are mostly written
 * in inches and converted to EMU, of which 914400 make an inch.
 */
#include "office_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>

#include "office/editable_pptx_export.h"
#include "office/pptx_reader.h"

namespace qimu::test {

using namespace qimu::pptx;

// Creates the parent folder when needed. A failed save ends the program through qFatal, so a
// returned path can be used without another check.
QString make_image(const QString& path, int width, int height, const char* format, QColor color) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, color);
    gradient.setColorAt(1, color.darker(250));
    // A new QImage has undefined contents. The gradient covers the full rectangle, so no stray
    // pixels reach the file.
    painter.fillRect(image.rect(), gradient);
    // Integer division would give 0 for images narrower than 50 pixels, hence the minimum of 1. A
    // width of 400 gives a pen of 8.
    painter.setPen(QPen(Qt::white, std::max(1, width / 50)));
    painter.drawEllipse(QRect(width / 4, height / 4, width / 2, height / 2));
    painter.end();
    if (!image.save(path, format)) qFatal("cannot write test image %s", qPrintable(path));
    return path;
}

void build_sample_deck(Presentation& presentation, const QString& png, const QString& jpeg) {
    presentation.set_slide_size(inches_to_emu(PPTX_WIDE_WIDTH_INCHES), inches_to_emu(PPTX_WIDE_HEIGHT_INCHES));
    presentation.core_properties().title = QStringLiteral("样品评审 Sample Review");
    presentation.core_properties().subject = QStringLiteral("栖木 AI 分析中心本地演示深度报告");
    Slide& slide = presentation.add_slide();
    slide.set_background(QStringLiteral("#F7F3EC"));

    Shape rect = slide.add_shape(ShapeGeometry::Rect,
                                 {inches_to_emu(0.5), inches_to_emu(0.5), inches_to_emu(3), inches_to_emu(1.5)});
    rect.set_name(QStringLiteral("Qimu_note_card-1_background"));
    // DrawingML counts in thousandths of a percent, so 60000 is 60 % opacity. The alpha goes
    // inside the colour element that set_fill returns.
    rect.set_fill(QStringLiteral("#E9DCC7"))
        .append(QStringLiteral("a:alpha"))
        .set_attribute(QStringLiteral("val"), 60000);
    rect.set_line(QStringLiteral("#8A6A4F"), points_to_emu(1.5));
    rect.set_line_dash(QStringLiteral("dash"));
    // Index 0 refers to no theme effect, so the shape does not pick up a shadow from the theme.
    rect.style()->child(QStringLiteral("a:effectRef"))->set_attribute(QStringLiteral("idx"), QStringLiteral("0"));

    Shape round = slide.add_shape(ShapeGeometry::RoundRect,
                                  {inches_to_emu(4), inches_to_emu(0.5), inches_to_emu(3), inches_to_emu(1.5)});
    // The adjust value is in hundred-thousandths of the shorter side: 12 % of 1.5 inches gives a
    // corner radius of 0.18 inches.
    round.set_adjust_value(QStringLiteral("adj"), 12000);
    // Given without the leading # that the other fills have, so both spellings are covered.
    round.set_fill(QStringLiteral("C9A96E"));
    round.set_no_line();
    round.set_rotation(-15);
    TextFrame round_text = round.text_frame();
    round_text.set_text(QStringLiteral("圆角 卡片"));
    // first() needs a non-empty list, so the text has to be set before its run is fetched and
    // formatted.
    Run round_run = round_text.paragraph(0).runs().first();
    apply_run_font(round_run, {.size_points = 18, .bold = true});
    round_run.set_color(QStringLiteral("#FFFFFF"));

    Shape oval = slide.add_shape(ShapeGeometry::Ellipse,
                                 {inches_to_emu(7.5), inches_to_emu(0.5), inches_to_emu(1.5), inches_to_emu(1.5)});
    oval.set_fill(QStringLiteral("#6F7D5C"));
    oval.set_line(QStringLiteral("#292724"), points_to_emu(1));

    Shape text = slide.add_text_box({inches_to_emu(0.5), inches_to_emu(2.3), inches_to_emu(6), inches_to_emu(1.6)});
    text.set_name(QStringLiteral("QimuAnalysis_SlideTitle"));
    TextFrame frame = text.text_frame();
    frame.clear();
    frame.set_word_wrap(true);
    frame.set_auto_fit(AutoFit::None);
    frame.set_margins(0, 0, 0, 0);
    frame.set_anchor(TextAnchor::Middle);
    // A cleared frame still has one paragraph, which is used here. Adding another instead would
    // leave an empty line above the title.
    Paragraph first = frame.paragraph(0);
    first.set_alignment(Alignment::Center);
    first.set_line_spacing(1.04);
    first.set_space_before_points(0);
    first.set_space_after_points(0);
    Run title = first.add_run(QStringLiteral("手袋开发评审 Handbag Review"));
    apply_run_font(title, {.size_points = 24, .bold = true, .italic = false, .underline = false});
    title.set_color(QStringLiteral("#292724"))
        .append(QStringLiteral("a:alpha"))
        .set_attribute(QStringLiteral("val"), 90000);
    title.set_letter_spacing(120);
    Paragraph second = frame.add_paragraph();
    Run link = second.add_run(QStringLiteral("来源：示例链接"));
    apply_run_font(link, {.family = QStringLiteral("Noto Sans CJK SC"), .size_points = 12, .underline = true});
    // The & in the query has to be escaped in the package's XML, so this address also covers that
    // case.
    link.set_hyperlink(QStringLiteral("https://example.com/report?id=1&lang=zh"));
    second.add_line_break();
    Run tail = second.add_run(QStringLiteral("第二行"));
    apply_run_font(tail, {.size_points = 12});

    // This helper takes its box in inches, whereas slide.add_picture below takes EMU.
    Picture contained =
        add_contained_picture(slide, png, {7, 2.3, 2.5, 1.6}, QStringLiteral("QimuAnalysis_CaseImage_0"));
    XmlElement& fix = contained.blip().insert(QStringLiteral("a:alphaModFix"));
    fix.set_attribute(QStringLiteral("amt"), 70000);
    contained.set_rotation(10);

    Picture cropped =
        slide.add_picture(jpeg, {inches_to_emu(10), inches_to_emu(2.3), inches_to_emu(2.5), inches_to_emu(1.6)});
    cropped.set_crop(0.125, 0.05, 0.125, 0.05);

    // The end lies higher than the start, 0.6 against 1.5 inches. A frame cannot have a negative
    // height, so this direction requires a vertical flip.
    Connector arrow =
        slide.add_connector(inches_to_emu(9.5), inches_to_emu(1.5), inches_to_emu(12.5), inches_to_emu(0.6));
    arrow.set_line(QStringLiteral("#30343B"), points_to_emu(2));
    arrow.line().set_attribute(QStringLiteral("cap"), QStringLiteral("rnd"));
    // DrawingML fixes the order of a line's children, with the join ahead of the arrowheads that
    // are set next.
    arrow.line().insert(QStringLiteral("a:round"));
    arrow.set_head_end(QStringLiteral("triangle"));
    arrow.set_tail_end(QStringLiteral("triangle"));

    std::vector<FreeformPoint> points;
    // 41 points trace one sine wave, with x running from 0 to 1000 and y staying between 50 and
    // 350. The cast cuts off fractions: i = 10 gives x = 250 and y = 349, because the sine is just
    // short of 1.
    for (int i = 0; i <= 40; ++i)
        points.push_back({i * 25, static_cast<qint64>(200 + 150 * std::sin(i / 40.0 * 6.283))});
    // The scale is 914400 / 100 / 3 = 3048 EMU per unit, or 300 units to the inch, so the wave is
    // about 3.33 inches wide.
    Shape stroke =
        slide.add_freeform(points, inches_to_emu(0.5), inches_to_emu(4.2), 914400 / 100.0 / 3, 914400 / 100.0 / 3);
    stroke.set_no_fill();
    stroke.set_line(QStringLiteral("#262626"), points_to_emu(3));
    stroke.line().set_attribute(QStringLiteral("cap"), QStringLiteral("rnd"));
    stroke.line().insert(QStringLiteral("a:round"));

    // A straight two-point stroke has a frame of zero height.
    Shape flat = slide.add_freeform({{0, 0}, {600, 0}}, inches_to_emu(0.5), inches_to_emu(7.1), 914400 / 100.0 / 3,
                                    914400 / 100.0 / 3);
    flat.set_no_fill();
    flat.set_line(QStringLiteral("#A95345"), points_to_emu(4));

    Table table = slide.add_table(3, 3, {inches_to_emu(5), inches_to_emu(4.3), inches_to_emu(7.5), inches_to_emu(2.7)});
    table.set_rotation(0);
    // The widths 3 + 2.25 + 2.25 add up to the 7.5 inches of the table's frame. Change them
    // together.
    table.set_column_width(0, inches_to_emu(3));
    table.set_column_width(1, inches_to_emu(2.25));
    table.set_column_width(2, inches_to_emu(2.25));
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            TableCell cell = table.cell(r, c);
            cell.set_fill(r == 0 ? QStringLiteral("#EEE5D9") : QStringLiteral("#FFFFFF"));
            // An inner edge belongs to two cells and is set from both sides, with the same colour
            // and width, so the two can't disagree.
            for (CellEdge edge : {CellEdge::Left, CellEdge::Right, CellEdge::Top, CellEdge::Bottom}) {
                cell.set_border(edge, QStringLiteral("#9D978E"), points_to_emu(1));
            }
            cell.set_anchor(TextAnchor::Middle);
            // These margins are plain EMU: 0.05 inches at the sides and 0.03 above and below.
            cell.set_margins(45720, 27432, 45720, 27432);
            TextFrame cell_text = cell.text_frame();
            cell_text.set_text(r == 0 ? QStringLiteral("表头 %1").arg(c + 1)
                                      : QStringLiteral("皮料 %1-%2").arg(r).arg(c));
            // Font and alignment follow set_text because they apply to the paragraphs and runs it
            // creates.
            for (Paragraph p : cell_text.paragraphs()) {
                p.set_alignment(Alignment::Center);
                for (Run run : p.runs()) apply_run_font(run, {.size_points = 11});
            }
        }
    }
    // Joins the lower right block of four cells. Merging last lets the loop treat all nine cells
    // alike, and the covered ones already have text of their own.
    table.merge(1, 1, 2, 2);
}

// With 0 slides only the size and title are set. An empty image list is allowed and gives a deck
// without pictures.
void build_large_deck(Presentation& presentation, int slides, const QStringList& images) {
    presentation.set_slide_size(inches_to_emu(PPTX_WIDE_WIDTH_INCHES), inches_to_emu(PPTX_WIDE_HEIGHT_INCHES));
    presentation.core_properties().title = QStringLiteral("大型样品集");
    for (int i = 0; i < slides; ++i) {
        Slide& slide = presentation.add_slide();
        Shape title =
            slide.add_text_box({inches_to_emu(0.6), inches_to_emu(0.3), inches_to_emu(12), inches_to_emu(0.6)});
        title.text_frame().set_text(QStringLiteral("第 %1 页 · 样品").arg(i + 1));
        Run run = title.text_frame().paragraph(0).runs().first();
        apply_run_font(run, {.size_points = 22, .bold = true});
        Shape card = slide.add_shape(ShapeGeometry::RoundRect,
                                     {inches_to_emu(0.6), inches_to_emu(1.2), inches_to_emu(5), inches_to_emu(5)});
        card.set_fill(QStringLiteral("#EEE5D9"));
        if (i % 2 == 0 && !images.isEmpty()) {
            // i / 2 counts the pictures placed so far, so with two images slides 0, 2 and 4 get
            // images 0, 1 and 0. Using i directly would pick image 0 every time, as i is even
            // here.
            add_contained_picture(slide, images[(i / 2) % images.size()], {6.2, 1.2, 6.5, 5.5},
                                  QStringLiteral("Picture_%1").arg(i));
        }
    }
}

// Reads the package back from disk, so the presentation must have been saved to this path first.
QStringList package_problems(const QString& path) { return PptxReader(path).structural_problems(); }

}  // namespace qimu::test
