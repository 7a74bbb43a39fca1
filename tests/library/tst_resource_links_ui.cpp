/*
 * Drives the two widgets for resource links without a database: a dialog that picks a resource and
 * a foldable section that lists links. Both are fed plain maps, show them as rows and keep the
 * full map behind each row. The dialog hands its choice back through selected_resource() once it
 * is accepted. The section changes no data itself; it emits requests, which signal spies record
 * here. Clicks and double-click signals are triggered from code, so no mouse positions are
 * involved.
 */
#include <QSignalSpy>
#include <QTest>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include "library/resource_links_ui.h"

using namespace qimu;

namespace {

QVariantMap candidate(const QString& type, const QString& id, const QString& title, const QString& module,
                      bool trashed = false) {
    return {{"type", type}, {"id", id}, {"title", title}, {"module", module}, {"trashed", trashed}};
}

// The rows cover the odd cases: c2 has no title and is trashed, x1 has a type without a label and
// no module, and the module of m1 contains the label of another type.
QList<QVariantMap> candidates() {
    return {
        candidate("color_card", "c1", "焦糖棕", "灵感板 / 色彩"),
        candidate("color_card", "c2", "", "灵感板 / 色彩", true),
        candidate("material_card", "m1", "头层牛皮", "灵感板 / 春季色卡"),
        candidate("workflow_project", "p7", "托特包", "设计工作流"),
        candidate("mystery", "x1", "未知项", ""),
    };
}

QStringList column(QTreeWidget* list, int column) {
    QStringList out;
    for (int row = 0; row < list->topLevelItemCount(); ++row) out << list->topLevelItem(row)->text(column);
    return out;
}

// The link id and the id of the linked resource differ on purpose ("2" and "c-2"), so a signal
// that carries the wrong one is caught.
QVariantMap make_link(const QString& id, const QString& state, const QString& direction = "forward") {
    return {{"id", id},
            {"direction", direction},
            {"other_type", "color_card"},
            {"other_id", "c-" + id},
            {"other_title", "卡片 " + id},
            {"state", state}};
}

// The picker's rows as shown: one column of its model.
QStringList column(const ResourcePickerDialog& dialog, int column) {
    QStringList out;
    const QAbstractItemModel* model = dialog.list()->model();
    // Reads the view's own model, so after a search the rows are the filtered ones and their
    // numbers start again from 0.
    for (int row = 0; row < model->rowCount(); ++row) out << model->index(row, column).data().toString();
    return out;
}

// The row counts what is shown at the moment, not the position in candidates().
void make_current(const ResourcePickerDialog& dialog, int row) {
    dialog.list()->setCurrentIndex(dialog.list()->model()->index(row, 0));
}

QList<QVariant> args(const QString& a, const QString& b) { return {a, b}; }

}  // namespace

class TestResourceLinksUi : public QObject {
    Q_OBJECT

private slots:
    void picker_layout_and_rows() {
        ResourcePickerDialog dialog(candidates());
        QCOMPARE(dialog.windowTitle(), QString("添加关联资料"));
        QCOMPARE(dialog.size(), QSize(720, 560));
        QCOMPARE(dialog.search_edit()->placeholderText(), QString("搜索名称、类型、模块或 ID"));
        QVERIFY(dialog.search_edit()->isClearButtonEnabled());
        auto* list = dialog.list();
        QVERIFY(!list->rootIsDecorated());
        QVERIFY(list->alternatingRowColors());
        QCOMPARE(list->model()->headerData(2, Qt::Horizontal).toString(), QString("所在模块"));
        // A candidate without a title is shown by its id, as c2 is; in the next column a type
        // without a label is shown by its key.
        QCOMPARE(column(dialog, 0), QStringList({"焦糖棕", "c2", "头层牛皮", "托特包", "未知项"}));
        QCOMPARE(column(dialog, 1), QStringList({"色卡", "色卡", "材质卡", "工作流项目", "mystery"}));
        QCOMPARE(column(dialog, 3), QStringList({"正常", "已在回收站", "正常", "正常", "正常"}));
        QCOMPARE(column(dialog, 4), QStringList({"c1", "c2", "m1", "p7", "x1"}));
        // The first column carries the whole candidate map under UserRole, including the trashed
        // flag, which is otherwise visible only as text.
        QCOMPARE(list->model()->index(1, 0).data(Qt::UserRole).toMap(), candidates()[1]);
        QVERIFY(!dialog.selected_resource());
    }

    void picker_filter_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("ids");
        // A query of blanks counts as no query and leaves all five rows.
        QTest::newRow("empty") << "   " << QStringList({"c1", "c2", "m1", "p7", "x1"});
        // The query is trimmed and compared without case, and it matches the type key even though
        // the table shows the label.
        QTest::newRow("type key, any case") << " COLOR_c" << QStringList({"c1", "c2"});
        // Two rows show this text as their type label, yet only m1 is found, through its module
        // "灵感板 / 春季色卡". The label is not part of the searched text.
        QTest::newRow("label matches only title or module") << "色卡" << QStringList({"m1"});
        QTest::newRow("module") << "设计" << QStringList({"p7"});
        QTest::newRow("id") << "X1" << QStringList({"x1"});
        // The match runs from the end of the title 焦糖棕 over the joining blank into the key
        // color_card, so the order of the joined fields matters.
        QTest::newRow("across fields joined by blanks") << "棕 color" << QStringList({"c1"});
        QTest::newRow("no match") << "皮包" << QStringList();
    }
    void picker_filter() {
        QFETCH(QString, query);
        QFETCH(QStringList, ids);
        ResourcePickerDialog dialog(candidates());
        dialog.search_edit()->setText(query);
        QCOMPARE(column(dialog, 4), ids);
        dialog.search_edit()->clear();
        QCOMPARE(dialog.list()->model()->rowCount(), 5);
    }

    void picker_accepts_only_a_current_row() {
        ResourcePickerDialog dialog(candidates());
        dialog.show();
        dialog.accept_button()->click();
        // Visibility is the telling check: a dialog's result is Rejected before it has been
        // finished at all, so the next line would also hold for a dialog that was left alone.
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.selected_resource());

        // The search leaves one row, so shown row 0 stands for candidate 1. The choice must be
        // that candidate and not the first of the full list. It also shows that a trashed resource
        // can be picked.
        dialog.search_edit()->setText("c2");
        make_current(dialog, 0);
        dialog.accept_button()->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(*dialog.selected_resource(), candidates()[1]);
    }

    void picker_double_click_and_cancel() {
        ResourcePickerDialog dialog(candidates());
        dialog.show();
        const QModelIndex item = dialog.list()->model()->index(3, 0);
        emit dialog.list()->doubleClicked(item);  // the view sets the current row before this signal
        // Without a current row the signal alone chooses nothing: the dialog goes by the current
        // row, not by the index the signal carries.
        QVERIFY(!dialog.selected_resource());
        dialog.list()->setCurrentIndex(item);
        emit dialog.list()->doubleClicked(item);
        QCOMPARE(dialog.selected_resource()->value("id").toString(), QString("p7"));

        ResourcePickerDialog other(candidates());
        other.show();
        make_current(other, 0);
        // A row is current here, yet cancelling must not report it as the choice.
        other.cancel_button()->click();
        QCOMPARE(other.result(), int(QDialog::Rejected));
        QVERIFY(!other.selected_resource());
    }

    void section_starts_folded_and_empty() {
        ResourceLinksSection section;
        QCOMPARE(section.toggle_button()->text(), QString("▶ 关联资料"));
        QVERIFY(section.toggle_button()->isCheckable());
        QVERIFY(!section.toggle_button()->isChecked());
        // The section itself is not shown in this test, so isVisible() would be false either way.
        // isHidden() tells whether the content was hidden explicitly.
        QVERIFY(section.content()->isHidden());
        QCOMPARE(section.reverse_label()->text(), QString("反向关联 0 项"));
        QCOMPARE(section.list()->minimumHeight(), 130);
        // Before the first set_links() the section has neither rows nor leave to write, so all
        // four buttons start disabled.
        for (auto* button :
             {section.add_button(), section.open_button(), section.locate_button(), section.remove_button()}) {
            QVERIFY(!button->isEnabled());
        }
        section.toggle_button()->click();
        QVERIFY(!section.content()->isHidden());
        QCOMPARE(section.toggle_button()->text(), QString("▼ 关联资料"));
        section.toggle_button()->click();
        QVERIFY(section.content()->isHidden());
        QCOMPARE(section.toggle_button()->text(), QString("▶ 关联资料"));
    }

    void section_rows() {
        ResourceLinksSection section;
        // Neither the state nor the type of this row is known to the section: the state must read
        // 未知 and the type must show its key.
        QVariantMap odd = make_link("4", "purged", "reverse");
        odd["other_type"] = "mystery";
        // The reverse count is a separate argument. It is 3 here while two rows are reverse, so
        // the label check below proves that the number is not recounted from the rows.
        section.set_links(QList<QVariantMap>{make_link("1", "active"), make_link("2", "trashed", "reverse"),
                                             make_link("3", "missing"), odd},
                          3, true);
        auto* list = section.list();
        QCOMPARE(column(list, 0), QStringList({"卡片 1", "卡片 2", "卡片 3", "卡片 4"}));
        QCOMPARE(column(list, 1), QStringList({"色卡", "色卡", "色卡", "mystery"}));
        QCOMPARE(column(list, 2), QStringList({"正向", "反向", "正向", "反向"}));
        QCOMPARE(column(list, 3), QStringList({"正常", "资源在回收站", "资源已失效", "未知"}));
        const QColor red("#b91c1c");
        QVERIFY(list->topLevelItem(0)->foreground(3).color() != red);
        // Red marks whatever is not active, the unknown state included, so a new state stands out
        // instead of passing for a healthy one.
        for (int row = 1; row < 4; ++row) QCOMPARE(list->topLevelItem(row)->foreground(3).color(), red);
        QCOMPARE(section.reverse_label()->text(), QString("反向关联 3 项"));
        QCOMPARE(list->topLevelItem(1)->data(0, Qt::UserRole).toMap(), make_link("2", "trashed", "reverse"));
        QVERIFY(!list->currentItem());
    }

    // Adding depends on the writable flag, opening and locating on having links, and removing on
    // both.
    void section_buttons_data() {
        QTest::addColumn<int>("links");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QList<bool>>("enabled");  // add, open, locate, remove
        QTest::newRow("links, writable") << 2 << true << QList<bool>{true, true, true, true};
        QTest::newRow("links, read-only") << 2 << false << QList<bool>{false, true, true, false};
        QTest::newRow("no links, writable") << 0 << true << QList<bool>{true, false, false, false};
        QTest::newRow("no links, read-only") << 0 << false << QList<bool>{false, false, false, false};
    }
    void section_buttons() {
        QFETCH(int, links);
        QFETCH(bool, writable);
        QFETCH(QList<bool>, enabled);
        ResourceLinksSection section;
        QList<QVariantMap> rows;
        for (int i = 0; i < links; ++i) rows << make_link(QString::number(i), "active");
        // No row is made current, so the enabled states follow from the number of links and the
        // flag alone.
        section.set_links(rows, 0, writable);
        // The extra parentheses keep the commas inside the braces from being read as separators of
        // macro arguments.
        QCOMPARE((QList<bool>{section.add_button()->isEnabled(), section.open_button()->isEnabled(),
                              section.locate_button()->isEnabled(), section.remove_button()->isEnabled()}),
                 enabled);
    }

    void section_actions() {
        ResourceLinksSection section;
        QSignalSpy add(&section, &ResourceLinksSection::add_requested);
        QSignalSpy open(&section, &ResourceLinksSection::open_requested);
        QSignalSpy locate(&section, &ResourceLinksSection::locate_requested);
        QSignalSpy remove(&section, &ResourceLinksSection::remove_requested);
        section.set_links(QList<QVariantMap>{make_link("1", "active"), make_link("2", "trashed")}, 0, true);
        section.toggle_button()->click();

        // Without a current row only the add button reports anything.
        for (auto* button :
             {section.add_button(), section.open_button(), section.locate_button(), section.remove_button()}) {
            button->click();
        }
        QCOMPARE(add.size(), 1);
        QCOMPARE(open.size() + locate.size() + remove.size(), 0);

        auto* list = section.list();
        list->setCurrentItem(list->topLevelItem(1));  // trashed: cannot be opened, can be located
        section.open_button()->click();
        // Double-clicking must obey the same rule as the open button, so a trashed row gives no
        // open request by either route.
        emit list->itemDoubleClicked(list->topLevelItem(1), 0);
        QCOMPARE(open.size(), 0);
        section.locate_button()->click();
        // takeFirst() also empties the spy, so the count of 0 after the refill covers just the
        // last click. Locating reports the type and id of the linked resource.
        QCOMPARE(locate.takeFirst(), args("color_card", "c-2"));
        section.remove_button()->click();
        // Removal reports the id of the link, not of the resource: "2" and not "c-2".
        QCOMPARE(remove.takeFirst(), QList<QVariant>{"2"});

        list->setCurrentItem(list->topLevelItem(0));
        section.open_button()->click();
        emit list->itemDoubleClicked(list->topLevelItem(0), 0);
        // One request from the button and one from the double click, both with the same arguments.
        QCOMPARE(open.size(), 2);
        QCOMPARE(open.at(0), args("color_card", "c-1"));
        QCOMPARE(open.at(1), args("color_card", "c-1"));

        // A refill forgets the current row.
        section.set_links(QList<QVariantMap>{make_link("1", "active")}, 0, true);
        section.locate_button()->click();
        QCOMPARE(locate.size(), 0);
    }
};

// These tests create widgets, which need the full QApplication that this macro sets up.
QTEST_MAIN(TestResourceLinksUi)
#include "tst_resource_links_ui.moc"
