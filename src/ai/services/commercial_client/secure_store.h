#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QString>

#include "core/error.h"

namespace qimu {

namespace platform {
class SecretStore;
}

// Secure storage is missing or one of its operations failed. Never answered by a plain-file
// fallback. The message names the operation only, never a secret.
class SecureStoreUnavailableError : public Error {
public:
    explicit SecureStoreUnavailableError(QString message) : Error(std::move(message), ErrorKind::Io) {}
};

// An empty secret value (or one holding NUL).
class SecretValueError : public Error {
public:
    explicit SecretValueError(QString message) : Error(std::move(message), ErrorKind::Validation) {}
};

// Named secrets (text values). Called from worker threads.
class SecureCredentialStore {
public:
    virtual ~SecureCredentialStore() = default;
    virtual std::optional<QString> get_secret(const QString& name) = 0;
    virtual void set_secret(const QString& name, const QString& value) = 0;
    // True when a value was removed.
    virtual bool delete_secret(const QString& name) = 0;
};

inline const QString DEFAULT_COMMERCIAL_TARGET_PREFIX = QStringLiteral("QiMu:AIOrvane:Commercial");

// After trimming: 1 to 80 letters or digits of any script, ".", "_" or "-".
bool is_valid_secret_name(const QString& name);

// In memory only, for development and test runs; any name is accepted.
class MemorySecureCredentialStore : public SecureCredentialStore {
public:
    std::optional<QString> get_secret(const QString& name) override;
    void set_secret(const QString& name, const QString& value) override;
    bool delete_secret(const QString& name) override;

private:
    std::mutex mutex_;
    std::map<QString, QString> secrets_;
};

// One entry of the desktop's Secret Service per secret, under the service name prefix + ":" +
// name, the way the Gemini key is kept. No state beyond the prefix, so no lock of its own.
class KeychainSecureCredentialStore : public SecureCredentialStore {
public:
    // Builds the secret service client of one entry; the desktop's own when not given.
    using Backend = std::function<std::shared_ptr<platform::SecretStore>(const QString& target)>;

    // Throws SecureStoreUnavailableError when no Secret Service can be reached.
    explicit KeychainSecureCredentialStore(const QString& target_prefix = DEFAULT_COMMERCIAL_TARGET_PREFIX,
                                           Backend backend = {});

    std::optional<QString> get_secret(const QString& name) override;
    void set_secret(const QString& name, const QString& value) override;
    bool delete_secret(const QString& name) override;

    const QString& target_prefix() const { return prefix_; }
    QString target_of(const QString& name) const;

private:
    std::shared_ptr<platform::SecretStore> open(const QString& name, const char* failure);

    QString prefix_;
    Backend backend_;
};

}  // namespace qimu
