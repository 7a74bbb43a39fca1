/*
 * Turns drags over the navigation rows into requests: dropEvent reads the payload and the row
 * under the pointer and emits a signal, and no row is moved here. A drag begun in the tree runs
 * from startDrag through _begin_drag into the blocking QDrag::exec, during which the move, drop
 * and key handlers do their work, and ends in _finish_drag. Bookmark drags are reorderings beside
 * the remembered source row and show a line between rows; the other payloads, which may come from
 * elsewhere, highlight the target row instead. Both remembered row pointers are dropped before the
 * model resets or removes rows. The delegate at the end paints an item's text flush right over the
 * style's normal drawing.
 */
#include "views/navigation_tree.h"

#include <algorithm>

#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>

#include "library/config.h"
#include "views/asset_drag.h"

namespace qimu {

namespace {

const QColor DROP_TARGET_BACKGROUND(QStringLiteral("#514329"));
constexpr double BOOKMARK_DRAG_OPACITY = 0.78;

// A null row gives an empty kind, so the result of itemAt(), which is null over empty space, can
// be passed straight in.
QString kind_of(const QTreeWidgetItem* item) { return item ? item->data(0, NAV_KIND_ROLE).toString() : QString(); }

// Empty space has no flag and counts as closed; payloads that may land there need their own test
// for a null target, as in _drop_valid.
bool has_drop_flag(const QTreeWidgetItem* item) { return item && item->flags().testFlag(Qt::ItemIsDropEnabled); }

bool is_file_library_target(const QString& kind) {
    return kind == nav_kind::FILE_LIBRARY_ROOT || kind == nav_kind::FILE_LIBRARY_CATEGORY;
}

// Ids travel as plain ASCII; anything else is not one of our payloads.
std::optional<QString> ascii_text(const QByteArray& bytes) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and slip
    // past the comparison.
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    // Below 0x80 Latin-1 and ASCII agree, so nothing is altered. Empty input gives an empty
    // string, not nullopt.
    return QString::fromLatin1(bytes);
}

// Every kind but FOLDER falls through to the category role, so pass only folder or category rows.
int id_role_of(const QString& kind) { return kind == nav_kind::FOLDER ? FOLDER_ID_ROLE : FILE_CATEGORY_ID_ROLE; }

// The place of `item` among the children of its parent that are of the same kind.
std::optional<int> place_among_kind(const QTreeWidgetItem* parent, const QTreeWidgetItem* item, const QString& kind) {
    // A top-level row has no parent item; the caller has to choose a place for it.
    if (!parent) return std::nullopt;
    int place = 0;
    for (int i = 0; i < parent->childCount(); ++i) {
        const QTreeWidgetItem* child = parent->child(i);
        // Rows of other kinds are skipped without being counted: in [other, A, B] the place of B
        // is 1, though its child index is 2.
        if (kind_of(child) != kind) continue;
        if (child == item) return place;
        ++place;
    }
    return std::nullopt;
}

// The place of the row of `kind` with id `id` among `parent`'s rows of that kind.
std::optional<int> place_of_id(const QTreeWidgetItem* parent, const QString& kind, const QString& id) {
    if (!parent) return std::nullopt;
    const int role = id_role_of(kind);
    int place = 0;
    for (int i = 0; i < parent->childCount(); ++i) {
        const QTreeWidgetItem* child = parent->child(i);
        if (kind_of(child) != kind) continue;
        // Ids are compared as text for both kinds, so a folder id must come in plain decimal form,
        // as QString::number writes it.
        if (child->data(0, role).toString() == id) return place;
        ++place;
    }
    // The row lies in another container, which tells the caller that the drop does not reorder
    // within this one.
    return std::nullopt;
}

}  // namespace

NavigationTree::NavigationTree(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(2);
    setAcceptDrops(true);
    setDragEnabled(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setAutoScroll(true);
    setAutoScrollMargin(24);

    // Parented to the viewport, so the line uses the same coordinates as visualItemRect.
    _bookmark_drop_line = new QFrame(viewport());
    _bookmark_drop_line->setObjectName(QStringLiteral("bookmarkDropIndicator"));
    _bookmark_drop_line->setFrameShape(QFrame::NoFrame);
    _bookmark_drop_line->setFixedHeight(2);
    _bookmark_drop_line->setStyleSheet(QStringLiteral("background: #c58a43; border: 0;"));
    // Mouse events pass through the line to the rows beneath it.
    _bookmark_drop_line->setAttribute(Qt::WA_TransparentForMouseEvents);
    _bookmark_drop_line->hide();

    // The window rebuilds the rows while a drag may be under way; rows it takes away must not be
    // touched again.
    connect(model(), &QAbstractItemModel::modelAboutToBeReset, this, &NavigationTree::_forget_rows);
    // This fires for any removed row, even one unrelated to the drag. A running bookmark drag then
    // has no source row, and _bookmark_reorder_plan refuses it from there on.
    connect(model(), &QAbstractItemModel::rowsAboutToBeRemoved, this, &NavigationTree::_forget_rows);
}

// The model is a child of the widget and resets itself while the widget is torn down.
NavigationTree::~NavigationTree() { disconnect(model(), nullptr, this, nullptr); }

// Only the pointers are dropped. Going through _set_drop_target(nullptr) would write to the old
// row and so change the model in the middle of its own reset or removal.
void NavigationTree::_forget_rows() {
    _drop_target = nullptr;
    _bookmark_drag_source_item = nullptr;
}

void NavigationTree::set_module_write_permissions(bool library, bool file_library) {
    _library_drop_writable = library;
    _file_library_drop_writable = file_library;
    // The highlighted row was judged under the old permissions; the next drag move judges it
    // again.
    _set_drop_target(nullptr);
}

void NavigationTree::resizeEvent(QResizeEvent* event) {
    QTreeWidget::resizeEvent(event);
    emit viewport_resized();
}

void NavigationTree::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        QTreeWidgetItem* item = itemAt(event->position().toPoint());
        const QString kind = kind_of(item);
        if (kind == nav_kind::SECTION || kind == nav_kind::BOOKMARK_ROOT) {
            item->setExpanded(!item->isExpanded());
            // The press does not go on to the base class, so it opens or closes the row without
            // selecting it.
            event->accept();
            return;
        }
    }
    QTreeWidget::mousePressEvent(event);
}

// Builds the payload for `item`, or returns null when the row is missing, not draggable or of a
// kind without a payload. The bookmark state is reset first, so an earlier cancelled drag cannot
// affect this one.
std::unique_ptr<QMimeData> NavigationTree::_begin_drag(QTreeWidgetItem* item) {
    _bookmark_drag_source_item = nullptr;
    _bookmark_drag_cancelled = false;
    if (!item || !item->flags().testFlag(Qt::ItemIsDragEnabled)) return nullptr;
    const QString kind = kind_of(item);
    auto mime = std::make_unique<QMimeData>();
    if (kind == nav_kind::FOLDER) {
        // Written as decimal digits, the form that dropEvent parses back.
        mime->setData(FOLDER_MIME_TYPE, QByteArray::number(item->data(0, FOLDER_ID_ROLE).toLongLong()));
    } else if (kind == nav_kind::FILE_LIBRARY_CATEGORY) {
        mime->setData(FILE_CATEGORY_MIME_TYPE, item->data(0, FILE_CATEGORY_ID_ROLE).toString().toUtf8());
    } else if (kind == nav_kind::BOOKMARK_GROUP) {
        mime->setData(BOOKMARK_GROUP_MIME_TYPE, item->data(0, BOOKMARK_GROUP_ROLE).toString().toUtf8());
        // The payload holds only the id; the reorder plan also needs the row itself, to compare
        // parents and find its place among its siblings.
        _bookmark_drag_source_item = item;
    } else if (kind == nav_kind::BOOKMARK) {
        mime->setData(BOOKMARK_MIME_TYPE, item->data(0, BOOKMARK_ID_ROLE).toString().toUtf8());
        _bookmark_drag_source_item = item;
    } else {
        return nullptr;
    }
    return mime;
}

// Runs once exec has returned, whether the drag was dropped, refused or cancelled.
void NavigationTree::_finish_drag() {
    _clear_bookmark_drop_indicator();
    _bookmark_drag_source_item = nullptr;
    _bookmark_drag_cancelled = false;
}

// The offered actions are ignored, as each drag from this tree is a move. The dragged row is taken
// to be the current one.
void NavigationTree::startDrag(Qt::DropActions /*supported_actions*/) {
    QTreeWidgetItem* item = currentItem();
    std::unique_ptr<QMimeData> mime = _begin_drag(item);
    if (!mime) return;
    const QRect rect = visualItemRect(item);
    QPixmap snapshot = viewport()->grab(rect);
    const QString kind = kind_of(item);
    if (kind == nav_kind::BOOKMARK || kind == nav_kind::BOOKMARK_GROUP) {
        QPixmap faded(snapshot.size());
        // snapshot.size() is in device pixels, so the copy needs the same ratio. For a 200x24 row
        // at ratio 2 both pixmaps are 400x48 pixels; without this line the snapshot would be
        // painted into the top left 200x24 pixels only.
        faded.setDevicePixelRatio(snapshot.devicePixelRatio());
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        painter.setOpacity(BOOKMARK_DRAG_OPACITY);
        painter.drawPixmap(0, 0, snapshot);
        // The painter must let go of the pixmap before it is copied.
        painter.end();
        snapshot = faded;
    }
    auto* drag = new QDrag(this);
    // QDrag takes ownership of the payload, hence the release().
    drag->setMimeData(mime.release());
    if (!snapshot.isNull()) {
        drag->setPixmap(snapshot);
        // The pointer may have left the row before the drag began, so the hot spot is clamped into
        // it: for a 200x24 row, (210, -3) becomes (199, 0). The inner max keeps the upper bound
        // from dropping below 0 for an empty rect, which std::clamp does not allow.
        const QPoint hotspot = viewport()->mapFromGlobal(QCursor::pos()) - rect.topLeft();
        drag->setHotSpot(QPoint(std::clamp(hotspot.x(), 0, std::max(0, rect.width() - 1)),
                                std::clamp(hotspot.y(), 0, std::max(0, rect.height() - 1))));
    }
    // `item` may be gone when the drag ends: the window can rebuild the rows meanwhile.
    drag->exec(Qt::MoveAction);
    // exec blocks while the events of the drag are handled, so the bookmark state stays set until
    // here.
    _finish_drag();
}

// Decides by payload format alone, whatever row is under the pointer; dragMoveEvent then judges
// each position.
void NavigationTree::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* mime = event->mimeData();
    const bool ours =
        mime && (mime->hasFormat(FOLDER_MIME_TYPE) || mime->hasFormat(FILE_CATEGORY_MIME_TYPE) ||
                 mime->hasFormat(BOOKMARK_GROUP_MIME_TYPE) || mime->hasFormat(BOOKMARK_MIME_TYPE) ||
                 mime->hasFormat(ASSET_MIME_TYPE) || mime->hasFormat(FILE_LIBRARY_MIME_TYPE) || mime->hasUrls());
    if (ours) {
        event->acceptProposedAction();
        // The base handler is not called, so the state is set by hand. dropEvent, or the base
        // class on leaving, sets it back.
        setState(DraggingState);
    } else {
        event->ignore();
    }
}

// Judges every payload except bookmarks, which dragMoveEvent handles before calling this. `mime`
// must not be null. The formats are tested in the same order as in dropEvent, so a payload
// carrying several is read the same way in both. Links, assets and managed files go by the row's
// drop flag here; dropEvent adds the write permissions for them.
bool NavigationTree::_drop_valid(const QMimeData* mime, QTreeWidgetItem* target) const {
    const bool open = has_drop_flag(target);
    const QString kind = kind_of(target);
    if (mime->hasUrls()) {
        return open && (kind == nav_kind::FOLDER || is_file_library_target(kind));
    }
    if (mime->hasFormat(FILE_LIBRARY_MIME_TYPE)) return open && is_file_library_target(kind);
    if (mime->hasFormat(FILE_CATEGORY_MIME_TYPE)) {
        // A null target is the empty space below the rows, where a category may be dropped without
        // a category row as its target.
        return _file_library_drop_writable && (!target || (open && is_file_library_target(kind)));
    }
    if (mime->hasFormat(ASSET_MIME_TYPE)) return open && kind == nav_kind::FOLDER;
    if (mime->hasFormat(FOLDER_MIME_TYPE)) {
        if (!_library_drop_writable) return false;
        // Empty space and the folders section both take a folder; dropEvent then leaves the
        // placement at its defaults.
        if (!target) return true;
        if (!open) return false;
        return kind == nav_kind::FOLDER ||
               (kind == nav_kind::SECTION && target->data(0, NAV_KEY_ROLE).toString() == nav_key::FOLDERS);
    }
    return false;
}

void NavigationTree::dragMoveEvent(QDragMoveEvent* event) {
    // The base handling keeps the automatic scrolling near the edges; the decision is ours.
    QTreeWidget::dragMoveEvent(event);
    // The base class may have accepted or ignored the event already, so each path below sets the
    // answer again.
    const QMimeData* mime = event->mimeData();
    const QPoint pos = event->position().toPoint();
    QTreeWidgetItem* target = itemAt(pos);
    if (!mime) {
        _set_drop_target(nullptr);
        event->ignore();
        return;
    }
    if (mime->hasFormat(BOOKMARK_GROUP_MIME_TYPE) || mime->hasFormat(BOOKMARK_MIME_TYPE)) {
        // The line and the highlight exclude each other: each branch clears the other one's mark
        // before showing its own.
        _set_drop_target(nullptr);
        const auto plan = _bookmark_reorder_plan(mime, target, pos.y());
        if (plan) {
            _show_bookmark_drop_indicator(plan->target, plan->after);
            event->acceptProposedAction();
        } else {
            _clear_bookmark_drop_indicator();
            event->ignore();
        }
        return;
    }
    _clear_bookmark_drop_indicator();
    if (_drop_valid(mime, target)) {
        _set_drop_target(target);
        event->acceptProposedAction();
    } else {
        _set_drop_target(nullptr);
        event->ignore();
    }
}

void NavigationTree::dragLeaveEvent(QDragLeaveEvent* event) {
    _set_drop_target(nullptr);
    _clear_bookmark_drop_indicator();
    QTreeWidget::dragLeaveEvent(event);
}

// Replaces the base handler, which would move items by itself, so the highlight, the scrolling and
// the view state are ended here. Each path either emits one request and accepts, or ignores the
// event.
void NavigationTree::dropEvent(QDropEvent* event) {
    _set_drop_target(nullptr);
    stopAutoScroll();
    setState(NoState);
    const QMimeData* mime = event->mimeData();
    const QPoint pos = event->position().toPoint();
    QTreeWidgetItem* target = itemAt(pos);
    const QString kind = kind_of(target);
    if (!mime) {
        event->ignore();
        return;
    }

    if (mime->hasFormat(BOOKMARK_GROUP_MIME_TYPE) || mime->hasFormat(BOOKMARK_MIME_TYPE)) {
        _clear_bookmark_drop_indicator();
        // The plan is worked out afresh, since the rows may have changed since the last move.
        // After Escape a drop that still arrives is refused.
        const auto plan = _bookmark_drag_cancelled ? std::nullopt : _bookmark_reorder_plan(mime, target, pos.y());
        if (!plan) {
            event->ignore();
            return;
        }
        if (plan->kind == BookmarkReorderPlan::Kind::GROUP) {
            emit bookmark_group_reorder_requested(plan->id, plan->final_index);
        } else {
            emit bookmark_reorder_requested(plan->id, plan->group_id, plan->final_index);
        }
        event->setDropAction(Qt::MoveAction);
        event->accept();
        return;
    }

    const bool asset_or_folder = mime->hasFormat(ASSET_MIME_TYPE) || mime->hasFormat(FOLDER_MIME_TYPE);
    const bool file_library_data = mime->hasFormat(FILE_LIBRARY_MIME_TYPE) || mime->hasFormat(FILE_CATEGORY_MIME_TYPE);
    if ((asset_or_folder && !_library_drop_writable) || (file_library_data && !_file_library_drop_writable)) {
        event->ignore();
        return;
    }
    // Files from outside can go to either library, so the row's kind decides which permission
    // applies.
    if (mime->hasUrls() && ((kind == nav_kind::FOLDER && !_library_drop_writable) ||
                            (is_file_library_target(kind) && !_file_library_drop_writable))) {
        event->ignore();
        return;
    }

    auto accept = [event] { event->acceptProposedAction(); };

    if (mime->hasUrls()) {
        if (!target) return event->ignore();
        const QStringList paths = local_file_paths(mime);
        // With this test the signals below carry at least one path.
        if (paths.isEmpty()) return event->ignore();
        if (kind == nav_kind::FOLDER) {
            emit external_files_drop_requested(paths, target->data(0, FOLDER_ID_ROLE).toLongLong());
        } else if (kind == nav_kind::FILE_LIBRARY_ROOT) {
            // The root row stands for no particular category.
            emit external_file_library_drop_requested(paths, std::nullopt);
        } else if (kind == nav_kind::FILE_LIBRARY_CATEGORY) {
            emit external_file_library_drop_requested(paths, target->data(0, FILE_CATEGORY_ID_ROLE).toString());
        } else {
            return event->ignore();
        }
        return accept();
    }

    if (mime->hasFormat(FILE_LIBRARY_MIME_TYPE)) {
        if (!is_file_library_target(kind)) return event->ignore();
        const auto text = ascii_text(mime->data(FILE_LIBRARY_MIME_TYPE));
        if (!text) return event->ignore();
        QStringList ids;
        // One id per line, with blanks trimmed and empty lines left out: "7\n\n 9 \n" gives 7 and
        // 9.
        for (const QString& line : text->split(QLatin1Char('\n'))) {
            const QString id = line.trimmed();
            if (!id.isEmpty()) ids.append(id);
        }
        const QString category =
            kind == nav_kind::FILE_LIBRARY_CATEGORY ? target->data(0, FILE_CATEGORY_ID_ROLE).toString() : QString();
        emit managed_files_drop_requested(ids, category);
        return accept();
    }

    if (mime->hasFormat(FILE_CATEGORY_MIME_TYPE)) {
        const auto id = ascii_text(mime->data(FILE_CATEGORY_MIME_TYPE));
        if (!id) return event->ignore();
        // Stays at its defaults on the root row or empty space; only a category row gives a parent
        // and a place to compute.
        NavigationMovePlacement placement;
        if (kind == nav_kind::FILE_LIBRARY_CATEGORY) placement = _move_placement(target, pos.y(), *id);
        emit file_category_move_requested(*id, placement.parent, placement.index);
        return accept();
    }

    if (mime->hasFormat(ASSET_MIME_TYPE)) {
        if (kind != nav_kind::FOLDER) return event->ignore();
        const auto ids = parse_asset_ids(mime->data(ASSET_MIME_TYPE));
        if (!ids) return event->ignore();
        emit assets_drop_requested(*ids, target->data(0, FOLDER_ID_ROLE).toLongLong());
        return accept();
    }

    if (mime->hasFormat(FOLDER_MIME_TYPE)) {
        const auto text = ascii_text(mime->data(FOLDER_MIME_TYPE));
        // Stays false when the payload is not ASCII, so the one test below covers that case as
        // well as text that is not a number.
        bool ok = false;
        const qint64 folder_id = text ? text->trimmed().toLongLong(&ok) : 0;
        if (!ok) return event->ignore();
        NavigationMovePlacement placement;
        // The id is written out again from the parsed number, so that it matches the rows' text in
        // place_of_id even if the payload had blanks around it.
        if (kind == nav_kind::FOLDER) placement = _move_placement(target, pos.y(), QString::number(folder_id));
        std::optional<qint64> parent;
        if (placement.parent) parent = placement.parent->toLongLong();
        emit folder_move_requested(folder_id, parent, placement.index);
        return accept();
    }

    event->ignore();
}

// The row is split by height: the top quarter means before it, the bottom quarter after it, the
// middle half into it as last child. For a row at 100 with height 24 the limits are 6 and 18: a
// pointer at 104 (y = 4) goes before, 112 (y = 12) inside, 120 (y = 20) after. Exactly 6 or 18
// still counts as inside.
NavigationMovePlacement NavigationTree::_move_placement(QTreeWidgetItem* target, int pointer_y,
                                                        const QString& dragged_id) const {
    NavigationMovePlacement placement;
    if (!target) return placement;
    const QString kind = kind_of(target);
    const int role = id_role_of(kind);
    const QRect rect = visualItemRect(target);
    const double h = rect.height();
    const double y = pointer_y - rect.top();
    const QTreeWidgetItem* container = nullptr;
    int index = 0;
    if (y < 0.25 * h || y > 0.75 * h) {
        QTreeWidgetItem* parent_row = target->parent();
        // A parent row of another kind, such as a section heading, is no container by id, so the
        // parent stays unset while the place is still counted beneath that row.
        if (parent_row && kind_of(parent_row) == kind) {
            placement.parent = parent_row->data(0, role).toString();
        }
        // A target without a parent row has no place to count, so counting starts at 0.
        index = place_among_kind(parent_row, target, kind).value_or(0);
        if (y > 0.75 * h) ++index;
        container = parent_row;
    } else {
        placement.parent = target->data(0, role).toString();
        index = target->childCount();
        container = target;
    }
    // `index` counts the dragged row too when it already sits in the container. With A, B, C,
    // dropping A below C gives index 3 and own place 0, and both go into the adjustment. From
    // another container the place is nullopt.
    placement.index = adjusted_same_group_drop_index(index, place_of_id(container, kind, dragged_id));
    return placement;
}

// Shared by the move and drop handlers, so the line shown and the request sent follow the same
// rules. A plan exists only for a source row remembered from this tree and a different target of
// the same kind under the same parent; bookmarks therefore do not change group here.
std::optional<BookmarkReorderPlan> NavigationTree::_bookmark_reorder_plan(const QMimeData* mime,
                                                                          QTreeWidgetItem* target,
                                                                          int pointer_y) const {
    QTreeWidgetItem* source = _bookmark_drag_source_item;
    if (!mime || !source || !target || target == source) return std::nullopt;
    const QRect rect = visualItemRect(target);
    // The row is halved, with no zone for dropping into it. For a row at 100 with height 24 the
    // middle is 112: a pointer at 112 means before, 113 after.
    const bool after = pointer_y > rect.top() + rect.height() / 2.0;
    QTreeWidgetItem* parent = source->parent();

    BookmarkReorderPlan plan;
    plan.target = target;
    plan.after = after;
    if (mime->hasFormat(BOOKMARK_GROUP_MIME_TYPE)) {
        const auto id = ascii_text(mime->data(BOOKMARK_GROUP_MIME_TYPE));
        // Ties the payload to the remembered row; a bookmark drag from another tree would carry a
        // different id.
        if (!id || *id != source->data(0, BOOKMARK_GROUP_ROLE).toString()) return std::nullopt;
        if (kind_of(source) != nav_kind::BOOKMARK_GROUP || !parent) return std::nullopt;
        if (kind_of(target) != nav_kind::BOOKMARK_GROUP || target->parent() != parent) return std::nullopt;
        const auto target_place = place_among_kind(parent, target, nav_kind::BOOKMARK_GROUP);
        const auto source_place = place_among_kind(parent, source, nav_kind::BOOKMARK_GROUP);
        if (!target_place) return std::nullopt;
        plan.kind = BookmarkReorderPlan::Kind::GROUP;
        plan.id = *id;
        // With three groups, dragging the first below the last gives 2 + 1 = 3 as insertion place
        // and 0 as source place.
        plan.final_index = adjusted_same_group_drop_index(*target_place + (after ? 1 : 0), source_place);
        return plan;
    }
    if (mime->hasFormat(BOOKMARK_MIME_TYPE)) {
        const auto id = ascii_text(mime->data(BOOKMARK_MIME_TYPE));
        if (!id || *id != source->data(0, BOOKMARK_ID_ROLE).toString()) return std::nullopt;
        if (kind_of(source) != nav_kind::BOOKMARK || !parent) return std::nullopt;
        if (kind_of(target) != nav_kind::BOOKMARK || target->parent() != parent) return std::nullopt;
        const QString group_id = parent->data(0, BOOKMARK_GROUP_ROLE).toString();
        // The bookmark row carries its group id as well, and it must agree with that of the parent
        // row.
        if (group_id.isEmpty() || group_id != target->data(0, BOOKMARK_GROUP_ROLE).toString()) return std::nullopt;
        plan.kind = BookmarkReorderPlan::Kind::BOOKMARK;
        plan.id = *id;
        plan.group_id = group_id;
        // Both are child indexes under the same parent, which the test above has ensured.
        plan.final_index = adjusted_same_group_drop_index(parent->indexOfChild(target) + (after ? 1 : 0),
                                                          parent->indexOfChild(source));
        return plan;
    }
    return std::nullopt;
}

void NavigationTree::_show_bookmark_drop_indicator(QTreeWidgetItem* item, bool after) {
    if (!item) return _clear_bookmark_drop_indicator();
    const QRect rect = visualItemRect(item);
    // QRect::bottom() is top + height - 1, so below a row at 100 with height 24 the line starts at
    // 123 and covers 123 and 124.
    const int y = after ? rect.bottom() : rect.top();
    // A tree scrolled sideways can give a negative left edge.
    const int left = std::max(0, rect.left());
    // Ends 5 px short of the right edge: a viewport of 300 with left 40 gives 255. A very narrow
    // view still gets 1 px.
    const int width = std::max(1, viewport()->width() - left - 5);
    _bookmark_drop_line->setGeometry(left, y, width, 2);
    _bookmark_drop_line->raise();
    _bookmark_drop_line->show();
}

void NavigationTree::_clear_bookmark_drop_indicator() { _bookmark_drop_line->hide(); }

// Moves the highlight from the old row to `item`; null only clears it. The old row must still
// exist, which _forget_rows ensures. The colour is item data, so itemChanged fires for both rows.
void NavigationTree::_set_drop_target(QTreeWidgetItem* item) {
    // Move events keep coming while the pointer stays on one row; this spares the writes and the
    // repaint.
    if (item == _drop_target) return;
    // An empty variant removes the brush, so the row gets its normal background back.
    if (_drop_target) _drop_target->setData(0, Qt::BackgroundRole, QVariant());
    _drop_target = item;
    if (item) item->setBackground(0, DROP_TARGET_BACKGROUND);
    viewport()->update();
}

void NavigationTree::keyPressEvent(QKeyEvent* event) {
    // The source row is set only while a bookmark or group is dragged; otherwise Escape keeps its
    // usual meaning.
    if (event->key() == Qt::Key_Escape && _bookmark_drag_source_item) {
        // Set before the cancel, so a drop still under way is refused; _finish_drag clears it
        // again.
        _bookmark_drag_cancelled = true;
        _clear_bookmark_drop_indicator();
        QDrag::cancel();
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void NavigationCountDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QString text = opt.text;
    // The style draws background, selection and icon from `opt`; with the text left in, it would
    // be painted twice, once at the item's own alignment.
    opt.text.clear();
    // An option may come without a widget, in which case the application's style is used.
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    if (text.isEmpty()) return;
    // The painter is shared with the other cells, so font and pen must not leak out.
    painter->save();
    painter->setFont(opt.font);
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(opt.rect, Qt::AlignRight | Qt::AlignVCenter, text);
    painter->restore();
}

}  // namespace qimu
