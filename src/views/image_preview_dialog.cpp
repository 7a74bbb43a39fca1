/*
 * Runs the large-image viewer: a dialog that steps through a list of asset records, shows the
 * current original on a zoomable canvas and offers copy, export and reveal actions that leave the
 * original file alone. Each navigation goes through show_index to show_current, which raises a
 * generation number and takes the image from a small cache, a direct decode or a thread-pool task.
 * Background results return to the GUI thread in on_loaded or on_failed, where the generation
 * decides whether they are displayed or merely cached. Copying, and exporting a rotated view,
 * depend on the cached decode, whereas a plain export reads the file itself.
 */
#include "views/image_preview_dialog.h"

#include <cerrno>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>
#include <QStyle>
#include <QThreadPool>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>

#include "core/atomic_file.h"
#include "core/dialog_fit.h"
#include "core/image_codec.h"
#include "core/logging.h"
#include "library/config.h"
#include "library/image_decoding.h"
#include "library/library_repository.h"
#include "library/theme.h"
#include "platform/shell_linux.h"
#include "platform/user_folders.h"
#include "views/image_viewer_canvas.h"

namespace qimu {

namespace {

// The selectors work through object names, so each name here has to match a setObjectName call in
// build_ui; a mismatch silently leaves that widget unstyled.
const char* const STYLE = R"(
#imagePreviewDialog { background: #ffffff; color: #202328;
  font-family: "Microsoft YaHei UI", "Microsoft YaHei", "Segoe UI"; }
#viewerToolbarRow { background: #f5f6f8; }
#viewerToolbar { background: #ffffff; border: 1px solid #dfe2e7; border-radius: 9px; }
#viewerToolbar QToolButton { color: #202328; background: #ffffff; border: 1px solid transparent;
  border-radius: 5px; padding: 6px 7px; }
#viewerToolbar QToolButton:hover { background: #f0f1f3; border-color: #9a6f32; }
#viewerToolbar QToolButton:checked { background: #f3e8d1; border-color: #9a6f32; }
#viewerToolbar QToolButton:disabled { color: #777d86; background: #f2f3f5; }
#viewerZoom { color: #7a5524; min-width: 42px; qproperty-alignment: AlignCenter; }
#previewNavButton { background: #ffffff; border: 1px solid #dfe2e7; border-radius: 8px; }
#previewNavButton:hover { background: #f3e8d1; border-color: #9a6f32; }
#previewNavButton:disabled { background: #f2f3f5; border-color: #dfe2e7; }
#viewerThumbnails { background: #ffffff; color: #202328; border: none; border-top: 1px solid #dfe2e7; padding: 6px; }
#viewerThumbnails::item { border: 1px solid transparent; border-radius: 4px; padding: 3px; }
#viewerThumbnails::item:selected { border-color: #9a6f32; background: #f3e8d1; color: #202328; }
#viewerFooter { background: #f5f6f8; border-top: 1px solid #dfe2e7; }
#previewName { color: #202328; font-size: 13px; }
#previewSequence { color: #7a5524; font-weight: 600; }
)";

// A function-local static, so the logger is built on first use rather than during static
// initialisation.
const Logger& logger() {
    static const Logger instance(QStringLiteral("qimu.views.image_preview"));
    return instance;
}

QString path_of(const AssetRecord& record) { return record.value(QStringLiteral("image_path")).toString(); }

// A path with links and relative parts resolved where it exists.
QString resolved(const QString& path) {
    const QFileInfo info(path);
    // canonicalFilePath is empty for a path that does not exist; the fallback then only tidies the
    // text, so links in such a path stay unresolved.
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// True for paths strictly below the folder, not for the folder itself. Both sides are resolved
// first, so a link leading into the folder counts as inside.
bool lies_inside(const QString& path, const QString& folder) {
    if (folder.isEmpty()) return false;
    QString root = resolved(folder);
    // The closing slash keeps the prefix test on whole folder names: with root "/data/lib/",
    // "/data/lib/a.png" matches but "/data/lib2/a.png" does not. A root that already ends in a
    // slash, such as "/", is left alone.
    if (!root.endsWith(u'/')) root += u'/';
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity cs = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity cs = Qt::CaseSensitive;
#endif
    return resolved(path).startsWith(root, cs);
}

}  // namespace

// An empty thumb_dir falls back to the application's thumbnail folder, and an unset
// workflow_writable takes the value of board_writable. The records are kept as a member and
// addressed by position from here on.
ImagePreviewDialog::ImagePreviewDialog(const QList<AssetRecord>& records, qint64 initial_item_id, QWidget* parent,
                                       BoardCallback add_to_board_callback, WorkflowCallback workflow_callback,
                                       bool board_writable, std::optional<bool> workflow_writable,
                                       const QString& thumb_dir)
    : QDialog(parent),
      records_(records),
      thumb_dir_(thumb_dir.isEmpty() ? app_paths().thumb_dir : thumb_dir),
      board_callback_(std::move(add_to_board_callback)),
      workflow_callback_(std::move(workflow_callback)),
      board_writable_(board_writable),
      workflow_writable_(workflow_writable.value_or(board_writable)),
      shell_(platform::make_shell()) {
    // Everything below indexes records_ without checking for emptiness, so an empty list is
    // refused before any widget is built.
    if (records_.isEmpty()) throw ImagePreviewValueError(QStringLiteral("当前素材列表为空"));
    // The first record with the requested id wins; when none matches, current_index_ keeps its
    // initial value and no error is raised.
    for (int i = 0; i < records_.size(); ++i) {
        if (records_.at(i).value(QStringLiteral("id")).toLongLong() == initial_item_id) {
            current_index_ = i;
            break;
        }
    }
    // The file chooser and message boxes are held in replaceable function members; the export,
    // copy and reveal code calls these and never opens a dialog directly. An empty path from the
    // chooser means the user cancelled.
    choose_export_path = [this](const QString& suggested) {
        return QFileDialog::getSaveFileName(this, QStringLiteral("导出图片副本"), suggested,
                                            QStringLiteral("图片文件 (*.*)"));
    };
    show_warning = [this](const QString& title, const QString& text) { QMessageBox::warning(this, title, text); };
    show_information = [this](const QString& title, const QString& text) {
        QMessageBox::information(this, title, text);
    };
    // No is the default button, so pressing Enter by habit does not confirm an overwrite.
    ask_question = [this](const QString& title, const QString& text) {
        return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    // show_current touches the canvas, labels, buttons and thumbnail model, so the interface must
    // exist before it runs.
    build_ui();
    show_current();
}

ImagePreviewDialog::~ImagePreviewDialog() = default;

// Buttons are looked up by their visible text, and an unknown text gives null. Other methods index
// buttons_ with the same literals and dereference the result at once, so renaming a button in
// build_ui means changing those lookups too.
QToolButton* ImagePreviewDialog::button(const QString& text) const {
    auto found = buttons_.find(text);
    return found == buttons_.end() ? nullptr : found->second;
}

void ImagePreviewDialog::build_ui() {
    setObjectName(QStringLiteral("imagePreviewDialog"));
    setWindowFlag(Qt::Window);
    setMinimumSize(720, 520);
    // Also the normal frame the viewer returns to from full screen.
    fit_window_to_screen(this, {1180, 820});
    setStyleSheet(QString::fromUtf8(STYLE));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* toolbar_row = new QWidget(this);
    toolbar_row->setObjectName(QStringLiteral("viewerToolbarRow"));
    // Lets a plain QWidget paint the background that the style sheet gives it.
    toolbar_row->setAttribute(Qt::WA_StyledBackground);
    auto* row_layout = new QHBoxLayout(toolbar_row);
    row_layout->setContentsMargins(12, 8, 12, 8);
    toolbar_ = new ViewerToolbarFrame(toolbar_row);
    toolbar_->setObjectName(QStringLiteral("viewerToolbar"));
    auto* bar = new QHBoxLayout(toolbar_);
    bar->setContentsMargins(8, 5, 8, 5);
    bar->setSpacing(3);
    row_layout->addStretch(1);
    row_layout->addWidget(toolbar_);
    row_layout->addStretch(1);
    root->addWidget(toolbar_row);
    connect(toolbar_, &ViewerToolbarFrame::maximize_requested, this,
            [this] { isMaximized() ? showNormal() : showMaximized(); });

    canvas_ = new ImageViewerCanvas(this);
    // Creates a toolbar button, registers it under its text and connects it. clicked carries the
    // checked state, so checkable buttons can take a bool while the other handlers ignore it. Call
    // order is the order on the bar.
    auto add = [&](const QString& text, const QString& tip, auto action, bool checkable = false) {
        auto* b = new QToolButton(toolbar_);
        b->setText(text);
        b->setToolTip(tip);
        b->setCheckable(checkable);
        bar->addWidget(b);
        buttons_[text] = b;
        connect(b, &QToolButton::clicked, this, action);
        return b;
    };
    // Connected to clicked, which fires for user clicks but not for setChecked; the pin entry of
    // the 更多 menu relies on that to update this button without a second call to set_pinned.
    add(QStringLiteral("置顶"), QStringLiteral("仅在本次查看会话中置顶"), [this](bool on) { set_pinned(on); }, true);
    add(QStringLiteral("返回"), QStringLiteral("返回栖木主界面"), [this] { reject(); });
    add(QStringLiteral("上一张"), QStringLiteral("上一张（←）"), [this] { previous_image(); });
    add(QStringLiteral("下一张"), QStringLiteral("下一张（→）"), [this] { next_image(); });
    add(QStringLiteral("缩略图"), QStringLiteral("显示或隐藏缩略图总览"), [this](bool on) {
        strip_->setVisible(on);
        // select_thumbnail scrolls only while the strip is visible, so it has to run again after
        // the strip is shown to bring the current image into view.
        if (on) select_thumbnail();
    }, true);
    add(QStringLiteral("+"), QStringLiteral("放大（Ctrl++）"), [this] { canvas_->zoom_by(ImageViewerCanvas::ZOOM_STEP); });
    zoom_label_ = new QLabel(QStringLiteral("100%"), toolbar_);
    zoom_label_->setObjectName(QStringLiteral("viewerZoom"));
    zoom_label_->setAlignment(Qt::AlignCenter);
    bar->addWidget(zoom_label_);
    // The reciprocal of the zoom-in factor, so one step in and one step out multiply to 1.
    add(QStringLiteral("\u2212"), QStringLiteral("缩小（Ctrl+-）"),
        [this] { canvas_->zoom_by(1.0 / ImageViewerCanvas::ZOOM_STEP); });
    add(QStringLiteral("1:1"), QStringLiteral("按原始像素显示（Ctrl+1）"), [this] { canvas_->actual_size(); });
    add(QStringLiteral("适应"), QStringLiteral("适应窗口（Ctrl+0）"), [this] { canvas_->fit_to_window(); });
    add(QStringLiteral("左转"), QStringLiteral("向左旋转，仅影响查看"), [this] { canvas_->rotate_left(); });
    add(QStringLiteral("右转"), QStringLiteral("向右旋转，仅影响查看"), [this] { canvas_->rotate_right(); });
    add(QStringLiteral("全屏"), QStringLiteral("进入或退出全屏（F11）"), [this] { toggle_fullscreen(); });
    add(QStringLiteral("复制"), QStringLiteral("复制完整原图"), [this] { copy_original(); });
    add(QStringLiteral("导出"), QStringLiteral("导出完整原图副本"), [this] { export_original(); });
    add(QStringLiteral("位置"), QStringLiteral("在文件管理器中显示原图"), [this] { reveal_original(); });
    auto* board = add(QStringLiteral("加入灵感板"),
                      board_writable_ ? QStringLiteral("将当前原素材引用添加到灵感板")
                                      : QStringLiteral("只读模式下不能添加到灵感板"),
                      [this] {
                          // The permission and the callback are tested here as well as in
                          // setEnabled below, so a disabled look is not the only thing that
                          // prevents the call. The callback receives the asset id, not the list
                          // position.
                          if (board_writable_ && board_callback_)
                              board_callback_(current_record().value(QStringLiteral("id")).toLongLong());
                      });
    board->setEnabled(board_writable_ && static_cast<bool>(board_callback_));
    auto* workflow = add(QStringLiteral("设计工作流"),
                         workflow_writable_ ? QStringLiteral("为当前原素材创建待办或打板项目")
                                            : QStringLiteral("只读模式下不能修改设计工作流"),
                         [this] {
                             if (!workflow_writable_ || !workflow_callback_) return;
                             QMenu menu(this);
                             apply_menu_theme(&menu);
                             // Pairs of shown label and action name; the name is what
                             // workflow_callback_ receives, so it has to stay in step with the
                             // code that handles the callback.
                             const std::pair<const char*, const char*> items[] = {
                                 {"创建待办", "create_task"},
                                 {"添加到打板项目", "add_to_project"},
                                 {"新建打板项目", "create_project"}};
                             for (const auto& [label, action] : items) {
                                 const QString name = QString::fromLatin1(action);
                                 // name is captured by value because it is local to one pass of
                                 // the loop, while the handler runs later, inside menu.exec.
                                 menu.addAction(QString::fromUtf8(label), this, [this, name] {
                                     workflow_callback_(name, current_record().value(QStringLiteral("id")).toLongLong());
                                 });
                             }
                             // Looked up by text because the local variable workflow is only
                             // assigned after this handler has been created.
                             QToolButton* b = button(QStringLiteral("设计工作流"));
                             menu.exec(b->mapToGlobal(b->rect().bottomLeft()));
                         });
    workflow->setEnabled(workflow_writable_ && static_cast<bool>(workflow_callback_));
    add(QStringLiteral("更多"), QStringLiteral("更多只读操作"), [this] {
        // The menu is built anew for each click so that its checks and enabled states are current.
        // The unique_ptr deletes it after exec; otherwise it would stay a child of the dialog
        // until the dialog closes.
        std::unique_ptr<QMenu> menu(build_more_menu());
        QToolButton* b = button(QStringLiteral("更多"));
        menu->exec(b->mapToGlobal(b->rect().bottomLeft()));
    });

    auto* image_row = new QHBoxLayout;
    image_row->setContentsMargins(10, 0, 10, 0);
    image_row->setSpacing(8);
    // Makes a side arrow and adds it to the row straight away, so calling it before and after
    // adding the canvas puts one arrow on each side.
    auto nav = [&](QStyle::StandardPixmap icon, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setObjectName(QStringLiteral("previewNavButton"));
        b->setIcon(style()->standardIcon(icon));
        b->setIconSize(QSize(28, 28));
        b->setFixedSize(48, 72);
        b->setToolTip(tip);
        image_row->addWidget(b, 0, Qt::AlignVCenter);
        return b;
    };
    side_previous_ = nav(QStyle::SP_ArrowLeft, QStringLiteral("上一张（←）"));
    image_row->addWidget(canvas_, 1);
    side_next_ = nav(QStyle::SP_ArrowRight, QStringLiteral("下一张（→）"));
    connect(side_previous_, &QToolButton::clicked, this, [this] { previous_image(); });
    connect(side_next_, &QToolButton::clicked, this, [this] { next_image(); });
    root->addLayout(image_row, 1);

    strip_ = new QListView(this);
    strip_->setObjectName(QStringLiteral("viewerThumbnails"));
    strip_->setViewMode(QListView::IconMode);
    strip_->setFlow(QListView::LeftToRight);
    strip_->setWrapping(false);
    strip_->setResizeMode(QListView::Adjust);
    strip_->setMovement(QListView::Static);
    strip_->setIconSize(QSize(92, 69));
    strip_->setGridSize(QSize(112, 102));
    // Lets the view measure one item and reuse the size, which keeps layout cheap for long lists.
    strip_->setUniformItemSizes(true);
    strip_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    model_ = new ViewerThumbnailModel(records_, thumb_dir_, this);
    strip_->setModel(model_);
    strip_->hide();
    connect(strip_, &QListView::clicked, this, [this](const QModelIndex& index) {
        // A click on the image already shown is ignored; going through show_index would reset the
        // canvas and start the load over.
        if (index.isValid() && index.row() != current_index_) show_index(index.row());
    });
    root->addWidget(strip_);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("viewerFooter"));
    footer->setAttribute(Qt::WA_StyledBackground);
    auto* footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(18, 9, 18, 10);
    name_label_ = new QLabel(footer);
    name_label_->setObjectName(QStringLiteral("previewName"));
    sequence_label_ = new QLabel(footer);
    sequence_label_->setObjectName(QStringLiteral("previewSequence"));
    footer_layout->addWidget(name_label_, 1);
    footer_layout->addWidget(sequence_label_);
    root->addWidget(footer);

    connect(canvas_, &ImageViewerCanvas::zoom_changed, this,
            [this](int percent) { zoom_label_->setText(QString::number(percent) + QLatin1Char('%')); });
    connect(canvas_, &ImageViewerCanvas::background_double_clicked, this, [this] {
        if (isFullScreen()) showNormal();
    });

    // The window context makes these keys work whichever child has the focus, including the canvas
    // and the thumbnail strip.
    auto shortcut = [this](const QKeySequence& keys, auto action) {
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, action);
    };
    shortcut(QKeySequence(Qt::Key_Left), [this] { previous_image(); });
    shortcut(QKeySequence(Qt::Key_Right), [this] { next_image(); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+0")), [this] { canvas_->fit_to_window(); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+1")), [this] { canvas_->actual_size(); });
    shortcut(QKeySequence(QStringLiteral("Ctrl++")), [this] { canvas_->zoom_by(ImageViewerCanvas::ZOOM_STEP); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+-")), [this] { canvas_->zoom_by(1.0 / ImageViewerCanvas::ZOOM_STEP); });
    shortcut(QKeySequence(QStringLiteral("F11")), [this] { toggle_fullscreen(); });
}

// The full-screen state is set before exec, whose own show call keeps the window state it finds.
int ImagePreviewDialog::exec_fullscreen() {
    showFullScreen();
    return exec();
}

// Needs current_index_ to be in range, which the constructor's empty check and the range check in
// show_index maintain.
QString ImagePreviewDialog::current_path() const { return path_of(records_.at(current_index_)); }

// An index out of range is ignored and the present image stays. Navigation after construction
// passes through here, so current_index_ and the display change together.
void ImagePreviewDialog::show_index(int index) {
    if (index < 0 || index >= records_.size()) return;
    current_index_ = index;
    show_current();
}

// Stops at the first image instead of wrapping round; next_image stops at the last in the same
// way.
void ImagePreviewDialog::previous_image() {
    if (current_index_ > 0) show_index(current_index_ - 1);
}

void ImagePreviewDialog::next_image() {
    if (current_index_ + 1 < records_.size()) show_index(current_index_ + 1);
}

// Copying needs the decoded image, so the caller decides that one. Export and reveal need only the
// file on disk, so they can be enabled while the original is still decoding.
void ImagePreviewDialog::set_file_actions(bool copy_enabled) {
    const bool exists = QFileInfo(current_path()).isFile();
    buttons_[QStringLiteral("复制")]->setEnabled(copy_enabled);
    buttons_[QStringLiteral("导出")]->setEnabled(exists);
    buttons_[QStringLiteral("位置")]->setEnabled(exists);
}

void ImagePreviewDialog::select_thumbnail() {
    const QModelIndex index = model_->index(current_index_);
    strip_->setCurrentIndex(index);
    if (strip_->isVisible()) strip_->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

// Decides whether decoding would hold up the GUI thread. File size is tested first as it needs no
// look inside the file; the probe then catches files that are small on disk but large in pixels,
// since either side reaching the threshold is enough.
bool ImagePreviewDialog::should_decode_in_background(const QString& path) const {
    try {
        const QFileInfo info(path);
        if (!info.isFile()) return false;
        if (info.size() >= ASYNC_FILE_THRESHOLD) return true;
        const QSize size = probe_image(path).size;
        return std::max(size.width(), size.height()) >= ASYNC_DIMENSION_THRESHOLD;
    } catch (const std::exception&) {
        // A missing or unreadable file also answers false, which sends it down the direct path in
        // show_current, where the load error is caught and shown at once.
        return false;
    }
}

void ImagePreviewDialog::show_current() {
    // Each display gets a new number, so a decode begun for an earlier one can no longer replace
    // what is on the canvas.
    const int g = ++generation_;
    const AssetRecord& record = records_.at(current_index_);
    const QString name = viewer_record_name(record);
    const QString path = path_of(record);
    setWindowTitle(name + QStringLiteral(" - 栖木大图查看器"));
    name_label_->setText(name);
    // The index counts from 0 but the label from 1: index 0 of 12 records reads "1 / 12".
    sequence_label_->setText(QStringLiteral("%1 / %2").arg(current_index_ + 1).arg(records_.size()));
    const bool has_previous = current_index_ > 0;
    const bool has_next = current_index_ + 1 < records_.size();
    buttons_[QStringLiteral("上一张")]->setEnabled(has_previous);
    side_previous_->setEnabled(has_previous);
    buttons_[QStringLiteral("下一张")]->setEnabled(has_next);
    side_next_->setEnabled(has_next);

    canvas_->reset_for_image();
    canvas_->setToolTip(path);
    select_thumbnail();
    // The previous picture is dropped and copying disabled before loading begins, so a slow or
    // failed load cannot leave the old image standing for the new record.
    shown_pixmap_ = QPixmap();
    set_file_actions(false);

    // A cached image needs no decoding, so it is shown with full actions at once and only the
    // neighbours are left to fetch.
    if (CacheEntry* entry = touch_cache(current_index_)) {
        shown_pixmap_ = entry->pixmap;
        canvas_->setPixmap(shown_pixmap_);
        set_file_actions(true);
        preload_neighbours(g);
        return;
    }

    const QString thumb = thumbnail_path(record.value(QStringLiteral("id")).toLongLong(), thumb_dir_);
    QPixmap preview;
    if (QFileInfo(thumb).isFile()) preview = load_pixmap(thumb);
    // A pixmap of exactly FALLBACK_PIXMAP_SIZE is not accepted as a preview and the loading text
    // is shown instead. The preview goes to the canvas only, not into shown_pixmap_ or the cache,
    // so copying cannot pick up the thumbnail.
    if (QFileInfo(thumb).isFile() && !preview.isNull() && preview.size() != FALLBACK_PIXMAP_SIZE) {
        canvas_->setPixmap(preview);
        canvas_->setToolTip(QStringLiteral("正在载入完整原图\n") + path);
    } else {
        canvas_->setText(QStringLiteral("正在载入完整原图……"));
    }

    if (should_decode_in_background(path)) {
        // The neighbours wait until this decode reports: decoding them alongside would slow down
        // the image the user is waiting for (large decodes contend for memory bandwidth).
        start_decode(current_index_, g);
        return;
    }
    try {
        const QImage image = viewer_display_image(load_qimage(path));
        if (image.isNull()) throw ImagePreviewError(QStringLiteral("图片解码结果为空"));
        store_in_cache(current_index_, image);
        // The entry was just put at the newest end of the cache, so trimming has not removed it
        // and at() finds it.
        shown_pixmap_ = cache_.at(current_index_).pixmap;
        canvas_->setPixmap(shown_pixmap_);
        canvas_->setToolTip(path);
        set_file_actions(true);
    } catch (const std::exception& e) {
        show_load_error(error_message(e));
    }
    // Reached after a failed load too, so moving on from a broken image is still quick.
    preload_neighbours(g);
}

// Starts one thread-pool decode per pair of index and generation. If image 5 is being preloaded
// under generation 3 and the user steps to it, generation 4 may start a second decode: the first
// result would only be cached, while the second is allowed onto the canvas.
void ImagePreviewDialog::start_decode(int index, int generation) {
    if (running_.count({index, generation})) return;
    auto* task = new ViewerImageLoadTask(index, generation, path_of(records_.at(index)));
    // Queued delivery brings the result to the dialog's thread, which is needed because the
    // handlers build pixmaps and change the cache and running_ without a lock. Qt drops the
    // delivery if the dialog is gone by then.
    connect(task->signals_object(), &ViewerImageLoadSignals::loaded, this, &ImagePreviewDialog::on_loaded,
            Qt::QueuedConnection);
    connect(task->signals_object(), &ViewerImageLoadSignals::failed, this, &ImagePreviewDialog::on_failed,
            Qt::QueuedConnection);
    running_.insert({index, generation});
    QThreadPool::globalInstance()->start(task);
}

// Positions past either end and images already cached are skipped. At index 0 only image 1 is
// requested, and a list of one requests nothing.
void ImagePreviewDialog::preload_neighbours(int generation) {
    for (int position : {current_index_ - 1, current_index_ + 1}) {
        if (position < 0 || position >= records_.size() || cache_.count(position)) continue;
        start_decode(position, generation);
    }
}

// A result from an old generation or for a neighbour is still cached, as the decoding is already
// paid for; it just does not touch the canvas.
void ImagePreviewDialog::on_loaded(int index, int generation, const QImage& image) {
    running_.erase({index, generation});
    if (image.isNull()) {
        on_failed(index, generation, QStringLiteral("图片解码结果为空"));
        return;
    }
    store_in_cache(index, image);
    // Both tests are needed: preloads share the current generation but have another index, and a
    // late decode may have the current index but an older generation.
    if (index == current_index_ && generation == generation_) {
        shown_pixmap_ = cache_.at(index).pixmap;
        canvas_->setPixmap(shown_pixmap_);
        canvas_->setToolTip(current_path());
        set_file_actions(true);
        // The neighbours held back by show_current during a background decode are started here.
        preload_neighbours(generation);
    }
}

// Only a failure of the image being displayed reaches the user. A failed neighbour is logged and
// left uncached, so opening it later tries again.
void ImagePreviewDialog::on_failed(int index, int generation, const QString& error) {
    running_.erase({index, generation});
    if (index == current_index_ && generation == generation_) {
        show_load_error(error);
        preload_neighbours(generation);
        return;
    }
    logger().warning(QStringLiteral("Failed to preload preview image: %1 (%2)").arg(path_of(records_.at(index)), error));
}

void ImagePreviewDialog::show_load_error(const QString& error) {
    shown_pixmap_ = QPixmap();
    logger().warning(QStringLiteral("Failed to preview original image: %1 (%2)").arg(current_path(), error));
    canvas_->setText(QStringLiteral("图片加载失败\n") + error + QStringLiteral("\n\n可继续切换其他图片"));
    canvas_->setToolTip(current_path());
    // Set directly rather than through set_file_actions, which would enable export and reveal
    // again whenever the file exists.
    buttons_[QStringLiteral("复制")]->setEnabled(false);
    buttons_[QStringLiteral("导出")]->setEnabled(false);
    buttons_[QStringLiteral("位置")]->setEnabled(false);
}

// Looks up an image and marks it as the most recently used; null means it is not decoded yet or
// has been dropped. The pointer holds only until store_in_cache replaces or evicts that entry.
ImagePreviewDialog::CacheEntry* ImagePreviewDialog::touch_cache(int index) {
    auto found = cache_.find(index);
    if (found == cache_.end()) return nullptr;
    cache_order_.remove(index);
    cache_order_.push_back(index);
    return &found->second;
}

// cache_order_ runs from least to most recently used. Removing the index first keeps it listed
// once: storing 3 into the order 3, 4, 5 gives 4, 5, 3, and 4 is next to go. A leftover duplicate
// would later evict an entry still in use.
void ImagePreviewDialog::store_in_cache(int index, const QImage& image) {
    cache_order_.remove(index);
    cache_order_.push_back(index);
    // The image serves copying and export, the pixmap serves drawing. Building a pixmap belongs on
    // the GUI thread, which is why the decode tasks deliver a QImage.
    cache_[index] = CacheEntry{image, QPixmap::fromImage(image)};
    while (cache_order_.size() > static_cast<size_t>(CACHE_LIMIT)) {
        cache_.erase(cache_order_.front());
        cache_order_.pop_front();
    }
}

// Works from the cached decode rather than the canvas, so zoom and the temporary thumbnail do not
// affect what is copied. Without a cached decode it tells the user and returns false.
bool ImagePreviewDialog::copy_image(bool rotated) {
    CacheEntry* entry = touch_cache(current_index_);
    if (!entry) {
        show_information(QStringLiteral("原图仍在载入"), QStringLiteral("完整原图载入完成后即可复制。"));
        return false;
    }
    QImage image = viewer_original_image(entry->image);
    if (rotated && canvas_->rotation() != 0)
        image = image.transformed(QTransform().rotate(canvas_->rotation()), Qt::SmoothTransformation);
    QApplication::clipboard()->setImage(image);
    return true;
}

bool ImagePreviewDialog::copy_original() { return copy_image(false); }
bool ImagePreviewDialog::copy_rotated_view() { return copy_image(true); }

// Copies the recorded path as text whether or not the file still exists; only an empty path is
// refused.
bool ImagePreviewDialog::copy_path() {
    const QString path = current_path();
    if (path.isEmpty()) return false;
    QApplication::clipboard()->setText(path);
    return true;
}

// Tags the name before its last suffix: "coat.v2.jpg" becomes "coat.v2-副本.jpg", or
// "coat.v2-旋转副本.jpg" for a rotated export with a rotation set. A name without a suffix gets .png.
QString ImagePreviewDialog::suggested_export_path(bool rotated) const {
    const QFileInfo info(current_path());
    const QString suffix = info.suffix().isEmpty() ? QStringLiteral(".png") : QLatin1Char('.') + info.suffix();
    const QString tag = rotated && canvas_->rotation() != 0 ? QStringLiteral("-旋转副本") : QStringLiteral("-副本");
    const QString name = info.completeBaseName() + tag + suffix;
    // A copy written beside a library image would be an unmanaged file in the program's storage,
    // where the user does not look and every backup carries it.
    const QString data_folder = data_folder_.isEmpty() ? app_paths().data_dir : data_folder_;
    if (lies_inside(info.absoluteFilePath(), data_folder))
        return platform::dialog_start_path(platform::UserFolder::pictures, name);
    return info.absoluteDir().filePath(name);
}

// Checks the source, asks for a target, refuses the original itself, confirms an overwrite and
// only then writes. False covers both cancelling and failure; failures have already been shown to
// the user.
bool ImagePreviewDialog::export_copy(bool rotated) {
    const QString source = current_path();
    if (!QFileInfo(source).isFile()) {
        show_warning(QStringLiteral("无法导出"), QStringLiteral("原图文件不存在：\n") + source);
        return false;
    }
    const QString target = choose_export_path(suggested_export_path(rotated));
    if (target.isEmpty()) return false;
    // Canonical paths follow links, so choosing a link that points at the original is recognised
    // as choosing the original.
    const QString resolved_target = QFileInfo(target).canonicalFilePath();
    const QString resolved_source = QFileInfo(source).canonicalFilePath();
    // A target that does not exist yet cannot be the source; compare its folder-resolved form too.
    const QFileInfo target_info(target);
    const QString target_path = resolved_target.isEmpty()
                                    ? QFileInfo(target_info.absolutePath()).canonicalFilePath() + QLatin1Char('/') +
                                          target_info.fileName()
                                    : resolved_target;
    if (!resolved_source.isEmpty() && target_path == resolved_source) {
        show_warning(QStringLiteral("不能覆盖原图"), QStringLiteral("请选择其他文件名，查看器不会覆盖资料库中的原图。"));
        return false;
    }
    if (target_info.exists() &&
        !ask_question(QStringLiteral("确认覆盖导出文件"), QStringLiteral("文件已存在，是否覆盖？\n") + target))
        return false;
    try {
        QDir().mkpath(target_info.absolutePath());
        // Re-encoding happens only for a real rotation. At rotation 0 even a rotated export takes
        // the byte copy below, which loses no quality and keeps embedded metadata.
        if (rotated && canvas_->rotation() != 0) {
            CacheEntry* entry = touch_cache(current_index_);
            if (!entry) throw ImagePreviewError(QStringLiteral("无法编码旋转后的图片副本"));
            const QImage image = viewer_original_image(entry->image)
                                     .transformed(QTransform().rotate(canvas_->rotation()), Qt::SmoothTransformation);
            // The chosen file name decides the encoding, with case ignored: "a.PNG" gives PNG, and
            // so does a name without a suffix. Suffixes outside this list end in the export error.
            const QString format = target_info.suffix().toLower();
            QByteArray bytes;
            try {
                if (format == QLatin1String("jpg") || format == QLatin1String("jpeg"))
                    bytes = encode_jpeg(image);
                else if (format == QLatin1String("webp"))
                    bytes = encode_webp(image);
                else if (format == QLatin1String("png") || format.isEmpty())
                    bytes = encode_png(image);
                else
                    throw ImagePreviewError(QStringLiteral("无法编码旋转后的图片副本"));
            } catch (const ImageCodecError&) {
                // The codec's own error is replaced by a message meant for the user, which the
                // outer handler shows.
                throw ImagePreviewError(QStringLiteral("无法编码旋转后的图片副本"));
            }
            write_file_atomic(target, bytes);
        } else {
            QFile in(source);
            if (!in.open(QIODevice::ReadOnly)) throw file_error(QStringLiteral("无法读取原图"), source, errno);
            write_file_atomic(target, in.readAll());
            QFile out(target);
            // ReadWrite is needed because opening a QFile with WriteOnly alone would empty the
            // copy just written. Carrying over the modification time is optional: if the open
            // fails, the export still counts as done.
            if (out.open(QIODevice::ReadWrite))
                out.setFileTime(QFileInfo(source).lastModified(), QFileDevice::FileModificationTime);
        }
    } catch (const std::exception& e) {
        show_warning(QStringLiteral("导出失败"), error_message(e));
        return false;
    }
    return true;
}

bool ImagePreviewDialog::export_original() { return export_copy(false); }
bool ImagePreviewDialog::export_rotated_view() { return export_copy(true); }

// The path is tested first so that a missing file and a file manager that fails to respond get
// different messages.
bool ImagePreviewDialog::reveal_original() {
    const QString path = current_path();
    if (!QFileInfo(path).isFile()) {
        show_warning(QStringLiteral("原图不存在"), QStringLiteral("无法在文件管理器中定位：\n") + path);
        return false;
    }
    if (!shell_ || !shell_->reveal_in_file_manager(path)) {
        show_warning(QStringLiteral("无法打开文件位置"), QStringLiteral("文件管理器没有响应：") + path);
        return false;
    }
    return true;
}

QString ImagePreviewDialog::image_information() const {
    const QString path = current_path();
    // A plain lookup, because this const method must not change the cache order; the menu entry
    // calls touch_cache beforehand. Without a cached decode the dimensions read as loading or
    // unavailable.
    auto found = cache_.find(current_index_);
    const QString size = found == cache_.end()
                             ? QStringLiteral("载入中或不可用")
                             : QStringLiteral("%1 × %2").arg(found->second.image.width()).arg(found->second.image.height());
    const QFileInfo info(path);
    QString bytes = QStringLiteral("文件不存在");
    if (info.isFile()) {
        // The C locale keeps the number's format the same whatever the system language.
        QLocale c(QLocale::C);
        bytes = c.toString(info.size()) + QStringLiteral(" 字节");
    }
    return QStringLiteral("尺寸：") + size + QStringLiteral("\n大小：") + bytes + QStringLiteral("\n路径：") + path;
}

// Returns a new menu that reflects the viewer's state at this moment; the caller should delete it
// after use. Entries take their enabled state from the toolbar buttons, so both places agree.
QMenu* ImagePreviewDialog::build_more_menu() {
    auto* menu = new QMenu(this);
    apply_menu_theme(menu, LIGHT_COLORS);
    menu->addAction(QStringLiteral("图片信息"), this, [this] {
        touch_cache(current_index_);
        show_information(QStringLiteral("图片信息"), image_information());
    });
    menu->addAction(QStringLiteral("复制图片路径"), this, [this] { copy_path(); });
    // The rotated entries exist only when the view is turned, since otherwise they would repeat
    // the plain copy and export.
    const bool rotated = canvas_->rotation() != 0;
    menu->addAction(QStringLiteral("复制原图"), this, [this] { copy_original(); })
        ->setEnabled(buttons_[QStringLiteral("复制")]->isEnabled());
    if (rotated) menu->addAction(QStringLiteral("复制旋转后的显示图"), this, [this] { copy_rotated_view(); });
    menu->addAction(QStringLiteral("导出原图副本"), this, [this] { export_original(); })
        ->setEnabled(buttons_[QStringLiteral("导出")]->isEnabled());
    if (rotated) menu->addAction(QStringLiteral("导出旋转后的副本"), this, [this] { export_rotated_view(); });
    menu->addAction(QStringLiteral("在文件管理器中显示"), this, [this] { reveal_original(); })
        ->setEnabled(buttons_[QStringLiteral("位置")]->isEnabled());
    menu->addSeparator();
    QAction* pin = menu->addAction(QStringLiteral("窗口置顶"));
    pin->setCheckable(true);
    // Set before the signal is connected, so building the menu does not trigger set_pinned.
    pin->setChecked(pinned_);
    connect(pin, &QAction::toggled, this, [this](bool on) {
        buttons_[QStringLiteral("置顶")]->setChecked(on);
        set_pinned(on);
    });
    QMenu* background = menu->addMenu(QStringLiteral("透明背景"));
    const std::pair<const char*, const char*> modes[] = {{"浅色", "light"}, {"浅色棋盘格", "checker"}};
    for (const auto& [label, mode] : modes) {
        const QString value = QString::fromLatin1(mode);
        QAction* action = background->addAction(QString::fromUtf8(label));
        action->setCheckable(true);
        // The two modes are not in an exclusive group; the marks are right because they are read
        // from the canvas each time the menu is built.
        action->setChecked(canvas_->background_mode() == value);
        connect(action, &QAction::triggered, this, [this, value] { canvas_->set_background_mode(value); });
    }
    menu->addAction(QStringLiteral("重置查看"), this, [this] { canvas_->reset_view(); });
    return menu;
}

void ImagePreviewDialog::toggle_fullscreen() {
    if (isFullScreen())
        showNormal();
    else
        showFullScreen();
}

void ImagePreviewDialog::set_pinned(bool pinned) {
    pinned_ = pinned;
    // Changing a window flag makes Qt hide the window, so its geometry and state are read first
    // and the window is shown again afterwards in the same form.
    const QRect geometry = this->geometry();
    const bool full = isFullScreen();
    const bool maximized = isMaximized();
    setWindowFlag(Qt::WindowStaysOnTopHint, pinned);
    if (full)
        showFullScreen();
    else if (maximized)
        showMaximized();
    else {
        setGeometry(geometry);
        show();
    }
    raise();
    activateWindow();
}

// Handles arrow keys that reach the dialog as ordinary key events rather than through the
// shortcuts. Escape is taken from QDialog's default so that it first leaves full screen and closes
// the viewer only on a further press.
void ImagePreviewDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Left:
        previous_image();
        return;
    case Qt::Key_Right:
        next_image();
        return;
    case Qt::Key_Escape:
        if (isFullScreen())
            showNormal();
        else
            reject();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

}  // namespace qimu
