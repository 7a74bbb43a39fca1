/*
 * Shows one web capture at a time: first a status text, then the decoded picture with buttons to
 * save it. set_draft() sends a task with path, trace id and generation number to the thread pool,
 * and the task answers through a queued signal. Loading, error, draft and cancel each raise
 * generation_, so the answer to an earlier draft leaves the page as it is. The save buttons depend
 * on both a held picture and the write permissions. Staged files to be removed wait in deferred_,
 * and answers, even outdated ones, trigger another try.
 */
#include "views/capture_preview.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/image_codec.h"
#include "core/logging.h"
#include "views/image_viewer_canvas.h"

namespace qimu {

namespace {

const Logger& logger() {
    // Built on first use, so it does not depend on the order in which static objects of the
    // program are set up.
    static const Logger instance(QStringLiteral("qimu.views.capture_preview"));
    return instance;
}

const QString UNKNOWN_SITE = QStringLiteral("未知网站");

const Json& metadata_of(const Json& draft) {
    // Static because a reference is returned. Otherwise the result points into the draft, which
    // must therefore outlive it.
    static const Json empty = Json::object();
    if (!draft.is_object()) return empty;
    auto found = draft.find("metadata");
    return found != draft.end() && found->is_object() ? *found : empty;
}

// Text of a member; absent, null, non-text and empty members all count as missing.
QString text_of(const Json& object, const char* key) {
    // A draft that is not an object counts as having no members, as in metadata_of().
    if (!object.is_object()) return {};
    return json_string(object, key);
}

// A size member as the extension or the host wrote it: a number, or digits in text. Anything
// else counts as missing (0), so a malformed size never stops the preview.
qint64 size_of(const Json& metadata, const char* key) {
    auto found = metadata.find(key);
    if (found == metadata.end()) return 0;
    if (found->is_number_integer()) return found->get<qint64>();
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // The fraction is cut off, so 1920.7 gives 1920. The checks come before the cast because
        // converting a NaN, an infinity or a value beyond qint64 is undefined.
        return std::isfinite(value) && std::fabs(value) < 9e15 ? static_cast<qint64>(value) : 0;
    }
    if (found->is_string()) {
        bool ok = false;
        // Spaces around the digits are allowed, so " 1080 " gives 1080, but "1080px" fails as a
        // whole and gives 0.
        const qint64 value = from_std(found->get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? value : 0;
    }
    return 0;
}

qint64 first_size(const Json& metadata, const char* primary, const char* fallback) {
    const qint64 value = size_of(metadata, primary);
    // A stored 0 counts as missing as well: an original width of 0 with a received width of 800
    // gives 800. If both are missing the page shows 0.
    return value != 0 ? value : size_of(metadata, fallback);
}

QToolButton* make_button(const QString& text, const QString& object_name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setObjectName(object_name);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return button;
}

// Runs on a pool thread and reports trouble by throwing; CaptureImageLoadTask::run() turns that
// into the failed signal.
QImage decode_staged(const QString& path) {
    const QFileInfo info(path);
    // isFile() is also false for a directory, so that gets this message and not a read error.
    if (path.isEmpty() || !info.isFile()) throw ImageNotFoundError(QStringLiteral("图片文件不存在：%1").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ImageFormatError(QStringLiteral("图片文件无法读取：%1（%2）").arg(path, errno_advice(errno)));
    const QByteArray bytes = file.readAll();
    // All bytes are in memory by now. Closing before the decode means that the file is not held
    // open during the slow part, when a cancel may want to delete it.
    file.close();
    // The codec turns the bytes into an upright, detached RGBA8888 image.
    QImage image = decode_image_data(bytes);
    if (image.format() != QImage::Format_RGBA8888) image = image.convertToFormat(QImage::Format_RGBA8888);
    // Converting a null image gives a null image again, so one check here covers the decode and
    // the conversion.
    if (image.isNull()) throw CapturePreviewError(QStringLiteral("图片解码结果为空"));
    // Made ready for the screen here, so that the pixmap the page builds from it needs no
    // conversion on the GUI thread (seconds for a large capture otherwise).
    return viewer_display_image(std::move(image));
}

}  // namespace

// ---- decode task ----

CaptureImageLoadTask::CaptureImageLoadTask(QString path, QString trace_id, int generation)
    : path_(std::move(path)),
      trace_id_(std::move(trace_id)),
      generation_(generation),
      signals_(new CaptureImageLoadSignals) {
    // The pool deletes the task after run(), so nobody may use the pointer once the task has been
    // started.
    setAutoDelete(true);
}

// The task ends on a pool thread, but the signals object belongs to the thread that created the
// task. deleteLater() has it deleted there.
CaptureImageLoadTask::~CaptureImageLoadTask() { signals_->deleteLater(); }

void CaptureImageLoadTask::run() {
    // No exception may leave a pool thread. Each run ends in loaded or failed, and the page needs
    // that answer to clear running_ and to retry deletions.
    try {
        const QImage image = decode_staged(path_);
        emit signals_->loaded(trace_id_, generation_, image);
    } catch (const std::exception& e) {
        emit signals_->failed(trace_id_, generation_, error_message(e));
    } catch (...) {
        emit signals_->failed(trace_id_, generation_, QStringLiteral("未知错误"));
    }
}

// ---- page ----

CapturePreviewWidget::CapturePreviewWidget(QWidget* parent) : QWidget(parent) {
    // Held in a member, so the way files are removed can be replaced. This overload of remove()
    // does not throw, and a file that is already gone leaves the error empty and so counts as
    // removed.
    remove_file = [](const QString& path) {
        std::error_code error;
        std::filesystem::remove(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
        return error;
    };
    setObjectName(QStringLiteral("capturePreview"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(12);

    status_ = new QLabel(QStringLiteral("网页采集待保存"), this);
    status_->setObjectName(QStringLiteral("captureStatus"));
    status_->setAlignment(Qt::AlignCenter);
    layout->addWidget(status_);

    image_ = new QLabel(this);
    image_->setObjectName(QStringLiteral("captureImage"));
    image_->setAlignment(Qt::AlignCenter);
    image_->setMinimumSize(360, 300);
    // The label must not grow to the pixmap's size, or every rescale would enlarge the page.
    image_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // The stretch of 1 gives the picture the height that the other rows do not need.
    layout->addWidget(image_, 1);

    info_ = new QLabel(this);
    info_->setObjectName(QStringLiteral("captureInfo"));
    info_->setAlignment(Qt::AlignCenter);
    info_->setWordWrap(true);
    layout->addWidget(info_);

    auto* row = new QHBoxLayout;
    // The stretch in front pushes the buttons to the right edge.
    row->addStretch(1);
    cancel_button_ = make_button(QStringLiteral("取消"), QStringLiteral("captureCancelButton"), this);
    save_button_ = make_button(QStringLiteral("保存到栖木"), QStringLiteral("captureSaveButton"), this);
    save_board_button_ =
        make_button(QStringLiteral("保存并加入灵感板"), QStringLiteral("captureSaveBoardButton"), this);
    save_task_button_ = make_button(QStringLiteral("保存并创建待办"), QStringLiteral("captureSaveTaskButton"), this);
    save_project_button_ =
        make_button(QStringLiteral("保存并加入打板项目"), QStringLiteral("captureSaveProjectButton"), this);
    for (QToolButton* button :
         {cancel_button_, save_button_, save_board_button_, save_task_button_, save_project_button_})
        row->addWidget(button);
    layout->addLayout(row);

    // The clicks are passed on as signals; the page itself neither saves nor cancels.
    connect(cancel_button_, &QToolButton::clicked, this, &CapturePreviewWidget::cancel_requested);
    connect(save_button_, &QToolButton::clicked, this, &CapturePreviewWidget::save_requested);
    connect(save_board_button_, &QToolButton::clicked, this, &CapturePreviewWidget::save_board_requested);
    connect(save_task_button_, &QToolButton::clicked, this, &CapturePreviewWidget::save_task_requested);
    connect(save_project_button_, &QToolButton::clicked, this, &CapturePreviewWidget::save_project_requested);

    // Nothing is shown yet, so nothing can be saved.
    disable_saves();
}

void CapturePreviewWidget::set_loading(const Json& draft) {
    // A decode still running for an earlier draft is outdated from here on and can no longer
    // replace this text.
    ++generation_;
    clear_image();
    status_->setText(QStringLiteral("正在载入网页图片……"));
    const Json& metadata = metadata_of(draft);
    QString site = text_of(metadata, "source_domain");
    if (site.isEmpty()) site = text_of(metadata, "domain");
    if (site.isEmpty()) site = UNKNOWN_SITE;
    info_->setText(QStringLiteral("来源：%1\n图片尚未下载，也未写入资料库").arg(site));
    disable_saves();
}

void CapturePreviewWidget::set_error(const Json& draft) {
    ++generation_;
    clear_image();
    status_->setText(QStringLiteral("网页图片载入失败"));
    // The draft brings its own error text here, and unlike on_failed() no signal is sent.
    QString message = text_of(draft, "error_message");
    if (message.isEmpty()) message = QStringLiteral("网页图片下载失败");
    info_->setText(message + QStringLiteral("\n未生成素材记录"));
    disable_saves();
}

void CapturePreviewWidget::set_draft(const Json& draft) {
    const Json& metadata = metadata_of(draft);
    const QString path = text_of(draft, "image_path");
    const qint64 width = first_size(metadata, "original_width", "received_width");
    const qint64 height = first_size(metadata, "original_height", "received_height");
    QString site = text_of(metadata, "source_domain");
    if (site.isEmpty()) site = UNKNOWN_SITE;

    // The task, running_ and the later comparison all use this one number; generation_ itself may
    // have moved on by the time the answer comes.
    const int generation = ++generation_;
    const QString trace_id = text_of(draft, "trace_id");

    clear_image();
    status_->setText(QStringLiteral("正在解码网页图片……"));
    info_->setText(QStringLiteral("%1 × %2 像素  ·  来源：%3\n图片尚未写入资料库").arg(width).arg(height).arg(site));
    disable_saves();

    // Kept in a member because the loaded signal does not carry it. on_loaded() reads it only
    // after the generation check, so it belongs to the picture shown.
    warning_ = text_of(metadata, "capture_warning");
    auto* task = new CaptureImageLoadTask(path, trace_id, generation);
    // The signals are sent from a pool thread, and the queued connection runs the slots on the
    // page's thread, where widgets and pixmaps may be used. Connecting has to come before start(),
    // or a fast answer could be lost.
    connect(task->signals_object(), &CaptureImageLoadSignals::loaded, this, &CapturePreviewWidget::on_loaded,
            Qt::QueuedConnection);
    connect(task->signals_object(), &CaptureImageLoadSignals::failed, this, &CapturePreviewWidget::on_failed,
            Qt::QueuedConnection);
    running_.insert(generation);
    QThreadPool::globalInstance()->start(task);
}

void CapturePreviewWidget::on_loaded(const QString& trace_id, int generation, const QImage& image) {
    // Done before the generation check: even an outdated decode has now ended, and it may have
    // been what kept a staged file from being deleted.
    running_.remove(generation);
    retry_deletions_logged();
    if (generation != generation_) return;
    if (image.isNull()) {
        // on_failed() repeats the two steps above, which does no harm: the generation is already
        // gone from running_.
        on_failed(trace_id, generation, QStringLiteral("图片解码结果为空"));
        return;
    }
    // Taken when the result reaches this thread, before the pixmap is built. The second time
    // follows once the label has its picture, so the difference covers building and scaling.
    const qint64 decoded_ms = QDateTime::currentMSecsSinceEpoch();
    pixmap_ = QPixmap::fromImage(image);
    status_->setText(warning_.isEmpty() ? QStringLiteral("网页采集待保存")
                                        : QStringLiteral("网页采集待保存 · ") + warning_);
    // Has to come after pixmap_ is set, since a null pixmap keeps all four save buttons off.
    apply_permissions();
    show_scaled();
    const qint64 visible_ms = QDateTime::currentMSecsSinceEpoch();
    emit preview_ready(trace_id, decoded_ms, visible_ms);
}

void CapturePreviewWidget::on_failed(const QString& trace_id, int generation, const QString& error) {
    running_.remove(generation);
    retry_deletions_logged();
    if (generation != generation_) return;
    status_->setText(QStringLiteral("网页图片载入失败"));
    info_->setText(error + QStringLiteral("\n未生成素材记录"));
    disable_saves();
    emit preview_failed(trace_id, error);
}

void CapturePreviewWidget::cancel_loading(const QString& staged_image_path) {
    // The decode is not stopped; raising the number only makes its answer count for nothing.
    ++generation_;
    if (!staged_image_path.isEmpty()) deferred_.insert(staged_image_path);
    const QString failure = retry_deletions();
    // A file that is merely still in use is no failure: it stays in deferred_ for the next try.
    // The message may concern a path from an earlier cancel.
    if (!failure.isEmpty()) throw CapturePreviewIoError(failure);
}

void CapturePreviewWidget::set_write_permissions(bool library, bool board, bool workflow) {
    library_writable_ = library;
    board_writable_ = board;
    workflow_writable_ = workflow;
    // Takes effect at once for a picture on show; otherwise the stored values are applied when the
    // next one arrives.
    apply_permissions();
}

void CapturePreviewWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    show_scaled();
}

void CapturePreviewWidget::clear_image() {
    pixmap_ = QPixmap();
    image_->clear();
}

void CapturePreviewWidget::apply_permissions() {
    const bool shown = !pixmap_.isNull();
    // Every way of saving needs the library. With library and workflow writable but not the board,
    // the plain, task and project buttons are on and the board button is off.
    save_button_->setEnabled(shown && library_writable_);
    save_board_button_->setEnabled(shown && library_writable_ && board_writable_);
    save_task_button_->setEnabled(shown && library_writable_ && workflow_writable_);
    save_project_button_->setEnabled(shown && library_writable_ && workflow_writable_);
}

void CapturePreviewWidget::disable_saves() {
    for (QToolButton* button : {save_button_, save_board_button_, save_task_button_, save_project_button_})
        button->setEnabled(false);
}

void CapturePreviewWidget::show_scaled() {
    if (pixmap_.isNull()) return;
    // Scales from the full pixmap each time, so repeated resizing loses no quality. A 2000 × 1000
    // picture in a 360 × 300 label becomes 360 × 180.
    image_->setPixmap(pixmap_.scaled(image_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QString CapturePreviewWidget::retry_deletions() {
    QString first_failure;
    // No step in the loop head: erase() already returns the next entry, and only the branch that
    // keeps an entry moves on by itself.
    for (auto it = deferred_.begin(); it != deferred_.end();) {
        const std::error_code error = remove_file(*it);
        if (!error) {
            it = deferred_.erase(it);
            continue;
        }
        if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
            error == std::errc::device_or_resource_busy) {
            // Still held (by its own decode, on some systems): try again after the next result.
            ++it;
            continue;
        }
        // Built before the erase, which makes the iterator's entry invalid. Other errors are not
        // retried: the path is dropped, and only the first message of a pass is returned.
        const QString message =
            QStringLiteral("无法删除暂存图片：%1（%2）").arg(*it, QString::fromLocal8Bit(error.message().c_str()));
        if (first_failure.isEmpty()) first_failure = message;
        it = deferred_.erase(it);
    }
    return first_failure;
}

void CapturePreviewWidget::retry_deletions_logged() {
    // For the result slots, which have no caller to catch an error, so the message goes to the
    // log; cancel_loading() throws it instead.
    const QString failure = retry_deletions();
    if (!failure.isEmpty()) logger().warning(failure);
}

}  // namespace qimu
