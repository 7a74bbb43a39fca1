/*
 * Runs password recovery as a two-page dialog: the first page asks for an email and requests a
 * code, the second takes the code and a new password. Each session call goes through
 * _start_task(), which runs it on the global thread pool and brings the outcome back to the
 * dialog's thread as a queued signal. While a request is running the inputs are disabled and the
 * dialog refuses to close. Requesting a code also starts a countdown that limits resending.
 * Closing the dialog, by success or by going back, wipes the entered values first.
 */
#include "ai/services/commercial_account_recovery_ui.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "ai/services/commercial_client/session.h"

namespace qimu {

namespace {

const QString INVALID_EMAIL_MESSAGE = QStringLiteral("请输入有效的邮箱地址。");
const QString INVALID_CODE_MESSAGE = QStringLiteral("请输入邮件中的完整一次性验证码。");

// Shared setup for both password fields, so they start masked and have the same limit. QLineEdit
// cuts input beyond 1024 characters; the parent widget owns the returned field.
QLineEdit* secret_field(QWidget* parent, const QString& object_name, const QString& accessible_name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(object_name);
    edit->setAccessibleName(accessible_name);
    edit->setMaxLength(1024);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

QLabel* message_label(QWidget* parent, const QString& object_name) {
    auto* label = new QLabel(parent);
    label->setObjectName(object_name);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// A quick plausibility check, not full address syntax: 3 to 320 characters after trimming, exactly
// one '@', no whitespace inside, and something on both sides of the '@'. So "a@b" passes with '@'
// at index 1, while "ab@" fails because its '@' is the last character.
bool is_valid_recovery_email(const QString& email) {
    const QString text = email.trimmed();
    if (text.size() < 3 || text.size() > 320) return false;
    if (text.count(u'@') != 1) return false;
    for (const QChar c : text)
        if (c.isSpace()) return false;
    const qsizetype at = text.indexOf(u'@');
    return at > 0 && at < text.size() - 1;
}

// Keeps at most two characters of the local part and the whole domain: "abcd@host" becomes
// "ab***@host" and "a@b" becomes "a***@b". Text with no '@', or with nothing on one side of it, is
// hidden completely as "***".
QString mask_recovery_email(const QString& email) {
    const QString text = email.trimmed();
    const qsizetype at = text.indexOf(u'@');
    if (at <= 0 || at == text.size() - 1) return QStringLiteral("***");
    return text.left(std::min<qsizetype>(2, at)) + QStringLiteral("***@") + text.mid(at + 1);
}

// The signals object is created here, on the thread that calls _start_task(), and therefore
// belongs to that thread although run() emits from a pool thread.
_RecoveryTask::_RecoveryTask(std::function<void()> operation)
    : operation_(std::move(operation)), signals_(new _RecoverySignals) {
    // Ownership lies with the shared_ptr made in _start_task(); a pool that deleted the task as
    // well would free it twice.
    setAutoDelete(false);
}

// The last shared_ptr can be released on either the pool thread or the dialog's thread.
// deleteLater() leaves the deletion to the thread that owns the signals object, where a direct
// delete could hit it from the wrong one.
_RecoveryTask::~_RecoveryTask() { signals_->deleteLater(); }

// Emits exactly one outcome, finished or failed. No exception may leave this method, since one
// escaping into a pool thread would end the program. Network errors pass on their own message;
// anything else is reported with the general one.
void _RecoveryTask::run() {
    try {
        operation_();
    } catch (const CommercialNetworkError& e) {
        emit signals_->failed(e.message());
        return;
    } catch (...) {
        emit signals_->failed(RECOVERY_TASK_FAILED_MESSAGE);
        return;
    }
    emit signals_->finished();
}

CredentialActivationDialog::CredentialActivationDialog(std::shared_ptr<CommercialSession> session, QWidget* parent,
                                                       QTimer* countdown_timer)
    : QDialog(parent), session_(std::move(session)), timer_(countdown_timer ? countdown_timer : new QTimer(this)) {
    // A timer passed in by the caller is taken over: it becomes a child of the dialog and is
    // deleted with it. The interval of one second matches _tick(), which lowers the count by one
    // per timeout.
    timer_->setParent(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &CredentialActivationDialog::_tick);

    setWindowTitle(QStringLiteral("找回密码"));
    setMinimumWidth(500);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(windowTitle(), this);
    heading->setStyleSheet(QStringLiteral("font-size:20px;font-weight:600"));
    layout->addWidget(heading);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);

    // Request page.
    auto* request_page = new QWidget(pages_);
    auto* request_layout = new QVBoxLayout(request_page);
    auto* request_intro = new QLabel(QStringLiteral("我们会向该邮箱发送一次性验证码。"), request_page);
    request_intro->setWordWrap(true);
    request_layout->addWidget(request_intro);
    auto* request_form = new QFormLayout;
    email_edit_ = new QLineEdit(request_page);
    email_edit_->setObjectName(QStringLiteral("recoveryEmail"));
    email_edit_->setPlaceholderText(QStringLiteral("name@example.com"));
    // Same upper limit as in is_valid_recovery_email(), so the field cannot hold an address too
    // long for that check.
    email_edit_->setMaxLength(320);
    email_edit_->setAccessibleName(QStringLiteral("账号恢复邮箱"));
    request_form->addRow(QStringLiteral("邮箱"), email_edit_);
    request_layout->addLayout(request_form);
    request_message_ = message_label(request_page, QStringLiteral("recoveryRequestMessage"));
    request_layout->addWidget(request_message_);
    auto* request_buttons = new QHBoxLayout;
    send_button_ = new QPushButton(QStringLiteral("发送验证码"), request_page);
    send_button_->setObjectName(QStringLiteral("sendRecoveryCode"));
    send_button_->setDefault(true);
    request_back_button_ = new QPushButton(QStringLiteral("返回登录"), request_page);
    // Buttons in a QDialog are auto-default unless told otherwise, and would then react to Enter
    // when focused. Turning it off keeps Enter from going back to the login by accident.
    request_back_button_->setAutoDefault(false);
    request_buttons->addWidget(send_button_);
    request_buttons->addWidget(request_back_button_);
    request_buttons->addStretch();
    request_layout->addLayout(request_buttons);
    request_layout->addStretch();
    pages_->addWidget(request_page);

    // Confirmation page.
    auto* confirm_page = new QWidget(pages_);
    auto* confirm_layout = new QVBoxLayout(confirm_page);
    delivery_notice_ = new QLabel(confirm_page);
    delivery_notice_->setWordWrap(true);
    confirm_layout->addWidget(delivery_notice_);
    auto* confirm_form = new QFormLayout;
    code_edit_ = new QLineEdit(confirm_page);
    code_edit_->setObjectName(QStringLiteral("recoveryCode"));
    code_edit_->setPlaceholderText(QStringLiteral("粘贴邮件中的完整一次性验证码（请勿截断）"));
    code_edit_->setMaxLength(1024);
    code_edit_->setAccessibleName(QStringLiteral("一次性验证码"));
    password_edit_ = secret_field(confirm_page, QStringLiteral("recoveryNewPassword"), QStringLiteral("新密码"));
    confirm_edit_ = secret_field(confirm_page, QStringLiteral("recoveryConfirmPassword"), QStringLiteral("确认新密码"));
    confirm_form->addRow(QStringLiteral("验证码"), code_edit_);
    confirm_form->addRow(QStringLiteral("新密码"), password_edit_);
    confirm_form->addRow(QStringLiteral("确认新密码"), confirm_edit_);
    confirm_layout->addLayout(confirm_form);
    auto* rule = new QLabel(QStringLiteral("密码必须符合服务端安全规则，当前至少需要 12 个字符。"), confirm_page);
    rule->setWordWrap(true);
    confirm_layout->addWidget(rule);
    show_password_ = new QCheckBox(QStringLiteral("显示密码"), confirm_page);
    show_password_->setObjectName(QStringLiteral("showRecoveryPassword"));
    confirm_layout->addWidget(show_password_);
    confirm_message_ = message_label(confirm_page, QStringLiteral("recoveryConfirmMessage"));
    confirm_layout->addWidget(confirm_message_);
    auto* confirm_buttons = new QHBoxLayout;
    confirm_button_ = new QPushButton(QStringLiteral("确认修改密码"), confirm_page);
    confirm_button_->setObjectName(QStringLiteral("confirmRecovery"));
    resend_button_ = new QPushButton(QStringLiteral("重新发送验证码"), confirm_page);
    resend_button_->setObjectName(QStringLiteral("resendRecoveryCode"));
    confirm_back_button_ = new QPushButton(QStringLiteral("返回登录"), confirm_page);
    // None of these may take Enter by itself; _submit_request() makes the confirm button the
    // default once this page is shown.
    for (QPushButton* button : {confirm_button_, resend_button_, confirm_back_button_}) {
        button->setAutoDefault(false);
        confirm_buttons->addWidget(button);
    }
    confirm_buttons->addStretch();
    confirm_layout->addLayout(confirm_buttons);
    confirm_layout->addStretch();
    pages_->addWidget(confirm_page);

    connect(send_button_, &QPushButton::clicked, this, &CredentialActivationDialog::_submit_request);
    // The same key press can also travel on to the dialog's default button. The busy() check at
    // the start of each submit method keeps a second call from starting another request.
    connect(email_edit_, &QLineEdit::returnPressed, this, &CredentialActivationDialog::_submit_request);
    connect(confirm_button_, &QPushButton::clicked, this, &CredentialActivationDialog::_submit_confirmation);
    connect(code_edit_, &QLineEdit::returnPressed, this, &CredentialActivationDialog::_submit_confirmation);
    connect(confirm_edit_, &QLineEdit::returnPressed, this, &CredentialActivationDialog::_submit_confirmation);
    connect(resend_button_, &QPushButton::clicked, this, &CredentialActivationDialog::_resend);
    connect(request_back_button_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_back_button_, &QPushButton::clicked, this, &QDialog::reject);
    connect(show_password_, &QCheckBox::toggled, this, [this](bool plain) {
        const auto mode = plain ? QLineEdit::Normal : QLineEdit::Password;
        password_edit_->setEchoMode(mode);
        confirm_edit_->setEchoMode(mode);
    });

    // Enter in the new-password field must not reach the default button: the user is only half way.
    password_edit_->installEventFilter(this);

    setTabOrder(email_edit_, send_button_);
    setTabOrder(code_edit_, password_edit_);
    setTabOrder(password_edit_, confirm_edit_);
    setTabOrder(confirm_edit_, confirm_button_);
    pages_->setCurrentIndex(0);
    email_edit_->setFocus();
    // Sets the resend button's text and state from the countdown, so it has to come after that
    // button has been created.
    _update_resend_button();
}

CredentialActivationDialog::~CredentialActivationDialog() = default;

// Swallows Enter in the new-password field, for both the main key (Key_Return) and the keypad key
// (Key_Enter). Returning true stops the event before the field or the dialog sees it; everything
// else takes the normal route.
bool CredentialActivationDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == password_edit_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QDialog::eventFilter(watched, event);
}

void CredentialActivationDialog::_submit_request() {
    if (busy()) return;
    const QString email = email_edit_->text().trimmed();
    if (!is_valid_recovery_email(email)) {
        request_message_->setText(INVALID_EMAIL_MESSAGE);
        return;
    }
    request_message_->setText(QStringLiteral("正在发送，请稍候……"));
    // Kept for _resend(), because the success callback clears the email field. It is stored before
    // the outcome is known; after a failure the user is still on the first page and the next
    // submit overwrites it.
    remembered_email_ = email;
    // The operation runs on a pool thread, so it captures copies of the session pointer and the
    // email and never touches the dialog or its widgets. Only the second callback, which runs on
    // the dialog's thread, may do that.
    _start_task([session = session_, email] { session->request_password_reset(email); },
                [this, email] {
                    email_edit_->clear();
                    // The wording stays conditional because success here only means that
                    // request_password_reset() returned without throwing. The address is shown
                    // masked.
                    delivery_notice_->setText(
                        QStringLiteral("如果该邮箱可以用于账号恢复，我们已发送验证码，请检查邮箱。\n邮箱：") +
                        mask_recovery_email(email));
                    request_message_->clear();
                    confirm_message_->clear();
                    pages_->setCurrentIndex(1);
                    // The default role moves along with the page, so that Enter on the second page
                    // cannot trigger the hidden send button.
                    send_button_->setDefault(false);
                    confirm_button_->setDefault(true);
                    code_edit_->setFocus();
                    _start_countdown();
                });
}

// Sends the request again for the remembered address. The countdown restarts only on success, so
// after a failure the user can retry at once.
void CredentialActivationDialog::_resend() {
    if (busy() || remaining_ > 0 || remembered_email_.isEmpty()) return;
    confirm_message_->setText(QStringLiteral("正在重新发送，请稍候……"));
    _start_task([session = session_, email = remembered_email_] { session->request_password_reset(email); },
                [this] {
                    confirm_message_->setText(QStringLiteral("如该邮箱可用于账号恢复，新的验证码已发送。"));
                    _start_countdown();
                });
}

// Checks everything locally before starting a task: first the code, then that both passwords
// match, then that they are not empty. The last check is needed because two empty fields count as
// equal. Length is not tested here.
void CredentialActivationDialog::_submit_confirmation() {
    if (busy()) return;
    QString code;
    try {
        code = normalize_recovery_code(code_edit_->text());
    } catch (const CommercialNetworkError& e) {
        confirm_message_->setText(e.message().isEmpty() ? INVALID_CODE_MESSAGE : e.message());
        return;
    }
    const QString password = password_edit_->text();
    if (password != confirm_edit_->text()) {
        confirm_message_->setText(QStringLiteral("两次输入的密码不一致。"));
        return;
    }
    if (password.isEmpty()) {
        confirm_message_->setText(QStringLiteral("请输入新密码。"));
        return;
    }
    confirm_message_->setText(QStringLiteral("正在安全更新密码，请稍候……"));
    _start_task([session = session_, code, password] { session->confirm_password_reset(code, password); },
                [this] {
                    // Set before the signal and before accept(), so a listener or the caller can
                    // already read it; _clear_sensitive_state() leaves it alone.
                    success_message_ = RECOVERY_SUCCESS_MESSAGE;
                    emit credential_changed();
                    accept();
                });
}

// Runs operation on the pool and on_success on the dialog's thread. running_ holds one reference
// to the task until its outcome arrives and the pool's lambda holds another, so the task outlives
// run() even if the dialog is destroyed meanwhile. Both connections are made before the start, so
// no outcome can be missed.
void CredentialActivationDialog::_start_task(std::function<void()> operation, std::function<void()> on_success) {
    if (busy()) return;
    auto task = std::make_shared<_RecoveryTask>(std::move(operation));
    _RecoveryTask* key = task.get();
    running_.emplace(key, task);
    _set_busy(true);
    // Queued, with the dialog as context: an outcome that arrives after the dialog is gone is dropped.
    connect(task->outcome(), &_RecoverySignals::finished, this, [this, key, on_success] {
        // The order matters. The task is removed and the widgets are enabled before the callback,
        // because accept() does nothing while busy() is true and a disabled code field could not
        // take the focus.
        running_.erase(key);
        _set_busy(false);
        on_success();
    }, Qt::QueuedConnection);
    connect(task->outcome(), &_RecoverySignals::failed, this, [this, key](const QString& message) {
        running_.erase(key);
        _set_busy(false);
        // The label is looked up when the failure arrives, so the message appears on the page the
        // user is looking at.
        _showing_message_label()->setText(message.isEmpty() ? RECOVERY_TASK_FAILED_MESSAGE : message);
    }, Qt::QueuedConnection);
    QThreadPool::globalInstance()->start([task] { task->run(); });
}

void CredentialActivationDialog::_set_busy(bool busy) {
    // The element type is spelled out because a braced list of different widget pointer types
    // cannot be deduced. The resend button is left out on purpose: its state also depends on the
    // countdown and is set below.
    for (QWidget* widget : std::initializer_list<QWidget*>{email_edit_, code_edit_, password_edit_, confirm_edit_,
                                                           show_password_, send_button_, confirm_button_,
                                                           request_back_button_, confirm_back_button_})
        widget->setEnabled(!busy);
    _update_resend_button();
}

// Updates the button before the first tick, so the full number of seconds shows at once. Starting
// a running timer restarts its interval.
void CredentialActivationDialog::_start_countdown() {
    remaining_ = RESEND_SECONDS;
    _update_resend_button();
    timer_->start();
}

// With 2 seconds left, one tick shows 1 and the next reaches 0, which enables the button and stops
// the timer. The lower bound keeps a stray tick from going negative.
void CredentialActivationDialog::_tick() {
    remaining_ = std::max(0, remaining_ - 1);
    _update_resend_button();
    if (remaining_ == 0) timer_->stop();
}

// Single place that decides the resend button's state: the countdown blocks it first, then a
// running request. Call it after changing either one.
void CredentialActivationDialog::_update_resend_button() {
    if (remaining_ > 0) {
        resend_button_->setText(QString::number(remaining_) + QStringLiteral(" 秒后可重新发送"));
        resend_button_->setEnabled(false);
    } else {
        resend_button_->setText(QStringLiteral("重新发送验证码"));
        resend_button_->setEnabled(!busy());
    }
}

QLabel* CredentialActivationDialog::_showing_message_label() const {
    return pages_->currentIndex() == 0 ? request_message_ : confirm_message_;
}

// Must run before the dialog closes, because closing a QDialog only hides it and the fields would
// keep their text as long as the object lives.
void CredentialActivationDialog::_clear_sensitive_state() {
    timer_->stop();
    remembered_email_.clear();
    email_edit_->clear();
    code_edit_->clear();
    password_edit_->clear();
    confirm_edit_->clear();
}

// Does nothing during a request, so the success callback depends on _start_task() having removed
// the task first.
void CredentialActivationDialog::accept() {
    if (busy()) return;
    _clear_sensitive_state();
    QDialog::accept();
}

// Escape and the window's close button also end up here, so refusing while busy keeps the dialog
// open until the outcome arrives and tells the user why.
void CredentialActivationDialog::reject() {
    if (busy()) {
        _showing_message_label()->setText(QStringLiteral("请等待当前请求完成后再返回。"));
        return;
    }
    _clear_sensitive_state();
    QDialog::reject();
}

}  // namespace qimu
