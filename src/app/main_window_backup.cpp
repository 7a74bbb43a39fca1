// The backup service of the window and the automatic backup at start-up.
#include <thread>

#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include "app/main_window.h"
#include "backup/backup_packages.h"
#include "core/logging.h"
#include "library/config.h"

namespace qimu {

namespace {

Logger backup_logger() { return get_logger(QStringLiteral("qimu")); }

}  // namespace

// The start-up package is packed, hashed and verified on a worker so that the window stays
// responsive. Its snapshots were taken before, on the GUI thread, at one moment. Going away
// stops the worker and waits for it; the job then removes its staging folder and any partial
// archive.
class StartupBackupRun {
public:
    // Once the package is written, the worker records it in the settings and then applies
    // retention, which opens every package of the folder, by the rule in force when it decides;
    // a failure of either reaches `done` as `follow_up_error`. Going away stops retention before
    // the next package it would read.
    StartupBackupRun(std::shared_ptr<BackupJob> job, std::shared_ptr<BackupPackageService> service, QObject* context,
                     BackupProgress progress,
                     std::function<void(QString path, QString error, bool cancelled, QString follow_up_error)> done)
        : job_(std::move(job)) {
        // The window outlives the worker (this run is one of its members), and a queued call
        // to a window being destroyed is dropped.
        worker_ = std::thread([job = job_, service = std::move(service), context, progress = std::move(progress),
                               done = std::move(done)] {
            QString path, error, follow_up_error;
            bool cancelled = false;
            try {
                path = BackupPackageService::pack_backup(*job, progress);
            } catch (const BackupCancelledError&) {
                cancelled = true;
            } catch (const std::exception&) {
                error = error_message(std::current_exception());
            }
            // A package written is recorded even when the window is going: the schedule must know it.
            if (!path.isEmpty())
                follow_up_error = service->finish_automatic_backup(path, &job->cancelled).follow_up_error;
            QMetaObject::invokeMethod(
                context, [=] { done(path, error, cancelled, follow_up_error); }, Qt::QueuedConnection);
        });
    }
    ~StartupBackupRun() {
        job_->cancelled = true;
        wait();
    }
    StartupBackupRun(const StartupBackupRun&) = delete;
    StartupBackupRun& operator=(const StartupBackupRun&) = delete;

    void wait() {
        if (worker_.joinable()) worker_.join();
    }

private:
    std::shared_ptr<BackupJob> job_;
    std::thread worker_;
};

void QimuWindow::_create_backup_service() {
    QPointer<QimuWindow> self(this);
    // The dialog runs the service on a worker: its progress reaches the status bar as a queued call.
    QimuWindow* window = this;
    backup_service_ = std::make_shared<BackupPackageService>(
        data_root, APP_VERSION, QString(), [self, window](const QString& message, qint64, qint64) {
            if (QThread::currentThread() != window->thread()) {
                QMetaObject::invokeMethod(
                    window,
                    [self, message] {
                        if (self) self->_show_background_status(message, 0);
                    },
                    Qt::QueuedConnection);
            } else if (self) {
                self->_show_background_status(message, 0);
            }
        });
    // A backup or restore of the dialog waits for the start-up package being packed.
    backup_service_->set_background_wait([self] {
        if (self && self->startup_backup_run_) self->startup_backup_run_->wait();
    });
    _settle_previous_restore();
}

void QimuWindow::_run_startup_backup() {
    _guarded(QStringLiteral("startup_backup"), [this] {
        if (!backup_service_ || startup_backup_run_) return;
        auto fail = [this](const QString& error) {
            backup_logger().error(QStringLiteral("Automatic startup backup failed: %1").arg(error));
            _show_status(QStringLiteral("自动备份失败：") + error, 10000);
        };
        std::shared_ptr<BackupJob> job;
        try {
            if (!backup_service_->automatic_backup_due(QStringLiteral("startup"))) return;
            job = backup_service_->begin_backup(QStringLiteral("automatic-startup"));
        } catch (const std::exception&) {
            fail(error_message(std::current_exception()));
            return;
        }
        QimuWindow* self = this;
        auto progress = [self](const QString& message, qint64, qint64) {
            QMetaObject::invokeMethod(
                self, [self, message] { self->_show_background_status(message, 0); }, Qt::QueuedConnection);
        };
        auto done = [self, fail](const QString& path, const QString& error, bool cancelled,
                                 const QString& follow_up_error) {
            // A library replaced meanwhile is not the one packed: the worker recorded the package
            // in the settings of the library it packed before the swap began (the swap waits for
            // it), and a word about it now would name a backup of a library no longer shown.
            if (cancelled || self->closing() || self->overwrite_import_applied()) return;
            if (!error.isEmpty()) {
                fail(error);
                return;
            }
            const QString name = QFileInfo(path).fileName();
            if (follow_up_error.isEmpty()) {
                self->_show_background_status(QStringLiteral("自动备份完成：") + name, 7000);
            } else {
                self->_show_status(
                    QStringLiteral("自动备份完成：%1（备份设置或旧备份清理失败：%2）").arg(name, follow_up_error),
                    10000);
            }
        };
        startup_backup_run_ = std::make_shared<StartupBackupRun>(std::move(job), backup_service_, this, progress, done);
    });
}

}  // namespace qimu
