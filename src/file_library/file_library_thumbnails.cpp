/*
 * Turns a source image or the first page of a PDF into a thumbnail of fixed size and encodes it as
 * PNG bytes. Images are centred on a grey canvas, while PDFs that cannot be rendered get a drawn
 * placeholder. Encoding is separate from writing, so a caller obtains the bytes first and then
 * hands them to the write step.
 */
#include "file_library/file_library_thumbnails.h"

#include <QFont>
#include <QPainter>
#include <QPdfDocument>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/image_codec.h"
#include "file_library/file_library.h"

namespace qimu::file_library {
namespace {

const QColor CANVAS_COLOR(0xf3, 0xf4, 0xf6);
const QSize THUMBNAIL_SIZE(THUMBNAIL_WIDTH_PX, THUMBNAIL_HEIGHT_PX);

}  // namespace

QImage image_thumbnail(const QString& source) {
    // First frame, upright, shrunk with Lanczos while loading where the format allows.
    QImage picture = decode_image(source, THUMBNAIL_SIZE).convertToFormat(QImage::Format_RGBA8888);
    // Dropping alpha, not composing: the colour channels stay as stored.
    picture.reinterpretAsFormat(QImage::Format_RGBX8888);
    picture = picture.convertToFormat(QImage::Format_RGB888);
    QImage canvas(THUMBNAIL_SIZE, QImage::Format_RGB888);
    canvas.fill(CANVAS_COLOR);
    QPainter painter(&canvas);
    // Halves the leftover space on each axis; a spare of 5 pixels gives 2 on the left and 3 on the
    // right.
    painter.drawImage(QPoint((THUMBNAIL_WIDTH_PX - picture.width()) / 2, (THUMBNAIL_HEIGHT_PX - picture.height()) / 2),
                      picture);
    // The painter outlives the return expression, so it must release the canvas first.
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
    // The half-pixel offsets align the 3-pixel outline to whole pixels: its left edge spans 150 to
    // 153.
    painter.drawRoundedRect(QRectF(151.5, 56.5, 177, 247), 12, 12);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // A QRect built from two points includes both corners, so this band is 181 by 71 pixels.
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
    // A failed load, an empty document and a failed render all end here, the first two because
    // page stays null.
    if (page.isNull() || page.size() != THUMBNAIL_SIZE) return pdf_placeholder();
    return page;
}

QByteArray png_bytes(const QImage& image) { return encode_png(image); }

QByteArray image_thumbnail_png(const QString& source) { return png_bytes(image_thumbnail(source)); }

// Encoding the placeholder happens outside the try, so an exception there still reaches the
// caller.
QByteArray pdf_thumbnail_png(const QString& source) {
    try {
        return png_bytes(pdf_thumbnail(source));
    } catch (const std::exception&) {
        return png_bytes(pdf_placeholder());
    }
}

void write_thumbnail(const QString& target, const QByteArray& png) { write_file_atomic(target, png); }

}  // namespace qimu::file_library
