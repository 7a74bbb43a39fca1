/*
 * Reads and writes the radar's JSON files: one list of shops and one product history per shop.
 * Text is read with a size cap, parsed by a reader made for this store and checked for its version
 * before records are built from it. For a save the full text is built and checked in memory first;
 * then _atomic_write_many stages temporary files, renames them over the targets and puts the old
 * contents back when a step fails. Read-only mode is checked again around those renames. A shop id
 * passes checked_store_id before it becomes part of a path.
 */
#include "capture/store_radar_storage.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu {
namespace {

// The hook lives inside the function, so it is constructed at first use. It is empty until a test
// sets it.
std::function<bool(const QString&, const QString&)>& fault_hook() {
    static std::function<bool(const QString&, const QString&)> hook;
    return hook;
}

// Asks the hook whether `step` should fail for `target`; without a hook the answer is no.
bool injected(const char* step, const QString& target) {
    const auto& hook = fault_hook();
    return hook && hook(QString::fromLatin1(step), target);
}

QString random_part() { return QString::number(QRandomGenerator::global()->generate64(), 16); }

// Lets through 32 hex digits and returns them in lower case. The id becomes a folder name, so it
// can hold no slash or dot, and two spellings of one id lead to the same folder.
QString checked_store_id(const QString& store_id) {
    const QString id = store_id.toLower();
    bool ok = id.size() == 32;
    for (const QChar c : id) {
        ok = ok &&
             ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')));
    }
    if (!ok) throw StoreRadarStorageError(QStringLiteral("店铺编号无效。"), ErrorKind::Validation);
    return id;
}

const QString WRITE_FAILED = QStringLiteral("无法写入文件");

// Writes and syncs a new temporary file; the file is removed again when any step fails. A
// failure names `target`, the file the user knows, never the hidden temporary one.
void write_synced_file(const QString& path, const QByteArray& bytes, const QString& target) {
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes the call fail if the name is already taken instead of writing into another
    // file.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw file_error_as<StoreRadarStorageError>(WRITE_FAILED, target, errno);
    qint64 written = 0;
    int failure = 0;
    while (!failure && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        // A signal that interrupts the write before any byte went out is no failure; the loop
        // tries again.
        if (n < 0 && errno == EINTR) continue;
        // A write may take fewer bytes than offered, so the loop continues from `written`. A
        // result of 0 is treated as a full disk, as it would otherwise loop forever.
        if (n > 0)
            written += n;
        else
            failure = n < 0 ? errno : ENOSPC;
    }
    // The data must be on disk before the caller renames the file over the old one; otherwise a
    // crash could leave the new name with missing contents.
    if (!failure && ::fsync(fd) != 0) failure = errno;
    // The file is closed after a failed write too, but the first error is the one reported.
    if (::close(fd) != 0 && !failure) failure = errno ? errno : EIO;
    if (failure) {
        ::unlink(name.constData());
        throw file_error_as<StoreRadarStorageError>(WRITE_FAILED, target, failure);
    }
}

// The added slash keeps a sibling out: "/data/radar2" is not inside "/data/radar".
bool is_inside(const QString& folder, const QString& root) {
    return folder == root || folder.startsWith(root + QLatin1Char('/'));
}

// nlohmann's reader spends most of a large history's load in its lexer and per-event callbacks.
// This reader builds the same values (unsigned, signed and float numbers kept apart, duplicate
// keys keeping the last value in the first key's place) and refuses what it refuses: bad UTF-8,
// lone surrogates, control characters, overflowing floats, trailing text, nesting past the limit.
class FastJsonReader {
public:
    // Keeps pointers into the caller's text, which must outlive the reader. The text needs no
    // terminating zero, since reads are checked against end_.
    FastJsonReader(const char* begin, const char* end) : p_(begin), end_(end) {}

    // Picks the reader for the next value by its first character. `depth` is the number of
    // containers around the value; object() and array() pass it on raised by one.
    void value(Json& out, int depth) {
        skip_space();
        if (p_ == end_) fail();
        switch (*p_) {
            case '{':
                object(out, depth);
                return;
            case '[':
                array(out, depth);
                return;
            case '"': {
                std::string text;
                string(text);
                out = std::move(text);
                return;
            }
            case 't':
                word("true", 4);
                out = true;
                return;
            case 'f':
                word("false", 5);
                out = false;
                return;
            case 'n':
                word("null", 4);
                out = nullptr;
                return;
            default:
                number(out);
        }
    }

    // As value(), but an object is read into `out`'s map when it has one, keeping its storage.
    void value_reusing(Json& out, int depth) {
        // Something other than an object, or an `out` that is not one yet, takes the normal path,
        // which also reports the syntax errors.
        if (!peek('{') || !out.is_object()) {
            value(out, depth);
            return;
        }
        open('{', depth);
        Json::object_t& map = out.get_ref<Json::object_t&>();
        map.clear();
        members([&](const std::string& key) { value(map[key], depth + 1); });
    }

    // Reads the members of an object whose "{" has been taken; `member` reads each value.
    template <typename Member>
    void members(Member&& member) {
        skip_space();
        // An empty object is accepted here, before the first key. After a comma the loop demands a
        // quote, so {"a":1,} is refused.
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return;
        }
        std::string key;
        while (true) {
            skip_space();
            if (p_ == end_ || *p_ != '"') fail();
            // string() appends, so the buffer shared by the keys must be emptied first. `member`
            // gets a reference that is valid for its call.
            key.clear();
            string(key);
            expect(':');
            member(key);
            skip_space();
            if (p_ == end_) fail();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') fail();
            ++p_;
            return;
        }
    }

    // Reads the elements of an array whose "[" has been taken; `item` must consume exactly one
    // value. In [1,] it meets the "]" after the comma and fails there.
    template <typename Item>
    void items(Item&& item) {
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return;
        }
        while (true) {
            item();
            skip_space();
            if (p_ == end_) fail();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') fail();
            ++p_;
            return;
        }
    }

    // Takes the opening bracket and is the one place that checks the nesting: depths 0 to 127
    // pass, so 128 containers may be nested and the next one is refused.
    void open(char c, int depth) {
        skip_space();
        if (p_ == end_ || *p_ != c) fail();
        if (depth >= MAX_DEPTH) throw JsonError(QStringLiteral("JSON 嵌套层级过深。"));
        ++p_;
    }

    // Skips whitespace but leaves the character itself for the next call. At the end of the text
    // the answer is no.
    bool peek(char c) {
        skip_space();
        return p_ != end_ && *p_ == c;
    }

    // Must follow the outermost value; without it text after the closing bracket would go
    // unnoticed.
    void finish() {
        skip_space();
        if (p_ != end_) fail();
    }

    static constexpr int MAX_DEPTH = 128;

private:
    [[noreturn]] static void fail() { throw JsonError(QStringLiteral("JSON 格式无效。")); }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    void expect(char c) {
        skip_space();
        if (p_ == end_ || *p_ != c) fail();
        ++p_;
    }

    // Checks the remaining length before comparing, so a text cut off in "tru" is not read past
    // its end. In "truex" the word is taken and the "x" is refused by whatever reads next.
    void word(const char* text, int size) {
        if (end_ - p_ < size || std::memcmp(p_, text, static_cast<size_t>(size)) != 0) fail();
        p_ += size;
    }

    void object(Json& out, int depth) {
        open('{', depth);
        out = Json::object();
        Json::object_t& map = out.get_ref<Json::object_t&>();
        // map[key] gives a repeated key its existing slot, which the new value overwrites.
        members([&](const std::string& key) { value(map[key], depth + 1); });
    }

    void array(Json& out, int depth) {
        open('[', depth);
        out = Json::array();
        Json::array_t& list = out.get_ref<Json::array_t&>();
        items([&] {
            // The element is added first and then read in place, which saves moving a finished
            // subtree into the list.
            list.emplace_back();
            value(list.back(), depth + 1);
        });
    }

    // Encodes one code point in one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 and
    // 0x80 | 0x29 give C3 A9.
    static void append_utf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    // Reads exactly four hex digits of either case, shifting four bits per digit: "00e9" gives
    // 0xE9.
    char32_t hex4() {
        if (end_ - p_ < 4) fail();
        char32_t c = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = *p_++;
            c <<= 4;
            if (h >= '0' && h <= '9')
                c |= static_cast<char32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                c |= static_cast<char32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                c |= static_cast<char32_t>(h - 'A' + 10);
            else
                fail();
        }
        return c;
    }

    // One UTF-8 sequence starting at a byte of 0x80 or more, checked as RFC 3629 has it.
    void utf8_sequence() {
        const auto byte = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        const unsigned char lead = byte(0);
        int size = 0;
        // Bounds for the second byte, narrowed for some leads: after E0 and F0 to refuse overlong
        // forms, after ED to refuse surrogates, after F4 to stay at or below U+10FFFF. Leads C0,
        // C1, F5 and above and stray continuation bytes match no branch and fail.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            size = 2;
        else if (lead == 0xE0)
            size = 3, low = 0xA0;
        else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
            size = 3;
        else if (lead == 0xED)
            size = 3, high = 0x9F;
        else if (lead == 0xF0)
            size = 4, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3)
            size = 4;
        else if (lead == 0xF4)
            size = 4, high = 0x8F;
        else
            fail();
        // Checked before byte(1) is read, as the text may end in the middle of a sequence.
        if (end_ - p_ < size) fail();
        if (byte(1) < low || byte(1) > high) fail();
        for (int i = 2; i < size; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xBF) fail();
        }
        p_ += size;
    }

    // Appends to `out`, so the caller clears it when needed. Bytes without an escape are copied as
    // one run; the loop then deals with the byte that ended the run.
    void string(std::string& out) {
        ++p_;  // the opening quote
        while (true) {
            const char* run = p_;
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c >= 0x80) {
                    utf8_sequence();
                } else {
                    ++p_;
                }
            }
            out.append(run, static_cast<size_t>(p_ - run));
            if (p_ == end_) fail();
            const char c = *p_++;
            if (c == '"') return;
            // The run ended on a quote, a backslash or a control character; with the first two
            // ruled out it is a raw control character, which JSON does not allow.
            if (c != '\\') fail();
            if (p_ == end_) fail();
            switch (*p_++) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    char32_t code = hex4();
                    // The second half of a surrogate pair may not come first.
                    if (code >= 0xDC00 && code <= 0xDFFF) fail();
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail();
                        p_ += 2;
                        const char32_t low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail();
                        // Joins the halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                        // 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default:
                    fail();
            }
        }
    }

    static bool digit(const char* p, const char* end) { return p != end && *p >= '0' && *p <= '9'; }

    // Checks the number's grammar first, then converts the characters between start and p_. The
    // caller has made sure that one byte is there.
    void number(Json& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (!digit(p_, end_)) fail();
        // A leading zero stands alone: of "012" the 0 is read, and the caller then fails on the
        // "1".
        if (*p_ == '0') {
            ++p_;
        } else {
            while (digit(p_, end_)) ++p_;
        }
        bool whole = true;
        if (p_ != end_ && *p_ == '.') {
            whole = false;
            ++p_;
            if (!digit(p_, end_)) fail();
            while (digit(p_, end_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            whole = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digit(p_, end_)) fail();
            while (digit(p_, end_)) ++p_;
        }
        // Without fraction or exponent the value stays an integer, signed if it has a minus and
        // unsigned otherwise. 18446744073709551615 still fits; one more makes from_chars report an
        // overflow and the code falls through to the float.
        if (whole) {
            if (negative) {
                std::int64_t n = 0;
                if (std::from_chars(start, p_, n).ec == std::errc()) {
                    out = n;
                    return;
                }
            } else {
                std::uint64_t n = 0;
                if (std::from_chars(start, p_, n).ec == std::errc()) {
                    out = n;
                    return;
                }
            }
        }
        // Whole numbers past 64 bits become floats, as they do in nlohmann's reader.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        // strtod_l needs a terminated string, hence the copy. The fixed "C" locale keeps "." the
        // decimal point whatever locale the process uses.
        const std::string token(start, p_);
        const double n = strtod_l(token.c_str(), nullptr, c_locale);
        // A number such as 1e400 overflows to infinity and is refused; one too small for a double
        // is accepted as what strtod_l returns.
        if (!std::isfinite(n)) fail();
        out = n;
    }

    const char* p_;
    const char* end_;
};

// Reads a file of at most the cap into `bytes`, reusing its storage: a fresh buffer of a large
// history costs a page fault for every page it fills.
void read_limited(const QString& path, QByteArray& bytes) {
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    const auto unreadable = [&name] {
        return StoreRadarStorageError(QStringLiteral("无法读取店铺雷达数据：") + name, ErrorKind::Corruption);
    };
    if (!file.open(QIODevice::ReadOnly)) throw unreadable();
    // Sized by the file rather than by the cap, with a byte more to see a file that grew.
    const qint64 expected = std::min<qint64>(file.size(), STORE_RADAR_MAX_FILE_BYTES);
    // For a file of 100 bytes the buffer has 101: getting 100 means the size still held, getting
    // 101 means the file grew.
    bytes.resize(expected + 1);
    qint64 got = 0;
    while (got < bytes.size()) {
        const qint64 n = file.read(bytes.data() + got, bytes.size() - got);
        if (n < 0) throw unreadable();
        if (n == 0) break;
        got += n;
    }
    // A file that shrank since its size was taken leaves the buffer partly unfilled; the unfilled
    // part is cut off.
    bytes.truncate(got);
    // Fetches the rest of a grown file, up to one byte past the cap. That byte is enough for the
    // check below to refuse it without reading on.
    if (got > expected) bytes += file.read(STORE_RADAR_MAX_FILE_BYTES + 1 - got);
    if (bytes.size() > STORE_RADAR_MAX_FILE_BYTES)
        throw StoreRadarStorageError(QStringLiteral("数据文件过大：") + name);
}

QByteArray read_limited(const QString& path) {
    QByteArray bytes;
    read_limited(path, bytes);
    return bytes;
}

// Anything but an object with the expected version is reported as corruption. A missing version is
// compared as 0, and one that whole_number rejects leaves version_ok false, so these cases end in
// the same error.
void check_version(const Json& payload, const QString& name) {
    bool version_ok = false;
    if (payload.is_object()) {
        const auto it = payload.find("schema_version");
        try {
            version_ok =
                whole_number(it == payload.end() ? Json(0) : *it, "schema_version") == STORE_RADAR_SCHEMA_VERSION;
        } catch (const StoreRadarValidationError&) {
        }
    }
    if (!version_ok) {
        throw StoreRadarStorageError(QStringLiteral("店铺雷达数据版本无效：") + name, ErrorKind::Corruption);
    }
}

}  // namespace

// Throws JsonError for a malformed text and also for a complete value followed by anything but
// whitespace.
Json store_radar_parse_json(const QByteArray& text) {
    FastJsonReader reader(text.constData(), text.constData() + text.size());
    Json out;
    reader.value(out, 0);
    reader.finish();
    return out;
}

namespace store_radar_testing {
// An empty function switches the hook off again. It stays set between saves, so a test has to
// clear it.
void set_commit_fault_hook(std::function<bool(const QString&, const QString&)> hook) { fault_hook() = std::move(hook); }
}  // namespace store_radar_testing

namespace {

// The indented writer of core/json, narrowed to this store's one style (indent 2, raw UTF-8, keys
// in their order) so that a large history is written in runs rather than a byte at a time.
constexpr std::array<bool, 256> ESCAPED = [] {
    // Filled at compile time: the control characters below 0x20, the quote and the backslash.
    // Bytes of 0x80 and above are not marked, which lets UTF-8 text through unchanged.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<size_t>(c)] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

inline bool needs_escape(unsigned char c) { return ESCAPED[c]; }

// Appends the JSON escape of UTF-8 text to a std::string or a QByteArray, in runs.
template <typename Out>
void append_escaped(Out& out, const char* p, const char* end) {
    static const char* hex = "0123456789abcdef";
    while (p != end) {
        const char* run = p;
        while (p != end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
        // The cast fits the length to the container, as std::string counts in size_t and
        // QByteArray in qsizetype.
        out.append(run, static_cast<decltype(out.size())>(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
}

void write_text(std::string& out, const std::string& text) {
    out += '"';
    append_escaped(out, text.data(), text.data() + text.size());
    out += '"';
}

// Writes `value` at the current position; `depth` is the level of its closing bracket, and its
// children go one level deeper, at two spaces per level. Commas come before the later children, so
// none is left after the last.
void write_indented(std::string& out, const Json& value, int depth) {
    const auto newline = [&out](int level) {
        out += '\n';
        out.append(static_cast<size_t>(level) * 2, ' ');
    };
    switch (value.type()) {
        case Json::value_t::string:
            write_text(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const Json& item : value) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write_indented(out, item, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write_text(out, it.key());
                out += ": ";
                write_indented(out, it.value(), depth + 1);
            }
            newline(depth);
            out += '}';
            return;
        }
        default:
            // Numbers, booleans and null go through the general writer, so their text has the same
            // form as elsewhere.
            out += to_json_text(value, JsonWriteStyle::indented(2)).toStdString();
    }
}

}  // namespace

// `size_hint` merely sets the first reservation, at least 4096 bytes; a wrong one costs time, not
// correctness. The text ends with a newline.
QByteArray store_radar_json_text(const Json& payload, qsizetype size_hint) {
    std::string out;
    out.reserve(static_cast<size_t>(std::max<qsizetype>(size_hint, 4096)));
    write_indented(out, payload, 0);
    out += '\n';
    return QByteArray::fromStdString(out);
}

// The root is made absolute and cleaned, because is_inside and the folder walk in
// _atomic_write_many compare paths as plain strings. stores_path_ is built from root_, which must
// therefore be declared before it.
StoreRadarStorage::StoreRadarStorage(QString root, bool writable)
    : root_(QDir::cleanPath(QDir(root).absolutePath())),
      stores_path_(QDir(root_).filePath(QStringLiteral("stores.json"))),
      writable_(writable) {}

void StoreRadarStorage::require_writable() const {
    if (!writable_) throw StoreRadarReadOnlyError(QStringLiteral("当前为只读模式，不能修改店铺上新雷达数据。"));
}

// Throws for an invalid id and gives the same path for either case of the hex digits, which lets
// the service use the path as its cache key.
QString StoreRadarStorage::products_path(const QString& store_id) const {
    return QDir(root_).filePath(QStringLiteral("stores/%1/products.json").arg(checked_store_id(store_id)));
}

Json StoreRadarStorage::_read_payload(const QString& path) const {
    const QFileInfo info(path);
    const QString name = info.fileName();
    // A file that does not exist yet is an empty store, not an error. The empty object skips the
    // version check, which it would not pass as an expected file must.
    if (!info.exists()) return Json::object();
    // Refuses a large file before any of it is read; read_limited checks again in case it grows
    // meanwhile.
    if (info.size() > STORE_RADAR_MAX_FILE_BYTES) {
        throw StoreRadarStorageError(QStringLiteral("数据文件过大：") + name);
    }
    const QByteArray bytes = read_limited(path);
    Json payload;
    try {
        payload = store_radar_parse_json(bytes);
    } catch (const std::exception&) {
        throw StoreRadarStorageError(QStringLiteral("无法读取店铺雷达数据：") + name, ErrorKind::Corruption);
    }
    check_version(payload, name);
    return payload;
}

std::vector<StoreWatch> StoreRadarStorage::load_stores() const {
    const Json payload = _read_payload(stores_path_);
    std::vector<StoreWatch> stores;
    const auto it = payload.find("stores");
    // A missing "stores" member or one that is no list gives an empty list, whereas an entry that
    // from_mapping rejects fails the whole load.
    if (it != payload.end() && it->is_array()) {
        stores.reserve(it->size());
        for (const Json& entry : *it) stores.push_back(StoreWatch::from_mapping(entry));
    }
    return stores;
}

std::vector<ProductRecord> StoreRadarStorage::load_products(const QString& store_id) const {
    QByteArray bytes;
    return read_products_file(store_id, bytes) ? parse_products(store_id, bytes) : std::vector<ProductRecord>();
}

// Returns false and leaves `bytes` alone when the shop has no file yet. Otherwise `bytes` is
// overwritten, its storage being reused where it is large enough.
bool StoreRadarStorage::read_products_file(const QString& store_id, QByteArray& bytes) const {
    const QFileInfo info(products_path(store_id));
    if (!info.exists()) return false;
    if (info.size() > STORE_RADAR_MAX_FILE_BYTES) {
        throw StoreRadarStorageError(QStringLiteral("数据文件过大：") + info.fileName());
    }
    read_limited(info.filePath(), bytes);
    return true;
}

// Parses the bytes of one shop's history without touching the disk, so a caller may compare them
// with an earlier read first. The header members are collected in `header`, the products go
// straight into records.
std::vector<ProductRecord> StoreRadarStorage::parse_products(const QString& store_id, const QByteArray& bytes) const {
    const QString id = checked_store_id(store_id);
    const QString name = QFileInfo(products_path(id)).fileName();
    std::vector<ProductRecord> products;

    // Each product is turned into its record as soon as it is read, so that no tree of the whole
    // history is ever held. The errors still come in the order of a whole read: unreadable text,
    // then the version, then the shop id, then the first bad product.
    Json header = Json::object();
    std::exception_ptr bad_product;
    try {
        FastJsonReader reader(bytes.constData(), bytes.constData() + bytes.size());
        if (reader.peek('{')) {
            reader.open('{', 0);
            Json::object_t& map = header.get_ref<Json::object_t&>();
            reader.members([&](const std::string& key) {
                if (key != "products") {
                    // Members other than the products are kept for the checks after the loop.
                    // Their depth is 1, as the outer object is 0.
                    reader.value(map[key], 1);
                    return;
                }
                // A repeated key keeps its last value.
                map[key] = nullptr;
                // A second "products" member replaces the first entirely, so the records and the
                // error of the earlier list are dropped.
                products.clear();
                bad_product = nullptr;
                // A value that is no list must still be valid JSON, but counts as an empty
                // history.
                if (!reader.peek('[')) {
                    Json ignored;
                    reader.value(ignored, 1);
                    return;
                }
                reader.open('[', 1);
                // Estimates the number of products from the size: 1,200,000 bytes reserve room for
                // 1000. A low guess costs a reallocation, nothing more.
                const qsizetype guess = bytes.size() / 1200;
                products.reserve(static_cast<size_t>(std::max<qsizetype>(guess, 16)));
                // One map for every entry, emptied in between: an entry's 21 members outgrow the
                // small sizes that malloc hands out quickly, and a new map each time makes it sweep
                // its free lists once per product.
                Json entry = Json::object();
                reader.items([&] {
                    reader.value_reusing(entry, 2);
                    // After the first bad product the rest is still parsed but no longer
                    // converted, because a syntax error further on has to win over it.
                    if (bad_product) return;
                    try {
                        products.push_back(ProductRecord::from_mapping(entry));
                    } catch (const std::exception&) {
                        bad_product = std::current_exception();
                    }
                });
            });
        } else {
            // A root that is no object is read as well, so broken text is reported as unreadable
            // and valid text of the wrong kind fails the version check.
            reader.value(header, 0);
        }
        reader.finish();
    } catch (const std::exception&) {
        throw StoreRadarStorageError(QStringLiteral("无法读取店铺雷达数据：") + name, ErrorKind::Corruption);
    }
    // Must come before header.value() below, which would throw a library error on a header that is
    // not an object.
    check_version(header, name);
    // Guards against a history file that lies in another shop's folder; the case of the stored id
    // does not matter.
    if (_text(header.value("store_id", Json()), 32).toLower() != id) {
        throw StoreRadarStorageError(QStringLiteral("商品历史与店铺编号不匹配。"), ErrorKind::Corruption);
    }
    // Rethrown with its own type and message, now that the text, version and shop id have passed.
    if (bad_product) std::rethrow_exception(bad_product);
    return products;
}

namespace {

// Builds the whole text of stores.json in memory. A repeated id throws here, before a file has
// been touched.
QByteArray stores_payload(std::vector<StoreWatch>& stores) {
    Json list = Json::array();
    std::set<QString> ids;
    for (StoreWatch& store : stores) {
        Json entry = store.to_dict();
        if (!ids.insert(store.store_id).second) {
            throw StoreRadarStorageError(QStringLiteral("店铺编号重复。"), ErrorKind::Validation);
        }
        list.push_back(std::move(entry));
    }
    Json payload = Json::object();
    payload["schema_version"] = STORE_RADAR_SCHEMA_VERSION;
    payload["stores"] = std::move(list);
    return store_radar_json_text(payload);
}

// A JSON string of `text` in UTF-8, as write_text gives it. Links, ids and times are plain ASCII:
// they are copied without a UTF-8 copy of their own.
void append_text(QByteArray& out, const QString& text) {
    out += '"';
    const qsizetype start = out.size();
    const qsizetype size = text.size();
    // Makes room for one byte per character, which is right as long as the text is ASCII without
    // escapes.
    out.resize(start + size);
    char* to = out.data() + start;
    const QChar* from = text.constData();
    qsizetype i = 0;
    for (; i < size; ++i) {
        const char16_t c = from[i].unicode();
        // The test for 0x80 must come first: cut to one byte, U+0122 would look like a quote.
        if (c >= 0x80 || needs_escape(static_cast<unsigned char>(c))) break;
        to[i] = static_cast<char>(c);
    }
    if (i < size) {
        // Starts the string over instead of patching it: for "ab" followed by an accented letter,
        // the two bytes already written are dropped and the text is encoded as a whole.
        out.truncate(start);
        const QByteArray utf8 = text.toUtf8();
        append_escaped(out, utf8.constData(), utf8.constData() + utf8.size());
    }
    out += '"';
}

void append_number(QByteArray& out, qint64 n) {
    // The longest qint64, the lowest one, takes 20 characters with its sign. to_chars writes no
    // terminating zero, so the length comes from result.ptr.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, result.ptr - digits);
}

// Writes a list inside a record: the items stand at eight spaces, the closing bracket at six,
// level with the record's keys. `append` writes one item.
template <typename Item, typename Append>
void append_list(QByteArray& out, const QList<Item>& items, Append&& append) {
    if (items.isEmpty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (qsizetype i = 0; i < items.size(); ++i) {
        out += i == 0 ? "\n        " : ",\n        ";
        append(out, items.at(i));
    }
    out += "\n      ]";
}

// One history entry as the indented writer lays out ProductRecord::to_dict() inside the file's
// "products" list, without building the tree first.
void append_record(QByteArray& out, const ProductRecord& r) {
    // The key texts carry the comma, line break and indent before them, so their order here is the
    // order in the file. A field added to ProductRecord must be added here too, or a save drops
    // it.
    const auto text = [&out](const char* key, const QString& value) {
        out += key;
        append_text(out, value);
    };
    text("{\n      \"product_id\": ", r.product_id);
    text(",\n      \"platform\": ", r.platform);
    text(",\n      \"store_id\": ", r.store_id);
    text(",\n      \"title\": ", r.title);
    text(",\n      \"item_url\": ", r.item_url);
    text(",\n      \"canonical_url\": ", r.canonical_url);
    out += ",\n      \"image_urls\": ";
    append_list(out, r.image_urls, append_text);
    text(",\n      \"main_image_url\": ", r.main_image_url);
    text(",\n      \"visible_price_text\": ", r.visible_price_text);
    text(",\n      \"price_status\": ", r.price_status);
    text(",\n      \"identity_source\": ", r.identity_source);
    text(",\n      \"temporary_surrogate_id\": ", r.temporary_surrogate_id);
    text(",\n      \"first_seen_at\": ", r.first_seen_at);
    text(",\n      \"last_seen_at\": ", r.last_seen_at);
    text(",\n      \"imported_at\": ", r.imported_at);
    text(",\n      \"ignored_at\": ", r.ignored_at);
    text(",\n      \"status\": ", r.status);
    text(",\n      \"source_page_url\": ", r.source_page_url);
    text(",\n      \"source_page_title\": ", r.source_page_title);
    out += ",\n      \"imported_asset_ids\": ";
    append_list(out, r.imported_asset_ids, append_number);
    text(",\n      \"metadata_fingerprint\": ", r.metadata_fingerprint);
    // Ends without a comma, which products_payload puts before the next record.
    out += "\n    }";
}

// Checks and writes the products in one pass. An invalid product, one of another shop or a
// repeated pair of platform and id throws, and the half-built text is discarded with no file
// changed.
QByteArray products_payload(const QString& store_id, std::vector<ProductRecord>& products) {
    QByteArray out;
    // About what one product takes in the file, so that the text is not copied as it grows.
    out.reserve(static_cast<qsizetype>(products.size()) * 1400 + 256);
    out += "{\n  \"schema_version\": ";
    append_number(out, STORE_RADAR_SCHEMA_VERSION);
    out += ",\n  \"store_id\": ";
    append_text(out, store_id);
    out += ",\n  \"products\": ";
    // An empty list is closed at once; otherwise the bracket stays open until after the loop.
    out += products.empty() ? "[]" : "[";
    std::set<std::pair<QString, QString>> keys;
    bool first = true;
    for (ProductRecord& product : products) {
        product.validate();
        if (product.store_id != store_id) {
            throw StoreRadarStorageError(QStringLiteral("商品不属于目标店铺。"), ErrorKind::Validation);
        }
        if (!keys.emplace(product.platform, product.product_id).second) {
            throw StoreRadarStorageError(QStringLiteral("商品历史存在重复编号。"), ErrorKind::Validation);
        }
        out += first ? "\n    " : ",\n    ";
        first = false;
        append_record(out, product);
    }
    if (!products.empty()) out += "\n  ]";
    out += "\n}\n";
    return out;
}

}  // namespace

void StoreRadarStorage::save_stores(std::vector<StoreWatch> stores) {
    require_writable();
    _atomic_write_many({{stores_path_, stores_payload(stores)}});
}

// Saves history and shop list as a unit, so the counts in the list do not drift from the records.
// Both texts are complete before the first write, and if the second file cannot be replaced the
// first gets its old contents back.
void StoreRadarStorage::save_scan_state(const QString& store_id, std::vector<ProductRecord> products,
                                        std::vector<StoreWatch> stores) {
    const QString id = checked_store_id(store_id);
    require_writable();
    QByteArray products_bytes = products_payload(id, products);
    QByteArray stores_bytes = stores_payload(stores);
    _atomic_write_many({{products_path(id), std::move(products_bytes)}, {stores_path_, std::move(stores_bytes)}});
}

// Works in four phases: remember the old contents, stage the new files beside their targets,
// rename them one by one, and on an exception undo what was done. Single renames are atomic but
// the group is not: a process that dies between two renames leaves the first file new and the
// second old.
void StoreRadarStorage::_atomic_write_many(const std::vector<std::pair<QString, QByteArray>>& targets) {
    require_writable();
    if (targets.empty()) return;

    struct Entry {
        QString target;
        // Points into `targets`, which the caller keeps alive for the length of the call.
        const QByteArray* payload = nullptr;
        // Empty when the target did not exist, which tells the rollback to delete the file instead
        // of restoring it.
        std::optional<QByteArray> previous;
        // Set while the temporary file exists under this name and cleared after the rename, so the
        // cleanup knows what is left to remove.
        QString staged;
    };
    std::vector<Entry> entries;
    std::set<QString> seen;
    for (const auto& [target, payload] : targets) {
        // Paths are cleaned before they are compared, so two spellings of one file are caught as a
        // duplicate.
        const QString path = QDir::cleanPath(QFileInfo(target).absoluteFilePath());
        if (!seen.insert(path).second) {
            throw StoreRadarStorageError(QStringLiteral("店铺雷达写入目标重复。"), ErrorKind::Validation);
        }
        entries.push_back({path, &payload, std::nullopt, {}});
    }
    for (Entry& entry : entries) {
        if (!QFileInfo::exists(entry.target)) continue;
        QFile file(entry.target);
        if (!file.open(QIODevice::ReadOnly)) {
            throw StoreRadarStorageError(QStringLiteral("无法读取店铺雷达数据：") + QFileInfo(entry.target).fileName());
        }
        // Sized by the file: readAll grows its buffer step by step on a large history.
        QByteArray previous(file.size(), Qt::Uninitialized);
        const qint64 got = file.read(previous.data(), previous.size());
        if (got < 0) {
            throw StoreRadarStorageError(QStringLiteral("无法读取店铺雷达数据：") + QFileInfo(entry.target).fileName());
        }
        previous.truncate(got);
        // Picks up what was appended after the size was taken, so the rollback copy is complete.
        if (!file.atEnd()) previous += file.readAll();
        entry.previous = std::move(previous);
    }

    std::vector<QString> new_folders;
    // Holds pointers into `entries`, which must not grow from here on.
    std::vector<Entry*> committed;
    try {
        for (Entry& entry : entries) {
            const QFileInfo info(entry.target);
            QString folder = info.absolutePath();
            // Walks up from the target's folder to the first one that exists and notes the missing
            // ones before mkpath creates them. For a first save the shop's folder, "stores" and
            // the root itself may all be noted; folders above the root are not.
            while (is_inside(folder, root_) && !QFileInfo::exists(folder)) {
                if (std::find(new_folders.begin(), new_folders.end(), folder) == new_folders.end()) {
                    new_folders.push_back(folder);
                }
                if (folder == root_) break;
                folder = QFileInfo(folder).absolutePath();
            }
            if (!QDir().mkpath(info.absolutePath())) {
                throw StoreRadarStorageError(QStringLiteral("无法创建文件夹：%1").arg(info.absolutePath()));
            }
            // The temporary file lies in the target's own folder, because rename cannot cross file
            // systems. The random part keeps it apart from leftovers of earlier runs.
            const QString staged =
                info.dir().filePath(QStringLiteral(".%1.%2.tmp").arg(info.fileName(), random_part()));
            if (injected("stage", entry.target)) {
                throw StoreRadarStorageError(QStringLiteral("无法写入文件：%1").arg(staged));
            }
            write_synced_file(staged, *entry.payload, entry.target);
            // Set after the write has succeeded; a failed write_synced_file has already removed
            // its file.
            entry.staged = staged;
        }
        // Read-only mode may be switched on between two steps; nothing may land after that.
        require_writable();
        for (Entry& entry : entries) {
            require_writable();
            // rename replaces an existing target in one step, so a reader sees either the old file
            // or the new one. An injected failure skips the rename and may leave errno at 0, hence
            // EIO as the fallback.
            if (injected("rename", entry.target) || std::rename(QFile::encodeName(entry.staged).constData(),
                                                                QFile::encodeName(entry.target).constData()) != 0) {
                throw file_error_as<StoreRadarStorageError>(QStringLiteral("无法替换文件"), entry.target,
                                                            errno ? errno : EIO);
            }
            entry.staged.clear();
            // Recorded before the read-only check that ends this round, since a throw there must
            // undo this rename too.
            committed.push_back(&entry);
            sync_folder(QFileInfo(entry.target).absolutePath());
            require_writable();
        }
        require_writable();
    } catch (const std::exception&) {
        // Kept for the end, as the rollback catches exceptions of its own.
        const std::exception_ptr failure = std::current_exception();
        QString restore_failure;
        // Undoes the renames in reverse order. Read-only mode is not asked about here, so a save
        // stopped by it is still rolled back.
        for (auto it = committed.rbegin(); it != committed.rend(); ++it) {
            Entry& entry = **it;
            try {
                if (!entry.previous) {
                    if (QFileInfo::exists(entry.target) && !QFile::remove(entry.target)) {
                        throw StoreRadarStorageError(QStringLiteral("无法删除文件：%1").arg(entry.target));
                    }
                    continue;
                }
                const QFileInfo info(entry.target);
                AtomicWriteOptions options;
                options.temp_path =
                    info.dir().filePath(QStringLiteral(".%1.restore.%2.tmp").arg(info.fileName(), random_part()));
                // The folder is there already, since the rename just put a file into it.
                options.create_parent = false;
                write_file_atomic(entry.target, *entry.previous, options);
            } catch (const std::exception&) {
                // Keeps the first error and goes on, so that one file that cannot be restored does
                // not stop the others from being put back.
                if (restore_failure.isEmpty()) restore_failure = error_message(std::current_exception());
                get_logger().warning(QStringLiteral("Store radar could not restore %1").arg(entry.target));
            }
        }
        for (const Entry& entry : entries) {
            if (!entry.staged.isEmpty()) QFile::remove(entry.staged);
        }
        // More slashes mean a deeper folder; children must go before their parents, since rmdir
        // takes empty folders only. For the same reason a folder that has gained other files
        // stays.
        std::sort(new_folders.begin(), new_folders.end(), [](const QString& a, const QString& b) {
            return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
        });
        for (const QString& folder : new_folders) QDir().rmdir(folder);

        // Comes before the original error, because the message below says the old files are
        // unchanged, which would not hold here.
        if (!restore_failure.isEmpty()) {
            throw StoreRadarStorageError(QStringLiteral("店铺雷达保存失败且无法恢复原文件：") + restore_failure);
        }
        try {
            std::rethrow_exception(failure);
        } catch (const StoreRadarReadOnlyError&) {
            // Passed on with its own type, so callers can tell read-only mode from a failed write.
            throw;
        } catch (const std::exception& e) {
            // Other errors get one common message that holds the cause, and the detail of the
            // first error is carried over.
            throw with_detail(StoreRadarStorageError(QStringLiteral("保存失败，原文件保持不变：") + error_message(e)),
                              error_detail(e));
        }
    }
}

}  // namespace qimu
