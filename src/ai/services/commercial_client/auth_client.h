#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QDateTime>
#include <QString>

#include "ai/services/commercial_client/config.h"
#include "core/error.h"
#include "core/json.h"

namespace qimu {

class SecureCredentialStore;

// A failure of the cloud service or of the way to it. The message is shown to the user as is and
// never holds a raw reply or a token.
class CommercialNetworkError : public Error {
public:
    explicit CommercialNetworkError(QString message, std::optional<int> status_code = std::nullopt, QString code = {})
        : Error(std::move(message), ErrorKind::Io), status_code_(status_code), code_(std::move(code)) {}
    std::optional<int> status_code() const { return status_code_; }
    const QString& code() const { return code_; }

    // A call that got no answer at all: no connection, or none in time. What it asked may still
    // be under way at the service.
    static CommercialNetworkError no_answer(QString message) {
        CommercialNetworkError error(std::move(message));
        error.no_answer_ = true;
        return error;
    }
    bool got_no_answer() const { return no_answer_; }

private:
    std::optional<int> status_code_;
    QString code_;
    bool no_answer_ = false;
};

// The user cancelled a pending browser sign-in; everything the attempt set up is torn down.
class CommercialLoginCancelledError : public CommercialNetworkError {
public:
    using CommercialNetworkError::CommercialNetworkError;
};

inline const QString REFRESH_TOKEN_SECRET = QStringLiteral("account-refresh-token-v1");
inline constexpr qint64 MAX_JSON_REPLY_BYTES = 2097152;
inline constexpr qint64 MAX_ERROR_BODY_BYTES = 65536;
inline constexpr qint64 MAX_BINARY_REPLY_BYTES = 33554432;
// Code of a call the caller gave up on; its message is "请求已取消。".
inline const QString REQUEST_CANCELLED_CODE = QStringLiteral("REQUEST_CANCELLED");
// The failure of a call that got no answer at all (no connection, or none in time).
inline const QString COMMERCIAL_UNREACHABLE_MESSAGE = QStringLiteral("无法连接商业服务，请检查网络后重试。");

// Polled while a call is on the wire; true aborts it.
using CancelCheck = std::function<bool()>;
using JsonRequestFn = std::function<Json(const QString& url, const QString& method, const std::optional<Json>& payload,
                                         const QString& access_token, double timeout, const CancelCheck& cancelled)>;
using BinaryRequestFn = std::function<QByteArray(const QString& url, const QString& access_token, double timeout,
                                                 const CancelCheck& cancelled)>;
using BrowserOpenFn = std::function<bool(const QString& url)>;

// One JSON call to the service; answers an object or an array. Throws CommercialNetworkError.
Json _json_request(const QString& url, const QString& method = QStringLiteral("GET"),
                   const std::optional<Json>& payload = std::nullopt, const QString& access_token = {},
                   double timeout = 10.0, const CancelCheck& cancelled = {});
// One authenticated download. Throws CommercialNetworkError.
QByteArray _binary_request(const QString& url, const QString& access_token, double timeout = 10.0,
                           qint64 max_bytes = MAX_BINARY_REPLY_BYTES, const CancelCheck& cancelled = {});

// Blanks, tabs and line breaks removed; the rest must be the 64-character one-time code.
QString normalize_recovery_code(const QString& value);

// The three PKCE values of one sign-in attempt.
struct PkceValues {
    QString verifier;
    QString challenge;
    QString state;
};
PkceValues make_pkce_values();
// The S256 challenge of a verifier.
QString pkce_challenge(const QString& verifier);

struct DesktopAuthClientOptions {
    BrowserOpenFn browser_open;         // default: the desktop's URL opener
    JsonRequestFn request_fn;           // default: _json_request
    BinaryRequestFn binary_request_fn;  // default: _binary_request
};

// Identity at the cloud service: browser sign-in, tokens, password recovery, sign-out, and every
// authenticated call. The access token lives in memory only, the refresh token in the secure store.
// Shared between threads: sign-in on an account task, calls on pool threads, cancel from the GUI.
class DesktopAuthClient {
public:
    DesktopAuthClient(CommercialClientConfig config, std::shared_ptr<SecureCredentialStore> secure_store,
                      DesktopAuthClientOptions options = {});
    ~DesktopAuthClient();
    DesktopAuthClient(const DesktopAuthClient&) = delete;
    DesktopAuthClient& operator=(const DesktopAuthClient&) = delete;

    const CommercialClientConfig& config() const { return config_; }

    // Blocks until the sign-in succeeded, failed or was cancelled.
    void login_with_system_browser();
    // False when no sign-in is pending.
    bool cancel_login();
    // The port of the pending sign-in's callback; 0 when none. For diagnostics and tests.
    quint16 pending_callback_port() const;

    void refresh();
    void replace_tokens(const Json& reply);
    void request_password_reset(const QString& email);
    void confirm_password_reset(const QString& code, const QString& new_password);
    void clear_local_authentication();
    void logout();

    Json request(const QString& path, const QString& method = QStringLiteral("GET"),
                 const std::optional<Json>& payload = std::nullopt, bool retry_refresh = true,
                 const CancelCheck& cancelled = {});
    QByteArray request_bytes(const QString& path, bool retry_refresh = true, const CancelCheck& cancelled = {});

    // Whether an access token is held (it may have expired).
    bool has_access_token() const;
    // Stands for the account the calls act for: the same across renewals, new with every sign-in,
    // `replace_tokens` and sign-out. Made up locally, never sent; it keeps one account's remembered
    // work apart from another's.
    QString account_key() const;

private:
    struct TokenSnapshot {
        QString token;
        quint64 generation = 0;
        bool fresh = false;
    };
    struct Renewal;
    struct LoginAttempt;

    TokenSnapshot token_snapshot() const;
    QString usable_token(quint64* generation);
    void renew_unless_renewed(quint64 observed_generation);
    void refresh_now();
    // `new_account` is false only for a renewal, which keeps the account.
    void accept_tokens(const Json& reply, bool new_account);
    template <class Call>
    auto authenticated(bool retry_refresh, Call&& call) -> decltype(call(QString()));

    CommercialClientConfig config_;
    std::shared_ptr<SecureCredentialStore> store_;
    DesktopAuthClientOptions options_;

    mutable std::mutex token_mutex_;
    QString access_token_;
    std::optional<QDateTime> access_expiry_;
    quint64 generation_ = 0;
    QString account_key_;

    std::mutex renewal_mutex_;
    std::condition_variable renewal_done_;
    std::shared_ptr<Renewal> renewal_;

    mutable std::mutex login_mutex_;
    std::shared_ptr<LoginAttempt> active_login_;
};

}  // namespace qimu
