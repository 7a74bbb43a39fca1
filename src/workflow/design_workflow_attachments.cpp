// Managed attachment copies and project images.
#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_internal.h"

namespace qimu {

using namespace workflow_detail;

namespace {

// The last ".xxx" of a name, lower case, limited to [.a-z0-9] so that a crafted name can never
// put a separator or a control character into a managed file name.
QString managed_suffix(const QString& name) {
    // Directories are dropped first, so a dot in a folder name cannot be taken for the suffix:
    // "v1.2/photo.JPG" gives base "photo.JPG", dot 5 and the result ".jpg".
    const QString base = QFileInfo(name).fileName();
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    // No dot gives -1, a leading dot as in ".cache" gives 0, and a trailing dot as in "scan." is
    // the last character; these three have no usable suffix.
    if (dot <= 0 || dot == base.size() - 1) return {};
    QString out;
    // mid(dot) keeps the dot itself, so the filtered text still starts with one: "a.J-P G" becomes
    // ".jpg".
    for (QChar c : base.mid(dot).toLower()) {
        if (c == QLatin1Char('.') || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
            out += c;
        }
    }
    // When the filter drops everything after the dot, as in "scan.图片", a lone "." is left; it
    // counts as no suffix, so the file name does not end in a bare dot.
    return out == QLatin1String(".") ? QString() : out;
}

// Checked before a stored name is joined to the attachments folder for deletion: a separator or
// ".." would make the joined path point somewhere other than a file directly in that folder.
bool is_plain_file_name(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Copies

DesignWorkflowRepository::PreparedCopy DesignWorkflowRepository::prepare_copy(const QString& source,
                                                                              const QString& original_name) const {
    PreparedCopy copy;
    // The id serves twice, as the stem of the managed file name and as the primary id of the
    // attachment row inserted later. Two sources with the same name therefore get separate files.
    copy.id = new_id();
    copy.file_name = copy.id + managed_suffix(original_name);
    const QString target = QDir(attachments_dir).filePath(copy.file_name);
    // file_name is set before the try block, so the handler can locate and remove the partial
    // result whichever step failed.
    try {
        if (!QDir().mkpath(attachments_dir)) throw IoError(QStringLiteral("无法创建附件目录：") + attachments_dir);
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly)) throw file_error(QStringLiteral("无法读取附件文件"), source, errno);
        AtomicFile out(target);
        QIODevice& device = out.device();
        QByteArray block;
        // Copies in blocks of 1 MiB, so a large file is not held in memory whole. read() returns
        // an empty array both at the end of the file and on an error, so leaving the loop does not
        // yet mean success.
        while (!(block = in.read(1024 * 1024)).isEmpty()) {
            if (device.write(block) != block.size())
                throw file_error(QStringLiteral("无法写入附件文件"), target, errno);
        }
        // Tells the two cases apart. Without this check before commit(), a source that failed
        // halfway would be kept as a shortened copy with a matching hash.
        if (in.error() != QFileDevice::NoError) throw file_error(QStringLiteral("无法读取附件文件"), source, errno);
        out.commit();
        // Gives the copy the source's modification time; setFileTime needs an open file. This is
        // best effort: if the file cannot be opened, the copy keeps its own time and the call
        // still succeeds.
        QFile written(target);
        if (written.open(QIODevice::ReadWrite)) {
            written.setFileTime(QFileInfo(source).lastModified(), QFileDevice::FileModificationTime);
        }
        // Hash and size are taken from the written copy, not the source, so the row describes the
        // stored bytes even if the source changes afterwards.
        copy.sha256 = _sha256(target);
        copy.size = QFileInfo(target).size();
    } catch (...) {
        discard_copy(copy);
        throw;
    }
    return copy;
}

DesignWorkflowRepository::PreparedCopy DesignWorkflowRepository::prepare_bytes(const QByteArray& payload,
                                                                               const QString& original_name) const {
    PreparedCopy copy;
    copy.id = new_id();
    const QString suffix = managed_suffix(original_name);
    // Bytes may come without a usable name, so a missing suffix becomes ".bin": an empty name
    // gives id + ".bin", "a.PNG" gives id + ".png". prepare_copy, in contrast, leaves such a file
    // without a suffix.
    copy.file_name = copy.id + (suffix.isEmpty() ? QStringLiteral(".bin") : suffix);
    const QString target = QDir(attachments_dir).filePath(copy.file_name);
    try {
        if (!QDir().mkpath(attachments_dir)) throw IoError(QStringLiteral("无法创建附件目录：") + attachments_dir);
        write_file_atomic(target, payload);
        copy.sha256 = _sha256(target);
        copy.size = payload.size();
    } catch (...) {
        discard_copy(copy);
        throw;
    }
    return copy;
}

// Runs in catch blocks just before the rethrow, so it must not throw and ignores the results of
// both removals. It tries the temporary and the final path because the failure may have come
// before or after the file reached its final name.
void DesignWorkflowRepository::discard_copy(const PreparedCopy& copy) const noexcept {
    const QString target = QDir(attachments_dir).filePath(copy.file_name);
    QFile::remove(default_temp_path(target));
    QFile::remove(target);
}

// Call this after the transaction that deleted the rows has committed. The reference count reads
// through reader(), a different connection, which would still see rows whose deletion is
// uncommitted and would keep their files.
void DesignWorkflowRepository::remove_unreferenced_files(const QStringList& relative_paths) const {
    QSet<QString> seen;
    for (const QString& name : relative_paths) {
        if (seen.contains(name)) continue;
        seen.insert(name);
        if (!is_plain_file_name(name)) {
            wlog().warning(QStringLiteral("Attachment path \"%1\" is not a plain file name; left alone").arg(name));
            continue;
        }
        // Several rows may carry the same relative_path. If two rows name a file and one is
        // deleted, the count is 1 and the file stays; it goes with the last row.
        if (attachment_reference_count(name) > 0) continue;
        const QString path = QDir(attachments_dir).filePath(name);
        QFile file(path);
        // A file that is already gone counts as removed; an existing file that cannot be deleted
        // raises an error.
        if (file.exists() && !file.remove()) {
            throw file_error(QStringLiteral("无法删除附件文件"), path, errno);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Adding

QString DesignWorkflowRepository::add_attachment(const QString& source, const QString& project_id,
                                                 const QString& task_id, const QString& purpose,
                                                 const QString& description,
                                                 const std::optional<QString>& source_path) {
    // transaction() checks this too, but that is after the copy has been made; checking here keeps
    // a read-only repository from writing a file first.
    _require_writable();
    const QFileInfo info(source);
    if (!info.exists() || !info.isFile()) throw WorkflowValidationError(QStringLiteral("附件文件不存在。"));
    if (project_id.isEmpty() && task_id.isEmpty())
        throw WorkflowValidationError(QStringLiteral("附件必须属于项目或任务。"));
    // The file is written before its row, so a committed row refers to a copy that was completed.
    // It also keeps the slow copying outside the write transaction.
    const PreparedCopy copy = prepare_copy(source, info.fileName());
    try {
        transaction([&](SQLite::Database& db) {
            // The INSERT names no columns, so these eleven values must stay in the table's column
            // order. An empty project or task id is stored as NULL. Without a source_path the
            // source's canonical path is stored; a given one is kept even when empty.
            execute(db, QStringLiteral("INSERT INTO project_attachments VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    {copy.id, project_id.isEmpty() ? QVariant() : QVariant(project_id),
                     task_id.isEmpty() ? QVariant() : QVariant(task_id), copy.file_name, info.fileName(), copy.sha256,
                     copy.size, purpose, _now(), description, source_path.value_or(info.canonicalFilePath())});
        });
    } catch (...) {
        // The rollback undoes the row but not the file, so the copy is removed by hand.
        discard_copy(copy);
        throw;
    }
    return copy.id;
}

QString DesignWorkflowRepository::add_attachment_bytes(const QByteArray& payload, const QString& original_name,
                                                       const QString& project_id, const QString& task_id,
                                                       const QString& purpose, const QString& description,
                                                       const QString& source_path) {
    _require_writable();
    if (payload.isEmpty()) throw WorkflowValidationError(QStringLiteral("附件内容为空。"));
    if (project_id.isEmpty() && task_id.isEmpty())
        throw WorkflowValidationError(QStringLiteral("附件必须属于项目或任务。"));
    const PreparedCopy copy = prepare_bytes(payload, original_name);
    // Keeps just the file name for display if the caller passed a path; the managed file on disk
    // is named after the id instead.
    const QString stored_name = QFileInfo(original_name).fileName();
    try {
        transaction([&](SQLite::Database& db) {
            // Same column order as in add_attachment. source_path is stored as passed, with no
            // fallback, because bytes have no file to derive a path from.
            execute(db, QStringLiteral("INSERT INTO project_attachments VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    {copy.id, project_id.isEmpty() ? QVariant() : QVariant(project_id),
                     task_id.isEmpty() ? QVariant() : QVariant(task_id), copy.file_name, stored_name, copy.sha256,
                     copy.size, purpose, _now(), description, source_path});
        });
    } catch (...) {
        discard_copy(copy);
        throw;
    }
    return copy.id;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::optional<QVariantMap> DesignWorkflowRepository::attachment(const QString& attachment_id) const {
    // The lease holds the shared read connection until the function returns, after the row has
    // been fetched into a map.
    auto db = reader();
    return query_one(*db, QStringLiteral("SELECT * FROM project_attachments WHERE id = ?"), {attachment_id});
}

QList<QVariantMap> DesignWorkflowRepository::attachments(const QString& project_id) const {
    auto db = reader();
    // created_at has whole-second precision, so images added together often share it; the id
    // breaks the tie and keeps the order the same between calls.
    return query_all(*db,
                     QStringLiteral("SELECT * FROM project_attachments WHERE project_id = ? ORDER BY created_at, id"),
                     {project_id});
}

int DesignWorkflowRepository::attachment_reference_count(const QString& relative_or_name) const {
    auto db = reader();
    return query_value(*db, QStringLiteral("SELECT COUNT(*) FROM project_attachments WHERE relative_path = ?"),
                       {relative_or_name})
        .toInt();
}

// ---------------------------------------------------------------------------------------------
// Project images

QStringList DesignWorkflowRepository::commit_project_images(const QString& project_id,
                                                            const QList<QVariantMap>& additions,
                                                            const QList<QVariantMap>& updates,
                                                            const QStringList& delete_ids) {
    _require_writable();
    if (!project(project_id)) throw WorkflowValidationError(QStringLiteral("项目不存在。"));
    // Nothing requested means no transaction and no empty history entry.
    if (additions.isEmpty() && updates.isEmpty() && delete_ids.isEmpty()) return {};

    struct Prepared {
        PreparedCopy copy;
        QString original_name, purpose, description, source_path;
    };
    QList<Prepared> prepared;
    // Removes the copies made so far. If the third addition is rejected, the first two are already
    // on disk and are deleted here.
    const auto discard_all = [&] {
        for (const auto& p : prepared) discard_copy(p.copy);
    };
    QStringList removed_paths;
    try {
        for (const QVariantMap& addition : additions) {
            const QString source = text_of(addition.value(QStringLiteral("source")));
            QString purpose = text_of(addition.value(QStringLiteral("purpose")));
            if (purpose.isEmpty()) purpose = PROJECT_IMAGE_TYPES.front();
            const QFileInfo info(source);
            // The suffix is compared in the form managed_suffix returns, lower case with its dot,
            // so "A.PNG" is looked up as ".png". isFile() is also false for a missing path.
            if (source.isEmpty() || !info.isFile() ||
                !PROJECT_IMAGE_SUFFIXES.contains(managed_suffix(info.fileName()))) {
                throw WorkflowValidationError(QStringLiteral("只支持 PNG、JPG、JPEG、WEBP 和 BMP 图片。"));
            }
            if (!PROJECT_IMAGE_TYPES.contains(purpose)) throw WorkflowValidationError(QStringLiteral("图片类型无效。"));
            Prepared p;
            p.copy = prepare_copy(source, info.fileName());
            // A supplied name is reduced to its last path component; if that leaves nothing, the
            // name of the source file is used.
            const QString given = QFileInfo(text_of(addition.value(QStringLiteral("original_name")))).fileName();
            p.original_name = given.isEmpty() ? info.fileName() : given;
            p.purpose = purpose;
            p.description = text_of(addition.value(QStringLiteral("description")));
            p.source_path = text_of(addition.value(QStringLiteral("source_path")));
            prepared << p;
        }

        // Updates, deletions, insertions and the history entry share one transaction, so a single
        // bad id undoes them all. The returned paths are handled after the commit.
        removed_paths = transaction([&](SQLite::Database& db) {
            for (const QVariantMap& update : updates) {
                QString purpose = text_of(update.value(QStringLiteral("purpose")));
                if (purpose.isEmpty()) purpose = PROJECT_IMAGE_TYPES.front();
                if (!PROJECT_IMAGE_TYPES.contains(purpose))
                    throw WorkflowValidationError(QStringLiteral("图片类型无效。"));
                // Both columns are written each time, so an update without a purpose resets it to
                // the first image type. The project_id condition makes an image of another project
                // match no row.
                const int n = execute(db,
                                      QStringLiteral("UPDATE project_attachments SET purpose = ?, description = ? "
                                                     "WHERE id = ? AND project_id = ?"),
                                      {purpose, text_of(update.value(QStringLiteral("description"))),
                                       text_of(update.value(QStringLiteral("id"))), project_id});
                // SQLite counts matched rows even when the values stay the same, so saving
                // unchanged data still gives 1; 0 means the id is unknown or belongs elsewhere.
                if (n != 1) throw WorkflowValidationError(QStringLiteral("待更新图片不属于当前项目。"));
            }
            QStringList paths;
            QSet<QString> seen;
            int deleted = 0;
            for (const QString& id : delete_ids) {
                // A repeated id must be skipped: its row is already deleted, so the lookup below
                // would find nothing and reject the whole call. The list a, a, "" counts as one
                // deletion.
                if (id.isEmpty() || seen.contains(id)) continue;
                seen.insert(id);
                // The path has to be read before the DELETE, since the row is the one place it is
                // recorded.
                const QVariant path = query_value(
                    db, QStringLiteral("SELECT relative_path FROM project_attachments WHERE id = ? AND project_id = ?"),
                    {id, project_id});
                if (!path.isValid()) throw WorkflowValidationError(QStringLiteral("待删除图片不属于当前项目。"));
                paths << path.toString();
                execute(db, QStringLiteral("DELETE FROM project_attachments WHERE id = ?"), {id});
                ++deleted;
            }
            for (const Prepared& p : prepared) {
                // Positional as in add_attachment; the literal NULL is the task id, because these
                // images belong to the project alone.
                execute(db,
                        QStringLiteral("INSERT INTO project_attachments VALUES (?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?)"),
                        {p.copy.id, project_id, p.copy.file_name, p.original_name, p.copy.sha256, p.copy.size,
                         p.purpose, _now(), p.description, p.source_path});
            }
            Json new_value = Json::object();
            new_value["added"] = prepared.size();
            new_value["updated"] = updates.size();
            new_value["deleted"] = deleted;
            _history(db, project_id, QStringLiteral("project_images_updated"), Json::object(), new_value,
                     QStringLiteral("项目图片已更新：新增 %1，删除 %2").arg(prepared.size()).arg(deleted));
            return paths;
        });
    } catch (...) {
        discard_all();
        throw;
    }
    // Kept outside the try block on purpose: the rows are committed by now, and a failed file
    // removal inside it would run discard_all and delete the new images' files while their rows
    // remain.
    remove_unreferenced_files(removed_paths);
    QStringList ids;
    // The ids follow the order of additions, so callers can match them by position.
    for (const auto& p : prepared) ids << p.copy.id;
    return ids;
}

void DesignWorkflowRepository::set_main_image(const QString& project_id, const QString& attachment_id) {
    transaction([&](SQLite::Database& db) {
        // Checking inside the same write transaction as the update means no other connection can
        // delete or move the attachment between the two steps.
        const QVariant found =
            query_value(db, QStringLiteral("SELECT 1 FROM project_attachments WHERE id = ? AND project_id = ?"),
                        {attachment_id, project_id});
        if (!found.isValid()) throw WorkflowValidationError(QStringLiteral("主图必须是当前项目的附件。"));
        execute(
            db,
            QStringLiteral("UPDATE workflow_projects SET main_image_attachment_id = ?, updated_at = ? WHERE id = ?"),
            {attachment_id, _now(), project_id});
    });
}

void DesignWorkflowRepository::delete_attachment(const QString& attachment_id) {
    const QStringList paths = transaction([&](SQLite::Database& db) -> QStringList {
        const QVariant path = query_value(
            db, QStringLiteral("SELECT relative_path FROM project_attachments WHERE id = ?"), {attachment_id});
        // An unknown id is not an error: the empty list makes the clean-up below do nothing.
        if (!path.isValid()) return {};
        execute(db, QStringLiteral("DELETE FROM project_attachments WHERE id = ?"), {attachment_id});
        return {path.toString()};
    });
    // Runs once the deletion is committed, so the count no longer includes this row and the file
    // goes unless another row names it.
    remove_unreferenced_files(paths);
}

}  // namespace qimu
