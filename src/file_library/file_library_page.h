#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QAbstractListModel>
#include <QFuture>
#include <QHash>
#include <QMessageBox>
#include <QPixmap>
#include <QWidget>

#include "file_library/file_library.h"
#include "file_library/file_library_widgets.h"
#include "views/asset_grid_rules.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSplitter;
class QTimer;
class QToolButton;

namespace qimu {

class PreviewLoader;

// The listed files as a model, so that fifty thousand files cost one list and no widgets. Icons
// are decoded on the pool for the rows being painted and kept in a bounded cache.
class FileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int PREVIEW_CACHE_LIMIT = 600;

    explicit FileListModel(QObject* parent = nullptr);
    ~FileListModel() override;

    // `ids`, when given, are the records' ids in order; otherwise they are read from the records.
    void set_records(QList<AssetRecord> records, QStringList ids = {});
    // Replaces the rows with what `fill` puts into the model's own emptied lists, reusing their
    // room; `fill` gets the rows and their ids in the same order.
    void refill(const std::function<void(QList<AssetRecord>& records, QStringList& ids)>& fill);
    const QList<AssetRecord>& records() const { return records_; }
    void set_item_size(QSize size);
    int row_of(const QString& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Tests and benchmarks: waits until the wanted icons are decoded and delivered.
    bool wait_for_icons(int timeout_ms);

private:
    PreviewKey icon_key(const AssetRecord& record) const;
    void want(int row, const PreviewKey& key) const;
    void dispatch_wanted();
    void icon_loaded(const PreviewKey& key, const QImage& image);

    QList<AssetRecord> records_;
    QStringList ids_;
    // A few lookups scan the ids; more build the index once.
    mutable int lookups_ = 0;
    mutable QHash<QString, int> row_by_id_;
    QSize item_size_;
    QIcon file_icon_;
    PreviewLoader* loader_;
    mutable AssetPreviewCache cache_;
    mutable QList<PreviewRequest> wanted_;
    mutable QHash<QString, int> wanted_rows_;  // thumbnail path → row of the current listing
    mutable bool dispatch_scheduled_ = false;
};

// What the page asks the user; the tests answer in place of the real dialogs.
struct FileLibraryPageDialogs {
    // Runs a built message box and returns the button pressed (null when it was closed).
    std::function<QAbstractButton*(QMessageBox& box)> run_box;
    std::function<std::optional<QString>(const QString& title, const QString& label, const QString& text)> ask_text;
    std::function<QStringList(const QString& title, const QString& dir, const QString& filter)> ask_open_files;
    std::function<QString(const QString& title, const QString& dir)> ask_directory;
};

class FileLibraryPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int SEARCH_DELAY_MS = 220;

    explicit FileLibraryPage(FileLibraryRepository* repository, bool read_only = false, QWidget* parent = nullptr);
    ~FileLibraryPage() override;

    FileLibraryPageDialogs& dialogs() { return dialogs_; }

    const QList<AssetRecord>& records() const { return model_->records(); }
    bool read_only() const { return read_only_; }
    const QString& current_view() const { return current_view_; }
    const QString& current_category_id() const { return current_category_id_; }
    // The heading over the list: the name of the view the list shows.
    QString title() const;
    const QList<CategoryEntry>& category_entries() const { return category_entries_; }

    void set_read_only(bool flag);
    void set_view(const QString& view, const QString& category_id = {}, const QString& title = {});
    // Names the view shown anew (its category was renamed) without listing it again.
    void set_title(const QString& title);
    void reload_categories();
    void refresh(const std::optional<QStringList>& selected_ids = std::nullopt);
    void choose_import_files();
    void import_paths(const QStringList& paths, const std::optional<QString>& category_id = std::nullopt);
    MetadataRefreshResult refresh_external_changes();

    // The same walk on a worker thread with its own connections; the result is reported exactly
    // as the synchronous call reports it, on the GUI thread. A walk already running is not
    // started twice. Returns false when none was started.
    bool start_external_refresh();
    bool external_refresh_running() const;
    // Cancels a running walk and waits for it; the store must not close under it.
    void stop_external_refresh();

    std::optional<QString> create_category(const QString& parent_id = {});
    void save_details(const QVariantMap& values);
    void open_ids(const QStringList& ids);
    void locate_ids(const QStringList& ids);
    void rename_id(const QString& id);
    void move_ids(const QStringList& ids, const QString& category_id);
    void duplicate_ids(const QStringList& ids);
    void export_ids(const QStringList& ids);
    void favorite_ids(const QStringList& ids, bool favorite);
    void trash_ids(const QStringList& ids);
    void restore_ids(const QStringList& ids);
    void purge_ids(const QStringList& ids);
    void show_context_menu(const QPoint& position);
    void set_list_mode(bool list_mode);

    // Writes the details edit still waiting in the panel for its own file; throws the store's
    // error (the window's close offers retry or discard). Nothing waiting: nothing happens.
    void flush_pending_details();

    // The context menu for a position, built but not shown (the tests read it).
    QMenu* build_context_menu(const QPoint& position);

    ManagedFileList* file_list() const { return list_; }
    FileDetailsPanel* details_panel() const { return panel_; }
    FileListModel* model() const { return model_; }
    QTimer* search_timer() const { return search_timer_; }
    QComboBox* type_filter() const { return type_filter_; }
    QComboBox* category_filter() const { return category_filter_; }
    QCheckBox* recent_box() const { return recent_box_; }
    QCheckBox* favorites_box() const { return favorites_box_; }
    QLineEdit* search_field() const { return search_field_; }
    QLabel* title_label() const { return title_label_; }
    QLabel* count_label() const { return count_label_; }
    QLabel* read_only_notice() const { return read_only_notice_; }
    QToolButton* import_button() const { return import_button_; }
    QToolButton* new_category_button() const { return new_category_button_; }

signals:
    void library_changed();
    void categories_changed();
    void status_message(const QString& text);
    // After every listing, with the number of files it shows (searches and filters included).
    void listed(int count);
    // After a background walk, with what it found.
    void external_refresh_finished(const qimu::MetadataRefreshResult& result);

protected:
    // Leaving the page keeps a name typed in the details panel.
    void hideEvent(QHideEvent* event) override;

private:
    bool writes_possible() const;
    bool gate();
    // False, after saying so and reloading the list, when none of the files is stored any more.
    bool still_stored(const QStringList& ids);
    void guarded(const QString& action, const std::function<void()>& command);
    QAbstractButton* run_box(QMessageBox& box);
    void warn(const QString& title, const QString& text);
    void category_filter_changed();
    // The view the list shows: the recent listing while "最近修改" is checked, else the current view.
    QString listed_view() const;
    void show_heading();
    void selection_changed();
    void queue_refresh();
    void show_new_listing();
    void show_selection();
    void write_pending_edit(const QVariantMap& values, bool throw_errors);
    bool ask_locate_after_failure(const QString& title, const QString& text);
    void report_external_changes(const MetadataRefreshResult& result);
    void external_walk_finished(quint64 generation, const MetadataRefreshResult& result);

    FileLibraryRepository* repository_;
    FileLibraryPageDialogs dialogs_;
    bool read_only_switch_ = false;
    bool read_only_ = false;
    bool list_mode_ = false;
    bool refreshing_ = false;
    bool refresh_queued_ = false;
    QString current_view_ = QStringLiteral("all");
    QString current_category_id_;
    // The name of the current view: the title the window gave it, else the view's own.
    QString view_title_ = QStringLiteral("全部文件");
    QList<CategoryEntry> category_entries_;
    // The type filter's entries; rebuilt only when the catalogue's extensions change.
    std::optional<QStringList> shown_extensions_;
    // The file whose details were saved while the panel showed it: it stays listed and selected,
    // even when the search or a filter no longer matches it, until the user leaves it; and
    // whether the list shows it only for that.
    std::optional<QString> held_id_;
    bool held_outside_filter_ = false;
    // The user left the held file: the list follows its search and filters again.
    void release_held(bool follow);

    QToolButton* import_button_;
    QToolButton* new_category_button_;
    QComboBox* type_filter_;
    QComboBox* category_filter_;
    QCheckBox* recent_box_;
    QCheckBox* favorites_box_;
    QLineEdit* search_field_;
    QToolButton* grid_button_;
    QToolButton* list_button_;
    QLabel* read_only_notice_;
    QLabel* title_label_;
    QLabel* count_label_;
    QSplitter* splitter_;
    ManagedFileList* list_;
    FileListModel* model_;
    FileDetailsPanel* panel_;
    QTimer* search_timer_;

    struct Walk {
        std::atomic<bool> cancel{false};
    };
    std::shared_ptr<Walk> walk_;
    QFuture<void> walk_future_;
    quint64 walk_generation_ = 0;
};

}  // namespace qimu
