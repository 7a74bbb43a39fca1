// The context menus of the navigation tree: which menu a row gets, the folder menu of the asset
// library, and the bulk operations of the trash and favourites rows of every module.

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QTreeWidgetItem>

#include "app/main_window.h"
#include "boards/inspiration_boards.h"
#include "core/error.h"
#include "core/logging.h"
#include "file_library/file_library.h"
#include "file_library/file_library_page.h"
#include "library/library_repository.h"
#include "library/theme.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.main_window")); }

// In milliseconds, so six seconds; passed to _show_status with the result line of a finished bulk
// operation.
inline constexpr int BULK_RESULT_STATUS_MS = 6000;

// These verbs are more than menu captions: the same text goes into the log entry, the title of the
// failure box and the closing status line, so it must read well in front of 失败 and 完成.
const QString VERB_RESTORE_ALL = QStringLiteral("恢复全部");
const QString VERB_EMPTY_TRASH = QStringLiteral("清空回收站");
const QString VERB_CLEAR_FAVORITES = QStringLiteral("取消全部收藏");

QString error_text(const std::exception& failure) { return error_message(failure); }

// What a trash or favourites row offers: the module word for titles and messages, the count read
// now, and the store operations; an operation left empty is not offered by that row.
struct BulkSource {
    // Display word only. Which store and page are meant is decided by the navigation key that
    // travels beside it.
    QString module;
    // A snapshot taken when the menu is built. It enables the entries and fills the questions; the
    // final message uses the number the operation returns, which can differ.
    int count = 0;
    QimuWindow::BulkOperation restore_all;
    QimuWindow::BulkOperation empty_trash;
    QimuWindow::BulkOperation clear_favorites;
};

}  // namespace

// ----- routing --------------------------------------------------------------------------------

void QimuWindow::_show_folder_context_menu(const QPoint& position) {
    _guarded(QStringLiteral("show_folder_context_menu"), [&] {
        if (!nav_tree) return;
        // itemAt expects viewport coordinates, which is why the menu position is later mapped
        // through the viewport and not the tree. Empty space gives a null item.
        QTreeWidgetItem* item = nav_tree->itemAt(position);
        // Bulk rows are recognised by key, before any test of the kind, so a row that has a bulk
        // menu never reaches the branches below.
        if (item && _show_bulk_navigation_context_menu(item, position)) return;
        const QString kind = item ? item->data(0, NAV_KIND_ROLE).toString() : QString();
        if (kind == nav_kind::BOOKMARK || kind == nav_kind::BOOKMARK_ROOT || kind == nav_kind::BOOKMARK_GROUP) {
            _show_bookmark_context_menu(item, position);
            return;
        }
        if (kind == nav_kind::BOARD_ROOT || kind == nav_kind::BOARD_VIEW) {
            _show_board_context_menu(item, position);
            return;
        }
        if (kind == nav_kind::FILE_LIBRARY_ROOT || kind == nav_kind::FILE_LIBRARY_VIEW ||
            kind == nav_kind::FILE_LIBRARY_CATEGORY) {
            _show_file_library_context_menu(item, position);
            return;
        }
        // Only the folder menu depends on this check; the bookmark, board and file library
        // branches have already returned. Without write access no folder menu appears at all,
        // whereas the bulk menu still opens with its entries greyed out.
        if (!_module_write_allowed(WriteScope::LIBRARY)) return;
        // Stays null for empty space and for the heading of the folder section, and the builder
        // then offers only a new top-level folder. Any other row that is not a folder leaves
        // without a menu.
        QTreeWidgetItem* folder_row = nullptr;
        if (item) {
            const QString key = item->data(0, NAV_KEY_ROLE).toString();
            if (kind == nav_kind::FOLDER) {
                folder_row = item;
            } else if (kind != nav_kind::SECTION || key != nav_key::FOLDERS) {
                return;
            }
        }
        std::unique_ptr<QMenu> menu = _build_folder_context_menu(folder_row);
        apply_menu_theme(menu.get(), LIGHT_COLORS);
        _exec_command_menu(*menu, nav_tree->viewport()->mapToGlobal(position));
    });
}

std::unique_ptr<QMenu> QimuWindow::_build_folder_context_menu(QTreeWidgetItem* item) {
    auto menu = std::make_unique<QMenu>(this);
    if (!item) {
        menu->addAction(QStringLiteral("新建文件夹"), this, [this] { _create_folder(); });
        return menu;
    }
    // The actions capture the id and not the row pointer, which a rebuild of the tree could leave
    // dangling.
    const qint64 folder_id = item->data(0, FOLDER_ID_ROLE).toLongLong();
    menu->addAction(QStringLiteral("新建子文件夹"), this, [this, folder_id] { _create_folder(folder_id); });
    menu->addAction(QStringLiteral("重命名"), this, [this, folder_id] { _rename_folder(folder_id); });
    menu->addAction(QStringLiteral("删除文件夹"), this, [this, folder_id] { _delete_folder(folder_id); });
    menu->addSeparator();
    // A row without subfolders may still carry a stored open state; it only ever offers "展开".
    const bool has_children = item->childCount() > 0;
    // The caption is fixed when the menu is built, but the handler flips whatever state the row
    // has when clicked. If the folder has gone by then, the lookup yields null and nothing
    // happens.
    QAction* toggle = menu->addAction(
        has_children && item->isExpanded() ? QStringLiteral("收起") : QStringLiteral("展开"), this, [this, folder_id] {
            // The row is looked up again: a command run meanwhile may have rebuilt the tree.
            if (QTreeWidgetItem* row = _folder_items.value(folder_id)) row->setExpanded(!row->isExpanded());
        });
    toggle->setEnabled(has_children);
    menu->addAction(QStringLiteral("在文件夹中显示内容"), this, [this, folder_id] { _show_folder_content(folder_id); });
    return menu;
}

// ----- bulk menu ------------------------------------------------------------------------------

bool QimuWindow::_show_bulk_navigation_context_menu(QTreeWidgetItem* item, const QPoint& position) {
    std::unique_ptr<QMenu> menu(_build_bulk_navigation_context_menu(item));
    // False tells the caller to go on looking for another menu. True means a menu was shown, even
    // if the user closed it without choosing.
    if (!menu) return false;
    apply_menu_theme(menu.get(), LIGHT_COLORS);
    _exec_command_menu(*menu, nav_tree ? nav_tree->viewport()->mapToGlobal(position) : position);
    return true;
}

// The caller owns the returned menu although the window is its parent; deleting it early is fine,
// because a QObject removes itself from its parent when destroyed.
QMenu* QimuWindow::_build_bulk_navigation_context_menu(QTreeWidgetItem* item) {
    if (!item) return nullptr;
    const QString key = item->data(0, NAV_KEY_ROLE).toString();
    // Stays empty for keys without bulk operations and for modules whose store is not open, since
    // those branches also test the store pointer.
    std::optional<BulkSource> source;
    if (key == nav_key::TRASH) {
        LibraryRepository* store = library_.get();
        source = BulkSource{QStringLiteral("素材库"),
                            static_cast<int>(store->navigation_counts().value(nav_key::TRASH)),
                            [store] { return store->restore_all_from_trash(); },
                            [store] { return store->empty_trash(); },
                            {}};
    } else if (key == nav_key::FAVORITE) {
        LibraryRepository* store = library_.get();
        source = BulkSource{QStringLiteral("素材库"),
                            static_cast<int>(store->navigation_counts().value(nav_key::FAVORITE)),
                            {},
                            {},
                            [store] { return store->clear_all_favorites(); }};
    } else if (key == nav_key::FILES_TRASH && file_library_) {
        // The operations hold this plain pointer, so the store must outlive the menu and the
        // dialogs that follow it.
        FileLibraryRepository* store = file_library_.get();
        source = BulkSource{QStringLiteral("文件库"),
                            store->counts().trash,
                            [store] { return store->restore_all_from_trash(); },
                            [store] { return store->empty_trash(); },
                            {}};
    } else if (key == nav_key::FILES_FAVORITES && file_library_) {
        FileLibraryRepository* store = file_library_.get();
        source = BulkSource{QStringLiteral("文件库"), store->counts().favorites, {}, {}, [store] {
                                return store->clear_all_favorites();
                            }};
    } else if (key == nav_key::BOARDS_TRASH && board_store_) {
        // The count here is the length of the trash listing, so building this menu fetches the
        // trashed boards.
        InspirationBoardRepository* store = board_store_.get();
        source = BulkSource{QStringLiteral("灵感板"),
                            static_cast<int>(store->boards(QStringLiteral("trash")).size()),
                            [store] { return store->restore_all_from_trash(); },
                            [store] { return store->empty_trash(); },
                            {}};
    } else if (key == nav_key::WORKFLOW_TRASH && workflow_store_) {
        DesignWorkflowRepository* store = workflow_store_.get();
        source = BulkSource{QStringLiteral("设计工作流"),
                            store->counts().value(QStringLiteral("trash")).toInt(),
                            [store] { return store->restore_all_from_trash(); },
                            [store] { return store->empty_trash(); },
                            {}};
    }
    if (!source) return nullptr;

    // An empty trash still gets its menu, with disabled entries, so a right click on the row
    // always has a visible answer.
    const bool enabled = _module_write_allowed(_write_scope_for_navigation_key(key)) && source->count > 0;
    auto menu = std::make_unique<QMenu>(this);
    auto add = [&](const QString& text, std::function<void()> run) {
        QAction* action = menu->addAction(text, this, std::move(run));
        action->setEnabled(enabled);
    };
    // Copied out because the actions run after this function has returned and source is gone; each
    // handler also takes its own copy of the operation.
    const QString module = source->module;
    const int count = source->count;
    if (source->restore_all) {
        add(VERB_RESTORE_ALL, [this, module, count, operation = source->restore_all, key] {
            _run_bulk_restore(module, count, operation, key);
        });
    }
    if (source->empty_trash) {
        add(VERB_EMPTY_TRASH, [this, module, count, operation = source->empty_trash, key] {
            _run_empty_trash(module, count, operation, key);
        });
    }
    if (source->clear_favorites) {
        add(VERB_CLEAR_FAVORITES, [this, module, count, operation = source->clear_favorites, key] {
            _run_clear_all_favorites(module, count, operation, key);
        });
    }
    return menu.release();
}

// ----- confirmations --------------------------------------------------------------------------

bool QimuWindow::_confirm_bulk_operation(QMessageBox::Icon icon, const QString& title, const QString& text,
                                         bool danger) {
    QMessageBox box(icon, title, text, QMessageBox::Yes | QMessageBox::No, this);
    // Enter therefore answers No, and a stray key press cannot start a bulk change.
    box.setDefaultButton(QMessageBox::No);
    // The name selects the dangerButton rule of the style sheet. An id outranks the general
    // QDialog QPushButton rule, so the button keeps its warning colour inside a dialog.
    if (danger) box.button(QMessageBox::Yes)->setObjectName(QStringLiteral("dangerButton"));
    QAbstractButton* clicked = _exec_command_box(box);
    // A null button, when the box closes without a choice, counts as No.
    return clicked && box.standardButton(clicked) == QMessageBox::Yes;
}

void QimuWindow::_run_bulk_restore(const QString& module, int count, const BulkOperation& operation,
                                   const QString& key) {
    _guarded(QStringLiteral("run_bulk_restore"), [&] {
        // With 素材库 and 12 items the title reads 恢复全部素材库内容 and the text names 12 items.
        if (!_confirm_bulk_operation(QMessageBox::Question, QStringLiteral("恢复全部%1内容").arg(module),
                                     QStringLiteral("%1回收站中共有 %2 项。确定恢复全部吗？").arg(module).arg(count),
                                     false)) {
            return;
        }
        _run_bulk_navigation_operation(module, VERB_RESTORE_ALL, operation, key);
    });
}

void QimuWindow::_run_empty_trash(const QString& module, int count, const BulkOperation& operation,
                                  const QString& key) {
    _guarded(QStringLiteral("run_empty_trash"), [&] {
        if (!_confirm_bulk_operation(QMessageBox::Question, QStringLiteral("清空%1回收站").arg(module),
                                     QStringLiteral("%1回收站中共有 %2 项。清空后内容和私有附件将无法恢复，是否继续？")
                                         .arg(module)
                                         .arg(count),
                                     true)) {
            return;
        }
        // Emptying cannot be undone, so a second question follows. Refusing either one ends the
        // run before the store is touched.
        if (!_confirm_bulk_operation(
                QMessageBox::Warning, QStringLiteral("再次确认永久删除"),
                QStringLiteral("最后确认：永久删除%1回收站中的全部 %2 项？\n\n此操作无法撤销。").arg(module).arg(count),
                true)) {
            return;
        }
        _run_bulk_navigation_operation(module, VERB_EMPTY_TRASH, operation, key);
    });
}

void QimuWindow::_run_clear_all_favorites(const QString& module, int count, const BulkOperation& operation,
                                          const QString& key) {
    _guarded(QStringLiteral("run_clear_all_favorites"), [&] {
        if (!_confirm_bulk_operation(
                QMessageBox::Question, QStringLiteral("取消全部%1收藏").arg(module),
                QStringLiteral("确定取消%1中的全部 %2 项收藏吗？记录、分类和文件内容不会改变。").arg(module).arg(count),
                false)) {
            return;
        }
        _run_bulk_navigation_operation(module, VERB_CLEAR_FAVORITES, operation, key);
    });
}

// ----- running --------------------------------------------------------------------------------

void QimuWindow::_refresh_module_page_for_key(const QString& key) {
    if (key.startsWith(QStringLiteral("files:"))) {
        if (!file_library_page_) return;
        file_library_page_->refresh();
        // The count label belongs to the place on show, so it is rewritten only while a file
        // library place is current.
        if (current_nav.startsWith(QStringLiteral("files:")) && collection_count) {
            collection_count->setText(QStringLiteral("%1 项").arg(_file_library_listed_count({}, {})));
        }
    } else if (key.startsWith(QStringLiteral("boards:"))) {
        _refresh_board_catalog();
    } else if (key.startsWith(QStringLiteral("workflow:"))) {
        if (workflow_center_page_) _show_workflow_section(key);
    } else {
        // Keys without one of the three module prefixes belong to the asset library.
        refresh_library({});
    }
}

void QimuWindow::_run_bulk_navigation_operation(const QString& module, const QString& verb,
                                                const BulkOperation& operation, const QString& key) {
    _guarded(QStringLiteral("run_bulk_navigation_operation"), [&] {
        // Permission is checked again because the confirmation dialogs ran after the menu was
        // built and access may have changed meanwhile.
        if (!_ensure_writable(_write_scope_for_navigation_key(key))) return;
        int changed = 0;
        try {
            changed = operation();
        } catch (const std::exception& failure) {
            // After a failure the method returns before anything is reloaded, so neither the tree
            // nor the page is refreshed.
            logger().exception(LogLevel::Error, QStringLiteral("%1 failed for %2").arg(verb, module), failure);
            _show_command_box(QMessageBox::Critical, QStringLiteral("%1失败").arg(verb), error_text(failure));
            return;
        }
        // Rebuilds the rows with fresh counts. It has to come before the lookup by key, as a row
        // found earlier could be deleted by the rebuild.
        _populate_navigation();
        // Making the row current navigates to it when it was not the current place.
        _select_navigation_item(_find_navigation_item(key));
        // The row may already have been the place on show, which selecting it does not reload:
        // the module's page is read again from its store so no item stays behind as a ghost.
        _refresh_module_page_for_key(key);
        // The two-string arg fills %1 and %2 at once and leaves %3 for the number: 素材库恢复全部完成，共处理 5
        // 项.
        _show_status(QStringLiteral("%1%2完成，共处理 %3 项").arg(module, verb).arg(changed), BULK_RESULT_STATUS_MS);
    });
}

}  // namespace qimu
