#pragma once

#include <functional>
#include <utility>

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include "core/error.h"

// The one place where image files become pixels and pixels become files.
//
// Decoding: BMP, GIF, JPEG, PNG, TIFF, WebP, HEIC, HEIF and AVIF. libvips decodes everything but
// BMP (libheif behind it for HEIC/HEIF/AVIF); Qt's own reader decodes BMP. Only the loaders of
// those formats are ever used: libvips' untrusted loaders (ImageMagick, PDF, SVG, ...) are blocked
// process-wide, and a file that another loader would claim is rejected before it is opened.
//
// Every decode applies the EXIF orientation and returns an upright, detached QImage in
// QImage::Format_RGBA8888 (non-premultiplied, 8 bits per channel): it owns its pixels and may be
// handed to another thread. Animated GIF/WebP and multi-page TIFF give their first frame.
// Colour: embedded ICC profiles, CMYK and 16-bit sources are converted to 8-bit sRGB.
//
// Every function is thread-safe and may run on pool workers. All failures throw the
// ImageCodecError family with a Chinese message that names the file.

namespace qimu {

class ImageCodecError : public Error {
public:
    explicit ImageCodecError(QString message, ErrorKind kind = ErrorKind::General) : Error(std::move(message), kind) {}
};
// The path is not an existing regular file.
using ImageNotFoundError = KindError<ImageCodecError, ErrorKind::NotFound>;
// Unsupported format, corrupt or truncated data, or an image above MAX_IMAGE_PIXELS.
using ImageFormatError = KindError<ImageCodecError, ErrorKind::Corruption>;
// Encoding or resampling failed.
using ImageEncodeError = KindError<ImageCodecError, ErrorKind::Io>;

// Largest image (width × height of the source) that is decoded at all: a guard against
// decompression bombs. A full-size RGBA decode at this bound takes 1 GiB; Qt's image reader
// allocation limit is raised to exactly that, no further.
inline constexpr qint64 MAX_IMAGE_PIXELS = 268'435'456;  // 2^28

enum class ImageFormat { Unknown, Bmp, Gif, Jpeg, Png, Tiff, Webp, Heif };

struct ImageInfo {
    ImageFormat format = ImageFormat::Unknown;
    QSize size;           // upright (after the EXIF orientation)
    QSize stored_size;    // as stored in the file
    int orientation = 1;  // EXIF orientation 1..8
    bool has_alpha = false;
};

enum class ResizeFilter { Lanczos, Bilinear };

// How far a probe reads. `Header`: the header alone. `Complete`: also walks the container to its
// end (JPEG segments and entropy data to EOI, PNG chunks to IEND, GIF blocks to the trailer, the
// RIFF chunks of WebP, the pixel array of an uncompressed BMP), so that a truncated file is refused
// without decoding it; TIFF and HEIF are checked at their header only.
enum class ProbeDepth { Header, Complete };

// Checks the file's structure without decoding the pixels: a supported format (by its magic
// bytes, never by its name: no SVG, nothing that can refer to another file) whose loader accepts
// the header, positive dimensions within MAX_IMAGE_PIXELS. Throws ImageNotFoundError /
// ImageFormatError.
ImageInfo probe_image(const QString& path, ProbeDepth depth = ProbeDepth::Header);
// `name` (the file the bytes came from, if any) stands in the messages where a path would.
ImageInfo probe_image_data(const QByteArray& data, ProbeDepth depth = ProbeDepth::Header, const QString& name = {});

// Sets the environment the codec runs under: every change of the environment happens here, on the
// main thread before any other thread starts, never at the first decode on a pool thread (glibc
// frees the old variable table when a variable is added, under threads reading it). It runs as
// the program is loaded; main() calls it too, first thing. Later calls do nothing.
void prepare_image_codec_environment();
// The names of the variables set there for this process alone, which the programs it starts must
// not inherit (a VIPSHOME that keeps libvips's format modules out).
QList<QByteArray> image_codec_private_environment();

// Decodes the file upright. When `fit` has a positive width and height, the image is reduced to
// fit inside it, aspect kept, never enlarged, with a Lanczos filter (see fit_size); a JPEG then
// shrinks while loading (DCT scaling by 2, 4 or 8, never below the box), so a large photo never
// exists at full size in memory. Otherwise the full image is decoded.
QImage decode_image(const QString& path, QSize fit = {});
QImage decode_image_data(const QByteArray& data, QSize fit = {});

// A decode that only shrank while loading, with what the probe found out about the source.
struct ShrunkImage {
    QImage image;    // upright, Format_RGBA8888
    ImageInfo info;  // of the source file: info.size is the full upright size
};

// Decodes the file upright with no resampling pass: a JPEG shrinks while loading (DCT scaling by
// 2, 4 or 8) as far as both sides stay at least those of fit_size(info.size, box); every other
// format comes at full size. For callers that resample the result themselves, perhaps more than
// once: each pass then starts from the decoded pixels instead of from a resampled copy. Runs on
// the calling thread alone (no libvips worker threads), so that pool workers can run many side
// by side without oversubscribing the cores.
ShrunkImage decode_image_shrunk(const QString& path, QSize box);
// The same from bytes already in memory, for a caller that also needs them for something else
// (a hash): the file is then read once. The bytes must stay alive until it returns.
ShrunkImage decode_image_shrunk_data(const QByteArray& data, QSize box, const QString& name = {});
// The same, with the box chosen from the picture's full upright size once the decoder has read
// its header: one look at the header where a probe first would make two.
ShrunkImage decode_image_shrunk_data(const QByteArray& data, const std::function<QSize(QSize)>& box_for_size,
                                     const QString& name = {});

// Decodes only `region` (upright coordinates, after the EXIF orientation) at full resolution: the
// pixels equal those of decode_image(path) inside it, but the file is streamed through a strip
// buffer, so a large photo is never held whole. `region` is clipped to the image; a region outside
// it gives a null image. Runs on the calling thread alone.
QImage decode_image_region(const QString& path, QRect region);

// The size that fits `size` inside `box` with the aspect kept, never enlarging: the scaled side
// is the whole number that keeps the ratio closest, at least 1. `box` sides must be positive.
QSize fit_size(QSize size, QSize box);

// Resamples to exactly `target` (alpha-correct: premultiplied while filtering; an image whose
// alpha is 255 everywhere is filtered on its 8-bit colour directly). Returns a detached RGBA8888
// image. Runs on the calling thread alone.
QImage resize_image(const QImage& image, QSize target, ResizeFilter filter = ResizeFilter::Lanczos);

// Encoders. `text` becomes PNG tEXt chunks (key, value) in order; an image without alpha is
// written as RGB. Quality is 1..100. Throw ImageEncodeError.
// `compression_level` is zlib's 0 (none) .. 9 (smallest), -1 the library default.
QByteArray encode_png(const QImage& image, const QList<std::pair<QString, QString>>& text = {},
                      int compression_level = -1);
QByteArray encode_jpeg(const QImage& image, int quality = 90);
QByteArray encode_webp(const QImage& image, int quality = 90, bool lossless = false);

// A PNG's tEXt/iTXt entry, read from the header chunks only; empty when absent or unreadable.
QString png_text(const QString& path, const QString& key);

}  // namespace qimu
