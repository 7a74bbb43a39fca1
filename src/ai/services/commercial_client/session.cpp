/*
 * Joins the sign-in client, the gateway client over it and the local record of who is signed in.
 * login runs the browser flow, looks the account up and then publishes id and status together;
 * logout and a confirmed password reset wipe both. Network calls run without the mutex, which
 * guards the id and the status, so a slow reply does not hold up readers. That is why a wallet
 * refresh compares the account id from before its call with the one after it.
 */
#include "ai/services/commercial_client/session.h"

#include "ai/services/commercial_client/secure_store.h"

namespace qimu {

namespace {

// The account's public id as text: the service sends a string, a whole number is taken as its digits.
QString account_id_of(const Json& reply) {
    if (!reply.is_object() || !reply.contains("id")) return {};
    const Json& id = reply["id"];
    if (id.is_string()) return from_std(id.get<std::string>()).trimmed();
    if (id.is_number_integer()) return QString::number(id.get<qint64>());
    // A fraction such as 4.5, a bool or null ends here. login takes the empty result, like an id
    // of blanks only, as an invalid reply.
    return {};
}

}  // namespace

CommercialSession::CommercialSession(CommercialClientConfig config, std::shared_ptr<SecureCredentialStore> secure_store,
                                     QString app_version, DesktopAuthClientOptions auth_options)
    : config_(config), secure_store_(std::move(secure_store)), app_version_(std::move(app_version)) {
    // The members are used and not the parameters, since secure_store has already been moved from.
    // auth_ comes first because ai_ is built over it.
    auth_ = std::make_shared<DesktopAuthClient>(config_, secure_store_, std::move(auth_options));
    ai_ = std::make_shared<CommercialAIClient>(auth_);
}

CommercialSession::~CommercialSession() = default;

CommercialSessionStatus CommercialSession::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

QString CommercialSession::account_public_id() const {
    std::lock_guard lock(mutex_);
    return account_public_id_;
}

void CommercialSession::login() {
    auth_->login_with_system_browser();
    const Json reply = auth_->request(QStringLiteral("/me"));
    const QString id = account_id_of(reply);
    // Throwing here leaves the stored id and status as they were, because they are written only
    // after the reply has been checked.
    if (id.isEmpty()) throw CommercialNetworkError(ACCOUNT_REPLY_INVALID_MESSAGE);
    QString email;
    // A missing or non-text email is no error; the status then shows an empty one.
    if (reply.contains("email") && reply["email"].is_string()) email = from_std(reply["email"].get<std::string>());
    std::lock_guard lock(mutex_);
    account_public_id_ = id;
    CommercialSessionStatus next = status_;
    next.signed_in = true;
    next.email = email;
    status_ = next;
}

bool CommercialSession::cancel_login() { return auth_->cancel_login(); }

void CommercialSession::request_password_reset(const QString& email) { auth_->request_password_reset(email); }

void CommercialSession::confirm_password_reset(const QString& code, const QString& new_password) {
    auth_->confirm_password_reset(code, new_password);
    clear_local_account();
}

void CommercialSession::logout() {
    try {
        auth_->logout();
    } catch (...) {
        // The local state is cleared first, then the exception goes on to the caller unchanged.
        clear_local_account();
        throw;
    }
    clear_local_account();
}

std::optional<AIWalletStatus> CommercialSession::refresh_ai_status(bool suppress_errors) {
    const QString account = account_public_id();
    if (account.isEmpty()) return std::nullopt;
    AIWalletStatus wallet;
    try {
        wallet = ai_->wallet();
    } catch (const CommercialNetworkError&) {
        if (suppress_errors) return std::nullopt;
        throw;
    } catch (const SecureStoreUnavailableError&) {
        if (suppress_errors) return std::nullopt;
        throw;
    } catch (const std::exception&) {
        // Handlers are tried in order, so this broad one must stay last. A failure that ends here
        // loses its own text to one general message, while the two kinds above keep theirs.
        if (suppress_errors) return std::nullopt;
        throw CommercialNetworkError(AI_STATUS_REFRESH_FAILED_MESSAGE);
    }
    // A sign-in to another account during the call changes the id as well and is caught by the
    // same test. The caller still gets the wallet; only the stored status is left alone.
    std::lock_guard lock(mutex_);
    // A sign-out while the wallet was read: its credits belong to nobody now.
    if (account_public_id_ != account) return wallet;
    // signed_in and email are carried over from the current status.
    CommercialSessionStatus next = status_;
    next.ai_enabled = wallet.ai_enabled;
    next.ai_balance = wallet.balance;
    next.ai_reserved_balance = wallet.reserved_balance;
    status_ = next;
    return wallet;
}

QString CommercialSession::login_url() const { return config_.server_base_url() + QStringLiteral("/account/login"); }

void CommercialSession::clear_local_account() {
    // Both are reset under one lock, so a refresh that gets the lock next finds the id gone and
    // does not write credits into the cleared status.
    std::lock_guard lock(mutex_);
    account_public_id_.clear();
    status_ = CommercialSessionStatus{};
}

}  // namespace qimu
