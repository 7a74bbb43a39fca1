/*
 * Checks the pattern sheet editor and its print preview through their public widgets: sizes at
 * several zooms, the material table, loading and storing a sheet, read-only mode and page
 * painting. Tests fill a PatternSheetEditorCanvas with rows or a sheet, act on its child widgets
 * as a user would, and read the result back through material_rows or apply_to_sheet. A spy on the
 * changed signal tells edits from loading. In the material table, materials start at row 3, while
 * rows 1 and 2 hold their prices and positions sideways, one column per material.
 */
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTableWidget>
#include <QSignalSpy>
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "library/theme.h"
#include "pattern_sheets/pattern_sheet_editor.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Values are numbered from 1 and differ in each row, so a price that ends up at the wrong material
// is noticed. Index 10, for example, carries L11, p11 and pos11.
QList<PatternSheetMaterial> priced_rows(int count) {
    QList<PatternSheetMaterial> rows;
    for (int i = 0; i < count; ++i) {
        PatternSheetMaterial row;
        row.main_leather_no = QStringLiteral("L%1").arg(i + 1);
        row.material_price = QStringLiteral("p%1").arg(i + 1);
        row.position = QStringLiteral("pos%1").arg(i + 1);
        rows.append(row);
    }
    return rows;
}

// A cell without an item counts as not editable, so callers may ask about any cell.
bool editable(const QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item && item->flags().testFlag(Qt::ItemIsEditable);
}

}  // namespace

class TestPatternSheetEditor : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the tests, so the substitutions are in place before any editor measures its
    // text.
    void initTestCase() { register_font_substitutions(); }
    void zoom_data();
    void zoom();
    void section_sizes_at_full_size();
    void price_and_position_cells();
    void twelve_rows_keep_stored_prices();
    void removing_rows_shifts_prices();
    void removing_all_selected_keeps_first();
    void load_is_silent_and_typing_signals_once();
    void default_title_data();
    void default_title();
    void long_title_shrinks_to_floor();
    void fonts_at_half_size();
    void apply_round_trip();
    void read_only_refuses_edits();
    void preview_of_fourteen_rows();
    void preview_page_cache_matches_direct_paint();
};

// Full size is 1188 by 840, and zoom is held between 20 and 150 %. Pixel sizes are cut, not
// rounded: at 20 % the width is 237.6 and becomes 237.
void TestPatternSheetEditor::zoom_data() {
    QTest::addColumn<int>("percent");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("stored");
    // Below 50 % only a fit to a narrow pane asks for it.
    QTest::newRow("30") << 30 << QSize(356, 252) << 30;
    QTest::newRow("10 -> 20") << 10 << QSize(237, 168) << 20;
    QTest::newRow("200 -> 150") << 200 << QSize(1782, 1260) << 150;
    QTest::newRow("75") << 75 << QSize(891, 630) << 75;
}

void TestPatternSheetEditor::zoom() {
    QFETCH(int, percent);
    QFETCH(QSize, size);
    QFETCH(int, stored);
    PatternSheetEditorCanvas editor;
    editor.set_zoom(percent);
    QCOMPARE(editor.size(), size);
    QCOMPARE(editor.zoom_percent(), stored);
}

void TestPatternSheetEditor::section_sizes_at_full_size() {
    PatternSheetEditorCanvas editor;
    QCOMPARE(editor.size(), QSize(1188, 840));
    QTableWidget* table = editor.material_table;
    QCOMPARE(table->width(), 1148);
    QCOMPARE(table->verticalHeader()->width(), 121);
    // The widths add up to 1025; with the 121 px row header that leaves 2 of the table's 1148 px.
    // The last column is one pixel wider than its 88 px neighbours, so evening it out would break
    // the total.
    const QList<int> widths{102, 102, 102, 102, 88, 88, 88, 176, 88, 89};
    for (int c = 0; c < widths.size(); ++c) QCOMPARE(table->columnWidth(c), widths[c]);
    QCOMPARE(table->horizontalHeader()->height(), 28);
    QCOMPARE(table->rowHeight(0), 43);
    QCOMPARE(table->rowHeight(1), 27);
    QCOMPARE(table->rowHeight(2), 68);
    for (int row = 3; row < table->rowCount(); ++row) QCOMPARE(table->rowHeight(row), 50);
    // The label has the height of row 1 and lies level with it: 28 for the column header, 43 for
    // row 0 and 1 more put it at y = 72.
    QCOMPARE(editor.material_price_label->geometry(), QRect(1, 28 + 43 + 1, 120, 27));
    // The image canvas covers the image cell, inset by 3 px.
    const QRectF cell = REFERENCE_LAYOUT.requirement_blank_rect();
    // The layout is 2970 units wide and the editor 1188 px, so one unit is 0.4 px. The inset is
    // added in pixels, after the scaling.
    QCOMPARE(editor.product_image_canvas->x(), int(std::lround(cell.left() * 1188 / 2970 + 3)));
}

// With two materials, just the first two columns of the price and position rows can be edited, and
// row 0 not at all. The table has 5 rows: three fixed ones and one per material.
void TestPatternSheetEditor::price_and_position_cells() {
    PatternSheetEditorCanvas editor;
    editor.set_material_rows(priced_rows(2));
    QTableWidget* table = editor.material_table;
    QCOMPARE(table->rowCount(), 5);
    for (int c = 0; c < 10; ++c) {
        QVERIFY(!editable(table, 0, c));
        QCOMPARE(editable(table, 1, c), c < 2);
        QCOMPARE(editable(table, 2, c), c < 2);
    }
    // Row 1, column 1 is the second material's price. The edit must reach that material alone,
    // without the blanks around it.
    table->item(1, 1)->setText(" 88元 ");
    const QList<PatternSheetMaterial> rows = editor.material_rows();
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[1].material_price, QString("88元"));
    QCOMPARE(rows[0].material_price, QString("p1"));
    QCOMPARE(rows[1].position, QString("pos2"));
    QCOMPARE(rows[1].main_leather_no, QString("L2"));

    // An empty list still leaves one blank material, so the table is not left without a row to
    // type in.
    editor.set_material_rows({});
    QCOMPARE(editor.material_rows().size(), 1);
    QCOMPARE(editor.material_rows()[0].to_dict(), PatternSheetMaterial().to_dict());
}

// The price and position rows have ten columns, so materials 11 and 12 have no cells there. Their
// values must survive in the editor and come back from material_rows.
void TestPatternSheetEditor::twelve_rows_keep_stored_prices() {
    PatternSheetEditorCanvas editor;
    editor.set_material_rows(priced_rows(12));
    QTableWidget* table = editor.material_table;
    QCOMPARE(table->rowCount(), 15);
    QCOMPARE(table->verticalHeaderItem(14)->text(), QString("12"));
    QCOMPARE(table->item(1, 9)->text(), QString("p10"));
    const QList<PatternSheetMaterial> rows = editor.material_rows();
    QCOMPARE(rows.size(), 12);
    QCOMPARE(rows[10].material_price, QString("p11"));
    QCOMPARE(rows[11].position, QString("pos12"));

    // Removing the first row moves the eleventh into the tenth place, where it gets its cells.
    table->setCurrentCell(3, 0);
    QVERIFY(editor.remove_selected_material_row());
    QCOMPARE(table->item(1, 9)->text(), QString("p11"));
    // Twelve less one leaves eleven, so index 10 is now the former twelfth material, still without
    // a cell and still with its price.
    QCOMPARE(editor.material_rows()[10].material_price, QString("p12"));
}

void TestPatternSheetEditor::removing_rows_shifts_prices() {
    PatternSheetEditorCanvas editor;
    editor.set_material_rows(priced_rows(3));
    QSignalSpy changed(&editor, &PatternSheetEditorCanvas::changed);
    editor.material_table->setCurrentCell(4, 2);  // material row 2
    QVERIFY(editor.remove_selected_material_row());
    QCOMPARE(changed.count(), 1);
    QTableWidget* table = editor.material_table;
    // With the second material gone, the third one's price and position move one column to the
    // left, and column 2 closes for editing because two materials remain.
    QCOMPARE(table->item(1, 0)->text(), QString("p1"));
    QCOMPARE(table->item(1, 1)->text(), QString("p3"));
    QCOMPARE(table->item(2, 1)->text(), QString("pos3"));
    QVERIFY(!editable(table, 1, 2));
    // Nothing selected in the material rows: the last one goes; a single row stays.
    table->clearSelection();
    QVERIFY(editor.remove_selected_material_row());
    QCOMPARE(editor.material_rows().size(), 1);
    QVERIFY(!editor.remove_selected_material_row());
    editor.add_material_row();
    QCOMPARE(editor.material_rows().size(), 2);
    // Two removals and one addition make three signals; the refused removal of the last row sends
    // none.
    QCOMPARE(changed.count(), 3);
}

// Selecting everything would remove all materials. The first one is kept with its contents, not
// replaced by a blank row.
void TestPatternSheetEditor::removing_all_selected_keeps_first() {
    PatternSheetEditorCanvas editor;
    editor.set_material_rows(priced_rows(3));
    editor.material_table->selectAll();
    QVERIFY(editor.remove_selected_material_row());
    const QList<PatternSheetMaterial> rows = editor.material_rows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].main_leather_no, QString("L1"));
}

// Loading fills the same widgets a user types in, yet it must not report a change, or a sheet
// would count as edited as soon as it was opened. Afterwards one key or one cell edit gives
// exactly one signal.
void TestPatternSheetEditor::load_is_silent_and_typing_signals_once() {
    PatternSheetEditorCanvas editor;
    QSignalSpy changed(&editor, &PatternSheetEditorCanvas::changed);
    PatternSheet sheet = PatternSheet::create(Json{{"title", "春季托特"}, {"designer", "林晓"}, {"factory", "一厂"}});
    sheet.requirements = {"a", "b"};
    sheet.materials = priced_rows(4);
    PatternSheetImage image;
    sheet.images = {image};
    editor.load_sheet(sheet);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(editor.title_edit->text(), QString("春季托特"));
    QCOMPARE(editor.field_edits["designer"]->text(), QString("林晓"));
    QCOMPARE(editor.requirement_edits[1]->toPlainText(), QString("b"));
    // Boxes beyond the sheet's two requirements are empty after loading.
    QCOMPARE(editor.requirement_edits[6]->toPlainText(), QString());
    QCOMPARE(editor.product_image_canvas->images().size(), 1);
    QTest::keyClick(editor.field_edits["designer"], Qt::Key_A);
    QCOMPARE(changed.count(), 1);
    QTest::keyClick(editor.requirement_edits[0], Qt::Key_B);
    QCOMPARE(changed.count(), 2);
    editor.material_table->item(3, 0)->setText("x");
    QCOMPARE(changed.count(), 3);
}

void TestPatternSheetEditor::default_title_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty") << QString();
    QTest::newRow("blanks") << QString("   ");
}

void TestPatternSheetEditor::default_title() {
    QFETCH(QString, typed);
    PatternSheetEditorCanvas editor;
    // A real title is loaded first, so the test also shows that clearing the box leads to the
    // default and not back to the old title.
    editor.load_sheet(PatternSheet::create(Json{{"title", "旧标题"}}));
    editor.title_edit->setText(typed);
    PatternSheet sheet;
    editor.apply_to_sheet(sheet);
    QCOMPARE(sheet.title, DEFAULT_PATTERN_SHEET_TITLE);
    QCOMPARE(editor.title_edit->text(), typed);  // the box itself is left as typed
}

void TestPatternSheetEditor::long_title_shrinks_to_floor() {
    PatternSheetEditorCanvas editor;
    // Eighty characters are too wide at the normal 12.5 points, so the font shrinks until the text
    // fits. The 6 px are taken off the box's width as room at the sides, and the extra 1 allows
    // for rounding.
    editor.title_edit->setText(QString("超长标题").repeated(20));
    const QFont moderate = editor.title_edit->font();
    QVERIFY(moderate.pointSizeF() < 12.5);
    QVERIFY(QFontMetricsF(moderate).horizontalAdvance(editor.title_edit->text()) <= editor.title_edit->width() - 6 + 1);
    editor.title_edit->setText(QString("超长标题").repeated(200));
    // Eight hundred characters would need less than 4 points; the size stops there and the text
    // may overflow.
    QCOMPARE(editor.title_edit->font().pointSizeF(), 4.0);
    editor.title_edit->setText("短");
    // The size is worked out afresh from 12.5 for each text, so a short title gets the full size
    // back after a long one.
    QCOMPARE(editor.title_edit->font().pointSizeF(), 12.5);
}

// Sizes scale with the zoom and keep their fractions: 12.5 becomes 6.25 and 8.5 becomes 4.25.
// Whole-number point sizes would lose this, hence pointSizeF.
void TestPatternSheetEditor::fonts_at_half_size() {
    PatternSheetEditorCanvas editor;
    editor.set_zoom(50);
    QCOMPARE(editor.requirement_edits[0]->font().pointSizeF(), 4.5);
    QCOMPARE(editor.material_table->font().pointSizeF(), 4.5);
    QCOMPARE(editor.field_edits["theme"]->font().pointSizeF(), 4.25);
    QCOMPARE(editor.title_edit->font().pointSizeF(), 6.25);
}

void TestPatternSheetEditor::apply_round_trip() {
    PatternSheetEditorCanvas editor;
    PatternSheet sheet = PatternSheet::create(Json{{"title", "包"}, {"factory", "一厂"}, {"product_level", "主推"}});
    sheet.requirements = {"r1", "r2", "r3", "r4", "r5", "r6", "r7"};
    sheet.materials = priced_rows(3);
    editor.load_sheet(sheet);
    // apply_to_sheet trims field text, so the blanks typed around the value must not reach the
    // sheet.
    editor.field_edits["scene"]->setText("  通勤 ");
    PatternSheet back = sheet;
    editor.apply_to_sheet(back);
    QCOMPARE(back.scene, QString("通勤"));
    QCOMPARE(back.factory, QString("一厂"));
    QCOMPARE(back.product_level, QString("主推"));
    QCOMPARE(back.requirements, sheet.requirements);
    QCOMPARE(back.materials.size(), 3);
    QCOMPARE(back.materials[2].material_price, QString("p3"));
}

// Read-only mode has to hold for calls from code as well as for typing: adding leaves the three
// starting rows as they are, removing returns false, and neither sends a signal. The mode can be
// lifted later on the same editor.
void TestPatternSheetEditor::read_only_refuses_edits() {
    PatternSheetEditorCanvas editor({}, true);
    QVERIFY(editor.title_edit->isReadOnly());
    QVERIFY(editor.requirement_edits[0]->isReadOnly());
    QCOMPARE(editor.material_table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(editor.product_image_canvas->read_only());
    QSignalSpy changed(&editor, &PatternSheetEditorCanvas::changed);
    editor.add_material_row();
    QCOMPARE(editor.material_rows().size(), 3);
    QVERIFY(!editor.remove_selected_material_row());
    QTest::keyClick(editor.title_edit, Qt::Key_A);
    QCOMPARE(changed.count(), 0);
    editor.set_read_only(false);
    QVERIFY(!editor.title_edit->isReadOnly());
    QVERIFY(editor.material_table->editTriggers().testFlag(QAbstractItemView::DoubleClicked));
}

// Fourteen materials need three pages, numbered from 0. The page widget's 990 by 700 px keeps the
// 297 to 210 ratio of landscape A4.
void TestPatternSheetEditor::preview_of_fourteen_rows() {
    PatternSheet sheet = PatternSheet::create();
    sheet.materials = priced_rows(14);
    PatternSheetRenderer renderer;
    PatternSheetPrintPreviewDialog dialog(sheet, renderer);
    QCOMPARE(dialog.objectName(), QString("patternSheetPdfPreviewDialog"));
    QCOMPARE(dialog.windowTitle(), QString("PDF预览 · A4横向"));
    QCOMPARE(dialog.pages().size(), 3);
    QCOMPARE(dialog.summary_label()->text(), QString("A4 横向 · 297 × 210 mm · 3 页 · 预览与PDF共用矢量排版"));
    QCOMPARE(dialog.pages()[2]->page_index(), 2);
    QCOMPARE(dialog.pages()[0]->size(), QSize(990, 700));
}

// Paints the same page twice, once through the page cache and once directly, and compares the two
// pictures, so that caching does not change what the user sees.
void TestPatternSheetEditor::preview_page_cache_matches_direct_paint() {
    PatternSheet sheet = PatternSheet::create(Json{{"design_no", "D-1"}});
    PatternSheetRenderer renderer;
    PatternSheetPreviewPage cached(renderer, sheet, 0);
    PatternSheetPreviewPage direct(renderer, sheet, 0);
    direct.set_page_cache_enabled(false);
    // Both grabs are brought to one format without transparency, so the pixel values can be
    // compared directly.
    const QImage a = cached.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage b = direct.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Equal sizes must be established first, because the loop reads both images with the bounds of
    // one.
    QCOMPARE(a.size(), b.size());
    QCOMPARE(a.pixelColor(5, 5), QColor("#D9DEE3"));
    int differing = 0;
    // Looks at every third pixel in both directions, about one in nine. Fewer than 50 differences
    // are accepted, so the two ways of painting need not agree to the last pixel.
    for (int y = 0; y < a.height(); y += 3) {
        for (int x = 0; x < a.width(); x += 3) differing += a.pixel(x, y) != b.pixel(x, y);
    }
    QVERIFY2(differing < 50, qPrintable(QString::number(differing)));
}

// Creates the application object that widgets and fonts need, then runs the slots.
QTEST_MAIN(TestPatternSheetEditor)
#include "tst_pattern_sheet_editor.moc"
