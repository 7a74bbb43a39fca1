#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include "core/error.h"
#include "core/json.h"

// The window's side of the files a browser capture travels in: reading and checking a capture
// draft the native-messaging host staged, and writing the one reply (the capture result file) the
// waiting host reads back. No widgets here; the window drives these.

namespace qimu {

// A draft the window refuses to open; the message is shown to the user unchanged.
class CaptureIntakeError : public Error {
public:
    explicit CaptureIntakeError(QString message, ErrorKind kind = ErrorKind::Validation)
        : Error(std::move(message), kind) {}
};

// The desktop refuses drafts larger than this (the host keeps its own well below it).
inline constexpr qint64 MAX_CAPTURE_DRAFT_FILE_BYTES = 1048576;

// Status of the reply to a draft the window refused as invalid; the host answers the extension
// at once with the reason instead of waiting out its deadline.
inline const QString DRAFT_REJECTED_STATUS = QStringLiteral("DRAFT_REJECTED");

// The absolute form of a path with "." and ".." and every symbolic link of its existing part
// resolved; the missing tail is appended as written (cleaned).
QString resolved_capture_path(const QString& path);
// True when `path` (already resolved) lies below `folder` (already resolved).
bool capture_path_inside(const QString& path, const QString& folder);

// Reads a capture draft and checks it against the staging folder, stopping at the first
// failure with its message (CaptureIntakeError; an unreadable or malformed file throws the
// reader's error). The draft comes back as a map with `_draft_path` (the resolved path) added;
// a missing `state` reads "ready".
QVariantMap read_capture_draft(const QString& draft_path, const QString& staging_dir);

// The result file's bytes: one JSON object, keys in the given order, non-ASCII characters as
// they are, no final newline.
QByteArray capture_result_text(const Json& result);
// Writes the result file atomically (folders created); the temporary name lies beside it and
// ends in neither ".json" nor ".result.json", so the polling host never takes it for the reply.
void write_capture_result(const QString& result_path, const Json& result);

// When `draft_path` names a file of the staging folder called "<capture id>.json" (32 lower-case
// hexadecimal characters), writes {"status": "DRAFT_REJECTED", "reason": reason} at
// "<capture id>.result.json" there and returns that path; otherwise writes nothing and returns
// empty text.
QString write_draft_rejection(const QString& draft_path, const QString& staging_dir, const QString& reason);
// Removes a rejection the host has not read yet at `result_path`; any other file stays.
void remove_unread_rejection(const QString& result_path);

}  // namespace qimu
