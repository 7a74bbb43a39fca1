/*
 * Keeps named text secrets either in a mutex-guarded map or in the operating system's secret
 * service, one entry per name. The keychain store joins its prefix and the trimmed name into a
 * target, asks the backend for a client on each operation and checks that it is available before
 * use. A SecretStoreError from the platform layer becomes a SecureStoreUnavailableError with a
 * fixed text.
 */
#include "ai/services/commercial_client/secure_store.h"

#include <QStringDecoder>

#include "platform/platform.h"

namespace qimu {
namespace {

// The user name and size limit of the Gemini key's entry, so both secrets look alike to the keyring.
const QString ENTRY_USER_NAME = QStringLiteral("Gemini API");
// Counted in UTF-8 bytes, not characters: 1706 Chinese characters of three bytes take 5118 bytes
// and fit, 1707 take 5121 and do not.
constexpr qsizetype MAX_VALUE_BYTES = 5120;

const char* const READ_FAILED = "secure credential read failed";
const char* const WRITE_FAILED = "secure credential write failed";
const char* const DELETE_FAILED = "secure credential delete failed";
const char* const BACKEND_UNAVAILABLE = "Secret Service is unavailable";

void require_value(const QString& value) {
    if (value.isEmpty() || value.contains(QChar(u'\0'))) {
        throw SecretValueError(QStringLiteral("secret cannot be empty"));
    }
}

[[noreturn]] void fail(const char* message) { throw SecureStoreUnavailableError(QString::fromLatin1(message)); }

}  // namespace

bool is_valid_secret_name(const QString& name) {
    // Outer spaces neither count towards the length nor fail the test, while a space inside the
    // name is refused by the loop.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 80) return false;
    for (const QChar c : trimmed) {
        if (c.isLetterOrNumber() || c == u'.' || c == u'_' || c == u'-') continue;
        return false;
    }
    return true;
}

std::optional<QString> MemorySecureCredentialStore::get_secret(const QString& name) {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(name);
    if (it == secrets_.end()) return std::nullopt;
    // The copy is made before the lock is released, so a concurrent delete cannot take the value
    // away under the reader.
    return it->second;
}

// The name is used as given, without the trimming of the keychain store, so " a" and "a" are two
// entries.
void MemorySecureCredentialStore::set_secret(const QString& name, const QString& value) {
    if (value.isEmpty()) throw SecretValueError(QStringLiteral("secret cannot be empty"));
    std::lock_guard lock(mutex_);
    secrets_[name] = value;
}

bool MemorySecureCredentialStore::delete_secret(const QString& name) {
    std::lock_guard lock(mutex_);
    return secrets_.erase(name) > 0;
}

// Trailing colons are cut because target_of adds one itself: "App::" becomes "App", and the secret
// token gets the target "App:token".
KeychainSecureCredentialStore::KeychainSecureCredentialStore(const QString& target_prefix, Backend backend)
    : prefix_(target_prefix), backend_(std::move(backend)) {
    while (prefix_.endsWith(QLatin1Char(':'))) prefix_.chop(1);
    // Calling an empty std::function throws, so the default must be in place before the probe
    // below.
    if (!backend_) {
        backend_ = [](const QString& target) {
            return std::shared_ptr<platform::SecretStore>(platform::make_secret_store(target));
        };
    }
    // The bare prefix is no secret's own target, since target_of appends a colon and a name.
    // Nothing is read or written.
    const auto probe = backend_(prefix_);
    if (!probe || !probe->available()) {
        throw SecureStoreUnavailableError(QStringLiteral("operating-system secure storage is unavailable"));
    }
}

QString KeychainSecureCredentialStore::target_of(const QString& name) const {
    return prefix_ + QLatin1Char(':') + name.trimmed();
}

std::shared_ptr<platform::SecretStore> KeychainSecureCredentialStore::open(const QString& name, const char* failure) {
    // A bad name is reported with the failure text of the calling operation, so the message does
    // not reveal the name.
    if (!is_valid_secret_name(name)) fail(failure);
    auto store = backend_(target_of(name));
    if (!store || !store->available()) fail(BACKEND_UNAVAILABLE);
    return store;
}

std::optional<QString> KeychainSecureCredentialStore::get_secret(const QString& name) {
    const auto store = open(name, READ_FAILED);
    std::optional<QByteArray> bytes;
    try {
        bytes = store->read(ENTRY_USER_NAME);
    } catch (const platform::SecretStoreError& e) {
        fail(e.unavailable() ? BACKEND_UNAVAILABLE : READ_FAILED);
    }
    // An entry without bytes counts as no secret, in line with set_secret refusing empty values.
    if (!bytes || bytes->isEmpty()) return std::nullopt;
    // The decoder object is needed for hasError(). QString::fromUtf8 would put replacement
    // characters into a damaged secret without any sign.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString value = decoder.decode(*bytes);
    if (decoder.hasError()) fail(READ_FAILED);
    return value;
}

void KeychainSecureCredentialStore::set_secret(const QString& name, const QString& value) {
    // Checked before the store is opened, so a bad value gives SecretValueError even when the
    // service cannot be reached.
    require_value(value);
    const auto store = open(name, WRITE_FAILED);
    QByteArray bytes = value.toUtf8();
    if (bytes.size() > MAX_VALUE_BYTES) {
        // The buffer is overwritten before fail throws, as no later line of this function would
        // run.
        bytes.fill('\0');
        fail(WRITE_FAILED);
    }
    try {
        store->write(ENTRY_USER_NAME, bytes);
    } catch (const platform::SecretStoreError& e) {
        bytes.fill('\0');
        fail(e.unavailable() ? BACKEND_UNAVAILABLE : WRITE_FAILED);
    }
    bytes.fill('\0');
}

bool KeychainSecureCredentialStore::delete_secret(const QString& name) {
    const auto store = open(name, DELETE_FAILED);
    try {
        return store->remove(ENTRY_USER_NAME);
    } catch (const platform::SecretStoreError& e) {
        // fail does not return, so no return statement has to follow the catch block.
        fail(e.unavailable() ? BACKEND_UNAVAILABLE : DELETE_FAILED);
    }
}

}  // namespace qimu
