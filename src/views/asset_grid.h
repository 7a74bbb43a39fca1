#pragma once

#include <memory>
#include <optional>

#include <QAbstractScrollArea>
#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include "views/asset_grid_rules.h"

class QMimeData;
class QRubberBand;

namespace qimu {

class PreviewLoader;

// One asset of the card grid: its image box and four lines of text.
class AssetCard : public QFrame {
    Q_OBJECT
public:
    AssetCard(const AssetRecord& record, const QPixmap& pixmap, QWidget* parent = nullptr);

    const AssetRecord& record() const { return record_; }
    qint64 asset_id() const;
    void update_record(const AssetRecord& record);
    void resize_card(int width);
    void set_preview_pixmap(const QPixmap& pixmap, int width);
    void set_selected(bool selected);
    bool is_selected() const { return selected_; }
    QPixmap preview_pixmap() const { return pixmap_; }

    QLabel* image_label() const { return image_; }
    QLabel* code_label() const { return code_; }
    QLabel* name_label() const { return name_; }
    QLabel* meta_label() const { return meta_; }
    QLabel* status_label() const { return status_; }

    // The preview this card waits for or shows (the grid matches decoded images to cards by it).
    PreviewKey preview_key;
    int display_index = -1;

    // Texts of a card for a record.
    static QString code_text(const AssetRecord& record);
    static QString name_text(const AssetRecord& record);
    static QString meta_text(const AssetRecord& record);
    static QString rating_text(const AssetRecord& record);
    static QString status_text(const AssetRecord& record);
    // The card's fixed height at a drawn width.
    static int card_height_for(int width);

signals:
    void clicked(qint64 asset_id, Qt::KeyboardModifiers modifiers);
    void opened(qint64 asset_id);
    void drag_requested(qint64 asset_id);
    void context_requested(qint64 asset_id, const QPoint& global_pos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void show_pixmap();

    AssetRecord record_;
    QPixmap pixmap_;
    QLabel* image_;
    QLabel* code_;
    QLabel* name_;
    QLabel* meta_;
    QLabel* status_;
    QPoint press_pos_;
    Qt::KeyboardModifiers press_modifiers_;
    bool drag_started_ = false;
    bool selected_ = false;
    int width_ = 0;
};

// The library's card view. All cards have one size, so positions are computed and only the cards
// near the viewport exist as widgets; previews are decoded on the thread pool, visible cards first.
// The grid scrolls itself: a widget as tall as 100,000 cards would pass Qt's widget size limit.
// Positions are content coordinates (the top of the first row is GRID_TOP_MARGIN, unscrolled);
// on screen a card sits at its content rectangle moved up by the vertical scroll value.
class AssetGrid : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit AssetGrid(const QString& thumb_dir = {}, QWidget* parent = nullptr);
    ~AssetGrid() override;

    // `ids`, when given, are the records' ids in the same order: the index is then built from
    // them without reading each record.
    void set_records(const QList<AssetRecord>& records, const QList<qint64>& ids = {});
    void set_card_width(const QVariant& width);
    void set_writable(bool writable);
    bool writable() const { return writable_; }
    void set_import_target_name(const QString& name);
    bool update_record(const AssetRecord& record);
    QList<qint64> selected_ids() const { return selected_; }
    void set_selected_ids(const QList<qint64>& ids, bool emit_signal = false);
    void select_all();
    void clear_selection();
    void relayout();

    // The thumbnail lookup of the library (default: an existing thumbnail, else the image).
    void set_thumbnail_resolver(ThumbnailResolver resolver);

    // Cards by asset id: the card of an asset, made now when it is off screen (ensure_visible
    // brings it into view); nullptr when not shown.
    AssetCard* card_for_asset(qint64 asset_id);
    // Scrolls the least distance that shows the card of an asset, with a small margin.
    void ensure_visible(qint64 asset_id);
    // The rectangle that the card of an asset takes, in content coordinates (not moved by the
    // scroll value), whether the card exists or not.
    QRect card_rect(qint64 asset_id) const;
    // The height of all rows with their margins; the scroll bar covers what the viewport does not.
    int content_height() const;
    // The cards that exist now, in display order.
    QList<AssetCard*> cards() const;
    int record_count() const { return static_cast<int>(records_.size()); }
    // The display index of an asset, or -1. The id index of a new record list is built in short
    // steps while the event loop is idle; an id not found in the part done so far finishes it.
    qsizetype asset_index(qint64 asset_id) const;
    bool id_index_complete() const { return index_built_ == records_.size(); }

    int columns() const { return layout_.columns; }
    int card_width() const { return layout_.card_width; }
    int slider_width() const { return slider_width_; }
    const AssetGridLayout& grid_layout() const { return layout_; }
    AssetPreviewCache& preview_cache() { return cache_; }
    PreviewLoader* preview_loader() const { return loader_; }
    QLabel* drop_overlay() const { return overlay_; }
    QTimer* relayout_timer() { return &relayout_timer_; }
    // The cache holds at least this many screens of cards (the viewport plus its overscan).
    static constexpr int PREVIEW_CACHE_SCREENS = 3;

signals:
    void selection_changed(const QList<qint64>& asset_ids);
    void asset_opened(qint64 asset_id);
    void context_menu_requested(const QList<qint64>& asset_ids, qint64 asset_id, const QPoint& global_pos);
    void external_import_requested(const QStringList& paths);

protected:
    // Runs a drag of the assets; a test can replace the blocking QDrag.
    virtual void exec_drag(std::unique_ptr<QMimeData> mime, const QPixmap& pixmap);

    // Mouse, drag and resize events arrive here from the viewport, in viewport coordinates.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void on_card_clicked(AssetCard* card, Qt::KeyboardModifiers modifiers);
    void on_card_context(AssetCard* card, const QPoint& global_pos);
    void on_card_drag(AssetCard* card);
    void on_preview_loaded(const PreviewKey& key, const QImage& image);
    void apply_selection(const QList<qint64>& ids, bool emit_signal);
    void update_visible_cards(bool refresh_previews = false);
    void update_scroll_bar();
    void update_band();
    int scroll_offset() const;
    QRect visible_area() const;
    QRect rect_for_index(int index) const;
    AssetCard* materialize(int index);
    void release_card(int index);
    void request_preview(AssetCard* card);
    void show_overlay();
    void place_overlay();
    bool accepts_file_drag(const QMimeData* mime) const;
    // Indexes the ids of the records before `end`.
    void extend_id_index(qsizetype end) const;
    void finish_id_index() const { extend_id_index(records_.size()); }
    void index_idle_step();
    qint64 id_at(int index) const;

    QList<AssetRecord> records_;
    // Ids in display order and the id → index hash, complete up to index_built_.
    mutable QList<qint64> ids_;
    mutable QHash<qint64, qsizetype> index_by_id_;
    mutable qsizetype index_built_ = 0;
    bool ids_given_ = false;  // ids_ holds every record's id from the start
    QTimer index_timer_;
    QHash<int, AssetCard*> live_;
    QList<AssetCard*> spare_;
    QList<qint64> selected_;
    QSet<qint64> selected_set_;
    std::optional<int> anchor_;
    int slider_width_ = ASSET_CARD_WIDTH_DEFAULT;
    AssetGridLayout layout_;
    int card_height_ = 0;
    AssetPreviewCache cache_;
    QString thumb_dir_;
    bool writable_ = true;
    QRubberBand* band_ = nullptr;
    QPoint band_origin_;     // content coordinates
    QPoint band_last_pos_;   // viewport coordinates of the last mouse move
    bool band_active_ = false;
    bool band_pressed_ = false;
    QLabel* overlay_ = nullptr;
    QString import_target_name_;
    QTimer relayout_timer_;
    bool laid_out_while_hidden_ = true;
    PreviewLoader* loader_ = nullptr;
};

}  // namespace qimu
