/*
 * Builds the landing page of the analysis center: a workflow banner above module cards in a
 * scrolling grid. Each card takes its texts and accent colour from MODULE_DETAILS and turns a
 * click on its button into start_requested with its own module key. The page gets finished cards
 * through set_cards, and _reflow places them in one or two columns. Later resizes go through the
 * same _reflow, which does nothing while the column count stays the same.
 */
#include "ai/analysis/analysis_landing_page.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "ai/analysis/analysis_module_page.h"

namespace qimu {

AnalysisModuleCard::AnalysisModuleCard(const QString& module_key, QWidget* parent)
    : QFrame(parent), module_key_(module_key) {
    // at() throws std::out_of_range for a key without an entry in MODULE_DETAILS, so a card needs
    // a known module key.
    const AnalysisModuleDetail& detail = MODULE_DETAILS.at(module_key);
    setObjectName(QStringLiteral("aiAnalysisModuleCard_") + module_key);
    setMinimumHeight(174);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // QLabel derives from QFrame, so the rule names this card by object name. A plain QFrame
    // selector would draw the border around the labels too.
    setStyleSheet(QStringLiteral("QFrame#%1 { background: #ffffff; border: 1px solid #dfdcd8; border-top: 4px solid %2;"
                                 " border-radius: 12px; }")
                      .arg(objectName(), detail.accent));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 15, 16, 15);
    layout->setSpacing(8);
    // The step number is the position in MODULE_ORDER plus one: index 0 gives "01", index 3 gives
    // "04".
    auto* step = new QLabel(QStringLiteral("0%1").arg(MODULE_ORDER.indexOf(module_key) + 1), this);
    step->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px; font-weight: bold; letter-spacing: 1px;").arg(detail.accent));
    auto* title = new QLabel(detail.title, this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: #30343a;"));
    auto* description = new QLabel(detail.description, this);
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color: #74716c;"));
    for (QLabel* label : {title, description})
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    start_ = new QPushButton(QStringLiteral("开始分析"), this);
    start_->setObjectName(QStringLiteral("aiAnalysisModuleCardStart_") + module_key);
    start_->setProperty("primary", true);
    layout->addWidget(step);
    layout->addWidget(title);
    layout->addWidget(description);
    layout->addStretch(1);
    layout->addWidget(start_, 0, Qt::AlignRight);
    connect(start_, &QPushButton::clicked, this, [this] { emit start_requested(module_key_); });
}

AIAnalysisLandingPage::AIAnalysisLandingPage(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("aiAnalysisLandingPage"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet(QStringLiteral("QScrollArea#aiAnalysisLandingPage { background: transparent; }"));
    auto* content = new QWidget(this);
    content->setAttribute(Qt::WA_TranslucentBackground);
    grid_ = new QGridLayout(content);
    grid_->setContentsMargins(0, 0, 8, 12);
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(12);
    grid_->setAlignment(Qt::AlignTop);
    banner_ = new QLabel(QStringLiteral("市场趋势   →   品牌研究   →   爆款拆解   →   新品卖点"), content);
    banner_->setObjectName(QStringLiteral("aiAnalysisWorkflow"));
    banner_->setAlignment(Qt::AlignCenter);
    banner_->setWordWrap(true);
    banner_->setStyleSheet(
        QStringLiteral("QLabel#aiAnalysisWorkflow { font-weight: bold; background: #f3ede5;"
                       " color: #705c4e; border: 1px solid #e7ddd2; border-radius: 9px;"
                       " padding: 11px; }"));
    grid_->addWidget(banner_, 0, 0);
    setWidget(content);
}

void AIAnalysisLandingPage::set_cards(const std::vector<AnalysisModuleCard*>& cards) {
    // Reparenting to the content widget makes the cards scroll with the page and hands their
    // ownership to it.
    for (AnalysisModuleCard* card : cards) card->setParent(widget());
    cards_ = cards;
    columns_ = 0;
    _reflow(true);
}

void AIAnalysisLandingPage::_reflow(bool force) {
    // 759 px gives one column, 760 px gives two.
    const int columns = viewport()->width() >= TWO_COLUMN_WIDTH ? 2 : 1;
    if (columns == columns_ && !force) return;
    columns_ = columns;
    grid_->removeWidget(banner_);
    for (AnalysisModuleCard* card : cards_) grid_->removeWidget(card);
    grid_->addWidget(banner_, 0, 0, 1, columns);
    // Row 0 belongs to the banner, so cards start at row 1. With two columns, card 3 lands in row
    // 1 + 3 / 2 = 2, column 1.
    for (size_t i = 0; i < cards_.size(); ++i)
        grid_->addWidget(cards_[i], 1 + int(i) / columns, int(i) % columns, Qt::AlignTop);
    // Both columns are set each time, so column 1 loses its stretch when the page narrows to one.
    for (int column = 0; column < 2; ++column) grid_->setColumnStretch(column, column < columns ? 1 : 0);
}

void AIAnalysisLandingPage::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    _reflow();
}

}  // namespace qimu
