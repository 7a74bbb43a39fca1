/*
 * Turns image files into pixmaps for display, full-size images and clipboard content. load_pixmap
 * answers a failure with a placeholder, while load_qimage, qimage_png_bytes and
 * build_image_clipboard_mime throw. For the clipboard, repeated paths are dropped, every source is
 * decoded, and PNG copies are then written for the formats needs_png_share_copy lists; the URLs
 * name the copy where there is one and the original otherwise.
 */
#include "library/image_decoding.h"

#include <chrono>

#include <unistd.h>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QSet>
#include <QUrl>

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/image_codec.h"
#include "library/config.h"

namespace qimu {

namespace {

QPixmap fallback_pixmap() {
    QPixmap pixmap(FALLBACK_PIXMAP_SIZE);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// Absolute and canonical when the file exists; otherwise absolute and cleaned, so the error can
// still name it.
QString canonical_path(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// The platform's case-normalised form: paths on Linux are case-sensitive.
QString normalized_key(const QString& path) { return path; }

// Goes by the suffix alone, in either case: photo.WEBP gets a copy whatever the file holds.
bool needs_png_share_copy(const QString& path) {
    static const QStringList suffixes{"avif", "heic", "heif", "webp"};
    return suffixes.contains(QFileInfo(path).suffix().toLower());
}

// The start of the path's hash tells sources apart, and the clock reading tells repeated copies of
// one source apart.
QString share_file_name(const QString& source) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return QStringLiteral("qimu-share-%1-%2.png").arg(sha256_hex(source.toUtf8()).left(12)).arg(qint64(ns));
}

QString write_share_copy(const QString& source, const QImage& image, const QString& folder) {
    const QString name = share_file_name(source);
    const QString target = QDir(folder).filePath(name);
    AtomicWriteOptions options;
    // The process id keeps two running instances from sharing a temporary name.
    options.temp_path = QDir(folder).filePath(QStringLiteral(".%1.%2.tmp").arg(name).arg(::getpid()));
    options.sync = false;  // a disposable copy, cleaned up after two days
    try {
        if (!QDir().mkpath(folder)) throw IoError(folder);
        AtomicFile file(target, options);  // removes its temporary file on every failure path
        file.write(qimage_png_bytes(image));
        file.commit();
    } catch (const Error&) {
        // An Error from any step above ends as this one message, which names the user's file
        // rather than the temporary one.
        throw ImageValueError(QStringLiteral("无法创建临时 PNG：%1").arg(source));
    }
    return target;
}

}  // namespace

QPixmap load_pixmap(const QString& path, std::optional<QSize> size) {
    try {
        const QSize box = size && size->width() > 0 && size->height() > 0 ? *size : QSize();
        const QImage image = decode_image(path, box);
        QPixmap pixmap = QPixmap::fromImage(image);
        // A decoded image can still give a null pixmap, which would leave the view without the
        // placeholder's size.
        return pixmap.isNull() ? fallback_pixmap() : pixmap;
    } catch (...) {
        return fallback_pixmap();
    }
}

QImage load_qimage(const QString& path) {
    // Checked before decoding so that a missing file is reported as NotFound and not as a decoder
    // error.
    if (!QFileInfo(path).isFile()) throw ImageFileNotFoundError(QStringLiteral("原图文件不存在：%1").arg(path));
    return decode_image(path);
}

QByteArray qimage_png_bytes(const QImage& image) {
    if (image.isNull()) throw ImageValueError(QStringLiteral("图像为空，无法转换为 PNG。"));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) throw ImageOsError(QStringLiteral("无法创建 PNG 内存缓冲区。"));
    QImageWriter writer(&buffer, "png");
    const bool ok = writer.write(image);
    buffer.close();
    // The writer reports failure by its return value and does not throw; unchecked, empty or
    // partial bytes would be returned as a PNG.
    if (!ok) throw ImageValueError(QStringLiteral("图像无法编码为 PNG。"));
    return bytes;
}

ImageClipboardContent build_image_clipboard_mime(const QStringList& paths, const std::optional<QString>& cache_dir) {
    QStringList sources;
    QSet<QString> seen;
    for (const QString& raw : paths) {
        // Links are resolved before comparing, so a file given by its own name and through a link
        // counts once, at its first position.
        const QString path = canonical_path(raw);
        if (seen.contains(normalized_key(path))) continue;
        seen.insert(normalized_key(path));
        sources << path;
    }
    if (sources.isEmpty()) throw ImageValueError(QStringLiteral("没有可复制的图片。"));

    // Everything is decoded before anything is written: one bad file leaves no share copies.
    QList<QImage> images;
    for (const QString& path : sources) {
        QImage image = load_qimage(path);
        if (image.isNull()) throw ImageValueError(QStringLiteral("原图无法解码：%1").arg(path));
        images << image;
    }

    const QString folder = cache_dir ? *cache_dir : image_share_cache_dir();
    ImageClipboardContent content;
    QList<QUrl> urls;
    // sources and images were filled in step, so one index names a path and its decoded image.
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const QString shared =
            needs_png_share_copy(sources[i]) ? write_share_copy(sources[i], images[i], folder) : sources[i];
        urls << QUrl::fromLocalFile(shared);
        content.shared_files << shared;
    }
    content.mime = std::make_unique<QMimeData>();
    // Image data stands for a single picture, so it is added only when one source remains after
    // duplicates are dropped. Several pictures travel as URLs alone.
    if (images.size() == 1) {
        content.mime->setImageData(images.front());
        // Ready PNG bytes beside Qt's own image form, for programs that ask for image/png by name.
        content.mime->setData(QStringLiteral("image/png"), qimage_png_bytes(images.front()));
    }
    content.mime->setUrls(urls);
    return content;
}

}  // namespace qimu
