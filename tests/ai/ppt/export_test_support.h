#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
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
        QPainter painter(&image);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color.lighter(150));
        painter.drawPolygon(QPolygon({QPoint(0, 0), QPoint(width, 0), QPoint(0, height)}));
    }
    const QByteArray format_name(format);
    const QByteArray bytes = format_name == "WEBP"   ? encode_webp(image)
                             : format_name == "JPEG" ? encode_jpeg(image)
                                                     : encode_png(image);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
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

inline const pptx::ShapeInfo* find_shape(const pptx::SlideInfo& slide, const QString& name) {
    for (const pptx::ShapeInfo& shape : slide.shapes) {
        if (shape.name == name) return &shape;
    }
    return nullptr;
}

// Leftover temporary files of the atomic save in a folder.
inline QStringList temporaries_in(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
}

}  // namespace qimu::test
