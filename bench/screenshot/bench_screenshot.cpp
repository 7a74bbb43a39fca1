// Region screenshot on a real X11 display, in one run on one machine:
//   - start: from the hotkey's slot calling start() until every overlay is shown and painted, against the
//     bare grab of the root window measured in the same run; once as the first screenshot after a
//     quiet spell (every kept buffer and window let go: a new controller after the grabber's
//     release), once as the next screenshot of a run (the controller kept);
//   - drag step: one pointer move while dragging, until the overlay has repainted what changed,
//     against a full repaint of the same overlay.
// Goals: start < 300 ms, drag step < 16 ms.
//
//   xvfb-run -a -s '-screen 0 3840x2160x24' bench_screenshot [repetitions=5] [steps=200]

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include "bench_support.h"
#include "capture/screen_capture.h"

using namespace qimu;

namespace {

struct Figures {
    std::vector<double> wall, cpu;
    void add(double w, double c) {
        wall.push_back(w);
        cpu.push_back(c);
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    static double max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
    void print(const char* name) const {
        std::printf("%-22s median %8.2f ms  max %8.2f ms  (cpu median %8.2f ms)\n", name, median(wall), max(wall),
                    median(cpu));
    }
};

// Lets Qt deliver what is pending, paint events included, without waiting for new input.
void settle() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Until every overlay is on the screen: shown by the server and painted (a window paints on its
// first expose), then everything sent is drawn.
void wait_until_shown(const QList<QWidget*>& windows) {
    QElapsedTimer waited;
    waited.start();
    const auto shown = [&] {
        for (QWidget* window : windows) {
            if (!window->windowHandle() || !window->windowHandle()->isExposed()) return false;
        }
        return true;
    };
    while (!shown() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
    QCoreApplication::sendPostedEvents();
    QApplication::sync();
}

QList<QWidget*> overlay_windows(const ScreenshotController& controller) {
    QList<QWidget*> windows;
    for (const auto& overlay : controller.overlays) windows << overlay.data();
    return windows;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int steps = argc > 2 ? std::max(1, atoi(argv[2])) : 200;
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "needs an X11 display (run it under xvfb-run)\n");
        return 1;
    }
    const QSize screen = QGuiApplication::primaryScreen()->size();
    std::printf("screen %dx%d, %d repetitions, %d drag steps\n", screen.width(), screen.height(), repetitions, steps);

    // What a desktop shows before the key is pressed. A fresh Xvfb's framebuffer is memory nothing
    // has drawn into yet (made again whenever its last client leaves), which a real desktop's
    // never is: without this the first screenshot would pay for the server's first touch of it.
    QWidget desktop;
    desktop.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    QLinearGradient gradient(0, 0, screen.width(), screen.height());
    gradient.setColorAt(0, QColor(40, 90, 160));
    gradient.setColorAt(1, QColor(220, 180, 90));
    QPalette palette = desktop.palette();
    palette.setBrush(QPalette::Window, gradient);
    desktop.setPalette(palette);
    desktop.setAutoFillBackground(true);
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
    desktop.repaint();
    QApplication::sync();
    settle();

    auto grabber = std::shared_ptr<platform::ScreenGrabber>(platform::make_screen_grabber());
    Figures grab, start, full, step, build, show, cold_grab, cold_start;
    // One controller for every screenshot, as the window keeps one.
    ScreenshotController controller(nullptr, grabber);
    for (int r = 0; r < repetitions; ++r) {
        QElapsedTimer timer;
        double cpu = bench::thread_cpu_ms();
        {
            grabber->release_buffers();
            cpu = bench::thread_cpu_ms();
            timer.start();
            { const DesktopSnapshot cold = grab_virtual_desktop(*grabber); }
            cold_grab.add(timer.nsecsElapsed() / 1e6, bench::thread_cpu_ms() - cpu);
            grabber->release_buffers();
            ScreenshotController first(nullptr, grabber);
            cpu = bench::thread_cpu_ms();
            timer.restart();
            first.start();
            wait_until_shown(overlay_windows(first));
            cold_start.add(timer.nsecsElapsed() / 1e6, bench::thread_cpu_ms() - cpu);
            first.cancel();
        }
        settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        cpu = bench::thread_cpu_ms();
        timer.start();
        const DesktopSnapshot bare = grab_virtual_desktop(*grabber);
        grab.add(timer.nsecsElapsed() / 1e6, bench::thread_cpu_ms() - cpu);

        cpu = bench::thread_cpu_ms();
        timer.restart();
        controller.start();
        wait_until_shown(overlay_windows(controller));
        start.add(timer.nsecsElapsed() / 1e6, bench::thread_cpu_ms() - cpu);

        ScreenshotOverlay* overlay = controller.overlays.first();
        settle();

        // The parts of start after the grab for an overlay made afresh: building it, then showing
        // and painting it.
        {
            ScreenshotController parts(nullptr, grabber);
            parts.snapshot = bare;
            cpu = bench::thread_cpu_ms();
            timer.restart();
            ScreenshotOverlay built(&parts, QGuiApplication::primaryScreen());
            build.add(timer.nsecsElapsed() / 1e6, bench::thread_cpu_ms() - cpu);
            cpu = bench::thread_cpu_ms();
            timer.restart();
            built.show();
            wait_until_shown({&built});
            show.add(timer.nsecsElapsed() / 1e6, bench::thread_cpu_ms() - cpu);
        }
        settle();
        cpu = bench::thread_cpu_ms();
        timer.restart();
        // The whole overlay marked changed, as a drag step marks its strips.
        overlay->selection_changed(QRect(), overlay->geometry());
        settle();
        QApplication::sync();
        full.add(timer.nsecsElapsed() / 1e6, bench::thread_cpu_ms() - cpu);

        const QPoint from(screen.width() / 4, screen.height() / 4);
        controller.begin(from, from);
        settle();
        for (int i = 1; i <= steps; ++i) {
            const QPoint to = from + QPoint(i * 7, i * 4);
            cpu = bench::thread_cpu_ms();
            timer.restart();
            controller.update_selection(to, to);
            settle();
            QApplication::sync();
            step.add(timer.nsecsElapsed() / 1e6, bench::thread_cpu_ms() - cpu);
        }
        controller.cancel();
        settle();
    }
    cold_grab.print("bare grab, cold");
    cold_start.print("start, cold");
    std::printf("%-22s", "  each cold start");
    for (const double ms : cold_start.wall) std::printf(" %.0f", ms);
    std::printf(" ms\n");
    grab.print("bare grab (baseline)");
    // The first start pays for memory no screenshot has used yet.
    std::printf("%-22s %8.2f ms\n", "start, first", start.wall.empty() ? 0.0 : start.wall.front());
    start.print("start");
    build.print("  new overlay built");
    show.print("  new overlay shown");
    full.print("full repaint (baseline)");
    step.print("drag step");
    std::printf("start / bare grab = %.2f, drag step / full repaint = %.2f\n",
                Figures::median(start.wall) / std::max(1e-6, Figures::median(grab.wall)),
                Figures::median(step.wall) / std::max(1e-6, Figures::median(full.wall)));
    std::printf("goals: start < 300 ms (%s; cold %s), drag step < 16 ms (%s)\n",
                Figures::median(start.wall) < 300 ? "met" : "missed",
                Figures::max(cold_start.wall) < 300 ? "met" : "missed",
                Figures::median(step.wall) < 16 ? "met" : "missed");
    return 0;
}
