#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "ai/image/ai_image_memory.h"
#include "ai/image/ai_image_workbench.h"
#include "core/autosave_wait.h"
#include "core/held_files.h"
#include "core/json.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QHBoxLayout;
class QListWidget;
class QListWidgetItem;
class QMimeData;
class QPushButton;
class QScrollArea;
class QSettings;
class QSlider;
class QSpinBox;
class QToolButton;
class QVBoxLayout;
class QWidget;

// The conversational AI image page: the conversation list, the chat column with its composer, and
// the panel of the provider choice and the open conversation's generation parameters. The draft
// of every conversation (text, parameters, references, base image) lives in the page's
// conversation store and is saved 300 ms after the last change, and at once before any switch.

namespace qimu {

class ClipboardSnapshot;

class AIAssistantMessageBubble;
class AIImageChatColumn;
class AIImagePictureLoader;
class AIImagePromptEdit;
class AIImageResultCard;
class AIUserMessageBubble;
class GeminiCredentialStore;
class ReferenceImageChip;

// The page's veto of a turn that is no longer its active one, raised inside the store's commit.
class AIImageGenerationInactiveError : public AIImageMemoryError {
public:
    explicit AIImageGenerationInactiveError(QString message)
        : AIImageMemoryError(std::move(message), ErrorKind::ReadOnly) {}
};

inline const QString AI_IMAGE_PROVIDER_SETTING = WORKBENCH_PROVIDER_SETTING;
inline const QString GEMINI_FALLBACK_MESSAGE = QStringLiteral("Gemini Key 未配置，已切换到本地演示。");
inline constexpr int AI_IMAGE_DRAFT_SAVE_DELAY_MS = 300;
// However long typing goes on, the first unsaved draft edit is written no later than this.
inline constexpr int AI_IMAGE_DRAFT_SAVE_MAX_DELAY_MS = 2000;
inline const QString AI_IMAGE_CHAT_TEMP_PREFIX = QStringLiteral("qimu-ai-chat-");
// The gateway's model choice: the server decides, so the page sends no model.
inline const QString GATEWAY_MODEL_LABEL = QStringLiteral("服务端选择");
// Messages built at most per turn of the event loop as the history is scrolled back; the newest
// come first.
inline constexpr int AI_IMAGE_HISTORY_BATCH = 6;
// A turn stops building older messages once it has spent this long, so that scrolling back never
// freezes the page; the first screen of a conversation is built whole regardless.
inline constexpr int AI_IMAGE_HISTORY_BUDGET_MS = 8;
// Messages of the history kept as bubbles; those farthest from view beyond this many are let go,
// keeping their room, and built again when the user scrolls back to them.
inline constexpr int AI_IMAGE_HISTORY_KEPT = 160;
// Decoded history pictures kept for scrolling back.
inline constexpr qint64 AI_IMAGE_PICTURE_CACHE_BYTES = 96LL * 1024 * 1024;

// One row of the conversation list: a selectable title that still opens its conversation on a
// plain click (a drag selects text instead).
class _ConversationTitleLabel : public QLabel {
    Q_OBJECT

public:
    explicit _ConversationTitleLabel(const QString& title, QWidget* parent = nullptr);

    bool is_current() const { return current_; }
    void set_current(bool flag);

signals:
    void activated();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void apply_style();

    bool current_ = false;
    bool pressed_ = false;
    bool dragged_ = false;
    QPoint press_position_;
};

// A fixed box showing a picture scaled to fit inside it; empty for an unreadable file.
class _Thumbnail : public QLabel {
    Q_OBJECT

public:
    explicit _Thumbnail(const QString& path = {}, QSize size = QSize(72, 58), QWidget* parent = nullptr);
    void set_path(const QString& path);
    // A picture read elsewhere (already at about the box's size); an empty one clears the box.
    void show_image(const QImage& image);
    // The size a picture is read at for this box.
    QSize picture_box() const { return size() - QSize(6, 6); }
};

// The dialogs of the page. The defaults show real windows; tests answer them instead.
struct AIImageChatPrompts {
    std::function<QStringList(QWidget* parent, const QString& folder)> choose_reference_files;
    // The entered title, or none when cancelled.
    std::function<std::optional<QString>(QWidget* parent, const QString& current)> ask_title;
    std::function<bool(QWidget* parent)> confirm_delete;
};

struct AIImageChatWorkbenchOptions {
    // Fills the Gemini slot; none: a Gemini provider of the page's own over its key store.
    AIImageProvider* gemini_provider = nullptr;
    // None: the given Gemini provider's store when it has one, else a store of the page's own.
    std::shared_ptr<GeminiCredentialStore> credential_store;
    // Root of the store the page creates; none: a temporary folder of the store's own.
    std::optional<QString> storage_root;
    // A ready store that the page uses and never closes.
    AIImageMemoryStore* storage = nullptr;
    // Holds the provider choice; none: the AI settings file.
    QSettings* settings = nullptr;
    bool read_only = false;
};

class AIImageChatWorkbench : public QWidget {
    Q_OBJECT

public:
    // A provider without a Qt parent is taken over by the page.
    explicit AIImageChatWorkbench(AIImageProvider* provider = nullptr, AIImageChatWorkbenchOptions options = {},
                                  QWidget* parent = nullptr);
    ~AIImageChatWorkbench() override;

    // ----- state -----
    bool read_only() const { return read_only_; }
    bool closed() const { return closed_; }
    bool cloud_mode() const;
    bool provider_fallback_active() const { return provider_fallback_active_; }
    bool connection_testing() const { return connection_testing_; }
    bool generation_running() const { return generation_running_; }
    const std::optional<QString>& current_conversation_id() const { return current_conversation_id_; }
    const QStringList& reference_paths() const { return reference_paths_; }
    ReferenceImageChip* reference_chip(const QString& path) const { return reference_chips_.value(path); }
    const QString& selected_base_image() const { return selected_base_image_; }
    const QStringList& recent_prompts() const { return recent_prompts_; }
    const std::optional<AIImageGenerationTask>& last_task() const { return last_task_; }
    const QList<AIImageResultCard*>& result_cards() const { return result_cards_; }
    const QHash<QString, QString>& result_prompts() const { return result_prompts_; }
    // The bubbles (and the pending turn's widgets) that exist now, top to bottom: the messages far
    // from view in a long history are only room in the column.
    const QList<QWidget*>& message_widgets() const { return message_widgets_; }
    QWidget* loading_widget() const { return loading_widget_; }
    QLabel* loading_label() const { return loading_label_; }
    AIUserMessageBubble* pending_bubble() const;
    bool generation_pending() const { return pending_generation_.has_value(); }
    // Messages of the open conversation not drawn yet (older than every bubble on display).
    int history_not_built() const { return history_built_from_; }
    AIImagePictureLoader* picture_loader() const { return picture_loader_; }
    AIImageMemoryStore& storage() const { return *storage_; }
    bool owns_storage() const { return owned_storage_ != nullptr; }
    QString temp_dir_path() const;
    AIImageProvider* provider() const { return provider_; }
    AIImageProvider* mock_provider() const { return mock_provider_; }
    AIImageProvider* gemini_provider() const { return gemini_provider_; }
    const std::shared_ptr<GeminiCredentialStore>& credential_store() const { return credential_store_; }
    QSettings* ui_settings() const { return settings_; }
    bool save_pending() const { return save_timer_.isActive(); }
    // The wait of the draft's save: restarted by every edit, never beyond the cap after the first.
    AutosaveWait save_wait{AI_IMAGE_DRAFT_SAVE_DELAY_MS, AI_IMAGE_DRAFT_SAVE_MAX_DELAY_MS};
    const QTimer& save_timer() const { return save_timer_; }

    // ----- operations -----
    void set_read_only(bool flag);
    void refresh_provider_status();
    AIImageGenerationParameters current_parameters() const;
    void refresh_conversation_list(const std::optional<QString>& select_id = std::nullopt);
    std::optional<QString> new_conversation();
    void rename_conversation(const QString& conversation_id, const QString& title);
    void prompt_rename_current_conversation();
    void delete_conversation(const QString& conversation_id);
    void confirm_delete_current_conversation();
    // True when the draft was saved or there was nothing to save; a store error goes to
    // status_message and the log, and the draft stays in the controls.
    bool save_current_conversation_state();
    // Writes a draft still waiting for its save, without reporting; the store's error passes on
    // and the draft stays waiting.
    void write_pending_draft();
    void switch_conversation(const QString& conversation_id, bool save_current = true);
    void copy_current_conversation_title();
    QStringList add_reference_paths(const QStringList& paths, bool persist = true);
    QStringList handle_dropped_mime(const QMimeData* data);
    QStringList paste_reference_from_clipboard(const QMimeData* data = nullptr);
    void remove_reference(const QString& path, bool schedule = true);
    void clear_references(bool schedule = true);
    void clear_base_image();
    // Sets the draft's base image; a path that names no file clears it.
    void set_base_image(const QString& path);
    void choose_local_references();
    void reuse_last_prompt();

    // ----- turns -----
    AIImageGenerationTask build_task() const;
    void start_generation();
    void cancel_active_generation(const QString& message = {});
    // Draws the newest messages at once and older ones as the history is scrolled back to them.
    void render_messages(const QList<AIImageMessage>& messages);
    void scroll_chat_to_bottom();
    void preview_result(const AIImageGenerationResult& result);
    void continue_from_result(const AIImageGenerationResult& result);
    void generate_similar_from_result(const AIImageGenerationResult& result);
    // Builds the next batch of older messages; false when every message is drawn.
    bool build_older_messages();
    void open_key_dialog();
    void test_connection();
    void _apply_parameters(const Json& settings);
    static AIImageGenerationParameters _parameters_from_mapping(const std::optional<Json>& map);

    // The key dialog; tests replace it. It gets the page and runs modally.
    std::function<void(AIImageChatWorkbench*)> run_key_dialog;
    AIImageChatPrompts prompts;

    // ----- widgets -----
    QWidget* sidebar = nullptr;
    QPushButton* new_conversation_button = nullptr;
    QListWidget* conversation_list = nullptr;
    QPushButton* rename_button = nullptr;
    QPushButton* delete_button = nullptr;
    QLabel* current_conversation_label = nullptr;
    QLabel* read_only_label = nullptr;
    QLabel* memory_label = nullptr;
    QScrollArea* chat_scroll = nullptr;
    // The history's column (chat_column) as a plain widget.
    QWidget* chat_content = nullptr;
    AIImageChatColumn* chat_column = nullptr;
    QLabel* empty_state_label = nullptr;
    QWidget* base_image_row = nullptr;
    _Thumbnail* base_image_thumbnail = nullptr;
    QLabel* base_image_name_label = nullptr;
    QPushButton* clear_base_image_button = nullptr;
    QWidget* reference_tray = nullptr;
    QLabel* reference_count_label = nullptr;
    QScrollArea* reference_scroll = nullptr;
    QToolButton* add_reference_tile = nullptr;
    AIImagePromptEdit* prompt_edit = nullptr;
    QPushButton* add_local_button = nullptr;
    QPushButton* library_reference_button = nullptr;
    QPushButton* board_reference_button = nullptr;
    QComboBox* recent_prompt_combo = nullptr;
    QPushButton* reuse_prompt_button = nullptr;
    QPushButton* clear_input_button = nullptr;
    QPushButton* send_button = nullptr;
    QScrollArea* settings_panel = nullptr;
    QComboBox* provider_combo = nullptr;
    QPushButton* key_button = nullptr;
    QPushButton* test_button = nullptr;
    QLabel* provider_status_label = nullptr;
    QLabel* quota_notice_label = nullptr;
    QComboBox* model_combo = nullptr;
    QComboBox* aspect_ratio_combo = nullptr;
    QComboBox* count_combo = nullptr;
    QSlider* temperature_slider = nullptr;
    QLabel* temperature_value_label = nullptr;
    QSlider* strength_slider = nullptr;
    QLabel* strength_value_label = nullptr;
    QComboBox* style_combo = nullptr;
    QCheckBox* search_check = nullptr;
    QToolButton* advanced_button = nullptr;
    QWidget* advanced_form = nullptr;
    QSpinBox* output_length_spin = nullptr;
    QDoubleSpinBox* top_p_spin = nullptr;
    QSpinBox* seed_spin = nullptr;

signals:
    void status_message(const QString& text);
    void choose_library_reference_requested();
    void choose_board_reference_requested();
    void save_to_board_requested(const qimu::AIImageGenerationResult& result);
    void save_to_library_requested(const qimu::AIImageGenerationResult& result);
    void generation_started(const qimu::AIImageGenerationTask& task);
    void generation_finished(const qimu::AIImageGenerationTask& task);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Layout (ai_image_chat_workbench.cpp).
    void _build_ui();
    QWidget* _build_sidebar();
    QWidget* _build_chat_workspace();
    QWidget* _build_composer();
    void _make_label_selectable(QLabel* label, const QString& object_name = {});
    void _make_static_labels_selectable();

    // Conversations and draft.
    void _open_first_conversation();
    void _schedule_save();
    // Stores the draft as the controls show it; throws the store's error.
    void _write_draft();
    void _on_current_row_changed(int row);
    void _sync_row_highlights();
    void _refresh_reference_tray();
    // Adds the references a drop or a paste carries: its local files, else its picture.
    QStringList _take_references(const ClipboardSnapshot& data);
    void _apply_read_only_state();
    void _refresh_recent_prompt_combo();
    void _on_recent_prompt_chosen(int index);
    void _scroll_chat_to_end();
    // Runs a write of the page in the command guard: an error goes to status_message and the
    // log; true when the write went through.
    bool _guarded(const QString& action, const std::function<void()>& write);
    // True, after saying `message`, when the page is read-only.
    bool _refused(const QString& message);

    // The turn (the page hands turns to its provider slots; sending lives apart from the draft).
    // (ai_image_chat_turns.cpp)
    struct PendingGeneration {
        AIImageGenerationTask task;
        QString conversation_id;
        QString prompt;
        QStringList reference_paths;
        QString selected_base_image;
    };
    void _connect_provider(AIImageProvider* provider);
    void _on_generation_started(const AIImageGenerationTask& task);
    void _on_generation_finished(const AIImageGenerationTask& task, const AIImageGenerationResults& results);
    void _on_generation_failed(const AIImageGenerationTask& task, const QString& message);
    void _on_generation_retrying(const AIImageGenerationTask& task, const QString& message);
    QString _active_provider_name() const;
    std::pair<AIImageMessage, AIImageMessage> _store_turn(const AIImageGenerationTask& task,
                                                          const AIImageGenerationResults& results,
                                                          const QString& provider_id, const QString& completed_at);
    void _set_running(bool running);
    // Ends a running turn without storing it, once the page may no longer write.
    void _cancel_for_read_only();
    void _remove_loading_widget();
    void _remove_pending_bubble();
    void _apply_automatic_title(const QString& prompt);
    void _remember_prompt(const QString& prompt);
    QWidget* _build_message_widget(const AIImageMessage& message);
    void _append_message_widget(QWidget* widget);
    void _on_history_scrolled();
    // Builds again the messages let go that came near the band from `top` to `bottom`, and lets go
    // of the farthest beyond the number kept.
    void _recycle_history(int top, int bottom);
    void _sync_message_widgets();

    void _update_visible_pictures();
    std::optional<QString> _result_file(const AIImageGenerationResult& result);

    // Provider choice and parameter panel (ai_image_chat_panel.cpp).
    QWidget* _build_settings_panel();
    std::optional<QString> _saved_provider_choice() const;
    bool _key_present() const;
    QString _key_status_text() const;
    void _select_slot(const QString& provider_id);
    void _on_provider_combo_changed(int index);
    void _rebuild_model_list();
    void _refresh_provider_box();
    void _refresh_provider_buttons();
    void _set_parameter_controls_enabled(bool enabled);
    void _on_connection_tested(bool ok, const QString& message);
    void _set_advanced_expanded(bool expanded);
    void _update_slider_labels();

    bool read_only_ = false;
    std::unique_ptr<QSettings> own_settings_;
    QSettings* settings_ = nullptr;
    bool provider_fallback_active_ = false;
    std::shared_ptr<GeminiCredentialStore> credential_store_;
    AIImageProvider* mock_provider_ = nullptr;
    AIImageProvider* gemini_provider_ = nullptr;
    AIImageProvider* provider_ = nullptr;
    std::unique_ptr<AIImageMemoryStore> owned_storage_;
    AIImageMemoryStore* storage_ = nullptr;
    std::unique_ptr<TemporaryWorkFolder> temp_dir_;
    std::optional<QString> current_conversation_id_;
    QStringList reference_paths_;
    QHash<QString, ReferenceImageChip*> reference_chips_;
    QString selected_base_image_;
    std::optional<AIImageGenerationTask> last_task_;
    QList<QWidget*> message_widgets_;
    QList<AIImageResultCard*> result_cards_;
    QHash<QString, QString> result_prompts_;
    QList<AIImageMessage> history_;
    QHash<QString, QString> task_prompts_;
    int history_built_from_ = 0;
    bool history_build_scheduled_ = false;
    bool recycling_ = false;
    AIImagePictureLoader* picture_loader_ = nullptr;
    std::optional<PendingGeneration> pending_generation_;
    QPointer<QWidget> loading_widget_;
    QPointer<QLabel> loading_label_;
    QPointer<AIUserMessageBubble> pending_bubble_;
    QStringList recent_prompts_;
    bool generation_running_ = false;
    bool connection_testing_ = false;
    QPointer<AIImageProvider> active_provider_;
    std::optional<QString> active_task_id_;
    std::optional<QString> active_conversation_id_;
    bool loading_conversation_ = false;
    bool closed_ = false;
    QTimer save_timer_;
    QHBoxLayout* reference_row_ = nullptr;
};

// The name under which the window builds the page.
using AIImageWorkbench = AIImageChatWorkbench;

}  // namespace qimu
