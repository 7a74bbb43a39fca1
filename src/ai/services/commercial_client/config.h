#pragma once

#include <optional>

#include <QHash>
#include <QString>

#include "core/error.h"

namespace qimu {

// Which address rules the cloud service must meet.
enum class CommercialEnvironment { Development, Test, Staging, Production };

QString to_string(CommercialEnvironment environment);

// A configuration that breaks a rule. The English message reaches only the log.
class CommercialConfigError : public Error {
public:
    explicit CommercialConfigError(QString message) : Error(std::move(message), ErrorKind::Validation) {}
};

using EnvironmentMap = QHash<QString, QString>;

// The process environment as a map, for the operations that take an injectable one.
EnvironmentMap process_environment();

// True when QIMU_COMMERCIAL_MODE, trimmed and lower-cased, is "cloud_commercial".
bool commercial_mode_enabled(const std::optional<EnvironmentMap>& environ = std::nullopt);

// Production hosts must not end in this suffix: staging services run there. A build setting.
QString commercial_staging_host_suffix();

// Names the cloud service and its time limits; validated when built, immutable afterwards.
class CommercialClientConfig {
public:
    // Throws CommercialConfigError for an unknown environment, a broken address rule or a time
    // limit not greater than 0.
    CommercialClientConfig(const QString& environment, const QString& server_base_url,
                           double request_timeout_seconds = 10.0, double browser_timeout_seconds = 600.0);
    CommercialClientConfig(CommercialEnvironment environment, const QString& server_base_url,
                           double request_timeout_seconds = 10.0, double browser_timeout_seconds = 600.0);

    // Reads QIMU_COMMERCIAL_ENV and QIMU_COMMERCIAL_SERVER_URL (the process's when none given).
    static CommercialClientConfig from_environment(const std::optional<EnvironmentMap>& environ = std::nullopt);

    CommercialEnvironment environment() const { return environment_; }
    // Trimmed and without trailing "/", so request paths are appended directly.
    const QString& server_base_url() const { return server_base_url_; }
    double request_timeout_seconds() const { return request_timeout_seconds_; }
    double browser_timeout_seconds() const { return browser_timeout_seconds_; }

private:
    void validate();

    CommercialEnvironment environment_;
    QString server_base_url_;
    double request_timeout_seconds_;
    double browser_timeout_seconds_;
};

}  // namespace qimu
