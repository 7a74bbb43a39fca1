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
    // The system's own words behind the failure (an errno text, SQLite's or a decoder's message).
    // They go to the log, never into the sentence the user reads.
    const QString& detail() const noexcept { return detail_; }
    void set_detail(QString detail) { detail_ = std::move(detail); }

private:
    QString message_;
    ErrorKind kind_;
    QByteArray utf8_;
    QString detail_;
};

// `throw with_detail(BoardError(...), errno_text(code));` keeps the thrown type.
template <class E>
E with_detail(E error, QString detail) {
    error.set_detail(std::move(detail));
    return error;
}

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

// What a failed system call means for the user and what they can do about it, in Chinese
// ("所在位置只读，请换一个可写的位置"). The system's own text belongs in the detail.
QString errno_advice(int code);

// "{what}：{path}（{advice}）" with the system's text as detail; a full disk or quota is DiskFull.
// The path shows its hidden and direction-changing characters as marks (`visible_text`).
IoError file_error(const QString& what, const QString& path, int code);
// The advice for a file that could not be read: a file without read permission is the file's
// own matter ("没有读取权限，请检查此文件的权限后重试"), not the place's; otherwise as
// `errno_advice`.
QString errno_read_advice(int code);
// `file_error` for a file that is being read.
IoError file_read_error(const QString& what, const QString& path, int code);

// The same as a module's own error, for handlers that catch that family:
// `throw file_error_as<BoardError>(QStringLiteral("无法写入文件"), path, errno);`
template <class E>
E file_error_as(const QString& what, const QString& path, int code) {
    const IoError io = file_error(what, path, code);
    return with_detail(E(io.message(), io.kind()), io.detail());
}

// What a failed SQLite call means for the user and what they can do about it, in Chinese, from
// its result code (primary or extended): read-only, held by another program, full disk, damaged
// file, cannot be opened. SQLite's own text belongs in the detail.
QString sqlite_advice(int code);
// The kind of failure that code is (ReadOnly, DiskFull, Corruption, Io or General).
ErrorKind sqlite_error_kind(int code);

// The sentence to show for a caught failure: an Error's own message; for SQLite's and the
// system's failures a Chinese sentence that says what to do; never a library's English words,
// which only the log gets (see error_detail).
QString error_message(const std::exception& failure);
// The same for any caught failure; "未知错误" for one that is no std::exception.
QString error_message(std::exception_ptr failure);

// The system's own words behind a caught failure, for the log: an Error's detail, else what().
QString error_detail(const std::exception& failure);

}  // namespace qimu
