// Links library assets and board cards to new tasks and projects.
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_internal.h"

namespace qimu {

using namespace workflow_detail;

namespace {

// An asset id as an integer: integral numbers, and texts that read as one.
qint64 asset_number(const QVariant& value) {
    // Converts according to the stored type, and whatever leaves ok false ends in one
    // WorkflowValidationError. Bools, nulls and types without a case are rejected, so true never
    // turns into asset 1.
    bool ok = false;
    qint64 number = 0;
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            number = value.toLongLong(&ok);
            break;
        case QMetaType::Double: {
            const double d = value.toDouble();
            // A double passes only when dropping its fraction changes nothing: 3.0 gives 3, while
            // 3.5 is cut to 3, compares unequal and is rejected.
            ok = d == static_cast<double>(static_cast<qint64>(d));
            number = static_cast<qint64>(d);
            break;
        }
        case QMetaType::QString:
        case QMetaType::QByteArray:
            number = value.toString().trimmed().toLongLong(&ok);
            break;
        default:
            break;
    }
    if (!ok) throw WorkflowValidationError(QStringLiteral("素材编号必须是整数。"));
    return number;
}

// The whole list is converted before anything is returned, so one bad id throws before the callers
// below have written a row. Order and duplicates are kept.
QList<qint64> asset_numbers(const QVariantList& asset_ids) {
    QList<qint64> numbers;
    numbers.reserve(asset_ids.size());
    for (const QVariant& id : asset_ids) numbers << asset_number(id);
    return numbers;
}

// Texts are judged after trimming and lowercasing: blank, "0" and " False " are false, any other
// text such as "no" is true. A missing map entry arrives as an invalid value and is false.
bool truthy(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return false;
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        return !text.isEmpty() && text != QLatin1String("0") && text != QLatin1String("false");
    }
    return value.toBool();
}

}  // namespace

QString WorkflowService::create_task_for_assets(const QVariantList& asset_ids, const QString& title,
                                                const QVariantMap& values) {
    // Must precede create_task, or a bad id would leave behind a task without its links.
    const QList<qint64> numbers = asset_numbers(asset_ids);
    QVariantMap task = values;
    // Replaces any title already present in values.
    task.insert(QStringLiteral("title"), title);
    const QString task_id = repository_.create_task(task);
    for (const qint64 number : numbers) {
        repository_.add_link(QStringLiteral("asset"), QString::number(number), task_id, {}, QStringLiteral("关联素材"));
    }
    return task_id;
}

void WorkflowService::add_assets_to_project(const QString& project_id, const QVariantList& asset_ids,
                                            const QString& purpose) {
    for (const qint64 number : asset_numbers(asset_ids)) {
        repository_.add_link(QStringLiteral("asset"), QString::number(number), {}, project_id, purpose);
    }
}

QString WorkflowService::create_project_from_assets(const QVariantList& asset_ids, const QVariantMap& values) {
    const QList<qint64> numbers = asset_numbers(asset_ids);
    QVariantMap project = values;
    // An explicit main_asset_id from the caller wins, even a null one, since only the key's
    // presence is tested. Otherwise ids 7 and 9 make 7 the main asset; an empty list sets nothing.
    if (!numbers.isEmpty() && !project.contains(QStringLiteral("main_asset_id")))
        project.insert(QStringLiteral("main_asset_id"), numbers.front());
    const QString project_id =
        repository_.create_project(project, truthy(values.value(QStringLiteral("create_default_tasks"))));
    // add_assets_to_project takes variants, so the checked numbers are wrapped again and pass
    // through asset_number unchanged.
    QVariantList ids;
    for (const qint64 number : numbers) ids << number;
    add_assets_to_project(project_id, ids, QStringLiteral("参考素材"));
    return project_id;
}

QString WorkflowService::create_task_from_board(const QString& board_id, const QString& board_item_id,
                                                const QString& title) {
    const QString task_id =
        repository_.create_task({{QStringLiteral("title"), title}, {QStringLiteral("board_id"), board_id}});
    // The task itself holds only the board id; the particular card is recorded in the link's extra
    // values.
    repository_.add_link(QStringLiteral("board"), board_id, task_id, {}, {},
                         {{QStringLiteral("board_item_id"), board_item_id}});
    return task_id;
}

}  // namespace qimu
