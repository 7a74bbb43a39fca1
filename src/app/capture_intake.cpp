/*
 * Turns a staged capture draft into a checked map, and writes or clears the JSON replies that
 * answer it. Draft reading and rejection both first bring the given path and the staging folder to
 * the same link-free form, because containment is decided by comparing strings. Reading throws at
 * the first failed check, while a rejection that does not qualify returns empty text. No state is
 * kept between calls, so each one looks at the file system afresh.
 */
#include "app/capture_intake.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/atomic_file.h"

namespace qimu {

namespace {

// An absent member and a null one both give empty text. Other non-string values come back as their
// JSON text, so the number 5 reads "5".
QString text_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return from_std(it->get<std::string>());
    return from_std(it->dump());
}

// The fixed length before ".json" keeps out "<id>.result.json", so a reply is not itself answered
// as a draft.
bool is_capture_id_file(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}\\.json$"));
    return pattern.match(name).hasMatch();
}

}  // namespace

QString resolved_capture_path(const QString& path) {
    if (path.isEmpty()) return {};
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    // Empty here means that the path does not exist, which is normal for a result file still to be
    // written.
    if (!canonical.isEmpty()) return canonical;
    // Resolve the longest part that exists and keep the rest as written.
    QString head = absolute;
    QStringList tail;
    // Walks up to the nearest existing ancestor. With "/tmp/q" linked to "/data/q" and nothing
    // below it, "/tmp/q/x/r.json" leaves head "/tmp/q" and tail "x", "r.json", and the result is
    // "/data/q/x/r.json".
    while (!head.isEmpty() && head != QStringLiteral("/")) {
        const QFileInfo info(head);
        if (info.exists()) break;
        tail.prepend(info.fileName());
        head = info.absolutePath();
    }
    QString base = QFileInfo(head).canonicalFilePath();
    if (base.isEmpty()) base = head;
    return QDir::cleanPath(base + QLatin1Char('/') + tail.join(QLatin1Char('/')));
}

bool capture_path_inside(const QString& path, const QString& folder) {
    if (path.isEmpty() || folder.isEmpty()) return false;
    // The closing slash stops "/tmp/stage2/a" from passing as inside "/tmp/stage". The folder
    // itself does not count as inside.
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix) && path.size() > prefix.size();
}

QVariantMap read_capture_draft(const QString& draft_path, const QString& staging_dir) {
    const QString staging = resolved_capture_path(staging_dir);
    const QString resolved = resolved_capture_path(draft_path);
    if (!capture_path_inside(resolved, staging) || !resolved.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) {
        throw CaptureIntakeError(QStringLiteral("采集草稿路径不在栖木临时目录中"));
    }
    const QFileInfo file(resolved);
    if (!file.isFile() || file.size() > MAX_CAPTURE_DRAFT_FILE_BYTES) {
        throw CaptureIntakeError(QStringLiteral("采集草稿不存在或元数据过大"));
    }
    const Json draft = read_json_file(resolved, {static_cast<std::size_t>(MAX_CAPTURE_DRAFT_FILE_BYTES), 64});
    if (!draft.is_object()) throw CaptureIntakeError(QStringLiteral("采集草稿格式无效"));

    QString state = text_member(draft, "state");
    // Tested on the key, not on empty text: an explicit null state also reads as empty, but is
    // refused below.
    if (!draft.contains("state")) state = QStringLiteral("ready");
    if (state != QLatin1String("error") && state != QLatin1String("ready") && state != QLatin1String("loading")) {
        throw CaptureIntakeError(QStringLiteral("采集草稿状态无效"));
    }
    const QString image_path = text_member(draft, "image_path");
    // A picture path is optional while loading or after an error, yet in any state one that is
    // given must lie in staging.
    if (!image_path.isEmpty() && !capture_path_inside(resolved_capture_path(image_path), staging)) {
        throw CaptureIntakeError(QStringLiteral("采集图片临时文件不在栖木临时目录中"));
    }
    if (state == QLatin1String("ready") && (image_path.isEmpty() || !QFileInfo(image_path).isFile())) {
        throw CaptureIntakeError(QStringLiteral("采集图片临时文件无效"));
    }
    const QString result_path = text_member(draft, "result_path");
    if (result_path.isEmpty()) throw CaptureIntakeError(QStringLiteral("采集结果路径为空"));
    // The file need not exist yet; its existing parent folders are still resolved through links
    // before the comparison.
    if (!capture_path_inside(resolved_capture_path(result_path), staging)) {
        throw CaptureIntakeError(QStringLiteral("采集结果路径无效"));
    }

    QVariantMap map = json_to_variant(draft).toMap();
    // Both inserts replace what the draft held under these keys, so callers see the checked state
    // and the resolved path.
    map.insert(QStringLiteral("state"), state);
    map.insert(QStringLiteral("_draft_path"), resolved);
    return map;
}

QByteArray capture_result_text(const Json& result) { return to_json_text(result, JsonWriteStyle::python_default()); }

void write_capture_result(const QString& result_path, const Json& result) {
    // The helper's default temporary sibling is ".<name>.<pid>.tmp": never a name the host polls.
    write_file_atomic(result_path, capture_result_text(result));
}

QString write_draft_rejection(const QString& draft_path, const QString& staging_dir, const QString& reason) {
    const QString staging = resolved_capture_path(staging_dir);
    const QString resolved = resolved_capture_path(draft_path);
    const QFileInfo file(resolved);
    // Stricter than reading a draft: the file must sit directly in staging, not in a subfolder,
    // since the reply's name is built from its own.
    if (staging.isEmpty() || file.absolutePath() != staging || !is_capture_id_file(file.fileName()) || !file.isFile()) {
        return {};
    }
    const QString result_path = QDir(staging).filePath(file.completeBaseName() + QStringLiteral(".result.json"));
    Json rejection = Json::object();
    rejection["status"] = to_std(DRAFT_REJECTED_STATUS);
    rejection["reason"] = to_std(reason);
    write_capture_result(result_path, rejection);
    return result_path;
}

void remove_unread_rejection(const QString& result_path) {
    const QFileInfo file(result_path);
    if (!file.isFile() || file.size() > MAX_CAPTURE_DRAFT_FILE_BYTES) return;
    try {
        const Json stored = read_json_file(result_path, {static_cast<std::size_t>(MAX_CAPTURE_DRAFT_FILE_BYTES), 8});
        // The status member decides, not the file name, so a real capture result waiting at the
        // same path is kept.
        if (stored.is_object() && text_member(stored, "status") == DRAFT_REJECTED_STATUS) QFile::remove(result_path);
    } catch (const std::exception&) {
        // Not a rejection of ours; whatever it is stays for its reader.
    }
}

}  // namespace qimu
