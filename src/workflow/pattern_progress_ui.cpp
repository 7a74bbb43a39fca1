/*
 * Shows pattern projects as a table with pictures, and opens a picture in a zoomable preview
 * dialog. Two table views share one model: the left keeps the first columns in place while the
 * right scrolls sideways, with selection and vertical scrolling mirrored between them. Pictures
 * load lazily: painting a row asks the cache, a miss queues a decode, and the cache's signal makes
 * the model repaint the picture column. An edit stays in the model as typed text and leaves as a
 * field_edited signal; the rows themselves change on the next set_projects(). The filling and
 * guard flags keep changes made by code from being reported as user actions.
 */
#include "workflow/pattern_progress_ui.h"

#include <algorithm>
#include <cmath>
#include <list>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "core/dialog_fit.h"
#include "platform/user_folders.h"
#include "views/preview_loader.h"

namespace qimu {

// ---------------------------------------------------------------------------------------------
// Constants

const QList<QPair<QString, QString>> PATTERN_TABLE_COLUMNS = {
    {QStringLiteral("款式图片"), QStringLiteral("main_image_path")},
    {QStringLiteral("工厂名称"), QStringLiteral("factory_name")},
    {QStringLiteral("商品款号"), QStringLiteral("style_number")},
    {QStringLiteral("包型"), QStringLiteral("bag_type")},
    {QStringLiteral("当前版本"), QStringLiteral("current_version")},
    {QStringLiteral("当前阶段"), QStringLiteral("main_stage_name")},
    {QStringLiteral("开始日期"), QStringLiteral("planned_start_date")},
    {QStringLiteral("预计完成日期"), QStringLiteral("due_date")},
    {QStringLiteral("剩余天数"), QStringLiteral("deadline_label")},
    {QStringLiteral("优先级"), QStringLiteral("priority")},
};

// Derived from the table columns, so a new column joins the export by itself. The picture path is
// dropped, which leaves nine of the ten columns. It must stay below PATTERN_TABLE_COLUMNS, which
// it reads during static initialisation.
const QList<QPair<QString, QString>> PATTERN_EXPORT_FIELDS = [] {
    QList<QPair<QString, QString>> fields;
    for (const auto& column : PATTERN_TABLE_COLUMNS) {
        if (column.second != QLatin1String("main_image_path")) fields << column;
    }
    return fields;
}();

// Spelled out because the stage label map is sorted by id and would start with completed_main.
const QStringList PATTERN_KANBAN_STAGE_ORDER = {QStringLiteral("unassigned"), QStringLiteral("in_progress"),
                                                QStringLiteral("completed_main")};

// Holds column keys, not stored field names: the stage column is listed as main_stage_name
// although its edit is sent as main_stage. The picture, the current version and the remaining days
// are left out and so cannot be edited in the table.
const QSet<QString> PATTERN_EDITABLE_FIELDS = {
    QStringLiteral("factory_name"),    QStringLiteral("style_number"),       QStringLiteral("bag_type"),
    QStringLiteral("main_stage_name"), QStringLiteral("planned_start_date"), QStringLiteral("due_date"),
    QStringLiteral("priority")};

const QMap<QString, QString> DEADLINE_COLORS = {
    {QStringLiteral("overdue"), QStringLiteral("#D83B36")}, {QStringLiteral("orange"), QStringLiteral("#D96C00")},
    {QStringLiteral("yellow"), QStringLiteral("#9A7200")},  {QStringLiteral("completed"), QStringLiteral("#268A3A")},
    {QStringLiteral("normal"), QStringLiteral("#444444")},
};

// An unknown or empty level gets the same grey as "normal", so a row without a deadline level
// still has a readable colour.
QString pattern_deadline_color(const QString& level) { return DEADLINE_COLORS.value(level, QStringLiteral("#444444")); }

// Gathers the blocking dialogs as replaceable functions, so code that calls through the struct can
// be handed others that need no user. Each one here returns after its dialog has closed.
PatternPrompts PatternPrompts::standard() {
    PatternPrompts prompts;
    prompts.warn = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    prompts.ask = [](QWidget* parent, const QString& title, const QString& text) {
        // Any answer but Yes counts as no, including closing the box.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    // Attachments are of any type: drawings, sheets and photos alike.
    prompts.open_files = [](QWidget* parent, const QString& title) {
        // Cancelling gives an empty list, and in save_file below an empty string, so callers must
        // treat empty as "do nothing".
        return QFileDialog::getOpenFileNames(parent, title,
                                             platform::dialog_start_folder(platform::UserFolder::documents));
    };
    prompts.save_file = [](QWidget* parent, const QString& title, const QString& proposed, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, proposed, filter);
    };
    prompts.preview = [](QWidget* parent, const QString& path, const QString& title) {
        // The dialog lives on the stack, so it is destroyed together with its decoded picture as
        // soon as exec() returns.
        PatternImagePreviewDialog dialog(path, title, parent);
        dialog.exec();
    };
    return prompts;
}

// ---------------------------------------------------------------------------------------------
// Image cache

namespace {

// The cache key carries the box in its tag, so the card and the icon of one file do not mix.
PreviewKey image_key(const QFileInfo& info, QSize box) {
    // The key also holds the modification time, scaled from milliseconds to nanoseconds (1,700 ms
    // becomes 1,700,000,000), and the file size. A picture rewritten on disk therefore gets a new
    // key and is decoded again, while the old entry ages out.
    return {QStringLiteral("%1x%2").arg(box.width()).arg(box.height()), info.absoluteFilePath(),
            info.lastModified().toMSecsSinceEpoch() * 1000000, info.size()};
}

// Caps the waiting list during fast scrolling. A request that falls off the end is not lost for
// good, because the next find() for that picture queues it again.
constexpr int WANTED_LIMIT = 240;

}  // namespace

// The key is kept beside the pixmap so that evicting the front of the list can also remove the
// matching index entry.
struct PatternImageCache::Entry {
    PreviewKey key;
    QPixmap pixmap;  // null: the file does not decode
};

// The list and the hash together form a least-recently-used cache. The hash stores list iterators,
// which stay valid when other nodes move or go, so a lookup needs no search. Any change to one of
// the two must be made to the other as well.
struct PatternImageCache::Private {
    PreviewLoader* loader = nullptr;
    int limit = 600;
    std::list<Entry> order;  // least recently used first
    QHash<PreviewKey, std::list<Entry>::iterator> index;
    QList<PreviewRequest> wanted;  // newest first
    QSet<PreviewKey> asked;
    // Set while a flush is waiting in the event loop, so that many lookups lead to a single one.
    bool flush_scheduled = false;
};

PatternImageCache::PatternImageCache(QObject* parent, int limit) : QObject(parent), d_(std::make_unique<Private>()) {
    // A limit below 8 is raised to 8, so a zero or negative argument cannot make loaded() throw
    // out the picture it has just stored.
    d_->limit = std::max(8, limit);
    d_->loader = new PreviewLoader(this);
    connect(d_->loader, &PreviewLoader::loaded, this, &PatternImageCache::loaded);
}

// Defined here because the unique_ptr needs the complete Private type to delete it, and that type
// is known only in this source file.
PatternImageCache::~PatternImageCache() = default;

// Answers at once and never waits for a decode. Missing covers an empty path, a path that is not a
// file, and a file that was tried and did not decode. Loading means a request is queued and
// image_ready follows when it is done. The optional output is cleared first, so it holds a picture
// only with Ready.
PatternImageCache::State PatternImageCache::find(const QString& path, QSize box, QPixmap* pixmap) {
    if (pixmap) *pixmap = QPixmap();
    if (path.isEmpty()) return State::Missing;
    const QFileInfo info(path);
    if (!info.isFile()) return State::Missing;
    const PreviewKey key = image_key(info, box);
    if (auto it = d_->index.find(key); it != d_->index.end()) {
        // Moves the node to the recently used end without copying it; the iterator in the index
        // stays valid.
        d_->order.splice(d_->order.end(), d_->order, it.value());
        // A null pixmap is a remembered failure. Without it a broken file would be decoded again
        // on every repaint.
        if (it.value()->pixmap.isNull()) return State::Missing;
        if (pixmap) *pixmap = it.value()->pixmap;
        return State::Ready;
    }
    // Newest wish first: what was just scrolled into view decodes before what scrolled away.
    auto old = std::find_if(d_->wanted.begin(), d_->wanted.end(),
                            [&](const PreviewRequest& request) { return request.key == key; });
    if (old != d_->wanted.end()) d_->wanted.erase(old);
    d_->wanted.prepend({key, info.absoluteFilePath(), box});
    if (d_->wanted.size() > WANTED_LIMIT) d_->wanted.resize(WANTED_LIMIT);
    d_->asked.insert(key);
    if (!d_->flush_scheduled) {
        d_->flush_scheduled = true;
        // A zero timer runs after control returns to the event loop, so all lookups of one paint
        // pass go to the loader in one call.
        QTimer::singleShot(0, this, &PatternImageCache::flush);
    }
    return State::Loading;
}

// Hands over the whole list and does not empty it; requests leave it when loaded() reports them.
// The flag is cleared first so that later lookups can schedule the next flush.
void PatternImageCache::flush() {
    d_->flush_scheduled = false;
    d_->loader->set_wanted(d_->wanted);
}

// Flushes directly instead of waiting for the timer, then blocks for at most the given time.
// Finished pictures may still sit in the event queue, so events are delivered before returning.
// That also runs other pending events, so the caller must be ready for its own slots to be called.
bool PatternImageCache::wait_idle(int timeout_ms) {
    flush();
    const bool idle = d_->loader->wait_idle(timeout_ms);
    QCoreApplication::sendPostedEvents(this);
    QCoreApplication::processEvents();
    return idle;
}

// A request stays in the wanted list until its result arrives, so a picture being decoded can
// count twice. Read the result as zero or not zero rather than as an exact number.
int PatternImageCache::pending() const { return static_cast<int>(d_->wanted.size()) + d_->loader->in_flight(); }

// Takes a result from the loader, successful or not, and stores it as the most recently used
// entry. Converting to QPixmap happens here, since pixmaps belong to the GUI thread and the loader
// delivers a QImage.
void PatternImageCache::loaded(const PreviewKey& key, const QImage& image) {
    d_->wanted.removeIf([&](const PreviewRequest& request) { return request.key == key; });
    d_->asked.remove(key);
    // An entry with the same key must go first. Otherwise the old node would stay in the list, and
    // its later eviction would remove the index entry of the new one.
    if (auto it = d_->index.find(key); it != d_->index.end()) {
        d_->order.erase(it.value());
        d_->index.erase(it);
    }
    d_->order.push_back({key, image.isNull() ? QPixmap() : QPixmap::fromImage(image)});
    d_->index.insert(key, std::prev(d_->order.end()));
    // Evicts from the least recently used end: with a limit of 600, storing the 601st picture
    // drops one.
    while (static_cast<int>(d_->order.size()) > d_->limit) {
        d_->index.remove(d_->order.front().key);
        d_->order.pop_front();
    }
    // Emitted after the entry is stored, so a listener that calls find() at once gets the result.
    // It is also sent for a failed decode.
    emit image_ready(key.path);
}

// ---------------------------------------------------------------------------------------------
// Picture preview

void PatternCardImageLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    // Accepting the event keeps a left double click from also reaching the parent widget. Other
    // buttons take the normal QLabel path.
    if (event->button() == Qt::LeftButton) {
        emit double_clicked();
        event->accept();
        return;
    }
    QLabel::mouseDoubleClickEvent(event);
}

// A null pixmap is allowed: the scene then shows nothing, and fitting and zooming do nothing.
PatternImagePreviewView::PatternImagePreviewView(const QPixmap& pixmap, QWidget* parent)
    : QGraphicsView(parent), pixmap_(pixmap) {
    auto* scene = new QGraphicsScene(this);
    setScene(scene);
    image_item = scene->addPixmap(pixmap);
    image_item->setTransformationMode(Qt::SmoothTransformation);
    // Fixes the scrollable area to the picture, so dragging cannot move far into empty space.
    scene->setSceneRect(image_item->boundingRect());
    setAlignment(Qt::AlignCenter);
    setBackgroundBrush(QColor(QStringLiteral("#f2f3f5")));
    setFrameShape(QFrame::NoFrame);
    setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Wheel zoom keeps the point under the cursor in place, while resizing the window keeps the
    // centre.
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setDragMode(QGraphicsView::ScrollHandDrag);
}

// Scales the whole picture into the view, enlarging a small one too, and switches on the mode in
// which later resizes fit again. The result is not held to MIN_SCALE and MAX_SCALE; those apply to
// the wheel.
void PatternImagePreviewView::fit_to_view() {
    if (pixmap_.isNull()) return;
    resetTransform();
    fitInView(image_item, Qt::KeepAspectRatio);
    centerOn(image_item);
    fit_mode_ = true;
}

// The horizontal factor stands for the whole zoom because the view scales both axes equally and
// does not rotate.
double PatternImagePreviewView::zoom_scale() const { return transform().m11(); }

void PatternImagePreviewView::wheelEvent(QWheelEvent* event) {
    // Qt reports 120 units for one notch of a common wheel, and finer devices give fractions. A
    // delta of 240 is two steps and zooms by 1.15 squared, about 1.32.
    const double steps = event->angleDelta().y() / 120.0;
    // A purely horizontal scroll has no vertical delta and is left to the base class.
    if (steps == 0 || pixmap_.isNull()) {
        QGraphicsView::wheelEvent(event);
        return;
    }
    double factor = std::pow(1.15, steps);
    const double current = zoom_scale();
    const double target = current * factor;
    if (target < MIN_SCALE) {
        // Recomputes the factor so that the zoom lands exactly on the limit instead of stopping
        // one step short of it.
        factor = MIN_SCALE / current;
    } else if (target > MAX_SCALE) {
        factor = MAX_SCALE / current;
    }
    scale(factor, factor);
    // From now on the user's zoom survives a resize, until fit_to_view() is called again.
    fit_mode_ = false;
    event->accept();
}

void PatternImagePreviewView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    if (fit_mode_) fit_to_view();
}

// Reads and decodes the file at full size on the calling thread, without the thumbnail cache, so a
// large picture delays the opening of the dialog. An empty title is replaced by a default one.
PatternImagePreviewDialog::PatternImagePreviewDialog(const QString& path, const QString& title, QWidget* parent)
    : QDialog(parent), image_path(path) {
    setObjectName(QStringLiteral("patternImagePreviewDialog"));
    const QString shown = title.isEmpty() ? QStringLiteral("款式图片预览") : title;
    setWindowTitle(shown);
    setModal(true);
    setMinimumSize(640, 480);
    fit_window_to_screen(this, {960, 720});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* toolbar = new QWidget(this);
    toolbar->setObjectName(QStringLiteral("patternImagePreviewToolbar"));
    toolbar->setAttribute(Qt::WA_StyledBackground, true);
    toolbar->setStyleSheet(
        QStringLiteral("QWidget#patternImagePreviewToolbar{background:#fff;border-bottom:1px solid #dfe3e8;}"));
    auto* bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(14, 8, 8, 8);
    title_label = new QLabel(shown, toolbar);
    title_label->setStyleSheet(QStringLiteral("font-weight:700;"));
    bar->addWidget(title_label);
    bar->addStretch(1);
    close_button = new QToolButton(toolbar);
    close_button->setObjectName(QStringLiteral("patternImagePreviewCloseButton"));
    close_button->setText(QStringLiteral("×"));
    close_button->setToolTip(QStringLiteral("关闭"));
    close_button->setFixedSize(30, 30);
    close_button->setStyleSheet(
        QStringLiteral("QToolButton{border:0;border-radius:4px;font-size:20px;}QToolButton:hover{background:#eef1f5;}"
                       "QToolButton:pressed{background:#e1e5ea;}"));
    connect(close_button, &QToolButton::clicked, this, &QDialog::reject);
    bar->addWidget(close_button);
    layout->addWidget(toolbar);

    // Photos from phones can be larger than Qt's default allocation limit allows.
    QImageReader reader(path);
    // Applies the orientation stored in the file, so that photos taken with a turned camera appear
    // upright.
    reader.setAutoTransform(true);
    // The limit is in megabytes and applies to the whole process, so it stays raised for later
    // readers too. It has to be set before read() below.
    QImageReader::setAllocationLimit(std::max(QImageReader::allocationLimit(), 1024));
    // A failed read gives a null image and so an empty view; the dialog still opens.
    view = new PatternImagePreviewView(QPixmap::fromImage(reader.read()), this);
    layout->addWidget(view, 1);
}

void PatternImagePreviewDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QWidget* owner = parentWidget()) {
        const QRect parent_frame = owner->window()->frameGeometry();
        QRect frame = frameGeometry();
        frame.moveCenter(parent_frame.center());
        // Centres by the window frame, title bar included: the dialog moves by the distance
        // between the wanted and the current frame corner, so a frame that sits 40 pixels too far
        // left moves 40 to the right.
        move(pos() + (frame.topLeft() - frameGeometry().topLeft()));
    }
    // The view gets its final size only when the layout has run after showing, so the fit waits
    // for the event loop. Naming the view as context cancels the call if the view is gone by then.
    QTimer::singleShot(0, view, &PatternImagePreviewView::fit_to_view);
}

void PatternImagePreviewDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        reject();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Table

namespace {

constexpr int ROW_HEIGHT = 68;
// Also serves as the box passed to the cache, so it becomes part of the key as "84x60". Its height
// of 60 leaves 8 pixels in a row of 68.
constexpr QSize ICON_SIZE{84, 60};

QString text_of(const QVariant& value) { return value.isNull() ? QString() : value.toString(); }

// Does no range check, so callers must pass a column of the table.
const QString& column_key(int column) { return PATTERN_TABLE_COLUMNS[column].second; }

}  // namespace

// The cache may be null, in which case the picture column stays empty. The model does not own it.
PatternProgressModel::PatternProgressModel(PatternImageCache* images, QObject* parent)
    : QAbstractTableModel(parent), images_(images) {
    if (images_) connect(images_, &PatternImageCache::image_ready, this, &PatternProgressModel::image_ready);
}

// Replaces all rows with a model reset, which makes attached views drop their selection;
// PatternProgressTable puts selection and scroll position back.
void PatternProgressModel::set_projects(const QList<WorkflowRow>& projects) {
    beginResetModel();
    rows_ = projects;
    row_of_id_.clear();
    row_of_id_.reserve(rows_.size());
    for (int i = 0; i < rows_.size(); ++i) {
        const QString id = text_of(rows_[i].value(QStringLiteral("id")));
        // With duplicate ids the first row wins, so row_of() points to the topmost one.
        if (!row_of_id_.contains(id)) row_of_id_.insert(id, i);
    }
    // Typed text is keyed by row and column, so after new rows arrive it would cover cells of
    // other projects.
    typed_.clear();
    endResetModel();
}

void PatternProgressModel::set_writable(bool writable) {
    if (writable_ == writable) return;
    writable_ = writable;
    // Editability comes from flags(), so the views are told to look at every cell again. An empty
    // model has no valid corner index and is skipped.
    if (!rows_.isEmpty()) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

QString PatternProgressModel::project_id(int row) const {
    return row >= 0 && row < rows_.size() ? text_of(rows_[row].value(QStringLiteral("id"))) : QString();
}

int PatternProgressModel::row_of(const QString& project_id) const { return row_of_id_.value(project_id, -1); }

int PatternProgressModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PatternProgressModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(PATTERN_TABLE_COLUMNS.size());
}

// Text the user has typed hides the stored value until the next set_projects(). The row must be in
// range; data() checks that before calling.
QString PatternProgressModel::text(int row, int column) const {
    if (auto it = typed_.find({row, column}); it != typed_.end()) return it.value();
    return text_of(rows_[row].value(column_key(column)));
}

QVariant PatternProgressModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    const int row = index.row();
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            // The picture column shows no text, but its tooltip still gives the file path.
            return column == 0 ? QString() : text(row, column);
        case Qt::ToolTipRole:
            return text(row, column);
        case Qt::UserRole:
            // Each column answers with the project id, so a view can find the project from
            // whichever cell was hit.
            return project_id(row);
        case Qt::ForegroundRole:
            // Column 8 is the deadline label. The number has to follow if the columns are
            // rearranged.
            if (column == 8) {
                return QColor(pattern_deadline_color(text_of(rows_[row].value(QStringLiteral("deadline_level")))));
            }
            return {};
        case Qt::DecorationRole: {
            if (column != 0 || !images_) return {};
            QPixmap pixmap;
            // Asking during painting is what queues the picture. Until it is ready the cell stays
            // empty, and image_ready() causes the repaint that asks again.
            if (images_->find(text(row, 0), ICON_SIZE, &pixmap) == PatternImageCache::State::Ready) return pixmap;
            return {};
        }
        default:
            return {};
    }
}

QVariant PatternProgressModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < PATTERN_TABLE_COLUMNS.size()) {
        return PATTERN_TABLE_COLUMNS[section].first;
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags PatternProgressModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && writable_ && PATTERN_EDITABLE_FIELDS.contains(column_key(index.column()))) {
        flags |= Qt::ItemIsEditable;
    }
    return flags;
}

// Accepts an edit without touching the stored rows: the typed text is kept for display and the
// trimmed value goes out as field_edited. Dates and priorities are not parsed here, so the
// receiver gets plain text.
bool PatternProgressModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || !writable_) return false;
    QString key = column_key(index.column());
    if (!PATTERN_EDITABLE_FIELDS.contains(key)) return false;
    const QString typed = value.toString();
    QString stored = typed.trimmed();
    // Stored before dataChanged so that the repaint already shows the new text.
    typed_.insert({index.row(), index.column()}, typed);
    emit dataChanged(index, index);
    if (key == QLatin1String("main_stage_name")) {
        const QString stage = PATTERN_MAIN_STAGE_LABELS.key(stored);
        // key() returns an empty string when no label matches. The typed text then stays visible,
        // but no edit is reported.
        if (stage.isEmpty() || PATTERN_MAIN_STAGE_LABELS.value(stage) != stored) return true;
        // The cell shows a label while the edit carries the id: typing 进行中 in the stage column
        // sends main_stage with in_progress.
        key = QStringLiteral("main_stage");
        stored = stage;
    }
    const QString id = project_id(index.row());
    if (!id.isEmpty()) emit field_edited(id, key, stored);
    return true;
}

void PatternProgressModel::image_ready(const QString& path) {
    // Only rows on screen ask for pictures, and only they repaint; one signal covers them all.
    Q_UNUSED(path);
    if (!rows_.isEmpty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::DecorationRole});
}

// Without a cache from the caller the table creates and owns one; a cache passed in remains the
// caller's and must outlive the table.
PatternProgressTable::PatternProgressTable(PatternImageCache* images, QWidget* parent) : QWidget(parent) {
    if (!images) {
        own_images_ = std::make_unique<PatternImageCache>();
        images = own_images_.get();
    }
    model = new PatternProgressModel(images, this);
    connect(model, &PatternProgressModel::field_edited, this,
            [this](const QString& id, const QString& key, const QVariant& value) {
                // Second gate after the model's own check: nothing is reported while the table is
                // being filled or is read-only.
                if (!filling_ && writable_) emit field_edited(id, key, value);
            });

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    frozen = new QTableView(this);
    table = new QTableView(this);
    for (QTableView* view : {frozen, table}) {
        view->setModel(model);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setAlternatingRowColors(true);
        // The views do not sort. A header click is passed on as sort_requested, and the new order
        // arrives through set_projects().
        view->setSortingEnabled(false);
        view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        // Both views need the same fixed row height and pixel scrolling, or their rows would not
        // line up at equal scroll values.
        view->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
        view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view->horizontalHeader()->setSectionsClickable(true);
        connect(view, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
            const QString id = index.data(Qt::UserRole).toString();
            if (!id.isEmpty()) emit project_opened(id);
        });
        connect(view->horizontalHeader(), &QHeaderView::sectionClicked, this, &PatternProgressTable::header_clicked);
    }
    frozen->setFixedWidth(560);
    frozen->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The hidden scroll bar still exists and carries the position, so the frozen side can be kept
    // in step through it.
    frozen->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frozen->setIconSize(ICON_SIZE);
    for (int c = frozen_column_count; c < PATTERN_TABLE_COLUMNS.size(); ++c) frozen->setColumnHidden(c, true);
    // One width per frozen column, so frozen_column_count must not exceed four without more
    // entries. They add up to 541 of the fixed 560 pixels; the rest is left for the row header and
    // frame.
    const int widths[] = {96, 130, 125, 190};
    for (int c = 0; c < frozen_column_count; ++c) frozen->setColumnWidth(c, widths[c]);
    table->verticalHeader()->hide();
    for (int c = 0; c < frozen_column_count; ++c) table->setColumnHidden(c, true);
    layout->addWidget(frozen);
    layout->addWidget(table, 1);

    // Each view creates its own selection model in setModel(), so the two are linked by hand.
    // Setting another model later would replace them and lose these connections.
    connect(frozen->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selection_changed(frozen, table); });
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selection_changed(table, frozen); });
    // Linking both ways does not loop, because a scroll bar emits nothing when it is set to the
    // value it already has.
    connect(frozen->verticalScrollBar(), &QScrollBar::valueChanged, table->verticalScrollBar(), &QScrollBar::setValue);
    connect(table->verticalScrollBar(), &QScrollBar::valueChanged, frozen->verticalScrollBar(), &QScrollBar::setValue);
    set_writable(true);
}

// Reads the scroll position before the reset destroys it, then selects the given project if it is
// still in the list. An empty id leaves nothing selected.
void PatternProgressTable::set_projects(const QList<WorkflowRow>& projects, const QString& selected_id) {
    const QPair<int, int> state = scroll_state();
    filling_ = true;
    try {
        model->set_projects(projects);
        if (!selected_id.isEmpty()) select_project(selected_id);
    } catch (...) {
        // The flag must be cleared on failure too, or the table would stop reporting selections
        // and edits.
        filling_ = false;
        throw;
    }
    filling_ = false;
    restore_scroll_state(state);
}

// Switches both halves of editing: the triggers decide whether a view opens an editor, the model
// whether a cell accepts one.
void PatternProgressTable::set_writable(bool writable) {
    writable_ = writable;
    const auto triggers = writable ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                         QAbstractItemView::SelectedClicked
                                   : QAbstractItemView::NoEditTriggers;
    frozen->setEditTriggers(triggers);
    table->setEditTriggers(triggers);
    filling_ = true;
    model->set_writable(writable);
    filling_ = false;
}

// Asks the scrolling view first and the frozen one only if that has no selected row. Column 4
// merely picks which index comes back; just its row is used.
QString PatternProgressTable::selected_project_id() const {
    QModelIndexList rows = table->selectionModel()->selectedRows(4);
    if (rows.isEmpty()) rows = frozen->selectionModel()->selectedRows(4);
    if (rows.isEmpty()) return {};
    return model->project_id(rows.first().row());
}

// Writes the text of a half-finished edit into the model as if the user had confirmed it, and
// leaves the editor open. Call it before set_projects(), since a model reset discards open editors
// along with their text.
void PatternProgressTable::commit_open_editor() {
    // The table places no widgets of its own in cells: a widget at the current cell is its editor.
    for (QTableView* view : {frozen, table}) {
        const QModelIndex index = view->currentIndex();
        if (QWidget* editor = view->indexWidget(index)) emit view->itemDelegateForIndex(index)->commitData(editor);
    }
}

// Selects a row in both views without emitting project_selected. An empty or unknown id leaves the
// current selection alone.
void PatternProgressTable::select_project(const QString& project_id) {
    if (project_id.isEmpty()) return;
    const int row = model->row_of(project_id);
    if (row < 0) return;
    // Saves the old guard value instead of clearing it at the end, so a call made while the guard
    // is already set does not lift it early.
    const bool guard = selection_guard_;
    selection_guard_ = true;
    for (QTableView* view : {frozen, table}) {
        view->selectionModel()->select(model->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // The current cell is placed at a different column in each view, and NoUpdate moves it
        // without disturbing the row just selected.
        view->selectionModel()->setCurrentIndex(model->index(row, view == frozen ? 1 : 4),
                                                QItemSelectionModel::NoUpdate);
    }
    selection_guard_ = guard;
}

QPair<int, int> PatternProgressTable::scroll_state() const {
    return {table->verticalScrollBar()->value(), table->horizontalScrollBar()->value()};
}

void PatternProgressTable::restore_scroll_state(QPair<int, int> state) {
    // Waits for the event loop because the scroll ranges are recalculated after a reset and
    // setValue() would cut the value to the old range. The frozen view follows through the linked
    // scroll bars.
    QTimer::singleShot(0, this, [this, state] {
        table->verticalScrollBar()->setValue(state.first);
        table->horizontalScrollBar()->setValue(state.second);
    });
}

// Copies the user's selection to the other view, with the guard set so that the copy does not
// trigger this method again, and then reports the project once. An emptied selection is ignored.
void PatternProgressTable::selection_changed(QTableView* changed, QTableView* other) {
    if (selection_guard_ || filling_) return;
    const QModelIndexList rows = changed->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    selection_guard_ = true;
    other->selectionModel()->select(model->index(rows.first().row(), 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    selection_guard_ = false;
    // Must follow the copy: selected_project_id() looks at the scrolling view first, which after a
    // click on the frozen side would still hold the previous row.
    const QString id = selected_project_id();
    if (!id.isEmpty()) emit project_selected(id);
}

// Reports the column's key rather than its number. Qt passes the logical index, which ignores
// hidden columns, so both headers work alike: section 2 gives style_number.
void PatternProgressTable::header_clicked(int section) {
    if (section >= 0 && section < PATTERN_TABLE_COLUMNS.size()) emit sort_requested(column_key(section));
}

}  // namespace qimu
