// The workflow center's task section: four views over one listing, filters and task operations.

#include <iterator>

#include <QComboBox>
#include <QDropEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/text.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

namespace qimu {

namespace {

// Builds the task page of WorkflowCenter, lists the tasks and carries out what the user does with
// them. refresh_tasks runs the query, or reuses its cached rows while the key is unchanged,
// narrows them by style text into task_rows_, marks the four views stale and fills the one on
// show. The table gets its rows through WorkflowTaskModel and a sorting proxy; the board, calendar
// and project tree are rebuilt from task_rows_. Most operations take their ids from the selection
// in the shown view, call the repository inside command() and refresh afterwards, while a drag on
// the board arrives through entity_dropped.
constexpr int TASK_ID_ROLE = WorkflowTaskModel::TASK_ID_ROLE;
// Limit for the project lists offered in the filter and in the batch dialog; it does not limit the
// tasks.
constexpr int PROJECT_PICK_LIMIT = 2000;
// A calendar cell has room for its day number and a few lines; tasks beyond this count are left
// out of the cell.
constexpr int CALENDAR_TASKS_PER_DAY = 4;
// Counted in code points, so that the cut cannot split a character stored as two UTF-16 units.
constexpr int CALENDAR_TITLE_LENGTH = 12;

QString text_of(const QVariant& value) { return value.isNull() ? QString() : value.toString(); }

// A status without a label is shown as it is stored, so an unexpected value stays visible in the
// table and the project tree.
QString status_label(const QString& status) { return STATUS_LABELS.value(status, status); }

// Style number and name, as in "A12 Coat". Two projects can give the same text, so callers keep
// the id beside it and do not look a project up by its label.
QString project_choice_label(const WorkflowRow& project) {
    return text_of(project.value(QStringLiteral("style_number"))) + QLatin1Char(' ') +
           text_of(project.value(QStringLiteral("project_name")));
}

// Puts an "all" entry with empty data in front of the choices. refresh_tasks leaves empty values
// out of the query, and reset_task_filters relies on this entry being at index 0.
QComboBox* filter_combo(const QString& all, const QList<WorkflowChoice>& choices, QWidget* parent) {
    QList<WorkflowChoice> items{{QString(), all}};
    items.append(choices);
    return _combo(items, QString(), parent);
}

// For lists whose stored value is also the text shown: "x" becomes the pair {"x", "x"}.
QList<WorkflowChoice> plain(const QStringList& values) {
    QList<WorkflowChoice> choices;
    for (const QString& value : values) choices.append({value, value});
    return choices;
}

}  // namespace

// Written out rather than built from TASK_STATUSES: that list lives in another library, and the
// order in which the two are initialised at start-up is not defined.
const QMap<QString, QString> STATUS_LABELS = {
    {QStringLiteral("pending"), QStringLiteral("待处理")},   {QStringLiteral("doing"), QStringLiteral("进行中")},
    {QStringLiteral("waiting"), QStringLiteral("等待反馈")}, {QStringLiteral("completed"), QStringLiteral("已完成")},
    {QStringLiteral("cancelled"), QStringLiteral("已取消")},
};

// Heading and row key of each table column; the position is the column number in the model.
// TASK_COLUMN_WIDTHS runs parallel to it, so moving an entry means moving its width too.
// `status_label` is not looked up in the row but worked out by cell_text, and export_tasks leaves
// it out.
const QList<QPair<QString, QString>> TASK_COLUMNS = {
    {QStringLiteral("标题"), QStringLiteral("title")},
    {QStringLiteral("类型"), QStringLiteral("task_type")},
    {QStringLiteral("状态"), QStringLiteral("status_label")},
    {QStringLiteral("优先级"), QStringLiteral("priority")},
    {QStringLiteral("款号"), QStringLiteral("style_number")},
    {QStringLiteral("项目"), QStringLiteral("project_name")},
    {QStringLiteral("负责人"), QStringLiteral("owner_name")},
    {QStringLiteral("开始日期"), QStringLiteral("start_date")},
    {QStringLiteral("截止日期"), QStringLiteral("due_date")},
    {QStringLiteral("进度"), QStringLiteral("progress_percent")},
};

// Widths of the columns after the title, in px, for the program's 13 px text with the header's
// padding and sort arrow: the most each takes.
constexpr int TASK_COLUMN_WIDTHS[] = {0, 84, 84, 76, 104, 120, 84, 100, 100, 68};
// TASK_COLUMNS has no compile-time size, so the count is spelled out. The loops that run to
// TASK_COLUMNS.size() index this array, and a column added there without a width here would read
// past its end.
static_assert(std::size(TASK_COLUMN_WIDTHS) == 10);
// The title keeps at least this much of a narrow table, or a third of a wide one.
constexpr int TASK_TITLE_LEAST_WIDTH = 260;
// What a column without a single value keeps when the title needs its room.
constexpr int TASK_EMPTY_COLUMN_WIDTH = 40;

// ---------------------------------------------------------------------------------------------
// Drop tree

WorkflowDropTree::WorkflowDropTree(QWidget* parent) : QTreeWidget(parent) {
    // Items can be moved only within this tree, and a drop moves the item instead of copying it,
    // which lets dropEvent find the same item under its new parent.
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
}

void WorkflowDropTree::dropEvent(QDropEvent* event) {
    // The item and its id are taken before the base class handles the drop, because that
    // rearranges the tree. report_move then looks at where the same item has ended up.
    QTreeWidgetItem* moved = currentItem();
    const QString id = moved ? text_of(moved->data(0, TASK_ID_ROLE)) : QString();
    QTreeWidget::dropEvent(event);
    report_move(moved, id);
}

void WorkflowDropTree::report_move(QTreeWidgetItem* moved, const QString& id) {
    // Nothing is reported for a drop without a current item or for an item that has no id.
    if (!moved || id.isEmpty()) return;
    QTreeWidgetItem* group = moved->parent();
    // An item without a parent lies at the top level, outside any group, so there is no new group
    // to report.
    if (!group) return;
    // Sends the item's id, the id of the group it now lies in and its place there. A task dropped
    // as the third entry under "doing" gives "doing" and 2, which task_dropped stores as status
    // and sort order.
    emit entity_dropped(id, text_of(group->data(0, TASK_ID_ROLE)), group->indexOfChild(moved));
}

// ---------------------------------------------------------------------------------------------
// Task table model

void WorkflowTaskModel::set_rows(const QList<WorkflowRow>& rows) {
    // The reset tells the proxy and the table that every old index is void, so the selection is
    // lost and the rows are sorted anew. Assigning rows_ outside the pair would leave them with
    // indexes into the old list.
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

int WorkflowTaskModel::rowCount(const QModelIndex& parent) const {
    // A valid parent means a cell, and cells have no children in a flat table, so the count is 0
    // there; columnCount follows the same rule.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int WorkflowTaskModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(TASK_COLUMNS.size());
}

// The one place where a row becomes cell text: data() shows it and fit_task_columns measures it,
// so the widths match what is displayed. Row and column must be in range, since at() does not
// accept others.
QString WorkflowTaskModel::cell_text(int row, int column) const {
    const WorkflowRow& task = rows_.at(row);
    const QString& key = TASK_COLUMNS.at(column).second;
    if (key == QLatin1String("status_label")) return status_label(text_of(task.value(QStringLiteral("status"))));
    const QString text = text_of(task.value(key));
    // The sign is added for display only: a stored 40 reads "40%".
    if (key == QLatin1String("progress_percent")) return text + QLatin1Char('%');
    return text;
}

QVariant WorkflowTaskModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    if (role == Qt::DisplayRole) return cell_text(index.row(), index.column());
    // The id is returned for every column, so any index of a row identifies its task, also through
    // the proxy, which passes the role on to this model.
    if (role == TASK_ID_ROLE) return rows_.at(index.row()).value(QStringLiteral("id"));
    return {};
}

QVariant WorkflowTaskModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Other roles, the vertical header and sections out of range fall through to the base class.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < TASK_COLUMNS.size())
        return TASK_COLUMNS.at(section).first;
    return QAbstractTableModel::headerData(section, orientation, role);
}

// ---------------------------------------------------------------------------------------------
// Task page

QWidget* WorkflowCenter::build_task_page() {
    // Creates the filters and all four views but loads no tasks; that is left to refresh_tasks.
    // The order matters: the combo boxes get their entries before they are connected, and the
    // views are made before anything can ask for a refresh.
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("待办视图"), page));
    QString start_view = QStringLiteral("list");
    const QVariant stored = repository->get_setting(QStringLiteral("default_task_view"), QStringLiteral("list"));
    // The start view stays "list" if the repository hands back a null value in spite of the
    // default.
    if (!stored.isNull()) start_view = stored.toString();
    view_combo = _combo(QList<WorkflowChoice>{{QStringLiteral("list"), QStringLiteral("列表")},
                                              {QStringLiteral("board"), QStringLiteral("看板")},
                                              {QStringLiteral("calendar"), QStringLiteral("日历")},
                                              {QStringLiteral("project"), QStringLiteral("项目")}},
                        start_view, page);
    top->addWidget(view_combo);
    quick_edit = new QLineEdit(page);
    quick_edit->setPlaceholderText(QStringLiteral("快速任务，按 Enter 创建"));
    top->addWidget(quick_edit, 1);
    new_button = new QPushButton(QStringLiteral("新建任务"), page);
    copy_button = new QPushButton(QStringLiteral("复制"), page);
    toggle_button = new QPushButton(QStringLiteral("完成/取消完成"), page);
    batch_button = new QPushButton(QStringLiteral("批量修改"), page);
    trash_button = new QPushButton(QStringLiteral("移入回收站"), page);
    export_button = new QPushButton(QStringLiteral("导出任务清单"), page);
    for (QPushButton* button : {new_button, copy_button, toggle_button, batch_button, trash_button, export_button})
        top->addWidget(button);
    layout->addLayout(top);
    connect(quick_edit, &QLineEdit::returnPressed, this, &WorkflowCenter::create_quick_task);
    // The lambda swallows the button's checked flag, so that new_task is called with its default
    // argument.
    connect(new_button, &QPushButton::clicked, this, [this] { new_task(); });
    connect(copy_button, &QPushButton::clicked, this, &WorkflowCenter::copy_tasks);
    connect(toggle_button, &QPushButton::clicked, this, &WorkflowCenter::toggle_tasks);
    connect(batch_button, &QPushButton::clicked, this, &WorkflowCenter::batch_tasks);
    connect(trash_button, &QPushButton::clicked, this, &WorkflowCenter::trash_tasks);
    connect(export_button, &QPushButton::clicked, this, &WorkflowCenter::export_tasks_dialog);

    auto* filters = new QHBoxLayout;
    QList<WorkflowChoice> statuses;
    for (const auto& status : TASK_STATUSES) statuses.append(status);
    status_filter = filter_combo(QStringLiteral("全部状态"), statuses, page);
    priority_filter = filter_combo(QStringLiteral("全部优先级"), plain(PRIORITIES), page);
    type_filter = filter_combo(QStringLiteral("全部类型"), plain(TASK_TYPES), page);
    QList<WorkflowChoice> projects;
    for (const WorkflowRow& project : repository->projects({}, {}, PROJECT_PICK_LIMIT))
        projects.append({text_of(project.value(QStringLiteral("id"))), project_choice_label(project)});
    project_filter = filter_combo(QStringLiteral("全部项目"), projects, page);
    style_edit = new QLineEdit(page);
    style_edit->setPlaceholderText(QStringLiteral("款号/系列"));
    reset_filters_button = new QPushButton(QStringLiteral("重置筛选"), page);
    for (QWidget* widget : std::initializer_list<QWidget*>{status_filter, priority_filter, type_filter, project_filter,
                                                           style_edit, reset_filters_button})
        filters->addWidget(widget);
    filters->addStretch(1);
    layout->addLayout(filters);
    // Connected after the entries were added. Adding them changes the current index, and a refresh
    // at that moment would use the view stack and model that are created further down.
    for (QComboBox* combo : {status_filter, priority_filter, type_filter, project_filter})
        connect(combo, &QComboBox::currentIndexChanged, this, &WorkflowCenter::refresh_tasks);
    // Refreshes at every keystroke. That stays cheap because the style text is not part of the
    // fetch key: refresh_tasks filters the rows it already has.
    connect(style_edit, &QLineEdit::textChanged, this, &WorkflowCenter::refresh_tasks);
    connect(reset_filters_button, &QPushButton::clicked, this, &WorkflowCenter::reset_task_filters);
    connect(view_combo, &QComboBox::currentIndexChanged, this, &WorkflowCenter::refresh_tasks);

    view_stack = new QStackedWidget(page);
    task_model = new WorkflowTaskModel(this);
    task_proxy = new QSortFilterProxyModel(this);
    // The proxy sorts without touching the model, so a row number in the table is not a row number
    // in task_rows_; indexes have to be mapped between the two.
    task_proxy->setSourceModel(task_model);
    task_table = new QTableView(view_stack);
    task_table->setModel(task_proxy);
    task_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    task_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    task_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    task_table->verticalHeader()->hide();
    task_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The title takes the room the other columns leave; each of those is as wide as its usual
    // values (a date, a status, "100%"), so that no short column spreads over half the table.
    QHeaderView* task_header = task_table->horizontalHeader();
    task_header->setSectionResizeMode(QHeaderView::Interactive);
    task_header->setStretchLastSection(false);
    task_header->setSectionResizeMode(0, QHeaderView::Stretch);
    // Starts at 1 because column 0 stretches and has no width of its own. These are the starting
    // widths until fit_task_columns runs.
    for (int column = 1; column < TASK_COLUMNS.size(); ++column)
        task_table->setColumnWidth(column, TASK_COLUMN_WIDTHS[column]);
    // The viewport is watched rather than the table, because its width is what the columns share;
    // eventFilter reacts to its resize events.
    task_table->viewport()->installEventFilter(this);
    // A column the user widened or narrowed keeps its width from then on.
    connect(task_header, &QHeaderView::sectionResized, this, [this](int column) {
        // The flag marks changes made by fit_task_columns itself. Column 0 is left out because it
        // stretches whenever another column or the window changes, which is not a choice of the
        // user.
        if (!fitting_task_columns_ && column > 0) task_columns_sized_by_user_ = true;
    });
    // Switching sorting on sorts at once by the header's current section. The indicator of -1 set
    // next undoes that, so the tasks keep the repository's order until the user clicks a header.
    task_table->setSortingEnabled(true);
    task_table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // The index is dropped: the double click has already selected the row, and edit_selected_task
    // works from the selection in every view.
    connect(task_table, &QTableView::doubleClicked, this, [this] { edit_selected_task(); });
    view_stack->addWidget(task_table);

    board = new WorkflowDropTree(view_stack);
    board->setHeaderLabels({QStringLiteral("状态 / 任务"), QStringLiteral("优先级"), QStringLiteral("截止日期"),
                            QStringLiteral("款号"), QStringLiteral("项目")});
    board->setSelectionMode(QAbstractItemView::ExtendedSelection);
    board->setUniformRowHeights(true);
    connect(board, &QTreeWidget::itemDoubleClicked, this, [this] { edit_selected_task(); });
    connect(board, &WorkflowDropTree::entity_dropped, this, &WorkflowCenter::task_dropped);
    view_stack->addWidget(board);

    // Six weeks of seven days, matching the 42 cells that fill_calendar writes; the two have to
    // change together.
    calendar = new QTableWidget(6, 7, view_stack);
    calendar->setHorizontalHeaderLabels({QStringLiteral("周一"), QStringLiteral("周二"), QStringLiteral("周三"),
                                         QStringLiteral("周四"), QStringLiteral("周五"), QStringLiteral("周六"),
                                         QStringLiteral("周日")});
    calendar->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    calendar->verticalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    calendar->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_stack->addWidget(calendar);

    project_tree = new QTreeWidget(view_stack);
    project_tree->setHeaderLabels(
        {QStringLiteral("项目 / 任务"), QStringLiteral("状态"), QStringLiteral("优先级"), QStringLiteral("截止日期")});
    project_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    project_tree->setUniformRowHeights(true);
    connect(project_tree, &QTreeWidget::itemDoubleClicked, this, [this] { edit_selected_task(); });
    view_stack->addWidget(project_tree);
    layout->addWidget(view_stack, 1);
    return page;
}

bool WorkflowCenter::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed here and then passed on, so the table still handles its own
    // resize.
    if (watched == task_table->viewport() && event->type() == QEvent::Resize) fit_task_columns();
    return QWidget::eventFilter(watched, event);
}

// The columns after the title are as wide as the longest value they list, within their usual
// width and at least as wide as their header. When the table is too narrow for that and the
// title's share, they give up room in two steps: first what they have beyond their headers, then
// the empty columns narrow below their headers.
void WorkflowCenter::fit_task_columns() {
    // Once the user has set a width, automatic fitting stops altogether, for the other columns as
    // well.
    if (task_columns_sized_by_user_) return;
    QHeaderView* header = task_table->horizontalHeader();
    const int columns = static_cast<int>(TASK_COLUMNS.size());
    // Per column: the width to be set, the least width that still shows the header, and the least
    // width it may be squeezed to. Entry 0 is unused since the title stretches.
    QList<int> widths(columns), headed(columns), floors(columns);
    int total = 0;
    for (int column = 1; column < columns; ++column) {
        // Capped at the usual width, so that the lower bound of the std::clamp below cannot exceed
        // its upper bound, which std::clamp requires.
        headed[column] = std::min(TASK_COLUMN_WIDTHS[column], header->sectionSizeHint(column));
        int longest = -1;
        qsizetype length = 0;
        // Looks for the text with the most characters and measures only that cell. Asking the
        // table for a size hint for every row would be slow on a long list; the character count is
        // an approximation of the width.
        for (int row = 0; row < task_model->rowCount(); ++row) {
            const qsizetype size = task_model->cell_text(row, column).size();
            if (size > length) {
                length = size;
                longest = row;
            }
        }
        const QModelIndex cell =
            longest < 0 ? QModelIndex() : task_proxy->mapFromSource(task_model->index(longest, column));
        // The table shows the proxy, so the model index had to be mapped before asking for the
        // hint. A column without any text has no cell to measure and counts as 0, which the clamp
        // raises to the header's width.
        const int content = cell.isValid() ? task_table->sizeHintForIndex(cell).width() : 0;
        widths[column] = std::clamp(content, headed[column], TASK_COLUMN_WIDTHS[column]);
        floors[column] = cell.isValid() ? headed[column] : std::min(headed[column], TASK_EMPTY_COLUMN_WIDTH);
        total += widths[column];
    }
    const int viewport = task_table->viewport()->width();
    // What the columns take beyond their share; negative when there is room. With a viewport of
    // 900 the title keeps max(260, 300) = 300 and the rest get 600, so a total of 680 is 80 over.
    // With 600 the title keeps 260 and the rest get 340.
    int over = total - (viewport - std::max(TASK_TITLE_LEAST_WIDTH, viewport / 3));
    // First down to the headers, then down to the floors. The second round has something to take
    // only from columns whose floor lies below their header, which are the empty ones.
    for (const QList<int>* down_to : {&headed, &floors}) {
        int give = 0;
        for (int column = 1; column < columns; ++column) give += std::max(0, widths[column] - (*down_to)[column]);
        const int taken = std::clamp(over, 0, give);
        // Nothing to take or nothing to give. It also guards the division below, since a `taken`
        // above 0 implies a `give` above 0.
        if (taken == 0) continue;
        for (int column = 1; column < columns; ++column) {
            const int spare = std::max(0, widths[column] - (*down_to)[column]);
            // Each column gives in proportion to its spare room, rounded up so that the sum is not
            // short. With spares 10, 5 and 5 and 7 to take, they give 4, 2 and 2. As `taken` is at
            // most `give`, no column gives more than its spare.
            widths[column] -= (spare * taken + give - 1) / give;
        }
        over -= taken;
    }
    // Raised around setColumnWidth, whose sectionResized signal would otherwise be taken for a
    // change by the user and end the fitting for good.
    fitting_task_columns_ = true;
    for (int column = 1; column < columns; ++column) {
        if (task_table->columnWidth(column) != widths[column]) task_table->setColumnWidth(column, widths[column]);
    }
    fitting_task_columns_ = false;
}

QVariantMap WorkflowCenter::task_filters() const {
    // The keys are the names the repository query uses. Empty text stands for "all" and is removed
    // in refresh_tasks, not here, so that the fetch key has the same shape every time.
    return {{QStringLiteral("status"), status_filter->currentData().toString()},
            {QStringLiteral("priority"), priority_filter->currentData().toString()},
            {QStringLiteral("task_type"), type_filter->currentData().toString()},
            {QStringLiteral("project_id"), project_filter->currentData().toString()}};
}

void WorkflowCenter::refresh_tasks() {
    // A hidden task page is rebuilt when it is shown (show_section refreshes).
    if (section_stack && section_stack->currentWidget() != task_page) return;
    const QString search = search_edit->text().trimmed();
    const QVariantMap filters = task_filters();
    // Everything the query depends on. The date belongs to it because the query receives today_:
    // after midnight the key differs and the tasks are fetched again. The style text and the view
    // are missing on purpose, as both work on rows already fetched.
    const QVariantList key{task_view_name(), search, filters, today_.value_or(QDate::currentDate())};
    // An unchanged key reuses the cached rows, so switching views costs no query. Clearing
    // fetched_valid_ forces one even with the same key, which is needed once the stored tasks have
    // changed.
    if (!fetched_valid_ || fetched_key_ != key) {
        QVariantMap query;
        for (auto it = filters.cbegin(); it != filters.cend(); ++it) {
            if (!it.value().toString().isEmpty()) query.insert(it.key(), it.value());
        }
        fetched_rows_ = repository->tasks(task_view_name(), search, query, 5000, 0, today_);
        fetched_key_ = key;
        fetched_valid_ = true;
    }
    // Both sides of the comparison are case-folded, so "ab" finds "AB-01".
    const QString style = case_fold(style_edit->text().trimmed());
    if (style.isEmpty()) {
        task_rows_ = fetched_rows_;
    } else {
        task_rows_.clear();
        for (const WorkflowRow& row : std::as_const(fetched_rows_)) {
            // Style number and series are searched as one text with a space between them, so the
            // input may match either of the two.
            const QString haystack = text_of(row.value(QStringLiteral("style_number"))) + QLatin1Char(' ') +
                                     text_of(row.value(QStringLiteral("series_name")));
            if (case_fold(haystack).contains(style)) task_rows_.append(row);
        }
    }
    const QString view = view_combo->currentData().toString();
    QWidget* shown = view == QLatin1String("board")      ? static_cast<QWidget*>(board)
                     : view == QLatin1String("calendar") ? static_cast<QWidget*>(calendar)
                     : view == QLatin1String("project")  ? static_cast<QWidget*>(project_tree)
                                                         : static_cast<QWidget*>(task_table);
    // The view has to be current before fill_shown_task_view runs, because that function asks the
    // stack which one to fill.
    view_stack->setCurrentWidget(shown);
    // Only the view shown is filled now; the others when they are shown.
    stale_views_ = {task_table, board, calendar, project_tree};
    fill_shown_task_view();
    emit listed_count_changed();
}

void WorkflowCenter::fill_shown_task_view() {
    QWidget* shown = view_stack->currentWidget();
    // remove() is true only if the view was still stale, so calling this again for a filled view
    // does nothing and keeps its selection and scroll position.
    if (!stale_views_.remove(shown)) return;
    if (shown == task_table) {
        // The user's sort applies again to the new rows.
        task_model->set_rows(task_rows_);
        // Follows set_rows, because the widths are measured from the model's new rows.
        fit_task_columns();
    } else if (shown == board) {
        fill_board();
    } else if (shown == calendar) {
        fill_calendar();
    } else if (shown == project_tree) {
        fill_project_tree();
    }
}

void WorkflowCenter::fill_board() {
    // Painting is held back until the tree is complete, which avoids flicker and repeated layout.
    board->setUpdatesEnabled(false);
    board->clear();
    QHash<QString, QTreeWidgetItem*> groups;
    // Keeps the groups in the order of TASK_STATUSES; the hash is for lookup and has no order of
    // its own.
    QList<QTreeWidgetItem*> tops;
    for (const auto& [id, label] : TASK_STATUSES) {
        auto* group = new QTreeWidgetItem(QStringList{label});
        // The group carries its status id in the role that tasks use for theirs; report_move reads
        // it as the target of a drop.
        group->setData(0, TASK_ID_ROLE, id);
        // A group accepts drops but can be neither selected nor dragged, so its status id cannot
        // turn up among the selected task ids.
        group->setFlags(Qt::ItemIsEnabled | Qt::ItemIsDropEnabled);
        groups.insert(id, group);
        tops << group;
    }
    for (const WorkflowRow& row : std::as_const(task_rows_)) {
        QTreeWidgetItem* group = groups.value(text_of(row.value(QStringLiteral("status"))));
        // A task whose status has no group is left out of the board; the table still lists it.
        if (!group) continue;
        auto* item = new QTreeWidgetItem(QStringList{
            text_of(row.value(QStringLiteral("title"))), text_of(row.value(QStringLiteral("priority"))),
            text_of(row.value(QStringLiteral("due_date"))), text_of(row.value(QStringLiteral("style_number"))),
            text_of(row.value(QStringLiteral("project_name")))});
        item->setData(0, TASK_ID_ROLE, row.value(QStringLiteral("id")));
        // Without the drop flag a task cannot be dropped onto another one, which would nest it and
        // make report_move take a task's id for a status.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
        group->addChild(item);
    }
    board->addTopLevelItems(tops);
    // Expanding works only once the group belongs to a tree, so it follows addTopLevelItems.
    for (QTreeWidgetItem* group : std::as_const(tops)) group->setExpanded(true);
    board->setUpdatesEnabled(true);
}

void WorkflowCenter::fill_calendar() {
    calendar->clearContents();
    const QDate today = today_.value_or(QDate::currentDate());
    // The Monday of the current week, dayOfWeek being 1 for Monday: on a Wednesday this is 1 - 3 =
    // -2 days. The calendar thus shows this week and the five after it.
    const QDate first = today.addDays(1 - today.dayOfWeek());
    QHash<QString, QStringList> titles;
    for (const WorkflowRow& row : std::as_const(task_rows_)) {
        const QString due = text_of(row.value(QStringLiteral("due_date")));
        const QString start = text_of(row.value(QStringLiteral("start_date")));
        const QString line =
            QStringLiteral("• ") + cut_code_points(text_of(row.value(QStringLiteral("title"))), CALENDAR_TITLE_LENGTH);
        if (!due.isEmpty()) titles[due] << line;
        // A task appears on its start day and its due day, and once if they are the same. The days
        // between the two are not marked.
        if (!start.isEmpty() && start != due) titles[start] << line;
    }
    for (int offset = 0; offset < 42; ++offset) {
        const QDate day = first.addDays(offset);
        QStringList lines{QString::number(day.day())};
        // Dates are matched as text, so a task appears only if its stored date has exactly this
        // form. The first four titles in listing order are kept.
        lines << titles.value(day.toString(QStringLiteral("yyyy-MM-dd"))).mid(0, CALENDAR_TASKS_PER_DAY);
        auto* cell = new QTableWidgetItem(lines.join(QLatin1Char('\n')));
        cell->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Row is the week and column the weekday: offset 9 is the Wednesday of the second week,
        // row 1 and column 2. The table takes ownership of the cell.
        calendar->setItem(offset / 7, offset % 7, cell);
    }
}

void WorkflowCenter::fill_project_tree() {
    project_tree->setUpdatesEnabled(false);
    project_tree->clear();
    QHash<QString, QTreeWidgetItem*> groups;
    QList<QTreeWidgetItem*> tops;
    for (const WorkflowRow& row : std::as_const(task_rows_)) {
        QString name = text_of(row.value(QStringLiteral("project_name")));
        // Tasks without a project name share one group, labelled as having no project.
        if (name.isEmpty()) name = QStringLiteral("无项目");
        // A reference into the hash: an unknown name inserts a null pointer, which the next lines
        // replace with the new group. Grouping goes by name, so projects with the same name share
        // a group, and groups appear in the order of their first task.
        QTreeWidgetItem*& group = groups[name];
        if (!group) {
            group = new QTreeWidgetItem(QStringList{name});
            tops << group;
        }
        auto* item = new QTreeWidgetItem(QStringList{
            text_of(row.value(QStringLiteral("title"))), status_label(text_of(row.value(QStringLiteral("status")))),
            text_of(row.value(QStringLiteral("priority"))), text_of(row.value(QStringLiteral("due_date")))});
        // Only tasks carry an id. A selected project heading has none and is skipped by
        // selected_task_ids.
        item->setData(0, TASK_ID_ROLE, row.value(QStringLiteral("id")));
        group->addChild(item);
    }
    project_tree->addTopLevelItems(tops);
    for (QTreeWidgetItem* group : std::as_const(tops)) group->setExpanded(true);
    project_tree->setUpdatesEnabled(true);
}

// Gives the ids selected in the view on show, each once and without empty ones. The calendar has
// no branch here, so its list is empty and the operations have no task to work on.
QStringList WorkflowCenter::selected_task_ids() const {
    QStringList ids;
    const auto add = [&ids](const QVariant& value) {
        const QString id = text_of(value);
        if (!id.isEmpty() && !ids.contains(id)) ids << id;
    };
    QWidget* shown = view_stack->currentWidget();
    if (shown == task_table) {
        QModelIndexList rows = task_table->selectionModel()->selectedRows();
        // The selection model returns rows in no useful order. Sorted by proxy row they follow the
        // display, so the first id, which edit_selected_task uses, is the topmost selected task.
        std::sort(rows.begin(), rows.end(),
                  [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        for (const QModelIndex& index : std::as_const(rows)) add(index.data(TASK_ID_ROLE));
    } else if (shown == board || shown == project_tree) {
        auto* tree = static_cast<QTreeWidget*>(shown);
        for (QTreeWidgetItem* item : tree->selectedItems()) add(item->data(0, TASK_ID_ROLE));
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Task operations

void WorkflowCenter::new_task(const QVariantMap& defaults) {
    if (!writable()) return;
    TaskDialog dialog(repository, std::nullopt, defaults, this);
    if (prompts_.run_dialog(dialog) != QDialog::Accepted) return;
    // The dialog's values are read inside command(), so a failure while collecting them is handled
    // like a failed save.
    if (command(QStringLiteral("新建任务"), [&] { repository->create_task(dialog.values()); })) refresh();
}

void WorkflowCenter::edit_selected_task() {
    // Edits a single task even if several are selected: the first one in the list.
    const QStringList ids = selected_task_ids();
    if (ids.isEmpty()) return;
    std::optional<QVariantMap> task;
    // Read afresh so that the dialog starts from the stored task rather than a listed row. A task
    // that is gone ends the action quietly.
    if (!command(QStringLiteral("读取任务"), [&] { task = repository->task(ids.first()); }) || !task) return;
    TaskDialog dialog(repository, task, {}, this);
    // Without write access the dialog opens disabled, for reading only; the check after it also
    // covers access that was lost while it was open.
    dialog.setEnabled(writable());
    if (prompts_.run_dialog(dialog) != QDialog::Accepted || !writable()) return;
    if (command(QStringLiteral("保存任务"), [&] { repository->update_task(ids.first(), dialog.values()); })) refresh();
}

void WorkflowCenter::toggle_tasks() {
    if (!writable()) return;
    const QStringList ids = selected_task_ids();
    const bool done = command(QStringLiteral("完成/取消完成"), [&] {
        for (const QString& id : ids) {
            const auto task = repository->task(id);
            // A task deleted since it was listed is skipped, and the rest are still changed.
            if (!task) continue;
            // Decided for each task by its stored status, so a mixed selection is flipped, not
            // made uniform. "completed" goes back to "pending", whatever it was before; any other
            // status, "cancelled" included, becomes "completed".
            const bool completed = text_of(task->value(QStringLiteral("status"))) == QLatin1String("completed");
            repository->update_task(
                id, {{QStringLiteral("status"), completed ? QStringLiteral("pending") : QStringLiteral("completed")}});
        }
    });
    if (done) refresh();
}

void WorkflowCenter::copy_tasks() {
    if (!writable()) return;
    const QStringList ids = selected_task_ids();
    const bool done = command(QStringLiteral("复制任务"), [&] {
        for (const QString& id : ids) {
            const auto task = repository->task(id);
            if (!task) continue;
            QVariantMap values;
            for (const QString& field : TASK_FIELDS) {
                // The deletion mark and the completion time belong to the original task; carried
                // over, they would contradict the pending status given to the copy.
                if (field == QLatin1String("is_deleted") || field == QLatin1String("completed_at")) continue;
                if (task->contains(field)) values.insert(field, task->value(field));
            }
            // Title and status are set after the loop because insert replaces what was copied: "A"
            // becomes "A 副本" and the copy starts as pending.
            values.insert(QStringLiteral("title"),
                          text_of(task->value(QStringLiteral("title"))) + QStringLiteral(" 副本"));
            values.insert(QStringLiteral("status"), QStringLiteral("pending"));
            repository->create_task(values);
        }
    });
    if (done) refresh();
}

void WorkflowCenter::batch_tasks() {
    if (!writable()) return;
    const QStringList ids = selected_task_ids();
    if (ids.isEmpty()) return;
    // `items` holds the texts shown and `changes` the field and value behind each, at the same
    // index. Every append to one needs its append to the other.
    QStringList items;
    QList<QPair<QString, QVariant>> changes;
    for (const auto& [id, label] : TASK_STATUSES) {
        items << QStringLiteral("状态：") + label;
        changes.append({QStringLiteral("status"), id});
    }
    for (const QString& priority : PRIORITIES) {
        items << QStringLiteral("优先级：") + priority;
        changes.append({QStringLiteral("priority"), priority});
    }
    if (!command(QStringLiteral("读取打板项目"), [&] {
            for (const WorkflowRow& project : repository->projects({}, {}, PROJECT_PICK_LIMIT)) {
                items << QStringLiteral("项目：") + project_choice_label(project);
                // The project is stored by id; its label in `items` is only what the user reads.
                changes.append({QStringLiteral("project_id"), project.value(QStringLiteral("id"))});
            }
        }))
        return;
    const std::optional<int> chosen =
        prompts_.choose(this, QStringLiteral("批量修改"), QStringLiteral("已选择 %1 项").arg(ids.size()), items);
    // No choice means that the dialog was cancelled. The range check keeps at() below within the
    // list.
    if (!chosen || *chosen < 0 || *chosen >= changes.size()) return;
    // The entry's position names the change: two projects may read alike.
    const auto& [key, value] = changes.at(*chosen);
    // The one chosen field is set on all selected tasks; their other fields are not passed along.
    if (command(QStringLiteral("批量修改"), [&] { repository->batch_update_tasks(ids, {{key, value}}); })) refresh();
}

void WorkflowCenter::trash_tasks() {
    if (!writable()) return;
    const QStringList ids = selected_task_ids();
    if (command(QStringLiteral("移入回收站"), [&] {
            // Called without the second argument, which puts the task in the trash; restore_trash
            // passes false to take it out again.
            for (const QString& id : ids) repository->trash_task(id);
        }))
        refresh();
}

void WorkflowCenter::create_quick_task() {
    const QString title = quick_edit->text().trimmed();
    // A title of nothing but spaces creates no task.
    if (title.isEmpty() || !writable()) return;
    const bool done = command(QStringLiteral("快速任务"), [&] {
        // Only these two fields are given. The pin marks the task for today, since the quick entry
        // asks for no date.
        repository->create_task({{QStringLiteral("title"), title}, {QStringLiteral("pinned_today"), 1}});
    });
    // After a failure the text stays in the field, so that it need not be typed again.
    if (!done) return;
    quick_edit->clear();
    refresh();
}

void WorkflowCenter::task_dropped(const QString& task_id, const QString& status, int index) {
    if (!writable()) {
        // The tree has already moved the item on screen. Refilling the board from the listed rows
        // puts it back where it is stored.
        refresh_tasks();
        return;
    }
    if (command(QStringLiteral("拖动任务"), [&] {
            // Status and position come from one drop and are stored in one update; `index` counts
            // from 0 within the new group.
            repository->update_task(task_id,
                                    {{QStringLiteral("status"), status}, {QStringLiteral("sort_order"), index}});
        }))
        refresh();
}

void WorkflowCenter::reset_task_filters() {
    for (QComboBox* combo : {status_filter, priority_filter, type_filter, project_filter}) {
        // Each change would otherwise trigger its own refresh_tasks, with some filters reset and
        // others not. With the signals blocked, a single refresh at the end sees them all reset.
        const QSignalBlocker blocker(combo);
        // Index 0 is the "all" entry that filter_combo puts first. The search text and the chosen
        // view are left as they are.
        combo->setCurrentIndex(0);
    }
    {
        const QSignalBlocker blocker(style_edit);
        style_edit->clear();
    }
    refresh_tasks();
}

}  // namespace qimu
