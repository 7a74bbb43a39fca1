/*
 * Stores links between two typed items as rows of the `resource_links` table and reads them back
 * from either end. A write validates types and ids, asks the resolver about both endpoints, then
 * runs in a transaction that commits only if the repository is still writable. A read collects the
 * matching rows first and then adds the current title, module and state of the item at the other
 * end. Each operation opens its own connection, so what the calls share is the path, the resolver
 * and the writable flag.
 */
#include "library/resource_links.h"

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <QDateTime>
#include <QFileInfo>
#include <QUuid>

#include "core/json.h"
#include "core/sqlite.h"

namespace qimu {

namespace {

// Returns the trimmed key, so callers must go on with the result and not with their argument. An
// unknown or empty type throws before any database is opened.
QString validated_type(const QString& type) {
    const QString trimmed = type.trimmed();
    if (!is_resource_type(trimmed)) throw ResourceLinkError(QStringLiteral("不支持的资源类型：") + trimmed);
    return trimmed;
}

// An invalid or null variant becomes an empty text, which `add_link` refuses as a missing id. An
// integer 42 becomes "42", so numeric and text ids compare alike.
QString id_text(const QVariant& id) { return id.isValid() && !id.isNull() ? id.toString() : QString(); }

QString label_or_type(const QString& type) {
    const QString label = resource_type_label(type);
    return label.isEmpty() ? type : label;
}

// The offset is appended by hand because the format string has none; the time is already UTC. The
// fixed width makes text order equal time order, which `links_for` relies on when it sorts by
// `created_at`.
QString utc_now_text() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

}  // namespace

// The single source of the known types: `resource_types`, `resource_type_label` and
// `is_resource_type` all derive from it, so a new type is added here alone. The key is what gets
// stored in the rows, so changing one would detach existing links from their type.
const QList<std::pair<QString, QString>>& resource_type_labels() {
    static const QList<std::pair<QString, QString>> labels = {
        {QStringLiteral("asset"), QStringLiteral("素材")},
        {QStringLiteral("inspiration_board"), QStringLiteral("灵感板")},
        {QStringLiteral("inspiration_board_item"), QStringLiteral("灵感板卡片")},
        {QStringLiteral("color_card"), QStringLiteral("色卡")},
        {QStringLiteral("material_card"), QStringLiteral("材质卡")},
        {QStringLiteral("hardware_card"), QStringLiteral("五金卡")},
        {QStringLiteral("competitor_card"), QStringLiteral("竞品卡")},
        {QStringLiteral("planning_card"), QStringLiteral("系列企划卡")},
        {QStringLiteral("file_library_item"), QStringLiteral("文件库")},
        {QStringLiteral("workflow_project"), QStringLiteral("工作流项目")},
        {QStringLiteral("workflow_attachment"), QStringLiteral("工作流附件")},
        {QStringLiteral("exported_pptx"), QStringLiteral("导出的 PPTX")},
        {QStringLiteral("version_record"), QStringLiteral("版本记录")},
    };
    return labels;
}

const QStringList& resource_types() {
    // Built once, on the first call, and keeps the order of the label table.
    static const QStringList types = [] {
        QStringList out;
        for (const auto& [type, label] : resource_type_labels()) out << type;
        return out;
    }();
    return types;
}

QString resource_type_label(const QString& type) {
    for (const auto& [key, label] : resource_type_labels()) {
        if (key == type) return label;
    }
    return {};
}

bool is_resource_type(const QString& type) { return resource_types().contains(type); }

ResourceLinkRepository::ResourceLinkRepository(QString database_path, ResourceResolver resolver, bool writable)
    : database_path_(std::move(database_path)), resolver_(std::move(resolver)), writable_(writable) {
    // Construction fails when the links table is absent, so the other methods can query it without
    // checking again.
    _check_schema();
}

// The access mode follows `writable_` at the moment of the call, so a switch by `set_writable`
// takes effect from the next connection. The caller owns the connection, and it closes when the
// pointer goes out of scope.
std::unique_ptr<SQLite::Database> ResourceLinkRepository::_connect() const {
    SqliteOptions options;
    options.read_only = !writable_;
    options.busy_timeout_ms = 15000;
    // SQLite keeps this setting per connection, so it has to be requested on every open.
    options.foreign_keys = true;
    auto db = open_sqlite(writable_ ? database_path_ : QFileInfo(database_path_).absoluteFilePath(), options);
    db->exec("PRAGMA busy_timeout = 15000");
    return db;
}

void ResourceLinkRepository::_check_schema() const {
    auto db = _connect();
    if (!sqlite_table_exists(*db, QStringLiteral("resource_links"))) {
        throw ResourceLinkError(QStringLiteral("主资料库缺少 resource_links 表，请先完成兼容迁移"),
                                ErrorKind::Corruption);
    }
}

// The return type is deduced from the body, so this definition must stay above the methods that
// call it. `work` runs inside the transaction and must return a value; if it throws, the commit is
// not reached.
template <class Work>
auto ResourceLinkRepository::_write(Work&& work) {
    if (!writable_) throw ResourceLinkReadOnlyError();
    auto db = _connect();
    ImmediateTransaction transaction(*db);
    auto result = work(*db);
    // The window may have switched to read-only while this transaction waited for the lock.
    if (!writable_) throw ResourceLinkReadOnlyError();
    transaction.commit();
    return result;
}

QString ResourceLinkRepository::add_link(const QString& source_type, const QVariant& source_id,
                                         const QString& target_type, const QVariant& target_id,
                                         const QString& link_type, const QString& title, const QString& note,
                                         std::optional<qint64> sort_order) {
    const QString s_type = validated_type(source_type);
    const QString t_type = validated_type(target_type);
    // Trimming comes before the checks below: with one type on both sides, the ids " 7" and 7 both
    // become "7" and are refused as a link to itself.
    const QString s_id = id_text(source_id).trimmed();
    const QString t_id = id_text(target_id).trimmed();
    if (s_id.isEmpty() || t_id.isEmpty()) throw ResourceLinkError(QStringLiteral("资源 ID 不能为空"));
    if (s_type == t_type && s_id == t_id) throw ResourceLinkError(QStringLiteral("资源不能关联到自身"));

    const ResourceState source_state = resolver_(s_type, s_id);
    // The target is resolved only when the source exists. For a missing source the empty state is
    // never reported, because the loop below throws on the source first.
    const ResourceState target_state = source_state.exists ? resolver_(t_type, t_id) : ResourceState{};
    for (const auto& [state, type, id] :
         {std::tuple{source_state, s_type, s_id}, std::tuple{target_state, t_type, t_id}}) {
        if (!state.exists) {
            throw ResourceLinkError(QStringLiteral("资源不存在，不能创建孤立关联：") + label_or_type(type) +
                                    QLatin1Char(' ') + id);
        }
    }

    // `Id128` gives 32 hex digits without braces or hyphens.
    const QString link_id = QUuid::createUuid().toString(QUuid::Id128);
    const QString now = utc_now_text();
    QString kind = link_type.trimmed();
    if (kind.isEmpty()) kind = QStringLiteral("related");
    QString stored_title = title.trimmed();
    // Keeps the target's present title as a fallback for `links_for`, for when the resolver can no
    // longer supply one.
    if (stored_title.isEmpty()) stored_title = target_state.title;

    try {
        return _write([&](SQLite::Database& db) {
            qint64 order = 0;
            if (sort_order) {
                order = *sort_order;
            } else {
                // The next position among the links of this source: existing orders 0, 1 and 4
                // give 5, and a source without links gives 0, since MAX is then NULL. Reading it
                // in the same transaction as the insert keeps another writer from taking the same
                // position in between.
                SQLite::Statement next(db,
                                       "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM resource_links "
                                       "WHERE source_type = ? AND source_id = ?");
                next.bind(1, to_std(s_type));
                next.bind(2, to_std(s_id));
                // An aggregate without GROUP BY yields exactly one row, so the result needs no
                // check.
                next.executeStep();
                order = next.getColumn(0).getInt64();
            }
            SQLite::Statement insert(db,
                                     "INSERT INTO resource_links (id, source_type, source_id, target_type, "
                                     "target_id, link_type, title, note, sort_order, created_at, updated_at) "
                                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            int index = 1;
            for (const QString& value : {link_id, s_type, s_id, t_type, t_id, kind, stored_title, note.trimmed()}) {
                insert.bind(index++, to_std(value));
            }
            // `qint64` is `long long`; where `int64_t` is `long`, an uncast value would fit
            // several `bind` overloads equally well and not compile.
            insert.bind(index++, static_cast<int64_t>(order));
            insert.bind(index++, to_std(now));
            insert.bind(index++, to_std(now));
            insert.exec();
            return link_id;
        });
    } catch (const SQLite::Exception& error) {
        // The low byte is the primary result code, so extended codes match too: a unique
        // violation, 2067, masks to 19, SQLITE_CONSTRAINT. Other database errors pass through
        // unchanged.
        if ((error.getErrorCode() & 0xff) == SQLITE_CONSTRAINT) {
            throw ResourceLinkError(QStringLiteral("该关联已存在或不符合关联规则"));
        }
        throw;
    }
}

bool ResourceLinkRepository::remove_link(const QString& link_id) {
    return _write([&](SQLite::Database& db) {
        SQLite::Statement remove(db, "DELETE FROM resource_links WHERE id = ?");
        remove.bind(1, to_std(link_id));
        // `exec` returns the number of rows changed, so an unknown id gives false and no error.
        return remove.exec() == 1;
    });
}

QList<QVariantMap> ResourceLinkRepository::links_for(const QString& resource_type, const QVariant& resource_id) const {
    const QString type = validated_type(resource_type);
    const QString id = id_text(resource_id);
    QList<QVariantMap> rows;
    {
        auto db = _connect();
        // The numbered parameters let two binds serve all six places. A row matches the OR once,
        // so no link is listed twice, and the CASE puts rows where the resource is the source
        // first.
        SQLite::Statement query(*db,
                                "SELECT * FROM resource_links "
                                "WHERE (source_type = ?1 AND source_id = ?2) OR (target_type = ?1 AND target_id = ?2) "
                                "ORDER BY CASE WHEN source_type = ?1 AND source_id = ?2 THEN 0 ELSE 1 END, "
                                "sort_order, created_at");
        query.bind(1, to_std(type));
        query.bind(2, to_std(id));
        while (query.executeStep()) rows << row_to_map(query);
    }
    // The resolver runs after the connection is closed: it may open the other modules' databases.
    for (QVariantMap& row : rows) {
        const bool forward = row.value(QStringLiteral("source_type")).toString() == type &&
                             row.value(QStringLiteral("source_id")).toString() == id;
        const QString end = forward ? QStringLiteral("target") : QStringLiteral("source");
        const QString other_type = row.value(end + QStringLiteral("_type")).toString();
        const QString other_id = row.value(end + QStringLiteral("_id")).toString();
        const ResourceState state = resolver_(other_type, other_id);
        // The title falls back in steps: the resolver's current one, then the stored one on
        // forward rows, then the bare id, so an entry for a vanished item can still be told apart.
        QString other_title = state.title;
        // The stored title names the target; on a reverse row the other endpoint is the source, and
        // showing the target's title there would show the asked item's own name.
        if (other_title.isEmpty() && forward) other_title = row.value(QStringLiteral("title")).toString();
        if (other_title.isEmpty()) other_title = other_id;
        QString other_module = state.module;
        if (other_module.isEmpty()) other_module = label_or_type(other_type);
        row.insert(QStringLiteral("direction"), forward ? QStringLiteral("forward") : QStringLiteral("reverse"));
        row.insert(QStringLiteral("other_type"), other_type);
        row.insert(QStringLiteral("other_id"), other_id);
        row.insert(QStringLiteral("other_title"), other_title);
        row.insert(QStringLiteral("other_module"), other_module);
        // A missing item is reported as missing even if its state also says trashed.
        row.insert(QStringLiteral("state"), !state.exists   ? QStringLiteral("missing")
                                            : state.trashed ? QStringLiteral("trashed")
                                                            : QStringLiteral("active"));
    }
    return rows;
}

// Counts the links that point at the resource without asking the resolver, so links from missing
// or trashed sources are included. No match gives 0.
qint64 ResourceLinkRepository::reverse_count(const QString& resource_type, const QVariant& resource_id) const {
    const QString type = validated_type(resource_type);
    auto db = _connect();
    SQLite::Statement query(*db, "SELECT COUNT(*) FROM resource_links WHERE target_type = ? AND target_id = ?");
    query.bind(1, to_std(type));
    query.bind(2, to_std(id_text(resource_id)));
    query.executeStep();
    return query.getColumn(0).getInt64();
}

}  // namespace qimu
