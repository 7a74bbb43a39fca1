// The workflow center's other sections and tools: projects through the project dialog, templates,
// the workflow trash, the task export, the backup, the settings and the reminder check.

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QTabWidget>
#include <QTextLayout>
#include <QVBoxLayout>

#include "core/atomic_file.h"
#include "core/command_guard.h"
#include "core/composed_text.h"
#include "core/error.h"
#include "core/pdf_document.h"
#include "platform/user_folders.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

namespace qimu {

namespace {

// Fills the project, template, trash and settings sections of WorkflowCenter and writes its task
// exports and backups. The build functions create widgets and the refresh functions put repository
// rows into them; a later action finds its target by list row or by the id stored under
// ENTITY_ID_ROLE. The dialogs and buttons that change data check writable() first, run their
// repository calls inside command() or a try block of their own, and call refresh() once those
// calls have gone through. The PDF export turns each task into one text line, wraps it with
// pdf_rows and puts the finished document in place through an AtomicFile.
constexpr int ENTITY_ID_ROLE = Qt::UserRole + 1;
// Passed to repository->tasks as the limit of one export; refresh_tasks lists with the same
// figure, written there as a literal.
constexpr int EXPORT_LIMIT = 5000;
// Dots per inch of the writer, so one device unit is 1/120 inch: PDF_LEFT is two thirds of an inch
// and PDF_TASK_STEP three tenths. Changing it rescales every distance in _export_text_pdf.
constexpr int PDF_RESOLUTION = 120;
constexpr int PDF_LEFT = 80;  // device units at PDF_RESOLUTION; the right margin matches
// A task's first row starts this far below the previous task's last row; the rows a long task
// wraps into follow at the font's own line spacing and are indented, so that each task reads as
// one block.
constexpr int PDF_TASK_STEP = 36;
// Used twice for a continuation row: pdf_rows makes the row this much narrower and the painter
// starts it this much further right, so it ends at the same right margin as the first row.
constexpr int PDF_CONTINUATION_INDENT = 40;
const QString SAVE_FAILED = QStringLiteral("无法保存");

// A null value becomes an empty string, so that callers can test for a missing id or name with
// isEmpty() alone.
QString text_of(const QVariant& value) { return value.isNull() ? QString() : value.toString(); }

// The rows one line takes in `width` device units, the rows after the first `indent` narrower:
// broken where Unicode allows a line break, between any two characters only inside a word too
// long for a row.
QStringList pdf_rows(const QString& line, const QFont& font, QPaintDevice* device, int width, int indent) {
    // The device has to be the one painted on: the layout measures the font at that device's
    // resolution, and widths measured for the screen would break the rows at the wrong places.
    QTextLayout layout(line, font, device);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList rows;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        // The width must be set before the row's range is read, because it decides how many
        // characters the row takes. The first row is recognised by `rows` still being empty.
        row.setLineWidth(rows.isEmpty() ? width : width - indent);
        // A break at a space leaves that space at the end of the row; trimming drops it, so
        // continuation rows begin flush at the indent.
        rows << line.mid(row.textStart(), row.textLength()).trimmed();
    }
    layout.endLayout();
    // At least one row is returned even for empty text, because the caller advances the page
    // position per row and a blank task should still take its step.
    if (rows.isEmpty()) rows << QString();
    return rows;
}

// Makes the three lists of the trash page alike, so that restore_trash and purge_trash can treat
// whichever tab is current in the same way.
QTreeWidget* trash_list(const QStringList& headers, QWidget* parent) {
    auto* list = new QTreeWidget(parent);
    list->setHeaderLabels(headers);
    // The name takes the room the short columns leave, rather than a fixed width that cuts it.
    list->header()->setStretchLastSection(false);
    // Applies to every section; the next call then exempts column 0. In the opposite order this
    // call would overwrite the stretch again.
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list->setRootIsDecorated(false);
    // Restoring and purging act on one current item, so a multiple selection would suggest more
    // than they do.
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setUniformRowHeights(true);
    return list;
}

// The constructor appends the row to the list, which then owns it. The id is kept in column 0,
// where restore_trash and purge_trash read it, and is not shown to the user.
void add_trash_row(QTreeWidget* list, const QString& id, const QStringList& cells) {
    auto* item = new QTreeWidgetItem(list, cells);
    item->setData(0, ENTITY_ID_ROLE, id);
}

QString error_text(const std::exception_ptr& failure) { return error_message(failure); }

// Workflow errors and file-system errors of a project save; anything else is a fault of the
// program and goes to the command guard.
bool is_save_error(const std::exception_ptr& failure) {
    // The type of a stored exception can be learned only by throwing it again; the catch clauses
    // then sort it, and nothing leaves this function.
    try {
        std::rethrow_exception(failure);
    } catch (const Error&) {
        return true;
    } catch (const std::filesystem::filesystem_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pages

QWidget* WorkflowCenter::build_templates_page() {
    // Only the widgets are made here. refresh_templates adds the names, and create_from_template
    // later uses the current row number as an index into the templates, so the list must stay
    // unsorted.
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("工作流模板"), page));
    row->addStretch(1);
    template_button = new QPushButton(QStringLiteral("基于模板创建"), page);
    connect(template_button, &QPushButton::clicked, this, &WorkflowCenter::create_from_template);
    row->addWidget(template_button);
    layout->addLayout(row);
    template_list = new QListWidget(page);
    layout->addWidget(template_list, 1);
    return page;
}

// The tab widgets are kept as members because restore_trash and purge_trash compare the current
// tab with them to choose the repository call. Every tab added has to be a QTreeWidget, since both
// cast the current tab to that type without a check.
QWidget* WorkflowCenter::build_trash_page() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("工作流回收站（与素材和灵感板回收站独立）"), page));
    trash_tabs = new QTabWidget(page);
    trash_task_list = trash_list({QStringLiteral("已删除任务"), QStringLiteral("状态"), QStringLiteral("项目")}, page);
    trash_project_list =
        trash_list({QStringLiteral("已删除项目"), QStringLiteral("款号"), QStringLiteral("原阶段")}, page);
    trash_template_list = trash_list({QStringLiteral("已删除个人模板"), QStringLiteral("类型")}, page);
    trash_tabs->addTab(trash_task_list, QStringLiteral("任务"));
    trash_tabs->addTab(trash_project_list, QStringLiteral("打板项目"));
    trash_tabs->addTab(trash_template_list, QStringLiteral("个人模板"));
    layout->addWidget(trash_tabs, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    restore_button = new QPushButton(QStringLiteral("恢复所选"), page);
    purge_button = new QPushButton(QStringLiteral("彻底删除所选"), page);
    row->addWidget(restore_button);
    row->addWidget(purge_button);
    layout->addLayout(row);
    connect(restore_button, &QPushButton::clicked, this, &WorkflowCenter::restore_trash);
    connect(purge_button, &QPushButton::clicked, this, &WorkflowCenter::purge_trash);
    return page;
}

// ---------------------------------------------------------------------------------------------
// Projects

void WorkflowCenter::refresh_projects() {
    // findData gives -1 when the filter has no such entry; std::max below turns that into entry 0
    // instead of clearing the combo box.
    const int completed = pattern_progress->stage_filter->findData(QStringLiteral("completed_main"));
    if (current_section == QLatin1String("workflow:completed")) {
        // Remembers that the section, not the user, set the filter. On leaving the section the
        // filter is reset once; later refreshes find the flag cleared and leave the user's own
        // choice alone.
        completed_filter_active = true;
        // With the signals blocked, setting the index does not notify the filter's listeners; the
        // explicit refresh at the end covers the change.
        const QSignalBlocker blocker(pattern_progress->stage_filter);
        pattern_progress->stage_filter->setCurrentIndex(std::max(0, completed));
    } else if (completed_filter_active) {
        completed_filter_active = false;
        const QSignalBlocker blocker(pattern_progress->stage_filter);
        pattern_progress->stage_filter->setCurrentIndex(0);
    }
    pattern_progress->refresh();
}

// Creates the project first and then commits its images, because the images need the new id. The
// two steps can fail separately, and the handling below differs for each.
void WorkflowCenter::new_project(const QVariantMap& defaults) {
    if (!writable()) return;
    ProjectDialog dialog(repository, std::nullopt, defaults, this, prompts_, shell_);
    // The dialog object outlives its modal run, so its values and staged images can still be read,
    // committed or cleaned up afterwards.
    if (prompts_.run_dialog(dialog) != QDialog::Accepted) return;
    QString project_id;
    bool images_failed = false;
    try {
        // Read once, so that the stored values and the create_default_tasks choice come from the
        // same state of the dialog.
        const QVariantMap values = dialog.values();
        project_id = repository->create_project(values, values.value(QStringLiteral("create_default_tasks")).toBool());
        try {
            dialog.commit_project_images(project_id);
        } catch (...) {
            // Reached only after create_project has returned, so the flag tells the outer handler
            // that a project with this id already exists.
            images_failed = true;
            throw;
        }
    } catch (...) {
        // Kept as a pointer so that the failure can be classified, turned into text or thrown
        // again inside command().
        const std::exception_ptr failure = std::current_exception();
        if (!is_save_error(failure)) {
            dialog.cleanup_staged_images();
            // Throwing the failure again inside command() hands an unexpected error to the same
            // handling as any other failed command, under this action's title.
            command(QStringLiteral("新建打板项目"), [&] { std::rethrow_exception(failure); });
            return;
        }
        dialog.cleanup_staged_images();
        // The project itself is stored: say so and select it, so that it is not created twice.
        if (images_failed) {
            warn(SAVE_FAILED, QStringLiteral("项目资料已保存，图片未能保存：") + error_text(failure));
            pattern_progress->selected_project_id = project_id;
            refresh();
        } else {
            warn(SAVE_FAILED, error_text(failure));
        }
        return;
    }
    // Set before refresh(), so that the rebuilt progress view can already find the new project as
    // its selection.
    pattern_progress->selected_project_id = project_id;
    refresh();
}

// The record is read when the dialog is about to open, not taken from the list. Both a failed read
// and a project that no longer exists end here without a dialog.
void WorkflowCenter::edit_project(const QString& project_id) {
    std::optional<QVariantMap> project;
    if (!command(QStringLiteral("读取打板项目"), [&] { project = repository->project(project_id); }) || !project)
        return;
    ProjectDialog dialog(repository, project, {}, this, prompts_, shell_);
    // Without write access the dialog still opens, with its controls disabled, so the project can
    // be looked at but not changed.
    dialog.setEnabled(writable());
    if (prompts_.run_dialog(dialog) != QDialog::Accepted) return;
    // Asked again because write access may have changed while the dialog was open. The staged
    // images are dropped here since no commit will follow.
    if (!writable()) {
        dialog.cleanup_staged_images();
        return;
    }
    bool images_failed = false;
    try {
        repository->update_pattern_project(project_id, dialog.values(), QStringLiteral("详情面板修改"));
        // Raised between the two steps: a throw from update_pattern_project leaves it false, a
        // throw from commit_project_images finds it true. That decides whether the message may say
        // that the project data was saved.
        images_failed = true;
        dialog.commit_project_images(project_id);
        images_failed = false;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        dialog.cleanup_staged_images();
        if (!is_save_error(failure)) {
            command(QStringLiteral("保存打板项目"), [&] { std::rethrow_exception(failure); });
            return;
        }
        warn(SAVE_FAILED, images_failed ? QStringLiteral("项目资料已保存，图片未能保存：") + error_text(failure)
                                        : error_text(failure));
        // Refreshed after a failure too, because the project data may have been stored before the
        // images failed.
        refresh();
        return;
    }
    refresh();
}

// ---------------------------------------------------------------------------------------------
// Templates

void WorkflowCenter::refresh_templates() {
    // Adds one entry per template in the order repository->templates() returns them.
    // create_from_template depends on that order, so an entry skipped or added here would shift
    // its index.
    template_list->clear();
    for (const QVariantMap& item : repository->templates()) {
        const bool builtin = item.value(QStringLiteral("is_builtin")).toInt() != 0;
        template_list->addItem((builtin ? QStringLiteral("内置 · ") : QStringLiteral("个人 · ")) +
                               text_of(item.value(QStringLiteral("name"))));
    }
}

void WorkflowCenter::create_from_template() {
    if (!writable()) return;
    // currentRow is -1 when nothing is current, for instance in an empty list.
    const int row = template_list->currentRow();
    if (row < 0) return;
    QVariantMap chosen;
    if (!command(QStringLiteral("基于模板创建"),
                 [&] {
                     // The list holds only display text, so the templates are read again and
                     // matched by position. The bounds check covers a list that has become shorter
                     // since it was filled; `chosen` then stays empty and the action ends.
                     const QList<QVariantMap> all = repository->templates();
                     if (row < all.size()) chosen = all.at(row);
                 }) ||
        chosen.isEmpty())
        return;
    // A task set creates its tasks directly, one for each title in the payload. Any other type
    // opens the project dialog, prefilled with the template's name and with default tasks switched
    // on.
    if (text_of(chosen.value(QStringLiteral("template_type"))) == QLatin1String("task_set")) {
        const QVariantList titles =
            chosen.value(QStringLiteral("payload")).toMap().value(QStringLiteral("tasks")).toList();
        if (!command(QStringLiteral("基于模板创建"), [&] {
                // A payload without a `tasks` list gives an empty list here, so the loop creates
                // nothing.
                for (const QVariant& title : titles) {
                    repository->create_task({{QStringLiteral("title"), text_of(title)},
                                             {QStringLiteral("task_type"), QStringLiteral("其他")}});
                }
            }))
            return;
    } else {
        new_project({{QStringLiteral("project_name"), chosen.value(QStringLiteral("name"))},
                     {QStringLiteral("create_default_tasks"), true}});
    }
    refresh();
}

// ---------------------------------------------------------------------------------------------
// Trash

void WorkflowCenter::refresh_trash() {
    // The three lists are emptied together and filled from three queries; each row carries its id
    // through add_trash_row.
    trash_task_list->clear();
    trash_project_list->clear();
    trash_template_list->clear();
    for (const WorkflowRow& task : repository->tasks(QStringLiteral("all"), {}, {{QStringLiteral("deleted"), 1}})) {
        add_trash_row(trash_task_list, text_of(task.value(QStringLiteral("id"))),
                      {text_of(task.value(QStringLiteral("title"))),
                       STATUS_LABELS.value(text_of(task.value(QStringLiteral("status"))),
                                           text_of(task.value(QStringLiteral("status")))),
                       text_of(task.value(QStringLiteral("project_name")))});
    }
    // Archived projects are asked for as well, so that a project that was archived before it was
    // deleted can still be found and restored.
    const QVariantMap deleted_projects{{QStringLiteral("deleted"), 1}, {QStringLiteral("include_archived"), 1}};
    for (const WorkflowRow& project : repository->projects({}, deleted_projects)) {
        add_trash_row(trash_project_list, text_of(project.value(QStringLiteral("id"))),
                      {text_of(project.value(QStringLiteral("project_name"))),
                       text_of(project.value(QStringLiteral("style_number"))),
                       text_of(project.value(QStringLiteral("stage_name")))});
    }
    for (const QVariantMap& item : repository->templates(true)) {
        // templates(true) returns live templates along with the deleted ones, so the live ones are
        // left out here.
        if (item.value(QStringLiteral("is_deleted")).toInt() == 0) continue;
        add_trash_row(
            trash_template_list, text_of(item.value(QStringLiteral("id"))),
            {text_of(item.value(QStringLiteral("name"))), text_of(item.value(QStringLiteral("template_type")))});
    }
}

void WorkflowCenter::restore_trash() {
    if (!writable()) return;
    // The cast relies on build_trash_page, which adds nothing but QTreeWidget tabs.
    auto* list = static_cast<QTreeWidget*>(trash_tabs->currentWidget());
    QTreeWidgetItem* item = list ? list->currentItem() : nullptr;
    // An item can be current without being selected. Requiring both keeps the action on a row that
    // the user sees highlighted.
    if (!item || !item->isSelected()) return;
    const QString id = text_of(item->data(0, ENTITY_ID_ROLE));
    const bool done = command(QStringLiteral("恢复所选"), [&] {
        // The second argument false takes the entry out of the trash; trash_tasks calls the same
        // function without it to put a task in. `list` equals one of the three members, so one of
        // these calls runs.
        if (list == trash_task_list) repository->trash_task(id, false);
        if (list == trash_project_list) repository->trash_project(id, false);
        if (list == trash_template_list) repository->trash_template(id, false);
    });
    if (done) refresh();
}

void WorkflowCenter::purge_trash() {
    if (!writable()) return;
    if (!prompts_.ask(this, QStringLiteral("彻底删除"), QStringLiteral("此操作不可撤销，确定彻底删除所选工作流数据？")))
        return;
    auto* list = static_cast<QTreeWidget*>(trash_tabs->currentWidget());
    QTreeWidgetItem* item = list ? list->currentItem() : nullptr;
    // Read after the question has been answered. Without a selected row the id is empty, and the
    // command below returns before it reaches a purge call.
    const QString id = item && item->isSelected() ? text_of(item->data(0, ENTITY_ID_ROLE)) : QString();
    const bool done = command(QStringLiteral("彻底删除所选"), [&] {
        if (id.isEmpty()) return;
        if (list == trash_task_list) repository->purge_task(id);
        if (list == trash_project_list) repository->purge_project(id);
        if (list == trash_template_list) repository->purge_template(id);
    });
    if (done) refresh();
}

// ---------------------------------------------------------------------------------------------
// Export and backup

void WorkflowCenter::export_tasks_dialog() {
    const QString path = prompts_.save_file(
        this, QStringLiteral("导出任务清单"),
        platform::dialog_start_path(platform::UserFolder::documents, QStringLiteral("任务清单.csv")),
        QStringLiteral("CSV (*.csv);;PDF (*.pdf)"));
    // An empty path means that the file dialog was cancelled.
    if (path.isEmpty()) return;
    // export_tasks reports a failure by throwing; command() is what turns that into something the
    // user sees.
    command(QStringLiteral("导出任务清单"), [&] { export_tasks(path); });
}

void WorkflowCenter::export_tasks(const QString& path) {
    // The rows are queried afresh from the current view name and the search text, with an empty
    // filter map, rather than taken from the listing on screen.
    const QList<WorkflowRow> rows =
        repository->tasks(task_view_name(), search_edit->text().trimmed(), {}, EXPORT_LIMIT, 0, today_);
    // The typed file name decides the format, not the type picked in the dialog: "list.PDF"
    // becomes a PDF, while any other ending, or none, gives CSV.
    if (path.toLower().endsWith(QLatin1String(".pdf"))) {
        QStringList lines;
        for (const WorkflowRow& row : rows) {
            // Title, status label and due date are joined by two spaces. A status without a label
            // is written as it is stored, and a missing due date leaves its place empty.
            lines << text_of(row.value(QStringLiteral("title"))) + QStringLiteral("  ") +
                         STATUS_LABELS.value(text_of(row.value(QStringLiteral("status"))),
                                             text_of(row.value(QStringLiteral("status")))) +
                         QStringLiteral("  ") + text_of(row.value(QStringLiteral("due_date")));
        }
        _export_text_pdf(path, QStringLiteral("设计工作流任务清单"), lines);
        return;
    }
    QStringList fields;
    for (const auto& column : TASK_COLUMNS) {
        // status_label is a display key that WorkflowTaskModel::cell_text works out from `status`,
        // not a key it looks up in a row. The other nine of the ten column keys are passed on in
        // table order.
        if (column.second != QLatin1String("status_label")) fields << column.second;
    }
    repository->export_csv(rows, path, fields);
}

void WorkflowCenter::_export_text_pdf(const QString& path, const QString& typed_title, const QStringList& typed_lines) {
    // Prepared once, so that every way this export can fail gives the same message with the file
    // name.
    const WorkflowError failed(QStringLiteral("无法写入PDF：") + QFileInfo(path).fileName());
    PdfDocument document;
    QPdfWriter& writer = document.writer();
    // Set before painting begins, because the margins, steps and font metrics below all count in
    // this resolution.
    writer.setResolution(PDF_RESOLUTION);
    QPainter painter;
    if (!painter.begin(&writer)) throw failed;
    // Latin runs shaped through the CJK face pick alternate digit glyphs that have no character of
    // their own, and the text layer then loses them ("2024-05-15" would read back without its
    // digits). Neither the Latin nor the Han text of the list needs shaping; a letter typed with a
    // combining mark is drawn composed.
    const QString title = composed_text(typed_title);
    QStringList lines;
    for (const QString& line : typed_lines) lines << composed_text(line);
    QFont text_font = font();
    text_font.setStyleStrategy(QFont::PreferNoShaping);
    painter.setFont(text_font);
    const int height = writer.height();
    // Measured against the writer; the metrics of the screen would give a line spacing in screen
    // pixels.
    const int row_step = QFontMetrics(text_font, &writer).lineSpacing();
    painter.drawText(PDF_LEFT, 100, title);
    document.note_text(title, text_font);
    // Starts one task step early because the loop adds the step before drawing: 150 - 36 = 114, so
    // the first task lands at 150 and a one-row second task at 186.
    int y = 150 - PDF_TASK_STEP;
    for (const QString& line : lines) {
        // The whole line is noted once, before wrapping, so a task split over several rows is
        // still noted as one piece of text.
        document.note_text(line, text_font);
        // A long task would run off the page with its status and due date; its rows continue
        // under its start instead.
        const QStringList rows =
            pdf_rows(line, text_font, &writer, writer.width() - 2 * PDF_LEFT, PDF_CONTINUATION_INDENT);
        for (qsizetype i = 0; i < rows.size(); ++i) {
            y += i == 0 ? PDF_TASK_STEP : row_step;
            // Checked for every row, so a long task can continue on the next page. The bottom 100
            // units stay free, and a new page starts at 100 because the title is drawn on the
            // first page alone.
            if (y > height - 100) {
                writer.newPage();
                y = 100;
            }
            painter.drawText(PDF_LEFT + (i == 0 ? 0 : PDF_CONTINUATION_INDENT), y, rows[i]);
        }
    }
    // Ending the painter completes the PDF data, so it has to come before write_to.
    if (!painter.end()) throw failed;
    // Written whole or not at all: a failed export keeps the list that was there.
    try {
        AtomicFile out(path);
        if (!document.write_to(out.device())) throw failed;
        out.commit();
    } catch (const IoError&) {
        throw failed;
    }
}

void WorkflowCenter::backup_dialog() {
    const QString path =
        prompts_.save_file(this, QStringLiteral("备份设计工作流"),
                           platform::dialog_start_path(platform::UserFolder::documents,
                                                       QStringLiteral("design-workflow-backup.zip")),
                           QStringLiteral("ZIP (*.zip)"));
    if (path.isEmpty()) return;
    // The message appears only if backup_bundle has returned without an error.
    if (command(QStringLiteral("备份设计工作流"), [&] { repository->backup_bundle(path); })) {
        prompts_.inform(this, QStringLiteral("备份完成"), QStringLiteral("设计工作流数据库和附件已完成一致性备份。"));
    }
}

// ---------------------------------------------------------------------------------------------
// Settings and reminders

void WorkflowCenter::show_settings() {
    if (!writable()) return;
    // One row of the form: `key` names the stored setting and also the combo box, `choices` pairs
    // each stored value with its label. A further setting of this kind needs only an entry in the
    // list below.
    struct Setting {
        QString key;
        QString label;
        QList<WorkflowChoice> choices;
    };
    const QList<Setting> settings = {
        {QStringLiteral("default_task_view"),
         QStringLiteral("默认任务视图"),
         {{QStringLiteral("list"), QStringLiteral("列表")},
          {QStringLiteral("board"), QStringLiteral("看板")},
          {QStringLiteral("calendar"), QStringLiteral("日历")},
          {QStringLiteral("project"), QStringLiteral("项目")}}},
        {QStringLiteral("default_project_view"),
         QStringLiteral("默认打板视图"),
         {{QStringLiteral("board"), QStringLiteral("看板")},
          {QStringLiteral("timeline"), QStringLiteral("时间轴")},
          {QStringLiteral("list"), QStringLiteral("列表")}}},
        {QStringLiteral("timeline_unit"),
         QStringLiteral("时间轴默认单位"),
         {{QStringLiteral("day"), QStringLiteral("日")},
          {QStringLiteral("week"), QStringLiteral("周")},
          {QStringLiteral("month"), QStringLiteral("月")}}},
        {QStringLiteral("board_density"),
         QStringLiteral("看板卡片密度"),
         {{QStringLiteral("compact"), QStringLiteral("紧凑")},
          {QStringLiteral("comfortable"), QStringLiteral("舒适")},
          {QStringLiteral("large"), QStringLiteral("宽松")}}},
        {QStringLiteral("default_currency"),
         QStringLiteral("默认币种"),
         {{QStringLiteral("CNY"), QStringLiteral("CNY")},
          {QStringLiteral("USD"), QStringLiteral("USD")},
          {QStringLiteral("EUR"), QStringLiteral("EUR")},
          {QStringLiteral("HKD"), QStringLiteral("HKD")}}},
    };
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("设计工作流设置"));
    dialog.setObjectName(QStringLiteral("workflowSettingsDialog"));
    auto* form = new QFormLayout;
    QList<QComboBox*> combos;
    QCheckBox* notifications = nullptr;
    if (!command(QStringLiteral("读取工作流设置"), [&] {
            for (const Setting& setting : settings) {
                // A setting that was not stored yet reads as empty text here, and _combo receives
                // that as the current value.
                const QString stored = text_of(repository->get_setting(setting.key, QString()));
                QComboBox* combo = _combo(setting.choices, stored, &dialog);
                combo->setObjectName(setting.key);
                // Appended in the order of `settings`; saving pairs the two lists by index, so
                // neither may skip an entry.
                combos << combo;
                form->addRow(setting.label, combo);
            }
            notifications = new QCheckBox(QStringLiteral("启用本地提醒"), &dialog);
            notifications->setObjectName(QStringLiteral("notifications_enabled"));
            // Stored as the text "1" or "0". A missing value counts as "1", the same default that
            // check_reminders uses, so the box shows what the check will do.
            notifications->setChecked(text_of(repository->get_setting(QStringLiteral("notifications_enabled"),
                                                                      QStringLiteral("1"))) == QLatin1String("1"));
            form->addRow(QString(), notifications);
        }))
        return;
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // Writing is checked a second time because access may have changed while the dialog was open.
    if (prompts_.run_dialog(dialog) != QDialog::Accepted || !writable()) return;
    const bool done = command(QStringLiteral("保存工作流设置"), [&] {
        // The combo box's data is the stored value, such as "board", not its label. Unchanged
        // settings are written again too.
        for (int i = 0; i < settings.size(); ++i)
            repository->set_setting(settings.at(i).key, combos.at(i)->currentData().toString());
        repository->set_setting(QStringLiteral("notifications_enabled"),
                                notifications->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    });
    if (done) refresh();
}

void WorkflowCenter::check_reminders() {
    // Without a database file there are no reminders to look for, so the repository is not asked
    // at all.
    if (!QFileInfo::exists(repository->database_path)) return;
    if (text_of(repository->get_setting(QStringLiteral("notifications_enabled"), QStringLiteral("1"))) !=
        QLatin1String("1"))
        return;
    for (const QVariantMap& reminder : repository->due_reminders()) {
        emit notification_requested(QStringLiteral("设计工作流提醒"),
                                    text_of(reminder.value(QStringLiteral("title"))) + QStringLiteral(" · ") +
                                        text_of(reminder.value(QStringLiteral("style_number"))) +
                                        QStringLiteral(" · ") + text_of(reminder.value(QStringLiteral("due_date"))));
        // Marked after the notification has been emitted. Without write access the reminder is
        // still shown but its mark is not stored.
        if (writable()) repository->mark_reminder_notified(text_of(reminder.value(QStringLiteral("id"))));
    }
}

}  // namespace qimu
