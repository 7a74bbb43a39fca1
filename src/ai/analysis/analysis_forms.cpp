/*
 * Builds the input forms of the analysis modules and turns what the user entered into an
 * AnalysisRequest. The brand, hot product and selling point forms share ImageLedAnalysisForm,
 * which lets a run start only when one required image input is valid. The trend form has no
 * required image; it switches between a market and a forecast mode and checks dimensions and
 * target season instead. Clicks go through run_guarded() to confirm_clear() or start_analysis(),
 * and _update_submit_state() decides which buttons are enabled. The widgets must exist before
 * requests are built or fields cleared, since those steps use them without null checks.
 */
#include "ai/analysis/analysis_forms.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/command_guard.h"
#include "core/text.h"

namespace qimu {

namespace {

// The layout is created without a parent, so the caller has to add it to another layout or set it
// on a widget, which then takes ownership.
QFormLayout* form_rows(int vertical = 9) {
    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(vertical);
    return form;
}

QString plain(const QPlainTextEdit* edit) { return edit->toPlainText(); }

// The image-led forms leave selections empty; only the trend form fills them. Texts and selections
// come by value so that they can be moved into the request fields.
AnalysisRequest make_request(const QString& module, AnalysisRequest::TextInputs texts, const QStringList& images,
                             AnalysisRequest::Selections selections = {}) {
    AnalysisRequestFields f;
    f.module_key = module;
    f.text_inputs = std::move(texts);
    f.image_paths = images;
    f.selections = std::move(selections);
    return AnalysisRequest(f);
}

}  // namespace

QLabel* _section_heading(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: #3f4247; margin-top: 2px;"));
    return label;
}

void _configure_line_edit(QLineEdit* edit, const QString& placeholder) {
    edit->setPlaceholderText(placeholder);
    edit->setClearButtonEnabled(true);
}

void _configure_text_edit(QPlainTextEdit* edit, const QString& placeholder, int height) {
    edit->setPlaceholderText(placeholder);
    edit->setMinimumHeight(height);
    // The height is a minimum, and the box may grow to 120 pixels: 84 gives a range of 84 to 120.
    // A height above 120 becomes both limits and fixes the size.
    edit->setMaximumHeight(std::max(height, 120));
}

// ---------------------------------------------------------------------------------------------

bool ImageLedAnalysisForm::_inputs_valid() const { return required_ && required_->is_valid(); }

// An empty validation text means there is nothing to report, so it becomes an empty list and not a
// list holding one blank message. Without a watched input the list is empty too, although
// _inputs_valid() is false then.
QStringList ImageLedAnalysisForm::_validation_messages() const {
    const QString message = required_ ? required_->validation_message() : QString();
    return message.isEmpty() ? QStringList{} : QStringList{message};
}

void ImageLedAnalysisForm::_update_submit_state() {
    // During a run the buttons are left as they are. clear_ stays null until add_buttons() has
    // run, so a paths_changed signal that arrives while the form is still being built does nothing
    // here.
    if (is_running() || !clear_) return;
    clear_->setEnabled(_can_write());
    // Clearing needs only write permission, while running also needs a valid required image.
    run_->setEnabled(_can_run() && _inputs_valid());
}

// The prefix keeps object names unique between forms: "aiAnalysisBrand" yields
// "aiAnalysisBrandClear" and "aiAnalysisBrandAnalyze". Renaming a prefix therefore changes the
// names by which the buttons can be found.
void ImageLedAnalysisForm::add_buttons(QVBoxLayout* layout, const QString& prefix, const QString& run_text) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    clear_ = new QPushButton(QStringLiteral("清空"));
    clear_->setObjectName(prefix + QStringLiteral("Clear"));
    run_ = new QPushButton(run_text);
    run_->setObjectName(prefix + QStringLiteral("Analyze"));
    row->addWidget(clear_);
    row->addWidget(run_);
    layout->addLayout(row);
    // The two groups mirror _update_submit_state(): clear depends on the write permission, the run
    // button on the permission to run.
    _register_write_buttons({clear_});
    _register_action_buttons({run_});
    // Passing this as the context object makes Qt drop the connection when the form is destroyed,
    // so the lambda cannot run on a dead form.
    connect(clear_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("清空"), [this] { confirm_clear(); }); });
    connect(run_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("开始分析"), [this] { start_analysis(); }); });
}

// Call this once from _build_form(). The input set here decides whether a run is allowed, and its
// paths go into the request. _build_request() and _clear_fields() use required_ without a null
// check.
void ImageLedAnalysisForm::watch_required(AnalysisImageInput* input) {
    required_ = input;
    connect(input, &AnalysisImageInput::paths_changed, this, [this] { _update_submit_state(); });
}

// ---------------------------------------------------------------------------------------------

BrandDNAAnalysisForm::BrandDNAAnalysisForm(std::shared_ptr<AnalysisProvider> provider, QWidget* parent)
    : ImageLedAnalysisForm(MODULE_BRAND, std::move(provider), parent) {
    // Runs in this class's own constructor body, because a virtual call made during a base
    // constructor would not reach the overrides defined here.
    build();
}

void BrandDNAAnalysisForm::_build_form(QVBoxLayout* layout) {
    auto* images =
        new AnalysisImageInput(QStringLiteral("品牌截图"), {8, 1, true, QStringLiteral("aiAnalysisBrandImages")});
    layout->addWidget(images);
    // The screenshots are the one input that blocks a run; the three text fields below may all
    // stay empty.
    watch_required(images);
    auto* form = form_rows();
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("aiAnalysisBrandName"));
    _configure_line_edit(name_, QStringLiteral("可填写品牌或店铺名称"));
    focus_ = new QLineEdit;
    focus_->setObjectName(QStringLiteral("aiAnalysisBrandFocus"));
    _configure_line_edit(focus_, QStringLiteral("例如：皮料策略、核心包型、价格带、年龄层、差异化"));
    evidence_ = new QPlainTextEdit;
    evidence_->setObjectName(QStringLiteral("aiAnalysisBrandVisibleEvidence"));
    _configure_text_edit(evidence_,
                         QStringLiteral("逐张转录截图中清晰可见的价格、商品名、排名或付款人数；看不清请留空"), 84);
    form->addRow(QStringLiteral("品牌名称（可选）"), name_);
    form->addRow(QStringLiteral("本次关注点（可选）"), focus_);
    form->addRow(QStringLiteral("截图可见资料（可选）"), evidence_);
    layout->addLayout(form);
    add_buttons(layout, QStringLiteral("aiAnalysisBrand"), QStringLiteral("分析品牌DNA"));
}

// Texts go into the request as typed, untrimmed and with empty fields included. The keys are plain
// strings, so whatever reads the request has to use the same spelling.
AnalysisRequest BrandDNAAnalysisForm::_build_request() const {
    return make_request(MODULE_BRAND,
                        {{QStringLiteral("brand_name"), name_->text()},
                         {QStringLiteral("focus"), focus_->text()},
                         {QStringLiteral("visible_evidence"), plain(evidence_)}},
                        required_->paths());
}

// Has to cover each widget that _build_request() reads, or old input would slip into the next
// analysis.
void BrandDNAAnalysisForm::_clear_fields() {
    required_->clear();
    name_->clear();
    focus_->clear();
    evidence_->clear();
}

// ---------------------------------------------------------------------------------------------

HotProductDNAAnalysisForm::HotProductDNAAnalysisForm(std::shared_ptr<AnalysisProvider> provider, QWidget* parent)
    : ImageLedAnalysisForm(MODULE_HOT_PRODUCT, std::move(provider), parent) {
    build();
}

void HotProductDNAAnalysisForm::_build_form(QVBoxLayout* layout) {
    auto* image =
        new AnalysisImageInput(QStringLiteral("商品主图"), {1, 1, true, QStringLiteral("aiAnalysisHotProductImage")});
    layout->addWidget(image);
    // Only the product image decides whether a run is allowed; description, competitor, price and
    // focus are never checked in this form.
    watch_required(image);
    auto* form = form_rows();
    description_ = new QPlainTextEdit;
    description_->setObjectName(QStringLiteral("aiAnalysisHotProductDescription"));
    _configure_text_edit(
        description_, QStringLiteral("补充图片中看不清的信息，如皮料名称、内部结构、重量、定价背景、销售数据或创新点"),
        88);
    competitor_ = new QLineEdit;
    competitor_->setObjectName(QStringLiteral("aiAnalysisHotProductCompetitor"));
    _configure_line_edit(competitor_, QStringLiteral("品牌或竞品名称"));
    // The price is free text because a range such as 600–800 is a valid entry. It is neither
    // parsed nor checked, so the request carries exactly what was typed.
    price_ = new QLineEdit;
    price_->setObjectName(QStringLiteral("aiAnalysisHotProductPrice"));
    _configure_line_edit(price_, QStringLiteral("例如：¥699 或 600–800 元"));
    focus_ = new QLineEdit;
    focus_->setObjectName(QStringLiteral("aiAnalysisHotProductFocus"));
    _configure_line_edit(focus_, QStringLiteral("本次希望重点拆解的方向"));
    form->addRow(QStringLiteral("补充描述（可选）"), description_);
    form->addRow(QStringLiteral("品牌或竞品名称（可选）"), competitor_);
    form->addRow(QStringLiteral("参考定价（可选）"), price_);
    form->addRow(QStringLiteral("重点关注（可选）"), focus_);
    layout->addLayout(form);
    add_buttons(layout, QStringLiteral("aiAnalysisHotProduct"), QStringLiteral("分析爆款DNA"));
}

// The image list comes from required_, the same input that enables the run button, so the picture
// that was validated is the one that is sent.
AnalysisRequest HotProductDNAAnalysisForm::_build_request() const {
    return make_request(MODULE_HOT_PRODUCT,
                        {{QStringLiteral("description"), plain(description_)},
                         {QStringLiteral("competitor_name"), competitor_->text()},
                         {QStringLiteral("reference_price"), price_->text()},
                         {QStringLiteral("focus"), focus_->text()}},
                        required_->paths());
}

// A field added to _build_form() needs a line here as well, otherwise it survives a clear.
void HotProductDNAAnalysisForm::_clear_fields() {
    required_->clear();
    description_->clear();
    competitor_->clear();
    price_->clear();
    focus_->clear();
}

// ---------------------------------------------------------------------------------------------

SellingPointAnalysisForm::SellingPointAnalysisForm(std::shared_ptr<AnalysisProvider> provider, QWidget* parent)
    : ImageLedAnalysisForm(MODULE_SELLING_POINTS, std::move(provider), parent) {
    build();
}

void SellingPointAnalysisForm::_build_form(QVBoxLayout* layout) {
    auto* style = new AnalysisImageInput(QStringLiteral("款式图"),
                                         {1, 1, true, QStringLiteral("aiAnalysisSellingPointStyleImage")});
    layout->addWidget(style);
    // Only the style image is watched. Adding or removing scene images neither enables nor
    // disables the run button.
    watch_required(style);
    // Kept in a member of its own because required_ already refers to the style image and both are
    // needed when the request is built.
    scene_ = new AnalysisImageInput(QStringLiteral("场景参考图（可选）"),
                                    {2, 0, false, QStringLiteral("aiAnalysisSellingPointSceneImage")});
    layout->addWidget(scene_);
    auto* form = form_rows();
    scene_text_ = new QPlainTextEdit;
    scene_text_->setObjectName(QStringLiteral("aiAnalysisSellingPointSceneText"));
    _configure_text_edit(scene_text_, QStringLiteral("可与场景图同时提供，例如：轻职场通勤、周末咖啡会面"), 72);
    material_ = new QLineEdit;
    material_->setObjectName(QStringLiteral("aiAnalysisSellingPointMaterial"));
    _configure_line_edit(material_, QStringLiteral("例如：油蜡皮、水晶植鞣皮、荔枝纹牛皮"));
    requirements_ = new QPlainTextEdit;
    requirements_->setObjectName(QStringLiteral("aiAnalysisSellingPointRequirements"));
    _configure_text_edit(requirements_, QStringLiteral("例如：突出轻量、面向轻职场、强调容量、表达更年轻"), 72);
    form->addRow(QStringLiteral("文字场景（可选）"), scene_text_);
    form->addRow(QStringLiteral("皮料或材质（可选）"), material_);
    form->addRow(QStringLiteral("其他要求（可选）"), requirements_);
    layout->addLayout(form);
    add_buttons(layout, QStringLiteral("aiAnalysisSellingPoint"), QStringLiteral("生成卖点方案"));
}

AnalysisRequest SellingPointAnalysisForm::_build_request() const {
    // Style paths come first and scene paths follow, with no marker between them. One style image
    // and two scene images give style, scene 1, scene 2, so changing the order would change what
    // each position means.
    return make_request(MODULE_SELLING_POINTS,
                        {{QStringLiteral("scene_text"), plain(scene_text_)},
                         {QStringLiteral("material"), material_->text()},
                         {QStringLiteral("requirements"), plain(requirements_)}},
                        required_->paths() + scene_->paths());
}

// Both image inputs are emptied, the required one and the optional scene one, since their paths
// end up in the same list.
void SellingPointAnalysisForm::_clear_fields() {
    required_->clear();
    scene_->clear();
    scene_text_->clear();
    material_->clear();
    requirements_->clear();
}

// ---------------------------------------------------------------------------------------------

namespace {

// Marks the custom entry of the season list. It is stored as item data and compared in code, never
// shown or sent as a season, so no real season may use this value.
const QString kCustom = QStringLiteral("custom");
const QString kMarketHelp = QStringLiteral("分析当前近阶段正在流行什么、为什么流行，以及市场正在发生什么变化。");
const QString kForecastHelp = QStringLiteral("分析未来目标季可能流行什么、哪些信号正在起势，以及应提前开发什么方向。");

// Maps a loosely typed name to a mode key: " Market " is trimmed and case-folded to "market" and
// gives TREND_ANALYSIS_MARKET. Unknown names give an empty string. The mode constants pass through
// here too, so their values must stay among the accepted names. Latin names in the lists must be
// lower case, because the input is already folded.
QString mode_for_name(const QString& name) {
    const QString key = case_fold(name.trimmed());
    for (const char* n : {"market", "市场", "市场分析"})
        if (key == QString::fromUtf8(n)) return TREND_ANALYSIS_MARKET;
    for (const char* n : {"forecast", "prediction", "预测", "趋势预测"})
        if (key == QString::fromUtf8(n)) return TREND_ANALYSIS_FORECAST;
    return {};
}

// Item data wins over the visible text, so an entry can show one wording and send another; an
// entry without data falls back to its text.
QString combo_value(const QComboBox* box) {
    const QVariant data = box->currentData();
    return data.isValid() && !data.toString().isEmpty() ? data.toString() : box->currentText();
}

}  // namespace

// Derives directly from the base page and not from ImageLedAnalysisForm, because the reference
// images are optional and the form has two run buttons.
TrendAnalysisForm::TrendAnalysisForm(std::shared_ptr<AnalysisProvider> provider, QWidget* parent)
    : BaseAnalysisModulePage(MODULE_TREND, std::move(provider), parent) {
    build();
}

// Creates the widgets from top to bottom and selects the market mode last, because
// set_analysis_mode() uses the mode buttons, the help label, the scope pages and the custom season
// row.
void TrendAnalysisForm::_build_form(QVBoxLayout* layout) {
    layout->addWidget(_section_heading(QStringLiteral("分析类型")));
    auto* segment = new QFrame;
    segment->setObjectName(QStringLiteral("aiAnalysisTrendModeSegment"));
    segment->setStyleSheet(QStringLiteral(
        "#aiAnalysisTrendModeSegment { background: #f3eee8; border: 1px solid #e2d8ce; border-radius: 10px; }"
        "#aiAnalysisTrendModeSegment QPushButton { background: transparent; border-radius: 8px; min-height: 58px;"
        " padding: 8px 12px; text-align: left; color: #6c625a; border: none; }"
        "#aiAnalysisTrendModeSegment QPushButton:hover { background: #eee5dc; }"
        "#aiAnalysisTrendModeSegment QPushButton:checked { background: white; color: #4d392f;"
        " border: 1px solid #d9c8b8; font-weight: 750; }"));
    auto* grid = new QGridLayout(segment);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(5);
    // Button ids carry meaning: 0 is market and 1 is forecast. set_analysis_mode() and
    // analysis_mode() rely on these numbers, and the pages of scope_stack_ follow the same order.
    mode_group_ = new QButtonGroup(segment);
    mode_group_->setExclusive(true);
    struct ModeButton {
        QString key, first, second, tip;
    };
    const ModeButton modes[] = {
        {TREND_ANALYSIS_MARKET, QStringLiteral("市场分析"), QStringLiteral("观察近阶段正在流行什么"),
         QStringLiteral("面向当下市场，拆解最近 3～12 个月已经出现并正在发展的信号。")},
        {TREND_ANALYSIS_FORECAST, QStringLiteral("趋势预测"), QStringLiteral("推演未来目标季可能流行什么"),
         QStringLiteral("面向未来目标季，判断起势阶段、驱动因素、持续周期与提前开发方向。")},
    };
    for (int i = 0; i < 2; ++i) {
        auto* button = new QPushButton(modes[i].first + QLatin1Char('\n') + modes[i].second, segment);
        button->setObjectName(QStringLiteral("aiAnalysisTrendMode_") + modes[i].key);
        button->setCheckable(true);
        button->setToolTip(modes[i].tip);
        mode_group_->addButton(button, i);
        grid->addWidget(button, 0, i);
        grid->setColumnStretch(i, 1);
        // The lambda needs its own copy of the key, since the modes array is gone once this method
        // returns.
        const QString key = modes[i].key;
        // Uses clicked, which setChecked() does not emit, so the selection made inside
        // set_analysis_mode() does not call it a second time.
        connect(button, &QPushButton::clicked, this, [this, key] {
            run_guarded(this, QStringLiteral("切换分析类型"), [this, key] { set_analysis_mode(key); });
        });
    }
    layout->addWidget(segment);

    mode_help_ = new QLabel;
    mode_help_->setObjectName(QStringLiteral("aiAnalysisTrendModeHelp"));
    mode_help_->setWordWrap(true);
    mode_help_->setStyleSheet(QStringLiteral("background: #fbf8f4; color: #6c5e54; border-radius: 7px; padding: 9px;"));
    mode_help_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(mode_help_);

    scope_stack_ = new QStackedWidget;
    scope_stack_->setObjectName(QStringLiteral("aiAnalysisTrendScopeStack"));
    auto* market_page = new QWidget;
    auto* market_form = form_rows(8);
    market_page->setLayout(market_form);
    period_ = new QComboBox;
    period_->setObjectName(QStringLiteral("aiAnalysisTrendMarketPeriod"));
    // The label has spaces for reading, while the item data without them is what market_period()
    // returns and the request carries.
    period_->addItem(QStringLiteral("近 3 个月"), QStringLiteral("近3个月"));
    period_->addItem(QStringLiteral("近 6 个月"), QStringLiteral("近6个月"));
    period_->addItem(QStringLiteral("近 12 个月"), QStringLiteral("近12个月"));
    // Index 1 is the six-month entry. _clear_fields() restores the same index, so change both
    // together.
    period_->setCurrentIndex(1);
    market_form->addRow(QStringLiteral("分析时间范围"), period_);
    scope_stack_->addWidget(market_page);

    auto* forecast_page = new QWidget;
    auto* forecast_layout = new QVBoxLayout(forecast_page);
    forecast_layout->setContentsMargins(0, 0, 0, 0);
    forecast_layout->setSpacing(8);
    auto* forecast_form = form_rows(8);
    season_ = new QComboBox;
    season_->setObjectName(QStringLiteral("aiAnalysisTrendTargetSeason"));
    for (const QString& s : {QStringLiteral("2026 秋冬"), QStringLiteral("2027 春夏"), QStringLiteral("2027 秋冬")})
        season_->addItem(s, s);
    season_->addItem(QStringLiteral("自定义目标季"), kCustom);
    forecast_form->addRow(QStringLiteral("预测目标季"), season_);
    forecast_layout->addLayout(forecast_form);
    // A widget and not just a layout, because the label and the edit are shown and hidden together
    // and a layout has no visibility of its own.
    custom_row_ = new QWidget;
    auto* custom_layout = new QHBoxLayout(custom_row_);
    custom_layout->setContentsMargins(0, 0, 0, 0);
    custom_layout->setSpacing(12);
    custom_layout->addWidget(new QLabel(QStringLiteral("自定义目标季")));
    custom_ = new QLineEdit;
    custom_->setObjectName(QStringLiteral("aiAnalysisTrendCustomSeason"));
    _configure_line_edit(custom_, QStringLiteral("例如：2028 春夏"));
    custom_layout->addWidget(custom_, 1);
    forecast_layout->addWidget(custom_row_);
    scope_stack_->addWidget(forecast_page);
    layout->addWidget(scope_stack_);
    // Connected after the items are added, so filling the list, which already changes the current
    // index, does not trigger the update.
    connect(season_, &QComboBox::currentIndexChanged, this, [this] { _update_target_season_visibility(); });

    auto* focus_form = form_rows(9);
    focus_ = new QLineEdit;
    focus_->setObjectName(QStringLiteral("aiAnalysisTrendFocus"));
    _configure_line_edit(focus_, QStringLiteral("例如：通勤场景、大容量、轻职场、年轻化、轻奢风格"));
    focus_form->addRow(QStringLiteral("本次关注点（可选）"), focus_);
    layout->addLayout(focus_form);

    layout->addWidget(_section_heading(QStringLiteral("分析维度（默认全选）")));
    auto* dims = new QGridLayout;
    dims->setHorizontalSpacing(9);
    dims->setVerticalSpacing(6);
    for (int i = 0; i < int(TREND_DIMENSIONS.size()); ++i) {
        const auto& [key, label] = TREND_DIMENSIONS[size_t(i)];
        auto* box = new QCheckBox(label);
        box->setObjectName(QStringLiteral("aiAnalysisTrendDimension_") + key);
        box->setChecked(true);
        // toggled also fires when code changes a box, so the run buttons follow when
        // start_all_analysis() or _clear_fields() checks the boxes again.
        connect(box, &QCheckBox::toggled, this, [this] { _update_submit_state(); });
        // Fills two columns row by row: i = 0 goes to row 0, column 0, and i = 3 to row 1, column
        // 1.
        dims->addWidget(box, i / 2, i % 2);
        // Keeps the order of TREND_DIMENSIONS, which is also the order in which
        // selected_dimensions() reports the keys.
        dimensions_.emplace_back(key, box);
    }
    layout->addLayout(dims);

    images_ = new AnalysisImageInput(QStringLiteral("市场参考图片（可选）"),
                                     {12, 0, false, QStringLiteral("aiAnalysisTrendImages")});
    layout->addWidget(images_);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    clear_ = new QPushButton(QStringLiteral("清空"));
    clear_->setObjectName(QStringLiteral("aiAnalysisTrendClear"));
    analyze_selected_ = new QPushButton(QStringLiteral("分析当前选中维度"));
    analyze_selected_->setObjectName(QStringLiteral("aiAnalysisTrendAnalyzeSelected"));
    analyze_all_ = new QPushButton(QStringLiteral("四项全分析"));
    analyze_all_->setObjectName(QStringLiteral("aiAnalysisTrendAnalyzeAll"));
    row->addWidget(clear_);
    row->addWidget(analyze_selected_);
    row->addWidget(analyze_all_);
    layout->addLayout(row);
    _register_write_buttons({clear_});
    _register_action_buttons({analyze_selected_, analyze_all_});
    connect(clear_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("清空"), [this] { confirm_clear(); }); });
    connect(analyze_selected_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("开始分析"), [this] { start_analysis(); }); });
    connect(analyze_all_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("四项全分析"), [this] { start_all_analysis(); }); });
    // Brings buttons, page, help text and custom row into line with the market mode. Passing false
    // suppresses the change notice, as this is setup and not user input.
    set_analysis_mode(TREND_ANALYSIS_MARKET, false);
}

// mode_ is empty until the first successful set_analysis_mode(). Before that the checked button
// decides, and with no group or no checked button the answer is market.
QString TrendAnalysisForm::analysis_mode() const {
    if (!mode_.isEmpty()) return mode_;
    return mode_group_ && mode_group_->checkedId() == 1 ? TREND_ANALYSIS_FORECAST : TREND_ANALYSIS_MARKET;
}

QString TrendAnalysisForm::market_period() const { return combo_value(period_); }

// The custom marker is swapped for the trimmed text of the edit, which can be empty;
// custom_season_missing() detects that case.
QString TrendAnalysisForm::target_season() const {
    const QString value = combo_value(season_);
    return value == kCustom ? custom_->text().trimmed() : value;
}

QStringList TrendAnalysisForm::selected_dimensions() const {
    QStringList keys;
    for (const auto& [key, box] : dimensions_)
        if (box->isChecked()) keys << key;
    return keys;
}

// Returns nullptr for an unknown key, so callers have to check the result.
QCheckBox* TrendAnalysisForm::dimension_box(const QString& key) const {
    for (const auto& [k, box] : dimensions_)
        if (k == key) return box;
    return nullptr;
}

// Accepts a mode key or one of the names known to mode_for_name(). An unknown name returns false
// and changes nothing; choosing the mode that is already active still returns true.
bool TrendAnalysisForm::set_analysis_mode(const QString& mode, bool notify) {
    const QString key = mode_for_name(mode);
    if (key.isEmpty()) return false;
    const QString before = mode_;
    // Must be set before _update_target_season_visibility(), which reads the mode through
    // analysis_mode().
    mode_ = key;
    const bool forecast = key == TREND_ANALYSIS_FORECAST;
    mode_group_->button(forecast ? 1 : 0)->setChecked(true);
    scope_stack_->setCurrentIndex(forecast ? 1 : 0);
    mode_help_->setText(forecast ? kForecastHelp : kMarketHelp);
    _update_target_season_visibility();
    // Inputs count as changed only if the caller wants a notice, the mode really differs and the
    // form is fully built. A second click on the active mode therefore reports nothing.
    if (notify && key != before && built()) _on_input_conditions_changed();
    return true;
}

void TrendAnalysisForm::_update_target_season_visibility() {
    // The row does not exist until _build_form() has created it.
    if (!custom_row_) return;
    custom_row_->setVisible(analysis_mode() == TREND_ANALYSIS_FORECAST && combo_value(season_) == kCustom);
}

// Text made only of spaces counts as missing because it is trimmed first. In market mode the
// result is false whatever the season list shows, since the season is not used there.
bool TrendAnalysisForm::custom_season_missing() const {
    return analysis_mode() == TREND_ANALYSIS_FORECAST && combo_value(season_) == kCustom &&
           custom_->text().trimmed().isEmpty();
}

// Collects both problems at once, so a user with no dimension and no custom season sees two
// messages. _inputs_valid() is derived from this list, so a new check added here also blocks the
// run button for selected dimensions.
QStringList TrendAnalysisForm::_validation_messages() const {
    QStringList messages;
    if (selected_dimensions().isEmpty()) messages << QStringLiteral("请至少选择一个分析维度。");
    if (custom_season_missing()) messages << QStringLiteral("请输入自定义目标季，例如：2028 春夏。");
    return messages;
}

bool TrendAnalysisForm::_inputs_valid() const { return _validation_messages().isEmpty(); }

void TrendAnalysisForm::_update_submit_state() {
    if (is_running() || !clear_) return;
    clear_->setEnabled(_can_write());
    // Ignores the dimension boxes, since start_all_analysis() checks them all itself. With no box
    // checked this button can be enabled while the one for selected dimensions is disabled.
    analyze_all_->setEnabled(_can_run() && !custom_season_missing());
    analyze_selected_->setEnabled(_can_run() && _inputs_valid());
}

// The running test comes first so that a click during a run leaves the boxes alone. Otherwise
// every dimension is checked and stays checked afterwards, and the normal start path does the
// rest.
bool TrendAnalysisForm::start_all_analysis() {
    if (is_running()) return false;
    for (const auto& [key, box] : dimensions_) box->setChecked(true);
    return start_analysis();
}

AnalysisRequest TrendAnalysisForm::_build_request() const {
    const bool forecast = analysis_mode() == TREND_ANALYSIS_FORECAST;
    // The direction text is the readable form of the mode; the same choice goes into the
    // selections below as a key. Both derive from the mode, so they cannot disagree.
    AnalysisRequest::TextInputs texts{
        {QStringLiteral("direction"), forecast ? QStringLiteral("趋势预测") : QStringLiteral("市场分析")},
        {QStringLiteral("focus"), focus_->text()}};
    // The request has either a target season or a time range, never both, so a value left on the
    // hidden page is not sent.
    if (forecast)
        texts.emplace_back(QStringLiteral("target_season"), target_season());
    else
        texts.emplace_back(QStringLiteral("time_range"), market_period());
    return make_request(
        MODULE_TREND, texts, images_->paths(),
        {{QStringLiteral("analysis_mode"), {analysis_mode()}}, {QStringLiteral("dimensions"), selected_dimensions()}});
}

// Returns to the state that _build_form() set up: market mode, six months, first season, all
// dimensions checked. Defaults changed there have to be changed here as well. The mode is reset
// without a change notice.
void TrendAnalysisForm::_clear_fields() {
    set_analysis_mode(TREND_ANALYSIS_MARKET, false);
    period_->setCurrentIndex(1);
    season_->setCurrentIndex(0);
    custom_->clear();
    _update_target_season_visibility();
    focus_->clear();
    // Clearing checks the boxes instead of emptying them, because all dimensions selected is the
    // default and an empty selection would block the run for selected dimensions.
    for (const auto& [key, box] : dimensions_) box->setChecked(true);
    images_->clear();
}

}  // namespace qimu
