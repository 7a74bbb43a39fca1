// The image tab of the presentation page: the slot choice and fields, the preview, the enabled
// rules, and the operations that change a slot without a picker (placeholder, clear, open the
// folder) together with the image undo history.

#include "ai/ppt/ai_ppt_image_tab.h"

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ai/ppt/ai_ppt_workbench.h"
#include "boards/inspiration_boards.h"
#include "core/dialog_fit.h"
#include "core/image_codec.h"
#include "core/json.h"
#include "platform/shell_linux.h"

namespace qimu {
namespace {

// Builds the image tab, moves data between its widgets and the selected slot, and keeps the image
// history. Choosing a slot fills the fields with loading_ set, so that programmatic changes are
// not taken for edits; a user's edit travels the other way through the property handler into
// _write_slot_fields. Undo and redo hold whole-project snapshots, and each operation ends in
// _image_changed, which stores the project, marks it dirty and refreshes the slide list. The file
// also holds the two chooser dialogs and the helpers that turn library records and board cards
// into an ImageSource for the pickers.
constexpr int IMAGE_HISTORY_LIMIT = 20;
constexpr int SLOT_PURPOSE_LIMIT = 120;
constexpr int SLOT_TEXT_LIMIT = 500;
const QSize PREVIEW_BOX(280, 150);
const QSize ICON_BOX(160, 110);

// Pairs of shown label and stored value. The value is saved in the slot and looked up again with
// findData, so a label can change freely but a value cannot. The first entry is also what the
// combo shows for a crop mode it does not know.
const QList<std::pair<QString, QString>>& crop_choices() {
    static const QList<std::pair<QString, QString>> choices = {
        {QStringLiteral("完整显示"), QStringLiteral("contain")},
        {QStringLiteral("填满裁切"), QStringLiteral("cover")},
        {QStringLiteral("围绕焦点填满"), QStringLiteral("focal_cover")}};
    return choices;
}

// A type with no word of its own is shown as it is stored; an empty one is shown as unknown.
QString source_word(const QString& type) {
    if (type == u"material_library") return QStringLiteral("素材库");
    if (type == u"inspiration_board") return QStringLiteral("灵感板");
    if (type == u"local_file") return QStringLiteral("电脑本地");
    if (type.isEmpty()) return QStringLiteral("未知");
    return type;
}

// Setting equal text again would move the cursor to the end and drop the edit's own undo history,
// which would disturb someone typing in that field.
void set_quietly(QLineEdit* edit, const QString& text) {
    if (edit->text() != text) edit->setText(text);
}

}  // namespace

// ---- helpers

const QList<FocusPreset>& focus_presets() {
    // The position in this list is the index in the focus combo, which stores no data of its own.
    // The centre must stay first: index 0 is the fallback when no slot or no entry is selected.
    static const QList<FocusPreset> presets = {{QStringLiteral("中心"), 0.5, 0.5},
                                               {QStringLiteral("左侧"), 0.2, 0.5},
                                               {QStringLiteral("右侧"), 0.8, 0.5},
                                               {QStringLiteral("顶部"), 0.5, 0.2},
                                               {QStringLiteral("底部"), 0.5, 0.8}};
    return presets;
}

// Finds the preset with the smallest sum of horizontal and vertical distance. For (0.3, 0.5) the
// centre is 0.2 away and the left preset 0.1, so the result is 1. On a tie the earlier preset
// stays: (0.2, 0.2) is 0.3 from both left and top and gives left.
int nearest_focus_preset(double x, double y) {
    int best = 0;
    double best_distance = 0.0;
    for (int i = 0; i < focus_presets().size(); ++i) {
        const FocusPreset& preset = focus_presets().at(i);
        const double distance = std::abs(preset.x - x) + std::abs(preset.y - y);
        if (i == 0 || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

// Gives a null pixmap for an empty path, a missing file or a picture that cannot be decoded, so
// callers need just one isNull check.
QPixmap fitted_picture(const QString& path, QSize box) {
    if (path.isEmpty() || !QFileInfo(path).isFile()) return {};
    QImage image;
    try {
        image = decode_image(path, box);
    } catch (const Error&) {
        return {};
    }
    if (image.isNull()) return {};
    // Enlarges only when both sides are smaller than the box, keeping the proportions: 100 × 50 in
    // a 280 × 150 box becomes 280 × 140. A picture that already reaches the box in one direction
    // is left alone.
    if (image.width() < box.width() && image.height() < box.height())
        image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return QPixmap::fromImage(image);
}

// Maps a catalogue record to a source. An empty record is accepted and gives an empty path, id and
// caption.
ImageSource library_image_source(const QVariantMap& record) {
    ImageSource source;
    source.path = record.value(QStringLiteral("image_path")).toString();
    source.source_type = QStringLiteral("material_library");
    const QVariant id = record.value(QStringLiteral("id"));
    source.source_asset_id = id.isNull() ? QString() : id.toString();
    const QString stem = QFileInfo(source.path).completeBaseName();
    const QString name = record.value(QStringLiteral("name")).toString();
    const QString model = record.value(QStringLiteral("model_no")).toString();
    // The caption falls back from name to model number to the file name without its suffix.
    source.caption = !name.isEmpty() ? name : !model.isEmpty() ? model : stem;
    const QString description = record.value(QStringLiteral("description")).toString();
    // The alternative text prefers the description and falls back to the name, but not to the
    // model number or file name as the caption does.
    source.alt_text = !description.isEmpty() ? description : name;
    source.metadata = variant_to_json(record);
    return source;
}

// Accepts two kinds of card: a library asset, whose path comes from the resolver, and an external
// image, whose path is relative to the store's attachment folder. Any other kind, or a card whose
// resolver, asset id or store is absent, gives no source.
std::optional<ImageSource> board_card_image_source(const QVariantMap& card, const QString& board_id,
                                                   const std::function<std::optional<QVariantMap>(qint64)>& resolver,
                                                   const InspirationBoardRepository* store) {
    const QString type = card.value(QStringLiteral("item_type")).toString();
    const QVariant asset = card.value(QStringLiteral("asset_id"));
    bool has_asset = false;
    // The flag separates a real id from a value that is null or not a number; both of those leave
    // has_asset false, and the id is then not used.
    const qint64 asset_id = asset.isNull() ? 0 : asset.toLongLong(&has_asset);
    QVariantMap record;
    QString path;
    if (type == u"asset_image" && has_asset && resolver) {
        record = resolver(asset_id).value_or(QVariantMap());
        path = record.value(QStringLiteral("image_path")).toString();
    } else if (type == u"external_image" && store) {
        const QString relative = card.value(QStringLiteral("attachment_path")).toString();
        // QDir::filePath returns an absolute name unchanged, without the folder, so such names are
        // refused before joining.
        if (relative.isEmpty() || QDir::isAbsolutePath(relative)) return std::nullopt;
        // The card names a file of the board's own folder; a name that climbs out of it is ignored.
        const QString folder = QDir::cleanPath(QDir(store->attachments_dir()).absolutePath());
        // cleanPath resolves ".." in the text of the path. With the folder /b/files, the name
        // "../x.png" becomes /b/x.png and fails the test. The added slash matters too: without it
        // a sibling such as /b/files2 would pass as being inside /b/files.
        const QString joined = QDir::cleanPath(QDir(folder).filePath(relative));
        if (!joined.startsWith(folder + u'/')) return std::nullopt;
        // For an external image the card itself serves as the record, so its name and metadata
        // come from the card.
        record = card;
        path = joined;
    } else {
        return std::nullopt;
    }
    ImageSource source;
    source.path = path;
    source.source_type = QStringLiteral("inspiration_board");
    // An external card may carry an asset id as well; it is kept whenever it is a valid number.
    source.source_asset_id = has_asset ? QString::number(asset_id) : QString();
    source.source_board_id = board_id;
    source.source_object_id = card.value(QStringLiteral("id")).toString();
    const QString title = card.value(QStringLiteral("title")).toString();
    const QString name = record.value(QStringLiteral("name")).toString();
    // The title given on the board wins over the record's name, and the file name is the last
    // resort.
    source.caption = !title.isEmpty() ? title : !name.isEmpty() ? name : QFileInfo(path).completeBaseName();
    source.metadata = variant_to_json(record);
    return source;
}

// The score is shown with one decimal, so 87.46 appears as 87.5; the ranking itself is not
// affected.
QString recommendation_label(const ImageSource& source, double score) {
    const QString name = source.caption.isEmpty() ? QFileInfo(source.path).fileName() : source.caption;
    return QStringLiteral("%1 · %2 分").arg(name, QString::number(score, 'f', 1));
}

// ---- the two choosers

BoardImagePickerDialog::BoardImagePickerDialog(const QList<QVariantMap>& boards,
                                               std::function<QList<ImageSource>(const QString&)> sources,
                                               QWidget* parent)
    : QDialog(parent), sources_for_(std::move(sources)) {
    setWindowTitle(QStringLiteral("从灵感板选择图片"));
    fit_window_to_screen(this, {760, 560});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("选择灵感板"), this));
    boards_ = new QComboBox(this);
    for (const QVariantMap& board : boards) {
        const QString name = board.value(QStringLiteral("name")).toString();
        // The board id is kept as item data, since names may be empty or repeated and cannot
        // identify a board.
        boards_->addItem(name.isEmpty() ? QStringLiteral("未命名灵感板") : name, board.value(QStringLiteral("id")));
    }
    layout->addWidget(boards_);
    images_ = new QListWidget(this);
    images_->setViewMode(QListView::IconMode);
    images_->setIconSize(ICON_BOX);
    images_->setGridSize(QSize(190, 155));
    images_->setResizeMode(QListView::Adjust);
    images_->setMovement(QListView::Static);
    images_->setSelectionMode(QAbstractItemView::SingleSelection);
    images_->setWordWrap(true);
    layout->addWidget(images_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    use_ = buttons->button(QDialogButtonBox::Ok);
    use_->setText(QStringLiteral("使用此图"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected after the combo is filled, because adding the first board already changes the
    // current index. The explicit call then loads that first board once.
    connect(boards_, &QComboBox::currentIndexChanged, this, &BoardImagePickerDialog::refill);
    refill();
}

// Rebuilds the list for the current board. The list and shown_ are cleared together because every
// item stores its position in shown_. With no board at all the id is empty and the list stays
// empty.
void BoardImagePickerDialog::refill() {
    images_->clear();
    shown_.clear();
    const QString board_id = boards_->currentData().toString();
    if (board_id.isEmpty() || !sources_for_) return;
    for (const ImageSource& source : sources_for_(board_id)) {
        const QString text = source.caption.isEmpty() ? QFileInfo(source.path).fileName() : source.caption;
        auto* item = new QListWidgetItem(text, images_);
        // The size before push_back is the index the source is about to get, so this line must
        // come before the push at the end of the loop.
        item->setData(Qt::UserRole, static_cast<qulonglong>(shown_.size()));
        item->setToolTip(text + u'\n' + source.source_type);
        const QPixmap icon = fitted_picture(source.path, ICON_BOX);
        // A picture that cannot be loaded keeps its entry, with text but no icon.
        if (!icon.isNull()) item->setIcon(QIcon(icon));
        shown_.push_back(source);
    }
}

// Follows the current item back to its source through the stored index; no current item gives no
// value.
std::optional<ImageSource> BoardImagePickerDialog::chosen() const {
    const QListWidgetItem* item = images_->currentItem();
    if (!item) return std::nullopt;
    const auto index = item->data(Qt::UserRole).toULongLong();
    if (index >= shown_.size()) return std::nullopt;
    return shown_.at(index);
}

// Shows the ranking in the order received. Each row stores its index, which chosen() uses to
// return the full entry with its score.
ImageRecommendationDialog::ImageRecommendationDialog(const QList<ImageRecommendation>& recommendations, QWidget* parent)
    : QDialog(parent), recommendations_(recommendations) {
    setWindowTitle(QStringLiteral("本地确定性图片推荐"));
    fit_window_to_screen(this, {680, 500});
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(QStringLiteral("分数用于排序，不代表 AI 准确率；只有确认后才写入项目。"), this);
    note->setWordWrap(true);
    layout->addWidget(note);
    list_ = new QListWidget(this);
    for (qsizetype i = 0; i < recommendations_.size(); ++i) {
        const ImageRecommendation& entry = recommendations_.at(i);
        auto* item = new QListWidgetItem(
            recommendation_label(entry.source, entry.score) + u'\n' + entry.reasons.join(QStringLiteral("；")), list_);
        item->setData(Qt::UserRole, static_cast<qlonglong>(i));
    }
    // Preselects the first row, so accepting at once takes the top recommendation.
    if (list_->count() > 0) list_->setCurrentRow(0);
    layout->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("使用此图"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

std::optional<ImageRecommendation> ImageRecommendationDialog::chosen() const {
    const QListWidgetItem* item = list_->currentItem();
    if (!item) return std::nullopt;
    const qlonglong index = item->data(Qt::UserRole).toLongLong();
    // The index is checked against the list before use, so a bad value gives no choice instead of
    // an out-of-range access.
    if (index < 0 || index >= recommendations_.size()) return std::nullopt;
    return recommendations_.at(index);
}

// ---- the tab

QWidget* AiPptWorkbench::_build_image_tab() {
    // Created without a parent, so the caller must put it into a widget that takes ownership. The
    // controls are children of the tab and go with it.
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    slot_combo_ = new QComboBox(tab);
    layout->addWidget(labelled(QStringLiteral("图片槽位"), slot_combo_, tab));
    image_preview_ = new QLabel(QStringLiteral("图片占位"), tab);
    image_preview_->setObjectName(QStringLiteral("aiPptImagePreview"));
    image_preview_->setAlignment(Qt::AlignCenter);
    image_preview_->setMinimumHeight(128);
    image_preview_->setStyleSheet(
        QStringLiteral("background: #f2f1ee; border: 1px solid #d8d4ce; border-radius: 7px; color: #7a7f87;"));
    layout->addWidget(image_preview_);
    slot_purpose_ = new QLineEdit(tab);
    slot_caption_ = new QLineEdit(tab);
    crop_combo_ = new QComboBox(tab);
    // The stored value goes in as item data and is what the slot receives; the focus combo below
    // relies on the item's position instead.
    for (const auto& [label, value] : crop_choices()) crop_combo_->addItem(label, value);
    focus_combo_ = new QComboBox(tab);
    for (const FocusPreset& preset : focus_presets()) focus_combo_->addItem(preset.label);
    alt_text_ = new QLineEdit(tab);
    attachment_ = new QLineEdit(tab);
    attachment_->setReadOnly(true);
    attachment_->setPlaceholderText(QStringLiteral("尚未绑定项目图片附件"));
    layout->addWidget(labelled(QStringLiteral("用途"), slot_purpose_, tab));
    layout->addWidget(labelled(QStringLiteral("图注"), slot_caption_, tab));
    layout->addWidget(labelled(QStringLiteral("裁切"), crop_combo_, tab));
    layout->addWidget(labelled(QStringLiteral("焦点"), focus_combo_, tab));
    layout->addWidget(labelled(QStringLiteral("替代文本"), alt_text_, tab));
    layout->addWidget(labelled(QStringLiteral("项目附件"), attachment_, tab));

    auto* pickers = new QGridLayout;
    library_image_ = new QPushButton(QStringLiteral("从素材库选择"), tab);
    library_image_->setProperty("primary", true);
    board_image_ = new QPushButton(QStringLiteral("从灵感板选择"), tab);
    local_image_ = new QPushButton(QStringLiteral("从电脑选择"), tab);
    recommend_image_ = new QPushButton(QStringLiteral("推荐图片"), tab);
    const QList<QPushButton*> first = {library_image_, board_image_, local_image_, recommend_image_};
    // Two columns filled row by row: index 3 goes to row 1, column 1.
    for (int i = 0; i < first.size(); ++i) pickers->addWidget(first.at(i), i / 2, i % 2);
    layout->addLayout(pickers);
    auto* operations = new QGridLayout;
    clear_image_ = new QPushButton(QStringLiteral("清除图片"), tab);
    reveal_image_ = new QPushButton(QStringLiteral("在原位置查看"), tab);
    placeholder_image_ = new QPushButton(QStringLiteral("恢复默认占位"), tab);
    image_undo_button_ = new QPushButton(QStringLiteral("撤销图片操作"), tab);
    image_redo_button_ = new QPushButton(QStringLiteral("重做图片操作"), tab);
    const QList<QPushButton*> second = {clear_image_, reveal_image_, placeholder_image_, image_undo_button_,
                                        image_redo_button_};
    for (int i = 0; i < second.size(); ++i) operations->addWidget(second.at(i), i / 2, i % 2);
    layout->addLayout(operations);
    deck_recommend_ = new QPushButton(QStringLiteral("为整套 PPT 推荐图片"), tab);
    layout->addWidget(deck_recommend_);
    to_image_layout_ = new QPushButton(QStringLiteral("切换为图文版式"), tab);
    layout->addWidget(to_image_layout_);
    image_status_ = new QLabel(QStringLiteral("当前页没有图片槽位"), tab);
    image_status_->setWordWrap(true);
    image_status_->setStyleSheet(QStringLiteral("color: #7a7f87;"));
    layout->addWidget(image_status_);
    slot_list_ = new QPlainTextEdit(tab);
    slot_list_->setMinimumHeight(72);
    layout->addWidget(labelled(QStringLiteral("槽位清单"), slot_list_, tab));
    layout->addStretch(1);

    // The connections come after the combos are filled, so the index changes caused by adding
    // items do not reach the handlers. While loading_ is set, a change of slot does not start
    // another load.
    connect(slot_combo_, &QComboBox::currentIndexChanged, this, [this] {
        if (!loading_) _load_slot_fields();
    });
    // The handler is given the widget that changed, so it can tell which field was edited.
    for (QLineEdit* edit : {slot_purpose_, slot_caption_, alt_text_})
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { _property_changed(edit); });
    for (QComboBox* combo : {crop_combo_, focus_combo_})
        connect(combo, &QComboBox::currentIndexChanged, this, [this, combo] { _property_changed(combo); });
    connect(local_image_, &QPushButton::clicked, this, &AiPptWorkbench::choose_local_image);
    connect(library_image_, &QPushButton::clicked, this, &AiPptWorkbench::choose_library_image);
    connect(board_image_, &QPushButton::clicked, this, &AiPptWorkbench::choose_board_image);
    connect(recommend_image_, &QPushButton::clicked, this, &AiPptWorkbench::recommend_image);
    connect(deck_recommend_, &QPushButton::clicked, this, &AiPptWorkbench::recommend_deck_images);
    connect(clear_image_, &QPushButton::clicked, this, &AiPptWorkbench::clear_image);
    connect(reveal_image_, &QPushButton::clicked, this, &AiPptWorkbench::reveal_image);
    connect(placeholder_image_, &QPushButton::clicked, this, &AiPptWorkbench::restore_image_placeholder);
    connect(image_undo_button_, &QPushButton::clicked, this, [this] { undo_image_operation(); });
    connect(image_redo_button_, &QPushButton::clicked, this, [this] { redo_image_operation(); });
    // Goes through the layout combo instead of changing the slide directly, so the switch takes
    // the same way as a choice made by hand. A layout missing from the combo leaves everything as
    // it is.
    connect(to_image_layout_, &QPushButton::clicked, this, [this] {
        if (locked() || !current_slide()) return;
        const int index = layout_combo_->findData(QStringLiteral("text_left_image_right"));
        if (index >= 0) layout_combo_->setCurrentIndex(index);
    });
    return tab;
}

// Finds the selected slot by the id kept in the combo, not by position, so a changed slot order
// cannot hit the wrong one. The pointer leads into the current project and must not be kept across
// a copy or replacement of the project or a change to its slot list. Null means no slide, no
// selection or no slot with that id.
ImageSlot* AiPptWorkbench::_selected_slot_ref() {
    PptSlide* slide = _current_slide_ref();
    if (!slide || slot_combo_->currentIndex() < 0) return nullptr;
    const QString id = slot_combo_->currentData().toString();
    for (ImageSlot& slot : slide->image_slots)
        if (slot.slot_id == id) return &slot;
    return nullptr;
}

void AiPptWorkbench::_refresh_slot_choice() {
    // The id is read before the combo is cleared, so the same slot can be selected again if the
    // slide still has it.
    const QString remembered = slot_combo_->currentData().toString();
    {
        // Without the blocker, clearing and adding items would each load the fields from a
        // half-filled combo. The block ends before the single load below.
        const QSignalBlocker blocker(slot_combo_);
        slot_combo_->clear();
        if (const PptSlide* slide = _current_slide_ref()) {
            for (qsizetype i = 0; i < slide->image_slots.size(); ++i) {
                const ImageSlot& slot = slide->image_slots.at(i);
                slot_combo_->addItem(QStringLiteral("图片 %1 · %2")
                                         .arg(i + 1)
                                         .arg(slot.purpose.isEmpty() ? QStringLiteral("配图") : slot.purpose),
                                     slot.slot_id);
            }
            const int index = slot_combo_->findData(remembered);
            // When the remembered slot is gone, for example after moving to another slide, the
            // first one is taken.
            if (slot_combo_->count() > 0) slot_combo_->setCurrentIndex(index >= 0 ? index : 0);
        }
    }
    // Also needed when the slide has no slots, because this call then empties the fields and
    // disables their controls.
    _load_slot_fields();
}

// Says that a project is open and not locked, but nothing about a slot; callers that need one
// check for it separately.
bool AiPptWorkbench::_image_writable() const { return current_.has_value() && !locked(); }

// Sets the enabled state from three facts: whether the page is locked, whether a slide is current
// and whether a slot is selected.
void AiPptWorkbench::_apply_image_controls() {
    const bool writable = !locked();
    const bool slide = current_slide().has_value();
    const bool slot = slide && _selected_slot_ref() != nullptr;
    for (QWidget* widget : std::initializer_list<QWidget*>{
             slot_purpose_, slot_caption_, crop_combo_, focus_combo_, alt_text_, attachment_, local_image_,
             library_image_, board_image_, recommend_image_, clear_image_, reveal_image_, placeholder_image_})
        widget->setEnabled(writable && slot);
    // Offered just when the current slide has no selected slot, the one case where switching to a
    // picture layout helps.
    to_image_layout_->setEnabled(writable && slide && !slot);
    // These act on the whole project and need no slot. The undo and redo buttons do not follow the
    // history: with nothing to undo they stay enabled, and the operation simply returns false.
    for (QWidget* widget : std::initializer_list<QWidget*>{image_undo_button_, image_redo_button_, deck_recommend_})
        widget->setEnabled(writable && slide);
}

void AiPptWorkbench::_load_slot_fields() {
    // The old value is restored on both ways out instead of being set to false, so a call made
    // during a larger load does not end that load's protection.
    const bool was = loading_;
    loading_ = true;
    _apply_image_controls();
    const ImageSlot* slot = _selected_slot_ref();
    if (!slot) {
        for (QLineEdit* edit : {slot_purpose_, slot_caption_, alt_text_, attachment_}) edit->clear();
        attachment_->setToolTip(QString());
        crop_combo_->setCurrentIndex(crop_combo_->findData(QStringLiteral("contain")));
        focus_combo_->setCurrentIndex(0);
        image_preview_->setPixmap(QPixmap());
        // A label shows either a picture or text, and the later call wins, so the text has to be
        // set after the empty pixmap.
        image_preview_->setText(QStringLiteral("当前版式没有图片槽位"));
        image_status_->setText(QStringLiteral("当前页没有图片槽位；切换到图文版式会自动创建主视觉槽位。"));
        loading_ = was;
        return;
    }
    set_quietly(slot_purpose_, slot->purpose);
    set_quietly(slot_caption_, slot->caption);
    set_quietly(alt_text_, slot->alt_text);
    const int crop = crop_combo_->findData(slot->crop_mode);
    // An unknown crop mode is shown as the first entry. The slot itself is not written here.
    crop_combo_->setCurrentIndex(crop >= 0 ? crop : 0);
    focus_combo_->setCurrentIndex(nearest_focus_preset(slot->focal_x, slot->focal_y));
    // The project's own attachment path is preferred, with the source path as a fallback. The
    // tooltip tries the file name between the two.
    attachment_->setText(!slot->project_attachment_path.isEmpty() ? slot->project_attachment_path : slot->source_path);
    attachment_->setToolTip(!slot->project_attachment_path.isEmpty() ? slot->project_attachment_path
                            : !slot->file_name.isEmpty()             ? slot->file_name
                                                                     : slot->source_path);

    const QPixmap picture = fitted_picture(slot->source_path, PREVIEW_BOX);
    image_preview_->setPixmap(picture);
    // The same empty pixmap has two causes: no path means a placeholder, while a path means that
    // the picture could not be loaded.
    if (picture.isNull())
        image_preview_->setText(slot->source_path.isEmpty() ? QStringLiteral("图片占位")
                                                            : QStringLiteral("图片加载失败"));

    if (slot->source_path.isEmpty()) {
        image_status_->setText(QStringLiteral("使用可替换的安全图片占位"));
    } else if (QFileInfo(slot->source_path).isFile()) {
        // Both sides must be positive before a size is shown; otherwise the size is given as
        // unknown.
        const QString size = slot->width > 0 && slot->height > 0
                                 ? QStringLiteral("%1 × %2").arg(slot->width).arg(slot->height)
                                 : QStringLiteral("尺寸未知");
        const QString name = !slot->file_name.isEmpty() ? slot->file_name : QFileInfo(slot->source_path).fileName();
        image_status_->setText(QStringLiteral("来源：%1 · %2 · %3").arg(source_word(slot->source_type), size, name));
    } else {
        image_status_->setText(QStringLiteral("图片不可用；质量检查会阻止导出"));
    }
    // Restored last, so none of the widget changes above count as an edit.
    loading_ = was;
}

// Called by the property handler: only an edit of a slot field writes the selected slot, so that
// a line changed in the slot list is not overwritten by the purpose field.
void AiPptWorkbench::_write_slot_fields(PptSlide& slide) {
    // The slot is found through the combo, so the parameter is not read. All fields are written
    // together, which is right only while the widgets show the selected slot; that is why nothing
    // may be written during a load.
    Q_UNUSED(slide);
    ImageSlot* slot = _selected_slot_ref();
    if (!slot) return;
    // Trimmed before cutting, so leading spaces do not use up the 120 characters. A purpose left
    // blank is replaced by the default word below, while caption and alternative text may be
    // empty.
    const QString purpose = slot_purpose_->text().trimmed().left(SLOT_PURPOSE_LIMIT);
    slot->purpose = purpose.isEmpty() ? QStringLiteral("配图") : purpose;
    slot->caption = slot_caption_->text().trimmed().left(SLOT_TEXT_LIMIT);
    slot->alt_text = alt_text_->text().trimmed().left(SLOT_TEXT_LIMIT);
    const QString crop = crop_combo_->currentData().toString();
    slot->crop_mode = crop.isEmpty() ? QStringLiteral("contain") : crop;
    // With no entry selected the index is -1 and is raised to 0, the centre. With five presets the
    // allowed range is 0 to 4.
    const int focus = std::clamp(focus_combo_->currentIndex(), 0, static_cast<int>(focus_presets().size()) - 1);
    slot->focal_x = std::clamp(focus_presets().at(focus).x, 0.0, 1.0);
    slot->focal_y = std::clamp(focus_presets().at(focus).y, 0.0, 1.0);
}

// ---- history and refresh

void AiPptWorkbench::_push_image_undo(const PptProject& before) {
    // The newest state is last. Past the limit the oldest goes first: after 21 operations, the
    // state before the first one can no longer be reached.
    image_undo_.append(before);
    while (image_undo_.size() > IMAGE_HISTORY_LIMIT) image_undo_.removeFirst();
    // A new operation starts from a different state, so the undone ones can no longer be redone on
    // top of it.
    image_redo_.clear();
}

// Makes a snapshot the current project and brings the brief form in line with it. Used by undo and
// redo, which must save the old current project first.
void AiPptWorkbench::_install_project(const PptProject& project) {
    _replace_current(project);
    // The brief form shows the restored project too, so that the next save does not bring back
    // the text an undo just took away.
    const bool was = loading_;
    // Marks the changes below as a load, so handlers that check loading_ do not take them for
    // typing.
    loading_ = true;
    if (title_edit_->text() != project.title) title_edit_->setText(project.title);
    if (purpose_edit_->text() != project.purpose) purpose_edit_->setText(project.purpose);
    if (audience_edit_->text() != project.audience) audience_edit_->setText(project.audience);
    if (outline_edit_->toPlainText() != project.source_outline) outline_edit_->setPlainText(project.source_outline);
    // The stored count is wider than the spin box's int, so it is limited to 1 to 40 before the
    // conversion: 0 becomes 1 and 55 becomes 40.
    page_count_->setValue(static_cast<int>(std::clamp<qint64>(project.target_slide_count, 1, 40)));
    loading_ = was;
}

// The common last step of every image change. The project is first written back to projects_ under
// its id, so that this entry matches current_ before the list is refreshed. It needs a current
// project.
void AiPptWorkbench::_image_changed(const QString& message) {
    projects_[current_->project_id] = *current_;
    _mark_dirty();
    _refresh_slide_list();
    emit status_message(message);
}

// Returns false and changes nothing when no project is open, the history is empty or the page is
// locked.
bool AiPptWorkbench::undo_image_operation() {
    if (!current_ || image_undo_.isEmpty() || locked()) return false;
    // The present state must be saved for redo before _install_project replaces it.
    image_redo_.append(*current_);
    _install_project(image_undo_.takeLast());
    _image_changed(QStringLiteral("已撤销上一项图片操作。"));
    return true;
}

bool AiPptWorkbench::redo_image_operation() {
    if (!current_ || image_redo_.isEmpty() || locked()) return false;
    // The undo list is extended here directly, because _push_image_undo would clear the redo list
    // that is still to be read.
    image_undo_.append(*current_);
    while (image_undo_.size() > IMAGE_HISTORY_LIMIT) image_undo_.removeFirst();
    _install_project(image_redo_.takeLast());
    _image_changed(QStringLiteral("已重做上一项图片操作。"));
    return true;
}

// ---- operations without a picker

void AiPptWorkbench::restore_image_placeholder() {
    if (!_image_writable()) return;
    const PptProject before = *current_;  // taken before the slot is reached for writing
    ImageSlot* slot = _selected_slot_ref();
    if (!slot) return;
    // Pushed only once a slot is known to exist, so a call without one adds no empty step to the
    // history.
    _push_image_undo(before);
    // Starts from a default slot and copies back the fields the user edits. Whatever is not
    // listed, such as the source path, attachment path, hash, size and score, returns to its
    // default, so a new slot field that should survive must be added here.
    ImageSlot fresh;
    // The id must stay the same, or the combo could no longer find this slot.
    fresh.slot_id = slot->slot_id;
    fresh.purpose = slot->purpose;
    fresh.caption = slot->caption;
    fresh.crop_mode = slot->crop_mode;
    fresh.focal_x = slot->focal_x;
    fresh.focal_y = slot->focal_y;
    fresh.alt_text = slot->alt_text;
    *slot = fresh;
    _image_changed(QStringLiteral("已恢复默认图片占位；原始素材和来源文件未删除。"));
}

void AiPptWorkbench::clear_image() {
    if (!_image_writable()) return;
    const ImageSlot* slot = _selected_slot_ref();
    // An empty slot ends here, so it causes neither a question nor an undo entry.
    if (!slot || slot->source_path.isEmpty()) return;
    // Asked only while the page is visible; a hidden page clears at once. The removal itself is
    // the placeholder operation, which also records the undo step.
    if (isVisible() &&
        !_ask(QStringLiteral("清除图片"), QStringLiteral("确定清除当前槽位图片吗？可使用“撤销图片操作”恢复。")))
        return;
    restore_image_placeholder();
}

// Opens the folder that holds the file, without selecting the file in it. A slot without a
// picture, or whose file is gone, is passed over silently.
void AiPptWorkbench::reveal_image() {
    const ImageSlot* slot = _selected_slot_ref();
    if (!slot || slot->source_path.isEmpty() || !QFileInfo(slot->source_path).isFile()) return;
    const QString folder = QFileInfo(slot->source_path).absolutePath();
    if (!_shell().open_path(folder))
        _warn(QStringLiteral("无法打开附件位置"), QStringLiteral("系统没有打开文件夹：%1").arg(folder));
}

// The shell is created on first use and kept for later calls; the reference stays valid as long as
// shell_ does.
platform::Shell& AiPptWorkbench::_shell() {
    if (!shell_) shell_ = platform::make_shell();
    return *shell_;
}

// Runs a dialog modally through the exec hook if one is set, otherwise through Qt. The callers
// compare the result with QDialog::Accepted, so a hook has to return the same codes.
int AiPptWorkbench::_exec(QDialog* dialog) {
    dialog->setModal(true);
    return dialogs_.exec ? dialogs_.exec(dialog) : dialog->exec();
}

// Uses the confirm hook if set, otherwise a message box. Yes is the default button, and any answer
// but Yes, closing the box included, counts as a refusal.
bool AiPptWorkbench::_confirm(const QString& title, const QString& text) {
    if (dialogs_.confirm) return dialogs_.confirm(this, title, text);
    return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
           QMessageBox::Yes;
}

}  // namespace qimu
