// The AI image page in the window: built after the first paint like the other hidden pages (it
// opens its conversation store and reads the key ring), with its requests routed to the window.

#include "app/main_window_ai_image.h"

#include <QDir>

#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/commercial_image_provider.h"
#include "app/main_window.h"

namespace qimu {

namespace {

QVariantMap result_map(const AIImageGenerationResult& result) {
    return {{QStringLiteral("id"), result.id},
            {QStringLiteral("task_id"), result.task_id},
            {QStringLiteral("title"), result.title},
            {QStringLiteral("provider"), result.provider},
            {QStringLiteral("path"), result.path}};
}

}  // namespace

void QimuWindow::_build_ai_image_page() {
    AIImageChatWorkbenchOptions options;
    options.storage_root = QDir(data_root).filePath(QStringLiteral("ai-image-workbench"));
    options.read_only = read_only;
    // With the cloud account both slots run on the gateway, as paid work of the account; the
    // window owns them, the page only uses them.
    AIImageProvider* demo_slot = nullptr;
    if (const std::shared_ptr<CommercialAIClient> gateway = ai()) {
        demo_slot = new CommercialImageProvider(gateway, LOCAL_DEMO_PROVIDER_ID, this);
        options.gemini_provider = new CommercialImageProvider(gateway, GEMINI_PROVIDER_ID, this);
    }
    auto* page = new AIImageWorkbench(demo_slot, options, this);
    connect(page, &AIImageWorkbench::status_message, this, [this](const QString& text) { _show_status(text, 7000); });
    connect(page, &AIImageWorkbench::choose_library_reference_requested, this,
            [this] { _ai_image_placeholder(QStringLiteral("从素材库选择参考图")); });
    connect(page, &AIImageWorkbench::choose_board_reference_requested, this,
            [this] { _ai_image_placeholder(QStringLiteral("从灵感板选择参考图")); });
    connect(page, &AIImageWorkbench::save_to_board_requested, this,
            [this](const AIImageGenerationResult& result) { _save_ai_image_to_board(result_map(result)); });
    connect(page, &AIImageWorkbench::save_to_library_requested, this,
            [this](const AIImageGenerationResult& result) { _save_ai_image_to_library(result_map(result)); });
    page->set_read_only(read_only);
    ai_image_workbench = page;
    _fill_page_slot(ai_image_slot_, page);
}

void set_ai_image_read_only(QWidget* page, bool read_only) {
    if (auto* workbench = qobject_cast<AIImageWorkbench*>(page)) workbench->set_read_only(read_only);
}

void close_ai_image_workbench(QWidget* page) {
    if (page) page->close();
}

void save_ai_image_draft(QWidget* page) {
    if (auto* workbench = qobject_cast<AIImageWorkbench*>(page)) workbench->write_pending_draft();
}

}  // namespace qimu
