/*
 * Turns a board's card records into one slide of editable PowerPoint objects: shapes, text boxes,
 * pictures, tables, connectors and freeform paths. The constructor drops records that cannot be
 * drawn, orders the rest by z_index and works out one scale from scene units to inches; export_to
 * then draws the records, saves the deck and reports the counts. A card with a stored layout is
 * drawn from its parts, any other by its item_type. Card coordinates pass through the card's
 * rotation into the scene, then through the shared transform to inches and EMU. Pictures are
 * prepared by a few workers which the drawing pass finds through a thread-local pointer, so
 * drawing has to stay on the thread that called export_to.
 */
#include "office/board_pptx_export.h"

#include <algorithm>
#include <cmath>

#include <future>
#include <limits>
#include <mutex>

#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include "core/composed_text.h"
#include "core/image_codec.h"
#include "core/image_png_copy.h"
#include "core/text.h"
#include "core/variant_number.h"
#include "office/pptx_text_measure.h"
#include "platform/allocator.h"

namespace qimu {
namespace {

using pptx::XmlElement;

// Positions and sizes in a deck are whole EMU, 914400 to the inch. At 72 points to the inch that
// makes 12700 to the point, the factor used for line widths further down.
constexpr double EMU_PER_INCH = 914400.0;
// About what the slide's tree takes for that many cards of a picture-rich board, and a margin.
constexpr qsizetype PREFAULT_EVERY_RECORDS = 64;
// Asked for at card 0, 64, 128 and so on, so a board of 200 cards asks four times.
constexpr std::size_t PREFAULT_BYTES = 24u * 1024 * 1024;

// A number, a boolean or a text that reads as one; nullopt otherwise.
std::optional<double> as_number(const QVariant& value) {
    // Text is trimmed before it is read, so " 12.5 " gives 12.5 while "12px" gives nothing. Texts
    // such as "inf" and "nan" do convert, which is why the callers test the result with isfinite
    // themselves.
    if (variant_holds_number(value)) return value.toDouble();
    if (value.typeId() == QMetaType::Bool) return value.toBool() ? 1.0 : 0.0;
    if (value.typeId() == QMetaType::QString) {
        bool ok = false;
        const double v = value.toString().trimmed().toDouble(&ok);
        if (ok) return v;
    }
    return std::nullopt;
}

// Blank text counts as absent, so a field left empty takes its fallback even in the strict
// read_number. Zero and false are present values.
bool is_absent(const QVariant& value) {
    return !value.isValid() || value.isNull() ||
           (value.typeId() == QMetaType::QString && value.toString().trimmed().isEmpty());
}

// Lenient: values of the record itself and of layout parts, which our own editor writes.
double number(const QVariant& value, double fallback) {
    // Nothing throws here: absent, unreadable, infinite and NaN values all end in the fallback.
    // read_number is the strict counterpart for values that must not be replaced silently.
    if (is_absent(value)) return fallback;
    const auto v = as_number(value);
    return v && std::isfinite(*v) ? *v : fallback;
}

QString text_of(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return {};
    if (value.typeId() == QMetaType::Double) return QString::number(value.toDouble(), 'g', 17);
    return value.toString();
}

// Text is judged by its length alone, so "0" and "false" are true here. That is why strings have a
// branch of their own instead of reaching toBool at the end, which reads those two as false.
bool truthy(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return false;
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    if (variant_holds_number(value)) return value.toDouble() != 0;
    if (value.typeId() == QMetaType::QString) return !value.toString().isEmpty();
    if (value.typeId() == QMetaType::QVariantList) return !value.toList().isEmpty();
    if (value.typeId() == QMetaType::QVariantMap) return !value.toMap().isEmpty();
    return value.toBool();
}

// The result goes into shape names and error messages and is never empty; several cards without an
// id share the name "unknown".
QString record_id(const QVariantMap& record) {
    const QString id = text_of(record.value(QStringLiteral("id")));
    return id.isEmpty() ? QStringLiteral("unknown") : id;
}

// Structured data of a card: a value that is present but not a number ends the export, naming
// the card and the key, instead of drawing something the user never set.
double read_number(const QVariantMap& record, const QVariant& value, const QString& key, double fallback) {
    // Absent and blank values are no error and take the fallback. Only a value that is there but
    // unreadable throws: rows left empty fall back, rows set to "12px" end the export.
    if (is_absent(value)) return fallback;
    const auto v = as_number(value);
    if (!v || !std::isfinite(*v)) {
        throw EditablePptxExportValidationError(
            QStringLiteral("生成 PPTX 时发生错误：卡片 %1 的 %2 不是有效数字（%3）。")
                .arg(record_id(record), key, text_of(value)));
    }
    return *v;
}

// A value that is no list, or a list with fewer than two entries, counts as "no point" and leaves
// the default to the caller. From two entries on read_number's rule holds for both: a blank one is
// 0, an unreadable one ends the export. Further entries are ignored.
std::optional<QPointF> read_point(const QVariantMap& record, const QVariant& value, const QString& key) {
    if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariantList list = value.toList();
    if (list.size() < 2) return std::nullopt;
    return QPointF(read_number(record, list[0], key, 0), read_number(record, list[1], key, 0));
}

// A point only when the value is a list of at least two numbers.
std::optional<QPointF> numeric_point(const QVariant& value) {
    // Unlike read_point this does not throw: an entry of the wrong kind or a number that is not
    // finite just means no point. A brush stroke with one bad sample therefore loses that sample
    // and keeps the others.
    if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariantList list = value.toList();
    if (list.size() < 2 || !variant_holds_number(list[0]) || !variant_holds_number(list[1])) return std::nullopt;
    const QPointF p(list[0].toDouble(), list[1].toDouble());
    if (!std::isfinite(p.x()) || !std::isfinite(p.y())) return std::nullopt;
    return p;
}

// Exactly four finite numbers, used by the caller as left, top, width and height in the card's own
// coordinates. Their signs are not looked at here; _add_layout tests that width and height are
// above zero.
std::optional<std::array<double, 4>> numeric_rect(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariantList list = value.toList();
    if (list.size() != 4) return std::nullopt;
    std::array<double, 4> rect{};
    for (int i = 0; i < 4; ++i) {
        if (!variant_holds_number(list[i])) return std::nullopt;
        rect[size_t(i)] = list[i].toDouble();
        if (!std::isfinite(rect[size_t(i)])) return std::nullopt;
    }
    return rect;
}

// A half goes to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4. EMU, angles, opacities and
// path coordinates all pass through this one rounding, so equal inputs cannot end up a unit apart.
qint64 round_even(double value) { return round_half_even_to_int(value); }

pptx::TextAnchor anchor_of(PptxAnchor anchor) {
    switch (anchor) {
        case PptxAnchor::Middle:
            return pptx::TextAnchor::Middle;
        case PptxAnchor::Bottom:
            return pptx::TextAnchor::Bottom;
        default:
            return pptx::TextAnchor::Top;
    }
}

// The words are matched exactly, in lower case. Anything else, an empty text included, is set to
// the left.
pptx::Alignment alignment_of(const QString& alignment) {
    if (alignment == QLatin1String("center")) return pptx::Alignment::Center;
    if (alignment == QLatin1String("right")) return pptx::Alignment::Right;
    return pptx::Alignment::Left;
}

// A line of deck text takes the CJK face's ascent and descent (1.448 em), the tallest of the faces
// an office suite sets it in.
constexpr double OFFICE_LINE_EM = 1.45;

// Whether the canvas cuts `text` off at the bottom of its box: it sets the text at `points`
// points, 96 dots per inch, wrapped to the box's width (both in scene units).
bool clipped_on_canvas(const QString& text, double width, double height, double points, bool bold,
                       const QString& family) {
    // Fonts can only be measured with a QGuiApplication running. Without one the answer is "not
    // cut off", so _add_text keeps the plain scaled size.
    if (text.isEmpty() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    // The metrics are taken against this image rather than a screen, so its resolution decides how
    // many dots a point has, whatever display the program runs on.
    static const QImage canvas(1, 1, QImage::Format_ARGB32_Premultiplied);
    QFont font(family.isEmpty() ? PPTX_CN_FONT : family);
    font.setStyleStrategy(QFont::PreferNoShaping);
    font.setPointSizeF(points);
    font.setBold(bold);
    // The height of 1e7 stands for "no limit": only the width makes the text wrap, and the height
    // that comes back is what the wrapped text needs.
    const QRectF used = QFontMetricsF(font, &canvas)
                            .boundingRect(QRectF(0, 0, width, 1e7), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                                          composed_text(text));
    // Half a unit of slack absorbs small differences in the metrics: in a box 40 high, text that
    // needs 40.4 still counts as fitting, text that needs 41 does not.
    return used.height() > height + 0.5;
}

// Lines an office suite sets `text` in at `size` points in a box `width` points wide: it breaks
// after a wide character and at spaces, and inside a run of other characters only when the run
// is longer than a line.
double office_line_count(const QString& text, double width, double size, bool bold, const QString& family) {
    // A box without width holds no text at any size.
    if (!(width > 0)) return std::numeric_limits<double>::infinity();
    double lines = 0;
    for (const QString& paragraph : text.split(u'\n')) {
        // Each paragraph begins a line of its own even when it is empty, so "a\n\nb" counts as
        // three lines.
        ++lines;
        // Code points rather than QChars, so that a character outside the basic plane is measured
        // whole and not as two halves.
        const QList<uint> code_points = paragraph.toUcs4();
        // These characters form a piece by themselves, since a line may break next to them. Other
        // characters are gathered into a run that is kept together for as long as it fits on a
        // line.
        const auto alone = [](char32_t c) { return pptx_wide_char(c) || QChar::isSpace(c); };
        double x = 0;
        for (qsizetype i = 0; i < code_points.size();) {
            qsizetype end = i + 1;
            if (!alone(code_points[i])) {
                while (end < code_points.size() && !alone(code_points[end])) ++end;
            }
            const QString piece =
                QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData() + i), end - i);
            const bool space = QChar::isSpace(code_points[i]);
            const double advance = pptx_text_width_points(piece, size, bold, family);
            i = end;
            // x is the room already taken on the current line. A piece that ends exactly at the
            // width still belongs to this line.
            if (x + advance <= width) {
                x += advance;
            } else if (space) {
                // A space at a line's end takes no room on either line.
                ++lines;
                x = 0;
            } else {
                // The piece moves to a new line unless the current one is still empty; without
                // that test a run longer than the box would leave a blank line in front of it.
                if (x > 0) ++lines;
                // Counted as a real number: a hair-thin box gives more lines than an int holds.
                const double over = advance > width ? std::floor(advance / width) : 0;
                // With a width of 100, x at 30 and a run 250 wide, one line is added for the move
                // and floor(2.5) = 2 for the full lines. The last 50 remain as x for the next
                // piece.
                lines += over;
                x = advance - over * width;
            }
        }
    }
    return lines;
}

// The largest size, up to `points`, at which an office suite sets `text` inside a box `width` by
// `height` points.
double fitted_points(const QString& text, double width, double height, double points, double line_spacing, bool bold,
                     const QString& family) {
    // The height needed is lines times size times 1.45 times the spacing: three lines of 10 points
    // at a spacing of 1 need 43.5 points. A smaller size makes the lines lower and usually fewer,
    // which is what the halving search below builds on.
    const auto fits = [&](double size) {
        return office_line_count(text, width, size, bold, family) * size * OFFICE_LINE_EM * line_spacing <= height;
    };
    if (fits(points)) return points;
    double low = 1.0;
    double high = points;
    // One point is the floor. A box without width gives an infinite number of lines, so nothing
    // fits it at any size and it ends here.
    if (!fits(low)) return low;
    // _font_points allows sizes from 1 to 400, and 24 halvings bring that range below a
    // ten-thousandth of a point. `low` is only ever moved to a size that fits, so it is the one to
    // return, not `high`.
    for (int step = 0; step < 24; ++step) {
        const double middle = (low + high) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return low;
}

// Only ASCII digits pass. toLatin1 turns a character outside Latin-1 into 0, which is no hex
// digit, and the 0x7F test refuses the upper half of Latin-1. Empty text is not hex either.
bool is_hex(const QString& digits) {
    for (QChar ch : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(ch.toLatin1())) || ch.unicode() > 0x7F) return false;
    }
    return !digits.isEmpty();
}

// A value of another type reads as an empty map, so lookups in a missing style or structured_data
// run into their own defaults instead of needing a test each time.
QVariantMap map_of(const QVariant& value) {
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

}  // namespace

// ----- records and colours -------------------------------------------------------------------

bool effective_record(const QVariant& value) {
    // Decides whether a record is drawn at all; the constructor keeps only those that pass. Code
    // that runs after it may therefore count on a width and a height that are finite and above
    // zero.
    if (value.typeId() != QMetaType::QVariantMap) return false;
    const QVariantMap record = value.toMap();
    // Any value other than null and empty text marks the record as gone, even 0 or false: what
    // counts is that something is stored, not whether it is true. The three keys further down are
    // read as flags instead.
    for (const char* key : {"deleted_at", "trashed_at"}) {
        const QVariant v = record.value(QLatin1String(key));
        if (v.isValid() && !v.isNull() && !(v.typeId() == QMetaType::QString && v.toString().isEmpty())) return false;
    }
    for (const char* key : {"is_deleted", "in_trash", "hidden"}) {
        if (truthy(record.value(QLatin1String(key)))) return false;
    }
    // The export's own key comes first, then the plain one, and a position missing under both is
    // 0. Width and height have no second key, so a missing one rejects the record. Only a missing
    // or null value moves on to the second key; blank text under the first one does not read as a
    // number and rejects the record.
    const auto finite = [&](const char* key, const char* fallback_key) -> std::optional<double> {
        QVariant v = record.value(QLatin1String(key));
        if ((!v.isValid() || v.isNull()) && fallback_key) v = record.value(QLatin1String(fallback_key));
        if (!v.isValid() || v.isNull()) return fallback_key ? std::optional<double>(0.0) : std::nullopt;
        const auto n = as_number(v);
        if (!n || !std::isfinite(*n)) return std::nullopt;
        return n;
    };
    const auto x = finite("_export_x", "x");
    const auto y = finite("_export_y", "y");
    const auto width = finite("width", nullptr);
    const auto height = finite("height", nullptr);
    // x and y are tested for being there, not for their value, so a card at 0, 0 passes.
    return x && y && width && height && *width > 0 && *height > 0;
}

std::pair<QString, double> _parse_color(const QVariant& value, const QString& fallback) {
    // Eight digits are read with alpha first: "#80FF0000" gives "FF0000" and 128 / 255, about
    // 0.502. Three digits are doubled, so "#abc" gives "AABBCC" at alpha 1. Whatever cannot be
    // read takes the fallback's digits, and a fallback that cannot be read itself becomes black.
    // The result is six upper-case digits without the '#'.
    QString fallback_digits = fallback.trimmed();
    if (fallback_digits.startsWith(u'#')) fallback_digits.remove(0, 1);
    // Only the last six digits are kept, so an alpha in front of the fallback's colour is left out
    // of the digits used for unreadable input.
    fallback_digits = fallback_digits.right(6).toUpper();
    if (fallback_digits.size() != 6 || !is_hex(fallback_digits)) fallback_digits = QStringLiteral("000000");

    QString raw = text_of(value);
    // An empty value is replaced by the fallback as a whole and parsed like any other colour.
    if (raw.isEmpty()) raw = fallback;
    QString digits = raw.trimmed();
    if (digits.startsWith(u'#')) digits.remove(0, 1);
    double alpha = 1.0;
    if (digits.size() == 3) {
        QString wide;
        for (QChar ch : digits) wide += QString(2, ch);
        digits = wide;
    } else if (digits.size() == 8) {
        const QString head = digits.left(2);
        // The alpha pair is checked on its own. When it reads but the six digits behind it do not,
        // the alpha is kept and only the colour falls back, in the test at the end.
        if (is_hex(head)) {
            alpha = head.toInt(nullptr, 16) / 255.0;
            digits = digits.mid(2);
        } else {
            digits = fallback_digits;
        }
    }
    if (digits.size() != 6 || !is_hex(digits)) digits = fallback_digits;
    return {digits.toUpper(), alpha};
}

void _set_color_alpha(XmlElement& color_element, double opacity) {
    // The old alpha goes first, so that calling this twice on one colour leaves a single a:alpha.
    color_element.remove_children({QStringLiteral("a:alpha")});
    // DrawingML counts opacity in thousandths of a percent: 0.5 becomes 50000 and 1 becomes
    // 100000. Values outside 0 to 1 are held at the ends.
    const qint64 value = std::clamp<qint64>(round_even(opacity * 100000), 0, 100000);
    color_element.append(QStringLiteral("a:alpha")).set_attribute(QStringLiteral("val"), value);
}

void _set_fill(XmlElement& holder, const QVariant& color, double opacity) {
    const auto [rgb, alpha] = _parse_color(color, QStringLiteral("#FFFFFF"));
    // The colour's own alpha and the opacity multiply: "#80FF0000" at an opacity of 0.5 comes to
    // about 0.25. At zero the element gets "no fill" instead of a colour nobody could see.
    const double combined = std::clamp(opacity * alpha, 0.0, 1.0);
    if (combined <= 0) {
        pptx::set_no_fill(holder);
        return;
    }
    _set_color_alpha(pptx::set_solid_fill(holder, rgb), combined);
}

void _set_shape_fill(pptx::Shape& shape, const QVariant& color, double opacity) {
    _set_fill(*shape.shape_properties(), color, opacity);
}

void _set_shape_line(pptx::Shape& shape, const QVariant& color, double width_pt, double opacity, bool dashed) {
    const auto [rgb, alpha] = _parse_color(color, QStringLiteral("#000000"));
    const double combined = std::clamp(opacity * alpha, 0.0, 1.0);
    // Written as a negated comparison so that a NaN width also ends in "no line".
    if (!(width_pt > 0) || combined <= 0) {
        shape.set_no_line();
        return;
    }
    // 12700 EMU to the point: a width of 2 points is written as 25400, and anything thinner than a
    // quarter point as 3175.
    XmlElement& color_element = shape.set_line(rgb, round_even(std::max(0.25, width_pt) * 12700));
    shape.set_line_dash(dashed ? QStringLiteral("dash") : QStringLiteral("solid"));
    _set_color_alpha(color_element, combined);
}

void _set_run_alpha(pptx::Run& run, double opacity) {
    // Works on the colour the run already has, so set_color must have been called before. A run
    // without a solid sRGB fill is left as it is.
    XmlElement* properties = run.element().child(QStringLiteral("a:rPr"));
    XmlElement* fill = properties ? properties->child(QStringLiteral("a:solidFill")) : nullptr;
    XmlElement* color = fill ? fill->child(QStringLiteral("a:srgbClr")) : nullptr;
    if (color) _set_color_alpha(*color, opacity);
}

void _set_picture_alpha(pptx::Picture& picture, double opacity) {
    // A picture has no colour element to carry alpha, so its opacity goes on the blip, in the same
    // 100000ths. From 0.999 upwards the picture is opaque and nothing is written.
    if (opacity >= 0.999) return;
    XmlElement& blip = picture.blip();
    blip.remove_children({QStringLiteral("a:alphaModFix")});
    blip.append(QStringLiteral("a:alphaModFix"))
        .set_attribute(QStringLiteral("amt"), std::clamp<qint64>(round_even(opacity * 100000), 0, 100000));
}

void _set_round_rect_radius(pptx::Shape& shape, double radius, double source_width, double source_height) {
    // roundRect keeps its radius as a share of the shorter side, in 100000ths and at most one
    // half. A radius of 10 on a card of 200 by 80 is 10 / 80 = 0.125, written as 12500. Radius and
    // sides are both in scene units, so the slide's scale cancels out. The tiny lower bound keeps
    // a side of zero from dividing by zero.
    if (shape.preset_geometry() != QLatin1String("roundRect")) return;
    const double ratio = std::clamp(radius / std::max(0.000001, std::min(source_width, source_height)), 0.0, 0.5);
    XmlElement& geometry = *shape.shape_properties()->child(QStringLiteral("a:prstGeom"));
    // The adjust value lives in a:avLst, so the list is created when the geometry has none yet.
    if (!geometry.child(QStringLiteral("a:avLst"))) geometry.insert(QStringLiteral("a:avLst"));
    shape.set_adjust_value(QStringLiteral("adj"), round_even(ratio * 100000));
}

void _disable_theme_shape_effects(pptx::Shape& shape) {
    // Effect index 0 refers to no theme effect, so the shape does not pick up a shadow or glow
    // from the theme. A shape without a style element has nothing to switch off.
    XmlElement* style = shape.style();
    XmlElement* effect = style ? style->child(QStringLiteral("a:effectRef")) : nullptr;
    if (effect) effect->set_attribute(QStringLiteral("idx"), QStringLiteral("0"));
}

void _set_shape_rotation(pptx::Shape& shape, double degrees) {
    if (!std::isfinite(degrees)) degrees = 0;
    // Angles are stored in 60000ths of a degree and kept within one full turn. C++ leaves the sign
    // on a remainder, so -90 degrees gives -5400000 first and, with a turn added, 16200000, which
    // is 270 degrees.
    qint64 value = round_even(degrees * 60000) % 21600000;
    if (value < 0) value += 21600000;
    shape.transform().set_attribute(QStringLiteral("rot"), value);
}

void _set_round_line_geometry(pptx::Shape& shape) {
    XmlElement& line = shape.line();
    line.set_attribute(QStringLiteral("cap"), QStringLiteral("rnd"));
    // A line has one kind of join, so any other is taken out before the round one goes in.
    // Together with the round cap this lets the short pieces of a sampled curve meet without
    // visible corners.
    line.remove_children({QStringLiteral("a:round"), QStringLiteral("a:bevel"), QStringLiteral("a:miter")});
    line.insert(QStringLiteral("a:round"));
}

void _set_arrowheads(pptx::Shape& line_shape, bool begin, bool end) {
    XmlElement& line = line_shape.line();
    // Both ends are cleared first, so passing false removes an arrowhead. In DrawingML the head
    // end sits at the first point of the line and the tail end at the last, so `begin` maps to
    // a:headEnd and `end` to a:tailEnd.
    line.remove_children({QStringLiteral("a:headEnd"), QStringLiteral("a:tailEnd")});
    if (begin)
        line.insert(QStringLiteral("a:headEnd")).set_attribute(QStringLiteral("type"), QStringLiteral("triangle"));
    if (end) line.insert(QStringLiteral("a:tailEnd")).set_attribute(QStringLiteral("type"), QStringLiteral("triangle"));
}

void _set_cell_border(pptx::TableCell& cell, const QVariant& color, double width_pt) {
    // Only the digits of the colour are used for cell borders; the alpha half of the pair is left
    // out. Each cell writes the same border on its four edges, so neighbours agree on the edge
    // they share.
    const QString rgb = _parse_color(color, QStringLiteral("#9D978E")).first;
    const qint64 width = round_even(std::max(0.25, width_pt) * 12700);
    for (pptx::CellEdge edge :
         {pptx::CellEdge::Left, pptx::CellEdge::Right, pptx::CellEdge::Top, pptx::CellEdge::Bottom}) {
        cell.set_border(edge, rgb, width);
    }
}

// ----- the exporter --------------------------------------------------------------------------

EditablePptxExporter::EditablePptxExporter(const QVariantList& records, const BoardSourceBounds& source_bounds,
                                           double margin_ratio)
    : bounds_(source_bounds) {
    // Filtering comes first, so the geometry code behind it never meets a card without a size and
    // the test for an empty board sees only what would be drawn.
    for (const QVariant& record : records) {
        if (effective_record(record)) records_.append(record.toMap());
    }
    // Objects added later lie on top on the slide, so ascending z_index gives the canvas's
    // stacking. The sort is stable: cards with equal or missing z_index keep the order they came
    // in.
    std::stable_sort(records_.begin(), records_.end(), [](const QVariant& a, const QVariant& b) {
        return number(a.toMap().value(QStringLiteral("z_index")), 0) <
               number(b.toMap().value(QStringLiteral("z_index")), 0);
    });
    // Tested after the filter, so a board with nothing but hidden or deleted cards counts as empty
    // too.
    if (records_.isEmpty()) throw EditablePptxExportValidationError(QStringLiteral("灵感板没有可导出的内容。"));
    const auto [left, top, right, bottom] = bounds_;
    // An infinite edge would get through the comparison below, so each edge is tested for being
    // finite on its own.
    for (double v : bounds_) {
        if (!std::isfinite(v)) throw EditablePptxExportValidationError(QStringLiteral("灵感板没有可导出的有效范围。"));
    }
    if (!(right > left) || !(bottom > top)) {
        throw EditablePptxExportValidationError(QStringLiteral("灵感板没有可导出的有效范围。"));
    }
    const double width = right - left;
    const double height = bottom - top;
    std::tie(slide_width_, slide_height_) = _slide_size(width, height);
    // The share of the slide kept free on every side. It is held at 0.2, which leaves at least 60
    // percent of each direction for the content; a ratio that is not finite means no margin.
    const double margin = std::isfinite(margin_ratio) ? std::clamp(margin_ratio, 0.0, 0.2) : 0.0;
    const double margin_x = slide_width_ * margin;
    const double margin_y = slide_height_ * margin;
    const double usable_width = slide_width_ - 2 * margin_x;
    const double usable_height = slide_height_ - 2 * margin_y;
    // Inches per scene unit, one value for both directions so that nothing is stretched. The
    // tighter direction decides: 1000 by 500 units in 10 by 8 usable inches give min(0.01, 0.016)
    // = 0.01.
    scale_ = std::min(usable_width / width, usable_height / height);
    // The room left over by the single scale is split evenly, which centres the board. In the
    // example above the content is 5 inches high in 8, so 1.5 inches are added at the top besides
    // the margin.
    transform_ = {left,
                  top,
                  scale_,
                  scale_,
                  margin_x + (usable_width - width * scale_) / 2,
                  margin_y + (usable_height - height * scale_) / 2};
    presentation_ = std::make_unique<pptx::Presentation>();
    presentation_->set_slide_size(_emu(slide_width_), _emu(slide_height_));
    // The slide belongs to presentation_; slide_ only points at it and is valid for as long as the
    // presentation lives.
    slide_ = &presentation_->add_slide();
}

EditablePptxExporter::~EditablePptxExporter() = default;

std::pair<double, double> EditablePptxExporter::_slide_size(double width, double height) {
    // Ratios of 1 and above count as wide. The lower bound keeps the division in the tall branch
    // away from zero for an extremely narrow scene.
    const double ratio = std::max(1e-9, width / height);
    double w = 0, h = 0;
    // The long edge takes the preferred length and the short one follows from the ratio, so a
    // scene of 2 to 1 gets a slide half as high as it is wide. A short edge that would fall below
    // the minimum is held there, and the long edge is then capped at PowerPoint's limit.
    if (ratio >= 1) {
        w = PREFERRED_LONG_EDGE_INCHES;
        h = PREFERRED_LONG_EDGE_INCHES / ratio;
        if (h < MIN_SLIDE_EDGE_INCHES) {
            h = MIN_SLIDE_EDGE_INCHES;
            w = std::min(POWERPOINT_MAX_INCHES, ratio);
        }
    } else {
        h = PREFERRED_LONG_EDGE_INCHES;
        w = PREFERRED_LONG_EDGE_INCHES * ratio;
        if (w < MIN_SLIDE_EDGE_INCHES) {
            w = MIN_SLIDE_EDGE_INCHES;
            h = std::min(POWERPOINT_MAX_INCHES, 1 / ratio);
        }
    }
    return {w, h};
}

QString EditablePptxExporter::_shape_name(const QString& kind, const QVariantMap& record, const QString& part,
                                          std::optional<int> index) {
    // The name is built from a prefix, the kind, the id, the part and, when given, an index,
    // joined by underscores. An id such as "a b/7" becomes "a_b_7", so two different ids can end
    // up with the same name.
    QString id = record_id(record);
    for (QChar& ch : id) {
        const char16_t c = ch.unicode();
        const bool keep =
            (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
        if (!keep) ch = u'_';
    }
    // Replacing comes before cutting: with only one-unit characters left, the cut cannot split a
    // surrogate pair. The kind and part are not replaced that way, which is why the full name is
    // cut by code points instead.
    id = id.left(80);  // only ASCII is left
    QString name = QStringLiteral("Qimu_") + kind + u'_' + id + u'_' + part;
    if (index) name += u'_' + QString::number(*index);
    return cut_code_points(name, 250);
}

std::vector<QPointF> EditablePptxExporter::_quadratic_points(QPointF start, QPointF control, QPointF end,
                                                             int segments) {
    // Samples a quadratic Bézier curve at evenly spaced t, both ends included, so n segments give
    // n + 1 points; fewer than two segments are raised to two. From (0, 0) over control (10, 20)
    // to (20, 0) with two segments, the middle point has weights 0.25, 0.5 and 0.25 and lies at
    // (10, 10).
    const int n = std::max(2, segments);
    std::vector<QPointF> points;
    points.reserve(size_t(n) + 1);
    for (int i = 0; i <= n; ++i) {
        const double t = double(i) / n;
        const double a = (1 - t) * (1 - t), b = 2 * (1 - t) * t, c = t * t;
        points.emplace_back(a * start.x() + b * control.x() + c * end.x(),
                            a * start.y() + b * control.y() + c * end.y());
    }
    return points;
}

qint64 EditablePptxExporter::_emu(double inches) const { return round_even(inches * EMU_PER_INCH); }

// Centre, size and rotation of a card in scene units. The centre is kept rather than a corner
// because cards turn about it, so it stays put whatever the angle is.
EditablePptxExporter::BaseGeometry EditablePptxExporter::_base_geometry(const QVariantMap& record) const {
    BaseGeometry g;
    g.width = number(record.value(QStringLiteral("width")), 0);
    g.height = number(record.value(QStringLiteral("height")), 0);
    const QVariant cx = record.value(QStringLiteral("_export_center_x"));
    const QVariant cy = record.value(QStringLiteral("_export_center_y"));
    // An exported centre is used only when both of its coordinates are there. Otherwise the centre
    // comes from the top left corner plus half the size, where x and y each fall back from the
    // exported to the stored value by themselves: x 100 and width 50 give 125.
    if (!is_absent(cx) && !is_absent(cy)) {
        g.center_x = number(cx, 0);
        g.center_y = number(cy, 0);
    } else {
        const QVariant ex = record.value(QStringLiteral("_export_x"));
        const QVariant ey = record.value(QStringLiteral("_export_y"));
        g.center_x = number(is_absent(ex) ? record.value(QStringLiteral("x")) : ex, 0) + g.width / 2;
        g.center_y = number(is_absent(ey) ? record.value(QStringLiteral("y")) : ey, 0) + g.height / 2;
    }
    const QVariant rotation = record.value(QStringLiteral("_export_rotation"));
    g.rotation = number(is_absent(rotation) ? record.value(QStringLiteral("rotation")) : rotation, 0);
    return g;
}

QPointF EditablePptxExporter::_scene_point(const QVariantMap& record, double local_x, double local_y) const {
    const BaseGeometry g = _base_geometry(record);
    // Takes a point in the card's own coordinates, measured from its top left corner, and turns it
    // about the card's centre. With y growing downwards a positive angle turns clockwise. For a
    // card of 100 by 40 centred on (200, 100) and turned by 90 degrees, the local point (100, 20)
    // has dx 50 and dy 0 and lands on (200, 150).
    const double dx = local_x - g.width / 2;
    const double dy = local_y - g.height / 2;
    const double theta = g.rotation * M_PI / 180.0;
    const double c = std::cos(theta), s = std::sin(theta);
    return {g.center_x + dx * c - dy * s, g.center_y + dx * s + dy * c};
}

EditablePptxExporter::SlideBox EditablePptxExporter::_local_geometry(const QVariantMap& record, double left, double top,
                                                                     double width, double height) const {
    // Only the centre of the part is rotated; its box stays upright and the card's angle is handed
    // back with it. The slide turns an object about the object's own centre, so an upright box
    // around the rotated centre plus that angle covers the same place as on the canvas. Rotating
    // the corner instead would shift every part of a turned card.
    const QPointF scene = _scene_point(record, left + width / 2, top + height / 2);
    const QPointF centre = _map_point(scene.x(), scene.y());
    const double w = width * scale_;
    const double h = height * scale_;
    return {centre.x() - w / 2, centre.y() - h / 2, w, h, _base_geometry(record).rotation};
}

QPointF EditablePptxExporter::_line_points(const QVariantMap& record, QPointF point) const {
    // The card's rotation is already contained in the returned point. An object built from such
    // points must not get a rotation of its own as well, or it would be turned twice.
    const QPointF scene = _scene_point(record, point.x(), point.y());
    return _map_point(scene.x(), scene.y());
}

double EditablePptxExporter::_stroke_points(double scene_width) const {
    // scale_ is in inches per scene unit, so times 72 gives points: 2 units at a scale of 0.01 are
    // 1.44 points. A width of 0 comes out as 0.25 too; a shape without an outline is asked for
    // with a transparent colour instead.
    return std::max(0.25, scene_width * scale_ * 72);
}

double EditablePptxExporter::_font_points(double source_points) const {
    // The canvas sets text at 96 dots per inch: 12 points are 16 scene units, at a scale of 0.01
    // they are 0.16 inch, and that is 11.52 points on the slide. The two factors of 72 cancel,
    // which leaves 12 * 96 * 0.01.
    const double points = source_points * 96 * scale_;
    // The result stays between 1 and 400 points, the range fitted_points searches in; a size that
    // is not finite becomes 1.
    return std::isfinite(points) ? std::clamp(points, 1.0, 400.0) : 1.0;
}

// ----- primitives ----------------------------------------------------------------------------

pptx::Shape EditablePptxExporter::_add_shape(const QVariantMap& record, const std::array<double, 4>& rect,
                                             const QVariant& fill, const QVariant& border,
                                             const ShapeOptions& options) {
    const SlideBox box = _local_geometry(record, rect[0], rect[1], rect[2], rect[3]);
    pptx::Shape shape = slide_->add_shape(options.rounded ? pptx::ShapeGeometry::RoundRect : pptx::ShapeGeometry::Rect,
                                          {_emu(box.left), _emu(box.top), _emu(box.width), _emu(box.height)});
    // The radius is compared with the unscaled sides of the rectangle, as all three are in scene
    // units. The sides of the slide box are in inches and would not match.
    if (options.rounded) _set_round_rect_radius(shape, options.rounded_radius.value_or(10.0), rect[2], rect[3]);
    _disable_theme_shape_effects(shape);
    _set_shape_rotation(shape, box.rotation);
    QString kind = text_of(record.value(QStringLiteral("item_type")));
    if (kind.isEmpty()) kind = options.default_kind;
    shape.set_name(_shape_name(kind, record, options.part, options.index));
    // An opacity given by the caller replaces the card's own and is not multiplied with it.
    // _add_layout relies on that and passes the finished product of both.
    const double opacity = options.opacity.value_or(number(record.value(QStringLiteral("opacity")), 1.0));
    _set_shape_fill(shape, fill, opacity);
    _set_shape_line(shape, border, _stroke_points(options.border_width), opacity, options.dashed);
    ++shape_count;
    return shape;
}

pptx::Shape EditablePptxExporter::_add_background(const QVariantMap& record, const QVariant& fill,
                                                  const QVariant& border, double border_width, bool rounded,
                                                  std::optional<double> opacity, bool dashed, const QString& part) {
    // A shape over the whole card, from its corner to its full width and height. It has to be
    // added before the card's texts, or it would cover them.
    const BaseGeometry g = _base_geometry(record);
    ShapeOptions options;
    options.border_width = border_width;
    options.rounded = rounded;
    options.opacity = opacity;
    options.dashed = dashed;
    options.part = part;
    return _add_shape(record, {0, 0, g.width, g.height}, fill, border, options);
}

pptx::Shape EditablePptxExporter::_add_text(const QVariantMap& record, const QString& text,
                                            const std::array<double, 4>& rect, const QString& part,
                                            const TextOptions& options) {
    const SlideBox box = _local_geometry(record, rect[0], rect[1], rect[2], rect[3]);
    pptx::Shape shape = slide_->add_text_box({_emu(box.left), _emu(box.top), _emu(box.width), _emu(box.height)});
    _set_shape_rotation(shape, box.rotation);
    QString kind = text_of(record.value(QStringLiteral("item_type")));
    if (kind.isEmpty()) kind = QStringLiteral("text");
    shape.set_name(_shape_name(kind, record, part, options.index));

    pptx::TextFrame frame = shape.text_frame();
    frame.clear();
    frame.set_word_wrap(true);
    frame.set_auto_fit(pptx::AutoFit::None);
    // Without margins and auto-fit the text area is exactly the rectangle asked for. fitted_points
    // measures against that same rectangle, so a margin added here would have to be taken off
    // there as well.
    frame.set_margins(0, 0, 0, 0);
    frame.set_anchor(anchor_of(options.vertical_anchor));
    pptx::Paragraph paragraph = frame.paragraph(0);
    paragraph.set_alignment(alignment_of(options.alignment));
    paragraph.set_space_before_points(0);
    paragraph.set_space_after_points(0);
    // Percent on our side, a factor in the paragraph: 150 becomes 1.5, and anything under 50
    // percent is held at 0.5. The fitting below uses the same expression, so the measured and the
    // written spacing agree.
    paragraph.set_line_spacing(std::max(0.5, options.line_spacing / 100));

    const auto [rgb, alpha] = _parse_color(options.color, QStringLiteral("#242424"));
    // The card's opacity unless the caller gives one. The alpha of the text colour is multiplied
    // in further down, run by run.
    const double opacity =
        std::clamp(options.opacity.value_or(number(record.value(QStringLiteral("opacity")), 1.0)), 0.0, 1.0);
    RunFontOptions font;
    font.family = options.font_family;
    font.size_points = _font_points(options.font_size);
    // Text that the card cuts off on the canvas would run on below the card on the slide: it is set
    // small enough to stay inside its box, all of it kept.
    if (clipped_on_canvas(text, rect[2], rect[3], options.font_size, options.bold, options.font_family)) {
        // The clipping test works in scene units with the source size, this search in points on
        // the slide, so the box goes from inches to points here: 2 inches are 144. The search
        // starts from the ordinary scaled size and therefore never enlarges a text.
        font.size_points = fitted_points(text, box.width * 72, box.height * 72, _font_points(options.font_size),
                                         std::max(0.5, options.line_spacing / 100), options.bold, options.font_family);
    }
    font.bold = options.bold;
    font.italic = options.italic;
    font.underline = options.underline;
    // Line feeds become breaks inside the paragraph; every piece carries the same formatting.
    QString content = text;
    // Pairs are reduced to plain line feeds before splitting; otherwise each line would keep a
    // carriage return at its end.
    content.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QStringList lines = content.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) paragraph.add_line_break();
        pptx::Run run = paragraph.add_run(lines[i]);
        apply_run_font(run, font);
        // The order matters: set_color creates the colour element that _set_run_alpha then looks
        // for. The other way round the opacity would be lost without an error.
        run.set_color(rgb);
        _set_run_alpha(run, opacity * alpha);
        // Spacing is passed on in hundredths, so 1.5 becomes 150. Zero is left out, and the run
        // keeps its default spacing.
        if (options.letter_spacing != 0) run.set_letter_spacing(int(round_even(options.letter_spacing * 100)));
    }
    ++shape_count;
    ++text_count;
    return shape;
}

namespace {

// What a picture file's header says: whether a deck can carry the file as it is, and its size.
struct PictureKind {
    // Stays false for a format that is not recognised, which sends the picture down the conversion
    // path.
    bool embeddable = false;
    // The size as stored in the file, before any EXIF turn.
    QSize size;
    // A JPEG photo turned by its EXIF orientation: carried as an upright JPEG copy, since
    // presentation programs differ in whether they honour the tag.
    bool turned_jpeg = false;
};

PictureKind read_picture_kind(const QString& path) {
    PictureKind kind;
    ImageFormat format = ImageFormat::Unknown;
    bool turned = false;
    {
        // The header alone, through Qt's readers: a library probe per file costs more than
        // embedding the file, and a board may hold thousands.
        QImageReader reader(path);
        // The content decides, not the extension, so a JPEG file named .png is still treated as a
        // JPEG.
        reader.setDecideFormatFromContent(true);
        // The turn is only to be reported by transformation() below, not carried out.
        reader.setAutoTransform(false);
        static const QHash<QByteArray, ImageFormat> known = {{"png", ImageFormat::Png},
                                                             {"jpeg", ImageFormat::Jpeg},
                                                             {"gif", ImageFormat::Gif},
                                                             {"bmp", ImageFormat::Bmp},
                                                             {"tiff", ImageFormat::Tiff}};
        const QSize size = reader.size();
        format = known.value(reader.format(), ImageFormat::Unknown);
        if (format != ImageFormat::Unknown && size.isValid() && !size.isEmpty()) kind.size = size;
        turned = reader.transformation() != QImageIOHandler::TransformationNone;
    }
    // Formats Qt does not read, or files whose size it cannot tell, get a second look through the
    // codec. The costlier probe is kept to those files.
    if (format == ImageFormat::Unknown || kind.size.isEmpty()) {
        try {
            const ImageInfo info = probe_image(path);
            format = info.format;
            kind.size = info.stored_size;
            // EXIF orientation 1 means upright; any other value asks for a turn or a mirror.
            turned = info.orientation != 1;
        } catch (const ImageCodecError&) {
            // Even a format the reader had recognised is given up at this point, so a file whose
            // header cannot be read properly is not embedded as it is. The conversion then tries
            // to decode it and settles whether a placeholder is needed.
            format = ImageFormat::Unknown;
        }
    }
    kind.turned_jpeg = turned && format == ImageFormat::Jpeg;
    // A turned picture is never carried as it is, whatever its format. Of those only a JPEG is
    // marked for an upright JPEG copy; the others are converted to PNG like any format a deck does
    // not take.
    kind.embeddable =
        !turned && (format == ImageFormat::Png || format == ImageFormat::Jpeg || format == ImageFormat::Gif ||
                    format == ImageFormat::Bmp || format == ImageFormat::Tiff);
    return kind;
}

// A picture a deck cannot carry, as a copy it can: a PNG file, or an upright JPEG for a turned
// photo. No file when the picture cannot be decoded, an error text when the copy cannot be written.
struct ConvertedPicture {
    // Empty when no finished copy exists. Together with write_failed this tells the two failures
    // apart: an undecodable picture has neither a file nor the flag.
    QString file;
    std::optional<pptx::MediaFileDigest> digest;  // of `file`, when read on the converting thread
    // The size of the copy. For a turned photo it can have width and height swapped against the
    // header's size, so picture_source uses this one for a converted picture.
    QSize size;
    // Kept as data instead of thrown, so that a worker can hand the failure to the records' pass,
    // where it is raised with the picture's name.
    bool write_failed = false;
    QString write_error;
};

// Decoded through the codec and written straight to `target` as a PNG, in memory `scratch` keeps
// for the next picture of the same thread; a turned photo as its upright JPEG instead.
ConvertedPicture write_deck_copy(const QString& path, const QString& target, PixelScratch& scratch,
                                 bool turned_jpeg) {
    ConvertedPicture converted;
    try {
        if (turned_jpeg) {
            const UprightPicture copy = upright_picture(path);
            // The written length and the flush are both checked, since a full disk may only show
            // when the buffer goes out. A copy cut short is thereby reported and not embedded.
            QFile file(target);
            if (!file.open(QIODevice::WriteOnly) || file.write(copy.data) != copy.data.size() || !file.flush())
                throw ImageEncodeError(file.errorString());
            converted.size = copy.size;
        } else {
            converted.size = write_png_copy(path, target, scratch);
        }
        // Set last, once the copy is complete, so a name in `file` always stands for a finished
        // copy.
        converted.file = target;
    } catch (const ImageEncodeError& e) {
        // A failed write is kept apart from a failed decode: the first ends the export with a
        // message, the second only costs this one picture.
        converted.write_failed = true;
        converted.write_error = e.message();
    } catch (const Error&) {
        // Cannot be decoded: the placeholder stands in for it.
    }
    return converted;
}

// What a worker learnt about one picture file ahead of the records' pass.
struct PreparedPicture {
    bool is_file = false;  // false: the pass looks at the path itself, as without workers
    PictureKind kind;
    // Embeddable: the file read and hashed, or why it could not be.
    std::optional<pptx::MediaFileDigest> digest;
    // Rethrown by picture_source on the thread that draws, inside the same try block that handles
    // a failure met there.
    std::exception_ptr digest_error;
    // Not embeddable: its copy, unless no file could be named for it (the pass then meets
    // the same failure and reports it for its picture).
    std::optional<ConvertedPicture> converted;
};

// What the export running on this thread learns ahead of its records' pass: every picture's
// header, hash or copy, worked out on a few workers in the pass's order. The workers are
// waited for before it goes, and so before the folder they write into.
struct PendingPictures {
    struct Job {
        // A shared future, because picture_source calls get() more than once on the same result.
        std::shared_future<PreparedPicture> result;
        std::shared_ptr<QRunnable> task;  // kept by the export, so that it can take a queued one back
    };
    // The exporter these workers belong to. picture_source compares it with itself and leaves the
    // workers of another exporter alone.
    const void* owner = nullptr;
    QHash<QString, Job> pictures;
    QThreadPool pool;
    // Guards the exporter's folder of copies and its count, named from any thread.
    std::mutex folder_mutex;

    // Each worker takes one while it converts: the pool's threads come and go, the memory stays.
    std::unique_ptr<PixelScratch> take_scratch() {
        // Buffers are created only when none is idle, so there are never more of them than
        // conversions that ran at the same time. The caller owns what it gets until give_back
        // returns it.
        const std::lock_guard lock(scratch_mutex);
        if (idle_scratch.empty()) return std::make_unique<PixelScratch>();
        auto scratch = std::move(idle_scratch.back());
        idle_scratch.pop_back();
        return scratch;
    }
    void give_back(std::unique_ptr<PixelScratch> scratch) {
        const std::lock_guard lock(scratch_mutex);
        idle_scratch.push_back(std::move(scratch));
    }

    explicit PendingPictures(const void* exporter) : owner(exporter) {
        // A few at a time: each worker holds one decoded picture.
        pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    }
    ~PendingPictures() {
        // Queued tasks are dropped first; otherwise waitForDone would sit through the whole rest
        // of the queue when a card has thrown. Tasks already running are waited for, as they use
        // the exporter's folder, its count and the members of this object.
        pool.clear();
        pool.waitForDone();
    }

private:
    // Guards idle_scratch alone. It is separate from folder_mutex, so handing out a buffer does
    // not wait for a folder being made.
    std::mutex scratch_mutex;
    std::vector<std::unique_ptr<PixelScratch>> idle_scratch;
};

// Set by export_to while the cards are drawn and null otherwise, so that picture_source can find
// the workers without every drawing method passing them along. Being per thread, it keeps exports
// on different threads apart.
thread_local PendingPictures* pending_pictures = nullptr;

// The file for the next copy in an export's private folder (made on first use): a PNG, or a JPEG
// for a turned photo. Throws Error with the reason when the folder cannot be made.
QString next_copy_file(std::unique_ptr<QTemporaryDir>& folder, int& count, const PictureKind& kind) {
    // Whoever calls this while workers are running must hold folder_mutex, because the folder and
    // the count are shared. The count rises with each call, so names do not repeat: picture-1.png,
    // then picture-2.jpg.
    if (!folder) {
        auto made = std::make_unique<QTemporaryDir>();
        if (!made->isValid()) throw Error(made->errorString());
        // Stored only after it has proved valid, so a failed attempt leaves the pointer empty and
        // the next picture tries again.
        folder = std::move(made);
    }
    return folder->filePath(QStringLiteral("picture-%1.%2").arg(++count).arg(kind.turned_jpeg ? "jpg" : "png"));
}

// One picture's header, then its hash, or its copy when a deck cannot carry it; run on a
// worker. The copy is named under the folder's lock, as the pass may name one at the same time.
PreparedPicture prepare_picture(const QString& path, PendingPictures& pending, std::unique_ptr<QTemporaryDir>& folder,
                                int& count) {
    PreparedPicture prepared;
    // is_file stays false, which makes the records' pass look at the path again for itself.
    if (!QFileInfo(path).isFile()) return prepared;
    prepared.is_file = true;
    prepared.kind = read_picture_kind(path);
    if (prepared.kind.embeddable) {
        try {
            prepared.digest = pptx::digest_media_file(path);
        } catch (const Error&) {
            // Kept instead of thrown, so the failure travels along with the header that has
            // already been read.
            prepared.digest_error = std::current_exception();
        }
        return prepared;
    }
    QString copy;
    try {
        // The lock covers only the naming. The conversion runs after it is released, so several
        // workers can convert at once.
        const std::lock_guard lock(pending.folder_mutex);
        copy = next_copy_file(folder, count, prepared.kind);
    } catch (const Error&) {
        return prepared;
    }
    auto scratch = pending.take_scratch();
    ConvertedPicture converted = write_deck_copy(path, copy, *scratch, prepared.kind.turned_jpeg);
    pending.give_back(std::move(scratch));
    // Unreadable now, it is read again on the records' pass, which reports it.
    try {
        if (!converted.file.isEmpty()) converted.digest = pptx::digest_media_file(converted.file);
    } catch (const Error&) {
    }
    prepared.converted = std::move(converted);
    return prepared;
}

// The picture files the records' pass will look at, in its order: the layout's picture parts, or
// a picture card's own picture.
QStringList picture_paths(const QVariantList& records) {
    // Each path is listed once, at its first place. picture_source keeps its result per path, so a
    // picture used on ten cards is prepared a single time.
    QStringList paths;
    QSet<QString> seen;
    const auto add = [&](const QString& path) {
        if (path.isEmpty() || seen.contains(path)) return;
        seen.insert(path);
        paths.append(path);
    };
    for (const QVariant& value : records) {
        const QVariantMap record = value.toMap();
        const QVariantList parts = record.value(QStringLiteral("_export_layout")).toList();
        // The choice has to follow _add_record: any stored layout parts replace the card's own
        // picture. A path missed here is still exported, only its work is then done on the drawing
        // thread.
        if (!parts.isEmpty()) {
            for (const QVariant& part : parts) {
                const QVariantMap map = part.toMap();
                if (text_of(map.value(QStringLiteral("kind"))) == QLatin1String("picture"))
                    add(text_of(map.value(QStringLiteral("path"))));
            }
            continue;
        }
        const QString kind = text_of(record.value(QStringLiteral("item_type")));
        if (kind == QLatin1String("asset_image") || kind == QLatin1String("external_image"))
            add(text_of(record.value(QStringLiteral("_export_main_image_path"))));
    }
    return paths;
}

}  // namespace

EditablePptxExporter::PictureSource EditablePptxExporter::picture_source(const QString& path) {
    // Later cards with the same path reuse the stored media, and an undecodable picture is
    // remembered too and not tried again. An empty media in the result is no error: it tells
    // _add_picture to draw the placeholder.
    const auto known = pictures_.constFind(path);
    if (known != pictures_.constEnd()) return *known;
    PictureSource source;
    const auto cannot_write = [&](const QString& why) {
        return EditablePptxExportError(QStringLiteral("图片无法写入 PPTX：") + QFileInfo(path).fileName() +
                                       (why.isEmpty() ? QString() : QStringLiteral("（") + why + u'）'));
    };
    // Workers started by another exporter on this thread know nothing of this one's pictures or
    // folder. Without workers of its own, everything below is done here.
    PendingPictures* pending = pending_pictures && pending_pictures->owner == this ? pending_pictures : nullptr;
    std::optional<PreparedPicture> prepared;
    if (pending) {
        const auto queued = pending->pictures.constFind(path);
        if (queued != pending->pictures.constEnd()) {
            // Still queued when the pass reaches it: the pass does that picture's work itself
            // rather than wait for the workers to get to it.
            if (pending->pool.tryTake(queued->task.get())) queued->task->run();
            // get() waits for a worker that has already begun, and it rethrows whatever escaped
            // prepare_picture. A result that says "no file" is dropped, and the path is examined
            // again below.
            if (queued->result.get().is_file) prepared = queued->result.get();
        }
    }
    const PictureKind kind = prepared ? prepared->kind : read_picture_kind(path);
    if (kind.embeddable) {
        source.size = kind.size;
        try {
            // Raised inside the try block on purpose, so that a failure from a worker gets the
            // same wording and file name as one met on this thread.
            if (prepared && prepared->digest_error) std::rethrow_exception(prepared->digest_error);
            source.media = prepared && prepared->digest ? presentation_->add_media_file(path, {}, *prepared->digest)
                                                        : presentation_->add_media_file(path);
        } catch (const Error& e) {
            throw cannot_write(e.message());
        }
    } else {
        // A deck carries no WebP or HEIF: such a picture is embedded as a PNG copy (a turned photo
        // as an upright JPEG), ready when a worker converted it ahead, else converted now.
        ConvertedPicture converted;
        if (prepared && prepared->converted) {
            converted = *prepared->converted;
        } else {
            QString copy;
            try {
                std::unique_lock<std::mutex> lock;
                // Workers may be naming copies at this very moment, so the same lock is taken.
                // Without workers the lock object stays empty and nothing is locked. It ends with
                // the try block, before the long conversion starts.
                if (pending) lock = std::unique_lock(pending->folder_mutex);
                copy = next_copy_file(converted_, converted_count_, kind);
            } catch (const Error& e) {
                throw cannot_write(e.message());
            }
            PixelScratch scratch;
            converted = write_deck_copy(path, copy, scratch, kind.turned_jpeg);
        }
        if (converted.write_failed) throw cannot_write(converted.write_error);
        // Neither a file nor a write error means the picture could not be decoded; the media then
        // stays empty.
        if (!converted.file.isEmpty()) {
            source.size = converted.size;
            try {
                // The copy is called picture-N in a temporary folder, so the original file's name
                // is passed along as the label.
                const QString label = QFileInfo(path).fileName();
                source.media = converted.digest
                                   ? presentation_->add_media_file(converted.file, label, *converted.digest)
                                   : presentation_->add_media_file(converted.file, label);
            } catch (const Error& e) {
                throw cannot_write(e.message());
            }
        }
    }
    // Reached only when nothing was thrown, so the store holds finished results and decided
    // placeholders, never a half-done picture.
    pictures_.insert(path, source);
    return source;
}

pptx::Shape EditablePptxExporter::_add_picture(const QVariantMap& record, const QString& path,
                                               const std::array<double, 4>& rect, const QString& part,
                                               std::optional<int> index) {
    // An empty path, a missing file and an undecodable picture all leave this empty and lead to
    // the same placeholder. Only a picture that is there but cannot be written into the deck ends
    // the export.
    PictureSource source;
    if (!path.isEmpty() && QFileInfo(path).isFile()) source = picture_source(path);
    if (source.media.isEmpty()) {
        // The placeholder goes through _add_shape and _add_text, so it also adds two to
        // shape_count and one to text_count, and nothing to picture_count.
        ++missing_picture_count;
        ShapeOptions options;
        options.rounded = false;
        options.part = part + QStringLiteral("_missing");
        options.index = index;
        options.default_kind = QStringLiteral("image");
        pptx::Shape placeholder =
            _add_shape(record, rect, QStringLiteral("#F4F4F4"), QStringLiteral("#B9B2A7"), options);
        TextOptions text;
        text.font_size = 9;
        text.color = QStringLiteral("#777777");
        text.alignment = QStringLiteral("center");
        text.vertical_anchor = PptxAnchor::Middle;
        text.index = index;
        _add_text(record, QStringLiteral("图片不可用"), rect, part + QStringLiteral("_missing_text"), text);
        return placeholder;
    }
    // A media whose size is not known is treated as square, so that the fitting below has
    // proportions to work with.
    const QSize size = source.size.isValid() && !source.size.isEmpty() ? source.size : QSize(1, 1);
    // The picture is fitted into the rectangle with its proportions kept, still in card
    // coordinates: 400 by 200 pixels in a rectangle of 100 by 100 take 100 by 50. Position, scale
    // and the card's rotation follow afterwards in _local_geometry.
    const PptxBox fitted =
        fit_contain_rect(std::max(1, size.width()), std::max(1, size.height()), {rect[0], rect[1], rect[2], rect[3]});
    const SlideBox box = _local_geometry(record, fitted.left, fitted.top, fitted.width, fitted.height);
    pptx::Picture picture = slide_->add_picture_media(
        source.media, {_emu(box.left), _emu(box.top), _emu(box.width), _emu(box.height)}, QFileInfo(path).fileName());
    _set_shape_rotation(picture, box.rotation);
    QString kind = text_of(record.value(QStringLiteral("item_type")));
    if (kind.isEmpty()) kind = QStringLiteral("image");
    picture.set_name(_shape_name(kind, record, part, index));
    _set_picture_alpha(picture, number(record.value(QStringLiteral("opacity")), 1.0));
    ++shape_count;
    ++picture_count;
    return picture;
}

// True means the stored layout has taken care of the card, even when every part of it was skipped.
// Only a missing or empty list lets _add_record go on to draw the card by its type.
bool EditablePptxExporter::_add_layout(const QVariantMap& record) {
    const QVariantList parts = record.value(QStringLiteral("_export_layout")).toList();
    if (parts.isEmpty()) return false;
    const double record_opacity = number(record.value(QStringLiteral("opacity")), 1.0);
    for (qsizetype p = 0; p < parts.size(); ++p) {
        if (parts[p].typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap part = parts[p].toMap();
        const auto rect = numeric_rect(part.value(QStringLiteral("rect")));
        // A part without a usable rectangle is skipped without an error, and the remaining parts
        // are still drawn. The negated comparisons match the way widths are tested elsewhere.
        if (!rect || !((*rect)[2] > 0) || !((*rect)[3] > 0)) continue;
        const QVariant stored_index = part.value(QStringLiteral("index"));
        // Without a stored index the place in the list is used. It counts skipped parts too, so
        // the names of the other parts do not change when one is left out.
        const int index = variant_holds_integer(stored_index) ? stored_index.toInt() : int(p);
        const QString kind = text_of(part.value(QStringLiteral("kind")));
        const auto name = [&](const char* fallback) {
            const QString given = text_of(part.value(QStringLiteral("part")));
            return given.isEmpty() ? QString::fromLatin1(fallback) : given;
        };
        // Only a missing or null value takes the fallback. A stored 0 or empty text is a real
        // "no", even where the fallback is true, as for rounded corners.
        const auto flag = [&](const char* key, bool fallback) {
            const QVariant v = part.value(QLatin1String(key));
            return v.isValid() && !v.isNull() ? truthy(v) : fallback;
        };
        // An empty text counts as stored here and is passed on; _parse_color then puts its own
        // fallback in its place.
        const auto value_or = [&](const char* key, const QString& fallback) {
            const QVariant v = part.value(QLatin1String(key));
            return v.isValid() && !v.isNull() ? v : QVariant(fallback);
        };
        if (kind == QLatin1String("shape")) {
            ShapeOptions options;
            options.border_width = number(part.value(QStringLiteral("border_width")), 1.0);
            options.rounded = flag("rounded", true);
            // The card's and the part's opacity multiply: a card at 0.5 with a part at 0.8 is
            // drawn at 0.4. _add_shape takes this value as final.
            options.opacity = record_opacity * number(part.value(QStringLiteral("opacity")), 1.0);
            options.dashed = flag("dashed", false);
            options.part = name("shape");
            options.index = index;
            options.rounded_radius = number(part.value(QStringLiteral("radius")), 10.0);
            // The default border has an alpha of zero, which _set_shape_line turns into "no line".
            // A part has to name a border colour to get an outline.
            _add_shape(record, *rect, value_or("fill", QStringLiteral("#FFFFFF")),
                       value_or("border", QStringLiteral("#00000000")), options);
        } else if (kind == QLatin1String("text")) {
            TextOptions options;
            options.font_size = number(part.value(QStringLiteral("font_size")), 10);
            options.font_family = text_of(part.value(QStringLiteral("font_family")));
            if (options.font_family.isEmpty()) options.font_family = PPTX_CN_FONT;
            options.color = value_or("color", QStringLiteral("#242424"));
            options.bold = flag("bold", false);
            options.italic = flag("italic", false);
            options.underline = flag("underline", false);
            options.alignment = text_of(part.value(QStringLiteral("alignment")));
            const QString vertical = text_of(part.value(QStringLiteral("vertical")));
            options.vertical_anchor = vertical == QLatin1String("middle")   ? PptxAnchor::Middle
                                      : vertical == QLatin1String("bottom") ? PptxAnchor::Bottom
                                                                            : PptxAnchor::Top;
            options.line_spacing = number(part.value(QStringLiteral("line_spacing")), 100);
            options.letter_spacing = number(part.value(QStringLiteral("letter_spacing")), 0);
            // Texts take the card's opacity alone; an opacity stored on a text part is not read.
            options.opacity = record_opacity;
            options.index = index;
            _add_text(record, text_of(part.value(QStringLiteral("text"))), *rect, name("text"), options);
        } else if (kind == QLatin1String("picture")) {
            _add_picture(record, text_of(part.value(QStringLiteral("path"))), *rect, name("picture"), index);
        }
    }
    return true;
}

// ----- kinds ---------------------------------------------------------------------------------

void EditablePptxExporter::_add_record(const QVariantMap& record) {
    // A stored layout wins over the card's type. A card with no layout and a type not listed below
    // draws nothing, and the export goes on.
    if (_add_layout(record)) return;
    const QString kind = text_of(record.value(QStringLiteral("item_type")));
    if (kind == QLatin1String("asset_image") || kind == QLatin1String("external_image")) {
        const BaseGeometry g = _base_geometry(record);
        _add_picture(record, text_of(record.value(QStringLiteral("_export_main_image_path"))),
                     {0, 0, g.width, g.height}, QStringLiteral("picture"));
    } else if (kind == QLatin1String("table")) {
        _add_table(record);
    } else if (kind == QLatin1String("arrow")) {
        _add_arrow(record);
    } else if (kind == QLatin1String("brush_stroke")) {
        _add_brush(record);
    } else if (kind == QLatin1String("todo")) {
        _add_todo(record);
    }
}

void EditablePptxExporter::_add_table(const QVariantMap& record) {
    const QVariantMap data = map_of(record.value(QStringLiteral("structured_data")));
    const QVariantMap style = map_of(record.value(QStringLiteral("style")));
    // The fraction is cut off, so 2.9 rows are 2, and zero or a negative number becomes 1. A value
    // that is not a number ends the export.
    const int rows =
        std::max(1, int(read_number(record, data.value(QStringLiteral("rows")), QStringLiteral("rows"), 1)));
    const int columns =
        std::max(1, int(read_number(record, data.value(QStringLiteral("columns")), QStringLiteral("columns"), 1)));
    const BaseGeometry g = _base_geometry(record);
    const SlideBox box = _local_geometry(record, 0, 0, g.width, g.height);
    pptx::Table table =
        slide_->add_table(rows, columns, {_emu(box.left), _emu(box.top), _emu(box.width), _emu(box.height)});
    _set_shape_rotation(table, box.rotation);
    table.set_name(_shape_name(QStringLiteral("table"), record, QStringLiteral("table")));

    // Turns stored sizes into shares of their sum, with `pad` for entries that are missing. Widths
    // of [200] for two columns become 200 and 100, so about 0.667 and 0.333. Entries beyond the
    // count are ignored, and the lower bound of 1 on the divisor keeps a list of zeros from
    // dividing by zero.
    const auto sizes = [&](const QString& key, int count, double pad) {
        const QVariantList stored = data.value(key).toList();
        std::vector<double> values;
        for (int i = 0; i < count; ++i)
            values.push_back(i < stored.size() ? read_number(record, stored[i], key, pad) : pad);
        double sum = 0;
        for (double v : values) sum += v;
        for (double& v : values) v /= std::max(1.0, sum);
        return values;
    };
    const std::vector<double> widths = sizes(QStringLiteral("column_widths"), columns, 100.0);
    const std::vector<double> heights = sizes(QStringLiteral("row_heights"), rows, 36.0);
    // Each column is rounded by itself, so the columns can differ from the table's width by a few
    // EMU in total.
    for (int c = 0; c < columns; ++c) table.set_column_width(c, round_even(_emu(box.width) * widths[size_t(c)]));
    for (int r = 0; r < rows; ++r) table.set_row_height(r, round_even(_emu(box.height) * heights[size_t(r)]));

    const QVariantList cells = data.value(QStringLiteral("cells")).toList();
    const QVariantList fills = data.value(QStringLiteral("cell_fills")).toList();
    // Gives nothing where the stored grid has no such row or column. Short or uneven lists are
    // therefore allowed: the cell gets no text, or the table's background.
    const auto at = [](const QVariantList& grid, int r, int c) -> std::optional<QVariant> {
        if (r >= grid.size() || grid[r].typeId() != QMetaType::QVariantList) return std::nullopt;
        const QVariantList row = grid[r].toList();
        if (c >= row.size()) return std::nullopt;
        return row[c];
    };
    // A key that is present counts even when its value is null or empty. The gap is closed later:
    // by white in the cell loop for the background, and by _parse_color's fallback for the border
    // and text colours.
    const QVariant background = style.contains(QStringLiteral("cell_background"))
                                    ? style.value(QStringLiteral("cell_background"))
                                    : QVariant(QStringLiteral("#FFFFFF"));
    const QVariant border = style.contains(QStringLiteral("border")) ? style.value(QStringLiteral("border"))
                                                                     : QVariant(QStringLiteral("#9D978E"));
    const double border_points = _stroke_points(
        read_number(record, style.value(QStringLiteral("border_width")), QStringLiteral("border_width"), 1));
    const double opacity = number(record.value(QStringLiteral("opacity")), 1.0);
    const QString v_align = text_of(style.value(QStringLiteral("v_align")));
    const QString h_align = text_of(style.value(QStringLiteral("h_align")));
    // Table cells are centred both ways unless the style says otherwise, while a plain text box
    // starts at the top left.
    const pptx::TextAnchor anchor = v_align == QLatin1String("top")      ? pptx::TextAnchor::Top
                                    : v_align == QLatin1String("bottom") ? pptx::TextAnchor::Bottom
                                                                         : pptx::TextAnchor::Middle;
    const pptx::Alignment alignment = h_align == QLatin1String("left")    ? pptx::Alignment::Left
                                      : h_align == QLatin1String("right") ? pptx::Alignment::Right
                                                                          : pptx::Alignment::Center;
    RunFontOptions font;
    font.size_points =
        _font_points(read_number(record, style.value(QStringLiteral("font_size")), QStringLiteral("font_size"), 9));
    const QVariant text_color = style.contains(QStringLiteral("text_color")) ? style.value(QStringLiteral("text_color"))
                                                                             : QVariant(QStringLiteral("#292724"));
    const QString text_rgb = _parse_color(text_color, QStringLiteral("#292724")).first;
    // The insets are 5 and 3 scene units, scaled like the rest of the board, so the padding keeps
    // its proportion to the text on a slide of any size.
    const qint64 inset_x = _emu(5 * scale_);
    const qint64 inset_y = _emu(3 * scale_);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            pptx::TableCell cell = table.cell(r, c);
            const auto stored_text = at(cells, r, c);
            const auto stored_fill = at(fills, r, c);
            QVariant fill = stored_fill ? *stored_fill : background;
            // A fill that is stored but blank becomes white and not the table's background; the
            // background is only for cells with no stored fill at all.
            if (text_of(fill).trimmed().isEmpty()) fill = QStringLiteral("#FFFFFF");
            _set_cell_border(cell, border, border_points);
            _set_fill(cell.properties(), fill, opacity);
            cell.set_anchor(anchor);
            cell.set_margins(inset_x, inset_y, inset_x, inset_y);
            pptx::TextFrame frame = cell.text_frame();
            // The text goes in before the formatting, because the loop below works on the
            // paragraphs and runs that this call creates.
            frame.set_text(stored_text ? text_of(*stored_text) : QString());
            frame.set_word_wrap(true);
            frame.set_auto_fit(pptx::AutoFit::None);
            for (pptx::Paragraph paragraph : frame.paragraphs()) {
                paragraph.set_alignment(alignment);
                paragraph.set_space_before_points(0);
                paragraph.set_space_after_points(0);
                paragraph.set_line_spacing(1.0);
                for (pptx::Run run : paragraph.runs()) {
                    apply_run_font(run, font);
                    run.set_color(text_rgb);
                }
            }
        }
    }
    for (const QVariant& entry : data.value(QStringLiteral("merges")).toList()) {
        if (entry.typeId() != QMetaType::QVariantList) continue;
        const QVariantList m = entry.toList();
        // An entry reads row, column, row span, column span, and has to hold four whole numbers.
        // Anything else is skipped without ending the export.
        if (m.size() != 4 || !std::all_of(m.begin(), m.end(), variant_holds_integer)) continue;
        const qint64 row = m[0].toLongLong(), column = m[1].toLongLong();
        const qint64 row_span = m[2].toLongLong(), column_span = m[3].toLongLong();
        if (row < 0 || row >= rows || column < 0 || column >= columns || row_span <= 0 || column_span <= 0) continue;
        // A span that reaches past the table ends at its last row or column: row 2 with a span of
        // 5 in a table of 4 rows ends at row 3. What is left with a single cell after that has
        // nothing to merge and is skipped below.
        const int last_row = int(std::min<qint64>(rows - 1, row + row_span - 1));
        const int last_column = int(std::min<qint64>(columns - 1, column + column_span - 1));
        if (last_row == row && last_column == column) continue;
        try {
            table.merge(int(row), int(column), last_row, last_column);
        } catch (const OfficeValidationError&) {
            // A range over an earlier merge: the first merge wins, as the canvas shows it.
        }
    }
    // The table counts as one object, whatever its number of cells.
    ++shape_count;
    ++table_count;
}

void EditablePptxExporter::_add_arrow(const QVariantMap& record) {
    const QVariantMap data = map_of(record.value(QStringLiteral("structured_data")));
    const QVariantMap style = map_of(record.value(QStringLiteral("style")));
    const BaseGeometry g = _base_geometry(record);
    // Missing ends fall back to the middle of the left and right side, 8 units inside the card:
    // 200 by 40 gives a line from (8, 20) to (192, 20).
    const QPointF start = read_point(record, data.value(QStringLiteral("start")), QStringLiteral("start"))
                              .value_or(QPointF(8, g.height / 2));
    const QPointF end = read_point(record, data.value(QStringLiteral("end")), QStringLiteral("end"))
                            .value_or(QPointF(g.width - 8, g.height / 2));
    QString type = text_of(style.value(QStringLiteral("arrow_type")));
    // Only a missing key means "single". A key that is there with any other word than the two
    // below gives a plain line without heads.
    if (!style.contains(QStringLiteral("arrow_type"))) type = QStringLiteral("single");
    const bool head_begin = type == QLatin1String("double");
    const bool head_end = type == QLatin1String("double") || type == QLatin1String("single");
    PathOptions options;
    options.color = style.contains(QStringLiteral("color")) ? style.value(QStringLiteral("color"))
                                                            : QVariant(QStringLiteral("#30343B"));
    options.width = read_number(record, style.value(QStringLiteral("line_width")), QStringLiteral("line_width"), 2);
    options.dashed = text_of(style.value(QStringLiteral("dash"))) == QLatin1String("dashed");
    options.opacity = number(record.value(QStringLiteral("opacity")), 1.0);

    if (text_of(style.value(QStringLiteral("line_type"))) == QLatin1String("curve")) {
        std::optional<QPointF> control = numeric_point(data.value(QStringLiteral("control")));
        if (!control) {
            const double bend = read_number(record, data.value(QStringLiteral("bend")), QStringLiteral("bend"), 0);
            // Without a stored control point the middle of the line is moved along y by `bend`.
            // From (0, 0) to (100, 0) with a bend of 30 the control is (50, 30), and the curve
            // itself passes through (50, 15), half as far.
            control = (start + end) / 2 + QPointF(0, bend);
        }
        std::vector<QPointF> scene;
        // The samples go to scene coordinates here, rotation included, because _add_freeform_path
        // takes scene points and gives the path no rotation of its own.
        for (const QPointF& p : _quadratic_points(start, *control, end, 40))
            scene.push_back(_scene_point(record, p.x(), p.y()));
        options.arrow_begin = head_begin;
        options.arrow_end = head_end;
        _add_freeform_path(record, scene, QStringLiteral("curved_arrow"), options);
        return;
    }
    // Both ends already include the card's rotation, so the connector is the one object here that
    // is placed by two points and never rotated.
    const QPointF a = _line_points(record, start);
    const QPointF b = _line_points(record, end);
    pptx::Connector connector = slide_->add_connector(_emu(a.x()), _emu(a.y()), _emu(b.x()), _emu(b.y()));
    connector.set_name(_shape_name(QStringLiteral("arrow"), record, QStringLiteral("connector")));
    // The opacity was filled in above, so the optional holds a value when it is read.
    _set_shape_line(connector, options.color, _stroke_points(options.width), *options.opacity, options.dashed);
    _set_round_line_geometry(connector);
    _set_arrowheads(connector, head_begin, head_end);
    ++shape_count;
    ++line_count;
}

std::optional<pptx::Shape> EditablePptxExporter::_add_freeform_path(const QVariantMap& record,
                                                                    const std::vector<QPointF>& scene_points,
                                                                    const QString& part, const PathOptions& options) {
    // A path needs two points. With fewer nothing is added to the slide and no count changes.
    if (scene_points.size() < 2) return std::nullopt;
    std::vector<pptx::FreeformPoint> local;
    local.reserve(scene_points.size());
    for (const QPointF& p : scene_points) {
        // The path takes whole numbers, so the points are stored in hundredths of a scene unit,
        // counted from the scene's origin: 12.34 units become 1234. Rounding to whole units would
        // make slow curves visibly stepped.
        local.push_back({round_even((p.x() - transform_.scene_origin_x) * 100),
                         round_even((p.y() - transform_.scene_origin_y) * 100)});
    }
    // Undoes the factor of 100 above: at 0.01 inch per scene unit one unit is 9144 EMU and one
    // stored step 91.44. Change the two together.
    const double emu_per_unit = scale_ * EMU_PER_INCH / 100;
    pptx::Shape shape = slide_->add_freeform(local, _emu(transform_.offset_x), _emu(transform_.offset_y), emu_per_unit,
                                             emu_per_unit, false);
    QString kind = text_of(record.value(QStringLiteral("item_type")));
    if (kind.isEmpty()) kind = QStringLiteral("path");
    shape.set_name(_shape_name(kind, record, part));
    // Only the stroke is wanted. A filled path would paint the area between a curve and the
    // straight line joining its ends.
    shape.set_no_fill();
    _set_shape_line(shape, options.color, _stroke_points(options.width),
                    options.opacity.value_or(number(record.value(QStringLiteral("opacity")), 1.0)), options.dashed);
    _set_round_line_geometry(shape);
    _set_arrowheads(shape, options.arrow_begin, options.arrow_end);
    ++shape_count;
    ++line_count;
    return shape;
}

void EditablePptxExporter::_add_brush(const QVariantMap& record) {
    const QVariantMap data = map_of(record.value(QStringLiteral("structured_data")));
    const QVariantMap style = map_of(record.value(QStringLiteral("style")));
    std::vector<QPointF> points;
    for (const QVariant& entry : data.value(QStringLiteral("points")).toList()) {
        if (const auto p = numeric_point(entry)) points.push_back(*p);
    }
    // Counted after unusable samples have been dropped; a stroke with a single point left draws
    // nothing.
    if (points.size() < 2) return;
    const double smoothness =
        read_number(record, style.value(QStringLiteral("smoothness")), QStringLiteral("smoothness"), 70);
    std::vector<QPointF> path;
    // Smoothness works as a switch: any value above 0 rounds the stroke, and its size makes no
    // difference. Two points form a straight line with nothing to round.
    if (smoothness > 0 && points.size() > 2) {
        QPointF current = points.front();
        path.push_back(current);
        for (size_t i = 1; i + 1 < points.size(); ++i) {
            // Each inner point becomes the control of a curve that ends halfway to the next point,
            // so neighbouring curves meet in the same direction and leave no corner. For (0, 0),
            // (10, 10), (20, 0) there is one curve from the first point to (15, 5), pulled towards
            // (10, 10).
            const QPointF segment_end = (points[i] + points[i + 1]) / 2;
            const std::vector<QPointF> curve = _quadratic_points(current, points[i], segment_end, 12);
            // The first sample repeats the end of the previous curve, which is already in the
            // path, and is left out.
            path.insert(path.end(), curve.begin() + 1, curve.end());
            current = segment_end;
        }
        // The last midpoint is joined to the final point by a straight piece, so the stroke ends
        // where it was drawn to. The three points of the example give 1 + 12 + 1 = 14 in all.
        path.push_back(points.back());
    } else {
        path = points;
    }
    std::vector<QPointF> scene;
    scene.reserve(path.size());
    for (const QPointF& p : path) scene.push_back(_scene_point(record, p.x(), p.y()));
    PathOptions options;
    // An eraser stroke is drawn as a white line over whatever lies below it, whichever colour is
    // stored. Nothing underneath is cut away.
    options.color = truthy(style.value(QStringLiteral("eraser")))
                        ? QVariant(QStringLiteral("#FFFFFF"))
                        : (style.contains(QStringLiteral("color")) ? style.value(QStringLiteral("color"))
                                                                   : QVariant(QStringLiteral("#262626")));
    options.width = read_number(record, style.value(QStringLiteral("line_width")), QStringLiteral("line_width"), 5);
    // No opacity is set in the options, so the path takes the card's own.
    _add_freeform_path(record, scene, QStringLiteral("continuous_path"), options);
}

void EditablePptxExporter::_add_todo(const QVariantMap& record) {
    const QVariantMap style = map_of(record.value(QStringLiteral("style")));
    const BaseGeometry g = _base_geometry(record);
    // A null value takes the default here as well as a missing one, unlike the tests with contains
    // used for tables and arrows.
    const auto style_value = [&](const char* key, const char* fallback) {
        const QVariant v = style.value(QLatin1String(key));
        return v.isValid() && !v.isNull() ? v : QVariant(QString::fromLatin1(fallback));
    };
    // Comes first, so that the title and the items added after it lie on top.
    _add_background(
        record, style_value("background", "#FFFDF8"), style_value("border", "#B9B2A7"),
        read_number(record, style.value(QStringLiteral("border_width")), QStringLiteral("border_width"), 1.2), true);
    const QVariant text_color = style_value("text_color", "#292724");
    QString title = text_of(record.value(QStringLiteral("title")));
    if (title.isEmpty()) title = QStringLiteral("待办事项");
    TextOptions heading;
    heading.font_size = 12;
    heading.color = text_color;
    heading.bold = true;
    heading.vertical_anchor = PptxAnchor::Middle;
    _add_text(record, title, {14, 8, g.width - 28, 32}, QStringLiteral("title"), heading);

    const QVariantList items =
        map_of(record.value(QStringLiteral("structured_data"))).value(QStringLiteral("items")).toList();
    // 52 units are set aside for the title and the lower edge, and the items share the rest, with
    // no row under 20 high. A card 252 high with 4 items gives 50 per row. The lower bound of 1 on
    // the count keeps an empty list from dividing by zero.
    const double row_height = std::max(20.0, (g.height - 52) / std::max<qsizetype>(1, items.size()));
    const double font_size =
        read_number(record, style.value(QStringLiteral("font_size")), QStringLiteral("font_size"), 10);
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QVariantMap item = map_of(items[i]);
        // Either key marks an item as finished. It then gets the ticked box and a grey that
        // replaces the card's text colour.
        const bool completed =
            truthy(item.value(QStringLiteral("completed"))) || truthy(item.value(QStringLiteral("done")));
        TextOptions row;
        row.font_size = font_size;
        row.color = completed ? QVariant(QStringLiteral("#92908C")) : text_color;
        row.vertical_anchor = PptxAnchor::Middle;
        // The item's position goes into the shape's name, which keeps the rows of one card apart.
        row.index = int(i);
        _add_text(record,
                  (completed ? QStringLiteral("☑") : QStringLiteral("☐")) + u' ' +
                      text_of(item.value(QStringLiteral("text"))),
                  {14, 45 + double(i) * row_height, g.width - 28, row_height}, QStringLiteral("todo_item"), row);
    }
}

// ----- the export ----------------------------------------------------------------------------

PptxExportResult EditablePptxExporter::export_to(const QString& destination) {
    // The destination is settled before any drawing starts. An exporter serves one export: the
    // slide and the counts are not reset, so a second call would add all cards to the same slide
    // again.
    const QString target = normalize_pptx_destination(destination);
    try {
        {
            // Pictures a deck cannot carry take far longer to convert than anything else takes
            // per card, and reading the headers and hashing thousands of pictures costs the
            // records' pass more than laying out their cards: all of it happens on workers, in
            // the pass's order, while the cards are laid out.
            PendingPictures pending(this);
            PendingPictures* const outer = pending_pictures;
            pending_pictures = &pending;
            // Runs also when a card throws. It is declared after `pending`, so the old pointer is
            // back before the workers' object is destroyed and the thread never refers to one that
            // is gone.
            const auto restore = qScopeGuard([&] { pending_pictures = outer; });
            for (const QString& path : picture_paths(records_)) {
                // A promise cannot be copied, so the task shares it. The task also refers to
                // `pending` and this exporter; both outlive it, since the destructor of `pending`
                // waits for running tasks.
                auto promise = std::make_shared<std::promise<PreparedPicture>>();
                std::shared_ptr<QRunnable> task(QRunnable::create([this, promise, path, owner = &pending] {
                    // A failure reaches the records' pass as it would have there.
                    try {
                        promise->set_value(prepare_picture(path, *owner, converted_, converted_count_));
                    } catch (...) {
                        promise->set_exception(std::current_exception());
                    }
                }));
                // The pool must not delete the task after running it. The shared pointer owns it,
                // and picture_source still passes the raw pointer to tryTake later.
                task->setAutoDelete(false);
                // Only this thread fills and reads the hash; the workers answer through the future
                // alone, so it needs no lock.
                pending.pictures.insert(path, {promise->get_future().share(), task});
                pending.pool.start(task.get());
            }
            for (qsizetype i = 0; i < records_.size(); ++i) {
                // A large board's slide is a million small blocks, hundreds of megabytes whose
                // pages would each take a fault on first touch: the heap ahead of the pass is
                // mapped, in huge pages where the system has them, every few dozen cards.
                if (i % PREFAULT_EVERY_RECORDS == 0) platform::prefault_heap_huge(PREFAULT_BYTES);
                _add_record(records_[i].toMap());
            }
        }
    } catch (const EditablePptxExportError&) {
        // These errors already carry a message meant for the user and pass through unchanged. The
        // handlers below put the general sentence in front of anything else.
        throw;
    } catch (const Error& e) {
        throw EditablePptxExportError(QStringLiteral("生成 PPTX 时发生错误：") + e.message());
    } catch (const std::exception& e) {
        throw with_detail(EditablePptxExportError(QStringLiteral("生成 PPTX 时发生错误：") + error_message(e)),
                          error_detail(e));
    }
    // The workers are done by now, as `pending` ended with the block above. Saving stands outside
    // the try, so its errors keep their own type and text.
    const PptxFileVerification saved = save_presentation_atomic(*presentation_, target);
    // The folder of copies goes only after the save, because the converted pictures were added to
    // the deck as files in it. After an exception it goes together with the exporter.
    converted_.reset();
    PptxExportResult result;
    result.path = saved.path;
    result.slide_width_inches = slide_width_;
    result.slide_height_inches = slide_height_;
    // Pictures, texts, tables and lines are each counted here as well as in their own number, so
    // this is the total of objects on the slide and not a count of plain shapes.
    result.shape_count = shape_count;
    result.picture_count = picture_count;
    result.text_count = text_count;
    result.table_count = table_count;
    result.line_count = line_count;
    result.missing_picture_count = missing_picture_count;
    result.size_bytes = saved.size_bytes;
    result.sha256 = saved.sha256;
    return result;
}

PptxExportResult export_editable_pptx(const QVariantList& records, const BoardSourceBounds& source_bounds,
                                      const QString& destination, double margin_ratio) {
    // Unusable records or bounds throw here, before the destination has been looked at and before
    // anything is written.
    EditablePptxExporter exporter(records, source_bounds, margin_ratio);
    return exporter.export_to(destination);
}

}  // namespace qimu
