#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <QString>

class QWidget;

namespace qimu {

class CommercialAIClient;

// The window's few contacts with the AI analysis page, kept apart from its own header.
// The page, with the window's read-only flag; every message of it goes to `show_status`. With a
// gateway client (cloud account mode) one gateway provider serves both of the page's entries.
QWidget* build_ai_analysis_center(QWidget* window, bool read_only,
                                  const std::function<void(const QString&)>& show_status,
                                  const std::shared_ptr<CommercialAIClient>& gateway = nullptr);
void set_ai_analysis_read_only(QWidget* page, bool read_only);
// Cancels its runs and connection test, then closes it.
void close_ai_analysis_center(QWidget* page);
// The header count and the opening message, after the provider entry in use.
std::pair<QString, QString> ai_analysis_opener_texts(QWidget* page);

}  // namespace qimu
