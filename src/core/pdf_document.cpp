#include "core/pdf_document.h"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QChar>
#include <QPaintEngine>
#include <QPainter>
#include <QDir>
#include <QHash>
#include <QMap>
#include <QFont>
#include <QFontDatabase>
#include <QRawFont>
#include <QRegularExpression>
#include <QThread>
#include <QString>

#include "core/held_files.h"

namespace qimu {

namespace {

// Radicals that the program's CJK face draws with the glyph of an ideograph other than the one
// their Unicode decomposition names (⼾ with 户, as a Simplified Chinese face does), or that have
// no decomposition at all (the CJK radicals supplement: ⻓ with 长, ⻢ with 马). Every other Kangxi
// radical decomposes to the ideograph it shares a glyph with.
constexpr std::array<std::pair<char32_t, char32_t>, 78> RADICAL_IDEOGRAPHS = {{
    {0x2E82, 0x4E5B},  {0x2E83, 0x4E5A},  {0x2E85, 0x4EBB},  {0x2E87, 0x20628}, {0x2E89, 0x5202}, {0x2E8B, 0x353E},
    {0x2E8D, 0x2D544}, {0x2E8F, 0x5C23},  {0x2E90, 0x5C22},  {0x2E92, 0x5DF3},  {0x2E93, 0x5E7A}, {0x2E94, 0x5F51},
    {0x2E95, 0x5F50},  {0x2E96, 0x5FC4},  {0x2E98, 0x624C},  {0x2E99, 0x6535},  {0x2E9B, 0x65E1}, {0x2E9E, 0x6B7A},
    {0x2EA0, 0x6C11},  {0x2EA1, 0x6C35},  {0x2EA3, 0x706C},  {0x2EA4, 0x722B},  {0x2EA6, 0x4E2C}, {0x2EA8, 0x72AD},
    {0x2EA9, 0x248E9}, {0x2EAD, 0x793B},  {0x2EAE, 0x25AD7}, {0x2EAF, 0x7CF9},  {0x2EB0, 0x7E9F}, {0x2EB1, 0x7F53},
    {0x2EB3, 0x34C1},  {0x2EB9, 0x8002},  {0x2EBA, 0x8080},  {0x2EBD, 0x26951}, {0x2EBE, 0x8279}, {0x2EC2, 0x8864},
    {0x2EC5, 0x89C1},  {0x2EC6, 0x89D2},  {0x2EC7, 0x278B2}, {0x2EC8, 0x8BA0},  {0x2EC9, 0x8D1D}, {0x2ECA, 0x27FB7},
    {0x2ECB, 0x8F66},  {0x2ECC, 0x8FB6},  {0x2ED0, 0x9485},  {0x2ED1, 0x9577},  {0x2ED2, 0x9578}, {0x2ED3, 0x957F},
    {0x2ED4, 0x95E8},  {0x2ED5, 0x28E0F}, {0x2ED6, 0x961D},  {0x2ED8, 0x9752},  {0x2ED9, 0x97E6}, {0x2EDA, 0x9875},
    {0x2EDB, 0x98CE},  {0x2EDC, 0x98DE},  {0x2EDD, 0x98DF},  {0x2EDE, 0x2967F}, {0x2EDF, 0x98E0}, {0x2EE0, 0x9963},
    {0x2EE1, 0x29810}, {0x2EE2, 0x9A6C},  {0x2EE3, 0x9AA8},  {0x2EE4, 0x9B3C},  {0x2EE5, 0x9C7C}, {0x2EE6, 0x9E1F},
    {0x2EE7, 0x5364},  {0x2EE8, 0x9EA6},  {0x2EE9, 0x9EC4},  {0x2EEA, 0x9EFE},  {0x2EEB, 0x6589}, {0x2EEC, 0x9F50},
    {0x2EEE, 0x9F7F},  {0x2EEF, 0x7ADC},  {0x2EF0, 0x9F99},  {0x2EF1, 0x9F9C},  {0x2EF2, 0x4E80}, {0x2F3E, 0x6237},
}};

// Text maps are a few dozen bytes per glyph; anything far larger is not one Qt wrote.
constexpr qint64 MAX_TEXT_MAP_BYTES = 16 * 1024 * 1024;
// The cross-reference table: 20 bytes per object.
constexpr qint64 MAX_XREF_BYTES = 64 * 1024 * 1024;
constexpr qint64 COPY_CHUNK_BYTES = 1024 * 1024;

// ----- fonts ----------------------------------------------------------------------------------

// A font's name as the document gives it, without the tag of its subset and with only the
// characters that a name keeps whichever way it is written.
QByteArray plain_font_name(const QByteArray& name) {
    const qsizetype plus = name.indexOf('+');
    QByteArray plain;
    for (char c : plus == 6 ? name.mid(7) : name) {
        if (std::isalnum(uchar(c)) || c == '-') plain.append(c);
    }
    return plain;
}

// The PostScript name in the font's naming table.
QByteArray postscript_name(const QRawFont& font) {
    const QByteArray table = font.fontTable("name");
    const auto u16 = [&table](qsizetype at) {
        return at + 2 <= table.size() ? quint16((uchar(table[at]) << 8) | uchar(table[at + 1])) : quint16(0);
    };
    const quint16 count = u16(2);
    const qsizetype strings = u16(4);
    for (qsizetype record = 6; record + 12 <= table.size() && record < 6 + 12 * qsizetype(count); record += 12) {
        if (u16(record + 6) != 6) continue;
        const quint16 platform = u16(record);
        const QByteArray raw = table.mid(strings + u16(record + 10), u16(record + 8));
        if (platform == 1) return raw;
        if (platform != 0 && platform != 3) continue;
        QByteArray name;
        for (qsizetype k = 1; k < raw.size(); k += 2) name.append(raw[k]);
        return name;
    }
    return {};
}

// The installed face that the document names `name`; an invalid font when none is.
QRawFont font_named(const QByteArray& name) {
    const QByteArray wanted = plain_font_name(name);
    if (wanted.isEmpty()) return {};
    for (const QString& family : QFontDatabase::families()) {
        for (const QString& style : QFontDatabase::styles(family)) {
            const QRawFont font = QRawFont::fromFont(QFontDatabase::font(family, style, 12));
            if (font.isValid() && plain_font_name(postscript_name(font)) == wanted) return font;
        }
    }
    return {};
}

quint32 glyph_of(const QRawFont& font, char32_t code_point) {
    const QList<quint32> glyphs = font.glyphIndexesForString(QString::fromUcs4(&code_point, 1));
    return glyphs.size() == 1 ? glyphs.front() : 0;
}

// The characters of `drawn` that `font` draws with each of its glyphs.
QHash<quint32, QList<char32_t>> drawn_by_glyph(const QRawFont& font, const QSet<char32_t>& drawn) {
    QHash<quint32, QList<char32_t>> by_glyph;
    if (!font.isValid()) return by_glyph;
    for (const char32_t code_point : drawn) {
        const quint32 glyph = glyph_of(font, code_point);
        if (glyph != 0) by_glyph[glyph].append(code_point);
    }
    return by_glyph;
}

// How rarely a text means this character where a look-alike would do: the unified ideographs
// and the full-width forms first, the extension, radicals and characters that decompose into
// another last.
int rarity(char32_t code_point) {
    if ((code_point >= 0x4E00 && code_point <= 0x9FFF) || (code_point >= 0xFF00 && code_point <= 0xFFEF)) return 0;
    if ((code_point >= 0x3400 && code_point <= 0x4DBF) || (code_point >= 0x2E80 && code_point <= 0x2FDF) ||
        (code_point >= 0xF900 && code_point <= 0xFAFF) || (code_point >= 0x2F800 && code_point <= 0x2FA1F) ||
        QChar::decompositionTag(code_point) != QChar::NoDecomposition) {
        return 2;
    }
    return 1;
}

// Of the characters drawn with one glyph, the one a reader most likely means.
char32_t likeliest(const QList<char32_t>& characters) {
    return *std::min_element(characters.begin(), characters.end(),
                             [](char32_t a, char32_t b) { return std::pair(rarity(a), a) < std::pair(rarity(b), b); });
}

// ----- text maps -------------------------------------------------------------------------------

struct TextMap {
    QMap<quint32, QString> glyphs;  // code in the font's encoding → the text it stands for
    int code_bytes = 2;
};

// Qt's writer numbers the glyphs of a font's subset in the order the pages first draw them, after
// the missing glyph at 0, and leaves out of the text map every glyph it finds no character of the
// Basic Multilingual Plane for: an ideograph of the extensions reads back as nothing, and so does
// a character that no face draws. The face's characters in the order they were drawn give that
// numbering again; where it matches every entry the map holds, the gaps are filled from it.
std::optional<QList<quint32>> subset_glyphs(const TextMap& map, const QRawFont& font, const QList<char32_t>& order) {
    if (!font.isValid() || order.isEmpty() || map.glyphs.isEmpty()) return std::nullopt;
    QList<quint32> glyphs{0};
    QSet<quint32> seen{0};
    for (const char32_t code_point : order) {
        const quint32 glyph = glyph_of(font, code_point);
        if (seen.contains(glyph)) continue;
        seen.insert(glyph);
        glyphs.append(glyph);
    }
    if (map.glyphs.lastKey() >= quint32(glyphs.size())) return std::nullopt;
    for (auto it = map.glyphs.cbegin(); it != map.glyphs.cend(); ++it) {
        if (it.key() == 0) continue;
        const QList<uint> code_points = it->toUcs4();
        if (code_points.size() != 1 || glyph_of(font, code_points.front()) != glyphs[it.key()]) return std::nullopt;
    }
    return glyphs;
}

// The characters drawn with the missing glyph of `font`: those of `order` (the characters their
// own faces lack) that neither it nor any other face of the document draws, blanks and controls
// aside.
QList<char32_t> undrawable(const QRawFont& font, const QList<char32_t>& order, const QList<QRawFont>& others) {
    QList<char32_t> out;
    for (const char32_t code_point : order) {
        if (glyph_of(font, code_point) != 0 || QChar::isSpace(code_point)) continue;
        const QChar::Category category = QChar::category(code_point);
        if (category == QChar::Other_Control || category == QChar::Other_Format) continue;
        if (std::any_of(others.cbegin(), others.cend(),
                        [code_point](const QRawFont& other) { return glyph_of(other, code_point) != 0; })) {
            continue;
        }
        out.append(code_point);
    }
    return out;
}

bool is_delimiter(char c) {
    return c == '<' || c == '>' || c == '[' || c == ']' || c == '(' || c == ')' || c == '/' || c == '%';
}

// The tokens of a text map: hex strings (with their brackets), "[", "]" and words.
QList<QByteArray> text_map_tokens(const QByteArray& map) {
    QList<QByteArray> tokens;
    qsizetype i = 0;
    const qsizetype n = map.size();
    while (i < n) {
        const char c = map.at(i);
        if (QChar::isSpace(uchar(c))) {
            ++i;
        } else if (c == '%') {
            while (i < n && map.at(i) != '\n' && map.at(i) != '\r') ++i;
        } else if (c == '<' && i + 1 < n && map.at(i + 1) == '<') {
            tokens.append("<<");
            i += 2;
        } else if (c == '>' && i + 1 < n && map.at(i + 1) == '>') {
            tokens.append(">>");
            i += 2;
        } else if (c == '<') {
            const qsizetype end = map.indexOf('>', i);
            if (end < 0) return {};
            tokens.append(map.mid(i, end - i + 1));
            i = end + 1;
        } else if (c == '[' || c == ']') {
            tokens.append(QByteArray(1, c));
            ++i;
        } else {
            const qsizetype start = i++;
            while (i < n && !QChar::isSpace(uchar(map.at(i))) && !is_delimiter(map.at(i))) ++i;
            tokens.append(map.mid(start, i - start));
        }
    }
    return tokens;
}

std::optional<QByteArray> hex_bytes(const QByteArray& token) {
    if (token.size() < 2 || !token.startsWith('<') || !token.endsWith('>')) return std::nullopt;
    QByteArray digits;
    for (char c : token.mid(1, token.size() - 2)) {
        if (QChar::isSpace(uchar(c))) continue;
        if (!std::isxdigit(uchar(c))) return std::nullopt;
        digits.append(c);
    }
    if (digits.size() % 2 != 0) digits.append('0');
    return QByteArray::fromHex(digits);
}

std::optional<quint32> code_of(const QByteArray& token, int* bytes) {
    const auto raw = hex_bytes(token);
    if (!raw || raw->isEmpty() || raw->size() > 4) return std::nullopt;
    quint32 code = 0;
    for (char c : *raw) code = (code << 8) | uchar(c);
    *bytes = int(raw->size());
    return code;
}

std::optional<QString> text_of(const QByteArray& token) {
    const auto raw = hex_bytes(token);
    if (!raw || raw->size() % 2 != 0) return std::nullopt;
    QString text;
    for (qsizetype i = 0; i < raw->size(); i += 2)
        text.append(QChar(char16_t((uchar(raw->at(i)) << 8) | uchar(raw->at(i + 1)))));
    return text;
}

std::optional<TextMap> parse_text_map(const QByteArray& map) {
    const QList<QByteArray> tokens = text_map_tokens(map);
    TextMap parsed;
    int bytes = 2;
    qsizetype i = 0;
    const qsizetype n = tokens.size();
    while (i < n) {
        const QByteArray& token = tokens.at(i++);
        if (token == "beginbfchar") {
            while (i < n && tokens.at(i) != "endbfchar") {
                if (i + 1 >= n) return std::nullopt;
                const auto code = code_of(tokens.at(i), &bytes);
                const auto text = text_of(tokens.at(i + 1));
                if (!code || !text) return std::nullopt;
                parsed.glyphs.insert(*code, *text);
                parsed.code_bytes = bytes;
                i += 2;
            }
            ++i;
        } else if (token == "beginbfrange") {
            while (i < n && tokens.at(i) != "endbfrange") {
                if (i + 2 >= n) return std::nullopt;
                const auto low = code_of(tokens.at(i), &bytes);
                const auto high = code_of(tokens.at(i + 1), &bytes);
                if (!low || !high || *high < *low || *high - *low > 0xFFFF) return std::nullopt;
                parsed.code_bytes = bytes;
                if (tokens.at(i + 2) == "[") {
                    i += 3;
                    for (quint32 code = *low; code <= *high; ++code) {
                        if (i >= n) return std::nullopt;
                        const auto text = text_of(tokens.at(i++));
                        if (!text) return std::nullopt;
                        parsed.glyphs.insert(code, *text);
                    }
                    if (i >= n || tokens.at(i) != "]") return std::nullopt;
                    ++i;
                } else {
                    auto text = text_of(tokens.at(i + 2));
                    if (!text || text->isEmpty()) return std::nullopt;
                    // The last unit counts up along the range.
                    for (quint32 code = *low; code <= *high; ++code) {
                        QString step = *text;
                        step[step.size() - 1] = QChar(char16_t(step.back().unicode() + (code - *low)));
                        parsed.glyphs.insert(code, step);
                    }
                    i += 3;
                }
            }
            ++i;
        }
    }
    return parsed;
}

QByteArray hex_of_code(quint32 code, int bytes) {
    QByteArray raw;
    for (int b = bytes - 1; b >= 0; --b) raw.append(char((code >> (8 * b)) & 0xFF));
    return '<' + raw.toHex().toUpper() + '>';
}

QByteArray hex_of_text(const QString& text) {
    QByteArray raw;
    for (QChar unit : text) raw.append(char(unit.unicode() >> 8)).append(char(unit.unicode() & 0xFF));
    return '<' + raw.toHex().toUpper() + '>';
}

// The map with every glyph that stands for a single character given the character drawn; no
// value when nothing changes or the map is not one this reads. `by_glyph` holds the drawn
// characters by their glyph in the map's font, empty when the font is not known.
std::optional<QByteArray> mended_text_map(const QByteArray& map, const QSet<char32_t>& drawn, const QRawFont& font,
                                          const QHash<quint32, QList<char32_t>>& by_glyph,
                                          const QList<char32_t>& order = {}, const QList<char32_t>& stand_ins = {},
                                          const QList<QRawFont>& others = {}) {
    std::optional<TextMap> parsed = parse_text_map(map);
    if (!parsed || parsed->glyphs.isEmpty()) return std::nullopt;
    bool changed = false;
    if (const auto glyphs = subset_glyphs(*parsed, font, order)) {
        for (qsizetype code = 1; code < glyphs->size(); ++code) {
            if (parsed->glyphs.contains(quint32(code))) continue;
            const QList<char32_t> sharing = by_glyph.value(glyphs->at(code));
            if (sharing.isEmpty()) continue;
            const char32_t character = likeliest(sharing);
            parsed->glyphs.insert(quint32(code), QString::fromUcs4(&character, 1));
            changed = true;
        }
        // The missing glyph reads as the one character it stood for, or as a replacement mark.
        const QList<char32_t> missing = undrawable(font, stand_ins, others);
        if (!missing.isEmpty()) {
            const char32_t character = missing.size() == 1 ? missing.front() : char32_t(0xFFFD);
            parsed->glyphs.insert(0, QString::fromUcs4(&character, 1));
            changed = true;
        }
    }
    for (auto it = parsed->glyphs.begin(); it != parsed->glyphs.end(); ++it) {
        const QList<uint> code_points = it->toUcs4();
        if (code_points.size() != 1) continue;
        char32_t character = drawn_character(code_points.front(), drawn);
        const QList<char32_t> sharing = by_glyph.value(font.isValid() ? glyph_of(font, code_points.front()) : 0);
        if (!sharing.isEmpty()) character = likeliest(sharing);
        if (character == code_points.front()) continue;
        *it = QString::fromUcs4(&character, 1);
        changed = true;
    }
    if (!changed) return std::nullopt;

    // The entries are written again as single characters; the map's frame stays as it was.
    const qsizetype first = std::min(map.indexOf("beginbfchar") < 0 ? map.size() : map.indexOf("beginbfchar"),
                                     map.indexOf("beginbfrange") < 0 ? map.size() : map.indexOf("beginbfrange"));
    const qsizetype last_char = map.lastIndexOf("endbfchar");
    const qsizetype last_range = map.lastIndexOf("endbfrange");
    if (first >= map.size()) return std::nullopt;
    const qsizetype frame_end = std::max(last_char < 0 ? -1 : last_char + 9, last_range < 0 ? -1 : last_range + 10);
    if (frame_end <= first) return std::nullopt;
    const qsizetype line_start = map.lastIndexOf('\n', first) + 1;

    QByteArray entries;
    const QList<quint32> codes = parsed->glyphs.keys();
    for (qsizetype start = 0; start < codes.size(); start += 100) {
        const qsizetype count = std::min<qsizetype>(100, codes.size() - start);
        entries += QByteArray::number(count) + " beginbfchar\n";
        for (qsizetype k = start; k < start + count; ++k) {
            entries +=
                hex_of_code(codes[k], parsed->code_bytes) + ' ' + hex_of_text(parsed->glyphs.value(codes[k])) + '\n';
        }
        entries += "endbfchar\n";
    }
    entries.chop(1);
    return map.left(line_start) + entries + map.mid(frame_end);
}

// ----- the document ----------------------------------------------------------------------------

struct XrefEntry {
    int number = 0;
    int generation = 0;
    qint64 offset = 0;
    bool in_use = false;
};

struct DocumentLayout {
    std::vector<XrefEntry> entries;  // in-use objects, by offset
    QHash<int, int> free_generations;
    int size = 0;        // object numbers 0 … size - 1
    qint64 xref_at = 0;  // where the table starts: the objects end there
    QByteArray trailer;  // "trailer" … up to "startxref"
};

bool read_at(QIODevice& in, qint64 at, qint64 length, QByteArray* bytes) {
    if (!in.seek(at)) return false;
    *bytes = in.read(length);
    return bytes->size() == length;
}

std::optional<DocumentLayout> read_layout(QIODevice& in) {
    const qint64 size = in.size();
    const qint64 tail_length = std::min<qint64>(size, 1024);
    QByteArray tail;
    if (size <= 0 || !read_at(in, size - tail_length, tail_length, &tail)) return std::nullopt;
    const qsizetype startxref = tail.lastIndexOf("startxref");
    if (startxref < 0) return std::nullopt;
    bool ok = false;
    DocumentLayout layout;
    layout.xref_at = tail.mid(startxref + 9).trimmed().split('\n').value(0).trimmed().toLongLong(&ok);
    if (!ok || layout.xref_at <= 0 || layout.xref_at >= size || size - layout.xref_at > MAX_XREF_BYTES)
        return std::nullopt;
    QByteArray table;
    if (!read_at(in, layout.xref_at, size - layout.xref_at, &table) || !table.startsWith("xref")) return std::nullopt;
    const qsizetype trailer_at = table.indexOf("trailer");
    const qsizetype end_at = table.lastIndexOf("startxref");
    if (trailer_at < 0 || end_at < trailer_at) return std::nullopt;
    layout.trailer = table.mid(trailer_at, end_at - trailer_at);

    const QList<QByteArray> words = table.mid(4, trailer_at - 4).simplified().split(' ');
    qsizetype w = 0;
    while (w + 1 < words.size()) {
        const int first = words[w].toInt(&ok);
        if (!ok) return std::nullopt;
        const int count = words[w + 1].toInt(&ok);
        if (!ok || first < 0 || count < 0 || w + 2 + qsizetype(count) * 3 > words.size()) return std::nullopt;
        w += 2;
        for (int k = 0; k < count; ++k, w += 3) {
            XrefEntry entry;
            entry.number = first + k;
            entry.offset = words[w].toLongLong(&ok);
            if (!ok) return std::nullopt;
            entry.generation = words[w + 1].toInt(&ok);
            if (!ok) return std::nullopt;
            entry.in_use = words[w + 2] == "n";
            if (!entry.in_use && words[w + 2] != "f") return std::nullopt;
            if (entry.in_use) {
                if (entry.offset <= 0 || entry.offset >= layout.xref_at) return std::nullopt;
                layout.entries.push_back(entry);
            } else {
                layout.free_generations.insert(entry.number, entry.generation);
            }
        }
        layout.size = std::max(layout.size, first + count);
    }
    if (w != words.size() || layout.entries.empty()) return std::nullopt;
    std::sort(layout.entries.begin(), layout.entries.end(),
              [](const XrefEntry& a, const XrefEntry& b) { return a.offset < b.offset; });
    for (std::size_t k = 1; k < layout.entries.size(); ++k) {
        if (layout.entries[k].offset == layout.entries[k - 1].offset) return std::nullopt;
    }
    return layout;
}

qint64 span_end(const DocumentLayout& layout, std::size_t k) {
    return k + 1 < layout.entries.size() ? layout.entries[k + 1].offset : layout.xref_at;
}

// The objects whose stream is a font text map that needs mending, with their new bytes.
std::optional<QHash<int, QByteArray>> mended_objects(QIODevice& in, const DocumentLayout& layout,
                                                     const QSet<char32_t>& drawn, const DrawnInFaces& faces) {
    static const QRegularExpression head(
        QStringLiteral("^(\\d+) (\\d+) obj\\s*<<\\s*/Length (\\d+)\\s*>>\\s*stream\\r?\\n/CIDInit "));
    static const QRegularExpression base_font(QStringLiteral("/BaseFont\\s*/([^\\s/<>\\[\\]()]+)"));
    static const QRegularExpression text_map_of(QStringLiteral("/ToUnicode\\s+(\\d+)\\s+\\d+\\s+R"));
    struct Found {
        QByteArray opening;  // "N G obj"
        QByteArray map;
    };
    QHash<int, Found> maps;
    QHash<int, QByteArray> font_names;  // text map's object → the name of the font it belongs to
    for (std::size_t k = 0; k < layout.entries.size(); ++k) {
        const XrefEntry& entry = layout.entries[k];
        const qint64 span = span_end(layout, k) - entry.offset;
        QByteArray start;
        if (!read_at(in, entry.offset, std::min<qint64>(span, 160), &start)) return std::nullopt;
        const QByteArray expected =
            QByteArray::number(entry.number) + ' ' + QByteArray::number(entry.generation) + " obj";
        if (!start.startsWith(expected)) return std::nullopt;
        if (start.contains("/Type0")) {
            QByteArray font;
            if (!read_at(in, entry.offset, std::min<qint64>(span, 4096), &font)) return std::nullopt;
            const QString dictionary = QString::fromLatin1(font.left(font.indexOf(">>")));
            const QRegularExpressionMatch name = base_font.match(dictionary);
            const QRegularExpressionMatch map = text_map_of.match(dictionary);
            if (name.hasMatch() && map.hasMatch())
                font_names.insert(map.captured(1).toInt(), name.captured(1).toLatin1());
            continue;
        }
        const QRegularExpressionMatch match = head.match(QString::fromLatin1(start));
        if (!match.hasMatch() || span > MAX_TEXT_MAP_BYTES) continue;
        QByteArray object;
        if (!read_at(in, entry.offset, span, &object)) return std::nullopt;
        const qint64 content_at = match.capturedEnd(0) - 9;  // "/CIDInit " opens the content
        const qint64 length = match.captured(3).toLongLong();
        if (content_at + length > object.size()) continue;
        maps.insert(entry.number, {expected, object.mid(content_at, length)});
    }

    // Which characters share a glyph is the font's to say; the faces are looked up once each.
    QHash<QByteArray, std::pair<QRawFont, QHash<quint32, QList<char32_t>>>> fonts;
    for (auto it = maps.cbegin(); it != maps.cend(); ++it) {
        const QByteArray name = font_names.value(it.key());
        if (fonts.contains(name)) continue;
        const QRawFont raw = drawn.isEmpty() ? QRawFont() : font_named(name);
        fonts.insert(name, {raw, drawn_by_glyph(raw, drawn)});
    }
    // The characters each map already names: a face that stands in for another draws those of the
    // characters its face lacks that no other map names.
    QHash<int, QSet<char32_t>> named;
    for (auto it = maps.cbegin(); it != maps.cend(); ++it) {
        const std::optional<TextMap> parsed = faces.isEmpty() ? std::nullopt : parse_text_map(it->map);
        if (!parsed) continue;
        for (const QString& text : parsed->glyphs) {
            for (const uint code_point : text.toUcs4()) named[it.key()].insert(drawn_character(code_point, drawn));
        }
    }
    const QList<char32_t> stand_ins = faces.value(QByteArray());
    QHash<int, QByteArray> mended;
    for (auto it = maps.cbegin(); it != maps.cend(); ++it) {
        const QByteArray name = font_names.value(it.key());
        const auto font = fonts.constFind(name);
        QList<QRawFont> others;
        for (auto other = fonts.cbegin(); other != fonts.cend(); ++other) {
            if (other.key() != name && other->first.isValid()) others.append(other->first);
        }
        QList<char32_t> order = faces.value(plain_font_name(name));
        if (order.isEmpty()) {
            const QSet<char32_t> own = named.value(it.key());
            for (const char32_t code_point : stand_ins) {
                bool elsewhere = false;
                for (auto in = named.cbegin(); in != named.cend() && !elsewhere; ++in) {
                    elsewhere = in.key() != it.key() && in->contains(code_point);
                }
                if (own.contains(code_point) || !elsewhere) order.append(code_point);
            }
        }
        const auto map = mended_text_map(it->map, drawn, font->first, font->second, order, stand_ins, others);
        if (!map) continue;
        mended.insert(it.key(), it->opening + "\n<< /Length " + QByteArray::number(map->size()) + " >>\nstream\n" +
                                    *map + "\nendstream\nendobj\n");
    }
    return mended;
}

bool copy_range(QIODevice& in, QIODevice& out, qint64 from, qint64 to) {
    if (!in.seek(from)) return false;
    for (qint64 at = from; at < to;) {
        const QByteArray chunk = in.read(std::min(COPY_CHUNK_BYTES, to - at));
        if (chunk.isEmpty() || out.write(chunk) != chunk.size()) return false;
        at += chunk.size();
    }
    return true;
}

// The ideograph that a radical's glyph also draws; `code_point` itself for anything else.
char32_t radical_ideograph(char32_t code_point) {
    if (code_point < 0x2E80 || code_point > 0x2FDF) return code_point;
    const auto found = std::lower_bound(RADICAL_IDEOGRAPHS.begin(), RADICAL_IDEOGRAPHS.end(), code_point,
                                        [](const auto& entry, char32_t c) { return entry.first < c; });
    if (found != RADICAL_IDEOGRAPHS.end() && found->first == code_point) return found->second;
    if (QChar::decompositionTag(code_point) == QChar::Compat) {
        const QList<uint> decomposed = QChar::decomposition(code_point).toUcs4();
        if (decomposed.size() == 1) return decomposed.front();
    }
    return code_point;
}

// Adds `code_point` to the characters drawn in order, once.
void keep_order(QList<char32_t>& order, QSet<char32_t>& seen, char32_t code_point) {
    if (seen.contains(code_point)) return;
    seen.insert(code_point);
    order.append(code_point);
}

// Notes `text` drawn in the face named `face` (`raw`): the characters it draws under its name, the
// others under the empty name, for the face that stands in for it.
void keep_drawn(DrawnInFaces& faces, QHash<QByteArray, QSet<char32_t>>& seen, const QByteArray& face,
                const QRawFont& raw, const QString& text) {
    for (const uint code_point : text.toUcs4()) {
        const QByteArray in = glyph_of(raw, code_point) != 0 ? face : QByteArray();
        keep_order(faces[in], seen[in], code_point);
    }
}

// Keeps the text of what is painted on it and draws nothing.
class TextKeepingEngine final : public QPaintEngine {
public:
    TextKeepingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawTextItem(const QPointF&, const QTextItem& item) override {
        text += item.text();
        // The face the item is drawn in, as the document will name it.
        const QString key = item.font().key();
        auto face = faces_by_key_.constFind(key);
        if (face == faces_by_key_.constEnd()) {
            const QRawFont raw = QRawFont::fromFont(item.font());
            face = faces_by_key_.insert(key, {plain_font_name(postscript_name(raw)), raw});
        }
        keep_drawn(faces, seen_, face->first, face->second, item.text());
    }
    Type type() const override { return QPaintEngine::User; }

    QString text;
    DrawnInFaces faces;

private:
    QHash<QString, std::pair<QByteArray, QRawFont>> faces_by_key_;
    QHash<QByteArray, QSet<char32_t>> seen_;
};

// A device with the size and resolution of `like`, so that text is laid out as it is there.
class TextKeepingDevice final : public QPaintDevice {
public:
    explicit TextKeepingDevice(const QPaintDevice& like)
        : width_(like.width()),
          height_(like.height()),
          width_mm_(like.widthMM()),
          height_mm_(like.heightMM()),
          dpi_x_(like.logicalDpiX()),
          dpi_y_(like.logicalDpiY()),
          physical_dpi_x_(like.physicalDpiX()),
          physical_dpi_y_(like.physicalDpiY()) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    QString text() const { return engine_.text; }
    const DrawnInFaces& faces() const { return engine_.faces; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth:
                return width_;
            case PdmHeight:
                return height_;
            case PdmWidthMM:
                return width_mm_;
            case PdmHeightMM:
                return height_mm_;
            case PdmDpiX:
                return dpi_x_;
            case PdmDpiY:
                return dpi_y_;
            case PdmPhysicalDpiX:
                return physical_dpi_x_;
            case PdmPhysicalDpiY:
                return physical_dpi_y_;
            case PdmNumColors:
                return INT_MAX;
            case PdmDepth:
                return 32;
            case PdmDevicePixelRatio:
                return 1;
            case PdmDevicePixelRatioScaled:
                return int(devicePixelRatioFScale());
            default:
                return 0;
        }
    }

private:
    int width_, height_, width_mm_, height_mm_, dpi_x_, dpi_y_, physical_dpi_x_, physical_dpi_y_;
    mutable TextKeepingEngine engine_;
};

}  // namespace

char32_t drawn_character(char32_t code_point, const QSet<char32_t>& drawn) {
    if (code_point == U'\t' || code_point == U'\n' || code_point == U'\v' || code_point == U'\f' ||
        code_point == U'\r') {
        return U' ';
    }
    // A radical drawn beside its ideograph is far rarer than the ideograph alone.
    const char32_t ideograph = radical_ideograph(code_point);
    if (ideograph != code_point && drawn.contains(ideograph)) return ideograph;
    if (drawn.contains(code_point)) return code_point;
    return ideograph;
}

bool copy_pdf_with_exact_text(QIODevice& in, QIODevice& out, const QSet<char32_t>& drawn, const DrawnInFaces& faces) {
    const qint64 size = in.size();
    std::optional<DocumentLayout> layout = read_layout(in);
    std::optional<QHash<int, QByteArray>> mended;
    if (layout) mended = mended_objects(in, *layout, drawn, faces);
    if (!layout || !mended || mended->isEmpty()) return copy_range(in, out, 0, size);

    // The objects keep their order; only the mended ones change length, so the table is written anew.
    const qint64 base = out.pos();
    if (!copy_range(in, out, 0, layout->entries.front().offset)) return false;
    QHash<int, std::pair<qint64, int>> offsets;  // number → new offset, generation
    for (std::size_t k = 0; k < layout->entries.size(); ++k) {
        const XrefEntry& entry = layout->entries[k];
        offsets.insert(entry.number, {out.pos() - base, entry.generation});
        const auto replaced = mended->constFind(entry.number);
        if (replaced != mended->constEnd()) {
            if (out.write(*replaced) != replaced->size()) return false;
        } else if (!copy_range(in, out, entry.offset, span_end(*layout, k))) {
            return false;
        }
    }
    const qint64 xref_at = out.pos() - base;
    QByteArray table = "xref\n0 " + QByteArray::number(layout->size) + '\n';
    for (int number = 0; number < layout->size; ++number) {
        const auto offset = offsets.constFind(number);
        if (offset != offsets.constEnd()) {
            table += QByteArray::number(offset->first).rightJustified(10, '0') + ' ' +
                     QByteArray::number(offset->second).rightJustified(5, '0') + " n \n";
        } else {
            table += "0000000000 " +
                     QByteArray::number(layout->free_generations.value(number, 65535)).rightJustified(5, '0') + " f \n";
        }
    }
    table += layout->trailer + "startxref\n" + QByteArray::number(xref_at) + "\n%%EOF\n";
    return out.write(table) == table.size();
}

// ----- PdfDocument ------------------------------------------------------------------------------

PdfDocument::PdfDocument()
    : scratch_(QDir(QDir::tempPath()).filePath(PDF_SCRATCH_PREFIX + QStringLiteral("XXXXXX.pdf"))) {
    // Held while it is written, so that only the scratch files of ended runs are swept. A file
    // that cannot be held is not written at all.
    held_ = scratch_.open() && hold_scratch();
    if (!held_) scratch_.remove();
    writer_ = std::make_unique<QPdfWriter>(&scratch_);
}

PdfDocument::~PdfDocument() = default;

bool PdfDocument::hold_scratch() {
    // Another copy's sweep takes a shared lock on it for a moment: the lock is tried again.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (lock_open_file(scratch_.handle())) return true;
        QThread::msleep(5);
    }
    return false;
}

bool PdfDocument::is_open() const { return held_ && scratch_.isOpen(); }

void PdfDocument::note_text(const QString& text) {
    for (const uint code_point : text.toUcs4()) drawn_.insert(char32_t(code_point));
}

void PdfDocument::note_text(const QString& text, const QFont& font) {
    note_text(text);
    const QRawFont raw = QRawFont::fromFont(font);
    keep_drawn(faces_, seen_in_faces_, plain_font_name(postscript_name(raw)), raw, text);
}

void PdfDocument::note_painted_text(const std::function<void(QPainter&)>& paint) {
    TextKeepingDevice device(*writer_);
    QPainter painter;
    if (!painter.begin(&device)) return;
    paint(painter);
    painter.end();
    note_text(device.text());
    // A painting noted again adds only the characters its faces had not drawn yet, in order.
    for (auto face = device.faces().cbegin(); face != device.faces().cend(); ++face) {
        for (const char32_t code_point : *face) {
            keep_order(faces_[face.key()], seen_in_faces_[face.key()], code_point);
        }
    }
}

bool PdfDocument::write_to(QIODevice& out) {
    if (!held_) return false;
    // The writer closes its device when the painter ends, which gives up the lock; the file, just
    // written, is young enough for every sweep to spare it until it is held again.
    if (!scratch_.isOpen() && !(scratch_.open() && hold_scratch())) return false;
    if (!scratch_.flush() || scratch_.size() <= 0) return false;
    return copy_pdf_with_exact_text(scratch_, out, drawn_, faces_);
}

}  // namespace qimu
