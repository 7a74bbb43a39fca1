/*
 * Answers HTTP requests from a table of routes that tests can fill in while the server runs. The
 * constructor binds, listens and starts the thread; run() then takes one connection at a time, and
 * serve() reads the request head, looks up the path and sends the reply. The test and server
 * threads share the routes and the last request under mutex_, and the counter and stop flag as
 * atomics.
 */
#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for the image download tests. It runs on its own thread,
// because the code under test blocks while it downloads. Each route answers with a fixed head and
// body, or streams a given number of bytes; every accepted connection is counted.

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>

class FakeImageServer {
public:
    struct Route {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray headers;  // extra lines, each ending in "\r\n"
        QByteArray body;
        qint64 stream_bytes = 0;  // when set, that many bytes of 'x' follow instead of `body`
        // Without a Content-Length header, only the closed connection tells the client where the
        // body ends.
        bool send_length = true;
    };

    FakeImageServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        // The port was left at 0, so the system picked a free one; it is read back before the
        // thread starts.
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~FakeImageServer() {
        // Set before the shutdown, so that when accept() fails the loop sees the flag and returns,
        // which join() waits for.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    quint16 port() const { return port_; }
    int connections() const { return connections_.load(); }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
    QByteArray last_request() const {
        std::lock_guard lock(mutex_);
        return last_request_;
    }

    void route(const QByteArray& path, Route route) {
        std::lock_guard lock(mutex_);
        // Keyed by the exact request target, query included; a second call for a path replaces the
        // first.
        routes_[path.toStdString()] = std::move(route);
    }
    void image(const QByteArray& path, const QByteArray& bytes, const QByteArray& type = "image/png") {
        Route r;
        r.headers = "Content-Type: " + type + "\r\n";
        r.body = bytes;
        route(path, r);
    }
    void redirect(const QByteArray& path, const QByteArray& location, int status = 302) {
        Route r;
        r.status = status;
        r.reason = "Found";
        r.headers = "Location: " + location + "\r\n";
        route(path, r);
    }

private:
    void run() {
        while (!stopping_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                if (stopping_) return;
                continue;
            }
            // Counted on accept, so requests answered with 404 count too.
            connections_ += 1;
            serve(client);
            ::close(client);
        }
    }

    static bool send_all(int client, const char* data, qint64 size) {
        while (size > 0) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error return instead of a SIGPIPE that ends the process.
            const ssize_t sent = ::send(client, data, static_cast<size_t>(size), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            size -= sent;
        }
        return true;
    }

    void serve(int client) {
        QByteArray request;
        char buffer[4096];
        while (!request.contains("\r\n\r\n")) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, got);
        }
        // "GET /a.png HTTP/1.1" gives /a.png; a request without a space gives an empty path.
        const QByteArray path = request.split(' ').value(1);
        Route route;
        {
            // The route is copied under the lock, which is released before sending, so a slow
            // client does not block route().
            std::lock_guard lock(mutex_);
            last_request_ = request;
            const auto found = routes_.find(path.toStdString());
            if (found == routes_.end()) {
                route.status = 404;
                route.reason = "Not Found";
            } else {
                route = found->second;
            }
        }
        const qint64 length = route.stream_bytes > 0 ? route.stream_bytes : route.body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + route.reason + "\r\n" + route.headers;
        if (route.send_length) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!send_all(client, head.constData(), head.size())) return;
        if (route.stream_bytes > 0) {
            const QByteArray piece(65536, 'x');
            // The last piece is cut to size: 100000 bytes go out as 65536 and then 34464.
            for (qint64 left = route.stream_bytes; left > 0; left -= piece.size()) {
                if (!send_all(client, piece.constData(), std::min<qint64>(left, piece.size()))) return;
            }
        } else {
            send_all(client, route.body.constData(), route.body.size());
        }
    }

    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic_bool stopping_{false};
    std::atomic_int connections_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    QByteArray last_request_;
    std::thread thread_;
};
