#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QStringList>

class QHBoxLayout;
class QMimeData;
class QPushButton;
class QScrollArea;

// Reference images of the analysis forms: the input widget with its thumbnails, the scaling
// picture label and the large preview shared with the result panel.
namespace qimu {

class TemporaryWorkFolder;

inline const QStringList SUPPORTED_IMAGE_SUFFIXES = {QStringLiteral(".bmp"), QStringLiteral(".jpg"),
                                                     QStringLiteral(".jpeg"), QStringLiteral(".png"),
                                                     QStringLiteral(".webp")};
inline const QString IMAGE_FILTER = QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp *.bmp)");
inline const QString ANALYSIS_PASTE_FOLDER_PREFIX = QStringLiteral("qimu-ai-analysis-image-");

// Replaces every "Mock" by "本地演示" in the label's current text and makes it selectable.
QLabel* _make_selectable(QLabel* label);

// True when the file's suffix, case-folded, is one of SUPPORTED_IMAGE_SUFFIXES.
bool has_supported_image_suffix(const QString& path);

// Decodes `path` on the global pool, shrunk into `box` while loading, and hands the picture to
// `done` on the receiver's thread; nothing arrives once the receiver is gone. A failed decode
// arrives as a null image.
void load_picture_async(QObject* receiver, const QString& path, QSize box, std::function<void(const QImage&)> done);

// A label that always shows its picture scaled to its own size, aspect kept, centred.
class ScaledImageLabel : public QLabel {
    Q_OBJECT
public:
    explicit ScaledImageLabel(QWidget* parent = nullptr);
    void set_source(const QPixmap& pixmap);
    const QPixmap& source() const { return source_; }
    // Reparents the overlay into the label's top-right corner.
    void set_overlay(QWidget* overlay, int margin = 4);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void relayout();

    QPixmap source_;
    QPointer<QWidget> overlay_;
    int overlay_margin_ = 4;
};

class AnalysisImagePreviewDialog : public QDialog {
    Q_OBJECT
public:
    explicit AnalysisImagePreviewDialog(const QString& path, QWidget* parent = nullptr);
    ScaledImageLabel* image_label() const { return image_; }

private:
    ScaledImageLabel* image_ = nullptr;
};

class AnalysisImageThumbnail : public QFrame {
    Q_OBJECT
public:
    explicit AnalysisImageThumbnail(const QString& path, QWidget* parent = nullptr);
    const QString& path() const { return path_; }
    ScaledImageLabel* preview() const { return preview_; }
    QPushButton* remove_button() const { return remove_; }

signals:
    void remove_requested(const QString& path);
    void preview_requested(const QString& path);

private:
    QString path_;
    ScaledImageLabel* preview_ = nullptr;
    QPushButton* remove_ = nullptr;
};

struct AnalysisImageInputOptions {
    int max_images = 1;
    int min_images = 0;
    bool required = false;
    QString object_name = QStringLiteral("aiAnalysisImageInput");
};

class AnalysisImageInput : public QFrame {
    Q_OBJECT
public:
    AnalysisImageInput(const QString& title, const AnalysisImageInputOptions& options, QWidget* parent = nullptr);
    ~AnalysisImageInput() override;

    const QString& title() const { return title_; }
    int max_images() const { return max_images_; }
    int min_images() const { return min_images_; }
    bool required() const { return required_; }
    const QStringList& paths() const { return paths_; }
    const std::map<QString, AnalysisImageThumbnail*>& thumbnails() const { return thumbnails_; }
    int count() const { return int(paths_.size()); }
    bool is_valid() const { return count() >= min_images_; }
    QString validation_message() const;
    // The private folder pasted bitmaps go to, made by the first paste (empty until then and once
    // removed).
    QString paste_folder() const;
    QString error_text() const;
    bool error_visible() const;

    void choose_files();
    // Where the file dialog of choose_files starts.
    static QString file_dialog_folder();
    QStringList paste_from_clipboard(const QMimeData* data = nullptr);
    QStringList add_paths(const QStringList& values);
    bool remove_path(const QString& path);
    void clear();
    bool preview_path(const QString& path);
    // Empty when acceptable, else the reason.
    static QString _validate_image(const QString& path);

    QPushButton* select_button() const { return select_; }
    QPushButton* clear_button() const { return clear_; }

    // Tests replace the modal preview and the clear question.
    std::function<void(const QString&)> run_preview;
    std::function<bool(const QString& title, const QString& text)> ask_clear;

signals:
    void paths_changed(const QStringList& paths);
    void validation_error(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void refresh();
    void show_error(const QString& text);
    void hide_error();
    void confirm_clear();
    void remove_paste_folder();

    QString title_;
    int max_images_ = 1;
    int min_images_ = 0;
    bool required_ = false;
    QStringList paths_;
    std::map<QString, AnalysisImageThumbnail*> thumbnails_;
    std::unique_ptr<TemporaryWorkFolder> paste_dir_;

    QLabel* title_label_ = nullptr;
    QLabel* count_label_ = nullptr;
    QPushButton* select_ = nullptr;
    QPushButton* clear_ = nullptr;
    QLabel* hint_ = nullptr;
    QScrollArea* strip_ = nullptr;
    QHBoxLayout* strip_layout_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace qimu
