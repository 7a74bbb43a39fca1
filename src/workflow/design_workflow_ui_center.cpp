// The workflow center's frame: toolbar, sections, write mode, refresh and the reminder timer.

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/command_guard.h"
#include "core/logging.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

namespace qimu {

namespace {

constexpr int REMINDER_INTERVAL_MS = 60000;

// The values double as page positions in section_stack, so they must follow the order in which the
// constructor adds the pages. Swapping two on one side only would make show_section() open the
// wrong page.
enum Section { HOME, TASKS, PROJECTS, TEMPLATES, TRASH };

// Several keys may share one page: today, week, overdue and tasks all lead to TASKS, and
// task_view_name() tells them apart afterwards.
const QHash<QString, int>& section_of_key() {
    static const QHash<QString, int> sections = {
        {QStringLiteral("workflow:home"), HOME},          {QStringLiteral("workflow:today"), TASKS},
        {QStringLiteral("workflow:week"), TASKS},         {QStringLiteral("workflow:overdue"), TASKS},
        {QStringLiteral("workflow:tasks"), TASKS},        {QStringLiteral("workflow:projects"), PROJECTS},
        {QStringLiteral("workflow:completed"), PROJECTS}, {QStringLiteral("workflow:templates"), TEMPLATES},
        {QStringLiteral("workflow:trash"), TRASH},
    };
    return sections;
}

// Compares the whole value in any letter case; an unset variable reads as an empty string and
// gives false.
bool offscreen() {
    return qEnvironmentVariable("QT_QPA_PLATFORM").compare(QLatin1String("offscreen"), Qt::CaseInsensitive) == 0;
}

}  // namespace

// The given prompts are taken whole or not at all: without a `warn` the standard set replaces
// them, even if other members were filled in. The toolbar, pages and banner are built before the
// closing refresh() and set_writable() because both dereference them.
WorkflowCenter::WorkflowCenter(DesignWorkflowRepository* repo, AssetResolver resolver, QWidget* parent,
                               const WorkflowPrompts& given_prompts, platform::Shell* shell)
    : QWidget(parent),
      repository(repo),
      asset_resolver(std::move(resolver)),
      prompts_(given_prompts.warn ? given_prompts : WorkflowPrompts::standard()),
      shell_(shell) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    build_toolbar();
    layout->addWidget(toolbar);

    section_stack = new QStackedWidget(this);
    dashboard = new WorkflowDashboard(repository, section_stack);
    connect(dashboard, &WorkflowDashboard::filter_requested, this, &WorkflowCenter::show_section);
    // Pages are appended in Section order from here on, the dashboard taking index 0.
    section_stack->addWidget(dashboard);
    task_page = build_task_page();
    section_stack->addWidget(task_page);

    PatternPrompts page_prompts = PatternPrompts::standard();
    // These wrappers look up prompts_ when called instead of copying its functions, so a later
    // set_prompts() also reaches the pattern page. Warnings go through warn() and therefore have
    // the center as parent, not the widget passed in.
    page_prompts.warn = [this](QWidget*, const QString& title, const QString& text) { warn(title, text); };
    page_prompts.ask = [this](QWidget* parent_widget, const QString& title, const QString& text) {
        return prompts_.ask(parent_widget, title, text);
    };
    page_prompts.save_file = [this](QWidget* parent_widget, const QString& title, const QString& proposed,
                                    const QString& filter) {
        return prompts_.save_file(parent_widget, title, proposed, filter);
    };
    page_prompts.preview = [this](QWidget* parent_widget, const QString& path, const QString& title) {
        prompts_.preview(parent_widget, path, title);
    };
    pattern_progress = new PatternProgressPage(repository, section_stack, shell_, page_prompts);
    connect(pattern_progress, &PatternProgressPage::return_requested, this, &WorkflowCenter::return_to_library);
    // The lambda supplies the default argument of new_project(), which a plain member pointer
    // would not carry.
    connect(pattern_progress, &PatternProgressPage::new_project_requested, this, [this] { new_project(); });
    connect(pattern_progress, &PatternProgressPage::project_open_requested, this, &WorkflowCenter::edit_project);
    connect(pattern_progress, &PatternProgressPage::settings_requested, this, &WorkflowCenter::show_settings);
    // A change made on the page only renews the counts; the section is not rebuilt from here. A
    // failed count is logged without a box.
    connect(pattern_progress, &PatternProgressPage::changed, this, [this] {
        run_guarded(this, QStringLiteral("读取工作流计数"), [this] { emit counts_changed(repository->counts(today_)); },
                    {GuardReport::LogOnly});
    });
    connect(pattern_progress, &PatternProgressPage::filtered_count_changed, this,
            &WorkflowCenter::project_filter_count_changed);
    section_stack->addWidget(pattern_progress);
    templates_page = build_templates_page();
    section_stack->addWidget(templates_page);
    trash_page = build_trash_page();
    section_stack->addWidget(trash_page);
    section_stack->setCurrentWidget(dashboard);
    layout->addWidget(section_stack, 1);

    banner = new QLabel(QStringLiteral("只读模式：可查看、搜索、导出和备份，不能修改设计工作流。"), this);
    banner->setObjectName(QStringLiteral("workflowReadOnlyBanner"));
    banner->setWordWrap(true);
    banner->setVisible(!writable());
    layout->addWidget(banner);

    // The dashboard is the current page, so only the home section is loaded here. Signals emitted
    // during construction come before an owner can connect to the center.
    refresh();
    // Hands the repository its own state back, which leaves the mode as it was and brings the
    // buttons, board and banner in line with it.
    set_writable(repository->writable());

    reminder_timer = new QTimer(this);
    reminder_timer->setInterval(REMINDER_INTERVAL_MS);
    // A failing check is only logged: the timer must not end the program or raise boxes.
    connect(reminder_timer, &QTimer::timeout, this, [this] {
        run_guarded(this, QStringLiteral("check_reminders"), [this] { check_reminders(); }, {GuardReport::LogOnly});
    });
    // Offscreen the timer exists but stays stopped, so reminders are checked only by calling
    // check_reminders() directly.
    if (!offscreen()) {
        reminder_timer->start();
        // The interval's first tick comes only after 60 seconds. This extra check runs once the
        // event loop does, after the constructor has returned, and is dropped if the center is
        // destroyed first.
        QTimer::singleShot(0, this, [this] {
            run_guarded(this, QStringLiteral("check_reminders"), [this] { check_reminders(); }, {GuardReport::LogOnly});
        });
    }
}

WorkflowCenter::~WorkflowCenter() = default;

void WorkflowCenter::build_toolbar() {
    toolbar = new QToolBar(QStringLiteral("设计工作流"), this);
    toolbar->setObjectName(QStringLiteral("workflowToolbar"));
    return_action = toolbar->addAction(QStringLiteral("返回素材库"));
    connect(return_action, &QAction::triggered, this, &WorkflowCenter::return_to_library);
    toolbar->addSeparator();
    search_edit = new QLineEdit(toolbar);
    search_edit->setPlaceholderText(QStringLiteral("搜索任务、款号、系列、工厂或负责人"));
    search_edit->setClearButtonEnabled(true);
    // The search applies on Enter; typing or emptying the field does not reload by itself.
    connect(search_edit, &QLineEdit::returnPressed, this, &WorkflowCenter::refresh);
    toolbar->addWidget(search_edit);
    reset_action = toolbar->addAction(QStringLiteral("重置筛选"));
    // Clearing the field does not emit returnPressed, hence the explicit refresh().
    connect(reset_action, &QAction::triggered, this, [this] {
        search_edit->clear();
        refresh();
    });
    settings_action = toolbar->addAction(QStringLiteral("工作流设置"));
    connect(settings_action, &QAction::triggered, this, &WorkflowCenter::show_settings);
    backup_action = toolbar->addAction(QStringLiteral("备份工作流"));
    connect(backup_action, &QAction::triggered, this, &WorkflowCenter::backup_dialog);
}

// Unlike the constructor this has no fallback to the standard set, so pass a complete one.
void WorkflowCenter::set_prompts(const WorkflowPrompts& prompts) { prompts_ = prompts; }

bool WorkflowCenter::writable() const { return repository && repository->writable(); }

void WorkflowCenter::warn(const QString& title, const QString& text) {
    if (prompts_.warn) prompts_.warn(this, title, text);
}

bool WorkflowCenter::command(const QString& action, const std::function<void()>& body) {
    GuardOptions options;
    options.report = GuardReport::StatusBar;
    // The guard's status text is shown as a warning box; its second argument is ignored.
    options.status = [this](const QString& text, int) { warn(QStringLiteral("设计工作流"), text); };
    if (run_guarded(this, action, body, options)) return true;
    // The store may hold part of the change; show what it holds now.
    refresh();
    return false;
}

void WorkflowCenter::set_writable(bool on) {
    repository->set_writable(on);
    // Read back from the repository instead of trusting `on`, so the widgets show the mode that is
    // really in force.
    const bool can = writable();
    banner->setVisible(!can);
    quick_edit->setEnabled(can);
    board->setDragEnabled(can);
    board->setAcceptDrops(can);
    board->viewport()->setAcceptDrops(can);
    // InternalMove limits dragging to rows of the board itself.
    board->setDragDropMode(can ? QAbstractItemView::InternalMove : QAbstractItemView::NoDragDrop);
    settings_action->setEnabled(can);
    // Export, search and backup are left out on purpose: the banner promises them in read-only
    // mode.
    for (QPushButton* button : {new_button, copy_button, toggle_button, batch_button, trash_button, template_button,
                                restore_button, purge_button}) {
        button->setEnabled(can);
    }
    pattern_progress->set_writable(can);
    pattern_progress->new_button->setEnabled(can);
}

// Every other section key, not just "workflow:tasks", gives "all".
QString WorkflowCenter::task_view_name() const {
    if (current_section == QLatin1String("workflow:today")) return QStringLiteral("today");
    if (current_section == QLatin1String("workflow:week")) return QStringLiteral("week");
    if (current_section == QLatin1String("workflow:overdue")) return QStringLiteral("overdue");
    return QStringLiteral("all");
}

void WorkflowCenter::show_section(const QString& key) {
    // Set before refresh(), since task_view_name() derives the view from it. With
    // "workflow:overdue" the stack goes to index 1 and the view name becomes "overdue".
    current_section = key;
    toolbar->setVisible(key != QLatin1String("workflow:projects") && key != QLatin1String("workflow:completed"));
    const auto found = section_of_key().constFind(key);
    // An unknown key keeps the page already showing, yet it is still stored, refreshed and
    // announced.
    if (found != section_of_key().cend()) section_stack->setCurrentIndex(*found);
    // Needed even when the page stays the same: going from today to week keeps index 1 but changes
    // the listing.
    refresh();
    emit section_shown(key);
}

// Only the section shown is rebuilt: the others are rebuilt when shown, which always goes
// through here. The counts are fresh after every refresh whichever section is shown.
void WorkflowCenter::refresh() {
    GuardOptions options;
    options.report = GuardReport::StatusBar;
    options.status = [this](const QString& text, int) { warn(QStringLiteral("设计工作流"), text); };
    run_guarded(
        this, QStringLiteral("刷新设计工作流"),
        [this] {
            // Drops the cached task listing, so the store is queried again instead of the old rows
            // being narrowed.
            fetched_valid_ = false;
            QWidget* shown = section_stack->currentWidget();
            if (shown == dashboard) dashboard->refresh(today_);
            if (shown == task_page) refresh_tasks();
            if (shown == pattern_progress) refresh_projects();
            if (shown == templates_page) refresh_templates();
            if (shown == trash_page) refresh_trash();
            // Emitted after the page was rebuilt, so that a listener calling listed_count() gets
            // the new number. An exception from the rebuild skips this signal and the counts.
            emit listed_count_changed();
            emit counts_changed(repository->counts(today_));
        },
        options);
}

// An empty list gives 0, while the home section gives no value at all; callers must keep the two
// apart.
std::optional<int> WorkflowCenter::listed_count() const {
    const QWidget* shown = section_stack->currentWidget();
    if (shown == task_page) return listed_task_count();
    if (shown == pattern_progress) return static_cast<int>(pattern_progress->current_projects.size());
    if (shown == templates_page) return template_list->count();
    if (shown == trash_page) {
        // Adds up all three tabs, not just the open one: 3 tasks, 1 project and no templates give
        // 4.
        return trash_task_list->topLevelItemCount() + trash_project_list->topLevelItemCount() +
               trash_template_list->topLevelItemCount();
    }
    return std::nullopt;
}

}  // namespace qimu
