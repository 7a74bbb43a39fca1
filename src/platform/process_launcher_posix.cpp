#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace qimu::platform {
namespace {

// Starts programs in a session of their own, so that they outlive this one and never share its
// terminal. Arguments go to the program as a list: nothing passes through a shell.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    bool launch_detached(const QString& program, const QStringList& arguments) override {
        std::vector<QByteArray> storage;
        storage.push_back(program.toLocal8Bit());
        for (const QString& argument : arguments) storage.push_back(argument.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& item : storage) argv.push_back(item.data());
        argv.push_back(nullptr);

        posix_spawnattr_t attributes;
        if (posix_spawnattr_init(&attributes) != 0) return false;
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        pid_t pid = 0;
        const int status = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (status != 0) return false;
        // Collect the child's exit status whenever it comes, so that it leaves no zombie.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        return true;
    }

    bool wait_for_exit(qint64 pid, int timeout_ms) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

}  // namespace

std::unique_ptr<ProcessLauncher> make_process_launcher() { return std::make_unique<PosixProcessLauncher>(); }

}  // namespace qimu::platform
