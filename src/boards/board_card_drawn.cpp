// Painting of the drawn objects: todo, arrow, table, column, free text and brush stroke, and
// their selection marks.

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QTextDocument>

#include "boards/board_card_item.h"
#include "boards/board_card_item_p.h"
#include "boards/card_kinds.h"
#include "core/composed_text.h"

namespace qimu {

using namespace card_detail;

namespace {

QColor hex(const char* name) { return QColor::fromString(QLatin1String(name)); }

// Round caps and joins let the separately drawn lines of an arrow head meet at the tip without a
// notch, and give brush strokes rounded ends and corners.
QPen round_pen(const QColor& color, double width, bool dashed) {
    QPen p(color, width, dashed ? Qt::DashLine : Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    return p;
}

}  // namespace

// Draws two wings back from the tip, each 30 degrees off the line, with whatever pen is already
// set. `angle` is the direction the arrow travels, in radians. The wing length is 3.2 line widths
// but at least 10: a width of 2 would give 6.4 and is raised to 10, a width of 5 gives 16. For
// angle 0 and length 10 the wings end 8.66 left of the tip, 5 above and 5 below.
void BoardCardItem::_draw_arrow_head(QPainter* painter, QPointF tip, double angle, double line_width) {
    const double size = std::max(10.0, 3.2 * line_width);
    constexpr double WING = M_PI / 6;
    painter->drawLine(tip, tip - size * QPointF(std::cos(angle - WING), std::sin(angle - WING)));
    painter->drawLine(tip, tip - size * QPointF(std::cos(angle + WING), std::sin(angle + WING)));
}

// Arrow, brush stroke and free text are handled before the background call because they have no
// filled frame, or in the case of free text decide on one themselves. The remaining kinds are
// painted on top of the shared background, so that call has to stay ahead of them. A kind not
// named here gets the background alone.
void BoardCardItem::_paint_special(QPainter* painter, const QString& kind) {
    if (kind == QLatin1String("arrow")) return paint_arrow(painter);
    if (kind == QLatin1String("brush_stroke")) return paint_brush(painter);
    if (kind == QLatin1String("free_text")) return paint_free_text(painter);
    paint_drawn_background(painter);
    if (kind == QLatin1String("todo")) return paint_todo(painter);
    if (kind == QLatin1String("column")) return paint_column(painter);
    if (kind == QLatin1String("table")) return paint_table(painter);
}

void BoardCardItem::_paint_selection(QPainter* painter) {
    const QString kind = item_type();
    // A selected arrow shows its handles in paint_arrow() instead, so it gets no rectangle here.
    if (kind == QLatin1String("arrow") || !isSelected()) return;
    const bool dashed = kind == QLatin1String("free_text") || kind == QLatin1String("brush_stroke");
    painter->setPen(QPen(SELECTION_BLUE, 1.4, dashed ? Qt::DashLine : Qt::SolidLine));
    painter->setBrush(Qt::NoBrush);
    draw_rounded_rect(painter, rect(), 7, 7);
    // The corner square starts 7 units inside the card and is 10 wide, so it sticks out by 3: on a
    // 200 by 100 card it covers x 193 to 203 and y 93 to 103. The item's bounding rectangle has to
    // include that overhang, or traces stay behind when the card moves. Locked cards and brush
    // strokes go without it.
    if (!is_locked() && kind != QLatin1String("brush_stroke"))
        painter->fillRect(QRectF(rect().width() - 7, rect().height() - 7, 10, 10), SELECTION_BLUE);
}

void BoardCardItem::paint_arrow(QPainter* painter) {
    const QVariantMap style = record_.value("style").toMap();
    const double width = number(style.value("line_width"), 2);
    painter->setPen(round_pen(color_or(style.value("color"), hex("#30343B")), width,
                              text(style.value("dash")) == QLatin1String("dashed")));
    // Without this a brush left on the painter would fill the area between a curved arrow and its
    // chord.
    painter->setBrush(Qt::NoBrush);
    const QPainterPath path = arrow_path();
    painter->drawPath(path);
    QString type = text(style.value("arrow_type"));
    // An arrow with no stored type counts as single. A value other than single or double draws the
    // bare line, with no head at either end.
    if (type.isEmpty()) type = QStringLiteral("single");
    if (type == QLatin1String("single") || type == QLatin1String("double")) {
        // The head's direction is the chord over the last 4 percent of the path, not the line from
        // start to end, so it follows the curve where a bent arrow arrives.
        const QPointF tip = path.pointAtPercent(1.0), from = path.pointAtPercent(0.96);
        _draw_arrow_head(painter, tip, std::atan2(tip.y() - from.y(), tip.x() - from.x()), width);
    }
    // A double arrow has already received its end head in the block above; this adds the one at
    // the start. Here the chord runs from 4 percent back to 0, which turns the head outwards.
    if (type == QLatin1String("double")) {
        const QPointF tip = path.pointAtPercent(0.0), from = path.pointAtPercent(0.04);
        _draw_arrow_head(painter, tip, std::atan2(tip.y() - from.y(), tip.x() - from.x()), width);
    }
    if (isSelected()) {
        const double r = _arrow_handle_radius();
        const ArrowGeometry g = arrow_geometry();
        painter->setPen(QPen(SELECTION_BLUE, 1));
        painter->setBrush(hex("#FFFFFF"));
        for (QPointF p : {g.start, g.end, g.middle}) painter->drawEllipse(p, r, r);
    }
}

void BoardCardItem::paint_brush(QPainter* painter) {
    const QVariantMap style = record_.value("style").toMap();
    QList<QPointF> points;
    // Entries that point_of() cannot read are left out, and the stroke joins their neighbours
    // directly.
    for (const QVariant& value : record_.value("structured_data").toMap().value("points").toList()) {
        if (auto p = point_of(value)) points.append(*p);
    }
    if (points.isEmpty()) return;
    // An eraser stroke is an ordinary stroke in white: it covers what lies beneath and removes
    // nothing. Its stored colour is ignored.
    const QColor color =
        value_is_truthy(style.value("eraser")) ? hex("#FFFFFF") : color_or(style.value("color"), hex("#262626"));
    painter->setPen(round_pen(color, number(style.value("line_width"), 5), false));
    painter->setBrush(Qt::NoBrush);
    QPainterPath path(points.first());
    // Smoothness acts as a switch here: 1 and 100 draw the same curve, 0 gives straight segments.
    // A curve also needs at least three points.
    if (number(style.value("smoothness"), 70) > 0 && points.size() > 2) {
        // Each inner point becomes a control point and each curve ends halfway to the next point,
        // so neighbouring curves share a tangent there. With points A, B, C, D the path runs from
        // A by way of B to the middle of BC, then by way of C to the middle of CD, and the line
        // below finishes at D. The stroke therefore passes near B and C, not through them.
        for (qsizetype i = 1; i + 1 < points.size(); ++i) path.quadTo(points[i], (points[i] + points[i + 1]) / 2);
        path.lineTo(points.last());
    } else {
        for (qsizetype i = 1; i < points.size(); ++i) path.lineTo(points[i]);
    }
    painter->drawPath(path);
}

void BoardCardItem::paint_free_text(QPainter* painter) {
    const QVariantMap style = record_.value("style").toMap();
    const auto [fill, border] = _palette();
    const double border_width = number(style.value("border_width"), 1.0);
    // A pen of width 0 still draws a hairline in Qt, so a zero width has to select no pen at all.
    const bool shows_border = border.alpha() > 0 && border_width > 0;
    if (fill.alpha() > 0 || shows_border) {
        painter->setPen(shows_border ? QPen(border, border_width) : QPen(Qt::NoPen));
        painter->setBrush(fill);
        draw_rounded_rect(painter, rect(), 7, 7);
    }
    // The editor over the card shows the text being typed; a second copy beneath it would blur it.
    if (_text_under_editor) return;
    const QRectF area = rect().adjusted(5, 4, -5, -4);
    if (text(record_.value("text_content")).isEmpty()) {
        QFont font = card_font(cached_free_text_font());
        font.setPointSizeF(18);
        painter->setFont(font);
        painter->setPen(hex("#8C867C"));
        draw_card_text(painter, area, Qt::AlignLeft | Qt::AlignTop, QStringLiteral("双击输入文字"));
        return;
    }
    std::shared_ptr<QTextDocument> document;
    // The laid-out document is kept for one width, compared exactly. Width is the whole key, so a
    // change to the text or its style must drop `layouts_->free_text`, or the old text is painted
    // again. With naive_painting() the cache is neither read nor written.
    if (!naive_painting() && layouts_->free_text && layouts_->free_text->first == area.width()) {
        document = layouts_->free_text->second;
    } else {
        document = free_text_document(area.width());
        if (!naive_painting()) layouts_->free_text = std::make_pair(area.width(), document);
    }
    // The document draws from its own origin, so the painter is moved to the text area and put
    // back afterwards. The rectangle passed to drawContents() clips, which cuts off text taller
    // than the card.
    painter->save();
    painter->translate(area.topLeft());
    document->drawContents(painter, QRectF(QPointF(0, 0), area.size()));
    painter->restore();
}

void BoardCardItem::paint_drawn_background(QPainter* painter) {
    const QVariantMap style = record_.value("style").toMap();
    const auto [fill, border] = _palette();
    const double width = number(style.value("border_width"), 1.2);
    // A border colour in the style wins over the palette's. Width 0 must map to no pen, since Qt
    // would draw a hairline for it.
    painter->setPen(width > 0 ? QPen(color_or(style.value("border"), border), width) : QPen(Qt::NoPen));
    painter->setBrush(fill);
    draw_rounded_rect(painter, rect(), 9, 9);
}

void BoardCardItem::paint_todo(QPainter* painter) {
    const QVariantMap style = record_.value("style").toMap();
    const double w = rect().width();
    const QColor text_color = color_or(style.value("text_color"), hex("#292724"));
    QString title = text(record_.value("title"));
    if (title.isEmpty()) title = QStringLiteral("待办事项");
    painter->setFont(ui_font(12, true));
    painter->setPen(text_color);
    draw_card_text(painter, QRectF(14, 10, w - 28, 28), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);

    const QVariantList rows = record_.value("structured_data").toMap().value("items").toList();
    const QFont font = ui_font(number(style.value("font_size"), 10));
    const QFontMetricsF metrics(font);
    QList<double> heights;
    if (!naive_painting() && layouts_->todo_heights && layouts_->todo_heights->first == w) {
        heights = layouts_->todo_heights->second;
    } else {
        // The wrapping width w - 53 mirrors the drawing below: the row is w - 28 wide and its text
        // starts 25 in. A card 200 wide wraps at 147. Each row gets 8 units of air and is at least
        // 27 high, so text 18 high gives 27 and text 36 high gives 44. Change both places
        // together.
        for (const QVariant& row : rows) {
            const QString value = composed_text(text(row.toMap().value("text")));
            const double h = metrics
                                 .boundingRect(QRectF(0, 0, std::max(40.0, w - 53), 100000),
                                               Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, value)
                                 .height();
            heights.append(std::max(27.0, h + 8));
        }
        if (!naive_painting()) layouts_->todo_heights = std::make_pair(w, heights);
    }
    painter->setFont(font);
    double y = 47;
    for (int i = 0; i < rows.size(); ++i) {
        const QVariantMap row = rows[i].toMap();
        // The fallback of 27 applies when the height list is shorter than the rows.
        const double height = heights.value(i, 27);
        const QRectF row_rect(14, y, w - 28, height);
        // Records where this row landed, paired with its index in `items`. The method only
        // appends, so the list has to be empty when painting starts, or regions from an earlier
        // paint remain in it.
        _todo_hit_regions.append({row_rect, i});
        const QRectF box(14, y + 5, 16, 16);
        painter->setPen(QPen(hex("#8C867C"), 1.2));
        painter->setBrush(hex("#FFFFFF"));
        painter->drawRect(box);
        const bool done = todo_item_completed(row);
        if (done) {
            painter->setPen(QPen(hex("#3F8063"), 2));
            const QPointF a(box.left() + 3, box.center().y()), b(box.center().x() - 1, box.bottom() - 3),
                c(box.right() - 2, box.top() + 3);
            painter->drawPolyline(QList<QPointF>{a, b, c});
        }
        const QString value = text(row.value("text"));
        const QRectF text_rect = row_rect.adjusted(25, 0, 0, 0);
        const QColor color = done ? hex("#92908C") : text_color;
        painter->setPen(color);
        draw_card_text(painter, text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, value);
        if (done) {
            painter->setPen(QPen(color, 1));
            const double mid = text_rect.center().y();
            // The strike-through is a single line through the middle of the row. The unwrapped
            // text length is cut at the row's right edge, so a wrapped item gets a line across the
            // full text width.
            const double right = std::min(text_rect.right(), text_rect.left() + metrics.horizontalAdvance(value));
            painter->drawLine(QPointF(text_rect.left(), mid), QPointF(right, mid));
        }
        y += height + 3;
    }
}

void BoardCardItem::paint_column(QPainter* painter) {
    const QVariantMap style = record_.value("style").toMap();
    const double w = rect().width();
    QString title = text(record_.value("title"));
    if (title.isEmpty()) title = QStringLiteral("栏目");
    // The number in the title counts the stored ids; it is not checked against the cards on the
    // board.
    const qsizetype children = record_.value("structured_data").toMap().value("child_ids").toList().size();
    _column_title_region = QRectF(14, 10, w - 28, 30);
    painter->setFont(ui_font(12, true));
    painter->setPen(color_or(style.value("title_color"), hex("#292724")));
    draw_card_text(painter, _column_title_region, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   title + QStringLiteral("  ·  ") + QString::number(children));
    const QRectF frame = rect().adjusted(10, 48, -10, -10);
    if (_drop_active) {
        painter->setPen(QPen(SELECTION_BLUE, 2, Qt::DashLine));
        painter->setBrush(QColor(47, 128, 237, 24));
    } else {
        painter->setPen(QPen(color_or(style.value("border"), hex("#C8C1B6")), 1, Qt::DashLine));
        painter->setBrush(QColor(255, 255, 255, 90));
    }
    draw_rounded_rect(painter, frame, 7, 7);
    // Drawn after the frame so that the insertion line lies on top of its translucent fill.
    // `_drop_indicator_y` is used as a card coordinate.
    if (_drop_active) {
        painter->setPen(QPen(SELECTION_BLUE, 3));
        painter->drawLine(QPointF(18, _drop_indicator_y), QPointF(w - 18, _drop_indicator_y));
    }
}

void BoardCardItem::paint_table(QPainter* painter) {
    const QVariantMap style = record_.value("style").toMap();
    const QVariantMap data = record_.value("structured_data").toMap();
    const auto [widths, heights] = _table_cell_geometry();
    const int rows = int(heights.size()), columns = int(widths.size());
    // Running sums of the sizes, one entry more than there are columns or rows: widths 100 and 80
    // give 0, 100, 180. Column c then spans xs[c] to xs[c + 1], and a merged cell can read its far
    // edge from the same list.
    QList<double> xs{0}, ys{0};
    for (double v : widths) xs.append(xs.last() + v);
    for (double v : heights) ys.append(ys.last() + v);

    QHash<TableCell, QPair<int, int>> merges;  // first cell → (row span, column span)
    for (const QVariant& entry : data.value("merges").toList()) {
        const QVariantList m = entry.toList();
        // A merge must be four numbers: row, column, row span, column span. Other entries are
        // skipped, and a second entry for the same first cell replaces the earlier one.
        if (m.size() != 4 || !std::all_of(m.begin(), m.end(), [](const QVariant& v) { return is_number(v); })) continue;
        merges.insert({m[0].toInt(), m[1].toInt()}, {m[2].toInt(), m[3].toInt()});
    }
    const QPen border_pen(color_or(style.value("border"), hex("#9D978E")), number(style.value("border_width"), 1));
    const QColor default_fill = color_or(style.value("cell_background"), hex("#FFFFFF"));
    const QColor text_color = color_or(style.value("text_color"), hex("#292724"));
    const QVariantList fills = data.value("cell_fills").toList();
    const QVariantList cells = data.value("cells").toList();
    const QString h_align = text(style.value("h_align")), v_align = text(style.value("v_align"));
    int flags = Qt::TextWordWrap;
    flags |= h_align == QLatin1String("left")    ? Qt::AlignLeft
             : h_align == QLatin1String("right") ? Qt::AlignRight
                                                 : Qt::AlignHCenter;
    flags |= v_align == QLatin1String("top")      ? Qt::AlignTop
             : v_align == QLatin1String("bottom") ? Qt::AlignBottom
                                                  : Qt::AlignVCenter;
    painter->setFont(ui_font(number(style.value("font_size"), 9)));
    QSet<TableCell> covered;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            if (covered.contains({r, c})) continue;
            const QPair<int, int> span = merges.value({r, c}, {1, 1});
            // Spans below 1 count as 1, and spans past the edge stop at the last row or column. In
            // a table of 3 rows, a span of 4 starting at row 1 reaches row 4 and is cut to row 2,
            // which keeps the lookups in `xs` and `ys` in range.
            const int last_row = std::clamp(r + std::max(1, span.first) - 1, r, rows - 1);
            const int last_column = std::clamp(c + std::max(1, span.second) - 1, c, columns - 1);
            bool selected = false;
            for (int rr = r; rr <= last_row; ++rr) {
                for (int cc = c; cc <= last_column; ++cc) {
                    // Cells swallowed by a merge are noted so that the loop skips them later; it
                    // works because a merge extends only right and down from its first cell. One
                    // selected cell inside the merge marks the whole of it.
                    if (rr != r || cc != c) covered.insert({rr, cc});
                    if (_table_selected_cells.contains({rr, cc})) selected = true;
                }
            }
            const QRectF cell(xs[c], ys[r], xs[last_column + 1] - xs[c], ys[last_row + 1] - ys[r]);
            QColor fill = default_fill;
            // Three cases: no stored entry keeps the table's default fill, a blank entry means no
            // fill, and an unreadable colour also ends up as no fill.
            const QVariantList fill_row = r < fills.size() ? fills[r].toList() : QVariantList();
            if (c < fill_row.size()) {
                const QString value = text(fill_row[c]).trimmed();
                fill = value.isEmpty() ? QColor() : color_or(value, QColor());
            }
            painter->setPen(border_pen);
            painter->setBrush(fill.isValid() ? QBrush(fill) : QBrush(Qt::NoBrush));
            painter->drawRect(cell);
            if (selected) {
                painter->setPen(QPen(SELECTION_BLUE, 2));
                // Translucent and inset by 1, so the cell's own fill and border stay visible. The
                // text is drawn afterwards and is not tinted.
                painter->setBrush(QColor(47, 128, 237, 45));
                painter->drawRect(cell.adjusted(1, 1, -1, -1));
            }
            const QVariantList cell_row = r < cells.size() ? cells[r].toList() : QVariantList();
            const QString value = c < cell_row.size() ? text(cell_row[c]) : QString();
            if (!value.isEmpty()) {
                painter->setPen(text_color);
                draw_card_text(painter, cell.adjusted(5, 3, -5, -3), flags, value);
            }
            painter->setPen(border_pen);
        }
    }
}

}  // namespace qimu
