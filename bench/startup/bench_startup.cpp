// Start-up and shutdown of the real program on a large library. For each size a data root is
// filled with generated assets (the browse benchmark's generator), then the program is started
// offscreen on it with QIMU_STARTUP_PROBE=1 and timed from process start:
//   painted   until the window has painted its grid with cards (the probe's first line)
//   loaded    until the grid holds the whole library (the same moment where the window waits
//             for the whole library before it paints)
//   exit      from the probe's close request until the process has ended
//   peak RSS  the process's maximum resident set (wait4)
// Each run starts a fresh process; the median and the worst of the runs are printed.
//
//   bench_startup [sizes=10000,100000] [runs=3]
//                 [baseline=/path/to/another/qimu | whole-library-first | codec-at-once |
//                  library-at-once]
//
// With a baseline binary (an older build of the program) both are run alternately on the same
// library, and the ratio of this build's medians to the baseline's is printed. The baseline
// "whole-library-first" is this build with QIMU_STARTUP_WHOLE_LIBRARY=1: the window waits for
// the whole library before it paints, as it did before it showed the first records first.
// "codec-at-once" is this build with QIMU_STARTUP_CODEC_AT_ONCE=1: card pictures start decoding
// (and so load the image codec) while the window is still being built, not after its first paint.
// "library-at-once" is this build with QIMU_STARTUP_LIBRARY_AT_ONCE=1: a large library is read
// whole while the window is built, not after its first paint.
// QIMU_BENCH_ROOT=<folder> keeps the generated libraries in <folder>/<size> for the next run.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "library_generator.h"

extern char** environ;

using namespace qimu;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    bool ok = false;
    double painted_ms = 0;
    double loaded_ms = 0;
    double exit_ms = 0;
    double peak_mb = 0;
    double painted_cpu_ms = 0;  // the process's CPU time, where the wall clock counts other load too
    double exit_cpu_ms = 0;
    int cards = 0;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A loopback port nobody listens on now, for the program's capture bridge: a copy of the program
// the user runs keeps the fixed one.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

Run run_program(const QString& binary, const QString& root, const QString& scratch, const char* extra_env) {
    Run run;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return run;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (entry.rfind("QIMU_", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0) continue;
        env_text.push_back(entry);
    }
    env_text.push_back("QIMU_DATA_DIR=" + root.toStdString());
    env_text.push_back("QIMU_LOG_DIR=" + scratch.toStdString());
    env_text.push_back("QIMU_UI_SETTINGS_DIR=" + scratch.toStdString());
    env_text.push_back("QT_QPA_PLATFORM=offscreen");
    env_text.push_back("QIMU_STARTUP_PROBE=1");
    env_text.push_back("QIMU_CAPTURE_PORT=" + std::to_string(free_loopback_port()));
    // A baseline binary that knows no QIMU_CAPTURE_PORT may meet another instance on the fixed
    // port: the failure box then closes itself and the run counts as failed instead of waiting.
    env_text.push_back("QIMU_DISMISS_STARTUP_BOX_MS=0");
    if (extra_env) env_text.push_back(extra_env);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = binary.toStdString();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const Clock::time_point start = Clock::now();
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return run;
    }
    Clock::time_point painted{}, loaded{}, closing{};
    double closing_cpu_ms = 0;
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        const Clock::time_point now = Clock::now();
        buffer.append(chunk, size_t(n));
        for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
            const std::string line = buffer.substr(0, end);
            if (line.rfind("startup-probe painted ", 0) == 0) {
                painted = now;
                std::sscanf(line.c_str(), "startup-probe painted %d %lf", &run.cards, &run.painted_cpu_ms);
            } else if (line.rfind("startup-probe loaded ", 0) == 0) {
                loaded = now;
            } else if (line.rfind("startup-probe closing", 0) == 0) {
                closing = now;
                std::sscanf(line.c_str(), "startup-probe closing %lf", &closing_cpu_ms);
            }
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const Clock::time_point ended = Clock::now();
    run.ok = painted != Clock::time_point{} && closing != Clock::time_point{} && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    run.painted_ms = ms_between(start, painted);
    // An older program has no "loaded" line: it painted the whole library.
    run.loaded_ms = ms_between(start, loaded == Clock::time_point{} ? painted : loaded);
    run.exit_ms = ms_between(closing, ended);
    run.peak_mb = usage.ru_maxrss / 1024.0;
    const double total_cpu_ms =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    run.exit_cpu_ms = total_cpu_ms - closing_cpu_ms;
    return run;
}

struct Figures {
    double painted, loaded, exit, peak, painted_cpu, exit_cpu;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Figures report(const char* name, const std::vector<Run>& runs) {
    std::vector<double> painted, loaded, exit, peak, painted_cpu, exit_cpu;
    for (const Run& r : runs) {
        painted.push_back(r.painted_ms);
        loaded.push_back(r.loaded_ms);
        exit.push_back(r.exit_ms);
        peak.push_back(r.peak_mb);
        painted_cpu.push_back(r.painted_cpu_ms);
        exit_cpu.push_back(r.exit_cpu_ms);
    }
    const Figures f{median(painted), median(loaded), median(exit), median(peak), median(painted_cpu), median(exit_cpu)};
    std::printf(
        "  %-9s painted median %7.0f ms worst %7.0f | exit median %6.0f ms worst %6.0f | peak RSS median %5.0f MB "
        "worst %5.0f (%zu runs, %d cards)\n",
        name, f.painted, *std::max_element(painted.begin(), painted.end()), f.exit,
        *std::max_element(exit.begin(), exit.end()), f.peak, *std::max_element(peak.begin(), peak.end()), runs.size(),
        runs.empty() ? 0 : runs.front().cards);
    std::printf("  %-9s whole library in: median %7.0f ms worst %7.0f\n", "", f.loaded,
                *std::max_element(loaded.begin(), loaded.end()));
    std::printf("  %-9s CPU time: painted median %7.0f ms | exit median %6.0f ms\n", "", f.painted_cpu, f.exit_cpu);
    std::fflush(stdout);
    return f;
}

QString library_root(int count, QTemporaryDir& scratch) {
    const QString kept = qEnvironmentVariable("QIMU_BENCH_ROOT");
    const QString root =
        kept.isEmpty() ? scratch.filePath(QString::number(count)) : QDir(kept).filePath(QString::number(count));
    const QString database = QDir(root).filePath(QStringLiteral("orvane.db"));
    if (QFile::exists(database)) return root;
    QDir().mkpath(root);
    const auto fill_start = Clock::now();
    LibraryRepository repo(database, QDir(root).filePath(QStringLiteral("images")),
                           QDir(root).filePath(QStringLiteral("thumbs")), true);
    bench::generate(repo, root, count);
    std::printf("generated %d assets in %.1f s\n", count, ms_between(fill_start, Clock::now()) / 1000);
    std::fflush(stdout);
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QList<int> sizes = {10000, 100000};
    int runs = 3;
    QString baseline;
    if (argc > 1) {
        sizes.clear();
        for (const QString& part : QString::fromLocal8Bit(argv[1]).split(QLatin1Char(','))) sizes << part.toInt();
    }
    if (argc > 2) runs = std::max(1, std::atoi(argv[2]));
    if (argc > 3) baseline = QString::fromLocal8Bit(argv[3]);
    const QString binary = QStringLiteral(QIMU_BINARY);
    const char* baseline_env = nullptr;
    if (baseline == QLatin1String("whole-library-first")) baseline_env = "QIMU_STARTUP_WHOLE_LIBRARY=1";
    if (baseline == QLatin1String("codec-at-once")) baseline_env = "QIMU_STARTUP_CODEC_AT_ONCE=1";
    if (baseline == QLatin1String("library-at-once")) baseline_env = "QIMU_STARTUP_LIBRARY_AT_ONCE=1";
    if (baseline_env) baseline = binary;
    QTemporaryDir scratch;
    for (const int count : sizes) {
        const QString root = library_root(count, scratch);
        std::vector<Run> mine, theirs;
        for (int r = 0; r < runs; ++r) {
            for (const bool use_baseline : {true, false}) {
                if (use_baseline && baseline.isEmpty()) continue;
                QTemporaryDir logs;
                const Run run =
                    run_program(use_baseline ? baseline : binary, root, logs.path(), use_baseline ? baseline_env : nullptr);
                if (!run.ok) {
                    std::fprintf(stderr, "run failed (%s)\n", use_baseline ? "baseline" : "this build");
                    continue;
                }
                (use_baseline ? theirs : mine).push_back(run);
            }
        }
        std::printf("%d assets (goals: painted < %s, exit < 500 ms%s)\n", count, count >= 100000 ? "1500 ms" : "500 ms",
                    count >= 100000 ? ", peak < 400 MB" : "");
        if (!theirs.empty()) {
            const Figures before = report("baseline", theirs);
            if (!mine.empty()) {
                const Figures after = report("this", mine);
                std::printf(
                    "  ratio     painted %.2f | loaded %.2f | exit %.2f | peak RSS %.2f | cpu painted %.2f | cpu exit "
                    "%.2f\n",
                    after.painted / before.painted, after.loaded / before.loaded, after.exit / before.exit,
                    after.peak / before.peak, after.painted_cpu / before.painted_cpu, after.exit_cpu / before.exit_cpu);
            }
        } else if (!mine.empty()) {
            report("this", mine);
        }
    }
    return 0;
}
