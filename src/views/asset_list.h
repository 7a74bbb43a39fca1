#pragma once

#include <functional>

#include <QHash>
#include <QLabel>
#include <QList>
#include <QListView>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include "library/asset_record.h"
#include "views/asset_grid_rules.h"

namespace qimu {

class AssetListModel;
class PreviewLoader;

// The library's list view: one row per record the window hands over, in that order (asset id in
// Qt::UserRole). Rows are read from the records only when they are drawn, so that a hundred
// thousand records cost no more to show than a screenful. The list adds the context-menu rule, the
// asset drag format and file-drop import of the grid.
class AssetListWidget : public QListView {
    Q_OBJECT
public:
    explicit AssetListWidget(QWidget* parent = nullptr);
    ~AssetListWidget() override;

    // Row r shows records[r]; the selection and the row pictures are dropped.
    void set_records(const QList<AssetRecord>& records);
    const QList<AssetRecord>& records() const;
    int count() const;
    // The asset of a row, or -1 past the end.
    qint64 asset_id(int row) const;
    // The two lines of a row: code and name, then material, colour and rating.
    static QString row_text(const AssetRecord& record);
    static constexpr int ROW_HEIGHT = 70;

    void set_writable(bool writable);
    bool writable() const { return writable_; }
    void set_import_target_name(const QString& name);
    QLabel* drop_overlay() const { return overlay_; }
    // The ids of the selected items, in the order the list reports them.
    QList<qint64> selected_asset_ids() const;

    // Row pictures are loaded only for rows that come into view: `resolver` names the file to show
    // for a row and the asset id it holds (asked on the GUI thread, for those rows only); the file
    // is decoded on the thread pool to fit PICTURE_BOX and becomes the row's icon. Decoded pictures
    // are cached.
    using PictureResolver = std::function<QString(int row, qint64 asset_id)>;
    static constexpr QSize PICTURE_BOX{74, 56};
    void set_picture_resolver(PictureResolver resolver);
    // Asks now for the pictures of the rows in view (a paint asks for them too).
    void load_visible_pictures();
    PreviewLoader* picture_loader() const { return loader_; }

signals:
    // The selection changed (not emitted while the list's signals are blocked).
    void selection_changed();
    void context_menu_requested(const QList<qint64>& asset_ids, qint64 asset_id, const QPoint& global_pos);
    void external_import_requested(const QStringList& paths);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supported_actions) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend class AssetListModel;
    // The decoded picture of a row's asset, when it is cached.
    QPixmap picture_for(qint64 asset_id) const;
    void on_picture_loaded(const PreviewKey& key, const QImage& image);
    // The rows in view, with a screen of rows above and below.
    std::pair<int, int> rows_near_view() const;
    void show_overlay();
    void place_overlay();
    bool accepts_file_drag(const QMimeData* mime) const;

    bool writable_ = true;
    QString import_target_name_;
    QLabel* overlay_;
    AssetListModel* model_;
    PictureResolver resolver_;
    PreviewLoader* loader_ = nullptr;
    // Looked up while rows are drawn (const); a lookup only refreshes an entry's age.
    mutable AssetPreviewCache pictures_;
    // The picture each row in view was last resolved to; forgotten when the rows are rebuilt, so
    // a decode that finishes late never lands on a row that now wants another file.
    QHash<qint64, PreviewRequest> wanted_;
    QTimer picture_timer_;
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
