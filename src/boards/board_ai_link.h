#pragma once

#include <functional>
#include <optional>

#include <QFrame>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace qimu {

inline const QString AI_MODE_GENERATE = QStringLiteral("generate");
inline const QString AI_MODE_EDIT = QStringLiteral("edit");
inline const QString AI_MODE_VARIANTS = QStringLiteral("variants");
inline constexpr int BOARD_AI_MAX_REFERENCES = 5;
inline constexpr int BOARD_AI_PANEL_MIN_HEIGHT = 180;
inline constexpr int BOARD_AI_PANEL_MAX_HEIGHT = 420;

// A board image used as a reference of the AI panel.
struct BoardAIReference {
    QString path;
    QString item_id;
    QString title;
    bool operator==(const BoardAIReference&) const = default;
};

// What the board editor uses of the board AI panel. The AI image module builds the panel; the
// editor only knows this face of it, so the board target never links that module.
class BoardAIPanel : public QFrame {
    Q_OBJECT
public:
    using QFrame::QFrame;

    virtual void set_board_context(const std::optional<QString>& board_id, bool writable, int session_token) = 0;
    virtual void set_writable(bool writable) = 0;
    virtual void set_mode(const QString& mode) = 0;
    virtual void sync_selected_references(const QList<BoardAIReference>& references) = 0;
    // Whether the image is a manual reference afterwards.
    virtual bool pin_reference(const QString& path, const QString& label) = 0;
    virtual QStringList add_reference_paths(const QStringList& paths) = 0;
    // The references shown: selected board images first, then manual ones, at most five.
    virtual QStringList reference_paths() const = 0;
    virtual void focus_prompt() = 0;
    virtual void shutdown() = 0;

signals:
    void collapse_requested();
    void status_message(const QString& text);
    void choose_library_requested();
    void use_selection_requested();
    // Plain values: `task` (`id`, `prompt`, `generation_count`), each result (`image`, `title`,
    // `provider`, `task_id`) and the context (`board_id`, `session_token`, `mode`,
    // `selected_item_ids`, `reference_count`).
    void generation_ready(const QVariantMap& task, const QVariantList& results, const QVariantMap& context);
    void prompt_focus_changed(bool focused);
};

// The small toolbar floating over a single selected image.
class BoardAISelectionToolbar : public QFrame {
    Q_OBJECT
public:
    using QFrame::QFrame;

signals:
    void edit_requested();
    void variants_requested();
    void reference_requested();
};

struct BoardAIParts {
    BoardAIPanel* panel = nullptr;
    BoardAISelectionToolbar* toolbar = nullptr;
};

// Builds the panel (parent: the page; read-only when the page cannot write) and the toolbar
// (parent: the canvas viewport).
using BoardAIPanelFactory = std::function<BoardAIParts(QWidget* page, QWidget* viewport, bool read_only)>;

// The factory the window hands to the board editor; empty until the AI image module sets it.
BoardAIPanelFactory& board_ai_panel_factory();

inline const QString BOARD_AI_UNAVAILABLE_TIP = QStringLiteral("AI创作暂不可用：AI 生图面板尚未加入");

}  // namespace qimu
