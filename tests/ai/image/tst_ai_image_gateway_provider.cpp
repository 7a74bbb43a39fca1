/*
 * Runs the gateway's image provider against a fake HTTP server, from the request to the signals
 * that reach the GUI thread. A task becomes one POST that creates a job, then GET polls until the
 * job ends, then one download for each asset reference. Each test first tells the server what to
 * answer, starts the provider, waits for an end signal and then inspects both the outcome and the
 * recorded requests. Around that path lie the failures, the limits on reference pictures,
 * cancelling, retrying and stopping.
 */
#include <QSignalSpy>
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "ai/image/commercial_image_provider.h"
#include "ai/image/reference_images.h"
#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/commercial_client/secure_store.h"
#include "core/image_codec.h"
#include "fake_http_server.h"

using namespace qimu;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

// A signed-in gateway client of the fake service, and a provider over it.
struct Gateway {
    // Members are destroyed in reverse order, so the provider goes first while the server still
    // answers. That matters because a provider that stops with a running job sends a cancel
    // request.
    FakeHttpServer server;
    std::shared_ptr<CommercialAIClient> ai;
    std::unique_ptr<CommercialImageProvider> provider;

    explicit Gateway(const QString& provider_id = COMMERCIAL_IMAGE_PROVIDER_ID) {
        auto auth = std::make_shared<DesktopAuthClient>(CommercialClientConfig(QStringLiteral("test"), server.base()),
                                                        std::make_shared<MemorySecureCredentialStore>());
        // Puts a token pair in place directly, so no login request appears among those the tests
        // count.
        auth->replace_tokens(Json{{"access_token", std::string(40, 'a')},
                                  {"refresh_token", std::string(40, 'r')},
                                  {"access_expires_in", 900}});
        ai = std::make_shared<CommercialAIClient>(auth);
        provider = std::make_unique<CommercialImageProvider>(ai, provider_id);
        // The short second value makes polls follow each other quickly, while the first leaves
        // ample time for a job to end. The retry test lowers the first to 0.1 to let the wait run
        // out.
        provider->set_job_wait(20.0, 0.02);
    }

    // The delay holds back the answer that carries the job id, which opens a span in which the
    // task has started but no job is known yet.
    void create_answers(const QByteArray& job_id = "j1", int delay_ms = 0) {
        FakeResponse created = FakeResponse::json(200, R"({"job_id":")" + job_id + R"(","status":"queued"})");
        created.delay_ms = delay_ms;
        server.on("POST", "/ai/jobs", created);
    }
    // Tests call this again in the middle of a run to change what the next poll sees.
    void status_answers(const Json& status) {
        server.on("GET", "/ai/jobs/j1", FakeResponse::json(200, to_json_text(status)));
    }
    void asset(const QString& path, const QByteArray& bytes) {
        FakeResponse answer;
        // PNG and JPEG are both served under this neutral type, so the provider has to tell the
        // format from the bytes.
        answer.headers = {{"Content-Type", "application/octet-stream"}};
        answer.body = bytes;
        server.on("GET", path, answer);
    }
    // Selects by method and path and keeps the server's order, so index 0 is the first such
    // request.
    QList<test::RecordedRequest> requests_to(const QByteArray& method, const QByteArray& path) const {
        QList<test::RecordedRequest> found;
        for (const auto& request : server.requests()) {
            if (request.method == method && request.path() == path) {
                found.append(request);
            }
        }
        return found;
    }
};

Json settled(const Json& result, const Json& credits = "9") {
    // Estimated and actual credits differ on purpose: a title showing 12 would reveal that the
    // wrong one was used.
    Json job{{"job_id", "j1"}, {"status", "settled"}, {"estimated_credits", 12}, {"actual_credits", credits}};
    // A null result leaves the key out altogether, which is how the row without a result is made.
    if (!result.is_null()) {
        job["result"] = result;
    }
    return job;
}

QImage solid(QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

AIImageGenerationTask gateway_task(const QStringList& references = {}, int count = 4) {
    AIImageGenerationTask task;
    // Every call gives a new id. Two tasks with the same content therefore count as separate
    // tasks, which the retry test depends on.
    task.id = new_ai_image_id();
    task.prompt = QStringLiteral("黑色水桶包");
    task.reference_images = references;
    task.parameters.model = QStringLiteral("gemini-3-pro-image");
    task.parameters.generation_count = count;
    task.parameters.seed = 11;
    task.created_at = QStringLiteral("2026-12-15T10:00:00.000000+00:00");
    return task;
}

// Collects the provider's signals on the test's (GUI) thread.
struct Outcome {
    int started = 0;
    QList<AIImageGenerationResults> finished;
    QStringList failures;
    QList<QThread*> threads;

    explicit Outcome(AIImageProvider* provider, QObject* receiver) {
        // The receiver lives on the test's thread, so signals emitted by a worker are queued to it
        // and the lists need no lock.
        QObject::connect(provider, &AIImageProvider::generation_started, receiver, [this] { ++started; });
        QObject::connect(provider, &AIImageProvider::generation_finished, receiver,
                         [this](const AIImageGenerationTask&, const AIImageGenerationResults& results) {
                             threads.append(QThread::currentThread());
                             finished.append(results);
                         });
        QObject::connect(provider, &AIImageProvider::generation_failed, receiver,
                         [this](const AIImageGenerationTask&, const QString& message) {
                             threads.append(QThread::currentThread());
                             failures.append(message);
                         });
    }
    // Finishes and failures together. Waiting for this rather than for a finish lets an unexpected
    // failure show up at once instead of as a timeout.
    int ends() const { return int(finished.size() + failures.size()); }
};

}  // namespace

class TestAIImageGatewayProvider : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    QString write_image(const QString& name, const QImage& image) {
        const QString path = dir_.filePath(name);
        // The name decides the encoding: .jpg gives a JPEG, any other name a PNG.
        const QByteArray bytes = name.endsWith(".jpg") ? encode_jpeg(image, 95) : encode_png(image);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            // A helper that returns a value cannot use QVERIFY, which returns from the function
            // without one, so a failed write stops the whole run.
            qFatal("cannot write a fixture");
        }
        return path;
    }

private slots:
    void job_payload_references_and_results() {
        Gateway g(QStringLiteral("gemini"));
        g.create_answers();
        // The empty string in the middle is skipped, not treated as an error: three entries give
        // two results.
        g.status_answers(settled(Json{{"asset_references", {"ai-assets://b/one", "", "ai-assets://b/two"}}}));
        g.asset("/ai/assets/b/one", encode_png(solid({6, 4}, Qt::red)));
        g.asset("/ai/assets/b/two", encode_jpeg(solid({5, 7}, Qt::blue), 95));
        const QString first = write_image("first.jpg", solid({30, 20}, QColor(0, 200, 0)));
        const QString second = write_image("second.png", solid({12, 40}, QColor(10, 20, 250)));
        const AIImageGenerationTask task = gateway_task({first, second}, 4);

        QObject receiver;
        Outcome outcome(g.provider.get(), &receiver);
        g.provider->continue_from_image(task);
        // The start is signalled within the call itself, before any event has been processed.
        QCOMPARE(outcome.started, 1);
        QTRY_COMPARE(outcome.ends(), 1);
        QVERIFY2(outcome.failures.isEmpty(), qPrintable(outcome.failures.value(0)));
        QCOMPARE(outcome.threads[0], QThread::currentThread());

        // Two asset references give two results, although four images were asked for.
        const AIImageGenerationResults results = outcome.finished[0];
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0].path, QStringLiteral("ai-assets://b/one"));
        QCOMPARE(results[1].path, QStringLiteral("ai-assets://b/two"));
        for (const auto& result : results) {
            QCOMPARE(result.title, QStringLiteral("商业 AI 结果 · 实际 9 积分"));
            // The provider was created under the id "gemini", yet its results carry the gateway's
            // own id.
            QCOMPARE(result.provider, QStringLiteral("commercial-cloud"));
            QCOMPARE(result.task_id, task.id);
        }
        QVERIFY(results[0].id != results[1].id);
        QCOMPARE(results[0].image.size(), QSize(6, 4));
        QCOMPARE(results[0].image.pixelColor(1, 1), QColor(Qt::red));
        QCOMPARE(results[1].image.size(), QSize(5, 7));
        QCOMPARE(g.provider->provider_id(), QStringLiteral("gemini"));
        QCOMPARE(g.provider->result_provider_id(), QStringLiteral("commercial-cloud"));
        // Once a task has ended, its job is no longer listed as active.
        QVERIFY(!g.provider->active_job(task.id));

        const auto created = g.requests_to("POST", "/ai/jobs");
        QCOMPARE(created.size(), 1);
        const Json body = parse_json(created[0].body);
        QCOMPARE(from_std(body["operation_type"].get<std::string>()), QStringLiteral("ai_image"));
        // The task's id serves as the idempotency key, so the service can recognise the same task
        // if the request reaches it twice.
        QCOMPARE(from_std(body["idempotency_key"].get<std::string>()), task.id);
        // The model chosen in the task is not passed as the job's model code; it travels only
        // inside the parameters.
        QVERIFY(body["model_code"].is_null());
        const Json& payload = body["payload"];
        QStringList keys;
        for (const auto& item : payload.items()) {
            keys << from_std(item.key());
        }
        // The list comparison fixes the order of the payload's keys too.
        QCOMPARE(keys, QStringList({"prompt", "parameters", "reference_image_count", "image_count", "reference_images",
                                    "mode"}));
        QCOMPARE(from_std(payload["prompt"].get<std::string>()), task.prompt);
        QCOMPARE(payload["parameters"], task.parameters.to_map());
        QCOMPARE(payload["reference_image_count"].get<int>(), 2);
        QCOMPARE(payload["image_count"].get<int>(), 4);
        QCOMPARE(from_std(payload["mode"].get<std::string>()), QStringLiteral("variation"));

        // The user's pictures travel with the job, in order, as PNG.
        const Json& blocks = payload["reference_images"];
        QCOMPARE(blocks.size(), 2u);
        // The two shapes differ, one wide and one tall, so swapped pictures would be noticed. The
        // first was written as a JPEG and must come out as PNG all the same.
        const QList<QSize> sizes{{30, 20}, {12, 40}};
        for (int i = 0; i < 2; ++i) {
            QStringList block_keys;
            for (const auto& item : blocks[i].items()) {
                block_keys << from_std(item.key());
            }
            QCOMPARE(block_keys, QStringList({"type", "mime_type", "data"}));
            QCOMPARE(blocks[i]["type"].get<std::string>(), std::string("image"));
            QCOMPARE(blocks[i]["mime_type"].get<std::string>(), std::string("image/png"));
            // With this option a stray character makes the decoder return nothing instead of
            // skipping it, so malformed base64 fails at the format check below.
            const QByteArray png =
                QByteArray::fromBase64(QByteArray::fromStdString(blocks[i]["data"].get<std::string>()),
                                       QByteArray::AbortOnBase64DecodingErrors);
            QCOMPARE(probe_image_data(png).format, ImageFormat::Png);
            QCOMPARE(decode_image_data(png).size(), sizes[i]);
        }
    }

    void modes_data() {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("mode");
        QTest::newRow("generate") << 0 << "generate";
        QTest::newRow("edit") << 1 << "edit";
        QTest::newRow("variation") << 2 << "variation";
    }
    void modes() {
        QFETCH(int, operation);
        QFETCH(QString, mode);
        Gateway g;
        g.create_answers();
        // Uses the singular key with a plain string, the other form a result may take, and a null
        // in place of the credits.
        g.status_answers(settled(Json{{"asset_reference", "ai-assets://b/one"}}, Json()));
        g.asset("/ai/assets/b/one", encode_png(solid({3, 3}, Qt::white)));
        QObject receiver;
        Outcome outcome(g.provider.get(), &receiver);
        const AIImageGenerationTask task = gateway_task();
        if (operation == 0) {
            g.provider->generate_images(task);
        } else if (operation == 1) {
            g.provider->edit_images(task);
        } else {
            g.provider->continue_from_image(task);
        }
        QTRY_COMPARE(outcome.ends(), 1);
        QCOMPARE(outcome.finished.size(), 1);
        // A single reference, and no credits reported: 0.
        QCOMPARE(outcome.finished[0].size(), 1);
        QCOMPARE(outcome.finished[0][0].title, QStringLiteral("商业 AI 结果 · 实际 0 积分"));
        // The payload is copied because the parsed document is a temporary that ends with this
        // statement; a reference into it would dangle.
        const Json payload = parse_json(g.requests_to("POST", "/ai/jobs")[0].body)["payload"];
        QCOMPARE(from_std(payload["mode"].get<std::string>()), mode);
        // Without references the list is empty.
        QVERIFY(payload["reference_images"].empty());
    }

    void failures_data() {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("asset");
        QTest::addColumn<QString>("message");
        // A list without entries has its own message, apart from a result that is absent or is not
        // an object.
        QTest::newRow("empty reference list") << to_json_text(settled(Json{{"asset_references", Json::array()}}))
                                              << QByteArray() << "AI 图片资产引用无效。";
        QTest::newRow("no result") << to_json_text(settled(Json())) << QByteArray() << "AI 图片结果为空。";
        QTest::newRow("result not an object")
            << to_json_text(settled(Json("ai-assets://b/one"))) << QByteArray() << "AI 图片结果为空。";
        // This error code is turned into a text of its own. The cancelled job below carries no
        // code and gets the general message.
        QTest::newRow("rejected by google")
            << QByteArray(R"({"job_id":"j1","status":"failed","error_code":"GOOGLE_REQUEST_REJECTED"})") << QByteArray()
            << "AI服务请求参数异常，请稍后重试。";
        QTest::newRow("cancelled job") << QByteArray(R"({"job_id":"j1","status":"cancelled"})") << QByteArray()
                                       << "商业 AI 任务未能完成，请稍后重试。";
        // Here the job itself succeeds and the failure only appears after the download, when the
        // bytes are decoded. An empty body ends the same way.
        QTest::newRow("bytes that are no image")
            << to_json_text(settled(Json{{"asset_references", {"ai-assets://b/one"}}})) << QByteArray("not an image")
            << "AI 图片结果无法解析。";
        QTest::newRow("empty download") << to_json_text(settled(Json{{"asset_references", {"ai-assets://b/one"}}}))
                                        << QByteArray("") << "AI 图片结果无法解析。";
    }
    void failures() {
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, asset);
        QFETCH(QString, message);
        Gateway g;
        g.create_answers();
        g.server.on("GET", "/ai/jobs/j1", FakeResponse::json(200, status));
        // Registered for every row, although the rows that fail on the job's status or result
        // never get as far as a download.
        g.asset("/ai/assets/b/one", asset);
        QObject receiver;
        Outcome outcome(g.provider.get(), &receiver);
        const AIImageGenerationTask task = gateway_task();
        g.provider->generate_images(task);
        QTRY_COMPARE(outcome.ends(), 1);
        QCOMPARE(outcome.failures, QStringList{message});
        // Failures must arrive on the GUI thread just as results do, since a page will react to
        // both.
        QCOMPARE(outcome.threads[0], QThread::currentThread());
        QVERIFY(!g.provider->active_job(task.id));
    }

    void bad_reference_creates_no_job_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "missing.png" << QByteArray() << "参考图不存在或无法读取：missing.png";
        // A file that exists but is no picture gets the same message as a missing one; the
        // extension is not believed.
        QTest::newRow("text named png") << "notes.png" << QByteArray("plain text")
                                        << "参考图不存在或无法读取：notes.png";
        QByteArray truncated = encode_png(solid({64, 64}, Qt::green));
        // Cutting off the second half leaves the PNG header intact. The file is still recognised
        // as a picture and fails only when decoded, hence the different message.
        truncated.chop(truncated.size() / 2);
        QTest::newRow("truncated png") << "cut.png" << truncated << "参考图解码失败：cut.png";
    }
    void bad_reference_creates_no_job() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        const QString good = write_image("good.png", solid({4, 4}, Qt::black));
        const QString path = dir_.filePath(name);
        // Empty content means that no file is written, which makes the missing row. The inner
        // scope closes the file, so its bytes are on disk before the provider reads it.
        if (!content.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        Gateway g;
        g.create_answers();
        QObject receiver;
        Outcome outcome(g.provider.get(), &receiver);
        // The readable picture comes first, so the refusal shows that one bad reference stops the
        // whole task rather than being dropped.
        g.provider->edit_images(gateway_task({good, path}));
        QCOMPARE(outcome.started, 1);
        QTRY_COMPARE(outcome.ends(), 1);
        QCOMPARE(outcome.failures, QStringList{message});
        // References are checked before anything is sent: no request at all reaches the service,
        // so a refused task cannot leave a job behind.
        QCOMPARE(g.server.request_count(), 0);
    }

    void references_over_the_size_limit() {
        const QString a = write_image("a.png", solid({40, 40}, Qt::red));
        const QString b = write_image("b.png", solid({40, 40}, Qt::blue));
        const qint64 one = encode_png(decode_image(a)).size();
        // The limit is inclusive and applies to the total: twice the size of one picture passes,
        // one byte less is refused. It counts the bytes before base64, which would make them a
        // third longer.
        QCOMPARE(encode_reference_image_blocks({a, b}, 2 * one).size(), 2u);
        try {
            encode_reference_image_blocks({a, b}, 2 * one - 1);
            QFAIL("expected a refusal");
        } catch (const AIImageError& e) {
            QCOMPARE(e.message(), QStringLiteral("参考图总大小过大，请减少图片数量或尺寸"));
        }
        try {
            // An empty path has no file name to show, so the message uses a placeholder name.
            encode_reference_image_blocks({QString()});
            QFAIL("expected a refusal");
        } catch (const AIImageError& e) {
            QCOMPARE(e.message(), QStringLiteral("参考图不存在或无法读取：未命名图片"));
        }
    }

    void cancel_before_the_job_exists() {
        Gateway g;
        // The job exists only once the service has answered.
        g.create_answers("j1", 300);
        g.status_answers(settled(Json{{"asset_reference", "ai-assets://b/one"}}));
        g.asset("/ai/assets/b/one", encode_png(solid({3, 3}, Qt::white)));
        QObject receiver;
        Outcome outcome(g.provider.get(), &receiver);
        const AIImageGenerationTask task = gateway_task();
        g.provider->generate_images(task);
        // No job id is known at this moment, so there is nothing to cancel on the service. The
        // task runs on and finishes as usual, and no cancel request is sent later either.
        g.provider->cancel(task.id);
        // No id and an empty id are both accepted and leave the running task alone.
        g.provider->cancel(std::nullopt);
        g.provider->cancel(QString());
        QTRY_COMPARE(outcome.ends(), 1);
        QCOMPARE(outcome.finished.size(), 1);
        QCOMPARE(g.requests_to("POST", "/ai/jobs/j1/cancel").size(), 0);
    }

    void cancel_after_the_job_exists() {
        Gateway g;
        g.create_answers();
        // The status stays at running even after the cancel request, which separates the request
        // from the end of the job.
        g.server.on("GET", "/ai/jobs/j1", FakeResponse::json(200, R"({"job_id":"j1","status":"running"})"));
        g.server.on("POST", "/ai/jobs/j1/cancel", FakeResponse::json(200, R"({"job_id":"j1","status":"cancelled"})"));
        QObject receiver;
        Outcome outcome(g.provider.get(), &receiver);
        const AIImageGenerationTask task = gateway_task();
        g.provider->generate_images(task);
        // The job id becomes known only after the service has answered, so the test waits for it;
        // an earlier cancel would send nothing.
        QTRY_VERIFY(g.provider->active_job(task.id));
        QCOMPARE(*g.provider->active_job(task.id), QStringLiteral("j1"));
        g.provider->cancel(task.id);
        QTRY_COMPARE(g.requests_to("POST", "/ai/jobs/j1/cancel").size(), 1);
        // Cancelling does not end the task by itself. The provider goes on polling until the
        // service reports an end.
        QCOMPARE(outcome.ends(), 0);
        // The service ends the job; its end still reaches the page, which drops it by task id.
        g.server.on("GET", "/ai/jobs/j1", FakeResponse::json(200, R"({"job_id":"j1","status":"cancelled"})"));
        QTRY_COMPARE(outcome.ends(), 1);
        QCOMPARE(outcome.failures, QStringList{"商业 AI 任务未能完成，请稍后重试。"});
    }

    void connection_test_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        // An empty catalogue is still a success, although the model asked about is not in it: what
        // counts is a valid answer. Without the models key the answer is invalid.
        QTest::newRow("empty catalogue") << 200 << QByteArray(R"({"models":[]})") << true << "栖木商业 AI Gateway 可用";
        QTest::newRow("invalid catalogue") << 200 << QByteArray("{}") << false << "AI 模型目录响应无效。";
    }
    void connection_test() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        Gateway g;
        QVERIFY(g.provider->offers_connection_test());
        // This provider has no credential store of its own to offer; its sign-in belongs to the
        // client it was given.
        QVERIFY(!g.provider->credential_store());
        g.server.on("GET", "/ai/catalog", FakeResponse::json(status, body));
        QSignalSpy tested(g.provider.get(), &AIImageProvider::connection_tested);
        g.provider->test_connection(QStringLiteral("any-model"));
        // The call never blocks on the gateway: the answer comes by signal.
        QCOMPARE(tested.size(), 0);
        QTRY_COMPARE(tested.size(), 1);
        QCOMPARE(tested[0][0].toBool(), ok);
        QCOMPARE(tested[0][1].toString(), message);
    }

    // A task that outlived its wait and is asked again (a new task, as every retry is) waits for
    // the job already running; only a changed ask or another account starts a second one.
    void retry_after_still_running_data() {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("other_account");
        QTest::addColumn<bool>("same_job");
        QTest::newRow("same ask") << "黑色水桶包" << 4 << false << true;
        QTest::newRow("changed prompt") << "棕色水桶包" << 4 << false << false;
        QTest::newRow("changed count") << "黑色水桶包" << 2 << false << false;
        QTest::newRow("another account") << "黑色水桶包" << 4 << true << false;
    }
    void retry_after_still_running() {
        QFETCH(QString, prompt);
        QFETCH(int, count);
        QFETCH(bool, other_account);
        QFETCH(bool, same_job);
        Gateway g;
        // With so short a wait the first task gives up while its job is still running, which is
        // the starting point for all rows.
        g.provider->set_job_wait(0.1, 0.02);
        // The answers are served in turn: the first POST creates j1, the second j2. The job id
        // that is polled later thus tells whether a second job was made.
        g.server.on("POST", "/ai/jobs",
                    QList<FakeResponse>{FakeResponse::json(200, R"({"job_id":"j1","status":"queued"})"),
                                        FakeResponse::json(200, R"({"job_id":"j2","status":"queued"})")});
        g.status_answers(Json{{"job_id", "j1"}, {"status", "running"}});
        QObject receiver;
        Outcome outcome(g.provider.get(), &receiver);
        g.provider->generate_images(gateway_task());
        QTRY_COMPARE(outcome.ends(), 1);
        QCOMPARE(outcome.failures, QStringList{QStringLiteral("AI 任务仍在服务器运行，可稍后重新查询。")});

        Json done = settled(Json{{"asset_references", {"ai-assets://b/one"}}});
        // From here on either job would succeed, so the rows differ only in which job is used and
        // not in how it ends.
        g.status_answers(done);
        done["job_id"] = "j2";
        g.server.on("GET", "/ai/jobs/j2", FakeResponse::json(200, to_json_text(done)));
        g.asset("/ai/assets/b/one", encode_png(solid({6, 4}, Qt::red)));
        if (other_account) {
            // A different token pair stands for another account, which must not pick up the first
            // one's job.
            g.ai->auth()->replace_tokens(Json{{"access_token", std::string(40, 'b')},
                                              {"refresh_token", std::string(40, 's')},
                                              {"access_expires_in", 900}});
        }
        // The retry has a new id, and so would have a new idempotency key. Finding the running job
        // again must therefore rest on the content of the ask and the account.
        AIImageGenerationTask retry = gateway_task({}, count);
        retry.prompt = prompt;
        g.provider->generate_images(retry);
        QTRY_COMPARE(outcome.ends(), 2);
        QCOMPARE(outcome.finished.size(), 1);
        // The same ask adds no POST and waits for j1; any other row adds one. The next check
        // confirms it from the other side: j2 is polled just when a second job was made.
        QCOMPARE(g.requests_to("POST", "/ai/jobs").size(), same_job ? 1 : 2);
        QCOMPARE(g.requests_to("GET", "/ai/jobs/j2").isEmpty(), same_job);
        // The rest applies only where j1 was taken up again; in the other rows the second POST has
        // already happened.
        if (!same_job) return;
        // The job ended: the same ask once more is a new job.
        g.provider->generate_images(gateway_task());
        QTRY_COMPARE(outcome.ends(), 3);
        QCOMPARE(g.requests_to("POST", "/ai/jobs").size(), 2);
    }

    void stopped_while_polling_stays_silent_data() {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("destroyed") << true;
        QTest::newRow("shut down") << false;
    }
    void stopped_while_polling_stays_silent() {
        QFETCH(bool, destroy);
        Gateway g;
        g.create_answers();
        g.server.on("GET", "/ai/jobs/j1", FakeResponse::json(200, R"({"job_id":"j1","status":"running"})"));
        g.server.on("POST", "/ai/jobs/j1/cancel", FakeResponse::json(200, R"({"job_id":"j1","status":"cancelled"})"));
        QObject receiver;
        Outcome outcome(g.provider.get(), &receiver);
        const AIImageGenerationTask task = gateway_task();
        g.provider->generate_images(task);
        // Stopping before the job id is known would leave nothing to cancel, so the test waits
        // until polling is under way.
        QTRY_VERIFY(g.provider->active_job(task.id));
        if (destroy) {
            // Destroying the provider and shutting it down must have the same effect. After the
            // reset the pointer is null and may not be used again.
            g.provider.reset();
        } else {
            g.provider->shutdown();
        }
        // Every job was cancelled on the service before the provider let go.
        QCOMPARE(g.requests_to("POST", "/ai/jobs/j1/cancel").size(), 1);
        g.server.on("GET", "/ai/jobs/j1", FakeResponse::json(200, R"({"job_id":"j1","status":"cancelled"})"));
        // Silence cannot be waited for with a condition, so the event loop runs for a fixed while
        // to let a late signal come through. Neither a result nor a failure may arrive, even
        // though the service now reports an end.
        QTest::qWait(100);
        QCOMPARE(outcome.ends(), 0);
        QCOMPARE(outcome.started, 1);
    }
};

// Supplies the application object and event loop that queued signals and the QTRY macros depend
// on. The include after it brings in the moc code for the test class, which is declared in a
// source file and not in a header.
QTEST_MAIN(TestAIImageGatewayProvider)
#include "tst_ai_image_gateway_provider.moc"
