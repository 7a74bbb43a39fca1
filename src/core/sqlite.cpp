#include "core/sqlite.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <SQLiteCpp/Backup.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QUrl>

#include "core/atomic_file.h"
#include "core/disk_space.h"
#include "core/held_files.h"
#include "core/logging.h"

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

const QByteArray JOURNAL_MAGIC("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);

// A journal that starts with its magic number still holds a transaction to roll back; one whose
// header was zeroed (journal_mode=PERSIST) belongs to a committed transaction.
bool journal_header_live(const QString& journal) {
    QFile file(journal);
    return file.open(QIODevice::ReadOnly) && file.read(JOURNAL_MAGIC.size()) == JOURNAL_MAGIC;
}

bool exists_no_follow(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

Logger sqlite_logger() { return get_logger(QStringLiteral("qimu.sqlite")); }

// Test hook: QIMU_TEST_KILL_CREATING_DATABASE=<file name>:<step> ends the process at that step of
// the creation of that database, as a kill would.
void creation_step(const QString& name, const char* step) {
    static const QByteArray wanted = qgetenv("QIMU_TEST_KILL_CREATING_DATABASE");
    if (wanted.isEmpty() || wanted != name.toUtf8() + ':' + step) return;
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

const QString CREATING_SUFFIX = QStringLiteral(".creating");

// What creations of `name` killed on the way left in `folder`: ".<name>.<pid>-<n>.creating" and
// its journal, of processes that are gone.
void remove_killed_creations(const QDir& folder, const QString& name) {
    const QString prefix = QLatin1Char('.') + name + QLatin1Char('.');
    const QStringList found =
        folder.entryList({prefix + QLatin1Char('*') + CREATING_SUFFIX,
                          prefix + QLatin1Char('*') + CREATING_SUFFIX + QStringLiteral("-journal")},
                         QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : found) {
        bool ok = false;
        const qint64 pid = entry.mid(prefix.size()).section(QLatin1Char('-'), 0, 0).toLongLong(&ok);
        if (!ok || pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // its process still runs
        if (QFile::remove(folder.filePath(entry))) {
            sqlite_logger().info(
                QStringLiteral("Removed a database creation left by an ended run: %1").arg(folder.filePath(entry)));
        }
    }
}

[[noreturn]] void creation_failed(const QString& path, const QString& reason) {
    throw SQLite::Exception(QStringLiteral("unable to create database file %1: %2").arg(path, reason).toStdString(),
                            SQLITE_CANTOPEN);
}

// Makes the database `absolute` when nothing is at its place: an empty database (its header page
// written and synced) is made under a temporary name beside it and renamed into place. A database
// that appears there meanwhile is kept and used. Throws SQLite::Exception.
void create_database_file(const QString& absolute) {
    const QFileInfo info(absolute);
    const QDir folder = info.absoluteDir();
    // A missing folder is reported by SQLite's own open, as before.
    if (!folder.exists()) return;
    const QString name = info.fileName();
    remove_killed_creations(folder, name);
    static std::atomic<int> counter{0};
    const QString temporary =
        folder.filePath(QStringLiteral(".%1.%2-%3").arg(name).arg(::getpid()).arg(counter++) + CREATING_SUFFIX);
    const QByteArray temporary_name = QFile::encodeName(temporary);
    auto remove_temporary = qScopeGuard([&] {
        ::unlink(temporary_name.constData());
        ::unlink((temporary_name + "-journal").constData());
    });
    {
        SQLite::Database db(temporary.toStdString(),
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
        creation_step(name, "temporary");
        // Writes the header page and syncs the file at the commit: from now on it is a database.
        db.exec("PRAGMA user_version = 0");
    }
    creation_step(name, "complete");
    const QByteArray target = QFile::encodeName(absolute);
    // Into place in one step, never over a database that another creation put there meanwhile.
    if (::renameat2(AT_FDCWD, temporary_name.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EEXIST) return;  // another creation came first
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EOPNOTSUPP)
            creation_failed(absolute, QString::fromLocal8Bit(std::strerror(error)));
        // A file system without that kind of rename: a plain one, unless a database appeared meanwhile.
        if (exists_no_follow(absolute)) return;
        if (::rename(temporary_name.constData(), target.constData()) != 0)
            creation_failed(absolute, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (!sync_folder(folder.absolutePath())) creation_failed(absolute, QString::fromLocal8Bit(std::strerror(errno)));
    creation_step(name, "placed");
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
        throw IoError(
            QStringLiteral("无法读取数据库 %1 最后一次完整保存的内容：%2").arg(name, QString::fromUtf8(e.what())));
    }
    if (journal_header_live(copy + QStringLiteral("-journal")) || QFileInfo::exists(copy + QStringLiteral("-wal"))) {
        throw IoError(QStringLiteral("无法读取数据库 %1 最后一次完整保存的内容：%2")
                          .arg(name, QStringLiteral("未能恢复到最后一次提交的状态")));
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

bool sqlite_unborn(const QString& path) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return false;
    const QFileInfo wal(path + QStringLiteral("-wal"));
    if (wal.exists() && (!wal.isFile() || wal.size() > 0)) return false;
    const QString journal = path + QStringLiteral("-journal");
    if (::lstat(QFile::encodeName(journal).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size == 0) return true;
    // The header: magic, page count, nonce, then the database's size in pages when the
    // transaction began, big-endian. Nothing committed can be rolled back into a database that
    // had no page.
    QFile file(journal);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray header = file.read(20);
    if (header.size() < 20 || !header.startsWith(JOURNAL_MAGIC)) return false;
    return header.mid(16, 4) == QByteArray(4, '\0');
}

bool discard_unborn_sqlite(const QString& path) {
    const QString journal = path + QStringLiteral("-journal");
    if (!QFile::remove(journal) && exists_no_follow(journal)) return false;
    QFile::remove(path + QStringLiteral("-shm"));
    QFile::remove(path + QStringLiteral("-wal"));
    if (!QFile::remove(path) && exists_no_follow(path)) return false;
    sync_folder(QFileInfo(path).absolutePath());
    sqlite_logger().warning(
        QStringLiteral("Database %1 was left empty by a start stopped before its first commit; it holds nothing "
                       "and is created anew")
            .arg(path));
    return true;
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
        if (options.create && !options.uri && !path.isEmpty() && path != QLatin1String(":memory:")) {
            const QString absolute = QFileInfo(path).absoluteFilePath();
            if (sqlite_unborn(absolute)) discard_unborn_sqlite(absolute);
            if (!exists_no_follow(absolute)) create_database_file(absolute);
        }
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
