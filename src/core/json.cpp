/*
 * Turns JSON values into text laid out as Python's json module writes it, and turns text or files
 * back into values, with a bridge to QVariant on the side. All writing goes through a pair of
 * mutually recursive functions that append to one string and carry the nesting depth for
 * indentation. Reading a file checks its size and hands the bytes to the parser step, which
 * enforces the size and depth limits and rewords the library's exceptions as JsonError. The small
 * accessors at the end read loosely typed values without throwing on an unexpected type.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace qimu {
namespace {

// Expects valid UTF-8: sequence lengths come from the lead byte alone and are not verified. With
// ensure_ascii off, bytes from 0x80 up are copied through unchanged.
void write_escaped(std::string& out, const std::string& text, bool ensure_ascii) {
    static const char* hex = "0123456789abcdef";
    auto unicode_escape = [&](unsigned v) {
        out += "\\u";
        out += hex[(v >> 12) & 0xf];
        out += hex[(v >> 8) & 0xf];
        out += hex[(v >> 4) & 0xf];
        out += hex[v & 0xf];
    };
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed, and then every byte from 0x80 up would be negative and pass
        // the `< 0x20` test below.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            // `continue` here moves the for loop to the next byte; only the default case falls out
            // of the switch to the general handling below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || (ensure_ascii && c == 0x7f)) {
            unicode_escape(c);
        } else if (c < 0x80 || !ensure_ascii) {
            out += static_cast<char>(c);
        } else {
            // Decode one UTF-8 sequence and escape it as UTF-16 units, as Python does.
            unsigned cp = 0;
            int extra = 0;
            if ((c & 0xe0) == 0xc0) { cp = c & 0x1f; extra = 1; }
            else if ((c & 0xf0) == 0xe0) { cp = c & 0x0f; extra = 2; }
            else { cp = c & 0x07; extra = 3; }
            // Advancing `i` here consumes the continuation bytes, so the outer loop resumes at the
            // next character. The bound stops a sequence cut off by the end of the text from
            // reading past it.
            for (int k = 0; k < extra && i + 1 < text.size(); ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f);
            }
            if (cp >= 0x10000) {
                cp -= 0x10000;
                unicode_escape(0xd800 + (cp >> 10));
                unicode_escape(0xdc00 + (cp & 0x3ff));
            } else {
                unicode_escape(cp);
            }
        }
    }
    out += '"';
}

// A negative indent keeps everything on one line; an indent of 0 still breaks lines, only without
// leading spaces.
void newline(std::string& out, const JsonWriteStyle& style, int depth) {
    if (style.indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(style.indent) * static_cast<std::size_t>(depth), ' ');
}

using Member = std::pair<const std::string*, const Json*>;

void write_value(std::string& out, const Json& v, const JsonWriteStyle& style, int depth);

// The members are pointers, so sorting moves no keys or values, but the pointed-to data must
// outlive the call. Sorting reorders the caller's vector. Duplicate keys are all written, in their
// given order, because the sort is stable.
void write_members(std::string& out, std::vector<Member>& members, const JsonWriteStyle& style, int depth) {
    // Returning early keeps an empty object as {} even when indenting, with no line break between
    // the braces.
    if (members.empty()) {
        out += "{}";
        return;
    }
    if (style.sort_keys) {
        // UTF-8 byte order is code point order, which is how Python sorts str keys.
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return *a.first < *b.first; });
    }
    out += '{';
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) out += style.item_separator;
        first = false;
        newline(out, style, depth + 1);
        write_escaped(out, *key, style.ensure_ascii);
        out += style.key_separator;
        write_value(out, *value, style, depth + 1);
    }
    // The closing brace goes back to the depth of the object itself, one level less than its
    // members.
    newline(out, style, depth);
    out += '}';
}

void write_value(std::string& out, const Json& v, const JsonWriteStyle& style, int depth) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        // Kept apart from the signed case so that values above the int64 maximum are printed
        // intact.
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: out += python_float_repr(v.get<double>()); return;
        case Json::value_t::string: write_escaped(out, v.get_ref<const std::string&>(), style.ensure_ascii); return;
        case Json::value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += style.item_separator;
                first = false;
                newline(out, style, depth + 1);
                write_value(out, item, style, depth + 1);
            }
            newline(out, style, depth);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            std::vector<Member> members;
            members.reserve(v.size());
            // key() and value() return references into the object itself, so these addresses stay
            // valid after the iterator moves on.
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
            write_members(out, members, style, depth);
            return;
        }
        // Neither kind has a JSON text form, so null stands in and the output stays parseable.
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "null"; return;
    }
}

}  // namespace

// to_chars yields the shortest digits that read back to the same double; the rest only rearranges
// them into Python's layout. NaN and the infinities get the words Python writes, which are not
// standard JSON.
std::string python_float_repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    // With the sign set aside, `digits` holds digits only. Negative zero keeps its sign and comes
    // out as -0.0.
    if (!sci.empty() && sci[0] == '-') { sign = "-"; sci.erase(0, 1); }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    const int decpt = exponent + 1;  // value = 0.DIGITS x 10^decpt
    const int n = static_cast<int>(digits.size());
    std::string out = sign;
    // Fixed notation covers 0.0001 up to just below 1e16. 0.00001 has decpt -4 and becomes 1e-05;
    // 1e16 has decpt 17 and becomes 1e+16.
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (n > 1) out += "." + digits.substr(1);
        const int e = decpt - 1;
        out += e < 0 ? "e-" : "e+";
        std::string ed = std::to_string(std::abs(e));
        // Python pads the exponent to at least two digits.
        if (ed.size() < 2) ed = "0" + ed;
        out += ed;
    } else if (decpt <= 0) {
        // 0.00012 has digits 12 and decpt -3, so three zeros go in between.
        out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (decpt < n) {
        // 12.5 has digits 125 and decpt 2, which splits them into 12 and 5.
        out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
    } else {
        // 100.0 has the single digit 1 and decpt 3, so two zeros are appended. The trailing .0
        // makes the number read back as a float, not an integer.
        out += digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
    }
    return out;
}

QByteArray to_json_text(const Json& value, const JsonWriteStyle& style) {
    std::string out;
    write_value(out, value, style, 0);
    return QByteArray::fromStdString(out);
}

// Builds the user's message by searching the library's English wording, so it depends on those
// phrases; unrecognised wording falls back to the general text. The original words are kept as the
// detail.
JsonError json_syntax_error(const nlohmann::json::exception& e) {
    const QString words = QString::fromUtf8(e.what());
    QString where;
    static const QRegularExpression line_column(QStringLiteral("line (\\d+), column (\\d+)"));
    if (const auto m = line_column.match(words); m.hasMatch()) {
        where = QStringLiteral("第 %1 行第 %2 列").arg(m.captured(1), m.captured(2));
    } else if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        where = QStringLiteral("第 %1 个字节处").arg(parse->byte);
    }
    QString what = QStringLiteral("不是有效的 JSON");
    if (words.contains(QStringLiteral("UTF-8"))) {
        what = QStringLiteral("有无效的 UTF-8 字节");
    } else if (words.contains(QStringLiteral("unexpected end of input"))) {
        what = QStringLiteral("内容不完整");
    } else if (words.contains(QStringLiteral("control character"))) {
        what = QStringLiteral("文字中有未转义的控制字符");
    } else if (words.contains(QStringLiteral("surrogate")) || words.contains(QStringLiteral("\\u"))) {
        what = QStringLiteral("有无效的 \\u 转义");
    }
    JsonError error(QStringLiteral("JSON 格式无效：") + (where.isEmpty() ? what : where + what));
    error.set_detail(words);
    return error;
}

QByteArray json_object_text(const JsonMembers& members, const JsonWriteStyle& style) {
    std::vector<Member> pointers;
    pointers.reserve(members.size());
    // Must bind by reference: the addresses taken here are used after the loop, and a copy would
    // be gone by then.
    for (const auto& [key, value] : members) pointers.emplace_back(&key, &value);
    std::string out;
    write_members(out, pointers, style, 0);
    return QByteArray::fromStdString(out);
}

Json parse_json(const QByteArray& text, const JsonReadLimits& limits) {
    if (static_cast<std::size_t>(text.size()) > limits.max_bytes) {
        throw JsonError(QStringLiteral("JSON 内容过大。"));
    }
    // The parser reports the outermost container at depth 0, so max_depth is the number of levels
    // allowed: with 2, [[1]] passes and [[[1]]] is refused. Throwing from the callback ends the
    // parse at once.
    const Json::parser_callback_t guard = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= limits.max_depth) {
            throw JsonError(QStringLiteral("JSON 嵌套层级过深。"));
        }
        // Returning false would make the parser drop the value from the result.
        return true;
    };
    try {
        return Json::parse(text.constBegin(), text.constEnd(), guard);
    } catch (const JsonError&) {
        throw;
    } catch (const nlohmann::json::exception& e) {
        throw json_syntax_error(e);
    }
}

Json read_json_file(const QString& path, const JsonReadLimits& limits) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw IoError(QStringLiteral("无法读取文件：%1").arg(QDir::toNativeSeparators(path)));
    }
    // Checked before reading so that an oversized file is not loaded into memory; parse_json then
    // checks the bytes actually read.
    if (static_cast<std::size_t>(file.size()) > limits.max_bytes) {
        throw JsonError(QStringLiteral("JSON 内容过大。"));
    }
    return parse_json(file.readAll(), limits);
}

// Converts recursively through maps, hashes and lists. An invalid variant becomes null, and types
// without a case of their own are stored as their toString() text.
Json variant_to_json(const QVariant& value) {
    if (!value.isValid() || value.typeId() == QMetaType::Nullptr) return nullptr;
    switch (value.typeId()) {
        case QMetaType::Bool: return value.toBool();
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::UShort: return static_cast<std::int64_t>(value.toLongLong());
        // Stays unsigned, since going through int64 would turn values above its maximum negative.
        case QMetaType::ULongLong: return static_cast<std::uint64_t>(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float: return value.toDouble();
        case QMetaType::QVariantMap: {
            Json object = Json::object();
            const QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it) object[to_std(it.key())] = variant_to_json(it.value());
            return object;
        }
        case QMetaType::QVariantHash: {
            // Through a QMap, so that the member order does not depend on hashing.
            QVariantMap sorted;
            const QVariantHash hash = value.toHash();
            for (auto it = hash.begin(); it != hash.end(); ++it) sorted.insert(it.key(), it.value());
            return variant_to_json(sorted);
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            Json array = Json::array();
            for (const QVariant& item : value.toList()) array.push_back(variant_to_json(item));
            return array;
        }
        default: return to_std(value.toString());
    }
}

// Null becomes an invalid QVariant, which variant_to_json turns back into null. Objects become a
// QVariantMap, which orders its members by key, so their original order is not kept.
QVariant json_to_variant(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return {};
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return QVariant::fromValue<qlonglong>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return QVariant::fromValue<qlonglong>(static_cast<qlonglong>(value.get<std::uint64_t>()));
        case Json::value_t::number_float: return value.get<double>();
        case Json::value_t::string: return from_std(value.get<std::string>());
        case Json::value_t::array: {
            QVariantList list;
            for (const Json& item : value) list << json_to_variant(item);
            return list;
        }
        case Json::value_t::object: {
            QVariantMap map;
            for (auto it = value.begin(); it != value.end(); ++it) map.insert(from_std(it.key()), json_to_variant(it.value()));
            return map;
        }
        default: return {};
    }
}

// The fallback covers a non-object, a missing key and a value that is not a string. An empty
// string that is present is returned as it is.
QString json_string(const Json& object, const char* key, const QString& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return from_std(it->get_ref<const std::string&>());
}

// Follows Python's truth rules: null, false, zero, and empty strings, arrays and objects are
// false. The strings "0" and "false" are true because they are not empty.
bool json_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

// Falsy values give an empty string, so the number 0 yields no text rather than "0". Strings come
// back bare, without quotes or escapes.
QString json_loose_text(const Json& value) {
    if (!json_truthy(value)) return {};
    switch (value.type()) {
        case Json::value_t::string:
            return from_std(value.get_ref<const std::string&>());
        case Json::value_t::boolean:
            // False was already turned away by the truth check above, so only true gets here.
            return QStringLiteral("true");
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return QString::fromUtf8(to_json_text(value));
        default:
            return QString::fromUtf8(to_json_text(value, JsonWriteStyle::python_default()));
    }
}

}  // namespace qimu
