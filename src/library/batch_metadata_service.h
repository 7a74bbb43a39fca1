#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "core/error.h"
#include "core/json.h"

namespace qimu {

// The batch editor's error family. `BatchOperationError` carries the sentence the dialog shows in
// its warning boxes; the read-only refusal stands beside it so that the dialog does not mistake it
// for an ordinary batch failure.
class BatchMetadataError : public Error {
public:
    explicit BatchMetadataError(QString message, ErrorKind kind = ErrorKind::General)
        : Error(std::move(message), kind) {}
};
class BatchOperationError : public BatchMetadataError {
public:
    explicit BatchOperationError(QString message, ErrorKind kind = ErrorKind::Validation)
        : BatchMetadataError(std::move(message), kind) {}
};
class BatchCancelled : public BatchOperationError {
public:
    explicit BatchCancelled(QString message) : BatchOperationError(std::move(message), ErrorKind::General) {}
};
class BatchOperationReadOnlyError : public BatchMetadataError {
public:
    // `action` is "执行批处理" or "撤销批处理".
    explicit BatchOperationReadOnlyError(const QString& action)
        : BatchMetadataError(QStringLiteral("当前为只读模式，不能") + action, ErrorKind::ReadOnly) {}
};

struct BatchField {
    QString name;
    QString label;
};
// The text fields a batch may change, in the order the dialog lists them.
inline const QList<BatchField> EDITABLE_FIELDS = {
    {QStringLiteral("bag_type"), QStringLiteral("包型")},   {QStringLiteral("material_tags"), QStringLiteral("材质")},
    {QStringLiteral("color_tags"), QStringLiteral("颜色")}, {QStringLiteral("year"), QStringLiteral("年份")},
    {QStringLiteral("client"), QStringLiteral("客户")},     {QStringLiteral("tags"), QStringLiteral("标签")},
};
inline const QString FOLDER_FIELD = QStringLiteral("folder_id");
inline constexpr int BATCH_BUSY_TIMEOUT_MS = 15000;

struct BatchSample {
    qint64 asset_id = 0;
    QString name;
    // Changed batch fields only, in EDITABLE_FIELDS order.
    QList<std::pair<QString, QString>> before;
    QList<std::pair<QString, QString>> after;
    QList<qint64> folder_ids_before;
    QList<qint64> folder_ids_after;

    Json to_json() const;
    bool operator==(const BatchSample& other) const = default;
};

struct BatchPreview {
    QList<qint64> asset_ids;  // distinct, ascending
    // Cleaned changes: batch field -> trimmed text; `folder_id` -> folder id, or a null QVariant
    // when the assets are to leave every folder.
    QVariantMap changes;
    int affected_count = 0;
    QList<BatchSample> samples;
    QString preview_token;
};

struct BatchResult {
    QString operation_id;
    int affected_count = 0;
    // Undo only: assets changed again after the batch and therefore left as they are.
    int left_unchanged_count = 0;
};

// An asset whose values or folders no longer match what the batch wrote.
struct BatchDriftedAsset {
    qint64 asset_id = 0;
    QString name;
    QStringList fields;    // batch fields whose current text differs from the batch's
    bool folders = false;  // folder membership differs (only for batches that changed folders)
};

struct BatchUndoPreview {
    QString operation_id;
    int item_count = 0;
    bool changes_folders = false;
    QList<BatchDriftedAsset> drifted;
};

using FilenameSuggestions = QList<std::pair<QString, QString>>;

class BatchMetadataService {
public:
    explicit BatchMetadataService(QString database_path, bool writable = true);

    const QString& database_path() const { return database_path_; }
    bool writable() const { return writable_.load(); }
    void set_writable(bool writable) { writable_.store(writable); }

    BatchPreview preview(const QList<qint64>& asset_ids, const QVariantMap& changes, int sample_limit = 5) const;
    // May run on a worker thread; `cancel_event` may be set from any thread.
    BatchResult apply(const BatchPreview& preview, const QString& confirmed_preview_token,
                      const std::atomic_bool* cancel_event = nullptr);
    QList<QVariantMap> history(int limit = 100) const;

    // Which batch an undo would take back, and which of its assets were changed since.
    BatchUndoPreview undo_preview() const;
    // Undoes the newest committed batch. Assets changed after the batch are left as they are
    // unless their ids are in `confirmed_drifted`. With `expected_operation_id`, refuses when the
    // newest batch is no longer the one the user confirmed.
    BatchResult undo_latest(const QString& expected_operation_id = {}, const QSet<qint64>& confirmed_drifted = {});

    static FilenameSuggestions preview_filename_parse(const QString& filename);

    // Canonical text: sorted keys, no blanks, non-ASCII kept.
    static QByteArray canonical_json(const Json& value);
    static QString compute_token(const QList<qint64>& asset_ids, const QVariantMap& changes);

    // Test hook, called before each asset of an apply with its position (from 0), on the thread
    // that runs the apply.
    static void set_step_hook(std::function<void(int)> hook);

private:
    QString database_path_;
    std::atomic_bool writable_;
};

}  // namespace qimu
