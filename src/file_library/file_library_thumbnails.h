#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// Thumbnails of the file library: 480 x 360 PNG pictures of images and of a PDF's first page.

namespace qimu::file_library {

// The image fitted (aspect kept, never enlarged, Lanczos) and centred on a #f3f4f6 canvas; any
// alpha channel is dropped, not composed. Throws when the image cannot be decoded.
QImage image_thumbnail(const QString& source);
// The first page scaled to exactly 480 x 360, or the drawn placeholder when it cannot be rendered.
QImage pdf_thumbnail(const QString& source);
// The grey canvas with a white card and a red "PDF" band.
QImage pdf_placeholder();

QByteArray image_thumbnail_png(const QString& source);
QByteArray pdf_thumbnail_png(const QString& source);
QByteArray png_bytes(const QImage& image);
// Replaces the thumbnail file atomically.
void write_thumbnail(const QString& target, const QByteArray& png);

}  // namespace qimu::file_library
