// The parts of the board store that touch files besides the database: private attachments,
// recovery snapshots and settings, the backup bundle, CSV lists and permanent deletion.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "boards/inspiration_boards.h"
#include "core/atomic_file.h"
#include "core/csv.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/owned_paths.h"
#include "core/sqlite.h"
#include "core/zip.h"
#include "core/text.h"

namespace qimu {
namespace {

// Both prefixes start with a dot, so the staging folders count as hidden. recover_staging_folders
// finds leftovers by matching these same prefixes, so folders left under an earlier spelling would
// no longer be picked up if a value here changed.
const QString DELETE_STAGING_PREFIX = QStringLiteral(".board-delete-");
const QString EMPTY_STAGING_PREFIX = QStringLiteral(".board-empty-");
const QString WRITE_ATTACHMENT_FAILED = QStringLiteral("无法写入灵感板附件");
const QString READ_IMAGE_FAILED = QStringLiteral("无法读取图片");

// Recursive walk over a decoded card. The key travels down with the value, and only a scalar
// reached under one of the two attachment keys is collected. For example {"attachment_path":
// "a.png", "x": {"attachment_paths": ["b.png", " a.png "]}} yields the set {a.png, b.png}: text is
// trimmed and duplicates collapse.
void walk_attachments(const QVariant& value, const QString& key, QSet<QString>& out) {
    const int type = value.typeId();
    if (type == QMetaType::QVariantMap) {
        const QVariantMap m = value.toMap();
        for (auto it = m.begin(); it != m.end(); ++it) walk_attachments(it.value(), it.key(), out);
    } else if (type == QMetaType::QVariantHash) {
        const QVariantHash m = value.toHash();
        for (auto it = m.begin(); it != m.end(); ++it) walk_attachments(it.value(), it.key(), out);
    } else if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
        // List elements inherit the key of the list itself. That is how the entries of
        // "attachment_paths" are recognised, and a list of maps still works because each map entry
        // brings its own key.
        for (const QVariant& e : value.toList()) walk_attachments(e, key, out);
    } else if (key == QLatin1String("attachment_path") || key == QLatin1String("attachment_paths")) {
        // A missing or null value means the card has no attachment there, so it adds nothing to
        // the set.
        if (!value.isValid() || type == QMetaType::Nullptr) return;
        const QString text = value.toString().trimmed();
        if (!text.isEmpty()) out.insert(text);
    }
}

// Builds a minimal card from the two columns so that database rows and in-memory cards go through
// the same walk. The column numbers are passed in because exclusive_attachments selects board_id
// first, which shifts both by one.
QSet<QString> row_attachments(SQLite::Statement& q, int path_column, int data_column) {
    QVariantMap card{{"attachment_path", column_text(q.getColumn(path_column))},
                     {"structured_data", board_decoded(column_text(q.getColumn(data_column)), QVariantMap{})}};
    return InspirationBoardRepository::item_attachment_paths(card);
}

// Names in a staging folder: position, a hyphen and the attachment name with "%" and "/"
// escaped, so that a name with a folder part still maps back to where it came from.
QString staged_name(int position, int digits, const QString& name) {
    // "%" has to be escaped before "/": the other way round, the "%" of a freshly written "%2F"
    // would be escaped a second time. With position 3 and 4 digits, "a/50%.png" becomes
    // "0003-a%2F50%25.png", a single file name without a folder part.
    QString escaped = name;
    escaped.replace(QLatin1Char('%'), QLatin1String("%25")).replace(QLatin1Char('/'), QLatin1String("%2F"));
    // The position is filled in first on purpose. The escaped name can contain "%25" or "%2F",
    // which a later arg() call would take for a placeholder.
    return QStringLiteral("%1-%2").arg(position, digits, 10, QLatin1Char('0')).arg(escaped);
}

// Inverse of staged_name. The position holds only digits, so the first hyphen is the separator and
// hyphens in the name survive: "0003-a-b.png" gives "a-b.png".
QString original_name(const QString& staged) {
    QString name = staged.mid(staged.indexOf(QLatin1Char('-')) + 1);
    // Undone in the reverse order of the escaping. A name that really contained "%2F" was stored
    // as "%252F"; restoring "/" first leaves that alone, and the second step then gives "%2F"
    // back. Swapping the two steps would turn it into "/".
    name.replace(QLatin1String("%2F"), QLatin1String("/")).replace(QLatin1String("%25"), QLatin1String("%"));
    return name;
}

// One attachment on its way through a deletion. stage_files fills it in and
// delete_board_permanently or empty_trash holds the list, so a rollback knows where each file came
// from.
struct StagedFile {
    QString name;    // as the cards name it, relative to the attachment folder
    QString origin;  // absolute path in the attachment folder
    QString staged;  // absolute path in the staging folder
};

// Moves each staged file back when its place is free. Returns the notes of the files that could
// not be put back; their staged copy is then the only one and stays where it is.
QStringList put_back(const QList<StagedFile>& moved) {
    QStringList notes;
    for (const StagedFile& f : moved) {
        // A file no longer in the staging folder leaves nothing to move, so it is passed over
        // without a note.
        if (!QFileInfo::exists(f.staged)) continue;
        // rename() replaces an existing target without asking, so an occupied place is checked for
        // first and reported instead of overwritten.
        if (QFileInfo::exists(f.origin)) {
            notes << f.name + QStringLiteral(": ") + QStringLiteral("原位置已有同名文件");
            continue;
        }
        // A name with a folder part may need its parent folder created again before the rename can
        // succeed.
        QDir().mkpath(QFileInfo(f.origin).absolutePath());
        if (::rename(QFile::encodeName(f.staged).constData(), QFile::encodeName(f.origin).constData()) != 0) {
            notes << f.name + QStringLiteral(": ") + errno_advice(errno);
        }
    }
    return notes;
}

// After a deletion rolled back: puts the staged attachments back and removes the empty staging
// folder. When some cannot go back, the folder stays and the error names what was left there.
void restore_after_failed_delete(const QList<StagedFile>& moved, const QString& staging) {
    QStringList notes = put_back(moved);
    if (!notes.isEmpty()) {
        notes << QStringLiteral("暂存文件夹：") + QDir::toNativeSeparators(staging);
        get_logger("qimu.boards").error(QStringLiteral("Attachments left in %1 after a failed deletion").arg(staging));
        throw BoardError(QStringLiteral("彻底删除失败，数据库已回滚，但附件恢复失败：") + notes.join(QStringLiteral("; ")));
    }
    // rmdir removes only an empty folder, so a file still inside would not be lost. The path is
    // empty when nothing was staged, or when stage_files threw before returning it.
    if (!staging.isEmpty()) QDir().rmdir(staging);
}

// Text of one CSV cell. Null gives an empty cell, booleans are spelled True and False, and maps or
// lists are written as JSON so that nested data still fits into one cell.
QString cell_text(const QVariant& v) {
    if (!v.isValid() || v.typeId() == QMetaType::Nullptr) return {};
    switch (v.typeId()) {
        case QMetaType::Bool:
            return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
        case QMetaType::Double:
        case QMetaType::Float:
            return QString::fromStdString(python_float_repr(v.toDouble()));
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash:
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            return QString::fromUtf8(to_json_text(variant_to_json(v)));
        default:
            return v.toString();
    }
}

// Decides when export_csv falls back to the older field name. Only null and the empty string count
// as empty; 0, false and a text of blanks are real values.
bool empty_value(const QVariant& v) {
    return !v.isValid() || v.typeId() == QMetaType::Nullptr ||
           (v.typeId() == QMetaType::QString && v.toString().isEmpty());
}

// Lets unique_ptr release the archive on every exit, including the throws in verify_bundle.
// zip_discard frees the handle without writing anything, which suits an archive opened for
// reading.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Reads the written archive back entry by entry, in blocks, and compares names, sizes and digests
// with what was meant to be written, so that a damaged bundle never replaces a good one.
void verify_bundle(const QString& path, const QList<QPair<QString, QPair<qint64, QString>>>& expected,
                   const QByteArray& manifest_bytes) {
    const auto damaged = [&](const QString& what) {
        return BoardError(QStringLiteral("灵感板备份包校验失败：%1").arg(what));
    };
    int error = 0;
    // ZIP_CHECKCONS makes libzip run additional consistency checks while opening, so some
    // structural damage already shows up here, before any entry is read.
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) throw damaged(QDir::toNativeSeparators(path));
    const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
    // The manifest does not list itself, hence the one extra entry. With a database copy and two
    // attachments, expected holds 3 items and the archive must hold 4.
    if (n != expected.size() + 1) throw damaged(QStringLiteral("条目数量不符"));
    QByteArray block(static_cast<qsizetype>(HASH_BLOCK_BYTES), Qt::Uninitialized);
    for (zip_int64_t i = 0; i < n; ++i) {
        // Entries are compared by position, so this relies on backup_bundle adding the files in
        // the order of expected and the manifest last.
        const bool is_manifest = i == expected.size();
        const QString want = is_manifest ? QStringLiteral("manifest.json") : expected[i].first;
        // Asks for the stored bytes without libzip's own character set conversion, so the
        // comparison as UTF-8 tests what is really in the archive.
        const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw || QString::fromUtf8(raw) != want) throw damaged(want);
        zip_file_t* file = zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (!file) throw damaged(want);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray manifest_read;
        qint64 size = 0;
        // One fixed block is reused for all entries, so memory use does not grow with the size of
        // an attachment. Only the manifest is collected whole, because it is compared byte for
        // byte.
        for (;;) {
            const zip_int64_t got = zip_fread(file, block.data(), static_cast<zip_uint64_t>(block.size()));
            if (got < 0) {
                zip_fclose(file);
                throw damaged(want);
            }
            if (got == 0) break;
            size += got;
            if (is_manifest) {
                manifest_read.append(block.constData(), static_cast<qsizetype>(got));
            } else {
                hash.addData(QByteArrayView(block.constData(), static_cast<qsizetype>(got)));
            }
        }
        if (zip_fclose(file) != 0) throw damaged(want);
        if (is_manifest) {
            if (manifest_read != manifest_bytes) throw damaged(want);
        } else if (size != expected[i].second.first ||
                   QString::fromLatin1(hash.result().toHex()).toUpper() != expected[i].second.second) {
            throw damaged(want);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attachments

QSet<QString> InspirationBoardRepository::item_attachment_paths(const QVariant& item) {
    QSet<QString> out;
    walk_attachments(item, QString(), out);
    return out;
}

QSet<QString> InspirationBoardRepository::board_attachment_paths(const QString& board_id) const {
    ClosingConnection c = connect();
    SQLite::Statement q(c.db(), "SELECT attachment_path, structured_data_json FROM board_items WHERE board_id = ?");
    q.bind(1, to_std(board_id));
    QSet<QString> out;
    while (q.executeStep()) out.unite(row_attachments(q, 0, 1));
    return out;
}

// Counts cards, not mentions: a card that names the file both in its own column and in its
// structured data counts once, because row_attachments returns a set. The name must equal the
// trimmed text on the card exactly.
int InspirationBoardRepository::attachment_reference_count(const QString& name) const {
    ClosingConnection c = connect();
    SQLite::Statement q(c.db(), "SELECT attachment_path, structured_data_json FROM board_items");
    int count = 0;
    while (q.executeStep()) {
        if (row_attachments(q, 0, 1).contains(name)) ++count;
    }
    return count;
}

// Returns the path even when it fails the check, so a caller must look at inside before touching
// the file. A relative name is joined to the attachment folder, while an absolute one is taken as
// it stands.
QString InspirationBoardRepository::resolve_attachment(const QString& name, bool& inside) const {
    const QString root = QDir::cleanPath(QDir(attachments_dir_).absolutePath());
    // Kept as written: "." and ".." are taken through the links on the way, as the system does.
    const QString candidate = QDir::isAbsolutePath(name) ? name : root + QLatin1Char('/') + name;
    inside = may_delete_stored_path(candidate, root, get_logger("qimu.boards"));
    return candidate;
}

// Works as one batch: either every source is copied and the new names come back in the order of
// the sources, or the files created so far are removed and an error is thrown. Each copy goes to a
// temporary file first and takes its final name only once it is complete.
QStringList InspirationBoardRepository::copy_attachments(const QStringList& sources) {
    _require_writable();
    if (sources.isEmpty()) return {};
    for (const QString& source : sources) {
        // The whole list is checked before the first write, so one missing picture stops the batch
        // while the attachment folder is still untouched.
        if (!QFileInfo(source).isFile()) throw BoardValidationError(QStringLiteral("外部图片不存在：") + source);
    }
    QStringList names;
    QStringList written;  // temporary and finished files of this batch
    try {
        if (!QDir().mkpath(attachments_dir_)) {
            throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(attachments_dir_)));
        }
        const QDir folder(attachments_dir_);
        for (int i = 0; i < sources.size(); ++i) {
            const QString file_name = QFileInfo(sources[i]).fileName();
            const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
            // A suffix needs something on both sides of the last dot: "Photo.PNG" gives ".png",
            // while ".hidden", "scan." and "scan" give none and end up as ".bin". The rest of the
            // source name is dropped in favour of a fresh id.
            QString suffix = dot > 0 && dot < file_name.size() - 1 ? file_name.mid(dot).toLower() : QString();
            if (suffix.isEmpty()) suffix = QStringLiteral(".bin");
            const QString name = short_id() + suffix;
            const QString final_path = folder.filePath(name);
            // The temporary file lies in the attachment folder itself, so the rename below stays
            // within one file system and does not need to copy data.
            const QString temp_path = folder.filePath(QLatin1Char('.') + name + QLatin1Char('.') + short_id() + ".tmp");

            const int out =
                ::open(QFile::encodeName(temp_path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (out < 0) throw file_error(WRITE_ATTACHMENT_FAILED, attachments_dir_, errno);
            written << temp_path;
            QFile in(sources[i]);
            try {
                fault(QStringLiteral("copy_attachment:%1").arg(i));
                if (!in.open(QIODevice::ReadOnly)) throw file_error(READ_IMAGE_FAILED, sources[i], errno);
                QByteArray block(static_cast<qsizetype>(ATTACHMENT_COPY_BLOCK_BYTES), Qt::Uninitialized);
                for (;;) {
                    const qint64 got = in.read(block.data(), block.size());
                    if (got < 0) throw file_error(READ_IMAGE_FAILED, sources[i], errno);
                    if (got == 0) break;
                    qint64 done = 0;
                    // write() may accept fewer bytes than offered, so the loop goes on from where
                    // it stopped. For a block of 100 bytes of which 60 were taken, the next call
                    // offers the last 40. An interrupted call is simply repeated.
                    while (done < got) {
                        const ssize_t w = ::write(out, block.constData() + done, static_cast<size_t>(got - done));
                        if (w < 0) {
                            if (errno == EINTR) continue;
                            throw file_error(WRITE_ATTACHMENT_FAILED, attachments_dir_, errno);
                        }
                        done += w;
                    }
                }
                // Flushed before the rename; otherwise the final name could exist after a power
                // cut while its contents had not reached the disk.
                if (::fsync(out) != 0) throw file_error(WRITE_ATTACHMENT_FAILED, attachments_dir_, errno);
            } catch (...) {
                ::close(out);
                throw;
            }
            // Checked because a delayed write error can still surface on close. The descriptor is
            // closed outside the inner try, so the handler above does not close it a second time.
            if (::close(out) != 0) throw file_error(WRITE_ATTACHMENT_FAILED, attachments_dir_, errno);
            if (::rename(QFile::encodeName(temp_path).constData(), QFile::encodeName(final_path).constData()) != 0) {
                throw file_error(WRITE_ATTACHMENT_FAILED, attachments_dir_, errno);
            }
            // The temporary name no longer exists after the rename, so the clean-up list now has
            // to carry the final name; a later source that fails must take this finished copy with
            // it.
            written.removeLast();
            written << final_path;
            names << name;
        }
        sync_folder(attachments_dir_);
    } catch (...) {
        // The exception is kept while the clean-up runs and is then thrown again to be sorted by
        // type. A BoardError passes unchanged; anything else is wrapped in one that says the batch
        // was rolled back.
        const std::exception_ptr failure = std::current_exception();
        for (const QString& path : written) QFile::remove(path);
        try {
            std::rethrow_exception(failure);
        } catch (const BoardError&) {
            throw;
        } catch (const std::exception& e) {
            throw with_detail(BoardError(QStringLiteral("图片附件写入失败，本批次已回滚：%1").arg(error_message(e))),
                              error_detail(e));
        } catch (...) {
            throw BoardError(QStringLiteral("图片附件写入失败，本批次已回滚：%1").arg(error_message(failure)));
        }
    }
    return names;
}

QString InspirationBoardRepository::copy_attachment(const QString& source) {
    return copy_attachments(QStringList{source}).value(0);
}

// Removes the named files that no card on any board uses, boards in the trash included, since the
// query does not filter by board. Empty and repeated names are skipped, and a file that is already
// gone is not an error.
void InspirationBoardRepository::discard_unreferenced_attachments(const QStringList& names) {
    _require_writable();
    // One pass over the cards serves the whole call instead of one pass per name.
    QSet<QString> referenced;
    {
        ClosingConnection c = connect();
        SQLite::Statement q(c.db(), "SELECT attachment_path, structured_data_json FROM board_items");
        while (q.executeStep()) referenced.unite(row_attachments(q, 0, 1));
    }
    QSet<QString> seen;
    for (const QString& name : names) {
        if (name.isEmpty() || seen.contains(name)) continue;
        seen.insert(name);
        if (referenced.contains(name)) continue;
        bool inside = false;
        const QString path = resolve_attachment(name, inside);
        if (!inside) throw BoardValidationError(QStringLiteral("附件路径不安全，已停止清理：") + name);
        QFile::remove(path);
    }
}

// ---------------------------------------------------------------------------------------------
// Recovery snapshots and settings

QString InspirationBoardRepository::create_recovery_snapshot(const QString& board_id,
                                                             const std::optional<QVariantList>& items_in,
                                                             bool is_clean) {
    // Stores the board record and its cards as one JSON payload and thins out older snapshots in
    // the same transaction. The caller may pass cards of its own, which are then stored instead of
    // those in the database. For an unknown board the "board" entry is null.
    _require_writable();
    const auto record = board(board_id);
    QVariantList list;
    if (items_in) {
        list = *items_in;
    } else {
        for (const QVariantMap& c : items(board_id)) list << c;
    }
    const QVariantMap payload{{"board", record ? QVariant(*record) : QVariant()}, {"items", list}};
    const QString id = short_id();
    transaction([&](SQLite::Database& db) {
        // The values are bound by position without column names, so their order here must follow
        // the column order of the table.
        SQLite::Statement q(db, "INSERT INTO board_recovery_snapshots VALUES (?, ?, ?, ?, ?)");
        q.bind(1, to_std(id));
        q.bind(2, to_std(board_id));
        q.bind(3, board_json(payload).toStdString());
        q.bind(4, to_std(utc_now()));
        q.bind(5, is_clean ? 1 : 0);
        q.exec();
        // Keeps the newest MAX_RECOVERY_SNAPSHOTS rows of this board; the row just inserted takes
        // part in the count. rowid breaks ties between snapshots with the same timestamp in favour
        // of the later insert. The subquery repeats the board filter so that other boards do not
        // use up the limit.
        SQLite::Statement prune(db,
                                "DELETE FROM board_recovery_snapshots WHERE board_id = ? AND id NOT IN "
                                "(SELECT id FROM board_recovery_snapshots WHERE board_id = ? "
                                "ORDER BY created_at DESC, rowid DESC LIMIT ?)");
        prune.bind(1, to_std(board_id));
        prune.bind(2, to_std(board_id));
        prune.bind(3, MAX_RECOVERY_SNAPSHOTS);
        prune.exec();
    });
    return id;
}

std::optional<QVariantMap> InspirationBoardRepository::latest_recovery_snapshot(const QString& board_id,
                                                                                bool unclean_only) const {
    ClosingConnection c = connect();
    // Uses the same ordering as the pruning in create_recovery_snapshot, so both agree on which
    // snapshot is the newest. With unclean_only, snapshots already marked by mark_recovery_clean
    // are passed over and an older unclean one may be returned.
    SQLite::Statement q(c.db(), unclean_only ? "SELECT * FROM board_recovery_snapshots WHERE board_id = ? AND "
                                               "is_clean = 0 ORDER BY created_at DESC, rowid DESC LIMIT 1"
                                             : "SELECT * FROM board_recovery_snapshots WHERE board_id = ? "
                                               "ORDER BY created_at DESC, rowid DESC LIMIT 1");
    q.bind(1, to_std(board_id));
    if (!q.executeStep()) return std::nullopt;
    QVariantMap row = row_to_map(q);
    const QVariant payload = board_decoded(row.value("payload_json"), QVariantMap{});
    // Callers can rely on "payload" being a map: a payload of another kind, such as a list, is
    // replaced by an empty one. The raw payload_json stays in the row as well.
    row.insert("payload", payload.typeId() == QMetaType::QVariantMap ? payload : QVariant(QVariantMap{}));
    return row;
}

void InspirationBoardRepository::mark_recovery_clean(const QString& board_id) {
    transaction([&](SQLite::Database& db) {
        SQLite::Statement q(db, "UPDATE board_recovery_snapshots SET is_clean = 1 WHERE board_id = ?");
        q.bind(1, to_std(board_id));
        q.exec();
    });
}

QVariant InspirationBoardRepository::setting(const QString& key, const QVariant& fallback) const {
    ClosingConnection c = connect();
    SQLite::Statement q(c.db(), "SELECT value_json FROM board_settings WHERE key = ?");
    q.bind(1, to_std(key));
    if (!q.executeStep()) return fallback;
    // A stored value that cannot be parsed is treated like a missing one, so a damaged setting
    // falls back instead of raising an error in the caller.
    try {
        return json_to_variant(parse_json(column_text(q.getColumn(0)).toUtf8()));
    } catch (const std::exception&) {
        return fallback;
    }
}

void InspirationBoardRepository::set_setting(const QString& key, const QVariant& value) {
    transaction([&](SQLite::Database& db) {
        // A single upsert covers new and existing keys, so there is no need to look the key up
        // first. "excluded" refers to the row that could not be inserted, that is, the new values.
        SQLite::Statement q(db,
                            "INSERT INTO board_settings VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
                            "value_json = excluded.value_json, updated_at = excluded.updated_at");
        q.bind(1, to_std(key));
        q.bind(2, board_json(value).toStdString());
        q.bind(3, to_std(utc_now()));
        q.exec();
    });
}

// ---------------------------------------------------------------------------------------------
// Backup bundle and CSV lists

QVariantMap InspirationBoardRepository::backup_bundle(const QString& destination_zip,
                                                      const QStringList& extra_files) const {
    const QString destination = QFileInfo(destination_zip).absoluteFilePath();
    if (!QDir().mkpath(QFileInfo(destination).absolutePath())) {
        throw IoError(
            QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(QFileInfo(destination).absolutePath())));
    }
    const QString temp = destination + QStringLiteral(".tmp");
    QTemporaryDir staging(QDir::temp().filePath(QStringLiteral("qimu-board-backup-XXXXXX")));
    if (!staging.isValid()) {
        throw with_detail(IoError(QStringLiteral("无法创建临时文件夹：%1（请确认它可以写入且磁盘有剩余空间）")
                                      .arg(QDir::toNativeSeparators(QDir::tempPath()))),
                          staging.errorString());
    }
    try {
        Json manifest = Json::object();
        manifest["version"] = 1;
        manifest["created_at"] = to_std(utc_now());
        manifest["files"] = Json::array();

        // Each entry is read twice, once for the digest and once for the archive. A copy in the
        // temporary folder stays still between the two, which the live database might not.
        const QString db_copy = staging.filePath(BOARD_DATABASE_NAME);
        {
            ClosingConnection c = connect();
            backup_sqlite(c.db(), db_copy);
        }
        QList<QPair<QString, QString>> entries{{BOARD_DATABASE_NAME, db_copy}};
        const QDir attachments(attachments_dir_);
        // An in-memory store adds no attachments; its bundle holds the database copy, any extra
        // files and the manifest.
        if (!in_memory() && attachments.exists()) {
            QStringList names;
            for (const QFileInfo& info : attachments.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
                if (info.isFile()) names << info.fileName();
            }
            // Sorting gives the entries an order that does not depend on the directory listing.
            std::sort(names.begin(), names.end());
            for (const QString& name : names) {
                entries.append({BOARD_ATTACHMENTS_NAME + QLatin1Char('/') + name, attachments.filePath(name)});
            }
        }
        for (const QString& extra : extra_files) {
            const QFileInfo info(extra);
            // Extra files that do not exist, or that are folders, are left out without an error.
            // The others keep only their file name, below "extra/".
            if (info.isFile()) entries.append({QStringLiteral("extra/") + info.fileName(), info.absoluteFilePath()});
        }

        QList<QPair<QString, QPair<qint64, QString>>> expected;
        {
            ZipWriter writer(temp);
            for (const auto& [entry, path] : entries) {
                // Digest and archive both stream the file in blocks; the read-back check below
                // catches a file that changed in between.
                const qint64 size = QFileInfo(path).size();
                const QString digest = sha256_file(path).toUpper();
                manifest["files"].push_back(Json{{"path", to_std(entry)}, {"size", size}, {"sha256", to_std(digest)}});
                // The expected list grows in step with the archive, because verify_bundle compares
                // the two position by position.
                expected.append({entry, {size, digest}});
                writer.add_file(entry, path);
            }
            const QByteArray manifest_bytes = to_json_text(manifest, JsonWriteStyle::indented(2)) + '\n';
            writer.add_bytes(QStringLiteral("manifest.json"), manifest_bytes);
            fault(QStringLiteral("backup:before_commit"));
            writer.commit();
            // The writer has to commit first: the check opens the file at temp by its path and
            // reads it from there.
            verify_bundle(temp, expected, manifest_bytes);
        }
        fault(QStringLiteral("backup:before_rename"));
        if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(destination).constData()) != 0) {
            throw file_error(QStringLiteral("无法写入文件"), destination, errno);
        }
        sync_folder(QFileInfo(destination).absolutePath());
        return json_to_variant(manifest).toMap();
    } catch (...) {
        // By now the temporary file is useless, whichever step failed. After a successful rename
        // nothing is left under this name, so removing it does no harm to the finished bundle.
        QFile::remove(temp);
        throw;
    }
}

int InspirationBoardRepository::export_csv(const QString& board_id, const QString& kind,
                                           const QString& destination) const {
    // Describes one kind of list: the card type to pick and the columns, which serve both as the
    // header row and as the keys to look up.
    struct ListKind {
        const char* card_type;
        QStringList columns;
    };
    static const QHash<QString, ListKind> kinds{
        {"assets", {"asset_image", {"id", "asset_id", "title", "source_url"}}},
        {"colors", {"color", {"id", "title", "HEX", "RGB", "CMYK", "潘通编号", "备注"}}},
        {"materials",
         {"material",
          {"id", "title", "材质名称", "材料编号", "材质类别", "供应商", "颜色", "厚度", "单价", "币种", "起订量",
           "交期", "库存状态", "备注"}}}};
    static const QStringList record_columns{"id", "title", "asset_id", "source_url"};
    // Fields renamed on the cards: the current name first, the older one as fallback.
    static const QHash<QString, QString> current_names{
        {"潘通编号", "近似潘通"}, {"材料编号", "材质编号"}, {"材质类别", "材质类型"}};

    const auto found = kinds.constFind(kind);
    if (found == kinds.cend()) throw BoardValidationError(QStringLiteral("不支持的清单类型。"));
    QList<QStringList> rows{found->columns};
    for (const QVariantMap& card : items(board_id)) {
        if (card.value("item_type").toString() != QLatin1String(found->card_type)) continue;
        const QVariantMap data = card.value("structured_data").toMap();
        QStringList row;
        for (const QString& column : found->columns) {
            QVariant value;
            // These four columns belong to the card record itself; the others are looked up in the
            // card's structured data.
            if (record_columns.contains(column)) {
                value = card.value(column);
            } else if (current_names.contains(column) && !empty_value(data.value(current_names.value(column)))) {
                value = data.value(current_names.value(column));
            } else {
                value = data.value(column);
            }
            row << cell_text(value);
        }
        rows << row;
    }
    write_csv_file(destination, rows);
    // The first row is the header, so a board without matching cards still writes a file and
    // returns 0.
    return static_cast<int>(rows.size() - 1);
}

// ---------------------------------------------------------------------------------------------
// Permanent deletion

std::optional<QVariantMap> InspirationBoardRepository::board_deletion_summary(const QString& board_id) const {
    QVariantMap summary;
    {
        ClosingConnection c = connect();
        SQLite::Statement q(c.db(),
                            "SELECT id, name, is_deleted, (SELECT COUNT(*) FROM board_items "
                            "WHERE board_id = boards.id) AS item_count FROM boards WHERE id = ?");
        q.bind(1, to_std(board_id));
        if (!q.executeStep()) return std::nullopt;
        summary = row_to_map(q);
    }
    // Counts the distinct names used by the board's cards, including those shared with other
    // boards. It can therefore be higher than the number of files a permanent deletion removes.
    summary.insert("attachment_count", static_cast<qlonglong>(board_attachment_paths(board_id).size()));
    return summary;
}

// Finds the attachments that can go together with the given boards. It reads through the caller's
// connection, so it sees the state inside the running transaction. If the targets use {a, b} and
// the remaining boards use {b, c}, the result is just a; b stays because another board still needs
// it.
QStringList InspirationBoardRepository::exclusive_attachments(SQLite::Database& db,
                                                              const QStringList& board_ids) const {
    const QSet<QString> targets(board_ids.begin(), board_ids.end());
    QSet<QString> mine, others;
    SQLite::Statement q(db, "SELECT board_id, attachment_path, structured_data_json FROM board_items");
    while (q.executeStep()) {
        (targets.contains(column_text(q.getColumn(0))) ? mine : others).unite(row_attachments(q, 1, 2));
    }
    QStringList out(mine.begin(), mine.end());
    out.erase(std::remove_if(out.begin(), out.end(), [&](const QString& n) { return others.contains(n); }), out.end());
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// Checks every name first, then moves the files into a new staging folder inside the
// attachment folder. A rename keeps one copy of each file at all times, on the same disk.
QString stage_files(const InspirationBoardRepository& repo, const QStringList& names, const QString& prefix, int digits,
                    const std::function<QString(const QString&, bool&)>& resolve, QList<StagedFile>& moved) {
    // The plan is completed before anything is moved, so an unacceptable path or a missing file
    // stops the deletion with all attachments still in place. The staged path stays blank until
    // the folder exists.
    QList<StagedFile> plan;
    for (const QString& name : names) {
        bool inside = false;
        const QString path = resolve(name, inside);
        if (!inside) throw BoardValidationError(QStringLiteral("附件路径不安全，已停止删除：") + name);
        if (!QFileInfo(path).isFile()) throw BoardError(QStringLiteral("灵感板附件不存在，已停止删除：") + name);
        plan.append({path_inside_folder(path, repo.attachments_dir()).value_or(name), path, QString()});
    }
    const QString folder = QDir(repo.attachments_dir()).absoluteFilePath(prefix + short_id());
    // mkdir fails if the folder already exists, so files of two operations are not mixed in one
    // staging folder.
    if (!QDir().mkdir(folder))
        throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    for (int i = 0; i < plan.size(); ++i) {
        plan[i].staged = QDir(folder).filePath(staged_name(i, digits, plan[i].name));
        if (::rename(QFile::encodeName(plan[i].origin).constData(), QFile::encodeName(plan[i].staged).constData()) !=
            0) {
            throw file_error(QStringLiteral("无法移动附件"), plan[i].origin, errno);
        }
        // Recorded only after its rename succeeded. The list belongs to the caller, so if a later
        // file fails and this function throws, the caller still knows which files to put back.
        moved.append(plan[i]);
    }
    sync_folder(repo.attachments_dir());
    return folder;
}

// Runs inside the caller's transaction, where a throw undoes the deletes. Rows that refer to the
// boards go first, then the boards themselves. The ids arrive as one JSON array that json_each
// unfolds, so one bound parameter serves any number of boards.
void delete_rows(SQLite::Database& db, const QString& ids_json, const char* check_message, int expected,
                 const QString& count_message) {
    for (const char* table : {"board_recovery_snapshots", "board_items", "board_item_groups"}) {
        SQLite::Statement q(
            db, std::string("DELETE FROM ") + table + " WHERE board_id IN (SELECT value FROM json_each(?))");
        q.bind(1, to_std(ids_json));
        q.exec();
    }
    SQLite::Statement boards(db, "DELETE FROM boards WHERE is_deleted = 1 AND id IN (SELECT value FROM json_each(?))");
    boards.bind(1, to_std(ids_json));
    // exec() returns the number of deleted rows. The is_deleted condition leaves a board outside
    // the trash alone, and the count then falls short of expected and ends the operation.
    if (boards.exec() != expected) throw BoardError(count_message);
    SQLite::Statement fk(db, "PRAGMA foreign_key_check");
    if (fk.executeStep()) throw BoardError(QString::fromUtf8(check_message));
}

}  // namespace

// Files are moved aside before the rows are deleted, and erased only after the commit. Up to that
// point a failure can still undo both halves: the transaction restores the rows and
// restore_after_failed_delete moves the files back. Returns the names of the erased attachments;
// files shared with other boards are kept and not listed.
QStringList InspirationBoardRepository::delete_board_permanently(const QString& board_id) {
    _require_writable();
    // Declared outside the transaction callback because the error handler and the final clean-up
    // need them after the callback has ended.
    QList<StagedFile> moved;
    QString staging;
    QStringList deleted;
    const auto resolve = [this](const QString& name, bool& inside) { return resolve_attachment(name, inside); };
    try {
        transaction([&](SQLite::Database& db) {
            SQLite::Statement q(db, "SELECT is_deleted FROM boards WHERE id = ?");
            q.bind(1, to_std(board_id));
            if (!q.executeStep() || q.getColumn(0).getInt() != 1) {
                throw BoardValidationError(QStringLiteral("只有回收站中的灵感板可以彻底删除。"));
            }
            const QStringList names = exclusive_attachments(db, {board_id});
            if (!names.isEmpty()) staging = stage_files(*this, names, DELETE_STAGING_PREFIX, 4, resolve, moved);
            fault(QStringLiteral("delete:staged"));
            delete_rows(db, QString::fromUtf8(board_json(QStringList{board_id})),
                        "彻底删除失败：数据库外键检查未通过。", 1, QStringLiteral("彻底删除失败：灵感板记录未删除。"));
            fault(QStringLiteral("delete:before_commit"));
        });
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // This may throw itself when files cannot be put back. That error then replaces the
        // original one, since it names files that need attention by hand.
        restore_after_failed_delete(moved, staging);
        try {
            std::rethrow_exception(failure);
        } catch (const BoardError&) {
            throw;
        } catch (const std::exception& e) {
            throw with_detail(BoardError(QStringLiteral("彻底删除失败，数据库和附件已回滚：%1").arg(error_message(e))),
                              error_detail(e));
        } catch (...) {
            throw BoardError(QStringLiteral("彻底删除失败，数据库和附件已回滚：%1").arg(error_message(failure)));
        }
    }
    for (const StagedFile& f : moved) deleted << f.name;
    // The rows are gone for good: the staged files have no owner any more. A folder that cannot
    // be removed now is swept at the next open.
    if (!staging.isEmpty()) QDir(staging).removeRecursively();
    return deleted;
}

// Same order of steps as delete_board_permanently, but for all trashed boards in one transaction,
// so either all of them go or none. An attachment shared only among trashed boards is removed too,
// because all the ids count as targets together.
int InspirationBoardRepository::empty_trash() {
    _require_writable();
    QStringList ids;
    {
        ClosingConnection c = connect();
        SQLite::Statement q(c.db(), "SELECT id FROM boards WHERE is_deleted = 1 ORDER BY sort_order, id");
        while (q.executeStep()) ids << column_text(q.getColumn(0));
    }
    if (ids.isEmpty()) return 0;
    const QString ids_json = QString::fromUtf8(board_json(ids));
    QList<StagedFile> moved;
    QString staging;
    const auto resolve = [this](const QString& name, bool& inside) { return resolve_attachment(name, inside); };
    try {
        transaction([&](SQLite::Database& db) {
            SQLite::Statement q(
                db, "SELECT COUNT(*) FROM boards WHERE is_deleted = 1 AND id IN (SELECT value FROM json_each(?))");
            q.bind(1, to_std(ids_json));
            q.executeStep();
            // The ids were read before the transaction began. If one of these boards has been
            // restored or deleted since, the count differs and nothing is touched. A board trashed
            // in the meantime is not in the list and simply stays there.
            if (q.getColumn(0).getInt() != ids.size())
                throw BoardError(QStringLiteral("回收站内容已变化，请刷新后重试。"));
            const QStringList names = exclusive_attachments(db, ids);
            if (!names.isEmpty()) staging = stage_files(*this, names, EMPTY_STAGING_PREFIX, 6, resolve, moved);
            fault(QStringLiteral("empty:staged"));
            delete_rows(db, ids_json, "清空灵感板回收站后的外键检查失败。", static_cast<int>(ids.size()),
                        QStringLiteral("清空灵感板回收站时记录数量不一致，操作已回滚。"));
            fault(QStringLiteral("empty:before_commit"));
        });
    } catch (...) {
        restore_after_failed_delete(moved, staging);
        throw;
    }
    if (!staging.isEmpty()) QDir(staging).removeRecursively();
    return static_cast<int>(ids.size());
}

// A staging folder outlives its operation only after a crash or a failed clean-up. A file whose
// name some card still uses belongs to a deletion that never committed and goes back; any other
// file belongs to a committed one and is purged.
void InspirationBoardRepository::recover_staging_folders() {
    const QDir root(attachments_dir_);
    // QDir::Hidden is required, since the folder names begin with a dot and would otherwise be
    // missing from the listing.
    const QStringList folders = root.entryList({DELETE_STAGING_PREFIX + "*", EMPTY_STAGING_PREFIX + "*"},
                                               QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    if (folders.isEmpty()) return;
    const Logger log = get_logger("qimu.boards");
    try {
        // The names in use are collected completely before any staged file is judged. If the
        // database cannot be read, the exception skips the loop below, so no file is purged on
        // incomplete knowledge.
        QSet<QString> referenced;
        {
            ClosingConnection c = connect();
            SQLite::Statement q(c.db(), "SELECT attachment_path, structured_data_json FROM board_items");
            while (q.executeStep()) referenced.unite(row_attachments(q, 0, 1));
        }
        for (const QString& folder_name : folders) {
            const QDir folder(root.filePath(folder_name));
            QList<StagedFile> back;
            for (const QString& staged : folder.entryList(QDir::Files | QDir::Hidden)) {
                const QString name = original_name(staged);
                if (referenced.contains(name)) {
                    back.append({name, QDir::cleanPath(root.absoluteFilePath(name)), folder.absoluteFilePath(staged)});
                } else {
                    QFile::remove(folder.filePath(staged));
                }
            }
            // Files that are still in use are moved back first, and the folder is removed only if
            // all of them made it. Otherwise it stays with its files, and the next run finds it by
            // its prefix and tries again.
            const QStringList notes = put_back(back);
            if (notes.isEmpty()) {
                QDir(folder.absolutePath()).removeRecursively();
            } else {
                log.warning(
                    QStringLiteral("Staged attachments kept in %1: %2").arg(folder.absolutePath(), notes.join("; ")));
            }
        }
    } catch (const std::exception& e) {
        // A failure here is logged and not passed on, so the caller can carry on; folders not yet
        // dealt with remain for a later run.
        log.exception(LogLevel::Warning, QStringLiteral("Could not recover the board deletion staging folders"), e);
    }
}

}  // namespace qimu
