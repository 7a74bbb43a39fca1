/*
 * Shows asset records as rows of text with a small picture and takes dropped files for import. The
 * model holds the records and answers the view on demand; for a picture it goes back to the
 * widget, which finds the asset id in wanted_ and the key stored there in pictures_. A paint
 * starts a timer, whose timeout resolves the rows near the view and hands the uncached ones to the
 * loader; a finished decode enters the cache and redraws its rows. A separate label offers the
 * same file drop, with the prompt as its own text.
 */
#include "views/asset_list.h"

#include <sys/stat.h>

#include <algorithm>

#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyle>

#include "views/asset_drag.h"
#include "views/asset_grid.h"
#include "views/preview_loader.h"

namespace qimu {

namespace {

// Pixels left free on each side of the drop prompt: a 400 × 300 viewport gives an overlay of 316 ×
// 216.
constexpr int OVERLAY_INSET = 42;
// Enough decoded row pictures for a few screens of rows.
constexpr int LIST_PICTURE_CACHE_LIMIT = 512;

// A file's identity for the picture cache: a rewritten file gets a new key.
PreviewKey picture_key(const QString& source) {
    // The canonical path lets several links to one file share an entry. A file that is missing or
    // cannot be read by stat keeps the path as given, with time and size 0.
    PreviewKey key;
    key.tag = QStringLiteral("list");
    const QString canonical = source.isEmpty() ? QString() : QFileInfo(source).canonicalFilePath();
    struct stat st {};
    if (!canonical.isEmpty() && ::stat(QFile::encodeName(canonical).constData(), &st) == 0) {
        key.path = canonical;
        // Whole seconds and the fraction in one number: 2 s and 5 ns become 2000000005.
        key.mtime_ns = qint64(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
        key.size = qint64(st.st_size);
    } else {
        key.path = source;
    }
    return key;
}

// A style sheet rule that tests a dynamic property is not evaluated again when the property
// changes; taking the style off and putting it back forces that.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// An id that does not convert reads as 0, while asset_id() answers -1 for a row that does not
// exist.
qint64 record_asset_id(const AssetRecord& record) { return record.value(QStringLiteral("id")).toLongLong(); }

}  // namespace

// The records as rows. Texts and ids are read from a record when a row is drawn or asked for;
// handing over new records is one reset, whatever their number.
class AssetListModel : public QAbstractListModel {
public:
    // The list is both the parent, which deletes the model, and the source of the row pictures.
    explicit AssetListModel(AssetListWidget* list) : QAbstractListModel(list), list_(list) {}

    void set_records(const QList<AssetRecord>& records) {
        // The signal sent here, before records_ changes, is the one on which the list empties
        // wanted_.
        beginResetModel();
        records_ = records;
        endResetModel();
    }
    const QList<AssetRecord>& records() const { return records_; }

    int rowCount(const QModelIndex& parent = {}) const override {
        // Rows have no children, so a valid parent has none to count.
        return parent.isValid() ? 0 : static_cast<int>(records_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= records_.size()) return {};
        const AssetRecord& record = records_[index.row()];
        switch (role) {
        case Qt::DisplayRole:
            return AssetListWidget::row_text(record);
        case Qt::UserRole:
            return record_asset_id(record);
        case Qt::SizeHintRole:
            return QSize(0, AssetListWidget::ROW_HEIGHT);
        case Qt::DecorationRole: {
            // Only a cache lookup, so drawing never waits for a decode. Without a cached picture
            // the row is drawn with no icon until dataChanged() asks for this role again.
            const QPixmap picture = list_->picture_for(record_asset_id(record));
            return picture.isNull() ? QVariant() : QVariant(QIcon(picture));
        }
        default:
            return {};
        }
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid()) return Qt::NoItemFlags;
        // Rows are marked as draggable even when the list is read-only; startDrag() is the gate
        // for that. No drop flag is set, because files are dropped on the list as a whole.
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    }

    QStringList mimeTypes() const override { return {ASSET_MIME_TYPE}; }

    // The dragged rows' assets, in the order the view hands them over.
    QMimeData* mimeData(const QModelIndexList& indexes) const override {
        QList<qint64> ids;
        for (const QModelIndex& index : indexes) {
            if (index.isValid() && index.row() < records_.size()) ids.append(record_asset_id(records_[index.row()]));
        }
        // The base view starts no drag when it gets null here.
        if (ids.isEmpty()) return nullptr;
        // release() passes ownership to the caller, as mimeData() requires.
        return asset_ids_mime_data(ids).release();
    }

    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

private:
    AssetListWidget* list_;
    QList<AssetRecord> records_;
};

QString AssetListWidget::row_text(const AssetRecord& record) {
    // The line break divides the two lines of a row. The wording comes from AssetCard, so rows and
    // cards describe a record alike.
    return AssetCard::code_text(record) + QStringLiteral("  ") + AssetCard::name_text(record) + u'\n' +
           AssetCard::meta_text(record) + QStringLiteral("  |  ") + AssetCard::rating_text(record);
}

AssetListWidget::AssetListWidget(QWidget* parent)
    : QListView(parent), import_target_name_(DEFAULT_IMPORT_TARGET_NAME) {
    overlay_ = new QLabel(viewport());
    overlay_->setObjectName(QStringLiteral("importDropOverlay"));
    overlay_->setAlignment(Qt::AlignCenter);
    // The overlay lies over the rows as a child of the viewport, so mouse events have to pass
    // through it.
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay_->hide();
    model_ = new AssetListModel(this);
    setModel(model_);
    setAcceptDrops(true);
    setDragEnabled(true);
    // Every row has the same height, so the layout need not ask each of many thousand rows.
    setUniformItemSizes(true);

    pictures_.set_limit(LIST_PICTURE_CACHE_LIMIT);
    loader_ = new PreviewLoader(this);
    connect(loader_, &PreviewLoader::loaded, this, &AssetListWidget::on_picture_loaded);
    // With a single shot at interval 0, a burst of paints leads to one load, run when control is
    // back in the event loop.
    picture_timer_.setSingleShot(true);
    picture_timer_.setInterval(0);
    connect(&picture_timer_, &QTimer::timeout, this, &AssetListWidget::load_visible_pictures);
    // Only the choice of file per asset is forgotten. The decoded pictures stay in pictures_, so
    // an asset that resolves to the same key again needs no new decode.
    const auto forget = [this] { wanted_.clear(); };
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, forget);
}

AssetListWidget::~AssetListWidget() {
    // The model is a child and is deleted after the members of this class. Its signals are cut off
    // first, so that none can reach wanted_ once that is gone.
    disconnect(model_, nullptr, this, nullptr);
    picture_timer_.stop();
}

void AssetListWidget::set_records(const QList<AssetRecord>& records) { model_->set_records(records); }

const QList<AssetRecord>& AssetListWidget::records() const { return model_->records(); }

int AssetListWidget::count() const {
    return model_->rowCount();
}

qint64 AssetListWidget::asset_id(int row) const {
    const QList<AssetRecord>& rows = model_->records();
    // The row -1 of an invalid index ends here too and gives -1.
    return row >= 0 && row < rows.size() ? record_asset_id(rows[row]) : -1;
}

QPixmap AssetListWidget::picture_for(qint64 asset_id) const {
    // Two steps, from id to request and from its key to the pixmap; a miss in either gives a null
    // pixmap.
    const auto wanted = wanted_.constFind(asset_id);
    return wanted == wanted_.cend() ? QPixmap() : pictures_.find(wanted->key);
}

void AssetListWidget::set_picture_resolver(PictureResolver resolver) {
    resolver_ = std::move(resolver);
    // Another resolver may name other files for the same assets, so the old answers go. The timer
    // makes the new ones come in even if no paint is due.
    wanted_.clear();
    picture_timer_.start();
}

std::pair<int, int> AssetListWidget::rows_near_view() const {
    const int rows = count();
    // An end below the start makes the callers' loops run zero times.
    if (rows == 0) return {0, -1};
    const QModelIndex top = indexAt(QPoint(1, 1));
    const QModelIndex bottom = indexAt(QPoint(1, std::max(1, viewport()->height() - 2)));
    const int first = top.isValid() ? top.row() : 0;
    // No row lies at the bottom edge when the rows end above it, so the last row stands in.
    const int last = bottom.isValid() ? bottom.row() : rows - 1;
    const int span = std::max(1, last - first + 1);
    // With 1000 rows and 100 to 109 in view, span is 10 and the result is 90 to 119. Near the ends
    // the range is cut to rows that exist.
    return {std::max(0, first - span), std::min(rows - 1, last + span)};
}

void AssetListWidget::load_visible_pictures() {
    if (!resolver_ || count() == 0) return;
    const auto [first, last] = rows_near_view();
    // Rows in view are decoded first, then the rows below, then those above.
    const QModelIndex top = indexAt(QPoint(1, 1));
    const int start = top.isValid() ? top.row() : first;
    // For the range 90 to 119 with row 100 at the top, the order is 100 to 119, then 90 to 99.
    QList<int> order;
    for (int row = start; row <= last; ++row) order.append(row);
    for (int row = first; row < start; ++row) order.append(row);
    QList<PreviewRequest> requests;
    bool newly_shown = false;
    for (int row : std::as_const(order)) {
        const qint64 id = asset_id(row);
        // The resolver and the file check run once per asset, not once per paint. The key found
        // then stays in use until the records or the resolver are set again.
        auto wanted = wanted_.find(id);
        if (wanted == wanted_.end()) {
            PreviewRequest request;
            request.source = resolver_(row, id);
            request.key = picture_key(request.source);
            request.box = PICTURE_BOX;
            wanted = wanted_.insert(id, request);
            // A picture still cached from earlier rows shows at once.
            newly_shown = newly_shown || pictures_.contains(request.key);
        }
        if (!pictures_.contains(wanted->key)) requests.append(*wanted);
    }
    loader_->set_wanted(requests);
    // This repaint starts the timer once more, but the next pass finds these ids in wanted_,
    // leaves newly_shown false and so does not go round again.
    if (newly_shown) viewport()->update();
}

void AssetListWidget::on_picture_loaded(const PreviewKey& key, const QImage& image) {
    // For a null pixmap the cache stores its fallback. The key then counts as cached, and a file
    // that cannot be decoded is not requested again on each paint.
    pictures_.insert(key, image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    // The loop does not stop at the first match, since several assets may show the same file. Rows
    // further away need no signal: they find the picture in the cache when they are drawn.
    const auto [first, last] = rows_near_view();
    for (int row = first; row <= last; ++row) {
        const auto wanted = wanted_.constFind(asset_id(row));
        if (wanted != wanted_.cend() && wanted->key == key) {
            const QModelIndex index = model_->index(row);
            emit model_->dataChanged(index, index, {Qt::DecorationRole});
        }
    }
}

void AssetListWidget::paintEvent(QPaintEvent* event) {
    // Pictures are asked for after the paint, so that the rows show at once.
    if (resolver_ && !picture_timer_.isActive()) picture_timer_.start();
    QListView::paintEvent(event);
}

void AssetListWidget::set_writable(bool writable) {
    writable_ = writable;
    setAcceptDrops(writable);
    // Drags over the rows arrive at the viewport, so it has to follow the same setting as the
    // list.
    viewport()->setAcceptDrops(writable);
    setDragEnabled(writable);
    // A drag may be under way when writing is turned off, and its prompt must not stay on screen.
    if (!writable) overlay_->hide();
}

void AssetListWidget::set_import_target_name(const QString& name) {
    import_target_name_ = import_target_or_default(name);
    // A hidden overlay needs no new text, because show_overlay() writes it each time.
    if (overlay_->isVisible()) overlay_->setText(import_drop_prompt(import_target_name_));
}

QList<qint64> AssetListWidget::selected_asset_ids() const {
    QList<qint64> ids;
    for (const QModelIndex& index : selectionModel()->selectedIndexes()) ids.append(asset_id(index.row()));
    return ids;
}

void AssetListWidget::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QListView::selectionChanged(selected, deselected);
    // The signal carries no ids; a listener asks selected_asset_ids(). A model reset clears the
    // selection without signals, so set_records() does not lead here.
    emit selection_changed();
}

void AssetListWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::RightButton) {
        QListView::mousePressEvent(event);
        return;
    }
    // The base class does not see right presses, as it could change the selection before the menu
    // opens. On empty space the selection stays and no menu is requested.
    event->accept();
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid()) return;
    // With rows 2 and 3 selected, a right press on 3 passes both ids, while one on 7 first makes 7
    // the whole selection.
    if (!selectionModel()->isSelected(index)) {
        selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        // NoUpdate moves the keyboard position without touching the selection just made.
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
    emit context_menu_requested(selected_asset_ids(), asset_id(index.row()), event->globalPosition().toPoint());
}

void AssetListWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        clearSelection();
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void AssetListWidget::startDrag(Qt::DropActions supported_actions) {
    Q_UNUSED(supported_actions);
    if (!writable_ || !selectionModel()->hasSelection()) return;
    // Offering only a copy matters: after a move, the base view would try to remove the dragged
    // rows.
    QListView::startDrag(Qt::CopyAction);
}

bool AssetListWidget::accepts_file_drag(const QMimeData* mime) const {
    // Any URL passes at this stage; local_file_paths() decides at the drop, and an empty result
    // refuses it.
    return writable_ && mime != nullptr && mime->hasUrls();
}

void AssetListWidget::place_overlay() {
    overlay_->setGeometry(
        viewport()->rect().adjusted(OVERLAY_INSET, OVERLAY_INSET, -OVERLAY_INSET, -OVERLAY_INSET));
}

void AssetListWidget::show_overlay() {
    overlay_->setText(import_drop_prompt(import_target_name_));
    place_overlay();
    overlay_->show();
    overlay_->raise();
}

// The base handlers are left out here and below, because they accept only the formats the model
// lists and would turn files away.
void AssetListWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (!accepts_file_drag(event->mimeData())) {
        event->ignore();
        return;
    }
    show_overlay();
    event->acceptProposedAction();
}

void AssetListWidget::dragMoveEvent(QDragMoveEvent* event) {
    if (!accepts_file_drag(event->mimeData())) {
        event->ignore();
        return;
    }
    show_overlay();
    event->acceptProposedAction();
}

void AssetListWidget::dragLeaveEvent(QDragLeaveEvent* event) {
    overlay_->hide();
    event->accept();
}

void AssetListWidget::dropEvent(QDropEvent* event) {
    // A drop is not followed by a leave event, so the prompt has to be hidden here, even if the
    // drop is then refused.
    overlay_->hide();
    const QStringList paths = writable_ ? local_file_paths(event->mimeData()) : QStringList();
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit external_import_requested(paths);
}

void AssetListWidget::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // The overlay is in no layout, so its geometry has to be set by hand.
    if (overlay_->isVisible()) place_overlay();
}

// ---------------------------------------------------------------------------------------------

ImportDropLabel::ImportDropLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent), normal_text_(text), import_target_name_(DEFAULT_IMPORT_TARGET_NAME) {
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    // Set from the start, so that a style rule for the value false matches before the first drag.
    setProperty("dragActive", false);
}

void ImportDropLabel::set_import_target_name(const QString& name) {
    import_target_name_ = import_target_or_default(name);
    if (drag_active_) setText(import_drop_prompt(import_target_name_));
}

void ImportDropLabel::set_normal_text(const QString& text) {
    normal_text_ = text;
    // During a drag the new text is only stored; set_drag_active(false) brings it up.
    if (!drag_active_) setText(text);
}

void ImportDropLabel::set_drag_active(bool active) {
    drag_active_ = active;
    // The property has to change before repolish(), which makes the style read it.
    setProperty("dragActive", active);
    setText(active ? import_drop_prompt(import_target_name_) : normal_text_);
    repolish(this);
}

void ImportDropLabel::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData() == nullptr || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    set_drag_active(true);
    event->acceptProposedAction();
}

void ImportDropLabel::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData() == nullptr || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    // The enter event has already set the active state; setting it again would restyle the label
    // on each mouse move.
    event->acceptProposedAction();
}

void ImportDropLabel::dragLeaveEvent(QDragLeaveEvent* event) {
    set_drag_active(false);
    event->accept();
}

void ImportDropLabel::dropEvent(QDropEvent* event) {
    const QStringList paths = local_file_paths(event->mimeData());
    // Ends the drag state before the signal, so receivers find the label back to normal, and does
    // so for a refused drop as well.
    set_drag_active(false);
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit external_import_requested(paths);
}

void ImportDropLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
    QLabel::mousePressEvent(event);
}

}  // namespace qimu
