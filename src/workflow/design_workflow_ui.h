#pragma once

#include <optional>

#include <QDate>
#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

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
class QSpinBox;

namespace qimu {

class DesignWorkflowRepository;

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

}  // namespace qimu
