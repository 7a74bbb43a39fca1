/*
 * Drives http::exchange against a fake server and checks both ends: what the caller gets back and
 * what the server recorded. Tests start from a plain GET, adjust it, and either read the response
 * or compare the failure kind carried by the exception. Routes are registered before the exchange,
 * which returns only with a response or throws. Several tests also rest on the server's request
 * count, since a refused or cancelled request must not have reached it.
 */
#include <QTest>

#include <QElapsedTimer>
#include <QTcpServer>

#include "core/http.h"
#include "fake_http_server.h"

using namespace qimu;
using test::FakeHttpServer;
using test::FakeResponse;

Q_DECLARE_METATYPE(http::Failure)

namespace {

// Turns the expected HttpError into its kind so that it can be compared. An exchange that succeeds
// ends the whole test program through qFatal, and an exception of another type passes on to the
// caller.
http::Failure failure_of(const http::Request& request) {
    try {
        http::exchange(request);
    } catch (const http::HttpError& error) {
        return error.failure();
    }
    qFatal("the exchange was expected to fail");
}

http::Request get(const QUrl& url) {
    http::Request request;
    request.url = url;
    // Long enough for the ordinary tests; those about time set their own limit.
    request.timeout = std::chrono::seconds(20);
    return request;
}

}  // namespace

class TestHttp : public QObject {
    Q_OBJECT
private slots:
    void sends_exactly_the_given_request();
    void answers_of_any_status_data();
    void answers_of_any_status();
    void redirect_is_returned_not_followed();
    void body_cap_data();
    void body_cap();
    void whole_exchange_times_out();
    void refused_connection_is_a_network_failure();
    void cancel_before_sending_sends_nothing();
    void cancel_during_a_trickled_body();
    void self_signed_certificate_is_refused();
    void header_with_a_line_break_is_never_sent_data();
    void header_with_a_line_break_is_never_sent();
};

void TestHttp::sends_exactly_the_given_request() {
    FakeHttpServer server;
    server.on("POST", "/v1beta/interactions", FakeResponse::json(200, R"({"ok":true})"));

    http::Request request = get(server.url("/v1beta/interactions?alt=json"));
    // Given in lower case on purpose: the server has to record POST.
    request.method = "post";
    request.headers = {{"x-goog-api-key", "AIzaSECRET-key"}, {"Content-Type", "application/json"}};
    request.body = QByteArray(R"({"model":"m","input":"文本"})");
    const http::Response response = http::exchange(request);

    QCOMPARE(response.status, 200);
    QCOMPARE(response.body, QByteArray(R"({"ok":true})"));
    // The name is asked for in lower case, so the lookup must not depend on the case the server
    // used.
    QCOMPARE(response.header("content-type"), QByteArray("application/json"));

    const auto requests = server.requests();
    // Exactly one request: nothing is sent ahead of it and nothing is repeated.
    QCOMPARE(requests.size(), 1);
    const test::RecordedRequest& seen = requests.first();
    QCOMPARE(seen.method, QByteArray("POST"));
    QCOMPARE(seen.target, QByteArray("/v1beta/interactions?alt=json"));
    QCOMPARE(seen.header("x-goog-api-key"), QByteArray("AIzaSECRET-key"));
    QCOMPARE(seen.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(seen.body, *request.body);
    // The key travels in its one header and nowhere else.
    for (const auto& [name, value] : seen.headers) {
        if (name.compare("x-goog-api-key", Qt::CaseInsensitive) != 0)
            QVERIFY2(!value.contains("SECRET"), name.constData());
    }
    QVERIFY(!seen.target.contains("SECRET"));
    QVERIFY(!seen.has_header("Cookie"));
}

void TestHttp::answers_of_any_status_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("ok") << 200 << QByteArray(R"({"id":"x"})");
    QTest::newRow("no content") << 204 << QByteArray();
    QTest::newRow("bad request") << 400 << QByteArray(R"({"error":{"code":400}})");
    QTest::newRow("not found") << 404 << QByteArray("missing");
    QTest::newRow("rate limited") << 429 << QByteArray(R"({"error":{"status":"RESOURCE_EXHAUSTED"}})");
    QTest::newRow("unavailable") << 503 << QByteArray("busy");
}

// An answer with an error status is still an answer: exchange returns 400 or 503 with its body and
// does not throw, leaving the caller to judge the status.
void TestHttp::answers_of_any_status() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    FakeHttpServer server;
    FakeResponse answer = FakeResponse::json(status, body);
    // A 204 has no content, so the headers that json() set are dropped as well.
    if (status == 204) answer.headers.clear();
    server.on("GET", "/x", answer);
    const http::Response response = http::exchange(get(server.url("/x")));
    QCOMPARE(response.status, status);
    QCOMPARE(response.body, body);
}

void TestHttp::redirect_is_returned_not_followed() {
    FakeHttpServer server;
    server.on("GET", "/start", FakeResponse::redirect(server.url("/elsewhere").toEncoded()));
    server.on("GET", "/elsewhere", FakeResponse::json(200, "{}"));

    http::Request request = get(server.url("/start"));
    // With a key attached, following the redirect could carry it to an address the caller never
    // named.
    request.headers = {{"x-goog-api-key", "k"}};
    const http::Response response = http::exchange(request);
    QCOMPARE(response.status, 302);
    QCOMPARE(response.header("Location"), server.url("/elsewhere").toEncoded());
    QCOMPARE(server.request_count("/elsewhere"), 0);
    // Together with the zero above, this shows that the one request went to /start.
    QCOMPARE(server.request_count(), 1);
}

void TestHttp::body_cap_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("declared");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("exactly the cap") << 1000 << true << true;
    QTest::newRow("one over") << 1001 << true << false;
    // Without a length the reader itself has to stop at cap + 1.
    QTest::newRow("exactly the cap, undeclared") << 1000 << false << true;
    QTest::newRow("one over, undeclared") << 1001 << false << false;
    QTest::newRow("far over, undeclared") << 300000 << false << false;
}

void TestHttp::body_cap() {
    QFETCH(int, size);
    QFETCH(bool, declared);
    QFETCH(bool, accepted);
    FakeHttpServer server;
    FakeResponse answer;
    answer.body = QByteArray(size, 'b');
    // With declared false the length is not announced, so the cap has to hold while the body is
    // being read.
    answer.send_length = declared;
    server.on("GET", "/big", answer);

    http::Request request = get(server.url("/big"));
    // The cap is inclusive: 1000 bytes pass, 1001 end as TooLarge and not as a shortened body.
    request.max_body_bytes = 1000;
    if (accepted) {
        QCOMPARE(http::exchange(request).body.size(), size);
    } else {
        QCOMPARE(failure_of(request), http::Failure::TooLarge);
    }
}

void TestHttp::whole_exchange_times_out() {
    FakeHttpServer server;
    // Both answers would be complete after 20 s, before the client's default 30 s: only the
    // request's own 300 ms can end them as a time-out.
    FakeResponse slow = FakeResponse::json(200, "{}");
    slow.delay_ms = 20000;
    server.on("GET", "/slow", slow);
    // A trickle keeps the connection busy, so only a deadline over the whole exchange ends it.
    FakeResponse trickle;
    trickle.body = QByteArray(400, 't');
    trickle.trickle_bytes = 1;
    // 400 bytes at one every 50 ms take 20 s; only about six have arrived when the 300 ms are
    // over.
    trickle.trickle_interval_ms = 50;
    server.on("GET", "/trickle", trickle);

    for (const QString& path : {QStringLiteral("/slow"), QStringLiteral("/trickle")}) {
        http::Request request = get(server.url(path));
        request.timeout = std::chrono::milliseconds(300);
        QCOMPARE(failure_of(request), http::Failure::Timeout);
    }
}

void TestHttp::refused_connection_is_a_network_failure() {
    quint16 port = 0;
    {
        // Port 0 lets the system pick a free port. The listener closes at the end of this block,
        // so nothing is listening there when the request is made.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    QCOMPARE(failure_of(get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)))), http::Failure::Network);
}

void TestHttp::cancel_before_sending_sends_nothing() {
    FakeHttpServer server;
    http::Request request = get(server.url("/x"));
    // Already true at the first question, so the exchange must ask before it sends; the zero count
    // proves that it did.
    request.cancelled = [] { return true; };
    QCOMPARE(failure_of(request), http::Failure::Cancelled);
    QCOMPARE(server.request_count(), 0);
}

void TestHttp::cancel_during_a_trickled_body() {
    FakeHttpServer server;
    FakeResponse trickle;
    trickle.body = QByteArray(300, 't');
    trickle.trickle_bytes = 1;
    trickle.trickle_interval_ms = 100;  // 30 s for the whole body
    server.on("GET", "/trickle", trickle);

    QElapsedTimer clock;
    // At one byte every 100 ms, waiting past 300 ms puts the cancellation in the middle of the
    // body and not before its start.
    clock.start();
    http::Request request = get(server.url("/trickle"));
    request.timeout = std::chrono::seconds(60);
    // Set once the server holds the request and has begun to answer.
    request.cancelled = [&] { return server.request_count() > 0 && clock.elapsed() > 300; };
    // Without the cancellation the body would be complete after 30 s, inside the 60 s: only the
    // cancellation ends it with this failure.
    QCOMPARE(failure_of(request), http::Failure::Cancelled);
}

void TestHttp::self_signed_certificate_is_refused() {
    FakeHttpServer server(FakeHttpServer::Mode::HttpsSelfSigned);
    server.on("GET", "/x", FakeResponse::json(200, "{}"));
    http::Request request = get(server.url("/x"));
    // The key must not leave the client: the connection fails while it is being secured, before a
    // request is written, hence the count of zero.
    request.headers = {{"x-goog-api-key", "k"}};
    QCOMPARE(failure_of(request), http::Failure::Network);
    QCOMPARE(server.request_count(), 0);
}

void TestHttp::header_with_a_line_break_is_never_sent_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    // Written out as it stands, this value would end its line after k and add X-Injected as a
    // header of its own.
    QTest::newRow("CR LF in a value") << QByteArray("x-goog-api-key") << QByteArray("k\r\nX-Injected: 1");
    QTest::newRow("LF in a value") << QByteArray("x-goog-api-key") << QByteArray("k\nX-Injected: 1");
    // The length is given because a plain C string would end at the NUL and leave just k.
    QTest::newRow("NUL in a value") << QByteArray("x-goog-api-key") << QByteArray("k\0x", 3);
    // On the wire this would read as a header a with the value "b: c".
    QTest::newRow("colon in a name") << QByteArray("a: b") << QByteArray("c");
}

void TestHttp::header_with_a_line_break_is_never_sent() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    FakeHttpServer server;
    http::Request request = get(server.url("/x"));
    request.headers = {{name, value}};
    QCOMPARE(failure_of(request), http::Failure::InvalidRequest);
    // The refusal comes from checking the request itself, so the server sees nothing of it.
    QCOMPARE(server.request_count(), 0);
}

QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
