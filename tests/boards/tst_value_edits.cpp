/*
 * Calls a board page's value setters directly on cards and checks what they leave behind: the
 * stored record, the item's size and position, the notice text, the property panel's editors and
 * the dirty flag. Each test builds its own PageFixture and adds cards as plain maps, so no card
 * passes from one test to the next. Slots ending in _data supply rows to the slot named without
 * that ending, which runs once per row and takes the values with QFETCH.
 */
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/card_kinds.h"

using namespace qimu;
using namespace qimu::test;

class TestValueEdits : public QObject {
    Q_OBJECT
private slots:
    void rgb_text_rules_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("hex");
        // Out-of-range parts are pulled into 0 to 255 instead of being refused: 300 becomes 255
        // (FF), -5 becomes 0 and 20 stays (14 in hex).
        QTest::newRow("clamped") << QStringLiteral("300, -5, 20") << QStringLiteral("#FF0014");
        QTest::newRow("two parts") << QStringLiteral("1,2") << QString();
        QTest::newRow("four parts") << QStringLiteral("1,2,3,4") << QString();
        QTest::newRow("not numbers") << QStringLiteral("a, b, c") << QString();
    }
    void rgb_text_rules() {
        QFETCH(QString, typed);
        QFETCH(QString, hex);
        PageFixture fixture;
        BoardCardItem* card = fixture.add("c1", "color", 240, 300, {{"HEX", "#B98367"}});
        fixture.page->_set_color_from_rgb(card, typed);
        const QVariantMap data = card->record().value("structured_data").toMap();
        if (hex.isEmpty()) {
            QCOMPARE(fixture.page->notice_label->text(), QStringLiteral("RGB 格式应为 0, 0, 0"));
            QCOMPARE(data.value("HEX").toString(), QStringLiteral("#B98367"));
            QVERIFY(!fixture.page->_dirty);
            return;
        }
        QCOMPARE(data.value("HEX").toString(), hex);
        QCOMPARE(data.value("RGB").toString(), QStringLiteral("255, 0, 20"));
        QCOMPARE(data.value("CMYK").toString(), rgb_to_cmyk(255, 0, 20));
        QCOMPARE(data.value("近似潘通").toString(), nearest_pantone(255, 0, 20));
        QCOMPARE(data.value("备注").toString(), QString());
        QCOMPARE(card->rect().height(), double(card->color_required_height(240)));
    }

    void chosen_colour_replaces_a_typed_name() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        // With the script installed, the colour comes from here and not from the QColor passed to
        // _choose_color; the two differ, so a mix-up would fail the comparison.
        script.color = QColor(0x10, 0x20, 0x30);
        BoardCardItem* card = fixture.add("c1", "color", 240, 300, {{"HEX", "#B98367"}, {"颜色名称", "我的棕"}});
        fixture.page->_rebuild_properties({card});
        fixture.page->_choose_color(card, QColor("#B98367"));
        QCOMPARE(card->record().value("structured_data").toMap().value("颜色名称").toString(),
                 approximate_color_name(0x10, 0x20, 0x30));
    }

    // A stored number wins over the computed one while the colour stays; after a new colour the
    // panel shows nearest_pantone instead.
    void legacy_pantone_shown_until_the_colour_changes() {
        PageFixture fixture;
        BoardCardItem* card = fixture.add("c1", "color", 240, 300, {{"HEX", "#B98367"}, {"潘通编号", "PANTONE 旧"}});
        fixture.page->_rebuild_properties({card});
        QCOMPARE(fixture.page->property_summary->text(), QStringLiteral("色卡"));
        QCOMPARE(fixture.page->property_body->findChild<QLineEdit*>("boardColorPantone")->text(),
                 QStringLiteral("PANTONE 旧"));
        fixture.page->_set_color(card, QColor(Qt::black));
        fixture.page->_rebuild_properties({card});
        // Widgets dropped with deleteLater stay children until this event is delivered, and no
        // event loop runs here; findChild could otherwise return the old editor.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(fixture.page->property_body->findChild<QLineEdit*>("boardColorPantone")->text(),
                 nearest_pantone(0, 0, 0));
        QVERIFY(fixture.page->property_body->findChild<QPushButton*>("boardEyedropperButton"));
    }

    void content_height_data() {
        QTest::addColumn<int>("font");
        QTest::addColumn<int>("filled");
        QTest::addColumn<bool>("with_images");
        QTest::addColumn<double>("height");
        // Cards start 900 high, so this row and the next must shrink and the last must grow; 260
        // and 1100 are the lower and upper limits.
        QTest::newRow("raised to 260") << 10 << 3 << false << 260.0;
        // Five filled lines at 20 pt take 105 + 5 * 39 = 300, as in font_size_restacks_the_column;
        // the other 361 comes from what this card holds besides.
        QTest::newRow("661") << 20 << 5 << true << 661.0;
        QTest::newRow("capped") << 36 << 14 << true << 1100.0;
    }
    void content_height() {
        QFETCH(int, font);
        QFETCH(int, filled);
        QFETCH(bool, with_images);
        QFETCH(double, height);
        PageFixture fixture;
        QVariantMap data;
        const QStringList fields = STRUCTURED_FIELDS.value("material");
        // The field list needs at least 14 entries, the largest count in the rows, because
        // fields[i] is not range-checked in release builds.
        for (int i = 0; i < filled; ++i) data.insert(fields[i], "x");
        // Set after the loop, so the last field is blank even where the loop reached it.
        data.insert(fields.last(), "   ");  // blank fields do not count
        if (with_images) data.insert("material_images", QVariantList{descriptor_of("a.png")});
        BoardCardItem* card = fixture.add("m1", "material", 280, 900, data, {{"font_size", font}},
                                          {{"text_content", QString(100, QChar(u'字'))}});
        fixture.page->_set_item_value(card, "title", "材质");
        QCOMPARE(card->rect().height(), height);
        QCOMPARE(card->rect().width(), 280.0);
    }

    void text_colour_also_written_as_colour_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("both");
        QTest::newRow("text") << "text" << true;
        QTest::newRow("free text") << "free_text" << true;
        QTest::newRow("todo") << "todo" << false;
    }
    // A card in a column that grows with its font pushes the cards below it down, and the
    // column's height follows.
    void font_size_restacks_the_column() {
        PageFixture fixture;
        QVariantMap fields{{"container_id", "col"}};
        for (const QString& field : STRUCTURED_FIELDS.value("material").mid(0, 5)) fields.insert(field, "牛皮");
        // Membership is written on both sides: child_ids here and container_id on each card.
        BoardCardItem* column = fixture.add("col", "column", 300, 120, {{"child_ids", QVariantList{"m1", "n1"}}});
        BoardCardItem* material = fixture.add("m1", "material", 260, 260, fields, {{"font_size", 10}});
        BoardCardItem* note = fixture.add("n1", "note", 260, 80, {{"container_id", "col"}});
        fixture.page->_layout_column_children(column, {material, note});
        // The first card starts at y 62 and cards are 10 apart, so the note sits at 332; with 14
        // below it the column is 426 high.
        QCOMPARE(note->pos(), QPointF(20, 62 + 260 + 10));
        QCOMPARE(column->rect().height(), 62 + 260 + 10 + 80 + 14.0);

        fixture.page->_set_style_value(material, "font_size", 20);
        QCOMPARE(material->rect().height(), 105 + 5 * 39.0);  // five filled lines at 20 pt
        QCOMPARE(material->pos(), QPointF(20, 62));
        QCOMPARE(note->pos(), QPointF(20, 62 + 300 + 10));
        QCOMPARE(column->rect().height(), 62 + 300 + 10 + 80 + 14.0);
        QCOMPARE(column->record().value("height").toDouble(), column->rect().height());
    }

    void text_colour_also_written_as_colour() {
        QFETCH(QString, kind);
        QFETCH(bool, both);
        PageFixture fixture;
        BoardCardItem* card = fixture.add("t1", kind, 200, 120);
        fixture.page->_set_style_value(card, "text_color", "#123456");
        const QVariantMap style = card->record().value("style").toMap();
        QCOMPARE(style.value("text_color").toString(), QStringLiteral("#123456"));
        // A missing key reads as an empty string, so the to-do row passes when color was never
        // written.
        QCOMPARE(style.value("color").toString(), both ? QStringLiteral("#123456") : QString());
        QVERIFY(fixture.page->_dirty);
    }

    void picked_colour_goes_to_the_waiting_card() {
        PageFixture fixture;
        BoardCardItem* card = fixture.add("c1", "color", 240, 300, {{"HEX", "#B98367"}});
        fixture.page->_start_eyedropper(card);
        fixture.page->_apply_picked_color(QColor(0xab, 0xcd, 0xef));
        QCOMPARE(card->record().value("structured_data").toMap().value("HEX").toString(), QStringLiteral("#ABCDEF"));
        QCOMPARE(fixture.page->notice_label->text(), QStringLiteral("已吸取 #ABCDEF，已返回基本操作"));

        // Second pick: the waiting card is gone before the colour arrives. The page must still
        // report the colour but must not become dirty.
        fixture.page->_start_eyedropper(card);
        fixture.page->scene->removeItem(card);
        delete card;
        // The first pick changed a card, so the flag is cleared for the check below to mean
        // anything.
        fixture.page->_dirty = false;
        fixture.page->_apply_picked_color(QColor(0x11, 0x22, 0x33));
        QCOMPARE(fixture.page->notice_label->text(), QStringLiteral("已吸取 #112233，已返回基本操作"));
        QVERIFY(!fixture.page->_dirty);
    }

    // The setters are called directly, past any disabled widget, so each must itself refuse on a
    // page built with false.
    void read_only_setters_write_nothing() {
        PageFixture fixture(false);
        BoardCardItem* card = fixture.add("c1", "color", 240, 300, {{"HEX", "#B98367"}});
        fixture.page->_set_color(card, QColor(Qt::red));
        fixture.page->_set_structured_value(card, "备注", "x");
        fixture.page->_set_style_value(card, "font_size", 20);
        const QVariantMap record = card->record();
        // Comparing the whole map also catches derived entries such as RGB or CMYK being added.
        QCOMPARE(record.value("structured_data").toMap(), (QVariantMap{{"HEX", "#B98367"}}));
        QCOMPARE(record.value("style").toMap(), QVariantMap());
    }
};

QTEST_MAIN(TestValueEdits)
#include "tst_value_edits.moc"
