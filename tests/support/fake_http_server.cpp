/*
 * Serves scripted or computed HTTP answers from a thread of its own and records what clients sent.
 * The constructor starts the thread and waits until the socket listens, so the port is known once
 * it returns. On the server thread each connection collects bytes until one request is complete,
 * gets its answer from a handler or else from the route's script, is recorded, and is then
 * answered and closed. Routes, handlers, recorded requests, counters and the port are shared with
 * the test's thread under one mutex. The destructor stops and joins the thread before the shared
 * state goes away.
 */
#include "fake_http_server.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace qimu::test {

namespace {

// Returns the same empty value for a missing header and for one sent empty; `has_header` tells the
// two apart.
QByteArray find_header(const FakeHeaders& headers, const QByteArray& name) {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

QByteArray reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // A status without an entry still gives a well-formed line: 418 is sent as "HTTP/1.1 418
        // Status".
        default:
            return "Status";
    }
}

// A throwaway certificate for 127.0.0.1 that no trust store knows.
std::pair<QSslCertificate, QSslKey> self_signed_identity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The encoded version counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting an hour in the past tolerates small clock differences; the certificate ends 24
    // hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    // This points into the certificate, so the entry added below changes the subject in place.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same and the certificate's own key signs it, which makes it
    // self-signed. The signature comes last because it covers all the fields set above.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());

    const auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // `data` points into the BIO's own buffer, so the bytes must be copied before the BIO is
        // freed.
        QByteArray bytes(data, size);
        BIO_free(bio);
        return bytes;
    };
    const QByteArray cert_pem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    const QByteArray key_pem =
        pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return {QSslCertificate(cert_pem, QSsl::Pem), QSslKey(key_pem, QSsl::Ec, QSsl::Pem)};
}

// Runs `setup_` on the new thread and then its event loop. `anchor` is destroyed after `quit()`
// ends the loop, taking the server and its sockets with it on the thread they belong to.
class ServerThread : public QThread {
public:
    explicit ServerThread(std::function<void(QObject*)> setup) : setup_(std::move(setup)) {}

protected:
    // Everything made under `anchor` lives and dies in this thread.
    void run() override {
        QObject anchor;
        setup_(&anchor);
        exec();
    }

private:
    std::function<void(QObject*)> setup_;
};

}  // namespace

FakeResponse FakeResponse::json(int status, const QByteArray& body) {
    FakeResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = body;
    return response;
}

FakeResponse FakeResponse::redirect(const QByteArray& location, int status) {
    FakeResponse response;
    response.status = status;
    response.headers = {{"Location", location}};
    return response;
}

QByteArray RecordedRequest::path() const {
    // The query is cut off for route matching: "/items?page=2" gives "/items".
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

QByteArray RecordedRequest::header(const QByteArray& name) const { return find_header(headers, name); }

bool RecordedRequest::has_header(const QByteArray& name) const {
    for (const auto& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

// State used by both the test's thread and the server's. `mode` is set before the thread starts
// and does not change afterwards, so it is read without the lock; `listening` belongs to
// `start_mutex`.
struct FakeHttpServer::State {
    mutable QMutex mutex;
    QMap<QByteArray, QList<FakeResponse>> routes;
    QMap<QByteArray, Handler> handlers;
    QList<RecordedRequest> requests;
    int answers = 0;  // under `mutex`
    Mode mode = Mode::Http;
    quint16 port = 0;  // under `mutex`
    bool listening = false;
    std::condition_variable started;
    std::mutex start_mutex;
    std::unique_ptr<QThread> thread;

    FakeResponse take(const QByteArray& method, const QByteArray& path) {
        QMutexLocker lock(&mutex);
        auto found = routes.find(method + ' ' + path);
        // A route registered with an empty list answers 404, just like an unknown one.
        if (found == routes.end() || found->isEmpty()) {
            FakeResponse missing;
            missing.status = 404;
            return missing;
        }
        // The last answer is returned without being removed. With a script of 503 and 200, the
        // first request gets 503 and each later one 200.
        return found->size() > 1 ? found->takeFirst() : found->first();
    }

    void send(QTcpSocket* socket, const FakeResponse& response) {
        {
            // Counted before the first byte is written, so a client that has seen an answer also
            // finds it in `answers_sent()`. The lock is released before any socket work.
            QMutexLocker lock(&mutex);
            ++answers;
        }
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason_phrase(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
        // A Content-Length given in the response's own headers wins, so a test can announce a
        // length that differs from the body.
        if (response.send_length && find_header(response.headers, "Content-Length").isEmpty())
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        if (response.trickle_bytes <= 0) {
            socket->write(response.body);
            // Qt closes the connection only after the pending bytes are written, so the body is
            // not cut short.
            socket->disconnectFromHost();
            return;
        }
        // As a child of the socket, the timer dies with it. The shared offset carries the position
        // from one tick to the next.
        auto* timer = new QTimer(socket);
        auto offset = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, offset, response] {
            if (socket->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                return;
            }
            socket->write(response.body.mid(*offset, response.trickle_bytes));
            *offset += response.trickle_bytes;
            // A 10-byte body in pieces of 4 goes out as 4, 4 and 2 bytes; the offset then reaches
            // 12 and the connection closes in that third tick. An empty body closes at the first
            // tick.
            if (*offset >= response.body.size()) {
                timer->stop();
                socket->disconnectFromHost();
            }
        });
        // An interval of 0 would fire on every pass of the event loop, so at least 1 ms is used.
        timer->start(std::max(1, response.trickle_interval_ms));
    }

    // One request per connection: the answer always closes it.
    void serve(QTcpSocket* socket) {
        // A request may arrive in several pieces, so the buffer and the flag must outlive a single
        // `readyRead` call.
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            *buffer += socket->readAll();
            // Bytes after the first complete request are read but ignored, so one connection can't
            // be answered twice.
            if (*answered) return;
            const qsizetype head_end = buffer->indexOf("\r\n\r\n");
            if (head_end < 0) return;
            // Splitting at the line feed leaves a carriage return at the end of each line, which
            // `trimmed()` removes.
            const QList<QByteArray> lines = buffer->left(head_end).split('\n');
            const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
            RecordedRequest request;
            request.method = request_line.value(0);
            request.target = request_line.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
            }
            // A missing or unreadable length converts to 0, so such a request counts as complete
            // when its head ends.
            const qsizetype length = request.header("Content-Length").toLongLong();
            // The 4 is the blank line's "\r\n\r\n". With the head ending at 60 and a length of 5,
            // parsing waits for 69 bytes and starts afresh at the next `readyRead`.
            if (buffer->size() < head_end + 4 + length) return;
            request.body = buffer->mid(head_end + 4, length);
            *answered = true;
            Handler handler;
            {
                // The handler is copied out and runs without the lock, so it may itself call
                // methods such as `on()` or `requests()`, which take this non-recursive mutex.
                QMutexLocker lock(&mutex);
                handler = handlers.value(request.method + ' ' + request.path());
            }
            const FakeResponse response = handler ? handler(request) : take(request.method, request.path());
            {
                // Recorded after the handler has run but before anything is sent: a client holding
                // its answer finds the request in the list, while a handler does not yet see its
                // own.
                QMutexLocker lock(&mutex);
                requests.append(request);
            }
            if (response.delay_ms > 0) {
                // The socket is the timer's context, so the delayed send is dropped if the peer
                // disconnects and the socket is deleted first.
                QTimer::singleShot(response.delay_ms, socket, [this, socket, response] { send(socket, response); });
            } else {
                send(socket, response);
            }
        });
        // Data that arrived before the connection above was made may cause no further signal, so
        // one is queued by hand.
        if (socket->bytesAvailable() > 0) QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
    }

    void start(QObject* anchor) {
        listen(anchor);
        {
            // `listen()` has already stored the port, so a constructor that sees `listening` also
            // leaves a valid port behind.
            std::lock_guard lock(start_mutex);
            listening = true;
        }
        started.notify_all();
    }

    void listen(QObject* anchor) {
        QTcpServer* server = nullptr;
        if (mode == Mode::HttpsSelfSigned) {
            auto* ssl = new QSslServer(anchor);
            const auto [cert, key] = self_signed_identity();
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(cert);
            config.setPrivateKey(key);
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->setSslConfiguration(config);
            server = ssl;
        } else {
            server = new QTcpServer(anchor);
        }
        QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [this, server] {
            while (QTcpSocket* socket = server->nextPendingConnection()) serve(socket);
        });
        // Port 0 lets the system choose a free port, so several servers can run side by side. The
        // real number is known only after listening succeeds.
        if (!server->listen(QHostAddress::LocalHost, 0)) qFatal("the fake HTTP server cannot listen on 127.0.0.1");
        QMutexLocker lock(&mutex);
        port = server->serverPort();
    }
};

FakeHttpServer::FakeHttpServer(Mode mode) : state_(std::make_shared<State>()) {
    state_->mode = mode;
    // A thread of our own rather than a posted call, so that start-up is ordered by plain thread
    // primitives that race checkers can see.
    State* state = state_.get();
    state->thread = std::make_unique<ServerThread>([state](QObject* anchor) { state->start(anchor); });
    state->thread->start();
    std::unique_lock lock(state->start_mutex);
    // The predicate covers both a notification sent before the wait began and a spurious wake-up.
    state->started.wait(lock, [state] { return state->listening; });
}

// The thread uses a raw pointer to the state, so it must have ended before `state_` is released.
FakeHttpServer::~FakeHttpServer() {
    state_->thread->quit();
    state_->thread->wait();
}

quint16 FakeHttpServer::port() const {
    QMutexLocker lock(&state_->mutex);
    return state_->port;
}

QString FakeHttpServer::base() const {
    const QString scheme = state_->mode == Mode::HttpsSelfSigned ? QStringLiteral("https") : QStringLiteral("http");
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port());
}

QUrl FakeHttpServer::url(const QString& path) const { return QUrl(base() + path); }

// Registering a route again replaces what is left of its script. The path is compared with the
// request's as sent, so it must be written percent-encoded where the client encodes it, and
// without a query.
void FakeHttpServer::on(const QByteArray& method, const QString& path, const QList<FakeResponse>& responses) {
    QMutexLocker lock(&state_->mutex);
    state_->routes.insert(method.toUpper() + ' ' + path.toUtf8(), responses);
}

void FakeHttpServer::on(const QByteArray& method, const QString& path, const FakeResponse& response) {
    on(method, path, QList<FakeResponse>{response});
}

void FakeHttpServer::handle(const QByteArray& method, const QString& path, Handler handler) {
    QMutexLocker lock(&state_->mutex);
    state_->handlers.insert(method.toUpper() + ' ' + path.toUtf8(), std::move(handler));
}

// Returns a copy, which stays unchanged while the server thread goes on recording.
QList<RecordedRequest> FakeHttpServer::requests() const {
    QMutexLocker lock(&state_->mutex);
    return state_->requests;
}

int FakeHttpServer::request_count() const {
    QMutexLocker lock(&state_->mutex);
    return int(state_->requests.size());
}

int FakeHttpServer::answers_sent() const {
    QMutexLocker lock(&state_->mutex);
    return state_->answers;
}

// Counts requests of any method to `path`, with their queries ignored.
int FakeHttpServer::request_count(const QString& path) const {
    QMutexLocker lock(&state_->mutex);
    const QByteArray wanted = path.toUtf8();
    return int(std::count_if(state_->requests.begin(), state_->requests.end(),
                             [&](const RecordedRequest& request) { return request.path() == wanted; }));
}

}  // namespace qimu::test
