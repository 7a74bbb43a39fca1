/*
 * Runs a UI command and turns what it throws into a log entry and, where the options ask for it, a
 * notice to the user.
 */
#include "core/command_guard.h"

#include <algorithm>

#include <QMessageBox>

#include "core/error.h"
#include "core/logging.h"

namespace qimu {
namespace {

void report(QWidget* parent, const QString& text, const GuardOptions& options) {
    switch (options.report) {
        case GuardReport::MessageBox: QMessageBox::warning(parent, options.title, text); break;
        // Without a sink nothing is shown; the log entry is then the only trace.
        case GuardReport::StatusBar:
            if (options.status) options.status(text, options.status_ms);
            break;
        case GuardReport::LogOnly: break;
    }
}

}  // namespace

bool run_guarded(QWidget* parent, const QString& action, const std::function<void()>& command,
                 const GuardOptions& options) {
    try {
        command();
        return true;
    } catch (const Error& e) {
        // Logged before the report, since a message box blocks until the user closes it.
        get_logger().exception(LogLevel::Warning, QStringLiteral("%1 failed").arg(action), e);
        report(parent, e.message(), options);
    } catch (const std::exception& e) {
        get_logger().exception(LogLevel::Critical, QStringLiteral("%1 failed").arg(action), e);
        // Many actions are named by their command's identifier for the log; the user reads Chinese.
        const bool identifier = std::all_of(action.cbegin(), action.cend(), [](QChar c) { return c.unicode() < 0x80; });
        // An all-ASCII action such as "save_page" reads "操作失败：…", while "保存" reads "保存失败：…"; an
        // empty name counts as ASCII too.
        QString text = QStringLiteral("%1失败：%2").arg(identifier ? QStringLiteral("操作") : action, error_message(e));
        if (!options.log_path.isEmpty()) text += QStringLiteral("\n\n日志：") + options.log_path;
        report(parent, text, options);
    }
    return false;
}

}  // namespace qimu
