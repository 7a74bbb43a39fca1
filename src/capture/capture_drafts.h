#pragma once

#include <QString>

#include "capture/capture_service.h"
#include "core/json.h"

// Capture drafts and store-scan drafts: the files through which a browser capture or a shop scan
// travels from the native-messaging host to the desktop window. Every writer takes the request
// map of one native-messaging request and writes atomically.

namespace qimu {

inline constexpr qint64 MAX_CAPTURE_BYTES = 26214400;
inline constexpr qint64 MAX_CAPTURE_BASE64_CHARS = MAX_CAPTURE_BYTES * 4 / 3 + 8;
inline constexpr qint64 MAX_STORE_SCAN_BYTES = 2097152;
// The desktop refuses larger drafts; the host keeps its own drafts below this.
inline constexpr qint64 MAX_CAPTURE_DRAFT_BYTES = 1048576;
inline constexpr int MAX_CAPTURE_ERROR_CHARS = 300;
inline constexpr int MAX_TRACE_ID_CHARS = 64;

// The file suffix of a supported MIME type (".jpg"), or empty text.
QString capture_mime_suffix(const QString& mime_type);
const QStringList& capture_trace_keys();

QString capture_draft_path(const QString& capture_id);
QString capture_result_path(const QString& capture_id);

QString new_pending_capture_draft(const Json& request);
// 32 hexadecimal characters (blanks around them removed, lowered); else "采集任务编号无效".
QString capture_id(const Json& value);
QString complete_pending_capture(const Json& request);
QString fail_pending_capture(const Json& request);
// A refused completion removes the new draft again.
QString create_capture_draft(const Json& request);
// Removes a draft of the staging folder and the staged image it names (only inside the folder).
void remove_staged_capture(const QString& draft_path);
Json request_timing(const Json& request);
QString request_trace_id(const Json& request);
QString safe_capture_filename(const QString& filename, const QString& suffix);
QString create_store_scan_draft(const Json& request);

// True when any map inside `value` has a key that must never leave the browser (cookies,
// tokens, page HTML, storage).
bool contains_forbidden_scan_key(const Json& value);

}  // namespace qimu
