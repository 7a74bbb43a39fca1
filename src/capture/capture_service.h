#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QString>

#include "core/error.h"
#include "core/json.h"
#include "core/logging.h"

// The loopback bridge that keeps one desktop per user and takes requests from other processes
// (a second start of the program, the browser's native-messaging host), plus the capture data
// folder and its fixed files.

namespace qimu {

class CaptureError : public Error {
public:
    using Error::Error;
};
using CaptureValidationError = KindError<CaptureError, ErrorKind::Validation>;
using CaptureCorruptionError = KindError<CaptureError, ErrorKind::Corruption>;
// The caller is not who it claims to be (wrong extension, wrong token).
class CapturePermissionError : public CaptureError {
public:
    explicit CapturePermissionError(QString message) : CaptureError(std::move(message), ErrorKind::General) {}
};

inline constexpr quint16 CAPTURE_PORT = 47631;
inline constexpr qint64 MAX_NATIVE_MESSAGE_BYTES = 37748736;
// A bridge request only carries a token and a path; anything longer is refused before the token
// check so that an unauthenticated peer cannot make us buffer megabytes.
inline constexpr qint64 MAX_BRIDGE_LINE_BYTES = 64 * 1024;
inline constexpr int BRIDGE_READ_TIMEOUT_MS = 5000;
inline constexpr int MAX_BRIDGE_CONNECTIONS = 16;
inline constexpr int CAPTURE_TOKEN_MIN_CHARS = 32;

Logger capture_logger();      // qimu.capture
Logger native_host_logger();  // qimu.native_host

QString capture_data_dir();
QString capture_auth_path();
QString capture_runtime_path();
QString capture_staging_dir();
QString store_radar_inbox_dir();
QString native_host_log_path();

// The port the bridge listens on and clients connect to. Always CAPTURE_PORT in the program;
// tests move it so that servers of parallel tests do not meet.
quint16 capture_port();
namespace capture_testing {
void set_capture_port(quint16 port);
}

// Atomic JSON file of the capture road: parent folders created, written through
// ".<name>.<random>.tmp", indented by 2 with a final line feed, synced and renamed. `secret`
// files (tokens) are created 0600 in a 0700 folder. Throws IoError.
QByteArray capture_json_text(const Json& payload);
void write_capture_json(const QString& path, const Json& payload, bool secret = false);

// 32 random bytes in URL-safe Base64 without padding (43 characters).
QString new_capture_token();
bool constant_time_equal(const QString& a, const QString& b);
// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF), without building a
// QString of a 36 MiB message.
bool is_valid_utf8(const QByteArray& bytes);
// Python's truth value of a JSON value.
bool json_truthy(const Json& value);
// Python's text of a member: strings as they are, other values as JSON text, absent or null as
// `null_text`.
QString json_text(const Json& object, const char* key, const QString& null_text = {});

// The runtime file of the running desktop when it is present and valid.
std::optional<Json> runtime_config();
qint64 epoch_ms();
QString local_time_text();  // "%Y-%m-%dT%H:%M:%S%z"

struct ForegroundGrant {
    qint64 pid = 0;
    std::optional<bool> permission;
    int system_error = 0;
};
ForegroundGrant allow_running_app_to_take_foreground();

bool forward_to_running(const QString& draft_path = {}, bool activate = true, double timeout_seconds = 2.0,
                        const QString& trace_id = {}, const QString& desktop_message_type = QStringLiteral("capture"));

struct BridgeRequest {
    QString type;
    QString draft_path;
    bool activate = true;
};
// Throws CaptureValidationError with the refusal text.
BridgeRequest parse_bridge_request(const Json& message);

class DesktopCaptureServer {
public:
    using Callback = std::function<void(const QString& type, const QString& draft_path, bool activate)>;

    // Binds 127.0.0.1 at once; throws CaptureError when the port cannot be had.
    explicit DesktopCaptureServer(Callback callback);
    ~DesktopCaptureServer();
    DesktopCaptureServer(const DesktopCaptureServer&) = delete;
    DesktopCaptureServer& operator=(const DesktopCaptureServer&) = delete;

    // Writes the runtime file, then serves. Throws IoError when the file cannot be written.
    void start();
    // Ends serving, joins every connection thread and removes the runtime file when it is ours.
    void stop();

    const QString& token() const { return token_; }
    quint16 port() const { return port_; }

private:
    struct Connection;
    void serve();
    void handle(int fd);
    void reap_finished_locked();

    Callback callback_;
    QString token_;
    quint16 port_ = 0;
    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    bool stopped_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace qimu
