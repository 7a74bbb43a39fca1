#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QHash>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "office/editable_pptx_export.h"
#include "office/presentation.h"

class QTemporaryDir;

// The editable PPTX export of a board: one slide on which every card becomes native rectangles,
// text boxes, pictures, tables, connectors and freeform lines, placed through one uniform
// scene-to-slide transform. Records are the board's card maps with the export keys the board
// editor adds (`_export_center_x`, `_export_layout`, ...); nothing here knows about widgets.
namespace qimu {

// (left, top, right, bottom) in scene units.
using BoardSourceBounds = std::array<double, 4>;

// The single transform of one export: scene units to slide inches.
struct SceneToPptTransform {
    double scene_origin_x = 0;
    double scene_origin_y = 0;
    double scale_x = 1;
    double scale_y = 1;
    double offset_x = 0;
    double offset_y = 0;

    QPointF point(double scene_x, double scene_y) const {
        return {offset_x + (scene_x - scene_origin_x) * scale_x, offset_y + (scene_y - scene_origin_y) * scale_y};
    }
};

// Whether a record is drawn at all: a map, not deleted, trashed or hidden, with a finite place
// and a positive size.
bool effective_record(const QVariant& record);

// A colour text ("#RGB", "#RRGGBB" or "#AARRGGBB", alpha first) as upper-case "RRGGBB" and its
// alpha in 0..1; anything unreadable gives the fallback's colour.
std::pair<QString, double> _parse_color(const QVariant& value, const QString& fallback = QStringLiteral("#000000"));

// Direct DrawingML edits.
void _set_color_alpha(pptx::XmlElement& color_element, double opacity);
// Fill of a shape's `p:spPr` or a cell's `a:tcPr`.
void _set_fill(pptx::XmlElement& holder, const QVariant& color, double opacity = 1.0);
void _set_shape_fill(pptx::Shape& shape, const QVariant& color, double opacity = 1.0);
void _set_shape_line(pptx::Shape& shape, const QVariant& color, double width_pt, double opacity = 1.0,
                     bool dashed = false);
void _set_run_alpha(pptx::Run& run, double opacity);
void _set_picture_alpha(pptx::Picture& picture, double opacity);
void _set_round_rect_radius(pptx::Shape& shape, double radius, double source_width, double source_height);
void _disable_theme_shape_effects(pptx::Shape& shape);
void _set_shape_rotation(pptx::Shape& shape, double degrees);
void _set_round_line_geometry(pptx::Shape& shape);
void _set_arrowheads(pptx::Shape& line_shape, bool begin, bool end);
void _set_cell_border(pptx::TableCell& cell, const QVariant& color, double width_pt);

enum class PptxAnchor { Top, Middle, Bottom };

// Options of the exporter's primitives (defaults as the primitives document them).
struct PptxShapeOptions {
    double border_width = 1.0;
    bool rounded = true;
    std::optional<double> opacity;
    bool dashed = false;
    QString part = QStringLiteral("background");
    std::optional<int> index;
    std::optional<double> rounded_radius;
    QString default_kind = QStringLiteral("object");
};

struct PptxTextOptions {
    double font_size = 10;
    QString font_family = PPTX_CN_FONT;
    QVariant color = QStringLiteral("#242424");
    bool bold = false;
    bool italic = false;
    bool underline = false;
    QString alignment = QStringLiteral("left");
    double line_spacing = 100;
    double letter_spacing = 0;
    std::optional<double> opacity;
    PptxAnchor vertical_anchor = PptxAnchor::Top;
    std::optional<int> index;
};

struct PptxPathOptions {
    QVariant color = QStringLiteral("#000000");
    double width = 1;
    std::optional<double> opacity;
    bool dashed = false;
    bool arrow_begin = false;
    bool arrow_end = false;
};

// One export: built from the records and bounds, draws every record once and saves once.
class EditablePptxExporter {
public:
    using ShapeOptions = PptxShapeOptions;
    using TextOptions = PptxTextOptions;
    using PathOptions = PptxPathOptions;

    // Throws EditablePptxExportError: "灵感板没有可导出的内容。" before "灵感板没有可导出的有效范围。".
    EditablePptxExporter(const QVariantList& records, const BoardSourceBounds& source_bounds,
                         double margin_ratio = SAFE_MARGIN_RATIO);
    ~EditablePptxExporter();
    EditablePptxExporter(const EditablePptxExporter&) = delete;
    EditablePptxExporter& operator=(const EditablePptxExporter&) = delete;

    // Draws every record in z order and saves atomically (`export`, a C++ keyword, is taken).
    PptxExportResult export_to(const QString& destination);

    double slide_width() const { return slide_width_; }
    double slide_height() const { return slide_height_; }
    double scale() const { return scale_; }
    const SceneToPptTransform& transform() const { return transform_; }
    const QVariantList& records() const { return records_; }
    pptx::Presentation& presentation() { return *presentation_; }
    pptx::Slide& slide() { return *slide_; }

    int shape_count = 0;
    int picture_count = 0;
    int text_count = 0;
    int table_count = 0;
    int line_count = 0;
    int missing_picture_count = 0;

    static std::pair<double, double> _slide_size(double width, double height);
    static QString _shape_name(const QString& kind, const QVariantMap& record, const QString& part,
                               std::optional<int> index = std::nullopt);
    static std::vector<QPointF> _quadratic_points(QPointF start, QPointF control, QPointF end, int segments = 32);

    qint64 _emu(double inches) const;
    QPointF _map_point(double x, double y) const { return transform_.point(x, y); }
    struct BaseGeometry {
        double center_x = 0;
        double center_y = 0;
        double width = 0;
        double height = 0;
        double rotation = 0;
    };
    BaseGeometry _base_geometry(const QVariantMap& record) const;
    QPointF _scene_point(const QVariantMap& record, double local_x, double local_y) const;
    struct SlideBox {
        double left = 0;
        double top = 0;
        double width = 0;
        double height = 0;
        double rotation = 0;
    };
    SlideBox _local_geometry(const QVariantMap& record, double left, double top, double width, double height) const;
    QPointF _line_points(const QVariantMap& record, QPointF point) const;
    double _stroke_points(double scene_width) const;
    double _font_points(double source_points) const;

    pptx::Shape _add_shape(const QVariantMap& record, const std::array<double, 4>& rect, const QVariant& fill,
                           const QVariant& border, const ShapeOptions& options = {});
    pptx::Shape _add_background(const QVariantMap& record, const QVariant& fill, const QVariant& border,
                                double border_width = 1.0, bool rounded = true, std::optional<double> opacity = {},
                                bool dashed = false, const QString& part = QStringLiteral("background"));

    pptx::Shape _add_text(const QVariantMap& record, const QString& text, const std::array<double, 4>& rect,
                          const QString& part, const TextOptions& options = {});
    // The picture, or the grey "图片不可用" placeholder rectangle when the file is missing or
    // cannot be decoded.
    pptx::Shape _add_picture(const QVariantMap& record, const QString& path, const std::array<double, 4>& rect,
                             const QString& part, std::optional<int> index = std::nullopt);
    bool _add_layout(const QVariantMap& record);

    void _add_record(const QVariantMap& record);
    void _add_table(const QVariantMap& record);
    void _add_arrow(const QVariantMap& record);
    void _add_brush(const QVariantMap& record);
    void _add_todo(const QVariantMap& record);
    std::optional<pptx::Shape> _add_freeform_path(const QVariantMap& record, const std::vector<QPointF>& scene_points,
                                                  const QString& part, const PathOptions& options = {});

private:
    struct PictureSource {
        QString media;  // empty: not embeddable, drawn as the placeholder
        QSize size;
    };
    PictureSource picture_source(const QString& path);

    QVariantList records_;
    BoardSourceBounds bounds_{};
    double slide_width_ = 0;
    double slide_height_ = 0;
    double scale_ = 1;
    SceneToPptTransform transform_;
    std::unique_ptr<pptx::Presentation> presentation_;
    pptx::Slide* slide_ = nullptr;
    // One look at each picture file per export: its medium and stored size.
    QHash<QString, PictureSource> pictures_;
    // Copies of pictures a deck cannot carry (WebP, HEIF as PNG; turned photos as upright JPEG),
    // streamed at save, removed after.
    std::unique_ptr<QTemporaryDir> converted_;
    int converted_count_ = 0;
};

// The board editor's entry point: builds an exporter and returns its export. The editor passes
// a margin of 0. Throws EditablePptxExportError; a failure leaves the destination untouched.
PptxExportResult export_editable_pptx(const QVariantList& records, const BoardSourceBounds& source_bounds,
                                      const QString& destination, double margin_ratio = SAFE_MARGIN_RATIO);

}  // namespace qimu
