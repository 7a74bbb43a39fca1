/*
 * Reopens a PPTX package and turns its XML parts into plain values. The constructor reads the
 * content types and then the main presentation part, which fixes the slide list, size and titles;
 * the queries after it parse parts from the archive again on each call. slide() and check_slide()
 * share slide_root, the first building the whole tree and the second only its top three levels.
 * check_slide_bytes runs the same shallow check on bytes in memory and returns a checksum, by
 * which check_slide can later skip parsing that part. structural_problems gathers faults as text
 * where the other readers throw.
 */
#include "office/pptx_reader.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include <zlib.h>

namespace qimu::pptx {
namespace {

// XML parts of a deck are small; anything bigger is not a part we should parse.
constexpr qint64 MAX_XML_PART_BYTES = 64LL * 1024 * 1024;

// Relationship types are matched as whole strings, so a type spelled with another namespace URI is
// not recognised.
const QString REL_OFFICE_DOCUMENT =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument");
const QString REL_SLIDE = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide");
const QString REL_LAYOUT =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout");
const QString REL_CORE =
    QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties");

// A line break and a paragraph end both become "\n": the runs "Ab" and "c" with a:br between them
// give "Ab\nc", just as two paragraphs would. An empty paragraph still adds an empty line.
QString collect_text(const XmlElement& element) {
    QStringList paragraphs;
    for (const XmlElement* p : element.descendants(QStringLiteral("a:p"))) {
        QString line;
        for (const auto& child : p->children()) {
            // Only direct children that carry text count; paragraph properties add nothing. A
            // field contributes the text stored in it, which is not recalculated.
            if (child->name() == QStringLiteral("a:r") || child->name() == QStringLiteral("a:fld")) {
                if (const XmlElement* t = child->child(QStringLiteral("a:t"))) line += t->text();
            } else if (child->name() == QStringLiteral("a:br")) {
                line += u'\n';
            }
        }
        paragraphs.append(line);
    }
    return paragraphs.join(u'\n');
}

// Shared by the file check and the in-memory check, so both refuse a slide with the same error. It
// looks three levels down (root, p:cSld, p:spTree), so a tree built less deep would fail here even
// for a sound slide.
void check_slide_root(const XmlElement& root, const QString& part) {
    const XmlElement* c_sld = root.child(QStringLiteral("p:cSld"));
    if (!c_sld || !c_sld->child(QStringLiteral("p:spTree")))
        throw OfficeCorruptionError(QStringLiteral("幻灯片缺少形状树：%1").arg(part));
}

const XmlElement* first_descendant(const XmlElement& element, const QString& name) {
    const auto found = element.descendants(name);
    return found.isEmpty() ? nullptr : found.first();
}

}  // namespace

// A part at the package root has no folder: "a.xml" gives "_rels/a.xml.rels".
QString relationships_part_name(const QString& part) {
    if (part.isEmpty()) return QStringLiteral("_rels/.rels");
    const qsizetype slash = part.lastIndexOf(u'/');
    const QString folder = slash < 0 ? QString() : part.left(slash + 1);
    return folder + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
}

QString resolve_part_name(const QString& source_part, const QString& target) {
    // A leading slash means the package root. It is dropped because archive member names carry
    // none.
    if (target.startsWith(u'/')) return QDir::cleanPath(target.mid(1));
    const qsizetype slash = source_part.lastIndexOf(u'/');
    const QString folder = slash < 0 ? QString() : source_part.left(slash + 1);
    // For source "ppt/slides/slide1.xml" and target "../media/image1.png" the joined
    // "ppt/slides/../media/image1.png" collapses to "ppt/media/image1.png", the form in which
    // members are looked up.
    QString resolved = QDir::cleanPath(folder + target);
    if (resolved.startsWith(QStringLiteral("./"))) resolved = resolved.mid(2);
    return resolved;
}

// A fault in either load throws, so no half-loaded reader exists. A package without a main part
// still opens, with no slides.
PptxReader::PptxReader(const QString& path) : path_(path), archive_(std::make_unique<ZipArchive>(path)) {
    load_content_types();
    load_presentation();
}

// Passes no size limit, unlike read_xml: media may be larger than any XML part worth parsing.
QByteArray PptxReader::read_member(const QString& name) const { return archive_->read(name); }

std::unique_ptr<XmlElement> PptxReader::read_xml(const QString& name) const {
    return parse_xml_document(archive_->read(name, MAX_XML_PART_BYTES), name);
}

void PptxReader::load_content_types() {
    const QString name = QStringLiteral("[Content_Types].xml");
    // Not an error here: both maps stay empty, content_type() then answers empty, and
    // structural_problems() reports the missing part.
    if (!archive_->contains(name)) return;
    const auto root = read_xml(name);
    for (const XmlElement* d : root->children_named(QStringLiteral("Default"))) {
        // Keys are lower case because content_type() lowers the extension before its lookup. A
        // repeated extension keeps the last entry.
        defaults_.insert(d->attribute(QStringLiteral("Extension")).toLower(),
                         d->attribute(QStringLiteral("ContentType")));
    }
    for (const XmlElement* o : root->children_named(QStringLiteral("Override"))) {
        QString part = o->attribute(QStringLiteral("PartName"));
        // Overrides are written as "/ppt/presentation.xml"; without the slash the keys can be
        // compared directly with member names.
        if (part.startsWith(u'/')) part = part.mid(1);
        overrides_.insert(part, o->attribute(QStringLiteral("ContentType")));
    }
}

// Scans the overrides instead of hashing because the keys keep their written case. An override
// wins over the extension default, so a part ending in .xml can have a more specific type than the
// default for "xml".
QString PptxReader::content_type(const QString& part) const {
    // Part names compare without case in a package.
    for (auto it = overrides_.constBegin(); it != overrides_.constEnd(); ++it) {
        if (it.key().compare(part, Qt::CaseInsensitive) == 0) return it.value();
    }
    const qsizetype dot = part.lastIndexOf(u'.');
    // A dot before the last slash belongs to a folder, not an extension: "a.b/c" has no extension
    // and gets no default.
    if (dot < 0 || part.lastIndexOf(u'/') > dot) return {};
    return defaults_.value(part.mid(dot + 1).toLower());
}

QList<PackageRelationship> PptxReader::relationships(const QString& part) const {
    QList<PackageRelationship> list;
    const QString rels = relationships_part_name(part);
    // A part without relationships normally has no .rels member, so this is an empty list and not
    // a fault. A member that is there but does not parse throws.
    if (!archive_->contains(rels)) return list;
    const auto root = read_xml(rels);
    for (const XmlElement* r : root->children_named(QStringLiteral("Relationship"))) {
        PackageRelationship relationship;
        relationship.id = r->attribute(QStringLiteral("Id"));
        relationship.type = r->attribute(QStringLiteral("Type"));
        relationship.target = r->attribute(QStringLiteral("Target"));
        relationship.external = r->attribute(QStringLiteral("TargetMode")) == QStringLiteral("External");
        // An external target is an address, not a path in the package. Leaving target_part empty
        // also makes load_presentation refuse a listed slide that is external.
        if (!relationship.external) relationship.target_part = resolve_part_name(part, relationship.target);
        list.append(relationship);
    }
    return list;
}

void PptxReader::load_presentation() {
    for (const PackageRelationship& r : relationships(QString())) {
        if (r.type == REL_OFFICE_DOCUMENT) presentation_part_ = r.target_part;
        // Core properties are optional: when the part is absent the title and subject just stay
        // empty.
        if (r.type == REL_CORE && archive_->contains(r.target_part)) {
            const auto core = read_xml(r.target_part);
            if (const XmlElement* title = core->child(QStringLiteral("dc:title"))) title_ = title->text();
            if (const XmlElement* subject = core->child(QStringLiteral("dc:subject"))) subject_ = subject->text();
        }
    }
    // The usual name is tried only when no relationship gives a main part; a relationship that
    // names an absent part is not replaced.
    if (presentation_part_.isEmpty() && archive_->contains(QStringLiteral("ppt/presentation.xml"))) {
        presentation_part_ = QStringLiteral("ppt/presentation.xml");
    }
    // Returns without throwing, leaving no slides and a zero size, so structural_problems() can
    // still examine the package. Callers that need slides must test slide_count().
    if (presentation_part_.isEmpty() || !archive_->contains(presentation_part_)) return;

    const auto root = read_xml(presentation_part_);
    if (root->name() != QStringLiteral("p:presentation")) {
        throw OfficeCorruptionError(QStringLiteral("演示文稿主部件无效：%1").arg(presentation_part_));
    }
    if (const XmlElement* size = root->child(QStringLiteral("p:sldSz"))) {
        // Sizes are in EMU, 914400 to the inch: a cx of 12192000 is about 13.333 inches. A missing
        // or unreadable number gives 0.
        slide_width_ = size->attribute(QStringLiteral("cx")).toLongLong();
        slide_height_ = size->attribute(QStringLiteral("cy")).toLongLong();
    }
    // p:sldId names its slide only by relationship id, so the parts are mapped first. Slide order
    // then comes from p:sldIdLst, not from the order of the relationships.
    QHash<QString, QString> slide_targets;
    for (const PackageRelationship& r : relationships(presentation_part_)) {
        if (r.type == REL_SLIDE) slide_targets.insert(r.id, r.target_part);
    }
    if (const XmlElement* list = root->child(QStringLiteral("p:sldIdLst"))) {
        for (const XmlElement* id : list->children_named(QStringLiteral("p:sldId"))) {
            const QString target = slide_targets.value(id->attribute(QStringLiteral("r:id")));
            // An id with no slide relationship yields an empty target, so it is refused in the
            // same way as a part absent from the archive.
            if (target.isEmpty() || !archive_->contains(target)) {
                throw OfficeCorruptionError(
                    QStringLiteral("幻灯片部件缺失：%1").arg(id->attribute(QStringLiteral("r:id"))));
            }
            slide_parts_.append(target);
        }
    }
}

// `max_depth` must be at least 3 for the shape tree check to pass. The caller owns the tree, and
// element pointers taken from it last only as long as the root.
std::unique_ptr<XmlElement> PptxReader::slide_root(const QString& part, int max_depth) const {
    auto root = parse_xml_document(archive_->read(part, MAX_XML_PART_BYTES), part, max_depth);
    check_slide_root(*root, part);
    return root;
}

void PptxReader::check_slide(int index, const CheckedSlideParts& checked) const {
    if (index < 0 || index >= slide_parts_.size()) {
        // Indexes count from 0 but the message counts from 1: index 3 in a three-slide deck is
        // reported as 4.
        throw OfficeValidationError(QStringLiteral("幻灯片不存在：%1").arg(index + 1));
    }
    const QString& part = slide_parts_[index];
    // Called only for what it throws, since slide() would fail on the same broken relationships.
    // It must come before the checksum shortcut, which vouches for the slide's own bytes and not
    // for its .rels part.
    relationships(part);
    if (const auto known = checked.constFind(part); known != checked.constEnd()) {
        const auto recorded = archive_->recorded_checksum(part);
        // Both values must match; a part with no record or a different one falls through to the
        // parse below.
        if (recorded && recorded->first == known->crc32 && recorded->second == known->size) return;
    }
    // The root, p:cSld and p:spTree: as deep as slide() looks before it reads the shapes.
    slide_root(part, 3);
}

CheckedSlidePart check_slide_bytes(const QByteArray& bytes, const QString& part) {
    // What reading the member refuses, before it is parsed.
    if (bytes.size() > MAX_XML_PART_BYTES) throw OfficeCorruptionError(QStringLiteral("ZIP 成员过大：%1").arg(part));
    // The tree is dropped at the end of this statement; only an exception from parsing or the
    // check matters.
    check_slide_root(*parse_xml_document(bytes, part, 3), part);
    CheckedSlidePart checked;
    // The inner call returns zlib's starting value. crc32_z takes a size_t length, and the result
    // is the CRC-32 that ZIP records, so it compares directly with the member's entry.
    checked.crc32 = quint32(
        crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.constData()), size_t(bytes.size())));
    checked.size = bytes.size();
    return checked;
}

SlideInfo PptxReader::slide(int index) const {
    if (index < 0 || index >= slide_parts_.size()) {
        throw OfficeValidationError(QStringLiteral("幻灯片不存在：%1").arg(index + 1));
    }
    SlideInfo info;
    info.part_name = slide_parts_[index];
    // Pictures refer to their image by relationship id, so the ids must be mapped to parts before
    // the shapes are read.
    QHash<QString, QString> targets;
    for (const PackageRelationship& r : relationships(info.part_name)) {
        targets.insert(r.id, r.target_part);
        if (r.type == REL_LAYOUT) info.layout_part = r.target_part;
    }
    // No depth limit here, because text runs and table cells lie far below the shape tree.
    const auto root = slide_root(info.part_name, std::numeric_limits<int>::max());
    // Needs no null tests: slide_root has already thrown if either element is missing.
    const XmlElement* tree = root->child(QStringLiteral("p:cSld"))->child(QStringLiteral("p:spTree"));
    for (const auto& child : tree->children()) {
        const QString& element = child->name();
        // The shape tree also holds its own p:nvGrpSpPr and p:grpSpPr, which are not shapes. A
        // group becomes one entry and its members are not listed separately.
        if (element != QStringLiteral("p:sp") && element != QStringLiteral("p:pic") &&
            element != QStringLiteral("p:cxnSp") && element != QStringLiteral("p:graphicFrame") &&
            element != QStringLiteral("p:grpSp")) {
            continue;
        }
        ShapeInfo shape;
        shape.element = element;
        // Searched at any depth because the wrapper differs by kind, such as p:nvSpPr, p:nvPicPr
        // or p:nvGrpSpPr.
        if (const XmlElement* nv = first_descendant(*child, QStringLiteral("p:cNvPr"))) {
            shape.id = nv->attribute(QStringLiteral("id")).toInt();
            shape.name = nv->attribute(QStringLiteral("name"));
        }
        // The transform's place depends on the element: p:spPr for shapes, pictures and
        // connectors, directly under a graphic frame, p:grpSpPr for groups. With none, as in a
        // placeholder that inherits its position, the box stays at zero; the layout is not
        // consulted.
        const XmlElement* xfrm = nullptr;
        if (const XmlElement* sp_pr = child->child(QStringLiteral("p:spPr")))
            xfrm = sp_pr->child(QStringLiteral("a:xfrm"));
        if (!xfrm) xfrm = child->child(QStringLiteral("p:xfrm"));
        if (!xfrm) {
            if (const XmlElement* grp = child->child(QStringLiteral("p:grpSpPr")))
                xfrm = grp->child(QStringLiteral("a:xfrm"));
        }
        if (xfrm) {
            // A rot of 5400000 is 5400000 / 60000 = 90 degrees.
            shape.rotation = xfrm->attribute(QStringLiteral("rot"), QStringLiteral("0")).toInt();
            if (const XmlElement* off = xfrm->child(QStringLiteral("a:off"))) {
                shape.x = off->attribute(QStringLiteral("x")).toLongLong();
                shape.y = off->attribute(QStringLiteral("y")).toLongLong();
            }
            if (const XmlElement* ext = xfrm->child(QStringLiteral("a:ext"))) {
                shape.cx = ext->attribute(QStringLiteral("cx")).toLongLong();
                shape.cy = ext->attribute(QStringLiteral("cy")).toLongLong();
            }
        }
        if (const XmlElement* geometry = first_descendant(*child, QStringLiteral("a:prstGeom"))) {
            shape.preset = geometry->attribute(QStringLiteral("prst"));
        }
        shape.is_freeform = first_descendant(*child, QStringLiteral("a:custGeom")) != nullptr;
        if (const XmlElement* c_nv_sp = first_descendant(*child, QStringLiteral("p:cNvSpPr"))) {
            shape.is_text_box = c_nv_sp->attribute(QStringLiteral("txBox")) == QStringLiteral("1");
        }
        // The presence of a body sets has_text_frame, even if its text is empty.
        if (const XmlElement* body = child->child(QStringLiteral("p:txBody"))) {
            shape.has_text_frame = true;
            shape.text = collect_text(*body);
        }
        if (element == QStringLiteral("p:pic")) {
            shape.is_picture = true;
            if (const XmlElement* blip = first_descendant(*child, QStringLiteral("a:blip"))) {
                // An id without a relationship leaves media_part empty.
                shape.media_part = targets.value(blip->attribute(QStringLiteral("r:embed")));
            }
        }
        // Graphic frames also hold charts and other objects, so only an a:tbl marks a table. Cell
        // text sits in a:txBody elements, which the p:txBody lookup above does not find.
        if (element == QStringLiteral("p:graphicFrame") && first_descendant(*child, QStringLiteral("a:tbl"))) {
            shape.is_table = true;
            shape.text = collect_text(*child);
        }
        info.shapes.append(shape);
    }
    return info;
}

QStringList PptxReader::structural_problems() const {
    QStringList problems;
    static const QRegularExpression hex6(QStringLiteral("^[0-9A-Fa-f]{6}$"));
    const QStringList names = archive_->names();
    const QSet<QString> members(names.begin(), names.end());

    if (!members.contains(QStringLiteral("[Content_Types].xml")))
        problems.append(QStringLiteral("missing [Content_Types].xml"));
    for (auto it = overrides_.constBegin(); it != overrides_.constEnd(); ++it) {
        if (!members.contains(it.key()))
            problems.append(QStringLiteral("override names a missing part: %1").arg(it.key()));
    }
    for (const QString& name : names) {
        // Directory entries are not parts, and the content types member does not declare a type
        // for itself.
        if (name.endsWith(u'/') || name == QStringLiteral("[Content_Types].xml")) continue;
        if (content_type(name).isEmpty()) problems.append(QStringLiteral("part without content type: %1").arg(name));
    }
    // The empty source stands for the package's own relationships. The .rels members are skipped
    // because they describe relationships and are not sources of them.
    QStringList sources = {QString()};
    for (const QString& name : names) {
        if (!name.endsWith(QStringLiteral(".rels")) && members.contains(relationships_part_name(name)))
            sources.append(name);
    }
    for (const QString& source : sources) {
        // Caught per source, so one unreadable relationships part becomes a problem entry and the
        // rest are still checked.
        try {
            // Ids need be unique only within one source, so rId1 may appear in several parts.
            QSet<QString> ids;
            for (const PackageRelationship& r : relationships(source)) {
                if (ids.contains(r.id))
                    problems.append(QStringLiteral("duplicate relationship id %1 in %2")
                                        .arg(r.id, relationships_part_name(source)));
                ids.insert(r.id);
                if (!r.external && !members.contains(r.target_part)) {
                    problems.append(QStringLiteral("relationship %1 of %2 targets a missing part: %3")
                                        .arg(r.id, relationships_part_name(source), r.target));
                }
            }
        } catch (const Error& e) {
            problems.append(e.message());
        }
    }
    for (const QString& name : names) {
        if (!name.endsWith(QStringLiteral(".xml")) && !name.endsWith(QStringLiteral(".rels"))) continue;
        std::unique_ptr<XmlElement> root;
        try {
            root = read_xml(name);
        } catch (const Error& e) {
            problems.append(e.message());
            // Without a root there is nothing more to inspect in this part; the loop goes on to
            // the next one.
            continue;
        }
        for (const XmlElement* color : root->descendants(QStringLiteral("a:srgbClr"))) {
            // The pattern spans the whole value, so "FF00" and "#FF0000" are both reported.
            if (!hex6.match(color->attribute(QStringLiteral("val"))).hasMatch()) {
                problems.append(QStringLiteral("colour %1 in %2 is not six hex digits")
                                    .arg(color->attribute(QStringLiteral("val")), name));
            }
        }
        if (root->name() == QStringLiteral("p:sld") || root->name() == QStringLiteral("p:sldLayout") ||
            root->name() == QStringLiteral("p:sldMaster")) {
            // A fresh set for each part: shape ids may repeat between slides but not within one.
            // They are compared as written, not as numbers.
            QSet<QString> ids;
            for (const XmlElement* nv : root->descendants(QStringLiteral("p:cNvPr"))) {
                const QString id = nv->attribute(QStringLiteral("id"));
                if (ids.contains(id)) problems.append(QStringLiteral("duplicate shape id %1 in %2").arg(id, name));
                ids.insert(id);
            }
        }
    }
    return problems;
}

}  // namespace qimu::pptx
