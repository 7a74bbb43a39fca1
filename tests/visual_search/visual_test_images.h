/*
 * Draws a synthetic picture from a size and a seed by painting shapes and lines and then adding
 * noise to the finished bytes. All variation comes from one seeded generator, so in one build the
 * same arguments give the same picture again.
 */
#pragma once

#include <algorithm>

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

namespace qimu::test {

// A picture with the structure of a product photo: a soft background gradient, a few shapes with
// edges of several strengths, fine texture, and sensor-like noise.
inline QImage photo_like(int width, int height, quint32 seed) {
    QImage image(width, height, QImage::Format_RGB888);
    QRandomGenerator random(seed);
    QPainter p(&image);
    QLinearGradient background(0, 0, width, height);
    background.setColorAt(0, QColor::fromHsv(int(random.bounded(360)), 40, 230));
    background.setColorAt(1, QColor::fromHsv(int(random.bounded(360)), 90, 120));
    p.fillRect(image.rect(), background);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 7; ++i) {
        QRadialGradient fill(random.bounded(width), random.bounded(height), width / 4.0);
        fill.setColorAt(0, QColor::fromHsv(int(random.bounded(360)), int(random.bounded(256)), 250));
        fill.setColorAt(1, QColor::fromHsv(int(random.bounded(360)), 200, int(random.bounded(60, 200))));
        p.setBrush(fill);
        p.setPen(QPen(QColor::fromHsv(int(random.bounded(360)), 150, 60), random.bounded(1, 8)));
        // Boxes may start outside the picture and be cut by its edge: at width 160, the left side
        // lies between about -27 and 132.
        const QRectF box(random.bounded(width) - width / 6.0, random.bounded(height) - height / 6.0,
                         width / 6.0 + random.bounded(width / 2), height / 6.0 + random.bounded(height / 2));
        if (i % 2) {
            p.drawEllipse(box);
        } else {
            p.drawRoundedRect(box, 20, 20);
        }
    }
    p.setPen(QPen(QColor(40, 30, 20, 90), 1));
    for (int y = 0; y < height; y += 6) p.drawLine(0, y, width, y + height / 10);
    p.end();
    for (int y = 0; y < height; ++y) {
        uchar* line = image.scanLine(y);
        // Three bytes per pixel; the padding that may follow them in a line is left alone.
        for (int x = 0; x < width * 3; ++x) {
            // The upper bound is excluded, so noise is -6 to 6. Clamping stops wrapping: 253 + 6
            // becomes 255, not 3.
            line[x] = uchar(std::clamp(int(line[x]) + int(random.bounded(-6, 7)), 0, 255));
        }
    }
    return image;
}

}  // namespace qimu::test
