#pragma once

#include <functional>
#include <optional>

#include <QHash>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "pattern_sheets/pattern_sheet_models.h"

class QMimeData;

namespace qimu {

// Lower-case file extensions of pictures the sheets take from files, drops and the clipboard.
inline const QStringList IMAGE_FILE_SUFFIXES = {QStringLiteral(".bmp"), QStringLiteral(".jpg"), QStringLiteral(".png"),
                                                QStringLiteral(".jpeg"), QStringLiteral(".webp")};
inline const QString PATTERN_IMAGE_MIME_TYPE = QStringLiteral("application/x-qimu-pattern-image");

// Whether the file name ends in one of IMAGE_FILE_SUFFIXES, in any letter case.
bool has_image_file_suffix(const QString& path);
// The local picture files among the URLs of drag or clipboard data, in their order.
QStringList local_image_files(const QMimeData* data);

// Gives the images, in list order, the first arrangement in the image cell: one, two and three
// pictures have fixed slots, more share a grid; each takes the largest box of its own proportions.
void auto_layout_images(QList<PatternSheetImage>& images, double canvas_aspect);

// Maps a sheet-relative asset path to a file; may throw for a path it refuses.
using PatternSheetAssetResolver = std::function<QString(const QString& asset_path)>;

// Edits the placements of the product pictures inside the image cell of a sheet. Boxes are kept
// in fractions of the widget, which the editor lays exactly over the printed cell.
class ProductImageCanvas : public QWidget {
    Q_OBJECT
public:
    static constexpr int HANDLE_SIZE = 8;

    explicit ProductImageCanvas(PatternSheetAssetResolver resolver = {}, bool read_only = false,
                                QWidget* parent = nullptr);

    bool read_only() const { return read_only_; }
    void set_read_only(bool flag);

    const QList<PatternSheetImage>& images() const { return images_; }
    const QString& selected_id() const { return selected_id_; }
    bool manual_layout() const { return manual_layout_; }
    double canvas_aspect() const;

    void set_images(const QList<PatternSheetImage>& images);
    QList<PatternSheetImage> snapshot() const;
    void append_images(const QList<PatternSheetImage>& items, bool relayout = true);
    std::optional<PatternSheetImage> selected_image() const;
    // Selects an image by id without editing it; false when the id is not on the canvas.
    bool select_image(const QString& image_id);
    // Replaces the box of one image as a caller arranged it (the page centring a dropped picture);
    // emits `changed` once.
    bool place_image(const QString& image_id, double x, double y);

    bool duplicate_selected();
    bool delete_selected();
    bool move_selected(double dx, double dy);
    bool scale_selected(double factor);
    bool set_layer(const QString& action);
    bool fit_selected();
    bool restore_ratio();
    bool rotate_selected();
    void recover_all();

    // The screen rectangle of an image's box at the current size.
    QRectF image_rect(const PatternSheetImage& image) const;
    // How many pictures were decoded since construction (a missing file counts as one attempt).
    int decode_count() const { return decode_count_; }
    // Pictures drawn without the size cache (the reference the benchmark compares against).
    void set_draw_cache_enabled(bool enabled);

signals:
    void changed();
    void paste_requested();
    void files_dropped(const QStringList& paths, QPointF point);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    enum class DragMode { None, Move, Resize };
    enum class Corner { None, TopLeft, TopRight, BottomLeft, BottomRight };

    // The picture as loaded (upright, turned by the rotation), shrunk to what the canvas can show.
    struct Picture {
        QImage source;      // null for a missing or unreadable file
        QPixmap drawn;      // `source` scaled to the box size it was last drawn at
        QSize drawn_size;   // that box size in device pixels
        QSize decoded_for;  // the canvas size `source` was decoded for
    };

    PatternSheetImage* selected();
    int index_of(const QString& image_id) const;
    QList<int> paint_order() const;
    double normalized_ratio(const PatternSheetImage& image) const;
    Picture& picture(const PatternSheetImage& image);
    void draw_picture(QPainter& painter, const PatternSheetImage& image);
    int hit(const QPointF& point) const;
    Corner corner(const PatternSheetImage& image, const QPointF& point) const;
    void clear_cache();
    void copy_selected() const;
    void finish_edit();

    PatternSheetAssetResolver resolver_;
    bool read_only_ = false;
    QList<PatternSheetImage> images_;
    QString selected_id_;
    QHash<QString, Picture> cache_;
    bool manual_layout_ = false;
    bool draw_cache_enabled_ = true;
    int decode_count_ = 0;

    DragMode drag_mode_ = DragMode::None;
    QPointF press_pos_;
    QRectF press_rect_;
    Corner grabbed_ = Corner::None;
};

}  // namespace qimu
