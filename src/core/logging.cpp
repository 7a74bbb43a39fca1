/*
 * Formats log records and writes them to the files or standard error registered for a logger name.
 * A Logger holds just its name; the handlers live in one process-wide registry behind a mutex, so
 * a logger made before configuration starts writing once a handler covers it. Failures are first
 * turned into text by describe_exception, then pass through Logger::log like any message. The
 * configure functions add a handler under "qimu" and then install the terminate hook, which logs
 * through the same path.
 */
#include "core/logging.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "core/error.h"
#include "core/stderr_logging.h"

namespace qimu {
namespace {

// One destination: it owns its open file and takes records at `level` or above from `logger_name`
// and its children.
struct Handler {
    QString logger_name;
    LogLevel level;
    std::unique_ptr<QFile> file;
};

// `mutex` guards the handler list and the hook's installation. It is not recursive, so nothing
// that holds it may log or call another function here that locks it.
struct Registry {
    std::mutex mutex;
    std::vector<Handler> handlers;
    bool hook_installed = false;
    std::terminate_handler previous_terminate = nullptr;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: loggers may run during static teardown
    return *r;
}

// The dot keeps siblings apart: "qimu" covers "qimu.import" but not "qimux".
bool covers(const QString& handler_name, const QString& logger_name) {
    return logger_name == handler_name || logger_name.startsWith(handler_name + QLatin1Char('.'));
}

QString demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString text = QString::fromUtf8(status == 0 && out ? out : name);
    // __cxa_demangle allocates its result with malloc, so it is freed here, after the QString has
    // copied it; on failure the pointer is null and free does nothing.
    std::free(out);
    return text;
}

// A record is one line, its failure the lines after it: a file name or a system text that holds a
// line break or another control character must not be able to start a line of its own.
QString escape_controls(const QString& text) {
    const auto is_control = [](char16_t c) {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    };
    if (std::none_of(text.begin(), text.end(), [&](QChar c) { return is_control(c.unicode()); })) return text;
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!is_control(u))
            out += c;
        else if (u == u'\n')
            out += QStringLiteral("\\n");
        else if (u == u'\r')
            out += QStringLiteral("\\r");
        else if (u == u'\t')
            out += QStringLiteral("\\t");
        else if (u <= 0xff)
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
    }
    return out;
}

void on_terminate() {
    // Null when terminate was called with no exception in flight, such as for a joinable
    // std::thread being destroyed; nothing is logged then.
    if (auto failure = std::current_exception()) {
        get_logger().log(LogLevel::Critical, QStringLiteral("Unhandled exception"), describe_exception(failure));
    }
    auto previous = registry().previous_terminate;
    if (previous) previous();
    std::abort();
}

}  // namespace

QString log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return QStringLiteral("DEBUG");
        case LogLevel::Info: return QStringLiteral("INFO");
        case LogLevel::Warning: return QStringLiteral("WARNING");
        case LogLevel::Error: return QStringLiteral("ERROR");
        case LogLevel::Critical: return QStringLiteral("CRITICAL");
    }
    // Reached only by a value cast from outside the enum.
    return QStringLiteral("INFO");
}

Logger::Logger(QString name) : name_(std::move(name)) {}

void Logger::log(LogLevel level, const QString& message, const QString& failure) const {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.handlers.empty()) return;
    QString text = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    text += QLatin1Char(' ') + log_level_name(level) + QLatin1Char(' ') + name_ + QLatin1Char(' ') +
            escape_controls(message) + QLatin1Char('\n');
    if (!failure.isEmpty()) text += escape_controls(failure) + QLatin1Char('\n');
    const QByteArray bytes = text.toUtf8();
    for (Handler& h : r.handlers) {
        // Info (20) reaches a handler at Info but not one at Warning (30). One record may go to
        // several handlers, as when both "qimu" and "qimu.import" have one.
        if (static_cast<int>(level) < static_cast<int>(h.level) || !covers(h.logger_name, name_)) continue;
        h.file->write(bytes);
        // Flushed per record, so the last lines before an abort are not left in the buffer.
        h.file->flush();
    }
}

void Logger::exception(LogLevel level, const QString& message, const std::exception& failure) const {
    log(level, message, describe_exception(failure));
}

void Logger::exception(LogLevel level, const QString& message, std::exception_ptr failure) const {
    log(level, message, describe_exception(failure));
}

Logger get_logger(const QString& name) { return Logger(name); }

QString describe_exception(const std::exception& failure) {
    // An Error's own text, whole: what() ends at the first NUL.
    if (const auto* error = dynamic_cast<const Error*>(&failure)) {
        // The two-argument arg() fills both places in one pass, so a "%1" inside the message stays
        // as it is. typeid gives the thrown class, not std::exception.
        QString text = QStringLiteral("Traceback: %1: %2").arg(demangle(typeid(failure).name()), error->message());
        if (!error->detail().isEmpty()) text += QStringLiteral(" [%1]").arg(error->detail());
        return text;
    }
    return QStringLiteral("Traceback: %1: %2").arg(demangle(typeid(failure).name()), QString::fromUtf8(failure.what()));
}

QString describe_exception(std::exception_ptr failure) {
    // Empty text makes log() leave out the failure line.
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return describe_exception(e);
    } catch (...) {
        return QStringLiteral("Traceback: unknown exception");
    }
}

bool add_log_file_handler(const QString& logger_name, const QString& file_path, LogLevel level) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const Handler& h : r.handlers) {
        // Only the exact name counts, and the check comes before the file is opened or created.
        if (h.logger_name == logger_name) return false;
    }
    auto file = std::make_unique<QFile>(file_path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        throw IoError(QStringLiteral("无法打开日志文件：%1").arg(QDir::toNativeSeparators(file_path)));
    }
    r.handlers.push_back(Handler{logger_name, level, std::move(file)});
    return true;
}

namespace {

void install_terminate_hook() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Installing twice would save on_terminate as its own predecessor, and it would then call
    // itself without end.
    if (!r.hook_installed) {
        r.previous_terminate = std::set_terminate(on_terminate);
        r.hook_installed = true;
    }
}

}  // namespace

QString configure_logging(const QString& folder) {
    if (!QDir().mkpath(folder)) {
        throw IoError(QStringLiteral("无法创建日志文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    }
    const QString path = QDir(folder).filePath(QStringLiteral("qimu.log"));
    // A handler already under "qimu", the standard-error one included, makes this a no-op;
    // reset_logging must run first to switch to the file.
    add_log_file_handler(QStringLiteral("qimu"), path, LogLevel::Info);
    install_terminate_hook();
    return path;
}

void configure_stderr_logging() {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        const QString name = QStringLiteral("qimu");
        const bool present =
            std::any_of(r.handlers.begin(), r.handlers.end(), [&](const Handler& h) { return h.logger_name == name; });
        if (!present) {
            auto file = std::make_unique<QFile>();
            // QFile leaves a FILE* it was handed open by default, so dropping this handler does
            // not close stderr.
            if (file->open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered)) {
                r.handlers.push_back(Handler{name, LogLevel::Info, std::move(file)});
            }
        }
    }
    // The block above has ended, releasing the mutex that this call locks again.
    install_terminate_hook();
}

void reset_logging() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Destroying the handlers closes their files. The terminate hook stays installed, and records
    // are dropped until a handler is added.
    r.handlers.clear();
}

void log_unhandled_exception(std::exception_ptr failure) {
    const QString text = describe_exception(failure);
    get_logger().log(LogLevel::Critical, QStringLiteral("Unhandled exception"), text);
    // Printed even when no handler is registered.
    std::fprintf(stderr, "Unhandled exception\n%s\n", text.toLocal8Bit().constData());
}

}  // namespace qimu
