#include "core/owned_paths.h"

#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QStringList>

#include "core/logging.h"

namespace qimu {

namespace {

QString absolute(const QString& path) {
    return QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
}

std::optional<QString> real_path(const QString& path) {
    char* real = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!real) return std::nullopt;
    QString out = QFile::decodeName(real);
    std::free(real);
    return out;
}

// The absolute `path` with its deepest reachable part resolved by the system (links, "." and "..")
// and the rest appended as written, cleaned: a part that cannot be reached holds nothing anyway.
QString resolved_as_far_as_reachable(const QString& path) {
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype kept = parts.size(); kept > 0; --kept) {
        if (const auto real = real_path(QLatin1Char('/') + parts.first(kept).join(QLatin1Char('/')))) {
            if (kept == parts.size()) return *real;
            return QDir::cleanPath(*real + QLatin1Char('/') + parts.sliced(kept).join(QLatin1Char('/')));
        }
    }
    return QDir::cleanPath(QLatin1Char('/') + parts.join(QLatin1Char('/')));
}

}  // namespace

QString reached_path(const QString& path) {
    if (path.isEmpty()) return {};
    const QString full = absolute(path);
    const qsizetype slash = full.lastIndexOf(QLatin1Char('/'));
    const QString name = full.mid(slash + 1);
    // "dir/", "dir/." and "dir/.." name the folder they lead to, never a link on the way.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return resolved_as_far_as_reachable(full);
    }
    const QString parent = resolved_as_far_as_reachable(full.left(slash));
    return parent.endsWith(QLatin1Char('/')) ? parent + name : parent + QLatin1Char('/') + name;
}

std::optional<QString> path_inside_folder(const QString& path, const QString& folder) {
    if (folder.isEmpty()) return std::nullopt;
    const QString reached = reached_path(path);
    if (reached.isEmpty()) return std::nullopt;
    QString root = resolved_as_far_as_reachable(absolute(folder));
    if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
    if (reached.size() <= root.size() || !reached.startsWith(root)) return std::nullopt;
    return reached.mid(root.size());
}

bool may_delete_stored_path(const QString& path, const QString& folder, const Logger& logger) {
    if (path_inside_folder(path, folder)) return true;
    logger.warning(
        QStringLiteral("Left %1 in place: it lies outside %2, the folder this store manages").arg(path, folder));
    return false;
}

}  // namespace qimu
