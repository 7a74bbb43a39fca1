#include "platform/process_linux.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>

#include "core/image_codec.h"

extern char** environ;

namespace qimu::platform {

qint64 spawn_detached(const QString& program, const QStringList& arguments, const QString& working_dir) {
    const QByteArray program_bytes = QFile::encodeName(program);
    std::vector<QByteArray> arg_bytes;
    arg_bytes.reserve(static_cast<std::size_t>(arguments.size()) + 1);
    arg_bytes.push_back(program_bytes);
    for (const QString& a : arguments) arg_bytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : arg_bytes) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    bool ok = true;
    for (int fd = 0; fd <= 2 && ok; ++fd) {
        ok = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
    }
    // Nothing of ours beyond the three null streams: the browser's pipes must close when we exit.
    if (ok) ok = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    const QByteArray dir = QFile::encodeName(working_dir);
    if (ok && !working_dir.isEmpty()) ok = posix_spawn_file_actions_addchdir_np(&actions, dir.constData()) == 0;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    if (ok) ok = posix_spawnattr_setsigmask(&attr, &no_signals) == 0;
    if (ok) ok = posix_spawnattr_setsigdefault(&attr, &all_signals) == 0;
    if (ok)
        ok = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    // The program's environment, less what the image codec set for this process alone.
    const QList<QByteArray> private_names = image_codec_private_environment();
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) {
        const QByteArray text = QByteArray::fromRawData(*entry, qsizetype(std::strlen(*entry)));
        const bool private_entry = std::any_of(private_names.begin(), private_names.end(),
                                               [&](const QByteArray& name) { return text.startsWith(name + '='); });
        if (!private_entry) environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    pid_t pid = -1;
    // A bare program name is looked up on PATH, as the desktop openers are.
    if (ok && posix_spawnp(&pid, program_bytes.constData(), &actions, &attr, argv.data(), environment.data()) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return ok ? static_cast<qint64>(pid) : -1;
}

bool process_is_alive(qint64 pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A zombie has ended although its id still answers.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0 || close + 2 >= text.size()) return true;
    const char state = text.at(close + 2);
    return state != 'Z' && state != 'X';
}

namespace {

class LinuxProcessLauncher final : public ProcessLauncher {
public:
    bool launch_detached(const QString& program, const QStringList& arguments) override {
        const qint64 pid = spawn_detached(program, arguments);
        if (pid <= 0) return false;
        // Collect the child's exit status whenever it comes, so that it leaves no zombie behind.
        std::thread([pid] { ::waitpid(static_cast<pid_t>(pid), nullptr, 0); }).detach();
        return true;
    }

    bool wait_for_exit(qint64 pid, int timeout_ms) override {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            // Our own children must be reaped, or they stay behind as zombies.
            int status = 0;
            const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
            if (r == static_cast<pid_t>(pid)) return true;
            if (r < 0 && !process_is_alive(pid)) return true;
            if (clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

// Linux desktops let any process raise its own window; there is no permission to hand over.
class LinuxForeground final : public Foreground {
public:
    bool allow_set_foreground(qint64) override { return true; }
};

}  // namespace

std::unique_ptr<ProcessLauncher> make_process_launcher() { return std::make_unique<LinuxProcessLauncher>(); }
std::unique_ptr<Foreground> make_foreground() { return std::make_unique<LinuxForeground>(); }

}  // namespace qimu::platform
