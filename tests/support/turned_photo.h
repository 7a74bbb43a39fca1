#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>

// Photos as phones store them: the pixels as the sensor read them and an EXIF Orientation tag
// that says how to turn them for viewing.

namespace qimu::test {

// 80 × 40 as stored, its left half black and its right half white. Upright it is 40 × 80 for
// the quarter turns (orientation 6 and 8) with the black half on top (6) or at the bottom (8).
inline QImage half_black_picture() {
    QImage image(80, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter(&image).fillRect(0, 0, 40, 40, Qt::black);
    return image;
}

// A JPEG of `stored` with an APP1 block whose only TIFF entry is Orientation (0x0112).
inline QByteArray jpeg_with_orientation(const QImage& stored, int orientation) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    stored.save(&buffer, "JPEG", 95);
    QByteArray exif("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 24);
    exif.append(char(0)).append(char(orientation)).append(2, '\0').append(4, '\0');
    QByteArray segment("\xff\xe1");
    const int length = int(exif.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xff)).append(exif);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// Which half of `box` in `page` is dark, from the four quadrants' centres: "left", "right",
// "top", "bottom", or the quadrants themselves (TL TR BL BR as 0/1) when no half is.
inline QString dark_half(const QImage& page, const QRectF& box) {
    QString quadrants;
    for (const auto& [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}) {
        const QColor colour = page.pixelColor(int(box.left() + fx * box.width()), int(box.top() + fy * box.height()));
        quadrants.append(colour.lightness() < 128 ? u'1' : u'0');
    }
    if (quadrants == QLatin1String("1010")) return QStringLiteral("left");
    if (quadrants == QLatin1String("0101")) return QStringLiteral("right");
    if (quadrants == QLatin1String("1100")) return QStringLiteral("top");
    if (quadrants == QLatin1String("0011")) return QStringLiteral("bottom");
    return quadrants;
}

}  // namespace qimu::test
