/*
 * Builds a PresentationML deck as XML trees in memory and writes it out as a zip package. Run,
 * Paragraph, TextFrame, Shape and TableCell are light handles, each an element pointer plus its
 * slide, so a setter changes the slide's tree at once and a copied handle edits the same element.
 * A slide owns its tree and its relationship list; the presentation owns the slides and the media,
 * which are shared by SHA-256 digest. A picture goes through the presentation's media list first
 * and comes back as a part name, which the slide turns into a relationship id. Nothing reaches
 * disk until save(), which generates the fixed parts (master, layout, theme, properties) afresh
 * and adds the slides and media to them.
 */
#include "office/presentation.h"

#include <algorithm>
#include <cmath>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

#include "core/hashing.h"
#include "core/image_codec.h"

namespace qimu::pptx {
namespace {

// The common start of the relationship types; the last word, such as "image" or "slideLayout", is
// joined on where a relationship is made.
const QString REL_BASE = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/");
const QString CT_PML = QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.");
const QString NS_RELS = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
const QString NS_CT = QStringLiteral("http://schemas.openxmlformats.org/package/2006/content-types");
const QString NS_EP = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/extended-properties");
// Fills the Latin and East Asian slots of both theme fonts. Text that names no face of its own
// reaches it through the "+mn-lt" and "+mn-ea" references in the master and in the presentation's
// default text style.
const QString THEME_FONT = QStringLiteral("Microsoft YaHei UI");
const QString TABLE_URI = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/table");

QString num(qint64 value) { return QString::number(value); }

// Appends a child with its attributes and returns it, so calls nest: add(add(a, "b"), "c") puts c
// inside b. Children stand in the order of the calls, and OOXML fixes that order for most
// elements, so reordering calls can make a part invalid. Where a child may have to go before
// existing ones, the code uses insert() instead.
XmlElement& add(XmlElement& parent, const QString& name,
                std::initializer_list<std::pair<QString, QString>> attrs = {}) {
    XmlElement& e = parent.append(name);
    for (const auto& [key, value] : attrs) e.set_attribute(key, value);
    return e;
}

// Reuses a:off and a:ext when they exist, so moving a shape twice leaves one of each. Attributes
// on the transform itself, such as rot and flipH, are left as they were.
void write_xfrm(XmlElement& xfrm, const EmuRect& rect) {
    xfrm.get_or_insert(QStringLiteral("a:off"))
        .set_attribute(QStringLiteral("x"), rect.x)
        .set_attribute(QStringLiteral("y"), rect.y);
    // An offset may be negative, which places a shape partly off the slide, but the format has no
    // negative extents: a width of -5 is written as 0.
    xfrm.get_or_insert(QStringLiteral("a:ext"))
        .set_attribute(QStringLiteral("cx"), std::max<qint64>(0, rect.cx))
        .set_attribute(QStringLiteral("cy"), std::max<qint64>(0, rect.cy));
}

// The empty a:avLst keeps the preset's default proportions; Shape::set_adjust_value() fills it
// later.
XmlElement& add_preset_geometry(XmlElement& sp_pr, const QString& preset) {
    XmlElement& geometry = sp_pr.insert(QStringLiteral("a:prstGeom"));
    geometry.set_attribute(QStringLiteral("prst"), preset);
    geometry.append(QStringLiteral("a:avLst"));
    return geometry;
}

// The theme-referencing style every drawn shape carries, as presentation programs write it.
void add_shape_style(XmlElement& shape, bool connector) {
    // The idx values count from 1 into the lists theme_xml() writes, and 0 means none. A shape
    // therefore gets the first line style (6350 EMU, half a point), the third fill and the second
    // effect, which is an empty list there. A connector gets the same line but neither fill nor
    // effect. The four references must stay in this order.
    XmlElement& style = shape.insert(QStringLiteral("p:style"));
    // Returns the colour inside the reference, not the reference itself, so that the caller can
    // hang a modifier such as a:shade on it.
    const auto ref = [&](const QString& name, const QString& idx, const QString& color) -> XmlElement& {
        XmlElement& r = add(style, name, {{QStringLiteral("idx"), idx}});
        return add(r, QStringLiteral("a:schemeClr"), {{QStringLiteral("val"), color}});
    };
    XmlElement& line_color = ref(QStringLiteral("a:lnRef"), QStringLiteral("1"), QStringLiteral("accent1"));
    // A shade of 50000 is 50%: the outline of a filled shape is a darker tone of its own accent
    // colour, while a connector keeps the plain accent.
    if (!connector) add(line_color, QStringLiteral("a:shade"), {{QStringLiteral("val"), QStringLiteral("50000")}});
    ref(QStringLiteral("a:fillRef"), connector ? QStringLiteral("0") : QStringLiteral("3"), QStringLiteral("accent1"));
    ref(QStringLiteral("a:effectRef"), connector ? QStringLiteral("0") : QStringLiteral("2"),
        QStringLiteral("accent1"));
    ref(QStringLiteral("a:fontRef"), QStringLiteral("minor"),
        connector ? QStringLiteral("tx1") : QStringLiteral("lt1"));
}

// A text body must hold at least one paragraph even when it has no text. That is also why
// TextFrame::paragraph(0) works on a body that has just been made.
XmlElement& add_text_body(XmlElement& parent, const QString& tag) {
    XmlElement& body = parent.insert(tag);
    body.append(QStringLiteral("a:bodyPr"));
    body.append(QStringLiteral("a:lstStyle"));
    body.append(QStringLiteral("a:p"));
    return body;
}

// Shared by text frames and table cells. Top leaves the switch and ends in the common return,
// which also satisfies compilers that want a value on every path.
QString anchor_value(TextAnchor anchor) {
    switch (anchor) {
        case TextAnchor::Middle:
            return QStringLiteral("ctr");
        case TextAnchor::Bottom:
            return QStringLiteral("b");
        case TextAnchor::Top:
            break;
    }
    return QStringLiteral("t");
}

// Each tuple is id, type, target, external. An external target, such as a web address, needs
// TargetMode, or a reader would look for it as a part inside the package.
QByteArray relationships_document(const QList<std::tuple<QString, QString, QString, bool>>& rels) {
    XmlElement root(QStringLiteral("Relationships"));
    for (const auto& [id, type, target, external] : rels) {
        XmlElement& r =
            add(root, QStringLiteral("Relationship"),
                {{QStringLiteral("Id"), id}, {QStringLiteral("Type"), type}, {QStringLiteral("Target"), target}});
        if (external) r.set_attribute(QStringLiteral("TargetMode"), QStringLiteral("External"));
    }
    return write_xml_document(root, {{QString(), NS_RELS}});
}

// The group every slide, layout and master must have at its root. It takes shape id 1 in its part,
// so drawn objects need other ids. With offset, extent and child frame all zero it neither moves
// nor scales its children, whose coordinates are therefore slide coordinates.
void add_empty_group_tree(XmlElement& c_sld) {
    XmlElement& tree = add(c_sld, QStringLiteral("p:spTree"));
    XmlElement& nv = add(tree, QStringLiteral("p:nvGrpSpPr"));
    add(nv, QStringLiteral("p:cNvPr"),
        {{QStringLiteral("id"), QStringLiteral("1")}, {QStringLiteral("name"), QString()}});
    add(nv, QStringLiteral("p:cNvGrpSpPr"));
    add(nv, QStringLiteral("p:nvPr"));
    XmlElement& xfrm = add(add(tree, QStringLiteral("p:grpSpPr")), QStringLiteral("a:xfrm"));
    add(xfrm, QStringLiteral("a:off"),
        {{QStringLiteral("x"), QStringLiteral("0")}, {QStringLiteral("y"), QStringLiteral("0")}});
    add(xfrm, QStringLiteral("a:ext"),
        {{QStringLiteral("cx"), QStringLiteral("0")}, {QStringLiteral("cy"), QStringLiteral("0")}});
    add(xfrm, QStringLiteral("a:chOff"),
        {{QStringLiteral("x"), QStringLiteral("0")}, {QStringLiteral("y"), QStringLiteral("0")}});
    add(xfrm, QStringLiteral("a:chExt"),
        {{QStringLiteral("cx"), QStringLiteral("0")}, {QStringLiteral("cy"), QStringLiteral("0")}});
}

// Says that the part keeps the master's p:clrMap, so names such as tx1 mean the same on the slide
// as on the master.
void add_master_color_mapping(XmlElement& parent) {
    add(add(parent, QStringLiteral("p:clrMapOvr")), QStringLiteral("a:masterClrMapping"));
}

// Writes the only slide master. It has no placeholders, just the background, the colour map and
// the text defaults. The relationship part that package_entries() writes for it must keep rId1 for
// the layout, because the layout list here refers to that id.
QByteArray master_xml() {
    XmlElement root(QStringLiteral("p:sldMaster"));
    XmlElement& c_sld = add(root, QStringLiteral("p:cSld"));
    // Background indexes above 1000 count into the theme's bgFillStyleLst, so 1001 is its first
    // entry: a solid fill in whichever colour is given here, bg1.
    XmlElement& bg_ref = add(add(c_sld, QStringLiteral("p:bg")), QStringLiteral("p:bgRef"),
                             {{QStringLiteral("idx"), QStringLiteral("1001")}});
    add(bg_ref, QStringLiteral("a:schemeClr"), {{QStringLiteral("val"), QStringLiteral("bg1")}});
    add_empty_group_tree(c_sld);
    XmlElement& map = add(root, QStringLiteral("p:clrMap"));
    // Maps the names used on slides to theme slots. Text coloured tx1 is looked up as dk1, the
    // system's window text colour in theme_xml(), and bg1 as lt1.
    for (const auto& [key, value] : QList<std::pair<QString, QString>>{{"bg1", "lt1"},
                                                                       {"tx1", "dk1"},
                                                                       {"bg2", "lt2"},
                                                                       {"tx2", "dk2"},
                                                                       {"accent1", "accent1"},
                                                                       {"accent2", "accent2"},
                                                                       {"accent3", "accent3"},
                                                                       {"accent4", "accent4"},
                                                                       {"accent5", "accent5"},
                                                                       {"accent6", "accent6"},
                                                                       {"hlink", "hlink"},
                                                                       {"folHlink", "folHlink"}}) {
        map.set_attribute(key, value);
    }
    // Master and layout ids share one number space that starts at 2147483648 (2 to the 31st).
    // package_entries() gives that first number to the master, so the layout takes the next.
    add(add(root, QStringLiteral("p:sldLayoutIdLst")), QStringLiteral("p:sldLayoutId"),
        {{QStringLiteral("id"), QStringLiteral("2147483649")}, {QStringLiteral("r:id"), QStringLiteral("rId1")}});
    XmlElement& styles = add(root, QStringLiteral("p:txStyles"));
    for (const QString& name :
         {QStringLiteral("p:titleStyle"), QStringLiteral("p:bodyStyle"), QStringLiteral("p:otherStyle")}) {
        // Sizes are in hundredths of a point: titles start at 44 pt, the other two styles at 18
        // pt. The "+mj" names point to the theme's major font and the "+mn" names to its minor
        // font.
        XmlElement& level = add(add(styles, name), QStringLiteral("a:lvl1pPr"));
        XmlElement& def = level.insert(QStringLiteral("a:defRPr"));
        def.set_attribute(QStringLiteral("sz"),
                          name == QStringLiteral("p:titleStyle") ? QStringLiteral("4400") : QStringLiteral("1800"));
        add(def.insert(QStringLiteral("a:solidFill")), QStringLiteral("a:schemeClr"),
            {{QStringLiteral("val"), QStringLiteral("tx1")}});
        def.insert(QStringLiteral("a:latin"))
            .set_attribute(QStringLiteral("typeface"), name == QStringLiteral("p:titleStyle")
                                                           ? QStringLiteral("+mj-lt")
                                                           : QStringLiteral("+mn-lt"));
        def.insert(QStringLiteral("a:ea"))
            .set_attribute(QStringLiteral("typeface"), name == QStringLiteral("p:titleStyle")
                                                           ? QStringLiteral("+mj-ea")
                                                           : QStringLiteral("+mn-ea"));
    }
    return write_xml_document(root);
}

// The one layout, which every slide refers to as its rId1. It is blank, so slides inherit no
// placeholders from it; "preserve" asks editors to keep it even when no slide uses it.
QByteArray layout_xml() {
    XmlElement root(QStringLiteral("p:sldLayout"));
    root.set_attribute(QStringLiteral("type"), QStringLiteral("blank"));
    root.set_attribute(QStringLiteral("preserve"), QStringLiteral("1"));
    XmlElement& c_sld = add(root, QStringLiteral("p:cSld"), {{QStringLiteral("name"), QStringLiteral("Blank")}});
    add_empty_group_tree(c_sld);
    add_master_color_mapping(root);
    return write_xml_document(root);
}

// Writes the colours, fonts and formats that the master's colour map and the shape styles refer
// to. The schema fixes the order of the twelve colours: dk1, lt1, dk2, lt2, the six accents, then
// the two link colours. The two system colours are therefore added before the list, and the list
// must keep its order.
QByteArray theme_xml() {
    XmlElement root(QStringLiteral("a:theme"));
    root.set_attribute(QStringLiteral("name"), QStringLiteral("Qimu"));
    XmlElement& elements = add(root, QStringLiteral("a:themeElements"));
    XmlElement& colors =
        add(elements, QStringLiteral("a:clrScheme"), {{QStringLiteral("name"), QStringLiteral("Qimu")}});
    // A system colour follows the viewer's desktop settings; lastClr records the value to use
    // where the system colour is not known.
    add(add(colors, QStringLiteral("a:dk1")), QStringLiteral("a:sysClr"),
        {{QStringLiteral("val"), QStringLiteral("windowText")}, {QStringLiteral("lastClr"), QStringLiteral("000000")}});
    add(add(colors, QStringLiteral("a:lt1")), QStringLiteral("a:sysClr"),
        {{QStringLiteral("val"), QStringLiteral("window")}, {QStringLiteral("lastClr"), QStringLiteral("FFFFFF")}});
    // Warm neutrals and accents close to the program's own light theme.
    const QList<std::pair<QString, QString>> scheme = {
        {"a:dk2", "292724"},     {"a:lt2", "F4F1EC"},     {"a:accent1", "8A6A4F"}, {"a:accent2", "B9825A"},
        {"a:accent3", "6F7D5C"}, {"a:accent4", "A95345"}, {"a:accent5", "4F6D7A"}, {"a:accent6", "C9A96E"},
        {"a:hlink", "2F6DB5"},   {"a:folHlink", "7A4F9A"}};
    for (const auto& [name, rgb] : scheme)
        add(add(colors, name), QStringLiteral("a:srgbClr"), {{QStringLiteral("val"), rgb}});

    XmlElement& fonts =
        add(elements, QStringLiteral("a:fontScheme"), {{QStringLiteral("name"), QStringLiteral("Qimu")}});
    for (const QString& name : {QStringLiteral("a:majorFont"), QStringLiteral("a:minorFont")}) {
        XmlElement& font = add(fonts, name);
        add(font, QStringLiteral("a:latin"), {{QStringLiteral("typeface"), THEME_FONT}});
        add(font, QStringLiteral("a:ea"), {{QStringLiteral("typeface"), THEME_FONT}});
        add(font, QStringLiteral("a:cs"), {{QStringLiteral("typeface"), QString()}});
    }

    XmlElement& format =
        add(elements, QStringLiteral("a:fmtScheme"), {{QStringLiteral("name"), QStringLiteral("Qimu")}});
    XmlElement& fills = add(format, QStringLiteral("a:fillStyleLst"));
    XmlElement& lines = add(format, QStringLiteral("a:lnStyleLst"));
    XmlElement& effects = add(format, QStringLiteral("a:effectStyleLst"));
    XmlElement& backgrounds = add(format, QStringLiteral("a:bgFillStyleLst"));
    // Each of the four lists must have at least three entries, so one loop fills them side by
    // side. The line widths are 0.5, 1 and 1.5 pt at 12700 EMU to the point. phClr stands for the
    // colour the referring shape passes in: a shape's lnRef with accent1 draws this line in
    // accent1.
    for (const QString& width : {QStringLiteral("6350"), QStringLiteral("12700"), QStringLiteral("19050")}) {
        add(add(fills, QStringLiteral("a:solidFill")), QStringLiteral("a:schemeClr"),
            {{QStringLiteral("val"), QStringLiteral("phClr")}});
        XmlElement& ln = add(lines, QStringLiteral("a:ln"),
                             {{QStringLiteral("w"), width},
                              {QStringLiteral("cap"), QStringLiteral("flat")},
                              {QStringLiteral("cmpd"), QStringLiteral("sng")},
                              {QStringLiteral("algn"), QStringLiteral("ctr")}});
        add(add(ln, QStringLiteral("a:solidFill")), QStringLiteral("a:schemeClr"),
            {{QStringLiteral("val"), QStringLiteral("phClr")}});
        add(ln, QStringLiteral("a:prstDash"), {{QStringLiteral("val"), QStringLiteral("solid")}});
        add(ln, QStringLiteral("a:miter"), {{QStringLiteral("lim"), QStringLiteral("800000")}});
        // No theme effect is drawn: shadows would differ between presentation programs.
        add(add(effects, QStringLiteral("a:effectStyle")), QStringLiteral("a:effectLst"));
        add(add(backgrounds, QStringLiteral("a:solidFill")), QStringLiteral("a:schemeClr"),
            {{QStringLiteral("val"), QStringLiteral("phClr")}});
    }
    add(root, QStringLiteral("a:objectDefaults"));
    add(root, QStringLiteral("a:extraClrSchemeLst"));
    return write_xml_document(root);
}

QByteArray simple_document(const QString& root_name) { return write_xml_document(XmlElement(root_name)); }

QByteArray view_properties_xml() {
    XmlElement root(QStringLiteral("p:viewPr"));
    add(root, QStringLiteral("p:gridSpacing"),
        {{QStringLiteral("cx"), QStringLiteral("76200")}, {QStringLiteral("cy"), QStringLiteral("76200")}});
    return write_xml_document(root);
}

QByteArray table_styles_xml() {
    XmlElement root(QStringLiteral("a:tblStyleLst"));
    // The built-in "Medium Style 2 - Accent 1" identifier; no style is applied to our tables.
    root.set_attribute(QStringLiteral("def"), QStringLiteral("{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}"));
    return write_xml_document(root);
}

// Converts to UTC before formatting, because the Z in the pattern is plain text and does not
// convert anything: 10:00 at UTC+8 is written as 02:00:00Z. An invalid time becomes the current
// one.
QString w3cdtf(const QDateTime& time) {
    const QDateTime value = time.isValid() ? time : QDateTime::currentDateTimeUtc();
    return value.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

QByteArray core_xml(const CoreProperties& core) {
    XmlElement root(QStringLiteral("cp:coreProperties"));
    // Leaves the element out when the value is empty, so the properties that were never set do not
    // show up as blank entries.
    const auto text = [&](const QString& name, const QString& value) {
        if (!value.isEmpty()) root.append(name).set_text(value);
    };
    text(QStringLiteral("dc:title"), core.title);
    text(QStringLiteral("dc:subject"), core.subject);
    text(QStringLiteral("dc:creator"), core.creator);
    text(QStringLiteral("cp:keywords"), core.keywords);
    text(QStringLiteral("dc:description"), core.description);
    text(QStringLiteral("cp:lastModifiedBy"), core.last_modified_by);
    root.append(QStringLiteral("cp:revision")).set_text(QStringLiteral("1"));
    // The clock is read once so that a deck with neither time set gets the same created and
    // modified stamps; two readings could fall in different seconds.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    XmlElement& created = root.append(QStringLiteral("dcterms:created"));
    created.set_attribute(QStringLiteral("xsi:type"), QStringLiteral("dcterms:W3CDTF"));
    created.set_text(w3cdtf(core.created.isValid() ? core.created : now));
    XmlElement& modified = root.append(QStringLiteral("dcterms:modified"));
    modified.set_attribute(QStringLiteral("xsi:type"), QStringLiteral("dcterms:W3CDTF"));
    modified.set_text(w3cdtf(core.modified.isValid() ? core.modified : now));
    // dcterms and xsi prefixes appear only in values or attributes; declare them explicitly.
    return write_xml_document(root,
                              {{QStringLiteral("dcterms"), QStringLiteral("http://purl.org/dc/terms/")},
                               {QStringLiteral("dcmitype"), QStringLiteral("http://purl.org/dc/dcmitype/")},
                               {QStringLiteral("xsi"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance")}});
}

QByteArray app_xml(int slides) {
    XmlElement root(QStringLiteral("Properties"));
    root.append(QStringLiteral("TotalTime")).set_text(QStringLiteral("0"));
    root.append(QStringLiteral("Application")).set_text(QStringLiteral("Qimu"));
    root.append(QStringLiteral("PresentationFormat")).set_text(QStringLiteral("Custom"));
    root.append(QStringLiteral("Slides")).set_text(QString::number(slides));
    root.append(QStringLiteral("Notes")).set_text(QStringLiteral("0"));
    root.append(QStringLiteral("HiddenSlides")).set_text(QStringLiteral("0"));
    root.append(QStringLiteral("ScaleCrop")).set_text(QStringLiteral("false"));
    root.append(QStringLiteral("LinksUpToDate")).set_text(QStringLiteral("false"));
    root.append(QStringLiteral("SharedDoc")).set_text(QStringLiteral("false"));
    root.append(QStringLiteral("HyperlinksChanged")).set_text(QStringLiteral("false"));
    root.append(QStringLiteral("AppVersion")).set_text(QStringLiteral("16.0000"));
    return write_xml_document(root, {{QString(), NS_EP}});
}

// How a picture is stored: the extension ends its part name and keys its content type, and
// compress tells the zip writer whether to deflate it. PNG, JPEG and GIF data is compressed
// already and would hardly shrink; BMP and TIFF data often does.
struct MediaFormat {
    QString extension;
    QString content_type;
    bool compress;
};

// Only formats every presentation program shows; WebP and HEIF are converted by the callers.
std::optional<MediaFormat> media_format_of(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return MediaFormat{QStringLiteral("png"), QStringLiteral("image/png"), false};
        case ImageFormat::Jpeg:
            return MediaFormat{QStringLiteral("jpeg"), QStringLiteral("image/jpeg"), false};
        case ImageFormat::Gif:
            return MediaFormat{QStringLiteral("gif"), QStringLiteral("image/gif"), false};
        case ImageFormat::Bmp:
            return MediaFormat{QStringLiteral("bmp"), QStringLiteral("image/bmp"), true};
        case ImageFormat::Tiff:
            return MediaFormat{QStringLiteral("tiff"), QStringLiteral("image/tiff"), true};
        default:
            return std::nullopt;
    }
}

// Turns a codec error into an empty result, so data that cannot be read and formats that are not
// supported end in the same error, raised by add_media() with the picture's label.
std::optional<MediaFormat> media_format(const QByteArray& data) {
    try {
        return media_format_of(probe_image_data(data).format);
    } catch (const ImageCodecError&) {
        return std::nullopt;
    }
}

}  // namespace

qint64 inches_to_emu(double inches) { return std::llround(inches * EMU_PER_INCH); }
qint64 points_to_emu(double points) { return std::llround(points * EMU_PER_POINT); }

// Gives the six upper-case digits without "#" that srgbClr expects: " #8a6a4f " becomes "8A6A4F".
// Three-digit short forms, colour names and eight-digit values with alpha throw.
QString normalize_hex_color(const QString& value) {
    static const QRegularExpression pattern(QStringLiteral("^#?([0-9A-Fa-f]{6})$"));
    const auto match = pattern.match(value.trimmed());
    if (!match.hasMatch()) throw OfficeValidationError(QStringLiteral("颜色值无效：%1").arg(value));
    return match.captured(1).toUpper();
}

// Replaces whatever fill the holder has; the schema allows one of these six at a time. The colour
// is checked before the old fill is removed, so a bad value throws with the holder unchanged. The
// returned colour element lets a caller add modifiers such as a:alpha to it.
XmlElement& set_solid_fill(XmlElement& holder, const QString& hex) {
    const QString rgb = normalize_hex_color(hex);
    holder.remove_children({QStringLiteral("a:noFill"), QStringLiteral("a:solidFill"), QStringLiteral("a:gradFill"),
                            QStringLiteral("a:blipFill"), QStringLiteral("a:pattFill"), QStringLiteral("a:grpFill")});
    XmlElement& color = holder.insert(QStringLiteral("a:solidFill")).append(QStringLiteral("a:srgbClr"));
    color.set_attribute(QStringLiteral("val"), rgb);
    return color;
}

// An explicit a:noFill is not the same as having no fill element: without one, a shape falls back
// to the fill its style reference picks from the theme.
void set_no_fill(XmlElement& holder) {
    holder.remove_children({QStringLiteral("a:noFill"), QStringLiteral("a:solidFill"), QStringLiteral("a:gradFill"),
                            QStringLiteral("a:blipFill"), QStringLiteral("a:pattFill"), QStringLiteral("a:grpFill")});
    holder.insert(QStringLiteral("a:noFill"));
}

// ---- Run ----

XmlElement& Run::properties() const {
    // Creates the properties on first use, marked as Chinese text with English as the alternative
    // language. It can be const because the handle does not change, only the XML it points to.
    // Methods that merely read should look up a:rPr themselves, as hyperlink() does.
    if (XmlElement* existing = element_->child(QStringLiteral("a:rPr"))) return *existing;
    XmlElement& properties = element_->insert(QStringLiteral("a:rPr"));
    properties.set_attribute(QStringLiteral("lang"), QStringLiteral("zh-CN"));
    properties.set_attribute(QStringLiteral("altLang"), QStringLiteral("en-US"));
    return properties;
}

QString Run::text() const {
    const XmlElement* t = element_->child(QStringLiteral("a:t"));
    return t ? t->text() : QString();
}

void Run::set_text(const QString& text) { element_->get_or_insert(QStringLiteral("a:t")).set_text(text); }

void Run::set_latin_font(const QString& typeface) {
    properties().get_or_insert(QStringLiteral("a:latin")).set_attribute(QStringLiteral("typeface"), typeface);
}

void Run::set_east_asian_font(const QString& typeface) {
    properties().get_or_insert(QStringLiteral("a:ea")).set_attribute(QStringLiteral("typeface"), typeface);
}

// Sizes are stored in hundredths of a point, so 10.5 becomes 1050, and the bounds match the
// format's range of 100 to 400000. The finite check is needed because NaN would pass both
// comparisons.
void Run::set_size_points(double points) {
    if (!std::isfinite(points) || points < 1.0 || points > 4000.0) {
        throw OfficeValidationError(QStringLiteral("字号无效：%1").arg(points));
    }
    properties().set_attribute(QStringLiteral("sz"), std::llround(points * 100));
}

// Writes an explicit "0" for off instead of dropping the attribute, so that it also overrides bold
// inherited from a list or master style. Italic and underline work the same way.
void Run::set_bold(bool bold) {
    properties().set_attribute(QStringLiteral("b"), bold ? QStringLiteral("1") : QStringLiteral("0"));
}
void Run::set_italic(bool italic) {
    properties().set_attribute(QStringLiteral("i"), italic ? QStringLiteral("1") : QStringLiteral("0"));
}
void Run::set_underline(bool underline) {
    properties().set_attribute(QStringLiteral("u"), underline ? QStringLiteral("sng") : QStringLiteral("none"));
}

XmlElement& Run::set_color(const QString& hex) { return set_solid_fill(properties(), hex); }

// Negative values draw the letters closer together; -50 takes half a point from each gap.
void Run::set_letter_spacing(int hundredths_of_point) {
    properties().set_attribute(QStringLiteral("spc"), hundredths_of_point);
}

void Run::set_language(const QString& language) { properties().set_attribute(QStringLiteral("lang"), language); }

// The address itself is kept in the slide's relationships and the run holds only the id. Removing
// the old link first means a second call replaces it and an empty address just clears it. The
// former entry stays in the slide's list, where ids are numbered by list length.
void Run::set_hyperlink(const QString& url) {
    XmlElement& rpr = properties();
    rpr.remove_children({QStringLiteral("a:hlinkClick")});
    if (url.isEmpty()) return;
    const QString id = slide_->add_relationship(REL_BASE + QStringLiteral("hyperlink"), url, true);
    rpr.insert(QStringLiteral("a:hlinkClick")).set_attribute(QStringLiteral("r:id"), id);
}

// Looks up a:rPr directly instead of calling properties(), so asking for a link does not add
// anything to the run. A run without a link gives a null string.
QString Run::hyperlink() const {
    const XmlElement* rpr = element_->child(QStringLiteral("a:rPr"));
    const XmlElement* link = rpr ? rpr->child(QStringLiteral("a:hlinkClick")) : nullptr;
    return link ? slide_->relationship_target(link->attribute(QStringLiteral("r:id"))) : QString();
}

// ---- Paragraph ----

XmlElement& Paragraph::properties() const { return element_->get_or_insert(QStringLiteral("a:pPr")); }

Run Paragraph::add_run(const QString& text) {
    // After the paragraph's earlier runs and breaks, before its end-of-paragraph properties.
    XmlElement& r = element_->insert(QStringLiteral("a:r"));
    Run run(&r, slide_);
    // Called for its side effect: the new run gets its a:rPr with the language marks even if no
    // format is ever set on it.
    run.properties();
    run.set_text(text);
    return run;
}

XmlElement& Paragraph::add_line_break() { return element_->insert(QStringLiteral("a:br")); }

// Each Run points into the paragraph, so changes made through it show in the deck. Line breaks and
// fields are not runs and do not appear here, though text() does include them.
QList<Run> Paragraph::runs() const {
    QList<Run> runs;
    for (XmlElement* r : element_->children_named(QStringLiteral("a:r"))) runs.append(Run(r, slide_));
    return runs;
}

// Goes through the children in order, so breaks and fields fall where they stand between the runs.
// A break reads as a newline, the same character TextFrame::text() puts between paragraphs, so the
// two cannot be told apart in the result.
QString Paragraph::text() const {
    QString text;
    for (const auto& child : element_->children()) {
        if (child->name() == QStringLiteral("a:r") || child->name() == QStringLiteral("a:fld")) {
            if (const XmlElement* t = child->child(QStringLiteral("a:t"))) text += t->text();
        } else if (child->name() == QStringLiteral("a:br")) {
            text += u'\n';
        }
    }
    return text;
}

// The enum value is the index into the array, so Alignment must keep the order left, centre,
// right, justified. A new enum member needs its entry here.
void Paragraph::set_alignment(Alignment alignment) {
    static const char* values[] = {"l", "ctr", "r", "just"};
    properties().set_attribute(QStringLiteral("algn"), QString::fromLatin1(values[static_cast<int>(alignment)]));
}

// Proportional spacing is stored in thousandths of a percent: 1.5 lines becomes 150000. The
// element holds either a percentage or a number of points, so both are removed before the new one
// is added.
void Paragraph::set_line_spacing(double multiple) {
    XmlElement& spacing = properties().get_or_insert(QStringLiteral("a:lnSpc"));
    spacing.remove_children({QStringLiteral("a:spcPct"), QStringLiteral("a:spcPts")});
    spacing.append(QStringLiteral("a:spcPct")).set_attribute(QStringLiteral("val"), std::llround(multiple * 100000));
}

// Stored in hundredths of a point, so 6 pt is written as 600, and it replaces a percentage if one
// was set.
void Paragraph::set_space_before_points(double points) {
    XmlElement& spacing = properties().get_or_insert(QStringLiteral("a:spcBef"));
    spacing.remove_children({QStringLiteral("a:spcPct"), QStringLiteral("a:spcPts")});
    spacing.append(QStringLiteral("a:spcPts")).set_attribute(QStringLiteral("val"), std::llround(points * 100));
}

void Paragraph::set_space_after_points(double points) {
    XmlElement& spacing = properties().get_or_insert(QStringLiteral("a:spcAft"));
    spacing.remove_children({QStringLiteral("a:spcPct"), QStringLiteral("a:spcPts")});
    spacing.append(QStringLiteral("a:spcPts")).set_attribute(QStringLiteral("val"), std::llround(points * 100));
}

// ---- TextFrame ----

XmlElement& TextFrame::body_properties() const { return element_->get_or_insert(QStringLiteral("a:bodyPr")); }

// Leaves one empty paragraph, since a text body without any is invalid. The body properties and
// list style stay. Paragraph and Run handles taken earlier refer to removed elements and must not
// be used afterwards.
void TextFrame::clear() {
    element_->remove_children({QStringLiteral("a:p")});
    element_->insert(QStringLiteral("a:p"));
}

QList<Paragraph> TextFrame::paragraphs() const {
    QList<Paragraph> list;
    for (XmlElement* p : element_->children_named(QStringLiteral("a:p"))) list.append(Paragraph(p, slide_));
    return list;
}

// Unlike paragraphs(), checks one position, counted from 0, and throws when it lies outside the
// body.
Paragraph TextFrame::paragraph(int index) const {
    const auto list = element_->children_named(QStringLiteral("a:p"));
    if (index < 0 || index >= list.size()) throw OfficeValidationError(QStringLiteral("段落不存在：%1").arg(index));
    return Paragraph(list[index], slide_);
}

Paragraph TextFrame::add_paragraph() { return Paragraph(&element_->append(QStringLiteral("a:p")), slide_); }

// Each line becomes a paragraph of its own: "a\n\nb" gives three, the middle one with an empty
// run. Splitting an empty text still yields one line, so the frame ends with one paragraph and one
// run. The first line goes into the paragraph clear() leaves; the others are added after it.
void TextFrame::set_text(const QString& text) {
    clear();
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        Paragraph p = i == 0 ? paragraph(0) : add_paragraph();
        p.add_run(lines[i]);
    }
}

QString TextFrame::text() const {
    QStringList lines;
    for (const Paragraph& p : paragraphs()) lines.append(p.text());
    return lines.join(u'\n');
}

void TextFrame::set_word_wrap(bool wrap) {
    body_properties().set_attribute(QStringLiteral("wrap"), wrap ? QStringLiteral("square") : QStringLiteral("none"));
}

// The three elements exclude each other, so the earlier choice is removed first. The array follows
// the order of AutoFit: none, shrink the text, grow the shape.
void TextFrame::set_auto_fit(AutoFit fit) {
    XmlElement& body = body_properties();
    body.remove_children(
        {QStringLiteral("a:noAutofit"), QStringLiteral("a:normAutofit"), QStringLiteral("a:spAutoFit")});
    static const char* names[] = {"a:noAutofit", "a:normAutofit", "a:spAutoFit"};
    body.insert(QString::fromLatin1(names[static_cast<int>(fit)]));
}

void TextFrame::set_margins(qint64 left, qint64 top, qint64 right, qint64 bottom) {
    body_properties()
        .set_attribute(QStringLiteral("lIns"), left)
        .set_attribute(QStringLiteral("tIns"), top)
        .set_attribute(QStringLiteral("rIns"), right)
        .set_attribute(QStringLiteral("bIns"), bottom);
}

void TextFrame::set_anchor(TextAnchor anchor) {
    body_properties().set_attribute(QStringLiteral("anchor"), anchor_value(anchor));
}

// ---- Shape ----

XmlElement& Shape::drawing_properties() const {
    // The wrapper's name depends on the kind of object (p:nvSpPr, p:nvPicPr, p:nvCxnSpPr,
    // p:nvGraphicFramePr), so it is found by its shared prefix. That lets one method serve shapes,
    // pictures, connectors and tables alike.
    for (const auto& child : element_->children()) {
        if (child->name().startsWith(QStringLiteral("p:nv"))) {
            if (XmlElement* c = child->child(QStringLiteral("p:cNvPr"))) return *c;
        }
    }
    throw OfficeCorruptionError(QStringLiteral("形状缺少非可视属性。"));
}

int Shape::id() const { return drawing_properties().attribute(QStringLiteral("id")).toInt(); }
QString Shape::name() const { return drawing_properties().attribute(QStringLiteral("name")); }
void Shape::set_name(const QString& name) { drawing_properties().set_attribute(QStringLiteral("name"), name); }
void Shape::set_description(const QString& text) { drawing_properties().set_attribute(QStringLiteral("descr"), text); }

// Null for a table's graphic frame, which has no p:spPr; callers that need one turn the null into
// a validation error.
XmlElement* Shape::shape_properties() const { return element_->child(QStringLiteral("p:spPr")); }

XmlElement& Shape::transform() const {
    // Shapes, pictures and connectors keep their transform inside p:spPr, a table's frame holds it
    // directly and under the p: prefix. When no transform is there it is created, even for a
    // caller that only reads.
    if (XmlElement* sp_pr = shape_properties()) return sp_pr->get_or_insert(QStringLiteral("a:xfrm"));
    return element_->get_or_insert(QStringLiteral("p:xfrm"));
}

// The frame before rotation and flips. For a connector it is the box around the line, whichever
// corner the line starts in. An offset or extent that is absent leaves the EmuRect fields at their
// defaults.
EmuRect Shape::rect() const {
    const XmlElement& xfrm = transform();
    const XmlElement* off = xfrm.child(QStringLiteral("a:off"));
    const XmlElement* ext = xfrm.child(QStringLiteral("a:ext"));
    EmuRect r;
    if (off) {
        r.x = off->attribute(QStringLiteral("x")).toLongLong();
        r.y = off->attribute(QStringLiteral("y")).toLongLong();
    }
    if (ext) {
        r.cx = ext->attribute(QStringLiteral("cx")).toLongLong();
        r.cy = ext->attribute(QStringLiteral("cy")).toLongLong();
    }
    return r;
}

void Shape::set_rect(const EmuRect& rect) { write_xfrm(transform(), rect); }

void Shape::set_rotation(double degrees) {
    if (!std::isfinite(degrees)) throw OfficeValidationError(QStringLiteral("旋转角度无效。"));
    // Angles are stored in 60000ths of a degree and brought into one turn, 0 to 21599999. The
    // remainder keeps the sign in C++, hence the addition below: -90 gives -5400000, then
    // 16200000, which is 270 degrees; 450 gives 5400000, which is 90. A full turn comes to 0 and
    // drops the attribute.
    qint64 value = std::llround(degrees * 60000) % 21600000;
    if (value < 0) value += 21600000;
    XmlElement& xfrm = transform();
    if (value == 0) {
        xfrm.remove_attribute(QStringLiteral("rot"));
    } else {
        xfrm.set_attribute(QStringLiteral("rot"), value);
    }
}

int Shape::rotation_60000ths() const {
    return transform().attribute(QStringLiteral("rot"), QStringLiteral("0")).toInt();
}

QString Shape::preset_geometry() const {
    const XmlElement* sp_pr = shape_properties();
    const XmlElement* geometry = sp_pr ? sp_pr->child(QStringLiteral("a:prstGeom")) : nullptr;
    return geometry ? geometry->attribute(QStringLiteral("prst")) : QString();
}

// Sets one of the preset's named guides, such as "adj" for the corner radius of roundRect. Entries
// of the same name are removed first, so a repeated call replaces the value instead of listing it
// twice. Freeforms have a:custGeom and tables have no p:spPr, so both throw.
void Shape::set_adjust_value(const QString& name, qint64 value) {
    XmlElement* sp_pr = shape_properties();
    XmlElement* geometry = sp_pr ? sp_pr->child(QStringLiteral("a:prstGeom")) : nullptr;
    if (!geometry) throw OfficeValidationError(QStringLiteral("该对象没有预设形状，无法设置调整值。"));
    XmlElement& list = geometry->get_or_insert(QStringLiteral("a:avLst"));
    for (XmlElement* gd : list.children_named(QStringLiteral("a:gd"))) {
        if (gd->attribute(QStringLiteral("name")) == name) list.remove_child(gd);
    }
    list.append(QStringLiteral("a:gd"))
        .set_attribute(QStringLiteral("name"), name)
        .set_attribute(QStringLiteral("fmla"), QStringLiteral("val ") + QString::number(value));
}

bool Shape::has_text_frame() const { return element_->child(QStringLiteral("p:txBody")) != nullptr; }

TextFrame Shape::text_frame() {
    // Only p:sp may hold text; pictures, connectors and tables throw. The body is created on first
    // use, so code that just wants to know whether there is one should ask has_text_frame().
    if (element_->name() != QStringLiteral("p:sp")) throw OfficeValidationError(QStringLiteral("该对象不能包含文字。"));
    XmlElement* body = element_->child(QStringLiteral("p:txBody"));
    if (!body) body = &add_text_body(*element_, QStringLiteral("p:txBody"));
    return TextFrame(body, slide_);
}

// Returns the colour element for further modifiers. Tables throw here because their fill belongs
// to the cells, set through TableCell::set_fill().
XmlElement& Shape::set_fill(const QString& hex) {
    XmlElement* sp_pr = shape_properties();
    if (!sp_pr) throw OfficeValidationError(QStringLiteral("该对象不能设置填充。"));
    return set_solid_fill(*sp_pr, hex);
}

void Shape::set_no_fill() {
    XmlElement* sp_pr = shape_properties();
    if (!sp_pr) throw OfficeValidationError(QStringLiteral("该对象不能设置填充。"));
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // argument, and hides the free function.
    pptx::set_no_fill(*sp_pr);
}

// The outline element is made on demand and starts empty, which leaves width and colour to the
// shape's style until a setter fills them in.
XmlElement& Shape::line() const {
    XmlElement* sp_pr = shape_properties();
    if (!sp_pr) throw OfficeValidationError(QStringLiteral("该对象不能设置轮廓。"));
    return sp_pr->get_or_insert(QStringLiteral("a:ln"));
}

// The width is in EMU, 12700 to the point, and a negative one is written as 0. The colour goes
// into a:ln as a fill of its own, apart from the fill of the shape.
XmlElement& Shape::set_line(const QString& hex, qint64 width_emu) {
    XmlElement& ln = line();
    ln.set_attribute(QStringLiteral("w"), std::max<qint64>(0, width_emu));
    return set_solid_fill(ln, hex);
}

// The explicit a:noFill inside a:ln switches the outline off; removing a:ln instead would bring
// back the line from the shape's style.
void Shape::set_no_line() {
    XmlElement& ln = line();
    ln.remove_attribute(QStringLiteral("w"));
    pptx::set_no_fill(ln);
}

// Preset and custom dashes exclude each other, so either kind is removed before the new preset
// goes in.
void Shape::set_line_dash(const QString& preset) {
    XmlElement& ln = line();
    ln.remove_children({QStringLiteral("a:prstDash"), QStringLiteral("a:custDash")});
    ln.insert(QStringLiteral("a:prstDash")).set_attribute(QStringLiteral("val"), preset);
}

XmlElement* Shape::style() const { return element_->child(QStringLiteral("p:style")); }

// ---- Picture ----

XmlElement& Picture::blip() const {
    XmlElement* fill = element().child(QStringLiteral("p:blipFill"));
    XmlElement* blip = fill ? fill->child(QStringLiteral("a:blip")) : nullptr;
    if (!blip) throw OfficeCorruptionError(QStringLiteral("图片对象缺少图像引用。"));
    return *blip;
}

// Gives the media's name within the package. Targets are relative to ppt/slides, so
// "../media/image1.png" loses its first three characters and becomes "ppt/media/image1.png",
// undoing the step in Slide::add_picture_media().
QString Picture::media_part() const {
    const QString target = slide().relationship_target(blip().attribute(QStringLiteral("r:embed")));
    return target.startsWith(QStringLiteral("../")) ? QStringLiteral("ppt/") + target.mid(3) : target;
}

void Picture::set_crop(double left, double top, double right, double bottom) {
    for (double v : {left, top, right, bottom}) {
        if (!std::isfinite(v)) throw OfficeValidationError(QStringLiteral("图片裁剪比例无效。"));
    }
    if (left + right >= 1.0 || top + bottom >= 1.0) throw OfficeValidationError(QStringLiteral("图片裁剪比例无效。"));
    XmlElement* fill = element().child(QStringLiteral("p:blipFill"));
    fill->remove_children({QStringLiteral("a:srcRect")});
    // No crop is expressed by having no a:srcRect at all; the old one has just been removed, so a
    // call with four zeros resets the picture.
    if (left == 0 && top == 0 && right == 0 && bottom == 0) return;
    XmlElement& src = fill->insert(QStringLiteral("a:srcRect"));
    // Shares are stored in thousandths of a percent, 0.125 as 12500. A side that rounds to 0 is
    // left out, which means the same.
    const auto put = [&](const QString& key, double fraction) {
        const qint64 value = std::llround(fraction * 100000);
        if (value != 0) src.set_attribute(key, value);
    };
    put(QStringLiteral("l"), left);
    put(QStringLiteral("t"), top);
    put(QStringLiteral("r"), right);
    put(QStringLiteral("b"), bottom);
}

// ---- Connector ----

void Connector::set_head_end(const QString& type) {
    // The head is where the line begins, the tail where it ends, so an arrow pointing at the
    // second point of add_connector() is a tail end. An empty type removes the mark.
    XmlElement& ln = line();
    ln.remove_children({QStringLiteral("a:headEnd")});
    if (!type.isEmpty()) ln.insert(QStringLiteral("a:headEnd")).set_attribute(QStringLiteral("type"), type);
}

void Connector::set_tail_end(const QString& type) {
    XmlElement& ln = line();
    ln.remove_children({QStringLiteral("a:tailEnd")});
    if (!type.isEmpty()) ln.insert(QStringLiteral("a:tailEnd")).set_attribute(QStringLiteral("type"), type);
}

// ---- TableCell ----

XmlElement& TableCell::properties() const { return element_->get_or_insert(QStringLiteral("a:tcPr")); }

// Cells use the a: prefix for their text body where shapes use p:. From there on the same
// TextFrame serves both.
TextFrame TableCell::text_frame() const {
    XmlElement* body = element_->child(QStringLiteral("a:txBody"));
    if (!body) body = &add_text_body(*element_, QStringLiteral("a:txBody"));
    return TextFrame(body, slide_);
}

XmlElement& TableCell::set_fill(const QString& hex) { return set_solid_fill(properties(), hex); }
void TableCell::set_no_fill() { pptx::set_no_fill(properties()); }

XmlElement& TableCell::set_border(CellEdge edge, const QString& hex, qint64 width_emu) {
    // In the order of CellEdge: left, right, top, bottom. The edge's old line is removed whole, so
    // no dash or other detail of it survives in the new one.
    static const char* names[] = {"a:lnL", "a:lnR", "a:lnT", "a:lnB"};
    const QString name = QString::fromLatin1(names[static_cast<int>(edge)]);
    XmlElement& tc_pr = properties();
    tc_pr.remove_children({name});
    XmlElement& ln = tc_pr.insert(name);
    ln.set_attribute(QStringLiteral("w"), std::max<qint64>(0, width_emu));
    set_solid_fill(ln, hex);
    ln.insert(QStringLiteral("a:prstDash")).set_attribute(QStringLiteral("val"), QStringLiteral("solid"));
    return ln;
}

void TableCell::set_margins(qint64 left, qint64 top, qint64 right, qint64 bottom) {
    properties()
        .set_attribute(QStringLiteral("marL"), left)
        .set_attribute(QStringLiteral("marR"), right)
        .set_attribute(QStringLiteral("marT"), top)
        .set_attribute(QStringLiteral("marB"), bottom);
}

void TableCell::set_anchor(TextAnchor anchor) {
    properties().set_attribute(QStringLiteral("anchor"), anchor_value(anchor));
}

// A cell that spans a single column has no attribute, so an absent one counts as 1; the same goes
// for rows.
int TableCell::grid_span() const {
    return element_->attribute(QStringLiteral("gridSpan"), QStringLiteral("1")).toInt();
}
int TableCell::row_span() const { return element_->attribute(QStringLiteral("rowSpan"), QStringLiteral("1")).toInt(); }
// True for a cell covered by a merged neighbour. It is still in the XML, and the text it holds is
// not shown.
bool TableCell::is_spanned() const {
    return element_->attribute(QStringLiteral("hMerge")) == QStringLiteral("1") ||
           element_->attribute(QStringLiteral("vMerge")) == QStringLiteral("1");
}

// ---- Table ----

XmlElement& Table::table_element() const {
    // The table lies a few levels down, inside a:graphic and a:graphicData; the loop returns at
    // the first match.
    for (XmlElement* tbl : element().descendants(QStringLiteral("a:tbl"))) return *tbl;
    throw OfficeCorruptionError(QStringLiteral("表格对象缺少表格内容。"));
}

int Table::row_count() const { return static_cast<int>(table_element().children_named(QStringLiteral("a:tr")).size()); }

int Table::column_count() const {
    const XmlElement* grid = table_element().child(QStringLiteral("a:tblGrid"));
    return grid ? static_cast<int>(grid->children_named(QStringLiteral("a:gridCol")).size()) : 0;
}

XmlElement& Table::row_element(int row) const {
    const auto rows = table_element().children_named(QStringLiteral("a:tr"));
    if (row < 0 || row >= rows.size()) throw OfficeValidationError(QStringLiteral("表格行不存在：%1").arg(row));
    return *rows[row];
}

// Covered cells keep their a:tc, so row and column are positions in the grid and do not shift
// after a merge.
TableCell Table::cell(int row, int column) const {
    const auto cells = row_element(row).children_named(QStringLiteral("a:tc"));
    if (column < 0 || column >= cells.size())
        throw OfficeValidationError(QStringLiteral("表格列不存在：%1").arg(column));
    return TableCell(cells[column], &slide());
}

void Table::set_column_width(int column, qint64 width_emu) {
    const auto columns =
        table_element().child(QStringLiteral("a:tblGrid"))->children_named(QStringLiteral("a:gridCol"));
    if (column < 0 || column >= columns.size())
        throw OfficeValidationError(QStringLiteral("表格列不存在：%1").arg(column));
    columns[column]->set_attribute(QStringLiteral("w"), std::max<qint64>(0, width_emu));
    // The frame's width is the sum of its columns, so it is added up again after each change:
    // columns of 100, 100 and 100 with the second set to 150 give a frame of 350. The other
    // columns keep their widths and those to the right move along.
    qint64 total = 0;
    for (const XmlElement* c : columns) total += c->attribute(QStringLiteral("w")).toLongLong();
    transform().get_or_insert(QStringLiteral("a:ext")).set_attribute(QStringLiteral("cx"), total);
}

// Like set_column_width(), but for the frame's height: the other rows keep their size and the
// total is written back to the extent.
void Table::set_row_height(int row, qint64 height_emu) {
    row_element(row).set_attribute(QStringLiteral("h"), std::max<qint64>(0, height_emu));
    qint64 total = 0;
    for (const XmlElement* r : table_element().children_named(QStringLiteral("a:tr")))
        total += r->attribute(QStringLiteral("h")).toLongLong();
    transform().get_or_insert(QStringLiteral("a:ext")).set_attribute(QStringLiteral("cy"), total);
}

qint64 Table::column_width(int column) const {
    const auto columns =
        table_element().child(QStringLiteral("a:tblGrid"))->children_named(QStringLiteral("a:gridCol"));
    if (column < 0 || column >= columns.size())
        throw OfficeValidationError(QStringLiteral("表格列不存在：%1").arg(column));
    return columns[column]->attribute(QStringLiteral("w")).toLongLong();
}

qint64 Table::row_height(int row) const { return row_element(row).attribute(QStringLiteral("h")).toLongLong(); }

// The four indexes are inclusive and count from 0. The checks are all done before the first write,
// so a call that throws leaves the table unchanged.
void Table::merge(int first_row, int first_column, int last_row, int last_column) {
    if (first_row < 0 || first_column < 0 || last_row < first_row || last_column < first_column ||
        last_row >= row_count() || last_column >= column_count()) {
        throw OfficeValidationError(QStringLiteral("表格合并范围无效。"));
    }
    // A range that touches an earlier merge is refused even if it would cover that merge entirely,
    // since the span counts of the two would contradict each other.
    for (int r = first_row; r <= last_row; ++r) {
        for (int c = first_column; c <= last_column; ++c) {
            const TableCell target = cell(r, c);
            if (target.is_spanned() || target.grid_span() > 1 || target.row_span() > 1) {
                throw OfficeValidationError(QStringLiteral("表格合并范围与已合并的单元格重叠。"));
            }
        }
    }
    // A single cell needs no marks; this comes after the checks, so a bad index or a cell already
    // merged still throws.
    if (first_row == last_row && first_column == last_column) return;
    // For rows 0 to 1 and columns 0 to 2 the first cell gets gridSpan 3 and rowSpan 2. Cells (0,1)
    // and (0,2) get hMerge, (1,0) gets vMerge, and (1,1) and (1,2) get both. The covered cells
    // keep their text in the XML.
    XmlElement& origin = cell(first_row, first_column).element();
    if (last_column > first_column) origin.set_attribute(QStringLiteral("gridSpan"), last_column - first_column + 1);
    if (last_row > first_row) origin.set_attribute(QStringLiteral("rowSpan"), last_row - first_row + 1);
    for (int r = first_row; r <= last_row; ++r) {
        for (int c = first_column; c <= last_column; ++c) {
            if (r == first_row && c == first_column) continue;
            XmlElement& e = cell(r, c).element();
            if (c > first_column) e.set_attribute(QStringLiteral("hMerge"), QStringLiteral("1"));
            if (r > first_row) e.set_attribute(QStringLiteral("vMerge"), QStringLiteral("1"));
        }
    }
}

// ---- Slide ----

Slide::Slide(Presentation* presentation, int number)
    : presentation_(presentation), number_(number), root_(std::make_unique<XmlElement>(QStringLiteral("p:sld"))) {
    // The content comes before the colour map, as the schema orders them. The layout takes rId1,
    // so the first picture or link on a slide becomes rId2.
    add_empty_group_tree(root_->append(QStringLiteral("p:cSld")));
    add_master_color_mapping(*root_);
    relationships_.push_back({QStringLiteral("rId1"), REL_BASE + QStringLiteral("slideLayout"),
                              QStringLiteral("../slideLayouts/slideLayout1.xml"), false});
}

XmlElement& Slide::shape_tree() const {
    // Dereferenced without a check because the constructor creates both elements, and
    // set_background() replaces only the p:bg beside the tree.
    return *root_->child(QStringLiteral("p:cSld"))->child(QStringLiteral("p:spTree"));
}

// Ids only go up, which keeps them unique within the slide.
int Slide::next_id() { return next_shape_id_++; }

// Objects are painted in tree order, so whatever is added later lies on top.
XmlElement& Slide::add_object(const QString& tag) { return shape_tree().append(tag); }

// Gives the object its id and an English name made of the label and the id less one: with the root
// group holding id 1, an object with id 2 becomes "Rectangle 1". The caller adds the remaining
// non-visual children after it.
XmlElement& Slide::add_non_visual(XmlElement& object, const QString& tag, const QString& name) {
    XmlElement& nv = object.append(tag);
    const int id = next_id();
    add(nv, QStringLiteral("p:cNvPr"),
        {{QStringLiteral("id"), QString::number(id)}, {QStringLiteral("name"), name + u' ' + QString::number(id - 1)}});
    return nv;
}

Shape Slide::add_shape(ShapeGeometry geometry, const EmuRect& rect) {
    // Both arrays are indexed by ShapeGeometry, so they must keep its order and grow together with
    // it.
    static const char* presets[] = {"rect", "roundRect", "ellipse"};
    static const char* labels[] = {"Rectangle", "Rounded Rectangle", "Oval"};
    const int kind = static_cast<int>(geometry);
    XmlElement& sp = add_object(QStringLiteral("p:sp"));
    XmlElement& nv = add_non_visual(sp, QStringLiteral("p:nvSpPr"), QString::fromLatin1(labels[kind]));
    add(nv, QStringLiteral("p:cNvSpPr"));
    add(nv, QStringLiteral("p:nvPr"));
    XmlElement& sp_pr = sp.insert(QStringLiteral("p:spPr"));
    write_xfrm(sp_pr.insert(QStringLiteral("a:xfrm")), rect);
    add_preset_geometry(sp_pr, QString::fromLatin1(presets[kind]));
    add_shape_style(sp, false);
    XmlElement& body = add_text_body(sp, QStringLiteral("p:txBody"));
    // Text in a drawn shape is centred both ways, and the style's font reference colours it lt1 to
    // stand out from the accent fill.
    body.child(QStringLiteral("a:bodyPr"))
        ->set_attribute(QStringLiteral("rtlCol"), QStringLiteral("0"))
        .set_attribute(QStringLiteral("anchor"), QStringLiteral("ctr"));
    body.child(QStringLiteral("a:p"))
        ->get_or_insert(QStringLiteral("a:pPr"))
        .set_attribute(QStringLiteral("algn"), QStringLiteral("ctr"));
    return Shape(&sp, this);
}

Shape Slide::add_text_box(const EmuRect& rect) {
    // A text box is an ordinary p:sp marked with txBox. It has no style element, so no outline or
    // accent colour comes from the theme and its text follows the default text style. The geometry
    // is still needed for the frame, and the fill is switched off explicitly.
    XmlElement& sp = add_object(QStringLiteral("p:sp"));
    XmlElement& nv = add_non_visual(sp, QStringLiteral("p:nvSpPr"), QStringLiteral("TextBox"));
    add(nv, QStringLiteral("p:cNvSpPr"), {{QStringLiteral("txBox"), QStringLiteral("1")}});
    add(nv, QStringLiteral("p:nvPr"));
    XmlElement& sp_pr = sp.insert(QStringLiteral("p:spPr"));
    write_xfrm(sp_pr.insert(QStringLiteral("a:xfrm")), rect);
    add_preset_geometry(sp_pr, QStringLiteral("rect"));
    sp_pr.insert(QStringLiteral("a:noFill"));
    XmlElement& body = add_text_body(sp, QStringLiteral("p:txBody"));
    body.child(QStringLiteral("a:bodyPr"))
        ->set_attribute(QStringLiteral("wrap"), QStringLiteral("square"))
        .set_attribute(QStringLiteral("rtlCol"), QStringLiteral("0"));
    return Shape(&sp, this);
}

// Reads the whole picture into memory, where the presentation holds it until the end of its life.
// add_picture_file() keeps just the path and suits large pictures better, as long as the file
// stays in place until the deck is saved.
Picture Slide::add_picture(const QString& path, const EmuRect& rect) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw OfficeIoError(QStringLiteral("图片无法读取：%1").arg(path));
    const QByteArray data = file.readAll();
    // readAll() returns what it got before an error, so without this check a picture cut short
    // could be embedded.
    if (file.error() != QFile::NoError) throw OfficeIoError(QStringLiteral("图片无法读取：%1").arg(path));
    return add_picture_data(data, rect, QFileInfo(path).fileName());
}

Picture Slide::add_picture_data(const QByteArray& data, const EmuRect& rect, const QString& label) {
    return add_picture_media(presentation_->add_media(data, label), rect, label);
}

Picture Slide::add_picture_file(const QString& path, const EmuRect& rect) {
    const QString label = QFileInfo(path).fileName();
    return add_picture_media(presentation_->add_media_file(path, label), rect, label);
}

Picture Slide::add_picture_media(const QString& media, const EmuRect& rect, const QString& label) {
    const QString target = QStringLiteral("../") + media.mid(4);  // "ppt/media/x" -> "../media/x"
    QString id;
    // A picture used twice on one slide shares one relationship. Since equal images already share
    // a media part, comparing targets is enough. External entries are skipped because their
    // targets are not package paths.
    for (const Relationship& r : relationships_) {
        if (!r.external && r.target == target) id = r.id;
    }
    if (id.isEmpty()) id = add_relationship(REL_BASE + QStringLiteral("image"), target, false);

    XmlElement& pic = add_object(QStringLiteral("p:pic"));
    XmlElement& nv = add_non_visual(pic, QStringLiteral("p:nvPicPr"), QStringLiteral("Picture"));
    // The file name serves as the first alternative text, which screen readers speak;
    // Shape::set_description() replaces it.
    if (!label.isEmpty()) nv.child(QStringLiteral("p:cNvPr"))->set_attribute(QStringLiteral("descr"), label);
    add(add(nv, QStringLiteral("p:cNvPicPr")), QStringLiteral("a:picLocks"),
        {{QStringLiteral("noChangeAspect"), QStringLiteral("1")}});
    add(nv, QStringLiteral("p:nvPr"));
    XmlElement& fill = pic.append(QStringLiteral("p:blipFill"));
    fill.insert(QStringLiteral("a:blip")).set_attribute(QStringLiteral("r:embed"), id);
    // Stretches the image over the whole frame, so the caller's rectangle decides the proportions.
    // The aspect lock above only affects resizing by hand in an editor.
    add(fill.insert(QStringLiteral("a:stretch")), QStringLiteral("a:fillRect"));
    XmlElement& sp_pr = pic.append(QStringLiteral("p:spPr"));
    write_xfrm(sp_pr.insert(QStringLiteral("a:xfrm")), rect);
    add_preset_geometry(sp_pr, QStringLiteral("rect"));
    return Picture(&pic, this);
}

Connector Slide::add_connector(qint64 begin_x, qint64 begin_y, qint64 end_x, qint64 end_y) {
    XmlElement& cxn = add_object(QStringLiteral("p:cxnSp"));
    XmlElement& nv = add_non_visual(cxn, QStringLiteral("p:nvCxnSpPr"), QStringLiteral("Connector"));
    add(nv, QStringLiteral("p:cNvCxnSpPr"));
    add(nv, QStringLiteral("p:nvPr"));
    XmlElement& sp_pr = cxn.insert(QStringLiteral("p:spPr"));
    XmlElement& xfrm = sp_pr.insert(QStringLiteral("a:xfrm"));
    // The frame spans the two points; flips say which corner the line starts in.
    if (end_x < begin_x) xfrm.set_attribute(QStringLiteral("flipH"), QStringLiteral("1"));
    if (end_y < begin_y) xfrm.set_attribute(QStringLiteral("flipV"), QStringLiteral("1"));
    // From (300, 200) to (100, 500) the frame is at (100, 200) with size 200 by 300, and flipH is
    // set because the line runs leftwards. A level or upright line gives a frame with one side of
    // 0, which is allowed.
    write_xfrm(xfrm, {std::min(begin_x, end_x), std::min(begin_y, end_y), std::abs(end_x - begin_x),
                      std::abs(end_y - begin_y)});
    add_preset_geometry(sp_pr, QStringLiteral("line"));
    add_shape_style(cxn, true);
    return Connector(&cxn, this);
}

Shape Slide::add_freeform(const std::vector<FreeformPoint>& points, qint64 origin_x, qint64 origin_y,
                          double emu_per_unit_x, double emu_per_unit_y, bool closed) {
    // Points are in the caller's own units and the two scales turn them into EMU. All input is
    // checked before anything is added, so a call that throws leaves no half-built shape on the
    // slide.
    if (points.size() < 2) throw OfficeValidationError(QStringLiteral("自由曲线至少需要两个点。"));
    if (!std::isfinite(emu_per_unit_x) || !std::isfinite(emu_per_unit_y) || emu_per_unit_x <= 0 ||
        emu_per_unit_y <= 0) {
        throw OfficeValidationError(QStringLiteral("自由曲线的比例无效。"));
    }
    // Starts from the first point rather than from 0; otherwise a curve lying wholly at positive
    // coordinates would get a box reaching back to the origin.
    qint64 min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
    for (const FreeformPoint& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    const qint64 width = max_x - min_x;
    const qint64 height = max_y - min_y;
    XmlElement& sp = add_object(QStringLiteral("p:sp"));
    XmlElement& nv = add_non_visual(sp, QStringLiteral("p:nvSpPr"), QStringLiteral("Freeform"));
    add(nv, QStringLiteral("p:cNvSpPr"));
    add(nv, QStringLiteral("p:nvPr"));
    XmlElement& sp_pr = sp.insert(QStringLiteral("p:spPr"));
    // The frame takes the scaled box while the path keeps the caller's units, shifted to start at
    // 0. For points (10, 20) and (110, 70), a scale of 100 and an origin of 0, the frame is at
    // (1000, 2000) with size 10000 by 5000, and the path is 100 by 50 and runs from (0, 0) to
    // (100, 50). The reader scales the path to the frame, so points are not rounded one by one.
    write_xfrm(sp_pr.insert(QStringLiteral("a:xfrm")),
               {origin_x + std::llround(min_x * emu_per_unit_x), origin_y + std::llround(min_y * emu_per_unit_y),
                std::llround(width * emu_per_unit_x), std::llround(height * emu_per_unit_y)});
    XmlElement& geometry = sp_pr.insert(QStringLiteral("a:custGeom"));
    // Custom geometry has a fixed order: these four lists, which stay empty here, then the text
    // rectangle and the paths.
    for (const QString& name : {QStringLiteral("a:avLst"), QStringLiteral("a:gdLst"), QStringLiteral("a:ahLst"),
                                QStringLiteral("a:cxnLst")}) {
        geometry.append(name);
    }
    // The values are names of built-in guides for the shape's own edges, so text may use the whole
    // box.
    add(geometry, QStringLiteral("a:rect"),
        {{QStringLiteral("l"), QStringLiteral("l")},
         {QStringLiteral("t"), QStringLiteral("t")},
         {QStringLiteral("r"), QStringLiteral("r")},
         {QStringLiteral("b"), QStringLiteral("b")}});
    XmlElement& path = add(add(geometry, QStringLiteral("a:pathLst")), QStringLiteral("a:path"),
                           {{QStringLiteral("w"), num(width)}, {QStringLiteral("h"), num(height)}});
    for (size_t i = 0; i < points.size(); ++i) {
        XmlElement& step = path.append(i == 0 ? QStringLiteral("a:moveTo") : QStringLiteral("a:lnTo"));
        add(step, QStringLiteral("a:pt"),
            {{QStringLiteral("x"), num(points[i].x - min_x)}, {QStringLiteral("y"), num(points[i].y - min_y)}});
    }
    if (closed) path.append(QStringLiteral("a:close"));
    add_shape_style(sp, false);
    return Shape(&sp, this);
}

Table Slide::add_table(int rows, int columns, const EmuRect& rect) {
    // The upper bounds keep a mistaken count from building a huge tree: at most a million cells,
    // each with its own text body.
    if (rows < 1 || columns < 1 || rows > 1000 || columns > 1000) {
        throw OfficeValidationError(QStringLiteral("表格行列数无效：%1 × %2").arg(rows).arg(columns));
    }
    XmlElement& frame = add_object(QStringLiteral("p:graphicFrame"));
    XmlElement& nv = add_non_visual(frame, QStringLiteral("p:nvGraphicFramePr"), QStringLiteral("Table"));
    add(add(nv, QStringLiteral("p:cNvGraphicFramePr")), QStringLiteral("a:graphicFrameLocks"),
        {{QStringLiteral("noGrp"), QStringLiteral("1")}});
    add(nv, QStringLiteral("p:nvPr"));
    write_xfrm(frame.append(QStringLiteral("p:xfrm")), rect);
    // The URI tells the reader what the generic graphic frame contains; the a:tbl inside is only
    // understood together with it.
    XmlElement& data = add(add(frame, QStringLiteral("a:graphic")), QStringLiteral("a:graphicData"),
                           {{QStringLiteral("uri"), TABLE_URI}});
    XmlElement& tbl = data.append(QStringLiteral("a:tbl"));
    add(tbl, QStringLiteral("a:tblPr"),
        {{QStringLiteral("firstRow"), QStringLiteral("1")}, {QStringLiteral("bandRow"), QStringLiteral("1")}});
    XmlElement& grid = tbl.append(QStringLiteral("a:tblGrid"));
    // Split evenly; the last column and row take the remainder so the sums match the frame.
    for (int c = 0; c < columns; ++c) {
        // A width of 100 over three columns gives 33, 33 and 34, so set_column_width() later
        // starts from sums that agree with the frame.
        const qint64 w = c + 1 < columns ? rect.cx / columns : rect.cx - (rect.cx / columns) * (columns - 1);
        add(grid, QStringLiteral("a:gridCol"), {{QStringLiteral("w"), num(w)}});
    }
    for (int r = 0; r < rows; ++r) {
        const qint64 h = r + 1 < rows ? rect.cy / rows : rect.cy - (rect.cy / rows) * (rows - 1);
        XmlElement& tr = add(tbl, QStringLiteral("a:tr"), {{QStringLiteral("h"), num(h)}});
        for (int c = 0; c < columns; ++c) {
            XmlElement& tc = tr.append(QStringLiteral("a:tc"));
            // Even an empty cell needs a text body with one paragraph, followed by its properties.
            add_text_body(tc, QStringLiteral("a:txBody"));
            tc.insert(QStringLiteral("a:tcPr"));
        }
    }
    return Table(&frame, this);
}

QList<Shape> Slide::shapes() const {
    QList<Shape> list;
    // Returns the objects from back to front. The tree also holds the root group's own properties,
    // which the name test skips. A group counts as one shape and its members are not listed.
    for (const auto& child : shape_tree().children()) {
        const QString& n = child->name();
        if (n == QStringLiteral("p:sp") || n == QStringLiteral("p:pic") || n == QStringLiteral("p:cxnSp") ||
            n == QStringLiteral("p:graphicFrame") || n == QStringLiteral("p:grpSp")) {
            // The handles can change the slide, so they need a non-const pointer even though
            // listing the shapes changes nothing.
            list.append(Shape(child.get(), const_cast<Slide*>(this)));
        }
    }
    return list;
}

XmlElement& Slide::set_background(const QString& hex) {
    // The background must stand before the shape tree, which exists already, so it is inserted
    // rather than appended. The new one replaces the old, and within p:bgPr the fill comes before
    // the effect list.
    XmlElement& c_sld = *root_->child(QStringLiteral("p:cSld"));
    c_sld.remove_children({QStringLiteral("p:bg")});
    XmlElement& properties = c_sld.insert(QStringLiteral("p:bg")).append(QStringLiteral("p:bgPr"));
    XmlElement& color = set_solid_fill(properties, hex);
    properties.insert(QStringLiteral("a:effectLst"));
    return color;
}

QString Slide::add_relationship(const QString& type, const QString& target, bool external) {
    // Ids follow the list's length: with the layout alone in it, the next is rId2. This stays
    // unique because entries are only ever added; code that removed one would have to number them
    // differently.
    const QString id = QStringLiteral("rId") + QString::number(relationships_.size() + 1);
    relationships_.push_back({id, type, target, external});
    return id;
}

QString Slide::relationship_target(const QString& id) const {
    // An unknown id gives a null string instead of an error, which Run::hyperlink() passes on as
    // "no link".
    for (const Relationship& r : relationships_) {
        if (r.id == id) return r.target;
    }
    return {};
}

QString Slide::part_name() const { return QStringLiteral("ppt/slides/slide%1.xml").arg(number_); }

QByteArray Slide::xml() const { return write_xml_document(*root_); }

QByteArray Slide::relationships_xml() const {
    QList<std::tuple<QString, QString, QString, bool>> rels;
    for (const Relationship& r : relationships_) rels.append({r.id, r.type, r.target, r.external});
    return relationships_document(rels);
}

// ---- Presentation ----

Presentation::Presentation() : slide_width_(12192000), slide_height_(6858000) {}
Presentation::~Presentation() = default;

void Presentation::set_slide_size(qint64 width_emu, qint64 height_emu) {
    // Both edges are checked before either is stored, so a bad height does not leave a new width
    // behind. Objects already on the slides are neither moved nor scaled.
    const auto valid = [](qint64 v) { return v >= MIN_SLIDE_EDGE_EMU && v <= MAX_SLIDE_EDGE_EMU; };
    if (!valid(width_emu) || !valid(height_emu)) {
        throw OfficeValidationError(QStringLiteral("幻灯片尺寸超出范围：%1 × %2 EMU").arg(width_emu).arg(height_emu));
    }
    slide_width_ = width_emu;
    slide_height_ = height_emu;
}

Slide& Presentation::add_slide() {
    // Slides are numbered from 1, and the number names the part: slide1.xml. Each slide is
    // allocated on its own, so the returned reference stays good while more are added, and each
    // keeps a pointer to this presentation for its media.
    slides_.push_back(std::make_unique<Slide>(this, static_cast<int>(slides_.size()) + 1));
    return *slides_.back();
}

const Presentation::Media* Presentation::find_media(const QString& digest) const {
    for (const Media& m : media_) {
        if (m.digest == digest) return &m;
    }
    return nullptr;
}

QString Presentation::push_media(Media media, const QString& extension) {
    // The number counts media of all types together, so a PNG followed by a JPEG gives image1.png
    // and image2.jpeg.
    media.part_name = QStringLiteral("ppt/media/image%1.%2").arg(media_.size() + 1).arg(extension);
    media_.push_back(std::move(media));
    return media_.back().part_name;
}

QString Presentation::add_media(const QByteArray& data, const QString& label) {
    // Looks for the same content before probing the format, so a picture used again costs one hash
    // and returns the existing part, whatever its label.
    const QString digest = sha256_hex(data);
    for (const Media& m : media_) {
        if (m.digest != digest) continue;
        // A file-backed medium of the same digest holds the same bytes.
        if (!m.source_path.isEmpty() || m.data == data) return m.part_name;
    }
    const auto format = media_format(data);
    if (!format) {
        throw OfficeValidationError(
            QStringLiteral("图片无法读取或格式不受支持：%1").arg(label.isEmpty() ? QStringLiteral("图片") : label));
    }
    Media media;
    media.extension = format->extension;
    media.content_type = format->content_type;
    media.compress = format->compress;
    media.data = data;
    media.digest = digest;
    return push_media(std::move(media), format->extension);
}

MediaFileDigest digest_media_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw OfficeIoError(QStringLiteral("图片无法读取：%1").arg(path));
    // One pass over the file: the first block also tells the format.
    Sha256Hasher hasher;
    // The format stays unset if the probe fails and the digest is still worked out, so the
    // function throws only when the file cannot be read. An empty file yields no block, hence no
    // format, which add_media_file() then refuses.
    MediaFileDigest result;
    QByteArray block(HASH_BLOCK_BYTES, Qt::Uninitialized);
    for (bool first = true;; first = false) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0) throw OfficeIoError(QStringLiteral("图片无法读取：%1").arg(path));
        if (n == 0) break;
        // The probe looks at the read buffer without copying it, which holds only until the next
        // read() overwrites it; it must be finished within this pass.
        if (first) {
            try {
                result.format = probe_image_data(QByteArray::fromRawData(block.constData(), n)).format;
            } catch (const ImageCodecError&) {
            }
        }
        hasher.update(block.constData(), n);
    }
    result.sha256 = hasher.hex();
    return result;
}

QString Presentation::add_media_file(const QString& path, const QString& label) {
    return add_media_file(path, label, digest_media_file(path));
}

QString Presentation::add_media_file(const QString& path, const QString& label, const MediaFileDigest& known) {
    const QString shown = label.isEmpty() ? QFileInfo(path).fileName() : label;
    // The digest must describe the file as it is now, as nothing here checks it again. When it
    // matches a known medium the file is not opened at all.
    if (const Media* media = find_media(known.sha256)) return media->part_name;
    auto format = known.format ? media_format_of(*known.format) : std::nullopt;
    if (!format) {
        // A header larger than the first block (a long EXIF segment) needs the file itself.
        try {
            format = media_format_of(probe_image(path).format);
        } catch (const ImageCodecError&) {
        }
    }
    if (!format) throw OfficeValidationError(QStringLiteral("图片无法读取或格式不受支持：%1").arg(shown));
    Media media;
    media.extension = format->extension;
    media.content_type = format->content_type;
    media.compress = format->compress;
    // Made absolute so that a change of working directory before saving does not matter. Only the
    // path is kept and data stays empty, so the file has to remain unchanged until the deck has
    // been written.
    media.source_path = QFileInfo(path).absoluteFilePath();
    media.digest = known.sha256;
    return push_media(std::move(media), format->extension);
}

// Builds all parts from the current state and changes nothing, so it can run again after further
// edits. The names in the content types, the relationship targets and the entry names must agree;
// a part renamed here has to be renamed in all three.
std::vector<ZipEntry> Presentation::package_entries() const {
    std::vector<ZipEntry> entries;

    XmlElement types(QStringLiteral("Types"));
    // An extension may be declared once, so ten PNG pictures still give one entry. All defaults
    // are added before the overrides, while the children still are defaults only.
    const auto add_default = [&](const QString& extension, const QString& type) {
        for (const auto& child : types.children()) {
            if (child->attribute(QStringLiteral("Extension")) == extension) return;
        }
        add(types, QStringLiteral("Default"),
            {{QStringLiteral("Extension"), extension}, {QStringLiteral("ContentType"), type}});
    };
    add_default(QStringLiteral("rels"), QStringLiteral("application/vnd.openxmlformats-package.relationships+xml"));
    add_default(QStringLiteral("xml"), QStringLiteral("application/xml"));
    for (const Media& m : media_) add_default(m.extension, m.content_type);
    // Names in the content types start with a slash, the names of the zip entries do not.
    const auto add_override = [&](const QString& part, const QString& type) {
        add(types, QStringLiteral("Override"),
            {{QStringLiteral("PartName"), u'/' + part}, {QStringLiteral("ContentType"), type}});
    };
    add_override(QStringLiteral("ppt/presentation.xml"), CT_PML + QStringLiteral("presentation.main+xml"));
    add_override(QStringLiteral("ppt/slideMasters/slideMaster1.xml"), CT_PML + QStringLiteral("slideMaster+xml"));
    add_override(QStringLiteral("ppt/slideLayouts/slideLayout1.xml"), CT_PML + QStringLiteral("slideLayout+xml"));
    for (const auto& slide : slides_) add_override(slide->part_name(), CT_PML + QStringLiteral("slide+xml"));
    add_override(QStringLiteral("ppt/theme/theme1.xml"),
                 QStringLiteral("application/vnd.openxmlformats-officedocument.theme+xml"));
    add_override(QStringLiteral("ppt/presProps.xml"), CT_PML + QStringLiteral("presProps+xml"));
    add_override(QStringLiteral("ppt/viewProps.xml"), CT_PML + QStringLiteral("viewProps+xml"));
    add_override(QStringLiteral("ppt/tableStyles.xml"), CT_PML + QStringLiteral("tableStyles+xml"));
    add_override(QStringLiteral("docProps/core.xml"),
                 QStringLiteral("application/vnd.openxmlformats-package.core-properties+xml"));
    add_override(QStringLiteral("docProps/app.xml"),
                 QStringLiteral("application/vnd.openxmlformats-officedocument.extended-properties+xml"));
    entries.push_back({QStringLiteral("[Content_Types].xml"), write_xml_document(types, {{QString(), NS_CT}}), true});

    entries.push_back(
        {QStringLiteral("_rels/.rels"),
         relationships_document(
             {{QStringLiteral("rId1"), REL_BASE + QStringLiteral("officeDocument"),
               QStringLiteral("ppt/presentation.xml"), false},
              {QStringLiteral("rId2"),
               QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties"),
               QStringLiteral("docProps/core.xml"), false},
              {QStringLiteral("rId3"), REL_BASE + QStringLiteral("extended-properties"),
               QStringLiteral("docProps/app.xml"), false}}),
         true});

    // presentation.xml and its relationships
    QList<std::tuple<QString, QString, QString, bool>> rels = {
        {QStringLiteral("rId1"), REL_BASE + QStringLiteral("slideMaster"),
         QStringLiteral("slideMasters/slideMaster1.xml"), false},
        {QStringLiteral("rId2"), REL_BASE + QStringLiteral("presProps"), QStringLiteral("presProps.xml"), false},
        {QStringLiteral("rId3"), REL_BASE + QStringLiteral("viewProps"), QStringLiteral("viewProps.xml"), false},
        {QStringLiteral("rId4"), REL_BASE + QStringLiteral("theme"), QStringLiteral("theme/theme1.xml"), false},
        {QStringLiteral("rId5"), REL_BASE + QStringLiteral("tableStyles"), QStringLiteral("tableStyles.xml"), false}};
    // The schema fixes the order of the children below: master list, slide list, slide size, notes
    // size, default text style.
    XmlElement presentation(QStringLiteral("p:presentation"));
    presentation.set_attribute(QStringLiteral("saveSubsetFonts"), QStringLiteral("1"));
    add(add(presentation, QStringLiteral("p:sldMasterIdLst")), QStringLiteral("p:sldMasterId"),
        {{QStringLiteral("id"), QStringLiteral("2147483648")}, {QStringLiteral("r:id"), QStringLiteral("rId1")}});
    // A deck without slides leaves the list out altogether.
    if (!slides_.empty()) {
        XmlElement& list = presentation.append(QStringLiteral("p:sldIdLst"));
        for (const auto& slide : slides_) {
            // Five relationships come before the slides, so the first slide is rId6 and the
            // numbering carries on from there. Adding a fixed one above shifts these by itself.
            const QString id = QStringLiteral("rId") + QString::number(rels.size() + 1);
            rels.append({id, REL_BASE + QStringLiteral("slide"),
                         QStringLiteral("slides/slide%1.xml").arg(slide->number()), false});
            // Slide ids must be 256 or more, so slide 1 gets 256.
            add(list, QStringLiteral("p:sldId"),
                {{QStringLiteral("id"), QString::number(255 + slide->number())}, {QStringLiteral("r:id"), id}});
        }
    }
    add(presentation, QStringLiteral("p:sldSz"),
        {{QStringLiteral("cx"), num(slide_width_)}, {QStringLiteral("cy"), num(slide_height_)}});
    add(presentation, QStringLiteral("p:notesSz"),
        {{QStringLiteral("cx"), QStringLiteral("6858000")}, {QStringLiteral("cy"), QStringLiteral("9144000")}});
    XmlElement& text_style = presentation.append(QStringLiteral("p:defaultTextStyle"));
    XmlElement& def = text_style.append(QStringLiteral("a:lvl1pPr")).insert(QStringLiteral("a:defRPr"));
    def.set_attribute(QStringLiteral("lang"), QStringLiteral("zh-CN"));
    def.insert(QStringLiteral("a:latin")).set_attribute(QStringLiteral("typeface"), QStringLiteral("+mn-lt"));
    def.insert(QStringLiteral("a:ea")).set_attribute(QStringLiteral("typeface"), QStringLiteral("+mn-ea"));
    entries.push_back({QStringLiteral("ppt/presentation.xml"), write_xml_document(presentation), true});
    entries.push_back({QStringLiteral("ppt/_rels/presentation.xml.rels"), relationships_document(rels), true});

    entries.push_back({QStringLiteral("ppt/slideMasters/slideMaster1.xml"), master_xml(), true});
    // rId1 has to be the layout, because the layout list in master_xml() refers to it by that id.
    // The theme is found by its type, not by its number.
    entries.push_back({QStringLiteral("ppt/slideMasters/_rels/slideMaster1.xml.rels"),
                       relationships_document({{QStringLiteral("rId1"), REL_BASE + QStringLiteral("slideLayout"),
                                                QStringLiteral("../slideLayouts/slideLayout1.xml"), false},
                                               {QStringLiteral("rId2"), REL_BASE + QStringLiteral("theme"),
                                                QStringLiteral("../theme/theme1.xml"), false}}),
                       true});
    entries.push_back({QStringLiteral("ppt/slideLayouts/slideLayout1.xml"), layout_xml(), true});
    entries.push_back({QStringLiteral("ppt/slideLayouts/_rels/slideLayout1.xml.rels"),
                       relationships_document({{QStringLiteral("rId1"), REL_BASE + QStringLiteral("slideMaster"),
                                                QStringLiteral("../slideMasters/slideMaster1.xml"), false}}),
                       true});
    entries.push_back({QStringLiteral("ppt/theme/theme1.xml"), theme_xml(), true});
    entries.push_back({QStringLiteral("ppt/presProps.xml"), simple_document(QStringLiteral("p:presentationPr")), true});
    entries.push_back({QStringLiteral("ppt/viewProps.xml"), view_properties_xml(), true});
    entries.push_back({QStringLiteral("ppt/tableStyles.xml"), table_styles_xml(), true});
    for (const auto& slide : slides_) {
        entries.push_back({slide->part_name(), slide->xml(), true});
        entries.push_back({QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(slide->number()),
                           slide->relationships_xml(), true});
    }
    // A medium added as data carries its bytes here; one added as a file has empty data and its
    // source path instead, so large pictures are not loaded while the list is built.
    for (const Media& m : media_) entries.push_back({m.part_name, m.data, m.compress, m.source_path});
    entries.push_back({QStringLiteral("docProps/core.xml"), core_xml(core_), true});
    entries.push_back({QStringLiteral("docProps/app.xml"), app_xml(slide_count()), true});
    return entries;
}

// The package is put together anew on each call, so saving, editing and saving again writes the
// later state. Times that were never set are stamped at each save.
void Presentation::save(const QString& path) const { write_zip(path, package_entries()); }

}  // namespace qimu::pptx
