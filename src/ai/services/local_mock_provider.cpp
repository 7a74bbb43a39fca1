/*
 * Builds an offline report by fixed rules from an AnalysisRequest. analyze derives the
 * fingerprint, the case studies and the palette, picks the section builder for the module, then
 * hands the results to _assemble_report, which fills the report fields with the help of the other
 * functions. These helpers return fixed wording with brand, season or material values spliced in,
 * and use the fingerprint to pick between variants. Nothing is kept between calls, so a helper may
 * derive the mode or fingerprint again and still agree with analyze. Errors raised for unknown
 * trend input are not caught here and reach the caller.
 */
#include "ai/services/local_mock_provider.h"

#include "ai/services/local_mock_analysis.h"

namespace qimu {
namespace local_mock {
namespace {

// Section keys that _assemble_report also copies into dimension_sections: four for the market
// report and four for the forecast. A section whose key is not in this list still appears in the
// report, but only in the full section list.
const QStringList& dimension_section_keys() {
    static const QStringList keys = {"bag_shape_trends",   "material_trends",   "color_trends",   "style_trends",
                                     "bag_shape_forecast", "material_forecast", "color_forecast", "style_forecast"};
    return keys;
}

// For the trend module this resolves the request to market or forecast and throws if the wording
// is unknown. For other modules the module key itself serves as the mode, which is what
// _report_level_guidance compares against.
QString analysis_mode(const AnalysisRequest& request) {
    return request.module_key() == MODULE_TREND ? _trend_analysis_mode(request) : request.module_key();
}

// The labels follow the order of TREND_DIMENSION_KEYS, because _selected_trend_dimensions returns
// its keys that way, not the order in which the user picked them. Each dimension key needs an
// entry in TREND_DIMENSION_LABELS.
QString dimension_labels(const AnalysisRequest& request) {
    QStringList labels;
    for (const QString& key : _selected_trend_dimensions(request)) labels << TREND_DIMENSION_LABELS.at(key);
    return labels.join(QStringLiteral("、"));
}

}  // namespace

// Each return fills ReportGuidance by position: recommendations, concepts, risks, validation. All
// four are string lists, so swapping two blocks still compiles and puts the text under the wrong
// heading. The selling-point text is the fallthrough at the end, so a new mode needs its own
// branch before it.
ReportGuidance _report_level_guidance(const AnalysisRequest& request, const QString& mode) {
    if (mode == TREND_ANALYSIS_MARKET) {
        return {{"按“已形成信号、需要小测、暂缓跟进”分配开发优先级，避免把所有方向同时推进。",
                 "每季只保留两到三个主打变量，其余方向以小样或草图形式观察。",
                 "把当前窗口内的信号与品牌核心皮料对照，只推进能讲清差异的方向。"},
                {"当前概念 A｜轻量通勤：用可测重量、快速开口和贴身比例解决高频移动需求。",
                 "当前概念 B｜有序收纳：用分区路径和容量实装表达使用价值。",
                 "当前概念 C｜低饱和识别：用稳定基色与一处测试色控制跨季新鲜度。"},
                {"缺少真实销量、搜索量和市场份额数据，信号强弱只是结构演示。",
                 "参考样本数量有限且可能偏向某类渠道，容易高估个别方向。",
                 "材料交期与成本尚未核算，热门方向可能因供应链受阻而错过窗口。"},
                {"按近 3、6、12 个月使用同一采样口径补充真实渠道与竞品样本。",
                 "为机会矩阵前两项制作基准样，完成满载试背与重量记录。",
                 "邀请目标用户完成携带任务测试，记录取放与背负反馈。",
                 "核算材料、工时与五金成本，确认方向可在目标价格带内落地。"}};
    }
    if (mode == TREND_ANALYSIS_FORECAST) {
        // The season text goes straight into the sentences: with the default "2027 春夏" the first
        // concept starts with "2027 春夏概念 A".
        const QString season = _target_season(request);
        return {{"围绕" + season + "倒排材料锁定、结构样、颜色样和用户测试节点，并为每步设置停止条件。",
                 "把方向分为主线、试验线和观察线，只对主线投入完整打样资源。",
                 "每个方向写明起势、维持与退出信号，避免凭单一信号追加投入。"},
                {season + "概念 A｜柔性秩序：轻量轮廓与清晰主仓共同适配连续移动。",
                 season + "概念 B｜模块转换：用可调背法和可替换收纳验证跨场景需求。",
                 season + "概念 C｜克制焦点：以低饱和色和原创连接测试未来辨识度。"},
                {"推演没有外部预测数据库或真实销量支撑，阶段与置信度只是演示标签。",
                 season + "的气候、上市节奏与消费者预算可能变化，需要在关键订货节点重新判断。",
                 "提前锁定的材料与色样可能因趋势转向而积压，首批用量需要控制。"},
                {"在目标季前的两个订货节点各复核一次驱动证据是否持续。",
                 "用小批色样与材料样完成供应商打样和色牢度测试。", "以相同用户任务比较三套概念样的理解度与使用意愿。",
                 "在订货前根据证据更新萌芽/起势/增长/成熟阶段及低/中/高置信度。"}};
    }
    if (mode == MODULE_BRAND) {
        return {
            {"先把确认的设计代码整理成规范，再决定哪些方向进入开发。",
             "借鉴方法与角色分工，用自身皮料和半结构工艺重写外观表达。",
             "每个开发方向配一项可验证的用户价值，避免只追随视觉风格。"},
            {"品牌概念 A｜核心代码系列：围绕一个长期轮廓延展容量与背法。",
             "品牌概念 B｜触感梯度系列：用可验证材料差异建立产品层级。",
             "品牌概念 C｜场景角色系列：以通勤、城市移动和轻社交明确产品分工。"},
            {"缺少品牌真实销量、价格与渠道数据，画像只基于有限样本。",
             "截图与图片样本可能偏向畅销款或单一季节，代表性不足。",
             "借鉴过近可能触及外观设计、图案与商标等知识产权边界。"},
            {"补充至少两季、覆盖主要渠道的商品样本，并统一登记口径。", "用无标识样本测试候选品牌代码的识别度。",
             "以同版材料样比较自身皮料与参照样本的触感和重量。", "请法务复核借鉴方向与参照品牌在外观和命名上的差异。"}};
    }
    if (mode == MODULE_HOT_PRODUCT) {
        return {
            {"把样本拆成可借鉴的结构方法与不可照搬的识别元素两张清单。",
             "改款一次只改变一个主变量，便于判断改动带来的价值。",
             "用自身皮料与半结构工艺重做核心结构，而不是复制完整外观。"},
            {"改款概念 A｜轻量通勤版：减少非功能层级并验证满载舒适度。",
             "改款概念 B｜柔性周末版：调整侧围和背法以扩展轻社交场景。",
             "改款概念 C｜结构识别版：保留基础理解度并加入一处原创连接。"},
            {"样本的“爆款”身份缺少销量、退换和评价数据证实。", "过于接近原款的轮廓或五金可能引发同质化与知识产权争议。",
             "特殊五金与封边工艺的成本尚未核算，可能挤压目标价格带。"},
            {"补充样本的销量、价格、退换和评价资料，确认其市场表现。", "制作改款基准样，完成满载试背与重量记录。",
             "用无标识主图对比原款与改款的三秒识别度。", "请版房核算改款的材料用量、工时与五金成本。"}};
    }
    // Reached by the selling-point module, and by a mode that matched none of the branches above.
    return {
        {"建立“用户痛点—产品特征—可验证证据—表达渠道”对照表，删除没有证据支撑的卖点。",
         "每个卖点只承诺一项可实测的结果，并在详情页配上对应素材。",
         "电商、门店和社交文案共用一套核心卖点，避免各渠道说法不一致。"},
        {"卖点概念 A｜轻而有序：用净重与取放任务共同证明通勤效率。",
         "卖点概念 B｜一包多场景：用可调背法和连续穿搭展示切换能力。",
         "卖点概念 C｜克制记忆：用一处原创结构和真实材质近景建立识别。"},
        {"功能性声明未经测试即发布，可能引发投诉与合规处罚。", "场景卖点缺少真实用户验证，可能与实际使用体验不符。",
         "候选命名未经商标检索，可能与已有商标冲突。"},
        {"按功能词逐项完成版房或第三方测试，并保存测试报告。", "招募目标用户完成一周通勤试用，收集痛点是否解决的原话。",
         "用详情页草稿做小样本理解度测试。", "由法务完成候选名称的商标与同音词检索。"}};
}

// Branches on the module rather than the mode, so market and forecast reports share the final
// branch. Here the fallthrough is the trend text, while in _report_level_guidance it is the
// selling-point text; a new module has to be added to both.
AnalysisBrandAlignment _brand_alignment(const AnalysisRequest& request) {
    const AnalysisBrandContext& b = request.brand_context();
    const QString& module = request.module_key();
    QString strength, difference;
    if (module == MODULE_BRAND) {
        strength = "当前本地演示画像的潜在强项是轮廓、色盘与产品角色形成重复秩序；是否成立需逐图和跨季度样本确认。";
        difference = b.brand_name() + "可用东方皮料故事、半结构舒适度和可验证功能建立差异，而不是追随相同外观。";
    } else if (module == MODULE_HOT_PRODUCT) {
        strength = "样本的潜力来自低理解门槛、可展示的使用动作与一处视觉记忆；真实爆款身份仍需销售证据。";
        difference = b.brand_name() + "可把相同用户任务改写为更轻的半结构、稳定肩带与真实皮料触感。";
    } else if (module == MODULE_SELLING_POINTS) {
        strength = "卖点链条把具体生活动作、使用障碍和产品变量连接起来，便于形成可验证表达。";
        difference = b.brand_name() + "可把东方皮具叙事落到触感、容量、背负和收纳证据，避免只讲抽象文化。";
    } else {
        strength = "趋势框架同时保留当前信号、目标季假设、用户任务和供应链验证边界。";
        difference = b.brand_name() + "可从" + b.positioning() + "与核心皮料出发，只吸收适配人群和场景的方向。";
    }
    // At most four focus entries go into the action sentence. mid accepts a shorter list and then
    // returns what there is.
    const QString focus = b.development_focus().mid(0, 4).join(QStringLiteral("、"));
    // The arguments are five one-item lists matched by position: strength, difference, what to
    // borrow, what not to copy, and the next action.
    return AnalysisBrandAlignment({strength}, {difference},
                                  {"借鉴产品角色、证据层级和验证方法，再用自身材料、工艺与人群重新设计。"},
                                  {"不照搬完整轮廓、标志性五金、图案、命名或未经验证的功能与销售表述。"},
                                  {"围绕" + focus + "制作基准样与变量样，并同步记录成本、品控和用户反馈。"});
}

// Only the first score varies; the other four are fixed.
std::vector<AnalysisScoreItem> _hot_product_scores(const AnalysisRequest& request) {
    // Gives 7 or 8 from the last hex digit of the fingerprint. A fingerprint ending in "b" (11,
    // odd) scores 8, one ending in "a" (10, even) scores 7.
    const int first = _first_score(_request_fingerprint(request));
    return {
        AnalysisScoreItem("颜值吸引", first, "轮廓容易理解且有一处记忆点假设；需三秒主图盲测。"),
        AnalysisScoreItem("功能实用", 8, "容量、开合与背法具备明确验证路径；内部结构仍需实装。"),
        AnalysisScoreItem("设计差异", 6, "基础包型降低理解成本，但原创连接和比例差异仍需加强。"),
        AnalysisScoreItem("成本可控", 5, "特殊五金、封边与材料损耗尚未核算，不宜给高分。"),
        AnalysisScoreItem("通勤适配", 7, "场景与目标人群匹配度较高，仍需满载重量和肩带试背。"),
    };
}

std::vector<AnalysisPriorityAction> _brand_priority_actions(const AnalysisRequest& request) {
    const QStringList& materials = request.brand_context().core_materials();
    // A context may carry fewer than two leathers; the sentence names what there is.
    QString first_action;
    // The size checks keep the indexing in range. With three or more materials only the first two
    // are named.
    if (materials.size() >= 2) {
        first_action = "用" + materials[0] + "和" + materials[1] + "完成同版材料样，确认半结构与触感。";
    } else if (materials.size() == 1) {
        first_action = "用" + materials[0] + "完成同版材料样，确认半结构与触感。";
    } else {
        first_action = QStringLiteral("用核心皮料完成同版材料样，确认半结构与触感。");
    }
    // Listed from high to low priority: two high, one medium, one low. Only the first action
    // depends on the request.
    return {
        AnalysisPriorityAction("核心包型与皮料", first_action, "高"),
        AnalysisPriorityAction("重量与肩带", "记录空包、满载和连续背负反馈，未通过舒适阈值不进入系列扩展。", "高"),
        AnalysisPriorityAction("色盘与内容", "建立基础色、季度色与场景拍摄规则，用小批反馈判断是否扩色。", "中"),
        AnalysisPriorityAction("高识别概念", "保留一款原创结构概念样，完成成本与知识产权核查后再决定投入。", "低"),
    };
}

std::vector<AnalysisNameCandidate> _selling_name_candidates(const AnalysisRequest& request) {
    // Group 0 means an even first hex digit, group 1 an odd one: a fingerprint starting with "3"
    // takes the second set. The same request therefore gets the same three names each time.
    if (_name_group(_request_fingerprint(request)) == 0) {
        return {AnalysisNameCandidate("栖序", "在忙碌移动中安放随身物，让一天保持从容秩序。"),
                AnalysisNameCandidate("行简", "以克制轮廓和清晰收纳回应轻装出行。"),
                AnalysisNameCandidate("映岚", "低饱和皮色映照城市晨岚，温柔但有辨识。")};
    }
    return {AnalysisNameCandidate("安途", "把通勤与周末的携带需要稳稳接住。"),
            AnalysisNameCandidate("知行", "看见使用细节，让美感与实用同行。"),
            AnalysisNameCandidate("微澜", "以一处克制变化打破日常的平静层次。")};
}

// Builds five steps that lead from a scene through pain points and solutions to one core selling
// point and its three supports. The order of the list is the order of the argument. User text
// enters only the scene step and the first line of the solution step.
std::vector<AnalysisFlowStep> _selling_method_chain(const AnalysisRequest& request) {
    const QString scene = request.text_input(QStringLiteral("scene_text"));
    // When a material is given, it is quoted as design input still to be verified, so the step
    // makes no performance promise for it. When it is empty, a sentence about comparing material
    // cards takes its place.
    const QString material = request.text_input(QStringLiteral("material"));
    return {
        AnalysisFlowStep(
            "生活场景",
            {scene.isEmpty() ? QStringLiteral("早高峰通勤后直接进入会议，下班再步行到城市轻社交场景") : scene}),
        AnalysisFlowStep("消费者痛点", {"出门前在正式包与休闲包之间反复换装，担心一只包无法接住全天场合。",
                                        "高峰途中单手找门卡和手机，物品混在主仓里让动作变慢并产生焦躁。",
                                        "装入水杯、雨伞和充电设备后肩带压肩，仍不确定容量是否值得这份重量。"}),
        AnalysisFlowStep(
            "产品解决方式",
            {material.isEmpty()
                 ? QStringLiteral("以材料卡比较触感、克重、支撑与养护难度，未确认材质前不写性能承诺。")
                 : "用户指定材料“" + material + "”只作为设计输入；先核验成分、克重、支撑和养护，再决定对应工艺。",
             "用主仓分区、独立高频口袋和清晰开合路径减少翻找。",
             "用半结构包型、肩带受力优化和实装重量记录平衡正式度、容量与背负。"}),
        AnalysisFlowStep("一句话核心卖点", {"一包有序，轻松接住一天。"}),
        AnalysisFlowStep("三个支撑卖点", {"随手有序：高频物品路径清楚，减少通勤翻找。",
                                          "背负有度：肩带、受力与满载重量需共同通过试背。",
                                          "场景有余：克制半结构从会议延伸到周末城市移动。"}),
    };
}

// Picks one of two fixed palettes of five colours. The choice depends on the fingerprint alone, so
// repeating a request keeps its colours.
std::vector<AnalysisColor> _stable_palette(const QString& fingerprint) {
    if (_palette_index(fingerprint) == 0) {
        return {{"燕麦米", "#D8C7AA", "基础大面积色", "搭配深可可和哑浅金"},
                {"暖石灰", "#A89E8D", "通勤中性色", "搭配奶油白和枪色五金"},
                {"深可可", "#4B342B", "轮廓稳定色", "搭配燕麦米和焦糖棕"},
                {"低饱和莓红", "#8E4F58", "小比例季节焦点", "搭配暖灰或深棕"},
                {"灰调苔绿", "#69705B", "自然感测试色", "搭配可可与米白"}};
    }
    return {{"奶油米", "#E4D7C1", "柔和底色", "搭配烟棕和低光泽金"},
            {"烟褐", "#76655A", "跨季中性色", "搭配奶油米和莓棕"},
            {"墨棕", "#3C302D", "核心深色", "搭配暖灰与浅金"},
            {"莓棕", "#87535A", "点缀和小包测试", "搭配烟褐与米白"},
            {"雾蓝绿", "#657477", "低饱和辅助色", "搭配墨棕和银灰"}};
}

std::vector<AnalysisMatrixItem> _opportunity_matrix(const AnalysisRequest& request, const QString& mode) {
    Q_UNUSED(request);
    // Forecast reports get a reminder to recheck the drivers before the season. For other modes
    // the suffix is an empty string and the rows keep their plain text. The last row does not take
    // the suffix, since its advice is already not to invest heavily.
    const QString suffix = mode == TREND_ANALYSIS_FORECAST ? QStringLiteral("；目标季前需复核驱动持续性") : QString();
    return {{"轻量通勤结构", "中强（本地演示）", "高", "中", "中", "优先做基准样与满载试背" + suffix},
            {"低饱和跨季色", "中（本地演示）", "中高", "中", "中", "以小批测试色验证陈列与搭配" + suffix},
            {"多背法收纳", "中（本地演示）", "中高", "中高", "中", "先验证连接耐久与操作效率" + suffix},
            {"高装饰极端比例", "待验证", "低", "高", "低", "保留概念样，不建议重投入"}};
}

// Takes the sections by value so they can be moved into the report once the summaries and
// dimension sections have been read from them. The cases and palette are copied.
AnalysisReport _assemble_report(const AnalysisRequest& request, const QString& fingerprint,
                                std::vector<AnalysisSection> sections, const std::vector<AnalysisCaseStudy>& cases,
                                const std::vector<AnalysisColor>& palette) {
    const QString& module = request.module_key();
    const bool trend = module == MODULE_TREND;
    const QString mode = analysis_mode(request);
    const QString& module_title = MODULE_TITLES.at(module);
    const AnalysisBrandContext& brand = request.brand_context();

    AnalysisReportFields f;
    f.module_key = module;
    f.module_title = module_title;
    f.provider_id = LocalMockAnalysisProvider::PROVIDER_ID;
    f.input_fingerprint = fingerprint;
    // Trend reports are labelled by their mode, so market and forecast get different titles under
    // the same module key. For the other modules the type is just the module title.
    f.analysis_type = trend ? TREND_ANALYSIS_LABELS.at(mode) : module_title;
    f.report_title = trend ? "流行趋势雷达｜" + f.analysis_type : module_title + "深度报告";

    // Each stays empty unless its own trend mode applies: time_range for market, season for
    // forecast. The metadata below writes both in any case, so an empty string there means the
    // value does not apply.
    QString time_range, season;
    Json scope = Json::object();
    if (trend && mode == TREND_ANALYSIS_MARKET) {
        // Throws if the requested window is not one of the three supported ones, which ends the
        // report before anything is returned.
        time_range = _market_time_range(request);
        scope["分析时间范围"] = to_std(time_range);
        scope["分析维度"] = to_std(dimension_labels(request));
    } else if (trend) {
        season = _target_season(request);
        scope["目标季"] = to_std(season);
        scope["预测维度"] = to_std(dimension_labels(request));
    } else {
        scope["分析范围"] = "用户输入与参考图片的离线结构化演示分析";
        scope["服务品牌"] = to_std(brand.brand_name());
    }
    // Adds the module's own scope entry to the ones above. The selling-point module has no branch
    // here and keeps just the analysis range and the service brand.
    if (trend) {
        scope["品牌适配"] = to_std(brand.brand_name());
    } else if (module == MODULE_BRAND) {
        // This is the brand being studied, typed in by the user. It is separate from
        // brand.brand_name(), the brand the report is written for.
        const QString name = request.text_input(QStringLiteral("brand_name"));
        scope["研究对象"] = to_std(name.isEmpty() ? QStringLiteral("未填写品牌名称") : name);
    } else if (module == MODULE_HOT_PRODUCT) {
        const QString name = request.text_input(QStringLiteral("competitor_name"));
        scope["品牌或竞品"] = to_std(name.isEmpty() ? QStringLiteral("未填写") : name);
    }
    f.scope = scope;
    // The time comes from the request, not from a clock, so this function's output depends only on
    // its arguments.
    f.generated_at = request.text_input(QStringLiteral("generated_at"));

    // The disclaimer chapter repeats the report's own disclaimer; it never counts as a finding.
    QStringList summaries;
    for (const auto& s : sections) {
        if (s.key() != QLatin1String("mock_disclaimer") && !s.summary().isEmpty()) summaries << s.summary();
    }
    // Summaries are shared out in section order: the first four go to the executive summary and
    // the next four to the key findings. With six summaries that gives four and two; with four or
    // fewer the key findings are empty; from the ninth on they appear only in their sections.
    f.executive_summary = summaries.mid(0, 4);
    f.key_findings = summaries.mid(4, 4);

    // States what the report is based on: the user's input, the number of images, the brand
    // context and the way it was generated. Only the image count is used here, not the image
    // content.
    f.evidence_items = {
        "用户输入：" + _request_basis(request) + "。",
        "参考图片：" + QString::number(request.image_paths().size()) +
            " 张；图片仅作为用户样本，不推断无法确认的事实。",
        "统一品牌上下文：" + brand.brand_name() + "｜" + brand.positioning() + "｜" + brand.target_age() + "。",
        QStringLiteral("生成方式：本地演示 Provider（local-mock）离线规则推演，未访问互联网或第三方平台。"),
    };
    f.case_studies = cases;
    // Copies the dimension sections, so they are present both here and in the full list. This has
    // to run before the move below, which leaves the local vector without usable contents.
    for (const auto& s : sections) {
        if (dimension_section_keys().contains(s.key())) f.dimension_sections.push_back(s);
    }
    f.sections = std::move(sections);
    f.opportunity_matrix = _opportunity_matrix(request, mode);
    f.color_palette = palette;
    // Fetched once and spread over four report fields, so recommendations, concepts, risks and
    // validation come from the same branch.
    const ReportGuidance guidance = _report_level_guidance(request, mode);
    f.design_recommendations = guidance.recommendations;
    f.concept_directions = guidance.concepts;
    f.risks = guidance.risks;
    f.validation_plan = guidance.validation;
    f.limitations = {"未连接外部 API，未读取销量、市场份额、搜索量、价格排名或社交平台数据。",
                     "未执行图片视觉识别，图片相关结论必须由用户或设计师人工复核。",
                     "等级、矩阵和置信度均为本地演示，只说明结构，不是统计结论。"};
    f.brand_context = brand;
    f.brand_alignment = _brand_alignment(request);
    // The parts below belong to one module each; for the other modules these fields keep their
    // defaults.
    if (module == MODULE_HOT_PRODUCT) f.scores = _hot_product_scores(request);
    if (module == MODULE_BRAND) f.priority_actions = _brand_priority_actions(request);
    if (module == MODULE_SELLING_POINTS) {
        f.candidate_names = _selling_name_candidates(request);
        f.method_chain = _selling_method_chain(request);
        // Holds at least one entry, because _claim_warnings returns a general reminder when no
        // functional claim is found.
        f.claim_warnings = _claim_warnings(request);
    }
    f.mock_disclaimer = MOCK_DISCLAIMER;

    Json metadata = Json::object();
    metadata["analysis_mode"] = to_std(mode);
    metadata["time_range"] = to_std(time_range);
    metadata["target_season"] = to_std(season);
    metadata["image_count"] = request.image_paths().size();
    metadata["mock_status"] = "local-mock";
    // brand_name is the user's own input and may be empty, while service_brand comes from the
    // brand context. Readers of the metadata must not mix them up.
    metadata["brand_name"] = to_std(request.text_input(QStringLiteral("brand_name")));
    metadata["service_brand"] = to_std(brand.brand_name());
    f.metadata = metadata;
    return AnalysisReport(std::move(f));
}

}  // namespace local_mock

// Runs in a fixed order: fingerprint first, since the palette and the section builders take it,
// then the cases, then the sections, then assembly.
AnalysisReport LocalMockAnalysisProvider::analyze(const AnalysisRequest& request) {
    using namespace local_mock;
    const QString fingerprint = _request_fingerprint(request);
    // Not empty even without images, since _case_studies adds a demonstration case. The same list
    // goes to the section builder and into the report, so both refer to the same cases.
    const auto cases = _case_studies(request);
    const auto palette = _stable_palette(fingerprint);
    std::vector<AnalysisSection> sections;
    const QString& module = request.module_key();
    if (module == MODULE_TREND) {
        // _assemble_report resolves the mode again from the same request. Both calls give the same
        // answer because the result depends only on the request, so sections and titles match.
        sections = _trend_analysis_mode(request) == TREND_ANALYSIS_FORECAST
                       ? _build_forecast_sections(request, fingerprint, cases)
                       : _build_market_sections(request, fingerprint, cases);
    } else if (module == MODULE_BRAND) {
        sections = _build_brand_sections(request, fingerprint, cases);
    } else if (module == MODULE_HOT_PRODUCT) {
        sections = _build_hot_product_sections(request, fingerprint, cases);
    } else {
        sections = _build_selling_point_sections(request, fingerprint, cases);
    }
    return _assemble_report(request, fingerprint, std::move(sections), cases, palette);
}

}  // namespace qimu
