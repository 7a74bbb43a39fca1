// The Gemini requests of the image provider over Qt's asynchronous network client.

#include <algorithm>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "ai/image/gemini_image_provider.h"
#include "core/http.h"

namespace qimu {

// A manager that arrives without a parent is adopted and dies with the transport; one with a
// parent stays with its owner, yet still gets the redirect policy set here. A body limit of zero
// or less selects the default from core/http.h.
QtGeminiTransport::QtGeminiTransport(QNetworkAccessManager* manager, QObject* parent, qint64 max_body_bytes)
    : GeminiTransport(parent),
      manager_(manager ? manager : new QNetworkAccessManager(this)),
      max_body_bytes_(max_body_bytes > 0 ? max_body_bytes : http::DEFAULT_MAX_BODY_BYTES) {
    if (!manager_->parent()) manager_->setParent(this);
    // The key travels in a header: a redirect would carry it to whatever host the answer names.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QtGeminiTransport::~QtGeminiTransport() { shutdown(); }

// Refusals are thrown straight to the caller; once the reply is running, its outcome is reported
// through signals. The request identifier ties the two together.
void QtGeminiTransport::send(const QString& request_id, const QString& method, const QString& url,
                             const QString& api_key, const std::optional<QByteArray>& payload, int timeout_ms) {
    // The identifier is the key in pending_, so a second insert under it would lose track of the
    // first reply and its timer.
    if (pending_.contains(request_id))
        throw GeminiImageError(QStringLiteral("Gemini request identifier is already active."));
    const QUrl target(url, QUrl::StrictMode);
    if (!target.isValid() || (target.scheme() != u"https" && target.scheme() != u"http")) {
        throw GeminiImageError(QStringLiteral("Gemini request address is invalid."));
    }
    QNetworkRequest request(target);
    request.setRawHeader("x-goog-api-key", api_key.toUtf8());
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Content-Type", "application/json");
    // The header takes whole seconds and at least one: 2500 ms becomes 2, and 400 ms would round
    // down to 0 and becomes 1.
    request.setRawHeader("X-Server-Timeout", QByteArray::number(std::max(1, timeout_ms / 1000)));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // No cookies and no cache: nothing of one answer may leak into the next.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    // GET is matched without regard to case; any other method goes out as a POST, with an empty
    // JSON object when there is no payload.
    QNetworkReply* reply = method.compare(QLatin1String("GET"), Qt::CaseInsensitive) == 0
                               ? manager_->get(request)
                               : manager_->post(request, payload.value_or(QByteArrayLiteral("{}")));
    if (!reply) throw GeminiImageError(QStringLiteral("Gemini request could not be started."));
    Pending pending;
    pending.reply = reply;
    pending.timer = new QTimer(this);
    pending.timer->setSingleShot(true);
    pending_.insert(request_id, pending);

    // The handlers capture the identifier, not the hash entry, and look it up again each time,
    // because finish() or cancel() may have erased it.
    connect(reply, &QNetworkReply::readyRead, this, [this, request_id] { read_available(request_id); });
    connect(reply, &QNetworkReply::finished, this, [this, request_id] { finish(request_id); });
    connect(pending.timer, &QTimer::timeout, this, [this, request_id] {
        auto found = pending_.find(request_id);
        if (found == pending_.end()) return;
        // Set before abort(), since aborting emits finished() and finish() reads this flag to
        // report a timeout rather than a network failure.
        found->timed_out = true;
        found->reply->abort();
    });
    // The local wait is never shorter than one second, whatever the caller asks for.
    pending.timer->start(std::max(1000, timeout_ms));
}

void QtGeminiTransport::read_available(const QString& request_id) {
    auto found = pending_.find(request_id);
    if (found == pending_.end() || found->too_large || !found->reply->isReadable()) return;
    const QByteArray chunk = found->reply->readAll();
    // Checked before appending, so the stored body stays within the limit. With a limit of 10 and
    // 8 bytes held, a chunk of 2 fits and a chunk of 3 aborts the reply.
    if (found->body.size() + chunk.size() > max_body_bytes_) {
        found->too_large = true;
        found->body.clear();
        found->reply->abort();
        return;
    }
    found->body.append(chunk);
}

void QtGeminiTransport::finish(const QString& request_id) {
    auto found = pending_.find(request_id);
    if (found == pending_.end()) return;
    read_available(request_id);
    // Reading the rest may abort the reply, which can erase the entry, so the old iterator is not
    // used again.
    found = pending_.find(request_id);
    if (found == pending_.end()) return;
    Pending pending = *found;
    // The entry goes before any signal is emitted, so a receiver may reuse the identifier at once.
    pending_.erase(found);
    QNetworkReply* reply = pending.reply;
    const QVariant status_value = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    bool status_ok = false;
    int status = status_value.toInt(&status_ok);
    if (!status_value.isValid() || !status_ok) status = 0;
    const QString retry_after = QString::fromLatin1(reply->rawHeader("Retry-After")).trimmed();
    const bool network_error = reply->error() != QNetworkReply::NoError;
    const QByteArray body = pending.body;
    const bool timed_out = pending.timed_out;
    const bool too_large = pending.too_large;
    release(pending);

    // Sent ahead of the outcome, so the receiver already knows the delay when it handles the
    // result.
    if (!retry_after.isEmpty()) emit retry_after_received(request_id, retry_after);
    // Our own cutoffs come first, as an aborted reply may already carry status 200 and half a
    // body. An HTTP error such as 429 sets both a status and a network error; it counts as
    // completed, so its body reaches the receiver.
    if (timed_out) {
        emit failed(request_id, QStringLiteral("timeout"));
    } else if (too_large) {
        emit failed(request_id, QStringLiteral("network"));
    } else if (status != 0) {
        emit completed(request_id, status, body);
    } else if (network_error) {
        emit failed(request_id, QStringLiteral("network"));
    } else {
        emit completed(request_id, 0, body);
    }
}

// Deletion is deferred because this can run inside a signal of the very reply being released.
void QtGeminiTransport::release(Pending& pending) {
    if (pending.timer) {
        pending.timer->stop();
        pending.timer->deleteLater();
        pending.timer = nullptr;
    }
    if (pending.reply) {
        disconnect(pending.reply, nullptr, this, nullptr);
        pending.reply->deleteLater();
        pending.reply = nullptr;
    }
}

void QtGeminiTransport::cancel(const QString& request_id) {
    auto found = pending_.find(request_id);
    if (found == pending_.end()) return;
    Pending pending = *found;
    pending_.erase(found);
    QNetworkReply* reply = pending.reply;
    // Disconnected before abort(), so finish() does not run and a cancelled request emits neither
    // completed nor failed.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    release(pending);
}

void QtGeminiTransport::shutdown() {
    // The keys are copied first because cancel() erases from pending_ during the loop.
    const QStringList ids = pending_.keys();
    for (const QString& id : ids) cancel(id);
}

}  // namespace qimu
