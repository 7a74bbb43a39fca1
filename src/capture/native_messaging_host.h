#pragma once

#include <functional>

#include <QIODevice>
#include <QString>
#include <QStringList>

#include "capture/capture_service.h"
#include "core/json.h"

// The browser extension's way into the program: the browser starts this executable for every
// message, writes one framed JSON request (4-byte little-endian length, UTF-8 JSON) to standard
// input and reads one framed reply from standard output.

namespace qimu {

inline const QString NATIVE_HOST_NAME = QStringLiteral("com.qimu.capture");
inline constexpr double CAPTURE_RESULT_WAIT_SECONDS = 600.0;
inline constexpr int CAPTURE_RESULT_POLL_MS = 250;
// The browser writes the whole frame as soon as it has started the host. A frame that is not
// complete this long after the host began reading it (a length larger than what follows, on an
// input that stays open) ends with the framing error instead of a wait for ever.
inline constexpr int NATIVE_MESSAGE_DEADLINE_MS = 10000;

QString configured_extension_id();  // EXTENSION_ID, a setting of the build
QStringList allowed_extension_origins();
QString configured_app_id();  // APP_ID, a setting of the build

// True when the program was started by the browser as the native-messaging host.
bool is_native_messaging_invocation(const QStringList& arguments);

// Serves one request from standard input to standard output; returns the exit code.
// `arguments` are the process arguments (the browser passes the caller's origin among them).
// `before_wait` is called once a capture is delivered, before the wait for the user's answer:
// from then on the host writes nothing into the data folder.
int native_messaging_main(const QString& app_version = QStringLiteral("unknown"), const QStringList& arguments = {},
                          const std::function<void()>& before_wait = {});
// Answers the request on standard input with `message` as the failure, writing nothing else
// anywhere (no log, no token): for a start that may not write the data folder. Returns 1.
int native_messaging_refusal(const QString& message);
// The same over any pair of devices.
int run_native_messaging_host(QIODevice& input, QIODevice& output,
                              const QString& app_version = QStringLiteral("unknown"),
                              const QStringList& arguments = {}, const std::function<void()>& before_wait = {});

QString configure_native_host_logging(const QString& app_version);
QString load_or_create_extension_token();

// Throws CaptureValidationError with the framing refusal.
Json read_native_message(QIODevice& input);
namespace native_host_testing {
// Tests shorten the frame deadline so that a short frame ends quickly.
void set_message_deadline_ms(int milliseconds);
}  // namespace native_host_testing
void write_native_message(QIODevice& output, const Json& payload);

Json native_request_identity_diagnostics(const Json& request);
// Throws CapturePermissionError. `caller_origin` is the origin the browser started us with, if any.
Json validate_native_request_identity(const Json& request, const QString& caller_origin = {});

// "forwarded", "cold_start_pending" or "auto_started".
QString deliver_draft(const QString& draft_path);
// Starts the desktop with the draft on its command line; returns its process id.
qint64 launch_desktop(const QString& draft_path);

using ConnectionTestProgress = std::function<void(const QString& stage, const Json& details)>;
Json run_store_radar_connection_test(const Json& scan_result, const ConnectionTestProgress& progress = {},
                                     const QString& extension_id = {});

}  // namespace qimu
