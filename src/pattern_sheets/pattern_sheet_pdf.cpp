/*
 * Draws a pattern sheet as landscape pages, reports what will not print whole, and writes the
 * pages to a PDF. paint_page fits fixed page coordinates into the target and hands over to the
 * first page or a continuation page; both place boxes on the page and send text through cell and
 * draw_text. draw_text returns whether the text fitted. layout_warnings paints the same pages into
 * a throwaway picture to collect those answers, so warnings and print share one set of
 * measurements. export_pdf refuses a sheet whose images leave their area, then paints the pages
 * into a temporary file that is committed last.
 */
#include "pattern_sheets/pattern_sheet_pdf.h"

#include <algorithm>
#include <cmath>

#include <QDir>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPicture>
#include <QRegularExpression>
#include <QTextLayout>
#include <QTransform>

#include "core/atomic_file.h"
#include "core/composed_text.h"
#include "core/image_codec.h"
#include "core/pdf_document.h"

namespace qimu {
namespace {

// Turns a value into an empty string for a blank form. draw_text counts empty text as fitting, so
// a blank form reports no overflow either.
QString shown(const QString& text, bool show_values) { return show_values ? text : QString(); }

// One material field on the first page. x1 and x2 are grid edges rather than a position and a
// width, and field is the key handed to PatternSheetMaterial::field.
struct MaterialColumn {
    QString label;
    QString field;
    int x1;
    int x2;
};

// The columns cover grid edges 1 to 12 without a gap; column 0 is left for row labels. The
// hardware column spans two grid columns, 8 to 10. paint_reference_materials also indexes this
// list by material number, so its order decides where prices and positions land.
const QList<MaterialColumn>& reference_material_columns() {
    static const QList<MaterialColumn> columns = {
        {QStringLiteral("主皮编号"), QStringLiteral("main_leather_no"), 1, 2},
        {QStringLiteral("主皮颜色"), QStringLiteral("main_leather_color"), 2, 3},
        {QStringLiteral("配料编号"), QStringLiteral("trim_no"), 3, 4},
        {QStringLiteral("配料颜色"), QStringLiteral("trim_color"), 4, 5},
        {QStringLiteral("内里"), QStringLiteral("lining"), 5, 6},
        {QStringLiteral("车线"), QStringLiteral("thread"), 6, 7},
        {QStringLiteral("油边"), QStringLiteral("edge_paint"), 7, 8},
        {QStringLiteral("五金颜色&编号"), QStringLiteral("hardware"), 8, 10},
        {QStringLiteral("拉链"), QStringLiteral("zipper"), 10, 11},
        {QStringLiteral("数量"), QStringLiteral("quantity"), 11, 12},
    };
    return columns;
}

// One column of the continuation table; the weight is a share of the table width, not a size in
// page units.
struct TableColumn {
    QString label;
    QString field;  // empty: the running number
    double weight;
};

// The weights add up to 12.78, so in a table 2870 wide the first column gets 2870 * 0.65 / 12.78,
// about 146 units. Changing one weight moves the other columns too. The last entry is the one
// paint_material_table fills yellow, whatever it holds.
const QList<TableColumn>& continuation_columns() {
    static const QList<TableColumn> columns = {
        {QStringLiteral("序号"), QString(), 0.65},
        {QStringLiteral("部位"), QStringLiteral("position"), 1.05},
        {QStringLiteral("主皮编号"), QStringLiteral("main_leather_no"), 1.1},
        {QStringLiteral("主皮颜色"), QStringLiteral("main_leather_color"), 1.05},
        {QStringLiteral("配料编号"), QStringLiteral("trim_no"), 1.1},
        {QStringLiteral("配料颜色"), QStringLiteral("trim_color"), 1.05},
        {QStringLiteral("内里"), QStringLiteral("lining"), 0.92},
        {QStringLiteral("车线"), QStringLiteral("thread"), 0.78},
        {QStringLiteral("油边"), QStringLiteral("edge_paint"), 0.78},
        {QStringLiteral("五金颜色&编号"), QStringLiteral("hardware"), 1.4},
        {QStringLiteral("拉链"), QStringLiteral("zipper"), 0.88},
        {QStringLiteral("数量"), QStringLiteral("quantity"), 0.7},
        {QStringLiteral("材料价格\n（工厂填写）"), QStringLiteral("material_price"), 1.32},
    };
    return columns;
}

// A header label with the sheet member that supplies its value. The pointer to member lets one
// loop print all the pairs; highlighted colours the label cell only, not the value.
struct HeaderPair {
    QString label;
    QString PatternSheet::*field;
    bool highlighted;
};

// The smallest text size on the sheet; below it a factory cannot read the print.
constexpr int SMALLEST_TEXT_SIZE = 12;

// One laid-out line: its text without trailing blanks, its width as drawn, and where it begins.
// The start offset lets draw_text go back to the uncut text when it has to shorten the last line.
struct TextLine {
    QString text;
    double width;
    qsizetype start;  // in the flowing text
};

// The text with its line breaks as the layout takes them.
QString flowing_text(const QString& text) {
    QString flowing = text;
    // The pair goes first: replaced one character at a time, "\r\n" would become two separators
    // and leave an empty line between the two texts.
    flowing.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    flowing.replace(u'\n', QChar::LineSeparator);
    flowing.replace(u'\r', QChar::LineSeparator);
    return flowing;
}

// The text's lines in `font`: broken only where the text breaks, or, wrapping, also where a
// reader would break them (between ideographs, after a hyphen or a blank) and, for a run too
// long for the width (a long code), between any two characters.
QList<TextLine> text_lines(const QFont& font, const QString& text, double width, bool wrap) {
    const QString flowing = flowing_text(text);
    QTextLayout layout(flowing, font);
    QTextOption option;
    // ManualWrap breaks only at the line separators that flowing_text puts in; QTextLayout does
    // not treat a plain newline as a break.
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::ManualWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Without wrapping the width is effectively unlimited, so a line keeps its natural length
        // and the caller can tell how far it exceeds the box.
        line.setLineWidth(wrap ? width : 1e9);
    }
    layout.endLayout();
    const QFontMetricsF metrics(font);
    QList<TextLine> lines;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // The separator and trailing blanks belong to the layout line but would push centred and
        // right-aligned text to the left if they were measured.
        QString piece = flowing.mid(line.textStart(), line.textLength());
        while (!piece.isEmpty() && (piece.back() == QChar::LineSeparator || piece.back().isSpace())) piece.chop(1);
        // Measured as it is drawn, one run of text from its start point.
        lines.append({piece, metrics.horizontalAdvance(piece), line.textStart()});
    }
    return lines;
}

// True when the line count times the line spacing fits the height and no line is wider than the
// box. An empty list passes the width test.
bool lines_fit(const QList<TextLine>& lines, const QFont& font, const QSizeF& box) {
    // Absorbs floating-point rounding, so text that exactly fills the box is not shrunk or cut.
    // draw_text uses the same 0.01 when it counts the lines there is room for.
    constexpr double slack = 0.01;
    if (lines.size() * QFontMetricsF(font).lineSpacing() > box.height() + slack) return false;
    return std::all_of(lines.cbegin(), lines.cend(),
                       [&box](const TextLine& line) { return line.width <= box.width() + slack; });
}

}  // namespace

// ---- layout ----

std::vector<double> PatternSheetReferenceLayout::edges(const std::vector<double>& weights, double start,
                                                       double length) {
    // Returns one more edge than there are weights. Weights 1 and 3 from start 50 over length 200
    // give 50, 100 and 250. The weights must not add up to zero.
    double total_weight = 0;
    for (double w : weights) total_weight += w;
    std::vector<double> out{start};
    double running = start;
    for (double w : weights) {
        running += length * w / total_weight;
        out.push_back(running);
    }
    // Sets the last edge exactly, since the running sum may drift by rounding and the outer frame
    // would then miss the margin.
    out.back() = start + length;
    return out;
}

// The edges are computed from left_, top_, width_ and height_, so these must be declared before
// x_edges_ and y_edges_ in the class; members are initialised in declaration order, not in the
// order written here.
PatternSheetReferenceLayout::PatternSheetReferenceLayout()
    : left_(PATTERN_SHEET_MARGIN),
      top_(PATTERN_SHEET_MARGIN),
      width_(PATTERN_SHEET_PAGE_WIDTH - 2 * PATTERN_SHEET_MARGIN),
      height_(PATTERN_SHEET_PAGE_HEIGHT - 2 * PATTERN_SHEET_MARGIN),
      x_edges_(edges(REFERENCE_COLUMN_WEIGHTS, left_, width_)),
      y_edges_(edges(REFERENCE_ROW_WEIGHTS, top_, height_)) {}

// Takes grid edges, not cell counts: rect(0, 3, 1, 4) is the first column of the fourth row. An
// index beyond the grid is clamped to the nearest outer edge, so a wrong index gives a thin or
// empty rectangle rather than a read out of bounds.
QRectF PatternSheetReferenceLayout::rect(int x1, int y1, int x2, int y2) const {
    const auto at = [](const std::vector<double>& e, int i) {
        return e[static_cast<std::size_t>(std::clamp<int>(i, 0, static_cast<int>(e.size()) - 1))];
    };
    return QRectF(QPointF(at(x_edges_, x1), at(y_edges_, y1)), QPointF(at(x_edges_, x2), at(y_edges_, y2)));
}

// Built during static initialisation, so static initialisers in other source files must not read
// it: the order between files is not fixed.
const PatternSheetReferenceLayout REFERENCE_LAYOUT;

// The width is in page units and scales with the painter, so lines keep their proportion to the
// text at any output size. Square caps and mitred joins close the corners of the boxes.
QPen pattern_sheet_pen(double width, const QColor& colour) {
    QPen pen(colour, width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    return pen;
}

// ---- renderer ----

PatternSheetRenderer::PatternSheetRenderer(QString font_family, std::optional<QString> asset_root)
    : font_family_(std::move(font_family)), asset_root_(std::move(asset_root)) {}

// The size is in pixels of the page's own coordinates, not points, so it scales with the page.
// Fractions are dropped and anything below 1 becomes 1, because Qt rejects a pixel size of zero or
// less.
QFont PatternSheetRenderer::font(double size, bool bold) const {
    QFont f(font_family_);
    f.setPixelSize(std::max(1, static_cast<int>(size)));
    f.setBold(bold);
    // The same advance widths on screen, in the preview and in the PDF: the shrink-to-fit rule
    // and the layout warnings measure with them.
    f.setHintingPreference(QFont::PreferNoHinting);
    // Latin runs shaped through the CJK face pick alternate digit glyphs that have no character
    // of their own, and the PDF's text layer then loses them ("D-2026" reads back as "D-").
    // Neither Latin nor Han text needs shaping, and the plain glyphs look the same; a letter typed
    // with a combining mark is drawn composed (see composed_text()).
    f.setStyleStrategy(QFont::PreferNoShaping);
    return f;
}

// Draws text inside a box and returns whether all of it was shown. With wrap off, the text is
// first shrunk on its own lines and then wrapped at falling sizes; with wrap on, it keeps the
// given size and is cut if it is too long. The painter's font and pen stay changed afterwards.
bool PatternSheetRenderer::draw_text(QPainter& painter, const QRectF& rect, const QString& typed, double size,
                                     Qt::Alignment alignment, bool bold, const QColor& colour, bool wrap) const {
    if (typed.isEmpty()) return true;
    // Measuring, cutting and drawing below all use this composed form; the start offsets in the
    // lines count its characters, not those of the typed text.
    const QString text = composed_text(typed);
    // Padding of 10 at the sides and 5 above and below: a cell of 200 by 60 leaves 180 by 50 for
    // text.
    const QRectF inner = rect.adjusted(10, 5, -10, -5);
    const QSizeF box(std::max(1.0, inner.width()), std::max(0.0, inner.height()));
    QFont f = font(size, bold);
    QList<TextLine> lines;
    bool fits = false;
    if (!wrap) {
        // One line, shrunk in proportion to its excess, down to the smallest size.
        lines = text_lines(f, text, box.width(), false);
        double widest = 0;
        for (const TextLine& line : lines) widest = std::max(widest, line.width);
        if (widest > box.width()) {
            f = font(std::max(SMALLEST_TEXT_SIZE, static_cast<int>(size * box.width() / widest)), bold);
            lines = text_lines(f, text, box.width(), false);
        }
        // Checks the height as well as the width, so a value with its own line breaks can fail
        // here even when no line is too wide.
        fits = lines_fit(lines, f, box);
        // Still too wide: the value wraps inside its cell, at the largest size that holds it.
        for (int px = static_cast<int>(size); !fits && px >= SMALLEST_TEXT_SIZE; --px) {
            // Starts again from the requested size, not the shrunk one, because two lines at a
            // larger size may fit where one line did not. A size of 20 tries 20, 19 and so on down
            // to 12; if none fits, the lines of the size 12 attempt go on to be cut.
            f = font(px, bold);
            lines = text_lines(f, text, box.width(), true);
            fits = lines_fit(lines, f, box);
        }
    } else {
        lines = text_lines(f, text, box.width(), true);
        fits = lines_fit(lines, f, box);
    }

    const QFontMetricsF metrics(f);
    const double spacing = metrics.lineSpacing();
    if (!fits) {
        // Whole lines only, the last one cut short with an ellipsis: nothing is drawn half, and
        // the text a reader copies from the PDF is the text printed.
        const int room = static_cast<int>(std::floor((box.height() + 0.01) / spacing));
        QList<TextLine> kept = lines.mid(0, std::max(0, room));
        if (!kept.isEmpty()) {
            // Takes everything from the start of the last kept line to the end of the text, not
            // just that line, so the ellipsis falls as far right as the box allows. Later line
            // breaks become blanks because this is drawn as one line.
            QString rest = flowing_text(text).mid(kept.last().start);
            rest.replace(QChar::LineSeparator, u' ');
            // The ellipsis is added before eliding so that it also appears when the remaining text
            // would fit without being cut. The loop below then removes characters in front of it
            // until the line fits or only one character is left.
            QString last = metrics.elidedText(rest + QChar(0x2026), Qt::ElideRight, box.width());
            if (!last.endsWith(QChar(0x2026))) last += QChar(0x2026);
            while (last.size() > 1 && metrics.horizontalAdvance(last) > box.width()) last.remove(last.size() - 2, 1);
            kept.last() = {last, metrics.horizontalAdvance(last), kept.last().start};
        }
        lines = kept;
    }

    painter.setFont(f);
    painter.setPen(colour);
    const double block = lines.size() * spacing;
    // The block is centred unless a top or bottom flag says otherwise. Cut text has been reduced
    // to the lines there is room for, so the block stays inside the padding.
    double top = inner.top() + (inner.height() - block) / 2;
    if (alignment & Qt::AlignTop) top = inner.top();
    if (alignment & Qt::AlignBottom) top = inner.bottom() - block;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Each line is placed by its own width, so the lines of a centred text are centred one by
        // one.
        double x = inner.left() + (inner.width() - lines[i].width) / 2;
        if (alignment & Qt::AlignLeft) x = inner.left();
        if (alignment & Qt::AlignRight) x = inner.right() - lines[i].width;
        // drawText with a point expects the baseline, hence the ascent added to the top of the
        // line.
        painter.drawText(QPointF(x, top + i * spacing + metrics.ascent()), lines[i].text);
    }
    return fits;
}

// Paints a box with its border and text, and passes on draw_text's answer. Empty text gives true,
// so an empty cell is never reported as overflowing.
bool PatternSheetRenderer::cell(QPainter& painter, const QRectF& rect, const QString& text, const QColor& fill,
                                double size, bool bold, Qt::Alignment alignment, bool wrap) const {
    painter.fillRect(rect, fill);
    painter.setPen(pattern_sheet_pen());
    painter.setBrush(Qt::NoBrush);
    // Drawn after the fill, because the line is centred on the edge of the rectangle and the fill
    // would cover its inner half. Neighbouring cells share that edge.
    painter.drawRect(rect);
    return draw_text(painter, rect, text, size, alignment, bold, PATTERN_SHEET_INK, wrap);
}

// Paints one page, centred and as large as the target allows without distortion. Painter state is
// saved and restored, so the caller's transform and pen survive.
void PatternSheetRenderer::paint_page(QPainter& painter, const QRectF& target, const PatternSheet& sheet,
                                      int page_index, bool show_values) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    // The smaller of the two ratios keeps the whole page visible. The spare space in the other
    // direction is split evenly: 40 spare units across become 20 on each side.
    const double scale =
        std::min(target.width() / PATTERN_SHEET_PAGE_WIDTH, target.height() / PATTERN_SHEET_PAGE_HEIGHT);
    painter.translate(target.left() + (target.width() - PATTERN_SHEET_PAGE_WIDTH * scale) / 2,
                      target.top() + (target.height() - PATTERN_SHEET_PAGE_HEIGHT * scale) / 2);
    painter.scale(scale, scale);
    painter.fillRect(QRectF(0, 0, PATTERN_SHEET_PAGE_WIDTH, PATTERN_SHEET_PAGE_HEIGHT), PATTERN_SHEET_PAPER);
    if (page_index <= 0) {
        paint_first_page(painter, sheet, show_values);
    } else {
        // show_values has no effect here: continuation pages print their values even when the
        // first page is painted as a blank form.
        paint_continuation_page(painter, sheet, page_index);
    }
    painter.restore();
}

// Fills the 12 by 19 grid from the top: title, two header rows, theme row, requirements, picture
// area and materials. Where unfit is given, the names of values that did not fit are appended to
// it; painting for output passes none.
void PatternSheetRenderer::paint_first_page(QPainter& painter, const PatternSheet& sheet, bool show_values,
                                            QStringList* unfit) const {
    const auto& L = REFERENCE_LAYOUT;
    const Qt::Alignment centre = Qt::AlignCenter;
    const auto note = [unfit](bool fitted, const QString& name) {
        if (!fitted && unfit) unfit->append(name);
    };

    // One yellow band runs under both title and factory. The two texts are then drawn on it
    // without cells of their own, so no border separates them.
    cell(painter, L.rect(0, 0, 12, 1), QString(), PATTERN_SHEET_YELLOW);
    note(draw_text(painter, L.rect(0, 0, 10, 1), shown(sheet.title, show_values), 38, centre, true),
         QStringLiteral("标题"));
    if (show_values) {
        // Dashes stand in for a missing factory on a filled sheet; the blank form prints only the
        // label, set to the left, with the rest of the space empty.
        const QString factory = sheet.factory.isEmpty() ? QStringLiteral("----------") : sheet.factory;
        note(draw_text(painter, L.rect(10, 0, 12, 1), QStringLiteral("工厂：") + factory, 27, centre, true),
             QStringLiteral("工厂"));
    } else {
        draw_text(painter, L.rect(10, 0, 12, 1), QStringLiteral("工厂："), 27, Qt::AlignLeft | Qt::AlignVCenter, true);
    }

    const QList<QList<HeaderPair>> rows = {
        {{QStringLiteral("设计师"), &PatternSheet::designer, false},
         {QStringLiteral("包型"), &PatternSheet::bag_type, false},
         {QStringLiteral("设计编号"), &PatternSheet::design_no, false},
         {QStringLiteral("纸格款号"), &PatternSheet::pattern_no, false},
         {QStringLiteral("月份"), &PatternSheet::month, false},
         {QStringLiteral("开单时间"), &PatternSheet::open_date, true}},
        {{QStringLiteral("制作负责"), &PatternSheet::production_owner, false},
         {QStringLiteral("版师"), &PatternSheet::pattern_maker, false},
         {QStringLiteral("季节系列"), &PatternSheet::season_series, false},
         {QStringLiteral("研发目标"), &PatternSheet::development_goal, true},
         {QStringLiteral("工厂预估成本"), &PatternSheet::factory_estimated_cost, true},
         {QStringLiteral("出版时间"), &PatternSheet::publish_date, true}},
    };
    for (int r = 0; r < rows.size(); ++r) {
        const int row = 1 + r;
        for (int i = 0; i < rows[r].size(); ++i) {
            const HeaderPair& pair = rows[r][i];
            // Pair i takes grid columns 2i for the label and 2i + 1 for the value, so the six
            // pairs fill the 12 columns exactly; the last pair ends at edge 12. A seventh would be
            // clamped onto the right edge.
            cell(painter, L.rect(2 * i, row, 2 * i + 1, row + 1), pair.label,
                 pair.highlighted ? PATTERN_SHEET_YELLOW : PATTERN_SHEET_PAPER, 21, true, centre, false);
            note(cell(painter, L.rect(2 * i + 1, row, 2 * i + 2, row + 1), shown(sheet.*pair.field, show_values),
                      PATTERN_SHEET_PAPER, 21, false, centre, false),
                 pair.label);
        }
    }

    cell(painter, L.rect(0, 3, 1, 4), QStringLiteral("主题"), PATTERN_SHEET_PAPER, 22, true, centre, false);
    note(cell(painter, L.rect(1, 3, 6, 4), shown(sheet.theme, show_values), PATTERN_SHEET_PAPER, 24, false, centre,
              false),
         QStringLiteral("主题"));
    cell(painter, L.rect(6, 3, 7, 4), QStringLiteral("场景"), PATTERN_SHEET_PAPER, 22, true, centre, false);
    note(cell(painter, L.rect(7, 3, 10, 4), shown(sheet.scene, show_values), PATTERN_SHEET_PAPER, 24, false, centre,
              false),
         QStringLiteral("场景"));
    cell(painter, L.rect(10, 3, 11, 4), QStringLiteral("商品层级"), PATTERN_SHEET_PAPER, 22, true, centre, false);
    note(cell(painter, L.rect(11, 3, 12, 4), shown(sheet.product_level, show_values), PATTERN_SHEET_PAPER, 24, false,
              centre, false),
         QStringLiteral("商品层级"));

    cell(painter, L.rect(0, 4, 6, 5), QStringLiteral("制作要求"), PATTERN_SHEET_PAPER, 23, true, centre, false);
    for (int n = 1; n <= DEFAULT_REQUIREMENT_COUNT; ++n) {
        const int r = 4 + n;
        // Requirement n sits in row 4 + n and at index n - 1. A sheet with fewer requirements
        // still gets its numbered empty rows; entries beyond the default count are not printed.
        const QString text = n - 1 < sheet.requirements.size() ? sheet.requirements[n - 1] : QString();
        cell(painter, L.rect(0, r, 1, r + 1), QString::number(n), PATTERN_SHEET_PAPER, 22, false, centre, false);
        // The result is not noted: requirement text wraps at a fixed size and is cut if too long,
        // and layout_warnings measures these rows separately.
        cell(painter, L.rect(1, r, 6, r + 1), shown(text, show_values), PATTERN_SHEET_PAPER, 22, false,
             Qt::AlignLeft | Qt::AlignVCenter, true);
    }

    // The picture area is filled before the pictures are drawn; in the other order its fill would
    // cover them.
    cell(painter, L.requirement_blank_rect());
    if (show_values && !sheet.images.isEmpty()) paint_product_images(painter, sheet);

    paint_reference_materials(painter, sheet, show_values, unfit);

    // The frame comes last so that no cell fill or thin border lies over it. The pen must be set
    // here because draw_text leaves its text colour pen behind.
    painter.setPen(pattern_sheet_pen(4.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(L.rect(0, 0, 12, 19));
}

// Paints the material block from grid row 12 down: column labels, the row marked as materials,
// prices, positions, and then one row for each material on this page. unfit collects names made of
// the row number and the field label.
void PatternSheetRenderer::paint_reference_materials(QPainter& painter, const PatternSheet& sheet, bool show_values,
                                                     QStringList* unfit) const {
    const auto& L = REFERENCE_LAYOUT;
    const auto& columns = reference_material_columns();
    const Qt::Alignment centre = Qt::AlignCenter;
    const auto note = [unfit](bool fitted, int row, const QString& name) {
        if (!fitted && unfit) unfit->append(QStringLiteral("材料 %1 %2").arg(row).arg(name));
    };

    cell(painter, L.rect(0, 12, 1, 13));
    for (const auto& c : columns) {
        cell(painter, L.rect(c.x1, 12, c.x2, 13), c.label, PATTERN_SHEET_PAPER, 20, true, centre, false);
    }
    cell(painter, L.rect(0, 13, 1, 14));
    for (const auto& c : columns) cell(painter, L.rect(c.x1, 13, c.x2, 14));
    draw_text(painter, L.rect(0, 13, 1, 14), QStringLiteral("材料"), 22, centre, true);

    cell(painter, L.rect(0, 14, 1, 15), QStringLiteral("材料价格（工厂填写）"), PATTERN_SHEET_YELLOW, 18, true, centre,
         false);
    cell(painter, L.rect(0, 15, 1, 16), QStringLiteral("部位"), PATTERN_SHEET_PAPER, 22, true, centre, false);
    for (const auto& c : columns) {
        cell(painter, L.rect(c.x1, 14, c.x2, 15));
        cell(painter, L.rect(c.x1, 15, c.x2, 16));
    }

    // Missing materials are replaced by an empty one, so the page has the same number of rows
    // whatever the sheet holds.
    for (int i = 0; i < FIRST_PAGE_MATERIAL_ROWS; ++i) {
        const PatternSheetMaterial row = i < sheet.materials.size() ? sheet.materials[i] : PatternSheetMaterial();
        // Price and position have no column of their own here. They are written across rows 14 and
        // 15, those of material i under column i, so the first material's price stands under the
        // first column. This needs at least as many columns as first-page rows.
        const MaterialColumn& under = columns[i];
        note(draw_text(painter, L.rect(under.x1, 14, under.x2, 15), shown(row.material_price, show_values), 18, centre),
             i + 1, QStringLiteral("材料价格"));
        note(draw_text(painter, L.rect(under.x1, 15, under.x2, 16), shown(row.position, show_values), 20, centre), i + 1,
             QStringLiteral("部位"));
        // The material's other fields go in a row of their own below, starting at grid row 16.
        const int r = 16 + i;
        cell(painter, L.rect(0, r, 1, r + 1), QString::number(i + 1), PATTERN_SHEET_PAPER, 22, false, centre, false);
        for (const auto& c : columns) {
            note(cell(painter, L.rect(c.x1, r, c.x2, r + 1), shown(row.field(c.field), show_values),
                      PATTERN_SHEET_PAPER, 20, false, centre, false),
                 i + 1, c.label);
        }
    }
}

// Draws the pictures from back to front inside the blank area. A picture that cannot be located or
// decoded is skipped, and the others are still drawn.
void PatternSheetRenderer::paint_product_images(QPainter& painter, const PatternSheet& sheet) const {
    painter.save();
    // Keeps pictures 4 units inside the area so they cannot cover its border. IntersectClip
    // narrows a clip the caller has set instead of replacing it.
    painter.setClipRect(REFERENCE_LAYOUT.requirement_blank_rect().adjusted(4, 4, -4, -4), Qt::IntersectClip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);

    QList<PatternSheetImage> ordered = sheet.images;
    // Lower z_index is drawn first and so lies underneath; equal ones go by creation time. The
    // stable sort keeps list order when both are equal, so overlapping pictures do not swap
    // between runs.
    std::stable_sort(ordered.begin(), ordered.end(), [](const PatternSheetImage& a, const PatternSheetImage& b) {
        if (a.z_index != b.z_index) return a.z_index < b.z_index;
        return a.created_at < b.created_at;
    });
    for (const PatternSheetImage& image : ordered) {
        const std::optional<QString> path = resolve_asset(image.asset_path);
        if (!path || !QFileInfo(*path).isFile()) continue;
        const QRectF box = product_image_rect(image);
        QImage picture;
        if (pictures_at_device_size_) {
            // The box as it lands on the device, before the turn, bounds the decode.
            QSizeF device = painter.deviceTransform().mapRect(box).size();
            // The decode happens before the turn, so a quarter turn swaps the bounds: a box
            // covering 300 by 200 device pixels with rotation 90 is decoded to fit 200 by 300.
            if (image.rotation == 90 || image.rotation == 270) device.transpose();
            const QSize fit(std::max(1, int(std::ceil(device.width()))), std::max(1, int(std::ceil(device.height()))));
            try {
                picture = decode_image(*path, fit);
            } catch (const std::exception&) {
                continue;
            }
        } else {
            // Full size and upright: the print must show a phone photo the way the editor does.
            try {
                picture = decode_image(*path);
            } catch (const std::exception&) {
                continue;
            }
        }
        if (picture.isNull()) continue;
        if (image.rotation != 0) {
            // Turned before the ratio is taken, since a quarter turn changes a portrait picture
            // into a landscape one and the fit must use the final shape.
            picture = picture.transformed(QTransform().rotate(image.rotation), Qt::SmoothTransformation);
        }
        const double picture_ratio = static_cast<double>(picture.width()) / std::max(1, picture.height());
        const double box_ratio = box.width() / std::max(1.0, box.height());
        double w = 0;
        double h = 0;
        // Fits the whole picture without cropping. In a box of 400 by 300, a picture of 800 by 400
        // has ratio 2 against 1.33, so it takes the full width and height 400 / 2 = 200. Centring
        // then leaves 50 free above and below.
        if (picture_ratio > box_ratio) {
            w = box.width();
            h = w / picture_ratio;
        } else {
            h = box.height();
            w = h * picture_ratio;
        }
        const QRectF target(box.center().x() - w / 2, box.center().y() - h / 2, w, h);
        painter.drawImage(target, picture);
    }
    painter.restore();
}

// Prints one page of further materials below a repeated title; page_index counts from 1 here. The
// title wraps at a fixed size instead of shrinking.
void PatternSheetRenderer::paint_continuation_page(QPainter& painter, const PatternSheet& sheet, int page_index,
                                                   QStringList* unfit) const {
    if (!cell(painter, QRectF(50, 50, 2870, 160), sheet.title + QStringLiteral(" · 材料续表"), PATTERN_SHEET_YELLOW, 45,
              true, Qt::AlignCenter, true) &&
        unfit) {
        unfit->append(QStringLiteral("标题"));
    }
    // Index of the first material on this page: page 1 starts right after the first-page rows, and
    // each later page starts one full page of rows further on. The table receives first + 1
    // because printed numbers start at 1.
    const int first = FIRST_PAGE_MATERIAL_ROWS + (page_index - 1) * CONTINUATION_PAGE_MATERIAL_ROWS;
    QList<PatternSheetMaterial> rows;
    for (int i = first; i < first + CONTINUATION_PAGE_MATERIAL_ROWS && i < sheet.materials.size(); ++i) {
        rows.append(sheet.materials[i]);
    }
    // The table begins at 210, where the title band ends: 50 plus its height of 160.
    paint_material_table(painter, QRectF(PATTERN_SHEET_MARGIN, 210, 2870, 1800), rows, first + 1, unfit);
}

// Draws a full page of rows even if fewer materials are given; the empty rows are still numbered.
// Rows are numbered from first_number, so numbering carries on from the page before.
void PatternSheetRenderer::paint_material_table(QPainter& painter, const QRectF& rect,
                                                const QList<PatternSheetMaterial>& rows, int first_number,
                                                QStringList* unfit) const {
    const auto& columns = continuation_columns();
    double total = 0;
    for (const auto& c : columns) total += c.weight;
    std::vector<double> xs{rect.left()};
    for (const auto& c : columns) xs.push_back(xs.back() + rect.width() * c.weight / total);
    // Pins the right border to the rectangle, so rounding in the running sum cannot leave the
    // table narrower or wider than the title band.
    xs.back() = rect.right();

    const double header_height = 100;
    // Divides the height left under the header by the fixed row count, so rows keep their height
    // on a partly filled page.
    const double row_height = (rect.height() - header_height) / CONTINUATION_PAGE_MATERIAL_ROWS;
    for (int c = 0; c < columns.size(); ++c) {
        const QRectF r(QPointF(xs[c], rect.top()), QPointF(xs[c + 1], rect.top() + header_height));
        cell(painter, r, columns[c].label, c == columns.size() - 1 ? PATTERN_SHEET_YELLOW : PATTERN_SHEET_PAPER, 23,
             true, Qt::AlignCenter, true);
    }
    for (int i = 0; i < CONTINUATION_PAGE_MATERIAL_ROWS; ++i) {
        const double top = rect.top() + header_height + i * row_height;
        const PatternSheetMaterial row = i < rows.size() ? rows[i] : PatternSheetMaterial();
        for (int c = 0; c < columns.size(); ++c) {
            const QRectF r(QPointF(xs[c], top), QPointF(xs[c + 1], top + row_height));
            const QString text =
                columns[c].field.isEmpty() ? QString::number(first_number + i) : row.field(columns[c].field);
            // Only rows that hold a material are reported; a running number in an empty row is no
            // lost content.
            if (!cell(painter, r, text, PATTERN_SHEET_PAPER, 23, false, Qt::AlignCenter, true) && unfit &&
                i < rows.size()) {
                // The header's own line break is not part of the name.
                const QString name = columns[c].label.section(u'\n', 0, 0);
                unfit->append(QStringLiteral("材料 %1 %2").arg(first_number + i).arg(name));
            }
        }
    }
}

// Rounds up to whole continuation pages. With no extra materials the division gives 0 and the
// sheet has one page; a single extra row already adds a second, and a further page comes only when
// one more row than a full page is needed.
int PatternSheetRenderer::page_count(const PatternSheet& sheet) const {
    const int extra = std::max<int>(0, static_cast<int>(sheet.materials.size()) - FIRST_PAGE_MATERIAL_ROWS);
    return 1 + (extra + CONTINUATION_PAGE_MATERIAL_ROWS - 1) / CONTINUATION_PAGE_MATERIAL_ROWS;
}

// Collects messages for the user in a fixed order: cut values, long requirements, images outside
// their area, too many images. Except for the image positions, none of these stops export_pdf.
QStringList PatternSheetRenderer::layout_warnings(const PatternSheet& sheet) const {
    QStringList warnings;
    // The values that do not fit their cells even wrapped at the smallest size, found by painting
    // the pages as the print does (without the pictures, which have no text).
    PatternSheet bare = sheet;
    // Works on a copy without images, so checking a sheet does not read or decode any picture
    // files.
    bare.images.clear();
    QStringList unfit;
    {
        QPicture scratch;
        QPainter painter(&scratch);
        // Calls the page painters directly instead of paint_page, which does not pass on an unfit
        // list. The checks run in unscaled page units, as the fitting rules do.
        paint_first_page(painter, bare, true, &unfit);
        for (int page = 1; page < page_count(bare); ++page) paint_continuation_page(painter, bare, page, &unfit);
    }
    // A title that is too long is noted again on continuation pages and should give a single
    // warning.
    unfit.removeDuplicates();
    for (const QString& name : unfit) warnings.append(name + QStringLiteral(" 内容过多，打印时无法完整显示"));
    // The row of the first requirement stands for the others, so this relies on the requirement
    // rows being equally high.
    const QRectF row = REFERENCE_LAYOUT.rect(1, 5, 6, 6);
    const QFontMetricsF metrics(font(24, false));
    // The measure is stricter than the drawing: size 24 instead of 22, and 24 units taken off the
    // width where draw_text takes 20.
    const QRectF box(0, 0, row.width() - 24, row.height() - 10);
    for (int n = 1; n <= DEFAULT_REQUIREMENT_COUNT; ++n) {
        const QString text = n - 1 < sheet.requirements.size() ? sheet.requirements[n - 1] : QString();
        const QRectF needed = metrics.boundingRect(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text);
        if (needed.height() > row.height() - 8) {
            warnings.append(QStringLiteral("制作要求 %1 内容过多，可能影响打印").arg(n));
        }
    }
    warnings.append(image_boundary_warnings(sheet));
    if (sheet.images.size() > 12) warnings.append(QStringLiteral("当前图片区图片较多，打印后单张图片可能过小。"));
    return warnings;
}

// Image positions and sizes are fractions of the picture area, so an image with x 0.7 and width
// 0.4 ends at 1.1 and is reported. There is no tolerance, and zero width or height counts as
// outside. Numbers in the messages follow list order from 1, not stacking order.
QStringList PatternSheetRenderer::image_boundary_warnings(const PatternSheet& sheet) const {
    QStringList warnings;
    for (int i = 0; i < sheet.images.size(); ++i) {
        const PatternSheetImage& image = sheet.images[i];
        if (image.x < 0 || image.y < 0 || image.width <= 0 || image.height <= 0 || image.x + image.width > 1 ||
            image.y + image.height > 1) {
            warnings.append(QStringLiteral("图片 %1 超出打印区域，请先自动收回或调整位置").arg(i + 1));
        }
    }
    return warnings;
}

// Converts the image's fractions into page units: x 0.5 and width 0.25 begin at the middle of the
// area and cover a quarter of its width. The fractions are not clamped here; paint_product_images
// clips instead.
QRectF PatternSheetRenderer::product_image_rect(const PatternSheetImage& image) const {
    const QRectF cell_rect = REFERENCE_LAYOUT.requirement_blank_rect();
    return QRectF(cell_rect.left() + image.x * cell_rect.width(), cell_rect.top() + image.y * cell_rect.height(),
                  image.width * cell_rect.width(), image.height * cell_rect.height());
}

// Gives the file for a stored asset path, or nothing when there is no asset root or the check
// answers anything but Ok. Callers cannot tell these cases apart and simply leave the picture out.
std::optional<QString> PatternSheetRenderer::resolve_asset(const QString& asset_path) const {
    if (!asset_root_) return std::nullopt;
    QString resolved;
    if (pattern_sheet_locate_asset(*asset_root_, asset_path, &resolved) != AssetPathCheck::Ok) return std::nullopt;
    return resolved;
}

// Writes the sheet and returns the path it was given. Throws PatternSheetError for images outside
// their area and IoError when the folder, the painter or the document fails; overflowing text does
// not stop it.
QString PatternSheetRenderer::export_pdf(const QString& path, const PatternSheet& sheet) const {
    // Checked before anything is created, so a refused sheet leaves no new folder behind.
    const QStringList warnings = image_boundary_warnings(sheet);
    if (!warnings.isEmpty()) throw PatternSheetError(warnings.join(QStringLiteral("；")));

    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    }
    // Painted into a temporary sibling and renamed over the target only once it holds a complete
    // document: an export that fails halfway keeps the previous PDF.
    AtomicFile out(path);
    {
        PdfDocument document;
        QPdfWriter& writer = document.writer();
        writer.setTitle(sheet.title);
        writer.setCreator(QStringLiteral("栖木 · 版单制作表"));
        writer.setResolution(300);
        // No margins at all: the page coordinates already contain their own margin, and a second
        // one would shrink the sheet.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF(0, 0, 0, 0),
                                         QPageLayout::Millimeter));
        QPainter painter;
        if (!painter.begin(&writer)) throw IoError(QStringLiteral("无法创建PDF绘制上下文"));
        const int pages = page_count(sheet);
        const QRectF target(0, 0, writer.width(), writer.height());
        try {
            for (int page = 0; page < pages; ++page) {
                // Starting the painter has already opened the first page, so a new one is needed
                // only from the second on.
                if (page > 0) writer.newPage();
                paint_page(painter, target, sheet, page, true);
            }
        } catch (...) {
            painter.end();
            throw;
        }
        painter.end();
        // The pages are painted a second time with the same target and values, this time through
        // the painter the document supplies, so both passes must draw the same text.
        document.note_painted_text([&](QPainter& on) {
            for (int page = 0; page < pages; ++page) paint_page(on, target, sheet, page, true);
        });
        if (!document.write_to(out.device())) throw IoError(QStringLiteral("PDF导出失败，未生成有效文件"));
    }
    // Every failure up to here throws before commit, so the file at the target path is not
    // replaced.
    if (out.device().size() <= 0) throw IoError(QStringLiteral("PDF导出失败，未生成有效文件"));
    out.commit();
    return path;
}

// Builds a proposed file name from the design number, bag type and day. Without a design number it
// uses day and minute, so two such sheets exported within one minute get the same proposal.
QString PatternSheetRenderer::safe_pdf_filename(const PatternSheet& sheet, const QDateTime& now) {
    const QString design_no = sheet.design_no.trimmed();
    QString name;
    if (!design_no.isEmpty()) {
        // All values go into one arg call, which substitutes them in a single pass: a design
        // number that contains "%2" is kept as text. An empty bag type leaves two underscores in a
        // row.
        name = QStringLiteral("版单_%1_%2_%3")
                   .arg(design_no, sheet.bag_type.trimmed(), now.toString(QStringLiteral("yyyyMMdd")));
    } else {
        name = QStringLiteral("版单_%1_%2")
                   .arg(now.toString(QStringLiteral("yyyyMMdd")), now.toString(QStringLiteral("HHmm")));
    }
    // A run of characters that file names cannot hold, control characters included, becomes one
    // underscore: "A/:B" turns into "A_B".
    static const QRegularExpression unsafe(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1f]+"));
    name.replace(unsafe, QStringLiteral("_"));
    qsizetype begin = 0;
    qsizetype end = name.size();
    const auto trimmable = [](QChar c) { return c.isSpace() || c == u'.' || c == u'_'; };
    while (begin < end && trimmable(name.at(begin))) ++begin;
    while (end > begin && trimmable(name.at(end - 1))) --end;
    name = name.mid(begin, end - begin);
    if (name.isEmpty()) name = QStringLiteral("版单");
    return name + QStringLiteral(".pdf");
}

// Uses a renderer built with its default arguments for this one call. A caller that needs a
// particular font family or asset folder has to build its own PatternSheetRenderer.
QString export_pattern_sheet_pdf(const QString& path, const PatternSheet& sheet) {
    return PatternSheetRenderer().export_pdf(path, sheet);
}

}  // namespace qimu
