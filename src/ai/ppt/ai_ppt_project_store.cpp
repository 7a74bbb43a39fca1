/*
 * Keeps each presentation project as an indented JSON file named after its id in one root folder,
 * and saves, loads, lists and retires those files. File names are built from the id through
 * path_for, which rejects a malformed id before the disk is touched. Listing runs load on each
 * candidate, so a listed project has passed the same checks as an opened one. Deleting moves the
 * file, and the folder of the same id if there is one, into a recycle bin under the root. Saving
 * and deleting both refuse to run on a read-only repository.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include "ai/ppt/ai_ppt_assets.h"
#include "ai/ppt/ai_ppt_models.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu {
namespace {

const QString READ_ONLY_MESSAGE = QStringLiteral("当前为只读模式，不能写入 AI PPT 项目。");

// On false the cause is in errno, which the caller must copy before another call can change it.
bool rename_path(const QString& from, const QString& to) {
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Failures to open, read or parse all end in the same storage error, which names the file but not
// its folder.
Json parse_project_file(const QString& path, const QString& name) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw PptProjectStorageError(QStringLiteral("项目文件无法读取：%1").arg(name));
    const QByteArray bytes = file.readAll();
    // A byte-order mark is refused like any other non-JSON prefix: the program never writes one.
    if (file.error() != QFileDevice::NoError || bytes.startsWith("\xEF\xBB\xBF")) {
        throw PptProjectStorageError(QStringLiteral("项目文件无法读取：%1").arg(name));
    }
    try {
        return parse_json(bytes);
    } catch (const Error&) {
        throw PptProjectStorageError(QStringLiteral("项目文件无法读取：%1").arg(name));
    }
}

}  // namespace

// The bin path is built from root_ because the parameter has been moved from by then, so root_
// must stay declared before recycle_bin_.
PptProjectRepository::PptProjectRepository(QString root, bool writable)
    : root_(std::move(root)), recycle_bin_(QDir(root_).filePath(QStringLiteral("recycle_bin"))), writable_(writable) {
    // A folder that cannot be made now is made (or reported) by the first save.
    if (writable_ && !QDir().mkpath(root_)) {
        get_logger().warning(QStringLiteral("Could not create the presentation folder: %1").arg(root_));
    }
}

void PptProjectRepository::require_writable() const {
    if (!writable_) throw PptProjectReadOnlyError(READ_ONLY_MESSAGE);
}

QString PptProjectRepository::path_for(const QString& project_id) const {
    // \A and \z bind the whole text, where $ would also accept a trailing newline. No dot or slash
    // can pass, so an id cannot lead out of root_.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{8,80}\\z"));
    if (!pattern.match(project_id).hasMatch()) throw PptValidationError(QStringLiteral("项目 ID 无效。"));
    return QDir(root_).filePath(project_id + QStringLiteral(".json"));
}

QString PptProjectRepository::save(PptProject& project) {
    require_writable();
    // Validation runs first, so a project that fails it is neither touched nor written. touch
    // comes before serialising so that the file carries its effect.
    project.validate();
    project.touch();
    const QByteArray bytes = to_json_text(project.to_dict(), JsonWriteStyle::indented(2));
    const QString path = path_for(project.project_id);
    AtomicWriteOptions options;
    // The name ends in .tmp, so list_projects passes over a leftover, and the new UUID keeps two
    // saves of one project from sharing a temporary file.
    options.temp_path = QDir(root_).filePath(
        QStringLiteral(".%1-%2.json.tmp").arg(project.project_id, QUuid::createUuid().toString(QUuid::Id128)));
    options.exclusive = true;
    try {
        write_file_atomic(path, bytes, options);
    } catch (const Error& e) {
        throw PptProjectStorageError(QStringLiteral("项目保存失败，原文件已保留：%1").arg(e.message()));
    }
    return path;
}

PptProject PptProjectRepository::load(const QString& project_id) const {
    const QString path = path_for(project_id);
    const QString name = project_id + QStringLiteral(".json");
    const Json document = parse_project_file(path, name);
    if (!document.is_object()) throw PptProjectStorageError(QStringLiteral("项目文件结构无效：%1").arg(name));
    // The id inside the document is not compared with the file name here; list_projects deals with
    // a mismatch.
    PptProject project = PptProject::from_mapping(document);
    hydrate_project_image_paths(project, root_);
    return project;
}

QList<PptProject> PptProjectRepository::list_projects() const {
    QList<PptProject> projects;
    const QDir folder(root_);
    if (!QFileInfo(root_).isDir()) return projects;
    QStringList stems;
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names) {
        if (!name.endsWith(QLatin1String(".json"))) continue;
        const QString stem = name.chopped(5);
        try {
            projects.append(load(stem));
            // Reached only when load succeeded, so stems.at(i) remains the file name of
            // projects.at(i), which the loop below relies on.
            stems.append(stem);
        } catch (const PptError&) {
            // An unreadable or invalid file is not a project; the rest of the folder still lists.
        }
    }
    // A hand copy ("X-copy.json" holding id X) beside the real X.json would list a second X, and
    // saving it would overwrite the newer X.json; only a renamed file without its original lists.
    QList<PptProject> kept;
    for (qsizetype i = 0; i < projects.size(); ++i) {
        const QString& inner = projects.at(i).project_id;
        if (inner != stems.at(i) && QFileInfo(folder.filePath(inner + QStringLiteral(".json"))).isFile()) continue;
        kept.append(std::move(projects[i]));
    }
    // Newest first; projects with equal times keep the order in which the folder listed them.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const PptProject& a, const PptProject& b) { return a.updated_at > b.updated_at; });
    return kept;
}

QString PptProjectRepository::delete_project(const QString& project_id) {
    require_writable();
    const QString path = path_for(project_id);
    if (!QFileInfo(path).isFile()) throw PptProjectStorageError(QStringLiteral("项目不存在。"));
    // Returns the error rather than throwing it, so the call sites read as throws. A code of 0
    // means there is no system error to attach.
    const auto fail = [](const QString& cause, int code = 0) {
        PptProjectStorageError error(QStringLiteral("项目移入 AI PPT 回收站失败：%1").arg(cause));
        if (code) error.set_detail(errno_text(code));
        return error;
    };
    if (!QDir().mkpath(recycle_bin_)) throw fail(QStringLiteral("无法创建文件夹：%1").arg(recycle_bin_));
    const QString stem = project_id + u'-' + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString file_target = QDir(recycle_bin_).filePath(stem + QStringLiteral(".json"));
    if (!rename_path(path, file_target)) {
        // Copied at once, since building the message could overwrite errno.
        const int error = errno;
        throw fail(errno_advice(error), error);
    }
    const QString folder = QDir(root_).filePath(project_id);
    if (QFileInfo(folder).isDir() && !rename_path(folder, QDir(recycle_bin_).filePath(stem))) {
        // Saved before the checks and the rename back, which can set errno themselves; the user
        // should see why the folder move failed.
        const int error = errno;
        // Put the file back so the project stays whole and listed; its images were not moved.
        if (QFileInfo::exists(file_target) && !QFileInfo::exists(path)) rename_path(file_target, path);
        throw fail(errno_advice(error), error);
    }
    return file_target;
}

}  // namespace qimu
