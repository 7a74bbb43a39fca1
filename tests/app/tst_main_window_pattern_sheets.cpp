/*
 * Checks how the main window hosts the pattern sheet page: the page's changes must reach the
 * window's header and status bar, while the window's library, write mode and close handling must
 * reach the page. The tests act on the page widget directly and read the result on the window, or
 * the other way round. Closing is tested with the question box answered by a hook, so no modal
 * dialog waits for a user.
 */
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>

#include "app/main_window.h"
#include "library_window_fixture.h"
#include "pattern_sheets/pattern_sheet_page.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

class TestMainWindowPatternSheets : public QObject {
    Q_OBJECT
private slots:
    void page_hosted_with_count_and_status();
    void library_callbacks_reach_the_page();
    void read_only_follows_the_window();
    void close_asks_about_unsaved_edits_data();
    void close_asks_about_unsaved_edits();
};

// Sheets are created on the page itself, and the header's count has to follow from "0 张" to "1 张"
// without a new navigation step.
void TestMainWindowPatternSheets::page_hosted_with_count_and_status() {
    test::LibraryFixture lib;
    auto w = lib.open();
    PatternSheetPage* page = w->pattern_sheet_page_widget();
    QVERIFY(page);
    QCOMPARE(w->pattern_sheet_page, static_cast<QWidget*>(page));
    w->_open_pattern_sheet_page();
    QCOMPARE(w->content_stack->currentWidget(), static_cast<QWidget*>(page));
    QCOMPARE(w->collection_count->text(), QString("0 张"));
    QVERIFY(page->new_sheet());
    QCOMPARE(w->collection_count->text(), QString("1 张"));
    QCOMPARE(w->statusBar()->currentMessage(), QString("已新建版单"));

    // Away from the page the count belongs to another place.
    w->_open_ai_analysis_center();
    const QString other = w->collection_count->text();
    // The sheet is still created while another page is shown, but the header must keep that other
    // page's count.
    QVERIFY(page->new_sheet());
    QCOMPARE(w->collection_count->text(), other);
}

// The image button is enabled only if the page can reach the library. Choosing one id returns 1,
// the number of images added, and the canvas then holds that image.
void TestMainWindowPatternSheets::library_callbacks_reach_the_page() {
    test::LibraryFixture lib;
    const qint64 id = lib.add("bag.png");
    auto w = lib.open();
    PatternSheetPage* page = w->pattern_sheet_page_widget();
    QVERIFY(page->new_sheet());
    QVERIFY(page->button("从素材库选择")->isEnabled());
    QCOMPARE(page->choose_library_images(QList<qint64>{id}), 1);
    QCOMPARE(page->canvas()->product_image_canvas->images().size(), 1);
}

void TestMainWindowPatternSheets::read_only_follows_the_window() {
    test::LibraryFixture lib;
    auto w = lib.open();
    PatternSheetPage* page = w->pattern_sheet_page_widget();
    w->read_only = true;
    // Setting read_only changes only the field. This call passes it on to the page, in both
    // directions.
    w->_apply_write_mode();
    QVERIFY(page->read_only());
    QCOMPARE(page->read_only_label->text(), QString("只读模式"));
    w->read_only = false;
    w->_apply_write_mode();
    QVERIFY(!page->read_only());
}

// Only Save may change the stored theme. Discard closes without storing, and Cancel keeps the
// window open with nothing stored, so both expect an empty theme.
void TestMainWindowPatternSheets::close_asks_about_unsaved_edits_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("stored_theme");
    QTest::newRow("save") << int(QMessageBox::Save) << true << "通勤";
    QTest::newRow("don't save") << int(QMessageBox::Discard) << true << "";
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << false << "";
}

void TestMainWindowPatternSheets::close_asks_about_unsaved_edits() {
    QFETCH(int, answer);
    QFETCH(bool, closed);
    QFETCH(QString, stored_theme);
    test::LibraryFixture lib;
    auto w = lib.open();
    PatternSheetPage* page = w->pattern_sheet_page_widget();
    const std::optional<PatternSheet> sheet = page->new_sheet();
    QVERIFY(sheet);
    QStringList asked;
    // Takes the place of running the box: it notes the question and returns the button for this
    // row's answer.
    page->run_box = [&](QMessageBox& box) -> QAbstractButton* {
        asked.append(box.text());
        return box.button(QMessageBox::StandardButton(answer));
    };
    // This edit is what leaves the sheet unsaved; without it there would be no change to ask
    // about.
    page->canvas()->field_edits["theme"]->setText("通勤");
    QCOMPARE(w->close(), closed);
    // Comparing the whole list also proves that the question came exactly once.
    QCOMPARE(asked, QStringList{"当前版单有未保存的修改，是否保存？"});
    // Read from the store and not from the page, whose field still holds the typed text.
    QCOMPARE(w->pattern_sheet_store()->load(sheet->sheet_id).theme, stored_theme);
    // After Cancel the window stays visible and the edit is still in the field.
    if (!closed) {
        QVERIFY(w->isVisible());
        QCOMPARE(page->canvas()->field_edits["theme"]->text(), QString("通勤"));
    }
}

QTEST_MAIN(TestMainWindowPatternSheets)
#include "tst_main_window_pattern_sheets.moc"
