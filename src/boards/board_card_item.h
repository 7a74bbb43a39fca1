#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <QFont>
#include <QGraphicsRectItem>
#include <QHash>
#include <QList>
#include <QPainterPath>
#include <QPair>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QTextDocument>
#include <QVariantList>
#include <QVariantMap>

namespace qimu {

class BoardPictureCache;

// Asset id → the library record (with `image_path` and `name`), or nothing when unknown.
using BoardAssetResolver = std::function<std::optional<QVariantMap>(qint64 asset_id)>;
// Attachment name → absolute path inside the attachment folder, or an empty text when the name is
// unsafe or the file is missing.
using BoardAttachmentResolver = std::function<QString(const QString& name)>;

// One card on the board canvas: a rectangle item that owns a deep copy of the card record, draws
// it and handles resizing and the arrow handles itself. Moving and selecting are Qt's own. It
// sends nothing: the view and the workspace read back what it learnt (its record, the regions of
// its last paint, the selected table cells).
//
// Pictures come from the shared picture cache at the size shown on the device; layouts are kept
// per record revision and width. Every edit of the record goes through update_record (or
// replace_record), which drops the kept layouts and repaints.
class BoardCardItem : public QGraphicsRectItem {
public:
    static constexpr double PAINT_MARGIN = 6.0;
    static constexpr double STROKE_PAINT_MARGIN = 36.0;
    static constexpr double SCENE_UPDATE_MARGIN = 12.0;

    explicit BoardCardItem(QVariantMap record, BoardAssetResolver resolver = {},
                           BoardAttachmentResolver attachment_resolver = {}, QGraphicsItem* parent = nullptr);
    ~BoardCardItem() override;

    // ----- record --------------------------------------------------------------------------
    const QVariantMap& record() const { return record_; }
    void update_record(const std::function<void(QVariantMap&)>& edit);
    void replace_record(const QVariantMap& record);
    // Drops the kept layouts; the next paint recomputes them.
    void invalidate_layouts();
    QString item_id() const;
    QString item_type() const;
    QVariantMap sync_record();

    BoardAssetResolver resolver;
    BoardAttachmentResolver attachment_resolver;

    // ----- geometry ------------------------------------------------------------------------
    QRectF scene_body_rect() const;
    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void setRect(qreal x, qreal y, qreal width, qreal height);
    void setRect(const QRectF& rect) { setRect(rect.x(), rect.y(), rect.width(), rect.height()); }
    void set_locked(bool locked);
    bool is_locked() const;

    struct ArrowGeometry {
        QPointF start;
        QPointF end;
        QPointF middle;  // the control point when curved, else the midpoint
        bool curved = false;
    };
    ArrowGeometry arrow_geometry() const;
    QPainterPath arrow_path() const;
    double _arrow_handle_radius() const;
    QPointF _expand_arrow_rect(QPointF point);

    // ----- layouts -------------------------------------------------------------------------
    std::unique_ptr<QTextDocument> free_text_document(std::optional<double> width = std::nullopt) const;
    static double _wrapped_text_height(const QString& text, const QFont& font, double width);
    static int _wrapped_line_count(const QVariant& value, int characters = 27);

    struct ColorRow {
        QString field;
        QString value;
        QRectF label_rect;
        QRectF value_rect;
    };
    struct ColorLayout {
        QString title;
        QFont title_font;
        QRectF title_rect;
        QFont label_font;
        QFont value_font;
        QList<ColorRow> rows;
        int required_height = 0;
    };
    ColorLayout color_content_layout(std::optional<double> width = std::nullopt) const;
    int color_required_height(std::optional<double> width = std::nullopt) const;
    int series_required_height(std::optional<double> width = std::nullopt) const;

    using TableCell = QPair<int, int>;  // (row, column)
    QPair<QList<double>, QList<double>> _table_cell_geometry() const;
    std::optional<TableCell> table_cell_at(QPointF point) const;
    void select_table_range(TableCell start, TableCell end, bool toggle = false);
    QSet<TableCell> _table_selected_cells;

    // ----- pictures ------------------------------------------------------------------------
    struct ImageEntry {
        QVariantMap descriptor;
        QVariantList context;
    };
    QList<ImageEntry> _image_descriptor_entries(const QString& kind) const;
    QVariantList _image_descriptors(const QString& kind) const;
    QList<ImageEntry> _series_section_entries(const QString& section) const;
    QString _descriptor_path(const QVariant& descriptor) const;
    QString _main_image_path();
    std::optional<ImageEntry> image_descriptor_at(QPointF point) const;
    std::optional<QColor> color_at_scene(QPointF scene_point);

    // ----- painting ------------------------------------------------------------------------
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
    QPair<QColor, QColor> _palette() const;
    // Text colour of a framed card on `fill`: the configured colour when valid (unless
    // `lightness_only`), else white on dark fills and near-black on light ones.
    QColor framed_text_color(const QColor& fill, bool lightness_only = false) const;

    struct GalleryRegion {
        QRectF rect;
        QVariantMap descriptor;
        QVariantList context;
    };
    // Left by the last paint.
    QList<GalleryRegion> _gallery_hit_regions;
    QList<QPair<QRectF, int>> _todo_hit_regions;
    QList<QPair<QRectF, QString>> _series_add_regions;
    QRectF _column_title_region;
    // Set by the workspace on a column while a card is dragged over it.
    bool _drop_active = false;
    double _drop_indicator_y = 62;
    // Set by the workspace on a free text while its canvas editor shows the text over it.
    bool _text_under_editor = false;

    // The straightforward path: every picture read and scaled at each paint, layouts computed at
    // each paint. Kept as the reference the fast path is measured and checked against.
    // New items take the mode in force; apply_painting_mode() moves an existing one over.
    static void set_naive_painting(bool naive);
    void apply_painting_mode();
    static bool naive_painting();
    // Cards small on a view's raster device are kept as device pixels between paints that only
    // move them (board_card_device_cache.cpp). On by default; the bench turns it off to measure
    // against painting every card at every frame. Turned off, pixels already kept stay until
    // their card is painted again.
    static void set_device_cache_enabled(bool enabled);
    // Device-pixel bytes all cards hold.
    static qint64 device_cache_bytes();
    struct DeviceCache;  // board_card_item_p.h
    // The cache pictures come from (default: BoardPictureCache::shared()).
    static void set_picture_cache(BoardPictureCache* cache);
    static BoardPictureCache* picture_cache();

    static void _draw_arrow_head(QPainter* painter, QPointF tip, double angle_radians, double line_width);

    // ----- editable PPTX export (board_card_pptx_layout.cpp) ---------------------------------
    // The pieces the card paints, as shape, text and picture parts in card-local coordinates;
    // empty for the kinds the exporter draws itself.
    QVariantList editable_pptx_layout() const;
    static QVariantList _pptx_rect(const QRectF& rect);
    // "#AARRGGBB", alpha first.
    static QString _pptx_color(const QColor& color);
    // sync_record() with the export keys: centre, rotation, unrotated corner, scene bounds, the
    // main picture, the pictures of the card's lists and the layout.
    QVariantMap editable_pptx_record();

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
    void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    struct Layouts;
    struct PictureDraw;

    void apply_flags();
    QRectF group_union_rect(const QRectF* own_body) const;
    void repaint_scene_areas(const QRectF& before_bounds, const QRectF& before_group);
    bool in_resize_handle(QPointF local) const;
    bool is_stroke_kind() const;

    // Painting steps. paint() draws through the device cache when it can, else paint_card().
    void paint_card(QPainter* painter);
    bool paint_cached(QPainter* painter);
    void drop_device_cache();
    void _paint_text(QPainter* painter, const QRectF& rect, const QString& kind);
    double _paint_gallery(QPainter* painter, const QRectF& rect, const QString& kind);
    void _paint_image(QPainter* painter, const QRectF& rect);
    void _paint_series_plan(QPainter* painter, const QRectF& rect);
    void _paint_special(QPainter* painter, const QString& kind);
    void _paint_selection(QPainter* painter);
    void paint_arrow(QPainter* painter);
    void paint_brush(QPainter* painter);
    void paint_free_text(QPainter* painter);
    void paint_drawn_background(QPainter* painter);
    void paint_todo(QPainter* painter);
    void paint_column(QPainter* painter);
    void paint_table(QPainter* painter);
    // Draws the picture of `path` fitted into `cell`, centred; returns the hit rectangle (the
    // picture's area, or the whole cell when it cannot be shown) and whether it is unavailable.
    PictureDraw draw_picture(QPainter* painter, const QString& path, const QRectF& cell);
    // The paths painting draws from: the resolvers' answers remembered for the picture cache's
    // file-check window (resolving reads the file system) and until the record changes.
    QString painted_main_image_path();
    QString painted_descriptor_path(const QVariantMap& descriptor);
    QString resolve_main_image_path();
    QString resolve_descriptor_path(const QVariantMap& descriptor);
    void watch_path(const QString& path);

    QVariantMap record_;
    // The geometry the record held when sync_record last found it up to date; unset after any
    // edit of the record. A card left alone then syncs without looking up its keys.
    std::optional<std::array<double, 7>> synced_geometry_;
    std::unique_ptr<Layouts> layouts_;
    bool resizing_ = false;
    QPointF resize_origin_;
    QRectF resize_start_rect_;
    QString dragged_handle_;
    QRectF bounds_before_move_;
    QRectF group_before_move_;
    QSet<QString> watched_paths_;
    // Bumped by every change of the record: a paint that saw it move is not kept.
    quint64 record_revision_ = 0;
    std::unique_ptr<DeviceCache> device_cache_;
};

}  // namespace qimu
