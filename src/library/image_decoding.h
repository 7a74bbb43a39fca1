#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QImage>
#include <QMimeData>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

#include "core/error.h"

// Library image files as Qt images and clipboard contents, for the views: every library format
// decodes the same way (through core/image_codec.h), upright, as detached RGBA8888.

namespace qimu {

class ImageDecodingError : public Error {
public:
    explicit ImageDecodingError(QString message, ErrorKind kind = ErrorKind::General)
        : Error(std::move(message), kind) {}
};
using ImageFileNotFoundError = KindError<ImageDecodingError, ErrorKind::NotFound>;
using ImageValueError = KindError<ImageDecodingError, ErrorKind::Validation>;
using ImageOsError = KindError<ImageDecodingError, ErrorKind::Io>;

// Size of the transparent pixmap shown in place of an image that cannot be read.
inline constexpr QSize FALLBACK_PIXMAP_SIZE{96, 72};

// The scaled pixmap decoder. With a box of positive width and height the image is shrunk while
// decoding to fit inside it (Lanczos, aspect kept, never enlarged); otherwise it is full size.
// Never fails: any problem gives the transparent 96 × 72 pixmap, silently. GUI thread only.
QPixmap load_pixmap(const QString& path, std::optional<QSize> size = std::nullopt);

// The full-size upright image, detached (safe to hand across threads). A path that is not a
// regular file: ImageFileNotFoundError "原图文件不存在：{path}"; decoder errors (ImageCodecError)
// pass through unchanged.
QImage load_qimage(const QString& path);

// PNG bytes of the image, encoded in memory by Qt.
QByteArray qimage_png_bytes(const QImage& image);

struct ImageClipboardContent {
    std::unique_ptr<QMimeData> mime;
    QStringList shared_files;  // the files that the URLs name, in order
};

// Clipboard content for copying the given images (see image_decoding.cpp). Touches neither the
// sources nor the clipboard. `cache_dir` defaults to the image share cache folder.
ImageClipboardContent build_image_clipboard_mime(const QStringList& paths,
                                                 const std::optional<QString>& cache_dir = std::nullopt);

}  // namespace qimu
