#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include "ai/image/ai_image_widgets.h"
#include "ai/image/ai_image_workbench.h"
#include "core/held_files.h"
// The key dialog the panel opens; pages that show the board's AI tools reach it from here too.
#include "ai/services/gemini_credential_dialog.h"
#include "boards/board_ai_link.h"

class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QMimeData;
class QPushButton;
class QScrollArea;
class QSettings;
class QToolButton;

// The board editor's AI creation tools: the collapsible panel below the canvas (prompt, up to five
// references, mode, parameters, provider) and the small toolbar over a single selected picture.
// The panel never writes to the board: it hands finished pictures with the context they were
// asked in to the editor, which checks that context again before it inserts anything.

namespace qimu {

class ClipboardSnapshot;

class GeminiCredentialStore;

// (mode, button label), in the order the buttons stand.
inline const QList<QPair<QString, QString>> AI_MODE_LABELS{{AI_MODE_GENERATE, QStringLiteral("生成图片")},
                                                           {AI_MODE_EDIT, QStringLiteral("编辑选中图片")},
                                                           {AI_MODE_VARIANTS, QStringLiteral("生成变体")}};
inline const QString INSPIRATION_AI_PROVIDER_SETTING = BOARD_AI_PROVIDER_SETTING;
inline const QString BOARD_AI_REFERENCE_DIR_PREFIX = QStringLiteral("qimu-board-ai-reference-");
// Output length of the two quality choices.
inline constexpr int BOARD_AI_STANDARD_LENGTH = 1024;
inline constexpr int BOARD_AI_HIGH_LENGTH = 1536;

// What a run was asked in; handed to the editor with the results.
struct BoardAIGenerationContext {
    QString board_id;
    int session_token = 0;
    QString mode = AI_MODE_GENERATE;
    QStringList selected_item_ids;
    int reference_count = 0;

    QVariantMap to_map() const;
};

// An existing file with one of the accepted picture suffixes whose header the codec accepts.
bool is_usable_reference_image(const QString& path);

// The plain values of a task and its results that the board editor reads.
QVariantMap board_ai_task_map(const AIImageGenerationTask& task);
QVariantMap board_ai_result_map(const AIImageGenerationResult& result);

// The AI image prompt editor with Ctrl+Enter to generate, its focus reported, and Esc to leave.
class InspirationPromptEdit : public AIImagePromptEdit {
    Q_OBJECT

public:
    explicit InspirationPromptEdit(QWidget* parent = nullptr);

    // Asks for the lowest height, so that the whole panel fits its default height; more room
    // goes to the editor up to its maximum.
    QSize sizeHint() const override;

signals:
    void generate_requested();
    void prompt_focus_changed(bool focused);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// Hidden until the editor places it over a single selected picture.
class InspirationImageAIToolbar : public BoardAISelectionToolbar {
    Q_OBJECT

public:
    explicit InspirationImageAIToolbar(QWidget* parent = nullptr);

    QToolButton* edit_button = nullptr;
    QToolButton* variants_button = nullptr;
    QToolButton* reference_button = nullptr;
};

// The dialogs of the panel; the defaults show real windows, tests answer them instead.
struct InspirationAIPanelPrompts {
    std::function<QStringList(QWidget* parent)> choose_files;
    // Runs the key dialog modally; `changed` is called on every change of the key.
    std::function<void(QWidget* parent, GeminiCredentialStore& store, const std::function<void()>& changed)>
        run_key_dialog;
};

class InspirationAIPanel : public BoardAIPanel {
    Q_OBJECT

public:
    // Providers without a Qt parent are taken over by the panel. No credential store: the Gemini
    // provider's, else a new one. No settings: the AI settings file. `defer_key_read`: the key
    // store (a desktop service that may ask to be unlocked) is first read when the panel is shown
    // or a run starts, not while the window is being built.
    explicit InspirationAIPanel(AIImageProvider* service = nullptr, AIImageProvider* gemini_service = nullptr,
                                std::shared_ptr<GeminiCredentialStore> credential_store = {},
                                QSettings* settings = nullptr, QWidget* parent = nullptr, bool read_only = false,
                                bool defer_key_read = false);
    ~InspirationAIPanel() override;

    // ----- what the board editor calls -----
    void set_board_context(const std::optional<QString>& board_id, bool writable, int session_token) override;
    void set_writable(bool writable) override;
    void set_mode(const QString& mode) override;
    void sync_selected_references(const QList<BoardAIReference>& references) override;
    bool pin_reference(const QString& path, const QString& label = QStringLiteral("参考图")) override;
    QStringList add_reference_paths(const QStringList& paths) override;
    QStringList reference_paths() const override { return reference_paths_; }
    void focus_prompt() override;
    void shutdown() override;

    // ----- the panel's own controls -----
    void start_generation();
    void cancel_active_generation();
    void choose_local_references();
    void paste_reference_from_clipboard();
    void paste_reference_from_mime(const QMimeData* mime);
    void remove_reference(const QString& path);
    AIImageGenerationParameters current_parameters() const;
    void refresh_provider_status();
    void open_key_dialog();
    void test_connection();

    // ----- state -----
    const std::optional<QString>& board_id() const { return board_id_; }
    int session_token() const { return session_token_; }
    bool writable() const { return writable_; }
    bool read_only() const { return read_only_; }
    // Results may be committed: not read-only, a board is set and it is writable.
    bool can_commit() const { return !read_only_ && board_id_.has_value() && writable_; }
    const QString& mode() const { return mode_; }
    bool running() const { return running_; }
    bool connection_testing() const { return connection_testing_; }
    bool provider_fallback_active() const { return provider_fallback_active_; }
    bool key_read_deferred() const { return key_read_deferred_; }
    const std::optional<QString>& active_task_id() const { return active_task_id_; }
    AIImageProvider* provider() const { return provider_; }
    AIImageProvider* mock_provider() const { return service_; }
    AIImageProvider* gemini_provider() const { return gemini_service_; }
    const std::shared_ptr<GeminiCredentialStore>& credential_store() const { return credential_store_; }
    QString temp_dir_path() const;
    // The card ids whose selected pictures the user took out of the references.
    const QSet<QString>& suppressed_ids() const { return suppressed_ids_; }
    QStringList selected_reference_ids() const;
    // The card id a reference in effect came from; empty for a manual one.
    QString reference_origin(const QString& path) const { return reference_origins_.value(path); }
    ReferenceImageChip* reference_chip(const QString& path) const { return chips_.value(path); }

    InspirationAIPanelPrompts prompts;

    // ----- widgets -----
    QLabel* title_label = nullptr;
    QList<QPushButton*> mode_buttons;
    QLabel* context_label = nullptr;
    QToolButton* collapse_button = nullptr;
    QScrollArea* content_scroll = nullptr;
    QComboBox* provider_combo = nullptr;
    QPushButton* key_button = nullptr;
    QPushButton* test_button = nullptr;
    QLabel* provider_status_label = nullptr;
    QLabel* quota_warning_label = nullptr;
    QLabel* reference_count_label = nullptr;
    QScrollArea* reference_scroll = nullptr;
    QPushButton* local_button = nullptr;
    QPushButton* library_button = nullptr;
    QPushButton* selection_button = nullptr;
    InspirationPromptEdit* prompt_edit = nullptr;
    QComboBox* model_combo = nullptr;
    QComboBox* aspect_ratio_combo = nullptr;
    QComboBox* count_combo = nullptr;
    QComboBox* style_combo = nullptr;
    QComboBox* quality_combo = nullptr;
    QPushButton* generate_button = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct ManualReference {
        QString path;
        QString label;
    };

    void build_ui();
    // A paste refused before the clipboard is read: read-only, or no room for another reference.
    bool refuses_paste();
    void paste_reference(const ClipboardSnapshot& data);
    QWidget* build_provider_row();
    QWidget* build_reference_row();
    QWidget* build_parameter_row();

    // References.
    void rebuild_references();
    void apply_permissions();
    void refresh_reference_buttons();
    void refresh_generate_button();
    void refresh_context_label();

    // Runs.
    void connect_provider(AIImageProvider* provider);
    void end_run();
    void cancel_with(const QString& message);
    QString provider_name(const AIImageProvider* provider) const;
    void on_finished(const AIImageGenerationTask& task, const AIImageGenerationResults& results);
    void on_failed(const AIImageGenerationTask& task, const QString& message);
    void on_retrying(const AIImageGenerationTask& task, const QString& message);
    void on_connection_tested(bool ok, const QString& message);

    // Provider choice.
    bool key_configured() const;
    QString key_status_text() const;
    void use_provider(const QString& provider_id);
    void on_provider_chosen(int index);
    void refresh_provider_buttons();
    void refresh_provider_line();
    QString provider_id_of(const AIImageProvider* provider) const;

    void delete_reference_folder();

    bool read_only_ = false;
    std::optional<QString> board_id_;
    int session_token_ = 0;
    bool writable_ = true;
    QString mode_ = AI_MODE_GENERATE;

    QList<BoardAIReference> selected_references_;
    QStringList selection_signature_;
    QSet<QString> suppressed_ids_;
    QList<ManualReference> manual_references_;
    QStringList reference_paths_;
    QHash<QString, QString> reference_origins_;  // path in effect → card id (empty: manual)
    QHash<QString, ReferenceImageChip*> chips_;
    QHBoxLayout* chip_row_ = nullptr;

    AIImageProvider* service_ = nullptr;
    AIImageProvider* gemini_service_ = nullptr;
    AIImageProvider* provider_ = nullptr;
    std::shared_ptr<GeminiCredentialStore> credential_store_;
    std::unique_ptr<QSettings> own_settings_;
    QSettings* settings_ = nullptr;

    bool running_ = false;
    std::optional<QString> active_task_id_;
    BoardAIGenerationContext active_context_;
    QPointer<AIImageProvider> active_provider_;
    bool connection_testing_ = false;
    bool provider_fallback_active_ = false;
    bool shut_down_ = false;
    bool key_read_deferred_ = false;

    std::unique_ptr<TemporaryWorkFolder> temp_dir_;
};

// Builds the panel and its toolbar for a board editor: the panel with its own demo and Gemini
// providers (never the account gateway's), the toolbar on the canvas viewport.
BoardAIParts make_inspiration_ai_parts(QWidget* page, QWidget* viewport, bool read_only);

}  // namespace qimu
