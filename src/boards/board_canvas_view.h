#pragma once

#include <optional>

#include <QColor>
#include <QCursor>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHash>
#include <QImage>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "boards/board_card_item.h"

class QGraphicsProxyWidget;

namespace qimu {

// Eyedropper cursor size: 48 px on screens scaled by 1.5 or more, else 32.
inline constexpr int PIPETTE_CURSOR_SMALL = 32;
inline constexpr int PIPETTE_CURSOR_LARGE = 48;
inline constexpr double CANVAS_ZOOM_STEP = 1.15;
inline constexpr double CANVAS_MIN_ZOOM = 0.1;
inline constexpr double CANVAS_MAX_ZOOM = 4.0;
// Width of a todo row's check zone, from the left edge of its hit region.
inline constexpr double TODO_CHECK_ZONE = 22.0;
inline constexpr double BRUSH_POINT_SPACING = 1.5;
inline const QString CANVAS_SELECTION_COLOR = QStringLiteral("#2F80ED");
// The scene's items in no particular order: Qt's scene index skips its stacking sort for this
// value, which costs more than everything else a walk over thousands of cards does at a repaint.
inline constexpr Qt::SortOrder UNSORTED_ITEMS = Qt::SortOrder(-1);

// The eyedropper cursor drawn for a screen scale, with its size and its hot spot (the pipette's
// tip).
struct PipetteCursor {
    QCursor cursor;
    int size = PIPETTE_CURSOR_SMALL;
    QPoint hotspot;
};
PipetteCursor pipette_cursor_for_scale(double screen_scale);

// The board's scene: draws a dashed frame around every card group that has a selected member.
class BoardGroupScene : public QGraphicsScene {
    Q_OBJECT
public:
    explicit BoardGroupScene(QObject* parent = nullptr);

    // The frames drawn now: each group with a selected member, its members' united bodies grown by
    // 8 on every side. Gathered in one pass over the cards, whatever the number of groups, and
    // kept until the selection or a card changes.
    QList<QRectF> group_frames() const;
    // Called by the cards when their place, size, group or presence in the scene changes.
    void invalidate_group_frames() { frames_valid_ = false; }
    // Forwards to the scene when it is a board scene.
    static void card_changed(QGraphicsScene* scene);
    // A card moved, turned or resized: its place changed, its group and presence did not.
    static void card_moved(QGraphicsScene* scene, const BoardCardItem* card);

    // The united bodies of the cards of `group`, for repainting its frame while members move. One
    // walk over the cards answers every group until the event loop turns; a member that moves
    // meanwhile widens its group's answer by its new body, so the answer may exceed the group but
    // always covers it. Dragging a group of hundreds thus walks the board once per pointer move,
    // not once per member.
    QRectF group_union(const QString& group);

    // Zoomed out, the frames are kept as one image per scale and copied at each repaint; false
    // strokes them at every repaint (the baseline for measuring). On by default.
    static void set_frame_layer_enabled(bool enabled);

private:
    // Every frame stroked once into device pixels. A pan moves it by whole pixels, so it is copied
    // 1:1; the scale, the sub-pixel offset and the frames themselves must match for a reuse.
    struct FrameLayer {
        QImage image;
        QList<QRectF> frames;
        double m11 = 0, m22 = 0, frac_x = -1, frac_y = -1;
        QPointF built_offset;  // the translation the image was drawn with
        QPoint origin;         // the image's top-left in device pixels at that translation
        bool built = false;
    };
    bool draw_frame_layer(QPainter* painter, const QList<QRectF>& frames, const QRectF& rect);
    FrameLayer layer_;
    mutable bool frames_valid_ = false;
    mutable QList<QRectF> frames_;
    QHash<QString, QRectF> unions_;
    bool unions_valid_ = false;
    bool unions_reset_queued_ = false;

protected:
    void drawForeground(QPainter* painter, const QRectF& rect) override;
};

// The board canvas: zoom, panning, the eyedropper, the pointer side of the creation tools, clicks
// into card regions, double clicks and drops of library assets. It changes nothing on the board:
// every gesture that would leaves as a signal for the workspace.
class BoardGraphicsView : public QGraphicsView {
    Q_OBJECT
public:
    explicit BoardGraphicsView(QGraphicsScene* scene, QWidget* parent = nullptr);

    void start_eyedropper();
    // "todo", "arrow", "column", "table", "free_text", "brush_stroke", or empty for none.
    void set_creation_tool(const QString& tool);
    void return_to_basic_operation();
    double scale_value() const;

    QString creation_tool() const { return _creation_tool; }
    bool eyedropper_active() const { return _eyedropper; }
    bool panning() const { return _panning; }
    bool space_held() const { return _space; }
    int pipette_cursor_size() const { return _pipette_cursor_size; }
    QPoint pipette_hotspot() const { return _pipette_hotspot; }

    // The scene point of the last pointer move or release (where the workspace pastes).
    QPointF last_pointer_scene_pos;

signals:
    void scale_changed(double factor);
    void interaction_finished();
    void edit_requested(qimu::BoardCardItem* card);
    void assets_dropped(const QList<qint64>& asset_ids, const QPointF& scene_point);
    void color_picked(const QColor& color);
    void eyedropper_cancelled();
    void card_image_clicked(qimu::BoardCardItem* card, const QVariantMap& descriptor, const QVariantList& context);
    void card_image_open_requested(qimu::BoardCardItem* card, const QVariantMap& descriptor,
                                   const QVariantList& context);
    void series_section_add_requested(qimu::BoardCardItem* card, const QString& section);
    void object_creation_requested(const QVariantMap& payload);
    void creation_tool_cancelled();
    void todo_toggled(qimu::BoardCardItem* card, int row);
    void table_selection_changed(qimu::BoardCardItem* card);
    void inline_edit_requested(qimu::BoardCardItem* card, const QPointF& local_point);
    void canvas_pointer_pressed(QGraphicsItem* item, Qt::MouseButton button);
    void interaction_started();
    void pointer_moved(const QPointF& scene_point);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    // Whether a widget placed on the canvas (an inline editor) holds the keyboard focus.
    bool editor_has_focus() const;
    void apply_pipette_cursor();
    void build_pipette_cursor();
    void clear_drags();
    // The cards under a viewport point, top-most first.
    QList<BoardCardItem*> cards_at(QPoint viewport_point) const;
    bool press_in_basic_operation(QMouseEvent* event);
    std::optional<QColor> pick_color(QPoint viewport_point);

    QString _creation_tool;
    bool _eyedropper = false;
    std::optional<QPointF> _draw_start;
    QList<QPointF> _brush_points;
    bool _panning = false;
    QPoint _pan_origin;
    bool _space = false;
    struct TableDrag {
        BoardCardItem* card = nullptr;
        BoardCardItem::TableCell anchor;
    };
    std::optional<TableDrag> _table_drag;
    std::optional<QCursor> _pipette_cursor;
    int _pipette_cursor_size = 0;
    QPoint _pipette_hotspot;
    bool frame_repaint_pending_ = false;
};

// The one-line editor placed over a column's title on the canvas.
class CanvasLineEditor : public QLineEdit {
    Q_OBJECT
public:
    explicit CanvasLineEditor(const QString& text = {}, QWidget* parent = nullptr);

    // Commits the text once; later calls do nothing.
    void finish();
    bool finished() const { return _finished; }
    // Takes back an end that committed nothing (an empty Backspace), for an owner that keeps the
    // editor open after it: a later focus loss or finish() then commits again.
    void resume() {
        if (!_committed) _finished = false;
    }
    // Set by the owner once the editor is placed and focused; until then losing focus commits nothing.
    bool _focus_commit_armed = false;

signals:
    void committed(const QString& text);
    void enter_pressed(const QString& text);
    void empty_backspace();
    void cancelled();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool _finished = false;
    bool _committed = false;
};

// The multi-line editor placed over a free-text card.
class CanvasTextEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    static inline const QString DEFAULT_STYLE =
        QStringLiteral("QPlainTextEdit{background:rgba(255,255,255,220);border:1px dashed #2F80ED;padding:2px;}");

    explicit CanvasTextEditor(const QString& text = {}, QWidget* parent = nullptr);

    void finish();
    bool finished() const { return _finished; }
    bool _focus_commit_armed = false;

signals:
    void committed(const QString& text);
    void cancelled();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool _finished = false;
};

}  // namespace qimu
