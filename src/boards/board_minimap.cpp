#include "boards/board_minimap.h"

#include <algorithm>

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QPainter>

#include "boards/board_canvas_view.h"
#include "boards/board_card_item.h"

namespace qimu {

BoardMiniMap::BoardMiniMap(QWidget* parent) : QWidget(parent) {
    setFixedSize(MINIMAP_WIDTH, MINIMAP_HEIGHT);
    // Every pixel is painted: a repaint of the map must not repaint the canvas beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setToolTip(QStringLiteral("缩略导航图：点击跳转"));
}

void BoardMiniMap::bind(QGraphicsScene* scene, QGraphicsView* view) {
    scene_ref = scene;
    view_ref = view;
    update();
}

QRectF BoardMiniMap::source_rect() const {
    return source_of(scene_ref ? scene_ref->items(UNSORTED_ITEMS) : QList<QGraphicsItem*>());
}

// What QGraphicsScene::itemsBoundingRect gives, without the stacking sort it asks the index for.
QRectF BoardMiniMap::source_of(const QList<QGraphicsItem*>& items) {
    QRectF bounds;
    for (const QGraphicsItem* item : items) bounds |= item->sceneBoundingRect();
    const double m = MINIMAP_SOURCE_MARGIN;
    return bounds.adjusted(-m, -m, m, m);
}

void BoardMiniMap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0xF5, 0xF6, 0xF8));
    painter.setPen(QColor(0xDF, 0xE2, 0xE7));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (!scene_ref) return;

    const QList<QGraphicsItem*> items = scene_ref->items(UNSORTED_ITEMS);
    const QRectF source = source_of(items);
    QTransform map;
    map.translate(MINIMAP_MARGIN, MINIMAP_MARGIN);
    map.scale((width() - 2 * MINIMAP_MARGIN) / std::max(1.0, source.width()),
              (height() - 2 * MINIMAP_MARGIN) / std::max(1.0, source.height()));
    map.translate(-source.left(), -source.top());
    painter.setTransform(map);

    // Cards are filled on whole pixels of the map: thousands of antialiased sub-pixel rectangles
    // cost many times the rest of the paint, and the map shows nothing finer than a pixel.
    painter.save();
    painter.resetTransform();
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QColor fill(0xC7, 0xB7, 0x9D);
    for (QGraphicsItem* item : items) {
        if (const auto* card = dynamic_cast<const BoardCardItem*>(item)) {
            const QRectF mapped = map.mapRect(card->scene_body_rect());
            QRect pixels(QPoint(qRound(mapped.left()), qRound(mapped.top())),
                         QPoint(qRound(mapped.right()) - 1, qRound(mapped.bottom()) - 1));
            if (pixels.width() < 1) pixels.setWidth(1);
            if (pixels.height() < 1) pixels.setHeight(1);
            painter.fillRect(pixels, fill);
        }
    }
    painter.restore();
    if (view_ref) {
        const QRectF visible = view_ref->mapToScene(view_ref->viewport()->rect()).boundingRect();
        QPen pen{QColor(0x3A, 0x9B, 0xFF)};
        pen.setWidthF(std::max(1.0, source.width() / 500.0));
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(visible);
    }
}

void BoardMiniMap::mousePressEvent(QMouseEvent* event) {
    if (!scene_ref || !view_ref) return;
    const QRectF source = source_rect();
    const QPointF at = event->position();
    // The whole widget, margins included, spreads over the source rectangle.
    const QPointF point(source.left() + at.x() / MINIMAP_WIDTH * source.width(),
                        source.top() + at.y() / MINIMAP_HEIGHT * source.height());
    view_ref->centerOn(point);
    emit jumped(point);
    update();
}

}  // namespace qimu
