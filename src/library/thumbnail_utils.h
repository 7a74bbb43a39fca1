#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace qimu {

// Every asset's thumbnail: a PNG of exactly this size (width × height).
inline constexpr QSize THUMB_SIZE{360, 270};
// Stamped into each thumbnail; changing it rebuilds every thumbnail the first time it is shown.
inline const QString THUMBNAIL_FORMAT_VERSION = QStringLiteral("qimu-1.6.5-edgecrop-v2");
inline const QString THUMBNAIL_VERSION_KEY = QStringLiteral("qimu_thumbnail_version");
// Canvas colour behind the fitted image.
inline constexpr int THUMBNAIL_BACKGROUND = 247;

// A region of the upright source in pixels; right and bottom are exclusive.
struct CropBox {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const CropBox&) const = default;
};

// True only when the file exists, reads as a PNG and carries the current version entry.
bool thumbnail_is_current(const QString& target);

// Builds the thumbnail of `source` at `target`: the upright source without its solid or
// transparent edge bars, fitted (Lanczos, never enlarged) and centred on an opaque
// (247, 247, 247) canvas of `size`, saved as RGB PNG with the version entry, replacing the old
// file atomically. Returns the crop box used, in the upright source's pixels. Throws the codec's
// or the file system's error; the old thumbnail then stays and no temporary file is left.
CropBox create_thumbnail(const QString& source, const QString& target, QSize size = THUMB_SIZE);

// The bytes that create_thumbnail writes (a complete PNG file) and the crop box used, for callers
// that place the file themselves. Throws the codec's error.
struct RenderedThumbnail {
    QByteArray png;
    CropBox box;
};
RenderedThumbnail render_thumbnail(const QString& source, QSize size = THUMB_SIZE);

// The box that cuts away edge bars (see thumbnail_utils.cpp for the rules), or the whole image.
CropBox detect_border_crop(const QImage& image);
// The same for an image that was decoded reduced from an upright source of `full_size`: the box
// is in `full_size` pixels.
CropBox detect_border_crop(const QImage& image, QSize full_size);

}  // namespace qimu
