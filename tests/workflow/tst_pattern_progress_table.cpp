/*
 * Exercises PatternProgressTable, in which one model feeds two views: `frozen` shows the left
 * columns and `table` the scrolling rest. Rows built by rows() go in through set_projects(); the
 * tests then edit model cells, click views and headers or read item roles, and compare caught
 * signals with the ids made by id(). Selection and vertical scrolling have to stay equal on both
 * sides. Tests that click or scroll first show the widget and wait for exposure, because cell
 * positions and scroll ranges depend on a finished layout.
 */
#include <QSignalSpy>
#include <QTest>

#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include "pattern_fixture.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Rows as the store lists them, enough columns to fill every cell.
QList<WorkflowRow> rows(int count) {
    // Row 0 gets a null deadline_level and later rows get "overdue", which gives
    // deadline_colours() one row of each kind.
    QList<WorkflowRow> out;
    for (int i = 0; i < count; ++i) {
        // The id is the index as 32 hex digits padded with zeros, so row 10 ends in "0a". id() has
        // to format it the same way, since the tests compare the two.
        out << WorkflowRow(QVariantMap{{"id", QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'))},
                                       {"factory_name", QStringLiteral("工厂%1").arg(i)},
                                       {"style_number", QStringLiteral("QM-%1").arg(i)},
                                       {"main_stage", "unassigned"},
                                       {"main_stage_name", "待分配"},
                                       {"current_version", "壳版"},
                                       {"deadline_label", "未设置"},
                                       {"deadline_level", i == 0 ? QVariant() : QVariant("overdue")}});
    }
    return out;
}

QString id(int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); }

}  // namespace

class TestPatternProgressTable : public QObject {
    Q_OBJECT
private slots:
    void empty_list();
    void cell_edits_data();
    void cell_edits();
    void frozen_selection_selects_row_once();
    void refill_keeps_scroll_position();
    void read_only_edits_nothing();
    void deadline_colours();
    void header_click_requests_sort();
    void picture_cell();
};

void TestPatternProgressTable::empty_list() {
    PatternProgressTable table;
    table.set_projects({});
    QCOMPARE(table.model->rowCount(), 0);
    QCOMPARE(table.selected_project_id(), QString());
    // Columns 0-3 show only on the frozen side, the rest only on the scrolling side.
    for (int c = 0; c < 10; ++c) {
        QCOMPARE(table.frozen->isColumnHidden(c), c >= 4);
        QCOMPARE(table.table->isColumnHidden(c), c < 4);
    }
    QCOMPARE(table.frozen->width(), 560);
}

// An empty key means the edit must send no field_edited signal. For column 5 the expected value is
// the stage code and not the label, so "进行中" has to arrive as "in_progress".
void TestPatternProgressTable::cell_edits_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("stage label") << 5 << "进行中"
                                 << "main_stage"
                                 << "in_progress";
    QTest::newRow("part of a label") << 5 << "进行"
                                     << ""
                                     << "";
    QTest::newRow("stage label with blanks") << 5 << " 已完成 "
                                             << "main_stage"
                                             << "completed_main";
    QTest::newRow("factory trimmed") << 1 << "  新工厂  "
                                     << "factory_name"
                                     << "新工厂";
    QTest::newRow("due date") << 7 << "2025-01-02"
                              << "due_date"
                              << "2025-01-02";
    QTest::newRow("version is not editable") << 4 << "头版"
                                             << ""
                                             << "";
    QTest::newRow("remaining days are not editable") << 8 << "3 天"
                                                     << ""
                                                     << "";
}

void TestPatternProgressTable::cell_edits() {
    QFETCH(int, column);
    QFETCH(QString, typed);
    QFETCH(QString, key);
    QFETCH(QString, value);
    PatternProgressTable table;
    table.set_projects(rows(2));
    QSignalSpy spy(&table, &PatternProgressTable::field_edited);
    // Row 1 rather than row 0, so a signal that carried the first row's id would fail the
    // comparison.
    const QModelIndex cell = table.model->index(1, column);
    // Column 5 stays editable even in the data row with an empty key: there the typed text is
    // refused, not the cell. For columns 4 and 8 the flag itself is missing.
    QCOMPARE(bool(table.model->flags(cell) & Qt::ItemIsEditable), !key.isEmpty() || column == 5);
    // setData() is called without an editor, so the view's check of the flags is bypassed and the
    // model has to refuse columns 4 and 8 by itself.
    table.model->setData(cell, typed);
    if (key.isEmpty()) {
        QCOMPARE(spy.count(), 0);
        return;
    }
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy[0][0].toString(), id(1));
    QCOMPARE(spy[0][1].toString(), key);
    QCOMPARE(spy[0][2].toString(), value);
}

void TestPatternProgressTable::frozen_selection_selects_row_once() {
    PatternProgressTable table;
    table.resize(1200, 600);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    table.set_projects(rows(5));
    QSignalSpy spy(&table, &PatternProgressTable::project_selected);
    const QRect cell = table.frozen->visualRect(table.model->index(3, 2));
    QTest::mouseClick(table.frozen->viewport(), Qt::LeftButton, {}, cell.center());
    // The click lands in the frozen view and the selection is carried to the other one; a count of
    // 2 would mean that the mirrored change was reported as well.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy[0][0].toString(), id(3));
    QCOMPARE(table.table->selectionModel()->selectedRows().value(0).row(), 3);
    QCOMPARE(table.selected_project_id(), id(3));
    // Selecting by id marks the same row on both sides and reports nothing.
    table.select_project(id(1));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(table.frozen->selectionModel()->selectedRows().value(0).row(), 1);
    QCOMPARE(table.selected_project_id(), id(1));
}

void TestPatternProgressTable::refill_keeps_scroll_position() {
    PatternProgressTable table;
    table.resize(900, 400);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    table.set_projects(rows(200));
    QCoreApplication::processEvents();
    // The list must be long enough for the range to reach 3000, hence 200 rows; a scroll bar
    // clamps larger values to its maximum.
    table.table->verticalScrollBar()->setValue(3000);
    QCOMPARE(table.frozen->verticalScrollBar()->value(), 3000);
    table.set_projects(rows(200), id(150));
    // Polled, as the offset may be put back only after the event loop has run. The id of row 150
    // goes in with the refill and must not move the view.
    QTRY_COMPARE(table.scroll_state().first, 3000);
    QCOMPARE(table.frozen->verticalScrollBar()->value(), 3000);
}

void TestPatternProgressTable::read_only_edits_nothing() {
    PatternProgressTable table;
    table.set_projects(rows(2));
    table.set_writable(false);
    QSignalSpy spy(&table, &PatternProgressTable::field_edited);
    for (int c = 0; c < 10; ++c) QVERIFY(!(table.model->flags(table.model->index(0, c)) & Qt::ItemIsEditable));
    QCOMPARE(table.table->editTriggers(), QAbstractItemView::NoEditTriggers);
    // Column 1 takes edits when writable, so silence here comes from the read-only state, even
    // though setData() goes past the edit triggers.
    table.model->setData(table.model->index(0, 1), "x");
    QCOMPARE(spy.count(), 0);
    // Writable again: existing cells take edits at once.
    table.set_writable(true);
    QVERIFY(table.model->flags(table.model->index(0, 1)) & Qt::ItemIsEditable);
}

void TestPatternProgressTable::deadline_colours() {
    PatternProgressTable table;
    table.set_projects(rows(2));
    QCOMPARE(table.model->index(0, 8).data(Qt::ForegroundRole).value<QColor>(), QColor("#444444"));
    QCOMPARE(table.model->index(1, 8).data(Qt::ForegroundRole).value<QColor>(), QColor("#D83B36"));
    QCOMPARE(table.model->index(1, 1).data(Qt::ToolTipRole).toString(), QStringLiteral("工厂1"));
    QCOMPARE(table.model->index(1, 1).data(Qt::UserRole).toString(), id(1));
}

void TestPatternProgressTable::header_click_requests_sort() {
    PatternProgressTable table;
    table.resize(1600, 400);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    table.set_projects(rows(2));
    QSignalSpy spy(&table, &PatternProgressTable::sort_requested);
    QHeaderView* header = table.table->horizontalHeader();
    // Mouse events go to the header's viewport, as it is a scroll area. The click falls 5 pixels
    // inside section 8, and the signal must carry the field key and not the column number.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(8) + 5, 5));
    QHeaderView* frozen = table.frozen->horizontalHeader();
    QTest::mouseClick(frozen->viewport(), Qt::LeftButton, {}, QPoint(frozen->sectionViewportPosition(0) + 5, 5));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy[0][0].toString(), QStringLiteral("deadline_label"));
    QCOMPARE(spy[1][0].toString(), QStringLiteral("main_image_path"));
}

void TestPatternProgressTable::picture_cell() {
    test::TempDataRoot root;
    const QString picture = test::write_picture(root.file("p.png"));
    QList<WorkflowRow> list = rows(2);
    list[0].insert("main_image_path", picture);
    // This path is never written, so row 1 has a picture that cannot be loaded and must stay
    // without an icon.
    list[1].insert("main_image_path", root.file("missing.png"));
    // Declared before the table, which is given a pointer to it, so that it is destroyed after the
    // table.
    PatternImageCache images;
    PatternProgressTable table(&images);
    table.set_projects(list);
    const QModelIndex cell = table.model->index(0, 0);
    QCOMPARE(cell.data().toString(), QString());
    QCOMPARE(cell.data(Qt::ToolTipRole).toString(), picture);
    // Decoded off the GUI thread: nothing until it is in, then the icon at the cell's size.
    QVERIFY(cell.data(Qt::DecorationRole).isNull());
    QVERIFY(images.wait_idle(10000));
    const QPixmap icon = cell.data(Qt::DecorationRole).value<QPixmap>();
    QVERIFY(!icon.isNull());
    QVERIFY(icon.width() <= 84 && icon.height() <= 60);
    QVERIFY(table.model->index(1, 0).data(Qt::DecorationRole).isNull());
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output is included below to supply
// its meta-object code.
QTEST_MAIN(TestPatternProgressTable)
#include "tst_pattern_progress_table.moc"
