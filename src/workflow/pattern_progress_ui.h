#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QAbstractTableModel>
#include <QDialog>
#include <QFrame>
#include <QGraphicsView>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QListWidget>
#include <QMap>
#include <QPair>
#include <QPixmap>
#include <QPoint>
#include <QScrollArea>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

#include "core/command_guard.h"
#include "workflow/design_workflow.h"

class QButtonGroup;
class QComboBox;
class QGraphicsPixmapItem;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QSplitter;
class QStackedWidget;
class QTableView;
class QToolButton;
class QVBoxLayout;

namespace qimu {

class PreviewLoader;
struct PreviewKey;
namespace platform {
class Shell;
}

// ---------------------------------------------------------------------------------------------
// Constants of the pattern progress views

extern const QList<QPair<QString, QString>> PATTERN_TABLE_COLUMNS;  // (header label, project key)
extern const QList<QPair<QString, QString>> PATTERN_EXPORT_FIELDS;
extern const QStringList PATTERN_KANBAN_STAGE_ORDER;
inline constexpr int PATTERN_KANBAN_CARD_WIDTH = 268;
inline constexpr QSize PATTERN_KANBAN_IMAGE_SIZE{250, 130};
inline constexpr int PATTERN_KANBAN_LANE_WIDTH = 300;
// Lanes narrow to share a board that cannot hold three at their full width, down to this width;
// a card is always as much narrower than its lane as at full width, and its picture area too.
inline constexpr int PATTERN_KANBAN_LANE_MINIMUM_WIDTH = 176;
// The fields the table edits in place; named apart from the library batch editor's fields.
extern const QSet<QString> PATTERN_EDITABLE_FIELDS;
extern const QMap<QString, QString> DEADLINE_COLORS;
// The text colour of a deadline level; an unknown or missing level is shown as a normal one.
QString pattern_deadline_color(const QString& level);

// The pages' dialogs and boxes, replaceable so that tests can answer them offscreen.
struct PatternPrompts {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warn;
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask;
    std::function<QStringList(QWidget* parent, const QString& title)> open_files;
    std::function<QString(QWidget* parent, const QString& title, const QString& proposed, const QString& filter)>
        save_file;
    // Shows a picture file larger (modal).
    std::function<void(QWidget* parent, const QString& path, const QString& title)> preview;
    static PatternPrompts standard();
};

// ---------------------------------------------------------------------------------------------
// Main images of the board and the table: decoded on the pool at the size shown, kept by path,
// size, time and box in a bounded cache. A lookup that misses asks for a decode and answers
// "not yet"; `image_ready` follows once the picture is in.

class PatternImageCache : public QObject {
    Q_OBJECT
public:
    enum class State { Ready, Loading, Missing };
    explicit PatternImageCache(QObject* parent = nullptr, int limit = 600);
    ~PatternImageCache() override;

    // The picture of `path` fitted into `box`; Loading queues a decode, Missing means there is no
    // readable picture (no file, or one that does not decode).
    State find(const QString& path, QSize box, QPixmap* pixmap);
    // Sends the decodes asked for since the last call, in the order asked (visible first).
    void flush();
    bool wait_idle(int timeout_ms);
    int pending() const;

signals:
    void image_ready(const QString& path);

private:
    void loaded(const PreviewKey& key, const QImage& image);
    struct Entry;
    struct Private;
    std::unique_ptr<Private> d_;
};

// ---------------------------------------------------------------------------------------------
// Picture preview

class PatternCardImageLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void double_clicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// A read-only picture view: fitted to the window until the wheel zooms, then free. Knows nothing
// of the workflow, so other previews can use it.
class PatternImagePreviewView : public QGraphicsView {
    Q_OBJECT
public:
    static constexpr double MIN_SCALE = 0.02;
    static constexpr double MAX_SCALE = 20.0;

    explicit PatternImagePreviewView(const QPixmap& pixmap, QWidget* parent = nullptr);

    void fit_to_view();
    double zoom_scale() const;
    bool fit_mode() const { return fit_mode_; }

    QGraphicsPixmapItem* image_item = nullptr;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPixmap pixmap_;
    bool fit_mode_ = true;
};

class PatternImagePreviewDialog : public QDialog {
    Q_OBJECT
public:
    explicit PatternImagePreviewDialog(const QString& image_path, const QString& title = {}, QWidget* parent = nullptr);

    QString image_path;
    QLabel* title_label = nullptr;
    QToolButton* close_button = nullptr;
    PatternImagePreviewView* view = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// ---------------------------------------------------------------------------------------------
// Table

// The rows of the table as one model, shared by the frozen and the scrolling view.
class PatternProgressModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit PatternProgressModel(PatternImageCache* images, QObject* parent = nullptr);

    void set_projects(const QList<WorkflowRow>& projects);
    void set_writable(bool writable);
    QString project_id(int row) const;
    int row_of(const QString& project_id) const;
    const QList<WorkflowRow>& projects() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

signals:
    // An accepted cell edit, already translated to the key and value the store takes.
    void field_edited(const QString& project_id, const QString& key, const QVariant& value);

private:
    void image_ready(const QString& path);
    QString text(int row, int column) const;

    PatternImageCache* images_;
    QList<WorkflowRow> rows_;
    QHash<QString, int> row_of_id_;
    // Texts typed into cells that were not taken (an unknown stage), kept until the next fill.
    QHash<QPair<int, int>, QString> typed_;
    bool writable_ = true;
};

class PatternProgressTable : public QWidget {
    Q_OBJECT
public:
    static constexpr int frozen_column_count = 4;

    explicit PatternProgressTable(PatternImageCache* images = nullptr, QWidget* parent = nullptr);

    void set_projects(const QList<WorkflowRow>& projects, const QString& selected_id = {});
    void set_writable(bool writable);
    bool writable() const { return writable_; }
    QString selected_project_id() const;
    void select_project(const QString& project_id);
    // Hands a cell editor's text to the model without closing it.
    void commit_open_editor();
    QPair<int, int> scroll_state() const;
    void restore_scroll_state(QPair<int, int> state);

    PatternProgressModel* model = nullptr;
    QTableView* frozen = nullptr;
    QTableView* table = nullptr;

signals:
    void project_selected(const QString& project_id);
    void project_opened(const QString& project_id);
    void field_edited(const QString& project_id, const QString& key, const QVariant& value);
    void sort_requested(const QString& key);

private:
    void selection_changed(QTableView* changed, QTableView* other);
    void header_clicked(int section);

    std::unique_ptr<PatternImageCache> own_images_;
    bool filling_ = false;
    bool selection_guard_ = false;
    bool writable_ = true;
};

// ---------------------------------------------------------------------------------------------
// Board

class PatternKanbanBoard;
class PatternKanbanLane;

class PatternKanbanCard : public QFrame {
    Q_OBJECT
public:
    static inline const QString MIME_TYPE = QStringLiteral("application/x-qimu-pattern-project");

    explicit PatternKanbanCard(const WorkflowRow& project = {}, bool draggable = true, QWidget* parent = nullptr);

    // Shows another project: the board reuses cards as it scrolls.
    void set_project(const WorkflowRow& project, bool draggable);
    void set_highlighted(bool highlighted);
    // The card's width, and with it the picture area's.
    void set_card_width(int width);
    // The picture area: the picture, an empty area while it loads, or "无图".
    void set_picture(PatternImageCache::State state, const QPixmap& pixmap);
    // The preview title: factory and style number, or "款式图片预览".
    QString preview_title() const;
    bool drag_running() const { return drag_running_; }
    bool highlighted() const { return highlighted_; }

    WorkflowRow project;
    QString project_id;
    bool draggable = true;
    QString main_image_path;  // only when it names an existing file
    PatternCardImageLabel* image_label = nullptr;
    QMap<QString, QLabel*> labels;  // by object name
    QProgressBar* progress = nullptr;
    QLabel* due_label = nullptr;
    std::function<void(const QString& path, const QString& title, QWidget* parent)> preview_opener;

signals:
    void selected(const QString& project_id);
    void opened(const QString& project_id);
    void context_requested(const QString& project_id, const QPoint& global_position);
    void drag_finished();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void open_preview();
    // Shows each line whole, or cut with "…" where the card is too narrow for it.
    void fit_lines();

    QPoint press_position_;
    bool drag_running_ = false;
    QMap<QLabel*, QString> full_texts_;
    bool highlighted_ = false;
};

// One lane. It counts every card of its stage but holds widgets only for the cards in or near
// the visible part; all cards have one height, so a card's place follows from its index.
class PatternKanbanLane : public QFrame {
    Q_OBJECT
public:
    PatternKanbanLane(const QString& stage_id, const QString& label, const QString& color, bool collapsed = false,
                      QWidget* parent = nullptr);

    void set_title(const QString& label, int count);
    void set_collapsed(bool collapsed);
    // Index at which a drop at `y` (in `body`) inserts: before the first card whose centre lies
    // further down.
    int drop_index(int y) const;
    int count() const { return static_cast<int>(rows_.size()); }
    int card_height() const { return card_height_; }
    // The cards shown now, by index.
    QList<PatternKanbanCard*> visible_cards() const;
    PatternKanbanCard* card_at(int index) const;

    QString stage_id;
    QString label;
    QToolButton* toggle = nullptr;
    QLabel* title = nullptr;
    QWidget* body = nullptr;

signals:
    void project_dropped(const QString& project_id, const QString& stage_id, int index);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend class PatternKanbanBoard;
    void set_rows(const QList<WorkflowRow>& rows, int card_height);
    void set_lane_width(int width);
    // Shows cards for the indexes of [top, bottom) of `body`, reusing those that scrolled away.
    void show_range(int top, int bottom, PatternKanbanBoard* board);
    int wanted_height() const;

    QList<WorkflowRow> rows_;
    int card_height_ = 330;
    int card_width_ = PATTERN_KANBAN_CARD_WIDTH;
    QHash<int, PatternKanbanCard*> shown_;
    QList<PatternKanbanCard*> spare_;
};

class PatternKanbanBoard : public QScrollArea {
    Q_OBJECT
public:
    explicit PatternKanbanBoard(PatternImageCache* images = nullptr, QWidget* parent = nullptr);

    void setDragEnabled(bool enabled) { drag_enabled_ = enabled; }
    bool dragEnabled() const { return drag_enabled_; }
    void set_projects(const QList<WorkflowRow>& projects, const QString& selected_id = {});
    void select_project(const QString& project_id);
    // The card showing `project_id`, when it is in view.
    PatternKanbanCard* card_for(const QString& project_id) const;
    // Builds the cards of the visible part now rather than at the next layout pass.
    void update_visible_cards();
    int card_height() const { return card_height_; }
    int lane_width() const { return lane_width_; }
    // The size pictures are scaled to fit on the cards now.
    QSize image_size() const;

    QWidget* content = nullptr;
    QLayout* layout = nullptr;
    QMap<QString, PatternKanbanLane*> lanes;
    std::function<void(const QString& path, const QString& title, QWidget* parent)> preview_opener;

signals:
    void project_selected(const QString& project_id);
    void project_opened(const QString& project_id);
    void project_dropped(const QString& project_id, const QString& stage_id, int index);
    void context_requested(const QString& project_id, const QPoint& global_position);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class PatternKanbanLane;
    PatternKanbanCard* new_card();
    void fill_card(PatternKanbanCard* card, const WorkflowRow& row);
    void size_content();
    void schedule_visible_update();
    void image_ready(const QString& path);

    std::unique_ptr<PatternImageCache> own_images_;
    PatternImageCache* images_;
    bool drag_enabled_ = true;
    QString selected_id_;
    int card_height_ = 330;
    int lane_width_ = PATTERN_KANBAN_LANE_WIDTH;
    bool update_scheduled_ = false;
};

// ---------------------------------------------------------------------------------------------
// Project detail

class AttachmentList : public QListWidget {
    Q_OBJECT
public:
    explicit AttachmentList(QWidget* parent = nullptr);
    void set_writable(bool writable);
    bool writable() const { return writable_; }

signals:
    void files_dropped(const QStringList& paths);
    void image_pasted(const QByteArray& png);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool writable_ = true;
};

class PatternProjectDetail : public QScrollArea {
    Q_OBJECT
public:
    explicit PatternProjectDetail(DesignWorkflowRepository* repository, QWidget* parent = nullptr,
                                  platform::Shell* shell = nullptr);
    ~PatternProjectDetail() override;

    void set_project(const std::optional<QVariantMap>& project);
    void set_writable(bool writable);
    bool writable() const;
    // Reports what an editor holds but has not reported yet (typed without Return or leaving it).
    void commit_editors();
    // Decodes the main image on the pool rather than while the page refreshes.
    void set_image_cache(PatternImageCache* images);

    // The attachment commands, also reachable without the buttons.
    void add_files(const QStringList& paths);
    void paste_image(const QByteArray& png);
    void open_selected();
    void reveal_selected();
    void set_selected_as_main();
    void delete_selected();

    DesignWorkflowRepository* repository;
    QString project_id;
    QMap<QString, QWidget*> fields;
    QList<QPushButton*> write_buttons;
    QLabel* hint = nullptr;
    QLabel* main_image = nullptr;
    AttachmentList* attachment_list = nullptr;
    QListWidget* history_list = nullptr;
    QMap<QString, QPushButton*> buttons;  // by text
    PatternPrompts prompts = PatternPrompts::standard();

signals:
    void field_changed(const QString& project_id, const QString& key, const QVariant& value);
    void attachment_added(const QString& project_id);

private:
    void report(const QString& key, const QVariant& value);
    void commit_line(const QString& key, QLineEdit* edit);
    std::optional<QVariantMap> selected_attachment() const;
    QString attachment_file(const QVariantMap& attachment) const;
    // Runs an attachment command; a failure shows its message rather than ending the program.
    bool guarded(const QString& action, const std::function<void()>& command);
    void show_main_image();
    // Editors and buttons follow whether a project is shown, the store is writable and their group is checked.
    void apply_editor_state();

    PatternImageCache* images_ = nullptr;
    QString main_image_path_;
    std::unique_ptr<platform::Shell> own_shell_;
    platform::Shell* shell_;
    bool loading_ = false;
    bool writable_ = true;
};

// ---------------------------------------------------------------------------------------------
// Page

class PatternProgressPage : public QWidget {
    Q_OBJECT
public:
    explicit PatternProgressPage(DesignWorkflowRepository* repository, QWidget* parent = nullptr,
                                 platform::Shell* shell = nullptr, const PatternPrompts& prompts = {});
    // Writes a saved state that is still waiting for its timer.
    ~PatternProgressPage() override;

    void set_writable(bool writable);
    bool writable() const;
    QVariantMap filters() const;
    void reset_filters();
    void switch_view(const QString& view, bool persist = true);
    void refresh();
    void select_project(const QString& project_id);
    void queue_update(const QString& project_id, const QString& key, const QVariant& value,
                      const QString& source = QStringLiteral("详情面板修改"));
    // Writes the queued edits now (the window calls this as it closes, so a last edit is kept).
    void write_pending_updates();
    // The same as the window closes: edits the store refuses stay queued and the failures are
    // thrown, so that the window can offer to retry or to give them up. What the editors hold is
    // queued first, and the view waiting to be stored is written too.
    void write_pending_updates_for_close();
    // Queues what the detail panel's editors and an open table cell hold but have not reported.
    void commit_edits();
    void move_project(const QString& project_id, const QString& stage_id, int index);
    void sort_by(const QString& key);
    // The card menu; every action acts on the id captured here.
    QMenu* build_context_menu(const QString& project_id, QWidget* parent = nullptr);
    void copy_project(const QString& project_id);
    void archive_project(const QString& project_id);
    void trash_project(const QString& project_id);
    std::optional<QString> export_csv(bool filtered);
    bool has_pending_updates() const { return !_pending_updates.isEmpty(); }
    void set_prompts(const PatternPrompts& prompts);
    const PatternPrompts& prompts() const { return prompts_; }

    DesignWorkflowRepository* repository;
    QList<WorkflowRow> current_projects;
    QString selected_project_id;
    QString sort_key = QStringLiteral("kanban_order");
    bool descending = false;
    // Queued edits per project, projects in the order of their first queued edit.
    QList<QPair<QString, QVariantMap>> _pending_updates;
    QMap<QString, QString> _pending_sources;
    QTimer* _save_timer = nullptr;
    PatternImageCache* images = nullptr;

    QPushButton* return_button = nullptr;
    QToolButton* table_button = nullptr;
    QToolButton* board_button = nullptr;
    QLineEdit* search = nullptr;
    QComboBox* factory_filter = nullptr;
    QComboBox* stage_filter = nullptr;
    QComboBox* version_filter = nullptr;
    QComboBox* priority_filter = nullptr;
    QPushButton* reset_button = nullptr;
    QPushButton* settings_button = nullptr;
    QPushButton* new_button = nullptr;
    QToolButton* export_button = nullptr;
    QLabel* count_label = nullptr;
    QSplitter* splitter = nullptr;
    QStackedWidget* stack = nullptr;
    PatternKanbanBoard* board = nullptr;
    PatternProgressTable* table_view = nullptr;
    PatternProjectDetail* detail = nullptr;

signals:
    void return_requested();
    void new_project_requested();
    void project_open_requested(const QString& project_id);
    void settings_requested();
    void changed();
    void filtered_count_changed(int count);

protected:
    void showEvent(QShowEvent* event) override;
    // Leaving the page (another page or section, a board) keeps what the editors hold.
    void hideEvent(QHideEvent* event) override;

private:
    void fill_filters();
    void save_state();
    void write_state(GuardReport report);
    // Fills the view now shown when a refresh happened while the other one was shown.
    void fill_shown_view();
    void write_queue();
    // Writes every queued project on its own; returns "name：message" per refused project.
    QStringList write_queue(bool keep_failed);
    void show_context_menu(const QString& project_id, const QPoint& global_position);
    bool guarded(const QString& action, const std::function<void()>& command);
    void warn(const QString& title, const QString& text);
    QVariantMap* pending_for(const QString& project_id);

    PatternPrompts prompts_;
    bool writable_ = true;
    bool restoring_ = false;
    QVariantMap last_saved_state_;
    QVariantMap pending_state_;
    QTimer* state_timer_ = nullptr;
    bool board_stale_ = false;
    bool table_stale_ = false;
    bool splitter_sized_ = false;
};

}  // namespace qimu
