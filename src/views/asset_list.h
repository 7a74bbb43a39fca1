#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPoint>
#include <QString>
#include <QStringList>

namespace qimu {

// The library's list view: the main window builds its items (asset id in Qt::UserRole); the list
// adds the context-menu rule, the asset drag format and file-drop import of the grid.
class AssetListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit AssetListWidget(QWidget* parent = nullptr);

    void set_writable(bool writable);
    bool writable() const { return writable_; }
    void set_import_target_name(const QString& name);
    QLabel* drop_overlay() const { return overlay_; }
    // The ids of the selected items, in the order the list reports them.
    QList<qint64> selected_asset_ids() const;

signals:
    void context_menu_requested(const QList<qint64>& asset_ids, qint64 asset_id, const QPoint& global_pos);
    void external_import_requested(const QStringList& paths);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supported_actions) override;
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;
    QStringList mimeTypes() const override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_overlay();
    void place_overlay();
    bool accepts_file_drag(const QMimeData* mime) const;

    bool writable_ = true;
    QString import_target_name_;
    QLabel* overlay_;
};

// Shown in place of the views when a location has no assets; image files dropped on it are
// handed to the main window for import.
class ImportDropLabel : public QLabel {
    Q_OBJECT
public:
    explicit ImportDropLabel(const QString& text = {}, QWidget* parent = nullptr);

    void set_import_target_name(const QString& name);
    void set_normal_text(const QString& text);
    bool drag_active() const { return drag_active_; }

signals:
    void external_import_requested(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void set_drag_active(bool active);

    QString normal_text_;
    QString import_target_name_;
    bool drag_active_ = false;
};

}  // namespace qimu
