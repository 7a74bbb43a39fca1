/*
 * Builds, searches, copies, writes and parses the element trees that make up a package's XML
 * parts. Each element owns its children through unique_ptr and points back to its parent, so a
 * reference to an element stays valid while siblings come and go. Edits through insert consult a
 * shared rank table, built on first use, to keep children in schema order, while append trusts the
 * caller's order. write_xml_document gathers the prefixes in use, declares them on the root and
 * streams the tree as UTF-8. parse_xml_document goes the other way and renames known namespaces to
 * the same fixed prefixes, so code can search for "p:sp" whatever prefix the source used.
 */
#include "office/xml_element.h"

#include <algorithm>

#include <QHash>
#include <QSet>
#include <QXmlStreamReader>

#include "platform/allocator.h"

namespace qimu::pptx {
namespace {

// A row serves both directions: the writer goes from prefix to URI, the parser from URI to prefix.
// Several rows share the prefix "", so a prefix alone does not identify a row.
struct KnownNamespace {
    const char* prefix;  // "" for a document's default namespace
    const char* uri;
};

// Fixed prefixes of the namespaces a presentation package uses. The package-level documents
// (content types, relationships, application properties) use their namespace as the default.
constexpr KnownNamespace KNOWN_NAMESPACES[] = {
    {"a", NS_A},
    {"p", NS_P},
    {"r", NS_R},
    {"cp", "http://schemas.openxmlformats.org/package/2006/metadata/core-properties"},
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"dcterms", "http://purl.org/dc/terms/"},
    {"dcmitype", "http://purl.org/dc/dcmitype/"},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
    {"vt", "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes"},
    {"", "http://schemas.openxmlformats.org/package/2006/content-types"},
    {"", "http://schemas.openxmlformats.org/package/2006/relationships"},
    {"", "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"},
};

// Below this a document's buffer is left to grow on its own.
constexpr std::size_t LARGE_DOCUMENT_BYTES = 4u * 1024 * 1024;

using RankTable = QHash<QString, QHash<QString, int>>;

// Gives each group one rank, counted from 0 in listed order, and stores the same ranks under every
// parent named. Names in one group tie: under a:ln both a:noFill and a:solidFill are 0, a:prstDash
// is 1 and a:tailEnd is 4. A second call for the same parent replaces its ranks instead of adding
// to them.
void add_sequence(RankTable& table, std::initializer_list<const char*> parents,
                  std::initializer_list<std::initializer_list<const char*>> groups) {
    QHash<QString, int> ranks;
    int rank = 0;
    for (const auto& group : groups) {
        for (const char* name : group) ranks.insert(QString::fromLatin1(name), rank);
        ++rank;
    }
    for (const char* parent : parents) table.insert(QString::fromLatin1(parent), ranks);
}

// Built on the first call and only read afterwards; C++ makes the initialisation of a
// function-local static thread-safe. The order of the groups decides where XmlElement::insert puts
// a child, so moving a group changes the parts that are written.
const RankTable& rank_table() {
    static const RankTable table = [] {
        RankTable t;
        const std::initializer_list<const char*> fills = {"a:noFill",   "a:solidFill", "a:gradFill",
                                                          "a:blipFill", "a:pattFill",  "a:grpFill"};
        add_sequence(t, {"a:rPr", "a:endParaRPr", "a:defRPr"},
                     {{"a:ln"},
                      fills,
                      {"a:effectLst", "a:effectDag"},
                      {"a:highlight"},
                      {"a:uLnTx", "a:uLn"},
                      {"a:uFillTx", "a:uFill"},
                      {"a:latin"},
                      {"a:ea"},
                      {"a:cs"},
                      {"a:sym"},
                      {"a:hlinkClick"},
                      {"a:hlinkMouseOver"},
                      {"a:rtl"},
                      {"a:extLst"}});
        add_sequence(t, {"p:spPr", "a:spPr"},
                     {{"a:xfrm"},
                      {"a:custGeom", "a:prstGeom"},
                      fills,
                      {"a:ln"},
                      {"a:effectLst", "a:effectDag"},
                      {"a:scene3d"},
                      {"a:sp3d"},
                      {"a:extLst"}});
        add_sequence(t, {"a:ln", "a:lnL", "a:lnR", "a:lnT", "a:lnB"},
                     {{"a:noFill", "a:solidFill", "a:gradFill", "a:pattFill"},
                      {"a:prstDash", "a:custDash"},
                      {"a:round", "a:bevel", "a:miter"},
                      {"a:headEnd"},
                      {"a:tailEnd"},
                      {"a:extLst"}});
        // The place of a fill depends on the parent: in a cell the borders come first (a:lnL is 0,
        // the fills are 7), in shape properties the fill (2) precedes a:ln (3), and in run
        // properties a:ln (0) precedes the fill (1).
        add_sequence(t, {"a:tcPr"},
                     {{"a:lnL"},
                      {"a:lnR"},
                      {"a:lnT"},
                      {"a:lnB"},
                      {"a:lnTlToBr"},
                      {"a:lnBlToTr"},
                      {"a:cell3D"},
                      fills,
                      {"a:headers"},
                      {"a:extLst"}});
        add_sequence(t, {"a:pPr", "a:lvl1pPr"},
                     {{"a:lnSpc"},
                      {"a:spcBef"},
                      {"a:spcAft"},
                      {"a:buClrTx", "a:buClr"},
                      {"a:buSzTx", "a:buSzPct", "a:buSzPts"},
                      {"a:buFontTx", "a:buFont"},
                      {"a:buNone", "a:buAutoNum", "a:buChar", "a:buBlip"},
                      {"a:tabLst"},
                      {"a:defRPr"},
                      {"a:extLst"}});
        add_sequence(t, {"a:bodyPr"},
                     {{"a:prstTxWarp"},
                      {"a:noAutofit", "a:normAutofit", "a:spAutoFit"},
                      {"a:scene3d"},
                      {"a:sp3d"},
                      {"a:flatTx"},
                      {"a:extLst"}});
        add_sequence(t, {"p:blipFill"}, {{"a:blip"}, {"a:srcRect"}, {"a:tile", "a:stretch"}});
        // Runs, breaks and fields share rank 1, so a newly inserted one lands after those already
        // there and before a:endParaRPr, which keeps the text in the order it was added.
        add_sequence(t, {"a:p"}, {{"a:pPr"}, {"a:r", "a:br", "a:fld"}, {"a:endParaRPr"}});
        add_sequence(t, {"a:r"}, {{"a:rPr"}, {"a:t"}});
        add_sequence(t, {"p:txBody", "a:txBody"}, {{"a:bodyPr"}, {"a:lstStyle"}, {"a:p"}});
        add_sequence(t, {"p:cSld"}, {{"p:bg"}, {"p:spTree"}, {"p:custDataLst"}, {"p:controls"}, {"p:extLst"}});
        add_sequence(t, {"a:prstGeom"}, {{"a:avLst"}});
        add_sequence(t, {"a:tc"}, {{"a:txBody"}, {"a:tcPr"}, {"a:extLst"}});
        add_sequence(t, {"p:sp"}, {{"p:nvSpPr"}, {"p:spPr"}, {"p:style"}, {"p:txBody"}, {"p:extLst"}});
        add_sequence(t, {"p:cxnSp"}, {{"p:nvCxnSpPr"}, {"p:spPr"}, {"p:style"}, {"p:extLst"}});
        add_sequence(t, {"a:blip"},
                     {{"a:alphaBiLevel", "a:alphaCeiling", "a:alphaFloor", "a:alphaInv", "a:alphaMod", "a:alphaModFix",
                       "a:alphaRepl", "a:biLevel", "a:blur", "a:clrChange", "a:clrRepl", "a:duotone", "a:fillOverlay",
                       "a:grayscl", "a:hsl", "a:lum", "a:tint"},
                      {"a:extLst"}});
        add_sequence(t, {"p:bgPr"}, {fills, {"a:effectLst", "a:effectDag"}, {"a:extLst"}});
        add_sequence(t, {"a:xfrm", "p:xfrm"}, {{"a:off"}, {"a:ext"}});
        add_sequence(t, {"a:tbl"}, {{"a:tblPr"}, {"a:tblGrid"}, {"a:tr"}});
        return t;
    }();
    return table;
}

// XML 1.0 cannot carry most control characters, unpaired surrogates or U+FFFE/U+FFFF; text
// from users or remote services may hold them. Office's own escape "_xHHHH_" keeps them visible
// instead of producing a part that no program can parse.
QString xml_safe(const QString& text) {
    const auto invalid = [](char16_t c) {
        return (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF;
    };
    bool clean = true;
    // Scanning first lets text without bad characters be returned as it is, sharing its data.
    // Surrogates are judged by their neighbour: a high one needs a low one after it, a low one
    // needs a high one before it.
    for (qsizetype i = 0; i < text.size() && clean; ++i) {
        const QChar c = text[i];
        if (invalid(c.unicode())) clean = false;
        if (c.isHighSurrogate() && (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())) clean = false;
        if (c.isLowSurrogate() && (i == 0 || !text[i - 1].isHighSurrogate())) clean = false;
    }
    if (clean) return text;
    QString out;
    // An escape turns one code unit into seven, so the slack covers two of them before the string
    // has to grow.
    out.reserve(text.size() + 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A valid pair is copied whole. Stepping over its second half here keeps the next round
        // from taking that half for a lone surrogate.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
        } else if (invalid(c.unicode()) || c.isSurrogate()) {
            // U+0001 becomes "_x0001_" and a lone 0xD83D becomes "_xD83D_". The padding matters
            // because the escape has exactly four digits.
            out += QStringLiteral("_x") + QString::number(c.unicode(), 16).rightJustified(4, u'0').toUpper() + u'_';
        } else {
            out += c;
        }
    }
    return out;
}

// The document's bytes, written straight as UTF-8: a slide of a large board holds a million
// elements, and a general-purpose stream writer spends most of its time per call and per
// character. The bytes are what QXmlStreamWriter writes without auto-formatting: no line breaks,
// an element without content closed as "<x/>", `<`, `>`, `&` and `"` escaped everywhere and tab,
// line feed and carriage return also in attribute values (text passed through xml_safe first),
// and a line feed after the root.
class XmlOutput {
public:
    // Appends to the caller's buffer, which must outlive this object; bytes already in it are
    // kept.
    explicit XmlOutput(QByteArray& bytes) : bytes_(bytes) {}

    // Leaves the tag without its ">" because attributes may follow, and because only the next call
    // shows whether the element has content.
    void start(const QString& name) {
        close_start();
        bytes_.append('<');
        put(name, false, false);
        open_ = true;
    }
    // Valid only directly after start or another attribute. Once text or a child has closed the
    // tag, the bytes would land in the element's content.
    void attribute(const QString& name, const QString& value) {
        bytes_.append(' ');
        put(name, false, false);
        bytes_.append("=\"", 2);
        put(value, true, true);
        bytes_.append('"');
    }
    // Closes the start tag even for an empty string, which would give "<x></x>", so callers skip
    // empty text to get "<x/>".
    void text(const QString& text) {
        close_start();
        put(text, true, false);
    }
    void end(const QString& name) {
        // Still open means that neither text nor a child followed start. A child closes its
        // parent's tag when it starts and leaves open_ false when it ends, so the parent then
        // takes the long form.
        if (open_) {
            bytes_.append("/>", 2);
            open_ = false;
            return;
        }
        bytes_.append("</", 2);
        put(name, false, false);
        bytes_.append('>');
    }

private:
    void close_start() {
        if (!open_) return;
        bytes_.append('>');
        open_ = false;
    }
    // Encodes UTF-16 as UTF-8 in one pass, replacing markup characters when `escape` is set. Names
    // are passed with it off and go out as they stand, so they must already be valid XML names.
    void put(const QString& text, bool escape, bool in_attribute) {
        const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
        const char16_t* const end = p + text.size();
        while (p < end) {
            const char16_t c = *p++;
            if (c < 0x80) {
                if (escape) {
                    const char* entity = nullptr;
                    switch (c) {
                        case u'<':
                            entity = "&lt;";
                            break;
                        case u'>':
                            entity = "&gt;";
                            break;
                        case u'&':
                            entity = "&amp;";
                            break;
                        case u'"':
                            entity = "&quot;";
                            break;
                        // A parser turns a raw tab or line break in an attribute value into a
                        // space; a character reference survives that. In element text a null
                        // entity lets the character fall through to the plain append below.
                        case u'\t':
                            entity = in_attribute ? "&#9;" : nullptr;
                            break;
                        case u'\n':
                            entity = in_attribute ? "&#10;" : nullptr;
                            break;
                        case u'\r':
                            entity = in_attribute ? "&#13;" : nullptr;
                            break;
                        default:
                            break;
                    }
                    if (entity) {
                        bytes_.append(entity);
                        continue;
                    }
                }
                bytes_.append(char(c));
            } else if (c < 0x800) {
                // U+00E9 becomes C3 A9: the top five bits go into the first byte, the low six into
                // the second.
                const char two[] = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
                bytes_.append(two, 2);
            } else if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
                // Both halves are consumed here: D83D DE00 is U+1F600 and is written as F0 9F 98
                // 80.
                const char32_t u = QChar::surrogateToUcs4(c, *p++);
                const char four[] = {char(0xF0 | (u >> 18)), char(0x80 | ((u >> 12) & 0x3F)),
                                     char(0x80 | ((u >> 6) & 0x3F)), char(0x80 | (u & 0x3F))};
                bytes_.append(four, 4);
            } else {
                // U+6816 becomes E6 A0 96. An unpaired surrogate would also end up here and give
                // invalid UTF-8, which is why values pass through xml_safe before they reach this
                // class.
                const char three[] = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
                bytes_.append(three, 3);
            }
        }
    }

    QByteArray& bytes_;
    // True from start until the tag's ">" or "/>" has been written.
    bool open_ = false;
};

// Recurses once per level of the tree. An element has a single text, written before its children,
// so text that stood between or after children is not put back in its place.
void write_element(XmlOutput& out, const XmlElement& element) {
    out.start(element.name());
    for (const auto& [name, value] : element.attributes()) out.attribute(name, xml_safe(value));
    if (!element.text().isEmpty()) out.text(xml_safe(element.text()));
    for (const auto& child : element.children()) write_element(out, *child);
    out.end(element.name());
}

// The prefixes the tree uses, found without copying a name: few distinct ones over a million.
// `items` counts the elements and attributes seen.
void collect_prefixes(const XmlElement& element, QList<QString>& prefixes, std::size_t& items) {
    items += 1 + std::size_t(element.attributes().size());
    // A name without a colon counts as the empty prefix. The view points into the name, so a
    // string is allocated only for a prefix not met before; a linear search is enough for so short
    // a list.
    const auto add = [&](const QString& qualified) {
        const qsizetype colon = qualified.indexOf(u':');
        const QStringView prefix = colon < 0 ? QStringView() : QStringView(qualified).left(colon);
        for (const QString& known : std::as_const(prefixes)) {
            if (known == prefix) return;
        }
        prefixes.append(prefix.toString());
    };
    add(element.name());
    for (const auto& attribute : element.attributes()) add(attribute.first);
    for (const auto& child : element.children()) collect_prefixes(*child, prefixes, items);
}

}  // namespace

bool XmlElement::has_attribute(const QString& name) const {
    return std::any_of(attributes_.begin(), attributes_.end(), [&](const auto& a) { return a.first == name; });
}

// The fallback stands in for a missing attribute only; one that is present but empty returns the
// empty string.
QString XmlElement::attribute(const QString& name, const QString& fallback) const {
    for (const auto& [key, value] : attributes_) {
        if (key == name) return value;
    }
    return fallback;
}

// A name occurs at most once: an existing attribute gets the new value and keeps its position, a
// new one goes to the end. write_xml_document relies on this to avoid declaring a prefix twice on
// the root.
XmlElement& XmlElement::set_attribute(const QString& name, const QString& value) {
    for (auto& attribute : attributes_) {
        if (attribute.first == name) {
            attribute.second = value;
            return *this;
        }
    }
    // Most elements that carry attributes carry two or more (an offset, an extent, a point):
    // room for two from the start spares a reallocation on each of hundreds of thousands.
    if (attributes_.isEmpty()) attributes_.reserve(2);
    attributes_.append({name, value});
    return *this;
}

XmlElement& XmlElement::set_attribute(const QString& name, qint64 value) {
    return set_attribute(name, QString::number(value));
}

void XmlElement::remove_attribute(const QString& name) {
    attributes_.removeIf([&](const auto& a) { return a.first == name; });
}

XmlElement* XmlElement::child(const QString& name) const {
    for (const auto& c : children_) {
        if (c->name_ == name) return c.get();
    }
    return nullptr;
}

// Looks at direct children only. The pointers are not owned and dangle once their element is
// removed.
QList<XmlElement*> XmlElement::children_named(const QString& name) const {
    QList<XmlElement*> found;
    for (const auto& c : children_) {
        if (c->name_ == name) found.append(c.get());
    }
    return found;
}

// Document order, with a match listed before the matches inside it; the element itself is not
// considered.
QList<XmlElement*> XmlElement::descendants(const QString& name) const {
    QList<XmlElement*> found;
    for (const auto& c : children_) {
        if (c->name_ == name) found.append(c.get());
        found.append(c->descendants(name));
    }
    return found;
}

XmlElement& XmlElement::append(const QString& name) { return append(std::make_unique<XmlElement>(name)); }

// Takes ownership and adds at the end without consulting the ranks, which suits parsing and
// cloning, where the order is already given. The element must not be null.
XmlElement& XmlElement::append(std::unique_ptr<XmlElement> element) {
    // A parent mostly holds a few children; growing one at a time would reallocate twice for three.
    if (children_.empty()) children_.reserve(4);
    element->parent_ = this;
    children_.push_back(std::move(element));
    return *children_.back();
}

// Creates a new child even if one of that name exists, and puts it before the first sibling of
// higher rank. With a:pPr, a:r and a:endParaRPr under a:p, a new a:r goes before a:endParaRPr.
// Siblings the table does not list are passed over, and a name without a rank goes to the end.
XmlElement& XmlElement::insert(const QString& name) {
    if (children_.empty()) children_.reserve(4);
    auto element = std::make_unique<XmlElement>(name);
    element->parent_ = this;
    const auto rank = child_rank(name_, name);
    auto position = children_.end();
    if (rank) {
        position = std::find_if(children_.begin(), children_.end(), [&](const auto& c) {
            const auto other = child_rank(name_, c->name_);
            return other && *other > *rank;
        });
    }
    return **children_.insert(position, std::move(element));
}

// For children that may occur once: repeated calls return the first one of that name instead of
// adding another.
XmlElement& XmlElement::get_or_insert(const QString& name) {
    if (XmlElement* existing = child(name)) return *existing;
    return insert(name);
}

// Destroys every direct child with one of these names, along with its subtree, so pointers into
// them become invalid. Names that are not found are ignored.
void XmlElement::remove_children(std::initializer_list<QString> names) {
    std::erase_if(children_,
                  [&](const auto& c) { return std::find(names.begin(), names.end(), c->name_) != names.end(); });
}

// The returned owner is dropped at once, which destroys the element and its subtree. An element
// that is not a direct child is left alone.
void XmlElement::remove_child(const XmlElement* element) { take_child(element); }

// Matches by address among the direct children and returns null when there is no match. The parent
// link is cleared so that the detached subtree does not point at a tree it has left.
std::unique_ptr<XmlElement> XmlElement::take_child(const XmlElement* element) {
    const auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == element; });
    if (it == children_.end()) return nullptr;
    std::unique_ptr<XmlElement> taken = std::move(*it);
    children_.erase(it);
    taken->parent_ = nullptr;
    return taken;
}

// Deep copy: going through append gives every copied child a parent inside the copy, not in the
// source tree.
std::unique_ptr<XmlElement> XmlElement::clone() const {
    auto copy = std::make_unique<XmlElement>(name_);
    copy->text_ = text_;
    copy->attributes_ = attributes_;
    for (const auto& c : children_) copy->append(c->clone());
    return copy;
}

// Empty both when the parent has no sequence and when its sequence does not list the child; insert
// treats the two alike and appends.
std::optional<int> child_rank(const QString& parent, const QString& child) {
    const RankTable& table = rank_table();
    const auto parent_it = table.constFind(parent);
    if (parent_it == table.constEnd()) return std::nullopt;
    const auto child_it = parent_it->constFind(child);
    if (child_it == parent_it->constEnd()) return std::nullopt;
    return *child_it;
}

// Namespaces are declared on the root in the order extras, known prefixes in use, then the root's
// own attributes. A prefix the table lacks has to come from `extra_namespaces` or from an xmlns
// attribute in the tree.
QByteArray write_xml_document(const XmlElement& root, const QList<std::pair<QString, QString>>& extra_namespaces) {
    QList<QString> prefixes;
    std::size_t items = 0;
    collect_prefixes(root, prefixes, items);
    // Copy the root so the declarations can be written as its first attributes.
    XmlElement declared(root.name());
    // Prefixes the caller declared take precedence: the loop over the known namespaces passes over
    // them.
    QSet<QString> declared_prefixes;
    for (const auto& [prefix, uri] : extra_namespaces) {
        declared.set_attribute(prefix.isEmpty() ? QStringLiteral("xmlns") : QStringLiteral("xmlns:") + prefix, uri);
        declared_prefixes.insert(prefix);
    }
    for (const KnownNamespace& ns : KNOWN_NAMESPACES) {
        const QString prefix = QString::fromLatin1(ns.prefix);
        // Rows with an empty prefix are skipped because several URIs share it. A document that
        // uses one of them as its default namespace gets it from the caller, as an extra with an
        // empty prefix.
        if (prefix.isEmpty() || !prefixes.contains(prefix) || declared_prefixes.contains(prefix)) continue;
        declared.set_attribute(QStringLiteral("xmlns:") + prefix, QString::fromLatin1(ns.uri));
        declared_prefixes.insert(prefix);
    }
    // Goes last, so an xmlns attribute the root already carries overrides the value set above and
    // no attribute is written twice.
    for (const auto& attribute : root.attributes()) declared.set_attribute(attribute.first, attribute.second);

    QByteArray bytes;
    // A large slide is tens of megabytes written in one go: room for about what it takes (most
    // elements and attributes take 10 to 16 bytes), mapped in one call instead of a fault per
    // page as it fills. A larger document grows on as usual.
    constexpr std::size_t BYTES_PER_ITEM = 16;
    // At 16 bytes an item the threshold is reached at 262,144 elements and attributes together.
    if (const std::size_t expected = items * BYTES_PER_ITEM; expected >= LARGE_DOCUMENT_BYTES) {
        bytes.reserve(qsizetype(expected));
        platform::populate_pages_huge(bytes.data(), std::size_t(bytes.capacity()));
    }
    // Office writes the declaration with double quotes and a line break; keep the same shape.
    bytes.append("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n");
    XmlOutput out(bytes);
    out.start(root.name());
    for (const auto& [name, value] : declared.attributes()) out.attribute(name, xml_safe(value));
    // `declared` holds only attributes, so text and children come from the original root and the
    // subtree need not be copied.
    if (!root.text().isEmpty()) out.text(xml_safe(root.text()));
    for (const auto& child : root.children()) write_element(out, *child);
    out.end(root.name());
    bytes.append('\n');
    return bytes;
}

// Elements nested deeper than `max_depth` are left out of the tree, with the root at depth 1. The
// reader still runs through them, so malformed XML at any depth makes the call throw.
std::unique_ptr<XmlElement> parse_xml_document(const QByteArray& bytes, const QString& part_name, int max_depth) {
    QHash<QString, QString> prefix_for_uri;
    for (const KnownNamespace& ns : KNOWN_NAMESPACES) {
        // The URI is the key because a source file may bind any prefix to it; the
        // default-namespace URIs map to "", which yields plain local names.
        prefix_for_uri.insert(QString::fromLatin1(ns.uri), QString::fromLatin1(ns.prefix));
    }
    QXmlStreamReader reader(bytes);
    reader.setNamespaceProcessing(true);
    // An element written as "x:sp" becomes "p:sp" when x is bound to the URI listed for p. An
    // unknown URI keeps the prefix of the source, and a name without a namespace stays bare.
    const auto qualified = [&](QStringView uri, QStringView prefix, QStringView local) {
        QString p;
        if (!uri.isEmpty()) {
            const auto it = prefix_for_uri.constFind(uri.toString());
            p = it != prefix_for_uri.constEnd() ? *it : prefix.toString();
        }
        return p.isEmpty() ? local.toString() : p + u':' + local.toString();
    };

    std::unique_ptr<XmlElement> root;
    XmlElement* current = nullptr;
    int depth = 0;  // of the element being read; `current` is the one at min(depth, max_depth)
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        // Depth is counted for dropped elements too, so that start and end tags stay paired. With
        // max_depth 2 and a > b > c, c raises depth to 3 and is skipped, its end tag lowers it to
        // 2 without moving `current`, and the end of b then steps back to a.
        if (token == QXmlStreamReader::StartElement && ++depth > max_depth) {
            continue;
        } else if (token == QXmlStreamReader::EndElement && depth-- > max_depth) {
            continue;
        } else if (depth > max_depth) {
            continue;
        } else if (token == QXmlStreamReader::StartElement) {
            auto element =
                std::make_unique<XmlElement>(qualified(reader.namespaceUri(), reader.prefix(), reader.name()));
            // Held as const: iterating the returned copy directly would detach it from the
            // reader's list and copy every attribute once more.
            const QXmlStreamNamespaceDeclarations declarations = reader.namespaceDeclarations();
            for (const auto& declaration : declarations) {
                // Known namespaces are not kept as attributes, since names now use the fixed
                // prefixes and write_xml_document declares those again. Other declarations must
                // stay, or the prefixes kept from the source would have no binding when written.
                if (prefix_for_uri.contains(declaration.namespaceUri().toString())) continue;
                element->set_attribute(declaration.prefix().isEmpty()
                                           ? QStringLiteral("xmlns")
                                           : QStringLiteral("xmlns:") + declaration.prefix().toString(),
                                       declaration.namespaceUri().toString());
            }
            const QXmlStreamAttributes attributes = reader.attributes();
            for (const auto& attribute : attributes) {
                element->set_attribute(qualified(attribute.namespaceUri(), attribute.prefix(), attribute.name()),
                                       attribute.value().toString());
            }
            if (current == nullptr) {
                root = std::move(element);
                current = root.get();
            } else {
                current = &current->append(std::move(element));
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // Leaving the root sets `current` to null, so characters after it are ignored.
            current = current ? current->parent() : nullptr;
        } else if (token == QXmlStreamReader::Characters && current != nullptr && !reader.isWhitespace()) {
            // Appends because the reader may deliver one text in several pieces, and pieces on
            // either side of a child are joined: "ab", a child, "cd" gives "abcd". Whitespace-only
            // pieces, such as indentation, do not get here.
            current->set_text(current->text() + reader.text().toString());
        } else if (token == QXmlStreamReader::Characters && current != nullptr && reader.isWhitespace() &&
                   current->name() == QStringLiteral("a:t")) {
            // A text run may hold nothing but spaces; that text matters.
            current->set_text(current->text() + reader.text().toString());
        }
    }
    // An error ends the loop with a partly built tree, which the throw discards. A missing root is
    // checked separately, as a `max_depth` of 0 drops every element without a reader error.
    if (reader.hasError() || !root) {
        throw OfficeCorruptionError(QStringLiteral("XML 部件无法解析：%1（%2）").arg(part_name, reader.errorString()));
    }
    return root;
}

}  // namespace qimu::pptx
