/*
 * Runs a CommercialSession against a fake HTTP service and checks what it leaves behind: its
 * status, the stored refresh token and the requests the service counted. A test builds an Account,
 * which scripts the service's answers and hands the session a browser hook. During login() the
 * hook starts a thread that calls the local callback, so the sign-in finishes without a user.
 * Failures are produced by replacing a scripted answer or by taking the server away between two
 * calls. Several tests copy the status first and compare it afterwards, to show that a failed call
 * changed nothing.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include <QTcpSocket>
#include <QUrlQuery>

#include <thread>

#include "ai/services/commercial_client/secure_store.h"
#include "ai/services/commercial_client/session.h"
#include "commercial_failure.h"
#include "fake_http_server.h"

using namespace qimu;
using test::failure_of;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

// Both tokens are 32 characters long. The account test rebuilds the access token as 32 times 'a'
// to check the Authorization header, so change the two together.
const QByteArray TOKENS =
    R"({"access_token":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","refresh_token":"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr","access_expires_in":900})";
// The numbers agree with each other: 500 in total less 20 reserved leaves 480 available.
const QByteArray WALLET =
    R"({"balance":500,"reserved_balance":20,"available_balance":480,"credit_type":"ai_credit","ai_enabled":true})";

// Follows the sign-in redirect to the local callback, the way the user's browser would.
void visit_callback(const QString& url) {
    const QUrlQuery query(QUrl(url).query());
    // The redirect address is percent-encoded inside the sign-in query, so it has to be fully
    // decoded before QUrl can find the port in it.
    const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
    if (!socket.waitForConnected(5000)) return;
    // The state goes back exactly as it came in the sign-in URL, which is how an OAuth client
    // recognises the answer to its own request. The code can be any text, since the fake token
    // route answers with TOKENS regardless.
    socket.write("GET /callback?code=the-code&state=" + query.queryItemValue(QStringLiteral("state")).toUtf8() +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // This thread runs no event loop, so the socket moves on only inside the blocking waits. The
    // loop below reads until the other side closes or stays silent for five seconds, which keeps
    // the connection open while the answer is being sent.
    socket.waitForBytesWritten(5000);
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) socket.readAll();
}

// A session over the fake service whose browser signs in at once.
struct Account {
    // Held by pointer so that stop_service() can destroy the server while the session lives on.
    std::unique_ptr<FakeHttpServer> server = std::make_unique<FakeHttpServer>();
    // Shared with the session, so a test can put a token in beforehand or look at what is left
    // afterwards.
    std::shared_ptr<MemorySecureCredentialStore> store = std::make_shared<MemorySecureCredentialStore>();
    std::vector<std::thread> browsers;
    std::shared_ptr<CommercialSession> session;

    explicit Account(const QByteArray& me = R"({"id":"acct_1","email":"lin@example.com"})") {
        server->on("POST", "/oauth/token", FakeResponse::json(200, TOKENS));
        server->on("POST", "/auth/refresh", FakeResponse::json(200, TOKENS));
        server->on("GET", "/me", FakeResponse::json(200, me));
        server->on("GET", "/ai/wallet", FakeResponse::json(200, WALLET));
        DesktopAuthClientOptions options;
        // The visit runs on its own thread because the hook must return to login(), which then
        // waits for the very callback that the visit makes.
        options.browser_open = [this](const QString& url) {
            browsers.emplace_back(visit_callback, url);
            return true;
        };
        // The base address is read once, here. After stop_service() the session still calls the
        // old port, and that is what the service-down tests rely on.
        session = std::make_shared<CommercialSession>(CommercialClientConfig(QStringLiteral("test"), server->base()),
                                                      store, QStringLiteral("1.9.0"), options);
    }
    ~Account() {
        // Destroying a std::thread that is still joinable ends the program, so all visits are
        // joined before the vector goes.
        for (auto& browser : browsers) browser.join();
    }
    // The service goes away: its port is closed, nothing answers there.
    void stop_service() { server.reset(); }
};

}  // namespace

class TestCommercialSession : public QObject {
    Q_OBJECT

private slots:
    // An empty account column marks the rows in which login() must fail. An id may be text or a
    // number, so 42 becomes "42", while a missing, empty or object id is refused, and so is an
    // array around the account. A missing or null e-mail is accepted and gives an empty string.
    void sign_in_reads_the_account_data() {
        QTest::addColumn<QByteArray>("me");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("email");
        QTest::newRow("id and e-mail") << QByteArray(R"({"id":"acct_1","email":"lin@example.com"})")
                                       << QStringLiteral("acct_1") << QStringLiteral("lin@example.com");
        QTest::newRow("no e-mail") << QByteArray(R"({"id":"acct_1"})") << QStringLiteral("acct_1") << QString();
        QTest::newRow("numeric id") << QByteArray(R"({"id":42,"email":null})") << QStringLiteral("42") << QString();
        QTest::newRow("no id") << QByteArray(R"({"email":"lin@example.com"})") << QString() << QString();
        QTest::newRow("empty id") << QByteArray(R"({"id":"","email":"lin@example.com"})") << QString() << QString();
        QTest::newRow("id object") << QByteArray(R"({"id":{"v":1}})") << QString() << QString();
        QTest::newRow("array") << QByteArray(R"([{"id":"acct_1"}])") << QString() << QString();
    }
    void sign_in_reads_the_account() {
        QFETCH(QByteArray, me);
        QFETCH(QString, account);
        QFETCH(QString, email);
        Account a(me);
        QCOMPARE(a.session->login_url(), a.server->base() + QStringLiteral("/account/login"));
        if (account.isEmpty()) {
            QCOMPARE(failure_of([&] { a.session->login(); }).message(), QStringLiteral("账号信息响应无效。"));
            // A refused account leaves the status at its default value, with no half-filled
            // fields.
            QCOMPARE(a.session->status(), CommercialSessionStatus{});
            // The sign-in itself went through: its tokens stay for the gateway calls.
            QVERIFY(a.store->get_secret(REFRESH_TOKEN_SECRET).has_value());
        } else {
            a.session->login();
            QVERIFY(a.session->status().signed_in);
            QCOMPARE(a.session->status().email, email);
        }
        // Covers both branches: in the refused rows the expected id is the empty string.
        QCOMPARE(a.session->account_public_id(), account);
        const auto requests = a.server->requests();
        // The account read is the last request of a sign-in, and it already carries the new access
        // token.
        QCOMPARE(requests.last().path(), QByteArray("/me"));
        QCOMPARE(requests.last().header("Authorization"), QByteArray("Bearer ") + QByteArray(32, 'a'));
        // The credits are read only when asked for.
        QCOMPARE(a.server->request_count("/ai/wallet"), 0);
        QVERIFY(!a.session->status().ai_enabled);
    }

    void refresh_before_sign_in_makes_no_call() {
        Account a;
        // Without a sign-in the answer is an empty optional and not a failure, whichever way the
        // flag is set.
        QCOMPARE(a.session->refresh_ai_status(), std::nullopt);
        QCOMPARE(a.session->refresh_ai_status(true), std::nullopt);
        QCOMPARE(a.server->request_count(), 0);
    }

    void refresh_copies_the_wallet_data() {
        QTest::addColumn<QByteArray>("wallet");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("balance");
        QTest::addColumn<qint64>("reserved");
        QTest::newRow("reserved credits") << WALLET << true << qint64(500) << qint64(20);
        // This answer has no ai_enabled field, and a missing field must read as false.
        QTest::newRow("not enabled") << QByteArray(R"({"balance":7,"reserved_balance":0,"available_balance":7})")
                                     << false << qint64(7) << qint64(0);
    }
    void refresh_copies_the_wallet() {
        QFETCH(QByteArray, wallet);
        QFETCH(bool, enabled);
        QFETCH(qint64, balance);
        QFETCH(qint64, reserved);
        Account a;
        // Replaces the answer scripted by the Account constructor. It has to happen before the
        // refresh; the sign-in does not read this route.
        a.server->on("GET", "/ai/wallet", FakeResponse::json(200, wallet));
        a.session->login();
        const auto answer = a.session->refresh_ai_status();
        QVERIFY(answer);
        QCOMPARE(answer->balance, balance);
        const CommercialSessionStatus status = a.session->status();
        QCOMPARE(status.ai_enabled, enabled);
        QCOMPARE(status.ai_balance, balance);
        QCOMPARE(status.ai_reserved_balance, reserved);
        // The account part is left as the sign-in set it.
        QVERIFY(status.signed_in);
        QCOMPARE(status.email, QStringLiteral("lin@example.com"));
    }

    void refresh_failures() {
        Account a;
        a.session->login();
        // Fills the credits first, so that the later comparisons with the copy would notice if a
        // failed refresh reset them to zero.
        a.session->refresh_ai_status();
        const CommercialSessionStatus before = a.session->status();

        // A wallet number that cannot be read.
        a.server->on("GET", "/ai/wallet", FakeResponse::json(200, R"({"balance":"many","ai_enabled":true})"));
        // The same bad answer is tried both ways: a plain refresh throws with a message, while
        // passing true turns the failure into an empty optional.
        QCOMPARE(failure_of([&] { a.session->refresh_ai_status(); }).message(),
                 QStringLiteral("AI 算力状态暂时无法刷新。"));
        QCOMPARE(a.session->refresh_ai_status(true), std::nullopt);
        QCOMPARE(a.session->status(), before);

        a.stop_service();
        QCOMPARE(a.session->refresh_ai_status(true), std::nullopt);
        QCOMPARE(a.session->status(), before);
        // An unreachable service has its own message, different from the one for an unreadable
        // answer.
        QCOMPARE(failure_of([&] { a.session->refresh_ai_status(); }).message(),
                 QStringLiteral("无法连接商业服务，请检查网络后重试。"));
        QCOMPARE(a.session->status(), before);
    }

    void logout_with_the_service_down_still_signs_out() {
        Account a;
        a.session->login();
        a.session->refresh_ai_status();
        a.stop_service();
        // The call must not throw although nothing answers: the local sign-out, stored token
        // included, does not depend on the service.
        a.session->logout();
        QCOMPARE(a.session->status(), CommercialSessionStatus{});
        QVERIFY(a.session->account_public_id().isEmpty());
        QCOMPARE(a.store->get_secret(REFRESH_TOKEN_SECRET), std::nullopt);
    }

    void logout_tells_the_service() {
        Account a;
        // Account scripts no logout route, so the test adds one before it counts the calls.
        a.server->on("POST", "/auth/logout", FakeResponse::json(200, "{}"));
        a.session->login();
        a.session->logout();
        QCOMPARE(a.server->request_count("/auth/logout"), 1);
        QVERIFY(!a.session->status().signed_in);
    }

    void password_reset_confirmation_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("confirmed") << 200 << true;
        QTest::newRow("invalid code") << 400 << false;
    }
    void password_reset_confirmation() {
        QFETCH(int, status);
        QFETCH(bool, confirmed);
        Account a;
        a.server->on("POST", "/auth/password-reset/confirm", FakeResponse::json(status, "{}"));
        a.session->login();
        a.session->refresh_ai_status();
        const CommercialSessionStatus before = a.session->status();
        if (confirmed) {
            // A confirmed reset also ends the local session: status and account id are both back
            // to empty.
            a.session->confirm_password_reset(QString(64, u'C'), QStringLiteral("a new password"));
            QCOMPARE(a.session->status(), CommercialSessionStatus{});
            QVERIFY(a.session->account_public_id().isEmpty());
        } else {
            QCOMPARE(failure_of([&] {
                         a.session->confirm_password_reset(QString(64, u'C'), QStringLiteral("a new password"));
                     }).message(),
                     QStringLiteral("验证码无效、已过期或已使用，请重新获取。"));
            // A rejected code must leave the user signed in, with the credits read before.
            QCOMPARE(a.session->status(), before);
            QCOMPARE(a.session->account_public_id(), QStringLiteral("acct_1"));
        }
    }

    void fresh_session_with_a_stored_token() {
        Account a;
        // Stands for a token kept from an earlier run; this session itself has not signed in.
        a.store->set_secret(REFRESH_TOKEN_SECRET, QString(32, u'r'));
        QVERIFY(!a.session->status().signed_in);
        QVERIFY(a.session->account_public_id().isEmpty());
        QCOMPARE(a.session->refresh_ai_status(), std::nullopt);
        // The gateway renews the access token from the stored one on its first call.
        const AIWalletStatus wallet = a.session->ai()->wallet();
        QCOMPARE(wallet.balance, 500);
        // One renewal and no code exchange: the stored token was enough to get an access token.
        QCOMPARE(a.server->request_count("/auth/refresh"), 1);
        QCOMPARE(a.server->request_count("/oauth/token"), 0);
        // Using the gateway does not count as a sign-in, so the status still says signed out.
        QVERIFY(!a.session->status().signed_in);
        // The gateway and the session must share one auth object; otherwise they would hold
        // separate tokens.
        QCOMPARE(a.session->ai()->auth(), a.session->auth());
    }
};

// No widgets are used, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestCommercialSession)
#include "tst_ai_commercial_session.moc"
