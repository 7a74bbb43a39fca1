/*
 * Edits an ordered list of pictures and shows one of them at full size. In the gallery the list
 * rows and `descriptors` hold the same order: an editing action first copies the rows back with
 * sync_from_list(), then changes `descriptors`, then rebuilds the rows with refresh(). Attachment
 * paths gained on the way are noted, so that reject() can hand them back. The viewer goes from
 * show_index() to render(), first with a fitted picture from the shared cache, then with a full
 * decode from a worker; `serial_` ties that late result to the picture it was started for.
 */
#include "boards/board_gallery_dialogs.h"

#include <algorithm>
#include <cstdlib>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "boards/board_dialog_host.h"
#include "boards/board_picture_cache.h"
#include "boards/inspiration_boards.h"
#include "core/clipboard_snapshot.h"
#include "core/command_guard.h"
#include "core/dialog_fit.h"
#include "core/image_codec.h"
#include "core/logging.h"

namespace qimu {

namespace {

// Item data slot for the whole descriptor, so that the row order can be turned back into
// `descriptors` after a drag.
constexpr int DESCRIPTOR_ROLE = Qt::UserRole + 1;

QString attachment_of(const QVariant& descriptor) {
    return descriptor.toMap().value(QStringLiteral("attachment_path")).toString();
}

bool text_input_has_focus() {
    QWidget* focus = QApplication::focusWidget();
    return qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus) ||
           qobject_cast<QAbstractSpinBox*>(focus);
}

}  // namespace

// ----- gallery -----------------------------------------------------------------------------

ImageGalleryDialog::ImageGalleryDialog(BoardImageHost* workspace_, const QVariantList& descriptors_,
                                       const QString& title, int maximum_, QWidget* parent)
    : QDialog(parent), workspace(workspace_), descriptors(descriptors_), maximum(maximum_) {
    // Paths present at opening are left out of what reject() discards, even when the same path is
    // picked again.
    for (const QVariant& d : descriptors) {
        const QString name = attachment_of(d);
        if (!name.isEmpty()) _initial_attachment_paths.append(name);
    }
    setWindowTitle(title);
    fit_window_to_screen(this, {760, 520});
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->setViewMode(QListView::IconMode);
    list_->setIconSize(ICON_SIZE);
    list_->setGridSize(GRID_SIZE);
    list_->setResizeMode(QListView::Adjust);
    list_->setMovement(QListView::Snap);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setDragDropMode(QAbstractItemView::InternalMove);
    list_->setDefaultDropAction(Qt::MoveAction);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(list_, 1);
    connect(list_, &QListWidget::customContextMenuRequested, this, &ImageGalleryDialog::show_context_menu);
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { view_current(); });
    // A dragged thumbnail takes its new place in the list at once.
    connect(list_->model(), &QAbstractItemModel::rowsMoved, this, [this] { sync_from_list(); });

    hint_ = new QLabel(QStringLiteral("可按 Ctrl+V 粘贴截图或复制的图片"), this);
    hint_->setObjectName(QStringLiteral("boardGalleryPasteHint"));
    layout->addWidget(hint_);

    auto* buttons = new QHBoxLayout();
    const auto button = [this, buttons](const QString& text, const std::function<void()>& run) {
        auto* b = new QPushButton(text, this);
        connect(b, &QPushButton::clicked, this, [run] { run(); });
        buttons->addWidget(b);
    };
    button(QStringLiteral("添加图片"), [this] { add_images(); });
    button(QStringLiteral("上移"), [this] { move_current(-1); });
    button(QStringLiteral("下移"), [this] { move_current(1); });
    button(QStringLiteral("查看大图"), [this] { view_current(); });
    button(QStringLiteral("替换图片"), [this] { replace_current(); });
    button(QStringLiteral("删除图片"), [this] { remove_current(); });
    buttons->addStretch(1);
    layout->addLayout(buttons);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(box, &QDialogButtonBox::accepted, this, &ImageGalleryDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &ImageGalleryDialog::reject);
    layout->addWidget(box);

    connect(BoardPictureCache::shared(), &BoardPictureCache::picture_ready, this, &ImageGalleryDialog::picture_ready);
    refresh();
    watch_children(this);
    list_->setFocus();
}

// A key event goes to the focused widget first, so a filter on the dialog alone would see Ctrl+V
// just when the child leaves it unhandled. Widgets added after this call are not watched.
void ImageGalleryDialog::watch_children(QObject* root) {
    root->installEventFilter(this);
    for (QObject* child : root->children())
        if (child->isWidgetType()) watch_children(child);
}

bool ImageGalleryDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Paste) && !text_input_has_focus()) {
            // Accepting the ShortcutOverride makes Qt deliver the key as an ordinary KeyPress
            // instead of triggering a shortcut. The paste waits for that KeyPress, so one press
            // does not paste twice, and returning true keeps the event from a watched parent.
            event->accept();
            if (event->type() == QEvent::KeyPress) paste_images();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

QIcon ImageGalleryDialog::icon_for(const QString& path) {
    if (path.isEmpty()) return {};
    const BoardPictureCache::Picture picture = BoardPictureCache::shared()->picture(path, ICON_SIZE);
    if (picture.image.isNull()) return {};
    return QIcon(QPixmap::fromImage(picture.image.scaled(ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// One file can stand in several rows, so the search does not stop at the first match.
void ImageGalleryDialog::picture_ready(const QString& path) {
    for (auto it = item_paths_.cbegin(); it != item_paths_.cend(); ++it)
        if (it.value() == path) it.key()->setIcon(icon_for(path));
}

// A negative `current` selects the first row and one past the end the last: with 3 rows, 7 becomes
// 2. An empty list skips the selection, as std::clamp must not get a high bound of -1 below its
// low bound of 0.
void ImageGalleryDialog::refresh(int current) {
    list_->clear();
    // The keys point to items that clear() has just deleted, so the map must be emptied with them.
    item_paths_.clear();
    for (int i = 0; i < descriptors.size(); ++i) {
        const QVariantMap descriptor = descriptors.at(i).toMap();
        QString name = descriptor.value(QStringLiteral("name")).toString();
        if (name.isEmpty()) name = QStringLiteral("图片 ") + QString::number(i + 1);
        auto* item = new QListWidgetItem(name, list_);
        item->setToolTip(name);
        item->setData(DESCRIPTOR_ROLE, descriptor);
        const QString path = workspace ? workspace->resolve_image_descriptor(descriptor) : QString();
        item_paths_.insert(item, path);
        item->setIcon(icon_for(path));
    }
    if (list_->count() > 0) list_->setCurrentRow(std::clamp(current < 0 ? 0 : current, 0, list_->count() - 1));
}

void ImageGalleryDialog::sync_from_list() {
    QVariantList ordered;
    for (int row = 0; row < list_->count(); ++row) ordered.append(list_->item(row)->data(DESCRIPTOR_ROLE));
    descriptors = ordered;
}

// Callers sync first, so the count is current. With a maximum of 12 and 12 pictures the difference
// is 0 and the user is told; a list above the maximum is refused too.
bool ImageGalleryDialog::has_room() {
    if (maximum - descriptors.size() > 0) return true;
    board_dialog_hooks().show(this, QMessageBox::Information, QStringLiteral("图片数量"),
                              QStringLiteral("最多支持 ") + QString::number(maximum) + QStringLiteral(" 张图片。"));
    return false;
}

// Notes the paths of images beyond `room` too, so that Cancel can hand them back: with room for 2
// and 3 images, 3 paths are noted and 2 descriptors appended. The last picture then becomes
// current.
void ImageGalleryDialog::take_new(const QVariantList& images, int room) {
    if (images.isEmpty()) return;
    for (const QVariant& image : images) {
        const QString name = attachment_of(image);
        if (!name.isEmpty()) _created_attachment_paths.append(name);
    }
    for (int i = 0; i < std::min(room, int(images.size())); ++i) descriptors.append(images.at(i));
    refresh(int(descriptors.size()) - 1);
}

void ImageGalleryDialog::add_images() {
    sync_from_list();
    if (!has_room() || !workspace) return;
    const int room = maximum - int(descriptors.size());
    // A chooser failure (undecodable file, failed copy) is shown; the list stays as it was.
    run_guarded(
        this, QStringLiteral("gallery_add_images"), [&] { take_new(workspace->select_image_descriptors(room), room); },
        GuardOptions{GuardReport::MessageBox, QStringLiteral("添加图片失败")});
}

void ImageGalleryDialog::paste_images() {
    sync_from_list();
    if (!has_room() || !workspace) return;
    const int room = maximum - int(descriptors.size());
    QVariantList images;
    // The result goes into a local list first, so a read that throws leaves `descriptors` and the
    // noted paths as they were.
    try {
        images = workspace->clipboard_image_descriptors(room);
    } catch (const std::exception& error) {
        get_logger(QStringLiteral("qimu.boards"))
            .exception(LogLevel::Warning, QStringLiteral("Pasting images into the gallery failed"), error);
        board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("粘贴图片失败"), error_message(error));
        return;
    }
    if (images.isEmpty()) {
        // The workspace's read above is the one this paste made: asking whether it was answered
        // asks nobody.
        if (QLabel* notice = workspace->host_notice_label())
            notice->setText(read_clipboard().answered() ? QStringLiteral("剪贴板中没有可用的图片")
                                                        : CLIPBOARD_NO_ANSWER_MESSAGE);
        return;
    }
    take_new(images, room);
}

// With nothing selected the row is -1, which needs its own test: a delta of 1 would otherwise give
// target 0. Selecting the target row keeps the moved picture current, so a second press moves it
// further.
void ImageGalleryDialog::move_current(int delta) {
    sync_from_list();
    const int row = list_->currentRow();
    const int target = row + delta;
    if (row < 0 || target < 0 || target >= descriptors.size()) return;
    descriptors.swapItemsAt(row, target);
    refresh(target);
}

void ImageGalleryDialog::remove_current() {
    sync_from_list();
    const int row = list_->currentRow();
    if (row < 0 || row >= descriptors.size()) return;
    descriptors.removeAt(row);
    // The selection keeps its position or falls back to the new last row: removing row 2 of 3
    // selects row 1. Removing the sole picture passes -1, which refresh() ignores for an empty
    // list.
    refresh(std::min(row, int(descriptors.size()) - 1));
}

// The count stays the same, so has_room() is not asked and a full list can still be changed. The
// path of the replaced picture stays noted if the gallery gained it, and Cancel can still hand it
// back.
void ImageGalleryDialog::replace_current() {
    sync_from_list();
    const int row = list_->currentRow();
    if (row < 0 || row >= descriptors.size() || !workspace) return;
    run_guarded(
        this, QStringLiteral("gallery_replace_image"),
        [&] {
            const QVariantList chosen = workspace->select_image_descriptors(1);
            if (chosen.isEmpty()) return;
            const QString name = attachment_of(chosen.first());
            if (!name.isEmpty()) _created_attachment_paths.append(name);
            descriptors[row] = chosen.first();
            refresh(row);
        },
        GuardOptions{GuardReport::MessageBox, QStringLiteral("替换图片失败")});
}

void ImageGalleryDialog::view_current() {
    sync_from_list();
    const int row = list_->currentRow();
    if (row < 0 || row >= descriptors.size() || !workspace) return;
    workspace->open_image_descriptors(descriptors, row);
}

void ImageGalleryDialog::show_context_menu(const QPoint& position) {
    QMenu menu(this);
    QAction* paste = menu.addAction(QStringLiteral("粘贴图片"));
    paste->setEnabled(workspace && workspace->_clipboard_has_images());
    connect(paste, &QAction::triggered, this, [this] { paste_images(); });
    if (QListWidgetItem* item = list_->itemAt(position)) {
        // The actions work on the current row, so the item under the pointer has to become current
        // before one of them runs.
        list_->setCurrentItem(item);
        menu.addSeparator();
        connect(menu.addAction(QStringLiteral("查看大图")), &QAction::triggered, this, [this] { view_current(); });
        connect(menu.addAction(QStringLiteral("替换图片")), &QAction::triggered, this, [this] { replace_current(); });
        connect(menu.addAction(QStringLiteral("删除图片")), &QAction::triggered, this, [this] { remove_current(); });
    }
    menu.exec(list_->viewport()->mapToGlobal(position));
}

void ImageGalleryDialog::accept() {
    sync_from_list();
    QDialog::accept();
}

// Esc and the window's close button arrive here as well. With created paths a, b, b and an initial
// a, just b is handed back, once. `descriptors` keeps its edits, so a caller must look at the
// dialog result before using it.
void ImageGalleryDialog::reject() {
    QStringList discard;
    for (const QString& name : _created_attachment_paths)
        if (!_initial_attachment_paths.contains(name) && !discard.contains(name)) discard.append(name);
    if (workspace && workspace->host_repository() && !discard.isEmpty()) {
        run_guarded(this, QStringLiteral("gallery_discard_attachments"),
                    [&] { workspace->host_repository()->discard_unreferenced_attachments(discard); });
    }
    QDialog::reject();
}

// ----- viewer ------------------------------------------------------------------------------

BoardImageViewerDialog::BoardImageViewerDialog(BoardImageHost* workspace_, const QVariantList& descriptors_,
                                               int current, QWidget* parent)
    : QDialog(parent), workspace(workspace_), descriptors(descriptors_) {
    setWindowTitle(QStringLiteral("查看大图"));
    fit_window_to_screen(this, {1100, 800});
    auto* layout = new QVBoxLayout(this);
    auto* tools = new QHBoxLayout();
    const auto button = [this, tools](const QString& text, void (BoardImageViewerDialog::*slot)()) {
        auto* b = new QPushButton(text, this);
        connect(b, &QPushButton::clicked, this, slot);
        tools->addWidget(b);
    };
    button(QStringLiteral("上一张"), &BoardImageViewerDialog::previous);
    button(QStringLiteral("下一张"), &BoardImageViewerDialog::next);
    button(QStringLiteral("放大"), &BoardImageViewerDialog::zoom_in);
    button(QStringLiteral("缩小"), &BoardImageViewerDialog::zoom_out);
    button(QStringLiteral("适应窗口"), &BoardImageViewerDialog::fit_to_window);
    tools->addStretch(1);
    info_ = new QLabel(this);
    tools->addWidget(info_);
    layout->addLayout(tools);
    scroll_ = new QScrollArea(this);
    scroll_->setAlignment(Qt::AlignCenter);
    image_label_ = new QLabel(scroll_);
    image_label_->setAlignment(Qt::AlignCenter);
    // The scroll area does not resize its widget by default, so the label keeps the size render()
    // gives it and a zoomed picture can be scrolled.
    scroll_->setWidget(image_label_);
    layout->addWidget(scroll_, 1);
    connect(BoardPictureCache::shared(), &BoardPictureCache::picture_ready, this, [this](const QString& path) {
        if (path != path_ || !isVisible()) return;
        if (pixmap.isNull()) {
            render();
            // Shown, or the fitted decode failed: the full picture is next either way.
            start_full_decode();
        } else if (fit) {
            render();  // the fitted picture of a new window size
        }
    });
    // Laid out at the size it opens with, so that the fitted picture is asked for before the
    // window is shown: creating and showing it overlaps the decode the user waits for.
    ensurePolished();
    layout->activate();
    show_index(descriptors.isEmpty() ? 0 : std::clamp(current, 0, int(descriptors.size()) - 1));
}

BoardImageViewerDialog::~BoardImageViewerDialog() = default;

// Raising `serial_` makes timers and decodes of the previous picture stale, and the emptied
// `pixmap` keeps render() from drawing the old photograph at the new size. `fit` and `zoom` are
// left as the caller set them.
void BoardImageViewerDialog::show_index(int new_index) {
    index = new_index;
    ++serial_;
    pixmap = QPixmap();
    full_loaded_ = false;
    const QVariantMap descriptor = descriptors.value(index).toMap();
    path_ = workspace && !descriptors.isEmpty() ? workspace->resolve_image_descriptor(descriptor) : QString();
    size_ = path_.isEmpty() ? QSize() : BoardPictureCache::shared()->full_size(path_);
    QString title = descriptor.value(QStringLiteral("name")).toString();
    if (title.isEmpty()) title = QFileInfo(path_).fileName();
    if (title.isEmpty()) title = QStringLiteral("查看大图");
    setWindowTitle(title);
    const QSize shown = size_.isValid() ? size_ : QSize(0, 0);
    info_->setText(QString::number(index + 1) + QStringLiteral(" / ") + QString::number(descriptors.size()) +
                   QStringLiteral("  ·  ") + QString::number(shown.width()) + QStringLiteral("×") +
                   QString::number(shown.height()));
    if (size_.isValid()) {
        // The full picture decodes on a worker once the fitted one is on screen, so that the two
        // decodes do not share the processor while the user waits for the first. A viewer that is
        // not shown has no fitted picture to wait for.
        const int serial = serial_;
        QTimer::singleShot(0, this, [this, serial] {
            if (serial == serial_ && !isVisible()) start_full_decode();
        });
    } else {
        // Without a size there is nothing to decode, so full_loaded() answers true at once.
        full_loaded_ = true;
    }
    render();
}

// Reached from the timer, from render() and from the picture_ready handler; the first test lets
// one call per `serial_` through. `full_started_` begins at -1 and the first serial is 1, so the
// first picture does not count as started.
void BoardImageViewerDialog::start_full_decode() {
    if (full_started_ == serial_ || full_loaded_ || path_.isEmpty()) return;
    full_started_ = serial_;
    const int serial = serial_;
    // Each decode has its own watcher, so one still running for an earlier picture can finish
    // without disturbing the current one.
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, serial] {
        watcher->deleteLater();
        if (serial != serial_) return;
        // A failed decode arrives as a null image: `pixmap` stays null while `full_loaded_` turns
        // true, and render() reads that pair as unavailable.
        QImage image = watcher->future().takeResult();
        pixmap = QPixmap::fromImage(std::move(image));
        full_loaded_ = true;
        render();
    });
    // The worker gets a copy of the path and no access to the viewer, which may show another
    // picture or be gone before the decode ends. The handler is connected before setFuture(), so a
    // fast decode cannot finish unseen.
    const QString path = path_;
    watcher->setFuture(QtConcurrent::run([path]() -> QImage {
        try {
            // Converted here to what a pixmap holds: on the GUI thread that pass over a whole
            // photograph would stall the window just after it showed the fitted picture.
            QImage image = decode_image(path);
            image.convertTo(image.hasAlphaChannel() && !image.isNull() ? QImage::Format_ARGB32_Premultiplied
                                                                       : QImage::Format_RGB32);
            return image;
        } catch (...) {
            // Caught on the worker, as Qt would otherwise throw the exception again on the GUI
            // thread when the result is taken.
            return {};
        }
    }));
}

QImage BoardImageViewerDialog::fitted_source(QSize box) {
    if (path_.isEmpty()) return {};
    return BoardPictureCache::shared()->exact_picture(path_, box).image;
}

void BoardImageViewerDialog::render() {
    // This pass covers a resize still waiting for its timer, which then finds the flag down and
    // does nothing.
    render_scheduled_ = false;
    // A null `pixmap` alone just means that the decode has not arrived yet.
    if (!size_.isValid() || (full_loaded_ && pixmap.isNull())) {
        image_label_->setPixmap(QPixmap());
        image_label_->setText(QStringLiteral("图片不可用"));
        image_label_->adjustSize();
        return;
    }
    QSize target;
    if (fit) {
        // Before it is shown the viewport has not had its size yet; the area it will have is
        // known from the laid-out scroll area.
        const QSize area =
            (isVisible() ? scroll_->viewport()->size() : scroll_->maximumViewportSize()) - QSize(18, 18);
        // A 4000×3000 picture in an area of 1000×700 becomes 933×700; one smaller than the area is
        // enlarged. The lower bound of 1 keeps a tiny window from giving a negative box.
        target = size_.scaled(QSize(std::max(1, area.width()), std::max(1, area.height())), Qt::KeepAspectRatio);
    } else {
        // Zoom counts from the full size, not from the fitted one: 1.2 turns 4000×3000 into
        // 4800×3600.
        target = QSize(std::max(1, int(size_.width() * zoom)), std::max(1, int(size_.height() * zoom)));
    }
    const int long_side = std::max(target.width(), target.height());
    // For a long side of 933, a cached picture of 932 to 934 is drawn untouched; one of 800 is
    // scaled.
    const auto is_fitted = [long_side](const QImage& image) {
        // The exact decode differs from the target by rounding at most: shown as it is.
        return !image.isNull() && std::abs(std::max(image.width(), image.height()) - long_side) <= 1;
    };
    QPixmap shown;
    if (!pixmap.isNull()) {
        // Fitted, the exact decode stands in for scaling the whole photograph on this thread.
        const QImage cached = fit && isVisible() ? fitted_source(target) : QImage();
        shown = is_fitted(cached) ? QPixmap::fromImage(cached)
                                  : pixmap.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } else if (!isVisible()) {
        // Only asked for: it decodes while the window is created and shown.
        if (fit) (void)fitted_source(target);
    } else {
        // Whatever the cache returns is scaled to the target until the full picture arrives. While
        // fitted, a cached long side of 300 against 933 leaves the full decode waiting, whereas
        // 932 is enough to start it.
        const QImage cached = fitted_source(target);
        const bool fitted = is_fitted(cached);
        if (!cached.isNull())
            shown = QPixmap::fromImage(
                fitted ? cached : cached.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        // Zoomed past the fitted picture, or it is already here: the full one is wanted now.
        if (!fit || std::max(cached.width(), cached.height()) >= long_side - 1) start_full_decode();
    }
    image_label_->setText(QString());
    image_label_->setPixmap(shown);
    // With nothing to draw yet the label still takes the target size, so the scroll range is in
    // place before the picture.
    image_label_->resize(shown.isNull() ? target : shown.size());
}

void BoardImageViewerDialog::previous() {
    if (descriptors.isEmpty()) return;
    fit = true;
    // Adding the count keeps the remainder from going negative: from index 0 of 5 pictures, (0 - 1
    // + 5) % 5 = 4. `fit` is set first because show_index() renders at once.
    show_index((index - 1 + int(descriptors.size())) % int(descriptors.size()));
}

void BoardImageViewerDialog::next() {
    if (descriptors.isEmpty()) return;
    fit = true;
    show_index((index + 1) % int(descriptors.size()));
}

// The step starts from the last `zoom`, also after fitting, as fit_to_window(), previous() and
// next() leave it alone. The clamp ends the growth: 11 × 1.2 = 13.2 becomes 12.
void BoardImageViewerDialog::zoom_in() {
    fit = false;
    zoom = std::clamp(zoom * 1.2, 0.05, 12.0);
    render();
}

void BoardImageViewerDialog::zoom_out() {
    fit = false;
    zoom = std::clamp(zoom / 1.2, 0.05, 12.0);
    render();
}

void BoardImageViewerDialog::fit_to_window() {
    fit = true;
    render();
}

// Dragging the window edge sends many resize events; the flag folds those that come before the
// timer fires into one render. Waiting also lets the layout give the viewport its new size first.
void BoardImageViewerDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (render_scheduled_) return;
    render_scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        if (render_scheduled_) render();
    });
}

}  // namespace qimu
