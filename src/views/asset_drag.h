#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QMimeData>
#include <QString>
#include <QStringList>

// The drag format in which the library's views hand assets to the navigation tree and to boards,
// and the reading of file drops from outside.

namespace qimu {

inline const QString ASSET_MIME_TYPE = QStringLiteral("application/x-qimu-assets");
inline const QString DEFAULT_IMPORT_TARGET_NAME = QStringLiteral("未分类");

// "[12, 5]": a JSON array of the ids, a comma and a blank between elements, UTF-8.
QByteArray asset_ids_payload(const QList<qint64>& ids);
std::unique_ptr<QMimeData> asset_ids_mime_data(const QList<qint64>& ids);
// The ids of an asset drag; nullopt when the data is not a JSON array of integers.
std::optional<QList<qint64>> parse_asset_ids(const QByteArray& payload);

// Local file paths among the drop's URLs, in order; web links are left out.
QStringList local_file_paths(const QMimeData* mime);
// "释放以导入到：" plus the folder name, an empty name counting as "未分类".
QString import_drop_prompt(const QString& target_name);
QString import_target_or_default(const QString& name);

}  // namespace qimu
