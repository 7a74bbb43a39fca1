// Quick search (Ctrl+K): one list of everything the window knows by name, and carrying out the
// user's choice.

#include "app/main_window.h"
#include "library/resource_links.h"
#include "views/navigation_ui.h"

namespace qimu {

namespace {

// An entry that stands for a command of the window, not for a stored resource, so it has no id.
// The action is what _activate_global_search_result branches on.
QVariantMap fixed_entry(const QString& title, const QString& type_label, const QString& module, const QString& action,
                        const QString& target = {}) {
    QVariantMap entry{{QStringLiteral("title"), title},
                      {QStringLiteral("type_label"), type_label},
                      {QStringLiteral("module"), module},
                      {QStringLiteral("action"), action}};
    // Only the "navigate" action reads a target, so entries without one leave the key out.
    if (!target.isEmpty()) entry.insert(QStringLiteral("target"), target);
    return entry;
}

// The flag is judged by its text: empty, blank, "0" and " 0 " mean not deleted, and anything else,
// such as "1", means deleted.
bool trashed(const AssetRecord& record) {
    const QString deleted = record.text(QStringLiteral("deleted")).trimmed();
    return !deleted.isEmpty() && deleted != QLatin1String("0");
}

}  // namespace

QList<QVariantMap> QimuWindow::_global_search_candidates() const {
    // Must come before records is read, so that the search covers the whole library and not just
    // the part loaded so far.
    _need_whole_library();
    const QString resource = QStringLiteral("resource");
    QList<QVariantMap> candidates{
        fixed_entry(QStringLiteral("以图搜图"), QStringLiteral("系统工具"), QStringLiteral("资料库"),
                    QStringLiteral("visual_search")),
        fixed_entry(QStringLiteral("备份与恢复"), QStringLiteral("系统工具"), QStringLiteral("设置"),
                    QStringLiteral("backup_restore")),
        fixed_entry(QStringLiteral("最近使用的素材"), QStringLiteral("快捷入口"), QStringLiteral("资料库"),
                    QStringLiteral("navigate"), QStringLiteral("recent")),
    };
    // The assets are made here once, from the loaded records; the link candidates of the other
    // modules follow without the picker's asset entries.
    const QList<QVariantMap> others = _module_resource_candidates();
    // An upper bound, since deleted assets are skipped below; the list then grows without being
    // moved again.
    candidates.reserve(candidates.size() + records.size() + others.size());
    const QString asset_label = QStringLiteral("素材");
    const QString library_module = QStringLiteral("资料库");
    const QString asset_type = QStringLiteral("asset");
    for (const AssetRecord& record : std::as_const(records)) {
        // Deleted assets are left out of the search altogether, while the link picker keeps them
        // and marks them as trashed.
        if (trashed(record)) continue;
        const QString id = record.text(QStringLiteral("id"));
        const QString model_no = record.text(QStringLiteral("model_no"));
        // The title falls back from the name to the model number and then to the id, so an asset
        // with id 42 and neither of the two is listed as "素材 42" and not as a blank row.
        QString title = record.text(QStringLiteral("name"));
        if (title.isEmpty()) title = model_no;
        if (title.isEmpty()) title = QStringLiteral("素材 ") + id;
        candidates.append(
            QVariantMap{{QStringLiteral("title"), title},
                        {QStringLiteral("subtitle"), model_no + QLatin1Char(' ') + record.text(QStringLiteral("tags"))},
                        {QStringLiteral("type_label"), asset_label},
                        {QStringLiteral("module"), library_module},
                        {QStringLiteral("action"), resource},
                        {QStringLiteral("resource_type"), asset_type},
                        {QStringLiteral("id"), id}});
    }
    for (const QVariantMap& other : others) {
        const QString type = other.value(QStringLiteral("type")).toString();
        // A type without a label of its own is shown by its raw type name. The type itself goes
        // along unchanged as resource_type, because opening the result depends on it.
        const QString label = resource_type_label(type);
        candidates.append(QVariantMap{{QStringLiteral("title"), other.value(QStringLiteral("title"))},
                                      {QStringLiteral("type_label"), label.isEmpty() ? type : label},
                                      {QStringLiteral("module"), other.value(QStringLiteral("module"))},
                                      {QStringLiteral("action"), resource},
                                      {QStringLiteral("resource_type"), type},
                                      {QStringLiteral("id"), other.value(QStringLiteral("id"))}});
    }
    return candidates;
}

void QimuWindow::_show_global_quick_search() {
    _guarded(QStringLiteral("show_global_quick_search"), [this] {
        // The choice is carried out once the dialog is gone, so that what it opens (the viewer, a
        // board, another dialog) does not stack on top of it.
        std::optional<QVariantMap> chosen;
        // The callback just stores the choice. chosen is declared before the dialog, so the
        // reference held by the callback stays valid for as long as the dialog exists.
        GlobalQuickSearchDialog dialog(
            _global_search_candidates(), [&chosen](const QVariantMap& candidate) { chosen = candidate; }, this);
        dialog.setStyleSheet(_stylesheet(_effective_theme()));
        _exec_global_quick_search(dialog);
        // A dialog closed without a choice leaves chosen empty, and nothing is carried out.
        if (chosen) _activate_global_search_result(*chosen);
    });
}

void QimuWindow::_activate_global_search_result(const QVariantMap& candidate) {
    // Branches on the action that _global_search_candidates put into the entry. A new kind of
    // entry needs a branch here too, because an unknown action does nothing.
    _guarded(QStringLiteral("activate_global_search_result"), [&] {
        const QString action = candidate.value(QStringLiteral("action")).toString();
        if (action == QLatin1String("visual_search")) {
            _open_visual_search();
        } else if (action == QLatin1String("backup_restore")) {
            _show_backup_restore();
        } else if (action == QLatin1String("navigate")) {
            // The target is a navigation key, for example "recent" for the recently used assets.
            // If the tree has no such row, the choice has no effect.
            if (QTreeWidgetItem* row = _find_navigation_item(candidate.value(QStringLiteral("target")).toString())) {
                _select_navigation_item(row);
            }
        } else if (action == QLatin1String("resource")) {
            // Assets and the resources of the other modules take the same way as links opened from
            // the details panel.
            _open_linked_resource(candidate.value(QStringLiteral("resource_type")).toString(),
                                  candidate.value(QStringLiteral("id")).toString());
        }
    });
}

// Returns once the dialog has closed; _show_global_quick_search relies on that when it reads the
// choice right afterwards.
void QimuWindow::_exec_global_quick_search(GlobalQuickSearchDialog& dialog) { dialog.exec(); }

}  // namespace qimu
