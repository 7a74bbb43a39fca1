/*
 * Collects reference pictures from the file dialog, the clipboard and drag and drop, and shows
 * them as thumbnails that can be enlarged or removed. Every source ends in add_paths, which
 * validates each file, reduces it to one canonical path and stores that path in both paths_ and
 * thumbnails_; these two must stay in step. A pasted bitmap is first saved as a PNG in a private
 * folder, so the rest of the code deals with files only. Changes to the list are followed by
 * refresh and then by paths_changed. Thumbnails are decoded on the thread pool and delivered back
 * to the GUI thread.
 */
#include "ai/analysis/analysis_image_input.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QRunnable>
#include <QScrollArea>
#include <QShortcut>
#include <QThreadPool>
#include <QUuid>
#include <QVBoxLayout>

#include "core/atomic_file.h"
#include "core/clipboard_snapshot.h"
#include "core/command_guard.h"
#include "core/dialog_fit.h"
#include "core/held_files.h"
#include "core/image_codec.h"
#include "core/text.h"
#include "platform/user_folders.h"

namespace qimu {

namespace {

// Carries one decoded picture from a pool thread to the GUI thread. It lives on the GUI thread;
// a receiver that is destroyed first loses its connection, so nothing reaches a dead widget.
class PictureRelay : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    // Emitted on the pool thread. The receiver lives on another thread, so Qt's automatic
    // connection queues the call there. Declaring this Q_OBJECT class in a .cpp is why the .moc
    // file is included at the end.
    void loaded(const QImage& image);
};

// Fallback reason, used only when QImageReader gives no error text of its own.
const QString kCorrupt = QStringLiteral("图片已损坏或无法读取");

// A path ending in a slash, such as "/tmp/a/", has an empty file name; the whole path is returned
// then, so a message still names something.
QString file_name_or_path(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

// Qt does not expand "~" itself. mid(1) drops only the tilde and keeps the slash: with the home
// folder /home/u, "~/a.png" becomes "/home/u/a.png". Forms such as "~name/a.png" pass through
// unchanged.
QString expand_home(const QString& path) {
    if (path == QLatin1String("~")) return QDir::homePath();
    if (path.startsWith(QLatin1String("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

// Same file means same canonical path (symlinks and relative parts resolved), compared exactly:
// on Linux A.png and a.png are two files.
QString resolved_path(const QString& path) {
    // canonicalFilePath is empty for a file that does not exist; the absolute path stands in for
    // it then.
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

}  // namespace

// Hands back the label it was given, so a new QLabel can be wrapped in the same expression that
// creates it.
QLabel* _make_selectable(QLabel* label) {
    label->setText(label->text().replace(QStringLiteral("Mock"), QStringLiteral("本地演示")));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFocusPolicy(Qt::ClickFocus);
    return label;
}

bool has_supported_image_suffix(const QString& path) {
    // suffix() gives the part after the last dot, without the dot, while the table entries carry
    // one: "a.b.PNG" yields "PNG", which is folded and looked up as ".png".
    const QString suffix = QFileInfo(path).suffix();
    if (suffix.isEmpty()) return false;
    return SUPPORTED_IMAGE_SUFFIXES.contains(QLatin1Char('.') + case_fold(suffix));
}

// Call this on the receiver's thread, normally the GUI thread: the relay is created here and
// belongs to the calling thread. The receiver is also the context of the connection, which is what
// cuts `done` off when the receiver dies, so `done` may capture it.
void load_picture_async(QObject* receiver, const QString& path, QSize box, std::function<void(const QImage&)> done) {
    auto* relay = new PictureRelay;
    QObject::connect(relay, &PictureRelay::loaded, receiver,
                     [done = std::move(done)](const QImage& image) { done(image); });
    // The last reference is usually dropped on the pool thread, where deleting a QObject of
    // another thread directly is not allowed. deleteLater passes the deletion to the thread the
    // relay belongs to.
    std::shared_ptr<PictureRelay> shared(relay, [](PictureRelay* r) { r->deleteLater(); });
    QThreadPool::globalInstance()->start([shared, path, box] {
        QImage image;
        // An exception must not leave a pool task, as it would end the program. Turning it into a
        // null image also means `done` hears of a failure in the same way as of a success.
        try {
            image = decode_image(path, box);
        } catch (...) {
            image = QImage();
        }
        emit shared->loaded(image);
    });
}

// ---------------------------------------------------------------------------------------------

ScaledImageLabel::ScaledImageLabel(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    // A QLabel with a pixmap asks for at least the pixmap's size. Without this explicit minimum,
    // the label could grow with its window but a layout could not shrink it again.
    setMinimumSize(1, 1);
}

void ScaledImageLabel::set_source(const QPixmap& pixmap) {
    // The unscaled picture is kept, so each relayout scales from it and repeated resizing does not
    // add up to a blurred result.
    source_ = pixmap;
    relayout();
}

void ScaledImageLabel::set_overlay(QWidget* overlay, int margin) {
    overlay_ = overlay;
    overlay_margin_ = std::max(0, margin);
    // setParent hides a widget, hence the show() below. It also makes the label the overlay's
    // owner, so the overlay is deleted with it; the QPointer turns null should the overlay go
    // first.
    overlay->setParent(this);
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    overlay->show();
    relayout();
}

void ScaledImageLabel::mouseReleaseEvent(QMouseEvent* event) {
    // A click counts on release and only inside the label, so dragging off it before letting go
    // cancels the click. Other buttons go on to QLabel.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
        event->accept();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

void ScaledImageLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    relayout();
}

void ScaledImageLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    // The pixel ratio can differ from the one at set_source once the label appears on its actual
    // screen, so the picture is scaled again.
    relayout();
}

void ScaledImageLabel::relayout() {
    if (source_.isNull() || width() <= 0 || height() <= 0) {
        QLabel::setPixmap(QPixmap());
    } else {
        // Scaling targets device pixels, and the ratio is then set on the pixmap so that it is
        // drawn at logical size. At a ratio of 2, a 100x64 label gets a picture fitted into
        // 200x128 pixels, which stays sharp.
        const qreal dpr = devicePixelRatioF();
        QPixmap scaled = source_.scaled(size() * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(dpr);
        QLabel::setPixmap(scaled);
    }
    if (overlay_) {
        const int m = overlay_margin_;
        // Keeps the overlay in the top-right corner: label width 100, overlay 26 and margin 3 give
        // x = 71. In a label too narrow for that, max() pins it to the left margin instead of a
        // negative position. raise() keeps it above its siblings.
        overlay_->move(std::max(m, width() - overlay_->width() - m), m);
        overlay_->raise();
    }
}

// ---------------------------------------------------------------------------------------------

AnalysisImagePreviewDialog::AnalysisImagePreviewDialog(const QString& path, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aiAnalysisImagePreviewDialog"));
    setModal(true);
    const QString name = file_name_or_path(path);
    setWindowTitle(name);
    setMinimumSize(600, 440);
    fit_window_to_screen(this, {920, 680});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* toolbar = new QFrame(this);
    toolbar->setObjectName(QStringLiteral("aiAnalysisImagePreviewToolbar"));
    toolbar->setStyleSheet(
        QStringLiteral("#aiAnalysisImagePreviewToolbar { background: white; border-bottom: 1px solid #e4e0da; }"));
    auto* bar = new QHBoxLayout(toolbar);
    auto* title = _make_selectable(new QLabel(name, toolbar));
    title->setStyleSheet(QStringLiteral("font-weight: bold;"));
    bar->addWidget(title, 1);
    auto* close = new QPushButton(QStringLiteral("×"), toolbar);
    close->setFixedSize(30, 30);
    // The window's button padding would leave no room for the glyph in 30 px.
    close->setStyleSheet(QStringLiteral("padding: 0px;"));
    close->setToolTip(QStringLiteral("关闭"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    bar->addWidget(close);
    layout->addWidget(toolbar);

    image_ = new ScaledImageLabel(this);
    // Replaces the pointing hand set by ScaledImageLabel, because clicking the picture does
    // nothing in this dialog.
    image_->setCursor(Qt::ArrowCursor);
    image_->setStyleSheet(QStringLiteral("background: #20242a;"));
    layout->addWidget(image_, 1);
    // A preview opens one picture at window size; an unreadable file leaves the area dark.
    QImageReader reader(path);
    // Applies the orientation stored in the file, such as that of a phone photo, during read().
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // Limits the decoded size and thereby the memory: 4800x3000 is read as 2400x1500, while
    // smaller pictures keep their size. The limit is square, so a later rotation by 90 degrees
    // still fits. When the format cannot tell its size in advance, the picture is read in full.
    if (full.isValid() && (full.width() > 2400 || full.height() > 2400))
        reader.setScaledSize(full.scaled(2400, 2400, Qt::KeepAspectRatio));
    image_->set_source(QPixmap::fromImage(reader.read()));
}

// ---------------------------------------------------------------------------------------------

AnalysisImageThumbnail::AnalysisImageThumbnail(const QString& path, QWidget* parent) : QFrame(parent), path_(path) {
    setObjectName(QStringLiteral("aiAnalysisImageThumbnail"));
    setFixedSize(108, 96);
    setStyleSheet(QStringLiteral(
        "#aiAnalysisImageThumbnail { background: #f8f7f4; border: 1px solid #e2dfda; border-radius: 8px; }"
        "#aiAnalysisImageRemoveButton { background: rgba(255,255,255,240); color: #b42318; font-size: 18px;"
        " font-weight: bold; border: none; border-radius: 13px; padding: 0px; }"
        "#aiAnalysisImageRemoveButton:hover, #aiAnalysisImageRemoveButton:pressed { background: #fde4e1; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(3);
    preview_ = new ScaledImageLabel(this);
    preview_->setObjectName(QStringLiteral("aiAnalysisImageThumbnailPreview"));
    preview_->setFixedHeight(64);
    preview_->setToolTip(QStringLiteral("点击查看大图"));
    // Created without a parent, because set_overlay below makes the preview label its owner. As a
    // child of that label the button takes its own clicks, so removing a picture does not open the
    // preview as well.
    remove_ = new QPushButton(QStringLiteral("×"));
    remove_->setObjectName(QStringLiteral("aiAnalysisImageRemoveButton"));
    remove_->setFixedSize(26, 26);
    remove_->setToolTip(QStringLiteral("删除这张图片"));
    preview_->set_overlay(remove_, 3);
    layout->addWidget(preview_);
    auto* name = _make_selectable(new QLabel(QFileInfo(path).fileName(), this));
    name->setStyleSheet(QStringLiteral("font-size: 10px; color: grey;"));
    name->setToolTip(path);
    layout->addWidget(name);
    // The thumbnail only reports the wish and its path; the owning input decides what happens,
    // since it holds the list.
    connect(remove_, &QPushButton::clicked, this, [this] { emit remove_requested(path_); });
    connect(preview_, &ScaledImageLabel::clicked, this, [this] { emit preview_requested(path_); });
    // Decoded on the pool at the shown size; the strip appears at once.
    const qreal dpr = devicePixelRatioF();
    // The box matches the preview area: 108 less two margins of 4 is 100 wide, and 64 is the fixed
    // height. With a pixel ratio of 2 it becomes 200x128. If decoding fails, the preview stays
    // empty but the tile and its remove button remain usable.
    load_picture_async(this, path, QSize(100, 64) * dpr, [this](const QImage& image) {
        if (!image.isNull()) preview_->set_source(QPixmap::fromImage(image));
    });
}

// ---------------------------------------------------------------------------------------------

AnalysisImageInput::AnalysisImageInput(const QString& title, const AnalysisImageInputOptions& options, QWidget* parent)
    : QFrame(parent),
      title_(title),
      max_images_(std::max(1, options.max_images)),
      min_images_(std::max(options.required ? 1 : 0, options.min_images)),
      required_(options.required || options.min_images > 0),
      paste_dir_(std::make_unique<TemporaryWorkFolder>(ANALYSIS_PASTE_FOLDER_PREFIX)) {
    // The limits are already normalised at this point: max_images_ is at least 1, required with a
    // minimum of 0 yields a minimum of 1, and a minimum above 0 makes the input required even if
    // the option says false.
    const QString name = options.object_name;
    setObjectName(name);
    setAcceptDrops(true);
    setFocusPolicy(Qt::ClickFocus);
    // The selectors are built from the object name, so the children must be named with exactly
    // these suffixes (Hint, Error, Count) to be styled. Inputs on one page need different names to
    // be told apart.
    setStyleSheet(QStringLiteral("#%1 { background: #fbfaf8; border: 1px dashed #cfc8bf; border-radius: 9px; }"
                                 "#%1Hint { background: #f3f0eb; border-radius: 6px; padding: 9px; }"
                                 "#%1Error { color: #b42318; font-size: 11px; }"
                                 "#%1Count { color: grey; font-size: 11px; }")
                      .arg(name));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 9, 10, 9);
    layout->setSpacing(7);
    auto* heading = new QHBoxLayout;
    title_label_ = _make_selectable(new QLabel(required_ ? title + QStringLiteral(" *") : title, this));
    title_label_->setStyleSheet(QStringLiteral("font-weight: bold;"));
    count_label_ = new QLabel(this);
    count_label_->setObjectName(name + QStringLiteral("Count"));
    select_ = new QPushButton(QStringLiteral("选择图片…"), this);
    select_->setObjectName(name + QStringLiteral("SelectButton"));
    clear_ = new QPushButton(QStringLiteral("清空图片"), this);
    clear_->setObjectName(name + QStringLiteral("ClearButton"));
    heading->addWidget(title_label_);
    heading->addWidget(count_label_);
    heading->addStretch(1);
    heading->addWidget(select_);
    heading->addWidget(clear_);
    layout->addLayout(heading);

    hint_ = new QLabel(QStringLiteral("拖拽图片到此处，或点击此区域后按 Ctrl+V 粘贴"), this);
    hint_->setObjectName(name + QStringLiteral("Hint"));
    hint_->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint_);

    strip_ = new QScrollArea(this);
    strip_->setObjectName(name + QStringLiteral("ThumbnailScroll"));
    strip_->setFixedHeight(112);
    strip_->setFrameShape(QFrame::NoFrame);
    strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_->setWidgetResizable(true);
    auto* content = new QWidget(strip_);
    strip_layout_ = new QHBoxLayout(content);
    strip_layout_->setContentsMargins(0, 0, 0, 0);
    strip_layout_->setSpacing(7);
    // This stretch stays the last item and pushes the thumbnails to the left; add_paths inserts in
    // front of it and relies on its being there.
    strip_layout_->addStretch(1);
    strip_->setWidget(content);
    layout->addWidget(strip_);

    error_ = new QLabel(this);
    error_->setObjectName(name + QStringLiteral("Error"));
    error_->setWordWrap(true);
    error_->hide();
    layout->addWidget(error_);

    auto* paste = new QShortcut(QKeySequence::Paste, this);
    // Ctrl+V acts only while this widget or one of its children has the focus, so several inputs
    // on a page do not compete for the shortcut. That is why clicks and drops set the focus here.
    paste->setContext(Qt::WidgetWithChildrenShortcut);
    connect(paste, &QShortcut::activated, this,
            [this] { run_guarded(this, QStringLiteral("粘贴图片"), [this] { paste_from_clipboard(); }); });
    connect(select_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("选择图片"), [this] { choose_files(); }); });
    connect(clear_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("清空图片"), [this] { confirm_clear(); }); });
    // Has to come last: it touches the labels, buttons and strip created above.
    refresh();
}

// Defined here rather than in the header, where TemporaryWorkFolder is only forward-declared;
// unique_ptr needs the complete type to destroy it.
AnalysisImageInput::~AnalysisImageInput() { remove_paste_folder(); }

QString AnalysisImageInput::validation_message() const {
    // With a minimum of 0 the input always counts as valid, so the texts below are reached only
    // for a minimum of 1 or more.
    if (is_valid()) return {};
    if (min_images_ == 1) return QStringLiteral("请为“%1”添加 1 张图片。").arg(title_);
    return QStringLiteral("“%1”至少需要 %2 张图片。").arg(title_).arg(min_images_);
}

QString AnalysisImageInput::paste_folder() const { return paste_dir_ ? paste_dir_->existing_path() : QString(); }
QString AnalysisImageInput::error_text() const { return error_->text(); }
// Asks isHidden, not isVisible: the latter is also false while the surrounding page is not shown,
// even though an error is set.
bool AnalysisImageInput::error_visible() const { return !error_->isHidden(); }

// Cheap checks run first, the full decode last. canRead only looks at whether the data seems to be
// a known format, so the picture is actually read to catch files whose content fails to decode.
// The suffix is checked separately, so a readable picture with an unlisted suffix is still
// refused.
QString AnalysisImageInput::_validate_image(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return QStringLiteral("文件不存在");
    if (!has_supported_image_suffix(path)) return QStringLiteral("不支持的图片格式");
    QImageReader reader(path);
    if (!reader.canRead()) return reader.errorString().isEmpty() ? kCorrupt : reader.errorString();
    const QImage image = reader.read();
    if (image.isNull()) return reader.errorString().isEmpty() ? kCorrupt : reader.errorString();
    return {};
}

QString AnalysisImageInput::file_dialog_folder() {
    return platform::dialog_start_folder(platform::UserFolder::pictures);
}

void AnalysisImageInput::choose_files() {
    // Checked before the dialog opens, so nobody picks files that could not be added anyway.
    // Cancelling the dialog gives an empty list and changes nothing.
    if (count() >= max_images_) {
        show_error(QStringLiteral("最多只能添加 %1 张图片。").arg(max_images_));
        return;
    }
    const QStringList files =
        QFileDialog::getOpenFileNames(this, QStringLiteral("添加") + title_, file_dialog_folder(), IMAGE_FILTER);
    if (!files.isEmpty()) add_paths(files);
}

// Returns only the newly added canonical paths. Bad files are noted and skipped, duplicates are
// skipped silently, and a full list ends the loop. With a maximum of 3 and A and B present, adding
// B, C, D skips B, adds C and stops at D with the limit message.
QStringList AnalysisImageInput::add_paths(const QStringList& values) {
    QStringList added;
    QStringList records;
    for (const QString& given : values) {
        if (count() >= max_images_) {
            records << QStringLiteral("最多只能添加 %1 张图片").arg(max_images_);
            break;
        }
        const QString path = expand_home(given);
        const QString reason = _validate_image(path);
        if (!reason.isEmpty()) {
            records << file_name_or_path(path) + QStringLiteral(": ") + reason;
            continue;
        }
        // Resolved after validation, when the file is known to exist. The same string becomes the
        // entry in paths_ and the key in thumbnails_, so a symlink and its target count as one
        // picture.
        const QString resolved = resolved_path(path);
        if (paths_.contains(resolved)) continue;
        auto* thumb = new AnalysisImageThumbnail(resolved, strip_->widget());
        connect(thumb, &AnalysisImageThumbnail::remove_requested, this, [this](const QString& p) {
            run_guarded(this, QStringLiteral("删除图片"), [this, p] { remove_path(p); });
        });
        connect(thumb, &AnalysisImageThumbnail::preview_requested, this, [this](const QString& p) {
            run_guarded(this, QStringLiteral("查看大图"), [this, p] { preview_path(p); });
        });
        // count() includes the trailing stretch, so count() - 1 is the place just before it: 0 for
        // an empty strip. Thumbnails therefore follow the order of paths_.
        strip_layout_->insertWidget(strip_layout_->count() - 1, thumb);
        paths_ << resolved;
        thumbnails_[resolved] = thumb;
        added << resolved;
    }
    // The widgets are updated before any signal goes out. An error is shown even if other files
    // were added; it is cleared only when something was added without a complaint, so a batch of
    // mere duplicates leaves an earlier error standing. paths_changed is sent once per batch.
    refresh();
    if (!records.isEmpty())
        show_error(records.join(QStringLiteral("；")));
    else if (!added.isEmpty())
        hide_error();
    if (!added.isEmpty()) emit paths_changed(paths_);
    return added;
}

QStringList AnalysisImageInput::paste_from_clipboard(const QMimeData* data) {
    // Without `data` the system clipboard is read; dropEvent passes the data of the drop and
    // shares everything below.
    const ClipboardSnapshot clipboard = data ? ClipboardSnapshot::of(data) : read_clipboard();
    const QStringList files = clipboard.local_files();
    // Files take precedence over a bitmap, so copied files keep their own paths instead of being
    // saved again as PNG.
    if (!files.isEmpty()) return add_paths(files);
    const QImage bitmap = clipboard.image();
    if (bitmap.isNull()) {
        // Tells a clipboard that did not answer from one that answered without a picture.
        show_error(clipboard.answered() ? QStringLiteral("剪贴板中没有可用图片。") : CLIPBOARD_NO_ANSWER_MESSAGE);
        return {};
    }
    // add_paths checks the limit too, but doing it here avoids writing a file that would then not
    // be listed.
    if (count() >= max_images_) {
        show_error(QStringLiteral("最多只能添加 %1 张图片。").arg(max_images_));
        return {};
    }
    const QString folder = paste_dir_ ? paste_dir_->path() : QString();
    // The random name keeps pastes apart: pasting the same bitmap twice gives two files and thus
    // two entries, as duplicates are recognised by path and not by content.
    const QString target =
        folder + QStringLiteral("/clipboard-") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".png");
    try {
        // Thrown only to reach the handler below, so a missing folder and a failed write end in
        // the same message.
        if (folder.isEmpty()) throw std::runtime_error("no folder");
        write_file_atomic(target, encode_png(bitmap));
    } catch (...) {
        show_error(QStringLiteral("无法读取或保存剪贴板图片。"));
        return {};
    }
    return add_paths({target});
}

// Returns false, without a signal, when the path is not listed. An error message on display is
// left alone.
bool AnalysisImageInput::remove_path(const QString& path) {
    const QFileInfo info(path);
    QString resolved = info.canonicalFilePath();
    // The file may have been deleted since it was added and then has no canonical path. The second
    // lookup covers a path that now resolves elsewhere, for example because it was replaced by a
    // symlink.
    if (resolved.isEmpty()) resolved = path;
    qsizetype index = paths_.indexOf(resolved);
    if (index < 0) index = paths_.indexOf(path);
    if (index < 0) return false;
    const QString key = paths_.takeAt(index);
    if (auto it = thumbnails_.find(key); it != thumbnails_.end()) {
        strip_layout_->removeWidget(it->second);
        it->second->hide();
        // The request normally comes from the thumbnail's own button, so deleting it at once would
        // destroy the sender in the middle of its click. hide() makes it vanish immediately, while
        // the deletion waits for the event loop.
        it->second->deleteLater();
        thumbnails_.erase(it);
    }
    refresh();
    emit paths_changed(paths_);
    return true;
}

void AnalysisImageInput::clear() {
    // Works on a copy because remove_path shortens paths_ during the loop. Each removal sends its
    // own paths_changed: three pictures give three signals, the last with an empty list.
    const QStringList current = paths_;
    for (const QString& path : current) remove_path(path);
    hide_error();
}

void AnalysisImageInput::confirm_clear() {
    if (paths_.isEmpty()) return;
    const QString text = QStringLiteral("确定清空“%1”中的全部图片吗？").arg(title_);
    bool yes = false;
    if (ask_clear) {
        yes = ask_clear(QStringLiteral("清空图片"), text);
    } else {
        // "No" is the default button, so pressing Enter by reflex keeps the pictures.
        yes = QMessageBox::question(this, QStringLiteral("清空图片"), text, QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::No) == QMessageBox::Yes;
    }
    if (yes) clear();
}

bool AnalysisImageInput::preview_path(const QString& path) {
    // Validated again because the file can have changed or disappeared since it was added.
    const QString reason = _validate_image(path);
    if (!reason.isEmpty()) {
        show_error(file_name_or_path(path) + QStringLiteral(": ") + reason);
        return false;
    }
    if (run_preview) {
        run_preview(path);
    } else {
        AnalysisImagePreviewDialog dialog(path, this);
        dialog.exec();
    }
    return true;
}

// Derives the counter, buttons, hint and strip from paths_ alone, so it must run after every
// change to the list. Hint and strip exclude each other.
void AnalysisImageInput::refresh() {
    count_label_->setText(QStringLiteral("%1/%2").arg(count()).arg(max_images_));
    select_->setEnabled(count() < max_images_);
    clear_->setEnabled(count() > 0);
    hint_->setVisible(paths_.isEmpty());
    strip_->setVisible(!paths_.isEmpty());
}

void AnalysisImageInput::show_error(const QString& text) {
    error_->setText(text);
    error_->show();
    emit validation_error(text);
}

// Sends no signal: listeners to validation_error hear of new errors but not of their
// disappearance.
void AnalysisImageInput::hide_error() {
    error_->clear();
    error_->hide();
}

void AnalysisImageInput::remove_paste_folder() {
    // Called from both closeEvent and the destructor; the reset makes the second call do nothing.
    // Afterwards paste_folder() is empty and pasting a bitmap ends in the save error, while adding
    // files still works.
    if (paste_dir_) {
        paste_dir_->remove();
        paste_dir_.reset();
    }
}

void AnalysisImageInput::closeEvent(QCloseEvent* event) {
    remove_paste_folder();
    QFrame::closeEvent(event);
}

void AnalysisImageInput::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    QFrame::mousePressEvent(event);
}

void AnalysisImageInput::dragEnterEvent(QDragEnterEvent* event) {
    // Only a rough test of what is being dragged; whether the files are usable pictures is decided
    // on drop.
    if (event->mimeData()->hasImage() || event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void AnalysisImageInput::dropEvent(QDropEvent* event) {
    setFocus(Qt::OtherFocusReason);
    // The mime data belongs to the drag and is valid only while the drop is being handled, so it
    // must not be kept for later use.
    const QMimeData* data = event->mimeData();
    run_guarded(this, QStringLiteral("拖入图片"), [this, data] { paste_from_clipboard(data); });
    event->acceptProposedAction();
}

}  // namespace qimu

#include "analysis_image_input.moc"
