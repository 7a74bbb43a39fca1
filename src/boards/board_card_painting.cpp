// Painting of board cards: the dispatch, framed cards, galleries, pictures and the series plan,
// then the drawn objects (todo, arrow, table, column, free text, brush stroke).

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHash>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionGraphicsItem>
#include <QTextDocument>

#include "boards/board_card_item.h"
#include "boards/board_canvas_view.h"
#include "boards/board_card_item_p.h"
#include "boards/board_picture_cache.h"
#include "boards/card_kinds.h"
#include "core/image_codec.h"

namespace qimu {

using namespace card_detail;

namespace {

// Paints a board card from its record: paint_card clears the hit regions, picks a branch by kind
// and lets the text, gallery, picture and series plan painters fill the regions again as they
// draw. Pictures go from a descriptor to a file path, then through the shared picture cache, which
// may deliver later; a file-to-cards map then repaints the cards that use that file. Palette and
// paths are kept between paints. Naive painting bypasses these kept values and the picture cache,
// working everything out anew on each paint.
bool g_naive = false;
// A QPointer turns null when the cache object is destroyed, so picture_cache can notice and fetch
// the shared one again instead of using a dead pointer.
QPointer<BoardPictureCache> g_cache;

// Cards that drew (or wait for) each file, so that a finished decode repaints only those.
QHash<QString, QSet<BoardCardItem*>>& watchers() {
    static QHash<QString, QSet<BoardCardItem*>> map;
    return map;
}

// Whether a decode for this card is still worth doing. With views present, the card must be
// visible and its bounds must meet the area shown by at least one visible view.
bool shown_in_a_view(const BoardCardItem* item) {
    // An item painted outside a scene, or a scene rendered without a view (export, tests), wants
    // everything it paints.
    QGraphicsScene* scene = item->scene();
    if (scene == nullptr) return true;
    if (!item->isVisible()) return false;
    const QList<QGraphicsView*> views = scene->views();
    if (views.isEmpty()) return true;
    const QRectF bounds = item->sceneBoundingRect();
    for (QGraphicsView* view : views) {
        if (!view->isVisible()) continue;
        // mapToScene gives a polygon, and its bounding rectangle is used. In a rotated view that
        // covers more than is seen, which errs towards keeping a picture wanted.
        if (view->mapToScene(view->viewport()->rect()).boundingRect().intersects(bounds)) return true;
    }
    return false;
}

// Connects a cache to the watcher map. The dynamic property marks a cache already connected, so
// setting the same one again does not add a second connection and repaint each card twice.
void hook(BoardPictureCache* cache) {
    if (cache == nullptr || cache->property("qimu_card_hooked").toBool()) return;
    cache->setProperty("qimu_card_hooked", true);
    QObject::connect(cache, &BoardPictureCache::picture_ready, cache, [](const QString& path) {
        // value() returns a copy of the set and adds no entry for an unknown path, so the loop
        // does not depend on the map staying unchanged.
        const QSet<BoardCardItem*> items = watchers().value(path);
        for (BoardCardItem* item : items) item->update();
    });
    cache->set_still_wanted([](const QString& path) {
        const QSet<BoardCardItem*> items = watchers().value(path);
        // One watching card in view is enough. For a path without watchers any_of over the empty
        // set is false, so the decode is not wanted.
        return std::any_of(items.begin(), items.end(), [](const BoardCardItem* item) { return shown_in_a_view(item); });
    });
}

QColor hex(const char* name) { return QColor::fromString(QLatin1String(name)); }

QPen line_pen(const QColor& color, double width, Qt::PenStyle style = Qt::SolidLine) {
    QPen p(color, width, style);
    return p;
}

// Text clipped to its rectangle, as the card shows text that does not fit.
void draw_clipped_text(QPainter* painter, const QRectF& rect, int flags, const QString& value) {
    // Callers may pass what is left of a card after its title, which can be nothing; such a
    // rectangle draws no text.
    if (rect.width() <= 0 || rect.height() <= 0) return;
    painter->save();
    // The clip is intersected, not replaced, so text cannot escape the clip the card already set.
    // The save and restore around it bring that clip back.
    painter->setClipRect(rect, Qt::IntersectClip);
    draw_card_text(painter, rect, flags, value);
    painter->restore();
}

}  // namespace

void BoardCardItem::set_naive_painting(bool naive) { g_naive = naive; }
bool BoardCardItem::naive_painting() { return g_naive; }

void BoardCardItem::set_picture_cache(BoardPictureCache* cache) {
    g_cache = cache;
    hook(cache);
}

BoardPictureCache* BoardCardItem::picture_cache() {
    // First use, or first use after the cache was destroyed, falls back to the shared cache and
    // connects it through the setter.
    if (!g_cache) set_picture_cache(BoardPictureCache::shared());
    return g_cache;
}

BoardCardItem::~BoardCardItem() {
    // Qt's own removal no longer reaches itemChange here.
    BoardGroupScene::card_changed(scene());
    // The map holds raw card pointers, so each entry for this card must go before its memory does;
    // otherwise a later picture_ready would call update() on a destroyed item.
    for (const QString& path : std::as_const(watched_paths_)) {
        auto it = watchers().find(path);
        if (it == watchers().end()) continue;
        it->remove(this);
        // Dropping a set with no cards left keeps the map from growing with every file once shown.
        if (it->isEmpty()) watchers().erase(it);
    }
}

// Registers the card in both directions: the map finds cards by file, and watched_paths_ tells the
// destructor which files to leave. The two must change together. Repeated paints of the same file
// return at once.
void BoardCardItem::watch_path(const QString& path) {
    if (watched_paths_.contains(path)) return;
    watched_paths_.insert(path);
    watchers()[path].insert(this);
}

// ----- palette and text colour ---------------------------------------------------------------

namespace {
// Declared ahead because _palette uses it before its definition. Both blocks are the same unnamed
// namespace of this source, so they name one function.
QPair<QColor, QColor> palette_of(const QString& kind, const QVariantMap& record);
}  // namespace

// Keeps the pair after the first call. It is derived from the kind and the record, so it holds
// good just as long as those stay unchanged.
QPair<QColor, QColor> BoardCardItem::_palette() const {
    if (!g_naive && layouts_->palette) return *layouts_->palette;
    const QPair<QColor, QColor> colors = palette_of(item_type(), record_);
    if (!g_naive) layouts_->palette = colors;
    return colors;
}

namespace {

// Fill and border of a card of `kind` from its record.
QPair<QColor, QColor> palette_of(const QString& kind, const QVariantMap& record) {
    const QVariantMap style = record.value("style").toMap();
    QColor fill;
    if (kind == QLatin1String("note") || kind == QLatin1String("text") || kind == QLatin1String("free_text"))
        fill = hex("#FFF1A8");
    else if (kind == QLatin1String("todo"))
        fill = hex("#FFFDF8");
    else if (kind == QLatin1String("column"))
        fill = hex("#F3F0EA");
    else if (kind == QLatin1String("table"))
        fill = hex("#FFFFFF");
    else if (kind == QLatin1String("color")) {
        const QVariantMap data = record.value("structured_data").toMap();
        // Two different fallbacks: a record without HEX takes DEFAULT_CARD_COLOR, while a HEX that
        // does not parse takes #B98367.
        fill = color_or(data.contains("HEX") ? data.value("HEX") : QVariant(DEFAULT_CARD_COLOR), hex("#B98367"));
    } else if (kind == QLatin1String("group_frame"))
        fill = hex("#F0EADF");
    else
        fill = hex("#FFFEFC");

    // One style key wins. For text and free text, background_color comes before background, and a
    // bad value does not fall through to background: text returns to its yellow and free text
    // becomes transparent. Other kinds look at background alone.
    if (kind == QLatin1String("text") && style.contains("background_color")) {
        fill = color_or(style.value("background_color"), hex("#FFF1A8"));
    } else if (kind == QLatin1String("free_text") && style.contains("background_color")) {
        fill = color_or(style.value("background_color"), QColor(0, 0, 0, 0));
    } else if (style.contains("background")) {
        fill = color_or(style.value("background"), fill);
    }
    // Applied after the fill is chosen, so it also replaces any alpha in a configured background.
    // The opacity is clamped to 0..1, and a missing one counts as 0.45.
    if (kind == QLatin1String("group_frame"))
        fill.setAlphaF(float(std::clamp(number(style.value("opacity"), 0.45), 0.0, 1.0)));

    QColor border;
    if (kind == QLatin1String("free_text") && style.contains("border_color"))
        border = color_or(style.value("border_color"), QColor(0, 0, 0, 0));
    else
        border = color_or(style.value("border"), hex("#B9B2A7"));
    return {fill, border};
}

}  // namespace

// Picks a text colour for the given fill. Unless lightness_only is set, a valid text_color or
// color from the style wins; color is read just when text_color is empty, so an invalid text_color
// leads to the lightness rule, not to color.
QColor BoardCardItem::framed_text_color(const QColor& fill, bool lightness_only) const {
    if (!lightness_only) {
        const QVariantMap style = record_.value("style").toMap();
        QString configured = text(style.value("text_color"));
        if (configured.isEmpty()) configured = text(style.value("color"));
        const QColor color = QColor::fromString(configured.trimmed());
        if (!configured.isEmpty() && color.isValid()) return color;
    }
    // Lightness runs from 0 to 255 as the mean of the largest and smallest channel. For #B98367
    // that is (185 + 103) / 2 = 144, so the text is dark.
    return fill.lightness() < 120 ? hex("#FFFFFF") : hex("#242424");
}

// ----- dispatch ------------------------------------------------------------------------------

void BoardCardItem::paint_card(QPainter* painter) {
    // Each return below has its own restore(); a new early exit needs one too, or the painter's
    // state stack stays unbalanced.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->setClipRect(boundingRect(), Qt::IntersectClip);
    // Hit regions describe the last paint. They are emptied first, so that clicks do not reach
    // pictures or rows that are no longer drawn; the painters called below append the current
    // ones.
    _gallery_hit_regions.clear();
    _todo_hit_regions.clear();
    _series_add_regions.clear();
    _column_title_region = QRectF();

    const QString kind = item_type();
    const bool selected = isSelected();
    const bool locked = is_locked();
    const QRectF card = rect();

    // Drawn kinds handle their whole look and their selection themselves, so the frame, lock glyph
    // and handle below do not apply to them.
    if (DRAWN_CARD_TYPES.contains(kind)) {
        _paint_special(painter, kind);
        _paint_selection(painter);
        painter->restore();
        return;
    }
    auto lock_glyph = [&] {
        painter->setPen(hex("#686868"));
        draw_card_text(painter, card.adjusted(0, 4, -6, 0), Qt::AlignRight | Qt::AlignTop, QStringLiteral("🔒"));
    };
    // Picture cards have no frame or fill; the picture takes the full card rectangle, and the
    // selection outline is drawn afterwards so that it lies on top.
    if (IMAGE_CARD_TYPES.contains(kind)) {
        _paint_image(painter, card);
        if (selected) {
            painter->setPen(line_pen(SELECTION_BLUE, 1.25));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(card);
        }
        if (locked) lock_glyph();
        // The handle starts 6 units inside the corner and is 8 wide, so it reaches 2 units beyond
        // the card. It shows through only because the clip is boundingRect() and not the card
        // rectangle. A locked card gets none.
        if (selected && !locked) painter->fillRect(QRectF(card.width() - 6, card.height() - 6, 8, 8), SELECTION_BLUE);
        painter->restore();
        return;
    }

    const auto [fill, border] = _palette();
    QPen frame = selected ? line_pen(SELECTION_BLUE, 2.2) : line_pen(border, 1.2);
    if (kind == QLatin1String("group_frame") &&
        text(record_.value("style").toMap().value("line")) == QLatin1String("dashed"))
        frame.setStyle(Qt::DashLine);
    painter->setPen(frame);
    painter->setBrush(fill);
    draw_rounded_rect(painter, card, 10, 10);
    const QRectF content = card.adjusted(15, 13, -15, -13);
    // Tested before the general gallery case because a series plan places pictures inside its
    // sections instead of in one band at the bottom.
    if (kind == QLatin1String("series_plan")) {
        _paint_series_plan(painter, content);
    } else if (!_image_descriptor_entries(kind).isEmpty()) {
        // The band takes 30% of the card's height within 92 to 170: a height of 400 gives 120, 200
        // gives 92 and 600 gives 170. The text above ends 10 units before it.
        const double band_height = std::min(170.0, std::max(92.0, 0.3 * card.height()));
        const QRectF band(content.left(), content.bottom() - band_height, content.width(), band_height);
        _paint_text(painter, content.adjusted(0, 0, 0, -(band_height + 10)), kind);
        _paint_gallery(painter, band, kind);
    } else {
        _paint_text(painter, content, kind);
    }
    if (locked) lock_glyph();
    if (selected && !locked) painter->fillRect(QRectF(card.width() - 7, card.height() - 7, 10, 10), SELECTION_BLUE);
    painter->restore();
}

// ----- framed cards --------------------------------------------------------------------------

void BoardCardItem::_paint_text(QPainter* painter, const QRectF& rect, const QString& kind) {
    const QVariantMap style = record_.value("style").toMap();
    const QVariantMap data = record_.value("structured_data").toMap();
    // The title falls back from the record to the label of the kind, then to a general word, so
    // the title line is not blank.
    QString title = text(record_.value("title"));
    if (title.isEmpty()) title = CARD_LABELS.value(kind);
    if (title.isEmpty()) title = QStringLiteral("卡片");
    // The base size for the card, held to 8..36. The title is 3 points larger unless title_size is
    // set, and that value is not clamped here.
    const double overall = std::clamp(number(style.value("font_size"), 10), 8.0, 36.0);
    const QFont title_font =
        ui_font(style.contains("title_size") ? number(style.value("title_size"), overall + 3) : overall + 3, true);
    // A base size of 10 gives 17, raised to 30; a size of 20 gives 34. The body starts 8 units
    // below this strip.
    const double title_height = std::max(30.0, 1.7 * overall);
    const QColor color = framed_text_color(_palette().first, false);
    painter->setPen(color);

    if (kind == QLatin1String("color")) {
        // Colour cards use a layout computed from the full card width, so they clip to the card
        // less one unit for the border rather than using the padded content rectangle. They return
        // before the common title and body.
        const ColorLayout layout = color_content_layout(this->rect().width());
        painter->save();
        painter->setClipRect(this->rect().adjusted(1, 1, -1, -1), Qt::IntersectClip);
        const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
        painter->setFont(layout.title_font);
        draw_card_text(painter, layout.title_rect, flags, layout.title);
        for (const ColorRow& row : layout.rows) {
            painter->setFont(layout.label_font);
            draw_card_text(painter, row.label_rect, flags, row.field);
            painter->setFont(layout.value_font);
            draw_card_text(painter, row.value_rect, flags, row.value);
        }
        painter->restore();
        return;
    }
    painter->setFont(title_font);
    draw_card_text(painter, QRectF(rect.left(), rect.top(), rect.width(), title_height),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
    // A group frame shows its title alone; body text and the editing hint are not drawn.
    if (kind == QLatin1String("group_frame")) return;

    QString body = text(record_.value("text_content"));
    if (kind == QLatin1String("url")) {
        const QString url = text(record_.value("source_url"));
        // For an address card a stored source_url replaces the text; without one the text remains.
        if (!url.isEmpty()) body = url;
    }
    if (kind == QLatin1String("material") || kind == QLatin1String("hardware") || kind == QLatin1String("competitor")) {
        // The free text comes first, then one "field：value" line per filled field in the order of
        // STRUCTURED_FIELDS. Empty fields leave no line, so a card with nothing filled in still
        // ends with an empty body and shows the hint.
        QStringList lines;
        if (!body.isEmpty()) lines.append(body);
        for (const QString& field : STRUCTURED_FIELDS.value(kind)) {
            const QString value = text(data.value(field));
            if (!value.isEmpty()) lines.append(field + QStringLiteral("：") + value);
        }
        body = lines.join(QLatin1Char('\n'));
    }
    painter->setFont(ui_font(overall));
    // The height is held at zero on a card too short for its title, and draw_clipped_text then
    // draws nothing.
    const QRectF body_rect(rect.left(), rect.top() + title_height + 8, rect.width(),
                           std::max(0.0, rect.height() - title_height - 8));
    draw_clipped_text(painter, body_rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                      body.isEmpty() ? QStringLiteral("双击编辑") : body);
}

double BoardCardItem::_paint_gallery(QPainter* painter, const QRectF& rect, const QString& kind) {
    painter->setPen(line_pen(hex("#D9D5CE"), 1));
    painter->setBrush(hex("#FFFFFF"));
    draw_rounded_rect(painter, rect, 8, 8);
    const QList<ImageEntry> entries = _image_descriptor_entries(kind);
    const int n = int(entries.size());
    constexpr double GAP = 7;
    // About one column per 92 units, held to 2..4: a width of 328 gives 3 columns.
    const int columns = std::min(4, std::max(2, int(std::floor(rect.width() / 92))));
    // Integer division rounding up, with one cell counted beyond the pictures: 5 pictures in 3
    // columns give (5 + 1 + 2) / 3 = 2 rows.
    const int rows = std::max(1, (n + 1 + columns - 1) / columns);
    // Gaps lie between the cells and at both edges, hence columns + 1 of them: (328 - 7 * 4) / 3 =
    // 100.
    const double cell_width = (rect.width() - GAP * (columns + 1)) / columns;
    const double cell_height = std::max(42.0, (rect.height() - GAP * (rows + 1)) / rows);
    for (int i = 0; i < n; ++i) {
        const int row = i / columns, column = i % columns;
        const QRectF cell(rect.left() + GAP + column * (cell_width + GAP), rect.top() + GAP + row * (cell_height + GAP),
                          cell_width, cell_height);
        painter->setPen(line_pen(hex("#DEDAD3"), 1));
        painter->setBrush(hex("#FAFAF9"));
        draw_rounded_rect(painter, cell, 6, 6);
        const PictureDraw drawn = draw_picture(painter, painted_descriptor_path(entries[i].descriptor), cell);
        // The clickable area is the fitted picture, not its cell, so a click on the empty margin
        // beside it finds no picture. When the picture is unavailable or its size is not known
        // yet, drawn.rect is the whole cell.
        _gallery_hit_regions.append({drawn.rect, entries[i].descriptor, entries[i].context});
    }
    return rect.height();
}

void BoardCardItem::_paint_image(QPainter* painter, const QRectF& rect) {
    const PictureDraw drawn = draw_picture(painter, painted_main_image_path(), rect);
    // The message appears for an empty path or a failed decode. A picture that is still loading
    // does not count as unavailable and leaves the card blank for now.
    if (drawn.unavailable) {
        painter->setPen(hex("#8A8580"));
        painter->setFont(ui_font(10));
        draw_card_text(painter, rect, Qt::AlignCenter, QStringLiteral("图片不可用"));
    }
}

QString BoardCardItem::painted_main_image_path() {
    const QString path = resolve_main_image_path();
    // While a device cache is recording, each path is noted together with what it was resolved
    // from, so that it can be resolved again and compared before the pixels are reused. Painting
    // code must therefore come through here and not call the resolver directly.
    if (device_cache_ && device_cache_->recording) device_cache_->sources.append({true, {}, path});
    return path;
}

QString BoardCardItem::painted_descriptor_path(const QVariantMap& descriptor) {
    const QString path = resolve_descriptor_path(descriptor);
    if (device_cache_ && device_cache_->recording) device_cache_->sources.append({false, descriptor, path});
    return path;
}

QString BoardCardItem::resolve_main_image_path() {
    // Library pictures come from the library's records in memory (and may rename the card).
    if (g_naive || item_type() == QLatin1String("asset_image")) return _main_image_path();
    const qint64 stamp = BoardPictureCache::file_check_stamp();
    // The kept paths belong to one file-check stamp. When the stamp moves on, all of them are
    // dropped, main picture and attachments alike, because they share one map.
    if (layouts_->paths_stamp != stamp) {
        layouts_->paths.clear();
        layouts_->paths_stamp = stamp;
    }
    static const QString MAIN = QStringLiteral("\x1F");  // no attachment has this name
    if (auto it = layouts_->paths.constFind(MAIN); it != layouts_->paths.constEnd()) return *it;
    const QString path = _main_image_path();  // may edit the title, which drops the kept paths
    // Set again because the call above may have reset the kept layouts, stamp included. Without it
    // the path inserted next would be thrown away on the next lookup.
    layouts_->paths_stamp = stamp;
    layouts_->paths.insert(MAIN, path);
    return path;
}

QString BoardCardItem::resolve_descriptor_path(const QVariantMap& descriptor) {
    const QVariant asset = descriptor.value(QStringLiteral("asset_id"));
    // Pictures with an asset_id come from the library and are resolved on each call; just
    // attachment paths are kept.
    if (g_naive || (asset.isValid() && !asset.isNull())) return _descriptor_path(descriptor);
    const qint64 stamp = BoardPictureCache::file_check_stamp();
    if (layouts_->paths_stamp != stamp) {
        layouts_->paths.clear();
        layouts_->paths_stamp = stamp;
    }
    // Descriptors naming the same attachment share one kept path, so it is looked up once per
    // stamp.
    const QString key = text(descriptor.value(QStringLiteral("attachment_path")));
    if (auto it = layouts_->paths.constFind(key); it != layouts_->paths.constEnd()) return *it;
    const QString path = _descriptor_path(descriptor);
    layouts_->paths.insert(key, path);
    return path;
}

// Draws the picture centred in the cell with its proportions kept and returns the area it takes.
// The flag is set just for an empty path or a failed decode, which lets callers tell "cannot be
// shown" from "not here yet".
BoardCardItem::PictureDraw BoardCardItem::draw_picture(QPainter* painter, const QString& path, const QRectF& cell) {
    if (path.isEmpty()) return {cell, true};
    auto centred = [&](QSizeF size) {
        return QRectF(cell.center() - QPointF(size.width() / 2, size.height() / 2), size);
    };
    // Decodes and scales the file on the spot, without the cache, so the picture is complete in
    // this same paint.
    if (g_naive) {
        QImage image;
        try {
            image = decode_image(path);
        } catch (const Error&) {
            return {cell, true};
        }
        const QSizeF size = fitted_size(image.size(), cell.size());
        if (size.isEmpty()) return {cell, false};
        const QImage scaled = image.scaled(size.toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QRectF target = centred(size);
        painter->drawImage(target.topLeft(), scaled);
        return {target, false};
    }
    BoardPictureCache* cache = picture_cache();
    // Registered before the cache is asked, so that the card is already known as a watcher when a
    // decode finishes or the cache checks whether the file is still wanted.
    watch_path(path);
    const QTransform& world = painter->worldTransform();
    // The square root of the determinant is the length scale of the view, and rotation does not
    // alter it. At zoom 2 on a screen with pixel ratio 1.5 the scale is 3, so a 100 by 76 cell
    // asks for 300 by 228 pixels.
    double scale = std::sqrt(std::abs(world.determinant()));
    if (painter->device() != nullptr) scale *= painter->device()->devicePixelRatioF();
    const QSize device_box(int(std::ceil(cell.width() * scale)), int(std::ceil(cell.height() * scale)));
    const BoardPictureCache::Picture picture = cache->picture(path, device_box);
    // Notes what this paint got from the cache. A picture that arrives later has another image
    // key, which shows that the stored pixels are out of date.
    if (device_cache_ && device_cache_->recording)
        device_cache_->shown.append({path, device_box, picture.image.cacheKey(), picture.failed, picture.full_size});
    if (picture.failed) return {cell, true};
    // No size is known yet, so nothing can be placed; the cell stands in for the picture until a
    // later paint.
    if (picture.full_size.isEmpty()) return {cell, false};
    // Fitted from the full size of the file and not from the image delivered, so the picture keeps
    // its place whichever decoded size the cache hands out.
    const QSizeF size = fitted_size(picture.full_size, cell.size());
    if (size.isEmpty()) return {cell, false};
    const QRectF target = centred(size);
    // The size can be known before the pixels are. The target is still returned, so the hit region
    // is already right.
    if (!picture.image.isNull()) painter->drawImage(target, picture.image);
    return {target, false};
}

// Lays the plan out from top to bottom with y as the running edge: title, free text, then each
// visible field with its value and, where the field has pictures, a caption and a grid of cells.
// Each step must advance y by the height it used, or the next one overlaps it.
void BoardCardItem::_paint_series_plan(QPainter* painter, const QRectF& rect) {
    painter->save();
    painter->setClipRect(rect, Qt::IntersectClip);
    const QVariantMap style = record_.value("style").toMap();
    const QVariantMap data = record_.value("structured_data").toMap();
    const double f = std::clamp(number(style.value("font_size"), 10), 8.0, 36.0);
    const double line = std::max(18.0, 1.65 * f);
    // An estimate of the characters per line, used to count wrapped lines. At size 10 and a width
    // of 330 it is 330 / 8, rounded down to 41, and the line height is 18.
    const int characters = std::max(12, int(std::floor(rect.width() / std::max(6.0, 0.8 * f))));
    // Columns of at least about 102 units plus a gap of 6, held to 2..4. A width of 330 gives 336
    // / 108, so 3 columns, each (330 - 12) / 3 = 106 wide.
    const int k = std::min(4, std::max(2, int(std::floor((rect.width() + 6) / 108))));
    constexpr double GAP = 6;
    // Passing true ignores the text colour set in the style, so the plan's text follows the
    // lightness of the fill alone.
    const QColor text_color = framed_text_color(_palette().first, true);
    const QFont regular = ui_font(f), bold = ui_font(f, true), caption_font = ui_font(8);

    QString title = text(record_.value("title"));
    if (title.isEmpty()) title = QStringLiteral("系列企划卡");
    const double title_strip = std::max(28.0, line + 8);
    painter->setFont(ui_font(std::min(40.0, f + 3), true));
    painter->setPen(text_color);
    draw_card_text(painter, QRectF(rect.left(), rect.top(), rect.width(), title_strip),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
    double y = rect.top() + title_strip + 7;

    const QString body = text(record_.value("text_content"));
    if (!body.trimmed().isEmpty()) {
        const double height = _wrapped_line_count(body, characters) * line;
        painter->setFont(regular);
        painter->setPen(hex("#57534D"));
        draw_card_text(painter, QRectF(rect.left(), y, rect.width(), height),
                       Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, body);
        y += height + 8;
    }
    const double cell_width = (rect.width() - GAP * (k - 1)) / k;
    for (const QString& field : SERIES_VISIBLE_FIELDS) {
        painter->setFont(bold);
        painter->setPen(hex("#48433D"));
        draw_card_text(painter, QRectF(rect.left(), y, rect.width(), line + 3), Qt::AlignLeft | Qt::AlignVCenter,
                       field);
        y += line + 5;
        QString value = text(data.value(field));
        // Counted from the stored value, before an empty one is replaced by the dash for display.
        const double height = _wrapped_line_count(value, characters) * line;
        if (value.isEmpty()) value = QStringLiteral("—");
        painter->setFont(regular);
        painter->setPen(text_color);
        draw_card_text(painter, QRectF(rect.left(), y, rect.width(), height),
                       Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, value);
        y += height + 5;
        const SeriesImageField* section = series_image_field(field);
        // Fields without a picture section end here, with y already below their value.
        if (section == nullptr) continue;
        painter->setFont(caption_font);
        painter->setPen(hex("#77716A"));
        draw_card_text(painter, QRectF(rect.left(), y, rect.width(), 16), Qt::AlignLeft | Qt::AlignVCenter,
                       section->caption);
        y += 18;
        const QList<ImageEntry> entries = _series_section_entries(section->section);
        // One cell more than the pictures, for the add tile: 3 pictures in 3 columns make 4 cells
        // and so 2 rows.
        const int cells = int(entries.size()) + 1;
        const int rows = std::max(1, (cells + k - 1) / k);
        // Reads y by reference, so y must stay at the top of the grid until all cells and the add
        // tile are placed. A row takes 82 units: 76 for the cell and 6 for the gap.
        auto cell_at = [&](int i) {
            return QRectF(rect.left() + (i % k) * (cell_width + GAP), y + (i / k) * 82, cell_width, 76);
        };
        for (int i = 0; i < entries.size(); ++i) {
            const QRectF cell = cell_at(i);
            painter->setPen(line_pen(hex("#D8D3CB"), 1));
            painter->setBrush(hex("#FFFFFF"));
            draw_rounded_rect(painter, cell, 6, 6);
            const PictureDraw drawn =
                draw_picture(painter, painted_descriptor_path(entries[i].descriptor), cell.adjusted(4, 4, -4, -4));
            // An unavailable picture is given its whole cell as clickable area, so it can still be
            // picked, for example to replace or delete it.
            _gallery_hit_regions.append(
                {drawn.unavailable ? cell : drawn.rect, entries[i].descriptor, entries[i].context});
        }
        const QRectF tile = cell_at(int(entries.size()));
        painter->setPen(line_pen(hex("#AAA49A"), 1, Qt::DashLine));
        painter->setBrush(hex("#FFFFFF"));
        draw_rounded_rect(painter, tile, 6, 6);
        painter->setPen(hex("#6F6961"));
        painter->setFont(caption_font);
        draw_card_text(painter, tile, Qt::AlignCenter, QStringLiteral("＋ 添加图片"));
        // Ties the tile to its section, so that a click can tell which section a new picture is
        // meant for.
        _series_add_regions.append({tile, section->section});
        // Moves past every row and leaves 8 units before the next field: 2 rows advance y by 172.
        y += rows * 82 + 8;
    }
    painter->restore();
}

}  // namespace qimu
