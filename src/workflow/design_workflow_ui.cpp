/*
 * Builds the form for creating or editing a task and turns its contents back into a field map. The
 * constructor lays the stored task over the given defaults and fills the widgets from the result;
 * small helpers make the date, choice and number widgets tolerate missing or odd values. Pressing
 * Save runs a title check that can keep the dialog open, and `values` then reads the widgets. The
 * dialog itself writes nothing to the repository and uses it only to list projects, so the caller
 * has to store the result.
 */
#include "workflow/design_workflow_ui.h"

#include <algorithm>
#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/dialog_fit.h"
#include "workflow/design_workflow.h"

namespace qimu {

namespace {

// Used for parsing, display and output alike, so a date comes back in the form in which it was
// read.
const QString DATE_FORMAT = QStringLiteral("yyyy-MM-dd");
inline constexpr int PROJECT_CHOICE_LIMIT = 2000;
inline constexpr int MINUTES_MAX = 100000;

// Missing and null values both become empty text, so widgets can be filled without a check.
QString text_value(const QVariantMap& values, const QString& key) {
    const QVariant value = values.value(key);
    return value.isNull() ? QString() : value.toString();
}

// A stored integer; 0, empty or unreadable gives `initial`. The spin box clamps the rest.
int int_value(const QVariantMap& values, const QString& key, int initial) {
    const QVariant value = values.value(key);
    if (value.isNull()) return initial;
    bool ok = false;
    // The text is tried first, which allows spaces around a number. The value's own conversion
    // then covers types whose text is no number, such as a bool: "true" fails as text but converts
    // to 1.
    double number = value.toString().trimmed().toDouble(&ok);
    if (!ok) number = value.toDouble(&ok);
    if (!ok || number == 0) return initial;
    // Clamped before the cast, because converting a double outside the int range is undefined. The
    // cast drops the fraction, so "45.9" becomes 45.
    return static_cast<int>(
        std::clamp<double>(number, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Blank text, "0" and "false" in any letter case count as no; any other text counts as yes. Values
// that are not text follow Qt's own conversion.
bool truthy(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return false;
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        return !text.isEmpty() && text != QLatin1String("0") && text != QLatin1String("false");
    }
    return value.toBool();
}

QSpinBox* spin(int minimum, int maximum, int value, QWidget* parent) {
    auto* box = new QSpinBox(parent);
    // The range must come first. A new spin box stops at 99, so setting 500 before the range would
    // leave 99.
    box->setRange(minimum, maximum);
    box->setValue(value);
    return box;
}

QString project_label(const QVariantMap& project) {
    return text_value(project, QStringLiteral("style_number")) + QLatin1Char(' ') +
           text_value(project, QStringLiteral("project_name"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Form helpers

QDateEdit* _date_edit(const QString& value, QWidget* parent) {
    auto* edit = new QDateEdit(parent);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(DATE_FORMAT);
    // The widget cannot be empty, so its minimum date stands for "no date" and is shown as the
    // special text. `_date_value` relies on this minimum to turn it back into empty text.
    edit->setMinimumDate(WORKFLOW_NO_DATE);
    edit->setSpecialValueText(QStringLiteral("未设置"));
    const QDate date = QDate::fromString(value, DATE_FORMAT);
    // Empty or unreadable text and dates before the minimum all end up as "no date".
    edit->setDate(date.isValid() && date >= WORKFLOW_NO_DATE ? date : WORKFLOW_NO_DATE);
    return edit;
}

QString _date_value(const QDateEdit* widget) {
    const QDate date = widget->date();
    // The minimum date never comes back as a real date, even if it was picked in the calendar.
    return date == widget->minimumDate() ? QString() : date.toString(DATE_FORMAT);
}

QComboBox* _combo(const QList<WorkflowChoice>& values, const QString& current, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    // The stored value travels as item data and the label is only shown, so reading a choice back
    // must use currentData().
    for (const auto& [value, text] : values) combo->addItem(text, value);
    // findData() returns -1 for an unknown value, which max() turns into the first entry. The
    // order of the choices therefore decides the fallback.
    combo->setCurrentIndex(std::max(0, combo->findData(current)));
    return combo;
}

QComboBox* _combo(const QStringList& values, const QString& current, QWidget* parent) {
    QList<WorkflowChoice> choices;
    // Plain strings serve as both the stored value and the label.
    for (const QString& value : values) choices.append({value, value});
    return _combo(choices, current, parent);
}

// ---------------------------------------------------------------------------------------------
// Task form

TaskDialog::TaskDialog(DesignWorkflowRepository* repository, const std::optional<QVariantMap>& task,
                       const QVariantMap& defaults, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(task ? QStringLiteral("编辑待办") : QStringLiteral("新建待办"));
    setMinimumWidth(650);

    // Stored fields win over defaults, including stored fields that are empty or null. Defaults
    // show through only for keys the task does not have.
    QVariantMap merged = defaults;
    if (task) {
        for (auto it = task->begin(); it != task->end(); ++it) merged.insert(it.key(), it.value());
    }
    const auto text = [&merged](const char* key) { return text_value(merged, QLatin1String(key)); };

    // Created without a parent; the scroll area takes ownership when it receives the widget below.
    auto* form_widget = new QWidget;
    auto* form = new QFormLayout(form_widget);

    title_edit = new QLineEdit(text("title"), form_widget);
    description_edit = new QPlainTextEdit(text("description"), form_widget);
    description_edit->setFixedHeight(70);
    // Here and for status, priority and repeat rule, the built-in default applies only when the
    // key is missing altogether. A key with an unknown value falls to the first choice instead.
    type_combo =
        _combo(TASK_TYPES, merged.contains(QStringLiteral("task_type")) ? text("task_type") : QStringLiteral("其他"),
               form_widget);
    QList<WorkflowChoice> statuses;
    for (const auto& status : TASK_STATUSES) statuses.append(status);
    status_combo = _combo(
        statuses, merged.contains(QStringLiteral("status")) ? text("status") : QStringLiteral("pending"), form_widget);
    priority_combo = _combo(
        PRIORITIES, merged.contains(QStringLiteral("priority")) ? text("priority") : QStringLiteral("中"), form_widget);
    // The project id goes in twice: first to make sure the project is among the choices, then to
    // select it.
    project_combo = _combo(project_choices(repository, text("project_id")), text("project_id"), form_widget);
    style_number_edit = new QLineEdit(text("style_number"), form_widget);
    series_edit = new QLineEdit(text("series_name"), form_widget);
    owner_edit = new QLineEdit(text("owner_name"), form_widget);
    waiting_for_edit = new QLineEdit(text("waiting_for"), form_widget);
    start_date_edit = _date_edit(text("start_date"), form_widget);
    due_date_edit = _date_edit(text("due_date"), form_widget);
    progress_spin = spin(0, 100, int_value(merged, QStringLiteral("progress_percent"), 0), form_widget);
    estimated_spin = spin(0, MINUTES_MAX, int_value(merged, QStringLiteral("estimated_minutes"), 0), form_widget);
    actual_spin = spin(0, MINUTES_MAX, int_value(merged, QStringLiteral("actual_minutes"), 0), form_widget);
    reminder_edit = new QLineEdit(text("reminder_at"), form_widget);
    reminder_edit->setPlaceholderText(QStringLiteral("YYYY-MM-DD HH:MM"));
    repeat_combo = _combo(QList<WorkflowChoice>{{QStringLiteral("none"), QStringLiteral("不重复")},
                                                {QStringLiteral("daily"), QStringLiteral("每天")},
                                                {QStringLiteral("workday"), QStringLiteral("每个工作日")},
                                                {QStringLiteral("weekly"), QStringLiteral("每周")},
                                                {QStringLiteral("monthly"), QStringLiteral("每月")},
                                                {QStringLiteral("custom"), QStringLiteral("自定义间隔")}},
                          merged.contains(QStringLiteral("repeat_rule")) ? text("repeat_rule") : QStringLiteral("none"),
                          form_widget);
    // The minimum of 1 matches `generate_repeating_tasks`, which also raises anything lower to 1.
    repeat_interval_spin = spin(1, 365, int_value(merged, QStringLiteral("repeat_interval"), 1), form_widget);
    favorite_check = new QCheckBox(QStringLiteral("收藏"), form_widget);
    favorite_check->setChecked(truthy(merged.value(QStringLiteral("is_favorite"))));
    notes_edit = new QPlainTextEdit(text("notes"), form_widget);
    notes_edit->setFixedHeight(65);

    form->addRow(QStringLiteral("标题"), title_edit);
    form->addRow(QStringLiteral("描述"), description_edit);
    form->addRow(QStringLiteral("类型"), type_combo);
    form->addRow(QStringLiteral("状态"), status_combo);
    form->addRow(QStringLiteral("优先级"), priority_combo);
    form->addRow(QStringLiteral("所属项目"), project_combo);
    form->addRow(QStringLiteral("关联款号"), style_number_edit);
    form->addRow(QStringLiteral("所属系列"), series_edit);
    form->addRow(QStringLiteral("负责人"), owner_edit);
    form->addRow(QStringLiteral("等待对象"), waiting_for_edit);
    form->addRow(QStringLiteral("开始日期"), start_date_edit);
    form->addRow(QStringLiteral("截止日期"), due_date_edit);
    form->addRow(QStringLiteral("完成进度 %"), progress_spin);
    form->addRow(QStringLiteral("预计耗时（分钟）"), estimated_spin);
    form->addRow(QStringLiteral("实际耗时（分钟）"), actual_spin);
    form->addRow(QStringLiteral("提醒时间"), reminder_edit);
    form->addRow(QStringLiteral("重复规则"), repeat_combo);
    form->addRow(QStringLiteral("重复间隔"), repeat_interval_spin);
    form->addRow(QString(), favorite_check);
    form->addRow(QStringLiteral("备注"), notes_edit);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setWidget(form_widget);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    // Save goes to the override in this class, so the title is checked before the dialog can
    // close.
    connect(buttons, &QDialogButtonBox::accepted, this, &TaskDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TaskDialog::reject);
    auto* layout = new QVBoxLayout(this);
    // The stretch factor gives spare height to the form, and the buttons stay visible below it
    // while the form scrolls.
    layout->addWidget(scroll, 1);
    layout->addWidget(buttons);
    fit_dialog_height(this, scroll);
    title_edit->setFocus();
}

// Active projects only, at most the first 2000. A task that belongs to a project outside them
// (archived, in the trash, or beyond the limit) gets that project as one more choice, so that
// saving the form keeps the link instead of dropping it.
QList<WorkflowChoice> TaskDialog::project_choices(DesignWorkflowRepository* repository,
                                                  const QString& task_project) const {
    // The empty id stands for no project. Being first, it is also what `_combo` selects when a
    // project id is not found.
    QList<WorkflowChoice> choices{{QString(), QStringLiteral("无项目")}};
    // Without a repository the form still works and offers only "no project".
    if (!repository) return choices;
    // A task without a project needs no extra entry, so it counts as already present.
    bool present = task_project.isEmpty();
    for (const WorkflowRow& project : repository->projects({}, {}, PROJECT_CHOICE_LIMIT)) {
        const QString id = project.value(QStringLiteral("id")).toString();
        present = present || id == task_project;
        choices.append({id, project_label(project)});
    }
    if (!present) {
        // If the repository no longer knows the project, nothing is added and the form shows "no
        // project".
        if (const auto project = repository->project(task_project))
            choices.append({task_project, project_label(*project)});
    }
    return choices;
}

QVariantMap TaskDialog::values() const {
    // Only fields with a widget in the form are returned, so completed_at is absent and
    // `update_task` decides it from the status. An empty choice becomes a null project_id rather
    // than empty text, and one-line texts are trimmed while the description and notes are kept as
    // typed.
    const QString project = project_combo->currentData().toString();
    return {
        {QStringLiteral("title"), title_edit->text().trimmed()},
        {QStringLiteral("description"), description_edit->toPlainText()},
        {QStringLiteral("task_type"), type_combo->currentData().toString()},
        {QStringLiteral("status"), status_combo->currentData().toString()},
        {QStringLiteral("priority"), priority_combo->currentData().toString()},
        {QStringLiteral("project_id"), project.isEmpty() ? QVariant() : QVariant(project)},
        {QStringLiteral("style_number"), style_number_edit->text().trimmed()},
        {QStringLiteral("series_name"), series_edit->text().trimmed()},
        {QStringLiteral("owner_name"), owner_edit->text().trimmed()},
        {QStringLiteral("waiting_for"), waiting_for_edit->text().trimmed()},
        {QStringLiteral("start_date"), _date_value(start_date_edit)},
        {QStringLiteral("due_date"), _date_value(due_date_edit)},
        {QStringLiteral("progress_percent"), progress_spin->value()},
        {QStringLiteral("estimated_minutes"), estimated_spin->value()},
        {QStringLiteral("actual_minutes"), actual_spin->value()},
        {QStringLiteral("reminder_at"), reminder_edit->text().trimmed()},
        {QStringLiteral("repeat_rule"), repeat_combo->currentData().toString()},
        {QStringLiteral("repeat_interval"), repeat_interval_spin->value()},
        {QStringLiteral("is_favorite"), favorite_check->isChecked() ? 1 : 0},
        {QStringLiteral("notes"), notes_edit->toPlainText()},
    };
}

void TaskDialog::accept() {
    // Uses the same trimming as `values`, so a title of spaces is refused here instead of failing
    // in `_insert_task`. Returning without calling the base class keeps the dialog open with its
    // input, and the cursor goes to the title.
    if (title_edit->text().trimmed().isEmpty()) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("无法保存"), QStringLiteral("任务标题不能为空。"),
                        QMessageBox::Ok, this);
        _exec_box(box);
        title_edit->setFocus();
        return;
    }
    QDialog::accept();
}

QAbstractButton* TaskDialog::_exec_box(QMessageBox& box) {
    // Blocks until the box is closed; only then is the clicked button known.
    box.exec();
    return box.clickedButton();
}

}  // namespace qimu
