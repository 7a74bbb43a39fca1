#include "file_library/file_library_thumbnails.h"

#include <QBuffer>
#include <QFont>
#include <QImageReader>
#include <QPainter>
#include <QPdfDocument>

#include "core/atomic_file.h"
#include "core/error.h"
#include "file_library/file_library.h"

namespace qimu::file_library {
namespace {

const QColor CANVAS_COLOR(0xf3, 0xf4, 0xf6);
const QSize THUMBNAIL_SIZE(THUMBNAIL_WIDTH_PX, THUMBNAIL_HEIGHT_PX);

QSize fit_within(QSize size, QSize box) {
    if (size.width() <= box.width() && size.height() <= box.height()) return size;
    const double scale = std::min(double(box.width()) / size.width(), double(box.height()) / size.height());
    return QSize(std::max(1, int(std::lround(size.width() * scale))),
                 std::max(1, int(std::lround(size.height() * scale))));
}

// Decodes the first frame upright, reduced to fit `box`. This is the one place that turns an image
// file into pixels for the file library.
QImage decode_fitted(const QString& path, QSize box) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (!size.isValid()) throw Error(QStringLiteral("无法识别的图片：") + path, ErrorKind::Corruption);
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
    const QSize target = fit_within(size, box);
    QSize stored = target;
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) stored.transpose();
    if (stored != reader.size()) reader.setScaledSize(stored);
    QImage image = reader.read();
    if (image.isNull()) throw Error(QStringLiteral("无法识别的图片：") + path, ErrorKind::Corruption);
    if (image.size() != target) image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image.convertToFormat(QImage::Format_RGBA8888);
}

}  // namespace

QImage image_thumbnail(const QString& source) {
    QImage picture = decode_fitted(source, THUMBNAIL_SIZE);
    // Dropping alpha, not composing: the colour channels stay as stored.
    picture.reinterpretAsFormat(QImage::Format_RGBX8888);
    picture = picture.convertToFormat(QImage::Format_RGB888);
    QImage canvas(THUMBNAIL_SIZE, QImage::Format_RGB888);
    canvas.fill(CANVAS_COLOR);
    QPainter painter(&canvas);
    painter.drawImage(QPoint((THUMBNAIL_WIDTH_PX - picture.width()) / 2, (THUMBNAIL_HEIGHT_PX - picture.height()) / 2),
                      picture);
    painter.end();
    return canvas;
}

QImage pdf_placeholder() {
    QImage canvas(THUMBNAIL_SIZE, QImage::Format_RGB888);
    canvas.fill(CANVAS_COLOR);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xd6, 0xd9, 0xde), 3));
    painter.setBrush(QColor(0xff, 0xff, 0xff));
    painter.drawRoundedRect(QRectF(151.5, 56.5, 177, 247), 12, 12);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRect(QPoint(150, 235), QPoint(330, 305)), QColor(0xd9, 0x53, 0x4f));
    QFont font;
    font.setPixelSize(11);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(217, 255, 100, 20), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("PDF"));
    painter.end();
    return canvas;
}

QImage pdf_thumbnail(const QString& source) {
    QPdfDocument document;
    QImage page;
    if (document.load(source) == QPdfDocument::Error::None && document.pageCount() > 0)
        page = document.render(0, THUMBNAIL_SIZE);
    document.close();
    if (page.isNull() || page.size() != THUMBNAIL_SIZE) return pdf_placeholder();
    return page;
}

QByteArray png_bytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) throw Error(QStringLiteral("无法写入缩略图。"), ErrorKind::Io);
    return bytes;
}

QByteArray image_thumbnail_png(const QString& source) { return png_bytes(image_thumbnail(source)); }

QByteArray pdf_thumbnail_png(const QString& source) {
    try {
        return png_bytes(pdf_thumbnail(source));
    } catch (const std::exception&) {
        return png_bytes(pdf_placeholder());
    }
}

void write_thumbnail(const QString& target, const QByteArray& png) { write_file_atomic(target, png); }

}  // namespace qimu::file_library
