#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QPen>
#include <QRectF>
#include <QString>
#include <QStringList>

#include "pattern_sheets/pattern_sheet_models.h"

class QPainter;

namespace qimu {

inline constexpr double PATTERN_SHEET_PAGE_WIDTH = 2970.0;
inline constexpr double PATTERN_SHEET_PAGE_HEIGHT = 2100.0;
inline constexpr double PATTERN_SHEET_MARGIN = 50.0;
inline constexpr int FIRST_PAGE_MATERIAL_ROWS = 3;
inline constexpr int CONTINUATION_PAGE_MATERIAL_ROWS = 8;
inline const std::vector<double> REFERENCE_COLUMN_WEIGHTS = {132, 111, 111, 111, 111, 96, 96, 96, 96, 96, 96, 96};
inline const std::vector<double> REFERENCE_ROW_WEIGHTS = {32, 25, 24, 43, 25, 34, 34, 34, 34, 35,
                                                          34, 37, 23, 35, 22, 55, 40, 40, 40};

inline const QColor PATTERN_SHEET_INK = QColor(QStringLiteral("#25303A"));
inline const QColor PATTERN_SHEET_GRID = QColor(QStringLiteral("#111111"));
inline const QColor PATTERN_SHEET_PAPER = QColor(QStringLiteral("#FFFFFF"));
inline const QColor PATTERN_SHEET_YELLOW = QColor(QStringLiteral("#FFF200"));

inline const QString DEFAULT_PATTERN_SHEET_FONT = QStringLiteral("Microsoft YaHei");

// The 12-column, 19-row grid of the printed first page, in logical units of a 2970 x 2100 page.
class PatternSheetReferenceLayout {
public:
    PatternSheetReferenceLayout();

    double left() const { return left_; }
    double top() const { return top_; }
    double width() const { return width_; }
    double height() const { return height_; }
    const std::vector<double>& x_edges() const { return x_edges_; }
    const std::vector<double>& y_edges() const { return y_edges_; }

    // From column line x1 / row line y1 to column line x2 / row line y2.
    QRectF rect(int x1, int y1, int x2, int y2) const;
    // The product image cell, right of the requirements.
    QRectF requirement_blank_rect() const { return rect(6, 4, 12, 12); }

    static std::vector<double> edges(const std::vector<double>& weights, double start, double length);

private:
    double left_;
    double top_;
    double width_;
    double height_;
    std::vector<double> x_edges_;
    std::vector<double> y_edges_;
};

extern const PatternSheetReferenceLayout REFERENCE_LAYOUT;

// Paints the A4-landscape form as vectors for the preview, the editor background and the PDF.
class PatternSheetRenderer {
public:
    explicit PatternSheetRenderer(QString font_family = DEFAULT_PATTERN_SHEET_FONT,
                                  std::optional<QString> asset_root = std::nullopt);

    const QString& font_family() const { return font_family_; }
    const std::optional<QString>& asset_root() const { return asset_root_; }

    void paint_page(QPainter& painter, const QRectF& target, const PatternSheet& sheet, int page_index = 0,
                    bool show_values = true) const;
    int page_count(const PatternSheet& sheet) const;
    QStringList layout_warnings(const PatternSheet& sheet) const;
    QStringList image_boundary_warnings(const PatternSheet& sheet) const;
    QRectF product_image_rect(const PatternSheetImage& image) const;
    std::optional<QString> resolve_asset(const QString& asset_path) const;
    // Writes the PDF through a temporary sibling, so a failed export keeps an existing file.
    QString export_pdf(const QString& path, const PatternSheet& sheet) const;
    static QString safe_pdf_filename(const PatternSheet& sheet, const QDateTime& now = QDateTime::currentDateTime());

    QFont font(double size, bool bold) const;

    // Screen previews decode each picture only as large as it lands on the device (shrinking
    // while loading); off by default, so a PDF keeps the pictures at full resolution.
    void set_pictures_at_device_size(bool enabled) { pictures_at_device_size_ = enabled; }
    bool pictures_at_device_size() const { return pictures_at_device_size_; }

private:
    // Draws `text` inside `rect` (inset 10 left and right, 5 top and bottom) and never past it.
    // False when not all of it fits even at the smallest size: then only whole lines are drawn,
    // the last ending in "…", so the print and the PDF's text layer show the same.
    bool draw_text(QPainter& painter, const QRectF& rect, const QString& text, double size, Qt::Alignment alignment,
                   bool bold = false, const QColor& colour = PATTERN_SHEET_INK, bool wrap = false) const;
    bool cell(QPainter& painter, const QRectF& rect, const QString& text = {}, const QColor& fill = PATTERN_SHEET_PAPER,
              double size = 23, bool bold = false, Qt::Alignment alignment = Qt::AlignCenter, bool wrap = true) const;
    // `unfit`, when given, collects the names of the values that do not fit their cells.
    void paint_first_page(QPainter& painter, const PatternSheet& sheet, bool show_values,
                          QStringList* unfit = nullptr) const;
    void paint_reference_materials(QPainter& painter, const PatternSheet& sheet, bool show_values,
                                   QStringList* unfit) const;
    void paint_product_images(QPainter& painter, const PatternSheet& sheet) const;
    void paint_continuation_page(QPainter& painter, const PatternSheet& sheet, int page_index,
                                 QStringList* unfit = nullptr) const;
    void paint_material_table(QPainter& painter, const QRectF& rect, const QList<PatternSheetMaterial>& rows,
                              int first_number, QStringList* unfit) const;

    QString font_family_;
    std::optional<QString> asset_root_;
    bool pictures_at_device_size_ = false;
};

QPen pattern_sheet_pen(double width = 3.0, const QColor& colour = PATTERN_SHEET_GRID);

// Exports with the default font and no asset root: product images are left out.
QString export_pattern_sheet_pdf(const QString& path, const PatternSheet& sheet);

}  // namespace qimu
