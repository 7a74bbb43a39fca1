#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTest>

#include "capture/capture_service.h"
#include "test_support.h"

namespace qimu::test {

// A loopback port that nothing listens on right now, so that tests running in parallel each
// get their own bridge.
inline quint16 free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Moves this process and its children (through QIMU_TEST_CAPTURE_PORT, which only the test
// helper program reads) to a private bridge port.
inline quint16 use_private_capture_port() {
    const quint16 port = free_loopback_port();
    capture_testing::set_capture_port(port);
    qimu::test::put_environment("QIMU_TEST_CAPTURE_PORT", QByteArray::number(port));
    return port;
}

inline QString helper_program() { return QStringLiteral(QIMU_CAPTURE_HELPER); }

}  // namespace qimu::test
