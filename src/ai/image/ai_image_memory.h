#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "ai/image/ai_image_workbench.h"
#include "core/error.h"
#include "core/json.h"

namespace SQLite {
class Database;
}

namespace qimu {

// Failures of the conversation store; the message is the sentence shown to the user.
class AIImageMemoryError : public AIImageError {
public:
    using AIImageError::AIImageError;
};
using AIImageMemoryReadOnlyError = KindError<AIImageMemoryError, ErrorKind::ReadOnly>;
using AIImageMemoryNotFoundError = KindError<AIImageMemoryError, ErrorKind::NotFound>;
using AIImageMemoryArgumentError = KindError<AIImageMemoryError, ErrorKind::Validation>;
using AIImageMemoryIoError = KindError<AIImageMemoryError, ErrorKind::Io>;

inline constexpr int MEMORY_SUMMARY_THRESHOLD = 20;
inline const QString AI_IMAGE_MEMORY_DATABASE_NAME = QStringLiteral("ai_image_workbench.db");
inline const QString AI_IMAGE_MEMORY_DEFAULT_TITLE = QStringLiteral("新会话");
inline const QString AI_IMAGE_MEMORY_READ_ONLY_MESSAGE = QStringLiteral("AI 生图当前为只读模式");
inline const QString AI_IMAGE_MEMORY_NOT_WRITABLE_MESSAGE = QStringLiteral("AI 生图历史数据库不可写");

// The seed of the "long_term_preferences" preference.
Json default_user_preferences();

namespace ai_image_memory {
// Current UTC time with microseconds and "+00:00": text order is time order.
QString utc_now();
// Test hook: called before each result picture is written; returning true fails that write.
void set_result_write_fault_hook(std::function<bool(int index)> hook);
}  // namespace ai_image_memory

struct AIImageStoredResult {
    QString id;
    QString task_id;
    QString path;
    QString title;
    QString provider;
    QString created_at;
};

struct AIImageConversation {
    QString id;
    QString title;
    QString draft_text;
    Json settings = Json::object();
    QStringList draft_references;
    QString selected_base_image;  // empty when none
    QString summary;
    QString created_at;
    QString updated_at;
};

struct AIImageMessage {
    QString id;
    QString conversation_id;
    QString role;
    QString text;
    QStringList attachments;
    QString selected_base_image;  // empty when none
    Json parameters = Json::object();
    QString task_id;  // empty when none
    qint64 sequence = 0;
    QString created_at;
    QList<AIImageStoredResult> results;
};

// Conversations, turns, drafts and two global preferences of the conversational image page,
// under one root: `ai_image_workbench.db` and the managed copies in `attachments/`. One
// connection, opened at construction and kept until `close`; GUI thread only.
class AIImageMemoryStore {
public:
    // No root: a temporary folder "qimu-ai-memory-*", removed by `close`.
    explicit AIImageMemoryStore(const std::optional<QString>& root = std::nullopt, bool writable = true);
    ~AIImageMemoryStore();
    AIImageMemoryStore(const AIImageMemoryStore&) = delete;
    AIImageMemoryStore& operator=(const AIImageMemoryStore&) = delete;

    const QString& root() const { return root_; }
    const QString& attachment_root() const { return attachment_root_; }
    const QString& database_path() const { return database_path_; }
    bool writable() const { return writable_; }
    void set_writable(bool flag);
    void close();
    // What the last open found wrong with the database file (kept aside, or unreadable); empty
    // when nothing was.
    const QString& damage_notice() const { return damage_notice_; }

    AIImageConversation create_conversation(const Json& settings, const QString& title = AI_IMAGE_MEMORY_DEFAULT_TITLE);
    QList<AIImageConversation> list_conversations() const;
    AIImageConversation get_conversation(const QString& conversation_id) const;
    void rename_conversation(const QString& conversation_id, const QString& title);
    void delete_conversation(const QString& conversation_id);

    QStringList persist_draft_references(const QString& conversation_id, const QStringList& paths);
    QStringList save_conversation_state(const QString& conversation_id, const QString& draft_text, const Json& settings,
                                        const QStringList& reference_paths, const QString& selected_base_image);

    // The veto of the caller: throws to refuse the turn.
    using LiveGuard = std::function<void()>;
    std::pair<AIImageMessage, AIImageMessage> commit_generation_turn(
        const QString& conversation_id, const AIImageGenerationTask& task, const QStringList& reference_paths,
        const QString& selected_base_image, const QList<QImage>& result_images, const QStringList& result_titles,
        const QString& provider, const QString& created_at, const LiveGuard& live_guard = {});
    QList<AIImageMessage> messages(const QString& conversation_id) const;
    QString update_summary_if_needed(const QString& conversation_id);

    std::optional<Json> get_user_preference(const QString& key) const;
    void set_user_preference(const QString& key, const Json& value);
    QStringList recent_prompts() const;
    void save_recent_prompts(const QStringList& prompts);

private:
    struct Copy {
        QString path;
        bool created = false;
    };

    void open_for_mode();
    void open_writable();
    void open_read_only();
    void check_writable() const;
    void write_transaction(const std::function<void()>& body, const LiveGuard& guard = {});
    std::optional<Copy> managed_copy(const QString& conversation_id, const QString& group, const QString& source);
    bool inside_attachment_root(const QString& absolute) const;
    qint64 max_sequence(const QString& conversation_id) const;
    void update_design_keywords(const QStringList& user_texts);
    void adopt_foreign_files(const QString& conversation_id, QStringList& created_files);

    QString root_;
    QString attachment_root_;
    QString database_path_;
    bool writable_ = true;
    bool closed_ = false;
    QString damage_notice_;
    std::unique_ptr<QTemporaryDir> temporary_root_;
    std::unique_ptr<SQLite::Database> db_;
};

}  // namespace qimu
