/*
 * Runs the search-by-picture dialog: query input, search, two result views, previews and index
 * runs. A dropped, chosen, pasted or library picture passes through set_query_path; search then
 * turns the controls into options, calls the index on the dialog's own thread and gives the
 * results to show_results. Previews and index runs work on the global thread pool and report back
 * by signals. Both views share selected_id_, kept in step by select_result, while selecting_ mutes
 * list signals that the code itself causes. finish ends it all by cancelling the run and deleting
 * pasted pictures, and may be called twice.
 */
#include "visual_search/visual_search_ui.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/clipboard_snapshot.h"
#include "core/command_guard.h"
#include "core/dialog_fit.h"
#include "core/error.h"
#include "core/image_codec.h"
#include "core/settings_store.h"
#include "core/text.h"
#include "library/library_repository.h"
#include "platform/user_folders.h"

namespace qimu {

namespace {

constexpr int LIST_ICON_PX = 48;
// Data roles on column 0 of a result row. The id leads from a clicked row back to its result; the
// second role holds the path the row's preview is read from, so a preview that arrives later can
// find its rows.
constexpr int ASSET_ID_ROLE = Qt::UserRole;
constexpr int PREVIEW_SOURCE_ROLE = Qt::UserRole + 1;

// Both the captions of the details form and the keys of detail_values_. show_details repeats these
// texts as literals and uses the label it looks up without a null check, so a text changed here
// must be changed there too.
const QStringList DETAIL_LABELS = {QStringLiteral("总相似度"), QStringLiteral("轮廓分"),   QStringLiteral("颜色分"),
                                   QStringLiteral("纹理分"),   QStringLiteral("重复概率"), QStringLiteral("画面哈希"),
                                   QStringLiteral("构图接近"), QStringLiteral("相似原因"), QStringLiteral("文件夹"),
                                   QStringLiteral("图片路径")};

// A missing key and a null value both come back as an empty string, so callers need only test
// isEmpty.
QString text_of(const QVariantMap& record, const QString& key) {
    const QVariant value = record.value(key);
    return value.isNull() ? QString() : value.toString();
}

// Reads the caller's shared rows only for the rows a search reaches.
class AssetRecordSource : public SearchRecordSource {
public:
    // Holds a reference, not a copy: the hash must outlive this object. search() meets that by
    // passing a temporary over records_.by_id, which lasts just for the one call.
    explicit AssetRecordSource(const QHash<qint64, AssetRecord>& records) : records_(records) {}
    // Writes `deleted` only when it returns true; after false the caller's variable keeps its
    // earlier value.
    bool find(qint64 id, bool& deleted) const override {
        const auto it = records_.constFind(id);
        if (it == records_.constEnd() || it->isEmpty()) return false;
        deleted = deleted_flag(it->value(QStringLiteral("deleted")));
        return true;
    }
    QString created_at(qint64 id) const override { return records_.value(id).text(QStringLiteral("created_at")); }
    // The map is built from the shared row on each call, which is why it is left to the results
    // that are kept.
    QVariantMap record(qint64 id) const override { return records_.value(id).toMap(); }

private:
    const QHash<qint64, AssetRecord>& records_;
};

// Counts the index runs handed to the pool and not yet finished, for the whole process rather than
// for one dialog. Every read and write of the count happens under runs_mutex.
std::mutex runs_mutex;
std::condition_variable runs_changed;
int runs_in_flight = 0;

}  // namespace

void start_index_task(std::shared_ptr<IndexTask> task) {
    {
        // Counted before the pool gets the task: were it counted inside the task,
        // wait_for_index_tasks could see zero while a run was still queued. The inner block
        // releases the mutex before the task is started.
        std::lock_guard lock(runs_mutex);
        ++runs_in_flight;
    }
    // The lambda holds its own shared_ptr, so the task lives until its run ends even when the
    // dialog has dropped its pointer in finish().
    QThreadPool::globalInstance()->start([task] {
        task->run();
        std::lock_guard lock(runs_mutex);
        --runs_in_flight;
        runs_changed.notify_all();
    });
}

// Returns true as soon as no run is in flight, at once if there is none, and false when the time
// passes with runs still counted. It cancels nothing; a caller that wants a quick end must cancel
// first. The predicate also covers spurious wake-ups.
bool wait_for_index_tasks(int timeout_ms) {
    std::unique_lock lock(runs_mutex);
    return runs_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return runs_in_flight == 0; });
}

// Defers the conversion: the list moves into the closure and the maps are built only when the
// factory is called, so starting a run costs the caller no pass over the library. The closure owns
// its list, so it stays valid after the dialog is gone.
IndexTask::RecordsFactory index_records_factory(QList<AssetRecord> records) {
    return [records = std::move(records)] {
        QList<QVariantMap> maps;
        maps.reserve(records.size());
        const QString id = QStringLiteral("id"), image = QStringLiteral("image_path"),
                      deleted = QStringLiteral("deleted");
        for (const AssetRecord& record : records) {
            // Copies only the three fields named above, not the whole record; an index run that
            // comes to need another field must get it added here.
            maps.push_back({{id, record.value(id)}, {image, record.value(image)}, {deleted, record.value(deleted)}});
        }
        return maps;
    };
}

// ----- previews -------------------------------------------------------------------------------

ThumbnailTask::ThumbnailTask(QString path)
    : path_(std::move(path)), signals_(new ThumbnailSignals, [](ThumbnailSignals* s) { s->deleteLater(); }) {
    // The pool deletes the task after run(), so the signals object is held apart from it in a
    // shared_ptr. Its deleter calls deleteLater because the last reference may be dropped on a
    // pool thread, while the object has to be destroyed in the thread it belongs to.
    setAutoDelete(true);
}

// A null image stands for every kind of failure. Both users rely on that: the pool thread, which
// no exception may leave, and set_query_path, which calls this directly and turns a null image
// into a warning.
QImage ThumbnailTask::load_preview(const QString& path) {
    try {
        return decode_image(path, QSize(RESULT_PREVIEW_MAX_PX, RESULT_PREVIEW_MAX_PX));
    } catch (...) {
        return {};
    }
}

void ThumbnailTask::run() {
    // The local copy keeps the signals object alive until the emit returns. The signal is sent for
    // a failed load too, with a null image, since preview_loaded needs it to clear the pending
    // entry and answer the waiting cards.
    const std::shared_ptr<ThumbnailSignals> out = signals_;
    emit out->loaded(path_, load_preview(path_));
}

// ----- QueryDropArea --------------------------------------------------------------------------

QueryDropArea::QueryDropArea(QWidget* parent) : QLabel(parent) {
    setAcceptDrops(true);
    setAlignment(Qt::AlignCenter);
    setMinimumHeight(210);
    // The picture follows the area's size, never the other way round.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(QStringLiteral("拖入查询图片\n或使用下方按钮"));
    setStyleSheet(QStringLiteral(
        "QLabel{border:2px dashed #b8aa91;border-radius:10px;background:#faf8f3;color:#6f6250;padding:16px;}"));
}

void QueryDropArea::set_query_picture(const QPixmap& picture) {
    // The unscaled picture is kept and each fit() scales from it. Scaling the label's current
    // pixmap instead would lose detail every time the area shrinks and grows again.
    picture_ = picture;
    fit();
}

void QueryDropArea::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

void QueryDropArea::fit() {
    // Set before the dialog is laid out, the picture would otherwise keep the size of that moment.
    // Inside the padding, so that the picture never asks the layout for more room than it has.
    const QSize room = contentsRect().size();
    // Without a picture the prompt text stays in place, and a room of zero size, possible before
    // the first layout, gives nothing to scale to. The next resize event calls fit() again.
    if (picture_.isNull() || room.width() <= 0 || room.height() <= 0) return;
    // The whole picture stays visible: an 800 × 400 picture in a room of 300 × 300 is scaled to
    // 300 × 150. Setting the pixmap also replaces the label's prompt text.
    setPixmap(picture_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

namespace {
// Looks at the first URL only: of several dropped files the first is taken, and a web address in
// first place gives an empty result even when local files follow. Whether the file exists is left
// to set_query_path.
QString first_local_file(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().isEmpty()) return {};
    const QUrl url = data->urls().first();
    return url.isLocalFile() ? url.toLocalFile() : QString();
}
}  // namespace

void QueryDropArea::dragEnterEvent(QDragEnterEvent* event) {
    if (!first_local_file(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// Applies the same test as dragEnterEvent, so that the answer given on entry does not change while
// the pointer moves over the area.
void QueryDropArea::dragMoveEvent(QDragMoveEvent* event) {
    if (!first_local_file(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// Reads the path again from the drop's own data rather than remembering it from the drag. The area
// only announces the path; it shows the picture once the dialog has accepted it and called
// set_query_picture.
void QueryDropArea::dropEvent(QDropEvent* event) {
    const QString path = first_local_file(event->mimeData());
    if (path.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit path_dropped(path);
}

// ----- FolderScopeDialog ----------------------------------------------------------------------

FolderScopeDialog::FolderScopeDialog(const QList<QVariantMap>& folders, const QSet<qint64>& selected, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("指定搜索文件夹"));
    fit_window_to_screen(this, {430, 520});
    auto* layout = new QVBoxLayout(this);
    auto* hint = new QLabel(QStringLiteral("可选择一个或多个文件夹；子文件夹由资料库范围解析器一并包含。"), this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    tree_ = new QTreeWidget(this);
    tree_->setHeaderHidden(true);
    layout->addWidget(tree_, 1);

    // The tree is built in two passes because a folder may be listed before its parent: the first
    // pass creates an item for each folder, the second hangs the items below their parents once
    // all of them can be found by id.
    QHash<qint64, QTreeWidgetItem*> items;
    QList<QPair<QTreeWidgetItem*, QVariant>> parents;
    for (const QVariantMap& folder : folders) {
        const qint64 id = folder.value(QStringLiteral("id")).toLongLong();
        auto* item = new QTreeWidgetItem(QStringList{text_of(folder, QStringLiteral("name"))});
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setData(0, Qt::UserRole, id);
        // Restores the earlier choice. A selected id with no folder in the list gets no row, so it
        // is missing from selected_ids() afterwards.
        item->setCheckState(0, selected.contains(id) ? Qt::Checked : Qt::Unchecked);
        items.insert(id, item);
        parents.append({item, folder.value(QStringLiteral("parent_id"))});
    }
    for (const auto& [item, parent_id] : parents) {
        QTreeWidgetItem* parent_item = nullptr;
        // A folder without a parent id, or with one that is not in the list, leaves parent_item
        // null and becomes a top-level row. It stays selectable instead of vanishing with its
        // missing parent.
        if (parent_id.isValid() && !parent_id.isNull()) parent_item = items.value(parent_id.toLongLong());
        // A folder that names itself as its parent is also put at the top, since an item cannot
        // hang below itself.
        if (parent_item && parent_item != item) {
            parent_item->addChild(item);
        } else {
            tree_->addTopLevelItem(item);
        }
    }
    // A folder row whose parents form a loop would hang below nothing: it goes to the top.
    for (QTreeWidgetItem* item : std::as_const(items)) {
        if (!item->parent() && tree_->indexOfTopLevelItem(item) < 0) tree_->addTopLevelItem(item);
    }
    tree_->expandAll();

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Walks the tree with an explicit stack and collects the checked rows. Checks do not spread: with
// a parent checked and its two children unchecked, the set holds the parent's id alone. Including
// the subfolders is left to the scope resolver, as the hint in the dialog says.
QSet<qint64> FolderScopeDialog::selected_ids() const {
    QSet<qint64> ids;
    QList<QTreeWidgetItem*> pending;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) pending << tree_->topLevelItem(i);
    while (!pending.isEmpty()) {
        QTreeWidgetItem* item = pending.takeLast();
        if (item->checkState(0) == Qt::Checked) ids.insert(item->data(0, Qt::UserRole).toLongLong());
        for (int i = 0; i < item->childCount(); ++i) pending << item->child(i);
    }
    return ids;
}

// ----- VisualSearchDialog ---------------------------------------------------------------------

VisualSearchDialog::VisualSearchDialog(std::shared_ptr<VisualSearchIndex> index, VisualSearchRecords records,
                                       const QList<QVariantMap>& folders, std::optional<qint64> current_asset_id,
                                       VisualScopeResolver scope_resolver, VisualSearchCallbacks callbacks,
                                       SettingsStore* ui_preferences, bool writable, QWidget* parent)
    : QDialog(parent),
      index_(std::move(index)),
      records_(std::move(records)),
      folders_(folders),
      current_asset_id_(current_asset_id),
      scope_resolver_(std::move(scope_resolver)),
      callbacks_(std::move(callbacks)),
      ui_preferences_(ui_preferences),
      writable_(writable) {
    // A caller may pass the list alone and the lookup by id is derived from it; a lookup that
    // already has entries is used as given. For a duplicate id the later record wins. Searches
    // read by_id, while index runs and the live count read the list, so the two should describe
    // the same library.
    if (records_.by_id.isEmpty()) {
        records_.by_id.reserve(records_.records.size());
        for (const AssetRecord& record : std::as_const(records_.records)) records_.by_id.insert(record.id(), record);
    }
    setWindowTitle(QStringLiteral("以图搜图（本地离线）"));
    setMinimumSize(1160, 680);
    fit_window_to_screen(this, {1520, 860});
    // Has to come before set_result_view and refresh_index_status, which both write to widgets
    // created here.
    build_ui();

    QString stored = QStringLiteral("grid");
    if (ui_preferences_) {
        try {
            // Reading the preference must not keep the dialog from opening, so an exception falls
            // back to the grid. The value is not checked here: set_result_view maps any unknown
            // text to the grid.
            stored = ui_preferences_->get(QString::fromLatin1(RESULT_VIEW_PREFERENCE_KEY), QStringLiteral("grid"));
        } catch (const std::exception&) {
            stored = QStringLiteral("grid");
        }
    }
    // Passes false for persist, because showing the stored view is no choice by the user and needs
    // no write to the settings.
    set_result_view(stored, false);
    refresh_index_status();
}

// Covers a dialog destroyed without going through done(). After done() it finds no task and an
// empty file list and does nothing.
VisualSearchDialog::~VisualSearchDialog() { finish(); }

void VisualSearchDialog::build_ui() {
    auto* layout = new QVBoxLayout(this);
    auto* notice = new QLabel(
        QStringLiteral("本功能在本机 CPU 上运行，默认不上传任何图片。搜索索引可删除并重建，不写入正式业务数据库。"),
        this);
    notice->setWordWrap(true);
    layout->addWidget(notice);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    QWidget* controls = build_controls();
    controls->setMinimumWidth(320);
    controls->setMaximumWidth(360);
    splitter->addWidget(controls);
    splitter->addWidget(build_results());
    // Extra width goes to the results: the controls have stretch 0 and stay between 320 and 360
    // pixels, while the result side has stretch 1.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({320, 1200});
    layout->addWidget(splitter, 1);
}

QWidget* VisualSearchDialog::build_controls() {
    auto* panel = new QWidget(this);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);

    drop_area = new QueryDropArea(panel);
    connect(drop_area, &QueryDropArea::path_dropped, this,
            [this](const QString& path) { guarded(QStringLiteral("drop_query"), [&] { set_query_path(path); }); });
    layout->addWidget(drop_area);

    auto* query_row = new QHBoxLayout();
    choose_button = new QPushButton(QStringLiteral("从电脑选择"), panel);
    paste_button = new QPushButton(QStringLiteral("粘贴"), panel);
    use_current_button = new QPushButton(QStringLiteral("使用当前素材"), panel);
    // Needs only an id to be given. _use_current still checks that the id has a record, since the
    // record may be absent from the lookup.
    use_current_button->setEnabled(current_asset_id_.has_value());
    connect(choose_button, &QPushButton::clicked, this,
            [this] { guarded(QStringLiteral("choose_query"), [this] { choose_query_file(); }); });
    connect(paste_button, &QPushButton::clicked, this,
            [this] { guarded(QStringLiteral("paste_query"), [this] { paste_query(); }); });
    connect(use_current_button, &QPushButton::clicked, this,
            [this] { guarded(QStringLiteral("use_current"), [this] { _use_current(); }); });
    query_row->addWidget(choose_button);
    query_row->addWidget(paste_button);
    query_row->addWidget(use_current_button);
    layout->addLayout(query_row);

    auto* form = new QFormLayout();
    // Each entry pairs the visible text with a value kept as item data. The code reads currentData
    // throughout, so texts can be reworded freely, but the values are compared in search() or
    // passed on to the index and the scope resolver.
    auto combo = [panel](const QList<QPair<QString, QString>>& items) {
        auto* box = new QComboBox(panel);
        for (const auto& [text, value] : items) box->addItem(text, value);
        return box;
    };
    scope_combo = combo({{QStringLiteral("全部资料库"), QStringLiteral("all")},
                         {QStringLiteral("当前文件夹"), QStringLiteral("current")},
                         {QStringLiteral("指定一个或多个文件夹"), QStringLiteral("folders")}});
    scope_button = new QPushButton(QStringLiteral("选择…"), panel);
    // Starts disabled to match the first scope entry, "all"; the handler below enables it only
    // while "folders" is chosen. The folders picked stay in chosen_folders_ when the scope
    // changes, so switching back finds them again.
    scope_button->setEnabled(false);
    connect(scope_combo, &QComboBox::currentIndexChanged, this,
            [this] { scope_button->setEnabled(scope_combo->currentData().toString() == QLatin1String("folders")); });
    connect(scope_button, &QPushButton::clicked, this,
            [this] { guarded(QStringLiteral("choose_scope_folders"), [this] { choose_folders(); }); });
    auto* scope_row = new QHBoxLayout();
    scope_row->addWidget(scope_combo, 1);
    scope_row->addWidget(scope_button);
    form->addRow(QStringLiteral("搜索范围"), scope_row);

    trash_combo = combo({{QStringLiteral("排除回收站"), QStringLiteral("exclude")},
                         {QStringLiteral("包含回收站"), QStringLiteral("include")}});
    form->addRow(QStringLiteral("回收站"), trash_combo);
    mode_combo = combo({{QStringLiteral("综合相似"), QStringLiteral("combined")},
                        {QStringLiteral("轮廓优先"), QStringLiteral("contour")},
                        {QStringLiteral("颜色优先"), QStringLiteral("color")},
                        {QStringLiteral("材质/纹理优先"), QStringLiteral("texture")},
                        {QStringLiteral("重复图检测"), QStringLiteral("duplicate")}});
    form->addRow(QStringLiteral("搜索方式"), mode_combo);

    threshold_slider = new QSlider(Qt::Horizontal, panel);
    // The slider counts whole percent and search() divides by 100, so thresholds run from 0.30 to
    // 1.00 and the starting 65 becomes 0.65, the default of SearchOptions. The label gets its
    // first text by hand because the signal is connected after setValue.
    threshold_slider->setRange(30, 100);
    threshold_slider->setValue(65);
    threshold_label = new QLabel(QStringLiteral("65%"), panel);
    connect(threshold_slider, &QSlider::valueChanged, this,
            [this](int value) { threshold_label->setText(QStringLiteral("%1%").arg(value)); });
    auto* threshold_row = new QHBoxLayout();
    threshold_row->addWidget(threshold_slider, 1);
    threshold_row->addWidget(threshold_label);
    form->addRow(QStringLiteral("相似度阈值"), threshold_row);

    limit_combo = combo({{QStringLiteral("20"), QStringLiteral("20")},
                         {QStringLiteral("50"), QStringLiteral("50")},
                         {QStringLiteral("100"), QStringLiteral("100")},
                         {QStringLiteral("全部达到阈值"), QStringLiteral("all")}});
    // Index 1 is the entry "50", the same limit as the default of SearchOptions.
    limit_combo->setCurrentIndex(1);
    form->addRow(QStringLiteral("返回数量"), limit_combo);
    sort_combo = combo({{QStringLiteral("相似度"), QStringLiteral("similarity")},
                        {QStringLiteral("添加日期"), QStringLiteral("date")},
                        {QStringLiteral("清晰度"), QStringLiteral("sharpness")},
                        {QStringLiteral("文件大小"), QStringLiteral("size")}});
    form->addRow(QStringLiteral("结果排序"), sort_combo);
    layout->addLayout(form);

    search_button = new QPushButton(QStringLiteral("开始搜索"), panel);
    // Not wrapped in guarded() like the other buttons, because search() guards itself;
    // search_similar calls it as well.
    connect(search_button, &QPushButton::clicked, this, [this] { search(); });
    layout->addWidget(search_button);
    layout->addStretch(1);

    layout->addWidget(new QLabel(QStringLiteral("搜索索引"), panel));
    index_status = new QLabel(panel);
    index_status->setWordWrap(true);
    layout->addWidget(index_status);
    index_progress = new QProgressBar(panel);
    // The range is never 0 to 0, which QProgressBar shows as a moving busy bar. An idle dialog
    // therefore uses 0 to 1, and later ranges are kept at 1 or more for an empty library.
    index_progress->setRange(0, 1);
    index_progress->setValue(0);
    layout->addWidget(index_progress);
    auto* index_row = new QHBoxLayout();
    repair_button = new QPushButton(QStringLiteral("修复缺失"), panel);
    rebuild_button = new QPushButton(QStringLiteral("重建全部"), panel);
    pause_button = new QPushButton(QStringLiteral("暂停"), panel);
    cancel_button = new QPushButton(QStringLiteral("取消"), panel);
    // This first state looks only at the flag given to the dialog. start_index also asks the index
    // itself, and update_index_buttons does so whenever a run starts or ends.
    repair_button->setEnabled(writable_);
    rebuild_button->setEnabled(writable_);
    pause_button->setEnabled(false);
    cancel_button->setEnabled(false);
    connect(repair_button, &QPushButton::clicked, this,
            [this] { guarded(QStringLiteral("repair_index"), [this] { start_index(false, true); }); });
    connect(rebuild_button, &QPushButton::clicked, this,
            [this] { guarded(QStringLiteral("rebuild_index"), [this] { start_index(true, false); }); });
    connect(pause_button, &QPushButton::clicked, this,
            [this] { guarded(QStringLiteral("pause_index"), [this] { toggle_pause(); }); });
    connect(cancel_button, &QPushButton::clicked, this, [this] {
        guarded(QStringLiteral("cancel_index"), [this] {
            // Only asks the run to stop. task_ stays set and the buttons stay as they are until
            // the run's closing signal reaches index_run_ended.
            if (task_) task_->cancel();
        });
    });
    for (QPushButton* button : {repair_button, rebuild_button, pause_button, cancel_button}) {
        index_row->addWidget(button);
    }
    layout->addLayout(index_row);
    return panel;
}

QWidget* VisualSearchDialog::build_results() {
    auto* panel = new QWidget(this);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout();
    summary_label = new QLabel(QStringLiteral("尚未搜索"), panel);
    header->addWidget(summary_label, 1);
    grid_view_button = new QToolButton(panel);
    grid_view_button->setText(QStringLiteral("网格视图"));
    grid_view_button->setCheckable(true);
    list_view_button = new QToolButton(panel);
    list_view_button->setText(QStringLiteral("列表视图"));
    list_view_button->setCheckable(true);
    auto* group = new QButtonGroup(panel);
    group->setExclusive(true);
    group->addButton(grid_view_button);
    group->addButton(list_view_button);
    // Connected to clicked, not toggled: set_result_view calls setChecked on both buttons, and
    // toggled would call it again and save the preference even when the view was set without
    // persist.
    connect(grid_view_button, &QToolButton::clicked, this, [this] {
        guarded(QStringLiteral("result_view_grid"), [this] { set_result_view(QStringLiteral("grid")); });
    });
    connect(list_view_button, &QToolButton::clicked, this, [this] {
        guarded(QStringLiteral("result_view_list"), [this] { set_result_view(QStringLiteral("list")); });
    });
    header->addWidget(grid_view_button);
    header->addWidget(list_view_button);
    layout->addLayout(header);

    auto* splitter = new QSplitter(Qt::Horizontal, panel);
    result_stack = new QStackedWidget(splitter);
    result_grid = new ResponsiveResultGrid(result_stack);
    result_stack->addWidget(result_grid);
    result_list = new QTreeWidget(result_stack);
    result_list->setRootIsDecorated(false);
    result_list->setAlternatingRowColors(true);
    result_list->setSelectionMode(QAbstractItemView::SingleSelection);
    result_list->setContextMenuPolicy(Qt::CustomContextMenu);
    result_list->setIconSize(QSize(LIST_ICON_PX, LIST_ICON_PX));
    result_list->setHeaderLabels({QStringLiteral("缩略图"), QStringLiteral("款号"), QStringLiteral("名称"),
                                  QStringLiteral("文件夹"), QStringLiteral("总相似度"), QStringLiteral("轮廓分"),
                                  QStringLiteral("颜色分"), QStringLiteral("纹理分"), QStringLiteral("重复概率"),
                                  QStringLiteral("图片尺寸"), QStringLiteral("相似原因")});
    result_stack->addWidget(result_list);
    splitter->addWidget(result_stack);

    connect(result_grid, &ResponsiveResultGrid::selection_requested, this,
            [this](qint64 id) { guarded(QStringLiteral("select_result"), [&] { select_result(id); }); });
    connect(result_grid, &ResponsiveResultGrid::activation_requested, this,
            [this](qint64 id) { guarded(QStringLiteral("open_result"), [&] { open_result(id); }); });
    // Selects the card first, since build_result_menu takes its id from the selection and not from
    // the point clicked.
    connect(result_grid, &ResponsiveResultGrid::context_requested, this, [this](qint64 id, const QPoint& position) {
        guarded(QStringLiteral("result_menu"), [&] {
            select_result(id);
            show_result_menu(position);
        });
    });
    // Also emitted when the code clears, fills or selects rows; list_current_changed ignores those
    // cases by means of selecting_.
    connect(result_list, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        guarded(QStringLiteral("select_result"), [&] { list_current_changed(item); });
    });
    connect(result_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        guarded(QStringLiteral("open_result"), [&] {
            if (item) open_result(item->data(0, ASSET_ID_ROLE).toLongLong());
        });
    });
    connect(result_list, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        guarded(QStringLiteral("result_menu"), [&] {
            // A right click on empty space keeps the present selection and opens the menu for it;
            // with nothing selected no menu appears. The position is in viewport coordinates,
            // which itemAt expects and which is why the viewport does the mapping to the screen.
            if (QTreeWidgetItem* item = result_list->itemAt(position)) {
                select_result(item->data(0, ASSET_ID_ROLE).toLongLong());
            }
            if (selected_id_) show_result_menu(result_list->viewport()->mapToGlobal(position));
        });
    });

    details_panel = new QFrame(splitter);
    details_panel->setObjectName(QStringLiteral("visualResultDetails"));
    details_panel->setMinimumWidth(250);
    details_panel->setMaximumWidth(300);
    details_panel->setStyleSheet(
        QStringLiteral("QFrame#visualResultDetails{background:#f7f8f9;border:1px solid #dadddf;border-radius:8px;}"));
    auto* details_layout = new QVBoxLayout(details_panel);
    auto* title = new QLabel(QStringLiteral("详细评分"), details_panel);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    details_layout->addWidget(title);
    auto* form = new QFormLayout();
    for (const QString& label : DETAIL_LABELS) {
        auto* value = new QLabel(QStringLiteral("—"), details_panel);
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        detail_values_.insert(label, value);
        form->addRow(label, value);
    }
    details_layout->addLayout(form);
    details_layout->addStretch(1);
    splitter->addWidget(details_panel);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    splitter->setSizes({900, 250});
    layout->addWidget(splitter, 1);
    return panel;
}

// ----- boxes and guard ------------------------------------------------------------------------

QAbstractButton* VisualSearchDialog::_exec_box(QMessageBox& box) {
    box.exec();
    return box.clickedButton();
}

QString VisualSearchDialog::_ask_open_file(const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileName(this, title, platform::dialog_start_folder(platform::UserFolder::pictures),
                                        filter);
}

int VisualSearchDialog::_exec_folder_scope(FolderScopeDialog& dialog) { return dialog.exec(); }

void VisualSearchDialog::_exec_menu(QMenu& menu, const QPoint& global_position) { menu.exec(global_position); }

void VisualSearchDialog::show_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    _exec_box(box);
}

// Common path for commands the user starts. Callers pass lambdas that capture their arguments by
// reference, so a command has to run before this returns and must not be stored for later.
void VisualSearchDialog::guarded(const QString& action, const std::function<void()>& command) {
    GuardOptions options;
    options.title = QStringLiteral("以图搜图");
    run_guarded(this, action, command, options);
}

// ----- query ----------------------------------------------------------------------------------

bool VisualSearchDialog::set_query_path(const QString& path_text) {
    // Nothing is changed until the file exists and decodes, so a refused picture leaves the former
    // query, its preview and its tooltip in place. Returns false after telling the user why;
    // search_similar stops on that.
    const QFileInfo info(path_text);
    if (path_text.isEmpty() || !info.isFile()) {
        show_box(QMessageBox::Warning, QStringLiteral("查询图片不可用"), QStringLiteral("请选择有效的图片文件。"));
        return false;
    }
    const QImage picture = ThumbnailTask::load_preview(path_text);
    if (picture.isNull()) {
        show_box(QMessageBox::Warning, QStringLiteral("查询图片不可用"), QStringLiteral("该文件无法作为图片打开。"));
        return false;
    }
    query_path_ = path_text;
    drop_area->set_query_picture(QPixmap::fromImage(picture));
    drop_area->setToolTip(path_text);
    return true;
}

void VisualSearchDialog::choose_query_file() {
    // The filter merely narrows what the chooser lists. Whether a file is usable is decided by
    // decoding it in set_query_path.
    const QString path = _ask_open_file(QStringLiteral("选择查询图片"),
                                        QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp *.bmp *.gif *.tif *.tiff)"));
    if (!path.isEmpty()) set_query_path(path);
}

void VisualSearchDialog::paste_query() {
    const ClipboardSnapshot clipboard = read_clipboard();
    const QImage picture = clipboard.image();
    if (picture.isNull()) {
        // No picture has two causes with different messages: the clipboard answered but holds
        // none, or it did not answer at all.
        show_box(QMessageBox::Information, QStringLiteral("剪贴板"),
                 clipboard.answered() ? QStringLiteral("剪贴板中没有图片。") : CLIPBOARD_NO_ANSWER_MESSAGE);
        return;
    }
    // The temporary folder is shared by every user: the file is created exclusively, for us alone.
    QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("qimu-visual-query-XXXXXX.png")));
    // The index reads the query from its path at every search, long after this function returns,
    // so the file must survive the QTemporaryFile object. Deleting it falls to finish(), or to the
    // failure branch below.
    file.setAutoRemove(false);
    bool saved = file.open();
    // Read after open(), because only opening replaces the XXXXXX in the template and fixes the
    // real name.
    const QString path = file.fileName();
    if (saved) {
        // Flushing is part of the test: data still in the buffer may fail to reach the disk after
        // save() has reported success, and a cut-off file would then become the query.
        saved = picture.save(&file, "PNG") && file.flush();
        file.close();
    }
    if (!saved) {
        if (!path.isEmpty()) QFile::remove(path);
        show_box(QMessageBox::Warning, QStringLiteral("剪贴板"), QStringLiteral("无法保存剪贴板图片。"));
        return;
    }
    // Listed before the picture is set, so the file is deleted at the end even when set_query_path
    // refuses it. Each paste creates its own file, and all of them stay until finish().
    temp_files_.append(path);
    set_query_path(path);
}

void VisualSearchDialog::_use_current() {
    if (!current_asset_id_) return;
    const auto it = records_.by_id.constFind(*current_asset_id_);
    if (it == records_.by_id.constEnd() || it->isEmpty()) return;
    set_query_path(it->text(QStringLiteral("image_path")));
}

void VisualSearchDialog::choose_folders() {
    // Opens with the previous choice checked. Cancelling returns before chosen_folders_ is
    // touched, so that choice remains in force.
    FolderScopeDialog dialog(folders_, chosen_folders_, this);
    if (_exec_folder_scope(dialog) != QDialog::Accepted) return;
    chosen_folders_ = dialog.selected_ids();
    scope_button->setText(QStringLiteral("已选 %1 个").arg(chosen_folders_.size()));
}

// ----- search and results ---------------------------------------------------------------------

void VisualSearchDialog::search() {
    guarded(QStringLiteral("visual_search"), [this] {
        if (query_path_.isEmpty()) {
            show_box(QMessageBox::Information, QStringLiteral("以图搜图"),
                     QStringLiteral("请先拖入、粘贴或选择查询图片。"));
            return;
        }
        SearchOptions options;
        options.mode = mode_combo->currentData().toString();
        // For example, the slider at 72 gives a threshold of 0.72.
        options.threshold = threshold_slider->value() / 100.0;
        const QString limit = limit_combo->currentData().toString();
        // "all" becomes an empty optional, which means no upper limit; the other entries are
        // numbers kept as text, so "50" becomes 50.
        options.limit = limit == QLatin1String("all") ? std::nullopt : std::optional<int>(limit.toInt());
        // Without a resolver scope_asset_ids keeps its default of nothing, and the search covers
        // the whole library whatever the scope box shows.
        if (scope_resolver_) {
            options.scope_asset_ids = scope_resolver_(scope_combo->currentData().toString(), chosen_folders_);
        }
        options.exclude_trash = trash_combo->currentData().toString() == QLatin1String("exclude");
        options.sort_by = sort_combo->currentData().toString();
        std::vector<SearchResult> results;
        try {
            // A missing index is thrown as the same error type the search uses, so both lead to
            // the one warning below. Other exceptions pass on to the guard. In either case
            // show_results is not reached and the previous results stay on screen.
            if (!index_) throw VisualSearchError(QStringLiteral("搜索索引不可用"));
            results = index_->search(query_path_, AssetRecordSource(records_.by_id), options);
        } catch (const VisualSearchError& error) {
            show_box(QMessageBox::Warning, QStringLiteral("搜索失败"), error.message());
            return;
        }
        show_results(std::move(results));
    });
}

QString VisualSearchDialog::preview_source(const QVariantMap& record) const {
    // The record's own thumbnail path comes first; only when it is empty is one derived from the
    // id and the thumbnail folder. If that candidate is not a file, the full image serves as the
    // source. The returned path may still be empty or missing on disk, so callers check it.
    QString thumb = text_of(record, QStringLiteral("thumb_path"));
    if (thumb.isEmpty() && !records_.thumb_dir.isEmpty()) {
        thumb = thumbnail_path(record.value(QStringLiteral("id")).toLongLong(), records_.thumb_dir);
    }
    if (!thumb.isEmpty() && QFileInfo(thumb).isFile()) return thumb;
    return text_of(record, QStringLiteral("image_path"));
}

bool VisualSearchDialog::is_current_result(const SearchResult& result) const {
    if (current_asset_id_ && result.asset_id == *current_asset_id_) return true;
    if (query_path_.isEmpty()) return false;
    const QString image = text_of(result.record, QStringLiteral("image_path"));
    if (image.isEmpty()) return false;
    // The canonical path resolves links and relative parts, so one file reached by two spellings
    // still matches. It is empty for a file that does not exist, and the test for emptiness keeps
    // two missing files from counting as the same.
    const QString a = QFileInfo(image).canonicalFilePath();
    const QString b = QFileInfo(query_path_).canonicalFilePath();
    return !a.isEmpty() && a == b;
}

void VisualSearchDialog::show_results(std::vector<SearchResult> results) {
    // Kept from before the reset, so that a new search which finds the same asset again leaves it
    // selected.
    const std::optional<qint64> remembered = selected_id_;
    // Clearing the list can emit currentItemChanged, which would run select_result while the old
    // results are being taken apart.
    selecting_ = true;
    result_list->clear();
    selecting_ = false;
    results_.clear();
    cards_.clear();
    result_order_.clear();
    selected_id_.reset();
    // Previews of the discarded cards still arrive, but only for the cache and the cards shown.
    preview_waits_.clear();

    QList<QTreeWidgetItem*> rows;
    QList<VisualResultCard*> cards;
    rows.reserve(qsizetype(results.size()));
    cards.reserve(qsizetype(results.size()));
    // Not const, because each result is moved into results_ near the end of the pass. The row, the
    // card and the preview source are all made before that move; `c` and `record` refer into the
    // moved result and must not be read after it.
    for (SearchResult& result : results) {
        const FeatureComparison& c = result.comparison;
        const QVariantMap& record = result.record;
        const QString source = preview_source(record);
        auto* row = new QTreeWidgetItem(QStringList{
            QString(), text_of(record, QStringLiteral("model_no")), text_of(record, QStringLiteral("name")),
            text_of(record, QStringLiteral("folder_display")), score_percent(c.total_similarity),
            score_percent(c.contour_score), score_percent(c.color_score), score_percent(c.texture_score),
            score_percent(c.duplicate_probability), QStringLiteral("%1 × %2").arg(result.width).arg(result.height),
            c.reasons.join(QStringLiteral("；"))});
        row->setData(0, ASSET_ID_ROLE, result.asset_id);
        row->setData(0, PREVIEW_SOURCE_ROLE, source);
        // Only a preview already in the cache is set here. The other rows get their icon from
        // preview_loaded, which finds them by the source path stored just above.
        if (!source.isEmpty() && QFileInfo(source).isFile()) {
            const auto cached = preview_cache_.constFind(source);
            if (cached != preview_cache_.constEnd() && !cached->isNull()) row->setIcon(0, QIcon(*cached));
        }
        rows.append(row);

        auto* card = new VisualResultCard(result, is_current_result(result));
        cards.append(card);
        cards_.insert(result.asset_id, card);
        result_order_.append(result.asset_id);
        const qint64 id = result.asset_id;
        results_.insert(id, std::move(result));
        // Safe to ask before the rows are in the list: a finished preview comes from another
        // thread as a queued signal, so preview_loaded cannot run until this function has returned
        // to the event loop.
        request_preview(card, source);
    }
    selecting_ = true;
    result_list->addTopLevelItems(rows);
    selecting_ = false;
    result_grid->set_cards(cards);
    summary_label->setText(QStringLiteral("找到 %1 项达到阈值的结果").arg(result_order_.size()));
    for (int column = 0; column < result_list->columnCount(); ++column) result_list->resizeColumnToContents(column);

    // Keeps the remembered asset if it is among the new results, else takes the first result in
    // ranking order, else clears the selection. The last case also resets the details panel to
    // dashes.
    if (remembered && results_.contains(*remembered)) {
        select_result(remembered);
    } else if (!result_order_.isEmpty()) {
        select_result(result_order_.first());
    } else {
        select_result(std::nullopt);
    }
}

void VisualSearchDialog::request_preview(VisualResultCard* card, const QString& source) {
    if (source.isEmpty() || !QFileInfo(source).isFile()) {
        card->set_preview(QPixmap());
        return;
    }
    const auto cached = preview_cache_.constFind(source);
    // A cached null pixmap counts as a hit: it records a picture that failed to decode, and the
    // dialog does not try that path again.
    if (cached != preview_cache_.constEnd()) {
        card->set_preview(*cached);
        return;
    }
    // The card joins the waiting list before the check for a running task. Several cards with one
    // source then share a single decode, and a card of a new search can be served by a task
    // started for the previous one.
    preview_waits_[source].append(card);
    if (preview_tasks_.contains(source)) return;
    auto* task = new ThumbnailTask(source);
    // The task's signals object outlives this dialog: a preview finishing after the dialog ended
    // reaches nobody.
    connect(task->thumbnail_signals(), &ThumbnailSignals::loaded, this,
            [this](const QString& path, const QImage& image) { preview_loaded(path, image); });
    preview_tasks_.insert(source);
    ++thumbnail_tasks_started_;
    // From here on the pool owns the task and deletes it after its run, so `task` must not be used
    // afterwards. The connection and the entry in preview_tasks_ have to be made before this line.
    QThreadPool::globalInstance()->start(task);
}

void VisualSearchDialog::preview_loaded(const QString& path, const QImage& image) {
    // Accepts each requested path once; a path with no pending entry is ignored.
    if (!preview_tasks_.remove(path)) return;
    // The worker delivers a QImage and the conversion happens here, because QPixmap belongs to the
    // GUI thread.
    const QPixmap pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
    preview_cache_.insert(path, pixmap);
    for (const QPointer<VisualResultCard>& card : preview_waits_.take(path)) {
        // The cards are held as QPointer: one destroyed while its preview was loading reads as
        // null and is skipped.
        if (card) card->set_preview(pixmap);
    }
    if (pixmap.isNull()) return;
    const QIcon icon(pixmap);
    // Rows are searched by their stored path instead of being kept as pointers, since clearing the
    // list deletes them. The loop does not stop at the first match because several rows may share
    // one source.
    for (int i = 0; i < result_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = result_list->topLevelItem(i);
        if (row->data(0, PREVIEW_SOURCE_ROLE).toString() == path) row->setIcon(0, icon);
    }
}

// ----- selection and details ------------------------------------------------------------------

void VisualSearchDialog::select_result(std::optional<qint64> asset_id) {
    // An id that is not among the results becomes "no selection". This keeps the rule show_details
    // depends on: selected_id_ is either empty or a key of results_.
    if (asset_id && !results_.contains(*asset_id)) asset_id.reset();
    selected_id_ = asset_id;
    result_grid->set_selected_asset(asset_id);
    // setCurrentItem emits currentItemChanged, which would lead through list_current_changed
    // straight back into this method. Both views and the details are updated here, so that echo is
    // dropped.
    selecting_ = true;
    QTreeWidgetItem* target = nullptr;
    if (asset_id) {
        for (int i = 0; i < result_list->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = result_list->topLevelItem(i);
            if (row->data(0, ASSET_ID_ROLE).toLongLong() == *asset_id) {
                target = row;
                break;
            }
        }
    }
    if (target) {
        result_list->setCurrentItem(target);
    } else {
        // Qt tracks the current row and the highlighted rows separately, so both are cleared.
        result_list->setCurrentItem(nullptr);
        result_list->clearSelection();
    }
    selecting_ = false;
    show_details();
}

void VisualSearchDialog::list_current_changed(QTreeWidgetItem* item) {
    if (selecting_) return;
    select_result(item ? std::optional<qint64>(item->data(0, ASSET_ID_ROLE).toLongLong()) : std::nullopt);
}

QString VisualSearchDialog::detail_text(const QString& label) const {
    // An unknown label gives an empty string, not the dash that a known label shows when nothing
    // is selected.
    const QLabel* value = detail_values_.value(label);
    return value ? value->text() : QString();
}

void VisualSearchDialog::show_details() {
    auto set = [this](const QString& label, const QString& text, bool tooltip) {
        QLabel* value = detail_values_.value(label);
        value->setText(text);
        value->setToolTip(tooltip ? text : QString());
    };
    if (!selected_id_) {
        for (const QString& label : DETAIL_LABELS) set(label, QStringLiteral("—"), false);
        return;
    }
    // operator[] would insert an empty entry for an unknown id. select_result admits only ids
    // found in results_, so the entry exists here.
    const SearchResult& result = results_[*selected_id_];
    const FeatureComparison& c = result.comparison;
    set(QStringLiteral("总相似度"), score_percent(c.total_similarity), true);
    set(QStringLiteral("轮廓分"), score_percent(c.contour_score), true);
    set(QStringLiteral("颜色分"), score_percent(c.color_score), true);
    set(QStringLiteral("纹理分"), score_percent(c.texture_score), true);
    set(QStringLiteral("重复概率"),
        score_percent(c.duplicate_probability) + QStringLiteral("（") + c.duplicate_type + QStringLiteral("）"), true);
    set(QStringLiteral("画面哈希"), score_percent(c.hash_score), true);
    set(QStringLiteral("构图接近"), score_percent(c.crop_score), true);
    const QString reasons = c.reasons.join(QStringLiteral("；"));
    set(QStringLiteral("相似原因"), reasons.isEmpty() ? QStringLiteral("—") : reasons, true);
    const QString folder = text_of(result.record, QStringLiteral("folder_display"));
    set(QStringLiteral("文件夹"), folder.isEmpty() ? QStringLiteral("未分类") : folder, true);
    const QString path = text_of(result.record, QStringLiteral("image_path"));
    set(QStringLiteral("图片路径"), path.isEmpty() ? QStringLiteral("—") : path, true);
}

// ----- result actions -------------------------------------------------------------------------

QMenu* VisualSearchDialog::build_result_menu() {
    // Returns null when nothing is selected. Otherwise the caller takes the menu over and deletes
    // it, as show_result_menu does.
    if (!selected_id_) return nullptr;
    // The actions capture this copy of the id, so they act on the result the menu was opened for
    // even if the selection changes meanwhile.
    const qint64 id = *selected_id_;
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("打开素材"), this,
                    [this, id] { guarded(QStringLiteral("open_result"), [&] { open_result(id); }); });
    menu->addAction(QStringLiteral("定位到资料库"), this,
                    [this, id] { guarded(QStringLiteral("locate_result"), [&] { locate_result(id); }); });
    menu->addAction(QStringLiteral("定位原图文件"), this, [this, id] {
        guarded(QStringLiteral("reveal_result"), [&] {
            if (callbacks_.reveal_file) callbacks_.reveal_file(id);
        });
    });
    menu->addSeparator();
    menu->addAction(QStringLiteral("复制图片"), this,
                    [this, id] { guarded(QStringLiteral("copy_result_image"), [&] { copy_result_image(id); }); });
    menu->addAction(QStringLiteral("复制文件路径"), this, [this, id] {
        guarded(QStringLiteral("copy_result_path"), [&] {
            // value() gives an empty result if the id has gone from results_; the path is then
            // empty and the clipboard keeps its content.
            const QString path = text_of(results_.value(id).record, QStringLiteral("image_path"));
            if (!path.isEmpty()) QApplication::clipboard()->setText(path);
        });
    });
    menu->addSeparator();
    menu->addAction(QStringLiteral("查看相似素材"), this,
                    [this, id] { guarded(QStringLiteral("search_similar"), [&] { search_similar(id); }); });
    return menu;
}

void VisualSearchDialog::show_result_menu(const QPoint& global_position) {
    // The menu also has the dialog as its parent. Deleting it here removes it from the parent, so
    // it is not deleted twice and menus do not pile up while the dialog is open.
    std::unique_ptr<QMenu> menu(build_result_menu());
    if (menu) _exec_menu(*menu, global_position);
}

void VisualSearchDialog::open_result(qint64 asset_id) {
    if (callbacks_.open_preview) callbacks_.open_preview(asset_id);
}

void VisualSearchDialog::locate_result(qint64 asset_id) {
    if (!callbacks_.locate_library) return;
    // The callback's answer decides: true closes the dialog through accept(), which leads to
    // done() and finish(); false leaves it open.
    if (callbacks_.locate_library(asset_id)) accept();
}

void VisualSearchDialog::copy_result_image(qint64 asset_id) {
    const QString path = text_of(results_.value(asset_id).record, QStringLiteral("image_path"));
    QImage picture;
    if (!path.isEmpty()) {
        try {
            // Decodes the image file itself without the preview size limit, so the clipboard does
            // not get the small picture shown on the card. A missing path and a decoding error end
            // in the same warning.
            picture = decode_image(path);
        } catch (const std::exception&) {
            picture = QImage();
        }
    }
    if (picture.isNull()) {
        show_box(QMessageBox::Warning, QStringLiteral("复制图片"), QStringLiteral("原图不可用，无法复制。"));
        return;
    }
    QApplication::clipboard()->setImage(picture);
}

void VisualSearchDialog::search_similar(qint64 asset_id) {
    const auto it = records_.by_id.constFind(asset_id);
    if (it == records_.by_id.constEnd() || it->isEmpty()) return;
    if (!set_query_path(it->text(QStringLiteral("image_path")))) return;
    // Changed only after the new query was accepted. is_current_result then marks this asset's own
    // card in the results that follow.
    current_asset_id_ = asset_id;
    search();
}

// ----- index ----------------------------------------------------------------------------------

int VisualSearchDialog::live_record_count() const {
    // Counts the records outside the trash, the total against which the indexed pictures are
    // shown. With 10 records of which 3 are deleted, the status reads "n/7".
    int live = 0;
    const QString deleted = QStringLiteral("deleted");
    for (const AssetRecord& record : records_.records) {
        if (!deleted_flag(record.value(deleted))) ++live;
    }
    return live;
}

void VisualSearchDialog::refresh_index_status(const QString& summary) {
    QString state;
    // The constructor calls this too, so any failure becomes a status text instead of an
    // exception; a broken index must not keep the dialog from opening.
    try {
        if (!index_) throw VisualSearchError(QStringLiteral("搜索索引不可用"));
        const int ready = index_->feature_count();
        // Shown with one decimal: 1536 bytes become "1.5".
        const double kb = double(index_->index_file_size()) / 1024.0;
        state = QStringLiteral("已就绪 %1/%2 张，索引 %3 KB；算法 basic-v1，无视觉模型。")
                    .arg(ready)
                    .arg(live_record_count())
                    .arg(QString::number(kb, 'f', 1));
    } catch (...) {
        state = QStringLiteral("索引不可用：") + error_message(std::current_exception());
    }
    // The run's summary stays in view above the refreshed state of the index.
    index_status->setText(summary.isEmpty() ? state : summary + QLatin1Char('\n') + state);
}

void VisualSearchDialog::update_index_buttons() {
    // A non-null task_ is the dialog's sole mark of a running index task, so it has to be set or
    // reset before this method is called.
    const bool running = bool(task_);
    // Writing needs both consents: the flag given to the dialog and the index's own, which can
    // change after the dialog was opened.
    const bool can_write = writable_ && index_ && index_->writable();
    pause_button->setEnabled(running);
    cancel_button->setEnabled(running);
    repair_button->setEnabled(!running && can_write);
    rebuild_button->setEnabled(!running && can_write);
}

void VisualSearchDialog::start_index(bool rebuild, bool repair_only) {
    if (!writable_ || !index_ || !index_->writable()) {
        index_status->setText(QStringLiteral("只读模式：可使用已有索引搜索，不能修复或重建索引。"));
        return;
    }
    if (task_) {
        show_box(QMessageBox::Information, QStringLiteral("搜索索引"), QStringLiteral("已有索引任务正在运行。"));
        return;
    }
    if (rebuild) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("重建全部索引"),
                        QStringLiteral("索引可安全重建，业务资料不会修改。确认重建？"),
                        QMessageBox::Yes | QMessageBox::No, this);
        // With No as the default, pressing Enter by reflex does not start a rebuild.
        box.setDefaultButton(QMessageBox::No);
        QAbstractButton* clicked = _exec_box(box);
        if (!clicked || box.standardButton(clicked) != QMessageBox::Yes) return;
    }
    // The factory gets its own copy of the record list, so the run works on the records as they
    // are now and does not read the dialog's members from the pool thread.
    auto task = std::make_shared<IndexTask>(index_, index_records_factory(records_.records), rebuild, repair_only);
    task_ = task;
    IndexSignals* out = task->index_signals();
    connect(out, &IndexSignals::progress, this, &VisualSearchDialog::index_progress_changed);
    // Success and failure both end in index_run_ended, which frees the buttons for the next run. A
    // cancelled run also arrives here, with the counts it reached and a note that it was
    // cancelled.
    connect(out, &IndexSignals::finished, this, [this](const IndexRunSummary& summary) {
        QString text = QStringLiteral("索引完成：新增/更新 %1，跳过 %2，失败 %3")
                           .arg(summary.indexed)
                           .arg(summary.skipped)
                           .arg(summary.failed);
        if (summary.cancelled) text += QStringLiteral("，已取消");
        index_run_ended(text);
    });
    connect(out, &IndexSignals::failed, this, [this](const QString& message) {
        index_run_ended(QStringLiteral("索引失败：%1。资料库仍可正常使用。").arg(message));
    });
    paused_ = false;
    pause_button->setText(QStringLiteral("暂停"));
    update_index_buttons();
    // A provisional range taken from the record count; the first progress signal replaces it with
    // the run's own total.
    index_progress->setRange(0, std::max<int>(1, int(records_.records.size())));
    index_progress->setValue(0);
    // Comes last, when the signals are connected and the widgets reset. A very short run could
    // otherwise end before anyone listened, leaving task_ set and the buttons locked.
    start_index_task(task);
}

void VisualSearchDialog::index_progress_changed(int current, int total, const QString& name) {
    index_progress->setRange(0, std::max(1, total));
    index_progress->setValue(current);
    index_status->setText(QStringLiteral("正在索引 %1/%2：%3").arg(current).arg(total).arg(name));
}

void VisualSearchDialog::index_run_ended(const QString& summary) {
    if (task_) task_->index_signals()->disconnect(this);
    // Dropped before the buttons are updated, because update_index_buttons reads task_ to tell
    // whether a run is going on. The status comes last and puts fresh index counts below the run's
    // summary.
    task_.reset();
    paused_ = false;
    pause_button->setText(QStringLiteral("暂停"));
    update_index_buttons();
    refresh_index_status(summary);
}

void VisualSearchDialog::toggle_pause() {
    if (!index_ || !task_) return;
    if (!paused_) {
        // Pausing goes to the index itself, while paused_ only remembers what the button should do
        // next. After resuming, the paused message stays until the next progress signal overwrites
        // it.
        index_->pause();
        paused_ = true;
        pause_button->setText(QStringLiteral("继续"));
        index_status->setText(QStringLiteral("索引已暂停"));
    } else {
        index_->resume();
        paused_ = false;
        pause_button->setText(QStringLiteral("暂停"));
    }
}

// ----- result view and ending -----------------------------------------------------------------

void VisualSearchDialog::set_result_view(const QString& mode, bool persist) {
    // Case does not matter, so "LIST" selects the list; any other text, including an unknown
    // stored value, selects the grid. Only the two normal spellings are ever written back to the
    // settings.
    result_view_ = case_fold(mode) == QLatin1String("list") ? QStringLiteral("list") : QStringLiteral("grid");
    const bool list = result_view_ == QLatin1String("list");
    // The cast gives both branches of the conditional the common type QWidget*; the two widget
    // classes have no implicit conversion to each other.
    result_stack->setCurrentWidget(list ? static_cast<QWidget*>(result_list) : result_grid);
    grid_view_button->setChecked(!list);
    list_view_button->setChecked(list);
    if (persist && ui_preferences_) ui_preferences_->set(QString::fromLatin1(RESULT_VIEW_PREFERENCE_KEY), result_view_);
}

void VisualSearchDialog::done(int result) {
    // Accepting and rejecting both pass through done(), so this one call covers each way of
    // closing. It runs before the base class hides the dialog and reports its result.
    finish();
    QDialog::done(result);
}

void VisualSearchDialog::finish() {
    // Cancels the run without waiting for it: the pool's shared_ptr keeps the task alive until it
    // stops, and wait_for_index_tasks is there for whoever needs it ended. Disconnecting comes
    // first, so the dialog stops listening before the cancel takes effect.
    if (task_) {
        task_->index_signals()->disconnect(this);
        task_->cancel();
        task_.reset();
    }
    for (const QString& path : std::as_const(temp_files_)) {
        if (QFileInfo::exists(path)) QFile::remove(path);
    }
    // Emptied so that a second call, from the destructor after done(), has nothing left to delete.
    temp_files_.clear();
}

}  // namespace qimu
