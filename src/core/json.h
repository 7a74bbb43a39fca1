#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "core/error.h"

namespace qimu {

// Member order is kept and integers stay apart from floats, as the stored files expect.
using Json = nlohmann::ordered_json;

class JsonError : public IoError {
public:
    explicit JsonError(QString message) : IoError(std::move(message), ErrorKind::Corruption) {}
};

struct JsonReadLimits {
    std::size_t max_bytes = 64u * 1024u * 1024u;
    int max_depth = 128;
};

// The parser's failure as the user reads it: "JSON 格式无效：" with where and what, in Chinese;
// the parser's own words go into the error's detail, for the log.
JsonError json_syntax_error(const nlohmann::json::exception& e);

// Parses UTF-8 JSON text; throws JsonError when it is malformed, too large or nested too deep.
Json parse_json(const QByteArray& text, const JsonReadLimits& limits = {});
// Reads and parses a file; throws IoError when unreadable, JsonError when malformed.
Json read_json_file(const QString& path, const JsonReadLimits& limits = {});

// Text layout of the Python `json` module, so files hash and diff the same as the stored ones.
struct JsonWriteStyle {
    int indent = -1;                       // < 0: one line
    std::string item_separator = ", ";
    std::string key_separator = ": ";
    bool sort_keys = false;
    bool ensure_ascii = false;

    static JsonWriteStyle python_default() { return {}; }
    static JsonWriteStyle compact() { return {-1, ",", ":", false, false}; }
    static JsonWriteStyle indented(int spaces = 2, bool sort = false) { return {spaces, ",", ": ", sort, false}; }
};

QByteArray to_json_text(const Json& value, const JsonWriteStyle& style = {});

// An object's members in the order given, for objects of many thousand members: building them
// into a Json object would search its members on every insert. The keys must be distinct.
using JsonMembers = std::vector<std::pair<std::string, Json>>;
QByteArray json_object_text(const JsonMembers& members, const JsonWriteStyle& style = {});

// Python's repr() of a float: shortest round-trip digits, "1.0", "0.05", "1e-05", "1e+16".
std::string python_float_repr(double value);

// Conversions between QString and the UTF-8 strings nlohmann holds.
inline std::string to_std(const QString& text) { return text.toStdString(); }
inline QString from_std(const std::string& text) { return QString::fromStdString(text); }

// Between JSON values and the QVariant maps that rows and records travel in: null and invalid
// variants are JSON null, integers stay integers, hashes are written in key order.
Json variant_to_json(const QVariant& value);
QVariant json_to_variant(const Json& value);

// The text of a JSON string member, or `fallback` when it is missing or not a string.
QString json_string(const Json& object, const char* key, const QString& fallback = {});

// Python's truth of a JSON value: true, a non-zero number, a non-empty text, array or object.
bool json_truthy(const Json& value);

// A loosely typed value read as text the way the stores' reading rules do: every untrue value
// (null, false, 0, "", [] and {}) is empty, true is "true", a number its shortest text, a text
// itself, and a non-empty array or object its Python-style JSON text. Nothing is trimmed.
QString json_loose_text(const Json& value);

}  // namespace qimu
