// The editing stage of the presentation page: slide list, canvas and zoom, property panel, slide
// operations and drag reordering.

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSignalBlocker>
#include <QTabWidget>

#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_preview.h"
#include "ai/ppt/ai_ppt_workbench.h"

namespace qimu {
namespace {

// These limits are applied in _property_changed when form text is stored in the slide. They count
// UTF-16 units, as QString::left does, so a 600-character title is stored as its first 500.
constexpr int SLIDE_TITLE_LIMIT = 500;
constexpr int SUBTITLE_LIMIT = 800;
constexpr int BULLET_LIMIT = 1000;
// Counts bullets after blank lines have been dropped; further lines stay out of the slide.
constexpr int BULLET_COUNT_LIMIT = 50;
constexpr int BODY_LIMIT = 10'000;
constexpr int EMPHASIS_LIMIT = 1000;
constexpr int SLOT_PURPOSE_LIMIT = 120;
constexpr int NOTES_LIMIT = 20'000;
constexpr int COLOR_LIMIT = 20;
// Must stay in ascending order, because step_zoom treats the next index as the next larger zoom.
const QList<int> ZOOM_PRESETS = {50, 75, 100};
const QString CAPACITY_OK_STYLE =
    QStringLiteral("color: #5c7863; background: #edf5ef; border-radius: 5px; padding: 4px 6px;");
const QString CAPACITY_WARN_STYLE =
    QStringLiteral("color: #945b38; background: #fff0e6; border-radius: 5px; padding: 4px 6px;");

// Splits a multi-line field into trimmed entries and drops the blank ones, so " a \n\nb" gives "a"
// and "b". Blank text gives an empty list.
QStringList nonblank_lines(const QString& text) {
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) lines << trimmed;
    }
    return lines;
}

// An unknown layout id makes the lookup throw; the raw id is then shown, so a slide with an odd
// layout can still be listed.
QString layout_name(const QString& layout_type) {
    try {
        return layout(layout_type).name;
    } catch (const PptError&) {
        return layout_type;
    }
}

// An unknown layout counts as having no image zones, so _property_changed adds no default slot for
// it.
bool has_image_zones(const QString& layout_type) {
    try {
        return !layout(layout_type).image_zones.isEmpty();
    } catch (const PptError&) {
        return false;
    }
}

// The order is zero-based and the label one-based with two digits: order 0 reads "01", order 99
// reads "100". The title goes in last, so a "%1" typed in it is left as it is.
QString item_text(const PptSlide& slide) {
    const QString title = slide.title.isEmpty() ? QStringLiteral("未命名页面") : slide.title;
    return QStringLiteral("%1 %2").arg(slide.order + 1, 2, 10, QLatin1Char('0')).arg(title);
}

// The two strings are put in by one arg call, so a place marker inside the layout name or the
// title is not replaced in turn.
QString item_tooltip(const PptSlide& slide) {
    return QStringLiteral("第 %1 页 · %2\n%3")
        .arg(slide.order + 1)
        .arg(layout_name(slide.layout_type), slide.title.isEmpty() ? QStringLiteral("未命名页面") : slide.title);
}

// Equal text is not written again, because setText would move the cursor and drop the undo
// history. Different text still emits the change signals, so callers rely on loading_ or a
// QSignalBlocker to keep the handlers out.
void set_text_quietly(QLineEdit* edit, const QString& text) {
    if (edit->text() != text) edit->setText(text);
}

void set_text_quietly(QPlainTextEdit* edit, const QString& text) {
    if (edit->toPlainText() != text) edit->setPlainText(text);
}

// Takes a zero-based index and shows it one-based, so slot 0 is listed as picture 1.
QString slot_entry(int index, const ImageSlot& slot) {
    return QStringLiteral("图片 %1 · %2").arg(index + 1).arg(slot.purpose);
}

}  // namespace

// ---- list and properties

PptSlide* AiPptWorkbench::_current_slide_ref() {
    // The pointer leads into current_->slides and holds only until that list is changed or
    // replaced. Without a selected row the first slide stands in; a row whose id is no longer in
    // the project gives null.
    if (!current_ || current_->slides.isEmpty()) return nullptr;
    const QListWidgetItem* item = slide_list_->currentItem();
    const QString id = item ? item->data(Qt::UserRole).toString() : current_->slides.first().slide_id;
    for (PptSlide& slide : current_->slides)
        if (slide.slide_id == id) return &slide;
    return nullptr;
}

// Follows the same selection rule as _current_slide_ref but returns a copy, which stays valid
// while the slide operations insert into or delete from the list.
std::optional<PptSlide> AiPptWorkbench::current_slide() const {
    if (!current_ || current_->slides.isEmpty()) return std::nullopt;
    const QListWidgetItem* item = slide_list_->currentItem();
    const QString id = item ? item->data(Qt::UserRole).toString() : current_->slides.first().slide_id;
    for (const PptSlide& slide : current_->slides)
        if (slide.slide_id == id) return slide;
    return std::nullopt;
}

void AiPptWorkbench::_refresh_slide_list(const QString& selected_id) {
    QString target = selected_id;
    // An empty id means keeping the present selection. It has to be resolved before clear(), which
    // removes the item that current_slide() reads.
    if (target.isEmpty()) {
        if (const std::optional<PptSlide> slide = current_slide()) target = slide->slide_id;
    }
    {
        // Clearing and selecting would emit selection changes while the list is half built. The
        // blocker ends with this scope, and _slide_row_changed then runs once on the finished
        // list.
        const QSignalBlocker blocker(slide_list_);
        slide_list_->clear();
        if (current_) {
            const qint64 total = current_->slides.size();
            for (const PptSlide& slide : current_->slides) {
                auto* item = new QListWidgetItem(item_text(slide));
                // The card's own height: at 143 px its second caption line would be cut in half.
                item->setSizeHint(SLIDE_THUMBNAIL_SIZE);
                // The id is the link between a row and its slide. Rows can be dragged, so their
                // position is not a reliable key, and _finish_reorder reads the new order from
                // these ids.
                item->setData(Qt::UserRole, slide.slide_id);
                item->setToolTip(item_tooltip(slide));
                slide_list_->addItem(item);
                slide_list_->setItemWidget(
                    item, new SlideThumbnailCard(slide, current_->theme_id, slide.order + 1, total, slide_list_));
                if (slide.slide_id == target) slide_list_->setCurrentItem(item);
            }
        }
        // The target may be missing, for example when its slide was deleted; the first row is then
        // selected so that a filled list has a current slide.
        if (slide_list_->count() > 0 && !slide_list_->currentItem()) slide_list_->setCurrentRow(0);
    }
    _slide_row_changed();
}

// Marks the card of the current row, unmarks the others, and then loads the form from the same
// selection. Rows without a thumbnail card are passed over.
void AiPptWorkbench::_slide_row_changed() {
    for (int row = 0; row < slide_list_->count(); ++row) {
        QListWidgetItem* item = slide_list_->item(row);
        if (auto* card = qobject_cast<SlideThumbnailCard*>(slide_list_->itemWidget(item)))
            card->set_selected(item == slide_list_->currentItem());
    }
    _load_slide_properties(current_slide());
}

void AiPptWorkbench::_set_property_widgets_enabled(bool enabled) {
    for (QWidget* widget : std::initializer_list<QWidget*>{
             property_tabs_, layout_combo_, layout_gallery_, slide_title_, slide_subtitle_, bullets_, body_, emphasis_,
             slot_list_, notes_, background_, accent_, style_theme_, slot_combo_, restore_button_, to_image_layout_})
        widget->setEnabled(enabled);
    // Runs after the loop, so its decisions about the image controls come on top of the general
    // enabled state.
    _apply_image_controls();
}

void AiPptWorkbench::_load_slide_properties(const std::optional<PptSlide>& slide) {
    // While loading_ is set, the property, gallery and theme handlers return at once. Without it,
    // the first field filled would write a form still half full of the previous slide into this
    // one and mark it as modified. The old value is restored at the end, so a nested call does not
    // lift the guard of an outer load.
    const bool was = loading_;
    loading_ = true;
    _set_property_widgets_enabled(slide.has_value() && !locked());
    const QString theme_id = current_ ? current_->theme_id : QStringLiteral("fashion_luxe");
    // With no slide the form is emptied and the canvas, capacity labels and navigation buttons are
    // reset, so nothing of a deleted slide stays on screen.
    if (!slide) {
        for (QLineEdit* edit : {slide_title_, slide_subtitle_, emphasis_, background_, accent_}) edit->clear();
        for (QPlainTextEdit* edit : {bullets_, body_, slot_list_, notes_}) edit->clear();
        preview_->set_slide(std::nullopt, theme_id);
        _refresh_slot_choice();
        _update_slide_capacity(nullptr);
        previous_button_->setEnabled(false);
        next_button_->setEnabled(false);
    } else {
        const qint64 total = current_->slides.size();
        const int index = layout_combo_->findData(slide->layout_type);
        // findData gives -1 for an unknown layout, which becomes entry 0 in the combo. The slide's
        // own layout_type is not changed by loading.
        layout_combo_->setCurrentIndex(std::max(0, index));
        layout_gallery_->select_layout(slide->layout_type);
        const int theme_index = style_theme_->findData(current_->theme_id);
        style_theme_->setCurrentIndex(std::max(0, theme_index));
        set_text_quietly(slide_title_, slide->title);
        set_text_quietly(slide_subtitle_, slide->subtitle);
        set_text_quietly(bullets_, slide->bullets.join(QLatin1Char('\n')));
        set_text_quietly(body_, slide->body);
        set_text_quietly(emphasis_, slide->emphasis);
        QStringList purposes;
        for (const ImageSlot& slot : slide->image_slots) purposes << slot.purpose;
        set_text_quietly(slot_list_, purposes.join(QLatin1Char('\n')));
        set_text_quietly(notes_, slide->speaker_notes);
        set_text_quietly(background_, slide->background_color);
        set_text_quietly(accent_, slide->accent_color);
        _refresh_slot_choice();
        preview_->set_slide(*slide, theme_id, slide->order + 1, total);
        previous_button_->setEnabled(slide->order > 0);
        // Orders run from 0 to total - 1: in a deck of three, order 2 is the last and 2 < 2
        // disables the button.
        next_button_->setEnabled(slide->order < total - 1);
        _update_slide_capacity(&*slide);
        _refresh_bottom_summary();
    }
    loading_ = was;
}

// Tells three states apart: a path whose file exists, a path whose file is gone, and no path,
// where a placeholder is used. The file is looked up on each call, so a picture removed from disk
// shows up at the next refresh.
void AiPptWorkbench::_update_image_status(const ImageSlot* slot) {
    if (!slot) {
        image_status_->clear();
    } else if (!slot->source_path.isEmpty() && QFileInfo::exists(slot->source_path)) {
        image_status_->setText(QStringLiteral("已连接独立图片对象：%1").arg(QFileInfo(slot->source_path).fileName()));
    } else if (!slot->source_path.isEmpty()) {
        image_status_->setText(QStringLiteral("图片不可用；质量检查会阻止导出"));
    } else {
        image_status_->setText(QStringLiteral("使用可替换的安全图片占位"));
    }
}

void AiPptWorkbench::_update_slide_capacity(const PptSlide* slide) {
    if (!slide) {
        layout_description_->setText(QStringLiteral("选择版式以查看适用场景与容量。"));
        capacity_label_->setText(QStringLiteral("尚未选择页面"));
        capacity_label_->setStyleSheet(CAPACITY_OK_STYLE);
        canvas_warning_->setText(QStringLiteral("尚未选择页面"));
        canvas_warning_->setStyleSheet(QStringLiteral("color: #5c7863;"));
        return;
    }
    try {
        // The namespace is spelled out because inside this class the plain name would find
        // QWidget::layout() instead of the lookup function.
        const LayoutDefinition& definition = qimu::layout(slide->layout_type);
        layout_description_->setText(
            QStringLiteral("适用：%1\n容量：%2").arg(definition.use_case, definition.capacity));
    } catch (const PptError&) {
        layout_description_->setText(QStringLiteral("选择版式以查看适用场景与容量。"));
    }
    // The same warnings go to the property panel and to the line at the canvas, so the two cannot
    // disagree about whether the slide fits.
    const QStringList warnings = slide_overflow_warnings(*slide, current_ ? current_->theme_id : QString());
    if (!warnings.isEmpty()) {
        const QString joined = warnings.join(QStringLiteral("；"));
        capacity_label_->setText(QStringLiteral("需要精简：") + joined);
        capacity_label_->setStyleSheet(CAPACITY_WARN_STYLE);
        canvas_warning_->setText(QStringLiteral("⚠ ") + joined);
        canvas_warning_->setStyleSheet(QStringLiteral("color: #9a5a32;"));
    } else {
        capacity_label_->setText(QStringLiteral("容量正常 · 当前内容适合此版式"));
        capacity_label_->setStyleSheet(CAPACITY_OK_STYLE);
        canvas_warning_->setText(QStringLiteral("版式容量正常"));
        canvas_warning_->setStyleSheet(QStringLiteral("color: #5c7863;"));
    }
}

// Redraws only the canvas from the stored slide. Unlike _load_slide_properties it leaves the form
// fields alone, so it can run while the user is typing.
void AiPptWorkbench::_show_canvas_slide() {
    const QString theme_id = current_ ? current_->theme_id : QStringLiteral("fashion_luxe");
    if (const PptSlide* slide = _current_slide_ref())
        preview_->set_slide(*slide, theme_id, slide->order + 1, current_->slides.size());
    else
        preview_->set_slide(std::nullopt, theme_id);
}

// Updates the current row in place after an edit. Rebuilding the list instead would reload the
// form on each keystroke. If the current row belongs to another slide, nothing is changed.
void AiPptWorkbench::_sync_slide_item(const PptSlide& slide) {
    QListWidgetItem* item = slide_list_->currentItem();
    if (!item || item->data(Qt::UserRole).toString() != slide.slide_id) return;
    item->setText(item_text(slide));
    item->setToolTip(item_tooltip(slide));
    if (auto* card = qobject_cast<SlideThumbnailCard*>(slide_list_->itemWidget(item)))
        card->set_slide(slide, slide.order + 1, current_->slides.size());
}

// ---- the property-change handler

void AiPptWorkbench::_property_changed(QObject* source) {
    // Each call copies the whole form into the current slide; the source only decides how image
    // slots are treated and which widgets are refreshed. Calls during loading or while locked are
    // ignored, so they neither change the slide nor mark the project dirty.
    if (loading_ || locked()) return;
    PptSlide* slide = _current_slide_ref();
    if (!slide) return;

    const QString chosen = layout_combo_->currentData().toString();
    // The combo's value is accepted only if LAYOUTS holds it; otherwise, as with an empty combo,
    // the slide falls back to "title_content".
    const bool known =
        std::any_of(LAYOUTS.begin(), LAYOUTS.end(), [&](const auto& entry) { return entry.first == chosen; });
    slide->layout_type = known ? chosen : QStringLiteral("title_content");
    slide->title = slide_title_->text().trimmed().left(SLIDE_TITLE_LIMIT);
    slide->subtitle = slide_subtitle_->text().trimmed().left(SUBTITLE_LIMIT);
    QStringList bullets;
    for (const QString& line : nonblank_lines(bullets_->toPlainText())) {
        if (bullets.size() == BULLET_COUNT_LIMIT) break;
        bullets << line.left(BULLET_LIMIT);
    }
    slide->bullets = bullets;
    slide->body = body_->toPlainText().trimmed().left(BODY_LIMIT);
    slide->emphasis = emphasis_->text().trimmed().left(EMPHASIS_LIMIT);

    const QStringList purposes = nonblank_lines(slot_list_->toPlainText());
    // Asked after layout_type was set above, so the slot rules below follow the newly chosen
    // layout.
    const bool image_layout = has_image_zones(slide->layout_type);
    // Only an edit of the slot list changes the number of slots to match its lines. With two
    // slots, three lines append one new slot and a single line drops the second, image included.
    // An emptied list removes the slots only where the layout has no image zones. A mere layout
    // change keeps existing slots, so their pictures survive switching back.
    if (source == slot_list_) {
        while (slide->image_slots.size() < purposes.size()) slide->image_slots.append(ImageSlot{});
        if (!purposes.isEmpty())
            slide->image_slots.resize(purposes.size());
        else if (!image_layout)
            slide->image_slots.clear();
    }
    // An image layout is not left without a slot: the first one is created here with a default
    // purpose.
    if (image_layout && slide->image_slots.isEmpty()) {
        ImageSlot slot;
        slot.purpose = QStringLiteral("主视觉");
        slide->image_slots.append(slot);
    }
    // Lines and slots are paired by position. The smaller count bounds the loop, so a slot just
    // created for an empty list keeps its default purpose.
    for (qsizetype i = 0; i < std::min(purposes.size(), slide->image_slots.size()); ++i)
        slide->image_slots[i].purpose = purposes.at(i).left(SLOT_PURPOSE_LIMIT);
    const bool slot_field = source == slot_purpose_ || source == slot_caption_ || source == alt_text_ ||
                            source == crop_combo_ || source == focus_combo_;
    // Has to follow the loop above: the slot list still holds the old purpose at this point and
    // would overwrite what was just typed in the purpose field.
    if (slot_field) _write_slot_fields(*slide);

    slide->speaker_notes = notes_->toPlainText().trimmed().left(NOTES_LIMIT);
    slide->background_color = background_->text().trimmed().left(COLOR_LIMIT);
    slide->accent_color = accent_->text().trimmed().left(COLOR_LIMIT);
    slide->user_modified = true;
    _mark_dirty();

    {
        // Keeps the gallery from signalling back into this handler when its selection is only
        // being brought in line.
        const QSignalBlocker blocker(layout_gallery_);
        layout_gallery_->select_layout(slide->layout_type);
    }
    _show_canvas_slide();
    _update_slide_capacity(slide);
    _sync_slide_item(*slide);

    // These sources can change the number of slots, so the list text and the slot combo are
    // rebuilt from the slide. Other sources only touch the entry selected now.
    if (source == layout_combo_ || source == slot_list_ || source == layout_gallery_) {
        QStringList names;
        for (const ImageSlot& slot : slide->image_slots) names << slot.purpose;
        QString text = names.join(QLatin1Char('\n'));
        // A line just opened at the end stays, so that a new slot can be typed there.
        if (source == slot_list_ && !names.isEmpty() && slot_list_->toPlainText().endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        // Rewriting puts the cursor at the start, so its position is saved and limited to the new
        // length. Pressing Enter after A in "A\nB" gives "A\n\nB" with the cursor at 2; the text
        // returns to "A\nB" and the cursor stays at 2, before B.
        if (slot_list_->toPlainText() != text) {
            const int position = slot_list_->textCursor().position();
            // Without the blocker setPlainText would report a change and enter this handler again.
            const QSignalBlocker blocker(slot_list_);
            slot_list_->setPlainText(text);
            QTextCursor cursor = slot_list_->textCursor();
            cursor.setPosition(std::min<int>(position, static_cast<int>(text.size())));
            slot_list_->setTextCursor(cursor);
        }
        _refresh_slot_choice();
    } else if (const int index = slot_combo_->currentIndex(); index >= 0 && index < slide->image_slots.size()) {
        // Renaming the entry in place keeps the combo's selection, which a rebuild could lose
        // while the user types.
        slot_combo_->setItemText(index, slot_entry(index, slide->image_slots.at(index)));
        if (source == slot_purpose_) {
            // The slot list follows the purpose field at once; its own signal stays quiet.
            QStringList names;
            for (const ImageSlot& slot : slide->image_slots) names << slot.purpose;
            const QSignalBlocker blocker(slot_list_);
            set_text_quietly(slot_list_, names.join(QLatin1Char('\n')));
        }
        _update_image_status(&slide->image_slots.at(index));
    }
}

void AiPptWorkbench::_gallery_changed(const QString& layout_type) {
    if (loading_) return;
    {
        // _property_changed reads the layout from the combo, so the combo must be set first. It is
        // blocked so that one click in the gallery leads to one update, with the gallery as its
        // source.
        const QSignalBlocker blocker(layout_combo_);
        const int index = layout_combo_->findData(layout_type);
        if (index >= 0) layout_combo_->setCurrentIndex(index);
    }
    _property_changed(layout_gallery_);
}

void AiPptWorkbench::_style_theme_changed(int) {
    if (loading_ || !current_ || locked()) return;
    const QString theme_id = style_theme_->currentData().toString().isEmpty() ? QStringLiteral("fashion_luxe")
                                                                              : style_theme_->currentData().toString();
    {
        // Both theme combos show the same project value; the blocker stops this one from reporting
        // the change as a second choice by the user.
        const QSignalBlocker blocker(theme_combo_);
        const int index = theme_combo_->findData(theme_id);
        theme_combo_->setCurrentIndex(std::max(0, index));
    }
    // Must be set before _refresh_theme_visuals, which takes the theme from the project and not
    // from the combo.
    current_->theme_id = theme_id;
    _mark_dirty();
    _refresh_theme_visuals();
}

void AiPptWorkbench::_refresh_theme_visuals() {
    // The open project's theme takes precedence; the theme combo counts only while no project is
    // open.
    QString theme_id = current_ ? current_->theme_id : theme_combo_->currentData().toString();
    if (theme_id.isEmpty()) theme_id = QStringLiteral("fashion_luxe");
    try {
        const PptTheme& chosen = theme(theme_id);
        theme_summary_->setText(QStringLiteral("%1 · %2").arg(chosen.description, chosen.composition));
        theme_description_->setText(QStringLiteral("%1\n视觉特征：%2").arg(chosen.description, chosen.composition));
    } catch (const PptError&) {
        theme_summary_->clear();
        theme_description_->clear();
    }
    const QString selected = layout_combo_->currentData().toString();
    layout_gallery_->populate(theme_id, selected.isEmpty() ? QStringLiteral("title_content") : selected);
    // The thumbnail cards receive the theme when they are created, so the list is built anew. No
    // id is passed, which keeps the current selection.
    if (current_) _refresh_slide_list();
    _refresh_bottom_summary();
}

// ---- canvas and zoom

void AiPptWorkbench::_update_canvas_size() {
    const QSize viewport = canvas_scroll_->viewport()->size();
    int width = 0;
    if (canvas_fit_) {
        // The width is the smallest of 960, the viewport width less 24 and what the height allows
        // at 16:9. A 1000 by 500 viewport gives floor(476 * 16 / 9) = 846, so the preview becomes
        // 866 by 495 with its 20 px border. In a wide but very low viewport the 320 minimum wins
        // and the canvas scrolls vertically.
        const int by_height = static_cast<int>(std::floor((viewport.height() - 24) * 16.0 / 9.0));
        // At least 320 px where the canvas side has room for it; a narrower one fits its canvas.
        width = std::max(std::min(320, viewport.width() - 24), std::min({960, viewport.width() - 24, by_height}));
    } else {
        // A fixed zoom ignores the viewport: 75 percent gives a width of 720 and a preview of 740
        // by 425.
        width = static_cast<int>(std::floor(960.0 * canvas_zoom_ / 100.0));
    }
    preview_->setFixedSize(width + 20, static_cast<int>(std::floor(width * 9.0 / 16.0)) + 20);
}

bool AiPptWorkbench::eventFilter(QObject* watched, QEvent* event) {
    // The scroll area is tested first because events can arrive before it exists. Only fit mode
    // depends on the viewport size, and the event is passed on, not consumed.
    if (canvas_scroll_ && watched == canvas_scroll_->viewport() && event->type() == QEvent::Resize && canvas_fit_)
        _update_canvas_size();
    return QWidget::eventFilter(watched, event);
}

// canvas_zoom_ is left as it was, so switching fit off returns to the last fixed zoom. The zoom
// controls are disabled while fit decides the size.
void AiPptWorkbench::set_fit_mode(bool fit) {
    canvas_fit_ = fit;
    {
        const QSignalBlocker blocker(fit_box_);
        fit_box_->setChecked(fit);
    }
    for (QWidget* widget : std::initializer_list<QWidget*>{zoom_combo_, zoom_out_, zoom_in_}) widget->setEnabled(!fit);
    _update_canvas_size();
}

// Choosing a zoom also leaves fit mode. Values outside 50 to 100 are limited, so 30 becomes 50.
void AiPptWorkbench::set_zoom(int percent) {
    canvas_zoom_ = std::clamp(percent, 50, 100);
    canvas_fit_ = false;
    {
        const QSignalBlocker blocker(fit_box_);
        fit_box_->setChecked(false);
    }
    {
        const QSignalBlocker blocker(zoom_combo_);
        const int index = zoom_combo_->findData(canvas_zoom_);
        // A zoom such as 80 that the combo does not offer still applies to the canvas; the combo
        // then keeps its former entry.
        if (index >= 0) zoom_combo_->setCurrentIndex(index);
    }
    for (QWidget* widget : std::initializer_list<QWidget*>{zoom_combo_, zoom_out_, zoom_in_}) widget->setEnabled(true);
    _update_canvas_size();
}

// Finds the preset nearest to the current zoom and moves one place from there. From 80 the nearest
// is 75, so up gives 100 and down gives 50; at either end the zoom stays put.
void AiPptWorkbench::step_zoom(int direction) {
    qsizetype nearest = 0;
    for (qsizetype i = 1; i < ZOOM_PRESETS.size(); ++i)
        if (std::abs(ZOOM_PRESETS.at(i) - canvas_zoom_) < std::abs(ZOOM_PRESETS.at(nearest) - canvas_zoom_))
            nearest = i;
    const qsizetype next = std::clamp<qsizetype>(nearest + (direction < 0 ? -1 : 1), 0, ZOOM_PRESETS.size() - 1);
    set_zoom(ZOOM_PRESETS.at(next));
}

void AiPptWorkbench::move_selection(int offset) {
    if (slide_list_->count() == 0) return;
    // Limited to the existing rows, so moving past either end stays there. With no current row the
    // index is -1, and a step forward selects the first slide.
    slide_list_->setCurrentRow(std::clamp(slide_list_->currentRow() + offset, 0, slide_list_->count() - 1));
}

// ---- slide operations

bool AiPptWorkbench::_can_edit_slides() const { return current_.has_value() && !locked(); }

// Common end of the slide operations: the rebuilt list selects the given slide, which also reloads
// the form and the canvas. The returned copy is read back from that selection.
std::optional<PptSlide> AiPptWorkbench::_finish_slide_operation(const QString& slide_id) {
    _mark_dirty();
    _refresh_slide_list(slide_id);
    return current_slide();
}

std::optional<PptSlide> AiPptWorkbench::insert_slide(bool before) {
    if (!_can_edit_slides()) return std::nullopt;
    std::optional<qint64> index;
    // At order 2, inserting before uses index 2 and inserting after uses index 3. In an empty deck
    // the index stays unset and the position is left to add_slide.
    if (const std::optional<PptSlide> slide = current_slide()) index = before ? slide->order : slide->order + 1;
    const QString id = current_->add_slide(std::nullopt, index).slide_id;
    return _finish_slide_operation(id);
}

std::optional<PptSlide> AiPptWorkbench::add_slide() { return insert_slide(false); }

std::optional<PptSlide> AiPptWorkbench::duplicate_slide() {
    if (!_can_edit_slides()) return std::nullopt;
    const std::optional<PptSlide> slide = current_slide();
    if (!slide) return std::nullopt;
    const QString id = current_->duplicate_slide(slide->slide_id).slide_id;
    return _finish_slide_operation(id);
}

void AiPptWorkbench::delete_slide() {
    if (!_can_edit_slides()) return;
    const std::optional<PptSlide> slide = current_slide();
    if (!slide) return;
    current_->delete_slide(slide->slide_id);
    // Selection goes to the first remaining slide. After the last one is deleted the id is empty,
    // and the refresh then clears the form and the canvas.
    _finish_slide_operation(current_->slides.isEmpty() ? QString() : current_->slides.first().slide_id);
    _apply_read_only();
}

void AiPptWorkbench::restore_slide() {
    if (!_can_edit_slides()) return;
    const std::optional<PptSlide> slide = current_slide();
    if (!slide) return;
    const auto found = generated_snapshots_.find(slide->slide_id);
    // Snapshots are looked up by slide id, so a page can be restored after it has been moved.
    // Without one the slide stays as it is and the user is told.
    if (found == generated_snapshots_.end()) {
        emit status_message(QStringLiteral("当前会话没有本页的生成快照。"));
        return;
    }
    const qsizetype index = current_->slide_index(slide->slide_id);
    current_->slides[index] = found->second;
    // The snapshot carries the order it had when it was taken. If the page has moved from place 1
    // to place 4 since, its number must be set anew from its position in the list.
    current_->reindex();
    _finish_slide_operation(slide->slide_id);
}

QMenu* AiPptWorkbench::build_slide_context_menu(const QPoint& pos) {
    if (!_can_edit_slides()) return nullptr;
    // The actions work on the current slide, so the clicked row has to be selected before the menu
    // opens. A click on empty space keeps the former selection.
    if (QListWidgetItem* item = slide_list_->itemAt(pos)) slide_list_->setCurrentItem(item);
    // Owned by the workbench through its parent; this method only builds and returns it, and the
    // caller shows it.
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("在前方插入页面")), &QAction::triggered, this,
            [this] { insert_slide(true); });
    connect(menu->addAction(QStringLiteral("在后方插入页面")), &QAction::triggered, this,
            [this] { insert_slide(false); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("复制页面")), &QAction::triggered, this, [this] { duplicate_slide(); });
    connect(menu->addAction(QStringLiteral("恢复本页")), &QAction::triggered, this, &AiPptWorkbench::restore_slide);
    connect(menu->addAction(QStringLiteral("删除页面")), &QAction::triggered, this, &AiPptWorkbench::delete_slide);
    return menu;
}

// Keeps the slides as they were before the drag, for _finish_reorder to put back. If editing is
// not possible the snapshot is empty, which means there is nothing to restore.
void AiPptWorkbench::_begin_reorder() { reorder_snapshot_ = _can_edit_slides() ? current_->slides : QList<PptSlide>{}; }

// The drag has moved only the rows; here their ids are read back and the project's slides are put
// in that order.
void AiPptWorkbench::_finish_reorder() {
    if (!_can_edit_slides()) return;
    QStringList ids;
    for (int row = 0; row < slide_list_->count(); ++row) ids << slide_list_->item(row)->data(Qt::UserRole).toString();
    QString keep;
    // The id is kept because row numbers lose their meaning when the list is rebuilt. A current
    // row of -1 is taken as the first.
    if (!ids.isEmpty()) keep = ids.at(std::clamp(slide_list_->currentRow(), 0, static_cast<int>(ids.size()) - 1));
    try {
        QMap<QString, PptSlide> by_id;
        for (const PptSlide& slide : current_->slides) by_id.insert(slide.slide_id, slide);
        // The rows must name each slide exactly once before anything is assigned. For slides A, B,
        // C the rows A, B, B have the right count but only two distinct ids; accepting them would
        // lose C.
        const QSet<QString> distinct(ids.begin(), ids.end());
        const bool complete =
            ids.size() == current_->slides.size() && distinct.size() == ids.size() &&
            std::all_of(ids.begin(), ids.end(), [&](const QString& id) { return by_id.contains(id); });
        if (!complete) throw PptValidationError(QStringLiteral("拖拽结果不完整"));
        QList<PptSlide> ordered;
        for (const QString& id : ids) ordered << by_id.value(id);
        current_->slides = ordered;
        current_->reindex();
        // Checks the project after the new order is in place; a failure goes to the handler below,
        // which puts the snapshot back.
        current_->validate();
    } catch (const PptError& e) {
        if (!reorder_snapshot_.isEmpty()) {
            current_->slides = reorder_snapshot_;
            current_->reindex();
        }
        emit status_message(QStringLiteral("页面排序未完成，已恢复原顺序：%1").arg(e.message()));
        // The widget still shows the dragged order, so its rows are rebuilt from the restored
        // slides. The project is not marked dirty on this path.
        _refresh_slide_list();
        return;
    }
    _mark_dirty();
    _refresh_slide_list(keep);
}

}  // namespace qimu
