#pragma once

#include <memory>
#include <optional>

#include <QHash>
#include <QString>

#include "core/error.h"

namespace qimu {

namespace platform {
class SecretStore;
}

inline const QString CREDENTIAL_TARGET = QStringLiteral("QiMu:AIOrvane:GeminiAPIKey");
inline const QString ENVIRONMENT_VARIABLE = QStringLiteral("GEMINI_API_KEY");
// The largest key, in bytes of its UTF-8 form.
inline constexpr int MAX_CREDENTIAL_BLOB_SIZE_BYTES = 5120;

// Failures of the key store. The messages are fixed English sentences that never hold the key.
class CredentialError : public Error {
public:
    using Error::Error;
};
// The system secret service cannot be used at all.
class CredentialStoreUnavailable : public CredentialError {
public:
    explicit CredentialStoreUnavailable(QString message) : CredentialError(std::move(message), ErrorKind::Io) {}
};
// A read, write or delete failed.
class CredentialOperationError : public CredentialError {
public:
    explicit CredentialOperationError(QString message) : CredentialError(std::move(message), ErrorKind::Io) {}
};
// A malformed key, refused before anything is stored.
class CredentialValueError : public Error {
public:
    explicit CredentialValueError(QString message) : Error(std::move(message), ErrorKind::Validation) {}
};

// Where the resolved key came from; `credential_source_text` gives the stored text value.
enum class CredentialSource { CREDENTIAL_MANAGER, ENVIRONMENT, NONE };
QString credential_source_text(CredentialSource source);

// A display-safe status: the key itself never leaves the store in here, only its mask.
struct GeminiCredentialStatus {
    bool configured = false;
    CredentialSource source = CredentialSource::NONE;
    std::optional<QString> masked_key;
    bool credential_manager_available = false;

    // "已配置", "来自环境变量" or "未配置".
    QString status_text() const;
};

// The first 3 characters, six "*" and the last 2; as many "*" as characters for keys of up to 5.
std::optional<QString> mask_api_key(const std::optional<QString>& api_key);

// The boundary around the system's secret store: one secret by target name.
class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    virtual bool available() = 0;
    virtual std::optional<QString> read() = 0;
    virtual void write(const QString& api_key) = 0;
    // True when a stored secret was deleted.
    virtual bool remove() = 0;
};

// One entry of the desktop's secret service (Secret Service over D-Bus), named by target.
class SystemCredentialBackend : public CredentialBackend {
public:
    explicit SystemCredentialBackend(QString target_name = CREDENTIAL_TARGET,
                                     std::shared_ptr<platform::SecretStore> secrets = {});
    bool available() override;
    std::optional<QString> read() override;
    void write(const QString& api_key) override;
    bool remove() override;
    const QString& target_name() const { return target_name_; }

private:
    platform::SecretStore& require_api();

    QString target_name_;
    std::shared_ptr<platform::SecretStore> secrets_;
};

// The Gemini API key: from the secret service first, the environment second; nothing cached.
class GeminiCredentialStore {
public:
    // No backend: the system secret service under CREDENTIAL_TARGET. No environment: the process's.
    explicit GeminiCredentialStore(std::shared_ptr<CredentialBackend> backend = {},
                                   std::optional<QHash<QString, QString>> environ = std::nullopt,
                                   QString environment_variable = ENVIRONMENT_VARIABLE);

    // Never throws.
    std::optional<QString> read_key() const;
    // Throws CredentialValueError for a malformed key, CredentialOperationError when not stored.
    void save_key(const QString& api_key);
    // True when a stored key was deleted; the environment is never touched.
    bool clear_key();
    // Never throws.
    GeminiCredentialStatus get_status() const;

private:
    struct Resolved {
        std::optional<QString> key;
        CredentialSource source = CredentialSource::NONE;
        bool available = false;
    };
    Resolved _resolve_key() const;
    std::optional<QString> _environment_key() const;

    std::shared_ptr<CredentialBackend> backend_;
    std::optional<QHash<QString, QString>> environ_;
    QString environment_variable_;
};

// For the key rows of the AI pages: whether a key is stored, and its status line with the masked
// key. A key ring that cannot be read counts as no key and reads "状态读取失败", never an error.
bool gemini_key_present(const GeminiCredentialStore& store);
QString gemini_key_status_line(const GeminiCredentialStore& store);

}  // namespace qimu
