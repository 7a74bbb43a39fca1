#pragma once

#include <functional>
#include <system_error>

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QRunnable>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/error.h"
#include "core/json.h"

class QLabel;
class QToolButton;

namespace qimu {

class CapturePreviewError : public Error {
public:
    explicit CapturePreviewError(QString message, ErrorKind kind = ErrorKind::General)
        : Error(std::move(message), kind) {}
};
using CapturePreviewIoError = KindError<CapturePreviewError, ErrorKind::Io>;

// Created on the GUI thread, so whatever a pool worker emits through it reaches the page queued.
class CaptureImageLoadSignals : public QObject {
    Q_OBJECT
signals:
    void loaded(const QString& trace_id, int generation, const QImage& image);
    void failed(const QString& trace_id, int generation, const QString& error);
};

// Decodes one staged capture image on a pool thread. It touches nothing but its own path and
// hands back an upright image that owns its pixels, already in the format a pixmap takes over
// without converting (see viewer_display_image).
class CaptureImageLoadTask : public QRunnable {
public:
    CaptureImageLoadTask(QString path, QString trace_id, int generation);
    ~CaptureImageLoadTask() override;
    void run() override;

    CaptureImageLoadSignals* signals_object() const { return signals_; }

private:
    QString path_;
    QString trace_id_;
    int generation_;
    CaptureImageLoadSignals* signals_;  // released with deleteLater once the task is done with it
};

// The page that shows a browser capture before it becomes an asset. It saves nothing: its buttons
// only emit, and the window stores the image. Drafts are the parsed capture-draft objects.
class CapturePreviewWidget : public QWidget {
    Q_OBJECT
public:
    explicit CapturePreviewWidget(QWidget* parent = nullptr);

    void set_loading(const Json& draft);
    void set_error(const Json& draft);
    void set_draft(const Json& draft);
    // Makes any running decode's result stale and deletes the staged image, now or once its
    // decode lets go of it. A deletion that fails for any reason but missing permission throws
    // CapturePreviewIoError (after every other queued path was tried).
    void cancel_loading(const QString& staged_image_path = {});
    void set_write_permissions(bool library, bool board, bool workflow);

    int load_generation() const { return generation_; }
    int running_decodes() const { return static_cast<int>(running_.size()); }
    QStringList deferred_deletions() const { return QStringList(deferred_.begin(), deferred_.end()); }
    const QPixmap& pixmap() const { return pixmap_; }
    QLabel* status_label() const { return status_; }
    QLabel* image_label() const { return image_; }
    QLabel* info_label() const { return info_; }
    QToolButton* cancel_button() const { return cancel_button_; }
    QToolButton* save_button() const { return save_button_; }
    QToolButton* save_board_button() const { return save_board_button_; }
    QToolButton* save_task_button() const { return save_task_button_; }
    QToolButton* save_project_button() const { return save_project_button_; }

    // Seam for the file system: deletes one staged file and reports why it could not. A file that
    // is already gone is no error. Windows refuses, with a permission error, to delete a file that
    // is still open; tests stand in for that here.
    std::function<std::error_code(const QString& path)> remove_file;

signals:
    void save_requested();
    void save_board_requested();
    void save_task_requested();
    void save_project_requested();
    void cancel_requested();
    void preview_ready(const QString& trace_id, qint64 decode_complete_ms, qint64 preview_visible_ms);
    void preview_failed(const QString& trace_id, const QString& error);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void on_loaded(const QString& trace_id, int generation, const QImage& image);
    void on_failed(const QString& trace_id, int generation, const QString& error);
    void clear_image();
    void apply_permissions();
    void disable_saves();
    void show_scaled();
    // Deletes what it can; returns the first failure that is not a matter of permission.
    QString retry_deletions();
    void retry_deletions_logged();

    QPixmap pixmap_;
    QString warning_;  // of the draft being decoded
    int generation_ = 0;
    QSet<int> running_;  // generations of the decodes still out; one decode per generation
    QSet<QString> deferred_;
    bool library_writable_ = true;
    bool board_writable_ = true;
    bool workflow_writable_ = true;

    QLabel* status_ = nullptr;
    QLabel* image_ = nullptr;
    QLabel* info_ = nullptr;
    QToolButton* cancel_button_ = nullptr;
    QToolButton* save_button_ = nullptr;
    QToolButton* save_board_button_ = nullptr;
    QToolButton* save_task_button_ = nullptr;
    QToolButton* save_project_button_ = nullptr;
};

}  // namespace qimu
