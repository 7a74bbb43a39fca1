#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>

#include "ai/image/ai_image_workbench.h"

class QMimeData;
class QPushButton;
class QToolButton;

// The widgets both AI image pages share: the contain-mode picture label, the reference chip, the
// result card with its save and copy actions, the prompt editor that turns pasted or dropped
// pictures into reference requests, and the zoomable preview of one result.

namespace qimu {

class AIImagePreviewDialog;
class ClipboardSnapshot;
class PatternImagePreviewView;

// The message boxes, file dialogs and modal runs of these widgets. The defaults show real
// windows; tests answer them instead.
struct AIImageWidgetPrompts {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    // The chosen file and the selected filter; an empty file when cancelled.
    std::function<std::pair<QString, QString>(QWidget* parent, const QString& title, const QString& folder,
                                              const QString& filters)>
        save_file;
    std::function<void(AIImagePreviewDialog& dialog)> run_preview;
};
// The process-wide prompts; replacing a member changes every widget.
AIImageWidgetPrompts& ai_image_widget_prompts();
// Back to the real windows.
void reset_ai_image_widget_prompts();

inline const QString AI_IMAGE_SAVE_FILTERS =
    QStringLiteral("PNG 图片 (*.png);;JPEG 图片 (*.jpg *.jpeg);;WebP 图片 (*.webp);;BMP 图片 (*.bmp)");
inline constexpr int SUGGESTED_NAME_MAX_CHARACTERS = 120;

// The file name offered when a result is saved.
QString _suggested_image_name(const AIImageGenerationResult& result);
// The chosen name, with the selected filter's suffix when it has none.
QString image_save_path_with_suffix(const QString& chosen, const QString& selected_filter);
// The picture encoded in the format its suffix names (BMP through Qt). Throws AIImageError.
QByteArray encode_image_for_suffix(const QImage& image, const QString& path);

// A label whose text the user can select. Selection needs Qt's text control, and a label with one
// lays out a whole text document for every size its layout asks about: in a long history that was
// most of the time spent building bubbles. So the label stays plain until the pointer or the focus
// first reaches it, which is always before the user can start a selection.
class _SelectableLabel : public QLabel {
public:
    explicit _SelectableLabel(const QString& text = {}, QWidget* parent = nullptr);

    void make_selectable();
    bool selectable() const { return textInteractionFlags() & Qt::TextSelectableByMouse; }

protected:
    bool event(QEvent* event) override;
};

// A picture shown whole inside the label, always scaled from the full-resolution pixmap.
class _ClickableResultImageLabel : public QLabel {
    Q_OBJECT

public:
    explicit _ClickableResultImageLabel(const QImage& image = {}, QWidget* parent = nullptr);

    void set_image(const QImage& image);
    const QPixmap& full_pixmap() const { return full_pixmap_; }
    // Places `widget` over the top-right corner; negative margins are 0.
    void set_top_right_overlay(QWidget* widget, int margin = 7);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    QPixmap full_pixmap_;
    QPointer<QWidget> overlay_;
    int overlay_margin_ = 7;
};

class ReferenceImageChip : public QFrame {
    Q_OBJECT

public:
    explicit ReferenceImageChip(const QString& path, QWidget* parent = nullptr);

    QString path;
    _ClickableResultImageLabel* image_label = nullptr;
    QToolButton* remove_button = nullptr;
    QLabel* name_label = nullptr;

signals:
    void remove_requested(const QString& path);
    void preview_requested(const QString& path);

private:
    void show_preview();
};

// The look of result cards and their menu button. A page showing many cards sets it once on a
// common ancestor and builds them `styled_by_owner`: a sheet on every card is parsed and matched
// again for every card.
extern const QString AI_IMAGE_RESULT_CARD_STYLE;

class AIImageResultCard : public QFrame {
    Q_OBJECT

public:
    AIImageResultCard(const AIImageGenerationResult& result,
                      const std::optional<AIImageGenerationTask>& task = std::nullopt, QWidget* parent = nullptr,
                      const QString& model_display_name = {}, bool read_only = false, bool deferred_picture = false,
                      bool styled_by_owner = false);

    AIImageGenerationResult result;
    // With a deferred picture the preview starts empty and its owner hands it a picture decoded
    // at the size shown; saving, copying and the preview dialog still read the full picture.
    void set_display_picture(const QImage& image);
    std::optional<AIImageGenerationTask> task;

    bool read_only() const { return read_only_; }
    void set_read_only(bool read_only);
    // Asks for a file and writes the picture there; true when a file was written.
    bool save_image();
    // Puts the picture on the clipboard; true when the clipboard took it.
    bool copy_image();

    _ClickableResultImageLabel* preview = nullptr;
    QToolButton* more_button = nullptr;
    QLabel* title_label = nullptr;
    QLabel* file_name_label = nullptr;
    QLabel* provider_label = nullptr;
    QLabel* model_label = nullptr;
    QLabel* ratio_label = nullptr;
    QLabel* prompt_label = nullptr;
    QPushButton* preview_button = nullptr;
    QPushButton* continue_edit_button = nullptr;
    QPushButton* save_board_button = nullptr;
    QPushButton* save_library_button = nullptr;
    QPushButton* similar_button = nullptr;

signals:
    void preview_requested(const qimu::AIImageGenerationResult& result);
    void save_to_board_requested(const qimu::AIImageGenerationResult& result);
    void save_to_library_requested(const qimu::AIImageGenerationResult& result);
    void continue_edit_requested(const qimu::AIImageGenerationResult& result);
    void similar_requested(const qimu::AIImageGenerationResult& result);

private:
    // The result's picture, else the file at its path; null when neither gives one.
    QImage picture() const;
    void request_if_writable(void (AIImageResultCard::*signal)(const qimu::AIImageGenerationResult&));

    bool read_only_ = false;
};

class AIImagePromptEdit : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit AIImagePromptEdit(QWidget* parent = nullptr);

    // Whether pasting or dropping this data asks for a reference rather than inserting text.
    static bool carries_reference(const ClipboardSnapshot& data);

signals:
    void paste_reference_requested();
    void dropped_mime_requested(const QMimeData* data);

protected:
    void insertFromMimeData(const QMimeData* source) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

class AIImagePreviewDialog : public QDialog {
    Q_OBJECT

public:
    explicit AIImagePreviewDialog(const AIImageGenerationResult& result, QWidget* parent = nullptr);

    PatternImagePreviewView* view = nullptr;
    QLabel* title_label = nullptr;
    QToolButton* close_button = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace qimu
