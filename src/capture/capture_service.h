#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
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
// A client writes its whole line as soon as it is connected. A peer that has not finished its
// line this long after it connected is cut off, however it trickles its bytes.
inline constexpr int BRIDGE_REQUEST_DEADLINE_MS = 3000;
// Connections whose line is still being read (one thread watches them all). When all are taken,
// a new connection pushes out the one that has been reading longest, so that peers which never
// finish cannot keep a real client out.
inline constexpr int MAX_BRIDGE_CONNECTIONS = 64;
// Threads that answer complete lines and run the callback.
inline constexpr int BRIDGE_HANDLER_THREADS = 4;
// Distinct drafts handed to the desktop whose files still exist (the window deletes a draft when
// it is done with it). A new draft past this is refused; one already handed over passes again.
inline constexpr int MAX_PENDING_DESKTOP_DRAFTS = 64;
inline constexpr int CAPTURE_TOKEN_MIN_CHARS = 32;
// Staged capture files older than this (the native host's result wait) belong to no live
// request; start-up removes them.
inline constexpr int STALE_CAPTURE_FILE_SECONDS = 600;

Logger capture_logger();      // qimu.capture
Logger native_host_logger();  // qimu.native_host

QString capture_data_dir();
QString capture_auth_path();
// The running desktop's port, token and process id, for a second start and the browser's native
// host: beside the data folder, so that it stays where they look while a restore or an overwrite
// import has moved the data folder's content aside.
QString capture_runtime_path();
// Where earlier builds kept it, and where it goes when the data folder's parent cannot be written.
QString capture_runtime_path_in_data_folder();
// Removes the temporary copies of the runtime file (beside the data folder, or inside it) that a
// run killed while writing it left: this data folder's own, this user's regular files that no
// process holds and that were not changed within the last minute. Returns how many went.
int sweep_capture_runtime_temporaries();
QString capture_staging_dir();
QString store_radar_inbox_dir();
QString native_host_log_path();

// The port the bridge listens on and clients connect to: CAPTURE_PORT unless the environment
// variable QIMU_CAPTURE_PORT names another; tests move it so that servers of parallel tests do
// not meet.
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

// What forward_to_running saw, for callers that must tell a desktop that answered "no" from one
// that is not there: starting another desktop only helps in the second case.
struct ForwardOutcome {
    bool delivered = false;
    bool refused = false;  // a running desktop answered with `ok` false
    QString refusal;       // its `error` text, as sent
};
ForwardOutcome forward_to_running_outcome(const QString& draft_path = {}, bool activate = true,
                                          double timeout_seconds = 2.0, const QString& trace_id = {},
                                          const QString& desktop_message_type = QStringLiteral("capture"));

// Outside text made fit for a log line: control characters, NUL and backslashes escaped, runs
// that look like a token (40 or more URL-safe Base64 characters) elided, cut to `max_chars`
// code points with the size of the rest noted.
// `elide_token_runs` false keeps such runs (trace ids, which tie log lines together).
QString log_safe_text(const QString& text, qsizetype max_chars = 200, bool elide_token_runs = true);

// Removes capture files in the staging folder (drafts, staged images, temporary parts, result
// files) last changed more than `max_age_seconds` ago. Links are removed, never followed.
// Returns how many were removed; never throws.
int purge_stale_capture_files(qint64 max_age_seconds = STALE_CAPTURE_FILE_SECONDS);

struct BridgeRequest {
    QString type;
    QString draft_path;
    bool activate = true;
};
// Throws CaptureValidationError with the refusal text.
BridgeRequest parse_bridge_request(const Json& message);

// The desktop's rule for where a delivered draft may lie: a capture draft is a ".json" file of
// at most MAX_CAPTURE_DRAFT_BYTES in the staging folder, a store-scan draft one of at most
// MAX_STORE_SCAN_BYTES in the store radar inbox (the path resolved, links followed). Returns the
// resolved path; throws CaptureValidationError with the desktop's message. "activate" passes.
QString check_bridge_draft_path(const BridgeRequest& request);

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
    // Distinct drafts handed over whose files still exist.
    int pending_draft_count();

private:
    struct Reading;
    struct Line {
        int fd = -1;
        QByteArray bytes;
    };
    void serve();
    void work();
    void handle(int fd, const QByteArray& line);
    void admit(const QString& resolved_path);

    Callback callback_;
    QString token_;
    quint16 port_ = 0;
    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    bool stopped_ = false;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex lines_mutex_;
    std::condition_variable lines_ready_;
    std::deque<Line> lines_;
    std::mutex pending_mutex_;
    std::set<QString> pending_drafts_;
};

}  // namespace qimu
