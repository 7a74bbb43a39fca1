#pragma once

#include <memory>
#include <optional>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "office/office_error.h"
#include "office/xml_element.h"
#include "office/zip_package.h"

namespace qimu::pptx {

struct PackageRelationship {
    QString id;
    QString type;
    // As written in the relationships part.
    QString target;
    // The part the target names (resolved against the source part), empty for external targets.
    QString target_part;
    bool external = false;
};

struct ShapeInfo {
    // Element name: "p:sp", "p:pic", "p:cxnSp", "p:graphicFrame", "p:grpSp".
    QString element;
    int id = 0;
    QString name;
    qint64 x = 0;
    qint64 y = 0;
    qint64 cx = 0;
    qint64 cy = 0;
    int rotation = 0;  // 60000ths of a degree
    QString preset;    // preset geometry, empty for freeforms and frames
    bool is_text_box = false;
    bool has_text_frame = false;
    QString text;  // paragraphs joined by "\n" (table cells too)
    bool is_picture = false;
    bool is_table = false;
    bool is_freeform = false;
    QString media_part;  // pictures: the embedded image part
};

struct SlideInfo {
    QString part_name;
    QString layout_part;
    QList<ShapeInfo> shapes;
};

// A slide part's bytes checked in memory as check_slide checks the file's part, before they
// were written: its CRC-32 and size. A member with the same checksum and size, whose data then
// passes that checksum, holds those bytes.
struct CheckedSlidePart {
    quint32 crc32 = 0;
    qint64 size = 0;
};
using CheckedSlideParts = QHash<QString, CheckedSlidePart>;

// Throws what PptxReader::check_slide throws for a slide part holding `bytes` (a parse fault,
// no shape tree), and returns the bytes' checksum for the file's member to be compared with.
CheckedSlidePart check_slide_bytes(const QByteArray& bytes, const QString& part);

// Reopens a presentation package and answers what checks and callers need. Throws OfficeError
// (a corruption kind when the file is not a ZIP archive or a part cannot be parsed).
class PptxReader {
public:
    explicit PptxReader(const QString& path);

    const ZipArchive& archive() const { return *archive_; }
    QStringList member_names() const { return archive_->names(); }
    bool has_member(const QString& name) const { return archive_->contains(name); }
    // The name of the first member whose data fails its checksum, or nullopt.
    std::optional<QString> first_damaged_member() const { return archive_->first_damaged_member(); }

    QByteArray read_member(const QString& name) const;
    std::unique_ptr<XmlElement> read_xml(const QString& name) const;

    // Content type of a part from the overrides, else from the extension defaults; empty when
    // none applies.
    QString content_type(const QString& part) const;
    const QHash<QString, QString>& content_type_overrides() const { return overrides_; }
    // Relationships of a part ("" for the package's own, _rels/.rels).
    QList<PackageRelationship> relationships(const QString& part) const;

    // Main presentation part (from the package relationships).
    QString presentation_part() const { return presentation_part_; }
    // Slides in presentation order.
    const QStringList& slide_parts() const { return slide_parts_; }
    int slide_count() const { return static_cast<int>(slide_parts_.size()); }
    qint64 slide_width() const { return slide_width_; }
    qint64 slide_height() const { return slide_height_; }
    QString title() const { return title_; }
    QString subject() const { return subject_; }

    SlideInfo slide(int index) const;
    // Throws what slide(index) would throw, without reading the shapes into memory: the part
    // and its relationships are still read whole. A part in `checked` whose member records the
    // same checksum and size is not read again: its bytes passed the same check in memory (the
    // member's data is proven against that checksum by first_damaged_member).
    void check_slide(int index, const CheckedSlideParts& checked = {}) const;

    // Problems that would stop a presentation program or mark a package as damaged: a
    // relationship target that does not exist, a part without a content type, an override for
    // a missing part, duplicate shape ids on a slide, a colour that is not six hex digits, an
    // XML part that does not parse. Empty for a sound package.
    QStringList structural_problems() const;

private:
    void load_content_types();
    void load_presentation();
    // The slide's part, built down to `max_depth`, once its shape tree is known to be there.
    std::unique_ptr<XmlElement> slide_root(const QString& part, int max_depth) const;

    QString path_;
    std::unique_ptr<ZipArchive> archive_;
    QHash<QString, QString> defaults_;
    QHash<QString, QString> overrides_;
    QString presentation_part_;
    QStringList slide_parts_;
    qint64 slide_width_ = 0;
    qint64 slide_height_ = 0;
    QString title_;
    QString subject_;
};

// Relationships part of a part: "ppt/slides/slide1.xml" -> "ppt/slides/_rels/slide1.xml.rels".
QString relationships_part_name(const QString& part);
// Resolves a relative target against the folder of `source_part`.
QString resolve_part_name(const QString& source_part, const QString& target);

}  // namespace qimu::pptx
