/*
 * Builds the JSON request bodies for Gemini, either in one step or as a research body followed by
 * a structure body. Research asks for free text from images or from a Google search; its result
 * must be passed as a bundle to the matching structure builder, which asks for a report bound to a
 * JSON Schema. Prompts are lists of lines made of fixed rules, request fields and brand data,
 * joined by line breaks. Each builder returns its body, sets store to false and falls back to the
 * first model candidate of the request's profile when no model is named.
 */
#include "ai/services/gemini_payloads.h"

#include <QRegularExpression>

#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_schemas.h"

namespace qimu {

// Shared by the one-step prompt and the structure prompt for images. The research prompts leave it
// out because its first rule demands a schema object, while they ask for prose.
const QString _COMMON_RULES = QStringLiteral(
    "只返回符合 JSON Schema 的对象，不要 Markdown 或代码围栏。\n"
    "区分图片可见事实、用户输入与推断；重要结论写明依据，建议必须可执行。\n"
    "不得编造图片无法确认的销量、排名、价格、材质或性能；资料不足时写“无法从现有资料确认”；"
    "章节 summary 必须是完整解释，不能只写短语。");

// Counts asked for here, such as three candidate names, three pain points or ten brand dimensions,
// appear again in STRUCTURE_RULES. Both texts go into the same structure prompt, so they have to
// change together.
const std::map<QString, QString> _MODULE_PROMPTS = {
    {MODULE_TREND,
     QStringLiteral(
         "流行趋势雷达必须区分市场分析与趋势预测：市场分析覆盖近 3/6/12 个月信号、包型、材质、颜色、风格、"
         "需求变化、热度阶段、案例、与澄岚的适配、风险和验证方式。\n"
         "趋势预测覆盖目标季、信号演变、驱动因素、萌芽/起势/增长/成熟阶段、置信度、持续时间、提前打样与验证。\n"
         "联网检索开启时只引用 Google 返回的真实来源；关闭时明确趋势需进一步验证。")},
    {MODULE_BRAND,
     QStringLiteral(
         "逐张分析同一品牌截图中可见的商品名、价格、排名或销量文字、包型、颜色、材质文字和重复出现的设计元素；"
         "证据必须写明图片编号，未见价格时写“未见价格信息”。\n"
         "跨图交叉验证，并说明小样本的局限。\n"
         "输出品牌画像、十维度档案、品牌基因、价格与爆款结构、逐图案例、重复设计代码、差异化、同质化风险、"
         "相对澄岚的位置，以及高、中、低优先级行动。")},
    {MODULE_HOT_PRODUCT,
     QStringLiteral("只分析爆款潜力，不得在无销售数据时断言真实爆款。\n"
                    "输出品类定位、十维度拆解、爆款基因、颜值/功能/差异/成本/通勤五项评分及各自依据、记忆点、购买理由、"
                    "传播优势、感知价值、同质化风险、工艺、重量与成本，以及三个差异化改款方向。\n"
                    "五项评分必须拉开差距；图片中不可见的结构必须标注为推断。")},
    {MODULE_SELLING_POINTS,
     QStringLiteral(
         "输出产品定位、恰好三个两字候选名及其寓意、生活场景、三个具体痛点、解决逻辑、一句话卖点、三个支撑卖点、"
         "材质与结构价值、人群、店铺标题、详情页、销售话术、社媒文案、拍摄建议、样品间与质检验证及风险。\n"
         "防水、耐磨、超轻、承重等未测试声明必须列为待验证。")},
};

namespace {

const QString SIZE_MESSAGE = QStringLiteral("图片与文字总大小超过 Gemini 内联请求限制，请减少图片或尺寸。");
// The structure stage sends no images, so advice to use fewer or smaller ones would not help
// there; it has its own message about the length of the text.
const QString STRUCTURE_SIZE_MESSAGE = QStringLiteral("图片研究文字过长，无法整理结构化报告。");
const QString SEP = QStringLiteral("、");

// Guards the at() lookups in RESEARCH_REQUIREMENTS, STRUCTURE_RULES and MODULE_TITLES. A module
// added here needs an entry in all three, or at() throws std::out_of_range instead of a
// GeminiAnalysisError.
bool is_image_module(const QString& module_key) {
    return module_key == MODULE_BRAND || module_key == MODULE_HOT_PRODUCT || module_key == MODULE_SELLING_POINTS;
}

QString or_default(const QString& value, const QString& fallback) { return value.isEmpty() ? fallback : value; }

// Written as JSON so that quotes and line breaks typed by the user stay escaped and the inputs
// remain on one line of the prompt.
QString user_inputs_json(const AnalysisRequest& request) {
    Json inputs = Json::object();
    for (const auto& [key, value] : request.text_inputs()) inputs[to_std(key)] = to_std(value);
    return QString::fromUtf8(to_json_text(inputs, JsonWriteStyle::compact()));
}

// The request's own focus wins, then the text input "focus", then the words for "not filled in",
// so the prompt line is not left blank.
QString focus_of(const AnalysisRequest& request) {
    if (!request.focus().isEmpty()) return request.focus();
    return or_default(request.text_input(QStringLiteral("focus")), QStringLiteral("未填写"));
}

// Same order as focus_of, but it ends in a real default of three months, because the trend prompts
// need a period to research.
QString period_of(const AnalysisRequest& request) {
    if (!request.date_range().isEmpty()) return request.date_range();
    return or_default(request.text_input(QStringLiteral("time_range")), QStringLiteral("近 3 个月"));
}

QString dimension_labels(const AnalysisRequest& request) {
    QStringList labels;
    for (const QString& key : request.selected_dimensions()) {
        const auto found = TREND_DIMENSION_LABELS.find(key);
        // A key without a label goes into the prompt as it is, so no selected dimension is
        // silently dropped.
        labels << (found != TREND_DIMENSION_LABELS.end() ? found->second : key);
    }
    return labels.isEmpty() ? QStringLiteral("包型款式") : labels.join(SEP);
}

QString image_manifest(const std::vector<PreparedGeminiImage>& images) {
    QStringList entries;
    for (const PreparedGeminiImage& image : images)
        entries << QStringLiteral("图片 %1=%2").arg(image.image_index()).arg(image.filename());
    return entries.join(QStringLiteral("；"));
}

QString brand_line(const AnalysisRequest& request) {
    const AnalysisBrandContext& brand = request.brand_context();
    return QStringLiteral("服务品牌：") + brand.brand_name() + QStringLiteral("；定位：") + brand.positioning() +
           QStringLiteral("；人群：") + brand.target_age() + QStringLiteral("；价格带：") + brand.price_band() +
           QStringLiteral("；主张：") + brand.brand_claim() + QStringLiteral("。");
}

QString module_prompt(const QString& module_key) {
    // An unknown module yields an empty text, which stays in the prompt as a blank line instead of
    // stopping the build.
    const auto found = _MODULE_PROMPTS.find(module_key);
    return found == _MODULE_PROMPTS.end() ? QString() : found->second;
}

// Both the one-step body and the structure bodies get their schema through here, so
// sanitize_json_schema is applied in one place.
Json response_format(const Json& schema) {
    return Json{{"type", "text"}, {"mime_type", "application/json"}, {"schema", sanitize_json_schema(schema)}};
}

Json google_search_tools() { return Json::array({Json{{"type", "google_search"}}}); }

void check_size(const Json& body, const QString& message, const QString& category) {
    // Measures the serialized body, so base64 growth, prompt and schema all count. A body exactly
    // at the limit passes.
    if (to_json_text(body, JsonWriteStyle::compact()).size() > MAX_INLINE_REQUEST_BYTES)
        throw GeminiAnalysisError(message, category);
}

// Used for the first stage with images. The headings requested here shape the text that the second
// stage works from, since it does not see the images.
const std::map<QString, QString> RESEARCH_REQUIREMENTS = {
    {MODULE_BRAND,
     QStringLiteral(
         "请使用明确小标题并按以下分区深入研究：图片 1 可见内容、图片 2 可见内容（有更多图片时依次列出）、共同特征、"
         "不一致之处、无法确认的信息、品牌初步结论。价格不可见时明确写“未见价格信息”，材质、销量、排名和内部结构"
         "不得仅凭图片断言。")},
    {MODULE_HOT_PRODUCT,
     QStringLiteral(
         "请使用三个明确小标题：图片中明确可见、合理推断、图片无法确认。深入研究款式、轮廓、结构、面料表现、颜色、"
         "五金和功能线索；推断必须写明依据和置信度。没有销售数据时不得断言该产品是真实爆款。")},
    {MODULE_SELLING_POINTS,
     QStringLiteral(
         "请使用四个明确小标题：款式可见特征、场景氛围、潜在使用痛点、无法确认性能。深入研究材质与结构能够支持的"
         "卖点；防水、耐磨、超轻、承重等没有测试时不得断言。")},
};

// Spells out field names such as evidence_refs, actions_high and candidate_names, so the wording
// must be kept in step with the schema that build_multimodal_structure_payload picks for the
// module.
const std::map<QString, QString> STRUCTURE_RULES = {
    {MODULE_BRAND,
     QStringLiteral(
         "dimensions 必须恰好 10 项，每项包含 name、finding、evidence_refs 和 uncertainty；evidence_refs 只能使用"
         "当前图片编码 IMG01、IMG02……，不得写本地路径；finding 必须是完整解释。未看到价格时写“未见价格信息”，"
         "无法确认的材质标注为推断或无法确认；高、中、低优先级行动分别写入 actions_high、actions_medium 和 "
         "actions_low。")},
    {MODULE_HOT_PRODUCT,
     QStringLiteral("报告必须继续使用“爆款潜力”而非真实爆款断言，并把阶段 A 的可见、推断、无法确认边界写入报告。")},
    {MODULE_SELLING_POINTS,
     QStringLiteral(
         "candidate_names 必须恰好 3 个，pain_points 必须恰好 3 个，每个痛点都是具体生活场景，不能只写“容量不足、"
         "不够时尚或不够实用”；supporting_selling_points 必须恰好 3 个，angle 依次为材质视觉、结构功能、场景情绪且"
         "不得重复，每项都填写 title、explanation、mechanism、consumer_benefit 和 verification_needed；防水、耐磨、"
         "超轻、承重、防刮等未测试声明写入 verification_needed。")},
};

}  // namespace

Json GeminiAnalysisProvider::_multimodal_input_blocks(const QString& prompt,
                                                      const std::vector<PreparedGeminiImage>& images) {
    const QString text = prompt.trimmed();
    if (text.isEmpty())
        throw GeminiAnalysisError(QStringLiteral("Gemini 多模态提示词为空。"), QStringLiteral("schema"));
    // The text block comes first and the images follow in the order given. The research prompt
    // tells the model exactly this, and the image numbers in the manifest rely on it.
    Json blocks = Json::array();
    blocks.push_back(Json{{"type", "text"}, {"text", to_std(text)}});
    for (const PreparedGeminiImage& image : images) {
        const QString& data = image.data();
        // The images may come from a caller and not straight from prepare_gemini_images, so they
        // are checked again. The data field takes bare base64, without a "data:" prefix.
        if (data.isEmpty() || data.startsWith(u"data:"))
            throw GeminiAnalysisError(QStringLiteral("图片 Base64 格式无效：") + image.filename(),
                                      QStringLiteral("image"));
        if (image.mime_type() != GEMINI_IMAGE_MIME_TYPE || !image.jpeg_magic_valid())
            throw GeminiAnalysisError(QStringLiteral("图片 JPEG 编码或 MIME 不一致：") + image.filename(),
                                      QStringLiteral("image"));
        blocks.push_back(Json{{"type", "image"}, {"data", data.toStdString()}, {"mime_type", "image/jpeg"}});
    }
    return blocks;
}

QString GeminiAnalysisProvider::_build_prompt(const AnalysisRequest& request,
                                              const std::vector<PreparedGeminiImage>& images) {
    // Spelled out when there are no images, so that the manifest line still makes sense.
    const QString manifest = images.empty() ? QStringLiteral("无图片") : image_manifest(images);
    // Lists the raw dimension keys and says "默认" when none is selected, unlike dimension_labels,
    // which the trend pipeline uses to show readable labels.
    const QString dimensions =
        request.selected_dimensions().isEmpty() ? QStringLiteral("默认") : request.selected_dimensions().join(SEP);
    const QStringList lines = {
        QStringLiteral("你是栖木女包产品研发的资深分析师。"),
        _COMMON_RULES,
        module_prompt(request.module_key()),
        QStringLiteral("模块：") + request.module_key() + QStringLiteral("；分析模式：") +
            or_default(request.analysis_mode(), QStringLiteral("默认")) + QStringLiteral("；日期范围：") +
            or_default(request.date_range(), QStringLiteral("未填写")) + QStringLiteral("；目标季：") +
            or_default(request.target_season(), QStringLiteral("未填写")) + QStringLiteral("。"),
        QStringLiteral("关注点：") + focus_of(request) + QStringLiteral("；选择维度：") + dimensions +
            QStringLiteral("；") +
            (request.use_google_search() ? QStringLiteral("启用 Google Search grounding")
                                         : QStringLiteral("不启用联网检索")) +
            QStringLiteral("。"),
        QStringLiteral("用户输入 JSON：") + user_inputs_json(request),
        QStringLiteral("图片清单：") + manifest + QStringLiteral("。证据中的 image_index 与 filename 必须来自该清单。"),
        QStringLiteral("多模态模块中，每个关键发现的 image_indices "
                       "只填写实际支持该判断的图片编号；逐图证据必须覆盖所有输入图片。"),
        brand_line(request),
        QStringLiteral("来源 URL 不属于结构化 JSON；只完成 Schema 字段，来源由栖木从 Google 响应注解中提取。"),
    };
    return lines.join(QLatin1Char('\n'));
}

Json GeminiAnalysisProvider::build_payload(const AnalysisRequest& request,
                                           const std::optional<std::vector<PreparedGeminiImage>>& images,
                                           const QString& model, const std::optional<Json>& schema) {
    // No value means the images are prepared from the request's paths, which reads files and may
    // throw. An empty list is taken at its word: no images.
    const std::vector<PreparedGeminiImage> prepared = images ? *images : _prepare_images(request);
    // first() needs a non-empty list, so model_candidates must give at least one model for each
    // profile.
    const QString model_id = model.isEmpty() ? model_candidates(request.model_profile()).first() : model;
    // A schema passed in replaces the module's own, and is still sanitized in response_format.
    const Json wire = schema ? *schema : compact_wire_schema(request.module_key(), request.analysis_mode());
    const Json format = response_format(wire);
    const QString prompt = _build_prompt(request, prepared);

    Json body = Json::object();
    body["model"] = to_std(model_id);
    // Without images the input is a plain string; with them it is a list of blocks. The explicit
    // Json gives both branches the same type.
    body["input"] = prepared.empty() ? Json(to_std(prompt)) : _multimodal_input_blocks(prompt, prepared);
    body["store"] = false;
    // Needs both the trend module and the request's search flag; otherwise the body has no tools
    // field at all.
    if (request.module_key() == MODULE_TREND && request.use_google_search()) body["tools"] = google_search_tools();
    body["response_format"] = format;
    check_size(body, SIZE_MESSAGE, QStringLiteral("image"));
    return body;
}

Json GeminiAnalysisProvider::build_multimodal_research_payload(const AnalysisRequest& request,
                                                               const std::vector<PreparedGeminiImage>& images,
                                                               const QString& model) {
    const QString& module = request.module_key();
    // Checked before the prompt is put together, because the at() lookups below rely on it.
    if (!is_image_module(module))
        throw GeminiAnalysisError(QStringLiteral("当前模块不支持图片研究流水线。"), QStringLiteral("schema"));
    if (images.empty())
        throw GeminiAnalysisError(QStringLiteral("图片研究阶段至少需要一张图片。"), QStringLiteral("image"));
    const QStringList lines = {
        QStringLiteral(
            "你是栖木女包产品研发的资深视觉研究员。请用中文输出详细研究文字，不要输出 JSON、Markdown 代码围栏或 URL。"),
        QStringLiteral(
            "第一个输入块是本说明，后续图片按清单编号排列。只依据图片可见内容和用户明确输入，区分事实、推断与未知。"),
        QStringLiteral("模块：") + MODULE_TITLES.at(module) + QStringLiteral("。图片清单：") + image_manifest(images) +
            QStringLiteral("。"),
        QStringLiteral("用户输入 JSON：") + user_inputs_json(request),
        QStringLiteral("关注点：") + focus_of(request) + QStringLiteral("。"),
        brand_line(request),
        RESEARCH_REQUIREMENTS.at(module),
        QStringLiteral("逐图引用只能使用清单中的图片编号和文件名，不得输出本地路径或内部对象 ID。"),
    };
    // Has no response_format: this stage wants free text, which the structure stage later turns
    // into the report.
    Json body = Json::object();
    body["model"] = to_std(model.isEmpty() ? model_candidates(request.model_profile()).first() : model);
    body["input"] = _multimodal_input_blocks(lines.join(QLatin1Char('\n')), images);
    body["store"] = false;
    check_size(body, SIZE_MESSAGE, QStringLiteral("image"));
    return body;
}

Json GeminiAnalysisProvider::build_multimodal_structure_payload(const AnalysisRequest& request,
                                                                const MultimodalResearchBundle& research,
                                                                const QString& model) {
    const QString& module = request.module_key();
    if (!is_image_module(module))
        throw GeminiAnalysisError(QStringLiteral("当前模块不支持图片结构化流水线。"), QStringLiteral("schema"));
    // Both are needed: the text is the sole source for the report, and image_count becomes the
    // upper bound for image_index in the prompt.
    if (research.research_text.trimmed().isEmpty() || research.image_count <= 0)
        throw GeminiAnalysisError(QStringLiteral("图片研究结果为空，无法整理报告。"), QStringLiteral("schema"));
    QStringList manifest;
    for (int i = 0; i < research.filenames.size(); ++i)
        manifest << QStringLiteral("图片 %1=%2").arg(i + 1).arg(research.filenames[i]);
    const QStringList lines = {
        QStringLiteral("你是栖木女包产品研发的资深分析师。请把已完成的图片研究整理为严格符合 JSON Schema 的中文报告。"),
        _COMMON_RULES,
        module_prompt(module),
        STRUCTURE_RULES.at(module),
        QStringLiteral("模块：") + module + QStringLiteral("；关注点：") + focus_of(request) + QStringLiteral("。"),
        QStringLiteral("用户输入 JSON：") + user_inputs_json(request),
        QStringLiteral("图片清单：") + manifest.join(QStringLiteral("；")) +
            QStringLiteral("。image_index 只能使用 1 到 ") + QString::number(research.image_count) +
            QStringLiteral("，逐图证据必须覆盖全部输入图片。"),
        QStringLiteral("本阶段没有图片输入，只能依据下面的阶段 A "
                       "研究文字和用户输入，不得补造图片细节、销量、排名、价格、材质成分或性能。"),
        QStringLiteral("阶段 A 图片研究文字："),
        research.research_text,
    };
    // The check at the top leaves three modules, so the last branch is reached by
    // MODULE_HOT_PRODUCT.
    const Json schema = module == MODULE_BRAND            ? compact_brand_transfer_schema()
                        : module == MODULE_SELLING_POINTS ? compact_selling_transfer_schema()
                                                          : compact_multimodal_analysis_schema(module);
    Json body = Json::object();
    body["model"] = to_std(model.isEmpty() ? model_candidates(request.model_profile()).first() : model);
    // A plain string: the images are not sent again, and the prompt says so to keep the model from
    // inventing visual details.
    body["input"] = to_std(lines.join(QLatin1Char('\n')));
    body["store"] = false;
    body["response_format"] = response_format(schema);
    check_size(body, STRUCTURE_SIZE_MESSAGE, QStringLiteral("schema"));
    return body;
}

Json GeminiAnalysisProvider::build_trend_research_payload(const AnalysisRequest& request, const QString& model) {
    QString period = period_of(request);
    // The prompt already says "最近" before the period, so a leading "近" and one space after it are
    // dropped. The default "近 3 个月" becomes "3 个月" and reads "最近3 个月" instead of "最近近 3 个月". Other
    // wordings pass unchanged.
    if (period.startsWith(u'近')) {
        period.remove(0, 1);
        if (period.startsWith(u' ')) period.remove(0, 1);
    }
    const AnalysisBrandContext& brand = request.brand_context();
    const QStringList lines = {
        QStringLiteral("你是栖木女包产品研发的市场研究员。请务必使用 Google Search 检索当前信息，不要输出 JSON。"),
        QStringLiteral("研究范围：最近") + period + QStringLiteral("女士包袋市场；本次只研究“") +
            dimension_labels(request) + QStringLiteral("”。"),
        QStringLiteral("以中国市场为主，同时关注国际品牌近期新品中的设计信号。"),
        QStringLiteral("区分已经流行、正在上升和仍待验证的方向。"),
        QStringLiteral("每个判断都要说明成因、人群、场景和对产品开发的意义。"),
        QStringLiteral("不得编造销量、市场份额或排名；无法确认的内容必须明确说明。"),
        QStringLiteral("用户关注点：") + focus_of(request) + QStringLiteral("。"),
        QStringLiteral("品牌上下文：") + brand.brand_name() + QStringLiteral("；定位：") + brand.positioning() +
            QStringLiteral("；价格带：") + brand.price_band() + QStringLiteral("。"),
        QStringLiteral("请输出带依据的中文研究文字，供下一阶段整理为结构化报告。"),
    };
    Json body = Json::object();
    body["model"] = to_std(model.isEmpty() ? model_candidates(request.model_profile()).first() : model);
    body["input"] = to_std(lines.join(QLatin1Char('\n')));
    body["store"] = false;
    // The search tool is set regardless of the request's search flag, since this stage is told to
    // work from current search results.
    body["tools"] = google_search_tools();
    return body;
}

Json GeminiAnalysisProvider::build_trend_structure_payload(const AnalysisRequest& request,
                                                           const ResearchBundle& research, const QString& model) {
    QStringList sources;
    for (const ResearchSource& source : research.sources) {
        // Addresses are taken out of title, quote and research text alike, so the model has none
        // to copy into the report; it refers to sources by their id.
        const QString cited = _without_urls(source.cited_text);
        // One line per source, such as "S1：title｜quote". A source without quoted text keeps its
        // line with a note, so its id can still be cited.
        sources << source.source_id + QStringLiteral("：") + _without_urls(source.title) + QStringLiteral("｜") +
                       (cited.isEmpty() ? QStringLiteral("未返回可截取引用文本") : cited);
    }
    // Tells the model outright to leave source_ids empty, so that a missing list does not invite
    // made-up ids.
    if (sources.isEmpty()) sources << QStringLiteral("无可展示来源；所有趋势的 source_ids 必须为空数组。");
    const AnalysisBrandContext& brand = request.brand_context();
    const QStringList lines = {
        QStringLiteral("你是栖木女包产品研发的结构化报告编辑。只整理给定研究资料，不使用任何工具，不自行检索。"),
        QStringLiteral("用户条件：市场分析；") + period_of(request) + QStringLiteral("；维度=") +
            dimension_labels(request) + QStringLiteral("；关注点=") + focus_of(request) + QStringLiteral("。"),
        QStringLiteral("澄岚上下文：") + brand.brand_name() + QStringLiteral("；") + brand.positioning() +
            QStringLiteral("；人群=") + brand.target_age() + QStringLiteral("；价格带=") + brand.price_band() +
            QStringLiteral("。"),
        QStringLiteral("阶段A研究文本："),
        _without_urls(research.research_text),
        QStringLiteral("阶段A真实来源摘要："),
        sources.join(QLatin1Char('\n')),
        QStringLiteral("source_ids 只能引用上面存在的 S 编号；没有来源支撑时返回空数组。"),
        QStringLiteral("不得创造来源编号，不得生成 URL，不得把推断写成销量、份额或排名事实。"),
        QStringLiteral("请输出紧凑的趋势报告，每个趋势的结论、成因、人群、场景、开发动作、风险和置信度都要完整。"),
    };
    Json body = Json::object();
    body["model"] = to_std(model.isEmpty() ? model_candidates(request.model_profile()).first() : model);
    body["input"] = to_std(lines.join(QLatin1Char('\n')));
    body["store"] = false;
    // No tools are set here: this stage may only arrange what the research stage found, and the
    // schema fixes the shape of the answer.
    body["response_format"] = response_format(compact_trend_pipeline_schema());
    return body;
}

QString GeminiAnalysisProvider::_without_urls(const QString& text) {
    // Matches http and https in upper or lower case, up to white space or a bracket. A Markdown
    // link therefore keeps its title and parentheses and loses just the address. The pattern is
    // static, so it is built once and reused.
    static const QRegularExpression address(QStringLiteral("https?://[^\\s\\[\\]()<>]*"),
                                            QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    return out.replace(address, QStringLiteral("[来源链接]"));
}

}  // namespace qimu
