// The card as editable PPTX parts: the same rectangles, texts and pictures the card paints,
// measured the way the painting measures them, so that a deck shows what the canvas shows.

#include <algorithm>
#include <cmath>

#include <QGraphicsScene>

#include "boards/board_card_item.h"
#include "boards/board_card_item_p.h"
#include "boards/card_kinds.h"

namespace qimu {

using namespace card_detail;

namespace {

// Every box is marked rounded with opacity 1.0, so a translucent fill has to carry its alpha
// inside the colour text, as "#5AFFFFFF" does for the column content.
QVariantMap shape_part(const QString& part, const QRectF& rect, const QString& fill, const QString& border,
                       double border_width, bool dashed, double radius) {
    return {{"kind", "shape"}, {"part", part},     {"rect", BoardCardItem::_pptx_rect(rect)},
            {"fill", fill},    {"border", border}, {"border_width", border_width},
            {"rounded", true}, {"dashed", dashed}, {"opacity", 1.0},
            {"radius", radius}};
}

// The defaults describe a plain left-aligned label, so a caller sets only what differs from that.
struct TextStyle {
    double font_size = 10;
    QString font_family = QStringLiteral("Microsoft YaHei UI");
    QString color = QStringLiteral("#242424");
    bool bold = false;
    bool italic = false;
    bool underline = false;
    QString alignment = QStringLiteral("left");
    QString vertical = QStringLiteral("top");
    double line_spacing = 100;
    double letter_spacing = 0;
    // Optional because 0 is a real position: text_part writes the "index" key only when a value
    // was set, so a part without the key belongs to no numbered field or section.
    std::optional<int> index;
};

QVariantMap text_part(const QString& part, const QRectF& rect, const QString& value, const TextStyle& style) {
    QVariantMap map{{"kind", "text"},
                    {"part", part},
                    {"rect", BoardCardItem::_pptx_rect(rect)},
                    {"text", value},
                    {"font_size", style.font_size},
                    {"font_family", style.font_family},
                    {"color", style.color},
                    {"bold", style.bold},
                    {"italic", style.italic},
                    {"underline", style.underline},
                    {"alignment", style.alignment},
                    {"vertical", style.vertical},
                    {"line_spacing", style.line_spacing},
                    {"letter_spacing", style.letter_spacing}};
    if (style.index) map.insert("index", *style.index);
    return map;
}

// The index is the number that also ends the name of the cell shape added just before it, which
// ties a picture to its frame.
QVariantMap picture_part(int index, const QRectF& rect, const QString& path) {
    return {{"kind", "picture"}, {"part", "card_picture"}, {"index", index}, {"rect", BoardCardItem::_pptx_rect(rect)},
            {"path", path},      {"fit", "contain"}};
}

bool style_flag(const QVariantMap& style, const char* key) { return value_is_truthy(style.value(QLatin1String(key))); }

// A colour text of the style when it parses: passed on as written.
QString valid_color_text(const QVariant& value) {
    // The trimmed copy serves only the test. An empty result stands for both a missing and an
    // unparsable colour, and callers take it as the cue to try their next fallback.
    const QString written = text(value).trimmed();
    return !written.isEmpty() && QColor::fromString(written).isValid() ? text(value) : QString();
}

}  // namespace

// The order is x, y, width, height, not left, top, right, bottom. In the layout below the values
// are relative to the card's own top left corner, not to the scene.
QVariantList BoardCardItem::_pptx_rect(const QRectF& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }

// HexArgb puts the alpha first and gives eight digits, so opaque red becomes "#FFFF0000".
QString BoardCardItem::_pptx_color(const QColor& color) { return color.name(QColor::HexArgb).toUpper(); }

// Lists the parts from back to front, each box before the text or picture lying on it, so the
// order of the appends matters. Free text, column, series plan and colour cards each have a branch
// that returns early; the remaining kinds share the title, body and gallery code at the end.
QVariantList BoardCardItem::editable_pptx_layout() const {
    const QString kind = item_type();
    static const QSet<QString> drawn_by_exporter = {"arrow",          "table",        "asset_image",
                                                    "external_image", "brush_stroke", "todo"};
    // An empty list can only mean one of these kinds, because every other path appends at least
    // one part.
    if (drawn_by_exporter.contains(kind)) return {};

    const QVariantMap style = record_.value("style").toMap();
    const QVariantMap data = record_.value("structured_data").toMap();
    // Only the size of rect() is used, which moves the origin to the card's corner even if rect()
    // itself starts elsewhere.
    const QRectF card(0, 0, rect().width(), rect().height());
    const QRectF content = card.adjusted(15, 13, -15, -13);
    const auto [fill, border] = _palette();
    QVariantList parts;

    if (kind == QLatin1String("free_text")) {
        const double border_width = number(style.value("border_width"), 1.0);
        // The background is left out when nothing of it would show. A border counts only if it has
        // both some alpha and a width above zero.
        if (fill.alpha() > 0 || (border.alpha() > 0 && border_width > 0))
            parts.append(
                shape_part("background", card, _pptx_color(fill), _pptx_color(border), border_width, false, 7));
        TextStyle t;
        t.font_size = number(style.value("font_size"), 18);
        t.font_family = text(style.value("font_family"));
        if (t.font_family.isEmpty()) t.font_family = preferred_free_text_font();
        // The first entry that is not empty wins: text_color, then color, then the fixed dark
        // grey.
        t.color = text(style.value("text_color"));
        if (t.color.isEmpty()) t.color = text(style.value("color"));
        if (t.color.isEmpty()) t.color = QStringLiteral("#222222");
        t.bold = style_flag(style, "bold");
        t.italic = style_flag(style, "italic");
        t.underline = style_flag(style, "underline");
        t.alignment = text(style.value("alignment"));
        if (t.alignment.isEmpty()) t.alignment = QStringLiteral("left");
        t.line_spacing = number(style.value("line_spacing"), 100);
        t.letter_spacing = number(style.value("letter_spacing"), 0);
        parts.append(text_part("free_text", card.adjusted(5, 4, -5, -4), text(record_.value("text_content")), t));
        return parts;
    }

    // A valid border colour from the style is passed on as written. The palette colour that
    // replaces it is written with six digits, so its alpha is dropped.
    QString border_name = valid_color_text(style.value("border"));
    if (border_name.isEmpty()) border_name = border.name(QColor::HexRgb).toUpper();
    // The line style is honoured for group frames alone; a "dashed" entry in the style of another
    // kind has no effect here.
    const bool dashed = kind == QLatin1String("group_frame") && text(style.value("line")) == QLatin1String("dashed");
    parts.append(shape_part("background", card, _pptx_color(fill), border_name,
                            number(style.value("border_width"), 1.2), dashed,
                            kind == QLatin1String("column") ? 9 : 10));

    // Same order as for free text, but an entry that does not parse is skipped too. The last
    // resort is derived from the fill, so it follows the card's background.
    QString text_color = valid_color_text(style.value("text_color"));
    if (text_color.isEmpty()) text_color = valid_color_text(style.value("color"));
    if (text_color.isEmpty()) text_color = _pptx_color(framed_text_color(fill, true));
    // The conversion drops the fraction before clamping: 12.9 becomes 12, 50 becomes 36 and 4
    // becomes 8. Sizes and line heights below are built on this value.
    const int overall = std::clamp(int(number(style.value("font_size"), 10)), 8, 36);
    // Estimates how many characters fit on one line, taking 0.8 of the font size as the width of
    // each. A card 260 wide has 230 of content, so size 10 gives 230 / 8 = 28.75, hence 28. Very
    // narrow cards still count 12.
    const int characters = std::max(12, int(std::floor(content.width() / std::max(6.0, overall * 0.8))));

    if (kind == QLatin1String("column")) {
        QString title = text(record_.value("title"));
        if (title.isEmpty()) title = QStringLiteral("栏目");
        TextStyle t;
        t.font_size = 12;
        t.bold = true;
        t.color = text(style.value("title_color"));
        if (t.color.isEmpty()) t.color = QStringLiteral("#292724");
        t.vertical = QStringLiteral("middle");
        // The title shows the number of child ids, and a missing list counts as 0.
        const qsizetype children = data.value("child_ids").toList().size();
        parts.append(text_part("column_title", QRectF(14, 10, card.width() - 28, 30),
                               title + QStringLiteral("  ·  ") + QString::number(children), t));
        QString content_border = text(style.value("border"));
        if (content_border.isEmpty()) content_border = QStringLiteral("#C8C1B6");
        // The box starts at 48, which leaves 8 below the title that ends at 10 + 30 = 40. The
        // leading 5A is the alpha, 90 of 255, so the card's fill shines through.
        parts.append(shape_part("column_content", card.adjusted(10, 48, -10, -10), QStringLiteral("#5AFFFFFF"),
                                content_border, 1, true, 7));
        return parts;
    }

    if (kind == QLatin1String("series_plan")) {
        // Size 10 would give 16.5 and is raised to 18; from size 11 on (18.15) the factor decides.
        const double line = std::max(18.0, overall * 1.65);
        // y is the top edge of the next block. Each block adds its own height and a gap, so
        // changing one height or the order moves everything after it.
        double y = content.top();
        const double title_height = std::max(28.0, line + 8);
        QString title = text(record_.value("title"));
        if (title.isEmpty()) title = QStringLiteral("系列企划卡");
        TextStyle heading;
        heading.font_size = std::min(40, overall + 3);
        heading.color = text_color;
        heading.bold = true;
        heading.vertical = QStringLiteral("middle");
        parts.append(text_part("title", QRectF(content.left(), y, content.width(), title_height), title, heading));
        y += title_height + 7;
        const QString body = text(record_.value("text_content"));
        if (!body.trimmed().isEmpty()) {
            // The height comes from the estimated line count, not from real text metrics: three
            // lines of 18 make 54. A body of blanks alone is skipped and takes no room.
            const double height = _wrapped_line_count(body, characters) * line;
            TextStyle t;
            t.font_size = overall;
            t.color = QStringLiteral("#57534D");
            parts.append(text_part("body", QRectF(content.left(), y, content.width(), height), body, t));
            y += height + 8;
        }
        // A column needs 102 plus a gap of 6, within the limits of 2 and 4. For a content width of
        // 330, 336 / 108 = 3.11 gives 3 columns, each (330 - 12) / 3 = 106 wide.
        const int columns = std::max(2, std::min(4, int(std::floor((content.width() + 6) / 108))));
        constexpr double GAP = 6;
        const double cell_width = (content.width() - GAP * (columns - 1)) / columns;
        // Counts through all sections of the card, so that cell names and picture indexes do not
        // repeat. The parts that belong to a field use f instead.
        int picture_number = 0;
        for (int f = 0; f < SERIES_VISIBLE_FIELDS.size(); ++f) {
            const QString& field = SERIES_VISIBLE_FIELDS[f];
            TextStyle label;
            label.font_size = overall;
            label.color = QStringLiteral("#48433D");
            label.bold = true;
            label.vertical = QStringLiteral("middle");
            parts.append(text_part("field_label", QRectF(content.left(), y, content.width(), line + 3), field, label));
            y += line + 5;
            QString value = text(data.value(field));
            // The dash keeps an empty field visible and gives it a line to measure.
            if (value.isEmpty()) value = QStringLiteral("—");
            const double value_height = _wrapped_line_count(value, characters) * line;
            TextStyle t;
            t.font_size = overall;
            t.color = text_color;
            t.index = f;
            parts.append(text_part("field_value", QRectF(content.left(), y, content.width(), value_height), value, t));
            y += value_height + 5;
            const SeriesImageField* section = series_image_field(field);
            // A null section means the field has no pictures, and the next field follows directly
            // below the value.
            if (section == nullptr) continue;
            TextStyle caption;
            caption.font_size = 8;
            caption.color = QStringLiteral("#77716A");
            caption.vertical = QStringLiteral("middle");
            caption.index = f;
            parts.append(
                text_part("image_label", QRectF(content.left(), y, content.width(), 16), section->caption, caption));
            y += 18;
            const QList<ImageEntry> entries = _series_section_entries(section->section);
            const int images = int(entries.size());
            // Rounds up with one slot added for the placeholder tile: 3 pictures in 3 columns need
            // (3 + 1 + 2) / 3 = 2 rows, and no pictures still need 1.
            const int rows = std::max(1, (images + 1 + columns - 1) / columns);
            // Fills row by row, with 82 per row being 76 of cell and 6 of gap. In 3 columns, slot
            // 4 is the second cell of the second row. It reads y by reference, so y must not move
            // until the placeholder has been placed.
            const auto cell_at = [&](int e) {
                return QRectF(content.left() + (e % columns) * (cell_width + GAP), y + (e / columns) * 82, cell_width,
                              76);
            };
            for (int e = 0; e < images; ++e) {
                const QRectF cell = cell_at(e);
                parts.append(shape_part(QStringLiteral("image_cell_%1").arg(picture_number), cell,
                                        QStringLiteral("#FFFFFF"), QStringLiteral("#D8D3CB"), 1, false, 6));
                parts.append(
                    picture_part(picture_number, cell.adjusted(4, 4, -4, -4), _descriptor_path(entries[e].descriptor)));
                ++picture_number;
            }
            // The slot after the last picture, or the first one when there are none.
            const QRectF tile = cell_at(images);
            parts.append(shape_part(QStringLiteral("image_placeholder_%1").arg(f), tile, QStringLiteral("#FFFFFF"),
                                    QStringLiteral("#AAA49A"), 1, true, 6));
            TextStyle add;
            add.font_size = 8;
            add.color = QStringLiteral("#6F6961");
            add.alignment = QStringLiteral("center");
            add.vertical = QStringLiteral("middle");
            add.index = f;
            parts.append(text_part("image_placeholder_text", tile, QStringLiteral("＋ 添加图片"), add));
            y += rows * 82 + 8;
        }
        return parts;
    }

    if (kind == QLatin1String("color")) {
        const ColorLayout layout = color_content_layout(card.width());
        TextStyle heading;
        // The title font has to be sized in points, since pointSizeF returns -1 for a font sized
        // in pixels. Rows use the card's own size instead.
        heading.font_size = layout.title_font.pointSizeF();
        heading.color = text_color;
        heading.bold = true;
        parts.append(text_part("title", layout.title_rect, layout.title, heading));
        for (int i = 0; i < layout.rows.size(); ++i) {
            const ColorRow& row = layout.rows[i];
            TextStyle label;
            label.font_size = overall;
            label.bold = true;
            label.color = text_color;
            label.index = i;
            parts.append(text_part("field_label", row.label_rect, row.field, label));
            // Copied after the index is set, so that a label and its value carry the same row
            // number.
            TextStyle value = label;
            value.bold = false;
            parts.append(text_part("field_value", row.value_rect, row.value, value));
        }
        return parts;
    }

    const double title_height = std::max(30.0, overall * 1.7);
    QString title = text(record_.value("title"));
    // A card without a title falls back to the label of its kind, then to a generic word.
    if (title.isEmpty()) title = CARD_LABELS.value(kind);
    if (title.isEmpty()) title = QStringLiteral("卡片");
    TextStyle heading;
    // title_size is taken as stored, without the clamp that applies to the body size; without it
    // the heading is 3 above the body.
    heading.font_size = number(style.value("title_size"), overall + 3);
    heading.color = text_color;
    heading.bold = true;
    heading.vertical = QStringLiteral("middle");
    parts.append(
        text_part("title", QRectF(content.left(), content.top(), content.width(), title_height), title, heading));
    // A group frame consists of its background and title only.
    if (kind == QLatin1String("group_frame")) return parts;

    const QList<ImageEntry> images = _image_descriptor_entries(kind);
    // The gallery takes 30% of the card height, kept between 92 and 170. A card 400 high gets 120,
    // and the text then ends at 387 - 130 = 257, which leaves a gap of 10.
    const double gallery_height = images.isEmpty() ? 0 : std::min(170.0, std::max(92.0, card.height() * 0.3));
    const double text_bottom = images.isEmpty() ? content.bottom() : content.bottom() - (gallery_height + 10);
    QString body = text(record_.value("text_content"));
    // The free text comes first, then one line per filled field. Empty fields are skipped, so a
    // card with nothing filled in still reaches the prompt below.
    if (STRUCTURED_FIELDS.contains(kind)) {
        QStringList pieces;
        if (!body.isEmpty()) pieces.append(body);
        for (const QString& field : STRUCTURED_FIELDS.value(kind)) {
            const QString value = text(data.value(field));
            if (!value.isEmpty()) pieces.append(field + QStringLiteral("：") + value);
        }
        body = pieces.join(QLatin1Char('\n'));
    }
    // The address replaces the text of the card; without an address the text stays.
    if (kind == QLatin1String("url")) {
        const QString address = text(record_.value("source_url"));
        if (!address.isEmpty()) body = address;
    }
    TextStyle t;
    t.font_size = overall;
    t.color = text_color;
    // The height is held at zero because a short card with pictures can leave no room. At a height
    // of 100 the text would end at -15, above its own start.
    parts.append(text_part("body",
                           QRectF(content.left(), content.top() + title_height + 8, content.width(),
                                  std::max(0.0, text_bottom - content.top() - title_height - 8)),
                           body.isEmpty() ? QStringLiteral("双击编辑") : body, t));
    if (images.isEmpty()) return parts;

    const QRectF gallery(content.left(), content.bottom() - gallery_height, content.width(), gallery_height);
    parts.append(
        shape_part("gallery_background", gallery, QStringLiteral("#FFFFFF"), QStringLiteral("#D9D5CE"), 1, false, 8));
    constexpr double GAP = 7;
    const int n = int(images.size());
    // One column per full 92 of width, within 2 to 4, so a width of 300 gives 3.
    const int columns = std::max(2, std::min(4, int(std::floor(gallery.width() / 92))));
    // Counts one slot more than there are pictures, as in the series plan, although no tile is
    // added for it here. Three pictures in three columns are thus sized for two rows.
    const int rows = std::max(1, (n + 1 + columns - 1) / columns);
    // There is a gap on both outer sides too, hence columns + 1 gaps: (300 - 28) / 3 is about
    // 90.7.
    const double cell_width = (gallery.width() - GAP * (columns + 1)) / columns;
    const double cell_height = std::max(42.0, (gallery.height() - GAP * (rows + 1)) / rows);
    for (int i = 0; i < n; ++i) {
        const QRectF cell(gallery.left() + GAP + (i % columns) * (cell_width + GAP),
                          gallery.top() + GAP + (i / columns) * (cell_height + GAP), cell_width, cell_height);
        parts.append(shape_part(QStringLiteral("gallery_cell_%1").arg(i), cell, QStringLiteral("#FAFAF9"),
                                QStringLiteral("#DEDAD3"), 1, false, 6));
        // The picture gets the full cell, without the inset of 4 used in the series plan.
        parts.append(picture_part(i, cell, _descriptor_path(images[i].descriptor)));
    }
    return parts;
}

// Adds the geometry, picture paths and layout to a copy of the record, under keys starting with
// "_export_".
QVariantMap BoardCardItem::editable_pptx_record() {
    // Resolving a library picture may refresh the title, so it comes before the copy.
    const QString main_image = IMAGE_CARD_TYPES.contains(item_type()) ? _main_image_path() : QString();
    QVariantMap record = sync_record();
    // The centre is mapped through the item's transform. The x and y below are the corner of the
    // unrotated box around it: centre (300, 200) and size 200 by 100 give (200, 150), with the
    // rotation passed separately.
    const QPointF centre = mapToScene(rect().center());
    const double width = rect().width(), height = rect().height();
    record.insert("_export_center_x", centre.x());
    record.insert("_export_center_y", centre.y());
    record.insert("_export_rotation", rotation());
    record.insert("_export_x", centre.x() - width / 2);
    record.insert("_export_y", centre.y() - height / 2);
    // Unlike the width and height above, this is the upright box around the card as it lies in the
    // scene, so it grows when the card is turned.
    const QRectF bounds = sceneBoundingRect();
    record.insert("_export_scene_bounds", QVariantList{bounds.x(), bounds.y(), bounds.width(), bounds.height()});
    if (IMAGE_CARD_TYPES.contains(item_type())) record.insert("_export_main_image_path", main_image);
    QVariantList gallery;
    // Uses the same entries as the shared gallery code in the layout, so for those cards entry i
    // here is picture i there.
    for (const ImageEntry& entry : _image_descriptor_entries(item_type())) {
        gallery.append(QVariantMap{{"path", _descriptor_path(entry.descriptor)},
                                   {"name", text(entry.descriptor.value("name"))},
                                   {"context", entry.context}});
    }
    record.insert("_export_gallery", gallery);
    record.insert("_export_layout", editable_pptx_layout());
    return record;
}

}  // namespace qimu
