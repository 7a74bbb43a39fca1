/*
 * Reads slide-deck projects from JSON, checks them, edits their slide list and writes them back.
 * Small readers turn loosely typed values into text, numbers, flags and lists; the project reader
 * uses them, has slides and their image slots read themselves, and ends with a validation that the
 * project writer repeats before output. That validation also changes the project: it rewrites
 * source aliases and sets each slide's order to its list position. Adding, duplicating, deleting
 * and moving slides keep the same numbering and stamp the update time. Separate functions hash the
 * generation inputs and cut slides to display limits, spreading surplus bullets over continuation
 * slides.
 */
#include "ai/ppt/ai_ppt_models.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <QUuid>

#include "core/hashing.h"
#include "core/text.h"

namespace qimu {
namespace {

// Gives a pointer into `mapping`, valid only while that object lives unchanged. A non-object and
// an absent key both give nullptr, but a key holding null gives a real pointer; the focal points
// and the `missing` flag depend on that difference.
const Json* member(const Json& mapping, const char* key) {
    if (!mapping.is_object()) return nullptr;
    const auto it = mapping.find(key);
    return it == mapping.end() ? nullptr : &*it;
}

// The text reading rule: untrue values are empty, NUL removed, white space stripped, then cut.
QString read_text(const Json* value, qsizetype max_chars) {
    if (!value) return {};
    // Stripping comes before the cut, so leading blanks don't use up the limit; the cut text may
    // still end in a blank that stood inside the original.
    return cut_code_points(strip_text(json_loose_text(*value)), max_chars);
}

// The fallback replaces text that is empty after reading, so a blank string takes it just as an
// absent key does. The fallback itself is not cut to `max_chars`.
QString read_text_or(const Json* value, qsizetype max_chars, const QString& fallback) {
    QString text = read_text(value, max_chars);
    return text.isEmpty() ? fallback : text;
}

// The text-list rule: one value counts as a list of one; elements beyond the limit are not read,
// and elements that read as empty are dropped afterwards.
QStringList read_text_list(const Json* value, qsizetype max_items, qsizetype max_chars) {
    QStringList result;
    if (!value || value->is_null()) return result;
    const auto take = [&](const Json& element) {
        QString text = read_text(&element, max_chars);
        if (!text.isEmpty()) result.append(std::move(text));
    };
    if (!value->is_array()) {
        if (max_items > 0) take(*value);
        return result;
    }
    qsizetype count = 0;
    for (const Json& element : *value) {
        // Counts elements looked at, not elements kept: with a limit of 3, ["", "a", "b", "c"]
        // gives "a" and "b", because the empty one used a place.
        if (count++ == max_items) break;
        take(element);
    }
    return result;
}

// Being noreturn, it lets the number readers dereference their optional right after the check
// without an else branch.
[[noreturn]] void not_a_number(const char* key) {
    throw PptValidationError(QStringLiteral("%1 必须是数字。").arg(QLatin1String(key)));
}

// A JSON number, a text holding one, or true/false; nullopt when the value is none of these.
std::optional<double> number_of(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        bool ok = false;
        const double parsed = strip_text(from_std(value.get_ref<const std::string&>())).toDouble(&ok);
        if (ok) return parsed;
    }
    return std::nullopt;
}

// Whole numbers cut a fraction toward zero; absent and null take the fallback.
qint64 read_whole(const Json* value, const char* key, qint64 fallback) {
    if (!value || value->is_null()) return fallback;
    // Integers are taken directly instead of through double, which would lose the last digits
    // above 2^53.
    if (value->is_number_integer()) return value->get<qint64>();
    if (value->is_string()) {
        bool ok = false;
        // Whole-number text is tried first for the same precision. "12.7" fails here, goes on to
        // `number_of` and ends as 12; "-2.9" ends as -2.
        const qint64 parsed = strip_text(from_std(value->get_ref<const std::string&>())).toLongLong(&ok);
        if (ok) return parsed;
    }
    const std::optional<double> number = number_of(*value);
    // Beyond ±2^63 no whole number can stand for it; such a value is as unusable as a word.
    if (!number || !std::isfinite(*number) || std::fabs(*number) >= 9.2e18) not_a_number(key);
    return static_cast<qint64>(std::trunc(*number));
}

// Null takes the fallback like an absent key. Unlike `read_whole` it sets no range, so callers
// that need one clamp the result themselves.
double read_number(const Json* value, const char* key, double fallback) {
    if (!value || value->is_null()) return fallback;
    const std::optional<double> number = number_of(*value);
    if (!number || !std::isfinite(*number)) not_a_number(key);
    return *number;
}

// The fallback serves an absent key only; a key that is present, even with null, is judged by
// `json_truthy`.
bool read_flag(const Json* value, bool fallback) { return value ? json_truthy(*value) : fallback; }

// Arrays of objects: untrue values are empty, other non-arrays are refused, non-objects skipped.
template <class Record>
QList<Record> read_records(const Json* value, const QString& not_array_message) {
    QList<Record> records;
    if (!value || !json_truthy(*value)) return records;
    if (!value->is_array()) throw PptValidationError(not_array_message);
    for (const Json& element : *value) {
        // An exception from the record's own reader is not caught here, so one invalid object
        // refuses the whole list, while an element that is no object is merely passed over.
        if (element.is_object()) records.append(Record::from_mapping(element));
    }
    return records;
}

Json text_array(const QStringList& texts) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json array = Json::array();
    for (const QString& text : texts) array.push_back(to_std(text));
    return array;
}

// Other values pass through unchanged, for the caller to test against IMAGE_SOURCE_TYPES, so this
// has to run before that test. The comparison is case-sensitive; the slot reader lower-cases
// first.
QString rewrite_source_alias(const QString& source_type) {
    if (source_type == QLatin1String("local")) return QStringLiteral("local_file");
    if (source_type == QLatin1String("placeholder")) return QStringLiteral("generated_placeholder");
    return source_type;
}

bool valid_project_id(const QString& id) {
    // \A and \z tie the match to the whole text; a $ would let a trailing newline through. Slashes
    // and dots are excluded, so the ID can stand as one path segment in `attachment_path_safe`.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{8,80}\\z"));
    return pattern.match(id).hasMatch();
}

// Takes lower-case digits only. The slot reader lower-cases digests from JSON, but an upper-case
// digest set on a slot in memory fails validation.
bool valid_sha256(const QString& digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

// The attachment copy must sit directly in the project's own attachments folder: a relative path
// without ".." whose parent is "{project_id}/attachments", compared exactly (Linux names are
// case-sensitive). Empty and "." segments are ignored, as path objects ignore them.
bool attachment_path_safe(const QString& path, const QString& project_id) {
    QString normalized = path;
    // Backslashes become slashes before splitting, so a ".." written between backslashes is seen
    // as a segment of its own.
    normalized.replace(u'\\', u'/');
    if (normalized.startsWith(u'/')) return false;
    QStringList segments;
    for (const QString& segment : normalized.split(u'/')) {
        if (segment.isEmpty() || segment == QLatin1String(".")) continue;
        // A ".." is refused outright, not resolved, even where the path would end up back in the
        // attachments folder.
        if (segment == QLatin1String("..")) return false;
        segments.append(segment);
    }
    // Exactly three segments: for project "abcd1234", "abcd1234/attachments/a.png" passes, and so
    // does "./abcd1234//attachments/a.png", but "abcd1234/attachments/sub/a.png" has four and is
    // refused.
    return segments.size() == 3 && segments.at(0) == project_id && segments.at(1) == QLatin1String("attachments");
}

// `pattern` is UTF-8 with one %1, and `page` counts from 1, unlike the slide indexes.
QString page_message(const char* pattern, qsizetype page) { return QString::fromUtf8(pattern).arg(page); }

}  // namespace

// Id128 gives 32 hexadecimal digits without braces or hyphens, which fits the pattern in
// `valid_project_id`.
QString new_id() { return QUuid::createUuid().toString(QUuid::Id128); }

QString ppt_utc_now() {
    // Whole seconds with a written-out offset, so two edits within one second carry the same
    // stamp.
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

// ---- ImageSlot ----

ImageSlot ImageSlot::from_mapping(const Json& mapping) {
    ImageSlot slot;
    // Case is ignored and blank text means "contain", but an unknown word throws instead of
    // falling back.
    slot.crop_mode = read_text_or(member(mapping, "crop_mode"), 20, QStringLiteral("contain")).toLower();
    if (!IMAGE_CROP_MODES.contains(slot.crop_mode)) throw PptValidationError(QStringLiteral("图片裁切模式无效。"));
    slot.source_type =
        rewrite_source_alias(read_text_or(member(mapping, "source_type"), 30, QStringLiteral("none")).toLower());
    if (!IMAGE_SOURCE_TYPES.contains(slot.source_type)) throw PptValidationError(QStringLiteral("图片来源类型无效。"));

    slot.slot_id = read_text_or(member(mapping, "slot_id"), 80, slot.slot_id);
    slot.purpose = read_text_or(member(mapping, "purpose"), 120, slot.purpose);
    slot.caption = read_text(member(mapping, "caption"), 500);
    slot.source_asset_id = read_text(member(mapping, "source_asset_id"), 120);
    slot.source_board_id = read_text(member(mapping, "source_board_id"), 120);
    slot.source_object_id = read_text(member(mapping, "source_object_id"), 120);
    slot.original_path = read_text(member(mapping, "original_path"), 4000);
    slot.project_attachment_path = read_text(member(mapping, "project_attachment_path"), 1000);
    // Stored with forward slashes from here on. Whether the path lies in the project's folder is
    // checked later by `PptProject::validate`, since the slot doesn't know the project ID.
    slot.project_attachment_path.replace(u'\\', u'/');
    slot.source_path = read_text(member(mapping, "source_path"), 4000);
    slot.file_name = read_text(member(mapping, "file_name"), 255);
    slot.mime_type = read_text(member(mapping, "mime_type"), 100);
    // Negative sizes become 0, but a value that is no number throws.
    slot.width = std::max<qint64>(0, read_whole(member(mapping, "width"), "width", 0));
    slot.height = std::max<qint64>(0, read_whole(member(mapping, "height"), "height", 0));
    slot.sha256 = read_text(member(mapping, "sha256"), 64).toLower();
    // Absent focus means the middle; null reads as 0 like any other untrue number.
    const auto focal = [&](const char* key) {
        const Json* value = member(mapping, key);
        if (!value) return 0.5;
        // Out-of-range values are pulled in, 1.4 to 1.0 and -0.2 to 0.0; text that holds no number
        // throws.
        return std::clamp(read_number(value, key, 0.0), 0.0, 1.0);
    };
    slot.focal_x = focal("focal_x");
    slot.focal_y = focal("focal_y");
    slot.alt_text = read_text(member(mapping, "alt_text"), 500);
    slot.user_selected = read_flag(member(mapping, "user_selected"), false);
    slot.recommendation_score = read_number(member(mapping, "recommendation_score"), "recommendation_score", 0.0);
    const Json* missing = member(mapping, "missing");
    // A stored flag wins even when it disagrees with the paths. Without one, the slot is missing
    // only if both paths are empty; the disk is not consulted.
    slot.missing =
        missing ? json_truthy(*missing) : slot.source_path.isEmpty() && slot.project_attachment_path.isEmpty();
    return slot;
}

Json ImageSlot::to_dict() const {
    // For a slot with an attachment path the "source_path" key is left out, so reading the result
    // back leaves `source_path` empty.
    Json map = Json::object();
    map["slot_id"] = to_std(slot_id);
    map["purpose"] = to_std(purpose);
    map["caption"] = to_std(caption);
    map["source_type"] = to_std(source_type);
    map["source_asset_id"] = to_std(source_asset_id);
    map["source_board_id"] = to_std(source_board_id);
    map["source_object_id"] = to_std(source_object_id);
    map["original_path"] = to_std(original_path);
    map["project_attachment_path"] = to_std(project_attachment_path);
    // The absolute path of a project-owned copy is derived again on load, so it never goes stale.
    if (project_attachment_path.isEmpty()) map["source_path"] = to_std(source_path);
    map["file_name"] = to_std(file_name);
    map["mime_type"] = to_std(mime_type);
    map["width"] = width;
    map["height"] = height;
    map["sha256"] = to_std(sha256);
    map["crop_mode"] = to_std(crop_mode);
    map["focal_x"] = focal_x;
    map["focal_y"] = focal_y;
    map["alt_text"] = to_std(alt_text);
    map["user_selected"] = user_selected;
    map["recommendation_score"] = recommendation_score;
    // Written out so that reading restores this flag instead of deriving it from the paths.
    map["missing"] = missing;
    return map;
}

// ---- PptSlide ----

PptSlide PptSlide::from_mapping(const Json& mapping) {
    PptSlide slide;
    slide.slide_id = read_text_or(member(mapping, "slide_id"), 80, slide.slide_id);
    // Within a project this value doesn't sort anything: validation overwrites it with the slide's
    // position in the array.
    slide.order = std::max<qint64>(0, read_whole(member(mapping, "order"), "order", 0));
    slide.layout_type = read_text_or(member(mapping, "layout_type"), 60, slide.layout_type);
    // Compared case-sensitively, unlike the crop mode and source type of a slot, which are
    // lower-cased first.
    if (!SUPPORTED_LAYOUT_TYPES.contains(slide.layout_type)) {
        throw PptValidationError(QStringLiteral("不支持的幻灯片版式：%1").arg(slide.layout_type));
    }
    slide.section = read_text(member(mapping, "section"), 200);
    slide.title = read_text(member(mapping, "title"), 500);
    slide.subtitle = read_text(member(mapping, "subtitle"), 800);
    // These limits bound what is stored; the much tighter display limits are applied in
    // `normalize_slides`.
    slide.bullets = read_text_list(member(mapping, "bullets"), 50, 1000);
    slide.body = read_text(member(mapping, "body"), 10000);
    slide.emphasis = read_text(member(mapping, "emphasis"), 1000);
    slide.image_slots =
        read_records<ImageSlot>(member(mapping, "image_slots"), QStringLiteral("image_slots 必须是数组。"));
    slide.visual_direction = read_text(member(mapping, "visual_direction"), 1000);
    slide.speaker_notes = read_text(member(mapping, "speaker_notes"), 20000);
    slide.source_refs = read_text_list(member(mapping, "source_refs"), 100, 300);
    slide.user_modified = read_flag(member(mapping, "user_modified"), false);
    // A present but blank status replaces the default with empty text; only an absent key keeps
    // the default.
    if (const Json* status = member(mapping, "generation_status")) slide.generation_status = read_text(status, 40);
    slide.background_color = read_text(member(mapping, "background_color"), 20);
    slide.accent_color = read_text(member(mapping, "accent_color"), 20);
    return slide;
}

// Writes the slide as it stands, without checks; `PptProject::to_dict` validates before calling
// it.
Json PptSlide::to_dict() const {
    Json map = Json::object();
    map["slide_id"] = to_std(slide_id);
    map["order"] = order;
    map["layout_type"] = to_std(layout_type);
    map["section"] = to_std(section);
    map["title"] = to_std(title);
    map["subtitle"] = to_std(subtitle);
    map["bullets"] = text_array(bullets);
    map["body"] = to_std(body);
    map["emphasis"] = to_std(emphasis);
    Json slot_maps = Json::array();
    for (const ImageSlot& slot : image_slots) slot_maps.push_back(slot.to_dict());
    map["image_slots"] = std::move(slot_maps);
    map["visual_direction"] = to_std(visual_direction);
    map["speaker_notes"] = to_std(speaker_notes);
    map["source_refs"] = text_array(source_refs);
    map["user_modified"] = user_modified;
    map["generation_status"] = to_std(generation_status);
    map["background_color"] = to_std(background_color);
    map["accent_color"] = to_std(accent_color);
    return map;
}

PptSlide PptSlide::duplicate(std::optional<qint64> new_order) const {
    PptSlide copy = *this;
    // The copy needs its own ID because validation refuses repeated ones. Its image slots keep
    // their IDs and attachment paths, so both slides refer to the same files.
    copy.slide_id = new_id();
    // Provisional when the copy goes through `add_slide`, which renumbers the list.
    copy.order = new_order.value_or(order + 1);
    copy.user_modified = true;
    return copy;
}

// ---- PptProject ----

PptProject PptProject::from_mapping(const Json& mapping) {
    // The version is settled before any other field is read, so data of another version is
    // reported as such and not as some invalid field.
    const Json* version = member(mapping, "schema_version");
    qint64 schema = 0;
    try {
        // An absent or null version reads as 0 and is compared like any other. An unreadable one
        // is caught below, so the message shows the raw value instead of complaining about a
        // number.
        schema = read_whole(version, "schema_version", 0);
    } catch (const PptValidationError&) {
        throw PptValidationError(QStringLiteral("不支持的 AI PPT 项目版本：%1").arg(read_text(version, 80)));
    }
    if (schema != AI_PPT_SCHEMA_VERSION) {
        throw PptValidationError(QStringLiteral("不支持的 AI PPT 项目版本：%1").arg(schema));
    }
    PptProject project;
    project.schema_version = schema;
    project.project_id = read_text_or(member(mapping, "project_id"), 80, project.project_id);
    project.title = read_text_or(member(mapping, "title"), 300, DEFAULT_PPT_TITLE);
    project.purpose = read_text(member(mapping, "purpose"), 1000);
    project.audience = read_text(member(mapping, "audience"), 1000);
    project.source_outline = read_text(member(mapping, "source_outline"), 100000);
    project.provider = read_text_or(member(mapping, "provider"), 30, project.provider);
    project.model_tier = read_text_or(member(mapping, "model_tier"), 20, project.model_tier);
    project.aspect_ratio = read_text_or(member(mapping, "aspect_ratio"), 20, project.aspect_ratio);
    project.theme_id = read_text_or(member(mapping, "theme_id"), 40, project.theme_id);
    const qint64 target = read_whole(member(mapping, "target_slide_count"), "target_slide_count", 0);
    // Absent, null, 0 and fractions such as 0.4, which truncates to 0, all mean 10 pages. A
    // negative count is kept and refused by `validate`.
    project.target_slide_count = target == 0 ? 10 : target;
    // Taken once, so that a project without stored times gets equal creation and update stamps.
    const QString now = ppt_utc_now();
    project.created_at = read_text_or(member(mapping, "created_at"), 80, now);
    project.updated_at = read_text_or(member(mapping, "updated_at"), 80, now);
    project.slides = read_records<PptSlide>(member(mapping, "slides"), QStringLiteral("slides 必须是数组。"));
    if (const Json* status = member(mapping, "generation_status")) project.generation_status = read_text(status, 40);
    project.generation_fingerprint = read_text(member(mapping, "generation_fingerprint"), 128);
    project.limitations = read_text_list(member(mapping, "limitations"), 100, 1000);
    // Comes last because it needs the project ID and the full slide list together; if it throws,
    // the caller gets no project.
    project.validate();
    return project;
}

// Stops at the first failure with an exception. It is not const: aliases and slide orders are
// rewritten along the way, so after a throw the slides before the failing one are already
// renumbered. An empty slide list passes.
void PptProject::validate() {
    if (!valid_project_id(project_id)) throw PptValidationError(QStringLiteral("项目 ID 无效。"));
    if (!SUPPORTED_PROVIDERS.contains(provider)) throw PptValidationError(QStringLiteral("Provider 无效。"));
    if (!SUPPORTED_MODEL_TIERS.contains(model_tier)) throw PptValidationError(QStringLiteral("模型档位无效。"));
    if (!SUPPORTED_ASPECT_RATIOS.contains(aspect_ratio)) {
        throw PptValidationError(QStringLiteral("第一阶段仅支持 16:9。"));
    }
    if (!SUPPORTED_THEME_IDS.contains(theme_id)) throw PptValidationError(QStringLiteral("视觉模板无效。"));
    if (target_slide_count < 1 || target_slide_count > 40) {
        throw PptValidationError(QStringLiteral("预计页数必须在 1 到 40 之间。"));
    }
    QSet<QString> seen;
    for (qsizetype i = 0; i < slides.size(); ++i) {
        PptSlide& slide = slides[i];
        const qsizetype page = i + 1;
        if (!SUPPORTED_LAYOUT_TYPES.contains(slide.layout_type)) {
            throw PptValidationError(page_message("第 %1 页版式无效。", page));
        }
        // IDs must be unique because `slide_index` returns the first match, which would leave a
        // second slide with that ID out of reach.
        if (slide.slide_id.isEmpty() || seen.contains(slide.slide_id)) {
            throw PptValidationError(QStringLiteral("幻灯片 ID 重复或为空。"));
        }
        seen.insert(slide.slide_id);
        for (ImageSlot& slot : slide.image_slots) {
            // Repeated here because slots can be set in memory without passing through the slot
            // reader.
            slot.source_type = rewrite_source_alias(slot.source_type);
            if (!IMAGE_SOURCE_TYPES.contains(slot.source_type)) {
                throw PptValidationError(page_message("第 %1 页图片来源类型无效。", page));
            }
            if (!IMAGE_CROP_MODES.contains(slot.crop_mode)) {
                throw PptValidationError(page_message("第 %1 页图片裁切模式无效。", page));
            }
            // An empty path is allowed and means that the slot has no copy in the project; an
            // empty digest below is allowed likewise.
            if (!slot.project_attachment_path.isEmpty() &&
                !attachment_path_safe(slot.project_attachment_path, project_id)) {
                throw PptValidationError(page_message("第 %1 页图片附件路径不安全。", page));
            }
            if (!slot.sha256.isEmpty() && !valid_sha256(slot.sha256)) {
                throw PptValidationError(page_message("第 %1 页图片 SHA-256 无效。", page));
            }
        }
        // List position decides: slides stored with orders 7 and 3 become 0 and 1 without changing
        // places.
        slide.order = i;
    }
}

// Not const, since validation may rewrite aliases and orders. An invalid project throws before
// anything is written.
Json PptProject::to_dict() {
    validate();
    Json map = Json::object();
    map["schema_version"] = schema_version;
    map["project_id"] = to_std(project_id);
    map["title"] = to_std(title);
    map["purpose"] = to_std(purpose);
    map["audience"] = to_std(audience);
    map["source_outline"] = to_std(source_outline);
    map["provider"] = to_std(provider);
    map["model_tier"] = to_std(model_tier);
    map["aspect_ratio"] = to_std(aspect_ratio);
    map["theme_id"] = to_std(theme_id);
    map["target_slide_count"] = target_slide_count;
    map["created_at"] = to_std(created_at);
    map["updated_at"] = to_std(updated_at);
    Json list = Json::array();
    for (const PptSlide& slide : slides) list.push_back(slide.to_dict());
    map["slides"] = std::move(list);
    map["generation_status"] = to_std(generation_status);
    map["generation_fingerprint"] = to_std(generation_fingerprint);
    map["limitations"] = text_array(limitations);
    return map;
}

void PptProject::touch() { updated_at = ppt_utc_now(); }

void PptProject::reindex() {
    for (qsizetype i = 0; i < slides.size(); ++i) slides[i].order = i;
}

// Throws instead of returning -1, so callers use the result as an index unchecked, and an unknown
// ID leaves the list untouched.
qsizetype PptProject::slide_index(const QString& slide_id) const {
    for (qsizetype i = 0; i < slides.size(); ++i) {
        if (slides.at(i).slide_id == slide_id) return i;
    }
    throw PptValidationError(QStringLiteral("幻灯片不存在。"));
}

// The returned reference points into `slides` and holds only until the list next changes. A
// repeated ID is not noticed here but at the next validation.
PptSlide& PptProject::add_slide(std::optional<PptSlide> slide, std::optional<qint64> index) {
    if (!slide) {
        slide.emplace();
        slide->layout_type = QStringLiteral("title_content");
        slide->title = QStringLiteral("新幻灯片");
        slide->user_modified = true;
    }
    // No index means append. Others are clamped: with three slides, 9 inserts at 3, the end, and
    // -1 at 0.
    const qsizetype at = index ? static_cast<qsizetype>(std::clamp<qint64>(*index, 0, slides.size())) : slides.size();
    slides.insert(at, std::move(*slide));
    reindex();
    touch();
    return slides[at];
}

PptSlide& PptProject::duplicate_slide(const QString& slide_id) {
    const qsizetype at = slide_index(slide_id);
    // `duplicate` returns a separate value before the insertion, so growing the list can't disturb
    // the source while it is copied. `add_slide` then does the renumbering and the time stamp.
    return add_slide(slides.at(at).duplicate(), at + 1);
}

PptSlide PptProject::delete_slide(const QString& slide_id) {
    // The last remaining slide can be removed too; validation accepts a project without slides.
    PptSlide removed = slides.takeAt(slide_index(slide_id));
    reindex();
    touch();
    return removed;
}

PptSlide& PptProject::move_slide(const QString& slide_id, qint64 new_index) {
    PptSlide slide = slides.takeAt(slide_index(slide_id));
    // Clamped after the removal, so the index counts in the shortened list: in A B C, moving A to
    // 1 gives B A C, and to 2 gives B C A.
    const qsizetype at = static_cast<qsizetype>(std::clamp<qint64>(new_index, 0, slides.size()));
    slides.insert(at, std::move(slide));
    reindex();
    touch();
    return slides[at];
}

// ---- functions ----

QString project_fingerprint(const PptProject& project) {
    // Keys in code-point order; compact JSON with only quotes, backslashes and controls escaped.
    Json inputs = Json::object();
    // The project ID, slides, times and status stay out, so editing slides or calling `touch`
    // leaves the digest as it was, while a change to the outline, title or theme alters it.
    inputs["aspect_ratio"] = to_std(project.aspect_ratio);
    inputs["audience"] = to_std(project.audience);
    inputs["model_tier"] = to_std(project.model_tier);
    inputs["provider"] = to_std(project.provider);
    inputs["purpose"] = to_std(project.purpose);
    inputs["source_outline"] = to_std(project.source_outline);
    inputs["target_slide_count"] = project.target_slide_count;
    inputs["theme_id"] = to_std(project.theme_id);
    inputs["title"] = to_std(project.title);
    // The hash covers the written bytes, so another key name, value type or write style would
    // change the digest of an unchanged project.
    return sha256_hex(to_json_text(inputs, JsonWriteStyle::compact()));
}

// Works on copies and leaves the input as it is. Splitting comes before the page limit, so
// continuation slides count towards that limit.
QList<PptSlide> normalize_slides(const QList<PptSlide>& slides, qint64 target_count) {
    constexpr qsizetype BULLETS_PER_SLIDE = 5;
    QList<PptSlide> result;
    for (const PptSlide& input : slides) {
        PptSlide slide = input;
        slide.title = cut_code_points(slide.title, slide.layout_type == QLatin1String("cover") ? 30 : 24);
        slide.subtitle = cut_code_points(slide.subtitle, 90);
        slide.body = cut_code_points(slide.body, 180);
        QStringList bullets;
        for (const QString& bullet : std::as_const(slide.bullets)) {
            // Stripping only tests for blank bullets; a kept bullet retains its own outer blanks,
            // which count towards the 40.
            if (!strip_text(bullet).isEmpty()) bullets.append(cut_code_points(bullet, 40));
        }
        slide.bullets = bullets.mid(0, BULLETS_PER_SLIDE);
        result.append(slide);
        // Twelve bullets leave five on the slide, then `from` takes 5 and 10, giving continuations
        // of five and two. Exactly five or fewer give none.
        for (qsizetype from = BULLETS_PER_SLIDE; from < bullets.size(); from += BULLETS_PER_SLIDE) {
            // Copies the slide after its cuts, so the layout, subtitle, body, notes and image
            // slots appear on each continuation as well.
            PptSlide continuation = slide;
            continuation.slide_id = new_id();
            // Cutting to 20 first leaves room for the three-character mark: 20 + 3 = 23 stays
            // within 24, so the outer cut can't remove it.
            continuation.title = cut_code_points(cut_code_points(slide.title, 20) + QStringLiteral("（续）"), 24);
            continuation.bullets = bullets.mid(from, BULLETS_PER_SLIDE);
            continuation.user_modified = false;
            result.append(std::move(continuation));
        }
    }
    // Empty input still yields a deck of one cover slide.
    if (result.isEmpty()) {
        PptSlide cover;
        cover.layout_type = QStringLiteral("cover");
        cover.title = DEFAULT_PPT_TITLE;
        result.append(std::move(cover));
    }
    // Allows five pages beyond the target, between 1 and 40: a target of 10 keeps 15, 38 keeps 40,
    // and -9 keeps 1. Clamping before the addition prevents overflow for extreme targets.
    const qint64 keep = std::max<qint64>(1, std::clamp<qint64>(target_count, -5, 35) + 5);
    // Surplus pages are dropped from the end, whether they are original slides or continuations.
    if (result.size() > keep) result.resize(keep);
    // Needed after splitting, since a continuation starts with the order copied from its source
    // slide.
    for (qsizetype i = 0; i < result.size(); ++i) result[i].order = i;
    return result;
}

}  // namespace qimu
