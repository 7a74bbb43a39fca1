/*
 * Turns picture files into inline JSON blocks, kept in list order. A file is probed, decoded and
 * encoded as PNG in turn, and a failure at any of these stages becomes an AIImageError that shows
 * the file name without its folder. Blocks are handed back only after the whole list has
 * succeeded, so a caller never gets part of them.
 */
#include "ai/image/reference_images.h"

#include <QFileInfo>

#include "core/image_codec.h"

namespace qimu {

namespace {

QString display_name(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? QStringLiteral("未命名图片") : name;
}

}  // namespace

Json encode_reference_image_blocks(const QStringList& paths, qint64 max_total_bytes) {
    Json blocks = Json::array();
    qint64 total = 0;
    for (const QString& path : paths) {
        const QString name = display_name(path);
        if (path.isEmpty() || !QFileInfo(path).isFile()) {
            throw AIImageError(QStringLiteral("参考图不存在或无法读取：") + name, ErrorKind::NotFound);
        }
        try {
            probe_image(path);
        } catch (const ImageCodecError&) {
            throw AIImageError(QStringLiteral("参考图不存在或无法读取：") + name, ErrorKind::NotFound);
        }
        QImage image;
        try {
            image = decode_image(path);
        } catch (const ImageCodecError&) {
            // A failed decode takes the same path as a picture without pixels.
            image = QImage();
        }
        if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
            throw AIImageError(QStringLiteral("参考图解码失败：") + name, ErrorKind::Corruption);
        }
        QByteArray png;
        try {
            png = encode_png(image);
        } catch (const ImageCodecError&) {
            throw AIImageError(QStringLiteral("参考图转换失败：") + name, ErrorKind::Io);
        }
        if (png.isEmpty()) {
            throw AIImageError(QStringLiteral("参考图转换结果为空：") + name, ErrorKind::Io);
        }
        // Counts PNG bytes, which can far exceed the source file's size. Base64 adds a third:
        // 14,680,064 bytes become about 19.6 million characters.
        total += png.size();
        if (total > max_total_bytes) {
            throw AIImageError(QStringLiteral("参考图总大小过大，请减少图片数量或尺寸"), ErrorKind::Validation);
        }
        Json block = Json::object();
        block["type"] = "image";
        block["mime_type"] = "image/png";
        block["data"] = png.toBase64().toStdString();
        blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace qimu
