/*
 * Drives the commercial AI client and the analysis provider over real HTTP against a fake server
 * inside the test, checking both what they send and what they make of the replies. Each test
 * builds its own Gateway, registers canned replies by method and path, calls the client or
 * provider, then looks at the result, the caught error and the server's request log. A list of
 * replies is used up in order, one per request, and registering a path again replaces its answer,
 * which is how a job moves from running to settled between two calls. The slots ending in _data
 * supply the rows that Qt Test feeds to the test of the same name.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include <thread>

#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/commercial_client/ai_providers.h"
#include "ai/services/commercial_client/secure_store.h"
#include "ai/services/local_mock_provider.h"
#include "commercial_failure.h"
#include "fake_http_server.h"

using namespace qimu;
using test::failure_of;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

// A signed-in client of the fake service.
struct Gateway {
    // Declared first because the constructor needs its address for the client configuration, and
    // because members are destroyed in reverse order, so both clients go before the server they
    // talk to.
    FakeHttpServer server;
    // Shared with the AI client, so a later sign_in changes the account under the same client and
    // under a provider already built on it.
    std::shared_ptr<DesktopAuthClient> auth;
    std::shared_ptr<CommercialAIClient> ai;

    // The timeout is in seconds and covers a single HTTP request, not the wait for a job. The test
    // with a late reply passes 0.5 so that an answer held back 1500 ms is given up.
    explicit Gateway(double request_timeout = 10.0) {
        auth = std::make_shared<DesktopAuthClient>(
            CommercialClientConfig(QStringLiteral("test"), server.base(), request_timeout),
            std::make_shared<MemorySecureCredentialStore>());
        sign_in('a');
        ai = std::make_shared<CommercialAIClient>(auth);
    }
    // Signs in to the account whose tokens are made of `letter`.
    void sign_in(char letter) {
        // Only the access token depends on the letter; the refresh token is the same for all
        // accounts. 'a' gives forty a's, which ledger_limits expects to find again in the
        // Authorization header.
        auth->replace_tokens(Json{{"access_token", std::string(40, letter)},
                                  {"refresh_token", std::string(40, 'r')},
                                  {"access_expires_in", 900}});
    }
    // Needs at least one recorded request, since last() must not be called on an empty list. The
    // target includes the query string.
    QByteArray last_target() const { return server.requests().last().target; }
};

// `extra` is pasted in as raw JSON before the closing brace, so it must begin with a comma:
// `,"error_code":"QUOTA"` gives {"job_id":"j1","status":"failed","error_code":"QUOTA"}. Nothing is
// escaped, so the id and status must not hold quotes or backslashes.
FakeResponse job(const QByteArray& id, const QByteArray& status, const QByteArray& extra = {}) {
    return FakeResponse::json(200, "{\"job_id\":\"" + id + "\",\"status\":\"" + status + "\"" + extra + "}");
}

// The fixed input that the other requests are measured against. A timeout of 0 makes an unfinished
// job end the analysis at once with the pending error, and an empty request id leaves the client
// to make its own idempotency key.
AnalysisRequest analysis_request(const QString& request_id = {}, int timeout = 5,
                                 std::shared_ptr<AnalysisCancellationToken> token = {}) {
    return AnalysisRequest({.module_key = MODULE_TREND,
                            .text_inputs = {{QStringLiteral("category"), QStringLiteral("托特包")}},
                            .image_paths = {QStringLiteral("/tmp/a.png"), QStringLiteral("/tmp/b.png")},
                            .selections = {{QStringLiteral("season"), {QStringLiteral("春夏")}}},
                            .model_profile = QStringLiteral("deep"),
                            .timeout = timeout,
                            .cancellation_token = std::move(token),
                            .request_id = request_id});
}

// A report as the service sends it: the to_dict form, here of a real report for the request.
Json service_report(bool is_mock = false, const QString& disclaimer = {}) {
    // Starting from a report the local provider really made keeps the full set of keys and types
    // correct, so a test can spoil one field and know that this field alone caused the refusal.
    Json report = LocalMockAnalysisProvider().analyze(analysis_request()).to_dict();
    report["is_mock"] = is_mock;
    report["provider_disclaimer"] = to_std(disclaimer);
    return report;
}

// The job id has to equal the one in the polled path, because a status reply naming another job is
// refused; answers for j2 must therefore pass "j2".
FakeResponse settled_with(const Json& result, const char* job_id = "j1") {
    // actual_credits is deliberately text while estimated_credits is a number: the finished report
    // must show 9 as a number either way.
    Json body{{"job_id", job_id},        {"status", "settled"},   {"model_code", "gemini-x"},
              {"estimated_credits", 12}, {"actual_credits", "9"}, {"usage", {{"output_units", 300}}},
              {"result", result}};
    return FakeResponse::json(200, to_json_text(body));
}

}  // namespace

// Makes Json known to Qt's meta-type system so that the unusable_results table can have a Json
// column. The macro has to stand outside any namespace and name the type in full.
Q_DECLARE_METATYPE(qimu::Json)

class TestCommercialGateway : public QObject {
    Q_OBJECT

private slots:
    // The client forces the limit into 1 to 200 before sending: 0 goes out as 1, 50 is unchanged
    // and 500 becomes 200.
    void ledger_limits_data() {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("0") << 0 << QByteArray("/ai/ledger?limit=1");
        QTest::newRow("50") << 50 << QByteArray("/ai/ledger?limit=50");
        QTest::newRow("500") << 500 << QByteArray("/ai/ledger?limit=200");
    }
    void ledger_limits() {
        QFETCH(int, limit);
        QFETCH(QByteArray, target);
        Gateway g;
        // The route is registered without the query, while the recorded target keeps it. The entry
        // "x" is not an object and is dropped, which leaves 2 of the 3 entries.
        g.server.on("GET", "/ai/ledger", FakeResponse::json(200, R"({"entries":[{"id":1},"x",{"id":2}]})"));
        QCOMPARE(g.ai->ledger(limit).size(), 2u);
        QCOMPARE(g.last_target(), target);
        QCOMPARE(g.server.requests().last().header("Authorization"), QByteArray("Bearer ") + QByteArray(40, 'a'));
    }

    // The replies are well-formed JSON with status 200, so the refusal can only come from the
    // check of their shape: the catalog needs a list under "models", and the ledger and wallet
    // need an object at the top.
    void invalid_replies_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("catalog without models") << "/ai/catalog" << QByteArray("{}") << "AI 模型目录响应无效。";
        QTest::newRow("catalog models not a list")
            << "/ai/catalog" << QByteArray(R"({"models":{}})") << "AI 模型目录响应无效。";
        QTest::newRow("ledger array") << "/ai/ledger" << QByteArray("[]") << "AI 账本响应无效。";
        QTest::newRow("wallet array") << "/ai/wallet" << QByteArray("[]") << "AI 算力余额响应无效。";
    }
    void invalid_replies() {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        Gateway g;
        g.server.on("GET", path, FakeResponse::json(200, body));
        // The row's path selects the call. A row with a new path would call nothing until it gets
        // a branch here.
        const auto e = failure_of([&] {
            if (path == QLatin1String("/ai/catalog")) g.ai->catalog();
            if (path == QLatin1String("/ai/ledger")) g.ai->ledger();
            if (path == QLatin1String("/ai/wallet")) g.ai->wallet();
        });
        QCOMPARE(e.message(), message);
    }

    void wallet_values() {
        Gateway g;
        // One reply holds several awkward values at once: -5 is raised to 0, the text "3" is read
        // as 3, null becomes 0, the number 1 counts as true, and the absent credit_type falls back
        // to "ai_credit".
        g.server.on("GET", "/ai/wallet",
                    FakeResponse::json(
                        200, R"({"balance":-5,"reserved_balance":"3","available_balance":null,"ai_enabled":1})"));
        const AIWalletStatus wallet = g.ai->wallet();
        QCOMPARE(wallet.balance, 0);
        QCOMPARE(wallet.reserved_balance, 3);
        QCOMPARE(wallet.available_balance, 0);
        QCOMPARE(wallet.credit_type, QStringLiteral("ai_credit"));
        QVERIFY(wallet.ai_enabled);
    }

    void job_creation_body_and_credits() {
        Gateway g;
        // The three create_job calls below take these replies in this order, so adding or moving a
        // call shifts which reply it meets.
        g.server.on("POST", "/ai/jobs",
                    QList<FakeResponse>{
                        job("j1", "queued"),
                        FakeResponse::json(402, R"({"detail":{"code":"AI_CREDITS_INSUFFICIENT","message":"no"}})"),
                        FakeResponse::json(200, R"({"job_id":""})")});
        g.ai->create_job(QStringLiteral("ai_image"), Json{{"prompt", "包"}});
        const Json body = parse_json(g.server.requests().last().body);
        QStringList keys;
        for (const auto& item : body.items()) keys << from_std(item.key());
        // The list comparison checks the order of the keys as well as their names, and that no
        // further key is sent.
        QCOMPARE(keys, (QStringList{"operation_type", "idempotency_key", "model_code", "payload"}));
        // The caller gave neither a key nor a model. The client makes up a 36-character
        // idempotency key and sends model_code as an explicit null rather than leaving it out.
        QCOMPARE(from_std(body["idempotency_key"]).size(), 36);
        QVERIFY(body["model_code"].is_null());
        QCOMPARE(body["payload"], (Json{{"prompt", "包"}}));

        // For this code the user sees the client's own wording, not the "no" from the server,
        // while the HTTP status and the code are passed on unchanged.
        const auto e = failure_of([&] { g.ai->create_job(QStringLiteral("ai_image"), Json::object()); });
        QCOMPARE(e.message(), AI_CREDITS_INSUFFICIENT_MESSAGE);
        QCOMPARE(e.status_code(), 402);
        QCOMPARE(e.code(), QStringLiteral("AI_CREDITS_INSUFFICIENT"));
        // A reply with status 200 is still refused when its job_id is empty, since there would be
        // nothing to poll.
        QCOMPARE(failure_of([&] { g.ai->create_job(QStringLiteral("ai_image"), Json::object()); }).message(),
                 QStringLiteral("AI 任务创建响应无效。"));
    }

    void job_status_of_another_job_is_invalid() {
        Gateway g;
        // The reply is valid and even settled, but it answers for j2 when j1 was asked. Accepting
        // it would hand one job's outcome to another.
        g.server.on("GET", "/ai/jobs/j1", job("j2", "settled"));
        QCOMPARE(failure_of([&] { g.ai->job_status(QStringLiteral("j1")); }).message(),
                 QStringLiteral("AI 任务状态响应无效。"));
    }

    void job_id_stays_one_segment() {
        Gateway g;
        // The slash, question mark and blank in the id are sent as %2F, %3F and %20. Left bare,
        // the slash would split the path and the question mark would start a query, so the request
        // would reach another route.
        g.server.on("GET", "/ai/jobs/a%2Fb%3Fc%20d", job("a/b?c d", "running"));
        g.server.on("POST", "/ai/jobs/a%2Fb%3Fc%20d/cancel", FakeResponse::json(200, "{}"));
        QCOMPARE(from_std(g.ai->job_status(QStringLiteral("a/b?c d"))["status"]), QStringLiteral("running"));
        QCOMPARE(g.last_target(), QByteArray("/ai/jobs/a%2Fb%3Fc%20d"));
        g.ai->cancel_job(QStringLiteral("a/b?c d"));
        QCOMPARE(g.last_target(), QByteArray("/ai/jobs/a%2Fb%3Fc%20d/cancel"));
        // Cancelling has nothing to say in its body, yet an empty JSON object is sent.
        QCOMPARE(g.server.requests().last().body, QByteArray("{}"));
    }

    void settlement_data() {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        // This error code has its own message. QUOTA below gets the general message but keeps its
        // code, and a job that ended without a code is reported as AI_PROVIDER_FAILED.
        QTest::newRow("failed rejected") << QByteArray("failed")
                                         << QByteArray(R"(,"error_code":"GOOGLE_REQUEST_REJECTED")")
                                         << "AI服务请求参数异常，请稍后重试。"
                                         << "GOOGLE_REQUEST_REJECTED";
        QTest::newRow("failed other") << QByteArray("failed") << QByteArray(R"(,"error_code":"QUOTA")")
                                      << "商业 AI 任务未能完成，请稍后重试。"
                                      << "QUOTA";
        QTest::newRow("cancelled no code")
            << QByteArray("cancelled") << QByteArray() << "商业 AI 任务未能完成，请稍后重试。"
            << "AI_PROVIDER_FAILED";
    }
    void settlement() {
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, extra);
        QFETCH(QString, message);
        QFETCH(QString, code);
        Gateway g;
        g.server.on("POST", "/ai/jobs", job("j1", "queued"));
        // The first poll finds the job running and the second finds it over. The count of exactly
        // 2 below shows that polling went on after "running" and stopped at the final status.
        g.server.on("GET", "/ai/jobs/j1", QList<FakeResponse>{job("j1", "running"), job("j1", status, extra)});
        CommercialAnalysisProvider provider(g.ai);
        const auto e = failure_of([&] { provider.analyze(analysis_request()); });
        QCOMPARE(e.message(), message);
        QCOMPARE(e.code(), code);
        // The HTTP exchanges all succeeded with 200; the failure lies in the job's status, so the
        // error carries no HTTP status.
        QVERIFY(!e.status_code());
        QCOMPARE(g.server.request_count("/ai/jobs/j1"), 2);
    }

    void zero_wait_reads_once_data() {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("pending");
        QTest::newRow("running") << QByteArray("running") << true;
        QTest::newRow("settled") << QByteArray("settled") << false;
    }
    void zero_wait_reads_once() {
        QFETCH(QByteArray, status);
        QFETCH(bool, pending);
        Gateway g;
        g.server.on("GET", "/ai/jobs/j1", job("j1", status));
        try {
            // Even with both waiting values at 0 the status must be read before giving up. A
            // settled job is then returned, and a running one raises the pending error handled
            // below.
            const Json done = g.ai->wait_for_job(QStringLiteral("j1"), 0, 0);
            // Reached only when no error was thrown, so the "running" row fails here if the wait
            // wrongly returns.
            QVERIFY(!pending);
            QCOMPARE(from_std(done["status"]), QString::fromLatin1(status));
        } catch (const CommercialNetworkError& e) {
            QVERIFY(pending);
            QCOMPARE(e.code(), AI_JOB_PENDING_CODE);
            QCOMPARE(e.message(), QStringLiteral("AI 任务仍在服务器运行，可稍后重新查询。"));
        }
        QVERIFY(g.server.request_count("/ai/jobs/j1") >= 1);
    }

    void asset_references_data() {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QByteArray>("target");  // empty: refused without a call
        // A usable reference has the ai-assets scheme, a non-empty first part, a slash and a
        // non-empty rest. These four rows each break one of those rules.
        QTest::newRow("no slash") << "ai-assets://bucket" << QByteArray();
        QTest::newRow("empty first part") << "ai-assets:///file.png" << QByteArray();
        QTest::newRow("empty rest") << "ai-assets://bucket/" << QByteArray();
        QTest::newRow("other scheme") << "https://bucket/file.png" << QByteArray();
        // Slashes in the rest stay as path separators, unlike those in a job id. Other characters
        // are encoded from their UTF-8 bytes, so a blank becomes %20 and 图 becomes %E5%9B%BE.
        QTest::newRow("nested") << "ai-assets://bucket/a/b/c.png" << QByteArray("/ai/assets/bucket/a/b/c.png");
        QTest::newRow("blank and non-ASCII")
            << "ai-assets://my bucket/图 1.png" << QByteArray("/ai/assets/my%20bucket/%E5%9B%BE%201.png");
    }
    void asset_references() {
        QFETCH(QString, reference);
        QFETCH(QByteArray, target);
        Gateway g;
        g.server.on("GET", QString::fromLatin1(target), FakeResponse{200, {}, QByteArray("PNG")});
        if (target.isEmpty()) {
            QCOMPARE(failure_of([&] { g.ai->download_asset(reference); }).message(),
                     QStringLiteral("AI 图片资产引用无效。"));
            // The reference is judged before anything is sent, so the server must have seen no
            // request of any kind.
            QCOMPARE(g.server.request_count(), 0);
        } else {
            QCOMPARE(g.ai->download_asset(reference), QByteArray("PNG"));
            QCOMPARE(g.last_target(), target);
        }
    }

    void gateway_report_keeps_the_service_content() {
        Gateway g;
        g.server.on("POST", "/ai/jobs", job("j1", "queued"));
        g.server.on("GET", "/ai/jobs/j1", settled_with(Json{{"report", service_report(false)}}));
        CommercialAnalysisProvider provider(g.ai);
        const AnalysisReport report = provider.analyze(analysis_request(QStringLiteral("req-1")));

        // The first request is the POST that created the job; the later ones are status polls.
        const Json payload = parse_json(g.server.requests().constFirst().body);
        QCOMPARE(from_std(payload["operation_type"]), QStringLiteral("ai_analysis"));
        // A request id given by the caller is used as the idempotency key as it stands.
        QCOMPARE(from_std(payload["idempotency_key"]), QStringLiteral("req-1"));
        // Of the two images only their number goes into the payload, not their paths.
        QCOMPARE(payload["payload"], (Json{{"module_key", "trend"},
                                           {"text_inputs", {{"category", "托特包"}}},
                                           {"selections", {{"season", Json::array({"春夏"})}}},
                                           {"image_count", 2},
                                           {"model_profile", "deep"},
                                           {"estimated_output_units", 320}}));

        // A second run of the local provider on the same input serves as the expected content, so
        // this relies on that provider giving equal sections and title for equal requests.
        const AnalysisReport expected = LocalMockAnalysisProvider().analyze(analysis_request());
        QCOMPARE(report.sections(), expected.sections());
        QCOMPARE(report.report_title(), expected.report_title());
        // These identity fields are set on the client side over whatever the service's report says
        // about its provider. Only the model id comes from the reply, out of its model_code.
        QCOMPARE(report.provider_id(), QStringLiteral("commercial-cloud"));
        QCOMPARE(report.provider_display_name(), QStringLiteral("栖木商业 AI Gateway"));
        QCOMPARE(report.model_id(), QStringLiteral("gemini-x"));
        QCOMPARE(report.model_display_name(), QStringLiteral("Server 选择模型"));
        QVERIFY(!report.is_mock());
        QCOMPARE(report.metadata()["commercial_gateway"], Json(true));
        QCOMPARE(report.metadata()["commercial_job_id"], Json("j1"));
        QCOMPARE(report.metadata()["estimated_credits"], Json(12));
        QCOMPARE(report.metadata()["actual_credits"], Json(9));
        QCOMPARE(report.usage_summary(), (Json{{"output_units", 300}}));
        // The service sent an empty disclaimer, so the default one is put in its place.
        QCOMPARE(report.provider_disclaimer(), COMMERCIAL_DEFAULT_DISCLAIMER);
    }

    void service_flags_and_disclaimer_are_kept() {
        Gateway g;
        g.server.on("POST", "/ai/jobs", job("j1", "queued"));
        g.server.on("GET", "/ai/jobs/j1",
                    settled_with(Json{{"report", service_report(true, QStringLiteral("服务说明"))}}));
        const AnalysisReport report = CommercialAnalysisProvider(g.ai).analyze(analysis_request());
        // The mock flag is taken from the service and not forced to false, and a disclaimer that
        // isn't empty is kept instead of the default.
        QVERIFY(report.is_mock());
        QCOMPARE(report.provider_disclaimer(), QStringLiteral("服务说明"));
        QCOMPARE(from_std(parse_json(g.server.requests().constFirst().body)["idempotency_key"]).size(), 36);
    }

    void unusable_results_data() {
        QTest::addColumn<Json>("result");
        // Each row changes one thing in a usable report, or replaces the report itself, so a row
        // that passes unnoticed points at one missing check.
        Json extra_key = service_report();
        extra_key["surprise"] = 1;
        Json missing_key = service_report();
        missing_key.erase("warnings");
        Json wrong_type = service_report();
        // The text "false" is not a boolean and must not be converted, unlike the lenient reading
        // of numbers in the wallet.
        wrong_type["is_mock"] = "false";
        Json bad_section = service_report();
        // A title made only of blanks counts as empty.
        bad_section["sections"][0]["title"] = "  ";
        Json other_module = service_report();
        // The report is complete in itself but is for "brand" while the request asked for "trend".
        other_module["module_key"] = "brand";
        Json bad_priority = service_report();
        bad_priority["priority_actions"] = Json::array({{{"direction", "d"}, {"action", "a"}, {"priority", "紧急"}}});
        QTest::newRow("no report") << Json::object();
        QTest::newRow("report not an object") << Json{{"report", "text"}};
        QTest::newRow("extra key") << Json{{"report", extra_key}};
        QTest::newRow("missing key") << Json{{"report", missing_key}};
        QTest::newRow("wrong type") << Json{{"report", wrong_type}};
        QTest::newRow("record rule") << Json{{"report", bad_section}};
        QTest::newRow("unknown priority") << Json{{"report", bad_priority}};
        QTest::newRow("another module") << Json{{"report", other_module}};
    }
    void unusable_results() {
        QFETCH(Json, result);
        Gateway g;
        g.server.on("POST", "/ai/jobs", job("j1", "queued"));
        g.server.on("GET", "/ai/jobs/j1", settled_with(result));
        const auto e = failure_of([&] { CommercialAnalysisProvider(g.ai).analyze(analysis_request()); });
        QCOMPARE(e.message(), QStringLiteral("栖木商业 AI Gateway 未返回可用的分析报告。"));
        QCOMPARE(e.code(), QStringLiteral("AI_RESULT_INVALID"));
    }

    void cancel_during_the_wait_cancels_the_job() {
        Gateway g;
        g.server.on("POST", "/ai/jobs", job("j1", "queued"));
        g.server.on("GET", "/ai/jobs/j1", job("j1", "running"));
        g.server.on("POST", "/ai/jobs/j1/cancel", FakeResponse::json(200, R"({"status":"cancelled"})"));
        auto token = std::make_shared<AnalysisCancellationToken>();
        // Waits for the first status poll before cancelling, so the cancellation falls while the
        // job exists and is being waited for, not before it was created.
        std::thread canceller([&] {
            while (g.server.request_count("/ai/jobs/j1") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            token->cancel();
        });
        CommercialAnalysisProvider provider(g.ai);
        // The 60 second wait is far longer than the test needs, so it can't run out first and turn
        // the expected cancellation into a pending error.
        const AnalysisRequest request = analysis_request(QStringLiteral("r"), 60, token);
        const auto e = failure_of([&] { provider.analyze(request); });
        // Must come before the checks: a failing QCOMPARE returns from the function, and
        // destroying a thread that is still joinable ends the whole program.
        canceller.join();
        QCOMPARE(e.message(), QStringLiteral("请求已取消。"));
        QCOMPARE(g.server.request_count("/ai/jobs/j1/cancel"), 1);
        // A cancelled job is not remembered, so asking again would not pick it up.
        QVERIFY(!provider.pending_job(request));
    }

    // Each press of the run button makes a new request id; only the content says it is the same ask.
    void retry_after_pending_data() {
        QTest::addColumn<QString>("retry_id");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("second_image");
        QTest::addColumn<bool>("same_job");
        QTest::newRow("same request id") << "req-7"
                                         << "托特包"
                                         << "/tmp/b.png" << true;
        QTest::newRow("new request id, same input") << "req-8"
                                                    << "托特包"
                                                    << "/tmp/b.png" << true;
        QTest::newRow("no request id, same input") << ""
                                                   << "托特包"
                                                   << "/tmp/b.png" << true;
        QTest::newRow("changed text input") << "req-8"
                                            << "斜挎包"
                                            << "/tmp/b.png" << false;
        QTest::newRow("another picture") << "req-8"
                                         << "托特包"
                                         << "/tmp/c.png" << false;
        // The input equals that of the matching rows; only the signed-in account differs, and that
        // alone must lead to a new job.
        QTest::newRow("another account, same input") << "req-8"
                                                     << "托特包"
                                                     << "/tmp/b.png" << false;
    }
    void retry_after_pending() {
        QFETCH(QString, retry_id);
        QFETCH(QString, category);
        QFETCH(QString, second_image);
        QFETCH(bool, same_job);
        // The change of account is not a column but is read from the start of the row's name, so
        // renaming that row would silently turn it into an ordinary retry.
        const bool other_account = QByteArray(QTest::currentDataTag()).startsWith("another account");
        Gateway g;
        g.server.on("POST", "/ai/jobs", QList<FakeResponse>{job("j1", "queued"), job("j2", "queued")});
        g.server.on("GET", "/ai/jobs/j1", job("j1", "running"));
        g.server.on("GET", "/ai/jobs/j2", settled_with(Json{{"report", service_report()}}, "j2"));
        CommercialAnalysisProvider provider(g.ai);
        // With a timeout of 0 and a running job the analysis ends as pending at once and leaves j1
        // remembered for this input.
        const AnalysisRequest first = analysis_request(QStringLiteral("req-7"), 0);
        QCOMPARE(failure_of([&] { provider.analyze(first); }).code(), AI_JOB_PENDING_CODE);
        QCOMPARE(provider.pending_job(first), std::optional<QString>(QStringLiteral("j1")));

        // Now j1 is finished too, so a retry that finds it again gets its report without a second
        // POST, while one that doesn't is given j2 by the second creation reply.
        g.server.on("GET", "/ai/jobs/j1", settled_with(Json{{"report", service_report()}}));
        if (other_account) g.sign_in('b');
        // The timeout is 5 here against 0 in the first request, so the rows that expect the same
        // job also show that the timeout plays no part in recognising it.
        AnalysisRequestFields fields{.module_key = MODULE_TREND,
                                     .text_inputs = {{QStringLiteral("category"), category}},
                                     .image_paths = {QStringLiteral("/tmp/a.png"), second_image},
                                     .selections = {{QStringLiteral("season"), {QStringLiteral("春夏")}}},
                                     .model_profile = QStringLiteral("deep"),
                                     .timeout = 5,
                                     .request_id = retry_id};
        const AnalysisReport report = provider.analyze(AnalysisRequest(fields));

        QCOMPARE(report.metadata()["commercial_job_id"], Json(same_job ? "j1" : "j2"));
        QCOMPARE(g.server.request_count("/ai/jobs"), same_job ? 1 : 2);
        if (other_account) return;  // the first account's job is not this account's to find
        // A job whose report was delivered is forgotten. If the retry was a different ask, j1 is
        // still remembered for the first one.
        QCOMPARE(provider.pending_job(first), same_job ? std::nullopt : std::optional<QString>(QStringLiteral("j1")));
    }

    // After a wait ran out, the retry polls the remembered job again. Every final answer about it
    // ends the memory, so the retry after that starts a new job; a poll without any answer (or one
    // that still says "running") keeps it.
    void final_answer_forgets_the_job_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("kept");
        const QString unfinished = QStringLiteral("商业 AI 任务未能完成，请稍后重试。");
        QTest::newRow("expired") << 404
                                 << QByteArray(R"({"detail":{"code":"AI_JOB_NOT_FOUND","message":"任务已过期"}})") << 0
                                 << "任务已过期" << false;
        QTest::newRow("another account's job")
            << 403 << QByteArray(R"({"detail":{"code":"AI_JOB_FORBIDDEN","message":"无权查看该任务"}})") << 0
            << "无权查看该任务" << false;
        // This row and the next arrive with status 200 but can't be used. They count as final all
        // the same, in contrast to the 502, 503, 504 and 429 replies further down.
        QTest::newRow("reply names another job")
            << 200 << QByteArray(R"({"job_id":"j9","status":"running"})") << 0 << "AI 任务状态响应无效。" << false;
        QTest::newRow("reply not JSON") << 200 << QByteArray("<html>") << 0 << "商业服务返回了无效响应。" << false;
        QTest::newRow("failed") << 200 << QByteArray(R"({"job_id":"j1","status":"failed"})") << 0 << unfinished
                                << false;
        QTest::newRow("cancelled elsewhere")
            << 200 << QByteArray(R"({"job_id":"j1","status":"cancelled"})") << 0 << unfinished << false;
        // An empty body stands for a settled reply with a report, and an empty message means that
        // the retry is expected to succeed.
        QTest::newRow("done") << 200 << QByteArray() << 0 << QString() << false;
        QTest::newRow("still running") << 200 << QByteArray(R"({"job_id":"j1","status":"running"})") << 0
                                       << "AI 任务仍在服务器运行，可稍后重新查询。" << true;
        // The body would say "running", but it comes after 1500 ms while the client gives up after
        // 0.5 seconds, so the retry sees a connection failure and no answer.
        QTest::newRow("no answer in time") << 200 << QByteArray(R"({"job_id":"j1","status":"running"})") << 1500
                                           << "无法连接商业服务，请检查网络后重试。" << true;
        // The gateway's own trouble says nothing about the job: forgetting it here would start and
        // bill a second one at the next retry.
        for (const int busy : {502, 503, 504}) {
            QTest::addRow("gateway %d", busy)
                << busy << QByteArray(R"({"detail":{"message":"上游暂时不可用"}})") << 0 << "上游暂时不可用" << true;
        }
        // The page is not JSON, so there is no server message to compare; "*" asks only for some
        // message that isn't empty. The 502 decides that the job is kept, not the unreadable body.
        QTest::newRow("proxy page 502") << 502 << QByteArray("<html>bad gateway</html>") << 0 << QString("*")
                                        << true;
        QTest::newRow("throttled") << 429 << QByteArray(R"({"detail":{"code":"RATE_LIMITED","message":"请求过于频繁"}})")
                                   << 0 << "请求过于频繁" << true;
    }
    void final_answer_forgets_the_job() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, delay_ms);
        QFETCH(QString, message);
        QFETCH(bool, kept);
        Gateway g(0.5);
        const Json done{{"report", service_report()}};
        g.server.on("POST", "/ai/jobs", QList<FakeResponse>{job("j1", "queued"), job("j2", "queued")});
        g.server.on("GET", "/ai/jobs/j1", job("j1", "running"));
        CommercialAnalysisProvider provider(g.ai);
        // The timeout of 0 is used for all three analyses, so each of them reads the job's status
        // without waiting for it to change.
        const AnalysisRequest request = analysis_request(QStringLiteral("r1"), 0);
        QCOMPARE(failure_of([&] { provider.analyze(request); }).code(), AI_JOB_PENDING_CODE);
        QCOMPARE(provider.pending_job(request), std::optional<QString>(QStringLiteral("j1")));

        // The retry asks about the remembered job, and gets the row's answer.
        FakeResponse answer = body.isEmpty() ? settled_with(done) : FakeResponse::json(status, body);
        answer.delay_ms = delay_ms;
        g.server.on("GET", "/ai/jobs/j1", answer);
        if (message.isEmpty()) {
            provider.analyze(request);
        } else if (message == QLatin1String("*")) {
            QVERIFY(!failure_of([&] { provider.analyze(request); }).message().isEmpty());
        } else {
            QCOMPARE(failure_of([&] { provider.analyze(request); }).message(), message);
        }
        // Whatever the answer was, this retry only asked about j1 and created nothing; the single
        // POST is the one from the first analysis.
        QCOMPARE(g.server.request_count("/ai/jobs"), 1);
        QCOMPARE(provider.pending_job(request), kept ? std::optional<QString>(QStringLiteral("j1")) : std::nullopt);

        // The next retry goes on with that job, or starts a new one.
        g.server.on("GET", "/ai/jobs/j1", settled_with(done));
        // Both jobs are now settled, so the job id in the report tells which way the provider
        // went: j1 with one POST in all if the memory was kept, j2 with two if it was dropped.
        g.server.on("GET", "/ai/jobs/j2", settled_with(done, "j2"));
        const AnalysisReport report = provider.analyze(request);
        QCOMPARE(report.metadata()["commercial_job_id"], Json(kept ? "j1" : "j2"));
        QCOMPARE(g.server.request_count("/ai/jobs"), kept ? 1 : 2);
        // The delivered report is itself a final answer, so nothing stays remembered in either
        // case.
        QVERIFY(!provider.pending_job(request));
    }

    void connection_test_data() {
        QTest::addColumn<QByteArray>("catalog");
        QTest::addColumn<bool>("success");
        // Being reachable is not enough for success: the catalog must hold at least one model that
        // is an object, so ["x",1] counts as empty.
        QTest::newRow("empty") << QByteArray(R"({"models":[]})") << false;
        QTest::newRow("non-objects only") << QByteArray(R"({"models":["x",1]})") << false;
        QTest::newRow("one model") << QByteArray(R"({"models":[{"code":"m"}]})") << true;
    }
    void connection_test() {
        QFETCH(QByteArray, catalog);
        QFETCH(bool, success);
        Gateway g;
        g.server.on("GET", "/ai/catalog", FakeResponse::json(200, catalog));
        const auto status = CommercialAnalysisProvider(g.ai).test_connection();
        QCOMPARE(status.success(), success);
        QCOMPARE(status.message(),
                 success ? QStringLiteral("栖木商业 AI Gateway 可用") : QStringLiteral("当前没有可用模型"));
        // The result is a map by model profile, not a copy of the catalog, which is why one
        // catalog model gives 2 entries, with "deep" left to the server's choice.
        QCOMPARE(status.models().size(), success ? 2 : 0);
        if (success) QCOMPARE(status.models().value(QStringLiteral("deep")), QStringLiteral("server-selected"));
    }
};

// Runs the slots under a QCoreApplication, without a GUI. The .moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCommercialGateway)
#include "tst_ai_commercial_gateway.moc"
