#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "core/error.h"
#include "core/json.h"

namespace SQLite {
class Database;
}

namespace qimu {

// The board store: one SQLite file and one flat folder of private image copies. It has no user
// interface; every change to boards, cards, templates, snapshots, settings and attachment files
// goes through `InspirationBoardRepository`, which checks its writable flag before each write and
// again before each commit.

inline constexpr int BOARD_SCHEMA_VERSION = 2;
inline constexpr int MAX_PINNED_BOARDS = 3;
inline constexpr int MAX_RECOVERY_SNAPSHOTS = 12;
inline constexpr qint64 ATTACHMENT_COPY_BLOCK_BYTES = 1048576;
inline const QString PIN_LIMIT_MESSAGE = QStringLiteral("最多只能置顶3个灵感板，请先取消一个已置顶的灵感板。");
inline const QString BOARD_DATABASE_NAME = QStringLiteral("inspiration_boards.db");
inline const QString BOARD_ATTACHMENTS_NAME = QStringLiteral("inspiration-board-attachments");
inline const QString IN_MEMORY = QStringLiteral(":memory:");

const QStringList& card_types();    // CARD_TYPES, in their listed order
const QStringList& canvas_types();  // CANVAS_TYPES
// BUILTIN_TEMPLATES: id, name, template_type and items (card maps in the input form).
const QList<QVariantMap>& builtin_templates();

class BoardError : public Error {
public:
    explicit BoardError(QString message, ErrorKind kind = ErrorKind::General) : Error(std::move(message), kind) {}
};
using BoardReadOnlyError = KindError<BoardError, ErrorKind::ReadOnly>;
using BoardValidationError = KindError<BoardError, ErrorKind::Validation>;

// New random UUID as 32 lower-case hex characters.
QString short_id();
// Current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
QString utc_now();
// Compact JSON with sorted keys and raw UTF-8: the encoding of every `*_json` column.
QByteArray board_json(const QVariant& value);
// Parsed JSON text; null, empty or unparsable text gives `fallback`.
QVariant board_decoded(const QVariant& text, const QVariant& fallback = {});
// Trimmed address; empty is accepted, anything else must be http or https.
QString safe_url(const QVariant& value);


// Equal in type and value; maps and lists element by element, shared ones at once.
bool same_card_value(const QVariant& a, const QVariant& b);
// Inserts unless `map` already holds the same value (same_card_value); true when it inserted.
bool put_if_different(QVariantMap& map, const QString& key, const QVariant& value);

// What one writer last stored of a board's cards: per card id the normalised record, its stacking
// value, the row's `updated_at` and its place in the order the cards are read back. With it
// `replace_items` writes only the rows that differ; a row whose stamp no longer matches the store
// (someone else wrote it since) is written again.
struct BoardItemsWritten {
    struct Row {
        QVariantMap card;
        double z = 0;
        QString stamp;
        int rank = 0;
    };
    QString board_id;
    QHash<QString, Row> rows;
    void clear() {
        board_id.clear();
        rows.clear();
    }
};

// Gives cards ids and repairs the links between column cards and the cards they hold; the
// caller's maps are never changed.
QVariantList normalize_board_items(const QVariantList& items);

// A connection for one operation: when it goes out of scope it commits an open transaction (or
// rolls it back while an exception unwinds) and closes the file.
class ClosingConnection {
public:
    explicit ClosingConnection(std::unique_ptr<SQLite::Database> db);
    ~ClosingConnection();
    ClosingConnection(ClosingConnection&&) noexcept;
    ClosingConnection(const ClosingConnection&) = delete;
    ClosingConnection& operator=(const ClosingConnection&) = delete;

    SQLite::Database& db() { return *db_; }
    SQLite::Database* operator->() { return db_.get(); }
    SQLite::Database& operator*() { return *db_; }

private:
    std::unique_ptr<SQLite::Database> db_;
    int exceptions_at_start_ = 0;
};

class InspirationBoardRepository {
public:
    // `database_path` is a file or ":memory:"; `attachments_dir` empty means the folder
    // "inspiration-board-attachments" beside the database.
    explicit InspirationBoardRepository(const QString& database_path, const QString& attachments_dir = {},
                                        bool writable = true);
    ~InspirationBoardRepository();
    InspirationBoardRepository(const InspirationBoardRepository&) = delete;
    InspirationBoardRepository& operator=(const InspirationBoardRepository&) = delete;

    const QString& database_path() const { return database_path_; }
    const QString& attachments_dir() const { return attachments_dir_; }
    bool writable() const { return writable_; }
    void set_writable(bool flag) { writable_ = flag; }
    bool in_memory() const { return !memory_uri_.isEmpty(); }

    ClosingConnection connect() const;
    // Runs `work` inside BEGIN IMMEDIATE; commits only when the flag is still on afterwards.
    void transaction(const std::function<void(SQLite::Database&)>& work);
    void _require_writable() const;

    // Boards, cards and templates.
    QString create_board(const QString& name, const QString& template_id = {},
                         const QString& canvas_type = QStringLiteral("infinite"), double canvas_width = 1920,
                         double canvas_height = 1080, const QString& background_type = QStringLiteral("color"),
                         const QString& background_value = QStringLiteral("#F7F6F2"), const QString& notes = {});
    std::optional<QVariantMap> board_template(const QString& template_id) const;
    QList<QVariantMap> boards(const QString& view = QStringLiteral("all")) const;
    std::optional<QVariantMap> board(const QString& board_id, bool include_deleted = true) const;
    void update_board(const QString& board_id, const QVariantMap& changes);
    QString duplicate_board(const QString& board_id, const std::optional<QString>& name = std::nullopt);
    void set_board_pinned(const QString& board_id, bool pinned);
    void trash_board(const QString& board_id);
    void restore_board(const QString& board_id);
    int restore_all_from_trash();
    QString add_item(const QString& board_id, const QVariantMap& card);
    QStringList add_items(const QString& board_id, const QVariantList& cards);
    QList<QVariantMap> items(const QString& board_id) const;
    void update_item(const QString& item_id, const QVariantMap& changes);
    // With `written`, rows the store still holds as `written` says and that are unchanged are
    // left in place; the stored cards come out as a full rewrite leaves them except for the
    // `created_at` and `updated_at` of rows not written. `written` describes the result afterwards
    // and is left alone when the write fails.
    void replace_items(const QString& board_id, const QVariantList& cards, BoardItemsWritten* written = nullptr);
    // Seeds `written` with cards just read by `items(board_id)`.
    static void remember_items(const QString& board_id, const QList<QVariantMap>& stored,
                               BoardItemsWritten& written);

    // Attachments.
    static QSet<QString> item_attachment_paths(const QVariant& item);
    QSet<QString> board_attachment_paths(const QString& board_id) const;
    QStringList copy_attachments(const QStringList& sources);
    QString copy_attachment(const QString& source);
    void discard_unreferenced_attachments(const QStringList& names);
    int attachment_reference_count(const QString& name) const;

    // Recovery snapshots and settings.
    QString create_recovery_snapshot(const QString& board_id, const std::optional<QVariantList>& items = std::nullopt,
                                     bool is_clean = false);
    std::optional<QVariantMap> latest_recovery_snapshot(const QString& board_id, bool unclean_only = true) const;
    void mark_recovery_clean(const QString& board_id);
    QVariant setting(const QString& key, const QVariant& fallback = {}) const;
    void set_setting(const QString& key, const QVariant& value);

    // Files for the user.
    QVariantMap backup_bundle(const QString& destination_zip, const QStringList& extra_files = {}) const;
    int export_csv(const QString& board_id, const QString& kind, const QString& destination) const;

    // Permanent deletion of trashed boards.
    std::optional<QVariantMap> board_deletion_summary(const QString& board_id) const;
    QStringList delete_board_permanently(const QString& board_id);
    int empty_trash();

    // Test hook: called at named points of the multi-step file operations ("copy_attachment:2",
    // "delete:staged", "delete:before_commit", "empty:staged", "empty:before_commit",
    // "backup:before_commit", "backup:before_rename"); it may throw or change the writable flag.
    void set_fault_hook(std::function<void(const QString&)> hook) { fault_hook_ = std::move(hook); }

private:
    void initialise();
    void validate_read_only_file() const;
    void recover_staging_folders();
    void fault(const QString& point) const;
    QString resolve_attachment(const QString& name, bool& inside) const;
    QStringList ensure_item_groups(SQLite::Database& db, const QString& board_id, const QVariantList& cards);
    QString insert_board(SQLite::Database& db, const QString& name, const QString& template_type,
                         const QString& canvas_type, double canvas_width, double canvas_height,
                         const QString& background_type, const QString& background_value, const QString& notes);
    QStringList exclusive_attachments(SQLite::Database& db, const QStringList& board_ids) const;

    QString database_path_;
    QString attachments_dir_;
    QString memory_uri_;
    bool writable_ = true;
    std::unique_ptr<SQLite::Database> keeper_;
    std::function<void(const QString&)> fault_hook_;
};

// The board data folder: QIMU_INSPIRATION_DATA_DIR when set, else the data root.
QString inspiration_data_dir();

// The main window's store: the board database and attachment folder in the board data folder.
// When the store cannot be opened, `error` keeps the message and `store` is an empty in-memory
// store with the writable flag off, so the window still starts.
struct BoardStoreOpening {
    std::unique_ptr<InspirationBoardRepository> store;
    QString error;
};
BoardStoreOpening open_board_store(bool writable, const QString& folder = inspiration_data_dir());

}  // namespace qimu
