// The workflow backup ZIP, its restore, and the settling of interrupted trash emptying.
#include <QDirIterator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/sqlite.h"
#include "core/zip.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_internal.h"

namespace qimu {

using namespace workflow_detail;

namespace {

// The restore looks for these same names in the unpacked folder, and the first one also names the
// temporary database copy. After a change here, archives already written would no longer hold the
// names the restore opens.
const QString DATABASE_ENTRY = QStringLiteral("design_workflow.db");
const QString ATTACHMENTS_ENTRY = QStringLiteral("design-workflow-attachments");
const QString MANIFEST_ENTRY = QStringLiteral("manifest.json");
// Recovery takes each folder beside the attachments folder whose name starts with this as staging
// and deletes what no row uses in it, so no other folder there may carry the prefix.
const QString EMPTY_STAGING_PREFIX = QStringLiteral(".workflow-empty-");

// `entry` is the name inside the archive and `path` the place on disk; only the first is recorded,
// since the restore joins it to a different root. The hash is what the restore compares.
Json manifest_file(const QString& entry, const QString& path) {
    Json file = Json::object();
    file["path"] = s(entry);
    file["size"] = QFileInfo(path).size();
    file["sha256"] = s(sha256_file(path));
    return file;
}

// `relative` joined to `root` when the result stays strictly inside it; empty otherwise.
QString inside(const QString& root, const QString& relative) {
    if (relative.isEmpty() || QDir::isAbsolutePath(relative)) return {};
    // The dots are resolved before the prefix test: with root /r, "a/../b" gives /r/b and passes,
    // while "../x" gives /x and "." gives /r, both refused. The slash in the prefix keeps a
    // sibling such as /r2 from counting as inside.
    const QString joined = QDir::cleanPath(root + QLatin1Char('/') + relative);
    return joined.startsWith(root + QLatin1Char('/')) ? joined : QString();
}

[[noreturn]] void unsafe_path() { throw WorkflowValidationError(QStringLiteral("备份包含不安全路径。")); }

// The `path` of every object in the manifest's `files`; throws on a malformed manifest.
QStringList manifest_paths(const Json& manifest) {
    QStringList paths;
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array())
        throw WorkflowValidationError(QStringLiteral("备份文件校验失败。"));
    // Gives one path per element or throws, without skipping any, so a path's index is also the
    // index of its object in `files`. The hash check of the restore depends on that.
    for (const Json& file : manifest["files"]) {
        if (!file.is_object() || !file.contains("path") || !file["path"].is_string())
            throw WorkflowValidationError(QStringLiteral("备份文件校验失败。"));
        paths << from_std(file["path"].get<std::string>());
    }
    return paths;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

// The database copy is made in a temporary folder; the attachments are read straight from their
// folder, since a managed attachment file is never changed in place. Every entry streams from
// disk into the archive, which replaces the destination only once it is complete.
QVariantMap DesignWorkflowRepository::backup_bundle(const QString& destination) const {
    QDir().mkpath(QFileInfo(destination).absolutePath());
    // The folder and the database copy in it vanish when this object goes out of scope, so the
    // archive has to be committed before the function returns.
    QTemporaryDir temp(QDir::temp().filePath(QStringLiteral("qimu-workflow-backup-XXXXXX")));
    if (!temp.isValid()) {
        throw with_detail(IoError(QStringLiteral("无法创建临时文件夹：%1（请确认它可以写入且磁盘有剩余空间）")
                                      .arg(QDir::toNativeSeparators(QDir::tempPath()))),
                          temp.errorString());
    }
    const QString database_copy = temp.filePath(DATABASE_ENTRY);
    {
        // The inner block lets go of the connection before the copy is hashed and archived.
        auto db = connect();
        backup_sqlite(*db, database_copy);
    }

    struct Entry {
        QString name;
        QString path;
    };
    QList<Entry> entries{{DATABASE_ENTRY, database_copy}};
    const QDir attachments(attachments_dir);
    if (attachments.exists()) {
        QDirIterator it(attachments.absolutePath(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info = it.nextFileInfo();
            if (info.isSymLink() || !info.isFile()) continue;
            // The entry name is rebuilt relative to the attachments folder: a file sub/a.pdf below
            // it becomes design-workflow-attachments/sub/a.pdf, which the restore unpacks to the
            // same relative place.
            entries.append(
                {ATTACHMENTS_ENTRY + QLatin1Char('/') + attachments.relativeFilePath(info.absoluteFilePath()),
                 info.absoluteFilePath()});
        }
    }

    Json manifest = Json::object();
    manifest["schema_version"] = WORKFLOW_SCHEMA_VERSION;
    manifest["created_at"] = s(_now());
    manifest["files"] = Json::array();
    // Hashing is a pass of its own before archiving, so each file is read twice and must hold the
    // same bytes both times; otherwise the restore would reject the bundle.
    for (const Entry& entry : entries) manifest["files"].push_back(manifest_file(entry.name, entry.path));

    ZipWriter zip(destination);
    for (const Entry& entry : entries) zip.add_file(entry.name, entry.path);
    // The manifest is not listed in its own `files`, because its hash could not be known before
    // its text is finished.
    zip.add_bytes(MANIFEST_ENTRY, to_json_text(manifest, JsonWriteStyle::indented(2)));
    fault_point(QStringLiteral("backup:before_commit"));
    zip.commit();
    return json_to_variant(manifest).toMap();
}

// ---------------------------------------------------------------------------------------------
// Restoring

std::unique_ptr<DesignWorkflowRepository> DesignWorkflowRepository::restore_bundle_to_new_directory(
    const QString& bundle, const QString& destination_in) {
    const QFileInfo target(destination_in);
    // A missing destination and an empty folder are both accepted; hidden and system entries count
    // as content, so a folder that merely looks empty is refused.
    if (target.exists() &&
        (!target.isDir() ||
         !QDir(destination_in).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))) {
        throw WorkflowValidationError(QStringLiteral("恢复目录必须为空，不能覆盖现有数据。"));
    }
    if (!QDir().mkpath(destination_in)) throw IoError(QStringLiteral("无法创建恢复目录：") + destination_in);
    // Taken after mkpath, because canonicalFilePath gives an empty string for a path that does not
    // exist. The prefix test in inside() works against this resolved form.
    const QString root = QFileInfo(destination_in).canonicalFilePath();

    ZipReader zip(bundle);
    const QStringList names = zip.names();
    // All names are checked in a loop of their own, so that one bad entry late in the archive
    // stops the restore before the first file is unpacked.
    for (const QString& name : names) {
        if (!is_safe_zip_entry_name(name) || inside(root, name).isEmpty()) unsafe_path();
    }
    // The manifest names the files the check reads; a path that leaves the folder is refused
    // before anything is written, like an unsafe entry.
    if (zip.contains(MANIFEST_ENTRY)) {
        for (const QString& path : manifest_paths(parse_json(zip.read(MANIFEST_ENTRY)))) {
            if (inside(root, path).isEmpty()) unsafe_path();
        }
    }

    for (const QString& name : names) {
        const QString path = inside(root, name);
        if (name.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(path);
            continue;
        }
        // The parent folder is made for each file, since an archive need not have folder entries;
        // backup_bundle writes none.
        QDir().mkpath(QFileInfo(path).absolutePath());
        zip.extract_to(name, path);
    }

    const Json manifest = read_json_file(QDir(root).filePath(MANIFEST_ENTRY));
    const QStringList paths = manifest_paths(manifest);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const Json& file = manifest["files"][static_cast<size_t>(i)];
        // The paths are checked again because they now come from the unpacked manifest rather than
        // from the archive.
        const QString path = inside(root, paths[i]);
        if (path.isEmpty()) unsafe_path();
        // The order matters: the file is hashed only once it is known to be a regular file, and
        // the recorded value is read as a string only once its type is known.
        if (!QFileInfo(path).isFile() || !file.contains("sha256") || !file["sha256"].is_string() ||
            sha256_file(path) != from_std(file["sha256"].get<std::string>())) {
            throw WorkflowValidationError(QStringLiteral("备份文件校验失败。"));
        }
    }
    // The repository is opened last, so no database connection touches the folder until every
    // listed file has matched its hash.
    return std::make_unique<DesignWorkflowRepository>(QDir(root).filePath(DATABASE_ENTRY),
                                                      QDir(root).filePath(ATTACHMENTS_ENTRY), true);
}

// ---------------------------------------------------------------------------------------------
// Interrupted emptying

// An emptying moves files into a staging folder and deletes them after its commit. When the
// program ended between the two, the database rolled back and the files still belong to rows:
// those go back; files no row uses any more are deleted. The write lock keeps an emptying that
// is under way in another process from being disturbed.
void DesignWorkflowRepository::_recover_empty_staging() noexcept {
    try {
        const QString attachments = QDir(attachments_dir).absolutePath();
        const QDir parent = QFileInfo(attachments).absoluteDir();
        // With nothing left over, the usual case, this returns without opening the database or
        // taking the write lock.
        if (parent.entryList({EMPTY_STAGING_PREFIX + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden).isEmpty()) return;
        auto db = connect(true);
        begin_immediate(*db);
        try {
            static const QRegularExpression staged_name(QStringLiteral("^\\d{6}-(.+)$"));
            // The folders are listed again under the lock, since another process may have finished
            // with some of them after the first look.
            for (const QString& folder :
                 parent.entryList({EMPTY_STAGING_PREFIX + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden)) {
                QDir staging(parent.filePath(folder));
                bool kept = false;
                for (const QFileInfo& info :
                     staging.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
                    // Staged files carry a six-digit number and a hyphen before their stored name:
                    // 000003-a.pdf gives a.pdf. A name without that form gives an empty one and
                    // counts as unreferenced.
                    const auto match = staged_name.match(info.fileName());
                    const QString name = match.hasMatch() ? match.captured(1) : QString();
                    const bool referenced =
                        info.isFile() && !info.isSymLink() && !name.isEmpty() &&
                        query_value(*db,
                                    QStringLiteral("SELECT EXISTS(SELECT 1 FROM project_attachments "
                                                   "WHERE relative_path = ?)"),
                                    {name})
                            .toBool();
                    if (!referenced) {
                        // A link to a folder also reports isDir, so it is sent to QFile::remove,
                        // which deletes the link and leaves the folder it points to alone.
                        const bool removed = info.isDir() && !info.isSymLink()
                                                 ? QDir(info.absoluteFilePath()).removeRecursively()
                                                 : QFile::remove(info.absoluteFilePath());
                        if (!removed) {
                            kept = true;
                            wlog().warning(QStringLiteral("Could not remove %1").arg(info.absoluteFilePath()));
                        }
                        continue;
                    }
                    // The rename fails without its target folder, which may itself be gone.
                    QDir().mkpath(attachments);
                    const QString original = QDir(attachments).filePath(name);
                    // QFile::rename never replaces an existing file.
                    if (QFileInfo::exists(original) || !QFile::rename(info.absoluteFilePath(), original)) {
                        kept = true;
                        wlog().warning(QStringLiteral("Staged attachment %1 could not go back to %2; left in place")
                                           .arg(info.absoluteFilePath(), original));
                    } else {
                        wlog().info(QStringLiteral("Staged attachment put back: %1").arg(original));
                    }
                }
                // A file that could not be put back may be the only copy a row still uses, so one
                // failure keeps the whole folder for a later run.
                if (!kept) staging.removeRecursively();
            }
            // Only queries ran in this transaction, so the commit just releases the write lock.
            // File moves are not undone by a rollback either; a later run settles whatever
            // remains.
            db->exec("COMMIT");
        } catch (...) {
            rollback_quietly(*db);
            throw;
        }
    } catch (const std::exception& e) {
        wlog().warning(
            QStringLiteral("Leftover trash staging folders were not settled: %1").arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace qimu
