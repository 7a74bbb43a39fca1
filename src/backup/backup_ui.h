#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <QDialog>
#include <QMessageBox>
#include <QPair>
#include <QStringList>

#include "backup/backup_packages.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTreeWidget;

namespace qimu {

// The modal parts of the dialog; tests answer them instead of a user.
struct BackupDialogHooks {
    // A question box; the clicked button (NoButton when closed).
    std::function<QMessageBox::StandardButton(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                              const QString& text, QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button)>
        ask;
    // An information or critical box.
    std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)> show;
    // File choosers; an empty path when cancelled.
    std::function<QString(QWidget* parent, const QString& title, const QString& start, const QString& filter)>
        open_file;
    std::function<QString(QWidget* parent, const QString& title, const QString& start, const QString& filter)>
        save_file;
    // Opens a folder in the desktop's file browser; false when the desktop refused.
    std::function<bool(const QString& folder)> open_folder;
    // Called on the list worker before it reads the packages (tests hold it there); it must not
    // touch the dialog, which may be gone by the time the worker ends.
    std::function<void()> listing;
    // Called on the worker of a check with each of its progress messages (tests hold it there);
    // the same rule holds: the check may have been left behind.
    std::function<void(const QString& message)> checking;

    static BackupDialogHooks defaults();
};

// Complete-library packages: the automatic-backup schedule and retention, the list of packages,
// and backing up, verifying, restoring, deleting, exporting and importing them. Every action runs
// on a worker while the dialog shows its status with its controls disabled; only the quieting
// of the program before a restore runs on the GUI thread. A check of a package (a verification,
// or the plan of a restore before its confirmations) keeps "关闭" enabled: closing the dialog then,
// by "关闭", Escape or the window's close box, closes it at once and leaves the check behind,
// told to stop, on a service of its own; nothing it finds reaches the dialog any more.
class BackupRestoreDialog : public QDialog {
    Q_OBJECT
public:
    BackupRestoreDialog(BackupPackageService* service, std::function<void()> close_connections = {},
                        QWidget* parent = nullptr, BackupDialogHooks hooks = BackupDialogHooks::defaults());
    ~BackupRestoreDialog() override;

    // Reads the package list on a worker and fills the list when it is read (`list_refreshed`);
    // a refresh asked for while the folder is read is followed by another reading.
    void refresh();
    bool listing() const { return list_ticket_ != 0; }
    static QString _format_size(qint64 size);
    void set_hooks(BackupDialogHooks hooks) { hooks_ = std::move(hooks); }

    // Actions of the buttons.
    void _backup_now();
    void _verify_selected();
    void _restore_selected();
    void _import_package();
    void _export_package();
    void _delete_selected();
    void _open_backup_folder();
    void _restore_path(const QString& path);

    // Whether an action runs on the worker, or a check for this dialog.
    bool busy() const { return worker_.joinable() || check_ != nullptr; }
    QString selected_path() const;
    // The pre-restore package of a restore that succeeded in this dialog; empty otherwise.
    const QString& restored_pre_restore_path() const { return restored_pre_restore_path_; }
    // The lock of the data root's swaps after a restore whose rollback did not finish; null otherwise.
    std::shared_ptr<swap_journal::Hold> unfinished_swap_hold() const { return unfinished_swap_hold_; }

    QCheckBox* enabled_check = nullptr;
    QComboBox* frequency_combo = nullptr;
    QComboBox* retention_combo = nullptr;
    QSpinBox* retention_spin = nullptr;
    QTreeWidget* backup_list = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* backup_button = nullptr;
    QPushButton* restore_button = nullptr;
    QPushButton* open_folder_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* verify_button = nullptr;
    QPushButton* export_button = nullptr;
    QPushButton* import_button = nullptr;
    QPushButton* close_button = nullptr;

signals:
    // The list shows the packages of the backup folder as they were read.
    void list_refreshed();
    // After every action, successful or not.
    void action_finished();
    // When the work of an action has ended, before its outcome is shown or followed up.
    void work_ended();
    // After a successful restore, before the dialog tells the user and closes.
    void restore_completed(const QString& pre_restore_path);
    // A restore failed after `close_connections` had quieted the program and the previous
    // library is back in place: what it stopped may run again. Emitted before the failure is shown.
    void restore_failed_after_quieting();
    // A restore failed and could not put everything back (`previous_data` holds the rest): the
    // program must stay quiet and write nothing until it ends, keeping `unfinished_swap_hold()`.
    // Emitted instead of `restore_failed_after_quieting`, before the failure is shown.
    void restore_rollback_incomplete(const QString& previous_data);

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    // What the worker hands back: the part of an action that runs on the GUI thread afterwards.
    using Continuation = std::function<void()>;
    // A check running for this dialog; see `_check`.
    struct Check;
    using CheckWork = std::function<Continuation(const BackupPackageService& service, const std::atomic<bool>* stop)>;
    // Shows `label`, disables the controls and runs `work` on the worker; its continuation runs
    // on the GUI thread. A failure runs `on_failure` (when given) and shows "备份与恢复失败".
    void _run(const QString& label, std::function<Continuation()> work, Continuation on_failure = {});
    // As `_run` for a check, which only reads the package: it runs on a copy of the service, with
    // a stop flag of its own, on a thread nobody waits for, so that closing the dialog leaves it.
    void _check(const QString& label, CheckWork work);
    void _begin_action(const QString& label);
    // Leaves the running check behind, told to stop, and closes the dialog; false when no check runs.
    bool _leave_check();
    void _finish_run(const Continuation& continuation, const QString& error, const Continuation& on_failure);
    void _finish_check(const std::shared_ptr<Check>& check, Continuation continuation, const QString& error);
    void _end_action();
    void _set_controls_enabled(bool enabled);
    void _sync_buttons();
    void _request_list(bool fresh);
    void _fill_list(quint64 ticket, const QList<BackupSummary>& summaries);
    void _load_settings();
    void _retention_changed(int index);
    void _save_settings();
    void _confirm_restore(const QString& path, std::shared_ptr<RestorePlan> plan);

    BackupPackageService* service_;
    std::function<void()> close_connections_;
    BackupDialogHooks hooks_;
    std::thread worker_;
    // The check running for this dialog; null when none does or it was left behind.
    std::shared_ptr<Check> check_;
    // The list this dialog waits for (0: none). A dialog closed while its list is read does not
    // wait for the reading, which goes on for whoever else asks for the folder.
    quint64 list_ticket_ = 0;

    QString restored_pre_restore_path_;
    // Set once a restore left the data root half swapped: no further action may run here.
    std::shared_ptr<swap_journal::Hold> unfinished_swap_hold_;
    bool rollback_incomplete_ = false;
};

}  // namespace qimu
