// The user's documents kept in folders of their own (版单, AI PPT projects, AI image
// conversations), as complete-library packages carry them.
#include <QSet>

#include "backup/backup_packages.h"
#include "core/json.h"
#include "core/text.h"

namespace qimu {

const QStringList& DOCUMENT_DIRECTORIES() {
    static const QStringList names = {QStringLiteral("pattern_sheets"), QStringLiteral("ai_ppt_projects"),
                                      QStringLiteral("ai-image-workbench")};
    return names;
}

QString document_folder_label(const QString& name) {
    if (name == QStringLiteral("pattern_sheets")) return QStringLiteral("版单");
    if (name == QStringLiteral("ai_ppt_projects")) return QStringLiteral("AI PPT 项目");
    if (name == QStringLiteral("ai-image-workbench")) return QStringLiteral("AI 图片会话");
    return name;
}

namespace backup_service {

QStringList _covered_documents(const Json& manifest) {
    QSet<QString> listed;
    if (manifest.is_object() && manifest.contains("document_folders") && manifest["document_folders"].is_array()) {
        for (const Json& item : manifest["document_folders"]) {
            if (item.is_string()) listed.insert(from_std(item.get<std::string>()));
        }
    }
    QStringList out;
    // Only names this build knows: a list can never widen what a restore replaces.
    for (const QString& name : DOCUMENT_DIRECTORIES()) {
        if (listed.contains(name)) out << name;
    }
    return out;
}

bool _is_live_database_file(const QString& relative) {
    if (relative == AI_IMAGE_DATABASE) return true;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (relative == AI_IMAGE_DATABASE + QLatin1String(suffix)) return true;
    }
    return false;
}

}  // namespace backup_service

}  // namespace qimu
