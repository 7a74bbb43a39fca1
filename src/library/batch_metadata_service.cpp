/*
 * Applies one set of field and folder changes to many assets in a SQLite database, records enough
 * history to reverse it, and reverses the newest such batch. A preview cleans the request and
 * derives a token from it; apply accepts that preview only when the token still matches its
 * contents. Apply and undo each run in one transaction on their own connection, so a batch takes
 * effect as a whole or not at all. Apply stores old and new values per asset, and undo compares
 * the new ones with the current row to spot later edits before it puts the old ones back. A
 * separate static helper suggests a year and model number from a file name.
 */
#include "library/batch_metadata_service.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDateTime>
#include <QMap>
#include <QUuid>

#include "core/sqlite.h"

namespace qimu {

namespace {

const QString OPERATION_TYPE = QStringLiteral("metadata_update");
const QString STATUS_RUNNING = QStringLiteral("running");
const QString STATUS_COMMITTED = QStringLiteral("committed");
const QString STATUS_UNDONE = QStringLiteral("undone");
const QString ACTION_APPLY = QStringLiteral("执行批处理");
const QString ACTION_UNDO = QStringLiteral("撤销批处理");

// Holds the one hook shared by the whole process. Returning a reference lets set_step_hook assign
// through it and apply test and call it; an empty function means no hook is set.
std::function<void(int)>& step_hook() {
    static std::function<void(int)> hook;
    return hook;
}

// Gatekeeper for names that end up as column names in SQL text. Both clean_changes and
// write_fields rely on it, because a column name cannot be bound as a parameter.
bool is_batch_field(const QString& name) {
    return std::any_of(EDITABLE_FIELDS.begin(), EDITABLE_FIELDS.end(),
                       [&](const BatchField& field) { return field.name == name; });
}

// Changed batch fields in EDITABLE_FIELDS order; the folder pseudo-field is left out.
QStringList changed_fields(const QVariantMap& changes) {
    QStringList out;
    for (const BatchField& field : EDITABLE_FIELDS) {
        if (changes.contains(field.name)) out.append(field.name);
    }
    return out;
}

bool changes_folder(const QVariantMap& changes) { return changes.contains(FOLDER_FIELD); }

// Returns nullopt both when the folder key is absent and when it holds null, which means leaving
// every folder. Callers that must tell the two apart check changes_folder first.
std::optional<qint64> target_folder(const QVariantMap& changes) {
    const QVariant value = changes.value(FOLDER_FIELD);
    if (!value.isValid() || value.isNull()) return std::nullopt;
    return value.toLongLong();
}

QString new_id() { return QUuid::createUuid().toString(QUuid::Id128); }

// The fixed-width UTC form makes text order equal time order, which the ORDER BY clauses on
// created_at and committed_at depend on.
QString utc_now() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

std::unique_ptr<SQLite::Database> open_db(const QString& path, bool writable) {
    SqliteOptions options;
    options.read_only = !writable;
    options.create = false;
    options.busy_timeout_ms = BATCH_BUSY_TIMEOUT_MS;
    options.foreign_keys = true;
    return open_sqlite(path, options);
}

// Normalises a folder choice to a 64-bit id or to a null QVariant, the marker for "no folder".
// Blank text counts as null, " 12 " becomes 12, and text that is not a whole number or does not
// fit 64 bits is refused. Whether the folder exists is checked later by folder_usable.
QVariant clean_folder_value(const QVariant& raw) {
    if (!raw.isValid() || raw.isNull()) return QVariant();
    bool ok = false;
    qint64 id = 0;
    switch (raw.typeId()) {
        case QMetaType::Double:
        case QMetaType::Float: {
            // A finite fraction is cut toward zero, so 7.9 becomes 7.
            const double d = raw.toDouble();
            ok = std::isfinite(d);
            id = static_cast<qint64>(d);
            break;
        }
        case QMetaType::Bool:
            ok = false;
            break;
        default: {
            const QString text = raw.toString().trimmed();
            if (text.isEmpty()) return QVariant();
            id = text.toLongLong(&ok);
        }
    }
    if (!ok) throw BatchOperationError(QStringLiteral("目标文件夹不存在或不可用"));
    return QVariant::fromValue<qlonglong>(id);
}

// Brings a request into the one form that the token, the history and the UPDATE share. Running it
// on its own output changes nothing, and apply uses that to recognise a cleaned preview. An
// unknown key or an empty map throws.
QVariantMap clean_changes(const QVariantMap& changes) {
    QVariantMap cleaned;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.key() == FOLDER_FIELD) {
            cleaned.insert(it.key(), clean_folder_value(it.value()));
        } else if (is_batch_field(it.key())) {
            const QVariant& raw = it.value();
            // A null value becomes empty text, so the field is cleared rather than skipped.
            cleaned.insert(it.key(), (!raw.isValid() || raw.isNull()) ? QString() : raw.toString().trimmed());
        } else {
            throw BatchOperationError(QStringLiteral("不允许批量修改字段：") + it.key());
        }
    }
    if (cleaned.isEmpty()) throw BatchOperationError(QStringLiteral("请至少选择一个要修改的字段"));
    return cleaned;
}

// Writes the changes for hashing and for the history row. A null folder is kept as JSON null, for
// example {"folder_id":null,"year":"2024"}, so that latest_committed can still see from the key
// that the batch touched folders.
Json changes_to_json(const QVariantMap& changes) {
    Json out = Json::object();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.key() == FOLDER_FIELD) {
            const auto folder = target_folder(changes);
            out[to_std(it.key())] = folder ? Json(*folder) : Json(nullptr);
        } else {
            out[to_std(it.key())] = to_std(it.value().toString());
        }
    }
    return out;
}

Json id_list_json(const QList<qint64>& ids) {
    Json out = Json::array();
    for (qint64 id : ids) out.push_back(id);
    return out;
}

Json pairs_json(const QList<std::pair<QString, QString>>& pairs) {
    Json out = Json::object();
    for (const auto& [key, value] : pairs) out[to_std(key)] = to_std(value);
    return out;
}

// Turns [5, 2, 5] into [2, 5]. With duplicates gone, comparing the row count with the id count
// reveals missing assets, and the token does not depend on selection order.
QList<qint64> distinct_sorted(QList<qint64> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

QString ids_text(const QList<qint64>& ids) {
    return QString::fromUtf8(BatchMetadataService::canonical_json(id_list_json(ids)));
}

struct AssetRow {
    qint64 id = 0;
    QString name;
    QString model_no;
    bool deleted = false;
    // Current text of each batch field, keyed by column name.
    QMap<QString, QString> values;

    QString display_name() const {
        if (!name.isEmpty()) return name;
        if (!model_no.isEmpty()) return model_no;
        return QStringLiteral("素材 ") + QString::number(id);
    }
};

// The column order is a contract with read_asset_row: four fixed columns first, then the batch
// fields in EDITABLE_FIELDS order from index 4.
QString asset_select_sql() {
    QString sql = QStringLiteral("SELECT id, name, model_no, deleted");
    for (const BatchField& field : EDITABLE_FIELDS) sql += QStringLiteral(", ") + field.name;
    return sql + QStringLiteral(" FROM inspirations");
}

AssetRow read_asset_row(SQLite::Statement& q) {
    AssetRow row;
    row.id = q.getColumn(0).getInt64();
    row.name = column_text(q.getColumn(1));
    row.model_no = column_text(q.getColumn(2));
    row.deleted = q.getColumn(3).getInt64() != 0;
    for (int i = 0; i < EDITABLE_FIELDS.size(); ++i) {
        row.values.insert(EDITABLE_FIELDS[i].name, column_text(q.getColumn(4 + i)));
    }
    return row;
}

// The assets of `ids` that exist, in ascending id order.
QList<AssetRow> read_assets(SQLite::Database& db, const QList<qint64>& ids) {
    // The ids travel as one JSON array parameter that json_each unpacks, so the SQL stays the same
    // for any number of ids and does not run into SQLite's limit on bound parameters. Ids without
    // a row are simply absent from the result, and callers must compare sizes.
    SQLite::Statement q(
        db, (asset_select_sql() + QStringLiteral(" WHERE id IN (SELECT value FROM json_each(?)) ORDER BY id"))
                .toStdString());
    bind_value(q, 1, ids_text(ids));
    QList<AssetRow> rows;
    while (q.executeStep()) rows.append(read_asset_row(q));
    return rows;
}

std::optional<AssetRow> read_asset(SQLite::Database& db, qint64 id) {
    SQLite::Statement q(db, (asset_select_sql() + QStringLiteral(" WHERE id = ?")).toStdString());
    q.bind(1, static_cast<int64_t>(id));
    if (!q.executeStep()) return std::nullopt;
    return read_asset_row(q);
}

// The ascending order matters: drift_of compares this list element by element with the sorted
// stored one.
QList<qint64> folder_ids_of(SQLite::Database& db, qint64 asset_id) {
    SQLite::Statement q(db, "SELECT folder_id FROM asset_folders WHERE asset_id = ? ORDER BY folder_id");
    q.bind(1, static_cast<int64_t>(asset_id));
    QList<qint64> out;
    while (q.executeStep()) out.append(q.getColumn(0).getInt64());
    return out;
}

// False for a missing folder as well as for a system folder; neither may be the target of a batch.
bool folder_usable(SQLite::Database& db, qint64 folder_id) {
    SQLite::Statement q(db, "SELECT is_system FROM folders WHERE id = ?");
    q.bind(1, static_cast<int64_t>(folder_id));
    return q.executeStep() && q.getColumn(0).getInt64() == 0;
}

// Looser than folder_usable, since undo puts back memberships the asset already had and accepts
// system folders among them.
bool folder_exists(SQLite::Database& db, qint64 folder_id) {
    SQLite::Statement q(db, "SELECT 1 FROM folders WHERE id = ?");
    q.bind(1, static_cast<int64_t>(folder_id));
    return q.executeStep();
}

// Sets the asset's folders to exactly this list; an empty list removes it from all of them. The
// delete and the inserts are separate statements, so callers run this inside a transaction to
// avoid leaving an asset without its folders.
void replace_folders(SQLite::Database& db, qint64 asset_id, const QList<qint64>& folder_ids) {
    SQLite::Statement del(db, "DELETE FROM asset_folders WHERE asset_id = ?");
    del.bind(1, static_cast<int64_t>(asset_id));
    del.exec();
    SQLite::Statement ins(db, "INSERT OR IGNORE INTO asset_folders(asset_id, folder_id) VALUES (?, ?)");
    for (qint64 folder_id : folder_ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        ins.reset();
        ins.bind(1, static_cast<int64_t>(asset_id));
        ins.bind(2, static_cast<int64_t>(folder_id));
        ins.exec();
    }
}

// Writes `values` (batch field -> text) to the asset and stamps updated_at. Only batch fields
// become column names; anything else in stored history is refused rather than spliced into SQL.
void write_fields(SQLite::Database& db, qint64 asset_id, const QList<std::pair<QString, QString>>& values) {
    // A batch that changes only the folder has no field values, so the row and its updated_at stay
    // untouched here.
    if (values.isEmpty()) return;
    QString sql = QStringLiteral("UPDATE inspirations SET ");
    for (const auto& pair : values) {
        if (!is_batch_field(pair.first)) {
            throw BatchOperationError(QStringLiteral("批处理历史记录已损坏，无法安全撤销"), ErrorKind::Corruption);
        }
        sql += pair.first + QStringLiteral(" = ?, ");
    }
    // Each field above ended in a comma, and this assignment closes the list. With two fields the
    // values take parameters 1 and 2 and the id takes 3, which is where index stands after the
    // loop.
    sql += QStringLiteral("updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    SQLite::Statement q(db, sql.toStdString());
    int index = 1;
    for (const auto& pair : values) bind_value(q, index++, pair.second);
    q.bind(index, static_cast<int64_t>(asset_id));
    q.exec();
}

// Computes the before and after state of one asset without writing anything. Preview shows the
// result, while apply writes `after` and stores both sides, so the two agree on what a change
// means.
BatchSample make_sample(const AssetRow& row, const QVariantMap& changes, const QList<qint64>& folders_before) {
    BatchSample sample;
    sample.asset_id = row.id;
    sample.name = row.display_name();
    for (const QString& field : changed_fields(changes)) {
        sample.before.append({field, row.values.value(field)});
        sample.after.append({field, changes.value(field).toString()});
    }
    sample.folder_ids_before = folders_before;
    if (changes_folder(changes)) {
        const auto folder = target_folder(changes);
        // The target replaces all memberships instead of joining them: an asset in folders 3 and 5
        // with target 7 ends up in 7 alone.
        sample.folder_ids_after = folder ? QList<qint64>{*folder} : QList<qint64>{};
    } else {
        sample.folder_ids_after = folders_before;
    }
    return sample;
}

// Reads a stored field map back. Anything but an object is treated as damaged history, and a
// member that is not a string yields a null QString.
QList<std::pair<QString, QString>> json_text_pairs(const Json& object) {
    QList<std::pair<QString, QString>> out;
    if (!object.is_object()) {
        throw BatchOperationError(QStringLiteral("批处理历史记录已损坏，无法安全撤销"), ErrorKind::Corruption);
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        out.append({from_std(it.key()), it.value().is_string() ? from_std(it.value().get<std::string>()) : QString()});
    }
    return out;
}

// Lenient reader: a value that is not an array gives an empty list and entries that are not
// integers are dropped. Sorting matches the order of folder_ids_of.
QList<qint64> json_ids(const Json& list) {
    QList<qint64> out;
    if (!list.is_array()) return out;
    for (const Json& v : list) {
        if (v.is_number_integer()) out.append(v.get<qint64>());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One asset's history as undo needs it: the new values and folders_after serve to detect later
// edits, the old values and folders_before are what gets restored.
struct StoredItem {
    qint64 asset_id = 0;
    QList<std::pair<QString, QString>> old_values;
    QList<std::pair<QString, QString>> new_values;
    QList<qint64> folders_before;
    QList<qint64> folders_after;
};

struct StoredOperation {
    QString id;
    bool changes_folders = false;
    Json preview = Json::object();
    QList<StoredItem> items;
};

// Loads the newest batch that is committed and not yet undone, with its items in the order they
// were applied. Because undone batches are filtered out, repeated undos walk back through the
// history one batch at a time.
std::optional<StoredOperation> latest_committed(SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT id, field_changes_json, preview_json FROM batch_operations "
                        "WHERE status = 'committed' AND undone_at = '' ORDER BY committed_at DESC, id DESC LIMIT 1");
    if (!q.executeStep()) return std::nullopt;
    StoredOperation op;
    op.id = column_text(q.getColumn(0));
    const Json changes = parse_json(column_text(q.getColumn(1)).toUtf8());
    op.changes_folders = changes.is_object() && changes.contains(to_std(FOLDER_FIELD));
    // The preview text is informational and undo merely adds keys to it, so unreadable text falls
    // back to an empty object. The changes and item columns lie outside this catch, as undo cannot
    // work without them.
    try {
        op.preview = parse_json(column_text(q.getColumn(2)).toUtf8());
    } catch (const JsonError&) {
        op.preview = Json::object();
    }
    if (!op.preview.is_object()) op.preview = Json::object();

    SQLite::Statement items(db,
                            "SELECT asset_id, old_values_json, new_values_json, folder_ids_before_json, "
                            "folder_ids_after_json FROM batch_operation_items WHERE operation_id = ? "
                            "ORDER BY sort_order");
    bind_value(items, 1, op.id);
    while (items.executeStep()) {
        StoredItem item;
        item.asset_id = items.getColumn(0).getInt64();
        item.old_values = json_text_pairs(parse_json(column_text(items.getColumn(1)).toUtf8()));
        item.new_values = json_text_pairs(parse_json(column_text(items.getColumn(2)).toUtf8()));
        item.folders_before = json_ids(parse_json(column_text(items.getColumn(3)).toUtf8()));
        item.folders_after = json_ids(parse_json(column_text(items.getColumn(4)).toUtf8()));
        op.items.append(std::move(item));
    }
    return op;
}

// How the asset differs from what the batch left behind; empty when it still matches.
std::optional<BatchDriftedAsset> drift_of(SQLite::Database& db, const AssetRow& row, const StoredItem& item,
                                          bool changes_folders) {
    // Compares just what the batch wrote. If it set year to "2024" and the asset now says "2025",
    // "year" is listed; edits to fields outside the batch do not count, nor does an edit that was
    // later changed back to "2024".
    BatchDriftedAsset drift;
    drift.asset_id = row.id;
    drift.name = row.display_name();
    for (const auto& [field, value] : item.new_values) {
        if (row.values.value(field) != value) drift.fields.append(field);
    }
    // Folder moves made after a batch that left folders alone are not drift, since undoing that
    // batch will not touch them.
    if (changes_folders) drift.folders = folder_ids_of(db, row.id) != item.folders_after;
    if (drift.fields.isEmpty() && !drift.folders) return std::nullopt;
    return drift;
}

const QString STORED_ITEM_MISSING = QStringLiteral("部分素材已被永久删除，无法安全撤销");

}  // namespace

Json BatchSample::to_json() const {
    Json out = Json::object();
    out["asset_id"] = asset_id;
    out["name"] = to_std(name);
    out["before"] = pairs_json(before);
    out["after"] = pairs_json(after);
    out["folder_ids_before"] = id_list_json(folder_ids_before);
    out["folder_ids_after"] = id_list_json(folder_ids_after);
    return out;
}

BatchMetadataService::BatchMetadataService(QString database_path, bool writable)
    : database_path_(std::move(database_path)), writable_(writable) {
    // This connection serves the table check alone and closes when the constructor returns; the
    // other methods open their own, so no connection is shared between threads.
    auto db = open_db(database_path_, writable);
    if (!sqlite_table_exists(*db, QStringLiteral("batch_operations")) ||
        !sqlite_table_exists(*db, QStringLiteral("batch_operation_items"))) {
        throw BatchOperationError(QStringLiteral("主资料库缺少安全批处理历史表，请先完成兼容迁移"),
                                  ErrorKind::Corruption);
    }
}

void BatchMetadataService::set_step_hook(std::function<void(int)> hook) { step_hook() = std::move(hook); }

// The token is a hash of these bytes, so a change to this style changes every token and makes
// previews computed before it fail in apply.
QByteArray BatchMetadataService::canonical_json(const Json& value) {
    return to_json_text(value, JsonWriteStyle{-1, ",", ":", true, false});
}

// A version 5 UUID is a hash of namespace and name, so equal ids and changes give the same token
// on each call. It covers neither the assets' current values nor the samples.
QString BatchMetadataService::compute_token(const QList<qint64>& asset_ids, const QVariantMap& changes) {
    Json name = Json::object();
    name["asset_ids"] = id_list_json(asset_ids);
    name["changes"] = changes_to_json(changes);
    static const QUuid url_namespace(QStringLiteral("6ba7b811-9dad-11d1-80b4-00c04fd430c8"));
    return QUuid::createUuidV5(url_namespace, canonical_json(name)).toString(QUuid::Id128);
}

BatchPreview BatchMetadataService::preview(const QList<qint64>& asset_ids, const QVariantMap& changes,
                                           int sample_limit) const {
    // Ids and changes are normalised before the database is opened, and the token is computed from
    // these forms, not from the caller's input.
    const QList<qint64> ids = distinct_sorted(asset_ids);
    if (ids.isEmpty()) throw BatchOperationError(QStringLiteral("没有选择素材"));
    const QVariantMap cleaned = clean_changes(changes);

    auto db = open_db(database_path_, writable());
    const QList<AssetRow> rows = read_assets(*db, ids);
    if (rows.size() < ids.size()) throw BatchOperationError(QStringLiteral("部分素材已不存在，请刷新后重试"));
    if (std::any_of(rows.begin(), rows.end(), [](const AssetRow& r) { return r.deleted; })) {
        throw BatchOperationError(QStringLiteral("回收站素材不能批量修改"));
    }
    if (const auto folder = target_folder(cleaned); folder && !folder_usable(*db, *folder)) {
        throw BatchOperationError(QStringLiteral("目标文件夹不存在或不可用"));
    }

    BatchPreview result;
    result.asset_ids = ids;
    result.changes = cleaned;
    result.affected_count = static_cast<int>(ids.size());
    // At least one sample is made and never more than there are rows: a limit of 0 gives 1, and a
    // limit of 5 with 3 assets gives 3.
    const qsizetype limit = std::min<qsizetype>(std::max(sample_limit, 1), rows.size());
    for (qsizetype i = 0; i < limit; ++i) {
        result.samples.append(make_sample(rows[i], cleaned, folder_ids_of(*db, rows[i].id)));
    }
    result.preview_token = compute_token(ids, cleaned);
    return result;
}

BatchResult BatchMetadataService::apply(const BatchPreview& preview, const QString& confirmed_preview_token,
                                        const std::atomic_bool* cancel_event) {
    if (!writable()) throw BatchOperationReadOnlyError(ACTION_APPLY);
    // A preview that `preview` could not have produced is as stale as one of other values.
    const bool well_formed = !preview.asset_ids.isEmpty() && preview.asset_ids == distinct_sorted(preview.asset_ids) &&
                             !preview.changes.isEmpty() && clean_changes(preview.changes) == preview.changes;
    const QString expected = compute_token(preview.asset_ids, preview.changes);
    // The token is recomputed from the contents and must match both the preview's own and the one
    // the user confirmed.
    if (!well_formed || confirmed_preview_token != expected || preview.preview_token != expected) {
        throw BatchOperationError(QStringLiteral("批处理预览已失效，请重新预览并确认"));
    }
    auto cancelled = [&] { return cancel_event && cancel_event->load(); };
    if (cancelled()) throw BatchCancelled(QStringLiteral("批处理已取消，未修改任何数据"));

    const QString operation_id = new_id();
    const QString created_at = utc_now();
    auto db = open_db(database_path_, true);
    // The transaction opens before the assets are read, so the checks, the recorded old values and
    // the writes all see the same state. Any exception from here on leaves before commit().
    ImmediateTransaction transaction(*db);

    // Existence, trash state and target folder are checked again because they may have changed
    // since the preview.
    const QList<AssetRow> rows = read_assets(*db, preview.asset_ids);
    if (rows.size() < preview.asset_ids.size()) {
        throw BatchOperationError(QStringLiteral("预览后素材发生变化，请重新预览"));
    }
    if (std::any_of(rows.begin(), rows.end(), [](const AssetRow& r) { return r.deleted; })) {
        throw BatchOperationError(QStringLiteral("预览后素材进入回收站，请重新预览"));
    }
    const bool folder_change = changes_folder(preview.changes);
    if (const auto folder = target_folder(preview.changes); folder && !folder_usable(*db, *folder)) {
        throw BatchOperationError(QStringLiteral("预览后目标文件夹已不可用"));
    }

    Json preview_json = Json::object();
    preview_json["preview_token"] = to_std(preview.preview_token);
    Json samples = Json::array();
    for (const BatchSample& sample : preview.samples) samples.push_back(sample.to_json());
    preview_json["samples"] = samples;

    // The batch row goes in before the items that refer to its id. It starts as running with an
    // empty committed_at, and the final UPDATE turns it into a batch that undo can find.
    SQLite::Statement insert_op(*db,
                                "INSERT INTO batch_operations(id, operation_type, status, field_changes_json, "
                                "affected_count, preview_json, created_at, committed_at, undone_at) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, '', '')");
    bind_value(insert_op, 1, operation_id);
    bind_value(insert_op, 2, OPERATION_TYPE);
    bind_value(insert_op, 3, STATUS_RUNNING);
    bind_value(insert_op, 4, QString::fromUtf8(canonical_json(changes_to_json(preview.changes))));
    insert_op.bind(5, static_cast<int64_t>(rows.size()));
    bind_value(insert_op, 6, QString::fromUtf8(canonical_json(preview_json)));
    bind_value(insert_op, 7, created_at);
    insert_op.exec();

    SQLite::Statement insert_item(*db,
                                  "INSERT INTO batch_operation_items(id, operation_id, asset_id, old_values_json, "
                                  "new_values_json, folder_ids_before_json, folder_ids_after_json, sort_order) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (int position = 0; position < rows.size(); ++position) {
        // The hook runs before the cancel check, so a hook that sets the cancel event at position
        // 2 stops the batch before the third asset is written. Once the last asset has passed this
        // check, cancelling no longer has an effect.
        if (step_hook()) step_hook()(position);
        if (cancelled()) throw BatchCancelled(QStringLiteral("批处理已取消，事务已回滚"));
        const AssetRow& row = rows[position];
        // Old values come from the rows read in this transaction, not from the preview's samples,
        // so undo restores what was really there. The folder list must be read before
        // replace_folders deletes it.
        const BatchSample change = make_sample(row, preview.changes, folder_ids_of(*db, row.id));
        write_fields(*db, row.id, change.after);
        if (folder_change) replace_folders(*db, row.id, change.folder_ids_after);

        insert_item.reset();
        bind_value(insert_item, 1, new_id());
        bind_value(insert_item, 2, operation_id);
        insert_item.bind(3, static_cast<int64_t>(row.id));
        bind_value(insert_item, 4, QString::fromUtf8(canonical_json(pairs_json(change.before))));
        bind_value(insert_item, 5, QString::fromUtf8(canonical_json(pairs_json(change.after))));
        bind_value(insert_item, 6, ids_text(change.folder_ids_before));
        bind_value(insert_item, 7, ids_text(change.folder_ids_after));
        insert_item.bind(8, position);
        insert_item.exec();
    }

    SQLite::Statement finish(*db, "UPDATE batch_operations SET status = ?, committed_at = ? WHERE id = ?");
    bind_value(finish, 1, STATUS_COMMITTED);
    bind_value(finish, 2, utc_now());
    bind_value(finish, 3, operation_id);
    finish.exec();

    // set_writable may be called while the loop runs. Checking again just before the commit makes
    // a switch to read-only discard the whole batch.
    if (!writable()) throw BatchOperationReadOnlyError(ACTION_APPLY);
    transaction.commit();
    return {operation_id, static_cast<int>(rows.size()), 0};
}

QList<QVariantMap> BatchMetadataService::history(int limit) const {
    auto db = open_db(database_path_, writable());
    SQLite::Statement q(*db, "SELECT * FROM batch_operations ORDER BY created_at DESC LIMIT ?");
    // SQLite treats a negative LIMIT as no limit, so the value is raised to at least 1.
    q.bind(1, std::max(limit, 1));
    QList<QVariantMap> out;
    while (q.executeStep()) out.append(row_to_map(q));
    return out;
}

// Dry run of undo_latest that writes nothing. The ids in `drifted` are the ones a caller may pass
// back as confirmed_drifted.
BatchUndoPreview BatchMetadataService::undo_preview() const {
    auto db = open_db(database_path_, writable());
    const auto op = latest_committed(*db);
    if (!op) throw BatchOperationError(QStringLiteral("没有可撤销的批处理"));
    BatchUndoPreview out;
    out.operation_id = op->id;
    out.item_count = static_cast<int>(op->items.size());
    out.changes_folders = op->changes_folders;
    for (const StoredItem& item : op->items) {
        const auto row = read_asset(*db, item.asset_id);
        // One permanently deleted asset blocks the undo of the whole batch, here as well as in
        // undo_latest.
        if (!row) throw BatchOperationError(STORED_ITEM_MISSING);
        if (auto drift = drift_of(*db, *row, item, op->changes_folders)) out.drifted.append(*drift);
    }
    return out;
}

BatchResult BatchMetadataService::undo_latest(const QString& expected_operation_id,
                                              const QSet<qint64>& confirmed_drifted) {
    if (!writable()) throw BatchOperationReadOnlyError(ACTION_UNDO);
    auto db = open_db(database_path_, true);
    ImmediateTransaction transaction(*db);
    auto op = latest_committed(*db);
    if (!op) throw BatchOperationError(QStringLiteral("没有可撤销的批处理"));
    // Guards against another batch having been applied or undone between the confirmation and this
    // call. An empty id skips the check.
    if (!expected_operation_id.isEmpty() && op->id != expected_operation_id) {
        throw BatchOperationError(QStringLiteral("最近一次批处理已变化，请重新确认撤销"));
    }

    int restored = 0;
    QList<qint64> left_as_they_were;
    for (const StoredItem& item : op->items) {
        const auto row = read_asset(*db, item.asset_id);
        if (!row) throw BatchOperationError(STORED_ITEM_MISSING);
        // A later edit wins over the batch's old values unless the user chose this asset.
        if (drift_of(*db, *row, item, op->changes_folders) && !confirmed_drifted.contains(item.asset_id)) {
            left_as_they_were.append(item.asset_id);
            continue;
        }
        write_fields(*db, item.asset_id, item.old_values);
        if (op->changes_folders) {
            // A folder from the old state that has since been deleted aborts the entire undo,
            // including assets restored earlier in this loop. Assets skipped above do not have
            // their folders checked.
            for (qint64 folder_id : item.folders_before) {
                if (!folder_exists(*db, folder_id)) {
                    throw BatchOperationError(QStringLiteral("原文件夹已不存在，无法安全撤销"));
                }
            }
            replace_folders(*db, item.asset_id, item.folders_before);
        }
        ++restored;
    }

    // Keeps the stored token and samples and adds which assets the undo skipped.
    Json preview = op->preview;
    preview["undo_left_unchanged_count"] = left_as_they_were.size();
    preview["undo_left_unchanged_asset_ids"] = id_list_json(left_as_they_were);
    // The batch is marked undone even if assets were skipped, so they cannot be restored by a
    // second undo of it. With three assets and one skipped, the result reports 2 restored and 1
    // left.
    SQLite::Statement finish(*db,
                             "UPDATE batch_operations SET status = ?, undone_at = ?, preview_json = ? WHERE id = ?");
    bind_value(finish, 1, STATUS_UNDONE);
    bind_value(finish, 2, utc_now());
    bind_value(finish, 3, QString::fromUtf8(canonical_json(preview)));
    bind_value(finish, 4, op->id);
    finish.exec();

    if (!writable()) throw BatchOperationReadOnlyError(ACTION_UNDO);
    transaction.commit();
    return {op->id, restored, static_cast<int>(left_as_they_were.size())};
}

// Works on the name alone, without touching the disk. "pics/AB12_2024-red.jpg" is cut to
// "AB12_2024-red", split into AB12, 2024 and red, and yields year 2024 and model_no AB12.
FilenameSuggestions BatchMetadataService::preview_filename_parse(const QString& filename) {
    QString name = filename;
    // Both separators are looked for, whatever the platform. lastIndexOf gives -1 when there is
    // none, so the maximum is the last separator of either kind, or -1.
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    if (slash >= 0) name = name.mid(slash + 1);
    // The stem keeps a leading dot: ".hidden" has no extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) name.truncate(dot);
    name.replace(QLatin1Char('_'), QLatin1Char('-'));

    QStringList pieces;
    for (const QString& piece : name.split(QLatin1Char('-'))) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) pieces.append(trimmed);
    }

    FilenameSuggestions out;
    for (const QString& piece : pieces) {
        // Code points, so that digits outside the basic plane count once.
        const QList<uint> code_points = piece.toUcs4();
        // A year must be a whole piece of four characters, so "20240101" is not taken for one.
        if (code_points.size() != 4) continue;
        int value = 0;
        bool digits = true;
        for (uint c : code_points) {
            if (QChar::category(char32_t(c)) != QChar::Number_DecimalDigit) {
                digits = false;
                break;
            }
            // Accepts decimal digits of any script, such as full-width ones, for the range check,
            // while the suggestion keeps the piece as it was typed.
            value = value * 10 + QChar::digitValue(char32_t(c));
        }
        if (digits && value >= 1900 && value <= 2200) {
            out.append({QStringLiteral("year"), piece});
            // The first matching piece wins; later years are ignored.
            break;
        }
    }
    // The first piece is suggested even if it was also taken as the year: "2024.jpg" gives 2024
    // for both. A name with no usable pieces gives an empty list.
    if (!pieces.isEmpty()) out.append({QStringLiteral("model_no"), pieces.first()});
    return out;
}

}  // namespace qimu
