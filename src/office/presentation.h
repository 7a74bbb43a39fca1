#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include "office/office_error.h"
#include "office/xml_element.h"
#include "office/zip_package.h"

// Our own Office Open XML presentation writer: a package with one slide master, one blank
// layout, a theme and the document properties, plus slides built from DrawingML shapes. The
// handles below wrap the slide's XML elements directly, so that callers can make edits the
// convenience setters do not cover (alpha, adjust values, line ends, cell borders).
namespace qimu {
enum class ImageFormat;
}

namespace qimu::pptx {

inline constexpr qint64 EMU_PER_INCH = 914400;
inline constexpr qint64 EMU_PER_POINT = 12700;
// Slide edges PowerPoint accepts: 1 to 56 inches.
inline constexpr qint64 MIN_SLIDE_EDGE_EMU = 914400;
inline constexpr qint64 MAX_SLIDE_EDGE_EMU = 51206400;

qint64 inches_to_emu(double inches);
qint64 points_to_emu(double points);

struct EmuRect {
    qint64 x = 0;
    qint64 y = 0;
    qint64 cx = 0;
    qint64 cy = 0;
    bool operator==(const EmuRect&) const = default;
};

enum class ShapeGeometry { Rect, RoundRect, Ellipse };
enum class TextAnchor { Top, Middle, Bottom };
enum class Alignment { Left, Center, Right, Justify };
enum class AutoFit { None, Normal, Shape };
enum class CellEdge { Left, Right, Top, Bottom };

// "RRGGBB" in upper case from "#rrggbb" or "rrggbb"; throws OfficeValidationError otherwise.
QString normalize_hex_color(const QString& value);
// Replaces any fill of `holder` (spPr, tcPr, rPr, ln, bgPr) by a solid sRGB fill; returns the
// colour element (`a:srgbClr`) so that transforms such as `a:alpha` can be added to it.
XmlElement& set_solid_fill(XmlElement& holder, const QString& hex);
void set_no_fill(XmlElement& holder);

class Slide;
class Presentation;

class Run {
public:
    Run(XmlElement* element, Slide* slide) : element_(element), slide_(slide) {}
    XmlElement& element() const { return *element_; }
    // `a:rPr`, created when missing.
    XmlElement& properties() const;

    QString text() const;
    void set_text(const QString& text);
    void set_latin_font(const QString& typeface);
    void set_east_asian_font(const QString& typeface);
    // Size in points (1 to 4000, kept in hundredths).
    void set_size_points(double points);
    void set_bold(bool bold);
    void set_italic(bool italic);
    void set_underline(bool underline);
    // Solid text colour; returns the `a:srgbClr` element.
    XmlElement& set_color(const QString& hex);
    // Letter spacing in hundredths of a point (`spc`).
    void set_letter_spacing(int hundredths_of_point);
    void set_language(const QString& language);
    // A click on the run opens `url` (an external relationship of the slide).
    void set_hyperlink(const QString& url);
    QString hyperlink() const;

private:
    XmlElement* element_;
    Slide* slide_;
};

class Paragraph {
public:
    Paragraph(XmlElement* element, Slide* slide) : element_(element), slide_(slide) {}
    XmlElement& element() const { return *element_; }
    // `a:pPr`, created when missing.
    XmlElement& properties() const;

    Run add_run(const QString& text = {});
    // Returns the `a:br`, which takes run properties of its own (its size sets the line's height).
    XmlElement& add_line_break();
    QList<Run> runs() const;
    // Runs' text, line breaks as "\n".
    QString text() const;
    void set_alignment(Alignment alignment);
    // Multiple of single spacing (1.0 is single).
    void set_line_spacing(double multiple);
    void set_space_before_points(double points);
    void set_space_after_points(double points);

private:
    XmlElement* element_;
    Slide* slide_;
};

class TextFrame {
public:
    TextFrame(XmlElement* text_body, Slide* slide) : element_(text_body), slide_(slide) {}
    XmlElement& element() const { return *element_; }
    XmlElement& body_properties() const;

    // Removes every paragraph but one, which is left empty.
    void clear();
    QList<Paragraph> paragraphs() const;
    Paragraph paragraph(int index) const;
    Paragraph add_paragraph();
    // Clears the frame and writes one paragraph per line, each with one run.
    void set_text(const QString& text);
    // Paragraphs joined by "\n".
    QString text() const;

    void set_word_wrap(bool wrap);
    void set_auto_fit(AutoFit fit);
    void set_margins(qint64 left, qint64 top, qint64 right, qint64 bottom);
    void set_anchor(TextAnchor anchor);

private:
    XmlElement* element_;
    Slide* slide_;
};

// Any object on a slide: `p:sp` (shapes, text boxes, freeforms), `p:pic`, `p:cxnSp`,
// `p:graphicFrame` (tables).
class Shape {
public:
    Shape(XmlElement* element, Slide* slide) : element_(element), slide_(slide) {}
    XmlElement& element() const { return *element_; }
    Slide& slide() const { return *slide_; }

    int id() const;
    QString name() const;
    void set_name(const QString& name);
    void set_description(const QString& text);
    // Non-visual drawing properties (`p:cNvPr`).
    XmlElement& drawing_properties() const;

    // `p:spPr`, or nullptr for a graphic frame.
    XmlElement* shape_properties() const;
    // The object's transform: `a:xfrm` in the shape properties, `p:xfrm` for a graphic frame.
    XmlElement& transform() const;
    EmuRect rect() const;
    void set_rect(const EmuRect& rect);
    // Clockwise degrees; written as a 60000ths value in 0 to 21599999.
    void set_rotation(double degrees);
    int rotation_60000ths() const;

    // Preset geometry ("rect", "roundRect", "ellipse", "line") or empty.
    QString preset_geometry() const;
    // Sets the adjust value `name` ("adj") of the preset geometry to `val <value>`.
    void set_adjust_value(const QString& name, qint64 value);

    bool has_text_frame() const;
    // The shape's text body, created for a plain shape when missing.
    TextFrame text_frame();

    XmlElement& set_fill(const QString& hex);
    void set_no_fill();
    // `a:ln`, created when missing.
    XmlElement& line() const;
    // Solid outline of `width_emu`; returns the line's colour element.
    XmlElement& set_line(const QString& hex, qint64 width_emu);
    void set_no_line();
    // Preset dash ("solid", "dash", "sysDot", ...).
    void set_line_dash(const QString& preset);
    // `p:style`, or nullptr when the object has none.
    XmlElement* style() const;

private:
    XmlElement* element_;
    Slide* slide_;
};

class Picture : public Shape {
public:
    using Shape::Shape;
    XmlElement& blip() const;
    // Part name of the embedded image ("ppt/media/image1.png").
    QString media_part() const;
    // Crops each edge by a fraction of the image (`a:srcRect`, 1/100000 units); all zero
    // removes the crop.
    void set_crop(double left, double top, double right, double bottom);
};

class Connector : public Shape {
public:
    using Shape::Shape;
    // Arrowhead at the first point (`a:headEnd`) or the last point (`a:tailEnd`), e.g.
    // "triangle"; empty removes it.
    void set_head_end(const QString& type);
    void set_tail_end(const QString& type);
};

class TableCell {
public:
    TableCell(XmlElement* element, Slide* slide) : element_(element), slide_(slide) {}
    XmlElement& element() const { return *element_; }
    // `a:tcPr`, created when missing.
    XmlElement& properties() const;
    TextFrame text_frame() const;
    XmlElement& set_fill(const QString& hex);
    void set_no_fill();
    // Solid border of one edge; returns the border element (`a:lnL` ...).
    XmlElement& set_border(CellEdge edge, const QString& hex, qint64 width_emu);
    void set_margins(qint64 left, qint64 top, qint64 right, qint64 bottom);
    void set_anchor(TextAnchor anchor);
    int grid_span() const;
    int row_span() const;
    bool is_spanned() const;

private:
    XmlElement* element_;
    Slide* slide_;
};

class Table : public Shape {
public:
    using Shape::Shape;
    XmlElement& table_element() const;
    int row_count() const;
    int column_count() const;
    TableCell cell(int row, int column) const;
    void set_column_width(int column, qint64 width_emu);
    void set_row_height(int row, qint64 height_emu);
    qint64 column_width(int column) const;
    qint64 row_height(int row) const;
    // Merges the inclusive range into its top-left cell. Throws OfficeValidationError when the
    // range leaves the table or overlaps an earlier merge.
    void merge(int first_row, int first_column, int last_row, int last_column);

private:
    XmlElement& row_element(int row) const;
};

struct FreeformPoint {
    qint64 x = 0;
    qint64 y = 0;
};

class Slide {
public:
    Slide(Presentation* presentation, int number);
    Slide(const Slide&) = delete;
    Slide& operator=(const Slide&) = delete;

    Presentation& presentation() const { return *presentation_; }
    // 1-based slide number, also the number in the part name.
    int number() const { return number_; }
    XmlElement& element() const { return *root_; }
    XmlElement& shape_tree() const;

    Shape add_shape(ShapeGeometry geometry, const EmuRect& rect);
    Shape add_text_box(const EmuRect& rect);
    // Embeds the image file's bytes unchanged (PNG, JPEG, GIF, BMP, TIFF). Throws OfficeError
    // when the file cannot be read or is not one of those formats.
    Picture add_picture(const QString& path, const EmuRect& rect);
    Picture add_picture_data(const QByteArray& data, const EmuRect& rect, const QString& label = {});
    // Like add_picture, but the file is only hashed now and streamed into the package when it is
    // saved: it must stay unchanged until then. For decks with many large pictures.
    Picture add_picture_file(const QString& path, const EmuRect& rect);
    // A picture of media already added to the presentation (a part name from add_media or
    // add_media_file); `label` becomes its description.
    Picture add_picture_media(const QString& media_part, const EmuRect& rect, const QString& label = {});
    // A straight connector from (begin_x, begin_y) to (end_x, end_y).
    Connector add_connector(qint64 begin_x, qint64 begin_y, qint64 end_x, qint64 end_y);
    // A freeform path through local points; local (0, 0) lies at (origin_x, origin_y) and one
    // local unit spans `emu_per_unit_x` / `_y`. Needs at least two points.
    Shape add_freeform(const std::vector<FreeformPoint>& points, qint64 origin_x, qint64 origin_y,
                       double emu_per_unit_x, double emu_per_unit_y, bool closed = false);
    Table add_table(int rows, int columns, const EmuRect& rect);

    QList<Shape> shapes() const;
    // Solid slide background; returns the colour element.
    XmlElement& set_background(const QString& hex);

    // Adds a relationship of this slide; returns its id ("rId2").
    QString add_relationship(const QString& type, const QString& target, bool external);
    QString relationship_target(const QString& id) const;

    // Package parts (used when the presentation is saved).
    QString part_name() const;
    QByteArray xml() const;
    QByteArray relationships_xml() const;

private:
    struct Relationship {
        QString id;
        QString type;
        QString target;
        bool external = false;
    };
    XmlElement& add_object(const QString& tag);
    XmlElement& add_non_visual(XmlElement& object, const QString& tag, const QString& name);
    int next_id();

    Presentation* presentation_;
    int number_;
    std::unique_ptr<XmlElement> root_;
    std::vector<Relationship> relationships_;
    int next_shape_id_ = 2;
};

struct CoreProperties {
    QString title;
    QString subject;
    QString creator = QStringLiteral("栖木");
    QString keywords;
    QString description;
    QString last_modified_by = QStringLiteral("栖木");
    // Unset times are written as the time of saving.
    QDateTime created;
    QDateTime modified;
};

// What one reading of a picture file tells: its SHA-256 and the format its first block shows
// (nullopt when that block alone does not tell). Safe on any thread, so that a caller with many
// pictures can read them on workers; throws OfficeIoError when the file cannot be read.
struct MediaFileDigest {
    QString sha256;
    std::optional<ImageFormat> format;
};
MediaFileDigest digest_media_file(const QString& path);

class Presentation {
public:
    Presentation();
    Presentation(const Presentation&) = delete;
    Presentation& operator=(const Presentation&) = delete;
    ~Presentation();

    // Slide size in EMU; each edge 1 to 56 inches, else OfficeValidationError.
    void set_slide_size(qint64 width_emu, qint64 height_emu);
    qint64 slide_width() const { return slide_width_; }
    qint64 slide_height() const { return slide_height_; }

    // A new slide on the blank layout (no placeholders).
    Slide& add_slide();
    int slide_count() const { return static_cast<int>(slides_.size()); }
    Slide& slide(int index) const { return *slides_.at(static_cast<size_t>(index)); }

    CoreProperties& core_properties() { return core_; }
    const CoreProperties& core_properties() const { return core_; }

    // Writes the whole package to `path` (the file is replaced; no atomicity of its own).
    void save(const QString& path) const;
    std::vector<ZipEntry> package_entries() const;

    // Embeds image bytes once per distinct content; returns the media part name.
    QString add_media(const QByteArray& data, const QString& label);
    // The same for an image file, read once to hash it and sniff its format, and streamed from
    // disk at save. Throws OfficeIoError when unreadable, OfficeValidationError for a format a
    // deck cannot carry.
    QString add_media_file(const QString& path, const QString& label = {});
    // The same with the file already read by digest_media_file.
    QString add_media_file(const QString& path, const QString& label, const MediaFileDigest& known);
    int media_count() const { return static_cast<int>(media_.size()); }

private:
    struct Media {
        QString part_name;
        QString content_type;
        QString extension;
        QByteArray data;
        QString source_path;  // file-backed media: streamed at save, `data` stays empty
        QString digest;
        bool compress = false;
    };
    const Media* find_media(const QString& digest) const;
    QString push_media(Media media, const QString& extension);
    qint64 slide_width_;
    qint64 slide_height_;
    std::vector<std::unique_ptr<Slide>> slides_;
    std::vector<Media> media_;
    CoreProperties core_;
};

}  // namespace qimu::pptx
