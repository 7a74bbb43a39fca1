/*
 * Settles where data, logs, resources and temporary files live, and holds small helpers for
 * autostart, record text, ratings and drop positions. Environment variables win over the built-in
 * data and log folders. app_paths works its paths out once, while application_data_dir reads the
 * environment on each call, so QIMU_DATA_DIR must not change during a run. The temporary folders
 * lie below temp_root: ensure_private_temporary_dir creates them, and the two clean-up functions
 * sweep old files out of them through remove_matching.
 */
#include "library/config.h"

#include <cerrno>
#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "core/error.h"
#include "core/json.h"
#include "core/logging.h"
#include "platform/platform.h"
#include "platform/user_folders.h"

namespace qimu {
namespace {

QString env_folder(const char* name) { return qEnvironmentVariable(name).trimmed(); }

// Before the application object exists, the link Linux keeps to the running executable is used.
// The section call drops the file name: /opt/q/bin/qimu gives /opt/q/bin.
QString program_dir() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

QString current_executable() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// Screenshots and shared pictures pass through here, so the folder is this user's alone: the
// per-user runtime folder when the session has one, else a folder named after the user id in the
// shared temporary folder (checked by ensure_private_temporary_dir before use).
QString temp_root() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative value, or one that names no existing folder, counts as unset.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir()) {
        return QDir(runtime).filePath(QStringLiteral("Qimu"));
    }
    return QDir(QDir::tempPath()).filePath(QStringLiteral("Qimu-%1").arg(::getuid()));
}

// Creates `path` 0700, or takes it as it is when it is a real folder of this user, narrowed to
// 0700. A link, another user's folder or anything else is refused.
void make_private_folder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // An existing name is no failure yet, since what holds it is examined next.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        throw Error(QStringLiteral("无法创建临时文件夹：%1").arg(path), ErrorKind::Io);
    }
    struct stat info {};
    // lstat describes a link itself, not its target, so a link to a folder fails S_ISDIR.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        throw Error(QStringLiteral("临时文件夹不安全，已拒绝使用：%1").arg(path), ErrorKind::Io);
    }
    // The mask includes the set-id and sticky bits, so a folder with mode 01700 is reset too.
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
        throw Error(QStringLiteral("临时文件夹不安全，已拒绝使用：%1").arg(path), ErrorKind::Io);
    }
}

// Removes the regular files directly inside `folder` that `matches` accepts and returns how many
// went; a missing folder gives 0. A file that cannot be removed is passed to `on_failure` and the
// sweep goes on.
template <class Matches, class OnFailure>
int remove_matching(const QString& folder, Matches matches, OnFailure on_failure) {
    QDir dir(folder);
    if (!dir.exists()) return 0;
    int removed = 0;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& info : entries) {
        // isFile follows a link to its target, so links are ruled out first. The System filter
        // also lists sockets and pipes, which isFile rejects.
        if (info.isSymLink() || !info.isFile() || !matches(info)) continue;
        if (QFile::remove(info.absoluteFilePath())) ++removed;
        else on_failure(info.absoluteFilePath());
    }
    return removed;
}

}  // namespace

// The user's pictures folder, else the documents folder, as the desktop names them; the home
// folder when neither exists.
QString import_start_folder() {
    const QString pictures = platform::existing_user_folder(platform::UserFolder::pictures);
    return pictures.isEmpty() ? platform::dialog_start_folder(platform::UserFolder::documents) : pictures;
}

bool is_development_build() {
#ifdef QIMU_DEVELOPMENT_BUILD
    return true;
#else
    return false;
#endif
}

QString application_data_dir() {
    const QString env = env_folder("QIMU_DATA_DIR");
    if (!env.isEmpty()) return env;
    if (!is_development_build()) return QDir::home().filePath(QStringLiteral("Documents/Orvane/data"));
    return QDir(program_dir()).filePath(QStringLiteral("data"));
}

QString application_log_dir() {
    const QString env = env_folder("QIMU_LOG_DIR");
    if (!env.isEmpty()) return env;
    return app_paths().data_dir;
}

// With the program in /usr/bin, assets/x becomes /usr/share/qimu/assets/x. An installed build
// falls back to the program folder when that file is missing; the fallback is not checked, so the
// returned path may not exist.
QString resource_path(const QString& relative) {
    const QString installed = QDir(program_dir()).filePath(QStringLiteral("../share/qimu/") + relative);
    if (!is_development_build() && QFileInfo::exists(installed)) return QDir::cleanPath(installed);
    return QDir(program_dir()).filePath(relative);
}

const AppPaths& app_paths() {
    // The first caller runs the lambda and concurrent callers wait for it, so overrides must be in
    // the environment before that call.
    static const AppPaths paths = [] {
        AppPaths p;
        p.data_dir = application_data_dir();
        const QDir root(p.data_dir);
        p.image_dir = root.filePath(QStringLiteral("images"));
        p.thumb_dir = root.filePath(QStringLiteral("thumbs"));
        p.db_path = root.filePath(QStringLiteral("orvane.db"));
        // Repeats the rule of application_log_dir instead of calling it: that function falls back
        // to app_paths(), which would enter this initialiser again.
        const QString log_env = env_folder("QIMU_LOG_DIR");
        p.log_dir = log_env.isEmpty() ? p.data_dir : log_env;
        p.log_file = QDir(p.log_dir).filePath(QStringLiteral("qimu.log"));
        p.import_start_dir = import_start_folder();
        p.icon_path = resource_path(QStringLiteral("assets/icons/qimu_icon.ico"));
        return p;
    }();
    return paths;
}

QString website_bookmarks_path() {
    return QDir(application_data_dir()).filePath(QStringLiteral("website_bookmarks.json"));
}

QString screenshot_temporary_dir() { return QDir(temp_root()).filePath(QStringLiteral("screenshot-staging")); }

QString image_share_cache_dir() { return QDir(temp_root()).filePath(QStringLiteral("image-share-cache")); }

void ensure_private_temporary_dir(const QString& folder) {
    const QString root = QDir::cleanPath(temp_root());
    // Cleaning resolves ".." in the text, so a path that climbs out of the root is compared by
    // where it ends up.
    const QString target = QDir::cleanPath(folder);
    // The added slash keeps a sibling such as Qimu-old from passing as a folder below Qimu.
    if (target != root && !target.startsWith(root + QLatin1Char('/'))) {
        throw Error(QStringLiteral("临时文件夹不安全，已拒绝使用：%1").arg(folder), ErrorKind::Io);
    }
    // The parent of the root (the runtime or the shared temporary folder) is the system's.
    make_private_folder(root);
    QString path = root;
    // Goes down one level at a time, because a link in the middle of the path would lead the
    // deeper folders elsewhere.
    for (const QString& part : target.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        make_private_folder(path);
    }
}

int cleanup_stale_image_share_files(qint64 max_age_seconds) {
    // A negative age counts as 0; otherwise the cutoff would lie in the future and take in fresh
    // files.
    const QDateTime cutoff = QDateTime::currentDateTime().addSecs(-std::max<qint64>(0, max_age_seconds));
    return remove_matching(
        image_share_cache_dir(),
        [&](const QFileInfo& info) {
            // Must agree with the names share_file_name makes in image_decoding.cpp.
            return info.fileName().startsWith(QLatin1String("qimu-share-")) &&
                   info.suffix().compare(QLatin1String("png"), Qt::CaseInsensitive) == 0 &&
                   info.fileName().endsWith(QLatin1String(".") + info.suffix()) &&
                   info.lastModified() < cutoff;
        },
        [](const QString& path) {
            get_logger().warning(QStringLiteral("Unable to clean stale clipboard share file: %1").arg(path));
        });
}

int cleanup_stale_screenshot_files(qint64 max_age_seconds) {
    const QDateTime cutoff = QDateTime::currentDateTime().addSecs(-std::max<qint64>(0, max_age_seconds));
    return remove_matching(
        screenshot_temporary_dir(),
        [&](const QFileInfo& info) {
            // The bound is inclusive, unlike the one for share files: a file stamped exactly at
            // the cutoff is removed.
            return info.fileName().startsWith(QLatin1String("Screenshot_")) && info.lastModified() <= cutoff;
        },
        [](const QString& path) {
            get_logger().log(LogLevel::Warning, QStringLiteral("Could not clean stale screenshot file: %1").arg(path),
                             QStringLiteral("Traceback: could not remove %1").arg(path));
        });
}

QString autostart_command(const std::optional<QString>& executable_path) {
    const QString path = executable_path.value_or(current_executable());
    // The path is only wrapped in quotes, not escaped, so a quote inside it would end the argument
    // early.
    if (path.contains(QLatin1Char('"'))) throw Error(QStringLiteral("应用路径不能包含双引号。"), ErrorKind::Validation);
    return QStringLiteral("\"%1\" --autostart").arg(QDir::toNativeSeparators(path));
}

// Asks with the command of the running executable, whatever path set_autostart_enabled was last
// given.
bool is_autostart_enabled() { return platform::make_autostart()->is_enabled(autostart_command()); }

void set_autostart_enabled(bool enabled, const std::optional<QString>& executable_path) {
    // Built first, so a refused path throws before the autostart entry is touched, also when
    // disabling.
    const QString command = autostart_command(executable_path);
    platform::make_autostart()->set_enabled(enabled, command);
}

QString value(const QVariantMap& record, const QString& key, const QString& fallback) {
    const auto it = record.constFind(key);
    if (it == record.constEnd()) return fallback;
    if (!it->isValid() || it->isNull()) return QString();
    // Qt's toString would turn 1.0 into "1" and true into "true", so doubles and booleans are
    // written separately.
    if (it->typeId() == QMetaType::Double) {
        return QString::fromStdString(python_float_repr(it->toDouble()));
    }
    if (it->typeId() == QMetaType::Bool) return it->toBool() ? QStringLiteral("True") : QStringLiteral("False");
    return it->toString();
}

// Order and duplicates are kept: "a; b,,a" gives a, b, a.
QStringList split_values(const QString& raw) {
    QString text = raw;
    text.replace(QLatin1Char(';'), QLatin1Char(','));
    QStringList out;
    for (const QString& piece : text.split(QLatin1Char(','))) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) out << trimmed;
    }
    return out;
}

// Letters are taken in either case. Other text is read as a number and loses its fraction: "4.9"
// gives A, 7 gives S, 2 and 1 both give C, and 0.9, negative numbers and unreadable text give "".
QString normalize_asset_rating(const QVariant& raw) {
    const QString text = (!raw.isValid() || raw.isNull()) ? QString() : raw.toString().trimmed().toUpper();
    if (text == QLatin1String("S") || text == QLatin1String("A") || text == QLatin1String("B") ||
        text == QLatin1String("C")) {
        return text;
    }
    bool ok = false;
    const double score = text.toDouble(&ok);
    if (!ok || !std::isfinite(score)) return {};
    const double whole = std::trunc(score);
    if (whole >= 5) return QStringLiteral("S");
    if (whole == 4) return QStringLiteral("A");
    if (whole == 3) return QStringLiteral("B");
    if (whole >= 1) return QStringLiteral("C");
    return {};
}

// Moving b from index 1 to 3 in a, b, c, d gives 2: once b is taken out, d has moved down to 2,
// and inserting there yields a, c, b, d. Without a source index nothing is removed from this
// group, so only negative values are adjusted. There is no upper limit; the caller must keep the
// index within the list.
int adjusted_same_group_drop_index(int new_index, std::optional<int> source_index) {
    int target = std::max(0, new_index);
    if (source_index && target > *source_index) --target;
    return target;
}

}  // namespace qimu
