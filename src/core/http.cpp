#include "core/http.h"

#include <algorithm>
#include <memory>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace qimu::http {

namespace {

constexpr int CANCEL_POLL_MS = 20;
constexpr qint64 READ_CHUNK_BYTES = 64 * 1024;
// Keeps the socket from racing ahead of the reader, so a huge answer is never buffered whole.
constexpr qint64 READ_BUFFER_BYTES = 1024 * 1024;

HttpError failure_error(Failure failure) {
    switch (failure) {
        case Failure::Timeout:
            return HttpError(failure, QStringLiteral("网络请求超时。"));
        case Failure::Cancelled:
            return HttpError(failure, QStringLiteral("请求已取消。"));
        case Failure::TooLarge:
            return HttpError(failure, QStringLiteral("响应内容过大。"));
        case Failure::InvalidRequest:
            return HttpError(failure, QStringLiteral("请求头无效。"));
        case Failure::Network:
            break;
    }
    return HttpError(Failure::Network, QStringLiteral("网络连接失败。"));
}

// Qt reports 4xx and 5xx answers as errors too (a 400 even as an invalid protocol operation);
// those still carry a status and a body and are answers. A broken connection, TLS, a proxy or an
// unreadable answer are failures, also when a status line had already arrived.
bool is_http_answer_error(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return code >= 200 && error != QNetworkReply::ProtocolUnknownError && error != QNetworkReply::ProtocolFailure;
}

// A line break in a header would let its value (a key read from the environment, say) smuggle
// further headers or a second request onto the wire.
bool is_safe_header(const QByteArray& name, const QByteArray& value) {
    const auto unsafe = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return !name.isEmpty() && std::none_of(name.begin(), name.end(), unsafe) &&
           std::none_of(value.begin(), value.end(), unsafe) && !name.contains(':');
}

}  // namespace

QByteArray Response::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

Response exchange(const Request& request) {
    const auto is_cancelled = [&request] { return request.cancelled && request.cancelled(); };
    if (is_cancelled()) throw failure_error(Failure::Cancelled);
    for (const auto& [name, value] : request.headers) {
        if (!is_safe_header(name, value)) throw failure_error(Failure::InvalidRequest);
    }

    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QNetworkRequest net(request.url);
    net.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    net.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    net.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    net.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    net.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto& [name, value] : request.headers) net.setRawHeader(name, value);

    const QByteArray verb = request.method.toUpper();
    std::unique_ptr<QNetworkReply> reply(request.body ? manager.sendCustomRequest(net, verb, *request.body)
                                                      : manager.sendCustomRequest(net, verb));
    reply->setReadBufferSize(READ_BUFFER_BYTES);

    const qint64 cap = std::max<qint64>(0, request.max_body_bytes);
    std::optional<Failure> stopped;
    QByteArray body;
    const auto stop = [&](Failure why) {
        if (stopped) return;
        stopped = why;
        reply->abort();
    };
    const auto drain = [&] {
        while (!stopped && body.size() <= cap) {
            const QByteArray chunk = reply->read(std::min(READ_CHUNK_BYTES, cap + 1 - body.size()));
            if (chunk.isEmpty()) break;
            body += chunk;
        }
        if (body.size() > cap) stop(Failure::TooLarge);
    };

    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, drain);
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
        // A declared length over the cap fails at once instead of after the cap is read. A
        // compressed body's length says nothing about what it unpacks to, so only plain ones.
        if (!reply->hasRawHeader("Content-Encoding")) {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > cap) stop(Failure::TooLarge);
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);

    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { stop(Failure::Timeout); });
    deadline.start(std::max<qint64>(1, request.timeout.count()));

    QTimer poll;
    if (request.cancelled) {
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (is_cancelled()) stop(Failure::Cancelled);
        });
        poll.start(CANCEL_POLL_MS);
    }

    if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    deadline.stop();
    poll.stop();
    if (!stopped) drain();
    if (!stopped && is_cancelled()) stopped = Failure::Cancelled;
    if (stopped) throw failure_error(*stopped);

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (error != QNetworkReply::NoError && !(status.isValid() && is_http_answer_error(error)))
        throw failure_error(error == QNetworkReply::TimeoutError ? Failure::Timeout : Failure::Network);

    Response response;
    response.status = status.isValid() ? status.toInt() : 200;
    for (const auto& pair : reply->rawHeaderPairs()) response.headers.emplace_back(pair.first, pair.second);
    response.body = std::move(body);
    return response;
}

}  // namespace qimu::http
