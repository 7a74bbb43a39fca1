#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include <QHash>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "library/asset_record.h"

// Card sizes of the library grid and the cache of decoded card previews. Pure rules and values:
// no widgets, so that the list view, the gallery and tests can share them.

namespace qimu {

inline constexpr int ASSET_CARD_WIDTH_MIN = 160;
inline constexpr int ASSET_CARD_WIDTH_DEFAULT = 210;
inline constexpr int ASSET_CARD_WIDTH_MAX = 500;
inline constexpr int ASSET_MAX_CARD_MIN_WIDTH = 540;
inline constexpr int ASSET_MAX_CARD_MAX_WIDTH = 620;
inline constexpr int ASSET_MAX_THREE_COLUMN_MIN_WIDTH = 560;
inline constexpr int ASSET_CARD_GAP = 16;
inline constexpr int ASSET_GRID_HORIZONTAL_MARGIN = 4;
inline constexpr int ASSET_MAX_GRID_HORIZONTAL_PADDING = 24;
// Smallest preview cache. The grid raises its own cache to a few screens of cards (see
// AssetGrid), so the cache follows the viewport, never the size of the library.
inline constexpr int ASSET_PREVIEW_CACHE_LIMIT = 96;
// Library thumbnails are this size; a box larger than this decodes the image file itself.
inline constexpr QSize ASSET_THUMB_SIZE{360, 270};
// Large cards never decode more than this box (the widest card less its padding).
inline constexpr QSize ASSET_ORIGINAL_DECODE_BOX{ASSET_MAX_CARD_MAX_WIDTH - 16, ASSET_MAX_CARD_MAX_WIDTH - 16};

// The stored slider value: trimmed decimal integer clamped to 160..500; anything else 210.
int validated_asset_card_width(const QVariant& raw);
// A drawn width: the same reading clamped to 160..620.
int normalized_asset_render_width(const QVariant& raw);
// The image box inside a card of the given drawn width.
QSize asset_preview_size(const QVariant& card_width);

struct AssetGridLayout {
    int columns = 1;
    int card_width = ASSET_CARD_WIDTH_DEFAULT;
    int left_margin = 2;
    int right_margin = 2;
    int gap = ASSET_CARD_GAP;
    bool operator==(const AssetGridLayout&) const = default;
};
AssetGridLayout asset_grid_layout(int viewport_width, const QVariant& slider_width);

// Where a card's image comes from: (quality tag, absolute path, mtime in ns, size in bytes).
// A changed file gets a new key, so an old pixmap is never shown for it.
struct PreviewKey {
    QString tag;  // "original" or "thumbnail"
    QString path;
    qint64 mtime_ns = 0;
    qint64 size = 0;
    bool operator==(const PreviewKey&) const = default;
};
size_t qHash(const PreviewKey& key, size_t seed = 0);

// What to decode for one card: the key, the file and the decode box (empty: full size).
struct PreviewRequest {
    PreviewKey key;
    QString source;
    QSize box;
};

// The library's thumbnail lookup: the file to show for a record's thumbnail (the thumbnail, or
// the image itself when an outdated thumbnail may not be rebuilt). Injected so that views and
// tests need not build thumbnails.
using ThumbnailResolver = std::function<QString(const AssetRecord& record, const QString& thumb_dir, bool writable)>;
// thumb_dir / "{id}.png" when that file exists, else the record's image path. Never writes.
QString existing_thumbnail_or_image(const AssetRecord& record, const QString& thumb_dir, bool writable);

// Decodes a preview (thread-safe): the image fitted into `box` when it is valid, full size
// otherwise; a null image when the file cannot be decoded.
QImage decode_preview_image(const QString& path, QSize box);
// The transparent 96 × 72 stand-in for an unreadable image.
QPixmap fallback_preview_pixmap();

class AssetPreviewCache {
public:
    explicit AssetPreviewCache(int limit = ASSET_PREVIEW_CACHE_LIMIT);

    int limit() const { return limit_; }
    // Shrinking drops the least recently used entries at once.
    void set_limit(int limit);
    int size() const { return static_cast<int>(order_.size()); }

    void set_thumbnail_resolver(ThumbnailResolver resolver) { resolver_ = std::move(resolver); }

    // Steps 1-4 of a lookup: which file, which box and which key.
    PreviewRequest request(const AssetRecord& record, const QString& thumb_dir, int card_width,
                           bool writable = true) const;
    // A cached pixmap (becomes the most recently used), or a null pixmap.
    QPixmap find(const PreviewKey& key);
    bool contains(const PreviewKey& key) const { return index_.contains(key); }
    // Stores as the most recently used and trims to the limit. A null pixmap stores the fallback.
    void insert(const PreviewKey& key, const QPixmap& pixmap);
    // Synchronous lookup: cached, or decoded now on the calling (GUI) thread and cached.
    QPixmap preview(const AssetRecord& record, const QString& thumb_dir, int card_width, bool writable = true);

private:
    void trim();

    int limit_;
    ThumbnailResolver resolver_;
    std::list<std::pair<PreviewKey, QPixmap>> order_;  // least recently used first
    QHash<PreviewKey, std::list<std::pair<PreviewKey, QPixmap>>::iterator> index_;
};

}  // namespace qimu
