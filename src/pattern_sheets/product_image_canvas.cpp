/*
 * Shows and edits a set of pictures on a widget, storing boxes as fractions of the widget's width
 * and height so that a layout survives a resize. Edits of the selected picture go through
 * selected(), which yields nothing when read-only, and end in changed() plus a repaint; a mouse
 * drag changes the box live and emits changed() on release. Painting walks the pictures by z_index
 * and draws through a cache keyed by image id, so whatever alters a picture's pixels must drop its
 * entry. manual_layout_ records that the arrangement should be kept, which decides how
 * append_images places newcomers.
 */
#include "pattern_sheets/product_image_canvas.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTransform>
#include <QUrl>

#include "core/image_codec.h"

namespace qimu {

namespace {

// Clamps into lo … hi where hi may fall below lo (a box wider than the cell): lo wins.
double bounded(double value, double lo, double hi) { return std::max(lo, std::min(value, hi)); }

// Width over height as the picture appears after its rotation. A quarter turn swaps the sides, so
// 1.5 at 90 degrees becomes 1 / 1.5 = 0.667; the floor of 0.001 keeps a zero ratio from dividing
// by zero.
double effective_ratio(const PatternSheetImage& image) {
    const double ratio = image.aspect_ratio;
    if (image.rotation == 90 || image.rotation == 270) return 1.0 / std::max(0.001, ratio);
    return ratio;
}

// Copies by way of the dict form, so the result holds what survives to_dict() and from_dict()
// rather than a plain member copy.
PatternSheetImage cleaned_copy(const PatternSheetImage& image) { return PatternSheetImage::from_dict(image.to_dict()); }

// Starts at -1, so that adding 1 gives layer 0 for an empty list.
qint64 highest_z(const QList<PatternSheetImage>& images) {
    qint64 z = -1;
    for (const auto& image : images) z = std::max(z, image.z_index);
    return z;
}

}  // namespace

// Judges by the name alone, without opening the file. The suffix keeps its dot and is lowercased,
// so "Photo.JPG" is looked up as ".jpg"; a name without a dot is refused.
bool has_image_file_suffix(const QString& path) {
    const QString name = QFileInfo(path).fileName().toLower();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0) return false;
    return IMAGE_FILE_SUFFIXES.contains(name.mid(dot));
}

// Keeps the order of the URLs and skips remote ones and other file types. Null data or data
// without URLs gives an empty list, which the drag handlers take as a refusal.
QStringList local_image_files(const QMimeData* data) {
    QStringList paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (has_image_file_suffix(path)) paths.append(path);
    }
    return paths;
}

// Overwrites position, size and z_index of all the images given: each is centred in a slot at the
// largest size that keeps its ratio, and layers follow list order. One to three images use fixed
// slots, more use a grid filled row by row.
void auto_layout_images(QList<PatternSheetImage>& images, double canvas_aspect) {
    const int n = static_cast<int>(images.size());
    if (n == 0) return;
    QList<QRectF> boxes;
    if (n == 1) {
        boxes = {QRectF(0.06, 0.06, 0.88, 0.88)};
    } else if (n == 2) {
        boxes = {QRectF(0.03, 0.08, 0.46, 0.84), QRectF(0.51, 0.08, 0.46, 0.84)};
    } else if (n == 3) {
        boxes = {QRectF(0.03, 0.05, 0.54, 0.9), QRectF(0.59, 0.05, 0.38, 0.43), QRectF(0.59, 0.52, 0.38, 0.43)};
    } else {
        const double gap = 0.025;
        // Four to six images get two columns; beyond that the grid is about square, with at least
        // three. Seven give ceil(2.65) = 3 columns, ten give ceil(3.16) = 4.
        const int columns = n <= 6 ? 2 : std::max(3, static_cast<int>(std::ceil(std::sqrt(double(n)))));
        // Rounds up, so a partly filled last row still gets its space: 7 images in 3 columns need
        // (7 + 2) / 3 = 3 rows.
        const int rows = (n + columns - 1) / columns;
        // There is a gap on both outer edges as well as between slots, hence columns + 1 gaps: two
        // columns leave (1 - 0.075) / 2 = 0.4625 each.
        const double slot_width = (1 - gap * (columns + 1)) / columns;
        const double slot_height = (1 - gap * (rows + 1)) / rows;
        for (int i = 0; i < n; ++i) {
            const int column = i % columns;
            const int row = i / columns;
            boxes.append(
                QRectF(gap + column * (slot_width + gap), gap + row * (slot_height + gap), slot_width, slot_height));
        }
    }
    const double aspect = std::max(0.001, canvas_aspect);
    for (int i = 0; i < n; ++i) {
        PatternSheetImage& image = images[i];
        const QRectF slot = boxes[i];
        // Box sides are fractions of different lengths, so the pixel ratio must be divided by the
        // canvas aspect. A 1.5 picture on a 2:1 canvas has ratio 0.75: in the single 0.88 slot its
        // height would be 1.173, so height becomes 0.88 and width 0.66.
        const double ratio = effective_ratio(image) / aspect;
        double width = slot.width();
        double height = width / std::max(0.001, ratio);
        if (height > slot.height()) {
            height = slot.height();
            width = height * ratio;
        }
        image.x = slot.x() + (slot.width() - width) / 2;
        image.y = slot.y() + (slot.height() - height) / 2;
        image.width = width;
        image.height = height;
        image.z_index = i;
    }
}

// Strong focus lets the widget receive the key events for nudging, deleting, copy and paste.
// Read-only goes through its setter so that drop acceptance matches the flag from the start.
ProductImageCanvas::ProductImageCanvas(PatternSheetAssetResolver resolver, bool read_only, QWidget* parent)
    : QWidget(parent), resolver_(std::move(resolver)) {
    setObjectName(QStringLiteral("patternSheetProductImageCanvas"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    set_read_only(read_only);
}

// Blocks editing but not selection or copying. Turning it on also ends a drag in progress, so
// later mouse moves no longer change the picture.
void ProductImageCanvas::set_read_only(bool flag) {
    read_only_ = flag;
    setAcceptDrops(!flag);
    if (flag) drag_mode_ = DragMode::None;
}

// Width over height in pixels; a height of 0 counts as 1, so a widget not yet laid out does not
// divide by zero.
double ProductImageCanvas::canvas_aspect() const { return double(width()) / std::max(1, height()); }

// Replaces everything without emitting changed(), since loading is not an edit. Selection, drag
// and cache are reset because they refer to the previous pictures, and an id may come back with
// another file.
void ProductImageCanvas::set_images(const QList<PatternSheetImage>& images) {
    images_.clear();
    for (const auto& image : images) images_.append(cleaned_copy(image));
    selected_id_.clear();
    drag_mode_ = DragMode::None;
    clear_cache();
    // A loaded arrangement counts as deliberate, so later additions leave it alone; an empty
    // canvas is free to be laid out automatically.
    manual_layout_ = !images_.isEmpty();
    update();
}

// Returns separate copies in list order, not paint order, so the caller's list is unaffected by
// later edits here.
QList<PatternSheetImage> ProductImageCanvas::snapshot() const {
    QList<PatternSheetImage> copies;
    for (const auto& image : images_) copies.append(cleaned_copy(image));
    return copies;
}

// Adds pictures on top and selects the last one. With relayout on an untouched canvas everything
// is arranged afresh; after manual changes just the newcomers are arranged; without relayout their
// given boxes are used as they are. Read-only or an empty list does nothing and emits nothing.
void ProductImageCanvas::append_images(const QList<PatternSheetImage>& items, bool relayout) {
    if (read_only_ || items.isEmpty()) return;
    const int before = static_cast<int>(images_.size());
    qint64 z = images_.isEmpty() ? 0 : highest_z(images_) + 1;
    QList<PatternSheetImage> added = items;
    for (auto& image : added) image.z_index = z++;
    if (relayout && !manual_layout_) {
        images_.append(added);
        auto_layout_images(images_, canvas_aspect());
    } else if (relayout) {
        // The newcomers are laid out among themselves over the whole canvas, overlapping what is
        // already there, so the existing boxes stay untouched.
        QList<PatternSheetImage> arranged = added;
        auto_layout_images(arranged, canvas_aspect());
        for (int k = 0; k < arranged.size(); ++k) {
            PatternSheetImage& image = arranged[k];
            // Staggers additions so that successive ones do not cover each other exactly,
            // restarting after five steps. With 3 pictures present, the next shifts by 0.075; a
            // box at x 0.06 and 0.88 wide would reach 0.135 and is held at 0.12 to stay inside.
            const double shift = 0.025 * ((before + k) % 5);
            image.x = bounded(image.x + shift, 0, 1 - image.width);
            image.y = bounded(image.y + shift, 0, 1 - image.height);
            // auto_layout_images numbered these from 0, which would put them among the existing
            // layers; this restores the numbers above them.
            image.z_index = added[k].z_index;
        }
        images_.append(arranged);
    } else {
        images_.append(added);
    }
    selected_id_ = images_.last().image_id;
    clear_cache();
    emit changed();
    update();
}

// Hands out a copy and also works when read-only, unlike selected(), which gives access for
// editing.
std::optional<PatternSheetImage> ProductImageCanvas::selected_image() const {
    const int index = index_of(selected_id_);
    if (index < 0) return std::nullopt;
    return images_[index];
}

// Allowed when read-only, as it changes no picture and emits no changed(). An unknown or empty id
// leaves the present selection as it was.
bool ProductImageCanvas::select_image(const QString& image_id) {
    if (image_id.isEmpty() || index_of(image_id) < 0) return false;
    selected_id_ = image_id;
    update();
    return true;
}

bool ProductImageCanvas::place_image(const QString& image_id, double x, double y) {
    const int index = index_of(image_id);
    if (read_only_ || index < 0) return false;
    PatternSheetImage& image = images_[index];
    image.x = bounded(x, 0, 1 - image.width);
    image.y = bounded(y, 0, 1 - image.height);
    emit changed();
    update();
    return true;
}

// The common gate for edits: null when read-only or when nothing valid is selected. The pointer
// refers into images_, so it must not be used after the list grows or shrinks.
PatternSheetImage* ProductImageCanvas::selected() {
    if (read_only_) return nullptr;
    const int index = index_of(selected_id_);
    return index < 0 ? nullptr : &images_[index];
}

// An empty id means no selection and gives -1 at once, so it cannot match a picture whose own id
// is empty.
int ProductImageCanvas::index_of(const QString& image_id) const {
    if (image_id.isEmpty()) return -1;
    for (int i = 0; i < images_.size(); ++i) {
        if (images_[i].image_id == image_id) return i;
    }
    return -1;
}

// Indices into images_ from back to front. The stable sort keeps list order among equal z_index
// values, so the order does not change from one paint to the next.
QList<int> ProductImageCanvas::paint_order() const {
    QList<int> order;
    for (int i = 0; i < images_.size(); ++i) order.append(i);
    std::stable_sort(order.begin(), order.end(),
                     [this](int a, int b) { return images_[a].z_index < images_[b].z_index; });
    return order;
}

// The ratio of width fraction to height fraction that shows the picture undistorted on the present
// canvas; it changes with the widget's shape.
double ProductImageCanvas::normalized_ratio(const PatternSheetImage& image) const {
    return effective_ratio(image) / std::max(0.001, canvas_aspect());
}

// Edits call this last, because listeners to changed() may read the canvas at once and should find
// it complete.
void ProductImageCanvas::finish_edit() {
    emit changed();
    update();
}

bool ProductImageCanvas::duplicate_selected() {
    PatternSheetImage* source = selected();
    if (!source) return false;
    // A full copy is taken before the append below, which may move the list's storage and leave
    // source dangling.
    PatternSheetImage copy = cleaned_copy(*source);
    // A new id keeps selection, lookup and cache entries of the two pictures apart.
    copy.image_id = pattern_sheet_new_id();
    copy.created_at = pattern_sheet_now_iso();
    // The copy is offset so it can be told from its source, but not past the edge: x 0.5 with
    // width 0.48 would give 0.535 and stops at 0.52.
    copy.x = bounded(copy.x + 0.035, 0, 1 - copy.width);
    copy.y = bounded(copy.y + 0.035, 0, 1 - copy.height);
    copy.z_index = highest_z(images_) + 1;
    images_.append(copy);
    manual_layout_ = true;
    selected_id_ = copy.image_id;
    finish_edit();
    return true;
}

// Checks read-only itself because it works by id instead of through selected(). False, with no
// signal, means nothing was removed.
bool ProductImageCanvas::delete_selected() {
    if (read_only_ || selected_id_.isEmpty()) return false;
    // The id is kept in a local because it is still needed for the cache after the removal.
    const QString id = selected_id_;
    const qsizetype removed = images_.removeIf([&id](const PatternSheetImage& image) { return image.image_id == id; });
    if (removed == 0) return false;
    cache_.remove(id);
    selected_id_.clear();
    finish_edit();
    return true;
}

// Takes offsets as canvas fractions. The limit is floored at 0, so a box wider or taller than the
// canvas sits at its left or top edge.
bool ProductImageCanvas::move_selected(double dx, double dy) {
    PatternSheetImage* image = selected();
    if (!image) return false;
    image->x = bounded(image->x + dx, 0, std::max(0.0, 1 - image->width));
    image->y = bounded(image->y + dy, 0, std::max(0.0, 1 - image->height));
    manual_layout_ = true;
    finish_edit();
    return true;
}

// Scales about the centre, with each side held between 0.03 and 1, then moves the box back inside.
// Width 0.4 at x 0.1 doubled is 0.8 around centre 0.3, so its left edge of -0.1 becomes 0. A
// factor of 0 or less is refused.
bool ProductImageCanvas::scale_selected(double factor) {
    PatternSheetImage* image = selected();
    if (!image || factor <= 0) return false;
    const double cx = image->x + image->width / 2;
    const double cy = image->y + image->height / 2;
    image->width = bounded(image->width * factor, 0.03, 1);
    image->height = bounded(image->height * factor, 0.03, 1);
    image->x = bounded(cx - image->width / 2, 0, 1 - image->width);
    image->y = bounded(cy - image->height / 2, 0, 1 - image->height);
    manual_layout_ = true;
    finish_edit();
    return true;
}

// Moves the selected picture within the paint order and renumbers everything from that order. "up"
// at the top, "down" at the bottom and an unknown action return false before any layer changes.
bool ProductImageCanvas::set_layer(const QString& action) {
    if (!selected()) return false;
    QList<int> order = paint_order();
    const int at = static_cast<int>(order.indexOf(index_of(selected_id_)));
    const int last = static_cast<int>(order.size()) - 1;
    if (action == QStringLiteral("top")) {
        order.move(at, last);
    } else if (action == QStringLiteral("bottom")) {
        order.move(at, 0);
    } else if (action == QStringLiteral("up")) {
        if (at == last) return false;
        order.swapItemsAt(at, at + 1);
    } else if (action == QStringLiteral("down")) {
        if (at == 0) return false;
        order.swapItemsAt(at, at - 1);
    } else {
        return false;
    }
    // Renumbering from 0 also removes ties and gaps: with layers 0, 0, 5, moving the first up
    // gives 1, 0, 2, whereas exchanging the two equal values would have changed nothing.
    for (int z = 0; z < order.size(); ++z) images_[order[z]].z_index = z;
    manual_layout_ = true;
    finish_edit();
    return true;
}

// Centres the picture at the largest undistorted size within 0.92 of the canvas, leaving at least
// 0.04 on each side. A normalized ratio of 0.5 would need height 1.84, so height becomes 0.92 and
// width 0.46.
bool ProductImageCanvas::fit_selected() {
    PatternSheetImage* image = selected();
    if (!image) return false;
    const double ratio = normalized_ratio(*image);
    double width = 0.92;
    double height = 0.92 / std::max(0.001, ratio);
    if (height > 0.92) {
        height = 0.92;
        width = 0.92 * ratio;
    }
    image->width = width;
    image->height = height;
    image->x = (1 - width) / 2;
    image->y = (1 - height) / 2;
    image->fit_mode = QStringLiteral("contain");
    manual_layout_ = true;
    finish_edit();
    return true;
}

// Keeps the top left corner and the width, and derives the height from the picture's ratio. If
// that passes the bottom edge, height is cut to the room below y and width follows: width 0.8 at y
// 0.2, ratio 1, aspect 2 gives height 1.6, cut to 0.8, so width becomes 0.4.
bool ProductImageCanvas::restore_ratio() {
    PatternSheetImage* image = selected();
    if (!image) return false;
    const double ratio = effective_ratio(*image);
    const double aspect = canvas_aspect();
    image->height = image->width * aspect / std::max(0.001, ratio);
    if (image->y + image->height > 1) {
        image->height = 1 - image->y;
        image->width = image->height * ratio / std::max(0.001, aspect);
    }
    image->height = std::max(0.03, image->height);
    manual_layout_ = true;
    finish_edit();
    return true;
}

// Adds a clockwise quarter turn, with 270 going back to 0, and exchanges the box's sides before
// pulling it back inside.
bool ProductImageCanvas::rotate_selected() {
    PatternSheetImage* image = selected();
    if (!image) return false;
    image->rotation = (image->rotation + 90) % 360;
    std::swap(image->width, image->height);
    image->x = bounded(image->x, 0, 1 - image->width);
    image->y = bounded(image->y, 0, 1 - image->height);
    // The cached source already has the old rotation applied, so it must be decoded and turned
    // again.
    cache_.remove(image->image_id);
    manual_layout_ = true;
    finish_edit();
    return true;
}

// Brings boxes that lie outside the canvas back into reach, whatever is selected. Sizes are
// clamped first because the position limits depend on them: width 1.4 at x 0.3 becomes width 1 at
// x 0.
void ProductImageCanvas::recover_all() {
    if (read_only_) return;
    for (auto& image : images_) {
        image.width = bounded(image.width, 0.03, 1);
        image.height = bounded(image.height, 0.03, 1);
        image.x = bounded(image.x, 0, 1 - image.width);
        image.y = bounded(image.y, 0, 1 - image.height);
    }
    finish_edit();
}

QRectF ProductImageCanvas::image_rect(const PatternSheetImage& image) const {
    return QRectF(image.x * width(), image.y * height(), image.width * width(), image.height * height());
}

// The cache is emptied on a switch because picture() accepts any entry when the mode is off, and
// would otherwise go on using sources decoded for a smaller canvas.
void ProductImageCanvas::set_draw_cache_enabled(bool enabled) {
    draw_cache_enabled_ = enabled;
    clear_cache();
    update();
}

void ProductImageCanvas::clear_cache() { cache_.clear(); }

// Returns the cached picture, decoding it first if needed. The reference points into cache_, so
// use it before that changes. A failed decode is stored as a null image too, so it is not tried
// again on each paint.
ProductImageCanvas::Picture& ProductImageCanvas::picture(const PatternSheetImage& image) {
    auto found = cache_.find(image.image_id);
    // A picture decoded for a canvas at least this large is only scaled down; a larger canvas (a
    // zoom in) decodes it again, so that it is never drawn from fewer pixels than it covers.
    if (found != cache_.end() &&
        (!draw_cache_enabled_ || (found->decoded_for.width() >= width() && found->decoded_for.height() >= height()))) {
        return found.value();
    }
    Picture entry;
    ++decode_count_;
    entry.decoded_for = size();
    try {
        // Without a resolver the asset path is used directly as a file path.
        const QString path = resolver_ ? resolver_(image.asset_path) : image.asset_path;
        if (!path.isEmpty() && QFileInfo(path).isFile()) {
            // A box never leaves the canvas, so no picture is ever drawn larger than its longer
            // side: decoding to that bound keeps phone photos small from the start.
            QSize fit;
            if (draw_cache_enabled_) {
                const double dpr = devicePixelRatioF();
                // The bound is in device pixels and square, because rotation comes after decoding
                // and may turn the long side either way: a 600 x 400 canvas at pixel ratio 2 gives
                // 1200 x 1200.
                const int side = static_cast<int>(std::ceil(std::max(width(), height()) * dpr));
                if (side > 0) fit = QSize(side, side);
            }
            entry.source = decode_image(path, fit);
            // The rotation is applied once here, so drawing just scales the result into the box.
            if (image.rotation != 0 && !entry.source.isNull()) {
                entry.source = entry.source.transformed(QTransform().rotate(image.rotation), Qt::SmoothTransformation);
            }
        }
    } catch (const std::exception&) {
        // A refused path or an unreadable file draws an empty frame, as print skips it.
        entry.source = QImage();
    }
    cache_.insert(image.image_id, entry);
    return cache_[image.image_id];
}

// With the cache off, the source is scaled anew on each paint. With it on, a pixmap of the exact
// device size is kept, so moving a picture reuses it while resizing one rebuilds it.
void ProductImageCanvas::draw_picture(QPainter& painter, const PatternSheetImage& image) {
    const QRectF box = image_rect(image);
    Picture& entry = picture(image);
    if (entry.source.isNull() || box.width() <= 0 || box.height() <= 0) return;
    if (!draw_cache_enabled_) {
        painter.drawImage(box, entry.source);
        return;
    }
    const double dpr = devicePixelRatioF();
    // Rounded to whole device pixels and at least 1, since a side of 0 would give an empty pixmap:
    // 200.4 x 100 at ratio 1.5 becomes 301 x 150.
    const QSize size(std::max(1, int(std::lround(box.width() * dpr))),
                     std::max(1, int(std::lround(box.height() * dpr))));
    if (entry.drawn_size != size) {
        entry.drawn = QPixmap::fromImage(entry.source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        entry.drawn.setDevicePixelRatio(dpr);
        entry.drawn_size = size;
    }
    // The source rectangle is in the pixmap's own pixels, which size() reports regardless of the
    // device pixel ratio set on it.
    painter.drawPixmap(box, entry.drawn, QRectF(QPointF(0, 0), QSizeF(entry.drawn.size())));
}

// An empty canvas shows a dashed frame with a hint. Otherwise the selection frame and handles are
// drawn right after their picture, so pictures on higher layers may cover them.
void ProductImageCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (images_.isEmpty()) {
        QPen pen(QColor(150, 160, 170, 120), 1, Qt::DashLine);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect().adjusted(4, 4, -5, -5));
        painter.setPen(QColor(120, 130, 140, 150));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("可粘贴/拖入产品图片"));
        return;
    }
    const QPen outline(QColor(QStringLiteral("#1677ff")), 2);
    for (int index : paint_order()) {
        const PatternSheetImage& image = images_[index];
        draw_picture(painter, image);
        if (image.image_id != selected_id_) continue;
        const QRectF box = image_rect(image);
        painter.setPen(outline);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(box);
        painter.setBrush(Qt::white);
        for (const QPointF& point : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
            painter.drawRect(QRectF(point.x() - 4, point.y() - 4, 8, 8));
        }
    }
}

// Where boxes overlap, the one with the higher z_index is taken; -1 means the point is on no
// picture.
int ProductImageCanvas::hit(const QPointF& point) const {
    int best = -1;
    for (int i = 0; i < images_.size(); ++i) {
        if (!image_rect(images_[i]).contains(point)) continue;
        if (best < 0 || images_[i].z_index > images_[best].z_index) best = i;
    }
    return best;
}

// A corner is grabbed within HANDLE_SIZE of it in both directions. On a box so small that these
// zones overlap, the first match in the listed order wins.
ProductImageCanvas::Corner ProductImageCanvas::corner(const PatternSheetImage& image, const QPointF& point) const {
    const QRectF box = image_rect(image);
    const std::pair<Corner, QPointF> corners[] = {{Corner::TopLeft, box.topLeft()},
                                                  {Corner::TopRight, box.topRight()},
                                                  {Corner::BottomLeft, box.bottomLeft()},
                                                  {Corner::BottomRight, box.bottomRight()}};
    for (const auto& [which, at] : corners) {
        if (std::abs(point.x() - at.x()) <= HANDLE_SIZE && std::abs(point.y() - at.y()) <= HANDLE_SIZE) return which;
    }
    return Corner::None;
}

// Selects the picture under the pointer, or clears the selection on empty ground, even when
// read-only. When editing is allowed it also starts a drag: a resize near a corner, a move
// elsewhere.
void ProductImageCanvas::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const QPointF pos = event->position();
    const int index = hit(pos);
    selected_id_ = index >= 0 ? images_[index].image_id : QString();
    drag_mode_ = DragMode::None;
    if (index >= 0 && !read_only_) {
        // Box and pointer are kept in pixels as they were at the press, and mouseMoveEvent
        // measures from them throughout the drag.
        press_rect_ = image_rect(images_[index]);
        press_pos_ = pos;
        grabbed_ = corner(images_[index], pos);
        drag_mode_ = grabbed_ == Corner::None ? DragMode::Move : DragMode::Resize;
    }
    update();
    event->accept();
}

// Mouse tracking delivers moves without a button held, so drag_mode_ decides whether one counts.
// The box is only repainted here; changed() waits for the release.
void ProductImageCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (drag_mode_ == DragMode::None || read_only_) return;
    PatternSheetImage* image = selected();
    if (!image) return;
    const QPointF pos = event->position();
    const double w = std::max(1, width());
    const double h = std::max(1, height());
    if (drag_mode_ == DragMode::Move) {
        // Measuring from the press rather than the last event avoids accumulated error, and a
        // picture stopped at an edge meets the pointer again on the way back.
        const QPointF delta = pos - press_pos_;
        image->x = bounded((press_rect_.left() + delta.x()) / w, 0, 1 - image->width);
        image->y = bounded((press_rect_.top() + delta.y()) / h, 0, 1 - image->height);
    } else {
        // The corner opposite the grabbed one stays in place while the box is resized.
        QPointF fixed;
        switch (grabbed_) {
            case Corner::TopLeft:
                fixed = press_rect_.bottomRight();
                break;
            case Corner::TopRight:
                fixed = press_rect_.bottomLeft();
                break;
            case Corner::BottomLeft:
                fixed = press_rect_.topRight();
                break;
            default:
                fixed = press_rect_.topLeft();
                break;
        }
        // The direction comes from where the pointer is now, not from the grabbed corner, so
        // dragging past the fixed corner flips the box to the other side.
        const bool leftwards = pos.x() < fixed.x();
        const bool upwards = pos.y() < fixed.y();
        // Horizontal distance sets the size, at least 24 pixels, and height follows from the
        // ratio; the pointer's vertical position just decides between up and down.
        double box_width = std::max(24.0, std::abs(pos.x() - fixed.x()));
        double box_height = box_width / std::max(0.001, effective_ratio(*image));
        const double room_width = leftwards ? fixed.x() : width() - fixed.x();
        const double room_height = upwards ? fixed.y() : height() - fixed.y();
        // Shrinks both sides by one factor so the box stays inside without distortion. A 280 x 280
        // box with 300 x 200 pixels of room is scaled by 200 / 280 to 200 x 200.
        const double shrink = std::min({1.0, room_width / box_width, room_height / box_height});
        // A fixed corner outside the canvas leaves negative room; the floor of 0 keeps the size
        // from turning negative.
        box_width *= std::max(0.0, shrink);
        box_height *= std::max(0.0, shrink);
        const double left = leftwards ? fixed.x() - box_width : fixed.x();
        const double top = upwards ? fixed.y() - box_height : fixed.y();
        image->x = left / w;
        image->y = top / h;
        image->width = box_width / w;
        image->height = box_height / h;
    }
    update();
}

// Closes the drag and emits the single changed() that stands for all its moves, so listeners are
// not called for each mouse position.
void ProductImageCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (drag_mode_ == DragMode::None) return;
    drag_mode_ = DragMode::None;
    grabbed_ = Corner::None;
    manual_layout_ = true;
    emit changed();
    update();
    event->accept();
}

// Puts the image id on the clipboard, not pixels or a file, under the application's own MIME type.
// It also works when read-only.
void ProductImageCanvas::copy_selected() const {
    if (selected_id_.isEmpty()) return;
    // Ids are hex; a hand-edited id keeps only its ASCII characters, as the paste side reads it.
    QByteArray bytes;
    for (QChar c : selected_id_) {
        if (c.unicode() < 128) bytes.append(char(c.unicode()));
    }
    // Not deleted here, because the clipboard takes ownership of the data.
    auto* data = new QMimeData;
    data->setData(PATTERN_IMAGE_MIME_TYPE, bytes);
    QApplication::clipboard()->setMimeData(data);
}

void ProductImageCanvas::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copy_selected();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        // Paste is left to whoever handles the signal; the canvas does not read the clipboard
        // itself.
        if (!read_only_) emit paste_requested();
        event->accept();
        return;
    }
    // Steps are canvas fractions: on a canvas 800 pixels wide an arrow key moves 4 pixels, with
    // Shift 20.
    const double step = event->modifiers().testFlag(Qt::ShiftModifier) ? 0.025 : 0.005;
    switch (event->key()) {
        case Qt::Key_Delete:
            delete_selected();
            break;
        case Qt::Key_Left:
            move_selected(-step, 0);
            break;
        case Qt::Key_Right:
            move_selected(step, 0);
            break;
        case Qt::Key_Up:
            move_selected(0, -step);
            break;
        case Qt::Key_Down:
            move_selected(0, step);
            break;
        default:
            // Other keys go to the base class, so that parent widgets can still handle them.
            QWidget::keyPressEvent(event);
            return;
    }
    event->accept();
}

// Acts on the selection that the mouse press has just made, so the menu concerns the picture under
// the pointer. Without a selection, or when read-only, no menu opens.
void ProductImageCanvas::contextMenuEvent(QContextMenuEvent* event) {
    if (read_only_ || index_of(selected_id_) < 0) return;
    QMenu menu(this);
    const std::pair<QString, std::function<void()>> entries[] = {
        {QStringLiteral("删除图片"), [this] { delete_selected(); }},
        {QStringLiteral("置于顶层"), [this] { set_layer(QStringLiteral("top")); }},
        {QStringLiteral("置于底层"), [this] { set_layer(QStringLiteral("bottom")); }},
        {QStringLiteral("上移一层"), [this] { set_layer(QStringLiteral("up")); }},
        {QStringLiteral("下移一层"), [this] { set_layer(QStringLiteral("down")); }},
        {QStringLiteral("适合区域"), [this] { fit_selected(); }},
        {QStringLiteral("恢复原始比例"), [this] { restore_ratio(); }},
        {QStringLiteral("顺时针旋转90°"), [this] { rotate_selected(); }},
    };
    for (const auto& [label, run] : entries) menu.addAction(label, this, run);
    // Blocks until the menu closes, which keeps the stack-allocated menu alive while its actions
    // run.
    menu.exec(event->globalPos());
}

void ProductImageCanvas::dragEnterEvent(QDragEnterEvent* event) {
    if (!read_only_ && !local_image_files(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// Repeats the test of dragEnterEvent, so switching to read-only during a drag is noticed.
void ProductImageCanvas::dragMoveEvent(QDragMoveEvent* event) {
    if (!read_only_ && !local_image_files(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// Adds no picture itself: it reports the paths and the drop point as canvas fractions, the unit
// place_image takes. A drop at (200, 150) on 800 x 600 is sent as (0.25, 0.25).
void ProductImageCanvas::dropEvent(QDropEvent* event) {
    const QStringList paths = read_only_ ? QStringList() : local_image_files(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    const QPointF pos = event->position();
    emit files_dropped(paths, QPointF(pos.x() / std::max(1, width()), pos.y() / std::max(1, height())));
    event->acceptProposedAction();
}

void ProductImageCanvas::resizeEvent(QResizeEvent* event) {
    // Pictures are rescaled (or, on a zoom in, decoded again) for the new size when next drawn.
    QWidget::resizeEvent(event);
}

}  // namespace qimu
