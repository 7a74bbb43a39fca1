/*
 * Runs the gateway deck planner against a fake HTTP service and checks what it sends, what it
 * returns and which error text it raises. A Gateway fixture signs a client in, answers job
 * creation with job j1 and hands the client to the planner; a test then registers the status
 * answer, calls generate and compares slides, limitations, progress or the recorded requests. The
 * status answer has to be registered before generate, because the planner asks for it during that
 * call. Plans start from one shared nine-slide JSON, which the failing cases spoil in one place at
 * a time.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include <QUuid>

#include "ai/ppt/ai_ppt_commercial_provider.h"
#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/commercial_client/secure_store.h"
#include "core/json.h"
#include "fake_http_server.h"

using namespace qimu;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

// Fields that no case here looks at are present but empty, and content carries one point per line.
// The reference outline:1 is valid for the outlines sent here, since the shortest still has two
// lines.
Json planned(const char* layout, const char* title, const char* content) {
    return Json{{"layout_type", layout}, {"section", ""},           {"title", title},
                {"subtitle", ""},        {"content", content},      {"visual_direction", ""},
                {"image_guidance", ""},  {"speaker_notes", "讲解"}, {"source_refs_text", "outline:1"}};
}

// The flat plan the gateway returns: nine slides over seven layouts.
Json gateway_plan() {
    Json slides = Json::array({
        planned("cover", "通勤托特包新一季企划", ""),
        planned("agenda", "本次提案的四个部分", "背景\n问题\n方案\n行动"),
        planned("title_content", "通勤场景决定容量优先", "通勤携带物增多\n电脑隔层成刚需\n轻量化仍被看重"),
        planned("comparison", "软皮与硬挺结构各有取舍", "软皮更轻\n硬挺更有型\n软皮易塌\n硬挺偏重"),
        planned("process", "从打样到上市分四步推进", "打样\n试背\n修版\n量产"),
        planned("matrix", "机会与风险并存", "机会一\n机会二\n风险一\n风险二"),
        planned("key_points", "三项核心设计主张", "可拆隔层\n轻量五金\n防泼面料"),
        planned("timeline", "季度节奏按月推进", "一月定稿\n二月打样\n三月上市"),
        planned("summary", "先做容量再做轻量", "容量优先\n轻量跟进\n持续验证"),
    });
    // Limitations travel as one string; the full-width semicolon separates the items, so this one
    // reads back as a list of two.
    return Json{{"deck_title", "通勤托特包企划"},
                {"deck_subtitle", ""},
                {"narrative", ""},
                {"slides", slides},
                {"limitations", "AI规划需要人工复核；未使用实时联网数据"}};
}

// A null result leaves the result key out altogether, which gives the case of a settled job that
// brought nothing. The estimated credits are a number and the actual ones a string, and the
// progress text has to print both alike, as 12 and 9.
Json settled(const Json& result) {
    Json job{{"job_id", "j1"}, {"status", "settled"}, {"estimated_credits", 12}, {"actual_credits", "9"}};
    if (!result.is_null()) job["result"] = result;
    return job;
}

// A signed-in gateway client of the fake service, and a planner over it.
struct Gateway {
    // Declared first so that it is built before the constructor asks for its base address and
    // destroyed after the client and planner that talk to it.
    FakeHttpServer server;
    std::shared_ptr<CommercialAIClient> ai;
    std::unique_ptr<CommercialPptProvider> provider;
    QStringList progress;

    Gateway() {
        auto auth = std::make_shared<DesktopAuthClient>(CommercialClientConfig(QStringLiteral("test"), server.base()),
                                                        std::make_shared<MemorySecureCredentialStore>());
        auth->replace_tokens(Json{{"access_token", std::string(40, 'a')},
                                  {"refresh_token", std::string(40, 'r')},
                                  {"access_expires_in", 900}});
        ai = std::make_shared<CommercialAIClient>(auth);
        provider = std::make_unique<CommercialPptProvider>(ai);
        // Job creation succeeds with j1 unless a test registers the route again, as the retry test
        // does with two answers.
        server.on("POST", "/ai/jobs", FakeResponse::json(200, R"({"job_id":"j1","status":"queued"})"));
    }
    void job_answers(const Json& status) {
        server.on("GET", "/ai/jobs/j1", FakeResponse::json(200, to_json_text(status)));
    }
    DeckPlanRequest request(qint64 target = 10) {
        DeckPlanRequest request;
        request.project_id = QStringLiteral("p1");
        request.title = QStringLiteral("通勤托特包企划");
        request.purpose = QStringLiteral("季度评审");
        request.audience = QStringLiteral("研发团队");
        request.source_outline = QStringLiteral("市场背景\n竞品格局\n结论");
        request.target_slide_count = target;
        request.theme_id = QStringLiteral("dark_tech");
        // Bounds the wait for the job. The case whose status stays at running ends only because
        // this runs out.
        request.timeout = 1;
        request.progress_callback = [this](const QString& text) { progress << text; };
        return request;
    }
    // Finds the first creation request. Status queries go to a longer path and do not match, and a
    // null Json comes back when no job was created.
    Json created_body() const {
        for (const auto& recorded : server.requests()) {
            if (recorded.method == "POST" && recorded.path() == "/ai/jobs") return parse_json(recorded.body);
        }
        return {};
    }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared; a slot ending in _data supplies
// the rows for the slot of the same name without the ending.
class TestGatewayPlanner : public QObject {
    Q_OBJECT

private slots:
    void settled_job_gives_its_own_plan();
    void output_units_follow_the_target_data();
    void output_units_follow_the_target();
    void unusable_jobs_fail_data();
    void unusable_jobs_fail();
    void retry_after_still_running_data();
    void retry_after_still_running();
};

void TestGatewayPlanner::settled_job_gives_its_own_plan() {
    Gateway g;
    g.job_answers(settled(Json{{"deck_plan", gateway_plan()}}));
    const DeckPlanRequest request = g.request();
    const QList<PptSlide> slides = g.provider->generate(request);

    QCOMPARE(slides.size(), 9);
    QCOMPARE(slides[2].title, QStringLiteral("通勤场景决定容量优先"));
    // The cover's empty content became a bullet, which the cover cannot show: it moved on.
    QCOMPARE(slides[2].bullets,
             QStringList({QStringLiteral("待人工补充：模型未返回本页内容。"), QStringLiteral("通勤携带物增多"),
                          QStringLiteral("电脑隔层成刚需"), QStringLiteral("轻量化仍被看重")}));
    QVERIFY(!slides[2].speaker_notes.contains(LOCAL_DEMO_LIMITATION));
    QCOMPARE(g.provider->last_limitations(),
             QStringList({QStringLiteral("AI规划需要人工复核"), QStringLiteral("未使用实时联网数据")}));
    QCOMPARE(g.progress, QStringList({QStringLiteral("正在通过栖木商业 AI Gateway 创建任务…"),
                                      QStringLiteral("AI 任务完成：预计 12，实际 9 积分")}));

    const Json body = g.created_body();
    QCOMPARE(body["operation_type"], Json("ai_ppt"));
    QVERIFY(body["model_code"].is_null());
    const QString key = from_std(body["idempotency_key"].get<std::string>());
    QVERIFY2(key.startsWith(u"p1:"), qPrintable(key));
    // Three characters for the p1: prefix and 36 for a UUID written with hyphens and without
    // braces.
    QCOMPARE(key.size(), 3 + 36);
    QVERIFY(!QUuid::fromString(key.mid(3)).isNull());
    // Collected in document order and compared as a list, so both the set of payload fields and
    // their order are fixed here.
    QStringList keys;
    for (const auto& [name, value] : body["payload"].items()) keys << from_std(name);
    QCOMPARE(keys, QStringList({"title", "purpose", "audience", "source_outline", "target_slide_count", "theme_id",
                                "aspect_ratio", "estimated_output_units"}));
    QCOMPARE(body["payload"]["source_outline"], Json("市场背景\n竞品格局\n结论"));
    QCOMPARE(body["payload"]["target_slide_count"], Json(10));
    QCOMPARE(body["payload"]["estimated_output_units"], Json(800));

    // A second run is a new job, not a replay of the first.
    g.provider->generate(request);
    QStringList sent_keys;
    for (const auto& recorded : g.server.requests()) {
        if (recorded.path() == "/ai/jobs") sent_keys << from_std(parse_json(recorded.body)["idempotency_key"]);
    }
    QCOMPARE(sent_keys.size(), 2);
    QVERIFY(sent_keys[0] != sent_keys[1]);
}

void TestGatewayPlanner::output_units_follow_the_target_data() {
    QTest::addColumn<qint64>("target");
    QTest::addColumn<qint64>("units");
    // The rows fit 80 units per slide with a floor of 200: three slides give 240 and ten give 800,
    // while two would give 160 and are raised to 200.
    QTest::newRow("1") << qint64(1) << qint64(200);
    QTest::newRow("2") << qint64(2) << qint64(200);
    QTest::newRow("3") << qint64(3) << qint64(240);
    QTest::newRow("10") << qint64(10) << qint64(800);
}

void TestGatewayPlanner::output_units_follow_the_target() {
    QFETCH(qint64, target);
    QFETCH(qint64, units);
    Gateway g;
    QCOMPARE(CommercialPptProvider::job_payload(g.request(target))["estimated_output_units"], Json(units));
}

void TestGatewayPlanner::unusable_jobs_fail_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("error");
    const auto job = [](const Json& result) { return to_json_text(settled(result)); };
    Json extra = gateway_plan();
    extra["theme"] = "x";
    Json demo = gateway_plan();
    // The demo marker sits in the notes of the fourth slide only; one slide is enough to refuse
    // the whole plan.
    demo["slides"][3]["speaker_notes"] = to_std(LOCAL_DEMO_LIMITATION);
    Json short_plan = gateway_plan();
    short_plan["limitations"] = "";
    // A missing result and a result without deck_plan end in the same message; a deck_plan that is
    // there but malformed is named by the reader's own message after a prefix.
    QTest::newRow("no result") << job(nullptr) << "栖木商业 AI Gateway 未返回可用的 PPT 方案。";
    QTest::newRow("no plan") << job(Json{{"report", Json::object()}}) << "栖木商业 AI Gateway 未返回可用的 PPT 方案。";
    QTest::newRow("plan not an object") << job(Json{{"deck_plan", "slides"}})
                                        << "栖木商业 AI Gateway 返回的 PPT 方案无效：DeckPlan 根节点必须是对象。";
    QTest::newRow("extra root key") << job(Json{{"deck_plan", extra}})
                                    << "栖木商业 AI Gateway 返回的 PPT 方案无效：DeckPlan 包含未允许的根字段：theme";
    QTest::newRow("demo text") << job(Json{{"deck_plan", demo}})
                               << "栖木商业 AI Gateway PPT 方案未通过业务门槛：真实结果包含本地演示字样";
    QTest::newRow("no limitations") << job(Json{{"deck_plan", short_plan}})
                                    << "栖木商业 AI Gateway PPT 方案未通过业务门槛：limitations 为空";
    QTest::newRow("rejected") << QByteArray(
                                     R"({"job_id":"j1","status":"failed","error_code":"GOOGLE_REQUEST_REJECTED"})")
                              << "AI服务请求参数异常，请稍后重试。";
    QTest::newRow("failed") << QByteArray(R"({"job_id":"j1","status":"failed"})")
                            << "商业 AI 任务未能完成，请稍后重试。";
    QTest::newRow("cancelled") << QByteArray(R"({"job_id":"j1","status":"cancelled"})")
                               << "商业 AI 任务未能完成，请稍后重试。";
    QTest::newRow("still running") << QByteArray(R"({"job_id":"j1","status":"running"})")
                                   << "AI 任务仍在服务器运行，可稍后重新查询。";
}

void TestGatewayPlanner::unusable_jobs_fail() {
    QFETCH(QByteArray, status);
    QFETCH(QString, error);
    Gateway g;
    g.server.on("GET", "/ai/jobs/j1", FakeResponse::json(200, status));
    QString raised = QStringLiteral("<no error>");
    try {
        g.provider->generate(g.request());
    } catch (const Error& e) {
        raised = e.message();
    }
    QCOMPARE(raised, error);
}

// A plan that outlived its wait and is asked for again waits for the job already running; only a
// changed ask or another account starts (and bills) a second one.
void TestGatewayPlanner::retry_after_still_running_data() {
    QTest::addColumn<QString>("outline");
    QTest::addColumn<bool>("other_account");
    QTest::addColumn<bool>("same_job");
    QTest::newRow("same ask") << "市场背景\n竞品格局\n结论" << false << true;
    QTest::newRow("changed outline") << "市场背景\n结论" << false << false;
    QTest::newRow("another account") << "市场背景\n竞品格局\n结论" << true << false;
}

void TestGatewayPlanner::retry_after_still_running() {
    QFETCH(QString, outline);
    QFETCH(bool, other_account);
    QFETCH(bool, same_job);
    Gateway g;
    // The answers are handed out in order, so the job id shows whether a second job was created:
    // j1 is the first, j2 the second.
    g.server.on("POST", "/ai/jobs",
                QList<FakeResponse>{FakeResponse::json(200, R"({"job_id":"j1","status":"queued"})"),
                                    FakeResponse::json(200, R"({"job_id":"j2","status":"queued"})")});
    g.job_answers(Json{{"job_id", "j1"}, {"status", "running"}});
    DeckPlanRequest first = g.request();
    first.timeout = 0;
    try {
        g.provider->generate(first);
        QFAIL("the plan came back while the job still ran");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QStringLiteral("AI 任务仍在服务器运行，可稍后重新查询。"));
    }

    // Both jobs now settle with the same plan, so nine slides come back in each row and only the
    // request counts below tell which job was used.
    Json done = settled(Json{{"deck_plan", gateway_plan()}});
    g.job_answers(done);
    // The answer for j1 is already serialized, so changing the id here affects j2 alone.
    done["job_id"] = "j2";
    g.server.on("GET", "/ai/jobs/j2", FakeResponse::json(200, to_json_text(done)));
    if (other_account) {
        g.ai->auth()->replace_tokens(Json{{"access_token", std::string(40, 'b')},
                                          {"refresh_token", std::string(40, 's')},
                                          {"access_expires_in", 900}});
    }
    // The first run had a timeout of 0 and this one has 1, so the same-ask row also shows that the
    // timeout is not part of what makes two asks equal.
    DeckPlanRequest retry = g.request();
    retry.source_outline = outline;
    QCOMPARE(g.provider->generate(retry).size(), 9);
    QCOMPARE(g.server.request_count("/ai/jobs"), same_job ? 1 : 2);
    QCOMPARE(g.server.request_count("/ai/jobs/j2") == 0, same_job);
}

QTEST_GUILESS_MAIN(TestGatewayPlanner)
#include "tst_ai_ppt_gateway_planner.moc"
