/*
 * Resolves, saves, masks and clears one Gemini API key, looking in the system secret store first
 * and in an environment variable second. GeminiCredentialStore trims and checks a key before its
 * backend sees it; SystemCredentialBackend turns the key into UTF-8 bytes and back, and maps
 * platform errors to the credential errors of the header. Nothing is kept between calls: key,
 * status and mask all come from a fresh run of _resolve_key. Lookups fall back quietly when the
 * secret store fails, while saving and clearing throw.
 */
#include "ai/services/gemini_credentials.h"

#include <QStringDecoder>

#include "core/text.h"
#include "platform/platform.h"

namespace qimu {
namespace {

const QString UNAVAILABLE = QStringLiteral("The system secret service is unavailable.");
const QString INVALID_CHARACTERS = QStringLiteral("The Gemini API key contains invalid characters.");
const QString TOO_LONG = QStringLiteral("The Gemini API key is too long.");
// The keyring entry's account name: the same for every target, as the cloud tokens use it too.
const QString ENTRY_USER_NAME = QStringLiteral("Gemini API");

// Steps over a high and low surrogate pair as one unit; a high one without its partner, or a low
// one on its own, ends the search. toUtf8 would put a substitute character in its place, and the
// stored key would then differ from the one given.
bool has_unpaired_surrogate(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            return true;
        }
    }
    return false;
}

// UTF-8 bytes of a key, refusing what cannot be encoded faithfully.
QByteArray encode_key(const QString& api_key) {
    if (has_unpaired_surrogate(api_key)) throw CredentialValueError(INVALID_CHARACTERS);
    QByteArray bytes = api_key.toUtf8();
    // The limit counts bytes, not characters: 5120 ASCII characters fit, but 1707 characters of
    // three bytes each make 5121 bytes and are refused.
    if (bytes.size() > MAX_CREDENTIAL_BLOB_SIZE_BYTES) {
        // Wiped here because the caller never receives this buffer when the function throws.
        bytes.fill('\0');
        throw CredentialValueError(TOO_LONG);
    }
    return bytes;
}

// Code-point slices, so a mask never shows half a character.
QString code_points(const QString& text, qsizetype from, qsizetype count) {
    QString result;
    // index counts code points while i counts UTF-16 units. For a letter, an emoji and a letter,
    // from 1 and count 1 yields both units of the emoji.
    qsizetype index = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++index) {
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        if (index >= from && index < from + count) {
            result += text.at(i);
            if (pair) result += text.at(i + 1);
        }
        if (pair) ++i;
    }
    return result;
}

}  // namespace

QString credential_source_text(CredentialSource source) {
    switch (source) {
        case CredentialSource::CREDENTIAL_MANAGER:
            return QStringLiteral("credential_manager");
        case CredentialSource::ENVIRONMENT:
            return QStringLiteral("environment");
        case CredentialSource::NONE:
            break;
    }
    return QStringLiteral("none");
}

QString GeminiCredentialStatus::status_text() const {
    if (source == CredentialSource::CREDENTIAL_MANAGER) return QStringLiteral("已配置");
    if (source == CredentialSource::ENVIRONMENT) return QStringLiteral("来自环境变量");
    return QStringLiteral("未配置");
}

std::optional<QString> mask_api_key(const std::optional<QString>& api_key) {
    // A missing key and an empty one both give no mask, so callers have just one case to test.
    if (!api_key || api_key->isEmpty()) return std::nullopt;
    const qsizetype length = code_point_length(*api_key);
    // With 5 characters, showing the first 3 and last 2 would reveal the whole key.
    if (length <= 5) return QString(length, u'*');
    // The number of stars is fixed, so the mask does not tell the length: "ABCDEFGH" becomes
    // "ABC******GH".
    return code_points(*api_key, 0, 3) + QString(6, u'*') + code_points(*api_key, length - 2, 2);
}

// ---- SystemCredentialBackend ----

SystemCredentialBackend::SystemCredentialBackend(QString target_name, std::shared_ptr<platform::SecretStore> secrets)
    : target_name_(std::move(target_name)),
      secrets_(secrets ? std::move(secrets)
                       : std::shared_ptr<platform::SecretStore>(platform::make_secret_store(target_name_))) {}

// The gate that read, write and remove pass before they touch the store. available() answers false
// in the same cases instead of throwing.
platform::SecretStore& SystemCredentialBackend::require_api() {
    if (!secrets_ || !secrets_->available()) throw CredentialStoreUnavailable(UNAVAILABLE);
    return *secrets_;
}

bool SystemCredentialBackend::available() { return secrets_ && secrets_->available(); }

std::optional<QString> SystemCredentialBackend::read() {
    platform::SecretStore& secrets = require_api();
    std::optional<QByteArray> bytes;
    try {
        bytes = secrets.read(ENTRY_USER_NAME);
    } catch (const platform::SecretStoreError& e) {
        if (e.unavailable()) throw CredentialStoreUnavailable(UNAVAILABLE);
        throw CredentialOperationError(QStringLiteral("Unable to read the Gemini credential."));
    }
    // An entry without bytes counts as no entry, so an empty key is not reported as stored.
    if (!bytes || bytes->isEmpty()) return std::nullopt;
    // Stateless makes a sequence cut off at the end an error, instead of holding it back for a
    // next chunk that will not come.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Assigning to a QString runs the decoding at once. That has to happen before the bytes are
    // wiped and before hasError is asked.
    QString key = decoder.decode(*bytes);
    bytes->fill('\0');
    if (decoder.hasError()) throw CredentialOperationError(QStringLiteral("The stored Gemini credential is invalid."));
    if (key.isEmpty()) return std::nullopt;
    return key;
}

void SystemCredentialBackend::write(const QString& api_key) {
    QByteArray bytes = encode_key(api_key);
    try {
        require_api().write(ENTRY_USER_NAME, bytes);
    } catch (const CredentialError&) {
        // require_api is called inside the try so that its exception also comes through here and
        // the encoded key is wiped; the error then goes on unchanged.
        bytes.fill('\0');
        throw;
    } catch (const platform::SecretStoreError& e) {
        bytes.fill('\0');
        if (e.unavailable()) throw CredentialStoreUnavailable(UNAVAILABLE);
        throw CredentialOperationError(QStringLiteral("Unable to save the Gemini credential."));
    }
    bytes.fill('\0');
}

bool SystemCredentialBackend::remove() {
    platform::SecretStore& secrets = require_api();
    try {
        return secrets.remove(ENTRY_USER_NAME);
    } catch (const platform::SecretStoreError& e) {
        if (e.unavailable()) throw CredentialStoreUnavailable(UNAVAILABLE);
        throw CredentialOperationError(QStringLiteral("Unable to clear the Gemini credential."));
    }
}

// ---- GeminiCredentialStore ----

GeminiCredentialStore::GeminiCredentialStore(std::shared_ptr<CredentialBackend> backend,
                                             std::optional<QHash<QString, QString>> environ,
                                             QString environment_variable)
    : backend_(backend ? std::move(backend) : std::make_shared<SystemCredentialBackend>()),
      environ_(std::move(environ)),
      environment_variable_(std::move(environment_variable)) {}

std::optional<QString> GeminiCredentialStore::_environment_key() const {
    QString value;
    // A given map replaces the process environment completely. A variable it lacks yields an empty
    // string, which is treated below like a blank value: no key.
    if (environ_) {
        value = environ_->value(environment_variable_);
    } else {
        value = qEnvironmentVariable(environment_variable_.toLocal8Bit().constData());
    }
    value = value.trimmed();
    if (value.isEmpty()) return std::nullopt;
    return value;
}

GeminiCredentialStore::Resolved GeminiCredentialStore::_resolve_key() const {
    Resolved resolved;
    // Each step has its own catch-all, which lets read_key and get_status promise not to throw.
    try {
        resolved.available = backend_->available();
    } catch (...) {
        resolved.available = false;
    }
    if (resolved.available) {
        try {
            std::optional<QString> stored = backend_->read();
            // A stored key ends the lookup here, so the environment is not consulted. If the store
            // works but is empty, available stays true even when the key is then found in the
            // environment.
            if (stored && !stored->isEmpty()) {
                resolved.key = std::move(stored);
                resolved.source = CredentialSource::CREDENTIAL_MANAGER;
                return resolved;
            }
        } catch (...) {
            // A keyring that cannot be read counts as absent; the environment may still help.
            resolved.available = false;
        }
    }
    try {
        resolved.key = _environment_key();
    } catch (...) {
        resolved.key.reset();
    }
    if (resolved.key) resolved.source = CredentialSource::ENVIRONMENT;
    return resolved;
}

std::optional<QString> GeminiCredentialStore::read_key() const { return _resolve_key().key; }

void GeminiCredentialStore::save_key(const QString& api_key) {
    const QString key = api_key.trimmed();
    // Checked after trimming, so a key of spaces alone is refused as well.
    if (key.isEmpty()) throw CredentialValueError(QStringLiteral("The Gemini API key cannot be empty."));
    if (key.contains(QChar(u'\0'))) throw CredentialValueError(INVALID_CHARACTERS);
    // Encoded just for the checks and thrown away, as the backend takes the text. Without this, a
    // malformed key would first fail inside the try below and come out as an operation error
    // instead of a CredentialValueError.
    QByteArray bytes = encode_key(key);
    bytes.fill('\0');
    try {
        backend_->write(key);
    } catch (...) {
        // The backend's own reason is dropped on purpose: it may quote what it was handed.
        throw CredentialOperationError(QStringLiteral("Unable to save the Gemini API key securely."));
    }
}

bool GeminiCredentialStore::clear_key() {
    try {
        // After a successful removal get_status may still say configured, because a key in the
        // environment then takes over.
        return backend_->remove();
    } catch (...) {
        throw CredentialOperationError(QStringLiteral("Unable to clear the Gemini API key securely."));
    }
}

GeminiCredentialStatus GeminiCredentialStore::get_status() const {
    // One lookup fills the whole status, so source, mask and availability describe the same
    // moment.
    const Resolved resolved = _resolve_key();
    GeminiCredentialStatus status;
    status.configured = resolved.key.has_value();
    status.source = resolved.source;
    status.masked_key = mask_api_key(resolved.key);
    status.credential_manager_available = resolved.available;
    return status;
}

bool gemini_key_present(const GeminiCredentialStore& store) {
    try {
        return store.get_status().configured;
    } catch (...) {
        return false;
    }
}

QString gemini_key_status_line(const GeminiCredentialStore& store) {
    try {
        const GeminiCredentialStatus status = store.get_status();
        QString text = status.status_text();
        // Gives for example "已配置（ABC******GH）"; without a key the label stands alone.
        if (status.masked_key) text += QStringLiteral("（%1）").arg(*status.masked_key);
        return text;
    } catch (...) {
        return QStringLiteral("状态读取失败");
    }
}

}  // namespace qimu
