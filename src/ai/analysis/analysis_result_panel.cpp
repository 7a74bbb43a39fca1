/*
 * Shows one analysis report as a scrolling stack of cards and lets the user copy it, save it as
 * text or export it as slides. set_report copies the report, queues one build step per part of it
 * and runs steps until the first screen is full; the rest run in short event-loop turns. The flags
 * busy_, stale_, read_only_ and exporting_, with the stored report, decide which buttons work, so
 * refresh_actions has to follow a change to them. Steps and picture callbacks outlive the call
 * that made them, so clear_sections raises generation_ and late arrivals compare their own number
 * with it before touching a widget.
 */
#include "ai/analysis/analysis_result_panel.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ai/analysis/analysis_image_input.h"
#include "core/atomic_file.h"
#include "core/command_guard.h"
#include "core/text.h"

namespace qimu {

namespace {

// render_scores compares this with the report's provider id to pick its heading, so it has to
// equal the id such reports carry.
const QString kCommercialProviderId = QStringLiteral("commercial-cloud");

// Turns a type into the short name used when an exception has no message. The mangled name is
// demangled and cut after its last "::", so "qimu::IoError" has its separator at 4 and mid(6)
// leaves "IoError". If demangling fails, the raw name goes through the same cut.
QString type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type.name());
    // __cxa_demangle allocates its result with malloc, so it is released with free, and not before
    // the text has been copied into name. A failed call gives null, which free accepts.
    std::free(demangled);
    const qsizetype colon = name.lastIndexOf(QStringLiteral("::"));
    return colon >= 0 ? name.mid(colon + 2) : name;
}

// Colours and padding of the state line for one state. The pointers refer to string literals, so a
// StateStyle can be returned by value and kept without owning anything.
struct StateStyle {
    const char* background;
    const char* colour;
    int padding;
};

// Maps a state kind to its look. A kind not listed, "empty" among them, falls through to the
// neutral style at the end, so a new kind passed to set_state still shows but needs its own line
// here to stand out.
StateStyle state_style(const QString& kind) {
    if (kind == QLatin1String("loading")) return {"#eef3f8", "#536f93", 12};
    if (kind == QLatin1String("failed")) return {"#fff0ed", "#a83f33", 12};
    if (kind == QLatin1String("stopped") || kind == QLatin1String("stale")) return {"#fff1d9", "#8b5b1f", 11};
    if (kind == QLatin1String("done")) return {"#edf5ee", "#3f704b", 10};
    if (kind == QLatin1String("exporting")) return {"#eef3f8", "#536f93", 11};
    if (kind == QLatin1String("export-failed")) return {"#fff0ed", "#a83f33", 11};
    if (kind == QLatin1String("export-done")) return {"#edf5ee", "#3f704b", 10};
    return {"#f5f1eb", "#756d65", 12};
}

}  // namespace

// Rethrows the stored exception to find its type, since an exception_ptr can't be inspected
// directly. Handlers are tried in order, so Error with its own message comes before
// std::exception. An empty message is replaced by the type name, so the user doesn't read a bare
// prefix. The pointer must hold an exception: rethrowing a null one is undefined.
QString analysis_failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.message().isEmpty() ? type_name(typeid(e)) : e.message();
    } catch (const std::exception& e) {
        const QString text = error_message(e);
        return text.isEmpty() ? type_name(typeid(e)) : text;
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

namespace {

// A scroll area asks its content for a size hint on every layout pass; for a long report that
// lays out every word-wrapped label of every card again. The hint it would end at is its upper
// bound anyway (36 × 24 lines), so that bound is given directly.
class ReportScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // The frame is counted once for each side. With a font height of 16 px and no frame the hint
    // is 576 × 384, whatever the report's length.
    QSize sizeHint() const override {
        const int f = 2 * frameWidth();
        const int h = fontMetrics().height();
        return {36 * h + f, 24 * h + f};
    }
};

// A selectable label lays its text out through a text document, twice for every height it is
// asked (at the width asked, then back at its own); a report has hundreds of them, and the layout
// passes of a growing scroll area ask the same few widths over and over. The text and font of a
// report label do not change once shown, so each answer is kept until they do.
class ReportLabel : public QLabel {
public:
    explicit ReportLabel(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) {}

    // Answers from heights_ when this width was measured before, otherwise asks QLabel and stores
    // the result. The members are mutable because the layout system calls this through a const
    // method.
    int heightForWidth(int width) const override {
        // QLabel::setText is not virtual, so a new text can't be caught when it is set; comparing
        // it on each call is what drops heights measured for the old one.
        if (text() != measured_text_) {
            measured_text_ = text();
            heights_.clear();
        }
        for (const auto& [w, h] : heights_)
            if (w == width) return h;
        const int h = QLabel::heightForWidth(width);
        // At most four widths are kept and the one stored first goes. With 300, 320, 340 and 360
        // held, asking for 380 drops 300. A hit does not move an entry back, so this is order of
        // arrival, not of use.
        if (heights_.size() == 4) heights_.erase(heights_.begin());
        heights_.push_back({width, h});
        return h;
    }

protected:
    // Font, style and contents margins alter the height while the text stays equal, so the text
    // comparison in heightForWidth would miss them. Setting a style sheet arrives here as a style
    // change. Switching word wrap sends no such event, so it has to be set before the label is
    // first measured, as heading and body do.
    void changeEvent(QEvent* event) override {
        switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::ContentsRectChange:
            heights_.clear();
            break;
        default:
            break;
        }
        QLabel::changeEvent(event);
    }

private:
    mutable QString measured_text_;
    mutable std::vector<std::pair<int, int>> heights_;
};

}  // namespace

// Builds the fixed parts of the panel; the cards come later through set_report. Order matters:
// set_state writes to state_, and refresh_actions touches the three buttons, so both are called
// after those widgets exist.
AnalysisResultPanel::AnalysisResultPanel(const QString& module_key, QWidget* parent, bool read_only)
    : QFrame(parent), module_key_(module_key), read_only_(read_only) {
    const QString k = module_key;
    // The module key ends up in object names and in "#name" style selectors, so it has to be made
    // of characters that are valid in a style sheet identifier. Otherwise the rules below would
    // not match.
    setObjectName(QStringLiteral("aiAnalysisResultPanel_") + k);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The id selector keeps background and border on the panel itself. A rule without a selector
    // would be inherited by the child widgets and draw a border around each label too.
    setStyleSheet(QStringLiteral("#aiAnalysisResultPanel_%1 { background: #fffdf9; border: 1px solid #ddd6ce;"
                                 " border-radius: 11px; }"
                                 "QLabel#aiAnalysisResultText { color: #514c47; }")
                      .arg(k));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 13, 14, 14);
    layout->setSpacing(10);
    layout->addWidget(heading(QStringLiteral("分析结果"), 17, 700, QStringLiteral("#3d3028")));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(7);
    copy_ = new QPushButton(QStringLiteral("复制全部报告"), this);
    copy_->setObjectName(QStringLiteral("aiAnalysisCopyReport_") + k);
    save_ = new QPushButton(QStringLiteral("保存报告……"), this);
    save_->setObjectName(QStringLiteral("aiAnalysisSaveReport_") + k);
    pptx_ = new QPushButton(QStringLiteral("导出 PPTX……"), this);
    pptx_->setObjectName(QStringLiteral("aiAnalysisExportPptx_") + k);
    buttons->addWidget(copy_);
    buttons->addWidget(save_);
    buttons->addWidget(pptx_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(copy_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("复制报告"), [this] { copy_report(); }); });
    connect(save_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("保存报告"), [this] { save_report(); }); });
    connect(pptx_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("导出 PPTX"), [this] { export_pptx(); }); });

    state_ = _make_selectable(new QLabel(QStringLiteral("尚未生成分析报告"), this));
    state_->setObjectName(QStringLiteral("aiAnalysisResultState_") + k);
    state_->setWordWrap(true);
    layout->addWidget(state_);
    set_state(QStringLiteral("empty"), QStringLiteral("尚未生成分析报告"));

    report_scroll_ = new ReportScrollArea(this);
    report_scroll_->setObjectName(QStringLiteral("aiAnalysisReportScroll_") + k);
    // The content takes the viewport's width, which is what makes the labels wrap. With the
    // horizontal bar switched off as well, card_width can derive a card's width from the viewport
    // alone.
    report_scroll_->setWidgetResizable(true);
    report_scroll_->setFrameShape(QFrame::NoFrame);
    report_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    report_scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    report_scroll_->setMinimumHeight(420);
    content_ = new QWidget(report_scroll_);
    content_->setObjectName(QStringLiteral("aiAnalysisReportContent_") + k);
    content_layout_ = new QVBoxLayout(content_);
    content_layout_->setContentsMargins(0, 0, 5, 3);
    content_layout_->setSpacing(13);
    // Holds the cards together at the top while they are fewer than the viewport could show, as
    // during a stepwise build, instead of spreading them over its height.
    content_layout_->setAlignment(Qt::AlignTop);
    report_scroll_->setWidget(content_);
    report_scroll_->hide();
    layout->addWidget(report_scroll_, 1);
    // While no report is shown the spare height stays below the state line, so that the title
    // and the state keep their places at the top and the state line its own height.
    layout->addStretch(0);

    // The outside effects of the panel go through these four callables: opening a link, asking for
    // a path, previewing a picture and writing the deck. Code that replaces ask_save_path must
    // return an empty string for a cancelled dialog, because save_report and export_pptx take that
    // as "do nothing".
    url_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    ask_save_path = [this](const QString& title, const QString& proposal, const QString& filters, QString* selected) {
        return QFileDialog::getSaveFileName(this, title, proposal, filters, selected);
    };
    // The dialog lives on the stack and exec returns once it is closed, so nothing of it remains
    // after the call.
    run_preview = [this](const QString& path) {
        AnalysisImagePreviewDialog dialog(path, this);
        dialog.exec();
    };
    export_deck = [](const AnalysisReport& report, const QString& target) {
        return export_analysis_report_pptx(report, target);
    };
    refresh_actions();
}

QString AnalysisResultPanel::state_text() const { return state_->text(); }

// The one place that changes the state line: text, look and the "state" property move together, so
// they can't disagree. The first arg call fills %1 and %2 in a single pass and the second fills
// %3; "done" gives background #edf5ee, colour #3f704b and 10 px of padding. It touches neither the
// flags nor the buttons.
void AnalysisResultPanel::set_state(const QString& kind, const QString& text) {
    const StateStyle s = state_style(kind);
    state_->setText(text);
    state_->setProperty("state", kind);
    state_->setStyleSheet(QStringLiteral("background: %1; color: %2; padding: %3px; border-radius: 7px;")
                              .arg(QLatin1String(s.background), QLatin1String(s.colour))
                              .arg(s.padding));
}

// Counts the report's sections, not the cards: summary, scores, sources and the like are left out.
// Without a report the count is 0.
QString AnalysisResultPanel::done_text() const {
    const int sections = report_ ? int(report_->sections().size()) : 0;
    return QStringLiteral("分析完成 · 共 %1 个结果章节").arg(sections);
}

// Derives the buttons from the flags. All three need a report with text that is neither being
// replaced nor outdated. Saving is also barred in read-only mode, while copying and exporting stay
// possible there; a running export blocks a second export but not copying or saving.
void AnalysisResultPanel::refresh_actions() {
    const bool usable = report_.has_value() && !result_text_.isEmpty() && !busy_ && !stale_;
    copy_->setEnabled(usable);
    save_->setEnabled(usable && !read_only_);
    pptx_->setEnabled(usable && !exporting_);
}

// Marks a run as started. The old report and its cards stay in place, which is why abort_loading
// can still speak of a kept report. The stale mark goes, and listeners hear of that only if it was
// set.
void AnalysisResultPanel::show_loading() {
    busy_ = true;
    if (stale_) {
        stale_ = false;
        emit stale_changed(false);
    }
    set_state(QStringLiteral("loading"), QStringLiteral("正在生成深度分析报告……"));
    refresh_actions();
}

// Ends the busy state without touching the stored report or its cards, so an earlier result is
// still on screen below the failure text.
void AnalysisResultPanel::show_error(const QString& message) {
    busy_ = false;
    set_state(QStringLiteral("failed"), QStringLiteral("分析失败：") + message);
    refresh_actions();
}

// Ends a run that was given up. When an earlier report exists, its section count is appended, so a
// message M with 6 sections reads "M；已保留上一次报告（6 个结果章节）。".
void AnalysisResultPanel::abort_loading(const QString& message) {
    busy_ = false;
    QString text = message;
    if (report_) text += QStringLiteral("；已保留上一次报告（%1 个结果章节）。").arg(report_->sections().size());
    set_state(QStringLiteral("stopped"), text);
    refresh_actions();
}

// Only a panel with a report can be stale, so set_stale(true) on an empty one counts as false. A
// call that changes nothing returns at once, without a signal or a new state text. The signal goes
// out last, when state line and buttons already fit the new flag, so a listener that queries the
// panel sees one consistent picture.
void AnalysisResultPanel::set_stale(bool stale) {
    const bool flag = stale && report_.has_value();
    if (flag == stale_) return;
    stale_ = flag;
    if (stale_)
        set_state(QStringLiteral("stale"), QStringLiteral("输入条件已变化，请重新分析。"));
    else
        set_state(QStringLiteral("done"), done_text());
    refresh_actions();
    emit stale_changed(stale_);
}

// Writes the stale text again after some other state text has replaced it. The flag has not
// changed, so no signal is sent and the buttons are left alone.
void AnalysisResultPanel::reshow_stale() {
    if (stale_) set_state(QStringLiteral("stale"), QStringLiteral("输入条件已变化，请重新分析。"));
}

// Returns the panel to its empty state. The old stale flag is remembered first, so that the signal
// can be sent after everything is reset, and only when the flag really changed.
void AnalysisResultPanel::clear_report() {
    report_.reset();
    result_text_.clear();
    result_markdown_.clear();
    busy_ = false;
    const bool was_stale = stale_;
    stale_ = false;
    clear_sections();
    report_scroll_->hide();
    set_state(QStringLiteral("empty"), QStringLiteral("尚未生成分析报告"));
    refresh_actions();
    if (was_stale) emit stale_changed(false);
}

void AnalysisResultPanel::set_read_only(bool flag) {
    read_only_ = flag;
    refresh_actions();
}

void AnalysisResultPanel::scroll_to_top() { report_scroll_->verticalScrollBar()->setValue(0); }

// Drops the cards and everything that refers to them. It has to run before a new set of steps is
// stored, because it also empties steps_ and sets the build position back to 0.
void AnalysisResultPanel::clear_sections() {
    // Queued build turns and picture callbacks carry the number they were started with. Raising it
    // here makes them return without acting, so the picture count can be reset in the same breath.
    ++generation_;
    pending_pictures_ = 0;
    for (const QPointer<QWidget>& card : cards_) {
        // The QPointer is null when the card has already been destroyed elsewhere.
        if (!card) continue;
        content_layout_->removeWidget(card);
        // deleteLater destroys the card only when control is back in the event loop, so a handler
        // still running inside it stays valid. Hiding it now keeps the old card from showing next
        // to new ones until then.
        card->hide();
        card->deleteLater();
    }
    cards_.clear();
    steps_.clear();
    built_steps_ = 0;
    // The summary cards and their grid belong to a card that is about to be deleted and are held
    // as plain pointers. Without this reset the next resizeEvent would reach into them through
    // _reflow_summary_cards.
    summary_cards_.clear();
    summary_grid_ = nullptr;
    summary_columns_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Building blocks

QLabel* AnalysisResultPanel::heading(const QString& text, int px, int weight, const QString& colour) {
    // The label is created without a parent; it gets one when the caller adds it to a layout that
    // sits on a widget. Until then the caller is responsible for it.
    auto* label = _make_selectable(new ReportLabel(text));
    label->setWordWrap(true);
    label->setStyleSheet(
        QStringLiteral("font-size: %1px; font-weight: %2; color: %3;").arg(px).arg(weight).arg(colour));
    return label;
}

// Joins the lines into one label, so that a selection can run across all of them and the layout
// has one widget to measure instead of many.
QLabel* AnalysisResultPanel::body(const QStringList& lines, bool emphasised) {
    auto* label = _make_selectable(new ReportLabel(lines.join(QLatin1Char('\n'))));
    // The panel's style sheet colours labels by this name. A style sheet set on the label itself
    // wins over that, which is how emphasised text and the callers' own colours take effect.
    label->setObjectName(QStringLiteral("aiAnalysisResultText"));
    label->setWordWrap(true);
    if (emphasised) label->setStyleSheet(QStringLiteral("color: #3f332b; font-size: 13px; font-weight: 650;"));
    return label;
}

// Makes an empty card; the caller fills it and hands it to add_card. Its layout is a QVBoxLayout,
// and the render methods cast frame->layout() to that type without a check, so changing the type
// here breaks them.
QFrame* AnalysisResultPanel::card(const QString& name, const QString& style) {
    auto* frame = new QFrame;
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("#%1 { %2 }").arg(name, style));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(14, 12, 14, 13);
    layout->setSpacing(7);
    return frame;
}

void AnalysisResultPanel::add_card(QWidget* widget) {
    // Hidden while it joins the layout, so that it is shown (and laid out) right here by
    // build_next_card rather than in a queued call.
    widget->hide();
    // The layout makes content_ the parent, which then owns the widget. cards_ only watches it, so
    // that build_next_card can find what a step added and clear_sections can remove it.
    content_layout_->addWidget(widget);
    cards_.emplace_back(widget);
}

// Width a card gets inside the scroll area: a viewport of 605 px less the right margin of 5 gives
// 600. It is held at 1 or more, since a viewport that has not been laid out may be narrower than
// the margins.
int AnalysisResultPanel::card_width() const {
    const QMargins margins = content_layout_->contentsMargins();
    return std::max(1, report_scroll_->viewport()->width() - margins.left() - margins.right());
}

// Runs one step and returns the height it added, spacing included; a step whose part of the report
// is empty adds no card and returns 0. There must be a step left, as the index is not checked
// here. The callers loop on built_steps_ < steps_.size().
int AnalysisResultPanel::build_next_card() {
    // A step doesn't report what it added, so the cards it made are recognised as those past the
    // old end of the list.
    const size_t before = cards_.size();
    steps_[built_steps_++]();
    int height = 0;
    for (size_t i = before; i < cards_.size(); ++i) {
        QWidget* c = cards_[i];
        // At its own width from the start: showing activates the card's layout at its current
        // size, and a fresh widget's is a narrow default that would lay every label out in vain.
        c->resize(card_width(), c->height());
        c->show();
        // Lays the card out at its width now, inside this step, rather than all at once in the
        // next layout pass.
        height += c->hasHeightForWidth() ? c->heightForWidth(card_width()) : c->sizeHint().height();
        height += content_layout_->spacing();
    }
    return height;
}

// A report is a few hundred word-wrapped labels, and building and laying them all out takes far
// longer than a frame. The cards that fill the first screen are built at once; the rest follow in
// later event-loop turns of a few milliseconds each, so the report appears at once, the window
// keeps answering, and only the scroll range grows meanwhile.
void AnalysisResultPanel::show_first_screen() {
    report_scroll_->show();
    // isVisible is false when a parent is hidden, even though show was just called on the scroll
    // area itself.
    if (!report_scroll_->isVisible()) {
        // Nothing is laid out while the panel itself is hidden: the whole report is built now.
        while (built_steps_ < steps_.size()) steps_[built_steps_++]();
        for (const QPointer<QWidget>& c : cards_) c->show();
        cards_finished();
        return;
    }
    // The scroll area has only just been shown. Without this the viewport would still have its
    // former size, and both the height to fill and the width of the cards would be measured
    // wrongly.
    layout()->activate();
    const int height = report_scroll_->viewport()->height();
    // Building goes on while the used height is not beyond the viewport. With 600 px and cards of
    // 187 px plus 13 of spacing, the sum runs 200, 400, 600 and then 800, so a fourth card is
    // built that reaches past the lower edge.
    int used = content_layout_->contentsMargins().top();
    while (built_steps_ < steps_.size() && used <= height) used += build_next_card();
    // The timer carries the current generation by value and has the panel as its context, so it is
    // dropped if the panel is destroyed first.
    if (built_steps_ < steps_.size())
        QTimer::singleShot(0, this, [this, generation = generation_] { build_more_cards(generation); });
    else
        cards_finished();
}

// Continues the build for one turn of the event loop. A differing generation means that the report
// was replaced or cleared since the turn was queued, so these steps are no longer the ones meant.
void AnalysisResultPanel::build_more_cards(int generation) {
    if (generation != generation_) return;
    QElapsedTimer clock;
    clock.start();
    // The loop body runs before the clock is read, so each turn makes progress even if a single
    // card takes longer than the 8 ms. This relies on a step being left, which holds because a
    // turn is queued only in that case.
    do build_next_card();
    while (built_steps_ < steps_.size() && clock.elapsed() < 8);
    if (built_steps_ < steps_.size())
        QTimer::singleShot(0, this, [this, generation] { build_more_cards(generation); });
    else
        cards_finished();
}

// Tells listeners that the cards are complete. Pictures may still be decoding at this point; then
// the last picture callback sends pictures_settled instead.
void AnalysisResultPanel::cards_finished() {
    emit cards_settled();
    if (pending_pictures_ == 0) emit pictures_settled();
}

// Adds a label and a bulleted text for one group. A group without values adds nothing, not even
// its label, so callers can pass optional parts unchecked. Single empty values are not filtered
// and would show as a bare bullet.
void AnalysisResultPanel::append_group(QVBoxLayout* layout, const Group& group, bool warning_card) {
    if (group.values.isEmpty()) return;
    // Warning colours apply when the whole card is a warning or when just this group is one, like
    // the risks inside an ordinary section.
    const bool warning = warning_card || group.warning;
    auto* label = _make_selectable(new ReportLabel(group.label));
    label->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 750; letter-spacing: 0.3px; color: %1;")
                             .arg(warning ? QStringLiteral("#9a4639") : QStringLiteral("#8a5c43")));
    layout->addWidget(label);
    QStringList lines;
    for (const QString& v : group.values) lines << QStringLiteral("• ") + v;
    QLabel* text = body(lines);
    if (warning)
        text->setStyleSheet(QStringLiteral("background: #fff2ed; color: #743f36; border-radius: 7px; padding: 9px;"));
    layout->addWidget(text);
}

// Builds a card from a heading and its groups. The groups are looked through first, so that no
// card with a lone heading appears when all of them are empty.
void AnalysisResultPanel::render_group_card(const QString& title, const QString& name, const std::vector<Group>& groups,
                                            bool warning) {
    bool any = false;
    for (const Group& g : groups) any = any || !g.values.isEmpty();
    if (!any) return;
    QFrame* frame =
        card(name, warning ? QStringLiteral("background: #fff5f0; border: 1px solid #e7c8bb; border-radius: 10px;")
                           : QStringLiteral("background: #f7f2eb; border: 1px solid #e3d5c7; border-radius: 10px;"));
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->addWidget(heading(title, 16, 750, warning ? QStringLiteral("#87483d") : QStringLiteral("#49382f")));
    for (const Group& g : groups) append_group(layout, g, warning);
    add_card(frame);
}

// ---------------------------------------------------------------------------------------------
// The report

void AnalysisResultPanel::set_report(const AnalysisReport& report) {
    // The panel keeps its own copy because the steps read report_ in later event-loop turns, when
    // the caller's object may be gone.
    report_ = report;
    result_text_ = report.render_text();
    result_markdown_ = report.render_markdown();
    busy_ = false;
    if (stale_) {
        stale_ = false;
        emit stale_changed(false);
    }
    // Comes before the new steps are stored, so that turns still queued for the former report find
    // a different generation and leave the new steps alone.
    clear_sections();

    // Cards in reading order; each step builds one card (or none when its part of the report is empty).
    const AnalysisReport& r = *report_;
    steps_ = {[this] { render_header(*report_); },       [this] { render_summary(*report_); },
              [this] { render_evidence(*report_); },     [this] { render_brand_alignment(*report_); },
              [this] { render_scores(*report_); },       [this] { render_names(*report_); },
              [this] { render_method_chain(*report_); }, [this] { render_priority_actions(*report_); },
              [this] { render_claim_warnings(*report_); }, [this] { render_cases(*report_); },
              [this] { render_palette(*report_); },      [this] { render_matrix(*report_); }};
    // Sections come between the fixed cards and the sources. Each step keeps the index by value
    // and looks its section up when it runs.
    for (int i = 0; i < int(r.sections().size()); ++i)
        steps_.push_back([this, i] { render_section(report_->sections()[size_t(i)], i); });
    steps_.push_back([this] { render_sources(*report_); });

    set_state(QStringLiteral("done"), done_text());
    refresh_actions();
    show_first_screen();
    // Deferred until the present call is over, so that the scroll position left by a former report
    // is reset after the new content is in place.
    QTimer::singleShot(0, this, [this] { scroll_to_top(); });
}

void AnalysisResultPanel::render_evidence(const AnalysisReport& r) {
    // Starts with one labelled group and no values. If the report has no evidence entries it stays
    // empty and render_group_card makes no card.
    std::vector<Group> evidence{{QStringLiteral("图片与输入证据"), {}}};
    for (const AnalysisEvidenceEntry& e : r.evidence_items()) evidence[0].values << evidence_entry_text(e);
    render_group_card(QStringLiteral("分析依据"), QStringLiteral("aiAnalysisEvidence_") + module_key_, evidence, false);
}

// Makes a card only when the report holds an alignment. The brand's own data and the comparison
// share one card, and groups without values drop out of it.
void AnalysisResultPanel::render_brand_alignment(const AnalysisReport& r) {
    const auto& a = r.brand_alignment();
    if (!a) return;
    const AnalysisBrandContext& b = r.brand_context();
    const QString brand = b.brand_name().isEmpty() ? QStringLiteral("澄岚 VELTO") : b.brand_name();
    QStringList positioning;
    // Empty values are left out here because append_group would print each of them as a bullet
    // with no text.
    for (const QString& v : {b.positioning(), b.target_age(), b.price_band()})
        if (!v.isEmpty()) positioning << v;
    render_group_card(QStringLiteral("统一品牌上下文 · ") + brand + QStringLiteral(" 对位"),
                      QStringLiteral("aiAnalysisBrandAlignment_") + module_key_,
                      {{QStringLiteral("定位与人群"), positioning},
                       {QStringLiteral("核心材料"), b.core_materials()},
                       {QStringLiteral("开发重点"), b.development_focus()},
                       {QStringLiteral("它强在"), a->strengths()},
                       {QStringLiteral("差异机会"), a->difference_opportunities()},
                       {QStringLiteral("可借鉴"), a->borrowable()},
                       {QStringLiteral("不建议照搬"), a->avoid_copying()},
                       {QStringLiteral("可执行开发建议"), a->executable_actions()}},
                      false);
}

void AnalysisResultPanel::render_names(const AnalysisReport& r) {
    std::vector<Group> names;
    for (const AnalysisNameCandidate& c : r.candidate_names())
        names.push_back({c.name(), c.meaning().isEmpty() ? QStringList{} : QStringList{c.meaning()}});
    render_group_card(QStringLiteral("候选命名"), QStringLiteral("aiAnalysisCandidateNames_") + module_key_, names,
                      false);
}

void AnalysisResultPanel::render_method_chain(const AnalysisReport& r) {
    std::vector<Group> chain;
    int step = 1;
    // The number grows for each step of the chain, also for one without content that append_group
    // then skips. With an empty second step the card shows 1 and 3, so a number keeps telling the
    // place in the chain.
    for (const AnalysisFlowStep& s : r.method_chain())
        chain.push_back({QStringLiteral("%1. ").arg(step++) + s.label(), s.content()});
    render_group_card(QStringLiteral("生活场景 → 痛点 → 产品解决 → 核心卖点 → 支撑卖点"),
                      QStringLiteral("aiAnalysisMethodChain_") + module_key_, chain, false);
}

void AnalysisResultPanel::render_priority_actions(const AnalysisReport& r) {
    std::vector<Group> actions;
    for (const AnalysisPriorityAction& a : r.priority_actions()) {
        // An entry without an action text has nothing to carry out and is dropped. One without a
        // direction gets a general word, so priority "高" alone gives the label "【高】行动".
        if (a.action().isEmpty()) continue;
        const QString direction = a.direction().isEmpty() ? QStringLiteral("行动") : a.direction();
        actions.push_back({QStringLiteral("【") + a.priority() + QStringLiteral("】") + direction, {a.action()}});
    }
    render_group_card(QStringLiteral("第二阶段｜企划落地优先级"),
                      QStringLiteral("aiAnalysisPriorityActions_") + module_key_, actions, false);
}

void AnalysisResultPanel::render_claim_warnings(const AnalysisReport& r) {
    // The last argument makes this a warning card, which colours the frame, the heading and the
    // group alike.
    render_group_card(QStringLiteral("功能性声明验证"), QStringLiteral("aiAnalysisClaimWarnings_") + module_key_,
                      {{QStringLiteral("版房 / 品控验证要求"), r.claim_warnings()}}, true);
}

// Unlike the other parts this card is made for any report, without a test for content. It builds
// its own frame instead of using card, because it needs wider margins and a second rule that makes
// labels light on the dark background.
void AnalysisResultPanel::render_header(const AnalysisReport& r) {
    const QString name = QStringLiteral("aiAnalysisReportHeader_") + module_key_;
    auto* frame = new QFrame;
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("#%1 { background: #4b382e; border: none; border-radius: 12px; }"
                                        "#%1 QLabel { color: #fffaf4; }")
                             .arg(name));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(17, 15, 17, 15);
    layout->setSpacing(7);
    QLabel* title = heading(r.title(), 20, 750, QStringLiteral("#fffaf4"));
    layout->addWidget(title);

    QStringList facts;
    if (!r.analysis_type().isEmpty()) facts << QStringLiteral("分析类型：") + r.analysis_type();
    QStringList scope;
    // Joins the scope entries into one fact. With 分析范围 = A and 季节 = 春 the parts are "A" and
    // "季节：春", and the line reads "分析范围：A；季节：春".
    for (auto it = r.scope().begin(); it != r.scope().end(); ++it) {
        // An entry that is itself the analysis range is not labelled a second time.
        const QString label = from_std(it.key());
        scope << (label == QStringLiteral("分析范围") ? QString() : label + QStringLiteral("：")) +
                     json_value_text(it.value());
    }
    if (!scope.isEmpty()) facts << QStringLiteral("分析范围：") + scope.join(QStringLiteral("；"));
    facts << QStringLiteral("Provider：") +
                 (r.provider_display_name().isEmpty() ? r.provider_id() : r.provider_display_name());
    if (!r.model_id().isEmpty()) facts << QStringLiteral("实际模型：") + r.model_id();
    if (!r.generated_at().isEmpty()) facts << QStringLiteral("生成时间：") + r.generated_at();
    facts << QStringLiteral("输入图片：%1 张").arg(r.input_image_count());
    facts << QStringLiteral("运行方式：") + r.mock_status();
    auto* facts_label = _make_selectable(new ReportLabel(facts.join(QStringLiteral("  ·  "))));
    facts_label->setWordWrap(true);
    facts_label->setStyleSheet(QStringLiteral("font-size: 11px; color: #e8dbce;"));
    layout->addWidget(facts_label);

    // A demo report prefers its mock disclaimer and a real one the provider's; in both cases the
    // general disclaimer steps in when the specific one is empty.
    const QString disclaimer = r.is_mock()
                                   ? (r.mock_disclaimer().isEmpty() ? r.disclaimer() : r.mock_disclaimer())
                                   : (r.provider_disclaimer().isEmpty() ? r.disclaimer() : r.provider_disclaimer());
    auto* notice = _make_selectable(new ReportLabel(r.mock_title() + QLatin1Char('\n') + disclaimer));
    notice->setWordWrap(true);
    notice->setStyleSheet(QStringLiteral("background: #665044; color: #fff7ef; border-radius: 7px; padding: 9px;"));
    layout->addWidget(notice);
    add_card(frame);
}

// Shows the executive summary, or the key findings where there is none. Without either there is no
// block, and summary_grid_ stays null, which _reflow_summary_cards checks.
void AnalysisResultPanel::render_summary(const AnalysisReport& r) {
    const QStringList points = r.executive_summary().isEmpty() ? r.key_findings() : r.executive_summary();
    if (points.isEmpty()) return;
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("aiAnalysisSummaryBlock_") + module_key_);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(heading(QStringLiteral("核心摘要"), 16, 750, QStringLiteral("#49382f")));
    summary_grid_ = new QGridLayout;
    summary_grid_->setSpacing(9);
    layout->addLayout(summary_grid_);
    // No more than five points become cards. The "0%1" numbering below counts on that cap: it
    // gives 01 to 05 and would give 010 for a tenth card.
    for (int i = 0; i < std::min<int>(5, int(points.size())); ++i) {
        const QString name = QStringLiteral("aiAnalysisSummaryCard_%1_%2").arg(module_key_).arg(i);
        auto* c = new QFrame(block);
        c->setObjectName(name);
        c->setStyleSheet(
            QStringLiteral("#%1 { background: #f2e9df; border: 1px solid #e5d5c5; border-radius: 10px; }").arg(name));
        c->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* cl = new QVBoxLayout(c);
        cl->setContentsMargins(12, 10, 12, 11);
        cl->addWidget(heading(QStringLiteral("0%1").arg(i + 1), 11, 750, QStringLiteral("#a26346")));
        cl->addWidget(body({points[i]}, true));
        summary_cards_.push_back(c);
    }
    add_card(block);
    // So far the cards are children of the block but sit in no grid. This first call places them;
    // summary_columns_ is still 0, so it can't return early for an unchanged column count.
    _reflow_summary_cards(report_scroll_->viewport()->width());
}

// Places the summary cards in one or two columns depending on the width. It runs for each resize,
// so it returns unless the number of columns changes.
void AnalysisResultPanel::_reflow_summary_cards(int visible_width) {
    if (!summary_grid_ || summary_cards_.empty()) return;
    const int columns = visible_width >= SUMMARY_TWO_COLUMN_WIDTH ? 2 : 1;
    if (columns == summary_columns_) return;
    // Taken out of their old cells before being placed again. With five cards in two columns,
    // index 3 goes to row 1, column 1 and index 4 to row 2, column 0.
    for (QWidget* c : summary_cards_) summary_grid_->removeWidget(c);
    for (int i = 0; i < int(summary_cards_.size()); ++i)
        summary_grid_->addWidget(summary_cards_[size_t(i)], i / columns, i % columns);
    // The grid remembers a column's stretch, even for an empty column. Setting it back to 0 when
    // the second column is unused lets a single column take the full width instead of half.
    const bool second_used = columns == 2 && summary_cards_.size() > 1;
    summary_grid_->setColumnStretch(0, 1);
    summary_grid_->setColumnStretch(1, second_used ? 1 : 0);
    summary_columns_ = columns;
}

void AnalysisResultPanel::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    _reflow_summary_cards(report_scroll_->viewport()->width());
}

void AnalysisResultPanel::render_scores(const AnalysisReport& r) {
    if (r.scores().empty()) return;
    const QString k = module_key_;
    QFrame* frame = card(QStringLiteral("aiAnalysisScores_") + k,
                         QStringLiteral("background: white; border: 1px solid #e3d8cd; border-radius: 10px;"));
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->setSpacing(9);
    QString by = QStringLiteral("Gemini 真实分析");
    // The demo test comes first, so a demo report is headed as such even if it carries the
    // commercial provider's id.
    if (r.is_mock())
        by = QStringLiteral("本地演示结构判断");
    else if (r.provider_id() == kCommercialProviderId)
        by = QStringLiteral("栖木商业 AI Gateway 分析");
    layout->addWidget(heading(QStringLiteral("爆款潜力评分 · ") + by, 16, 750, QStringLiteral("#49382f")));
    for (int i = 0; i < int(r.scores().size()); ++i) {
        const AnalysisScoreItem& s = r.scores()[size_t(i)];
        const QString name = QStringLiteral("aiAnalysisScoreItem_%1_%2").arg(k).arg(i);
        auto* row = new QFrame(frame);
        row->setObjectName(name);
        row->setStyleSheet(QStringLiteral("#%1 { background: #f7f2eb; border: none; border-radius: 8px; }").arg(name));
        auto* rl = new QVBoxLayout(row);
        rl->setContentsMargins(10, 8, 10, 9);
        rl->setSpacing(5);
        rl->addWidget(heading(s.name() + QStringLiteral("  %1/10").arg(s.score()), 13, 750, QStringLiteral("#554238")));
        auto* bar = new QProgressBar(row);
        bar->setObjectName(QStringLiteral("aiAnalysisScoreBar_%1_%2").arg(k).arg(i));
        bar->setRange(0, 10);
        // QProgressBar ignores a value outside its range, so a score of 12 is held at 10 and shows
        // a full bar rather than an unset one.
        bar->setValue(std::clamp(s.score(), 0, 10));
        bar->setTextVisible(false);
        bar->setFixedHeight(8);
        bar->setStyleSheet(
            QStringLiteral("QProgressBar { background: #e6ded4; border: none; border-radius: 4px; }"
                           "QProgressBar::chunk { background: #a36c50; border-radius: 4px; }"));
        rl->addWidget(bar);
        if (!s.rationale().isEmpty()) rl->addWidget(body({QStringLiteral("依据：") + s.rationale()}));
        layout->addWidget(row);
    }
    add_card(frame);
}

// Builds all cases as one card, each with an optional picture on the left and its text on the
// right. Pictures are decoded while the text is already shown and report back through a callback,
// with pending_pictures_ counting those still out.
void AnalysisResultPanel::render_cases(const AnalysisReport& r) {
    if (r.case_studies().empty()) return;
    const QString k = module_key_;
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("aiAnalysisCasesBlock_") + k);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(heading(QStringLiteral("参考案例"), 16, 750, QStringLiteral("#49382f")));
    // Taken now, so that the picture callbacks can tell whether the cards they belong to are still
    // the current ones.
    const int generation = generation_;
    const qreal dpr = devicePixelRatioF();
    int index = 0;
    for (const AnalysisCaseStudy& c : r.case_studies()) {
        const QString name = QStringLiteral("aiAnalysisImageCase_%1_%2").arg(k).arg(index++);
        auto* frame = new QFrame(block);
        frame->setObjectName(name);
        frame->setStyleSheet(
            QStringLiteral("#%1 { background: #f8f3ec; border: 1px solid #e6d9cc; border-radius: 10px; }").arg(name));
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(11, 11, 11, 11);
        row->setSpacing(11);
        // The slot is reserved at once for a plausible image and filled when the pool has decoded
        // it at shown size; a file that does not decode loses its slot.
        const QString path = c.image_path();
        // A path that is empty, names no existing file or has an unsupported suffix gets no slot
        // at all, and the text takes the full width.
        if (!path.isEmpty() && QFileInfo(path).isFile() && has_supported_image_suffix(path)) {
            auto* picture = new ScaledImageLabel(frame);
            picture->setObjectName(QStringLiteral("aiAnalysisCasePicture"));
            picture->setFixedSize(CASE_PICTURE_SIZE);
            picture->setToolTip(QStringLiteral("点击查看原图"));
            picture->setStyleSheet(QStringLiteral("background: #eee7df; border-radius: 7px;"));
            row->addWidget(picture, 0, Qt::AlignTop);
            connect(picture, &ScaledImageLabel::clicked, this, [this, path] {
                run_guarded(this, QStringLiteral("查看原图"), [this, path] { run_preview(path); });
            });
            // Counted before loading begins, so that the callback's decrement has its counterpart
            // however soon it comes.
            ++pending_pictures_;
            // The size is asked for in device pixels: at a pixel ratio of 2 the image is decoded
            // twice as wide and high as the slot, so it stays sharp. After a rebuild the callback
            // must not use picture, which may be deleted, nor the count, which clear_sections has
            // reset; hence its generation test comes first. A failed decode still lowers the
            // count. If steps remain when it reaches 0, cards_finished sends the signal later.
            load_picture_async(picture, path, CASE_PICTURE_SIZE * dpr,
                               [this, picture, generation](const QImage& image) {
                                   if (generation != generation_) return;
                                   if (image.isNull()) {
                                       picture->hide();
                                       picture->deleteLater();
                                   } else {
                                       picture->set_source(QPixmap::fromImage(image));
                                   }
                                   if (--pending_pictures_ == 0 && pending_cards() == 0) emit pictures_settled();
                               });
        }
        auto* column = new QVBoxLayout;
        column->setSpacing(5);
        QString type;
        // A user's reference picture and any other named type get different labels; a case with no
        // type gets none.
        if (c.case_type() == QLatin1String("user_reference"))
            type = QStringLiteral("用户参考图案例");
        else if (!c.case_type().isEmpty())
            type = QStringLiteral("示例案例（本地演示）");
        if (!type.isEmpty()) column->addWidget(heading(type, 10, 750, QStringLiteral("#a25e3f")));
        if (!c.title().isEmpty()) column->addWidget(heading(c.title(), 13, 750, QStringLiteral("#44372f")));
        if (!c.summary().isEmpty()) {
            QLabel* summary = body({c.summary()});
            summary->setStyleSheet(QStringLiteral("color: #5a524b;"));
            column->addWidget(summary);
        }
        if (!c.learnings().isEmpty()) {
            QLabel* l = body({QStringLiteral("可借鉴点：") + c.learnings().join(QStringLiteral("；"))});
            l->setStyleSheet(QStringLiteral("color: #6d5547;"));
            column->addWidget(l);
        }
        if (!c.limitations().isEmpty()) {
            QLabel* l = body({QStringLiteral("边界：") + c.limitations().join(QStringLiteral("；"))});
            l->setStyleSheet(QStringLiteral("color: #8b4c40;"));
            column->addWidget(l);
        }
        // Takes up the spare height next to a taller picture, so the text lines stay together at
        // the top.
        column->addStretch(1);
        row->addLayout(column, 1);
        layout->addWidget(frame);
    }
    add_card(block);
}

// Lays the colours out as tiles, two to a row: index 2 goes to row 1, column 0.
void AnalysisResultPanel::render_palette(const AnalysisReport& r) {
    if (r.color_palette().empty()) return;
    QFrame* frame = card(QStringLiteral("aiAnalysisPalette_") + module_key_,
                         QStringLiteral("background: white; border: 1px solid #e8e0d8; border-radius: 10px;"));
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->setSpacing(8);
    layout->addWidget(heading(QStringLiteral("示例色板"), 15, 750, QStringLiteral("#45372f")));
    auto* grid = new QGridLayout;
    grid->setSpacing(8);
    int i = 0;
    for (const AnalysisColor& colour : r.color_palette()) {
        auto* tile = new QFrame(frame);
        tile->setStyleSheet(QStringLiteral("background: #faf8f4; border-radius: 8px;"));
        auto* tl = new QVBoxLayout(tile);
        tl->setContentsMargins(8, 8, 8, 8);
        // Report text is parsed as a colour before it is used, and only fill.name() reaches the
        // style sheet. The name "red" thus becomes #ff0000, and text that is no colour gets a
        // fixed neutral tone instead of a broken rule.
        const QColor c(colour.hex.trimmed());
        const QColor fill = c.isValid() ? c : QColor(QStringLiteral("#c8b39f"));
        auto* swatch = new QFrame(tile);
        swatch->setFixedHeight(34);
        swatch->setStyleSheet(
            QStringLiteral("background: %1; border: 1px solid #d5cec6; border-radius: 6px;").arg(fill.name()));
        tl->addWidget(swatch);
        QStringList lines;
        if (!colour.name.isEmpty()) lines << colour.name;
        if (!colour.usage.isEmpty()) lines << QStringLiteral("用途：") + colour.usage;
        if (!colour.pairing.isEmpty()) lines << QStringLiteral("搭配：") + colour.pairing;
        // A colour with no name, usage or pairing is described by the hex value actually drawn, so
        // the tile is not left without text.
        if (lines.isEmpty()) lines << fill.name();
        tl->addWidget(body(lines));
        grid->addWidget(tile, i / 2, i % 2);
        ++i;
    }
    layout->addLayout(grid);
    add_card(frame);
}

// Gives each matrix entry a row of its own. The filled-in ratings are joined into one line and
// empty ones leave no gap, while the action stands apart in stronger type.
void AnalysisResultPanel::render_matrix(const AnalysisReport& r) {
    if (r.opportunity_matrix().empty()) return;
    const QString k = module_key_;
    QFrame* frame = card(QStringLiteral("aiAnalysisMatrix_") + k,
                         QStringLiteral("background: white; border: 1px solid #e8e0d8; border-radius: 10px;"));
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->setSpacing(8);
    layout->addWidget(heading(QStringLiteral("机会与风险矩阵"), 15, 750, QStringLiteral("#45372f")));
    int i = 0;
    for (const AnalysisMatrixItem& m : r.opportunity_matrix()) {
        const QString name = QStringLiteral("aiAnalysisMatrixItem_%1_%2").arg(k).arg(i++);
        auto* item = new QFrame(frame);
        item->setObjectName(name);
        item->setStyleSheet(QStringLiteral("#%1 { background: #f7f2eb; border-radius: 8px; }").arg(name));
        auto* il = new QVBoxLayout(item);
        il->setContentsMargins(10, 8, 10, 8);
        il->setSpacing(5);
        il->addWidget(heading(m.name, 13, 750, QStringLiteral("#4b3b31")));
        QStringList parts;
        if (!m.strength.isEmpty()) parts << QStringLiteral("热度：") + m.strength;
        if (!m.opportunity.isEmpty()) parts << QStringLiteral("机会：") + m.opportunity;
        if (!m.risk.isEmpty()) parts << QStringLiteral("风险：") + m.risk;
        if (!m.confidence.isEmpty()) parts << QStringLiteral("置信度：") + m.confidence;
        if (!parts.isEmpty()) il->addWidget(body({parts.join(QStringLiteral("  ·  "))}));
        if (!m.action.isEmpty()) {
            QLabel* a = body({QStringLiteral("落地动作：") + m.action});
            a->setStyleSheet(QStringLiteral("color: #6d5547; font-weight: 650;"));
            il->addWidget(a);
        }
        layout->addWidget(item);
    }
    add_card(frame);
}

// Builds the card of one section. The index only makes the object name unique; the content comes
// from the section passed in.
void AnalysisResultPanel::render_section(const AnalysisSection& section, int index) {
    // Key and title are searched together for the words below, so a section counts as a warning by
    // either one. Case folding lets "Risk" match "risk", and a match inside a longer key such as
    // "brand_risk" counts too.
    const QString marker = case_fold(section.key() + QLatin1Char(' ') + section.title());
    bool warning = false;
    for (const char* word : {"risk", "风险", "限制", "声明"})
        warning = warning || marker.contains(QString::fromUtf8(word));
    const QString name = QStringLiteral("aiAnalysisResultSection_%1_%2").arg(module_key_).arg(index);
    QFrame* frame =
        card(name, warning ? QStringLiteral("background: #fff8f3; border: 1px solid #edd6c9; border-radius: 10px;")
                           : QStringLiteral("background: white; border: 1px solid #e8e0d8; border-radius: 10px;"));
    // Keeps the result on the frame as a property, next to the colours it led to. The groups below
    // don't take it over; among them only the risks are marked.
    frame->setProperty("warning", warning);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->addWidget(heading(section.title(), 15, 750, QStringLiteral("#45372f")));
    auto* badge = _make_selectable(new ReportLabel(QStringLiteral("置信度：") + section.confidence()));
    badge->setStyleSheet(
        QStringLiteral("background: #ede8df; color: #6b584a; border-radius: 9px; padding: 3px 7px;"
                       " font-size: 10px; font-weight: 700;"));
    layout->addWidget(badge, 0, Qt::AlignLeft);
    if (!section.summary().isEmpty()) layout->addWidget(body({section.summary()}, true));
    const std::vector<Group> groups{{QStringLiteral("结论"), section.findings()},
                                    {QStringLiteral("依据"), section.evidence()},
                                    {QStringLiteral("案例"), section.examples()},
                                    {QStringLiteral("开发建议"), section.recommendations()},
                                    {QStringLiteral("风险"), section.risks(), true}};
    bool any = false;
    for (const Group& g : groups) {
        any = any || !g.values.isEmpty();
        append_group(layout, g, false);
    }
    // A section that fills none of the five groups shows its plain items instead, and here the
    // warning found above does colour the text.
    if (!any) append_group(layout, {QStringLiteral("分析内容"), section.items(), warning}, false);
    if (!section.related_images().isEmpty()) {
        QStringList names;
        // Only the file names are shown, not the folders they lie in.
        for (const QString& p : section.related_images()) names << QFileInfo(p).fileName();
        QLabel* related = body({QStringLiteral("关联图片：") + names.join(QStringLiteral("、"))});
        related->setStyleSheet(QStringLiteral("color: #7a6b60; font-size: 11px;"));
        layout->addWidget(related);
    }
    add_card(frame);
}

// Accepts a URL only if it parses strictly, names a host and uses http or https. A local file path
// without a host already fails the host test; an ftp address with one fails at the scheme.
bool AnalysisResultPanel::is_openable_source_url(const QString& url) {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    const QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void AnalysisResultPanel::render_sources(const AnalysisReport& r) {
    const std::vector<AnalysisGroundingSource> sources = r.grounding_sources();
    if (sources.empty()) return;
    const QString k = module_key_;
    QFrame* frame = card(QStringLiteral("aiAnalysisSources_") + k,
                         QStringLiteral("background: #eef3ed; border: 1px solid #cfddcd; border-radius: 10px;"));
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->addWidget(heading(QStringLiteral("参考来源"), 16, 750, QStringLiteral("#425d45")));
    for (int i = 0; i < int(sources.size()); ++i) {
        const AnalysisGroundingSource& s = sources[size_t(i)];
        // The index counts from 0, so a source with neither title nor domain at index 2 is called
        // "来源 3".
        QString text = !s.title().isEmpty()    ? s.title()
                       : !s.domain().isEmpty() ? s.domain()
                                               : QStringLiteral("来源 %1").arg(i + 1);
        if (!s.domain().isEmpty()) text += QStringLiteral(" · ") + s.domain();
        auto* link = new QPushButton(text, frame);
        link->setObjectName(QStringLiteral("aiAnalysisSourceLink_%1_%2").arg(k).arg(i));
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setToolTip(QStringLiteral("使用系统浏览器打开来源"));
        link->setStyleSheet(
            QStringLiteral("QPushButton { color: #356b48; text-decoration: underline; font-weight: 650;"
                           " padding: 3px 0; text-align: left; border: none; }"
                           "QPushButton:hover { color: #234d32; }"));
        // Only a web address goes to the browser: a report's URL is outside input, and a file: or
        // script URL would otherwise run through the desktop's opener.
        const QString url = s.url().trimmed();
        // A source without a usable web address stays listed with its details, but its button
        // can't be clicked. The click handler tests the address again, so opening doesn't depend
        // on the button's state.
        link->setEnabled(is_openable_source_url(url));
        connect(link, &QPushButton::clicked, this, [this, url] {
            run_guarded(this, QStringLiteral("打开来源"), [this, url] {
                if (is_openable_source_url(url)) url_opener(QUrl(url));
            });
        });
        layout->addWidget(link, 0, Qt::AlignLeft);
        QStringList parts;
        if (!s.cited_sections().isEmpty())
            parts << QStringLiteral("引用关系：") + s.cited_sections().join(QStringLiteral("、"));
        if (!s.retrieved_at().isEmpty()) parts << QStringLiteral("检索时间：") + s.retrieved_at();
        if (!parts.isEmpty()) {
            QLabel* meta = body({parts.join(QStringLiteral("｜"))});
            meta->setStyleSheet(QStringLiteral("color: #657469; font-size: 10px;"));
            layout->addWidget(meta);
        }
    }
    add_card(frame);
}

// ---------------------------------------------------------------------------------------------
// Actions

bool AnalysisResultPanel::copy_report() {
    // Returns true only once the text is on the clipboard; each refusal sends its own message. The
    // checks repeat what the button state already expresses, because this can also be called
    // without the button. Read-only mode does not prevent copying.
    if (stale_) {
        emit status_message(QStringLiteral("输入条件已变化，请重新分析后再复制报告。"));
        return false;
    }
    if (result_text_.isEmpty()) {
        emit status_message(QStringLiteral("当前没有可复制的报告。"));
        return false;
    }
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard) {
        emit status_message(QStringLiteral("复制报告失败：剪贴板不可用"));
        return false;
    }
    clipboard->setText(result_text_);
    emit status_message(QStringLiteral("已复制纯文本报告。"));
    return true;
}

// Keeps a path that already ends in md, markdown or txt, in any case, and otherwise appends an
// ending chosen by the filter. "notes.v2" becomes "notes.v2.txt" with the TXT filter and
// "notes.v2.md" without it; the odd suffix is kept, not replaced.
QString AnalysisResultPanel::normalized_save_path(const QString& path, const QString& selected_filter) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("md") || suffix == QLatin1String("txt") || suffix == QLatin1String("markdown"))
        return path;
    return path + (selected_filter.contains(QLatin1String("TXT"), Qt::CaseInsensitive) ? QStringLiteral(".txt")
                                                                                       : QStringLiteral(".md"));
}

// Saves the report as plain text or Markdown, to the given path or to one the user picks. It gives
// back the path written to, with its final suffix, or nullopt when saving is not allowed, the
// dialog is cancelled or writing fails. Cancelling is the one case that sends no message.
std::optional<QString> AnalysisResultPanel::save_report(const std::optional<QString>& path,
                                                        const QString& selected_filter) {
    const QString read_only_text = QStringLiteral("当前权限不允许保存分析报告。");
    if (read_only_) {
        emit status_message(read_only_text);
        return std::nullopt;
    }
    if (stale_) {
        emit status_message(QStringLiteral("输入条件已变化，请重新分析后再保存报告。"));
        return std::nullopt;
    }
    if (!report_) {
        emit status_message(QStringLiteral("当前没有可保存的报告。"));
        return std::nullopt;
    }
    QString target = path.value_or(QString());
    QString filter = selected_filter;
    if (!path) {
        // The proposed name uses the module's title, or its key where MODULE_TITLES has no entry;
        // at would throw for a missing one.
        const QString title = MODULE_TITLES.count(module_key_) ? MODULE_TITLES.at(module_key_) : module_key_;
        target = ask_save_path(QStringLiteral("保存分析报告"), QDir::home().filePath(title + QStringLiteral("报告.md")),
                               QStringLiteral("Markdown (*.md);;TXT 文本 (*.txt)"), &filter);
        if (target.isEmpty()) return std::nullopt;
    }
    // A dialog runs its own event loop, so set_read_only may have been called while it was open.
    // The right to save is therefore checked again just before writing.
    if (read_only_) {
        emit status_message(read_only_text);
        return std::nullopt;
    }
    try {
        // Tested before the suffix is added, since a blank path would otherwise turn into a file
        // called ".md". The throw lands in the handler below, so it is reported like a failed
        // write.
        if (target.trimmed().isEmpty()) throw IoError(QStringLiteral("路径为空"));
        target = normalized_save_path(target, filter);
        // The final suffix decides the content, not the filter: a name ending in .txt gets the
        // plain text even with the Markdown filter chosen.
        const bool plain = QFileInfo(target).suffix().toLower() == QLatin1String("txt");
        write_file_atomic(target, (plain ? result_text_ : result_markdown_).toUtf8());
    } catch (...) {
        emit status_message(QStringLiteral("保存报告失败：") + analysis_failure_text(std::current_exception()));
        return std::nullopt;
    }
    const QString absolute = QFileInfo(target).absoluteFilePath();
    emit status_message(QStringLiteral("报告已保存到：") + absolute);
    return target;
}

// Writes the report as a slide deck and returns its absolute path, or nullopt when there is
// nothing valid to export, the dialog is cancelled or the export fails. Read-only mode is not a
// hindrance here, in line with refresh_actions.
std::optional<QString> AnalysisResultPanel::export_pptx(const std::optional<QString>& path) {
    if (stale_) {
        emit status_message(QStringLiteral("输入条件已变化，请重新分析后再导出 PPTX。"));
        return std::nullopt;
    }
    if (!report_) {
        emit status_message(QStringLiteral("当前没有可导出的报告。"));
        return std::nullopt;
    }
    QString target = path.value_or(QString());
    if (!path) {
        QString filter;
        target = ask_save_path(QStringLiteral("导出可编辑 PPTX"),
                               QDir::home().filePath(default_analysis_pptx_filename(*report_)),
                               QStringLiteral("PowerPoint 演示文稿 (*.pptx)"), &filter);
        if (target.isEmpty()) return std::nullopt;
    }
    const QFileInfo info(target);
    // Unlike normalized_save_path this replaces a foreign suffix: "deck.pdf" is cut to "deck." and
    // becomes "deck.pptx". A bare "deck" gets the ending appended, and "deck.PPTX" is kept as it
    // is.
    if (info.suffix().toLower() != QLatin1String("pptx")) {
        target = info.suffix().isEmpty() ? target + QStringLiteral(".pptx")
                                         : target.left(target.size() - info.suffix().size()) + QStringLiteral("pptx");
    }
    // Set before events are processed below, so that the export button is already off when the
    // window is repainted.
    exporting_ = true;
    set_state(QStringLiteral("exporting"), QStringLiteral("正在生成可编辑 PPTX……"));
    refresh_actions();
    emit pptx_export_started();
    // export_deck runs in this same thread and blocks it, so the new state text would not be
    // painted until it is done. Pending events are handled here for that reason; clicks and keys
    // are held back so that no other action starts in between.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    std::optional<QString> written;
    try {
        const AnalysisPptxExportResult result = export_deck(*report_, target);
        // When the result names no path, the requested target is taken as the place written to.
        const QString out = QFileInfo(result.path.isEmpty() ? target : result.path).absoluteFilePath();
        // What the deck could not place whole is named where the user reads of the export.
        QString done = QStringLiteral("PPTX 已保存到：") + out;
        if (!result.warnings.isEmpty()) done += QStringLiteral("\n注意：") + result.warnings.join(QStringLiteral("；"));
        set_state(QStringLiteral("export-done"), done);
        emit status_message(done);
        emit pptx_export_finished(result);
        written = out;
    } catch (...) {
        const QString message = analysis_failure_text(std::current_exception());
        set_state(QStringLiteral("export-failed"), QStringLiteral("PPTX 导出失败：") + message);
        emit status_message(QStringLiteral("PPTX 导出失败：") + message);
        emit pptx_export_failed(message);
    }
    // Reached after success and failure alike, since the handler above catches everything the
    // export throws. Listeners of the finished and failed signals run before this, so the export
    // button is still off for them.
    exporting_ = false;
    refresh_actions();
    return written;
}

}  // namespace qimu
