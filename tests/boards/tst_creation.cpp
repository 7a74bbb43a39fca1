/*
 * Tests how new cards come into being on a board and how they reach history and store. A test
 * hands the page a tool payload, the page builds a record and a card, and some kinds then open an
 * editor whose outcome decides whether the card stays. Dialogs are answered by a script, so
 * nothing waits for a user. Creating and first editing a card should make one undo step, and
 * giving up should leave no trace. The later tests cover to-do cards, which are written to the
 * store at once and must return to their old state when a write fails.
 */
#include <QLineEdit>
#include <QSignalSpy>
#include <QSignalSpy>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/card_kinds.h"
#include "boards/board_todo_table_dialogs.h"
#include "core/sqlite.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// An open, empty board in the page, with scripted dialogs.
struct CreationFixture : PageFixture {
    QString board;
    DialogScript script;
    // The script is installed before any tool runs, since a dialog without an answer would hold
    // the test up. Opening the empty board gives the history its first entry, which is why one
    // finished action makes a size of 2.
    CreationFixture() {
        script.install();
        board = store->create_board(QStringLiteral("手袋"));
        page->open_board(board);
    }
    // Suits tools that place a card at a point. The arrow and the brush pass their own start and
    // end or list of points instead.
    QVariantMap payload(const QString& tool, const QPointF& position) {
        return {{"tool", tool}, {"position", position}};
    }
    // Null for several cards as well as for none, so a tool that creates a card twice does not
    // pass unnoticed.
    BoardCardItem* only_card() { return page->cards().size() == 1 ? page->cards().first() : nullptr; }
    void refuse_updates() {
        // Aborts updates alone: new cards can still be inserted, but changing a stored one fails
        // with the message. It has to be set after the writes a test needs to succeed.
        store->connect().db().exec(
            "CREATE TRIGGER refuse BEFORE UPDATE ON board_items BEGIN SELECT RAISE(ABORT, '磁盘已满'); END");
    }
};

QVariantMap todo_record(const QString& id, const QVariantList& rows) {
    return {
        {"id", id}, {"item_type", "todo"}, {"title", "待办事项"}, {"x", 0.0},
        {"y", 0.0}, {"width", 310.0},      {"height", 210.0},     {"structured_data", QVariantMap{{"items", rows}}}};
}

// The state is written under both completed and done, so the row reads the same whichever key is
// looked at.
QVariantMap row(const QString& id, const QString& text, bool done = false) {
    return {{"id", id}, {"text", text}, {"completed", done}, {"done", done}, {"order", 0}};
}

}  // namespace

// Every test starts from a fresh fixture with its own empty board, so history sizes and card
// counts can be checked as absolute numbers.
class TestCreation : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the size and title of one kind and one sample from its style. An empty style
    // key means that the style is not checked for that kind.
    void default_record_per_kind_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("style_key");
        QTest::addColumn<QVariant>("style_value");
        QTest::newRow("asset_image") << "asset_image" << QSizeF(280, 180) << "灵感图"
                                     << "" << QVariant();
        QTest::newRow("external_image") << "external_image" << QSizeF(280, 180) << "灵感图"
                                        << "" << QVariant();
        QTest::newRow("text") << "text" << QSizeF(280, 180) << "文字"
                              << "background_color" << QVariant("#FFF1A8");
        QTest::newRow("note") << "note" << QSizeF(280, 180) << "新便签"
                              << "" << QVariant();
        QTest::newRow("color") << "color" << QSizeF(280, 180) << "色卡"
                               << "font_size" << QVariant(10);
        QTest::newRow("url") << "url" << QSizeF(280, 180) << "网址卡"
                             << "" << QVariant();
        QTest::newRow("material") << "material" << QSizeF(340, 430) << "材质卡"
                                  << "font_size" << QVariant(10);
        QTest::newRow("hardware") << "hardware" << QSizeF(350, 460) << "五金卡"
                                  << "font_size" << QVariant(10);
        QTest::newRow("competitor") << "competitor" << QSizeF(400, 560) << "竞品分析卡"
                                    << "font_size" << QVariant(10);
        QTest::newRow("series_plan") << "series_plan" << QSizeF(470, 760) << "系列企划卡"
                                     << "font_size" << QVariant(10);
        QTest::newRow("group_frame") << "group_frame" << QSizeF(360, 240) << "分组"
                                     << "" << QVariant();
        QTest::newRow("todo") << "todo" << QSizeF(310, 210) << "待办事项"
                              << "background" << QVariant("#FFFDF8");
        QTest::newRow("arrow") << "arrow" << QSizeF(260, 120) << "箭头"
                               << "line_type" << QVariant("straight");
        QTest::newRow("column") << "column" << QSizeF(340, 120) << "新柱子"
                                << "gap" << QVariant(10);
        QTest::newRow("table") << "table" << QSizeF(390, 240) << "简单表格"
                               << "h_align" << QVariant("center");
        QTest::newRow("free_text") << "free_text" << QSizeF(360, 150) << "自由文字"
                                   << "font_size" << QVariant(18);
        QTest::newRow("brush_stroke") << "brush_stroke" << QSizeF(280, 180) << "画笔笔画"
                                      << "smoothness" << QVariant(70);
    }
    void default_record_per_kind() {
        QFETCH(QString, kind);
        QFETCH(QSizeF, size);
        QFETCH(QString, title);
        QFETCH(QString, style_key);
        QFETCH(QVariant, style_value);
        CreationFixture f;
        // The last argument, 2, is used twice: as the ending of the temporary id, which keeps
        // cards made together apart, and as the z_index.
        const QVariantMap record = f.page->_record_for_card(kind, QPointF(100, 100), 2);
        QVERIFY(record.value("id").toString().startsWith("pending-"));
        QVERIFY(record.value("id").toString().endsWith("-2"));
        QCOMPARE(record.value("item_type").toString(), kind);
        QCOMPARE(record.value("title").toString(), title);
        QCOMPARE(QSizeF(record.value("width").toDouble(), record.value("height").toDouble()), size);
        // The given point becomes the centre of the card. A width of 280 at x 100 puts the left
        // edge at -40.
        QCOMPARE(record.value("x").toDouble(), 100 - size.width() / 2);
        QCOMPARE(record.value("z_index").toDouble(), 2.0);
        // Compared as text, so a number matches whether the style holds it as an integer, a double
        // or a string.
        if (!style_key.isEmpty())
            QCOMPARE(record.value("style").toMap().value(style_key).toString(), style_value.toString());
        const QVariantMap data = record.value("structured_data").toMap();
        if (kind == "color") QCOMPARE(data.value("近似潘通").toString(), QStringLiteral("PANTONE 4655 C"));
        if (kind == "table") QCOMPARE(data.value("cells").toList().size(), 4);
        // The starting row already has an id of 32 characters, the length of a UUID without its
        // dashes.
        if (kind == "todo") QCOMPARE(data.value("items").toList().first().toMap().value("id").toString().size(), 32);
        // Further fields win, and the size taken from them is not left behind as a field twice.
        const QVariantMap custom = f.page->_record_for_card(kind, QPointF(0, 0), 0, {{"width", 50.0}, {"title", "x"}});
        QCOMPARE(custom.value("width").toDouble(), 50.0);
        QCOMPARE(custom.value("title").toString(), QStringLiteral("x"));
    }

    void column_tool() {
        CreationFixture f;
        f.page->_create_from_tool(f.payload("column", QPointF(500, 300)));
        BoardCardItem* card = f.only_card();
        QVERIFY(card);
        // The tool makes columns 300 wide and does not use the 340 of the default record.
        QCOMPARE(card->rect().size(), QSizeF(300, 120));
        // Centred on the click: 500 - 300 / 2 = 350 and 300 - 120 / 2 = 240.
        QCOMPARE(card->pos(), QPointF(350, 240));
        QCOMPARE(card->record().value("title").toString(), QStringLiteral("新柱子"));
        QVERIFY(card->isSelected());
        QCOMPARE(f.page->_history.size(), 2);
    }

    void arrow_tool_data() {
        QTest::addColumn<QPointF>("start");
        QTest::addColumn<QPointF>("end");
        QTest::addColumn<QSizeF>("size");
        // A stroke of about 2.2 counts as a click and not as an arrow. The empty size marks this
        // row as one where nothing is created.
        QTest::newRow("under 4") << QPointF(0, 0) << QPointF(2, 1) << QSizeF();
        // The card leaves 24 around the line on every side: 100 + 48 = 148 wide. The height would
        // be 48 and is raised to 60.
        QTest::newRow("horizontal") << QPointF(0, 0) << QPointF(100, 0) << QSizeF(148, 60);
        // Drawn upwards, so the start is the lower end: 180 + 48 = 228 high.
        QTest::newRow("diagonal") << QPointF(10, 200) << QPointF(110, 20) << QSizeF(148, 228);
    }
    void arrow_tool() {
        QFETCH(QPointF, start);
        QFETCH(QPointF, end);
        QFETCH(QSizeF, size);
        CreationFixture f;
        f.page->_create_from_tool({{"tool", "arrow"}, {"start", start}, {"end", end}});
        if (size.isEmpty()) {
            QVERIFY(f.page->cards().isEmpty());
            // A refused arrow must not mark the board as changed either, or an autosave would
            // follow for nothing.
            QVERIFY(!f.page->_dirty);
            return;
        }
        BoardCardItem* card = f.only_card();
        QCOMPARE(card->rect().size(), size);
        const QVariantMap data = card->record().value("structured_data").toMap();
        const QVariantList local = data.value("start").toList();
        // The ends are kept relative to the card, so the position plus the local start has to give
        // the scene point back. In the diagonal row the card sits at (-14, -4) and the local start
        // is (24, 204), which makes (10, 200).
        QCOMPARE(card->pos() + QPointF(local.at(0).toDouble(), local.at(1).toDouble()), start);
        if (start == QPointF(0, 0)) QCOMPARE(local, (QVariantList{24.0, 24.0}));
    }

    void brush_tool() {
        CreationFixture f;
        // A single point is no stroke and creates nothing.
        f.page->_create_from_tool({{"tool", "brush_stroke"}, {"points", QVariantList{QPointF(5, 5)}}});
        QVERIFY(f.page->cards().isEmpty());
        f.page->_create_from_tool(
            {{"tool", "brush_stroke"}, {"points", QVariantList{QPointF(0, 0), QPointF(100, 10), QPointF(50, 40)}}});
        BoardCardItem* card = f.only_card();
        // The points span 100 by 40, and 28 is added on each side: 156 by 96. The first point,
        // drawn at the scene origin, is therefore (28, 28) within the card.
        QCOMPARE(card->rect().size(), QSizeF(156, 96));
        QCOMPARE(card->pos(), QPointF(-28, -28));
        QCOMPARE(card->record().value("structured_data").toMap().value("points").toList().first().toList(),
                 (QVariantList{28.0, 28.0}));
        QCOMPARE(card->record().value("style").toMap().value("line_width").toInt(), 5);
    }

    void cancelled_new_table_leaves_nothing() {
        CreationFixture f;
        const QVariantList history = f.page->_history;
        bool saved_meanwhile = false;
        // Runs in place of the table dialog, with the new card already on the board. The lambda
        // refers to locals of the test, which outlive the dialog.
        f.script.exec = [&](QDialog*) {
            // The autosave fires while the table editor is open and writes the new card.
            saved_meanwhile = f.page->flush() && f.store->items(f.board).size() == 1;
            return int(QDialog::Rejected);
        };
        f.page->_create_from_tool(f.payload("table", QPointF(0, 0)));
        // The history base is held from creation until the editor is done. QTRY_VERIFY keeps the
        // event loop going, so the test also works when the editor opens after the tool call has
        // returned.
        QTRY_VERIFY(f.page->_one_shot_history_base.isEmpty());
        QVERIFY(f.page->cards().isEmpty());
        QVERIFY(saved_meanwhile);
        // The save during editing must not have added a history step: the list equals the copy
        // taken before the tool was used.
        QCOMPARE(f.page->_history, history);
        // The card was already in the store when the dialog was cancelled, so a further save has
        // to delete it there.
        QVERIFY(f.page->flush());
        QVERIFY(f.store->items(f.board).isEmpty());
        QVERIFY(f.page->_one_shot_history_base.isEmpty());
    }

    void accepted_new_table_is_one_undo_step() {
        CreationFixture f;
        f.script.exec = [&](QDialog* dialog) {
            auto* table = qobject_cast<TableEditorDialog*>(dialog);
            // Stands for the user's work in the dialog: one more row, then the changes are taken
            // over. The new table starts with 4 rows, so 5 are expected.
            table->add_row();
            table->apply();
            return int(QDialog::Accepted);
        };
        f.page->_create_from_tool(f.payload("table", QPointF(0, 0)));
        QTRY_VERIFY(f.page->_one_shot_history_base.isEmpty());
        // The opened board and the finished table make two entries. Without the held base the
        // unedited table would be a step of its own, and the undo below would stop there.
        QCOMPARE(f.page->_history.size(), 2);
        QCOMPARE(f.only_card()->record().value("structured_data").toMap().value("rows").toInt(), 5);
        f.page->undo();
        QVERIFY(f.page->cards().isEmpty());
    }

    void free_text_data() {
        QTest::addColumn<QString>("typed");
        // White space alone counts as no text, so this row expects the card to vanish again.
        QTest::newRow("blank") << "  \n ";
        QTest::newRow("text") << "抛光\n边油  ";
    }
    void free_text() {
        QFETCH(QString, typed);
        CreationFixture f;
        f.page->_create_from_tool(f.payload("free_text", QPointF(0, 0)));
        QTRY_VERIFY(f.page->_inline_editor);
        // The card starts at 80 and not at the 150 of the default record; the final height follows
        // from the text on commit.
        QCOMPARE(f.only_card()->rect().height(), 80.0);
        qobject_cast<QPlainTextEdit*>(f.page->_inline_editor)->setPlainText(typed);
        f.page->_commit_inline_editor();
        QVERIFY(!f.page->_inline_editor);
        if (typed.trimmed().isEmpty()) {
            QVERIFY(f.page->cards().isEmpty());
            // An abandoned text card leaves the history at its first entry, so undo has nothing to
            // do with it.
            QCOMPARE(f.page->_history_index, 0);
            return;
        }
        BoardCardItem* card = f.only_card();
        // The spaces at the end are cut off, while the line break between the two lines stays.
        QCOMPARE(card->record().value("text_content").toString(), QStringLiteral("抛光\n边油"));
        // Two lines at 18 pt: 2 × 28 + 12.
        QCOMPARE(card->rect().height(), 68.0);
        QCOMPARE(f.page->_history.size(), 2);
        // One step takes back the card and its text together, with no empty text card in between.
        f.page->undo();
        QVERIFY(f.page->cards().isEmpty());
    }

    void column_title_escape_keeps_the_text() {
        CreationFixture f;
        f.page->_create_from_tool(f.payload("column", QPointF(0, 0)));
        BoardCardItem* card = f.only_card();
        f.page->_begin_inline_edit(card, QPointF(20, 20));
        auto* editor = qobject_cast<CanvasLineEditor*>(f.page->_inline_editor);
        QVERIFY(editor);
        editor->setText(QStringLiteral("  五金区 "));
        // While typing, the record follows the editor letter by letter, including the spaces
        // around the text.
        QCOMPARE(card->record().value("title").toString(), QStringLiteral("  五金区 "));
        // Escape here ends the edit and keeps it, unlike in a dialog. The title is trimmed and
        // written to the store straight away, which is why the board is no longer dirty
        // afterwards.
        QTest::keyClick(editor, Qt::Key_Escape);
        QVERIFY(!f.page->_inline_editor);
        QCOMPARE(card->record().value("title").toString(), QStringLiteral("五金区"));
        QVERIFY(!f.page->_dirty);
        QCOMPARE(f.store->items(f.board).first().value("title").toString(), QStringLiteral("五金区"));
    }

    void empty_todo_dialog_is_refused() {
        CreationFixture f;
        QString box;
        f.script.exec = [&](QDialog* dialog) {
            auto* todo = qobject_cast<TodoEditorDialog*>(dialog);
            // Saving with nothing filled in should show a message and not finish the dialog. The
            // messages are read inside the hook, at the moment the box has just been shown.
            todo->save();
            box = f.script.shown.join("\n");
            return int(QDialog::Rejected);
        };
        f.page->_create_from_tool(f.payload("todo", QPointF(0, 0)));
        QVERIFY(box.contains(QStringLiteral("请至少填写一条非空待办内容。")));
        QVERIFY(f.page->cards().isEmpty());
    }

    void new_todo_is_stored_at_once() {
        CreationFixture f;
        // Entries may be plain strings; they become rows, and the blank one is dropped, so a
        // single row is stored.
        QVERIFY(f.page->_commit_new_todo(QPointF(0, 0), {{"title", ""}, {"items", QVariantList{"裁片", ""}}}));
        BoardCardItem* card = f.only_card();
        // The card gets its lasting id at once and no temporary one, so the card on the page and
        // the stored record share it from the start.
        QCOMPARE(card->item_id().size(), 32);
        QVERIFY(card->isSelected());
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
        const QList<QVariantMap> stored = f.store->items(f.board);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().value("id").toString(), card->item_id());
        QCOMPARE(stored.first().value("structured_data").toMap().value("items").toList().size(), 1);
    }

    void ticking_a_row() {
        CreationFixture f;
        // The card is added after the fixture opened the board, so the board has to be opened
        // again for the page to see it.
        const QString id = f.store->add_item(f.board, todo_record("t1", {row(QString(32, 'a'), "缝线")}));
        f.page->open_board(f.board);
        BoardCardItem* card = f.page->card_by_id(id);
        f.page->_toggle_todo(card, 0);
        // Read from the store, since a tick has to be written at once and not wait for the next
        // save.
        QVERIFY(f.store->items(f.board)
                    .first()
                    .value("structured_data")
                    .toMap()
                    .value("items")
                    .toList()
                    .first()
                    .toMap()
                    .value("completed")
                    .toBool());
        // The second click takes the tick back, in the store too, and so gives the failure case
        // below a known state to return to.
        f.page->_toggle_todo(card, 0);
        QVERIFY(!f.store->items(f.board)
                     .first()
                     .value("structured_data")
                     .toMap()
                     .value("items")
                     .toList()
                     .first()
                     .toMap()
                     .value("completed")
                     .toBool());
        // From here the write fails. The row was open before, so after the failed tick it must be
        // open again in the card's record.
        f.refuse_updates();
        f.page->_toggle_todo(card, 0);
        // The failure is reported in three places: the save label, the notice line and a dialog.
        // The label also says that the tick was put back.
        QCOMPARE(f.page->save_label->text(), QStringLiteral("保存失败（勾选已恢复）"));
        QVERIFY(f.page->notice_label->text().startsWith(QStringLiteral("待办勾选保存失败：")));
        QVERIFY(f.script.shown.last().startsWith(QStringLiteral("保存失败|勾选状态未修改：")));
        QVERIFY(!todo_item_completed(card->record().value("structured_data").toMap().value("items").toList().first()));
    }

    void persisting_a_todo_saves_other_edits_first() {
        CreationFixture f;
        const QString id = f.store->add_item(f.board, todo_record("t1", {row(QString(32, 'b'), "拉链")}));
        QVariantMap other = todo_record("n1", {});
        other.insert("item_type", "note");
        const QString note_id = f.store->add_item(f.board, other);
        f.page->open_board(f.board);
        // An ordinary move that is merely marked as changed and still waits to be saved when the
        // to-do card is written.
        f.page->card_by_id(note_id)->setPos(40, 40);
        f.page->_changed();
        BoardCardItem* todo = f.page->card_by_id(id);
        todo->setPos(300, 10);
        // Writes the to-do card by its own path. The page must save the waiting edits as well, or
        // they could be lost once the board counts as saved.
        QVERIFY(f.page->_persist_todo_item(todo, QStringLiteral("移动或缩放待办卡")));
        // Both cards were stored at x 0, so 40 for the note proves that its pending move was
        // written along with the to-do card's 300.
        for (const QVariantMap& item : f.store->items(f.board))
            QCOMPARE(item.value("x").toDouble(), item.value("id") == id ? 300.0 : 40.0);
    }
};

QTEST_MAIN(TestCreation)
#include "tst_creation.moc"
