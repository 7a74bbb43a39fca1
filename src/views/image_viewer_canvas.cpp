/*
 * Shows one decoded picture in a widget that can fit, zoom, pan and rotate it, alongside a pool
 * task that decodes files, a lazily filled thumbnail model and a toolbar frame. The task loads and
 * converts an image off the GUI thread and reports through its signals object, whose receiver
 * turns the result into a pixmap. The canvas stores no target rectangle: painting, hit testing and
 * panning derive it from the pixmap size, rotation_, mode_, manual_scale_ and pan_. Methods that
 * change the view therefore finish by announcing the zoom, refreshing the cursor and requesting a
 * repaint, after the pan has been reset or clamped.
 */
#include "views/image_viewer_canvas.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QSysInfo>
#include <QTransform>
#include <QWheelEvent>

#include "core/text.h"
#include "library/image_decoding.h"
#include "library/library_repository.h"

namespace qimu {

namespace {
const QColor LIGHT_BACKGROUND(0xec, 0xef, 0xf3);
const QColor CHECKER_LIGHT(0xff, 0xff, 0xff);
const QColor CHECKER_DARK(0xe9, 0xeb, 0xef);
const QColor MESSAGE_COLOR(0xc8, 0xcb, 0xd2);
constexpr int CHECKER_CELL = 18;
// Total for both sides: a fitted picture is centred, so it keeps at least 14 pixels free at each
// edge.
constexpr int FIT_MARGIN = 28;
}  // namespace

QString viewer_record_name(const AssetRecord& record) {
    const QString name = record.value(QStringLiteral("name")).toString();
    if (!name.isEmpty()) return name;
    const QString source = record.value(QStringLiteral("source_filename")).toString();
    if (!source.isEmpty()) return source;
    return QStringLiteral("素材 ") + record.value(QStringLiteral("id")).toString();
}

// ---- load task ----

QImage viewer_display_image(QImage image) {
    // Other formats pass through untouched, so the word arithmetic below can rely on four bytes
    // per pixel in R, G, B, A order.
    if (image.format() != QImage::Format_RGBA8888 || image.isNull()) return image;
    const bool little_endian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
    const int width = image.width();
    for (int y = 0; y < image.height(); ++y) {
        // RGBA8888 keeps alpha in the fourth byte of each pixel: the top byte of a little-endian
        // word, the bottom one of a big-endian word.
        const auto* pixels = reinterpret_cast<const quint32*>(image.constScanLine(y));
        // ANDing a row leaves the alpha byte at 0xff only if each pixel in it is opaque; a single
        // alpha of 0xfe clears a bit. All rows are checked before the second loop writes anything,
        // so a translucent image goes back unmodified.
        quint32 all = 0xffffffffu;
        for (int x = 0; x < width; ++x) all &= pixels[x];
        if ((little_endian ? all >> 24 : all & 0xffu) != 0xffu) return image;
    }
    // Rearranged by hand rather than with convertTo: the codec's images wrap the decoder's own
    // buffer, which Qt will not convert in place, and a second full-size buffer is what this
    // avoids. bits() does not copy an image that is not shared.
    for (int y = 0; y < image.height(); ++y) {
        auto* pixels = reinterpret_cast<quint32*>(image.scanLine(y));
        if (little_endian) {
            for (int x = 0; x < width; ++x) {
                const quint32 p = pixels[x];  // A B G R, high to low
                // Swaps red and blue, keeps green and forces the top byte: 0xff332211 (red 0x11,
                // green 0x22, blue 0x33) becomes 0xff112233.
                pixels[x] = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
            }
        } else {
            // The colours are already in order here, only one byte too high: 0x112233ff becomes
            // 0xff112233.
            for (int x = 0; x < width; ++x) pixels[x] = 0xff000000u | (pixels[x] >> 8);  // R G B A
        }
    }
    // Changes the label, not the pixels, so it has to follow the rewriting above. Both formats use
    // 32 bits per pixel, which this call requires.
    image.reinterpretAsFormat(QImage::Format_RGB32);
    return image;
}

QImage viewer_original_image(const QImage& image) {
    // An RGBA8888 image is returned as a shared reference. The RGB32 form from
    // viewer_display_image() is converted back with alpha 255, which is what its pixels had
    // before.
    return image.format() == QImage::Format_RGBA8888 ? image : image.convertToFormat(QImage::Format_RGBA8888);
}

ViewerImageLoadTask::ViewerImageLoadTask(int index, int generation, QString path)
    : index_(index), generation_(generation), path_(std::move(path)), signals_(new ViewerImageLoadSignals) {
    // The pool deletes the task once run() returns, so callers connect to signals_object() before
    // starting it and must not touch the task afterwards.
    setAutoDelete(true);
}

ViewerImageLoadTask::~ViewerImageLoadTask() { signals_->deleteLater(); }

// Exceptions must not leave a pool thread, so they become a failed signal with the same index and
// generation; the receiver can then close the matching request either way.
void ViewerImageLoadTask::run() {
    try {
        QImage image = viewer_display_image(load_qimage(path_));
        emit signals_->loaded(index_, generation_, image);
    } catch (const std::exception& e) {
        emit signals_->failed(index_, generation_, error_message(e));
    } catch (...) {
        emit signals_->failed(index_, generation_, QStringLiteral("未知错误"));
    }
}

// ---- canvas ----

ImageViewerCanvas::ImageViewerCanvas(QWidget* parent) : QWidget(parent), message_(QStringLiteral("正在载入图片……")) {
    setObjectName(QStringLiteral("previewImage"));
    setMinimumSize(360, 260);
    // Delivers moves with no button held, which mouseMoveEvent() needs to keep the cursor current.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
}

// Swaps the picture but keeps rotation, mode and scale; a caller wanting a fresh view also calls
// reset_for_image(). The old pan is clamped to the new size.
void ImageViewerCanvas::setPixmap(const QPixmap& pixmap) {
    pixmap_ = pixmap;
    // The cache is keyed by angle alone, so without this a new picture at the same angle would be
    // drawn as the old one.
    rotated_cache_.reset();
    message_.clear();
    clamp_pan();
    emit zoom_changed(zoom_percent());
    update_cursor();
    update();
}

void ImageViewerCanvas::setText(const QString& message) {
    message_ = message;
    pixmap_ = QPixmap();
    rotated_cache_.reset();
    // Ends a drag that has nothing left to move. It comes before update_cursor(), which does
    // nothing while a drag is on.
    drag_.reset();
    update_cursor();
    update();
}

void ImageViewerCanvas::set_background_mode(const QString& mode) {
    if (mode != QLatin1String("light") && mode != QLatin1String("checker"))
        throw std::invalid_argument(("Unsupported viewer background: " + mode).toStdString());
    background_ = mode;
    update();
}

QPixmap ImageViewerCanvas::display_pixmap() const {
    if (pixmap_.isNull() || rotation_ == 0) return pixmap_;
    // The rotated copy is built on first use and kept for one angle, so repaints during a pan or
    // zoom do not rotate the picture again.
    if (!rotated_cache_ || rotated_cache_->first != rotation_)
        rotated_cache_.emplace(rotation_, pixmap_.transformed(QTransform().rotate(rotation_), Qt::SmoothTransformation));
    return rotated_cache_->second;
}

QSizeF ImageViewerCanvas::display_size() const {
    if (pixmap_.isNull()) return {};
    const QSizeF size = pixmap_.size();
    // A quarter turn swaps the sides: 4000x3000 counts as 3000x4000, which is what fitting and
    // placing must work with.
    return (rotation_ == 90 || rotation_ == 270) ? size.transposed() : size;
}

// Takes the tighter axis and never enlarges: 2000x1000 in a 1028x628 widget gives min(1000/2000,
// 600/1000, 1) = 0.5. Without a picture the scale is 1.
double ImageViewerCanvas::fit_scale() const {
    const QSizeF size = display_size();
    if (size.isEmpty()) return 1.0;
    const double avail_w = std::max(1, width() - FIT_MARGIN);
    const double avail_h = std::max(1, height() - FIT_MARGIN);
    return std::min({avail_w / size.width(), avail_h / size.height(), 1.0});
}

double ImageViewerCanvas::effective_scale() const { return mode_ == QLatin1String("fit") ? fit_scale() : manual_scale_; }

int ImageViewerCanvas::zoom_percent() const {
    const double percent = round_half_even(effective_scale() * 100.0);
    // A fitted picture can lie outside the manual range: at a fit scale of 0.05 the reported value
    // is 10.
    return static_cast<int>(std::clamp(percent, 10.0, 800.0));
}

// The picture's centre sits at the widget's centre plus pan_, so a zero pan is centred at any
// scale. A 1000x500 picture at scale 1 in an 800x600 widget starts at (-100, 50).
QRectF ImageViewerCanvas::target_rect() const {
    const QSizeF size = display_size() * effective_scale();
    const QPointF centre(width() / 2.0, height() / 2.0);
    return QRectF(centre + pan_ - QPointF(size.width() / 2.0, size.height() / 2.0), size);
}

bool ImageViewerCanvas::can_pan() const {
    if (pixmap_.isNull() || mode_ != QLatin1String("manual")) return false;
    const QRectF target = target_rect();
    return target.width() > width() || target.height() > height();
}

// Keeps PAN_GUARD pixels of the picture in view on each axis, or all of a narrower one. With an
// 800 wide widget and a picture scaled to 1600, the two would just part at a pan of 1200, so the
// limit is 1152. The max() keeps the bounds in the order std::clamp needs.
void ImageViewerCanvas::clamp_pan() {
    const QSizeF size = display_size();
    if (size.isEmpty()) {
        pan_ = {};
        return;
    }
    const QSizeF scaled = size * effective_scale();
    const double limit_x = std::max(0.0, (width() + scaled.width()) / 2.0 - PAN_GUARD);
    const double limit_y = std::max(0.0, (height() + scaled.height()) / 2.0 - PAN_GUARD);
    pan_.setX(std::clamp(pan_.x(), -limit_x, limit_x));
    pan_.setY(std::clamp(pan_.y(), -limit_y, limit_y));
}

void ImageViewerCanvas::reset_for_image() {
    // The rotation goes first because fit_to_window() announces a zoom computed from the rotated
    // size.
    set_rotation(0);
    fit_to_window();
}

void ImageViewerCanvas::fit_to_window() {
    mode_ = QStringLiteral("fit");
    pan_ = {};
    // A drag left running would bring the old pan back on the next mouse move.
    drag_.reset();
    emit view_mode_changed(mode_);
    emit zoom_changed(zoom_percent());
    update_cursor();
    update();
}

void ImageViewerCanvas::actual_size() {
    mode_ = QStringLiteral("manual");
    manual_scale_ = 1.0;
    pan_ = {};
    clamp_pan();
    // Listeners hear "actual" while mode() answers "manual"; at 100% the signal is the only place
    // that tells the two apart.
    emit view_mode_changed(QStringLiteral("actual"));
    emit zoom_changed(100);
    update_cursor();
    update();
}

void ImageViewerCanvas::toggle_fit_actual() {
    if (mode_ == QLatin1String("fit"))
        actual_size();
    else
        fit_to_window();
}

// Keeps the image point under the anchor in place. On one axis, with an 800 wide widget, a 1000
// wide picture at 0.5 and no pan, the left edge is at 150 and an anchor at 550 hits image point
// 800. At scale 1 the edge must move to -250, which gives a pan of -150.
void ImageViewerCanvas::zoom_by(double factor, std::optional<QPointF> anchor) {
    if (pixmap_.isNull()) return;
    // Starting from the effective scale lets the first step out of fit mode continue from the size
    // on screen.
    const double old_scale = effective_scale();
    const double new_scale = std::clamp(old_scale * factor, MIN_SCALE, MAX_SCALE);
    // Stopping here at a scale limit also keeps fit mode from turning into manual.
    if (std::abs(new_scale - old_scale) < 0.0001) return;
    const QPointF centre(width() / 2.0, height() / 2.0);
    const QPointF at = anchor.value_or(centre);
    const QSizeF size = display_size();
    const QPointF half(size.width() / 2.0, size.height() / 2.0);
    const QPointF old_top_left = centre + pan_ - half * old_scale;
    const QPointF image_point = (at - old_top_left) / old_scale;
    const QPointF new_top_left = at - image_point * new_scale;
    pan_ = new_top_left - centre + half * new_scale;
    mode_ = QStringLiteral("manual");
    manual_scale_ = new_scale;
    // Near the edge the guard wins over the anchor, so the point may shift.
    clamp_pan();
    emit view_mode_changed(mode_);
    emit zoom_changed(zoom_percent());
    update_cursor();
    update();
}

void ImageViewerCanvas::set_rotation(int degrees) {
    // C++ keeps the sign in %, so 360 is added: -90 becomes 270, and 450 becomes 90.
    rotation_ = ((degrees % 360) + 360) % 360;
}

void ImageViewerCanvas::rotate_left() {
    set_rotation(rotation_ - 90);
    // The pan belonged to the unrotated picture, so the view returns to the centre. A manual scale
    // is kept, while a fitted one can change as the sides swap.
    pan_ = {};
    clamp_pan();
    emit zoom_changed(zoom_percent());
    update_cursor();
    update();
}

void ImageViewerCanvas::rotate_right() {
    set_rotation(rotation_ + 90);
    pan_ = {};
    clamp_pan();
    emit zoom_changed(zoom_percent());
    update_cursor();
    update();
}

void ImageViewerCanvas::reset_view() {
    set_rotation(0);
    fit_to_window();
}

void ImageViewerCanvas::update_cursor() {
    if (drag_) return;
    setCursor(can_pan() ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

void ImageViewerCanvas::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    clamp_pan();
    // In fit mode the scale follows the widget's size, so a resize can change the percentage.
    emit zoom_changed(zoom_percent());
}

void ImageViewerCanvas::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (delta == 0) {
        QWidget::wheelEvent(event);
        return;
    }
    // A standard notch is 120 units and gives one ZOOM_STEP; finer devices send fractions, so 60
    // zooms by about 1.058 and -120 divides by 1.12.
    zoom_by(std::pow(ZOOM_STEP, delta / 120.0), event->position());
    event->accept();
}

void ImageViewerCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && can_pan()) {
        drag_.emplace(event->position(), pan_);
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ImageViewerCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (drag_) {
        // Works from the press position and the pan at that moment rather than adding up steps, so
        // moves cut off by the clamp leave no drift when the pointer comes back.
        pan_ = drag_->second + (event->position() - drag_->first);
        clamp_pan();
        update();
        event->accept();
        return;
    }
    update_cursor();
    QWidget::mouseMoveEvent(event);
}

void ImageViewerCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && drag_) {
        drag_.reset();
        update_cursor();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void ImageViewerCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    if (!pixmap_.isNull() && target_rect().contains(event->position()))
        toggle_fit_actual();
    else
        emit background_double_clicked();
    event->accept();
}

void ImageViewerCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (background_ == QLatin1String("checker")) {
        // Runs until a cell would start beyond the edge, so a partial last cell is covered: 400
        // pixels take 23 columns, the last starting at 396.
        for (int row = 0; row * CHECKER_CELL < height(); ++row)
            for (int column = 0; column * CHECKER_CELL < width(); ++column)
                painter.fillRect(column * CHECKER_CELL, row * CHECKER_CELL, CHECKER_CELL, CHECKER_CELL,
                                 (column + row) % 2 == 0 ? CHECKER_LIGHT : CHECKER_DARK);
    } else {
        painter.fillRect(rect(), LIGHT_BACKGROUND);
    }
    const QPixmap shown = display_pixmap();
    if (shown.isNull()) {
        painter.setPen(MESSAGE_COLOR);
        painter.drawText(rect().adjusted(32, 32, -32, -32), Qt::AlignCenter | Qt::TextWordWrap, message_);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The pixmap is already rotated; this only scales and places it.
    painter.drawPixmap(target_rect(), shown, QRectF(shown.rect()));
}

// ---- thumbnail model ----

ViewerThumbnailModel::ViewerThumbnailModel(const QList<AssetRecord>& records, QString thumb_dir, QObject* parent)
    : QAbstractListModel(parent), records_(records), thumb_dir_(std::move(thumb_dir)) {}

int ViewerThumbnailModel::rowCount(const QModelIndex& parent) const {
    // A flat list must report no children for a valid parent.
    return parent.isValid() ? 0 : static_cast<int>(records_.size());
}

QVariant ViewerThumbnailModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= records_.size()) return {};
    const AssetRecord& record = records_.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return viewer_record_name(record);
    case Qt::UserRole:
        return record.value(QStringLiteral("id")).toLongLong();
    case Qt::ToolTipRole:
        return record.value(QStringLiteral("image_path")).toString();
    case Qt::DecorationRole:
        return icon_for(index.row());
    default:
        return {};
    }
}

QIcon ViewerThumbnailModel::icon_for(int row) const {
    if (auto found = icons_.find(row); found != icons_.end()) {
        // splice() relinks the node without invalidating the iterator stored in icons_.
        icon_order_.splice(icon_order_.end(), icon_order_, found->second.second);
        return found->second.first;
    }
    const qint64 id = records_.at(row).value(QStringLiteral("id")).toLongLong();
    const QString path = thumbnail_path(id, thumb_dir_);
    // A missing file is cached as an empty icon, so the disk is not asked again while the row
    // stays cached.
    QIcon icon = QFileInfo(path).isFile() ? QIcon(path) : QIcon();
    icon_order_.push_back(row);
    icons_.emplace(row, std::make_pair(icon, std::prev(icon_order_.end())));
    while (icon_order_.size() > static_cast<size_t>(MAX_ICONS)) {
        // The map entry goes first, while the list still holds its key. The row just added is at
        // the back and survives.
        icons_.erase(icon_order_.front());
        icon_order_.pop_front();
    }
    return icon;
}

// ---- toolbar frame ----

void ViewerToolbarFrame::mouseDoubleClickEvent(QMouseEvent* event) {
    // No child under the pointer means the frame's own surface was hit, not a button.
    if (event->button() == Qt::LeftButton && childAt(event->position().toPoint()) == nullptr) {
        emit maximize_requested();
        event->accept();
        return;
    }
    QFrame::mouseDoubleClickEvent(event);
}

}  // namespace qimu
