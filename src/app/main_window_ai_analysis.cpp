/*
 * Lets the window build, update, close and describe the AI analysis page through plain QWidget
 * pointers; the later calls cast the pointer back and make do without a page when the cast fails.
 */
#include "app/main_window_ai_analysis.h"

#include "ai/analysis/analysis_center.h"
#include "ai/services/commercial_client/ai_providers.h"
#include "core/logging.h"

namespace qimu {

QWidget* build_ai_analysis_center(QWidget* window, bool read_only,
                                  const std::function<void(const QString&)>& show_status,
                                  const std::shared_ptr<CommercialAIClient>& gateway) {
    // Stays null without a gateway client, and both provider arguments of the page then receive
    // that null.
    std::shared_ptr<AnalysisProvider> provider;
    if (gateway) provider = std::make_shared<CommercialAnalysisProvider>(gateway);
    auto* center = new AIAnalysisCenter(provider, window, nullptr, {}, provider, read_only);
    QObject::connect(center, &AIAnalysisCenter::status_message, window, show_status);
    if (gateway) get_logger().info(QStringLiteral("AI analysis page: ") + center->badge_text());
    return center;
}

void set_ai_analysis_read_only(QWidget* page, bool read_only) {
    if (auto* center = qobject_cast<AIAnalysisCenter*>(page)) center->set_read_only(read_only);
}

void close_ai_analysis_center(QWidget* page) {
    auto* center = qobject_cast<AIAnalysisCenter*>(page);
    if (!center) return;
    center->prepare_for_destruction();
    center->close();
}

std::pair<QString, QString> ai_analysis_opener_texts(QWidget* page) {
    const auto* center = qobject_cast<const AIAnalysisCenter*>(page);
    // A null page, a widget of another type and a page titled as the demo share one answer. The
    // title is compared as text, so its wording must match the page's.
    if (!center || center->entry_title() == QStringLiteral("本地演示"))
        return {QStringLiteral("本地演示"), QStringLiteral("AI分析中心已打开（本地演示，不连接外部 API）")};
    return {center->entry_title(), QStringLiteral("AI分析中心已打开（") + center->badge_text() + QStringLiteral("）")};
}

}  // namespace qimu
