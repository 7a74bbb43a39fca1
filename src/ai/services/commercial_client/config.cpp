/*
 * Builds the settings for reaching the commercial service and refuses combinations of environment,
 * address and time limits that break its rules. The constructor taking text parses the environment
 * name and delegates to the one taking the enum, which tidies the address, stores the values and
 * validates them last. Reading from environment variables ends in that same constructor, so both
 * routes meet the same checks. A broken rule throws CommercialConfigError, so no invalid object
 * comes into being.
 */
#include "ai/services/commercial_client/config.h"

#include <QHostAddress>
#include <QProcessEnvironment>

#include "core/url.h"

#ifndef QIMU_COMMERCIAL_STAGING_HOST_SUFFIX
// A build may define its own suffix, which must be a string literal because QStringLiteral wraps
// it. An empty one turns the suffix check off.
#define QIMU_COMMERCIAL_STAGING_HOST_SUFFIX ".staging-apps.qimu.cloud"
#endif

namespace qimu {
namespace {

const QString DEFAULT_DEVELOPMENT_URL = QStringLiteral("http://127.0.0.1:8787");

// Blanks around the name and its case don't matter, so " Production " is accepted. An empty or
// unknown name throws instead of falling back to a default.
CommercialEnvironment parse_environment(const QString& text) {
    const QString name = text.trimmed().toLower();
    if (name == QLatin1String("development")) return CommercialEnvironment::Development;
    if (name == QLatin1String("test")) return CommercialEnvironment::Test;
    if (name == QLatin1String("staging")) return CommercialEnvironment::Staging;
    if (name == QLatin1String("production")) return CommercialEnvironment::Production;
    throw CommercialConfigError(QStringLiteral("unknown commercial environment"));
}

bool is_loopback_host(const QString& host) {
    QHostAddress address;
    if (address.setAddress(host)) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) return (address.toIPv4Address() >> 24) == 127;
        return address == QHostAddress(QHostAddress::LocalHostIPv6);
    }
    return host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"));
}

bool has_credentials(const QString& netloc) { return netloc.contains(QLatin1Char('@')); }

QString normalise_address(const QString& address) {
    QString text = address.trimmed();
    while (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

}  // namespace

QString to_string(CommercialEnvironment environment) {
    switch (environment) {
        case CommercialEnvironment::Development:
            return QStringLiteral("development");
        case CommercialEnvironment::Test:
            return QStringLiteral("test");
        case CommercialEnvironment::Staging:
            return QStringLiteral("staging");
        case CommercialEnvironment::Production:
            return QStringLiteral("production");
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

EnvironmentMap process_environment() {
    EnvironmentMap map;
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The map is a copy, so later changes to the environment don't show in it.
    for (const QString& key : env.keys()) map.insert(key, env.value(key));
    return map;
}

// A map passed in replaces the process environment entirely, even when empty; a missing variable
// means false.
bool commercial_mode_enabled(const std::optional<EnvironmentMap>& environ) {
    const EnvironmentMap env = environ ? *environ : process_environment();
    return env.value(QStringLiteral("QIMU_COMMERCIAL_MODE")).trimmed().toLower() == QLatin1String("cloud_commercial");
}

QString commercial_staging_host_suffix() { return QStringLiteral(QIMU_COMMERCIAL_STAGING_HOST_SUFFIX).toLower(); }

CommercialClientConfig::CommercialClientConfig(const QString& environment, const QString& server_base_url,
                                               double request_timeout_seconds, double browser_timeout_seconds)
    : CommercialClientConfig(parse_environment(environment), server_base_url, request_timeout_seconds,
                             browser_timeout_seconds) {}

CommercialClientConfig::CommercialClientConfig(CommercialEnvironment environment, const QString& server_base_url,
                                               double request_timeout_seconds, double browser_timeout_seconds)
    : environment_(environment),
      server_base_url_(normalise_address(server_base_url)),
      request_timeout_seconds_(request_timeout_seconds),
      browser_timeout_seconds_(browser_timeout_seconds) {
    validate();
}

// Checks run in order and the first broken rule decides the message.
void CommercialClientConfig::validate() {
    UrlParts parts;
    try {
        parts = split_url(server_base_url_);
    } catch (const Error&) {
        // Rethrown so that a parse failure reaches callers as the same type as the other broken
        // rules.
        throw CommercialConfigError(QStringLiteral("commercial server URL is invalid"));
    }
    const QString host = url_hostname(parts.netloc);
    const bool remote =
        environment_ == CommercialEnvironment::Staging || environment_ == CommercialEnvironment::Production;
    if (remote) {
        if (parts.scheme != QLatin1String("https") || parts.netloc.isEmpty()) {
            throw CommercialConfigError(QStringLiteral("staging and production commercial server URLs must use HTTPS"));
        }
        if (is_loopback_host(host)) {
            throw CommercialConfigError(
                QStringLiteral("staging and production commercial server URLs cannot use localhost"));
        }
    }
    if (environment_ == CommercialEnvironment::Production) {
        const QString suffix = commercial_staging_host_suffix();
        // A host such as "api-stg-1.example" fails on its name alone. The empty test matters
        // because every string ends with an empty one, which would reject all production hosts.
        if (host.contains(QLatin1String("staging")) || host.contains(QLatin1String("-stg-")) ||
            (!suffix.isEmpty() && host.endsWith(suffix))) {
            throw CommercialConfigError(QStringLiteral("production commercial server URL cannot use a staging host"));
        }
    }
    if (!remote) {
        if ((parts.scheme != QLatin1String("http") && parts.scheme != QLatin1String("https")) ||
            parts.netloc.isEmpty()) {
            throw CommercialConfigError(QStringLiteral("commercial server URL is invalid"));
        }
    }
    if (has_credentials(parts.netloc)) {
        throw CommercialConfigError(QStringLiteral("commercial server URL cannot contain credentials"));
    }
    if (!parts.query.isEmpty() || !parts.fragment.isEmpty()) {
        throw CommercialConfigError(QStringLiteral("commercial server URL cannot contain query or fragment"));
    }
    // Written so that NaN fails as well.
    if (!(request_timeout_seconds_ > 0) || !(browser_timeout_seconds_ > 0)) {
        throw CommercialConfigError(QStringLiteral("commercial timeouts must be positive"));
    }
}

CommercialClientConfig CommercialClientConfig::from_environment(const std::optional<EnvironmentMap>& environ) {
    const EnvironmentMap env = environ ? *environ : process_environment();
    // The default applies only when the variable is absent; one set to an empty string throws.
    const CommercialEnvironment environment =
        parse_environment(env.value(QStringLiteral("QIMU_COMMERCIAL_ENV"), QStringLiteral("development")));
    // Only development has a default address. Elsewhere a missing URL leaves an empty address,
    // which validation rejects.
    const QString fallback = environment == CommercialEnvironment::Development ? DEFAULT_DEVELOPMENT_URL : QString();
    return CommercialClientConfig(environment, env.value(QStringLiteral("QIMU_COMMERCIAL_SERVER_URL"), fallback));
}

}  // namespace qimu
