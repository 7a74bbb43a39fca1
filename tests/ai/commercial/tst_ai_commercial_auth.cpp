#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <atomic>
#include <future>
#include <thread>

#include <poll.h>

#include "ai/services/commercial_client/auth_client.h"
#include "ai/services/commercial_client/secure_store.h"
#include "commercial_failure.h"
#include "fake_http_server.h"

using namespace qimu;
using test::failure_of;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

// Both are 32 characters, the shortest length the client accepts: the acceptance table below
// refuses 31. The differing letters make a swap of the two tokens show up in a comparison.
const QString ACCESS = QString(32, u'a');
const QString REFRESH = QString(32, u'r');

// The two-argument arg() fills %1 and %2 in one pass and leaves %3 for the lifetime, which goes in
// as a bare JSON number. Rows below rely on the text ending in ":1}" when the lifetime is 1, and
// edit that tail to get malformed replies.
QByteArray token_reply(const QString& access = ACCESS, const QString& refresh = REFRESH, int lifetime = 900) {
    return QStringLiteral(R"({"access_token":"%1","refresh_token":"%2","access_expires_in":%3})")
        .arg(access, refresh)
        .arg(lifetime)
        .toUtf8();
}

// The parsed form of the same reply, for replace_tokens and the scripted service. The refresh
// token stays REFRESH whatever access token is given, so a scripted renewal changes just the
// access token.
Json token_json(int lifetime = 900, const QString& access = ACCESS) {
    return Json{{"access_token", to_std(access)}, {"refresh_token", to_std(REFRESH)}, {"access_expires_in", lifetime}};
}

// Sends raw bytes to the callback port and reads the whole answer (the server closes after it).
QByteArray raw_exchange(quint16 port, const QByteArray& bytes) {
    // A raw socket lets a test send what an HTTP client would not: a wrong method, an oversized
    // target, or half a request. A failed connection gives an empty answer, which status_of turns
    // into 0.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) return {};
    socket.write(bytes);
    socket.waitForBytesWritten(5000);
    QByteArray answer;
    // Each wait is bounded by 5 seconds, so a silent port ends the loop with whatever has arrived
    // instead of hanging the thread.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    // Bytes that came in together with the close are still buffered when the loop ends; without
    // this last read the end of the page could be lost.
    return answer + socket.readAll();
}

// The target goes into the request line unencoded, so the caller must pass one that is already
// valid in a URL.
QByteArray raw_get(quint16 port, const QByteArray& target) {
    return raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The address of a port this test opened and closed again: nothing listens there.
QString closed_base() {
    // Port 0 lets the system pick a free port. The number has to be read before close(), because
    // serverPort() returns 0 once the server no longer listens.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// Relies on the fixed width of the HTTP/1.1 prefix: in "HTTP/1.1 404 Not Found" the nine
// characters "HTTP/1.1 " are skipped and "404" is read. An empty or malformed answer gives 0,
// which matches no expected status.
int status_of(const QByteArray& answer) { return answer.mid(9, 3).toInt(); }

// A browser that, once opened, runs `visit` on a thread of its own with the redirect address.
struct FakeBrowser {
    // Runs on another thread and usually writes locals of the test by reference. Those locals are
    // declared before the browser, so they outlive the join in its destructor.
    std::function<void(quint16 port, const QUrlQuery& query)> visit;
    QString opened;
    std::vector<std::thread> threads;

    // The returned function keeps a pointer to this object, so the browser must outlive the login
    // call and must not be moved or copied while the function is in use.
    BrowserOpenFn open() {
        return [this](const QString& url) {
            opened = url;
            const QUrlQuery query(QUrl(url).query());
            // The redirect address is itself a URL inside a query value, so it is fully decoded
            // before its port is read from it.
            const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
            // The visit must not run inline: the client is still inside its open call here and
            // waits for the callback only after this returns. The thread gets its own copies of
            // the port and query.
            if (visit) threads.emplace_back(visit, quint16(redirect.port()), query);
            return true;
        };
    }
    // Destroying a joinable std::thread terminates the program, so a test that returns early on a
    // failed check still has its visits joined here. Tests that join by themselves clear the list
    // afterwards, because joining the same thread twice throws.
    ~FakeBrowser() {
        for (auto& t : threads) t.join();
    }
};

// Pairs a client with the store it writes to. With no request function in the options the client
// makes real HTTP calls to base; with one, that function receives them instead. The browser
// timeout is in seconds.
struct Client {
    std::shared_ptr<MemorySecureCredentialStore> store = std::make_shared<MemorySecureCredentialStore>();
    std::shared_ptr<DesktopAuthClient> auth;

    Client(const QString& base, DesktopAuthClientOptions options = {}, double browser_timeout = 600.0) {
        auth = std::make_shared<DesktopAuthClient>(
            CommercialClientConfig(QStringLiteral("test"), base, 10.0, browser_timeout), store, std::move(options));
    }
};

Json body_of(const test::RecordedRequest& request) { return parse_json(request.body); }

// A scripted request function: answers by path, records every call.
struct ScriptedService {
    // Guards the two lists, which several client threads may append to at once. Entries at the
    // same index belong to the same call.
    std::mutex mutex;
    QStringList calls;
    QStringList tokens;
    // Must be set before the first request, since calling an empty std::function throws.
    std::function<Json(const QString& path, const QString& token)> answer;

    JsonRequestFn fn() {
        return [this](const QString& url, const QString&, const std::optional<Json>&, const QString& token, double,
                      const CancelCheck&) {
            // Only the path is kept, so tests compare against "/auth/refresh" whatever the base
            // address is.
            const QString path = QUrl(url).path();
            {
                // The lock ends before answer runs. Holding it there would serialise the callers,
                // and a slow scripted renewal would block calls that are meant to overlap it.
                std::lock_guard lock(mutex);
                calls << path;
                tokens << token;
            }
            return answer(path, token);
        };
    }
    int count(const QString& path) {
        std::lock_guard lock(mutex);
        return calls.count(path);
    }
};

}  // namespace

// Lets a FakeResponse be a column in a test data table, as reset_replies_data needs. It
// specialises a Qt template and so has to stand outside any namespace.
Q_DECLARE_METATYPE(qimu::test::FakeResponse)

class TestCommercialAuth : public QObject {
    Q_OBJECT

private slots:
    // Follows one login from end to end: the client opens the authorize URL, the fake browser
    // returns a code with the state it found there, and the client trades that code for tokens.
    // The checks then compare the URL, the token request, the stored result and the page.
    void full_sign_in() {
        FakeHttpServer server;
        server.on("POST", "/oauth/token", FakeResponse::json(200, token_reply()));
        QByteArray page;
        FakeBrowser browser;
        browser.visit = [&](quint16 port, const QUrlQuery& query) {
            page = raw_get(port,
                           "/callback?code=the-code&state=" + query.queryItemValue(QStringLiteral("state")).toUtf8());
        };
        Client client(server.base(), {browser.open(), {}, {}});
        client.auth->login_with_system_browser();

        const QUrl opened(browser.opened);
        QCOMPARE(opened.path(), QStringLiteral("/oauth/authorize"));
        const QUrlQuery query(opened.query());
        // The raw query text is cut at its first '=' because QUrlQuery lookups say nothing of
        // position: redirect_uri has to be the first parameter.
        QCOMPARE(opened.query().section(u'=', 0, 0), QStringLiteral("redirect_uri"));
        QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
        const QString state = query.queryItemValue(QStringLiteral("state"));
        QCOMPARE(state.size(), 64);
        const QString redirect = query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
        QVERIFY(redirect.startsWith(QStringLiteral("http://127.0.0.1:")));
        QVERIFY(redirect.endsWith(QStringLiteral("/callback")));

        QCOMPARE(server.request_count("/oauth/token"), 1);
        const Json body = body_of(server.requests().constFirst());
        // Checks key order too: grant_type must be written first, so the JSON type in use has to
        // keep insertion order and not sort its keys.
        QCOMPARE(from_std(body.begin().key()), QStringLiteral("grant_type"));
        QCOMPARE(from_std(body["grant_type"]), QStringLiteral("authorization_code"));
        QCOMPARE(from_std(body["code"]), QStringLiteral("the-code"));
        QCOMPARE(from_std(body["state"]), state);
        // The address in the token request must equal the one in the authorize URL, port included.
        QCOMPARE(from_std(body["redirect_uri"]), redirect);
        const QString verifier = from_std(body["code_verifier"]);
        QCOMPARE(verifier.size(), 86);
        // Hashing the verifier from the token request must give the challenge from the browser
        // URL, which shows that both came from the same pair of PKCE values.
        QCOMPARE(pkce_challenge(verifier), query.queryItemValue(QStringLiteral("code_challenge")));
        // The exchange is made before there is any access token, so it must carry no bearer
        // header.
        QVERIFY(!server.requests().constFirst().has_header("Authorization"));

        QCOMPARE(client.store->get_secret(REFRESH_TOKEN_SECRET), std::optional<QString>(REFRESH));
        QVERIFY(client.auth->has_access_token());
        QCOMPARE(status_of(page), 200);
        QVERIFY(page.contains("Content-Type: text/html; charset=utf-8\r\n"));
        QVERIFY(page.contains("Cache-Control: no-store\r\n"));
        QVERIFY(page.contains("X-Content-Type-Options: nosniff\r\n"));
        QVERIFY(page.contains("<title>栖木登录成功</title>"));
        // Skips the four bytes of the blank line that ends the headers. The length is counted in
        // UTF-8 bytes; the Chinese title takes three bytes a character, so a length counted in
        // characters would be too small and cut the page short.
        const QByteArray html = page.mid(page.indexOf("\r\n\r\n") + 4);
        QVERIFY(page.contains("Content-Length: " + QByteArray::number(html.size()) + "\r\n"));
        // Port 0 means that no login is waiting any more.
        QVERIFY(client.auth->pending_callback_port() == 0);
    }

    void pkce_values_are_fresh() {
        const PkceValues a = make_pkce_values();
        const PkceValues b = make_pkce_values();
        QCOMPARE(a.verifier.size(), 86);
        // An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at
        // 6 bits a character need 43 characters.
        QCOMPARE(a.challenge.size(), 43);
        QVERIFY(a.verifier != b.verifier && a.state != b.state);
        // RFC 7636 appendix B.
        QCOMPARE(pkce_challenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
                 QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    }

    // Sends four requests in turn on one login. A stray path (404) and a wrong method (501) must
    // not end the wait, the first real callback wins (200), and a repeat is answered with 409
    // instead of replacing the code already taken.
    void other_paths_and_repeated_callbacks() {
        FakeHttpServer server;
        server.on("POST", "/oauth/token", FakeResponse::json(200, token_reply()));
        QList<int> statuses;
        QByteArray first_404;
        FakeBrowser browser;
        browser.visit = [&](quint16 port, const QUrlQuery& query) {
            const QByteArray state = query.queryItemValue(QStringLiteral("state")).toUtf8();
            first_404 = raw_get(port, "/favicon.ico");
            statuses << status_of(first_404);
            statuses << status_of(raw_exchange(port, "POST /callback HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
            statuses << status_of(raw_get(port, "/callback?code=first&state=" + state));
            statuses << status_of(raw_get(port, "/callback?code=second&state=" + state));
        };
        Client client(server.base(), {browser.open(), {}, {}});
        client.auth->login_with_system_browser();
        // The login can return while the visit is still waiting for its last answer, so the thread
        // is joined before its results are read. Clearing the list keeps the destructor from
        // joining it again.
        browser.threads.back().join();
        browser.threads.clear();
        QCOMPARE(statuses, (QList<int>{404, 501, 200, 409}));
        QVERIFY(first_404.contains("<h2>页面不存在</h2>"));
        // Only the first code may reach the token request, even though the second callback carried
        // the same valid state.
        QCOMPARE(from_std(body_of(server.requests().constFirst())["code"]), QStringLiteral("first"));
    }

    void failed_callbacks_data() {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("page_title");
        // Code and state are both valid here, so the row shows that an error parameter alone is
        // enough to refuse the callback.
        QTest::newRow("error") << QByteArray("code=c&state=STATE&error=access_denied") << "栖木登录未完成";
        QTest::newRow("wrong state") << QByteArray("code=c&state=other") << "栖木登录校验失败";
        // The state matches but the code is empty, which counts as a failed check and not as a
        // code to exchange.
        QTest::newRow("no code") << QByteArray("state=STATE&code=") << "栖木登录校验失败";
    }
    // The page tells a refusal by the service from a failed check by its title, while the caller
    // gets the same message for every row.
    void failed_callbacks() {
        QFETCH(QByteArray, query);
        QFETCH(QString, page_title);
        FakeHttpServer server;
        server.on("POST", "/oauth/token", FakeResponse::json(200, token_reply()));
        QByteArray page;
        FakeBrowser browser;
        browser.visit = [&](quint16 port, const QUrlQuery& q) {
            QByteArray target = "/callback?" + query;
            // The real state exists only once the URL has been opened, so rows carry the
            // placeholder STATE. The match is case-sensitive: in "state=STATE" the parameter name
            // stays and only the value changes. The wrong-state row has no placeholder and goes
            // out as written.
            target.replace("STATE", q.queryItemValue(QStringLiteral("state")).toUtf8());
            page = raw_get(port, target);
        };
        Client client(server.base(), {browser.open(), {}, {}});
        const auto e = failure_of([&] { client.auth->login_with_system_browser(); });
        QCOMPARE(e.message(), QStringLiteral("浏览器登录校验失败。"));
        browser.threads.back().join();
        browser.threads.clear();
        QCOMPARE(status_of(page), 400);
        QVERIFY(QString::fromUtf8(page).contains(QStringLiteral("<title>%1</title>").arg(page_title)));
        // A callback that fails its checks must stop the flow before any token request, and
        // nothing may be stored.
        QCOMPARE(server.request_count(), 0);
        QVERIFY(!client.store->get_secret(REFRESH_TOKEN_SECRET));
    }

    void second_sign_in_refused_then_cancel_closes_the_port() {
        // The browser's own limit ends a wait the cancel missed, with its message, well before the
        // wait below gives up: a cancel that does not work fails here in half a minute.
        constexpr double browser_limit_s = 30.0;
        Client client(closed_base(), {[](const QString&) { return true; }, {}, {}}, browser_limit_s);
        QVERIFY(!client.auth->cancel_login());
        // The login blocks, so it runs on its own thread and reports its outcome as text. The
        // future is declared after the client: if a check below returns early, its destructor
        // waits for the login to end before the client goes away.
        auto pending = std::async(std::launch::async, [&] {
            try {
                client.auth->login_with_system_browser();
            } catch (const CommercialLoginCancelledError& e) {
                return e.message();
            } catch (const CommercialNetworkError& e) {
                // The prefix keeps other failures apart from a cancel, so a login ended by the
                // time limit cannot pass the comparison at the end.
                return QStringLiteral("other: ") + e.message();
            }
            return QStringLiteral("succeeded");
        });
        // A non-zero port shows that the first login is really waiting. Starting the second login
        // or cancelling before that could run ahead of it.
        QTRY_VERIFY(client.auth->pending_callback_port() != 0);
        const quint16 port = client.auth->pending_callback_port();
        QCOMPARE(failure_of([&] { client.auth->login_with_system_browser(); }).message(),
                 QStringLiteral("已有登录流程正在进行，请先完成或取消。"));
        // The refused attempt must leave the first login and its port untouched.
        QCOMPARE(client.auth->pending_callback_port(), port);

        QVERIFY(client.auth->cancel_login());
        // Allows 30 * 1000 + 15000 = 45000 ms, longer than the browser limit, so a missed cancel
        // comes back with the time limit's message and not as a bare wait failure.
        QTRY_VERIFY_WITH_TIMEOUT(pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                                 int(browser_limit_s * 1000) + 15000);
        QCOMPARE(pending.get(), QStringLiteral("已取消栖木账号登录。"));
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        // A refused connection shows that the listener itself was closed, not just that the login
        // call returned.
        QVERIFY(!probe.waitForConnected(1000));
        QVERIFY(!client.auth->cancel_login());
    }

    void browser_failures_data() {
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("message");
        QTest::newRow("no browser") << false << "无法打开系统默认浏览器。";
        QTest::newRow("time limit") << true << "浏览器登录超时，请重新尝试。";
    }
    void browser_failures() {
        QFETCH(bool, opens);
        QFETCH(QString, message);
        // With a limit of 0.3 seconds, an open function that returns true but never visits the
        // port runs into the timeout; one that returns false fails at once. Either way the port
        // must be released and no login left to cancel.
        Client client(closed_base(), {[opens](const QString&) { return opens; }, {}, {}}, 0.3);
        QCOMPARE(failure_of([&] { client.auth->login_with_system_browser(); }).message(), message);
        QCOMPARE(client.auth->pending_callback_port(), quint16(0));
        QVERIFY(!client.auth->cancel_login());
    }

    void stalled_and_oversized_requests_never_block_the_callback() {
        FakeHttpServer server;
        server.on("POST", "/oauth/token", FakeResponse::json(200, token_reply()));
        int callback_status = 0;
        int stalled_cut = 0;
        QByteArray oversized_answer;
        FakeBrowser browser;
        browser.visit = [&](quint16 port, const QUrlQuery& query) {
            // The sockets stay open until the visit ends, so all three unfinished requests are
            // pending while the real callback is made.
            std::vector<std::unique_ptr<QTcpSocket>> stalled;
            for (int i = 0; i < 3; ++i) {
                stalled.push_back(std::make_unique<QTcpSocket>());
                stalled.back()->connectToHost(QHostAddress::LocalHost, port);
                stalled.back()->waitForConnected(5000);
                stalled.back()->write("GET /callback?code=evil");  // never finished
                stalled.back()->waitForBytesWritten(5000);
            }
            // The target alone is over 9000 bytes. The check further down asks only that the
            // answer is not a 200, so a connection closed without any answer passes as well.
            oversized_answer = raw_exchange(port, "GET /callback?x=" + QByteArray(9000, 'x') + " HTTP/1.1\r\n\r\n");
            callback_status = status_of(
                raw_get(port, "/callback?code=ok&state=" + query.queryItemValue(QStringLiteral("state")).toUtf8()));
            // Answered while the stalled requests still wait for their rest: the port did not
            // serve them first until their deadline cut them off.
            for (const auto& socket : stalled) {
                // Looks at the descriptor without waiting. Data or a close from the server would
                // make it readable, so 0 means the connection is still open and unanswered. A
                // QTcpSocket notices a close only when it is waited on or has an event loop, so
                // its own state would not tell.
                pollfd p{int(socket->socketDescriptor()), POLLIN, 0};
                if (::poll(&p, 1, 0) != 0) ++stalled_cut;
            }
        };
        Client client(server.base(), {browser.open(), {}, {}});
        client.auth->login_with_system_browser();
        browser.threads.back().join();
        browser.threads.clear();
        QCOMPARE(callback_status, 200);
        QCOMPARE(stalled_cut, 0);
        QVERIFY(!oversized_answer.startsWith("HTTP/1.1 200"));
        QCOMPARE(from_std(body_of(server.requests().constFirst())["code"]), QStringLiteral("ok"));
    }

    void token_acceptance_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("valid") << token_reply() << true;
        QTest::newRow("lifetime as text")
            << QByteArray(token_reply(ACCESS, REFRESH, 1).replace(":1}", ":\"60\"}")) << true;
        QTest::newRow("access 31") << token_reply(QString(31, u'a')) << false;
        QTest::newRow("refresh 31") << token_reply(ACCESS, QString(31, u'r')) << false;
        QTest::newRow("lifetime 0") << token_reply(ACCESS, REFRESH, 0) << false;
        QTest::newRow("lifetime negative") << token_reply(ACCESS, REFRESH, -5) << false;
        QTest::newRow("lifetime missing")
            << QByteArray(token_reply(ACCESS, REFRESH, 1).replace(",\"access_expires_in\":1", "")) << false;
        QTest::newRow("lifetime not a number")
            << QByteArray(token_reply(ACCESS, REFRESH, 1).replace(":1}", ":\"soon\"}")) << false;
        QTest::newRow("array") << QByteArray("[]") << false;
    }
    // Acceptance is all or nothing: when any field is bad, neither the refresh token in the store
    // nor the access token in memory may be set. No request is needed, so the client points at a
    // closed port.
    void token_acceptance() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, accepted);
        Client client(closed_base());
        try {
            client.auth->replace_tokens(parse_json(reply));
            QVERIFY(accepted);
            QCOMPARE(client.store->get_secret(REFRESH_TOKEN_SECRET), std::optional<QString>(REFRESH));
        } catch (const CommercialNetworkError& e) {
            QVERIFY(!accepted);
            QCOMPARE(e.message(), QStringLiteral("登录响应无效。"));
            QVERIFY(!client.store->get_secret(REFRESH_TOKEN_SECRET));
            QVERIFY(!client.auth->has_access_token());
        }
    }

    void renewal_before_expiry_data() {
        QTest::addColumn<int>("lifetime");
        QTest::addColumn<int>("renewals");
        // Straddles the renewal margin: 14 seconds left is inside the 15, so the token is renewed
        // before the call; 60 is well outside, so the call goes straight out.
        QTest::newRow("expires within 15 s") << 14 << 1;
        QTest::newRow("well ahead") << 60 << 0;
    }
    void renewal_before_expiry() {
        QFETCH(int, lifetime);
        QFETCH(int, renewals);
        ScriptedService service;
        const QString renewed = QString(32, u'n');
        service.answer = [&](const QString& path, const QString&) {
            return path == QLatin1String("/auth/refresh") ? token_json(900, renewed) : Json{{"ok", true}};
        };
        Client client(closed_base(), {{}, service.fn(), {}});
        client.auth->replace_tokens(token_json(lifetime));
        QCOMPARE(client.auth->request(QStringLiteral("/ai/wallet")), (Json{{"ok", true}}));
        QCOMPARE(service.count(QStringLiteral("/auth/refresh")), renewals);
        // After a renewal the actual call must carry the new token. With a lifetime of 14 the
        // recorded tokens end in the 'n' one; with 60 they end in ACCESS.
        QCOMPARE(service.tokens.last(), renewals ? renewed : ACCESS);
    }

    void unauthorised_call_renews_once_data() {
        QTest::addColumn<int>("unauthorised_replies");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("one 401") << 1 << true;
        QTest::newRow("two 401") << 2 << false;
    }
    // The token is good for 900 seconds, so a renewal here can only come from the 401. One 401
    // gives catalog, refresh, catalog and succeeds; with two, the retry fails as well and its 401
    // goes to the caller without a third attempt.
    void unauthorised_call_renews_once() {
        QFETCH(int, unauthorised_replies);
        QFETCH(bool, succeeds);
        ScriptedService service;
        int left = unauthorised_replies;
        service.answer = [&](const QString& path, const QString&) -> Json {
            if (path == QLatin1String("/auth/refresh")) return token_json();
            // The counter spans calls, so the first replies are refused and later ones succeed.
            // Renewals return above and do not use it up.
            if (left-- > 0) throw CommercialNetworkError(QStringLiteral("expired"), 401);
            return Json::array();
        };
        Client client(closed_base(), {{}, service.fn(), {}});
        client.auth->replace_tokens(token_json());
        if (succeeds) {
            QCOMPARE(client.auth->request(QStringLiteral("/ai/catalog")), Json::array());
        } else {
            QCOMPARE(failure_of([&] { client.auth->request(QStringLiteral("/ai/catalog")); }).status_code(), 401);
        }
        QCOMPARE(service.count(QStringLiteral("/auth/refresh")), 1);
        QCOMPARE(service.count(QStringLiteral("/ai/catalog")), 2);
    }

    // With nothing to renew from, the client raises the 401 itself: the call list stays empty, so
    // the status did not come from the service. JSON and binary requests behave alike.
    void no_stored_refresh_token() {
        ScriptedService service;
        service.answer = [](const QString&, const QString&) { return Json::object(); };
        Client client(closed_base(), {{}, service.fn(), {}});
        const auto e = failure_of([&] { client.auth->request(QStringLiteral("/ai/wallet")); });
        QCOMPARE(e.message(), QStringLiteral("登录状态已失效，请重新登录。"));
        QCOMPARE(e.status_code(), 401);
        QVERIFY(failure_of([&] { client.auth->request_bytes(QStringLiteral("/ai/assets/a/b")); }).status_code() == 401);
        QVERIFY(service.calls.isEmpty());
    }

    void concurrent_callers_share_one_renewal() {
        ScriptedService service;
        service.answer = [&](const QString& path, const QString&) {
            if (path == QLatin1String("/auth/refresh")) {
                // Keeps the renewal open for 50 ms so that the other threads arrive while it runs.
                // With an instant answer a client that does not share renewals could pass by luck.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return token_json(900, QString(32, u'n'));
            }
            return Json::object();
        };
        Client client(closed_base(), {{}, service.fn(), {}});
        client.auth->replace_tokens(token_json(1));  // within the renewal margin
        // An exception that leaves a thread function ends the program, so failures are counted
        // here and checked on the main thread after the joins.
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                try {
                    client.auth->request(QStringLiteral("/ai/wallet"));
                } catch (...) {
                    ++failures;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        QCOMPARE(failures.load(), 0);
        // Eight callers start with a token that needs renewing, yet one refresh must serve them
        // all: the others wait for it and then use its token, giving one refresh and eight wallet
        // calls.
        QCOMPARE(service.count(QStringLiteral("/auth/refresh")), 1);
        QCOMPARE(service.count(QStringLiteral("/ai/wallet")), 8);
    }

    void json_request_headers() {
        FakeHttpServer server;
        server.on("POST", "/x", FakeResponse::json(200, "{}"));
        server.on("GET", "/x", FakeResponse::json(200, "{}"));
        Json payload = Json::object();
        payload["名"] = "值";
        payload["n"] = 1;
        _json_request(server.base() + "/x", QStringLiteral("POST"), payload, QStringLiteral("tok"));
        const auto request = server.requests().constFirst();
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("Cache-Control"), QByteArray("no-store"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok"));
        QCOMPARE(request.body, QStringLiteral(R"({"名":"值","n":1})").toUtf8());
        // Without a payload and a token, the headers that describe them must be absent, not empty.
        _json_request(server.base() + "/x", QStringLiteral("GET"));
        QVERIFY(!server.requests().last().has_header("Authorization"));
        QVERIFY(!server.requests().last().has_header("Content-Type"));
    }

    void json_request_replies_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");  // empty: accepted
        QTest::addColumn<QString>("code");
        // The brackets and quotes take 4 bytes, so 2097152 - 4 letters make a body of exactly
        // 2097152 bytes, the largest accepted. The next row uses one letter more and must be
        // refused.
        const QByteArray at_cap = "[\"" + QByteArray(2097152 - 4, 'a') + "\"]";
        QTest::newRow("2 MiB exactly") << 200 << at_cap << ""
                                       << "";
        QTest::newRow("one byte more") << 200 << QByteArray("[\"" + QByteArray(2097152 - 3, 'a') + "\"]")
                                       << "商业服务响应过大。"
                                       << "";
        QTest::newRow("204 empty") << 204 << QByteArray() << ""
                                   << "";
        QTest::newRow("200 empty") << 200 << QByteArray() << "商业服务返回了无效响应。"
                                   << "";
        // A lone number or string is valid JSON but still refused: a reply has to be an object or
        // an array.
        QTest::newRow("number") << 200 << QByteArray("42") << "商业服务返回了无效响应。"
                                << "";
        QTest::newRow("text") << 200 << QByteArray("\"ok\"") << "商业服务返回了无效响应。"
                              << "";
        // The byte 0xff never occurs in UTF-8, so this body is refused although its JSON structure
        // is well formed.
        QTest::newRow("not utf-8") << 200 << QByteArray("{\"a\":\"\xff\"}") << "商业服务返回了无效响应。"
                                   << "";
        QTest::newRow("detail object") << 409 << QByteArray(R"({"detail":{"code":"X","message":"Y"}})") << "Y"
                                       << "X";
        QTest::newRow("detail text") << 400 << QByteArray(R"({"detail":"账号已停用"})") << "账号已停用"
                                     << "";
        // An empty message falls back to the general text, while the code sent along with it is
        // still passed on.
        QTest::newRow("detail empty") << 500 << QByteArray(R"({"detail":{"code":"Z","message":""}})")
                                      << "商业服务暂时无法完成请求。"
                                      << "Z";
        QTest::newRow("not json") << 502 << QByteArray("<html>bad gateway</html>") << "商业服务暂时无法完成请求。"
                                  << "";
        QTest::newRow("redirect") << 302 << QByteArray() << "商业服务暂时无法完成请求。"
                                  << "";
    }
    void json_request_replies() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QString, code);
        FakeHttpServer server;
        FakeResponse response = FakeResponse::json(status, body);
        // The target needs the server's address, which is known only now, so the redirect row is
        // built here and not in the table.
        if (status == 302) response = FakeResponse::redirect(server.base().toUtf8() + "/elsewhere");
        server.on("GET", "/x", response);
        try {
            const Json reply = _json_request(server.base() + "/x");
            QVERIFY2(message.isEmpty(), "accepted");
            // A 204 has no body, so it reads as an empty object. The confirm step of the password
            // reset relies on this.
            if (status == 204) QCOMPARE(reply, Json::object());
        } catch (const CommercialNetworkError& e) {
            QCOMPARE(e.message(), message);
            QCOMPARE(e.code(), code);
            // A reply refused as invalid keeps its HTTP status even when that is 200. The
            // oversized row is the one failing row left out of this check.
            if (status != 200 || message == QStringLiteral("商业服务返回了无效响应。")) {
                QVERIFY(e.status_code().has_value());
                QCOMPARE(*e.status_code(), status);
            }
        }
        // Redirects must not be followed: the 302 counts as a failure and its target is never
        // requested.
        QCOMPARE(server.request_count("/elsewhere"), 0);
    }

    void unreachable_service() {
        const auto e = failure_of([] { _json_request(closed_base() + "/x"); });
        QCOMPARE(e.message(), QStringLiteral("无法连接商业服务，请检查网络后重试。"));
        // No answer arrived, so there is no status to report; callers can tell this from a refusal
        // by the service.
        QVERIFY(!e.status_code());
        QCOMPARE(failure_of([] { _binary_request(closed_base() + "/x", QStringLiteral("t")); }).message(),
                 QStringLiteral("无法连接商业 AI 服务。"));
    }

    void binary_request() {
        FakeHttpServer server;
        server.on("GET", "/ok", FakeResponse{200, {{"Content-Type", "image/png"}}, QByteArray(100, 'p')});
        server.on("GET", "/gone", FakeResponse::json(404, R"({"detail":"x"})"));
        QCOMPARE(_binary_request(server.base() + "/ok", QStringLiteral("t")), QByteArray(100, 'p'));
        const auto request = server.requests().constFirst();
        QCOMPARE(request.header("Accept"), QByteArray("image/png,image/jpeg,image/webp,application/octet-stream"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer t"));
        // The last argument is the size limit and is inclusive: 100 bytes pass a limit of 100 and
        // fail a limit of 99.
        QCOMPARE(_binary_request(server.base() + "/ok", QStringLiteral("t"), 10.0, 100).size(), 100);
        QCOMPARE(failure_of([&] { _binary_request(server.base() + "/ok", QStringLiteral("t"), 10.0, 99); }).message(),
                 QStringLiteral("AI 图片结果过大。"));
        const auto e = failure_of([&] { _binary_request(server.base() + "/gone", QStringLiteral("t")); });
        // The detail text sent by the service is not shown for binary requests; a fixed message
        // replaces it, but the status is kept.
        QCOMPARE(e.message(), QStringLiteral("AI 图片结果暂时无法读取。"));
        QCOMPARE(e.status_code(), 404);
    }

    void reset_status_table_data() {
        QTest::addColumn<bool>("confirmation");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::newRow("request 400") << false << 400 << "服务说明"
                                     << "SVC";
        QTest::newRow("request 422") << false << 422 << "服务说明"
                                     << "SVC";
        QTest::newRow("request 429") << false << 429 << "请求过于频繁，请稍后再试。"
                                     << "PASSWORD_RESET_RATE_LIMITED";
        QTest::newRow("request 503") << false << 503 << "账号恢复服务暂时不可用，请稍后重试。"
                                     << "PASSWORD_RESET_UNAVAILABLE";
        QTest::newRow("request 500") << false << 500 << "服务说明"
                                     << "SVC";
        QTest::newRow("confirm 400") << true << 400 << "验证码无效、已过期或已使用，请重新获取。"
                                     << "PASSWORD_RESET_CODE_INVALID";
        QTest::newRow("confirm 422") << true << 422 << "新密码不符合安全要求，请使用至少 12 个字符。"
                                     << "PASSWORD_RESET_PASSWORD_REJECTED";
        QTest::newRow("confirm 429") << true << 429 << "尝试次数过多，请稍后再试。"
                                     << "PASSWORD_RESET_RATE_LIMITED";
        QTest::newRow("confirm 503") << true << 503 << "账号恢复服务暂时不可用，请稍后重试。"
                                     << "PASSWORD_RESET_UNAVAILABLE";
        QTest::newRow("confirm 500") << true << 500 << "服务说明"
                                     << "SVC";
    }
    // The service sends the same code and message every time, so each difference comes from the
    // client. It replaces them for 429 and 503 in both steps, and for 400 and 422 in the confirm
    // step alone; other statuses pass through. The status itself is never changed.
    void reset_status_table() {
        QFETCH(bool, confirmation);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QString, code);
        FakeHttpServer server;
        const QString path = confirmation ? QStringLiteral("/auth/password-reset/confirm")
                                          : QStringLiteral("/auth/password-reset/request");
        server.on("POST", path, FakeResponse::json(status, R"({"detail":{"code":"SVC","message":"服务说明"}})"));
        Client client(server.base());
        const auto e = failure_of([&] {
            if (confirmation) {
                client.auth->confirm_password_reset(QString(64, u'C'), QStringLiteral("new password"));
            } else {
                client.auth->request_password_reset(QStringLiteral(" a@b.example "));
            }
        });
        QCOMPARE(e.message(), message);
        QCOMPARE(e.code(), code);
        QCOMPARE(e.status_code(), status);
        const Json body = body_of(server.requests().constFirst());
        if (confirmation) {
            QCOMPARE(from_std(body["token"]), QString(64, u'C'));
            QCOMPARE(from_std(body["new_password"]), QStringLiteral("new password"));
        } else {
            // The address was given with a space on each side, and the request must carry it
            // trimmed.
            QCOMPARE(body, (Json{{"email", "a@b.example"}}));
        }
    }

    void reset_replies_data() {
        QTest::addColumn<bool>("confirmation");
        QTest::addColumn<FakeResponse>("reply");
        QTest::addColumn<bool>("valid");
        QTest::newRow("accepted") << false << FakeResponse::json(200, R"({"accepted":true})") << true;
        // The flag must be the boolean true; the text "true" does not count. The confirm step is
        // just as strict and takes only an empty object or a 204.
        QTest::newRow("accepted as text") << false << FakeResponse::json(200, R"({"accepted":"true"})") << false;
        QTest::newRow("accepted false") << false << FakeResponse::json(200, R"({"accepted":false})") << false;
        QTest::newRow("confirm empty object") << true << FakeResponse::json(200, "{}") << true;
        QTest::newRow("confirm 204") << true << FakeResponse{204, {}, {}} << true;
        QTest::newRow("confirm with a key") << true << FakeResponse::json(200, R"({"ok":true})") << false;
        QTest::newRow("confirm array") << true << FakeResponse::json(200, "[]") << false;
    }
    void reset_replies() {
        QFETCH(bool, confirmation);
        QFETCH(FakeResponse, reply);
        QFETCH(bool, valid);
        FakeHttpServer server;
        server.on("POST", confirmation ? "/auth/password-reset/confirm" : "/auth/password-reset/request", reply);
        Client client(server.base());
        // Signs in first, so that the checks at the end can tell whether the reset removed the
        // tokens.
        client.auth->replace_tokens(token_json());
        try {
            if (confirmation) {
                client.auth->confirm_password_reset(QString(64, u'C'), QStringLiteral("pw"));
            } else {
                client.auth->request_password_reset(QStringLiteral("a@b.example"));
            }
            QVERIFY(valid);
        } catch (const CommercialNetworkError& e) {
            QVERIFY(!valid);
            QCOMPARE(e.message(), QStringLiteral("账号恢复服务返回了无效响应。"));
        }
        // A confirmed reset ends the session; anything else leaves the tokens alone.
        const bool signed_out = confirmation && valid;
        QCOMPARE(client.store->get_secret(REFRESH_TOKEN_SECRET).has_value(), !signed_out);
        QCOMPARE(client.auth->has_access_token(), !signed_out);
    }

    void recovery_codes_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("valid");
        // 32 + 6 + 26 = 64 characters. The middle part brings in a lower-case letter, digits, '_'
        // and '-', so the accepted alphabet is tested beyond the letter A.
        const QString code = QString(32, u'A') + QStringLiteral("bz09_-") + QString(26, u'x');
        QTest::newRow("exact") << code << true;
        QTest::newRow("pasted with breaks")
            << QStringLiteral(" ") + code.left(20) + QStringLiteral("\r\n\t ") + code.mid(20) + QStringLiteral("\n")
            << true;
        QTest::newRow("63") << code.left(63) << false;
        QTest::newRow("65") << code + QStringLiteral("a") << false;
        QTest::newRow("plus") << code.left(63) + QStringLiteral("+") << false;
        // This is a full code with one extra character. Ordinary spaces, tabs and line breaks are
        // stripped, but a no-break space is not, so the code is refused.
        QTest::newRow("no-break space") << code.left(32) + QChar(0x00a0) + code.mid(32) << false;
        // The length is right at 64, but U+FF21 is a letter only in the Unicode sense; the check
        // must accept ASCII letters alone.
        QTest::newRow("full-width letter") << code.left(63) + QChar(0xff21) << false;
    }
    void recovery_codes() {
        QFETCH(QString, input);
        QFETCH(bool, valid);
        ScriptedService service;
        service.answer = [](const QString&, const QString&) { return Json::object(); };
        Client client(closed_base(), {{}, service.fn(), {}});
        try {
            QCOMPARE(normalize_recovery_code(input).size(), 64);
            QVERIFY(valid);
            client.auth->confirm_password_reset(input, QStringLiteral("pw"));
            QCOMPARE(service.calls.size(), 1);
        } catch (const CommercialNetworkError& e) {
            QVERIFY(!valid);
            QCOMPARE(e.message(), QStringLiteral("请输入邮件中的完整一次性验证码。"));
            QCOMPARE(e.code(), QStringLiteral("PASSWORD_RESET_CODE_INVALID"));
            QVERIFY(!e.status_code());
            // The reset call must apply the same check itself, before sending: the call list stays
            // empty and the error has no status.
            QVERIFY_THROWS_EXCEPTION(CommercialNetworkError,
                                     client.auth->confirm_password_reset(input, QStringLiteral("pw")));
            QVERIFY(service.calls.isEmpty());
        }
    }

    void sign_out() {
        // The service is down: the local tokens go anyway.
        Client down(closed_base());
        down.auth->replace_tokens(token_json());
        down.auth->logout();
        QVERIFY(!down.auth->has_access_token());
        QVERIFY(!down.store->get_secret(REFRESH_TOKEN_SECRET));

        FakeHttpServer server;
        server.on("POST", "/auth/logout", FakeResponse::json(200, "{}"));
        Client client(server.base());
        client.auth->replace_tokens(token_json());
        client.auth->logout();
        // The logout request names the refresh token in its body, so it has to be read from the
        // store before the store is cleared.
        QCOMPARE(body_of(server.requests().constFirst()), (Json{{"refresh_token", to_std(REFRESH)}}));
        QVERIFY(!client.auth->has_access_token());
        // Without a stored refresh token nothing is sent.
        client.auth->logout();
        // The count is still 1 from the first logout, so the second one made no request.
        QCOMPARE(server.request_count(), 1);
    }
};

// Builds a main() around a QCoreApplication, so the tests need no display. The .moc include after
// it is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCommercialAuth)
#include "tst_ai_commercial_auth.moc"
