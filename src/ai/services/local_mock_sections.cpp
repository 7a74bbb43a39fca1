/*
 * Turns fixed Chinese report text and the user's request into ordered lists of AnalysisSection,
 * one list for each of five report kinds. Each builder lays out rows of key, title, summary and
 * action; _sections_from_templates numbers them, and _deep_section adds findings, evidence,
 * recommendations and risks, with wording from the first profile whose token occurs in the key or
 * title. The market and forecast builders also insert chapters for the selected trend dimensions
 * between a lead and a trailing block, so later chapter numbers depend on that selection. Keys tie
 * the parts together: they steer the profile lookup, feed _choose and mark the chapters that get
 * special handling.
 */
#include "ai/services/local_mock_analysis.h"

#include "core/text.h"

namespace qimu::local_mock {
namespace {

// _deep_section compares keys with this to give the declaration chapter its “不适用” confidence. The
// builders spell the same key as a literal in their last rows, so changing one side alone would
// give that chapter the ordinary confidence text.
const QString DISCLAIMER_KEY = QStringLiteral("mock_disclaimer");

// Ties a set of alternative tokens to the wording used when one of them is found. A single hit
// selects the row, so token order inside a row has no effect on the result.
struct ProfileRow {
    // Compared as plain substrings with case-folded text but not folded themselves, so Latin
    // tokens must be written in lower case. Stems work too: "homogen" hits both
    // homogenization_risk and homogenization_risks.
    QStringList tokens;
    ReasoningProfile profile;
};

// The table is built on the first call and lives until the program ends, so callers may hold the
// returned reference.
const std::vector<ProfileRow>& profiles() {
    // Row order is priority, because the lookup stops at the first hit. production_cost_risks
    // takes the risk row although "price/cost/production" also fits; core_bag_structures takes the
    // shape row through "bag_struct" before "structure" is tried; lifestyle_drivers takes the
    // scenario row ahead of "driver" and "style". Moving a row, or adding a short token near the
    // top, can silently change the text of other chapters.
    static const std::vector<ProfileRow> table = {
        {{"mock", "本地演示", "disclaimer", "声明", "risk", "风险", "avoid", "homogen"},
         {"证据缺口、不可确认项、原创边界", "风险只有对应到触发条件与责任环节", "缺失数据、图片局限、供应链未知项",
          "列出风险触发条件、验证负责人和未通过时的降级方案"}},
        {{"cover", "scope", "input", "target_season", "范围", "封面", "目标季"},
         {"时间窗口、目标季、样本数量", "分析边界会直接影响结论适用范围", "用户选择的范围、填写字段、图片文件名",
          "锁定范围清单并标注已提供、待补充和不适用三类状态"}},
        {{"price", "cost", "production", "价格", "成本", "生产"},
         {"用户价格资料、材料用量、工时", "价格与成本只有连接到具体材料、工艺和体验差异时才具备解释力",
          "用户提供的价格文字、材料规格、工序记录", "按材料、工时、损耗和功能收益拆分成本"}},
        {{"case", "image", "reference", "案例", "图片", "借鉴"},
         {"逐图文件名、可见轮廓、颜色", "案例的价值在于定位设计线索而非证明销量或品牌规律",
          "用户参考图、填写的关注点与人工可复核的可见信息", "逐图记录可确认特征、可借鉴方法和必须人工复核的未知项"}},
        {{"shape", "silhouette", "proportion", "bag_struct", "包型", "轮廓", "比例"},
         {"宽高比、侧围深度、开口", "轮廓比例同时影响容量感、贴身舒适和视觉识别", "正侧底视图、尺寸输入、上身参照",
          "制作基准比例与单变量样"}},
        {{"material", "fabric", "材质", "皮料", "面料"},
         {"表面纹理、厚度、克重", "材料会共同改变触感、自重、结构成立度和成本",
          "用户材质说明、实物材料卡、弯折耐磨测试", "用同版材料样比较重量、触感、支撑、色牢度和生产适配"}},
        {{"color", "色彩", "色板"},
         {"明度、饱和度、冷暖", "色彩既承担搭配效率也承担陈列识别", "用户图片色彩线索、稳定的本地演示色板、实物色样",
          "建立基础色、搭配色和测试色配额"}},
        {{"hardware", "decoration", "五金", "装饰", "细节"},
         {"连接方式、开合动作、尺度", "五金同时承担功能与识别", "细节近图、连接结构、开合次数测试",
          "保留一处主识别节点并验证受力、褪色、刮手和操作效率"}},
        {{"structure", "function", "capacity", "pain_point", "结构", "功能", "容量", "痛点"},
         {"主仓分区、取放路径、受力", "功能价值来自减少具体使用摩擦", "携带清单、实装过程、单手操作",
          "用真实任务走查开合、取放和背负"}},
        {{"audience", "consumer", "purchase", "人群", "消费", "购买"},
         {"携带任务、使用频率、穿搭", "人群判断只有落到场景任务与取舍标准", "用户填写的关注点、任务访谈、试背反馈",
          "按任务而非年龄标签招募用户"}},
        {{"scenario", "lifestyle", "scene", "场景", "生活方式", "拍摄"},
         {"通勤、移动、轻社交中的物品", "场景连续性决定容量、背法与外观是否真正减少换包和取物负担",
          "用户场景文字、携带任务脚本、上身记录", "为主场景和延展场景分别完成实装、上肩与取放验证"}},
        {{"ecommerce", "retail", "social", "communication", "merchandising", "标题", "导购", "传播", "展示", "文案"},
         {"首屏理解、信息顺序、功能证据", "传播效率取决于消费者能否快速连接产品特征与自身任务",
          "产品可验证特征、实装素材、上身素材", "先展示核心任务和证据"}},
        {{"portfolio", "recurring", "differenti", "product_language", "visual_keyword", "产品组合", "设计代码", "差异",
          "产品语言", "视觉关键词", "品牌"},
         {"跨样本重复的比例、材质、色盘", "品牌识别来自连续复用且能解释用户价值的系统",
          "多张样本的重复线索、产品角色矩阵与无标识识别反馈", "把确认的代码写成可复用规范"}},
        {{"signal", "timing", "duration", "confidence", "driver", "信号", "起势", "周期", "置信", "驱动"},
         {"信号阶段、驱动条件、持续条件", "趋势判断必须同时说明为什么出现、何时可能失效以及哪些证据会改变结论",
          "当前输入信号、目标季假设、真实样本待补项", "为阶段和置信度设置升级、维持与降级条件"}},
        {{"opportunity", "recommend", "development", "concept", "innovation", "机会", "推荐", "开发", "概念", "创新",
          "改款"},
         {"产品角色、主变量、优先级", "开发方向只有明确变量与停止条件", "章节判断、样品角色、供应链约束",
          "一次只改变一个主变量"}},
        {{"style", "visual", "emotional", "position", "风格", "视觉", "情绪", "定位"},
         {"轮廓、材质、色彩", "风格与定位必须由多项可见设计选择共同支撑", "用户关注词、参考图中的可见线索、场景任务",
          "把抽象定位翻译为轮廓、触感、色彩、细节和场景五项设计规则"}},
    };
    return table;
}

// Used when no token matches, as for validation_plan with the title 验证计划, so a chapter with a new
// key still gets complete sentences.
const ReasoningProfile& default_profile() {
    // These phrases are spliced into the middle of longer sentences by _deep_section, so like the
    // table rows they carry no closing full stop.
    static const ReasoningProfile p{
        "章节主题对应的产品特征、用户任务、设计动作", "结构化判断需要把输入线索、形成逻辑与可执行动作连接起来",
        "用户文字、参考图文件信息、离线分析框架", "明确一个主判断、一个样品动作和一个可观察验证条件"};
    return p;
}

// The phrases go into one sentence each, so lists stop at three items and clauses at the first
// comma, whatever a longer phrase might say.
QString first_items(const QString& phrase) {
    // A phrase with three items or fewer comes back unchanged, since mid() stops at the end of the
    // list. Only the mark “、” separates items: “A、B、C、D” becomes “A、B、C”.
    return phrase.split(QStringLiteral("、")).mid(0, 3).join(QStringLiteral("、"));
}
// Only the full-width comma ends a clause. “A，B” gives “A”, and a phrase without that comma is
// returned whole.
QString first_clause(const QString& phrase) { return phrase.section(QStringLiteral("，"), 0, 0); }

// Supplies the scope that closes the second finding of a templated chapter. The keys must equal
// the logic_kind strings that the five builders pass on.
QString logic_boundary(const QString& logic_kind) {
    static const std::map<QString, QString> table = {
        {"market", "当前窗口的已出现信号"},
        {"forecast", "目标季的待验证推演"},
        {"brand", "跨样本重复的品牌线索"},
        {"hot_product", "可见产品特征与未知商业表现的边界"},
        {"selling_points", "产品特征、用户任务与表达证据的连接"},
    };
    auto it = table.find(logic_kind);
    // An unknown kind gives an empty string instead of an error, and the finding would then read
    // “；限于。”. A new report kind therefore needs its own row in this table.
    return it == table.end() ? QString() : it->second;
}

// Alternatives for the single risk line of a templated chapter. They are full sentences with their
// own full stop, because _deep_section puts only a label and the quoted title in front and appends
// nothing.
const QStringList& risk_variants() {
    static const QStringList v = {"仍需真实样本、供应链、成本与用户反馈验证。",
                                  "样本可能偏置，不得据此推断销量、排名、份额或热度。",
                                  "图片不能确认的材质、工艺、功能和商业表现不得写成事实。"};
    return v;
}

// The sentences are joined without spaces, so the full-width quotation marks are what shows where
// a title begins and ends.
QString quoted(const QString& text) { return QStringLiteral("“") + text + QStringLiteral("”"); }

// ---- dimension chapter data -------------------------------------------------------------------

struct MarketDimension {
    // Serves as the section key and also as the key handed to _choose for the confidence wording,
    // so renaming it may change which wording is picked.
    QString key;
    QString title;
    // Each entry becomes one finding. The summary in _market_dimension_section says “三项”, so
    // adding or dropping an entry means changing that sentence as well.
    QStringList directions;
    // Comes first among the recommendations, followed by a general one about small samples that is
    // shared by the four dimensions.
    QString action;
};

// Precondition: dimension is one of the four TREND_DIMENSION_ constants used as keys below. The
// result refers into a static table and stays valid after the call.
const MarketDimension& market_dimension(const QString& dimension) {
    // Neighbouring string literals with no comma between them join into one direction, so “暖灰/”
    // and “可可；…” form a single text. The comma after a full stop is what starts the next
    // direction; losing one would merge two findings without a compile error.
    static const std::map<QString, MarketDimension> table = {
        {TREND_DIMENSION_SHAPE,
         {"bag_shape_trends",
          "包型款式趋势",
          {"横向轻通勤｜表现：低重心、贴身短肩带与快速开口；热度：中强（本地演示）；"
           "人群：城市通勤女性；场景：办公室与轻社交；包型：横向肩背；皮料：柔韧粒面；颜色：暖灰/"
           "可可；结构五金：隐形磁扣与轻量连接；落地：先做两档宽度；风险：容量和腋下舒适度需实测。",
           "柔性托特｜表现：柔软轮廓与大开口收纳；热度：中（本地演示）；"
           "人群：兼顾工作与通勤的都市女性；场景：通勤与周末出行；包型：中号托特；皮料：柔软摔纹；颜色：燕麦/"
           "深可可；结构五金：内挂袋与轻量拉链；落地：先做有无底板两档；风险：满载变形与肩带下滑需实测。",
           "小型结构斜挎｜表现：挺括小体量与清晰盖头；热度：待验证；人群：轻装出行用户；场景：周末与轻社交；包型：小型"
           "斜挎；皮料：平纹半硬皮；颜色：深棕/"
           "莓红点缀；结构五金：转锁与可调肩带；落地：先做一档尺寸白坯；风险：容量不足与成本偏高需核算。"},
          "以横向肩背、柔性托特和小型结构斜挎形成三档样品，分别验证贴身、容量和识别度。"}},
        {TREND_DIMENSION_MATERIAL,
         {"material_trends",
          "皮料材质趋势",
          {"轻量粒面皮｜表现：细密粒面与较低自重；热度：中强（本地演示）；"
           "人群：城市通勤女性；场景：办公室与通勤；包型：横向肩背与托特；皮料：轻量粒面牛皮；颜色：暖灰/"
           "燕麦；结构五金：轻量连接件；落地：先比对两种厚度；风险：耐刮与挺度需测试。",
           "柔软自然纹理｜表现：手感柔软、纹理自然；热度：中（本地演示）；"
           "人群：重视触感的用户；场景：周末与轻社交；包型：柔性托特；皮料：软摔纹或云揉皮；颜色：奶咖/"
           "可可；结构五金：少量隐藏五金；落地：先做同版材料样；风险：色差与易变形需品控确认。",
           "功能混合材质｜表现：皮料与功能面料同色拼接；热度：待验证；人群：短途移动用户；场景：通勤与出差；包型：斜挎"
           "或双肩；皮料：皮面加涂层面料；颜色：同色系拼接；结构五金：功能拉链待验证；落地：先做拼接工艺小样；风险：拼"
           "接耐久与功能声明需实测。"},
          "先用同一包型对比三种材料方案，记录净重、支撑、触感、耐刮和成本。"}},
        {TREND_DIMENSION_COLOR,
         {"color_trends",
          "流行色彩趋势",
          {"暖灰奶咖组｜表现：低饱和中性色系；热度：中强（本地演示）；"
           "人群：重视跨季搭配的用户；场景：办公室与日常；包型：各类基础款；皮料：哑光粒面；颜色：暖灰/奶咖/"
           "燕麦；结构五金：哑浅金；落地：作为主款基础色；风险：色差与过于平淡需陈列测试。",
           "低饱和莓红｜表现：小比例季节焦点色；热度：中（本地演示）；"
           "人群：愿意尝试点缀色的用户；场景：轻社交与节日；包型：小包与斜挎；皮料：细粒面；颜色：莓红/"
           "暖灰搭配；结构五金：浅金小件；落地：先做小批测试色；风险：接受度与库存需小批验证。",
           "灰调苔绿｜表现：自然感低饱和绿；热度：待验证；人群：偏好自然风格的用户；场景：周末与出游；包型：托特与斜挎"
           "；皮料：植鞣或油蜡皮；颜色：苔绿/"
           "可可；结构五金：古铜色小件；落地：先做色样与小包试色；风险：色牢度与搭配范围需测试。"},
          "以稳定基础色覆盖主款，以两个低饱和测试色覆盖小批量，记录搭配和陈列反馈。"}},
        {TREND_DIMENSION_STYLE,
         {"style_trends",
          "流行风格趋势",
          {"轻职场秩序｜表现：利落轮廓与清晰分区；热度：中强（本地演示）；"
           "人群：城市职场女性；场景：办公室与会议；包型：横向肩背与公文托特；皮料：平纹或细粒面；颜色：深可可/"
           "暖灰；结构五金：简洁金属扣；落地：先定一款基准轮廓；风险：过于正式可能削弱周末适用性。",
           "松弛精致｜表现：柔软轮廓与克制细节；热度：中（本地演示）；"
           "人群：重视舒适与质感的用户；场景：周末与轻社交；包型：柔性托特与饺子包；皮料：云揉软皮；颜色：奶油米/"
           "燕麦；结构五金：隐藏磁扣；落地：先做一件柔性样；风险：塌陷与精致感不足需试背确认。",
           "克制复古｜表现：经典比例与少量复古细节；热度：待验证；人群：偏好耐看款的用户；场景：通勤与出游；包型：盖头"
           "斜挎；皮料：植鞣油染皮；颜色：焦糖/"
           "深棕；结构五金：古铜扣件；落地：先做一处复古细节样；风险：显老与同质化需用户测试。"},
          "每个风格只保留一项主记忆和一项使用价值，用统一色盘验证系列共存。"}},
    };
    // at() throws std::out_of_range for an unknown dimension, whereas operator[] is not available
    // on a const map and would otherwise add an empty entry.
    return table.at(dimension);
}

struct ForecastDimension {
    QString key;
    QString title;
    // The position matters as well as the content: entry i is combined with line i of
    // forecast_impacts(), so reordering the pairs also changes which confidence, driver and risk
    // text each direction receives.
    QList<QPair<QString, QString>> directions;  // name, stage
    QString action;
};

// Same contract as market_dimension: the four constants are the accepted keys, and the reference
// points into a table that lasts for the whole run.
const ForecastDimension& forecast_dimension(const QString& dimension) {
    // The second string of each pair is the stage label, printed after “阶段：”. It is free text that
    // no code here interprets, so a new label needs no further change.
    static const std::map<QString, ForecastDimension> table = {
        {TREND_DIMENSION_SHAPE,
         {"bag_shape_forecast",
          "包型预测",
          {{"柔性横向通勤", "起势"}, {"模块化轻托特", "萌芽"}, {"小型结构斜挎", "增长"}},
          "分别打样贴身横向、可拆分托特和紧凑结构包，比较目标季穿搭、容量与背负。"}},
        {TREND_DIMENSION_MATERIAL,
         {"material_forecast",
          "材质预测",
          {{"轻量自然粒面", "增长"}, {"柔韧低光泽皮面", "起势"}, {"同色混合材质", "萌芽"}},
          "用同版样测试净重、弯折、耐刮、色牢度与成本，再决定主线和试验线。"}},
        {TREND_DIMENSION_COLOR,
         {"color_forecast",
          "色彩预测",
          {{"暖灰可可基色", "成熟"}, {"低饱和莓红", "起势"}, {"灰调苔绿", "萌芽"}},
          "建立基础色与试验色配额，用真实陈列、穿搭和订货反馈决定目标季深度。"}},
        {TREND_DIMENSION_STYLE,
         {"style_forecast",
          "风格预测",
          {{"轻职场秩序", "增长"}, {"松弛精致", "起势"}, {"克制复古", "萌芽"}},
          "每个风格只设置一个主变量，并以相同用户任务比较理解度与长期使用意愿。"}},
    };
    // Throws std::out_of_range for a dimension that has no row, before a section has been started.
    return table.at(dimension);
}

// Shared by the four forecast dimensions and addressed by position, so the first direction of the
// shape chapter and the first of the colour chapter carry the same impact text.
const QStringList& forecast_impacts() {
    // Must hold at least as many lines as the longest directions list, now three against three. A
    // fourth direction without a fourth line here would index past the end.
    static const QStringList lines = {
        "置信度：中；驱动：移动生活与衣橱简化；影响人群/"
        "场景：都市通勤与轻社交；影响：轮廓更贴身、材料更轻、色彩更低饱和、五金更克制；开发：制作基准样和变量样；案例："
        "由用户参考图或本地演示示例辅助；风险：目标季接受度与供应链需验证。",
        "置信度：低；驱动：收纳效率与跨场景需求；影响人群/"
        "场景：高频携带与短途移动；影响：包型可转换、材料兼顾支撑、配色保持统一、连接件承担功能；开发：先做一件功能样；"
        "案例：由用户参考图或本地演示示例辅助；风险：结构复杂度可能增加成本。",
        "置信度：中；驱动：克制辨识与长期价值；影响人群/"
        "场景：重视质感的城市用户；影响：比例清楚、触感可感知、点缀色受控、原创五金集中；开发：先做小批色样；案例：由用"
        "户参考图或本地演示示例辅助；风险：差异不足或表达过成熟。",
    };
    return lines;
}

// Lets more text follow a finished sentence: “…需核算。” becomes “…需核算”, ready for a “；”. The mark is
// one QChar, so chopping one is exact; just one is removed, and a line that ends otherwise is
// returned as it is.
QString without_full_stop(const QString& line) { return line.endsWith(QStringLiteral("。")) ? line.chopped(1) : line; }

}  // namespace

// Searching the key and the title together lets either one decide. structural_breakdown contains
// none of the Latin tokens, yet its title 结构拆解 hits “结构” and selects the structure profile.
ReasoningProfile _section_reasoning_profile(const QString& key, const QString& title) {
    // The space keeps a token from matching across the joint between the end of the key and the
    // start of the title. Folding makes Latin letters match the lower-case tokens.
    const QString topic = case_fold(key + QLatin1Char(' ') + title);
    // Rows are the outer loop, so a later token of an early row still beats the first token of a
    // later row.
    for (const ProfileRow& row : profiles()) {
        for (const QString& token : row.tokens) {
            if (topic.contains(token)) return row.profile;
        }
    }
    // Reached only after the whole table has been tried without a hit.
    return default_profile();
}

// Expands one template row into a full chapter. The summary is used as given and the action
// becomes the first recommendation; the remaining text is assembled from the profile, the request,
// the cases and the fingerprint. section_index appears only in the evidence sentence and does not
// affect placement, so the caller must keep it in step with the real position.
AnalysisSection _deep_section(const QString& key, const QString& title, const QString& summary, const QString& action,
                              const AnalysisRequest& request, const QString& fingerprint,
                              const std::vector<AnalysisCaseStudy>& cases, const QString& logic_kind,
                              int section_index) {
    // Looked up from the same key and title that the chapter shows, which means that rewording a
    // title can move the chapter to another profile.
    const ReasoningProfile p = _section_reasoning_profile(key, title);
    // Trimmed before splicing because text follows each piece: the focus runs on into “，区分…”, the
    // cause into “；限于…”, the evidence into a full stop and the implementation into “，再设…”.
    const QString focus = first_items(p.focus), cause = first_clause(p.cause);
    const QString evidence_focus = first_items(p.evidence_focus), implementation = first_clause(p.implementation);
    const QString t = quoted(title);
    // C++20 requires designators in the order in which the fields are declared, so a new one has
    // to go in its declared place. With logic_kind "market" the second finding ends
    // “；限于当前窗口的已出现信号。”. The confidence depends on the key alone: the declaration chapter gets
    // “不适用”, other chapters a medium level that asks for real data.
    return AnalysisSection({
        .key = key,
        .title = title,
        .summary = summary,
        .findings = {QStringLiteral("观察信号：") + t + QStringLiteral("核对") + focus +
                         QStringLiteral("，区分可确认项与本地演示假设。"),
                     QStringLiteral("形成逻辑：") + t + QStringLiteral("因") + cause + QStringLiteral("；限于") +
                         logic_boundary(logic_kind) + QStringLiteral("。")},
        .examples = {_case_example_lines(cases, title)},
        .evidence = {QStringLiteral("输入依据：") + _request_basis(request) + QStringLiteral("；") + t +
                         QStringLiteral("仅取") + evidence_focus + QStringLiteral("。"),
                     QStringLiteral("本地演示依据：第 ") + QString::number(section_index) +
                         QStringLiteral(" 章离线检查") + t + QStringLiteral("，未引用外部数据。")},
        .recommendations = {action, QStringLiteral("验证动作：") + t + QStringLiteral("先") + implementation +
                                        QStringLiteral("，再设通过与停止条件。")},
        .risks = {QStringLiteral("风险边界：") + t + _choose(fingerprint, key, risk_variants())},
        .confidence = key == DISCLAIMER_KEY ? QStringLiteral("不适用（声明章节）")
                                            : QStringLiteral("中（本地演示结构判断，需真实数据验证）"),
        .related_images = request.image_paths(),
    });
}

// Keeps the row order and numbers chapters consecutively from start_index: three rows starting at
// 5 become chapters 5, 6 and 7. No rows give an empty list.
std::vector<AnalysisSection> _sections_from_templates(const std::vector<SectionTemplate>& rows,
                                                      const AnalysisRequest& request, const QString& fingerprint,
                                                      const std::vector<AnalysisCaseStudy>& cases,
                                                      const QString& logic_kind, int start_index) {
    std::vector<AnalysisSection> out;
    // The final size is known, so one allocation is enough and the finished sections need not be
    // moved while the vector grows.
    out.reserve(rows.size());
    int index = start_index;
    for (const SectionTemplate& row : rows) {
        // The post-increment passes the current number and then advances, so the first row gets
        // start_index itself.
        out.push_back(_deep_section(row.key, row.title, row.summary, row.action, request, fingerprint, cases,
                                    logic_kind, index++));
    }
    return out;
}

// Gives the sentence that the market and forecast chapters attach to each of their findings. It is
// worked out once per chapter, and the returned texts end in a full stop because they close the
// finding.
QString _trend_brand_adaptation(const AnalysisRequest& request, const QString& dimension) {
    if (dimension == TREND_DIMENSION_SHAPE)
        return QStringLiteral("用半结构比例和可调肩带重做轮廓，并同步验证容量、自重与贴身舒适。");
    if (dimension == TREND_DIMENSION_MATERIAL) {
        // At most two materials are named to keep the sentence short. With three in the context
        // the third is dropped; with one, join() returns it without a separator.
        const QStringList materials = request.brand_context().core_materials().mid(0, 2);
        // A context without materials still needs a readable sentence.
        const QString pair = materials.isEmpty() ? QStringLiteral("核心皮料") : materials.join(QStringLiteral("、"));
        return QStringLiteral("优先以") + pair + QStringLiteral("做同版材料样，保留真实皮感并核对封边与重量。");
    }
    if (dimension == TREND_DIMENSION_COLOR) {
        return QStringLiteral("将低饱和趋势色放在小批测试款，基础色保持东方皮具的温润与跨季搭配。");
    }
    // Final case without a test. The two dimension chapters look up their table first, which
    // throws for an unknown dimension, so from there only the style dimension gets this far.
    return QStringLiteral("把风格转成克制轮廓、皮料故事和实用动作，不直接复制竞品符号。");
}

// Builds a market chapter from the dimension table instead of the profile table. It takes no
// chapter number and prints none, but the chapter still occupies a position that
// _build_market_sections has to count. time_range only affects the summary.
AnalysisSection _market_dimension_section(const QString& dimension, const AnalysisRequest& request,
                                          const QString& fingerprint, const std::vector<AnalysisCaseStudy>& cases,
                                          const QString& time_range) {
    // Done first so that an unknown dimension fails here, before other text is put together.
    const MarketDimension& d = market_dimension(dimension);
    const QString adaptation = _trend_brand_adaptation(request, dimension);
    QStringList findings;
    // The direction loses its full stop, gains the adaptation after a semicolon, and ends with the
    // adaptation's own full stop, so each finding remains one sentence.
    for (const QString& line : d.directions)
        findings.append(without_full_stop(line) + QStringLiteral("；澄岚适配：") + adaptation);
    const QString t = quoted(d.title);
    // The heat levels inside the findings are fixed table text, which is why the summary, the
    // evidence and the risk each state that they are not measured market data. Keep those
    // statements if the wording is edited.
    return AnalysisSection({
        .key = d.key,
        .title = d.title,
        .summary = QStringLiteral("在") + time_range + QStringLiteral("的市场分析框架中，") + t +
                   QStringLiteral("给出三项本地演示方向，不代表真实热度排名。"),
        .findings = findings,
        .examples = {_case_example_lines(cases, d.title)},
        .evidence = {QStringLiteral("用户输入依据：从") + _request_basis(request) + QStringLiteral("中提取与") + t +
                         QStringLiteral("相关的文字和图片文件线索。"),
                     QStringLiteral("本地演示依据：") + t +
                         QStringLiteral(
                             "按表现、热度、人群、场景、包型、材料、色彩与结构逐项拆解；未读取外部市场数据。")},
        .recommendations = {d.action,
                            t + QStringLiteral(
                                    "中的每项方向先做一件变量明确的小样，再用真实用户和供应链数据决定投入。")},
        .risks = {t + QStringLiteral("的热度等级仅为本地演示；样本偏差、价格、成本和渠道差异均可能改变判断。")},
        .confidence = _choose(fingerprint, d.key, {QStringLiteral("中"), QStringLiteral("中（需补真实样本）")}),
        .related_images = request.image_paths(),
    });
}

// Forecast counterpart of _market_dimension_section. Each finding joins three sources: the name
// and stage from the dimension table, the season from the caller, and the impact line at the same
// position.
AnalysisSection _forecast_dimension_section(const QString& dimension, const AnalysisRequest& request,
                                            const QString& fingerprint, const std::vector<AnalysisCaseStudy>& cases,
                                            const QString& season) {
    const ForecastDimension& d = forecast_dimension(dimension);
    const QString adaptation = _trend_brand_adaptation(request, dimension);
    QStringList findings;
    // Uses an index and not a range loop because i also selects the matching line in
    // forecast_impacts().
    for (int i = 0; i < d.directions.size(); ++i) {
        const QString prefix =
            d.directions[i].first + QStringLiteral("｜阶段：") + d.directions[i].second + QStringLiteral("；");
        // For the shape dimension and i = 0 the finding runs “柔性横向通勤｜阶段：起势；预测目标季：”, the season,
        // “；置信度：中；驱动：…需验证；”, and then the adaptation. The impact line drops its full stop because
        // text still follows.
        findings.append(prefix + QStringLiteral("预测目标季：") + season + QStringLiteral("；") +
                        without_full_stop(forecast_impacts()[i]) + QStringLiteral("；澄岚适配：") + adaptation);
    }
    const QString t = quoted(d.title);
    // The summary states three directions in words, so it must agree with the table. The
    // confidence here describes the chapter and is chosen through _choose, separately from the
    // “置信度” inside each finding.
    return AnalysisSection({
        .key = d.key,
        .title = d.title,
        .summary = t + QStringLiteral("面向") + season +
                   QStringLiteral("提出三项待验证方向，强调阶段、驱动、持续条件和退出条件。"),
        .findings = findings,
        .examples = {_case_example_lines(cases, d.title)},
        .evidence = {QStringLiteral("用户输入依据：从") + _request_basis(request) + QStringLiteral("中提取与") + t +
                         QStringLiteral("相关的当前信号。"),
                     QStringLiteral("本地演示推演依据：") + t +
                         QStringLiteral(
                             "逐项连接当前阶段、目标季、驱动、人群场景、设计影响和退出风险；没有外部预测数据库。")},
        .recommendations = {d.action, QStringLiteral("在目标季订货节点前复核") + t +
                                          QStringLiteral("的用户、成本和材料三类证据，未通过即降低投入。")},
        .risks = {t + QStringLiteral("的阶段、置信度和持续周期均为本地演示标签，不能作为真实趋势预测或投资承诺。")},
        .confidence = _choose(fingerprint, d.key, {QStringLiteral("中"), QStringLiteral("中（预测假设）")}),
        .related_images = request.image_paths(),
    });
}

// ---- the five builders ---------------------------------------------------------------------------

std::vector<AnalysisSection> _build_market_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                    const std::vector<AnalysisCaseStudy>& cases) {
    // Fetched once and used in both the cover text and the dimension chapters, so the report names
    // a single observation window throughout.
    const QString window = _market_time_range(request);
    const QStringList dimensions = _selected_trend_dimensions(request);
    // Rows read key, title, summary, action. The list is rebuilt on each call because the cover
    // summary contains the requested window.
    const std::vector<SectionTemplate> lead = {
        {"cover_info", "报告封面信息", "本报告是面向当下市场的本地结构演示，观察窗口为" + window + "。",
         "封面明确限定时间窗口、输入边界和本地演示身份，避免把演示内容误当实时市场结论。"},
        {"scope_and_inputs", "分析范围与输入资料",
         "分析仅使用用户填写内容、参考图文件信息和离线规则，不调用销量、搜索或平台数据。",
         "逐项列出已提供、待补充和不适用的输入，缺口在相关结论中同步标注。"},
        {"current_market_core_conclusions", "当前市场核心结论",
         "本地演示结论倾向轻量、易搭配和跨场景的日用包型，但仍属结构假设，需真实渠道样本确认。",
         "为每条核心结论配一组可复核样本，获得证据前只作内部讨论。"},
        {"market_signal_ranking", "市场信号强弱排序",
         "本地演示排序把跨场景易用性列为强信号、轻量触感列为中强信号、强装饰表达列为待验证信号。",
         "按强、中强、待验证三档建立信号台账，每月用同一采样口径复核一次。"},
    };
    // Kept apart from the lead rows because the dimension chapters go between them, and their
    // number is known only at run time. The declaration row stays last so that it closes the
    // report.
    const std::vector<SectionTemplate> trailing = {
        {"consumer_demand_changes", "当前消费者需求变化",
         "需求变化假设集中在减负、收纳效率和一包多用，具体比重需用户访谈与试背验证。",
         "招募两类高频通勤用户完成携带清单访谈，记录换包原因和取物痛点。"},
        {"reference_cases", "参考案例", "案例优先引用用户上传图片；无图片时只提供明确标记的本地演示文字示例。",
         "逐张登记参考图的文件名、可见特征和待核对项，不把单张图片当作市场证据。"},
        {"opportunity_matrix", "女包开发机会矩阵",
         "矩阵只按本地演示强度、机会和风险做相对排序，用于安排打样顺序而非投资判断。",
         "为矩阵前两项各做一件基准样，并记录成本、重量与试背结果。"},
        {"recommended_development_directions", "推荐开发方向",
         "推荐方向优先选择改动变量少、验证路径清楚的轻量通勤与有序收纳款。",
         "每个方向只定义一个主变量，先出白坯样再决定是否进入材料样。"},
        {"cautious_directions", "建议暂缓或谨慎跟进的方向",
         "强装饰、极端比例和高成本五金方向在当前输入下缺乏证据，宜暂缓重投入。",
         "将谨慎方向保留为概念草图，待真实反馈出现后再评估是否打样。"},
        {"next_quarter_watchpoints", "未来 1～2 个季度观察点",
         "未来一至两个季度需观察轻量化、低饱和色和多背法是否在真实渠道中持续出现。",
         "设定季度观察清单，按同一口径记录新品、陈列位置和用户评价变化。"},
        {"risks_and_validation", "风险与验证建议", "主要风险来自样本偏差、缺少销量与价格数据以及供应链成本未知。",
         "为每项风险指定验证负责人、触发条件和未通过时的降级方案。"},
        {"mock_disclaimer", "本地演示数据声明", MOCK_DISCLAIMER,
         "任何对外使用或量产决策都必须替换为可追溯的真实证据并由业务负责人复核。"},
    };
    // The kind "market" has to match a key in logic_boundary. The four lead rows take numbers 1 to
    // 4.
    std::vector<AnalysisSection> out = _sections_from_templates(lead, request, fingerprint, cases, "market", 1);
    // Chapters follow the order of the selected dimensions, and one that occurred twice would
    // produce two chapters with the same key.
    for (const QString& dimension : dimensions) {
        out.push_back(_market_dimension_section(dimension, request, fingerprint, cases, window));
    }
    // Read after the dimension loop so that those chapters are counted although they print no
    // number. With two dimensions, 4 + 2 chapters exist and the trailing block starts at 7; with
    // four it starts at 9 and the declaration is chapter 16.
    const int next = static_cast<int>(out.size()) + 1;
    // The temporary list lives until the loop ends, so its sections can be moved out instead of
    // copied.
    for (AnalysisSection& s : _sections_from_templates(trailing, request, fingerprint, cases, "market", next)) {
        out.push_back(std::move(s));
    }
    return out;
}

// Same layout as the market report with six lead rows, but the time reference is a target season
// and the dimension chapters come from the forecast tables.
std::vector<AnalysisSection> _build_forecast_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                      const std::vector<AnalysisCaseStudy>& cases) {
    // The opening chapter and the dimension chapters share this value, so they cannot name
    // different seasons.
    const QString season = _target_season(request);
    const QStringList dimensions = _selected_trend_dimensions(request);
    const std::vector<SectionTemplate> lead = {
        {"target_season", "目标季说明", "预测目标为" + season + "；以下内容是从当前输入信号向未来开发假设的离线推演。",
         "先明确上市节点、打样提前期和目标气候，再倒排材料、颜色和结构验证节奏。"},
        {"forecast_summary", "预测结论摘要",
         "未来方向不等同当前热销复制：重点是假设轻结构、触感材料和低负担精致感如何继续演化。",
         "把预测结论拆成可打样的假设清单，每项注明验证节点与退出条件。"},
        {"current_signal_vs_future_trend", "当前信号与未来趋势的区别",
         "当前信号只说明已经出现的线索，能否成为目标季趋势取决于驱动是否持续，需分开记录。",
         "为每条当前信号写明延续条件和反证条件，在订货前复核一次。"},
        {"trend_drivers", "趋势驱动因素",
         "本地演示推演的主要驱动为移动生活、衣橱简化和对触感品质的关注，均需真实研究佐证。",
         "为每个驱动找一项可观察指标，并安排季度复核。"},
        {"lifestyle_drivers", "社会生活方式驱动",
         "通勤与轻社交的频繁切换可能继续推动一包多用需求，但地区与人群差异尚未验证。",
         "用一周携带日记记录目标用户的场景切换次数与物品清单。"},
        {"consumer_demand_changes", "消费需求变化",
         "需求可能从单纯追求容量转向轻量、有序和舒适背负，具体权重需用户测试确认。",
         "以同一组用户比较容量、重量和背法三项的取舍顺序。"},
    };
    // The timing, duration and confidence chapters explain how to read the labels printed in the
    // dimension chapters above them, so they belong after those chapters.
    const std::vector<SectionTemplate> trailing = {
        {"trend_timing", "趋势起势时间", "起势时间为本地演示推演标签，只表示相对先后，不对应真实上市时间点。",
         "在打样排期中为起势较早的方向预留材料锁定窗口，并设复核日期。"},
        {"likely_duration", "可能持续周期",
         "持续周期取决于驱动是否稳定与供应链是否跟进，当前只能给出待验证的区间假设。",
         "为每个方向设定维持与退出信号，按季度更新持续判断。"},
        {"trend_confidence", "趋势置信度", "置信度以中、低两档为主，反映的是证据不足而非方向优劣。",
         "列出能把置信度上调或下调的证据清单，并指定收集方式。"},
        {"pioneer_cases", "先行案例或本地演示示例",
         "用户图片只作为参考样本位置；无图时案例明确标记“示例案例（本地演示）”。",
         "逐张标注参考图的可确认特征与待核对项，不以单图推断趋势阶段。"},
        {"early_sampling_directions", "可提前打样的方向", "改动变量少、材料易得的轻量通勤与有序收纳方向适合提前打样。",
         "先做一件基准样和一件单变量样，比较重量、容量与上身效果。"},
        {"avoid_heavy_investment", "不建议重投入的方向",
         "高装饰、极端比例和依赖特殊五金的方向在目标季证据不足，不建议重投入。",
         "仅保留概念草图和材料小样，待驱动证据出现后再评估。"},
        {"concept_directions", "三套概念开发建议",
         "概念一“柔性通勤”、概念二“有序移动”、概念三“低饱和识别”分别承担触感、功能和视觉实验。",
         "三套概念各做一件样品，用相同用户任务比较理解度与使用意愿。"},
        {"validation_plan", "验证计划", "验证分为桌面样本复核、供应链小样、目标用户任务测试和小范围渠道反馈四步。",
         "为四步验证分别设定样本量、通过标准和负责人，并排入订货前日程。"},
        {"risks_and_uncertainty", "风险与不确定性", "目标季的气候、消费预算和供应链节奏都可能改变推演结论。",
         "在关键订货节点前重新评估风险清单，未通过的方向及时降级。"},
        {"mock_disclaimer", "本地演示数据声明", MOCK_DISCLAIMER,
         "不得将置信度、阶段和持续周期对外表述为真实预测数据或第三方研究结论。"},
    };
    std::vector<AnalysisSection> out = _sections_from_templates(lead, request, fingerprint, cases, "forecast", 1);
    for (const QString& dimension : dimensions) {
        out.push_back(_forecast_dimension_section(dimension, request, fingerprint, cases, season));
    }
    // Six lead rows and one dimension make 7 chapters, so the ten trailing rows run from 8 to 17.
    const int next = static_cast<int>(out.size()) + 1;
    for (AnalysisSection& s : _sections_from_templates(trailing, request, fingerprint, cases, "forecast", next)) {
        out.push_back(std::move(s));
    }
    return out;
}

// Brand report with a fixed set of chapters and no trend dimensions, so one table is enough and
// numbering simply starts at 1.
std::vector<AnalysisSection> _build_brand_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                   const std::vector<AnalysisCaseStudy>& cases) {
    const AnalysisBrandContext& brand = request.brand_context();
    // Selects the summary of the evidence chapter: arrange what the user transcribed, or state
    // that text in images is not read and has to be supplied.
    const bool has_evidence = !request.text_input(QStringLiteral("visible_evidence")).isEmpty();
    // Switches both the summary and the action of the price chapter. Without price text the
    // chapter reports a gap and asks for sourced data, so no price bands are made up.
    const bool has_price = !_price_information(request).isEmpty();
    // The two flags change wording but not the number of rows, so price_band_logic remains chapter
    // 15 in both cases. Each conditional has to yield text that fits its own column, summary or
    // action.
    const std::vector<SectionTemplate> rows = {
        {"brand_profile", "品牌核心画像", "品牌画像需由多张样本的重复线索支撑，当前仅为本地演示的结构假设。",
         "收集至少两季的商品样本，按轮廓、材质、色彩和价格逐项登记。"},
        {"visible_evidence_register", "截图可见证据登记",
         has_evidence ? "用户已转录截图中可见的价格、商品名、排名或付款信息；本报告只按这段用户资料整理，不把未转录内容"
                        "视为已识别。"
                      : "当前本地演示不执行 OCR；"
                        "价格、商品名称、排名、付款人数等均标记为图片中无法确认，需要用户转录或更多样本验证。",
         "逐张登记文件名、可见文字与无法确认项；价格、排名和付款人数必须保留原始截图位置。"},
        {"visual_keywords", "视觉关键词", "视觉关键词只能从重复出现的比例、材质和色盘中提炼，单张图片不足以成立。",
         "为每个候选关键词标注出现的样本编号，少于三次的不进入结论。"},
        {"core_product_language", "核心产品语言", "产品语言假设为克制轮廓加一处识别细节，需跨样本确认是否稳定复用。",
         "把候选产品语言整理成对照表，并用无标识识别测试检验。"},
        {"core_bag_structures", "主力包型结构",
         "主力包型需按出现频次和价格位置判断，当前本地演示只列出待核对的结构类型。",
         "按包型登记宽高比、侧围和开口方式，并标注每项的样本来源。"},
        {"material_strategy", "材质策略", "材质策略需由实物或可信规格确认，图片只能提示表面纹理与光泽。",
         "按材料卡记录纹理、厚度和光泽，并标明哪些来自实物、哪些仅凭图片推测。"},
        {"color_system", "色彩体系", "色彩体系假设为基础色加少量季节色，真实配比需多季样本核对。",
         "在同一光源下拍摄色样，按基础色、搭配色和季节色三类登记。"},
        {"hardware_detail_language", "五金与细节语言", "五金与细节能否构成品牌识别，要看它是否跨款重复出现并承担功能。",
         "逐款记录五金位置、连接方式和表面处理，并标注重复次数。"},
        {"element_highlights", "元素亮点", "元素亮点只记录可见的设计处理，不推断其工艺成本或用户评价。",
         "为每个亮点配一张细节近图，并注明是否需要实物复核。"},
        {"usage_function", "使用功能", "使用功能需通过实装与试背确认，图片只能提示开合与分区的可能方式。",
         "用一份标准携带清单完成实装，记录取放顺序与背负感受。"},
        {"style_tone", "风格调性", "风格调性需由轮廓、触感、色彩和场景多项选择共同支撑，不能只凭一句定位描述。",
         "把风格描述拆成五项可见设计规则，并逐项对照样本。"},
        {"product_portfolio_logic", "产品组合逻辑",
         "产品组合可能按通勤、周末和小包配饰分工，具体角色需以上新记录确认。",
         "整理一季上新清单，按角色、价格和包型建立组合矩阵。"},
        {"target_audience", "目标人群", "目标人群判断需落到携带任务和使用频率，年龄标签只作参考。",
         "按任务招募五位目标用户，记录购买理由原话与放弃原因。"},
        {"usage_scenarios", "典型使用场景", "典型场景假设为通勤、城市移动和轻社交，需用上身记录核对是否成立。",
         "为主场景和延展场景各拍一组上身记录，核对容量与背法是否适配。"},
        {"price_band_logic", "价格带逻辑",
         has_price ? "仅基于用户提供的价格文字建立入门、主力和形象档假设，不补写品牌真实价格。"
                   : "用户未提供价格资料，本地演示不生成品牌价格或价格带判断。",
         has_price ? "把价差对应到可感知材质、工艺、容量或功能，避免同质款仅靠命名拉开价格。"
                   : "如需分析，请补充有来源的商品价格、时间和渠道；在此之前保持本节为资料缺口。"},
        {"image_case_studies", "上传图片逐张案例解析", "逐张解析只记录可见特征与待核对项，不把单张图片推广为品牌规律。",
         "按文件名逐张填写可确认特征、可借鉴方法和必须人工复核的未知项。"},
        {"recurring_design_codes", "品牌重复使用的设计代码",
         "设计代码必须跨款、跨季重复出现才能成立，当前只列出候选项。",
         "为每个候选代码统计出现次数，并用无标识样本测试识别度。"},
        {"differentiation_advantages", "品牌差异化优势",
         "差异化优势需同时可见、可复用并能解释用户价值，当前为待验证假设。",
         "把候选优势与两家对照品牌逐项比较，记录可确认与待核对部分。"},
        {"homogenization_risks", "品牌可能存在的同质化风险",
         "若轮廓、色盘和五金与市场常见款高度接近，品牌识别可能被稀释。",
         "列出与常见款重合的设计点，并为每项设定替换或强化方案。"},
        {"reference_directions", "可借鉴方向", "可借鉴的是方法与角色分工，而不是完整外观或标志性细节。",
         "把可借鉴点改写为自身材料与工艺的设计任务，并注明来源样本。"},
        {"avoid_copying", "不建议直接照搬的内容",
         "完整轮廓、标志性五金、图案与命名不得直接照搬，以免带来知识产权与同质化风险。",
         "在评审清单中逐项核对是否存在照搬风险，未通过即退回修改。"},
        {"development_recommendations", "面向栖木用户的开发建议",
         "开发建议优先选择改动变量少、能用自身皮料讲清差异的方向。",
         "先完成一件基准样和一件材料变量样，再决定是否扩展系列。"},
        {"velto_alignment", "澄岚对位",
         "以" + brand.brand_name() + "的" + brand.positioning() +
             "定位审视竞品：保留可验证的方法，差异落在皮料故事、半结构体验和实用功能。",
         "分别列出它强在、差异机会、可借鉴、不建议照搬和可执行开发建议，避免只写态度。"},
        {"planning_outline", "第二阶段｜品牌企划案大纲",
         "企划大纲分为定位与人群、产品线与角色、价格与渠道证据、视觉内容、澄岚竞争判断五部分。",
         "按五部分逐项列出已具备资料和待补资料，缺口由负责人限期补齐。"},
        {"priority_actions", "第二阶段｜澄岚落地优先级",
         "落地动作按高、中、低区分：先验证皮料与核心包型，再扩展色盘与场景内容，低优先级保留概念观察。",
         "为高优先级动作设定样品节点与通过标准，中低优先级按结果顺延。"},
        {"mock_disclaimer", "本地演示数据声明", MOCK_DISCLAIMER,
         "正式品牌研究必须补齐足够样本、时间范围、真实价格与渠道资料。"},
    };
    return _sections_from_templates(rows, request, fingerprint, cases, "brand", 1);
}

// Single-product report from one table. Only the brand name is taken from the request here; the
// other request data enters through _deep_section.
std::vector<AnalysisSection> _build_hot_product_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                         const std::vector<AnalysisCaseStudy>& cases) {
    const QString brand_name = request.brand_context().brand_name();
    // The summaries treat causes of success as assumptions because the code has no sales data to
    // draw on. A new row should keep that reserve and stand before the declaration, which closes
    // the list.
    const std::vector<SectionTemplate> rows = {
        {"product_core_conclusion", "单品核心结论",
         "该单品只能被视为待拆解样本；“爆款”身份需销量与渠道证据，本地演示不作确认。",
         "先按轮廓、材质、色彩、功能和场景五项拆解样本，再补销量与渠道证据。"},
        {"product_category_positioning", "产品品类与市场定位",
         "品类与定位只能从可见包型和用户填写信息推断，价格与渠道位置仍待补资料。",
         "补充同类商品的价格、渠道和上架时间，确认定位是否成立。"},
        {"first_visual_memory", "第一眼视觉记忆点", "第一眼记忆点假设来自轮廓比例或一处细节，需三秒识别测试确认。",
         "用无标识主图做三秒盲测，记录用户最先说出的特征。"},
        {"bestseller_factor_overview", "爆款因素总览",
         "爆款因素只能列为待验证假设：易理解的轮廓、可展示的功能和合适的价格位置。",
         "为每个候选因素配一项可收集的证据，获得证据前不写成原因。"},
        {"shape_and_silhouette", "包型与轮廓", "轮廓简洁、开口直观可能降低理解门槛，但贴身与容量表现需实测。",
         "按样本比例做一件基准样，记录上身位置与满载变形。"},
        {"proportion_relationships", "比例关系", "宽高比与侧围深度共同决定容量感与视觉轻重，当前比例仅凭图片估计。",
         "以三档宽度制作纸样或白坯，比较容量感与上身比例。"},
        {"structural_breakdown", "结构拆解", "结构拆解只列出可见的分区、开合与连接方式，内部结构需实物核对。",
         "绘制结构分解草图，标注每个部件的功能与待核对尺寸。"},
        {"material_expression", "材质表达", "材质表达只能从图片纹理与光泽推测，成分与厚度必须以实物确认。",
         "用同一版型做两种材料小样，比较触感、支撑与重量。"},
        {"color_strategy", "色彩策略", "色彩策略假设为稳定基础色加一处点缀，具体色值需实物色样校对。",
         "在标准光源下比对色样，登记主色、配色与点缀色比例。"},
        {"hardware_and_decoration", "五金与装饰", "五金与装饰的识别作用需与受力和耐久一起评估，不能只看外观。",
         "记录五金尺寸、连接方式与开合次数，安排耐久与褪色测试。"},
        {"element_highlights", "元素亮点", "元素亮点只记录可见的设计处理，是否打动用户需反馈验证。",
         "为每个亮点配细节近图，并在用户访谈中核对是否被注意到。"},
        {"capacity_and_function", "容量与使用功能", "容量与功能需以真实物品实装确认，图片中的分区只能作为线索。",
         "按通勤携带清单完成满载实装，记录取放顺序与放不下的物品。"},
        {"emotional_value", "情绪价值", "情绪价值假设来自轻松、有序和精致感，需用用户原话而非推断来确认。",
         "在访谈中收集用户描述该款的原话，按情绪词归类。"},
        {"style_tone", "风格调性", "风格调性需由轮廓、材质、色彩和细节共同支撑，当前仅为图片层面的判断。",
         "把风格拆成五项设计规则，逐项对照样本是否成立。"},
        {"target_audience", "目标人群", "目标人群应按携带任务而非年龄标签划分，当前判断需访谈核实。",
         "按高频通勤与轻社交两类任务招募用户试背并记录反馈。"},
        {"suitable_scenarios", "适用场景", "适用场景假设为通勤与轻社交，跨场景是否成立需连续上身记录确认。",
         "为每个场景完成一次上身与取放记录，标注不适配之处。"},
        {"communication_memory", "传播记忆点", "传播记忆点需能被一句话说清并有素材支撑，当前只是待测试的表达假设。",
         "为候选记忆点各写一句说明，并用小样本测试理解度。"},
        {"merchandising_advantage", "商品展示优势", "展示优势可能来自清晰轮廓和易拍摄的使用动作，需实拍对比确认。",
         "用同一布景拍摄主图与上身图，比较信息传达效率。"},
        {"purchase_reasons", "用户可能购买的理由", "购买理由只能作为假设列出，真实原因需来自评价与访谈原话。",
         "整理用户评价或访谈原话，按理由类别统计出现次数。"},
        {"price_value", "价格与价值感", "价格与价值感需对应到可感知的材质、工艺和功能差异，当前没有真实价格数据支撑。",
         "按材料、工时和五金拆分样品成本，再评估价值感是否匹配。"},
        {"series_potential", "系列化可能性", "系列化可能性取决于核心结构能否在尺寸与背法上延展，需打样验证。",
         "以同一结构做大小两档白坯，检查比例与工艺是否仍然成立。"},
        {"production_cost_risks", "可能的生产和成本风险", "特殊五金、封边工艺和材料损耗可能推高成本，当前尚未核算。",
         "请版房估算工时与损耗，标出成本超限的部件并准备替代方案。"},
        {"homogenization_risk", "同质化风险", "基础包型易理解也易被模仿，缺少原创细节时同质化风险较高。",
         "列出与常见款重合的设计点，并至少为一处设计原创替换。"},
        {"reusable_elements", "可借鉴元素", "可借鉴的是比例方法、功能路径和场景表达，而不是完整外观。",
         "把可借鉴元素改写为自身材料与工艺的设计任务。"},
        {"secondary_innovation", "二次创新方向", "二次创新宜一次只改变一个主变量，以便判断改动是否带来价值。",
         "为每个创新方向做一件单变量样，并设定通过与停止条件。"},
        {"three_differentiated_variants", "三个差异化改款建议",
         "建议分别开发轻量通勤版、柔性周末版和结构识别版，三款承担不同任务。",
         "三款各做一件样品，用相同用户任务比较重量、容量与识别度。"},
        {"velto_landing_reminder", "澄岚落地提醒",
         brand_name + "应优先核对半结构、自重、肩带、容量、封边和皮料质感，不直接照搬完整外观。",
         "把可复用问题转译为澄岚材料与工艺语言，并在白坯、满载和品控阶段设置停止条件。"},
        {"mock_disclaimer", "本地演示数据声明", MOCK_DISCLAIMER,
         "补齐真实销量、价格、退换和用户反馈前，不得把潜力表述为爆款事实。"},
    };
    // The kind "hot_product" makes the second finding of each chapter end “；限于可见产品特征与未知商业表现的边界。”.
    return _sections_from_templates(rows, request, fingerprint, cases, "hot_product", 1);
}

// Works like the other single-table builders, followed by a pass that replaces the findings of one
// chapter.
std::vector<AnalysisSection> _build_selling_point_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                           const std::vector<AnalysisCaseStudy>& cases) {
    // Function words found in the input. They are joined with “、” in the
    // functional_claim_verification summary; when there are none, that chapter asks for a general
    // check of the copy instead, so it is present in both cases.
    const QStringList claims = _matched_function_claims(request);
    const std::vector<SectionTemplate> rows = {
        {"product_positioning", "产品核心定位", "产品定位假设为轻量、有序的通勤与周末两用包，需以实测和用户反馈确认。",
         "用一句话写下定位，并列出支撑它的三项可验证特征。"},
        {"candidate_names", "三个候选命名",
         "命名遵循" + request.brand_context().naming_style() + "的澄岚偏好；名称与寓意来自同一份产品场景假设。",
         "由品牌与法务核对商标、同音词和系列一致性，再确定正式名称。"},
        {"core_selling_point", "一句话核心卖点", "轻盈有型地装下通勤所需，让工作与周末切换不必换包。",
         "仅在重量、容量和背法通过实测后使用对应承诺。"},
        {"supporting_points", "三个核心支撑点", "三个支撑点分别对应收纳、背负和场景，每项都需要实物证据支撑。",
         "为每个支撑点准备一项实测记录或实拍素材，缺少证据的支撑点不上线。"},
        {"shape_value", "包型价值", "包型价值在于兼顾正式度与容量感，具体比例需上身测试确认。",
         "用基准样完成上身拍摄，核对正式度与容量感是否同时成立。"},
        {"material_value", "材质价值", "材质价值需由触感、重量和养护表现共同证明，未核验前不写性能承诺。",
         "整理材料卡，记录克重、触感与养护难度并附测试结果。"},
        {"structure_function_value", "结构与功能价值", "分区与开合路径的价值在于减少翻找，需用真实物品实装验证。",
         "用通勤携带清单完成实装，记录单手取物的步骤与用时。"},
        {"visual_memory", "视觉记忆点", "视觉记忆点宜集中在一处克制细节，是否被记住需盲测确认。",
         "用无标识主图做三秒测试，记录用户最先描述的特征。"},
        {"target_audience", "目标人群", "目标人群按通勤与周末切换的任务划分，年龄标签只作辅助。",
         "招募高频通勤用户试背一周，收集购买与放弃理由原话。"},
        {"core_usage_scenarios", "核心使用场景", "核心场景为通勤、会议与周末城市移动，跨场景表现需连续上身记录。",
         "按一天的场景顺序完成上身记录，标注需要调整背法的节点。"},
        {"consumer_pain_points", "消费者痛点", "痛点假设集中在换包麻烦、翻找物品和背负压肩，需访谈原话佐证。",
         "访谈目标用户并记录痛点原话，按出现频次排序。"},
        {"pain_point_solutions", "产品如何解决痛点", "解决方式需逐项对应痛点并有实测证据，否则只能作为设计意图表述。",
         "建立痛点与产品特征的对照表，为每项补一条实测记录。"},
        {"difference_from_basics", "与常规款的区别",
         "与常规款的区别应落在可感知的分区、背法和材质体验上，而非装饰堆叠。",
         "与一件常规款同场对比实装和试背，记录可感知的差异。"},
        {"ecommerce_title", "电商标题建议", "轻量分区通勤女包｜利落有型，多场景可调背法；所有功能词需经实物核验。",
         "标题中的功能词须与实测结果一致，未验证的词改为中性描述。"},
        {"detail_page_structure", "商品详情页卖点结构", "详情页宜按核心任务、结构证据、材质近景和场景展示的顺序组织。",
         "用实拍素材搭建详情页草稿，并做小样本理解度测试。"},
        {"retail_pitch", "门店导购话术", "这款重点不是装饰多，而是装得有序、背着轻松，并能从工作搭到周末。",
         "导购话术配合现场演示取放与调节背法，避免只讲形容词。"},
        {"social_copy", "社交媒体短文案", "一天不止一个场景，一只包也可以轻松接住：利落轮廓、清晰分区、自在切换。",
         "短文案发布前核对每个描述是否有实拍或实测素材对应。"},
        {"scene_shooting", "场景拍摄建议", "拍摄宜展示连续场景中的真实动作，而非静态摆拍。",
         "按通勤、会议和周末三段脚本拍摄，每段包含一次取放动作。"},
        {"functional_claim_verification", "功能性声明验证",
         claims.isEmpty() ? QStringLiteral("当前输入未出现高风险功能词；正式文案仍需核验重量、容量、材质和耐用表达。")
                          : "输入涉及“" + claims.join(QStringLiteral("、")) +
                                "”；这些功能词必须在版房或品控测试通过后才能作为确定性声明。",
         "对防水、疏水、耐磨、防刮、超轻、承重、抗变形、耐脏逐项建立测试方法、样本和通过标准；未验证不得对外承诺。"},
        {"questions_to_validate", "仍需验证的问题", "重量、容量、背负舒适和材料耐用仍是待验证问题，均需实物测试回答。",
         "把待验证问题列成测试清单，指定样本、方法与负责人。"},
        {"risk_notice", "风险提示", "未经验证的功能词、夸大的场景承诺和照搬竞品表达都可能带来合规风险。",
         "发布前由品控与法务逐条审核卖点文案，未通过的表述删除。"},
        {"mock_disclaimer", "本地演示数据声明", MOCK_DISCLAIMER,
         "正式发布前以实物、合规资料和用户测试替换所有演示假设。"},
    };
    // Not const, because the loop below replaces one element in place.
    std::vector<AnalysisSection> out = _sections_from_templates(rows, request, fingerprint, cases, "selling_points", 1);
    // The supporting points are the three fixed pillars; the generated items follow them.
    for (AnalysisSection& section : out) {
        // The match is on the key, so the replacement still works if rows are moved, but renaming
        // the key in the table alone would leave the generic findings in place.
        if (section.key() != QLatin1String("supporting_points")) continue;
        // Works on a copy of the fields, so title, evidence, recommendations, risks and images
        // carry over. The evidence keeps its “第 4 章”, the row's position in the table.
        AnalysisSectionFields fields = section.fields();
        fields.findings = {QStringLiteral("收纳支撑：主仓分区与高频小物路径减少翻找，需用真实物品实装验证。"),
                           QStringLiteral("背负支撑：包体重量、背带宽度与受力点共同决定舒适，需完成满载试背。"),
                           QStringLiteral("场景支撑：克制轮廓与可调背法连接通勤和周末，需用穿搭测试确认。")};
        // Items held from the first construction would belong to the replaced findings, so they
        // are emptied before the section is built again.
        fields.items.clear();
        // Goes through the constructor again instead of patching the old object, and assigns
        // through the loop reference, so the chapter keeps its place in the list.
        section = AnalysisSection(fields);
    }
    return out;
}

}  // namespace qimu::local_mock
