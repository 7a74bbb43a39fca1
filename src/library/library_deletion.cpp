// Permanent deletion and its recovery after a crash: the store's only path that removes files.

#include <cerrno>
#include <unistd.h>

#include <algorithm>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/owned_paths.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "library/library_repository.h"
#include "library/library_repository_p.h"
#include "library/library_snapshot_p.h"
#include "library/thumbnail_utils.h"

namespace qimu {

namespace {

// The absolute path with links resolved as far as it exists (Path.resolve without strict).
QString normalized_file_key(const QString& path) {
    // Walks up from the full path until a component exists, resolves that part and puts the
    // missing names back behind it. With /data a link to /mnt/d and no images folder,
    // /data/images/a.png collects a.png, then images, stops at /data and gives
    // /mnt/d/images/a.png, so a file that is already gone still gets a comparable key.
    QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString head = absolute;
    QStringList tail;
    while (!head.isEmpty()) {
        const QFileInfo info(head);
        // exists() follows links, so a dangling link counts as missing here and keeps its own name
        // in the key.
        if (info.exists()) {
            QString canonical = info.canonicalFilePath();
            if (canonical.isEmpty()) canonical = head;
            for (auto it = tail.crbegin(); it != tail.crend(); ++it) canonical += QLatin1Char('/') + *it;
            return QDir::cleanPath(canonical);
        }
        const qsizetype slash = head.lastIndexOf(QLatin1Char('/'));
        // Only the root is left above this point and it has nothing to resolve, so the cleaned
        // absolute path is the answer.
        if (slash <= 0) break;
        tail.append(head.mid(slash + 1));
        head = head.left(slash);
    }
    return absolute;
}

// Copies a file with its timestamps, synced to disk before it is relied on.
void copy_file_synced(const QString& source, const QString& target) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) throw file_error(QStringLiteral("无法读取文件"), source, errno);
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw file_error(QStringLiteral("无法写入文件"), target, errno);
    }
    QByteArray block;
    // An empty block means either the end of the file or a read error; the check after the loop
    // tells the two apart.
    while (!(block = in.read(HASH_BLOCK_BYTES)).isEmpty()) {
        if (out.write(block) != block.size()) {
            // Saved first, because closing and removing the partial copy can overwrite errno.
            const int code = errno;
            out.close();
            QFile::remove(target);
            throw file_error(QStringLiteral("无法写入文件"), target, code);
        }
    }
    if (in.error() != QFileDevice::NoError) {
        const int code = errno;
        out.close();
        QFile::remove(target);
        throw file_error(QStringLiteral("无法读取文件"), source, code);
    }
    // Qt's own buffer has to reach the kernel first, since fsync only covers what the kernel
    // already holds.
    out.flush();
    ::fsync(out.handle());
    const QFileInfo info(source);
    // Set after the last write, which would otherwise move the modification time, and before
    // close, because setFileTime needs an open file.
    out.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
    out.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
    out.close();
}

bool is_link(const QString& path) { return QFileInfo(path).isSymLink(); }

// A link is staged and put back as a link to the same place: the deletion removes the link, and
// a rollback must not turn it into a copy of what it points to.
void copy_entry(const QString& source, const QString& target) {
    if (!is_link(source)) {
        copy_file_synced(source, target);
        return;
    }
    const QByteArray link = QFile::encodeName(source);
    QByteArray text(4096, Qt::Uninitialized);
    // readlink cuts a long target without an error and adds no terminator. A result that fills all
    // 4096 bytes may be cut and is refused with EIO, so the longest accepted target is 4095 bytes.
    const ssize_t size = ::readlink(link.constData(), text.data(), text.size());
    if (size < 0 || size >= text.size())
        throw file_error(QStringLiteral("无法读取文件"), source, size < 0 ? errno : EIO);
    text.truncate(size);
    // The link text is copied unchanged, so a relative link may dangle while it sits in the
    // staging folder. This is why the staged entries are also tested with is_link and not only
    // with isFile.
    if (::symlink(text.constData(), QFile::encodeName(target).constData()) != 0) {
        throw file_error(QStringLiteral("无法写入文件"), target, errno);
    }
}

}  // namespace

// Permanent deletion never leaves a row without its file: the files move to a staging folder
// described by a manifest, the rows go in one transaction, and only then is the folder purged.
// A crash in between is resolved at the next writable open from the manifest.
void LibraryRepository::delete_forever(const QList<qint64>& item_ids) {
    _require_writable(QStringLiteral("彻底删除素材"));
    // unique only drops neighbours, hence the sort: {7, 3, 7} becomes {3, 7}.
    QList<qint64> ids = item_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.isEmpty()) return;

    // Loads every row, not just the requested ones, because the paths of the rows that stay decide
    // which image files must be kept.
    QHash<qint64, std::pair<QString, bool>> rows;
    {
        Connection connection = _connection();
        SQLite::Statement q(connection.db(), "SELECT id, image_path, deleted FROM inspirations");
        while (q.executeStep()) {
            rows.insert(q.getColumn(0).getInt64(), {column_text(q.getColumn(1)), q.getColumn(2).getInt64() != 0});
        }
    }
    // Both checks cover the whole request before any file is touched, so one unknown or undeleted
    // id rejects all of it.
    for (qint64 id : ids) {
        if (!rows.contains(id)) throw LibraryValidationError(QStringLiteral("部分待删除素材已不存在，请刷新后重试。"));
    }
    for (qint64 id : ids) {
        if (!rows.value(id).second) throw LibraryValidationError(QStringLiteral("只能彻底删除回收站中的素材。"));
    }
    const QSet<qint64> requested(ids.begin(), ids.end());
    // Resolved keys of the images that remaining rows still use. Comparing keys rather than stored
    // text catches two spellings of the same file, and such an image stays on disk when its other
    // row goes.
    QSet<QString> kept_keys;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        if (!requested.contains(it.key())) kept_keys.insert(normalized_file_key(it.value().first));
    }
    struct Planned {
        QString path;
        QString key;
        QList<qint64> asset_ids;
        QString staged;  // file name in the staging folder, once copied
    };
    QList<Planned> files;
    // Rows that share a file become one entry: if 3 and 7 both name a.png, it is copied and
    // removed once with asset_ids {3, 7}, and recovery puts it back if either row survives.
    auto add = [&](const QString& path, qint64 id) {
        const QString key = normalized_file_key(path);
        for (Planned& p : files) {
            if (p.key == key) {
                if (!p.asset_ids.contains(id)) p.asset_ids.append(id);
                return;
            }
        }
        files.append({path, key, {id}, {}});
    };
    // A stored image path may name a file of another library or of the user (a library restored
    // elsewhere, a database edited by hand): the row goes, such a file stays.
    const QString data_folder = QFileInfo(database_path).absolutePath();
    for (qint64 id : ids) {
        const QString image = rows.value(id).first;
        if (!image.isEmpty() && !kept_keys.contains(normalized_file_key(image)) &&
            may_delete_stored_path(image, data_folder, get_logger())) {
            add(image, id);
        }
        // The thumbnail path is derived from the id, not read from the row, so it needs neither
        // the shared-file check nor the stored-path check. A thumbnail that does not exist drops
        // out below.
        add(thumbnail_path(id, thumb_dir), id);
    }

    // Placed beside the database with a fixed prefix, which is how resolve_interrupted_deletions
    // finds it again.
    const QDir base = QFileInfo(database_path).absoluteDir();
    QTemporaryDir staging(base.filePath(DELETE_STAGING_PREFIX + QStringLiteral("XXXXXX")));
    if (!staging.isValid()) {
        throw with_detail(LibraryError(QStringLiteral("无法创建删除暂存文件夹：%1（请确认它可以写入且磁盘有剩余空间）")
                                           .arg(QDir::toNativeSeparators(base.absolutePath()))),
                          staging.errorString());
    }
    // From the first removal on, this folder can hold the only copy of a file, so it must outlive
    // an exception or an early exit.
    staging.setAutoRemove(false);
    const QString staging_dir = staging.path();
    for (int i = 0; i < files.size(); ++i) {
        const QFileInfo info(files[i].path);
        // A dangling link is not a file but still has to be removed. Anything else that is missing
        // keeps an empty staged name, which the later loops take as nothing to do.
        if (!info.isFile() && !info.isSymLink()) continue;
        // The position makes the name unique even when files from different folders share a name:
        // position 12 gives 000012, followed by the suffix in its original case.
        QString name = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
        const QString suffix =
            lower_suffix(files[i].path).isEmpty() ? QString() : info.fileName().mid(info.fileName().lastIndexOf('.'));
        files[i].staged = name + suffix;
    }
    auto write_manifest = [&]() {
        Json entries = Json::array();
        for (const Planned& p : files) {
            if (p.staged.isEmpty()) continue;
            Json ids_json = Json::array();
            for (qint64 id : p.asset_ids) ids_json.push_back(id);
            entries.push_back(
                Json{{"staged", to_std(p.staged)}, {"original", to_std(p.path)}, {"asset_ids", ids_json}});
        }
        Json manifest{
            {"version", 1}, {"database", to_std(QFileInfo(database_path).absoluteFilePath())}, {"files", entries}};
        write_file_atomic(QDir(staging_dir).filePath(DELETE_STAGING_MANIFEST),
                          to_json_text(manifest, JsonWriteStyle::indented()));
    };

    QList<int> copied;   // positions staged
    QList<int> removed;  // positions whose original was deleted
    bool keep_staging = false;
    try {
        // Written before the first copy, because recovery ignores a folder that has content but no
        // manifest. Entries not copied yet do no harm: recovery skips a staged name that is not
        // there.
        write_manifest();
        for (int i = 0; i < files.size(); ++i) {
            if (files[i].staged.isEmpty()) continue;
            fault_point("delete:copy");
            copy_entry(files[i].path, QDir(staging_dir).filePath(files[i].staged));
            copied.append(i);
        }
        // Stands between the last copy and the first removal: no original goes until every copy
        // has been made.
        sync_folder(staging_dir);
        for (int i : copied) {
            fault_point("delete:remove");
            // Removes a link itself, not the file it points to.
            if (!QFile::remove(files[i].path)) {
                throw IoError(QStringLiteral("%1: 无法删除文件").arg(files[i].path));
            }
            // Noted only after the removal succeeded, so a rollback puts back exactly the files
            // that are gone.
            removed.append(i);
        }
        {
            // The commit is the turning point for recovery: while the rows exist the files are put
            // back, and once they are gone the copies are dropped.
            Connection connection = _connection();
            SQLite::Database& db = connection.db();
            connection.begin();
            // Removes links in both directions; the id is bound as text for both columns.
            SQLite::Statement links(db,
                                    "DELETE FROM resource_links WHERE (source_type = 'asset' AND source_id = ?) "
                                    "OR (target_type = 'asset' AND target_id = ?)");
            SQLite::Statement remove(db, "DELETE FROM inspirations WHERE id = ? AND deleted = 1");
            for (qint64 id : ids) {
                // A statement that has been stepped must be reset before SQLite accepts new
                // bindings.
                links.reset();
                links.bind(1, to_std(QString::number(id)));
                links.bind(2, to_std(QString::number(id)));
                links.exec();
                remove.reset();
                remove.bind(1, static_cast<int64_t>(id));
                remove.exec();
            }
            fault_point("delete:commit");
            connection.commit();
        }
    } catch (const std::exception&) {
        // Unwinding has already destroyed the connection of the transaction block when this runs.
        // Only originals in removed need work; files that were merely copied are still in place.
        QStringList failures;
        for (int i : removed) {
            const QString target = files[i].path;
            // Each file has its own try, so one that cannot be restored does not keep the others
            // from coming back.
            try {
                QDir().mkpath(QFileInfo(target).absolutePath());
                fault_point("delete:restore");
                copy_entry(QDir(staging_dir).filePath(files[i].staged), target);
            } catch (const std::exception& e) {
                failures << target + QStringLiteral(": ") + sql_error_text(e);
            }
        }
        // Throwing here skips the removal below: the staging folder still holds the unrestored
        // files, the message names it, and its manifest lets the next writable open try again.
        if (!failures.isEmpty()) {
            keep_staging = true;
            get_logger().critical(QStringLiteral("Failed to restore files after permanent-delete rollback: %1")
                                      .arg(failures.join(QStringLiteral("; "))));
            throw LibraryError(QStringLiteral("彻底删除失败，数据库已回滚，但部分文件恢复失败：") +
                               failures.join(QStringLiteral("；")) + QStringLiteral("；暂存文件夹：") + staging_dir);
        }
        if (!QDir(staging_dir).removeRecursively()) {
            get_logger().warning(
                QStringLiteral("Could not remove permanent-delete backup directory: %1").arg(staging_dir));
        }
        // Rethrows the original exception with its type, now that every file is back.
        throw;
    }
    if (!keep_staging) {
        bool purged = false;
        try {
            // The rows are committed by now, so a failed purge is only logged. The next writable
            // open finds none of these ids and drops the folder.
            fault_point("delete:purge");
            purged = QDir(staging_dir).removeRecursively();
        } catch (const std::exception&) {
            purged = false;
        }
        if (!purged) {
            get_logger().warning(
                QStringLiteral("Could not remove permanent-delete backup directory: %1").arg(staging_dir));
        }
    }
}

// Settles each leftover staging folder by asking which of its rows still exist, and returns how
// many folders were fully dealt with and removed. An in-memory library has no folder to look in.
int LibraryRepository::resolve_interrupted_deletions() {
    if (!memory_uri_.isEmpty()) return 0;
    const QDir base = QFileInfo(database_path).absoluteDir();
    const QStringList folders =
        base.entryList({DELETE_STAGING_PREFIX + QStringLiteral("*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    int resolved = 0;
    for (const QString& name : folders) {
        const QString dir = base.filePath(name);
        const QString manifest_path = QDir(dir).filePath(DELETE_STAGING_MANIFEST);
        if (!QFileInfo(manifest_path).isFile()) {
            // Without a manifest nothing was moved yet; an empty folder is only clutter.
            if (QDir(dir).isEmpty()) QDir(base).rmdir(name);
            continue;
        }
        // Turns false when the manifest cannot be read or a file cannot be put back; the folder
        // then stays for another attempt at a later open.
        bool complete = true;
        try {
            const Json manifest = read_json_file(manifest_path);
            QSet<qint64> existing;
            {
                Connection connection = _connection();
                SQLite::Statement q(connection.db(), "SELECT id FROM inspirations");
                while (q.executeStep()) existing.insert(q.getColumn(0).getInt64());
            }
            for (const Json& entry : manifest.value("files", Json::array())) {
                const QString staged = QDir(dir).filePath(from_std(entry.value("staged", std::string())));
                const QString original = from_std(entry.value("original", std::string()));
                // The manifest is a stored document: a name leading out of the folder is not ours.
                if (!may_delete_stored_path(staged, dir, get_logger())) continue;
                // Passes over entries that were never copied or were handled by an earlier
                // attempt. The manifest's own name is excluded because the staged file is removed
                // further down.
                if ((!QFileInfo(staged).isFile() && !is_link(staged)) ||
                    QFileInfo(staged).fileName() == DELETE_STAGING_MANIFEST)
                    continue;
                bool alive = false;
                // One surviving row is enough: with asset_ids [3, 7] and only 7 left in the table,
                // the file is still needed.
                for (const Json& id : entry.value("asset_ids", Json::array())) {
                    if (id.is_number_integer() && existing.contains(id.get<qint64>())) alive = true;
                }
                try {
                    // An original that is still there, even as a dangling link, was not removed
                    // before the crash and is left untouched.
                    if (alive && !original.isEmpty() && !QFileInfo::exists(original) && !is_link(original)) {
                        QDir().mkpath(QFileInfo(original).absolutePath());
                        copy_entry(staged, original);
                    }
                    // Reached only if the copy back did not throw, so the staged copy is never
                    // dropped before its original is restored.
                    QFile::remove(staged);
                } catch (const std::exception& e) {
                    complete = false;
                    get_logger().exception(
                        LogLevel::Error,
                        QStringLiteral("Could not put back %1 after an interrupted deletion").arg(original), e);
                }
            }
        } catch (const std::exception& e) {
            complete = false;
            get_logger().exception(LogLevel::Error,
                                   QStringLiteral("Could not read deletion manifest %1").arg(manifest_path), e);
        }
        // Counted only once the folder is really gone; one that could not be removed is found
        // again at the next open.
        if (complete && QDir(dir).removeRecursively()) ++resolved;
    }
    return resolved;
}

}  // namespace qimu
