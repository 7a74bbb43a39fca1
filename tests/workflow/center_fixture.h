#pragma once

#include <QDialog>
#include <QStringList>

#include "workflow/design_workflow_ui.h"

namespace qimu::test {

// The workflow center's boxes, choosers and forms answered without a desktop: boxes are recorded
// as "title|text", questions get `answer`, choosers return what the test set, and each form is
// handed to `fill` (which may change its fields) and then gets `dialog_result`.
struct RecordedWorkflowPrompts {
    QStringList warnings;
    QStringList infos;
    QStringList questions;
    QStringList previews;
    bool answer = true;
    QStringList open_paths;
    QString save_path;
    QStringList offered;  // the items of the latest choice
    std::optional<int> choice;
    int dialog_result = QDialog::Accepted;
    std::function<void(QDialog&)> fill;
    int dialogs_run = 0;

    WorkflowPrompts prompts() {
        WorkflowPrompts p;
        p.warn = [this](QWidget*, const QString& title, const QString& text) { warnings << title + "|" + text; };
        p.inform = [this](QWidget*, const QString& title, const QString& text) { infos << title + "|" + text; };
        p.ask = [this](QWidget*, const QString& title, const QString& text) {
            questions << title + "|" + text;
            return answer;
        };
        p.open_files = [this](QWidget*, const QString&, const QString&) { return open_paths; };
        p.save_file = [this](QWidget*, const QString&, const QString&, const QString&) { return save_path; };
        p.choose = [this](QWidget*, const QString&, const QString&, const QStringList& items) {
            offered = items;
            return choice;
        };
        p.run_dialog = [this](QDialog& dialog) {
            ++dialogs_run;
            if (fill) fill(dialog);
            if (dialog_result == QDialog::Accepted) {
                dialog.accept();
                return dialog.result();
            }
            dialog.reject();
            return static_cast<int>(QDialog::Rejected);
        };
        p.preview = [this](QWidget*, const QString& path, const QString& title) { previews << path + "|" + title; };
        return p;
    }
};

}  // namespace qimu::test
