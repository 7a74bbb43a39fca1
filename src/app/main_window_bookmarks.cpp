/*
 * Carries out what the user asks of the sidebar's bookmark rows, from the menu entry or drop
 * through to the redrawn tree. A command typically checks _ensure_writable, reads the group or
 * bookmark from the store, asks the user, and passes the store call as a closure to
 * _bookmark_change. A false result ends the command before _populate_navigation, so a refused
 * change leaves the tree alone. Rows are remembered by id or key rather than by pointer, because
 * the rebuild replaces the tree items. The two move commands and the group move finish in
 * _select_reordered_bookmark_item, which needs the rebuilt rows.
 */
#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTreeWidgetItem>
#include <QUrl>

#include "app/main_window.h"
#include "app/website_bookmark_dialog.h"
#include "library/website_bookmarks.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logging.h"
#include "library/theme.h"
#include "platform/shell_linux.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

// The website bookmarks of the sidebar: the menu on their rows, the add and edit dialog, group
// changes and reordering. Every change goes through the bookmark store, which either saves it or
// leaves its content exactly as before; the tree is rebuilt only after a change that was saved.

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.main_window")); }

QString error_text(const std::exception& failure) { return error_message(failure); }

// Falls back when the value is no object, when the key is missing, and when the entry is not a
// JSON boolean: a stored 1 or "true" yields the fallback, not true.
bool json_flag(const Json& object, const char* key, bool fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A group whose "bookmarks" entry is missing or is not an array counts as empty, so
// _delete_bookmark_group asks its plain yes/no question for it instead of asking for a
// destination.
int bookmark_count(const Json& group) {
    const auto marks = group.find("bookmarks");
    return marks != group.end() && marks->is_array() ? static_cast<int>(marks->size()) : 0;
}

// Place of the group among all groups, -1 when absent.
int group_place(const Json& groups, const QString& group_id) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (json_string(groups[i], "id") == group_id) return static_cast<int>(i);
    }
    return -1;
}

// Menu text shows "&" as a mnemonic marker unless it is doubled.
QString menu_text(const QString& text) {
    // Works on a copy, as replace changes the string in place. A group named "A&B" becomes "A&&B",
    // which the menu draws as "A&B"; unescaped, the "&" would vanish and B would become the
    // mnemonic.
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

// ----- hooks ------------------------------------------------------------------------------------

int QimuWindow::_exec_bookmark_dialog(WebsiteBookmarkDialog& dialog) { return dialog.exec(); }

// The input dialog hands back the chosen text, so it is looked up in items to get the position
// that callers use as an index into their own parallel list. Cancelling gives nullopt. The false
// argument makes the list non-editable, so the user can only pick.
std::optional<int> QimuWindow::_ask_command_item(const QString& title, const QString& label, const QStringList& items,
                                                 int current) {
    bool ok = false;
    const QString chosen = QInputDialog::getItem(this, title, label, items, current, false, &ok);
    if (!ok) return std::nullopt;
    const int index = static_cast<int>(items.indexOf(chosen));
    if (index < 0) return std::nullopt;
    return index;
}

// There are two ways to report failure: a false return, which _open_bookmark_item turns into a
// warning box, and the callback, which puts a message in the status bar for 8 seconds.
bool QimuWindow::_open_external_url(const QString& url) {
    return platform::open_url(url, this, [this] { _external_url_failed(); });
}

void QimuWindow::_external_url_failed() { _show_status(QStringLiteral("默认浏览器未能打开该网址。"), 8000); }

// Turns an exception from the store into a log entry, a warning box under the given title and a
// false return. Callers must test the result and skip the tree rebuild and any success message
// when it is false.
bool QimuWindow::_bookmark_change(const QString& title, const std::function<void()>& change) {
    try {
        change();
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Warning, QStringLiteral("Bookmark change refused: %1").arg(title), failure);
        _show_command_box(QMessageBox::Warning, title, error_text(failure));
        return false;
    }
    return true;
}

// ----- context menu -----------------------------------------------------------------------------

QMenu* QimuWindow::_build_bookmark_context_menu(QTreeWidgetItem* item) {
    // Gives nullptr for a missing row, a missing store and rows that are not part of the
    // bookmarks. Otherwise the caller owns the returned menu and must delete it, as
    // _show_bookmark_context_menu does through its unique_ptr.
    if (!item || !website_bookmarks_) return nullptr;
    const QString kind = item->data(0, NAV_KIND_ROLE).toString();
    if (kind != nav_kind::BOOKMARK_ROOT && kind != nav_kind::BOOKMARK_GROUP && kind != nav_kind::BOOKMARK) {
        return nullptr;
    }
    // In read-only mode the entries that change something stay in the menu but are disabled;
    // opening, copying the address and folding remain available.
    const bool changes = !read_only;
    auto menu = std::make_unique<QMenu>(this);
    auto add = [this](QMenu* to, const QString& text, bool enabled, std::function<void()> action) {
        QAction* entry = to->addAction(text, this, std::move(action));
        entry->setEnabled(enabled);
        return entry;
    };

    if (kind == nav_kind::BOOKMARK) {
        // The id and address are copied out of the row now and captured by value. The actions must
        // not capture item, since a rebuild of the tree would leave them with a dangling pointer.
        const QString id = item->data(0, BOOKMARK_ID_ROLE).toString();
        const QString url = item->data(0, BOOKMARK_URL_ROLE).toString();
        // The row is looked up when the action runs. If the bookmark has no row any more, value()
        // gives a null pointer and nothing happens.
        add(menu.get(), QStringLiteral("打开"), true, [this, id] {
            if (QTreeWidgetItem* row = _bookmark_items.value(id)) _open_bookmark_item(row);
        });
        add(menu.get(), QStringLiteral("编辑"), changes, [this, id] { _edit_bookmark(id); });
        add(menu.get(), QStringLiteral("复制网址"), true, [url] { QGuiApplication::clipboard()->setText(url); });
        QMenu* move_menu = menu->addMenu(QStringLiteral("移动到分组"));
        move_menu->menuAction()->setEnabled(changes);
        for (const Json& group : website_bookmarks_->groups()) {
            const QString group_id = json_string(group, "id");
            // Takes the same route as a drop on a group, with BOOKMARK_APPEND_INDEX in place of a
            // drop position. The group name is escaped for display only; the move itself uses the
            // id.
            add(move_menu, menu_text(json_string(group, "name")), changes,
                [this, id, group_id] { _move_bookmark_from_drop(id, group_id, BOOKMARK_APPEND_INDEX); });
        }
        menu->addSeparator();
        // Both entries stay enabled on the first and last bookmark too; _move_bookmark_relative
        // clamps the target and does nothing at the ends.
        add(menu.get(), QStringLiteral("网址上移"), changes, [this, id] { _move_bookmark_relative(id, -1); });
        add(menu.get(), QStringLiteral("网址下移"), changes, [this, id] { _move_bookmark_relative(id, 1); });
        add(menu.get(), QStringLiteral("删除"), changes, [this, id] { _delete_bookmark(id); });
        return menu.release();
    }

    const bool is_group = kind == nav_kind::BOOKMARK_GROUP;
    // The root row belongs to no group and passes an empty id, which _add_bookmark reads as a
    // request to pick the preselected group itself.
    const QString group_id = is_group ? item->data(0, BOOKMARK_GROUP_ROLE).toString() : QString();
    add(menu.get(), QStringLiteral("添加网址"), changes, [this, group_id] { _add_bookmark(group_id); });
    add(menu.get(), QStringLiteral("新建网址分类"), changes, [this] { _create_bookmark_group(); });
    if (is_group) {
        const Json groups = website_bookmarks_->groups();
        // Place and last decide which moves are offered. With three groups last is 2: the group at
        // 0 can only go down, the one at 2 only up, and the one at 1 both ways.
        const int place = group_place(groups, group_id);
        const int last = static_cast<int>(groups.size()) - 1;
        const bool known = place >= 0;
        // The test of known must come first: a place of -1 cast to size_t would become a huge
        // index into the array.
        const bool fallback = known && json_flag(groups[static_cast<std::size_t>(place)], "is_fallback", false);
        // The fallback group can be neither renamed nor deleted, yet the two move entries around
        // this one do not test for it, so it can still change its place in the order.
        add(menu.get(), QStringLiteral("重命名分类"), changes && known && !fallback,
            [this, group_id] { _rename_bookmark_group(group_id); });
        add(menu.get(), QStringLiteral("分类上移"), changes && known && place > 0,
            [this, group_id, place] { _move_bookmark_group(group_id, place - 1); });
        add(menu.get(), QStringLiteral("分类下移"), changes && known && place < last,
            [this, group_id, place] { _move_bookmark_group(group_id, place + 1); });
        add(menu.get(), QStringLiteral("删除分类"), changes && known && !fallback,
            [this, group_id] { _delete_bookmark_group(group_id); });
    }
    menu->addSeparator();
    // The row is found again by key: the menu's own actions may have rebuilt the tree.
    const QString key = item->data(0, NAV_KEY_ROLE).toString();
    // The label shows the state at the time the menu is built, while the action toggles whatever
    // state the row has when it runs.
    add(menu.get(), item->isExpanded() ? QStringLiteral("收起") : QStringLiteral("展开"), true, [this, key] {
        if (QTreeWidgetItem* row = _find_navigation_item(key)) row->setExpanded(!row->isExpanded());
    });
    return menu.release();
}

void QimuWindow::_show_bookmark_context_menu(QTreeWidgetItem* item, const QPoint& position) {
    _guarded(QStringLiteral("show_bookmark_context_menu"), [&] {
        std::unique_ptr<QMenu> menu(_build_bookmark_context_menu(item));
        if (!menu) return;
        apply_menu_theme(menu.get(), LIGHT_COLORS);
        // The position is relative to the tree's viewport and has to be mapped to the screen for
        // the menu; without a tree it is used as it comes.
        _exec_command_menu(*menu, nav_tree ? nav_tree->viewport()->mapToGlobal(position) : position);
    });
}

// ----- groups -----------------------------------------------------------------------------------

void QimuWindow::_create_bookmark_group() {
    _guarded(QStringLiteral("create_bookmark_group"), [this] {
        if (!_ensure_writable()) return;
        // A cancelled prompt gives nullopt and ends the command. The name is not checked here: if
        // create_group throws over it, _bookmark_change shows the reason.
        const auto name = _ask_command_text(QStringLiteral("新建网址分类"), QStringLiteral("分类名称"));
        if (!name) return;
        if (!_bookmark_change(QStringLiteral("无法新建网址分类"), [&] { website_bookmarks_->create_group(*name); })) {
            return;
        }
        _populate_navigation();
    });
}

void QimuWindow::_rename_bookmark_group(const QString& group_id) {
    _guarded(QStringLiteral("rename_bookmark_group"), [&] {
        if (!_ensure_writable()) return;
        // The group is read afresh to prefill the prompt with its current name. An id that is no
        // longer in the store ends the command silently.
        const Json groups = website_bookmarks_->groups();
        const int place = group_place(groups, group_id);
        if (place < 0) return;
        const auto name = _ask_command_text(QStringLiteral("重命名网址分类"), QStringLiteral("分类名称"),
                                            json_string(groups[static_cast<std::size_t>(place)], "name"));
        if (!name) return;
        if (!_bookmark_change(QStringLiteral("无法重命名网址分类"),
                              [&] { website_bookmarks_->rename_group(group_id, *name); })) {
            return;
        }
        _populate_navigation();
    });
}

void QimuWindow::_move_bookmark_group(const QString& group_id, int index) {
    _guarded(QStringLiteral("move_bookmark_group"), [&] {
        if (!_ensure_writable()) return;
        if (!_bookmark_change(QStringLiteral("无法调整网址分类顺序"),
                              [&] { website_bookmarks_->move_group(group_id, index); })) {
            return;
        }
        _populate_navigation();
        // The row is looked up only after the rebuild, because the map's earlier items belonged to
        // the old tree.
        _select_reordered_bookmark_item(_bookmark_group_items.value(group_id));
    });
}

void QimuWindow::_reorder_bookmark_group_from_drop(const QString& group_id, int index) {
    _move_bookmark_group(group_id, index);
}

void QimuWindow::_delete_bookmark_group(const QString& group_id) {
    _guarded(QStringLiteral("delete_bookmark_group"), [&] {
        if (!_ensure_writable()) return;
        // This is a local copy, so the reference group taken from it below stays valid while the
        // dialogs run and the store changes.
        const Json groups = website_bookmarks_->groups();
        const int place = group_place(groups, group_id);
        if (place < 0) return;
        const Json& group = groups[static_cast<std::size_t>(place)];
        const QString name = json_string(group, "name");
        const QString title = QStringLiteral("无法删除网址分类");
        // The fallback group is never deleted: say so before asking where its bookmarks should go.
        if (json_flag(group, "is_fallback", false)) {
            // The call is made for the refusal message that _bookmark_change shows, so its result
            // is ignored and no rebuild follows.
            _bookmark_change(title, [&] { website_bookmarks_->delete_group(group_id); });
            return;
        }
        // Stays empty for a group without bookmarks; delete_group gets a destination only when
        // there is something to move.
        std::optional<QString> destination;
        const int count = bookmark_count(group);
        if (count > 0) {
            QStringList ids, names;
            for (const Json& other : groups) {
                const QString other_id = json_string(other, "id");
                if (other_id == group_id) continue;
                const bool fallback = json_flag(other, "is_fallback", false);
                // Puts the fallback group first, so that it is the preselected choice, and keeps
                // the rest in stored order. Deleting A from A, B and fallback F first gives [B],
                // then [F, B]. Both lists need the same insert position, because the chosen index
                // into names is used on ids.
                ids.insert(fallback ? 0 : ids.size(), other_id);
                names.insert(fallback ? 0 : names.size(), json_string(other, "name"));
            }
            // With no other group there is nowhere to move the bookmarks, so the group stays as it
            // is.
            if (ids.isEmpty()) return;
            const auto chosen = _ask_command_item(
                QStringLiteral("安全删除网址分类"),
                QStringLiteral("“%1”包含 %2 个网址。请选择迁移目标；取消将保留原分类。").arg(name).arg(count), names,
                0);
            if (!chosen || *chosen < 0 || *chosen >= ids.size()) return;
            destination = ids[*chosen];
        } else if (_ask_command_question(QStringLiteral("删除空网址分类"),
                                         QStringLiteral("确定删除空分类“%1”吗？").arg(name),
                                         QMessageBox::No) != QMessageBox::Yes) {
            return;
        }
        if (!_bookmark_change(title, [&] { website_bookmarks_->delete_group(group_id, destination); })) return;
        _populate_navigation();
    });
}

// ----- bookmarks --------------------------------------------------------------------------------

void QimuWindow::_add_bookmark(const QString& group_id) {
    _guarded(QStringLiteral("add_bookmark"), [&] {
        if (!_ensure_writable()) return;
        const Json groups = website_bookmarks_->groups();
        QString preselected = group_id;
        // The loop has no break, so the last group that is not the fallback wins: for A, fallback
        // F, B the preselection ends on B.
        if (preselected.isEmpty()) {
            for (const Json& group : groups) {
                if (!json_flag(group, "is_fallback", false)) preselected = json_string(group, "id");
            }
        }
        // Reached with an empty id when only fallback groups exist; the first group is then
        // preselected. With no groups at all the id stays empty.
        if (preselected.isEmpty() && !groups.empty()) preselected = json_string(groups[0], "id");
        WebsiteBookmarkDialog dialog(groups, std::nullopt, preselected, this);
        dialog.setStyleSheet(_stylesheet());
        apply_combo_popup_theme(dialog.group_combo, LIGHT_COLORS);
        if (_exec_bookmark_dialog(dialog) != QDialog::Accepted) return;
        const QVariantMap values = dialog.values();
        // Declared outside the closure, which fills it by reference, so the new row can be found
        // and scrolled to after the rebuild.
        QString bookmark_id;
        if (!_bookmark_change(QStringLiteral("无法保存网址"), [&] {
                bookmark_id = website_bookmarks_->add(values.value(QStringLiteral("name")).toString(),
                                                      values.value(QStringLiteral("url")).toString(),
                                                      values.value(QStringLiteral("group_id")).toString(),
                                                      values.value(QStringLiteral("note")).toString());
            })) {
            return;
        }
        _populate_navigation();
        if (QTreeWidgetItem* row = _bookmark_items.value(bookmark_id); row && nav_tree) nav_tree->scrollToItem(row);
        _show_status(QStringLiteral("网址已添加。"), 5000);
    });
}

void QimuWindow::_edit_bookmark(const QString& bookmark_id) {
    _guarded(QStringLiteral("edit_bookmark"), [&] {
        if (!_ensure_writable()) return;
        const auto found = website_bookmarks_->bookmark(bookmark_id);
        if (!found) return;
        // The names bind to the pair inside found, which outlives the dialog, so they do not
        // depend on the store's own data staying put.
        const auto& [group, mark] = *found;
        const QString group_id = json_string(group, "id");
        const QVariantMap current = {
            {QStringLiteral("name"), json_string(mark, "name")},
            {QStringLiteral("url"), json_string(mark, "url")},
            {QStringLiteral("note"), json_string(mark, "note")},
            {QStringLiteral("group_id"), group_id},
        };
        WebsiteBookmarkDialog dialog(website_bookmarks_->groups(), current, group_id, this);
        dialog.setStyleSheet(_stylesheet());
        apply_combo_popup_theme(dialog.group_combo, LIGHT_COLORS);
        if (_exec_bookmark_dialog(dialog) != QDialog::Accepted) return;
        const QVariantMap values = dialog.values();
        // The group travels in the same update call as the name, address and note, so changing it
        // in the dialog is saved or refused together with the other fields.
        if (!_bookmark_change(QStringLiteral("无法保存网址"), [&] {
                website_bookmarks_->update(bookmark_id, values.value(QStringLiteral("name")).toString(),
                                           values.value(QStringLiteral("url")).toString(),
                                           values.value(QStringLiteral("group_id")).toString(),
                                           values.value(QStringLiteral("note")).toString());
            })) {
            return;
        }
        _populate_navigation();
        _show_status(QStringLiteral("网址已更新。"), 5000);
    });
}

void QimuWindow::_delete_bookmark(const QString& bookmark_id) {
    _guarded(QStringLiteral("delete_bookmark"), [&] {
        if (!_ensure_writable()) return;
        const auto found = website_bookmarks_->bookmark(bookmark_id);
        if (!found) return;
        const QString name = json_string(found->second, "name");
        if (_ask_command_question(QStringLiteral("删除网址"), QStringLiteral("确定删除“%1”吗？").arg(name),
                                  QMessageBox::No) != QMessageBox::Yes) {
            return;
        }
        if (!_bookmark_change(QStringLiteral("无法删除网址"), [&] { website_bookmarks_->remove(bookmark_id); })) {
            return;
        }
        _populate_navigation();
    });
}

void QimuWindow::_move_bookmark_relative(const QString& bookmark_id, int delta) {
    _guarded(QStringLiteral("move_bookmark_relative"), [&] {
        if (!_ensure_writable()) return;
        const auto found = website_bookmarks_->bookmark(bookmark_id);
        if (!found) return;
        // This is the bookmark's own group, so the place is counted among its siblings only and an
        // up or down step never leaves the group.
        const Json& marks = found->first["bookmarks"];
        int place = -1;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            if (json_string(marks[i], "id") == bookmark_id) {
                place = static_cast<int>(i);
                break;
            }
        }
        if (place < 0) return;
        // With three bookmarks, moving the last one down gives 2 + 1 = 3, clamped to 2; that
        // equals its place, and the next line returns without touching the store. Moving the first
        // one down gives target 1.
        const int target = std::clamp(place + delta, 0, static_cast<int>(marks.size()) - 1);
        if (target == place) return;
        _move_bookmark_from_drop(bookmark_id, json_string(found->first, "id"), target);
    });
}

// Besides drops, this serves the menu's move to a group and its up and down steps. It calls the
// store's move, whereas _reorder_bookmark_from_drop calls reorder_bookmark and reports failure
// under another title.
void QimuWindow::_move_bookmark_from_drop(const QString& bookmark_id, const QString& group_id, int new_index) {
    _guarded(QStringLiteral("move_bookmark"), [&] {
        if (!_ensure_writable()) return;
        if (!_bookmark_change(QStringLiteral("无法移动网址"),
                              [&] { website_bookmarks_->move(bookmark_id, group_id, new_index); })) {
            return;
        }
        _populate_navigation();
        _select_reordered_bookmark_item(_bookmark_items.value(bookmark_id));
    });
}

void QimuWindow::_reorder_bookmark_from_drop(const QString& bookmark_id, const QString& group_id, int new_index) {
    _guarded(QStringLiteral("reorder_bookmark"), [&] {
        if (!_ensure_writable()) return;
        if (!_bookmark_change(QStringLiteral("无法调整网址顺序"),
                              [&] { website_bookmarks_->reorder_bookmark(bookmark_id, group_id, new_index); })) {
            return;
        }
        _populate_navigation();
        _select_reordered_bookmark_item(_bookmark_items.value(bookmark_id));
    });
}

// Selects and shows the moved row, then puts back the folding saved in the store. Scrolling to an
// item makes Qt expand its collapsed parents, so the saved states have to be applied after it.
void QimuWindow::_select_reordered_bookmark_item(QTreeWidgetItem* item) {
    if (!nav_tree || !item || !website_bookmarks_) return;
    const Json& data = website_bookmarks_->data();
    QHash<QString, bool> open;
    if (const auto groups = data.find("groups"); groups != data.end() && groups->is_array()) {
        // A group without a saved state counts as expanded, both here and in the lookup below.
        for (const Json& group : *groups) open.insert(json_string(group, "id"), json_flag(group, "expanded", true));
    }
    const bool root_open = json_flag(data, "expanded", true);
    // Keeps the tree from signalling the selection and folding changes, which are the program's
    // and not the user's.
    const QSignalBlocker blocker(nav_tree);
    nav_tree->setCurrentItem(item);
    nav_tree->scrollToItem(item);
    for (auto it = _bookmark_group_items.cbegin(); it != _bookmark_group_items.cend(); ++it) {
        it.value()->setExpanded(open.value(it.key(), true));
    }
    if (QTreeWidgetItem* root = _find_navigation_item(nav_key::BOOKMARKS)) root->setExpanded(root_open);
}

// ----- opening ----------------------------------------------------------------------------------

void QimuWindow::_open_bookmark_item(QTreeWidgetItem* item) {
    _guarded(QStringLiteral("open_bookmark_item"), [&] {
        if (!item || item->data(0, NAV_KIND_ROLE).toString() != nav_kind::BOOKMARK) return;
        QString url;
        try {
            // The stored address is normalised at each opening; one that normalize_website_url
            // rejects with an Error is reported and never reaches the browser.
            url = normalize_website_url(item->data(0, BOOKMARK_URL_ROLE).toString());
        } catch (const Error& failure) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("网址无效"), failure.message());
            return;
        }
        if (!_open_external_url(url)) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("无法打开网址"),
                              QStringLiteral("默认浏览器未能打开该网址。"));
        }
    });
}

}  // namespace qimu
