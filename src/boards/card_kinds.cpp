#include "boards/card_kinds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPen>

#include "boards/inspiration_boards.h"
#include "core/json.h"
#include "core/text.h"

namespace qimu {

namespace {

QString S(const char* text) { return QString::fromUtf8(text); }

QStringList list_of(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* item : items) out << S(item);
    return out;
}

}  // namespace

// ----- tables -----------------------------------------------------------------------------

const QHash<QString, QString> CARD_LABELS = {
    {"asset_image", S("灵感图")},
    {"external_image", S("灵感图")},
    {"text", S("文字")},
    {"note", S("便签")},
    {"color", S("色卡")},
    {"url", S("网址")},
    {"material", S("材质")},
    {"hardware", S("五金")},
    {"competitor", S("竞品分析")},
    {"series_plan", S("系列企划")},
    {"group_frame", S("分组框")},
    {"todo", S("待办事项")},
    {"arrow", S("箭头")},
    {"column", S("柱子")},
    {"table", S("表格")},
    {"free_text", S("文字")},
    {"brush_stroke", S("画笔笔画")},
};

// Holds the same keys as CARD_LABELS. A type missing here would get an empty title from
// new_card_record().
const QHash<QString, QString> DEFAULT_TITLES = {
    {"asset_image", S("灵感图")},
    {"external_image", S("灵感图")},
    {"text", S("文字")},
    {"note", S("新便签")},
    {"color", S("色卡")},
    {"url", S("网址卡")},
    {"material", S("材质卡")},
    {"hardware", S("五金卡")},
    {"competitor", S("竞品分析卡")},
    {"series_plan", S("系列企划卡")},
    {"group_frame", S("分组")},
    {"todo", S("待办事项")},
    {"arrow", S("箭头")},
    {"column", S("新柱子")},
    {"table", S("简单表格")},
    {"free_text", S("自由文字")},
    {"brush_stroke", S("画笔笔画")},
};

const QHash<QString, QSizeF> DEFAULT_CARD_SIZES = {
    {"asset_image", {280, 180}}, {"external_image", {280, 180}}, {"text", {280, 180}},
    {"note", {280, 180}},        {"color", {280, 180}},          {"url", {280, 180}},
    {"material", {340, 430}},    {"hardware", {350, 460}},       {"competitor", {400, 560}},
    {"series_plan", {470, 760}}, {"group_frame", {360, 240}},    {"todo", {310, 110}},
    {"arrow", {260, 120}},       {"column", {340, 120}},         {"table", {390, 240}},
    {"free_text", {360, 150}},   {"brush_stroke", {280, 180}},
};

// Covers the types of CARD_LABELS except arrow, column and brush_stroke, so a column is not listed
// as a possible child of another column.
const QSet<QString> COLUMN_CHILD_TYPES = {
    "asset_image", "external_image", "text",        "note",        "color", "url",   "material",
    "hardware",    "competitor",     "series_plan", "group_frame", "todo",  "table", "free_text",
};
const QSet<QString> OVERALL_FONT_CARD_TYPES = {"color", "hardware", "material", "competitor", "series_plan"};
const QSet<QString> CLIPBOARD_IMAGE_CARD_TYPES = {"hardware", "material", "competitor", "series_plan"};
// This set and the next two divide the types of CARD_LABELS without overlap: 6 drawn, 2 image and
// 9 framed make 17. A new type should join exactly one of them to keep that division.
const QSet<QString> DRAWN_CARD_TYPES = {"todo", "arrow", "table", "column", "free_text", "brush_stroke"};
const QSet<QString> IMAGE_CARD_TYPES = {"asset_image", "external_image"};
const QSet<QString> FRAMED_CARD_TYPES = {"text",     "note",       "color",       "url",        "material",
                                         "hardware", "competitor", "series_plan", "group_frame"};

const QStringList SERIES_LEGACY_FIELDS =
    list_of({"系列名称", "季节", "目标客群", "使用场景", "核心关键词", "主推包型", "辅助包型", "核心颜色", "核心材质",
             "五金语言", "图案元素", "价格带", "预计 SKU 数量", "设计结论"});
const QStringList SERIES_PLANNING_FIELDS = list_of(
    {"系列定位与目标人群", "包型规划", "色彩规划", "材质规划", "五金规划", "图案与元素规划", "款式与 SKU 规划"});
// Copies SERIES_LEGACY_FIELDS during static initialization, so it must stay below that list. One
// of the 14 names is removed, leaving 13, but STRUCTURED_FIELDS uses the full list and new cards
// still store the removed field.
const QStringList SERIES_VISIBLE_FIELDS = [] {
    QStringList fields = SERIES_LEGACY_FIELDS;
    fields.removeAll(S("辅助包型"));
    return fields;
}();

// These names are also the keys of a card's structured data, because empty_fields() inserts them
// as they stand. Changing a spelling would leave existing values under the old key. The lists also
// carry the field order, which a QVariantMap loses by sorting its keys.
const QHash<QString, QStringList> STRUCTURED_FIELDS = {
    {"color", list_of({"颜色名称", "HEX", "RGB", "CMYK", "近似潘通", "备注"})},
    {"material", list_of({"材质名称", "材质编号", "材质类型", "供应商", "供应商网址", "颜色", "厚度", "表面工艺",
                          "单价", "币种", "起订量", "交期", "库存状态", "备注"})},
    {"hardware", list_of({"五金类型", "材质", "颜色", "电镀颜色", "表面工艺", "尺寸", "供应商", "供应商网址",
                          "款号/编号", "单价", "币种", "起订量", "使用位置", "注意事项", "备注"})},
    {"competitor", list_of({"品牌", "款名", "款号", "价格", "币种", "包型", "尺寸", "材质", "颜色", "五金", "开合方式",
                            "风格分析", "人群分析", "使用场景分析", "核心卖点", "可借鉴点", "应避免点", "来源网址"})},
    {"series_plan", SERIES_LEGACY_FIELDS + SERIES_PLANNING_FIELDS},
};

const QList<SeriesSection> SERIES_SECTIONS = {
    {"positioning", S("系列定位与目标人群")},
    {"usage_scenes", S("使用场景")},
    {"bag_shapes", S("包型规划")},
    {"colors", S("色彩规划")},
    {"materials", S("材质规划")},
    {"hardware", S("五金规划")},
    {"graphics", S("图案与元素规划")},
    {"sku", S("款式与 SKU 规划")},
};
const QSet<QString> SERIES_HIDDEN_IMAGE_SECTIONS = {"sku"};

// The second value of each row must be a key of SERIES_SECTIONS, since that is the key under which
// section_images holds its list. Of the eight sections only sku has no row here, in line with
// SERIES_HIDDEN_IMAGE_SECTIONS.
const QList<SeriesImageField> SERIES_IMAGE_FIELD_MAP = {
    {S("目标客群"), "positioning", S("目标客群图片")},    {S("使用场景"), "usage_scenes", S("使用场景图片")},
    {S("主推包型"), "bag_shapes", S("包型规划图片")},     {S("核心颜色"), "colors", S("色彩规划图片")},
    {S("核心材质"), "materials", S("材质规划图片")},      {S("五金语言"), "hardware", S("五金规划图片")},
    {S("图案元素"), "graphics", S("图案与元素规划图片")},
};

// Returns a pointer into the constant table, so the caller must not delete it. It is null for a
// field without pictures, such as 季节.
const SeriesImageField* series_image_field(const QString& field) {
    for (const SeriesImageField& entry : SERIES_IMAGE_FIELD_MAP) {
        if (entry.field == field) return &entry;
    }
    return nullptr;
}

// Names the list that holds a card's pictures. series_plan is absent because it keeps its pictures
// by section, and default_structured_data() handles it in a branch of its own. The caption table
// below needs the same three types.
const QHash<QString, QString> IMAGE_DATA_KEYS = {
    {"material", "material_images"}, {"hardware", "hardware_images"}, {"competitor", "style_images"}};
const QHash<QString, QString> IMAGE_DATA_CAPTIONS = {
    {"material", S("材质图片")}, {"hardware", S("五金图片")}, {"competitor", S("款式图")}};

const QList<NamedColor> APPROXIMATE_PANTONE_TABLE = {
    {"PANTONE Black C", 45, 41, 38},   {"PANTONE Cool Gray 5 C", 177, 179, 179},
    {"PANTONE White", 244, 245, 240},  {"PANTONE 186 C", 200, 16, 46},
    {"PANTONE 485 C", 218, 41, 28},    {"PANTONE 165 C", 255, 103, 31},
    {"PANTONE 123 C", 255, 199, 44},   {"PANTONE 109 C", 255, 209, 0},
    {"PANTONE 354 C", 0, 177, 64},     {"PANTONE 348 C", 0, 132, 61},
    {"PANTONE 320 C", 0, 156, 166},    {"PANTONE 299 C", 0, 163, 224},
    {"PANTONE 300 C", 0, 94, 184},     {"PANTONE 286 C", 0, 51, 160},
    {"PANTONE 2685 C", 51, 0, 114},    {"PANTONE 2592 C", 155, 38, 182},
    {"PANTONE 219 C", 218, 24, 132},   {"PANTONE 7527 C", 214, 210, 196},
    {"PANTONE 4655 C", 191, 148, 116}, {"PANTONE 476 C", 78, 54, 41},
};

const QList<NamedColor> COLOR_NAME_TABLE = {
    {S("黑色"), 20, 20, 20},   {S("白色"), 245, 245, 245}, {S("灰色"), 145, 145, 145}, {S("红色"), 210, 40, 45},
    {S("橙色"), 235, 125, 35}, {S("黄色"), 235, 205, 45},  {S("绿色"), 55, 150, 75},   {S("青色"), 35, 165, 170},
    {S("蓝色"), 45, 105, 190}, {S("紫色"), 125, 70, 165},  {S("粉色"), 225, 125, 165}, {S("棕色"), 135, 90, 60},
};

const QStringList FREE_TEXT_FONT_CANDIDATES =
    list_of({"华文行楷", "STXingkai", "方正行楷", "行楷", "Microsoft YaHei UI"});

// ----- new cards --------------------------------------------------------------------------

namespace {

// A type without an entry in STRUCTURED_FIELDS gives an empty map.
QVariantMap empty_fields(const QString& item_type) {
    QVariantMap data;
    for (const QString& field : STRUCTURED_FIELDS.value(item_type)) data.insert(field, QString());
    return data;
}

// The value is appended as one element even when it is itself a list, which is how the table
// defaults get nested rows: repeated(repeated(x, 3), 4) gives 4 lists of 3.
QVariantList repeated(const QVariant& value, int count) {
    QVariantList out;
    for (int i = 0; i < count; ++i) out << value;
    return out;
}

}  // namespace

QVariantMap default_structured_data(const QString& item_type) {
    if (item_type == QLatin1String("color")) {
        QVariantMap data = empty_fields(item_type);
        // DEFAULT_CARD_COLOR has to be the same colour as the literals below, 185, 131, 103 or
        // #B98367, or the fields of a new card would contradict each other.
        data.insert(S("HEX"), DEFAULT_CARD_COLOR);
        data.insert(S("RGB"), S("185, 131, 103"));
        data.insert(S("CMYK"), rgb_to_cmyk(185, 131, 103));
        data.insert(S("近似潘通"), nearest_pantone(185, 131, 103));
        data.insert(S("颜色名称"), approximate_color_name(185, 131, 103));
        return data;
    }
    if (IMAGE_DATA_KEYS.contains(item_type)) {
        QVariantMap data = empty_fields(item_type);
        data.insert(IMAGE_DATA_KEYS.value(item_type), QVariantList{});
        return data;
    }
    if (item_type == QLatin1String("series_plan")) {
        QVariantMap data = empty_fields(item_type);
        QVariantMap sections;
        // Every section gets an empty list, including sku, so a reader finds each key of
        // SERIES_SECTIONS in a new card.
        for (const SeriesSection& section : SERIES_SECTIONS) sections.insert(section.key, QVariantList{});
        data.insert(QStringLiteral("section_images"), sections);
        data.insert(QStringLiteral("series_images"), QVariantList{});
        return data;
    }
    if (item_type == QLatin1String("todo")) {
        return {{QStringLiteral("items"), normalized_todo_items(QVariantList{}, true).rows}};
    }
    if (item_type == QLatin1String("arrow")) return {{QStringLiteral("bend"), 0}};
    if (item_type == QLatin1String("column")) return {{QStringLiteral("child_ids"), QVariantList{}}};
    if (item_type == QLatin1String("table")) {
        // All the lists below take their lengths from these two numbers and must keep agreeing
        // with them: 4 rows of 3 cells and fills, 4 heights totalling 144 and 3 widths totalling
        // 300.
        const int rows = 4;
        const int columns = 3;
        return {
            {QStringLiteral("rows"), rows},
            {QStringLiteral("columns"), columns},
            {QStringLiteral("cells"), repeated(repeated(QString(), columns), rows)},
            {QStringLiteral("cell_fills"), repeated(repeated(QStringLiteral("#FFFFFF"), columns), rows)},
            {QStringLiteral("row_heights"), repeated(36, rows)},
            {QStringLiteral("column_widths"), repeated(100, columns)},
            {QStringLiteral("merges"), QVariantList{}},
        };
    }
    if (item_type == QLatin1String("brush_stroke")) return {{QStringLiteral("points"), QVariantList{}}};
    return {};
}

// Types without a branch, such as note or url, get an empty map. free_text_font matters only for
// free_text cards.
QVariantMap default_style(const QString& item_type, const QString& free_text_font) {
    if (OVERALL_FONT_CARD_TYPES.contains(item_type)) {
        return {{QStringLiteral("font_size"), OVERALL_FONT_SIZE_DEFAULT}};
    }
    if (item_type == QLatin1String("text")) {
        return {{QStringLiteral("font_size"), 12},
                {QStringLiteral("color"), QStringLiteral("#222222")},
                {QStringLiteral("text_color"), QStringLiteral("#222222")},
                {QStringLiteral("background_color"), QStringLiteral("#FFF1A8")}};
    }
    if (item_type == QLatin1String("todo")) {
        return {{QStringLiteral("background"), QStringLiteral("#FFFDF8")},
                {QStringLiteral("text_color"), QStringLiteral("#292724")},
                {QStringLiteral("font_size"), 10}};
    }
    if (item_type == QLatin1String("arrow")) {
        return {{QStringLiteral("color"), QStringLiteral("#30343B")},
                {QStringLiteral("line_width"), 2},
                {QStringLiteral("line_type"), QStringLiteral("straight")},
                {QStringLiteral("arrow_type"), QStringLiteral("single")},
                {QStringLiteral("dash"), QStringLiteral("solid")}};
    }
    if (item_type == QLatin1String("column")) {
        return {{QStringLiteral("background"), QStringLiteral("#F3F0EA")},
                {QStringLiteral("border"), QStringLiteral("#C8C1B6")},
                {QStringLiteral("title_color"), QStringLiteral("#292724")},
                {QStringLiteral("gap"), 10}};
    }
    if (item_type == QLatin1String("table")) {
        return {{QStringLiteral("font_size"), 9},
                {QStringLiteral("text_color"), QStringLiteral("#292724")},
                {QStringLiteral("cell_background"), QStringLiteral("#FFFFFF")},
                {QStringLiteral("border"), QStringLiteral("#9D978E")},
                {QStringLiteral("border_width"), 1},
                {QStringLiteral("h_align"), QStringLiteral("center")},
                {QStringLiteral("v_align"), QStringLiteral("middle")}};
    }
    if (item_type == QLatin1String("free_text")) {
        // The installed fonts are searched only when the caller passes no family name.
        return {{QStringLiteral("font_family"), free_text_font.isEmpty() ? preferred_free_text_font() : free_text_font},
                {QStringLiteral("font_size"), 18},
                {QStringLiteral("color"), QStringLiteral("#222222")},
                {QStringLiteral("text_color"), QStringLiteral("#222222")},
                {QStringLiteral("background_color"), QStringLiteral("#00000000")},
                {QStringLiteral("border_color"), QStringLiteral("#00000000")},
                {QStringLiteral("border_width"), 0},
                {QStringLiteral("alignment"), QStringLiteral("left")},
                {QStringLiteral("line_spacing"), 100},
                {QStringLiteral("letter_spacing"), 0},
                {QStringLiteral("bold"), false},
                {QStringLiteral("italic"), false},
                {QStringLiteral("underline"), false}};
    }
    if (item_type == QLatin1String("brush_stroke")) {
        // Uses the same four keys as the brush settings form, with values inside that form's
        // ranges of 1 to 50 for line_width and 0 to 100 for smoothness.
        return {{QStringLiteral("color"), QStringLiteral("#262626")},
                {QStringLiteral("line_width"), 5},
                {QStringLiteral("smoothness"), 70},
                {QStringLiteral("eraser"), false}};
    }
    return {};
}

// A title of nothing but spaces counts as empty and becomes the default column title.
QString committed_column_title(const QString& typed) {
    const QString title = typed.trimmed();
    return title.isEmpty() ? DEFAULT_TITLES.value(QStringLiteral("column")) : title;
}

QVariantMap new_card_record(const QString& item_type, const QString& free_text_font) {
    // An unknown type still yields a record, sized 280 by 180, with an empty title, data and
    // style.
    const QSizeF size = DEFAULT_CARD_SIZES.value(item_type, QSizeF(280, 180));
    QVariantMap card{
        {QStringLiteral("item_type"), item_type},
        {QStringLiteral("title"), DEFAULT_TITLES.value(item_type)},
        {QStringLiteral("text_content"), QString()},
        {QStringLiteral("width"), size.width()},
        {QStringLiteral("height"), size.height()},
        {QStringLiteral("structured_data"), default_structured_data(item_type)},
        {QStringLiteral("style"), default_style(item_type, free_text_font)},
    };
    if (item_type == QLatin1String("todo")) {
        // Measured from the rows just created, so the stored height and the rows agree from the
        // start.
        const QVariant rows = card.value(QStringLiteral("structured_data")).toMap().value(QStringLiteral("items"));
        card.insert(QStringLiteral("height"), todo_card_height(rows, size.width()));
    }
    return card;
}

// Landscape and square pictures get a width of 280, portrait ones a height of 220, and the other
// side follows the ratio: 800x600 gives 280x210 and 600x800 gives 165x220. The other side never
// drops below 90, so very long pictures lose their ratio: 1600x400 would need a height of 70 and
// gets 90. An empty or invalid size gives 280x180.
QSizeF image_card_size(QSize pixel_size) {
    if (pixel_size.width() <= 0 || pixel_size.height() <= 0) return {280, 180};
    const double ratio = double(pixel_size.width()) / pixel_size.height();
    if (pixel_size.width() >= pixel_size.height()) return {280, std::max(90.0, 280 / ratio)};
    return {std::max(90.0, 220 * ratio), 220};
}

// ----- todo rows --------------------------------------------------------------------------

namespace {

bool is_map(const QVariant& value) {
    return value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantHash;
}

bool is_list(const QVariant& value) {
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
}

// Both Qt map types end up as a QVariantMap, so later code can look up keys and compare rows in
// one way.
QVariantMap map_of(const QVariant& value) {
    if (value.typeId() == QMetaType::QVariantHash) {
        QVariantMap out;
        const QVariantHash hash = value.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it) out.insert(it.key(), it.value());
        return out;
    }
    return value.toMap();
}

// str() of a stored JSON value, as the stored boards were written: null is empty text.
QString text_of(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return {};
    switch (value.typeId()) {
        case QMetaType::Bool:
            // Capitalized as Python's str() writes them, to match text already stored.
            return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
        case QMetaType::Double:
        case QMetaType::Float:
            // Qt's own conversion would write 3.0 as 3, which differs from Python's form.
            return QString::fromStdString(python_float_repr(value.toDouble()));
        case QMetaType::QString:
            return value.toString();
        default:
            break;
    }
    if (value.canConvert<QString>()) return value.toString();
    // Reached by values Qt cannot turn into a string, such as nested maps, which become their JSON
    // text.
    return QString::fromUtf8(to_json_text(variant_to_json(value)));
}

bool has_visible_text(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return !c.isSpace(); });
}

}  // namespace

// Follows Python's idea of truth, not QVariant::toBool(): a string is true whenever it is not
// empty, so "false" and "0" both count as true. Empty lists and maps are false, and types not
// listed are true.
bool value_is_truthy(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return false;
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return value.toLongLong() != 0;
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble() != 0.0;
        case QMetaType::QString:
            return !value.toString().isEmpty();
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            return !value.toList().isEmpty();
        case QMetaType::QVariantMap:
            return !value.toMap().isEmpty();
        case QMetaType::QVariantHash:
            return !value.toHash().isEmpty();
        default:
            return true;
    }
}

// When completed exists it decides alone, and done is read only in its absence: a row with
// completed false and done true is not completed. Anything but a map is not completed.
bool todo_item_completed(const QVariant& row) {
    if (!is_map(row)) return false;
    const QVariantMap map = map_of(row);
    if (map.contains(QStringLiteral("completed"))) return value_is_truthy(map.value(QStringLiteral("completed")));
    return value_is_truthy(map.value(QStringLiteral("done")));
}

// Rebuilds every row with the same five keys, drops blank rows unless keep_empty is set, then
// numbers the rest from 0. Input that is not a list is treated as an empty one. The changed flag
// is raised when the input is no list, an id is issued, a rebuilt row differs from its source, a
// blank row is added or a row is renumbered.
TodoNormalization normalized_todo_items(const QVariant& rows, bool keep_empty) {
    TodoNormalization result;
    QVariantList entries;
    if (is_list(rows)) {
        entries = rows.toList();
    } else {
        result.changed = true;
    }

    for (qsizetype position = 0; position < entries.size(); ++position) {
        const QVariant& entry = entries.at(position);
        QVariantMap source;
        if (is_map(entry)) {
            source = map_of(entry);
        } else {
            source.insert(QStringLiteral("text"), text_of(entry));
        }
        QString id = text_of(source.value(QStringLiteral("id"))).trimmed();
        // Ids starting with pending- are placeholders here: like missing ones, they are replaced
        // with a new short_id(). Other ids are kept, apart from trimming, so rows can still be
        // recognized after normalization.
        if (id.isEmpty() || id.startsWith(QLatin1String("pending-"))) {
            id = short_id();
            result.changed = true;
        }
        const bool completed = todo_item_completed(source);
        // The state is written under both completed and done, so readers of either key see the
        // same answer. Keys other than these five are not carried over.
        const QVariantMap row{
            {QStringLiteral("id"), id},
            {QStringLiteral("text"), text_of(source.value(QStringLiteral("text")))},
            {QStringLiteral("completed"), completed},
            {QStringLiteral("done"), completed},
            {QStringLiteral("order"), static_cast<int>(position)},
        };
        // Comparing whole maps also catches extra keys, a differing done value and an old order
        // number. An entry that was plain text always counts as changed.
        if (!is_map(entry) || row != source) result.changed = true;
        if (keep_empty || has_visible_text(row.value(QStringLiteral("text")).toString())) result.rows << row;
    }

    // With keep_empty set the result has at least one row, even for an empty list or input that
    // was no list.
    if (result.rows.isEmpty() && keep_empty) {
        result.rows << QVariantMap{{QStringLiteral("id"), short_id()},
                                   {QStringLiteral("text"), QString()},
                                   {QStringLiteral("completed"), false},
                                   {QStringLiteral("done"), false},
                                   {QStringLiteral("order"), 0}};
        result.changed = true;
    }
    // The order was first taken from the source position, so dropped rows leave gaps: 0, 2, 3
    // becomes 0, 1, 2 here. toMap() returns a copy, so the row has to be stored back.
    for (qsizetype index = 0; index < result.rows.size(); ++index) {
        QVariantMap row = result.rows.at(index).toMap();
        if (row.value(QStringLiteral("order")).toInt() != index) {
            row.insert(QStringLiteral("order"), static_cast<int>(index));
            result.rows[index] = row;
            result.changed = true;
        }
    }
    return result;
}

// Estimates the height from character counts, without font metrics. At width 310 and font size 10,
// 232 units are usable, 25 characters fit on a line and a line is 20 high. A row of 60 characters
// then takes 3 lines and 66 units, for a card of 68 + 66 = 134. One blank row gives 98 and is
// raised to the minimum of 110. The lower limits keep narrow cards and tiny fonts from producing a
// zero or negative divisor.
double todo_card_height(const QVariant& rows, double width, double font_size) {
    const double usable = std::max(80.0, width - 78);
    const double per_line = std::max(8.0, std::floor(usable / std::max(7.0, 0.9 * font_size)));
    const double line_height = std::max(20.0, 1.75 * font_size);
    double sum = 0;
    for (const QVariant& row : rows.toList()) {
        const QString text = is_map(row) ? text_of(map_of(row).value(QStringLiteral("text"))) : text_of(row);
        // Counts code points, so a character outside the basic plane is one and not two; a blank
        // row counts as one character and still takes a line.
        const double characters = std::max<double>(1, code_point_length(text));
        const double lines = std::max(1.0, std::ceil(characters / per_line));
        sum += std::max(30.0, lines * line_height + 6);
    }
    return std::max(110.0, 68 + sum);
}

// ----- colours ----------------------------------------------------------------------------

QString normalized_hex_color(const QVariant& value) {
    QString text = text_of(value).trimmed().toUpper();
    // The leading # is optional and case does not matter: " b98367 " becomes "#B98367". Short
    // forms such as #ABC and forms with alpha fail the length test and return an empty string.
    if (!text.startsWith(QLatin1Char('#'))) text.prepend(QLatin1Char('#'));
    if (text.size() != 7) return {};
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Explicit ranges admit ASCII digits only; QChar::isDigit() would also accept digits of
        // other scripts.
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F')))) {
            return {};
        }
    }
    return text;
}

// Takes black from the strongest channel and scales the others to what remains. For 185, 131, 103,
// k is 70/255, m is 54/185 and y is 82/185, giving "C:0 M:29 Y:44 K:27". Channels outside 0 to 255
// are clamped first.
QString rgb_to_cmyk(int red, int green, int blue) {
    const double r = std::clamp(red, 0, 255) / 255.0;
    const double g = std::clamp(green, 0, 255) / 255.0;
    const double b = std::clamp(blue, 0, 255) / 255.0;
    const double k = 1 - std::max({r, g, b});
    double c = 0;
    double m = 0;
    double y = 0;
    // Pure black has k = 1, and the divisions below would be 0/0. Skipping them leaves C, M and Y
    // at 0 with K at 100.
    if (k < 0.999999999) {
        c = (1 - r - k) / (1 - k);
        m = (1 - g - k) / (1 - k);
        y = (1 - b - k) / (1 - k);
    }
    const auto percent = [](double v) { return round_half_even_to_int(v * 100); };
    return QStringLiteral("C:%1 M:%2 Y:%3 K:%4").arg(percent(c)).arg(percent(m)).arg(percent(y)).arg(percent(k));
}

namespace {

// The row nearest to the sample by squared RGB distance; ties go to the name that sorts first.
const NamedColor* nearest_row(const QList<NamedColor>& table, int red, int green, int blue, double* distance2) {
    const NamedColor* best = nullptr;
    double best_distance = std::numeric_limits<double>::infinity();
    for (const NamedColor& row : table) {
        const double dr = double(red) - row.red;
        const double dg = double(green) - row.green;
        const double db = double(blue) - row.blue;
        const double d = dr * dr + dg * dg + db * db;
        // The first row always beats the infinite start value, so best stays null only for an
        // empty table. The distances are whole numbers held in doubles, so the test for a tie is
        // exact, and the name rule makes the result independent of table order.
        if (d < best_distance || (d == best_distance && best && row.name < best->name)) {
            best = &row;
            best_distance = d;
        }
    }
    if (distance2) *distance2 = best_distance;
    return best;
}

}  // namespace

// The limit applies to the plain distance, hence the square root. For 185, 131, 103 the nearest
// row is PANTONE 4655 C, with a squared distance of 36 + 289 + 169 = 494, or about 22.2. Beyond
// PANTONE_MATCH_LIMIT the result is a text asking for a manual choice.
QString nearest_pantone(int red, int green, int blue) {
    double distance2 = 0;
    const NamedColor* row = nearest_row(APPROXIMATE_PANTONE_TABLE, red, green, blue, &distance2);
    if (row && std::sqrt(distance2) <= PANTONE_MATCH_LIMIT) return row->name;
    return S("需手动选择");
}

QString approximate_color_name(int red, int green, int blue) {
    // No distance limit applies, so every colour gets a name: 185, 131, 103 becomes 灰色 at squared
    // distance 3560, ahead of 粉色 at 5480. The pointer is used unchecked, which relies on
    // COLOR_NAME_TABLE not being empty.
    return nearest_row(COLOR_NAME_TABLE, red, green, blue, nullptr)->name;
}

// ----- drawing helpers --------------------------------------------------------------------

QPixmap pipette_pixmap(int size) {
    // A size of zero or less would give a null pixmap, on which QPainter cannot begin.
    size = std::max(1, size);
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The coordinates are laid out on a 32 by 32 grid and scaled by s. Line widths have lower
    // limits so small icons stay readable: at size 16 the dark stroke would be 1.5 wide and is
    // drawn at 2.
    const double s = size / 32.0;
    const QColor dark(QStringLiteral("#20242A"));
    const auto pen = [](const QColor& color, double width) {
        QPen p(color, width);
        p.setCapStyle(Qt::RoundCap);
        return p;
    };
    painter.setPen(pen(dark, std::max(2.0, 3 * s)));
    painter.drawLine(QPointF(7 * s, 25 * s), QPointF(23 * s, 9 * s));
    // Drawn over the dark stroke and narrower than it, so the dark edge remains as an outline: at
    // size 32, white 1 wide on dark 3 wide.
    painter.setPen(pen(QColor(QStringLiteral("#FFFFFF")), std::max(1.0, s)));
    painter.drawLine(QPointF(8 * s, 24 * s), QPointF(22 * s, 10 * s));
    painter.setPen(pen(dark, std::max(1.5, 2 * s)));
    painter.setBrush(QColor(QStringLiteral("#D6E9FF")));
    painter.drawEllipse(QPointF(24 * s, 7 * s), 4 * s, 4 * s);
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(5 * s, 27 * s), QPointF(10 * s, 22 * s));
    // Ends painting explicitly, so that no painter is active on the pixmap when it is returned.
    painter.end();
    return pixmap;
}

QString preferred_free_text_font(const QStringList& installed_families) {
    // Both sides of each lookup are case-folded, while the value keeps the spelling the system
    // reported, which is the one returned.
    QHash<QString, QString> installed;  // folded name -> installed spelling
    for (const QString& family : installed_families) installed.insert(case_fold(family), family);
    for (const QString& candidate : FREE_TEXT_FONT_CANDIDATES) {
        const auto found = installed.constFind(case_fold(candidate));
        if (found != installed.constEnd()) return found.value();
        // A candidate also counts when Qt has an installed substitute for it. The candidate's own
        // name is returned then, leaving the replacement to Qt. Since this runs inside the
        // candidate loop, a substitute for an earlier candidate wins over a later candidate that
        // is installed itself.
        for (const QString& substitute : QFont::substitutes(candidate)) {
            if (installed.contains(case_fold(substitute))) return candidate;
        }
    }
    return FREE_TEXT_FALLBACK_FONT;
}

// QFontDatabase needs a QGuiApplication, so this must not run during static initialization. The
// same holds for default_style() with free_text and an empty font name.
QString preferred_free_text_font() { return preferred_free_text_font(QFontDatabase::families()); }

}  // namespace qimu
