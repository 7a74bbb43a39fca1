// The AI image page over the conversation store that bench_ai_image_memory builds (1,000 turns of
// four 760 x 760 pictures beside twenty short conversations), offscreen: switching to the long
// conversation until its newest turn is painted; the longest stall of the GUI thread (the lateness
// of a 5 ms probe timer) until the visible cards have their pictures; scrolling back to the first
// turn; a demo turn from the provider's answer to the repaint, at the end of the long conversation
// and on an empty one (the PNG encoding of its pictures timed apart); the resident memory after
// scrolling through everything, above the page on an empty conversation. Beside it, in the same
// run, the whole history drawn at once with every picture read at full size, over the newest 100
// turns.
//
//   bench_ai_image_chat [folder=/tmp/qimu-bench-ai-image-memory]
//
// QIMU_BENCH_NO_BASELINE=1 leaves the full redraw out (a quicker run, e.g. under a profiler);
// QIMU_BENCH_TRIM=1 also prints the memory after returning freed heap to the system, the widgets
// under the page and the picture cache, to tell kept widgets from allocator slack;
// QIMU_BENCH_FLOOR=1 first measures the longest stall of the same loop with nothing to do and
// while only repainting the page, over 10 s each: the floor the machine's load sets;
// QIMU_BENCH_BUILD_STEPS=N only builds N steps of older messages after the switch, each laid out
// and painted, and prints the cost per message (e.g. for a profiler).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>
#include <time.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "ai/image/ai_image_chat_bubbles.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/image/mock_image_service.h"
#include "core/image_codec.h"

using namespace qimu;

namespace {

// Scrolling back stops here when it has not reached the first turn.
constexpr int SCROLL_BACK_BUDGET_MS = 30000;
// Each half of the floor (QIMU_BENCH_FLOOR) lasts this long.
constexpr int FLOOR_MS = 10000;
// Demo turns timed at each length; the median is reported.
constexpr int TURN_REPEATS = 5;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double thread_cpu_ms() {
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return spent.tv_sec * 1000.0 + spent.tv_nsec / 1e6;
}

// Resident and peak resident memory of the process, in MiB.
std::pair<double, double> memory_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double rss = 0, peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024.0;
    }
    return {rss, peak};
}

// The lateness of a 5 ms timer: how long the GUI thread was busy elsewhere.
class StallProbe : public QObject {
public:
    StallProbe() {
        timer_.setInterval(5);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            const double at = now_ms();
            worst_ = std::max(worst_, at - last_ - 5.0);
            last_ = at;
        });
    }
    void start() {
        worst_ = 0;
        last_ = now_ms();
        timer_.start();
    }
    double stop() {
        timer_.stop();
        return std::max(0.0, worst_);
    }

private:
    QTimer timer_;
    double last_ = 0;
    double worst_ = 0;
};

bool newest_cards_have_pictures(const AIImageChatWorkbench& page) {
    const QList<QWidget*>& widgets = page.message_widgets();
    for (auto it = widgets.crbegin(); it != widgets.crend(); ++it) {
        if (auto* bubble = qobject_cast<AIAssistantMessageBubble*>(*it)) {
            for (AIImageResultCard* card : bubble->result_cards) {
                if (card->preview->full_pixmap().isNull()) return false;
            }
            return true;
        }
    }
    return true;
}

void wait_until(const std::function<bool()>& done, int timeout_ms = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // No event loop runs here, so the widgets let go would otherwise never be deleted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Answers when told, with pictures made beforehand.
class ReadyProvider : public AIImageProvider {
public:
    ReadyProvider() : AIImageProvider(LOCAL_DEMO_PROVIDER_ID) {}
    void generate_images(const AIImageGenerationTask& sent) override {
        task = sent;
        emit generation_started(sent);
    }
    void edit_images(const AIImageGenerationTask& sent) override { generate_images(sent); }
    void continue_from_image(const AIImageGenerationTask& sent) override { generate_images(sent); }
    void answer(const AIImageGenerationResults& results) { emit generation_finished(task, results); }
    AIImageGenerationTask task;
};

// From the provider's answer to the repaint of the page; `cpu_ms` gets the GUI thread's CPU time
// for it, which a loaded machine disturbs far less than the wall time.
double turn_ms(AIImageChatWorkbench& page, ReadyProvider& provider, const QString& prompt, double& cpu_ms) {
    page.prompt_edit->setPlainText(prompt);
    page.start_generation();
    QCoreApplication::processEvents();
    AIImageGenerationResults results;
    for (int i = 0; i < 4; ++i) {
        AIImageGenerationResult result;
        result.id = new_ai_image_id();
        result.task_id = provider.task.id;
        result.image = render_mock_image(provider.task, i);
        result.title = QStringLiteral("生成方案%1").arg(i + 1);
        results << result;
    }
    const double start = now_ms();
    const double cpu_start = thread_cpu_ms();
    provider.answer(results);
    QCoreApplication::processEvents();
    page.repaint();
    cpu_ms = thread_cpu_ms() - cpu_start;
    return now_ms() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString folder = app.arguments().value(1, QDir::tempPath() + QStringLiteral("/qimu-bench-ai-image-memory"));
    QTemporaryDir scratch;
    QSettings settings(scratch.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);

    QString long_id;
    {
        AIImageMemoryStore store(folder);
        for (const AIImageConversation& c : store.list_conversations()) {
            if (c.title == QStringLiteral("长会话")) long_id = c.id;
        }
    }
    if (long_id.isEmpty()) {
        std::printf("no long conversation in %s: run bench_ai_image_memory first\n", qPrintable(folder));
        return 1;
    }

    auto* provider = new ReadyProvider;
    AIImageChatWorkbenchOptions options;
    options.storage_root = folder;
    options.settings = &settings;
    AIImageChatWorkbench page(provider, options);
    page.resize(1500, 900);
    page.show();
    const QString empty_id = *page.new_conversation();
    QCoreApplication::processEvents();
    page.repaint();
    const double empty_page_mib = memory_mib().first;

    StallProbe probe;
    double switch_ms = now_ms();
    page.switch_conversation(long_id);
    QCoreApplication::processEvents();
    page.repaint();
    switch_ms = now_ms() - switch_ms;

    if (const int steps = qEnvironmentVariableIntValue("QIMU_BENCH_BUILD_STEPS"); steps > 0) {
        const int before = page.history_not_built();
        const double start = now_ms();
        const double cpu_start = thread_cpu_ms();
        for (int i = 0; i < steps && page.build_older_messages(); ++i) page.repaint();
        const int built = before - page.history_not_built();
        std::printf("%d older messages built, laid out and painted: %.2f ms each (CPU %.2f ms)\n", built,
                    (now_ms() - start) / std::max(1, built), (thread_cpu_ms() - cpu_start) / std::max(1, built));
        return 0;
    }

    probe.start();
    double pictures_ms = now_ms();
    wait_until([&] { return newest_cards_have_pictures(page); });
    pictures_ms = now_ms() - pictures_ms;
    const double picture_stall = probe.stop();

    QScrollBar* bar = page.chat_scroll->verticalScrollBar();
    if (qEnvironmentVariableIsSet("QIMU_BENCH_FLOOR")) {
        // What the machine allows: the same loop with nothing to do, then repainting the page as
        // it stands every 16 ms (no building, no scrolling).
        wait_until([&] { return page.picture_loader()->waiting() == 0; });
        probe.start();
        wait_until([] { return false; }, FLOOR_MS);
        const double idle = probe.stop();
        QTimer repaint;
        QObject::connect(&repaint, &QTimer::timeout, &page, [&] { page.chat_scroll->viewport()->update(); });
        repaint.start(16);
        probe.start();
        wait_until([] { return false; }, FLOOR_MS);
        const double painting = probe.stop();
        repaint.stop();
        std::printf("%-58s %9.1f ms   repainting every 16 ms: %.1f ms\n", "floor: longest stall with nothing to do",
                    idle, painting);
    }
    probe.start();
    double top_ms = now_ms();
    const int not_built = page.history_not_built();
    wait_until(
        [&] {
            bar->setValue(0);
            return page.history_not_built() == 0 && bar->value() == 0;
        },
        SCROLL_BACK_BUDGET_MS);
    top_ms = now_ms() - top_ms;
    const double top_stall = probe.stop();
    const int reached = not_built - page.history_not_built();
    // And down again through every turn drawn, letting pictures come and go.
    for (int value = 0; value <= bar->maximum(); value += page.chat_scroll->viewport()->height()) {
        bar->setValue(value);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    wait_until([&] { return page.picture_loader()->waiting() == 0; });
    const auto [after_rss, after_peak] = memory_mib();
    if (qEnvironmentVariableIsSet("QIMU_BENCH_TRIM")) {
        malloc_trim(0);
        std::printf("after trim %.1f MiB above the empty page; %d widgets under the page, %d bubbles; cache %.1f MiB\n",
                    memory_mib().first - empty_page_mib, int(page.findChildren<QWidget*>().size()),
                    int(page.message_widgets().size()),
                    page.picture_loader()->cached_bytes() / 1048576.0);
    }

    // Several turns each, as one turn swings with the machine's load: at the end of the long
    // conversation, then each in a conversation of its own.
    std::vector<double> long_turns, empty_turns, long_cpu, empty_cpu;
    double cpu = 0;
    for (int i = 0; i < TURN_REPEATS; ++i) {
        long_turns.push_back(turn_ms(page, *provider, QStringLiteral("第 %1 轮：酒红色马鞍包").arg(1001 + i), cpu));
        long_cpu.push_back(cpu);
    }
    QStringList empty_ids{empty_id};
    for (int i = 0; i < TURN_REPEATS; ++i) {
        if (i > 0) empty_ids << *page.new_conversation();
        page.switch_conversation(empty_ids.last());
        QCoreApplication::processEvents();
        empty_turns.push_back(turn_ms(page, *provider, QStringLiteral("空会话里的第一轮"), cpu));
        empty_cpu.push_back(cpu);
    }
    const double long_turn = median(long_turns);
    const double empty_turn = median(empty_turns);
    AIImageGenerationTask sample;
    sample.prompt = QStringLiteral("编码");
    double encode_ms = now_ms();
    for (int i = 0; i < 4; ++i) encode_png(render_mock_image(sample, i));
    encode_ms = now_ms() - encode_ms;
    for (const QString& id : empty_ids) page.delete_conversation(id);
    page.close();

    // Beside it, after the page (so that the peak above is the page's): the whole history drawn
    // at once, every picture read whole, over 100 turns.
    double full_ms = 0, full_mib = 0;
    if (!qEnvironmentVariableIsSet("QIMU_BENCH_NO_BASELINE")) {
        const double before = memory_mib().first;
        AIImageMemoryStore store(folder, false);
        QScrollArea area;
        area.resize(1100, 800);
        area.setWidgetResizable(true);
        auto* content = new QWidget;
        content->setStyleSheet(ai_image_history_style());
        auto* column = new QVBoxLayout(content);
        area.setWidget(content);
        area.show();
        QCoreApplication::processEvents();
        const double start = now_ms();
        QList<AIImageMessage> messages = store.messages(long_id);
        messages = messages.mid(std::max<qsizetype>(0, messages.size() - 200));
        QHash<QString, QString> prompts;
        for (const AIImageMessage& m : messages) {
            if (m.role == QStringLiteral("user")) prompts.insert(m.task_id, m.text);
        }
        for (const AIImageMessage& m : messages) {
            if (m.role == QStringLiteral("user")) {
                auto* bubble = new AIUserMessageBubble(m, content);
                bubble->load_pictures(nullptr);
                column->addWidget(bubble);
                continue;
            }
            AIImageGenerationResults results;
            for (const AIImageStoredResult& stored : m.results) {
                AIImageGenerationResult result;
                result.id = stored.id;
                result.path = stored.path;
                result.provider = stored.provider;
                result.title = stored.title;
                result.image = decode_image(stored.path);
                results << result;
            }
            AIImageGenerationTask task;
            task.prompt = prompts.value(m.task_id);
            auto* bubble = new AIAssistantMessageBubble(m, results, task, false, content);
            bubble->load_pictures(nullptr);
            column->addWidget(bubble);
        }
        QCoreApplication::processEvents();
        area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
        area.repaint();
        full_ms = now_ms() - start;
        full_mib = memory_mib().first - before;
    }

    std::printf("%-58s %9.1f ms   %.2fx\n", "switch to 1,000 turns until painted", switch_ms, full_ms / switch_ms);
    std::printf("%-58s %9.1f ms\n", "  (whole history at full size, 100 turns, baseline)", full_ms);
    std::printf("%-58s %9.1f ms   longest stall %.1f ms\n", "visible cards get their pictures", pictures_ms,
                picture_stall);
    std::printf("%-58s %9.1f ms   longest stall %.1f ms; %d of %d older messages drawn\n",
                "scroll back towards the first turn", top_ms, top_stall, reached, not_built);
    const auto list = [](const std::vector<double>& values) {
        QStringList shown;
        for (double value : values) shown << QString::number(value, 'f', 0);
        return shown.join(QLatin1Char(' '));
    };
    std::printf("%-58s %9.1f ms   (%s)\n", "demo turn, answer to repaint, at turn 1,001 (median)", long_turn,
                qPrintable(list(long_turns)));
    std::printf("%-58s %9.1f ms   ratio %.2f (%s)\n", "demo turn, answer to repaint, empty conversation (median)",
                empty_turn, long_turn / empty_turn, qPrintable(list(empty_turns)));
    std::printf("%-58s %9.1f ms   ratio without it %.2f\n", "  PNG encoding of four pictures (apart)", encode_ms,
                (long_turn - encode_ms) / std::max(1.0, empty_turn - encode_ms));
    std::printf("%-58s %9.1f ms   ratio %.2f (%s | %s)\n", "  GUI thread CPU, at turn 1,001 and empty (medians)",
                median(long_cpu), median(long_cpu) / std::max(0.1, median(empty_cpu)), qPrintable(list(long_cpu)),
                qPrintable(list(empty_cpu)));
    std::printf("%-58s %9.1f MiB (peak %.1f) above the empty page\n", "memory after scrolling through all",
                after_rss - empty_page_mib, after_peak - empty_page_mib);
    std::printf("%-58s %9.1f MiB\n", "  (whole history at full size, 100 turns, baseline)", full_mib);
    return 0;
}
