/*
 * Supplies the Qt widgets that show reference and generated pictures, with the dialogs, saving and
 * clipboard handling behind them. A picture is either held in a result or decoded from its file.
 * Small views decode at a limited size, while preview, save and copy take the picture without that
 * limit. The chip and the card report clicks as signals that carry their path or result, and the
 * prompt box hands pasted or dropped pictures and files to its owner in the same way. Warnings,
 * the save dialog and the preview run go through one shared set of replaceable callbacks, so a
 * caller can swap them and later restore the defaults.
 */
#include "ai/image/ai_image_widgets.h"

#include <algorithm>
#include <optional>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/atomic_file.h"
#include "core/clipboard_snapshot.h"
#include "core/dialog_fit.h"
#include "core/paste_guard.h"
#include "core/image_codec.h"
#include "core/text.h"
#include "platform/user_folders.h"
#include "workflow/pattern_progress_ui.h"

namespace qimu {

namespace {

const QString DEFAULT_IMAGE_NAME = QStringLiteral("AI生成图片");

// Builds the real dialogs behind the callbacks. Each callback blocks until the user answers, and
// the callers depend on that: the save path is used right after the return, and the preview dialog
// lives on the caller's stack.
AIImageWidgetPrompts default_prompts() {
    AIImageWidgetPrompts prompts;
    prompts.warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    // Returns the chosen path together with the filter picked in the dialog. The filter is needed
    // later, because a name typed without a suffix takes its format from it. Cancelling gives an
    // empty path.
    prompts.save_file = [](QWidget* parent, const QString& title, const QString& folder, const QString& filters) {
        QString selected;
        const QString chosen = QFileDialog::getSaveFileName(parent, title, folder, filters, &selected);
        return std::make_pair(chosen, selected);
    };
    prompts.run_preview = [](AIImagePreviewDialog& dialog) { dialog.exec(); };
    return prompts;
}

// An unset callback makes the warning silent. The callers still return their failure value, so
// nothing but the message is lost.
void warn(QWidget* parent, const QString& title, const QString& text) {
    if (auto& prompts = ai_image_widget_prompts(); prompts.warning) prompts.warning(parent, title, text);
}

QLabel* selectable_label(const QString& text, QWidget* parent) { return new _SelectableLabel(text, parent); }

}  // namespace

// No focus policy yet either: a label that can take focus builds the text control at once.
_SelectableLabel::_SelectableLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

// Text interaction is switched on at the first contact instead of in the constructor, so a page
// with many cards doesn't pay for a text control in each label. Once on, it stays on, and later
// calls return at once.
void _SelectableLabel::make_selectable() {
    if (selectable()) return;
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);
}

// The listed events are the ways a user can begin to hover, focus, select or open the context
// menu. Other events pass through without changing the label, so showing and painting it stay
// cheap.
bool _SelectableLabel::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::Enter:
        case QEvent::FocusIn:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::ContextMenu:
            // Before the label handles it, so that this very press already starts a selection.
            make_selectable();
            break;
        default:
            break;
    }
    return QLabel::event(event);
}

// Returns a reference to the one shared set, built at the first call. Assigning to a member
// changes the behaviour of all widgets here until the set is reset.
AIImageWidgetPrompts& ai_image_widget_prompts() {
    static AIImageWidgetPrompts prompts = default_prompts();
    return prompts;
}

void reset_ai_image_widget_prompts() { ai_image_widget_prompts() = default_prompts(); }

// Turns a free-text title into a file name ending in ".png". For example "a/b:c.JPG" becomes
// "a_b_c.JPG", loses its suffix and ends as "a_b_c.png". A title of only dots or blanks becomes
// the default name.
QString _suggested_image_name(const AIImageGenerationResult& result) {
    // Path separators, the punctuation Windows forbids in names, and control characters. Each one
    // becomes an underscore, so a title cannot point into another folder.
    static const QRegularExpression unsafe(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1f]"));
    static const QRegularExpression trailing(QStringLiteral("[ .]+$"));
    static const QRegularExpression image_suffix(QStringLiteral("\\.(bmp|jpg|png|jpeg|webp)$"),
                                                 QRegularExpression::CaseInsensitiveOption);
    QString name = result.title.isEmpty() ? DEFAULT_IMAGE_NAME : result.title;
    name = python_strip(name);
    name.replace(unsafe, QStringLiteral("_"));
    // Windows does not keep dots or spaces at the end of a name. They go before the suffix is
    // removed, so that "cat.png. " is still recognised as ending in ".png".
    name.remove(trailing);
    if (name.isEmpty()) name = DEFAULT_IMAGE_NAME;
    name.remove(image_suffix);
    // A title that was nothing but a suffix leaves no name at all.
    if (name.isEmpty()) name = DEFAULT_IMAGE_NAME;
    // The limit applies before the suffix is added, so the whole name can be four characters
    // longer than the limit and ".png" is never cut off.
    return cut_code_points(name, SUGGESTED_NAME_MAX_CHARACTERS) + QStringLiteral(".png");
}

// A suffix typed by the user wins over the filter: "cat.bmp" stays as it is even under the JPEG
// filter, while "cat" under the WebP filter becomes "cat.webp". The filter is matched by the
// format name in its text, so the filter strings must keep those words. PNG is the fallback, also
// for an empty filter.
QString image_save_path_with_suffix(const QString& chosen, const QString& selected_filter) {
    if (!QFileInfo(chosen).suffix().isEmpty()) return chosen;
    if (selected_filter.contains(QLatin1String("JPEG"))) return chosen + QStringLiteral(".jpg");
    if (selected_filter.contains(QLatin1String("WebP"))) return chosen + QStringLiteral(".webp");
    if (selected_filter.contains(QLatin1String("BMP"))) return chosen + QStringLiteral(".bmp");
    return chosen + QStringLiteral(".png");
}

// The suffix of the path alone decides the format, without regard to case. Empty bytes stand for
// every kind of failure, including a suffix that no branch handles, and end in the single throw
// below, so a caller never receives an empty array.
QByteArray encode_image_for_suffix(const QImage& image, const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    QByteArray bytes;
    try {
        if (suffix == u"png") {
            bytes = encode_png(image);
        } else if (suffix == u"jpg" || suffix == u"jpeg") {
            bytes = encode_jpeg(image);
        } else if (suffix == u"webp") {
            bytes = encode_webp(image);
        } else if (suffix == u"bmp") {
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, "BMP");
            // RGB32 has no alpha channel, so transparency is not kept in a BMP. The bytes are
            // cleared on failure because the writer may already have put part of a file into the
            // buffer.
            if (!writer.write(image.convertToFormat(QImage::Format_RGB32))) bytes.clear();
        }
    } catch (const ImageCodecError&) {
        bytes.clear();
    }
    if (bytes.isEmpty()) throw AIImageError(QStringLiteral("图片编码或写入失败"), ErrorKind::Io);
    return bytes;
}

// ---------------------------------------------------------------------------------------------

_ClickableResultImageLabel::_ClickableResultImageLabel(const QImage& image, QWidget* parent) : QLabel(parent) {
    setCursor(Qt::ArrowCursor);
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    set_image(image);
}

// The scaled picture must never dictate the label's size, or the card would grow with every
// refit: the label asks only for what its owner set as its minimum.
QSize _ClickableResultImageLabel::sizeHint() const { return minimumSize().expandedTo(QSize(1, 1)); }

QSize _ClickableResultImageLabel::minimumSizeHint() const { return sizeHint(); }

// Keeps the picture at its given size and lets refresh make the visible copy. A null image
// releases the stored picture and clears the label.
void _ClickableResultImageLabel::set_image(const QImage& image) {
    full_pixmap_ = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
    refresh();
}

void _ClickableResultImageLabel::refresh() {
    if (full_pixmap_.isNull()) {
        // A released picture must not linger as the last scaled copy.
        if (!pixmap().isNull()) setPixmap(QPixmap());
        return;
    }
    // Before the first layout the label may have no area to scale into. The resize and show events
    // call this again once it has one.
    if (width() <= 0 || height() <= 0) return;
    // Scales from the stored picture each time and not from the last copy, so repeated resizing
    // doesn't add up blur. A 1000 by 500 picture in a 200 by 200 label is shown at 200 by 100.
    setPixmap(full_pixmap_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Puts a widget in the top right corner and makes the label its parent, and so its owner. Passing
// null only forgets the current overlay; it neither hides nor deletes it. The resize and show
// handlers pass the stored values back in, so running this repeatedly must give the same result.
void _ClickableResultImageLabel::set_top_right_overlay(QWidget* widget, int margin) {
    overlay_ = widget;
    overlay_margin_ = std::max(0, margin);
    if (!widget) return;
    // Placed again at every resize and show: taking in a widget that is already here would hide it,
    // restyle it and show it again each time.
    if (widget->parentWidget() != this) widget->setParent(this);
    // Clicks on the overlay must not reach the picture beneath it.
    widget->setAttribute(Qt::WA_NoMousePropagation, true);
    // In a label 80 px wide, a 26 px button with margin 3 lands at x = 80 - 26 - 3 = 51. In one
    // only 30 px wide the sum gives 1, so the margin wins and the button keeps its left edge
    // visible.
    widget->move(std::max(overlay_margin_, width() - widget->width() - overlay_margin_), overlay_margin_);
    widget->show();
    widget->raise();
}

void _ClickableResultImageLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // A press that is dragged off the picture before release doesn't count as a click. The
        // event is accepted either way, so the widget behind doesn't see the release.
        if (rect().contains(event->position().toPoint())) emit clicked();
        event->accept();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

void _ClickableResultImageLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        event->accept();
        return;
    }
    QLabel::mouseDoubleClickEvent(event);
}

// The base class runs first, then the picture is fitted to the new size and the overlay moved to
// the new right edge. Without the second step the button would stay at its old x.
void _ClickableResultImageLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refresh();
    if (overlay_) set_top_right_overlay(overlay_, overlay_margin_);
}

void _ClickableResultImageLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    refresh();
    if (overlay_) set_top_right_overlay(overlay_, overlay_margin_);
}

// ---------------------------------------------------------------------------------------------

ReferenceImageChip::ReferenceImageChip(const QString& file, QWidget* parent) : QFrame(parent), path(file) {
    setObjectName(QStringLiteral("aiReferenceImageChip"));
    setFixedSize(90, 72);
    setStyleSheet(
        QStringLiteral("QFrame#aiReferenceImageChip { background: #f7f8fa; border: 1px solid #e6e9ee; "
                       "border-radius: 7px; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 4);
    layout->setSpacing(2);

    QImage thumbnail;
    try {
        // The box is twice the space of the picture area, which is 43 px high and 90 - 5 - 5 = 80
        // px wide, so the thumbnail stays sharp without decoding the file at full size.
        thumbnail = decode_image(path, QSize(160, 86));
    } catch (const Error&) {
        // The chip still shows the name; the preview reports the unreadable file.
    }
    image_label = new _ClickableResultImageLabel(thumbnail, this);
    image_label->setObjectName(QStringLiteral("aiReferenceImagePreview"));
    image_label->setFixedHeight(43);
    image_label->setToolTip(QStringLiteral("点击预览参考图"));
    layout->addWidget(image_label);

    auto* name_row = new QHBoxLayout;
    name_row->setContentsMargins(1, 0, 0, 0);
    name_label = selectable_label(QFileInfo(path).fileName(), this);
    name_label->setObjectName(QStringLiteral("aiReferenceFileName"));
    name_label->setToolTip(path);
    name_label->setStyleSheet(QStringLiteral("font-size: 10px; color: #626872;"));
    name_row->addWidget(name_label);
    layout->addLayout(name_row);

    // Made without a parent, because set_top_right_overlay below gives it to the image label. The
    // click signal is connected afterwards and is not affected by the new parent.
    remove_button = new QToolButton;
    remove_button->setObjectName(QStringLiteral("aiReferenceRemoveButton"));
    remove_button->setText(QStringLiteral("×"));
    remove_button->setToolTip(QStringLiteral("删除参考图"));
    remove_button->setFixedSize(26, 26);
    remove_button->setCursor(Qt::PointingHandCursor);
    remove_button->setStyleSheet(QStringLiteral(
        "QToolButton#aiReferenceRemoveButton { background: rgba(255, 255, 255, 235); border: 1px solid #d8dde5; "
        "border-radius: 13px; color: #b42318; font-size: 18px; font-weight: bold; padding: 0; }"
        "QToolButton#aiReferenceRemoveButton:hover { background: #fff1f0; border-color: #e27b73; }"
        "QToolButton#aiReferenceRemoveButton:pressed { background: #ffd9d5; border-color: #c94a43; }"));
    image_label->set_top_right_overlay(remove_button, 3);

    connect(remove_button, &QToolButton::clicked, this, [this] { emit remove_requested(path); });
    connect(image_label, &_ClickableResultImageLabel::clicked, this, [this] { emit preview_requested(path); });
    // The chip answers its own signal, so a preview opens even when no owner listens. An owner
    // that also connects and opens a dialog would show a second one.
    connect(this, &ReferenceImageChip::preview_requested, this, &ReferenceImageChip::show_preview);
}

// Reads the file again instead of enlarging the thumbnail, so a file removed or damaged since the
// chip was made gives a warning here.
void ReferenceImageChip::show_preview() {
    QImage image;
    try {
        image = decode_image(path);
    } catch (const Error&) {
        image = QImage();
    }
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        warn(this, QStringLiteral("无法预览参考图"), QStringLiteral("图片文件无效或无法读取：\n") + path);
        return;
    }
    // Wraps the file as a result so that the same dialog serves references and generated pictures.
    // As the image is filled in, the dialog doesn't decode the file a second time.
    AIImageGenerationResult result;
    result.id = QStringLiteral("reference:") + path;
    result.image = image;
    result.title = QFileInfo(path).fileName();
    result.provider = LOCAL_REFERENCE_PROVIDER_ID;
    result.path = path;
    // Lives on the stack and ends with this method, so a replacement run_preview must not keep the
    // reference after it returns.
    AIImagePreviewDialog dialog(result, this);
    if (auto& prompts = ai_image_widget_prompts(); prompts.run_preview) prompts.run_preview(dialog);
}

// ---------------------------------------------------------------------------------------------

// The "⋯" button sets all four paddings: the window's sheet gives every tool button 10 px at each
// side, which leaves a 30 px button too little room for the glyph and shows only its middle dot.
const QString AI_IMAGE_RESULT_CARD_STYLE = QStringLiteral(
    "QFrame#aiImageResultCard { background: white; border: 1px solid #dde1e7; border-radius: 10px; }"
    "QFrame#aiImageResultCard:hover { border-color: #9cb9ef; }"
    "QLabel#aiImageResultPreview { background: #f3f4f6; border-radius: 7px; }"
    "QLabel#aiResultTitle { font-weight: bold; color: #282c33; }"
    "QLabel[aiResultDetail=\"true\"] { font-size: 11px; color: #626872; }"
    "QToolButton#aiResultMoreButton { background: rgba(255, 255, 255, 235); border: 1px solid #d8dde5; "
    "border-radius: 15px; color: #30343b; font-size: 20px; font-weight: bold; padding: 0px 0px 7px 0px; }"
    "QToolButton#aiResultMoreButton:hover { background: white; border-color: #8ca8d4; }"
    "QToolButton#aiResultMoreButton:pressed { background: #e8eef8; }"
    "QToolButton#aiResultMoreButton::menu-indicator { image: none; width: 0; }");

namespace {

// A result read back from history carries only its file. Cards show it at most at twice their
// widest size, so a large picture never sits whole in memory once per card; a file that cannot be
// read shows the empty frame, as a result without a picture does.
constexpr QSize CARD_PICTURE_BOX{1120, 1120};

// A picture already held in the result is returned as it is, whatever its size; the box applies
// only when the file has to be decoded. With neither picture nor path the answer is a null image,
// which callers must expect.
QImage displayed_picture(const AIImageGenerationResult& result, QSize box = CARD_PICTURE_BOX) {
    if (!result.image.isNull() || result.path.isEmpty()) return result.image;
    try {
        return decode_image(result.path, box);
    } catch (const Error&) {
        return {};
    }
}

}  // namespace

// Builds the whole card from a copy of the result and the optional task. Without a task the ratio
// and prompt show a dash. With a deferred picture the file is not read here, and the owner
// supplies the picture later through set_display_picture. With styled_by_owner the card sets no
// sheet of its own, so an ancestor has to provide the rules.
AIImageResultCard::AIImageResultCard(const AIImageGenerationResult& shown,
                                     const std::optional<AIImageGenerationTask>& source_task, QWidget* parent,
                                     const QString& model_display_name, bool read_only, bool deferred_picture,
                                     bool styled_by_owner)
    : QFrame(parent), result(shown), task(source_task) {
    setObjectName(QStringLiteral("aiImageResultCard"));
    setMinimumWidth(300);
    setMaximumWidth(560);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (!styled_by_owner) setStyleSheet(AI_IMAGE_RESULT_CARD_STYLE);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(9, 9, 9, 9);
    layout->setSpacing(8);

    preview = new _ClickableResultImageLabel(deferred_picture ? result.image : displayed_picture(result), this);
    preview->setObjectName(QStringLiteral("aiImageResultPreview"));
    preview->setMinimumHeight(205);
    preview->setToolTip(QStringLiteral("点击放大预览"));
    layout->addWidget(preview);

    // Made where it is shown, so that it is styled once.
    more_button = new QToolButton(preview);
    more_button->setObjectName(QStringLiteral("aiResultMoreButton"));
    more_button->setText(QStringLiteral("⋯"));
    more_button->setToolTip(QStringLiteral("更多图片操作"));
    more_button->setFixedSize(30, 30);
    more_button->setCursor(Qt::PointingHandCursor);
    more_button->setPopupMode(QToolButton::InstantPopup);
    // QToolButton does not take ownership of a menu given to setMenu, so the button is made its
    // parent and deletes it.
    auto* menu = new QMenu(more_button);
    // The two menu actions write only to a place the user picks or to the clipboard, and they stay
    // available when the card is read-only.
    menu->addAction(QStringLiteral("保存图片……"), this, [this] { save_image(); });
    menu->addAction(QStringLiteral("复制图片"), this, [this] { copy_image(); });
    more_button->setMenu(menu);
    preview->set_top_right_overlay(more_button, 8);

    title_label = selectable_label(result.title, this);
    title_label->setObjectName(QStringLiteral("aiResultTitle"));
    layout->addWidget(title_label);

    // A result without a file shows the name that saving would propose, so the label and the save
    // dialog agree.
    const QString file_name = result.path.isEmpty() ? _suggested_image_name(result) : QFileInfo(result.path).fileName();
    QString model = model_display_name;
    // The caller's display name comes first, then the model of the task. The demo model is named
    // only when there is no task.
    if (model.isEmpty()) model = task ? task->parameters.model : LOCAL_DEMO_MODEL;
    const auto detail = [this, layout](const QString& text, const QString& tooltip = {}) {
        QLabel* label = selectable_label(text, this);
        // The card's sheet picks out detail lines by this property. It is set before the label is
        // first shown, so the rule applies without restyling the label.
        label->setProperty("aiResultDetail", true);
        if (!tooltip.isEmpty()) label->setToolTip(tooltip);
        layout->addWidget(label);
        return label;
    };
    file_name_label = detail(QStringLiteral("文件名：") + file_name, result.path.isEmpty() ? file_name : result.path);
    file_name_label->setObjectName(QStringLiteral("aiResultFileName"));
    provider_label = detail(QStringLiteral("来源：") + image_provider_display_name(result.provider));
    model_label = detail(QStringLiteral("模型：") + model);
    ratio_label = detail(QStringLiteral("比例：") + (task ? task->parameters.aspect_ratio : QStringLiteral("—")));
    const QString prompt = task ? task->prompt : QStringLiteral("—");
    prompt_label = detail(QStringLiteral("提示词：") + prompt, prompt);
    prompt_label->setWordWrap(true);
    // A long prompt wraps and is cut off at this height, which keeps cards even. The tooltip
    // carries the full text.
    prompt_label->setMaximumHeight(38);

    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    const auto button = [this](const QString& text, const char* name) {
        auto* made = new QPushButton(text, this);
        made->setObjectName(QLatin1String(name));
        return made;
    };
    preview_button = button(QStringLiteral("放大预览"), "aiResultPreviewButton");
    continue_edit_button = button(QStringLiteral("继续改图"), "aiResultContinueEditButton");
    save_board_button = button(QStringLiteral("保存到灵感板"), "aiResultSaveBoardButton");
    save_library_button = button(QStringLiteral("保存到素材库"), "aiResultSaveLibraryButton");
    similar_button = button(QStringLiteral("生成相似图"), "aiResultSimilarButton");
    grid->addWidget(preview_button, 0, 0);
    grid->addWidget(continue_edit_button, 0, 1);
    grid->addWidget(save_board_button, 1, 0);
    grid->addWidget(save_library_button, 1, 1);
    grid->addWidget(similar_button, 2, 0, 1, 2);
    layout->addLayout(grid);

    // Previewing changes nothing, so it bypasses the read-only check that the four requests below
    // pass through.
    connect(preview, &_ClickableResultImageLabel::clicked, this, [this] { emit preview_requested(result); });
    connect(preview_button, &QPushButton::clicked, this, [this] { emit preview_requested(result); });
    connect(continue_edit_button, &QPushButton::clicked, this,
            [this] { request_if_writable(&AIImageResultCard::continue_edit_requested); });
    connect(save_board_button, &QPushButton::clicked, this,
            [this] { request_if_writable(&AIImageResultCard::save_to_board_requested); });
    connect(save_library_button, &QPushButton::clicked, this,
            [this] { request_if_writable(&AIImageResultCard::save_to_library_requested); });
    connect(similar_button, &QPushButton::clicked, this,
            [this] { request_if_writable(&AIImageResultCard::similar_requested); });
    // Has to come after the buttons exist, since it enables or disables them through their
    // pointers.
    set_read_only(read_only);
}

// Changes only what is drawn. The result stays as it was, so save, copy and preview still use its
// own picture or file, and a reduced picture can be given here without lowering the quality of a
// saved one.
void AIImageResultCard::set_display_picture(const QImage& image) { preview->set_image(image); }

void AIImageResultCard::set_read_only(bool read_only) {
    read_only_ = read_only;
    for (QPushButton* writing : {save_board_button, save_library_button, continue_edit_button, similar_button}) {
        writing->setEnabled(!read_only);
    }
}

// Takes the signal as a member pointer, so one check serves all four requests. It repeats what the
// disabled buttons already prevent, for a click that reaches the card some other way. "emit"
// expands to nothing, so the line is a plain call through the pointer.
void AIImageResultCard::request_if_writable(void (AIImageResultCard::*signal)(const AIImageGenerationResult&)) {
    if (read_only_) return;
    emit(this->*signal)(result);
}

// Passes an unset size in place of the card's limit, so that a saved or copied file is not the
// reduced one shown on the card. A result that has only a path is decoded at each call.
QImage AIImageResultCard::picture() const { return displayed_picture(result, {}); }

// True only when the file was written. False covers an unusable picture, an unset callback, a
// cancelled dialog and a failed write; cancelling and the unset callback give no message.
bool AIImageResultCard::save_image() {
    const QImage image = picture();
    // Checked before the dialog opens, so the user isn't asked for a place to save a picture that
    // cannot be read.
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        warn(this, QStringLiteral("保存图片失败"), QStringLiteral("图片数据无效或无法读取，无法保存。"));
        return false;
    }
    auto& prompts = ai_image_widget_prompts();
    if (!prompts.save_file) return false;
    const QString proposed = platform::dialog_start_path(platform::UserFolder::pictures, _suggested_image_name(result));
    const auto [chosen, filter] = prompts.save_file(this, QStringLiteral("保存图片"), proposed, AI_IMAGE_SAVE_FILTERS);
    if (chosen.isEmpty()) return false;
    // The completed path is used both for the format and for writing, so name and content match:
    // "cat" with the WebP filter is encoded as WebP and written to "cat.webp".
    const QString destination = image_save_path_with_suffix(chosen, filter);
    try {
        // Encoding finishes before the write starts, as it is an argument of the call. If it
        // fails, a file already at the destination is left untouched.
        write_file_atomic(destination, encode_image_for_suffix(image, destination));
    } catch (const Error&) {
        warn(this, QStringLiteral("保存图片失败"),
             QStringLiteral("无法保存图片到：\n%1\n\n图片编码或写入失败").arg(destination));
        return false;
    }
    return true;
}

bool AIImageResultCard::copy_image() {
    const QImage image = picture();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        warn(this, QStringLiteral("复制图片失败"), QStringLiteral("图片数据无效或无法读取，无法复制。"));
        return false;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    QString reason;
    if (!clipboard) {
        reason = QStringLiteral("剪贴板不可用");
    } else {
        clipboard->setImage(image);
        // setImage reports no failure, so the clipboard is read back, and a missing picture counts
        // as a refusal. Without this the method would return true for a copy that never arrived.
        if (!read_clipboard().has_image()) reason = QStringLiteral("剪贴板未接受图片");
    }
    if (!reason.isEmpty()) {
        warn(this, QStringLiteral("复制图片失败"), QStringLiteral("无法写入系统剪贴板：\n") + reason);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

AIImagePromptEdit::AIImagePromptEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setAcceptDrops(true);
    setProperty(READS_CLIPBOARD_ITSELF, true);
}

// Links and copied files count as references too, even when the same data also offers text. Such a
// paste goes to the page and is not inserted as a path.
bool AIImagePromptEdit::carries_reference(const ClipboardSnapshot& data) {
    // has_image covers the picture formats ("image/png", "image/jpeg", ...) as well as a picture.
    return data.has_image() || data.has_urls();
}

void AIImagePromptEdit::insertFromMimeData(const QMimeData* source) {
    // Pasting (shortcut, menu or middle button) lands here; drops are taken apart in dropEvent
    // before. A paste reads the clipboard as the paste's first look at it did, and never asks the
    // data it is handed, so the program holding the clipboard is asked nothing twice.
    QClipboard* clipboard = QGuiApplication::clipboard();
    std::optional<QClipboard::Mode> pasted;
    // The source is matched by address, which tells a real paste from data handed in by other
    // code, and also which clipboard it came from. The selection is asked for only on platforms
    // that have one.
    if (source && source == clipboard->mimeData(QClipboard::Clipboard)) {
        pasted = QClipboard::Clipboard;
    } else if (source && clipboard->supportsSelection() && source == clipboard->mimeData(QClipboard::Selection)) {
        pasted = QClipboard::Selection;
    }
    if (!pasted) {
        // Data that is not on a clipboard is judged by its own contents, with the same split
        // between reference and text.
        if (carries_reference(ClipboardSnapshot::of(source))) {
            emit paste_reference_requested();
        } else {
            QPlainTextEdit::insertFromMimeData(source);
        }
        return;
    }
    const ClipboardSnapshot data = read_clipboard(*pasted);
    // Text is asked for only when no reference is present, since it would not be used otherwise.
    const QString text = carries_reference(data) ? QString() : data.text();
    // The page takes references, and says when the clipboard did not answer.
    if (carries_reference(data) || (!data.answered() && *pasted == QClipboard::Clipboard)) {
        emit paste_reference_requested();
        return;
    }
    if (text.isEmpty()) return;
    // The base class gets a fresh object holding only the text already read, so it inserts plain
    // text and has no reason to go back to the clipboard. It can live on the stack because it is
    // used only during the call.
    QMimeData plain;
    plain.setText(text);
    QPlainTextEdit::insertFromMimeData(&plain);
}

void AIImagePromptEdit::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* data = event->mimeData();
    if (data && (data->hasImage() || data->hasUrls())) {
        event->acceptProposedAction();
        return;
    }
    QPlainTextEdit::dragEnterEvent(event);
}

// Repeats the test of the enter event, because acceptance is decided again at each move. The base
// class would judge the data as text and could refuse a picture.
void AIImagePromptEdit::dragMoveEvent(QDragMoveEvent* event) {
    const QMimeData* data = event->mimeData();
    if (data && (data->hasImage() || data->hasUrls())) {
        event->acceptProposedAction();
        return;
    }
    QPlainTextEdit::dragMoveEvent(event);
}

void AIImagePromptEdit::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    if (data && (data->hasImage() || data->hasUrls())) {
        event->acceptProposedAction();
        // The data belongs to the running drop, so receivers must read it during this signal; a
        // queued connection would see it too late. Skipping the base class keeps file links from
        // being inserted as text.
        emit dropped_mime_requested(data);
        return;
    }
    QPlainTextEdit::dropEvent(event);
}

// ---------------------------------------------------------------------------------------------

AIImagePreviewDialog::AIImagePreviewDialog(const AIImageGenerationResult& result, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aiImagePreviewDialog"));
    setWindowTitle(result.title);
    setModal(true);
    setMinimumSize(640, 480);
    fit_window_to_screen(this, {960, 720});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* toolbar = new QWidget(this);
    toolbar->setObjectName(QStringLiteral("aiImagePreviewToolbar"));
    // Lets this plain widget paint the background and bottom border given in its sheet.
    toolbar->setAttribute(Qt::WA_StyledBackground, true);
    toolbar->setStyleSheet(
        QStringLiteral("QWidget#aiImagePreviewToolbar { background: white; border-bottom: 1px solid #dfe3e8; }"
                       "QToolButton#aiImagePreviewCloseButton { border: none; border-radius: 4px; font-size: 20px; }"
                       "QToolButton#aiImagePreviewCloseButton:hover { background: #eef1f5; }"));
    auto* bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(16, 8, 8, 8);
    title_label = new QLabel(result.title, toolbar);
    QFont bold = title_label->font();
    bold.setBold(true);
    title_label->setFont(bold);
    bar->addWidget(title_label);
    bar->addStretch(1);
    close_button = new QToolButton(toolbar);
    close_button->setObjectName(QStringLiteral("aiImagePreviewCloseButton"));
    close_button->setText(QStringLiteral("×"));
    close_button->setToolTip(QStringLiteral("关闭"));
    close_button->setFixedSize(30, 30);
    close_button->setAutoRaise(true);
    connect(close_button, &QToolButton::clicked, this, &QDialog::reject);
    bar->addWidget(close_button);
    layout->addWidget(toolbar);

    // Shows the result's own picture or decodes its file without the card's size limit. An
    // unreadable file gives an empty view instead of an error.
    view = new PatternImagePreviewView(QPixmap::fromImage(displayed_picture(result, {})), this);
    layout->addWidget(view, 1);
}

void AIImagePreviewDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QWidget* owner = parentWidget()) {
        // Centres on the whole window and not on the small card or chip that is the parent. With
        // the window's centre at (1000, 600), a dialog of 960 by 720 moves to (520, 240).
        const QWidget* top = owner->window();
        const QPoint centre = top->mapToGlobal(top->rect().center());
        move(centre - QPoint(width() / 2, height() / 2));
    }
    // Waits for the next turn of the event loop, when the layout has given the view its size;
    // fitting earlier would use a stale one. With the view as context, the call is dropped if the
    // dialog is gone by then.
    QTimer::singleShot(0, view, &PatternImagePreviewView::fit_to_view);
}

}  // namespace qimu
