/*
 * Checks the quick search dialog from the candidates handed to it, through typed filtering, to the
 * choice reported back by its callback. Each dialog test builds a new dialog from the same fixed
 * list, types into the search field and reads the visible rows from the results model. Choosing a
 * row, by Return or double click, has to pass on the complete candidate map and close the dialog
 * as accepted. The last test covers the text folding on its own.
 */
#include <QTest>

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>

#include "library/candidate_list_model.h"
#include "views/navigation_ui.h"

using namespace qimu;

namespace {

// An empty id or subtitle leaves the key out of the map altogether, so the dialog also meets
// candidates that lack these fields.
QVariantMap entry(const QString& title, const QString& type_label, const QString& module, const QString& id = {},
                  const QString& subtitle = {}) {
    QVariantMap map{{"title", title}, {"type_label", type_label}, {"module", module}, {"action", "resource"}};
    if (!id.isEmpty()) map.insert("id", id);
    if (!subtitle.isEmpty()) map.insert("subtitle", subtitle);
    return map;
}

// What the window hands over: the three fixed entries, assets, then the other modules' items.
QList<QVariantMap> candidates() {
    // Tests refer to these by position: 3 is 复古方包, 5 is 春季系列 and 6 is 设置说明.pdf. Add new entries at
    // the end, and adjust the expected lists and counts.
    return {
        entry("以图搜图", "系统工具", "资料库"),           entry("备份与恢复", "系统工具", "设置"),
        entry("最近使用的素材", "快捷入口", "资料库"),     entry("复古方包", "素材", "资料库", "7", "HB-01 链条, 方包"),
        entry("Tote Bag", "素材", "资料库", "8", " 通勤"), entry("春季系列", "灵感板", "灵感板", "b1"),
        entry("设置说明.pdf", "文件库", "文件库", "f1"),   entry("只有标题", "", ""),  // fields missing: empty text
    };
}

// Reads the first column through the model, so it gives just the rows left by the current filter,
// in the order shown.
QStringList titles(const GlobalQuickSearchDialog& dialog) {
    QStringList out;
    const QAbstractItemModel* model = dialog.results()->model();
    for (int row = 0; row < model->rowCount(); ++row) out << model->index(row, 0).data().toString();
    return out;
}

}  // namespace

class TestQuickSearch : public QObject {
    Q_OBJECT

private slots:
    void layout() {
        GlobalQuickSearchDialog dialog(candidates(), {});
        dialog.show();
        // Keyboard focus is only settled once the window is up, and the focus check below depends
        // on it.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QString("全局快捷搜索"));
        QCOMPARE(dialog.size(), QSize(760, 560));
        const auto labels = dialog.findChildren<QLabel*>();
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first()->text(), QString("搜索素材、灵感板、文件、工作流项目和系统工具（Ctrl+K）"));
        QCOMPARE(dialog.search_edit()->placeholderText(), QString("输入名称、款号、模块或命令"));
        QVERIFY(dialog.search_edit()->isClearButtonEnabled());
        QCOMPARE(QApplication::focusWidget(), dialog.search_edit());
        QTreeView* results = dialog.results();
        QVERIFY(!results->rootIsDecorated());
        QVERIFY(results->alternatingRowColors());
        const QAbstractItemModel* model = results->model();
        QCOMPARE(model->columnCount(), 3);
        QCOMPARE((QStringList{model->headerData(0, Qt::Horizontal).toString(),
                              model->headerData(1, Qt::Horizontal).toString(),
                              model->headerData(2, Qt::Horizontal).toString()}),
                 QStringList({"名称", "类型", "所在模块"}));
        QCOMPARE(model->index(5, 1).data().toString(), QString("灵感板"));
        QCOMPARE(model->index(6, 2).data().toString(), QString("文件库"));
        // The whole candidate map travels with the row's first cell, not just the text shown.
        QCOMPARE(model->index(3, 0).data(Qt::UserRole).toMap(), candidates()[3]);
        // The first column is fitted to its text, not left at the default width.
        QVERIFY(results->header()->sectionSize(0) >=
                results->fontMetrics().horizontalAdvance(QStringLiteral("最近使用的素材")));
    }

    void empty_search_lists_everything_with_the_first_row_current() {
        GlobalQuickSearchDialog dialog(candidates(), {});
        QCOMPARE(titles(dialog), QStringList({"以图搜图", "备份与恢复", "最近使用的素材", "复古方包", "Tote Bag",
                                              "春季系列", "设置说明.pdf", "只有标题"}));
        QCOMPARE(dialog.results()->currentIndex().row(), 0);
        // Filters down to one row first, so the blank query has to restore the full list. Spaces
        // alone count as no query, and the first row becomes current again.
        dialog.search_edit()->setText("tote");
        dialog.search_edit()->setText("   ");
        QCOMPARE(titles(dialog).size(), 8);
        QCOMPARE(dialog.results()->currentIndex().row(), 0);
    }

    // A query may match the title, type label, module, id or subtitle. Matches keep the order of
    // the candidates.
    void filter_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("type label of the tools") << "系统工具" << QStringList({"以图搜图", "备份与恢复"});
        // The first hit has this text as its module, the second within its title.
        QTest::newRow("module and file name") << "设置" << QStringList({"备份与恢复", "设置说明.pdf"});
        QTest::newRow("model number, any case") << "hb-01" << QStringList({"复古方包"});
        QTest::newRow("tag in the subtitle") << "方包" << QStringList({"复古方包"});
        QTest::newRow("across the joining blank") << "01 链条" << QStringList({"复古方包"});
        // Outer spaces go and case is folded, so this becomes "tote bag"; the inner space has to
        // match.
        QTest::newRow("trimmed, folded") << "  TOTE bag " << QStringList({"Tote Bag"});
        QTest::newRow("id") << "b1" << QStringList({"春季系列"});
        QTest::newRow("no match") << "不存在的东西" << QStringList();
    }
    void filter() {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        GlobalQuickSearchDialog dialog(candidates(), {});
        dialog.search_edit()->setText(query);
        QCOMPARE(titles(dialog), expected);
        // With no rows left the current index is invalid, and its row() is -1.
        QCOMPARE(dialog.results()->currentIndex().row(), expected.isEmpty() ? -1 : 0);
    }

    void enter_activates_the_current_row_and_closes() {
        QList<QVariantMap> chosen;
        GlobalQuickSearchDialog dialog(candidates(), [&](const QVariantMap& candidate) { chosen << candidate; });
        dialog.show();
        // Without a match there is no current row, so Return must neither call back nor close the
        // dialog. The same dialog is then used for the successful case.
        dialog.search_edit()->setText("不存在的东西");
        QTest::keyClick(dialog.search_edit(), Qt::Key_Return);
        QVERIFY(dialog.isVisible());
        QVERIFY(chosen.isEmpty());

        dialog.search_edit()->setText("方包");
        QTest::keyClick(dialog.search_edit(), Qt::Key_Return);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Compares full maps, so a field lost on the way to the callback fails the test.
        QCOMPARE(chosen, QList<QVariantMap>{candidates()[3]});
    }

    void double_click_activates_that_row() {
        QList<QVariantMap> chosen;
        GlobalQuickSearchDialog dialog(candidates(), [&](const QVariantMap& candidate) { chosen << candidate; });
        dialog.show();
        // Uses the second column, to show that a double click need not hit the cell that carries
        // the candidate.
        const QModelIndex board = dialog.results()->model()->index(5, 1);
        dialog.results()->setCurrentIndex(board);
        // Emits the signal directly, without mouse events. That alone does not move the current
        // row as a real click would, so it is set beforehand.
        emit dialog.results()->doubleClicked(board);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.first().value("id").toString(), QString("b1"));
    }

    // The expected text is full Unicode case folding, so a shortcut for simple text must give the
    // same result.
    void fold_fast_path_agrees_with_full_folding_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("folded");
        QTest::newRow("ascii") << "HB-01 Tote"
                               << "hb-01 tote";
        QTest::newRow("cjk and punctuation") << "链条，方包（新）"
                                             << "链条，方包（新）";
        // One letter becomes two here, so folding can lengthen the text and cannot work in place
        // character by character.
        QTest::newRow("sharp s takes full folding") << "Straße"
                                                    << "strasse";
        // Case changes but width does not: the letters stay full-width and would not match plain
        // "ab".
        QTest::newRow("full-width letters") << "ＡＢ方"
                                            << "ａｂ方";
        // The last letter folds to σ, not to the word-final form ς that lower-casing may give, so
        // a match does not depend on its place in the word.
        QTest::newRow("greek") << "ΣΑΚΟΣ"
                               << "σακοσ";
    }
    void fold_fast_path_agrees_with_full_folding() {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        QCOMPARE(fold_search_text(text), folded);
    }
};

QTEST_MAIN(TestQuickSearch)
#include "tst_quick_search.moc"
