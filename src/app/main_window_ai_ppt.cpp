/*
 * Builds the AI PPT page and passes the window's later requests on to it, casting the plain
 * QWidget pointer back on each call so that a null or foreign page is left alone.
 */
#include "app/main_window_ai_ppt.h"

#include <QDir>

#include "ai/ppt/ai_ppt_commercial_provider.h"
#include "ai/ppt/ai_ppt_workbench.h"

namespace qimu {

QWidget* build_ai_ppt_workbench(QWidget* window, const QString& storage_root, bool read_only,
                                AssetCatalogProvider catalog, AssetResolver resolver,
                                InspirationBoardRepository* board_store,
                                const std::function<void(const QString&)>& show_status,
                                const std::shared_ptr<CommercialAIClient>& gateway) {
    AiPptWorkbench::Options options;
    options.read_only = read_only;
    options.material_catalog_provider = std::move(catalog);
    options.material_resolver = std::move(resolver);
    options.board_repository = board_store;
    auto* page = new AiPptWorkbench(storage_root, window, std::move(options));
    QObject::connect(page, &AiPptWorkbench::status_message, window, show_status);
    // The planner goes in once the page exists; without a gateway nothing is set here.
    if (gateway) set_ai_ppt_gateway_planner(page, std::make_shared<CommercialPptProvider>(gateway));
    return page;
}

void set_ai_ppt_read_only(QWidget* page, bool read_only) {
    if (auto* workbench = qobject_cast<AiPptWorkbench*>(page)) workbench->set_read_only(read_only);
}

void close_ai_ppt_workbench(QWidget* page) {
    auto* workbench = qobject_cast<AiPptWorkbench*>(page);
    if (!workbench) return;
    workbench->prepare_for_destruction();
    workbench->close();
}

void save_ai_ppt_edits(QWidget* page) {
    if (auto* workbench = qobject_cast<AiPptWorkbench*>(page)) workbench->write_pending_edits();
}

// An empty optional means there is no such page, while 0 means a page that holds no projects.
std::optional<int> ai_ppt_project_count(const QWidget* page) {
    const auto* workbench = qobject_cast<const AiPptWorkbench*>(page);
    if (!workbench) return std::nullopt;
    return static_cast<int>(workbench->projects().size());
}

// Both arguments are the same shared pointer, so the two places use one planner object and it
// lives until the last holder lets go.
void set_ai_ppt_gateway_planner(QWidget* page, std::shared_ptr<PptPlanningProvider> planner) {
    if (auto* workbench = qobject_cast<AiPptWorkbench*>(page)) workbench->set_planning_providers(planner, planner);
}

}  // namespace qimu
