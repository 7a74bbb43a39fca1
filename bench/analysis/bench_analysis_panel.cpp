// Result panel: GUI-thread time from set_report to the painted panel and until the last case picture
// shows, for a brand report with eight 6000 × 4000 JPEG cases and for the hot-product demo report.
// The baseline in the same run is the plain synchronous path: every case picture read in full and
// scaled on the GUI thread while the report is shown.
//
//   bench_analysis_panel [runs [--no-baseline [--small]]]      (offscreen unless QT_QPA_PLATFORM is set)
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "../bench_support.h"
#include "ai/analysis/analysis_result_panel.h"
#include "ai/services/ai_analysis_provider.h"
#include "ai/services/local_mock_provider.h"

using namespace qimu;

namespace {

QStringList write_case_pictures(const QString& folder, int count, QSize size) {
    QStringList paths;
    QImage image(size, QImage::Format_RGB32);
    for (int i = 0; i < count; ++i) {
        QPainter p(&image);
        QLinearGradient g(0, 0, size.width(), size.height());
        g.setColorAt(0, QColor::fromHsv((i * 40) % 360, 120, 220));
        g.setColorAt(1, QColor::fromHsv((i * 40 + 180) % 360, 160, 90));
        p.fillRect(image.rect(), g);
        p.setPen(QPen(Qt::white, 24));
        for (int x = 0; x < size.width(); x += size.width() / 20)
            p.drawLine(x, 0, size.width() - x, size.height());
        p.end();
        const QString path = folder + QStringLiteral("/case-%1.jpg").arg(i);
        QImageWriter writer(path, "jpeg");
        writer.setQuality(85);
        writer.write(image);
        paths << path;
    }
    return paths;
}

AnalysisReport report(const QString& module, const QStringList& images) {
    return LocalMockAnalysisProvider().analyze(AnalysisRequest(
        {.module_key = module,
         .text_inputs = {{QStringLiteral("generated_at"), QStringLiteral("2025-03-08 09:30:00")}},
         .image_paths = images}));
}

struct Figures {
    double shown_cpu = 0;     // GUI thread: set_report until the panel is painted
    double shown_wall = 0;
    double settled_cpu = 0;   // GUI thread: set_report until the last case picture shows
    double settled_wall = 0;
    double built_cpu = 0;     // GUI thread: set_report until every card of the report is shown
    double longest_stall = 0; // lateness of a 5 ms probe timer while cards and pictures arrive
};

// One showing of `r` in a fresh panel; `synchronous` decodes every case picture in full on the GUI
// thread as part of showing the report.
Figures show_once(const AnalysisReport& r, bool synchronous) {
    AnalysisResultPanel panel(r.module_key());
    panel.resize(900, 1200);
    panel.show();
    QApplication::processEvents();

    Figures f;
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = bench::thread_cpu_ms();
    panel.set_report(r);
    if (synchronous) {
        for (const AnalysisCaseStudy& c : r.case_studies()) {
            if (c.image_path().isEmpty()) continue;
            const QImage full(c.image_path());
            const QImage shown = full.scaled(AnalysisResultPanel::CASE_PICTURE_SIZE, Qt::KeepAspectRatio,
                                             Qt::SmoothTransformation);
            Q_UNUSED(shown);
        }
    }
    panel.grab();
    f.shown_cpu = bench::thread_cpu_ms() - cpu0;
    f.shown_wall = double(wall.nsecsElapsed()) / 1e6;

    QElapsedTimer probe_clock;
    probe_clock.start();
    qint64 last = 0;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = probe_clock.nsecsElapsed();
        f.longest_stall = std::max(f.longest_stall, double(now - last) / 1e6 - 5.0);
        last = now;
    });
    probe.start();
    bool built = false;
    auto settle = [&] {
        if (!built && panel.pending_cards() == 0) {
            built = true;
            f.built_cpu = bench::thread_cpu_ms() - cpu0;
        }
        return built && panel.pending_pictures() == 0;
    };
    while (!settle() && wall.elapsed() < 60000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    probe.stop();
    panel.grab();
    f.settled_cpu = bench::thread_cpu_ms() - cpu0;
    f.settled_wall = double(wall.nsecsElapsed()) / 1e6;
    return f;
}

Figures median(std::vector<Figures> runs) {
    auto pick = [&](double Figures::*m) {
        std::vector<double> v;
        for (const Figures& f : runs) v.push_back(f.*m);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    Figures f;
    f.shown_cpu = pick(&Figures::shown_cpu);
    f.shown_wall = pick(&Figures::shown_wall);
    f.settled_cpu = pick(&Figures::settled_cpu);
    f.settled_wall = pick(&Figures::settled_wall);
    f.built_cpu = pick(&Figures::built_cpu);
    f.longest_stall = pick(&Figures::longest_stall);
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("%-34s shown cpu %7.1f ms wall %7.1f ms | all cards cpu %7.1f ms | all cards and pictures cpu %7.1f ms"
                " wall %7.1f ms | stall %5.1f ms\n",
                name, f.shown_cpu, f.shown_wall, f.built_cpu, f.settled_cpu, f.settled_wall, f.longest_stall);
}

}  // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    // "--no-baseline" leaves the synchronous path out, for profiling the panel alone.
    const bool baseline_too = !(argc > 2 && qstrcmp(argv[2], "--no-baseline") == 0);
    // "--small" writes 600 × 400 pictures: the panel's own work is the same, and instruction
    // counters (callgrind) finish in reasonable time.
    const bool small = argc > 3 && qstrcmp(argv[3], "--small") == 0;

    QTemporaryDir folder;
    const QSize picture_size = small ? QSize(600, 400) : QSize(6000, 4000);
    std::printf("writing eight %d x %d JPEG case pictures…\n", picture_size.width(), picture_size.height());
    const QStringList pictures = write_case_pictures(folder.path(), 8, picture_size);
    const AnalysisReport brand = report(MODULE_BRAND, pictures);
    const AnalysisReport hot = report(MODULE_HOT_PRODUCT, {});
    std::printf("brand report: %zu cases\n", brand.case_studies().size());

    show_once(brand, false);  // warm fonts, styles and the pool
    for (const AnalysisReport* r : {&brand, &hot}) {
        AnalysisResultPanel panel(r->module_key());
        panel.set_report(*r);
        std::printf("%s: %lld widgets, %lld labels in the panel\n", qPrintable(r->module_key()),
                    qlonglong(panel.findChildren<QWidget*>().size()), qlonglong(panel.findChildren<QLabel*>().size()));
    }
    for (const auto& [name, r] : {std::pair{"brand, 8 cases of 6000x4000", &brand}, std::pair{"hot product demo", &hot}}) {
        std::vector<Figures> now, baseline;
        for (int i = 0; i < runs; ++i) {
            baseline.push_back(baseline_too ? show_once(*r, true) : Figures{});
            now.push_back(show_once(*r, false));
        }
        const Figures b = median(baseline), n = median(now);
        std::printf("\n%s (median of %d)\n", name, runs);
        print("  synchronous full decode (baseline)", b);
        print("  pool decode at shown size", n);
        std::printf("  ratio GUI-thread cpu to last picture: %.3f\n", b.settled_cpu > 0 ? n.settled_cpu / b.settled_cpu : 0.0);
    }
    return 0;
}
