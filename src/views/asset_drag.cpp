/*
 * Writes and reads the payload by which assets are dragged between views, and picks local files
 * out of drops from outside. Ids travel as a JSON array under a private MIME type, and the reader
 * accepts more spellings of a number than the writer produces.
 */
#include "views/asset_drag.h"

#include <cmath>

#include <QUrl>

#include "core/json.h"

namespace qimu {

// An empty list gives "[]", which parse_asset_ids() reads back as an empty list and not as
// nullopt.
QByteArray asset_ids_payload(const QList<qint64>& ids) {
    QByteArray out("[");
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ", ";
        out += QByteArray::number(ids[i]);
    }
    out += ']';
    return out;
}

std::unique_ptr<QMimeData> asset_ids_mime_data(const QList<qint64>& ids) {
    auto mime = std::make_unique<QMimeData>();
    mime->setData(ASSET_MIME_TYPE, asset_ids_payload(ids));
    return mime;
}

std::optional<QList<qint64>> parse_asset_ids(const QByteArray& payload) {
    Json doc;
    try {
        doc = parse_json(payload);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_array()) return std::nullopt;
    QList<qint64> ids;
    for (const auto& element : doc) {
        // Every element must read as an integer, as int() would take it: integers, whole-valued
        // floats truncated, digit strings.
        if (element.is_number_integer()) {
            ids.append(element.get<qint64>());
        } else if (element.is_number_float() && std::isfinite(element.get<double>())) {
            // 12.0 becomes 12. Infinite and NaN values fail the test above and reject the payload.
            ids.append(static_cast<qint64>(std::trunc(element.get<double>())));
        } else if (element.is_string()) {
            bool ok = false;
            // " 12 " reads as 12, while "12a" fails.
            const qint64 id = QString::fromStdString(element.get<std::string>()).trimmed().toLongLong(&ok);
            if (!ok) return std::nullopt;
            ids.append(id);
        } else if (element.is_boolean()) {
            ids.append(element.get<bool>() ? 1 : 0);
        } else {
            // One unreadable element, such as null or a nested array, rejects the whole payload,
            // so a drop never acts on part of a selection.
            return std::nullopt;
        }
    }
    return ids;
}

QStringList local_file_paths(const QMimeData* mime) {
    QStringList paths;
    // A null pointer or data without URLs gives an empty list.
    if (mime == nullptr || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            const QString path = url.toLocalFile();
            if (!path.isEmpty()) paths.append(path);
        }
    }
    return paths;
}

QString import_target_or_default(const QString& name) {
    return name.isEmpty() ? DEFAULT_IMPORT_TARGET_NAME : name;
}

QString import_drop_prompt(const QString& target_name) {
    return QStringLiteral("释放以导入到：") + import_target_or_default(target_name);
}

}  // namespace qimu
