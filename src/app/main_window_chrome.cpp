/*
 * Draws the visual-search icon as vector strokes and builds the contact dialog that shows a QR
 * image. Both ways of rendering the icon end in the engine's paint(), since pixmap() only prepares
 * a transparent surface for it. The dialog does its work in the constructor: it settles the image
 * path, tries to load the file, and records in its fields whether that worked and at what sizes. A
 * missing image changes what the QR area shows but does not stop the dialog from being built.
 */
#include "app/main_window_chrome.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/logging.h"
#include "library/config.h"

namespace qimu {

// The engine holds no fields of its own, so a fresh instance is a full copy.
QIconEngine* ImageSearchIconEngine::clone() const { return new ImageSearchIconEngine(); }

QString ImageSearchIconEngine::key() const { return QStringLiteral("qimu-image-search"); }

QPixmap ImageSearchIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    QPixmap pixmap(size);
    // A new QPixmap has undefined contents, so it must be cleared before the strokes go on.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
}

void ImageSearchIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) {
    const int side = std::min(rect.width(), rect.height());
    if (side <= 0) {
        return;
    }
    // Centres the square glyph in the rectangle: 48 by 32 gives side 32, an x offset of 8 and a
    // scale of 1.6.
    const QPointF corner(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
    const double scale = side / 20.0;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->translate(corner);
    painter->scale(scale, scale);
    QPen pen(QColor(mode == QIcon::Disabled ? QStringLiteral("#8f959e") : QStringLiteral("#34404d")));
    // The width is in grid units and grows with the painter's scale: at side 40 it is 3.6 pixels.
    pen.setWidthF(1.8);
    pen.setStyle(Qt::SolidLine);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);

    // The frame stays open at its lower right, where the lens overlaps it.
    QPainterPath frame;
    frame.moveTo(3.0, 2.2);
    frame.lineTo(12.0, 2.2);
    frame.quadTo(13.6, 2.2, 13.6, 3.8);
    frame.lineTo(13.6, 9.4);
    // The second stroke starts on the bottom edge and runs clockwise to the point where the first
    // began.
    frame.moveTo(9.5, 13.2);
    frame.lineTo(3.0, 13.2);
    frame.quadTo(1.4, 13.2, 1.4, 11.6);
    frame.lineTo(1.4, 3.8);
    frame.quadTo(1.4, 2.2, 3.0, 2.2);
    painter->drawPath(frame);

    const QPointF landscape[] = {{3.0, 10.9}, {6.2, 7.3}, {9.5, 10.8}};
    painter->drawPolyline(landscape, 3);
    painter->drawEllipse(QPointF(14.2, 14.1), 3.7, 3.7);
    // The handle starts about 3.8 units from the lens centre, just past its 3.7 radius, so the
    // strokes join.
    painter->drawLine(QPointF(16.9, 16.8), QPointF(19.0, 18.9));
    painter->restore();
}

// QIcon takes ownership of the engine.
QIcon visual_search_icon() { return QIcon(new ImageSearchIconEngine()); }

ContactSupportDialog::ContactSupportDialog(QWidget* parent, const QString& qr_file)
    : QDialog(parent), qr_path(qr_file.isEmpty() ? resource_path(CONTACT_QR_RESOURCE) : qr_file) {
    setObjectName(QStringLiteral("contactSupportDialog"));
    setWindowTitle(QStringLiteral("联系开发者"));
    setModal(true);
    setFixedSize(420, 520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(34, 28, 34, 24);
    layout->setSpacing(12);

    title_label = new QLabel(QStringLiteral("联系支持"), this);
    title_label->setObjectName(QStringLiteral("contactSupportTitle"));
    title_label->setAlignment(Qt::AlignCenter);
    title_label->setStyleSheet(QStringLiteral("font-size:20px;font-weight:600;"));
    layout->addWidget(title_label);

    description_label =
        new QLabel(QStringLiteral("使用中遇到问题或有任何建议，欢迎扫码联系开发者，我们会尽快回复。"), this);
    description_label->setObjectName(QStringLiteral("contactSupportDescription"));
    description_label->setAlignment(Qt::AlignCenter);
    description_label->setWordWrap(true);
    layout->addWidget(description_label);

    qr_label = new QLabel(this);
    qr_label->setObjectName(QStringLiteral("contactSupportQr"));
    qr_label->setFixedSize(280, 280);
    qr_label->setAlignment(Qt::AlignCenter);
    qr_label->setStyleSheet(QStringLiteral("background:#ffffff;border-radius:6px;"));
    QImage image;
    if (QFileInfo(qr_path).isFile()) {
        QImageReader reader(qr_path);
        image = reader.read();
    }
    // A path that is not a file and a failed decode both leave the image null; qr_loaded then
    // stays false and both sizes stay invalid.
    if (image.isNull()) {
        get_logger().warning(QStringLiteral("Contact QR code could not be loaded: %1").arg(qr_path));
        qr_label->setText(QStringLiteral("联系二维码暂时无法加载"));
        // This replaces the earlier style sheet whole, so background and radius are repeated.
        qr_label->setStyleSheet(
            QStringLiteral("background:#ffffff;border:1px solid #d8dadd;border-radius:6px;color:#72767d;"));
    } else {
        // Fits the image inside 280 by 280, enlarging small ones too: 600 by 800 becomes 210 by
        // 280.
        const QPixmap scaled =
            QPixmap::fromImage(image).scaled(qr_label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        qr_label->setPixmap(scaled);
        qr_loaded = true;
        qr_source_size = image.size();
        qr_display_size = scaled.size();
    }
    layout->addWidget(qr_label, 0, Qt::AlignHCenter);

    scan_label = new QLabel(QStringLiteral("使用微信扫一扫添加好友"), this);
    scan_label->setObjectName(QStringLiteral("contactSupportScanHint"));
    scan_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(scan_label);

    layout->addStretch(1);
    button_box = new QDialogButtonBox(QDialogButtonBox::Close, this);
    close_button = button_box->button(QDialogButtonBox::Close);
    close_button->setText(QStringLiteral("关闭"));
    // Close has the reject role, so the box emits rejected() when it is clicked.
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(button_box);
}

}  // namespace qimu
