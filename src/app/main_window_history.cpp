#include <algorithm>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "app/main_window.h"
#include "library/ui_preferences.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/immersive_gallery.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

// Back and forward through the places the user visited. An entry keeps everything needed to show
// its place again (search, filters, view, selection, scroll positions, gallery item); moving around
// within one place refreshes the current entry instead of piling up new ones.

namespace qimu {

namespace {

const QString NAV = QStringLiteral("nav");
const QString SEARCH = QStringLiteral("search");
const QString FILTERS = QStringLiteral("filters");
const QString VIEW_INDEX = QStringLiteral("view_index");
const QString SELECTED_IDS = QStringLiteral("selected_ids");
const QString GRID_SCROLL = QStringLiteral("grid_scroll");
const QString LIST_SCROLL = QStringLiteral("list_scroll");
const QString GALLERY_ID = QStringLiteral("gallery_id");
// The header's name of the place, for a place whose row is gone by the time it is shown again.
const QString TITLE = QStringLiteral("title");

inline constexpr int GALLERY_VIEW_INDEX = 2;

int vertical_scroll(const QAbstractScrollArea* area) {
    return area ? area->verticalScrollBar()->value() : 0;
}

}  // namespace

QVariantMap QimuWindow::_capture_navigation_state() const {
    QVariantMap state;
    state.insert(NAV, current_nav);
    state.insert(SEARCH, search ? search->text() : QString());
    state.insert(FILTERS, filter_combos.empty() ? QVariantMap() : _current_filters());
    state.insert(VIEW_INDEX, view_stack ? view_stack->currentIndex() : 0);
    QVariantList selected;
    for (qint64 id : _selected_asset_ids_in_visible_order()) selected << id;
    state.insert(SELECTED_IDS, selected);
    state.insert(GRID_SCROLL, vertical_scroll(grid_scroll));
    state.insert(LIST_SCROLL, vertical_scroll(list_view));
    std::optional<qint64> gallery_id;
    if (const ImmersiveGallery* g = immersive_gallery()) gallery_id = g->current_item_id();
    state.insert(GALLERY_ID, gallery_id ? QVariant(*gallery_id) : QVariant());
    state.insert(TITLE, collection_title ? collection_title->text() : QString());
    return state;
}

QVariantList QimuWindow::_navigation_identity(const QVariantMap& state) {
    // A QVariantMap iterates in key order, so the pairs come out sorted by key.
    QVariantList filters;
    const QVariantMap values = state.value(FILTERS).toMap();
    for (auto it = values.cbegin(); it != values.cend(); ++it) filters << QVariant(QVariantList{it.key(), it.value().toString()});
    return {state.value(NAV).toString(), state.value(SEARCH).toString(), filters, state.value(VIEW_INDEX).toInt()};
}

void QimuWindow::_reset_navigation_history() {
    // The timer belongs to the window from its start; the history takes its time-outs from here on.
    connect(navigation_history_timer_, &QTimer::timeout, this, &QimuWindow::_navigation_history_timeout,
            Qt::UniqueConnection);
    navigation_history_timer_->stop();
    _navigation_history = {_capture_navigation_state()};
    _navigation_history_index = 0;
    _update_navigation_history_buttons();
}

void QimuWindow::_update_current_history_snapshot() {
    // Halfway through a restore the widgets show a mix of two places; the entry keeps what it
    // recorded until the restore is over.
    if (_restoring_navigation_history) return;
    if (_navigation_history_index < 0 || _navigation_history_index >= _navigation_history.size()) return;
    const QVariantMap snapshot = _capture_navigation_state();
    if (_navigation_identity(_navigation_history.at(_navigation_history_index)) == _navigation_identity(snapshot)) {
        _navigation_history[_navigation_history_index] = snapshot;
    }
}

void QimuWindow::_record_navigation_state() {
    if (_restoring_navigation_history || !view_stack) return;
    const QVariantMap snapshot = _capture_navigation_state();
    if (_navigation_history_index >= 0 && _navigation_history_index < _navigation_history.size() &&
        _navigation_identity(_navigation_history.at(_navigation_history_index)) == _navigation_identity(snapshot)) {
        _navigation_history[_navigation_history_index] = snapshot;
        _update_navigation_history_buttons();
        return;
    }
    // A new place after going back forgets the way ahead, as a browser does.
    _navigation_history = _navigation_history.mid(0, _navigation_history_index + 1);
    _navigation_history << snapshot;
    _navigation_history_index = static_cast<int>(_navigation_history.size()) - 1;
    _update_navigation_history_buttons();
}

void QimuWindow::_navigate_back() {
    _guarded(QStringLiteral("navigate_back"), [this] {
        if (_navigation_history_index <= 0) {
            _update_navigation_history_buttons();
            return;
        }
        navigation_history_timer_->stop();
        _update_current_history_snapshot();
        --_navigation_history_index;
        // A copy: the restore must not read an entry that the steps it triggers could replace.
        const QVariantMap entry = _navigation_history.at(_navigation_history_index);
        _restore_navigation_state(entry);
    });
}

void QimuWindow::_navigate_forward() {
    _guarded(QStringLiteral("navigate_forward"), [this] {
        if (_navigation_history_index < 0 || _navigation_history_index >= _navigation_history.size() - 1) {
            _update_navigation_history_buttons();
            return;
        }
        navigation_history_timer_->stop();
        _update_current_history_snapshot();
        ++_navigation_history_index;
        // A copy: the restore must not read an entry that the steps it triggers could replace.
        const QVariantMap entry = _navigation_history.at(_navigation_history_index);
        _restore_navigation_state(entry);
    });
}

void QimuWindow::_restore_navigation_state(const QVariantMap& state) {
    struct RestoreEnd {
        QimuWindow* window;
        ~RestoreEnd() {
            window->_restoring_navigation_history = false;
            window->_update_navigation_history_buttons();
        }
    };
    _restoring_navigation_history = true;
    const RestoreEnd end{this};
    // Going back or forward leaves what was being edited.
    _release_held_asset(false);

    const QString nav = state.value(NAV).toString();
    current_nav = nav.isEmpty() ? QStringLiteral("all") : nav;

    for (const auto& [key, combo] : filter_combos) {
        const QSignalBlocker blocker(combo);
        combo->setCurrentIndex(0);
    }
    {
        const QSignalBlocker blocker(search);
        search->setText(state.value(SEARCH).toString());
    }
    _refresh_filter_options();
    const QVariantMap filters = state.value(FILTERS).toMap();
    for (const auto& [key, combo] : filter_combos) {
        const QSignalBlocker blocker(combo);
        const QString wanted = filters.value(key).toString();
        int index = 0;
        for (int i = 1; i < combo->count(); ++i) {
            if (combo->itemData(i).toString() == wanted) {
                index = i;
                break;
            }
        }
        combo->setCurrentIndex(index);
    }
    _refresh_filter_options();

    view_stack->setCurrentIndex(std::clamp(state.value(VIEW_INDEX).toInt(), 0, GALLERY_VIEW_INDEX));

    if (QTreeWidgetItem* row = _find_navigation_item(current_nav)) {
        const QSignalBlocker blocker(nav_tree);
        nav_tree->setCurrentItem(row);
        nav_tree->scrollToItem(row);
        if (collection_title) collection_title->setText(row->text(0));
    } else if (collection_title) {
        // A folder deleted meanwhile shows empty under its own name, not the name of the place
        // shown before.
        collection_title->setText(state.value(TITLE).toString());
    }

    if (current_nav.startsWith(QStringLiteral("workflow:"))) {
        _open_module_place(current_nav);
    } else {
        QList<qint64> selected;
        for (const QVariant& id : state.value(SELECTED_IDS).toList()) selected << id.toLongLong();
        _apply_current_view(selected);
    }

    const QVariant gallery_id = state.value(GALLERY_ID);
    if (ImmersiveGallery* g = immersive_gallery(); g && gallery_id.isValid() && !gallery_id.isNull()) {
        // Only the gallery view takes its item as the selection; in grid or list the gallery item
        // merely follows the first selected asset, and reporting it would cut a multiple
        // selection down to that one asset.
        const qint64 id = gallery_id.toLongLong();
        g->select_item(id, false);
        if (view_stack->currentIndex() == GALLERY_VIEW_INDEX && g->current_item_id() == id) {
            _handle_gallery_current(id);
        }
    }

    // The grid and the list lay out their new rows later; the positions are set again once they have.
    const int grid_value = state.value(GRID_SCROLL).toInt();
    const int list_value = state.value(LIST_SCROLL).toInt();
    auto set_scroll = [this, grid_value, list_value] {
        if (grid_scroll) grid_scroll->verticalScrollBar()->setValue(grid_value);
        if (list_view) list_view->verticalScrollBar()->setValue(list_value);
    };
    if (list_view) list_view->doItemsLayout();
    set_scroll();
    QTimer::singleShot(0, this, set_scroll);

    ui_preferences_->set(QStringLiteral("last_navigation"), current_nav);
}

void QimuWindow::_update_navigation_history_buttons() {
    const int count = static_cast<int>(_navigation_history.size());
    const bool back = _navigation_history_index > 0;
    const bool forward = _navigation_history_index >= 0 && _navigation_history_index < count - 1;
    for (auto [button, enabled] : {std::pair{navigation_back_button, back}, std::pair{navigation_forward_button, forward}}) {
        if (!button) continue;
        button->setEnabled(enabled);
        button->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
}

void QimuWindow::_history_leave() {
    navigation_history_timer_->stop();
    _update_current_history_snapshot();
}

void QimuWindow::_history_restart_timer() { navigation_history_timer_->start(); }

void QimuWindow::_navigation_history_timeout() {
    _guarded(QStringLiteral("record_navigation_state"), [this] { _record_navigation_state(); });
}

}  // namespace qimu
