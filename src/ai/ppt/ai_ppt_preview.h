#pragma once

#include <optional>

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>

#include "ai/ppt/ai_ppt_models.h"

class QPainter;

namespace qimu {

inline constexpr double CANVAS_WIDTH = 13.333;
inline constexpr double CANVAS_HEIGHT = 7.5;

// Where the pictures of image slots come from while a slide is painted.
enum class SlideImageLoading {
    // Decoded on the calling thread at the size drawn, every paint. For one-off pictures.
    Direct,
    // Decoded at full size on every paint: the plain path, kept as the measuring baseline.
    FullSize,
    // From the shared cache; a miss is decoded on the pool and the frame shows its empty box until
    // SlideImageCache::image_ready names the file.
    Pooled,
};

// Paints one slide (or the empty canvas for none) into `target`, as the export draws it. Throws
// PptValidationError for a layout or theme the tables lack.
void render_slide_preview(QPainter& painter, const QRectF& target, const PptSlide* slide, const QString& theme_id,
                          qint64 page = 1, qint64 total = 1, bool show_safe_area = false, bool show_grid = false,
                          SlideImageLoading loading = SlideImageLoading::Direct);

// A sample slide of the layout on a transparent picture.
QPixmap layout_preview_pixmap(const QString& layout_type, const QString& theme_id = QStringLiteral("fashion_luxe"),
                              QSize size = QSize(156, 88));

// The editor's capacity warnings for a slide, in order; empty when its content fits. With a known
// theme, also the texts that run past their boxes even at the smallest size.
QStringList slide_overflow_warnings(const PptSlide& slide, const QString& theme_id = QString());

// Slot pictures decoded on the pool at the size they are drawn, kept in a bounded cache keyed by
// file, file size, modification time and decode box. Lives on the GUI thread.
class SlideImageCache : public QObject {
    Q_OBJECT

public:
    static SlideImageCache& instance();

    struct Picture {
        enum class State { Pending, Ready, Failed } state = State::Pending;
        QImage image;       // the decoded picture, at most the decode box
        QSize source_size;  // upright size of the file's image
    };

    // The picture when it is known; otherwise queues its decode and answers Pending.
    Picture lookup(const QString& path, QSize box, bool cover_crop, double device_pixel_ratio);
    // Forgets every picture (decodes under way still deliver theirs).
    void clear();
    qint64 cost_limit_bytes() const;
    // No decode is under way or waiting to be delivered.
    bool idle() const;

signals:
    // A picture of this file arrived (decoded or failed).
    void image_ready(const QString& path);

private:
    SlideImageCache();
    struct State;
    State* state_;
};

}  // namespace qimu
