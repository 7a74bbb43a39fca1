/*
 * Stores secrets in the desktop's secret service through QtKeychain, and offers an in-memory store
 * with the same operations whose failures can be switched on. A keychain operation first probes
 * the session bus, then runs an asynchronous job to its end in a nested event loop, and last turns
 * the job's error into a SecretStoreError. A missing entry is an ordinary result and not an error.
 * The boolean given to SecretStoreError tells an unavailable service from an operation that
 * failed.
 */
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QEventLoop>
#include <QFileInfo>

#include <qt6keychain/keychain.h>

#include "platform/platform.h"

namespace qimu::platform {
namespace {

// Limits one bus call. available() may make two, so an unresponsive bus can hold the caller for
// about 3 seconds.
constexpr int PROBE_TIMEOUT_MS = 1500;
const QString SECRETS_SERVICE = QStringLiteral("org.freedesktop.secrets");

// A session bus must already exist: asking Qt for one otherwise may autolaunch a bus daemon.
bool session_bus_configured() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    // Without an address in the environment, the usual socket is looked for, for example
    // /run/user/1000/bus.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// The name selects how the reply is read: with a name the bus answers a boolean about it, without
// one it answers a list that is searched for SECRETS_SERVICE. An error reply or a timeout counts
// as no.
bool bus_answers_yes(const QDBusConnection& bus, const char* method, const QString& name) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
    if (!name.isEmpty()) call << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, PROBE_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QVariant answer = reply.arguments().constFirst();
    if (name.isEmpty()) return answer.toStringList().contains(SECRETS_SERVICE);
    return answer.toBool();
}

// Runs one keychain job to its end on the calling thread.
void run_job(QKeychain::Job& job) {
    // The jobs live on their caller's stack, so they must not delete themselves, and their results
    // are read after the loop ends.
    job.setAutoDelete(false);
    // Without this refusal to fall back, a secret could end up stored unencrypted when no keychain
    // backend is found.
    job.setInsecureFallback(false);
    QEventLoop loop;
    // Connected before the start, so the end of the job cannot be missed. While the loop runs,
    // other events of this thread are delivered too, so callers can be re-entered.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

bool means_unavailable(QKeychain::Error error) {
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented;
}

class KeychainSecretStore : public SecretStore {
public:
    explicit KeychainSecretStore(QString service) : service_(std::move(service)) {}

    bool available() override {
        // Both conditions come before sessionBus(), which would otherwise try to connect.
        if (!session_bus_configured() || !QCoreApplication::instance()) return false;
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return false;
        // A service that is not running yet still counts when the bus can start it on demand.
        return bus_answers_yes(bus, "NameHasOwner", SECRETS_SERVICE) ||
               bus_answers_yes(bus, "ListActivatableNames", QString());
    }

    std::optional<QByteArray> read(const QString& key) override {
        require_available("read");
        QKeychain::ReadPasswordJob job(service_);
        job.setKey(key);
        run_job(job);
        // Tested before check(), which throws for anything but NoError.
        if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
        check(job, "read");
        return job.binaryData();
    }

    void write(const QString& key, const QByteArray& secret) override {
        require_available("write");
        QKeychain::WritePasswordJob job(service_);
        job.setKey(key);
        job.setBinaryData(secret);
        run_job(job);
        check(job, "write");
    }

    bool remove(const QString& key) override {
        require_available("delete");
        // The service reports a missing entry inconsistently on delete, so ask first.
        QKeychain::ReadPasswordJob probe(service_);
        probe.setKey(key);
        run_job(probe);
        if (probe.error() == QKeychain::EntryNotFound) return false;
        // A failed probe throws, so "could not look" is never reported as "was not there".
        check(probe, "delete");
        QKeychain::DeletePasswordJob job(service_);
        job.setKey(key);
        run_job(job);
        // The entry may have vanished between the probe and the deletion.
        if (job.error() == QKeychain::EntryNotFound) return false;
        check(job, "delete");
        return true;
    }

private:
    // Probes the bus again for each operation, so a service that came or went since the last one
    // is noticed.
    void require_available(const char* operation) {
        if (!available()) {
            throw SecretStoreError(std::string("secret service unavailable for ") + operation, true);
        }
    }

    static void check(const QKeychain::Job& job, const char* operation) {
        if (job.error() == QKeychain::NoError) return;
        // errorString() may quote the service's reply, never the secret itself.
        throw SecretStoreError(
            std::string("secret service ") + operation + " failed: " + job.errorString().toStdString(),
            means_unavailable(job.error()));
    }

    QString service_;
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_store(const QString& service) {
    return std::make_unique<KeychainSecretStore>(service);
}

void MemorySecretStore::require_available() const {
    if (!available_) throw SecretStoreError("memory secret store switched off", true);
}

std::optional<QByteArray> MemorySecretStore::read(const QString& key) {
    require_available();
    if (fail_reads_) throw SecretStoreError("read failed", false);
    const auto it = secrets_.find(key);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::write(const QString& key, const QByteArray& secret) {
    require_available();
    // Counts attempts: a write that fails by the switch is included, one refused as unavailable is
    // not.
    ++writes_;
    if (fail_writes_) throw SecretStoreError("write failed", false);
    secrets_[key] = secret;
}

bool MemorySecretStore::remove(const QString& key) {
    require_available();
    if (fail_removes_) throw SecretStoreError("delete failed", false);
    return secrets_.erase(key) > 0;
}

void MemorySecretStore::set_failing(bool reads, bool writes, bool removes) {
    fail_reads_ = reads;
    fail_writes_ = writes;
    fail_removes_ = removes;
}

}  // namespace qimu::platform
