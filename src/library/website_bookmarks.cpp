/*
 * Stores website bookmarks in groups as one JSON document, held in data_ and saved to a file with
 * a .bak copy beside it. load() tries the main file, then the backup, then built-in groups; file
 * content passes through _validated(), which save() applies again before writing. Edits check
 * their arguments against the current data and then run a lambda inside change(), which saves and
 * puts the old data back if something throws. Groups and bookmarks are addressed by id, and one
 * group is a fixed fallback that can be neither renamed nor deleted.
 */
#include "library/website_bookmarks.h"

#include <algorithm>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>
#include <QUuid>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/url.h"

namespace qimu {
namespace {

const QString READ_ONLY_MESSAGE = QStringLiteral("只读模式下不能修改网址收藏分类或网址。");
const QString UNSAFE_SCHEME = QStringLiteral("仅支持安全的 http 或 https 网址。");

// Id128 gives 32 hexadecimal digits without braces or hyphens, which suits both ids and file
// names.
QString uuid_hex() { return QUuid::createUuid().toString(QUuid::Id128); }

// Truth as the file's readers have always taken it: false, null, 0, "", [] and {} are false.
bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        // Text counts by length and not by meaning, so "0" and "false" are both true.
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return false;
    }
}

// Text of a member that a hand-edited file may hold as another JSON type.
QString member_text(const Json& object, const char* key) {
    // A missing member and null both give empty text, which callers reject where a value is
    // required. Numbers, arrays and objects become their JSON text, so an id written as 7 is read
    // as "7".
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return from_std(it->get<std::string>());
    if (it->is_boolean()) return it->get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return QString::fromUtf8(to_json_text(*it));
}

// `absent` applies when the key is missing. A key that is present with null goes through truthy()
// and gives false, whatever `absent` is.
bool member_flag(const Json& object, const char* key, bool absent) {
    const auto it = object.find(key);
    return it == object.end() ? absent : truthy(*it);
}

// Default, new and validated groups are built here, so they share the same members, and other code
// can read "is_fallback" or "bookmarks" without testing for them. The bookmark list starts empty;
// _validated() replaces it.
Json make_group(const QString& id, const QString& name, bool expanded, bool fallback) {
    Json g = Json::object();
    g["id"] = to_std(id);
    g["name"] = to_std(name);
    g["expanded"] = expanded;
    g["is_fallback"] = fallback;
    g["bookmarks"] = Json::array();
    return g;
}

bool is_whitespace_anywhere(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

// Rejected input leaves through this one exception type. [[noreturn]] tells the compiler that code
// after a call runs only when the check has passed.
[[noreturn]] void invalid(const QString& message) { throw WebsiteBookmarkValidationError(message); }

}  // namespace

QString normalize_website_url(const QString& raw) {
    QString text = raw.trimmed();
    if (text.isEmpty()) invalid(QStringLiteral("网址不能为空。"));
    QString scheme;
    if (url_has_scheme(text, &scheme)) {
        const QString folded = case_fold(scheme);
        if (folded != QLatin1String("http") && folded != QLatin1String("https")) invalid(UNSAFE_SCHEME);
    }
    if (!text.contains(QLatin1String("://"))) text.prepend(QStringLiteral("https://"));
    UrlParts parts;
    try {
        parts = split_url(text);
    } catch (const Error& e) {
        // The splitter's error is rethrown as a validation error, so callers handle one type for
        // bad addresses.
        invalid(e.message());
    }
    if (BLOCKED_SCHEMES.contains(parts.scheme) ||
        (parts.scheme != QLatin1String("http") && parts.scheme != QLatin1String("https"))) {
        invalid(UNSAFE_SCHEME);
    }
    // An address needs a host name, and trim() removed white space at the ends only, so the part
    // between "://" and the path is searched for inner spaces.
    if (url_hostname(parts.netloc).isEmpty() || is_whitespace_anywhere(parts.netloc)) {
        invalid(QStringLiteral("网址格式无效。"));
    }
    // The address is put together again from its parts. A bare "?" or "#" with nothing after it is
    // dropped, because empty parts add no separator.
    QString out = parts.scheme + QStringLiteral("://") + parts.netloc + parts.path;
    if (!parts.query.isEmpty()) out += QLatin1Char('?') + parts.query;
    if (!parts.fragment.isEmpty()) out += QLatin1Char('#') + parts.fragment;
    return out;
}

// Members are initialised in the order of their declaration, so path_ must be declared before
// backup_path_, which is built from it and not from the moved-from parameter.
WebsiteBookmarkStore::WebsiteBookmarkStore(QString path, bool writable)
    : path_(std::move(path)), backup_path_(path_ + QStringLiteral(".bak")), writable_(writable), data_(_default_data()) {
    load();
}

// The ids are fixed (group-1, group-2 and so on), so repeated loads without a usable file yield
// the same ids. The fallback group comes last and starts collapsed, while the others start
// expanded.
Json WebsiteBookmarkStore::_default_data() {
    Json groups = Json::array();
    for (int i = 0; i < DEFAULT_GROUPS.size(); ++i) {
        groups.push_back(make_group(QStringLiteral("group-%1").arg(i + 1), DEFAULT_GROUPS[i], true, false));
    }
    groups.push_back(make_group(QStringLiteral("group-uncategorized"), FALLBACK_GROUP_NAME, false, true));
    Json data = Json::object();
    data["version"] = FORMAT_VERSION;
    data["expanded"] = true;
    data["groups"] = std::move(groups);
    return data;
}

// Builds a new document from the known members and throws at the first fault, so a payload is
// taken whole or not at all. Unknown members are dropped. Versions 1 and 2 are both accepted, and
// the result carries FORMAT_VERSION.
Json WebsiteBookmarkStore::_validated(const Json& payload) {
    if (!payload.is_object() || !payload.contains("version") || !payload["version"].is_number() ||
        (payload["version"] != 1 && payload["version"] != 2)) {
        invalid(QStringLiteral("网址收藏数据版本无效。"));
    }
    const auto groups_it = payload.find("groups");
    if (groups_it == payload.end() || !groups_it->is_array()) invalid(QStringLiteral("网址收藏分组无效。"));
    // These sets live outside the group loop, so a bookmark id must be unique across the whole
    // document and not just within its group. bookmark() relies on that, as it searches by id
    // alone.
    QSet<QString> group_ids, group_names, bookmark_ids;
    Json clean_groups = Json::array();
    bool has_fallback = false;
    for (const Json& group : *groups_it) {
        if (!group.is_object()) invalid(QStringLiteral("网址收藏分组损坏。"));
        const QString id = member_text(group, "id").trimmed();
        const QString name = member_text(group, "name").trimmed();
        if (id.isEmpty() || name.isEmpty() || group_ids.contains(id)) invalid(QStringLiteral("网址收藏分组标识无效。"));
        group_ids.insert(id);
        // Names are compared case-folded, so "Design" and "design" count as duplicates. The name
        // is stored as spelled.
        const QString folded = case_fold(name);
        if (group_names.contains(folded)) invalid(QStringLiteral("网址分类“%1”重复。").arg(name));
        group_names.insert(folded);
        const auto marks_it = group.find("bookmarks");
        if (marks_it == group.end() || !marks_it->is_array()) invalid(QStringLiteral("网址收藏列表无效。"));
        Json clean_marks = Json::array();
        for (const Json& mark : *marks_it) {
            if (!mark.is_object()) invalid(QStringLiteral("网址收藏记录损坏。"));
            const QString mark_id = member_text(mark, "id").trimmed();
            const QString mark_name = member_text(mark, "name").trimmed();
            if (mark_id.isEmpty() || bookmark_ids.contains(mark_id) || mark_name.isEmpty()) {
                invalid(QStringLiteral("网址收藏记录标识无效。"));
            }
            bookmark_ids.insert(mark_id);
            Json clean = Json::object();
            clean["id"] = to_std(mark_id);
            clean["name"] = to_std(mark_name);
            // One address that fails normalisation rejects the whole document, not just its
            // bookmark.
            clean["url"] = to_std(normalize_website_url(member_text(mark, "url")));
            // The note is kept untrimmed, and a missing one becomes empty text.
            clean["note"] = to_std(member_text(mark, "note"));
            clean_marks.push_back(std::move(clean));
        }
        // A group is the fallback by its flag or by its name, so a file without the flag still has
        // its fallback recognised. A second match is an error, which keeps the fallback unique.
        const bool fallback = member_flag(group, "is_fallback", false) || name == FALLBACK_GROUP_NAME;
        if (fallback && has_fallback) invalid(QStringLiteral("网址收藏存在重复的未分类兜底分类。"));
        has_fallback = has_fallback || fallback;
        Json clean_group = make_group(id, name, member_flag(group, "expanded", true), fallback);
        clean_group["bookmarks"] = std::move(clean_marks);
        clean_groups.push_back(std::move(clean_group));
    }
    // Tested before the fallback is added; otherwise an empty list would pass as a document
    // holding nothing but the fallback.
    if (clean_groups.empty()) invalid(QStringLiteral("网址收藏至少需要一个分组。"));
    if (!has_fallback) {
        // Another group may already use this id under a different name. In that case eight random
        // hex digits are appended, and drawn again until the id is free.
        QString id = QStringLiteral("group-uncategorized");
        while (group_ids.contains(id)) id = QStringLiteral("group-uncategorized-") + uuid_hex().left(8);
        clean_groups.push_back(make_group(id, FALLBACK_GROUP_NAME, false, true));
    }
    Json out = Json::object();
    out["version"] = FORMAT_VERSION;
    out["expanded"] = member_flag(payload, "expanded", true);
    out["groups"] = std::move(clean_groups);
    return out;
}

QByteArray WebsiteBookmarkStore::encode(const Json& content) {
    return to_json_text(content, JsonWriteStyle::indented(2)) + '\n';
}

// The random part makes the temporary name differ from call to call, even within one process. The
// file lies in the target's own folder.
void WebsiteBookmarkStore::_atomic_write(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    AtomicWriteOptions options;
    options.temp_path =
        info.dir().filePath(QStringLiteral(".%1.%2.%3.tmp").arg(info.fileName()).arg(::getpid()).arg(uuid_hex()));
    write_file_atomic(path, bytes, options);
}

namespace {

// The validated content of a candidate file, or nothing when it is not a usable file; `why` then
// says what is wrong with a file that is there (it stays empty for a missing one).
std::optional<Json> read_valid(const QString& path, QString* why = nullptr) {
    // The reason must not be empty, because load() takes empty text to mean that the file is
    // missing.
    const auto fail = [why](const QString& reason) -> std::optional<Json> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const QFileInfo info(path);
    if (!info.exists()) return std::nullopt;
    if (!info.isFile()) return fail(QStringLiteral("not a regular file"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail(file.errorString());
    const QByteArray bytes = file.readAll();
    // The bytes are decoded strictly first, so broken UTF-8 is reported as a fault of its own
    // before the JSON parser sees the text.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError()) return fail(QStringLiteral("not UTF-8 text"));
    try {
        return WebsiteBookmarkStore::_validated(parse_json(text.toUtf8()));
    } catch (const std::exception& e) {
        return fail(describe_exception(e));
    }
}

}  // namespace

Json WebsiteBookmarkStore::load() {
    // The backup is read only when the main file gives nothing, so an empty backup_fault can also
    // mean that the backup was not looked at. A missing main file with a usable backup loads that
    // backup without a notice. Loading writes no bookmark file.
    QString main_fault, backup_fault;
    if (auto main = read_valid(path_, &main_fault)) data_ = std::move(*main);
    else if (auto backup = read_valid(backup_path_, &backup_fault)) data_ = std::move(*backup);
    else data_ = _default_data();
    // A damaged file is named in the log, and kept until a save has copied it aside.
    damaged_main_ = !main_fault.isEmpty();
    // A missing backup leaves backup_fault empty as well, so the file's existence is tested too
    // before the notice says that the backup is in use.
    const bool from_backup = damaged_main_ && backup_fault.isEmpty() && QFileInfo(backup_path_).isFile();
    load_notice_.clear();
    if (damaged_main_) {
        load_notice_ =
            from_backup
                ? QStringLiteral("网址收藏文件已损坏，已改用上次的备份副本：%1").arg(QDir::toNativeSeparators(path_))
                : QStringLiteral("网址收藏文件已损坏，当前显示的是默认分类；原文件仍保留在：%1")
                      .arg(QDir::toNativeSeparators(path_));
    }
    if (damaged_main_) {
        get_logger().warning(QStringLiteral("Could not read website bookmarks %1 (%2); %3")
                                 .arg(path_, main_fault,
                                      from_backup ? QStringLiteral("the backup copy is used")
                                                  : QStringLiteral("the default groups are used")));
    }
    if (!backup_fault.isEmpty())
        get_logger().warning(QStringLiteral("Could not read website bookmarks %1 (%2)").arg(backup_path_, backup_fault));
    return data_;
}

void WebsiteBookmarkStore::require_writable() const {
    if (!writable_) throw WebsiteBookmarkReadOnlyError(READ_ONLY_MESSAGE);
}

// The order matters. Validation and encoding come first, so bad data touches no file. Then the
// valid main file is copied to the backup, a damaged one is copied aside, and only after that is
// the main file replaced. The backup thus holds the content from before this save.
void WebsiteBookmarkStore::save() {
    require_writable();
    Json clean = _validated(data_);
    const QByteArray bytes = encode(clean);
    // Only a main file that still validates becomes the backup, so the backup is always usable.
    if (read_valid(path_)) {
        // A failed backup does not stop the save, since the user's change matters more than
        // refreshing the older copy.
        try {
            QFile current(path_);
            if (current.open(QIODevice::ReadOnly)) _atomic_write(backup_path_, current.readAll());
        } catch (const std::exception&) {
        }
    }
    if (damaged_main_) {
        // If this copy fails, the exception ends the save before the damaged file is overwritten,
        // and change() restores the data.
        const QString copy = keep_damaged_copy(path_);
        get_logger().warning(QStringLiteral("The unreadable website bookmarks %1 were kept as %2").arg(path_, copy));
        damaged_main_ = false;
    }
    _atomic_write(path_, bytes);
    // Memory takes over the validated form after the write succeeds. This replaces the whole
    // document, so references into data_ obtained earlier must not be used after a save.
    data_ = std::move(clean);
}

// Runs an edit as a transaction: copy the document, apply `fn`, save, and on an exception from
// either step restore the copy and rethrow. The return type is deduced, so this definition must
// stand above its first use.
template <class Change>
auto WebsiteBookmarkStore::change(Change&& fn) {
    require_writable();
    const Json before = data_;
    try {
        // A void result cannot be kept in a variable, hence the two branches. In the other one the
        // result, such as a new id, is held until the save has succeeded.
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            save();
        } else {
            auto result = fn();
            save();
            return result;
        }
    } catch (...) {
        data_ = before;
        throw;
    }
}

// Returns a copy, so callers cannot alter the store through it. Reading a const document by key
// requires the key to exist; _default_data() and _validated() both provide "groups".
Json WebsiteBookmarkStore::groups() const { return data_["groups"]; }

int WebsiteBookmarkStore::group_index(const QString& group_id) const {
    const Json& groups = data_["groups"];
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (from_std(groups[i]["id"].get<std::string>()) == group_id) return static_cast<int>(i);
    }
    return -1;
}

// Throws for an unknown id, so some callers use it purely as an existence check. The reference
// points into the groups array and is invalid once groups are inserted or erased.
Json& WebsiteBookmarkStore::group_ref(const QString& group_id) {
    const int index = group_index(group_id);
    if (index < 0) throw WebsiteBookmarkNotFoundError(QStringLiteral("找不到网址分类：%1").arg(group_id));
    return data_["groups"][static_cast<std::size_t>(index)];
}

// Returns copies of the group and the bookmark, which stay usable while change() edits the
// originals. Callers take the source group's id from the first one.
std::optional<std::pair<Json, Json>> WebsiteBookmarkStore::bookmark(const QString& bookmark_id) const {
    for (const Json& group : data_["groups"]) {
        for (const Json& mark : group["bookmarks"]) {
            if (from_std(mark["id"].get<std::string>()) == bookmark_id) return std::make_pair(group, mark);
        }
    }
    return std::nullopt;
}

namespace {

// `ignore_id` exempts the group being renamed, so it can keep its name or change only the case, as
// from "design" to "Design". Other groups are compared case-folded.
QString checked_group_name(const Json& groups, const QString& raw, const QString& ignore_id) {
    const QString name = raw.trimmed();
    if (name.isEmpty()) invalid(QStringLiteral("网址分类名称不能为空。"));
    const QString folded = case_fold(name);
    for (const Json& g : groups) {
        if (from_std(g["id"].get<std::string>()) == ignore_id) continue;
        if (case_fold(from_std(g["name"].get<std::string>())) == folded) {
            invalid(QStringLiteral("同级网址分类“%1”已存在。").arg(name));
        }
    }
    return name;
}

// Returns the end iterator when the id is absent. Callers confirm through bookmark() that it
// exists before they dereference or erase the result.
Json::iterator find_mark(Json& group, const QString& bookmark_id) {
    Json& marks = group["bookmarks"];
    return std::find_if(marks.begin(), marks.end(),
                        [&](const Json& m) { return from_std(m["id"].get<std::string>()) == bookmark_id; });
}

// The signed 64-bit type lets "size - 1" become -1 for an empty list instead of wrapping.
// std::clamp requires low <= high, so the upper bound is raised to `low`: bounds 0 and -1 give 0.
// With three items, index 9 becomes 2 for a reorder and 3 for an insertion.
int clamp_index(long long index, long long low, long long high) {
    return static_cast<int>(std::clamp(index, low, std::max(low, high)));
}

}  // namespace

QString WebsiteBookmarkStore::create_group(const QString& name, std::optional<int> index) {
    // change() checks this too, but testing here makes a read-only store report that first, before
    // complaints about the name. The other edits that validate arguments do the same.
    require_writable();
    const QString clean = checked_group_name(data_["groups"], name, QString());
    return change([&] {
        Json& groups = data_["groups"];
        const QString id = QStringLiteral("group-") + uuid_hex();
        // The index may equal the number of groups, which appends; no index means the same.
        const int at = index ? clamp_index(*index, 0, static_cast<long long>(groups.size())) : static_cast<int>(groups.size());
        groups.insert(groups.begin() + at, make_group(id, clean, true, false));
        return id;
    });
}

void WebsiteBookmarkStore::rename_group(const QString& group_id, const QString& name) {
    require_writable();
    Json& group = group_ref(group_id);
    if (group["is_fallback"].get<bool>()) invalid(QStringLiteral("未分类网址是固定兜底分类，不能重命名。"));
    const QString clean = checked_group_name(data_["groups"], name, group_id);
    change([&] { group_ref(group_id)["name"] = to_std(clean); });
}

// `index` is the position the group has afterwards. Moving A to 2 in [A, B, C, D] erases it,
// giving [B, C, D], and inserts at 2, giving [B, C, A, D]. An unchanged position returns without
// rewriting the file.
void WebsiteBookmarkStore::move_group(const QString& group_id, int index) {
    require_writable();
    const int current = group_index(group_id);
    if (current < 0) throw WebsiteBookmarkNotFoundError(QStringLiteral("找不到网址分类：%1").arg(group_id));
    const int target = clamp_index(index, 0, static_cast<long long>(data_["groups"].size()) - 1);
    if (target == current) return;
    change([&] {
        Json& groups = data_["groups"];
        Json moved = groups[static_cast<std::size_t>(current)];
        groups.erase(groups.begin() + current);
        groups.insert(groups.begin() + target, std::move(moved));
    });
}

// A group that holds bookmarks needs a destination, and its bookmarks are appended there in their
// present order. An empty group can be deleted without one, but a destination that is given must
// still exist and differ from the group.
void WebsiteBookmarkStore::delete_group(const QString& group_id, const std::optional<QString>& destination_group_id) {
    require_writable();
    const Json& group = group_ref(group_id);
    if (group["is_fallback"].get<bool>()) invalid(QStringLiteral("未分类网址是固定兜底分类，不能删除。"));
    if (!group["bookmarks"].empty() && !destination_group_id) {
        invalid(QStringLiteral("该分类包含网址，请先选择网址的迁移目标。"));
    }
    if (destination_group_id) {
        group_ref(*destination_group_id);
        if (*destination_group_id == group_id) invalid(QStringLiteral("网址迁移目标不能是待删除分类。"));
    }
    change([&] {
        // The group is erased last: that shifts the array and would invalidate `target`. Its index
        // is looked up at that moment.
        const Json marks = group_ref(group_id)["bookmarks"];
        if (destination_group_id) {
            Json& target = group_ref(*destination_group_id)["bookmarks"];
            for (const Json& m : marks) target.push_back(m);
        }
        Json& groups = data_["groups"];
        groups.erase(groups.begin() + group_index(group_id));
    });
}

// Group, name and address are checked before change() starts, so rejected input costs neither a
// copy of the document nor a save. The note is stored as given.
QString WebsiteBookmarkStore::add(const QString& name, const QString& url, const QString& group_id, const QString& note) {
    require_writable();
    group_ref(group_id);
    const QString clean_name = name.trimmed();
    if (clean_name.isEmpty()) invalid(QStringLiteral("名称不能为空。"));
    const QString clean_url = normalize_website_url(url);
    return change([&] {
        const QString id = uuid_hex();
        Json mark = Json::object();
        mark["id"] = to_std(id);
        mark["name"] = to_std(clean_name);
        mark["url"] = to_std(clean_url);
        mark["note"] = to_std(note);
        group_ref(group_id)["bookmarks"].push_back(std::move(mark));
        return id;
    });
}

// Within the same group the bookmark is edited in place and keeps its position. With a different
// group it is appended to the end of that group. Both groups are known to exist before the edit
// begins.
void WebsiteBookmarkStore::update(const QString& bookmark_id, const QString& name, const QString& url,
                                  const QString& group_id, const QString& note) {
    require_writable();
    const QString clean_name = name.trimmed();
    if (clean_name.isEmpty()) invalid(QStringLiteral("名称不能为空。"));
    group_ref(group_id);
    const auto found = bookmark(bookmark_id);
    if (!found) throw WebsiteBookmarkNotFoundError(QStringLiteral("找不到网址：%1").arg(bookmark_id));
    const QString clean_url = normalize_website_url(url);
    const QString source_id = from_std(found->first["id"].get<std::string>());
    change([&] {
        Json& source = group_ref(source_id);
        auto it = find_mark(source, bookmark_id);
        (*it)["name"] = to_std(clean_name);
        (*it)["url"] = to_std(clean_url);
        (*it)["note"] = to_std(note);
        if (source_id != group_id) {
            // Copied out first, because erase() destroys the element and invalidates the iterator.
            Json moved = *it;
            source["bookmarks"].erase(it);
            group_ref(group_id)["bookmarks"].push_back(std::move(moved));
        }
    });
}

// The owning group is found through the bookmark's id, so callers need not know it.
void WebsiteBookmarkStore::remove(const QString& bookmark_id) {
    require_writable();
    const auto found = bookmark(bookmark_id);
    if (!found) throw WebsiteBookmarkNotFoundError(QStringLiteral("找不到网址：%1").arg(bookmark_id));
    const QString group_id = from_std(found->first["id"].get<std::string>());
    change([&] {
        Json& group = group_ref(group_id);
        group["bookmarks"].erase(find_mark(group, bookmark_id));
    });
}

// Works across groups and within one. The index is clamped after the removal, so within a group it
// refers to the shortened list: moving a to 5 in [a, b, c] leaves [b, c], clamps to 2 and gives
// [b, c, a].
void WebsiteBookmarkStore::move(const QString& bookmark_id, const QString& group_id, int index) {
    require_writable();
    group_ref(group_id);
    const auto found = bookmark(bookmark_id);
    if (!found) throw WebsiteBookmarkNotFoundError(QStringLiteral("找不到网址：%1").arg(bookmark_id));
    const QString source_id = from_std(found->first["id"].get<std::string>());
    change([&] {
        Json& source = group_ref(source_id);
        auto it = find_mark(source, bookmark_id);
        Json moved = *it;
        source["bookmarks"].erase(it);
        Json& target = group_ref(group_id)["bookmarks"];
        const int at = clamp_index(index, 0, static_cast<long long>(target.size()));
        target.insert(target.begin() + at, std::move(moved));
    });
}

// The group id acts as a check: a bookmark that sits in another group is refused, not moved.
// Unlike move(), an unchanged position returns without saving.
void WebsiteBookmarkStore::reorder_bookmark(const QString& bookmark_id, const QString& group_id, int index) {
    require_writable();
    const auto found = bookmark(bookmark_id);
    if (!found) throw WebsiteBookmarkNotFoundError(QStringLiteral("找不到网址：%1").arg(bookmark_id));
    if (from_std(found->first["id"].get<std::string>()) != group_id) invalid(QStringLiteral("网址只能在当前分类内排序。"));
    Json& marks = group_ref(group_id)["bookmarks"];
    // Both group_ref() calls reach the same array, which is what makes subtracting these iterators
    // valid.
    const int current = static_cast<int>(find_mark(group_ref(group_id), bookmark_id) - marks.begin());
    const int target = clamp_index(index, 0, static_cast<long long>(marks.size()) - 1);
    if (target == current) return;
    change([&] {
        Json& list = group_ref(group_id)["bookmarks"];
        Json moved = list[static_cast<std::size_t>(current)];
        list.erase(list.begin() + current);
        list.insert(list.begin() + target, std::move(moved));
    });
}

// The expanded state is part of the document, so a toggle goes through a full save and a read-only
// store refuses it.
void WebsiteBookmarkStore::set_group_expanded(const QString& group_id, bool expanded) {
    require_writable();
    group_ref(group_id);
    change([&] { group_ref(group_id)["expanded"] = expanded; });
}

// There is no argument to check, so the writable test inside change() is enough.
void WebsiteBookmarkStore::set_root_expanded(bool expanded) {
    change([&] { data_["expanded"] = expanded; });
}

}  // namespace qimu
