#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QSize>
#include <QStringList>
#include <QVariantList>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QScrollArea;

namespace qimu {

class BoardImageHost;

// Editor of one ordered image list: add, paste, reorder, replace, remove and view. Files it makes
// the store create are its own until OK; Cancel hands the new ones back to the store.
class ImageGalleryDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize ICON_SIZE{150, 110};
    static constexpr QSize GRID_SIZE{175, 150};

    ImageGalleryDialog(BoardImageHost* workspace, const QVariantList& descriptors, const QString& title,
                       int maximum = 12, QWidget* parent = nullptr);

    QStringList created_attachment_paths() const { return _created_attachment_paths; }

    void add_images();
    void paste_images();
    void move_current(int delta);
    void remove_current();
    void replace_current();
    void view_current();
    // The list's context menu at a point of its viewport (a test opens it without a pointer).
    void show_context_menu(const QPoint& position);
    QListWidget* list() const { return list_; }

    void accept() override;
    void reject() override;

    BoardImageHost* workspace = nullptr;
    QVariantList descriptors;
    QStringList _initial_attachment_paths;
    QStringList _created_attachment_paths;
    int maximum = 12;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool has_room();
    void take_new(const QVariantList& images, int room);
    void refresh(int current = -1);
    void sync_from_list();
    void picture_ready(const QString& path);
    QIcon icon_for(const QString& path);
    void watch_children(QObject* root);

    QListWidget* list_ = nullptr;
    QLabel* hint_ = nullptr;
    QHash<QListWidgetItem*, QString> item_paths_;
};

// A viewer of one image list at full resolution: previous and next, zoom and fit. It shows the
// fitted picture from the shared cache at once and swaps in the full decode from a worker.
class BoardImageViewerDialog : public QDialog {
    Q_OBJECT
public:
    BoardImageViewerDialog(BoardImageHost* workspace, const QVariantList& descriptors, int current = 0,
                           QWidget* parent = nullptr);
    ~BoardImageViewerDialog() override;

    void show_index(int index);
    void previous();
    void next();
    void zoom_in();
    void zoom_out();
    void fit_to_window();
    void render();
    // True once the full-size decode of the shown image has arrived (or failed).
    bool full_loaded() const { return full_loaded_; }
    QLabel* image_label() const { return image_label_; }
    QLabel* info_label() const { return info_; }

    BoardImageHost* workspace = nullptr;
    QVariantList descriptors;
    int index = 0;
    double zoom = 1.0;
    bool fit = true;
    QPixmap pixmap;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage fitted_source(QSize box);
    void start_full_decode();

    QString path_;
    QSize size_;
    bool full_loaded_ = false;
    int serial_ = 0;
    int full_started_ = -1;  // the serial whose full decode is under way or done
    bool render_scheduled_ = false;
    QFutureWatcher<QImage>* watcher_ = nullptr;
    QLabel* info_ = nullptr;
    QLabel* image_label_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

}  // namespace qimu
