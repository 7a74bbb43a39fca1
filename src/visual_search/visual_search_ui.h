#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QFrame>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QRunnable>
#include <QScrollArea>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include "library/asset_record.h"
#include "visual_search/index_task.h"
#include "visual_search/visual_search_index.h"

class QButtonGroup;
class QComboBox;
class QGridLayout;
class QMenu;
class QProgressBar;
class QPushButton;
class QSlider;
class QSplitter;
class QStackedWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qimu {

class SettingsStore;

inline constexpr int RESULT_CARD_WIDTH = 200;
inline constexpr int RESULT_IMAGE_HEIGHT = 190;
inline constexpr int RESULT_CARD_GAP = 10;
inline constexpr int RESULT_GRID_HORIZONTAL_MARGIN = 8;
// Previews are decoded within this square: enough for a card, small enough to cache many.
inline constexpr int RESULT_PREVIEW_MAX_PX = 520;
inline constexpr const char* RESULT_VIEW_PREFERENCE_KEY = "visual_search_result_view";

// A score as the dialog shows it: × 100 with one decimal and "%" (0.6543 → "65.4%").
QString score_percent(double score);

// ----- result cards ---------------------------------------------------------------------------

// One result as a single painted widget. A card of separate labels costs a style sheet match
// per label on every search; drawn here, the window's sheet is matched once per card.
class VisualResultCard : public QWidget {
    Q_OBJECT
public:
    explicit VisualResultCard(SearchResult result, bool current_query = false, QWidget* parent = nullptr);

    qint64 asset_id() const { return asset_id_; }
    const SearchResult& result() const { return result_; }
    bool current_query() const { return current_query_; }
    bool is_selected() const { return selected_; }
    const QString& full_name() const { return full_name_; }

    // The picture is always shown whole, fitted again from the kept original whenever the card's
    // size changes, so that shrinking and growing never compound.
    void set_preview(const QPixmap& picture);
    void set_selected(bool flag);

    // The text in at most two lines of `width`: white space collapsed, the first line as long as
    // fits, the rest elided on the right; "未命名素材" for an empty name.
    static QString elided_two_lines(const QString& text, const QFontMetrics& metrics, int width);

    // What the card draws.
    const QString& similarity_text() const { return similarity_text_; }
    const QString& model_text() const { return model_text_; }
    const QString& badge_text() const { return badge_text_; }
    const QString& name_text() const { return name_text_; }
    const QString& folder_text() const { return folder_text_; }
    const QString& reason_text() const { return reason_text_; }
    // "正在加载预览…" until a preview is set, "暂无可用预览" without a picture, empty with one.
    const QString& preview_text() const { return preview_text_; }
    const QPixmap& preview_source() const { return preview_source_; }
    // The picture as drawn: fitted inside the preview area less its padding and inset.
    QPixmap fitted_preview() const;
    // Where the picture may be drawn, in the card's coordinates.
    QRect preview_target() const;
    // The tooltip of the part under `position`: the full name, folder or reasons; empty elsewhere.
    QString tool_tip_at(const QPoint& position) const;

    // Where each part is drawn, in the card's coordinates.
    struct Parts {
        QRect preview, similarity, model, badge, name, folder, reason;
    };
    Parts parts() const;

    QSize sizeHint() const override;

signals:
    void selected(qint64 asset_id);
    void activated(qint64 asset_id);
    void context_requested(qint64 asset_id, const QPoint& global_position);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void update_metrics();

    SearchResult result_;
    qint64 asset_id_ = 0;
    bool current_query_ = false;
    bool selected_ = false;
    bool hovered_ = false;
    QString full_name_;
    QString similarity_text_, model_text_, badge_text_, name_text_, folder_text_, reason_text_, reason_tip_;
    QString folder_tip_;
    QString preview_text_;
    QPixmap preview_source_;
    mutable QPixmap fitted_;
    mutable QSize fitted_to_;
};

// The cards in two or three columns, depending on the width at hand.
class ResponsiveResultGrid : public QScrollArea {
    Q_OBJECT
public:
    explicit ResponsiveResultGrid(QWidget* parent = nullptr);

    // 2 below 628 px of viewport, 3 from there on; never 1 and never more than 3.
    static int calculate_column_count(int width);

    // The grid takes the cards; the previous ones are deleted later.
    void set_cards(const QList<VisualResultCard*>& cards);
    void reflow();
    void set_selected_asset(std::optional<qint64> asset_id);

    const QList<VisualResultCard*>& cards() const { return cards_; }
    int column_count() const { return columns_; }
    // How many times the cards were laid out; a resize that keeps the column count lays out nothing.
    int reflow_count() const { return reflows_; }

signals:
    void selection_requested(qint64 asset_id);
    void activation_requested(qint64 asset_id);
    void context_requested(qint64 asset_id, const QPoint& global_position);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* content_ = nullptr;
    QGridLayout* layout_ = nullptr;
    QList<VisualResultCard*> cards_;
    int columns_ = 2;
    int reflows_ = 0;
};

// ----- previews -------------------------------------------------------------------------------

// Lives on the GUI thread; the task emits from the pool and the receivers get it queued.
class ThumbnailSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void loaded(const QString& path, const QImage& image);
};

// Decodes one preview on the pool: a plain picture, never a widget object, within 520 × 520; an
// empty picture when the file cannot be read.
class ThumbnailTask : public QRunnable {
public:
    explicit ThumbnailTask(QString path);
    ThumbnailSignals* thumbnail_signals() const { return signals_.get(); }
    void run() override;
    static QImage load_preview(const QString& path);

private:
    QString path_;
    std::shared_ptr<ThumbnailSignals> signals_;
};

// ----- the dialog -----------------------------------------------------------------------------

// The query drop area: takes a drag whose first address is a local file.
class QueryDropArea : public QLabel {
    Q_OBJECT
public:
    explicit QueryDropArea(QWidget* parent = nullptr);
    // Shows the query picture, fitted to the area now and after every resize.
    void set_query_picture(const QPixmap& picture);
    const QPixmap& query_picture() const { return picture_; }
signals:
    void path_dropped(const QString& path);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void fit();
    QPixmap picture_;
};

class FolderScopeDialog : public QDialog {
    Q_OBJECT
public:
    FolderScopeDialog(const QList<QVariantMap>& folders, const QSet<qint64>& selected, QWidget* parent = nullptr);
    QSet<qint64> selected_ids() const;
    QTreeWidget* tree() const { return tree_; }

private:
    QTreeWidget* tree_ = nullptr;
};

// The library's records as the dialog reads them. The rows are shared with the caller, never
// copied: a record's thumbnail is its own `thumb_path` when it has one, else the file of its id
// in `thumb_dir`.
struct VisualSearchRecords {
    QList<AssetRecord> records;        // every asset, trashed ones included
    QHash<qint64, AssetRecord> by_id;  // made from `records` when left empty
    QString thumb_dir;
};

// What an indexing run needs of each record (id, image path, trash mark), made on the pool
// thread from rows the caller shares.
IndexTask::RecordsFactory index_records_factory(QList<AssetRecord> records);

using VisualScopeResolver =
    std::function<std::optional<QSet<qint64>>(const QString& scope, const QSet<qint64>& folder_ids)>;

struct VisualSearchCallbacks {
    std::function<void(qint64)> open_preview;
    // False: the asset was not found, and the dialog stays open.
    std::function<bool(qint64)> locate_library;
    std::function<void(qint64)> reveal_file;
};

// Starts an index task on Qt's global pool, counted among the runs in flight.
void start_index_task(std::shared_ptr<IndexTask> task);
// Waits at most `timeout_ms` for every run started by start_index_task; true when none is left.
bool wait_for_index_tasks(int timeout_ms);

class VisualSearchDialog : public QDialog {
    Q_OBJECT
public:
    VisualSearchDialog(std::shared_ptr<VisualSearchIndex> index, VisualSearchRecords records,
                       const QList<QVariantMap>& folders, std::optional<qint64> current_asset_id,
                       VisualScopeResolver scope_resolver, VisualSearchCallbacks callbacks,
                       SettingsStore* ui_preferences, bool writable = true, QWidget* parent = nullptr);
    ~VisualSearchDialog() override;

    void _use_current();
    // False when the path could not become the query (the user was told why).
    bool set_query_path(const QString& path_text);
    void search();
    void start_index(bool rebuild = false, bool repair_only = false);
    void set_result_view(const QString& mode, bool persist = true);
    void done(int result) override;

    // State the window and the tests read.
    const QString& query_path() const { return query_path_; }
    std::optional<qint64> current_asset_id() const { return current_asset_id_; }
    std::optional<qint64> selected_result_id() const { return selected_id_; }
    QList<qint64> result_ids() const { return result_order_; }
    const QString& result_view() const { return result_view_; }
    const QStringList& temporary_query_files() const { return temp_files_; }
    QSet<qint64> chosen_folder_ids() const { return chosen_folders_; }
    bool index_running() const { return bool(task_); }
    // The signals of the dialog's run, null when none is active.
    std::shared_ptr<IndexSignals> index_task_signals() const { return task_ ? task_->shared_signals() : nullptr; }
    int thumbnail_tasks_started() const { return thumbnail_tasks_started_; }
    QString detail_text(const QString& label) const;
    void select_result(std::optional<qint64> asset_id);
    // The result menu at a position for the selected result, through _exec_menu.
    void show_result_menu(const QPoint& global_position);
    // The menu's entries for the selected result; the caller owns it.
    QMenu* build_result_menu();

    QueryDropArea* drop_area = nullptr;
    QPushButton* choose_button = nullptr;
    QPushButton* paste_button = nullptr;
    QPushButton* use_current_button = nullptr;
    QComboBox* scope_combo = nullptr;
    QPushButton* scope_button = nullptr;
    QComboBox* trash_combo = nullptr;
    QComboBox* mode_combo = nullptr;
    QSlider* threshold_slider = nullptr;
    QLabel* threshold_label = nullptr;
    QComboBox* limit_combo = nullptr;
    QComboBox* sort_combo = nullptr;
    QPushButton* search_button = nullptr;
    QLabel* index_status = nullptr;
    QProgressBar* index_progress = nullptr;
    QPushButton* repair_button = nullptr;
    QPushButton* rebuild_button = nullptr;
    QPushButton* pause_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QLabel* summary_label = nullptr;
    QToolButton* grid_view_button = nullptr;
    QToolButton* list_view_button = nullptr;
    QStackedWidget* result_stack = nullptr;
    ResponsiveResultGrid* result_grid = nullptr;
    QTreeWidget* result_list = nullptr;
    QFrame* details_panel = nullptr;

protected:
    // The modal parts; a test answers them instead. The box hook returns the clicked button,
    // null when the box was closed.
    virtual QAbstractButton* _exec_box(QMessageBox& box);
    virtual QString _ask_open_file(const QString& title, const QString& filter);
    virtual int _exec_folder_scope(FolderScopeDialog& dialog);
    virtual void _exec_menu(QMenu& menu, const QPoint& global_position);

private:
    void build_ui();
    QWidget* build_controls();
    QWidget* build_results();
    void show_box(QMessageBox::Icon icon, const QString& title, const QString& text);
    void guarded(const QString& action, const std::function<void()>& command);
    void paste_query();
    void choose_query_file();
    void choose_folders();
    void show_results(std::vector<SearchResult> results);
    bool is_current_result(const SearchResult& result) const;
    QString preview_source(const QVariantMap& record) const;
    void request_preview(VisualResultCard* card, const QString& source);
    void preview_loaded(const QString& path, const QImage& image);
    void list_current_changed(QTreeWidgetItem* item);
    void show_details();
    void open_result(qint64 asset_id);
    void locate_result(qint64 asset_id);
    void copy_result_image(qint64 asset_id);
    void search_similar(qint64 asset_id);
    void refresh_index_status(const QString& summary = {});
    void index_progress_changed(int current, int total, const QString& name);
    void index_run_ended(const QString& summary);
    void toggle_pause();
    void finish();
    int live_record_count() const;
    void update_index_buttons();

    std::shared_ptr<VisualSearchIndex> index_;
    VisualSearchRecords records_;
    QList<QVariantMap> folders_;
    std::optional<qint64> current_asset_id_;
    VisualScopeResolver scope_resolver_;
    VisualSearchCallbacks callbacks_;
    SettingsStore* ui_preferences_ = nullptr;
    bool writable_ = true;

    QString query_path_;
    QStringList temp_files_;
    QSet<qint64> chosen_folders_;
    std::shared_ptr<IndexTask> task_;
    bool paused_ = false;
    QHash<qint64, SearchResult> results_;
    QList<qint64> result_order_;
    QHash<qint64, VisualResultCard*> cards_;
    std::optional<qint64> selected_id_;
    bool selecting_ = false;
    QString result_view_ = QStringLiteral("grid");
    QHash<QString, QPixmap> preview_cache_;
    QHash<QString, QList<QPointer<VisualResultCard>>> preview_waits_;
    QSet<QString> preview_tasks_;
    int thumbnail_tasks_started_ = 0;
    QHash<QString, QLabel*> detail_values_;
    bool finished_ = false;
};

}  // namespace qimu
