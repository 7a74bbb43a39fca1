/*
 * Tests a Gemini image provider in two layers. Most tests drive the provider through a scripted
 * transport that records each request and answers when told to, so sequencing, retries, refusals
 * and cancellation can be checked without a network. The later tests run the Qt transport against
 * a local HTTP server to check headers, timeouts, redirects, size caps and TLS, and the last one
 * joins provider and transport. Signal spies count what the provider emits, and a comparison of
 * counts before and after an action shows that it stayed silent. Scripted answers run the
 * provider's handlers directly, while retries go through a timer and must be awaited.
 */
#include <QSignalSpy>
#include <QTest>

#include <QDir>
#include <QNetworkAccessManager>
#include <QRegularExpression>

#include "ai/image/gemini_image_provider.h"
#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_credentials.h"
#include "core/image_codec.h"
#include "fake_http_server.h"
#include "test_support.h"

using namespace qimu;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

// The same text is written out inside the error bodies of the 429 and 403 rows, which expect it to
// be masked in the user's message. Changing the key here means changing it there too.
const QString KEY = QStringLiteral("AIzaTestKey_0123456789abcdefXYZ");

// Keeps the key in memory, so the tests neither read nor alter a stored credential. An empty
// optional stands for a machine with no key configured.
class MemoryBackend : public CredentialBackend {
public:
    explicit MemoryBackend(std::optional<QString> key) : key_(std::move(key)) {}
    bool available() override { return true; }
    std::optional<QString> read() override { return key_; }
    void write(const QString& api_key) override { key_ = api_key; }
    // Reports whether a key was there to remove: the first call on a filled backend gives true and
    // leaves it empty, so a second call gives false.
    bool remove() override { return std::exchange(key_, std::nullopt).has_value(); }

private:
    std::optional<QString> key_;
};

// Passing std::nullopt gives a store without a key, which the refusal tests use. The default holds
// KEY.
std::shared_ptr<GeminiCredentialStore> key_store(std::optional<QString> key = KEY) {
    return std::make_shared<GeminiCredentialStore>(std::make_shared<MemoryBackend>(std::move(key)),
                                                   QHash<QString, QString>{});
}

// Records what the provider sends and answers only when the test says so.
class ScriptedTransport : public GeminiTransport {
    Q_OBJECT

public:
    struct Sent {
        // The key is recorded apart from the URL and payload, so a test can check that it does not
        // leak into either.
        QString id, method, url, key;
        // An empty optional means that no body was given, as for a GET. That differs from a body
        // of zero bytes.
        std::optional<QByteArray> payload;
        int timeout_ms = 0;
    };
    QList<Sent> sent;
    QStringList cancelled;
    // Ids that are sent but not yet answered, failed or cancelled. Reusing one of them makes
    // send() throw; once it leaves this list it may be used again.
    QStringList active;
    int shutdowns = 0;
    // Once set, it stays in force for each later send(), because nothing in this class clears it.
    bool refuse_next = false;

    void send(const QString& request_id, const QString& method, const QString& url, const QString& api_key,
              const std::optional<QByteArray>& payload, int timeout_ms) override {
        // The check comes before the request is recorded, so a refused call leaves no trace in
        // sent. That lets tests read an empty list as proof that nothing went out.
        if (refuse_next || active.contains(request_id)) throw GeminiImageError(QStringLiteral("refused"));
        sent.append({request_id, method, url, api_key, payload, timeout_ms});
        active.append(request_id);
    }
    void cancel(const QString& request_id) override {
        cancelled.append(request_id);
        active.removeAll(request_id);
    }
    void shutdown() override {
        ++shutdowns;
        active.clear();
    }

    // Answers the newest request (or the given one) as the network would.
    void answer(int status, const QByteArray& body, const QString& retry_after = {}, int index = -1) {
        // The id is copied because the signals below can make the provider send its next request,
        // which appends to the list this entry lives in. There is no check against active, so a
        // cancelled request can still be answered, as the late reply tests need.
        const QString id = sent.at(index < 0 ? sent.size() - 1 : index).id;
        active.removeAll(id);
        // The header value goes out before completed, since the provider settles the retry pause
        // while handling completed. The Qt transport is held to the same order by its own test.
        if (!retry_after.isEmpty()) emit retry_after_received(id, retry_after);
        emit completed(id, status, body);
    }
    void fail(const QString& category) {
        const QString id = sent.last().id;
        active.removeAll(id);
        emit failed(id, category);
    }
    // Needs at least one recorded request, and the newest must carry a payload. It would not work
    // after a connection test, which sends none.
    Json last_body() const { return parse_json(*sent.last().payload); }
};

// Builds a successful reply holding one PNG of 8 by 6 pixels in Base64. The image is a single
// colour, so reading one pixel of a result tells which answer it came from.
QByteArray image_body(QColor colour = Qt::red) {
    QImage image(8, 6, QImage::Format_RGBA8888);
    image.fill(colour);
    return R"({"status":"completed","steps":[{"type":"model_output","content":[{"type":"image",)"
           R"("mime_type":"image/png","data":")" +
           encode_png(image).toBase64() + R"("}]}]})";
}

// The usual transient failure: answered with status 503, it earns an image one retry.
const QByteArray OVERLOADED = R"({"error":{"code":503,"status":"UNAVAILABLE","message":"The model is overloaded."}})";

// Each call makes a new task id, so two tasks from here can run side by side. Fields not set keep
// the defaults of the task type, which are valid enough for generation to start.
AIImageGenerationTask make_task(int count = 1, const QString& prompt = QStringLiteral("一只红色托特包")) {
    AIImageGenerationTask task;
    task.id = new_ai_image_id();
    task.prompt = prompt;
    task.parameters.model = QStringLiteral("快速");
    task.parameters.generation_count = count;
    return task;
}

// The size is what sets one file apart from another, as the colour is fixed. The reference test
// rewrites a 10 by 7 file as 3 by 3 and checks which of them was sent.
QString write_png(const QString& path, QSize size = {12, 9}) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(QColor(20, 120, 200));
    return test::write_file(path, encode_png(image));
}

// A provider over a scripted transport, with the signals it emits.
struct Rig {
    // The order of members matters: the transport must exist before the provider that receives it,
    // and the provider before the spies that connect to it.
    ScriptedTransport* transport = new ScriptedTransport;
    GeminiImageProvider provider;
    QSignalSpy started{&provider, &AIImageProvider::generation_started};
    QSignalSpy finished{&provider, &AIImageProvider::generation_finished};
    QSignalSpy failed{&provider, &AIImageProvider::generation_failed};
    QSignalSpy retrying{&provider, &AIImageProvider::generation_retrying};
    QSignalSpy tested{&provider, &AIImageProvider::connection_tested};

    // A delay of 0 lets retries run as soon as the event loop turns. Tests that inspect a waiting
    // retry pass the real defaults, so it cannot fire before they look.
    explicit Rig(int retry_delay_ms = 0, int max_retry_after_ms = 0,
                 std::shared_ptr<GeminiCredentialStore> store = key_store())
        : provider(std::move(store), transport, DEFAULT_TIMEOUT_MS, std::nullopt, true, retry_delay_ms,
                   max_retry_after_ms) {}

    // Adds up the five spies. Taking the sum before and after an action proves silence without
    // naming the signals one by one.
    int signals_seen() const {
        return static_cast<int>(started.size() + finished.size() + failed.size() + retrying.size() + tested.size());
    }
    // Gives the message of the latest failure, or an empty string when there was none, so a
    // missing failure shows up as a plain text mismatch.
    QString failure() const { return failed.isEmpty() ? QString() : failed.last().at(1).toString(); }
    AIImageGenerationResults results() const {
        return finished.isEmpty() ? AIImageGenerationResults{}
                                  : finished.last().at(1).value<AIImageGenerationResults>();
    }
};

}  // namespace

// Qt Test runs initTestCase first, then the other slots in the order declared. A slot ending in
// _data fills the table for the slot it is named after, which then runs once per row.
class TestAIImageGeminiProvider : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void four_images_one_transient_retry();
    void second_failure_of_an_image_fails_the_task();
    void each_image_has_its_own_retry();
    void retry_pause_from_header_data();
    void retry_pause_from_header();
    void retry_pause_values_data();
    void retry_pause_values();
    void final_failures_are_not_retried_data();
    void final_failures_are_not_retried();
    void missing_image_asset_is_retried_once();
    void transport_failures_data();
    void transport_failures();
    void refusals_come_before_any_request_data();
    void refusals_come_before_any_request();
    void request_body_and_model_tiers_data();
    void request_body_and_model_tiers();
    void references_are_sent_once_encoded();
    void oversized_body_fails_after_start();
    void transport_refusing_to_start();
    void cancel_in_flight_is_silent();
    void cancel_during_retry_pause_returns_the_timer();
    void same_task_twice_is_refused();
    void shutdown_is_silent();
    void connection_test_answers_data();
    void connection_test_answers();
    void second_connection_test_does_nothing();
    void connection_test_refusals();

    void qt_transport_headers_and_methods();
    void qt_transport_timeout();
    void qt_transport_retry_after_before_completed();
    void qt_transport_does_not_follow_redirects();
    void qt_transport_cancel_is_silent();
    void qt_transport_caps_the_body();
    void qt_transport_refuses_a_duplicate_id();
    void qt_transport_verifies_certificates();
    void provider_over_the_network();

private:
    test::TempDataRoot root_;
    // Shared by the network tests, so its routes and request counts build up. Those tests
    // therefore use paths of their own or compare against a count taken beforehand.
    std::unique_ptr<FakeHttpServer> server_;
};

void TestAIImageGeminiProvider::initTestCase() {
    // The API base is read once per process, so one server serves every network test.
    server_ = std::make_unique<FakeHttpServer>();
    // This must run before anything asks for the API base. A value read earlier would stay in
    // place, and the network tests would go elsewhere; the check below confirms that the override
    // took hold.
    qimu::test::put_environment(GEMINI_API_BASE_VARIABLE, server_->base().toUtf8());
    QCOMPARE(gemini_interactions_url(), server_->base() + QStringLiteral("/v1beta/interactions"));
}

void TestAIImageGeminiProvider::four_images_one_transient_retry() {
    Rig rig;
    const AIImageGenerationTask task = make_task(4);
    rig.provider.generate_images(task);
    QCOMPARE(rig.started.size(), 1);
    // Images are requested one after another: a task for four starts with one request, and each
    // success sends the next.
    QCOMPARE(rig.transport->sent.size(), 1);
    rig.transport->answer(200, image_body(Qt::red));
    QCOMPARE(rig.transport->sent.size(), 2);
    rig.transport->answer(503, OVERLOADED);
    QCOMPARE(rig.retrying.size(), 1);
    QCOMPARE(rig.retrying.first().at(1).toString(), GEMINI_RETRYING_MESSAGE);
    // Even with no delay the retry goes through a timer, so the third request appears only once
    // the event loop has run.
    QTRY_COMPARE(rig.transport->sent.size(), 3);
    // The three answers serve the retry of the second image, then the third and fourth images.
    // Each answer sends the next request before it returns, so no waiting is needed here.
    for (int answer = 0; answer < 3; ++answer) {
        rig.transport->answer(200, image_body(Qt::green));
    }
    QCOMPARE(rig.finished.size(), 1);
    QCOMPARE(rig.failed.size(), 0);
    QCOMPARE(rig.retrying.size(), 1);
    const AIImageGenerationResults results = rig.results();
    QCOMPARE(results.size(), 4);
    for (int i = 0; i < results.size(); ++i) {
        QCOMPARE(results[i].title, QStringLiteral("Gemini 方案 %1").arg(i + 1));
        QCOMPARE(results[i].provider, GEMINI_PROVIDER_ID);
        QCOMPARE(results[i].task_id, task.id);
        QVERIFY(results[i].path.isEmpty());
        QCOMPARE(results[i].id.size(), 36);
    }
    QCOMPARE(results[0].image.pixelColor(0, 0), QColor(Qt::red));
    // The retried image keeps its own place: its green answer becomes the second result and
    // neither shifts nor replaces the red one.
    QCOMPARE(results[1].image.pixelColor(0, 0), QColor(Qt::green));
    // Request ids name the task, the image index and the retry count.
    const QRegularExpression id_form(QStringLiteral("^image:%1:(\\d):(\\d):[0-9a-f]{32}$").arg(task.id));
    QStringList shapes;
    for (const auto& sent : rig.transport->sent) {
        const auto match = id_form.match(sent.id);
        QVERIFY2(match.hasMatch(), qPrintable(sent.id));
        shapes.append(match.captured(1) + u'.' + match.captured(2));
    }
    // Read as image index and retry count. 1.0 met the 503 and 1.1 is its repeat, while 2.0 shows
    // that the count starts again at zero for the next image.
    QCOMPARE(shapes, QStringList({"0.0", "1.0", "1.1", "2.0", "3.0"}));
    // Every image of the task is asked with the same body.
    for (const auto& sent : rig.transport->sent) QCOMPARE(*sent.payload, *rig.transport->sent.first().payload);
    QVERIFY(!rig.provider.is_running(task.id));
    // The timer used for the single retry goes back to a pool instead of being deleted.
    QCOMPARE(rig.provider.idle_retry_timers(), 1);
}

void TestAIImageGeminiProvider::second_failure_of_an_image_fails_the_task() {
    Rig rig;
    rig.provider.generate_images(make_task(2));
    rig.transport->answer(503, OVERLOADED);
    QTRY_COMPARE(rig.transport->sent.size(), 2);
    rig.transport->answer(503, OVERLOADED);
    QCOMPARE(rig.retrying.size(), 1);
    QCOMPARE(rig.failed.size(), 1);
    QCOMPARE(rig.finished.size(), 0);
    // The message joins the HTTP code, the status and the message of the error body. Only the
    // second failure produces it; the first was reported as a retry.
    QCOMPARE(rig.failure(), QStringLiteral("Google API 503 UNAVAILABLE：The model is overloaded."));
    // Still two, so the second image of the task was not asked for once the first had failed for
    // good.
    QCOMPARE(rig.transport->sent.size(), 2);
}

// The retry allowance belongs to an image, not to the task. Two images fail once each and the task
// still finishes, with six requests for four images.
void TestAIImageGeminiProvider::each_image_has_its_own_retry() {
    Rig rig;
    rig.provider.generate_images(make_task(4));
    rig.transport->answer(503, OVERLOADED);  // image 1
    QTRY_COMPARE(rig.transport->sent.size(), 2);
    rig.transport->answer(200, image_body());
    rig.transport->answer(200, image_body());
    // The body is not JSON, so the retry here rests on the status 500 alone. This is the fourth
    // request: image 1 twice, then images 2 and 3.
    rig.transport->answer(500, "<html>oops</html>");  // image 3
    QTRY_COMPARE(rig.transport->sent.size(), 5);
    rig.transport->answer(200, image_body());
    rig.transport->answer(200, image_body());
    QCOMPARE(rig.retrying.size(), 2);
    QCOMPARE(rig.results().size(), 4);
    QCOMPARE(rig.failed.size(), 0);
}

void TestAIImageGeminiProvider::retry_pause_from_header_data() {
    QTest::addColumn<QString>("retry_after");
    QTest::addColumn<int>("pause");
    // The header counts seconds and the pause milliseconds, so 30 would give 30000 and is cut to
    // the 10000 limit, while 2 gives 2000. Without a header the default of 2500 applies.
    QTest::newRow("30 s is capped") << "30" << 10000;
    QTest::newRow("2 s") << "2" << 2000;
    QTest::newRow("none") << QString() << 2500;
}

void TestAIImageGeminiProvider::retry_pause_from_header() {
    QFETCH(QString, retry_after);
    QFETCH(int, pause);
    Rig rig(DEFAULT_RETRY_DELAY_MS, MAX_RETRY_AFTER_MS);
    const AIImageGenerationTask task = make_task();
    rig.provider.generate_images(task);
    rig.transport->answer(503, OVERLOADED, retry_after);
    QCOMPARE(rig.retrying.size(), 1);
    // The pause is read from the schedule rather than measured, so the test does not have to wait
    // for it.
    QCOMPARE(rig.provider.scheduled_retry_ms(task.id), std::optional<int>(pause));
    rig.provider.cancel(task.id);
    // Cancelling clears the schedule as well; otherwise the retry would still fire for a task that
    // is gone.
    QCOMPARE(rig.provider.scheduled_retry_ms(task.id), std::nullopt);
}

void TestAIImageGeminiProvider::retry_pause_values_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString http_form = QStringLiteral("ddd, dd MMM yyyy HH:mm:ss");
    // HTTP dates use English day and month names, so the C locale is needed to keep the test
    // independent of the system language.
    const QLocale c(QLocale::C);
    // 1.2346 seconds are 1234.6 ms, which must come out as 1235 and not be cut down to 1234.
    QTest::newRow("fraction") << "1.2346" << 1235 << 1235;
    // A negative number and a date in the past both mean no wait, whereas text that cannot be read
    // falls back to the default pause.
    QTest::newRow("negative") << "-4" << 0 << 0;
    QTest::newRow("garbage") << "soon" << 2500 << 2500;
    QTest::newRow("past date") << "Wed, 21 Oct 2015 07:28:00 GMT" << 0 << 0;
    // Dates are compared with the clock, so a range is needed. The format drops the fraction of a
    // second and time passes before the row runs, so the pause falls somewhat short of 6000.
    QTest::newRow("future date GMT") << c.toString(now.addSecs(6), http_form) + " GMT" << 3000 << 6000;
    QTest::newRow("future date without zone is UTC") << c.toString(now.addSecs(6), http_form) << 3000 << 6000;
    QTest::newRow("far future capped") << c.toString(now.addDays(2), http_form) + " GMT" << 10000 << 10000;
}

void TestAIImageGeminiProvider::retry_pause_values() {
    QFETCH(QString, value);
    QFETCH(int, low);
    QFETCH(int, high);
    // The last two arguments are the fallback for unreadable values and the upper limit, both in
    // milliseconds.
    const int pause = GeminiImageProvider::retry_pause_ms(value, 2500, 10000);
    QVERIFY2(pause >= low && pause <= high, qPrintable(QString::number(pause)));
}

void TestAIImageGeminiProvider::final_failures_are_not_retried_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    // The body quotes the key, and the expected message has it replaced, so a key echoed by the
    // server does not reach the user. This also shows that a 429 ends the task at once, unlike a
    // 503.
    QTest::newRow("429 quota") << 429 << QByteArray(R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED",
                                  "message":"Quota exceeded for key AIzaTestKey_0123456789abcdefXYZ"}})")
                               << "Google API 429 RESOURCE_EXHAUSTED：Quota exceeded for key [API Key 已隐藏]";
    // With an empty object there is no status or message to quote, so fixed texts take their
    // place.
    QTest::newRow("404") << 404 << QByteArray("{}") << "Google API 404 HTTP_ERROR：请求失败";
    QTest::newRow("400") << 400
                         << QByteArray(R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":"bad ratio"}})")
                         << "Google API 400 INVALID_ARGUMENT：bad ratio";
    // A completed reply without an image counts as final, although its HTTP status is 200. The
    // message describes the shape of the response, here zero steps, to help find the cause.
    QTest::newRow("text only success") << 200 << QByteArray(R"({"status":"completed","steps":[]})")
                                       << "Google 请求已完成，但响应中没有 image 内容。status=completed；step_count=0；"
                                          "step_types=none；model_output_content_types=none。请检查 "
                                          "response_modalities 是否包含 image。";
}

void TestAIImageGeminiProvider::final_failures_are_not_retried() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    Rig rig;
    rig.provider.generate_images(make_task(2));
    rig.transport->answer(status, body);
    QCOMPARE(rig.retrying.size(), 0);
    QCOMPARE(rig.failed.size(), 1);
    QCOMPARE(rig.failure(), message);
    // The task wanted two images, so a single request shows both that nothing was retried and that
    // the second image was dropped.
    QCOMPARE(rig.transport->sent.size(), 1);
}

void TestAIImageGeminiProvider::missing_image_asset_is_retried_once() {
    Rig rig;
    rig.provider.generate_images(make_task());
    // Here the failure sits in the body of a 200 reply. Unlike the reply that completes without an
    // image, this one earns a retry, and a second one like it ends the task.
    const QByteArray body = R"({"status":"failed","error":{"message":"Model failed to generate an image asset"}})";
    rig.transport->answer(200, body);
    QCOMPARE(rig.retrying.size(), 1);
    QTRY_COMPARE(rig.transport->sent.size(), 2);
    rig.transport->answer(200, body);
    QCOMPARE(rig.failure(), QStringLiteral("Google API 200 FAILED：Model failed to generate an image asset"));
    QCOMPARE(rig.retrying.size(), 1);
}

void TestAIImageGeminiProvider::transport_failures_data() {
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("message");
    QTest::newRow("timeout") << "timeout"
                             << "Gemini 请求超时，请稍后重试";
    QTest::newRow("network") << "network"
                             << "网络连接失败，请检查网络后重试";
}

// Failures reported by the transport itself are final at once; only failures read from a reply are
// retried. The category is turned into a message for the user.
void TestAIImageGeminiProvider::transport_failures() {
    QFETCH(QString, category);
    QFETCH(QString, message);
    Rig rig;
    rig.provider.generate_images(make_task(2));
    QCOMPARE(rig.transport->sent.first().timeout_ms, DEFAULT_TIMEOUT_MS);
    rig.transport->fail(category);
    QCOMPARE(rig.failure(), message);
    QCOMPARE(rig.retrying.size(), 0);
    QCOMPARE(rig.transport->sent.size(), 1);
}

void TestAIImageGeminiProvider::refusals_come_before_any_request_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("references");
    // When true, the first reference is also set as the selected base image, which an edit
    // requires.
    QTest::addColumn<bool>("base");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("ratio");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("key");
    QTest::addColumn<QString>("message");

    const QString p = QStringLiteral("包");
    QTest::newRow("no key") << "generate" << 1 << 0 << false << p << "1:1" << 1024 << "快速" << false
                            << "未配置 Gemini API Key，请先打开配置";
    QTest::newRow("count 3") << "generate" << 3 << 0 << false << p << "1:1" << 1024 << "快速" << true
                             << "Gemini 生成数量仅支持 1、2 或 4 张";
    QTest::newRow("six references") << "generate" << 1 << 6 << false << p << "1:1" << 1024 << "快速" << true
                                    << "Gemini 参考图最多只能使用 5 张";
    QTest::newRow("edit with two") << "edit" << 1 << 2 << true << p << "1:1" << 1024 << "快速" << true
                                   << "编辑图片需要且只能选择 1 张有效原图";
    QTest::newRow("edit without base") << "edit" << 1 << 1 << false << p << "1:1" << 1024 << "快速" << true
                                       << "编辑图片需要且只能选择 1 张有效原图";
    QTest::newRow("variation without reference")
        << "variation" << 1 << 0 << false << p << "1:1" << 1024 << "快速" << true << "生成变体需要 1 至 5 张有效参考图";
    QTest::newRow("blank prompt") << "generate" << 1 << 0 << false << " \n "
                                  << "1:1" << 1024 << "快速" << true << "请输入提示词后再生成图片";
    QTest::newRow("odd ratio") << "generate" << 1 << 0 << false << p << "7:5" << 1024 << "快速" << true
                               << "Gemini 不支持的图片比例：7:5";
    // An empty ratio is shown as a word for not set, so the message does not end in nothing.
    QTest::newRow("no ratio") << "generate" << 1 << 0 << false << p << "" << 1024 << "快速" << true
                              << "Gemini 不支持的图片比例：未设置";
    QTest::newRow("zero length") << "generate" << 1 << 0 << false << p << "1:1" << 0 << "快速" << true
                                 << "Gemini 图片尺寸配置无效";
    // A count of -1 is a marker for one path whose file was never written, not a number of files.
    QTest::newRow("missing reference") << "generate" << 1 << -1 << false << p << "1:1" << 1024 << "快速" << true
                                       << "参考图不存在或无法读取：gone.png";
    // Blanks inside a model id are refused, while those around it are trimmed, as the request body
    // test shows. An id made only of blanks is empty after trimming and refused too.
    QTest::newRow("blank inside model") << "generate" << 1 << 0 << false << p << "9:16" << 1024 << "gemini 3 pro"
                                        << true << "Gemini 模型配置无效";
    QTest::newRow("empty model") << "generate" << 1 << 0 << false << p << "9:16" << 1024 << "  " << true
                                 << "Gemini 模型配置无效";
}

// Each refusal must arrive as a failure carrying the task, with no started signal and no request.
// An oversized body differs: it is found only after the start.
void TestAIImageGeminiProvider::refusals_come_before_any_request() {
    QFETCH(QString, mode);
    QFETCH(int, count);
    QFETCH(int, references);
    QFETCH(bool, base);
    QFETCH(QString, prompt);
    QFETCH(QString, ratio);
    QFETCH(int, length);
    QFETCH(QString, model);
    QFETCH(bool, key);
    QFETCH(QString, message);

    Rig rig(0, 0, key_store(key ? std::optional<QString>(KEY) : std::nullopt));
    AIImageGenerationTask task = make_task(count, prompt);
    task.parameters.aspect_ratio = ratio;
    task.parameters.output_length = length;
    task.parameters.model = model;
    // Runs zero times for both 0 and -1, so the missing file row holds just the path added below.
    for (int i = 0; i < references; ++i) {
        task.reference_images.append(write_png(root_.file(QStringLiteral("ref-%1.png").arg(i))));
    }
    if (references < 0) task.reference_images.append(root_.file(QStringLiteral("gone.png")));
    if (base && !task.reference_images.isEmpty()) task.selected_base_image = task.reference_images.first();
    if (mode == u"edit") {
        rig.provider.edit_images(task);
    } else if (mode == u"variation") {
        rig.provider.continue_from_image(task);
    } else {
        rig.provider.generate_images(task);
    }
    QCOMPARE(rig.failure(), message);
    QCOMPARE(rig.failed.first().at(0).value<AIImageGenerationTask>().id, task.id);
    QCOMPARE(rig.started.size(), 0);
    QCOMPARE(rig.transport->sent.size(), 0);
    QVERIFY(!rig.provider.is_running(task.id));
}

void TestAIImageGeminiProvider::request_body_and_model_tiers_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("sent");
    QTest::newRow("fast tier") << "快速" << GEMINI_FAST_MODEL;
    QTest::newRow("quality tier") << "高品质" << GEMINI_QUALITY_MODEL;
    QTest::newRow("id trimmed") << "  gemini-2.5-flash-image \t"
                                << "gemini-2.5-flash-image";
}

// Compares the payload byte for byte, so the order of keys and the lack of spaces count as well.
// The prompt goes out trimmed with its curly quotes unescaped, and the seed, though set on the
// task, does not appear.
void TestAIImageGeminiProvider::request_body_and_model_tiers() {
    QFETCH(QString, model);
    QFETCH(QString, sent);
    Rig rig;
    AIImageGenerationTask task = make_task(1, QStringLiteral("  一只“红色”托特包  "));
    task.parameters.model = model;
    task.parameters.aspect_ratio = QStringLiteral("21:9");
    task.parameters.seed = 7;
    rig.provider.generate_images(task);
    QCOMPARE(rig.transport->sent.size(), 1);
    const auto& request = rig.transport->sent.first();
    QCOMPARE(request.method, QStringLiteral("POST"));
    QCOMPARE(request.url, gemini_interactions_url());
    QCOMPARE(request.key, KEY);
    const QByteArray expected =
        R"({"model":")" + sent.toUtf8() +
        R"(","input":[{"type":"text","text":"一只“红色”托特包"}],"response_modalities":["image"],)"
        R"("response_format":{"type":"image","mime_type":"image/jpeg","aspect_ratio":"21:9","image_size":"1K"}})";
    QCOMPARE(*request.payload, expected);
    // The key is handed to the transport as a separate argument, so it has no business in the
    // body.
    QVERIFY(!request.payload->contains(KEY.toUtf8()));
}

void TestAIImageGeminiProvider::references_are_sent_once_encoded() {
    auto* transport = new ScriptedTransport;
    // The timeout of 5 ms is below the minimum and is raised to it. The final false leaves
    // response_format out of the body, which the default rig includes.
    GeminiImageProvider provider(key_store(), transport, 5, std::nullopt, false);
    QCOMPARE(provider.timeout_ms(), MIN_TIMEOUT_MS);
    QSignalSpy finished(&provider, &AIImageProvider::generation_finished);
    AIImageGenerationTask task = make_task(2, QString());
    const QString reference = write_png(root_.file(QStringLiteral("refs/base.png")), {10, 7});
    task.reference_images = {reference};
    task.selected_base_image = reference;
    provider.edit_images(task);
    QCOMPARE(transport->sent.size(), 1);
    QCOMPARE(transport->sent.first().timeout_ms, MIN_TIMEOUT_MS);
    // The file changes after the start; the task keeps sending what it read at the start.
    write_png(reference, {3, 3});
    transport->answer(200, image_body());
    QCOMPARE(transport->sent.size(), 2);
    // The second request follows the rewrite of the file, so equal payloads mean that the
    // reference was not read again.
    QCOMPARE(*transport->sent[1].payload, *transport->sent[0].payload);
    const Json body = transport->last_body();
    QVERIFY(!body.contains("response_format"));
    // An edit may have an empty prompt and gets this default text, whereas plain generation
    // refuses a blank one.
    QCOMPARE(from_std(body["input"][0]["text"].get<std::string>()), QStringLiteral("根据参考图生成一张完整图片"));
    const Json& block = body["input"][1];
    QCOMPARE(from_std(block["mime_type"].get<std::string>()), QStringLiteral("image/png"));
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(block["data"].get<std::string>()));
    // The size tells the two versions of the file apart: 10 by 7 is the one read at the start, 3
    // by 3 the one written later.
    QCOMPARE(decode_image_data(png).size(), QSize(10, 7));
    transport->answer(200, image_body());
    QCOMPARE(finished.size(), 1);
}

void TestAIImageGeminiProvider::oversized_body_fails_after_start() {
    Rig rig;
    // Each letter takes one byte in UTF-8, so the prompt alone fills the limit and the JSON around
    // it goes over.
    rig.provider.generate_images(make_task(1, QString(MAX_INLINE_REQUEST_BYTES, u'a')));
    QCOMPARE(rig.started.size(), 1);
    QCOMPARE(rig.failure(), QStringLiteral("参考图和提示词总大小超过 Gemini 20 MB 内联请求限制"));
    QCOMPARE(rig.transport->sent.size(), 0);
}

// The exception thrown by send() must not escape to the caller. It becomes an ordinary failure,
// and the task is forgotten so that it can be started again.
void TestAIImageGeminiProvider::transport_refusing_to_start() {
    Rig rig;
    rig.transport->refuse_next = true;
    const AIImageGenerationTask task = make_task();
    rig.provider.generate_images(task);
    QCOMPARE(rig.failure(), QStringLiteral("网络请求无法启动，请检查网络后重试"));
    QVERIFY(!rig.provider.is_running(task.id));
}

void TestAIImageGeminiProvider::cancel_in_flight_is_silent() {
    Rig rig;
    const AIImageGenerationTask task = make_task(2);
    rig.provider.generate_images(task);
    const int before = rig.signals_seen();
    rig.provider.cancel(task.id);
    // One cancellation although the task wanted two images, since only one request is in flight at
    // a time.
    QCOMPARE(rig.transport->cancelled, QStringList{rig.transport->sent.first().id});
    // The aborted reply still finishes on the transport's side.
    rig.transport->answer(200, image_body());
    // A late 503 with a header must not start a retry, and the late failure after it must not be
    // reported, because the request id no longer belongs to a task.
    rig.transport->answer(503, OVERLOADED, QStringLiteral("1"));
    rig.transport->fail(QStringLiteral("network"));
    QCOMPARE(rig.signals_seen(), before);
    QCOMPARE(rig.transport->sent.size(), 1);
    QVERIFY(!rig.provider.is_running(task.id));
    // The same task may run again afterwards.
    rig.provider.generate_images(task);
    QCOMPARE(rig.started.size(), 2);
}

// Cancelling a task between two requests has nothing to abort in the transport; what has to stop
// is the timer.
void TestAIImageGeminiProvider::cancel_during_retry_pause_returns_the_timer() {
    Rig rig(DEFAULT_RETRY_DELAY_MS, MAX_RETRY_AFTER_MS);
    const AIImageGenerationTask a = make_task();
    const AIImageGenerationTask b = make_task();
    rig.provider.generate_images(a);
    rig.transport->answer(503, OVERLOADED);
    QVERIFY(rig.provider.scheduled_retry_ms(a.id).has_value());
    // Without an id the call is not tied to one task, and here it ends the waiting one. Its timer
    // returns to the pool, which the next line counts.
    rig.provider.cancel(std::nullopt);
    QCOMPARE(rig.provider.idle_retry_timers(), 1);
    rig.provider.generate_images(b);
    rig.transport->answer(503, OVERLOADED);
    // The pooled timer is reused rather than a new one made.
    QCOMPARE(rig.provider.idle_retry_timers(), 0);
    QVERIFY(rig.provider.scheduled_retry_ms(b.id).has_value());
    QCOMPARE(rig.retrying.size(), 2);
}

// The second start is refused without disturbing the first, which then finishes normally. One task
// can thus yield a failure and a result, and is_running() would not tell the two calls apart.
void TestAIImageGeminiProvider::same_task_twice_is_refused() {
    Rig rig;
    const AIImageGenerationTask task = make_task();
    rig.provider.generate_images(task);
    rig.provider.generate_images(task);
    QCOMPARE(rig.failure(), QStringLiteral("该 Gemini 任务已在运行"));
    QCOMPARE(rig.transport->sent.size(), 1);
    rig.transport->answer(200, image_body());
    QCOMPARE(rig.finished.size(), 1);
    QCOMPARE(rig.failed.size(), 1);
}

// Covers three states at once: a task waiting for its retry, a task in flight and a connection
// test in flight. None of them may emit anything after shutdown.
void TestAIImageGeminiProvider::shutdown_is_silent() {
    Rig rig(DEFAULT_RETRY_DELAY_MS, MAX_RETRY_AFTER_MS);
    const AIImageGenerationTask a = make_task();
    const AIImageGenerationTask b = make_task();
    rig.provider.generate_images(a);
    rig.transport->answer(503, OVERLOADED);  // a waits for its retry
    rig.provider.generate_images(b);
    rig.provider.test_connection(QStringLiteral("快速"));
    const int before = rig.signals_seen();
    rig.provider.shutdown();
    QCOMPARE(rig.transport->shutdowns, 1);
    // Two, for the second task and the connection test. The first task had only a timer running
    // and no request to cancel.
    QCOMPARE(rig.transport->cancelled.size(), 2);
    // The newest request is the connection test, so this is a success arriving too late, which
    // must not be reported.
    rig.transport->answer(200, R"({"supportedGenerationMethods":["generateContent"]})");
    QVERIFY(test::drain_events());
    QCOMPARE(rig.signals_seen(), before);
}

void TestAIImageGeminiProvider::connection_test_answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    const QString ok_text = QStringLiteral("Gemini 连接成功：Key 与模型可用；实际生图仍会消耗配额");
    const QString no_images = QStringLiteral("Key 可用，但当前模型未开放图片生成能力");
    QTest::newRow("generation methods") << 200 << QByteArray(R"({"supportedGenerationMethods":["generateContent"]})")
                                        << true << ok_text;
    // The actions list is consulted only when the methods list is empty. The next row has methods
    // without generation, and there the actions do not help.
    QTest::newRow("actions when methods empty")
        << 200 << QByteArray(R"({"supportedGenerationMethods":[],"supportedActions":["generateContent"]})") << true
        << ok_text;
    QTest::newRow("methods without generation")
        << 200 << QByteArray(R"({"supportedGenerationMethods":["countTokens"],"supportedActions":["generateContent"]})")
        << false << no_images;
    // Status 200 means that the key was accepted, so an unreadable body is reported as a model
    // without image support and not as a bad key.
    QTest::newRow("unreadable") << 200 << QByteArray("nope") << false << no_images;
    QTest::newRow("403 with key") << 403 << QByteArray(R"({"error":{"code":403,"status":"PERMISSION_DENIED",
                                     "message":"API key AIzaTestKey_0123456789abcdefXYZ not valid"}})")
                                  << false << "Google API 403 PERMISSION_DENIED：API key [API Key 已隐藏] not valid";
}

void TestAIImageGeminiProvider::connection_test_answers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    Rig rig;
    rig.provider.test_connection(QStringLiteral("高品质"));
    // The result comes only with the reply, so nothing may be emitted when the request is merely
    // sent.
    QCOMPARE(rig.tested.size(), 0);
    const auto& request = rig.transport->sent.first();
    QCOMPARE(request.method, QStringLiteral("GET"));
    QCOMPARE(request.url, gemini_api_base() + QStringLiteral("/v1beta/models/gemini-3-pro-image"));
    // The test only looks up the model with a GET, so it sends no body and generates no image.
    QVERIFY(!request.payload.has_value());
    QCOMPARE(request.timeout_ms, CONNECTION_TEST_TIMEOUT_MS);
    QVERIFY(request.id.startsWith(QStringLiteral("connection:")));
    // The header value has no effect here: connection tests are answered once and not retried.
    rig.transport->answer(status, body, QStringLiteral("3"));
    QCOMPARE(rig.tested.size(), 1);
    QCOMPARE(rig.tested.first().at(0).toBool(), ok);
    QCOMPARE(rig.tested.first().at(1).toString(), message);
}

// While one test is open a second call is dropped without any signal, so the caller gets one
// answer for the two. A failure closes the test just as a success does.
void TestAIImageGeminiProvider::second_connection_test_does_nothing() {
    Rig rig;
    rig.provider.test_connection(QStringLiteral("快速"));
    rig.provider.test_connection(QStringLiteral("快速"));
    QCOMPARE(rig.transport->sent.size(), 1);
    QCOMPARE(rig.tested.size(), 0);
    rig.transport->fail(QStringLiteral("timeout"));
    QCOMPARE(rig.tested.size(), 1);
    QCOMPARE(rig.tested.first().at(1).toString(), QStringLiteral("Gemini 请求超时，请稍后重试"));
    // Once answered, a new test may run.
    rig.provider.test_connection(QStringLiteral("快速"));
    QCOMPARE(rig.transport->sent.size(), 2);
}

void TestAIImageGeminiProvider::connection_test_refusals() {
    {
        Rig rig(0, 0, key_store(std::nullopt));
        rig.provider.test_connection(QStringLiteral("快速"));
        QCOMPARE(rig.tested.size(), 1);
        QCOMPARE(rig.tested.first().at(1).toString(), QStringLiteral("未配置 Gemini API Key，请先打开配置"));
    }
    {
        Rig rig;
        // The model becomes the last part of the request path, where a slash would start another
        // segment. It is refused before anything is sent.
        rig.provider.test_connection(QStringLiteral("a/b"));
        QCOMPARE(rig.tested.first().at(1).toString(), QStringLiteral("Gemini 模型配置无效"));
        // With this set the transport throws, and the provider turns that into a failed test with
        // a message different from the one for a timeout.
        rig.transport->refuse_next = true;
        rig.provider.test_connection(QStringLiteral("快速"));
        QCOMPARE(rig.tested.last().at(1).toString(), QStringLiteral("连接测试无法启动，请检查网络"));
        QCOMPARE(rig.tested.size(), 2);
        QCOMPARE(rig.transport->sent.size(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The Qt transport against a local server.

namespace {

// Writes the transport's signals into one list in the order they arrive, which separate spies
// could not show. The lambdas keep a pointer to this object, so it must stay where it was built
// for as long as the transport may emit.
struct TransportLog {
    QStringList events;
    QByteArray body;
    int status = -1;

    explicit TransportLog(GeminiTransport& transport) {
        QObject::connect(&transport, &GeminiTransport::completed,
                         [this](const QString& id, int code, const QByteArray& data) {
                             events.append(QStringLiteral("completed %1 %2").arg(id).arg(code));
                             status = code;
                             body = data;
                         });
        QObject::connect(&transport, &GeminiTransport::failed, [this](const QString& id, const QString& category) {
            events.append(QStringLiteral("failed %1 %2").arg(id, category));
        });
        QObject::connect(&transport, &GeminiTransport::retry_after_received,
                         [this](const QString& id, const QString& value) {
                             events.append(QStringLiteral("retry-after %1 %2").arg(id, value));
                         });
    }
};

}  // namespace

void TestAIImageGeminiProvider::qt_transport_headers_and_methods() {
    server_->on("POST", QStringLiteral("/post"), FakeResponse::json(200, R"({"ok":true})"));
    server_->on("GET", QStringLiteral("/get"), FakeResponse::json(404, R"({"error":{}})"));
    QtGeminiTransport transport;
    TransportLog log(transport);
    // The server is shared between tests, so only requests after this count belong here.
    const int before = server_->request_count();
    transport.send(QStringLiteral("p1"), QStringLiteral("post"), server_->base() + "/post", KEY,
                   QByteArray(R"({"a":1})"), DEFAULT_TIMEOUT_MS);
    // Waiting for the first reply fixes it as the first request recorded, so only the next two can
    // change places.
    QTRY_COMPARE(log.events.size(), 1);
    QCOMPARE(log.events.first(), QStringLiteral("completed p1 200"));
    QCOMPARE(log.body, QByteArray(R"({"ok":true})"));
    transport.send(QStringLiteral("p2"), QStringLiteral("POST"), server_->base() + "/post", KEY, std::nullopt, 1500);
    transport.send(QStringLiteral("g1"), QStringLiteral("get"), server_->base() + "/get", KEY, std::nullopt, 30000);
    QTRY_COMPARE(log.events.size(), 3);
    // An HTTP error status still counts as completed. The failed signal is kept for requests that
    // brought no usable reply.
    QVERIFY(log.events.contains(QStringLiteral("completed g1 404")));
    QCOMPARE(transport.in_flight(), 0);

    const auto requests = server_->requests().mid(before);
    QCOMPARE(requests.size(), 3);
    for (const auto& request : requests) {
        // The key travels in a header, and the checks below make sure it shows up in neither the
        // address nor the body.
        QCOMPARE(request.header("x-goog-api-key"), KEY.toUtf8());
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QVERIFY(!request.target.contains(KEY.toUtf8()));
        QVERIFY(!request.body.contains(KEY.toUtf8()));
    }
    // The last two went out together and may arrive in either order.
    const auto& empty_post = requests[1].method == "POST" ? requests[1] : requests[2];
    const auto& get = requests[1].method == "GET" ? requests[1] : requests[2];
    QCOMPARE(requests[0].method, QByteArray("POST"));
    QCOMPARE(requests[0].body, QByteArray(R"({"a":1})"));
    QCOMPARE(requests[0].header("X-Server-Timeout"), QByteArray("120"));
    // A POST without a payload is sent as an empty JSON object, while a GET keeps an empty body.
    QCOMPARE(empty_post.body, QByteArray("{}"));
    // The header gives whole seconds with the fraction dropped: 1500 ms becomes 1, and 30000 ms
    // becomes 30.
    QCOMPARE(empty_post.header("X-Server-Timeout"), QByteArray("1"));
    QCOMPARE(get.method, QByteArray("GET"));
    QCOMPARE(get.path(), QByteArray("/get"));
    QVERIFY(get.body.isEmpty());
    QCOMPARE(get.header("X-Server-Timeout"), QByteArray("30"));
}

void TestAIImageGeminiProvider::qt_transport_timeout() {
    FakeResponse silent = FakeResponse::json(200, "{}");
    // The reply would come after 20 seconds but the test waits at most 15, so only the transport's
    // own timeout can make it pass.
    silent.delay_ms = 20000;
    server_->on("POST", QStringLiteral("/silent"), silent);
    QtGeminiTransport transport;
    TransportLog log(transport);
    transport.send(QStringLiteral("t1"), QStringLiteral("POST"), server_->base() + "/silent", KEY, std::nullopt, 10);
    QTRY_COMPARE_WITH_TIMEOUT(log.events, QStringList{QStringLiteral("failed t1 timeout")}, 15000);
    QCOMPARE(transport.in_flight(), 0);
}

void TestAIImageGeminiProvider::qt_transport_retry_after_before_completed() {
    FakeResponse busy = FakeResponse::json(503, OVERLOADED);
    // The blanks around the number must be gone by the time the value is emitted.
    busy.headers.append(std::make_pair(QByteArray("Retry-After"), QByteArray(" 7 ")));
    server_->on("POST", QStringLiteral("/busy"), busy);
    QtGeminiTransport transport;
    TransportLog log(transport);
    transport.send(QStringLiteral("r1"), QStringLiteral("POST"), server_->base() + "/busy", KEY, std::nullopt, 5000);
    QTRY_COMPARE(log.events.size(), 2);
    // The order is what matters: a header reported after completed would come too late to set the
    // pause.
    QCOMPARE(log.events, QStringList({"retry-after r1 7", "completed r1 503"}));
    QCOMPARE(log.body, OVERLOADED);
}

void TestAIImageGeminiProvider::qt_transport_does_not_follow_redirects() {
    server_->on("GET", QStringLiteral("/moved"), FakeResponse::redirect(server_->base().toUtf8() + "/elsewhere"));
    // The target exists and would answer 200, so a followed redirect would show both in the status
    // and in the request count.
    server_->on("GET", QStringLiteral("/elsewhere"), FakeResponse::json(200, "{}"));
    QtGeminiTransport transport;
    TransportLog log(transport);
    transport.send(QStringLiteral("m1"), QStringLiteral("GET"), server_->base() + "/moved", KEY, std::nullopt, 5000);
    QTRY_COMPARE(log.events.size(), 1);
    QCOMPARE(log.events.first(), QStringLiteral("completed m1 302"));
    QCOMPARE(server_->request_count(QStringLiteral("/elsewhere")), 0);
}

void TestAIImageGeminiProvider::qt_transport_cancel_is_silent() {
    FakeResponse slow = FakeResponse::json(200, "{}");
    slow.delay_ms = 300;
    server_->on("POST", QStringLiteral("/slow"), slow);
    QtGeminiTransport transport;
    TransportLog log(transport);
    const int before = server_->request_count(QStringLiteral("/slow"));
    transport.send(QStringLiteral("c1"), QStringLiteral("POST"), server_->base() + "/slow", KEY, std::nullopt, 5000);
    // Waiting until the server has the request makes sure that the cancel hits one in flight and
    // not one still being set up.
    QTRY_COMPARE(server_->request_count(QStringLiteral("/slow")), before + 1);
    transport.cancel(QStringLiteral("c1"));
    QCOMPARE(transport.in_flight(), 0);
    // Twice the server's delay of 300 ms, so a reply that was still being listened for would have
    // arrived by now.
    QTest::qWait(600);
    QVERIFY(log.events.isEmpty());
    // The id is free again.
    transport.send(QStringLiteral("c1"), QStringLiteral("POST"), server_->base() + "/slow", KEY, std::nullopt, 5000);
    transport.shutdown();
    // Leaves time for signals caused by aborting the request, which would come soon after
    // shutdown.
    QTest::qWait(50);
    QVERIFY(log.events.isEmpty());
}

void TestAIImageGeminiProvider::qt_transport_caps_the_body() {
    server_->on("POST", QStringLiteral("/big"), FakeResponse::json(200, QByteArray(5000, 'x')));
    // The last argument limits the reply to 1000 bytes, and the body has 5000. The request then
    // fails as a network error instead of delivering a shortened body.
    QtGeminiTransport transport(nullptr, nullptr, 1000);
    TransportLog log(transport);
    transport.send(QStringLiteral("b1"), QStringLiteral("POST"), server_->base() + "/big", KEY, std::nullopt, 5000);
    QTRY_COMPARE(log.events.size(), 1);
    QCOMPARE(log.events.first(), QStringLiteral("failed b1 network"));
}

void TestAIImageGeminiProvider::qt_transport_refuses_a_duplicate_id() {
    FakeResponse slow = FakeResponse::json(200, "{}");
    slow.delay_ms = 200;
    server_->on("POST", QStringLiteral("/dup"), slow);
    auto* manager = new QNetworkAccessManager;
    QtGeminiTransport transport(manager);
    // The transport becomes the parent of the manager it is given, so it deletes it and the test
    // must not.
    QCOMPARE(manager->parent(), &transport);
    TransportLog log(transport);
    transport.send(QStringLiteral("d1"), QStringLiteral("POST"), server_->base() + "/dup", KEY, std::nullopt, 5000);
    // The refusal comes as an exception and not as a signal, because a signal with this id would
    // look like the end of the first request.
    QVERIFY_THROWS_EXCEPTION(GeminiImageError, transport.send(QStringLiteral("d1"), QStringLiteral("POST"),
                                                              server_->base() + "/dup", KEY, std::nullopt, 5000));
    QTRY_COMPARE(log.events.size(), 1);
    // The refused call never went out, so nothing more can come back.
    QCOMPARE(server_->request_count(QStringLiteral("/dup")), 1);
    QVERIFY(test::drain_events());
    QCOMPARE(log.events.size(), 1);
}

void TestAIImageGeminiProvider::qt_transport_verifies_certificates() {
    FakeHttpServer tls(FakeHttpServer::Mode::HttpsSelfSigned);
    tls.on("POST", QStringLiteral("/v1beta/interactions"), FakeResponse::json(200, "{}"));
    QtGeminiTransport transport;
    TransportLog log(transport);
    transport.send(QStringLiteral("s1"), QStringLiteral("POST"), tls.base() + "/v1beta/interactions", KEY, std::nullopt,
                   5000);
    QTRY_COMPARE(log.events.size(), 1);
    QCOMPARE(log.events.first(), QStringLiteral("failed s1 network"));
    // The connection fails during the TLS handshake, so the server does not get to see a request
    // and the key in its headers is not sent.
    QCOMPARE(tls.request_count(), 0);
}

void TestAIImageGeminiProvider::provider_over_the_network() {
    FakeResponse busy = FakeResponse::json(503, OVERLOADED);
    // Zero seconds replaces the default pause, so the retry follows at once.
    busy.headers.append(std::make_pair(QByteArray("Retry-After"), QByteArray("0")));
    server_->on("POST", QStringLiteral("/v1beta/interactions"),
                {busy, FakeResponse::json(200, image_body(Qt::blue)), FakeResponse::json(200, image_body(Qt::red))});
    GeminiImageProvider provider(key_store());
    QSignalSpy finished(&provider, &AIImageProvider::generation_finished);
    QSignalSpy retrying(&provider, &AIImageProvider::generation_retrying);
    QSignalSpy failed(&provider, &AIImageProvider::generation_failed);
    provider.generate_images(make_task(2));
    // Waits for either outcome, so a failure ends the wait early instead of running into the time
    // limit.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size() + failed.size(), 1, 15000);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(retrying.size(), 1);
    const auto results = finished.first().at(1).value<AIImageGenerationResults>();
    QCOMPARE(results.size(), 2);
    QCOMPARE(results[0].image.pixelColor(0, 0), QColor(Qt::blue));
    QCOMPARE(results[1].image.pixelColor(0, 0), QColor(Qt::red));
    // Two images and one retry make three requests.
    QCOMPARE(server_->request_count(QStringLiteral("/v1beta/interactions")), 3);
}

// Supplies main() with an application object, which gives the timers and network replies their
// event loop. The include after it is needed because classes with Q_OBJECT are defined in this
// source file and not in a header.
QTEST_MAIN(TestAIImageGeminiProvider)
#include "tst_ai_image_gemini_provider.moc"
