/*
 * Checks what result cards show and how the grid arranges and selects them, with no dialog, index
 * or image file involved. make_result fills a SearchResult in memory, a VisualResultCard is built
 * from it, and the tests compare the texts, tool tips and painted pixels that come out. The grid
 * tests hand cards to a ResponsiveResultGrid, send it mouse and context menu events, and watch its
 * signals through spies. A slot ending in _data supplies the rows for the slot of the same name,
 * which then runs once per row.
 */
#include <QSignalSpy>
#include <QSignalSpy>
#include <QTest>

#include "visual_search/visual_search_ui.h"

using namespace qimu;

namespace {

// An empty type becomes 相似款, so rows that pass QString() describe an ordinary similar picture
// rather than a copy.
SearchResult make_result(qint64 id, double total, double duplicate_probability = 0.0, const QString& type = {},
                         const QVariantMap& record = {}) {
    SearchResult result;
    result.asset_id = id;
    result.comparison.total_similarity = total;
    result.comparison.duplicate_probability = duplicate_probability;
    result.comparison.duplicate_type = type.isEmpty() ? QStringLiteral("相似款") : type;
    result.record = record;
    // Inserted after the record is copied, so an id passed in by the caller is replaced and the
    // record agrees with asset_id.
    result.record.insert(QStringLiteral("id"), id);
    return result;
}

}  // namespace

class TestVisualSearchCards : public QObject {
    Q_OBJECT

private slots:
    void similarity_is_rounded_to_one_decimal() {
        // The two values round in opposite directions: 87.49 goes up to 87.5 and 65.43 goes down
        // to 65.4. Plain truncation would give 87.4 and fail.
        VisualResultCard card(make_result(1, 0.8749));
        QCOMPARE(card.similarity_text(), QStringLiteral("87.5%"));
        QCOMPARE(score_percent(0.6543), QStringLiteral("65.4%"));
    }

    // The rows go from the strongest badge to the weakest. Either number alone is enough for 近似图:
    // probability 0.86 with a total of only 0.70, or total 0.84 with a probability of only 0.10.
    // The last row sits 0.01 below both and falls to 相似.
    void badge_data() {
        QTest::addColumn<bool>("current");
        QTest::addColumn<QString>("type");
        QTest::addColumn<double>("probability");
        QTest::addColumn<double>("total");
        QTest::addColumn<QString>("badge");
        QTest::newRow("current query wins over an exact copy")
            << true << QStringLiteral("完全重复") << 1.0 << 1.0 << QStringLiteral("当前素材");
        QTest::newRow("exact copy") << false << QStringLiteral("完全重复") << 1.0 << 1.0 << QStringLiteral("完全重复");
        QTest::newRow("probable duplicate") << false << QString() << 0.86 << 0.70 << QStringLiteral("近似图");
        QTest::newRow("high total") << false << QString() << 0.10 << 0.84 << QStringLiteral("近似图");
        QTest::newRow("just below both") << false << QString() << 0.85 << 0.83 << QStringLiteral("相似");
    }
    void badge() {
        QFETCH(bool, current);
        QFETCH(QString, type);
        QFETCH(double, probability);
        QFETCH(double, total);
        QFETCH(QString, badge);
        VisualResultCard card(make_result(1, total, probability, type), current);
        QCOMPARE(card.badge_text(), badge);
    }

    void record_texts() {
        // The record holds nothing but the id, so each text takes its fallback. The reason falls
        // back to the duplicate type, which make_result set to 相似款.
        VisualResultCard bare(make_result(1, 0.7));
        QCOMPARE(bare.model_text(), QStringLiteral("未填写款号"));
        QCOMPARE(bare.folder_text(), QStringLiteral("文件夹：未分类"));
        QCOMPARE(bare.reason_text(), QStringLiteral("相似款"));

        SearchResult result = make_result(2, 0.7, 0, {},
                                          {{QStringLiteral("model_no"), QStringLiteral("QM-12")},
                                           {QStringLiteral("folder_display"), QStringLiteral("2026 春夏")}});
        // Once reasons exist they replace the duplicate type in reason_text, joined by a
        // full-width semicolon.
        result.comparison.reasons = QStringList{QStringLiteral("轮廓接近"), QStringLiteral("颜色接近")};
        VisualResultCard card(result);
        QCOMPARE(card.model_text(), QStringLiteral("QM-12"));
        QCOMPARE(card.folder_text(), QStringLiteral("文件夹：2026 春夏"));
        QCOMPARE(card.reason_text(), QStringLiteral("轮廓接近；颜色接近"));
    }

    // The long name is 13 characters repeated 12 times, 156 in all, too much for two lines of 182
    // pixels. The short one has outer and doubled inner spaces, which must collapse.
    void two_line_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("ellipsis");
        QTest::newRow("blank") << QStringLiteral(" \t\n ") << 1 << false;
        QTest::newRow("short") << QStringLiteral("  小号  托特包 ") << 1 << false;
        QTest::newRow("long") << QStringLiteral("复古 牛皮 手提 托特包 ").repeated(12) << 2 << true;
    }
    void two_line_names() {
        QFETCH(QString, name);
        QFETCH(int, lines);
        QFETCH(bool, ellipsis);
        // Where the line breaks depends on the font of the machine, so the long name is checked by
        // its properties and not against a fixed text.
        const QFontMetrics metrics(QApplication::font());
        const QString text = VisualResultCard::elided_two_lines(name, metrics, 182);
        QCOMPARE(int(text.split(QLatin1Char('\n')).size()), lines);
        QCOMPARE(text.endsWith(QChar(0x2026)), ellipsis);
        // The limit holds for each line, the ellipsis included.
        for (const QString& line : text.split(QLatin1Char('\n'))) QVERIFY(metrics.horizontalAdvance(line) <= 182);
        if (name.trimmed().isEmpty()) QCOMPARE(text, QStringLiteral("未命名素材"));
        if (lines == 1 && !name.trimmed().isEmpty()) QCOMPARE(text, QStringLiteral("小号 托特包"));
        if (lines == 2) {
            // The first line is as long as fits: one more character would not.
            const QString first = text.section(QLatin1Char('\n'), 0, 0);
            // The shown text has its whitespace collapsed, so its first line can only be a prefix
            // of the name after the same treatment.
            const QString collapsed = name.simplified();
            QVERIFY(collapsed.startsWith(first));
            QVERIFY(metrics.horizontalAdvance(collapsed.left(first.size() + 1)) > 182);
            // A space at the break must not be carried over, or the second line would look
            // indented.
            QVERIFY(!text.section(QLatin1Char('\n'), 1).startsWith(QLatin1Char(' ')));
        }
    }

    void name_label_keeps_the_full_name() {
        const QString name = QStringLiteral("非常长的名字").repeated(20);
        VisualResultCard card(make_result(1, 0.7, 0, {}, {{QStringLiteral("name"), name}}));
        // The label shows a shortened name, so the tool tip is where the user can read all 120
        // characters. The folder tip leaves out the 文件夹 prefix, and the preview has no tip.
        QCOMPARE(card.tool_tip_at(card.parts().name.center()), name);
        QCOMPARE(card.full_name(), name);
        QCOMPARE(card.tool_tip_at(card.parts().folder.center()), QStringLiteral("未分类"));
        QCOMPARE(card.tool_tip_at(card.parts().preview.center()), QString());
        QVERIFY(card.name_text().contains(QLatin1Char('\n')));
    }

    // The count stays between 2 and 3: even width 0 gives two columns and 3000 gives no more than
    // three. The switch lies exactly between 627 and 628.
    void column_count_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::newRow("none") << 0 << 2;
        QTest::newRow("one card") << 300 << 2;
        QTest::newRow("627") << 627 << 2;
        QTest::newRow("628") << 628 << 3;
        QTest::newRow("wide") << 3000 << 3;
    }
    void column_count() {
        QFETCH(int, width);
        QFETCH(int, columns);
        QCOMPARE(ResponsiveResultGrid::calculate_column_count(width), columns);
    }

    void grid_reflows_only_when_the_column_count_changes() {
        ResponsiveResultGrid grid;
        QList<VisualResultCard*> cards;
        for (int i = 1; i <= 7; ++i) cards << new VisualResultCard(make_result(i, 0.9));
        grid.resize(500, 600);
        grid.show();
        grid.set_cards(cards);
        QCOMPARE(grid.column_count(), 2);

        // Columns follow the viewport, which can be narrower than the grid by its frame and scroll
        // bar, so that difference is added. With a grid of 500 and a viewport of 485, asking for
        // 700 resizes the grid to 715. Events are then processed so that the new size takes effect
        // before the checks.
        auto resize_viewport = [&grid](int width) {
            grid.resize(width + (grid.width() - grid.viewport()->width()), 600);
            QCoreApplication::processEvents();
        };
        resize_viewport(700);
        QCOMPARE(grid.column_count(), 3);
        // Taken after the change to three columns, because the number of earlier layouts does not
        // matter here. Going from 700 to 900 must add none, and dropping to 627 must add exactly
        // one.
        const int reflows = grid.reflow_count();
        resize_viewport(900);
        QCOMPARE(grid.reflow_count(), reflows);
        QCOMPARE(grid.column_count(), 3);
        resize_viewport(627);
        QCOMPARE(grid.column_count(), 2);
        QCOMPARE(grid.reflow_count(), reflows + 1);
    }

    void grid_selects_one_card_and_forwards_presses() {
        ResponsiveResultGrid grid;
        QList<VisualResultCard*> cards{new VisualResultCard(make_result(4, 0.9)),
                                       new VisualResultCard(make_result(5, 0.8))};
        grid.resize(700, 500);
        grid.show();
        grid.set_cards(cards);
        QSignalSpy selected(&grid, &ResponsiveResultGrid::selection_requested);
        QSignalSpy activated(&grid, &ResponsiveResultGrid::activation_requested);
        QSignalSpy context(&grid, &ResponsiveResultGrid::context_requested);

        // A right press selects too, so a context menu refers to the card under the pointer.
        // takeFirst empties the spy, which lets the middle click below be checked against zero.
        QTest::mouseClick(cards[1], Qt::RightButton);
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.takeFirst().first().toLongLong(), 5);
        QTest::mouseClick(cards[0], Qt::MiddleButton);
        QCOMPARE(selected.size(), 0);
        QTest::mouseDClick(cards[0], Qt::RightButton);
        QCOMPARE(activated.size(), 0);
        QTest::mouseDClick(cards[0], Qt::LeftButton);
        QCOMPARE(activated.size(), 1);
        QCOMPARE(activated.first().first().toLongLong(), 4);
        // The double clicks may have requested selections of their own; they are dropped so that
        // the next count covers the context menu event alone.
        selected.clear();
        // The local and global positions differ on purpose: context_requested must carry the
        // global one, (103, 203), where a menu can be opened.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(3, 3), QPoint(103, 203));
        QApplication::sendEvent(cards[0], &menu);
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().first().toLongLong(), 4);
        QCOMPARE(context.size(), 1);
        QCOMPARE(context.first().at(0).toLongLong(), 4);
        QCOMPARE(context.first().at(1).toPoint(), QPoint(103, 203));

        // Selecting by id clears the other card, and nullopt clears them all. The state can also
        // be read as the widget property "selected".
        grid.set_selected_asset(5);
        QVERIFY(!cards[0]->is_selected());
        QVERIFY(cards[1]->is_selected());
        QCOMPARE(cards[1]->property("selected").toBool(), true);
        grid.set_selected_asset(std::nullopt);
        QVERIFY(!cards[1]->is_selected());
    }

    void preview_texts() {
        VisualResultCard card(make_result(1, 0.9));
        QCOMPARE(card.preview_text(), QStringLiteral("正在加载预览…"));
        // A null pixmap means that loading ended without a picture, which is not the same as a
        // card still waiting for one.
        card.set_preview(QPixmap());
        QCOMPARE(card.preview_text(), QStringLiteral("暂无可用预览"));
        QVERIFY(card.fitted_preview().isNull());

        // A 4:1 picture shows whether the ratio survives scaling: a width of 184 would have to
        // come with a height of 46.
        QPixmap wide(800, 200);
        wide.fill(Qt::red);
        card.resize(200, 300);
        card.show();
        card.set_preview(wide);
        QVERIFY(card.preview_text().isEmpty());
        const QPixmap shown = card.fitted_preview();
        QVERIFY(!shown.isNull());
        // The whole picture, fitted inside the label less its inset.
        QVERIFY(shown.width() <= card.preview_target().width());
        QCOMPARE(shown.width() / 4, shown.height());
        // Drawn centred in the preview area, over the area's own grey.
        const QImage painted = card.grab().toImage();
        QCOMPARE(painted.pixelColor(card.preview_target().center()), QColor(Qt::red));
        // Such a flat picture leaves bands above and below it, so a point 8 pixels in from the
        // corner still shows the background.
        QCOMPARE(painted.pixelColor(card.parts().preview.topLeft() + QPoint(8, 8)), QColor(0xf1, 0xf2, 0xf3));
    }
};

// Supplies main with the application object that widgets need. The moc file has to be included
// after it because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestVisualSearchCards)
#include "tst_visual_search_cards.moc"
