/*
 * Builds the project page, where one list of rows feeds a board, a table and a detail panel, and
 * sends edits back to the repository. A refresh queries with the search text, filters and sort
 * order, settles the selection, then fills the visible view and the panel. Field edits from the
 * table, the panel and the context menu gather in a queue per project that a timer writes, while
 * stage moves, copies, archiving and trashing go to the repository at once and reload the page.
 * Search, filters and selection are saved through a second timer. The flag restoring_ holds back
 * refreshes and state saves while several controls change together, so whoever sets it must clear
 * it and refresh afterwards.
 */
#include <algorithm>

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/command_guard.h"
#include "core/flow_layout.h"
#include "platform/user_folders.h"
#include "workflow/pattern_progress_ui.h"

namespace qimu {

namespace {

// These strings are the keys of settings already stored, so changing one makes the page open with
// its defaults instead of the saved view or filters.
const QString VIEW_SETTING = QStringLiteral("pattern_progress_view");
const QString STATE_SETTING = QStringLiteral("saved_filter:pattern_progress_ui");
// The four source labels travel with a write to the repository and tell where the edit was made.
const QString SOURCE_DETAIL = QStringLiteral("详情面板修改");
const QString SOURCE_TABLE = QStringLiteral("表格编辑");
const QString SOURCE_MENU = QStringLiteral("看板右键菜单");
const QString SOURCE_DRAG = QStringLiteral("看板拖动");
constexpr int PAGE_LIMIT = 5000;

// Null and empty values both come out as an empty string, so callers need only isEmpty().
QString text_of(const QVariant& value) { return value.isNull() ? QString() : value.toString(); }

// Selects by item data, not by the visible text. A value that is no longer listed gives index -1
// and falls back to entry 0, the "all" entry, so a saved factory that has disappeared cannot leave
// the box without a selection.
void select_value(QComboBox* box, const QString& value) {
    const int index = box->findData(value);
    box->setCurrentIndex(index < 0 ? 0 : index);
}

}  // namespace

// A prompt set without a warn callback is replaced as a whole by the standard set, so its other
// callbacks are dropped with it.
PatternProgressPage::PatternProgressPage(DesignWorkflowRepository* repo, QWidget* parent, platform::Shell* shell,
                                         const PatternPrompts& prompts)
    : QWidget(parent), repository(repo), prompts_(prompts.warn ? prompts : PatternPrompts::standard()) {
    images = new PatternImageCache(this);
    _save_timer = new QTimer(this);
    _save_timer->setSingleShot(true);
    // Each new edit restarts this interval: edits at 0 and 400 ms are written together at about
    // 850 ms.
    _save_timer->setInterval(450);
    connect(_save_timer, &QTimer::timeout, this, &PatternProgressPage::write_pending_updates);
    // The view state changes with every keystroke in the search box; writing it (a synced
    // transaction) once the typing pauses keeps that cost out of each refresh.
    state_timer_ = new QTimer(this);
    state_timer_->setSingleShot(true);
    state_timer_->setInterval(300);
    connect(state_timer_, &QTimer::timeout, this, [this] { write_state(GuardReport::StatusBar); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    // Thirteen controls share the row: on a laptop screen the filters and commands continue on a
    // second line, kept to the right, rather than squeezing the selectors below their text.
    auto* row = new FlowLayout(nullptr, 4, 6);
    return_button = new QPushButton(QStringLiteral("返回素材库"));
    connect(return_button, &QPushButton::clicked, this, &PatternProgressPage::return_requested);
    row->addWidget(return_button);
    table_button = new QToolButton;
    table_button->setText(QStringLiteral("表格视图"));
    board_button = new QToolButton;
    board_button->setText(QStringLiteral("看板视图"));
    auto* views = new QButtonGroup(this);
    views->setExclusive(true);
    for (QToolButton* button : {table_button, board_button}) {
        button->setCheckable(true);
        views->addButton(button);
        row->addWidget(button);
    }
    // The buttons are connected through clicked, which setChecked() does not emit, so switch_view
    // can set their checked state without calling itself again.
    connect(table_button, &QToolButton::clicked, this, [this] { switch_view(QStringLiteral("list")); });
    connect(board_button, &QToolButton::clicked, this, [this] { switch_view(QStringLiteral("board")); });
    search = new QLineEdit;
    search->setPlaceholderText(QStringLiteral("搜索工厂名称、商品款号、包型或材质"));
    search->setClearButtonEnabled(true);
    row->addWidget(search);
    row->begin_trailing();
    factory_filter = new QComboBox;
    stage_filter = new QComboBox;
    version_filter = new QComboBox;
    priority_filter = new QComboBox;
    for (QComboBox* box : {factory_filter, stage_filter, version_filter, priority_filter}) row->addWidget(box);
    reset_button = new QPushButton(QStringLiteral("重置筛选"));
    connect(reset_button, &QPushButton::clicked, this, &PatternProgressPage::reset_filters);
    row->addWidget(reset_button);
    settings_button = new QPushButton(QStringLiteral("工作流设置"));
    connect(settings_button, &QPushButton::clicked, this, &PatternProgressPage::settings_requested);
    row->addWidget(settings_button);
    new_button = new QPushButton(QStringLiteral("新建打板项目"));
    connect(new_button, &QPushButton::clicked, this, &PatternProgressPage::new_project_requested);
    row->addWidget(new_button);
    export_button = new QToolButton;
    export_button->setText(QStringLiteral("导出"));
    export_button->setPopupMode(QToolButton::InstantPopup);
    auto* export_menu = new QMenu(export_button);
    export_menu->addAction(QStringLiteral("导出当前筛选结果为 CSV"), this, [this] { export_csv(true); });
    export_menu->addAction(QStringLiteral("导出全部项目为 CSV"), this, [this] { export_csv(false); });
    export_button->setMenu(export_menu);
    row->addWidget(export_button);
    count_label = new QLabel(QStringLiteral("0 项"));
    count_label->setObjectName(QStringLiteral("patternProjectCount"));
    row->addWidget(count_label);
    layout->addLayout(row);

    splitter = new QSplitter(Qt::Horizontal);
    stack = new QStackedWidget;
    // Board, table and detail panel share one image cache, which therefore has to exist before any
    // of them.
    board = new PatternKanbanBoard(images);
    board->setDragEnabled(repository->writable());
    // The callback reads prompts_ when it runs, so prompts replaced later apply here without
    // connecting anything again. The detail panel holds its own copy instead, which set_prompts
    // must also replace.
    board->preview_opener = [this](const QString& path, const QString& title, QWidget* owner) {
        if (prompts_.preview) prompts_.preview(owner, path, title);
    };
    table_view = new PatternProgressTable(images);
    stack->addWidget(board);
    stack->addWidget(table_view);
    detail = new PatternProjectDetail(repository, nullptr, shell);
    detail->prompts = prompts_;
    detail->set_image_cache(images);
    splitter->addWidget(stack);
    splitter->addWidget(detail);
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);

    connect(board, &PatternKanbanBoard::project_selected, this, &PatternProgressPage::select_project);
    connect(table_view, &PatternProgressTable::project_selected, this, &PatternProgressPage::select_project);
    connect(board, &PatternKanbanBoard::project_opened, this, &PatternProgressPage::project_open_requested);
    connect(table_view, &PatternProgressTable::project_opened, this, &PatternProgressPage::project_open_requested);
    connect(board, &PatternKanbanBoard::project_dropped, this, &PatternProgressPage::move_project);
    connect(board, &PatternKanbanBoard::context_requested, this, &PatternProgressPage::show_context_menu);
    // Table and panel edits enter the same queue and differ only in their source label.
    connect(table_view, &PatternProgressTable::field_edited, this,
            [this](const QString& id, const QString& key, const QVariant& value) {
                queue_update(id, key, value, SOURCE_TABLE);
            });
    connect(table_view, &PatternProgressTable::sort_requested, this, &PatternProgressPage::sort_by);
    connect(detail, &PatternProjectDetail::field_changed, this,
            [this](const QString& id, const QString& key, const QVariant& value) {
                queue_update(id, key, value, SOURCE_DETAIL);
            });
    connect(detail, &PatternProjectDetail::attachment_added, this, &PatternProgressPage::refresh);
    // The query runs on every change of the text; only the saving of the view state waits for a
    // pause.
    connect(search, &QLineEdit::textChanged, this, &PatternProgressPage::refresh);
    for (QComboBox* box : {factory_filter, stage_filter, version_filter, priority_filter}) {
        connect(box, &QComboBox::currentIndexChanged, this, &PatternProgressPage::refresh);
    }

    // Restoring the saved state touches five controls; the page refreshes once, at the end.
    restoring_ = true;
    guarded(QStringLiteral("读取打板进度"), [this] {
        // The boxes must be filled before the saved values are applied, because select_value can
        // only find entries that already exist.
        fill_filters();
        const QVariant saved = repository->get_setting(STATE_SETTING, QVariantMap());
        // A stored value of any other type is ignored, which leaves the search empty and the
        // filters on their first entries.
        if (saved.typeId() == QMetaType::QVariantMap) {
            const QVariantMap state = saved.toMap();
            search->setText(text_of(state.value(QStringLiteral("search"))));
            select_value(factory_filter, text_of(state.value(QStringLiteral("factory"))));
            select_value(stage_filter, text_of(state.value(QStringLiteral("stage"))));
            select_value(version_filter, text_of(state.value(QStringLiteral("version"))));
            select_value(priority_filter, text_of(state.value(QStringLiteral("priority"))));
            selected_project_id = text_of(state.value(QStringLiteral("selected")));
        }
        // The board is the default when no view was stored. Passing false keeps the restored
        // choice from being written straight back.
        switch_view(text_of(repository->get_setting(VIEW_SETTING, QStringLiteral("board"))), false);
    });
    restoring_ = false;
    set_writable(repository->writable());
    refresh();
}

// A view state still waiting for its timer is written here, so the repository has to outlive the
// page. Failures go only to the log.
PatternProgressPage::~PatternProgressPage() {
    if (state_timer_->isActive()) write_state(GuardReport::LogOnly);
}

void PatternProgressPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The sizes are set on the first show only, so a split the user has dragged survives hiding
    // and showing the page.
    if (splitter_sized_) return;
    splitter_sized_ = true;
    // The split follows the stretch factors, one part in five for the panel, and never starts the
    // panel below its least width, which its rows fit.
    const int total = splitter->width();
    // With a width of 1500 and a least panel width of 320, a fifth would be 300, so the panel gets
    // 320 and the views 1180. If the views would not end up wider than the panel, the splitter
    // keeps its own sizes.
    const int panel = std::max(detail->minimumWidth(), total / 5);
    if (total > panel * 2) splitter->setSizes({total - panel, panel});
}

// Leaving the page commits editors that are still open, so a half-finished entry is not left
// behind in a hidden widget.
void PatternProgressPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    commit_edits();
}

// Values the editors report through field_edited and field_changed land in the update queue, so
// this has to run before the queue is checked or written.
void PatternProgressPage::commit_edits() {
    table_view->commit_open_editor();
    detail->commit_editors();
}

void PatternProgressPage::set_prompts(const PatternPrompts& prompts) {
    prompts_ = prompts;
    detail->prompts = prompts;
}

// The repository is asked on each call, so one that turns read-only blocks edits even before
// set_writable is called.
bool PatternProgressPage::writable() const { return writable_ && repository->writable(); }

// Routes the failure text of a command to warn() under the action's title. The result tells the
// caller whether the command succeeded, which archiving and trashing use to skip their refresh.
bool PatternProgressPage::guarded(const QString& action, const std::function<void()>& command) {
    GuardOptions options;
    options.report = GuardReport::StatusBar;
    options.status = [this, action](const QString& text, int) { warn(action, text); };
    return run_guarded(this, action, command, options);
}

void PatternProgressPage::warn(const QString& title, const QString& text) {
    if (prompts_.warn) prompts_.warn(this, title, text);
}

// Passing true is only a request: with a read-only repository the page stays locked, because the
// controls follow writable() and not the argument.
void PatternProgressPage::set_writable(bool on) {
    writable_ = on;
    const bool can = writable();
    if (!can) {
        // Locking the page discards queued edits rather than writing them, and stopping the timer
        // keeps it from firing on an empty queue. A caller that wants them stored must write them
        // first.
        _save_timer->stop();
        _pending_updates.clear();
        _pending_sources.clear();
    }
    new_button->setEnabled(can);
    settings_button->setEnabled(can);
    board->setDragEnabled(can);
    for (PatternKanbanLane* lane : std::as_const(board->lanes)) lane->setAcceptDrops(can);
    table_view->set_writable(can);
    detail->set_writable(can);
}

// The "all" entries carry an empty string as data, so an unset filter is still present in the map,
// with an empty value.
QVariantMap PatternProgressPage::filters() const {
    return {{QStringLiteral("factory_name"), factory_filter->currentData().toString()},
            {QStringLiteral("main_stage"), stage_filter->currentData().toString()},
            {QStringLiteral("current_version"), version_filter->currentData().toString()},
            {QStringLiteral("priority"), priority_filter->currentData().toString()}};
}

void PatternProgressPage::reset_filters() {
    // Clearing the search and four boxes could fire five refreshes; the flag swallows them and a
    // single one follows.
    restoring_ = true;
    search->clear();
    for (QComboBox* box : {factory_filter, stage_filter, version_filter, priority_filter}) box->setCurrentIndex(0);
    restoring_ = false;
    refresh();
}

// Any name other than "board" selects the table, so an unknown stored value still gives a valid
// view. The current widget must be set before fill_shown_view, which decides by it what to fill.
void PatternProgressPage::switch_view(const QString& view, bool persist) {
    const QString name = view == QLatin1String("board") ? QStringLiteral("board") : QStringLiteral("list");
    stack->setCurrentWidget(name == QLatin1String("board") ? static_cast<QWidget*>(board) : table_view);
    board_button->setChecked(name == QLatin1String("board"));
    table_button->setChecked(name != QLatin1String("board"));
    fill_shown_view();
    if (persist && repository->writable()) {
        guarded(QStringLiteral("保存视图"), [&] { repository->set_setting(VIEW_SETTING, name); });
    }
}

// Brings a view up to date when it comes on screen. A refresh marks only the hidden view as stale,
// so switching back and forth without a refresh in between rebuilds nothing.
void PatternProgressPage::fill_shown_view() {
    if (stack->currentWidget() == board && board_stale_) {
        board_stale_ = false;
        board->set_projects(current_projects, selected_project_id);
    } else if (stack->currentWidget() == table_view && table_stale_) {
        table_stale_ = false;
        table_view->set_projects(current_projects, selected_project_id);
    }
}

// Rebuilds the four filter boxes and keeps their selections by value, since a new factory can
// shift the indexes. It does not refresh the page: signals stay blocked throughout, so the caller
// has to refresh afterwards.
void PatternProgressPage::fill_filters() {
    // The query carries no search or filters; otherwise the factory list would shrink to the
    // factory already chosen.
    const QList<WorkflowRow> rows = repository->pattern_projects({}, {}, PAGE_LIMIT);
    const QList<QComboBox*> boxes = {factory_filter, stage_filter, version_filter, priority_filter};
    QStringList remembered;
    for (QComboBox* box : boxes) {
        remembered << box->currentData().toString();
        // Clearing a box and adding its first item both change the current index, and each change
        // would start a refresh on half-filled boxes.
        box->blockSignals(true);
        box->clear();
    }
    QSet<QString> seen;
    QStringList factories;
    for (const WorkflowRow& row : rows) {
        const QString name = text_of(row.value(QStringLiteral("factory_name")));
        if (!name.isEmpty() && !seen.contains(name)) {
            seen.insert(name);
            factories << name;
        }
    }
    // Code point order, as the names are stored; UTF-16 order differs only beyond the BMP.
    std::sort(factories.begin(), factories.end(),
              [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
    factory_filter->addItem(QStringLiteral("全部工厂"), QString());
    for (const QString& name : factories) factory_filter->addItem(name, name);
    stage_filter->addItem(QStringLiteral("全部状态"), QString());
    for (const WorkflowLabelledColor& stage : PATTERN_MAIN_STAGES) stage_filter->addItem(stage.label, stage.id);
    version_filter->addItem(QStringLiteral("全部版本"), QString());
    for (const QString& version : DEFAULT_VERSIONS) version_filter->addItem(version, version);
    priority_filter->addItem(QStringLiteral("全部优先级"), QString());
    for (const QString& priority : PRIORITIES) priority_filter->addItem(priority, priority);
    for (int i = 0; i < boxes.size(); ++i) {
        // The remembered values were collected in the order of boxes, so index i pairs each box
        // with its own value.
        select_value(boxes[i], remembered[i]);
        boxes[i]->blockSignals(false);
    }
}

// Reloads the rows and everything shown from them. If the query throws, the assignment does not
// happen, so the previous rows and both views stay as they were.
void PatternProgressPage::refresh() {
    if (restoring_) return;
    guarded(QStringLiteral("刷新打板进度"), [this] {
        current_projects =
            repository->pattern_projects(search->text().trimmed(), filters(), PAGE_LIMIT, sort_key, descending);
        bool found = false;
        for (const WorkflowRow& row : std::as_const(current_projects)) {
            if (text_of(row.value(QStringLiteral("id"))) == selected_project_id) {
                found = true;
                break;
            }
        }
        // A selection that is no longer in the result moves to the first row: with B selected and
        // only A and C left, A is selected. An empty result clears the selection.
        if (!found) {
            selected_project_id =
                current_projects.isEmpty() ? QString() : text_of(current_projects.first().value(QStringLiteral("id")));
        }
        // Only the view on screen is rebuilt now; the other one when it is shown.
        const bool board_shown = stack->currentWidget() == board;
        board_stale_ = !board_shown;
        table_stale_ = board_shown;
        if (board_shown) {
            board->set_projects(current_projects, selected_project_id);
        } else {
            table_view->set_projects(current_projects, selected_project_id);
        }
        std::optional<QVariantMap> shown;
        for (const WorkflowRow& row : std::as_const(current_projects)) {
            if (text_of(row.value(QStringLiteral("id"))) == selected_project_id) {
                shown = row.toMap();
                break;
            }
        }
        // With no rows, shown holds no value, and the panel is told to show no project.
        detail->set_project(shown);
        const int count = static_cast<int>(current_projects.size());
        count_label->setText(QString::number(count) + QStringLiteral(" 项"));
        emit filtered_count_changed(count);
    });
    // This stands outside the guarded block, so the search text and filters are saved even when
    // the query failed.
    save_state();
}

// Both views are told of the selection, whichever raised it, so they agree after a switch. An id
// that is not among the loaded rows leaves the panel without a project.
void PatternProgressPage::select_project(const QString& project_id) {
    selected_project_id = project_id;
    table_view->select_project(project_id);
    board->select_project(project_id);
    std::optional<QVariantMap> shown;
    for (const WorkflowRow& row : std::as_const(current_projects)) {
        if (text_of(row.value(QStringLiteral("id"))) == project_id) {
            shown = row.toMap();
            break;
        }
    }
    guarded(QStringLiteral("显示打板项目"), [&] { detail->set_project(shown); });
    save_state();
}

// Compares the current state with the last one written and schedules a write only if they differ.
// During a restore it does nothing, as the controls then hold a mixture of old and new values.
void PatternProgressPage::save_state() {
    if (!repository->writable() || restoring_) return;
    const QVariantMap state = {
        {QStringLiteral("search"), search->text()},
        {QStringLiteral("factory"), factory_filter->currentData().toString()},
        {QStringLiteral("stage"), stage_filter->currentData().toString()},
        {QStringLiteral("version"), version_filter->currentData().toString()},
        {QStringLiteral("priority"), priority_filter->currentData().toString()},
        {QStringLiteral("selected"), selected_project_id},
    };
    // The stored state is what the page last wrote: an unchanged one costs no write.
    if (state == last_saved_state_) {
        // A change undone before the timer fires needs no write: typing a letter and deleting it
        // within 300 ms returns to the saved state. The waiting write has to be cancelled, or it
        // would store the intermediate text.
        state_timer_->stop();
        pending_state_.clear();
        return;
    }
    pending_state_ = state;
    state_timer_->start();
}

// Also called directly, ahead of the timer, when the page closes or is destroyed; stopping the
// timer first prevents a second run.
void PatternProgressPage::write_state(GuardReport report) {
    state_timer_->stop();
    if (!repository->writable() || pending_state_.isEmpty()) return;
    const QVariantMap state = std::exchange(pending_state_, {});
    GuardOptions options;
    options.report = report;
    options.status = [this](const QString& text, int) { warn(QStringLiteral("保存打板进度视图"), text); };
    if (run_guarded(
            this, QStringLiteral("保存打板进度视图"), [&] { repository->set_setting(STATE_SETTING, state); },
            options)) {
        // Recorded only after a successful write, so after a failure the next save_state still
        // sees a difference and tries again.
        last_saved_state_ = state;
    }
}

// Returns a pointer into the queue, or null if the project has no queued edits. Appending to or
// removing from the queue can invalidate it, so it must not be kept across such a change.
QVariantMap* PatternProgressPage::pending_for(const QString& project_id) {
    for (auto& entry : _pending_updates) {
        if (entry.first == project_id) return &entry.second;
    }
    return nullptr;
}

// Merges edits per project, with the last value of a field winning: owner A, then owner B, then a
// priority become one write with owner B and that priority.
void PatternProgressPage::queue_update(const QString& project_id, const QString& key, const QVariant& value,
                                       const QString& source) {
    if (!repository->writable() || !writable()) return;
    QVariantMap* edits = pending_for(project_id);
    if (!edits) {
        _pending_updates.append({project_id, {}});
        edits = &_pending_updates.last().second;
    }
    edits->insert(key, value);
    // There is one source per project, that of the latest edit. A table edit followed by a menu
    // edit within the same interval is written with the menu label for both fields.
    _pending_sources.insert(project_id, source);
    _save_timer->start();
}

// The refresh follows even if some projects failed, so the page shows the stored values again in
// place of edits that were refused.
void PatternProgressPage::write_pending_updates() {
    _save_timer->stop();
    if (_pending_updates.isEmpty()) return;
    write_queue();
    refresh();
    emit changed();
}

// Writes everything still open or waiting, without refreshing the page. Projects that fail stay
// queued and their messages are thrown as one WorkflowError, so the caller can stop the closing
// and call this again.
void PatternProgressPage::write_pending_updates_for_close() {
    commit_edits();
    // The view the page shows goes with the edits, into a backup taken now as well.
    if (state_timer_->isActive()) write_state(GuardReport::LogOnly);
    _save_timer->stop();
    if (_pending_updates.isEmpty()) return;
    const QStringList failures = write_queue(true);
    if (!failures.isEmpty()) throw WorkflowError(failures.join(QLatin1Char('\n')));
}

// The variant for normal running: failures are shown in one message and the refused edits are
// dropped.
void PatternProgressPage::write_queue() {
    const QStringList failures = write_queue(false);
    if (!failures.isEmpty()) warn(QStringLiteral("保存失败"), failures.join(QLatin1Char('\n')));
}

// Writes the queued projects in the order of their first edit and returns one message for each
// that failed. On a read-only repository the queue is emptied and no failure is reported.
QStringList PatternProgressPage::write_queue(bool keep_failed) {
    if (!repository->writable()) {
        _pending_updates.clear();
        _pending_sources.clear();
        return {};
    }
    // Both queues are moved out before the loop, so a failed project can be appended to the member
    // queue without disturbing the list being iterated.
    const auto queue = std::exchange(_pending_updates, {});
    const auto sources = std::exchange(_pending_sources, {});
    // Each project is written on its own: one the store refuses loses only its own edits.
    QStringList failures;
    for (const auto& [project_id, queued] : queue) {
        QVariantMap edits = queued;
        // A sub-status belongs to its main stage, so a stage change that brings none resets it to
        // empty. The edit is made on a copy, which leaves a requeued entry as the user entered it.
        if (edits.contains(QStringLiteral("main_stage")) && !edits.contains(QStringLiteral("sub_status"))) {
            edits.insert(QStringLiteral("sub_status"), QString());
        }
        const QString source = sources.value(project_id, SOURCE_DETAIL);
        try {
            repository->update_pattern_project(project_id, edits, source);
        } catch (const std::exception&) {
            // The message names the project by its style number, else by its project name, else by
            // its id, which also serves when the project is not among the loaded rows.
            QString name = project_id;
            for (const WorkflowRow& row : std::as_const(current_projects)) {
                if (text_of(row.value(QStringLiteral("id"))) != project_id) continue;
                const QString style = text_of(row.value(QStringLiteral("style_number")));
                const QString project_name = text_of(row.value(QStringLiteral("project_name")));
                name = !style.isEmpty() ? style : !project_name.isEmpty() ? project_name : project_id;
                break;
            }
            failures << name + QStringLiteral("：") + error_message(std::current_exception());
            if (keep_failed) {
                _pending_updates.append({project_id, queued});
                if (sources.contains(project_id)) _pending_sources.insert(project_id, sources.value(project_id));
            }
        }
    }
    return failures;
}

// Handles a drop on the board as well as the stage entries of the context menu. Unlike field edits
// the move is written at once.
void PatternProgressPage::move_project(const QString& project_id, const QString& stage_id, int index) {
    if (!writable()) {
        // The board may already show the card in its new lane; reloading puts it back.
        refresh();
        return;
    }
    if (QVariantMap* edits = pending_for(project_id)) {
        _save_timer->stop();
        // The drop decides the stage; the other queued fields are written before it.
        edits->remove(QStringLiteral("main_stage"));
        edits->remove(QStringLiteral("sub_status"));
        // An entry left without fields is removed so that no empty update is written. The pointer
        // edits is no longer valid after the removal.
        if (edits->isEmpty()) {
            _pending_updates.removeIf([&](const auto& entry) { return entry.first == project_id; });
            _pending_sources.remove(project_id);
        }
        // This writes the queues of all projects, not just this one, because the timer that would
        // have written the others was stopped above. If the moved project had nothing queued, the
        // timer keeps running for the rest.
        if (!_pending_updates.isEmpty()) write_queue();
    }
    try {
        repository->change_pattern_stage(project_id, stage_id, std::nullopt, index, SOURCE_DRAG);
    } catch (const std::exception&) {
        warn(QStringLiteral("移动失败"),
             error_message(std::current_exception()) + QStringLiteral("\n项目已恢复到原位置。"));
    }
    selected_project_id = project_id;
    // The reload runs after a failed move too, and it is what returns the card to its old place,
    // as the message says.
    refresh();
    emit changed();
}

// The table's column key for the stage name is mapped to the key used in the query. Coming from
// another column, the first click on it sorts by main_stage ascending and the second descending.
void PatternProgressPage::sort_by(const QString& clicked) {
    const QString key = clicked == QLatin1String("main_stage_name") ? QStringLiteral("main_stage") : clicked;
    if (key == sort_key) {
        descending = !descending;
    } else {
        sort_key = key;
        descending = false;
    }
    refresh();
}

// Selects the project first, so the panel shows what the menu acts on. The caller has to dispose
// of the menu, though its parent, by default the page, deletes it at the latest.
QMenu* PatternProgressPage::build_context_menu(const QString& project_id, QWidget* parent) {
    select_project(project_id);
    auto* menu = new QMenu(parent ? parent : this);
    // Every action keeps the id it was built for: a save may refresh the page while the menu is open.
    const QString id = project_id;
    menu->addAction(QStringLiteral("打开详情"), this, [this, id] { emit project_open_requested(id); });
    // Without write access the menu ends here, with only the entry that opens the project.
    if (!writable()) return menu;
    QMenu* move = menu->addMenu(QStringLiteral("移动阶段"));
    for (const WorkflowLabelledColor& stage : PATTERN_MAIN_STAGES) {
        const QString stage_id = stage.id;
        move->addAction(stage.label, this, [this, id, stage_id] { move_project(id, stage_id, 0); });
    }
    QMenu* owners = menu->addMenu(QStringLiteral("更换负责人"));
    QStringList names;
    // The names come from the loaded rows, so an owner whose projects are all filtered out is not
    // offered.
    for (const WorkflowRow& row : std::as_const(current_projects)) {
        const QString name = text_of(row.value(QStringLiteral("owner_name")));
        if (!name.isEmpty() && !names.contains(name)) names << name;
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
    for (const QString& name : names) {
        owners->addAction(name, this,
                          [this, id, name] { queue_update(id, QStringLiteral("owner_name"), name, SOURCE_MENU); });
    }
    QMenu* priorities = menu->addMenu(QStringLiteral("设置优先级"));
    for (const QString& priority : PRIORITIES) {
        priorities->addAction(priority, this, [this, id, priority] {
            queue_update(id, QStringLiteral("priority"), priority, SOURCE_MENU);
        });
    }
    menu->addAction(QStringLiteral("复制项目"), this, [this, id] { copy_project(id); });
    menu->addAction(QStringLiteral("归档"), this, [this, id] { archive_project(id); });
    menu->addAction(QStringLiteral("移入回收站"), this, [this, id] { trash_project(id); });
    return menu;
}

void PatternProgressPage::show_context_menu(const QString& project_id, const QPoint& global_position) {
    QMenu* menu = build_context_menu(project_id);
    menu->exec(global_position);
    // exec() returns once the menu is closed. Without this, each menu opened would stay alive as a
    // child of the page.
    menu->deleteLater();
}

void PatternProgressPage::copy_project(const QString& project_id) {
    if (!writable()) return;
    // A project that no longer exists ends the command without an error, so success is tracked
    // separately from the result of guarded.
    bool copied = false;
    guarded(QStringLiteral("复制项目"), [&] {
        const std::optional<QVariantMap> project = repository->project(project_id);
        if (!project) return;
        QVariantMap values;
        // Only the listed fields are carried over; anything else in the stored record, if present,
        // stays with the original.
        for (const QString& field : PROJECT_FIELDS) {
            if (project->contains(field)) values.insert(field, project->value(field));
        }
        values.insert(QStringLiteral("project_name"),
                      text_of(project->value(QStringLiteral("project_name"))) + QStringLiteral(" 副本"));
        const QString style = text_of(project->value(QStringLiteral("style_number")));
        // Style "A12" becomes "A12-副本", while an empty style stays empty instead of turning into a
        // bare suffix.
        values.insert(QStringLiteral("style_number"), style.isEmpty() ? QString() : style + QStringLiteral("-副本"));
        values.insert(QStringLiteral("main_image_attachment_id"), QVariant());
        // Selecting the new id before the refresh keeps the copy selected if it passes the current
        // filters; otherwise the refresh falls back to the first row.
        selected_project_id = repository->create_project(values);
        fill_filters();
        copied = true;
    });
    if (!copied) return;
    refresh();
    emit changed();
}

void PatternProgressPage::archive_project(const QString& project_id) {
    if (!writable()) return;
    if (!guarded(QStringLiteral("归档"), [&] { repository->archive_project(project_id, true); })) return;
    refresh();
    emit changed();
}

void PatternProgressPage::trash_project(const QString& project_id) {
    if (!writable()) return;
    if (!guarded(QStringLiteral("移入回收站"), [&] { repository->trash_project(project_id, true); })) return;
    refresh();
    emit changed();
}

// Returns no value when the dialog is cancelled or the export fails, otherwise what the
// repository's export returned.
std::optional<QString> PatternProgressPage::export_csv(bool filtered) {
    const QString path =
        prompts_.save_file(this, QStringLiteral("导出打板进度"),
                           platform::dialog_start_path(platform::UserFolder::documents,
                                                       filtered ? QStringLiteral("打板项目-当前筛选.csv")
                                                                : QStringLiteral("打板项目-全部.csv")),
                           QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty()) return std::nullopt;
    std::optional<QString> written;
    guarded(QStringLiteral("导出打板进度"), [&] {
        // The filtered export takes the rows of the last refresh, in the order shown, without a
        // new query. The full one queries again without search, filters or the chosen sort order.
        const QList<WorkflowRow> rows = filtered ? current_projects : repository->pattern_projects({}, {}, PAGE_LIMIT);
        QStringList labels;
        for (const auto& field : PATTERN_EXPORT_FIELDS) labels << field.first;
        QList<QVariantMap> lines;
        lines.reserve(rows.size());
        for (const WorkflowRow& row : rows) {
            QVariantMap line;
            // The map orders its entries by label, so the column order comes from the separate
            // labels list. Null fields become empty text.
            for (const auto& [label, key] : PATTERN_EXPORT_FIELDS) line.insert(label, text_of(row.value(key)));
            lines << line;
        }
        written = repository->export_csv(lines, path, labels);
    });
    return written;
}

}  // namespace qimu
