#pragma once

#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

class QGraphicsItem;
class QGraphicsScene;
class QGraphicsView;

namespace qimu {

inline constexpr int MINIMAP_WIDTH = 190;
inline constexpr int MINIMAP_HEIGHT = 125;
inline constexpr int MINIMAP_MARGIN = 5;
// Scene units around the cards that the map shows.
inline constexpr double MINIMAP_SOURCE_MARGIN = 50.0;

// The small overview of the whole board in the canvas's lower right corner: where the cards lie
// and which part the view shows; a press centres the view there. Everything is computed afresh
// at each paint and press.
class BoardMiniMap : public QWidget {
    Q_OBJECT
public:
    explicit BoardMiniMap(QWidget* parent = nullptr);

    void bind(QGraphicsScene* scene, QGraphicsView* view);
    // The bounding rectangle of the scene's items grown by 50 on every side.
    QRectF source_rect() const;
    static QRectF source_of(const QList<QGraphicsItem*>& items);

    QPointer<QGraphicsScene> scene_ref;
    QPointer<QGraphicsView> view_ref;

signals:
    void jumped(const QPointF& scene_point);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace qimu
