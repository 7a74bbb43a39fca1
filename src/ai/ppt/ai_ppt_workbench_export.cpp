// The presentation page's PPTX export: the file question, the quality gate, the export on the GUI
// thread with its progress bar and cancel button, and the report.

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "ai/ppt/ai_ppt_workbench.h"
#include "core/logging.h"
#include "platform/user_folders.h"

namespace qimu {
namespace {

// One decimal on a base of 1024: 1536 bytes come out as 1.5. The unit is not part of the string,
// so both report texts in this file append KB themselves.
QString kilobytes(qint64 bytes) { return QString::number(double(bytes) / 1024.0, 'f', 1); }

}  // namespace

// Runs at the end of _build_bottom_bar, because it dereferences the button, the progress bar and
// the cancel button created there. The bar and the cancel button start hidden; export_to shows
// them and its finish step hides them again.
void AiPptWorkbench::_setup_export_controls() {
    export_button_->setObjectName(QStringLiteral("aiPptExportButton"));
    export_progress_->setObjectName(QStringLiteral("aiPptExportProgress"));
    export_progress_->setRange(0, 100);
    export_progress_->setValue(0);
    export_progress_->setFixedWidth(150);
    export_progress_->hide();
    cancel_export_->hide();
    connect(export_button_, &QPushButton::clicked, this, [this] { export_with_dialog(); });
    connect(cancel_export_, &QPushButton::clicked, this, &AiPptWorkbench::cancel_export);
}

// Only ever disables. While no export runs it returns without touching a control, so enabling is
// somebody else's job: finish in export_to does it for check_button_ and project_list_ before it
// calls _apply_read_only.
void AiPptWorkbench::_hold_export_controls() {
    if (!exporting()) return;
    // One export at a time, and the project it reads stays the shown one until it ends.
    for (QWidget* widget :
         std::initializer_list<QWidget*>{export_button_, check_button_, project_list_, new_button_, delete_button_})
        widget->setEnabled(false);
}

// Steps in ahead of QWidget for two events: a pending deletion is put off while an export runs,
// and a close asks that export to stop.
bool AiPptWorkbench::event(QEvent* event) {
    if (event->type() == QEvent::DeferredDelete && exporting()) {
        // The export's progress handler runs events while `export_to` is still on the stack: the
        // page goes once it has returned.
        delete_after_export_ = true;
        // Returning true swallows the event, so the page stays alive; the flag set above makes
        // finish in export_to carry out the deletion later.
        return true;
    }
    // The close itself still goes on to QWidget. With no export running cancel_export has no token
    // and returns at once.
    if (event->type() == QEvent::Close) cancel_export();
    return QWidget::event(event);
}

// Merely raises a request on the token shared with export_ai_pptx. The export is over when that
// call returns or throws, and until then the controls stay as they are.
void AiPptWorkbench::cancel_export() {
    if (!export_token_) return;
    export_token_->cancel();
    export_details_->setText(QStringLiteral("正在取消导出…"));
}

// Reports refusals and failures by throwing; questions to the user belong to export_with_dialog.
// It runs to its end on the calling thread, and once the token is set both the normal and the
// failing way out pass through finish. last_export_result_ changes only after a successful export.
AiPptExportResult AiPptWorkbench::export_to(const QString& destination) {
    if (!current_) throw AiPptExportError(QStringLiteral("没有可导出的项目。"));
    // The processEvents call in the progress handler can deliver another export request while the
    // first is still on the stack, so a nested one is refused here.
    if (exporting()) throw AiPptExportError(QStringLiteral("已有导出正在进行，请等待其完成。"));
    // A copy: the progress handler lets the user keep editing while the file is written.
    if (!read_only_) _take_form_into(*current_);
    // Taken after the form has been folded in, so it holds the latest field values. The quality
    // check and the writer both read this one copy: what was checked is what gets written.
    const PptProject project = *current_;
    const QualityReport report = inspect_project_quality(project);
    // Stored ahead of the gate, so the report is kept even when the export is refused.
    last_quality_report_ = report;
    // Warnings and suggestions do not stop the export at this level. The message below
    // dereferences the search result, which relies on a positive blocking_count going with at
    // least one issue of severity "blocking".
    if (report.blocking_count > 0) {
        const auto first = std::find_if(report.issues.begin(), report.issues.end(),
                                        [](const QualityIssue& issue) { return issue.severity == u"blocking"; });
        throw AiPptExportError(QStringLiteral("质量检查发现 %1 个阻断问题，不能导出。首个问题：%2")
                                   .arg(report.blocking_count)
                                   .arg(first->located_message()),
                               ErrorKind::Validation);
    }

    // A new token for each run, so a cancel from an earlier export cannot carry over. Until it is
    // set, cancel_export does nothing.
    export_token_ = std::make_shared<ExportCancellationToken>();
    export_progress_->setValue(0);
    export_progress_->show();
    cancel_export_->show();
    _apply_read_only();
    // Shared by the success and the failure path. Dropping the token first turns cancel_export
    // back into a no-op before the controls are released.
    const auto finish = [this] {
        export_token_.reset();
        export_progress_->hide();
        cancel_export_->hide();
        // Released here; the page's own rules for these controls then apply again.
        check_button_->setEnabled(true);
        project_list_->setEnabled(true);
        _apply_read_only();
        // The queued call runs once finish has returned to an event loop, so the page is not
        // destroyed under its own running method. Should the page be gone by then, the QPointer is
        // null and the delete has no effect.
        if (delete_after_export_) {
            delete_after_export_ = false;
            // Not deleteLater: Qt drops a second request for an object whose first was swallowed.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [page = QPointer<AiPptWorkbench>(this)] { delete page.data(); },
                Qt::QueuedConnection);
        }
    };
    try {
        const AiPptExportResult result = export_ai_pptx(
            project, destination,
            [this](int value, const QString& message) {
                export_progress_->setValue(value);
                export_details_->setText(message);
                // The export occupies the GUI thread, so without this call the bar would not
                // repaint and a click on cancel would not arrive. It also lets other handlers run
                // in the middle of the export, hence the project copy and the held controls.
                QCoreApplication::processEvents();
            },
            export_token_);
        last_export_result_ = result;
        // The status line carries just the first 12 characters of the hash; export_with_dialog
        // lists the whole value.
        export_details_->setText(
            QStringLiteral("导出成功 · %1 页 · %2 张独立图片 · %3 KB · 空槽位 %4 · 低分辨率 %5 · SHA-256 %6…")
                .arg(result.slide_count)
                .arg(result.picture_count)
                .arg(kilobytes(result.size_bytes))
                .arg(result.empty_image_slot_count)
                .arg(result.low_resolution_warning_count)
                .arg(result.sha256.left(12)));
        finish();
        return result;
    } catch (...) {
        // Any exception from the export lands here; the controls are released first, then it
        // travels on unchanged to the caller.
        export_details_->setText(QStringLiteral("导出失败或已取消 · 目标原文件保持不变"));
        finish();
        throw;
    }
}

// Yields a result only when the export went through. A missing project, a running export, no
// chosen path, a blocking issue, a declined question or a failed export each give nullopt, and
// exceptions derived from std::exception are shown as warnings instead of leaving this method.
std::optional<AiPptExportResult> AiPptWorkbench::export_with_dialog() {
    if (!current_ || exporting()) return std::nullopt;
    const QString suggested = platform::dialog_start_path(
        platform::UserFolder::documents,
        sanitize_pptx_filename(current_->title, QStringLiteral("AI-PPT")) + QStringLiteral(".pptx"));
    // Without a save_file callback the path stays empty, which the next check treats like a
    // cancelled dialog.
    const QString destination = dialogs_.save_file
                                    ? dialogs_.save_file(this, QStringLiteral("导出可编辑 PPTX"), suggested,
                                                         QStringLiteral("PowerPoint 演示文稿 (*.pptx)"))
                                    : QString();
    if (destination.isEmpty()) {
        emit status_message(QStringLiteral("已取消导出，未生成文件。"));
        return std::nullopt;
    }
    // export_to checks again on its own copy. This earlier look turns blocking issues into a plain
    // message and gives the user a say about warnings, which export_to lets pass unasked.
    const QualityReport report = quality_report();
    if (report.blocking_count > 0) {
        _warn(
            QStringLiteral("导出已阻止"),
            QStringLiteral("演示文稿有 %1 个阻断问题。请先点击“检查演示文稿”定位并修复。").arg(report.blocking_count));
        return std::nullopt;
    }
    // Text the deck will not show, or shows past its box, is named here too, so that no value is
    // left out or printed over another without a word.
    QStringList question{QStringLiteral("质量检查仍有 %1 个重要警告。").arg(report.warning_count)};
    // Picks by code, not by severity. With three warnings of which one is text_overflow, the
    // question opens with the count 3, names that one issue and ends with the closing line.
    for (const QualityIssue& issue : report.issues) {
        if (issue.code == u"undrawn_content" || issue.code == u"undrawn_field" || issue.code == u"text_overflow" ||
            issue.code == u"long_step") {
            question << issue.located_message();
        }
    }
    question << QStringLiteral("警告不会自动删除内容；建议先检查。仍要继续导出吗？");
    // With a warning_count of 0 nothing is asked and the collected lines go unused; suggestions
    // alone do not hold up the export.
    if (report.warning_count > 0 && !_ask(QStringLiteral("确认带警告导出"), question.join(u'\n'))) {
        emit status_message(QStringLiteral("已取消导出，请先处理质量警告。"));
        return std::nullopt;
    }
    AiPptExportResult result;
    try {
        result = export_to(destination);
    } catch (const Error& e) {
        // An Error is shown with its own message; other exceptions are written to the log as well
        // before the user sees them.
        _warn(QStringLiteral("导出失败"), e.message());
        return std::nullopt;
    } catch (const std::exception& e) {
        get_logger(QStringLiteral("qimu.ai_ppt")).exception(LogLevel::Error, QStringLiteral("AI PPT export failed"), e);
        _warn(QStringLiteral("导出失败"), error_message(e));
        return std::nullopt;
    }
    const QStringList lines = {QStringLiteral("已导出 %1 页可编辑 PPTX").arg(result.slide_count),
                               result.path,
                               kilobytes(result.size_bytes) + QStringLiteral(" KB"),
                               QStringLiteral("独立图片对象：%1").arg(result.picture_count),
                               QStringLiteral("空图片槽位：%1").arg(result.empty_image_slot_count),
                               QStringLiteral("低分辨率警告：%1").arg(result.low_resolution_warning_count),
                               QStringLiteral("SHA-256：") + result.sha256};
    // The box needs a visible page and a callback. The same lines go out as a status message in
    // either case, joined by dots instead of line breaks.
    if (isVisible() && dialogs_.information) dialogs_.information(this, QStringLiteral("导出完成"), lines.join(u'\n'));
    emit status_message(lines.join(QStringLiteral(" · ")));
    return result;
}

}  // namespace qimu
