/*
 * Supplies both ends of a slide export test. One group of helpers builds the input: pictures on
 * disk, slides, image slots and a whole project. The other reads the outcome back as shapes of a
 * reopened slide, text lines with their boxes per PDF page, and temporary files left in a folder.
 * The functions are inline, so several test sources can include them.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QRegularExpression>

#include "ai/ppt/ai_ppt_models.h"
#include "core/image_codec.h"
#include "office/pptx_reader.h"

namespace qimu::test {

// A picture with a diagonal split, so that a crop or a stretch shows in a rendered page.
inline QString write_picture(const QString& path, int width, int height, const char* format = "PNG",
                             QColor color = QColor(160, 96, 70)) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(color);
    {
        // The inner block ends the painter before the image is encoded, so all drawing is finished
        // by then.
        QPainter painter(&image);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color.lighter(150));
        painter.drawPolygon(QPolygon({QPoint(0, 0), QPoint(width, 0), QPoint(0, height)}));
    }
    const QByteArray format_name(format);
    // The match is exact and case-sensitive; any other name, including lower-case webp, falls
    // through to PNG.
    const QByteArray bytes = format_name == "WEBP"   ? encode_webp(image)
                             : format_name == "JPEG" ? encode_jpeg(image)
                                                     : encode_png(image);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed open or short write gives an empty string, which slot_of would turn into a missing
    // image, so callers should check the path.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) return {};
    return path;
}

inline PptSlide slide_of(const QString& layout_type, const QString& title, const QStringList& bullets = {}) {
    PptSlide slide;
    slide.layout_type = layout_type;
    slide.title = title;
    slide.bullets = bullets;
    return slide;
}

// An empty path yields a slot with source none and missing set; any other path is taken as a local
// file without checking that it exists.
inline ImageSlot slot_of(const QString& path, const QString& crop_mode = QStringLiteral("contain")) {
    ImageSlot slot;
    slot.source_type = path.isEmpty() ? QStringLiteral("none") : QStringLiteral("local_file");
    slot.source_path = path;
    slot.crop_mode = crop_mode;
    slot.missing = path.isEmpty();
    return slot;
}

// A project of `count` title-and-content slides.
inline PptProject plain_project(int count, const QString& theme_id = QStringLiteral("fashion_luxe")) {
    PptProject project;
    project.title = QStringLiteral("秋季托特包提案");
    project.theme_id = theme_id;
    for (int i = 0; i < count; ++i) {
        project.slides << slide_of(
            QStringLiteral("title_content"), QStringLiteral("第 %1 页").arg(i + 1),
            {QStringLiteral("皮料选择"), QStringLiteral("五金细节"), QStringLiteral("容量规划")});
    }
    // Runs after all slides are added, so that the indexing covers the complete list.
    project.reindex();
    return project;
}

// The text of the shape named `name` on a reopened slide, or "<none>".
inline QString shape_text(const pptx::SlideInfo& slide, const QString& name) {
    for (const pptx::ShapeInfo& shape : slide.shapes) {
        if (shape.name == name) return shape.text;
    }
    return QStringLiteral("<none>");
}

inline QStringList shape_names(const pptx::SlideInfo& slide) {
    QStringList names;
    for (const pptx::ShapeInfo& shape : slide.shapes) names << shape.name;
    return names;
}

// Returns the first match, or null. The pointer leads into the slide's own list, so the slide must
// outlive it and must not be a temporary.
inline const pptx::ShapeInfo* find_shape(const pptx::SlideInfo& slide, const QString& name) {
    for (const pptx::ShapeInfo& shape : slide.shapes) {
        if (shape.name == name) return &shape;
    }
    return nullptr;
}

struct PdfLine {
    QString text;  // words joined without blanks
    QRectF box;
};

// The lines of each page as pdftotext lays them out.
inline QList<QList<PdfLine>> pdf_pages(const QString& layout) {
    static const QRegularExpression line(
        QStringLiteral(
            "<line xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">(.*?)</line>"),
        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression word(QStringLiteral("<word[^>]*>([^<]*)</word>"));
    QList<QList<PdfLine>> pages;
    const QStringList parts = layout.split(QStringLiteral("<page "));
    // The part before the first page tag is only a preamble, so counting starts at 1; a layout
    // without pages gives an empty list.
    for (qsizetype p = 1; p < parts.size(); ++p) {
        // Added before any line is found, so a blank page keeps its entry and list index 0 stays
        // page one.
        QList<PdfLine>& out = pages.emplace_back();
        for (auto it = line.globalMatch(parts.at(p)); it.hasNext();) {
            const auto m = it.next();
            PdfLine found;
            // Words are joined directly: ab followed by cd becomes abcd. Entities such as &amp;
            // stay as written.
            for (auto w = word.globalMatch(m.captured(5)); w.hasNext();) found.text += w.next().captured(1);
            found.box = QRectF(QPointF(m.captured(1).toDouble(), m.captured(2).toDouble()),
                               QPointF(m.captured(3).toDouble(), m.captured(4).toDouble()));
            out << found;
        }
    }
    return pages;
}

// Leftover temporary files of the atomic save in a folder.
inline QStringList temporaries_in(const QString& folder) {
    // Hidden files are included because a temporary name may begin with a dot.
    return QDir(folder).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
}

}  // namespace qimu::test
