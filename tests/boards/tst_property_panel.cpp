/*
 * Drives the property panel of a board page and checks what reaches the card records, the store
 * and the status labels. A fixture makes the page, a card is added, _rebuild_properties() fills
 * the form for a selection, and the test then types into a field found by label or object name.
 * Typing and finishing are separate steps: setting text from code does not emit editingFinished,
 * so tests emit it themselves where the commit depends on it. Tests that only look at records use
 * PageFixture, while those about saving and undo use OpenBoardFixture, which has a board in the
 * store. Each test builds its own fixture, so nothing carries over between them.
 */
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QToolButton>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/card_kinds.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Objects passed to deleteLater() are not reliably removed by processEvents() when no event loop
// is running, as in a test function. The second call delivers those deletions explicitly.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The button is found by its visible text, so a change of that label makes this return null. The
// callers click the result directly and depend on the button being there.
QToolButton* back_button(BoardWorkspace& page) {
    for (QToolButton* button : page.findChildren<QToolButton*>())
        if (button->text() == QStringLiteral("返回全部灵感板")) return button;
    return nullptr;
}

}  // namespace

class TestPropertyPanel : public QObject {
    Q_OBJECT
private slots:
    // The three columns are the value in the store, the width on screen and the value in the store
    // afterwards. A width below 320 is raised and written back. One above 420 is only shown
    // narrower, and the stored 500 survives. Text that is no number gives 320 on screen and is
    // left as it is.
    void stored_width_rules_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("shown");
        QTest::addColumn<QVariant>("kept");
        QTest::newRow("250") << QVariant(250) << 320 << QVariant(320);
        QTest::newRow("500") << QVariant(500) << 420 << QVariant(500);
        QTest::newRow("360") << QVariant(360) << 360 << QVariant(360);
        QTest::newRow("text") << QVariant("wide") << 320 << QVariant("wide");
    }
    void stored_width_rules() {
        QFETCH(QVariant, stored);
        QFETCH(int, shown);
        QFETCH(QVariant, kept);
        PageFixture fixture;
        fixture.store->set_setting("editor_property_panel_width", stored);
        // The setting is written first and the page reopened after it, so the width under test is
        // the one a page takes from the store when it starts.
        fixture.reopen();
        fixture.page->resize(1400, 800);
        fixture.page->show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.page.get()));
        // A widget gets its final size from the layout only once the window is shown, so the width
        // is polled instead of read once.
        QTRY_COMPARE(fixture.page->properties->width(), shown);
        QCOMPARE(fixture.store->setting("editor_property_panel_width"), kept);
    }

    void moved_splitter_is_remembered() {
        PageFixture fixture;
        fixture.page->resize(1400, 800);
        fixture.page->show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.page.get()));
        const QList<int> sizes = fixture.page->splitter->sizes();
        // The total stays the same and the panel, the second pane, gets 380, which lies inside the
        // range of 320 to 420 and so needs no correction.
        fixture.page->splitter->setSizes({sizes[0] + sizes[1] - 380, 380});
        // QSplitter emits splitterMoved for a dragged handle, not for setSizes(), so the handler
        // is called by hand.
        fixture.page->_property_splitter_moved(0, 1);
        QTRY_COMPARE(fixture.store->setting("editor_property_panel_width"), QVariant(380));
    }

    void colour_row_applies_only_colours() {
        PageFixture fixture;
        BoardCardItem* card = fixture.add("t1", "todo", 260, 160);
        fixture.page->_rebuild_properties({card});
        auto* edit = fixture.page->property_body->findChild<QLineEdit*>("boardStyleColor-text_color");
        QVERIFY(edit);
        edit->clear();
        QTest::keyClicks(edit, "#12");
        // An unfinished colour is no error while typing goes on. The notice appears only when
        // editing ends, and the style still has no text_color, which reads as an invalid QVariant.
        QCOMPARE(fixture.page->notice_label->text(), QString());
        emit edit->editingFinished();
        QCOMPARE(fixture.page->notice_label->text(), QStringLiteral("颜色格式应为 #RRGGBB 或 RRGGBB"));
        QCOMPARE(card->record().value("style").toMap().value("text_color"), QVariant());
        edit->clear();
        QTest::keyClicks(edit, "b9836");
        // Five digits change nothing. The sixth completes the colour and applies it at once,
        // without editingFinished, and both the record and the field get the form with a leading #
        // and capital letters.
        QCOMPARE(card->record().value("style").toMap().value("text_color"), QVariant());
        QTest::keyClicks(edit, "7");
        QCOMPARE(card->record().value("style").toMap().value("text_color").toString(), QStringLiteral("#B98367"));
        QCOMPARE(edit->text(), QStringLiteral("#B98367"));
    }

    // Three ways lead to the same result: a keyword, a keyword in capitals with spaces around it,
    // and the restore button. The last row types nothing, and the test takes that as the sign to
    // press the button.
    void transparent_background_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("none") << QStringLiteral("none");
        QTest::newRow("TRANSPARENT") << QStringLiteral(" TRANSPARENT ");
        QTest::newRow("restore") << QString();
    }
    void transparent_background() {
        QFETCH(QString, typed);
        PageFixture fixture;
        BoardCardItem* card = fixture.add("f1", "free_text", 200, 80, {}, {{"background_color", "#FFEEDD"}});
        fixture.page->_rebuild_properties({card});
        auto* edit = fixture.page->property_body->findChild<QLineEdit*>("boardStyleColor-background_color");
        QVERIFY(edit);
        QCOMPARE(edit->text(), QStringLiteral("#FFEEDD"));
        if (typed.isEmpty()) {
            fixture.page->property_body->findChild<QPushButton*>("boardStyleColorRestore-background_color")->click();
        } else {
            edit->setText(typed);
            emit edit->editingFinished();
        }
        // The field shows a word while the record holds a colour with alpha 00. The swatch gets a
        // dashed style, so a transparent background can be told from a coloured one.
        QCOMPARE(edit->text(), QStringLiteral("透明"));
        QCOMPARE(card->record().value("style").toMap().value("background_color").toString(),
                 QStringLiteral("#00000000"));
        QVERIFY(fixture.page->property_body->findChild<QLabel*>("boardStyleColorSwatch-background_color")
                    ->styleSheet()
                    .contains("dashed"));
    }

    // The expected lists are complete and ordered, so a row that is added, moved or renamed for
    // one of these kinds has to be changed here too. With two cards the fields of a single card
    // give way to the group, lock and delete actions.
    void form_rows_by_selection_data() {
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<QStringList>("rows");
        const QString summary = QStringLiteral("<summary>");
        QTest::newRow("nothing") << QStringList{} << QStringList{"属性", summary};
        QTest::newRow("two cards") << QStringList{"note", "text"}
                                   << QStringList{"属性",   summary,  "位置与操作", "[群组]",
                                                  "[锁定]", "[解锁]", "[删除]"};
        QTest::newRow("group frame") << QStringList{"group_frame"}
                                     << QStringList{"属性", summary, "旋转角度", "透明度 %", "标题"};
        QTest::newRow("arrow") << QStringList{"arrow"} << QStringList{"属性",     summary,    "旋转角度", "透明度 %",
                                                                      "线条颜色", "线条粗细", "线型",     "箭头方向"};
        QTest::newRow("image") << QStringList{"external_image"}
                               << QStringList{"属性", summary, "旋转角度", "透明度 %", "宽度",
                                              "高度", "来源",  "素材 ID",  "图片名称", "[替换图片]"};
        QTest::newRow("brush stroke") << QStringList{"brush_stroke"}
                                      << QStringList{"属性",     summary,    "旋转角度",   "透明度 %",
                                                     "画笔颜色", "画笔粗细", "线条平滑度", "橡皮擦模式"};
    }
    void form_rows_by_selection() {
        QFETCH(QStringList, kinds);
        QFETCH(QStringList, rows);
        PageFixture fixture;
        QList<BoardCardItem*> cards;
        // The running number makes the ids differ, as in note0 and text1, even if a row named the
        // same kind twice.
        for (const QString& kind : kinds) cards << fixture.add(kind + QString::number(cards.size()), kind, 200, 120);
        fixture.page->_rebuild_properties(cards);
        QCOMPARE(property_rows(*fixture.page), rows);
        QCOMPARE(fixture.page->rotation->isVisible() || !fixture.page->isVisible(), true);
        // Lets pending deletions from the rebuild run first, so the spacer is checked against the
        // settled form.
        settle();
        // Rows stay at the top: the spare height goes to one spacer below them.
        QVERIFY(fixture.page->_property_bottom_spacer != nullptr);
    }

    void structured_forms_have_every_field() {
        PageFixture fixture;
        BoardCardItem* material = fixture.add("m1", "material", 280, 300);
        fixture.page->_rebuild_properties({material});
        // That makes 21 rows. A field added to the material form changes this sum.
        QCOMPARE(property_rows(*fixture.page).size(), 2 + 2 + 2 + 14 + 1);
        QVERIFY(property_field<QPushButton>(*fixture.page, "材质图片"));
        BoardCardItem* series = fixture.add("s1", "series_plan", 470, 600);
        fixture.page->_rebuild_properties({series});
        const QStringList rows = property_rows(*fixture.page);
        // Each text field is directly followed by the row for its pictures. The slice skips the
        // eight rows before the first such pair.
        QCOMPARE(rows.mid(8, 4), (QStringList{"目标客群", "目标客群图片", "使用场景", "使用场景图片"}));
        QVERIFY(fixture.page->property_body->findChild<QWidget*>("seriesImageField-positioning"));
    }

    // The stored grid has one row of three colours for a table of two by two. Building the panel
    // alone repairs it: the third colour is cut off, and the missing row is filled with the
    // table's cell_background.
    void fill_grid_brought_to_table_size() {
        PageFixture fixture;
        BoardCardItem* card = fixture.add(
            "t1", "table", 300, 160,
            {{"rows", 2}, {"columns", 2}, {"cell_fills", QVariantList{QVariantList{"#111111", "#222222", "#333333"}}}},
            {{"cell_background", "#ABCDEF"}});
        fixture.page->_rebuild_properties({card});
        QCOMPARE(
            card->record().value("structured_data").toMap().value("cell_fills").toList(),
            (QVariantList{QVariant(QVariantList{"#111111", "#222222"}), QVariant(QVariantList{"#ABCDEF", "#ABCDEF"})}));
        // Cells are given as row and column, so this selects both cells of the second row, and the
        // panel is rebuilt to show their colour.
        card->select_table_range({1, 0}, {1, 1});
        fixture.page->_rebuild_properties({card});
        auto* row = property_field(*fixture.page, "单元格填充颜色");
        auto* edit = row->findChild<QLineEdit*>();
        QCOMPARE(edit->text(), QStringLiteral("#ABCDEF"));
        // Five digits are no colour, so the cell keeps its old fill. A colour name is accepted,
        // stored in capitals and written to both selected cells.
        edit->setText(QStringLiteral("#12345"));
        emit edit->editingFinished();
        QCOMPARE(card->record().value("structured_data").toMap().value("cell_fills").toList()[1].toList()[0].toString(),
                 QStringLiteral("#ABCDEF"));
        edit->setText(QStringLiteral("navy"));
        emit edit->editingFinished();
        QCOMPARE(card->record().value("structured_data").toMap().value("cell_fills").toList()[1],
                 QVariant(QVariantList{"NAVY", "NAVY"}));
        QVERIFY(fixture.page->_dirty);
    }

    void typed_title_is_committed_by_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("back button") << 0;
        QTest::newRow("rebuild from code") << 1;
        QTest::newRow("toolbar action") << 2;
    }
    // Typed text waits in the editor until editing finishes. Anything that leaves the form or acts
    // on the board has to write it into the card first, or the typing would be lost.
    void typed_title_is_committed_by() {
        QFETCH(int, how);
        PageFixture fixture;
        BoardCardItem* card = fixture.add("n1", "note", 200, 120);
        fixture.page->_rebuild_properties({card});
        auto* title = property_field<QLineEdit>(*fixture.page, "标题");
        title->clear();
        QTest::keyClicks(title, "Tote A");
        QCOMPARE(card->record().value("title").toString(), QStringLiteral("note"));  // not yet: editing goes on
        if (how == 0) back_button(*fixture.page)->click();
        if (how == 1) fixture.page->_rebuild_properties({});
        if (how == 2) fixture.page->undo_action->trigger();
        QCOMPARE(card->record().value("title").toString(), QStringLiteral("Tote A"));
        // Leaving the field afterwards writes nothing more.
        fixture.page->_dirty = false;
        if (how != 1) emit title->editingFinished();
        QVERIFY(!fixture.page->_dirty);
    }

    void never_into_a_card_that_left() {
        PageFixture fixture;
        BoardCardItem* card = fixture.add("n1", "note", 200, 120);
        fixture.page->_rebuild_properties({card});
        auto* title = property_field<QLineEdit>(*fixture.page, "标题");
        QTest::keyClicks(title, "x");
        // removeItem() hands the card back to the caller, so deleting it here is correct. The
        // panel is left with typed text for an object that no longer exists.
        fixture.page->scene->removeItem(card);
        delete card;
        BoardCardItem* other = fixture.add("n2", "note", 200, 120);
        // Both ways of committing run after the card is gone. Neither may touch the deleted card
        // or put the text into the new one, and with nothing written the page must not become
        // dirty.
        back_button(*fixture.page)->click();
        fixture.page->_rebuild_properties({other});
        QCOMPARE(other->record().value("title").toString(), QStringLiteral("note"));
        QVERIFY(!fixture.page->_dirty);
    }

    // A title typed into the panel is stored once its editing finishes; until then the board is not
    // saved, and the status row says so whatever else was written meanwhile.
    void save_status_counts_an_open_title_editor_data() {
        QTest::addColumn<QString>("then");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("stored_title");
        QTest::newRow("another change written meanwhile") << "autosave" << "正在保存" << "note";
        QTest::newRow("editing finished") << "finish" << "已保存" << "Tote A";
        QTest::newRow("its card left first") << "card left" << "已保存" << "note";
    }
    void save_status_counts_an_open_title_editor() {
        QFETCH(QString, then);
        QFETCH(QString, status);
        QFETCH(QString, stored_title);
        OpenBoardFixture fixture;
        fixture.place("n1", "note", QRectF(0, 0, 200, 120));
        fixture.place("n2", "note", QRectF(300, 0, 200, 120));
        fixture.page->_changed();
        // Everything is written before the typing starts, so the label begins at saved and a later
        // change of it comes from the open editor alone.
        QVERIFY(fixture.page->flush());
        fixture.page->_rebuild_properties({fixture.at("n1")});
        auto* title = property_field<QLineEdit>(*fixture.page, "标题");
        QVERIFY(title);
        QCOMPARE(fixture.page->save_label->text(), QStringLiteral("已保存"));
        title->clear();
        QTest::keyClicks(title, "Tote A");
        QCOMPARE(fixture.page->save_label->text(), QStringLiteral("正在保存"));
        if (then == QLatin1String("autosave")) {
            // Moving the other card starts a save of its own. Once it is done _dirty is false, yet
            // the label still says saving, because the typed title is not in the record. The store
            // accordingly keeps the old title.
            fixture.at("n2")->setPos(320, 0);
            fixture.page->_changed();
            QTRY_VERIFY(!fixture.page->_dirty);
        } else if (then == QLatin1String("finish")) {
            emit title->editingFinished();
            QTRY_VERIFY(!fixture.page->_dirty);
        } else {
            // With the card gone the typed title has nowhere to go, so the rebuild drops it and
            // the label returns to saved. _changed() is not called after the removal, and the
            // store still holds the card under its old title.
            BoardCardItem* card = fixture.at("n1");
            fixture.page->scene->removeItem(card);
            delete card;
            fixture.page->_rebuild_properties({});
        }
        QCOMPARE(fixture.page->save_label->text(), status);
        // Read from the store and not from the page, since the point is what was really written.
        QString stored;
        for (const QVariantMap& item : fixture.store->items(fixture.board))
            if (item.value("id") == "n1") stored = item.value("title").toString();
        QCOMPARE(stored, stored_title);
    }

    // Each value a spin box passes through is one undo step, and undo walks back through them.
    void spin_steps_are_history_steps() {
        OpenBoardFixture fixture;
        fixture.place("t1", "text", QRectF(0, 0, 220, 140));
        fixture.page->_changed();
        // Taken after the card is placed and _changed() has run, so the difference later counts
        // only the spin steps.
        const int start = fixture.page->_history_index;
        fixture.page->_rebuild_properties({fixture.at("t1")});
        auto* size = property_field<QSpinBox>(*fixture.page, "字号");
        QVERIFY(size);
        QCOMPARE(size->value(), 12);
        for (int step = 0; step < 5; ++step) size->stepUp();
        // Looks the card up by id on each call, so the check does not hold a pointer that undo or
        // redo might replace.
        const auto font_size = [&fixture] {
            return fixture.at("t1")->record().value("style").toMap().value("font_size").toInt();
        };
        // Five steps from 12 give 17 and five history entries. Two undos go to 16 and then 15, and
        // one redo returns to 16, so the steps are not merged into one.
        QCOMPARE(font_size(), 17);
        QCOMPARE(fixture.page->_history_index, start + 5);
        fixture.page->undo();
        QCOMPARE(font_size(), 16);
        fixture.page->undo();
        QCOMPARE(font_size(), 15);
        fixture.page->redo();
        QCOMPARE(font_size(), 16);
    }

    // The form is still built, so the values can be read, but its body is disabled. The direct
    // call to _set_item_value() shows that the refusal does not rest on the disabled widgets
    // alone.
    void read_only_panel_is_visible_but_disabled() {
        PageFixture fixture(false);
        BoardCardItem* card = fixture.add("n1", "note", 200, 120);
        fixture.page->_rebuild_properties({card});
        QVERIFY(property_field<QLineEdit>(*fixture.page, "标题"));
        QVERIFY(!fixture.page->property_body->isEnabled());
        fixture.page->_set_item_value(card, "title", "x");
        QCOMPARE(card->record().value("title").toString(), QStringLiteral("note"));
    }
};

QTEST_MAIN(TestPropertyPanel)
#include "tst_property_panel.moc"
