#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QVariantMap>

#include "library/asset_record.h"
#include "core/error.h"
#include "platform/platform.h"

class QLabel;
class QListView;
class QToolButton;
class QMenu;

namespace qimu {

class ImageViewerCanvas;
class ViewerThumbnailModel;
class ViewerToolbarFrame;

class ImagePreviewError : public Error {
public:
    explicit ImagePreviewError(QString message, ErrorKind kind = ErrorKind::General)
        : Error(std::move(message), kind) {}
};
using ImagePreviewValueError = KindError<ImagePreviewError, ErrorKind::Validation>;

// The full-screen viewer over a list of asset records. It never writes a store or the asset's
// file: board and workflow requests go back through the callbacks.
class ImagePreviewDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int CACHE_LIMIT = 3;
    static constexpr qint64 ASYNC_FILE_THRESHOLD = 1048576;
    static constexpr int ASYNC_DIMENSION_THRESHOLD = 4096;

    using BoardCallback = std::function<void(qint64 asset_id)>;
    using WorkflowCallback = std::function<void(const QString& action, qint64 asset_id)>;

    // Throws ImagePreviewValueError "当前素材列表为空" for an empty list. An empty `thumb_dir`
    // means the data root's thumbnail folder.
    ImagePreviewDialog(const QList<AssetRecord>& records, qint64 initial_item_id, QWidget* parent = nullptr,
                       BoardCallback add_to_board_callback = {}, WorkflowCallback workflow_callback = {},
                       bool board_writable = true, std::optional<bool> workflow_writable = std::nullopt,
                       const QString& thumb_dir = {});
    ~ImagePreviewDialog() override;

    int exec_fullscreen();

    QVariantMap current_record() const { return records_.at(current_index_); }
    int current_index() const { return current_index_; }
    int generation() const { return generation_; }
    ImageViewerCanvas* canvas() const { return canvas_; }
    QToolButton* button(const QString& text) const;
    bool is_cached(int index) const { return cache_.count(index) != 0; }
    bool is_decoding(int index, int generation) const { return running_.count({index, generation}) != 0; }
    bool decoded_on_screen() const { return !shown_pixmap_.isNull(); }

    void previous_image();
    void next_image();
    bool copy_original();
    bool copy_rotated_view();
    bool copy_path();
    bool export_original();
    bool export_rotated_view();
    bool reveal_original();
    QString image_information() const;
    // The name proposed for an export of the current record: in the file's own folder, or in the
    // user's pictures folder for a file kept inside the data folder (the library's own store).
    QString suggested_export_path(bool rotated) const;
    // The data folder whose files are never proposed as an export's folder; the program's data
    // folder unless set.
    void set_data_folder(const QString& folder) { data_folder_ = folder; }
    // The "更多" menu as it would open now (caller owns it).
    QMenu* build_more_menu();

    // Seams for the desktop: the save dialog, the message boxes and the shell.
    std::function<QString(const QString& suggested)> choose_export_path;
    std::function<void(const QString& title, const QString& text)> show_warning;
    std::function<void(const QString& title, const QString& text)> show_information;
    std::function<bool(const QString& title, const QString& text)> ask_question;
    void set_shell(std::unique_ptr<platform::Shell> shell) { shell_ = std::move(shell); }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct CacheEntry {
        QImage image;
        QPixmap pixmap;
    };

    void build_ui();
    void show_current();
    void start_decode(int index, int generation);
    void preload_neighbours(int generation);
    void on_loaded(int index, int generation, const QImage& image);
    void on_failed(int index, int generation, const QString& error);
    void show_load_error(const QString& error);
    void store_in_cache(int index, const QImage& image);
    CacheEntry* touch_cache(int index);
    void set_file_actions(bool copy_enabled);
    bool export_copy(bool rotated);
    bool copy_image(bool rotated);
    QString current_path() const;
    bool should_decode_in_background(const QString& path) const;
    void toggle_fullscreen();
    void set_pinned(bool pinned);
    void select_thumbnail();
    void show_index(int index);

    QList<AssetRecord> records_;
    int current_index_ = 0;
    QString thumb_dir_;
    QString data_folder_;
    int generation_ = 0;
    std::set<std::pair<int, int>> running_;
    std::list<int> cache_order_;  // least recent first
    std::map<int, CacheEntry> cache_;
    QPixmap shown_pixmap_;
    bool pinned_ = false;
    BoardCallback board_callback_;
    WorkflowCallback workflow_callback_;
    bool board_writable_;
    bool workflow_writable_;
    std::unique_ptr<platform::Shell> shell_;

    ImageViewerCanvas* canvas_ = nullptr;
    ViewerToolbarFrame* toolbar_ = nullptr;
    QListView* strip_ = nullptr;
    ViewerThumbnailModel* model_ = nullptr;
    QLabel* zoom_label_ = nullptr;
    QLabel* name_label_ = nullptr;
    QLabel* sequence_label_ = nullptr;
    QToolButton* side_previous_ = nullptr;
    QToolButton* side_next_ = nullptr;
    std::map<QString, QToolButton*> buttons_;
};

}  // namespace qimu
