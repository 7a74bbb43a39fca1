/*
 * Holds the fixed vocabulary of the design workflow (stages, sub-statuses, versions, task types,
 * built-in templates, setting defaults, field names) and the helpers that check or convert values
 * against it. Older stage, sub-status and version names are translated by lookup tables into the
 * current ones. Several tables are built from others during static initialisation, which runs top
 * to bottom within one source file, so a table must stay below whatever it reads. The check
 * functions take a QVariant, trim text and throw WorkflowValidationError on a bad value. The JSON
 * helpers convert nested variants in both directions.
 */
#include "workflow/design_workflow.h"

#include <cmath>

#include <QDateTime>
#include <QRegularExpression>

#include "core/hashing.h"
#include "core/sqlite.h"

namespace qimu {

// The order matters: the first entry is the fallback for the label and colour lookups further
// down, so the list must not be empty and a neutral stage belongs in front.
const QList<WorkflowLabelledColor> PATTERN_MAIN_STAGES = {
    {QStringLiteral("unassigned"), QStringLiteral("待分配"), QStringLiteral("#8C8C8C")},
    {QStringLiteral("in_progress"), QStringLiteral("进行中"), QStringLiteral("#5B8FF9")},
    {QStringLiteral("completed_main"), QStringLiteral("已完成"), QStringLiteral("#4CAF50")},
};

namespace {
// Projects the stage list onto one text per id: 0 picks the label, any other number the colour. A
// QMap sorts by id, so the result is good for lookup but loses the order of the stages.
QMap<QString, QString> stage_column(int which) {
    QMap<QString, QString> out;
    for (const auto& s : PATTERN_MAIN_STAGES) out.insert(s.id, which == 0 ? s.label : s.color);
    return out;
}
}  // namespace

// The table model also searches this map backwards, from label to id, so two stages must not share
// a label.
const QMap<QString, QString> PATTERN_MAIN_STAGE_LABELS = stage_column(0);
const QMap<QString, QString> PATTERN_MAIN_STAGE_COLORS = stage_column(1);

// Sub-statuses allowed under each main stage id. An unassigned project has none, which matches the
// empty second half of the pair that legacy_stage_pair() returns for it.
const QMap<QString, QStringList> PATTERN_SUBSTATUSES = {
    {QStringLiteral("unassigned"), {}},
    {QStringLiteral("in_progress"),
     {QStringLiteral("资料准备"), QStringLiteral("纸格与工艺"), QStringLiteral("头板制作"), QStringLiteral("待确认"),
      QStringLiteral("修改中"), QStringLiteral("确认样与下单"), QStringLiteral("暂停")}},
    {QStringLiteral("completed_main"), {QStringLiteral("已完成")}},
};

// The older, finer stage list. Each id here has an entry in LEGACY_STAGE_MAPPING, and the labels
// are compared as text by stage_names_without(), so a renamed label must be changed in the
// template exclusions as well or the stage slips back into the template.
const QList<WorkflowLabelledColor> DEFAULT_STAGES = {
    {QStringLiteral("materials_missing"), QStringLiteral("资料未齐"), QStringLiteral("#9AA0A6")},
    {QStringLiteral("tech_pack"), QStringLiteral("工艺单准备"), QStringLiteral("#5B8FF9")},
    {QStringLiteral("pattern"), QStringLiteral("纸格进行中"), QStringLiteral("#61DDAA")},
    {QStringLiteral("first_sample"), QStringLiteral("头版制作中"), QStringLiteral("#65789B")},
    {QStringLiteral("first_review"), QStringLiteral("头版待确认"), QStringLiteral("#F6BD16")},
    {QStringLiteral("revision_notes"), QStringLiteral("修改意见整理"), QStringLiteral("#E8684A")},
    {QStringLiteral("revising"), QStringLiteral("修改中"), QStringLiteral("#6DC8EC")},
    {QStringLiteral("second_sample"), QStringLiteral("二版制作中"), QStringLiteral("#9270CA")},
    {QStringLiteral("second_review"), QStringLiteral("二版待确认"), QStringLiteral("#FF9D4D")},
    {QStringLiteral("confirm_sample"), QStringLiteral("确认样制作中"), QStringLiteral("#269A99")},
    {QStringLiteral("confirm_review"), QStringLiteral("确认样待确认"), QStringLiteral("#FF99C3")},
    {QStringLiteral("costing"), QStringLiteral("成本核算"), QStringLiteral("#5D7092")},
    {QStringLiteral("order_docs"), QStringLiteral("下单资料准备"), QStringLiteral("#6F5EF9")},
    {QStringLiteral("completed"), QStringLiteral("已完成"), QStringLiteral("#4CAF50")},
    {QStringLiteral("paused"), QStringLiteral("暂停"), QStringLiteral("#8C8C8C")},
};

namespace {
// The mapping tables below copy this string while they are being built, so it has to be
// initialised before them.
const QString IN_PROGRESS = QStringLiteral("in_progress");
}

// Folds the fifteen older stages into a main stage plus sub-status. Several inputs share one
// result: first_review, second_review and confirm_review all become in_progress with 待确认, so the
// older stage cannot be recovered from the pair.
const QHash<QString, PatternStagePair> LEGACY_STAGE_MAPPING = {
    {QStringLiteral("materials_missing"), {IN_PROGRESS, QStringLiteral("资料准备")}},
    {QStringLiteral("tech_pack"), {IN_PROGRESS, QStringLiteral("资料准备")}},
    {QStringLiteral("pattern"), {IN_PROGRESS, QStringLiteral("纸格与工艺")}},
    {QStringLiteral("first_sample"), {IN_PROGRESS, QStringLiteral("头板制作")}},
    {QStringLiteral("first_review"), {IN_PROGRESS, QStringLiteral("待确认")}},
    {QStringLiteral("revision_notes"), {IN_PROGRESS, QStringLiteral("修改中")}},
    {QStringLiteral("revising"), {IN_PROGRESS, QStringLiteral("修改中")}},
    {QStringLiteral("second_sample"), {IN_PROGRESS, QStringLiteral("修改中")}},
    {QStringLiteral("second_review"), {IN_PROGRESS, QStringLiteral("待确认")}},
    {QStringLiteral("confirm_sample"), {IN_PROGRESS, QStringLiteral("确认样与下单")}},
    {QStringLiteral("confirm_review"), {IN_PROGRESS, QStringLiteral("待确认")}},
    {QStringLiteral("costing"), {IN_PROGRESS, QStringLiteral("确认样与下单")}},
    {QStringLiteral("order_docs"), {IN_PROGRESS, QStringLiteral("确认样与下单")}},
    {QStringLiteral("completed"), {QStringLiteral("completed_main"), QStringLiteral("已完成")}},
    {QStringLiteral("paused"), {IN_PROGRESS, QStringLiteral("暂停")}},
};

// Goes back from a sub-status to one representative older stage. A round trip may therefore land
// elsewhere: second_review maps to 待确认, which comes back as first_review. Each sub-status in
// PATTERN_SUBSTATUSES has an entry; an unassigned project has no sub-status and so no key here.
const QHash<QString, QString> SUBSTATUS_LEGACY_STAGE = {
    {QStringLiteral("资料准备"), QStringLiteral("tech_pack")},
    {QStringLiteral("纸格与工艺"), QStringLiteral("pattern")},
    {QStringLiteral("头板制作"), QStringLiteral("first_sample")},
    {QStringLiteral("待确认"), QStringLiteral("first_review")},
    {QStringLiteral("修改中"), QStringLiteral("revising")},
    {QStringLiteral("确认样与下单"), QStringLiteral("confirm_sample")},
    {QStringLiteral("暂停"), QStringLiteral("paused")},
    {QStringLiteral("已完成"), QStringLiteral("completed")},
};

// Accepts both the three current main stage ids, which keep their main stage, and seven older ones
// that are now sub-statuses of in_progress. For example review becomes in_progress with 待确认. A
// plain in_progress says nothing finer, so its sub-status stays empty.
const QHash<QString, PatternStagePair> LEGACY_PATTERN_MAIN_STAGE_MAPPING = {
    {QStringLiteral("unassigned"), {QStringLiteral("unassigned"), QString()}},
    {QStringLiteral("in_progress"), {IN_PROGRESS, QString()}},
    {QStringLiteral("preparation"), {IN_PROGRESS, QStringLiteral("资料准备")}},
    {QStringLiteral("pattern_process"), {IN_PROGRESS, QStringLiteral("纸格与工艺")}},
    {QStringLiteral("first_sample_main"), {IN_PROGRESS, QStringLiteral("头板制作")}},
    {QStringLiteral("review"), {IN_PROGRESS, QStringLiteral("待确认")}},
    {QStringLiteral("revision"), {IN_PROGRESS, QStringLiteral("修改中")}},
    {QStringLiteral("confirmation_order"), {IN_PROGRESS, QStringLiteral("确认样与下单")}},
    {QStringLiteral("completed_main"), {QStringLiteral("completed_main"), QStringLiteral("已完成")}},
    {QStringLiteral("paused_main"), {IN_PROGRESS, QStringLiteral("暂停")}},
};

// The current names map to themselves, so running a value through the table twice gives the same
// result as once: 二版制作 becomes 修改中, and 修改中 stays 修改中. Keep such an identity entry for each new
// target.
const QHash<QString, QString> LEGACY_PATTERN_SUBSTATUS_MAPPING = {
    {QStringLiteral("资料未齐"), QStringLiteral("资料准备")},
    {QStringLiteral("工艺单准备"), QStringLiteral("资料准备")},
    {QStringLiteral("资料准备"), QStringLiteral("资料准备")},
    {QStringLiteral("纸格进行"), QStringLiteral("纸格与工艺")},
    {QStringLiteral("纸格与工艺"), QStringLiteral("纸格与工艺")},
    {QStringLiteral("头板制作"), QStringLiteral("头板制作")},
    {QStringLiteral("头板待确认"), QStringLiteral("待确认")},
    {QStringLiteral("二版待确认"), QStringLiteral("待确认")},
    {QStringLiteral("确认样待确认"), QStringLiteral("待确认")},
    {QStringLiteral("待确认"), QStringLiteral("待确认")},
    {QStringLiteral("修改意见"), QStringLiteral("修改中")},
    {QStringLiteral("修改中"), QStringLiteral("修改中")},
    {QStringLiteral("二版制作"), QStringLiteral("修改中")},
    {QStringLiteral("确认样制作"), QStringLiteral("确认样与下单")},
    {QStringLiteral("成本核算"), QStringLiteral("确认样与下单")},
    {QStringLiteral("下单资料"), QStringLiteral("确认样与下单")},
    {QStringLiteral("确认样与下单"), QStringLiteral("确认样与下单")},
    {QStringLiteral("暂停"), QStringLiteral("暂停")},
    {QStringLiteral("已完成"), QStringLiteral("已完成")},
};

// _project_version() accepts exactly these strings. Its error text spells them out by hand, so a
// new version has to be added in both places.
const QStringList DEFAULT_VERSIONS = {QStringLiteral("壳版"),     QStringLiteral("壳版一改"), QStringLiteral("头版"),
                                      QStringLiteral("头版一改"), QStringLiteral("头版二改"), QStringLiteral("产前样")};

// Each target is a member of DEFAULT_VERSIONS, so a mapped value passes _project_version(). The
// mapping loses detail on purpose of the shorter list: both 二改 and 三改 end as 头版二改, and 确认样 and 大货样
// both end as 产前样.
const QHash<QString, QString> LEGACY_VERSION_MAPPING = {
    {QStringLiteral("壳版"), QStringLiteral("壳版")},     {QStringLiteral("壳版一改"), QStringLiteral("壳版一改")},
    {QStringLiteral("头版"), QStringLiteral("头版")},     {QStringLiteral("头版一改"), QStringLiteral("头版一改")},
    {QStringLiteral("一改"), QStringLiteral("头版一改")}, {QStringLiteral("头版二改"), QStringLiteral("头版二改")},
    {QStringLiteral("二改"), QStringLiteral("头版二改")}, {QStringLiteral("三改"), QStringLiteral("头版二改")},
    {QStringLiteral("确认样"), QStringLiteral("产前样")}, {QStringLiteral("产前样"), QStringLiteral("产前样")},
    {QStringLiteral("大货样"), QStringLiteral("产前样")},
};

// Pairs in a list rather than a map, so that the declared order survives; a QMap would sort by id
// and put cancelled first.
const QList<QPair<QString, QString>> TASK_STATUSES = {
    {QStringLiteral("pending"), QStringLiteral("待处理")},   {QStringLiteral("doing"), QStringLiteral("进行中")},
    {QStringLiteral("waiting"), QStringLiteral("等待反馈")}, {QStringLiteral("completed"), QStringLiteral("已完成")},
    {QStringLiteral("cancelled"), QStringLiteral("已取消")},
};

// Runs from most to least urgent, so the position in the list can serve as a rank.
const QStringList PRIORITIES = {QStringLiteral("紧急"), QStringLiteral("高"), QStringLiteral("中"),
                                QStringLiteral("低")};

// The second string of each AUTO_TASKS entry is taken from this list; rename a type in both tables
// together.
const QStringList TASK_TYPES = {
    QStringLiteral("趋势调研"),   QStringLiteral("竞品分析"),     QStringLiteral("设计草图"),
    QStringLiteral("效果图"),     QStringLiteral("材料确认"),     QStringLiteral("色卡确认"),
    QStringLiteral("五金确认"),   QStringLiteral("工艺单准备"),   QStringLiteral("纸格跟进"),
    QStringLiteral("头版样确认"), QStringLiteral("修改意见整理"), QStringLiteral("确认样跟进"),
    QStringLiteral("成本确认"),   QStringLiteral("下单资料"),     QStringLiteral("工厂沟通"),
    QStringLiteral("客户反馈"),   QStringLiteral("会议"),         QStringLiteral("其他"),
};

// Keyed by the older stage ids of DEFAULT_STAGES. Five stages have an entry, and a lookup for any
// other finds nothing. revision_notes and revising share the type 修改意见整理 and differ in their first
// text.
const QHash<QString, AutoTask> AUTO_TASKS = {
    {QStringLiteral("first_review"), {QStringLiteral("头版样确认"), QStringLiteral("头版样确认")}},
    {QStringLiteral("revision_notes"), {QStringLiteral("整理修改意见"), QStringLiteral("修改意见整理")}},
    {QStringLiteral("revising"), {QStringLiteral("跟进修改版"), QStringLiteral("修改意见整理")}},
    {QStringLiteral("confirm_review"), {QStringLiteral("确认样检查"), QStringLiteral("确认样跟进")}},
    {QStringLiteral("order_docs"), {QStringLiteral("整理下单资料"), QStringLiteral("下单资料")}},
};

// The short list holds two grades, while the longer one below is what _product_grade() checks
// against.
const QStringList PRODUCT_GRADE_CHOICES = {QStringLiteral("SA"), QStringLiteral("BC")};
// Wider than the choices: the single letters S, A, B and C also pass the check. The empty entry is
// what lets a blank grade through, so removing it would make a project without a grade fail.
const QStringList PRODUCT_GRADES = {QString(),           QStringLiteral("SA"), QStringLiteral("BC"),
                                    QStringLiteral("S"), QStringLiteral("A"),  QStringLiteral("B"),
                                    QStringLiteral("C")};

const QStringList PROJECT_IMAGE_TYPES = {QStringLiteral("款式图"), QStringLiteral("工艺图"), QStringLiteral("纸格图"),
                                         QStringLiteral("材质图"), QStringLiteral("五金图"), QStringLiteral("修改意见"),
                                         QStringLiteral("其他")};
// Lower case and with the leading dot. QFileInfo::suffix() returns neither the dot nor a lowered
// case, and QStringList::contains() is case-sensitive by default, so a suffix needs both
// adjustments before it is compared.
const QStringList PROJECT_IMAGE_SUFFIXES = {QStringLiteral(".png"), QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                            QStringLiteral(".webp"), QStringLiteral(".bmp")};

namespace {
// Returns the labels, not the ids, in the order of DEFAULT_STAGES. An empty exclusion list yields
// all fifteen, and a label that matches no stage is ignored without an error.
QStringList stage_names_without(const QStringList& excluded) {
    QStringList names;
    for (const auto& s : DEFAULT_STAGES) {
        if (!excluded.contains(s.label)) names << s.label;
    }
    return names;
}
}  // namespace

// The fourth value of an entry lists stage names and the fifth task names. The standard template
// leaves out three of the fifteen stages and keeps twelve, the series template keeps all of them,
// the fast one writes its own shorter names, and the material one has no stages at all. The id
// builtin-standard is also the default_template setting below, so the two must change together.
const QList<WorkflowTemplateRecord> BUILTIN_TEMPLATES = {
    {QStringLiteral("builtin-standard"),
     QStringLiteral("标准包袋打板流程"),
     QStringLiteral("project"),
     stage_names_without({QStringLiteral("二版制作中"), QStringLiteral("二版待确认"), QStringLiteral("暂停")}),
     {QStringLiteral("工艺单准备"), QStringLiteral("纸格跟进"), QStringLiteral("头版确认"),
      QStringLiteral("修改意见整理"), QStringLiteral("确认样确认"), QStringLiteral("成本确认"),
      QStringLiteral("下单资料整理")}},
    {QStringLiteral("builtin-fast"),
     QStringLiteral("快速开发流程"),
     QStringLiteral("project"),
     {QStringLiteral("资料准备"), QStringLiteral("头版制作"), QStringLiteral("头版确认"), QStringLiteral("修改"),
      QStringLiteral("确认样"), QStringLiteral("成本"), QStringLiteral("完成")},
     {QStringLiteral("工艺单准备"), QStringLiteral("头版确认"), QStringLiteral("成本确认")}},
    {QStringLiteral("builtin-material"),
     QStringLiteral("材料与五金确认流程"),
     QStringLiteral("task_set"),
     {},
     {QStringLiteral("材料收集"), QStringLiteral("供应商询价"), QStringLiteral("色卡确认"), QStringLiteral("五金确认"),
      QStringLiteral("打样测试"), QStringLiteral("成本确认"), QStringLiteral("最终确认")}},
    {QStringLiteral("builtin-series"),
     QStringLiteral("完整系列开发流程"),
     QStringLiteral("series"),
     stage_names_without({}),
     {QStringLiteral("系列里程碑"), QStringLiteral("材料检查"), QStringLiteral("色彩检查"), QStringLiteral("五金检查"),
      QStringLiteral("成本检查")}},
};

// Every value is text, including numbers, switches and lists: 30 minutes is "30", an enabled
// switch is "1", and the workdays are joined by commas. Code that reads a setting has to parse it.
// The list keeps the declared order.
const QList<QPair<QString, QString>> WORKFLOW_SETTING_DEFAULTS = {
    {QStringLiteral("default_task_view"), QStringLiteral("list")},
    {QStringLiteral("default_project_view"), QStringLiteral("board")},
    {QStringLiteral("week_start"), QStringLiteral("monday")},
    {QStringLiteral("workdays"), QStringLiteral("1,2,3,4,5")},
    {QStringLiteral("notifications_enabled"), QStringLiteral("1")},
    {QStringLiteral("default_reminder_minutes"), QStringLiteral("30")},
    {QStringLiteral("overdue_color"), QStringLiteral("#D9534F")},
    {QStringLiteral("high_priority_color"), QStringLiteral("#E8684A")},
    {QStringLiteral("default_template"), QStringLiteral("builtin-standard")},
    {QStringLiteral("default_currency"), QStringLiteral("CNY")},
    {QStringLiteral("default_owner"), QString()},
    {QStringLiteral("board_density"), QStringLiteral("comfortable")},
    {QStringLiteral("timeline_unit"), QStringLiteral("week")},
    {QStringLiteral("auto_archive_days"), QStringLiteral("0")},
    {QStringLiteral("show_empty_stages"), QStringLiteral("1")},
    {QStringLiteral("dashboard_modules"), QStringLiteral("all")},
    {QStringLiteral("auto_task_rules"), QStringLiteral("all")},
    {QStringLiteral("pattern_progress_view"), QStringLiteral("board")},
};

// The text tells the user that the old data was not deleted, so it fits only failures that leave
// that data in place.
const QString WORKFLOW_MIGRATION_FAILURE_MESSAGE =
    QStringLiteral("栖木本地资料库升级失败。原数据未删除，请勿删除资料目录，可联系支持处理。");

// Carries both the older current_stage_id and the newer main_stage and sub_status; the mapping
// tables above translate between the two forms. The row key id is not in the list, so code that
// loops over these names does not touch it.
const QStringList PROJECT_FIELDS = {
    QStringLiteral("project_name"),
    QStringLiteral("style_number"),
    QStringLiteral("style_name"),
    QStringLiteral("series_name"),
    QStringLiteral("season"),
    QStringLiteral("factory_name"),
    QStringLiteral("pattern_maker"),
    QStringLiteral("owner_name"),
    QStringLiteral("current_stage_id"),
    QStringLiteral("current_version"),
    QStringLiteral("priority"),
    QStringLiteral("planned_start_date"),
    QStringLiteral("due_date"),
    QStringLiteral("actual_completed_date"),
    QStringLiteral("sample_count"),
    QStringLiteral("progress_percent"),
    QStringLiteral("bag_type"),
    QStringLiteral("dimensions"),
    QStringLiteral("material"),
    QStringLiteral("product_grade"),
    QStringLiteral("color"),
    QStringLiteral("hardware"),
    QStringLiteral("closure_type"),
    QStringLiteral("target_cost"),
    QStringLiteral("actual_cost"),
    QStringLiteral("currency"),
    QStringLiteral("current_problem"),
    QStringLiteral("revision_notes"),
    QStringLiteral("process_notes"),
    QStringLiteral("source_url"),
    QStringLiteral("main_asset_id"),
    QStringLiteral("board_id"),
    QStringLiteral("is_favorite"),
    QStringLiteral("is_archived"),
    QStringLiteral("is_deleted"),
    QStringLiteral("sort_order"),
    QStringLiteral("main_stage"),
    QStringLiteral("sub_status"),
    QStringLiteral("kanban_order"),
    QStringLiteral("legacy_stage_name"),
    QStringLiteral("migration_note"),
    QStringLiteral("main_image_attachment_id"),
};

// Leaves out id in the same way as PROJECT_FIELDS. The names are matched as exact text, so a
// spelling change here must be made wherever a task map is filled or read.
const QStringList TASK_FIELDS = {
    QStringLiteral("title"),        QStringLiteral("description"),       QStringLiteral("task_type"),
    QStringLiteral("status"),       QStringLiteral("priority"),          QStringLiteral("project_id"),
    QStringLiteral("style_number"), QStringLiteral("series_name"),       QStringLiteral("board_id"),
    QStringLiteral("asset_id"),     QStringLiteral("start_date"),        QStringLiteral("due_date"),
    QStringLiteral("completed_at"), QStringLiteral("progress_percent"),  QStringLiteral("reminder_at"),
    QStringLiteral("repeat_rule"),  QStringLiteral("repeat_interval"),   QStringLiteral("waiting_for"),
    QStringLiteral("owner_name"),   QStringLiteral("estimated_minutes"), QStringLiteral("actual_minutes"),
    QStringLiteral("notes"),        QStringLiteral("is_favorite"),       QStringLiteral("is_deleted"),
    QStringLiteral("sort_order"),   QStringLiteral("pinned_today"),
};

// An unknown or empty id gets the label of the first stage, so an older id such as paused_main
// would show as 待分配 unless it is mapped first.
QString pattern_main_stage_label(const QString& main_stage) {
    return PATTERN_MAIN_STAGE_LABELS.value(main_stage, PATTERN_MAIN_STAGES.front().label);
}

// Falls back to the same first stage as the label, so an unknown id shows a label and a colour
// that belong together.
QString pattern_main_stage_color(const QString& main_stage) {
    return PATTERN_MAIN_STAGE_COLORS.value(main_stage, PATTERN_MAIN_STAGES.front().color);
}

// An id that is missing from the table becomes unassigned with an empty sub-status instead of an
// error. For example revising gives in_progress with 修改中, while an empty id gives the fallback.
PatternStagePair legacy_stage_pair(const QString& legacy_stage_id) {
    return LEGACY_STAGE_MAPPING.value(legacy_stage_id, PatternStagePair{QStringLiteral("unassigned"), QString()});
}

// ---------------------------------------------------------------------------------------------

QString _now() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }

// Sorting the keys makes the text depend on the content alone: two objects with equal members give
// the same string whatever order the members were set in, so the results can be compared as text.
QString _json(const Json& value) {
    JsonWriteStyle style;
    style.sort_keys = true;
    return QString::fromUtf8(to_json_text(value, style));
}

// Walks nested maps and lists by calling itself for each value. The conversion is not fully
// reversible: json_to_variant() returns integers as 64-bit values and a former hash as a map.
Json variant_to_json(const QVariant& value) {
    // Must come before the type switch, because a null variant can still carry a type. In Qt 6 a
    // variant that holds a null QString is not itself null, so it goes on to the string branch.
    if (!value.isValid() || value.isNull()) return nullptr;
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            // The integer types listed above share one signed 64-bit form. A type that is not
            // listed, such as unsigned short, falls to the default branch and becomes text.
            return static_cast<std::int64_t>(value.toLongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble();
        case QMetaType::QVariantMap: {
            Json out = Json::object();
            const QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it) out[to_std(it.key())] = variant_to_json(it.value());
            return out;
        }
        // QHash has no fixed iteration order, so code that needs stable text should write the
        // result through _json().
        case QMetaType::QVariantHash: {
            Json out = Json::object();
            const QVariantHash map = value.toHash();
            for (auto it = map.begin(); it != map.end(); ++it) out[to_std(it.key())] = variant_to_json(it.value());
            return out;
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            Json out = Json::array();
            // toList() also turns a QStringList into a list of string variants, so both cases
            // share this loop and the order of the items is kept.
            for (const QVariant& item : value.toList()) out.push_back(variant_to_json(item));
            return out;
        }
        default:
            // Anything else, dates for example, is written as its QVariant text and comes back
            // from json_to_variant() as a plain string.
            return to_std(value.toString());
    }
}

// Inverse of variant_to_json() for JSON types. Null becomes an invalid variant, so callers can
// test for a missing value with isNull().
QVariant json_to_variant(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return {};
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return QVariant::fromValue<qlonglong>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            // The JSON parser stores non-negative integers as unsigned, so a parsed 5 arrives here
            // and -5 in the case above. Both leave as qlonglong, so callers see one integer type.
            return QVariant::fromValue<qlonglong>(static_cast<qlonglong>(value.get<std::uint64_t>()));
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            return from_std(value.get<std::string>());
        case Json::value_t::array: {
            QVariantList out;
            for (const auto& item : value) out << json_to_variant(item);
            return out;
        }
        case Json::value_t::object: {
            QVariantMap out;
            for (auto it = value.begin(); it != value.end(); ++it)
                out.insert(from_std(it.key()), json_to_variant(it.value()));
            return out;
        }
        default:
            // Reached for the remaining kinds, binary and discarded values, which have no variant
            // form here.
            return {};
    }
}

// Advances the statement by one step, so parameters must be bound beforehand and a second call
// reads the next row. No value means that the statement had no further row.
std::optional<QVariantMap> _row(SQLite::Statement& statement) {
    if (!statement.executeStep()) return std::nullopt;
    return row_to_map(statement);
}

// Returns no value for a null or blank grade and the trimmed text otherwise: " SA " gives SA,
// while "sa" throws because the comparison is case-sensitive.
std::optional<QString> _product_grade(const QVariant& value) {
    const QString text = value.isNull() ? QString() : value.toString().trimmed();
    if (!PRODUCT_GRADES.contains(text)) throw WorkflowValidationError(QStringLiteral("商品级别只能为 SA 或 BC。"));
    if (text.isEmpty()) return std::nullopt;
    return text;
}

// Unlike the grade, a version is mandatory: null and blank text throw. Older names such as 一改 also
// throw here, so they have to go through LEGACY_VERSION_MAPPING first.
QString _project_version(const QVariant& value) {
    const QString text = value.isNull() ? QString() : value.toString().trimmed();
    if (text.isEmpty() || !DEFAULT_VERSIONS.contains(text)) {
        throw WorkflowValidationError(
            QStringLiteral("当前版本只能为壳版、壳版一改、头版、头版一改、头版二改或产前样。"));
    }
    return text;
}

// Turns loosely typed input into a whole number from 0 to 100. Null and blank text count as 0 and
// true as 1. Fractions are cut, not rounded, when they arrive as a number, so 99.9 gives 99, but
// the text "99.9" is rejected.
int _progress_percent(const QVariant& value) {
    // Builds the exception without throwing it, so each rejecting branch below throws the same
    // message.
    const auto fail = [] { return WorkflowValidationError(QStringLiteral("当前进度必须为 0 到 100 之间的整数。")); };
    if (!value.isValid() || value.isNull()) return 0;
    long long number = 0;
    switch (value.typeId()) {
        case QMetaType::Bool:
            number = value.toBool() ? 1 : 0;
            break;
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            number = value.toLongLong();
            break;
        case QMetaType::Double:
        case QMetaType::Float: {
            const double d = value.toDouble();
            // NaN, infinity and huge values must be stopped before the cast, since converting a
            // double that does not fit into long long is undefined behaviour.
            if (!std::isfinite(d) || std::fabs(d) > 1e12) throw fail();
            // The range is tested after the cut, so 100.9 passes as 100 and -0.5 passes as 0.
            number = static_cast<long long>(std::trunc(d));
            break;
        }
        default: {
            const QString text = value.toString().trimmed();
            if (text.isEmpty()) return 0;
            // Compiled once and reused. It allows an optional sign and ASCII digits only, so "+5"
            // passes while "1e2" and "12.5" do not.
            static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
            if (!whole.match(text).hasMatch()) throw fail();
            bool ok = false;
            number = text.toLongLong(&ok);
            // A run of digits too long for 64 bits matches the pattern but fails to convert.
            if (!ok) throw fail();
        }
    }
    // One range check serves every branch above and also makes the narrowing to int lossless.
    if (number < 0 || number > 100) throw fail();
    return static_cast<int>(number);
}

QString _sha256(const QString& path) { return sha256_file(path); }

}  // namespace qimu
