/*
 * Shows a long list of assets as a scrolling grid in which the rows near the viewport have widgets
 * and the others exist as records. A card's rectangle follows from its index alone, and scrolling,
 * resizing or new records bind pooled widgets to the indexes now in range. Cards turn mouse input
 * into signals, which the grid translates through display_index into selection, drags and menus.
 * Pictures come from a cache, and missing ones are requested from a loader that answers through
 * on_preview_loaded(). The layout must be computed before the scroll range, and the range before
 * cards are placed.
 */
#include "views/asset_grid.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QMouseEvent>
#include <QRubberBand>
#include <QScrollBar>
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
// Part of the height in both card_height_for() and resize_card(). The grid spaces its rows by the
// first and a card fixes its size by the second, so the two sums must stay equal.
constexpr int CARD_TEXT_HEIGHT = 102;
constexpr int OVERLAY_INSET = 42;
// The timer restarts with each further resize, so the relayout runs once 70 ms have passed without
// another one.
constexpr int RELAYOUT_DELAY_MS = 70;
constexpr int TEXT_LINE_HEIGHT = 17;
constexpr int ENSURE_VISIBLE_MARGIN = 24;
// 4,000,000 ns is 4 ms. The clock is read between batches, so one turn can overrun by the length
// of a batch.
constexpr qint64 ID_INDEX_STEP_NS = 4'000'000;

// Reads the id through its text form, so digit strings work too. Text that is not a number gives
// 0.
qint64 record_id(const AssetRecord& record) { return value(record, QStringLiteral("id")).toLongLong(); }

// The same id without a text round trip for the integer ids that the library hands out.
qint64 fast_record_id(const AssetRecord& record) {
    if (record.table()) return record.id();  // a stored id is always an integer
    static const QString key = QStringLiteral("id");
    const QVariant id = record.value(key);
    // An id of another type, such as text, takes the slower way through record_id().
    if (id.typeId() == QMetaType::LongLong || id.typeId() == QMetaType::Int) return id.toLongLong();
    return record_id(record);
}

// The fixed height lets a card's height follow from its width alone, whatever the texts are. Mouse
// events pass through to the card, which handles clicks and drags for its whole area.
QLabel* make_text_label(const QString& object_name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(object_name);
    label->setFixedHeight(TEXT_LINE_HEIGHT);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return label;
}

// Style sheet rules that select on a dynamic property are not evaluated again when the property
// changes. Removing and reapplying the style makes the new value show.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AssetCard

AssetCard::AssetCard(const AssetRecord& record, const QPixmap& pixmap, QWidget* parent)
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
    // Both calls write into the labels, so they come after these exist. The default width holds
    // until the grid passes its own.
    update_record(record);
    resize_card(ASSET_CARD_WIDTH_DEFAULT);
}

qint64 AssetCard::asset_id() const {
    return record_id(record_);
}

QString AssetCard::code_text(const AssetRecord& record) {
    const QString model = value(record, QStringLiteral("model_no"));
    if (!model.isEmpty()) return model;
    // Without a model number the id is shown, padded to four digits: 42 gives BAG-0042, and 12345
    // stays BAG-12345.
    return QStringLiteral("BAG-%1").arg(record_id(record), 4, 10, QLatin1Char('0'));
}

QString AssetCard::name_text(const AssetRecord& record) {
    const QString name = value(record, QStringLiteral("name"));
    return name.isEmpty() ? QStringLiteral("未命名包款") : name;
}

QString AssetCard::meta_text(const AssetRecord& record) {
    QString material = value(record, QStringLiteral("material_tags"));
    QString color = value(record, QStringLiteral("color_tags"));
    if (material.isEmpty()) material = QStringLiteral("未标注材质");
    if (color.isEmpty()) color = QStringLiteral("未标注颜色");
    return material + QStringLiteral("  |  ") + color;
}

QString AssetCard::rating_text(const AssetRecord& record) {
    const QString rating = normalize_asset_rating(record.value(QStringLiteral("rating")));
    return rating.isEmpty() ? QStringLiteral("未评级") : rating + QStringLiteral("级");
}

QString AssetCard::status_text(const AssetRecord& record) {
    QString text = rating_text(record);
    bool ok = false;
    const qlonglong favorite = value(record, QStringLiteral("favorite")).trimmed().toLongLong(&ok);
    // An empty or non-numeric field fails the conversion and counts as not marked; "1" adds the
    // suffix, "0" does not.
    if (ok && favorite != 0) text += QStringLiteral("  收藏");
    return text;
}

// A preview box 150 high gives 150 + 6 + 102 = 258. Being static, it lets the grid place rows for
// which no card exists.
int AssetCard::card_height_for(int width) {
    return asset_preview_size(width).height() + 6 + CARD_TEXT_HEIGHT;
}

// Replaces the record and its texts but leaves the picture alone; request_preview() decides
// whether another one is needed.
void AssetCard::update_record(const AssetRecord& record) {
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
    // Stored before show_pixmap(), which derives its box from width_ and not from the argument.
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
    // Pictures are shrunk but never enlarged. In a box of 200 by 150, one of 400 by 200 becomes
    // 200 by 100, and one of 80 by 60 stays as it is. Sizes are compared in device-independent
    // pixels.
    if (logical.width() <= box.width() && logical.height() <= box.height()) {
        image_->setPixmap(pixmap_);
    } else {
        image_->setPixmap(pixmap_.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
}

// A null pixmap empties the image area, but the new width still takes effect.
void AssetCard::set_preview_pixmap(const QPixmap& pixmap, int width) {
    pixmap_ = pixmap;
    resize_card(width);
}

void AssetCard::set_selected(bool selected) {
    // Each selection change calls this for all live cards, so those whose state stays the same
    // skip the costly repolish.
    if (selected == selected_) return;
    selected_ = selected;
    setProperty("selected", selected);
    repolish(this);
}

// A left press is merely remembered and the click is reported on release. Otherwise, pressing one
// of several selected cards to drag them would first reduce the selection to that card.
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
        // Set before the signal, because the grid runs the whole drag inside this call and further
        // moves must not start a second one. A release that still arrives then reports no click.
        drag_started_ = true;
        emit drag_requested(asset_id());
        return;
    }
    QFrame::mouseMoveEvent(event);
}

void AssetCard::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The state is copied and reset before the signal, so the card is idle again whatever the
        // receiver does. The modifiers reported are those held at the press.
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
    : QAbstractScrollArea(parent), thumb_dir_(thumb_dir.isEmpty() ? app_paths().thumb_dir : thumb_dir) {
    setObjectName(QStringLiteral("assetGrid"));
    viewport()->setObjectName(QStringLiteral("assetGridViewport"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMinimumWidth(320);
    setFocusPolicy(Qt::StrongFocus);
    // Drag events arrive at the viewport, and QAbstractScrollArea passes them on to the handlers
    // of this class.
    viewport()->setAcceptDrops(true);
    band_ = new QRubberBand(QRubberBand::Rectangle, viewport());
    band_->setAttribute(Qt::WA_TransparentForMouseEvents);
    band_->hide();
    overlay_ = new QLabel(viewport());
    overlay_->setObjectName(QStringLiteral("importDropOverlay"));
    overlay_->setAlignment(Qt::AlignCenter);
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay_->hide();
    relayout_timer_.setSingleShot(true);
    connect(&relayout_timer_, &QTimer::timeout, this, &AssetGrid::relayout);
    // Reading the id of every record touches 100,000 maps scattered over the heap; that work is
    // spread over idle turns of the event loop instead of holding up the first paint.
    index_timer_.setSingleShot(true);
    connect(&index_timer_, &QTimer::timeout, this, &AssetGrid::index_idle_step);
    loader_ = new PreviewLoader(this);
    connect(loader_, &PreviewLoader::loaded, this, &AssetGrid::on_preview_loaded);
    // A first layout, so that card rectangles can be computed before any resize event has come.
    layout_ = asset_grid_layout(viewport()->width(), slider_width_);
    card_height_ = AssetCard::card_height_for(layout_.card_width);
}

AssetGrid::~AssetGrid() = default;

void AssetGrid::set_thumbnail_resolver(ThumbnailResolver resolver) {
    cache_.set_thumbnail_resolver(std::move(resolver));
}

// When `ids` is as long as `records`, ids[i] must be the id of records[i]; it is used as given and
// saves reading the maps. With any other length it is dropped and the ids are read from the
// records.
void AssetGrid::set_records(const QList<AssetRecord>& records, const QList<qint64>& ids) {
    records_ = records;
    ids_given_ = !records.isEmpty() && ids.size() == records.size();
    ids_ = ids_given_ ? ids : QList<qint64>();
    index_by_id_.clear();
    index_built_ = 0;
    if (records_.isEmpty()) {
        index_timer_.stop();
    } else {
        index_timer_.start(0);
    }
    // Selection and anchor belong to the old list. They are dropped here without emitting
    // selection_changed.
    selected_.clear();
    selected_set_.clear();
    anchor_.reset();
    // Cards keep their widgets and take the record now shown at their place; a record that did
    // not change (the same shared map) keeps its texts and picture as they are. Records are read
    // through at(): a write access would copy the caller's list of 100,000 records.
    const int count = static_cast<int>(records_.size());
    for (auto it = live_.begin(); it != live_.end();) {
        AssetCard* card = it.value();
        // Places past the end of a shorter list have no record. The card goes to the pool here and
        // not through release_card(), because the loop needs the iterator that erase() returns.
        if (it.key() >= count) {
            card->hide();
            card->display_index = -1;
            spare_.append(card);
            it = live_.erase(it);
            continue;
        }
        card->set_selected(false);
        const AssetRecord& record = records_.at(it.key());
        if (!card->record().isSharedWith(record)) card->update_record(record);
        ++it;
    }
    // This also asks for the previews of all live cards again, which gives a card with a changed
    // record its own picture.
    relayout();
}

// Indexes the records from index_built_ up to but not including `end`, which is cut to the list's
// size: with 512 built and an end of 1024, places 512 to 1023 are added. It is const so that
// lookups can complete the index, which merely repeats what records_ and the given ids hold.
void AssetGrid::extend_id_index(qsizetype end) const {
    end = std::min(end, records_.size());
    const qsizetype begin = index_built_;
    if (begin >= end) return;
    if (begin == 0) {
        if (!ids_given_) ids_.reserve(records_.size());
        index_by_id_.reserve(records_.size());
    }
    if (ids_given_) {
        const qint64* given = ids_.constData();
        for (qsizetype i = begin; i < end; ++i) {
            if (!index_by_id_.contains(given[i])) index_by_id_.insert(given[i], i);
        }
        index_built_ = end;
        return;
    }
    ids_.resize(end);
    qint64* out = ids_.data();
    const AssetRecord* in = records_.constData();
    for (qsizetype i = begin; i < end; ++i) out[i] = fast_record_id(in[i]);
    for (qsizetype i = begin; i < end; ++i) {
        // The first card of an id answers for it, whether the index is complete or not.
        if (!index_by_id_.contains(out[i])) index_by_id_.insert(out[i], i);
    }
    index_built_ = end;
}

// Takes batches of 512 until the time is used up or the index is complete. The zero timer then
// asks for another turn, so waiting events are handled in between.
void AssetGrid::index_idle_step() {
    QElapsedTimer clock;
    clock.start();
    constexpr qsizetype STEP = 512;
    while (!id_index_complete() && clock.nsecsElapsed() < ID_INDEX_STEP_NS) extend_id_index(index_built_ + STEP);
    if (!id_index_complete()) index_timer_.start(0);
}

// Gives -1 for an unknown id. A hit in a partial index is final, because indexing runs from the
// front and the first of equal ids wins. A miss proves nothing before the index is complete, so
// the rest is indexed at once.
qsizetype AssetGrid::asset_index(qint64 asset_id) const {
    const qsizetype found = index_by_id_.value(asset_id, -1);
    if (found >= 0 || id_index_complete()) return found;
    finish_id_index();
    return index_by_id_.value(asset_id, -1);
}

// The index must lie within records_. Beyond the indexed part the id is read from the record, so a
// single card does not force the whole index to be built.
qint64 AssetGrid::id_at(int index) const {
    if (ids_given_ || index < index_built_) return ids_.at(index);
    return fast_record_id(records_.at(index));
}

void AssetGrid::set_card_width(const QVariant& width) {
    // Kept apart from layout_.card_width, which each relayout derives anew from this value and the
    // viewport's width.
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

bool AssetGrid::update_record(const AssetRecord& record) {
    const qsizetype index = asset_index(record_id(record));
    if (index < 0) return false;
    // The replacement has the id it was found by, so the id index stays valid. Outside the live
    // window just the list changes, and the card reads the record when it is materialized.
    records_[index] = record;
    if (AssetCard* card = live_.value(static_cast<int>(index))) card->update_record(record);
    return true;
}

// The list keeps the order and the set answers membership, so both are replaced together. Live
// cards are updated here, and cards bound later read the set in materialize(). The signal carries
// a copy, so a receiver that changes the selection again does not alter the list being delivered.
void AssetGrid::apply_selection(const QList<qint64>& ids, bool emit_signal) {
    selected_ = ids;
    selected_set_ = QSet<qint64>(ids.begin(), ids.end());
    for (AssetCard* card : std::as_const(live_)) card->set_selected(selected_set_.contains(card->asset_id()));
    if (emit_signal) emit selection_changed(QList<qint64>(selected_));
}

// Keeps the given order and drops repeated and unknown ids: 5, 9, 5, 77 becomes 5, 9 when 77 is
// not in the grid. The anchor is left as it is.
void AssetGrid::set_selected_ids(const QList<qint64>& ids, bool emit_signal) {
    QList<qint64> kept;
    QSet<qint64> seen;
    for (qint64 id : ids) {
        if (!seen.contains(id) && asset_index(id) >= 0) {
            kept.append(id);
            seen.insert(id);
        }
    }
    apply_selection(kept, emit_signal);
}

void AssetGrid::select_all() {
    // Without given ids, ids_ covers just the indexed front part until the index is complete.
    finish_id_index();
    apply_selection(ids_, true);
}

void AssetGrid::clear_selection() {
    anchor_.reset();
    apply_selection({}, true);
}

// A card reports the place it shows (its display index), so a click needs no id lookup.
void AssetGrid::on_card_clicked(AssetCard* card, Qt::KeyboardModifiers modifiers) {
    setFocus(Qt::MouseFocusReason);
    const int i = card->display_index;
    // A card in the spare pool has the display index -1.
    if (i < 0 || i >= records_.size()) return;
    const qint64 asset_id = card->asset_id();
    QList<qint64> next;
    // Shift selects everything between the anchor and the click, in either direction, and leaves
    // the anchor in place, so the next Shift click measures from the same card. With the anchor at
    // 7, a click at 3 selects places 3 to 7. Without an anchor, Shift is ignored.
    if ((modifiers & Qt::ShiftModifier) && anchor_) {
        const int low = std::min(*anchor_, i);
        const int high = std::max(*anchor_, i);
        next.reserve(high - low + 1);
        for (int index = low; index <= high; ++index) next.append(id_at(index));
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

void AssetGrid::on_card_context(AssetCard* card, const QPoint& global_pos) {
    setFocus(Qt::MouseFocusReason);
    const int index = card->display_index;
    if (index < 0 || index >= records_.size()) return;
    const qint64 asset_id = card->asset_id();
    // A right click inside the selection keeps it, so the menu applies to all selected assets.
    // Outside it, the card becomes the selection first, and receivers learn of that before the
    // menu is requested.
    if (!selected_set_.contains(asset_id)) {
        anchor_ = index;
        apply_selection({asset_id}, true);
    }
    emit context_menu_requested(QList<qint64>(selected_), asset_id, global_pos);
}

void AssetGrid::on_card_drag(AssetCard* card) {
    const int index = card->display_index;
    if (index < 0 || index >= records_.size()) return;
    const qint64 asset_id = card->asset_id();
    // An unselected card is dragged alone, a selected one brings the whole selection along. This
    // comes before the grab, so the drag picture shows the card as selected.
    if (!selected_set_.contains(asset_id)) apply_selection({asset_id}, true);
    // A receiver of selection_changed may have emptied the selection in the meantime.
    if (selected_.isEmpty()) return;
    const QPixmap pixmap = card->grab().scaled(140, 140, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    exec_drag(asset_ids_mime_data(selected_), pixmap);
}

void AssetGrid::exec_drag(std::unique_ptr<QMimeData> mime, const QPixmap& pixmap) {
    auto* drag = new QDrag(this);
    // QDrag takes over the mime data, hence release(). The exec() call below returns once the drag
    // has ended.
    drag->setMimeData(mime.release());
    if (!pixmap.isNull()) drag->setPixmap(pixmap);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

// --- layout and the window of live cards ---

int AssetGrid::scroll_offset() const {
    return verticalScrollBar()->value();
}

// Gives content coordinates, from which callers subtract the scroll offset to place a card in the
// viewport. With 3 columns, index 7 falls in row 2 and column 1, both counted from zero.
QRect AssetGrid::rect_for_index(int index) const {
    const int columns = std::max(1, layout_.columns);
    const int row = index / columns;
    const int column = index % columns;
    return {layout_.left_margin + column * (layout_.card_width + layout_.gap),
            GRID_TOP_MARGIN + row * (card_height_ + GRID_ROW_GAP), layout_.card_width, card_height_};
}

QRect AssetGrid::card_rect(qint64 asset_id) const {
    const qsizetype index = asset_index(asset_id);
    return index < 0 ? QRect() : rect_for_index(static_cast<int>(index));
}

int AssetGrid::content_height() const {
    const qint64 count = records_.size();
    if (count == 0) return 0;
    const qint64 columns = std::max(1, layout_.columns);
    // Rounds up, so a partly filled row counts: 10 records in 4 columns need (10 + 3) / 4 = 3
    // rows. The 64-bit sum is capped because the scroll bar takes an int.
    const qint64 rows = (count + columns - 1) / columns;
    const qint64 height = rows * (card_height_ + GRID_ROW_GAP) + GRID_TOP_MARGIN + GRID_BOTTOM_MARGIN;
    return static_cast<int>(std::min<qint64>(height, std::numeric_limits<int>::max()));
}

QRect AssetGrid::visible_area() const {
    return QRect(QPoint(0, scroll_offset()), viewport()->size());
}

void AssetGrid::update_scroll_bar() {
    QScrollBar* bar = verticalScrollBar();
    const int view_height = viewport()->height();
    bar->setSingleStep(std::max(1, (card_height_ + GRID_ROW_GAP) / 5));
    bar->setPageStep(std::max(1, view_height));
    // Content of 2000 in a view of 600 gives the range 0 to 1400, and content shorter than the
    // view gives no range. A smaller range can lower the current value, which then arrives in
    // scrollContentsBy().
    bar->setRange(0, std::max(0, content_height() - view_height));
}

// The order matters: the layout gives the card width, the width gives the height, both give the
// scroll range, and the range can change the offset at which cards are placed. A pending delayed
// relayout is cancelled because this one does its work.
void AssetGrid::relayout() {
    relayout_timer_.stop();
    laid_out_while_hidden_ = !isVisible();
    layout_ = asset_grid_layout(viewport()->width(), slider_width_);
    card_height_ = AssetCard::card_height_for(layout_.card_width);
    update_scroll_bar();
    update_visible_cards(true);
}

// Returns the card already at this place, or binds a pooled or new one to it; the index must lie
// within records_. A card asked for outside the window, as card_for_asset() may do, stays live
// until update_visible_cards() next releases it.
AssetCard* AssetGrid::materialize(int index) {
    if (AssetCard* card = live_.value(index)) return card;
    AssetCard* card = nullptr;
    if (!spare_.isEmpty()) {
        card = spare_.takeLast();
        card->update_record(records_.at(index));
    } else {
        card = new AssetCard(records_.at(index), QPixmap(), viewport());
        // Connected once for each widget. A pooled card keeps these connections, and the handlers
        // read its current display_index, so they must not be made again on reuse.
        connect(card, &AssetCard::clicked, this,
                [this, card](qint64, Qt::KeyboardModifiers modifiers) { on_card_clicked(card, modifiers); });
        connect(card, &AssetCard::opened, this, &AssetGrid::asset_opened);
        connect(card, &AssetCard::drag_requested, this, [this, card](qint64) { on_card_drag(card); });
        connect(card, &AssetCard::context_requested, this,
                [this, card](qint64, const QPoint& global_pos) { on_card_context(card, global_pos); });
    }
    card->display_index = index;
    // Forgets the key of the asset shown before, so that request_preview() does not take the old
    // picture for the present one.
    card->preview_key = {};
    // A pooled card still has the selected state it had when it was released.
    card->set_selected(selected_set_.contains(card->asset_id()));
    live_.insert(index, card);
    request_preview(card);
    card->setGeometry(rect_for_index(index).translated(0, -scroll_offset()));
    card->show();
    // A new child widget is stacked above its siblings, so the drop prompt and the band are lifted
    // back on top.
    if (overlay_->isVisible()) overlay_->raise();
    if (band_->isVisible()) band_->raise();
    return card;
}

// Cards are pooled and not deleted. As new ones are made just when the pool is empty, their total
// stays at the largest number that was live at one time.
void AssetGrid::release_card(int index) {
    AssetCard* card = live_.take(index);
    if (card == nullptr) return;
    card->hide();
    card->display_index = -1;
    spare_.append(card);
}

void AssetGrid::request_preview(AssetCard* card) {
    const PreviewRequest request = cache_.request(card->record(), thumb_dir_, layout_.card_width, writable_);
    // With the same key and a picture in place, there is nothing to look up and the card just
    // takes the current width.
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
    const int offset = visible.top();
    const int row_height = card_height_ + GRID_ROW_GAP;
    const int overscan = std::max(row_height, visible.height() / 2);
    const int columns = std::max(1, layout_.columns);
    auto row_of = [&](int y) { return std::max(0, (y - GRID_TOP_MARGIN) / std::max(1, row_height)); };
    // An empty range to begin with. Without records or viewport area it stays empty, so the live
    // cards all go to the pool and none is bound.
    int first = 0;
    int last = -1;
    int visible_first = 0;
    int visible_last = -1;
    if (count > 0 && !visible.isEmpty()) {
        // With rows 300 apart, 4 columns, a view 600 high and an offset of 918, the overscan is
        // 300. The window starts at row (618 - 18) / 300 = 2 and ends at row (1817 - 18) / 300 =
        // 5, which are cards 8 to 23. The visible part is rows 3 to 4, cards 12 to 19.
        first = std::min(count, row_of(visible.top() - overscan) * columns);
        last = std::min(count - 1, (row_of(visible.bottom() + overscan) + 1) * columns - 1);
        visible_first = std::min(count, row_of(visible.top()) * columns);
        visible_last = std::min(count - 1, (row_of(visible.bottom()) + 1) * columns - 1);
    }
    // The cache keeps a few windows of cards, so scrolling back and forth and relayouts at the
    // same width cost no decoding, while memory follows the viewport.
    const int window_cards = std::max(0, last - first + 1);
    cache_.set_limit(std::max(ASSET_PREVIEW_CACHE_LIMIT, PREVIEW_CACHE_SCREENS * window_cards));

    // A copy of the keys, because release_card() changes live_. Releasing comes before binding, so
    // widgets that scrolled out serve the rows that scrolled in.
    const QList<int> live_indexes = live_.keys();
    for (int index : live_indexes) {
        if (index < first || index > last) release_card(index);
    }
    for (int index = first; index <= last; ++index) {
        const bool existed = live_.contains(index);
        AssetCard* card = materialize(index);
        if (existed) {
            // Plain scrolling leaves the previews of cards already live alone. A relayout
            // refreshes them, since the card width may have changed; a card bound just now has
            // already asked.
            if (refresh_previews) request_preview(card);
            card->setGeometry(rect_for_index(index).translated(0, -offset));
        }
    }
    // Decoding order: visible cards top to bottom, then the overscan below, then above.
    QList<PreviewRequest> wanted;
    QSet<PreviewKey> queued;
    auto want = [&](int index) {
        AssetCard* card = live_.value(index);
        // Cards that share a picture share its key, which is queued once.
        if (card == nullptr || queued.contains(card->preview_key)) return;
        if (cache_.contains(card->preview_key)) {
            // The picture may have reached the cache after the card asked for it; then the card
            // takes it here without decoding.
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
    // The complete list is passed each time, even when empty, so it describes the present window
    // and not the places scrolled past.
    loader_->set_wanted(wanted);
}

void AssetGrid::on_preview_loaded(const PreviewKey& key, const QImage& image) {
    // A null image is entered as an empty pixmap and not skipped, since want() queues nothing for
    // a key that the cache contains.
    cache_.insert(key, image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    const QPixmap pixmap = cache_.find(key);
    for (AssetCard* card : std::as_const(live_)) {
        // Several cards can show the same picture, so the loop does not stop at the first match.
        // If the card has scrolled away, the result just stays in the cache.
        if (card->preview_key == key) card->set_preview_pixmap(pixmap, layout_.card_width);
    }
}

AssetCard* AssetGrid::card_for_asset(qint64 asset_id) {
    const qsizetype index = asset_index(asset_id);
    if (index < 0) return nullptr;
    return materialize(static_cast<int>(index));
}

void AssetGrid::ensure_visible(qint64 asset_id) {
    const QRect card = card_rect(asset_id);
    // An unknown id gives a null rectangle, and the grid does not move.
    if (card.isNull()) return;
    const QRect wanted = card.adjusted(0, -ENSURE_VISIBLE_MARGIN, 0, ENSURE_VISIBLE_MARGIN);
    QScrollBar* bar = verticalScrollBar();
    const int top = bar->value();
    const int height = viewport()->height();
    // Scrolls no further than needed. In a view of 600 at offset 0, a wanted span from 500 to 779
    // moves the grid to 780 - 600 = 180. For the first row the wanted top is negative, and the
    // scroll bar holds it at 0.
    if (wanted.top() < top) {
        bar->setValue(wanted.top());
    } else if (wanted.bottom() >= top + height) {
        // A card taller than the view shows its top.
        bar->setValue(std::min(wanted.bottom() + 1 - height, wanted.top()));
    }
}

QList<AssetCard*> AssetGrid::cards() const {
    QList<int> indexes = live_.keys();
    // The keys are sorted so that callers get the cards in display order.
    std::sort(indexes.begin(), indexes.end());
    QList<AssetCard*> out;
    for (int index : indexes) out.append(live_.value(index));
    return out;
}

void AssetGrid::scrollContentsBy(int, int dy) {
    if (dy == 0) return;
    // Moving the viewport's children with their pixels costs less than placing every card again;
    // the overlay stays where it was in the viewport.
    viewport()->scroll(0, dy);
    if (overlay_->isVisible()) place_overlay();
    update_visible_cards();
    // The mouse may rest while the content moves, so the band is computed again from its last
    // position and the new offset.
    if (band_active_) update_band();
}

// --- mouse, keys, geometry ---

void AssetGrid::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        setFocus(Qt::MouseFocusReason);
        band_last_pos_ = event->position().toPoint();
        // The origin is kept in content coordinates and the last position in viewport coordinates,
        // which is what update_band() expects. Cards accept their own left presses, so this one
        // fell beside them.
        band_origin_ = band_last_pos_ + QPoint(0, scroll_offset());
        band_active_ = false;
        band_pressed_ = true;
        clear_selection();
        event->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void AssetGrid::mouseMoveEvent(QMouseEvent* event) {
    if (!band_pressed_ || !(event->buttons() & Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    band_last_pos_ = event->position().toPoint();
    const QPoint pos = band_last_pos_ + QPoint(0, scroll_offset());
    // Below the platform's drag distance no band appears, so a slightly shaky click just clears
    // the selection.
    if (!band_active_ && (pos - band_origin_).manhattanLength() >= QApplication::startDragDistance()) {
        band_active_ = true;
        band_->raise();
        band_->show();
    }
    if (band_active_) update_band();
}

// The band spans from where the press was in the content to where the mouse is now, so it keeps
// its anchor when the grid scrolls underneath.
void AssetGrid::update_band() {
    const int offset = scroll_offset();
    const QRect band = QRect(band_origin_, band_last_pos_ + QPoint(0, offset)).normalized();
    band_->setGeometry(band.translated(0, -offset));
    QList<qint64> hit;
    const int count = static_cast<int>(records_.size());
    if (count > 0) {
        const int row_height = card_height_ + GRID_ROW_GAP;
        const int columns = std::max(1, layout_.columns);
        // Narrows the search to rows near the band, with one spare row on either side, and leaves
        // the exact decision to intersects(). With rows 300 apart, a band from 700 to 1000 tests
        // rows 682 / 300 - 1 = 1 to 982 / 300 + 1 = 4. Cards without a widget are found too, since
        // rectangles come from indexes.
        const int first_row = std::max(0, (band.top() - GRID_TOP_MARGIN) / row_height - 1);
        const int last_row = std::max(0, (band.bottom() - GRID_TOP_MARGIN) / row_height + 1);
        for (int index = first_row * columns; index < count && index < (last_row + 1) * columns; ++index) {
            if (rect_for_index(index).intersects(band)) hit.append(id_at(index));
        }
    }
    // Moves that touch the same cards emit no further selection_changed.
    if (hit != selected_) apply_selection(hit, true);
}

void AssetGrid::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && band_pressed_) {
        // The selection was applied while the band moved, so the release merely ends the band.
        band_pressed_ = false;
        band_active_ = false;
        band_->hide();
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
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
    QAbstractScrollArea::keyPressEvent(event);
}

void AssetGrid::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (overlay_->isVisible()) place_overlay();
    // Coalescing is for a user dragging the window's edge. A grid last laid out while hidden gets
    // its real size from the window's layout as it shows; waiting would let the first paint show
    // the cards laid out for the width it had while hidden (a single column at start-up, while
    // the event loop is busy building the other pages).
    if (laid_out_while_hidden_) {
        relayout();
        return;
    }
    relayout_timer_.start(RELAYOUT_DELAY_MS);
    // Positions stay valid until the relayout; the scroll range follows the new height now and
    // newly uncovered rows get their cards.
    update_scroll_bar();
    update_visible_cards();
}

void AssetGrid::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    update_visible_cards();
}

// --- drops from outside ---

bool AssetGrid::accepts_file_drag(const QMimeData* mime) const {
    // The grid's own drags carry asset ids and no URLs, so they are not taken for imports. Web
    // links do pass here and are filtered out at the drop.
    return writable_ && mime != nullptr && mime->hasUrls();
}

void AssetGrid::place_overlay() {
    // Over the viewport, not the content: the prompt stays in sight however far the grid scrolls.
    overlay_->setGeometry(viewport()->rect().adjusted(OVERLAY_INSET, OVERLAY_INSET, -OVERLAY_INSET, -OVERLAY_INSET));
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
    QAbstractScrollArea::dragLeaveEvent(event);
}

void AssetGrid::dropEvent(QDropEvent* event) {
    overlay_->hide();
    // Checked again, because the grid may have become read-only after the drag entered.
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
