#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "library/asset_catalog.h"

class QWidget;

namespace qimu {

class CommercialAIClient;
class InspirationBoardRepository;
class PptPlanningProvider;

// The window's few contacts with the AI PPT page, kept apart from its own header.
// The page over `storage_root`, with the window's read-only flag, its material sources and board
// store; every message of it goes to `show_status`. With the account's `gateway` client the page
// plans on the gateway alone.
QWidget* build_ai_ppt_workbench(QWidget* window, const QString& storage_root, bool read_only,
                                AssetCatalogProvider catalog, AssetResolver resolver,
                                InspirationBoardRepository* board_store,
                                const std::function<void(const QString&)>& show_status,
                                const std::shared_ptr<CommercialAIClient>& gateway = {});
void set_ai_ppt_read_only(QWidget* page, bool read_only);
// Cancels its run, saves unsaved edits, then closes it.
void close_ai_ppt_workbench(QWidget* page);
// Writes the open project's unsaved edits; the store's error passes on.
void save_ai_ppt_edits(QWidget* page);
// The number of projects the page holds; none before it is built.
std::optional<int> ai_ppt_project_count(const QWidget* page);
// In the account mode one gateway planner takes both planner places.
void set_ai_ppt_gateway_planner(QWidget* page, std::shared_ptr<PptPlanningProvider> planner);

}  // namespace qimu
