#include "ai/ppt/ai_ppt_assets.h"

#include <QDir>
#include <QFileInfo>

namespace qimu {
namespace {

// Canonical form of a path that may not exist yet: the longest existing prefix is resolved
// through its symbolic links, the rest is appended as written.
QString resolve_path(const QString& path) {
    QString prefix = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    QString rest;
    while (!QFileInfo::exists(prefix)) {
        const qsizetype slash = prefix.lastIndexOf(u'/');
        if (slash <= 0) return QDir::cleanPath(QStringLiteral("/") + prefix.mid(slash + 1) + rest);
        rest.prepend(prefix.mid(slash));
        prefix.truncate(slash);
    }
    const QString canonical = QFileInfo(prefix).canonicalFilePath();
    return QDir::cleanPath((canonical.isEmpty() ? prefix : canonical) + rest);
}

bool file_exists(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

}  // namespace

QString resolved_slot_path(const QString& root, const QString& project_attachment_path) {
    QString relative = project_attachment_path;
    relative.replace(u'\\', u'/');
    const QString base = resolve_path(root);
    const QString resolved = resolve_path(QDir(root).filePath(relative));
    const bool inside = resolved.startsWith(base) &&
                        (resolved.size() == base.size() || resolved.at(base.size()) == u'/' || base.endsWith(u'/'));
    return inside ? resolved : QString();
}

void hydrate_project_image_paths(PptProject& project, const QString& root) {
    for (PptSlide& slide : project.slides) {
        for (ImageSlot& slot : slide.image_slots) {
            if (!slot.project_attachment_path.isEmpty()) {
                slot.source_path = resolved_slot_path(root, slot.project_attachment_path);
                slot.missing = !file_exists(slot.source_path);
            } else {
                slot.missing = !slot.source_path.isEmpty() && !file_exists(slot.source_path);
            }
        }
    }
}

}  // namespace qimu
