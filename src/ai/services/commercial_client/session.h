#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <QString>

#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/commercial_client/auth_client.h"
#include "ai/services/commercial_client/config.h"

namespace qimu {

class SecureCredentialStore;

inline const QString ACCOUNT_REPLY_INVALID_MESSAGE = QStringLiteral("账号信息响应无效。");
inline const QString AI_STATUS_REFRESH_FAILED_MESSAGE = QStringLiteral("AI 算力状态暂时无法刷新。");

// What the account dialog shows. Never changed in place: the session swaps in a new value, so a
// reader on any thread always sees one consistent record. The default means signed out.
struct CommercialSessionStatus {
    bool signed_in = false;
    QString email;
    bool ai_enabled = false;
    qint64 ai_balance = 0;
    qint64 ai_reserved_balance = 0;

    bool operator==(const CommercialSessionStatus&) const = default;
};

// The cloud account of this run: the sign-in client, the gateway client over it, and who is
// signed in. Built at start-up without touching the network and kept until the program ends.
// Account tasks, gateway workers and the GUI thread share it. The operations are virtual so that
// the dialogs can be exercised over a scripted account.
class CommercialSession {
public:
    CommercialSession(CommercialClientConfig config, std::shared_ptr<SecureCredentialStore> secure_store,
                      QString app_version, DesktopAuthClientOptions auth_options = {});
    virtual ~CommercialSession();
    CommercialSession(const CommercialSession&) = delete;
    CommercialSession& operator=(const CommercialSession&) = delete;

    const CommercialClientConfig& config() const { return config_; }
    const std::shared_ptr<SecureCredentialStore>& secure_store() const { return secure_store_; }
    const std::shared_ptr<DesktopAuthClient>& auth() const { return auth_; }
    // The gateway client the AI pages build their providers on.
    const std::shared_ptr<CommercialAIClient>& ai() const { return ai_; }
    const QString& app_version() const { return app_version_; }

    virtual CommercialSessionStatus status() const;
    virtual QString account_public_id() const;

    // Browser sign-in, then the account lookup. Blocks; run it on an account task.
    virtual void login();
    virtual bool cancel_login();
    virtual void request_password_reset(const QString& email);
    // Only a confirmed reset signs out here; a refused one leaves the account as it was.
    virtual void confirm_password_reset(const QString& code, const QString& new_password);
    // Ends signed out in every case, even when the service could not be told.
    virtual void logout();
    // None before a sign-in (no call is made) and, with `suppress_errors`, on any failure.
    virtual std::optional<AIWalletStatus> refresh_ai_status(bool suppress_errors = false);

    // The service's own sign-in page, for a user who wants to open it by hand.
    QString login_url() const;

private:
    void clear_local_account();

    CommercialClientConfig config_;
    std::shared_ptr<SecureCredentialStore> secure_store_;
    QString app_version_;
    std::shared_ptr<DesktopAuthClient> auth_;
    std::shared_ptr<CommercialAIClient> ai_;

    mutable std::mutex mutex_;
    QString account_public_id_;
    CommercialSessionStatus status_;
};

}  // namespace qimu
