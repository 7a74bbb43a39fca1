#pragma once

#include <functional>
#include <memory>

#include <QHash>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include "backup/backup_service.h"

class QLabel;
class QTreeWidgetItem;
class QStackedWidget;
class QTemporaryDir;
class QTimer;

namespace qimu {

class FileLibraryRepository;
class InspirationBoardRepository;
class DesignWorkflowRepository;
class LibraryRepository;
class NavigationTree;
class PatternSheetStore;
class ResourceLinkRepository;
class BatchMetadataService;
class ImportService;
struct ResourceState;
class UiPreferences;
class WebsiteBookmarkStore;

// The modules whose writes are allowed or refused together.
enum class WriteScope { LIBRARY, FILE_LIBRARY, BOARD, WORKFLOW };

// Delay before the automatic start-up backup, so the window is on screen first.
inline constexpr int STARTUP_BACKUP_DELAY_MS = 1200;
inline constexpr int READ_ONLY_REFUSAL_MS = 7000;
inline constexpr int NAVIGATION_HISTORY_DEBOUNCE_MS = 350;
inline constexpr int WORKSPACE_SPLITTER_PREFERENCE_DEBOUNCE_MS = 350;
inline constexpr int QUICK_NOTE_DEBOUNCE_MS = 500;
inline constexpr int AUTOSAVE_DEBOUNCE_MS = 600;

// Red look of the banner while the start-up health check keeps the data read-only.
inline const QString READ_ONLY_BANNER_PROTECTION_STYLE =
    QStringLiteral("background:#b91c1c;color:#ffffff;border-bottom:1px solid #7f1d1d;padding:9px;font-weight:700;");

// The label across the top of the window that says why nothing can be changed. Hidden until the
// window's write mode shows it.
QLabel* create_read_only_banner(QWidget* parent);

// What the constructor may be handed instead of the defaults.
struct QimuWindowOptions {
    // An already built library; the data root is then the folder of its database.
    std::shared_ptr<LibraryRepository> library;
    // Data folder to use instead of the program's own, with the library at its default place in
    // it (orvane.db, images, thumbs). Ignored when `library` is given.
    QString data_root;
    std::shared_ptr<UiPreferences> ui_preferences;
};

class QimuWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit QimuWindow(const QString& initial_capture_path = {}, QObject* commercial_session = nullptr,
                        QimuWindowOptions options = {});
    ~QimuWindow() override;

    static QString _stylesheet(const QString& theme_mode = QStringLiteral("light"));
    static WriteScope _write_scope_for_navigation_key(const QString& key);

    // Fields the rest of the window reads.
    QString data_root;
    DatabaseHealthReport health_report;
    bool health_protection = false;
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
    InspirationBoardRepository* board_store() const { return board_store_.get(); }
    DesignWorkflowRepository* workflow_store() const { return workflow_store_.get(); }
    FileLibraryRepository* file_library() const { return file_library_.get(); }
    QString protected_view_dir() const;
    bool startup_backup_scheduled() const { return startup_backup_scheduled_; }
    bool closing() const { return _closing; }

    QString _read_only_message() const;
    bool _module_write_allowed(WriteScope scope) const;
    bool _ensure_writable(WriteScope scope = WriteScope::LIBRARY);
    void _apply_write_mode();

    static int _valid_saved_splitter_width(const QString& text, int minimum, int fallback);

    // Resource links: what an endpoint in any module is right now, and what the picker offers.
    ResourceLinkRepository* resource_link_repository() const { return resource_link_repository_.get(); }
    ResourceState _resolve_resource_state(const QString& resource_type, const QString& resource_id) const;
    QList<QVariantMap> _resource_candidates(qint64 source_asset_id) const;
    static QString _board_item_resource_type(const QString& item_type);

    BatchMetadataService* batch_metadata_service() const { return batch_metadata_service_.get(); }
    ImportService* import_service() const { return import_service_.get(); }
    // Batch edit of the given assets; the library is reloaded when the dialog commits.
    void _open_batch_metadata(const QList<qint64>& asset_ids);

    // Reloads every asset record; the ids are the selection to show afterwards.
    void refresh_library(const QList<qint64>& selected_ids = {});

    // The loaded asset records (newest first, trashed included), the filtered ones shown, and id -> record.
    QList<QVariantMap> records;
    QList<QVariantMap> visible_records;
    QHash<qint64, QVariantMap> records_by_id;

public slots:
    void receive_desktop_request(const QString& message_type, const QString& draft_path, bool activate);

signals:
    // Emitted after a desktop request has been taken in (for the capture intake and for tests).
    void desktop_request_received(const QString& message_type, const QString& draft_path, bool activate);

protected:
    void closeEvent(QCloseEvent* event) override;

    // Writes that must succeed before the window may close. Each throws on failure; the default
    // ones have nothing to write until the details panel and the board editor are part of the
    // window.
    virtual void _flush_pending_autosave_for_close() {}
    virtual void _close_board_session_for_close() {}

    enum class CloseFailureChoice { Retry, Discard, Cancel };
    // Asked when a save before closing failed: try again, close without the unsaved changes, or
    // stay open.
    virtual CloseFailureChoice _ask_after_close_save_failure(const QString& what, const QString& error);

    void _run_startup_backup();
    void _application_state_changed(Qt::ApplicationState state);
    void _disconnect_application_signals();

private:
    void _open_ui_preferences(const QimuWindowOptions& options);
    void _build_ui();
    void _show_status(const QString& text, int timeout_ms);
    // Runs `save` until it succeeds or the user gives up; false when the close must be cancelled.
    bool _save_before_close(const QString& what, const std::function<void()>& save);
    void _guarded(const QString& action, const std::function<void()>& command);

    QObject* commercial_session_ = nullptr;
    QString initial_capture_path_;
    bool _closing = false;
    bool _restoring_ui_preferences = false;
    bool startup_backup_scheduled_ = false;
    bool overwrite_import_applied_ = false;

    std::unique_ptr<QTemporaryDir> _protected_tempdir;
    std::shared_ptr<LibraryRepository> library_;
    std::shared_ptr<UiPreferences> ui_preferences_;
    std::unique_ptr<WebsiteBookmarkStore> website_bookmarks_;
    std::unique_ptr<PatternSheetStore> pattern_sheet_store_;
    std::unique_ptr<FileLibraryRepository> file_library_;
    std::unique_ptr<InspirationBoardRepository> board_store_;
    std::unique_ptr<DesignWorkflowRepository> workflow_store_;
    std::unique_ptr<ResourceLinkRepository> resource_link_repository_;
    std::unique_ptr<BatchMetadataService> batch_metadata_service_;
    std::unique_ptr<ImportService> import_service_;

    QTimer* navigation_history_timer_ = nullptr;
    QTimer* splitter_preferences_timer_ = nullptr;
    QTimer* quick_note_timer_ = nullptr;
    QTimer* details_autosave_timer_ = nullptr;
    QMetaObject::Connection application_state_connection_;

    // ===== Navigation tree: population, expansion, column fitting ================================
public:
    NavigationTree* nav_tree = nullptr;
    // Header of the collection area: the selected place's label and, on some pages, its count.
    QLabel* collection_title = nullptr;
    QLabel* collection_count = nullptr;
    // Items of the latest build by id; refilled by every build.
    QHash<qint64, QTreeWidgetItem*> _folder_items;
    QHash<QString, QTreeWidgetItem*> _file_category_items;
    QHash<QString, QTreeWidgetItem*> _bookmark_group_items;
    QHash<QString, QTreeWidgetItem*> _bookmark_items;

    // Creates `nav_tree` under `parent` (once), wires its signals to this window and fills it.
    NavigationTree* _create_navigation_tree(QWidget* parent);
    void _populate_navigation();
    QTreeWidgetItem* _find_navigation_item(const QString& key) const;
    QIcon _navigation_icon(const QString& key, const QString& kind) const;
    void _configure_navigation_columns();
    void _refresh_navigation_write_flags();
    void _save_tree_expansion(QTreeWidgetItem* item, bool expanded);
    void _workflow_counts_changed(const QVariantMap& counts);
    void _workflow_project_count_changed(int count);
    void _refresh_board_navigation_counts();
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
};

}  // namespace qimu
