#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <QByteArray>
#include <QString>

#include "test_support.h"

namespace qimu::test {

// An Xvfb of the test's own, on the first free display, for tests that run against a real
// display server without touching the user's.
class PrivateXvfb {
public:
    // Starts it with one screen of `screen` ("<width>x<height>x<depth>"); `display()` is empty when
    // it could not start.
    explicit PrivateXvfb(const char* screen = "1280x800x24") {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (pid == 0) {
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        pid_ = pid;
        // Xvfb writes the display number to the pipe once it accepts clients.
        QByteArray number;
        pollfd wait{fds[0], POLLIN, 0};
        while (::poll(&wait, 1, 20000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.isEmpty()) display_ = QStringLiteral(":") + QString::fromLatin1(number);
    }
    ~PrivateXvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // ":<number>", or empty.
    const QString& display() const { return display_; }

private:
    pid_t pid_ = 0;
    QString display_;
};

// Points the program about to start its application at the display of `xvfb` (the xcb
// platform, never Wayland); false when that Xvfb did not start, and nothing is changed.
inline bool use_display_of(const PrivateXvfb& xvfb) {
    if (xvfb.display().isEmpty()) return false;
    put_environment("DISPLAY", xvfb.display().toUtf8());
    put_environment("QT_QPA_PLATFORM", "xcb");
    remove_environment("WAYLAND_DISPLAY");
    return true;
}

}  // namespace qimu::test
