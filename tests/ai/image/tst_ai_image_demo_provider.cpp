/*
 * Tests the demo provider, which draws its pictures locally and delivers them through the event
 * loop. The first tests call the size and render functions directly and check dimensions, colours
 * and repeatability. The later ones drive the provider through its signals: the start comes within
 * the call, the results only once events run, and nothing comes if the provider is destroyed
 * first. Expected colours are worked out here from a hash of the task's text, separately from the
 * renderer.
 */
#include <QSignalSpy>
#include <QTest>

#include "ai/image/mock_image_service.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Each call makes a new id while prompt and creation time stay fixed, so two tasks from here
// differ in nothing but their id when the arguments are equal.
AIImageGenerationTask demo_task(const QString& aspect = QStringLiteral("1:1"), int count = 2) {
    AIImageGenerationTask task;
    task.id = new_ai_image_id();
    task.prompt = QStringLiteral("米色托特包，金色五金");
    task.parameters.aspect_ratio = aspect;
    task.parameters.generation_count = count;
    task.created_at = QStringLiteral("2026-12-15T10:00:00.000000+00:00");
    return task;
}

// Step 3's gradient start colour of (task, index).
QColor gradient_start(const AIImageGenerationTask& task, int index) {
    // The index is part of the hashed text, so each picture of a task gets its own colour. Task id
    // and aspect ratio are not, so they cannot shift it.
    const QString text = task.prompt + "|" + task.parameters.style + "|" + task.selected_base_image.value_or("") + "|" +
                         QString::number(index);
    const QByteArray d = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    // The cast to unsigned char matters: where char is signed, a byte above 127 would turn
    // negative and so would its remainder.
    auto b = [&d](int i) { return int(static_cast<unsigned char>(d[i])); };
    // The remainders keep the colour pale: red 215 to 242, green 221 to 245, blue 229 to 248.
    return QColor(215 + b(0) % 28, 221 + b(1) % 25, 229 + b(2) % 20);
}

// Allows a step of 1 per channel, because a gradient's first pixel need not land exactly on its
// start colour.
bool within_one(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 &&
           std::abs(a.blue() - b.blue()) <= 1;
}

}  // namespace

class TestAIImageDemoProvider : public QObject {
    Q_OBJECT

private slots:
    void sizes_data() {
        QTest::addColumn<QString>("ratio");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1:1") << "1:1" << QSize(760, 760);
        QTest::newRow("3:4") << "3:4" << QSize(570, 760);
        QTest::newRow("4:3") << "4:3" << QSize(760, 570);
        // The longer side is 760 and the shorter follows the ratio: 760 × 9 ÷ 16 = 427.5, which
        // becomes 428.
        QTest::newRow("16:9") << "16:9" << QSize(760, 428);
        QTest::newRow("9:16") << "9:16" << QSize(428, 760);
        // 760 × 9 ÷ 21 is about 326, below the smallest side allowed, so 420 is used and the true
        // ratio is given up.
        QTest::newRow("21:9 floor") << "21:9" << QSize(760, 420);
        QTest::newRow("1:3 floor") << "1:3" << QSize(420, 760);
        // Text that does not split into exactly two parts falls back to the square.
        QTest::newRow("second colon") << "3:4:5" << QSize(760, 760);
        QTest::newRow("no colon") << "abc" << QSize(760, 760);
        QTest::newRow("empty") << "" << QSize(760, 760);
        // A zero or negative width is no error: it ends as the narrowest portrait, 420 × 760.
        QTest::newRow("zero part") << "0:5" << QSize(420, 760);
        QTest::newRow("negative part") << "-4:3" << QSize(420, 760);
        // 760 × 2 ÷ 3 = 506.67 and 760 × 5 ÷ 8 = 475: plain rounding.
        QTest::newRow("3:2") << "3:2" << QSize(760, 507);
        QTest::newRow("8:5") << "8:5" << QSize(760, 475);
        // 760 × 61 ÷ 80 = 579.5: halves go to the even neighbour.
        QTest::newRow("half to even") << "80:61" << QSize(760, 580);
        QTest::newRow("half to even down") << "16:13" << QSize(760, 618);
    }
    void sizes() {
        QFETCH(QString, ratio);
        QFETCH(QSize, size);
        QCOMPARE(mock_image_size(ratio), size);
        QCOMPARE(render_mock_image(demo_task(ratio), 0).size(), size);
    }

    void pictures_are_deterministic() {
        const AIImageGenerationTask a = demo_task(QStringLiteral("3:4"));
        const AIImageGenerationTask b = demo_task(QStringLiteral("3:4"));
        const QImage first = render_mock_image(a, 1);
        // The two tasks have different ids, so equal pictures show that the id has no influence on
        // the drawing.
        QCOMPARE(render_mock_image(b, 1), first);
        QVERIFY(!first.hasAlphaChannel());

        // Away from the text: the top-left corner carries the gradient's start.
        QVERIFY2(within_one(first.pixelColor(0, 0), gradient_start(a, 1)), qPrintable(first.pixelColor(0, 0).name()));
        const QImage other_index = render_mock_image(a, 0);
        QVERIFY(other_index.pixelColor(0, 0) != first.pixelColor(0, 0));
        QVERIFY(within_one(other_index.pixelColor(0, 0), gradient_start(a, 0)));

        AIImageGenerationTask based = a;
        // The path of the base image is part of the hashed text, so choosing a base changes the
        // background even with the same prompt and index.
        based.selected_base_image = QStringLiteral("/tmp/base.png");
        QVERIFY(render_mock_image(based, 1).pixelColor(0, 0) != first.pixelColor(0, 0));
    }

    void bag_sits_in_the_card() {
        const AIImageGenerationTask task = demo_task();
        const QImage image = render_mock_image(task, 0);
        // Inside the bag body of the 1:1 layout (210, 171, 339 × 273), above the title.
        const QColor bag = image.pixelColor(379, 250);
        // This point lies left of the bag, which begins at x = 210. The later sample at x = 10 is
        // on the same row but outside the card, so both see the gradient at the same height.
        const QColor card = image.pixelColor(80, 300);
        QVERIFY(bag != card);
        // The card is white at alpha 218 over the gradient: lighter than the gradient itself.
        QVERIFY(card.lightness() > image.pixelColor(10, 300).lightness());
    }

    void run_delivers_results_later() {
        MockAIImageGenerationService provider(0);
        QCOMPARE(provider.provider_id(), QStringLiteral("mock"));
        QCOMPARE(provider.result_provider_id(), QStringLiteral("mock"));
        QVERIFY(!provider.offers_connection_test());
        QSignalSpy started(&provider, &AIImageProvider::generation_started);
        QSignalSpy finished(&provider, &AIImageProvider::generation_finished);
        QSignalSpy failed(&provider, &AIImageProvider::generation_failed);
        const AIImageGenerationTask task = demo_task(QStringLiteral("16:9"), 2);

        provider.continue_from_image(task);
        // The start is signalled inside the call. The finish has to wait for the event loop even
        // with a delay of 0, so a caller can still connect or store its state first.
        QCOMPARE(started.size(), 1);
        QCOMPARE(finished.size(), 0);
        // Cancelling does not stop the demo: the results below still arrive and no failure is
        // signalled.
        provider.cancel(task.id);
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(failed.size(), 0);

        // A spy keeps each signal as a list of its arguments: the first index is the emission, the
        // second the argument, here the results after the task.
        const auto results = finished[0][1].value<AIImageGenerationResults>();
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0].title, QStringLiteral("生成方案1"));
        QCOMPARE(results[1].title, QStringLiteral("生成方案2"));
        for (const auto& result : results) {
            QCOMPARE(result.task_id, task.id);
            QCOMPARE(result.provider, QStringLiteral("mock"));
            QVERIFY(result.path.isEmpty());
            QCOMPARE(result.image.size(), QSize(760, 428));
        }
        QCOMPARE(results[0].image, render_mock_image(task, 0));
        QVERIFY(results[0].id != results[1].id);

        // The same task again: the same pictures under new ids.
        provider.generate_images(task);
        QTRY_COMPARE(finished.size(), 2);
        const auto again = finished[1][1].value<AIImageGenerationResults>();
        QCOMPARE(again[1].image, results[1].image);
        QVERIFY(again[1].id != results[1].id);
    }

    void count_zero_ends_empty() {
        MockAIImageGenerationService provider(0);
        QSignalSpy finished(&provider, &AIImageProvider::generation_finished);
        // A count of 0 still ends with a finish signal and an empty list, so a waiting page is
        // released.
        provider.edit_images(demo_task(QStringLiteral("1:1"), 0));
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(finished[0][1].value<AIImageGenerationResults>().isEmpty());
    }

    void negative_delay_is_zero() { QCOMPARE(MockAIImageGenerationService(-5).delay_ms(), 0); }

    void destroyed_before_the_delay_stays_silent() {
        int finished = 0;
        // The receiver outlives the provider, so silence is due to the provider's end and not to a
        // receiver that is gone.
        QObject receiver;
        {
            MockAIImageGenerationService provider(0);
            connect(&provider, &AIImageProvider::generation_finished, &receiver, [&finished] { ++finished; });
            provider.generate_images(demo_task());
        }
        // Running the pending events here gives a leftover delivery its chance to show up before
        // the count is checked.
        QVERIFY(test::drain_events());
        QCOMPARE(finished, 0);
    }
};

QTEST_MAIN(TestAIImageDemoProvider)
#include "tst_ai_image_demo_provider.moc"
