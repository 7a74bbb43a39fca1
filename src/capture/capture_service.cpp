#include "capture/capture_service.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include "core/atomic_file.h"
#include "library/config.h"

namespace qimu {

namespace {

std::atomic<quint16> g_capture_port{CAPTURE_PORT};

QByteArray random_bytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < count) {
        const ssize_t n = ::getrandom(bytes.data() + filled, static_cast<size_t>(count - filled), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CaptureError(QStringLiteral("无法生成随机数：%1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        filled += n;
    }
    return bytes;
}

QString errno_text(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// A folder made for token files is private to the user. A folder that already exists is the
// user's (often the data folder itself): its mode is theirs to choose, and the files keep 0600.
void make_private_folder(const QString& folder) {
    if (QFileInfo(folder).isDir()) return;
    if (!QDir().mkpath(folder)) {
        throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

QString python_bool(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

bool send_all(int fd, const QByteArray& bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += n;
    }
    return true;
}

// Reads up to and including the first line feed, at most `limit` bytes. `complete` is false when
// the peer fell silent past the read time-out or the socket failed.
QByteArray read_line(int fd, qint64 limit, bool& complete) {
    QByteArray line;
    char buffer[4096];
    complete = true;
    while (line.size() < limit) {
        const size_t want = static_cast<size_t>(std::min<qint64>(sizeof buffer, limit - line.size()));
        const ssize_t n = ::recv(fd, buffer, want, MSG_PEEK);
        if (n < 0) {
            if (errno == EINTR) continue;
            complete = false;
            return line;
        }
        if (n == 0) return line;
        const void* newline = std::memchr(buffer, '\n', static_cast<size_t>(n));
        const size_t take =
            newline ? static_cast<size_t>(static_cast<const char*>(newline) - buffer) + 1 : static_cast<size_t>(n);
        const ssize_t got = ::recv(fd, buffer, take, 0);
        if (got <= 0) {
            complete = got == 0;
            return line;
        }
        line.append(buffer, got);
        if (newline) return line;
    }
    return line;
}

QByteArray refusal_reply(const QString& message) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = to_std(message);
    JsonWriteStyle style = JsonWriteStyle::python_default();
    style.ensure_ascii = true;
    return to_json_text(reply, style) + '\n';
}

const QByteArray OK_REPLY = QByteArrayLiteral("{\"ok\":true}\n");
const QByteArray UNAUTHORIZED_REPLY = QByteArrayLiteral("{\"ok\":false,\"error\":\"unauthorized\"}\n");

std::optional<qint64> json_integer(const Json& value) {
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d)) return static_cast<qint64>(d);
        return std::nullopt;
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        bool ok = false;
        const qint64 n = from_std(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    return std::nullopt;
}

}  // namespace

Logger capture_logger() { return get_logger(QStringLiteral("qimu.capture")); }
Logger native_host_logger() { return get_logger(QStringLiteral("qimu.native_host")); }

QString capture_data_dir() { return application_data_dir(); }
QString capture_auth_path() { return QDir(capture_data_dir()).filePath(QStringLiteral("capture_auth.json")); }
QString capture_runtime_path() { return QDir(capture_data_dir()).filePath(QStringLiteral("capture_runtime.json")); }
QString capture_staging_dir() { return QDir(capture_data_dir()).filePath(QStringLiteral("capture_staging")); }
QString store_radar_inbox_dir() {
    return QDir(capture_data_dir()).filePath(QStringLiteral("store_new_arrival_radar/inbox"));
}
QString native_host_log_path() { return QDir(capture_data_dir()).filePath(QStringLiteral("native-host.log")); }

quint16 capture_port() { return g_capture_port.load(); }
void capture_testing::set_capture_port(quint16 port) { g_capture_port.store(port); }

QByteArray capture_json_text(const Json& payload) { return to_json_text(payload, JsonWriteStyle::indented(2)) + '\n'; }

void write_capture_json(const QString& path, const Json& payload, bool secret) {
    const QFileInfo target(path);
    if (secret) {
        make_private_folder(target.absolutePath());
    } else if (!QDir().mkpath(target.absolutePath())) {
        throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(target.absolutePath())));
    }
    AtomicWriteOptions options;
    const QString random_part = QString::fromLatin1(random_bytes(6).toHex());
    options.temp_path = target.dir().filePath(QLatin1Char('.') + target.fileName() + QLatin1Char('.') + random_part +
                                              QStringLiteral(".tmp"));
    if (secret) options.unix_mode = 0600;
    write_file_atomic(path, capture_json_text(payload), options);
}

QString new_capture_token() {
    return QString::fromLatin1(
        random_bytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool constant_time_equal(const QString& a, const QString& b) {
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // The length of the secret is public (always 43); only the content must not leak by timing.
    unsigned char diff = x.size() == y.size() ? 0 : 1;
    const qsizetype n = std::min(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

bool is_valid_utf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        char32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

bool json_truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<qint64>() != 0;
    if (value.is_number_unsigned()) return value.get<quint64>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.empty();
}

QString json_text(const Json& object, const char* key, const QString& null_text) {
    if (!object.is_object()) return null_text;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return null_text;
    if (it->is_string()) return from_std(it->get<std::string>());
    if (it->is_boolean()) return python_bool(it->get<bool>());
    return QString::fromUtf8(to_json_text(*it));
}

std::optional<Json> runtime_config() {
    try {
        QFile file(capture_runtime_path());
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        const Json data =
            parse_json(file.read(MAX_BRIDGE_LINE_BYTES + 1), {static_cast<std::size_t>(MAX_BRIDGE_LINE_BYTES), 16});
        if (!data.is_object()) return std::nullopt;
        const auto port = json_integer(data.value("port", Json()));
        if (!port || *port != capture_port()) return std::nullopt;
        if (code_point_length(json_text(data, "token")) < CAPTURE_TOKEN_MIN_CHARS) return std::nullopt;
        return data;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

qint64 epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

QString local_time_text() {
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    const int magnitude = std::abs(offset);
    return now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1%2")
               .arg(magnitude / 3600, 2, 10, QLatin1Char('0'))
               .arg((magnitude % 3600) / 60, 2, 10, QLatin1Char('0'));
}

ForegroundGrant allow_running_app_to_take_foreground() {
    ForegroundGrant grant;
    const auto config = runtime_config();
    if (!config) return grant;
    const auto pid = json_integer(config->value("pid", Json()));
    if (!pid) return grant;
    grant.pid = *pid;
    // Linux desktops let the running window raise itself; there is no permission to hand over,
    // so the result stays absent as on every platform without the restriction.
    return grant;
}

bool forward_to_running(const QString& draft_path, bool activate, double timeout_seconds, const QString& trace_id,
                        const QString& desktop_message_type) {
    const auto config = runtime_config();
    if (!config) return false;
    const ForegroundGrant grant = allow_running_app_to_take_foreground();
    const bool has_draft = !draft_path.isEmpty();
    const QString trace = trace_id.isEmpty() ? QStringLiteral("unknown") : trace_id;
    if (has_draft) {
        native_host_logger().info(QStringLiteral("capture_trace id=%1 stage=T4_desktop_connect epoch_ms=%2 "
                                                 "target_pid=%3 allow_foreground=%4 win_error=%5")
                                      .arg(trace)
                                      .arg(epoch_ms())
                                      .arg(grant.pid)
                                      .arg(grant.permission ? python_bool(*grant.permission) : QStringLiteral("None"))
                                      .arg(grant.system_error));
    }
    Json request = Json::object();
    request["token"] = to_std(json_text(*config, "token"));
    request["type"] = to_std(has_draft ? desktop_message_type : QStringLiteral("activate"));
    request["draft_path"] = to_std(draft_path);
    request["activate"] = activate;
    const QByteArray line = to_json_text(request) + '\n';

    bool delivered = false;
    const int timeout_ms = std::max(1, static_cast<int>(timeout_seconds * 1000.0));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(capture_port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::poll(&p, 1, timeout_ms) == 1 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (connected) {
            const int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (send_all(fd, line)) {
                bool complete = true;
                const QByteArray reply = read_line(fd, MAX_BRIDGE_LINE_BYTES, complete);
                try {
                    if (complete && is_valid_utf8(reply)) {
                        const Json answer = parse_json(reply, {static_cast<std::size_t>(MAX_BRIDGE_LINE_BYTES), 16});
                        delivered = answer.is_object() && json_truthy(answer.value("ok", Json()));
                    }
                } catch (const std::exception&) {
                    delivered = false;
                }
            }
        }
        ::close(fd);
    }
    if (has_draft) {
        native_host_logger().info(
            QStringLiteral("capture_trace id=%1 stage=T5_desktop_received epoch_ms=%2 delivered=%3")
                .arg(trace)
                .arg(epoch_ms())
                .arg(python_bool(delivered)));
    }
    return delivered;
}

BridgeRequest parse_bridge_request(const Json& message) {
    const QString type = json_text(message, "type");
    if (type == QLatin1String("activate")) return {type, QString(), true};
    if (type == QLatin1String("capture") || type == QLatin1String("store_new_arrival_scan")) {
        const auto it = message.find("draft_path");
        if (it == message.end() || !it->is_string() || from_std(it->get<std::string>()).trimmed().isEmpty()) {
            throw CaptureValidationError(type + QStringLiteral(" 请求缺少非空 draft_path"));
        }
        const auto flag = message.find("activate");
        const bool activate = flag == message.end() ? true : json_truthy(*flag);
        return {type, from_std(it->get<std::string>()), activate};
    }
    throw CaptureValidationError(QStringLiteral("不支持的桌面消息类型：") +
                                 (type.isEmpty() ? QStringLiteral("空") : type));
}

struct DesktopCaptureServer::Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

DesktopCaptureServer::DesktopCaptureServer(Callback callback) : callback_(std::move(callback)) {
    token_ = new_capture_token();
    port_ = capture_port();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw CaptureError(QStringLiteral("无法创建采集服务套接字：%1").arg(errno_text(errno)));
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        const int code = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw CaptureError(QStringLiteral("无法监听 127.0.0.1:%1：%2").arg(port_).arg(errno_text(code)));
    }
    if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw CaptureError(QStringLiteral("无法创建采集服务：%1").arg(errno_text(code)));
    }
}

DesktopCaptureServer::~DesktopCaptureServer() {
    if (started_ && !stopped_) stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int& fd : wake_fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void DesktopCaptureServer::start() {
    Json runtime = Json::object();
    runtime["port"] = port_;
    runtime["token"] = to_std(token_);
    runtime["pid"] = static_cast<qint64>(::getpid());
    using namespace std::chrono;
    runtime["started_at"] = duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
    write_capture_json(capture_runtime_path(), runtime, true);
    started_ = true;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "qimu-capture");
        serve();
    });
}

void DesktopCaptureServer::reap_finished_locked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done.load()) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void DesktopCaptureServer::serve() {
    while (!stopping_.load()) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            capture_logger().error(QStringLiteral("Capture bridge stopped serving: %1").arg(errno_text(errno)));
            return;
        }
        if (stopping_.load() || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        reap_finished_locked();
        if (static_cast<int>(connections_.size()) >= MAX_BRIDGE_CONNECTIONS) {
            // Too many peers at once: a real client retries on its next start.
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        Connection* raw = connection.get();
        raw->fd = fd;
        raw->thread = std::thread([this, raw] {
            handle(raw->fd);
            raw->done.store(true);
        });
        connections_.push_back(std::move(connection));
    }
}

void DesktopCaptureServer::handle(int fd) {
    timeval tv{BRIDGE_READ_TIMEOUT_MS / 1000, (BRIDGE_READ_TIMEOUT_MS % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool complete = true;
    const QByteArray line = read_line(fd, MAX_BRIDGE_LINE_BYTES, complete);
    bool replied = false;
    try {
        if (!complete) throw CaptureError(QStringLiteral("桌面请求读取超时"));
        if (!is_valid_utf8(line)) throw CaptureValidationError(QStringLiteral("桌面请求不是有效的 UTF-8 文本"));
        Json message;
        try {
            message = parse_json(line, {static_cast<std::size_t>(MAX_BRIDGE_LINE_BYTES), 16});
        } catch (const JsonError& e) {
            throw CaptureValidationError(e.message());
        }
        if (!message.is_object()) throw CaptureError(QStringLiteral("桌面请求必须是 JSON 对象"));
        if (!constant_time_equal(json_text(message, "token"), token_)) {
            send_all(fd, UNAUTHORIZED_REPLY);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            return;
        }
        const BridgeRequest request = parse_bridge_request(message);
        send_all(fd, OK_REPLY);
        replied = true;
        if (callback_) callback_(request.type, request.draft_path, request.activate);
    } catch (const CaptureValidationError& e) {
        capture_logger().warning(QStringLiteral("Rejected capture bridge request: %1").arg(e.message()));
        send_all(fd, refusal_reply(e.message()));
    } catch (const std::exception& e) {
        capture_logger().exception(LogLevel::Error, QStringLiteral("Capture bridge request failed"), e);
        const Error* error = dynamic_cast<const Error*>(&e);
        send_all(fd, refusal_reply(error ? error->message() : QString::fromUtf8(e.what())));
    } catch (...) {
        capture_logger().exception(LogLevel::Error, QStringLiteral("Capture bridge request failed"),
                                   std::current_exception());
        if (!replied) send_all(fd, refusal_reply(QStringLiteral("未知错误")));
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void DesktopCaptureServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    const char wake = 1;
    if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], &wake, 1);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    {
        // Peers still sending are cut off; their threads then end within the read time-out at most.
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) {
            if (!connection->done.load()) ::shutdown(connection->fd, SHUT_RD);
        }
    }
    std::vector<std::unique_ptr<Connection>> remaining;
    {
        std::lock_guard lock(mutex_);
        remaining.swap(connections_);
    }
    for (auto& connection : remaining) {
        if (connection->thread.joinable()) connection->thread.join();
    }
    try {
        const auto config = runtime_config();
        if (config && json_integer(config->value("pid", Json())) == static_cast<qint64>(::getpid())) {
            QFile::remove(capture_runtime_path());
        }
    } catch (...) {
    }
}

}  // namespace qimu
