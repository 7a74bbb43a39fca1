// What the window does when a module page is shown or left: the header, the chrome around the
// page, the status line; the board editor's chrome mode and presentation; workflow reminders;
// and the asset resolver and catalogue through which pages reach library assets.

#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QTreeWidget>

#include "app/main_window_ai_ppt.h"
#include "app/main_window_ai_analysis.h"
#include "app/main_window.h"
#include "core/logging.h"
#include "file_library/file_library.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "pattern_sheets/pattern_sheet_models.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

namespace qimu {

namespace {

Logger pages_logger() { return get_logger(QStringLiteral("qimu.main_window")); }

// Lifetimes of the status line messages in milliseconds. The notice that the file library is
// unavailable stays three times as long as its ordinary count message, 12000 against 4000.
inline constexpr int PAGE_OPENED_STATUS_MS = 5000;
inline constexpr int PLACEHOLDER_STATUS_MS = 7000;
inline constexpr int FILE_LIBRARY_STATUS_MS = 4000;
inline constexpr int FILE_LIBRARY_UNAVAILABLE_STATUS_MS = 12000;
inline constexpr int WORKFLOW_STATUS_MS = 4000;
inline constexpr int WORKFLOW_NOTIFICATION_STATUS_MS = 10000;
inline constexpr int WORKFLOW_BALLOON_MS = 8000;

// Navigation keys with this prefix belong to the workflow page itself; _return_from_workflow uses
// it to refuse a saved place that would lead straight back there.
const QString WORKFLOW_PREFIX = QStringLiteral("workflow:");

// The file library page view of a "files:" key, and its category id for a category key.
std::pair<QString, QString> file_library_view(const QString& key) {
    static const QHash<QString, QString> views = {
        {QStringLiteral("files:all"), QStringLiteral("all")},
        {QStringLiteral("files:uncategorized"), QStringLiteral("uncategorized")},
        {QStringLiteral("files:recent"), QStringLiteral("recent")},
        {QStringLiteral("files:favorites"), QStringLiteral("favorites")},
        {QStringLiteral("files:trash"), QStringLiteral("trash")},
    };
    // The fixed views are matched by their whole key first and carry no category id.
    if (const auto found = views.constFind(key); found != views.constEnd()) return {*found, {}};
    const QString prefix = QStringLiteral("files:category:");
    // The size test keeps a bare prefix from passing as a category without an id.
    // "files:category:12" gives {"category", "12"}, while "files:category:" falls through to the
    // line below.
    if (key.startsWith(prefix) && key.size() > prefix.size())
        return {QStringLiteral("category"), key.mid(prefix.size())};
    // A key that matches nothing above still opens something: the view of all files.
    return {QStringLiteral("all"), {}};
}

}  // namespace

// ----- asset resolver and catalogue ------------------------------------------------------------

std::optional<QVariantMap> QimuWindow::_resolve_board_asset(qint64 asset_id) const {
    // A miss here is not final. The whole library is asked for first and the lookup follows it, so
    // nullopt means the id is absent even then; an id that is already in the map skips that call.
    if (!records_by_id.contains(asset_id)) _need_whole_library();
    const auto found = records_by_id.constFind(asset_id);
    if (found == records_by_id.constEnd()) return std::nullopt;
    // Works on a map of its own, so that the added thumb_path does not end up in the window's
    // record.
    QVariantMap record = *found;
    record.insert(QStringLiteral("thumb_path"), thumbnail_path(asset_id, library_->thumb_dir));
    return record;
}

// Built from the repository's records rather than from the window's loaded list, so it does not
// depend on what the window has loaded so far. library_ must be set.
AssetCatalogSnapshot QimuWindow::_board_asset_catalog() const {
    return build_asset_catalog(*library_, library_->all_records());
}

// The returned function captures the window by pointer and must not be called after the window is
// gone.
AssetResolver QimuWindow::board_asset_resolver() const {
    return [this](qint64 asset_id) { return _resolve_board_asset(asset_id); };
}

// Hands out a function instead of a snapshot: a page that keeps it gets the catalogue as it stands
// at the time of each call. The window must outlive it, as with the resolver.
AssetCatalogProvider QimuWindow::board_asset_catalog_provider() const {
    return [this] { return _board_asset_catalog(); };
}

// ----- openers ---------------------------------------------------------------------------------

void QimuWindow::_show_module_opener(const QString& key, const QString& title, const QString& count, QWidget* page,
                                     const QString& status, int status_ms) {
    // Has to come before the two hide() calls below: leaving editor mode makes the toolbar and the
    // quick note bar visible again. It also syncs the details panel, which is why that is hidden
    // afterwards as well.
    _set_board_editor_mode(false);
    current_nav = key;
    // The key is also stored as the last place visited. The file library and workflow openers
    // below set current_nav without this write.
    ui_preferences_->set(QStringLiteral("last_navigation"), key);
    if (collection_title) collection_title->setText(title);
    if (collection_count) collection_count->setText(count);
    if (main_toolbar) main_toolbar->hide();
    if (quick_note_bar) quick_note_bar->hide();
    if (page) content_stack->setCurrentWidget(page);
    // Synced once more after the switch, because the sync inside _set_board_editor_mode ran while
    // the previous page was still current.
    _sync_asset_shortcuts_for_content();
    _set_asset_details_visible(false);
    _show_status(status, status_ms);
}

void QimuWindow::_open_ai_image_workbench() {
    // The pages are built first, since the page pointer is read as an argument of the call below.
    // The other openers keep the same order.
    _build_hidden_pages();
    _show_module_opener(nav_key::AI_IMAGE, QStringLiteral("AI生图"), QStringLiteral("本地演示 / Gemini"),
                        ai_image_workbench, QStringLiteral("AI生图工作台已打开"), PAGE_OPENED_STATUS_MS);
}

void QimuWindow::_open_ai_analysis_center() {
    _build_hidden_pages();
    const auto [count, message] = ai_analysis_opener_texts(ai_analysis_center);
    _show_module_opener(nav_key::AI_ANALYSIS, QStringLiteral("AI分析"), count, ai_analysis_center, message,
                        PAGE_OPENED_STATUS_MS);
}

void QimuWindow::_open_ai_ppt_workbench() {
    _build_hidden_pages();
    // No value and zero are told apart: without a value the header count stays blank, while an
    // empty project list reads "0 个项目".
    const std::optional<int> projects = ai_ppt_project_count(ai_ppt_workbench);
    _show_module_opener(AI_PPT_PAGE_KEY, QStringLiteral("AI PPT 工作台"),
                        projects ? QStringLiteral("%1 个项目").arg(*projects) : QString(), ai_ppt_workbench,
                        QStringLiteral("AI PPT 工作台已打开"), PAGE_OPENED_STATUS_MS);
}

void QimuWindow::_open_pattern_sheet_page() {
    _build_hidden_pages();
    // Without a store the count is 0, and the page shown is the empty widget that
    // _build_pattern_sheet_page puts in its place.
    const qsizetype sheets = pattern_sheet_store_ ? pattern_sheet_store_->list_sheets().size() : 0;
    _show_module_opener(PATTERN_SHEET_PAGE_KEY, QStringLiteral("版单制作表"), QStringLiteral("%1 张").arg(sheets),
                        pattern_sheet_page, QStringLiteral("版单制作表已打开 · A4横向"), PAGE_OPENED_STATUS_MS);
}

void QimuWindow::_open_file_library_page(const QString& key, const QString& title) {
    // Does not go through _show_module_opener: the quick note bar stays visible here, and the
    // header is filled from the file library's own view, count and heading.
    _build_file_library_page();
    const auto [view, category_id] = file_library_view(key);
    current_nav = key;
    if (quick_note_bar) quick_note_bar->show();
    if (main_toolbar) main_toolbar->hide();
    // Opened again without a title (a reload, a step back or forward), the view keeps the name of
    // its row; a key without a row takes the view's own name, never the header of the place before.
    _set_file_library_view(view, category_id, title.isEmpty() ? _navigation_row_label(key) : title);
    if (file_library_page) content_stack->setCurrentWidget(file_library_page);
    _set_asset_details_visible(false);
    // Counted once, so that the header and the status line show the same number.
    const int listed = _file_library_listed_count(view, category_id);
    if (collection_count) collection_count->setText(QStringLiteral("%1 项").arg(listed));
    _show_file_library_heading();
    // A file library that failed at startup still gets its page and header; the reason takes the
    // place of the count in the status line.
    if (!file_library_startup_error.isEmpty()) {
        _show_status(QStringLiteral("文件库暂时不可用：%1").arg(file_library_startup_error),
                     FILE_LIBRARY_UNAVAILABLE_STATUS_MS);
    } else {
        _show_status(QStringLiteral("显示 %1 个文件").arg(listed), FILE_LIBRARY_STATUS_MS);
    }
}

void QimuWindow::_open_workflow_page(const QString& key) {
    _build_hidden_pages();
    // _set_board_editor_mode(false) shows these two as well, but it returns at once when there is
    // no workspace_splitter. Here they are shown in either case.
    if (main_toolbar) main_toolbar->show();
    if (quick_note_bar) quick_note_bar->show();
    // The open board is flushed before the editor chrome is undone and the stack moves to another
    // page.
    if (!open_board_id.isEmpty()) _flush_open_board();
    _set_board_editor_mode(false);
    current_nav = key;
    if (workflow_center) content_stack->setCurrentWidget(workflow_center);
    _set_asset_details_visible(false);
    // Without a workflow store the page still opens, but no section is selected in it.
    if (workflow_store_) _show_workflow_section(key);
    _show_workflow_listed_count();
    _show_status(QStringLiteral("设计工作流已打开"), WORKFLOW_STATUS_MS);
}

// Take the state before a workflow page becomes the current place. A state whose "nav" is itself a
// workflow key is ignored by _return_from_workflow, which then goes to "all".
void QimuWindow::_take_workflow_return_state() { _workflow_return_state = _capture_navigation_state(); }

void QimuWindow::_return_from_workflow() {
    // The fallback is the "all" row with nothing selected. A saved "files:recent" with ids 4 and 9
    // gives that row and those two ids; a saved key starting with "workflow:" leaves the fallback
    // as it is.
    QString target = QStringLiteral("all");
    QList<qint64> selection;
    const QString saved = _workflow_return_state.value(QStringLiteral("nav")).toString();
    if (!_workflow_return_state.isEmpty() && !saved.startsWith(WORKFLOW_PREFIX)) {
        // A state without a place keeps "all" as its target but still brings its selection back.
        if (!saved.isEmpty()) target = saved;
        for (const QVariant& id : _workflow_return_state.value(QStringLiteral("selected_ids")).toList()) {
            selection << id.toLongLong();
        }
    }
    QTreeWidgetItem* item = _find_navigation_item(target);
    // The remembered row may have disappeared from the tree in the meantime. The selection
    // belonged to that row's list, so it is dropped together with it.
    if (!item) {
        target = QStringLiteral("all");
        selection.clear();
        item = _find_navigation_item(target);
    }
    current_nav = target;
    if (item && nav_tree) {
        // With the tree's signals blocked, moving the current row does not start a navigation of
        // its own. The key and the title are therefore set by hand here, and the view is applied
        // once at the end, with the selection.
        const QSignalBlocker blocker(nav_tree);
        nav_tree->setCurrentItem(item);
        if (collection_title) collection_title->setText(item->text(0));
    }
    _apply_current_view(selection);
}

void QimuWindow::_refresh_file_library_navigation() {
    // Copied before the rebuild, so the count below belongs to the place that was current when the
    // call began.
    const QString remembered = current_nav;
    // The rebuild keeps the current row and, on the file library page, the page's heading.
    _populate_navigation();
    if (remembered.startsWith(QStringLiteral("files:")) && collection_count) {
        const auto [view, category_id] = file_library_view(remembered);
        collection_count->setText(QStringLiteral("%1 项").arg(_file_library_listed_count(view, category_id)));
    }
}

// ----- board editor chrome ---------------------------------------------------------------------

void QimuWindow::_set_board_editor_mode(bool enabled) {
    // Without the splitter the call changes nothing, the shortcut flag included.
    if (!workspace_splitter) return;
    // Set ahead of the shortcut sync below, so that the sync runs with the new mode in place.
    _board_editor_shortcuts_blocked = enabled;
    // Leaving the editor shows all four parts, whatever was visible before. A caller that wants
    // one of them hidden has to hide it after this call, as _show_module_opener does.
    for (QWidget* chrome : std::initializer_list<QWidget*>{sidebar, main_toolbar, collection_header, quick_note_bar}) {
        if (chrome) chrome->setVisible(!enabled);
    }
    _sync_asset_shortcuts_for_content();
    // Entering hides the details panel outright; leaving does not force it open but lets the sync
    // decide.
    if (enabled) {
        _set_asset_details_visible(false);
    } else {
        _sync_asset_details_panel();
    }
}

void QimuWindow::_board_presentation_changed(bool presenting) {
    // Read from the page stack, because a presentation can end with the board editor still on
    // screen. In that case presenting is false and editor_shown true, so the sidebar and toolbar
    // stay hidden and just the menu bar comes back.
    const bool editor_shown = content_stack && board_workspace && content_stack->currentWidget() == board_workspace;
    // An empty splitter has no widget 0 and would return a null pointer.
    if (workspace_splitter && workspace_splitter->count() > 0) {
        workspace_splitter->widget(0)->setVisible(!presenting && !editor_shown);
    }
    menuBar()->setVisible(!presenting);
    if (main_toolbar) main_toolbar->setVisible(!presenting && !editor_shown);
    if (presenting) {
        showFullScreen();
    } else {
        // Leaving always gives the plain window, also when it was maximised before.
        setWindowState(windowState() & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
        showNormal();
        raise();
    }
}

// ----- AI image placeholders -------------------------------------------------------------------

void QimuWindow::_ai_image_placeholder(const QString& action) {
    // Nothing is stored by this call: it tells the user that the action is reserved for a later
    // stage.
    _show_status(QStringLiteral("%1接口已预留，将在后续模型接入阶段启用").arg(action), PLACEHOLDER_STATUS_MS);
}

void QimuWindow::_save_ai_image_to_board(const QVariantMap& result) {
    // Write access is checked first, so a refused write ends here without the placeholder message.
    // Of the result, the title alone is used.
    if (!_ensure_writable(WriteScope::BOARD)) return;
    _ai_image_placeholder(QStringLiteral("“%1”保存到灵感板").arg(result.value(QStringLiteral("title")).toString()));
}

void QimuWindow::_save_ai_image_to_library(const QVariantMap& result) {
    if (!_ensure_writable(WriteScope::LIBRARY)) return;
    _ai_image_placeholder(QStringLiteral("“%1”保存到素材库").arg(result.value(QStringLiteral("title")).toString()));
}

// ----- workflow reminders ----------------------------------------------------------------------

void QimuWindow::_show_workflow_notification(const QString& title, const QString& message) {
    // A desktop without a tray gets the status line alone.
    try {
        // The tray icon is created with the first reminder, owned by the window and reused
        // afterwards. Where no tray is available the pointer stays null, so the next reminder asks
        // again.
        if (!workflow_tray && QSystemTrayIcon::isSystemTrayAvailable()) {
            workflow_tray = new QSystemTrayIcon(windowIcon(), this);
            workflow_tray->setToolTip(QStringLiteral("栖木"));
            workflow_tray->show();
        }
        if (workflow_tray)
            workflow_tray->showMessage(title, message, QSystemTrayIcon::Information, WORKFLOW_BALLOON_MS);
    } catch (const std::exception& failure) {
        // A failing balloon is logged and goes no further, so the status line below still carries
        // the reminder.
        pages_logger().exception(LogLevel::Warning, QStringLiteral("Could not display workflow reminder"), failure);
    }
    _show_status(QStringLiteral("%1：%2").arg(title, message), WORKFLOW_NOTIFICATION_STATUS_MS);
}

}  // namespace qimu
