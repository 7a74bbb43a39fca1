#include "views/asset_grid.h"

#include <algorithm>

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QMouseEvent>
#include <QRubberBand>
#include <QStyle>
#include <QVBoxLayout>

#include "library/config.h"
#include "views/asset_drag.h"
#include "views/preview_loader.h"

namespace qimu {

namespace {

constexpr int GRID_TOP_MARGIN = 18;
constexpr int GRID_BOTTOM_MARGIN = 24;
constexpr int GRID_ROW_GAP = 16;
constexpr int CARD_TEXT_HEIGHT = 102;
constexpr int OVERLAY_INSET = 42;
constexpr int RELAYOUT_DELAY_MS = 70;
constexpr int TEXT_LINE_HEIGHT = 17;

qint64 record_id(const QVariantMap& record) {
    return value(record, QStringLiteral("id")).toLongLong();
}

QLabel* make_text_label(const QString& object_name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(object_name);
    label->setFixedHeight(TEXT_LINE_HEIGHT);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return label;
}

void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AssetCard

AssetCard::AssetCard(const QVariantMap& record, const QPixmap& pixmap, QWidget* parent)
    : QFrame(parent), pixmap_(pixmap) {
    setObjectName(QStringLiteral("assetCard"));
    setCursor(Qt::PointingHandCursor);
    setProperty("selected", false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    image_ = new QLabel(this);
    image_->setObjectName(QStringLiteral("assetImage"));
    image_->setAlignment(Qt::AlignCenter);
    image_->setMinimumHeight(110);
    image_->setAttribute(Qt::WA_TransparentForMouseEvents);
    code_ = make_text_label(QStringLiteral("assetCode"), this);
    name_ = make_text_label(QStringLiteral("assetName"), this);
    meta_ = make_text_label(QStringLiteral("assetMeta"), this);
    status_ = make_text_label(QStringLiteral("assetStatus"), this);
    layout->addWidget(image_, 1);
    layout->addWidget(code_);
    layout->addWidget(name_);
    layout->addWidget(meta_);
    layout->addWidget(status_);
    update_record(record);
    resize_card(ASSET_CARD_WIDTH_DEFAULT);
}

qint64 AssetCard::asset_id() const {
    return record_id(record_);
}

QString AssetCard::code_text(const QVariantMap& record) {
    const QString model = value(record, QStringLiteral("model_no"));
    if (!model.isEmpty()) return model;
    return QStringLiteral("BAG-%1").arg(record_id(record), 4, 10, QLatin1Char('0'));
}

QString AssetCard::name_text(const QVariantMap& record) {
    const QString name = value(record, QStringLiteral("name"));
    return name.isEmpty() ? QStringLiteral("未命名包款") : name;
}

QString AssetCard::meta_text(const QVariantMap& record) {
    QString material = value(record, QStringLiteral("material_tags"));
    QString color = value(record, QStringLiteral("color_tags"));
    if (material.isEmpty()) material = QStringLiteral("未标注材质");
    if (color.isEmpty()) color = QStringLiteral("未标注颜色");
    return material + QStringLiteral("  |  ") + color;
}

QString AssetCard::status_text(const QVariantMap& record) {
    const QString rating = normalize_asset_rating(record.value(QStringLiteral("rating")));
    QString text = rating.isEmpty() ? QStringLiteral("未评级") : rating + QStringLiteral("级");
    bool ok = false;
    const qlonglong favorite = value(record, QStringLiteral("favorite")).trimmed().toLongLong(&ok);
    if (ok && favorite != 0) text += QStringLiteral("  收藏");
    return text;
}

int AssetCard::card_height_for(int width) {
    return asset_preview_size(width).height() + 6 + CARD_TEXT_HEIGHT;
}

void AssetCard::update_record(const QVariantMap& record) {
    record_ = record;
    const std::pair<QLabel*, QString> texts[] = {{code_, code_text(record)},
                                                 {name_, name_text(record)},
                                                 {meta_, meta_text(record)},
                                                 {status_, status_text(record)}};
    for (const auto& [label, text] : texts) {
        label->setText(text);
        label->setToolTip(text);
    }
}

void AssetCard::resize_card(int width) {
    const int w = normalized_asset_render_width(width);
    width_ = w;
    const QSize box = asset_preview_size(w);
    image_->setFixedHeight(box.height() + 6);
    setFixedSize(w, box.height() + 6 + CARD_TEXT_HEIGHT);
    show_pixmap();
}

void AssetCard::show_pixmap() {
    const QSize box = asset_preview_size(width_);
    if (pixmap_.isNull()) {
        image_->setPixmap(QPixmap());
        return;
    }
    const QSize logical = pixmap_.deviceIndependentSize().toSize();
    if (logical.width() <= box.width() && logical.height() <= box.height()) {
        image_->setPixmap(pixmap_);
    } else {
        image_->setPixmap(pixmap_.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
}

void AssetCard::set_preview_pixmap(const QPixmap& pixmap, int width) {
    pixmap_ = pixmap;
    resize_card(width);
}

void AssetCard::set_selected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    setProperty("selected", selected);
    repolish(this);
}

void AssetCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        press_pos_ = event->position().toPoint();
        press_modifiers_ = event->modifiers();
        drag_started_ = false;
        event->accept();
        return;
    }
    if (event->button() == Qt::RightButton) {
        emit context_requested(asset_id(), event->globalPosition().toPoint());
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void AssetCard::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) && !drag_started_ &&
        (event->position().toPoint() - press_pos_).manhattanLength() >= QApplication::startDragDistance()) {
        drag_started_ = true;
        emit drag_requested(asset_id());
        return;
    }
    QFrame::mouseMoveEvent(event);
}

void AssetCard::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const bool dragged = drag_started_;
        const Qt::KeyboardModifiers modifiers = press_modifiers_;
        drag_started_ = false;
        press_modifiers_ = Qt::NoModifier;
        if (!dragged) emit clicked(asset_id(), modifiers);
        event->accept();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void AssetCard::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit opened(asset_id());
        event->accept();
        return;
    }
    QFrame::mouseDoubleClickEvent(event);
}

// ---------------------------------------------------------------------------------------------
// AssetGrid

AssetGrid::AssetGrid(const QString& thumb_dir, QWidget* parent)
    : QWidget(parent), thumb_dir_(thumb_dir.isEmpty() ? app_paths().thumb_dir : thumb_dir) {
    setObjectName(QStringLiteral("assetGrid"));
    setMinimumWidth(320);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    band_ = new QRubberBand(QRubberBand::Rectangle, this);
    band_->setAttribute(Qt::WA_TransparentForMouseEvents);
    band_->hide();
    overlay_ = new QLabel(this);
    overlay_->setObjectName(QStringLiteral("importDropOverlay"));
    overlay_->setAlignment(Qt::AlignCenter);
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay_->hide();
    relayout_timer_.setSingleShot(true);
    connect(&relayout_timer_, &QTimer::timeout, this, &AssetGrid::relayout);
    loader_ = new PreviewLoader(this);
    connect(loader_, &PreviewLoader::loaded, this, &AssetGrid::on_preview_loaded);
    layout_ = asset_grid_layout(width(), slider_width_);
    card_height_ = AssetCard::card_height_for(layout_.card_width);
}

AssetGrid::~AssetGrid() = default;

void AssetGrid::set_thumbnail_resolver(ThumbnailResolver resolver) {
    cache_.set_thumbnail_resolver(std::move(resolver));
}

void AssetGrid::set_records(const QList<QVariantMap>& records) {
    for (auto it = live_.begin(); it != live_.end(); ++it) {
        it.value()->hide();
        spare_.append(it.value());
    }
    live_.clear();
    records_ = records;
    ids_.clear();
    ids_.reserve(records_.size());
    index_by_id_.clear();
    index_by_id_.reserve(records_.size());
    for (qsizetype i = 0; i < records_.size(); ++i) {
        const qint64 id = record_id(records_[i]);
        ids_.append(id);
        index_by_id_.insert(id, i);
    }
    selected_.clear();
    selected_set_.clear();
    anchor_.reset();
    relayout();
}

void AssetGrid::set_card_width(const QVariant& width) {
    slider_width_ = validated_asset_card_width(width);
    relayout();
}

void AssetGrid::set_writable(bool writable) {
    writable_ = writable;
    if (!writable_) overlay_->hide();
}

void AssetGrid::set_import_target_name(const QString& name) {
    import_target_name_ = import_target_or_default(name);
    if (overlay_->isVisible()) overlay_->setText(import_drop_prompt(import_target_name_));
}

bool AssetGrid::update_record(const QVariantMap& record) {
    const qsizetype index = index_by_id_.value(record_id(record), -1);
    if (index < 0) return false;
    records_[index] = record;
    if (AssetCard* card = live_.value(static_cast<int>(index))) card->update_record(record);
    return true;
}

void AssetGrid::apply_selection(const QList<qint64>& ids, bool emit_signal) {
    selected_ = ids;
    selected_set_ = QSet<qint64>(ids.begin(), ids.end());
    for (AssetCard* card : std::as_const(live_)) card->set_selected(selected_set_.contains(card->asset_id()));
    if (emit_signal) emit selection_changed(QList<qint64>(selected_));
}

void AssetGrid::set_selected_ids(const QList<qint64>& ids, bool emit_signal) {
    QList<qint64> kept;
    QSet<qint64> seen;
    for (qint64 id : ids) {
        if (index_by_id_.contains(id) && !seen.contains(id)) {
            kept.append(id);
            seen.insert(id);
        }
    }
    apply_selection(kept, emit_signal);
}

void AssetGrid::select_all() {
    apply_selection(ids_, true);
}

void AssetGrid::clear_selection() {
    anchor_.reset();
    apply_selection({}, true);
}

void AssetGrid::on_card_clicked(qint64 asset_id, Qt::KeyboardModifiers modifiers) {
    setFocus(Qt::MouseFocusReason);
    const qsizetype found = index_by_id_.value(asset_id, -1);
    if (found < 0) return;
    const int i = static_cast<int>(found);
    QList<qint64> next;
    if ((modifiers & Qt::ShiftModifier) && anchor_) {
        const int low = std::min(*anchor_, i);
        const int high = std::max(*anchor_, i);
        next = ids_.mid(low, high - low + 1);
    } else if (modifiers & Qt::ControlModifier) {
        next = selected_;
        if (selected_set_.contains(asset_id)) {
            next.removeAll(asset_id);
        } else {
            next.append(asset_id);
        }
        anchor_ = i;
    } else {
        next = {asset_id};
        anchor_ = i;
    }
    apply_selection(next, true);
}

void AssetGrid::on_card_context(qint64 asset_id, const QPoint& global_pos) {
    setFocus(Qt::MouseFocusReason);
    const qsizetype found = index_by_id_.value(asset_id, -1);
    if (found < 0) return;
    if (!selected_set_.contains(asset_id)) {
        anchor_ = static_cast<int>(found);
        apply_selection({asset_id}, true);
    }
    emit context_menu_requested(QList<qint64>(selected_), asset_id, global_pos);
}

void AssetGrid::on_card_drag(qint64 asset_id) {
    if (!index_by_id_.contains(asset_id)) return;
    if (!selected_set_.contains(asset_id)) apply_selection({asset_id}, true);
    if (selected_.isEmpty()) return;
    QPixmap pixmap;
    if (AssetCard* card = live_.value(static_cast<int>(index_by_id_.value(asset_id)))) {
        pixmap = card->grab().scaled(140, 140, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    exec_drag(asset_ids_mime_data(selected_), pixmap);
}

void AssetGrid::exec_drag(std::unique_ptr<QMimeData> mime, const QPixmap& pixmap) {
    auto* drag = new QDrag(this);
    drag->setMimeData(mime.release());
    if (!pixmap.isNull()) drag->setPixmap(pixmap);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

// --- layout and the window of live cards ---

QRect AssetGrid::rect_for_index(int index) const {
    const int columns = std::max(1, layout_.columns);
    const int row = index / columns;
    const int column = index % columns;
    return {layout_.left_margin + column * (layout_.card_width + layout_.gap),
            GRID_TOP_MARGIN + row * (card_height_ + GRID_ROW_GAP), layout_.card_width, card_height_};
}

QRect AssetGrid::card_rect(qint64 asset_id) const {
    const qsizetype index = index_by_id_.value(asset_id, -1);
    return index < 0 ? QRect() : rect_for_index(static_cast<int>(index));
}

QRect AssetGrid::visible_area() const {
    QWidget* parent = parentWidget();
    if (parent == nullptr) return rect();
    return QRect(mapFrom(parent, QPoint(0, 0)), parent->size()).intersected(rect());
}

void AssetGrid::relayout() {
    relayout_timer_.stop();
    layout_ = asset_grid_layout(width(), slider_width_);
    card_height_ = AssetCard::card_height_for(layout_.card_width);
    const int count = static_cast<int>(records_.size());
    const int rows = count == 0 ? 0 : (count + layout_.columns - 1) / layout_.columns;
    if (count > 0) setMinimumHeight(rows * (card_height_ + GRID_ROW_GAP) + GRID_TOP_MARGIN + GRID_BOTTOM_MARGIN);
    update_visible_cards(true);
}

AssetCard* AssetGrid::materialize(int index) {
    if (AssetCard* card = live_.value(index)) return card;
    AssetCard* card = nullptr;
    if (!spare_.isEmpty()) {
        card = spare_.takeLast();
        card->update_record(records_[index]);
    } else {
        card = new AssetCard(records_[index], QPixmap(), this);
        connect(card, &AssetCard::clicked, this, &AssetGrid::on_card_clicked);
        connect(card, &AssetCard::opened, this, &AssetGrid::asset_opened);
        connect(card, &AssetCard::drag_requested, this, &AssetGrid::on_card_drag);
        connect(card, &AssetCard::context_requested, this, &AssetGrid::on_card_context);
    }
    card->display_index = index;
    card->preview_key = {};
    card->set_selected(selected_set_.contains(ids_[index]));
    live_.insert(index, card);
    request_preview(card);
    card->setGeometry(rect_for_index(index));
    card->show();
    if (overlay_->isVisible()) overlay_->raise();
    return card;
}

void AssetGrid::release_card(int index) {
    AssetCard* card = live_.take(index);
    if (card == nullptr) return;
    card->hide();
    card->display_index = -1;
    spare_.append(card);
}

void AssetGrid::request_preview(AssetCard* card) {
    const PreviewRequest request = cache_.request(card->record(), thumb_dir_, layout_.card_width, writable_);
    if (request.key == card->preview_key && !card->preview_pixmap().isNull()) {
        card->resize_card(layout_.card_width);
        return;
    }
    card->preview_key = request.key;
    const QPixmap cached = cache_.find(request.key);
    // While decoding, a card keeps the image it had for the same asset (for example at the old
    // width) rather than flashing empty.
    card->set_preview_pixmap(cached.isNull() ? QPixmap() : cached, layout_.card_width);
}

void AssetGrid::update_visible_cards(bool refresh_previews) {
    const int count = static_cast<int>(records_.size());
    const QRect visible = visible_area();
    const int row_height = card_height_ + GRID_ROW_GAP;
    const int overscan = std::max(row_height, visible.height() / 2);
    const int columns = std::max(1, layout_.columns);
    auto row_of = [&](int y) { return std::max(0, (y - GRID_TOP_MARGIN) / std::max(1, row_height)); };
    int first = 0;
    int last = -1;
    int visible_first = 0;
    int visible_last = -1;
    if (count > 0 && !visible.isEmpty()) {
        first = std::min(count, row_of(visible.top() - overscan) * columns);
        last = std::min(count - 1, (row_of(visible.bottom() + overscan) + 1) * columns - 1);
        visible_first = std::min(count, row_of(visible.top()) * columns);
        visible_last = std::min(count - 1, (row_of(visible.bottom()) + 1) * columns - 1);
    }
    // The cache keeps a few windows of cards, so scrolling back and forth and relayouts at the
    // same width cost no decoding, while memory follows the viewport.
    const int window_cards = std::max(0, last - first + 1);
    cache_.set_limit(std::max(ASSET_PREVIEW_CACHE_LIMIT, PREVIEW_CACHE_SCREENS * window_cards));

    const QList<int> live_indexes = live_.keys();
    for (int index : live_indexes) {
        if (index < first || index > last) release_card(index);
    }
    for (int index = first; index <= last; ++index) {
        const bool existed = live_.contains(index);
        AssetCard* card = materialize(index);
        if (existed) {
            if (refresh_previews) request_preview(card);
            card->setGeometry(rect_for_index(index));
        }
    }
    // Decoding order: visible cards top to bottom, then the overscan below, then above.
    QList<PreviewRequest> wanted;
    QSet<PreviewKey> queued;
    auto want = [&](int index) {
        AssetCard* card = live_.value(index);
        if (card == nullptr || queued.contains(card->preview_key)) return;
        if (cache_.contains(card->preview_key)) {
            if (card->preview_pixmap().isNull()) card->set_preview_pixmap(cache_.find(card->preview_key), layout_.card_width);
            return;
        }
        queued.insert(card->preview_key);
        const bool original = card->preview_key.tag == QLatin1String("original");
        wanted.append({card->preview_key, card->preview_key.path, original ? ASSET_ORIGINAL_DECODE_BOX : QSize()});
    };
    for (int index = visible_first; index <= visible_last; ++index) want(index);
    for (int index = visible_last + 1; index <= last; ++index) want(index);
    for (int index = visible_first - 1; index >= first; --index) want(index);
    loader_->set_wanted(wanted);
}

void AssetGrid::on_preview_loaded(const PreviewKey& key, const QImage& image) {
    cache_.insert(key, image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    const QPixmap pixmap = cache_.find(key);
    for (AssetCard* card : std::as_const(live_)) {
        if (card->preview_key == key) card->set_preview_pixmap(pixmap, layout_.card_width);
    }
}

AssetCard* AssetGrid::card_for_asset(qint64 asset_id) {
    const qsizetype index = index_by_id_.value(asset_id, -1);
    if (index < 0) return nullptr;
    return materialize(static_cast<int>(index));
}

QList<AssetCard*> AssetGrid::cards() const {
    QList<int> indexes = live_.keys();
    std::sort(indexes.begin(), indexes.end());
    QList<AssetCard*> out;
    for (int index : indexes) out.append(live_.value(index));
    return out;
}

// --- mouse, keys, geometry ---

void AssetGrid::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        setFocus(Qt::MouseFocusReason);
        band_origin_ = event->position().toPoint();
        band_active_ = false;
        band_pressed_ = true;
        clear_selection();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void AssetGrid::mouseMoveEvent(QMouseEvent* event) {
    if (!band_pressed_ || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    if (!band_active_ && (pos - band_origin_).manhattanLength() >= QApplication::startDragDistance()) {
        band_active_ = true;
        band_->raise();
        band_->show();
    }
    if (!band_active_) return;
    const QRect band = QRect(band_origin_, pos).normalized();
    band_->setGeometry(band);
    QList<qint64> hit;
    const int count = static_cast<int>(records_.size());
    if (count > 0) {
        const int row_height = card_height_ + GRID_ROW_GAP;
        const int columns = std::max(1, layout_.columns);
        const int first_row = std::max(0, (band.top() - GRID_TOP_MARGIN) / row_height - 1);
        const int last_row = std::max(0, (band.bottom() - GRID_TOP_MARGIN) / row_height + 1);
        for (int index = first_row * columns; index < count && index < (last_row + 1) * columns; ++index) {
            if (rect_for_index(index).intersects(band)) hit.append(ids_[index]);
        }
    }
    if (hit != selected_) apply_selection(hit, true);
}

void AssetGrid::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && band_pressed_) {
        band_pressed_ = false;
        band_active_ = false;
        band_->hide();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void AssetGrid::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::SelectAll)) {
        select_all();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        clear_selection();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AssetGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (overlay_->isVisible()) place_overlay();
    relayout_timer_.start(RELAYOUT_DELAY_MS);
    // Positions stay valid until the relayout; newly uncovered rows get their cards now.
    update_visible_cards();
}

void AssetGrid::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (overlay_->isVisible()) place_overlay();
    update_visible_cards();
}

void AssetGrid::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    update_visible_cards();
}

// --- drops from outside ---

bool AssetGrid::accepts_file_drag(const QMimeData* mime) const {
    return writable_ && mime != nullptr && mime->hasUrls();
}

void AssetGrid::place_overlay() {
    // The part of the grid that the scroll area shows: a large library makes the grid far taller
    // than the screen, and a prompt centred on all of it would sit out of sight.
    overlay_->setGeometry(visible_area().adjusted(OVERLAY_INSET, OVERLAY_INSET, -OVERLAY_INSET, -OVERLAY_INSET));
}

void AssetGrid::show_overlay() {
    overlay_->setText(import_drop_prompt(import_target_name_));
    place_overlay();
    overlay_->show();
    overlay_->raise();
}

void AssetGrid::dragEnterEvent(QDragEnterEvent* event) {
    if (!accepts_file_drag(event->mimeData())) {
        event->ignore();
        return;
    }
    show_overlay();
    event->acceptProposedAction();
}

void AssetGrid::dragMoveEvent(QDragMoveEvent* event) {
    if (!accepts_file_drag(event->mimeData())) {
        event->ignore();
        return;
    }
    show_overlay();
    event->acceptProposedAction();
}

void AssetGrid::dragLeaveEvent(QDragLeaveEvent* event) {
    overlay_->hide();
    QWidget::dragLeaveEvent(event);
}

void AssetGrid::dropEvent(QDropEvent* event) {
    overlay_->hide();
    if (!writable_) {
        event->ignore();
        return;
    }
    const QStringList paths = local_file_paths(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit external_import_requested(paths);
}

}  // namespace qimu
