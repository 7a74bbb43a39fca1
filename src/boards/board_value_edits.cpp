/*
 * Carries property edits into card records and keeps card heights in step with their content. The
 * three value setters share one course: stop unless writable(), change the record inside
 * update_record, refit where the size may be affected, repaint, then call _changed. Colour edits
 * from the HEX field, the RGB field, the colour dialog and the eyedropper all meet in _set_color,
 * which rewrites the derived values together. The eyedropper spans two calls: _start_eyedropper
 * stores the card's id in _eyedropper_item, and _apply_picked_color reads it when the view reports
 * a colour.
 */
#include <algorithm>
#include <cmath>

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "boards/board_canvas_view.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"

// The one path by which the property controls change a card, the content height of structured
// cards, and the colour card with its conversions and eyedropper.

namespace qimu {

namespace {

// The same comma form that _set_color_from_rgb splits, so a shown value such as 255, 128, 0 can be
// edited and read back.
QString rgb_text(const QColor& color) {
    return QStringLiteral("%1, %2, %3").arg(color.red()).arg(color.green()).arg(color.blue());
}

}  // namespace

// Sets a top-level key of the record. The record has to change before the fit, because
// _fit_card_content reads its values back from the card.
void BoardWorkspace::_set_item_value(BoardCardItem* card, const QString& key, const QVariant& value) {
    if (!writable()) return;
    card->update_record([&](QVariantMap& record) { record.insert(key, value); });
    _fit_card_content(card);
    card->update();
    // The summary names the selected card by the title the canvas draws.
    if (key == QLatin1String("title") && selected() == QList<BoardCardItem*>{card})
        property_summary->setText(_card_summary(card));
    _changed();
}

void BoardWorkspace::_set_structured_value(BoardCardItem* card, const QString& key, const QVariant& value) {
    if (!writable()) return;
    card->update_record([&](QVariantMap& record) {
        // toMap returns a copy, so the changed map must be inserted back under its key or the edit
        // would be lost.
        QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
        data.insert(key, value);
        record.insert(QStringLiteral("structured_data"), data);
    });
    _fit_card_content(card);
    card->update();
    _changed();
}

void BoardWorkspace::_set_style_value(BoardCardItem* card, const QString& key, const QVariant& value) {
    if (!writable()) return;
    const QString kind = card->item_type();
    card->update_record([&](QVariantMap& record) {
        QVariantMap style = record.value(QStringLiteral("style")).toMap();
        style.insert(key, value);
        // For the two plain text kinds the colour is written under both keys, so text_color and
        // color agree after an edit made here.
        if (key == QLatin1String("text_color") && (kind == QLatin1String("text") || kind == QLatin1String("free_text")))
            style.insert(QStringLiteral("color"), value);
        record.insert(QStringLiteral("style"), style);
    });
    if (key == QLatin1String("font_size")) {
        _fit_card_content(card);
        const QRectF rect = card->rect();
        if (kind == QLatin1String("series_plan"))
            card->setRect(rect.x(), rect.y(), rect.width(), card->series_required_height(rect.width()));
        const QString container =
            card->record().value(QStringLiteral("structured_data")).toMap().value("container_id").toString();
        // A card inside a column carries the column's id as container_id. Its new height shifts
        // its neighbours, so the cards sharing that id, this one included, are collected and laid
        // out again. If the column is not found, the cards stay where they are.
        if (!container.isEmpty()) {
            if (BoardCardItem* column = card_by_id(container)) {
                QList<BoardCardItem*> children;
                for (BoardCardItem* other : cards()) {
                    if (other->record()
                            .value(QStringLiteral("structured_data"))
                            .toMap()
                            .value("container_id")
                            .toString() == container)
                        children.append(other);
                }
                _layout_column_children(column, children);
            }
        }
    }
    card->update();
    _changed();
}

// Changes the height only; position and width are kept. Kinds outside OVERALL_FONT_CARD_TYPES
// return untouched, colour and series cards ask their own height functions, and the rest use the
// estimate below.
void BoardWorkspace::_fit_card_content(BoardCardItem* card) {
    const QString kind = card->item_type();
    if (!OVERALL_FONT_CARD_TYPES.contains(kind)) return;
    const QRectF rect = card->rect();
    double height = rect.height();
    if (kind == QLatin1String("color")) {
        height = card->color_required_height(rect.width());
    } else if (kind == QLatin1String("series_plan")) {
        height = card->series_required_height(rect.width());
    } else {
        const QVariantMap data = card->record().value(QStringLiteral("structured_data")).toMap();
        int filled = 0;
        // A field counts as one line once it holds more than blanks, however long its text is.
        for (const QString& field : STRUCTURED_FIELDS.value(kind))
            if (!data.value(field).toString().trimmed().isEmpty()) ++filled;
        const QVariant stored = card->record().value(QStringLiteral("style")).toMap().value("font_size");
        bool ok = false;
        double font = stored.toDouble(&ok);
        // A missing or non-numeric size falls back to the default; a number out of range is
        // clamped on the next line.
        if (!ok || !stored.isValid() || stored.isNull()) font = OVERALL_FONT_SIZE_DEFAULT;
        font = std::clamp(font, double(OVERALL_FONT_SIZE_MIN), double(OVERALL_FONT_SIZE_MAX));
        // Example with font 20 and width 330: line is 33, per_line is 300 / 16 cut to 18, and 100
        // characters need 6 lines. With 2 filled fields and no image the minimum is 105 + 2 * 39 +
        // 6 * 33 = 381. Images add 130 once, however many there are.
        const double line = std::max(18.0, font * 1.65);
        const int per_line = std::max(10, int(std::max(100.0, rect.width() - 30) / std::max(6.0, font * 0.8)));
        // Counted in code points, so a character stored as a surrogate pair counts once.
        const int length = int(card->record().value(QStringLiteral("text_content")).toString().toUcs4().size());
        const int body_lines = length == 0 ? 0 : int(std::ceil(double(length) / per_line));
        const int images = card->_image_descriptors(kind).isEmpty() ? 0 : 1;
        const double minimum = 105 + filled * (line + 6) + body_lines * line + 130 * images;
        // The 381 above stays as it is, a card with no content gets 260 instead of 105, and long
        // text stops adding height at 1100.
        height = std::clamp(minimum, 260.0, 1100.0);
    }
    if (height != rect.height()) card->setRect(rect.x(), rect.y(), rect.width(), height);
}

// ----- colour cards ------------------------------------------------------------------------

void BoardWorkspace::_build_color_properties(BoardCardItem* card) {
    const QVariantMap data = card->record().value(QStringLiteral("structured_data")).toMap();
    QString hex = normalized_hex_color(data.value(QStringLiteral("HEX")));
    // The default only feeds the controls built here; the record keeps what it has until an edit.
    if (hex.isNull()) hex = DEFAULT_CARD_COLOR;
    const QColor color(hex);
    // The connections below outlive this call, so they hold the id and look the card up when they
    // fire. A card deleted meanwhile is then skipped.
    const QString id = card->item_id();

    _style_spin(card, QStringLiteral("整体字号"), QStringLiteral("font_size"), OVERALL_FONT_SIZE_MIN,
                OVERALL_FONT_SIZE_MAX, OVERALL_FONT_SIZE_DEFAULT);
    auto* preview = new QLabel();
    preview->setObjectName(QStringLiteral("boardColorPreview"));
    preview->setFixedHeight(80);
    preview->setStyleSheet(QStringLiteral("background:") + hex +
                           QStringLiteral(";border:1px solid #B8B8B8;border-radius:6px;"));
    _add_property_row(QStringLiteral("当前颜色"), preview);

    // Capturing data by reference holds because this helper runs only during the build, while the
    // inner connection copies id and field. textChanged stores the text at each change, whereas
    // the HEX and RGB fields wait for editingFinished.
    const auto stored_text_row = [this, &data, id](const QString& field) {
        auto* edit = new QLineEdit(data.value(field).toString());
        connect(edit, &QLineEdit::textChanged, this, [this, id, field](const QString& text) {
            _guarded(QStringLiteral("edit_color_text"), [&] {
                if (BoardCardItem* target = card_by_id(id)) _set_structured_value(target, field, text);
            });
        });
        _add_property_row(field, edit);
    };
    stored_text_row(QStringLiteral("颜色名称"));

    auto* hex_edit = new QLineEdit(hex);
    hex_edit->setObjectName(QStringLiteral("boardColorHex"));
    connect(hex_edit, &QLineEdit::editingFinished, this, [this, id, hex_edit] {
        _guarded(QStringLiteral("edit_color_hex"), [&] {
            const QString text = hex_edit->text().trimmed();
            const QColor typed(text);
            BoardCardItem* target = card_by_id(id);
            // editingFinished also fires when the field merely loses focus, so isModified keeps an
            // untouched field from rewriting the card. Text that QColor cannot parse changes
            // nothing; colour names such as red are accepted too.
            if (target && typed.isValid() && hex_edit->isModified()) _set_color(target, typed);
        });
    });
    _add_property_row(QStringLiteral("HEX"), hex_edit);

    auto* rgb_edit = new QLineEdit(rgb_text(color));
    rgb_edit->setObjectName(QStringLiteral("boardColorRgb"));
    connect(rgb_edit, &QLineEdit::editingFinished, this, [this, id, rgb_edit] {
        _guarded(QStringLiteral("edit_color_rgb"), [&] {
            BoardCardItem* target = card_by_id(id);
            if (target && rgb_edit->isModified()) _set_color_from_rgb(target, rgb_edit->text());
        });
    });
    _add_property_row(QStringLiteral("RGB"), rgb_edit);

    QString cmyk = data.value(QStringLiteral("CMYK")).toString();
    if (cmyk.isEmpty()) cmyk = rgb_to_cmyk(color.red(), color.green(), color.blue());
    auto* cmyk_edit = new QLineEdit(cmyk);
    cmyk_edit->setReadOnly(true);
    _add_property_row(QStringLiteral("CMYK"), cmyk_edit);
    // The first non-empty value wins: the stored approximation, then the stored number, then one
    // computed from the colour.
    QString pantone = data.value(QStringLiteral("近似潘通")).toString();
    if (pantone.isEmpty()) pantone = data.value(QStringLiteral("潘通编号")).toString();
    if (pantone.isEmpty()) pantone = nearest_pantone(color.red(), color.green(), color.blue());
    auto* pantone_edit = new QLineEdit(pantone);
    pantone_edit->setObjectName(QStringLiteral("boardColorPantone"));
    pantone_edit->setReadOnly(true);
    _add_property_row(QStringLiteral("近似潘通"), pantone_edit);
    stored_text_row(QStringLiteral("备注"));

    auto* choose = new QPushButton(QStringLiteral("选择颜色"));
    connect(choose, &QPushButton::clicked, this, [this, id, color] {
        _guarded(QStringLiteral("choose_color"), [&] {
            if (BoardCardItem* target = card_by_id(id)) _choose_color(target, color);
        });
    });
    _add_full_row(choose);
    auto* pick = new QPushButton(QIcon(pipette_pixmap(24)), QStringLiteral("吸色"));
    pick->setIconSize(QSize(22, 22));
    pick->setObjectName(QStringLiteral("boardEyedropperButton"));
    pick->setToolTip(QStringLiteral("吸色：从画布图片或颜色区域取色"));
    connect(pick, &QPushButton::clicked, this, [this, id] {
        _guarded(QStringLiteral("start_eyedropper"), [&] {
            if (BoardCardItem* target = card_by_id(id)) _start_eyedropper(target);
        });
    });
    _add_full_row(pick);
}

// Writes the colour and its derived values in one update_record call, so they change together. A
// colour name typed by hand is replaced as well, while an existing 备注 is kept. For 255, 128, 0 the
// HEX becomes #FF8000.
void BoardWorkspace::_set_color(BoardCardItem* card, const QColor& color) {
    if (!color.isValid() || !writable()) return;
    const int r = color.red(), g = color.green(), b = color.blue();
    card->update_record([&](QVariantMap& record) {
        QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
        data.insert(QStringLiteral("HEX"), color.name(QColor::HexRgb).toUpper());
        data.insert(QStringLiteral("RGB"), rgb_text(color));
        data.insert(QStringLiteral("CMYK"), rgb_to_cmyk(r, g, b));
        data.insert(QStringLiteral("近似潘通"), nearest_pantone(r, g, b));
        data.insert(QStringLiteral("颜色名称"), approximate_color_name(r, g, b));
        if (!data.contains(QStringLiteral("备注"))) data.insert(QStringLiteral("备注"), QString());
        record.insert(QStringLiteral("structured_data"), data);
    });
    const QRectF rect = card->rect();
    card->setRect(rect.x(), rect.y(), rect.width(), card->color_required_height(rect.width()));
    card->update();
    _changed();
    // One colour edit alters several values that the property rows show, so the selection handler
    // runs here, which the plain value setters do not do.
    _selection_changed();
}

// Takes exactly three integers and clamps them, so 300, -5, 12 becomes 255, 0, 12. Too few parts,
// too many, or one that is no number bring up the format notice and leave the card alone.
void BoardWorkspace::_set_color_from_rgb(BoardCardItem* card, const QString& text) {
    const QStringList parts = text.split(QLatin1Char(','));
    QList<int> channels;
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.trimmed().toInt(&ok);
        if (!ok) break;
        channels.append(std::clamp(value, 0, 255));
    }
    // The loop stops at the first bad part, so the channel count is tested too; otherwise the
    // indexing below could run past the list.
    if (parts.size() != 3 || channels.size() != 3) {
        notice_label->setText(QStringLiteral("RGB 格式应为 0, 0, 0"));
        return;
    }
    _set_color(card, QColor(channels[0], channels[1], channels[2]));
}

void BoardWorkspace::_choose_color(BoardCardItem* card, const QColor& current) {
    // Taken before the dialog opens, because the card may be gone when it returns; the pointer is
    // not used afterwards.
    const QString id = card->item_id();
    const QColor chosen = board_dialog_hooks().choose_color(this, current, QStringLiteral("选择颜色"));
    if (!chosen.isValid()) return;
    if (BoardCardItem* target = card_by_id(id)) _set_color(target, chosen);
}

void BoardWorkspace::_start_eyedropper(BoardCardItem* card) {
    const QString id = card->item_id();
    _return_to_basic_operation();
    // Stored after the reset, so nothing the reset does to this member can affect the new pick.
    _eyedropper_item = id;
    notice_label->setText(QStringLiteral("点击画布图片或颜色区域取色"));
    view->start_eyedropper();
}

void BoardWorkspace::_apply_picked_color(const QColor& color) {
    _guarded(QStringLiteral("apply_picked_color"), [this, color] {
        // The card is looked up again: it may have been deleted while the pointer was out.
        if (BoardCardItem* card = card_by_id(_eyedropper_item)) _set_color(card, color);
        _return_to_basic_operation();
        notice_label->setText(QStringLiteral("已吸取 ") + color.name(QColor::HexRgb).toUpper() +
                              QStringLiteral("，已返回基本操作"));
    });
}

}  // namespace qimu
