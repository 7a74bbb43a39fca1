#pragma once

#include <exception>

#include <QByteArray>
#include <QString>

namespace qimu {

// What went wrong, as far as a caller needs to branch on it. The message itself is always the
// Chinese sentence that is shown to the user unchanged.
// Io is any failure to read or write; DiskFull is the one that no later write can get past.
enum class ErrorKind { General, ReadOnly, Validation, Corruption, NotFound, Io, DiskFull };

class Error : public std::exception {
public:
    explicit Error(QString message, ErrorKind kind = ErrorKind::General);

    const QString& message() const noexcept { return message_; }
    ErrorKind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    ErrorKind kind_;
    QByteArray utf8_;
};

// A module's error family: `class BoardError : public Error { using Error::Error; };` then
// `using BoardReadOnlyError = KindError<BoardError, ErrorKind::ReadOnly>;` so that a handler can
// catch the whole family or one kind.
template <class Base, ErrorKind Kind>
class KindError : public Base {
public:
    explicit KindError(QString message) : Base(std::move(message), Kind) {}
};

// Failures of the generic facilities in core/ (files, JSON, SQLite, hashing).
class IoError : public Error {
public:
    explicit IoError(QString message, ErrorKind kind = ErrorKind::Io) : Error(std::move(message), kind) {}
};

// The text to show for a caught failure: an Error's own message, another exception's what(), or
// "未知错误" for anything else.
QString error_message(std::exception_ptr failure);

}  // namespace qimu
