/*
 * Lets the user pick assets from a large library by folder and search text, and holds a small
 * dialog that asks where an image should come from. The picker turns the records into a compact
 * entry list, and refill() filters that list into rows for the model, which fetches names and
 * icons through callbacks only when the view asks. The chosen ids live in the dialog and not in
 * the view, so they outlast a change of filter. Images are decoded and search texts folded on the
 * global thread pool; decoded images come back as queued calls, so widgets are touched on the
 * dialog's thread alone. A generation counter, raised by each refill, marks icon results that
 * belong to an older list.
 */
#include "boards/board_asset_picker.h"

#include <algorithm>
#include <mutex>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/dialog_fit.h"
#include "core/image_codec.h"
#include "core/text.h"

namespace qimu {

namespace {

// Roles on the tree items: the kind holds one of the SCOPE_ strings below, and the folder id is
// set only on items of kind SCOPE_FOLDER.
constexpr int ITEM_KIND_ROLE = Qt::UserRole + 1;
constexpr int FOLDER_ID_ROLE = Qt::UserRole + 2;
const QString SCOPE_ALL = QStringLiteral("all");
const QString SCOPE_UNCATEGORIZED = QStringLiteral("uncategorized");
const QString SCOPE_FOLDER = QStringLiteral("folder");

// An item: the picture, a line of name below it, the style's padding and border, inside the grid cell.
constexpr QSize ITEM_SIZE{170, 148};

// Icons kept decoded at once, and how far around the visible rows icons are loaded ahead. A
// library of 100,000 assets would need gigabytes to hold every icon; the list holds what the user
// can reach soon.
constexpr int ICON_CACHE_LIMIT = 1000;
// The range requested at once is 120 rows, the visible ones and 360 more: with 60 visible, 540
// icons. It should stay below ICON_CACHE_LIMIT, or loading one end of the range would push out
// icons of the other.
constexpr int ICON_ROWS_BEFORE = 120;
constexpr int ICON_ROWS_AFTER = 360;

QString text_of(const QVariant& value) { return value.isNull() ? QString() : value.toString(); }

// Flags may arrive as text as well as booleans or numbers. Blank text, "0" and "false" in any case
// count as false, while other text such as "no" counts as true.
bool truthy(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return false;
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed();
        return !text.isEmpty() && text != QLatin1String("0") &&
               text.compare(QLatin1String("false"), Qt::CaseInsensitive);
    }
    return value.toBool();
}

QSet<qint64> id_set(const QVariant& value) {
    QSet<qint64> out;
    // canConvert also accepts types that could merely be converted, so the exact type is compared
    // too. Anything else is read as a list of ids.
    if (value.canConvert<QSet<qint64>>() && value.metaType() == QMetaType::fromType<QSet<qint64>>()) {
        return value.value<QSet<qint64>>();
    }
    for (const QVariant& id : value.toList()) out.insert(id.toLongLong());
    return out;
}

// Full case folding, with a quick path for the texts a bag library mostly holds: ASCII and CJK
// ideographs, where folding only lowers A to Z. Anything else goes through the full folding.
QString fold_search_text(const QString& text) {
    // The quick path maps each character to exactly one, so the output can have the input's length
    // from the start: "Bag 包" becomes "bag 包".
    QString out(text.size(), Qt::Uninitialized);
    QChar* target = out.data();
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            *target++ = (u >= u'A' && u <= u'Z') ? QChar(char16_t(u + 32)) : c;
        } else if ((u >= 0x3000 && u <= 0x303F) || (u >= 0x3400 && u <= 0x9FFF)) {
            *target++ = c;
        } else {
            // One character outside the quick ranges drops the partial result and folds the whole
            // text again, since full folding can change the length, as when "ß" becomes "ss".
            // Search texts and the needle both pass through this function, so they stay
            // comparable.
            return case_fold(text);
        }
    }
    return out;
}

// Runs inside pool tasks, where an escaping exception would end the program, so a failure of any
// kind becomes a null image. Callers take a null image as "could not be shown".
QImage decode_quietly(const QString& path, QSize box) {
    if (path.isEmpty()) return {};
    try {
        return decode_image(path, box);
    } catch (...) {
        return {};
    }
}

}  // namespace

BoardAssetCatalog BoardAssetCatalog::from_snapshot(const QVariantMap& snapshot) {
    BoardAssetCatalog catalog;
    for (const QVariant& record : snapshot.value(QStringLiteral("records")).toList()) catalog.records << record.toMap();
    for (const QVariant& folder : snapshot.value(QStringLiteral("folders")).toList()) catalog.folders << folder.toMap();
    // The folder map may come as a hash or as a map, both with the folder id as a text key, so the
    // key "12" becomes folder 12. Other types convert to an empty map and give no folder contents.
    const QVariant assets = snapshot.value(QStringLiteral("folder_assets"));
    if (assets.typeId() == QMetaType::QVariantHash) {
        const QVariantHash hash = assets.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            catalog.folder_assets.insert(it.key().toLongLong(), id_set(it.value()));
    } else {
        const QVariantMap map = assets.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            catalog.folder_assets.insert(it.key().toLongLong(), id_set(it.value()));
    }
    return catalog;
}

// ----- model ------------------------------------------------------------------------------

void PickerAssetModel::reset_rows(std::vector<qint64> ids, std::vector<qsizetype> sources) {
    // The two vectors run in parallel: row n shows ids[n], which is entry sources[n] of the
    // dialog's list. The sources must be in ascending order, because row_of searches them by
    // halving.
    beginResetModel();
    ids_ = std::move(ids);
    sources_ = std::move(sources);
    endResetModel();
}

int PickerAssetModel::row_of(qint64 asset_id) const {
    if (source_lookup) {
        // With sources {0, 3, 7}, source 3 is found at row 1. Source 4 lands on 7, which does not
        // match, and goes on to the walk below; a negative source means the lookup does not know
        // the id.
        const qsizetype source = source_lookup(asset_id);
        const auto found = std::lower_bound(sources_.begin(), sources_.end(), source);
        if (source >= 0 && found != sources_.end() && *found == source) return int(found - sources_.begin());
    }
    // An id listed twice whose last listing is not shown, or no lookup: rare, so a plain walk.
    for (size_t row = ids_.size(); row-- > 0;) {
        if (ids_[row] == asset_id) return int(row);
    }
    return -1;
}

int PickerAssetModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(ids_.size()); }

QVariant PickerAssetModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(ids_.size())) return {};
    const size_t row = size_t(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return text(int(row));
        case Qt::DecorationRole: {
            // An icon that is not cached gives an empty value, so the item is drawn without a
            // picture until icon_changed announces it. Painting thus also tells the cache which
            // icons are in use, since the lookup renews their place.
            if (!icon_lookup) return {};
            const QPixmap pixmap = icon_lookup(ids_[row]);
            return pixmap.isNull() ? QVariant() : QVariant(pixmap);
        }
        case Qt::SizeHintRole:
            // The view sizes every item like the first one (uniform sizes); without a size here that is
            // measured before any picture has arrived, and later pictures and names are cut off.
            return ITEM_SIZE;
        case AssetIdRole:
            return ids_[row];
        default:
            return {};
    }
}

Qt::ItemFlags PickerAssetModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// Only the decoration role is announced, so the view can redraw one item without treating its text
// or size as changed. An asset that the current list does not show is ignored.
void PickerAssetModel::icon_changed(qint64 asset_id) {
    const int row = row_of(asset_id);
    if (row < 0) return;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {Qt::DecorationRole});
}

// ----- list -------------------------------------------------------------------------------

AssetSelectionListWidget::AssetSelectionListWidget(QWidget* parent) : QListView(parent) {
    model_ = new PickerAssetModel(this);
    setModel(model_);
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setUniformItemSizes(true);
    setIconSize(BoardAssetPickerDialog::ICON_SIZE);
    // The cell is a little larger than ITEM_SIZE, which leaves a gap between items.
    // visible_row_range calculates with this grid, so the two depend on each other.
    setGridSize(QSize(180, 155));
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(false);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setSelectionRectVisible(true);
    setStyleSheet(
        QStringLiteral("QListView::item { border: 2px solid transparent; border-radius: 7px; padding: 5px; }"
                       "QListView::item:selected { border: 2px solid #2F80ED; background: #EAF3FF; color: #202328; }"));
}

QList<int> AssetSelectionListWidget::selected_rows() const {
    QList<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes()) rows << index.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Gathers neighbouring rows into ranges, which keeps the selection small even when thousands of
// rows are chosen. For ids {5, 8, 9, 4} and a wanted set of {8, 9}, a single range covers rows 1
// to 2.
void AssetSelectionListWidget::select_ids_silently(const QSet<qint64>& ids) {
    QItemSelection selection;
    const std::vector<qint64>& rows = model_->ids();
    int start = -1;
    // The loop runs one step past the last row, where nothing counts as selected, so a run
    // reaching the end of the list is closed as well.
    for (int row = 0; row <= int(rows.size()); ++row) {
        const bool selected = row < int(rows.size()) && ids.contains(rows[size_t(row)]);
        if (selected && start < 0) start = row;
        if (!selected && start >= 0) {
            selection.select(model_->index(start), model_->index(row - 1));
            start = -1;
        }
    }
    // With the signals blocked, the dialog does not take this for a choice of the user and leaves
    // its own set alone. The view misses the signal too, so the repaint below has to be asked for
    // by hand.
    const QSignalBlocker blocker(selectionModel());
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    viewport()->update();
}

std::pair<int, int> AssetSelectionListWidget::visible_row_range() const {
    const int count = model_->rowCount();
    if (count == 0) return {0, -1};
    const QSize cell = gridSize();
    const int columns = std::max(1, viewport()->width() / std::max(1, cell.width()));
    const int first_line = std::max(0, verticalOffset() / std::max(1, cell.height()));
    const int last_line = (verticalOffset() + viewport()->height()) / std::max(1, cell.height());
    return {std::min(count - 1, first_line * columns), std::min(count - 1, (last_line + 1) * columns - 1)};
}

void AssetSelectionListWidget::mousePressEvent(QMouseEvent* event) {
    const bool modified = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
    const QModelIndex index = indexAt(event->position().toPoint());
    // Clicks with Ctrl or Shift, other buttons and clicks on empty space keep the standard
    // behaviour, including the selection rectangle drawn from empty space.
    if (event->button() != Qt::LeftButton || modified || !index.isValid()) {
        QListView::mousePressEvent(event);
        return;
    }
    // A plain click on an unselected item selects it alone; on a selected one it clears the
    // selection of the list. The state is read first, and the current index is moved with NoUpdate
    // so that this step does not alter the selection by itself.
    const bool was_selected = selectionModel()->isSelected(index);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    selectionModel()->select(index, was_selected ? QItemSelectionModel::Clear : QItemSelectionModel::ClearAndSelect);
    event->accept();
}

// The first press of the pair has already gone through mousePressEvent and changed the selection
// by the time this runs. The dialog's double_clicked makes up for that.
void AssetSelectionListWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid()) {
        event->accept();
        emit asset_double_clicked(index.row());
        return;
    }
    QListView::mouseDoubleClickEvent(event);
}

// ----- dialog -----------------------------------------------------------------------------

// Shared between the dialog and its decode tasks: a task posts its result only while holding the
// lock and seeing the dialog alive; the dialog's destructor clears the pointer under that lock.
struct BoardAssetPickerDialog::Bridge {
    std::mutex mutex;
    // Read and written under the mutex once tasks are running; null means the dialog is gone and a
    // result must be dropped.
    BoardAssetPickerDialog* dialog = nullptr;
};

// Whoever starts the fold does all of it: the worker, or the first search when the pool is busy
// elsewhere and the worker has not begun (so a full pool never holds the search up).
struct BoardAssetPickerDialog::FoldJob {
    // The mutex guards the two flags and the hand-over of the texts, not the folding itself. The
    // texts line up with the entries by position, which admitted() relies on.
    std::mutex mutex;
    std::condition_variable done_changed;
    bool started = false;
    bool done = false;
    std::vector<QString> texts;

    // Static and working only on its arguments, so the worker can run it without touching the
    // dialog.
    static std::vector<QString> fold(const QList<QVariantMap>& records, const Entries& entries) {
        static const QStringList keys{QStringLiteral("name"),       QStringLiteral("model_no"),
                                      QStringLiteral("tags"),       QStringLiteral("material_tags"),
                                      QStringLiteral("color_tags"), QStringLiteral("folder_display")};
        std::vector<QString> out;
        out.reserve(entries.size());
        for (const Entry& entry : entries) {
            QString text;
            for (qsizetype k = 0; k < keys.size(); ++k) {
                // The fields are joined by spaces, so a search can run across two of them: the
                // name "Tote" and the model "A12" become "tote a12" and are found by that whole
                // phrase. Empty fields still add their space.
                if (k > 0) text += QLatin1Char(' ');
                text += text_of(records[entry.record].value(keys[k]));
            }
            out.push_back(fold_search_text(text));
        }
        return out;
    }
};

BoardAssetPickerDialog::BoardAssetPickerDialog(const BoardAssetCatalog& catalog, BoardAssetResolver resolver,
                                               QWidget* parent)
    : BoardAssetPickerDialog(catalog.records, catalog.folders, catalog.folder_assets, std::move(resolver), parent) {}

// Decoding leaves one processor thread free and uses four tasks at most: 8 threads give 4, 2 give
// 1, and the lower bound keeps one task even when the thread count is 1 or unknown.
BoardAssetPickerDialog::BoardAssetPickerDialog(const QList<QVariantMap>& records, const QList<QVariantMap>& folders,
                                               const QHash<qint64, QSet<qint64>>& folder_assets,
                                               BoardAssetResolver resolver, QWidget* parent)
    : QDialog(parent),
      folders_(folders),
      folder_assets_(folder_assets),
      resolver_(std::move(resolver)),
      max_in_flight_(std::clamp(QThread::idealThreadCount() - 1, 1, 4)),
      bridge_(std::make_shared<Bridge>()) {
    bridge_->dialog = this;
    auto entries = std::make_shared<Entries>();
    entries->reserve(size_t(records.size()));
    for (qsizetype position = 0; position < records.size(); ++position) {
        // One walk over the record's first keys instead of a search per key: with 100,000 records
        // the visits to the maps' nodes are most of the dialog's opening time. Keys run in order,
        // so the walk stops at "id", after "deleted".
        const QVariantMap& record = records[position];
        static const QVariant missing;
        const QVariant* deleted = &missing;
        const QVariant* id = &missing;
        for (auto it = record.constKeyValueBegin(); it != record.constKeyValueEnd(); ++it) {
            const QString& key = it->first;
            if (key.isEmpty()) continue;
            const char16_t first = key.front().unicode();
            if (first == u'd' && key == QLatin1String("deleted")) deleted = &it->second;
            if (first == u'i' && key == QLatin1String("id")) {
                id = &it->second;
                break;
            }
            // A record without "id" also ends the walk early, at the first key starting with a
            // later letter than "i". Keys before that which match neither name are passed over.
            if (first > u'i') break;
        }
        if (truthy(*deleted)) continue;
        // The entry keeps the position in the full record list, because skipped deleted records
        // make entry positions and record positions differ.
        entries->push_back(Entry{id->toLongLong(), position});
    }
    records_ = records;
    // The index gives positions in the entry list, so it has to be filled before the list is moved
    // into entries_.
    entry_index_.assign(*entries, [](const Entry& entry) { return entry.id; });
    entries_ = std::move(entries);

    fold_job_ = std::make_shared<FoldJob>();
    // The task holds its own handles on the job, records and entries, so it can finish even if the
    // dialog is closed meanwhile. It returns at once if a search has already taken the job.
    QThreadPool::globalInstance()->start([job = fold_job_, records = records_, entries = entries_] {
        {
            const std::lock_guard lock(job->mutex);
            if (job->started) return;
            job->started = true;
        }
        // Folding happens outside the lock, so that a search can see at once that the job is
        // taken. The texts are stored before done is set, both under the lock, so a waiting search
        // finds them complete.
        std::vector<QString> texts = FoldJob::fold(records, *entries);
        const std::lock_guard lock(job->mutex);
        job->texts = std::move(texts);
        job->done = true;
        job->done_changed.notify_all();
    });
    build_ui();
}

BoardAssetPickerDialog::~BoardAssetPickerDialog() {
    // Waits for a task that is just posting its result; later ones find the null pointer. Calls
    // already queued for the dialog are discarded by Qt when the object is destroyed.
    const std::lock_guard lock(bridge_->mutex);
    bridge_->dialog = nullptr;
}

void BoardAssetPickerDialog::build_ui() {
    setWindowTitle(QStringLiteral("从栖木素材库选择"));
    fit_window_to_screen(this, {1050, 720});
    auto* layout = new QVBoxLayout(this);

    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("搜索名称、款号、标签或材质"));
    layout->addWidget(search_);

    auto* splitter = new QSplitter(this);
    tree_ = new QTreeWidget(splitter);
    tree_->setObjectName(QStringLiteral("boardAssetCategoryTree"));
    tree_->setHeaderHidden(true);
    assets_ = new AssetSelectionListWidget(splitter);
    assets_->setObjectName(QStringLiteral("boardAssetList"));
    PickerAssetModel* model = assets_->asset_model();
    // The callbacks must be in place before the first refill, since the view asks for names and
    // icons as soon as there are rows.
    model->icon_lookup = [this](qint64 id) { return cached_icon(id); };
    model->text_lookup = [this](qsizetype source) { return label_of((*entries_)[size_t(source)]); };
    model->source_lookup = [this](qint64 id) { return qsizetype(entry_index_.find(id)); };
    splitter->addWidget(tree_);
    splitter->addWidget(assets_);
    splitter->setSizes({240, 810});
    layout->addWidget(splitter, 1);

    auto* bottom = new QHBoxLayout;
    count_label_ = new QLabel(QStringLiteral("已选择 0 项"), this);
    bottom->addWidget(count_label_);
    bottom->addStretch(1);
    add_button_ = new QPushButton(QStringLiteral("添加"), this);
    add_button_->setEnabled(false);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    bottom->addWidget(add_button_);
    bottom->addWidget(cancel);
    layout->addLayout(bottom);
    connect(add_button_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // The tree is built before its signal is connected, so that choosing the first item does not
    // start a refill of its own. The single refill at the end of build_ui fills the list.
    build_tree();
    connect(search_, &QLineEdit::textChanged, this, [this] { refill(); });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { refill(); });
    connect(assets_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &BoardAssetPickerDialog::selection_changed);
    connect(assets_, &AssetSelectionListWidget::asset_double_clicked, this, &BoardAssetPickerDialog::double_clicked);
    // Scrolling changes the visible rows, and so does a new layout after a resize or a refill,
    // which shows up as a changed range. Both lead to the same collected request.
    connect(assets_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { schedule_icons(); });
    connect(assets_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { schedule_icons(); });
    refill();
}

void BoardAssetPickerDialog::build_tree() {
    auto* all = new QTreeWidgetItem(tree_, {QStringLiteral("全部素材")});
    all->setData(0, ITEM_KIND_ROLE, SCOPE_ALL);
    auto* uncategorized = new QTreeWidgetItem(tree_, {QStringLiteral("未分类")});
    uncategorized->setData(0, ITEM_KIND_ROLE, SCOPE_UNCATEGORIZED);
    QSet<qint64> seen;
    add_folder_children(nullptr, QVariant(), seen);
    tree_->expandAll();
    tree_->setCurrentItem(all);
}

// Folders whose parent is not listed never hang anywhere, so they stay out of the tree.
void BoardAssetPickerDialog::add_folder_children(QTreeWidgetItem* parent, const QVariant& parent_id,
                                                 QSet<qint64>& seen) {
    // A null parent stands for the top level. A folder with parent_id 0 is therefore not a top
    // folder but is looked for under a folder with id 0.
    const bool top = parent_id.isNull();
    for (const QVariantMap& folder : std::as_const(folders_)) {
        const QVariant folder_parent = folder.value(QStringLiteral("parent_id"));
        const bool matches = top ? folder_parent.isNull() || !folder_parent.isValid()
                                 : !folder_parent.isNull() && folder_parent.toLongLong() == parent_id.toLongLong();
        if (!matches) continue;
        const qint64 id = folder.value(QStringLiteral("id")).toLongLong();
        // Each id enters the tree once, at its first match. This also ends the recursion if an id
        // is listed a second time below one of its own descendants.
        if (seen.contains(id)) continue;
        seen.insert(id);
        const QString name = text_of(folder.value(QStringLiteral("name")));
        const QStringList texts{name.isEmpty() ? QStringLiteral("未命名文件夹") : name};
        auto* item = parent ? new QTreeWidgetItem(parent, texts) : new QTreeWidgetItem(tree_, texts);
        item->setData(0, ITEM_KIND_ROLE, SCOPE_FOLDER);
        item->setData(0, FOLDER_ID_ROLE, id);
        add_folder_children(item, id, seen);
    }
}

// The empty needle has to be tested first, because folded_ stays unfilled until the first real
// search.
bool BoardAssetPickerDialog::admitted(size_t entry, const QString& needle) const {
    return needle.isEmpty() || folded_[entry].contains(needle);
}

void BoardAssetPickerDialog::refill() {
    const QString needle = fold_search_text(search_->text().trimmed());
    // Only the first search with text comes through here, since the job is dropped afterwards.
    // Opening the dialog or changing folders without a search never waits for the folding.
    if (!needle.isEmpty() && fold_job_) {
        std::unique_lock lock(fold_job_->mutex);
        if (!fold_job_->started) {
            // Setting the flag before unlocking claims the work: the worker, when it starts later,
            // sees it and returns. The folding then runs here on the dialog's thread.
            fold_job_->started = true;
            lock.unlock();
            folded_ = FoldJob::fold(records_, *entries_);
        } else {
            // The worker is already at it, so this blocks until it finishes rather than folding
            // everything twice. The condition is checked again on each wake-up, and at once if the
            // worker was done before.
            fold_job_->done_changed.wait(lock, [this] { return fold_job_->done; });
            folded_ = std::move(fold_job_->texts);
            lock.unlock();
        }
        fold_job_.reset();
    }

    QTreeWidgetItem* current = tree_->currentItem();
    const QString kind = current ? current->data(0, ITEM_KIND_ROLE).toString() : SCOPE_ALL;
    const QSet<qint64>* folder = nullptr;
    static const QSet<qint64> nothing;
    // A null folder pointer means no folder filter. A folder with no listed assets therefore
    // points to the empty set, or it would show the whole library.
    if (kind == SCOPE_FOLDER) {
        const auto found = folder_assets_.constFind(current->data(0, FOLDER_ID_ROLE).toLongLong());
        folder = found == folder_assets_.constEnd() ? &nothing : &found.value();
    }

    // The union of all folders is needed only for the uncategorized view, so it is built on the
    // first visit and kept for later refills.
    if (kind == SCOPE_UNCATEGORIZED && !in_some_folder_) {
        in_some_folder_.emplace();
        for (const QSet<qint64>& ids : std::as_const(folder_assets_)) in_some_folder_->unite(ids);
    }
    const Entries& entries = *entries_;
    std::vector<qint64> ids;
    std::vector<qsizetype> sources;
    const size_t expected = folder ? std::min(entries.size(), size_t(folder->size())) : entries.size();
    ids.reserve(expected);
    sources.reserve(expected);
    for (size_t position = 0; position < entries.size(); ++position) {
        const Entry& entry = entries[position];
        if (kind == SCOPE_UNCATEGORIZED && in_some_folder_->contains(entry.id)) continue;
        if (folder && !folder->contains(entry.id)) continue;
        if (!admitted(position, needle)) continue;
        ids.push_back(entry.id);
        // Positions are added in rising order, which is the order PickerAssetModel::row_of needs.
        sources.push_back(qsizetype(position));
    }

    {
        // Resetting the rows drops the view's selection, and the block keeps that from reaching
        // selection_changed. Choices hidden by the new filter stay in selection_: with three
        // chosen and one still shown, the label goes on saying three.
        const QSignalBlocker blocker(assets_->selectionModel());
        assets_->asset_model()->reset_rows(std::move(ids), std::move(sources));
        assets_->select_ids_silently(selection_);
    }
    // Raised after the rows are replaced, so that icon_decoded can tell results asked for by an
    // earlier list. The queue is emptied because its ids belong to that list too.
    ++generation_;
    icon_queue_.clear();
    schedule_icons();
    update_count();
}

void BoardAssetPickerDialog::selection_changed(const QItemSelection& selected, const QItemSelection& deselected) {
    // The state before the last change is kept for double_clicked, which has to undo the effect of
    // the first press.
    previous_selection_ = selection_;
    const PickerAssetModel* model = assets_->asset_model();
    // Only the rows that changed are applied, so choices not in the current list are untouched.
    // Removal comes first, so an id listed in two rows survives if one is deselected while the
    // other is selected.
    for (const QModelIndex& index : deselected.indexes()) selection_.remove(model->asset_id(index.row()));
    for (const QModelIndex& index : selected.indexes()) selection_.insert(model->asset_id(index.row()));
    update_count();
}

void BoardAssetPickerDialog::update_count() {
    count_label_->setText(QStringLiteral("已选择 %1 项").arg(selection_.size()));
    add_button_->setEnabled(!selection_.isEmpty());
}

// The ids come out in catalogue order, not in the order they were clicked, and include choices
// that the current filter hides.
QList<qint64> BoardAssetPickerDialog::selected_asset_ids() {
    QList<qint64> out;
    for (const Entry& entry : *entries_) {
        if (selection_.contains(entry.id)) out << entry.id;
    }
    return out;
}

std::optional<QVariantMap> BoardAssetPickerDialog::record_for(qint64 asset_id) const {
    // A given resolver has the last word: if it returns nothing or throws, the record from the
    // catalogue is not used in its place.
    if (resolver_) {
        try {
            return resolver_(asset_id);
        } catch (...) {
            return std::nullopt;
        }
    }
    const qint64 found = entry_index_.find(asset_id);
    if (found < 0) return std::nullopt;
    return records_[(*entries_)[size_t(found)].record];
}

QString BoardAssetPickerDialog::label_of(const Entry& entry) const {
    const QVariantMap& record = records_[entry.record];
    QString label = text_of(record.value(QStringLiteral("name")));
    if (label.isEmpty()) label = text_of(record.value(QStringLiteral("model_no")));
    if (label.isEmpty()) label = QStringLiteral("素材 ") + QString::number(entry.id);
    return label;
}

// A double click keeps what was selected before its first press and adds the item, then shows
// the picture.
void BoardAssetPickerDialog::double_clicked(int row) {
    PickerAssetModel* model = assets_->asset_model();
    const qint64 id = model->asset_id(row);
    const QString item_text = model->text(row);
    // With {1, 2} chosen, the first press on 3 leaves {3} and stores {1, 2} as the previous set;
    // uniting the two gives {1, 2, 3}. A double click on 1 starts by clearing everything, and the
    // union brings {1, 2} back.
    selection_.unite(previous_selection_);
    selection_.insert(id);
    assets_->selectionModel()->select(model->index(row), QItemSelectionModel::Select);
    update_count();
    // The view so far marks only the clicked row, so the whole set is applied again after the
    // current mouse event has been handled.
    QTimer::singleShot(0, this, [this, id] {
        selection_.insert(id);
        assets_->select_ids_silently(selection_);
        update_count();
    });

    const std::optional<QVariantMap> record = record_for(id);
    if (!record) return;
    // The preview prefers the full image and falls back to the thumbnail, the reverse of what
    // dispatch() does for icons.
    QString path = text_of(record->value(QStringLiteral("image_path")));
    if (path.isEmpty()) path = text_of(record->value(QStringLiteral("thumb_path")));
    if (path.isEmpty()) return;
    QString title = text_of(record->value(QStringLiteral("name")));
    if (title.isEmpty()) title = item_text;
    ++previews_in_flight_;
    const quint64 request = ++preview_request_;
    std::shared_ptr<Bridge> bridge = bridge_;
    QThreadPool::globalInstance()->start([bridge, request, path, title] {
        QImage image = decode_quietly(path, PREVIEW_BOX);
        // The lock is held from the check until the call is queued, so the dialog cannot be
        // destroyed in between. A failed decode is posted as well, or the count of running
        // previews would never come down.
        const std::lock_guard lock(bridge->mutex);
        BoardAssetPickerDialog* dialog = bridge->dialog;
        if (!dialog) return;
        QMetaObject::invokeMethod(
            dialog,
            [dialog, request, title, image = std::move(image)] { dialog->preview_decoded(request, title, image); },
            Qt::QueuedConnection);
    });
}

void BoardAssetPickerDialog::preview_decoded(quint64 /*request*/, const QString& title, const QImage& image) {
    // Counted down before the null check, so that an image that cannot be read does not keep
    // wait_idle waiting.
    --previews_in_flight_;
    if (image.isNull()) return;
    auto* preview = new QDialog(this, Qt::Window);
    preview->setAttribute(Qt::WA_DeleteOnClose);
    preview->setWindowTitle(title);
    fit_window_to_screen(preview, {900, 700});
    auto* layout = new QVBoxLayout(preview);
    auto* label = new QLabel(preview);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(QPixmap::fromImage(image));
    layout->addWidget(label);
    preview->show();
    preview_ = preview;
}

// ----- icons ------------------------------------------------------------------------------

QPixmap BoardAssetPickerDialog::cached_icon(qint64 asset_id) {
    const auto found = icons_.constFind(asset_id);
    if (found == icons_.constEnd()) return {};
    icon_order_.splice(icon_order_.end(), icon_order_, icon_positions_.value(asset_id));
    return found.value();
}

// Many scroll events within one turn of the event loop lead to a single request. The flag is
// cleared before request_icons runs, so a change arising during it can schedule another.
void BoardAssetPickerDialog::schedule_icons() {
    if (icons_scheduled_) return;
    icons_scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        icons_scheduled_ = false;
        request_icons();
    });
}

// The rows around what the user sees, in list order, that have no icon yet.
void BoardAssetPickerDialog::request_icons() {
    const PickerAssetModel* model = assets_->asset_model();
    // The queue is built anew each time, so rows the user has scrolled past and that have not
    // started loading lose their place to the ones now in view.
    icon_queue_.clear();
    const int count = model->rowCount();
    if (count > 0) {
        const auto [first, last] = assets_->visible_row_range();
        // For visible rows 200 to 223 in a list of 5,000, this covers rows 80 to 583. Icons that
        // failed once are not asked for again, so a broken file costs one attempt per dialog.
        const int start = std::max(0, first - ICON_ROWS_BEFORE);
        const int end = std::min(count - 1, std::max(last, first) + ICON_ROWS_AFTER);
        for (int row = start; row <= end; ++row) {
            const qint64 id = model->asset_id(row);
            if (icons_.contains(id) || icon_failed_.contains(id) || icon_in_flight_.contains(id)) continue;
            icon_queue_ << id;
        }
    }
    dispatch();
}

void BoardAssetPickerDialog::dispatch() {
    while (icon_in_flight_.size() < max_in_flight_ && !icon_queue_.isEmpty()) {
        const qint64 id = icon_queue_.takeFirst();
        const std::optional<QVariantMap> record = record_for(id);
        QString path;
        if (record) {
            path = text_of(record->value(QStringLiteral("thumb_path")));
            if (path.isEmpty()) path = text_of(record->value(QStringLiteral("image_path")));
        }
        // An asset with no record or no path is marked as failed without using a decode slot, and
        // the loop goes on to the next one.
        if (path.isEmpty()) {
            icon_failed_.insert(id);
            continue;
        }
        // Marked before the task starts, so a request made in the meantime does not load the same
        // icon twice. icon_decoded removes the mark on the dialog's thread.
        icon_in_flight_.insert(id);
        std::shared_ptr<Bridge> bridge = bridge_;
        const quint64 generation = generation_;
        QThreadPool::globalInstance()->start([bridge, generation, id, path] {
            QImage image = decode_quietly(path, ICON_SIZE);
            const std::lock_guard lock(bridge->mutex);
            BoardAssetPickerDialog* dialog = bridge->dialog;
            if (!dialog) return;
            QMetaObject::invokeMethod(
                dialog,
                [dialog, generation, id, image = std::move(image)] { dialog->icon_decoded(generation, id, image); },
                Qt::QueuedConnection);
        });
    }
}

void BoardAssetPickerDialog::icon_decoded(quint64 generation, qint64 asset_id, const QImage& image) {
    // The slot is freed before the generation check, because an outdated result has to release it
    // too and request_icons skips ids still marked as running.
    icon_in_flight_.remove(asset_id);
    if (generation != generation_) {
        // A result of an older list: dropped; the current list asks again if it shows the asset.
        schedule_icons();
        return;
    }
    if (image.isNull()) {
        icon_failed_.insert(asset_id);
    } else {
        icons_.insert(asset_id, QPixmap::fromImage(image));
        // The new icon goes to the back and eviction takes from the front, so the limit never
        // pushes out the icon just added. The order list, the positions and the icons must change
        // together.
        icon_positions_.insert(asset_id, icon_order_.insert(icon_order_.end(), asset_id));
        while (icons_.size() > ICON_CACHE_LIMIT) {
            const qint64 oldest = icon_order_.front();
            icon_order_.pop_front();
            icon_positions_.remove(oldest);
            icons_.remove(oldest);
        }
        // Announced only after the icon is stored, since the view answers by asking cached_icon
        // for it.
        assets_->asset_model()->icon_changed(asset_id);
    }
    // The freed slot is filled straight away, which keeps the queue moving without a further
    // scroll event.
    dispatch();
}

// Events are processed while waiting, because the scheduled requests and the decoded results
// arrive through the event loop; a plain sleep would never see them finish. Returns false if work
// is still pending when the time runs out.
bool BoardAssetPickerDialog::wait_idle(int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (icons_scheduled_ || !icon_queue_.isEmpty() || !icon_in_flight_.isEmpty() || previews_in_flight_ > 0) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    QCoreApplication::processEvents();
    return true;
}

// ----- image source -----------------------------------------------------------------------

BoardImageSourceDialog::BoardImageSourceDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("添加图片"));
    setMinimumWidth(360);
    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel(QStringLiteral("选择图片来源"), this);
    prompt->setObjectName(QStringLiteral("boardImageSourcePrompt"));
    layout->addWidget(prompt);
    auto* library = new QPushButton(QStringLiteral("从栖木素材库选择"), this);
    library->setObjectName(QStringLiteral("boardImageFromLibrary"));
    auto* computer = new QPushButton(QStringLiteral("从电脑选择图片"), this);
    computer->setObjectName(QStringLiteral("boardImageFromComputer"));
    layout->addWidget(library);
    layout->addWidget(computer);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    layout->addWidget(buttons);
    connect(library, &QPushButton::clicked, this, [this] {
        // The source is stored before accept() closes the dialog, so it is readable as soon as the
        // dialog reports acceptance. Cancelling leaves it as it was.
        source_ = QStringLiteral("library");
        accept();
    });
    connect(computer, &QPushButton::clicked, this, [this] {
        source_ = QStringLiteral("computer");
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

}  // namespace qimu
