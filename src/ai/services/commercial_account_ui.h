#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QDialog>
#include <QRunnable>

class QDialogButtonBox;
class QLabel;
class QPushButton;

namespace qimu {

class CommercialSession;
struct CommercialSessionStatus;

inline const QString ACCOUNT_TASK_FAILED_MESSAGE = QStringLiteral("账号操作失败，请稍后重试。");

// The outcome of one account task, emitted on its worker thread and received queued.
class _Signals : public QObject {
    Q_OBJECT
signals:
    void finished(const QString& name);
    void failed(const QString& message);
    void cancelled();
};

// One call to the service on the global pool. Emits exactly one signal of `outcome()`.
class _Task : public QRunnable {
public:
    _Task(QString name, std::function<void()> operation);
    ~_Task() override;
    void run() override;
    const QString& name() const { return name_; }
    _Signals* outcome() const { return signals_; }

private:
    QString name_;
    std::function<void()> operation_;
    // Created on the GUI thread and released there (deleteLater), whichever thread drops the task.
    _Signals* signals_;
};

// Who is signed in, the AI credits, sign-in through the browser, sign-out and the way into
// password recovery. The password is never typed here.
class CommercialAccountDialog : public QDialog {
    Q_OBJECT

public:
    explicit CommercialAccountDialog(std::shared_ptr<CommercialSession> session, QWidget* parent = nullptr);
    ~CommercialAccountDialog() override;

    QLabel* account_label() const { return account_label_; }
    QLabel* credit_label() const { return credit_label_; }
    QLabel* notice_label() const { return notice_label_; }
    QPushButton* login_button() const { return login_button_; }
    QPushButton* forgot_button() const { return forgot_button_; }
    QPushButton* logout_button() const { return logout_button_; }
    QPushButton* cancel_login_button() const { return cancel_login_button_; }
    QDialogButtonBox* button_box() const { return button_box_; }
    bool busy() const { return !running_.empty(); }

    // The credit row's text for a status.
    static QString credit_text(const CommercialSessionStatus& status);
    static QString account_text(const CommercialSessionStatus& status);

    void done(int result) override;

private:
    void _start_task(const QString& name, std::function<void()> operation);
    void _finish_task(_Task* task);
    void _set_busy(bool busy, const QString& name = {});
    void _cancel_login();
    void _open_recovery();
    void _fill_texts();

    std::shared_ptr<CommercialSession> session_;
    std::map<_Task*, std::shared_ptr<_Task>> running_;
    QLabel* account_label_ = nullptr;
    QLabel* credit_label_ = nullptr;
    QLabel* notice_label_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QPushButton* forgot_button_ = nullptr;
    QPushButton* logout_button_ = nullptr;
    QPushButton* cancel_login_button_ = nullptr;
    QDialogButtonBox* button_box_ = nullptr;
};

}  // namespace qimu
