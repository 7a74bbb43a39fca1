#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

// A small HTTP/1.1 server on 127.0.0.1 for tests of remote services. It runs in its own thread,
// so a blocking client on the test's thread can talk to it. Each route (method and path, the
// query ignored) answers from a script; every request is recorded before it is answered.

namespace qimu::test {

using FakeHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct FakeResponse {
    int status = 200;
    FakeHeaders headers;
    QByteArray body;
    // Wait before anything of the answer is sent.
    int delay_ms = 0;
    // > 0: after the head, the body goes out in pieces of this many bytes, one per interval.
    int trickle_bytes = 0;
    int trickle_interval_ms = 50;
    // false: no Content-Length, the body ends when the connection closes.
    bool send_length = true;

    static FakeResponse json(int status, const QByteArray& body);
    // A redirect answer naming `location`.
    static FakeResponse redirect(const QByteArray& location, int status = 302);
};

struct RecordedRequest {
    QByteArray method;
    QByteArray target;  // path and query, as sent
    FakeHeaders headers;
    QByteArray body;

    QByteArray path() const;
    // The first header of that name, compared without case; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool has_header(const QByteArray& name) const;
};

class FakeHttpServer {
public:
    enum class Mode { Http, HttpsSelfSigned };

    explicit FakeHttpServer(Mode mode = Mode::Http);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    quint16 port() const;
    // "http://127.0.0.1:<port>" (https in the TLS mode), no trailing slash.
    QString base() const;
    QUrl url(const QString& path) const;

    // The answers of one route, in turn; the last one keeps answering. A route without a script
    // answers 404 with an empty body.
    void on(const QByteArray& method, const QString& path, const QList<FakeResponse>& responses);
    void on(const QByteArray& method, const QString& path, const FakeResponse& response);
    // An answer made from the request itself, on the server's thread; takes precedence over a script.
    using Handler = std::function<FakeResponse(const RecordedRequest& request)>;
    void handle(const QByteArray& method, const QString& path, Handler handler);

    QList<RecordedRequest> requests() const;
    int request_count() const;
    int request_count(const QString& path) const;
    // Answers whose sending began. A delayed answer to a peer that has gone meanwhile is never sent,
    // so a client that gives up early leaves this behind `request_count`.
    int answers_sent() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qimu::test
