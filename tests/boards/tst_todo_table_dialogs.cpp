/*
 * Drives the to-do and table editors without a user: a test fills their widgets, calls save or
 * apply, and looks at what comes out. The to-do editor hands its result to a callback and closes
 * when that returns true, while the table editor writes into the card it was given. Messages are
 * caught by DialogScript as title and text joined by a bar, so it has to be installed before a
 * step that may show one.
 */
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/board_todo_table_dialogs.h"
#include "boards/inspiration_boards.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Stands for a failure outside the application's own error types, for which the editor shows its
// general message.
struct EmptyMessageError : std::exception {
    const char* what() const noexcept override { return ""; }
};

QVariantMap table_record(const QVariantMap& data, const QVariantMap& style = {}) {
    return {{"id", "t1"},      {"item_type", "table"},    {"x", 0.0},      {"y", 0.0}, {"width", 300.0},
            {"height", 160.0}, {"structured_data", data}, {"style", style}};
}

}  // namespace

class TestTodoTableDialogs : public QObject {
    Q_OBJECT
private slots:
    // An empty record means a new list. Its one row is blank, so save shows a message and returns
    // before the callback: calls stays 0, and so does the dialog's result. The comma expression in
    // the callback counts the call and then returns true.
    void new_todo_starts_with_one_row_and_refuses_empty() {
        DialogScript script;
        script.install();
        int calls = 0;
        TodoEditorDialog dialog({}, [&](const QVariantMap&) { return ++calls, true; });
        QCOMPARE(dialog.windowTitle(), QStringLiteral("新建待办事项"));
        QCOMPARE(dialog.table->rowCount(), 1);
        QCOMPARE(dialog.title->text(), QStringLiteral("待办事项"));
        dialog.save();
        QCOMPARE(script.shown, QStringList{QStringLiteral("无法保存|请至少填写一条非空待办内容。")});
        QCOMPARE(calls, 0);
        QCOMPARE(dialog.result(), 0);
    }

    // The table never goes below one row here: the replacement has empty text and an id of its
    // own, ready for typing.
    void deleting_the_only_row_leaves_an_empty_one() {
        TodoTableWidget table;
        table.add_payload({{"id", "a"}, {"text", "x"}});
        table.delete_id("a");
        QCOMPARE(table.rowCount(), 1);
        QCOMPARE(table.payload(0).value("text").toString(), QString());
        QVERIFY(!table.payload(0).value("id").toString().isEmpty());
    }

    void moving_rows_keeps_ids_and_stops_at_the_ends() {
        TodoTableWidget table;
        for (const char* id : {"a", "b", "c"}) table.add_payload({{"id", id}, {"text", id}});
        table.setCurrentCell(0, 1);
        // Row a is already at the top, so the first call changes nothing. The second carries it
        // down two places and the rows between move up, giving b, c, a; a swap would give c, b, a.
        // The selection follows the row, and order is its new index.
        table.move_current(-1);
        table.move_current(2);
        QStringList order;
        for (const QVariant& row : table.payloads()) order << row.toMap().value("id").toString();
        QCOMPARE(order, (QStringList{"b", "c", "a"}));
        QCOMPARE(table.currentRow(), 2);
        QCOMPARE(table.payload(2).value("order").toInt(), 2);
    }

    // The title is trimmed, but the text of a row keeps its outer blanks; they matter just for
    // deciding whether the row is empty. The first row is dropped, so k moves from index 1 to
    // order 0. The input key done comes out as completed.
    void blank_rows_dropped_blanks_inside_kept() {
        QVariantMap saved;
        const QVariantMap record = {
            {"title", "  清单  "},
            {"structured_data",
             QVariantMap{{"items", QVariantList{QVariantMap{{"id", "pending-1"}, {"text", "   "}},
                                                QVariantMap{{"id", "k"}, {"text", "  买皮料 "}, {"done", true}}}}}}};
        TodoEditorDialog dialog(record, [&](const QVariantMap& result) {
            saved = result;
            return true;
        });
        QCOMPARE(dialog.windowTitle(), QStringLiteral("编辑待办事项"));
        dialog.save();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(saved.value("title").toString(), QStringLiteral("清单"));
        const QVariantList rows = saved.value("items").toList();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].toMap().value("text").toString(), QStringLiteral("  买皮料 "));
        QCOMPARE(rows[0].toMap().value("id").toString(), QStringLiteral("k"));
        QCOMPARE(rows[0].toMap().value("completed").toBool(), true);
        QCOMPARE(rows[0].toMap().value("order").toInt(), 0);
    }

    void handler_refusals_keep_the_dialog_open_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("shown");
        QTest::newRow("false") << 0 << QString();
        QTest::newRow("error") << 1 << QStringLiteral("保存失败|当前为只读模式，不能修改待办事项。");
        QTest::newRow("not our error") << 2 << QStringLiteral("保存失败|发生了意外错误，请重试；若仍失败，请查看日志");
    }
    // The callback can refuse in three ways: false adds no message, the application's own error
    // shows its text, and another exception shows the general one. In each case the dialog stays
    // open with the typed text, so nothing has to be entered again.
    void handler_refusals_keep_the_dialog_open() {
        QFETCH(int, mode);
        QFETCH(QString, shown);
        DialogScript script;
        script.install();
        TodoEditorDialog dialog({}, [mode](const QVariantMap&) -> bool {
            if (mode == 1) throw BoardReadOnlyError(QStringLiteral("当前为只读模式，不能修改待办事项。"));
            if (mode == 2) throw EmptyMessageError();
            return false;
        });
        dialog.table->item(0, 1)->setText(QStringLiteral("打样"));
        dialog.save();
        QCOMPARE(dialog.result(), 0);
        QCOMPARE(script.shown, shown.isEmpty() ? QStringList{} : QStringList{shown});
        QCOMPARE(dialog.table->item(0, 1)->text(), QStringLiteral("打样"));
    }

    // A row count of 0 is raised to 1, and a column count that is not a number becomes 3.
    void table_opens_with_at_least_one_row() {
        BoardCardItem item(table_record({{"rows", 0}, {"columns", "x"}}));
        TableEditorDialog dialog(&item);
        QCOMPARE(dialog.table->rowCount(), 1);
        QCOMPARE(dialog.table->columnCount(), 3);
    }

    // Just the first cell has its own fill; the other three take the style's cell_background when
    // loaded and are stored with it. The row added later gets none. The merge is stored as its top
    // left cell 0, 0 and the spans 2, 2, and the covered cells keep their text.
    void merge_round_trips_and_new_row_has_no_fill() {
        BoardCardItem item(table_record({{"rows", 2},
                                         {"columns", 2},
                                         {"cells", QVariantList{QVariantList{"a", "b"}, QVariantList{"c", "d"}}},
                                         {"cell_fills", QVariantList{QVariantList{"#FF0000"}}}},
                                        {{"cell_background", "#EEEEEE"}}));
        {
            TableEditorDialog dialog(&item);
            dialog.table->setRangeSelected(QTableWidgetSelectionRange(0, 0, 1, 1), true);
            dialog.merge_selected();
            dialog.add_row();
            QVERIFY(dialog.apply());
        }
        const QVariantMap data = item.record().value("structured_data").toMap();
        QCOMPARE(data.value("merges").toList(), (QVariantList{QVariant(QVariantList{0, 0, 2, 2})}));
        QCOMPARE(data.value("cells").toList().at(1).toList(), (QVariantList{"c", "d"}));
        QCOMPARE(data.value("cell_fills").toList(),
                 (QVariantList{QVariant(QVariantList{"#FF0000", "#EEEEEE"}),
                               QVariant(QVariantList{"#EEEEEE", "#EEEEEE"}), QVariant(QVariantList{"", ""})}));
        TableEditorDialog again(&item);
        QCOMPARE(again.table->rowSpan(0, 0), 2);
        QCOMPARE(again.table->columnSpan(0, 0), 2);
    }

    void fill_text_rules_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("lower-case name") << QStringLiteral(" red ") << QStringLiteral("RED");
        QTest::newRow("hex") << QStringLiteral("#a1b2c3") << QStringLiteral("#A1B2C3");
        QTest::newRow("five digits") << QStringLiteral("#12345") << QStringLiteral("#FFFFFF");
        QTest::newRow("empty is no fill") << QString() << QString();
    }
    void fill_text_rules() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        BoardCardItem item(table_record({{"rows", 1}, {"columns", 1}}));
        TableEditorDialog dialog(&item);
        dialog.table->setCurrentCell(0, 0);
        dialog.table->setRangeSelected(QTableWidgetSelectionRange(0, 0, 0, 0), true);
        dialog.fill_hex->setText(typed);
        // setText does not emit editingFinished, so the test does it to have the typed fill
        // applied to the selected cell. Names and hex values are trimmed and put in upper case; a
        // value that is no colour, such as five digits, becomes white.
        emit dialog.fill_hex->editingFinished();
        dialog.apply();
        QCOMPARE(item.record().value("structured_data").toMap().value("cell_fills").toList()[0].toList()[0].toString(),
                 stored);
    }

    void a_card_that_left_takes_nothing() {
        PageFixture fixture;
        BoardCardItem* card = fixture.add("t1", "table", 300, 160, {{"rows", 1}, {"columns", 1}});
        TableEditorDialog dialog(card, nullptr, fixture.page.get());
        // removeItem hands the card back to the caller, which is why the test deletes it. The
        // dialog still has the old pointer, so apply must find out that the card has left the page
        // before using it, and return false.
        fixture.page->scene->removeItem(card);
        delete card;
        QVERIFY(!dialog.apply());
    }
};

QTEST_MAIN(TestTodoTableDialogs)
#include "tst_todo_table_dialogs.moc"
