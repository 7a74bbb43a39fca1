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
// responsive; retention, which opens every package in the folder, follows it there. The
// snapshots were taken before, on the GUI thread, at one moment. Going away stops the worker
// and waits for it; the job then removes its staging folder and any partial archive.
class StartupBackupRun {
public:
    struct Outcome {
        QString path;
        QString error;
        QString retention_error;
        bool cancelled = false;
    };

    // `retention` is a service of its own, read and used by the worker alone: the window's
    // service and its settings stay the GUI thread's.
    StartupBackupRun(std::shared_ptr<BackupJob> job, std::unique_ptr<BackupPackageService> retention, QObject* context,
                     BackupProgress progress, std::function<void(const Outcome&)> done)
        : job_(std::move(job)) {
        // The window outlives the worker (this run is one of its members), and a queued call
        // to a window being destroyed is dropped.
        worker_ = std::thread([job = job_, retention = std::shared_ptr<BackupPackageService>(std::move(retention)),
                               context, progress = std::move(progress), done = std::move(done)] {
            Outcome outcome;
            try {
                outcome.path = BackupPackageService::pack_backup(*job, progress);
            } catch (const BackupCancelledError&) {
                outcome.cancelled = true;
            } catch (const std::exception&) {
                outcome.error = error_message(std::current_exception());
            }
            if (!outcome.path.isEmpty() && !job->cancelled) {
                // The package is written and verified; a failure here only keeps older ones.
                try {
                    retention->apply_retention();
                } catch (const std::exception& e) {
                    outcome.retention_error = error_message(std::current_exception());
                    backup_logger().exception(LogLevel::Error,
                                              QStringLiteral("Automatic backup written, retention failed"), e);
                }
            }
            QMetaObject::invokeMethod(
                context, [=] { done(outcome); }, Qt::QueuedConnection);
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
        auto done = [self, fail](const StartupBackupRun::Outcome& outcome) {
            if (outcome.cancelled || self->closing()) return;
            if (!outcome.error.isEmpty()) {
                fail(outcome.error);
                return;
            }
            QStringList follow_up_errors;
            try {
                self->backup_service_->record_automatic_backup();
            } catch (const std::exception& e) {
                follow_up_errors << error_message(std::current_exception());
                backup_logger().exception(LogLevel::Error, QStringLiteral("Automatic backup written, follow-up failed"),
                                          e);
            }
            if (!outcome.retention_error.isEmpty()) follow_up_errors << outcome.retention_error;
            const QString name = QFileInfo(outcome.path).fileName();
            if (follow_up_errors.isEmpty()) {
                self->_show_background_status(QStringLiteral("自动备份完成：") + name, 7000);
            } else {
                self->_show_status(QStringLiteral("自动备份完成：%1（备份设置或旧备份清理失败：%2）")
                                       .arg(name, follow_up_errors.join(QStringLiteral("；"))),
                                   10000);
            }
        };
        // Retention reads the rule as saved, with the window's clock.
        auto retention = std::make_unique<BackupPackageService>(
            backup_service_->data_root, backup_service_->app_version, backup_service_->backup_root);
        retention->now = backup_service_->now;
        startup_backup_run_ =
            std::make_shared<StartupBackupRun>(std::move(job), std::move(retention), this, progress, done);
    });
}

}  // namespace qimu
