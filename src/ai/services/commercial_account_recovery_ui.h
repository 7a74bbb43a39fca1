#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QDialog>
#include <QRunnable>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace qimu {

class CommercialSession;

inline const QString RECOVERY_TASK_FAILED_MESSAGE = QStringLiteral("账号恢复暂时无法完成，请稍后重试。");
inline const QString RECOVERY_SUCCESS_MESSAGE = QStringLiteral("密码修改成功，请重新登录。");

// After trimming: 3 to 320 characters, one "@" with text on both sides, no white space.
bool is_valid_recovery_email(const QString& email);
// "ab***@example.com": enough for the user to recognise the address, never the whole of it.
QString mask_recovery_email(const QString& email);

class _RecoverySignals : public QObject {
    Q_OBJECT
signals:
    void finished();
    void failed(const QString& message);
};

// One recovery call on the global pool. Emits exactly one signal of `outcome()`.
class _RecoveryTask : public QRunnable {
public:
    explicit _RecoveryTask(std::function<void()> operation);
    ~_RecoveryTask() override;
    void run() override;
    _RecoverySignals* outcome() const { return signals_; }

private:
    std::function<void()> operation_;
    _RecoverySignals* signals_;
};

// Two-step password recovery: an e-mail address, then the one-time code from the mail and a new
// password. The address is neither logged nor kept once the dialog closes.
class CredentialActivationDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int RESEND_SECONDS = 60;

    // `countdown_timer`, when given, drives the resend countdown in place of the dialog's own
    // (the dialog adopts it); tests fire it by hand.
    explicit CredentialActivationDialog(std::shared_ptr<CommercialSession> session, QWidget* parent = nullptr,
                                        QTimer* countdown_timer = nullptr);
    ~CredentialActivationDialog() override;

    const QString& success_message() const { return success_message_; }
    bool busy() const { return !running_.empty(); }
    int remaining_seconds() const { return remaining_; }
    QTimer* countdown_timer() const { return timer_; }
    QStackedWidget* pages() const { return pages_; }

    void accept() override;
    void reject() override;

signals:
    void credential_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _submit_request();
    void _resend();
    void _submit_confirmation();
    void _start_task(std::function<void()> operation, std::function<void()> on_success);
    void _set_busy(bool busy);
    void _start_countdown();
    void _tick();
    void _update_resend_button();
    QLabel* _showing_message_label() const;
    void _clear_sensitive_state();

    std::shared_ptr<CommercialSession> session_;
    std::map<_RecoveryTask*, std::shared_ptr<_RecoveryTask>> running_;
    QString success_message_;
    QString remembered_email_;
    int remaining_ = 0;
    QTimer* timer_ = nullptr;

    QStackedWidget* pages_ = nullptr;
    QLineEdit* email_edit_ = nullptr;
    QLabel* request_message_ = nullptr;
    QPushButton* send_button_ = nullptr;
    QPushButton* request_back_button_ = nullptr;
    QLabel* delivery_notice_ = nullptr;
    QLineEdit* code_edit_ = nullptr;
    QLineEdit* password_edit_ = nullptr;
    QLineEdit* confirm_edit_ = nullptr;
    QCheckBox* show_password_ = nullptr;
    QLabel* confirm_message_ = nullptr;
    QPushButton* confirm_button_ = nullptr;
    QPushButton* resend_button_ = nullptr;
    QPushButton* confirm_back_button_ = nullptr;
};

}  // namespace qimu
