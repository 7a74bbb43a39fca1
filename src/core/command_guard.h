#pragma once

#include <functional>

#include <QString>

class QWidget;

namespace qimu {

// How a failed UI command is reported to the user.
enum class GuardReport { MessageBox, StatusBar, LogOnly };

struct GuardOptions {
    GuardReport report = GuardReport::MessageBox;
    QString title = QStringLiteral("提示");
    // Status-bar sink for GuardReport::StatusBar (text, milliseconds).
    std::function<void(const QString&, int)> status;
    int status_ms = 7000;
    // Appended after a blank line as "日志：<path>" for failures that are not our own errors.
    QString log_path;
};

// Qt cannot carry an exception through the event loop, so every command that a slot, timer or
// lambda runs goes through here: our own errors show their message unchanged; anything else is
// logged at CRITICAL with the action's name and shown with the log path. Returns true on success.
bool run_guarded(QWidget* parent, const QString& action, const std::function<void()>& command,
                 const GuardOptions& options = {});

}  // namespace qimu
