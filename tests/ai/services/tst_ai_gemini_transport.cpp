/*
 * Tests how the Gemini provider sends a request, sorts failures into categories, retries, cancels,
 * and keeps keys and prompts out of what it reports. Most tests run on a scripted transport that
 * records its calls, with the pause between attempts replaced by a recorder, so no time is spent
 * waiting. The classification tests skip sending and hand a finished answer straight to the
 * provider. The last group uses the real HTTP transport against a loopback server, because
 * headers, timeouts, the size limit and aborting an exchange can be seen there alone. The threaded
 * test shares one provider between workers and a reader to show that diagnostics are not read half
 * written.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include <atomic>
#include <deque>
#include <thread>

#include <QTcpServer>

#include "ai/services/gemini_analysis_provider.h"
#include "core/json.h"
#include "fake_http_server.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace qimu;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

// Used as the configured key, as the expected header value, and as the text that must be absent
// from errors and diagnostics.
const QString KEY = QStringLiteral("AIzaSyTESTKEY0123456789abcdefXYZ");

// Answers from a script, one entry per call: "503:message", "200", "net" (a network failure) or
// "exc:text" (a foreign failure with that text). Records each call.
class ScriptedTransport : public GeminiAnalysisTransport {
public:
    struct Call {
        QString method, url, api_key;
        // An empty optional means no payload was passed, which differs from a payload of zero
        // bytes.
        std::optional<QByteArray> payload;
        int timeout = 0;
    };

    explicit ScriptedTransport(QStringList script) : script_(std::move(script)) {}

    GeminiAnalysisHttpResponse request(const QString& method, const QString& url, const QString& api_key,
                                       const std::optional<QByteArray>& payload, int timeout,
                                       const AnalysisCancellationToken*) override {
        // Recorded before the step is played, so attempts that end in an exception are counted as
        // well.
        calls.push_back({method, url, api_key, payload, timeout});
        if (during_call) during_call();
        // A script that has run out answers 200. An unplanned extra attempt therefore succeeds
        // quietly, which is why retries() also compares the number of calls.
        const QString step = script_.isEmpty() ? QStringLiteral("200") : script_.takeFirst();
        if (step == u"net")
            throw GeminiAnalysisError(QStringLiteral("网络连接失败，请检查网络后重试。"), QStringLiteral("network"));
        // mid(4) cuts off "exc:". The exception is deliberately not a GeminiAnalysisError, so the
        // provider has to translate it.
        if (step.startsWith(u"exc:")) throw std::runtime_error(step.mid(4).toStdString());
        GeminiAnalysisHttpResponse response;
        // "503:first" gives status 503 and message "first". A bare "429" gives an empty message
        // and hence the body {}. The message runs to the end of the step, so it may contain
        // colons.
        response.status = step.section(u':', 0, 0).toInt();
        const QString message = step.section(u':', 1);
        response.body =
            message.isEmpty() ? QByteArray("{}") : to_json_text(Json{{"error", {{"message", to_std(message)}}}});
        return response;
    }

    std::vector<Call> calls;
    std::function<void()> during_call;

private:
    // Consumed from the front, one entry per call.
    QStringList script_;
};

// Builds a store whose system backend is an empty in-memory one, so the key can come just from the
// environment map passed in. A null key leaves the variable out; a blank one is still inserted,
// which missing_key() needs.
std::shared_ptr<GeminiCredentialStore> key_store(const QString& key) {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    auto backend = std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);
    QHash<QString, QString> environ;
    if (!key.isNull()) environ.insert(ENVIRONMENT_VARIABLE, key);
    return std::make_shared<GeminiCredentialStore>(backend, environ);
}

// A provider wired to a scripted transport and a recording sleep function. The transport is
// shared, so a test can read its calls while the provider holds it too.
struct Fixture {
    std::shared_ptr<ScriptedTransport> transport;
    std::vector<double> sleeps;
    std::unique_ptr<GeminiAnalysisProvider> provider;

    explicit Fixture(const QStringList& script, int max_retries = 1)
        : transport(std::make_shared<ScriptedTransport>(script)) {
        GeminiAnalysisProviderOptions options;
        options.interactions_url = QStringLiteral("https://gemini.test/v1beta/interactions");
        options.max_retries = max_retries;
        // Captures this, so a Fixture must stay where it was built: after a move the provider
        // would still write to the old object. The pause is recorded, not spent.
        options.sleep_fn = [this](double seconds) { sleeps.push_back(seconds); };
        provider = std::make_unique<GeminiAnalysisProvider>(key_store(KEY), transport, options);
    }
};

GeminiAnalysisHttpResponse answer(int status, const QByteArray& body) {
    GeminiAnalysisHttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

// Returns a copy of the error the action throws. Other exception types pass through to the test
// runner.
GeminiAnalysisError error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const GeminiAnalysisError& error) {
        return error;
    }
    // QVERIFY cannot be used in a function that returns a value, so a missing error ends the whole
    // test program here.
    qFatal("a GeminiAnalysisError was expected");
}

// The input is a plain string, not a list of blocks; the diagnostics count it as one text block.
const Json SIMPLE_BODY = {{"model", "gemini-3.6-flash"}, {"input", "写一段关于托特包的提示"}};

}  // namespace

class TestGeminiTransport : public QObject {
    Q_OBJECT
private slots:
    void classification_data();
    void classification();
    void field_violations_are_collected_once_and_capped();
    void retries_data();
    void retries();
    void retry_settings_are_clamped_data();
    void retry_settings_are_clamped();
    void sanitize_data();
    void sanitize();
    void google_messages_are_redacted_in_errors();
    void model_candidates_data();
    void model_candidates();
    void missing_key();
    void token_before_and_between_attempts();
    void request_diagnostics_hold_measurements_only();
    void schema_measurements_data();
    void schema_measurements();
    void one_provider_serves_several_threads();
    void base_override_data();
    void base_override();

    void http_transport_sends_key_only_in_its_header();
    void http_transport_failures_data();
    void http_transport_failures();
    void http_transport_cancel_aborts_the_exchange();
    void post_over_the_wire_retries_the_same_bytes();
};

void TestGeminiTransport::classification_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("message");
    // The status word found in the body, in upper case. It stays empty when the body has none,
    // even though the message then shows a name chosen from the HTTP status.
    QTest::addColumn<QString>("google_status");
    QTest::addColumn<bool>("retry");

    // With no body, UNAUTHENTICATED in the message comes from the status 401 alone.
    QTest::newRow("401") << 401 << QByteArray() << "invalid_key"
                         << "HTTP 401 · Google UNAUTHENTICATED：Gemini Key 无效。"
                         << "" << false;
    // The text decides here, whatever its letter case. The message speaks of 401 although the
    // answer was 400; http_status() and google_status() keep what was received.
    QTest::newRow("400 api key not valid")
        << 400
        << QByteArray(
               R"({"error":{"code":400,"message":"API Key NOT valid. Please pass a valid key.","status":"INVALID_ARGUMENT"}})")
        << "invalid_key"
        << "HTTP 401 · Google UNAUTHENTICATED：Gemini Key 无效。"
        << "INVALID_ARGUMENT" << false;
    QTest::newRow("403") << 403 << QByteArray("{}") << "permission"
                         << "HTTP 403 · Google PERMISSION_DENIED：权限不足或项目未开放该模型。"
                         << "" << false;
    QTest::newRow("404") << 404 << QByteArray(R"({"error":{"status":"NOT_FOUND","message":"x"}})")
                         << "model_unavailable"
                         << "HTTP 404 · Google NOT_FOUND：Gemini 分析模型不可用。"
                         << "NOT_FOUND" << false;
    // "not found" in the text turns a 400 into the same category as a 404, while the message keeps
    // the real status.
    QTest::newRow("400 model not found")
        << 400 << QByteArray(R"({"error":{"status":"INVALID_ARGUMENT","message":"models/x is not found"}})")
        << "model_unavailable"
        << "HTTP 400 · Google INVALID_ARGUMENT：Gemini 分析模型不可用。"
        << "INVALID_ARGUMENT" << false;
    // The word "blocked" outranks the 500: the category becomes safety and the request is not
    // repeated. The lower-case status word is also raised to upper case.
    QTest::newRow("500 blocked") << 500 << QByteArray(R"({"error":{"status":"internal","message":"Request blocked"}})")
                                 << "safety"
                                 << "HTTP 500 · Google INTERNAL：请求被安全策略拒绝。"
                                 << "INTERNAL" << false;
    // The three 429 rows differ in their text. Without a message, or with one naming a quota,
    // repeating is pointless; "Too many requests" is taken as a passing limit and retried.
    QTest::newRow("429 empty") << 429 << QByteArray() << "quota"
                               << "HTTP 429 · Google RESOURCE_EXHAUSTED：配额或限流"
                               << "" << false;
    QTest::newRow("429 quota") << 429
                               << QByteArray(
                                      R"({"error":{"status":"RESOURCE_EXHAUSTED","message":"Check your Quota."}})")
                               << "quota"
                               << "HTTP 429 · Google RESOURCE_EXHAUSTED：Check your Quota."
                               << "RESOURCE_EXHAUSTED" << false;
    QTest::newRow("429 rate") << 429 << QByteArray(R"({"error":{"message":"Too many requests"}})") << "quota"
                              << "HTTP 429 · Google RESOURCE_EXHAUSTED：Too many requests"
                              << "" << true;
    // A body that is not JSON is treated like one without details, so the general text for 400 is
    // used.
    QTest::newRow("400 empty") << 400 << QByteArray("not json") << "schema"
                               << "HTTP 400 · Google INVALID_ARGUMENT：请求参数或 JSON Schema 不受支持"
                               << "" << false;
    QTest::newRow("400 message") << 400 << QByteArray(R"({"error":{"message":"Unknown name \"foo\""}})") << "schema"
                                 << "HTTP 400 · Google INVALID_ARGUMENT：Unknown name \"foo\""
                                 << "" << false;
    QTest::newRow("503") << 503
                         << QByteArray(R"({"error":{"status":"UNAVAILABLE","message":"The model is overloaded."}})")
                         << "service"
                         << "HTTP 503 · Google UNAVAILABLE：The model is overloaded."
                         << "UNAVAILABLE" << true;
    // An HTML page from a gateway gives no message. HTTP_ERROR is the fallback name, and the 502
    // is still retried.
    QTest::newRow("502 html") << 502 << QByteArray("<html>bad gateway</html>") << "service"
                              << "HTTP 502 · Google HTTP_ERROR：Google 服务暂时不可用"
                              << "" << true;
    // A 503 is normally retried, but a message about billing stops that, since waiting does not
    // change the account.
    QTest::newRow("503 billing") << 503 << QByteArray(R"({"error":{"message":"Billing account disabled"}})")
                                 << "service"
                                 << "HTTP 503 · Google HTTP_ERROR：Billing account disabled"
                                 << "" << false;
    // A redirect is an error like the others, not an address to go to, and it is not repeated.
    QTest::newRow("302 not followed") << 302 << QByteArray() << "service"
                                      << "HTTP 302 · Google HTTP_ERROR：Google 服务暂时不可用"
                                      << "" << false;
    // The bytes ff fe cannot occur in UTF-8, so the message is lost and the fallback text appears.
    // The retry depends on the status and is unaffected.
    QTest::newRow("body not utf-8") << 500 << QByteArray("{\"error\":{\"message\":\"\xff\xfe\"}}") << "service"
                                    << "HTTP 500 · Google HTTP_ERROR：Google 服务暂时不可用"
                                    << "" << true;
    // When error is a plain string, the status word at the top level is used, and the string
    // "text" itself is not shown.
    QTest::newRow("answer status word") << 500 << QByteArray(R"({"status":"failed","error":"text"})") << "service"
                                        << "HTTP 500 · Google FAILED：Google 服务暂时不可用"
                                        << "FAILED" << true;
}

void TestGeminiTransport::classification() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, category);
    QFETCH(QString, message);
    QFETCH(QString, google_status);
    QFETCH(bool, retry);

    // The script is empty because nothing is sent; _http_error() is called directly with a made-up
    // answer.
    Fixture fixture({});
    const auto response = answer(status, body);
    // The last argument is merged into the diagnostics, which is how the stage of the pipeline
    // gets into an error.
    const GeminiAnalysisError error =
        fixture.provider->_http_error(response, KEY, Json{{"pipeline_stage", "research"}});
    QCOMPARE(error.category(), category);
    QCOMPARE(error.message(), message);
    // The status as received, which for the key error under 400 differs from the one in the
    // message.
    QCOMPARE(error.http_status(), status);
    QCOMPARE(error.google_status(), google_status);
    // Takes both the raw answer and its classified error, so the text-based exceptions in the
    // table can overrule the status.
    QCOMPARE(GeminiAnalysisProvider::_should_retry(response, error), retry);
    QCOMPARE(error.diagnostics()["pipeline_stage"], Json("research"));
    QCOMPARE(error.diagnostics()["http_status"], Json(status));
    QCOMPARE(error.diagnostics()["google_error_status"], Json(to_std(google_status)));
    // Building the error also stores its diagnostics in the provider, so a caller who lost the
    // exception can still read them.
    QCOMPARE(fixture.provider->last_request_diagnostics(), error.diagnostics());
}

void TestGeminiTransport::field_violations_are_collected_once_and_capped() {
    Json violations = Json::array();
    // f1 to f9 together with schema.a make ten distinct entries, two more than are kept.
    for (int i = 1; i <= 9; ++i) violations.push_back({{"field", "f" + std::to_string(i)}, {"description", "bad"}});
    violations.push_back({{"field", "f1"}, {"description", "bad"}});  // the same as the first
    // The violations lie under differently spelled keys and at different depths:
    // "field_Violations" in mixed case, and "violations" inside "nested". fieldPath and reason
    // work in place of field and description, and the entry with two empty texts adds nothing.
    Json body = {{"error",
                  {{"code", 400},
                   {"status", "INVALID_ARGUMENT"},
                   {"message", "Invalid schema"},
                   {"details",
                    Json::array({{{"@type", "BadRequest"},
                                  {"field_Violations", Json::array({{{"fieldPath", "schema.a"}, {"reason", "too deep"}},
                                                                    {{"field", ""}, {"description", ""}}})},
                                  {"nested", {{"violations", violations}}}}})}}}};
    Fixture fixture({});
    const GeminiAnalysisError error = fixture.provider->_http_error(answer(400, to_json_text(body)), KEY);

    // Eight entries are kept in the order they are found: schema.a first, then f1 to f7. f8 and f9
    // fall to the limit.
    const QStringList kept = {
        "schema.a: too deep", "f1: bad", "f2: bad", "f3: bad", "f4: bad", "f5: bad", "f6: bad", "f7: bad"};
    QCOMPARE(error.message(), "HTTP 400 · Google INVALID_ARGUMENT：Invalid schema；字段：" + kept.join("；"));
    Json expected = Json::array();
    for (const QString& entry : kept) expected.push_back(to_std(entry));
    QCOMPARE(error.diagnostics()["field_violations"], expected);
    // The code arrives as the number 400 and is reported as text.
    QCOMPARE(error.diagnostics()["google_error_code"], Json("400"));
}

void TestGeminiTransport::retries_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("max_retries");
    QTest::addColumn<QString>("outcome");  // "200" or the error's category
    QTest::addColumn<QString>("message_part");
    // Counts the first try as well, so one retry means 2.
    QTest::addColumn<int>("attempts");

    QTest::newRow("503 then 200") << QStringList{"503:first", "200"} << 1 << "200"
                                  << "" << 2;
    // When both attempts fail, the caller gets the error of the last one: "second", not "first".
    QTest::newRow("503 twice") << QStringList{"503:first", "503:second"} << 1 << "service"
                               << "second" << 2;
    QTest::newRow("no retries") << QStringList{"503:first", "200"} << 0 << "service"
                                << "first" << 1;
    // This 429 carries a message that names no quota, so it is retried; the bare one in the next
    // row is not.
    QTest::newRow("429 rate then 200") << QStringList{"429:slow down", "200"} << 1 << "200"
                                       << "" << 2;
    QTest::newRow("429 empty") << QStringList{"429", "200"} << 1 << "quota"
                               << "配额或限流" << 1;
    QTest::newRow("500 blocked") << QStringList{"500:blocked", "200"} << 1 << "safety"
                                 << "" << 1;
    QTest::newRow("400") << QStringList{"400", "200"} << 1 << "schema"
                         << "" << 1;
    QTest::newRow("network then 200") << QStringList{"net", "200"} << 1 << "200"
                                      << "" << 2;
    QTest::newRow("network twice") << QStringList{"net", "net"} << 1 << "network"
                                   << "网络连接失败" << 2;
    // The category is taken from the text of the foreign exception, regardless of letter case.
    // Both attempts are used up, so a timeout is retried too.
    QTest::newRow("foreign timeout twice") << QStringList{"exc:Read Timeout", "exc:Read Timeout"} << 1 << "timeout"
                                           << "超时" << 2;
    // Neither text mentions a timeout, so the failure counts as a network one. The foreign text is
    // replaced by a fixed message and does not reach the caller.
    QTest::newRow("foreign failure holding the key")
        << QStringList{"exc:connect failed " + KEY, "exc:again"} << 1 << "network"
        << "网络连接失败" << 2;
}

// Plays a script and checks the outcome first, then what holds in both cases: the attempt count,
// the pauses and the bytes sent.
void TestGeminiTransport::retries() {
    QFETCH(QStringList, script);
    QFETCH(int, max_retries);
    QFETCH(QString, outcome);
    QFETCH(QString, message_part);
    QFETCH(int, attempts);

    Fixture fixture(script, max_retries);
    const Json body = {{"model", "m"}, {"input", "文"}};
    if (outcome == u"200") {
        const auto response = fixture.provider->_post_interactions(body, KEY, 30, nullptr);
        QCOMPARE(response.status, 200);
    } else {
        const GeminiAnalysisError error =
            error_of([&] { fixture.provider->_post_interactions(body, KEY, 30, nullptr); });
        QCOMPARE(error.category(), outcome);
        QVERIFY2(error.message().contains(message_part), qPrintable(error.message()));
        // Checked for each failing row, though one script in particular puts the key into a
        // failure text.
        QVERIFY(!error.message().contains(KEY));
    }
    QCOMPARE(fixture.provider->last_attempt_count(), attempts);
    // The transport's own count backs up the provider's, which could otherwise report attempts it
    // did not make.
    QCOMPARE(int(fixture.transport->calls.size()), attempts);
    // There is one pause between two attempts and none after the last: 2 attempts give {0.35}, 1
    // attempt gives an empty list.
    QCOMPARE(fixture.sleeps, std::vector<double>(attempts - 1, 0.35));
    // Every attempt sends the same compact UTF-8 bytes with the key and the request's timeout.
    for (const auto& call : fixture.transport->calls) {
        QCOMPARE(call.method, QStringLiteral("POST"));
        QCOMPARE(call.url, QStringLiteral("https://gemini.test/v1beta/interactions"));
        QCOMPARE(call.api_key, KEY);
        QCOMPARE(call.timeout, 30);
        QCOMPARE(*call.payload, QByteArray(R"({"model":"m","input":"文"})"));
    }
}

void TestGeminiTransport::retry_settings_are_clamped_data() {
    QTest::addColumn<int>("max_retries");
    QTest::addColumn<double>("retry_delay");
    QTest::addColumn<int>("stored_retries");
    QTest::addColumn<double>("stored_delay");
    // Retries are held between 0 and 1, and a negative delay becomes 0. So 5 turns into 1, and -3
    // with -1.0 turns into 0 with 0.0.
    QTest::newRow("defaults") << 1 << 0.35 << 1 << 0.35;
    QTest::newRow("too many") << 5 << 0.5 << 1 << 0.5;
    QTest::newRow("negative") << -3 << -1.0 << 0 << 0.0;
}

void TestGeminiTransport::retry_settings_are_clamped() {
    QFETCH(int, max_retries);
    QFETCH(double, retry_delay);
    QFETCH(int, stored_retries);
    QFETCH(double, stored_delay);
    GeminiAnalysisProviderOptions options;
    options.max_retries = max_retries;
    options.retry_delay = retry_delay;
    const GeminiAnalysisProvider provider(key_store(KEY), std::make_shared<ScriptedTransport>(QStringList{}), options);
    QCOMPARE(provider.max_retries(), stored_retries);
    QCOMPARE(provider.retry_delay(), stored_delay);
    // No sleep function was given in the options, so the provider must have put in one that can be
    // called.
    QVERIFY(provider.sleep_fn());
    // With no address in the options, the provider takes the general one.
    QCOMPARE(provider.interactions_url(), gemini_analysis_interactions_url());
}

void TestGeminiTransport::sanitize_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    // 198 letters plus two padding signs make 200 characters, well over the limit of 160.
    const QString base64 = QString(198, u'Q') + QStringLiteral("==");
    // Runs of white space, line breaks included, shrink to one blank, and both ends are trimmed.
    QTest::newRow("white space") << " a \n\t b  "
                                 << ""
                                 << "a b";
    // This key does not have the AIza shape, so it is found just because it is passed as the
    // second argument.
    QTest::newRow("given key") << "bad key sk-local-123 here"
                               << "sk-local-123"
                               << "bad key [REDACTED_KEY] here";
    // No key is passed, so the shape alone must be enough. The run includes - and _, which a
    // pattern of letters and digits would cut short.
    QTest::newRow("key-shaped run") << "key=AIzaSyABCDEFGHIJKLMNOPQRSTUVWX_-12 end"
                                    << ""
                                    << "key=[REDACTED_KEY] end";
    // There are 19 characters after the prefix, too few for the shape, so ordinary text starting
    // this way is left alone.
    QTest::newRow("prefix with a short tail") << "AIza1234567890123456789"
                                              << ""
                                              << "AIza1234567890123456789";
    QTest::newRow("base64 run") << "img:" + base64 + " tail"
                                << ""
                                << "img:[REDACTED_IMAGE_DATA] tail";
    // This row and the next fix the edge: 159 characters stay, 160 are replaced.
    QTest::newRow("159 characters stay") << QString(159, u'b') << "" << QString(159, u'b');
    // The padding sign belongs to the run and goes with it; no stray = may remain behind the
    // marker.
    QTest::newRow("160 characters go") << "x " + QString(160, u'b') + "="
                                       << ""
                                       << "x [REDACTED_IMAGE_DATA]";
}

void TestGeminiTransport::sanitize() {
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QCOMPARE(_sanitize(text, key), expected);
}

void TestGeminiTransport::google_messages_are_redacted_in_errors() {
    // 2,000 characters, astral ones included: the cut counts characters, not UTF-16 units.
    QString long_message;
    // Each round adds two characters but three UTF-16 units, 2000 and 3000 in all.
    for (int i = 0; i < 1000; ++i) long_message += QStringLiteral("字😀");
    Fixture fixture({});
    const Json body = {{"error", {{"message", to_std(long_message)}}}};
    const GeminiAnalysisError error = fixture.provider->_http_error(answer(503, to_json_text(body)), KEY);
    // Splits at the first full-width colon, which separates the status part from Google's text.
    const QString tail = error.message().section(u'：', 1);
    // toUcs4() counts whole characters. The 900 kept here take 1350 UTF-16 units, so a cut by
    // size() would give a different length and might split a surrogate pair.
    QCOMPARE(tail.toUcs4().size(), 900);

    // Two keys in one message: the configured one is known by value, the other is recognised by
    // its shape.
    const Json leaky = {{"error", {{"message", to_std("key " + KEY + " and AIzaOtherKeyOtherKeyOther00 rejected")}}}};
    const GeminiAnalysisError redacted = fixture.provider->_http_error(answer(500, to_json_text(leaky)), KEY);
    QCOMPARE(redacted.message(), "HTTP 500 · Google HTTP_ERROR：key [REDACTED_KEY] and [REDACTED_KEY] rejected");
    // The diagnostics keep a copy of Google's message, so redacting the visible text alone would
    // not be enough.
    QVERIFY(!QString::fromUtf8(redacted.diagnostics().dump().c_str()).contains(KEY));
}

void TestGeminiTransport::model_candidates_data() {
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QStringList>("deep_models");
    QTest::addColumn<QStringList>("expected");  // empty: the error in `message`
    QTest::addColumn<QString>("message");

    // The fast list is expected from the default profiles, which this test leaves as they are;
    // just the deep list changes from row to row.
    const QStringList fast = {"gemini-3.6-flash", "gemini-2.5-flash"};
    const QStringList deep = {"gemini-3.1-pro-preview", "gemini-2.5-pro"};
    QTest::newRow("empty means fast") << "" << deep << fast << "";
    // The profile name is trimmed and compared without regard to case.
    QTest::newRow("FAST with a blank") << "FAST " << deep << fast << "";
    QTest::newRow("deep") << "deep" << deep << deep << "";
    QTest::newRow("unknown profile") << "medium" << deep << QStringList() << "Gemini 分析模型档位无效。";
    QTest::newRow("no models") << "deep" << QStringList() << QStringList() << "Gemini 分析模型配置无效。";
    // One unsuitable id refuses the whole list, although gemini-2.5-pro before it is acceptable.
    // The word "image" is matched in either case.
    QTest::newRow("image model") << "deep" << QStringList{"gemini-2.5-pro", "gemini-Image-1"} << QStringList()
                                 << "Gemini 分析模型配置无效。";
    // An id must be bare; the "models/" prefix with its slash is refused.
    QTest::newRow("id with a slash") << "deep" << QStringList{"models/gemini"} << QStringList()
                                     << "Gemini 分析模型配置无效。";
}

void TestGeminiTransport::model_candidates() {
    QFETCH(QString, profile);
    QFETCH(QStringList, deep_models);
    QFETCH(QStringList, expected);
    QFETCH(QString, message);

    GeminiModelProfiles profiles = GEMINI_ANALYSIS_MODEL_PROFILES;
    // Entry 1 is the deep profile. The change is made on a copy, so the shared defaults stay
    // intact for other tests.
    profiles[1].second.models = deep_models;
    GeminiAnalysisProviderOptions options;
    options.model_profiles = profiles;
    const GeminiAnalysisProvider provider(key_store(KEY), std::make_shared<ScriptedTransport>(QStringList{}), options);
    // An empty message marks a success row. The comparison covers the order, as the candidates
    // form an ordered list.
    if (message.isEmpty()) {
        QCOMPARE(provider.model_candidates(profile), expected);
    } else {
        const GeminiAnalysisError error = error_of([&] { provider.model_candidates(profile); });
        QCOMPARE(error.category(), QStringLiteral("model"));
        QCOMPARE(error.message(), message);
    }
}

void TestGeminiTransport::missing_key() {
    // A key of three blanks is present in the environment but counts as not configured.
    const GeminiAnalysisProvider blank(key_store(QStringLiteral("   ")),
                                       std::make_shared<ScriptedTransport>(QStringList{}));
    const GeminiAnalysisError error = error_of([&] { blank._read_key(); });
    QCOMPARE(error.category(), QStringLiteral("missing_key"));
    QCOMPARE(error.message(), QStringLiteral("Gemini Key 未配置，请先配置 Key。"));

    // Blanks and a line break around a key are removed on reading; a line break left in would
    // otherwise end up in a header value.
    const GeminiAnalysisProvider padded(key_store(" " + KEY + "\n"),
                                        std::make_shared<ScriptedTransport>(QStringList{}));
    QCOMPARE(padded._read_key(), KEY);
}

void TestGeminiTransport::token_before_and_between_attempts() {
    AnalysisCancellationToken token;
    QVERIFY(!token.is_cancelled());
    // Must not throw while the token is unset; an exception here would fail the test.
    token.raise_if_cancelled();
    // A request without a token passes a null pointer, which has to count as "not cancelled".
    _raise_if_cancelled(static_cast<const AnalysisCancellationToken*>(nullptr));

    {  // before the first attempt: nothing is sent
        Fixture fixture({"200"});
        AnalysisCancellationToken set;
        set.cancel();
        // Cancelling a second time must change nothing.
        set.cancel();
        const GeminiAnalysisError error =
            error_of([&] { fixture.provider->_post_interactions(SIMPLE_BODY, KEY, 30, &set); });
        QCOMPARE(error.category(), QStringLiteral("cancelled"));
        QCOMPARE(error.message(), QStringLiteral("请求已取消。"));
        // The token is examined before the transport is called, so the scripted 200 is not used.
        QVERIFY(fixture.transport->calls.empty());
    }
    {  // between attempts: the retry is never sent
        Fixture fixture({"503:busy", "200"});
        AnalysisCancellationToken between;
        // Replaces the fixture's provider to cancel from inside the pause, the one moment between
        // two attempts that a test can hit reliably. The options are filled by position, so a
        // change in the order of their fields must be followed here.
        fixture.provider = std::make_unique<GeminiAnalysisProvider>(
            key_store(KEY), fixture.transport,
            GeminiAnalysisProviderOptions{QStringLiteral("https://gemini.test/i"), std::nullopt, std::nullopt, 1, 0.35,
                                          [&](double) { between.cancel(); }});
        const GeminiAnalysisError error =
            error_of([&] { fixture.provider->_post_interactions(SIMPLE_BODY, KEY, 30, &between); });
        QCOMPARE(error.category(), QStringLiteral("cancelled"));
        QCOMPARE(fixture.transport->calls.size(), std::size_t(1));
        // The cancelled retry does not count as an attempt, as it did not reach the transport.
        QCOMPARE(fixture.provider->last_attempt_count(), 1);
    }
}

void TestGeminiTransport::request_diagnostics_hold_measurements_only() {
    // Depth counts nested containers: the object is one level and its tags array a second, while
    // the strings add none. That gives the 2 expected below.
    const Json schema = {
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}}}, {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
        {"required", {"title"}}};
    // The input holds a text, an image, a block without a type and a bare number. In
    // response_format the string "x" comes first, so the code must look on to the first map.
    const Json body = {{"model", "gemini-3.6-flash"},
                       {"input", Json::array({{{"type", "text"}, {"text", "秘密提示词"}},
                                              {{"type", "image"}, {"data", "QUJD"}, {"mime_type", "image/jpeg"}},
                                              {{"text", "no type"}},
                                              5})},
                       {"tools", Json::array({{{"type", "google_search"}}})},
                       {"response_format",
                        Json::array({"x", {{"type", "text"}, {"mime_type", "application/json"}, {"schema", schema}}})},
                       {"store", false}};

    Fixture fixture({"200"});
    // The last argument names the stage, which turns up as pipeline_stage in the diagnostics.
    fixture.provider->_post_interactions(body, KEY, 30, nullptr, QStringLiteral("research"));
    const Json diagnostics = fixture.provider->last_request_diagnostics();
    // Blocks without a readable type are still counted, as "unknown", which keeps the count at 4.
    // The error fields are present but empty after a 200.
    const Json expected = {{"endpoint", "https://gemini.test/v1beta/interactions"},
                           {"model", "gemini-3.6-flash"},
                           {"input_block_count", 4},
                           {"input_block_types", {"text", "image", "unknown", "unknown"}},
                           {"google_search", true},
                           {"response_format_type", "text"},
                           {"response_format_mime_type", "application/json"},
                           {"schema_bytes", to_json_text(schema, JsonWriteStyle::compact()).size()},
                           {"schema_max_depth", 2},
                           {"schema_keywords", {"items", "properties", "required", "type"}},
                           {"pipeline_stage", "research"},
                           {"http_status", 200},
                           {"google_error_code", ""},
                           {"google_error_status", ""},
                           {"google_error_message", ""},
                           {"field_violations", Json::array()}};
    // Compares the dumped text, so the order of the members counts as well as their values.
    QCOMPARE(QString::fromStdString(diagnostics.dump()), QString::fromStdString(expected.dump()));
    // The prompt must not be found in the diagnostics; block types and sizes are all they tell
    // about the input.
    QVERIFY(!QString::fromStdString(diagnostics.dump()).contains(QStringLiteral("秘密")));

    // The static form measures a body without sending it, so no http_status exists yet. Without
    // response_format the schema values are zero or empty, not absent.
    const Json plain = GeminiAnalysisProvider::request_diagnostics(SIMPLE_BODY, QStringLiteral("u"));
    QCOMPARE(plain["input_block_types"], Json::array({"text"}));
    QCOMPARE(plain["google_search"], Json(false));
    QCOMPARE(plain["response_format_type"], Json(""));
    QCOMPARE(plain["schema_bytes"], Json(0));
    QCOMPARE(plain["schema_keywords"], Json::array());
    QVERIFY(!plain.contains("http_status"));
}

void TestGeminiTransport::schema_measurements_data() {
    QTest::addColumn<QByteArray>("schema");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QStringList>("keywords");

    QTest::newRow("not a map") << QByteArray("[1]") << 0 << QStringList();
    QTest::newRow("scalar") << QByteArray(R"({"type":"string","enum":["a"]})") << 0 << QStringList{"enum", "type"};
    // Below properties the keys are field names, not keywords. "items" is a field here and is
    // missing from the result; "type" is listed because the field's own schema uses it.
    QTest::newRow("member names skipped")
        << QByteArray(R"({"properties":{"type":{"type":"string"},"items":{"description":"d"}}})") << 1
        << QStringList{"description", "properties", "type"};
    // ["array","null"] still counts as an array. Array, item object and the object a add one level
    // each, which makes 3.
    QTest::newRow("nullable object list")
        << QByteArray(R"({"type":["array","null"],"items":{"type":"object","properties":{"a":{"type":"object"}}}})")
        << 3 << QStringList{"items", "properties", "type"};
    // Entries of prefixItems are followed: the root and the inner array give 2. "Named" is a
    // definition's name and is skipped, while title inside it counts.
    QTest::newRow("prefix items and defs")
        << QByteArray(
               R"({"prefixItems":[{"type":"string"},{"type":"array","items":{}}],"$defs":{"Named":{"title":"t"}}})")
        << 2 << QStringList{"$defs", "items", "prefixItems", "title", "type"};
}

void TestGeminiTransport::schema_measurements() {
    QFETCH(QByteArray, schema);
    QFETCH(int, depth);
    QFETCH(QStringList, keywords);
    const Json value = parse_json(schema);
    QCOMPARE(schema_max_depth(value), depth);
    const Json diagnostics = schema_diagnostics(value);
    QCOMPARE(diagnostics["schema_max_depth"], Json(depth));
    Json expected = Json::array();
    // The table lists the keywords in sorted order, which the result has to match.
    for (const QString& keyword : keywords) expected.push_back(to_std(keyword));
    QCOMPARE(diagnostics["schema_keywords"], expected);
    // The size is that of the compact text, the form in which the schema is sent, not of the row's
    // own spelling.
    QCOMPARE(diagnostics["schema_bytes"], Json(to_json_text(value, JsonWriteStyle::compact()).size()));
}

// Four workers send through one provider while a reader polls its diagnostics and attempt count.
// What matters is that no reader sees a mixed state and that cancelling one request leaves the
// others running.
void TestGeminiTransport::one_provider_serves_several_threads() {
    // Every second call of a thread fails once with 503, so retries and plain answers interleave.
    class BusyTransport : public GeminiAnalysisTransport {
    public:
        GeminiAnalysisHttpResponse request(const QString&, const QString&, const QString&,
                                           const std::optional<QByteArray>& payload, int,
                                           const AnalysisCancellationToken* token) override {
            _raise_if_cancelled(token);
            // The counter is shared by the workers, so which retry requests get a 503 depends on
            // how the threads interleave. A repeated request may fail again. The quotes in
            // "\"retry\"" match the whole JSON string value.
            const bool fail = calls.fetch_add(1) % 2 == 0 && payload->contains("\"retry\"");
            return answer(fail ? 503 : 200, "{}");
        }
        std::atomic<int> calls{0};
    };
    auto transport = std::make_shared<BusyTransport>();
    GeminiAnalysisProviderOptions options;
    // Pauses would only slow the loop down, so they are skipped.
    options.sleep_fn = [](double) {};
    GeminiAnalysisProvider provider(key_store(KEY), transport, options);
    AnalysisCancellationToken token;

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const Json diagnostics = provider.last_request_diagnostics();
            // Empty diagnostics are fine before the first request. Once filled they must hold the
            // model; a set without it would have been read in the middle of a write.
            if (!diagnostics.empty() && !diagnostics.contains("model")) ++torn;
            const int attempts = provider.last_attempt_count();
            // 0 before the first request, 2 at most with one retry.
            if (attempts < 0 || attempts > 2) ++torn;
        }
    });
    std::atomic<int> cancelled{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            // Worker 0 runs on the shared token until another thread cancels it.
            for (int i = 0; w == 0 || i < 100; ++i) {
                // Odd rounds send "retry", which the transport may fail; even rounds send "once"
                // and succeed.
                const Json body = {{"model", "m" + std::to_string(w)}, {"input", i % 2 ? "retry" : "once"}};
                try {
                    provider._post_interactions(body, KEY, 30, w == 0 ? &token : nullptr);
                } catch (const GeminiAnalysisError& error) {
                    // Two 503 answers in a row also throw, with another category; those are
                    // ignored and the worker goes on.
                    if (error.category() == u"cancelled") {
                        ++cancelled;
                        break;
                    }
                }
                if (w == 1 && i == 50) token.cancel();  // as the GUI thread would
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Set after the workers are joined, so the reader watches for as long as requests are running;
    // it must be set before the join below, or that join would not return.
    done = true;
    reader.join();
    QCOMPARE(torn.load(), 0);
    QVERIFY(token.is_cancelled());
    // Exactly one: the other three workers pass no token and must not notice the cancelling.
    QCOMPARE(cancelled.load(), 1);
}

void TestGeminiTransport::base_override_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("base");
    const QString google = GEMINI_API_DEFAULT_BASE;
    QTest::newRow("unset") << "" << google;
    // The path is kept and the trailing slash removed, so a path can be appended without doubling
    // it.
    QTest::newRow("https") << "https://gemini.example.com/proxy/"
                           << "https://gemini.example.com/proxy";
    QTest::newRow("http loopback") << "http://127.0.0.1:8123"
                                   << "http://127.0.0.1:8123";
    QTest::newRow("http localhost") << "http://localhost:9"
                                    << "http://localhost:9";
    QTest::newRow("http ipv6 loopback") << "http://[::1]:9"
                                        << "http://[::1]:9";
    // A value that is turned down gives the default address, not an error.
    QTest::newRow("http remote") << "http://gemini.example.com" << google;
    QTest::newRow("http loopback-looking name") << "http://127.0.0.1.example.com" << google;
    // An address with a user name and password is not taken over, even under https.
    QTest::newRow("credentials") << "https://user:pw@gemini.example.com" << google;
    // A loopback host does not help when the scheme is neither http nor https.
    QTest::newRow("other scheme") << "ftp://127.0.0.1" << google;
    QTest::newRow("not an address") << "gemini" << google;
}

void TestGeminiTransport::base_override() {
    QFETCH(QString, value);
    QFETCH(QString, base);
    QCOMPARE(gemini_api_base_from(value), base);
}

// ---------------------------------------------------------------------------------------------
// The default transport against a real loopback server.

void TestGeminiTransport::http_transport_sends_key_only_in_its_header() {
    FakeHttpServer server;
    server.on("GET", "/v1beta/models/gemini-3.6-flash",
              FakeResponse::json(200, R"({"name":"models/gemini-3.6-flash"})"));
    server.on("POST", "/v1beta/interactions", FakeResponse::json(400, R"({"error":{"code":400}})"));

    HttpGeminiAnalysisTransport transport;
    // The method is written in lower case and still arrives as GET. The payload is passed on
    // purpose and must be left out of the request.
    const auto model = transport.request("get", server.base() + "/v1beta/models/gemini-3.6-flash", KEY,
                                         QByteArray("ignored"), 10, nullptr);
    QCOMPARE(model.status, 200);
    QCOMPARE(model.body, QByteArray(R"({"name":"models/gemini-3.6-flash"})"));
    QCOMPARE(model.headers.value("Content-Type"), QStringLiteral("application/json"));
    // An error status is returned as an ordinary response. The provider needs the body to classify
    // it, so the transport must not throw here.
    const auto rejected =
        transport.request("POST", server.base() + "/v1beta/interactions", KEY, QByteArray("{\"a\":1}"), 10, nullptr);
    QCOMPARE(rejected.status, 400);
    QCOMPARE(rejected.body, QByteArray(R"({"error":{"code":400}})"));

    const auto requests = server.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].method, QByteArray("GET"));
    // The "ignored" payload of the GET did not reach the wire.
    QVERIFY(requests[0].body.isEmpty());
    QCOMPARE(requests[1].method, QByteArray("POST"));
    QCOMPARE(requests[1].body, QByteArray("{\"a\":1}"));
    for (const auto& request : requests) {
        QCOMPARE(request.header("x-goog-api-key"), KEY.toUtf8());
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // An address often ends up in logs, so the key must not be part of it.
        QVERIFY(!request.target.contains(KEY.toUtf8()));
        for (const auto& [name, value] : request.headers) {
            // Goes through the other headers one by one, so the key cannot slip into another one
            // unnoticed.
            if (name.compare("x-goog-api-key", Qt::CaseInsensitive) != 0) QVERIFY(!value.contains(KEY.toUtf8()));
        }
    }
}

void TestGeminiTransport::http_transport_failures_data() {
    // Chooses the server path as well as the scenario: "slow" and "large" are requested as /slow
    // and /large.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("message");
    QTest::newRow("timeout") << "slow"
                             << "timeout"
                             << "Gemini 分析请求超时，请稍后重试。";
    QTest::newRow("refused") << "refused"
                             << "network"
                             << "网络连接失败，请检查网络后重试。";
    QTest::newRow("too large") << "large"
                               << "schema"
                               << "Google 响应无法解析。";
}

void TestGeminiTransport::http_transport_failures() {
    QFETCH(QString, kind);
    QFETCH(QString, category);
    QFETCH(QString, message);

    FakeHttpServer server;
    FakeResponse slow = FakeResponse::json(200, "{}");
    // Far longer than the one-second timeout in use, so the answer cannot arrive first.
    slow.delay_ms = 30000;
    server.on("POST", "/slow", slow);
    // 2049 bytes, one more than the limit of 2048 given to the transport below.
    server.on("POST", "/large", FakeResponse::json(200, QByteArray(2049, 'x')));
    QString url = server.base() + "/" + kind;
    if (kind == u"refused") {
        // Listening on port 0 makes the system pick a free port. The probe closes at the end of
        // this block, so the address then has no listener and the connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        url = QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort());
    }
    const QString key = kind == u"inject" ? KEY + "\r\nX-Injected: 1" : KEY;
    HttpGeminiAnalysisTransport transport(2048);
    // Timeouts are whole seconds; the shortest is 1 even when 0 is asked for.
    const GeminiAnalysisError error =
        error_of([&] { transport.request("POST", url, key, QByteArray("{}"), 0, nullptr); });
    QCOMPARE(error.category(), category);
    QCOMPARE(error.message(), message);
    if (kind == u"inject") QCOMPARE(server.request_count(), 0);
}

void TestGeminiTransport::http_transport_cancel_aborts_the_exchange() {
    FakeHttpServer server;
    FakeResponse slow = FakeResponse::json(200, "{}");
    // The server holds its answer for 30 seconds, which leaves the cancelling plenty of time to
    // come first.
    slow.delay_ms = 30000;
    server.on("POST", "/v1beta/interactions", slow);

    GeminiAnalysisProviderOptions options;
    options.interactions_url = server.base() + "/v1beta/interactions";
    // The empty transport argument makes the provider use its own HTTP transport.
    GeminiAnalysisProvider provider(key_store(KEY), {}, options);
    AnalysisCancellationToken token;
    std::atomic<bool> stop{false};
    // The GUI thread's part: cancel once the request is on the wire.
    std::thread canceller([&] {
        while (!stop && server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        token.cancel();
    });
    // The timeout of 60 seconds exceeds the server's delay. If cancelling did not interrupt the
    // exchange, the 200 would arrive and error_of() would end the program.
    const GeminiAnalysisError error = error_of([&] { provider._post_interactions(SIMPLE_BODY, KEY, 60, &token); });
    // Must come before the join, or a canceller still waiting for a request would keep the test
    // hanging.
    stop = true;
    canceller.join();
    QCOMPARE(error.category(), QStringLiteral("cancelled"));
    QCOMPARE(error.message(), QStringLiteral("请求已取消。"));
    // The attempt was started, so it counts, but a cancelled exchange is not retried.
    QCOMPARE(provider.last_attempt_count(), 1);
    // The exchange was given up on the wire: the server never got to send its answer.
    QCOMPARE(server.answers_sent(), 0);
}

void TestGeminiTransport::post_over_the_wire_retries_the_same_bytes() {
    FakeHttpServer server;
    // The answers are served in turn: the first request gets the 503, the second the 200.
    server.on("POST", "/v1beta/interactions",
              {FakeResponse::json(503, R"({"error":{"status":"UNAVAILABLE","message":"overloaded"}})"),
               FakeResponse::json(200, R"({"id":"i-1","status":"completed"})")});
    std::vector<double> sleeps;
    GeminiAnalysisProviderOptions options;
    options.interactions_url = server.base() + "/v1beta/interactions";
    // Records the pause instead of waiting, as in the scripted tests, while the HTTP exchange
    // itself is real.
    options.sleep_fn = [&](double seconds) { sleeps.push_back(seconds); };
    GeminiAnalysisProvider provider(key_store(KEY), {}, options);

    // Chinese text and curly quotes show that the body goes out as UTF-8 and that such quotes are
    // not confused with the JSON ones.
    const Json body = {{"model", "gemini-3.6-flash"}, {"input", "托特包 “尺寸”"}, {"store", false}};
    const auto response = provider._post_interactions(body, provider._read_key(), 30, nullptr);
    QCOMPARE(response.status, 200);
    QCOMPARE(response.body, QByteArray(R"({"id":"i-1","status":"completed"})"));
    QCOMPARE(provider.last_attempt_count(), 2);
    QCOMPARE(sleeps, std::vector<double>{0.35});
    const auto requests = server.requests();
    QCOMPARE(requests.size(), 2);
    // Written out by hand instead of being produced by the same writer, so a change in member
    // order, spacing or escaping is noticed.
    const QByteArray sent =
        QStringLiteral(R"({"model":"gemini-3.6-flash","input":"托特包 “尺寸”","store":false})").toUtf8();
    QCOMPARE(requests[0].body, sent);
    // The retry has to repeat the first body byte for byte.
    QCOMPARE(requests[1].body, sent);
}

// The real transport and the loopback server need an application object for Qt networking;
// QCoreApplication is enough for that, without a display.
QTEST_GUILESS_MAIN(TestGeminiTransport)
#include "tst_ai_gemini_transport.moc"
