/*
 * Exercises a board page the way a user edits it, then checks what comes out: the dialog or signal
 * an edit leads to, the card's record, the undo history, the dirty flag, the property fields and
 * the zoom. Each test builds its own OpenBoardFixture, so no page state passes from one to the
 * next. Where a dialog is expected, a test first puts a function in the fixture's exec hook, which
 * receives the dialog and returns its result, and then calls edit_card. Messages the page shows
 * are collected as "title|text" strings and compared as a whole.
 */
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/board_canvas_view.h"
#include "boards/board_card_dialogs.h"

using namespace qimu;
using namespace qimu::test;

class TestEditing : public QObject {
    Q_OBJECT
private slots:
    // The expected column holds the text the test body builds from what it observes: a dialog's
    // class name, "asset" with an id, "inline editor" or "selected alone". An empty string means
    // that none of these happened.
    void edit_card_by_kind_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QString>("expected");
        const QVariantMap asset = {{"asset_id", 5}};
        QTest::newRow("library picture") << "asset_image" << asset << true << "asset 5";
        QTest::newRow("library picture, read-only") << "asset_image" << asset << false << "asset 5";
        QTest::newRow("picture without asset") << "asset_image" << QVariantMap{} << true << "qimu::CardEditorDialog";
        // 1000 × 760, narrowed to the test's 800 px wide screen less a window frame.
        QTest::newRow("external picture, read-only")
            << "external_image" << QVariantMap{{"title", "皮样"}} << false << "QDialog 皮样 792×760";
        QTest::newRow("external picture without title")
            << "external_image" << QVariantMap{{"title", ""}} << true << "QDialog 外部图片 792×760";
        // The title "gone" doubles as a marker: the test body sees it and deletes the stored file
        // before the card is made.
        QTest::newRow("external picture, file gone")
            << "external_image" << QVariantMap{{"title", "gone"}} << true << "";
        QTest::newRow("note") << "note" << QVariantMap{} << true << "qimu::CardEditorDialog";
        QTest::newRow("note, read-only") << "note" << QVariantMap{} << false << "";
        QTest::newRow("column") << "column" << QVariantMap{} << true << "qimu::CardEditorDialog";
        QTest::newRow("url") << "url" << QVariantMap{} << true << "qimu::CardEditorDialog";
        QTest::newRow("table") << "table" << QVariantMap{} << true << "qimu::TableEditorDialog";
        QTest::newRow("todo") << "todo" << QVariantMap{} << true << "qimu::TodoEditorDialog";
        QTest::newRow("free text") << "free_text" << QVariantMap{} << true << "inline editor";
        QTest::newRow("arrow") << "arrow" << QVariantMap{} << true << "selected alone";
        QTest::newRow("brush stroke") << "brush_stroke" << QVariantMap{} << true << "selected alone";
    }
    void edit_card_by_kind() {
        QFETCH(QString, kind);
        QFETCH(QVariantMap, fields);
        QFETCH(bool, writable);
        QFETCH(QString, expected);
        OpenBoardFixture f;
        // Switching the mode reloads the board: the cards come after it.
        if (!writable) f.page->set_writable(false, false);
        // The stored name goes into the record in either case. For the "gone" row the file is
        // deleted afterwards, which leaves a card whose attachment_path names nothing on disk.
        if (kind == "external_image") {
            const QString name = f.stored({"pic.png"}).first();
            if (fields.value("title") == "gone") QFile::remove(QDir(f.attachments()).filePath(name));
            fields.insert("attachment_path", name);
        }
        QVariantMap record = {{"id", "c"}, {"item_type", kind}, {"title", kind}, {"x", 0.0}, {"y", 0.0},
                              {"width", 200.0}, {"height", 150.0}};
        // Inserting replaces equal keys, so a row's own title wins over the default, which is the
        // kind. The row with an empty title depends on this to reach the fallback window title.
        for (auto it = fields.cbegin(); it != fields.cend(); ++it) record.insert(it.key(), it.value());
        BoardCardItem* card = f.page->_make_card(record);
        // Another card is selected beforehand, so the edited card can end up selected alone only
        // if edit_card changes the selection itself.
        f.place("other", "note", {400, 0, 100, 60});
        f.select({"other"});
        QString seen;
        // A plain QDialog's class name says little, so its title and size are added, giving for
        // example "QDialog 皮样 792×760". Rejecting the dialog keeps the test to the question of
        // which one opens.
        f.dialogs.exec = [&seen](QDialog* dialog) {
            seen = QString::fromLatin1(dialog->metaObject()->className());
            if (seen == "QDialog")
                seen += " " + dialog->windowTitle() + " " + QString::number(dialog->width()) + "×" +
                        QString::number(dialog->height());
            return int(QDialog::Rejected);
        };
        QSignalSpy assets(f.page.get(), &BoardWorkspace::open_asset_requested);
        f.page->edit_card(card);
        // The order matters: the signal and the inline editor replace whatever the hook noted,
        // while the selection counts only if nothing else was seen. A dialog that also selects its
        // card is therefore still reported as a dialog.
        if (!assets.isEmpty()) seen = "asset " + assets.first().first().toString();
        if (f.page->_inline_item == card) seen = "inline editor";
        if (seen.isEmpty() && f.page->selected() == QList<BoardCardItem*>{card}) seen = "selected alone";
        QCOMPARE(seen, expected);
    }

    void card_dialog_writes_and_marks_changed() {
        OpenBoardFixture f;
        BoardCardItem* card = f.place("n", "note", {0, 0, 200, 150});
        // The cast relies on a note opening a CardEditorDialog, which the table of
        // edit_card_by_kind checks.
        f.dialogs.exec = [](QDialog* dialog) {
            static_cast<CardEditorDialog*>(dialog)->title->setText("新标题");
            return int(QDialog::Accepted);
        };
        // Counted after the card is placed, so the later comparison measures the edit alone: one
        // accepted dialog must add exactly one undo state.
        const int states = int(f.page->_history.size());
        f.page->edit_card(card);
        QCOMPARE(card->record().value("title").toString(), QStringLiteral("新标题"));
        QVERIFY(f.page->_dirty);
        QCOMPARE(int(f.page->_history.size()), states + 1);
    }

    // The title and body are acceptable and just the address is not. Comparing the complete record
    // with its earlier copy shows that the edit is applied as a whole or not at all, without the
    // new title slipping through.
    void rejected_address_keeps_the_whole_edit_out() {
        OpenBoardFixture f;
        BoardCardItem* card =
            f.place("u", "url", {0, 0, 200, 150}, {}, {{"title", "旧标题"}, {"source_url", "https://example.com"}});
        const QVariantMap before = card->record();
        f.dialogs.exec = [](QDialog* dialog) {
            auto* editor = static_cast<CardEditorDialog*>(dialog);
            editor->title->setText("新标题");
            editor->body->setPlainText("新正文");
            editor->source->setText("ftp://example.com/bag");
            return int(QDialog::Accepted);
        };
        f.page->edit_card(card);
        QCOMPARE(card->record(), before);
        QCOMPARE(f.dialogs.shown, QStringList{"输入无效|网址只允许使用 HTTP 或 HTTPS。"});
        QVERIFY(!f.page->_dirty);
    }

    // Selecting g1 must pull in g0 and g2, which share its group_id, while the card without a
    // group stays out. The summary then counts the extended selection, 3, and not the one card
    // asked for.
    void one_member_selects_its_group() {
        OpenBoardFixture f;
        for (int i = 0; i < 3; ++i)
            f.place(QString("g%1").arg(i), "note", {i * 200.0, 0, 100, 60}, {}, {{"group_id", "group-a"}});
        f.place("free", "note", {0, 300, 100, 60});
        f.select({"g1"});
        QCOMPARE(f.page->selected().size(), 3);
        QVERIFY(!f.at("free")->isSelected());
        QCOMPARE(f.page->property_summary->text(), QStringLiteral("已选择 3 张卡片"));
    }

    // The fields show whole numbers and ties go to the even neighbour: 2.5 shows as 2, and 0.125
    // is 12.5 % and shows as 12, while 0.375 is 37.5 % and shows as 38. Both fractions are exact
    // in binary, so they are real ties.
    void rounded_fields_write_nothing_back_data() {
        QTest::addColumn<double>("rotation");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<int>("shown_rotation");
        QTest::addColumn<int>("shown_opacity");
        QTest::newRow("halves to even, down") << 2.5 << 0.125 << 2 << 12;
        QTest::newRow("halves to even, up") << -3.5 << 0.375 << -4 << 38;
        QTest::newRow("plain") << 44.4 << 0.8 << 44 << 80;
    }
    void rounded_fields_write_nothing_back() {
        QFETCH(double, rotation);
        QFETCH(double, opacity);
        QFETCH(int, shown_rotation);
        QFETCH(int, shown_opacity);
        OpenBoardFixture f;
        BoardCardItem* card =
            f.place("n", "note", {0, 0, 200, 150}, {}, {{"rotation", rotation}, {"opacity", opacity}});
        // Selecting fills the spin boxes with rounded values. If that filling were taken for user
        // input, a card turned by 2.5 degrees would become 2 just by being clicked.
        f.select({"n"});
        QCOMPARE(f.page->rotation->value(), shown_rotation);
        QCOMPARE(f.page->opacity->value(), shown_opacity);
        QCOMPARE(card->rotation(), rotation);
        QCOMPARE(card->opacity(), opacity);
        QVERIFY(!f.page->_dirty);
        // 30 differs from the rotations shown in all three rows (2, -4 and 44), so the spin box
        // really changes and reports it.
        f.page->rotation->setValue(30);
        QCOMPARE(card->rotation(), 30.0);
        QVERIFY(f.page->_dirty);
    }

    void summary_lines() {
        OpenBoardFixture f(QStringLiteral("春季托特包"));
        for (int i = 0; i < 12; ++i) f.place(QString("n%1").arg(i), "note", {i * 120.0, 0, 100, 60});
        // clearSelection signals only when something was selected, so the summary is refreshed by
        // a direct call to be sure the text counts all twelve cards.
        f.page->scene->clearSelection();
        f.page->_selection_changed();
        QCOMPARE(f.page->property_summary->text(), QStringLiteral("春季托特包\n卡片：12\n画布：infinite"));
        f.select({"n3"});
        QCOMPARE(f.page->property_summary->text(), QStringLiteral("便签\nnote"));
        f.page->abandon_session();
        f.page->_selection_changed();
        QCOMPARE(f.page->property_summary->text(), BOARD_NOT_OPEN_TEXT);
    }

    void fitting_one_small_card_goes_beyond_the_wheel_range() {
        OpenBoardFixture f;
        // A card of 20 × 20 needs more than 4× to fill the view, so a fit held to that zoom would
        // fail here. The label must follow the actual scale, rounded to a whole percentage.
        f.place("n", "note", {0, 0, 20, 20});
        f.page->fit_content();
        const double zoom = f.page->view->scale_value();
        QVERIFY2(zoom > 4.0, qPrintable(QString::number(zoom)));
        QCOMPARE(f.page->zoom_label->text(), QString::number(qRound(zoom * 100)) + "%");
        f.page->zoom_100();
        // Comparing with the identity matrix also catches a leftover shift or shear, which the
        // scale value alone would not show.
        QCOMPARE(f.page->view->transform(), QTransform());
        QCOMPARE(f.page->zoom_label->text(), QStringLiteral("100%"));
    }

    void fitting_an_empty_board_changes_nothing() {
        OpenBoardFixture f;
        // Transform and label are set separately, so the test notices if fit_content rewrites
        // either one when there is nothing to fit.
        f.page->view->scale(2, 2);
        f.page->zoom_label->setText("200%");
        const QTransform before = f.page->view->transform();
        f.page->fit_content();
        QCOMPARE(f.page->view->transform(), before);
        QCOMPARE(f.page->zoom_label->text(), QStringLiteral("200%"));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in a .cpp file; without
// it the class's meta-object would be undefined at link time.
QTEST_MAIN(TestEditing)
#include "tst_editing.moc"
