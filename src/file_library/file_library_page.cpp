#include "file_library/file_library_page.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "core/command_guard.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/user_folders.h"
#include "views/preview_loader.h"

namespace qimu {

namespace {

const QString READ_ONLY_REFUSAL = QStringLiteral("当前为只读模式，不能修改文件库。");
const QString ALL_CATEGORIES = QStringLiteral("全部分类");
const QString ALL_TYPES = QStringLiteral("全部类型");
const QString THUMBNAIL_TAG = QStringLiteral("file-thumbnail");
constexpr int MAX_LISTED_IMPORT_FAILURES = 12;
// Thumbnails are decoded once at the grid's icon size; the list mode shows them smaller.
const QSize ICON_BOX(150, 112);
const QSize GRID_ICON(150, 112);
const QSize GRID_CELL(190, 170);
const QSize GRID_ITEM(180, 155);
const QSize LIST_ICON(54, 42);
const QSize LIST_ITEM(180, 64);

QString view_title(const QString& view) {
    static const QHash<QString, QString> titles = {
        {QStringLiteral("all"), QStringLiteral("全部文件")},
        {QStringLiteral("uncategorized"), QStringLiteral("未分类")},
        {QStringLiteral("recent"), QStringLiteral("最近使用")},
        {QStringLiteral("favorites"), QStringLiteral("收藏")},
        {QStringLiteral("trash"), QStringLiteral("回收站")},
        {QStringLiteral("category"), QStringLiteral("分类文件")},
    };
    return titles.value(view, QStringLiteral("文件库"));
}

QString upper_or_file(const QString& extension) {
    QString text = extension;
    while (text.startsWith(QLatin1Char('.'))) text.remove(0, 1);
    return text.isEmpty() ? QStringLiteral("FILE") : text.toUpper();
}

QToolButton* command_button(const QString& text, QStyle::StandardPixmap icon, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("commandButton"));
    button->setText(text);
    button->setToolTip(text);
    button->setIcon(parent->style()->standardIcon(icon));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    return button;
}

QToolButton* icon_button(const QString& tooltip, QStyle::StandardPixmap icon, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("iconButton"));
    button->setToolTip(tooltip);
    button->setIcon(parent->style()->standardIcon(icon));
    button->setCheckable(true);
    return button;
}

FileDetailUpdate update_from(const QVariantMap& values) {
    FileDetailUpdate update;
    update.display_name = values.value(QStringLiteral("display_name")).toString();
    const QVariant category = values.value(QStringLiteral("category_id"));
    update.category_id = category.isNull() ? QString() : category.toString();
    update.is_favorite = values.value(QStringLiteral("is_favorite")).toBool();
    update.notes = values.value(QStringLiteral("notes")).toString();
    return update;
}

QString failure_source_name(const QString& source) {
    const QString name = QFileInfo(source).fileName();
    return name.isEmpty() ? source : name;
}

}  // namespace

// ----- FileListModel -----------------------------------------------------------------------------

FileListModel::FileListModel(QObject* parent)
    : QAbstractListModel(parent),
      item_size_(GRID_ITEM),
      file_icon_(QApplication::style()->standardIcon(QStyle::SP_FileIcon)),
      loader_(new PreviewLoader(this)),
      cache_(PREVIEW_CACHE_LIMIT) {
    connect(loader_, &PreviewLoader::loaded, this, &FileListModel::icon_loaded);
}

FileListModel::~FileListModel() = default;

void FileListModel::set_records(QList<AssetRecord> records, QStringList ids) {
    refill([&](QList<AssetRecord>& rows, QStringList& row_ids) {
        rows = std::move(records);
        row_ids = std::move(ids);
    });
}

void FileListModel::refill(const std::function<void(QList<AssetRecord>& records, QStringList& ids)>& fill) {
    beginResetModel();
    lookups_ = 0;
    row_by_id_.clear();
    wanted_.clear();
    wanted_rows_.clear();
    try {
        fill(records_, ids_);
    } catch (...) {
        records_.clear();
        ids_.clear();
        endResetModel();
        throw;
    }
    if (ids_.size() != records_.size()) {
        ids_.clear();
        for (const AssetRecord& record : std::as_const(records_)) ids_.append(record.text(QStringLiteral("id")));
    }
    endResetModel();
}

void FileListModel::set_item_size(QSize size) {
    if (size == item_size_) return;
    beginResetModel();
    item_size_ = size;
    endResetModel();
}

int FileListModel::row_of(const QString& id) const {
    // Keeping a selection or two after a write looks up a row or two: scanning the ids costs less
    // than indexing fifty thousand of them, which only a run of lookups repays.
    if (row_by_id_.isEmpty() && ++lookups_ <= 16) return static_cast<int>(ids_.indexOf(id));
    if (row_by_id_.isEmpty() && !ids_.isEmpty()) {
        row_by_id_.reserve(ids_.size());
        for (int row = 0; row < ids_.size(); ++row) row_by_id_.insert(ids_[row], row);
    }
    return row_by_id_.value(id, -1);
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(records_.size());
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

PreviewKey FileListModel::icon_key(const AssetRecord& record) const {
    PreviewKey key;
    key.tag = THUMBNAIL_TAG;
    key.path = record.text(QStringLiteral("thumbnail_path"));
    // A refreshed thumbnail keeps its path; the row's new modification time tells it apart.
    key.mtime_ns = static_cast<qint64>(qHash(record.text(QStringLiteral("modified_at"))));
    key.size = record.value(QStringLiteral("file_size")).toLongLong();
    return key;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= records_.size()) return {};
    const AssetRecord& record = records_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
            return record.text(QStringLiteral("display_name")) + QLatin1Char('\n') +
                   upper_or_file(record.text(QStringLiteral("extension"))) + QStringLiteral(" · ") +
                   record.text(QStringLiteral("category_name")) + QLatin1Char('\n') +
                   _local_time(record.text(QStringLiteral("modified_at")));
        case Qt::ToolTipRole:
            return record.value(QStringLiteral("display_name"));
        case FILE_ID_ROLE:
            return record.text(QStringLiteral("id"));
        case Qt::SizeHintRole:
            return item_size_;
        case Qt::DecorationRole: {
            const PreviewKey key = icon_key(record);
            if (key.path.isEmpty()) return file_icon_;
            if (cache_.contains(key)) return QIcon(cache_.find(key));
            want(index.row(), key);
            return file_icon_;
        }
        default:
            return {};
    }
}

void FileListModel::want(int row, const PreviewKey& key) const {
    if (wanted_rows_.contains(key.path)) return;
    wanted_rows_.insert(key.path, row);
    wanted_.append(PreviewRequest{key, key.path, ICON_BOX});
    if (!dispatch_scheduled_) {
        dispatch_scheduled_ = true;
        // After the paint that asked: the painted rows are the wish list, in painting order.
        QMetaObject::invokeMethod(const_cast<FileListModel*>(this), &FileListModel::dispatch_wanted,
                                  Qt::QueuedConnection);
    }
}

void FileListModel::dispatch_wanted() {
    dispatch_scheduled_ = false;
    loader_->set_wanted(wanted_);
    wanted_.clear();
}

void FileListModel::icon_loaded(const PreviewKey& key, const QImage& image) {
    // A thumbnail that cannot be read shows the plain file icon, as a missing one does.
    cache_.insert(key, image.isNull() ? file_icon_.pixmap(GRID_ICON) : QPixmap::fromImage(image));
    const auto found = wanted_rows_.find(key.path);
    if (found == wanted_rows_.end()) return;
    const int row = found.value();
    wanted_rows_.erase(found);
    if (row < records_.size() && icon_key(records_[row]) == key) {
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed, {Qt::DecorationRole});
    }
}

bool FileListModel::wait_for_icons(int timeout_ms) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (dispatch_scheduled_) dispatch_wanted();
    const bool idle = loader_->wait_idle(timeout_ms);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return idle;
}

// ----- FileLibraryPage ---------------------------------------------------------------------------

FileLibraryPage::FileLibraryPage(FileLibraryRepository* repository, bool read_only, QWidget* parent)
    : QWidget(parent), repository_(repository), search_timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("fileLibraryPage"));
    dialogs_.run_box = [](QMessageBox& box) {
        box.exec();
        return box.clickedButton();
    };
    dialogs_.ask_text = [this](const QString& title, const QString& label,
                               const QString& text) -> std::optional<QString> {
        bool accepted = false;
        const QString value = QInputDialog::getText(this, title, label, QLineEdit::Normal, text, &accepted);
        if (!accepted) return std::nullopt;
        return value;
    };
    dialogs_.ask_open_files = [this](const QString& title, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileNames(this, title, dir, filter);
    };
    dialogs_.ask_directory = [this](const QString& title, const QString& dir) {
        return QFileDialog::getExistingDirectory(this, title, dir);
    };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* toolbar = new QFrame(this);
    toolbar->setObjectName(QStringLiteral("fileLibraryToolbar"));
    auto* tools = new QHBoxLayout(toolbar);
    tools->setContentsMargins(16, 10, 16, 10);
    tools->setSpacing(8);
    import_button_ = command_button(QStringLiteral("导入文件"), QStyle::SP_DialogOpenButton, this);
    new_category_button_ = command_button(QStringLiteral("新建分类"), QStyle::SP_FileDialogNewFolder, this);
    type_filter_ = new QComboBox(this);
    type_filter_->setObjectName(QStringLiteral("fileLibraryFilter"));
    category_filter_ = new QComboBox(this);
    category_filter_->setObjectName(QStringLiteral("fileLibraryFilter"));
    recent_box_ = new QCheckBox(QStringLiteral("最近修改"), this);
    favorites_box_ = new QCheckBox(QStringLiteral("仅收藏"), this);
    search_field_ = new QLineEdit(this);
    search_field_->setObjectName(QStringLiteral("fileLibrarySearch"));
    search_field_->setPlaceholderText(QStringLiteral("搜索文件名、扩展名、分类或备注"));
    search_field_->setClearButtonEnabled(true);
    search_field_->setMinimumWidth(220);
    grid_button_ = icon_button(QStringLiteral("网格视图"), QStyle::SP_FileDialogListView, this);
    grid_button_->setChecked(true);
    list_button_ = icon_button(QStringLiteral("列表视图"), QStyle::SP_FileDialogDetailedView, this);
    tools->addWidget(import_button_);
    tools->addWidget(new_category_button_);
    tools->addWidget(type_filter_);
    tools->addWidget(category_filter_);
    tools->addWidget(recent_box_);
    tools->addWidget(favorites_box_);
    tools->addWidget(search_field_, 1);
    tools->addWidget(grid_button_);
    tools->addWidget(list_button_);
    outer->addWidget(toolbar);

    read_only_notice_ = new QLabel(QStringLiteral("只读模式：可浏览、打开和导出，不能修改文件库。"), this);
    read_only_notice_->setObjectName(QStringLiteral("fileLibraryReadOnlyNotice"));
    read_only_notice_->setWordWrap(true);
    read_only_notice_->hide();
    outer->addWidget(read_only_notice_);

    auto* heading = new QHBoxLayout;
    heading->setContentsMargins(18, 10, 18, 8);
    title_label_ = new QLabel(QStringLiteral("全部文件"), this);
    title_label_->setObjectName(QStringLiteral("fileLibraryTitle"));
    count_label_ = new QLabel(QStringLiteral("0 项"), this);
    heading->addWidget(title_label_);
    heading->addStretch(1);
    heading->addWidget(count_label_);
    outer->addLayout(heading);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    list_ = new ManagedFileList(splitter_);
    model_ = new FileListModel(this);
    list_->setModel(model_);
    panel_ = new FileDetailsPanel(splitter_);
    splitter_->addWidget(list_);
    splitter_->addWidget(panel_);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    splitter_->setSizes({850, 310});
    outer->addWidget(splitter_, 1);

    search_timer_->setSingleShot(true);
    search_timer_->setInterval(SEARCH_DELAY_MS);

    connect(import_button_, &QToolButton::clicked, this, [this] { choose_import_files(); });
    connect(new_category_button_, &QToolButton::clicked, this, [this] { create_category(); });
    connect(type_filter_, &QComboBox::currentIndexChanged, this, [this] { show_new_listing(); });
    connect(recent_box_, &QCheckBox::toggled, this, [this] {
        show_heading();
        show_new_listing();
    });
    connect(favorites_box_, &QCheckBox::toggled, this, [this] { show_new_listing(); });
    connect(category_filter_, &QComboBox::currentIndexChanged, this, [this] { category_filter_changed(); });
    connect(search_field_, &QLineEdit::textChanged, search_timer_, qOverload<>(&QTimer::start));
    connect(search_timer_, &QTimer::timeout, this, [this] { show_new_listing(); });
    connect(grid_button_, &QToolButton::clicked, this, [this] { set_list_mode(false); });
    connect(list_button_, &QToolButton::clicked, this, [this] { set_list_mode(true); });
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selection_changed(); });
    connect(list_, &QListView::doubleClicked, this,
            [this](const QModelIndex& index) { open_ids({index.data(FILE_ID_ROLE).toString()}); });
    connect(list_, &ManagedFileList::external_files_dropped, this,
            [this](const QStringList& paths) { import_paths(paths); });
    connect(list_, &ManagedFileList::context_menu_requested, this,
            [this](const QPoint& position) { show_context_menu(position); });
    connect(panel_, &FileDetailsPanel::save_requested, this,
            [this](const QVariantMap& values) { save_details(values); });
    connect(panel_, &FileDetailsPanel::open_requested, this, [this] {
        if (!panel_->record_id().isEmpty()) open_ids({panel_->record_id()});
    });
    connect(panel_, &FileDetailsPanel::locate_requested, this, [this] {
        if (!panel_->record_id().isEmpty()) locate_ids({panel_->record_id()});
    });

    list_->setViewMode(QListView::IconMode);
    list_->setResizeMode(QListView::Adjust);
    list_->setMovement(QListView::Static);
    list_->setSpacing(8);
    list_->setIconSize(GRID_ICON);
    list_->setGridSize(GRID_CELL);

    guarded(QStringLiteral("reload_categories"), [this] { reload_categories(); });
    guarded(QStringLiteral("refresh"), [this] { refresh(); });
    set_read_only(read_only);
}

FileLibraryPage::~FileLibraryPage() { stop_external_refresh(); }

void FileLibraryPage::guarded(const QString& action, const std::function<void()>& command) {
    GuardOptions options;
    options.title = QStringLiteral("文件库");
    run_guarded(this, action, command, options);
}

QAbstractButton* FileLibraryPage::run_box(QMessageBox& box) { return dialogs_.run_box(box); }

void FileLibraryPage::warn(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    run_box(box);
}

// ----- write gate --------------------------------------------------------------------------------

bool FileLibraryPage::writes_possible() const { return !read_only_switch_ && repository_ && repository_->writable(); }

bool FileLibraryPage::gate() {
    if (writes_possible()) return true;
    read_only_ = true;
    emit status_message(READ_ONLY_REFUSAL);
    return false;
}

bool FileLibraryPage::still_stored(const QStringList& ids) {
    for (const QString& id : ids) {
        if (repository_->file(id)) return true;
    }
    // Rows left from before another command removed their files: say so and list what is there.
    emit status_message(QStringLiteral("所选文件已不存在。"));
    refresh();
    emit library_changed();
    return false;
}

void FileLibraryPage::set_read_only(bool flag) {
    read_only_switch_ = flag;
    const bool writable = writes_possible();
    import_button_->setEnabled(writable);
    new_category_button_->setEnabled(writable);
    panel_->set_writable(writable);
    list_->set_transfers_enabled(writable);
    read_only_notice_->setVisible(!writable);
    read_only_ = !writable;
}

// ----- views, filters and the listing ------------------------------------------------------------

void FileLibraryPage::set_view(const QString& view, const QString& category_id, const QString& title) {
    current_view_ = view;
    current_category_id_ = category_id;
    view_title_ = title.isEmpty() ? view_title(view) : title;
    show_heading();
    {
        const QSignalBlocker blocker(category_filter_);
        int chosen = 0;
        if (view == QStringLiteral("category")) {
            const int found = category_filter_->findData(category_id);
            if (found > 0) chosen = found;
        }
        category_filter_->setCurrentIndex(chosen);
    }
    show_new_listing();
}

void FileLibraryPage::set_title(const QString& title) {
    view_title_ = title.isEmpty() ? view_title(current_view_) : title;
    show_heading();
}

QString FileLibraryPage::title() const { return title_label_->text(); }

QString FileLibraryPage::listed_view() const {
    return recent_box_->isChecked() ? QStringLiteral("recent") : current_view_;
}

void FileLibraryPage::show_heading() {
    // "最近修改" lists the recently opened files whatever the view: the heading says so, rather
    // than naming a view whose files are not the ones listed.
    const QString listed = listed_view();
    title_label_->setText(listed == current_view_ ? view_title_ : view_title(listed));
}

void FileLibraryPage::reload_categories() {
    const QString remembered = category_filter_->currentData().toString();
    const QList<QVariantMap> rows = repository_->categories();
    QHash<QString, const QVariantMap*> by_id;
    for (const QVariantMap& row : rows) by_id.insert(row.value(QStringLiteral("id")).toString(), &row);
    category_entries_.clear();
    for (const QVariantMap& row : rows) {
        QStringList names;
        QSet<QString> visited;
        const QVariantMap* current = &row;
        while (current) {
            const QString id = current->value(QStringLiteral("id")).toString();
            if (visited.contains(id)) break;
            visited.insert(id);
            names.prepend(current->value(QStringLiteral("name")).toString());
            current = by_id.value(current->value(QStringLiteral("parent_id")).toString(), nullptr);
        }
        category_entries_.append({names.join(QStringLiteral(" / ")), row.value(QStringLiteral("id")).toString()});
    }
    std::stable_sort(
        category_entries_.begin(), category_entries_.end(),
        [](const CategoryEntry& a, const CategoryEntry& b) { return case_fold(a.first) < case_fold(b.first); });
    {
        const QSignalBlocker blocker(category_filter_);
        category_filter_->clear();
        category_filter_->addItem(ALL_CATEGORIES, QVariant());
        for (const CategoryEntry& entry : std::as_const(category_entries_)) {
            category_filter_->addItem(entry.first, entry.second);
        }
        const int found = remembered.isEmpty() ? -1 : category_filter_->findData(remembered);
        category_filter_->setCurrentIndex(found > 0 ? found : 0);
    }
    if (current_view_ == QStringLiteral("category") && category_filter_->findData(current_category_id_) <= 0) {
        // The category shown is gone: the list and its heading follow the filter's "全部分类", as
        // they do when the user chooses it, instead of naming and listing a category that is no more.
        current_view_ = QStringLiteral("all");
        current_category_id_.clear();
        view_title_ = view_title(current_view_);
        show_heading();
        show_new_listing();
    }
    if (!panel_->record_id().isEmpty()) {
        if (const auto record = repository_->file(panel_->record_id())) {
            // Keep an edit typed for this file: re-showing it must not overwrite what is waiting.
            if (!panel_->has_pending()) {
                panel_->show_record(*record, category_entries_);
                panel_->set_writable(writes_possible());
            }
        }
    }
}

void FileLibraryPage::category_filter_changed() {
    guarded(QStringLiteral("category_filter"), [this] {
        const QString chosen = category_filter_->currentData().toString();
        if (!chosen.isEmpty()) {
            current_view_ = QStringLiteral("category");
            current_category_id_ = chosen;
        } else if (current_view_ == QStringLiteral("category")) {
            current_view_ = QStringLiteral("all");
            current_category_id_.clear();
        }
        // The heading names what is listed now, also in the trash: the name of the row picked
        // no longer does.
        view_title_ = view_title(current_view_);
        show_heading();
        show_new_listing();
    });
}

void FileLibraryPage::show_new_listing() {
    // Another search, view or filter: the user has left the file they edited.
    release_held(false);
    refresh();
    // Another search, view or filter begins at its first rows, not where the last one was scrolled.
    list_->scrollToTop();
}

void FileLibraryPage::refresh(const std::optional<QStringList>& selected_ids) {
    if (refreshing_) {
        queue_refresh();
        return;
    }
    refreshing_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{refreshing_};

    const QStringList keep = selected_ids ? *selected_ids : list_->selected_ids();
    const int held_row = held_id_ ? model_->row_of(*held_id_) : -1;
    const QString view = listed_view();
    FileQuery query;
    query.category_id = current_category_id_;
    query.search = search_field_->text();
    query.extension = type_filter_->currentData().toString();
    query.favorites_only = favorites_box_->isChecked();
    // Read again only when the catalogue changed; a search, view or filter is answered in memory.
    const std::shared_ptr<const FileListing> listing = repository_->listing();

    if (!shown_extensions_ || *shown_extensions_ != listing->extensions()) {
        shown_extensions_ = listing->extensions();
        const QSignalBlocker blocker(type_filter_);
        const QString remembered = type_filter_->currentData().toString();
        type_filter_->clear();
        type_filter_->addItem(ALL_TYPES, QString());
        for (const QString& extension : std::as_const(*shown_extensions_)) {
            QString bare = extension;
            while (bare.startsWith(QLatin1Char('.'))) bare.remove(0, 1);
            type_filter_->addItem(bare.toUpper(), bare.toLower());
        }
        const int found = remembered.isEmpty() ? -1 : type_filter_->findData(remembered);
        type_filter_->setCurrentIndex(found > 0 ? found : 0);
    }

    {
        const QSignalBlocker blocker(list_->selectionModel());
        // The model's lists are refilled in place: fresh ones for every search cost more in page
        // faults than the filtering itself.
        held_outside_filter_ = false;
        model_->refill([&](QList<AssetRecord>& records, QStringList& ids) {
            listing->rows(view, query, records, ids);
            // The file being edited stays where it was while it is still the one selected, even
            // when what was saved no longer matches; trashing or restoring it still moves it.
            if (!held_id_ || held_row < 0 || !keep.contains(*held_id_) || ids.contains(*held_id_)) return;
            if (const auto held = listing->record(*held_id_, view == QStringLiteral("trash"))) {
                const qsizetype row = std::min<qsizetype>(held_row, records.size());
                records.insert(row, *held);
                ids.insert(row, *held_id_);
                held_outside_filter_ = true;
            }
        });
        if (!keep.isEmpty()) {
            QItemSelection selection;
            for (const QString& id : keep) {
                const int row = model_->row_of(id);
                if (row >= 0) selection.select(model_->index(row), model_->index(row));
            }
            list_->selectionModel()->select(selection, QItemSelectionModel::Select);
        }
    }
    count_label_->setText(QStringLiteral("%1 项").arg(model_->rowCount()));
    emit listed(model_->rowCount());
    show_selection();
}

void FileLibraryPage::queue_refresh() {
    // Not now: the caller is inside a refresh or inside the view's own selection handling.
    if (refresh_queued_) return;
    refresh_queued_ = true;
    QTimer::singleShot(0, this, [this] {
        refresh_queued_ = false;
        guarded(QStringLiteral("refresh"), [this] { refresh(); });
    });
}

void FileLibraryPage::selection_changed() {
    guarded(QStringLiteral("selection"), [this] {
        if (held_id_ && list_->selected_ids() != QStringList{*held_id_}) release_held(true);
        show_selection();
    });
}

void FileLibraryPage::release_held(bool follow) {
    if (!held_id_) return;
    held_id_.reset();
    // Not inside the view's own selection handling: the list is worked out on the next turn.
    if (std::exchange(held_outside_filter_, false) && follow) queue_refresh();
}

void FileLibraryPage::show_selection() {
    const QStringList ids = list_->selected_ids();
    if (ids.size() == 1) {
        const int row = model_->row_of(ids.first());
        std::optional<QVariantMap> record;
        if (row >= 0) {
            record = model_->records().at(row).toMap();
        } else {
            record = repository_->file(ids.first());
        }
        if (record) {
            if (panel_->record_id() == ids.first() && panel_->has_pending()) {
                // The same file again (a refresh while typing): keep what is being typed.
                return;
            }
            // An edit typed for the file shown before belongs to that file: write it now, before
            // the panel shows another one.
            if (const auto pending = panel_->take_pending()) write_pending_edit(*pending, false);
            panel_->show_record(*record, category_entries_);
            panel_->set_writable(writes_possible());
            return;
        }
    }
    if (const auto pending = panel_->take_pending()) write_pending_edit(*pending, false);
    panel_->clear(static_cast<int>(ids.size()));
}

void FileLibraryPage::set_list_mode(bool list_mode) {
    const QStringList keep = list_->selected_ids();
    list_mode_ = list_mode;
    if (list_mode) {
        list_->setViewMode(QListView::ListMode);
        list_->setIconSize(LIST_ICON);
        list_->setGridSize(QSize());
        list_->setSpacing(0);
        model_->set_item_size(LIST_ITEM);
    } else {
        list_->setViewMode(QListView::IconMode);
        list_->setResizeMode(QListView::Adjust);
        list_->setMovement(QListView::Static);
        list_->setSpacing(8);
        list_->setIconSize(GRID_ICON);
        list_->setGridSize(GRID_CELL);
        model_->set_item_size(GRID_ITEM);
    }
    // The view modes reset drag settings; the write gate decides them.
    list_->set_transfers_enabled(writes_possible());
    grid_button_->setChecked(!list_mode);
    list_button_->setChecked(list_mode);
    refresh(keep);
}

// ----- import and categories ---------------------------------------------------------------------

void FileLibraryPage::choose_import_files() {
    guarded(QStringLiteral("choose_import_files"), [this] {
        if (!gate()) return;
        const QStringList paths = dialogs_.ask_open_files(
            QStringLiteral("导入文件"), platform::dialog_start_folder(platform::UserFolder::documents),
            QStringLiteral("所有文件 (*.*)"));
        if (!paths.isEmpty()) import_paths(paths);
    });
}

void FileLibraryPage::import_paths(const QStringList& paths, const std::optional<QString>& category_id) {
    guarded(QStringLiteral("import_paths"), [&] {
        if (!gate()) return;
        QString target;
        if (category_id) {
            target = *category_id;
        } else if (current_view_ == QStringLiteral("category")) {
            target = current_category_id_;
        }
        ImportBatchResult result;
        try {
            result = repository_->import_files(paths, target);
        } catch (const FileLibraryError& refusal) {
            // The whole batch was refused (the category went away, the store turned read-only):
            // say so, and show what the store now holds.
            warn(QStringLiteral("导入失败"), refusal.message());
            refresh();
            return;
        }
        refresh(result.imported_ids);
        emit library_changed();
        if (!result.failures.isEmpty()) {
            QStringList lines;
            for (qsizetype i = 0; i < result.failures.size() && i < MAX_LISTED_IMPORT_FAILURES; ++i) {
                const ImportFailure& failure = result.failures[i];
                lines << QStringLiteral("• %1：%2").arg(failure_source_name(failure.source), failure.reason);
            }
            warn(QStringLiteral("部分文件导入失败"), QStringLiteral("成功 %1 个，失败 %2 个。\n\n")
                                                             .arg(result.imported_ids.size())
                                                             .arg(result.failures.size()) +
                                                         lines.join(QLatin1Char('\n')));
        } else {
            emit status_message(QStringLiteral("已导入 %1 个文件；原文件保持不变").arg(result.imported_ids.size()));
        }
    });
}

std::optional<QString> FileLibraryPage::create_category(const QString& parent_id) {
    std::optional<QString> created;
    guarded(QStringLiteral("create_category"), [&] {
        if (!gate()) return;
        QString parent = parent_id;
        if (parent.isEmpty() && current_view_ == QStringLiteral("category")) parent = current_category_id_;
        const auto name = dialogs_.ask_text(QStringLiteral("新建分类"), QStringLiteral("分类名称"), QString());
        if (!name) return;
        try {
            created = repository_->create_category(*name, parent);
        } catch (const FileLibraryError& failure) {
            warn(QStringLiteral("无法新建分类"), failure.message());
            return;
        }
        reload_categories();
        emit categories_changed();
        emit library_changed();
    });
    return created;
}

// ----- details -----------------------------------------------------------------------------------

void FileLibraryPage::write_pending_edit(const QVariantMap& values, bool throw_errors) {
    if (!writes_possible()) return;
    const QString id = values.value(QStringLiteral("id")).toString();
    try {
        repository_->update_file(id, update_from(values));
    } catch (const FileLibraryError& failure) {
        if (throw_errors) throw;
        warn(QStringLiteral("无法保存文件详情"), failure.message());
        return;
    }
    if (!throw_errors) queue_refresh();
    emit library_changed();
}

void FileLibraryPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    panel_->commit_editors();
}

void FileLibraryPage::flush_pending_details() {
    if (const auto pending = panel_->take_pending()) write_pending_edit(*pending, true);
}

void FileLibraryPage::save_details(const QVariantMap& values) {
    guarded(QStringLiteral("save_details"), [&] {
        if (!gate()) return;
        const QString id = values.value(QStringLiteral("id")).toString();
        try {
            repository_->update_file(id, update_from(values));
        } catch (const FileLibraryError& failure) {
            warn(QStringLiteral("无法保存文件详情"), failure.message());
            refresh();
            return;
        }
        // Still being edited: what was saved may no longer match the search, yet it stays.
        if (panel_->record_id() == id) held_id_ = id;
        refresh(QStringList{id});
        emit library_changed();
    });
}

// ----- context menu ------------------------------------------------------------------------------

QMenu* FileLibraryPage::build_context_menu(const QPoint& position) {
    const QModelIndex under = list_->indexAt(position);
    QStringList chosen;
    if (!under.isValid() || list_->selectionModel()->isSelected(under)) {
        chosen = list_->selected_ids();
    } else {
        chosen = {under.data(FILE_ID_ROLE).toString()};
    }
    const bool writable = writes_possible();
    auto* menu = new QMenu(this);
    auto add = [&](const QString& text, bool enabled, std::function<void()> action) {
        QAction* entry = menu->addAction(text);
        entry->setEnabled(enabled);
        connect(entry, &QAction::triggered, this, [this, text, action = std::move(action)] { guarded(text, action); });
        return entry;
    };
    if (chosen.isEmpty()) {
        add(QStringLiteral("导入文件"), writable, [this] { choose_import_files(); });
        return menu;
    }
    if (listed_view() == QStringLiteral("trash")) {
        add(QStringLiteral("恢复"), writable, [this, chosen] { restore_ids(chosen); });
        add(QStringLiteral("彻底删除"), writable, [this, chosen] { purge_ids(chosen); });
        return menu;
    }
    add(QStringLiteral("打开"), true, [this, chosen] { open_ids(chosen); });
    add(QStringLiteral("打开所在位置"), true, [this, chosen] { locate_ids(chosen); });
    add(QStringLiteral("重命名"), writable && chosen.size() == 1, [this, chosen] { rename_id(chosen.first()); });
    QMenu* move = menu->addMenu(QStringLiteral("移动到分类"));
    move->setEnabled(writable);
    connect(move->addAction(QStringLiteral("未分类")), &QAction::triggered, this,
            [this, chosen] { guarded(QStringLiteral("move_ids"), [&] { move_ids(chosen, QString()); }); });
    for (const CategoryEntry& entry : std::as_const(category_entries_)) {
        const QString id = entry.second;
        connect(move->addAction(entry.first), &QAction::triggered, this,
                [this, chosen, id] { guarded(QStringLiteral("move_ids"), [&] { move_ids(chosen, id); }); });
    }
    add(QStringLiteral("复制文件"), writable, [this, chosen] { duplicate_ids(chosen); });
    add(QStringLiteral("导出"), true, [this, chosen] { export_ids(chosen); });
    bool all_favorites = true;
    for (const QString& id : chosen) {
        const int row = model_->row_of(id);
        if (row < 0 || !model_->records().at(row).value(QStringLiteral("is_favorite")).toBool()) {
            all_favorites = false;
            break;
        }
    }
    add(all_favorites ? QStringLiteral("取消收藏") : QStringLiteral("收藏"), writable,
        [this, chosen, all_favorites] { favorite_ids(chosen, !all_favorites); });
    add(QStringLiteral("移入回收站"), writable, [this, chosen] { trash_ids(chosen); });
    return menu;
}

void FileLibraryPage::show_context_menu(const QPoint& position) {
    guarded(QStringLiteral("show_context_menu"), [&] {
        std::unique_ptr<QMenu> menu(build_context_menu(position));
        menu->exec(list_->viewport()->mapToGlobal(position));
    });
}

// ----- commands ----------------------------------------------------------------------------------

bool FileLibraryPage::ask_locate_after_failure(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, this);
    QAbstractButton* locate = box.addButton(QStringLiteral("打开所在位置"), QMessageBox::ActionRole);
    QAbstractButton* close = box.addButton(QStringLiteral("关闭"), QMessageBox::RejectRole);
    box.setEscapeButton(close);
    return run_box(box) == locate;
}

void FileLibraryPage::open_ids(const QStringList& ids) {
    guarded(QStringLiteral("open_ids"), [&] {
        for (const QString& id : ids) {
            bool locate = false;
            try {
                repository_->open_file(id);
            } catch (const ManagedFileMissingError&) {
                locate = ask_locate_after_failure(QStringLiteral("文件不存在"),
                                                  QStringLiteral("文件不存在。数据库记录已保留。"));
            } catch (const FileLibraryError& failure) {
                locate = ask_locate_after_failure(QStringLiteral("无法打开文件"), failure.message());
            }
            if (locate) {
                try {
                    repository_->locate_file(id);
                } catch (const FileLibraryError& failure) {
                    QMessageBox box(QMessageBox::Information, QStringLiteral("无法定位"), failure.message(),
                                    QMessageBox::Ok, this);
                    run_box(box);
                }
            }
        }
        refresh(ids);
        emit library_changed();
    });
}

void FileLibraryPage::locate_ids(const QStringList& ids) {
    guarded(QStringLiteral("locate_ids"), [&] {
        if (ids.isEmpty()) return;
        try {
            repository_->locate_file(ids.first());
        } catch (const FileLibraryError& failure) {
            warn(QStringLiteral("无法打开所在位置"), failure.message());
        }
    });
}

void FileLibraryPage::rename_id(const QString& id) {
    guarded(QStringLiteral("rename_id"), [&] {
        if (!gate()) return;
        const auto row = repository_->file(id);
        if (!row) return;
        const auto name = dialogs_.ask_text(QStringLiteral("重命名文件"), QStringLiteral("显示名称"),
                                            row->value(QStringLiteral("display_name")).toString());
        if (!name) return;
        FileDetailUpdate update;
        update.display_name = *name;
        try {
            repository_->update_file(id, update);
        } catch (const FileLibraryError& failure) {
            warn(QStringLiteral("重命名失败"), failure.message());
            return;
        }
        refresh(QStringList{id});
        emit library_changed();
    });
}

void FileLibraryPage::move_ids(const QStringList& ids, const QString& category_id) {
    guarded(QStringLiteral("move_ids"), [&] {
        if (!gate()) return;
        try {
            repository_->move_files(ids, category_id);
        } catch (const FileLibraryError& failure) {
            warn(QStringLiteral("移动失败"), failure.message());
            return;
        }
        refresh();
        emit library_changed();
    });
}

void FileLibraryPage::duplicate_ids(const QStringList& ids) {
    guarded(QStringLiteral("duplicate_ids"), [&] {
        if (!gate()) return;
        const ImportBatchResult result = repository_->duplicate_files(ids);
        refresh(result.imported_ids);
        emit library_changed();
        if (!result.failures.isEmpty()) {
            QStringList lines;
            for (const ImportFailure& failure : result.failures) lines << failure.reason;
            warn(QStringLiteral("部分文件复制失败"), lines.join(QLatin1Char('\n')));
        }
    });
}

void FileLibraryPage::export_ids(const QStringList& ids) {
    guarded(QStringLiteral("export_ids"), [&] {
        const QString folder = dialogs_.ask_directory(QStringLiteral("选择导出目录"),
                                                      platform::dialog_start_folder(platform::UserFolder::documents));
        if (folder.isEmpty()) return;
        const ImportBatchResult result = repository_->export_files(ids, folder);
        if (!result.failures.isEmpty()) {
            QStringList lines;
            for (const ImportFailure& failure : result.failures) lines << failure.reason;
            warn(QStringLiteral("部分文件导出失败"), lines.join(QLatin1Char('\n')));
        }
        emit status_message(QStringLiteral("已导出 %1 个文件").arg(result.imported_ids.size()));
    });
}

void FileLibraryPage::favorite_ids(const QStringList& ids, bool favorite) {
    guarded(QStringLiteral("favorite_ids"), [&] {
        if (!gate() || !still_stored(ids)) return;
        repository_->set_favorite(ids, favorite);
        refresh(ids);
        emit library_changed();
    });
}

void FileLibraryPage::trash_ids(const QStringList& ids) {
    guarded(QStringLiteral("trash_ids"), [&] {
        if (!gate() || !still_stored(ids)) return;
        repository_->trash_files(ids);
        refresh();
        emit library_changed();
    });
}

void FileLibraryPage::restore_ids(const QStringList& ids) {
    guarded(QStringLiteral("restore_ids"), [&] {
        if (!gate() || !still_stored(ids)) return;
        repository_->restore_files(ids);
        refresh();
        emit library_changed();
    });
}

void FileLibraryPage::purge_ids(const QStringList& ids) {
    guarded(QStringLiteral("purge_ids"), [&] {
        if (!gate()) return;
        QMessageBox box(QMessageBox::Warning, QStringLiteral("彻底删除"),
                        QStringLiteral("确定要彻底删除所选的 %1 个文件吗？\n此操作无法撤销。").arg(ids.size()),
                        QMessageBox::NoButton, this);
        QAbstractButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
        QAbstractButton* purge = box.addButton(QStringLiteral("彻底删除"), QMessageBox::DestructiveRole);
        box.setDefaultButton(qobject_cast<QPushButton*>(cancel));
        box.setEscapeButton(cancel);
        if (run_box(box) != purge) return;
        try {
            repository_->purge_files(ids);
        } catch (const FileLibraryError& failure) {
            warn(QStringLiteral("彻底删除失败"), failure.message());
            return;
        }
        refresh();
        emit library_changed();
    });
}

// ----- files changed outside ---------------------------------------------------------------------

void FileLibraryPage::report_external_changes(const MetadataRefreshResult& result) {
    if (!result.changed.isEmpty()) {
        refresh();
        emit library_changed();
        emit status_message(QStringLiteral("已更新 %1 个外部修改文件").arg(result.changed.size()));
    } else if (!result.missing.isEmpty()) {
        emit status_message(QStringLiteral("有 %1 个文件不存在；记录已保留").arg(result.missing.size()));
    }
}

MetadataRefreshResult FileLibraryPage::refresh_external_changes() {
    MetadataRefreshResult result;
    guarded(QStringLiteral("refresh_external_changes"), [&] {
        result = repository_->refresh_metadata();
        report_external_changes(result);
    });
    return result;
}

bool FileLibraryPage::external_refresh_running() const { return walk_future_.isValid() && !walk_future_.isFinished(); }

bool FileLibraryPage::start_external_refresh() {
    if (!repository_ || external_refresh_running()) return false;
    walk_ = std::make_shared<Walk>();
    const quint64 generation = ++walk_generation_;
    QPointer<FileLibraryPage> page(this);
    FileLibraryRepository* repository = repository_;
    std::shared_ptr<Walk> walk = walk_;
    walk_future_ = QtConcurrent::run([page, repository, walk, generation] {
        MetadataRefreshResult result;
        try {
            result = repository->refresh_metadata(std::nullopt, &walk->cancel);
        } catch (const std::exception& failure) {
            get_logger(QStringLiteral("qimu.file_library"))
                .warning(
                    QStringLiteral("Background metadata refresh failed: %1").arg(QString::fromUtf8(failure.what())));
            return;
        }
        if (walk->cancel.load()) return;
        if (!result.changed.isEmpty()) {
            // The page lists again once it hears of the changes: read the catalogue here, so that
            // the window finds it ready instead of reading fifty thousand rows itself.
            try {
                repository->listing();
            } catch (const std::exception& failure) {
                get_logger(QStringLiteral("qimu.file_library"))
                    .warning(QStringLiteral("Reading the file listing after the metadata refresh failed: %1")
                                 .arg(QString::fromUtf8(failure.what())));
            }
        }
        if (walk->cancel.load() || !page) return;
        QMetaObject::invokeMethod(
            page.data(),
            [page, generation, result] {
                if (page) page->external_walk_finished(generation, result);
            },
            Qt::QueuedConnection);
    });
    return true;
}

void FileLibraryPage::external_walk_finished(quint64 generation, const MetadataRefreshResult& result) {
    if (generation != walk_generation_) return;
    guarded(QStringLiteral("refresh_external_changes"), [&] { report_external_changes(result); });
    emit external_refresh_finished(result);
}

void FileLibraryPage::stop_external_refresh() {
    if (walk_) walk_->cancel.store(true);
    if (walk_future_.isValid()) walk_future_.waitForFinished();
    ++walk_generation_;
}

}  // namespace qimu
