/*
 * Runs GeminiAnalysisProvider against canned HTTP answers and checks which requests go out, in
 * what order, and what the provider remembers afterwards. A Fixture joins the provider to a
 * QueueTransport; answers are pushed before a run and popped one per request, so the push order is
 * the expected request order. Helpers build the answer bodies, pictures and requests, and tests
 * then read the recorded calls, the progress texts and the provider's last_* and model getters.
 * Some tests skip the transport and call the static parsers directly. The threaded test brings its
 * own stateless transport, because the queue has no lock.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <QImage>
#include <QTemporaryDir>

#include "ai/services/gemini_analysis_provider.h"
#include "core/json.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace qimu;

namespace {

const QString KEY = QStringLiteral("AIzaSyTESTKEY0123456789abcdefXYZ");
// The provider puts a model id in place of {model}; connection_test checks the resulting address.
const QString MODEL_URL = QStringLiteral("https://gemini.test/v1beta/models/{model}");

Json fixture_json(const QString& name) {
    return parse_json(test::read_file(test::fixture(QStringLiteral("ai/gemini_answers/") + name)));
}

// A completed Interactions answer whose model output is `text`, with extra steps before it.
QByteArray answer_text(const QString& text, const Json& extra_steps = Json::array(), const Json& annotations = {}) {
    // A null annotations argument leaves the key out entirely, which is how a plain answer without
    // citations is made.
    Json block = {{"type", "text"}, {"text", to_std(text)}};
    if (!annotations.is_null()) block["annotations"] = annotations;
    // Works on a copy, then appends the model output last, so any search call steps come before
    // the text as they would in a searched answer.
    Json steps = extra_steps;
    steps.push_back({{"type", "model_output"}, {"content", Json::array({block})}});
    // The token count of 7 is read back as usage_summary in stage_b_unavailable_reruns_stage_a, so
    // the two must change together.
    return QByteArray::fromStdString(
        Json{{"status", "completed"}, {"usage", {{"total_tokens", 7}}}, {"steps", steps}}.dump());
}

// The report is encoded twice: dumped to a string, then stored as the text of a block. The
// provider has to parse the model text a second time to reach it.
QByteArray answer_json(const Json& data) { return answer_text(from_std(data.dump())); }

// The compact trend answer with every finding complete, so it passes validation.
Json valid_trend() {
    Json data = fixture_json(QStringLiteral("compact_trend.json"));
    // Fills only lists that are absent or empty and keeps what the fixture already has, so the
    // answer stays close to the stored one.
    for (Json& finding : data["key_findings"])
        for (const char* key : {"evidence", "development_actions", "risks"})
            if (!finding.contains(key) || finding[key].empty()) finding[key] = Json::array({"待补充的内容"});
    return data;
}

// One recorded request. The payload is a null Json when the request had no body, as with the GETs
// of the connection test.
struct Exchange {
    QString method, url;
    Json payload;
};

// Answers in order from a queue; "model" of every body and every GET address are recorded.
class QueueTransport : public GeminiAnalysisTransport {
public:
    void push(int status, const QByteArray& body = "{}") { queue_.push_back({status, body, {}}); }

    GeminiAnalysisHttpResponse request(const QString& method, const QString& url, const QString&,
                                       const std::optional<QByteArray>& payload, int,
                                       const AnalysisCancellationToken* token) override {
        // Checked before recording and before taking an answer, so a cancelled request leaves both
        // the call list and the queue untouched.
        _raise_if_cancelled(token);
        calls.push_back({method, url, payload ? parse_json(*payload) : Json()});
        // An extra request aborts the whole test program instead of reading the front of an empty
        // queue. Tests rely on this: pushing exactly one answer also asserts that nothing is
        // retried.
        if (queue_.empty()) qFatal("unexpected request to %s", qPrintable(url));
        GeminiAnalysisHttpResponse response = queue_.front();
        queue_.pop_front();
        return response;
    }

    // Meant for runs in which all calls carry a JSON body. connection_test, whose calls carry
    // none, reads the recorded addresses instead.
    QStringList models() const {
        QStringList out;
        for (const Exchange& call : calls) out.append(json_loose_text(call.payload.value("model", Json())));
        return out;
    }

    std::vector<Exchange> calls;

private:
    std::deque<GeminiAnalysisHttpResponse> queue_;
};

// Builds a store with an empty in-memory secret backend, so the environment map is the only place
// a key can come from. A null key leaves the variable out and the store has no key at all; an
// empty but non-null string would still be inserted.
std::shared_ptr<GeminiCredentialStore> key_store(const QString& key) {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    auto backend = std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);
    QHash<QString, QString> environ;
    if (!key.isNull()) environ.insert(ENVIRONMENT_VARIABLE, key);
    return std::make_shared<GeminiCredentialStore>(backend, environ);
}

// The transport is shared with the provider so a test can push answers and inspect calls after
// handing it over. Progress texts pile up over several runs of one Fixture; nothing clears them.
struct Fixture {
    std::shared_ptr<QueueTransport> transport = std::make_shared<QueueTransport>();
    std::unique_ptr<GeminiAnalysisProvider> provider;
    QStringList progress;

    explicit Fixture(const QString& key = KEY) {
        GeminiAnalysisProviderOptions options;
        options.interactions_url = QStringLiteral("https://gemini.test/v1beta/interactions");
        options.model_url = MODEL_URL;
        // Waiting is replaced by a no-op, so tests that go through a retry take no real time.
        options.sleep_fn = [](double) {};
        provider = std::make_unique<GeminiAnalysisProvider>(key_store(key), transport, options);
    }

    // The callback captures this Fixture, so the Fixture must outlive the call.
    AnalysisReport run(const AnalysisRequest& request) {
        return provider->analyze_with_progress(request, [this](const QString& text) { progress.append(text); });
    }
};

// Returns a copy of the error so its message and category can be checked after the catch. Other
// exception types pass through to the caller, and an action that throws nothing aborts the
// program.
GeminiAnalysisError error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const GeminiAnalysisError& error) {
        return error;
    }
    qFatal("a GeminiAnalysisError was expected");
}

QString image_path(int n) {
    // The directory is static, so pictures are written once, reused by later tests and removed at
    // program exit. The file names matter: stage_b_unavailable_reruns_stage_a expects look-1.png
    // and look-2.png.
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("look-%1.png").arg(n));
    if (!QFile::exists(path)) {
        QImage image(48, 32, QImage::Format_RGB32);
        // The hue sets the pictures apart: number 1 gets 40, number 2 gets 80. It wraps at 360, so
        // number 9 gets 0 and number 10 has the same colour as number 1.
        image.fill(QColor::fromHsv(n * 40 % 360, 160, 200));
        image.save(path);
    }
    return path;
}

// Pictures are numbered from 1, and a count of 0 leaves the path list empty, which selects the
// text-only routes.
AnalysisRequest request_for(const QString& module, int images, bool search = false, const QString& profile = "fast") {
    AnalysisRequestFields fields;
    fields.module_key = module;
    for (int i = 1; i <= images; ++i) fields.image_paths.append(image_path(i));
    fields.use_google_search = search;
    fields.model_profile = profile;
    return AnalysisRequest(fields);
}

// Has a section for exactly two pictures plus the shared ones, so it suits brand requests with two
// images. The closing remark about no price information is what the limitations check looks for,
// and brand_sections_data edits the title of picture 2.
const QString BRAND_RESEARCH = QStringLiteral(
    "图片 1 可见内容：软皮托特，金扣。\n图片 2 可见内容：米白翻盖。\n共同特征：软结构。\n不一致之处：扣件。\n"
    "无法确认的信息：皮料。\n品牌初步结论：轻通勤，未见价格信息。");

QByteArray brand_transfer_answer() {
    Json data = fixture_json(QStringLiteral("brand_transfer.json"));
    return answer_json(data);
}

QByteArray trend_research_answer() {
    // Covers the query clean-up: a type in mixed case, a query with blanks, a duplicate, an empty
    // one, and a step with a single "query" in place of a list. What should remain is 托特 and 马鞍包.
    const Json search =
        Json::array({{{"type", "Google_Search_Call"}, {"arguments", {{"queries", {" 托特 ", "托特", ""}}}}},
                     {{"type", "google_search_call"}, {"query", "马鞍包"}}});
    // Five citations that should give two sources and three spans. The first two are one address
    // once blanks are trimmed, the ftp one and the one without a host are dropped, and the last is
    // a second source.
    const Json annotations = Json::array({
        {{"type", "url_citation"},
         {"url", " https://WWW.Example.com/a "},
         {"title", ""},
         {"start_index", 0},
         {"end_index", 2}},
        {{"type", "url_citation"},
         {"url", "https://WWW.Example.com/a"},
         {"title", "甲"},
         {"start_index", 2},
         {"end_index", 4}},
        {{"type", "url_citation"}, {"url", "ftp://files.test/x"}, {"start_index", 0}, {"end_index", 1}},
        {{"type", "url_citation"}, {"url", "https:///nohost"}, {"start_index", 0}, {"end_index", 1}},
        {{"type", "url_citation"},
         {"url", "https://news.test/b"},
         {"title", "乙"},
         {"start_index", 4},
         {"end_index", 6}},
    });
    return answer_text(QStringLiteral("托特包在通勤场景持续走强。"), search, annotations);
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// of the same name. Providers are local to a test function, which runs anew for each row, so model
// choices cached in one case cannot reorder another.
class TstAiGeminiProvider : public QObject {
    Q_OBJECT

private slots:
    void routes_data();
    void routes();
    void stage_b_unavailable_reruns_stage_a();
    void cache_orders_later_runs();
    void server_error_is_not_a_model_change();
    void hot_product_boundary_block_data();
    void hot_product_boundary_block();
    void brand_sections_data();
    void brand_sections();
    void research_bundle();
    void research_without_search_call();
    void incomplete_answer_data();
    void incomplete_answer();
    void connection_test_data();
    void connection_test();
    void missing_key_comes_first();
    void own_report_schema_is_sent();
    void four_threads_share_one_provider();
};

void TstAiGeminiProvider::routes_data() {
    QTest::addColumn<QString>("module");
    QTest::addColumn<int>("images");
    QTest::addColumn<bool>("search");
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<QStringList>("progress");
    QTest::addColumn<QStringList>("stages");  // pipeline stages recorded
    QTest::addColumn<QList<bool>>("tools");   // per request: the Google Search tool sent

    // Search without pictures takes two requests: the first carries the search tool and returns
    // prose with citations, the second turns that into the report and carries no tool.
    QTest::newRow("trend, search, no images")
        << MODULE_TREND << 0 << true
        << QList<QByteArray>{trend_research_answer(), answer_json(fixture_json("trend_compact.json"))}
        << QStringList{"正在联网研究……", "正在整理结构化报告……"} << QStringList{"research", "structure"}
        << QList<bool>{true, false};
    // A single picture changes the route: search and report are asked for in one request, so no
    // stage is recorded and no progress text is sent.
    QTest::newRow("trend, search, one image: one request")
        << MODULE_TREND << 1 << true << QList<QByteArray>{answer_json(valid_trend())}
        << QStringList{} << QStringList{} << QList<bool>{true};
    QTest::newRow("trend without search")
        << MODULE_TREND << 0 << false << QList<QByteArray>{answer_json(valid_trend())}
        << QStringList{} << QStringList{} << QList<bool>{false};
    Json brand = fixture_json("compact_brand_multimodal.json");
    // The request has no pictures, so the picture evidence of the stored answer is emptied to
    // match it.
    brand["image_evidence"] = Json::array();
    QTest::newRow("brand without images: one request")
        << MODULE_BRAND << 0 << false << QList<QByteArray>{answer_json(brand)} << QStringList{} << QStringList{}
        << QList<bool>{false};
    QTest::newRow("brand with images: two stages")
        << MODULE_BRAND << 2 << false << QList<QByteArray>{answer_text(BRAND_RESEARCH), brand_transfer_answer()}
        << QStringList{"正在分析图片……", "正在整理结构化报告……"}
        << QStringList{"multimodal_research", "multimodal_structure"} << QList<bool>{false, false};
}

void TstAiGeminiProvider::routes() {
    QFETCH(QString, module);
    QFETCH(int, images);
    QFETCH(bool, search);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(QStringList, progress);
    QFETCH(QStringList, stages);
    QFETCH(QList<bool>, tools);

    Fixture f;
    // One answer per expected request; a route that sends more aborts in the transport, one that
    // sends fewer fails the count below.
    for (const QByteArray& body : answers) f.transport->push(200, body);
    const AnalysisReport report = f.run(request_for(module, images, search));
    QCOMPARE(f.progress, progress);
    // This must come before the loop: a failed QCOMPARE leaves the function, so calls[i] is not
    // indexed past its end.
    QCOMPARE(int(f.transport->calls.size()), tools.size());
    for (int i = 0; i < tools.size(); ++i) QCOMPARE(f.transport->calls[i].payload.contains("tools"), tools.at(i));
    QStringList recorded;
    const Json diagnostics = f.provider->last_pipeline_diagnostics();
    for (const auto& [stage, value] : diagnostics.items()) recorded.append(from_std(stage));
    // The stage names come out as the keys of a JSON object, in key order rather than order of
    // execution, so the expected list is sorted as well.
    std::sort(stages.begin(), stages.end());
    QCOMPARE(recorded, stages);
    QCOMPARE(f.provider->last_model_id(), QStringLiteral("gemini-3.6-flash"));
    // A successful analysis alone fills the model cache; no connection test has to run first.
    QCOMPARE(f.provider->available_models().value("fast"), QStringLiteral("gemini-3.6-flash"));
    QCOMPARE(report.module_key(), module);
}

void TstAiGeminiProvider::stage_b_unavailable_reruns_stage_a() {
    Fixture f;
    // The second model must redo the research rather than take over the first model's text. The
    // four answers are research on gemini-3.6-flash, 404 for its structuring request, then
    // research and structure on gemini-2.5-flash.
    f.transport->push(200, answer_text(BRAND_RESEARCH));
    f.transport->push(404);
    f.transport->push(200, answer_text(BRAND_RESEARCH));
    f.transport->push(200, brand_transfer_answer());
    const AnalysisReport report = f.run(request_for(MODULE_BRAND, 2));
    // Both progress texts appear twice, because the restart reports its stages again.
    QCOMPARE(f.progress,
             QStringList({"正在分析图片……", "正在整理结构化报告……", "正在分析图片……", "正在整理结构化报告……"}));
    QCOMPARE(f.transport->models(),
             QStringList({"gemini-3.6-flash", "gemini-3.6-flash", "gemini-2.5-flash", "gemini-2.5-flash"}));
    QCOMPARE(f.provider->available_models().value("fast"), QStringLiteral("gemini-2.5-flash"));
    // The research said there was no price; the brand answer's limitations now say so too.
    QVERIFY(report.limitations().contains(QStringLiteral("未见价格信息")));
    const auto research = f.provider->last_multimodal_research_bundle();
    QVERIFY(research.has_value());
    QCOMPARE(research->filenames, QStringList({"look-1.png", "look-2.png"}));
    QCOMPARE(research->usage_summary, Json({{"total_tokens", 7}}));
    // The kept bundle belongs to the attempt that succeeded, not to the abandoned first research.
    QCOMPARE(research->model_id, QStringLiteral("gemini-2.5-flash"));
}

void TstAiGeminiProvider::cache_orders_later_runs() {
    Fixture f;
    const QByteArray trend = answer_json(valid_trend());
    // The first run gets 404 from gemini-3.6-flash and succeeds on gemini-2.5-flash. The second
    // goes straight to gemini-2.5-flash, so three requests cover both runs.
    f.transport->push(404);
    f.transport->push(200, trend);
    f.run(request_for(MODULE_TREND, 0));
    f.transport->push(200, trend);
    // The profile is written with blanks and capitals to check that it reaches the same cache
    // entry as "fast".
    f.run(request_for(MODULE_TREND, 0, false, QStringLiteral(" FAST ")));
    QCOMPARE(f.transport->models(), QStringList({"gemini-3.6-flash", "gemini-2.5-flash", "gemini-2.5-flash"}));
    // The cached model moves to the front and the other stays behind it as a fallback. The deep
    // profile has not run, so it keeps its default order.
    QCOMPARE(f.provider->model_order("fast"), QStringList({"gemini-2.5-flash", "gemini-3.6-flash"}));
    QCOMPARE(f.provider->model_order("deep"), QStringList({"gemini-3.1-pro-preview", "gemini-2.5-pro"}));

    // A failed run leaves the cache as it was.
    f.transport->push(400);
    // Only one answer was queued, so this also checks that a 400 is neither retried nor passed on
    // to the other model.
    error_of([&] { f.run(request_for(MODULE_TREND, 0)); });
    QCOMPARE(f.provider->available_models().value("fast"), QStringLiteral("gemini-2.5-flash"));
}

void TstAiGeminiProvider::server_error_is_not_a_model_change() {
    Fixture f;
    // Two answers, because a 500 is tried once more on the same model. If the provider moved on to
    // the next model instead, the model list below would differ.
    f.transport->push(500);
    f.transport->push(500);
    const GeminiAnalysisError error = error_of([&] { f.run(request_for(MODULE_BRAND, 1)); });
    QCOMPARE(error.category(), QStringLiteral("service"));
    QCOMPARE(f.transport->models(), QStringList({"gemini-3.6-flash", "gemini-3.6-flash"}));
    QCOMPARE(f.progress, QStringList({"正在分析图片……"}));
    QVERIFY(f.provider->available_models().isEmpty());
    // A failed stage still leaves its diagnostics behind, including the HTTP status.
    QCOMPARE(f.provider->last_pipeline_diagnostics().at("multimodal_research").at("http_status"), Json(500));
}

void TstAiGeminiProvider::hot_product_boundary_block_data() {
    QTest::addColumn<QString>("research");
    QTest::addColumn<int>("blocks");
    // The trailing blanks and line break are deliberate: the provider must strip them before it
    // adds the block, since the expected ending has exactly one empty line after the last
    // sentence.
    QTest::newRow("appended") << QStringLiteral("图片中明确可见：翻盖。\n合理推断：通勤。  \n") << 1;
    QTest::newRow("already there") << QStringLiteral("图片中明确可见：翻盖。\n合理推断：通勤。\n图片无法确认：重量。")
                                   << 0;
}

void TstAiGeminiProvider::hot_product_boundary_block() {
    QFETCH(QString, research);
    QFETCH(int, blocks);
    Fixture f;
    f.transport->push(200, answer_text(research));
    f.transport->push(200, answer_json(fixture_json("compact_hot_product.json")));
    f.run(request_for(MODULE_HOT_PRODUCT, 1));
    // Looks through the whole body of the structuring request, so the check does not depend on
    // which field carries the research. A count, rather than a contains test, also catches a block
    // added twice.
    const QString sent = from_std(f.transport->calls[1].payload.dump());
    QCOMPARE(int(sent.count(QStringLiteral("单张外观图无法确认内部结构；"))), blocks);
    const QString kept = f.provider->last_multimodal_research_bundle()->research_text;
    // Comparing the result with blocks == 1 lets one statement serve both rows: the appended block
    // must close the kept text in the first and must not appear in the second.
    QCOMPARE(kept.endsWith(QStringLiteral("合理推断：通勤。\n\n图片无法确认：\n- 单张外观图无法确认内部结构；\n"
                                          "- 无法确认真实皮料成分；\n- 无法确认实际重量；\n- 无法确认生产成本；\n"
                                          "- 无法确认耐磨、防水、承重等性能；\n- 无法确认真实销量和市场转化。")),
             blocks == 1);
}

void TstAiGeminiProvider::brand_sections_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    // An empty message column means the text should pass. Here only the title of picture 2 is
    // changed, so the error must name that section alone.
    QTest::newRow("image 2 missing") << QString(BRAND_RESEARCH).replace(QStringLiteral("图片 2 可见内容"), "图二")
                                     << "Gemini 图片研究缺少必要分区：图片2可见内容。";
    // Spaces and a tab inside the title must not matter when titles are matched.
    QTest::newRow("blanks inside a title")
        << QString(BRAND_RESEARCH).replace(QStringLiteral("图片 2 可见内容"), QStringLiteral("图 片\t2 可见 内容"))
        << QString();
    // The titles stand without colons or content, so their presence alone satisfies the check. The
    // two absent ones are listed in one message, joined by 、.
    QTest::newRow("two missing") << QStringLiteral("图片1可见内容 图片2可见内容 共同特征 品牌初步结论")
                                 << "Gemini 图片研究缺少必要分区：不一致之处、无法确认的信息。";
}

void TstAiGeminiProvider::brand_sections() {
    QFETCH(QString, text);
    QFETCH(QString, message);
    const AnalysisRequest request = request_for(MODULE_BRAND, 2);
    std::vector<PreparedGeminiImage> images;
    // Image numbers start at 1, matching the numbers in the section titles, and the list has as
    // many entries as the request has pictures.
    for (int i = 1; i <= 2; ++i)
        images.emplace_back(i, QStringLiteral("look-%1.jpg").arg(i), GEMINI_IMAGE_MIME_TYPE, "/9j/", 1, 1, 3, 3, 4);
    if (message.isEmpty()) {
        // Accepted text comes back exactly as given, with the blanks inside its titles kept.
        QCOMPARE(GeminiAnalysisPipeline::_ensure_research_sections(request, images, text), text);
        return;
    }
    const GeminiAnalysisError error =
        error_of([&] { GeminiAnalysisPipeline::_ensure_research_sections(request, images, text); });
    QCOMPARE(error.message(), message);
    QCOMPARE(error.category(), QStringLiteral("schema"));
}

void TstAiGeminiProvider::research_bundle() {
    const ResearchBundle bundle =
        GeminiAnalysisProvider::parse_research_bundle(parse_json(trend_research_answer()), QStringLiteral("m1"));
    QCOMPARE(bundle.research_text, QStringLiteral("托特包在通勤场景持续走强。"));
    QVERIFY(bundle.search_performed);
    QVERIFY(bundle.warnings.isEmpty());
    // The trimmed 托特 and its duplicate fold into one entry, the empty query is gone, and the order
    // of first appearance is kept.
    QCOMPARE(bundle.search_queries, QStringList({"托特", "马鞍包"}));
    QCOMPARE(bundle.sources.size(), size_t(2));  // one per address; other schemes and hostless dropped
    QCOMPARE(bundle.sources[0].source_id, QStringLiteral("S01"));
    // The title falls back to the host in lower case, and the title 甲 of the later citation of the
    // same address does not replace it.
    QCOMPARE(bundle.sources[0].title, QStringLiteral("www.example.com"));  // first citation had no title
    // The domain also loses its leading www, whereas the address below keeps its capitals and only
    // loses the outer blanks.
    QCOMPARE(bundle.sources[0].domain, QStringLiteral("example.com"));
    QCOMPARE(bundle.sources[0].url, QStringLiteral("https://WWW.Example.com/a"));
    QCOMPARE(bundle.sources[1].source_id, QStringLiteral("S02"));
    // Spans are not merged as sources are: S01 has two, from 0 to 2 and from 2 to 4, and S02 has
    // one.
    QCOMPARE(bundle.cited_spans.size(), size_t(3));
    QCOMPARE(bundle.cited_spans[1].source_id, QStringLiteral("S01"));
    QCOMPARE(bundle.cited_spans[1].start_index, 2);
    QCOMPARE(bundle.model_id, QStringLiteral("m1"));
    // The time stamp is UTC with whole seconds; only its form is checked, since its value changes
    // with each run.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                .match(bundle.generated_at)
                .hasMatch());
}

void TstAiGeminiProvider::research_without_search_call() {
    const Json annotations =
        Json::array({{{"type", "url_citation"}, {"url", "https://news.test/b"}, {"start_index", 0}, {"end_index", 2}}});
    // A citation without a search call step: search_performed follows the step and not the
    // citations, so the source is kept while the warning is still raised.
    const ResearchBundle bundle = GeminiAnalysisProvider::parse_research_bundle(
        parse_json(answer_text(QStringLiteral("正文"), Json::array(), annotations)), QStringLiteral("m"));
    QVERIFY(!bundle.search_performed);
    QCOMPARE(bundle.sources.size(), size_t(1));
    QCOMPARE(bundle.warnings, QStringList({"Gemini未实际执行Google Search，本次结果缺少可展示的联网来源。"}));

    // Text made of blanks only counts as no research text.
    const GeminiAnalysisError error = error_of([] {
        GeminiAnalysisProvider::parse_research_bundle(parse_json(answer_text(QStringLiteral("  "))),
                                                      QStringLiteral("m"));
    });
    QCOMPARE(error.message(), QStringLiteral("Gemini 联网研究完成，但没有返回研究文本。"));
}

void TstAiGeminiProvider::incomplete_answer_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("category");
    // The fallback message repeats the status as it was sent, while an error message in the body
    // takes its place, as in the next row.
    QTest::newRow("incomplete") << QByteArray(R"({"status": "incomplete"})")
                                << "Gemini 分析未完成：Interactions 状态为 incomplete"
                                << "service";
    QTest::newRow("incomplete with message")
        << QByteArray(R"({"status": "INCOMPLETE", "error": {"message": "max tokens"}})")
        << "Gemini 分析未完成：max tokens"
        << "service";
    // The wording keeps the spelling that was received, but the category uses the provider's own
    // form, "cancelled".
    QTest::newRow("cancelled") << QByteArray(R"({"status": "canceled"})")
                               << "Gemini 分析未完成：Interactions 状态为 canceled"
                               << "cancelled";
    QTest::newRow("not json") << QByteArray("<html>") << "Google 响应无法解析。"
                              << "schema";
    QTest::newRow("a list") << QByteArray("[]") << "Google 响应类型无效。"
                            << "schema";
}

void TstAiGeminiProvider::incomplete_answer() {
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    QFETCH(QString, category);
    const GeminiAnalysisError error = error_of([&] { GeminiAnalysisProvider::_parse_interaction_mapping(body); });
    QCOMPARE(error.message(), message);
    QCOMPARE(error.category(), category);

    // The same answer at the research stage of a web-researched trend ends the run with that error.
    Fixture f;
    // The HTTP status is 200, so the failure comes from the body alone. With one answer queued, a
    // retry or a change of model would abort the program.
    f.transport->push(200, body);
    QCOMPARE(error_of([&] { f.run(request_for(MODULE_TREND, 0, true)); }).message(), message);
}

void TstAiGeminiProvider::connection_test_data() {
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("fast");
    QTest::addColumn<QStringList>("unavailable");
    QTest::addColumn<QString>("message");  // or the error category

    // Statuses are used up candidate by candidate, fast before deep: 404 then 200 settles fast on
    // its second model, and two more 404s leave deep without one.
    QTest::newRow("second fast, no deep")
        << QList<int>{404, 200, 404, 404} << true << "gemini-2.5-flash" << QStringList{"deep"}
        << "Gemini 分析连接成功：Key 与快速模型可用；深度模型当前不可用；正式分析可能消耗 API 配额。";
    QTest::newRow("both") << QList<int>{200, 200} << true << "gemini-3.6-flash" << QStringList{}
                          << "Gemini 分析连接成功：Key 与快速模型可用；深度模型可用；正式分析可能消耗 API 配额。";
    // A 500 here only rules out that candidate and is not repeated, unlike in an analysis. Deep is
    // still probed after both fast models fail, which uses the third status.
    QTest::newRow("no fast") << QList<int>{500, 404, 200} << false << QString() << QStringList{"fast"}
                             << "Gemini Key 可读取，但快速分析模型不可用。";
    QTest::newRow("invalid key at once") << QList<int>{401} << false << QString() << QStringList{} << "invalid_key";
    // A refused permission ends the test with an error even though the fast model has already
    // answered.
    QTest::newRow("permission on deep") << QList<int>{200, 403} << false << QString() << QStringList{} << "permission";
}

void TstAiGeminiProvider::connection_test() {
    QFETCH(QList<int>, statuses);
    QFETCH(bool, success);
    QFETCH(QString, fast);
    QFETCH(QStringList, unavailable);
    QFETCH(QString, message);
    Fixture f;
    for (int status : statuses) f.transport->push(status);
    // Tells the two kinds of row apart: the full messages contain full-width punctuation, the
    // error categories do not. A new message without such a mark would be taken for a category.
    if (!message.contains(u'；') && !message.contains(u'，')) {
        QCOMPARE(error_of([&] { f.provider->test_connection(); }).category(), message);
        // All the listed statuses were used and nothing was asked after the error.
        QCOMPARE(int(f.transport->calls.size()), statuses.size());
        return;
    }
    const GeminiAnalysisConnectionStatus status = f.provider->test_connection();
    QCOMPARE(status.success(), success);
    // With no usable fast model the entry is absent and value() gives an empty string, equal to
    // the row's QString().
    QCOMPARE(status.models().value("fast"), fast);
    QCOMPARE(status.unavailable_profiles(), unavailable);
    QCOMPARE(status.message(), message);
    QCOMPARE(f.transport->calls.front().method, QStringLiteral("GET"));
    QCOMPARE(f.transport->calls.front().url, QStringLiteral("https://gemini.test/v1beta/models/gemini-3.6-flash"));
    QVERIFY(f.transport->calls.front().payload.is_null());
    // The connection test fills the same model cache that analyses use.
    QCOMPARE(f.provider->available_models(), status.models());
}

void TstAiGeminiProvider::missing_key_comes_first() {
    // Braces are needed: with parentheses this would declare a function. The null string makes
    // key_store leave the key out.
    Fixture f{QString()};
    AnalysisRequestFields fields;
    fields.module_key = MODULE_TREND;
    fields.cancellation_token = std::make_shared<AnalysisCancellationToken>();
    // The token is set before the run, so both reasons to stop hold at once and the error shows
    // which is checked first.
    fields.cancellation_token->cancel();
    const GeminiAnalysisError error = error_of([&] { f.run(AnalysisRequest(fields)); });
    QCOMPARE(error.message(), QStringLiteral("Gemini Key 未配置，请先配置 Key。"));
    QCOMPARE(error_of([&] { f.provider->test_connection(); }).category(), QStringLiteral("missing_key"));
    QVERIFY(f.transport->calls.empty());

    // With a key, the set token is what stops the run, before any request.
    Fixture keyed;
    // The request is built from the same fields, so it shares the token that is already cancelled;
    // only the key differs.
    QCOMPARE(error_of([&] { keyed.run(AnalysisRequest(fields)); }).category(), QStringLiteral("cancelled"));
    QVERIFY(keyed.transport->calls.empty());
}

void TstAiGeminiProvider::own_report_schema_is_sent() {
    Fixture f;
    AnalysisRequestFields fields;
    fields.module_key = MODULE_TREND;
    fields.report_schema = Json{{"type", "object"},
                                {"properties", {{"own_field", {{"type", "string"}, {"pattern", "x"}}}}},
                                {"required", {"own_field"}}};
    f.transport->push(200, answer_json(valid_trend()));
    f.run(AnalysisRequest(fields));
    // With neither pictures nor search there is a single request, and its response_format carries
    // the caller's schema.
    const Json sent = f.transport->calls.at(0).payload.at("response_format").at("schema");
    QVERIFY(sent.at("properties").contains("own_field"));
    QVERIFY(!sent.at("properties").at("own_field").contains("pattern"));  // cleaned before sending
}

void TstAiGeminiProvider::four_threads_share_one_provider() {
    // Stateless answers by route; each thread alternates the fast and deep profiles.
    class RouteTransport : public GeminiAnalysisTransport {
    public:
        GeminiAnalysisHttpResponse request(const QString&, const QString&, const QString&,
                                           const std::optional<QByteArray>& payload, int,
                                           const AnalysisCancellationToken* token) override {
            _raise_if_cancelled(token);
            // The body is dereferenced without a check because only analyses run here, and they
            // send one.
            const Json body = parse_json(*payload);
            GeminiAnalysisHttpResponse response;
            // The first candidate of each profile is unavailable, so the cache matters.
            const QString model = json_loose_text(body.value("model", Json()));
            response.status = model == u"gemini-3.6-flash" || model == u"gemini-3.1-pro-preview" ? 404 : 200;
            // Search runs send the tool first and get research; their second request quotes the
            // source id S01 and gets the structured answer. A request with a response format and
            // no S01 is the one-request route.
            response.body = body.contains("tools")                                   ? research
                            : body.contains("response_format") && !trend_stage(body) ? single
                                                                                     : structure;
            return response;
        }
        static bool trend_stage(const Json& body) { return body.at("input").dump().find("S01") != std::string::npos; }
        // The answers are built with the transport, before any thread starts, and are only read
        // afterwards, so they need no lock.
        QByteArray research = trend_research_answer();
        QByteArray single = answer_json(valid_trend());
        QByteArray structure = answer_json(fixture_json("trend_compact.json"));
    };
    GeminiAnalysisProviderOptions options;
    // The addresses stay at their defaults, since this transport ignores them.
    options.sleep_fn = [](double) {};
    GeminiAnalysisProvider provider(key_store(KEY), std::make_shared<RouteTransport>(), options);

    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        // Even threads search and use two stages, odd ones send one request. The getters are
        // called while other threads are still running; their values are discarded, because
        // whichever run finished last decides them.
        workers.emplace_back([&, w] {
            for (int i = 0; i < 10; ++i) {
                // Neighbouring threads are on opposite profiles: with i at 0, thread 0 uses fast
                // and thread 1 deep, and they swap on the next round.
                const bool deep = (w + i) % 2;
                // An exception leaving a thread function would terminate the program, so failures
                // are counted here and compared on the main thread.
                try {
                    const AnalysisReport report = provider.analyze(request_for(
                        MODULE_TREND, 0, w % 2 == 0, deep ? QStringLiteral("deep") : QStringLiteral("fast")));
                    if (report.module_key() != MODULE_TREND) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
                (void)provider.last_pipeline_diagnostics();
                (void)provider.last_research_bundle();
            }
        });
    }
    // The workers hold references to the locals of this function, so they must be joined before
    // the results are read and before it returns.
    for (std::thread& worker : workers) worker.join();
    QCOMPARE(failures.load(), 0);
    // Both first candidates answer 404, so whatever the interleaving, the cache must end on the
    // second model of each profile.
    QCOMPARE(provider.available_models().value("fast"), QStringLiteral("gemini-2.5-flash"));
    QCOMPARE(provider.available_models().value("deep"), QStringLiteral("gemini-2.5-pro"));
}

// Runs with a core application and no window system, which is enough for QImage. The moc output is
// included after it because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstAiGeminiProvider)
#include "tst_ai_gemini_provider.moc"
