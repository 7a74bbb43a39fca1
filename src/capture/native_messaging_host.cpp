/*
 * Serves one browser request per process: a length-prefixed JSON message comes in on one device
 * and one framed JSON reply goes out on another. A request passes the identity check, then, unless
 * it is a hello, the type and token checks, before it may stage a draft file. The draft's path
 * goes over the loopback bridge to a running desktop; for captures a new desktop is started when
 * none answers. Full captures then poll for a result file until a deadline. Failures travel as
 * exceptions up to run_native_messaging_host, which turns them into an error reply and exit code
 * 1.
 */
#include "capture/native_messaging_host.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "capture/capture_drafts.h"
#include "capture/store_radar_models.h"
#include "core/text.h"
#include "library/config.h"
#include "platform/process_linux.h"

#ifndef QIMU_EXTENSION_ID
// Used when the build defines no value of its own. The allowed origin is built from it, so it has
// to equal the id of the extension that the browser lets talk to this host.
#define QIMU_EXTENSION_ID "kcjhmdobliefgapkdbmpaaneejcbmaog"
#endif
#ifndef QIMU_APP_ID
#define QIMU_APP_ID "{6F1C2A7E-3B9D-4E58-9A21-7C4D0E8B5F13}"
#endif

namespace qimu {

namespace {

// The identifier this host expects of the program it belongs to; both come from the build.
const QString EXPECTED_APP_ID = QStringLiteral(QIMU_APP_ID);

QString python_bool(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

// Gives the first argument that looks like an extension origin, or an empty string when there is
// none; validate_native_request_identity skips its origin comparison for an empty one.
QString caller_origin_of(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1String("chrome-extension://"))) return argument;
    }
    return {};
}

using Clock = std::chrono::steady_clock;

// Atomic so that another thread may change it. read_native_message loads it once per message, so a
// change takes effect from the next message on.
std::atomic<int> g_message_deadline_ms{NATIVE_MESSAGE_DEADLINE_MS};

// Clamped at zero because poll and waitForReadyRead take a negative timeout as "wait without
// limit". Fractions are cut off: with 0.9 ms left the result is 0, which makes poll look once and
// return at once.
qint64 ms_left(Clock::time_point deadline) {
    return std::max<qint64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// Reads `count` bytes, fewer when the input ends or the deadline passes first. A pipe behind a
// file device is polled before each read, which would otherwise block for as long as the writer
// keeps it open.
QByteArray read_exactly(QIODevice& input, qint64 count, Clock::time_point deadline) {
    QByteArray bytes;
    // The full size is reserved up front so that each read can write at offset `got`. The caller
    // must therefore have bounded `count` beforehand, as read_native_message does with the
    // announced length.
    bytes.resize(count);
    qint64 got = 0;
    const auto* file = qobject_cast<QFileDevice*>(&input);
    // Qt does not count a pipe opened by descriptor as sequential: every descriptor is polled (a
    // regular file is always ready) and read directly.
    const int fd = file ? file->handle() : -1;
    while (got < count) {
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            int ready = 0;
            do {
                // The remaining time is worked out again after each interrupting signal, so
                // signals cannot stretch the deadline. A writer that closes its end also wakes
                // poll; the read below then returns 0.
                ready = ::poll(&p, 1, static_cast<int>(ms_left(deadline)));
            } while (ready < 0 && errno == EINTR);
            if (ready <= 0) break;  // time is up (or the descriptor failed)
        }
        // On a descriptor, one read(2) takes what is there: QIODevice::read would go on reading
        // until it has everything from a device it takes for a file.
        qint64 n = 0;
        if (fd >= 0) {
            do {
                // May deliver less than was asked for. If 10 bytes are wanted and 4 arrive first,
                // `got` becomes 4 and the next round asks for the other 6 at offset 4.
                n = ::read(fd, bytes.data() + got, static_cast<size_t>(count - got));
            } while (n < 0 && errno == EINTR);
        } else {
            n = input.read(bytes.data() + got, count - got);
        }
        if (n < 0) break;
        if (n > 0) {
            got += n;
            continue;
        }
        // After a successful poll, zero bytes from a descriptor mean the writer has closed it, and
        // a random-access device has nothing more to give. A sequential device without a
        // descriptor may just be empty for now, so it is waited on until the deadline.
        if (fd >= 0 || !input.isSequential()) break;  // the end of the input
        if (!input.waitForReadyRead(static_cast<int>(ms_left(deadline)))) break;
    }
    // Drops the part of the buffer that was not filled. A result shorter than `count` is how
    // callers learn of an early end, a read error or a timeout; the three are not told apart.
    bytes.truncate(got);
    return bytes;
}

// The one shape of a failed reply, used for exceptions, desktop refusals and timeouts alike, so
// the extension can test `ok` and show `error`.
Json error_reply(const QString& message) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = to_std(message);
    return reply;
}

QString error_text(const std::exception& e) { return error_message(e); }

// An unreadable, damaged or non-object draft becomes an empty object, so lookups through json_text
// yield empty text and the caller goes on without a trace id or state instead of failing.
Json read_draft_or_empty(const QString& path) {
    try {
        const Json draft = read_json_file(path, {static_cast<std::size_t>(MAX_CAPTURE_DRAFT_BYTES), 128});
        if (draft.is_object()) return draft;
    } catch (const std::exception&) {
    }
    return Json::object();
}

QString json_origins(const QStringList& origins) { return origins.join(QLatin1Char(',')); }

// The refusal text comes from another process, so it is cut by code points, which keeps a
// character outside the basic plane from being split in half.
QString desktop_refusal_text(const QString& refusal) {
    return QStringLiteral("栖木桌面程序拒绝了请求：") + cut_code_points(refusal, MAX_CAPTURE_ERROR_CHARS);
}

// Leftovers of earlier captures are removed only while no desktop runs: a running one may still
// show an old draft to its user.
void purge_when_no_desktop() {
    const qint64 pid = allow_running_app_to_take_foreground().pid;
    // A pid left behind by a desktop that has ended does not hold up the cleanup; the process must
    // still be alive to count.
    if (pid > 0 && platform::process_is_alive(pid)) return;
    const int purged = purge_stale_capture_files();
    if (purged > 0) native_host_logger().info(QStringLiteral("staging_cleanup removed=%1").arg(purged));
}

}  // namespace

QString configured_extension_id() { return QStringLiteral(QIMU_EXTENSION_ID); }
// Origins are compared as whole strings, so the trailing slash is part of the value. Whatever is
// compared with this list has to carry it too.
QStringList allowed_extension_origins() {
    return {QStringLiteral("chrome-extension://") + configured_extension_id() + QLatin1Char('/')};
}
QString configured_app_id() { return QStringLiteral(QIMU_APP_ID); }

// Either sign is enough: the explicit flag, or the caller's origin, which Chrome passes as an
// argument when it starts a native messaging host.
bool is_native_messaging_invocation(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--native-messaging") ||
            argument.startsWith(QLatin1String("chrome-extension://"))) {
            return true;
        }
    }
    return false;
}

// Must succeed before a request is served: run_native_messaging_host gives up without a reply when
// this throws, since nothing could be logged from then on.
QString configure_native_host_logging(const QString& app_version) {
    const QString folder = capture_data_dir();
    if (!QDir().mkpath(folder)) {
        throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    }
    const QString path = native_host_log_path();
    add_log_file_handler(native_host_logger().name(), path, LogLevel::Info);
    // An installed build logs the folder of its resolved executable. The section call drops the
    // last path part, so /opt/app/bin/qimu is logged as /opt/app/bin.
    const QString runtime_root =
        is_development_build()
            ? QStringLiteral("source")
            : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
    native_host_logger().info(QStringLiteral("startup version=%1 extension_id=%2 runtime_root=%3")
                                  .arg(app_version, configured_extension_id(), runtime_root));
    return path;
}

// The token has to outlive this process, because the extension receives it in reply to one request
// and sends it back with later ones that other host processes serve. Hence it is kept in a file
// and replaced only when that file yields no usable token.
QString load_or_create_extension_token() {
    const QString path = capture_auth_path();
    try {
        const Json data = read_json_file(path, {64 * 1024, 16});
        if (data.is_object()) {
            const QString token = json_text(data, "token");
            // The length is a lower bound, not the exact size: tokens from new_capture_token have
            // 43 characters and pass, while an empty or shortened one falls through and is
            // replaced.
            if (code_point_length(token) >= CAPTURE_TOKEN_MIN_CHARS) return token;
        }
    } catch (const std::exception&) {
        // Missing or damaged: a new token replaces it and the extension connects again.
    }
    const QString token = new_capture_token();
    Json data = Json::object();
    data["token"] = to_std(token);
    data["created_at"] = to_std(local_time_text());
    // Stored before it is returned. If the write throws, no token is handed out that the next
    // process could not recognise.
    write_capture_json(path, data, true);
    return token;
}

void native_host_testing::set_message_deadline_ms(int milliseconds) { g_message_deadline_ms.store(milliseconds); }

Json read_native_message(QIODevice& input) {
    // One deadline covers header and body together, so a sender that is slow with the header has
    // less time left for the body.
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_message_deadline_ms.load());
    const QByteArray header = read_exactly(input, 4, deadline);
    if (header.size() < 4) throw CaptureValidationError(QStringLiteral("未收到浏览器请求"));
    // The length is put together lowest byte first: 2C 01 00 00 gives 0x2C + 0x01 * 256 = 300. The
    // casts through unsigned char keep a byte of 0x80 or more from being sign-extended, which
    // would set all the higher bits.
    const quint32 length = static_cast<quint32>(static_cast<unsigned char>(header[0])) |
                           (static_cast<quint32>(static_cast<unsigned char>(header[1])) << 8) |
                           (static_cast<quint32>(static_cast<unsigned char>(header[2])) << 16) |
                           (static_cast<quint32>(static_cast<unsigned char>(header[3])) << 24);
    // Checked before the body is read, because read_exactly allocates the whole announced length
    // at once.
    if (length == 0 || length > MAX_NATIVE_MESSAGE_BYTES) {
        throw CaptureValidationError(QStringLiteral("浏览器消息大小超出限制"));
    }
    const QByteArray body = read_exactly(input, length, deadline);
    if (body.size() < static_cast<qsizetype>(length)) throw CaptureValidationError(QStringLiteral("浏览器消息不完整"));
    // Checked ahead of parsing so that broken text is refused with its own message and not
    // reported as a JSON syntax error.
    if (!is_valid_utf8(body)) throw CaptureValidationError(QStringLiteral("浏览器消息不是有效的 UTF-8 文本"));
    Json message;
    try {
        message = parse_json(body, {static_cast<std::size_t>(MAX_NATIVE_MESSAGE_BYTES), 64});
    } catch (const JsonError& e) {
        throw CaptureValidationError(QStringLiteral("浏览器消息不是有效的 JSON：") + e.message());
    }
    if (!message.is_object()) throw CaptureValidationError(QStringLiteral("浏览器消息必须是 JSON 对象"));
    return message;
}

// Mirrors the framing of read_native_message. The length counts UTF-8 bytes, not characters, so it
// is taken from the encoded body. Nothing else may write to the same output, since a stray byte
// would be read as part of a length.
void write_native_message(QIODevice& output, const Json& payload) {
    const QByteArray body = to_json_text(payload);
    const quint32 length = static_cast<quint32>(body.size());
    const char header[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                            static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
    output.write(header, 4);
    output.write(body);
    if (auto* file = qobject_cast<QFileDevice*>(&output)) file->flush();
}

// Collects the identity facts without judging them, so that they can be logged for a request that
// is about to be refused. The source is built from the id the message itself claims, not from the
// command line.
Json native_request_identity_diagnostics(const Json& request) {
    const QString type = json_text(request, "type");
    const QString extension_id = json_text(request, "extension_id");
    Json origins = Json::array();
    for (const QString& origin : allowed_extension_origins()) origins.push_back(to_std(origin));
    Json out = Json::object();
    out["message_type"] = to_std(type.isEmpty() ? QStringLiteral("empty") : type);
    out["request_source"] =
        to_std(extension_id.isEmpty() ? QStringLiteral("missing-extension-id")
                                      : QStringLiteral("chrome-extension://") + extension_id + QLatin1Char('/'));
    out["allowed_origins"] = origins;
    out["app_id_match"] = configured_app_id() == EXPECTED_APP_ID;
    // A missing id is reported as a mismatch in its own right, so it can never equal the
    // configured one.
    out["extension_id_match"] = !extension_id.isEmpty() && extension_id == configured_extension_id();
    return out;
}

// Checks two independent statements: the id inside the message and, when there is one, the origin
// from the command line. Either mismatch throws CapturePermissionError; on success the diagnostics
// go back for the caller to report.
Json validate_native_request_identity(const Json& request, const QString& caller_origin) {
    const Json diagnostics = native_request_identity_diagnostics(request);
    if (!diagnostics["app_id_match"].get<bool>()) throw CapturePermissionError(QStringLiteral("应用身份验证失败"));
    const QStringList allowed = allowed_extension_origins();
    if (!diagnostics["extension_id_match"].get<bool>() ||
        !allowed.contains(from_std(diagnostics["request_source"].get<std::string>()))) {
        throw CapturePermissionError(QStringLiteral("扩展身份验证失败"));
    }
    if (!caller_origin.isEmpty()) {
        const QString origin =
            caller_origin.endsWith(QLatin1Char('/')) ? caller_origin : caller_origin + QLatin1Char('/');
        if (!allowed.contains(origin)) throw CapturePermissionError(QStringLiteral("扩展身份验证失败"));
    }
    return diagnostics;
}

// Starts the same executable that is running as host, found through /proc/self/exe, in that
// executable's folder. The draft path goes along as an argument, so the new desktop learns of it
// without the bridge.
qint64 launch_desktop(const QString& draft_path) {
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const qint64 pid = platform::spawn_detached(program, {QStringLiteral("--capture-draft"), draft_path},
                                                QFileInfo(program).absolutePath());
    if (pid <= 0) throw CaptureError(QStringLiteral("无法启动栖木桌面程序：%1").arg(QDir::toNativeSeparators(program)));
    return pid;
}

// Tries the running desktop first and starts one only when none answered. Returns "forwarded",
// "cold_start_pending" or "auto_started", and throws when the desktop refuses the draft or cannot
// be started.
QString deliver_draft(const QString& draft_path) {
    Json draft = read_draft_or_empty(draft_path);
    const ForwardOutcome forward =
        forward_to_running_outcome(draft_path, true, 2.0, json_text(draft, "trace_id"), QStringLiteral("capture"));
    if (forward.delivered) return QStringLiteral("forwarded");
    // A desktop that is running and said no: a second one would only fail on the taken port.
    if (forward.refused) throw CaptureValidationError(desktop_refusal_text(forward.refusal));
    // The pid of a desktop started for this draft is kept in the draft itself. When a later
    // request delivers the same draft while that desktop is still coming up and not yet answering,
    // the live pid prevents a second start.
    const auto pid = draft.find("desktop_launch_pid");
    // A desktop started for this capture that has since died must not block the capture forever.
    if (pid != draft.end() && pid->is_number_integer() && pid->get<qint64>() > 0 &&
        platform::process_is_alive(pid->get<qint64>())) {
        return QStringLiteral("cold_start_pending");
    }
    const qint64 launched = launch_desktop(draft_path);
    native_host_logger().info(QStringLiteral("desktop_auto_start launched=true pid=%1").arg(launched));
    // Recorded after the launch, when the pid is known. It goes into the file because the next
    // request for this draft is served by another process, which shares no memory with this one.
    draft["desktop_launch_pid"] = launched;
    write_capture_json(draft_path, draft);
    return QStringLiteral("auto_started");
}

namespace {

// Keeps reply and exit code together, because the reply must be written out before the process
// ends with the code. The code is 1 wherever error_reply builds the reply.
struct HostOutcome {
    Json reply;
    int exit_code = 0;
};

// Delivers a draft this request created; when that fails, the request is refused and what it
// staged goes with it.
QString deliver_or_discard(const QString& path) {
    try {
        return deliver_draft(path);
    } catch (...) {
        remove_staged_capture(path);
        throw;
    }
}

// Completes the named loading draft. A refused image fails the draft (complete_pending_capture),
// and the desktop showing it is told, as for a failure the extension reports.
QString complete_or_deliver_failure(const Json& request) {
    QString draft_path;
    // Taken before the completion runs, so that a draft turned from "loading" to "error" by this
    // very request can be told from one that had already failed. Only the first kind is delivered
    // below.
    bool was_loading = false;
    try {
        draft_path = capture_draft_path(capture_id(request.value("capture_id", Json())));
        was_loading = json_text(read_draft_or_empty(draft_path), "state") == QLatin1String("loading");
    } catch (const std::exception&) {
        // The completion below refuses the same request with its own message.
    }
    try {
        return complete_pending_capture(request);
    } catch (...) {
        // Kept so that the extension gets the reason the completion failed, whatever happens while
        // the desktop is being told. A failed delivery is merely logged.
        const std::exception_ptr refusal = std::current_exception();
        if (was_loading && json_text(read_draft_or_empty(draft_path), "state") == QLatin1String("error")) {
            try {
                const QString result = deliver_draft(draft_path);
                native_host_logger().info(QStringLiteral("desktop_delivery result=%1 state=error").arg(result));
            } catch (const std::exception& e) {
                native_host_logger().warning(QStringLiteral("desktop_delivery failed state=error reason=%1")
                                                 .arg(log_safe_text(error_text(e), 300)));
            }
        }
        std::rethrow_exception(refusal);
    }
}

// The order matters: the request is logged, then its identity is checked, then its type and token,
// and only then is a draft created or changed. A step moved ahead of these checks would also run
// for callers that are about to be refused.
HostOutcome serve_request(QIODevice& input, const QString& caller_origin, const std::function<void()>& before_wait) {
    const Logger log = native_host_logger();
    purge_when_no_desktop();
    const Json request = read_native_message(input);
    const QString type = json_text(request, "type");
    // Everything the request carries reaches the log escaped and bounded.
    const QString type_text = type.isEmpty() ? QStringLiteral("empty") : log_safe_text(type, 80);
    QString trace = log_safe_text(request_trace_id(request), MAX_TRACE_ID_CHARS, false);
    if (trace.isEmpty()) trace = QStringLiteral("unknown");

    // Worked out and logged before the validation below, so a refused request leaves a record of
    // what it claimed to be.
    const Json diagnostics = native_request_identity_diagnostics(request);
    log.info(QStringLiteral("request type=%1 extension_id_ok=%2")
                 .arg(type_text, python_bool(diagnostics["extension_id_match"].get<bool>())));
    QStringList origins;
    for (const Json& o : diagnostics["allowed_origins"]) origins.append(from_std(o.get<std::string>()));
    log.info(QStringLiteral(
                 "identity message_type=%1 request_source=%2 allowed_origins=%3 app_id_match=%4 extension_id_match=%5")
                 .arg(type_text, log_safe_text(from_std(diagnostics["request_source"].get<std::string>()), 120),
                      json_origins(origins), python_bool(diagnostics["app_id_match"].get<bool>()),
                      python_bool(diagnostics["extension_id_match"].get<bool>())));
    // Matches by prefix and comes before the type check, so a type that starts with "capture" but
    // is not supported is traced as well.
    if (type.startsWith(QLatin1String("capture"))) {
        log.info(QStringLiteral("capture_trace id=%1 stage=T3_native_received epoch_ms=%2 request_type=%3")
                     .arg(trace, QString::number(epoch_ms()), type_text));
        const Json timing = request_timing(request);
        QStringList keys;
        for (auto it = timing.begin(); it != timing.end(); ++it) keys.append(from_std(it.key()));
        // Sorted by name, which keeps the log order the same for each request; it need not be the
        // order in which the stages took place.
        keys.sort();
        for (const QString& key : keys) {
            log.info(QStringLiteral("capture_trace id=%1 stage=%2 epoch_ms=%3 source=extension")
                         .arg(trace, key, QString::number(timing[to_std(key)].get<qint64>())));
        }
    }
    // Comes before the token is loaded, so a caller with the wrong identity cannot cause a token
    // file to be created.
    validate_native_request_identity(request, caller_origin);
    const QString extension_token = load_or_create_extension_token();
    log.info(QStringLiteral("auth_token_loaded=true"));

    // Answered before the token comparison, because this reply is how the extension obtains the
    // token. The identity check above is what guards it.
    if (type == QLatin1String("hello")) {
        log.info(QStringLiteral("result type=hello success=true"));
        Json reply = Json::object();
        reply["ok"] = true;
        reply["token"] = to_std(extension_token);
        reply["app"] = to_std(APP_NAME);
        return {reply, 0};
    }
    static const QStringList known = {QStringLiteral("capture_begin"), QStringLiteral("capture_complete"),
                                      QStringLiteral("capture_failed"), QStringLiteral("capture"),
                                      QStringLiteral("store_new_arrival_scan")};
    if (!known.contains(type)) throw CaptureValidationError(QStringLiteral("不支持的请求类型"));
    const bool token_ok = constant_time_equal(json_text(request, "token"), extension_token);
    log.info(QStringLiteral("token_auth_ok=%1").arg(python_bool(token_ok)));
    if (!token_ok) throw CapturePermissionError(QStringLiteral("身份验证令牌无效，请在扩展设置中重新连接"));

    // The draft was staged by an earlier request, so a failed delivery does not remove it, unlike
    // with deliver_or_discard. The reply goes out without waiting for a result.
    if (type == QLatin1String("capture_failed")) {
        const QString path = fail_pending_capture(request);
        const QString result = deliver_draft(path);
        log.info(QStringLiteral("desktop_delivery result=%1 state=error").arg(result));
        Json reply = Json::object();
        reply["ok"] = true;
        reply["status"] = "capture_failed";
        return {reply, 0};
    }
    if (type == QLatin1String("store_new_arrival_scan")) {
        const Json raw = request.value("scan_result", Json());
        QString platform = raw.is_object() ? json_text(raw, "platform") : QString();
        // Only the logged value is narrowed to the known names. The request itself goes on
        // unchanged to create_store_scan_draft.
        if (platform != QLatin1String("tmall") && platform != QLatin1String("taobao"))
            platform = QStringLiteral("unsupported");
        const qsizetype product_count =
            raw.is_object() && raw.contains("products") && raw["products"].is_array() ? raw["products"].size() : 0;
        log.info(QStringLiteral("store_radar stage=native_received platform=%1 product_count=%2")
                     .arg(platform)
                     .arg(product_count));
        const QString path = create_store_scan_draft(request);
        log.info(QStringLiteral("store_radar stage=draft_created"));
        log.info(QStringLiteral("store_radar stage=desktop_sending message_type=store_new_arrival_scan"));
        // Forwards directly and not through deliver_draft, so a scan does not start a desktop;
        // with none running, the user is asked to open it.
        const ForwardOutcome forward =
            forward_to_running_outcome(path, true, 2.0, QString(), QStringLiteral("store_new_arrival_scan"));
        const bool delivered = forward.delivered;
        log.info(QStringLiteral("store_radar stage=desktop_returned delivered=%1").arg(python_bool(delivered)));
        if (!delivered) {
            // Removed whether the desktop refused or was absent, since no one has taken the draft
            // over and the user has to repeat the scan.
            QFile::remove(path);
            if (forward.refused) {
                log.info(QStringLiteral("store_radar stage=extension_returning ok=false reason=desktop_refused"));
                return {error_reply(desktop_refusal_text(forward.refusal)), 1};
            }
            log.info(QStringLiteral("store_radar stage=extension_returning ok=false reason=desktop_unavailable"));
            return {error_reply(QStringLiteral("请先打开栖木，再手动检查当前店铺页面。")), 1};
        }
        log.info(QStringLiteral("store_radar stage=extension_returning ok=true status=store_scan_delivered"));
        Json reply = Json::object();
        reply["ok"] = true;
        reply["status"] = "store_scan_delivered";
        return {reply, 0};
    }

    // Tells whether a valid runtime file exists, which is not proof that the desktop answers. It
    // is only logged; the delivery finds out for itself.
    log.info(QStringLiteral("desktop_running=%1").arg(python_bool(runtime_config().has_value())));
    if (type == QLatin1String("capture_begin")) {
        const QString path = new_pending_capture_draft(request);
        // Read before the delivery, because the desktop deletes a draft when it is done with it
        // and the id is still needed for the reply.
        const Json draft = read_draft_or_empty(path);
        log.info(QStringLiteral("draft_loading_created id=%1").arg(json_text(draft, "id")));
        const QString result = deliver_or_discard(path);
        log.info(QStringLiteral("desktop_delivery result=%1").arg(result));
        Json reply = Json::object();
        reply["ok"] = true;
        reply["status"] = "capture_started";
        // The extension needs this id to name the draft in its later capture_complete request.
        reply["capture_id"] = to_std(json_text(draft, "id"));
        reply["host_received_ms"] = epoch_ms();
        return {reply, 0};
    }

    // A "capture" request creates its draft here and takes it away again if delivery fails. A
    // "capture_complete" request fills in a draft the desktop may already show, so that one stays.
    const bool one_message = type == QLatin1String("capture");
    const QString path = one_message ? create_capture_draft(request) : complete_or_deliver_failure(request);
    const Json draft = read_draft_or_empty(path);
    log.info(QStringLiteral("draft_created id=%1").arg(json_text(draft, "id")));
    const QString result = one_message ? deliver_or_discard(path) : deliver_draft(path);
    log.info(QStringLiteral("desktop_delivery result=%1").arg(result));
    const QString result_path = json_text(draft, "result_path");
    // Runs after the delivery and before the deadline is set, so time spent in the hook does not
    // shorten the wait for the user.
    if (before_wait) before_wait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(CAPTURE_RESULT_WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        // The file is read as soon as it exists, so its writer has to put it in place complete,
        // for example by a rename as write_capture_json does. A half-written file would fail to
        // parse and end the request with an error.
        if (!result_path.isEmpty() && QFileInfo(result_path).isFile()) {
            const Json outcome = read_json_file(result_path, {static_cast<std::size_t>(MAX_CAPTURE_DRAFT_BYTES), 64});
            if (!outcome.is_object()) throw CaptureCorruptionError(QStringLiteral("采集结果文件格式无效"));
            // Consumed before its status is looked at, so neither a rejection nor a success leaves
            // a result file behind.
            QFile::remove(result_path);
            // The desktop refused the draft as invalid: pass its reason on now instead of waiting
            // out the deadline for a reply that will never come.
            if (json_text(outcome, "status") == QLatin1String("DRAFT_REJECTED")) {
                log.error(QStringLiteral("result type=capture success=false status=DRAFT_REJECTED"));
                return {error_reply(json_text(outcome, "reason")), 1};
            }
            log.info(QStringLiteral("result type=capture success=true status=%1")
                         .arg(json_text(outcome, "status", QStringLiteral("unknown"))));
            Json reply = Json::object();
            reply["ok"] = true;
            // Copied after `ok` is set, so a member of the same name in the result file replaces
            // it.
            for (auto it = outcome.begin(); it != outcome.end(); ++it) reply[it.key()] = it.value();
            return {reply, 0};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(CAPTURE_RESULT_POLL_MS));
    }
    // Reached when the deadline passes without a result. The draft is not removed here.
    log.error(QStringLiteral("result type=capture success=false reason=user_response_timeout"));
    return {error_reply(QStringLiteral("等待用户保存超时")), 1};
}

}  // namespace

// Turns each std::exception from serve_request into an error reply, so the extension gets a reason
// and not just a closed pipe. Two failures end with code 1 and no complete reply: logging that
// cannot be set up, and a reply that cannot be written.
int run_native_messaging_host(QIODevice& input, QIODevice& output, const QString& app_version,
                              const QStringList& arguments, const std::function<void()>& before_wait) {
    try {
        configure_native_host_logging(app_version);
    } catch (const std::exception&) {
        return 1;
    }
    HostOutcome outcome;
    try {
        outcome = serve_request(input, caller_origin_of(arguments), before_wait);
    } catch (const std::exception& e) {
        const QString message = error_text(e);
        // The log gets a shortened, escaped form of the message, while the extension receives it
        // in full.
        native_host_logger().log(LogLevel::Error,
                                 QStringLiteral("result success=false reason=%1").arg(log_safe_text(message, 300)),
                                 log_safe_text(describe_exception(e), 400));
        outcome = {error_reply(message), 1};
    }
    try {
        write_native_message(output, outcome.reply);
    } catch (const std::exception&) {
        return 1;
    }
    return outcome.exit_code;
}

// Answers a request with a fixed refusal without acting on it. Returns 1 even when the reply was
// written, and a request that cannot be read does not stop the reply.
int native_messaging_refusal(const QString& message) {
    QFile input;
    QFile output;
    if (!input.open(0, QIODevice::ReadOnly | QIODevice::Unbuffered) ||
        !output.open(1, QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return 1;
    }
    try {
        // Taken off the pipe as a served request is, so the browser sees the usual exchange.
        read_native_message(input);
    } catch (const std::exception&) {
    }
    try {
        write_native_message(output, error_reply(message));
    } catch (const std::exception&) {
    }
    return 1;
}

int native_messaging_main(const QString& app_version, const QStringList& arguments,
                          const std::function<void()>& before_wait) {
    QFile input;
    QFile output;
    // Descriptors 0 and 1 are the pipes the browser attached. Unbuffered matters for the input:
    // read_exactly reads the descriptor directly and would miss bytes that Qt had already taken
    // into a buffer.
    if (!input.open(0, QIODevice::ReadOnly | QIODevice::Unbuffered) ||
        !output.open(1, QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return 1;
    }
    return run_native_messaging_host(input, output, app_version, arguments, before_wait);
}

// Walks a scan through identity check, draft file, bridge message and read-back inside this
// process. Nothing is sent over the bridge, so no desktop has to run. `progress` may be empty;
// otherwise it hears native_connected, scan_request_received and result_returned in that order.
Json run_store_radar_connection_test(const Json& scan_result, const ConnectionTestProgress& progress,
                                     const QString& extension_id) {
    Json request = Json::object();
    request["type"] = "store_new_arrival_scan";
    request["extension_id"] = to_std(extension_id.isEmpty() ? configured_extension_id() : extension_id);
    request["scan_result"] = scan_result;
    // Throws for a foreign extension id before a draft exists, so there is nothing to clean up at
    // this point. The same holds for an exception from the first two progress calls.
    const Json diagnostics = validate_native_request_identity(request);
    if (progress) {
        Json connected = Json::object();
        connected["host"] = to_std(NATIVE_HOST_NAME);
        for (auto it = diagnostics.begin(); it != diagnostics.end(); ++it) connected[it.key()] = it.value();
        progress(QStringLiteral("native_connected"), connected);
        Json received = Json::object();
        received["message_type"] = "store_new_arrival_scan";
        progress(QStringLiteral("scan_request_received"), received);
    }
    const QString path = create_store_scan_draft(request);
    try {
        Json bridge = Json::object();
        bridge["type"] = "store_new_arrival_scan";
        bridge["draft_path"] = to_std(path);
        bridge["activate"] = false;
        const BridgeRequest parsed = parse_bridge_request(bridge);
        // Both paths are resolved before they are compared, so two spellings of the same file,
        // such as one through a link, count as equal.
        if (parsed.type != QLatin1String("store_new_arrival_scan") ||
            QFileInfo(parsed.draft_path).canonicalFilePath() != QFileInfo(path).canonicalFilePath()) {
            throw CaptureValidationError(QStringLiteral("Native Host店铺扫描消息契约校验失败。"));
        }
        const Json file = read_json_file(path, {static_cast<std::size_t>(MAX_STORE_SCAN_BYTES) + 1, 128});
        // The result is taken from what was stored and parsed again, not from the caller's input,
        // so platform and product count show what survived the round trip.
        const Json scan = StoreScanResult::from_mapping(file.value("scan_result", Json::object())).to_dict();
        Json result = Json::object();
        result["message_type"] = file.value("message_type", Json(""));
        result["platform"] = scan["platform"];
        result["product_count"] = scan["products"].size();
        result["status"] = "store_scan_test_returned";
        if (progress) progress(QStringLiteral("result_returned"), result);
        QFile::remove(path);
        return result;
    } catch (...) {
        // Also covers an exception thrown by the last progress call, so the test draft does not
        // stay in the inbox for a desktop to find.
        QFile::remove(path);
        throw;
    }
}

}  // namespace qimu
