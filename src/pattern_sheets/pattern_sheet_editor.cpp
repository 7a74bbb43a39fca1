/*
 * Lets the user edit a pattern sheet directly on a drawing of its A4 form, and previews the
 * printed pages. The canvas paints an empty form and lays transparent fields, a material table and
 * a picture canvas over its cells, all placed from REFERENCE_LAYOUT and scaled with the zoom.
 * load_sheet fills the widgets and apply_to_sheet reads them back, so between the two the widgets
 * hold the edited state. Edits reach the owner through `changed`, which stays silent while a sheet
 * is loading. The preview dialog stacks one fixed-size page widget for each page the renderer
 * counts.
 */
#include "core/dialog_fit.h"
#include "pattern_sheets/pattern_sheet_editor.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTextDocument>
#include <QVBoxLayout>

namespace qimu {

namespace {

// The table's first three rows are not materials: row 0 is an uneditable band, then come the
// prices and the positions. Material k therefore sits in table row 3 + k, while its price and
// position sit in column k of rows 1 and 2.
constexpr int PRICE_ROW = 1;
constexpr int POSITION_ROW = 2;
constexpr int FIRST_MATERIAL_ROW = 3;
// Where a material row after the tenth keeps the price and position it has no cell for.
constexpr int STORED_PRICE_ROLE = Qt::UserRole + 1;
// Kept on the item in column 0 of the material's own row; set_material_rows writes both roles and
// material_rows reads them.
constexpr int STORED_POSITION_ROLE = Qt::UserRole + 2;

// Grid column lines each material column spans.
constexpr std::pair<int, int> MATERIAL_GRID_COLUMNS[] = {{1, 2}, {2, 3}, {3, 4},  {4, 5},   {5, 6},
                                                         {6, 7}, {7, 8}, {8, 10}, {10, 11}, {11, 12}};

// The canvas's own look overrides the window's field and table styles (their padding alone would
// clip the small text of a zoomed-out form). Font sizes go into each widget's own style sheet as
// well as its font: under a style sheet a widget resolves its font against the sheet when it is
// polished, and a size set only through setFont then draws with stale metrics.
const QString CANVAS_STYLE = QStringLiteral(
    "QLineEdit, QPlainTextEdit { background: transparent; border: none; border-radius: 0px; color: #111111;"
    " padding: 0px 1px; selection-background-color: #3478c6; selection-color: #ffffff; }");
// The size marker occurs twice, and a single arg() call fills both, so cells and headers share one
// size.
const QString TABLE_STYLE = QStringLiteral(
    "QTableWidget { background: #ffffff; color: #111111; border: 1px solid #111111; gridline-color: #111111;"
    " border-radius: 0px; selection-background-color: #d9eaff; selection-color: #111111; font-size: %1pt; }"
    "QTableWidget::item { min-height: 0px; padding: 0px; }"
    "QHeaderView::section { background: #ffffff; color: #111111; font-weight: 600; padding: 0px; border: none;"
    " border-right: 1px solid #111111; border-bottom: 1px solid #111111; font-size: %1pt; }"
    "QTableCornerButton::section { background: #ffffff; border: none; border-right: 1px solid #111111;"
    " border-bottom: 1px solid #111111; }");
// Takes the size first and the weight second; fit_line_edit also compares the finished string to
// see whether anything changed.
const QString FONT_STYLE = QStringLiteral("font-size: %1pt; font-weight: %2;");

const QString PRICE_LABEL_STYLE = QStringLiteral(
    "background: #fff200; color: #111111; font-weight: 600; font-size: %1pt;"
    " border: none; border-right: 1px solid #111111; border-bottom: 1px solid #111111;");

// The lowest percentage set_zoom accepts.
constexpr int FITTED_ZOOM_MIN = 20;

// `from` and `to` are edge numbers, not column numbers: grid_width(8, 10) covers grid columns 8
// and 9.
double grid_width(int from, int to) {
    const auto& xs = REFERENCE_LAYOUT.x_edges();
    return xs[size_t(to)] - xs[size_t(from)];
}

// Row n lies between edges n and n + 1, so the edge list must be one longer than the highest row
// asked for.
double grid_row_height(int row) {
    const auto& ys = REFERENCE_LAYOUT.y_edges();
    return ys[size_t(row) + 1] - ys[size_t(row)];
}

QFont editor_font(double points, int weight = QFont::Normal) {
    QFont font(DEFAULT_PATTERN_SHEET_FONT);
    font.setPointSizeF(points);
    font.setWeight(QFont::Weight(weight));
    return font;
}

// The item has no owner until the caller hands it to the table with setItem.
QTableWidgetItem* fixed_item(const QString& text = {}) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// A cell that was never given an item reads as empty text.
QString cell_text(const QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text().trimmed() : QString();
}

}  // namespace

// The order matters at the end: set_material_rows sizes the table's sections and the price label,
// so both must exist, and set_zoom, which lays out every widget, must come after all of them are
// created. `background_` has an empty title and is not filled by load_sheet, so no sheet text is
// painted beneath the fields.
PatternSheetEditorCanvas::PatternSheetEditorCanvas(PatternSheetAssetResolver resolver, bool read_only, QWidget* parent)
    : QFrame(parent),
      read_only_(read_only),
      background_(PatternSheet::create(Json{{"title", ""}})),
      resolver_(std::move(resolver)) {
    setObjectName(QStringLiteral("patternSheetA4Canvas"));
    setStyleSheet(CANVAS_STYLE);

    title_edit = new QLineEdit(this);
    title_edit->setObjectName(QStringLiteral("patternSheetTitle"));
    factory_edit = new QLineEdit(this);
    factory_edit->setObjectName(QStringLiteral("patternSheetFactory"));
    QList<QLineEdit*> header_edits{title_edit, factory_edit};
    for (const QString& name : PATTERN_SHEET_FIELD_NAMES) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QStringLiteral("patternSheetField_") + name);
        field_edits[name] = edit;
        header_edits.append(edit);
    }
    for (QLineEdit* edit : header_edits) {
        edit->setAlignment(Qt::AlignCenter);
        edit->setFrame(false);

        // textChanged also fires for setText, so loading a sheet refits the text as well;
        // notify_changed is what keeps loading from counting as an edit.
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { text_edited(edit); });
    }
    for (int n = 1; n <= DEFAULT_REQUIREMENT_COUNT; ++n) {
        auto* box = new QPlainTextEdit(this);
        box->setObjectName(QStringLiteral("patternSheetRequirement_%1").arg(n));
        box->setPlaceholderText(QStringLiteral("填写制作要求"));
        box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Tab moves on to the next field instead of typing a tab character into the requirement.
        box->setTabChangesFocus(true);
        box->setFrameShape(QFrame::NoFrame);
        box->document()->setDocumentMargin(1);

        connect(box, &QPlainTextEdit::textChanged, this, &PatternSheetEditorCanvas::notify_changed);
        requirement_edits.append(box);
    }

    material_table = new QTableWidget(this);
    material_table->setObjectName(QStringLiteral("patternSheetMaterialTable"));
    material_table->setColumnCount(int(MATERIAL_COLUMNS.size()));
    QStringList headers;
    for (const auto& column : MATERIAL_COLUMNS) headers.append(column.second);
    material_table->setHorizontalHeaderLabels(headers);
    for (QHeaderView* header : {material_table->horizontalHeader(), material_table->verticalHeader()}) {
        header->setSectionResizeMode(QHeaderView::Fixed);
        // Rows shrink to 8 pixels in size_material_sections; a larger minimum here would hold them
        // open and push the table off the form's grid.
        header->setMinimumSectionSize(8);
        header->setDefaultAlignment(Qt::AlignCenter);
    }
    material_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    material_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    material_table->setSelectionBehavior(QAbstractItemView::SelectItems);
    material_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    material_table->setWordWrap(true);
    // itemChanged fires for changes made by code too, which is why set_material_rows blocks the
    // table's signals while it rebuilds.
    connect(material_table, &QTableWidget::itemChanged, this, &PatternSheetEditorCanvas::notify_changed);

    // A child of the table rather than of the canvas, so it can lie over the row header of the
    // price row. size_material_sections places it.
    material_price_label = new QLabel(QStringLiteral("材料价格（工厂填写）"), material_table);
    material_price_label->setObjectName(QStringLiteral("patternSheetMaterialPriceLabel"));
    material_price_label->setAlignment(Qt::AlignCenter);
    material_price_label->setWordWrap(true);

    product_image_canvas = new ProductImageCanvas(resolver_, read_only, this);
    connect(product_image_canvas, &ProductImageCanvas::changed, this, [this] {
        if (!loading_) emit changed();
    });

    set_material_rows(QList<PatternSheetMaterial>(DEFAULT_MATERIAL_ROW_COUNT));
    set_read_only(read_only);
    set_zoom(100);
}

// Common exit for edits of the fields, the requirement boxes and the table.
void PatternSheetEditorCanvas::notify_changed() {
    if (!loading_) emit changed();
}

// Refits on each change, so text that grows too long shrinks as it is typed and regains its size
// when shortened.
void PatternSheetEditorCanvas::text_edited(QLineEdit* edit) {
    fit_line_edit(edit);
    notify_changed();
}

void PatternSheetEditorCanvas::set_zoom(int percent) {
    // The page's steps and entries keep to 50 % and up; only fitting a narrow pane goes below,
    // so that the whole sheet shows.
    zoom_percent_ = std::clamp(percent, FITTED_ZOOM_MIN, 150);
    // The size is set first because widget_rect works from the canvas's current width and height.
    setFixedSize(BASE_WIDTH * zoom_percent_ / 100, BASE_HEIGHT * zoom_percent_ / 100);
    layout_widgets();
    update();
}

// Blocks only the user's editing. Filling the widgets from code still works, so a read-only canvas
// can load sheets; adding and removing rows check `read_only_` themselves.
void PatternSheetEditorCanvas::set_read_only(bool flag) {
    read_only_ = flag;
    QList<QLineEdit*> edits{title_edit, factory_edit};
    for (const auto& [name, edit] : field_edits) edits.append(edit);
    for (QLineEdit* edit : edits) edit->setReadOnly(flag);
    for (QPlainTextEdit* box : requirement_edits) box->setReadOnly(flag);
    material_table->setEditTriggers(flag ? QAbstractItemView::NoEditTriggers
                                         : QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                               QAbstractItemView::SelectedClicked);
    product_image_canvas->set_read_only(flag);
}

// Turns a cell in page units into canvas pixels and pulls each side in by `inset`, which is in
// pixels and does not scale. A cell that scales to left 10 and width 50 gives left 12 and width 46
// with an inset of 2. Width and height stay at least 1 however small the zoom.
QRect PatternSheetEditorCanvas::widget_rect(const QRectF& cell, int inset) const {
    const double sx = width() / PATTERN_SHEET_PAGE_WIDTH;
    const double sy = height() / PATTERN_SHEET_PAGE_HEIGHT;
    const QRectF scaled(cell.left() * sx + inset, cell.top() * sy + inset, cell.width() * sx - 2 * inset,
                        cell.height() * sy - 2 * inset);
    return QRect(int(std::lround(scaled.left())), int(std::lround(scaled.top())),
                 std::max(1, int(std::lround(scaled.width()))), std::max(1, int(std::lround(scaled.height()))));
}

// Geometry comes before fonts, because fit_line_edit measures text against each field's current
// width.
void PatternSheetEditorCanvas::layout_widgets() {
    const auto& L = REFERENCE_LAYOUT;
    title_edit->setGeometry(widget_rect(L.rect(0, 0, 10, 1), 2));
    QRectF factory_cell = L.rect(10, 0, 12, 1);
    // Leaves the left 28 % of the cell free, so the field covers only the remaining 72 %.
    factory_cell.setLeft(factory_cell.left() + factory_cell.width() * 0.28);
    factory_edit->setGeometry(widget_rect(factory_cell, 2));
    for (int i = 0; i < PATTERN_SHEET_FIELD_NAMES.size(); ++i) {
        QRectF cell;
        // The first twelve fields fill two rows of six, each in the odd grid column of a pair.
        // Field 7 gives column 1 + 2 * 1 = 3 and row 1 + 1 = 2. The last three share grid row 3
        // with wider or irregular cells, so their places are written out. The order of
        // PATTERN_SHEET_FIELD_NAMES therefore decides where each field appears.
        if (i < 12) {
            const int column = 1 + 2 * (i % 6);
            const int row = 1 + i / 6;
            cell = L.rect(column, row, column + 1, row + 1);
        } else if (i == 12) {
            cell = L.rect(1, 3, 6, 4);
        } else if (i == 13) {
            cell = L.rect(7, 3, 10, 4);
        } else {
            cell = L.rect(11, 3, 12, 4);
        }
        field_edits[PATTERN_SHEET_FIELD_NAMES[i]]->setGeometry(widget_rect(cell, 2));
    }
    for (int n = 1; n <= requirement_edits.size(); ++n) {
        // Requirement 1 takes grid row 5, requirement 2 row 6, and so on.
        requirement_edits[n - 1]->setGeometry(widget_rect(L.rect(1, 4 + n, 6, 5 + n), 3));
    }
    material_table->setGeometry(widget_rect(L.rect(0, 12, 12, 19), 0));
    product_image_canvas->setGeometry(widget_rect(L.requirement_blank_rect(), 3));
    // Keeps the pictures above the other children, such as the requirement boxes, wherever they
    // overlap.
    product_image_canvas->raise();

    // Must follow the table's setGeometry, since the column widths are shares of its width.
    size_material_sections();

    const double s = scale();
    // The floor of 4.5 points keeps small zooms legible, so below some scale the text stops
    // shrinking with the form.
    const QFont regular = editor_font(std::max(4.5, 8.5 * s));
    setFont(regular);
    factory_edit->setFont(editor_font(regular.pointSizeF(), 600));
    for (const auto& [name, edit] : field_edits) edit->setFont(regular);
    for (QPlainTextEdit* box : requirement_edits) {
        box->setFont(regular);
        box->setStyleSheet(FONT_STYLE.arg(regular.pointSizeF()).arg(400));
    }
    material_table->setFont(regular);
    material_table->setStyleSheet(TABLE_STYLE.arg(regular.pointSizeF()));
    material_table->horizontalHeader()->setFont(editor_font(regular.pointSizeF(), 600));
    material_table->verticalHeader()->setFont(editor_font(regular.pointSizeF(), 600));
    title_edit->setFont(editor_font(std::max(8.0, 12.5 * s), QFont::Bold));
    // The header fields get their style sheets here rather than above, because their final size
    // depends on their text.
    fit_line_edit(title_edit);
    fit_line_edit(factory_edit);
    for (const auto& [name, edit] : field_edits) fit_line_edit(edit);
}

// Shrinks the font in proportion when the text is wider than the field, but not below 4 points. At
// a base of 8.5 points, text 170 wide in a field of 106 pixels has 100 available and gets 8.5 *
// 100 / 170 = 5 points. Text too long even at 4 points simply runs past the field.
void PatternSheetEditorCanvas::fit_line_edit(QLineEdit* edit) {
    const bool is_title = edit == title_edit;
    const int weight = is_title ? QFont::Bold : (edit == factory_edit ? 600 : QFont::Normal);
    const double base = std::max(4.0, (is_title ? 12.5 : 8.5) * scale());
    double size = base;
    const QString text = edit->text();
    if (!text.isEmpty()) {
        // Measured at the base size and the field's own weight, not at the current size, so
        // repeated fits do not shrink the text step by step.
        const double advance = QFontMetricsF(editor_font(base, weight)).horizontalAdvance(text);
        const double available = std::max(4, edit->width() - 6);
        if (advance > available) size = std::max(4.0, base * available / advance);
    }
    const QString style = FONT_STYLE.arg(size).arg(weight);
    // Setting a style sheet makes the widget polish again, so this is skipped when size and weight
    // are the same as before.
    if (edit->styleSheet() != style) {
        edit->setFont(editor_font(size, weight));
        edit->setStyleSheet(style);
    }
}

// Divides the table in the same proportions as the printed grid, so its lines fall where the
// form's columns do. It uses the current canvas height, table width and row count, and so has to
// run again after any of them changes.
void PatternSheetEditorCanvas::size_material_sections() {
    const double h = height();
    // Leaves out the table's 1-pixel border on both sides.
    const int t = std::max(1, material_table->width() - 2);
    const double all = grid_width(0, 12);
    const double shared = grid_width(1, 12);
    // The row header stands in for grid column 0, but never gets narrower than 24 pixels; the
    // material columns share what is left.
    const int row_header = std::max(24, int(std::lround(t * grid_width(0, 1) / all)));
    const int rest = std::max(1, t - row_header);
    material_table->verticalHeader()->setFixedWidth(row_header);
    int used = 0;
    // Nine widths are rounded one by one and the tenth takes the remainder, so rounding errors do
    // not leave a gap or an overhang at the right edge. This needs the table to have ten columns.
    for (int c = 0; c < 9; ++c) {
        const auto [from, to] = MATERIAL_GRID_COLUMNS[c];
        const int w = int(std::lround(rest * grid_width(from, to) / shared));
        material_table->setColumnWidth(c, w);
        used += w;
    }
    material_table->setColumnWidth(9, std::max(20, rest - used));

    // Vertical sizes scale with the whole canvas height, as in widget_rect, and not with the
    // table's own height.
    const auto scaled = [h](double logical) { return int(std::lround(logical * h / PATTERN_SHEET_PAGE_HEIGHT)); };
    const int header_height = std::max(10, scaled(grid_row_height(12)));
    material_table->horizontalHeader()->setFixedHeight(header_height);
    for (int row = 0; row < material_table->rowCount(); ++row) {
        int height = 0;
        if (row < FIRST_MATERIAL_ROW) {
            height = std::max(8, scaled(grid_row_height(13 + row)));
        } else {
            // The first three material rows use grid rows 16, 17 and 18; from the fourth on, the
            // minimum keeps the height of row 18, as the grid has no further row to copy. Table
            // row 6 gives min(19, 18) = 18.
            height = std::max(12, scaled(grid_row_height(std::min(16 + row - FIRST_MATERIAL_ROW, 18))));
        }
        material_table->setRowHeight(row, height);
    }
    if (material_table->rowCount() > PRICE_ROW) {
        // Covers the header cell of the price row: below the column header and row 0, with 1 pixel
        // for the table's border.
        material_price_label->setGeometry(1, header_height + material_table->rowHeight(0) + 1, row_header - 1,
                                          material_table->rowHeight(PRICE_ROW));
    }
    // The size goes into the label's own style sheet: a style sheet with any font property
    // otherwise resolves the label's font against the table's larger one when it is polished.
    const double label_points = std::max(3.6, 5.0 * scale());
    material_price_label->setFont(editor_font(label_points, 600));
    material_price_label->setStyleSheet(PRICE_LABEL_STYLE.arg(label_points));
    material_price_label->raise();
}

void PatternSheetEditorCanvas::load_sheet(const PatternSheet& sheet) {
    // Each setter below fires a change signal, and the flag keeps those from reaching the owner as
    // edits. The guard lowers it on every way out, an exception included, since a flag left up
    // would silence all later edits.
    loading_ = true;
    struct Lower {
        bool& flag;
        ~Lower() { flag = false; }
    } lower{loading_};
    title_edit->setText(sheet.title);
    factory_edit->setText(sheet.factory);
    for (const QString& name : PATTERN_SHEET_FIELD_NAMES) field_edits[name]->setText(sheet.header(name));
    for (int n = 0; n < requirement_edits.size(); ++n) {
        // Boxes beyond the sheet's last requirement are cleared, so nothing remains from the sheet
        // shown before.
        requirement_edits[n]->setPlainText(n < sheet.requirements.size() ? sheet.requirements[n] : QString());
    }
    set_material_rows(sheet.materials);
    product_image_canvas->set_images(sheet.images);
}

// Writes the widgets into the caller's sheet and returns that same sheet, not a copy. Fields the
// form does not show are left to the caller's sheet, which is why an existing one is passed in.
PatternSheet& PatternSheetEditorCanvas::apply_to_sheet(PatternSheet& sheet) const {
    const QString title = title_edit->text().trimmed();
    // A title of nothing but spaces counts as empty and becomes the default.
    sheet.title = title.isEmpty() ? DEFAULT_PATTERN_SHEET_TITLE : title;
    sheet.factory = factory_edit->text().trimmed();
    for (const QString& name : PATTERN_SHEET_FIELD_NAMES) {
        sheet.set_header(name, field_edits.at(name)->text().trimmed());
    }
    sheet.requirements.clear();
    for (const QPlainTextEdit* box : requirement_edits) sheet.requirements.append(box->toPlainText().trimmed());
    sheet.materials = material_rows();
    sheet.images = product_image_canvas->snapshot();
    // Runs last so that it sees all the values just written.
    sheet.normalize();
    return sheet;
}

// Rebuilds the whole table from the list. An empty list still gives one blank material, so there
// is a row to type in. It does not emit `changed`; callers acting for the user do that themselves.
void PatternSheetEditorCanvas::set_material_rows(const QList<PatternSheetMaterial>& rows) {
    const QList<PatternSheetMaterial> materials = rows.isEmpty() ? QList<PatternSheetMaterial>(1) : rows;
    const int count = int(materials.size());
    const int columns = int(MATERIAL_COLUMNS.size());
    {
        // Without this each item placed or filled below would be reported as an edit. The block
        // ends before the sections are sized, when the table's contents are complete.
        const QSignalBlocker blocker(material_table);
        material_table->clearContents();
        material_table->setRowCount(FIRST_MATERIAL_ROW + count);
        QStringList row_headers{QStringLiteral("材料"), QStringLiteral("材料价格（工厂填写）"), QStringLiteral("部位")};
        for (int row = 0; row < FIRST_MATERIAL_ROW; ++row) {
            for (int column = 0; column < columns; ++column) {
                // With three materials, columns 0 to 2 of the price and position rows can be
                // edited, and the rest are locked because no material would receive what was typed
                // there.
                if (row == 0 || column >= count) {
                    material_table->setItem(row, column, fixed_item());
                } else {
                    material_table->setItem(row, column, new QTableWidgetItem());
                }
            }
        }
        for (int k = 0; k < count; ++k) {
            const PatternSheetMaterial& material = materials[k];
            row_headers.append(QString::number(k + 1));
            for (int column = 0; column < columns; ++column) {
                material_table->setItem(FIRST_MATERIAL_ROW + k, column,
                                        new QTableWidgetItem(material.field(MATERIAL_COLUMNS[column].first)));
            }
            // Prices run across the columns, so PRICED_MATERIAL_ROWS must not exceed the number of
            // columns, or item() would return null here.
            if (k < PRICED_MATERIAL_ROWS) {
                material_table->item(PRICE_ROW, k)->setText(material.material_price);
                material_table->item(POSITION_ROW, k)->setText(material.position);
            } else {
                // No cell for them here; kept so that taking the table back does not lose them.
                QTableWidgetItem* first = material_table->item(FIRST_MATERIAL_ROW + k, 0);
                first->setData(STORED_PRICE_ROLE, material.material_price);
                first->setData(STORED_POSITION_ROLE, material.position);
            }
        }
        material_table->setVerticalHeaderLabels(row_headers);
        if (auto* header = material_table->verticalHeaderItem(PRICE_ROW)) {
            header->setBackground(PATTERN_SHEET_YELLOW);
        }
    }
    size_material_sections();
}

// The inverse of set_material_rows: it takes price and position from the top rows or from the
// stored roles by the same test on k, so the two must change together. A material that moves up
// past the limit gets its stored values back in visible cells at the next rebuild.
QList<PatternSheetMaterial> PatternSheetEditorCanvas::material_rows() const {
    QList<PatternSheetMaterial> rows;
    for (int row = FIRST_MATERIAL_ROW; row < material_table->rowCount(); ++row) {
        const int k = row - FIRST_MATERIAL_ROW;
        Json values = Json::object();
        for (int column = 0; column < MATERIAL_COLUMNS.size(); ++column) {
            values[MATERIAL_COLUMNS[column].first.toStdString()] = cell_text(material_table, row, column).toStdString();
        }
        if (k < PRICED_MATERIAL_ROWS) {
            values["material_price"] = cell_text(material_table, PRICE_ROW, k).toStdString();
            values["position"] = cell_text(material_table, POSITION_ROW, k).toStdString();
        } else if (const QTableWidgetItem* first = material_table->item(row, 0)) {
            values["material_price"] = first->data(STORED_PRICE_ROLE).toString().toStdString();
            values["position"] = first->data(STORED_POSITION_ROLE).toString().toStdString();
        }
        rows.append(PatternSheetMaterial::from_dict(values));
    }
    // Callers can count on at least one row.
    if (rows.isEmpty()) rows.append(PatternSheetMaterial());
    return rows;
}

void PatternSheetEditorCanvas::add_material_row() {
    if (read_only_) return;
    // Reads the table before rebuilding it, so text already entered is carried over into the new
    // rows.
    QList<PatternSheetMaterial> rows = material_rows();
    rows.append(PatternSheetMaterial());
    set_material_rows(rows);
    emit changed();
}

// Removes every material row with a selected cell, or the last one if none is selected, and keeps
// at least one. Returns whether anything was removed.
bool PatternSheetEditorCanvas::remove_selected_material_row() {
    if (read_only_) return false;
    QList<PatternSheetMaterial> rows = material_rows();
    if (rows.size() <= 1) return false;
    // Sorted from high to low so that a removal does not shift the indexes still to come: with 1
    // and 3 selected, 3 goes first. The set also folds several selected cells of one row into a
    // single removal.
    std::set<int, std::greater<int>> indexes;
    for (const QModelIndex& index : material_table->selectionModel()->selectedIndexes()) {
        if (index.row() >= FIRST_MATERIAL_ROW) indexes.insert(index.row() - FIRST_MATERIAL_ROW);
    }
    // Also reached when only cells of the top three rows are selected, as those were filtered out
    // above.
    if (indexes.empty()) indexes.insert(int(rows.size()) - 1);
    for (int k : indexes) {
        // With all of three rows selected, 2 and 1 go and row 0 stays.
        if (rows.size() <= 1) break;
        if (k < rows.size()) rows.removeAt(k);
    }
    set_material_rows(rows);
    emit changed();
    return true;
}

void PatternSheetEditorCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // Draws only the empty form; the text the user sees comes from the child widgets on top.
    renderer_.paint_page(painter, QRectF(rect()), background_, 0, false);
    painter.setPen(QPen(QColor(0x9a, 0x9a, 0x9a), 1));
    painter.setBrush(Qt::NoBrush);
    // A 1-pixel outline is drawn at the right and bottom edges of its rectangle, so without the -1
    // those two sides would fall outside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

PatternSheetPreviewPage::PatternSheetPreviewPage(const PatternSheetRenderer& renderer, const PatternSheet& sheet,
                                                 int page_index, QWidget* parent)
    : QWidget(parent), renderer_(renderer), sheet_(sheet), page_index_(page_index) {
    setObjectName(QStringLiteral("patternSheetPreviewPage"));
    setFixedSize(990, 700);
    // The preview shows pictures at screen size; only the PDF needs them whole.
    renderer_.set_pictures_at_device_size(true);
}

// Drops the stored image in either case, so the next paint starts afresh. Turning the cache off
// also makes the renderer use pictures at full size.
void PatternSheetPreviewPage::set_page_cache_enabled(bool enabled) {
    cache_enabled_ = enabled;
    renderer_.set_pictures_at_device_size(enabled);
    cached_ = QImage();
    update();
}

void PatternSheetPreviewPage::paint_page(QPainter& painter) const {
    painter.fillRect(QRectF(0, 0, 990, 700), QColor(QStringLiteral("#D9DEE3")));
    // An 18-pixel margin on all sides: 990 - 36 = 954 and 700 - 36 = 664.
    const QRectF paper(18, 18, 954, 664);
    painter.fillRect(paper, Qt::white);
    renderer_.paint_page(painter, paper, sheet_, page_index_, true);
}

// With the cache on, the page is rendered once and later paints only copy the image, so scrolling
// does not lay out the sheet again.
void PatternSheetPreviewPage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!cache_enabled_) {
        paint_page(painter);
        return;
    }
    const double dpr = devicePixelRatioF();
    // A window moved to a screen with another pixel ratio needs a new image, as the old one would
    // look blurred or be needlessly large.
    if (cached_.isNull() || !qFuzzyCompare(cached_.devicePixelRatio(), dpr)) {
        cached_ =
            QImage(QSize(int(std::ceil(990 * dpr)), int(std::ceil(700 * dpr))), QImage::Format_ARGB32_Premultiplied);
        // The image is sized in device pixels, 1485 × 1050 at a ratio of 1.5. With the ratio set
        // before the painter opens, paint_page can keep its 990 × 700 coordinates and drawImage
        // shows the image at that size.
        cached_.setDevicePixelRatio(dpr);
        cached_.fill(Qt::white);
        QPainter page(&cached_);
        page.setRenderHint(QPainter::Antialiasing, true);
        page.setRenderHint(QPainter::TextAntialiasing, true);
        paint_page(page);
    }
    painter.drawImage(QPointF(0, 0), cached_);
}

PatternSheetPrintPreviewDialog::PatternSheetPrintPreviewDialog(const PatternSheet& sheet,
                                                               const PatternSheetRenderer& renderer, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("patternSheetPdfPreviewDialog"));
    setWindowTitle(QStringLiteral("PDF预览 · A4横向"));
    fit_window_to_screen(this, {1080, 780});
    auto* layout = new QVBoxLayout(this);
    // The same renderer that draws the pages counts them, so the summary and the number of page
    // widgets agree.
    const int pages = renderer.page_count(sheet);
    summary_ = new QLabel(QStringLiteral("A4 横向 · 297 × 210 mm · %1 页 · 预览与PDF共用矢量排版").arg(pages), this);
    summary_->setObjectName(QStringLiteral("patternSheetPreviewSummary"));
    layout->addWidget(summary_);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    auto* column = new QWidget(scroll_);
    auto* pages_layout = new QVBoxLayout(column);
    pages_layout->setContentsMargins(12, 12, 12, 12);
    pages_layout->setSpacing(18);
    for (int index = 0; index < pages; ++index) {
        // Owned by `column`, which the scroll area takes over in setWidget; `pages_` only refers
        // to the pages.
        auto* page = new PatternSheetPreviewPage(renderer, sheet, index, column);
        pages_layout->addWidget(page, 0, Qt::AlignHCenter);
        pages_.append(page);
    }
    // Takes up spare height, so a short sheet stays at the top instead of spreading over the view.
    pages_layout->addStretch(1);
    scroll_->setWidget(column);
    layout->addWidget(scroll_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("关闭预览"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}

}  // namespace qimu
