/*
 * Signs the desktop user in through the system browser and attaches an access token to service
 * requests. Login opens a loopback port, sends the browser to the authorize page with a PKCE
 * challenge and a state, waits for the callback and exchanges its code for tokens. The refresh
 * token goes to the credential store; the access token stays in memory under token_mutex_, with a
 * generation number that rises at each change. request() and request_bytes() renew a token that is
 * near expiry or was refused with 401, sharing one renewal between threads. Where both are held,
 * renewal_mutex_ is taken before token_mutex_.
 */
#include "ai/services/commercial_client/auth_client.h"

#include <atomic>
#include <chrono>
#include <future>

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include "ai/services/commercial_client/secure_store.h"
#include "core/http.h"

namespace qimu {
namespace {

using Clock = std::chrono::steady_clock;

const QString GENERIC_FAILURE = QStringLiteral("商业服务暂时无法完成请求。");
const QString INVALID_REPLY = QStringLiteral("商业服务返回了无效响应。");
const QString LOGIN_REPLY_INVALID = QStringLiteral("登录响应无效。");
const QString RECOVERY_REPLY_INVALID = QStringLiteral("账号恢复服务返回了无效响应。");
// A token this close to its expiry already counts as stale, so that it does not run out while a
// request is on its way.
constexpr qint64 RENEW_MARGIN_SECONDS = 15;
// With the two limits below, this bounds what stray local connections can tie up: 8 sockets, about
// 8 KiB of request head each, for 5 seconds.
constexpr int MAX_CALLBACK_CONNECTIONS = 8;
constexpr qsizetype MAX_CALLBACK_HEAD_BYTES = 8192;
constexpr int CALLBACK_READ_DEADLINE_MS = 5000;

// Truncates to whole milliseconds with a floor of 1: 0.25 gives 250, while 0.0004, zero and
// negative values give 1, so a zero timeout does not reach the transport.
std::chrono::milliseconds timeout_ms(double seconds) {
    return std::chrono::milliseconds(qMax<qint64>(1, static_cast<qint64>(seconds * 1000.0)));
}

QString base64url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// count must be a multiple of 4. The generator fills whole 32-bit words, 16 of them for 64 bytes,
// and the bytes of an incomplete last word would stay uninitialized.
QByteArray random_bytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    // The system generator reads the operating system's cryptographic source.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data()) + count / 4);
    return bytes;
}

// A JSON value as the text Python's str() would give for the simple cases the service sends.
QString json_text(const Json& value) {
    if (value.is_string()) return from_std(value.get<std::string>());
    if (value.is_null()) return {};
    return from_std(value.dump());
}

// Sorts transport failures by what callers must do with them. An oversized reply and a
// cancellation are definite outcomes; the rest become no_answer, which tells the job code that the
// request's fate is unknown and a running job should stay remembered.
[[noreturn]] void throw_transport_failure(const http::HttpError& e, const QString& unreachable,
                                          const QString& too_large) {
    switch (e.failure()) {
        case http::Failure::TooLarge:
            throw CommercialNetworkError(too_large);
        case http::Failure::Cancelled:
            throw CommercialNetworkError(QStringLiteral("请求已取消。"), std::nullopt, REQUEST_CANCELLED_CODE);
        default:
            throw CommercialNetworkError::no_answer(unreachable);
    }
}

bool is_success(int status) { return status >= 200 && status < 300; }

// Takes code and message from a "detail" object, or the message alone when "detail" is a string.
// The HTTP status is passed on in each case, because authenticated() and the password reset
// mapping decide by it.
[[noreturn]] void throw_error_reply(const http::Response& response) {
    QString message;
    QString code;
    try {
        // A body longer than the limit is cut and then usually no longer parses, which leads to
        // the generic message like other unreadable bodies.
        const Json body = parse_json(response.body.left(MAX_ERROR_BODY_BYTES));
        if (body.is_object() && body.contains("detail")) {
            const Json& detail = body["detail"];
            if (detail.is_object()) {
                if (detail.contains("code")) code = json_text(detail["code"]);
                if (detail.contains("message")) message = json_text(detail["message"]);
            } else if (detail.is_string()) {
                message = json_text(detail);
            }
        }
    } catch (const Error&) {
        // Not JSON: the generic message below.
    }
    throw CommercialNetworkError(message.trimmed().isEmpty() ? GENERIC_FAILURE : message, response.status, code);
}

// ---------------------------------------------------------------------------------------------
// The loopback callback of one sign-in attempt.

struct CallbackPage {
    int status;
    const char* reason;
    QString title;
    QString message;
};

// Both texts are escaped before they enter the HTML. They go into one arg() call, which replaces
// the markers in a single pass, so a "%2" inside the title would not be filled in by mistake.
QByteArray render_page(const CallbackPage& page) {
    const QString title = page.title.toHtmlEscaped();
    const QString html = QStringLiteral(
                             "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                             "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                             "<title>%1</title></head>"
                             "<body style=\"font-family:sans-serif;max-width:680px;margin:64px auto;padding:0 24px\">"
                             "<h2>%1</h2><p>%2</p></body></html>\n")
                             .arg(title, page.message.toHtmlEscaped());
    const QByteArray body = html.toUtf8();
    QByteArray out = "HTTP/1.1 " + QByteArray::number(page.status) + ' ' + page.reason + "\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    // Content-Length counts UTF-8 bytes, not characters; a Chinese character usually takes three,
    // so the length of the QString would make the browser cut the page short.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

}  // namespace

// State shared by the thread waiting in login_with_system_browser(), the callback server thread
// and cancel_login(). The mutex guards taken, code, state and error; cancel and port are atomic
// because they are used without it. expected_state is set before the server starts and only read
// afterwards.
struct DesktopAuthClient::LoginAttempt {
    QString expected_state;
    std::atomic<bool> cancel{false};
    std::atomic<quint16> port{0};

    std::mutex mutex;
    std::condition_variable callback_event;
    bool taken = false;
    QString code;
    QString state;
    QString error;

    // The answer to one complete request head; `first` tells whether it took the callback.
    QByteArray answer(const QByteArray& head, bool& first) {
        first = false;
        // A head without header lines contains no line break; indexOf() then gives -1, for which
        // left() returns the whole head, so a bare request line is still parsed.
        const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
        if (line.size() != 3 || !line[2].startsWith("HTTP/")) {
            return render_page({400, "Bad Request", QStringLiteral("请求无效"), QStringLiteral("请求无法识别。")});
        }
        if (line[0] != "GET") {
            return render_page(
                {501, "Not Implemented", QStringLiteral("不支持的请求"), QStringLiteral("该地址只接受 GET 请求。")});
        }
        const QByteArray target = line[1];
        const qsizetype mark = target.indexOf('?');
        const QByteArray path = mark < 0 ? target : target.left(mark);
        if (path != "/callback") {
            return render_page(
                {404, "Not Found", QStringLiteral("页面不存在"), QStringLiteral("该地址不是栖木登录回调。")});
        }
        QByteArray raw_query = mark < 0 ? QByteArray() : target.mid(mark + 1);
        // Form encoding writes a space as "+", which QUrlQuery leaves as it is. A real plus sign
        // arrives as %2B and is not touched by this.
        raw_query.replace('+', "%20");
        const QUrlQuery query(QString::fromUtf8(raw_query));
        const auto first_value = [&](const QString& key) { return query.queryItemValue(key, QUrl::FullyDecoded); };
        CallbackPage page{200, "OK", QStringLiteral("栖木登录成功"), QStringLiteral("您可以关闭此页面并返回栖木。")};
        {
            std::lock_guard lock(mutex);
            // One attempt accepts one callback. A browser that reloads the page gets 409, and the
            // values already handed to the waiting sign-in stay unchanged.
            if (taken) {
                return render_page(
                    {409, "Conflict", QStringLiteral("登录回调已处理"), QStringLiteral("请返回栖木查看登录状态。")});
            }
            taken = true;
            code = first_value(QStringLiteral("code"));
            state = first_value(QStringLiteral("state"));
            error = first_value(QStringLiteral("error"));
            first = true;
            // These branches only choose the page the browser shows. The waiting thread repeats
            // the checks on the stored values before it exchanges the code.
            if (!error.isEmpty()) {
                page = {400, "Bad Request", QStringLiteral("栖木登录未完成"),
                        QStringLiteral("授权请求已取消或被拒绝。")};
            } else if (state != expected_state) {
                page = {400, "Bad Request", QStringLiteral("栖木登录校验失败"),
                        QStringLiteral("请返回栖木重新发起登录。")};
            } else if (code.isEmpty()) {
                page = {400, "Bad Request", QStringLiteral("栖木登录校验失败"),
                        QStringLiteral("登录回调缺少授权码，请重新登录。")};
            }
        }
        return render_page(page);
    }
};

namespace {

// Serves the callback port from one event-driven thread: a stalled or oversized request only ever
// costs its own connection, never the callback.
class CallbackServerThread : public QThread {
public:
    using Answer = std::function<QByteArray(const QByteArray& head, bool& first)>;
    // Both callbacks run on this thread, not on the one that created the object, so what they
    // touch needs its own locking.
    CallbackServerThread(Answer answer, std::function<void()> taken)
        : answer_(std::move(answer)), taken_(std::move(taken)) {}
    // Gives the port once the server listens, or 0 when it could not. May be called once, since a
    // promise hands out a single future.
    std::future<quint16> ready() { return ready_.get_future(); }

protected:
    void run() override {
        // Created inside run() so that the server and its sockets belong to this thread and their
        // signals are handled by the event loop below.
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0) || !server.isListening() ||
            server.serverAddress() != QHostAddress(QHostAddress::LocalHost)) {
            server.close();
            ready_.set_value(0);
            return;
        }
        int open = 0;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server, &open] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                if (open >= MAX_CALLBACK_CONNECTIONS) {
                    socket->abort();
                    socket->deleteLater();
                    continue;
                }
                ++open;
                // The count falls when the socket object is destroyed, so a slot is returned
                // whether the connection was answered, aborted or timed out.
                QObject::connect(socket, &QObject::destroyed, &server, [&open] { --open; });
                serve(socket);
            }
        });
        // Set only after the listener and its handler are in place: the sign-in thread blocks on
        // this value and opens the browser right after it.
        ready_.set_value(server.serverPort());
        exec();
    }

private:
    void serve(QTcpSocket* socket) {
        // A child of the socket, so it goes away with it. It is not stopped after the answer, and
        // therefore also ends a connection whose peer does not close in time.
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        QObject::connect(deadline, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        deadline->start(CALLBACK_READ_DEADLINE_MS);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            // Input after the answered head is read and dropped; a second request on the same
            // connection gets no reply.
            if (*answered) {
                socket->readAll();
                return;
            }
            // Reads at most up to 8196 buffered bytes, so a flood of data cannot grow the buffer.
            // A head may take 8192 bytes including its blank line: one ending at byte 8192 is
            // answered, one ending at byte 8193 is aborted. A shorter, incomplete head waits for
            // the next readyRead.
            buffer->append(socket->read(MAX_CALLBACK_HEAD_BYTES + 4 - buffer->size()));
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0 || end + 4 > MAX_CALLBACK_HEAD_BYTES) {
                if (buffer->size() >= MAX_CALLBACK_HEAD_BYTES) {
                    socket->abort();
                    socket->deleteLater();
                }
                return;
            }
            *answered = true;
            bool first = false;
            socket->write(answer_(buffer->left(end), first));
            // The page goes out before the sign-in hears of it: a failed sign-in tears this
            // server down at once, and the browser must still get its page.
            socket->flush();
            if (first) taken_();
            // Closes after pending data has been written, unlike abort(), which would discard what
            // is left of the page.
            socket->disconnectFromHost();
        });
    }

    Answer answer_;
    std::function<void()> taken_;
    std::promise<quint16> ready_;
};

}  // namespace

// The outcome of one renewal, shared by the thread that runs it and those that wait. Waiters hold
// their own pointer, so it outlives the reset of renewal_.
struct DesktopAuthClient::Renewal {
    bool done = false;
    std::exception_ptr failure;
};

// ---------------------------------------------------------------------------------------------

Json _json_request(const QString& url, const QString& method, const std::optional<Json>& payload,
                   const QString& access_token, double timeout, const CancelCheck& cancelled) {
    http::Request request;
    request.method = method.toUtf8();
    request.url = QUrl(url);
    // no-store asks caches on the way not to keep replies, which can contain tokens.
    request.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-store"}};
    if (payload) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = to_json_text(*payload, JsonWriteStyle::compact());
    }
    // The sign-in, renewal and reset calls pass an empty token and so go out without an
    // Authorization header.
    if (!access_token.isEmpty()) request.headers.emplace_back("Authorization", "Bearer " + access_token.toUtf8());
    request.timeout = timeout_ms(timeout);
    request.max_body_bytes = MAX_JSON_REPLY_BYTES;
    request.cancelled = cancelled;
    http::Response response;
    try {
        response = http::exchange(request);
    } catch (const http::HttpError& e) {
        throw_transport_failure(e, COMMERCIAL_UNREACHABLE_MESSAGE, QStringLiteral("商业服务响应过大。"));
    }
    if (!is_success(response.status)) throw_error_reply(response);
    // An empty 204 becomes an empty object, the form confirm_password_reset() accepts as success.
    // An empty body with another success status does not parse and ends in the error below.
    if (response.status == 204 && response.body.isEmpty()) return Json::object();
    try {
        Json body = parse_json(response.body);
        // A bare number, string or null is valid JSON but is refused, so callers receive an object
        // or an array.
        if (body.is_object() || body.is_array()) return body;
    } catch (const Error&) {
    }
    throw CommercialNetworkError(INVALID_REPLY, response.status);
}

QByteArray _binary_request(const QString& url, const QString& access_token, double timeout, qint64 max_bytes,
                           const CancelCheck& cancelled) {
    http::Request request;
    request.url = QUrl(url);
    request.headers = {{"Accept", "image/png,image/jpeg,image/webp,application/octet-stream"},
                       {"Authorization", "Bearer " + access_token.toUtf8()},
                       {"Cache-Control", "no-store"}};
    request.timeout = timeout_ms(timeout);
    request.max_body_bytes = max_bytes;
    request.cancelled = cancelled;
    http::Response response;
    try {
        response = http::exchange(request);
    } catch (const http::HttpError& e) {
        throw_transport_failure(e, QStringLiteral("无法连接商业 AI 服务。"), QStringLiteral("AI 图片结果过大。"));
    }
    if (!is_success(response.status)) {
        // The error body is not read here, unlike for JSON calls. The status must still be passed
        // on, because authenticated() recognises an expired token by its 401.
        throw CommercialNetworkError(QStringLiteral("AI 图片结果暂时无法读取。"), response.status);
    }
    return response.body;
}

// Drops spaces, tabs and line breaks, which creep in when a code is copied from a wrapped mail,
// then requires exactly 64 characters from A-Z, a-z, 0-9, "_" and "-". Comparing code units keeps
// out letters and digits of other scripts, which QChar::isLetterOrNumber() would let through.
QString normalize_recovery_code(const QString& value) {
    QString code;
    for (const QChar c : value) {
        if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') code.append(c);
    }
    bool valid = code.size() == 64;
    for (const QChar c : code) {
        const char16_t u = c.unicode();
        const bool ok =
            (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        valid = valid && ok;
    }
    if (!valid) {
        throw CommercialNetworkError(QStringLiteral("请输入邮件中的完整一次性验证码。"), std::nullopt,
                                     QStringLiteral("PASSWORD_RESET_CODE_INVALID"));
    }
    return code;
}

// The S256 method of PKCE: the 32-byte hash becomes 43 characters without padding. Latin-1 loses
// nothing, as a verifier from make_pkce_values() is plain ASCII.
QString pkce_challenge(const QString& verifier) {
    return base64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

PkceValues make_pkce_values() {
    PkceValues values;
    // 64 random bytes give 86 base64url characters, inside the 43 to 128 that PKCE permits, so the
    // cut at 96 leaves them whole. The 48 bytes of the state give 64 characters.
    values.verifier = base64url(random_bytes(64)).left(96);
    values.challenge = pkce_challenge(values.verifier);
    values.state = base64url(random_bytes(48));
    return values;
}

// ---------------------------------------------------------------------------------------------

DesktopAuthClient::DesktopAuthClient(CommercialClientConfig config, std::shared_ptr<SecureCredentialStore> secure_store,
                                     DesktopAuthClientOptions options)
    : config_(std::move(config)),
      store_(std::move(secure_store)),
      options_(std::move(options)),
      account_key_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    // Options left empty get the real browser and HTTP functions; those already set are kept,
    // which lets a caller replace the browser or the network.
    if (!options_.browser_open) {
        options_.browser_open = [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); };
    }
    if (!options_.request_fn) options_.request_fn = _json_request;
    if (!options_.binary_request_fn) {
        options_.binary_request_fn = [](const QString& url, const QString& token, double timeout,
                                        const CancelCheck& cancelled) {
            return _binary_request(url, token, timeout, MAX_BINARY_REPLY_BYTES, cancelled);
        };
    }
}

DesktopAuthClient::~DesktopAuthClient() = default;

// Gives 0 when no sign-in is active and also while one is active but its port is not open yet.
quint16 DesktopAuthClient::pending_callback_port() const {
    std::lock_guard lock(login_mutex_);
    return active_login_ ? active_login_->port.load() : 0;
}

// Returning true means the request was passed on, not that the sign-in has ended;
// login_with_system_browser() throws on its own thread shortly after. The pointer is copied under
// the lock so the attempt stays alive while it is signalled.
bool DesktopAuthClient::cancel_login() {
    std::shared_ptr<LoginAttempt> attempt;
    {
        std::lock_guard lock(login_mutex_);
        attempt = active_login_;
    }
    if (!attempt) return false;
    attempt->cancel.store(true);
    attempt->callback_event.notify_all();
    return true;
}

// Blocks the calling thread until the sign-in succeeds, fails, is cancelled or times out.
// Returning normally means the new tokens are stored.
void DesktopAuthClient::login_with_system_browser() {
    const PkceValues pkce = make_pkce_values();
    auto attempt = std::make_shared<LoginAttempt>();
    attempt->expected_state = pkce.state;
    {
        std::lock_guard lock(login_mutex_);
        // The attempt is registered before the server starts, so a second sign-in is turned away
        // here without opening a port or a browser window.
        if (active_login_) throw CommercialNetworkError(QStringLiteral("已有登录流程正在进行，请先完成或取消。"));
        active_login_ = attempt;
    }
    // The callbacks own a reference to the attempt, not to this stack frame, so they stay valid
    // even when the thread has to be left running by tear_down.
    auto server = std::make_unique<CallbackServerThread>(
        [attempt](const QByteArray& head, bool& first) { return attempt->answer(head, first); },
        [attempt] {
            // Even when writing the page failed, the waiting sign-in must wake.
            std::lock_guard lock(attempt->mutex);
            attempt->callback_event.notify_all();
        });
    std::future<quint16> ready = server->ready();
    server->start();
    const quint16 port = ready.get();

    // Whatever happens from here on, the port closes and the attempt stops being the active one.
    const auto tear_down = [&] {
        server->quit();
        if (!server->wait(2000)) (void)server.release();  // never destroy a running thread
        std::lock_guard lock(login_mutex_);
        // Compares first, so an attempt clears only its own registration.
        if (active_login_ == attempt) active_login_.reset();
    };
    try {
        if (port == 0) throw CommercialNetworkError(QStringLiteral("无法启动本机登录回调，请重试。"));
        attempt->port.store(port);
        const QString redirect = QStringLiteral("http://127.0.0.1:%1/callback").arg(port);
        // Encodes everything outside the unreserved characters. The redirect address contains ":"
        // and "/", which become %3A and %2F and so stay inside their parameter.
        const auto form = [](const QString& text) {
            return QString::fromLatin1(QUrl::toPercentEncoding(text, "-._~"));
        };
        const QString query_text = QStringLiteral("redirect_uri=") + form(redirect) + QStringLiteral("&state=") +
                                   form(pkce.state) + QStringLiteral("&code_challenge=") + form(pkce.challenge) +
                                   QStringLiteral("&code_challenge_method=S256");
        if (!options_.browser_open(config_.server_base_url() + QStringLiteral("/oauth/authorize?") + query_text)) {
            throw CommercialNetworkError(QStringLiteral("无法打开系统默认浏览器。"));
        }
        const auto deadline = Clock::now() + timeout_ms(config_.browser_timeout_seconds());
        QString code;
        {
            std::unique_lock lock(attempt->mutex);
            while (!attempt->taken) {
                // cancel_login() sets its flag without holding this mutex, so its notify can fall
                // just before the wait starts. Waking every 100 ms bounds the delay in that case
                // and also lets the deadline be checked.
                attempt->callback_event.wait_for(lock, std::chrono::milliseconds(100));
                if (attempt->taken) break;
                if (attempt->cancel.load()) throw CommercialLoginCancelledError(QStringLiteral("已取消栖木账号登录。"));
                if (Clock::now() >= deadline)
                    throw CommercialNetworkError(QStringLiteral("浏览器登录超时，请重新尝试。"));
            }
            // Checked again after the loop: a cancellation wins over a callback that arrived at
            // the same time, and the code is then not exchanged.
            if (attempt->cancel.load()) throw CommercialLoginCancelledError(QStringLiteral("已取消栖木账号登录。"));
            // The state must equal the one sent with this attempt, which ties the callback to it;
            // a code obtained in some other sign-in is refused here before it reaches the token
            // endpoint.
            if (!attempt->error.isEmpty() || attempt->state != pkce.state || attempt->code.isEmpty()) {
                throw CommercialNetworkError(QStringLiteral("浏览器登录校验失败。"));
            }
            code = attempt->code;
        }
        Json body = Json::object();
        body["grant_type"] = "authorization_code";
        body["code"] = to_std(code);
        // The authorize page saw only the hash of this verifier. Sending it now proves that the
        // program redeeming the code is the one that started the sign-in.
        body["code_verifier"] = to_std(pkce.verifier);
        body["redirect_uri"] = to_std(redirect);
        body["state"] = to_std(pkce.state);
        accept_tokens(
            options_.request_fn(config_.server_base_url() + QStringLiteral("/oauth/token"), QStringLiteral("POST"),
                                body, QString(), config_.request_timeout_seconds(), {}),
            true);
    } catch (...) {
        tear_down();
        throw;
    }
    tear_down();
}

// Checks the whole reply before changing anything, so a bad one leaves the current sign-in as it
// was. new_account is false for a renewal, which keeps account_key_ and with it the remembered
// jobs of this account.
void DesktopAuthClient::accept_tokens(const Json& reply, bool new_account) {
    if (!reply.is_object()) throw CommercialNetworkError(LOGIN_REPLY_INVALID);
    const QString access = reply.contains("access_token") ? json_text(reply["access_token"]) : QString();
    const QString refresh = reply.contains("refresh_token") ? json_text(reply["refresh_token"]) : QString();
    // Stays 0 when the field is missing, null or blank, and the test below then refuses the reply.
    // Fractions are cut: 899.9 becomes 899, and 0.9 becomes 0 and is refused.
    qint64 lifetime = 0;
    if (reply.contains("access_expires_in")) {
        const Json& value = reply["access_expires_in"];
        if (value.is_number_integer()) {
            lifetime = value.get<qint64>();
        } else if (value.is_number_float()) {
            lifetime = static_cast<qint64>(value.get<double>());
        } else if (value.is_string()) {
            const QString text = json_text(value).trimmed();
            bool ok = true;
            if (!text.isEmpty()) lifetime = text.toLongLong(&ok);
            if (!ok) throw CommercialNetworkError(LOGIN_REPLY_INVALID);
        } else if (!value.is_null()) {
            throw CommercialNetworkError(LOGIN_REPLY_INVALID);
        }
    }
    if (access.size() < 32 || refresh.size() < 32 || lifetime <= 0) throw CommercialNetworkError(LOGIN_REPLY_INVALID);
    // Stored before the memory is touched: if the store throws, the access token and generation in
    // use stay as they were. The store is also called outside token_mutex_, so slow storage does
    // not hold up readers.
    store_->set_secret(REFRESH_TOKEN_SECRET, refresh);
    std::lock_guard lock(token_mutex_);
    access_token_ = access;
    access_expiry_ = QDateTime::currentDateTimeUtc().addSecs(lifetime);
    ++generation_;
    // A random value, not derived from the user: signing in again, even as the same person, gives
    // a new key, and jobs remembered under the old one are no longer found.
    if (new_account) account_key_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void DesktopAuthClient::replace_tokens(const Json& reply) { accept_tokens(reply, true); }

bool DesktopAuthClient::has_access_token() const {
    std::lock_guard lock(token_mutex_);
    return !access_token_.isEmpty();
}

QString DesktopAuthClient::account_key() const {
    std::lock_guard lock(token_mutex_);
    return account_key_;
}

// Token, generation and freshness are read under one lock so that they belong together. With the
// 15-second margin, a token with 20 seconds left is fresh and one with 10 left is not.
DesktopAuthClient::TokenSnapshot DesktopAuthClient::token_snapshot() const {
    std::lock_guard lock(token_mutex_);
    TokenSnapshot snapshot{access_token_, generation_, !access_token_.isEmpty()};
    if (snapshot.fresh && access_expiry_) {
        snapshot.fresh = QDateTime::currentDateTimeUtc().addSecs(RENEW_MARGIN_SECONDS) < *access_expiry_;
    }
    return snapshot;
}

// Called by the leading thread in renew_unless_renewed(), which keeps two renewals from using the
// same stored token. Without a stored token it throws a 401 of its own, so callers see the same
// status as for a sign-in the service has ended.
void DesktopAuthClient::refresh_now() {
    const std::optional<QString> refresh_token = store_->get_secret(REFRESH_TOKEN_SECRET);
    if (!refresh_token || refresh_token->isEmpty()) {
        throw CommercialNetworkError(QStringLiteral("登录状态已失效，请重新登录。"), 401);
    }
    Json body = Json::object();
    body["refresh_token"] = to_std(*refresh_token);
    accept_tokens(options_.request_fn(config_.server_base_url() + QStringLiteral("/auth/refresh"),
                                      QStringLiteral("POST"), body, QString(), config_.request_timeout_seconds(), {}),
                  false);
}

// One renewal at a time: the service rotates refresh tokens, so a second concurrent renewal would
// spend a token the first one already used and sign the user out. Callers that arrive while one
// runs take its outcome; callers whose stale token was already replaced use the new one.
void DesktopAuthClient::renew_unless_renewed(quint64 observed_generation) {
    std::shared_ptr<Renewal> renewal;
    bool leader = false;
    {
        std::lock_guard lock(renewal_mutex_);
        const TokenSnapshot now = token_snapshot();
        if (renewal_) {
            renewal = renewal_;
        } else {
            // Example: two calls fail with 401 at generation 4. The first renews, which makes it
            // 5; the second arrives afterwards, sees 5 with a fresh token and returns without a
            // request. After a sign-out the generation differs too, but the empty token is not
            // fresh, so the renewal goes on and reports the missing sign-in.
            if (now.generation != observed_generation && now.fresh) return;
            renewal = renewal_ = std::make_shared<Renewal>();
            leader = true;
        }
    }
    if (leader) {
        try {
            // Runs without renewal_mutex_, so threads arriving during the network call can join
            // this renewal instead of blocking on the lock.
            refresh_now();
        } catch (...) {
            // Kept instead of thrown at once: the steps below must run first, or the waiting
            // threads would not wake and later callers would join a renewal that has already
            // ended.
            renewal->failure = std::current_exception();
        }
        {
            std::lock_guard lock(renewal_mutex_);
            renewal->done = true;
            // Clearing it lets the next caller start a new renewal, so one failure is not handed
            // to later calls.
            renewal_.reset();
        }
        renewal_done_.notify_all();
    } else {
        std::unique_lock lock(renewal_mutex_);
        renewal_done_.wait(lock, [&] { return renewal->done; });
    }
    if (renewal->failure) std::rethrow_exception(renewal->failure);
}

// Passing the current generation asks for a renewal even when the token is still fresh; one that
// is already running is joined.
void DesktopAuthClient::refresh() { renew_unless_renewed(token_snapshot().generation); }

QString DesktopAuthClient::usable_token(quint64* generation) {
    TokenSnapshot snapshot = token_snapshot();
    if (!snapshot.fresh) {
        renew_unless_renewed(snapshot.generation);
        // Taken again for the new token and its generation, without another freshness test. A
        // token that lives less than 15 seconds is therefore still used once instead of being
        // renewed in a loop.
        snapshot = token_snapshot();
    }
    *generation = snapshot.generation;
    return snapshot.token;
}

// Runs call with a usable token and, if the service answers 401, renews and runs it once more; a
// second 401 goes to the caller. call can therefore run twice and must not use up what it
// captures.
template <class Call>
auto DesktopAuthClient::authenticated(bool retry_refresh, Call&& call) -> decltype(call(QString())) {
    quint64 generation = 0;
    const QString token = usable_token(&generation);
    try {
        return call(token);
    } catch (const CommercialNetworkError& e) {
        // An error without a status compares unequal to 401 and is passed on, so a lost connection
        // does not trigger a renewal or a repeat.
        if (!retry_refresh || e.status_code() != 401) throw;
    }
    // Passes the generation the refused token came from, not the current one, so a renewal
    // finished by another thread in the meantime is recognised and reused.
    renew_unless_renewed(generation);
    return call(token_snapshot().token);
}

Json DesktopAuthClient::request(const QString& path, const QString& method, const std::optional<Json>& payload,
                                bool retry_refresh, const CancelCheck& cancelled) {
    return authenticated(retry_refresh, [&](const QString& token) {
        return options_.request_fn(config_.server_base_url() + path, method, payload, token,
                                   config_.request_timeout_seconds(), cancelled);
    });
}

QByteArray DesktopAuthClient::request_bytes(const QString& path, bool retry_refresh, const CancelCheck& cancelled) {
    return authenticated(retry_refresh, [&](const QString& token) {
        return options_.binary_request_fn(config_.server_base_url() + path, token, config_.request_timeout_seconds(),
                                          cancelled);
    });
}

namespace {

// How one HTTP status is worded in each of the two reset steps, and the code callers get with it.
struct ResetMapping {
    int status;
    const char* request_message;  // nullptr: the service's own error stands
    const char* confirm_message;
    const char* code;
};

const ResetMapping RESET_MAPPINGS[] = {
    {400, nullptr, "验证码无效、已过期或已使用，请重新获取。", "PASSWORD_RESET_CODE_INVALID"},
    {422, nullptr, "新密码不符合安全要求，请使用至少 12 个字符。", "PASSWORD_RESET_PASSWORD_REJECTED"},
    {429, "请求过于频繁，请稍后再试。", "尝试次数过多，请稍后再试。", "PASSWORD_RESET_RATE_LIMITED"},
    {503, "账号恢复服务暂时不可用，请稍后重试。", "账号恢复服务暂时不可用，请稍后重试。", "PASSWORD_RESET_UNAVAILABLE"},
};

// Rewords the statuses listed above and rethrows the rest with the service's own text. A 400 while
// requesting the mail has no wording here and stays as it came; while confirming, it means the
// code was not accepted.
[[noreturn]] void rethrow_reset_failure(const CommercialNetworkError& e, bool confirmation) {
    for (const ResetMapping& row : RESET_MAPPINGS) {
        if (e.status_code() != row.status) continue;
        const char* message = confirmation ? row.confirm_message : row.request_message;
        if (!message) break;
        throw CommercialNetworkError(QString::fromUtf8(message), e.status_code(), QString::fromLatin1(row.code));
    }
    throw e;
}

}  // namespace

void DesktopAuthClient::request_password_reset(const QString& email) {
    Json body = Json::object();
    body["email"] = to_std(email.trimmed());
    Json reply;
    try {
        reply = options_.request_fn(config_.server_base_url() + QStringLiteral("/auth/password-reset/request"),
                                    QStringLiteral("POST"), body, QString(), config_.request_timeout_seconds(), {});
    } catch (const CommercialLoginCancelledError&) {
        throw;
    } catch (const CommercialNetworkError& e) {
        rethrow_reset_failure(e, false);
    }
    // Demands the JSON value true itself; the string "true" or the number 1 is refused. The
    // comparison works on JSON values and so does not throw on another type.
    if (!reply.is_object() || !reply.contains("accepted") || reply["accepted"] != Json(true)) {
        throw CommercialNetworkError(RECOVERY_REPLY_INVALID);
    }
}

void DesktopAuthClient::confirm_password_reset(const QString& code, const QString& new_password) {
    // Checked before the request, so a mistyped or incomplete code fails at once without a call to
    // the service.
    const QString token = normalize_recovery_code(code);
    Json body = Json::object();
    body["token"] = to_std(token);
    // Sent exactly as typed, unlike the trimmed email, because spaces can be part of a password.
    body["new_password"] = to_std(new_password);
    Json reply;
    try {
        reply = options_.request_fn(config_.server_base_url() + QStringLiteral("/auth/password-reset/confirm"),
                                    QStringLiteral("POST"), body, QString(), config_.request_timeout_seconds(), {});
    } catch (const CommercialNetworkError& e) {
        rethrow_reset_failure(e, true);
    }
    if (!reply.is_object() || !reply.empty()) throw CommercialNetworkError(RECOVERY_REPLY_INVALID);
    // Runs only after the service confirmed the change, so a failed reset keeps the current
    // sign-in; after a successful one the user signs in again with the new password.
    clear_local_authentication();
}

void DesktopAuthClient::clear_local_authentication() {
    {
        std::lock_guard lock(token_mutex_);
        access_token_.clear();
        access_expiry_.reset();
        // Marks the token as changed for calls still under way. If one of them now gets a 401, it
        // finds an empty token, tries to renew and, with the stored secret gone, ends with the
        // signed-out error.
        ++generation_;
        account_key_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    store_->delete_secret(REFRESH_TOKEN_SECRET);
}

void DesktopAuthClient::logout() {
    // Read before the local state is cleared, because that deletes the stored token the service
    // needs in order to end the session. With none stored, the service is not called.
    const std::optional<QString> refresh_token = store_->get_secret(REFRESH_TOKEN_SECRET);
    if (refresh_token && !refresh_token->isEmpty()) {
        Json body = Json::object();
        body["refresh_token"] = to_std(*refresh_token);
        try {
            options_.request_fn(config_.server_base_url() + QStringLiteral("/auth/logout"), QStringLiteral("POST"),
                                body, QString(), config_.request_timeout_seconds(), {});
        } catch (const CommercialNetworkError&) {
            // Signing out locally must not depend on the service being reachable.
        }
    }
    clear_local_authentication();
}

}  // namespace qimu
