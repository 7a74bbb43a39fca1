#include "core/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <SQLiteCpp/Backup.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include "core/disk_space.h"
#include "core/held_files.h"

namespace qimu {

namespace {

bool may_write(const QString& path) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK, AT_EACCESS) == 0;
}

// Device, inode, size and modification time: a file that changed no longer matches.
QByteArray file_stamp(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return QByteArrayLiteral("-");
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) + ':' +
           QByteArray::number(qint64(st.st_size)) + ':' + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(qint64(st.st_mtim.tv_nsec));
}

// A journal that starts with its magic number still holds a transaction to roll back; one whose
// header was zeroed (journal_mode=PERSIST) belongs to a committed transaction.
bool journal_header_live(const QString& journal) {
    static const QByteArray magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    QFile file(journal);
    return file.open(QIODevice::ReadOnly) && file.read(magic.size()) == magic;
}

// A rolled-back copy of one database, kept for the run while the original and its journal stay
// as they were: a read-only folder does not change, and every connection of the run reads the
// same copy instead of copying the database again.
struct RecoveredCopy {
    QByteArray stamp;
    std::shared_ptr<QTemporaryDir> folder;  // removed with its files when replaced or at exit
    QString path;
    // Held while the copy is in use, so that a later start's sweep removes it only once this run
    // has ended, whatever way it ended.
    std::shared_ptr<FileLock> hold;
};

QString recovered_copy(const QString& absolute) {
    static std::mutex mutex;
    static std::map<QString, RecoveredCopy> copies;
    const QStringList companions = {QStringLiteral("-journal"), QStringLiteral("-wal")};
    const auto stamp = [&] {
        QByteArray text = file_stamp(absolute);
        for (const QString& suffix : companions) text += '|' + file_stamp(absolute + suffix);
        return text;
    };
    const QByteArray before = stamp();
    std::lock_guard lock(mutex);
    if (const auto it = copies.find(absolute); it != copies.end() && it->second.stamp == before) {
        return it->second.path;
    }
    const QString name = QFileInfo(absolute).fileName();
    // The copy and its journal must fit into the temporary folder with room to spare: a full
    // disk there would fail far more than this read.
    qint64 copied = 0, companion_bytes = 0;
    for (const QString& suffix : QStringList{QString()} + companions) {
        const QFileInfo source(absolute + suffix);
        if (!source.isFile()) continue;
        copied += source.size();
        if (!suffix.isEmpty()) companion_bytes += source.size();
    }
    const qint64 needed = copied + recovered_copy_margin(copied, companion_bytes);
    const QString temporary = QDir::tempPath();
    const auto failure = [&](const QString& reason) {
        return RecoveredCopyError(QStringLiteral("无法读取数据库 %1 最后一次完整保存的内容：%2").arg(name, reason),
                                  reason, needed, QDir::toNativeSeparators(temporary));
    };
    if (const std::optional<qint64> available = free_disk_bytes(temporary); available && *available < needed) {
        throw failure(
            QStringLiteral("临时文件夹 %1 空间不足，约需 %2，仅剩 %3")
                .arg(QDir::toNativeSeparators(temporary), megabytes_text(needed), megabytes_text(*available)));
    }
    auto folder =
        std::make_shared<QTemporaryDir>(QDir(temporary).filePath(RECOVERED_COPY_PREFIX + QStringLiteral("XXXXXX")));
    if (!folder->isValid()) throw failure(folder->errorString());
    std::shared_ptr<FileLock> hold;
    try {
        hold = std::make_shared<FileLock>(hold_folder(folder->path()));
    } catch (const IoError& e) {
        throw failure(e.message());
    }
    const QString copy = QDir(folder->path()).filePath(name);
    bool had_wal = false;
    for (const QString& suffix : QStringList{QString()} + companions) {
        QFile source(absolute + suffix);
        if (!suffix.isEmpty() && !source.exists()) continue;
        if (!source.copy(copy + suffix)) throw failure(source.errorString());
        // The copy keeps the original's mode, and the recovery must write it.
        QFile::setPermissions(copy + suffix, QFile::ReadOwner | QFile::WriteOwner);
        had_wal = had_wal || suffix == QLatin1String("-wal");
    }
    if (stamp() != before) throw failure(QStringLiteral("复制期间文件发生了变化"));
    try {
        // The first read of a writable connection rolls a hot journal back, or rebuilds the index
        // of a WAL; leaving WAL mode then moves its committed pages into the file itself.
        SQLite::Database db(copy.toStdString(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
        db.execAndGet("SELECT COUNT(*) FROM sqlite_master");
        if (had_wal) db.exec("PRAGMA journal_mode = DELETE");
    } catch (const SQLite::Exception& e) {
        // The copy was made: what fails now is the database's own.
        throw IoError(QStringLiteral("无法读取数据库 %1 最后一次完整保存的内容：%2").arg(name, QString::fromUtf8(e.what())));
    }
    if (journal_header_live(copy + QStringLiteral("-journal")) || QFileInfo::exists(copy + QStringLiteral("-wal"))) {
        throw IoError(
            QStringLiteral("无法读取数据库 %1 最后一次完整保存的内容：%2").arg(name, QStringLiteral("未能恢复到最后一次提交的状态")));
    }
    copies[absolute] = RecoveredCopy{before, std::move(folder), copy, std::move(hold)};
    return copy;
}

}  // namespace

// Rolling the journal back, or moving the WAL's pages into the file, writes at most the
// companions' size again into the copy; a share of the database, at least a megabyte, leaves
// room for SQLite's own scratch files and whatever else the temporary folder takes meanwhile.
qint64 recovered_copy_margin(qint64 database_bytes, qint64 companion_bytes) {
    return companion_bytes + std::max<qint64>(1024 * 1024, database_bytes / 8);
}

// Besides the hot journal of the header's description, a WAL left without its index (-shm) in a
// folder this process may not write counts too: SQLite cannot open it there at all, and the copy
// is brought to the last commit the same way.
bool sqlite_recovery_pending(const QString& path) {
    const QFileInfo database(QFileInfo(path).absoluteFilePath());
    const QString absolute = database.absoluteFilePath();
    if (!database.isFile()) return false;
    const bool folder_writable = may_write(database.absolutePath());
    if (folder_writable && may_write(absolute)) return false;
    const QFileInfo journal(absolute + QStringLiteral("-journal"));
    if (journal.isFile() && journal.size() > 0 && journal_header_live(journal.absoluteFilePath())) return true;
    // A WAL whose index (-shm) was lost can only be read by a connection that may rebuild the
    // index beside it.
    const QFileInfo wal(absolute + QStringLiteral("-wal"));
    return !folder_writable && wal.isFile() && wal.size() > 0 && !QFileInfo::exists(absolute + QStringLiteral("-shm"));
}

QString sqlite_read_only_uri(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    return QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(absolute, "/")) +
           QStringLiteral("?mode=ro");
}

std::unique_ptr<SQLite::Database> open_sqlite(const QString& path, const SqliteOptions& options) {
    int flags = SQLITE_OPEN_FULLMUTEX;
    QString name = path;
    if (options.read_only) {
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        if (!options.uri && sqlite_recovery_pending(path)) {
            name = sqlite_read_only_uri(recovered_copy(QFileInfo(path).absoluteFilePath())) +
                   QStringLiteral("&immutable=1");
        } else if (!options.uri) {
            name = sqlite_read_only_uri(path);
            // A WAL database is only readable where its -wal and -shm files exist or can be made.
            // In a folder this user cannot write, with no -wal file left behind, nothing can change
            // the database under this connection: it is opened as immutable.
            const QString folder = QFileInfo(path).absolutePath();
            if (!QFileInfo::exists(path + QStringLiteral("-wal")) &&
                ::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK, AT_EACCESS) != 0) {
                name += QStringLiteral("&immutable=1");
            }
        }
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (options.create) flags |= SQLITE_OPEN_CREATE;
        if (options.uri) flags |= SQLITE_OPEN_URI;
    }
    auto db = std::make_unique<SQLite::Database>(name.toStdString(), flags, options.busy_timeout_ms);
    if (options.foreign_keys) db->exec("PRAGMA foreign_keys = ON");
    if (options.read_only) {
        db->exec("PRAGMA query_only = ON");
    } else if (options.wal) {
        db->exec("PRAGMA journal_mode = WAL");
    }
    return db;
}

ImmediateTransaction::ImmediateTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

ImmediateTransaction::~ImmediateTransaction() {
    if (done_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (...) {
        // The transaction may already have been rolled back by SQLite after an error.
    }
}

void ImmediateTransaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

void backup_sqlite(SQLite::Database& source, const QString& destination_path) {
    QDir().mkpath(QFileInfo(destination_path).absolutePath());
    SQLite::Database destination(destination_path.toStdString(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    SQLite::Backup backup(destination, source);
    backup.executeStep(-1);
}

void backup_sqlite(const QString& source_path, const QString& destination_path) {
    auto source = open_sqlite(source_path, SqliteOptions{.read_only = true, .foreign_keys = false});
    backup_sqlite(*source, destination_path);
}

int sqlite_user_version(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

void set_sqlite_user_version(SQLite::Database& db, int version) {
    // Setting the value it already has would still rewrite the header page: every open of a current
    // store would then commit (and sync) a change nobody made.
    if (sqlite_user_version(db) == version) return;
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

bool sqlite_table_exists(SQLite::Database& db, const QString& table) {
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, table.toStdString());
    return q.executeStep();
}

QStringList sqlite_table_columns(SQLite::Database& db, const QString& table) {
    QStringList columns;
    SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
    q.bind(1, table.toStdString());
    while (q.executeStep()) columns << QString::fromStdString(q.getColumn(0).getString());
    return columns;
}

QString escape_like(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_')) out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

void bind_value(SQLite::Statement& statement, int index, const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        statement.bind(index);
        return;
    }
    switch (value.typeId()) {
        case QMetaType::Bool:
            statement.bind(index, value.toBool() ? 1 : 0);
            return;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
            statement.bind(index, static_cast<int64_t>(value.toLongLong()));
            return;
        case QMetaType::ULongLong:
            statement.bind(index, static_cast<int64_t>(value.toULongLong()));
            return;
        case QMetaType::Double:
        case QMetaType::Float:
            statement.bind(index, value.toDouble());
            return;
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            statement.bind(index, bytes.constData(), static_cast<int>(bytes.size()));
            return;
        }
        default:
            statement.bind(index, value.toString().toStdString());
            return;
    }
}

void bind_value(SQLite::Statement& statement, const char* name, const QVariant& value) {
    bind_value(statement, statement.getIndex(name), value);
}

QVariant column_value(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER:
            return QVariant::fromValue<qlonglong>(column.getInt64());
        case SQLITE_FLOAT:
            return column.getDouble();
        case SQLITE_TEXT:
            return QString::fromUtf8(column.getText(), column.getBytes());
        case SQLITE_BLOB:
            return QByteArray(static_cast<const char*>(column.getBlob()), column.getBytes());
        default:
            return QVariant();
    }
}

QString column_text(const SQLite::Column& column) {
    if (column.isNull()) return {};
    return QString::fromUtf8(column.getText(), column.getBytes());
}

QVariantMap row_to_map(SQLite::Statement& statement) {
    QVariantMap row;
    const int n = statement.getColumnCount();
    for (int i = 0; i < n; ++i) {
        row.insert(QString::fromUtf8(statement.getColumnName(i)), column_value(statement.getColumn(i)));
    }
    return row;
}

}  // namespace qimu
