// The sidebar tree of the window: built from the stores, its open branches remembered, its columns
// fitted to the sidebar.

#include <algorithm>
#include <functional>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>

#include "app/main_window.h"
#include "library/website_bookmarks.h"
#include "boards/inspiration_boards.h"
#include "core/json.h"
#include "core/logging.h"
#include "file_library/file_library.h"
#include "games/blocks_game_window.h"
#include "library/library_repository.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "views/navigation_tree.h"
#include "workflow/design_workflow.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.main_window")); }

// These three preferences are written as "True" or "False" by _save_tree_expansion and read back
// through preference_is_off with "1" as the default, so a section nobody has folded yet starts
// open. Renaming a key loses the state already stored under it.
const QString FILE_LIBRARY_SECTION_EXPANDED = QStringLiteral("file_library_section_expanded");
const QString BOARD_SECTION_EXPANDED = QStringLiteral("board_section_expanded");
const QString WORKFLOW_SECTION_EXPANDED = QStringLiteral("workflow_section_expanded");

// Shared by _section_open and _save_tree_expansion, so that reading and writing meet on one
// setting. A section key of "abc" becomes "section.abc.expanded".
QString section_setting_key(const QString& key) { return QStringLiteral("section.%1.expanded").arg(key); }

// Kinds that act as headings: muted, not selectable, and spanned over both columns.
// FILE_LIBRARY_ROOT is left out on purpose of the layout: that row shows a count in column 1,
// which a spanned first column would hide, and it can be selected.
bool is_section_like(const QString& kind) {
    return kind == nav_kind::SECTION || kind == nav_kind::BOOKMARK_ROOT || kind == nav_kind::BOARD_ROOT ||
           kind == nav_kind::WORKFLOW_ROOT;
}

QString kind_of(const QTreeWidgetItem* item) { return item->data(0, NAV_KIND_ROLE).toString(); }

// Visits a row before its children, in display order. The row is used again after visit returns,
// so a visitor may change it but must not delete it.
void for_each_item(QTreeWidgetItem* item, const std::function<void(QTreeWidgetItem*)>& visit) {
    visit(item);
    for (int i = 0; i < item->childCount(); ++i) for_each_item(item->child(i), visit);
}

void for_each_item(const QTreeWidget* tree, const std::function<void(QTreeWidgetItem*)>& visit) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) for_each_item(tree->topLevelItem(i), visit);
}

// The count column keeps its usual width, and widens when a count would not fit in it (a library
// of tens of thousands would otherwise show its count with the leading digits cut off).
int count_column_width(const QTreeWidget* tree) {
    // Starts from the usual width and grows to the widest count found, measured in the tree's
    // font, plus 4 pixels. A count 60 pixels wide asks for 64, which matters only when the usual
    // width is smaller.
    int width = NAVIGATION_COUNT_COLUMN_WIDTH;
    const QFontMetrics metrics(tree->font());
    for_each_item(tree, [&](QTreeWidgetItem* item) {
        const QString count = item->text(1);
        if (!count.isEmpty()) width = std::max(width, metrics.horizontalAdvance(count) + 4);
    });
    return width;
}

// Searches depth first and tests the row itself before its children. When a parent and its child
// carry the same key, as the file library root and its first view do, the parent is the one
// returned.
QTreeWidgetItem* find_in(QTreeWidgetItem* item, const QString& key) {
    if (item->data(0, NAV_KEY_ROLE).toString() == key) return item;
    for (int i = 0; i < item->childCount(); ++i) {
        if (QTreeWidgetItem* found = find_in(item->child(i), key)) return found;
    }
    return nullptr;
}

// Accepts a real JSON boolean and nothing else: a missing key, a number 1 or the text "true" all
// give the fallback, as does a value that is not an object.
bool json_flag(const Json& object, const char* key, bool fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A missing or null value gives the fallback, while a present one is read as a number: 0 is false
// and 1 is true. Text that is not a number converts to 0 and so counts as false.
bool truthy(const QVariant& value, bool fallback) {
    if (!value.isValid() || value.isNull()) return fallback;
    return value.toLongLong() != 0;
}

QString count_text(qint64 count) { return QString::number(count); }

// Runs a count query; a failing store shows zero rather than leaving the sidebar half built.
template <class Read, class Fallback>
auto read_counts(const QString& what, Read&& read, Fallback fallback) -> decltype(read()) {
    // The result type is that of read, so the fallback has to convert to it. Exceptions derived
    // from std::exception end here with a logged warning; anything else thrown passes on to the
    // caller.
    try {
        return read();
    } catch (const std::exception& e) {
        logger().exception(LogLevel::Warning, QStringLiteral("Navigation counts of %1 could not be read").arg(what), e);
        return fallback;
    }
}

}  // namespace

// Builds the tree once; a later call returns the existing tree and ignores its parent argument.
// The expand and collapse handlers are connected before the first fill, which is harmless to the
// stored states because _populate_navigation blocks the tree's signals while it opens branches.
NavigationTree* QimuWindow::_create_navigation_tree(QWidget* parent) {
    if (nav_tree) return nav_tree;
    nav_tree = new NavigationTree(parent);
    nav_tree->setObjectName(QStringLiteral("navigationTree"));
    nav_tree->setHeaderHidden(true);
    nav_tree->setIconSize(QSize(16, 16));
    nav_tree->setItemDelegateForColumn(1, new NavigationCountDelegate(nav_tree));
    nav_tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(nav_tree, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* item) { _save_tree_expansion(item, true); });
    connect(nav_tree, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem* item) { _save_tree_expansion(item, false); });
    connect(nav_tree, &NavigationTree::viewport_resized, this, &QimuWindow::_configure_navigation_columns);
    _populate_navigation();
    // Works on rows that already exist, so it has to follow the fill. It also passes the write
    // permissions to the tree itself, which _populate_navigation does not do.
    _refresh_navigation_write_flags();
    _configure_navigation_columns();
    // The sidebar has its final width only once the layout has run.
    QTimer::singleShot(0, this, [this] {
        // The timer fires from the event loop, after this method has returned, so the pointer is
        // tested again. With the window as its context, the call is dropped if the window is
        // destroyed first.
        if (nav_tree) _configure_navigation_columns();
    });
    return nav_tree;
}

// Open is the answer without a library, for a setting never stored, and when the read fails. A
// stored value other than "1" means closed, which matches the "1" and "0" that
// _save_tree_expansion writes.
bool QimuWindow::_section_open(const QString& key) const {
    if (!library_) return true;
    const QString value = read_counts(
        QStringLiteral("the section state"),
        [&] { return library_->setting(section_setting_key(key), QStringLiteral("1")); }, QStringLiteral("1"));
    return value == QStringLiteral("1");
}

bool QimuWindow::_library_tree_writable() const { return library_ && library_->writable(); }

// Being writable is not enough for the file library: a recorded startup error also turns off
// dragging, dropping and the saving of category states.
bool QimuWindow::_file_library_tree_writable() const {
    return file_library_ && file_library_->writable() && file_library_startup_error.isEmpty();
}

// Picks the icon by key first and by kind second. Folders, categories, bookmarks and bookmark
// groups have an id in their key, so they miss by_key and take the icon of their kind; a row found
// in neither table gets the plain file icon.
QIcon QimuWindow::_navigation_icon(const QString& key, const QString& kind) const {
    static const QHash<QString, QStyle::StandardPixmap> by_key = {
        {nav_key::LIBRARY, QStyle::SP_DriveHDIcon},
        {nav_key::ALL, QStyle::SP_FileDialogContentsView},
        {nav_key::UNCATEGORIZED, QStyle::SP_DirClosedIcon},
        {nav_key::UNTAGGED, QStyle::SP_FileDialogInfoView},
        {nav_key::RECENT, QStyle::SP_BrowserReload},
        {nav_key::RANDOM, QStyle::SP_CommandLink},
        {nav_key::TAGS, QStyle::SP_FileDialogDetailedView},
        {nav_key::FAVORITE, QStyle::SP_DialogYesButton},
        {nav_key::TRASH, QStyle::SP_TrashIcon},
        {nav_key::SMART, QStyle::SP_ComputerIcon},
        {nav_key::SMART_RATING, QStyle::SP_DialogApplyButton},
        {nav_key::SMART_INCOMPLETE, QStyle::SP_MessageBoxInformation},
        {nav_key::BOOKMARKS, QStyle::SP_DriveNetIcon},
        {nav_key::STORE_RADAR, QStyle::SP_BrowserReload},
        {nav_key::FILES_ALL, QStyle::SP_DriveHDIcon},
        {nav_key::FILES_UNCATEGORIZED, QStyle::SP_DirClosedIcon},
        {nav_key::FILES_RECENT, QStyle::SP_BrowserReload},
        {nav_key::FILES_FAVORITES, QStyle::SP_DialogYesButton},
        {nav_key::FILES_TRASH, QStyle::SP_TrashIcon},
        {nav_key::INSPIRATION_BOARDS, QStyle::SP_DirHomeIcon},
        {nav_key::AI_ANALYSIS, QStyle::SP_FileDialogDetailedView},
        {nav_key::AI_IMAGE, QStyle::SP_ComputerIcon},
        {AI_PPT_PAGE_KEY, QStyle::SP_FileDialogInfoView},
        {nav_key::BOARDS_ALL, QStyle::SP_FileDialogContentsView},
        {nav_key::BOARDS_TRASH, QStyle::SP_TrashIcon},
        {nav_key::DESIGN_WORKFLOW, QStyle::SP_FileDialogDetailedView},
        {PATTERN_SHEET_PAGE_KEY, QStyle::SP_FileDialogListView},
        {nav_key::WORKFLOW_PROJECTS, QStyle::SP_DesktopIcon},
        {nav_key::WORKFLOW_HOME, QStyle::SP_DirHomeIcon},
        {nav_key::WORKFLOW_TASKS, QStyle::SP_FileIcon},
        {nav_key::WORKFLOW_TODAY, QStyle::SP_DialogApplyButton},
        {nav_key::WORKFLOW_WEEK, QStyle::SP_FileDialogListView},
        {nav_key::WORKFLOW_OVERDUE, QStyle::SP_MessageBoxWarning},
        {nav_key::WORKFLOW_COMPLETED, QStyle::SP_DialogYesButton},
        {nav_key::WORKFLOW_TEMPLATES, QStyle::SP_FileLinkIcon},
        {nav_key::WORKFLOW_TRASH, QStyle::SP_TrashIcon},
        {nav_key::FOLDERS, QStyle::SP_DirIcon},
    };
    static const QHash<QString, QStyle::StandardPixmap> by_kind = {
        {nav_kind::BOOKMARK_GROUP, QStyle::SP_DirLinkIcon},
        {nav_kind::BOOKMARK, QStyle::SP_FileLinkIcon},
        {nav_kind::FILE_LIBRARY_CATEGORY, QStyle::SP_DirIcon},
        {nav_kind::FOLDER, QStyle::SP_DirIcon},
    };
    // This icon does not come from the style, so it bypasses the cache below. Its size of 16
    // matches the icon size set on the tree.
    if (key == nav_key::GAME_TETRIS) return blocks_game_navigation_icon(16);
    QStyle::StandardPixmap pixmap = QStyle::SP_FileIcon;
    // "全部文件" shares its key with the file library root but has its own icon.
    if (key == nav_key::FILES_ALL && kind == nav_kind::FILE_LIBRARY_VIEW) {
        pixmap = QStyle::SP_FileDialogContentsView;
    } else if (by_key.contains(key)) {
        pixmap = by_key.value(key);
    } else if (by_kind.contains(kind)) {
        pixmap = by_kind.value(kind);
    }
    // Asking the style for an icon loads and scales its pictures every time; the tree asks once
    // per row, on every rebuild, so each style's icons are kept. Never freed: icons must not
    // outlive the application object.
    static auto* icons = new QHash<std::pair<const QStyle*, int>, QIcon>;
    // The style is part of the key, so a different style object fills entries of its own. Rows
    // that map to the same standard pixmap, such as RECENT and STORE_RADAR, share one entry.
    const std::pair<const QStyle*, int> icon_key{style(), int(pixmap)};
    auto found = icons->constFind(icon_key);
    if (found == icons->constEnd()) found = icons->insert(icon_key, style()->standardIcon(pixmap));
    return found.value();
}

QTreeWidgetItem* QimuWindow::_add_navigation_item(QTreeWidgetItem* parent, const QString& label, const QString& key,
                                                  const QString& kind, const QString& count) {
    // Without a parent the row belongs to no tree yet, and the caller has to pass it on;
    // _apply_navigation_structure does so for the top-level rows. With a parent, the parent owns
    // the row.
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem();
    item->setText(0, label);
    item->setData(0, NAV_KEY_ROLE, key);
    item->setData(0, NAV_KIND_ROLE, kind);
    item->setIcon(0, _navigation_icon(key, kind));
    const QColor muted(COLORS.value(QStringLiteral("muted")));
    // Null and zero differ here: a null string leaves the count column blank, while count_text(0)
    // shows "0". Callers pass QString() when a row has no count to show or the count is not known
    // yet.
    if (!count.isNull()) {
        item->setText(1, count);
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setForeground(1, muted);
    }
    if (is_section_like(kind)) {
        // This replaces the default flags of a new item, which include dragging and dropping.
        // Builders add those back with flags() | ... for the rows that may be moved or dropped on.
        item->setFlags(Qt::ItemIsEnabled);
        item->setForeground(0, muted);
    } else {
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
    return item;
}

QTreeWidgetItem* QimuWindow::_add_nav_section(const QString& label, const QString& key,
                                              const QList<QPair<QString, QString>>& entries,
                                              const QMap<QString, qint64>& counts) {
    QTreeWidgetItem* section = _add_navigation_item(nullptr, label, key, nav_kind::SECTION);
    for (const auto& [entry_label, entry_key] : entries) {
        // A key missing from counts gives a row without a number, not a zero. With counts holding
        // just ALL = 12, that row shows 12 and its siblings stay blank; an empty map, as during
        // the first records, leaves the whole section without numbers.
        const QString count = counts.contains(entry_key) ? count_text(counts.value(entry_key)) : QString();
        _add_navigation_item(section, entry_label, entry_key, nav_kind::NAV, count);
    }
    section->setChildIndicatorPolicy(section->childCount() ? QTreeWidgetItem::ShowIndicator
                                                           : QTreeWidgetItem::DontShowIndicator);
    // The state is noted and not applied, because setExpanded has no effect on an item that is not
    // in a tree yet. _restore_navigation_expansion applies it once the roots have been added.
    navigation_open_states_[section] = _section_open(key);
    return section;
}

// Adds the bookmark root with its fixed radar row, then one row for each stored group and one for
// each bookmark in it. The id maps filled on the way have to be empty at the start, which
// _populate_navigation sees to.
QTreeWidgetItem* QimuWindow::_add_bookmark_section() {
    QTreeWidgetItem* root =
        _add_navigation_item(nullptr, QStringLiteral("网址收藏夹"), nav_key::BOOKMARKS, nav_kind::BOOKMARK_ROOT);
    _add_navigation_item(root, QStringLiteral("店铺上新雷达"), nav_key::STORE_RADAR, nav_kind::STORE_RADAR);
    // Without a bookmark store the section still appears with the radar row. No open state is
    // noted for it, so the restoring step leaves the root as the tree made it.
    if (!website_bookmarks_) return root;
    navigation_open_states_[root] = json_flag(website_bookmarks_->data(), "expanded", true);
    const Json groups = website_bookmarks_->groups();
    if (!groups.is_array()) return root;
    // The drag flag of bookmark rows is decided here alone: _refresh_navigation_write_flags passes
    // over these kinds, so a new value of read_only reaches them with the next rebuild.
    const Qt::ItemFlags drag = read_only ? Qt::ItemFlags() : Qt::ItemFlags(Qt::ItemIsDragEnabled);
    for (const Json& group : groups) {
        const QString group_id = json_string(group, "id");
        QTreeWidgetItem* group_item = _add_navigation_item(
            root, json_string(group, "name"), nav_key::BOOKMARK_GROUP_PREFIX + group_id, nav_kind::BOOKMARK_GROUP);
        group_item->setData(0, BOOKMARK_GROUP_ROLE, group_id);
        group_item->setFlags(group_item->flags() | drag);
        navigation_open_states_[group_item] = json_flag(group, "expanded", true);
        _bookmark_group_items.insert(group_id, group_item);
        const auto marks = group.find("bookmarks");
        // A group without a bookmark array keeps its row and its place; it just has no children.
        if (marks == group.end() || !marks->is_array()) continue;
        for (const Json& mark : *marks) {
            const QString id = json_string(mark, "id");
            QTreeWidgetItem* item = _add_navigation_item(group_item, json_string(mark, "name"),
                                                         nav_key::BOOKMARK_PREFIX + id, nav_kind::BOOKMARK);
            item->setData(0, BOOKMARK_ID_ROLE, id);
            item->setData(0, BOOKMARK_URL_ROLE, json_string(mark, "url"));
            // The bookmark carries the id of its group as well as its own, so the group can be
            // read from the row without going up to the parent.
            item->setData(0, BOOKMARK_GROUP_ROLE, group_id);
            item->setFlags(item->flags() | drag);
            _bookmark_items.insert(id, item);
        }
    }
    return root;
}

QTreeWidgetItem* QimuWindow::_add_file_library_section() {
    // A missing library and a failed read both lead to a default FileCounts, so the rows below are
    // built in the same way in either case.
    const FileCounts counts = file_library_ ? read_counts(
                                                  QStringLiteral("the file library"),
                                                  [this] { return file_library_->counts(); }, FileCounts{})
                                            : FileCounts{};
    const bool writable = _file_library_tree_writable();
    // The root has the same key as the first view below it. Code that looks rows up by key meets
    // the root first; _populate_navigation tells the two apart by their labels, and
    // _navigation_icon by their kinds.
    QTreeWidgetItem* root = _add_navigation_item(nullptr, QStringLiteral("文件库"), nav_key::FILES_ALL,
                                                 nav_kind::FILE_LIBRARY_ROOT, count_text(counts.all));
    if (writable) root->setFlags(root->flags() | Qt::ItemIsDropEnabled);
    navigation_open_states_[root] = !preference_is_off(ui_preferences_->get(FILE_LIBRARY_SECTION_EXPANDED, "1"));
    const QList<std::tuple<QString, QString, int>> views = {
        {QStringLiteral("全部文件"), nav_key::FILES_ALL, counts.all},
        {QStringLiteral("未分类"), nav_key::FILES_UNCATEGORIZED, counts.uncategorized},
        {QStringLiteral("最近使用"), nav_key::FILES_RECENT, counts.recent},
        {QStringLiteral("收藏"), nav_key::FILES_FAVORITES, counts.favorites},
        {QStringLiteral("回收站"), nav_key::FILES_TRASH, counts.trash},
    };
    for (const auto& [label, key, count] : views) {
        _add_navigation_item(root, label, key, nav_kind::FILE_LIBRARY_VIEW, count_text(count));
    }

    const QList<QVariantMap> categories =
        file_library_ ? read_counts(
                            QStringLiteral("file categories"), [this] { return file_library_->categories(); },
                            QList<QVariantMap>{})
                      : QList<QVariantMap>{};
    // Groups the flat list by parent id, so each level can be read with one lookup. A null
    // parent_id turns into an empty string, which is the key that add_children starts from for the
    // top level.
    QHash<QString, QList<QVariantMap>> by_parent;
    for (const QVariantMap& category : categories) {
        by_parent[category.value(QStringLiteral("parent_id")).toString()].append(category);
    }
    for (auto& siblings : by_parent) {
        // Siblings are ordered by sort_order, then by created_at compared as text, and remaining
        // ties keep the order of the store. Orders 2, 1, 1 put the two rows with 1 first, the one
        // with the smaller created_at leading. A missing sort_order reads as 0.
        std::stable_sort(siblings.begin(), siblings.end(), [](const QVariantMap& a, const QVariantMap& b) {
            const qint64 sa = a.value(QStringLiteral("sort_order")).toLongLong();
            const qint64 sb = b.value(QStringLiteral("sort_order")).toLongLong();
            if (sa != sb) return sa < sb;
            return a.value(QStringLiteral("created_at")).toString() < b.value(QStringLiteral("created_at")).toString();
        });
    }
    const Qt::ItemFlags write_flags =
        writable ? Qt::ItemFlags(Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled) : Qt::ItemFlags();
    // Adds the children of one parent and then calls itself for each of them. With A at the top
    // level and B under A, the empty id yields A and A's id yields B. A category is reached
    // through its parent, so one whose parent_id matches no listed category gets no row.
    std::function<void(QTreeWidgetItem*, const QString&)> add_children = [&](QTreeWidgetItem* parent,
                                                                             const QString& parent_id) {
        for (const QVariantMap& category : by_parent.value(parent_id)) {
            const QString id = category.value(QStringLiteral("id")).toString();
            // A parent link that loops back is never followed twice.
            if (id.isEmpty() || _file_category_items.contains(id)) continue;
            QTreeWidgetItem* item = _add_navigation_item(
                parent, category.value(QStringLiteral("name")).toString(), nav_key::FILE_CATEGORY_PREFIX + id,
                nav_kind::FILE_LIBRARY_CATEGORY, count_text(counts.categories.value(id, 0)));
            item->setData(0, FILE_CATEGORY_ID_ROLE, id);
            item->setFlags(item->flags() | write_flags);
            navigation_open_states_[item] = truthy(category.value(QStringLiteral("is_expanded")), true);
            // The id has to be recorded before the recursive call, since the check above relies on
            // this map to notice a category that has already been placed.
            _file_category_items.insert(id, item);
            add_children(item, id);
        }
    };
    add_children(root, QString());
    return root;
}

QTreeWidgetItem* QimuWindow::_add_inspiration_section() {
    QTreeWidgetItem* root =
        _add_navigation_item(nullptr, QStringLiteral("AI创作中心"), nav_key::INSPIRATION_BOARDS, nav_kind::BOARD_ROOT);
    navigation_open_states_[root] = !preference_is_off(ui_preferences_->get(BOARD_SECTION_EXPANDED, "1"));
    _add_navigation_item(root, QStringLiteral("AI分析"), nav_key::AI_ANALYSIS, nav_kind::AI_ANALYSIS);
    _add_navigation_item(root, QStringLiteral("AI生图"), nav_key::AI_IMAGE, nav_kind::AI_IMAGE);
    _add_navigation_item(root, QStringLiteral("AI PPT"), AI_PPT_PAGE_KEY, nav_kind::AI_PPT);
    // The count is the length of the board list of that view, so a rebuild asks the store for two
    // lists. Without a store, or when the read fails, the row shows 0.
    auto board_count = [this](const QString& view) -> qsizetype {
        if (!board_store_) return 0;
        return read_counts(
            QStringLiteral("boards"), [&] { return board_store_->boards(view).size(); }, qsizetype(0));
    };
    _add_navigation_item(root, QStringLiteral("灵感板"), nav_key::BOARDS_ALL, nav_kind::BOARD_VIEW,
                         count_text(board_count(QStringLiteral("all"))));
    _add_navigation_item(root, QStringLiteral("灵感板回收站"), nav_key::BOARDS_TRASH, nav_kind::BOARD_VIEW,
                         count_text(board_count(QStringLiteral("trash"))));
    // None of these rows has children, so the arrow is switched off for them explicitly.
    for (int i = 0; i < root->childCount(); ++i) {
        root->child(i)->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    }
    return root;
}

QTreeWidgetItem* QimuWindow::_add_workflow_section() {
    QTreeWidgetItem* root =
        _add_navigation_item(nullptr, QStringLiteral("设计工作流"), nav_key::DESIGN_WORKFLOW, nav_kind::WORKFLOW_ROOT);
    navigation_open_states_[root] = !preference_is_off(ui_preferences_->get(WORKFLOW_SECTION_EXPANDED, "1"));
    // Until the workflow center reports its counts (and always without a store) the counted rows
    // show zero and the trash stays empty.
    const QVariantMap counts = workflow_store_ ? workflow_navigation_counts : QVariantMap();
    // A key absent from the map converts to 0. With only "tasks" = 5 reported, the tasks row shows
    // 5 and the projects and overdue rows show 0.
    auto count = [&](const char* key) { return count_text(counts.value(QString::fromLatin1(key)).toLongLong()); };
    const qint64 trash = counts.value(QStringLiteral("trash")).toLongLong();
    // The trash differs from the other counted rows: zero becomes a null string, which leaves its
    // count column blank.
    const QString trash_text = trash ? count_text(trash) : QString();
    const QList<std::tuple<QString, QString, QString, QString>> rows = {
        {QStringLiteral("版单制作表"), PATTERN_SHEET_PAGE_KEY, nav_kind::PATTERN_SHEET, QString()},
        {QStringLiteral("打板进度"), nav_key::WORKFLOW_PROJECTS, nav_kind::WORKFLOW, count("projects")},
        {QStringLiteral("工作流首页"), nav_key::WORKFLOW_HOME, nav_kind::WORKFLOW, QString()},
        {QStringLiteral("我的待办"), nav_key::WORKFLOW_TASKS, nav_kind::WORKFLOW, count("tasks")},
        {QStringLiteral("今日任务"), nav_key::WORKFLOW_TODAY, nav_kind::WORKFLOW, QString()},
        {QStringLiteral("本周任务"), nav_key::WORKFLOW_WEEK, nav_kind::WORKFLOW, QString()},
        {QStringLiteral("已逾期"), nav_key::WORKFLOW_OVERDUE, nav_kind::WORKFLOW, count("overdue")},
        {QStringLiteral("已完成项目"), nav_key::WORKFLOW_COMPLETED, nav_kind::WORKFLOW, QString()},
        {QStringLiteral("工作流模板"), nav_key::WORKFLOW_TEMPLATES, nav_kind::WORKFLOW, QString()},
        {QStringLiteral("工作流回收站"), nav_key::WORKFLOW_TRASH, nav_kind::WORKFLOW, trash_text},
    };
    for (const auto& [label, key, kind, text] : rows) _add_navigation_item(root, label, key, kind, text);
    return root;
}

// Builds the folder branch the way the category branch is built, but with numeric ids and without
// sorting, so siblings appear in the order in which the library returns them.
QTreeWidgetItem* QimuWindow::_add_folder_section() {
    QTreeWidgetItem* section =
        _add_navigation_item(nullptr, QStringLiteral("文件夹分类"), nav_key::FOLDERS, nav_kind::SECTION);
    navigation_open_states_[section] = _section_open(nav_key::FOLDERS);
    if (!library_) return section;
    const bool writable = _library_tree_writable();
    if (writable) section->setFlags(section->flags() | Qt::ItemIsDropEnabled);
    const QList<QVariantMap> folders = read_counts(
        QStringLiteral("folders"), [this] { return library_->folders(); }, QList<QVariantMap>{});
    // While just the first records are shown, folder_counts is not asked and the rows get a null
    // text, hence no number. Once counted, a folder missing from the map shows 0.
    const bool counted = !_first_records_shown;
    const QMap<qint64, int> counts =
        counted ? read_counts(
                      QStringLiteral("folders"), [this] { return library_->folder_counts(); }, QMap<qint64, int>{})
                : QMap<qint64, int>{};
    QHash<qint64, QList<QVariantMap>> by_parent;  // 0: the top level
    for (const QVariantMap& folder : folders) {
        const QVariant parent = folder.value(QStringLiteral("parent_id"));
        by_parent[parent.isNull() ? 0 : parent.toLongLong()].append(folder);
    }
    const Qt::ItemFlags write_flags =
        writable ? Qt::ItemFlags(Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled) : Qt::ItemFlags();
    std::function<void(QTreeWidgetItem*, qint64)> add_children = [&](QTreeWidgetItem* parent, qint64 parent_id) {
        for (const QVariantMap& folder : by_parent.value(parent_id)) {
            const qint64 id = folder.value(QStringLiteral("id")).toLongLong();
            // In by_parent, 0 stands for the top level, so a folder with id 0 would take top-level
            // folders as its own children. The second test keeps a folder from being placed twice
            // and depends on _folder_items being cleared before a rebuild.
            if (id <= 0 || _folder_items.contains(id)) continue;
            QTreeWidgetItem* item = _add_navigation_item(parent, folder.value(QStringLiteral("name")).toString(),
                                                         nav_key::FOLDER_PREFIX + QString::number(id), nav_kind::FOLDER,
                                                         counted ? count_text(counts.value(id, 0)) : QString());
            item->setData(0, FOLDER_ID_ROLE, id);
            item->setFlags(item->flags() | write_flags);
            navigation_open_states_[item] = truthy(folder.value(QStringLiteral("is_expanded")), true);
            _folder_items.insert(id, item);
            add_children(item, id);
        }
    };
    add_children(section, 0);
    return section;
}

void QimuWindow::_apply_navigation_structure(const QList<QTreeWidgetItem*>& roots) {
    for (QTreeWidgetItem* root : roots) {
        // From here on the tree owns the row and deletes it in clear(). Spanning the first column
        // needs the row to be in the tree, so it comes after this call.
        nav_tree->addTopLevelItem(root);
        root->setHidden(false);
        if (is_section_like(kind_of(root))) root->setFirstColumnSpanned(true);
    }
}

void QimuWindow::_restore_navigation_expansion() {
    for_each_item(nav_tree, [this](QTreeWidgetItem* item) {
        // Rows without a noted state are left as they are. This runs under the signal blocker of
        // _populate_navigation; otherwise opening a branch would go through _save_tree_expansion
        // and write the state just read back to its store.
        const auto it = navigation_open_states_.constFind(item);
        if (it != navigation_open_states_.constEnd()) item->setExpanded(it.value());
    });
    // The keys are pointers to rows that the next rebuild deletes, so they must not be kept beyond
    // this point.
    navigation_open_states_.clear();
}

// Rebuilds the whole tree from the stores and deletes all former rows, so a row pointer taken
// before the call is invalid after it. Selection, title, open branches and scroll position are put
// back at the end.
void QimuWindow::_populate_navigation() {
    if (!nav_tree) return;
    // Clearing, selecting and expanding would otherwise emit signals, and the expansion handlers
    // would write to the stores for rows that nobody touched. The blocker lasts until the method
    // returns.
    const QSignalBlocker blocker(nav_tree);
    // A rebuild after a change in the tree leaves the rows where the user was looking.
    const int scroll_position = nav_tree->verticalScrollBar()->value();
    // Rows that share a key (the file library's section row and "全部文件"): the rebuild stays on
    // the one that was current.
    const QTreeWidgetItem* was_current = nav_tree->currentItem();
    // The text has to be copied before clear() deletes the row. It stays empty when the
    // highlighted row is not the one current_nav names, for example while an open board highlights
    // the boards row.
    const QString current_label =
        was_current && was_current->data(0, NAV_KEY_ROLE).toString() == current_nav ? was_current->text(0) : QString();
    nav_tree->clear();
    // These maps point at the rows just deleted. The folder and category builders also use them to
    // skip ids already placed, so an entry left behind would keep its row out of the new tree.
    _folder_items.clear();
    _file_category_items.clear();
    _bookmark_group_items.clear();
    _bookmark_items.clear();
    navigation_open_states_.clear();

    // While only the first records are in, the counts would wait for the whole library: the rows
    // show none until it is in.
    const QMap<QString, qint64> counts =
        library_ && !_first_records_shown ? read_counts(
                       QStringLiteral("the library"), [this] { return library_->navigation_counts(); },
                       QMap<QString, qint64>{})
                 : QMap<QString, qint64>{};
    // The order of this list is the order of the sections in the sidebar. The branches are built
    // detached and join the tree together in _apply_navigation_structure.
    QList<QTreeWidgetItem*> roots;
    roots << _add_nav_section(QStringLiteral("资料库"), nav_key::LIBRARY,
                              {{QStringLiteral("全部包款"), nav_key::ALL},
                               {QStringLiteral("未分类"), nav_key::UNCATEGORIZED},
                               {QStringLiteral("未标签"), nav_key::UNTAGGED},
                               {QStringLiteral("最近使用"), nav_key::RECENT},
                               {QStringLiteral("随机模式"), nav_key::RANDOM},
                               {QStringLiteral("标签管理"), nav_key::TAGS},
                               {QStringLiteral("收藏"), nav_key::FAVORITE},
                               {QStringLiteral("回收站"), nav_key::TRASH}},
                              counts);
    roots << _add_nav_section(
        QStringLiteral("智能文件夹"), nav_key::SMART,
        {{QStringLiteral("高评级"), nav_key::SMART_RATING}, {QStringLiteral("待完善资料"), nav_key::SMART_INCOMPLETE}},
        counts);
    roots << _add_bookmark_section();
    roots << _add_file_library_section();
    roots << _add_inspiration_section();
    roots << _add_workflow_section();
    roots << _add_folder_section();
    roots << _add_navigation_item(nullptr, QStringLiteral("俄罗斯方块"), nav_key::GAME_TETRIS, nav_kind::GAME);
    _apply_navigation_structure(roots);

    QTreeWidgetItem* current = _find_navigation_item(current_nav);
    // The lookup by key returns the first match. If "全部文件" was current, it returns the file
    // library root, whose label differs, and the walk then moves on to the view below it. When no
    // label matches, for instance after a rename, the first match stays.
    if (current && !current_label.isEmpty() && current->text(0) != current_label) {
        for_each_item(nav_tree, [&](QTreeWidgetItem* item) {
            if (item->data(0, NAV_KEY_ROLE).toString() == current_nav && item->text(0) == current_label) current = item;
        });
    }
    if (!current) {
        // An open board has no row of its own, so the boards row is highlighted and current_nav
        // keeps the board's key. Any other key without a row, such as that of a deleted folder,
        // falls back to ALL and current_nav changes with it.
        if (current_nav.startsWith(nav_key::BOARD_PREFIX) && !open_board_id.isEmpty()) {
            current = _find_navigation_item(nav_key::BOARDS_ALL);
        } else {
            current_nav = nav_key::ALL;
            current = _find_navigation_item(nav_key::ALL);
        }
    }
    if (current) {
        nav_tree->setCurrentItem(current);
        // The tree's signals are blocked, so the selection above informs no listener and the title
        // has to be set here.
        if (collection_title) collection_title->setText(current->text(0));
    }
    // The file library page names what its list shows, which its category filter may have made
    // other than the row's view.
    _show_file_library_heading();

    _restore_navigation_expansion();
    _configure_navigation_columns();
    _refresh_navigation_tooltips();
    // The scroll bar limits a value to its current range, so the branches must be open and the
    // rows laid out before the old position is set. It comes last because selecting a row can
    // scroll the view too.
    nav_tree->doItemsLayout();
    nav_tree->verticalScrollBar()->setValue(scroll_position);
}

QTreeWidgetItem* QimuWindow::_find_navigation_item(const QString& key) const {
    if (!nav_tree) return nullptr;
    for (int i = 0; i < nav_tree->topLevelItemCount(); ++i) {
        if (QTreeWidgetItem* found = find_in(nav_tree->topLevelItem(i), key)) return found;
    }
    return nullptr;
}

QString QimuWindow::_navigation_row_label(const QString& key) const {
    if (!nav_tree) return {};
    // The current row is preferred because a key may belong to two rows: with "全部文件" selected this
    // gives that label, where a plain lookup would give the one of the file library root. A key
    // without a row gives an empty string.
    if (const QTreeWidgetItem* current = nav_tree->currentItem();
        current && current->data(0, NAV_KEY_ROLE).toString() == key) {
        return current->text(0);
    }
    const QTreeWidgetItem* row = _find_navigation_item(key);
    return row ? row->text(0) : QString();
}

void QimuWindow::_configure_navigation_columns() {
    if (!nav_tree) return;
    QHeaderView* header = nav_tree->header();
    // Stretching and automatic sizing are turned off so that the two widths set at the end stay as
    // given. That is why this method runs again whenever the viewport is resized or the rows are
    // rebuilt.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    QWidget* viewport = nav_tree->viewport();
    QWidget* sidebar = nav_tree->parentWidget();
    while (sidebar && sidebar->objectName() != QStringLiteral("sidebar")) sidebar = sidebar->parentWidget();
    // Measures what already lies between the viewport and the sidebar's right edge, such as a
    // scroll bar or margins. Without an ancestor named "sidebar" it stays 0, and the full gap is
    // taken from inside the viewport.
    int outside_gap = 0;
    if (sidebar) {
        const int viewport_right = viewport->mapTo(sidebar, QPoint(viewport->width(), 0)).x();
        outside_gap = std::max(0, sidebar->width() - viewport_right);
    }
    // Only the part of the gap not already present outside is reserved. For a wanted gap of 14, a
    // sidebar 260 wide and a viewport ending at 250, 10 lie outside and 4 are kept inside; with a
    // viewport of 240 and counts of 40, the name column gets 240 - 40 - 4 = 196.
    const int inside_gap = std::max(0, NAVIGATION_COUNT_RIGHT_GAP - outside_gap);
    const int count_width = count_column_width(nav_tree);
    nav_tree->setColumnWidth(1, count_width);
    // In a very narrow sidebar the name column keeps its minimum, even if both columns together
    // are then wider than the viewport.
    nav_tree->setColumnWidth(0, std::max(NAVIGATION_NAME_COLUMN_MINIMUM_WIDTH,
                                         viewport->width() - count_width - inside_gap));
}

void QimuWindow::_refresh_navigation_tooltips() {
    if (!nav_tree) return;
    for_each_item(nav_tree, [](QTreeWidgetItem* item) {
        // The tip repeats the full label, which helps when the column is too narrow for it. A
        // bookmark adds its address on a second line, and both columns show the same tip.
        QString tip = item->text(0);
        if (kind_of(item) == nav_kind::BOOKMARK) {
            const QString url = item->data(0, BOOKMARK_URL_ROLE).toString().trimmed();
            if (!url.isEmpty()) tip += QLatin1Char('\n') + url;
        }
        item->setToolTip(0, tip);
        item->setToolTip(1, tip);
    });
}

// Brings the existing rows in line with the present write access without a rebuild. The flags have
// to agree with those the section builders set, or a row would behave differently after the next
// rebuild. Kinds not named in the walk keep their flags.
void QimuWindow::_refresh_navigation_write_flags() {
    if (!nav_tree) return;
    const bool library = _library_tree_writable();
    const bool files = _file_library_tree_writable();
    nav_tree->set_module_write_permissions(library, files);
    const Qt::ItemFlags open = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const Qt::ItemFlags move = Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    // A row told flags it already has would still be measured again by the tree.
    const auto set_flags = [](QTreeWidgetItem* item, Qt::ItemFlags flags) {
        if (item->flags() != flags) item->setFlags(flags);
    };
    for_each_item(nav_tree, [&](QTreeWidgetItem* item) {
        const QString kind = kind_of(item);
        if (kind == nav_kind::SECTION && item->data(0, NAV_KEY_ROLE).toString() == nav_key::FOLDERS) {
            // The folder heading can take drops but must stay unselectable, so it starts from
            // ItemIsEnabled and not from open, unlike the file library root below.
            set_flags(item, Qt::ItemIsEnabled | (library ? Qt::ItemIsDropEnabled : Qt::NoItemFlags));
        } else if (kind == nav_kind::FOLDER) {
            set_flags(item, open | (library ? move : Qt::ItemFlags()));
        } else if (kind == nav_kind::FILE_LIBRARY_ROOT) {
            set_flags(item, open | (files ? Qt::ItemIsDropEnabled : Qt::NoItemFlags));
        } else if (kind == nav_kind::FILE_LIBRARY_CATEGORY) {
            set_flags(item, open | (files ? move : Qt::ItemFlags()));
        }
    });
}

// The kind of the row decides which store keeps the state. Where the store may not be written, the
// branch still opens or closes on screen, but the next rebuild brings back the stored state.
void QimuWindow::_save_tree_expansion(QTreeWidgetItem* item, bool expanded) {
    if (!item) return;
    const QString kind = kind_of(item);
    const QString key = item->data(0, NAV_KEY_ROLE).toString();
    // This spelling is for the interface preferences. Library sections use "1" and "0" instead,
    // because _section_open compares with "1".
    const QString flag = expanded ? QStringLiteral("True") : QStringLiteral("False");
    _guarded(QStringLiteral("保存导航展开状态"), [&] {
        if (kind == nav_kind::BOOKMARK_ROOT) {
            if (!read_only && website_bookmarks_) website_bookmarks_->set_root_expanded(expanded);
        } else if (kind == nav_kind::BOOKMARK_GROUP) {
            if (!read_only && website_bookmarks_) {
                website_bookmarks_->set_group_expanded(item->data(0, BOOKMARK_GROUP_ROLE).toString(), expanded);
            }
        } else if (kind == nav_kind::FILE_LIBRARY_ROOT) {
            // The three interface preferences are saved without a test for write access, since
            // they are kept in ui_preferences_ and not in the library or file library.
            ui_preferences_->set(FILE_LIBRARY_SECTION_EXPANDED, flag);
        } else if (kind == nav_kind::FILE_LIBRARY_CATEGORY) {
            if (_file_library_tree_writable()) {
                file_library_->set_category_expanded(item->data(0, FILE_CATEGORY_ID_ROLE).toString(), expanded);
            }
        } else if (kind == nav_kind::BOARD_ROOT) {
            ui_preferences_->set(BOARD_SECTION_EXPANDED, flag);
        } else if (kind == nav_kind::WORKFLOW_ROOT) {
            ui_preferences_->set(WORKFLOW_SECTION_EXPANDED, flag);
        } else if (kind == nav_kind::SECTION) {
            // Covers the library, smart folder and folder headings, which share this kind; the
            // row's key tells their settings apart.
            if (_library_tree_writable()) {
                library_->set_setting(section_setting_key(key), expanded ? QStringLiteral("1") : QStringLiteral("0"));
            }
        } else if (kind == nav_kind::FOLDER) {
            if (_library_tree_writable()) {
                library_->set_folder_expanded(item->data(0, FOLDER_ID_ROLE).toLongLong(), expanded);
            }
        }
    });
}

void QimuWindow::_workflow_counts_changed(const QVariantMap& counts) {
    // Kept even when there is no tree yet, so that the first fill can already show these numbers.
    workflow_navigation_counts = counts;
    if (!nav_tree) return;
    // The rebuild deletes all rows, so it waits for the event loop and lets the code that reported
    // the counts finish first. It reads the stored map when it runs, so after several quick
    // reports it shows the latest.
    QTimer::singleShot(0, this, [this] {
        if (nav_tree) _populate_navigation();
    });
}

void QimuWindow::_workflow_project_count_changed(int count) {
    // The count label is shared with other pages, so a project count arriving while one of those
    // is open must not replace its text.
    if (current_nav != nav_key::WORKFLOW_PROJECTS && current_nav != nav_key::WORKFLOW_COMPLETED) return;
    if (collection_count) collection_count->setText(QStringLiteral("%1 项").arg(count));
}

void QimuWindow::_refresh_board_navigation_counts() {
    if (!nav_tree) return;
    // Copied first because _populate_navigation may set current_nav to ALL when the key has no
    // row. If the key is gone and no board is open, the selection made by the rebuild stands.
    const QString key = current_nav;
    _populate_navigation();
    QTreeWidgetItem* item = _find_navigation_item(key);
    if (!item && key.startsWith(nav_key::BOARD_PREFIX) && !open_board_id.isEmpty()) {
        item = _find_navigation_item(nav_key::BOARDS_ALL);
    }
    if (item && nav_tree->currentItem() != item) {
        // The blocker inside _populate_navigation ended with that call, so this selection needs
        // its own to avoid being reported as a change of page.
        const QSignalBlocker blocker(nav_tree);
        nav_tree->setCurrentItem(item);
    }
}

}  // namespace qimu
