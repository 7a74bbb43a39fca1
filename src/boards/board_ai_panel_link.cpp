// The board editor's side of the board AI panel: opening and closing it below the canvas without
// moving the canvas, its status texts, the references that follow the selected images, the
// floating toolbar over a single selected image, pinning references and library references.

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>

#include "boards/board_asset_picker.h"
#include "boards/board_canvas_view.h"
#include "boards/board_workspace.h"

namespace qimu {

namespace {

// The item type alone decides here; whether the file still exists is checked later, in
// _board_ai_reference.
bool is_direct_image(const BoardCardItem* card) {
    const QString kind = card->item_type();
    return kind == QLatin1String("asset_image") || kind == QLatin1String("external_image");
}

}  // namespace

BoardAIPanelFactory& board_ai_panel_factory() {
    static BoardAIPanelFactory factory;
    return factory;
}

// Takes effect once: a later call returns at the first check. An empty factory or one without a
// panel leaves ai_panel null, which the other methods read as having no panel. The toolbar is
// optional and is checked separately.
void BoardWorkspace::install_ai_panel(const BoardAIPanelFactory& factory) {
    if (ai_panel || !factory) return;
    const BoardAIParts parts = factory(this, view->viewport(), !writable());
    if (!parts.panel) return;
    ai_panel = parts.panel;
    ai_selection_toolbar = parts.toolbar;
    // The explicit hide has to come before addWidget, because QSplitter shows a newly added child
    // unless it was hidden on purpose.
    ai_panel->hide();
    canvas_splitter->addWidget(ai_panel);
    canvas_splitter->setStretchFactor(1, 0);
    connect(ai_panel, &BoardAIPanel::collapse_requested, this, [this] { toggle_ai_panel(false); });
    connect(ai_panel, &BoardAIPanel::status_message, this, [this](const QString& text) { _show_ai_status(text); });
    connect(ai_panel, &BoardAIPanel::choose_library_requested, this, [this] { _choose_ai_library_references(); });
    connect(ai_panel, &BoardAIPanel::use_selection_requested, this, [this] { _pin_current_ai_selection(); });
    connect(ai_panel, &BoardAIPanel::generation_ready, this,
            [this](const QVariantMap& task, const QVariantList& results, const QVariantMap& context) {
                _receive_ai_generation(task, results, context);
            });
    connect(ai_panel, &BoardAIPanel::prompt_focus_changed, this,
            [this](bool focused) { _ai_prompt_focus_changed(focused); });
    if (ai_selection_toolbar) {
        ai_selection_toolbar->hide();
        connect(ai_selection_toolbar, &BoardAISelectionToolbar::edit_requested, this,
                [this] { _open_ai_for_selected_image(AI_MODE_EDIT, true); });
        connect(ai_selection_toolbar, &BoardAISelectionToolbar::variants_requested, this,
                [this] { _open_ai_for_selected_image(AI_MODE_VARIANTS, false); });
        connect(ai_selection_toolbar, &BoardAISelectionToolbar::reference_requested, this,
                [this] { _pin_current_ai_selection(); });
    }
    connect(canvas_splitter, &QSplitter::splitterMoved, this,
            [this](int position, int index) { _ai_splitter_moved(position, index); });
    connect(view->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { _schedule_ai_toolbar_position(); });
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _schedule_ai_toolbar_position(); });
    connect(view, &BoardGraphicsView::pointer_moved, this, [this] { _schedule_ai_toolbar_position(); });
    ai_panel->set_board_context(board_id, writable(), _board_session_serial);
    _apply_writable_controls();
}

// ----- opening and closing -----------------------------------------------------------------------

void BoardWorkspace::toggle_ai_panel(std::optional<bool> visible) {
    // Without a value the panel flips; with one it goes to that state. The action's check mark is
    // set on each path, because a click may already have changed it although the panel did not
    // open.
    _guarded(QStringLiteral("toggle_ai_panel"), [this, visible] {
        if (!ai_panel) {
            ai_action->setChecked(false);
            return;
        }
        const bool open = !ai_panel->isHidden();
        const bool target = visible.value_or(!open);
        if (target == open) {
            ai_action->setChecked(target);
            return;
        }
        // Both are read before the layout changes, since showing or hiding the panel resizes the
        // viewport and shifts what it shows.
        const QPointF centre = view->mapToScene(view->viewport()->rect().center());
        const QTransform transform = view->transform();
        if (target) {
            ai_panel->show();
            // A splitter 800 high with a remembered panel height of 300 gives 500 and 300. At a
            // height of 360 with 420 remembered, the canvas keeps its floor of 120, and QSplitter
            // scales the pair 120 and 420 to the space it has.
            const int total = std::max(360, canvas_splitter->height());
            const int panel =
                std::min(BOARD_AI_PANEL_MAX_HEIGHT, std::max(BOARD_AI_PANEL_MIN_HEIGHT, _ai_panel_height));
            canvas_splitter->setSizes({std::max(120, total - panel), panel});
        } else {
            // Remembers the height for the next opening, capped at 420. A height under 180, as
            // after dragging the panel nearly shut, is not taken, so the former value stays.
            if (ai_panel->height() >= BOARD_AI_PANEL_MIN_HEIGHT)
                _ai_panel_height = std::min(BOARD_AI_PANEL_MAX_HEIGHT, ai_panel->height());
            ai_panel->hide();
        }
        ai_action->setChecked(target);
        // The viewport may get its new size only once the event loop runs, so the canvas is
        // restored one turn later. The _disposing check covers a workspace that is being torn down
        // by then.
        QTimer::singleShot(0, this, [this, centre, transform] {
            if (!_disposing) _restore_canvas_after_ai_toggle(centre, transform);
        });
    });
}

void BoardWorkspace::_toggle_ai_panel_from_action(bool checked) { toggle_ai_panel(checked); }

// The transform comes first, because centerOn turns the scene point into scroll positions under
// the transform in force. The toolbar comes last, because both calls can move the card on screen.
void BoardWorkspace::_restore_canvas_after_ai_toggle(const QPointF& centre, const QTransform& transform) {
    view->setTransform(transform);
    view->centerOn(centre);
    _update_ai_selection_toolbar();
}

void BoardWorkspace::_ai_splitter_moved(int /*position*/, int /*index*/) {
    if (ai_panel && !ai_panel->isHidden() && ai_panel->height() >= BOARD_AI_PANEL_MIN_HEIGHT)
        _ai_panel_height = std::min(BOARD_AI_PANEL_MAX_HEIGHT, ai_panel->height());
}

void BoardWorkspace::_show_ai_status(const QString& text) { notice_label->setText(text); }

void BoardWorkspace::_ai_prompt_focus_changed(bool focused) {
    // While the prompt has the focus, pasting and Esc belong to it.
    if (paste_shortcut) paste_shortcut->setEnabled(!focused);
    if (presentation_escape) presentation_escape->setEnabled(!focused);
}

// ----- references --------------------------------------------------------------------------------

QList<BoardCardItem*> BoardWorkspace::_selected_direct_images() const {
    QList<BoardCardItem*> out;
    for (BoardCardItem* card : selected())
        if (is_direct_image(card)) out << card;
    // Sorts from the lowest card to the topmost, with the item id deciding between equal z values,
    // so a selection gives the same order however selected() lists it. This order also decides
    // which images survive the cut in _pin_current_ai_selection.
    std::sort(out.begin(), out.end(), [](BoardCardItem* a, BoardCardItem* b) {
        if (a->zValue() != b->zValue()) return a->zValue() < b->zValue();
        return a->item_id() < b->item_id();
    });
    return out;
}

std::optional<BoardAIReference> BoardWorkspace::_board_ai_reference(BoardCardItem* card) const {
    const QString path = card->_main_image_path();
    // An empty path, a missing file or a folder gives no reference, so callers must handle
    // nullopt. The file is not opened or decoded here.
    if (path.isEmpty() || !QFileInfo(path).isFile()) return std::nullopt;
    QString title = card->record().value(QStringLiteral("title")).toString();
    if (title.isEmpty()) title = QFileInfo(path).fileName();
    if (title.isEmpty()) title = QStringLiteral("灵感图");
    return BoardAIReference{path, card->item_id(), title};
}

// Sends the whole current selection to the panel without cutting it to the limit. An empty list is
// sent too, so the panel also learns that nothing is selected any more. Images without a file are
// left out and reported in one notice, however many there are.
void BoardWorkspace::_sync_ai_selection() {
    if (!ai_panel || _disposing) return;
    QList<BoardAIReference> references;
    bool skipped = false;
    for (BoardCardItem* card : _selected_direct_images()) {
        if (const std::optional<BoardAIReference> reference = _board_ai_reference(card))
            references << *reference;
        else
            skipped = true;
    }
    if (skipped) notice_label->setText(QStringLiteral("部分选中图片文件不存在或损坏，已忽略无效参考图"));
    ai_panel->sync_selected_references(references);
    _update_ai_selection_toolbar();
}

void BoardWorkspace::_open_ai_for_selected_image(const QString& mode, bool focus_prompt) {
    _guarded(QStringLiteral("open_ai_for_selected_image"), [this, mode, focus_prompt] {
        if (!ai_panel) return;
        if (_selected_direct_images().size() != 1) {
            _show_ai_status(QStringLiteral("请先选择一张灵感板图片"));
            return;
        }
        _sync_ai_selection();
        ai_panel->set_mode(mode);
        toggle_ai_panel(true);
        // Focus is asked for one turn later, after the panel has been shown and the current event
        // is finished.
        if (focus_prompt)
            QTimer::singleShot(0, this, [this] {
                if (ai_panel && !_disposing) ai_panel->focus_prompt();
            });
    });
}

void BoardWorkspace::_pin_current_ai_selection() {
    _guarded(QStringLiteral("pin_ai_selection"), [this] {
        if (!ai_panel) return;
        const QList<BoardCardItem*> images = _selected_direct_images();
        if (images.isEmpty()) {
            _show_ai_status(QStringLiteral("当前选择中没有可作为参考图的图片"));
            return;
        }
        // Too many images is not an error: with seven selected, the five lowest in stacking order
        // are tried.
        if (images.size() > BOARD_AI_MAX_REFERENCES)
            _show_ai_status(QStringLiteral("已选择 %1 张图片，参考图最多 %2 张；只采用前 %2 张")
                                .arg(images.size())
                                .arg(BOARD_AI_MAX_REFERENCES));
        int pinned = 0;
        for (BoardCardItem* card : images.mid(0, BOARD_AI_MAX_REFERENCES)) {
            const std::optional<BoardAIReference> reference = _board_ai_reference(card);
            if (reference && ai_panel->pin_reference(reference->path, reference->title)) ++pinned;
        }
        if (pinned > 0) {
            toggle_ai_panel(true);
            _show_ai_status(QStringLiteral("已将 %1 张选中图片设为参考图").arg(pinned));
        }
    });
}

void BoardWorkspace::_choose_ai_library_references() {
    _guarded(QStringLiteral("choose_ai_library_references"), [this] {
        if (!ai_panel) return;
        if (!asset_catalog_provider) {
            _show_ai_status(QStringLiteral("当前素材库不可用"));
            return;
        }
        // Free places are counted against all references the panel reports: with three of them,
        // two places remain and only the first two picked ids are looked up.
        const int remaining = BOARD_AI_MAX_REFERENCES - int(ai_panel->reference_paths().size());
        if (remaining <= 0) {
            _show_ai_status(QStringLiteral("参考图最多只能添加 5 张"));
            return;
        }
        const AssetCatalogSnapshot snapshot = asset_catalog_provider();
        BoardAssetCatalog catalog;
        catalog.records = snapshot.records;
        catalog.folders = snapshot.folders;
        catalog.folder_assets = snapshot.folder_assets;
        const std::optional<QList<qint64>> ids = board_dialog_hooks().pick_assets(this, catalog, asset_resolver);
        if (!ids) return;
        QStringList paths;
        for (const qint64 id : ids->mid(0, remaining)) {
            // The picker returns ids, so each path is looked up here. Without a resolver, for an
            // unknown id, or when image_path is empty or names no file, the pick is passed over.
            const std::optional<QVariantMap> asset = asset_resolver ? asset_resolver(id) : std::nullopt;
            const QString path = asset ? asset->value(QStringLiteral("image_path")).toString() : QString();
            if (!path.isEmpty() && QFileInfo(path).isFile()) paths << path;
        }
        ai_panel->add_reference_paths(paths);
    });
}

// ----- the floating toolbar ----------------------------------------------------------------------

void BoardWorkspace::_schedule_ai_toolbar_position() {
    // Waits one turn of the event loop, so the change behind the call can take effect before
    // positions are read. Each queued update works from the state it finds then.
    if (_disposing || !ai_selection_toolbar) return;
    QTimer::singleShot(0, this, [this] {
        if (!_disposing) _update_ai_selection_toolbar();
    });
}

void BoardWorkspace::_update_ai_selection_toolbar() {
    if (_disposing || !ai_selection_toolbar) return;
    const QList<BoardCardItem*> images = _selected_direct_images();
    if (images.size() != 1 || _presenting) {
        ai_selection_toolbar->hide();
        return;
    }
    const QRectF body = images.first()->scene_body_rect();
    // All four corners are mapped and the smaller or larger y is taken below, so the edges come
    // out right even if the view's transform turns the card.
    const QPointF top_left = view->mapFromScene(body.topLeft());
    const QPointF top_right = view->mapFromScene(body.topRight());
    const QPointF bottom_left = view->mapFromScene(body.bottomLeft());
    const QPointF bottom_right = view->mapFromScene(body.bottomRight());
    ai_selection_toolbar->adjustSize();
    const QSize size = ai_selection_toolbar->sizeHint().expandedTo(ai_selection_toolbar->size());
    const QSize area = view->viewport()->size();
    // Centred over the image: corners at 100 and 300 with a toolbar 120 wide give x = 140. The
    // inner max keeps the upper bound at 4 or more, since std::clamp needs bounds in order even
    // when the viewport is narrower than the toolbar.
    int x = int(std::nearbyint((top_left.x() + top_right.x() - size.width()) / 2.0));
    x = std::clamp(x, 4, std::max(4, area.width() - size.width() - 4));
    // Sits 8 pixels above the image, or 8 below it if that would come nearer than 4 to the top.
    // With a toolbar 30 high, a top edge at 50 gives 12; a top edge at 30 gives -8, so a bottom
    // edge at 230 puts it at 238.
    double y = std::min(top_left.y(), top_right.y()) - size.height() - 8;
    if (y < 4) y = std::max(bottom_left.y(), bottom_right.y()) + 8;
    const int top = std::clamp(int(std::lround(y)), 4, std::max(4, area.height() - size.height() - 4));
    ai_selection_toolbar->move(x, top);
    ai_selection_toolbar->show();
    ai_selection_toolbar->raise();
}

}  // namespace qimu
