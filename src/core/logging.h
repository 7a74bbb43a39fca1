#pragma once

#include <exception>

#include <QString>

namespace qimu {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

QString log_level_name(LogLevel level);

// A named logger under "qimu" ("qimu", "qimu.import", ...). Cheap to copy; records go to every
// file handler whose logger name is this one or an ancestor of it. Thread-safe: each record,
// with its failure text, is written as one block of whole lines.
class Logger {
public:
    explicit Logger(QString name);

    const QString& name() const { return name_; }
    void log(LogLevel level, const QString& message, const QString& failure = {}) const;
    void debug(const QString& message) const { log(LogLevel::Debug, message); }
    void info(const QString& message) const { log(LogLevel::Info, message); }
    void warning(const QString& message) const { log(LogLevel::Warning, message); }
    void error(const QString& message) const { log(LogLevel::Error, message); }
    void critical(const QString& message) const { log(LogLevel::Critical, message); }
    // Logs the message followed by a description of the failure on the next lines.
    void exception(LogLevel level, const QString& message, const std::exception& failure) const;
    void exception(LogLevel level, const QString& message, std::exception_ptr failure) const;

private:
    QString name_;
};

Logger get_logger(const QString& name = QStringLiteral("qimu"));

// Text describing a failure for the log: its type and its message.
QString describe_exception(const std::exception& failure);
QString describe_exception(std::exception_ptr failure);

// Opens `<folder>/qimu.log` for appending (creating the folder) and sends the records of "qimu"
// and its children to it at INFO, unless that logger already has a file handler. Installs the
// unhandled-failure hook once. Returns the log file path either way; throws IoError when the
// folder or the file cannot be opened.
QString configure_logging(const QString& folder);

// Adds a file handler for one logger name (and its children), as the native-messaging host does
// for its own log. Returns false when that logger already had one.
bool add_log_file_handler(const QString& logger_name, const QString& file_path,
                          LogLevel level = LogLevel::Info);

// Removes every handler: tests start clean with it, and a start drops the standard-error handler
// it logs to until the data folder may be written.
void reset_logging();

// Logs "Unhandled exception" at CRITICAL with the failure, then prints it to standard error.
// The event loop's notify override calls it and carries on.
void log_unhandled_exception(std::exception_ptr failure);

}  // namespace qimu
