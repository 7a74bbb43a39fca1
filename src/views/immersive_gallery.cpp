/*
 * Paints overlapping cards around a current asset and moves through them by wheel, keys, swipes
 * and clicks. records_ and ids_ run in parallel and current_index_ points into both. Position
 * changes go through select_index() or set_records() and end in announce_current(), which emits
 * the signals and, while the gallery is active, requests the full-size picture. Decodes run on the
 * thread pool, are tracked in running_ and return to on_loaded() or on_failed(), which free the
 * slot and may ask again for the middle card. Painting uses the full picture for the middle card
 * once cached, thumbnails otherwise, and records the card rectangles that a later click is tested
 * against.
 */
#include "views/immersive_gallery.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QWheelEvent>

#include "core/logging.h"
#include "library/config.h"
#include "library/image_decoding.h"
#include "library/library_repository.h"
#include "views/image_viewer_canvas.h"

namespace qimu {

namespace {

const Logger& logger() {
    static const Logger instance(QStringLiteral("qimu.views.immersive_gallery"));
    return instance;
}

qint64 id_of(const AssetRecord& record) { return record.value(QStringLiteral("id")).toLongLong(); }

QString image_path_of(const AssetRecord& record) { return record.value(QStringLiteral("image_path")).toString(); }

}  // namespace

// ---- least-recently-used pixmap cache ----

const QPixmap* ImmersiveGallery::PixmapLru::touch(qint64 id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return nullptr;
    // Relinking the node keeps the iterator stored in the entry valid. The returned pointer lasts
    // only as long as the entry, so callers copy the pixmap before the next put().
    order_.splice(order_.end(), order_, found->second.second);
    return &found->second.first;
}

// Adds or replaces an entry as the most recent, then evicts from the front. With a limit of 3 and
// the order 1, 2, 3, putting 4 drops 1, while putting 1 again only moves it behind 3.
void ImmersiveGallery::PixmapLru::put(qint64 id, QPixmap pixmap) {
    if (auto found = entries_.find(id); found != entries_.end()) {
        found->second.first = std::move(pixmap);
        order_.splice(order_.end(), order_, found->second.second);
    } else {
        order_.push_back(id);
        entries_.emplace(id, std::make_pair(std::move(pixmap), std::prev(order_.end())));
    }
    while (entries_.size() > static_cast<std::size_t>(limit_)) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

void ImmersiveGallery::PixmapLru::retain_only(const QList<qint64>& ids) {
    // The cache is small and the list may be long: one pass over the list marks what stays.
    QSet<qint64> kept;
    for (qint64 id : ids) {
        if (entries_.count(id) != 0) kept.insert(id);
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (kept.contains(it->first)) {
            ++it;
        } else {
            // The list node goes first because its iterator is stored in the map entry erased
            // next.
            order_.erase(it->second.second);
            it = entries_.erase(it);
        }
    }
}

// ---- gallery ----

ImmersiveGallery::ImmersiveGallery(QString thumb_dir, QWidget* parent)
    : QWidget(parent), thumb_dir_(thumb_dir.isEmpty() ? app_paths().thumb_dir : std::move(thumb_dir)) {
    setObjectName(QStringLiteral("immersiveGallery"));
    setMinimumSize(520, 360);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
}

std::optional<qint64> ImmersiveGallery::item_id_at(int position) const {
    // Position -1, which stands for no current card, also ends here.
    if (position < 0 || position >= ids_.size()) return std::nullopt;
    return ids_.at(position);
}

std::optional<QVariantMap> ImmersiveGallery::current_record() const {
    if (current_index_ < 0 || current_index_ >= records_.size()) return std::nullopt;
    return records_.at(current_index_);
}

std::optional<qint64> ImmersiveGallery::current_item_id() const { return item_id_at(current_index_); }

bool ImmersiveGallery::contains_item(qint64 item_id) const {
    return ids_.contains(item_id);
}

void ImmersiveGallery::set_records(const QList<AssetRecord>& records, std::optional<qint64> preferred_item_id,
                                   const QList<qint64>& ids) {
    // Read before the lists are replaced, since it is looked up through the old index and ids.
    const std::optional<qint64> remembered = current_item_id();
    records_ = records;
    // Ids passed in save reading them from the records. They are accepted on their count alone, so
    // they must be in the same order as the records.
    if (ids.size() == records_.size()) {
        ids_ = ids;
    } else {
        ids_.clear();
        ids_.reserve(records_.size());
        for (const AssetRecord& record : std::as_const(records_)) ids_.append(id_of(record));
    }

    // The preferred asset wins, then the one shown before, then the first. If 8 was current, the
    // new list is 8, 9, 10 and the preferred 5 is not in it, the gallery stays on 8 at index 0. An
    // empty list leaves -1.
    current_index_ = -1;
    if (preferred_item_id) current_index_ = static_cast<int>(ids_.indexOf(*preferred_item_id));
    if (current_index_ < 0 && remembered) current_index_ = static_cast<int>(ids_.indexOf(*remembered));
    if (current_index_ < 0 && !records_.isEmpty()) current_index_ = 0;

    // Pixmaps are keyed by asset id, so those of surviving assets stay usable even when their
    // positions shift. This needs the new ids_ in place.
    thumbs_.retain_only(ids_);
    full_.retain_only(ids_);
    // Replacing the list updates the position text but does not emit current_changed, even when
    // another asset is now in the middle.
    announce_current(false);
    update();
}

bool ImmersiveGallery::update_record(const AssetRecord& record) {
    const qsizetype position = ids_.indexOf(id_of(record));
    if (position < 0) return false;
    // The id is the same, so ids_, the current position and the cached pictures stay as they are.
    records_[position] = record;
    update();
    return true;
}

bool ImmersiveGallery::select_item(qint64 item_id, bool emit_selection) {
    const qsizetype position = ids_.indexOf(item_id);
    return position >= 0 && select_index(static_cast<int>(position), emit_selection);
}

bool ImmersiveGallery::select_index(int position, bool emit_selection) {
    // Rejecting out-of-range positions lets previous_image() and next_image() pass the index plus
    // or minus one and simply stop at the ends. Rejecting the current position avoids repeated
    // signals.
    if (position < 0 || position >= records_.size() || position == current_index_) return false;
    current_index_ = position;
    announce_current(emit_selection);
    update();
    return true;
}

bool ImmersiveGallery::previous_image() { return current_index_ >= 0 && select_index(current_index_ - 1, true); }

bool ImmersiveGallery::next_image() { return current_index_ >= 0 && select_index(current_index_ + 1, true); }

void ImmersiveGallery::set_active(bool active) {
    active_ = active;
    // announce_current() makes no request while the gallery is inactive, so activation catches up
    // here. Deactivating does not stop running decodes; their results are still cached.
    if (active_) request_current_full_image();
}

void ImmersiveGallery::set_effect_level(const QString& level) {
    // Checked before storing, so a rejected level leaves the previous one in force.
    if (level != QLatin1String("low") && level != QLatin1String("standard") && level != QLatin1String("high"))
        throw ImmersiveGalleryValueError(QStringLiteral("Unsupported gallery effect level: ") + level);
    effect_level_ = level;
    update();
}

int ImmersiveGallery::effect_radius() const {
    if (effect_level_ == QLatin1String("low")) return EFFECT_RADII.low;
    if (effect_level_ == QLatin1String("high")) return EFFECT_RADII.high;
    return EFFECT_RADII.standard;
}

// The window is cut off at the ends of the list: with ten records, index 1 and a radius of 3 it
// covers 0 to 4.
std::vector<int> ImmersiveGallery::visible_indices() const {
    std::vector<int> positions;
    if (current_index_ < 0 || records_.isEmpty()) return positions;
    const int radius = effect_radius();
    const int last = std::min(static_cast<int>(records_.size()) - 1, current_index_ + radius);
    for (int i = std::max(0, current_index_ - radius); i <= last; ++i) positions.push_back(i);
    return positions;
}

void ImmersiveGallery::announce_current(bool emit_selection) {
    const std::optional<qint64> id = current_item_id();
    if (!id) {
        emit position_changed(QStringLiteral("0 / 0"));
        return;
    }
    // The shown position counts from one: index 0 of 12 reads "1 / 12".
    emit position_changed(QStringLiteral("%1 / %2").arg(current_index_ + 1).arg(records_.size()));
    if (emit_selection) emit current_changed(*id);
    // The request looks up the current card afresh, so it also holds when a slot of
    // current_changed has moved the gallery in the meantime.
    if (active_) request_current_full_image();
}

// ---- full image of the middle card ----

void ImmersiveGallery::request_current_full_image() {
    const std::optional<qint64> id = current_item_id();
    if (!id) return;
    if (full_.touch(*id)) return;
    // Keys hold a position that may name another asset after a list change, so the running
    // requests are compared by asset id.
    for (const auto& [key, request] : running_) {
        if (request.item_id == *id) return;
    }
    // At the limit the request is dropped, not queued. A finishing decode triggers a retry for
    // whichever card is in the middle by then, so fast scrolling builds up no backlog.
    if (running_.size() >= static_cast<std::size_t>(MAX_RUNNING_DECODES)) return;
    const QString path = image_path_of(records_.at(current_index_));
    if (path.isEmpty() || !QFileInfo(path).isFile()) return;

    // Makes each key unique, even when the same position is requested twice.
    const int generation = ++load_generation_;
    auto* task = new ViewerImageLoadTask(current_index_, generation, path);
    // Connected before the start, since the pool may finish and delete the task at once. Queued
    // delivery runs the slots on the GUI thread, where pixmaps can be created and running_ needs
    // no lock.
    connect(task->signals_object(), &ViewerImageLoadSignals::loaded, this, &ImmersiveGallery::on_loaded,
            Qt::QueuedConnection);
    connect(task->signals_object(), &ViewerImageLoadSignals::failed, this, &ImmersiveGallery::on_failed,
            Qt::QueuedConnection);
    running_.emplace(std::make_pair(current_index_, generation), Request{*id});
    QThreadPool::globalInstance()->start(task);
}

void ImmersiveGallery::schedule_retry() {
    // Several decodes finishing close together share one retry.
    if (retry_pending_) return;
    retry_pending_ = true;
    // Runs once control is back in the event loop; with this widget as context, the call is
    // dropped if the widget is destroyed first.
    QTimer::singleShot(0, this, [this] {
        retry_pending_ = false;
        request_current_full_image();
    });
}

void ImmersiveGallery::on_loaded(int position, int generation, const QImage& image) {
    const auto found = running_.find({position, generation});
    if (found == running_.end()) return;
    // The position may name another record by now; the id recorded with the request does not.
    const qint64 item_id = found->second.item_id;
    // The slot is freed before anything else, so a retry finds room.
    running_.erase(found);

    const std::optional<qint64> middle = current_item_id();
    // A null image is not cached. If it belongs to the middle card it is not requested again from
    // here, because the retry below is for a different asset only.
    if (!image.isNull() && contains_item(item_id)) {
        full_.put(item_id, QPixmap::fromImage(image));
        if (middle == item_id) {
            update();
            return;
        }
    }
    // Any finished request frees a slot the middle card may have been refused while it ran,
    // including one whose asset has left the list meanwhile.
    if (middle && *middle != item_id && !full_.contains(*middle)) schedule_retry();
}

void ImmersiveGallery::on_failed(int position, int generation, const QString& error) {
    const auto found = running_.find({position, generation});
    if (found == running_.end()) return;
    const qint64 item_id = found->second.item_id;
    running_.erase(found);
    logger().warning(QStringLiteral("Gallery preview decode failed: index=%1 error=%2").arg(position).arg(error));
    // A failure of the middle asset itself is final: its thumbnail stays.
    const std::optional<qint64> middle = current_item_id();
    // If the middle card's picture is already cached or being decoded, the retry returns without
    // starting anything.
    if (middle && *middle != item_id) schedule_retry();
}

// ---- geometry ----

QRectF ImmersiveGallery::card_rect(int position) const {
    // Cards shrink, move sideways and sink with their distance from the middle. In a 1000x700
    // widget the middle card is 480x490. At the standard level its right neighbour is scaled by
    // 0.84 to 403.2x411.6 and centred at (720.8, 357).
    const double w = width();
    const double h = height();
    const int d = position - current_index_;
    const int depth = std::abs(d);
    const double cw = std::min(0.48 * w, 640.0);
    const double ch = std::min(0.7 * h, 540.0);
    // The floor takes over at depth 5, where 0.84 to the fifth power is about 0.42.
    const double scale = d == 0 ? 1.0 : std::max(0.48, std::pow(0.84, depth));
    const QSizeF size(cw * scale, ch * scale);
    double offset = 0.0;
    // The first step is 0.46 of the card width and later ones 0.23, so outer cards sit closer
    // together: offsets of 220.8 and then 331.2 for a width of 480.
    if (d != 0) offset = (d < 0 ? -1.0 : 1.0) * cw * (0.46 + (depth - 1) * 0.23);
    const double drop_per_depth = effect_level_ == QLatin1String("low") ? 3.0 : 7.0;
    const QPointF centre(w / 2.0 + offset, h / 2.0 + depth * drop_per_depth);
    return QRectF(centre.x() - size.width() / 2.0, centre.y() - size.height() / 2.0, size.width(), size.height());
}

double ImmersiveGallery::card_opacity(int position) const {
    const int depth = std::abs(position - current_index_);
    if (depth == 0) return 1.0;
    double drop = 0.13;
    if (effect_level_ == QLatin1String("low")) drop = 0.11;
    if (effect_level_ == QLatin1String("high")) drop = 0.15;
    // At the standard level the neighbours get 0.69, then 0.56; from depth 5 on the floor of 0.18
    // keeps cards visible.
    return std::max(0.18, 0.82 - depth * drop);
}

// ---- painting ----

QPixmap ImmersiveGallery::picture_for(int position) {
    const qint64 item_id = ids_.at(position);
    // Only the middle card uses a full picture; side cards show thumbnails even if their full
    // picture is cached.
    if (position == current_index_) {
        if (const QPixmap* full = full_.touch(item_id)) return *full;
    }
    if (const QPixmap* thumb = thumbs_.touch(item_id)) return *thumb;
    QPixmap thumb;
    const QString path = thumbnail_path(item_id, thumb_dir_);
    if (QFileInfo(path).isFile()) {
        thumb = load_pixmap(path);
        // The loader's stand-in for an unreadable file is not a thumbnail.
        if (thumb.size() == FALLBACK_PIXMAP_SIZE) thumb = QPixmap();
    }
    // An empty pixmap is stored too, so a missing thumbnail does not cost a file check on each
    // repaint.
    thumbs_.put(item_id, thumb);
    return thumb;
}

QPixmap ImmersiveGallery::scaled_to_fit(const QPixmap& picture, const QSize& area) {
    const qreal ratio = devicePixelRatioF();
    // Works in device pixels to stay sharp on scaled displays: 400x300 at a ratio of 1.5 becomes
    // 600x450.
    const QSize target = (QSizeF(area) * ratio).toSize();
    // Large pictures are shrunk once per size instead of on every repaint.
    const bool large = picture.width() > 2 * target.width() || picture.height() > 2 * target.height();
    // There is a single slot, matched by the pixmap's cache key and the target size, so a new
    // picture, a resize or another pixel ratio misses it.
    if (large && scaled_.source_key == picture.cacheKey() && scaled_.area == target) return scaled_.pixmap;
    QPixmap scaled = picture.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Without this the enlarged copy would be laid out at its device size, 600 units wide instead
    // of 400.
    scaled.setDevicePixelRatio(ratio);
    if (large) scaled_ = {picture.cacheKey(), target, scaled};
    return scaled;
}

void ImmersiveGallery::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);

    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0.0, QColor(QStringLiteral("#fbfaf7")));
    gradient.setColorAt(0.52, QColor(QStringLiteral("#edf0f4")));
    gradient.setColorAt(1.0, QColor(QStringLiteral("#f8f4eb")));
    painter.fillRect(rect(), gradient);

    // Rebuilt on each paint, so clicks are matched with the cards as last drawn.
    hit_list_.clear();
    if (records_.isEmpty() || current_index_ < 0) {
        painter.setPen(QColor(QStringLiteral("#777b82")));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("当前范围暂无素材"));
        return;
    }

    std::vector<int> order = visible_indices();
    // The farthest cards are painted first so that the middle one ends on top. The stable sort
    // keeps left before right at equal depth: around index 5 with a radius of 2 the order is 3, 7,
    // 4, 6, 5.
    std::stable_sort(order.begin(), order.end(),
                     [this](int a, int b) { return std::abs(a - current_index_) > std::abs(b - current_index_); });

    const bool low = effect_level_ == QLatin1String("low");
    const int shadow_alpha = effect_level_ == QLatin1String("high") ? 52 : 35;
    for (int position : order) {
        const bool middle = position == current_index_;
        const int depth = std::abs(position - current_index_);
        const QRectF card = card_rect(position);
        hit_list_.emplace_back(position, card);
        // Applies to the shadow, frame, picture and caption of this card until the next one sets
        // its own.
        painter.setOpacity(card_opacity(position));

        if (!low) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(55, 60, 68, shadow_alpha));
            painter.drawRoundedRect(card.translated(0, 8 + 2 * depth), 18, 18);
        }

        painter.setPen(QPen(QColor(255, 255, 255, 205), middle ? 2.0 : 1.0));
        painter.setBrush(QColor(255, 255, 255, middle ? 250 : 238));
        painter.drawRoundedRect(card, 16, 16);

        // The deeper bottom inset leaves room for the caption, which starts 35 pixels above the
        // card's lower edge.
        const QRectF area = card.adjusted(12, 12, -12, -42);
        QPainterPath clip;
        clip.addRoundedRect(area, 11, 11);
        // Keeps the picture inside the rounded corners. It must be switched off before the
        // caption, which lies outside this area and would be cut away.
        painter.setClipPath(clip);
        painter.fillRect(area, QColor(QStringLiteral("#eceef1")));
        const QPixmap picture = picture_for(position);
        if (!picture.isNull() && area.width() >= 1 && area.height() >= 1) {
            const QPixmap scaled = scaled_to_fit(picture, area.size().toSize());
            const QSizeF shown = scaled.deviceIndependentSize();
            const QPointF top_left(area.center().x() - shown.width() / 2.0, area.center().y() - shown.height() / 2.0);
            painter.drawPixmap(top_left, scaled);
        } else {
            painter.setPen(QColor(QStringLiteral("#a1a5ac")));
            painter.drawText(area, Qt::AlignCenter, QStringLiteral("缩略图不可用"));
        }
        painter.setClipping(false);

        const QRectF caption(card.left() + 16, card.bottom() - 35, card.width() - 32, 27);
        painter.setPen(QColor(middle ? QStringLiteral("#292c31") : QStringLiteral("#666b73")));
        painter.drawText(caption, Qt::AlignCenter, viewer_record_name(records_.at(position)));
    }
    painter.setOpacity(1.0);
}

// ---- input ----

void ImmersiveGallery::wheelEvent(QWheelEvent* event) {
    // Horizontal movement takes precedence over vertical, and precise pixel deltas over wheel
    // angles. Only the sign counts, so an event moves by one card at most, however large its
    // delta.
    int delta = event->pixelDelta().x();
    if (delta == 0) delta = event->angleDelta().x();
    if (delta == 0) delta = event->angleDelta().y();
    if (delta > 0)
        previous_image();
    else if (delta < 0)
        next_image();
    event->accept();
}

void ImmersiveGallery::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Left) {
        previous_image();
        event->accept();
    } else if (event->key() == Qt::Key_Right) {
        next_image();
        event->accept();
    } else {
        // Other keys go to the base class, which leaves them for the parent widget to handle.
        QWidget::keyPressEvent(event);
    }
}

void ImmersiveGallery::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    drag_origin_ = event->position().toPoint();
    setCursor(Qt::ClosedHandCursor);
    event->accept();
}

void ImmersiveGallery::mouseReleaseEvent(QMouseEvent* event) {
    // A release with no recorded press, such as the one after an opening double-click, is not
    // taken as a click.
    if (event->button() != Qt::LeftButton || !drag_origin_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const QPoint origin = *drag_origin_;
    // Cleared before the selection changes, because the signals sent from there may run other
    // code.
    drag_origin_.reset();
    const QPointF released = event->position();
    setCursor(Qt::ArrowCursor);
    const double distance = released.x() - origin.x();
    // A swipe is judged by horizontal distance alone, and dragging right brings the previous card
    // in. A shorter movement counts as a click only below the platform's drag distance; anything
    // between the two selects nothing.
    if (std::abs(distance) >= GALLERY_SWIPE_THRESHOLD) {
        if (distance > 0)
            previous_image();
        else
            next_image();
    } else if ((released.toPoint() - origin).manhattanLength() < QApplication::startDragDistance()) {
        // The card painted last lies on top.
        for (auto it = hit_list_.rbegin(); it != hit_list_.rend(); ++it) {
            if (it->second.contains(released)) {
                select_index(it->first, true);
                break;
            }
        }
    }
    event->accept();
}

void ImmersiveGallery::mouseDoubleClickEvent(QMouseEvent* event) {
    const std::optional<qint64> id = current_item_id();
    // Tested against the present layout: after a first click has brought a side card to the
    // middle, the second must fall inside the middle card's rectangle to open it.
    if (event->button() == Qt::LeftButton && id && card_rect(current_index_).contains(event->position())) {
        emit asset_opened(*id);
        event->accept();
        return;
    }
    // The base class forwards to mousePressEvent(), so a quick second click elsewhere still works
    // as an ordinary one.
    QWidget::mouseDoubleClickEvent(event);
}

}  // namespace qimu
