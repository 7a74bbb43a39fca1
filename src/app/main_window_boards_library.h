#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QVariantMap>

class QDialog;
class QMenu;
class QTreeWidgetItem;

namespace qimu {

class QimuWindow;

// The window's commands that join the asset library to the inspiration boards and to the design
// workflow: opening and leaving the board editor, the board catalogue and its actions, adding
// assets to boards, and workflow tasks and projects from assets and board cards.
class BoardLibraryCommands : public QObject {
    Q_OBJECT
public:
    explicit BoardLibraryCommands(QimuWindow& window);

    // The board being edited; it stays loaded while the user visits other pages.
    std::optional<QString> active_board_id;
    // Runs the window's modal board and workflow dialogs; tests answer them instead.
    std::function<int(QDialog& dialog)> exec_dialog;

    void _open_board(const QString& board_id);
    void _open_board_view(const QString& key, bool force_catalog = false);
    void _return_from_board();
    void _locate_board_asset(qint64 asset_id);
    void _new_board();
    void _complete_new_board_dialog(QDialog* dialog, const QVariantMap& values);
    std::optional<QString> _create_board_from_values(const QVariantMap& values, bool open_created = true,
                                                     QDialog* error_dialog = nullptr);
    void _handle_board_catalog_action(const QString& board_id, const QString& action);
    void _rename_board(const QString& board_id);
    void _duplicate_board(const QString& board_id);
    void _toggle_board_pin(const QString& board_id);
    void _trash_board(const QString& board_id);
    void _restore_board(const QString& board_id);
    void _delete_board_permanently(const QString& board_id);
    // The board (live or trashed); nothing, after saying so and reloading the catalogue, when it
    // is gone from the store (a card still shown for a board that another command removed).
    std::optional<QVariantMap> _existing_board(const QString& board_id, const QString& title);
    bool _confirm_board_permanent_delete(const QVariantMap& summary);
    void _show_board_context_menu(QTreeWidgetItem* item, const QPoint& position);
    QMenu* _build_board_context_menu(QTreeWidgetItem* item);
    void _add_assets_to_board(const QList<qint64>& asset_ids, const QString& board_id);
    void _new_board_and_add_assets(const QList<qint64>& asset_ids);
    void _add_asset_to_board_dialog(qint64 asset_id);
    std::optional<QString> _select_workflow_project(const QString& title = QStringLiteral("选择打板项目"));
    std::optional<QString> _create_workflow_task_for_assets(const QList<qint64>& asset_ids);
    std::optional<QString> _add_assets_to_workflow_project(const QList<qint64>& asset_ids);
    std::optional<QString> _create_workflow_project_for_assets(const QList<qint64>& asset_ids);
    void _handle_board_workflow_request(const QString& action, const QVariantMap& payload);
    void _handle_viewer_workflow_request(const QString& action, qint64 asset_id);
    // The asset menu's "添加到灵感板" and "设计工作流" submenus, when their stores take writes.
    void add_asset_menu_entries(QMenu* menu, const QList<qint64>& asset_ids);

private:
    void warn(const QString& title, const QString& text, int icon = 2);
    QString new_board_dialog(const QList<qint64>& assets_after);
    void refresh_workflow_center();
    void show_workflow_section(const QString& key);
    QimuWindow& w;
};

}  // namespace qimu
