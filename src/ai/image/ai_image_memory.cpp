/*
 * Keeps the history of AI picture conversations in one SQLite database, with the pictures beside
 * it under attachments/<conversation id>/<group>. Opening probes the database for damage, then
 * either creates tables and default rows or, in read-only mode, just connects if a file exists;
 * reads made without a connection mostly come back empty. Every write passes through
 * write_transaction, which checks the mode before and after the work. Pictures are copied or
 * encoded on disk before the rows that name them are committed, and a failed turn or delete
 * removes the files it made. After a stored turn, the summary and keyword preferences are
 * refreshed in transactions of their own.
 */
#include "ai/image/ai_image_memory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <QUuid>

#include <sqlite3.h>

#include "core/atomic_file.h"
#include "core/image_codec.h"
#include "core/logging.h"
#include "core/owned_paths.h"
#include "core/sqlite.h"

namespace qimu {

namespace {

// Folder names below attachments/<conversation id>/. The full paths built from them are stored in
// the rows, so a changed name affects new files while old rows keep pointing at the old folders.
const QString kDraftReferences = QStringLiteral("draft-references");
const QString kBaseImages = QStringLiteral("base-images");
const QString kResults = QStringLiteral("results");
// How long SQLite retries a locked database before a call fails; the probe and both kinds of open
// use the same wait.
constexpr int kBusyTimeoutMs = 5000;
// The one connection lives as long as the page: a page cache that holds a long conversation's
// rows (about 4 MiB per 1,000 turns) spares re-reading them from the file on every switch.
constexpr int kPageCacheKiB = 16 * 1024;
// Counted in UTF-16 units, since QString::left does the cutting.
constexpr int kSummaryCut = 420;
// The number of latest user texts read for the summary; the keyword count works on the same texts,
// while the summary sentence itself quotes only the last four.
constexpr int kKeywordTexts = 12;
constexpr int kKeywordLimit = 12;

// A function-local static is built on first use, so its construction does not depend on the order
// of other statics. An empty hook tests as false and is skipped.
std::function<bool(int)>& result_fault_hook() {
    static std::function<bool(int)> hook;
    return hook;
}

// QString holds UTF-16 and the SQLite bindings take std::string, so every bound text is turned
// into UTF-8 here.
std::string u8(const QString& text) { return text.toStdString(); }

QString compact(const Json& value) { return QString::fromUtf8(to_json_text(value, JsonWriteStyle::compact())); }

// The fallback also states the expected type: empty text, malformed JSON and valid JSON of another
// type all give it back. For example, "[]" read with an object as fallback yields {}. Readers can
// therefore use the result as that type without testing it again.
Json decode(const QString& text, Json fallback) {
    if (text.isEmpty()) return fallback;
    try {
        Json value = parse_json(text.toUtf8());
        if (value.type() != fallback.type()) return fallback;
        return value;
    } catch (const JsonError&) {
        return fallback;
    }
}

// Anything but a JSON array yields an empty list, and entries that are not strings are dropped, so
// one bad entry does not cost the others.
QStringList decode_paths(const QString& text) {
    QStringList paths;
    for (const Json& item : decode(text, Json::array())) {
        if (item.is_string()) paths << from_std(item.get<std::string>());
    }
    return paths;
}

Json paths_json(const QStringList& paths) {
    Json array = Json::array();
    for (const QString& path : paths) array.push_back(to_std(path));
    return array;
}

// A column whose value often repeats the row before (the conversation id on every message, a
// turn's task id and time on each of its results) hands back the string already made.
class RepeatedText {
public:
    // Compares raw bytes with the previous row and converts from UTF-8 only when they differ.
    // Equal rows then share one implicitly shared QString. A NULL gives an empty string and leaves
    // the remembered value in place for the next row.
    QString operator()(const SQLite::Column& column) {
        if (column.isNull()) return {};
        // The text is fetched before the length: SQLite may convert the value for the first call,
        // and the byte count must describe the converted form.
        const char* text = column.getText();
        const int size = column.getBytes();
        if (size != last_.size() || std::memcmp(text, last_.constData(), size) != 0) {
            last_ = QByteArray(text, size);
            value_ = QString::fromUtf8(last_);
        }
        return value_;
    }

private:
    QByteArray last_;
    QString value_;
};

// Id128 gives 32 hex digits without braces or dashes, so the result can serve as a file name as it
// is.
QString new_uuid_hex() { return QUuid::createUuid().toString(QUuid::Id128); }

// Optional columns store NULL rather than an empty string. Queries that search such a column wrap
// it in COALESCE.
QVariant text_or_null(const QString& text) { return text.isEmpty() ? QVariant() : QVariant(text); }

// Run on each writable open. IF NOT EXISTS leaves existing tables untouched, so an edited column
// list here does not reach a database that already has the table. The cascades take effect only on
// a connection with foreign keys switched on. generation_task_id in ai_messages has no foreign
// key, because the task row itself refers to the user message and is inserted after it.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS ai_conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, "
    "draft_text TEXT NOT NULL DEFAULT '', settings_json TEXT NOT NULL DEFAULT '{}', "
    "draft_references_json TEXT NOT NULL DEFAULT '[]', selected_base_image TEXT, summary TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ai_messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES "
    "ai_conversations(id) ON DELETE CASCADE, role TEXT NOT NULL CHECK(role IN ('user','assistant')), "
    "text TEXT NOT NULL DEFAULT '', selected_base_image TEXT, parameter_snapshot TEXT NOT NULL DEFAULT '{}', "
    "generation_task_id TEXT, sequence INTEGER NOT NULL, created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS ai_messages_conversation_sequence ON ai_messages(conversation_id, sequence)",
    "CREATE TABLE IF NOT EXISTS ai_message_attachments (id TEXT PRIMARY KEY, message_id TEXT NOT NULL REFERENCES "
    "ai_messages(id) ON DELETE CASCADE, managed_path TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'reference', "
    "created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ai_generation_tasks (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES "
    "ai_conversations(id) ON DELETE CASCADE, user_message_id TEXT NOT NULL REFERENCES ai_messages(id) ON DELETE "
    "CASCADE, prompt TEXT NOT NULL, reference_images_json TEXT NOT NULL DEFAULT '[]', parameters_json TEXT NOT NULL "
    "DEFAULT '{}', selected_base_image TEXT, is_image_edit INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ai_generation_results (id TEXT PRIMARY KEY, task_id TEXT NOT NULL REFERENCES "
    "ai_generation_tasks(id) ON DELETE CASCADE, managed_path TEXT NOT NULL, title TEXT NOT NULL, provider TEXT NOT "
    "NULL DEFAULT 'mock', created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ai_conversation_memory (conversation_id TEXT PRIMARY KEY REFERENCES "
    "ai_conversations(id) ON DELETE CASCADE, summary TEXT NOT NULL DEFAULT '', message_count INTEGER NOT NULL "
    "DEFAULT 0, updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ai_user_preferences (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
};

// read_conversation picks these columns by position, 0 to 8, so both must change together. Callers
// append their own WHERE or ORDER BY.
constexpr const char* kConversationColumns =
    "SELECT id, title, draft_text, settings_json, draft_references_json, selected_base_image, summary, created_at, "
    "updated_at FROM ai_conversations";

// Expects a statement already stepped onto a row. Damaged settings or references fall back to an
// empty object or list, so the conversation still loads.
AIImageConversation read_conversation(SQLite::Statement& q) {
    AIImageConversation c;
    c.id = column_text(q.getColumn(0));
    c.title = column_text(q.getColumn(1));
    c.draft_text = column_text(q.getColumn(2));
    c.settings = decode(column_text(q.getColumn(3)), Json::object());
    c.draft_references = decode_paths(column_text(q.getColumn(4)));
    c.selected_base_image = column_text(q.getColumn(5));
    c.summary = column_text(q.getColumn(6));
    c.created_at = column_text(q.getColumn(7));
    c.updated_at = column_text(q.getColumn(8));
    return c;
}

// A file whose header or pages SQLite rejects, or whose quick check finds faults.
// The read-only probe never touches a journal beside the file (a damaged file is kept aside with
// it); only a hot journal, which a read-only connection cannot roll back, is left to a writable
// probe, as the store's own open would roll it back anyway.
bool database_damaged(const QString& path, bool writable) {
    const auto probe = [&](bool read_only) {
        auto db = open_sqlite(
            path,
            SqliteOptions{
                .read_only = read_only, .create = false, .busy_timeout_ms = kBusyTimeoutMs, .foreign_keys = false});
        // quick_check answers with the single row "ok" when it finds nothing and with one row per
        // fault otherwise, so the first row decides.
        SQLite::Statement q(*db, "PRAGMA quick_check");
        return !q.executeStep() || column_text(q.getColumn(0)) != QStringLiteral("ok");
    };
    const auto damaged_code = [](const SQLite::Exception& failure) {
        // The low byte of an extended SQLite code is its primary code. For example, 267
        // (SQLITE_CORRUPT_VTAB) & 0xff is 11, SQLITE_CORRUPT.
        const int code = failure.getErrorCode() & 0xff;
        return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    };
    // A file that is not a database at all is judged by its header, before SQLite may clear the
    // journal beside it.
    QFile file(path);
    // An empty file passes on to the probe, because SQLite takes a zero-length file as a new,
    // empty database. A header shorter than the signature counts as damage.
    if (file.open(QIODevice::ReadOnly) && file.size() > 0 && !file.read(16).startsWith("SQLite format 3")) return true;
    file.close();
    try {
        return probe(true);
    } catch (const SQLite::Exception& failure) {
        if (damaged_code(failure)) return true;
        // The hot-journal case arrives as SQLITE_READONLY_ROLLBACK, 776, whose low byte is 8,
        // SQLITE_READONLY. It goes on to the writable probe only if the store may write; otherwise
        // the caller gets the exception.
        if (!writable || (failure.getErrorCode() & 0xff) != SQLITE_READONLY) throw;
    }
    try {
        return probe(false);
    } catch (const SQLite::Exception& failure) {
        if (damaged_code(failure)) return true;
        throw;
    }
}

// Copies `source` under a new random name into `folder`, written and synced through the atomic
// writer, with the source's time stamps. Gives the new path; a failed copy leaves nothing.
QString copy_file_into(const QString& folder, const QString& source, const QFileInfo& info) {
    if (!QDir().mkpath(folder)) {
        throw AIImageMemoryIoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    }
    // Only the last suffix is kept, in lower case: "photo.JPG" gives "<hex>.jpg", "a.tar.gz" gives
    // "<hex>.gz", and a name without a suffix gets ".png". The name says nothing about the
    // content, which is copied byte for byte.
    const QString last_suffix = info.suffix().toLower();
    const QString suffix = last_suffix.isEmpty() ? QStringLiteral(".png") : QLatin1Char('.') + last_suffix;
    const QString target = QDir(folder).filePath(new_uuid_hex() + suffix);
    try {
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly)) {
            throw AIImageMemoryIoError(QStringLiteral("无法读取图片：%1").arg(QDir::toNativeSeparators(source)));
        }
        write_file_atomic(target, in.readAll());
        QFile out(target);
        // Append opens the finished file for writing without truncating it, since setFileTime
        // needs an open file. The stamps are best effort: if they cannot be set, the copy still
        // counts.
        if (out.open(QIODevice::Append)) {
            out.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
            out.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
        }
    } catch (...) {
        // Also reached when the source could not be opened and no target exists yet; the removal
        // then simply returns false.
        QFile::remove(target);
        throw;
    }
    return target;
}

}  // namespace

// open_writable stores this only where the row is missing, so a changed default reaches new stores
// and not existing ones. update_design_keywords later replaces the keyword list and keeps the
// other entries.
Json default_user_preferences() {
    Json prefs = Json::object();
    prefs["favorite_model"] = "Nano Banana Pro";
    prefs["favorite_aspect_ratio"] = "1:1";
    prefs["favorite_style"] = to_std(QStringLiteral("产品效果图"));
    prefs["preferred_output_type"] = to_std(QStringLiteral("灵感图"));
    prefs["recent_design_keywords"] = Json::array();
    return prefs;
}

namespace ai_image_memory {

// The width is fixed, with the fraction padded to six digits: 42 microseconds past the second
// becomes ".000042". Because of this, comparing two such texts gives time order, which ORDER BY
// updated_at and the result sorting in messages() rely on.
QString utc_now() {
    const auto now = std::chrono::system_clock::now();
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const QDateTime at = QDateTime::fromSecsSinceEpoch(micros / 1000000, Qt::UTC);
    return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('.') +
           QStringLiteral("%1").arg(micros % 1000000, 6, 10, QLatin1Char('0')) + QStringLiteral("+00:00");
}

// The hook is shared by all stores in the process. It receives the index of a result picture, and
// returning true makes the saving of that picture fail; an empty function switches it off.
void set_result_write_fault_hook(std::function<bool(int)> hook) { result_fault_hook() = std::move(hook); }

}  // namespace ai_image_memory

using ai_image_memory::utc_now;

// With a root, the store lives there and outlasts the object. Without one it works in a temporary
// folder that close() deletes. The database is opened right here, so construction throws when the
// open fails.
AIImageMemoryStore::AIImageMemoryStore(const std::optional<QString>& root, bool writable) : writable_(writable) {
    if (root) {
        root_ = QFileInfo(*root).absoluteFilePath();
    } else {
        temporary_root_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/qimu-ai-memory-XXXXXX"));
        if (!temporary_root_->isValid()) {
            throw with_detail(
                AIImageMemoryIoError(QStringLiteral("无法创建临时文件夹：%1（请确认它可以写入且磁盘有剩余空间）")
                                         .arg(QDir::toNativeSeparators(QDir::tempPath()))),
                temporary_root_->errorString());
        }
        root_ = temporary_root_->path();
    }
    // Both paths hang off root_, so whoever changes root_ must rebuild them, as open_writable
    // does.
    attachment_root_ = QDir(root_).filePath(QStringLiteral("attachments"));
    database_path_ = QDir(root_).filePath(AI_IMAGE_MEMORY_DATABASE_NAME);
    open_for_mode();
}

// An exception leaving a destructor would end the program, so a failure while closing is
// swallowed.
AIImageMemoryStore::~AIImageMemoryStore() {
    try {
        close();
    } catch (...) {
    }
}

// May be called repeatedly. Afterwards db_ is null: lists come back empty, and write_transaction
// throws for want of a connection.
void AIImageMemoryStore::close() {
    if (closed_) return;
    closed_ = true;
    // The connection goes first, because Windows does not delete a folder that holds an open file.
    db_.reset();
    temporary_root_.reset();  // removes the folder with everything in it
}

void AIImageMemoryStore::open_for_mode() {
    if (writable_) {
        open_writable();
    } else {
        open_read_only();
    }
}

// Also used by set_writable to replace a read-only connection. db_ stays null until the tables are
// committed, so a failure on the way leaves a store without a connection instead of one with half
// a schema.
void AIImageMemoryStore::open_writable() {
    // Dropped before the probe, since Windows refuses to rename a database that is still open.
    db_.reset();
    // Creates the root along with the attachments folder. This has to come before the root is
    // resolved, because canonicalFilePath gives an empty string for a path that does not exist.
    if (!QDir().mkpath(attachment_root_)) {
        throw AIImageMemoryIoError(QStringLiteral("无法创建 AI 生图文件夹：%1").arg(QDir::toNativeSeparators(root_)));
    }
    // Managed paths are compared as text with resolved sources: keep the root in resolved form.
    if (const QString canonical = QFileInfo(root_).canonicalFilePath(); !canonical.isEmpty() && canonical != root_) {
        root_ = canonical;
        attachment_root_ = QDir(root_).filePath(QStringLiteral("attachments"));
        database_path_ = QDir(root_).filePath(AI_IMAGE_MEMORY_DATABASE_NAME);
    }
    // A damaged history is never written over: it is set aside with its journal and the store
    // starts afresh, so that what is left in it can still be rescued by hand.
    if (QFileInfo::exists(database_path_) && database_damaged(database_path_, true)) {
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString aside;
        // The stamp has a resolution of one second, so a second damaged file within the same
        // second gets "-2", then "-3", and the earlier one is not overwritten.
        for (int n = 1;; ++n) {
            const QString suffix = n == 1 ? QString() : QStringLiteral("-%1").arg(n);
            aside = QDir(root_).filePath(QStringLiteral("ai_image_workbench.damaged-%1%2.db").arg(stamp, suffix));
            if (!QFileInfo::exists(aside)) break;
        }
        // If the damaged file cannot be moved, the open fails here, before anything could be
        // written into it.
        if (!QFile::rename(database_path_, aside)) {
            throw AIImageMemoryIoError(
                QStringLiteral("无法移开已损坏的 AI 生图历史数据库：%1").arg(QDir::toNativeSeparators(database_path_)));
        }
        // SQLite finds a journal by the database's name plus these endings. Moving them keeps each
        // with its database; one left behind under the old name would be taken as belonging to the
        // new, empty file.
        for (const QString& side : {QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            if (QFileInfo::exists(database_path_ + side)) QFile::rename(database_path_ + side, aside + side);
        }
        sync_folder(root_);
        damage_notice_ = QStringLiteral("AI 生图历史数据库已损坏，原文件已保留为 %1，已新建空白历史。")
                             .arg(QFileInfo(aside).fileName());
        get_logger(QStringLiteral("qimu.ai_image")).warning(damage_notice_);
    } else {
        // A later good open withdraws the notice of an earlier one.
        damage_notice_.clear();
    }
    auto db = open_sqlite(database_path_, SqliteOptions{.busy_timeout_ms = kBusyTimeoutMs});
    {
        // One transaction for all tables, so an interrupted first start leaves either the whole
        // schema or none of it.
        ImmediateTransaction tx(*db);
        for (const char* statement : kSchema) db->exec(statement);
        tx.commit();
    }
    // A negative cache_size is an amount in KiB, a positive one a number of pages: -16384 means 16
    // MiB whatever the page size. The setting belongs to the connection, so each open repeats it.
    db->exec("PRAGMA cache_size = -" + std::to_string(kPageCacheKiB));
    // Has to be set before the seeding below, because write_transaction refuses to run while db_
    // is null.
    db_ = std::move(db);
    const QString now = utc_now();
    write_transaction([&] {
        // OR IGNORE keeps rows that already exist, so reopening does not reset the user's
        // preferences or prompts.
        SQLite::Statement seed(
            *db_, "INSERT OR IGNORE INTO ai_user_preferences (key, value_json, updated_at) VALUES (?, ?, ?)");
        const std::pair<const char*, Json> seeds[] = {{"long_term_preferences", default_user_preferences()},
                                                      {"recent_prompts", Json::array()}};
        for (const auto& [key, value] : seeds) {
            seed.bind(1, key);
            seed.bind(2, u8(compact(value)));
            seed.bind(3, u8(now));
            seed.exec();
            // A stepped statement must be reset before new values can be bound for the next row.
            seed.reset();
        }
    });
}

// A missing database is not an error in this mode: the store stays without a connection and
// appears empty. Nothing is created, neither folders nor tables nor default rows.
void AIImageMemoryStore::open_read_only() {
    db_.reset();
    damage_notice_.clear();
    if (!QFileInfo::exists(database_path_)) return;
    // Passing false keeps the probe strictly read-only. A damaged file stays where it is and only
    // the notice tells of it; setting it aside is left to the writable open.
    if (database_damaged(database_path_, false)) {
        damage_notice_ = QStringLiteral("AI 生图历史数据库已损坏，当前无法读取。");
        get_logger(QStringLiteral("qimu.ai_image")).warning(damage_notice_);
        return;
    }
    db_ = open_sqlite(database_path_, SqliteOptions{.read_only = true, .busy_timeout_ms = kBusyTimeoutMs});
    db_->exec("PRAGMA cache_size = -" + std::to_string(kPageCacheKiB));
}

// Changes mode on a live store. A connection already opened for writing is kept and merely told to
// refuse writes, so switching back needs no new damage check or schema run. A read-only connection
// cannot be upgraded in place and is replaced.
void AIImageMemoryStore::set_writable(bool flag) {
    if (closed_) {
        // A closed store is not reopened; only the flag is recorded.
        writable_ = flag;
        return;
    }
    if (flag) {
        // sqlite3_db_readonly gives 1 for a database opened read-only and 0 for one opened
        // read/write. query_only does not alter this answer, so a connection paused by the branch
        // below still counts as writable here.
        const bool reopen = !db_ || sqlite3_db_readonly(db_->getHandle(), "main") == 1;
        // Raised before open_writable, whose seeding goes through check_writable and would
        // otherwise throw.
        writable_ = true;
        if (reopen) {
            open_writable();
        } else {
            db_->exec("PRAGMA query_only = OFF");
        }
    } else {
        writable_ = false;
        if (db_ && sqlite3_db_readonly(db_->getHandle(), "main") == 0) db_->exec("PRAGMA query_only = ON");
    }
}

void AIImageMemoryStore::check_writable() const {
    if (!writable_) throw AIImageMemoryReadOnlyError(AI_IMAGE_MEMORY_READ_ONLY_MESSAGE);
}

// The single path to the database for writes after the schema. An exception from the body, the
// mode check or the guard skips the commit, so none of the body's rows are kept. The body must not
// call another method that writes, because SQLite does not nest such transactions.
void AIImageMemoryStore::write_transaction(const std::function<void()>& body, const LiveGuard& guard) {
    check_writable();
    // Writable in name but without a connection, as after close() or after a failed reopen in
    // set_writable.
    if (!db_) throw AIImageMemoryReadOnlyError(AI_IMAGE_MEMORY_NOT_WRITABLE_MESSAGE);
    ImmediateTransaction tx(*db_);
    body();
    // The mode is checked again because it may have changed while the body ran; this is the last
    // point at which the rows can still be dropped.
    check_writable();
    if (guard) guard();
    tx.commit();
}

// Expects a path that is already resolved, since it compares text. The added slash keeps a sibling
// such as "attachments-old/x.png" from passing as inside. A missing attachments folder gives
// false.
bool AIImageMemoryStore::inside_attachment_root(const QString& absolute) const {
    const QString root = QFileInfo(attachment_root_).canonicalFilePath();
    if (root.isEmpty()) return false;
    return absolute.startsWith(root + QLatin1Char('/'));
}

// Brings a picture under the store's control. Nothing is returned for an empty path or one that is
// not an existing file. The flag in the result tells whether a new file was made: callers that
// undo their work may delete only those, as any other path was there before.
std::optional<AIImageMemoryStore::Copy> AIImageMemoryStore::managed_copy(const QString& conversation_id,
                                                                         const QString& group, const QString& source) {
    check_writable();
    const QFileInfo info(source);
    if (source.isEmpty() || !info.isFile()) return std::nullopt;
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty()) return std::nullopt;
    // A file already under attachments is used in place, even from another conversation's folder.
    // That sharing is why delete_conversation has to call adopt_foreign_files first.
    if (inside_attachment_root(resolved)) return Copy{resolved, false};

    const QString target =
        copy_file_into(QDir(attachment_root_).filePath(conversation_id + QLatin1Char('/') + group), resolved, info);
    try {
        // A large copy takes time, so the mode is checked once more and the fresh file is removed
        // if writing has been switched off meanwhile.
        check_writable();
    } catch (...) {
        QFile::remove(target);
        throw;
    }
    return Copy{target, true};
}

AIImageConversation AIImageMemoryStore::create_conversation(const Json& settings, const QString& title) {
    check_writable();
    AIImageConversation c;
    c.id = new_ai_image_id();
    c.title = title;
    // Settings are read back with an object as fallback, so anything else is stored as {} from the
    // start.
    c.settings = settings.is_object() ? settings : Json::object();
    c.created_at = c.updated_at = utc_now();
    write_transaction([&] {
        SQLite::Statement q(
            *db_,
            "INSERT INTO ai_conversations (id, title, draft_text, settings_json, draft_references_json, "
            "selected_base_image, summary, created_at, updated_at) VALUES (?, ?, '', ?, '[]', NULL, '', "
            "?, ?)");
        q.bind(1, u8(c.id));
        q.bind(2, u8(c.title));
        q.bind(3, u8(compact(c.settings)));
        q.bind(4, u8(c.created_at));
        q.bind(5, u8(c.updated_at));
        q.exec();
    });
    // The returned value is built from the same fields that were inserted and is not read back.
    return c;
}

QList<AIImageConversation> AIImageMemoryStore::list_conversations() const {
    QList<AIImageConversation> list;
    if (!db_) return list;
    // Times are stored as fixed-width text, so the text order puts the latest change first; the
    // creation time settles ties.
    SQLite::Statement q(*db_, std::string(kConversationColumns) + " ORDER BY updated_at DESC, created_at DESC");
    while (q.executeStep()) list << read_conversation(q);
    return list;
}

// Throws the same error for an unknown id and for a store without a connection, so a returned
// conversation is one that was read from a row. commit_generation_turn calls it just for this
// check.
AIImageConversation AIImageMemoryStore::get_conversation(const QString& conversation_id) const {
    if (db_) {
        SQLite::Statement q(*db_, std::string(kConversationColumns) + " WHERE id = ?");
        q.bind(1, u8(conversation_id));
        if (q.executeStep()) return read_conversation(q);
    }
    throw AIImageMemoryNotFoundError(QStringLiteral("找不到 AI 生图会话：%1").arg(conversation_id));
}

// A blank title becomes the default one. An unknown id changes no row and raises no error. The new
// updated_at moves the conversation to the front of list_conversations.
void AIImageMemoryStore::rename_conversation(const QString& conversation_id, const QString& title) {
    check_writable();
    QString clean = title.trimmed();
    if (clean.isEmpty()) clean = AI_IMAGE_MEMORY_DEFAULT_TITLE;
    write_transaction([&] {
        SQLite::Statement q(*db_, "UPDATE ai_conversations SET title = ?, updated_at = ? WHERE id = ?");
        q.bind(1, u8(clean));
        q.bind(2, u8(utc_now()));
        q.bind(3, u8(conversation_id));
        q.exec();
    });
}

// Gives the managed paths in the order of the input and silently drops those whose file is
// missing. An outside file gets a new random name on each call, so callers should carry on with
// the returned paths; passing the original again makes another copy.
QStringList AIImageMemoryStore::persist_draft_references(const QString& conversation_id, const QStringList& paths) {
    check_writable();
    QStringList managed;
    for (const QString& path : paths) {
        const auto copy = managed_copy(conversation_id, kDraftReferences, path);
        if (copy && !managed.contains(copy->path)) managed << copy->path;
    }
    return managed;
}

QStringList AIImageMemoryStore::save_conversation_state(const QString& conversation_id, const QString& draft_text,
                                                        const Json& settings, const QStringList& reference_paths,
                                                        const QString& selected_base_image) {
    check_writable();
    // The files are copied before the transaction starts, so the row names pictures that already
    // exist and the database is not locked during the copying.
    const QStringList managed = persist_draft_references(conversation_id, reference_paths);
    write_transaction([&] {
        SQLite::Statement q(*db_,
                            "UPDATE ai_conversations SET draft_text = ?, settings_json = ?, draft_references_json = ?, "
                            "selected_base_image = ?, updated_at = ? WHERE id = ?");
        q.bind(1, u8(draft_text));
        q.bind(2, u8(compact(settings.is_object() ? settings : Json::object())));
        q.bind(3, u8(compact(paths_json(managed))));
        // The base image is stored as the path given, without a copy. commit_generation_turn makes
        // the managed copy when the draft is sent.
        bind_value(q, 4, text_or_null(selected_base_image));
        q.bind(5, u8(utc_now()));
        q.bind(6, u8(conversation_id));
        q.exec();
    });
    return managed;
}

// Needs an open connection. An aggregate without GROUP BY yields exactly one row, so the step
// needs no test; a conversation without messages gives 0 and its first turn is numbered 1 and 2.
qint64 AIImageMemoryStore::max_sequence(const QString& conversation_id) const {
    SQLite::Statement q(*db_, "SELECT COALESCE(MAX(sequence), 0) FROM ai_messages WHERE conversation_id = ?");
    q.bind(1, u8(conversation_id));
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// Stores one finished turn: the user message, its references, the task, the results and the
// assistant message. It works in two stages, first all files and then all rows in one transaction.
// If either stage throws, the handler at the end deletes the files and folders made here and
// passes the error on, so no partial turn remains.
std::pair<AIImageMessage, AIImageMessage> AIImageMemoryStore::commit_generation_turn(
    const QString& conversation_id, const AIImageGenerationTask& task, const QStringList& reference_paths,
    const QString& selected_base_image, const QList<QImage>& result_images, const QStringList& result_titles,
    const QString& provider, const QString& created_at, const LiveGuard& live_guard) {
    // The trimmed id is the primary key of the task row. Storing the same task twice therefore
    // fails at that insert, and the second attempt is undone as a whole.
    const QString task_id = task.id.trimmed();
    if (task_id.isEmpty()) throw AIImageMemoryArgumentError(QStringLiteral("task.id is required"));
    if (result_images.size() != result_titles.size()) {
        throw AIImageMemoryArgumentError(QStringLiteral("result_images and result_titles must have the same length"));
    }
    // A turn carries two times: the user message, references and task take the task's own time if
    // it has one, while the assistant message and results take the time of completion.
    const QString completed_at = created_at.isEmpty() ? utc_now() : created_at;
    const QString task_created_at = !task.created_at.isEmpty() ? task.created_at : completed_at;
    const Json parameters = task.parameters.to_map();
    const QString parameters_text = compact(parameters);

    // Joins the store's mode check with the caller's own check, either of which stops the turn by
    // throwing. It runs around each file step and once more just before the commit.
    const auto guard = [&] {
        check_writable();
        if (live_guard) live_guard();
    };
    // This and the lookup of the conversation come before the try block, as there is nothing to
    // undo yet. The lookup turns an unknown id into a clear error before any file is written.
    guard();
    (void)get_conversation(conversation_id);

    QStringList created_files;
    QStringList created_folders;
    const QString conversation_folder = QDir(attachment_root_).filePath(conversation_id);
    // Must run before the folder is created, since it records only what does not exist yet. The
    // undo then leaves earlier folders alone. A folder may be noted twice if no file was made in
    // between; the undo removes the repeats.
    const auto note_folders = [&](const QString& group) {
        if (!QFileInfo::exists(conversation_folder)) created_folders << conversation_folder;
        const QString folder = QDir(conversation_folder).filePath(group);
        if (!QFileInfo::exists(folder)) created_folders << folder;
        return folder;
    };

    try {
        QStringList references;
        for (const QString& path : reference_paths) {
            guard();
            note_folders(kDraftReferences);
            const auto copy = managed_copy(conversation_id, kDraftReferences, path);
            // A reference whose file has vanished is left out and the turn is stored without it.
            if (!copy) continue;
            // A file used in place may belong to the draft or to an earlier turn, so it is not
            // listed for the undo.
            if (copy->created) created_files << copy->path;
            if (!references.contains(copy->path)) references << copy->path;
        }
        // Stays empty when no base was chosen or its file is gone; the task is then recorded as
        // not being an edit.
        QString base;
        if (!selected_base_image.isEmpty()) {
            guard();
            note_folders(kBaseImages);
            const auto copy = managed_copy(conversation_id, kBaseImages, selected_base_image);
            if (copy) {
                if (copy->created) created_files << copy->path;
                base = copy->path;
            }
        }
        QList<AIImageStoredResult> results;
        if (!result_images.isEmpty()) {
            guard();
            const QString folder = note_folders(kResults);
            // Copies of references create their folder in copy_file_into, but results are written
            // directly and need theirs made here.
            if (!QDir().mkpath(folder)) {
                throw AIImageMemoryIoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
            }
            for (int i = 0; i < result_images.size(); ++i) {
                guard();
                AIImageStoredResult result;
                result.id = new_ai_image_id();
                result.task_id = task_id;
                // The file is named after the row's id, so a result row and its picture can be
                // matched by name.
                result.path = QDir(folder).filePath(result.id + QStringLiteral(".png"));
                result.title = result_titles.at(i);
                result.provider = provider;
                result.created_at = completed_at;
                try {
                    // Thrown inside the inner try, so a forced failure takes the same way out as a
                    // real write error. The index counts from 0: a hook that is true for 1 lets
                    // the first picture be saved and fails the second.
                    if (result_fault_hook() && result_fault_hook()(i)) throw IoError(QStringLiteral("fault"));
                    // Written and synced before the rows name it, so a stored turn never points
                    // at a picture a power cut took away.
                    write_file_atomic(result.path, encode_png(result_images.at(i)));
                } catch (const std::exception&) {
                    // This picture is not yet in created_files, so the outer undo would miss it.
                    QFile::remove(result.path);
                    throw AIImageMemoryIoError(
                        QStringLiteral("无法保存 AI 结果图：%1").arg(QDir::toNativeSeparators(result.path)));
                }
                // Listed before the next guard, so a stop right after this write still deletes the
                // picture.
                created_files << result.path;
                results << result;
                guard();
            }
        }

        // The user message takes the next number and the assistant message the one after: a
        // maximum of 4 gives 5 and 6. Reading by sequence then keeps question and answer together
        // even if their times are equal.
        const qint64 sequence = max_sequence(conversation_id) + 1;
        AIImageMessage user;
        user.id = new_ai_image_id();
        user.conversation_id = conversation_id;
        user.role = QStringLiteral("user");
        user.text = task.prompt;
        user.attachments = references;
        user.selected_base_image = base;
        user.parameters = parameters;
        user.task_id = task_id;
        user.sequence = sequence;
        user.created_at = task_created_at;
        AIImageMessage assistant;
        assistant.id = new_ai_image_id();
        assistant.conversation_id = conversation_id;
        assistant.role = QStringLiteral("assistant");
        assistant.text = QStringLiteral("已生成 %1 张灵感图").arg(results.size());
        assistant.parameters = parameters;
        assistant.task_id = task_id;
        assistant.sequence = sequence + 1;
        assistant.created_at = completed_at;
        assistant.results = results;

        guard();
        // The guard is handed over so that it also runs after the last insert and before the
        // commit, where the caller can still call the turn off.
        write_transaction(
            [&] {
                SQLite::Statement message(*db_,
                                          "INSERT INTO ai_messages (id, conversation_id, role, text, "
                                          "selected_base_image, parameter_snapshot, generation_task_id, sequence, "
                                          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
                // One prepared statement serves both messages. Parameters are bound from the text
                // made once above, so the two messages and the task row hold identical snapshots.
                const auto insert_message = [&](const AIImageMessage& m) {
                    message.bind(1, u8(m.id));
                    message.bind(2, u8(conversation_id));
                    message.bind(3, u8(m.role));
                    message.bind(4, u8(m.text));
                    bind_value(message, 5, text_or_null(m.selected_base_image));
                    message.bind(6, u8(parameters_text));
                    message.bind(7, u8(task_id));
                    message.bind(8, static_cast<int64_t>(m.sequence));
                    message.bind(9, u8(m.created_at));
                    message.exec();
                    message.reset();
                };
                // Comes first because the attachments and the task row refer to this message by
                // foreign key.
                insert_message(user);
                SQLite::Statement attachment(*db_,
                                             "INSERT INTO ai_message_attachments (id, message_id, managed_path, kind, "
                                             "created_at) VALUES (?, ?, ?, 'reference', ?)");
                for (const QString& path : references) {
                    attachment.bind(1, u8(new_ai_image_id()));
                    attachment.bind(2, u8(user.id));
                    attachment.bind(3, u8(path));
                    // All references of a turn share this time, so their order when read back
                    // comes from the order of insertion.
                    attachment.bind(4, u8(task_created_at));
                    attachment.exec();
                    attachment.reset();
                }
                SQLite::Statement task_row(*db_,
                                           "INSERT INTO ai_generation_tasks (id, conversation_id, user_message_id, "
                                           "prompt, reference_images_json, parameters_json, selected_base_image, "
                                           "is_image_edit, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
                task_row.bind(1, u8(task_id));
                task_row.bind(2, u8(conversation_id));
                task_row.bind(3, u8(user.id));
                task_row.bind(4, u8(task.prompt));
                task_row.bind(5, u8(compact(paths_json(references))));
                task_row.bind(6, u8(parameters_text));
                bind_value(task_row, 7, text_or_null(base));
                // Whether the task counts as an edit is derived from the stored base copy, not
                // from the caller's request.
                task_row.bind(8, base.isEmpty() ? 0 : 1);
                task_row.bind(9, u8(task_created_at));
                task_row.exec();
                insert_message(assistant);
                // Results refer to the task by foreign key, so its row has to be in place by now.
                SQLite::Statement result_row(*db_,
                                             "INSERT INTO ai_generation_results (id, task_id, managed_path, title, "
                                             "provider, created_at) VALUES (?, ?, ?, ?, ?, ?)");
                for (const AIImageStoredResult& r : results) {
                    result_row.bind(1, u8(r.id));
                    result_row.bind(2, u8(task_id));
                    result_row.bind(3, u8(r.path));
                    result_row.bind(4, u8(r.title));
                    result_row.bind(5, u8(r.provider));
                    result_row.bind(6, u8(r.created_at));
                    result_row.exec();
                    result_row.reset();
                }
                // Emptying the draft in the same transaction means that a turn is either stored
                // with the draft gone or not stored with the draft intact. Draft files used by the
                // turn remain on disk, since its attachments now name them.
                SQLite::Statement clear(*db_,
                                        "UPDATE ai_conversations SET draft_text = '', draft_references_json = '[]', "
                                        "selected_base_image = NULL, updated_at = ? WHERE id = ?");
                clear.bind(1, u8(completed_at));
                clear.bind(2, u8(conversation_id));
                clear.exec();
            },
            guard);

        // After the commit the turn is stored whatever the summary does: its failure is logged,
        // never reported as a lost turn.
        try {
            // Writing may be switched off just after the commit. That case is let go without a log
            // entry, and the summary is left as it was.
            update_summary_if_needed(conversation_id);
        } catch (const AIImageMemoryReadOnlyError&) {
        } catch (const std::exception& failure) {
            get_logger(QStringLiteral("qimu.ai_image"))
                .exception(LogLevel::Warning, QStringLiteral("AI 生图会话摘要更新失败"), failure);
        } catch (...) {
            get_logger(QStringLiteral("qimu.ai_image"))
                .exception(LogLevel::Warning, QStringLiteral("AI 生图会话摘要更新失败"), std::current_exception());
        }
        return {user, assistant};
    } catch (...) {
        for (auto it = created_files.crbegin(); it != created_files.crend(); ++it) QFile::remove(*it);
        // Deeper folders come first, since rmdir removes only empty ones: attachments/c1/results
        // has one slash more than attachments/c1 and must go before it. A folder that has
        // meanwhile gained other files stays.
        std::sort(created_folders.begin(), created_folders.end(), [](const QString& a, const QString& b) {
            return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
        });
        created_folders.removeDuplicates();
        for (const QString& folder : created_folders) QDir().rmdir(folder);
        throw;
    }
}

QList<AIImageMessage> AIImageMemoryStore::messages(const QString& conversation_id) const {
    QList<AIImageMessage> list;
    if (!db_) return list;
    // A long conversation is read on every switch and after every turn: three queries for the
    // whole conversation, each walking its table once, and each distinct parameter snapshot
    // parsed once (a conversation rarely changes its parameters between turns).
    const std::string id = u8(conversation_id);
    // Maps a message id to its index in the list, so the attachment rows can be placed without
    // searching.
    QHash<QString, qsizetype> row_of_message;
    {
        QHash<QByteArray, Json> parsed;
        // Each instance remembers one previous value, so every column needs its own; one shared
        // between columns would miss on nearly every row.
        RepeatedText conversation, role;
        SQLite::Statement q(*db_,
                            "SELECT id, conversation_id, role, text, selected_base_image, parameter_snapshot, "
                            "generation_task_id, sequence, created_at FROM ai_messages WHERE conversation_id = ? "
                            "ORDER BY sequence");
        q.bind(1, id);
        while (q.executeStep()) {
            AIImageMessage m;
            m.id = column_text(q.getColumn(0));
            m.conversation_id = conversation(q.getColumn(1));
            m.role = role(q.getColumn(2));
            m.text = column_text(q.getColumn(3));
            m.selected_base_image = column_text(q.getColumn(4));
            const SQLite::Column snapshot = q.getColumn(5);
            // Wraps SQLite's own buffer without copying, just for the lookup. The buffer is valid
            // only until the statement moves on.
            const QByteArray raw = QByteArray::fromRawData(snapshot.getText(), snapshot.getBytes());
            auto known = parsed.constFind(raw);
            if (known == parsed.constEnd()) {
                // The key kept in the hash is a real copy, because the raw bytes are gone after
                // the next step. Text that does not parse is remembered as {} and not tried again.
                known = parsed.insert(QByteArray(raw.constData(), raw.size()),
                                      decode(QString::fromUtf8(raw), Json::object()));
            }
            m.parameters = *known;
            m.task_id = column_text(q.getColumn(6));
            m.sequence = q.getColumn(7).getInt64();
            m.created_at = column_text(q.getColumn(8));
            // The size before the append is the index this message will get, and the id is taken
            // before the message is moved away.
            row_of_message.insert(m.id, list.size());
            list << std::move(m);
        }
    }
    if (list.isEmpty()) return list;
    {
        // Attachments of one turn share a time, so rowid keeps them in the order in which they
        // were added.
        SQLite::Statement q(*db_,
                            "SELECT message_id, managed_path FROM ai_message_attachments WHERE message_id IN "
                            "(SELECT id FROM ai_messages WHERE conversation_id = ?) ORDER BY created_at, rowid");
        q.bind(1, id);
        while (q.executeStep()) {
            const qsizetype row = row_of_message.value(column_text(q.getColumn(0)), -1);
            if (row >= 0) list[row].attachments << column_text(q.getColumn(1));
        }
    }
    // Generation order: the rows of one turn share one time, so insertion decides. The table is
    // walked in insertion order and each turn's rows are put in time order on their own, which
    // is the same order as sorting the whole set by time and insertion.
    QHash<QString, QList<AIImageStoredResult>> results;
    {
        SQLite::Statement q(*db_,
                            "SELECT id, task_id, managed_path, title, provider, created_at FROM ai_generation_results "
                            "WHERE task_id IN (SELECT id FROM ai_generation_tasks WHERE conversation_id = ?) "
                            "ORDER BY rowid");
        q.bind(1, id);
        RepeatedText task, provider, time;
        while (q.executeStep()) {
            AIImageStoredResult r;
            r.id = column_text(q.getColumn(0));
            r.task_id = task(q.getColumn(1));
            r.path = column_text(q.getColumn(2));
            r.title = column_text(q.getColumn(3));
            r.provider = provider(q.getColumn(4));
            r.created_at = time(q.getColumn(5));
            results[r.task_id] << std::move(r);
        }
    }
    // Compares the stored texts, which gives time order for times in the fixed-width form of
    // utc_now.
    const auto by_time = [](const AIImageStoredResult& a, const AIImageStoredResult& b) {
        return a.created_at < b.created_at;
    };
    for (QList<AIImageStoredResult>& turn : results) {
        // The check avoids a sort in the usual case, where all results of a turn have the same
        // time. The sort is stable, so equal times keep the insertion order delivered by the
        // query.
        if (!std::is_sorted(turn.cbegin(), turn.cend(), by_time)) std::stable_sort(turn.begin(), turn.end(), by_time);
    }
    for (AIImageMessage& m : list) {
        // Both messages of a turn carry its task id, so both get the results; the two lists share
        // their data until one is changed.
        if (!m.task_id.isEmpty()) m.results = results.value(m.task_id);
    }
    return list;
}

// Returns the summary in force: the stored one while the conversation is at or below the
// threshold, otherwise a newly written one. The count includes messages of both roles. Without a
// connection it stays 0 and get_conversation throws.
QString AIImageMemoryStore::update_summary_if_needed(const QString& conversation_id) {
    check_writable();
    // The count and the last user texts are all the summary needs: a long conversation is not
    // read whole after every turn.
    QStringList user_texts;
    int count = 0;
    if (db_) {
        SQLite::Statement total(*db_, "SELECT COUNT(*) FROM ai_messages WHERE conversation_id = ?");
        total.bind(1, u8(conversation_id));
        total.executeStep();
        count = total.getColumn(0).getInt();
        if (count > MEMORY_SUMMARY_THRESHOLD) {
            // The descending order with a limit picks the latest texts, and prepending each row
            // turns them back into the order in which they were written.
            SQLite::Statement q(*db_,
                                "SELECT text FROM ai_messages WHERE conversation_id = ? AND role = 'user' "
                                "ORDER BY sequence DESC LIMIT ?");
            q.bind(1, u8(conversation_id));
            q.bind(2, kKeywordTexts);
            while (q.executeStep()) user_texts.prepend(column_text(q.getColumn(0)));
        }
    }
    if (count <= MEMORY_SUMMARY_THRESHOLD) return get_conversation(conversation_id).summary;

    // Takes the last four texts: with 12 the start is 8, with 3 it is held at 0 and all are used.
    const QString recent = user_texts.mid(std::max<qsizetype>(0, user_texts.size() - 4)).join(QStringLiteral("；"));
    // The count is filled in first and the user's text last, so a "%1" typed in a prompt is not
    // taken for a placeholder.
    const QString summary =
        QStringLiteral("本会话共 %1 条消息。最近设计需求：%2").arg(count).arg(recent.left(kSummaryCut));
    const QString now = utc_now();
    // The summary goes to the conversation row, where read_conversation finds it, and to the
    // memory table with the message count it was based on. updated_at of the conversation is left
    // alone, so this does not change its place in the list.
    write_transaction([&] {
        SQLite::Statement update(*db_, "UPDATE ai_conversations SET summary = ? WHERE id = ?");
        update.bind(1, u8(summary));
        update.bind(2, u8(conversation_id));
        update.exec();
        SQLite::Statement memory(*db_,
                                 "INSERT INTO ai_conversation_memory (conversation_id, summary, message_count, "
                                 "updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(conversation_id) DO UPDATE SET summary = "
                                 "excluded.summary, message_count = excluded.message_count, updated_at = "
                                 "excluded.updated_at");
        memory.bind(1, u8(conversation_id));
        memory.bind(2, u8(summary));
        memory.bind(3, count);
        memory.bind(4, u8(now));
        memory.exec();
    });
    // Called once the transaction above has ended, because set_user_preference opens its own.
    update_design_keywords(user_texts);
    return summary;
}

// Ranks words by how often they occur in the given texts and replaces the stored keyword list. The
// preference is common to all conversations, so it reflects the one summarised last.
void AIImageMemoryStore::update_design_keywords(const QStringList& user_texts) {
    static const QRegularExpression separators(QStringLiteral("[\\s,，。；;、]+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    std::map<QString, int> counts;
    for (const QString& text : user_texts.mid(std::max<qsizetype>(0, user_texts.size() - kKeywordTexts))) {
        for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
            // Length is measured in code points, so a character beyond the basic plane counts as
            // one. From "logo，极简 a logo" the pieces give logo 2 and 极简 1, while "a" is too short.
            const qsizetype length = piece.toUcs4().size();
            if (length >= 2 && length <= 12) ++counts[piece];
        }
    }
    std::vector<std::pair<QString, int>> ranked(counts.begin(), counts.end());
    // Code-point order: UTF-16 order differs from it only beyond the basic plane, so compare the
    // UCS-4 forms.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        // The higher count comes first, and words with equal counts follow text order, so the same
        // input gives the same list.
        if (a.second != b.second) return a.second > b.second;
        return a.first.toUcs4() < b.first.toUcs4();
    });
    Json keywords = Json::array();
    for (std::size_t i = 0; i < ranked.size() && i < static_cast<std::size_t>(kKeywordLimit); ++i) {
        keywords.push_back(to_std(ranked[i].first));
    }
    // The whole object is read, changed in one entry and written back, which keeps the other
    // preferences. A missing, malformed or non-object value starts again from an empty object.
    Json prefs = get_user_preference(QStringLiteral("long_term_preferences")).value_or(Json::object());
    if (!prefs.is_object()) prefs = Json::object();
    prefs["recent_design_keywords"] = keywords;
    set_user_preference(QStringLiteral("long_term_preferences"), prefs);
}

// Gives nothing when there is no connection, no such key or no valid JSON. The type of the value
// is not checked, so callers test it themselves.
std::optional<Json> AIImageMemoryStore::get_user_preference(const QString& key) const {
    if (!db_) return std::nullopt;
    SQLite::Statement q(*db_, "SELECT value_json FROM ai_user_preferences WHERE key = ?");
    q.bind(1, u8(key));
    if (!q.executeStep()) return std::nullopt;
    try {
        return parse_json(column_text(q.getColumn(0)).toUtf8());
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// Inserts the key or overwrites its value; nothing of the old value is merged.
void AIImageMemoryStore::set_user_preference(const QString& key, const Json& value) {
    write_transaction([&] {
        SQLite::Statement q(*db_,
                            "INSERT INTO ai_user_preferences (key, value_json, updated_at) VALUES (?, ?, ?) "
                            "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = "
                            "excluded.updated_at");
        q.bind(1, u8(key));
        q.bind(2, u8(compact(value)));
        q.bind(3, u8(utc_now()));
        q.exec();
    });
}

// An entry that is not a string is turned into text and kept, whereas decode_paths would drop it.
QStringList AIImageMemoryStore::recent_prompts() const {
    QStringList prompts;
    const auto value = get_user_preference(QStringLiteral("recent_prompts"));
    if (!value || !value->is_array()) return prompts;
    for (const Json& item : *value)
        prompts << (item.is_string() ? from_std(item.get<std::string>()) : json_loose_text(item));
    return prompts;
}

// Replaces the whole list. paths_json serves here merely as a way to make an array of strings.
void AIImageMemoryStore::save_recent_prompts(const QStringList& prompts) {
    set_user_preference(QStringLiteral("recent_prompts"), paths_json(prompts));
}

// Removes rows first and files last. Pictures that other conversations still use are copied out
// within the transaction, and the folder is touched only after the commit, so a failed transaction
// leaves the folder complete.
void AIImageMemoryStore::delete_conversation(const QString& conversation_id) {
    const QString folder = QDir(attachment_root_).filePath(conversation_id);
    const QFileInfo info(folder);
    // An empty id would make the path the attachments folder itself, so it counts as having no
    // folder. The link test covers a link whose target is gone, for which isDir gives false.
    const bool has_folder = !conversation_id.isEmpty() && (info.isDir() || info.isSymLink());
    if (has_folder) check_writable();
    QStringList created_files;
    try {
        // The re-pointed rows and the deletion are committed together, so no row refers to a copy
        // that the undo below has removed. Messages, tasks and results of the conversation go
        // through the schema's cascades.
        write_transaction([&] {
            if (has_folder) adopt_foreign_files(conversation_id, created_files);
            SQLite::Statement q(*db_, "DELETE FROM ai_conversations WHERE id = ?");
            q.bind(1, u8(conversation_id));
            q.exec();
        });
    } catch (...) {
        for (const QString& path : created_files) QFile::remove(path);
        throw;
    }
    // The folder is named by a stored id: one that leads out of the attachments stays where it
    // is, and a link is removed as a link, never what it points to.
    if (has_folder && may_delete_stored_path(folder, attachment_root_, get_logger(QStringLiteral("qimu.ai_image")))) {
        // The mode may have changed since the commit; the rows are gone by now, but the files are
        // then left in place.
        check_writable();
        if (info.isSymLink() ? !QFile::remove(folder) : !QDir(folder).removeRecursively()) {
            throw AIImageMemoryIoError(
                QStringLiteral("无法删除 AI 生图会话文件夹：%1").arg(QDir::toNativeSeparators(folder)));
        }
        sync_folder(attachment_root_);
    }
}

// Another conversation may record a file of the doomed conversation's folder (a reference or a
// base image taken in place). Such a file is copied into the recording conversation's own
// folder and its rows are pointed at the copy, so that the delete takes nothing it still shows.
// Runs inside the delete's transaction; the copies made are listed for the caller's undo.
void AIImageMemoryStore::adopt_foreign_files(const QString& conversation_id, QStringList& created_files) {
    // The closing slash limits the match to this folder and keeps out another id that merely
    // begins with the same text.
    const QString prefix = QDir(attachment_root_).filePath(conversation_id) + QLatin1Char('/');
    QHash<QString, QString> adopted;  // owner + group + old path -> copy
    // Gives the path a row should hold from now on. It is the old path if the file lies outside
    // the doomed folder or no longer exists, and callers take an unchanged path as a sign to skip
    // the update.
    const auto adopt = [&](const QString& owner, const QString& group, const QString& path) -> QString {
        if (!path.startsWith(prefix)) return path;
        // One file can be named by an owner's draft, message and task. The key makes them share
        // one copy, while use as a reference and use as a base get separate copies in their own
        // folders.
        const QString key = owner + QLatin1Char('\n') + group + QLatin1Char('\n') + path;
        if (const auto found = adopted.constFind(key); found != adopted.constEnd()) return *found;
        const QFileInfo info(path);
        if (!info.isFile()) return path;
        const QString copy =
            copy_file_into(QDir(attachment_root_).filePath(owner + QLatin1Char('/') + group), path, info);
        // Recorded at once, before any row is updated, so a later failure in the transaction still
        // removes it.
        created_files << copy;
        adopted.insert(key, copy);
        return copy;
    };
    // Raises the flag when at least one path moved and does not lower it. Entries that are not
    // strings are lost in the rewritten text, which callers store only if something changed.
    const auto adopt_list = [&](const QString& owner, const QString& group, const QString& json, bool& changed) {
        QStringList paths = decode_paths(json);
        for (QString& path : paths) {
            const QString moved = adopt(owner, group, path);
            changed = changed || moved != path;
            path = moved;
        }
        return compact(paths_json(paths));
    };
    const std::string id = u8(conversation_id);

    {
        // instr is a coarse filter that finds the id anywhere in the text; the prefix test in
        // adopt decides. ?1 is used several times but bound once. COALESCE turns a missing base
        // into an empty string before the search.
        SQLite::Statement q(*db_,
                            "SELECT id, draft_references_json, COALESCE(selected_base_image, '') FROM ai_conversations "
                            "WHERE id <> ?1 AND (instr(draft_references_json, ?1) > 0 OR "
                            "instr(COALESCE(selected_base_image, ''), ?1) > 0)");
        q.bind(1, id);
        // Rows change while the query still walks the same table. The update alters neither the id
        // nor an indexed column, so it does not disturb the walk. updated_at is not set either, so
        // the owner keeps its place in the list.
        SQLite::Statement update(*db_,
                                 "UPDATE ai_conversations SET draft_references_json = ?, selected_base_image = ? "
                                 "WHERE id = ?");
        while (q.executeStep()) {
            const QString owner = column_text(q.getColumn(0));
            bool changed = false;
            const QString refs = adopt_list(owner, kDraftReferences, column_text(q.getColumn(1)), changed);
            const QString old_base = column_text(q.getColumn(2));
            const QString base = adopt(owner, kBaseImages, old_base);
            if (!changed && base == old_base) continue;
            update.bind(1, u8(refs));
            bind_value(update, 2, text_or_null(base));
            update.bind(3, u8(owner));
            update.exec();
            update.reset();
        }
    }
    {
        // An attachment row knows only its message, so the join supplies the conversation whose
        // folder receives the copy.
        SQLite::Statement q(*db_,
                            "SELECT a.id, m.conversation_id, a.managed_path FROM ai_message_attachments a JOIN "
                            "ai_messages m ON m.id = a.message_id WHERE m.conversation_id <> ?1 AND "
                            "instr(a.managed_path, ?1) > 0");
        q.bind(1, id);
        SQLite::Statement update(*db_, "UPDATE ai_message_attachments SET managed_path = ? WHERE id = ?");
        while (q.executeStep()) {
            const QString old_path = column_text(q.getColumn(2));
            // Uses the same group as commit_generation_turn, so the task row that lists the same
            // reference finds this copy through the shared key.
            const QString path = adopt(column_text(q.getColumn(1)), kDraftReferences, old_path);
            if (path == old_path) continue;
            update.bind(1, u8(path));
            update.bind(2, q.getColumn(0).getString());
            update.exec();
            update.reset();
        }
    }
    {
        // The base image of a message goes into the base group, and a copy already made for the
        // owner's draft is used again.
        SQLite::Statement q(*db_,
                            "SELECT id, conversation_id, selected_base_image FROM ai_messages WHERE conversation_id <> "
                            "?1 AND instr(COALESCE(selected_base_image, ''), ?1) > 0");
        q.bind(1, id);
        SQLite::Statement update(*db_, "UPDATE ai_messages SET selected_base_image = ? WHERE id = ?");
        while (q.executeStep()) {
            const QString old_path = column_text(q.getColumn(2));
            const QString path = adopt(column_text(q.getColumn(1)), kBaseImages, old_path);
            if (path == old_path) continue;
            update.bind(1, u8(path));
            update.bind(2, q.getColumn(0).getString());
            update.exec();
            update.reset();
        }
    }
    {
        // Tasks repeat the references and the base of their user message, so most paths here are
        // found in adopted and both rows end up naming the same copy. Result rows need no such
        // pass, because commit_generation_turn writes each result into its own conversation's
        // folder.
        SQLite::Statement q(*db_,
                            "SELECT id, conversation_id, reference_images_json, COALESCE(selected_base_image, '') FROM "
                            "ai_generation_tasks WHERE conversation_id <> ?1 AND (instr(reference_images_json, ?1) > 0 "
                            "OR instr(COALESCE(selected_base_image, ''), ?1) > 0)");
        q.bind(1, id);
        SQLite::Statement update(*db_,
                                 "UPDATE ai_generation_tasks SET reference_images_json = ?, selected_base_image = ? "
                                 "WHERE id = ?");
        while (q.executeStep()) {
            const QString owner = column_text(q.getColumn(1));
            bool changed = false;
            const QString refs = adopt_list(owner, kDraftReferences, column_text(q.getColumn(2)), changed);
            const QString old_base = column_text(q.getColumn(3));
            const QString base = adopt(owner, kBaseImages, old_base);
            if (!changed && base == old_base) continue;
            update.bind(1, u8(refs));
            bind_value(update, 2, text_or_null(base));
            update.bind(3, q.getColumn(0).getString());
            update.exec();
            update.reset();
        }
    }
}

}  // namespace qimu
