/*
 * Provides three widgets for editing a board item's properties: an editable font picker, a tick
 * box and a clickable image preview. The first two let Qt paint the styled control, then draw the
 * arrow or tick over it. The picker reports a chosen or typed family through one signal, while the
 * preview keeps the full image and rebuilds a fitted pixmap whenever its source or size changes.
 */
#include "boards/board_property_widgets.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>

#include "boards/card_kinds.h"

namespace qimu {

BoardFontComboBox::BoardFontComboBox(const QString& family, QWidget* parent) : QFontComboBox(parent) {
    setObjectName(QStringLiteral("boardFreeTextFont"));
    setEditable(true);
    // Typed text is reported but does not become a new entry in the font list.
    setInsertPolicy(QComboBox::NoInsert);
    setMinimumWidth(0);
    // Ignored drops the width hint, so long font names cannot force the surrounding layout wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setStyleSheet(
        QStringLiteral("QFontComboBox{padding-right:27px;}QFontComboBox::drop-down{width:25px;"
                       "border-left:1px solid #D9DCE1;background:#F7F8FA;}"));
    const QString requested = family.isEmpty() ? preferred_free_text_font() : family;
    // This must run before the setText below, because selecting a font rewrites the edit text and
    // may put a substitute family there.
    setCurrentFont(QFont(requested));
    // The field names the stored family even when this system lacks it.
    lineEdit()->setText(requested);
    connect(this, &QComboBox::activated, this, [this](int index) {
        const QString picked = itemText(index);
        if (picked.isEmpty()) return;
        lineEdit()->setText(picked);
        emit family_committed(picked);
    });
    // Covers names typed by hand, on Enter or loss of focus. Blank input emits nothing. The text
    // is not compared with the last commit, so receivers can get the same family more than once.
    connect(lineEdit(), &QLineEdit::editingFinished, this, [this] {
        const QString typed = lineEdit()->text().trimmed();
        if (!typed.isEmpty()) emit family_committed(typed);
    });
    initialising_ = false;
}

void BoardFontComboBox::paintEvent(QPaintEvent* event) {
    QFontComboBox::paintEvent(event);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    QRect arrow = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
    // The fallback strip matches the 25px drop-down width in the stylesheet; keep the two in step.
    if (!arrow.isValid() || arrow.isEmpty()) arrow = QRect(width() - 25, 0, 25, height());
    const QPointF c = QRectF(arrow).center();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x4F, 0x56, 0x60));
    QPainterPath path(QPointF(c.x() - 5, c.y() - 2));
    path.lineTo(c.x() + 5, c.y() - 2);
    path.lineTo(c.x(), c.y() + 4);
    path.closeSubpath();
    painter.drawPath(path);
}

BoardPropertyCheckBox::BoardPropertyCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setProperty("boardPropertyCheck", true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral(
        "QCheckBox{spacing:7px;padding:1px;}QCheckBox::indicator{width:16px;height:16px;border:1px solid #666D76;"
        "border-radius:3px;background:#FFFFFF;}QCheckBox::indicator:hover{border-color:#2F80ED;background:#F4F8FF;}"
        "QCheckBox::indicator:checked{border-color:#2F80ED;background:#FFFFFF;}"));
}

void BoardPropertyCheckBox::paintEvent(QPaintEvent* event) {
    QCheckBox::paintEvent(event);
    // Unchecked and partially checked boxes get no tick.
    if (checkState() != Qt::Checked) return;
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor(0x24, 0x69, 0xC7), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // Offsets are taken from the indicator's edges. An 18 by 18 box at the origin gives a stroke
    // from (3.5, 9) down to (7, 14.5) and up to (15, 3.5).
    QPainterPath tick(QPointF(box.left() + 3.5, box.center().y()));
    tick.lineTo(box.left() + 7.0, box.bottom() - 3.5);
    tick.lineTo(box.right() - 3.0, box.top() + 3.5);
    painter.drawPath(tick);
}

ClickableImagePreview::ClickableImagePreview(const QImage& image, QWidget* parent) : QLabel(parent), _source(image) {
    setObjectName(QStringLiteral("boardPropertyImagePreview"));
    setAlignment(Qt::AlignCenter);
    setMinimumHeight(150);
    setMaximumHeight(180);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("background:#F7F7F7;border:1px solid #D8D8D8;border-radius:6px;"));
    refresh();
}

void ClickableImagePreview::set_source(const QImage& image) {
    _source = image;
    refresh();
}

void ClickableImagePreview::refresh() {
    if (_source.isNull()) {
        setPixmap(QPixmap());
        setText(QStringLiteral("图片不可用"));
        return;
    }
    // Leaves 12px around the picture and keeps both sides at least 1. A 300 by 180 label gives a
    // 220 by 168 box, so a 1000 by 500 image becomes 220 by 110. Smaller images are enlarged to
    // fit.
    const QSize box(std::min(220, std::max(1, width() - 12)), std::min(180, std::max(1, height() - 12)));
    setPixmap(QPixmap::fromImage(_source.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void ClickableImagePreview::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // Scaling restarts from _source, so repeated resizing does not degrade the picture.
    refresh();
}

void ClickableImagePreview::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Emitted even when the source is null, so receivers cannot assume there is an image.
        emit clicked();
        event->accept();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

}  // namespace qimu
