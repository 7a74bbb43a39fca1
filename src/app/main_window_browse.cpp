/*
 * Decides which page the window shows for a navigation key and feeds the library views from one
 * list of records. A chosen row reaches _handle_navigation, which sets the place and either opens
 * a module page or has _apply_current_view query the library with the filters and search text.
 * _show_visible_records then fills grid, list and gallery and carries over the selection, and the
 * selection handlers copy a change in one view to the others under _syncing_selection. At start-up
 * a short first batch may stand in for the library until a timer, or a request that needs
 * everything, replaces it. Navigation brackets its changes with _history_leave before and
 * _record_navigation_state after.
 */
#include "app/main_window.h"
#include "app/main_window_boards_library.h"

#include <QComboBox>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include "boards/inspiration_boards.h"
#include "library/config.h"
#include "library/image_decoding.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/capture_preview.h"
#include "views/details_panel.h"
#include "views/immersive_gallery.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

// What the window shows for a place, and how grid, list, gallery and details stay on one selection.

namespace qimu {

namespace {

// The filter boxes in toolbar order with the text of their "all" entry.
const QList<std::pair<QString, QString>>& filter_boxes() {
    // The first string of each pair is the shared key: it finds the box in filter_combos, names
    // the value in _current_filters and selects the facet in facet_options. The order also sets
    // which box _refresh_filter_options fills first.
    static const QList<std::pair<QString, QString>> boxes = {
        {QStringLiteral("color"), QStringLiteral("全部颜色")},      {QStringLiteral("tag"), QStringLiteral("全部标签")},
        {QStringLiteral("folder"), QStringLiteral("全部文件夹")},   {QStringLiteral("bag_type"), QStringLiteral("全部包型")},
        {QStringLiteral("material"), QStringLiteral("全部材质")},   {QStringLiteral("rating"), QStringLiteral("全部评级")},
        {QStringLiteral("format"), QStringLiteral("全部格式")},
    };
    return boxes;
}

// A box without a current entry gives a null string, and the "all" entry carries an empty one, so
// isEmpty() covers both as "no filter".
QString combo_value(const QComboBox* combo) {
    const QVariant data = combo->currentData();
    return data.isValid() ? data.toString() : QString();
}

inline constexpr int STATUS_MESSAGE_MS = 5000;

}  // namespace

// Gives nullptr when gallery is unset or is some other widget, so callers have to test the result
// before using it.
ImmersiveGallery* QimuWindow::immersive_gallery() const { return qobject_cast<ImmersiveGallery*>(gallery); }

void QimuWindow::_connect_gallery() {
    ImmersiveGallery* g = immersive_gallery();
    if (!g) return;
    connect(g, &ImmersiveGallery::current_changed, this, [this](qint64 id) {
        _guarded(QStringLiteral("handle_gallery_current"), [this, id] { _handle_gallery_current(id); });
    });
    connect(g, &ImmersiveGallery::position_changed, this, [this](const QString& text) {
        if (gallery_position) gallery_position->setText(text);
        _update_gallery_buttons();
    });
    connect(g, &ImmersiveGallery::asset_opened, this, [this](qint64 id) { _open_preview(id); });
    // The gallery is the context object here, so Qt drops the connection when the gallery is
    // destroyed and the captured pointer is not used afterwards.
    connect(gallery_previous_button, &QPushButton::clicked, g, [g] { g->previous_image(); });
    connect(gallery_next_button, &QPushButton::clicked, g, [g] { g->next_image(); });
}

// ----- navigation dispatch ---------------------------------------------------------------------

void QimuWindow::_set_current_place(const QString& key, const QString& title) {
    // Must run before current_nav is overwritten, as the comparison needs the old place. Entering
    // the same place again keeps the held asset.
    if (key != current_nav) _release_held_asset(false);
    current_nav = key;
    ui_preferences_->set(QStringLiteral("last_navigation"), key);
    // A null title leaves the heading as it is, while an empty but non-null one would clear it.
    if (collection_title && !title.isNull()) collection_title->setText(title);
}

void QimuWindow::_restore_navigation_row(const QString& key) {
    QTreeWidgetItem* row = _find_navigation_item(key);
    if (!row) return;
    // A mouse press selects the pressed row after the current row has changed, so the selection
    // is put back even when the row is still current.
    if (row == nav_tree->currentItem() && nav_tree->selectedItems() == QList<QTreeWidgetItem*>{row}) return;
    // Without the blocker, putting the row back would be signalled like a move by the user.
    const QSignalBlocker blocker(nav_tree);
    nav_tree->setCurrentItem(row);
}

void QimuWindow::_handle_navigation(QTreeWidgetItem* item) {
    _guarded(QStringLiteral("handle_navigation"), [this, item] {
        QTreeWidgetItem* row = item;
        // Without an item the first selected row is used; if there is none either, nothing
        // happens.
        if (!row && nav_tree) {
            const QList<QTreeWidgetItem*> selected = nav_tree->selectedItems();
            row = selected.isEmpty() ? nullptr : selected.first();
        }
        if (!row) return;
        // Key, kind and label are copied before any page opens, so nothing below depends on the
        // row surviving a rebuild of the tree.
        const QString key = row->data(0, NAV_KEY_ROLE).toString();
        const QString kind = row->data(0, NAV_KIND_ROLE).toString();
        const QString label = row->text(0);

        // The game opens in its own window and does not become the current place, so the highlight
        // returns to the row of the page still shown.
        if (kind == nav_kind::GAME && key == nav_key::GAME_TETRIS) {
            _open_game_window();
            _restore_navigation_row(current_nav);
            return;
        }
        // Maps a row kind to its page key and heading. The iterator's arrow gives the hash value,
        // so ai->first below is the page key: a row must match in both kind and key to open the
        // page.
        static const QHash<QString, std::pair<QString, QString>> ai_pages = {
            {nav_kind::AI_ANALYSIS, {nav_key::AI_ANALYSIS, QStringLiteral("AI分析")}},
            {nav_kind::AI_IMAGE, {nav_key::AI_IMAGE, QStringLiteral("AI生图")}},
            {nav_kind::AI_PPT, {AI_PPT_PAGE_KEY, QStringLiteral("AI PPT 工作台")}},
        };
        // A module page: the place left keeps its history entry, the page gets a new one.
        const auto enter_module = [&](const QString& title, bool from_outside_workflow) {
            // The order matters: history has to deal with the old place while current_nav still
            // names it, and the new entry is recorded once the page is open.
            _history_leave();
            // The return state is taken only when coming from outside the "workflow:" pages. Going
            // from one of them to another keeps the state taken on entry, so the way back still
            // leads out of the workflow.
            if (from_outside_workflow && !current_nav.startsWith(QStringLiteral("workflow:"))) {
                _take_workflow_return_state();
            }
            _set_current_place(key, title);
            _open_module_place(key);
            _record_navigation_state();
        };
        if (const auto ai = ai_pages.find(kind); ai != ai_pages.end() && ai->first == key) {
            enter_module(ai->second, false);
            return;
        }
        if (kind == nav_kind::STORE_RADAR && key == nav_key::STORE_RADAR) {
            enter_module(label, false);
            return;
        }
        if (kind == nav_kind::PATTERN_SHEET && key == PATTERN_SHEET_PAGE_KEY) {
            enter_module(label, true);
            return;
        }
        if (kind == nav_kind::BOARD_VIEW) {
            _set_current_place(key, label);
            _open_module_place(key);
            return;
        }
        if (kind == nav_kind::FILE_LIBRARY_ROOT || kind == nav_kind::FILE_LIBRARY_VIEW ||
            kind == nav_kind::FILE_LIBRARY_CATEGORY) {
            // The row's label names the view, also for the two rows that share "files:all".
            _history_leave();
            _set_current_place(key, label);
            // Called directly rather than through _open_module_place, which has only the key and
            // could not pass the label on.
            _open_file_library_page(key, label);
            _record_navigation_state();
            return;
        }
        static const QStringList inert_kinds = {nav_kind::SECTION,       nav_kind::BOOKMARK_ROOT,
                                                nav_kind::BOARD_ROOT,    nav_kind::WORKFLOW_ROOT,
                                                nav_kind::BOOKMARK_GROUP, nav_kind::BOOKMARK};
        // Headings, group roots and bookmarks are not places. Clicks on them are handled in
        // _navigation_item_clicked, and here they leave the current place unchanged.
        if (key.isEmpty() || inert_kinds.contains(kind)) return;
        // While a capture draft is open the tree picks where it will be saved: a folder row gives
        // its id, the uncategorised row gives nullopt, and other rows get a message and the old
        // target back. The module pages tested above this point can still be opened.
        if (capture_draft) {
            if (kind == nav_kind::FOLDER) {
                _select_capture_target(row->data(0, FOLDER_ID_ROLE).toLongLong());
            } else if (key == nav_key::UNCATEGORIZED) {
                _select_capture_target(std::nullopt);
            } else {
                _show_status(QStringLiteral("网页采集只能保存到用户文件夹或未分类"), STATUS_MESSAGE_MS);
                _restore_capture_target_selection();
            }
            return;
        }
        if (kind == nav_kind::WORKFLOW) {
            enter_module(label, true);
            return;
        }
        // Choosing the current library place again neither reloads it nor adds a history entry.
        if (key == current_nav) return;
        if (kind != nav_kind::NAV && kind != nav_kind::FOLDER) return;
        _history_leave();
        // The place is set before the filter options are refreshed, since they are computed for
        // current_nav, and the options come before the view, since a value that vanishes changes
        // the filters the view is queried with.
        _set_current_place(key, label);
        _refresh_filter_options();
        _apply_current_view();
        _record_navigation_state();
    });
}

void QimuWindow::_navigation_item_clicked(QTreeWidgetItem* item, int /*column*/) {
    if (!item) return;
    const QString kind = item->data(0, NAV_KIND_ROLE).toString();
    // A click on one of these roots only folds or unfolds it; it does not reach _handle_navigation
    // from here.
    if (kind == nav_kind::BOARD_ROOT || kind == nav_kind::WORKFLOW_ROOT || kind == nav_kind::FILE_LIBRARY_ROOT) {
        item->setExpanded(!item->isExpanded());
        return;
    }
    if (kind == nav_kind::BOOKMARK) {
        // A single click opens a bookmark only in "single" mode, which is also the default; the
        // double-click handler tests for "double". A bookmark therefore opens through one of the
        // two gestures, not both.
        if (ui_preferences_->get(QStringLiteral("bookmark_open_mode"), QStringLiteral("single")) ==
            QStringLiteral("single")) {
            _guarded(QStringLiteral("open_bookmark"), [this, item] { _open_bookmark_item(item); });
        }
        return;
    }
    _handle_navigation(item);
}

void QimuWindow::_navigation_item_double_clicked(QTreeWidgetItem* item, int /*column*/) {
    if (!item) return;
    if (item->data(0, NAV_KIND_ROLE).toString() == nav_kind::BOOKMARK) {
        if (ui_preferences_->get(QStringLiteral("bookmark_open_mode"), QStringLiteral("single")) ==
            QStringLiteral("double")) {
            _guarded(QStringLiteral("open_bookmark"), [this, item] { _open_bookmark_item(item); });
        }
        return;
    }
    _handle_navigation(item);
}

void QimuWindow::_show_module_page(QWidget* page) {
    // A null page leaves the stack where it is, but the details panel is still brought into line
    // with the page shown.
    if (page) content_stack->setCurrentWidget(page);
    _sync_asset_details_panel();
}

// Returns true when the key belongs to a module page, which has then been opened. False means a
// library listing, and _apply_current_view goes on to query the records for it.
bool QimuWindow::_open_module_place(const QString& key) {
    if (key == nav_key::AI_IMAGE) {
        _open_ai_image_workbench();
    } else if (key == nav_key::AI_ANALYSIS) {
        _open_ai_analysis_center();
    } else if (key == AI_PPT_PAGE_KEY) {
        _open_ai_ppt_workbench();
    } else if (key == nav_key::STORE_RADAR) {
        _open_store_radar_page();
    } else if (key == PATTERN_SHEET_PAGE_KEY) {
        _open_pattern_sheet_page();
    } else if (key.startsWith(QStringLiteral("workflow:"))) {
        _open_workflow_page(key);
    } else if (key == nav_key::BOARDS_ALL || key == nav_key::BOARDS_TRASH) {
        if (board_commands) {
            board_commands->_open_board_view(key);
        } else {
            _refresh_board_catalog();
            _show_module_page(board_catalog);
        }
    } else if (key.startsWith(QStringLiteral("files:"))) {
        _open_file_library_page(key);
    } else if (key.startsWith(nav_key::BOARD_PREFIX)) {
        // What follows the prefix is the board id. It is checked against the store first, because
        // the key may come from an earlier visit and the board may have gone since.
        const QString board_id = key.mid(nav_key::BOARD_PREFIX.size());
        if (board_store_ && board_store_->board(board_id)) {
            if (board_commands) board_commands->_open_board(board_id);
            else _show_module_page(board_workspace);
        } else {
            // The place is corrected together with the page, so current_nav does not go on naming
            // a board that cannot be opened.
            current_nav = nav_key::BOARDS_ALL;
            _refresh_board_catalog();
            _show_module_page(board_catalog);
        }
    } else {
        return false;
    }
    return true;
}

void QimuWindow::_apply_current_view(const std::optional<QList<qint64>>& selected_ids) {
    // Another place, search or filter than the first records answer needs the whole library.
    _take_whole_library();
    if (!current_nav.startsWith(nav_key::BOARD_PREFIX)) _set_board_editor_mode(false);
    // An open capture draft takes precedence over every place, so the preview stays up until the
    // draft is gone.
    if (capture_draft) {
        _show_module_page(capture_preview);
        return;
    }
    if (_open_module_place(current_nav)) return;

    main_toolbar->show();
    _follow_filters_queued = false;
    // No argument means "keep the grid's selection"; an empty list means "select nothing", which
    // is how _reset_filters uses it.
    const QList<qint64> wanted = selected_ids ? *selected_ids : grid->selected_ids();
    // The row of the held asset has to be read before the query below replaces visible_ids. It is
    // -1 when nothing is held or the held asset was not listed.
    const qsizetype held_row = _held_asset_id ? visible_ids.indexOf(*_held_asset_id) : -1;
    // One query fills both lists: the records are returned and their ids are written to
    // visible_ids.
    visible_records = library_->records(current_nav, _current_filters(), search->text(), &visible_ids);
    _keep_held_asset(wanted, held_row);
    _show_visible_records(wanted, true);
}

void QimuWindow::_show_visible_records(const QList<qint64>& wanted, bool count_known) {
    // The grid indexes the records by id; that index answers which wanted ids are visible.
    grid->set_records(visible_records, visible_ids);
    // Keeps the wanted ids in their order, without repeats and without those no longer visible:
    // {7, 3, 7} with 3 filtered out becomes {7}.
    QList<qint64> kept;
    QSet<qint64> seen;
    for (qint64 id : wanted) {
        if (grid->asset_index(id) >= 0 && !seen.contains(id)) {
            kept << id;
            seen.insert(id);
        }
    }
    ImmersiveGallery* g = immersive_gallery();
    // The gallery goes to the first kept id, or failing that stays on its present image. That
    // image has to be asked for before set_records replaces the gallery's content.
    std::optional<qint64> preferred;
    if (!kept.isEmpty()) {
        preferred = kept.first();
    } else if (g) {
        preferred = g->current_item_id();
    }

    // The list must hold the new records before _sync_list_selection runs below, since that looks
    // up rows in both the list and the grid.
    _populate_list();
    if (g) g->set_records(visible_records, preferred, visible_ids);

    // With the gallery in front and nothing kept, its current image becomes the selection, so the
    // details have something to show. Grid and list may stay without a selection.
    if (kept.isEmpty() && g && view_stack->currentIndex() == 2) {
        if (const auto current = g->current_item_id()) kept << *current;
    }
    grid->set_selected_ids(kept);
    _sync_list_selection(kept);
    _show_details(kept);

    const qsizetype count = visible_records.size();
    // The first records are not yet all there are: no count until the whole library is in.
    if (count_known) {
        collection_count->setText(QStringLiteral("%1 项").arg(count));
        statusBar()->showMessage(QStringLiteral("显示 %1 项素材").arg(count));
    } else {
        collection_count->clear();
        statusBar()->clearMessage();
    }
    // Page 0 holds the three views and page 1 the empty notice. The gallery is shown even without
    // records.
    if (count > 0 || view_stack->currentIndex() == 2) {
        content_stack->setCurrentIndex(0);
    } else {
        // Where nothing can be imported the page invites no import; in place of a library that
        // could not be read it says nothing of what the library holds.
        const bool folder = current_nav.startsWith(nav_key::FOLDER_PREFIX);
        // Tested first, so that a library that failed to load is not described as empty by the
        // branches below.
        if (_protected_tempdir) {
            empty_state->set_normal_text(QStringLiteral("资料库未能读取，原因见上方提示"));
        } else if (!library_->writable()) {
            empty_state->set_normal_text(folder ? QStringLiteral("此文件夹暂无素材")
                                                : QStringLiteral("暂无符合条件的素材"));
        } else {
            empty_state->set_normal_text(
                folder ? QStringLiteral("此文件夹暂无素材\n可将图片拖到此处导入，或将素材卡片拖到左侧文件夹中")
                       : QStringLiteral("暂无符合条件的素材\n可将图片拖到此处导入"));
        }
        content_stack->setCurrentIndex(1);
    }
    _sync_asset_details_panel();
}

void QimuWindow::refresh_library(const QList<qint64>& selected_ids) {
    // At start-up this may show only the first batch and return; the timer set there calls back
    // here later for the full load.
    if (_show_first_records()) return;
    _first_records_shown = false;
    if (library_load_timer_) library_load_timer_->stop();
    // Both scroll positions are read before the views get new records, which can reset them.
    const int grid_scroll_value = grid_scroll ? grid_scroll->verticalScrollBar()->value() : 0;
    const int list_scroll_value = list_view ? list_view->verticalScrollBar()->value() : 0;
    // An empty argument means "keep the selection", unlike in _apply_current_view, where an empty
    // list clears it.
    QList<qint64> ids = selected_ids.isEmpty() && grid ? grid->selected_ids() : selected_ids;
    // A kept edit stays with its asset through the reload.
    if (nav_tree && !_settle_pending_autosave({}, true)) ids = {*_autosave_record_id};

    // The id index is rebuilt from scratch with the list, so assets that have left the library do
    // not linger in it.
    records = library_->all_records();
    records_by_id.clear();
    records_by_id.reserve(records.size());
    for (const AssetRecord& record : std::as_const(records)) records_by_id.insert(record.id(), record);
    // Without the navigation tree there are no views to fill yet; loading the records is all that
    // is done.
    if (!nav_tree) return;

    _refresh_filter_options();
    _populate_navigation();
    if (capture_draft) {
        _show_module_page(capture_preview);
        _restore_capture_target_selection();
    } else {
        _apply_current_view(ids);
        auto restore_scroll = [this, grid_scroll_value, list_scroll_value] {
            grid_scroll->verticalScrollBar()->setValue(grid_scroll_value);
            list_view->verticalScrollBar()->setValue(list_scroll_value);
        };
        restore_scroll();
        // Done once at once and again on the next turn of the event loop. A scroll bar clamps its
        // value to the current range, which may still be too short until the views have laid out
        // their new content.
        QTimer::singleShot(0, this, restore_scroll);
    }
    _schedule_visual_reindex();
}

// ----- first records at start-up ---------------------------------------------------------------

namespace {
// Enough cards for the first screen of a large window, and some to scroll through.
constexpr int FIRST_SCREEN_RECORDS = 300;
constexpr int LIBRARY_LOAD_POLL_MS = 40;
}  // namespace

bool QimuWindow::_first_records_answer(const QString& nav) {
    // Places of the library whose listing is a plain pass in creation order.
    static const QStringList answered = {nav_key::ALL,    nav_key::UNTAGGED,     nav_key::TAGS,
                                         nav_key::FAVORITE, nav_key::TRASH,      nav_key::SMART_RATING,
                                         nav_key::SMART_INCOMPLETE};
    return answered.contains(nav);
}

// Returns true when the first batch is on screen and refresh_library should stop there. A search
// text, a set filter, a capture draft, an unsuitable place or a library without an early answer
// gives false, and the full load goes ahead.
bool QimuWindow::_show_first_records() {
    if (!_first_records_allowed) return false;
    // Cleared before the other tests, so a start that fails one of them does not try again at the
    // next refresh.
    _first_records_allowed = false;  // the start-up load only
    if (!nav_tree || !grid || capture_draft || !search->text().trimmed().isEmpty()) return false;
    const QVariantMap filters = _current_filters();
    // _current_filters lists every filter box, set or not, so it is the values that have to be
    // tested and not whether the map is empty.
    for (const QVariant& value : filters) {
        if (!value.toString().isEmpty()) return false;
    }
    if (!_first_records_answer(current_nav)) return false;
    std::optional<QList<AssetRecord>> first = library_->first_records(current_nav, FIRST_SCREEN_RECORDS);
    if (!first) return false;

    _first_records_shown = true;
    records = std::move(*first);
    records_by_id.clear();
    records_by_id.reserve(records.size());
    visible_ids.clear();
    visible_ids.reserve(records.size());
    for (const AssetRecord& record : std::as_const(records)) {
        records_by_id.insert(record.id(), record);
        visible_ids << record.id();
    }
    visible_records = records;
    _populate_navigation();
    if (!current_nav.startsWith(nav_key::BOARD_PREFIX)) _set_board_editor_mode(false);
    main_toolbar->show();
    // Nothing is selected yet, and false keeps the number of the first batch from being shown as
    // the size of the library.
    _show_visible_records({}, false);

    // The timer is created once and reused. It keeps firing while records are loading; after that
    // _complete_first_records runs refresh_library, which stops it.
    if (!library_load_timer_) {
        library_load_timer_ = new QTimer(this);
        library_load_timer_->setInterval(LIBRARY_LOAD_POLL_MS);
        connect(library_load_timer_, &QTimer::timeout, this, [this] {
            if (library_->records_loading()) return;
            _guarded(QStringLiteral("complete_first_records"), [this] { _complete_first_records(); });
        });
    }
    library_load_timer_->start();
    return true;
}

void QimuWindow::_take_whole_library() {
    if (!_first_records_shown) return;
    // Cleared before the work starts: _refresh_filter_options below calls this method while the
    // flag is set, and the two would call each other without end.
    _first_records_shown = false;
    library_load_timer_->stop();
    records = library_->all_records();
    records_by_id.clear();
    records_by_id.reserve(records.size());
    for (const AssetRecord& record : std::as_const(records)) records_by_id.insert(record.id(), record);
    _refresh_filter_options();
    // The tree gets its counts on the next turn of the event loop: this may run inside one of the
    // tree's own signals, whose item a rebuild would delete under it.
    QTimer::singleShot(0, this, [this] {
        _guarded(QStringLiteral("count_navigation"), [this] { _populate_navigation(); });
    });
    _schedule_visual_reindex();
}

void QimuWindow::_need_whole_library() const {
    // Taking in the rest changes what the window holds, not what it means: the readers stay const.
    if (_first_records_shown) const_cast<QimuWindow*>(this)->_complete_first_records();
}

void QimuWindow::_complete_first_records() {
    // The selection, the scroll position, the search text and the place are kept: the whole
    // library lists the first records first, in the same order.
    if (_first_records_shown) refresh_library();
}

// ----- filters ---------------------------------------------------------------------------------

QVariantMap QimuWindow::_current_filters() const {
    // Each key from filter_boxes gets an entry, with a null string when its box does not exist, so
    // the map has the same keys whatever is set.
    QVariantMap filters;
    for (const auto& [key, label] : filter_boxes()) {
        const auto found = filter_combos.find(key);
        filters.insert(key, found == filter_combos.end() ? QString() : combo_value(found->second));
    }
    return filters;
}

// Refills a box and keeps the user's choice by value, not by position, since the entries may have
// shifted. A choice that is no longer offered falls back to the "all" entry at index 0, unless an
// asset is held.
void QimuWindow::_set_combo_options(QComboBox* combo, const QString& label, const QList<FacetOption>& entries) {
    // Value and text are read before clear() discards them; the text is needed to add the entry
    // again for a held asset.
    const QString noted = combo_value(combo);
    const QString noted_text = combo->currentText();
    // Clearing and filling changes the current index several times, and each change would
    // otherwise be signalled as a new filter.
    const QSignalBlocker blocker(combo);
    combo->clear();
    combo->addItem(label, QString());
    for (const FacetOption& entry : entries) combo->addItem(entry.label, entry.value);
    int index = 0;
    // Starts at 1 because entry 0 is the "all" entry, which is already the default result.
    for (int i = 1; i < combo->count(); ++i) {
        if (combo->itemData(i).toString() == noted) {
            index = i;
            break;
        }
    }
    // The value the held asset was found by stays chosen after an edit took it from the last
    // asset that had it: the filter is the user's to change.
    if (index == 0 && !noted.isEmpty() && _held_asset_id) {
        combo->addItem(noted_text, noted);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

void QimuWindow::_refresh_filter_options() {
    if (filter_combos.empty()) return;
    // The options list what the whole library holds; taking it in refreshes them.
    if (_first_records_shown) {
        _take_whole_library();
        return;
    }
    // A value that vanishes can widen what the boxes filled before it offer, so a changed pass
    // is followed by one more.
    for (int pass = 0; pass < 2; ++pass) {
        bool changed = false;
        for (const auto& [key, label] : filter_boxes()) {
            // at() throws for a missing key, so once filter_combos has any box it must have one
            // for each key in filter_boxes.
            QComboBox* combo = filter_combos.at(key);
            const QString noted = combo_value(combo);
            // The options depend on the other filters as they stand now, including boxes already
            // refilled in this pass. If the last box drops its value, the earlier ones were
            // computed with a filter that no longer applies, hence the second pass.
            _set_combo_options(combo, label, library_->facet_options(key, current_nav, _current_filters(), search->text()));
            changed = changed || combo_value(combo) != noted;
        }
        if (!changed) break;
    }
}

void QimuWindow::_filter_navigation_changed() {
    _guarded(QStringLiteral("filter_navigation_changed"), [this] {
        // Released first, as _set_combo_options would otherwise keep a vanished value chosen for
        // the sake of the held asset.
        _release_held_asset(false);
        _refresh_filter_options();
        _apply_current_view();
        // While a history entry is being restored, the filters are set by the program and must not
        // count as a new step by the user.
        if (!_restoring_navigation_history) _history_restart_timer();
    });
}

void QimuWindow::_search_navigation_changed() {
    _guarded(QStringLiteral("search_navigation_changed"), [this] {
        _release_held_asset(false);
        _refresh_filter_options();
        _apply_current_view();
        if (!_restoring_navigation_history) _history_restart_timer();
    });
}

void QimuWindow::_reset_filters() {
    _guarded(QStringLiteral("reset_filters"), [this] {
        _release_held_asset(false);
        for (const auto& [key, combo] : filter_combos) {
            // Blocked so that resetting several boxes does not reload the view once per box; the
            // calls below do it for all of them together.
            const QSignalBlocker blocker(combo);
            combo->setCurrentIndex(0);
        }
        if (!search->text().isEmpty()) search->clear();
        _refresh_filter_options();
        // The explicit empty list drops the selection. Leaving the argument out would keep the
        // grid's present one.
        _apply_current_view(QList<qint64>{});
    });
}

// ----- view modes ------------------------------------------------------------------------------

void QimuWindow::_restore_view_preferences() {
    _guarded(QStringLiteral("restore_view_preferences"), [this] {
        if (ImmersiveGallery* g = immersive_gallery()) {
            const QString level = combo_value(gallery_effect_combo);
            g->set_effect_level(level.isEmpty() ? QStringLiteral("standard") : level);
        }
        // The view pages are 0 for the grid, 1 for the list and 2 for the gallery. A saved gallery
        // mode wins over the saved management view, which remains the one to return to.
        int index = 0;
        if (ui_preferences_->get(QStringLiteral("view_mode"), QStringLiteral("management")) ==
            QStringLiteral("gallery")) {
            index = 2;
        } else if (ui_preferences_->get(QStringLiteral("management_view"), QStringLiteral("grid")) ==
                   QStringLiteral("list")) {
            index = 1;
        }
        view_stack->setCurrentIndex(index);
        // Called explicitly because setCurrentIndex signals nothing when the saved page is already
        // the current one.
        _update_view_buttons();
        _sync_asset_details_panel();
    });
}

void QimuWindow::_switch_management_view(int index) {
    _guarded(QStringLiteral("switch_management_view"), [this, index] {
        if (index != 0 && index != 1) return;
        if (view_stack->currentIndex() == index) {
            // Choosing the view already shown causes no page change, so the buttons are put right
            // here instead of in _view_changed.
            _update_view_buttons();
        } else {
            view_stack->setCurrentIndex(index);
        }
    });
}

void QimuWindow::_switch_to_management_mode() {
    _guarded(QStringLiteral("switch_to_management_mode"), [this] {
        const bool list =
            ui_preferences_->get(QStringLiteral("management_view"), QStringLiteral("grid")) == QStringLiteral("list");
        view_stack->setCurrentIndex(list ? 1 : 0);
    });
}

void QimuWindow::_switch_to_gallery_mode() {
    _guarded(QStringLiteral("switch_to_gallery_mode"), [this] {
        ImmersiveGallery* g = immersive_gallery();
        // The gallery is moved to the first selected asset before the page changes. _view_changed
        // then makes the gallery's current image the selection, and in the other order that would
        // be the image from the last visit.
        const QList<qint64> selected = _selected_asset_ids_in_visible_order();
        if (g && !selected.isEmpty()) g->select_item(selected.first(), false);
        view_stack->setCurrentIndex(2);
        if (g) g->setFocus();
    });
}

void QimuWindow::_view_changed(int index) {
    _guarded(QStringLiteral("view_changed"), [this, index] {
        _update_view_buttons();
        _sync_asset_details_panel();
        ImmersiveGallery* g = immersive_gallery();
        if (g) g->set_active(index == 2);
        if (index == 2 && g) {
            if (const auto current = g->current_item_id()) _handle_gallery_current(*current);
        }
        // While preferences are being restored, the page change must not write them back or record
        // a history step.
        if (_restoring_ui_preferences) return;
        if (index == 2) {
            ui_preferences_->set(QStringLiteral("view_mode"), QStringLiteral("gallery"));
        } else {
            // The management view is saved under its own key and left alone in gallery mode, so
            // _switch_to_management_mode can return to the grid or list used last.
            ui_preferences_->set(QStringLiteral("management_view"), index == 1 ? QStringLiteral("list")
                                                                               : QStringLiteral("grid"));
            ui_preferences_->set(QStringLiteral("view_mode"), QStringLiteral("management"));
        }
        if (!_restoring_navigation_history) _record_navigation_state();
    });
}

void QimuWindow::_gallery_effect_changed(int /*index*/) {
    _guarded(QStringLiteral("gallery_effect_changed"), [this] {
        const QString value = combo_value(gallery_effect_combo);
        const QString level = value.isEmpty() ? QStringLiteral("standard") : value;
        if (ImmersiveGallery* g = immersive_gallery()) g->set_effect_level(level);
        // The effect is applied in any case, but saved only when the user chose it and not while
        // the preferences are being restored.
        if (!_restoring_ui_preferences) ui_preferences_->set(QStringLiteral("gallery_effect"), level);
    });
}

void QimuWindow::_update_gallery_buttons() {
    ImmersiveGallery* g = immersive_gallery();
    if (!g) return;
    const int index = g->current_index();
    const int count = static_cast<int>(g->records().size());
    // With three images, index 0 allows only next, index 2 only previous, and index 1 both. An
    // index of -1 disables both.
    gallery_previous_button->setEnabled(index > 0);
    gallery_next_button->setEnabled(index >= 0 && index < count - 1);
}

// ----- selection -------------------------------------------------------------------------------

void QimuWindow::_handle_grid_selection() {
    _guarded(QStringLiteral("handle_grid_selection"), [this] {
        // Setting the selection in the other views can bring their handlers back here; the flag
        // makes such a call return at once.
        if (_syncing_selection) return;
        const QList<qint64> ids = grid->selected_ids();
        _syncing_selection = true;
        _sync_list_selection(ids);
        if (!ids.isEmpty()) {
            // An empty selection leaves the gallery on its image, as there is no asset to move it
            // to.
            if (ImmersiveGallery* g = immersive_gallery()) g->select_item(ids.first(), false);
        }
        _show_details(ids);
        _syncing_selection = false;
        // Runs after the views agree, so that the current history entry is updated with the
        // finished selection.
        _update_current_history_snapshot();
    });
}

void QimuWindow::_handle_list_selection() {
    _guarded(QStringLiteral("handle_list_selection"), [this] {
        if (_syncing_selection) return;
        // The selected rows in row order, without visiting every row.
        QModelIndexList rows = list_view->selectionModel()->selectedRows();
        // The selection model gives rows in no promised order. Sorting makes the first id the
        // topmost row, which is the one the gallery moves to.
        std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        QList<qint64> ids;
        ids.reserve(rows.size());
        for (const QModelIndex& row : std::as_const(rows)) ids << row.data(Qt::UserRole).toLongLong();
        _syncing_selection = true;
        grid->set_selected_ids(ids);
        if (!ids.isEmpty()) {
            if (ImmersiveGallery* g = immersive_gallery()) g->select_item(ids.first(), false);
        }
        _show_details(ids);
        _syncing_selection = false;
        _update_current_history_snapshot();
    });
}

void QimuWindow::_handle_gallery_current(qint64 item_id) {
    // The grid holds exactly the visible records.
    if (grid->asset_index(item_id) < 0) return;
    // The gallery shows one image at a time, so its current image replaces a larger selection in
    // the grid and the list.
    const QList<qint64> ids{item_id};
    _syncing_selection = true;
    grid->set_selected_ids(ids);
    _sync_list_selection(ids);
    _show_details(ids);
    _syncing_selection = false;
    _update_current_history_snapshot();
}

void QimuWindow::_sync_list_selection(const QList<qint64>& ids) {
    // Rows are found through the grid's index (the list shows the grid's records in the same
    // order); a row that does not hold the id it should is looked for the slow way.
    QList<int> rows;
    rows.reserve(ids.size());
    for (qint64 id : ids) {
        int row = static_cast<int>(grid->asset_index(id));
        if (list_view->asset_id(row) != id) {
            row = -1;
            for (int r = 0; r < list_view->count(); ++r) {
                if (list_view->asset_id(r) == id) {
                    row = r;
                    break;
                }
            }
        }
        // Ids found in neither way are left out, so an asset that is not listed simply goes
        // unselected.
        if (row >= 0) rows << row;
    }
    std::sort(rows.begin(), rows.end());
    // Runs of neighbouring rows become one range, so a large selection stays a few ranges.
    QItemSelection selection;
    QAbstractItemModel* model = list_view->model();
    // Sorted rows 2, 3, 4, 7 give the ranges 2–4 and 7–7. The test is "at most one more", so a row
    // that occurs twice stays within its run.
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows[j + 1] <= rows[j] + 1) ++j;
        selection.select(model->index(rows[i], 0), model->index(rows[j], 0));
        i = j + 1;
    }
    const QSignalBlocker blocker(list_view);
    list_view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // The list's view repaints from its selection model, whose signals were blocked.
    list_view->viewport()->update();
}

void QimuWindow::_show_details(const QList<qint64>& selected_ids) {
    // A false result means the pending edit could not be settled, so the panel keeps what it shows
    // and the new selection is not displayed.
    if (!_settle_pending_autosave(selected_ids, false)) return;
    if (_held_asset_id && selected_ids != QList<qint64>{*_held_asset_id}) _release_held_asset(true);
    // Remembered before the panel changes; the save status further down is cleared when the asset
    // shown is no longer this one.
    const std::optional<qint64> shown = details->record_id();
    // An edit that is still pending keeps its texts in the panel while its asset stays shown.
    const bool keeps_edit = _autosave_dirty && _autosave_record_id && shown == _autosave_record_id &&
                            selected_ids == QList<qint64>{*shown};
    if (keeps_edit) {
        // nothing to show anew
    } else if (selected_ids.size() > 1) {
        QList<AssetRecord> known;
        // Ids without a loaded record are skipped, so the panel may be given fewer records than
        // were selected.
        for (qint64 id : selected_ids) {
            if (const auto found = records_by_id.constFind(id); found != records_by_id.cend()) known << *found;
        }
        details->set_multi_selection(known);
    } else {
        // Stays empty when nothing is selected or the record is not loaded. The count passed
        // along, 0 or 1, tells the panel which of the two it is.
        std::optional<QVariantMap> record;
        if (selected_ids.size() == 1) {
            if (const auto found = records_by_id.constFind(selected_ids.first()); found != records_by_id.cend()) {
                record = *found;
            }
        }
        details->set_record(record, static_cast<int>(selected_ids.size()));
    }
    // The save status speaks of the asset it was shown for.
    if (details->record_id() != shown || !details->record_id()) details->set_save_status(QString());
    // The panel's editability rests on the library's writability alone; the rest of the write
    // mode is only worth redoing when that has changed.
    const bool writable = library_ && library_->writable();
    if (_applied_library_writable != writable) {
        _applied_library_writable = writable;
        _apply_write_mode();
    }
}

void QimuWindow::_populate_list() {
    const QSignalBlocker blocker(list_view);
    // Pictures are decoded only for the rows that come into view (the list asks for them); row r
    // shows visible_records[r].
    list_view->set_picture_resolver([this](int row, qint64 id) {
        AssetRecord record;
        // The list may ask for a picture after visible_records has changed, so the row is trusted
        // only if it still holds the same id. Otherwise the record is looked up by id, and an
        // unknown id yields an empty record and no picture.
        if (row >= 0 && row < visible_records.size() && visible_records[row].id() == id) {
            record = visible_records[row];
        } else {
            record = records_by_id.value(id);
        }
        if (record.isEmpty()) return QString();
        // Prefers the thumbnail; if none results or its file does not exist, the asset's own image
        // path is used.
        QString picture = ensure_thumbnail(record, library_->thumb_dir, library_->writable());
        if (picture.isEmpty() || !QFileInfo::exists(picture))
            picture = record.value(QStringLiteral("image_path")).toString();
        return picture;
    });
    // Set after the resolver, so that the new rows already find it when they ask for their
    // pictures.
    list_view->set_records(visible_records);
}

}  // namespace qimu
