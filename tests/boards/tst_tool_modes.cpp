/*
 * Checks how the page enters and leaves its canvas tools, and how the brush keeps its settings.
 * Arming a tool sets the view's creation tool, the checked action, the notice and the property
 * panel together; finishing or leaving brings back basic operation. The brush settings live in
 * _brush_tool_style on the page, and a stroke copies them when it is drawn. Part of the panel is
 * rebuilt by a deferred refresh, so some tests process events before they read it.
 */
#include <algorithm>

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include "board_page_fixture.h"

using namespace qimu;
using namespace qimu::test;

class TestToolModes : public QObject {
    Q_OBJECT
private slots:
    // The notices differ in one respect: arrow and brush are created by dragging, the other tools
    // by a click.
    void arming_shows_the_notice_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("notice");
        QTest::newRow("arrow") << "arrow" << QStringLiteral("箭头：在画布上拖动创建，Esc 或右键返回基本操作");
        QTest::newRow("todo") << "todo" << QStringLiteral("待办事项：在画布上单击创建，Esc 或右键返回基本操作");
        QTest::newRow("column") << "column" << QStringLiteral("柱子：在画布上单击创建，Esc 或右键返回基本操作");
        QTest::newRow("table") << "table" << QStringLiteral("表格：在画布上单击创建，Esc 或右键返回基本操作");
        QTest::newRow("free text") << "free_text" << QStringLiteral("文字：在画布上单击创建，Esc 或右键返回基本操作");
        QTest::newRow("brush") << "brush_stroke"
                               << QStringLiteral("画笔笔画：在画布上拖动创建，Esc 或右键返回基本操作");
    }
    void arming_shows_the_notice() {
        QFETCH(QString, tool);
        QFETCH(QString, notice);
        PageFixture fixture;
        fixture.page->creation_actions.at(tool)->trigger();
        QCOMPARE(fixture.page->notice_label->text(), notice);
        QCOMPARE(fixture.page->view->creation_tool(), tool);
        QVERIFY(fixture.page->creation_actions.at(tool)->isChecked());
        QVERIFY(!fixture.page->basic_action->isChecked());
    }

    // Arming a tool must also forget the picture chosen inside a card. It is held as a card
    // pointer and a path, apart from the scene's selection, so clearing the selection alone would
    // leave it behind.
    void arming_clears_selection_and_chosen_image() {
        PageFixture fixture;
        BoardCardItem* card = fixture.add("m1", "material", 280, 300);
        card->setSelected(true);
        fixture.page->_selected_card_image = std::make_pair(card, QVariantList{"material_images", 0});
        fixture.page->_activate_creation_tool("column");
        QVERIFY(fixture.page->scene->selectedItems().isEmpty());
        QVERIFY(!fixture.page->_selected_card_image);
    }

    void brush_settings_apply_to_later_strokes_only() {
        PageFixture fixture;
        fixture.page->_activate_creation_tool("brush_stroke");
        QCOMPARE(fixture.page->property_summary->text(), QStringLiteral("工具：画笔"));
        QCOMPARE(property_rows(*fixture.page),
                 (QStringList{"属性", "<summary>", "画笔颜色", "画笔粗细", "线条平滑度", "橡皮擦模式"}));
        // The deferred refresh after the reset sees the armed brush and keeps its settings.
        QCoreApplication::processEvents();
        QCOMPARE(fixture.page->property_summary->text(), QStringLiteral("工具：画笔"));
        // The fields take effect as soon as their value changes; no editing has to be finished
        // first.
        property_field<QSpinBox>(*fixture.page, "画笔粗细")->setValue(12);
        property_field<QCheckBox>(*fixture.page, "橡皮擦模式")->setChecked(true);
        property_field(*fixture.page, "画笔颜色")->findChild<QLineEdit*>()->setText("#ff0000");
        // A copy of the map, as a drawn stroke would have it. The later width of 3 must change the
        // page's own map and leave this one at 12.
        const QVariantMap first = fixture.page->_brush_tool_style;
        QCOMPARE(first.value("line_width").toInt(), 12);
        QCOMPARE(first.value("eraser").toBool(), true);
        QCOMPARE(first.value("color").toString(), QStringLiteral("#ff0000"));  // stored as typed
        property_field<QSpinBox>(*fixture.page, "画笔粗细")->setValue(3);
        QCOMPARE(first.value("line_width").toInt(), 12);
        QCOMPARE(fixture.page->_brush_tool_style.value("line_width").toInt(), 3);
        // The settings last across boards for the page's life.
        fixture.page->_return_to_basic_operation();
        QCOMPARE(fixture.page->_brush_tool_style.value("line_width").toInt(), 3);
    }

    // Strokes drawn on the canvas take the brush settings of their moment and keep them.
    void drawn_strokes_keep_their_width() {
        OpenBoardFixture fixture;
        BoardWorkspace& page = *fixture.page;
        QWidget* viewport = page.view->viewport();
        // Arms the brush each time, because one finished stroke ends the tool, as the last check
        // confirms. The pointer passes through the middle of the line first, so the stroke is
        // built from more than its end point. A failed check leaves this lambda but is still
        // recorded for the test.
        const auto draw = [&](QPoint from, QPoint to) {
            page._activate_creation_tool("brush_stroke");
            QTest::mousePress(viewport, Qt::LeftButton, {}, from);
            QTest::mouseMove(viewport, (from + to) / 2);
            QTest::mouseMove(viewport, to);
            QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
            QCOMPARE(page.view->creation_tool(), QString());
        };
        // Sorted, so the order of the cards does not matter. A card of another type gives the
        // single value -1, which matches no expected list.
        const auto widths = [&page] {
            QList<int> out;
            for (BoardCardItem* stroke : page.cards()) {
                if (stroke->item_type() != QLatin1String("brush_stroke")) return QList<int>{-1};
                out << stroke->record().value("style").toMap().value("line_width").toInt();
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        page._activate_creation_tool("brush_stroke");
        property_field<QSpinBox>(page, "画笔粗细")->setValue(12);
        draw({100, 100}, {220, 160});
        // This stroke still gets width 12 although the tool was left and armed again in between,
        // so the setting outlasts a stroke. Changing it to 3 later leaves both strokes alone, and
        // the third one gives 3, 12, 12.
        draw({300, 300}, {380, 420});
        QCOMPARE(widths(), (QList<int>{12, 12}));
        page._activate_creation_tool("brush_stroke");
        property_field<QSpinBox>(page, "画笔粗细")->setValue(3);
        QCOMPARE(widths(), (QList<int>{12, 12}));
        draw({500, 120}, {560, 200});
        QCOMPARE(widths(), (QList<int>{3, 12, 12}));
    }

    void switching_from_the_brush_shows_the_board_summary() {
        OpenBoardFixture fixture;
        fixture.page->_activate_creation_tool("brush_stroke");
        QCOMPARE(fixture.page->property_summary->text(), QStringLiteral("工具：画笔"));
        fixture.page->_activate_creation_tool("arrow");
        // Runs the deferred refresh. With the arrow armed it has to replace the brush fields by
        // the summary of the board, which has no cards yet, and must not end the arrow tool.
        QCoreApplication::processEvents();
        QCOMPARE(fixture.page->property_summary->text(), QStringLiteral("灵感板一\n卡片：0\n画布：infinite"));
        QCOMPARE(property_rows(*fixture.page), (QStringList{"属性", "<summary>"}));
        QCOMPARE(fixture.page->view->creation_tool(), QStringLiteral("arrow"));
    }

    void brush_colour_dialog() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        script.color = QColor(0x12, 0xab, 0x34);
        fixture.page->_activate_creation_tool("brush_stroke");
        auto* edit = property_field(*fixture.page, "画笔颜色")->findChild<QLineEdit*>();
        // The chosen colour is stored as upper-case hex: 0x12, 0xab, 0x34 give #12AB34. Text typed
        // into the field is kept as typed instead.
        fixture.page->_choose_brush_tool_color(edit);
        QCOMPARE(fixture.page->_brush_tool_style.value("color").toString(), QStringLiteral("#12AB34"));
    }

    void exits_return_to_basic_operation_data() {
        QTest::addColumn<bool>("eyedropper");
        QTest::addColumn<QString>("notice");
        QTest::newRow("eyedropper cancelled") << true << QStringLiteral("已取消吸色，已返回基本操作");
        QTest::newRow("tool left") << false << QStringLiteral("普通选择模式");
    }
    // Both ways out end with the basic action checked and no creation tool, but the notice tells
    // them apart. The eyedropper must also forget the card it was picking for, or a later pick
    // could still go to it.
    void exits_return_to_basic_operation() {
        QFETCH(bool, eyedropper);
        QFETCH(QString, notice);
        PageFixture fixture;
        BoardCardItem* card = fixture.add("c1", "color", 240, 300);
        if (eyedropper) {
            fixture.page->_start_eyedropper(card);
            QCOMPARE(fixture.page->notice_label->text(), QStringLiteral("点击画布图片或颜色区域取色"));
            // A right click on the canvas ends the view's mode this way.
            fixture.page->view->return_to_basic_operation();
            QVERIFY(fixture.page->_eyedropper_item.isEmpty());
        } else {
            fixture.page->_activate_creation_tool("arrow");
            fixture.page->_return_to_basic_operation();
        }
        QCOMPARE(fixture.page->notice_label->text(), notice);
        QVERIFY(fixture.page->basic_action->isChecked());
        QCOMPARE(fixture.page->view->creation_tool(), QString());
    }

    // The fixture's false makes the page read-only. Calling _activate_creation_tool directly goes
    // round the disabled action, so this shows that the method itself refuses as well.
    void read_only_arms_nothing() {
        PageFixture fixture(false);
        fixture.page->_activate_creation_tool("arrow");
        QCOMPARE(fixture.page->view->creation_tool(), QString());
        QVERIFY(!fixture.page->creation_actions.at("arrow")->isEnabled());
        QVERIFY(fixture.page->basic_action->isChecked());
    }
};

// Starts a QApplication, which the widgets need, and runs the private slots as tests. The include
// below brings in the moc code for a Q_OBJECT class that is declared in a .cpp file.
QTEST_MAIN(TestToolModes)
#include "tst_tool_modes.moc"
