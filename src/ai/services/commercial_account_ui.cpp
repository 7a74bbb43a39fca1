/*
 * Shows the account state in a dialog and runs sign-in and sign-out on the global thread pool, so
 * the GUI thread never waits for them. A button click wraps a session call in a task; the task's
 * outcome comes back as a queued signal, which ends the busy state, sets the notice and re-reads
 * the session status. The map of running tasks is the one busy flag, so a second task or a
 * password recovery cannot begin until the first outcome has been handled. The session is shared
 * with the tasks and with the recovery dialog.
 */
#include "ai/services/commercial_account_ui.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

#include "ai/services/commercial_account_recovery_ui.h"
#include "ai/services/commercial_client/session.h"

namespace qimu {

namespace {

const QString FIRST_NOTICE = QStringLiteral("登录将在系统默认浏览器中完成；栖木桌面端不会读取账号密码。");
const QString BUSY_NOTICE = QStringLiteral("正在处理，请在系统浏览器中完成操作……");
const QString LOGIN_TASK = QStringLiteral("login");
const QString LOGOUT_TASK = QStringLiteral("logout");

}  // namespace

_Task::_Task(QString name, std::function<void()> operation)
    : name_(std::move(name)), operation_(std::move(operation)), signals_(new _Signals) {
    // Shared pointers own the task, so a pool handed this runnable directly must not delete it
    // too.
    setAutoDelete(false);
}

_Task::~_Task() { signals_->deleteLater(); }

// Each handler returns after its signal, and finished() sits outside the try, so it is reached
// only when the operation returned normally. Without its own handler, a cancelled login would end
// in one of the failure branches. The catch-all keeps other exceptions from escaping into the pool
// thread and replaces their details with a fixed text.
void _Task::run() {
    try {
        operation_();
    } catch (const CommercialLoginCancelledError&) {
        emit signals_->cancelled();
        return;
    } catch (const CommercialNetworkError& e) {
        emit signals_->failed(e.message());
        return;
    } catch (...) {
        emit signals_->failed(ACCOUNT_TASK_FAILED_MESSAGE);
        return;
    }
    emit signals_->finished(name_);
}

CommercialAccountDialog::CommercialAccountDialog(std::shared_ptr<CommercialSession> session, QWidget* parent)
    : QDialog(parent), session_(std::move(session)) {
    setWindowTitle(QStringLiteral("栖木账号"));
    setMinimumWidth(520);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("栖木账号"), this);
    heading->setStyleSheet(QStringLiteral("font-size:20px;font-weight:600"));
    layout->addWidget(heading);

    auto* form = new QFormLayout;
    account_label_ = new QLabel(this);
    credit_label_ = new QLabel(QStringLiteral("暂未开通"), this);
    form->addRow(QStringLiteral("账号"), account_label_);
    form->addRow(QStringLiteral("AI 算力"), credit_label_);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    login_button_ = new QPushButton(QStringLiteral("登录栖木"), this);
    forgot_button_ = new QPushButton(QStringLiteral("忘记密码？"), this);
    forgot_button_->setFlat(true);
    forgot_button_->setObjectName(QStringLiteral("forgotPassword"));
    logout_button_ = new QPushButton(QStringLiteral("退出登录"), this);
    cancel_login_button_ = new QPushButton(QStringLiteral("取消登录"), this);
    cancel_login_button_->setVisible(false);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then start
    // a sign-in or sign-out.
    for (QPushButton* button : {login_button_, forgot_button_, logout_button_, cancel_login_button_}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    layout->addLayout(buttons);

    notice_label_ = new QLabel(FIRST_NOTICE, this);
    notice_label_->setWordWrap(true);
    layout->addWidget(notice_label_);

    button_box_ = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The standard Close button has the reject role, so it leaves through reject() and from there
    // through done().
    connect(button_box_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(button_box_);

    // Both operations capture the session pointer by value and not the dialog, because the worker
    // may still be running after the dialog is destroyed.
    connect(login_button_, &QPushButton::clicked, this, [this] {
        // A successful sign-in also reads the credits, so the AI row is current at once.
        _start_task(LOGIN_TASK, [session = session_] {
            session->login();
            session->refresh_ai_status(true);
        });
    });
    connect(logout_button_, &QPushButton::clicked, this,
            [this] { _start_task(LOGOUT_TASK, [session = session_] { session->logout(); }); });
    connect(cancel_login_button_, &QPushButton::clicked, this, &CommercialAccountDialog::_cancel_login);
    connect(forgot_button_, &QPushButton::clicked, this, &CommercialAccountDialog::_open_recovery);
    _fill_texts();
}

CommercialAccountDialog::~CommercialAccountDialog() = default;

// A disabled AI account hides its balance, whatever the amount. The reserved part is shown beside
// the balance, not subtracted: balance 120 with 30 reserved gives "120（冻结 30）", and with 0
// reserved just "120".
QString CommercialAccountDialog::credit_text(const CommercialSessionStatus& status) {
    if (!status.ai_enabled) return QStringLiteral("暂未开通");
    QString text = QString::number(status.ai_balance);
    if (status.ai_reserved_balance != 0)
        text += QStringLiteral("（冻结 ") + QString::number(status.ai_reserved_balance) + QStringLiteral("）");
    return text;
}

QString CommercialAccountDialog::account_text(const CommercialSessionStatus& status) {
    if (!status.email.isEmpty()) return status.email;
    return status.signed_in ? QStringLiteral("已登录") : QStringLiteral("未登录");
}

// Call on the GUI thread; a call while busy is silently ignored. The task is registered and its
// signals are connected before the pool starts it, since a quick operation could otherwise emit
// with nobody listening.
void CommercialAccountDialog::_start_task(const QString& name, std::function<void()> operation) {
    if (busy()) return;
    _set_busy(true, name);
    auto task = std::make_shared<_Task>(name, std::move(operation));
    // The handlers capture this raw pointer, not the shared one: a connection holding the shared
    // pointer would keep alive the task that owns the signal object, and neither would be
    // released.
    _Task* key = task.get();
    running_.emplace(key, task);
    // Queued, with the dialog as context: an outcome that arrives after the dialog is gone is dropped.
    connect(task->outcome(), &_Signals::finished, this, [this, key](const QString&) {
        _finish_task(key);
        notice_label_->setText(QStringLiteral("账号状态已更新。"));
        _fill_texts();
    }, Qt::QueuedConnection);
    connect(task->outcome(), &_Signals::cancelled, this, [this, key] {
        _finish_task(key);
        notice_label_->setText(QStringLiteral("登录已取消，可以重新点击“登录栖木”。"));
        _fill_texts();
    }, Qt::QueuedConnection);
    connect(task->outcome(), &_Signals::failed, this, [this, key](const QString& message) {
        // The task is closed before the message box opens, because the box runs a nested event
        // loop during which the dialog would still count as busy.
        _finish_task(key);
        notice_label_->setText(QStringLiteral("操作未完成；本地资料未发生变化。"));
        QMessageBox::warning(this, QStringLiteral("栖木账号"), message);
        _fill_texts();
    }, Qt::QueuedConnection);
    // The pool's copy keeps the task (and its signal object) alive until it has emitted.
    QThreadPool::globalInstance()->start([task] { task->run(); });
}

// The pointer serves only as a map key and is not dereferenced. This must run before
// _fill_texts(), which reads busy() to decide whether recovery is available.
void CommercialAccountDialog::_finish_task(_Task* task) {
    running_.erase(task);
    if (!busy()) _set_busy(false);
}

// The cancel button appears during any task but is enabled only for a login; a logout shows it
// greyed out. Leaving the busy state does not touch the notice, so the outcome handler supplies
// the next text.
void CommercialAccountDialog::_set_busy(bool busy, const QString& name) {
    login_button_->setEnabled(!busy);
    forgot_button_->setEnabled(!busy);
    logout_button_->setEnabled(!busy);
    cancel_login_button_->setVisible(busy);
    cancel_login_button_->setEnabled(busy && name == LOGIN_TASK);
    if (busy) notice_label_->setText(BUSY_NOTICE);
}

void CommercialAccountDialog::_cancel_login() {
    // When the session reports false, the button and notice stay as they are. Otherwise the dialog
    // remains busy until the login task delivers its own outcome; only the button is disabled,
    // against a second click.
    if (!session_->cancel_login()) return;
    cancel_login_button_->setEnabled(false);
    notice_label_->setText(QStringLiteral("正在取消登录并关闭本机回调……"));
}

void CommercialAccountDialog::_open_recovery() {
    if (busy()) return;
    // exec() blocks here in a nested event loop, so the recovery dialog can live on the stack.
    // Leaving it without success changes nothing in this dialog.
    CredentialActivationDialog recovery(session_, this);
    if (recovery.exec() != QDialog::Accepted) return;
    const QString message = recovery.success_message();
    notice_label_->setText(message.isEmpty() ? RECOVERY_SUCCESS_MESSAGE : message);
    _fill_texts();
}

void CommercialAccountDialog::_fill_texts() {
    // One snapshot feeds all rows and buttons, so they cannot disagree with each other.
    const CommercialSessionStatus status = session_->status();
    account_label_->setText(account_text(status));
    credit_label_->setText(credit_text(status));
    login_button_->setVisible(!status.signed_in);
    forgot_button_->setVisible(!status.signed_in);
    forgot_button_->setEnabled(!status.signed_in && !busy());
    logout_button_->setVisible(status.signed_in);
}

// Escape and the Close button both arrive here through reject(), which makes this the common place
// to stop a login. The result of the cancel is ignored, as there may be no login to stop.
void CommercialAccountDialog::done(int result) {
    // The browser page of a pending sign-in would otherwise call back into a closed dialog's
    // listener. A sign-out in progress is left to finish on its own.
    session_->cancel_login();
    QDialog::done(result);
}

}  // namespace qimu
