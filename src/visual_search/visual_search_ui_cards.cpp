/*
 * Paints one search result per card and arranges the cards in a scrolling grid. A card turns its
 * result into display strings once, at construction; after that, sizing, painting and tooltips all
 * take their rectangles from the same constants and font metrics, so what is drawn and what
 * answers the mouse agree. Mouse and menu events leave the card as signals carrying its asset id,
 * and the grid passes them on unchanged. Selection comes back the other way: whoever handles the
 * signal calls the grid, which sets the flag on its cards. The preview arrives separately and is
 * scaled only when it is first painted.
 */
#include "visual_search/visual_search_ui.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QToolTip>

namespace qimu {

namespace {

// sizeHint() and parts() both add up these distances on their own, so a new row or gap has to go
// into both, or the last line falls outside the card.
constexpr int CARD_MARGIN_PX = 8;
constexpr int CARD_BOTTOM_MARGIN_PX = 9;
constexpr int CARD_SPACING_PX = 5;
constexpr int PREVIEW_PADDING_PX = 6;
// The total taken off each dimension, not off each side: preview_target() removes half of it at
// every edge.
constexpr int PREVIEW_FIT_INSET_PX = 12;
// 200 - 18 = 182, two pixels narrower than the 184 that parts() gives the name, so a line that
// just fits is not clipped.
constexpr int NAME_WIDTH_PX = RESULT_CARD_WIDTH - 18;

const QColor CARD_BACKGROUND(0xff, 0xff, 0xff);
const QColor CARD_BORDER(0xd9, 0xdc, 0xe0);
const QColor CARD_HOVER_BACKGROUND(0xfb, 0xfb, 0xfc);
const QColor CARD_HOVER_BORDER(0xb7, 0xbc, 0xc3);
const QColor CARD_SELECTED_BACKGROUND(0xfb, 0xfc, 0xff);
const QColor CARD_SELECTED_BORDER(0x66, 0x83, 0xa5);
const QColor PREVIEW_BACKGROUND(0xf1, 0xf2, 0xf3);
const QColor PREVIEW_TEXT(0x8a, 0x8f, 0x96);
// Partly transparent (alpha 215 of 255), since this pill is drawn over the picture.
const QColor SIMILARITY_BACKGROUND(35, 45, 56, 215);
const QColor BADGE_BACKGROUND(0xee, 0xf1, 0xf4);
const QColor BADGE_TEXT(0x4c, 0x59, 0x68);
const QColor FOLDER_TEXT(0x68, 0x71, 0x7d);
const QColor REASON_TEXT(0x7a, 0x61, 0x41);

// A missing key gives an invalid QVariant, which counts as null, so absent and null fields both
// come back empty and the caller picks its own placeholder.
QString record_text(const QVariantMap& record, const QString& key) {
    const QVariant value = record.value(key);
    return value.isNull() ? QString() : value.toString();
}

// The first match wins: the query's own asset keeps its badge even when it is also an exact
// duplicate. After that either score is enough: probability 0.50 with similarity 0.85 gives "近似图",
// while 0.85 with 0.83 misses both limits and gives "相似".
QString badge_for(const SearchResult& result, bool current_query) {
    const FeatureComparison& c = result.comparison;
    if (current_query) return QStringLiteral("当前素材");
    if (c.duplicate_type == QStringLiteral("完全重复")) return QStringLiteral("完全重复");
    if (c.duplicate_probability >= 0.86 || c.total_similarity >= 0.84) return QStringLiteral("近似图");
    return QStringLiteral("相似");
}

QFont bold_of(QFont font) {
    font.setBold(true);
    return font;
}

// Leaves the painter without a pen, so text drawn after a call needs its own setPen first, or
// nothing appears.
void fill_rounded(QPainter& painter, const QRectF& rect, qreal radius, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(rect, radius, radius);
}

}  // namespace

QString score_percent(double score) { return QString::number(score * 100.0, 'f', 1) + QLatin1Char('%'); }

// ----- VisualResultCard -----------------------------------------------------------------------

VisualResultCard::VisualResultCard(SearchResult result, bool current_query, QWidget* parent)
    : QWidget(parent), result_(std::move(result)), asset_id_(result_.asset_id), current_query_(current_query) {
    // `result` has been moved from by now, so everything reads result_. The initialiser of
    // asset_id_ does too, which relies on result_ being declared before it.
    const QVariantMap& record = result_.record;
    const FeatureComparison& c = result_.comparison;
    full_name_ = record_text(record, QStringLiteral("name"));
    similarity_text_ = score_percent(c.total_similarity);
    model_text_ = record_text(record, QStringLiteral("model_no"));
    if (model_text_.isEmpty()) model_text_ = QStringLiteral("未填写款号");
    badge_text_ = badge_for(result_, current_query_);
    // The tip keeps the bare folder name; only the drawn line gets the prefix.
    folder_tip_ = record_text(record, QStringLiteral("folder_display"));
    if (folder_tip_.isEmpty()) folder_tip_ = QStringLiteral("未分类");
    folder_text_ = QStringLiteral("文件夹：") + folder_tip_;
    reason_tip_ = c.reasons.join(QStringLiteral("；"));
    // Without reasons the line shows the duplicate type, but reason_tip_ stays empty and so that
    // line has no tooltip.
    reason_text_ = reason_tip_.isEmpty() ? c.duplicate_type : reason_tip_;
    preview_text_ = QStringLiteral("正在加载预览…");

    setObjectName(QStringLiteral("visualResultCard"));
    setProperty("selected", false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::ArrowCursor);
    setMouseTracking(false);
    // Needs full_name_, so it comes after the texts are set.
    update_metrics();
}

void VisualResultCard::update_metrics() {
    name_text_ = elided_two_lines(full_name_, fontMetrics(), NAME_WIDTH_PX);
    setFixedSize(sizeHint());
}

// The height depends on the font alone, never on the texts: a one-line name still reserves two
// lines, so cards with the same font line up in the grid.
QSize VisualResultCard::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const QFontMetrics bold(bold_of(font()));
    // Tall enough for the bold model text and for the badge, which is the plain font's height plus
    // 4.
    const int row = std::max(bold.height(), metrics.height() + 4);
    const int name = metrics.lineSpacing() * 2 + 3;
    const int height = CARD_MARGIN_PX + RESULT_IMAGE_HEIGHT + CARD_SPACING_PX + row + CARD_SPACING_PX + name +
                       CARD_SPACING_PX + metrics.height() + CARD_SPACING_PX + metrics.height() + CARD_BOTTOM_MARGIN_PX;
    return {RESULT_CARD_WIDTH, height};
}

VisualResultCard::Parts VisualResultCard::parts() const {
    const QFontMetrics metrics = fontMetrics();
    const QFontMetrics bold(bold_of(font()));
    const int inner = RESULT_CARD_WIDTH - 2 * CARD_MARGIN_PX;
    Parts p;
    p.preview = QRect(CARD_MARGIN_PX, CARD_MARGIN_PX, inner, RESULT_IMAGE_HEIGHT);
    const QSize similarity(bold.horizontalAdvance(similarity_text_) + 14, bold.height() + 8);
    // QRect::right() and bottom() are the last pixel inside the rectangle, hence the + 1 here and
    // for `y` below: the preview spans 8 to 197, so the next row starts at 198 + 5 = 203.
    p.similarity =
        QRect(p.preview.right() + 1 - similarity.width(), p.preview.top(), similarity.width(), similarity.height());
    int y = p.preview.bottom() + 1 + CARD_SPACING_PX;
    const int row = std::max(bold.height(), metrics.height() + 4);
    const int badge_width = metrics.horizontalAdvance(badge_text_) + 10;
    p.badge = QRect(CARD_MARGIN_PX + inner - badge_width, y + (row - metrics.height() - 4) / 2, badge_width,
                    metrics.height() + 4);
    // The model gets what the badge leaves; the bound at 0 keeps a very wide badge from producing
    // a negative width.
    p.model = QRect(CARD_MARGIN_PX, y, std::max(0, inner - badge_width - CARD_SPACING_PX), row);
    y += row + CARD_SPACING_PX;
    p.name = QRect(CARD_MARGIN_PX, y, inner, metrics.lineSpacing() * 2 + 3);
    y += p.name.height() + CARD_SPACING_PX;
    p.folder = QRect(CARD_MARGIN_PX, y, inner, metrics.height());
    y += metrics.height() + CARD_SPACING_PX;
    p.reason = QRect(CARD_MARGIN_PX, y, inner, metrics.height());
    return p;
}

// The preview is 184 × 190; less 6 px of padding and 6 px of inset on every side, 160 × 166
// remain, whatever the font.
QRect VisualResultCard::preview_target() const {
    const QRect area =
        parts().preview.adjusted(PREVIEW_PADDING_PX, PREVIEW_PADDING_PX, -PREVIEW_PADDING_PX, -PREVIEW_PADDING_PX);
    return area.adjusted(PREVIEW_FIT_INSET_PX / 2, PREVIEW_FIT_INSET_PX / 2, -PREVIEW_FIT_INSET_PX / 2,
                         -PREVIEW_FIT_INSET_PX / 2);
}

QPixmap VisualResultCard::fitted_preview() const {
    if (preview_source_.isNull()) return {};
    const QSize target = preview_target().size();
    if (target.width() <= 0 || target.height() <= 0) return {};
    // Scaled once per size, when first drawn: a card never shown costs no scaling.
    if (target != fitted_to_) {
        fitted_to_ = target;
        fitted_ = preview_source_.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return fitted_;
}

void VisualResultCard::set_preview(const QPixmap& picture) {
    preview_source_ = picture;
    // The target size is the same for every picture, so without this reset fitted_preview() would
    // go on returning the previous picture's scaled copy.
    fitted_ = QPixmap();
    fitted_to_ = QSize();
    preview_text_ = picture.isNull() ? QStringLiteral("暂无可用预览") : QString();
    update(parts().preview);
}

void VisualResultCard::set_selected(bool flag) {
    // The grid calls this on every card at each selection change; only the cards whose state
    // differs are repainted.
    if (selected_ == flag) return;
    selected_ = flag;
    setProperty("selected", flag);
    update();
}

QString VisualResultCard::tool_tip_at(const QPoint& position) const {
    const Parts p = parts();
    if (p.name.contains(position)) return full_name_;
    if (p.folder.contains(position)) return folder_tip_;
    if (p.reason.contains(position)) return reason_tip_;
    return {};
}

bool VisualResultCard::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = tool_tip_at(help->pos());
        if (tip.isEmpty()) {
            // Takes down a tip left from another part; ignoring the event lets Qt offer it to the
            // parent widget.
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), tip, this);
        }
        return true;
    }
    return QWidget::event(event);
}

void VisualResultCard::changeEvent(QEvent* event) {
    // A style sheet's font reaches the card when it is polished: lines and height follow it.
    if (event->type() == QEvent::FontChange) update_metrics();
    QWidget::changeEvent(event);
}

void VisualResultCard::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void VisualResultCard::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void VisualResultCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Parts p = parts();
    const QFontMetrics metrics = fontMetrics();
    const QFont bold = bold_of(font());

    const qreal border = selected_ ? 2.0 : 1.0;
    // Selection takes precedence over hovering, for the background and the edge alike.
    const QColor background = selected_ ? CARD_SELECTED_BACKGROUND : hovered_ ? CARD_HOVER_BACKGROUND : CARD_BACKGROUND;
    const QColor edge = selected_ ? CARD_SELECTED_BORDER : hovered_ ? CARD_HOVER_BORDER : CARD_BORDER;
    painter.setPen(QPen(edge, border));
    painter.setBrush(background);
    // A pen is centred on its path, so half its width would fall outside the widget and be cut
    // off; the inset is 1 px when selected and 0.5 px otherwise.
    const qreal half = border / 2.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 9, 9);

    fill_rounded(painter, p.preview, 7, PREVIEW_BACKGROUND);
    const QPixmap picture = fitted_preview();
    if (!picture.isNull()) {
        const QRect target = preview_target();
        // The fit usually leaves slack on one axis, which is split evenly: a 2:1 picture becomes
        // 160 × 80 and starts (166 - 80) / 2 = 43 px below the target's top.
        const QSize shown = picture.deviceIndependentSize().toSize();
        painter.drawPixmap(QRect(QPoint(target.x() + (target.width() - shown.width()) / 2,
                                        target.y() + (target.height() - shown.height()) / 2),
                                 shown),
                           picture);
    } else if (!preview_text_.isEmpty()) {
        painter.setPen(PREVIEW_TEXT);
        painter.drawText(p.preview, Qt::AlignCenter, preview_text_);
    }

    // Drawn after the picture, because it lies over the preview's top right corner.
    fill_rounded(painter, p.similarity, 6, SIMILARITY_BACKGROUND);
    painter.setFont(bold);
    painter.setPen(Qt::white);
    painter.drawText(p.similarity, Qt::AlignCenter, similarity_text_);

    const QColor text = palette().color(QPalette::WindowText);
    painter.setPen(text);
    painter.drawText(p.model, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(bold).elidedText(model_text_, Qt::ElideRight, p.model.width()));
    // Back to the plain font before the badge, whose width parts() measured with it.
    painter.setFont(font());

    fill_rounded(painter, p.badge, 5, BADGE_BACKGROUND);
    painter.setPen(BADGE_TEXT);
    painter.drawText(p.badge, Qt::AlignCenter, badge_text_);

    painter.setPen(text);
    // There is no word wrap flag, so the line breaks only at the newline that elided_two_lines()
    // put in.
    painter.drawText(p.name, Qt::AlignTop | Qt::AlignLeft, name_text_);
    painter.setPen(FOLDER_TEXT);
    painter.drawText(p.folder, Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(folder_text_, Qt::ElideRight, p.folder.width()));
    painter.setPen(REASON_TEXT);
    painter.drawText(p.reason, Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(reason_text_, Qt::ElideRight, p.reason.width()));
}

QString VisualResultCard::elided_two_lines(const QString& text, const QFontMetrics& metrics, int width) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // Newlines in the name become spaces here, so the result holds at most the one newline added
    // below.
    const QString collapsed = QString(text).replace(blanks, QStringLiteral(" ")).trimmed();
    if (collapsed.isEmpty()) return QStringLiteral("未命名素材");

    // Grown by whole code points, so a character outside the basic plane is never split.
    qsizetype cut = 0;
    while (cut < collapsed.size()) {
        qsizetype next = cut + 1;
        if (collapsed.at(cut).isHighSurrogate() && next < collapsed.size()) ++next;
        // Breaks at any character, not at word ends. If even the first one is too wide, `cut`
        // stays 0 and the first line is empty.
        if (metrics.horizontalAdvance(collapsed.left(next)) > width) break;
        cut = next;
    }
    if (cut >= collapsed.size()) return collapsed;
    // Trimmed so that a break just before a space does not indent the second line: "abcdefghij
    // klm" cut after 10 characters continues with "klm".
    const QString rest = collapsed.mid(cut).trimmed();
    return collapsed.left(cut) + QLatin1Char('\n') + metrics.elidedText(rest, Qt::ElideRight, width);
}

void VisualResultCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) {
        emit selected(asset_id_);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void VisualResultCard::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit activated(asset_id_);
        event->accept();
        return;
    }
    // The base class treats a double click as a press, so a quick second right click still selects
    // the card.
    QWidget::mouseDoubleClickEvent(event);
}

void VisualResultCard::contextMenuEvent(QContextMenuEvent* event) {
    // Selecting comes first, so a receiver that builds its menu for the selected result finds this
    // card selected.
    emit selected(asset_id_);
    emit context_requested(asset_id_, event->globalPos());
    event->accept();
}

// ----- ResponsiveResultGrid -------------------------------------------------------------------

ResponsiveResultGrid::ResponsiveResultGrid(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    content_ = new QWidget(this);
    layout_ = new QGridLayout(content_);
    // Left and right margins add up to RESULT_GRID_HORIZONTAL_MARGIN, which
    // calculate_column_count() subtracts; change them together.
    layout_->setContentsMargins(4, 4, 4, 12);
    layout_->setHorizontalSpacing(RESULT_CARD_GAP);
    layout_->setVerticalSpacing(RESULT_CARD_GAP);
    layout_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    // The scroll area takes ownership of the content, which needs its layout before it is handed
    // over.
    setWidget(content_);
}

int ResponsiveResultGrid::calculate_column_count(int width) {
    const int available = std::max(0, width - RESULT_GRID_HORIZONTAL_MARGIN);
    // n cards need n × 200 + (n - 1) × 10 px; adding one gap makes that a plain division by 210. A
    // width of 628 gives (620 + 10) / 210 = 3, and 627 gives 2.
    const int count = std::max(1, (available + RESULT_CARD_GAP) / (RESULT_CARD_WIDTH + RESULT_CARD_GAP));
    // Below 418 px two cards no longer fit, yet two columns remain and the content becomes wider
    // than the viewport.
    return std::clamp(count, 2, 3);
}

// The cards passed in must be new to the grid: one already shown would be scheduled for deletion
// here and have its signals connected twice.
void ResponsiveResultGrid::set_cards(const QList<VisualResultCard*>& cards) {
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, so a card's own signal may lead here; hiding
            // keeps the old cards from showing until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    cards_ = cards;
    for (VisualResultCard* card : cards_) {
        card->setParent(content_);
        connect(card, &VisualResultCard::selected, this, &ResponsiveResultGrid::selection_requested);
        connect(card, &VisualResultCard::activated, this, &ResponsiveResultGrid::activation_requested);
        connect(card, &VisualResultCard::context_requested, this, &ResponsiveResultGrid::context_requested);
    }
    reflow();
}

// Deletes only the layout's items; the cards stay alive as children of the content and are placed
// again in order. With 3 columns, card 4 (counted from 0) goes to row 1, column 1.
void ResponsiveResultGrid::reflow() {
    columns_ = calculate_column_count(viewport()->width());
    ++reflows_;
    while (QLayoutItem* item = layout_->takeAt(0)) delete item;
    for (qsizetype i = 0; i < cards_.size(); ++i) {
        layout_->addWidget(cards_[i], int(i / columns_), int(i % columns_));
        // Changing a widget's parent hides it, and a child added to a visible parent stays hidden
        // until shown.
        cards_[i]->show();
    }
}

void ResponsiveResultGrid::set_selected_asset(std::optional<qint64> asset_id) {
    // With no id, every card is deselected.
    for (VisualResultCard* card : cards_) card->set_selected(asset_id && *asset_id == card->asset_id());
}

void ResponsiveResultGrid::resizeEvent(QResizeEvent* event) {
    // The base class adjusts the scroll bars first, which can change the viewport's width, so the
    // width is read afterwards.
    QScrollArea::resizeEvent(event);
    if (calculate_column_count(viewport()->width()) != columns_) reflow();
}

}  // namespace qimu
