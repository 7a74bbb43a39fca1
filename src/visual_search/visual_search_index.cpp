/*
 * Keeps a SQLite table of picture features in step with a list of library records and answers
 * similarity searches from it. A run holds run_lock_, takes the records one by one, compares each
 * file's size and time with its stored row, extracts features where they differ, commits the row
 * and only then updates cache_. Searches fill cache_ if it is not loaded yet, rank its rows and
 * build the full comparison just for the hits they return, while the scan variant reads the table
 * directly. Pause, cancel and the switch to read-only may come from other threads: the run reads
 * their atomics between records, and the writable flag once more before each commit.
 */
#include "visual_search/visual_search_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <unordered_map>

#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>
#include <QThreadPool>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "core/text.h"

namespace qimu {

// Reads a deleted mark that may arrive as a number, a bool or text. An absent, null or blank value
// means not deleted; the texts "0" and " 0 " give false and "2" gives true.
bool deleted_flag(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return false;
    // Numbers, the usual case, answer without going through their text.
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
            return value.toLongLong() != 0;
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return value.toULongLong() != 0;
        case QMetaType::Bool:
            return value.toBool();
        default:
            break;
    }
    const QString text = value.toString().trimmed();
    if (text.isEmpty()) return false;
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    // Text that is no whole number falls back to QVariant's own rule, under which "false" is false
    // and a word such as "yes" is true.
    return ok ? number != 0 : value.toBool();
}

// An empty map counts as no record at all, just like a missing id. In both cases `deleted` keeps
// whatever the caller had in it, so it may be read only after a true result.
bool MapRecordSource::find(qint64 id, bool& deleted) const {
    const auto it = records_.constFind(id);
    if (it == records_.constEnd() || it->isEmpty()) return false;
    deleted = deleted_flag(it->value(QStringLiteral("deleted")));
    return true;
}

// An unknown id gives an empty map and so an empty text, which sorts behind all dates when the
// newest come first.
QString MapRecordSource::created_at(qint64 id) const {
    return records_.value(id).value(QStringLiteral("created_at")).toString();
}

namespace {

const QString READ_ONLY_MESSAGE = QStringLiteral("当前为只读模式，不能修改视觉搜索索引。");
const QString ABSENT_MESSAGE = QStringLiteral("只读模式下不存在视觉搜索索引。");

// idx_visual_run_state holds every column a run reads for its row states, so that a run over a
// large index reads a few megabytes of index instead of every feature row (about 2 KB each).
const char* const SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS visual_features (
    asset_id INTEGER PRIMARY KEY,
    file_sha256 TEXT NOT NULL DEFAULT '',
    perceptual_hash TEXT NOT NULL DEFAULT '',
    crop_hashes_json TEXT NOT NULL DEFAULT '[]',
    width INTEGER NOT NULL DEFAULT 0,
    height INTEGER NOT NULL DEFAULT 0,
    file_size INTEGER NOT NULL DEFAULT 0,
    sharpness REAL NOT NULL DEFAULT 0,
    color_feature BLOB,
    contour_feature BLOB,
    texture_feature BLOB,
    visual_vector BLOB,
    algorithm_version TEXT NOT NULL,
    model_version TEXT NOT NULL,
    indexed_at TEXT NOT NULL,
    source_mtime_ns INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'ready',
    deleted INTEGER NOT NULL DEFAULT 0,
    error_message TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_visual_status ON visual_features(deleted, status, asset_id);
CREATE INDEX IF NOT EXISTS idx_visual_sha ON visual_features(file_sha256);
CREATE INDEX IF NOT EXISTS idx_visual_run_state ON visual_features(asset_id, file_size, source_mtime_ns,
    algorithm_version, status, deleted, error_message);
CREATE TABLE IF NOT EXISTS index_metadata (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)SQL";

// Whole seconds in UTC. The custom format writes no offset, so it is appended by hand; all stamps
// then have the same length and compare correctly as text.
QString utc_now() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

struct FileStatus {
    qint64 size = 0;
    qint64 mtime_ns = 0;
};

// The file's size and modification time; the system's error text when it cannot be reached.
QString stat_file(const QString& path, FileStatus& status) {
    // An empty return value means success, and only then is `status` filled in.
    struct stat st {};
    // An empty path is answered like a file that does not exist, without asking the system.
    if (path.isEmpty()) return errno_text(ENOENT);
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return QStringLiteral("%1: %2").arg(errno_text(errno), path);
    }
    status.size = qint64(st.st_size);
    // Seconds are widened to 64 bits before the multiplication. A time of 2 s and 5 ns becomes
    // 2,000,000,005, so two writes within one second can still be told apart where the file system
    // keeps fractions.
    status.mtime_ns = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + qint64(st.st_mtim.tv_nsec);
    return {};
}

// A stored text, shared when it is one of the few every row repeats: the row states of a large
// index then cost no allocation per row.
QString shared_column_text(const SQLite::Column& column) {
    static const QString known[] = {QStringLiteral("ready"), QStringLiteral("missing"), QStringLiteral("failed"),
                                    QStringLiteral("removed"), QString::fromLatin1(ALGORITHM_VERSION)};
    if (column.isNull()) return {};
    const char* text = column.getText();
    // Asked after getText, so that the count belongs to the UTF-8 form just fetched.
    const int bytes = column.getBytes();
    // NULL and empty text both become a null QString, which compares equal to an empty one; the
    // comparison of error texts in mark relies on that.
    if (bytes == 0) return {};
    // The known texts are plain ASCII, so their length in characters equals their length in bytes
    // and the cheap size test can come first.
    for (const QString& k : known) {
        if (k.size() == bytes && QLatin1StringView(text, bytes) == k) return k;
    }
    return QString::fromUtf8(text, bytes);
}

bool record_deleted(const QVariantMap& record) { return deleted_flag(record.value(QStringLiteral("deleted"))); }

// Numeric ids are taken directly and everything else goes through its text, so " 42 " gives 42.
// Text that is not a number gives 0.
qint64 record_id(const QVariantMap& record) {
    const QVariant id = record.value(QStringLiteral("id"));
    switch (id.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
            return id.toLongLong();
        default:
            return id.toString().trimmed().toLongLong();
    }
}

}  // namespace

// The part of a stored row that decides whether its file can be skipped and whether a mark would
// change anything. During a run it is updated after each committed write, so it mirrors the table.
struct VisualSearchIndex::RowState {
    qint64 file_size = 0;
    qint64 mtime_ns = 0;
    QString algorithm_version;
    QString status;
    bool deleted = false;
    QString error;
};

// Buffers kept from one run to the next so that their capacity is reused. Only run_locked touches
// them, under run_lock_, and it refills each one before use.
struct VisualSearchIndex::RunScratch {
    std::vector<qint64> ids;
    std::vector<qint64> known;
    std::vector<std::pair<qint64, RowState>> stored_states;
};

// A writable index creates its folder, schema and config file here, while a read-only one is
// merely checked and nothing is written. Either way a failure throws out of the constructor, so an
// object that exists has passed its checks.
VisualSearchIndex::VisualSearchIndex(QString database_path, QString config_path, bool writable)
    : database_path_(std::move(database_path)),
      config_path_(std::move(config_path)),
      writable_(writable),
      scratch_(std::make_unique<RunScratch>()) {
    // Half of the processor's threads: 8 give 4, and a single one gives 0, which is raised to 1.
    extraction_threads_.store(std::max(1, QThread::idealThreadCount() / 2));
    // Without a path of its own the config file lies beside the database.
    if (config_path_.isEmpty()) {
        config_path_ = QFileInfo(database_path_).absoluteDir().filePath(QString::fromLatin1(VISUAL_SEARCH_CONFIG_NAME));
    }
    if (writable) {
        initialise();
        write_config();
    } else {
        validate_read_only();
    }
}

// Defined here because destroying scratch_ needs the complete RunScratch, which only this file
// has.
VisualSearchIndex::~VisualSearchIndex() = default;

void VisualSearchIndex::require_writable() const {
    if (!writable_.load()) throw VisualSearchError(READ_ONLY_MESSAGE, ErrorKind::ReadOnly);
}

// All writes to the tables end here instead of calling commit themselves. When the check throws,
// the transaction has not been committed, so a switch to read-only takes effect even for a row
// already half written.
void VisualSearchIndex::commit_checked(ImmediateTransaction& transaction) const {
    // The index may have been switched to read-only while this write was under way.
    require_writable();
    transaction.commit();
}

// Each call opens a connection of its own. The synchronous setting belongs to the connection and
// must be repeated here, whereas the WAL mode set in initialise stays in the database file.
std::unique_ptr<SQLite::Database> VisualSearchIndex::open_write() const {
    require_writable();
    SqliteOptions options;
    options.foreign_keys = false;
    auto db = open_sqlite(database_path_, options);
    // The index can always be rebuilt: a crash may lose its last rows, never corrupt them.
    db->exec("PRAGMA synchronous = NORMAL");
    return db;
}

// A writable index reads through an ordinary write connection. For a read-only one the file's
// existence is tested first, so that an absent index is reported as NotFound with its own message.
std::unique_ptr<SQLite::Database> VisualSearchIndex::open_read() const {
    if (writable_.load()) return open_write();
    if (!QFileInfo::exists(database_path_)) throw VisualSearchError(ABSENT_MESSAGE, ErrorKind::NotFound);
    SqliteOptions options;
    options.read_only = true;
    options.foreign_keys = false;
    return open_sqlite(database_path_, options);
}

// Also runs on an existing index: the schema statements skip what is already there, and a lower
// version number, such as the 0 of a new file, is raised to the current one.
void VisualSearchIndex::initialise() {
    require_writable();
    QDir().mkpath(QFileInfo(database_path_).absolutePath());
    auto db = open_write();
    // Must come before the transaction, since SQLite cannot change to WAL inside one.
    db->exec("PRAGMA journal_mode = WAL");
    // Checked before the schema is applied and the version is written, so that an index from a
    // newer program does not have its version number lowered.
    if (sqlite_user_version(*db) > INDEX_SCHEMA_VERSION) {
        throw VisualSearchError(QStringLiteral("以图搜图索引版本高于当前程序；可删除索引后重建"),
                                ErrorKind::Validation);
    }
    ImmediateTransaction transaction(*db);
    db->exec(SCHEMA_SQL);
    set_sqlite_user_version(*db, INDEX_SCHEMA_VERSION);
    commit_checked(transaction);
}

// Checks in order that the file exists, that SQLite finds it intact, that its version is not too
// new and that both tables are there. An older version is accepted.
void VisualSearchIndex::validate_read_only() {
    if (!QFileInfo::exists(database_path_)) throw VisualSearchError(ABSENT_MESSAGE, ErrorKind::NotFound);
    SqliteOptions options;
    options.read_only = true;
    options.foreign_keys = false;
    auto db = open_sqlite(database_path_, options);
    {
        // A sound database answers with the single row "ok", and a damaged one with its problems
        // instead, so the first row is enough. The block ends the statement before the next
        // checks.
        SQLite::Statement check(*db, "PRAGMA integrity_check");
        if (!check.executeStep() || check.getColumn(0).getString() != "ok") {
            throw VisualSearchError(QStringLiteral("视觉搜索索引完整性检查失败。"), ErrorKind::Corruption);
        }
    }
    if (sqlite_user_version(*db) > INDEX_SCHEMA_VERSION) {
        throw VisualSearchError(QStringLiteral("以图搜图索引版本高于当前程序。"), ErrorKind::Validation);
    }
    if (!sqlite_table_exists(*db, QStringLiteral("visual_features")) ||
        !sqlite_table_exists(*db, QStringLiteral("index_metadata"))) {
        throw VisualSearchError(QStringLiteral("视觉搜索索引结构不完整。"), ErrorKind::Corruption);
    }
}

namespace {

// Whether the file at `path` holds `config` apart from its time stamp.
bool config_file_matches(const QString& path, const Json& config) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    try {
        // Reads at most 64 KB. Content that does not parse lands in the catch below and counts as
        // different, so the caller writes the file anew.
        Json stored = parse_json(file.read(64 * 1024));
        if (!stored.is_object() || !stored.contains("updated_at") || !stored["updated_at"].is_string()) return false;
        // The time is removed first because `config` does not have one yet; after that an added,
        // absent or changed key makes the two differ.
        stored.erase("updated_at");
        return stored == config;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void VisualSearchIndex::write_config() {
    require_writable();
    Json config = Json::object();
    config["algorithm_version"] = ALGORITHM_VERSION;
    config["model_version"] = MODEL_VERSION;
    config["engine"] = "libvips CPU-only";
    config["index_database"] = to_std(QFileInfo(database_path_).fileName());
    config["index_rebuildable"] = true;
    config["image_upload"] = false;
    // A start that changes nothing leaves the file (and its time) as it is.
    if (config_file_matches(config_path_, config)) return;
    // Added only after the comparison, which works on the config without its time.
    config["updated_at"] = to_std(utc_now());
    write_file_atomic(config_path_, to_json_text(config, JsonWriteStyle::indented(2)) + '\n');
}

// Switching off never throws for want of access and also stops a run under way. Switching on
// repeats the set-up of a writable index, and setting the current state again does nothing.
void VisualSearchIndex::set_writable(bool flag) {
    if (flag == writable_.load()) return;
    if (!flag) {
        // The flag falls before the cancel, so a row being written at this moment fails in
        // commit_checked, and later records are stopped by the cancel.
        writable_.store(false);
        cancel();
        return;
    }
    // Set before the set-up because initialise and write_config both demand it; if either throws,
    // the index goes back to read-only.
    writable_.store(true);
    try {
        initialise();
        write_config();
    } catch (...) {
        writable_.store(false);
        throw;
    }
}

// A run reads the count once at its start, so a change applies from the next run on. Zero and
// negative counts become 1, which means no helper threads.
void VisualSearchIndex::set_extraction_threads(int count) { extraction_threads_.store(std::max(1, count)); }

// The record being worked on is still finished; the run stops before the next one, in
// wait_while_paused. Extractions already handed to helpers go on.
void VisualSearchIndex::pause() { paused_.store(true); }

void VisualSearchIndex::resume() {
    paused_.store(false);
    std::lock_guard lock(event_mutex_);
    event_changed_.notify_all();
}

// Ends the pause as well, and remembers whether there was one: a run cancelled while paused ends
// with IndexCancelled, any other with a summary marked cancelled.
void VisualSearchIndex::cancel() {
    {
        // Held so that the change cannot fall between the waiting run's test and its sleep, where
        // the wake-up would be lost.
        std::lock_guard lock(event_mutex_);
        // Stored before cancelled_, so that a run which sees the cancel also sees the right answer
        // to how it should end.
        cancelled_while_paused_.store(paused_.exchange(false));
        cancelled_.store(true);
    }
    event_changed_.notify_all();
}

void VisualSearchIndex::wait_while_paused() {
    while (paused_.load()) {
        std::unique_lock lock(event_mutex_);
        // The wait ends early only for a cancel. A resume is noticed when the loop reads paused_
        // again, at most about 100 ms later.
        event_changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return cancelled_.load(); });
        if (cancelled_.load()) throw IndexCancelled();
    }
    // The cancel itself clears paused_, so the loop can end before its own test has seen the
    // cancel; this catches that case. A cancel without a pause passes through and is handled at
    // the top of the next record.
    if (cancelled_.load() && cancelled_while_paused_.load()) throw IndexCancelled();
}

// Counts rows that are ready and not in the trash, so failed, missing and removed ones are left
// out.
int VisualSearchIndex::feature_count() const {
    auto db = open_read();
    SQLite::Statement query(*db, "SELECT COUNT(*) FROM visual_features WHERE status = 'ready' AND deleted = 0");
    return query.executeStep() ? query.getColumn(0).getInt() : 0;
}

// Size of the main database file alone; rows still in the write-ahead log are not part of it.
qint64 VisualSearchIndex::index_file_size() const {
    const QFileInfo info(database_path_);
    return info.exists() ? info.size() : 0;
}

void VisualSearchIndex::rebuild() {
    require_writable();
    // Tries the lock instead of waiting, so a second task gets an error at once rather than
    // queueing behind a long run.
    std::unique_lock lock(run_lock_, std::try_to_lock);
    if (!lock.owns_lock()) throw VisualSearchError(QStringLiteral("已有索引任务正在运行"));
    rebuild_locked();
}

// The caller must hold run_lock_. The rows go and the rebuild time is recorded in one transaction,
// so neither happens without the other.
void VisualSearchIndex::rebuild_locked() {
    auto db = open_write();
    ImmediateTransaction transaction(*db);
    db->exec("DELETE FROM visual_features");
    const QString now = utc_now();
    SQLite::Statement insert(
        *db, "INSERT OR REPLACE INTO index_metadata (key, value_json, updated_at) VALUES ('last_rebuild', ?, ?)");
    // The column holds JSON, so the time is stored as a quoted string.
    bind_value(insert, 1, QString::fromUtf8(to_json_text(Json(to_std(now)))));
    bind_value(insert, 2, now);
    insert.exec();
    commit_checked(transaction);
    // Only after the commit: had it failed, the rows would still exist and the cache would wrongly
    // be empty.
    cache_.reset_empty();
}

IndexRunSummary VisualSearchIndex::index_records(const QList<QVariantMap>& records, bool repair_only,
                                                 const IndexProgress& progress) {
    require_writable();
    std::unique_lock lock(run_lock_, std::try_to_lock);
    if (!lock.owns_lock()) throw VisualSearchError(QStringLiteral("已有索引任务正在运行"));
    return run_locked(records, repair_only, progress);
}

// One lock covers both steps, so no other run can start between the emptying and the refill. With
// the old rows gone, repair_only can skip only an id that this same run has already written.
IndexRunSummary VisualSearchIndex::rebuild_and_index(const QList<QVariantMap>& records, bool repair_only,
                                                     const IndexProgress& progress) {
    require_writable();
    std::unique_lock lock(run_lock_, std::try_to_lock);
    if (!lock.owns_lock()) throw VisualSearchError(QStringLiteral("已有索引任务正在运行"));
    rebuild_locked();
    return run_locked(records, repair_only, progress);
}

// Changes a row's state without touching its features. `existing` must match the table: null means
// there is no row and leads to an INSERT, which fails on an id already present.
void VisualSearchIndex::mark(SQLite::Database& db, qint64 asset_id, const QString& status, bool deleted,
                             const QString& error, RowState* existing) {
    // Cut before the comparison because the stored text was cut too; otherwise a long error would
    // differ from its own stored form and be written again on each run.
    const QString text = cut_code_points(error, INDEX_ERROR_MAX_CHARS);
    // A mark that would change nothing but the time of writing is left out: nothing reads that
    // time, and a run over an unchanged library then writes nothing.
    if (existing && existing->status == status && existing->deleted == deleted && existing->error == text) return;
    const QString now = utc_now();
    ImmediateTransaction transaction(db);
    if (existing) {
        SQLite::Statement update(db,
                                 "UPDATE visual_features SET indexed_at = ?, status = ?, deleted = ?, "
                                 "error_message = ? WHERE asset_id = ?");
        bind_value(update, 1, now);
        bind_value(update, 2, status);
        update.bind(3, deleted ? 1 : 0);
        bind_value(update, 4, text);
        update.bind(5, static_cast<std::int64_t>(asset_id));
        update.exec();
    } else {
        SQLite::Statement insert(db,
                                 "INSERT INTO visual_features (asset_id, algorithm_version, model_version, "
                                 "indexed_at, status, deleted, error_message) VALUES (?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, static_cast<std::int64_t>(asset_id));
        insert.bind(2, ALGORITHM_VERSION);
        insert.bind(3, MODEL_VERSION);
        bind_value(insert, 4, now);
        bind_value(insert, 5, status);
        insert.bind(6, deleted ? 1 : 0);
        bind_value(insert, 7, text);
        insert.exec();
    }
    commit_checked(transaction);
    // The cache follows after the commit. A trashed row keeps the status ready and is refreshed,
    // whereas missing, failed and removed rows leave the cache although the table keeps their
    // features.
    if (status == QLatin1String("ready")) {
        cache_.refresh_row(db, asset_id);
    } else {
        cache_.erase(asset_id);
    }
}

// The caller must hold run_lock_. Rows are committed one at a time, so a run that is cancelled or
// fails keeps what it had finished, and the next run skips those files.
IndexRunSummary VisualSearchIndex::run_locked(const QList<QVariantMap>& records, bool repair_only,
                                              const IndexProgress& progress) {
    require_writable();
    // Marks left by an earlier cancel are cleared, but paused_ is not: a pause set before the
    // start holds the run at its first record.
    cancelled_.store(false);
    cancelled_while_paused_.store(false);
    IndexRunSummary summary;
    summary.total = int(records.size());
    // Each record's id read once; the ids in order answer "still in the library?" for the removal
    // pass without a hash node per record.
    std::vector<qint64>& ids = scratch_->ids;
    ids.clear();
    ids.reserve(std::size_t(records.size()));
    for (const QVariantMap& record : records) ids.push_back(record_id(record));
    std::vector<qint64>& known = scratch_->known;
    // A sorted copy, because `ids` must stay in record order to match records[i]. Ids 7, 3, 5 stay
    // so in `ids` and become 3, 5, 7 here for the binary search.
    known.assign(ids.begin(), ids.end());
    std::sort(known.begin(), known.end());
    auto is_known = [&](qint64 id) { return std::binary_search(known.begin(), known.end(), id); };

    auto db = open_write();
    // A run's log is checkpointed less often than SQLite's default (every 1,000 pages, here 8,000,
    // about 32 MB): each checkpoint waits for the disk to flush, and on a busy disk those waits
    // were a large part of a first run's time. Rows are still committed one by one; the log is
    // checkpointed at the latest when the last connection closes.
    db->exec("PRAGMA wal_autocheckpoint = 8000");
    // The stored rows in one flat array sorted by id, rows first written by this run beside them:
    // one node per row made each run over a large index spend more in the allocator than in
    // reading the rows.
    std::vector<std::pair<qint64, RowState>>& stored_states = scratch_->stored_states;
    stored_states.clear();
    stored_states.reserve(std::size_t(records.size()));
    std::unordered_map<qint64, RowState> added_states;
    {
        SQLite::Statement query(*db,
                                "SELECT asset_id, file_size, source_mtime_ns, algorithm_version, status, deleted, "
                                "error_message FROM visual_features ORDER BY asset_id");
        while (query.executeStep()) {
            RowState state;
            state.file_size = query.getColumn(1).getInt64();
            state.mtime_ns = query.getColumn(2).getInt64();
            state.algorithm_version = shared_column_text(query.getColumn(3));
            state.status = shared_column_text(query.getColumn(4));
            state.deleted = query.getColumn(5).getInt() != 0;
            state.error = shared_column_text(query.getColumn(6));
            // The query's ORDER BY keeps this array sorted, which the binary search in state_of
            // depends on.
            stored_states.emplace_back(query.getColumn(0).getInt64(), std::move(state));
        }
    }
    // Null when the table has no row for the id. The pointers stay valid through the run, since
    // stored_states does not grow after loading and an unordered_map does not move its elements
    // when it rehashes.
    auto state_of = [&](qint64 id) -> RowState* {
        const auto it = std::lower_bound(stored_states.begin(), stored_states.end(), id,
                                         [](const auto& entry, qint64 key) { return entry.first < key; });
        if (it != stored_states.end() && it->first == id) return &it->second;
        const auto added = added_states.find(id);
        return added == added_states.end() ? nullptr : &added->second;
    };
    auto state_for = [&](qint64 id) -> RowState& {
        RowState* existing = state_of(id);
        return existing ? *existing : added_states[id];
    };
    // Writes first and mirrors the result in memory second: mark must still see the old state to
    // find out whether anything changes, and when it throws, the memory keeps matching the table.
    auto mark_row = [&](qint64 id, const QString& status, bool deleted, const QString& error) {
        mark(*db, id, status, deleted, error, state_of(id));
        RowState& state = state_for(id);
        state.status = status;
        state.deleted = deleted;
        state.error = cut_code_points(error, INDEX_ERROR_MAX_CHARS);
        // Only a newly inserted row gets here without a version, and the INSERT has just stored
        // the current one. An UPDATE leaves the version alone, so an older one stays.
        if (state.algorithm_version.isEmpty()) state.algorithm_version = QString::fromLatin1(ALGORITHM_VERSION);
    };

    const QString ready = QStringLiteral("ready");
    // Normally size, time, algorithm version and state must all agree, so a file of equal size
    // with a new modification time is extracted again. With repair_only a ready status is enough,
    // whatever the other values say.
    auto skippable = [&](qint64 id, const FileStatus& file) {
        const RowState* existing = state_of(id);
        const bool current = existing && existing->file_size == file.size && existing->mtime_ns == file.mtime_ns &&
                             existing->algorithm_version == QLatin1String(ALGORITHM_VERSION) &&
                             existing->status == ready && !existing->deleted;
        return current || (repair_only && existing && existing->status == ready);
    };

    // With several threads, the records just ahead are looked at early and their pictures
    // extracted on helpers; rows, counters, progress and cancel points still follow the records
    // one by one on this thread, and an extraction nobody reaches is dropped.
    struct Planned {
        bool trash = false;
        QString status_error;
        FileStatus file;
        // Valid only when a helper was given the picture; for trash, unreachable and skippable
        // files it stays empty.
        std::future<ImageFeatures> features;
    };
    const int threads = std::max(1, extraction_threads_.load());
    std::unique_ptr<QThreadPool> helpers;
    if (threads > 1) {
        helpers = std::make_unique<QThreadPool>();
        helpers->setMaxThreadCount(threads);
    }
    // Runs on each way out, exceptions included. The queue is dropped before the wait, so an ended
    // run waits only for the extractions already started.
    const auto stop_helpers = qScopeGuard([&] {
        if (helpers) {
            helpers->clear();
            helpers->waitForDone();
        }
    });
    // One slot per record from the start, at the record's own index; empty when no helpers are
    // used.
    std::vector<Planned> plans(helpers ? std::size_t(records.size()) : 0);
    qsizetype planned = 0;
    // Looks at one record ahead of its turn and writes nothing to the database. What it finds is
    // used when the main loop reaches the record.
    auto plan = [&](qsizetype j) {
        Planned& p = plans[std::size_t(j)];
        const QVariantMap& record = records[j];
        p.trash = record_deleted(record);
        if (p.trash) return;
        const QString path = record.value(QStringLiteral("image_path")).toString();
        p.status_error = stat_file(path, p.file);
        if (!p.status_error.isEmpty() || skippable(ids[std::size_t(j)], p.file)) return;
        // packaged_task can only be moved, while the pool takes a copyable function, hence the
        // shared pointer. An exception from extract_features is kept in the future and thrown
        // again by get() on the run's thread. The path is captured by value, so the task needs
        // nothing from this frame.
        auto task = std::make_shared<std::packaged_task<ImageFeatures()>>([path] { return extract_features(path); });
        p.features = task->get_future();
        helpers->start([task] { (*task)(); });
    };

    // Prepared once per run: each file's row is one more execution of it.
    std::optional<SQLite::Statement> feature_write;
    for (qsizetype i = 0; i < records.size(); ++i) {
        // The rows written so far stay. Returning here also leaves out the removal pass at the
        // end.
        if (cancelled_.load()) {
            if (cancelled_while_paused_.load()) throw IndexCancelled();
            summary.cancelled = true;
            return summary;
        }
        wait_while_paused();
        const QVariantMap& record = records[i];
        const qint64 id = ids[std::size_t(i)];
        const bool in_trash = record_deleted(record);
        const QString path = record.value(QStringLiteral("image_path")).toString();
        // Reported before the work on the record, so the count goes from 1 to the total and
        // includes records that are skipped. The callback may call cancel(), which does not need
        // run_lock_; it takes effect at the next record.
        if (progress) {
            QString name = QFileInfo(path).fileName();
            if (name.isEmpty()) name = QString::number(id);
            progress(int(i + 1), summary.total, name);
        }
        // Marked ready and deleted, so the stored features are kept while searches that exclude
        // trash pass over the row.
        if (in_trash) {
            mark_row(id, ready, true, {});
            ++summary.skipped;
            continue;
        }
        FileStatus file;
        QString status_error;
        std::future<ImageFeatures> early;
        // The window reaches 2 * threads records beyond the current one. With 4 threads the first
        // step plans records 0 to 8, and later steps usually add one each. Record i is always
        // planned before its slot is read.
        if (helpers) {
            while (planned < records.size() && planned <= i + 2 * threads) plan(planned++);
            Planned& p = plans[std::size_t(i)];
            // Size and time as read when the record was planned, before its extraction. If the
            // file changes afterwards, the stored time no longer matches and the next run extracts
            // it again.
            file = p.file;
            status_error = p.status_error;
            early = std::move(p.features);
        } else {
            status_error = stat_file(path, file);
        }
        if (!status_error.isEmpty()) {
            // The status is no longer ready, so once the file is back it is extracted again, even
            // with repair_only.
            mark_row(id, QStringLiteral("missing"), false, status_error);
            ++summary.failed;
            continue;
        }
        // Asked again although plan has already asked: the same id may occur twice in the records,
        // and the earlier one may have written its row since.
        if (skippable(id, file)) {
            ++summary.skipped;
            continue;
        }
        try {
            // get() waits for the helper and throws its error here, inside the try. Without a
            // future the picture is extracted on this thread.
            ImageFeatures features = early.valid() ? early.get() : extract_features(path);
            features.file_size = file.size;
            // Prepared before the transaction begins, as is the extraction, so the database's
            // write lock is held only for the row itself.
            const ImageFeatures stored = stored_form(features);
            ImmediateTransaction transaction(*db);
            if (!feature_write) {
                // visual_vector is a literal NULL without a placeholder, so from algorithm_version
                // on the parameter numbers are one behind the column positions: the 13th column is
                // parameter 12. REPLACE writes the whole row anew, which also clears an old
                // deleted mark and error.
                feature_write.emplace(
                    *db,
                    "INSERT OR REPLACE INTO visual_features (asset_id, file_sha256, perceptual_hash, crop_hashes_json, "
                    "width, height, file_size, sharpness, color_feature, contour_feature, texture_feature, "
                    "visual_vector, algorithm_version, model_version, indexed_at, source_mtime_ns, status, deleted, "
                    "error_message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, 'ready', 0, '')");
            }
            SQLite::Statement& write = *feature_write;
            // A write that failed on an earlier file left its error in the statement; it is not
            // this file's.
            write.tryReset();
            write.bind(1, static_cast<std::int64_t>(id));
            bind_value(write, 2, features.file_sha256);
            bind_value(write, 3, features.perceptual_hash);
            bind_value(write, 4, _pack_hashes(features.crop_hashes));
            write.bind(5, features.width);
            write.bind(6, features.height);
            write.bind(7, static_cast<std::int64_t>(file.size));
            write.bind(8, features.sharpness);
            // Four bytes per value: features of 108, 72 and 32 values make blobs of 432, 288 and
            // 128 bytes.
            const QByteArray color = _pack(features.color_feature);
            const QByteArray contour = _pack(features.contour_feature);
            const QByteArray texture = _pack(features.texture_feature);
            write.bind(9, color.constData(), int(color.size()));
            write.bind(10, contour.constData(), int(contour.size()));
            write.bind(11, texture.constData(), int(texture.size()));
            write.bind(12, ALGORITHM_VERSION);
            write.bind(13, MODEL_VERSION);
            bind_value(write, 14, utc_now());
            write.bind(15, static_cast<std::int64_t>(file.mtime_ns));
            write.exec();
            commit_checked(transaction);
            // Cache and run state change only after the commit, so a failed write leaves both
            // describing the old row.
            cache_.put(id, stored);
            RowState& state = state_for(id);
            // Filled by position, so the order must follow the fields of RowState: size, time,
            // version, status, deleted, error.
            state = RowState{file.size, file.mtime_ns, QString::fromLatin1(ALGORITHM_VERSION), ready, false, {}};
            ++summary.indexed;
        } catch (const VisualSearchError& e) {
            // Switched to read-only meanwhile: the run ends with that error, as the mark would.
            if (e.kind() == ErrorKind::ReadOnly) throw;
            // The transaction of the try block has ended by now, so mark can open its own. The
            // failed status makes the next run try the file again. Exceptions of other types than
            // the two caught here end the whole run.
            mark_row(id, QStringLiteral("failed"), false, e.message());
            ++summary.failed;
        } catch (const IoError& e) {
            mark_row(id, QStringLiteral("failed"), false, e.message());
            ++summary.failed;
        }
    }

    // Reached only when the run got through all records; after a cancel, the ids not yet visited
    // must not be mistaken for removed ones. The ids are collected first and then marked in
    // ascending order.
    std::vector<qint64> gone;
    for (const auto& [id, state] : stored_states) {
        if (!is_known(id)) gone.push_back(id);
    }
    for (const auto& [id, state] : added_states) {
        if (!is_known(id)) gone.push_back(id);
    }
    std::sort(gone.begin(), gone.end());
    // A row already marked removed costs no write, because mark finds nothing to change. These
    // rows do not enter the summary's counters.
    for (qint64 id : gone) mark_row(id, QStringLiteral("removed"), true, {});
    return summary;
}

// Does nothing once the cache is loaded, so each search can call it.
void VisualSearchIndex::warm_up() const {
    if (cache_.loaded()) return;
    auto db = open_read();
    cache_.load(*db);
}

namespace {

// Largest first; equal keys keep the order of reading (ascending asset id).
void sort_results(std::vector<SearchResult>& results, const QString& sort_by) {
    // Comparing b with a puts the largest first, and the stable sort leaves equal keys in reading
    // order.
    auto ordered = [&](auto key) {
        std::stable_sort(results.begin(), results.end(),
                         [&](const SearchResult& a, const SearchResult& b) { return key(b) < key(a); });
    };
    // Dates compare as text, which gives the right order as long as they share one format with the
    // year first. An unknown sort_by falls through to the similarity.
    if (sort_by == QLatin1String("date")) {
        ordered([](const SearchResult& r) { return r.record.value(QStringLiteral("created_at")).toString(); });
    } else if (sort_by == QLatin1String("sharpness")) {
        ordered([](const SearchResult& r) { return r.sharpness; });
    } else if (sort_by == QLatin1String("size")) {
        ordered([](const SearchResult& r) { return r.file_size; });
    } else {
        ordered([](const SearchResult& r) { return r.comparison.total_similarity; });
    }
}

// On success `record` points into the caller's hash, so it holds only as long as the hash is
// unchanged; on refusal it is not set.
bool admitted(qint64 id, const QHash<qint64, QVariantMap>& records, const SearchOptions& options,
              const QVariantMap** record) {
    const auto it = records.constFind(id);
    if (it == records.constEnd() || it->isEmpty()) return false;
    if (options.scope_asset_ids && !options.scope_asset_ids->contains(id)) return false;
    if (options.exclude_trash && record_deleted(*it)) return false;
    *record = &*it;
    return true;
}

// The same conditions for a record source, asking for nothing but the deleted mark. The scope is
// tested first because it needs no lookup.
bool admitted(qint64 id, const SearchRecordSource& records, const SearchOptions& options) {
    if (options.scope_asset_ids && !options.scope_asset_ids->contains(id)) return false;
    bool deleted = false;
    if (!records.find(id, deleted)) return false;
    return !(options.exclude_trash && deleted);
}

// No limit keeps everything, and a negative one counts as 0: five results with a limit of -1 leave
// none.
void apply_limit(std::vector<SearchResult>& results, const std::optional<int>& limit) {
    if (limit && results.size() > std::size_t(std::max(0, *limit))) results.resize(std::size_t(std::max(0, *limit)));
}

}  // namespace

std::vector<SearchResult> VisualSearchIndex::search(const QString& query_path,
                                                    const QHash<qint64, QVariantMap>& records_by_id,
                                                    const SearchOptions& options) const {
    const ImageFeatures query = extract_features(query_path);
    return search_features(query, records_by_id, options);
}

std::vector<SearchResult> VisualSearchIndex::search_features(const ImageFeatures& query,
                                                             const QHash<qint64, QVariantMap>& records_by_id,
                                                             const SearchOptions& options) const {
    // The temporary source lives until the called search has returned.
    return search_features(query, MapRecordSource(records_by_id), options);
}

std::vector<SearchResult> VisualSearchIndex::search(const QString& query_path, const SearchRecordSource& records,
                                                    const SearchOptions& options) const {
    const ImageFeatures query = extract_features(query_path);
    return search_features(query, records, options);
}

std::vector<SearchResult> VisualSearchIndex::search_features(const ImageFeatures& query,
                                                             const SearchRecordSource& records,
                                                             const SearchOptions& options) const {
    warm_up();
    const ModeWeights& weights = mode_weights(options.mode);
    // The stored deleted marks change only when a run comes by, so the caller's records are asked
    // about trash once more in `admitted`.
    std::vector<RankedRow> hits = cache_.rank(query, weights, options.threshold, options.exclude_trash);

    // Sorted on the row's own key first and filtered by the caller's records lazily, so that only
    // the results within the limit are looked up and given their verdict and reasons. Ties go by
    // ascending asset id, the order a scan of the table reads them in.
    const std::size_t cap = options.limit ? std::size_t(std::max(0, *options.limit)) : hits.size();
    // Points into `hits`, which must not be changed from here on.
    std::vector<const RankedRow*> admitted_hits;
    // Ranked rows carry no creation date, so each admitted row has to be looked up before the
    // sort; the limit cannot shorten that here.
    if (options.sort_by == QLatin1String("date")) {
        struct Dated {
            const RankedRow* row;
            QString created_at;
        };
        std::vector<Dated> dated;
        for (const RankedRow& row : hits) {
            if (admitted(row.info.asset_id, records, options)) {
                dated.push_back({&row, records.created_at(row.info.asset_id)});
            }
        }
        // Sorted by id first so that the stable sort by date below leaves rows of the same date in
        // ascending id order.
        std::sort(dated.begin(), dated.end(),
                  [](const Dated& a, const Dated& b) { return a.row->info.asset_id < b.row->info.asset_id; });
        std::stable_sort(dated.begin(), dated.end(),
                         [](const Dated& a, const Dated& b) { return b.created_at < a.created_at; });
        if (dated.size() > cap) dated.resize(cap);
        for (const Dated& d : dated) admitted_hits.push_back(d.row);
    } else {
        // Small entries are sorted in place of the ranked rows themselves; `index` leads back to
        // the row in `hits`.
        struct Key {
            double key;
            qint64 id;
            std::uint32_t index;
        };
        std::vector<Key> keys;
        keys.reserve(hits.size());
        for (std::size_t i = 0; i < hits.size(); ++i) {
            const RankedRow& row = hits[i];
            double key = row.total;
            if (options.sort_by == QLatin1String("sharpness")) {
                key = row.info.sharpness;
            } else if (options.sort_by == QLatin1String("size")) {
                // A double holds whole numbers exactly up to 2^53, so file sizes keep their order.
                key = double(row.info.file_size);
            }
            keys.push_back({key, row.info.asset_id, std::uint32_t(i)});
        }
        // Largest key first, then the smallest id: (0.9, id 7), (0.9, id 3), (0.8, id 1) come out
        // as ids 3, 7, 1.
        std::sort(keys.begin(), keys.end(),
                  [](const Key& a, const Key& b) { return a.key != b.key ? b.key < a.key : a.id < b.id; });
        for (const Key& key : keys) {
            // Ends the lookups once the limit is met: with a limit of 20, nothing behind the 20th
            // admitted row is asked for. A limit of 0 asks for none.
            if (admitted_hits.size() >= cap) break;
            if (admitted(key.id, records, options)) admitted_hits.push_back(&hits[key.index]);
        }
    }

    std::vector<SearchResult> results;
    results.reserve(admitted_hits.size());
    for (const RankedRow* hit : admitted_hits) {
        const RankedRow& row = *hit;
        SearchResult result;
        // Verdict and reasons are built from the partial scores the ranking already worked out, so
        // no features are compared a second time.
        result.comparison = finish_comparison(row.scores, weights, row.exact, query, row.info.width, row.info.height,
                                              row.info.file_size);
        result.asset_id = row.info.asset_id;
        result.width = row.info.width;
        result.height = row.info.height;
        result.file_size = row.info.file_size;
        result.sharpness = row.info.sharpness;
        result.record = records.record(row.info.asset_id);
        results.push_back(std::move(result));
    }
    return results;
}

// Reads the features from the table for each call and neither uses nor fills the cache. It filters
// and orders like search_features, at the cost of decoding each admitted row.
std::vector<SearchResult> VisualSearchIndex::search_features_scan(const ImageFeatures& query,
                                                                  const QHash<qint64, QVariantMap>& records_by_id,
                                                                  const SearchOptions& options) const {
    auto db = open_read();
    std::string sql = feature_select(" FROM visual_features WHERE status = 'ready'");
    if (options.exclude_trash) sql += " AND deleted = 0";
    // Reading by ascending id is what makes the stable sort below break ties in the same way as
    // search_features.
    sql += " ORDER BY asset_id";
    SQLite::Statement rows(*db, sql);
    std::vector<SearchResult> results;
    while (rows.executeStep()) {
        const qint64 id = rows.getColumn(0).getInt64();
        const QVariantMap* record = nullptr;
        // Tested before the row's features are decoded, so refused rows cost little.
        if (!admitted(id, records_by_id, options, &record)) continue;
        CachedRowInfo info;
        const ImageFeatures candidate = features_from_row(rows, info);
        FeatureComparison comparison = compare_features(query, candidate, options.mode);
        // A similarity equal to the threshold stays in.
        if (comparison.total_similarity < options.threshold) continue;
        SearchResult result;
        result.comparison = std::move(comparison);
        result.asset_id = id;
        result.width = info.width;
        result.height = info.height;
        result.file_size = info.file_size;
        result.sharpness = info.sharpness;
        result.record = *record;
        results.push_back(std::move(result));
    }
    // The order must be settled before the limit cuts, or the rows with the lowest ids would
    // survive instead of the best ones.
    sort_results(results, options.sort_by);
    apply_limit(results, options.limit);
    return results;
}

}  // namespace qimu
