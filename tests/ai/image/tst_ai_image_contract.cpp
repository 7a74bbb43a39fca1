/*
 * Pins down the ground rules of the image code: the display name for a provider id, the JSON form
 * of the generation parameters, the hand-over of results from a worker thread, and the shape of
 * ids and settings. The parameter tests go from object to map to JSON text and back, so key order,
 * number format and fallbacks are held together. The thread test uses a small provider that emits
 * from its own std::thread and has to be joined before it is destroyed.
 */
#include <QTest>

#include <thread>

#include "ai/image/ai_image_workbench.h"

using namespace qimu;

namespace {

// Emits from a thread of its own, as the gateway's workers do.
class ThreadedProvider : public AIImageProvider {
    Q_OBJECT

public:
    ThreadedProvider() : AIImageProvider(QStringLiteral("threaded")) {}
    // The start signal goes out on the calling thread, the finish signal on the worker. Call
    // join() before a second request or the provider's end: assigning to or destroying a
    // std::thread that is still joinable terminates the program.
    void generate_images(const AIImageGenerationTask& task) override {
        emit generation_started(task);
        // The task is copied into the lambda because the caller's reference may be gone while the
        // worker still runs. The provider itself is held by pointer and must outlive the worker.
        worker_ = std::thread([this, task] {
            AIImageGenerationResult result;
            result.id = new_ai_image_id();
            result.task_id = task.id;
            result.image = QImage(8, 4, QImage::Format_RGB32);
            result.image.fill(QColor(10, 20, 30));
            result.title = QStringLiteral("方案");
            result.provider = QStringLiteral("threaded");
            result.path = QStringLiteral("ai-assets://a/b");
            emit generation_finished(task, {result});
        });
    }
    void edit_images(const AIImageGenerationTask& task) override { generate_images(task); }
    void continue_from_image(const AIImageGenerationTask& task) override { generate_images(task); }
    void join() {
        // std::thread::join() throws when there is no thread to join, so a provider that was never
        // asked, or was already joined, passes through here untouched.
        if (worker_.joinable()) {
            worker_.join();
        }
    }

private:
    std::thread worker_;
};

}  // namespace

class TestAIImageContract : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this table first, then display_names() once per row. Case and surrounding
    // blanks, a tab included, do not matter; an empty or unknown id falls back to the demo's name.
    void display_names_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::newRow("gemini in capitals") << " GEMINI "
                                            << "Gemini";
        QTest::newRow("reference preview") << "local-reference"
                                           << "本地参考图";
        QTest::newRow("gateway") << "commercial-cloud"
                                 << "栖木商业 AI Gateway";
        QTest::newRow("gateway padded") << " Commercial-Cloud\t"
                                        << "栖木商业 AI Gateway";
        QTest::newRow("demo") << "mock"
                              << "本地演示";
        QTest::newRow("empty") << ""
                               << "本地演示";
        QTest::newRow("unknown") << "something-else"
                                 << "本地演示";
    }
    void display_names() {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QCOMPARE(image_provider_display_name(id), name);
    }

    void default_parameters_map() {
        const Json map = AIImageGenerationParameters().to_map();
        QStringList keys;
        for (const auto& item : map.items()) {
            keys << from_std(item.key());
        }
        // Comparing lists makes the order of the keys part of the contract, not just their
        // presence.
        QCOMPARE(keys, QStringList({"model", "aspect_ratio", "generation_count", "temperature", "reference_strength",
                                    "style", "search_enhanced", "output_length", "top_p", "seed"}));
        // An unset seed is written as null; the key is not left out.
        QVERIFY(map["seed"].is_null());
        // The text is compared byte for byte: a blank after each colon and comma, 1.0 with its
        // decimal, and Chinese characters unescaped.
        QCOMPARE(to_json_text(map),
                 QByteArray(R"({"model": "本地演示模型", "aspect_ratio": "1:1", "generation_count": 1, )"
                            R"("temperature": 1.0, "reference_strength": "中", "style": "产品效果图", )"
                            R"("search_enhanced": false, "output_length": 1024, "top_p": 0.95, "seed": null})"));
        QCOMPARE(AIImageGenerationParameters::from_map(parse_json(to_json_text(map))), AIImageGenerationParameters());
    }

    void parameters_round_trip() {
        // Every field gets a value that differs from its default. A key lost on the way would come
        // back as the default and break the comparison. A new field needs a line here too.
        AIImageGenerationParameters p;
        p.model = QStringLiteral("gemini-x");
        p.aspect_ratio = QStringLiteral("16:9");
        p.generation_count = 4;
        p.temperature = 0.35;
        p.reference_strength = QStringLiteral("高");
        p.style = QStringLiteral("手绘");
        p.search_enhanced = true;
        p.output_length = 2048;
        p.top_p = 0.5;
        p.seed = 42;
        QCOMPARE(AIImageGenerationParameters::from_map(parse_json(to_json_text(p.to_map()))), p);
    }

    void reading_maps_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("style");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("has_seed");
        QTest::newRow("empty object") << QByteArray("{}") << "产品效果图" << 1 << false;
        // Valid JSON that is not an object reads as if it were empty.
        QTest::newRow("not an object") << QByteArray("[1]") << "产品效果图" << 1 << false;
        QTest::newRow("some keys") << QByteArray(R"({"style":"手绘","generation_count":2,"seed":7})") << "手绘" << 2
                                   << true;
        // Only a whole number counts as a seed: 7.5 is not cut to 7, and neither "7" nor true is
        // converted.
        QTest::newRow("fractional seed") << QByteArray(R"({"seed":7.5})") << "产品效果图" << 1 << false;
        QTest::newRow("seed as text") << QByteArray(R"({"seed":"7"})") << "产品效果图" << 1 << false;
        QTest::newRow("seed as bool") << QByteArray(R"({"seed":true})") << "产品效果图" << 1 << false;
        QTest::newRow("wrong types default")
            << QByteArray(R"({"style":3,"generation_count":"4"})") << "产品效果图" << 1 << false;
    }
    void reading_maps() {
        QFETCH(QByteArray, text);
        QFETCH(QString, style);
        QFETCH(int, count);
        QFETCH(bool, has_seed);
        const auto p = AIImageGenerationParameters::from_map(parse_json(text));
        QCOMPARE(p.style, style);
        QCOMPARE(p.generation_count, count);
        QCOMPARE(p.seed.has_value(), has_seed);
        // No row sets the model or the output length, so both must hold their defaults whatever
        // else the map contains.
        QCOMPARE(p.model, LOCAL_DEMO_MODEL);
        QCOMPARE(p.output_length, 1024);
    }

    void result_from_a_worker_arrives_on_the_gui_thread() {
        ThreadedProvider provider;
        AIImageGenerationTask task;
        task.id = new_ai_image_id();
        task.prompt = QStringLiteral("托特包");
        task.reference_images = {QStringLiteral("/tmp/a.png")};
        task.parameters.generation_count = 2;
        task.selected_base_image = QStringLiteral("/tmp/a.png");

        QThread* receiving_thread = nullptr;
        AIImageGenerationTask received_task;
        AIImageGenerationResults received;
        QObject receiver;
        // The receiver object as context makes Qt deliver the call on that object's thread.
        // Without it the lambda would run directly on the worker and write these locals from
        // there.
        connect(&provider, &AIImageProvider::generation_finished, &receiver,
                [&](const AIImageGenerationTask& t, const AIImageGenerationResults& results) {
                    receiving_thread = QThread::currentThread();
                    received_task = t;
                    received = results;
                });
        provider.generate_images(task);
        // After the join the signal has been emitted but only queued; QTRY_COMPARE then runs the
        // event loop that delivers it.
        provider.join();
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(receiving_thread, QThread::currentThread());
        QCOMPARE(received_task.id, task.id);
        QCOMPARE(received_task.parameters, task.parameters);
        QCOMPARE(received_task.selected_base_image, task.selected_base_image);
        QCOMPARE(received[0].task_id, task.id);
        QCOMPARE(received[0].image.size(), QSize(8, 4));
        QCOMPARE(received[0].image.pixelColor(3, 2), QColor(10, 20, 30));
        QCOMPARE(received[0].path, QStringLiteral("ai-assets://a/b"));
    }

    void ids_and_settings() {
        const QString id = new_ai_image_id();
        // 32 hex digits and 4 hyphens make 36; a UUID in braces would have 38.
        QCOMPARE(id.size(), 36);
        QVERIFY(!QUuid::fromString(id).isNull());
        const auto settings = create_ai_ui_settings();
        // QSettings derives the place of its file from format, scope and both names, so changing
        // one of them would leave stored settings behind.
        QCOMPARE(settings->format(), QSettings::IniFormat);
        QCOMPARE(settings->scope(), QSettings::UserScope);
        QCOMPARE(settings->organizationName(), QStringLiteral("Qimu"));
        QCOMPARE(settings->applicationName(), QStringLiteral("AIOrvane"));
    }
};

QTEST_MAIN(TestAIImageContract)
#include "tst_ai_image_contract.moc"
