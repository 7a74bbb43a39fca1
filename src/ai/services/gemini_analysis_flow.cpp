/*
 * Carries an analysis from the request to a finished AnalysisReport. analyze_with_progress reads
 * the key, picks the route and hands it to run_with_models as a function of the model name. In a
 * two-stage route the first answer is free text, which is checked and bundled; a second request
 * turns that bundle into JSON, from which the report is mapped. Bundles, diagnostics and the
 * models found working are kept for later inspection. They share inspection_mutex_, which is taken
 * for short copies and must not be held around a stage, since _post_payload takes it too.
 */
#include <QDateTime>
#include <QUrl>

#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_schemas.h"
#include "core/text.h"
#include "core/url.h"

// The routes of an analysis through the Gemini provider: one request, or two stages (research,
// then its restructuring) for web-researched trends and for image analyses, each tried model by
// model in the order of the request's profile.

namespace qimu {

namespace {

const QString PROGRESS_IMAGES = QStringLiteral("正在分析图片……");
const QString PROGRESS_WEB = QStringLiteral("正在联网研究……");
const QString PROGRESS_STRUCTURE = QStringLiteral("正在整理结构化报告……");
const QString NO_SEARCH_WARNING = QStringLiteral("Gemini未实际执行Google Search，本次结果缺少可展示的联网来源。");
// Added to hot-product research that lacks it. The first line must keep the words that
// _ensure_research_sections searches for, or a text that already has the block would look as if it
// had none.
const QStringList HOT_PRODUCT_BOUNDARY_BLOCK = {
    QStringLiteral("图片无法确认："),
    QStringLiteral("- 单张外观图无法确认内部结构；"),
    QStringLiteral("- 无法确认真实皮料成分；"),
    QStringLiteral("- 无法确认实际重量；"),
    QStringLiteral("- 无法确认生产成本；"),
    QStringLiteral("- 无法确认耐磨、防水、承重等性能；"),
    QStringLiteral("- 无法确认真实销量和市场转化。"),
};

GeminiAnalysisError schema_error(const QString& message) {
    return GeminiAnalysisError(message, QStringLiteral("schema"));
}

// Storing and looking up in available_models_ both go through this form, so " Deep " and "deep"
// share one entry. A blank profile counts as fast.
QString profile_key(const QString& profile) {
    const QString key = profile.trimmed().toLower();
    return key.isEmpty() ? QStringLiteral("fast") : key;
}

// T and Z are quoted as literal text. The Z holds because the time is taken in UTC.
QString utc_now() { return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")); }

// The callback may be empty: analyze passes none.
void report(const AnalysisProvider::ProgressCallback& progress, const QString& text) {
    if (progress) progress(text);
}

// The answer's "usage" map, else its "usageMetadata" map, else an empty map.
Json usage_of(const Json& answer) {
    // A "usage" that is there but is no object, null for instance, does not end the search; the
    // second name is still tried.
    for (const char* key : {"usage", "usageMetadata"})
        if (const auto it = answer.find(key); it != answer.end() && it->is_object()) return *it;
    return Json::object();
}

// The model's text blocks, each trimmed, empty ones dropped, joined by line breaks.
QString research_text_of(const Json& answer) {
    QStringList parts;
    for (const Json& block : GeminiAnalysisProvider::_model_text_blocks(answer)) {
        const QString text = python_strip(json_loose_text(block.value("text", Json())));
        if (!text.isEmpty()) parts.append(text);
    }
    // An empty result means that no block held text. The function does not throw for it; both
    // callers turn it into a schema error with their own wording.
    return python_strip(parts.join(u'\n'));
}

// Lets a title be found even when the model spaces it out: "共同 特征" is compared as "共同特征".
QString without_white_space(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (!c.isSpace()) out.append(c);
    return out;
}

// Takes one string or a list. Blank queries are dropped and repeats kept, as parse_research_bundle
// removes those later. Other kinds, null included, add nothing.
void add_queries(const Json& value, QStringList& queries) {
    if (value.is_string()) {
        const QString query = python_strip(from_std(value.get<std::string>()));
        if (!query.isEmpty()) queries.append(query);
    } else if (value.is_array()) {
        for (const Json& item : value) {
            const QString query = python_strip(json_value_text(item));
            if (!query.isEmpty()) queries.append(query);
        }
    }
}

// Depth first over the whole answer: an object's values in order, a list's items in order.
void walk_search_calls(const Json& value, bool& found, QStringList& queries) {
    if (value.is_object()) {
        if (const auto type = value.find("type");
            type != value.end() && type->is_string() &&
            from_std(type->get<std::string>()).toLower() == QLatin1String("google_search_call")) {
            found = true;
            const auto arguments = value.find("arguments");
            // The first place that exists wins: an arguments object, then queries beside the type,
            // then a single query. If arguments is an object without queries, the outer fields are
            // not looked at and nothing is added, though found stays true.
            if (arguments != value.end() && arguments->is_object())
                add_queries(arguments->value("queries", Json()), queries);
            else if (value.contains("queries"))
                add_queries(value.at("queries"), queries);
            else
                add_queries(value.value("query", Json()), queries);
        }
        // The walk also goes on below a matching call, so a call nested in another one is counted
        // as well.
        for (const auto& [key, item] : value.items()) walk_search_calls(item, found, queries);
    } else if (value.is_array()) {
        for (const Json& item : value) walk_search_calls(item, found, queries);
    }
}

}  // namespace

// ---- Answers

Json GeminiAnalysisProvider::_parse_interaction_mapping(const QByteArray& body, const QString& api_key) {
    Json answer;
    try {
        answer = parse_json(body);
    } catch (const std::exception&) {
        throw schema_error(QStringLiteral("Google 响应无法解析。"));
    }
    if (!answer.is_object()) throw schema_error(QStringLiteral("Google 响应类型无效。"));
    // A body that parses can still describe a run that failed, so its own status is examined. A
    // missing or non-text status becomes an empty string, which matches none of the failure words.
    const auto status_it = answer.find("status");
    const QString status = status_it != answer.end() && status_it->is_string()
                               ? from_std(status_it->get<std::string>()).toLower()
                               : QString();
    if (status == u"failed" || status == u"canceled" || status == u"cancelled" || status == u"incomplete") {
        const Json details = _google_error_details(answer, api_key);
        const QString message = from_std(details["message"].get<std::string>());
        // A cancelled run gets a category of its own so that callers can tell it from service
        // trouble. Neither category is model_unavailable, so run_with_models does not try another
        // model after it.
        const bool cancelled = status == u"canceled" || status == u"cancelled";
        // Without a message from the service the status word fills in, as in "Interactions 状态为
        // incomplete".
        throw GeminiAnalysisError(QStringLiteral("Gemini 分析未完成：") +
                                      (message.isEmpty() ? QStringLiteral("Interactions 状态为 ") + status : message),
                                  cancelled ? QStringLiteral("cancelled") : QStringLiteral("service"), 0,
                                  from_std(details["status"].get<std::string>()), details);
    }
    return answer;
}

// Sources are numbered by the first appearance of their address, and each usable citation becomes
// a span that points to its source. Citations of A, B and A again give the sources S01 and S02 and
// the spans S01, S02, S01.
ResearchBundle GeminiAnalysisProvider::parse_research_bundle(const Json& answer, const QString& model) {
    ResearchBundle bundle;
    bundle.research_text = research_text_of(answer);
    if (bundle.research_text.isEmpty()) throw schema_error(QStringLiteral("Gemini 联网研究完成，但没有返回研究文本。"));

    bool searched = false;
    QStringList queries;
    walk_search_calls(answer, searched, queries);
    // Keeps the first of equal queries, so the order of the searches survives.
    for (const QString& query : queries)
        if (!bundle.search_queries.contains(query)) bundle.search_queries.append(query);

    QMap<QString, QString> ids;  // address → source id
    for (const GeminiCitationAnnotation& citation : _citation_annotations(answer)) {
        const QString url = python_strip(citation.url);
        // A citation that fails this test or the host test is skipped before a number is given
        // out, so the source numbers have no gaps.
        if (!_safe_http_url(url)) continue;
        const QString host = url_hostname(url_network_location(url));
        if (host.isEmpty()) continue;
        // The first citation of an address supplies the title and cited text of the source; later
        // ones add just a span.
        if (!ids.contains(url)) {
            const int number = int(bundle.sources.size()) + 1;
            ResearchSource source;
            // Padded to two digits: 3 gives S03, and 100 gives S100.
            source.source_id = QStringLiteral("S%1").arg(number, 2, 10, QLatin1Char('0'));
            const QString title = python_strip(citation.title);
            source.title = title.isEmpty() ? python_strip(host) : title;
            source.domain = host.toLower();
            if (source.domain.startsWith(QLatin1String("www."))) source.domain = source.domain.mid(4);
            source.url = url;
            source.cited_text = python_strip(citation.cited_text);
            source.start_index = citation.start_index;
            source.end_index = citation.end_index;
            // The id has to be stored before the next line moves source away.
            ids.insert(url, source.source_id);
            bundle.sources.push_back(std::move(source));
        }
        bundle.cited_spans.push_back(
            {ids.value(url), python_strip(citation.cited_text), citation.start_index, citation.end_index});
    }
    // Both signs are needed: a search call without a usable source counts as not searched, and so
    // do sources without a search call. The bundle is returned either way, with a warning in the
    // second case.
    bundle.search_performed = searched && !bundle.sources.empty();
    if (!bundle.search_performed) bundle.warnings.append(NO_SEARCH_WARNING);
    bundle.model_id = model;
    bundle.generated_at = utc_now();
    return bundle;
}

// ---- The image pipeline

QString GeminiAnalysisPipeline::_ensure_research_sections(const AnalysisRequest& request,
                                                          const std::vector<PreparedGeminiImage>& images,
                                                          const QString& research_text) {
    const QString module = request.module_key();
    QStringList titles;
    if (module == MODULE_BRAND) {
        // Each image needs a heading with its own index: images 1 and 2 require 图片1可见内容 and
        // 图片2可见内容 besides the four common titles.
        for (const PreparedGeminiImage& image : images)
            titles.append(QStringLiteral("图片%1可见内容").arg(image.image_index()));
        titles += {QStringLiteral("共同特征"), QStringLiteral("不一致之处"), QStringLiteral("无法确认的信息"),
                   QStringLiteral("品牌初步结论")};
    } else if (module == MODULE_HOT_PRODUCT) {
        titles = {QStringLiteral("图片中明确可见"), QStringLiteral("合理推断")};
    } else if (module == MODULE_SELLING_POINTS) {
        titles = {QStringLiteral("款式可见特征"), QStringLiteral("场景氛围"), QStringLiteral("潜在使用痛点"),
                  QStringLiteral("无法确认性能")};
    } else {
        // Other modules have no required sections, so their text passes as it came.
        return research_text;
    }
    const QString compact = without_white_space(research_text);
    QStringList missing;
    // The title may stand anywhere in the text; its place and order are not tested. Missing titles
    // are collected first, so that one error names them all.
    for (const QString& title : titles)
        if (!compact.contains(title)) missing.append(title);
    if (!missing.isEmpty())
        throw schema_error(QStringLiteral("Gemini 图片研究缺少必要分区：") + missing.join(QStringLiteral("、")) +
                           QStringLiteral("。"));
    // For a hot product the boundary section may be absent: it is supplied here, while the titles
    // above are required and lead to an error.
    if (module == MODULE_HOT_PRODUCT && !research_text.contains(QStringLiteral("图片无法确认"))) {
        // Trailing white space is cut so that exactly one blank line separates the text from the
        // block.
        QString text = research_text;
        while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
        return text + QStringLiteral("\n\n") + HOT_PRODUCT_BOUNDARY_BLOCK.join(u'\n');
    }
    return research_text;
}

// First stage of the image route. The bundle has to carry what the second stage needs, because
// structure_report is not given the prepared images.
MultimodalResearchBundle GeminiAnalysisPipeline::collect_multimodal_research(
    const AnalysisRequest& request, const std::vector<PreparedGeminiImage>& images, const QString& model,
    const QString& api_key) {
    const Json payload = provider_.build_multimodal_research_payload(request, images, model);
    const GeminiAnalysisHttpResponse response =
        provider_._post_payload(payload, request, api_key, QStringLiteral("multimodal_research"));
    const Json answer = GeminiAnalysisProvider::_parse_interaction_mapping(response.body, api_key);
    const QString text = research_text_of(answer);
    if (text.isEmpty()) throw schema_error(QStringLiteral("Gemini 图片研究完成，但没有返回研究文字。"));

    MultimodalResearchBundle bundle;
    bundle.research_text = _ensure_research_sections(request, images, text);
    bundle.image_count = int(images.size());
    for (const PreparedGeminiImage& image : images) {
        bundle.filenames.append(image.filename());
        bundle.image_diagnostics.push_back(image.safe_diagnostics());
    }
    bundle.model_id = model;
    bundle.generated_at = utc_now();
    bundle.usage_summary = usage_of(answer);
    // Locked only now, as _post_payload above takes the same mutex. A stage that throws earlier
    // stores no bundle.
    const std::lock_guard lock(provider_.inspection_mutex_);
    provider_.last_multimodal_research_bundle_ = bundle;
    return bundle;
}

// Second stage of the image route. The pair holds the whole answer first and the object parsed
// from it second; map_to_analysis_report needs the first for usage and citations and the second
// for content.
std::pair<Json, Json> GeminiAnalysisPipeline::structure_report(const AnalysisRequest& request,
                                                               const MultimodalResearchBundle& research,
                                                               const QString& model, const QString& api_key) {
    const Json payload = provider_.build_multimodal_structure_payload(request, research, model);
    const GeminiAnalysisHttpResponse response =
        provider_._post_payload(payload, request, api_key, QStringLiteral("multimodal_structure"));
    return GeminiAnalysisProvider::_parse_structured_body(response.body, api_key);
}

AnalysisReport GeminiAnalysisPipeline::map_to_analysis_report(const AnalysisRequest& request,
                                                              const std::vector<PreparedGeminiImage>& images,
                                                              const MultimodalResearchBundle& research,
                                                              const Json& structure_answer, const Json& compact_object,
                                                              const QString& model) {
    Json compact = compact_object;
    const QString module = request.module_key();
    // The two branches act only when their key is present. Data of another shape goes on to the
    // expansion as it came.
    if (module == MODULE_BRAND && compact.contains("dimensions")) {
        Json limitations = compact.value("limitations", Json::array());
        // value() supplies its default only for a missing key. A text stored under limitations
        // must be replaced too, because push_back on a string throws.
        if (!limitations.is_array()) limitations = Json::array();
        const QString no_price = QStringLiteral("未见价格信息");
        const bool mentioned = std::any_of(limitations.begin(), limitations.end(),
                                           [&](const Json& item) { return json_loose_text(item).contains(no_price); });
        // Restores a remark that the second stage dropped, without doubling it. If the research
        // says 未见价格信息 and limitations is empty, one entry is added; if an entry already contains
        // these words, none is.
        if (research.research_text.contains(no_price) && !mentioned) limitations.push_back(to_std(no_price));
        compact["limitations"] = std::move(limitations);
    } else if (module == MODULE_SELLING_POINTS && compact.contains("product_positioning")) {
        // _expand_compact_data has no parameter for the research text, so it travels inside the
        // data under this key.
        compact["_research_text"] = to_std(research.research_text);
    }
    // Expansion must come before validation, because the checks are applied to the expanded form.
    const Json data = GeminiAnalysisProvider::_expand_compact_data(compact, request, images);
    GeminiAnalysisProvider::_validate_structured_data(data, request);
    Json combined = structure_answer;
    // The report covers two requests, so the usage of the second answer is replaced, in a copy, by
    // a map with one entry per stage.
    combined["usage"] = Json{{"research", research.usage_summary}, {"structure", usage_of(structure_answer)}};
    return GeminiAnalysisProvider::_map_report(data, combined, request, images, model,
                                               GeminiAnalysisProvider::_citation_annotations(structure_answer));
}

// ---- Routes

QStringList GeminiAnalysisProvider::model_order(const QString& profile) const {
    const QStringList candidates = model_candidates(profile);
    QStringList order;
    {
        // The model last known to work for this profile goes to the front: candidates A, B, C with
        // B stored give B, A, C. It is tried even if the candidates no longer list it. The block
        // ends the lock before the merge.
        const std::lock_guard lock(inspection_mutex_);
        const QString cached = available_models_.value(profile_key(profile));
        if (!cached.isEmpty()) order.append(cached);
    }
    for (const QString& model : candidates)
        if (!order.contains(model)) order.append(model);
    return order;
}

// attempt covers a whole route, so falling back to the next model repeats both stages and never
// mixes research from one model with structuring by another.
template <typename Attempt>
AnalysisReport GeminiAnalysisProvider::run_with_models(const AnalysisRequest& request, Attempt attempt) {
    const QStringList order = model_order(request.model_profile());
    for (qsizetype i = 0; i < order.size(); ++i) {
        try {
            AnalysisReport result = attempt(order.at(i));
            // Taken after attempt has returned, because the stages lock the same mutex.
            const std::lock_guard lock(inspection_mutex_);
            available_models_.insert(profile_key(request.model_profile()), order.at(i));
            last_model_id_ = order.at(i);
            return result;
        } catch (const GeminiAnalysisError& error) {
            // Only an unavailable model is worth another try; a cancelled run or a schema error
            // goes straight to the caller. The last candidate's error is rethrown too, so the real
            // cause is seen: with two models, i + 1 == 2 ends the search at the second.
            if (error.category() != u"model_unavailable" || i + 1 == order.size()) throw;
        }
    }
    // Reached only when the order is empty; otherwise the last turn of the loop returns or throws.
    throw GeminiAnalysisError(QStringLiteral("Gemini 分析模型配置无效。"), QStringLiteral("model"));
}

AnalysisReport GeminiAnalysisProvider::analyze(const AnalysisRequest& request) {
    return analyze_with_progress(request, {});
}

AnalysisReport GeminiAnalysisProvider::analyze_with_progress(const AnalysisRequest& request,
                                                             const ProgressCallback& progress) {
    // Read once and handed down, so both stages and any fallback model work with the same key even
    // if the stored one changes meanwhile.
    const QString api_key = _read_key();
    _raise_if_cancelled(request.cancellation_token());
    const QString module = request.module_key();
    // A trend request with images, or without web search, does not qualify and ends in the single
    // request at the bottom.
    if (module == MODULE_TREND && request.use_google_search() && request.image_paths().isEmpty()) {
        {
            // Cleared before the first model is tried, so that after a failure the getters do not
            // show the results of an earlier trend run.
            const std::lock_guard lock(inspection_mutex_);
            last_pipeline_diagnostics_ = Json::object();
            last_research_bundle_.reset();
            last_compact_trend_report_.reset();
        }
        return run_with_models(
            request, [&](const QString& model) { return run_trend_stages(request, model, api_key, progress); });
    }

    // Prepared once, outside the model loop, so that a fallback model reuses the same images.
    const std::vector<PreparedGeminiImage> images = _prepare_images(request);
    if (module != MODULE_TREND && !images.empty()) {
        {
            const std::lock_guard lock(inspection_mutex_);
            last_pipeline_diagnostics_ = Json::object();
            last_multimodal_research_bundle_.reset();
        }
        return run_with_models(
            request, [&](const QString& model) { return run_image_stages(request, images, model, api_key, progress); });
    }

    const Json& own = request.report_schema();
    // Null and {} both mean that the caller brought no schema. The built-in one is then chosen by
    // module and analysis mode, and either kind is sanitized before use.
    const bool has_own = !own.is_null() && !own.empty();
    const Json schema = sanitize_json_schema(has_own ? own : compact_wire_schema(module, request.analysis_mode()));
    // The payload depends on the model, so it is built anew for each attempt, after a check for
    // cancellation.
    return run_with_models(request, [&](const QString& model) {
        _raise_if_cancelled(request.cancellation_token());
        return _execute(build_payload(request, images, model, schema), request, images, model, api_key);
    });
}

AnalysisReport GeminiAnalysisProvider::run_image_stages(const AnalysisRequest& request,
                                                        const std::vector<PreparedGeminiImage>& images,
                                                        const QString& model, const QString& api_key,
                                                        const ProgressCallback& progress) {
    _raise_if_cancelled(request.cancellation_token());
    report(progress, PROGRESS_IMAGES);
    const MultimodalResearchBundle research =
        analysis_pipeline_.collect_multimodal_research(request, images, model, api_key);
    // Asked again between the stages, so that a run cancelled during the research does not send
    // the second request.
    _raise_if_cancelled(request.cancellation_token());
    report(progress, PROGRESS_STRUCTURE);
    const auto [answer, compact] = analysis_pipeline_.structure_report(request, research, model, api_key);
    // The prepared images are needed once more for the mapping, as the bundle holds only their
    // count, names and diagnostics.
    return analysis_pipeline_.map_to_analysis_report(request, images, research, answer, compact, model);
}

AnalysisReport GeminiAnalysisProvider::run_trend_stages(const AnalysisRequest& request, const QString& model,
                                                        const QString& api_key, const ProgressCallback& progress) {
    _raise_if_cancelled(request.cancellation_token());
    report(progress, PROGRESS_WEB);
    const GeminiAnalysisHttpResponse research_response =
        _post_payload(build_trend_research_payload(request, model), request, api_key, QStringLiteral("research"));
    const Json research_answer = _parse_interaction_mapping(research_response.body, api_key);
    const ResearchBundle bundle = parse_research_bundle(research_answer, model);
    {
        const std::lock_guard lock(inspection_mutex_);
        // Stored before the second request, so the research can still be inspected when the
        // structuring fails.
        last_research_bundle_ = bundle;
    }

    _raise_if_cancelled(request.cancellation_token());
    report(progress, PROGRESS_STRUCTURE);
    const GeminiAnalysisHttpResponse structure_response = _post_payload(
        build_trend_structure_payload(request, bundle, model), request, api_key, QStringLiteral("structure"));
    const auto [structure_answer, object] = _parse_structured_body(structure_response.body, api_key);
    const CompactTrendReport compact = CompactTrendReport::from_mapping(object);
    {
        const std::lock_guard lock(inspection_mutex_);
        last_compact_trend_report_ = compact;
    }
    const Json usage{{"research", usage_of(research_answer)}, {"structure", usage_of(structure_answer)}};
    QString label;
    // Compares normalized profile names. If none matches, the label stays empty and is passed on
    // like that.
    for (const auto& [key, profile] : model_profiles_)
        if (key == profile_key(request.model_profile())) label = profile.label;
    return AnalysisReportMapper::map_trend(bundle, compact, request, model, label, _fingerprint(request), usage);
}

// Sends one stage and files its diagnostics under the stage's name, after success and after a
// GeminiAnalysisError alike.
GeminiAnalysisHttpResponse GeminiAnalysisProvider::_post_payload(const Json& payload, const AnalysisRequest& request,
                                                                 const QString& api_key, const QString& stage) {
    const auto keep_stage = [&] {
        // Fetched before the lock is taken, so the call does not run under inspection_mutex_.
        const Json diagnostics = last_request_diagnostics();
        const std::lock_guard lock(inspection_mutex_);
        // Stages add to the same map: a complete image run leaves multimodal_research and
        // multimodal_structure. A fallback model overwrites the entries of the model before it.
        Json all = last_pipeline_diagnostics_;
        all[to_std(stage)] = diagnostics;
        last_pipeline_diagnostics_ = std::move(all);
    };
    try {
        GeminiAnalysisHttpResponse response =
            _post_interactions(payload, api_key, request.timeout(), request.cancellation_token().get(), stage);
        keep_stage();
        return response;
    } catch (const GeminiAnalysisError&) {
        keep_stage();  // a failed stage is the one worth inspecting
        throw;
    }
}

// The single-request route: everything from the raw body to the report is left to parse_response.
AnalysisReport GeminiAnalysisProvider::_execute(const Json& payload, const AnalysisRequest& request,
                                                const std::vector<PreparedGeminiImage>& images, const QString& model,
                                                const QString& api_key) {
    const GeminiAnalysisHttpResponse response =
        _post_interactions(payload, api_key, request.timeout(), request.cancellation_token().get());
    return parse_response(response.body, request, images, model, api_key);
}

// ---- Connection test

GeminiAnalysisConnectionStatus GeminiAnalysisProvider::test_connection(int timeout,
                                                                       const AnalysisCancellationToken* token) {
    // Asks for each candidate model with a plain GET on its address, so no analysis is run.
    const QString api_key = _read_key();
    QMap<QString, QString> models;
    QStringList unavailable;
    for (const QString& profile : {QStringLiteral("fast"), QStringLiteral("deep")}) {
        // Candidates are asked in configured order, and the first 2xx answer settles the profile.
        // Unlike in model_order, a stored model gets no preference.
        for (const QString& model : model_candidates(profile)) {
            _raise_if_cancelled(token);
            // The name becomes part of a URL, so it is percent-encoded: a slash turns into %2F and
            // cannot open a further path segment. The last argument has ~ encoded too, which Qt
            // would otherwise leave alone.
            const QString url =
                QString(model_url_)
                    .replace(QStringLiteral("{model}"), QString::fromLatin1(QUrl::toPercentEncoding(model, {}, "~")));
            const GeminiAnalysisHttpResponse response =
                _request(QStringLiteral("GET"), url, api_key, std::nullopt, timeout, token);
            if (response.status >= 200 && response.status < 300) {
                models.insert(profile, model);
                break;
            }
            // These two statuses concern the key or its rights, so the test ends at once. Others,
            // such as 404, lead to the next candidate.
            if (response.status == 401 || response.status == 403) throw _http_error(response, api_key);
        }
        if (models.contains(profile)) {
            // A model stored here is the first one tried by the next analysis with this profile,
            // through model_order.
            const std::lock_guard lock(inspection_mutex_);
            available_models_.insert(profile, models.value(profile));
        } else {
            unavailable.append(profile);
        }
    }
    // The fast profile alone decides success. A deep profile without a model shows up in the
    // message and in the unavailable list.
    const bool success = models.contains(QStringLiteral("fast"));
    const QString message = success
                                ? QStringLiteral("Gemini 分析连接成功：Key 与快速模型可用；") +
                                      (models.contains(QStringLiteral("deep")) ? QStringLiteral("深度模型可用")
                                                                               : QStringLiteral("深度模型当前不可用")) +
                                      QStringLiteral("；正式分析可能消耗 API 配额。")
                                : QStringLiteral("Gemini Key 可读取，但快速分析模型不可用。");
    return GeminiAnalysisConnectionStatus(success, message, models, unavailable);
}

// ---- Inspection

QMap<QString, QString> GeminiAnalysisProvider::available_models() const {
    // This getter and those below return copies made under the lock, so a caller can keep the
    // result while another run replaces the member.
    const std::lock_guard lock(inspection_mutex_);
    return available_models_;
}

// Names the model of the last successful analysis; a failed one leaves the earlier name in place.
QString GeminiAnalysisProvider::last_model_id() const {
    const std::lock_guard lock(inspection_mutex_);
    return last_model_id_;
}

Json GeminiAnalysisProvider::last_pipeline_diagnostics() const {
    const std::lock_guard lock(inspection_mutex_);
    return last_pipeline_diagnostics_;
}

// Reset when a trend run with web search starts and filled once its research stage is through.
std::optional<ResearchBundle> GeminiAnalysisProvider::last_research_bundle() const {
    const std::lock_guard lock(inspection_mutex_);
    return last_research_bundle_;
}

// Set one stage after the research bundle, so when the structuring fails this one is empty while
// the bundle is filled.
std::optional<CompactTrendReport> GeminiAnalysisProvider::last_compact_trend_report() const {
    const std::lock_guard lock(inspection_mutex_);
    return last_compact_trend_report_;
}

// Reset at the start of an image run; a trend run leaves the value as it was.
std::optional<MultimodalResearchBundle> GeminiAnalysisProvider::last_multimodal_research_bundle() const {
    const std::lock_guard lock(inspection_mutex_);
    return last_multimodal_research_bundle_;
}

}  // namespace qimu
