/*
 * Implements the slide list, its cards, the layout gallery and the editing canvas of the slide
 * editor. The cards and the canvas hold their own copy of a slide and hand it to
 * render_slide_preview on every paint, so a setter only stores values and asks for a repaint. Both
 * listen to the shared SlideImageCache and repaint once a picture named by their slide arrives.
 * The gallery fills itself from the layout table and reports a layout only when the current item
 * changes outside a refill.
 */
#include "ai/ppt/ai_ppt_slide_widgets.h"

#include <algorithm>

#include <QDropEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_preview.h"
#include "core/text.h"

namespace qimu {
namespace {

// Shared by all cards and canvases and read at paint time: a change shows at a widget's next
// paint, as the setter triggers none.
SlideImageLoading widget_loading = SlideImageLoading::Pooled;

// The cache announces each picture to every connected widget; this exact path comparison keeps the
// others from repainting.
bool names_picture(const PptSlide& slide, const QString& path) {
    return std::any_of(slide.image_slots.begin(), slide.image_slots.end(),
                       [&path](const ImageSlot& slot) { return slot.source_path == path; });
}

// The user's edit outranks the generation status, so an edited slide that is also ready reads as
// edited. A status other than "ready" is shown as it stands.
QString state_text(const PptSlide& slide) {
    if (slide.user_modified) return QStringLiteral("用户修改");
    if (slide.generation_status == u"ready") return QStringLiteral("已就绪");
    return slide.generation_status;
}

}  // namespace

void set_slide_widget_image_loading(SlideImageLoading loading) { widget_loading = loading; }

SlideImageLoading slide_widget_image_loading() { return widget_loading; }

SlideListWidget::SlideListWidget(QWidget* parent) : QListWidget(parent) {
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setSelectionMode(QAbstractItemView::SingleSelection);
}

void SlideListWidget::startDrag(Qt::DropActions supported_actions) {
    // Has to come before the base call, which runs the whole drag and returns only when it is
    // over. A cancelled drag therefore gives this signal with no reordered() after it.
    emit reorder_started();
    QListWidget::startDrag(supported_actions);
}

void SlideListWidget::dropEvent(QDropEvent* event) {
    // The base class moves the item first, so listeners to reordered() already see the new order.
    QListWidget::dropEvent(event);
    emit reordered();
}

SlideThumbnailCard::SlideThumbnailCard(PptSlide slide, QString theme_id, qint64 page, qint64 total, QWidget* parent)
    : QWidget(parent), slide_(std::move(slide)), theme_id_(std::move(theme_id)), page_(page), total_(total) {
    // The list needs the mouse presses itself, to select a row and to start a drag.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setMinimumHeight(137);
    connect(&SlideImageCache::instance(), &SlideImageCache::image_ready, this, &SlideThumbnailCard::picture_arrived);
}

QSize SlideThumbnailCard::sizeHint() const { return SLIDE_THUMBNAIL_SIZE; }

void SlideThumbnailCard::set_selected(bool selected) {
    selected_ = selected;
    update();
}

// The theme stays the one given at construction; a card for another theme has to be built anew.
void SlideThumbnailCard::set_slide(PptSlide slide, qint64 page, qint64 total) {
    slide_ = std::move(slide);
    page_ = page;
    total_ = total;
    update();
}

void SlideThumbnailCard::picture_arrived(const QString& path) {
    if (names_picture(slide_, path)) update();
}

void SlideThumbnailCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    painter.setPen(QPen(QColor(selected_ ? "#5d7191" : "#d6d9dd"), selected_ ? 2 : 1));
    painter.setBrush(QColor(selected_ ? "#eef3fa" : "#ffffff"));
    // The inset of 2 px keeps the thicker selection outline, half of which lies outside the
    // rectangle, within the widget.
    painter.drawRoundedRect(QRectF(2, 2, w - 4, h - 4), 7, 7);

    // A 16:9 picture in whole pixels: at the hinted width of 202 it is 184 by 103 and ends at y =
    // 111, so the captions span 117 to 135 and 136 to 152, inside the height of 157.
    const QRectF picture(9, 8, std::max(40, w - 18), std::max(24, (w - 18) * 9 / 16));
    try {
        render_slide_preview(painter, picture, &slide_, theme_id_, page_, total_, false, false, widget_loading);
    } catch (const PptError&) {
        // A slide the tables cannot draw keeps its empty card; the page validates what it shows.
    }

    const QString title =
        python_strip(slide_.title).isEmpty() ? QStringLiteral("未命名页面") : python_strip(slide_.title);
    QFont first = font();
    first.setPixelSize(11);
    first.setBold(true);
    const QFontMetrics metrics(first);
    // Page 3 gives "03" before the title. The title is put in last, so a "%1" typed into it stays
    // as text.
    const QString line = QStringLiteral("%1  %2").arg(page_, 2, 10, QChar(u'0')).arg(title);
    painter.setFont(first);
    painter.setPen(QColor("#2f343b"));
    painter.drawText(QRectF(10, picture.bottom() + 6, w - 18, 18), Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(line, Qt::ElideRight, w - 22));

    QFont second = font();
    second.setPixelSize(10);
    second.setBold(false);
    QString layout_name = slide_.layout_type;
    // Only types in the table are looked up; others show their raw name. The qimu:: prefix is
    // needed because QWidget::layout() would otherwise be found first.
    if (SUPPORTED_LAYOUT_TYPES.contains(slide_.layout_type)) layout_name = qimu::layout(slide_.layout_type).name;
    painter.setFont(second);
    painter.setPen(QColor("#6f7781"));
    painter.drawText(QRectF(10, picture.bottom() + 25, w - 18, 16), Qt::AlignLeft | Qt::AlignVCenter,
                     layout_name + QStringLiteral(" · ") + state_text(slide_));
}

LayoutSelector::LayoutSelector(QWidget* parent) : QListWidget(parent) {
    setObjectName(QStringLiteral("aiPptLayoutSelector"));
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setWrapping(true);
    setSpacing(6);
    setIconSize(QSize(148, 83));
    setGridSize(QSize(166, 136));
    setMinimumHeight(360);
    connect(this, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (!populating_ && item) emit layout_changed(item->data(Qt::UserRole).toString());
    });
    populate(theme_id_);
}

void LayoutSelector::populate(const QString& theme_id, const QString& selected) {
    // Read before clear(), which drops the current item, so that a refill for another theme keeps
    // the user's choice.
    const QString target = selected.isEmpty() ? current_layout() : selected;
    theme_id_ = SUPPORTED_THEME_IDS.contains(theme_id) ? theme_id : QStringLiteral("fashion_luxe");
    populating_ = true;
    // Keeps clear() and the selection below from reporting a layout change. The view still follows
    // the new rows, since its model is a separate object. The earlier blocking state is put back
    // afterwards rather than simply switched off.
    const bool blocked = blockSignals(true);
    clear();
    for (const auto& [key, definition] : LAYOUTS) {
        auto* item =
            new QListWidgetItem(QIcon(layout_preview_pixmap(key, theme_id_)), definition.name + u'\n' + definition.capacity, this);
        item->setData(Qt::UserRole, key);
        item->setToolTip(QStringLiteral("%1\n适用：%2\n容量：%3").arg(definition.name, definition.use_case, definition.capacity));
        if (key == target) setCurrentItem(item);
    }
    // An unknown or empty target falls back to the first layout. This too is silent, so callers
    // read current_layout() to learn the result.
    if (!currentItem() && count() > 0) setCurrentRow(0);
    blockSignals(blocked);
    populating_ = false;
}

QString LayoutSelector::current_layout() const {
    const QListWidgetItem* item = currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

// Unlike populate(), this emits layout_changed when the row really changes. An unknown type leaves
// the selection as it was.
void LayoutSelector::select_layout(const QString& layout_type) {
    for (int row = 0; row < count(); ++row) {
        if (item(row)->data(Qt::UserRole).toString() == layout_type) {
            setCurrentRow(row);
            scrollToItem(item(row));
            return;
        }
    }
}

SlidePreview::SlidePreview(QWidget* parent) : QWidget(parent) {
    setMinimumSize(384, 216);
    resize(768, 432);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&SlideImageCache::instance(), &SlideImageCache::image_ready, this, &SlidePreview::picture_arrived);
}

void SlidePreview::set_slide(const std::optional<PptSlide>& slide, const QString& theme_id, qint64 page, qint64 total) {
    slide_ = slide;
    theme_id_ = theme_id;
    // Page and total start at 1, so a page of 0 is shown as 1.
    page_ = std::max<qint64>(1, page);
    total_ = std::max<qint64>(1, total);
    update();
}

// An argument left out keeps its flag, so one overlay can be switched without knowing the other.
void SlidePreview::set_overlays(std::optional<bool> safe_area, std::optional<bool> grid) {
    if (safe_area) safe_area_ = *safe_area;
    if (grid) grid_ = *grid;
    update();
}

void SlidePreview::picture_arrived(const QString& path) {
    if (slide_ && names_picture(*slide_, path)) update();
}

void SlidePreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor("#e9ebee"));
    // At 768 by 432 the slide gets 748 by 412 pixels, and the shadow, 3 px lower, ends at y = 426,
    // still inside the widget.
    const QRectF s(10, 11, std::max(1, width() - 20), std::max(1, height() - 20));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 32));
    painter.drawRoundedRect(s.translated(0, 3), 5, 5);
    try {
        render_slide_preview(painter, s, slide_ ? &*slide_ : nullptr, theme_id_, page_, total_, safe_area_, grid_,
                             widget_loading);
    } catch (const PptError&) {
        // As for the cards: nothing is drawn for a slide the tables lack.
    }
    // Drawn last so that the slide cannot cover the border, and without a brush, which would paint
    // over the slide.
    painter.setPen(QPen(QColor("#c9ccd1"), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(s);
}

}  // namespace qimu
