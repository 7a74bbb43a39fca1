#include "visual_search/visual_search_ui.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QStyle>
#include <QVBoxLayout>

namespace qimu {

namespace {

constexpr int PREVIEW_FIT_INSET_PX = 12;
constexpr int NAME_WIDTH_PX = RESULT_CARD_WIDTH - 18;

QString record_text(const QVariantMap& record, const QString& key) {
    const QVariant value = record.value(key);
    return value.isNull() ? QString() : value.toString();
}

QString badge_text(const SearchResult& result, bool current_query) {
    const FeatureComparison& c = result.comparison;
    if (current_query) return QStringLiteral("当前素材");
    if (c.duplicate_type == QStringLiteral("完全重复")) return QStringLiteral("完全重复");
    if (c.duplicate_probability >= 0.86 || c.total_similarity >= 0.84) return QStringLiteral("近似图");
    return QStringLiteral("相似");
}

}  // namespace

const QString& result_card_style_sheet() {
    static const QString sheet = QStringLiteral(
        "QFrame#visualResultCard{background:#ffffff;border:1px solid #d9dce0;border-radius:9px;}"
        "QFrame#visualResultCard:hover{background:#fbfbfc;border-color:#b7bcc3;}"
        "QFrame#visualResultCard[selected=\"true\"]{background:#fbfcff;border:2px solid #6683a5;}"
        "QLabel#visualResultPreview{background:#f1f2f3;color:#8a8f96;border:0;border-radius:7px;padding:6px;}"
        "QLabel#visualResultSimilarity{background:rgba(35,45,56,215);color:white;border-radius:6px;"
        "padding:4px 7px;}"
        "QLabel#visualResultBadge{background:#eef1f4;color:#4c5968;border-radius:5px;padding:2px 5px;}"
        "QLabel#visualResultFolder{color:#68717d;}"
        "QLabel#visualResultReason{color:#7a6141;}");
    return sheet;
}

QString score_percent(double score) { return QString::number(score * 100.0, 'f', 1) + QLatin1Char('%'); }

// ----- ContainedPreviewLabel ------------------------------------------------------------------

ContainedPreviewLabel::ContainedPreviewLabel(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setFixedHeight(RESULT_IMAGE_HEIGHT);
    setText(QStringLiteral("正在加载预览…"));
    setObjectName(QStringLiteral("visualResultPreview"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ContainedPreviewLabel::set_source_pixmap(const QPixmap& picture) {
    source_ = picture;
    fitted_to_ = QSize();
    if (source_.isNull()) {
        clear();
        setText(QStringLiteral("暂无可用预览"));
        return;
    }
    setText(QString());
    // A label not laid out yet is fitted by its first resize: scaling now would be for a size
    // it never shows.
    if (testAttribute(Qt::WA_Resized) || isVisible()) fit();
}

void ContainedPreviewLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

void ContainedPreviewLabel::fit() {
    if (source_.isNull()) return;
    const QRect target = contentsRect().adjusted(0, 0, -PREVIEW_FIT_INSET_PX, -PREVIEW_FIT_INSET_PX);
    if (target.width() <= 0 || target.height() <= 0 || target.size() == fitted_to_) return;
    fitted_to_ = target.size();
    setPixmap(source_.scaled(target.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// ----- VisualResultCard -----------------------------------------------------------------------

VisualResultCard::VisualResultCard(SearchResult result, bool current_query, QWidget* parent)
    : QFrame(parent), result_(std::move(result)), asset_id_(result_.asset_id), current_query_(current_query) {
    const QVariantMap& record = result_.record;
    const FeatureComparison& c = result_.comparison;
    full_name_ = record_text(record, QStringLiteral("name"));

    setObjectName(QStringLiteral("visualResultCard"));
    setProperty("selected", false);
    setFixedWidth(RESULT_CARD_WIDTH);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::ArrowCursor);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 9);
    layout->setSpacing(5);

    auto* preview_area = new QWidget(this);
    preview_area->setFixedHeight(RESULT_IMAGE_HEIGHT);
    preview_area->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* stack = new QGridLayout(preview_area);
    stack->setContentsMargins(0, 0, 0, 0);
    preview_label = new ContainedPreviewLabel(preview_area);
    stack->addWidget(preview_label, 0, 0);
    similarity_label = new QLabel(score_percent(c.total_similarity), preview_area);
    similarity_label->setObjectName(QStringLiteral("visualResultSimilarity"));
    QFont bold = similarity_label->font();
    bold.setBold(true);
    similarity_label->setFont(bold);
    stack->addWidget(similarity_label, 0, 0, Qt::AlignTop | Qt::AlignRight);
    layout->addWidget(preview_area);

    auto* row = new QHBoxLayout();
    row->setSpacing(5);
    QString model_no = record_text(record, QStringLiteral("model_no"));
    if (model_no.isEmpty()) model_no = QStringLiteral("未填写款号");
    model_label = new QLabel(model_no, this);
    model_label->setFont(bold);
    row->addWidget(model_label, 1);
    badge_label = new QLabel(badge_text(result_, current_query_), this);
    badge_label->setObjectName(QStringLiteral("visualResultBadge"));
    row->addWidget(badge_label);
    layout->addLayout(row);

    name_label = new QLabel(this);
    name_label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    name_label->setFixedHeight(name_label->fontMetrics().lineSpacing() * 2 + 3);
    name_label->setToolTip(full_name_);
    name_label->setText(elided_two_lines(full_name_, name_label->fontMetrics(), NAME_WIDTH_PX));
    layout->addWidget(name_label);

    QString folder = record_text(record, QStringLiteral("folder_display"));
    if (folder.isEmpty()) folder = QStringLiteral("未分类");
    folder_label = new QLabel(QStringLiteral("文件夹：") + folder, this);
    folder_label->setObjectName(QStringLiteral("visualResultFolder"));
    folder_label->setToolTip(folder);
    layout->addWidget(folder_label);

    const QString reasons = c.reasons.join(QStringLiteral("；"));
    reason_label = new QLabel(reasons.isEmpty() ? c.duplicate_type : reasons, this);
    reason_label->setObjectName(QStringLiteral("visualResultReason"));
    reason_label->setToolTip(reasons);
    layout->addWidget(reason_label);

    for (QLabel* label : {static_cast<QLabel*>(preview_label), similarity_label, model_label, badge_label, name_label,
                          folder_label, reason_label}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
}

void VisualResultCard::set_preview(const QPixmap& picture) { preview_label->set_source_pixmap(picture); }

void VisualResultCard::set_selected(bool flag) {
    if (selected_ == flag) return;
    selected_ = flag;
    setProperty("selected", flag);
    style()->unpolish(this);
    style()->polish(this);
    update();
}

QString VisualResultCard::elided_two_lines(const QString& text, const QFontMetrics& metrics, int width) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QString collapsed = QString(text).replace(blanks, QStringLiteral(" ")).trimmed();
    if (collapsed.isEmpty()) return QStringLiteral("未命名素材");

    // Grown by whole code points, so a character outside the basic plane is never split.
    qsizetype cut = 0;
    while (cut < collapsed.size()) {
        qsizetype next = cut + 1;
        if (collapsed.at(cut).isHighSurrogate() && next < collapsed.size()) ++next;
        if (metrics.horizontalAdvance(collapsed.left(next)) > width) break;
        cut = next;
    }
    if (cut >= collapsed.size()) return collapsed;
    const QString rest = collapsed.mid(cut).trimmed();
    return collapsed.left(cut) + QLatin1Char('\n') + metrics.elidedText(rest, Qt::ElideRight, width);
}

void VisualResultCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) {
        emit selected(asset_id_);
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void VisualResultCard::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit activated(asset_id_);
        event->accept();
        return;
    }
    QFrame::mouseDoubleClickEvent(event);
}

void VisualResultCard::contextMenuEvent(QContextMenuEvent* event) {
    emit selected(asset_id_);
    emit context_requested(asset_id_, event->globalPos());
    event->accept();
}

// ----- ResponsiveResultGrid -------------------------------------------------------------------

ResponsiveResultGrid::ResponsiveResultGrid(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    content_ = new QWidget(this);
    // One sheet for every card: a sheet per card and label made each search's cards cost more
    // than the search itself.
    content_->setStyleSheet(result_card_style_sheet());
    layout_ = new QGridLayout(content_);
    layout_->setContentsMargins(4, 4, 4, 12);
    layout_->setHorizontalSpacing(RESULT_CARD_GAP);
    layout_->setVerticalSpacing(RESULT_CARD_GAP);
    layout_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    setWidget(content_);
}

int ResponsiveResultGrid::calculate_column_count(int width) {
    const int available = std::max(0, width - RESULT_GRID_HORIZONTAL_MARGIN);
    const int count = std::max(1, (available + RESULT_CARD_GAP) / (RESULT_CARD_WIDTH + RESULT_CARD_GAP));
    return std::clamp(count, 2, 3);
}

void ResponsiveResultGrid::set_cards(const QList<VisualResultCard*>& cards) {
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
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

void ResponsiveResultGrid::reflow() {
    columns_ = calculate_column_count(viewport()->width());
    ++reflows_;
    while (QLayoutItem* item = layout_->takeAt(0)) delete item;
    for (qsizetype i = 0; i < cards_.size(); ++i) {
        layout_->addWidget(cards_[i], int(i / columns_), int(i % columns_));
        cards_[i]->show();
    }
}

void ResponsiveResultGrid::set_selected_asset(std::optional<qint64> asset_id) {
    for (VisualResultCard* card : cards_) card->set_selected(asset_id && *asset_id == card->asset_id());
}

void ResponsiveResultGrid::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    if (calculate_column_count(viewport()->width()) != columns_) reflow();
}

}  // namespace qimu
