/*
 * Loads and stores the backup options as a small JSON file, decides whether an automatic backup is
 * due, and deletes packages that fall outside the retention rule. The options start as defaults,
 * are overlaid from the file, and are then read through locked copies. An automatic backup runs in
 * a fixed order: test whether it is due, create the package, record its time, apply retention. A
 * failure after the package exists is returned beside its path instead of being thrown.
 */
#include <cerrno>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "backup/backup_packages.h"
#include "core/atomic_file.h"
#include "core/logging.h"

namespace qimu {
namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

// The settings file is small; anything larger is not one.
constexpr std::size_t SETTINGS_MAX_BYTES = 1024 * 1024;

// Reads a loosely typed option as on or off: null, zero, an empty string and an empty array or
// object are off. A non-empty string is on whatever it says.
bool truth(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.empty();
}

// A value of another type becomes an empty string, so it matches none of the known modes or
// frequencies instead of throwing.
QString text_of(const Json& value) { return value.is_string() ? from_std(value.get<std::string>()) : QString(); }

// A stored time as a point in time: with its offset, or as local time when it has none.
std::optional<QDateTime> parse_stored_time(const QString& text) {
    static const QRegularExpression shape(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?([+-]\d{2}:\d{2}|Z)?)?$)"));
    if (!shape.match(text).hasMatch()) return std::nullopt;
    QString iso = text;
    // Text longer than 10 characters has its separator at index 10, right after the date, so the
    // space form and the T form parse alike.
    if (iso.size() > 10) iso[10] = QLatin1Char('T');
    QDateTime when = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!when.isValid()) {
        // The shape can match while the time is impossible, such as hour 25; the date alone then
        // counts, from local midnight. An impossible date such as 2026-02-30 gives nothing.
        const QDate date = QDate::fromString(iso, Qt::ISODate);
        if (!date.isValid()) return std::nullopt;
        when = date.startOfDay();
    }
    return when;
}

}  // namespace

// ----- settings -------------------------------------------------------------------------------------

Json BackupSettings::defaults() {
    // These keys also decide what is loaded: the constructor copies no others from the file, and
    // later code indexes them without checking that they exist.
    Json values = Json::object();
    values["automatic_enabled"] = false;
    values["frequency"] = "daily";
    values["retention_mode"] = "days";
    values["retention_value"] = 7;
    values["last_automatic_backup_at"] = "";
    values["last_app_version"] = "";
    return values;
}

BackupSettings::BackupSettings(QString file) : path(std::move(file)), values(defaults()) {
    const QFileInfo info(path);
    if (!info.isFile()) return;
    try {
        const Json stored = read_json_file(path, JsonReadLimits{SETTINGS_MAX_BYTES, 64});
        if (!stored.is_object()) return;
        // Walking the defaults rather than the file keeps every key present when the file lacks
        // some. Types are not checked here, which is why readers go through truth and text_of.
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (stored.contains(it.key())) it.value() = stored[it.key()];
        }
    } catch (const std::exception& e) {
        logger().warning(
            QStringLiteral("Backup settings unreadable, using defaults: %1").arg(QString::fromUtf8(e.what())));
    }
}

void BackupSettings::save() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    write_file_atomic(path, to_json_text(values, JsonWriteStyle::indented(2)) + '\n');
}

void BackupSettings::update(const std::function<void(Json& values)>& change) {
    // The lock covers both the change and the write, so concurrent updates cannot lose each
    // other's values. The mutex is not recursive: the callback must work on its argument and not
    // call save, update or snapshot.
    const std::lock_guard<std::mutex> lock(mutex_);
    change(values);
    write_file_atomic(path, to_json_text(values, JsonWriteStyle::indented(2)) + '\n');
}

Json BackupSettings::snapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return values;
}

// ----- retention and automatic backups ----------------------------------------------------------------

QStringList BackupPackageService::apply_retention(const std::atomic<bool>* cancelled) {
    // Only this library's packages count: a backup folder shared with another library (two data
    // folders under one parent share the default one) keeps the other's packages, and a package
    // that does not say where it was made is never taken for this library's.
    QList<BackupSummary> candidates;
    for (const BackupSummary& summary : list_backups(cancelled)) {
        if (summary.this_library && summary.backup_type != QStringLiteral("pre-restore")) candidates << summary;
    }
    // Read once the listing is done: a rule saved while the packages were read is the one in force.
    const Json rule = settings.snapshot();
    const QString mode = text_of(rule["retention_mode"]);
    qint64 value = 7;
    const Json& stored = rule["retention_value"];
    if (stored.is_number_integer()) {
        value = stored.get<qint64>();
    } else if (stored.is_number_float()) {
        value = static_cast<qint64>(stored.get<double>());
    }
    // A stored zero or negative number still keeps something: the value is raised to 1. A value
    // that is not a number leaves the 7 set above.
    value = std::max<qint64>(1, value);

    const QDateTime current = now();
    QStringList removed;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        bool keep = false;
        if (mode == QStringLiteral("days")) {
            // With a value of 7, a package aged 6 days stays and one aged 7 goes. A creation time
            // that yields no age counts as 8, so that package goes too.
            const qint64 age = backup_service::_age_in_days(candidates[i].created_at, current).value_or(value + 1);
            keep = age < value;
        } else {
            // Any mode other than days keeps the first packages by count, so which ones survive
            // depends on the order list_backups returns.
            keep = i < value;
        }
        if (keep) continue;
        try {
            delete_backup(candidates[i].path);
        } catch (const BackupError& e) {
            // A package that is already gone counts as removed. Any other failure ends the loop
            // and leaves the remaining candidates in place.
            if (e.kind() != ErrorKind::NotFound) throw;
        }
        removed << candidates[i].path;
    }
    return removed;
}

bool BackupPackageService::automatic_backup_due(const QString& trigger) const {
    const Json values = settings.snapshot();
    if (!truth(values["automatic_enabled"])) return false;
    const QString frequency = text_of(values["frequency"]);
    if (frequency == QStringLiteral("startup")) return trigger == QStringLiteral("startup");
    if (frequency == QStringLiteral("before_update")) return trigger == QStringLiteral("before_update");
    if (frequency == QStringLiteral("daily")) {
        if (trigger != QStringLiteral("startup")) return false;
        const auto last = parse_stored_time(text_of(values["last_automatic_backup_at"]));
        if (!last) return true;
        // Calendar days are compared in local time, not elapsed hours: after a backup at 23:50, a
        // start at 00:10 is due again.
        return last->toLocalTime().date() != now().toLocalTime().date();
    }
    return false;
}

BackupPackageService::AutomaticBackup BackupPackageService::record_automatic_backup(const QString& path) {
    AutomaticBackup result{path, {}};
    try {
        // The explicit UTC offset lets parse_stored_time recover the same instant even if the
        // machine's time zone changes later.
        const std::string at =
            to_std(now().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00"));
        settings.update([&](Json& values) {
            values["last_automatic_backup_at"] = at;
            values["last_app_version"] = to_std(app_version);
        });
    } catch (const std::exception& e) {
        // The package is written and verified; only the bookkeeping after it failed.
        result.follow_up_error = error_message(std::current_exception());
        logger().exception(LogLevel::Error, QStringLiteral("Automatic backup written, follow-up failed"), e);
    }
    return result;
}

BackupPackageService::AutomaticBackup BackupPackageService::finish_automatic_backup(
    const QString& path, const std::atomic<bool>* cancelled) {
    AutomaticBackup result = record_automatic_backup(path);
    // Old packages are deleted only once the new one has been recorded.
    if (!result.follow_up_error.isEmpty()) return result;
    try {
        apply_retention(cancelled);
    } catch (const BackupCancelledError&) {
        // The program is closing: the next automatic backup applies the rule.
    } catch (const std::exception& e) {
        result.follow_up_error = error_message(std::current_exception());
        logger().exception(LogLevel::Error, QStringLiteral("Automatic backup written, follow-up failed"), e);
    }
    return result;
}

std::optional<BackupPackageService::AutomaticBackup> BackupPackageService::maybe_automatic_backup(
    const QString& trigger) {
    if (!automatic_backup_due(trigger)) return std::nullopt;
    // An exception from here reaches the caller before anything is recorded, so a failed attempt
    // does not count as today's backup.
    const QString path = create_backup(QStringLiteral("automatic-") + trigger);
    return finish_automatic_backup(path);
}

}  // namespace qimu
