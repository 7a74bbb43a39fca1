#include <QGraphicsItem>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/card_kinds.h"

// What a user types into the board's text fields, on the canvas and in the property panel, is what
// the screen shows, where the caret stays and what the store holds, whatever the autosave does
// meanwhile.

using namespace qimu;
using namespace qimu::test;

namespace {

// An open board in an active window, with one card to type into and one other card.
struct TypingFixture : OpenBoardFixture {
    TypingFixture() {
        page->activateWindow();
        (void)QTest::qWaitForWindowActive(page.get());
        place("other", "arrow", QRectF(600, 300, 120, 60));
    }

    // Writes the board as it is, so that the store and the status start from "已保存".
    bool settle() {
        page->_changed();
        return page->flush() && page->save_label->text() == QStringLiteral("已保存");
    }

    // A double click on the card at a card-local point, through the view.
    void double_click(BoardCardItem* card, QPointF local) {
        const QPoint at = page->view->mapFromScene(card->mapToScene(local));
        QTest::mouseDClick(page->view->viewport(), Qt::LeftButton, {}, at);
    }

    // The stored record of the one card of `kind`.
    QVariantMap stored(const QString& kind) const {
        for (const QVariantMap& item : store->items(board))
            if (item.value("item_type") == kind) return item;
        return {};
    }

    // Another change, written by the autosave; its save signal ends the wait.
    bool autosave_other_change() {
        QSignalSpy saved(page.get(), &BoardWorkspace::board_saved);
        at("other")->moveBy(10, 0);
        page->_changed();
        return saved.wait(10000) && !page->_dirty;
    }
};

QString text_of(QWidget* field) {
    if (auto* line = qobject_cast<QLineEdit*>(field)) return line->text();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) return plain->toPlainText();
    return QStringLiteral("<no text field>");
}

int caret_of(QWidget* field) {
    if (auto* line = qobject_cast<QLineEdit*>(field)) return line->cursorPosition();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) return plain->textCursor().position();
    return -1;
}

QString stored_text(const QVariantMap& record, const QString& key) {
    if (record.contains(key)) return record.value(key).toString();
    return record.value("structured_data").toMap().value(key).toString();
}

}  // namespace

class TestTyping : public QObject {
    Q_OBJECT

private slots:
    // Every board field that takes typed text: type, let an autosave run, type on. The field is
    // never rewritten by the save (same widget, focus, text and caret), a field written while
    // typing is stored as far as it was typed, and leaving the page stores all of it.
    void typing_survives_the_autosave_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("key");
        // Written as typed (with the autosave), or only once its editing finishes.
        QTest::addColumn<bool>("written_while_typing");
        QTest::newRow("free text on the canvas") << "canvas free text"
                                                 << "free_text"
                                                 << "text_content" << true;
        QTest::newRow("new free text on the canvas") << "canvas new free text"
                                                     << "free_text"
                                                     << "text_content" << true;
        QTest::newRow("column title on the canvas") << "canvas column title"
                                                    << "column"
                                                    << "title" << true;
        QTest::newRow("free text in the panel") << "文字内容"
                                                << "free_text"
                                                << "text_content" << true;
        QTest::newRow("note body in the panel") << "正文"
                                                << "note"
                                                << "text_content" << true;
        QTest::newRow("column title in the panel") << "标题"
                                                   << "column"
                                                   << "title" << true;
        QTest::newRow("note title in the panel") << "标题"
                                                 << "note"
                                                 << "title" << false;
        QTest::newRow("material field in the panel") << STRUCTURED_FIELDS.value("material").first() << "material"
                                                     << STRUCTURED_FIELDS.value("material").first() << false;
    }
    void typing_survives_the_autosave() {
        QFETCH(QString, field);
        QFETCH(QString, kind);
        QFETCH(QString, key);
        QFETCH(bool, written_while_typing);
        TypingFixture f;
        const bool canvas = field.startsWith(QLatin1String("canvas"));
        BoardCardItem* card = nullptr;
        if (field != QLatin1String("canvas new free text"))
            card = f.place("card", kind, QRectF(0, 0, kind == QLatin1String("column") ? 300 : 320, 160));
        QVERIFY(f.settle());

        QPointer<QWidget> editor;
        if (field == QLatin1String("canvas new free text")) {
            f.page->_activate_creation_tool("free_text");
            f.page->_create_from_tool({{"tool", "free_text"}, {"position", QPointF(100, 100)}});
            QTRY_VERIFY(f.page->_inline_editor);
        } else if (canvas) {
            f.double_click(card, kind == QLatin1String("column") ? QPointF(40, 25) : QPointF(40, 40));
            QTRY_VERIFY(f.page->_inline_editor);
        } else {
            f.select({"card"});
            editor = property_field(*f.page, field);
            QVERIFY(editor);
            QTest::mouseClick(editor, Qt::LeftButton);
            QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        }
        if (canvas) {
            editor = f.page->_inline_editor;
            // Keys reach a canvas editor through the canvas view, as the window delivers them.
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.page->view));
        }
        QWidget* receiver = canvas ? static_cast<QWidget*>(f.page->view) : editor.data();
        // A new card is not written yet; anything else is.
        if (card) QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));

        QTest::keyClick(receiver, Qt::Key_F);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("正在保存"));
        QTest::keyClicks(receiver, "ree text ");
        QCOMPARE(text_of(editor), QStringLiteral("free text "));
        QCOMPARE(f.page->save_label->text(), QStringLiteral("正在保存"));

        QVERIFY(f.autosave_other_change());
        QVERIFY(editor);
        QCOMPARE(text_of(editor), QStringLiteral("free text "));
        QCOMPARE(caret_of(editor), 10);
        QVERIFY(editor->hasFocus());
        if (canvas) QCOMPARE(f.page->_inline_editor, editor.data());
        QCOMPARE(stored_text(f.stored(kind), key),
                 written_while_typing ? QStringLiteral("free text ") : stored_text(f.stored(kind), key));
        if (!written_while_typing) QVERIFY(stored_text(f.stored(kind), key) != QStringLiteral("free text "));
        // Text that is not written yet keeps the board unsaved in the status.
        QCOMPARE(f.page->save_label->text(),
                 written_while_typing ? QStringLiteral("已保存") : QStringLiteral("正在保存"));

        QTest::keyClicks(receiver, "typed");
        QCOMPARE(text_of(editor), QStringLiteral("free text typed"));
        QCOMPARE(caret_of(editor), 15);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("正在保存"));

        // Another page opens: what is typed is stored, a canvas editor ends.
        QVERIFY(f.page->flush());
        QCOMPARE(stored_text(f.stored(kind), key), QStringLiteral("free text typed"));
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
        if (canvas) QVERIFY(!f.page->_inline_editor);
        // The card draws its text again once no editor shows it.
        for (BoardCardItem* item : f.page->cards()) QVERIFY(!item->_text_under_editor);
    }

    // Keys a canvas editor uses reach it, not the canvas or the page's shortcuts; the card under
    // the editor is selected, as a double click leaves it.
    void editor_keys_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QTestEventList>("keys");
        QTest::addColumn<QString>("expected");
        const auto keys = [](std::initializer_list<std::pair<Qt::Key, Qt::KeyboardModifiers>> list) {
            QTestEventList events;
            for (const auto& [key, modifiers] : list) events.addKeyClick(key, modifiers);
            return events;
        };
        const Qt::KeyboardModifiers none;
        for (const QString kind : {"free_text", "column"}) {
            const auto row = [&kind](const char* name) -> QTestData& {
                return QTest::addRow("%s: %s", qPrintable(kind), name) << kind;
            };
            row("Space") << keys({{Qt::Key_Space, none}, {Qt::Key_X, none}}) << "abc def x";
            row("Delete") << keys({{Qt::Key_Home, none}, {Qt::Key_Delete, none}}) << "bc def";
            row("Backspace") << keys({{Qt::Key_Backspace, none}}) << "abc de";
            row("arrows") << keys({{Qt::Key_Left, none}, {Qt::Key_Left, none}, {Qt::Key_X, none}}) << "abc dxef";
            row("Ctrl+A") << keys({{Qt::Key_A, Qt::ControlModifier}, {Qt::Key_Z, none}}) << "z";
            row("Ctrl+Z") << keys({{Qt::Key_G, none}, {Qt::Key_Z, Qt::ControlModifier}}) << "abc def";
            row("Ctrl+C and Ctrl+V") << keys({{Qt::Key_A, Qt::ControlModifier},
                                              {Qt::Key_C, Qt::ControlModifier},
                                              {Qt::Key_End, none},
                                              {Qt::Key_V, Qt::ControlModifier}})
                                     << "abc defabc def";
            // The tools' own letters.
            row("tool keys") << keys({{Qt::Key_T, none},
                                      {Qt::Key_A, none},
                                      {Qt::Key_C, none},
                                      {Qt::Key_B, none},
                                      {Qt::Key_X, none},
                                      {Qt::Key_P, none}})
                             << "abc deftacbxp";
        }
    }
    void editor_keys() {
        QFETCH(QString, kind);
        QFETCH(QTestEventList, keys);
        QFETCH(QString, expected);
        TypingFixture f;
        const bool column = kind == QLatin1String("column");
        BoardCardItem* card =
            f.place("card", kind, QRectF(0, 0, 300, 160), {}, {{column ? "title" : "text_content", "abc def"}});
        QVERIFY(f.settle());
        f.select({"card"});
        f.double_click(card, column ? QPointF(40, 25) : QPointF(40, 40));
        QTRY_VERIFY(f.page->_inline_editor);
        QVERIFY(card->isSelected());
        QPointer<QWidget> editor = f.page->_inline_editor;
        const int history = f.page->_history_index;
        QTest::keyClick(f.page->view, Qt::Key_End);

        keys.simulate(f.page->view);

        QCOMPARE(f.page->_inline_editor, editor.data());
        QCOMPARE(text_of(editor), expected);
        QVERIFY(!f.page->view->space_held());
        QVERIFY(f.page->view->creation_tool().isEmpty());
        QCOMPARE(f.ids(), (QStringList{"card", "other"}));
        QCOMPARE(f.page->selected(), QList<BoardCardItem*>{card});
        QVERIFY(f.page->_clipboard.isEmpty());
        QCOMPARE(f.page->_history_index, history);
        QVERIFY(f.page->flush());
        QCOMPARE(stored_text(f.stored(kind), column ? "title" : "text_content"), expected);
    }

    // Esc ends a canvas editor: a free text goes back to what it held before, also when the
    // autosave had already written the typed text; a column keeps its typed title.
    void escape_ends_the_editor_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("kept");
        QTest::newRow("free text") << "free_text"
                                   << "abc";
        QTest::newRow("column title") << "column"
                                      << "abc def";
    }
    void escape_ends_the_editor() {
        QFETCH(QString, kind);
        QFETCH(QString, kept);
        TypingFixture f;
        const bool column = kind == QLatin1String("column");
        const QString key = column ? QStringLiteral("title") : QStringLiteral("text_content");
        BoardCardItem* card = f.place("card", kind, QRectF(0, 0, 300, 160), {}, {{key, "abc"}});
        QVERIFY(f.settle());
        f.double_click(card, column ? QPointF(40, 25) : QPointF(40, 40));
        QTRY_VERIFY(f.page->_inline_editor);
        QTest::keyClick(f.page->view, Qt::Key_End);
        QTest::keyClicks(f.page->view, " def");
        QVERIFY(f.autosave_other_change());
        QCOMPARE(stored_text(f.stored(kind), key), QStringLiteral("abc def"));

        QTest::keyClick(f.page->view, Qt::Key_Escape);
        QVERIFY(!f.page->_inline_editor);
        QCOMPARE(stored_text(card->record(), key), kept);
        QVERIFY(f.page->flush());
        QCOMPARE(stored_text(f.stored(kind), key), kept);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
    }

    // Esc on a new free-text card: text typed into it is kept (it may be stored already), as one
    // undo step with the card's creation; a new card with nothing typed goes away.
    void escape_on_a_new_free_text_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("wait_for_the_save");
        QTest::newRow("saved text") << "first draft of a long note" << true;
        QTest::newRow("text not saved yet") << "first draft" << false;
        QTest::newRow("nothing typed") << "" << false;
        QTest::newRow("blanks only") << "   " << false;
    }
    void escape_on_a_new_free_text() {
        QFETCH(QString, typed);
        QFETCH(bool, wait_for_the_save);
        TypingFixture f;
        QVERIFY(f.settle());
        const int history = f.page->_history_index;
        f.page->_activate_creation_tool("free_text");
        QTest::mouseClick(f.page->view->viewport(), Qt::LeftButton, {}, f.page->view->mapFromScene(QPointF(0, 0)));
        QTRY_VERIFY(f.page->_inline_editor);
        QTest::keyClicks(f.page->view, typed);
        if (wait_for_the_save) {
            QTRY_COMPARE_WITH_TIMEOUT(f.stored("free_text").value("text_content").toString(), typed, 10000);
            QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
        }

        QTest::keyClick(f.page->view, Qt::Key_Escape);
        QVERIFY(!f.page->_inline_editor);
        QVERIFY(f.page->view->creation_tool().isEmpty());
        QVERIFY(f.page->flush());
        if (typed.trimmed().isEmpty()) {
            QCOMPARE(f.ids(), QStringList{"other"});
            QVERIFY(f.stored("free_text").isEmpty());
            QCOMPARE(f.page->_history_index, history);
            return;
        }
        QCOMPARE(f.page->cards().size(), 2);
        BoardCardItem* card = nullptr;
        for (BoardCardItem* item : f.page->cards())
            if (item->item_type() == QLatin1String("free_text")) card = item;
        QVERIFY(card);
        QVERIFY(!card->_text_under_editor);
        QCOMPARE(card->record().value("text_content").toString(), typed);
        QCOMPARE(f.stored("free_text").value("text_content").toString(), typed);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));

        // One step: undo takes the card away, redo brings it back with its text.
        QCOMPARE(f.page->_history_index, history + 1);
        QTest::keyClick(f.page->view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(f.ids(), QStringList{"other"});
        QVERIFY(f.page->flush());
        QVERIFY(f.stored("free_text").isEmpty());
        QTest::keyClick(f.page->view, Qt::Key_Y, Qt::ControlModifier);
        QVERIFY(f.page->flush());
        QCOMPARE(f.stored("free_text").value("text_content").toString(), typed);
    }

    // A new column's title edited twice through the canvas; the second time Backspace goes on past
    // the cleared title, as a held key does, and then the edit ends in one of the ways a user ends
    // it. The editor closes, each edit is one undo step, and an empty title becomes the default.
    void column_title_after_an_extra_backspace_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("title");
        for (const QString ending : {"click away", "right click away", "panel field", "Enter", "Esc", "撤销"}) {
            QTest::addRow("Summer, %s", qPrintable(ending)) << "Summer" << ending << "Summer";
            QTest::addRow("nothing typed, %s", qPrintable(ending)) << "" << ending << "新柱子";
        }
    }
    void column_title_after_an_extra_backspace() {
        QFETCH(QString, typed);
        QFETCH(QString, ending);
        QFETCH(QString, title);
        TypingFixture f;
        QVERIFY(f.settle());
        f.page->_activate_creation_tool("column");
        QTest::mouseClick(f.page->view->viewport(), Qt::LeftButton, {}, f.page->view->mapFromScene(QPointF(0, 0)));
        QTRY_COMPARE(f.page->cards().size(), 2);
        BoardCardItem* column = nullptr;
        for (BoardCardItem* item : f.page->cards())
            if (item->item_type() == QLatin1String("column")) column = item;
        QVERIFY(column);
        QCOMPARE(column->record().value("title").toString(), QStringLiteral("新柱子"));
        // The column is found by its kind: saving renames a new card and the history rebuilds it.
        const auto column_now = [&f] {
            for (BoardCardItem* item : f.page->cards())
                if (item->item_type() == QLatin1String("column")) return item;
            return static_cast<BoardCardItem*>(nullptr);
        };
        const auto title_now = [&column_now] { return column_now()->record().value("title").toString(); };

        f.double_click(column, QPointF(40, 25));
        QTRY_VERIFY(f.page->_inline_editor);
        QTest::keyClicks(f.page->view, "Spring");
        QTest::keyClick(f.page->view, Qt::Key_Return);
        QVERIFY(!f.page->_inline_editor);
        QCOMPARE(title_now(), QStringLiteral("Spring"));

        f.double_click(column_now(), QPointF(40, 25));
        QTRY_VERIFY(f.page->_inline_editor);
        QPointer<QWidget> editor = f.page->_inline_editor;
        QTest::keyClick(f.page->view, Qt::Key_Backspace);
        QCOMPARE(text_of(editor), QString());
        QTest::keyClick(f.page->view, Qt::Key_Backspace);
        QCOMPARE(f.page->_inline_editor, editor.data());
        QTest::keyClicks(f.page->view, typed);
        QCOMPARE(text_of(editor), typed);

        if (ending.endsWith(QLatin1String("click away"))) {
            const QPoint empty = f.page->view->mapFromScene(QPointF(-250, 200));
            QVERIFY(f.page->view->viewport()->rect().contains(empty));
            QVERIFY(!f.page->view->itemAt(empty));
            QTest::mouseClick(f.page->view->viewport(),
                              ending.startsWith(QLatin1String("right")) ? Qt::RightButton : Qt::LeftButton, {}, empty);
        } else if (ending == QLatin1String("panel field")) {
            // The focus leaves for the property panel once the editor is settled in.
            QTRY_VERIFY(qobject_cast<CanvasLineEditor*>(editor.data())->_focus_commit_armed);
            auto* field = property_field<QLineEdit>(*f.page, QStringLiteral("标题"));
            QVERIFY(field);
            QTest::mouseClick(field, Qt::LeftButton);
        } else if (ending == QLatin1String("Enter")) {
            QTest::keyClick(f.page->view, Qt::Key_Return);
        } else if (ending == QLatin1String("Esc")) {
            QTest::keyClick(f.page->view, Qt::Key_Escape);
        }
        if (ending == QStringLiteral("撤销")) {
            // Undo with the editor open stores the title first, then takes back just that.
            f.page->undo_action->trigger();
            QVERIFY(!f.page->_inline_editor);
            QCOMPARE(title_now(), QStringLiteral("Spring"));
            f.page->redo_action->trigger();
        }
        QVERIFY(!f.page->_inline_editor);
        QTRY_VERIFY(!editor);
        for (QGraphicsItem* item : f.page->scene->items()) QVERIFY(!item->isWidget());
        QCOMPARE(title_now(), title);
        QVERIFY(f.page->flush());
        QCOMPARE(f.stored("column").value("title").toString(), title);

        QTest::keyClick(f.page->view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(title_now(), QStringLiteral("Spring"));
        QTest::keyClick(f.page->view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(title_now(), QStringLiteral("新柱子"));
        QTest::keyClick(f.page->view, Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(title_now(), QStringLiteral("Spring"));
        QTest::keyClick(f.page->view, Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(title_now(), title);
        QVERIFY(f.page->flush());
        QCOMPARE(f.stored("column").value("title").toString(), title);
    }

    // A column title emptied, or left with blanks around it, ends as one title wherever it was
    // typed: in the property panel, left with Tab, or on the canvas, ended with Enter. The store,
    // the card the canvas draws, the panel's field and the summary above it all show that title.
    void column_title_ends_alike_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("title");
        for (const QString where : {"panel", "canvas"}) {
            QTest::addRow("%s, emptied", qPrintable(where)) << where << ""
                                                            << "新柱子";
            QTest::addRow("%s, blanks only", qPrintable(where)) << where << "   "
                                                                << "新柱子";
            QTest::addRow("%s, blanks around", qPrintable(where)) << where << " Spring "
                                                                  << "Spring";
        }
    }
    void column_title_ends_alike() {
        QFETCH(QString, where);
        QFETCH(QString, typed);
        QFETCH(QString, title);
        TypingFixture f;
        BoardCardItem* column = f.place("column", "column", QRectF(0, 0, 300, 120), {}, {{"title", "Summer"}});
        QVERIFY(f.settle());
        f.select({"column"});
        QCOMPARE(f.page->property_summary->text(), QStringLiteral("柱子\nSummer"));

        if (where == QLatin1String("panel")) {
            auto* field = property_field<QLineEdit>(*f.page, QStringLiteral("标题"));
            QVERIFY(field);
            QTest::mouseClick(field, Qt::LeftButton);
            QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(field, Qt::Key_Backspace);
            QTest::keyClicks(field, typed);
            QCOMPARE(field->text(), typed);
            QTest::keyClick(field, Qt::Key_Tab);
            QVERIFY(!field->hasFocus());
            QCOMPARE(field->text(), title);
        } else {
            f.double_click(column, QPointF(40, 25));
            QTRY_VERIFY(f.page->_inline_editor);
            // The editor opens with the title chosen.
            QTest::keyClick(f.page->view, Qt::Key_Backspace);
            QTest::keyClicks(f.page->view, typed);
            QTest::keyClick(f.page->view, Qt::Key_Return);
            QVERIFY(!f.page->_inline_editor);
        }
        BoardCardItem* now = nullptr;
        for (BoardCardItem* item : f.page->cards())
            if (item->item_type() == QLatin1String("column")) now = item;
        QVERIFY(now);
        QCOMPARE(now->record().value("title").toString(), title);
        auto* field = property_field<QLineEdit>(*f.page, QStringLiteral("标题"));
        QVERIFY(field);
        QCOMPARE(field->text(), title);
        QCOMPARE(f.page->property_summary->text(), QStringLiteral("柱子\n") + title);
        QVERIFY(f.page->flush());
        QCOMPARE(f.stored("column").value("title").toString(), title);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
    }

    // A colour typed into the middle of a colour field applies at once, but the field keeps what was
    // typed and its caret until its editing ends; then it shows the normalised colour.
    void colour_field_keeps_the_caret() {
        TypingFixture f;
        f.place("card", "todo", QRectF(0, 0, 260, 160));
        f.select({"card"});
        auto* edit = f.page->property_body->findChild<QLineEdit*>("boardStyleColor-text_color");
        QVERIFY(edit);
        QCOMPARE(edit->text(), QStringLiteral("#292724"));
        QTest::mouseClick(edit, Qt::LeftButton);
        QVERIFY(edit->hasFocus());
        edit->setCursorPosition(3);
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClick(edit, Qt::Key_A);
        QCOMPARE(edit->text(), QStringLiteral("#29a724"));
        QCOMPARE(edit->cursorPosition(), 4);
        QCOMPARE(f.at("card")->record().value("style").toMap().value("text_color").toString(),
                 QStringLiteral("#29A724"));
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(edit->text(), QStringLiteral("#29A724"));
    }

    // 撤销 and 重做 from the tool bar leave the focus in an open canvas editor: the typed text is
    // committed as a step of its own first, so undo takes back just that, and the scene rebuilt by
    // the history leaves no editor behind.
    void history_commands_end_an_open_editor_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("撤销, free text") << "undo"
                                         << "free_text"
                                         << "abc";
        QTest::newRow("撤销, column title") << "undo"
                                            << "column"
                                            << "abc";
        QTest::newRow("撤销 then 重做") << "undo redo"
                                        << "free_text"
                                        << "abc def";
    }
    void history_commands_end_an_open_editor() {
        QFETCH(QString, command);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        TypingFixture f;
        const bool column = kind == QLatin1String("column");
        const QString key = column ? QStringLiteral("title") : QStringLiteral("text_content");
        f.place("card", kind, QRectF(0, 0, 300, 160), {}, {{key, "abc"}});
        QVERIFY(f.settle());
        // Something to undo before the editor opens.
        f.at("other")->moveBy(5, 0);
        f.page->_changed();
        f.double_click(f.at("card"), column ? QPointF(40, 25) : QPointF(40, 40));
        QTRY_VERIFY(f.page->_inline_editor);
        QTest::keyClick(f.page->view, Qt::Key_End);
        QTest::keyClicks(f.page->view, " def");
        for (const QString& step : command.split(u' '))
            (step == QLatin1String("undo") ? f.page->undo_action : f.page->redo_action)->trigger();
        QVERIFY(!f.page->_inline_editor);
        QCOMPARE(f.ids(), (QStringList{"card", "other"}));
        QCOMPARE(stored_text(f.at("card")->record(), key), expected);
        QTest::keyClicks(f.page->view, "x");
        QVERIFY(f.page->flush());
        QCOMPARE(stored_text(f.stored(kind), key), expected);
    }

    // Space pans the canvas only while no editor is open.
    void space_pans_without_an_editor() {
        TypingFixture f;
        QTest::keyPress(f.page->view, Qt::Key_Space);
        QVERIFY(f.page->view->space_held());
        QTest::keyRelease(f.page->view, Qt::Key_Space);
        QVERIFY(!f.page->view->space_held());
    }
};

QTEST_MAIN(TestTyping)
#include "tst_typing.moc"
