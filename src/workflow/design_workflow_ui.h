#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDate>
#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QAbstractTableModel>
#include <QHash>
#include <QSet>
#include <QTreeWidget>
#include <QWidget>

#include "workflow/design_workflow.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QSortFilterProxyModel;
class QSpinBox;
class QStackedWidget;
class QTableView;
class QTimer;
class QToolBar;
class QAction;
class QTabWidget;
class QTableWidget;

namespace qimu {

class DesignWorkflowRepository;
namespace platform {
class Shell;
}
class PatternProgressPage;

// ---------------------------------------------------------------------------------------------
// Boxes, file choosers and modal forms of the workflow center and its dialogs, replaceable so that
// tests answer them offscreen.
struct WorkflowPrompts {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warn;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> inform;
    // Yes or No; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask;
    std::function<QStringList(QWidget* parent, const QString& title, const QString& filter)> open_files;
    std::function<QString(QWidget* parent, const QString& title, const QString& proposed, const QString& filter)>
        save_file;
    // A not editable choice starting on the first item; the chosen position, or nothing.
    std::function<std::optional<int>(QWidget* parent, const QString& title, const QString& label,
                                     const QStringList& items)>
        choose;
    // Runs a form modally and returns its result code.
    std::function<int(QDialog& dialog)> run_dialog;
    std::function<void(QWidget* parent, const QString& path, const QString& title)> preview;
    static WorkflowPrompts standard();
};

// ---------------------------------------------------------------------------------------------
// Form helpers shared by the workflow dialogs and the workflow center.

// The day that stands for "no date": a date field at it shows "未设置".
inline const QDate WORKFLOW_NO_DATE{2000, 1, 1};

// A date field with a calendar pop-up showing "yyyy-MM-dd"; `value` in that form, anything else
// (or a day before 2000-01-01) leaves it at "未设置".
QDateEdit* _date_edit(const QString& value, QWidget* parent = nullptr);
// "yyyy-MM-dd", or "" when the field stands at its minimum date.
QString _date_value(const QDateEdit* widget);

// A choice of a drop-down list: the stored value and the text shown for it.
using WorkflowChoice = QPair<QString, QString>;
// A drop-down list whose items carry their stored value as item data; it starts on the choice
// carrying `current`, else on the first one. Read it by `currentData()`, never by its text.
QComboBox* _combo(const QList<WorkflowChoice>& values, const QString& current, QWidget* parent = nullptr);
// Plain choices carry their own text.
QComboBox* _combo(const QStringList& values, const QString& current, QWidget* parent = nullptr);

// ---------------------------------------------------------------------------------------------
// Task form

// The modal form for one workflow task. It writes nothing: the caller reads `values()` after
// the dialog was accepted and stores them.
class TaskDialog : public QDialog {
    Q_OBJECT
public:
    // `task` is a stored task (nothing for a new one); `defaults` are suggested values under it.
    TaskDialog(DesignWorkflowRepository* repository, const std::optional<QVariantMap>& task = std::nullopt,
               const QVariantMap& defaults = {}, QWidget* parent = nullptr);

    // The form's content under exactly the task keys the form edits.
    QVariantMap values() const;

    void accept() override;

    QLineEdit* title_edit = nullptr;
    QPlainTextEdit* description_edit = nullptr;
    QComboBox* type_combo = nullptr;
    QComboBox* status_combo = nullptr;
    QComboBox* priority_combo = nullptr;
    QComboBox* project_combo = nullptr;
    QLineEdit* style_number_edit = nullptr;
    QLineEdit* series_edit = nullptr;
    QLineEdit* owner_edit = nullptr;
    QLineEdit* waiting_for_edit = nullptr;
    QDateEdit* start_date_edit = nullptr;
    QDateEdit* due_date_edit = nullptr;
    QSpinBox* progress_spin = nullptr;
    QSpinBox* estimated_spin = nullptr;
    QSpinBox* actual_spin = nullptr;
    QLineEdit* reminder_edit = nullptr;
    QComboBox* repeat_combo = nullptr;
    QSpinBox* repeat_interval_spin = nullptr;
    QCheckBox* favorite_check = nullptr;
    QPlainTextEdit* notes_edit = nullptr;

protected:
    // Shows a message box; tests answer it offscreen. Returns the clicked button.
    virtual QAbstractButton* _exec_box(QMessageBox& box);

private:
    QList<WorkflowChoice> project_choices(DesignWorkflowRepository* repository, const QString& task_project) const;
};

// ---------------------------------------------------------------------------------------------
// Home page

// The workflow center's home section: ten counters that lead to their sections, the projects
// per main stage and the latest project history, all from one `dashboard` call.
class WorkflowDashboard : public QWidget {
    Q_OBJECT
public:
    // One counter: its label, its key in the dashboard map and the section it opens.
    struct Counter {
        QString label;
        QString key;
        QString section;
    };
    static const QList<Counter>& counters();

    explicit WorkflowDashboard(DesignWorkflowRepository* repository, QWidget* parent = nullptr);

    // Rebuilds the counters and lists from a fresh `dashboard`; `today` is the date counted for.
    void refresh(std::optional<QDate> today = std::nullopt);

    QLabel* title_label = nullptr;
    QGridLayout* stats_layout = nullptr;
    QListWidget* stage_list = nullptr;
    QListWidget* history_list = nullptr;
    // The counter buttons of the latest refresh, in grid order.
    QList<QPushButton*> stat_buttons;

signals:
    void filter_requested(const QString& key);

private:
    DesignWorkflowRepository* repository_;
};

// ---------------------------------------------------------------------------------------------
// Project form

// One picture of a project shown larger, at its natural size in a scroll area.
class ProjectImagePreviewDialog : public QDialog {
    Q_OBJECT
public:
    ProjectImagePreviewDialog(const QString& path, const QString& title, QWidget* parent = nullptr);
    QLabel* image_label = nullptr;
};

// The modal form for one pattern project. Images are staged in a private folder while it is open;
// the caller stores `values()` first and then `commit_project_images` with the project's id.
class ProjectDialog : public QDialog {
    Q_OBJECT
public:
    ProjectDialog(DesignWorkflowRepository* repository, const std::optional<QVariantMap>& project = std::nullopt,
                  const QVariantMap& defaults = {}, QWidget* parent = nullptr, const WorkflowPrompts& prompts = {},
                  platform::Shell* shell = nullptr);
    // A dialog dropped without commit or cleanup leaves no staging folder behind.
    ~ProjectDialog() override;

    QVariantMap values() const;
    // The save checks; the dialog stays open when one fails.
    void accept() override;
    void reject() override;
    QStringList commit_project_images(const QString& project_id);
    void cleanup_staged_images();

    // The image tab's commands.
    void stage_files(const QStringList& paths);
    void import_images();
    void paste_images();
    void delete_selected_images();
    void open_selected_image();
    void reveal_selected_image();

    const QList<QVariantMap>& image_entries() const { return entries_; }
    const QStringList& pending_deletions() const { return pending_deletions_; }
    QString staging_folder() const { return staging_; }
    QString kept_sub_status() const { return sub_status_; }

    bool is_new = true;
    QString project_id;
    WorkflowPrompts prompts;

    QTabWidget* tabs = nullptr;
    QLineEdit* factory_edit = nullptr;
    QLineEdit* style_number_edit = nullptr;
    QLineEdit* bag_type_edit = nullptr;
    QLineEdit* material_edit = nullptr;
    QComboBox* grade_combo = nullptr;
    QComboBox* stage_combo = nullptr;
    QComboBox* version_combo = nullptr;
    QComboBox* priority_combo = nullptr;
    QDateEdit* planned_start_edit = nullptr;
    QDateEdit* due_date_edit = nullptr;
    QDateEdit* completed_date_edit = nullptr;
    QSpinBox* sample_count_spin = nullptr;
    QSpinBox* progress_spin = nullptr;
    QLineEdit* target_cost_edit = nullptr;
    QLineEdit* actual_cost_edit = nullptr;
    QComboBox* currency_combo = nullptr;
    QCheckBox* default_tasks_check = nullptr;
    QPlainTextEdit* problem_edit = nullptr;
    QPlainTextEdit* revision_edit = nullptr;
    QPlainTextEdit* process_edit = nullptr;
    QTableWidget* image_table = nullptr;
    QPushButton* import_button = nullptr;
    QPushButton* paste_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* open_button = nullptr;
    QPushButton* reveal_button = nullptr;
    QTableWidget* task_table = nullptr;
    QTableWidget* attachment_table = nullptr;
    QTableWidget* history_table = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build_basic_tab(const QVariantMap& merged);
    void build_image_tab();
    void build_lists();
    void stage_changed();
    void rebuild_images();
    void update_image_buttons();
    QList<int> selected_rows() const;
    QVariantMap staged_entry(const QString& path, const QString& original_name, const QString& source_path);
    void warn(const QString& title, const QString& text);

    DesignWorkflowRepository* repository_;
    std::unique_ptr<platform::Shell> own_shell_;
    platform::Shell* shell_;
    QVariantMap carried_;
    QString sub_status_;
    QString staging_;
    QList<QVariantMap> entries_;
    QStringList pending_deletions_;
};

// ---------------------------------------------------------------------------------------------
// Workflow center

// Task status id to its label.
extern const QMap<QString, QString> STATUS_LABELS;
// The task table's columns: (header, task key).
extern const QList<QPair<QString, QString>> TASK_COLUMNS;

// A tree whose rows move by drag and drop inside itself; a moved row is reported with the id
// carried by its new group and its position there.
class WorkflowDropTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit WorkflowDropTree(QWidget* parent = nullptr);
    // Reports `moved` (carrying `id` before the move) where it stands now; a row at the top
    // level, or one without an id, is not reported.
    void report_move(QTreeWidgetItem* moved, const QString& id);

signals:
    void entity_dropped(const QString& entity_id, const QString& lane_id, int index);

protected:
    void dropEvent(QDropEvent* event) override;
};

// The task table's rows: one listing shared with the other views, cells made when painted.
class WorkflowTaskModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int TASK_ID_ROLE = Qt::UserRole + 1;
    using QAbstractTableModel::QAbstractTableModel;
    void set_rows(const QList<WorkflowRow>& rows);
    const QList<WorkflowRow>& rows() const { return rows_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QString cell_text(int row, int column) const;

private:
    QList<WorkflowRow> rows_;
};

// The design workflow page: toolbar, five sections (home, tasks, pattern projects, templates,
// trash) and the read-only banner.
class WorkflowCenter : public QWidget {
    Q_OBJECT
public:
    using AssetResolver = std::function<std::optional<QVariantMap>(qint64 asset_id)>;

    WorkflowCenter(DesignWorkflowRepository* repository, AssetResolver asset_resolver = {}, QWidget* parent = nullptr,
                   const WorkflowPrompts& prompts = {}, platform::Shell* shell = nullptr);
    ~WorkflowCenter() override;

    void set_writable(bool writable);
    void show_section(const QString& key);
    void refresh();
    void refresh_tasks();
    // The task listing's view for the current section: today, week, overdue or all.
    QString task_view_name() const;
    QStringList selected_task_ids() const;
    // The tasks the task page lists now, after the style field.
    int listed_task_count() const { return static_cast<int>(task_rows_.size()); }
    // What the section shown lists: its tasks, projects, templates or trash items; nothing for
    // the home section, which lists none.
    std::optional<int> listed_count() const;

    void new_task(const QVariantMap& defaults = {});
    void edit_selected_task();
    void toggle_tasks();
    void copy_tasks();
    void batch_tasks();
    void trash_tasks();
    void create_quick_task();
    void task_dropped(const QString& task_id, const QString& status, int index);
    void reset_task_filters();

    void refresh_projects();
    void new_project(const QVariantMap& defaults = {});
    void edit_project(const QString& project_id);
    void refresh_templates();
    void create_from_template();
    void refresh_trash();
    void restore_trash();
    void purge_trash();
    void export_tasks_dialog();
    void export_tasks(const QString& path);
    void _export_text_pdf(const QString& path, const QString& title, const QStringList& lines);
    void backup_dialog();
    void show_settings();
    void check_reminders();

    void set_prompts(const WorkflowPrompts& prompts);
    const WorkflowPrompts& prompts() const { return prompts_; }
    // The date the task views count from; the real day unless a test fixes one.
    void set_today(std::optional<QDate> today) { today_ = today; }

    DesignWorkflowRepository* repository;
    AssetResolver asset_resolver;
    QString current_section = QStringLiteral("workflow:home");
    bool completed_filter_active = false;
    QTimer* reminder_timer = nullptr;
    PatternProgressPage* pattern_progress = nullptr;
    WorkflowDashboard* dashboard = nullptr;

    QToolBar* toolbar = nullptr;
    QAction* return_action = nullptr;
    QLineEdit* search_edit = nullptr;
    QAction* reset_action = nullptr;
    QAction* settings_action = nullptr;
    QAction* backup_action = nullptr;
    QStackedWidget* section_stack = nullptr;
    QLabel* banner = nullptr;

    QWidget* task_page = nullptr;
    QComboBox* view_combo = nullptr;
    QLineEdit* quick_edit = nullptr;
    QPushButton* new_button = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* toggle_button = nullptr;
    QPushButton* batch_button = nullptr;
    QPushButton* trash_button = nullptr;
    QPushButton* export_button = nullptr;
    QComboBox* status_filter = nullptr;
    QComboBox* priority_filter = nullptr;
    QComboBox* type_filter = nullptr;
    QComboBox* project_filter = nullptr;
    QLineEdit* style_edit = nullptr;
    QPushButton* reset_filters_button = nullptr;
    QStackedWidget* view_stack = nullptr;
    QTableView* task_table = nullptr;
    WorkflowTaskModel* task_model = nullptr;
    QSortFilterProxyModel* task_proxy = nullptr;
    WorkflowDropTree* board = nullptr;
    QTableWidget* calendar = nullptr;
    QTreeWidget* project_tree = nullptr;

    QWidget* templates_page = nullptr;
    QListWidget* template_list = nullptr;
    QPushButton* template_button = nullptr;

    QWidget* trash_page = nullptr;
    QTabWidget* trash_tabs = nullptr;
    QTreeWidget* trash_task_list = nullptr;
    QTreeWidget* trash_project_list = nullptr;
    QTreeWidget* trash_template_list = nullptr;
    QPushButton* restore_button = nullptr;
    QPushButton* purge_button = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void return_to_library();
    void counts_changed(const QVariantMap& counts);
    void project_filter_count_changed(int count);
    // The section shown lists other rows, or another number of them (`listed_count`).
    void listed_count_changed();
    // After a section was shown, also one that a counter of the home section led to.
    void section_shown(const QString& key);
    void notification_requested(const QString& title, const QString& message);
    void open_asset_requested(qint64 asset_id);
    void open_board_requested(const QString& board_id);

private:
    void build_toolbar();
    QWidget* build_task_page();
    QWidget* build_templates_page();
    QWidget* build_trash_page();
    void fill_shown_task_view();
    void fit_task_columns();
    void fill_board();
    void fill_calendar();
    void fill_project_tree();
    bool writable() const;
    // Runs a command; a failure is shown in a warning titled "设计工作流" and the center refreshed.
    bool command(const QString& action, const std::function<void()>& body);
    void warn(const QString& title, const QString& text);
    QVariantMap task_filters() const;

    WorkflowPrompts prompts_;
    platform::Shell* shell_ = nullptr;
    std::optional<QDate> today_;
    // The rows of the latest task listing before the style field narrows them, and the query
    // they answer; a style keystroke narrows them again without a new query.
    QList<WorkflowRow> fetched_rows_;
    QVariantList fetched_key_;
    bool fetched_valid_ = false;
    QList<WorkflowRow> task_rows_;
    // Task views that missed a refresh while hidden.
    QSet<QWidget*> stale_views_;
    bool fitting_task_columns_ = false;
    bool task_columns_sized_by_user_ = false;
};

}  // namespace qimu
