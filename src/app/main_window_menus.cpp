/*
 * Builds the main window's menu bar and keyboard shortcuts, and carries out the smaller commands
 * behind them. Menu clicks and key presses go through _guarded with an action name, which then
 * runs the matching window method. Checkable entries take their first state from stored
 * preferences or the system autostart entry, and write changes back when toggled. The window has
 * to hold ui_preferences_ before the menus are built and content_stack before the shortcuts are
 * registered. From then on, page changes in that stack re-evaluate which asset shortcuts are
 * enabled, using the page shown, any open capture draft and whether the library is writable.
 */
#include <functional>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTreeWidget>

#include "app/main_window.h"
#include "views/capture_preview.h"
#include "app/main_window_chrome.h"
#include "ai/services/commercial_account_ui.h"
#include "ai/services/commercial_client/session.h"
#include "boards/board_minimap.h"
#include "boards/board_workspace.h"
#include "core/error.h"
#include "core/logging.h"
#include "library/config.h"
#include "library/library_repository.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "views/navigation_tree.h"

namespace qimu {

namespace {

Logger menu_logger() { return get_logger(QStringLiteral("qimu.main_window")); }

constexpr int AUTOSTART_STATUS_MS = 5000;

// Board toggles that are on unless switched off, and the one that is off unless switched on.
bool on_unless_off(const QString& text) {
    // Trimming and lowercasing make " False " count as off. Anything unrecognised, including an
    // empty string, stays on.
    const QString lowered = text.trimmed().toLower();
    return lowered != QStringLiteral("0") && lowered != QStringLiteral("false");
}

// Mirror image of on_unless_off: " TRUE " and "1" are on, while "yes", an empty string or any
// other text is off.
bool on_only_when_on(const QString& text) {
    const QString lowered = text.trimmed().toLower();
    return lowered == QStringLiteral("1") || lowered == QStringLiteral("true");
}

QString error_text(const std::exception& failure) { return error_message(failure); }

}  // namespace

// Dereferences ui_preferences_ without a check, so preferences must be loaded first. Initial ticks
// are set before their toggled signals are connected; otherwise building the menu would write
// preferences back and run the toggle handlers.
void QimuWindow::_build_menu() {
    QMenuBar* bar = menuBar();
    // Takes handlers without arguments and drops the checked flag that triggered carries. Entries
    // that need the new tick state are therefore wired by hand below. The handler is captured by
    // value, since it has to outlive this function.
    auto add = [this](QMenu* menu, const QString& text, const QString& action_name, auto handler) {
        QAction* action = menu->addAction(text);
        connect(action, &QAction::triggered, this, [this, action_name, handler] { _guarded(action_name, handler); });
        return action;
    };

    QMenu* file_menu = bar->addMenu(QStringLiteral("文件"));
    import_library_action = add(file_menu, QStringLiteral("导入资料库（覆盖导入）"),
                                QStringLiteral("import_library_overwrite"), [this] { _import_library_overwrite(); });
    import_library_action->setObjectName(QStringLiteral("importLibraryAction"));
    backup_database_action =
        add(file_menu, QStringLiteral("备份资料库"), QStringLiteral("backup_database"), [this] { _backup_database(); });

    QMenu* settings_menu = bar->addMenu(QStringLiteral("设置"));
    commercial_account_action = add(settings_menu, QStringLiteral("栖木账号"),
                                    QStringLiteral("show_commercial_account"), [this] { _show_commercial_account(); });
    commercial_account_action->setObjectName(QStringLiteral("commercialAccountAction"));
    settings_menu->addSeparator();
    backup_restore_action = add(settings_menu, QStringLiteral("备份与恢复"), QStringLiteral("show_backup_restore"),
                                [this] { _show_backup_restore(); });
    backup_restore_action->setObjectName(QStringLiteral("backupRestoreAction"));
    settings_menu->addSeparator();

    autostart_action = settings_menu->addAction(QStringLiteral("开机自动启动"));
    autostart_action->setCheckable(true);
    bool autostart_enabled = false;
    // A failed read is logged and leaves the entry unticked, so a problem with the autostart entry
    // can't stop the rest of the menu from being built.
    try {
        autostart_enabled = is_autostart_enabled();
    } catch (const std::exception& failure) {
        menu_logger().exception(LogLevel::Warning, QStringLiteral("Could not read the autostart entry"), failure);
    }
    autostart_action->setChecked(autostart_enabled);
    // Uses triggered, which fires on user activation but not on setChecked. The rollback in
    // _toggle_autostart relies on this to avoid starting another change.
    connect(autostart_action, &QAction::triggered, this, [this](bool ticked) {
        _guarded(QStringLiteral("toggle_autostart"), [this, ticked] { _toggle_autostart(ticked); });
    });
    settings_menu->addSeparator();

    // The label is put together from the stored hotkey at this moment, with Alt+Q as the fallback
    // when none is stored.
    screenshot_hotkey_action =
        add(settings_menu,
            QStringLiteral("截图快捷键：") +
                ui_preferences_->get(QStringLiteral("screenshot_hotkey"), QStringLiteral("Alt+Q")),
            QStringLiteral("configure_screenshot_hotkey"), [this] { _configure_screenshot_hotkey(); });

    bookmark_single_click_action = settings_menu->addAction(QStringLiteral("网址单击打开"));
    bookmark_single_click_action->setCheckable(true);
    // Only the exact text "single" ticks the entry. Unlike the board toggles, there is no trimming
    // or case folding, so "Single" would show as unticked.
    bookmark_single_click_action->setChecked(
        ui_preferences_->get(QStringLiteral("bookmark_open_mode"), QStringLiteral("single")) ==
        QStringLiteral("single"));
    connect(bookmark_single_click_action, &QAction::toggled, this, [this](bool ticked) {
        _guarded(QStringLiteral("bookmark_open_mode"), [this, ticked] {
            ui_preferences_->set(QStringLiteral("bookmark_open_mode"),
                                 ticked ? QStringLiteral("single") : QStringLiteral("double"));
        });
    });

    QMenu* board_menu = settings_menu->addMenu(QStringLiteral("灵感板"));
    board_minimap_action = board_menu->addAction(QStringLiteral("显示缩略导航图"));
    board_minimap_action->setCheckable(true);
    board_minimap_action->setChecked(
        on_unless_off(ui_preferences_->get(QStringLiteral("board_minimap"), QStringLiteral("1"))));
    connect(board_minimap_action, &QAction::toggled, this, [this](bool ticked) {
        _guarded(QStringLiteral("toggle_board_minimap"), [this, ticked] { _toggle_board_minimap(ticked); });
    });
    board_shadow_action = board_menu->addAction(QStringLiteral("卡片阴影"));
    board_shadow_action->setCheckable(true);
    board_shadow_action->setChecked(
        on_unless_off(ui_preferences_->get(QStringLiteral("board_card_shadow"), QStringLiteral("1"))));
    connect(board_shadow_action, &QAction::toggled, this, [this](bool ticked) {
        _guarded(QStringLiteral("board_card_shadow"),
                 [this, ticked] { ui_preferences_->set(QStringLiteral("board_card_shadow"), ticked); });
    });
    board_low_performance_action = board_menu->addAction(QStringLiteral("低性能模式"));
    board_low_performance_action->setCheckable(true);
    board_low_performance_action->setChecked(
        on_only_when_on(ui_preferences_->get(QStringLiteral("board_low_performance"), QStringLiteral("0"))));
    connect(board_low_performance_action, &QAction::toggled, this, [this](bool ticked) {
        _guarded(QStringLiteral("board_low_performance"),
                 [this, ticked] { ui_preferences_->set(QStringLiteral("board_low_performance"), ticked); });
    });
    settings_menu->addSeparator();

    QMenu* theme_menu = settings_menu->addMenu(QStringLiteral("界面主题"));
    theme_action_group = new QActionGroup(this);
    // In an exclusive group, clicking the ticked entry leaves it ticked but still emits triggered,
    // so choosing the light theme again reapplies it.
    theme_action_group->setExclusive(true);
    QAction* light = theme_menu->addAction(QStringLiteral("浅色（固定）"));
    light->setCheckable(true);
    light->setData(QStringLiteral("light"));
    light->setChecked(theme_mode == QStringLiteral("light"));
    theme_action_group->addAction(light);
    connect(light, &QAction::triggered, this, [this] {
        _guarded(QStringLiteral("set_theme_mode"), [this] { _set_theme_mode(QStringLiteral("light")); });
    });
    theme_actions[QStringLiteral("light")] = light;

    QMenu* help_menu = bar->addMenu(QStringLiteral("帮助"));
    about_action =
        add(help_menu, QStringLiteral("关于") + APP_NAME, QStringLiteral("show_about"), [this] { _show_about(); });
    about_action->setObjectName(QStringLiteral("aboutAction"));

    // Sits directly on the menu bar as a clickable item with no drop-down. The add helper needs a
    // QMenu, so the guarded connection is written out here.
    contact_support_action = bar->addAction(QStringLiteral("联系支持"));
    contact_support_action->setObjectName(QStringLiteral("contactSupportAction"));
    connect(contact_support_action, &QAction::triggered, this,
            [this] { _guarded(QStringLiteral("show_contact_support"), [this] { _show_contact_support(); }); });
}

// Without a session there is nothing to pass to the dialog, so the user gets a notice instead.
// Otherwise the dialog lives on the stack and exec blocks here until it closes.
void QimuWindow::_show_commercial_account() {
    if (!commercial_session_) {
        QMessageBox::information(this, QStringLiteral("栖木账号"), QStringLiteral("云商业账号未在本次启动中启用。"));
        return;
    }
    CommercialAccountDialog dialog(commercial_session_, this);
    dialog.exec();
}

// Returns null when no commercial session exists, so callers must test the result before using it.
std::shared_ptr<CommercialAIClient> QimuWindow::ai() const {
    return commercial_session_ ? commercial_session_->ai() : nullptr;
}

void QimuWindow::_show_autostart_failure(const QString& text) {
    QMessageBox::warning(this, QStringLiteral("开机自动启动设置失败"), text);
}

// Qt has already flipped the tick by the time this runs, so a failure has to put it back. If
// enabling fails, enabled is true and the entry returns to unticked. Standard exceptions are
// handled here, with a log entry and a warning that includes the log path, and don't reach
// _guarded.
void QimuWindow::_toggle_autostart(bool enabled) {
    try {
        set_autostart_enabled(enabled);
    } catch (const std::exception& failure) {
        menu_logger().exception(LogLevel::Error, QStringLiteral("Failed to update autostart"), failure);
        if (autostart_action) {
            // Keeps the correction from emitting toggled to anything listening to this action.
            const QSignalBlocker blocker(autostart_action);
            autostart_action->setChecked(!enabled);
        }
        _show_autostart_failure(error_text(failure) + QStringLiteral("\n\n日志：") + log_path);
        return;
    }
    _show_status(enabled ? QStringLiteral("已开启开机自动启动") : QStringLiteral("已关闭开机自动启动"),
                 AUTOSTART_STATUS_MS);
}

// Stores the choice before touching the view. If the board page doesn't exist, the preference is
// the only thing that changes.
void QimuWindow::_toggle_board_minimap(bool enabled) {
    ui_preferences_->set(QStringLiteral("board_minimap"), enabled);
    if (board_workspace_page_) board_workspace_page_->minimap->setVisible(enabled);
}

void QimuWindow::_show_about() {
    // The two-argument form of arg fills both places in one pass, so a percent marker inside the
    // name would not be replaced by the version.
    QMessageBox::about(
        this, QStringLiteral("关于") + APP_NAME,
        QStringLiteral("<h2>%1</h2><p>版本 %2</p><p>本地女包设计素材管理工具</p>").arg(APP_NAME, APP_VERSION));
}

void QimuWindow::_show_contact_support() {
    ContactSupportDialog dialog(this);
    dialog.exec();
}

// The argument is ignored and every call ends in the light theme. theme_mode is set first because
// the stylesheet is generated from it. Ticking the actions can't re-enter this method, as they are
// connected through triggered.
void QimuWindow::_set_theme_mode(const QString&) {
    theme_mode = QStringLiteral("light");
    if (qApp) {
        apply_fixed_light_palette(qApp);
    }
    apply_fixed_light_palette(this);
    setStyleSheet(_stylesheet(theme_mode));
    for (const auto& [key, action] : theme_actions) {
        action->setChecked(key == QStringLiteral("light"));
    }
    // While saved preferences are being restored, the theme is applied without being written back.
    if (!_restoring_ui_preferences) {
        ui_preferences_->set(QStringLiteral("theme"), QStringLiteral("light"));
    }
    _refresh_direct_theme_colors();
    _refresh_popup_theme();
}

// These colours are set on individual tree items, so a new palette or stylesheet doesn't replace
// them and they need their own pass. Top-level items get the muted colour in column 0; at any
// depth, column 1 gets it only where it has text. A child reading "12" in column 1 is muted there,
// while its column 0 is left alone.
void QimuWindow::_refresh_direct_theme_colors() {
    if (!nav_tree) {
        return;
    }
    const QColor muted(LIGHT_COLORS.value(QStringLiteral("muted")));
    // A std::function is used because the lambda has to call itself by name. Capturing by
    // reference is fine here, since it is only called before this method returns.
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
        if (!item->text(1).isEmpty()) {
            item->setForeground(1, muted);
        }
        for (int i = 0; i < item->childCount(); ++i) {
            walk(item->child(i));
        }
    };
    for (int i = 0; i < nav_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = nav_tree->topLevelItem(i);
        top->setForeground(0, muted);
        walk(top);
    }
}

void QimuWindow::_refresh_popup_theme() {
    _popups_themed = true;
    _apply_popup_theme(this);
}

// findChildren searches all descendants, so submenus are covered, but root itself is not. Combo
// boxes and menus created after this call need another one.
void QimuWindow::_apply_popup_theme(QWidget* root) {
    for (QComboBox* combo : root->findChildren<QComboBox*>()) {
        apply_combo_popup_theme(combo, LIGHT_COLORS);
    }
    for (QMenu* menu : root->findChildren<QMenu*>()) {
        apply_menu_theme(menu, LIGHT_COLORS);
    }
}

// ----- keyboard shortcuts ----------------------------------------------------------------------

void QimuWindow::_register_asset_shortcuts() {
    auto make = [this](const QKeySequence& keys, QWidget* parent, Qt::ShortcutContext context, const QString& name,
                       std::function<void()> handler) {
        auto* shortcut = new QShortcut(keys, parent);
        shortcut->setContext(context);
        connect(shortcut, &QShortcut::activated, this, [this, name, handler] { _guarded(name, handler); });
        return shortcut;
    };
    // Asset keys work only while focus is inside content_stack, so the same keys pressed elsewhere
    // in the window keep their usual meaning.
    const auto page = Qt::WidgetWithChildrenShortcut;
    _asset_shortcuts = {
        make(QKeySequence(QKeySequence::Paste), content_stack, page, QStringLiteral("paste_images"),
             [this] { _paste_images(); }),
        make(QKeySequence(QKeySequence::SelectAll), content_stack, page, QStringLiteral("select_all_visible_assets"),
             [this] { _select_all_visible_assets(); }),
        make(QKeySequence(QKeySequence::Copy), content_stack, page, QStringLiteral("copy_selected_assets_to_clipboard"),
             [this] { _copy_selected_assets_to_clipboard(); }),
        make(QKeySequence(QKeySequence::Delete), content_stack, page,
             QStringLiteral("trash_selected_assets_from_shortcut"), [this] { _trash_selected_assets_from_shortcut(); }),
        make(QKeySequence(QStringLiteral("Ctrl+Shift+E")), content_stack, page,
             QStringLiteral("export_selected_assets_from_shortcut"),
             [this] { _export_selected_assets_from_shortcut(); }),
        make(QKeySequence(Qt::Key_Escape), content_stack, page, QStringLiteral("clear_asset_selection"),
             [this] { _clear_asset_selection(); }),
    };

    const auto window = Qt::WindowShortcut;
    // Qt treats the main Return key and the keypad Enter key as different keys, so saving a draft
    // needs a binding for each.
    _capture_shortcuts = {
        make(QKeySequence(QStringLiteral("Ctrl+Return")), this, window, QStringLiteral("save_capture_draft"),
             [this] { _save_capture_draft(); }),
        make(QKeySequence(QStringLiteral("Ctrl+Enter")), this, window, QStringLiteral("save_capture_draft"),
             [this] { _save_capture_draft(); }),
        make(QKeySequence(Qt::Key_Escape), this, window, QStringLiteral("cancel_capture_draft"),
             [this] { _cancel_capture_draft(); }),
    };
    // Escape is bound here and in the asset set. If both were enabled with focus in content_stack,
    // the key would be ambiguous and neither handler would run, so the capture set starts disabled
    // and the asset set is blocked while a draft exists.
    for (QShortcut* shortcut : _capture_shortcuts) {
        shortcut->setEnabled(false);
    }

    navigation_back_shortcut = make(QKeySequence(QStringLiteral("Alt+Left")), this, window,
                                    QStringLiteral("navigate_back"), [this] { _navigate_back(); });
    navigation_forward_shortcut = make(QKeySequence(QStringLiteral("Alt+Right")), this, window,
                                       QStringLiteral("navigate_forward"), [this] { _navigate_forward(); });
    global_search_shortcut = make(QKeySequence(QStringLiteral("Ctrl+K")), this, window,
                                  QStringLiteral("show_global_quick_search"), [this] { _show_global_quick_search(); });

    connect(content_stack, &QStackedWidget::currentChanged, this,
            [this](int index) { _sync_asset_shortcuts_for_content(index); });
    // Sets the state for the page already showing, for which currentChanged won't fire again.
    _sync_asset_shortcuts_for_content();
}

// A negative index means the current page, which also covers the -1 that currentChanged sends when
// the stack becomes empty. Call this again whenever the capture draft, the board editor block or
// library write access changes, because the page signal doesn't report those.
void QimuWindow::_sync_asset_shortcuts_for_content(int index) {
    if (!content_stack) {
        return;
    }
    const QWidget* page = index >= 0 ? content_stack->widget(index) : content_stack->currentWidget();
    bool blocked = _board_editor_shortcuts_blocked || capture_draft.has_value();
    // These pages keep asset shortcuts off while they are showing. Pages that are still null are
    // skipped, so an empty stack with a null page doesn't match them.
    for (const QWidget* owner :
         std::initializer_list<const QWidget*>{ai_analysis_center, ai_image_workbench, board_workspace, capture_preview, pattern_sheet_page}) {
        if (owner && page == owner) {
            blocked = true;
        }
    }
    const bool library_writable = library_ && library_->writable();
    // Shortcuts are recognised by their key text, so changing the delete or paste binding means
    // changing this test too. With a read-only or absent library on an unblocked page, Ctrl+V and
    // Del are disabled while Ctrl+C and Ctrl+A still work.
    for (QShortcut* shortcut : _asset_shortcuts) {
        const QString keys = shortcut->key().toString(QKeySequence::PortableText);
        const bool needs_write = keys == QStringLiteral("Del") || keys == QStringLiteral("Ctrl+V");
        shortcut->setEnabled(!blocked && (!needs_write || library_writable));
    }
}

// Covers only the two AI pages, a narrower set than the one that blocks shortcuts above. The page
// test stops an empty stack from matching an AI page that is null.
bool QimuWindow::_ai_workspace_owns_asset_shortcuts() const {
    if (!content_stack) {
        return false;
    }
    const QWidget* page = content_stack->currentWidget();
    return page && (page == ai_analysis_center || page == ai_image_workbench);
}

}  // namespace qimu
