// The resource links section of the details panel: listing the shown asset's links, adding
// through the picker, removing, and opening or locating what a link names.

#include <SQLiteCpp/Statement.h>

#include <QMessageBox>

#include "app/main_window.h"
#include "boards/inspiration_boards.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "file_library/file_library.h"
#include "library/resource_links.h"
#include "library/resource_links_ui.h"
#include "views/details_panel.h"
#include "views/navigation_vocabulary.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.main_window")); }

constexpr int LINKS_UNAVAILABLE_MS = 6000;
constexpr int LINK_GONE_MS = 6000;
constexpr int LINK_MODULE_MS = 5000;

QString error_text(const std::exception& failure) { return error_message(failure); }

// These types are all rows of board_items, so opening one means opening its board. The list has to
// match card_resource_types in main_window_resources.cpp: a type added there alone would resolve
// but not open.
bool is_card_type(const QString& type) {
    static const QStringList types = {QStringLiteral("color_card"),    QStringLiteral("material_card"),
                                      QStringLiteral("hardware_card"), QStringLiteral("competitor_card"),
                                      QStringLiteral("planning_card"), QStringLiteral("inspiration_board_item")};
    return types.contains(type);
}

}  // namespace

// The section belongs to the details panel and only emits requests; the window, which holds the
// link repository and the module stores, carries them out. It must be built after details.
void QimuWindow::_build_resource_links_section() {
    resource_links_section_ = new ResourceLinksSection(details);
    details->set_resource_links(resource_links_section_);
    connect(resource_links_section_, &ResourceLinksSection::add_requested, this, [this] { _add_resource_link(); });
    connect(resource_links_section_, &ResourceLinksSection::open_requested, this,
            [this](const QString& type, const QString& id) { _open_linked_resource(type, id); });
    connect(resource_links_section_, &ResourceLinksSection::locate_requested, this,
            [this](const QString& type, const QString& id) { _locate_linked_resource(type, id); });
    connect(resource_links_section_, &ResourceLinksSection::remove_requested, this,
            [this](const QString& link_id) { _remove_resource_link(link_id); });
    // Whatever the panel shows next (one asset, several, nothing, a capture draft), the section
    // lists the links of the one asset it names.
    connect(details, &DetailsPanel::record_changed, this, [this] { _refresh_resource_links(details->record_id()); });
}

void QimuWindow::_refresh_resource_links(std::optional<qint64> asset_id) {
    // The refresh can be asked for before the section has been built.
    if (!resource_links_section_) return;
    // Links are listed for exactly one asset. Without one, or without a repository, the section is
    // emptied and its last argument, whether links may be changed, is false.
    if (!asset_id || !resource_link_repository_) {
        resource_links_section_->set_links({}, 0, false);
        return;
    }
    try {
        const QList<QVariantMap> links = resource_link_repository_->links_for(QStringLiteral("asset"), *asset_id);
        const qint64 reverse = resource_link_repository_->reverse_count(QStringLiteral("asset"), *asset_id);
        // The section is filled after both reads have succeeded, so a failure in the second cannot
        // leave a new list beside an old count.
        resource_links_section_->set_links(links, reverse, resource_link_repository_->writable());
    } catch (const std::exception& failure) {
        // A damaged or locked database is reported like a link error: the section must not show
        // links it could not read, nor offer to change them.
        if (!dynamic_cast<const ResourceLinkError*>(&failure)) {
            // A ResourceLinkError is not logged, other failures are. Both kinds then empty the
            // section and show their text in the status line.
            logger().exception(LogLevel::Warning, QStringLiteral("Could not list resource links"), failure);
        }
        resource_links_section_->set_links({}, 0, false);
        _show_status(QStringLiteral("关联资料不可用：") + error_text(failure), LINKS_UNAVAILABLE_MS);
    }
}

void QimuWindow::_add_resource_link() {
    _guarded(QStringLiteral("add_resource_link"), [this] {
        // The asset is fixed before the picker opens. The new link and the refresh below both use
        // this id, whatever the panel names by then.
        const std::optional<qint64> asset_id = details ? details->record_id() : std::nullopt;
        // The order matters: write access is asked for last, so that without an asset or a
        // repository the call ends before that check.
        if (!asset_id || !resource_link_repository_ || !_ensure_writable(WriteScope::LIBRARY)) return;
        ResourcePickerDialog dialog(_resource_candidate_list(*asset_id), this);
        _exec_resource_picker(dialog);
        // Accepting the picker without a selected row counts as cancelling.
        if (dialog.result() != QDialog::Accepted || !dialog.selected_resource()) return;
        const QVariantMap chosen = *dialog.selected_resource();
        try {
            // The shown asset is the source of the link and the chosen resource its target. The
            // target's title at this moment is handed over as well.
            resource_link_repository_->add_link(QStringLiteral("asset"), *asset_id,
                                                chosen.value(QStringLiteral("type")).toString(),
                                                chosen.value(QStringLiteral("id")), QStringLiteral("related"),
                                                chosen.value(QStringLiteral("title")).toString());
        } catch (const ResourceLinkError& failure) {
            // Just link errors get this box; other failures pass on to the guard around the whole
            // command.
            _show_command_box(QMessageBox::Warning, QStringLiteral("添加关联失败"), failure.message());
            return;
        }
        _refresh_resource_links(asset_id);
    });
}

void QimuWindow::_remove_resource_link(const QString& link_id) {
    _guarded(QStringLiteral("remove_resource_link"), [&] {
        if (!resource_link_repository_ || !_ensure_writable(WriteScope::LIBRARY)) return;
        // No is the default button, and every answer other than Yes leaves the link in place.
        if (_ask_command_question(QStringLiteral("删除关联"),
                                  QStringLiteral("只删除引用关系，不会删除任何原资源。确认删除？"),
                                  QMessageBox::No) != QMessageBox::Yes) {
            return;
        }
        try {
            // Catch clauses are tried in order, so the read-only one has to stay ahead of the
            // general one to reach the guard.
            resource_link_repository_->remove_link(link_id);
        } catch (const ResourceLinkReadOnlyError&) {
            throw;  // the guard reports a refused write like every other one
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Warning, QStringLiteral("Could not remove resource link %1").arg(link_id),
                               failure);
            _show_command_box(QMessageBox::Warning, QStringLiteral("删除关联失败"), error_text(failure));
        }
        // Also runs after a failed removal, so that the list shows what the database holds. The
        // asset is read from the panel again, because the question above may have been open for a
        // while.
        _refresh_resource_links(details ? details->record_id() : std::nullopt);
    });
}

void QimuWindow::_open_linked_resource(const QString& resource_type, const QString& resource_id) {
    // Every branch hands over to the module that owns the type. A type that matches none of them
    // is ignored.
    _guarded(QStringLiteral("open_linked_resource"), [&] {
        const QString& type = resource_type;
        if (type == QLatin1String("asset")) {
            bool ok = false;
            // Link ids are texts while assets have numeric ids: " 42 " opens asset 42, and a text
            // that is not a number opens nothing.
            const qint64 asset_id = resource_id.trimmed().toLongLong(&ok);
            if (ok) _open_preview(asset_id);
        } else if (type == QLatin1String("inspiration_board")) {
            _open_board(resource_id);
        } else if (is_card_type(type)) {
            if (!board_store_) return;
            std::optional<QString> board_id;
            {
                // The surrounding block ends the query and then the connection before _open_board
                // runs, so the board is not opened while this connection is still held.
                auto connection = board_store_->connect();
                SQLite::Statement query(connection.db(), "SELECT board_id FROM board_items WHERE id = ?");
                bind_value(query, 1, resource_id);
                if (query.executeStep()) board_id = row_to_map(query).value(QStringLiteral("board_id")).toString();
            }
            if (board_id) _open_board(*board_id);
        } else if (type == QLatin1String("exported_pptx") || type == QLatin1String("file_library_item")) {
            // A file that the library no longer knows ends the call without a message;
            // _locate_linked_resource is the one that reports missing resources.
            if (!file_library_ || !file_library_->file(resource_id)) return;
            try {
                file_library_->open_file(resource_id);
            } catch (const FileLibraryError& failure) {
                _show_command_box(QMessageBox::Warning, QStringLiteral("无法打开文件"), failure.message());
            }
        } else if (type == QLatin1String("workflow_project") || type == QLatin1String("workflow_attachment") ||
                   type == QLatin1String("version_record")) {
            // All three workflow types lead to the projects row. The id is not used, so the single
            // project, attachment or version is not selected.
            if (QTreeWidgetItem* row = _find_navigation_item(nav_key::WORKFLOW_PROJECTS)) _select_navigation_item(row);
        }
    });
}

void QimuWindow::_locate_linked_resource(const QString& resource_type, const QString& resource_id) {
    _guarded(QStringLiteral("locate_linked_resource"), [&] {
        // Checked first because _open_linked_resource mostly stays silent when its target is
        // missing. A trashed resource still exists here and is opened.
        const ResourceState state = _resolve_resource_state(resource_type, resource_id);
        if (!state.exists) {
            _show_status(QStringLiteral("关联资源已失效"), LINK_GONE_MS);
            return;
        }
        _show_status(QStringLiteral("所在模块：") + state.module, LINK_MODULE_MS);
        _open_linked_resource(resource_type, resource_id);
    });
}

// Blocks until the picker is closed; _add_resource_link reads the result and the selection from
// the dialog directly afterwards.
void QimuWindow::_exec_resource_picker(ResourcePickerDialog& dialog) { dialog.exec(); }

}  // namespace qimu
