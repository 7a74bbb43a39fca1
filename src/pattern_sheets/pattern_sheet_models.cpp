/*
 * Turns pattern sheets into JSON and back, cleans their values, and keeps them on disk as one JSON
 * document per sheet with pictures in an assets folder. Tables of key and member pointer drive the
 * reading, writing and lookup of text fields. On the way in, read_sheet checks size and bytes,
 * parses the JSON and hands it to PatternSheet::from_dict, which ends in normalize; on the way
 * out, save normalizes, stamps the time, picks the active or trash folder and writes through a
 * temporary name. Pictures are stored under the hash of their bytes, and each asset path passes
 * pattern_sheet_locate_asset before use. Methods that change the disk call ensure_writable first.
 */
#include "pattern_sheets/pattern_sheet_models.h"

#include <cerrno>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/image_codec.h"
#include "core/text.h"

namespace qimu {
namespace {

// Returns a pointer into the given object, so it is valid only while that object lives unchanged.
// A key that is present with a JSON null still gives a non-null pointer; array_member depends on
// that difference.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A function-local static, so that member_or_null can hand out a reference that outlives the call.
const Json& null_json() {
    static const Json value;
    return value;
}

// Lets the readers pass an absent key straight to the cleaning functions, which then treat it like
// an explicit null.
const Json& member_or_null(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value ? *value : null_json();
}

// Lower case with the dot; callers lower-case their suffix before looking it up here.
const QStringList& allowed_image_extensions() {
    static const QStringList list = {QStringLiteral(".bmp"), QStringLiteral(".jpg"), QStringLiteral(".png"),
                                     QStringLiteral(".jpeg"), QStringLiteral(".webp")};
    return list;
}

// The last suffix with its dot, as the file name shows it; a leading dot alone is no suffix.
QString file_suffix(const QString& file_name) {
    // "photo.final.PNG" gives ".PNG". The test dot <= 0 covers both no dot (-1) and a leading dot
    // (0), and a name ending in a dot also has no suffix.
    const qsizetype dot = file_name.lastIndexOf(u'.');
    if (dot <= 0 || dot == file_name.size() - 1) return {};
    return file_name.mid(dot);
}

// Id128 prints the UUID as 32 hex digits without braces or hyphens, so the text survives safe_id
// unchanged.
QString random_hex32() { return QUuid::createUuid().toString(QUuid::Id128); }

// Ties a JSON key to the member that holds it, so loading, saving, cleaning and lookup by name
// walk one table and cannot disagree on a key.
struct TextField {
    const char* key;
    QString PatternSheet::*member;
};

// Title and the sixteen header fields, in declared order.
const std::array<TextField, 17> HEADER_FIELDS = {{
    {"title", &PatternSheet::title},
    {"designer", &PatternSheet::designer},
    {"bag_type", &PatternSheet::bag_type},
    {"design_no", &PatternSheet::design_no},
    {"pattern_no", &PatternSheet::pattern_no},
    {"month", &PatternSheet::month},
    {"open_date", &PatternSheet::open_date},
    {"production_owner", &PatternSheet::production_owner},
    {"pattern_maker", &PatternSheet::pattern_maker},
    {"season_series", &PatternSheet::season_series},
    {"development_goal", &PatternSheet::development_goal},
    {"factory_estimated_cost", &PatternSheet::factory_estimated_cost},
    {"publish_date", &PatternSheet::publish_date},
    {"theme", &PatternSheet::theme},
    {"scene", &PatternSheet::scene},
    {"product_level", &PatternSheet::product_level},
    {"factory", &PatternSheet::factory},
}};

// Kept apart from the header fields because header() and set_header() must not reach them and
// create() takes no creation or update time from its caller. Only normalize walks this table.
const std::array<TextField, 3> TIME_FIELDS = {{
    {"created_at", &PatternSheet::created_at},
    {"updated_at", &PatternSheet::updated_at},
    {"deleted_at", &PatternSheet::deleted_at},
}};

struct MaterialField {
    const char* key;
    QString PatternSheetMaterial::*member;
};

// These keys must match the names in field_labels(): field() returns an empty string for a name
// that is not here, and set_field() drops the value.
const std::array<MaterialField, 12> MATERIAL_FIELDS = {{
    {"main_leather_no", &PatternSheetMaterial::main_leather_no},
    {"main_leather_color", &PatternSheetMaterial::main_leather_color},
    {"trim_no", &PatternSheetMaterial::trim_no},
    {"trim_color", &PatternSheetMaterial::trim_color},
    {"lining", &PatternSheetMaterial::lining},
    {"thread", &PatternSheetMaterial::thread},
    {"edge_paint", &PatternSheetMaterial::edge_paint},
    {"hardware", &PatternSheetMaterial::hardware},
    {"zipper", &PatternSheetMaterial::zipper},
    {"quantity", &PatternSheetMaterial::quantity},
    {"material_price", &PatternSheetMaterial::material_price},
    {"position", &PatternSheetMaterial::position},
}};

// Throws the corruption type, which read_sheet catches ahead of the general sheet error and turns
// into an unreadable-sheet error with this text as the reason.
[[noreturn]] void malformed(const char* key) {
    throw PatternSheetCorruptionError(QStringLiteral("版单数据格式无效：%1").arg(QString::fromLatin1(key)));
}

// Integer text of a version number; throws the malformed-file error when it is no integer.
qint64 read_schema_version(const Json& document) {
    // A document without a version is read as the current one. A version key holding null is a
    // different case and ends in malformed below.
    const Json* value = member(document, "schema_version");
    if (!value) return PATTERN_SHEET_SCHEMA_VERSION;
    if (value->is_number_integer()) {
        // An unsigned value above the signed range is capped, not wrapped: a wrapped one would
        // turn negative and slip under the newest-version check in from_dict.
        if (value->is_number_unsigned()) {
            const auto u = value->get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                       ? std::numeric_limits<qint64>::max()
                       : static_cast<qint64>(u);
        }
        return value->get<std::int64_t>();
    }
    // Fractions are cut off, so 1.9 reads as 1. The bounds of 9.2e18 lie just inside the 64-bit
    // range of about 9.223e18, because casting a double outside that range is undefined.
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d)) malformed("schema_version");
        if (d >= 9.2e18) return std::numeric_limits<qint64>::max();
        if (d <= -9.2e18) return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(std::trunc(d));
    }
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    // Accepts integer text with blanks around it, such as " 1 ". Text like "1.0" fails toLongLong
    // and falls through to malformed, as do null, arrays and objects.
    if (value->is_string()) {
        bool ok = false;
        const qint64 n = from_std(value->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    malformed("schema_version");
}

// Separates an absent key from a wrong type: absent sets present to false and lets the caller keep
// its defaults, while anything other than an array, null included, throws.
const Json& array_member(const Json& document, const char* key, bool& present) {
    const Json* value = member(document, key);
    present = value != nullptr;
    if (!value) return null_json();
    if (!value->is_array()) malformed(key);
    return *value;
}

}  // namespace

// ---- cleaning rules ----

QString pattern_sheet_clean_text(const QString& value) { return strip_text(value); }

// Converts the JSON value to text first, then strips it by the same rule as the string overload.
QString pattern_sheet_clean_text(const Json& value) { return strip_text(json_loose_text(value)); }

// Takes JSON numbers and numeric strings, so " 0.25 " gives 0.25. Booleans, null, arrays, objects
// and text that is no number give the fallback.
double pattern_sheet_clean_float(const Json& value, double fallback) {
    double result = fallback;
    if (value.is_number()) {
        result = value.get<double>();
    } else if (value.is_string()) {
        bool ok = false;
        const double parsed = from_std(value.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok) return fallback;
        result = parsed;
    } else {
        return fallback;
    }
    return std::isfinite(result) ? result : fallback;
}

// Local time to the second with its UTC offset written out. An offset of -12600 seconds gives 210
// minutes and so "-03:30"; the sign is taken from the offset itself because the minutes are made
// positive before they are split.
QString pattern_sheet_now_iso() {
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("%1%2:%3")
                                                                     .arg(QChar(offset < 0 ? u'-' : u'+'))
                                                                     .arg(minutes / 60, 2, 10, QChar(u'0'))
                                                                     .arg(minutes % 60, 2, 10, QChar(u'0'));
}

QString pattern_sheet_new_id() { return random_hex32(); }

// Snaps an angle to one of the four quarter turns. -90 becomes 270 and 100 becomes 90; a value
// that is no number counts as 0.
int pattern_sheet_normalize_rotation(const Json& value) {
    const double truncated = std::trunc(pattern_sheet_clean_float(value, 0.0));
    // Reducing in floating point before the cast keeps huge inputs inside the int range. fmod
    // keeps the sign of its input, hence the added turn for negatives.
    double reduced = std::fmod(truncated, 360.0);
    if (reduced < 0) reduced += 360.0;
    const int angle = static_cast<int>(reduced);
    int best = 0;
    int best_distance = std::numeric_limits<int>::max();
    for (int candidate : {0, 90, 180, 270}) {
        const int distance = std::abs(angle - candidate);
        // The strict comparison lets the earlier candidate win a tie: 45 is equally far from 0 and
        // 90 and stays 0.
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

// ---- image ----

PatternSheetImage PatternSheetImage::from_dict(const Json& value) {
    // Never throws for missing or odd members: a value that is no object is read as if it had no
    // members, and each one falls back on its own.
    PatternSheetImage image;
    const Json& v = value.is_object() ? value : null_json();
    const QString id = pattern_sheet_clean_text(member_or_null(v, "image_id"));
    // An empty id leaves the one the default construction gave; created_at below follows the same
    // rule.
    if (!id.isEmpty()) image.image_id = id;
    image.asset_path = pattern_sheet_clean_text(member_or_null(v, "asset_path"));
    // Lower-cased so that stored digests compare equal whatever case they were written in.
    image.sha256 = pattern_sheet_clean_text(member_or_null(v, "sha256")).toLower();
    image.x = pattern_sheet_clean_float(member_or_null(v, "x"), 0.05);
    image.y = pattern_sheet_clean_float(member_or_null(v, "y"), 0.05);
    // The floors keep sizes and ratio positive: a width of 0 or -2 becomes 0.005, and an aspect
    // ratio of 0 becomes 0.001. The position is not limited.
    image.width = std::max(0.005, pattern_sheet_clean_float(member_or_null(v, "width"), 0.4));
    image.height = std::max(0.005, pattern_sheet_clean_float(member_or_null(v, "height"), 0.4));
    image.aspect_ratio = std::max(0.001, pattern_sheet_clean_float(member_or_null(v, "aspect_ratio"), 1.0));
    // Cut to a whole number and capped at the 64-bit limits, for the same reason as the schema
    // version: an out-of-range cast is undefined.
    const double z = std::trunc(pattern_sheet_clean_float(member_or_null(v, "z_index"), 0.0));
    image.z_index = z >= 9.2e18    ? std::numeric_limits<qint64>::max()
                    : z <= -9.2e18 ? std::numeric_limits<qint64>::min()
                                   : static_cast<qint64>(z);
    image.rotation = pattern_sheet_normalize_rotation(member_or_null(v, "rotation"));
    const QString fit = pattern_sheet_clean_text(member_or_null(v, "fit_mode"));
    image.fit_mode = fit.isEmpty() ? QStringLiteral("contain") : fit;
    const QString created = pattern_sheet_clean_text(member_or_null(v, "created_at"));
    if (!created.isEmpty()) image.created_at = created;
    return image;
}

// Writes the members as they stand. The floors and the quarter-turn rule are applied in from_dict
// only, so values set directly on the image go out unchecked until they are read again.
Json PatternSheetImage::to_dict() const {
    Json out = Json::object();
    out["image_id"] = to_std(image_id);
    out["asset_path"] = to_std(asset_path);
    out["sha256"] = to_std(sha256);
    out["x"] = x;
    out["y"] = y;
    out["width"] = width;
    out["height"] = height;
    out["aspect_ratio"] = aspect_ratio;
    out["z_index"] = static_cast<std::int64_t>(z_index);
    out["rotation"] = rotation;
    out["fit_mode"] = to_std(fit_mode);
    out["created_at"] = to_std(created_at);
    return out;
}

// ---- material ----

PatternSheetMaterial PatternSheetMaterial::from_dict(const Json& value) {
    // A value that is no object is accepted and has each field read as null. PatternSheet::assign
    // relies on this for its array items, while PatternSheet::from_dict filters such items out
    // beforehand.
    PatternSheetMaterial material;
    for (const auto& field : MATERIAL_FIELDS) {
        material.*field.member = pattern_sheet_clean_text(member_or_null(value, field.key));
    }
    return material;
}

Json PatternSheetMaterial::to_dict() const {
    Json out = Json::object();
    for (const auto& field : MATERIAL_FIELDS) out[field.key] = to_std(this->*field.member);
    return out;
}

// The order is part of the contract: the editor builds its material table from the first ten
// entries, so material_price and position must stay last. The list is built on first call, which
// matters because MATERIAL_COLUMNS is a global that calls this during static initialization,
// possibly before the globals here are set up.
const QList<std::pair<QString, QString>>& PatternSheetMaterial::field_labels() {
    static const QList<std::pair<QString, QString>> labels = {
        {QStringLiteral("main_leather_no"), QStringLiteral("主皮编号")},
        {QStringLiteral("main_leather_color"), QStringLiteral("主皮颜色")},
        {QStringLiteral("trim_no"), QStringLiteral("配料编号")},
        {QStringLiteral("trim_color"), QStringLiteral("配料颜色")},
        {QStringLiteral("lining"), QStringLiteral("内里")},
        {QStringLiteral("thread"), QStringLiteral("车线")},
        {QStringLiteral("edge_paint"), QStringLiteral("油边")},
        {QStringLiteral("hardware"), QStringLiteral("五金颜色&编号")},
        {QStringLiteral("zipper"), QStringLiteral("拉链")},
        {QStringLiteral("quantity"), QStringLiteral("数量")},
        {QStringLiteral("material_price"), QStringLiteral("材料价格（工厂填写）")},
        {QStringLiteral("position"), QStringLiteral("部位")},
    };
    return labels;
}

// Looks the member up by its JSON key; an unknown name gives an empty string, the same as an empty
// field.
QString PatternSheetMaterial::field(const QString& name) const {
    const std::string key = to_std(name);
    for (const auto& f : MATERIAL_FIELDS) {
        if (key == f.key) return this->*f.member;
    }
    return {};
}

// Stores the value as given, without stripping, and ignores a name that is not in the table.
void PatternSheetMaterial::set_field(const QString& name, const QString& value) {
    const std::string key = to_std(name);
    for (const auto& f : MATERIAL_FIELDS) {
        if (key == f.key) this->*f.member = value;
    }
}

// ---- sheet ----

const QList<std::pair<QString, QString>>& PatternSheet::header_labels() {
    // Names and captions only, without the title. The keys must match HEADER_FIELDS, or header()
    // would return an empty string for them.
    static const QList<std::pair<QString, QString>> labels = {
        {QStringLiteral("designer"), QStringLiteral("设计师")},
        {QStringLiteral("bag_type"), QStringLiteral("包型")},
        {QStringLiteral("design_no"), QStringLiteral("设计编号")},
        {QStringLiteral("pattern_no"), QStringLiteral("纸格款号")},
        {QStringLiteral("month"), QStringLiteral("月份")},
        {QStringLiteral("open_date"), QStringLiteral("开单时间")},
        {QStringLiteral("production_owner"), QStringLiteral("制作负责")},
        {QStringLiteral("pattern_maker"), QStringLiteral("版师")},
        {QStringLiteral("season_series"), QStringLiteral("季节系列")},
        {QStringLiteral("development_goal"), QStringLiteral("研发目标")},
        {QStringLiteral("factory_estimated_cost"), QStringLiteral("工厂预估成本")},
        {QStringLiteral("publish_date"), QStringLiteral("出版时间")},
        {QStringLiteral("theme"), QStringLiteral("主题")},
        {QStringLiteral("scene"), QStringLiteral("场景")},
        {QStringLiteral("product_level"), QStringLiteral("商品层级")},
        {QStringLiteral("factory"), QStringLiteral("工厂")},
    };
    return labels;
}

// Also answers to "title", since that shares the table with the header fields. Unknown names give
// an empty string.
QString PatternSheet::header(const QString& name) const {
    const std::string key = to_std(name);
    for (const auto& f : HEADER_FIELDS) {
        if (key == f.key) return this->*f.member;
    }
    return {};
}

// The text is stored unstripped here; the next normalize cleans it.
void PatternSheet::set_header(const QString& name, const QString& value) {
    const std::string key = to_std(name);
    for (const auto& f : HEADER_FIELDS) {
        if (key == f.key) this->*f.member = value;
    }
}

// Applies one caller-supplied value for create(). Unknown keys are ignored, and a list key whose
// value is no array leaves the current list alone, where from_dict would throw.
void PatternSheet::assign(const std::string& key, const Json& value) {
    for (const auto& f : HEADER_FIELDS) {
        if (key == f.key) {
            this->*f.member = pattern_sheet_clean_text(value);
            return;
        }
    }
    if (key == "deleted_at") {
        deleted_at = pattern_sheet_clean_text(value);
    } else if (key == "requirements") {
        if (!value.is_array()) return;
        requirements.clear();
        for (const auto& item : value) requirements.append(pattern_sheet_clean_text(item));
    } else if (key == "materials") {
        if (!value.is_array()) return;
        materials.clear();
        // Items that are no objects still add a row here, unlike in from_dict, which skips them.
        for (const auto& item : value) materials.append(PatternSheetMaterial::from_dict(item));
    } else if (key == "images") {
        if (!value.is_array()) return;
        images.clear();
        for (const auto& item : value) images.append(PatternSheetImage::from_dict(item));
    }
}

PatternSheet PatternSheet::create(const Json& values) {
    PatternSheet sheet;
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            const std::string& key = it.key();
            // A new sheet takes its id, times and version from its own defaults and the later
            // steps, never from the caller, so passing in the values of an existing sheet cannot
            // claim that sheet's identity.
            if (key == "sheet_id" || key == "created_at" || key == "updated_at" || key == "schema_version") continue;
            sheet.assign(key, it.value());
        }
    }
    // Gives the sheet an id if it has none and brings the lists to their expected sizes.
    sheet.normalize();
    return sheet;
}

// Strict about structure and lenient about content: a wrong root, a newer version or a list key of
// the wrong type throws, while missing or odd scalar values are replaced by cleaned text or
// defaults.
PatternSheet PatternSheet::from_dict(const Json& value) {
    if (!value.is_object()) throw PatternSheetError(QStringLiteral("版单JSON根节点必须是对象"));
    const qint64 version = read_schema_version(value);
    // Checked before any field is read, so data from a newer format is refused whole instead of
    // being loaded in part and later saved back without what was not understood.
    if (version > PATTERN_SHEET_SCHEMA_VERSION) {
        throw PatternSheetError(QStringLiteral("暂不支持版单数据版本：%1").arg(version));
    }

    PatternSheet sheet;
    const QString id = pattern_sheet_clean_text(member_or_null(value, "sheet_id"));
    if (!id.isEmpty()) sheet.sheet_id = id;
    for (const auto& f : HEADER_FIELDS) sheet.*f.member = pattern_sheet_clean_text(member_or_null(value, f.key));
    if (sheet.title.isEmpty()) sheet.title = DEFAULT_PATTERN_SHEET_TITLE;
    sheet.deleted_at = pattern_sheet_clean_text(member_or_null(value, "deleted_at"));
    // One reading of the clock serves both stamps, so a sheet with neither time gets two equal
    // ones.
    const QString now = pattern_sheet_now_iso();
    sheet.created_at = pattern_sheet_clean_text(member_or_null(value, "created_at"));
    if (sheet.created_at.isEmpty()) sheet.created_at = now;
    sheet.updated_at = pattern_sheet_clean_text(member_or_null(value, "updated_at"));
    if (sheet.updated_at.isEmpty()) sheet.updated_at = now;

    bool present = false;
    const Json& requirements = array_member(value, "requirements", present);
    // An absent key keeps the default lines; an empty array clears them, and normalize then pads
    // the list with empty lines.
    if (present) {
        sheet.requirements.clear();
        for (const auto& item : requirements) sheet.requirements.append(pattern_sheet_clean_text(item));
    }
    const Json& materials = array_member(value, "materials", present);
    if (present) {
        sheet.materials.clear();
        for (const auto& item : materials) {
            // Damaged entries are dropped one by one, so a single bad row does not cost the user
            // the whole sheet.
            if (item.is_object()) sheet.materials.append(PatternSheetMaterial::from_dict(item));
        }
    }
    const Json& images = array_member(value, "images", present);
    if (present) {
        for (const auto& item : images) {
            if (item.is_object()) sheet.images.append(PatternSheetImage::from_dict(item));
        }
    }
    sheet.schema_version = PATTERN_SHEET_SCHEMA_VERSION;
    sheet.normalize();
    return sheet;
}

// Restores the rules the rest of the code counts on: a non-empty id and title, a fixed number of
// requirement lines and at least one material row. Running it again changes nothing further, so
// create, from_dict, to_dict and save can each call it. Material text and images are not touched.
void PatternSheet::normalize() {
    sheet_id = pattern_sheet_clean_text(sheet_id);
    if (sheet_id.isEmpty()) sheet_id = pattern_sheet_new_id();
    for (const auto& f : HEADER_FIELDS) this->*f.member = pattern_sheet_clean_text(this->*f.member);
    for (const auto& f : TIME_FIELDS) this->*f.member = pattern_sheet_clean_text(this->*f.member);
    if (title.isEmpty()) title = DEFAULT_PATTERN_SHEET_TITLE;
    for (QString& line : requirements) line = pattern_sheet_clean_text(line);
    // Lines beyond the fixed count are cut off for good; too short a list is padded with empty
    // lines.
    if (requirements.size() > DEFAULT_REQUIREMENT_COUNT) requirements.resize(DEFAULT_REQUIREMENT_COUNT);
    while (requirements.size() < DEFAULT_REQUIREMENT_COUNT) requirements.append(QString());
    // Only an empty list is filled with blank rows; a list of any other length keeps its length.
    if (materials.isEmpty()) materials = QList<PatternSheetMaterial>(DEFAULT_MATERIAL_ROW_COUNT);
    schema_version = PATTERN_SHEET_SCHEMA_VERSION;
}

void PatternSheet::touch() { updated_at = pattern_sheet_now_iso(); }

// Not const, because it normalizes the sheet itself before writing: a caller may find an id filled
// in or surplus requirement lines gone afterwards. file_id is left out, as it describes where the
// sheet was read from and not its content.
Json PatternSheet::to_dict() {
    normalize();
    Json out = Json::object();
    out["sheet_id"] = to_std(sheet_id);
    for (const auto& f : HEADER_FIELDS) out[f.key] = to_std(this->*f.member);
    Json req = Json::array();
    for (const QString& line : requirements) req.push_back(to_std(line));
    out["requirements"] = std::move(req);
    Json mats = Json::array();
    for (const auto& m : materials) mats.push_back(m.to_dict());
    out["materials"] = std::move(mats);
    Json imgs = Json::array();
    for (const auto& i : images) imgs.push_back(i.to_dict());
    out["images"] = std::move(imgs);
    out["created_at"] = to_std(created_at);
    out["updated_at"] = to_std(updated_at);
    out["schema_version"] = schema_version;
    out["deleted_at"] = to_std(deleted_at);
    return out;
}

// The same bytes that save would write for the sheet in its present state; it normalizes the sheet
// as to_dict does.
QByteArray PatternSheet::to_file_bytes() { return pattern_sheet_json_bytes(to_dict()); }

// ---- atomic writers ----

QByteArray pattern_sheet_json_bytes(const Json& payload) {
    // The closing newline belongs to the stored form, so anything comparing or hashing sheet files
    // must go through this function.
    QByteArray bytes = to_json_text(payload, JsonWriteStyle::indented(2, true));
    bytes.append('\n');
    return bytes;
}

// The temporary file lies beside its target because a rename is atomic only within one file
// system. Process id and random part keep two writers apart, and the ".tmp" ending keeps a
// leftover out of list_sheets, which looks for "*.json" and includes hidden files.
void write_json_atomic(const QString& path, const Json& payload) {
    const QFileInfo info(path);
    AtomicWriteOptions options;
    options.temp_path =
        info.dir().filePath(QStringLiteral(".%1.%2.%3.tmp").arg(info.fileName()).arg(::getpid()).arg(random_hex32()));
    write_file_atomic(path, pattern_sheet_json_bytes(payload), options);
}

// Works like write_json_atomic for raw bytes, with a temporary name that is random alone.
void write_bytes_atomic(const QString& path, const QByteArray& payload) {
    AtomicWriteOptions options;
    options.temp_path = QFileInfo(path).dir().filePath(QStringLiteral(".%1.tmp").arg(random_hex32()));
    write_file_atomic(path, payload, options);
}

// ---- store ----

namespace {

// Absolute form of a path with every symbolic link of its existing part followed; the part that
// does not exist yet is appended as written (it holds no ".." by the time this is called).
QString resolve_following_links(const QString& path) {
    // Climbs to the nearest existing ancestor, resolves that, and puts the missing names back. If
    // /data/sheets links to /mnt/s and assets/a/b.png is not there yet, the climb stops at
    // /data/sheets with rest holding assets, a, b.png, and the result is /mnt/s/assets/a/b.png.
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList rest;
    while (!QFileInfo::exists(existing)) {
        const QFileInfo info(existing);
        const QString parent = info.path();
        // The file system root is its own parent; without this test the loop would not end there.
        if (parent == existing) break;
        // Prepended because the climb meets the last name first.
        rest.prepend(info.fileName());
        existing = parent;
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    // canonicalFilePath returns an empty string when it cannot resolve the path; the unresolved
    // form is used then.
    if (resolved.isEmpty()) resolved = existing;
    for (const QString& part : rest) resolved = QDir(resolved).filePath(part);
    return QDir::cleanPath(resolved);
}

}  // namespace

// Decides in two steps whether a stored path stays below the root: first by its form, then by
// where it leads once links are followed. The target need not exist, and resolved is written only
// on Ok.
AssetPathCheck pattern_sheet_locate_asset(const QString& root, const QString& relative, QString* resolved) {
    // Both separators count: a path written on Windows must not smuggle a ".." past the check.
    const QStringList parts = relative.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    // The ".." test compares whole segments, so "a/../b.png" is refused while "a..b.png" is
    // allowed.
    if (QDir::isAbsolutePath(relative) || relative.startsWith(u'\\') || parts.contains(QStringLiteral(".."))) {
        return AssetPathCheck::Invalid;
    }
    const QString base = resolve_following_links(root);
    // An empty path stands for the root itself and passes the check, so callers still have to test
    // that the result is a file.
    const QString target = resolve_following_links(relative.isEmpty() ? root : QDir(root).filePath(relative));
    // The slash at the end makes the comparison stop at a folder boundary: without it
    // /data/sheets2/x.png would count as lying below /data/sheets.
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';
    if (target != base && !target.startsWith(prefix)) return AssetPathCheck::OutOfBounds;
    if (resolved) *resolved = target;
    return AssetPathCheck::Ok;
}

// A writable store needs its root and trash folders from the start; a read-only one creates
// nothing. The body uses root_, since the parameter has been moved from.
PatternSheetStore::PatternSheetStore(QString root, bool writable) : root_(std::move(root)), writable_(writable) {
    if (writable_) {
        for (const QString& folder : {root_, trash_dir()}) {
            if (!QDir().mkpath(folder)) {
                throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
            }
        }
    }
}

// The trash lies inside the root, but list_sheets does not descend into folders, so trashed sheets
// stay out of the active listing.
QString PatternSheetStore::trash_dir() const { return QDir(root_).filePath(QStringLiteral("trash")); }
QString PatternSheetStore::assets_dir() const { return QDir(root_).filePath(QStringLiteral("assets")); }

// The first call in each method that writes, so a read-only store refuses before anything is read
// or changed.
void PatternSheetStore::ensure_writable() const {
    if (!writable_) throw PatternSheetReadOnlyError(QStringLiteral("当前为只读模式，不能修改版单。"));
}

// Reduces an id to letters, digits, hyphen and underscore, which removes dots and separators:
// "../x" becomes "x". It walks whole code points so that letters outside the basic plane are not
// split into surrogates. An id with nothing left throws.
QString PatternSheetStore::safe_id(const QString& sheet_id) {
    QString out;
    for (const char32_t c : pattern_sheet_clean_text(sheet_id).toUcs4()) {
        if (QChar::isLetterOrNumber(c) || c == U'-' || c == U'_') out.append(QString::fromUcs4(&c, 1));
    }
    if (out.isEmpty()) throw PatternSheetError(QStringLiteral("版单ID无效"));
    return out;
}

// Builds the name only; whether the sheet exists is for the caller to check.
QString PatternSheetStore::sheet_path(const QString& file_id, bool deleted) const {
    return QDir(deleted ? trash_dir() : root_).filePath(safe_id(file_id) + QStringLiteral(".json"));
}

// Turns the path check into exceptions. A returned path lies below the root but may not exist.
QString PatternSheetStore::resolve_asset(const QString& asset_path) const {
    QString resolved;
    switch (pattern_sheet_locate_asset(root_, pattern_sheet_clean_text(asset_path), &resolved)) {
        case AssetPathCheck::Invalid:
            throw PatternSheetError(QStringLiteral("版单图片资源路径无效"));
        case AssetPathCheck::OutOfBounds:
            throw PatternSheetError(QStringLiteral("版单图片资源路径越界"));
        case AssetPathCheck::Ok:
            break;
    }
    return resolved;
}

// Stores the picture under its sheet's folder and the SHA-256 of its bytes, and returns an image
// record with default placement. It does not touch the sheet: the caller has to add the record and
// save.
PatternSheetImage PatternSheetStore::import_image_bytes(const QString& sheet_id, const QByteArray& payload,
                                                        const QString& extension, double aspect_ratio) {
    ensure_writable();
    if (payload.isEmpty()) throw PatternSheetError(QStringLiteral("图片内容为空"));
    const QString digest = sha256_hex(payload);
    QString suffix = extension.toLower();
    // The extension affects the name only; the bytes are written as they came.
    if (!allowed_image_extensions().contains(suffix)) suffix = QStringLiteral(".png");
    const QString relative = QStringLiteral("assets/%1/%2%3").arg(safe_id(sheet_id), digest, suffix);
    const QString path = resolve_asset(relative);
    // The name carries the hash of the content, so an existing file already stands for these bytes
    // and importing the same picture twice into a sheet shares one file.
    if (!QFileInfo::exists(path)) write_bytes_atomic(path, payload);

    PatternSheetImage image;
    image.asset_path = relative;
    image.sha256 = digest;
    // Zero, NaN and infinity become 1.0; the floor on the next line then lifts negative ratios to
    // 0.001.
    const double ratio = (aspect_ratio == 0.0 || !std::isfinite(aspect_ratio)) ? 1.0 : aspect_ratio;
    image.aspect_ratio = std::max(0.001, ratio);
    return image;
}

// Checks the file from the cheapest test to the dearest: existence, suffix, then the image header,
// and only after that are the bytes loaded and passed to import_image_bytes.
PatternSheetImage PatternSheetStore::import_image_file(const QString& sheet_id, const QString& source) {
    ensure_writable();
    const QFileInfo info(source);
    const QString name = info.fileName();
    if (!info.isFile()) throw PatternSheetError(QStringLiteral("图片文件不存在：%1").arg(name));
    const QString suffix = file_suffix(name).toLower();
    if (!allowed_image_extensions().contains(suffix)) {
        throw PatternSheetError(QStringLiteral("不支持的图片格式：%1").arg(suffix.isEmpty() ? name : suffix));
    }
    QImageReader reader(source);
    const QSize size = reader.size();
    // Refusing a zero height here also protects the division that yields the ratio.
    if (!size.isValid() || size.height() <= 0 || !reader.canRead()) {
        throw PatternSheetError(QStringLiteral("无法读取图片：%1").arg(name));
    }
    // The sheet draws the picture upright, as the codec decodes it with its EXIF orientation: a
    // phone photo stored on its side takes the upright ratio, or its box would stretch it.
    QSize upright = size;
    // reader.size() gives the stored size without orientation, so the fallback swaps the sides
    // itself. The quarter-turn bit is set for 90 and 270 degrees alike, mirrored or not: a 4000 by
    // 3000 photo with that bit becomes 3000 by 4000 and gets the ratio 0.75.
    try {
        upright = probe_image(source).size;
    } catch (const ImageCodecError&) {
        if (reader.transformation() & QImageIOHandler::TransformationRotate90) upright.transpose();
    }
    const double ratio = static_cast<double>(upright.width()) / static_cast<double>(upright.height());
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        throw file_error(QStringLiteral("无法读取文件"), name, errno);
    }
    const QByteArray bytes = file.readAll();
    // readAll has no failure result of its own; without this test a partly read picture would be
    // hashed and stored as if complete.
    if (file.error() != QFileDevice::NoError) {
        throw file_error(QStringLiteral("无法读取文件"), name, errno);
    }
    return import_image_bytes(sheet_id, bytes, suffix, ratio);
}

// Changes the sheet it is given: the content is normalized and updated_at is set to now. The
// deleted argument picks the folder only and leaves deleted_at as it is.
QString PatternSheetStore::save(PatternSheet& sheet, std::optional<bool> deleted) {
    ensure_writable();
    sheet.normalize();
    // Sheets made by PatternSheet::create have any creation time from the caller left out, so one
    // still without a stamp gets it here.
    if (sheet.created_at.isEmpty()) sheet.created_at = pattern_sheet_now_iso();
    sheet.touch();
    // With no explicit choice, a sheet with a deletion time goes to the trash and others to the
    // active folder.
    const bool to_trash = deleted.has_value() ? *deleted : !sheet.deleted_at.isEmpty();
    const QString path = sheet_path(sheet.storage_id(), to_trash);
    write_json_atomic(path, sheet.to_dict());
    return path;
}

// The values may carry deleted_at, in which case save places the new sheet straight in the trash.
PatternSheet PatternSheetStore::create(const Json& values) {
    ensure_writable();
    PatternSheet sheet = PatternSheet::create(values);
    save(sheet);
    return sheet;
}

// Reads one sheet or throws. If reason is given, it receives a short explanation for the user,
// while the exception names the file.
PatternSheet PatternSheetStore::read_sheet(const QString& path, QString* reason) const {
    const QString name = QFileInfo(path).fileName();
    // `load` names the file; a listing also tells the user what is wrong with it.
    const auto unreadable = [&name, reason](const QString& why) {
        if (reason) *reason = why;
        return PatternSheetError(QStringLiteral("无法读取版单：%1").arg(name));
    };
    const QString damaged = QStringLiteral("内容已损坏，不是有效的版单 JSON");
    PatternSheet sheet;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw unreadable(QStringLiteral("无法打开文件（%1）").arg(errno_advice(errno)));
    const auto too_large = [&] {
        if (reason) *reason = QStringLiteral("文件超过 %1 MB").arg(PATTERN_SHEET_MAX_FILE_BYTES / (1024 * 1024));
        return PatternSheetError(QStringLiteral("版单文件过大：%1").arg(name));
    };
    // Refuses by size before reading, so an oversized file is never pulled into memory.
    if (file.size() > PATTERN_SHEET_MAX_FILE_BYTES) throw too_large();
    // One byte past the cap tells a file that grew since its size was read.
    const QByteArray bytes = file.read(PATTERN_SHEET_MAX_FILE_BYTES + 1);
    if (file.error() != QFileDevice::NoError)
        throw unreadable(QStringLiteral("读取出错（%1）").arg(errno_advice(errno)));
    if (bytes.size() > PATTERN_SHEET_MAX_FILE_BYTES) throw too_large();
    // The file format has no byte-order mark; the JSON reader would skip one silently.
    if (bytes.startsWith("\xEF\xBB\xBF")) throw unreadable(damaged);
    // The order of the handlers matters, since the first match wins. Corruption is reworded as an
    // unreadable sheet, other sheet errors such as an unsupported version keep their own type and
    // text, and the rest, parse errors among them, is reported as damaged content.
    try {
        sheet = PatternSheet::from_dict(parse_json(bytes));
    } catch (const PatternSheetCorruptionError& e) {
        throw unreadable(e.message());
    } catch (const PatternSheetError& e) {
        if (reason) *reason = e.message();
        throw;
    } catch (const std::exception&) {
        throw unreadable(damaged);
    }
    QString stem = name;
    // Holds because paths come from sheet_path or the "*.json" listing, so the name ends in those
    // five characters.
    stem.chop(5);  // ".json"
    // Remembers which file the sheet came from, so that later writes go back to it even if the id
    // inside differs.
    sheet.file_id = stem;
    return sheet;
}

// A missing sheet has its own exception type, so callers can tell it from one that exists but
// cannot be read.
PatternSheet PatternSheetStore::load(const QString& sheet_id, bool deleted) const {
    const QString path = sheet_path(sheet_id, deleted);
    if (!QFileInfo(path).isFile()) throw PatternSheetNotFoundError(QStringLiteral("未找到版单：%1").arg(sheet_id));
    return read_sheet(path);
}

// One unreadable file does not stop the listing: it is recorded in last_errors_ by name and in
// last_failures_ with its reason, and the loop goes on. Both lists describe the latest scan, which
// is why this method is not const.
QList<PatternSheet> PatternSheetStore::list_sheets(bool deleted) {
    const QString folder = deleted ? trash_dir() : root_;
    if (!QFileInfo(folder).isDir()) return {};
    last_errors_.clear();
    last_failures_.clear();
    QList<PatternSheet> sheets;
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.json")},
                                                     QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        QString reason;
        try {
            sheets.append(read_sheet(QDir(folder).filePath(name), &reason));
        } catch (const std::exception&) {
            last_errors_.append(name);
            // The exception's own message serves when read_sheet left no reason. current_exception
            // works only inside the handler, so this cannot be moved out of it.
            last_failures_.append({name, reason.isEmpty() ? error_message(std::current_exception()) : reason});
        }
    }
    // Newest first by the stored text of updated_at. The sort is stable, so sheets with equal
    // stamps keep the name order from entryList.
    std::stable_sort(sheets.begin(), sheets.end(),
                     [](const PatternSheet& a, const PatternSheet& b) { return a.updated_at > b.updated_at; });
    return sheets;
}

// Copies by way of the JSON form, which leaves out file_id; the copy therefore does not inherit
// the source's file name and cannot overwrite it.
PatternSheet PatternSheetStore::duplicate(const QString& sheet_id, const std::optional<QString>& title) {
    ensure_writable();
    PatternSheet source = load(sheet_id, false);
    Json values = source.to_dict();
    const QString now = pattern_sheet_now_iso();
    const QString given = title ? pattern_sheet_clean_text(*title) : QString();
    values["sheet_id"] = to_std(pattern_sheet_new_id());
    // A missing or blank title falls back to the source's title with a suffix.
    values["title"] = to_std(given.isEmpty() ? source.title + QStringLiteral(" 副本") : given);
    values["created_at"] = to_std(now);
    values["updated_at"] = to_std(now);
    values["deleted_at"] = "";
    PatternSheet copy = PatternSheet::from_dict(values);

    // Gives the copy its own picture files, so it does not depend on the source's asset folder.
    // Only path and hash are replaced; placement, size and rotation stay as copied.
    for (PatternSheetImage& image : copy.images) {
        const QString path = resolve_asset(image.asset_path);
        // A picture whose file is gone keeps its old path and does not stop the copy. An empty
        // path resolves to the root folder and is skipped here too.
        if (!QFileInfo(path).isFile()) continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw file_error(QStringLiteral("无法读取文件"), QFileInfo(path).fileName(), errno);
        }
        const PatternSheetImage imported = import_image_bytes(
            copy.sheet_id, file.readAll(), file_suffix(QFileInfo(path).fileName()).toLower(), image.aspect_ratio);
        image.asset_path = imported.asset_path;
        image.sha256 = imported.sha256;
    }
    // Saved last, so that the JSON never names pictures that are still to be written, and a failed
    // import leaves no new sheet behind.
    save(copy, false);
    return copy;
}

// Changes the title inside the sheet only; the file keeps its name. A blank title is refused
// before the sheet is loaded.
PatternSheet PatternSheetStore::rename(const QString& sheet_id, const QString& title) {
    ensure_writable();
    const QString cleaned = pattern_sheet_clean_text(title);
    if (cleaned.isEmpty()) throw PatternSheetError(QStringLiteral("版单名称不能为空"));
    PatternSheet sheet = load(sheet_id, false);
    sheet.title = cleaned;
    // The sheet was read from the active folder and goes back to that same file.
    save(sheet, false);
    return sheet;
}

// Moves a sheet by writing it to the other folder and then removing the old file. Picture files
// stay where they are, as asset paths are relative to the root for both folders. A sheet that is
// not in the source folder makes load throw before anything is written.
PatternSheet PatternSheetStore::move_between(const QString& sheet_id, bool to_trash) {
    ensure_writable();
    const QString from = sheet_path(sheet_id, !to_trash);
    PatternSheet sheet = load(sheet_id, !to_trash);
    // Set on the way to the trash and cleared on the way back, since save uses this field to pick
    // the folder when it is given no choice.
    sheet.deleted_at = to_trash ? pattern_sheet_now_iso() : QString();
    sheet.touch();
    // Named after the file that was read, not the id inside it, so that a file whose inner id
    // names another sheet never replaces that sheet's file.
    const QString to = sheet_path(sheet.storage_id(), to_trash);
    // Written before the old file is removed: an interruption in between leaves the sheet in both
    // folders, not in neither.
    write_json_atomic(to, sheet.to_dict());
    QFile old(from);
    // If the removal fails, the error is raised after the new file is in place, so the sheet is
    // then present in both folders.
    if (!old.remove()) {
        throw file_error(QStringLiteral("无法删除文件"), QFileInfo(from).fileName(), errno);
    }
    return sheet;
}

PatternSheet PatternSheetStore::move_to_trash(const QString& sheet_id) { return move_between(sheet_id, true); }
PatternSheet PatternSheetStore::restore(const QString& sheet_id) { return move_between(sheet_id, false); }

}  // namespace qimu
