#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include "office/presentation.h"

namespace qimu::test {

// Writes a generated image (gradient over `color`) in the given Qt format; returns the path.
QString make_image(const QString& path, int width, int height, const char* format, QColor color = QColor(180, 120, 80));

// Fills a presentation with one slide that holds every kind of object the writer offers:
// background, rectangle with alpha and dashed outline, rounded rectangle with an adjust value,
// ellipse, rotated shape, text in Latin and East Asian fonts with a hyperlink, a contained
// picture with alpha, a cropped picture, a connector with both arrowheads, an open freeform
// and a table with merges, fills and borders.
void build_sample_deck(pptx::Presentation& presentation, const QString& png, const QString& jpeg);

// A deck of `slides` slides, every other one with a picture (alternating the two images).
void build_large_deck(pptx::Presentation& presentation, int slides, const QStringList& images);

// Structural problems of a saved package (see PptxReader::structural_problems).
QStringList package_problems(const QString& path);

}  // namespace qimu::test
