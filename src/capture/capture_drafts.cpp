/*
 * Turns browser requests into JSON files for the desktop window: capture drafts in the staging
 * folder and shop scans in the radar's inbox. A capture begins as a "loading" draft and ends as
 * "ready", with its image stored beside it, or as "error" with a message; create_capture_draft()
 * runs both steps in one call. No state stays in memory between the steps: a later one finds the
 * draft by its id, reads it back, checks it and writes it anew through write_capture_json(). Input
 * that breaks a rule throws CaptureValidationError, and a draft's size is checked before its file
 * is written.
 */
#include "capture/capture_drafts.h"

#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "capture/store_radar_models.h"
#include "core/image_codec.h"
#include "core/text.h"

namespace qimu {

namespace {

const QString DEFAULT_FILENAME = QStringLiteral("web_capture");
const QString DEFAULT_FAILURE = QStringLiteral("网页图片下载失败");

// Id128 gives 32 hexadecimal digits without braces or hyphens. capture_id() accepts just this form
// and the purge of old staging files matches on it, so another format would make drafts that can
// be neither completed nor purged.
QString new_hex_id() { return QUuid::createUuid().toString(QUuid::Id128); }

// Absolute, but links in it are not resolved; code that compares paths takes canonicalFilePath()
// of it first.
QString staging_folder() { return QDir(capture_staging_dir()).absolutePath(); }

// Python's int() of a JSON value; absent when it does not convert.
std::optional<qint64> to_integer(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const quint64 n = value.get<quint64>();
        if (n > static_cast<quint64>(std::numeric_limits<qint64>::max())) return std::nullopt;
        return static_cast<qint64>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bound lies under 2^63 (about 9.22e18), because casting a double outside the range of
        // qint64 is undefined. The cast cuts towards zero, as int() does: 1500.9 gives 1500 and
        // -1.5 gives -1.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<qint64>(d);
    }
    if (value.is_string()) {
        QString text = from_std(value.get<std::string>()).trimmed();
        // Python allows underscores between digits, so "1_000" reads as 1000.
        text.remove(QLatin1Char('_'));
        bool ok = false;
        // Empty text, a fraction such as "1.5" and a number beyond 64 bits leave `ok` false and
        // end as absent.
        const qint64 n = text.toLongLong(&ok, 10);
        if (ok) return n;
    }
    return std::nullopt;
}

// An absent or null field counts as an empty object, so callers can merge the result without
// asking first. A field that is present with another type is refused rather than ignored.
Json request_map(const Json& request, const char* key) {
    if (!request.is_object()) return Json::object();
    const auto it = request.find(key);
    if (it == request.end() || it->is_null()) return Json::object();
    if (!it->is_object())
        throw CaptureValidationError(QStringLiteral("请求字段 %1 必须是对象").arg(QLatin1String(key)));
    return *it;
}

void ensure_draft_size(const Json& draft) {
    // Measures the indented text that write_capture_json() puts in the file, not a compact form,
    // so the limit holds for the file size that check_bridge_draft_path() tests later. A draft of
    // exactly 1048576 bytes still passes.
    if (capture_json_text(draft).size() > MAX_CAPTURE_DRAFT_BYTES) {
        throw CaptureValidationError(QStringLiteral("采集信息过大，超过 1 MB 限制"));
    }
}

// The draft of an existing capture, checked to be a regular file inside the staging folder.
QString existing_draft_path(const QString& id) {
    // canonicalFilePath() resolves links and is empty for a path that does not exist, so a missing
    // folder, a missing draft and a link leading out of the folder end in the same refusal. The
    // added slash keeps a sibling such as "capture_staging2" from passing as the folder itself.
    const QString staging = QFileInfo(staging_folder()).canonicalFilePath();
    const QFileInfo draft(capture_draft_path(id));
    const QString resolved = draft.canonicalFilePath();
    if (staging.isEmpty() || resolved.isEmpty() || !resolved.startsWith(staging + QLatin1Char('/')) ||
        !QFileInfo(resolved).isFile()) {
        throw CaptureValidationError(QStringLiteral("采集任务不存在或已取消"));
    }
    return resolved;
}

Json read_draft(const QString& path) {
    const Json draft = read_json_file(path, {static_cast<std::size_t>(MAX_CAPTURE_DRAFT_BYTES), 128});
    // Valid JSON of the wrong shape is damage to the stored state, not a bad request, hence the
    // other exception type.
    if (!draft.is_object()) throw CaptureCorruptionError(QStringLiteral("采集任务状态无效"));
    return draft;
}

// QByteArray::fromBase64() by default skips characters it does not know, so damaged text would
// decode to other bytes without an error; this check runs first. Padding may stand at the end
// only: "QQ==" passes, "Q=Q=" fails at the second Q, and "A===" fails for its three signs. Empty
// text passes here, so the caller refuses it beforehand.
bool strict_base64(const QByteArray& text) {
    if (text.size() % 4 != 0) return false;
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        const bool alphabet =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            ++padding;
            continue;
        }
        if (!alphabet || padding > 0) return false;
    }
    return padding <= 2;
}

// Merges one level deep: a key of `source` replaces the whole value in `target`, nested objects
// included. Both must be objects.
void merge_into(Json& target, const Json& source) {
    for (auto it = source.begin(); it != source.end(); ++it) target[it.key()] = it.value();
}

// Prefers the size the browser reported for the original image and falls back to `decoded`, the
// size found in the received bytes, when the report is absent or not truthy. A truthy value that
// is no integer refuses the capture.
qint64 original_size(const Json& metadata, const char* key, int decoded) {
    const auto it = metadata.find(key);
    if (it == metadata.end() || !json_truthy(*it)) return decoded;
    const auto value = to_integer(*it);
    if (!value) {
        throw CaptureValidationError(
            QStringLiteral("图片原始尺寸不是整数：%1").arg(QString::fromUtf8(to_json_text(*it))));
    }
    return *value;
}

}  // namespace

// Works as an allow-list: request_timing() copies these keys and drops the others, so the browser
// cannot add timing fields of its own. The list is built once and the reference stays valid.
const QStringList& capture_trace_keys() {
    static const QStringList keys = {QStringLiteral("t0_context_click_ms"),     QStringLiteral("t1_worker_received_ms"),
                                     QStringLiteral("t2_native_begin_ms"),      QStringLiteral("t8_download_start_ms"),
                                     QStringLiteral("t9_download_complete_ms"), QStringLiteral("t10_payload_ready_ms")};
    return keys;
}

// Expects lower case without parameters; complete_loading_draft() prepares the type that way. The
// empty result for an unlisted type is what makes that type unsupported there.
QString capture_mime_suffix(const QString& mime_type) {
    static const QHash<QString, QString> suffixes = {{QStringLiteral("image/jpeg"), QStringLiteral(".jpg")},
                                                     {QStringLiteral("image/png"), QStringLiteral(".png")},
                                                     {QStringLiteral("image/webp"), QStringLiteral(".webp")},
                                                     {QStringLiteral("image/bmp"), QStringLiteral(".bmp")},
                                                     {QStringLiteral("image/gif"), QStringLiteral(".gif")},
                                                     {QStringLiteral("image/tiff"), QStringLiteral(".tiff")}};
    return suffixes.value(mime_type);
}

// The id enters the path unchanged, so the callers here pass one made by new_hex_id() or checked
// by capture_id().
QString capture_draft_path(const QString& capture_id) {
    return QDir(staging_folder()).filePath(capture_id + QStringLiteral(".json"));
}

QString capture_result_path(const QString& capture_id) {
    // Begins with the id and a dot like the draft's own name, so purge_stale_capture_files()
    // recognises this file too.
    return QDir(staging_folder()).filePath(capture_id + QStringLiteral(".result.json"));
}

// Timing only serves tracing, so bad entries are dropped in silence instead of refusing the
// capture. Zero and negative values are dropped as well, and therefore cannot overwrite an earlier
// good time when the result is merged into a draft.
Json request_timing(const Json& request) {
    Json timing = Json::object();
    if (!request.is_object()) return timing;
    const auto it = request.find("timing");
    if (it == request.end() || !it->is_object()) return timing;
    for (const QString& key : capture_trace_keys()) {
        const auto entry = it->find(to_std(key));
        if (entry == it->end()) continue;
        const auto value = to_integer(*entry);
        if (value && *value > 0) timing[to_std(key)] = *value;
    }
    return timing;
}

QString request_trace_id(const Json& request) {
    // Blanks go before the cut, so they do not use up the characters allowed.
    return cut_code_points(json_text(request, "trace_id").trimmed(), MAX_TRACE_ID_CHARS);
}

// Builds a bare file name whose extension comes from `suffix`, not from the browser's name. With
// ".jpg", "C:\pics\a:b.png" becomes "a:b.png", then "a:b", then "a_b", and finally "a_b.jpg".
QString safe_capture_filename(const QString& filename, const QString& suffix) {
    QString name = filename;
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    if (slash >= 0) name = name.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot does not start an extension and a final dot has none after it, so ".photo" and
    // "photo." are left whole here; the trimming below removes those dots. "a.tar.gz" loses ".gz"
    // alone.
    if (dot > 0 && dot < name.size() - 1) name.truncate(dot);
    if (name.isEmpty()) name = DEFAULT_FILENAME;
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (QChar& c : name) {
        if (c.unicode() < 0x20 || forbidden.contains(c)) c = QLatin1Char('_');
    }
    qsizetype start = 0;
    qsizetype end = name.size();
    auto trimmed_char = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('.'); };
    while (start < end && trimmed_char(name.at(start))) ++start;
    while (end > start && trimmed_char(name.at(end - 1))) --end;
    name = name.mid(start, end - start);
    // A second fallback is needed because trimming can empty a name that was not empty before:
    // "..." holds nothing but dots.
    if (name.isEmpty()) name = DEFAULT_FILENAME;
    // Cutting before the suffix is added keeps the extension whole however long the name is.
    return cut_code_points(name, 120) + suffix;
}

// The result becomes part of file names, and its alphabet has no slash and no dot, so an id cannot
// point to another folder. Lowering it makes an upper-case id match the file that new_hex_id()
// named. A UUID written with hyphens has 36 characters and is refused.
QString capture_id(const Json& value) {
    if (value.is_string()) {
        const QString text = from_std(value.get<std::string>()).trimmed().toLower();
        static const QString hex = QStringLiteral("0123456789abcdef");
        bool valid = text.size() == 32;
        for (const QChar c : text) valid = valid && hex.contains(c);
        if (valid) return text;
    }
    throw CaptureValidationError(QStringLiteral("采集任务编号无效"));
}

// Writes the first, "loading" state of a capture before its image is there. Metadata of a wrong
// type and an oversized draft throw before the write, so neither leaves a file.
QString new_pending_capture_draft(const Json& request) {
    const Json metadata = request_map(request, "metadata");
    const QString id = new_hex_id();
    QString trace = request_trace_id(request);
    if (trace.isEmpty()) trace = id;
    Json draft = Json::object();
    draft["id"] = to_std(id);
    draft["trace_id"] = to_std(trace);
    draft["state"] = "loading";
    // Stays empty until the image is stored; remove_staged_capture() then knows that there is only
    // the draft to delete.
    draft["image_path"] = "";
    draft["source_filename"] =
        to_std(safe_capture_filename(json_text(request, "filename", DEFAULT_FILENAME), QStringLiteral(".img")));
    draft["mime_type"] = "";
    draft["metadata"] = metadata;
    draft["timing"] = request_timing(request);
    draft["result_path"] = to_std(capture_result_path(id));
    draft["created_at"] = to_std(local_time_text());
    ensure_draft_size(draft);
    const QString path = capture_draft_path(id);
    write_capture_json(path, draft);
    return path;
}

namespace {

// Writes the image of a loading draft and turns the draft ready; throws when the image is refused.
QString complete_loading_draft(const Json& request, const QString& id, const QString& draft_path, Json draft) {
    // The image text is up to 34 MB: check and decode it from the request's own bytes.
    const auto image_it = request.find("image_base64");
    // `request` is an object here: the caller took a valid capture id out of it.
    QByteArray base64;
    if (image_it != request.end() && image_it->is_string()) {
        const std::string& text = image_it->get_ref<const std::string&>();
        // fromRawData() copies nothing. The bytes still belong to `request`, which has to outlive
        // `base64` and stay unchanged.
        base64 = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()));
    } else {
        base64 = json_text(request, "image_base64").toUtf8();
    }
    // The limit counts characters, and UTF-8 text has at least as many bytes as characters. Text
    // within the limit by bytes is therefore within it by characters too, and the costly decoding
    // is needed just for longer text.
    const qsizetype characters =
        base64.size() > MAX_CAPTURE_BASE64_CHARS ? code_point_length(QString::fromUtf8(base64)) : base64.size();
    if (base64.isEmpty() || characters > MAX_CAPTURE_BASE64_CHARS) {
        throw CaptureValidationError(QStringLiteral("图片为空或超过 25 MB 限制"));
    }
    if (!strict_base64(base64)) {
        throw CaptureValidationError(QStringLiteral("图片数据不是有效的 Base64"));
    }
    const QByteArray bytes = QByteArray::fromBase64(base64);
    // Checked again after decoding, since the character limit is slightly loose: 34952541
    // characters hold 8738135 groups of four, or 26214405 bytes, five more than allowed.
    if (bytes.isEmpty() || bytes.size() > MAX_CAPTURE_BYTES) {
        throw CaptureValidationError(QStringLiteral("图片为空或超过 25 MB 限制"));
    }
    // Drops parameters, so "image/jpeg; charset=binary" counts as "image/jpeg".
    const QString mime = json_text(request, "mime_type").section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    const QString suffix = capture_mime_suffix(mime);
    if (suffix.isEmpty()) {
        throw CaptureValidationError(QStringLiteral("不支持的图片类型：") +
                                     (mime.isEmpty() ? QStringLiteral("未知") : mime));
    }
    const Json request_metadata = request_map(request, "metadata");
    const QString name = safe_capture_filename(json_text(request, "filename"), suffix);
    // The canonical folder goes into the stored image path, because remove_staged_capture()
    // compares that path with the canonical folder as text.
    const QString staging = QFileInfo(staging_folder()).canonicalFilePath();
    const QString image_path = QDir(staging).filePath(id + QLatin1Char('-') + name);
    // The temporary file lies in the same folder, so the rename below stays within one file
    // system. Its name begins with a dot and the id, which lets the purge find it after a crash.
    const QString temp_path =
        QDir(staging).filePath(QLatin1Char('.') + id + QLatin1Char('-') + name + QStringLiteral(".part"));

    // The bytes are checked before anything is written: magic bytes of the accepted formats, the
    // container walked to its end, the header's size against the codec's pixel limit. Nothing is
    // decoded here and nothing the image refers to is opened.
    QSize size;
    try {
        size = probe_image_data(bytes, ProbeDepth::Complete).stored_size;
    } catch (const ImageCodecError& e) {
        throw CaptureValidationError(QStringLiteral("图片内容无法读取：") + e.message());
    }

    Json metadata = draft.value("metadata", Json::object());
    if (!metadata.is_object()) metadata = Json::object();
    // Fields sent with the completion win over those of the loading draft. The sizes and the
    // warning are set after the merge, so the request cannot supply its own received_width. A
    // browser report of 4000 for an image that arrives 800 wide leaves original_width 4000 and
    // received_width 800.
    merge_into(metadata, request_metadata);
    metadata["original_width"] = original_size(metadata, "original_width", size.width());
    metadata["original_height"] = original_size(metadata, "original_height", size.height());
    metadata["received_width"] = size.width();
    metadata["received_height"] = size.height();
    metadata["capture_warning"] = to_std(json_text(request, "capture_warning"));
    Json timing = draft.value("timing", Json::object());
    if (!timing.is_object()) timing = Json::object();
    merge_into(timing, request_timing(request));

    draft["state"] = "ready";
    draft["image_path"] = to_std(image_path);
    draft["source_filename"] = to_std(name);
    draft["mime_type"] = to_std(mime);
    draft["metadata"] = metadata;
    draft["timing"] = timing;
    // The last check before the disk is touched: metadata that is too large must not leave an
    // image behind.
    ensure_draft_size(draft);

    // Created anew, never through a link or over a file someone else placed there.
    const QByteArray temp_name = QFile::encodeName(temp_path);
    const int fd = ::open(temp_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw IoError(QStringLiteral("无法写入图片文件：%1").arg(QDir::toNativeSeparators(temp_path)));
    try {
        QFile temp;
        // QFile owns the descriptor only once open() has succeeded; until then it has to be closed
        // by hand.
        if (!temp.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throw IoError(QStringLiteral("无法写入图片文件：%1").arg(QDir::toNativeSeparators(temp_path)));
        }
        // QFile buffers its writes, so a full disk may show up at flush() and not at write().
        if (temp.write(bytes) != bytes.size() || !temp.flush()) {
            throw IoError(QStringLiteral("无法写入图片文件：%1").arg(QDir::toNativeSeparators(temp_path)));
        }
        temp.close();
        // The rename replaces the name in one step, so a reader finds either no image under it or
        // the whole one.
        if (std::rename(temp_name.constData(), QFile::encodeName(image_path).constData()) != 0) {
            throw IoError(QStringLiteral("无法保存图片文件：%1").arg(QDir::toNativeSeparators(image_path)));
        }
    } catch (...) {
        ::unlink(temp_name.constData());
        throw;
    }
    // The image is in place before the draft says "ready", so a reader of that state finds the
    // file it names. If the draft cannot be written, no draft names the image and it is removed
    // again.
    try {
        write_capture_json(draft_path, draft);
    } catch (...) {
        QFile::remove(image_path);
        throw;
    }
    return draft_path;
}

// Turns a draft into the failed state with `message`; the caller goes on with its own failure.
void mark_draft_failed(const QString& draft_path, Json draft, const QString& message) {
    draft["state"] = "error";
    draft["error_message"] = to_std(cut_code_points(message, MAX_CAPTURE_ERROR_CHARS));
    try {
        ensure_draft_size(draft);
        write_capture_json(draft_path, draft);
    } catch (const std::exception&) {
        // The draft stays loading; the refusal itself still reaches the extension.
    }
}

}  // namespace

QString complete_pending_capture(const Json& request) {
    // value() throws on JSON that is not an object, so such a request is turned into null, which
    // capture_id() refuses with its usual message.
    const QString id = capture_id(request.is_object() ? request.value("capture_id", Json()) : Json());
    const QString draft_path = existing_draft_path(id);
    Json draft = read_draft(draft_path);
    // A draft that is already "ready" or "error" cannot be completed again. This check stands
    // before the try block on purpose: a repeated request must not turn a finished draft into a
    // failed one.
    if (json_text(draft, "id") != id || json_text(draft, "state") != QLatin1String("loading")) {
        throw CaptureValidationError(QStringLiteral("采集任务状态无效"));
    }
    try {
        // The draft is passed by value, so the copy kept here is still the loading one if the
        // catch block has to mark it failed.
        return complete_loading_draft(request, id, draft_path, draft);
    } catch (...) {
        // A refused image ends the capture: a loading draft would keep the desktop's preview
        // waiting for an image that is never coming, and could not be completed again anyway.
        mark_draft_failed(draft_path, draft, error_message(std::current_exception()));
        throw;
    }
}

// Records a failure that the request itself reports, with the timings known so far. Unlike
// mark_draft_failed(), it lets a failed write reach the caller, since there is no earlier error to
// report instead.
QString fail_pending_capture(const Json& request) {
    const QString id = capture_id(request.is_object() ? request.value("capture_id", Json()) : Json());
    const QString draft_path = existing_draft_path(id);
    Json draft = read_draft(draft_path);
    if (json_text(draft, "id") != id) throw CaptureValidationError(QStringLiteral("采集任务编号不匹配"));
    QString message = json_text(request, "error");
    if (message.isEmpty()) message = DEFAULT_FAILURE;
    Json timing = draft.value("timing", Json::object());
    if (!timing.is_object()) timing = Json::object();
    merge_into(timing, request_timing(request));
    draft["state"] = "error";
    draft["error_message"] = to_std(cut_code_points(message, MAX_CAPTURE_ERROR_CHARS));
    draft["timing"] = timing;
    ensure_draft_size(draft);
    write_capture_json(draft_path, draft);
    return draft_path;
}

// Runs the two-step path in one go, through the file on disk, so both ways of capturing share the
// same checks.
QString create_capture_draft(const Json& request) {
    const QString path = new_pending_capture_draft(request);
    Json completion = request.is_object() ? request : Json::object();
    // Replaces an id the request may have brought along. completeBaseName() removes the last
    // suffix alone, which turns "<id>.json" back into the id.
    completion["capture_id"] = to_std(QFileInfo(path).completeBaseName());
    try {
        return complete_pending_capture(completion);
    } catch (...) {
        // A refused capture leaves nothing behind: no desktop will ever be told of this draft.
        remove_staged_capture(path);
        throw;
    }
}

void remove_staged_capture(const QString& draft_path) {
    const QString staging = QFileInfo(staging_folder()).canonicalFilePath();
    const QFileInfo draft(draft_path);
    // A path whose folder is not the staging folder is ignored without an error, so nothing
    // elsewhere can be deleted through this call.
    if (staging.isEmpty() || QFileInfo(draft.absolutePath()).canonicalFilePath() != staging) return;
    // An unreadable draft counts as empty: its image is then unknown, but the draft file itself is
    // still removed.
    const Json content = [&] {
        try {
            return read_draft(draft_path);
        } catch (const std::exception&) {
            return Json::object();
        }
    }();
    const QString image = json_text(content, "image_path");
    // The path comes from the file's content, so it is followed only when it lies directly in the
    // staging folder.
    if (!image.isEmpty() && QFileInfo(image).absolutePath() == staging) QFile::remove(image);
    QFile::remove(draft_path);
}

bool contains_forbidden_scan_key(const Json& value) {
    // Entries must be in lower case and without underscores, because keys are brought to that form
    // before the comparison.
    static const QStringList forbidden = {
        QStringLiteral("html"),      QStringLiteral("token"),        QStringLiteral("cookie"),
        QStringLiteral("cookies"),   QStringLiteral("password"),     QStringLiteral("innerhtml"),
        QStringLiteral("outerhtml"), QStringLiteral("localstorage"), QStringLiteral("sessionstorage")};
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // "Local_Storage" becomes "localstorage" and is caught. Whole keys are compared, so
            // "token_count" becomes "tokencount" and passes.
            QString key = from_std(it.key());
            key.remove(QLatin1Char('_'));
            if (forbidden.contains(case_fold(key))) return true;
            if (contains_forbidden_scan_key(it.value())) return true;
        }
    } else if (value.is_array()) {
        for (const Json& item : value) {
            if (contains_forbidden_scan_key(item)) return true;
        }
    }
    return false;
}

QString create_store_scan_draft(const Json& request) {
    const auto it = request.is_object() ? request.find("scan_result") : request.end();
    if (!request.is_object() || it == request.end() || !it->is_object()) {
        throw CaptureValidationError(QStringLiteral("店铺扫描结果格式无效"));
    }
    // Looks at the map as it was sent, before from_mapping() rebuilds it, so a forbidden key
    // refuses the scan whatever the rebuilding does with it.
    if (contains_forbidden_scan_key(*it)) throw CaptureValidationError(QStringLiteral("店铺扫描结果包含禁止字段"));
    Json scan = StoreScanResult::from_mapping(*it).to_dict();
    // operator[] adds a null entry when the key is missing; the next line turns that, or a value
    // of another type, into an object that can take fields.
    Json& diagnostics = scan["diagnostics"];
    if (!diagnostics.is_object()) diagnostics = Json::object();
    diagnostics["message_source"] = "Chrome扩展 → Native Host";
    diagnostics["native_host_received"] = true;
    // Counts the products of the rebuilt scan, which is what the file holds, not those of the raw
    // request.
    diagnostics["native_host_payload_count"] = scan.value("products", Json::array()).size();
    Json file = Json::object();
    file["schema_version"] = 1;
    file["message_type"] = "store_new_arrival_scan";
    file["scan_result"] = scan;
    // Measured on the text that is written, against the same limit that check_bridge_draft_path()
    // applies to the file.
    if (capture_json_text(file).size() > MAX_STORE_SCAN_BYTES) {
        throw CaptureValidationError(QStringLiteral("店铺扫描结果超过 2 MB 限制"));
    }
    const QString path = QDir(QDir(store_radar_inbox_dir()).absolutePath())
                             .filePath(QStringLiteral("scan-") + new_hex_id() + QStringLiteral(".json"));
    write_capture_json(path, file);
    return path;
}

}  // namespace qimu
