/*
 * Drives the account and password-recovery dialogs by clicks and keys, with a scripted session in
 * place of the real service. The dialogs run session calls on the global thread pool; a Gate holds
 * such a call so that a test can look at the busy state, then lets it go, and the outcome returns
 * to the GUI thread through the event loop. That is why results are awaited with QTRY macros,
 * while effects of the click itself are compared at once. A gate has to be closed before the
 * action whose call it should hold.
 */
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <set>

#include "ai/services/commercial_account_recovery_ui.h"
#include "ai/services/commercial_account_ui.h"
#include "ai/services/commercial_client/secure_store.h"
#include "ai/services/commercial_client/session.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Holds a call until the test lets it go.
class Gate {
public:
    // Registers the gate by address so that open_all() can find it even when the test that made it
    // has already returned.
    Gate() {
        std::lock_guard lock(registry_mutex());
        registry().insert(this);
    }
    // Leaving the registry under its lock means open_all() cannot be using this gate while its
    // members are destroyed.
    ~Gate() {
        std::lock_guard lock(registry_mutex());
        registry().erase(this);
    }
    // The registry knows gates by address, so each one stays where it was built.
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Lets every held call go: a test that failed before opening its gate would otherwise leave a
    // task that the thread pool waits for at exit, and the run would end at its time-out instead
    // of with the failure.
    static void open_all() {
        // Held during the whole loop, so no gate can vanish midway. The order is registry lock
        // first, then a gate's own; the other methods take just one of the two, so they cannot
        // deadlock with this.
        std::lock_guard lock(registry_mutex());
        for (Gate* gate : registry()) gate->open();
    }

    // Affects calls that arrive from now on; one that has already passed is not stopped.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            // The flag changes under the mutex so that a thread between testing it and going to
            // sleep cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        // Returns at once if the gate is open, and the condition is tested again after each
        // wake-up. Passing does not shut the gate: later calls go through until close().
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    static std::mutex& registry_mutex() {
        // A local static is built on first use, so a gate can register itself whenever it is
        // created.
        static std::mutex mutex;
        return mutex;
    }
    static std::set<Gate*>& registry() {
        static std::set<Gate*> gates;
        return gates;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Open from the start, so tests that do not care about the busy state need not touch the gate.
    bool open_ = true;
};

// The account as the dialogs see it, with every call scripted and counted.
class ScriptedSession : public CommercialSession {
public:
    // The base class needs a valid configuration, and the test environment accepts plain http on
    // loopback. The in-memory store keeps the user's keyring out of it.
    ScriptedSession()
        : CommercialSession(CommercialClientConfig(QStringLiteral("test"), QStringLiteral("http://127.0.0.1:9")),
                            std::make_shared<MemorySecureCredentialStore>(), QStringLiteral("1.9.0")) {}

    CommercialSessionStatus status() const override {
        // Counted so that a test can show that nothing reads the status any more once the dialog
        // is deleted.
        ++status_reads;
        std::lock_guard lock(mutex_);
        return status_;
    }
    void set_status(const CommercialSessionStatus& status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }

    void login() override {
        ++login_calls;
        // Set before the gate, so a test that sees it true knows that cancel_login() will take
        // effect.
        login_pending = true;
        gate.pass();
        login_pending = false;
        // exchange() consumes the request, so the next sign-in is not cancelled by an old one. A
        // cancel wins over a scripted failure because it is looked at first.
        if (cancel_requested.exchange(false)) throw CommercialLoginCancelledError(QStringLiteral("登录已取消。"));
        if (failure) failure();
        set_status({.signed_in = true, .email = email});
    }
    bool cancel_login() override {
        ++cancel_calls;
        // Without a sign-in under way there is nothing to cancel; the call is still counted.
        if (!login_pending) return false;
        // Must come before the gate opens, or the waiting login() could wake, find no request and
        // sign in.
        cancel_requested = true;
        gate.open();
        return true;
    }
    void logout() override {
        ++logout_calls;
        gate.pass();
        if (failure) failure();
        // A default status stands for the signed-out account. A scripted failure throws before
        // this and leaves the status as it was.
        set_status({});
    }
    std::optional<AIWalletStatus> refresh_ai_status(bool suppress_errors) override {
        // Counts just the refreshes that ask for errors to be suppressed; the status itself is not
        // changed.
        suppressed_refreshes += suppress_errors ? 1 : 0;
        return std::nullopt;
    }
    void request_password_reset(const QString& address) override {
        {
            // Recorded before the gate, so the request is visible while it is held. The inner
            // block frees the mutex first: waiting with it locked would block status() on the GUI
            // thread.
            std::lock_guard lock(mutex_);
            requested << address;
        }
        gate.pass();
        if (failure) failure();
    }
    void confirm_password_reset(const QString& code, const QString& password) override {
        {
            std::lock_guard lock(mutex_);
            // Code and password are joined with a bar, so one comparison covers both exactly as
            // the dialog passed them on.
            confirmed << code + QStringLiteral("|") + password;
        }
        gate.pass();
        if (failure) failure();
        // An accepted new password signs the account out, and the account dialog must show that
        // afterwards.
        set_status({});
    }
    QStringList requests() const {
        // Returns a copy made under the lock, because a pool thread may be appending at the same
        // time.
        std::lock_guard lock(mutex_);
        return requested;
    }
    QStringList confirmations() const {
        std::lock_guard lock(mutex_);
        return confirmed;
    }

    Gate gate;
    QString email = QStringLiteral("lin@example.com");
    // Called on the pool thread without a lock, like the reading of email above, so set both while
    // no call is running.
    std::function<void()> failure;
    mutable std::atomic<int> status_reads{0};
    std::atomic<int> login_calls{0}, cancel_calls{0}, logout_calls{0}, suppressed_refreshes{0};
    std::atomic<bool> login_pending{false}, cancel_requested{false};

private:
    // Guards the status and the two lists below, which are shared between the GUI thread and the
    // pool. The counters and flags above are atomic and need no lock.
    mutable std::mutex mutex_;
    CommercialSessionStatus status_;
    QStringList requested, confirmed;
};

// Records and dismisses every message box that opens.
class BoxCatcher : public QObject {
public:
    // Create it before the action that may open a box: the box runs its own event loop, in which
    // this timer keeps firing, so it can be closed while the code that opened it still waits.
    BoxCatcher() {
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] {
            // The cast skips other modal windows, such as the recovery dialog.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->windowTitle() + QStringLiteral("|") + box->text();
                // Ends the box's event loop, which lets the dialog carry on after showing it.
                box->done(0);
            }
        });
        timer_.start();
    }
    QStringList texts;

private:
    QTimer timer_;
};

// The dialog takes 64 characters as a complete code; confirmation_checks shows that 63 are
// refused.
const QString VALID_CODE = QString(64, u'K');

// Looks a widget up by object name. The callers use the result without testing for null, so the
// names set in the dialogs and the strings used here must be changed together.
template <class T>
T* child(QWidget* parent, const char* name) {
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// Sends a recovery code to a valid address and waits for the confirmation page.
bool reach_confirmation_page(CredentialActivationDialog* dialog) {
    auto* email = child<QLineEdit>(dialog, "recoveryEmail");
    email->setText(QStringLiteral("lin@example.com"));
    QTest::keyClick(email, Qt::Key_Return);
    // Page 1 is the confirmation page. The gate must be open, or this gives up after five seconds
    // and returns false, which the caller turns into a test failure.
    return QTest::qWaitFor([dialog] { return dialog->pages()->currentIndex() == 1; }, 5000);
}

// Fires the dialog's countdown once, as its timer would after a second.
void tick(QTimer* timer) {
    // The event is delivered directly, so a minute of countdown passes without waiting. The timer
    // must be running, as a stopped one has no valid id.
    QTimerEvent event(timer->timerId());
    QCoreApplication::sendEvent(timer, &event);
}

}  // namespace

class TestCommercialDialogs : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row, failed ones included. Gates
    // open before the wait, since a held task would otherwise use up the whole five seconds.
    void cleanup() {
        Gate::open_all();
        QThreadPool::globalInstance()->waitForDone(5000);
    }

    void sign_in_busy_and_cancel() {
        auto session = std::make_shared<ScriptedSession>();
        // Closed before the click, so the sign-in stays in progress while the buttons are
        // examined.
        session->gate.close();
        CommercialAccountDialog dialog(session);
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("栖木账号"));
        QCOMPARE(dialog.account_label()->text(), QStringLiteral("未登录"));
        QCOMPARE(dialog.credit_label()->text(), QStringLiteral("暂未开通"));
        QVERIFY(dialog.cancel_login_button()->isHidden());
        QVERIFY(dialog.logout_button()->isHidden());

        QTest::mouseClick(dialog.login_button(), Qt::LeftButton);
        // A second click during the sign-in must not start another; the call count is checked here
        // and again at the end.
        QTest::mouseClick(dialog.login_button(), Qt::LeftButton);
        QTRY_COMPARE(session->login_calls.load(), 1);
        QVERIFY(!dialog.login_button()->isEnabled());
        QVERIFY(!dialog.forgot_button()->isEnabled());
        QVERIFY(!dialog.logout_button()->isEnabled());
        QVERIFY(dialog.cancel_login_button()->isVisible());
        QVERIFY(dialog.cancel_login_button()->isEnabled());
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("正在处理，请在系统浏览器中完成操作……"));

        // login() counts the call before it marks itself pending. Cancelling in between would
        // return false and leave the sign-in held.
        QTRY_VERIFY(session->login_pending.load());
        // The outcome comes queued: until the GUI thread takes it, the cancel is shown under way.
        QMetaObject::invokeMethod(dialog.cancel_login_button(), "click");
        QCOMPARE(session->cancel_calls.load(), 1);
        QVERIFY(!dialog.cancel_login_button()->isEnabled());
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("正在取消登录并关闭本机回调……"));
        // Waiting runs the event loop, which is what finally delivers the queued outcome to the
        // dialog.
        QTRY_VERIFY(!dialog.busy());
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("登录已取消，可以重新点击“登录栖木”。"));
        QVERIFY(dialog.cancel_login_button()->isHidden());
        QVERIFY(dialog.login_button()->isEnabled());
        QVERIFY(dialog.forgot_button()->isEnabled());
        QCOMPARE(session->login_calls.load(), 1);
    }

    void successful_sign_in_then_sign_out() {
        auto session = std::make_shared<ScriptedSession>();
        CommercialAccountDialog dialog(session);
        dialog.show();
        QTest::mouseClick(dialog.login_button(), Qt::LeftButton);
        QTRY_VERIFY(!dialog.busy());
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("账号状态已更新。"));
        QCOMPARE(dialog.account_label()->text(), QStringLiteral("lin@example.com"));
        // A successful sign-in is followed by exactly one AI status refresh, with errors
        // suppressed.
        QCOMPARE(session->suppressed_refreshes.load(), 1);
        QVERIFY(dialog.login_button()->isHidden());
        QVERIFY(dialog.forgot_button()->isHidden());
        QVERIFY(dialog.logout_button()->isVisible());

        // The sign-in needed no pause, but the sign-out is held so that the cancel button can be
        // looked at halfway.
        session->gate.close();
        QTest::mouseClick(dialog.logout_button(), Qt::LeftButton);
        QTRY_COMPARE(session->logout_calls.load(), 1);
        // Only a sign-in can be cancelled.
        QVERIFY(dialog.cancel_login_button()->isVisible());
        QVERIFY(!dialog.cancel_login_button()->isEnabled());
        session->gate.open();
        QTRY_VERIFY(!dialog.busy());
        QCOMPARE(dialog.account_label()->text(), QStringLiteral("未登录"));
        QVERIFY(dialog.login_button()->isVisible());
        QVERIFY(dialog.logout_button()->isHidden());
    }

    void failures_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("shown");
        // A service error carries text meant for the user and is shown word for word. The other
        // two kinds give a general message, so "Secret Service unreachable" and "boom" do not
        // appear.
        QTest::newRow("service") << 0 << QStringLiteral("无法连接商业服务，请检查网络后重试。");
        QTest::newRow("secure store") << 1 << QStringLiteral("账号操作失败，请稍后重试。");
        QTest::newRow("anything else") << 2 << QStringLiteral("账号操作失败，请稍后重试。");
    }
    void failures() {
        QFETCH(int, kind);
        QFETCH(QString, shown);
        auto session = std::make_shared<ScriptedSession>();
        // Takes the kind by value, because the function runs later on a pool thread.
        session->failure = [kind] {
            if (kind == 0) throw CommercialNetworkError(QStringLiteral("无法连接商业服务，请检查网络后重试。"));
            if (kind == 1) throw SecureStoreUnavailableError(QStringLiteral("Secret Service unreachable"));
            throw std::runtime_error("boom");
        };
        CommercialAccountDialog dialog(session);
        dialog.show();
        // Started before the click, so that it is already polling when the error box opens.
        BoxCatcher boxes;
        QTest::mouseClick(dialog.login_button(), Qt::LeftButton);
        QTRY_COMPARE(boxes.texts, QStringList{QStringLiteral("栖木账号|") + shown});
        // The box has been recorded and dismissed by now, but the dialog finishes its own handling
        // only after the box returns.
        QTRY_VERIFY(!dialog.busy());
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("操作未完成；本地资料未发生变化。"));
        QCOMPARE(dialog.account_label()->text(), QStringLiteral("未登录"));
        QVERIFY(dialog.login_button()->isEnabled());
    }

    void closing_during_a_sign_in_cancels_it() {
        auto session = std::make_shared<ScriptedSession>();
        session->gate.close();
        auto* dialog = new CommercialAccountDialog(session);
        dialog->show();
        QTest::mouseClick(dialog->login_button(), Qt::LeftButton);
        QTRY_VERIFY(session->login_pending.load());
        // Escape hides the dialog at once and cancels the sign-in once, although the task is still
        // running.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(session->cancel_calls.load(), 1);
        // Nobody opens the gate by hand here: cancel_login() does it, and login() then ends by
        // throwing the cancellation.
        QTRY_VERIFY(!session->login_pending.load());
        delete dialog;
    }

    // The window may drop the dialog while its task still runs: the late outcome reaches nothing.
    void outcome_after_the_dialog_is_gone() {
        auto session = std::make_shared<ScriptedSession>();
        // Signed in from the start, so the dialog offers the sign-out that this test leaves
        // unfinished.
        session->set_status({.signed_in = true, .email = QStringLiteral("lin@example.com")});
        session->gate.close();
        auto* dialog = new CommercialAccountDialog(session);
        BoxCatcher boxes;
        session->failure = [] { throw CommercialNetworkError(QStringLiteral("late")); };
        // This dialog is never shown, so the click is invoked on the button instead of sent as a
        // mouse event.
        QMetaObject::invokeMethod(dialog->logout_button(), "click");
        // The pool thread must be inside logout() before the dialog goes, otherwise the test would
        // not cover a late outcome.
        QTRY_COMPARE(session->logout_calls.load(), 1);
        delete dialog;
        const int reads = session->status_reads.load();
        session->gate.open();
        // First the task finishes and posts its outcome, then the events are drained. The other
        // way round, an outcome posted late could slip past the checks.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
        QVERIFY(test::drain_events());
        // An unchanged count shows that the late outcome did not make anything read the account
        // again.
        QCOMPARE(session->status_reads.load(), reads);
        QVERIFY(boxes.texts.isEmpty());
        // The session is kept by the task for as long as it runs, then released.
        QCOMPARE(session.use_count(), 1);
    }

    void credit_row_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("balance");
        QTest::addColumn<qint64>("reserved");
        QTest::addColumn<QString>("text");
        QTest::newRow("reserved") << true << qint64(500) << qint64(20) << QStringLiteral("500（冻结 20）");
        QTest::newRow("nothing reserved") << true << qint64(500) << qint64(0) << QStringLiteral("500");
        // Has the same amounts as the first row, so it is the flag that hides the balance.
        QTest::newRow("not enabled") << false << qint64(500) << qint64(20) << QStringLiteral("暂未开通");
    }
    void credit_row() {
        QFETCH(bool, enabled);
        QFETCH(qint64, balance);
        QFETCH(qint64, reserved);
        QFETCH(QString, text);
        auto session = std::make_shared<ScriptedSession>();
        session->set_status({.signed_in = true, .ai_enabled = enabled, .ai_balance = balance,
                             .ai_reserved_balance = reserved});
        // The status is set first because the labels are read straight after construction, without
        // showing the dialog.
        CommercialAccountDialog dialog(session);
        QCOMPARE(dialog.credit_label()->text(), text);
        // No address is set in this status, so the row falls back to a plain "signed in" text.
        QCOMPARE(dialog.account_label()->text(), QStringLiteral("已登录"));
    }

    void address_check_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("no @") << QStringLiteral("lin.example.com") << false;
        QTest::newRow("two @") << QStringLiteral("lin@ex@ample.com") << false;
        QTest::newRow("blank inside") << QStringLiteral("lin @example.com") << false;
        QTest::newRow("two characters") << QStringLiteral("a@") << false;
        QTest::newRow("nothing before @") << QStringLiteral("@example.com") << false;
        QTest::newRow("nothing after @") << QStringLiteral("lin@") << false;
        QTest::newRow("blank") << QStringLiteral("   ") << false;
        QTest::newRow("shortest") << QStringLiteral("a@b") << true;
        QTest::newRow("padded") << QStringLiteral("  lin@example.com ") << true;
        // 315 characters plus the six of "@b.com" make 321, one over the limit of 320.
        QTest::newRow("too long") << QString(315, u'a') + QStringLiteral("@b.com") << false;
    }
    void address_check() {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_recovery_email(address), valid);
        auto session = std::make_shared<ScriptedSession>();
        CredentialActivationDialog dialog(session);
        dialog.show();
        auto* edit = child<QLineEdit>(&dialog, "recoveryEmail");
        // The field itself stops at 320 characters; the check covers a value set from elsewhere.
        edit->setMaxLength(400);
        edit->setText(address);
        QTest::keyClick(edit, Qt::Key_Return);
        if (valid) {
            // What is sent is the trimmed address, not the text of the field. The call runs on the
            // pool, hence the wait.
            QTRY_COMPARE(session->requests(), QStringList{address.trimmed()});
        } else {
            // A refusal happens within the key press, so the message can be compared at once.
            QCOMPARE(child<QLabel>(&dialog, "recoveryRequestMessage")->text(), QStringLiteral("请输入有效的邮箱地址。"));
            QVERIFY(!dialog.busy());
            QVERIFY(session->requests().isEmpty());
        }
    }

    void masking_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("masked");
        // Two characters of the local part stay readable, or one if there is no more: "lin"
        // becomes "li***" and "l" becomes "l***".
        QTest::newRow("one character") << QStringLiteral("l@example.com") << QStringLiteral("l***@example.com");
        QTest::newRow("longer") << QStringLiteral(" lin@example.com ") << QStringLiteral("li***@example.com");
        // The split is at the first @, so everything behind it counts as the domain.
        QTest::newRow("two @") << QStringLiteral("lin@a@b") << QStringLiteral("li***@a@b");
        // If either side of the @ is missing, nothing of the input is shown.
        QTest::newRow("no @") << QStringLiteral("linexample") << QStringLiteral("***");
        QTest::newRow("empty local part") << QStringLiteral("@example.com") << QStringLiteral("***");
        QTest::newRow("empty domain") << QStringLiteral("lin@") << QStringLiteral("***");
    }
    void masking() {
        QFETCH(QString, address);
        QFETCH(QString, masked);
        QCOMPARE(mask_recovery_email(address), masked);
    }

    void request_then_countdown() {
        auto session = std::make_shared<ScriptedSession>();
        // The test supplies the timer, so it can be inspected and driven with tick().
        auto* timer = new QTimer;
        CredentialActivationDialog dialog(session, nullptr, timer);
        dialog.show();
        auto* edit = child<QLineEdit>(&dialog, "recoveryEmail");
        auto* resend = child<QPushButton>(&dialog, "resendRecoveryCode");
        edit->setText(QStringLiteral("lin@example.com"));
        QTest::mouseClick(child<QPushButton>(&dialog, "sendRecoveryCode"), Qt::LeftButton);
        QTRY_COMPARE(dialog.pages()->currentIndex(), 1);
        QVERIFY(edit->text().isEmpty());
        // The default button moves with the page, so Enter acts on the page in view.
        QVERIFY(child<QPushButton>(&dialog, "confirmRecovery")->isDefault());
        QVERIFY(!child<QPushButton>(&dialog, "sendRecoveryCode")->isDefault());
        // The label is searched for by its text among all labels of the page. It must show the
        // masked address, never the full one.
        const auto labels = dialog.pages()->widget(1)->findChildren<QLabel*>();
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel* label) {
            return label->text() ==
                   QStringLiteral("如果该邮箱可以用于账号恢复，我们已发送验证码，请检查邮箱。\n邮箱：li***@example.com");
        }));

        QCOMPARE(timer->interval(), 1000);
        QVERIFY(timer->isActive());
        // Each pass checks the text and then takes off one second, from the full count down to 1.
        // The tick of the last pass reaches zero and enables the button.
        for (int left = CredentialActivationDialog::RESEND_SECONDS; left > 0; --left) {
            QCOMPARE(resend->text(), QString::number(left) + QStringLiteral(" 秒后可重新发送"));
            QVERIFY(!resend->isEnabled());
            // Clicking a disabled button does nothing, and the single request counted after the
            // loop confirms it.
            QMetaObject::invokeMethod(resend, "click");
            tick(timer);
        }
        QCOMPARE(session->requests().size(), 1);
        QCOMPARE(resend->text(), QStringLiteral("重新发送验证码"));
        QVERIFY(resend->isEnabled());
        QVERIFY(!timer->isActive());

        QTest::mouseClick(resend, Qt::LeftButton);
        // The email field was emptied earlier, so the resend has to use the address the dialog
        // kept.
        QTRY_COMPARE(session->requests(),
                     (QStringList{QStringLiteral("lin@example.com"), QStringLiteral("lin@example.com")}));
        QTRY_COMPARE(child<QLabel>(&dialog, "recoveryConfirmMessage")->text(),
                     QStringLiteral("如该邮箱可用于账号恢复，新的验证码已发送。"));
        // Resending starts the countdown again from the full minute.
        QCOMPARE(resend->text(), QStringLiteral("60 秒后可重新发送"));
    }

    void confirmation_checks_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<QString>("message");
        // Breaks two rules at once to fix the order: the code is checked before the passwords are
        // compared.
        QTest::newRow("short code before unequal passwords")
            << QString(63, u'K') << QStringLiteral("a") << QStringLiteral("b")
            << QStringLiteral("请输入邮件中的完整一次性验证码。");
        // One empty field counts as a mismatch. The message about a missing password is left for
        // the case where both are empty.
        QTest::newRow("unequal, one empty") << VALID_CODE << QStringLiteral("long enough pw") << QString()
                                            << QStringLiteral("两次输入的密码不一致。");
        QTest::newRow("both empty") << VALID_CODE << QString() << QString() << QStringLiteral("请输入新密码。");
    }
    void confirmation_checks() {
        QFETCH(QString, code);
        QFETCH(QString, password);
        QFETCH(QString, repeat);
        QFETCH(QString, message);
        auto session = std::make_shared<ScriptedSession>();
        CredentialActivationDialog dialog(session);
        dialog.show();
        QVERIFY(reach_confirmation_page(&dialog));
        child<QLineEdit>(&dialog, "recoveryCode")->setText(code);
        child<QLineEdit>(&dialog, "recoveryNewPassword")->setText(password);
        child<QLineEdit>(&dialog, "recoveryConfirmPassword")->setText(repeat);
        QTest::mouseClick(child<QPushButton>(&dialog, "confirmRecovery"), Qt::LeftButton);
        // These checks answer within the click, without the pool, so there is nothing to wait for.
        QCOMPARE(child<QLabel>(&dialog, "recoveryConfirmMessage")->text(), message);
        QVERIFY(!dialog.busy());
        QVERIFY(session->confirmations().isEmpty());
    }

    void pasted_code_with_line_breaks_and_a_refusal() {
        auto session = std::make_shared<ScriptedSession>();
        CredentialActivationDialog dialog(session);
        dialog.show();
        QVERIFY(reach_confirmation_page(&dialog));
        auto* code = child<QLineEdit>(&dialog, "recoveryCode");
        // 30 and 34 characters add up to the required 64 once the line breaks are taken out, so
        // the length is measured after cleaning.
        code->setText(QString(30, u'K') + QStringLiteral("\r\n") + QString(34, u'K') + QStringLiteral("\n"));
        // The blanks at both ends belong to the password and must survive, unlike those around an
        // email address.
        child<QLineEdit>(&dialog, "recoveryNewPassword")->setText(QStringLiteral(" twelve chars "));
        child<QLineEdit>(&dialog, "recoveryConfirmPassword")->setText(QStringLiteral(" twelve chars "));
        session->failure = [] {
            throw CommercialNetworkError(QStringLiteral("验证码无效、已过期或已使用，请重新获取。"));
        };
        QTest::keyClick(child<QLineEdit>(&dialog, "recoveryConfirmPassword"), Qt::Key_Return);
        // The code goes out without its line breaks, the password exactly as typed.
        QTRY_COMPARE(session->confirmations(), QStringList{VALID_CODE + QStringLiteral("| twelve chars ")});
        QTRY_VERIFY(!dialog.busy());
        QCOMPARE(child<QLabel>(&dialog, "recoveryConfirmMessage")->text(),
                 QStringLiteral("验证码无效、已过期或已使用，请重新获取。"));
        // A refused code leaves the dialog open for another try.
        QVERIFY(dialog.isVisible());

        // Replaced only after the first request has ended, since the pool thread calls this
        // function.
        session->failure = [] { throw std::runtime_error("boom"); };
        // Enter in the code field submits too. The second request goes out without refilling
        // anything, so the fields keep their contents after a refusal.
        QTest::keyClick(code, Qt::Key_Return);
        QTRY_COMPARE(session->confirmations().size(), 2);
        QTRY_COMPARE(child<QLabel>(&dialog, "recoveryConfirmMessage")->text(),
                     QStringLiteral("账号恢复暂时无法完成，请稍后重试。"));
        // Enter in the new-password field sends nothing.
        QTest::keyClick(child<QLineEdit>(&dialog, "recoveryNewPassword"), Qt::Key_Return);
        // Gives a request started by mistake the chance to be recorded before the count is
        // compared.
        QVERIFY(test::drain_events());
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
        QCOMPARE(session->confirmations().size(), 2);

        auto* show = child<QCheckBox>(&dialog, "showRecoveryPassword");
        // One checkbox reveals both password fields.
        show->setChecked(true);
        QCOMPARE(child<QLineEdit>(&dialog, "recoveryNewPassword")->echoMode(), QLineEdit::Normal);
        QCOMPARE(child<QLineEdit>(&dialog, "recoveryConfirmPassword")->echoMode(), QLineEdit::Normal);
    }

    void escape_during_a_request_keeps_the_dialog() {
        auto session = std::make_shared<ScriptedSession>();
        session->gate.close();
        CredentialActivationDialog dialog(session);
        dialog.show();
        auto* edit = child<QLineEdit>(&dialog, "recoveryEmail");
        edit->setText(QStringLiteral("lin@example.com"));
        QTest::keyClick(edit, Qt::Key_Return);
        // No waiting here: the dialog is busy as soon as the key press has been handled.
        QVERIFY(dialog.busy());
        QVERIFY(!edit->isEnabled());
        // The back button is found by its caption.
        for (auto* button : dialog.findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("返回登录")) QVERIFY(!button->isEnabled());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        QCOMPARE(child<QLabel>(&dialog, "recoveryRequestMessage")->text(),
                 QStringLiteral("请等待当前请求完成后再返回。"));
        // Closing the window is held back in the same way as Escape while the request runs.
        dialog.close();
        QVERIFY(dialog.isVisible());

        session->gate.open();
        QTRY_VERIFY(!dialog.busy());
        // Puts something in the field so that the clearing checked below has an effect to show.
        child<QLineEdit>(&dialog, "recoveryCode")->setText(QStringLiteral("typed"));
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(child<QLineEdit>(&dialog, "recoveryCode")->text().isEmpty());
        // The finished request had started the resend countdown, and leaving the dialog must stop
        // it.
        QVERIFY(!dialog.countdown_timer()->isActive());
    }

    // Through the account dialog, as the user goes: forgotten password, code, new password.
    void accepted_recovery_shows_the_signed_out_account() {
        auto session = std::make_shared<ScriptedSession>();
        CommercialAccountDialog account(session);
        account.show();
        bool driven = false;
        QSignalSpy* changed = nullptr;
        // The click on the forgotten-password button further down does not return until the
        // recovery dialog closes. This function is therefore queued beforehand and runs inside
        // that dialog's event loop.
        QTimer::singleShot(0, [&] {
            auto* recovery = qobject_cast<CredentialActivationDialog*>(QApplication::activeModalWidget());
            if (!recovery) return;
            // On the heap because the recovery dialog exists only while it is open, whereas the
            // count is read after it has closed.
            changed = new QSignalSpy(recovery, &CredentialActivationDialog::credential_changed);
            QCOMPARE(recovery->windowTitle(), QStringLiteral("找回密码"));
            QVERIFY(reach_confirmation_page(recovery));
            child<QLineEdit>(recovery, "recoveryCode")->setText(VALID_CODE);
            child<QLineEdit>(recovery, "recoveryNewPassword")->setText(QStringLiteral("a long new password"));
            child<QLineEdit>(recovery, "recoveryConfirmPassword")->setText(QStringLiteral("a long new password"));
            // Set once the preceding steps have succeeded. A failing QVERIFY leaves just this
            // lambda, so the outer function needs the flag to notice.
            driven = true;
            QTest::mouseClick(child<QPushButton>(recovery, "confirmRecovery"), Qt::LeftButton);
        });
        // If the lambda gives up early, nobody closes the recovery dialog. After ten seconds this
        // does, so the test fails instead of hanging.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] {
            if (auto* modal = QApplication::activeModalWidget()) modal->close();
        });
        guard.start(10000);
        QTest::mouseClick(account.forgot_button(), Qt::LeftButton);
        QVERIFY(driven);
        // The accepted password must be announced exactly once.
        QVERIFY(changed && changed->count() == 1);
        delete changed;
        // The account dialog has taken up the result: it asks for a new sign-in and offers the
        // button for it.
        QCOMPARE(account.notice_label()->text(), QStringLiteral("密码修改成功，请重新登录。"));
        QCOMPARE(account.account_label()->text(), QStringLiteral("未登录"));
        QVERIFY(account.login_button()->isVisible());
        QCOMPARE(session->confirmations(), QStringList{VALID_CODE + QStringLiteral("|a long new password")});
    }
};

// Widgets need a full QApplication, unlike the configuration tests.
QTEST_MAIN(TestCommercialDialogs)
#include "tst_ai_commercial_dialogs.moc"
