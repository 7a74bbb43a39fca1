#pragma once

#include <optional>

#include <QListWidget>
#include <QWidget>

#include "ai/ppt/ai_ppt_models.h"
#include "ai/ppt/ai_ppt_preview.h"

namespace qimu {

// How the cards and the canvas get their slot pictures; Pooled unless a measurement compares paths.
void set_slide_widget_image_loading(SlideImageLoading loading);
SlideImageLoading slide_widget_image_loading();

// The reorderable slide list of the workbench: items move by drag and drop inside the list.
class SlideListWidget : public QListWidget {
    Q_OBJECT

public:
    explicit SlideListWidget(QWidget* parent = nullptr);

signals:
    // A drag begins; emitted before it runs.
    void reorder_started();
    // A drop has been handled.
    void reordered();

protected:
    void startDrag(Qt::DropActions supported_actions) override;
    void dropEvent(QDropEvent* event) override;
};

// A slide's row in the slide list: the picture over two caption lines, at 202 px wide.
inline constexpr QSize SLIDE_THUMBNAIL_SIZE{202, 157};

// One slide of the list as a small card; clicks go through to the list.
class SlideThumbnailCard : public QWidget {
    Q_OBJECT

public:
    SlideThumbnailCard(PptSlide slide, QString theme_id, qint64 page, qint64 total, QWidget* parent = nullptr);

    void set_selected(bool selected);
    // An edit of the shown slide: the card paints the new content without being rebuilt.
    void set_slide(PptSlide slide, qint64 page, qint64 total);
    bool is_selected() const { return selected_; }
    const PptSlide& slide() const { return slide_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void picture_arrived(const QString& path);

    PptSlide slide_;
    QString theme_id_;
    qint64 page_;
    qint64 total_;
    bool selected_ = false;
};

// The layout gallery: one sample picture per layout, in the order of the layout table.
class LayoutSelector : public QListWidget {
    Q_OBJECT

public:
    explicit LayoutSelector(QWidget* parent = nullptr);

    void populate(const QString& theme_id, const QString& selected = {});
    QString current_layout() const;
    void select_layout(const QString& layout_type);
    const QString& theme_id() const { return theme_id_; }

signals:
    void layout_changed(const QString& layout_type);

private:
    QString theme_id_ = QStringLiteral("fashion_luxe");
    bool populating_ = false;
};

// The editing canvas: one slide, large, with optional safe-area and grid overlays.
class SlidePreview : public QWidget {
    Q_OBJECT

public:
    explicit SlidePreview(QWidget* parent = nullptr);

    void set_slide(const std::optional<PptSlide>& slide, const QString& theme_id, qint64 page = 1, qint64 total = 1);
    void set_overlays(std::optional<bool> safe_area = std::nullopt, std::optional<bool> grid = std::nullopt);
    QSize sizeHint() const override { return {768, 432}; }

    const std::optional<PptSlide>& slide() const { return slide_; }
    const QString& theme_id() const { return theme_id_; }
    bool safe_area_shown() const { return safe_area_; }
    bool grid_shown() const { return grid_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void picture_arrived(const QString& path);

    std::optional<PptSlide> slide_;
    QString theme_id_ = QStringLiteral("fashion_luxe");
    qint64 page_ = 1;
    qint64 total_ = 1;
    bool safe_area_ = false;
    bool grid_ = false;
};

}  // namespace qimu
