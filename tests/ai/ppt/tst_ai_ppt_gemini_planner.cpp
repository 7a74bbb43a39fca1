/*
 * Checks the Gemini deck planner at three depths: whole runs over HTTP against a fake endpoint,
 * the reading of a plan's JSON into slides, and the business gates on finished slides. Whole runs
 * go through the Planner fixture, which queues the answers, records waits and progress and turns a
 * raised error into text. The other two depths call the free functions directly. The cases share
 * one valid plan and one request, and the failing rows change a copy and expect an exact message.
 * Answers have to be queued before a run starts.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "ai/ppt/ai_ppt_provider.h"
#include "ai/services/gemini_analysis_provider.h"
#include "core/json.h"
#include "fake_http_server.h"
#include "platform/platform.h"
#include "ppt_test_support.h"

using namespace qimu;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

const QString KEY = QStringLiteral("AIzaSyTESTKEY0123456789abcdefXYZ");
// Three lines, so outline:1 to outline:3 are valid references and outline:4 is the first one
// beyond. It holds no price or percentage, which lets the figure gate report those that a slide
// brings in.
const QString OUTLINE = QStringLiteral("1. 市场背景\n- 竞品格局\n## 结论");

// All nine fields are written even when empty, because the reader refuses a slide that lacks one.
// Guidance stays empty by default, since text there becomes an image slot and can change the
// layout, as it does for the cover.
Json planned(const char* layout, const QString& title, const QString& content, const QString& guidance = {},
             const QString& refs = {}) {
    Json slide = Json::object();
    slide["layout_type"] = layout;
    slide["section"] = "";
    slide["title"] = to_std(title);
    slide["subtitle"] = "";
    slide["content"] = to_std(content);
    slide["visual_direction"] = "";
    slide["image_guidance"] = to_std(guidance);
    slide["speaker_notes"] = "讲解要点";
    slide["source_refs_text"] = to_std(refs);
    return slide;
}

// Nine slides over seven layouts that pass every gate as they are.
Json valid_plan() {
    Json slides = Json::array();
    slides.push_back(planned("cover", QStringLiteral("通勤托特包新一季企划"), {}));
    slides.push_back(planned("agenda", QStringLiteral("本次提案的四个部分"), QStringLiteral("背景\n问题\n方案\n行动")));
    slides.push_back(planned("title_content", QStringLiteral("通勤场景决定容量优先"),
                             QStringLiteral("- 通勤携带物增多\n- 电脑隔层成刚需\n- 轻量化仍被看重"), {},
                             QStringLiteral("outline:1")));
    slides.push_back(planned("comparison", QStringLiteral("软皮与硬挺结构各有取舍"),
                             QStringLiteral("软皮更轻\n硬挺更有型\n软皮易塌\n硬挺偏重"), {},
                             QStringLiteral("outline:2")));
    slides.push_back(
        planned("process", QStringLiteral("从打样到上市分四步推进"), QStringLiteral("打样\n试背\n修版\n量产")));
    slides.push_back(
        planned("matrix", QStringLiteral("机会与风险并存"), QStringLiteral("机会一\n机会二\n风险一\n风险二")));
    slides.push_back(
        planned("key_points", QStringLiteral("三项核心设计主张"), QStringLiteral("可拆隔层\n轻量五金\n防泼面料")));
    slides.push_back(
        planned("timeline", QStringLiteral("季度节奏按月推进"), QStringLiteral("一月定稿\n二月打样\n三月上市")));
    slides.push_back(planned("summary", QStringLiteral("先做容量再做轻量"),
                             QStringLiteral("容量优先\n轻量跟进\n持续验证"), {}, QStringLiteral("outline:3")));
    Json plan = Json::object();
    plan["deck_title"] = "通勤托特包企划";
    plan["deck_subtitle"] = "新一季";
    plan["narrative"] = "从场景到行动";
    plan["limitations"] = "AI规划需要人工复核；未使用实时联网数据；推断边界仅限用户输入";
    plan["slides"] = std::move(slides);
    return plan;
}

// An Interactions answer whose model output is the plan's JSON text.
QByteArray answer_of(const Json& plan) {
    // The plan travels as text, so it is JSON encoded inside the answer's JSON and the planner has
    // to parse twice.
    Json text_item = {{"type", "text"}, {"text", plan.dump()}};
    Json answer = {{"status", "completed"},
                   {"steps", Json::array({Json{{"type", "model_output"}, {"content", Json::array({text_item})}}})}};
    return to_json_text(answer, JsonWriteStyle::compact());
}

// Keeps the credential lookup off the machine's own store and environment: the secrets live in
// memory and the environment is a plain map. A null key leaves the map empty, which is the case of
// no key configured.
std::shared_ptr<GeminiCredentialStore> key_store(const QString& key) {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    auto backend = std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);
    QHash<QString, QString> environ;
    if (!key.isNull()) environ.insert(ENVIRONMENT_VARIABLE, key);
    return std::make_shared<GeminiCredentialStore>(backend, environ);
}

// Asks for five slides while the shared plan has nine, so reading the plan does not hold it to the
// target. The first test compares the prompt built from this request with a stored text, so
// changing a value here can break that comparison.
DeckPlanRequest plan_request() {
    DeckPlanRequest request;
    request.project_id = QStringLiteral("p1");
    request.title = QStringLiteral("通勤托特包企划");
    request.audience = QStringLiteral("研发与商品团队");
    request.source_outline = OUTLINE;
    request.target_slide_count = 5;
    request.theme_id = QStringLiteral("light_business");
    return request;
}

// A planner over the real HTTP transport, talking to a fake Interactions endpoint.
struct Planner {
    // Members are destroyed in reverse, so the server and the two lists outlive the provider,
    // whose runs write to them.
    FakeHttpServer server;
    std::vector<double> sleeps;
    QStringList progress;
    std::unique_ptr<GeminiPptProvider> provider;

    explicit Planner(const QString& key = KEY) {
        GeminiAnalysisProviderOptions options;
        options.interactions_url = server.base() + QStringLiteral("/v1beta/interactions");
        // Records the wait instead of sleeping, so a retry costs no time and its length can be
        // checked.
        options.sleep_fn = [this](double seconds) { sleeps.push_back(seconds); };
        auto analysis = std::make_shared<GeminiAnalysisProvider>(key_store(key), nullptr, options);
        provider = std::make_unique<GeminiPptProvider>(nullptr, nullptr, analysis);
    }
    // Answers are given in list order. A list of one also serves a second run, which the first
    // test relies on for its deep request.
    void answers(const QList<FakeResponse>& responses) { server.on("POST", "/v1beta/interactions", responses); }
    DeckPlanRequest request() {
        DeckPlanRequest request = plan_request();
        request.progress_callback = [this](const QString& text) { progress << text; };
        return request;
    }
    // The error's text of a run, or "<no error>".
    QString run(const DeckPlanRequest& request) {
        try {
            provider->generate(request);
        } catch (const Error& e) {
            return e.message();
        }
        return QStringLiteral("<no error>");
    }
};

FakeResponse google_error(int status, const char* google_status, const char* message) {
    return FakeResponse::json(status, to_json_text(Json{{"error", {{"status", google_status}, {"message", message}}}}));
}

// Gathers the schema keywords by walking the tree. Below properties the keys are field names, so
// only their values are visited: {"type":"object","properties":{"title":{"type":"string"}}} gives
// type and properties but not title. Strings, such as those under required or enum, add nothing.
QSet<QString> keywords_of(const Json& schema) {
    QSet<QString> keys;
    if (schema.is_array()) {
        for (const Json& item : schema) keys += keywords_of(item);
    } else if (schema.is_object()) {
        for (const auto& [key, value] : schema.items()) {
            keys.insert(from_std(key));
            if (key == "properties") {
                for (const auto& [name, property] : value.items()) keys += keywords_of(property);
            } else {
                keys += keywords_of(value);
            }
        }
    }
    return keys;
}

QList<PptSlide> valid_slides() { return deck_plan_from_mapping(valid_plan(), plan_request()).slides; }

}  // namespace

class TestGeminiPlanner : public QObject {
    Q_OBJECT

private slots:
    void plan_request_goes_out_as_one_compact_body();
    void schema_keywords_are_checked_before_sending();
    void one_controlled_retry_data();
    void one_controlled_retry();
    void time_out_is_never_retried();
    void run_failures_are_wrapped_data();
    void run_failures_are_wrapped();
    void plan_reading_failures_data();
    void plan_reading_failures();
    void long_titles_are_cut_to_the_layout();
    void flat_content_data();
    void flat_content();
    void references_data();
    void references();
    void long_plans_fold_into_the_last_slide();
    void cover_with_image_guidance_loses_its_cover();
    void business_gates_data();
    void business_gates();
};

void TestGeminiPlanner::plan_request_goes_out_as_one_compact_body() {
    Planner planner;
    planner.answers({FakeResponse::json(200, answer_of(valid_plan()))});
    const QList<PptSlide> slides = planner.provider->generate(planner.request());
    QCOMPARE(slides.size(), 9);
    QCOMPARE(slides.first().layout_type, QStringLiteral("cover"));
    QCOMPARE(planner.provider->last_limitations(),
             QStringList({QStringLiteral("AI规划需要人工复核"), QStringLiteral("未使用实时联网数据"),
                          QStringLiteral("推断边界仅限用户输入")}));
    QCOMPARE(planner.provider->last_retry_occurred(), false);
    QCOMPARE(planner.progress, QStringList({QStringLiteral("正在分析大纲"), QStringLiteral("正在规划演示结构"),
                                            QStringLiteral("正在生成页面方案"), QStringLiteral("正在校验内容")}));

    const auto requests = planner.server.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].header("x-goog-api-key"), KEY.toUtf8());
    const Json body = parse_json(requests[0].body);
    QCOMPARE(requests[0].body, to_json_text(body, JsonWriteStyle::compact()));
    QStringList keys;
    for (const auto& [key, value] : body.items()) keys << from_std(key);
    QCOMPARE(keys, QStringList({"model", "input", "response_format"}));
    QCOMPARE(body["model"], Json("gemini-3.6-flash"));
    // The prompt is compared with a stored text character by character, so a wording change in the
    // planner needs the same change in that file. The directory is a string macro from the build,
    // joined with the file name at compile time.
    QFile golden(QStringLiteral(QIMU_PPT_GOLDEN_DIR "/gemini_plan_prompt.txt"));
    QVERIFY(golden.open(QIODevice::ReadOnly));
    QCOMPARE(from_std(body["input"].get<std::string>()), QString::fromUtf8(golden.readAll()));
    QCOMPARE(body["response_format"]["type"], Json("text"));
    QCOMPARE(body["response_format"]["mime_type"], Json("application/json"));
    const Json& schema = body["response_format"]["schema"];
    // What is left after taking away the allowed keywords must be empty, so a new keyword in the
    // schema fails here until it is added to the allowed list.
    QVERIFY(keywords_of(schema)
                .subtract(QSet<QString>(AI_PPT_SCHEMA_KEYWORDS.begin(), AI_PPT_SCHEMA_KEYWORDS.end()))
                .isEmpty());
    QCOMPARE(schema["required"], Json({"deck_title", "deck_subtitle", "narrative", "slides", "limitations"}));
    QCOMPARE(schema["properties"]["slides"]["items"]["properties"]["layout_type"]["enum"].size(), std::size_t(14));

    DeckPlanRequest deep = planner.request();
    deep.model_tier = QStringLiteral("deep");
    planner.provider->generate(deep);
    QCOMPARE(parse_json(planner.server.requests().last().body)["model"], Json("gemini-3.1-pro-preview"));
}

void TestGeminiPlanner::schema_keywords_are_checked_before_sending() {
    Json schema = compact_deck_plan_schema();
    // One keyword at the root and one deep in the slide items, so the check has to search the
    // whole tree. Both names come back in one message.
    schema["additionalProperties"] = false;
    schema["properties"]["slides"]["items"]["minItems"] = 8;
    QCOMPARE(test::ppt_error_of([&] { build_ai_ppt_interactions_request("m", "x", schema); }),
             QStringLiteral("Schema 包含未允许关键字：additionalProperties、minItems"));
    // A property that happens to be called like a keyword is a name, not a keyword.
    Json named = compact_deck_plan_schema();
    named["properties"]["additionalProperties"] = Json{{"type", "string"}};
    QCOMPARE(test::ppt_error_of([&] { build_ai_ppt_interactions_request("m", "x", named); }),
             QStringLiteral("<no error>"));
    // The schema is acceptable here, so the error comes from the input: blanks and line breaks
    // alone count as empty.
    QCOMPARE(test::ppt_error_of([&] { build_ai_ppt_interactions_request("m", " \n ", named); }),
             QStringLiteral("Interactions input 必须是非空字符串。"));
    // Without a schema the request has no response_format at all.
    const Json bare = build_ai_ppt_interactions_request("m", "x");
    QCOMPARE(bare, Json({{"model", "m"}, {"input", "x"}}));
}

void TestGeminiPlanner::one_controlled_retry_data() {
    QTest::addColumn<QList<FakeResponse>>("answers");
    QTest::addColumn<bool>("allow_retry");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("requests");
    const FakeResponse ok = FakeResponse::json(200, answer_of(valid_plan()));
    const FakeResponse busy = google_error(503, "UNAVAILABLE", "overloaded");
    const QString busy_text = QStringLiteral("Gemini 结构化响应失败：HTTP 503 · Google UNAVAILABLE：overloaded");
    // A 503 is tried once more; when the second try fails too, its error is reported and no third
    // request goes out.
    QTest::newRow("503 then 200") << QList<FakeResponse>{busy, ok} << true << "<no error>" << 2;
    QTest::newRow("two 503") << QList<FakeResponse>{busy, busy} << true << busy_text << 2;
    QTest::newRow("502 then 200") << QList<FakeResponse>{google_error(502, "", ""), ok} << true << "<no error>" << 2;
    // The three 429 rows share the same Google status, so the message decides: the quota and
    // billing texts are final after one request, while Too many requests is retried. The 200
    // queued behind would let a wrong retry succeed and be noticed.
    QTest::newRow("429 quota") << QList<FakeResponse>{google_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded"), ok}
                               << true << "Gemini 结构化响应失败：HTTP 429 · Google RESOURCE_EXHAUSTED：Quota exceeded"
                               << 1;
    QTest::newRow("429 billing") << QList<FakeResponse>{google_error(429, "RESOURCE_EXHAUSTED", "结算账户未启用"), ok}
                                 << true
                                 << "Gemini 结构化响应失败：HTTP 429 · Google RESOURCE_EXHAUSTED：结算账户未启用" << 1;
    QTest::newRow("429 rate") << QList<FakeResponse>{google_error(429, "RESOURCE_EXHAUSTED", "Too many requests"), ok}
                              << true << "<no error>" << 2;
    QTest::newRow("retry off") << QList<FakeResponse>{busy, ok} << false << busy_text << 1;
    QTest::newRow("400 final") << QList<FakeResponse>{google_error(400, "INVALID_ARGUMENT", "bad"), ok} << true
                               << "Gemini 结构化响应失败：HTTP 400 · Google INVALID_ARGUMENT：bad" << 1;
}

void TestGeminiPlanner::one_controlled_retry() {
    QFETCH(QList<FakeResponse>, answers);
    QFETCH(bool, allow_retry);
    QFETCH(QString, error);
    QFETCH(int, requests);
    Planner planner;
    planner.answers(answers);
    DeckPlanRequest request = planner.request();
    request.allow_transient_retry = allow_retry;
    QCOMPARE(planner.run(request), error);
    QCOMPARE(planner.server.request_count(), requests);
    // A row expects one request or two, so two means that the retry took place. The flag, the
    // progress message, the wait and the repeated body below all follow from it.
    const bool retried = requests == 2;
    QCOMPARE(planner.provider->last_retry_occurred(), retried);
    QCOMPARE(planner.progress.contains(QStringLiteral("临时服务错误，正在执行唯一一次受控重试")), retried);
    QCOMPARE(planner.sleeps, retried ? std::vector<double>{0.35} : std::vector<double>{});
    if (retried) QCOMPARE(planner.server.requests()[0].body, planner.server.requests()[1].body);
}

void TestGeminiPlanner::time_out_is_never_retried() {
    Planner planner;
    FakeResponse slow = FakeResponse::json(200, answer_of(valid_plan()));
    // Four seconds, well past the timeout of 1 set below, so the planner gives up first. The
    // answer itself is a valid plan, so only the delay can make this run fail.
    slow.delay_ms = 4000;
    planner.answers({slow});
    DeckPlanRequest request = planner.request();
    request.timeout = 1;
    QCOMPARE(planner.run(request), QStringLiteral("Gemini 结构化响应失败：Gemini 分析请求超时，请稍后重试。"));
    QCOMPARE(planner.server.request_count(), 1);
    QCOMPARE(planner.provider->last_retry_occurred(), false);
}

void TestGeminiPlanner::run_failures_are_wrapped_data() {
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("requests");
    QTest::newRow("no key") << "no key"
                            << "Gemini 结构化响应失败：Gemini Key 未配置，请先配置 Key。" << 0;
    QTest::newRow("bad tier") << "tier"
                              << "模型档位无效。" << 0;
    QTest::newRow("aspect") << "aspect"
                            << "第一阶段仅支持 16:9。" << 0;
    QTest::newRow("cancelled") << "cancelled"
                               << "请求已取消。" << 0;
    // From here on the answer did arrive, and the prefix tells how far it got: no structured data,
    // a plan the reader refused, or a plan that read well but failed the gates. Gate issues are
    // joined by a full-width semicolon.
    QTest::newRow("fenced answer") << "fenced"
                                   << "Gemini 结构化响应失败：Gemini 未按 JSON Schema 返回结构化数据。" << 1;
    QTest::newRow("extra root key") << "theme"
                                    << "Gemini 返回的 PPT 方案无效：DeckPlan 包含未允许的根字段：theme" << 1;
    QTest::newRow("gates") << "gates"
                           << "Gemini PPT 方案未通过业务门槛：limitations 为空；存在重复页面标题" << 1;
}

void TestGeminiPlanner::run_failures_are_wrapped() {
    QFETCH(QString, case_name);
    QFETCH(QString, error);
    QFETCH(int, requests);
    // A null key and not merely an empty one, because key_store tests for null before it sets the
    // variable.
    Planner planner(case_name == u"no key" ? QString() : KEY);
    Json plan = valid_plan();
    if (case_name == u"theme") plan["theme"] = "dark_tech";
    if (case_name == u"gates") {
        plan["slides"][3]["title"] = plan["slides"][2]["title"];
        // Separators and blanks only: the text is not empty, but splitting it leaves no
        // limitation.
        plan["limitations"] = " ；\n";
    }
    QByteArray body = answer_of(plan);
    if (case_name == u"fenced") {
        // Wraps the JSON in a Markdown fence, which the planner does not strip, and puts it under
        // outputs where answer_of uses steps.
        body = to_json_text(Json{{"status", "completed"},
                                 {"outputs", Json::array({Json{{"type", "text"}, {"text", "```json\n{}\n```"}}})}});
    }
    planner.answers({FakeResponse::json(200, body)});
    DeckPlanRequest request = planner.request();
    if (case_name == u"tier") request.model_tier = QStringLiteral("ultra");
    if (case_name == u"aspect") request.aspect_ratio = QStringLiteral("4:3");
    if (case_name == u"cancelled") {
        auto token = std::make_shared<AnalysisCancellationToken>();
        token->cancel();
        request.cancellation_token = token;
    }
    QCOMPARE(planner.run(request), error);
    QCOMPARE(planner.server.request_count(), requests);
    if (case_name == u"gates") QCOMPARE(planner.provider->last_limitations(), QStringList());
}

void TestGeminiPlanner::plan_reading_failures_data() {
    QTest::addColumn<QString>("mutation");
    QTest::addColumn<QString>("error");
    // Page numbers in the messages count from one, so a change to slides[1] is reported as page 2.
    QTest::newRow("root array") << "root array"
                                << "DeckPlan 根节点必须是对象。";
    QTest::newRow("extra root key") << "extra root"
                                    << "DeckPlan 包含未允许的根字段：theme";
    // Two keys are missing and both are named in one message, narrative before limitations. The
    // extra slide keys further down come out as bullets, then order, although the test adds order
    // first.
    QTest::newRow("missing root keys") << "missing root"
                                       << "DeckPlan 缺少根字段：narrative、limitations";
    QTest::newRow("www in deck title") << "www"
                                       << "DeckPlan 不得生成外部 URL。";
    QTest::newRow("https in notes") << "https"
                                    << "DeckPlan 不得生成外部 URL。";
    QTest::newRow("no slides") << "no slides"
                               << "DeckPlan slides 必须是非空数组。";
    QTest::newRow("slide not object") << "slide text"
                                      << "第 2 页结构无效。";
    QTest::newRow("slide extra key") << "slide extra"
                                     << "第 2 页包含未允许字段：bullets、order";
    QTest::newRow("no speaker_notes") << "no notes"
                                      << "第 2 页缺少字段：speaker_notes";
    QTest::newRow("unknown layout") << "layout"
                                    << "第 3 页使用了非法版式：hero";
    QTest::newRow("blank title") << "blank title"
                                 << "第 3 页标题为空。";
    // 60 characters is the longest title that is accepted and later shortened; 61 is refused
    // outright.
    QTest::newRow("title of 61") << "title 61"
                                 << "第 3 页标题超过本地可规范化长度。";
    QTest::newRow("content not text") << "content number"
                                      << "DeckPlan content 必须是字符串。";
    QTest::newRow("refs beyond outline") << "outline:4"
                                         << "source_refs_text 只能引用有效的 outline:<序号>。";
    QTest::newRow("limitations not text") << "limitations"
                                          << "DeckPlan limitations 必须是字符串。";
    // Nine slides less two leave seven, one short of the minimum of eight. The reader refuses such
    // a plan and does not fill it up.
    QTest::newRow("seven slides") << "seven"
                                  << "本地拆分后页数不足 8 页，不能通过伪造内容补页。";
    QTest::newRow("bad theme") << "theme"
                               << "视觉模板无效。";
}

void TestGeminiPlanner::plan_reading_failures() {
    QFETCH(QString, mutation);
    QFETCH(QString, error);
    Json plan = valid_plan();
    DeckPlanRequest request = plan_request();
    // Points into plan, so a row that reshapes the root must not use it afterwards. One mutation
    // per row keeps the two apart.
    Json& slides = plan["slides"];
    if (mutation == u"root array") plan = Json::array({plan});
    if (mutation == u"extra root") plan["theme"] = "dark_tech";
    if (mutation == u"missing root") {
        plan.erase("narrative");
        plan.erase("limitations");
    }
    if (mutation == u"www") plan["deck_title"] = "见 WWW.example 企划";
    if (mutation == u"https") slides[4]["speaker_notes"] = "HTTPS://x";
    if (mutation == u"no slides") plan["slides"] = Json::array();
    if (mutation == u"slide text") slides[1] = "agenda";
    if (mutation == u"slide extra") {
        slides[1]["order"] = 1;
        slides[1]["bullets"] = Json::array();
    }
    if (mutation == u"no notes") slides[1].erase("speaker_notes");
    if (mutation == u"layout") slides[2]["layout_type"] = "hero";
    if (mutation == u"blank title") slides[2]["title"] = " \u3000 ";
    if (mutation == u"title 61") slides[2]["title"] = to_std(QString(61, u'标'));
    if (mutation == u"content number") slides[2]["content"] = 3;
    if (mutation == u"outline:4") slides[2]["source_refs_text"] = "outline:4";
    if (mutation == u"limitations") plan["limitations"] = Json::array({"x"});
    if (mutation == u"seven") {
        slides.erase(slides.begin() + 1);
        slides.erase(slides.begin() + 1);
    }
    if (mutation == u"theme") request.theme_id = QStringLiteral("neon");
    QCOMPARE(test::ppt_error_of([&] { deck_plan_from_mapping(plan, request); }), error);
}

void TestGeminiPlanner::long_titles_are_cut_to_the_layout() {
    Json plan = valid_plan();
    // Sixty characters are cut to 30 on a cover and to 24 on a title_content slide, so the limit
    // belongs to the layout.
    plan["slides"][0]["title"] = to_std(QString(60, u'封'));
    plan["slides"][2]["title"] = to_std(QString(60, u'标'));
    const QList<PptSlide> slides = deck_plan_from_mapping(plan, plan_request()).slides;
    QCOMPARE(slides[0].title, QString(30, u'封'));
    QCOMPARE(slides[2].title, QString(24, u'标'));
}

void TestGeminiPlanner::flat_content_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("bullets");
    QTest::addColumn<QString>("body");
    QTest::newRow("dashed lines") << "- 甲\n-  乙\r\n- 丙" << QStringList{"甲", "乙", "丙"} << "";
    QTest::newRow("numbered and dotted") << "1. 甲\n2) 乙\n3、丙\n• 丁\n\n  \n* 戊"
                                         << QStringList{"甲", "乙", "丙", "丁", "戊"} << "";
    // A single line is split at its semicolons; the empty part between two of them goes, and so
    // does the closing full stop.
    QTest::newRow("one line of parts") << "甲；乙；；丙。" << QStringList{"甲", "乙", "丙"} << "";
    // A single line without separators becomes the body and leaves the bullets empty. It is
    // trimmed, and in the next row cut after 180 characters.
    QTest::newRow("one sentence") << "  通勤容量决定结构选择  " << QStringList{} << "通勤容量决定结构选择";
    QTest::newRow("long sentence cut") << QString(200, u'长') << QStringList{} << QString(180, u'长');
    QTest::newRow("empty") << " \r\n " << QStringList{"待人工补充：模型未返回本页内容。"} << "";
    // A line holding only a marker is not blank, so it stays as an empty bullet.
    QTest::newRow("marker only line") << "- \n甲" << QStringList{"", "甲"} << "";
}

void TestGeminiPlanner::flat_content() {
    QFETCH(QString, content);
    QFETCH(QStringList, bullets);
    QFETCH(QString, body);
    const SplitContent split = _split_flat_content(Json(to_std(content)));
    QCOMPARE(split.bullets, bullets);
    QCOMPARE(split.body, body);
}

void TestGeminiPlanner::references_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("outline_lines");
    QTest::addColumn<QStringList>("refs");
    QTest::addColumn<QString>("error");
    QTest::newRow("kept as written") << "outline:1, OUTLINE:2" << 3 << QStringList{"outline:1", "OUTLINE:2"} << "";
    // Full-width semicolons and commas, and line breaks, separate as a plain comma does; a run of
    // separators gives no empty entry.
    QTest::newRow("mixed separators") << "outline:1；outline:3\n\n，outline:2" << 3
                                      << QStringList{"outline:1", "outline:3", "outline:2"} << "";
    // Numbers run from 1 to the count of outline lines, so with three lines both 4 and 0 are
    // refused.
    QTest::newRow("beyond outline") << "outline:4" << 3 << QStringList{}
                                    << "source_refs_text 只能引用有效的 outline:<序号>。";
    QTest::newRow("zero") << "outline:0" << 3 << QStringList{} << "source_refs_text 只能引用有效的 outline:<序号>。";
    QTest::newRow("not a reference") << "见 outline:1" << 3 << QStringList{}
                                     << "source_refs_text 只能引用有效的 outline:<序号>。";
    // With no outline lines the bound is still 1, so outline:1 passes.
    QTest::newRow("empty outline bound 1") << "outline:1" << 0 << QStringList{"outline:1"} << "";
    QTest::newRow("empty text") << "  " << 3 << QStringList{} << "";
}

void TestGeminiPlanner::references() {
    QFETCH(QString, text);
    QFETCH(int, outline_lines);
    QFETCH(QStringList, refs);
    QFETCH(QString, error);
    QStringList got;
    // When the call throws, the assignment never happens and got stays empty, which is what the
    // error rows expect in refs.
    const QString raised = test::ppt_error_of([&] { got = _split_refs_text(Json(to_std(text)), outline_lines); });
    QCOMPARE(raised, error.isEmpty() ? QStringLiteral("<no error>") : error);
    QCOMPARE(got, refs);
}

void TestGeminiPlanner::long_plans_fold_into_the_last_slide() {
    Json plan = valid_plan();
    Json slides = Json::array();
    for (int i = 1; i <= 14; ++i) {
        // The reference cycles through 1 to 3: slide 12 gets outline:1, slide 13 gets outline:2
        // and slide 14 gets outline:3.
        Json slide = planned(i == 1 ? "cover" : "title_content", QStringLiteral("第%1个结论").arg(i),
                             QStringLiteral("要点一\n要点二\n要点三"), {}, QStringLiteral("outline:%1").arg(i % 3 + 1));
        slide["speaker_notes"] = to_std(QStringLiteral("备注%1").arg(i));
        slides.push_back(slide);
    }
    plan["slides"] = slides;
    const QList<PptSlide> result = deck_plan_from_mapping(plan, plan_request()).slides;
    // Twelve slides is the limit. Slide 11 keeps its place, slide 14 becomes the twelfth, and
    // slides 12 and 13 survive in its notes, so the closing slide is not lost.
    QCOMPARE(result.size(), 12);
    QCOMPARE(result[10].title, QStringLiteral("第11个结论"));
    const PptSlide& last = result.last();
    QCOMPARE(last.title, QStringLiteral("第14个结论"));
    QCOMPARE(last.order, 11);
    QCOMPARE(last.generation_status, QStringLiteral("optimized"));
    // The slide's own notes come first; then each folded slide adds a heading with its old page
    // number and title, its bullets and its notes.
    QCOMPARE(last.speaker_notes, QStringLiteral("备注14\n[本地页数规范化] 原第 12 页：第12个结论\n• 要点一\n• 要点二\n"
                                                "• 要点三\n备注12\n[本地页数规范化] 原第 13 页：第13个结论\n• 要点一\n"
                                                "• 要点二\n• 要点三\n备注13"));
    // outline:3 of slide 14 first, then 12's outline:1 and 13's outline:2.
    QCOMPARE(last.source_refs, QStringList({"outline:3", "outline:1", "outline:2"}));
}

void TestGeminiPlanner::cover_with_image_guidance_loses_its_cover() {
    Json plan = valid_plan();
    // With guidance present, the cover layout gives way to one with an image slot; the plan then
    // has no cover left and the gate reports it.
    plan["slides"][0]["image_guidance"] = "通勤场景中的托特包";
    plan["slides"][0]["content"] = "容量\n轻量\n防泼";
    const DeckPlan result = deck_plan_from_mapping(plan, plan_request());
    QCOMPARE(result.slides[0].layout_type, QStringLiteral("text_left_image_right"));
    QCOMPARE(result.slides[0].image_slots.size(), 1);
    QCOMPARE(result.slides[0].image_slots[0].purpose, QStringLiteral("通勤场景中的托特包"));
    const DeckPlanGateResult gates =
        validate_deck_business_gates(result.slides, result.limitations, plan_request(), GEMINI_PPT_PROVIDER_ID, false);
    QVERIFY(!gates.passed);
    QVERIFY(gates.issues.contains(QStringLiteral("缺少封面页")));
}

void TestGeminiPlanner::business_gates_data() {
    QTest::addColumn<QString>("mutation");
    QTest::addColumn<QString>("outline");
    QTest::addColumn<QStringList>("issues");
    const QString figures = QStringLiteral("检测到用户输入未提供的具体百分比、销量、排名或价格");
    QTest::newRow("valid") << "" << OUTLINE << QStringList{};
    QTest::newRow("price not in outline") << "price" << OUTLINE << QStringList{figures};
    // The amount alone in the outline is not enough: the slide says 价格约 300 元, and 目标价 300 元
    // covers only the 300 元 part. The next row gives the full phrase and passes.
    QTest::newRow("price, only the amount given") << "price"
                                                  << "目标价 300 元" << QStringList{figures};
    QTest::newRow("price, both matches given") << "price"
                                               << "价格约 300 元" << QStringList{};
    QTest::newRow("percent not given") << "percent" << OUTLINE << QStringList{figures};
    QTest::newRow("percent given") << "percent"
                                   << "复购提升 30%" << QStringList{};
    QTest::newRow("repeated title") << "repeat" << OUTLINE << QStringList{"存在重复页面标题"};
    QTest::newRow("local demo text") << "demo" << OUTLINE << QStringList{"真实结果包含本地演示字样"};
    QTest::newRow("provider and mock") << "identity" << OUTLINE
                                       << QStringList{"Provider 不是 Gemini", "is_mock 不是 false"};
    QTest::newRow("no limitations") << "no limitations" << OUTLINE << QStringList{"limitations 为空"};
    QTest::newRow("titles copy the outline") << "outline titles"
                                             << "甲\n乙" << QStringList{"页面标题全部只是原始大纲栏目名称"};
    QTest::newRow("too few, no cover, no end")
        << "short" << OUTLINE
        << QStringList{"页数不在 8 至 12 页范围内", "缺少封面页", "缺少总结或行动页", "版式种类少于 5 种"};
    // A deck may close with a summary slide or, as here, with another layout whose title speaks of
    // action.
    QTest::newRow("action title closes") << "action title" << OUTLINE << QStringList{};
    QTest::newRow("overfull slide") << "overfull" << OUTLINE << QStringList{"存在超过当前版式容量的要点页面"};
}

void TestGeminiPlanner::business_gates() {
    QFETCH(QString, mutation);
    QFETCH(QString, outline);
    QFETCH(QStringList, issues);
    QList<PptSlide> slides = valid_slides();
    QStringList limitations = {QStringLiteral("AI规划需要人工复核")};
    QString provider = GEMINI_PPT_PROVIDER_ID;
    bool is_mock = false;
    // Slide 3 is the comparison slide with four content lines, so a first bullet exists to be
    // replaced. The figure goes into a bullet here and into the body on the next line, and the
    // gate has to search both.
    if (mutation == u"price") slides[3].bullets[0] = QStringLiteral("价格约 300 元");
    if (mutation == u"percent") slides[3].body = QStringLiteral("复购提升 30%");
    if (mutation == u"repeat") {
        slides[4].title = QStringLiteral("市场机会");
        // Differs from the title above only by the closing mark, which the comparison ignores.
        slides[5].title = QStringLiteral("市场机会！");
    }
    if (mutation == u"demo") slides[6].speaker_notes = QStringLiteral("本地演示内容");
    if (mutation == u"identity") {
        provider = QStringLiteral("local-mock");
        is_mock = true;
    }
    if (mutation == u"no limitations") limitations.clear();
    if (mutation == u"outline titles") {
        // Starts at 1, so the cover keeps its own title and the copy gate still fires. The leading
        // blank before 乙 shows that titles are trimmed before they are compared with the outline.
        for (qsizetype i = 1; i < slides.size(); ++i)
            slides[i].title = i % 2 ? QStringLiteral("甲") : QStringLiteral(" 乙");
        // The copied titles repeat; only the copy gate is of interest here.
        issues << QStringLiteral("存在重复页面标题");
    }
    if (mutation == u"short") {
        // Keeps three slides and gives them one layout, which breaks the page count, cover,
        // closing and layout variety gates at once.
        slides = slides.mid(1, 3);
        for (PptSlide& slide : slides) slide.layout_type = QStringLiteral("title_content");
    }
    if (mutation == u"action title") {
        slides.last().layout_type = QStringLiteral("key_points");
        slides.last().title = QStringLiteral("下一步行动安排");
    }
    if (mutation == u"overfull") slides[2].bullets = QStringList(6, QStringLiteral("要点"));
    DeckPlanRequest request = plan_request();
    request.source_outline = outline;
    const DeckPlanGateResult result = validate_deck_business_gates(slides, limitations, request, provider, is_mock);
    // Compared as a whole list, so the order in which the gates report is fixed as well.
    QCOMPARE(result.issues, issues);
    QCOMPARE(result.passed, issues.isEmpty());
    QCOMPARE(result.slide_count, slides.size());
    if (mutation.isEmpty()) {
        // The layouts come back sorted by name, not in slide order.
        QCOMPARE(result.layout_types, QStringList({"agenda", "comparison", "cover", "key_points", "matrix", "process",
                                                   "summary", "timeline", "title_content"}));
        // The identity gates are the only ones the gateway's plans skip.
        QCOMPARE(validate_deck_content_gates(slides, {}, request).issues, QStringList{"limitations 为空"});
    }
}

QTEST_GUILESS_MAIN(TestGeminiPlanner)
#include "tst_ai_ppt_gemini_planner.moc"
