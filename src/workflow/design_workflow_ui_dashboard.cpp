// The workflow home page.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

namespace qimu {

namespace {

// Shows the counters as buttons above two lists and refills all of them from one repository
// snapshot per refresh. The constructor builds just the title, the empty grid and the empty lists,
// so the page has no numbers until refresh() is called. refresh() fetches the dashboard map once,
// makes one button for each entry of the counters() table and fills the stage and history lists
// from the same map. Clicking a button emits filter_requested with that entry's section and leaves
// the navigation to whoever is connected.
inline constexpr int COUNTERS_PER_ROW = 5;
inline constexpr int COUNTER_MIN_HEIGHT = 76;

}  // namespace

// Each entry holds the label, the key looked up in the dashboard map and the section sent on a
// click. List order is grid order, and several counters may share one section.
const QList<WorkflowDashboard::Counter>& WorkflowDashboard::counters() {
    static const QList<Counter> list = {
        {QStringLiteral("今日待办"), QStringLiteral("today_tasks"), QStringLiteral("workflow:today")},
        {QStringLiteral("今日已完成"), QStringLiteral("today_completed"), QStringLiteral("workflow:today")},
        {QStringLiteral("已逾期"), QStringLiteral("overdue_tasks"), QStringLiteral("workflow:overdue")},
        {QStringLiteral("本周到期"), QStringLiteral("week_due"), QStringLiteral("workflow:week")},
        {QStringLiteral("正在打板"), QStringLiteral("active_projects"), QStringLiteral("workflow:projects")},
        {QStringLiteral("等待确认"), QStringLiteral("waiting_review"), QStringLiteral("workflow:projects")},
        {QStringLiteral("等待工厂反馈"), QStringLiteral("waiting_factory"), QStringLiteral("workflow:tasks")},
        {QStringLiteral("即将到期项目"), QStringLiteral("due_projects"), QStringLiteral("workflow:projects")},
        {QStringLiteral("已暂停项目"), QStringLiteral("paused_projects"), QStringLiteral("workflow:projects")},
        {QStringLiteral("本月完成"), QStringLiteral("month_completed"), QStringLiteral("workflow:completed")},
    };
    return list;
}

WorkflowDashboard::WorkflowDashboard(DesignWorkflowRepository* repository, QWidget* parent)
    : QWidget(parent), repository_(repository) {
    auto* layout = new QVBoxLayout(this);
    title_label = new QLabel(QStringLiteral("设计工作流首页"), this);
    title_label->setObjectName(QStringLiteral("workflowPageTitle"));
    layout->addWidget(title_label);
    stats_layout = new QGridLayout;
    layout->addLayout(stats_layout);
    auto* lists = new QHBoxLayout;
    stage_list = new QListWidget(this);
    history_list = new QListWidget(this);
    lists->addWidget(stage_list, 1);
    lists->addWidget(history_list, 2);
    layout->addLayout(lists, 1);
}

void WorkflowDashboard::refresh(std::optional<QDate> today) {
    // filter_requested is emitted from inside a click, so a receiver may call refresh() while that
    // button is still running. deleteLater() keeps it alive until then, and hide() takes it off
    // the page at once.
    for (QPushButton* button : stat_buttons) {
        stats_layout->removeWidget(button);
        button->hide();
        button->deleteLater();
    }
    stat_buttons.clear();
    // Without a repository the counters disappear, but the two lists keep what they showed before.
    if (!repository_) return;
    const QVariantMap board = repository_->dashboard(today);

    const QList<Counter>& list = counters();
    for (qsizetype i = 0; i < list.size(); ++i) {
        // A key absent from the map reads as 0, so its card still appears.
        const Counter& counter = list[i];
        auto* button = new QPushButton(
            QStringLiteral("%1\n%2").arg(board.value(counter.key).toLongLong()).arg(counter.label), this);
        button->setObjectName(QStringLiteral("workflowStatCard"));
        button->setMinimumHeight(COUNTER_MIN_HEIGHT);
        const QString section = counter.section;
        connect(button, &QPushButton::clicked, this, [this, section] { emit filter_requested(section); });
        // Row by row: index 7 gives row 1, column 2.
        stats_layout->addWidget(button, static_cast<int>(i / COUNTERS_PER_ROW), static_cast<int>(i % COUNTERS_PER_ROW));
        stat_buttons << button;
    }

    stage_list->clear();
    // The heading is an ordinary item, so the stages start at list row 1. The history list works
    // the same way.
    stage_list->addItem(QStringLiteral("各打板阶段"));
    for (const QVariant& entry : board.value(QStringLiteral("stages")).toList()) {
        const QVariantMap stage = entry.toMap();
        stage_list->addItem(QStringLiteral("%1  %2")
                                .arg(stage.value(QStringLiteral("name")).toString())
                                .arg(stage.value(QStringLiteral("count")).toLongLong()));
    }
    history_list->clear();
    history_list->addItem(QStringLiteral("最近工作流历史"));
    for (const QVariant& entry : board.value(QStringLiteral("recent_history")).toList()) {
        // The three texts go into a single arg() call, which fills all markers in one pass, so a
        // "%2" inside a project name stays as typed.
        const QVariantMap history = entry.toMap();
        // Month to minute of the stored time: "03-05T14:20".
        history_list->addItem(QStringLiteral("%1  %2 · %3")
                                  .arg(history.value(QStringLiteral("created_at")).toString().mid(5, 11),
                                       history.value(QStringLiteral("project_name")).toString(),
                                       history.value(QStringLiteral("description")).toString()));
    }
}

}  // namespace qimu
