#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>

#include <QHash>
#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include "backup/backup_service.h"
#include "boards/board_catalog.h"
#include "core/autosave_wait.h"
#include "core/held_files.h"
#include "core/json.h"
#include "core/wheel_guard.h"
#include "library/asset_catalog.h"
#include "library/asset_record.h"
#include "library/import_service.h"

class QAbstractButton;
class QAction;
class QMenu;
class QActionGroup;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QAbstractScrollArea;
class QShortcut;
class QSlider;
class QSplitter;
class QStackedWidget;
class QSystemTrayIcon;

namespace qimu {
class CommercialAIClient;
class CommercialSession;
}  // namespace qimu
class QTimer;

namespace qimu {
class FileLibraryPage;
}
class QDateTime;
class QToolBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qimu {

class FileLibraryRepository;
class InspirationBoardRepository;
class BoardWorkspace;
class BoardLibraryCommands;
class DesignWorkflowRepository;
class WorkflowCenter;
class LibraryRepository;
class NavigationTree;
class ImmersiveGallery;
class CapturePreviewWidget;
class PatternSheetStore;
class PatternSheetPage;
class StoreRadarStorage;
class StoreRadarService;
class StoreRadarImporter;
class StoreRadarPage;
struct StoreRadarTestLink;
class ResourceLinkRepository;
class ResourceLinksSection;
class ResourcePickerDialog;
class GlobalQuickSearchDialog;
class BatchMetadataService;
class ImportService;
class BackupPackageService;
class BackupRestoreDialog;
class StartupBackupRun;
namespace swap_journal {
class Hold;
}
struct ResourceCandidate;
struct ResourceState;
class UiPreferences;
class WebsiteBookmarkStore;
class WebsiteBookmarkDialog;
class AssetGrid;
class AssetListWidget;
class DetailsPanel;
class ImportDropLabel;
class ImagePreviewDialog;
class ImmersiveGallery;
struct FacetOption;
class WindowsGlobalHotkey;
class ScreenshotController;
class ScreenshotPreviewDialog;
class VisualSearchIndex;
class VisualSearchDialog;
class IndexTask;
struct IndexRunSummary;

// The modules whose writes are allowed or refused together.
enum class WriteScope { LIBRARY, FILE_LIBRARY, BOARD, WORKFLOW };

// Delay before the automatic start-up backup, so the window is on screen first.
inline constexpr int STARTUP_BACKUP_DELAY_MS = 1200;
inline constexpr int READ_ONLY_REFUSAL_MS = 7000;
// Long enough to be read among the other messages of a start.
inline constexpr int BOOKMARK_LOAD_NOTICE_MS = 15000;
inline constexpr int NAVIGATION_HISTORY_DEBOUNCE_MS = 350;
inline constexpr int WORKSPACE_SPLITTER_PREFERENCE_DEBOUNCE_MS = 350;
inline constexpr int QUICK_NOTE_DEBOUNCE_MS = 500;
inline constexpr int AUTOSAVE_DEBOUNCE_MS = 600;
// However long typing goes on, the first unsaved details edit is written no later than this.
inline constexpr int AUTOSAVE_MAX_DELAY_MS = 2000;

// Red look of the banner while the start-up health check keeps the data read-only.
inline const QString READ_ONLY_BANNER_PROTECTION_STYLE =
    QStringLiteral("background:#b91c1c;color:#ffffff;border-bottom:1px solid #7f1d1d;padding:9px;font-weight:700;");

// The label across the top of the window that says why nothing can be changed. Hidden until the
// window's write mode shows it.
QLabel* create_read_only_banner(QWidget* parent);

// Whether this user may create and change files in `folder`, or, while it does not exist yet, in
// the nearest folder above it that does (read-only mounts and access lists count too).
bool data_folder_writable(const QString& folder);

// What the constructor may be handed instead of the defaults.
struct QimuWindowOptions {
    // An already built library; the data root is then the folder of its database.
    std::shared_ptr<LibraryRepository> library;
    // Data folder to use instead of the program's own, with the library at its default place in
    // it (orvane.db, images, thumbs). Ignored when `library` is given.
    QString data_root;
    std::shared_ptr<UiPreferences> ui_preferences;
    // The workflow center, the pattern-sheet page and the store radar page are built after the
    // window's first paint, or when first needed, instead of before it.
    bool defer_hidden_pages = false;
    // At start-up, while the library is still loading, the grid shows the first records of its
    // location read on their own, and takes in the whole library as soon as it is loaded.
    bool first_records_first = false;
    // With deferred pages, card pictures still decode (loading the image codec) before the first
    // paint: the start-up benchmark's comparison.
    bool codec_before_first_paint = false;
    // With deferred pages and first records first: a library database of at least this many
    // bytes is read whole only after the first paint, where the first records answer the place
    // the window opens on. Negative: always read while the window is built.
    qint64 defer_library_load_from_bytes = -1;
    // The databases' health check of the data root, already started (it only reads files, so the
    // program runs it while Qt starts up); without it the window checks them itself.
    std::shared_future<DatabaseHealthReport> health_check;
    // What the user is told when a restore or import killed in its swap could not be put back
    // (it names where the previous library is): the window then writes nothing in the data folder
    // and opens read-only.
    QString unsettled_swap;
};

class QimuWindow : public QMainWindow {
    Q_OBJECT
public:
    // `commercial_session`: the cloud account of this run; absent in local mode.
    explicit QimuWindow(const QString& initial_capture_path = {},
                        std::shared_ptr<CommercialSession> commercial_session = nullptr,
                        QimuWindowOptions options = {});
    ~QimuWindow() override;

    static QString _stylesheet(const QString& theme_mode = QStringLiteral("light"));
    static WriteScope _write_scope_for_navigation_key(const QString& key);

    // Fields the rest of the window reads.
    QString data_root;
    DatabaseHealthReport health_report;
    bool health_protection = false;
    // False when the data folder cannot be written: the window then runs in read-only protection.
    bool data_root_writable = true;
    // The read-only reason when an interrupted swap of the data folder is still to settle.
    QString unsettled_swap;
    bool read_only = false;
    QString file_library_startup_error, board_startup_error, workflow_startup_error, visual_search_startup_error,
        resource_link_startup_error, batch_metadata_startup_error;
    QString log_path;
    QString current_nav = QStringLiteral("all");
    QString theme_mode = QStringLiteral("light");
    int _last_details_width = 330;
    bool asset_details_user_collapsed = false;
    QStringList capture_queue;
    QString capture_previous_nav;

    QLabel* read_only_banner = nullptr;
    QStackedWidget* content_stack = nullptr;

    LibraryRepository* library() const { return library_.get(); }
    UiPreferences* ui_preferences() const { return ui_preferences_.get(); }
    WebsiteBookmarkStore* website_bookmarks() const { return website_bookmarks_.get(); }
    PatternSheetStore* pattern_sheet_store() const { return pattern_sheet_store_.get(); }
    StoreRadarStorage* store_radar_storage() const { return store_radar_storage_.get(); }
    StoreRadarService* store_radar_service() const { return store_radar_service_.get(); }
    StoreRadarImporter* store_radar_importer() const { return store_radar_importer_.get(); }
    StoreRadarPage* store_radar() const { return store_radar_page_; }
    InspirationBoardRepository* board_store() const { return board_store_.get(); }
    DesignWorkflowRepository* workflow_store() const { return workflow_store_.get(); }
    FileLibraryRepository* file_library() const { return file_library_.get(); }
    QString protected_view_dir() const;
    bool startup_backup_scheduled() const { return startup_backup_scheduled_; }
    BackupPackageService* backup_service() const { return backup_service_.get(); }
    bool closing() const { return _closing; }
    // The open game window; null when there is none.
    QWidget* game_window() const { return game_window_; }

    QString _read_only_message() const;
    bool _module_write_allowed(WriteScope scope) const;
    bool _ensure_writable(WriteScope scope = WriteScope::LIBRARY);
    void _apply_write_mode();

    static int _valid_saved_splitter_width(const QString& text, int minimum, int fallback,
                                           std::optional<int> maximum = std::nullopt);

    // ----- window layout: toolbar, sidebar, collection area, pages, quick note ----------------
    QToolBar* main_toolbar = nullptr;
    // The search field's own toolbar at the right end of the toolbar row (see _build_toolbar).
    QToolBar* search_toolbar = nullptr;
    QLineEdit* search = nullptr;
    // Filter key -> its combo box, in toolbar order.
    std::map<QString, QComboBox*> filter_combos;
    QSlider* size_slider = nullptr;
    QToolButton* grid_button = nullptr;
    QToolButton* list_button = nullptr;
    QToolButton* management_mode_button = nullptr;
    QToolButton* gallery_mode_button = nullptr;
    QToolButton* visual_search_toolbar_button = nullptr;
    QToolButton* import_button = nullptr;
    QToolButton* reset_filters_button = nullptr;
    QToolButton* navigation_back_button = nullptr;
    QToolButton* navigation_forward_button = nullptr;
    QWidget* toolbar_search_stretch = nullptr;
    QAction* toolbar_search_stretch_action = nullptr;
    QAction* toolbar_search_action = nullptr;
    QSplitter* workspace_splitter = nullptr;
    QFrame* sidebar = nullptr;
    NavigationTree* nav_tree = nullptr;
    DetailsPanel* details = nullptr;
    QFrame* collection_header = nullptr;
    QLabel* collection_title = nullptr;
    QLabel* collection_count = nullptr;
    QStackedWidget* view_stack = nullptr;
    AssetGrid* grid = nullptr;
    QAbstractScrollArea* grid_scroll = nullptr;
    AssetListWidget* list_view = nullptr;
    QWidget* gallery_page = nullptr;
    ImmersiveGallery* gallery = nullptr;
    QPushButton* gallery_previous_button = nullptr;
    QPushButton* gallery_next_button = nullptr;
    QLabel* gallery_position = nullptr;
    QComboBox* gallery_effect_combo = nullptr;
    ImportDropLabel* empty_state = nullptr;
    // The module pages, in page-stack order. A page built after the first paint holds its place
    // with an empty widget of the same name until then.
    QWidget* file_library_page = nullptr;
    // The same page with its own interface.
    FileLibraryPage* file_library_page_widget() const { return file_library_page_; }
    CapturePreviewWidget* capture_preview = nullptr;
    QWidget* ai_analysis_center = nullptr;
    QWidget* ai_image_workbench = nullptr;
    QWidget* ai_ppt_workbench = nullptr;
    QWidget* store_radar_page = nullptr;
    QWidget* pattern_sheet_page = nullptr;
    BoardCatalog* board_catalog = nullptr;
    QWidget* board_workspace = nullptr;
    QWidget* workflow_center = nullptr;
    QFrame* quick_note_bar = nullptr;
    QLineEdit* quick_note_edit = nullptr;
    QPushButton* quick_note_clear_button = nullptr;

    QToolButton* _icon_button(const QString& tooltip, int standard_pixmap, bool enabled = true);
    QToolButton* _command_button(const QString& text, int standard_pixmap, bool enabled = true);
    static QIcon _visual_search_icon();
    void _sync_toolbar_search_to_details(int width = 0);
    void _update_search_toolbar();
    void _asset_card_width_changed(int size);
    void _update_view_buttons();
    void _queue_quick_note_save(const QString& text);
    void _save_quick_note();
    // Writes the note, throwing when it cannot be written.
    void _write_quick_note();
    // Whether the note holds text that its last write could not store.
    bool quick_note_unwritten() const { return quick_note_unwritten_; }
    void _clear_quick_note();
    // Asks before the quick note is emptied; a test answers instead of the box.
    virtual bool _confirm_clear_quick_note();
    QTimer* quick_note_timer() const { return quick_note_timer_; }
    // The wait of that timer: restarted by every keystroke, never beyond the cap after the first.
    AutosaveWait quick_note_wait{QUICK_NOTE_DEBOUNCE_MS, AUTOSAVE_MAX_DELAY_MS};

    // ----- pane sizing ------------------------------------------------------------------------
    int _restored_sidebar_width = 245;
    std::optional<int> _pending_sidebar_width;
    std::optional<int> _pending_details_width;
    QTimer* workspace_splitter_preferences_timer() const { return splitter_preferences_timer_; }

    void _apply_restored_sidebar_width();
    void _workspace_splitter_moved(int position, int index);
    void _flush_workspace_splitter_preferences();
    bool _asset_details_should_be_visible() const;
    void _sync_asset_details_panel();
    void _set_asset_details_visible(bool visible);
    void _ensure_asset_details_width();

    // ----- menus, settings toggles and shortcuts ----------------------------------------------
    QAction* import_library_action = nullptr;
    QAction* backup_database_action = nullptr;
    QAction* commercial_account_action = nullptr;
    QAction* backup_restore_action = nullptr;
    QAction* autostart_action = nullptr;
    QAction* screenshot_hotkey_action = nullptr;
    QAction* bookmark_single_click_action = nullptr;
    QAction* board_minimap_action = nullptr;
    QAction* board_shadow_action = nullptr;
    QAction* board_low_performance_action = nullptr;
    QActionGroup* theme_action_group = nullptr;
    std::map<QString, QAction*> theme_actions;
    QAction* about_action = nullptr;
    QAction* contact_support_action = nullptr;

    QList<QShortcut*> _asset_shortcuts;
    QList<QShortcut*> _capture_shortcuts;
    QShortcut* navigation_back_shortcut = nullptr;
    QShortcut* navigation_forward_shortcut = nullptr;
    QShortcut* global_search_shortcut = nullptr;
    // Inputs of the asset shortcut rule that other parts of the window set.
    bool _board_editor_shortcuts_blocked = false;
    std::optional<QVariantMap> capture_draft;

    void _show_commercial_account();
    // The cloud account of this run; null in local mode.
    const std::shared_ptr<CommercialSession>& commercial_session() const { return commercial_session_; }
    // The cloud account's AI gateway client, over which the AI pages build their gateway
    // providers; null in local mode.
    std::shared_ptr<CommercialAIClient> ai() const;
    void _toggle_autostart(bool enabled);
    void _toggle_board_minimap(bool enabled);
    void _show_about();
    void _show_contact_support();
    QString _effective_theme() const { return QStringLiteral("light"); }
    void _set_theme_mode(const QString& mode);
    void _refresh_direct_theme_colors();
    void _refresh_popup_theme();
    bool _popups_themed = false;
    // The popups of the combo boxes and menus under `root` in the window's colours.
    void _apply_popup_theme(QWidget* root);
    void _register_asset_shortcuts();
    void _sync_asset_shortcuts_for_content(int index = -1);
    bool _ai_workspace_owns_asset_shortcuts() const;
    // Shows the warning box of a failed autostart change; a test records it instead.
    virtual void _show_autostart_failure(const QString& text);

    // ----- toolbar, menu and details-panel commands -------------------------------------------
    // Each runs guarded.
    void _navigate_back();
    void _navigate_forward();
    void _import_images();
    void _open_visual_search(std::optional<qint64> current_asset_id = std::nullopt);
    void _save_details();
    void _queue_autosave();
    void _save_discrete_detail_change();
    void _import_external_into_current(const QStringList& paths);
    void _import_library_overwrite();
    void _backup_database();
    void _show_backup_restore();
    void _configure_screenshot_hotkey();
    void _paste_images();
    void _copy_selected_assets_to_clipboard();
    void _show_global_quick_search();

    // Resource links: what an endpoint in any module is right now, and what the picker offers.
    ResourceLinkRepository* resource_link_repository() const { return resource_link_repository_.get(); }
    ResourceState _resolve_resource_state(const QString& resource_type, const QString& resource_id) const;
    QList<QVariantMap> _resource_candidates(qint64 source_asset_id) const;
    // The same candidates as plain texts, as the picker takes them.
    QList<ResourceCandidate> _resource_candidate_list(qint64 source_asset_id) const;
    // The candidates of the other modules (boards, cards, files, workflow items), in the
    // picker's order; the quick search takes these beside its own asset entries.
    QList<QVariantMap> _module_resource_candidates() const;
    static QString _board_item_resource_type(const QString& item_type);
    // The section of the details panel: what it lists, and its four actions.
    ResourceLinksSection* resource_links_section() const { return resource_links_section_; }
    void _refresh_resource_links(std::optional<qint64> asset_id);
    void _add_resource_link();
    void _remove_resource_link(const QString& link_id);
    void _open_linked_resource(const QString& resource_type, const QString& resource_id);
    void _locate_linked_resource(const QString& resource_type, const QString& resource_id);
    // The board editor on a board.
    void _open_board(const QString& board_id);

    // Quick search (Ctrl+K): what it offers, and carrying out a choice.
    QList<QVariantMap> _global_search_candidates() const;
    void _activate_global_search_result(const QVariantMap& candidate);

    BatchMetadataService* batch_metadata_service() const { return batch_metadata_service_.get(); }
    ImportService* import_service() const { return import_service_.get(); }
    // Batch edit of the given assets; the library is reloaded when the dialog commits.
    void _open_batch_metadata(const QList<qint64>& asset_ids);

    // Reloads every asset record; the ids are the selection to show afterwards.
    void refresh_library(const QList<qint64>& selected_ids = {});

    // The loaded asset records (newest first, trashed included), the filtered ones shown, and id -> record.
    QList<AssetRecord> records;
    QList<AssetRecord> visible_records;
    QList<qint64> visible_ids;  // parallel to visible_records
    QHash<qint64, AssetRecord> records_by_id;

public slots:
    void receive_desktop_request(const QString& message_type, const QString& draft_path, bool activate);

signals:
    // Emitted after a desktop request has been taken in (for the capture intake and for tests).
    void desktop_request_received(const QString& message_type, const QString& draft_path, bool activate);

protected:
    void closeEvent(QCloseEvent* event) override;

    // Modal parts of the quick search and the link picker; a test answers them instead.
    virtual void _exec_global_quick_search(GlobalQuickSearchDialog& dialog);
    virtual void _exec_resource_picker(ResourcePickerDialog& dialog);

    // Writes that must succeed before the window may close. Each throws on failure; the default
    // ones have nothing to write until the details panel and the board editor are part of the
    // window.
    virtual void _flush_pending_autosave_for_close();
    virtual void _close_board_session_for_close();

    enum class CloseFailureChoice { Retry, Discard, Cancel };
    // Asked when a save before closing failed: try again, close without the unsaved changes, or
    // stay open.
    virtual CloseFailureChoice _ask_after_close_save_failure(const QString& what, const QString& error);
    // Asked when a details edit could not be saved before the panel shows other assets or the
    // library reloads: try again, drop the edit, or stay on the edited asset.
    virtual CloseFailureChoice _ask_after_autosave_failure(const QString& error);
    // The warning box both questions share: "重试", the given discard label, "取消".
    CloseFailureChoice _ask_retry_discard_cancel(const QString& text, const QString& discard_label);

    void _run_startup_backup();
    void _create_backup_service();

public:
    // ----- manual backup, restore and overwrite import (main_window_backup_restore.cpp) -------
    // The restore's last step before its swap: writes every pending edit, then quiets the program
    // (timers, workers, open connections). Throws, refusing the restore, when an edit could not
    // be written.
    void _save_edits_and_quiet_writers_for_restore();
    // After a restore or an import that failed once the program was quiet: the previous library
    // is in place, and what the quieting stopped runs again.
    void _resume_after_failed_restore();
    // After a restore or an import whose rollback did not finish: the data folder is half
    // replaced or missing, and the journal waits for the next start. Nothing restarts, the window
    // turns read-only with `notice` (naming where the library is) in its banner, and the swap's
    // lock is kept until the program ends.
    void _stay_quiet_after_incomplete_rollback(const QString& notice, std::shared_ptr<swap_journal::Hold> swap_hold);
    // Writes what every editor and page still holds: the details autosave, the file and
    // pattern-progress details, the open board, the AI PPT project, the AI image draft, the quick
    // note and the pane widths. Returns the failures as "what：error"; those edits stay pending.
    QStringList _save_pending_edits();
    std::optional<QString> _choose_library_import_source();
    // Starts the program again and closes this window one event-loop turn later.
    void _restart_after_library_import(const QString& done_text = QStringLiteral("资料库已导入"));
    // True once a restore or an overwrite import replaced the data folder in this run, or left it
    // half replaced: nothing of this run is written into it any more.
    bool overwrite_import_applied() const { return overwrite_import_applied_; }

protected:
    virtual int _exec_backup_restore_dialog(BackupRestoreDialog& dialog);
    virtual QString _ask_library_import_file(const QString& title, const QString& start, const QString& filter);
    // Starts the program detached; false with `error` set when it could not be started.
    virtual bool _launch_restart(const QString& program, const QStringList& arguments, const QString& working_dir,
                                 QString& error);

private:
    // Removes the library a restore left aside once this start opened the restored one.
    void _settle_previous_restore();
    // From now on nothing of this run's state is written into the data folder: pending edits
    // are dropped and the window turns read-only. Called once the data folder was replaced.
    void _data_replaced();
    // Stops what writes the data folder or holds it open, remembering what ran, and turns every
    // store of the run read-only: called before the first file of a restore or an import moves.
    void _quiet_writers();
    bool writers_quiet_ = false;
    // The write mode to go back to when the swap rolls back.
    bool read_only_before_quiet_ = false;
    QList<QPointer<QTimer>> quieted_timers_;
    bool resume_visual_index_ = false;
    bool resume_external_refresh_ = false;
    // Held from an incomplete rollback until the program ends.
    std::shared_ptr<swap_journal::Hold> unfinished_swap_hold_;

protected:
    void _application_state_changed(Qt::ApplicationState state);
    void _disconnect_application_signals();

private:
    void _open_ui_preferences(const QimuWindowOptions& options);
    void _load_ui_preferences(const QimuWindowOptions& options);
    void _build_ui();
    // ----- window layout (private) ----------------------------------------------------------
    void _build_menu();
    void _build_library_search();
    void _build_toolbar();
    QFrame* _build_sidebar();
    QWidget* _build_collection_area();
    void _build_pages();
    QFrame* _build_quick_note_bar();
    void _build_details_panel();
    void _restore_workspace_widths();
    // A notice for the user: it keeps the status bar for its time (0: until another replaces it)
    // against the progress of background work.
    void _show_status(const QString& text, int timeout_ms);
    // The progress or outcome of work the user did not wait for. It never replaces a notice that
    // is still showing: it waits until the notice's time has run out, the latest one first.
    void _show_background_status(const QString& text, int timeout_ms);
    // The background work has ended: its waiting text is dropped and its shown text cleared.
    void _end_background_status();
    void _show_waiting_background_status();
    // Runs `save` until it succeeds or the user gives up; false when the close must be cancelled.
    bool _save_before_close(const QString& what, const std::function<void()>& save);
    void _guarded(const QString& action, const std::function<void()>& command);

    std::shared_ptr<CommercialSession> commercial_session_;
    QString initial_capture_path_;
    bool _closing = false;
    bool _restoring_ui_preferences = false;
    bool startup_backup_scheduled_ = false;
    bool overwrite_import_applied_ = false;
    // From the choice of the source to the end of the swap: a second import waits for this one.
    bool library_import_running_ = false;

    std::unique_ptr<TemporaryWorkFolder> _protected_tempdir;
    std::shared_ptr<LibraryRepository> library_;
    std::shared_ptr<UiPreferences> ui_preferences_;
    std::unique_ptr<WebsiteBookmarkStore> website_bookmarks_;
    // The service keeps a reference to the storage, so it is declared after it and goes first.
    std::unique_ptr<StoreRadarStorage> store_radar_storage_;
    std::unique_ptr<StoreRadarService> store_radar_service_;
    std::unique_ptr<StoreRadarImporter> store_radar_importer_;
    std::unique_ptr<PatternSheetStore> pattern_sheet_store_;
    std::unique_ptr<FileLibraryRepository> file_library_;
    std::unique_ptr<InspirationBoardRepository> board_store_;
    std::unique_ptr<DesignWorkflowRepository> workflow_store_;
    std::unique_ptr<ResourceLinkRepository> resource_link_repository_;
    ResourceLinksSection* resource_links_section_ = nullptr;
    void _build_resource_links_section();
    std::unique_ptr<BatchMetadataService> batch_metadata_service_;
    std::unique_ptr<ImportService> import_service_;
    std::shared_ptr<BackupPackageService> backup_service_;
    // Declared after the service: it goes first, stopping its worker, when the window goes.
    std::shared_ptr<StartupBackupRun> startup_backup_run_;

    QTimer* navigation_history_timer_ = nullptr;
    QTimer* splitter_preferences_timer_ = nullptr;
    QTimer* quick_note_timer_ = nullptr;
    // The status bar's last notice and background text, and the background text held back by a
    // notice.
    QString status_notice_;
    QString background_status_;
    std::optional<std::pair<QString, int>> waiting_background_status_;
    bool quick_note_unwritten_ = false;
    QTimer* details_autosave_timer_ = nullptr;
    QMetaObject::Connection application_state_connection_;
    QPointer<QWidget> game_window_;

    // ===== Asset, folder and file-category commands ================================================
public:
    // Selected grid ids, in the order the visible records are shown.
    QList<qint64> _selected_asset_ids_in_visible_order() const;
    void _select_all_visible_assets();
    void _clear_asset_selection();
    void _trash_selected_assets_from_shortcut();
    void _export_selected_assets_from_shortcut();
    void _show_asset_context_menu(const QList<qint64>& asset_ids, qint64 clicked_asset_id,
                                  const QPoint& global_position);
    // The caller owns the menu; nullptr when it would have no entries.
    QMenu* _build_asset_context_menu(const QList<qint64>& asset_ids,
                                     std::optional<qint64> clicked_asset_id = std::nullopt);
    void _confirm_move_assets_to_trash(const QList<qint64>& asset_ids);
    void _restore_selection();
    void _delete_selection_forever();
    bool _confirm_permanent_delete(int selected_count);
    void _open_preview(qint64 item_id);
    // Menu entries whose commands belong to the export and clipboard side of the window.
    void _export_asset_images_from_menu(const QList<qint64>& asset_ids);
    void _export_asset_data_from_menu(const QList<qint64>& asset_ids);
    void _copy_asset_images_from_menu();

    void _create_folder(std::optional<qint64> parent_id = std::nullopt);
    void _rename_folder(qint64 folder_id);
    void _delete_folder(qint64 folder_id);
    void _show_folder_content(qint64 folder_id);
    void _move_folder_from_drop(qint64 folder_id, std::optional<qint64> parent_id, int new_index);
    void _assign_assets_from_drop(const QList<qint64>& asset_ids, qint64 folder_id);
    void _show_file_library_context_menu(QTreeWidgetItem* item, const QPoint& position);
    // The caller owns the menu; nullptr for items that get none.
    QMenu* _build_file_library_context_menu(QTreeWidgetItem* item);
    void _create_file_category(const QString& parent_id = {});
    void _rename_file_category(const QString& category_id);
    void _delete_file_category(const QString& category_id);
    void _choose_import_into_file_category(const QString& category_id);
    void _choose_import_into_file_library();
    void _move_file_category_from_drop(const QString& category_id, const std::optional<QString>& parent_id,
                                       int new_index);
    void _move_managed_files_from_drop(const QStringList& item_ids, const QString& category_id);
    void _import_files_into_file_library(const QStringList& paths, const std::optional<QString>& category_id);
    // Copies files into the file library, reports failures in one box and the count in the status bar.
    void _import_paths_into_file_library(const QStringList& paths, const QString& category_id);

    // The folder a pending browser capture will be filed into.
    std::optional<qint64> capture_target_folder_id;

    // Hooks for the modal parts, so tests answer them offscreen. The message box hook returns the
    // clicked button, nullptr when the box was closed.
    virtual QAbstractButton* _exec_command_box(QMessageBox& box);
    virtual std::optional<QString> _ask_command_text(const QString& title, const QString& label,
                                                     const QString& text = {});
    virtual QStringList _ask_open_file_names(const QString& title, const QString& folder, const QString& filter);
    virtual void _exec_command_menu(QMenu& menu, const QPoint& global_position);
    virtual void _exec_preview_dialog(ImagePreviewDialog& dialog);

private:
    QMessageBox::StandardButton _ask_command_question(const QString& title, const QString& text,
                                                      QMessageBox::StandardButton default_button);
    void _show_command_box(QMessageBox::Icon icon, const QString& title, const QString& text);
    void _select_navigation_item(QTreeWidgetItem* item);
    // ===== end of the asset, folder and file-category commands ======================================

    // ===== Navigation tree: population, expansion, column fitting ================================
public:
    // Items of the latest build by id; refilled by every build.
    QHash<qint64, QTreeWidgetItem*> _folder_items;
    QHash<QString, QTreeWidgetItem*> _file_category_items;
    QHash<QString, QTreeWidgetItem*> _bookmark_group_items;
    QHash<QString, QTreeWidgetItem*> _bookmark_items;

    // Creates `nav_tree` under `parent` (once), wires its signals to this window and fills it.
    NavigationTree* _create_navigation_tree(QWidget* parent);
    void _populate_navigation();
    QTreeWidgetItem* _find_navigation_item(const QString& key) const;
    // The label of the row that names a place: the current row when it carries the key (the file
    // library's section row and "全部文件" share one), else the first row with it; empty without one.
    QString _navigation_row_label(const QString& key) const;
    QIcon _navigation_icon(const QString& key, const QString& kind) const;
    void _configure_navigation_columns();
    void _refresh_navigation_write_flags();
    void _save_tree_expansion(QTreeWidgetItem* item, bool expanded);
    void _workflow_counts_changed(const QVariantMap& counts);
    void _workflow_project_count_changed(int count);
    void _refresh_board_navigation_counts();
    // The board catalogue page, and its refill from the store in the current view's mode.
    BoardCatalog* _build_board_catalog();
    void _refresh_board_catalog();
    // The board open in the editor, empty when none; the editor's page sets it.
    QString open_board_id;
    // The workflow center's latest counts (projects, tasks, overdue, trash); empty until it reports.
    QVariantMap workflow_navigation_counts;

private:
    QTreeWidgetItem* _add_navigation_item(QTreeWidgetItem* parent, const QString& label, const QString& key,
                                          const QString& kind, const QString& count = {});
    QTreeWidgetItem* _add_nav_section(const QString& label, const QString& key,
                                      const QList<QPair<QString, QString>>& entries,
                                      const QMap<QString, qint64>& counts);
    QTreeWidgetItem* _add_bookmark_section();
    QTreeWidgetItem* _add_file_library_section();
    QTreeWidgetItem* _add_inspiration_section();
    QTreeWidgetItem* _add_workflow_section();
    QTreeWidgetItem* _add_folder_section();
    void _apply_navigation_structure(const QList<QTreeWidgetItem*>& roots);
    void _restore_navigation_expansion();
    void _refresh_navigation_tooltips();
    bool _library_tree_writable() const;
    // Open state of a library section ("资料库", "智能文件夹", "文件夹分类"); open when unreadable.
    bool _section_open(const QString& key) const;
    bool _file_library_tree_writable() const;
    // Open states gathered while a build creates rows, applied once the rows stand in the tree.
    QHash<QTreeWidgetItem*, bool> navigation_open_states_;
    // ===== end of the navigation tree ================================================================

    // ===== Details autosave ===========================================================================
public:
    // The asset whose details were edited and not saved yet, and whether such an edit waits.
    std::optional<qint64> _autosave_record_id;
    bool _autosave_dirty = false;
    QTimer* autosave_timer() const { return details_autosave_timer_; }
    // The wait of that timer: restarted by every keystroke, never beyond the cap after the first.
    AutosaveWait details_autosave_wait{AUTOSAVE_DEBOUNCE_MS, AUTOSAVE_MAX_DELAY_MS};

    // Saves the waiting details edit; true when nothing is pending afterwards, false when the save
    // failed (the edit then stays pending for the next try). Without refresh nothing is redrawn.
    bool _flush_pending_autosave(bool refresh = true);
    // Names of the panel values that differ from the stored record; all of them without a record.
    static QSet<QString> _detail_changed_fields(const std::optional<QVariantMap>& previous, const QVariantMap& values);
    // Lays a freshly saved record over the loaded one and updates its card without a reload.
    void _replace_saved_record_locally(const QVariantMap& updated);
    // Run before the panel shows `next_ids` or, with `reload`, before the library reloads: a
    // waiting edit is saved first, and when that fails the user chooses. False when the edit is
    // kept: the edited asset stays shown, and a selection goes back to it.
    bool _settle_pending_autosave(const QList<qint64>& next_ids, bool reload);
    // The asset whose details were saved while the panel showed it: it stays listed and selected,
    // even when the search or a filter no longer matches it, until the user leaves it.
    std::optional<qint64> _held_asset_id;
    // Whether the list shows the held asset only because it is held.
    bool _held_asset_outside_filter = false;
    // The user left the held asset (another selection, search, filter or place): from now on the
    // list follows its search and filters. With `follow`, a list that kept the asset against
    // them is worked out anew on the next turn of the event loop.
    void _release_held_asset(bool follow);

private:
    // Message of the latest failed autosave, handed to the close sequence.
    QString autosave_error_;
    // Set while a release waits for its turn to work the list out anew; and whether that turn
    // reloads the library, as after a save by the wait.
    bool _follow_filters_queued = false;
    bool _follow_reload_queued = false;
    // Works the list out anew on the next turn of the event loop.
    void _follow_filters_later(bool reload);
    // Puts the held asset back where it was in the list just worked out, when the search or the
    // filters dropped it while it is still the one selected.
    void _keep_held_asset(const QList<qint64>& wanted, qsizetype held_row);
    // ===== end of details autosave ====================================================================

    // ===== Asset import, paste, export and copy ======================================================
public:
    // Imports of at least this many sources show the progress dialog straight away.
    static constexpr int IMPORT_PROGRESS_DIALOG_MINIMUM = 20;

    std::optional<qint64> _current_import_folder_id() const;
    QString _current_import_target_name() const;
    void _import_files_into_folder(const QStringList& paths, qint64 folder_id);
    // The one runner of every import; `cleanup` files are removed when it ends, however it ends.
    ImportResult _run_import(const QStringList& paths, std::optional<qint64> folder_id,
                             const QStringList& cleanup = {});
    void _export_assets(const QList<qint64>& asset_ids);
    void _export_asset_data(const QList<qint64>& asset_ids);
    QString _export_filename(const QVariantMap& record) const;
    // The bytes of the JSON asset export for the given records, stamped with `exported_at`.
    QByteArray _asset_data_json(const QList<QVariantMap>& items, const QDateTime& exported_at) const;
    // A new, not yet existing staging path for a pasted image.
    QString _clipboard_staging_path() const;
    // The selected asset ids of the current view, in the order the view shows them.
    QList<qint64> _selected_assets_in_visible_order() const;
    // `path` when free, else "{stem} ({k}){suffix}" with the first k that is neither taken on
    // disk nor in `reserved`.
    static QString _free_export_path(const QString& path, const QSet<QString>& reserved, bool path_itself_allowed);

protected:
    // Boxes and file dialogs of these commands; a test answers them instead.
    virtual void _show_transfer_message(int icon, const QString& title, const QString& text);
    virtual QStringList _ask_import_files(const QString& title, const QString& start, const QString& filter);
    virtual QString _ask_save_file(const QString& title, const QString& start, const QString& filter);
    virtual QString _ask_export_folder(const QString& title, const QString& start);
    // Local wall-clock time for staging names and export stamps.
    virtual QDateTime _transfer_now() const;

private:
    bool import_running_ = false;
    // ===== end of asset import, paste, export and copy ===============================================
    // ===== Browsing: navigation dispatch, view modes, filters, selection ========================
public:
    // Tree slots. Without an item the tree's current row is taken.
    void _handle_navigation(QTreeWidgetItem* item = nullptr);
    void _navigation_item_clicked(QTreeWidgetItem* item, int column = 0);
    void _navigation_item_double_clicked(QTreeWidgetItem* item, int column = 0);
    // Shows the place of `current_nav`; without ids the grid's selection is kept where visible.
    void _apply_current_view(const std::optional<QList<qint64>>& selected_ids = std::nullopt);

    void _refresh_filter_options();
    // Whether the grid still shows only the first records of a library that is loading; the
    // counts and filter options are left out until the whole library is in.
    bool _showing_first_records() const { return _first_records_shown; }
    // Takes in the whole library now (waiting for its load) where the first records are shown.
    void _complete_first_records();
    // The same for readers of `records` that are const: they need every asset, not the first.
    void _need_whole_library() const;
    void _set_combo_options(QComboBox* combo, const QString& label, const QList<FacetOption>& entries);
    QVariantMap _current_filters() const;
    void _reset_filters();
    void _filter_navigation_changed();
    void _search_navigation_changed();

    void _restore_view_preferences();
    void _switch_management_view(int index);
    void _switch_to_management_mode();
    void _switch_to_gallery_mode();
    void _view_changed(int index);
    void _gallery_effect_changed(int index = -1);
    void _update_gallery_buttons();
    void _handle_gallery_current(qint64 item_id);

    void _handle_grid_selection();
    void _handle_list_selection();
    void _sync_list_selection(const QList<qint64>& ids);
    void _show_details(const QList<qint64>& selected_ids);
    void _populate_list();
    ImmersiveGallery* immersive_gallery() const;

    bool _syncing_selection = false;
    // Set by the history while it puts a recorded state back.
    bool _restoring_navigation_history = false;

private:
    void _connect_gallery();
    void _show_module_page(QWidget* page);
    // Opens the module page of a place; false when `key` is a library place.
    bool _open_module_place(const QString& key);
    void _set_current_place(const QString& key, const QString& title);
    void _restore_navigation_row(const QString& key);
    // The game window: opened, or brought to the front, from its tree row; closed with the window.
    void _open_game_window();
    void _close_game_window();
    void _schedule_visual_reindex();
    // Library writability the panels were last set for; the write mode is applied again only
    // when it differs.
    std::optional<bool> _applied_library_writable;
    // ===== end of browsing ==========================================================================

    // ===== Navigation history =========================================================================
public:
    // The visited places, oldest first, and the one shown now; -1 before the history starts.
    QList<QVariantMap> _navigation_history;
    int _navigation_history_index = -1;
    QTimer* navigation_history_timer() const { return navigation_history_timer_; }

    // The present place as a history entry: nav, search, filters, view_index, selected_ids,
    // grid_scroll, list_scroll, gallery_id.
    QVariantMap _capture_navigation_state() const;
    // What makes two entries the same place: key, search, filters and view; not selection or scroll.
    static QVariantList _navigation_identity(const QVariantMap& state);
    void _reset_navigation_history();
    void _update_current_history_snapshot();
    void _record_navigation_state();
    void _restore_navigation_state(const QVariantMap& state);
    void _update_navigation_history_buttons();

private:
    // Steps the browse code takes around a change of place and after filter or search typing.
    void _history_leave();
    void _history_restart_timer();
    void _navigation_history_timeout();
    // ===== end of navigation history ==================================================================

    // ===== Navigation tree context menus and bulk operations =====================================
public:
    // Slot of the tree's context menu request; `position` is in viewport coordinates.
    void _show_folder_context_menu(const QPoint& position);
    // True when the row has a bulk menu (a trash or favourites row) and it was shown.
    bool _show_bulk_navigation_context_menu(QTreeWidgetItem* item, const QPoint& position);
    // The caller owns the menu; nullptr for rows without bulk operations.
    QMenu* _build_bulk_navigation_context_menu(QTreeWidgetItem* item);
    // Each store operation returns how many items it changed.
    using BulkOperation = std::function<int()>;
    void _run_bulk_restore(const QString& module, int count, const BulkOperation& operation, const QString& key);
    void _run_empty_trash(const QString& module, int count, const BulkOperation& operation, const QString& key);
    void _run_clear_all_favorites(const QString& module, int count, const BulkOperation& operation, const QString& key);
    void _run_bulk_navigation_operation(const QString& module, const QString& verb, const BulkOperation& operation,
                                        const QString& key);
    // Reads the page of the key's module again from its store (the asset library for library keys).
    void _refresh_module_page_for_key(const QString& key);
    // Menu of the board rows.
    void _show_board_context_menu(QTreeWidgetItem* item, const QPoint& position);

private:
    // The folder menu of the asset library for a folder row, or for "文件夹分类" and empty space
    // when `item` is null.
    std::unique_ptr<QMenu> _build_folder_context_menu(QTreeWidgetItem* item);
    // Yes/No box with No as default; true only for Yes.
    bool _confirm_bulk_operation(QMessageBox::Icon icon, const QString& title, const QString& text, bool danger);
    // ===== end of navigation tree context menus and bulk operations ==============================

    // ===== Website bookmarks: dialog, tree menu and actions =========================================
public:
    // The tree's menu for the bookmark section, group and bookmark rows; nothing for other rows.
    // `position` is in the tree viewport's coordinates.
    void _show_bookmark_context_menu(QTreeWidgetItem* item, const QPoint& position);
    // The caller owns the menu; nullptr for rows that get none.
    QMenu* _build_bookmark_context_menu(QTreeWidgetItem* item);

    void _create_bookmark_group();
    void _rename_bookmark_group(const QString& group_id);
    void _move_bookmark_group(const QString& group_id, int index);
    void _delete_bookmark_group(const QString& group_id);
    void _reorder_bookmark_group_from_drop(const QString& group_id, int index);
    void _add_bookmark(const QString& group_id = {});
    void _edit_bookmark(const QString& bookmark_id);
    void _delete_bookmark(const QString& bookmark_id);
    void _move_bookmark_relative(const QString& bookmark_id, int delta);
    void _move_bookmark_from_drop(const QString& bookmark_id, const QString& group_id, int new_index);
    void _reorder_bookmark_from_drop(const QString& bookmark_id, const QString& group_id, int new_index);
    // Makes the row current without opening a page or storing open states; the stored open
    // states of the bookmark section and its groups win over Qt's opening of the row's parents.
    void _select_reordered_bookmark_item(QTreeWidgetItem* item);
    void _open_bookmark_item(QTreeWidgetItem* item);

    // Index appended to when a bookmark moves to another group from the menu.
    static constexpr int BOOKMARK_APPEND_INDEX = 1000000;

protected:
    // Modal parts and the hand-over to the browser; a test answers or records them instead.
    virtual int _exec_bookmark_dialog(WebsiteBookmarkDialog& dialog);
    // The index of the chosen entry, nothing when cancelled.
    virtual std::optional<int> _ask_command_item(const QString& title, const QString& label, const QStringList& items,
                                                 int current = 0);
    // False when the desktop refused to open the address.
    virtual bool _open_external_url(const QString& url);
    void _external_url_failed();

private:
    // Shows a failed bookmark change in a warning box titled `title`; true when `change` ran.
    bool _bookmark_change(const QString& title, const std::function<void()>& change);
    // ===== end of website bookmarks =================================================================

    // ===== Store radar (main_window_store_radar.cpp) ===================================================
public:
    // A shop scan the browser left in the store radar inbox: checked, handed to the page, deleted.
    void receive_store_radar_scan(const QString& draft_path, bool activate = false);
    void _open_store_radar_page();
    void _start_store_radar_connection_test();
    bool store_radar_connection_test_running() const;
    // Tests replace the in-process connection test; an empty function restores it.
    using StoreRadarConnectionTest =
        std::function<Json(const Json& scan, const std::function<void(const QString&, const Json&)>& progress)>;
    static void set_store_radar_connection_test(StoreRadarConnectionTest test);

private:
    QWidget* _build_store_radar_page();
    void _apply_store_radar_write_mode(bool read_only);
    // Waits a bounded time for a running connection test and cuts it off from the page.
    void _stop_store_radar_connection_test();
    StoreRadarPage* store_radar_page_ = nullptr;
    std::shared_ptr<StoreRadarTestLink> store_radar_test_link_;

    // ===== Browser capture intake =====================================================================
public:
    // Opens, refreshes or queues the capture draft at `draft_path`; an invalid draft is refused
    // with a box (and a rejection reply for its host), nothing else is touched.
    void receive_capture_draft(const QString& draft_path, bool activate = true);
    // Shows, raises and activates the window (or its open modal dialog); true when it became the
    // active window. Otherwise the task bar entry is flashed and the status bar says so.
    bool _bring_to_front(const QString& trace_id = {});
    // A folder click while a draft is open (absent: "未分类").
    void _select_capture_target(std::optional<qint64> folder_id);
    // Makes the tree row of the capture target current, without dispatching it.
    void _restore_capture_target_selection();
    void _capture_preview_ready(const QString& trace_id, qint64 decode_complete_ms, qint64 preview_visible_ms);
    void _capture_preview_failed(const QString& trace_id, const QString& error);
    // "open", "save_anyway" or "cancel" for an image that is already asset `existing_id`.
    QString _duplicate_capture_choice(qint64 existing_id);
    // `workflow_action`: "", "create_task" or "add_to_project".
    void _save_capture_draft(bool add_to_board = false, const QString& workflow_action = {});
    // Navigates to an existing asset (its trash, first folder or "未分类") with it selected. In
    // the capture flow the open draft is finished first as "duplicate_opened"; the screenshot
    // intake passes false. False when no such asset is loaded.
    bool _open_existing_capture(qint64 asset_id, bool capture_flow = true);
    void _cancel_capture_draft(const QString& reason = QStringLiteral("用户取消"));
    // Writes the result file, releases the draft's files and opens the next queued draft.
    void _finish_capture(const Json& result);
    // The first waiting draft, when none is open (a draft that waited for an unsaved details edit).
    void _open_next_queued_capture();

    // Follow-ups after a capture or screenshot is stored: the board choice and the task dialog.
    void _add_asset_to_board_dialog(qint64 asset_id);
    bool _workflow_available_for_write();
    std::optional<QString> _select_workflow_project(const QString& title = QStringLiteral("选择打板项目"));
    // The task dialog with the given defaults; its values when accepted.
    virtual std::optional<QVariantMap> _ask_workflow_task(const QVariantMap& defaults);

private:
    void _open_capture_draft(const QVariantMap& draft, bool activate);
    void _refuse_capture_read_only(const QVariantMap& draft);
    void _set_capture_shortcuts_enabled(bool enabled);
    void _log_capture_stage(const QString& stage, const QString& extra = {});
    QString _capture_trace_id() const;
    // Stores the draft's image as a new asset; nullopt when the user stopped at the duplicate
    // box. Throws with everything undone on failure.
    std::optional<std::pair<qint64, QString>> _store_capture_image();
    // ===== end of browser capture intake ==============================================================

    // ===== Screenshots ================================================================================
public:
    WindowsGlobalHotkey* screenshot_hotkey = nullptr;
    ScreenshotController* screenshot_controller = nullptr;
    // The asset the last screenshot save created; reset when a save starts.
    std::optional<qint64> _last_saved_screenshot_asset_id;

    bool _register_screenshot_hotkey();
    void _start_screenshot_capture();
    void _show_screenshot_preview(const QImage& image);
    bool _save_screenshot_image(const QImage& image, const QVariantMap& values, std::optional<qint64> folder_id);

protected:
    // Runs the preview modally and returns its result code; a test answers instead.
    virtual int _exec_screenshot_preview(ScreenshotPreviewDialog& dialog);

private:
    void _create_screenshot_tools();
    void _close_screenshot_tools();
    // ===== end of screenshots =========================================================================

    // ===== Module page hosting ========================================================================
public:
    // The place the workflow area was entered from (a navigation state with `nav` and
    // `selected_ids`); empty when none was taken.
    QVariantMap _workflow_return_state;
    // Created on the first workflow reminder, when the desktop has a tray.
    QSystemTrayIcon* workflow_tray = nullptr;

    // The two ways pages reach library assets: `_resolve_board_asset` answers from the records of
    // the latest library refresh (trashed included) with `thumb_path` added; the catalogue is read
    // fresh on every call. Pages take them as plain callables through the two providers.
    std::optional<QVariantMap> _resolve_board_asset(qint64 asset_id) const;
    AssetCatalogSnapshot _board_asset_catalog() const;
    AssetResolver board_asset_resolver() const;
    AssetCatalogProvider board_asset_catalog_provider() const;

    // Openers: each sets the place, the header, the chrome and the status, then shows the page.
    void _open_ai_image_workbench();
    void _open_ai_analysis_center();
    void _open_ai_ppt_workbench();
    void _open_pattern_sheet_page();
    PatternSheetPage* pattern_sheet_page_widget() const { return pattern_sheet_page_; }
    // A "files:" key; the title goes to the page, the name of the key's row when none is given.
    void _open_file_library_page(const QString& key, const QString& title = {});
    // While the file library page is shown, the header names and counts what its list shows.
    void _show_file_library_heading();
    void _open_workflow_page(const QString& key);
    // A section the workflow center showed by itself (a counter of its home section) becomes the
    // current place, as if its row had been chosen.
    void _follow_workflow_section(const QString& key);
    void _return_from_workflow();
    // Taken when the workflow area is entered from a place outside it.
    void _take_workflow_return_state();
    void _refresh_file_library_navigation();
    // Hides the library chrome around the board editor, or brings it back.
    void _set_board_editor_mode(bool enabled);
    void _board_presentation_changed(bool presenting);
    void _ai_image_placeholder(const QString& action);
    void _save_ai_image_to_board(const QVariantMap& result);
    void _save_ai_image_to_library(const QVariantMap& result);
    void _show_workflow_notification(const QString& title, const QString& message);

protected:
    // What the module pages list now, for the header count; nothing where the page has not been
    // built.
    virtual int _file_library_listed_count(const QString& view, const QString& category_id) const;
    // What the workflow section shown lists (tasks, projects, templates or trash items); nothing
    // on its home section or without the center.
    virtual std::optional<int> _workflow_listed_count() const;
    void _show_workflow_listed_count();
    virtual void _set_file_library_view(const QString& view, const QString& category_id, const QString& title);
    virtual void _show_workflow_section(const QString& key);
    // Writes the board open in the editor before another page takes its place; the board stays
    // loaded, and a failed write is reported with its edits kept for the next save.
    virtual void _flush_open_board();

private:
    // Builds the file library page into its slot, once; every way to the page calls it first.
    void _build_file_library_page();
    // The workflow center in its slot (the store opened), wired to the window; its queued
    // pattern-progress edits written as the window closes.
    QWidget* _build_workflow_center();
    bool _write_workflow_edits_for_close();
    void _stop_workflow_reminders();
    void _apply_workflow_write_mode();
    void _release_workflow_center();
    WorkflowCenter* workflow_center_page_ = nullptr;
    FileLibraryPage* file_library_page_ = nullptr;
    // The pattern-sheet page and the close step that asks about its unsaved edits.
    void _build_pattern_sheet_page();
    bool _pattern_sheet_allows_close();
    PatternSheetPage* pattern_sheet_page_ = nullptr;
    // Pages the window may build after its first paint, each in a slot that holds its place in
    // the page stack until then.
    void _build_hidden_pages();
    void _build_hidden_pages_after_first_paint();
    QWidget* _workflow_page();
    void _fill_page_slot(QWidget*& slot, QWidget* page);
    QWidget* file_library_slot_ = nullptr;
    QWidget* store_radar_slot_ = nullptr;
    QWidget* pattern_sheet_slot_ = nullptr;
    QWidget* workflow_slot_ = nullptr;
    QWidget* ai_analysis_slot_ = nullptr;
    void _build_ai_analysis_page();
    QWidget* ai_image_slot_ = nullptr;
    void _build_ai_image_page();
    bool _hidden_pages_built = false;
    bool _defer_hidden_pages = false;
    // Until the first paint nothing may load the image codec: its libraries take the dynamic
    // loader's lock for over 100 ms, and the window's show() waits on that lock.
    bool _codec_work_held = false;
    bool _codec_before_first_paint = false;
    bool _visual_index_waits_for_paint = false;
    void _release_codec_work();
    // ----- first records at start-up (main_window_browse.cpp) -----
    bool _first_records_allowed = false;
    bool _first_records_shown = false;
    QTimer* library_load_timer_ = nullptr;
    bool _show_first_records();
    // Whether the grid at `nav` can open on its first records while the library loads.
    static bool _first_records_answer(const QString& nav);
    void _take_whole_library();
    void _show_visible_records(const QList<qint64>& wanted, bool count_known);
    void _show_module_opener(const QString& key, const QString& title, const QString& count, QWidget* page,
                             const QString& status, int status_ms);
    // ===== end of module page hosting =================================================================

    // ===== Visual search (main_window_visual_search.cpp) ==============================================
public:
    // The index of this run; null when it failed to open or was never created.
    std::shared_ptr<VisualSearchIndex> visual_search_index;
    // The background run now going, null when none; a refresh during it asks for one more.
    std::shared_ptr<IndexTask> _visual_index_task;
    bool _visual_index_rerun = false;
    int _visual_index_runs_started = 0;
    // Calls to start a run that are scheduled and not yet due.
    int _visual_index_calls_due = 0;
    // Background runs start this long after a library refresh.
    static constexpr int VISUAL_INDEX_DELAY_MS = 800;

    // The index, or a re-created one once the user agrees; null otherwise.
    std::shared_ptr<VisualSearchIndex> _ensure_visual_search_index();
    std::optional<QSet<qint64>> _visual_scope_resolver(const QString& mode, const QSet<qint64>& folder_ids) const;
    bool _visual_locate_asset(qint64 asset_id);
    void _visual_reveal_file(qint64 asset_id);
    void _run_visual_index();
    void _visual_index_finished(const IndexRunSummary& summary);
    void _visual_index_failed(const QString& message);

protected:
    // The modal dialog and the file manager; a test answers them instead.
    virtual int _exec_visual_search_dialog(VisualSearchDialog& dialog);
    virtual bool _reveal_in_file_manager(const QString& path);

private:
    void _open_visual_search_index();
    void _apply_visual_search_write_mode();
    void _cancel_visual_index();
    // Cancels a background run and waits a bounded time for the runs in flight to end.
    void _stop_visual_index_for_close();
    // ===== end of visual search =======================================================================

    // ===== Board editor page ==========================================================================
public:
    // The board editor in its page slot; `board_workspace` is the same widget.
    BoardWorkspace* board_workspace_page() const { return board_workspace_page_; }
    // Shows the editor page for a live board of the store: its place, the editor chrome, the
    // canvas focused. Loading the board's cards comes with the editing session.
    void _show_board_editor(const QString& board_id);
    // The board and workflow commands reached from the library, the catalogue and the editor.
    BoardLibraryCommands* board_commands = nullptr;

private:
    friend class BoardLibraryCommands;
    BoardWorkspace* _build_board_workspace();
    // The board editor's AI panel waits, like the hidden pages, for the first paint or the first
    // board opened, whichever comes first.
    void _install_board_ai_panel();
    bool _board_ai_panel_installed = false;
    BoardWorkspace* board_workspace_page_ = nullptr;
    // ===== end of board editor page ===================================================================
};

}  // namespace qimu
