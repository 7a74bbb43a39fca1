#pragma once

#include <optional>

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "core/text.h"

namespace qimu {

inline const QString APP_NAME = QStringLiteral("栖木");
inline const QString APP_VERSION = QStringLiteral("1.9.0");
inline const QString AUTOSTART_VALUE_NAME = QStringLiteral("Qimu");

// Where the program keeps its data. Fixed for the whole run once `app_paths()` is first called.
struct AppPaths {
    QString data_dir;          // DATA_DIR
    QString image_dir;         // IMAGE_DIR
    QString thumb_dir;         // THUMB_DIR
    QString db_path;           // DB_PATH (orvane.db)
    QString log_dir;
    QString log_file;
    QString import_start_dir;  // IMPORT_START_DIR
    QString icon_path;         // ICON_PATH
};
const AppPaths& app_paths();
// The folder the image import dialog starts in.
QString import_start_folder();

// QIMU_DATA_DIR (trimmed, taken unchanged also when relative); else home/Documents/Orvane/data
// in an installed build; else `data` beside the program in a development build.
QString application_data_dir();
// QIMU_LOG_DIR (trimmed) when set; else the data root.
QString application_log_dir();
// A file shipped with the program: the package's share folder when installed, the program
// folder otherwise.
QString resource_path(const QString& relative);
bool is_development_build();

QString website_bookmarks_path();
QString screenshot_temporary_dir();
// Creates a folder under the program's temporary root (and the root) for this user alone (0700);
// throws when one of them is a link or belongs to another user.
void ensure_private_temporary_dir(const QString& folder);
QString image_share_cache_dir();

// Remove files of earlier runs from the two temporary folders; return how many were removed.
int cleanup_stale_image_share_files(qint64 max_age_seconds = 172800);
int cleanup_stale_screenshot_files(qint64 max_age_seconds = 86400);

// Autostart at log-in. The command is the program path in double quotes plus " --autostart".
QString autostart_command(const std::optional<QString>& executable_path = std::nullopt);
bool is_autostart_enabled();
void set_autostart_enabled(bool enabled, const std::optional<QString>& executable_path = std::nullopt);

// Record text: the entry's text form; missing gives `fallback`, null gives "".
QString value(const QVariantMap& record, const QString& key, const QString& fallback = {});
// Multi-value fields: ASCII ';' counts as ',', pieces trimmed, empty ones dropped.
QStringList split_values(const QString& raw);
// One of "", "S", "A", "B", "C"; numbers are scores of the older 0-5 scale.
QString normalize_asset_rating(const QVariant& raw);
// Target index when an entry is dropped within its own group (it is removed before inserted).
int adjusted_same_group_drop_index(int new_index, std::optional<int> source_index);

}  // namespace qimu
