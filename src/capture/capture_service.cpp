/*
 * Connects the browser's native host with the running desktop window over a loopback TCP port, and
 * holds the paths, JSON writing and text helpers both ends share. The server binds the port and
 * leaves port, token and pid in a runtime file; forward_to_running_outcome() reads that file,
 * sends one JSON line with the token and reads one line back. Inside the server, serve() collects
 * lines from the sockets and queues them for the work() threads, where handle() checks, admits,
 * answers and then runs the callback. lines_mutex_ guards the queue and pending_mutex_ the
 * admitted drafts. The order of calls is construction, start(), stop(); the destructor stops a
 * server still running.
 */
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
#include <QRegularExpression>
#include <QTimeZone>

#include "capture/capture_drafts.h"
#include "core/atomic_file.h"
#include "core/held_files.h"
#include "core/text.h"
#include "library/config.h"

namespace qimu {

namespace {

// QIMU_CAPTURE_PORT moves the bridge off the fixed port, so that a second copy of the program (a
// test run, a benchmark) can run beside the user's own; both ends of the bridge read it.
quint16 configured_capture_port() {
    // `ok` stays false for an unset or non-numeric variable. That case, 0 and a number such as
    // 70000 fall back to the fixed port.
    bool ok = false;
    const uint port = qEnvironmentVariable("QIMU_CAPTURE_PORT").trimmed().toUInt(&ok);
    return ok && port > 0 && port <= 65535 ? static_cast<quint16>(port) : CAPTURE_PORT;
}

// The environment is read once, when the program starts; later changes come through
// capture_testing::set_capture_port().
std::atomic<quint16> g_capture_port{configured_capture_port()};

// getrandom() may deliver fewer bytes than asked for or be interrupted by a signal, so it is
// called until the buffer is full. Any other failure throws, because tokens are made from these
// bytes and a partly filled buffer must not become one.
QByteArray random_bytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < count) {
        const ssize_t n = ::getrandom(bytes.data() + filled, static_cast<size_t>(count - filled), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept at once, since the calls that build the message may change errno.
            const int code = errno;
            throw with_detail(CaptureError(QStringLiteral("无法生成随机数：%1").arg(errno_advice(code))),
                              errno_text(code));
        }
        filled += n;
    }
    return bytes;
}

// A folder made for token files is private to the user. A folder that already exists is the
// user's (often the data folder itself): its mode is theirs to choose, and the files keep 0600.
void make_private_folder(const QString& folder) {
    if (QFileInfo(folder).isDir()) return;
    // mkpath() also makes missing parents. The mode 0700 set afterwards applies to the last
    // folder; parents keep what the umask gave them.
    if (!QDir().mkpath(folder)) {
        throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

// Python's spelling, which json_text() and the trace lines use for booleans.
QString python_bool(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

// Sends everything, waiting at most `timeout_ms` whenever the socket cannot take more.
bool send_all(int fd, const QByteArray& bytes, int timeout_ms = 2000) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // send() may take just part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a peer that has gone away into an error result; without it, SIGPIPE would end the
        // whole process by default.
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // The time-out starts afresh at each wait, so a peer that keeps reading slowly can
            // take longer in total. With 0 the function gives up as soon as the socket is full.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, timeout_ms) != 1) return false;
            continue;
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
        // Peeks first and then takes just the bytes up to the line feed, so whatever follows it
        // stays in the socket.
        const ssize_t n = ::recv(fd, buffer, want, MSG_PEEK);
        if (n < 0) {
            if (errno == EINTR) continue;
            complete = false;
            return line;
        }
        // An orderly end of sending counts as complete even without a line feed; the caller parses
        // what has come.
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
// Has the same form as refusal_reply(), so forward_to_running_outcome() reports it as a refusal
// with this text.
const QByteArray UNAUTHORIZED_REPLY = QByteArrayLiteral("{\"ok\":false,\"error\":\"unauthorized\"}\n");

// Reads the port and pid of a runtime file in several spellings: 8080, 8080.9 and " 8080 " give
// 8080. Null, objects and text that is no number give no value.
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

// Refusals are logged, but a peer that sends thousands of bad lines must not fill the disk: at
// most REFUSAL_LINES_PER_MINUTE lines a minute, the rest counted into the next line let through.
constexpr int REFUSAL_LINES_PER_MINUTE = 60;

// Counts in fixed windows: the first refusal after a minute has passed opens a new one. The
// reading thread and the handler threads both log refusals, hence the mutex.
class RefusalLogLimit {
public:
    // The count of refusals left out since the last line, or -1 when this one must be left out.
    qint64 admit() {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - window_start_ >= std::chrono::minutes(1)) {
            window_start_ = now;
            in_window_ = 0;
        }
        if (in_window_ >= REFUSAL_LINES_PER_MINUTE) {
            ++suppressed_;
            return -1;
        }
        ++in_window_;
        // Hands the count over and sets it back to zero, so left-out refusals are reported once.
        // With 100 refusals in one minute, 60 are let through, 40 return -1, and the first one of
        // the next window gets 40.
        return std::exchange(suppressed_, 0);
    }

    // A server that starts begins with a whole minute's lines, whatever an earlier one used.
    void reset() {
        std::lock_guard lock(mutex_);
        window_start_ = std::chrono::steady_clock::now();
        in_window_ = 0;
        suppressed_ = 0;
    }

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    int in_window_ = 0;
    qint64 suppressed_ = 0;
};

// A single limiter for the whole process, so the threads draw on the same allowance. C++ makes the
// first call's initialisation thread-safe.
RefusalLogLimit& refusal_log_limit() {
    static RefusalLogLimit limit;
    return limit;
}

// Writes `message` and `failure` as given, so callers pass text from a peer through
// log_safe_text() beforehand.
void log_refusal(LogLevel level, const QString& message, const QString& failure = {}) {
    const qint64 left_out = refusal_log_limit().admit();
    if (left_out < 0) return;
    const QString suffix = left_out > 0 ? QStringLiteral(" (%1 earlier refusals not logged)").arg(left_out) : QString();
    capture_logger().log(level, message + suffix, failure);
}

// The path with links resolved when it exists, else made absolute and cleaned.
QString resolved_path(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// `resolved` must come from resolved_path(), so that both sides have their links resolved before
// the texts are compared. The slash keeps a sibling folder with a longer name out, and the length
// test refuses the bare folder path.
bool lies_in(const QString& resolved, const QString& folder) {
    const QString base = resolved_path(folder);
    return resolved.startsWith(base + QLatin1Char('/')) && resolved.size() > base.size() + 1;
}

}  // namespace

Logger capture_logger() { return get_logger(QStringLiteral("qimu.capture")); }
Logger native_host_logger() { return get_logger(QStringLiteral("qimu.native_host")); }

QString capture_data_dir() { return application_data_dir(); }
QString capture_auth_path() { return QDir(capture_data_dir()).filePath(QStringLiteral("capture_auth.json")); }
// A data folder "/home/u/data" gives "/home/u/.qimu-capture-runtime-data.json". The folder's name
// is part of the file name, so two data folders with the same parent do not share a file.
// cleanPath() removes a trailing slash, which would leave fileName() empty.
QString capture_runtime_path() {
    const QFileInfo data(QDir::cleanPath(QFileInfo(capture_data_dir()).absoluteFilePath()));
    return QDir(data.absolutePath()).filePath(QStringLiteral(".qimu-capture-runtime-") + data.fileName() +
                                              QStringLiteral(".json"));
}
// The second place: start() writes here when the folder beside the data folder refuses the file,
// and runtime_config() looks here last.
QString capture_runtime_path_in_data_folder() {
    return QDir(capture_data_dir()).filePath(QStringLiteral("capture_runtime.json"));
}
QString capture_staging_dir() { return QDir(capture_data_dir()).filePath(QStringLiteral("capture_staging")); }
QString store_radar_inbox_dir() {
    return QDir(capture_data_dir()).filePath(QStringLiteral("store_new_arrival_radar/inbox"));
}
QString native_host_log_path() { return QDir(capture_data_dir()).filePath(QStringLiteral("native-host.log")); }

quint16 capture_port() { return g_capture_port.load(); }
void capture_testing::set_capture_port(quint16 port) { g_capture_port.store(port); }

// The single text form for files and size checks alike; a change of indentation here changes what
// the size limits measure.
QByteArray capture_json_text(const Json& payload) { return to_json_text(payload, JsonWriteStyle::indented(2)) + '\n'; }

namespace {

// The temporary sibling of an atomic write of `path` (see `write_capture_json`).
QString capture_temporary_path(const QString& path) {
    // Lies beside the target, with 6 random bytes as 12 hexadecimal digits, so two writers of one
    // file do not share a temporary. sweep_capture_runtime_temporaries() looks for exactly this
    // pattern, so both must change together. For a draft the name begins with a dot and the
    // capture id, which the staging purge matches too.
    const QFileInfo target(path);
    return target.dir().filePath(QLatin1Char('.') + target.fileName() + QLatin1Char('.') +
                                 QString::fromLatin1(random_bytes(6).toHex()) + QStringLiteral(".tmp"));
}

}  // namespace

// Looks in both places where a runtime file can lie and returns how many leftovers were deleted. A
// file that cannot be examined or deleted is passed over without an error.
int sweep_capture_runtime_temporaries() {
    int removed = 0;
    static const QRegularExpression random_part(QStringLiteral("^[0-9a-f]{12}\\.tmp$"));
    for (const QString& target : {capture_runtime_path(), capture_runtime_path_in_data_folder()}) {
        const QFileInfo info(target);
        const QString prefix = QLatin1Char('.') + info.fileName() + QLatin1Char('.');
        const QDir folder = info.dir();
        // These names begin with a dot, so QDir would leave them out without the Hidden flag.
        for (const QString& name :
             folder.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System)) {
            // The wildcard alone would also match names that merely share the prefix; the rest
            // must be 12 hexadecimal digits and ".tmp".
            if (!random_part.match(QStringView(name).mid(prefix.size())).hasMatch()) continue;
            const QString path = folder.filePath(name);
            struct stat st {};
            // Never a link or a pipe in its place, another user's file, or one being written now.
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != ::getuid())
                continue;
            const HolderState state = holder_state(path);
            if (state.held || state.fresh) continue;
            if (::unlink(QFile::encodeName(path).constData()) == 0) ++removed;
        }
    }
    return removed;
}

// With `secret`, the file gets mode 0600 and a folder that has to be made is private; the runtime
// file with its token is written this way. Otherwise missing folders are made with the usual mode.
// Failures throw, so a return means the write was accepted.
void write_capture_json(const QString& path, const Json& payload, bool secret) {
    const QFileInfo target(path);
    if (secret) {
        make_private_folder(target.absolutePath());
    } else if (!QDir().mkpath(target.absolutePath())) {
        throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(target.absolutePath())));
    }
    AtomicWriteOptions options;
    // The temporary name is chosen here so that the clean-up functions can recognise a copy left
    // by a run that was killed.
    options.temp_path = capture_temporary_path(path);
    if (secret) options.unix_mode = 0600;
    write_file_atomic(path, capture_json_text(payload), options);
}

// 32 bytes are 256 bits, which makes 43 characters of 6 bits without padding. The URL alphabet
// consists of the characters that log_safe_text() counts as a token run, and 43 is above its
// threshold of 40, so a token in logged text is elided there.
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
    // Gathers the differences by OR and does not leave early, so the time taken does not tell how
    // many leading bytes were right.
    for (qsizetype i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

// Decodes each sequence and checks the code point, not just the bit patterns. E4 BD A0 gives
// 0x4F60 and passes. C0 80 gives 0, below the minimum of 0x80 for two bytes, and is refused as
// overlong; ED A0 80 gives 0xD800, a surrogate, and is refused as well. Empty input is valid.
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
            // A continuation byte without a lead byte, or a lead byte of F8 and above.
            return false;
        }
        // `end - p` counts the lead byte too, so a whole sequence needs extra + 1 bytes. E4 BD at
        // the end of the text leaves 2 with `extra` 2 and is refused before the loop could read
        // past the end.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest code point that needs this many extra bytes, indexed by `extra`. Index 0
        // only fills the place, since ASCII was handled above.
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

// Gives a text for a field of whatever type: strings as they are, booleans as Python writes them,
// numbers and containers as JSON. `null_text` covers an absent key, null, and an `object` that is
// no object at all, so callers need not check the request's shape first.
QString json_text(const Json& object, const char* key, const QString& null_text) {
    if (!object.is_object()) return null_text;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return null_text;
    if (it->is_string()) return from_std(it->get<std::string>());
    if (it->is_boolean()) return python_bool(it->get<bool>());
    return QString::fromUtf8(to_json_text(*it));
}

namespace {

// The file beside the data folder lies in a folder that other users may be able to write (a shared
// temporary folder): it is taken only as this user wrote it, a regular file of theirs that nobody
// else can write, never through a link. Whoever could place or change it would choose the token
// that a second start or the browser's native host hands its requests over with.
bool own_private_file(int fd) {
    // Asks about the open descriptor and not the path, so the file that is checked is the one that
    // is read, even if the path is replaced in between.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An unreadable, malformed or unsuitable file gives the same absent result as a missing one: to
// callers they all mean that no running desktop can be reached.
std::optional<Json> runtime_config_at(const QString& path) {
    try {
        // Not blocking on a named pipe put in the file's place.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        QFile file;
        // The descriptor passes to QFile only if open() succeeds. When either test fails it is
        // still held here and has to be closed.
        if (!own_private_file(fd) || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return std::nullopt;
        }
        // Reads one byte beyond the limit, so an oversized file exceeds the parser's limit instead
        // of being cut to fit it.
        const Json data =
            parse_json(file.read(MAX_BRIDGE_LINE_BYTES + 1), {static_cast<std::size_t>(MAX_BRIDGE_LINE_BYTES), 16});
        if (!data.is_object()) return std::nullopt;
        const auto port = json_integer(data.value("port", Json()));
        // A file written for another port, say by a copy started with QIMU_CAPTURE_PORT, describes
        // a server that forwarding would not connect to.
        if (!port || *port != capture_port()) return std::nullopt;
        if (code_point_length(json_text(data, "token")) < CAPTURE_TOKEN_MIN_CHARS) return std::nullopt;
        return data;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<Json> runtime_config() {
    if (auto config = runtime_config_at(capture_runtime_path())) return config;
    return runtime_config_at(capture_runtime_path_in_data_folder());
}

// Makes text from a peer fit for one log line: control and hidden formatting characters become
// visible escapes, long token-like runs are replaced by their length, and the output is limited to
// about `max_chars` code points. A line feed comes out as "\x0a", so a message cannot forge a
// second log line.
QString log_safe_text(const QString& text, qsizetype max_chars, bool elide_token_runs) {
    constexpr qsizetype TOKEN_RUN = 40;
    auto token_char = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' ||
               c == u'_';
    };
    auto hidden_format_char = [](char16_t c) {
        return c == 0x2028 || c == 0x2029 || c == 0xfeff || (c >= 0x200e && c <= 0x200f) ||
               (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
    };
    QString out;
    qsizetype written = 0;  // code points in `out`
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && written < max_chars) {
        const char16_t c = text.at(i).unicode();
        if (token_char(c)) {
            // Measures the whole run before the limit is applied. A 43-character token becomes
            // "[43 characters elided]" wherever it starts, instead of being shown as far as the
            // limit reaches.
            qsizetype j = i;
            while (j < n && token_char(text.at(j).unicode())) ++j;
            if (elide_token_runs && j - i >= TOKEN_RUN) {
                const QString marker = QStringLiteral("[%1 characters elided]").arg(j - i);
                out += marker;
                written += marker.size();
                i = j;
            } else {
                // A run that is kept is ASCII, where one UTF-16 unit is one code point, so it can
                // be cut at any place.
                const qsizetype take = std::min(j - i, max_chars - written);
                out += QStringView(text).mid(i, take);
                written += take;
                i += take;
            }
            continue;
        }
        QString piece;
        qsizetype units = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            piece = text.mid(i, 2);
            units = 2;
        } else if (QChar::isSurrogate(c) || hidden_format_char(c)) {
            piece = QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
        } else if (c == u'\\') {
            // Doubled, so that a backslash sent by the peer cannot be taken for one of the escapes
            // made here.
            piece = QStringLiteral("\\\\");
        } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
            piece = QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'));
        } else {
            piece = QString(QChar(c));
        }
        out += piece;
        // An escape counts with its printed length, four for "\x0a". The limit is tested between
        // pieces, so the last piece may run a little past it.
        written += units == 2 ? 1 : piece.size();
        i += units;
    }
    if (i < n) out += QStringLiteral("…(%1 more characters)").arg(code_point_length(text.mid(i)));
    return out;
}

// Deletes staging files older than `max_age_seconds` and returns how many. This is housekeeping at
// the start of the server, so an error ends it quietly with the count so far instead of stopping
// the start.
int purge_stale_capture_files(qint64 max_age_seconds) {
    int removed = 0;
    try {
        const QString folder = capture_staging_dir();
        const QDir dir(folder);
        if (!dir.exists()) return 0;
        // Only names this program gives: "<id>.json", "<id>.result.json", "<id>-<name>", and the
        // hidden temporary names that begin with "." + the id.
        static const QRegularExpression capture_name(QStringLiteral("^\\.?[0-9a-f]{32}[-.]"));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QStringList names = dir.entryList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            if (!capture_name.match(name).hasMatch()) continue;
            const QByteArray path = QFile::encodeName(dir.filePath(name));
            struct stat info {};
            // lstat() looks at a link itself and unlink() removes the link, so the file a link
            // points to is neither judged nor touched.
            if (::lstat(path.constData(), &info) != 0) continue;
            if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
            // A file exactly at the age limit stays, and so does one dated in the future, whose
            // age comes out negative.
            if (now - static_cast<qint64>(info.st_mtime) <= max_age_seconds) continue;
            if (::unlink(path.constData()) == 0) ++removed;
        }
    } catch (...) {
    }
    return removed;
}

qint64 epoch_ms() {
    using namespace std::chrono;
    // Uses the wall clock, because the trace lines of different processes are meant to be set side
    // by side; a steady clock has no common zero to rely on.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

QString local_time_text() {
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    // The sign is written separately, so the divisions work on the magnitude. An offset of 28800
    // seconds gives "+0800", and -12600 gives "-0330": 3 hours and a rest of 1800 seconds, or 30
    // minutes.
    const int magnitude = std::abs(offset);
    return now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1%2")
               .arg(magnitude / 3600, 2, 10, QLatin1Char('0'))
               .arg((magnitude % 3600) / 60, 2, 10, QLatin1Char('0'));
}

// Supplies the pid for the trace line. Without a runtime file or a readable pid, the grant keeps
// its default values.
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
    return forward_to_running_outcome(draft_path, activate, timeout_seconds, trace_id, desktop_message_type).delivered;
}

// Sends one request to the running desktop and tells three endings apart: delivered, refused with
// the desktop's reason, or neither, when no desktop could be reached or no usable answer came. An
// empty `draft_path` asks the window just to come forward. The call blocks, and connecting,
// sending and receiving each have their own time-out, so it can last longer than
// `timeout_seconds`.
ForwardOutcome forward_to_running_outcome(const QString& draft_path, bool activate, double timeout_seconds,
                                          const QString& trace_id, const QString& desktop_message_type) {
    ForwardOutcome outcome;
    const auto config = runtime_config();
    if (!config) return outcome;
    const ForegroundGrant grant = allow_running_app_to_take_foreground();
    const bool has_draft = !draft_path.isEmpty();
    // The id can come from the browser, so it is escaped before it enters a log line. Eliding is
    // off because an id may have up to 64 characters and a long one would otherwise vanish from
    // the trace.
    const QString trace =
        trace_id.isEmpty() ? QStringLiteral("unknown") : log_safe_text(trace_id, MAX_TRACE_ID_CHARS, false);
    if (has_draft) {
        native_host_logger().info(QStringLiteral("capture_trace id=%1 stage=T4_desktop_connect epoch_ms=%2 "
                                                 "target_pid=%3 allow_foreground=%4 win_error=%5")
                                      .arg(trace, QString::number(epoch_ms()), QString::number(grant.pid),
                                           grant.permission ? python_bool(*grant.permission) : QStringLiteral("None"),
                                           QString::number(grant.system_error)));
    }
    Json request = Json::object();
    request["token"] = to_std(json_text(*config, "token"));
    // Without a draft the type is "activate", whatever message type the caller passed.
    request["type"] = to_std(has_draft ? desktop_message_type : QStringLiteral("activate"));
    request["draft_path"] = to_std(draft_path);
    request["activate"] = activate;
    const QByteArray line = to_json_text(request) + '\n';

    bool& delivered = outcome.delivered;
    // At least 1 ms, since a zero timeval in the socket options below means waiting without end.
    // 0.0004 seconds would otherwise be cut to 0.
    const int timeout_ms = std::max(1, static_cast<int>(timeout_seconds * 1000.0));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(capture_port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On a non-blocking socket connect() usually returns at once with EINPROGRESS. poll() then
        // bounds the wait, but a refused connection wakes it as well, so SO_ERROR has to say
        // whether the connection was made.
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::poll(&p, 1, timeout_ms) == 1 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (connected) {
            // Back to blocking mode: the socket time-outs take effect only there, and read_line()
            // would otherwise give up before the desktop has had time to answer.
            const int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            // Splits the milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
            timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (send_all(fd, line)) {
                bool complete = true;
                const QByteArray reply = read_line(fd, MAX_BRIDGE_LINE_BYTES, complete);
                try {
                    // A reply broken off by silence or a socket error is not parsed, and the
                    // request counts as not delivered.
                    if (complete && is_valid_utf8(reply)) {
                        const Json answer = parse_json(reply, {static_cast<std::size_t>(MAX_BRIDGE_LINE_BYTES), 16});
                        delivered = answer.is_object() && json_truthy(answer.value("ok", Json()));
                        // An object without a truthy "ok" is a real answer from the desktop.
                        // Keeping it apart lets the caller show the reason instead of reporting
                        // that nothing is running.
                        if (answer.is_object() && !delivered) {
                            outcome.refused = true;
                            outcome.refusal = json_text(answer, "error");
                        }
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
                .arg(trace, QString::number(epoch_ms()), python_bool(delivered)));
    }
    return outcome;
}

// Needs a message that is an object, which handle() has checked. "activate" ignores the other
// fields and sets the flag to true; the two draft types need a path that is not blank. Whether
// that path is acceptable is left to check_bridge_draft_path().
BridgeRequest parse_bridge_request(const Json& message) {
    const QString type = json_text(message, "type");
    if (type == QLatin1String("activate")) return {type, QString(), true};
    if (type == QLatin1String("capture") || type == QLatin1String("store_new_arrival_scan")) {
        const auto it = message.find("draft_path");
        if (it == message.end() || !it->is_string() || from_std(it->get<std::string>()).trimmed().isEmpty()) {
            throw CaptureValidationError(type + QStringLiteral(" 请求缺少非空 draft_path"));
        }
        const auto flag = message.find("activate");
        // A missing flag means that the window should come forward; one that is present counts by
        // its truth value.
        const bool activate = flag == message.end() ? true : json_truthy(*flag);
        return {type, from_std(it->get<std::string>()), activate};
    }
    throw CaptureValidationError(QStringLiteral("不支持的桌面消息类型：") +
                                 (type.isEmpty() ? QStringLiteral("空") : type));
}

// Returns the resolved path of a draft the desktop may open, or empty text for a type that has no
// draft. Each type has its own folder, so a scan message cannot name a capture draft, nor the
// other way round.
QString check_bridge_draft_path(const BridgeRequest& request) {
    const bool scan = request.type == QLatin1String("store_new_arrival_scan");
    if (!scan && request.type != QLatin1String("capture")) return {};
    // Links are resolved before the folder test, so a link inside the folder that leads elsewhere
    // is judged by its target.
    const QString resolved = resolved_path(request.draft_path);
    const QString folder = scan ? store_radar_inbox_dir() : capture_staging_dir();
    if (!lies_in(resolved, folder) || !resolved.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) {
        throw CaptureValidationError(scan ? QStringLiteral("店铺扫描消息不在栖木隔离收件目录中")
                                          : QStringLiteral("采集草稿路径不在栖木临时目录中"));
    }
    const QFileInfo file(resolved);
    // These are the limits the writing side keeps, so a draft it has accepted is not refused here
    // for its size.
    if (!file.isFile() || file.size() > (scan ? MAX_STORE_SCAN_BYTES : MAX_CAPTURE_DRAFT_BYTES)) {
        throw CaptureValidationError(scan ? QStringLiteral("店铺扫描消息不存在或过大")
                                          : QStringLiteral("采集草稿不存在或元数据过大"));
    }
    return resolved;
}

// One connection whose line is still arriving, owned by serve(). Nothing closes `fd` on
// destruction, so whoever drops an entry must close the descriptor or hand it on.
struct DesktopCaptureServer::Reading {
    int fd = -1;
    QByteArray line;
    std::chrono::steady_clock::time_point deadline;
};

namespace {

// Bounds the accepting in one turn of serve(), so a burst of new connections cannot keep it from
// the ones already being read. The rest wait in the listen queue, and the next poll() reports them
// again.
constexpr int ACCEPTS_PER_TURN = 8;

void close_socket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Reads what the peer has sent so far, up to the first line feed or the line limit. True when
// the line is complete: a line feed, the limit, or the peer's end of sending.
bool read_available(int fd, QByteArray& line, bool& failed) {
    char buffer[4096];
    failed = false;
    // The function works on non-blocking sockets and keeps its progress in `line`, so it can be
    // called again when more arrives. False with `failed` unset means just that: come back later.
    // A line that reaches the limit counts as complete, and the parser then decides about it.
    while (line.size() < MAX_BRIDGE_LINE_BYTES) {
        const size_t want = static_cast<size_t>(std::min<qint64>(sizeof buffer, MAX_BRIDGE_LINE_BYTES - line.size()));
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            failed = true;
            return false;
        }
        // The peer has finished sending. What came is handed on even if it is empty; parsing then
        // refuses it with a reply.
        if (n == 0) return true;
        const void* newline = std::memchr(buffer, '\n', static_cast<size_t>(n));
        if (newline) {
            // One request per connection: whatever follows the line feed is not read.
            line.append(buffer, static_cast<const char*>(newline) - buffer + 1);
            return true;
        }
        line.append(buffer, n);
    }
    return true;
}

}  // namespace

// Takes the port before anything is written to disk, so a second copy of the program fails here
// and leaves the runtime file of the first one untouched. When a constructor throws, the
// destructor does not run, so each failing path closes what was opened so far.
DesktopCaptureServer::DesktopCaptureServer(Callback callback) : callback_(std::move(callback)) {
    token_ = new_capture_token();
    port_ = capture_port();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        const int code = errno;
        throw with_detail(CaptureError(QStringLiteral("无法创建采集服务套接字：%1").arg(errno_advice(code))),
                          errno_text(code));
    }
    // Lets the port be bound while connections of an ended run are still in TIME_WAIT. On Linux it
    // does not allow two listening sockets on the same port.
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    // Loopback only, so other machines cannot connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        // Saved before close(), which may change errno.
        const int code = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw with_detail(CaptureError(QStringLiteral("无法监听 127.0.0.1:%1：%2").arg(port_).arg(errno_advice(code))),
                          errno_text(code));
    }
    // stop() writes a byte into this pipe to wake serve(), which may be waiting in poll() without
    // a time-out.
    if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int code = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw with_detail(CaptureError(QStringLiteral("无法创建采集服务：%1").arg(errno_advice(code))),
                          errno_text(code));
    }
}

DesktopCaptureServer::~DesktopCaptureServer() {
    // The threads use the descriptors and the members, so they have to be joined before anything
    // is closed. The wake pipe is closed nowhere else, and by then no thread polls it.
    if (started_ && !stopped_) stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int& fd : wake_fds_) {
        if (fd >= 0) ::close(fd);
    }
}

// Publishes the runtime file, cleans up after earlier runs and then starts the threads. The socket
// has been listening since construction, so a client that reads the file early waits in the listen
// queue until serve() accepts it. If neither place takes the file, this throws before any thread
// exists.
void DesktopCaptureServer::start() {
    refusal_log_limit().reset();
    Json runtime = Json::object();
    runtime["port"] = port_;
    runtime["token"] = to_std(token_);
    runtime["pid"] = static_cast<qint64>(::getpid());
    using namespace std::chrono;
    runtime["started_at"] = duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
    // The drafts and the extension's token live in the data folder; one made here is private.
    make_private_folder(capture_data_dir());
    const QString in_data_folder = capture_runtime_path_in_data_folder();
    try {
        write_capture_json(capture_runtime_path(), runtime, true);
        // This run has the port: a file an earlier build left in the data folder names a run that
        // has ended.
        QFile::remove(in_data_folder);
    } catch (const Error& failure) {
        // A data folder whose parent may not be written keeps it inside, as earlier builds did.
        capture_logger().warning(
            QStringLiteral("Capture runtime file kept in the data folder: %1").arg(failure.message()));
        // A failure here is not caught: without a runtime file no client could learn the token.
        write_capture_json(in_data_folder, runtime, true);
    }
    // A run killed while it wrote its runtime file left the temporary copy beside it.
    if (const int swept = sweep_capture_runtime_temporaries(); swept > 0)
        capture_logger().info(QStringLiteral("Removed %1 unfinished capture runtime files").arg(swept));
    // Captures of an earlier run that nobody waits for any more.
    const int purged = purge_stale_capture_files();
    if (purged > 0) capture_logger().info(QStringLiteral("Removed %1 stale capture staging files").arg(purged));
    // Set before the threads are made, so that if creating one of them throws, the destructor
    // still stops and joins those already running.
    started_ = true;
    for (int i = 0; i < BRIDGE_HANDLER_THREADS; ++i) {
        workers_.emplace_back([this] {
            // Linux allows 15 characters for a thread name, and this one uses them all; a longer
            // name would be refused.
            pthread_setname_np(pthread_self(), "qimu-capture-rq");
            work();
        });
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "qimu-capture");
        serve();
    });
}

// One thread reads every connection until its line is complete, so a peer that trickles bytes
// costs a descriptor and a buffer, never a thread; complete lines go to the handler threads.
void DesktopCaptureServer::serve() {
    using Clock = std::chrono::steady_clock;
    // Belongs to this thread alone and therefore needs no lock. A connection leaves it by going to
    // the queue or by being closed.
    std::vector<std::unique_ptr<Reading>> reading;
    auto dispatch = [this](std::unique_ptr<Reading> done) {
        {
            std::lock_guard lock(lines_mutex_);
            // Handlers that fall behind a flood of complete lines do not let the queue grow.
            if (static_cast<int>(lines_.size()) >= MAX_BRIDGE_CONNECTIONS) {
                close_socket(done->fd);
                return;
            }
            lines_.push_back({done->fd, std::move(done->line)});
        }
        lines_ready_.notify_one();
    };
    std::vector<pollfd> fds;
    while (!stopping_.load()) {
        fds.clear();
        // The order matters below: index 0 is the listening socket, 1 the wake pipe, and
        // connections follow from 2.
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({wake_fds_[0], POLLIN, 0});
        Clock::time_point earliest = Clock::time_point::max();
        for (const auto& r : reading) {
            fds.push_back({r->fd, POLLIN, 0});
            earliest = std::min(earliest, r->deadline);
        }
        // With nobody being read there is no deadline to keep, so poll() may wait without end; a
        // new connection or the wake pipe ends it.
        int timeout_ms = -1;
        if (earliest != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - Clock::now()).count();
            // The cast to milliseconds cuts the fraction, so one is added: with 0.6 ms left,
            // poll() would get 0 and spin until the deadline. A deadline already past gives a
            // negative number, which the clamp raises to 0.
            timeout_ms = static_cast<int>(std::clamp<qint64>(left + 1, 0, BRIDGE_REQUEST_DEADLINE_MS));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            capture_logger().error(QStringLiteral("Capture bridge stopped serving: %1").arg(errno_text(errno)));
            break;
        }
        if (stopping_.load() || (fds[1].revents & POLLIN)) break;

        // Lines that arrived; `fds` and `reading` share their order from index 2 on.
        std::vector<std::unique_ptr<Reading>> still;
        still.reserve(reading.size());
        for (std::size_t i = 0; i < reading.size(); ++i) {
            auto& r = reading[i];
            // Errors and hang-ups set bits here too, even though only POLLIN was asked for. Such a
            // connection goes on to read_available(), where recv() reports what happened.
            if (fds[i + 2].revents == 0) {
                still.push_back(std::move(r));
                continue;
            }
            bool failed = false;
            if (read_available(r->fd, r->line, failed)) {
                dispatch(std::move(r));
            } else if (failed) {
                close_socket(r->fd);
            } else {
                still.push_back(std::move(r));
            }
        }
        reading.swap(still);

        // Peers past their deadline.
        const auto now = Clock::now();
        // The deadline is set when the connection is accepted and is not moved by arriving bytes,
        // so sending slowly does not buy time. The refusal goes out with a time-out of 0, because
        // this thread must not wait for a peer that may not read.
        std::erase_if(reading, [&](const std::unique_ptr<Reading>& r) {
            if (r->deadline > now) return false;
            send_all(r->fd, refusal_reply(QStringLiteral("桌面请求读取超时")), 0);
            close_socket(r->fd);
            log_refusal(LogLevel::Warning,
                        QStringLiteral("Rejected capture bridge request: 桌面请求读取超时 (%1 bytes read)")
                            .arg(r->line.size()));
            return true;
        });

        if (!(fds[0].revents & POLLIN)) continue;
        for (int accepted = 0; accepted < ACCEPTS_PER_TURN; ++accepted) {
            // Fails with EAGAIN once the queue is empty, which is the usual way out of this loop.
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            if (static_cast<int>(reading.size()) >= MAX_BRIDGE_CONNECTIONS) {
                // The one reading longest is the one least likely to be a real client, which
                // writes its line as soon as it is connected.
                auto oldest = std::min_element(reading.begin(), reading.end(),
                                               [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
                close_socket((*oldest)->fd);
                reading.erase(oldest);
            }
            auto r = std::make_unique<Reading>();
            r->fd = fd;
            r->deadline = Clock::now() + std::chrono::milliseconds(BRIDGE_REQUEST_DEADLINE_MS);
            // A client often has its line sent by now, so reading at once spares it another round
            // of poll().
            bool failed = false;
            if (read_available(fd, r->line, failed)) {
                dispatch(std::move(r));
            } else if (failed) {
                close_socket(fd);
            } else {
                reading.push_back(std::move(r));
            }
        }
    }
    // Reached after a stop or a failed poll(). Lines already queued are not touched here; stop()
    // closes those.
    for (const auto& r : reading) close_socket(r->fd);
}

// Body of a handler thread. The lock covers just the taking of a line, so a slow callback on one
// thread does not keep the others from the queue. handle() closes the descriptor it is given.
void DesktopCaptureServer::work() {
    while (true) {
        Line line;
        {
            std::unique_lock lock(lines_mutex_);
            lines_ready_.wait(lock, [this] { return stopping_.load() || !lines_.empty(); });
            // Stopping comes before waiting lines: what is still queued gets no answer and is
            // closed by stop().
            if (stopping_.load()) return;
            line = std::move(lines_.front());
            lines_.pop_front();
        }
        handle(line.fd, line.bytes);
    }
}

// Forgets drafts whose file is gone before counting, so the number is that of admitted drafts
// still on disk.
int DesktopCaptureServer::pending_draft_count() {
    std::lock_guard lock(pending_mutex_);
    std::erase_if(pending_drafts_, [](const QString& path) { return !QFileInfo::exists(path); });
    return static_cast<int>(pending_drafts_.size());
}

void DesktopCaptureServer::admit(const QString& resolved_path) {
    std::lock_guard lock(pending_mutex_);
    // A draft leaves the count when the window deletes it at the end of its capture.
    std::erase_if(pending_drafts_, [](const QString& path) { return !QFileInfo::exists(path); });
    // A draft that is sent again is accepted even when the limit is reached, and does not count
    // twice.
    if (pending_drafts_.count(resolved_path)) return;
    if (static_cast<int>(pending_drafts_.size()) >= MAX_PENDING_DESKTOP_DRAFTS) {
        throw CaptureValidationError(QStringLiteral("待处理的网页采集任务过多，请先在栖木中保存或取消已有任务"));
    }
    pending_drafts_.insert(resolved_path);
}

// Answers one request and closes its connection. The steps are text, JSON, token, request form and
// draft path; the first that fails decides the reply. No exception from a check or the callback
// leaves this function, since it would end the handler thread and with it the program.
void DesktopCaptureServer::handle(int fd, const QByteArray& line) {
    bool replied = false;
    try {
        if (!is_valid_utf8(line)) throw CaptureValidationError(QStringLiteral("桌面请求不是有效的 UTF-8 文本"));
        Json message;
        try {
            message = parse_json(line, {static_cast<std::size_t>(MAX_BRIDGE_LINE_BYTES), 16});
        } catch (const JsonError& e) {
            throw CaptureValidationError(e.message());
        }
        if (!message.is_object()) throw CaptureError(QStringLiteral("桌面请求必须是 JSON 对象"));
        // Compared before the request is interpreted, so a peer without the token gets no answer
        // that depends on drafts or paths.
        if (!constant_time_equal(json_text(message, "token"), token_)) {
            send_all(fd, UNAUTHORIZED_REPLY);
            close_socket(fd);
            return;
        }
        const BridgeRequest request = parse_bridge_request(message);
        if (request.type != QLatin1String("activate")) admit(check_bridge_draft_path(request));
        // The answer goes out before the callback runs, so the sender does not wait for the
        // window. From then on `replied` keeps an exception in the callback from sending a second
        // line; it is just logged.
        send_all(fd, OK_REPLY);
        replied = true;
        if (callback_) callback_(request.type, request.draft_path, request.activate);
    } catch (const CaptureValidationError& e) {
        // The message may repeat text from the request, such as an unknown type, so it is escaped
        // for the log; the peer gets it unescaped as JSON.
        log_refusal(LogLevel::Warning,
                    QStringLiteral("Rejected capture bridge request: %1").arg(log_safe_text(e.message())));
        if (!replied) send_all(fd, refusal_reply(e.message()));
    } catch (const std::exception& e) {
        const QString message = error_message(e);
        log_refusal(LogLevel::Error, QStringLiteral("Capture bridge request failed"),
                    log_safe_text(describe_exception(e), 400));
        if (!replied) send_all(fd, refusal_reply(message));
    } catch (...) {
        log_refusal(LogLevel::Error, QStringLiteral("Capture bridge request failed"),
                    log_safe_text(describe_exception(std::current_exception()), 400));
        if (!replied) send_all(fd, refusal_reply(QStringLiteral("未知错误")));
    }
    close_socket(fd);
}

// Shuts down in a fixed order: the reading thread first, so that no new lines are queued, then the
// handlers, then the lines left over, and the runtime file last. A second call returns at once. It
// must not be called from the callback, which runs on one of the handler threads joined here.
void DesktopCaptureServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    const char wake = 1;
    if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], &wake, 1);
    if (thread_.joinable()) thread_.join();
    // Closed after the join, so serve() cannot poll a descriptor number that has meanwhile been
    // given to something else. From here on another run can take the port.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    lines_ready_.notify_all();
    // A handler inside the callback finishes it first; the callback must return quickly.
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    {
        std::lock_guard lock(lines_mutex_);
        // Both kinds of thread have ended, so nobody else would close these connections.
        for (const Line& line : lines_) close_socket(line.fd);
        lines_.clear();
    }
    for (const QString& path : {capture_runtime_path(), capture_runtime_path_in_data_folder()}) {
        try {
            const auto config = runtime_config_at(path);
            // The port is free by now, and a new run may already have written its own file to the
            // same place. Only a file with this process's pid is removed; an absent pid does not
            // compare equal.
            if (config && json_integer(config->value("pid", Json())) == static_cast<qint64>(::getpid())) {
                QFile::remove(path);
            }
        } catch (...) {
        }
    }
}

}  // namespace qimu
