/*
 * Computes card widths, preview box sizes and column layouts for the grid, picks the file a
 * preview comes from, and keeps decoded pixmaps in a least-recently-used cache. Raw widths are
 * parsed and clamped before any geometry is derived from them. For previews, a record and card
 * width become a request whose key identifies the exact file state, and the cache is looked up and
 * filled by that key. The cache keeps its pixmaps in a list ordered from oldest to newest use,
 * with a hash from key to list node, so both must change together.
 */
#include "views/asset_grid_rules.h"

#include <algorithm>
#include <cmath>

#include <sys/stat.h>

#include <QFileInfo>
#include <QHashFunctions>

#include "core/image_codec.h"
#include "core/text.h"
#include "library/config.h"
#include "library/image_decoding.h"
#include "library/library_repository.h"

namespace qimu {

namespace {

int read_width(const QVariant& raw, int low, int high) {
    if (!raw.isValid() || raw.isNull()) return ASSET_CARD_WIDTH_DEFAULT;
    QString text;
    if (raw.typeId() == QMetaType::Double || raw.typeId() == QMetaType::Float) {
        // A float such as 250.0 is not an integer text, as the stored preference would be "250.0".
        return ASSET_CARD_WIDTH_DEFAULT;
    }
    text = raw.toString().trimmed();
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok, 10);
    // Text that is no integer, or too large for 64 bits, gives the default, while a readable
    // number outside the range is clamped to the nearest limit.
    if (!ok) return ASSET_CARD_WIDTH_DEFAULT;
    return static_cast<int>(std::clamp<qlonglong>(number, low, high));
}


}  // namespace

int validated_asset_card_width(const QVariant& raw) {
    return read_width(raw, ASSET_CARD_WIDTH_MIN, ASSET_CARD_WIDTH_MAX);
}

int normalized_asset_render_width(const QVariant& raw) {
    return read_width(raw, ASSET_CARD_WIDTH_MIN, ASSET_MAX_CARD_MAX_WIDTH);
}

QSize asset_preview_size(const QVariant& card_width) {
    const int w = normalized_asset_render_width(card_width);
    const int box_width = std::max(1, w - 16);
    // A width of 320 gives 0.66 * 320 = 211.2, rounded to 211, less 6 = 205; narrow cards never go
    // below 106.
    const int compact = std::max(106, static_cast<int>(round_half_even_to_int(0.66 * w)) - 6);
    int height = compact;
    // Above 320 the height grows linearly from the compact height to the box width, so there is no
    // jump at 320. The box is square from ASSET_CARD_WIDTH_MAX on, because progress stops at 1.
    if (w > 320) {
        const double progress = std::min(1.0, (w - 320) / double(ASSET_CARD_WIDTH_MAX - 320));
        height = static_cast<int>(round_half_even_to_int(compact + (box_width - compact) * progress));
    }
    return {box_width, std::max(1, height)};
}

AssetGridLayout asset_grid_layout(int viewport_width, const QVariant& slider_width) {
    const int viewport = std::max(1, viewport_width);
    const int requested = validated_asset_card_width(slider_width);
    AssetGridLayout layout;
    if (requested != ASSET_CARD_WIDTH_MAX) {
        const int usable = std::max(1, viewport - ASSET_GRID_HORIZONTAL_MARGIN);
        // n cards have only n - 1 gaps, so one gap is added to the usable width before dividing.
        // With a usable width of 630, cards of 200 and a gap of 10, 640 / 210 gives 3 columns.
        layout.columns = std::max(1, (usable + ASSET_CARD_GAP) / (requested + ASSET_CARD_GAP));
        layout.card_width = requested;
        layout.left_margin = ASSET_GRID_HORIZONTAL_MARGIN / 2;
        layout.right_margin = ASSET_GRID_HORIZONTAL_MARGIN - layout.left_margin;
        return layout;
    }
    // At the slider's maximum the cards stretch to share the viewport in one to three columns,
    // instead of keeping the requested width.
    const int content = std::max(1, viewport - ASSET_MAX_GRID_HORIZONTAL_PADDING);
    int columns = 1;
    if (content >= 3 * ASSET_MAX_THREE_COLUMN_MIN_WIDTH + 2 * ASSET_CARD_GAP) {
        columns = 3;
    } else if (content >= 2 * ASSET_MAX_CARD_MIN_WIDTH + ASSET_CARD_GAP) {
        columns = 2;
    }
    const int width = normalized_asset_render_width((content - (columns - 1) * ASSET_CARD_GAP) / columns);
    const int occupied = columns * width + (columns - 1) * ASSET_CARD_GAP;
    // Pixels lost to the integer division or to the width clamp go into the margins, which centres
    // the row; an odd pixel goes to the right.
    const int remaining = std::max(0, viewport - occupied);
    layout.columns = columns;
    layout.card_width = width;
    layout.left_margin = remaining / 2;
    layout.right_margin = remaining - layout.left_margin;
    return layout;
}

size_t qHash(const PreviewKey& key, size_t seed) {
    return qHashMulti(seed, key.tag, key.path, key.mtime_ns, key.size);
}

// Falls back to the image path when the id is not a number, the folder is empty or the thumbnail
// file does not exist. The image path itself is not checked here.
QString existing_thumbnail_or_image(const AssetRecord& record, const QString& thumb_dir, bool) {
    bool ok = false;
    const qint64 id = value(record, QStringLiteral("id")).toLongLong(&ok);
    if (ok && !thumb_dir.isEmpty()) {
        const QString thumb = thumbnail_path(id, thumb_dir);
        if (QFileInfo(thumb).isFile()) return thumb;
    }
    return value(record, QStringLiteral("image_path"));
}

QImage decode_preview_image(const QString& path, QSize box) {
    try {
        return decode_image(path, box.isValid() ? box : QSize());
    } catch (const std::exception&) {
        // A decoding exception becomes a null image, so callers test for null instead of catching.
        return {};
    }
}

QPixmap fallback_preview_pixmap() {
    QPixmap pixmap(96, 72);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// The limit is at least 1 because preview() reads the newest entry right after insert() has
// trimmed the list.
AssetPreviewCache::AssetPreviewCache(int limit) : limit_(std::max(1, limit)), resolver_(existing_thumbnail_or_image) {}

void AssetPreviewCache::set_limit(int limit) {
    limit_ = std::max(1, limit);
    trim();
}

PreviewRequest AssetPreviewCache::request(const AssetRecord& record, const QString& thumb_dir, int card_width,
                                          bool writable) const {
    const QSize target = asset_preview_size(card_width);
    // The original is used once the box exceeds the thumbnail size in either direction, provided
    // the image file exists.
    const bool wants_original =
        target.width() > ASSET_THUMB_SIZE.width() || target.height() > ASSET_THUMB_SIZE.height();
    PreviewRequest request;
    const QString image_path = value(record, QStringLiteral("image_path"));
    if (wants_original && !image_path.isEmpty() && QFileInfo(image_path).isFile()) {
        request.source = image_path;
        // The tag keeps apart two previews of one file: the image can also be the source in the
        // thumbnail branch, where no decode box is set.
        request.key.tag = QStringLiteral("original");
        request.box = ASSET_ORIGINAL_DECODE_BOX;
    } else {
        const QString thumb = resolver_ ? resolver_(record, thumb_dir, writable) : QString();
        request.source = (!thumb.isEmpty() && QFileInfo(thumb).isFile()) ? thumb : image_path;
        request.key.tag = QStringLiteral("thumbnail");
    }
    // Nanosecond times, so that a file rewritten within the same millisecond still gets a new key.
    struct stat st {};
    // The canonical path lets different links to one file share a cache entry. It is empty for a
    // file that does not exist, and the key then holds just the source path as given.
    const QString canonical = request.source.isEmpty() ? QString() : QFileInfo(request.source).canonicalFilePath();
    if (!canonical.isEmpty() && ::stat(QFile::encodeName(canonical).constData(), &st) == 0) {
        request.key.path = canonical;
        request.key.mtime_ns = qint64(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
        request.key.size = qint64(st.st_size);
    } else {
        request.key.path = request.source;
    }
    return request;
}

QPixmap AssetPreviewCache::find(const PreviewKey& key) {
    const auto it = index_.constFind(key);
    if (it == index_.constEnd()) return {};
    // Splicing moves the node to the newest end without invalidating iterators, so the one stored
    // in index_ stays usable.
    order_.splice(order_.end(), order_, it.value());
    return order_.back().second;
}

void AssetPreviewCache::insert(const PreviewKey& key, const QPixmap& pixmap) {
    // A null pixmap is stored as the transparent fallback, since find() reports a miss with a null
    // one. A failed preview thus stays cached until it is evicted, replaced or its key changes.
    const QPixmap stored = pixmap.isNull() ? fallback_preview_pixmap() : pixmap;
    const auto it = index_.constFind(key);
    if (it != index_.constEnd()) {
        it.value()->second = stored;
        order_.splice(order_.end(), order_, it.value());
    } else {
        order_.emplace_back(key, stored);
        index_.insert(key, std::prev(order_.end()));
    }
    trim();
}

QPixmap AssetPreviewCache::preview(const AssetRecord& record, const QString& thumb_dir, int card_width, bool writable) {
    const PreviewRequest req = request(record, thumb_dir, card_width, writable);
    QPixmap cached = find(req.key);
    if (!cached.isNull()) return cached;
    insert(req.key, load_pixmap(req.source, req.box.isValid() ? std::optional<QSize>(req.box) : std::nullopt));
    // Returns the stored entry, not the loaded pixmap, so that a failed load yields the fallback.
    return order_.back().second;
}

void AssetPreviewCache::trim() {
    while (static_cast<int>(order_.size()) > limit_) {
        // The hash entry goes first, because its key is read from the list node that is removed
        // next.
        index_.remove(order_.front().first);
        order_.pop_front();
    }
}

}  // namespace qimu
