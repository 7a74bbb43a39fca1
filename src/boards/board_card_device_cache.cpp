// Device pixels of cards kept between paints of a view.
//
// Zoomed out far enough to see a whole board, thousands of cards are a few dozen device pixels
// each, and painting them (shaping their text above all) costs far more than copying those
// pixels. A card keeps the pixels of its last paint at the view's scale; a later paint at that
// scale which only moved it by whole device pixels, with nothing it drew from changed, copies
// them. Everything a paint reads besides the record is compared before the pixels are reused,
// the pictures by asking the picture cache again, so the pixels are never staler than a paint.

#include <cmath>

#include <QPaintEngine>
#include <QPainter>
#include <QWidget>

#include "boards/board_card_item.h"
#include "boards/board_card_item_p.h"
#include "boards/board_picture_cache.h"

namespace qimu {

namespace {

bool g_enabled = true;
// Larger cards paint themselves: few of them are in view at once, and their pixels would cost
// more memory (and fresh pages) than painting them saves.
constexpr double MAX_DEVICE_AREA = 160.0 * 160.0;
constexpr qint64 BYTE_BUDGET = qint64(64) << 20;
// Scrolling moves cards by whole device pixels; anything else is a new placement.
constexpr double SAME_FRACTION = 1.0 / 256;

struct Held {
    std::list<BoardCardItem::DeviceCache*> caches;  // most recently drawn first
    qint64 bytes = 0;
};
Held& held() {
    static Held h;
    return h;
}

// `to_device` undoes what the painter adds to its world transform on the way to the device.
void draw_device_pixels(QPainter* painter, const QImage& image, QPoint origin, const QTransform& to_device) {
    painter->save();
    // One image pixel on one device pixel: no resampling, whatever the view's transform.
    painter->setWorldTransform(to_device);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QPointF(origin), image);
    painter->restore();
}

}  // namespace

BoardCardItem::DeviceCache::~DeviceCache() { release(); }

void BoardCardItem::DeviceCache::release() {
    if (in_lru) {
        held().caches.erase(lru);
        held().bytes -= image.sizeInBytes();
        in_lru = false;
    }
    image = QImage();
}

void BoardCardItem::set_device_cache_enabled(bool enabled) { g_enabled = enabled; }

qint64 BoardCardItem::device_cache_bytes() { return held().bytes; }

void BoardCardItem::drop_device_cache() { device_cache_.reset(); }

void BoardCardItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    if (!paint_cached(painter)) paint_card(painter);
}

bool BoardCardItem::paint_cached(QPainter* painter) {
    // Only on raster devices: vector ones (PDF) get the card itself, and so does a painter whose
    // opacity or blending would apply to the card as a whole. A render without a view (an
    // export) paints each card once at its scale, so it keeps nothing.
    if (!g_enabled || naive_painting() || painter->paintEngine() == nullptr ||
        painter->paintEngine()->type() != QPaintEngine::Raster || painter->opacity() < 1.0 ||
        painter->compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    const double dpr = painter->device()->devicePixelRatioF();
    const QTransform device = painter->deviceTransform();
    if (!device.isAffine() || dpr != std::round(dpr)) return false;
    // Beyond the world transform, the device transform holds the screen's pixel ratio and, for a
    // widget painted into its window's pixels, the widget's place there. The kept pixels are
    // drawn at device positions, so the world transform must cancel both, not only the ratio:
    // else a canvas away from the window's corner shows the cards that far off their place.
    bool invertible = false;
    const QTransform world_inverse = painter->worldTransform().inverted(&invertible);
    if (!invertible) return false;
    const QTransform to_device = (world_inverse * device).inverted(&invertible);
    if (!invertible) return false;
    const QRectF mapped = device.mapRect(boundingRect());
    if (mapped.width() * mapped.height() > MAX_DEVICE_AREA) {
        drop_device_cache();
        return false;
    }
    // Fonts take their pixel size from the device's resolution: the card's own pixels must have
    // the same.
    static const int IMAGE_DPI = QImage(1, 1, QImage::Format_ARGB32_Premultiplied).logicalDpiY();
    if (painter->device()->logicalDpiY() != IMAGE_DPI || painter->device()->logicalDpiX() != IMAGE_DPI) return false;
    const QPoint origin(int(std::floor(mapped.left())), int(std::floor(mapped.top())));
    const QPointF fraction(device.dx() - origin.x(), device.dy() - origin.y());

    DeviceCache* cache = device_cache_.get();
    const bool same = cache != nullptr && cache->m11 == device.m11() && cache->m12 == device.m12() &&
                      cache->m21 == device.m21() && cache->m22 == device.m22() && cache->dpr == dpr &&
                      cache->revision == record_revision_ && cache->rect == rect() && cache->selected == isSelected() &&
                      cache->drop_active == _drop_active && cache->drop_y == _drop_indicator_y &&
                      cache->table_cells == _table_selected_cells && cache->hints == painter->renderHints() &&
                      cache->font == painter->font() && cache->pen == painter->pen() &&
                      cache->brush == painter->brush() && cache->direction == painter->layoutDirection();
    if (!same) {
        // The first paint at a scale (a wheel step) paints the card itself and only remembers
        // the scale: keeping pixels at every step would make zooming dearer for cards that may
        // be drawn once at that scale.
        if (cache == nullptr) {
            device_cache_ = std::make_unique<DeviceCache>();
            cache = device_cache_.get();
        }
        cache->release();
        cache->m11 = device.m11();
        cache->m12 = device.m12();
        cache->m21 = device.m21();
        cache->m22 = device.m22();
        cache->dpr = dpr;
        cache->revision = record_revision_;
        cache->rect = rect();
        cache->selected = isSelected();
        cache->drop_active = _drop_active;
        cache->drop_y = _drop_indicator_y;
        cache->table_cells = _table_selected_cells;
        cache->hints = painter->renderHints();
        cache->font = painter->font();
        cache->pen = painter->pen();
        cache->brush = painter->brush();
        cache->direction = painter->layoutDirection();
        return false;
    }

    auto pictures_unchanged = [&] {
        for (const DeviceCache::Source& source : std::as_const(cache->sources)) {
            const QString path = source.main ? resolve_main_image_path() : resolve_descriptor_path(source.descriptor);
            if (path != source.path) return false;
        }
        if (cache->revision != record_revision_) return false;  // the library renamed the card
        BoardPictureCache* pictures = picture_cache();
        for (const DeviceCache::Shown& shown : std::as_const(cache->shown)) {
            const BoardPictureCache::Picture now = pictures->picture(shown.path, shown.box);
            if (now.image.cacheKey() != shown.image || now.failed != shown.failed || now.full_size != shown.full)
                return false;
        }
        return true;
    };
    if (!cache->image.isNull() && std::abs(fraction.x() - cache->fraction.x()) < SAME_FRACTION &&
        std::abs(fraction.y() - cache->fraction.y()) < SAME_FRACTION && pictures_unchanged()) {
        Held& all = held();
        all.caches.splice(all.caches.begin(), all.caches, cache->lru);
        draw_device_pixels(painter, cache->image, origin, to_device);
        return true;
    }

    // A second paint at this scale: the card paints into pixels of its own, then they are drawn.
    cache->release();
    const QSize size(int(std::ceil(mapped.right())) - origin.x(), int(std::ceil(mapped.bottom())) - origin.y());
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    cache->sources.clear();
    cache->shown.clear();
    cache->recording = true;
    const quint64 revision = record_revision_;
    {
        QPainter own(&image);
        own.setRenderHints(painter->renderHints());
        own.setFont(painter->font());
        own.setPen(painter->pen());
        own.setBrush(painter->brush());
        own.setLayoutDirection(painter->layoutDirection());
        own.setWorldTransform(device * QTransform::fromTranslate(-origin.x(), -origin.y()));
        paint_card(&own);
    }
    cache = device_cache_.get();  // a paint that edits the record keeps the cache object
    cache->recording = false;
    draw_device_pixels(painter, image, origin, to_device);
    if (revision != record_revision_) {
        // The paint changed the record (the library renamed the card): the next paint starts over.
        drop_device_cache();
        return true;
    }
    cache->image = image;
    cache->fraction = fraction;
    Held& all = held();
    all.caches.push_front(cache);
    cache->lru = all.caches.begin();
    cache->in_lru = true;
    all.bytes += image.sizeInBytes();
    while (all.bytes > BYTE_BUDGET && all.caches.size() > 1) all.caches.back()->release();
    return true;
}

}  // namespace qimu
