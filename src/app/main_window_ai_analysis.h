#pragma once

#include <functional>
#include <utility>

#include <QString>

class QWidget;

namespace qimu {

// The window's few contacts with the AI analysis page, kept apart from its own header.
// The page, with the window's read-only flag; every message of it goes to `show_status`.
QWidget* build_ai_analysis_center(QWidget* window, bool read_only,
                                  const std::function<void(const QString&)>& show_status);
void set_ai_analysis_read_only(QWidget* page, bool read_only);
// Cancels its runs and connection test, then closes it.
void close_ai_analysis_center(QWidget* page);
// The header count and the opening message, after the provider entry in use.
std::pair<QString, QString> ai_analysis_opener_texts(QWidget* page);

}  // namespace qimu
