#pragma once

#include <list>
#include <map>
#include <optional>

#include <QAbstractListModel>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointF>
#include <QRunnable>
#include <QVariantMap>
#include <QWidget>

// Building blocks of the full-resolution viewer: the background decode task, the zoomable
// canvas, the lazy thumbnail-strip model and the toolbar frame.

#include "library/asset_record.h"

namespace qimu {

// Lives on the GUI thread; the task emits through it from a pool thread (queued connections).
class ViewerImageLoadSignals : public QObject {
    Q_OBJECT
signals:
    void loaded(int index, int generation, const QImage& image);
    void failed(int index, int generation, const QString& error);
};

// Decodes one image file on the global thread pool. Results are tagged with (index, generation)
// so the caller can drop the ones it no longer wants. Created on the GUI thread;
// the task releases its signals object through the GUI thread, after its last emission.
class ViewerImageLoadTask : public QRunnable {
public:
    ViewerImageLoadTask(int index, int generation, QString path);
    ~ViewerImageLoadTask() override;
    void run() override;

    ViewerImageLoadSignals* signals_object() const { return signals_; }

private:
    int index_;
    int generation_;
    QString path_;
    ViewerImageLoadSignals* signals_;  // released with deleteLater when the task ends
};

// A decoded original (RGBA8888, from the codec) made ready for the screen off the GUI thread: an
// opaque image becomes RGB32 in place, the format a raster pixmap adopts without converting or
// copying, so wrapping it in a QPixmap on the GUI thread costs nothing even at 40 megapixels.
// Images with real transparency are returned unchanged. Takes the image by value: pass the only
// reference, or the in-place conversion turns into a copy.
QImage viewer_display_image(QImage image);
// The image as the codec decoded it (RGBA8888), for copying and exporting.
QImage viewer_original_image(const QImage& image);

class ImageViewerCanvas : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int rotation READ rotation)
    Q_PROPERTY(QString background_mode READ background_mode)
public:
    static constexpr double MIN_SCALE = 0.1;
    static constexpr double MAX_SCALE = 8.0;
    static constexpr double PAN_GUARD = 48.0;
    static constexpr double ZOOM_STEP = 1.12;

    explicit ImageViewerCanvas(QWidget* parent = nullptr);

    void setPixmap(const QPixmap& pixmap);
    void setText(const QString& message);
    const QPixmap& pixmap() const { return pixmap_; }
    QString text() const { return message_; }

    int rotation() const { return rotation_; }
    QString background_mode() const { return background_; }
    // Throws std::invalid_argument for anything but "light" or "checker".
    void set_background_mode(const QString& mode);
    QString mode() const { return mode_; }
    QPointF pan() const { return pan_; }

    void reset_for_image();
    double fit_scale() const;
    double effective_scale() const;
    int zoom_percent() const;
    QRectF target_rect() const;
    QPixmap display_pixmap() const;
    bool can_pan() const;

    void fit_to_window();
    void actual_size();
    void toggle_fit_actual();
    void zoom_by(double factor, std::optional<QPointF> anchor = std::nullopt);
    void rotate_left();
    void rotate_right();
    void reset_view();

signals:
    void zoom_changed(int percent);
    void view_mode_changed(const QString& mode);
    void background_double_clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void set_rotation(int degrees);
    void clamp_pan();
    QSizeF display_size() const;
    void update_cursor();

    QPixmap pixmap_;
    QString message_;
    int rotation_ = 0;
    QString mode_ = QStringLiteral("fit");
    double manual_scale_ = 1.0;
    QPointF pan_;
    std::optional<std::pair<QPointF, QPointF>> drag_;  // press position, pan at the press
    QString background_ = QStringLiteral("light");
    mutable std::optional<std::pair<int, QPixmap>> rotated_cache_;
};

class ViewerThumbnailModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int MAX_ICONS = 64;

    // `records` must outlive the model (the viewer's own list).
    ViewerThumbnailModel(const QList<AssetRecord>& records, QString thumb_dir, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    int cached_icon_count() const { return static_cast<int>(icon_order_.size()); }

private:
    QIcon icon_for(int row) const;

    const QList<AssetRecord>& records_;
    QString thumb_dir_;
    mutable std::list<int> icon_order_;  // least recent first
    mutable std::map<int, std::pair<QIcon, std::list<int>::iterator>> icons_;
};

class ViewerToolbarFrame : public QFrame {
    Q_OBJECT
public:
    using QFrame::QFrame;
signals:
    void maximize_requested();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// The name shown for a record: `name`, else `source_filename`, else "素材 {id}".
QString viewer_record_name(const AssetRecord& record);

}  // namespace qimu
