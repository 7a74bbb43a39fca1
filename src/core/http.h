#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "core/error.h"

// The one blocking HTTP client of every remote service. Each exchange runs on the calling worker
// thread with its own network manager and a local event loop, so it must never be called from the
// GUI thread. Redirects are never followed (a key in a header would travel to whatever host the
// answer names) and TLS peers are always verified; there is no switch for either.

namespace qimu::http {

using HeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

// Largest answer body read unless a request says otherwise.
inline constexpr qint64 DEFAULT_MAX_BODY_BYTES = 32LL * 1024 * 1024;

struct Request {
    QByteArray method = "GET";  // sent upper-cased
    QUrl url;
    HeaderList headers;
    std::optional<QByteArray> body;  // none: no body at all
    // Over the whole exchange: connecting, sending and reading the answer.
    std::chrono::milliseconds timeout{30000};
    // Reading stops at one byte more than this, and the exchange fails as too large.
    qint64 max_body_bytes = DEFAULT_MAX_BODY_BYTES;
    // Polled while the exchange runs; true aborts it (within about 20 ms).
    std::function<bool()> cancelled;
};

// Any answer the server gave, 2xx or not (3xx included: its Location is not followed).
struct Response {
    int status = 0;
    HeaderList headers;
    QByteArray body;

    // The first header of that name, compared without case; empty when absent.
    QByteArray header(const QByteArray& name) const;
};

// InvalidRequest: a header that would break the request apart (CR, LF or NUL); nothing is sent.
enum class Failure { Timeout, Network, Cancelled, TooLarge, InvalidRequest };

// An exchange that produced no usable answer. The message never holds header values or bodies.
class HttpError : public IoError {
public:
    HttpError(Failure failure, QString message) : IoError(std::move(message)), failure_(failure) {}
    Failure failure() const noexcept { return failure_; }

private:
    Failure failure_;
};

// Sends one request and waits for the whole answer. Throws HttpError.
Response exchange(const Request& request);

}  // namespace qimu::http
