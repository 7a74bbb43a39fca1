#pragma once

#include <functional>
#include <map>
#include <optional>

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include "boards/board_ai_link.h"
#include "boards/board_card_item.h"
#include "boards/board_dialog_host.h"
#include "boards/inspiration_boards.h"
#include "core/autosave_wait.h"
#include "library/asset_catalog.h"
#include "office/board_pptx_export.h"
#include "office/editable_pptx_export.h"
#include "platform/platform.h"

class QAction;
class QCloseEvent;
class QActionGroup;
class QFormLayout;
class QLineEdit;
class QPlainTextEdit;
class QSpacerItem;
class QSpinBox;
class QGraphicsItem;
class QGraphicsProxyWidget;
class QLabel;
class QMenu;
class QScrollArea;
class QShortcut;
class QSplitter;
class QTimer;
class QTransform;
class QToolBar;
class QToolButton;

namespace qimu {

class InspirationBoardRepository;
class BoardGroupScene;
class BoardGraphicsView;
class BoardMiniMap;

inline constexpr int BOARD_AUTOSAVE_MS = 600;
// However often changes keep coming, the first of them is written no later than this.
inline constexpr int BOARD_AUTOSAVE_MAX_DELAY_MS = 2000;
inline constexpr int BOARD_RECOVERY_INTERVAL_MS = 300000;
inline constexpr int BOARD_PROPERTY_WIDTH_SAVE_MS = 300;
inline constexpr int BOARD_PROPERTY_PANEL_WIDTH = 320;
inline constexpr double BOARD_SCENE_HALF_EXTENT = 50000.0;
inline constexpr int BOARD_TOOL_ICON_SIZE = 28;
inline const QString BOARD_NOT_OPEN_TEXT = QStringLiteral("未打开灵感板");
inline const QString BOARD_READ_ONLY_TEXT = QStringLiteral("只读模式：可查看、演示和导出");

// The creation tools of the left tool bar, in order: tool name, title and key.
struct BoardCreationTool {
    QString tool;
    QString title;
    QString key;
};
const QList<BoardCreationTool>& board_creation_tools();

// The board editor page, built once by the window and reused for every board. It holds the
// store, the canvas (scene and view), the minimap, the property pane and the status row; what it
// does with an open board (opening, saving, history, selection, creation, exports) fills the
// operations declared below.
class BoardWorkspace : public QWidget, public BoardImageHost {
    Q_OBJECT
public:
    explicit BoardWorkspace(InspirationBoardRepository* repository, AssetResolver asset_resolver = {},
                            AssetCatalogProvider asset_catalog_provider = {}, QWidget* parent = nullptr);
    ~BoardWorkspace() override;

    // Both the editor's own flag and the store's.
    bool writable() const;
    static QIcon _tool_icon(const QString& kind);

    // ----- state ---------------------------------------------------------------------------
    InspirationBoardRepository* repository = nullptr;
    AssetResolver asset_resolver;
    AssetCatalogProvider asset_catalog_provider;
    std::optional<QString> board_id;
    bool _ui_writable = true;
    bool _loading = false;
    bool _dirty = false;
    // The autosave's wait: restarted by every change, never beyond the cap after the first.
    AutosaveWait _autosave_wait{BOARD_AUTOSAVE_MS, BOARD_AUTOSAVE_MAX_DELAY_MS};
    QVariantList _history;
    int _history_index = -1;
    // The open board's cards as this editor last wrote or read them: saves write only the rest.
    BoardItemsWritten _items_written;
    QVariantList _clipboard;
    QSet<QString> _session_clipboard_attachments;
    QSet<QString> _pending_attachment_cleanup;
    bool _expanding_group_selection = false;
    // The image chosen inside a card: the card and the image's context.
    std::optional<std::pair<BoardCardItem*, QVariantList>> _selected_card_image;
    QHash<QString, QPointF> _interaction_positions;
    QGraphicsProxyWidget* _inline_proxy = nullptr;
    QWidget* _inline_editor = nullptr;
    BoardCardItem* _inline_item = nullptr;
    bool _inline_new = false;
    QVariant _inline_context;
    // The free text as it was when its canvas editor opened (a cancel restores it).
    QString _inline_original_text;
    QVariantMap _brush_tool_style;
    QVariantMap _one_shot_history_base;
    int _board_session_serial = 0;
    // Pending ids of this board's session and the ids their first save gave them.
    QHash<QString, QString> _renamed_ids;
    int _ai_panel_height = 260;
    bool _disposing = false;
    QString last_save_error;

    // ----- owned objects and widgets -------------------------------------------------------
    BoardGroupScene* scene = nullptr;
    BoardGraphicsView* view = nullptr;
    BoardMiniMap* minimap = nullptr;
    // The board AI panel and its floating toolbar, from the factory the window hands over; null
    // without one.
    BoardAIPanel* ai_panel = nullptr;
    BoardAISelectionToolbar* ai_selection_toolbar = nullptr;
    QTimer* autosave_timer = nullptr;
    QTimer* recovery_timer = nullptr;
    QTimer* _property_width_timer = nullptr;

    QToolBar* left_toolbar = nullptr;
    QToolBar* toolbar = nullptr;
    QLabel* board_title_label = nullptr;
    QSplitter* canvas_splitter = nullptr;
    QSplitter* splitter = nullptr;
    QScrollArea* properties = nullptr;
    QWidget* property_body = nullptr;
    QLabel* property_summary = nullptr;
    QLabel* readonly_label = nullptr;
    QLabel* notice_label = nullptr;
    QLabel* save_label = nullptr;
    QLabel* zoom_label = nullptr;
    QAction* add_image_action = nullptr;
    QAction* undo_action = nullptr;
    QAction* redo_action = nullptr;
    QAction* presentation_action = nullptr;
    QAction* basic_action = nullptr;
    QAction* ai_action = nullptr;
    std::map<QString, QAction*> creation_actions;
    QList<QShortcut*> tool_shortcuts;
    QActionGroup* tool_group = nullptr;
    QToolButton* add_card_button = nullptr;
    QToolButton* align_button = nullptr;
    QToolButton* export_button = nullptr;
    QShortcut* paste_shortcut = nullptr;
    QShortcut* presentation_escape = nullptr;

    // ----- operations of the open board ----------------------------------------------------
    // Each runs under the page's command guard; those that belong to the editing session are
    // filled in with it and leave everything as it is until then.
    void choose_images();
    // The new card, or null when nothing was added (no board, a cancelled file choice, a failure).
    BoardCardItem* add_card(const QString& kind, std::optional<QPointF> position = std::nullopt,
                            const QVariantMap& extra = {});
    void undo();
    void redo();
    void align_selected(const QString& mode);
    void group_selected();
    void ungroup_selected();
    void layer_selected(const QString& mode);
    void lock_selected(bool locked);
    void fit_content();
    void zoom_100();
    void toggle_presentation(std::optional<bool> enabled = std::nullopt);
    void export_png(bool all_content, int scale = 1);
    void copy_visible();
    void export_pptx(bool all_content);
    void export_pdf();
    void export_csv(const QString& kind);
    // The export paths without their dialogs; each throws the error it would show.
    PptxExportResult export_pptx_to(const QString& destination, bool all_content = true);
    void export_png_to(const QString& destination, bool all_content = true, int scale = 1, bool transparent = false);
    void export_pdf_to(const QString& destination);
    // Scene rectangle of the visible area, or of all content grown by 30 on every side.
    QRectF _render_source(bool all_content) const;
    // The cards an export draws: shown, not marked gone, on the scene and, for the visible area,
    // in view; ascending stacking order.
    QList<BoardCardItem*> _exported_cards(bool all_content) const;
    // The exported cards' records with their export keys, and (left, top, right, bottom).
    std::pair<QVariantList, BoardSourceBounds> _editable_pptx_payload(bool all_content);
    // The desktop's opener for exported files (a recording stub in tests).
    std::unique_ptr<platform::Shell> shell;
    bool _minimap_visible_before_presenting = true;
    void delete_selected();
    // False when the user cancelled; `delete_children` unset asks when the column holds cards.
    bool _delete_column(BoardCardItem* column, std::optional<bool> delete_children);
    void select_all();
    void copy_selected();
    void duplicate_selected();
    void paste();
    // True when nothing needed saving or the save succeeded.
    bool save();

    // ----- editing session -----------------------------------------------------------------
    // Loads a board into the scene, saving the open one's changes first; BoardValidationError
    // when the store has no such board or the open board's changes cannot be saved.
    void open_board(const QString& id);
    void set_writable(bool flag, bool update_repository = true);
    // True when nothing is unsaved afterwards; else the reason is in last_save_error.
    bool flush();
    bool close_session();
    bool end_session();
    // Forgets the open board without writing anything.
    void abandon_session();
    void prepare_for_destruction();
    void set_board_title(const QString& name);
    // Every card's synchronised record, lowest stacking value first (deep copies).
    QVariantList records();
    // records() without the transient resolved attachment path: one history state.
    QVariantList _snapshot();
    void _push_history();
    void _restore_history(const QVariantList& state);
    void _history_actions();
    void _cleanup_pending_attachments();
    // Re-stacks the stored column memberships; true when a card moved (comes with columns).
    bool _reflow_saved_columns();
    // Drops an open canvas editor without committing it (comes with the canvas editors).
    void _dispose_inline_editor();
    void _save_status_clicked();
    // A card item for a stored record on the scene, its attachment resolved inside the folder.
    BoardCardItem* _make_card(QVariantMap record);

    // ----- creation, todo cards and canvas editors -------------------------------------------
    // A new card of the kind centred on `position`; `further` overrides the defaults.
    QVariantMap _record_for_card(const QString& kind, const QPointF& position, int index, QVariantMap further = {});
    static QVariantMap _default_data(const QString& kind);
    bool _commit_new_todo(const QPointF& position, const QVariantMap& payload);
    bool _commit_existing_todo(BoardCardItem* card, const QVariantMap& payload);
    bool _persist_todo_item(BoardCardItem* card, const QString& reason);
    void _open_new_todo_dialog(const QPointF& position);
    void _finish_new_table(const QString& card_id);
    void _finalize_one_shot_history(const QString& card_id);
    void _cancel_one_shot_item(const QString& card_id);
    void _place_inline_editor(BoardCardItem* card, QWidget* editor, const QRectF& region, bool is_new,
                              const QString& context);
    void _begin_column_title_editor(BoardCardItem* card);
    void _begin_free_text_editor(BoardCardItem* card, bool is_new);
    void _commit_column_title(BoardCardItem* card, const QString& text);
    void _commit_free_text(BoardCardItem* card, const QString& text);
    void _cancel_inline_editor(bool return_basic);
    void _mark_inline_model_dirty();
    // Saves other unsaved changes before a todo write; throws with the save's reason.
    void _save_before_todo_write();
    void _todo_write_failed(const QString& status, const QString& notice, const std::exception& failure);
    // The save label's text while a failed save waits for a retry.
    static const QString SAVE_FAILED_TEXT;
    void edit_card(BoardCardItem* card);
    void toggle_ai_panel(std::optional<bool> visible = std::nullopt);

    void _return_to_basic_operation();
    void _activate_creation_tool(const QString& tool);
    void _clear_active_tool();
    void _delete_shortcut();
    void _escape_pressed();
    void _recovery_snapshot();
    void _persist_property_width();
    // Enables what writes only when the page may write (read-only label, write actions, tools,
    // the align menu, the property body, drops on the canvas).
    void _apply_writable_controls();

    // Slots of the view's signals.
    void _scale_changed(double factor);
    void _interaction_finished();
    void _interaction_started();
    void _preview_column_drop(const QPointF& pointer);
    void _assets_dropped(const QList<qint64>& asset_ids, const QPointF& scene_point);
    void _apply_picked_color(const QColor& color);
    void _eyedropper_cancelled();
    void _select_card_image(BoardCardItem* card, const QVariantMap& descriptor, const QVariantList& context);
    void _open_card_image(BoardCardItem* card, const QVariantList& context);
    void _add_series_section_images(BoardCardItem* card, const QString& section);
    void _create_from_tool(const QVariantMap& payload);
    void _toggle_todo(BoardCardItem* card, int row);
    void _selection_changed();
    // The summary of one selected card: its kind's label, a line break and its title.
    QString _card_summary(const BoardCardItem* card) const;
    void _begin_inline_edit(BoardCardItem* card, const QPointF& local_point);
    void _canvas_pointer_pressed(QGraphicsItem* item, Qt::MouseButton button);
    void _show_card_menu(const QPoint& position);

    // ----- adding cards and pictures --------------------------------------------------------
    // New cards from blueprints (a `kind` and further record fields) laid out on a grid
    // around `centre` (the view's centre when absent), or at `positions`, one per blueprint.
    // One change of the session; throws before the scene changes when the batch is refused.
    QList<BoardCardItem*> add_cards_batch(const QVariantList& blueprints, std::optional<QPointF> centre = std::nullopt,
                                          const QList<QPointF>& positions = {});
    QList<BoardCardItem*> add_asset_cards(const QList<qint64>& asset_ids, std::optional<QPointF> centre = std::nullopt);
    QList<BoardCardItem*> add_local_image_files(const QStringList& paths);
    // A finished generation of the board AI panel. `task` holds `id`, `prompt` and
    // `generation_count`; each result `image` (QImage), `title`, `provider` and `task_id`;
    // `context` `board_id`, `session_token`, `mode`, `selected_item_ids` and `reference_count`.
    void _receive_ai_generation(const QVariantMap& task, const QVariantList& results, const QVariantMap& context);
    // Inserts the whole batch and saves it, or undoes every step and throws.
    QList<BoardCardItem*> _insert_ai_result_batch(const QVariantMap& task, const QVariantList& results,
                                                  const QVariantMap& context);
    QList<QPointF> _ai_result_positions(const QList<QSizeF>& sizes, const QVariantMap& context);
    void _require_ai_result_write() const;
    void _restore_ai_insert_state(const QVariantList& state, const QVariantList& history, int history_index,
                                  const QSet<QString>& selected_ids);
    void _discard_ai_result_attachments(const QStringList& names);
    QPointF _view_centre() const;

    // ----- columns and gestures ---------------------------------------------------------------
    void _clear_column_drop_preview();
    // Membership from geometry for every card, then every column laid out.
    void _sync_columns();
    // Pastes clipboard pictures into a card; the number added.
    int paste_images_to_card(BoardCardItem* card, const QString& series_section = QStringLiteral("positioning"));
    // Readable clipboard files in order (or one temporary PNG of the clipboard's bitmap), and the
    // temporary files the caller removes.
    std::pair<QStringList, QStringList> _clipboard_image_sources();
    // Adds the card clipboard's records as new cards at +28/+28; the cards added.
    QList<BoardCardItem*> _paste_clipboard_cards();
    // While above zero, selection changes only note that the display is due: one display per
    // user action, whatever the number of cards it selects.
    int _selection_batch = 0;
    bool _selection_display_due = false;
    // Places the AI panel's floating toolbar beside the selection (comes with the panel).
    void _update_ai_selection_toolbar();
    // ----- board AI panel link ------------------------------------------------------------------
    // Builds the panel and its toolbar and wires them; without a factory "AI创作" stays disabled.
    void install_ai_panel(const BoardAIPanelFactory& factory);
    void _toggle_ai_panel_from_action(bool checked);
    void _restore_canvas_after_ai_toggle(const QPointF& centre, const QTransform& transform);
    void _ai_splitter_moved(int position, int index);
    void _show_ai_status(const QString& text);
    void _ai_prompt_focus_changed(bool focused);
    void _schedule_ai_toolbar_position();
    QList<BoardCardItem*> _selected_direct_images() const;
    std::optional<BoardAIReference> _board_ai_reference(BoardCardItem* card) const;
    void _sync_ai_selection();
    void _open_ai_for_selected_image(const QString& mode, bool focus_prompt);
    void _pin_current_ai_selection();
    void _choose_ai_library_references();
    // Presentation mode hides the panel and the toolbar (set by the presentation command).
    bool _presenting = false;
    // While presenting, a fitted board is fitted again whenever the canvas changes size: the
    // window reaches full screen only after presentation mode has begun. A zoom of the user's ends it.
    bool _fit_follows_canvas = false;
    // Columns whose membership or height changed since the last full save.
    bool _columns_changed = false;
    // Columns lit by the drop preview.
    QSet<QString> _drop_preview_columns;

    // ----- the card dialogs' side (descriptors, clipboard images, session sets) ----------------
    QString resolve_image_descriptor(const QVariantMap& descriptor) override;
    QVariantList select_image_descriptors(int maximum = 12) override;
    QVariantList clipboard_image_descriptors(int maximum = 48) override;
    bool _clipboard_has_images() override;
    void open_image_descriptors(const QVariantList& descriptors, int current = 0) override;
    QLabel* host_notice_label() const override { return notice_label; }
    InspirationBoardRepository* host_repository() const override { return repository; }
    QSet<QString>& host_session_attachments() override { return _session_clipboard_attachments; }
    QSet<QString>& host_pending_cleanup() override { return _pending_attachment_cleanup; }
    BoardCardItem* card_by_id(const QString& id) const override;
    QList<BoardCardItem*> cards() const;
    QList<BoardCardItem*> selected() const;

    // ----- property panel ------------------------------------------------------------------
    QScrollArea* _build_properties();
    void _rebuild_properties(const QList<BoardCardItem*>& selected);
    void _clear_property_form();
    void _settle_property_layout();
    void _ensure_property_panel_width();
    void _property_splitter_moved(int position, int index);
    void _persist_property_panel_width();
    // Commits a typed text that waits for its editing to finish; every rebuild and every command
    // of the page runs it first, so that no typed text is lost.
    void _commit_pending_property_edit();
    // Text typed into such a field is not stored yet: the save status says so until it is.
    void _show_property_edit_status();
    void _add_property_row(const QString& label, QWidget* field);
    void _add_full_row(QWidget* widget);
    QLabel* _add_property_title();
    QLineEdit* _item_text_row(BoardCardItem* card, const QString& label, const QString& key, bool every_change);
    QPlainTextEdit* _item_body_row(BoardCardItem* card, const QString& label);
    void _structured_text_row(BoardCardItem* card, const QString& label, const QString& key);
    QLineEdit* _style_text(BoardCardItem* card, const QString& label, const QString& key, const QString& fallback);
    QLineEdit* _style_color(BoardCardItem* card, const QString& label, const QString& key, const QString& fallback,
                            bool restore_default = false, bool allow_transparent = false);
    QSpinBox* _style_spin(BoardCardItem* card, const QString& label, const QString& key, int minimum, int maximum,
                          int fallback);
    void _style_combo(BoardCardItem* card, const QString& label, const QString& key,
                      const QList<std::pair<QString, QString>>& values);
    QLineEdit* _table_fill_control(BoardCardItem* card);
    void _set_table_fill(BoardCardItem* card, const QString& value);
    void _choose_table_fill(BoardCardItem* card, QLineEdit* edit);
    void _choose_style_color(BoardCardItem* card, const QString& key, QLineEdit* edit);
    void _rotation_changed(int degrees);
    void _opacity_changed(int percent);
    // Opens the todo editor on a card (comes with the editing session).
    void _open_existing_todo_dialog(BoardCardItem* card);

    QFormLayout* property_form = nullptr;
    QScrollArea* property_scroll = nullptr;
    QSpinBox* rotation = nullptr;
    QSpinBox* opacity = nullptr;
    QSpacerItem* _property_bottom_spacer = nullptr;
    int _property_panel_width = BOARD_PROPERTY_PANEL_WIDTH;
    bool _settle_scheduled = false;
    QPointer<QWidget> _pending_property_widget;
    std::function<void()> _pending_property_commit;

    // ----- tools ---------------------------------------------------------------------------
    void _refresh_mode_properties();
    void _show_brush_tool_properties();
    void _set_brush_tool_value(const QString& key, const QVariant& value);
    void _choose_brush_tool_color(QLineEdit* edit);
    // Id of the colour card waiting for an eyedropper pick.
    QString _eyedropper_item;

    // ----- card images ---------------------------------------------------------------------
    QString _resolve_attachment(const QString& name) const;
    QVariantList _context_list(BoardCardItem* card, const QVariantList& context);
    void _set_context_list(BoardCardItem* card, const QVariantList& context, const QVariantList& list);
    void _replace_card_image(BoardCardItem* card, const QVariantList& context);
    void _delete_card_image(BoardCardItem* card, const QVariantList& context);
    void _select_property_image_context(BoardCardItem* card, const QVariantList& context);
    void _build_selected_image_properties(BoardCardItem* card, const QVariantList& context);
    void _series_property_images_changed(BoardCardItem* card);
    void _register_gallery_attachment_changes(const QStringList& created, const QVariantList& before,
                                              const QVariantList& after);
    void _edit_item_gallery(BoardCardItem* card, const QString& key, const QString& label, int maximum);
    void _fit_card_to_images(BoardCardItem* card);
    void _resize_selected_image(std::optional<double> width, std::optional<double> height);
    void replace_selected_image();
    // Width and height of a new image card for the picture at `path` (its header only).
    static QSizeF _image_card_size(const QString& path);

    // ----- value edits ---------------------------------------------------------------------
    void _set_item_value(BoardCardItem* card, const QString& key, const QVariant& value);
    void _set_structured_value(BoardCardItem* card, const QString& key, const QVariant& value);
    void _set_style_value(BoardCardItem* card, const QString& key, const QVariant& value);
    void _fit_card_content(BoardCardItem* card);
    void _build_color_properties(BoardCardItem* card);
    void _set_color(BoardCardItem* card, const QColor& color);
    void _set_color_from_rgb(BoardCardItem* card, const QString& text);
    void _choose_color(BoardCardItem* card, const QColor& current);
    void _start_eyedropper(BoardCardItem* card);
    // What the page's column layout gives: stacks a column's children (filled in with columns).
    bool _layout_column_children(BoardCardItem* column, const QList<BoardCardItem*>& children);
    void _changed();
    // (Re)starts the autosave wait, cut short so that the first unsaved change is written within
    // BOARD_AUTOSAVE_MAX_DELAY_MS.
    void _schedule_autosave();
    // Finishes an open canvas editor (comes with the canvas editors).
    void _commit_inline_editor();

signals:
    void return_to_library();
    void board_saved(const QString& board_id);
    void locate_asset_requested(qint64 asset_id);
    void open_asset_requested(qint64 asset_id);
    void presentation_changed(bool presenting);
    void workflow_requested(const QString& action, const QVariantMap& payload);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void _show_save_status(const QString& text);
    // Runs a command of the page; a failure is shown in a box and changes nothing more.
    bool _guarded(const QString& action, const std::function<void()>& command);
    void _connect_view();
    void _build_widgets();
    QWidget* _build_header();
    void _build_top_toolbar();
    QWidget* _build_canvas_side();
    void _build_property_panel();
    QWidget* _build_status_row();
    void _build_left_toolbar();
    void _install_shortcuts();
    QAction* _action(const QString& title, const std::function<void()>& callback);
    void _menu_entry(QMenu* menu, const QString& title, const std::function<void()>& callback);
    QToolButton* _menu_action(const QString& title, QMenu* menu);
    QAction* _left_action(const QString& title, const QIcon& icon, const std::function<void()>& callback,
                          bool checkable = false);
};

}  // namespace qimu
