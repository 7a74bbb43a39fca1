#pragma once

#include <map>
#include <utility>

#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include "pattern_sheets/pattern_sheet_models.h"
#include "pattern_sheets/pattern_sheet_pdf.h"
#include "pattern_sheets/product_image_canvas.h"
#include "views/navigation_vocabulary.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QTableWidget;

namespace qimu {

// The fifteen header fields of a sheet in the order the editor lays them out.
inline const QStringList PATTERN_SHEET_FIELD_NAMES = {QStringLiteral("designer"),
                                                      QStringLiteral("bag_type"),
                                                      QStringLiteral("design_no"),
                                                      QStringLiteral("pattern_no"),
                                                      QStringLiteral("month"),
                                                      QStringLiteral("open_date"),
                                                      QStringLiteral("production_owner"),
                                                      QStringLiteral("pattern_maker"),
                                                      QStringLiteral("season_series"),
                                                      QStringLiteral("development_goal"),
                                                      QStringLiteral("factory_estimated_cost"),
                                                      QStringLiteral("publish_date"),
                                                      QStringLiteral("theme"),
                                                      QStringLiteral("scene"),
                                                      QStringLiteral("product_level")};

// The ten columns of the material table as (field, header): the material's own labels up to
// the ones the factory fills in.
inline const QList<std::pair<QString, QString>> MATERIAL_COLUMNS = PatternSheetMaterial::field_labels().mid(0, 10);

// A what-you-see-is-what-you-print editor of one sheet: the empty printed form painted by the
// renderer, with input widgets laid over the value cells of the same grid.
class PatternSheetEditorCanvas : public QFrame {
    Q_OBJECT
public:
    static constexpr int BASE_WIDTH = 1188;
    static constexpr int BASE_HEIGHT = 840;
    // Material rows that have a price and a position cell in the two fixed rows.
    static constexpr int PRICED_MATERIAL_ROWS = 10;

    explicit PatternSheetEditorCanvas(PatternSheetAssetResolver resolver = {}, bool read_only = false,
                                      QWidget* parent = nullptr);

    void set_zoom(int percent);
    int zoom_percent() const { return zoom_percent_; }
    bool read_only() const { return read_only_; }
    void set_read_only(bool flag);

    void load_sheet(const PatternSheet& sheet);
    PatternSheet& apply_to_sheet(PatternSheet& sheet) const;

    void set_material_rows(const QList<PatternSheetMaterial>& rows);
    QList<PatternSheetMaterial> material_rows() const;
    void add_material_row();
    bool remove_selected_material_row();

    QLineEdit* title_edit = nullptr;
    QLineEdit* factory_edit = nullptr;
    std::map<QString, QLineEdit*> field_edits;
    QList<QPlainTextEdit*> requirement_edits;
    QTableWidget* material_table = nullptr;
    QLabel* material_price_label = nullptr;
    ProductImageCanvas* product_image_canvas = nullptr;

signals:
    void changed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect widget_rect(const QRectF& cell, int inset) const;
    void layout_widgets();
    void size_material_sections();
    void fit_line_edit(QLineEdit* edit);
    void text_edited(QLineEdit* edit);
    void notify_changed();
    double scale() const { return double(width()) / BASE_WIDTH; }

    bool read_only_ = false;
    int zoom_percent_ = 100;
    bool loading_ = false;
    PatternSheetRenderer renderer_;
    PatternSheet background_;
    PatternSheetAssetResolver resolver_;
};

// One page of the print preview, painted by the renderer once and then shown from that image.
class PatternSheetPreviewPage : public QWidget {
    Q_OBJECT
public:
    PatternSheetPreviewPage(const PatternSheetRenderer& renderer, const PatternSheet& sheet, int page_index = 0,
                            QWidget* parent = nullptr);

    int page_index() const { return page_index_; }
    // Off: the page is painted anew on every paint, its pictures decoded whole (the reference the
    // benchmark compares against).
    void set_page_cache_enabled(bool enabled);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paint_page(QPainter& painter) const;

    PatternSheetRenderer renderer_;
    PatternSheet sheet_;
    int page_index_ = 0;
    bool cache_enabled_ = true;
    QImage cached_;
};

// Every page of a sheet as the PDF prints it, in a scrolling column.
class PatternSheetPrintPreviewDialog : public QDialog {
    Q_OBJECT
public:
    PatternSheetPrintPreviewDialog(const PatternSheet& sheet, const PatternSheetRenderer& renderer,
                                   QWidget* parent = nullptr);

    QLabel* summary_label() const { return summary_; }
    QScrollArea* scroll_area() const { return scroll_; }
    QList<PatternSheetPreviewPage*> pages() const { return pages_; }

private:
    QLabel* summary_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QList<PatternSheetPreviewPage*> pages_;
};

}  // namespace qimu
