// The widgets of the presentation page: header, the three panes, the input cards, the editor page,
// the property panel and the bottom bar. Behaviour lives in the other two files of the page.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ai/ppt/ai_ppt_image_tab.h"
#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_slide_widgets.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "core/flow_layout.h"

namespace qimu {
namespace {

// The rules find their widgets by object name and by the dynamic properties primary and stage,
// which the builders below set. Renaming one on either side silently drops the styling. The plain
// QPushButton rule reaches the page's buttons in general; the more specific ones with a property
// override parts of it.
const char* const PAGE_STYLE = R"(
#aiPptWorkbench { background: #f7f6f3; color: #30343a; }
QFrame#aiPptPanel { background: #ffffff; border: 1px solid #dedfe1; border-radius: 9px; }
QFrame#aiPptInputCard { background: #ffffff; border: 1px solid #e0e1e3; border-radius: 10px; }
QFrame#aiPptStageNav { background: #eceff3; border-radius: 8px; }
QPushButton { min-height: 30px; border-radius: 6px; padding: 0 10px; border: 1px solid #d3d6db; background: #ffffff; }
QPushButton:disabled { color: #a0a4aa; background: #f1f2f4; }
QPushButton[primary="true"] { background: #5d7191; color: white; font-weight: bold; border: none; }
QPushButton[primary="true"]:disabled { background: #aab4c4; }
QPushButton[stage="true"] { background: transparent; border: none; color: #5f6670; }
QPushButton[stage="true"]:checked { background: white; color: #344a69; font-weight: bold; }
QLabel#aiPptGenerationLimitations { background: #fbf3e1; border-radius: 5px; padding: 4px 6px; }
QScrollArea#aiPptCanvasScroll { background: #e9ebee; border: 1px solid #d9dce1; border-radius: 7px; }
)";

// The shared object name is what ties the frame to the panel rule in PAGE_STYLE.
QFrame* panel(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("aiPptPanel"));
    return frame;
}

// The size is set on the label itself, since headings come in several sizes (14, 15 and 22 pixels)
// and one shared rule could not cover them.
QLabel* heading(const QString& text, int pixels, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: bold;").arg(pixels));
    return label;
}

// Word wrap matters in the narrow panes: a long text grows downwards instead of forcing the pane
// wider.
QLabel* grey(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #7a7f87;"));
    return label;
}

// The property is set before the button is first shown, so the style sheet sees it when the button
// is polished. Setting it on a button already on screen would need a repolish to show.
QPushButton* primary_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setProperty("primary", true);
    return button;
}

// One input card: bold heading, grey explanation, then the caller's rows.
QVBoxLayout* input_card(QVBoxLayout* into, const QString& title, const QString& explanation, QWidget* parent) {
    // The frame is owned by the parent, while the returned layout lets the caller go on adding
    // rows below the two labels. Those rows should use widgets from the same page, as the layout
    // moves them into this card.
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("aiPptInputCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(8);
    layout->addWidget(heading(title, 15, card));
    layout->addWidget(grey(explanation, card));
    into->addWidget(card);
    return layout;
}

}  // namespace

// Adding the field to the inner layout makes the box its parent, whatever parent it was created
// with. The caller's pointer stays usable as long as the box lives, and hiding the box hides label
// and field together.
QWidget* labelled(const QString& label, QWidget* field, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    layout->addWidget(new QLabel(label, box));
    layout->addWidget(field);
    return box;
}

// Puts the page together from top to bottom: header, three panes in a splitter, bottom bar. The
// builders also fill the member pointers used by the rest of the page, so methods that touch those
// widgets must not run before this one has finished.
void AiPptWorkbench::_build_ui() {
    setStyleSheet(QString::fromUtf8(PAGE_STYLE));
    // A QWidget subclass does not paint a style sheet background by default; without this
    // attribute the page colour from PAGE_STYLE would be missing.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 12, 14, 10);
    root->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* title = heading(QStringLiteral("AI PPT 工作台"), 22, this);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* subtitle = grey(QStringLiteral("从大纲到可编辑演示文稿"), this);
    subtitle->setTextInteractionFlags(Qt::TextSelectableByMouse);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    auto* badge = new QLabel(QStringLiteral("本地项目 · 16:9"), this);
    badge->setStyleSheet(QStringLiteral("background: #eceff3; border-radius: 10px; padding: 4px 10px; color: #344a69;"));
    // Keeps the badge at the size of its text, so that the rounded background does not stretch
    // with the header.
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    header->addWidget(badge, 0, Qt::AlignRight | Qt::AlignVCenter);
    root->addLayout(header);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("aiPptWorkspaceSplitter"));
    // Dragging a handle can shrink a pane to its minimum width but not fold it away.
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(_build_project_panel());
    splitter->addWidget(_build_center_panel());
    splitter->addWidget(_build_property_panel());
    // Extra window width goes to the centre pane alone; the side panes keep their widths when the
    // window grows.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setStretchFactor(2, 0);
    // Starting widths, which the splitter scales to the room it really has. Both side values lie
    // within the limits their panes set: 205 between 190 and 220, 320 between 290 and 340.
    splitter->setSizes({205, 820, 320});
    root->addWidget(splitter, 1);
    root->addWidget(_build_bottom_bar());
}

// Left pane with the project list and its three actions. The buttons and the list are members
// because an export disables new, delete and the list while it runs; rename is not among the
// controls held then.
QWidget* AiPptWorkbench::_build_project_panel() {
    auto* frame = panel(this);
    frame->setMinimumWidth(190);
    frame->setMaximumWidth(220);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(heading(QStringLiteral("演示文稿项目"), 14, frame));
    new_button_ = primary_button(QStringLiteral("＋ 新建项目"), frame);
    layout->addWidget(new_button_);
    project_list_ = new QListWidget(frame);
    project_list_->setObjectName(QStringLiteral("aiPptProjectList"));
    layout->addWidget(project_list_, 1);
    auto* row = new QHBoxLayout;
    rename_button_ = new QPushButton(QStringLiteral("重命名"), frame);
    delete_button_ = new QPushButton(QStringLiteral("删除"), frame);
    row->addWidget(rename_button_);
    row->addWidget(delete_button_);
    layout->addLayout(row);

    // The clicked signal carries a checked flag. The lambdas swallow it, so it cannot slip in as
    // an argument of the called methods.
    connect(new_button_, &QPushButton::clicked, this, [this] { new_project(); });
    connect(rename_button_, &QPushButton::clicked, this, [this] { rename_project(); });
    connect(delete_button_, &QPushButton::clicked, this, [this] { delete_project(); });
    // Passes on just the new row and drops the previous one. Qt sends a null item when the list
    // has no current row left, for instance after it is cleared, so the receiver has to cope with
    // that.
    connect(project_list_, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* item) { _project_row_changed(item); });
    return frame;
}

// Centre pane: two stage buttons above a stack of two pages. The buttons move the stack through
// _set_stage, and the stack reports back through _stage_changed, which brings the buttons in line.
// Code that switches stages should therefore go through the stack and leave the buttons alone.
QWidget* AiPptWorkbench::_build_center_panel() {
    auto* frame = panel(this);
    frame->setMinimumWidth(430);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 10, 10, 10);

    auto* nav = new QFrame(frame);
    nav->setObjectName(QStringLiteral("aiPptStageNav"));
    auto* nav_layout = new QHBoxLayout(nav);
    nav_layout->setContentsMargins(4, 4, 4, 4);
    input_stage_button_ = new QPushButton(QStringLiteral("✓  输入与规划"), nav);
    input_stage_button_->setObjectName(QStringLiteral("aiPptInputStage"));
    editor_stage_button_ = new QPushButton(QStringLiteral("2  编辑与导出"), nav);
    editor_stage_button_->setObjectName(QStringLiteral("aiPptEditorStage"));
    // Exclusive, so checking one stage button unchecks the other and a click on the checked one
    // cannot leave both off.
    auto* group = new QButtonGroup(nav);
    group->setExclusive(true);
    for (QPushButton* button : {input_stage_button_, editor_stage_button_}) {
        button->setCheckable(true);
        button->setProperty("stage", true);
        group->addButton(button);
        nav_layout->addWidget(button);
    }
    // Set by hand to match page 0, because the stack's first index change happens before its
    // signal is connected.
    input_stage_button_->setChecked(true);
    nav_layout->addStretch(1);
    layout->addWidget(nav);

    center_stack_ = new QStackedWidget(frame);
    center_stack_->setObjectName(QStringLiteral("aiPptCenterStack"));
    // The order fixes the numbers used elsewhere: the input page is index 0 and the editor is
    // index 1, as _set_stage and _stage_changed expect.
    center_stack_->addWidget(_build_input_page());
    center_stack_->addWidget(_build_editor_page());
    layout->addWidget(center_stack_, 1);

    connect(input_stage_button_, &QPushButton::clicked, this, [this] { _set_stage(0); });
    connect(editor_stage_button_, &QPushButton::clicked, this, [this] { _set_stage(1); });
    // Connected after both pages are in. Adding the first page already moves the index from -1 to
    // 0, and that change should not reach _stage_changed while the page is still being built.
    connect(center_stack_, &QStackedWidget::currentChanged, this, &AiPptWorkbench::_stage_changed);
    return frame;
}

// Builds the first stage as four cards in one scrolling column. Values and list entries are filled
// in first and the signals connected at the end, so the filling does not count as input from the
// user.
QWidget* AiPptWorkbench::_build_input_page() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("aiPptInputScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the visible area, so the wrapped texts reflow and longer
    // content scrolls vertically.
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(2, 2, 8, 2);
    column->setSpacing(12);

    auto* basics = input_card(column, QStringLiteral("01  基本信息"),
                              QStringLiteral("先明确汇报任务，再让页面结构服务于受众与决策。"), content);
    title_edit_ = new QLineEdit(content);
    title_edit_->setObjectName(QStringLiteral("aiPptProjectTitle"));
    basics->addWidget(labelled(QStringLiteral("项目名称"), title_edit_, content));
    auto* pair = new QHBoxLayout;
    purpose_edit_ = new QLineEdit(content);
    purpose_edit_->setObjectName(QStringLiteral("aiPptPurpose"));
    audience_edit_ = new QLineEdit(content);
    audience_edit_->setObjectName(QStringLiteral("aiPptAudience"));
    pair->addWidget(labelled(QStringLiteral("演示目的"), purpose_edit_, content));
    pair->addWidget(labelled(QStringLiteral("目标受众"), audience_edit_, content));
    basics->addLayout(pair);
    auto* numbers = new QHBoxLayout;
    page_count_ = new QSpinBox(content);
    // The spin box clamps to this range, so setting 50 would leave 40 and setting 0 would leave 1.
    page_count_->setRange(1, 40);
    page_count_->setValue(10);
    aspect_combo_ = new QComboBox(content);
    // The visible text and the stored data are kept apart: the 4:3 entry has a note in its label,
    // while its data is the bare ratio. Read currentData, not currentText, to get the value.
    aspect_combo_->addItem(QStringLiteral("16:9"), QStringLiteral("16:9"));
    aspect_combo_->addItem(QStringLiteral("4:3（后续支持）"), QStringLiteral("4:3"));
    numbers->addWidget(labelled(QStringLiteral("预计页数"), page_count_, content));
    numbers->addWidget(labelled(QStringLiteral("比例"), aspect_combo_, content));
    basics->addLayout(numbers);

    auto* source = input_card(column, QStringLiteral("02  来源内容"),
                              QStringLiteral("支持直接粘贴或导入纯文本；原文件不会被修改。"), content);
    auto* tools = new QHBoxLayout;
    outline_count_ = new QLabel(QStringLiteral("0 字"), content);
    outline_count_->setObjectName(QStringLiteral("aiPptOutlineCount"));
    tools->addWidget(outline_count_);
    tools->addStretch(1);
    clear_outline_ = new QPushButton(QStringLiteral("清空"), content);
    paste_outline_ = new QPushButton(QStringLiteral("粘贴"), content);
    import_txt_ = new QPushButton(QStringLiteral("导入 TXT"), content);
    import_md_ = new QPushButton(QStringLiteral("导入 MD"), content);
    // The loop order is the order on screen, to the right of the stretch that follows the
    // character count.
    for (QPushButton* button : {clear_outline_, paste_outline_, import_txt_, import_md_}) tools->addWidget(button);
    source->addLayout(tools);
    outline_edit_ = new QPlainTextEdit(content);
    outline_edit_->setObjectName(QStringLiteral("aiPptSourceOutline"));
    outline_edit_->setMinimumHeight(220);
    outline_edit_->setPlaceholderText(
        QStringLiteral("粘贴大纲、调研摘要、产品策略或长文本。建议保留章节层级与关键信息。"));
    source->addWidget(outline_edit_);

    auto* visual = input_card(column, QStringLiteral("03  AI 与视觉设置"),
                              QStringLiteral("Provider 默认使用本地演示；Gemini 未配置时会明确回退，不发起真实请求。"),
                              content);
    auto* theme_row = new QHBoxLayout;
    theme_combo_ = new QComboBox(content);
    // The name is shown and the id is stored as data. The tooltip goes to the row just added,
    // which is always count() - 1: after the third entry that is row 2.
    for (const auto& [id, theme] : THEMES) {
        theme_combo_->addItem(theme.name, id);
        theme_combo_->setItemData(theme_combo_->count() - 1, theme.description, Qt::ToolTipRole);
    }
    theme_row->addWidget(labelled(QStringLiteral("视觉模板"), theme_combo_, content));
    theme_summary_ = grey(QString(), content);
    theme_row->addWidget(theme_summary_, 1);
    visual->addLayout(theme_row);
    auto* provider_row = new QHBoxLayout;
    // This combo box gets no entries here, unlike the tier box beside it, and the status label
    // below starts with a text saying that the provider state is being read.
    provider_combo_ = new QComboBox(content);
    provider_combo_->setObjectName(QStringLiteral("aiPptProviderCombo"));
    tier_combo_ = new QComboBox(content);
    tier_combo_->setObjectName(QStringLiteral("aiPptModelTierCombo"));
    // The pair comes as value and label, while addItem wants the visible text first; hence the
    // swapped order.
    for (const auto& [value, label] : MODEL_TIER_LABELS) tier_combo_->addItem(label, value);
    provider_row->addWidget(labelled(QStringLiteral("Provider"), provider_combo_, content));
    provider_row->addWidget(labelled(QStringLiteral("模型档位"), tier_combo_, content));
    visual->addLayout(provider_row);
    provider_status_ = new QLabel(QStringLiteral("正在读取 Provider 状态…"), content);
    provider_status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    visual->addWidget(provider_status_);

    auto* state = input_card(column, QStringLiteral("04  生成状态"),
                             QStringLiteral("生成失败或取消时会保留原始内容和当前方案。"), content);
    generation_state_ = new QLabel(QStringLiteral("准备就绪 · 等待生成"), content);
    generation_state_->setObjectName(QStringLiteral("aiPptGenerationState"));
    generation_details_ = grey(QString(), content);
    generation_details_->setObjectName(QStringLiteral("aiPptGenerationDetails"));
    generation_limitations_ = new QLabel(QStringLiteral("限制说明：生成后显示"), content);
    generation_limitations_->setObjectName(QStringLiteral("aiPptGenerationLimitations"));
    generation_limitations_->setWordWrap(true);
    busy_bar_ = new QProgressBar(content);
    // Equal minimum and maximum of 0 switch the bar to Qt's busy animation without a percentage.
    // It stays hidden until something shows it.
    busy_bar_->setRange(0, 0);
    busy_bar_->hide();
    state->addWidget(generation_state_);
    state->addWidget(generation_details_);
    state->addWidget(generation_limitations_);
    state->addWidget(busy_bar_);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    cancel_button_ = new QPushButton(QStringLiteral("取消生成"), content);
    // Hidden widgets take no room in the layout, so the generate button stands alone at the right
    // edge while nothing is being generated.
    cancel_button_->hide();
    generate_button_ = primary_button(QStringLiteral("生成 PPT 方案"), content);
    generate_button_->setObjectName(QStringLiteral("aiPptGenerateButton"));
    actions->addWidget(cancel_button_);
    actions->addWidget(generate_button_);
    state->addLayout(actions);
    // Takes up spare height, so the cards stay together at the top of a tall window.
    column->addStretch(1);
    // Handed over with its layout already in place, as QScrollArea expects; a layout added after
    // setWidget would leave the content invisible. The scroll area owns the content from here on.
    scroll->setWidget(content);

    // The connections come last on purpose. Adding the first entry to an empty combo box and
    // setting the page count emit change signals too, and those would run the handlers before the
    // rest of the page exists.
    for (QLineEdit* edit : {title_edit_, purpose_edit_, audience_edit_})
        connect(edit, &QLineEdit::textChanged, this, &AiPptWorkbench::_input_changed);
    // The character count is refreshed first, then the change is handled like that of the other
    // inputs. Clearing, pasting or importing text into this editor comes through here as well.
    connect(outline_edit_, &QPlainTextEdit::textChanged, this, [this] {
        _refresh_outline_count();
        _input_changed();
    });
    connect(page_count_, &QSpinBox::valueChanged, this, &AiPptWorkbench::_input_changed);
    connect(theme_combo_, &QComboBox::currentIndexChanged, this, &AiPptWorkbench::_input_changed);
    connect(aspect_combo_, &QComboBox::currentIndexChanged, this, &AiPptWorkbench::_aspect_changed);
    connect(provider_combo_, &QComboBox::currentIndexChanged, this, &AiPptWorkbench::_provider_changed);
    connect(tier_combo_, &QComboBox::currentIndexChanged, this, &AiPptWorkbench::_tier_changed);
    // Goes straight to the editor, whose textChanged signal then updates the count and reports the
    // change. QPlainTextEdit::clear also drops the undo history, so the text cannot be brought
    // back with the editor's own undo.
    connect(clear_outline_, &QPushButton::clicked, outline_edit_, &QPlainTextEdit::clear);
    connect(paste_outline_, &QPushButton::clicked, this, &AiPptWorkbench::paste_outline);
    // Both import buttons use the same method and differ only in the file filter they hand over.
    connect(import_txt_, &QPushButton::clicked, this,
            [this] { import_text_file({}, QStringLiteral("文本文件 (*.txt)")); });
    connect(import_md_, &QPushButton::clicked, this,
            [this] { import_text_file({}, QStringLiteral("Markdown (*.md *.markdown)")); });
    connect(generate_button_, &QPushButton::clicked, this, [this] { start_generation(); });
    connect(cancel_button_, &QPushButton::clicked, this, [this] { cancel_generation(); });
    return scroll;
}

// Builds the second stage: the slide list on the left, the canvas with its toolbar on the right
// and the page buttons underneath. Starting values are set before the signals are connected, so
// set_fit_mode and set_zoom are not called while the page is being built.
QWidget* AiPptWorkbench::_build_editor_page() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 4, 0, 0);
    auto* splitter = new QSplitter(Qt::Horizontal, page);
    slide_list_ = new SlideListWidget(splitter);
    slide_list_->setObjectName(QStringLiteral("aiPptSlideList"));
    slide_list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The rows are 202 px wide: the list is at least that wide beside its frame and scroll bar,
    // so that it never scrolls sideways.
    slide_list_->ensurePolished();
    // Polishing applies the style now. Without it the frame width and the scroll bar's size hint
    // could still be the unstyled ones, and the width computed next would be off.
    slide_list_->verticalScrollBar()->ensurePolished();
    // A worked case: rows of 202 with a 1 px frame and a 16 px scroll bar need 202 + 2 + 16 = 220.
    // The space for the scroll bar is counted even when it is not showing.
    const int least_list_width = SLIDE_THUMBNAIL_SIZE.width() + 2 * slide_list_->frameWidth() +
                                 slide_list_->verticalScrollBar()->sizeHint().width();
    // Both limits are raised to the needed width, so the maximum cannot fall below the minimum. A
    // need of 220 gives a range of 220 to 230; a need of 240 gives 240 for both, which fixes the
    // width.
    slide_list_->setMinimumWidth(std::max(190, least_list_width));
    slide_list_->setMaximumWidth(std::max(230, least_list_width));
    // With this policy a right click emits customContextMenuRequested, which is connected further
    // down, instead of opening a menu by itself.
    slide_list_->setContextMenuPolicy(Qt::CustomContextMenu);
    splitter->addWidget(slide_list_);

    auto* canvas_frame = new QFrame(splitter);
    canvas_frame->setObjectName(QStringLiteral("aiPptCanvasFrame"));
    auto* canvas_layout = new QVBoxLayout(canvas_frame);
    canvas_layout->setContentsMargins(0, 0, 0, 0);
    // A narrow canvas side continues the toolbar on a second line instead of cutting its labels.
    auto* toolbar = new FlowLayout(nullptr, 6, 4);
    previous_button_ = new QPushButton(QStringLiteral("‹"), canvas_frame);
    previous_button_->setToolTip(QStringLiteral("上一页"));
    next_button_ = new QPushButton(QStringLiteral("›"), canvas_frame);
    next_button_->setToolTip(QStringLiteral("下一页"));
    toolbar->addWidget(previous_button_);
    toolbar->addWidget(next_button_);
    auto* gap = new QWidget(canvas_frame);
    gap->setFixedSize(0, 1);
    toolbar->addWidget(gap);
    fit_box_ = new QCheckBox(QStringLiteral("适合窗口"), canvas_frame);
    fit_box_->setChecked(true);
    zoom_out_ = new QPushButton(QStringLiteral("−"), canvas_frame);
    zoom_combo_ = new QComboBox(canvas_frame);
    for (int percent : {50, 75, 100}) zoom_combo_->addItem(QStringLiteral("%1%").arg(percent), percent);
    // Index 1 is the 75 % entry. The data holds the bare number, so the handler below need not
    // parse the label.
    zoom_combo_->setCurrentIndex(1);
    zoom_in_ = new QPushButton(QStringLiteral("＋"), canvas_frame);
    toolbar->addWidget(fit_box_);
    toolbar->addWidget(zoom_out_);
    toolbar->addWidget(zoom_combo_);
    toolbar->addWidget(zoom_in_);
    toolbar->begin_trailing();
    canvas_warning_ = new QLabel(QStringLiteral("版式容量正常"), canvas_frame);
    canvas_warning_->setObjectName(QStringLiteral("aiPptCanvasWarning"));
    canvas_warning_->setWordWrap(true);
    canvas_warning_->setStyleSheet(QStringLiteral("color: #5c7863;"));
    toolbar->addWidget(canvas_warning_);
    safe_area_box_ = new QCheckBox(QStringLiteral("安全区"), canvas_frame);
    grid_box_ = new QCheckBox(QStringLiteral("网格"), canvas_frame);
    toolbar->addWidget(safe_area_box_);
    toolbar->addWidget(grid_box_);
    canvas_layout->addLayout(toolbar);

    canvas_scroll_ = new QScrollArea(canvas_frame);
    canvas_scroll_->setObjectName(QStringLiteral("aiPptCanvasScroll"));
    // The preview keeps its own size and is centred when smaller than the view. A resizable
    // content widget would be stretched to the viewport, and a chosen zoom would have no effect.
    canvas_scroll_->setWidgetResizable(false);
    canvas_scroll_->setAlignment(Qt::AlignCenter);
    // Created without a parent; setWidget on the next line hands it to the scroll area, which
    // deletes it with itself.
    preview_ = new SlidePreview;
    canvas_scroll_->setWidget(preview_);
    // Events of the visible canvas area, such as its resizing, pass through this page's
    // eventFilter first. They go to the viewport, so a filter on the scroll area itself would not
    // see them.
    canvas_scroll_->viewport()->installEventFilter(this);
    canvas_layout->addWidget(canvas_scroll_, 1);
    splitter->addWidget(canvas_frame);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    // Starting widths; the list's own limits from above still hold, and extra width goes to the
    // canvas because only it has a stretch factor.
    splitter->setSizes({210, 760});
    layout->addWidget(splitter, 1);

    auto* buttons = new QHBoxLayout;
    add_slide_button_ = new QPushButton(QStringLiteral("新增页面"), page);
    duplicate_slide_button_ = new QPushButton(QStringLiteral("复制页面"), page);
    delete_slide_button_ = new QPushButton(QStringLiteral("删除页面"), page);
    for (QPushButton* button : {add_slide_button_, duplicate_slide_button_, delete_slide_button_})
        buttons->addWidget(button);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // The lambda drops the old and the new row that the signal carries, so the method works
    // without them.
    connect(slide_list_, &QListWidget::currentItemChanged, this, [this] { _slide_row_changed(); });
    connect(slide_list_, &SlideListWidget::reorder_started, this, &AiPptWorkbench::_begin_reorder);
    connect(slide_list_, &SlideListWidget::reordered, this, &AiPptWorkbench::_finish_reorder);
    // In a scrolling view the position is relative to the viewport, so it is mapped through the
    // viewport; going through the list would shift the menu by the frame. A null menu means there
    // is nothing to show. The menu is released once exec has returned.
    connect(slide_list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QMenu* menu = build_slide_context_menu(pos)) {
            menu->exec(slide_list_->viewport()->mapToGlobal(pos));
            menu->deleteLater();
        }
    });
    // The argument is a relative step: -1 goes one page back and 1 goes one page on.
    connect(previous_button_, &QPushButton::clicked, this, [this] { move_selection(-1); });
    connect(next_button_, &QPushButton::clicked, this, [this] { move_selection(1); });
    connect(fit_box_, &QCheckBox::toggled, this, &AiPptWorkbench::set_fit_mode);
    // The guard keeps changes made by code while loading_ is set from being taken for a zoom
    // chosen by the user.
    connect(zoom_combo_, &QComboBox::currentIndexChanged, this, [this] {
        if (!loading_) set_zoom(zoom_combo_->currentData().toInt());
    });
    connect(zoom_out_, &QPushButton::clicked, this, [this] { step_zoom(-1); });
    connect(zoom_in_, &QPushButton::clicked, this, [this] { step_zoom(1); });
    // Each box passes a value for its own overlay and nullopt for the other, so neither handler
    // needs to know the state of the box beside it.
    connect(safe_area_box_, &QCheckBox::toggled, this, [this](bool on) { preview_->set_overlays(on, std::nullopt); });
    connect(grid_box_, &QCheckBox::toggled, this, [this](bool on) { preview_->set_overlays(std::nullopt, on); });
    connect(add_slide_button_, &QPushButton::clicked, this, [this] { add_slide(); });
    connect(duplicate_slide_button_, &QPushButton::clicked, this, [this] { duplicate_slide(); });
    connect(delete_slide_button_, &QPushButton::clicked, this, &AiPptWorkbench::delete_slide);
    return page;
}

// Right pane with the tabs for the selected slide. Edits from text fields on different tabs meet
// in _property_changed, which is given the widget that changed; the gallery, the deck theme and
// the restore button have handlers of their own.
QWidget* AiPptWorkbench::_build_property_panel() {
    auto* frame = panel(this);
    frame->setMinimumWidth(290);
    frame->setMaximumWidth(340);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(heading(QStringLiteral("当前页属性"), 15, frame));
    property_tabs_ = new QTabWidget(frame);
    property_tabs_->setObjectName(QStringLiteral("aiPptPropertyTabs"));

    // For tabs whose fields may need more height than the pane has. The content must already have
    // its layout, and it arrives without a parent because the scroll area takes it over.
    auto scrolled = [this](QWidget* content) {
        auto* scroll = new QScrollArea(property_tabs_);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setWidget(content);
        return scroll;
    };

    auto* content = new QWidget;
    auto* content_layout = new QVBoxLayout(content);
    slide_title_ = new QLineEdit(content);
    slide_subtitle_ = new QLineEdit(content);
    bullets_ = new QPlainTextEdit(content);
    bullets_->setPlaceholderText(QStringLiteral("每行一个要点；容量随版式变化"));
    bullets_->setMinimumHeight(125);
    body_ = new QPlainTextEdit(content);
    body_->setMinimumHeight(90);
    emphasis_ = new QLineEdit(content);
    content_layout->addWidget(labelled(QStringLiteral("标题"), slide_title_, content));
    content_layout->addWidget(labelled(QStringLiteral("副标题"), slide_subtitle_, content));
    content_layout->addWidget(labelled(QStringLiteral("正文要点"), bullets_, content));
    content_layout->addWidget(labelled(QStringLiteral("补充正文"), body_, content));
    content_layout->addWidget(labelled(QStringLiteral("强调语句"), emphasis_, content));
    content_layout->addStretch(1);
    property_tabs_->addTab(scrolled(content), QStringLiteral("内容"));

    auto* layout_tab = new QWidget;
    auto* layout_tab_layout = new QVBoxLayout(layout_tab);
    layout_tab_layout->addWidget(new QLabel(QStringLiteral("页面版式"), layout_tab));
    layout_combo_ = new QComboBox(layout_tab);
    // The layout key is stored as data and the name is shown, so renaming a layout does not
    // disturb code that reads the key.
    for (const auto& [key, definition] : LAYOUTS) layout_combo_->addItem(definition.name, key);
    layout_tab_layout->addWidget(layout_combo_);
    layout_description_ = grey(QStringLiteral("选择版式以查看适用场景与容量。"), layout_tab);
    layout_tab_layout->addWidget(layout_description_);
    capacity_label_ = new QLabel(QStringLiteral("容量正常"), layout_tab);
    capacity_label_->setWordWrap(true);
    capacity_label_->setStyleSheet(
        QStringLiteral("color: #5c7863; background: #edf5ef; border-radius: 5px; padding: 4px 6px;"));
    layout_tab_layout->addWidget(capacity_label_);
    layout_gallery_ = new LayoutSelector(layout_tab);
    layout_tab_layout->addWidget(layout_gallery_, 1);
    property_tabs_->addTab(layout_tab, QStringLiteral("版式"));

    auto* style_tab = new QWidget;
    auto* style_layout = new QVBoxLayout(style_tab);
    style_theme_ = new QComboBox(style_tab);
    // Same source, order and ids as theme_combo_ on the input page, so a row or an id means the
    // same theme in both boxes.
    for (const auto& [id, theme] : THEMES) {
        style_theme_->addItem(theme.name, id);
        style_theme_->setItemData(style_theme_->count() - 1, theme.description, Qt::ToolTipRole);
    }
    style_layout->addWidget(labelled(QStringLiteral("整套主题"), style_theme_, style_tab));
    theme_description_ = grey(QString(), style_tab);
    style_layout->addWidget(theme_description_);
    background_ = new QLineEdit(style_tab);
    background_->setPlaceholderText(QStringLiteral("可选，如 #FFFFFF"));
    accent_ = new QLineEdit(style_tab);
    accent_->setPlaceholderText(QStringLiteral("可选，如 #8B5E4A"));
    style_layout->addWidget(labelled(QStringLiteral("本页背景"), background_, style_tab));
    style_layout->addWidget(labelled(QStringLiteral("本页强调色"), accent_, style_tab));
    style_layout->addStretch(1);
    property_tabs_->addTab(style_tab, QStringLiteral("样式"));

    // The image tab is built by its own method and then wrapped like the content tab, so that it
    // scrolls when the pane is low.
    property_tabs_->addTab(scrolled(_build_image_tab()), QStringLiteral("图片"));

    auto* notes_tab = new QWidget;
    auto* notes_layout = new QVBoxLayout(notes_tab);
    notes_layout->addWidget(new QLabel(QStringLiteral("演讲备注"), notes_tab));
    notes_ = new QPlainTextEdit(notes_tab);
    notes_->setMinimumHeight(180);
    notes_layout->addWidget(notes_, 1);
    notes_layout->addWidget(grey(QStringLiteral("导出时保留可编辑页面对象；备注用于讲述提示与来源说明。"), notes_tab));
    property_tabs_->addTab(notes_tab, QStringLiteral("备注"));
    layout->addWidget(property_tabs_, 1);

    auto* row = new QHBoxLayout;
    restore_button_ = new QPushButton(QStringLiteral("恢复本页"), frame);
    replan_button_ = new QPushButton(QStringLiteral("本页重新规划（后续支持）"), frame);
    replan_button_->setEnabled(false);
    row->addWidget(restore_button_);
    row->addWidget(replan_button_);
    layout->addLayout(row);

    // The pointer is captured by value: the loop variable is gone by the time the text changes,
    // and a reference to it would dangle. Passing the field along lets one handler serve the whole
    // group.
    for (QLineEdit* edit : {slide_title_, slide_subtitle_, emphasis_, background_, accent_})
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { _property_changed(edit); });
    // slot_list_ is not created in this method, yet connect needs a live sender. Keep this loop
    // after the call to _build_image_tab and after the fields of the other tabs.
    for (QPlainTextEdit* edit : {bullets_, body_, slot_list_, notes_})
        connect(edit, &QPlainTextEdit::textChanged, this, [this, edit] { _property_changed(edit); });
    // The combo box and the gallery offer the same choice of layout, each through its own handler,
    // so a change to how layouts are picked has to consider both.
    connect(layout_combo_, &QComboBox::currentIndexChanged, this, [this] { _property_changed(layout_combo_); });
    connect(layout_gallery_, &LayoutSelector::layout_changed, this, &AiPptWorkbench::_gallery_changed);
    connect(style_theme_, &QComboBox::currentIndexChanged, this, &AiPptWorkbench::_style_theme_changed);
    connect(restore_button_, &QPushButton::clicked, this, &AiPptWorkbench::restore_slide);
    return frame;
}

// Builds the status lines on the left and the action buttons on the right. The last two calls wire
// the check and export controls and dereference widgets created here, so they must stay after the
// creation of those widgets.
QWidget* AiPptWorkbench::_build_bottom_bar() {
    auto* bar = panel(this);
    // Replaces the name given by panel(), so the white, bordered rule for aiPptPanel in PAGE_STYLE
    // no longer applies to this bar.
    bar->setObjectName(QStringLiteral("aiPptBottomBar"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(12, 6, 12, 6);
    auto* status = new QVBoxLayout;
    auto* first = new QHBoxLayout;
    save_state_ = new QLabel(QStringLiteral("尚未保存"), bar);
    bottom_provider_ = new QLabel(QStringLiteral("Provider：本地演示"), bar);
    first->addWidget(save_state_);
    first->addWidget(new QLabel(QStringLiteral("·"), bar));
    first->addWidget(bottom_provider_);
    first->addStretch(1);
    status->addLayout(first);
    bottom_summary_ = grey(QStringLiteral("主题：时尚高级 · 0 页 · 16:9"), bar);
    status->addWidget(bottom_summary_);
    // Starts empty. cancel_export and export_to write their progress, result and failure texts
    // here, and the wrapping set by grey() keeps the long result line from widening the bar.
    export_details_ = grey(QString(), bar);
    export_details_->setObjectName(QStringLiteral("aiPptExportDetails"));
    status->addWidget(export_details_);
    layout->addLayout(status, 1);

    back_button_ = new QPushButton(QStringLiteral("返回输入"), bar);
    copy_button_ = new QPushButton(QStringLiteral("复制全部大纲"), bar);
    check_button_ = new QPushButton(QStringLiteral("检查演示文稿"), bar);
    export_progress_ = new QProgressBar(bar);
    // While hidden, the progress bar and the cancel button take no space, so the buttons on either
    // side close up.
    export_progress_->hide();
    cancel_export_ = new QPushButton(QStringLiteral("取消导出"), bar);
    cancel_export_->hide();
    save_button_ = new QPushButton(QStringLiteral("保存项目"), bar);
    export_button_ = primary_button(QStringLiteral("导出 PPTX"), bar);
    // The list type is spelled out because the elements are pointers to different classes, from
    // which no common type can be deduced. Their order is the order on screen.
    for (QWidget* widget : std::initializer_list<QWidget*>{back_button_, copy_button_, check_button_, export_progress_,
                                                           cancel_export_, save_button_, export_button_})
        layout->addWidget(widget);

    connect(back_button_, &QPushButton::clicked, this, [this] { _set_stage(0); });
    connect(copy_button_, &QPushButton::clicked, this, &AiPptWorkbench::copy_outline);
    connect(save_button_, &QPushButton::clicked, this, [this] { save_current_project(); });
    _wire_quality_controls();
    _setup_export_controls();
    return bar;
}

// Any index other than 1 leads to the input page, so 2 or -1 both give 0. A real change makes the
// stack emit currentChanged and so runs _stage_changed; asking for the page already shown emits
// nothing.
void AiPptWorkbench::_set_stage(int index) { center_stack_->setCurrentIndex(index == 1 ? 1 : 0); }

// Follows the stack, whoever moved it: a stage button, the back button or a click on an issue in
// the quality dialog.
void AiPptWorkbench::_stage_changed(int index) {
    const bool editor = index == 1;
    // setChecked does not emit clicked, so this cannot loop back into _set_stage. An exclusive
    // group ignores the unchecking of its checked button; on the way back to the input page it is
    // the next line, checking the other button, that releases the editor button.
    editor_stage_button_->setChecked(editor);
    input_stage_button_->setChecked(!editor);
    input_stage_button_->setText(QStringLiteral("✓  输入与规划"));
    // The input stage keeps its tick in either state, while the editor stage shows its number 2
    // until it is open.
    editor_stage_button_->setText(editor ? QStringLiteral("✓  编辑与导出") : QStringLiteral("2  编辑与导出"));
    // The stack lays out just its current page, so the canvas area has a dependable size only once
    // the editor is showing; it is therefore measured on each switch to it.
    if (editor) _update_canvas_size();
}

}  // namespace qimu
