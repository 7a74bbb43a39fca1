#pragma once

#include <memory>
#include <optional>

#include <QStringList>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include "views/navigation_vocabulary.h"

class QFrame;
class QMimeData;

namespace qimu {

// Where a bookmark or bookmark group lands when dropped within its own parent.
struct BookmarkReorderPlan {
    enum class Kind { GROUP, BOOKMARK };
    Kind kind = Kind::BOOKMARK;
    QString id;
    // The group the bookmark lies in; empty for a group move.
    QString group_id;
    int final_index = 0;
    QTreeWidgetItem* target = nullptr;
    bool after = false;
};

// Where a folder or category lands: its new parent (none for the top level) and its final index.
struct NavigationMovePlacement {
    std::optional<QString> parent;
    int index = NAVIGATION_APPEND_INDEX;
};

// The sidebar tree. It turns presses, drags and drops on its rows into requests; the window fills it,
// carries out every request and rebuilds it. It never moves its own rows.
class NavigationTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit NavigationTree(QWidget* parent = nullptr);
    ~NavigationTree() override;

    void set_module_write_permissions(bool library, bool file_library);

    bool library_drop_writable() const { return _library_drop_writable; }
    bool file_library_drop_writable() const { return _file_library_drop_writable; }
    QTreeWidgetItem* drop_target() const { return _drop_target; }
    QFrame* bookmark_drop_line() const { return _bookmark_drop_line; }
    bool bookmark_drag_cancelled() const { return _bookmark_drag_cancelled; }

    // The payload a drag of `item` carries, or null when the row cannot be dragged. A bookmark or
    // group row becomes the bookmark drag source until `_finish_drag`.
    std::unique_ptr<QMimeData> _begin_drag(QTreeWidgetItem* item);
    void _finish_drag();

    std::optional<BookmarkReorderPlan> _bookmark_reorder_plan(const QMimeData* mime, QTreeWidgetItem* target,
                                                              int pointer_y) const;
    // Parent and index of a folder or category dropped onto `target` at `pointer_y` (viewport
    // coordinates); `dragged_id` is the moved row's id, used to discount its own place.
    NavigationMovePlacement _move_placement(QTreeWidgetItem* target, int pointer_y, const QString& dragged_id) const;

signals:
    void folder_move_requested(qint64 folder_id, std::optional<qint64> parent_id, int index);
    void file_category_move_requested(const QString& category_id, const std::optional<QString>& parent_id, int index);
    void bookmark_reorder_requested(const QString& bookmark_id, const QString& group_id, int index);
    void bookmark_group_reorder_requested(const QString& group_id, int index);
    void assets_drop_requested(const QList<qint64>& asset_ids, qint64 folder_id);
    void external_files_drop_requested(const QStringList& paths, qint64 folder_id);
    void managed_files_drop_requested(const QStringList& file_ids, const QString& category_id);
    void external_file_library_drop_requested(const QStringList& paths, const std::optional<QString>& category_id);
    void viewport_resized();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void startDrag(Qt::DropActions supported_actions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool _drop_valid(const QMimeData* mime, QTreeWidgetItem* target) const;
    void _show_bookmark_drop_indicator(QTreeWidgetItem* item, bool after);
    void _clear_bookmark_drop_indicator();
    void _set_drop_target(QTreeWidgetItem* item);
    void _forget_rows();

    bool _library_drop_writable = true;
    bool _file_library_drop_writable = true;
    QTreeWidgetItem* _drop_target = nullptr;
    QTreeWidgetItem* _bookmark_drag_source_item = nullptr;
    bool _bookmark_drag_cancelled = false;
    QFrame* _bookmark_drop_line = nullptr;
};

// Paints the count column: the row's background, selection and focus as in column 0, the count
// right-aligned to the cell's edge.
class NavigationCountDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace qimu
