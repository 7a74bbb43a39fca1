/*
 * Drives an AiPptWorkbench through its own widgets and public calls, then compares the stored
 * slide, the panel and the page list, which have to agree after an edit. The helper struct builds
 * the page and waits until the plan is generated, so a test body starts from slides that are
 * already there. Edits go to the selected slide, so tests select a row before they type. Moves in
 * the page list stand between _begin_reorder and _finish_reorder, and the second call decides
 * whether the project takes the new order.
 */
#include <QSignalSpy>
#include <QTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>

#include "ai/ppt/ai_ppt_quality.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "workbench_test_support.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// One line for each planned slide. Tests address rows by number, up to row 3, so a shorter outline
// would leave them without the slides they read.
const QString OUTLINE = QStringLiteral("市场背景\n竞品格局\n用户画像\n通勤场景\n材质选择\n结论与行动");

// A page whose current project holds a demo plan of six slides.
struct Planned {
    // Declared before the page because members are destroyed in reverse order: the page takes its
    // root and options from the fixture and has to go first.
    PageFixture fixture;
    std::unique_ptr<AiPptWorkbench> page;

    // With `plan` false the constructor stops before generation and the project has no slides,
    // which deleting_only_slide_clears_panel() needs to get down to a single page.
    explicit Planned(bool plan = true) {
        page = std::make_unique<AiPptWorkbench>(fixture.root(), nullptr, fixture.options());
        if (!plan) return;
        page->outline_edit()->setPlainText(OUTLINE);
        page->start_generation();
        // Generation finishes through the event loop, so the macro keeps processing events until
        // it has ended; slides read earlier might not exist yet.
        QTRY_VERIFY(!page->generating());
    }
    // Returns a copy. A slide fetched before an edit keeps its old values, which restore_slide()
    // uses to compare against; fetch again to see a change. The row must exist.
    PptSlide slide(int row) const { return page->current_project()->slides.at(row); }
    void select(int row) const { page->slide_list()->setCurrentRow(row); }
    // The slide at `row` as a plain text page without image slots.
    void make_text_slide(int row) const {
        // The layout box and the slot list act on the selected slide, so the row has to be chosen
        // before either is touched.
        select(row);
        page->layout_combo()->setCurrentIndex(page->layout_combo()->findData(QStringLiteral("title_content")));
        // Emptied after the layout change, not before: in a layout with image zones an emptied
        // list gets its main visual back, as slot_list_rules_data() shows, and the slide would not
        // end up without slots.
        page->slot_list_edit()->setPlainText(QString());
    }
};

// Keeps the order of the slots, so a comparison with an expected list also checks their sequence.
QStringList purposes(const PptSlide& slide) {
    QStringList out;
    for (const ImageSlot& slot : slide.image_slots) out << slot.purpose;
    return out;
}

// The ids in the order the list widget shows them, read from the user role of the items. Tests
// compare them with the project's own order to see that the two did not drift apart.
QStringList list_ids(const AiPptWorkbench& page) {
    QStringList ids;
    for (int row = 0; row < page.slide_list()->count(); ++row)
        ids << page.slide_list()->item(row)->data(Qt::UserRole).toString();
    return ids;
}

}  // namespace

// Qt Test calls the private slots as tests and feeds one from the slot of the same name ending in
// _data, so such a pair must be renamed together. Each data row builds its own Planned page; no
// state passes from one row to the next.
class TestAiPptSlideEditor : public QObject {
    Q_OBJECT

private slots:
    void text_limits_data();
    void text_limits();
    void image_layout_creates_main_visual();
    void slot_list_rules_data();
    void slot_list_rules();
    void edit_updates_list_item_and_capacity();
    void capacity_line_names_what_the_check_names_data();
    void capacity_line_names_what_the_check_names();
    void slide_operations();
    void deleting_only_slide_clears_panel();
    void restore_slide();
    void reorder_data();
    void reorder();
    void zoom_sizes_data();
    void zoom_sizes();
    void zoom_steps_stay_in_range();
    void theme_change_rebuilds();
    void read_only_editor();
};

// The long rows go past the limit of their field and expect the front part to be kept: 600
// characters typed into the title leave 500. The trimmed row shows that blanks around a title are
// not stored.
void TestAiPptSlideEditor::text_limits_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("title 600") << "title" << QString(600, u'题') << QString(500, u'题');
    QTest::newRow("title trimmed") << "title"
                                   << "  新标题  "
                                   << "新标题";
    QTest::newRow("subtitle 900") << "subtitle" << QString(900, u'副') << QString(800, u'副');
    QTest::newRow("emphasis 1200") << "emphasis" << QString(1200, u'强') << QString(1000, u'强');
    // Thirty '#' are no colour, yet twenty of them are stored: what this row pins down is the
    // length limit, not a check of the colour's form.
    QTest::newRow("colour 30") << "background" << QString(30, u'#') << QString(20, u'#');
    QTest::newRow("notes 20010") << "notes" << QString(20'010, u'注') << QString(20'000, u'注');
}

void TestAiPptSlideEditor::text_limits() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    Planned p;
    p.select(1);
    // The cast beside background_edit() gives the innermost choice the type QWidget*, and the
    // outer choices take it over; pointers to two different widget classes have no common type by
    // themselves. A field name that matches nothing falls through to the notes.
    QWidget* widget = field == u"title"        ? static_cast<QWidget*>(p.page->slide_title_edit())
                      : field == u"subtitle"   ? p.page->slide_subtitle_edit()
                      : field == u"emphasis"   ? p.page->emphasis_edit()
                      : field == u"background" ? static_cast<QWidget*>(p.page->background_edit())
                                               : p.page->notes_edit();
    // The cast yields null for anything but a line edit, and the other branch then takes the
    // widget for a plain text edit, so a new field must use one of these two classes. Setting text
    // from code emits textChanged but not textEdited, so the page has to react to the former.
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        line->setText(typed);
    else
        qobject_cast<QPlainTextEdit*>(widget)->setPlainText(typed);
    const PptSlide slide = p.slide(1);
    const QString value = field == u"title"        ? slide.title
                          : field == u"subtitle"   ? slide.subtitle
                          : field == u"emphasis"   ? slide.emphasis
                          : field == u"background" ? slide.background_color
                                                   : slide.speaker_notes;
    QCOMPARE(value, stored);
    QVERIFY(slide.user_modified);
    QVERIFY(p.page->dirty());
}

// Starts from a slide without slots, so the one slot found afterwards can only come from the
// layout change. The slot list, the slot box and the gallery must follow the same change.
void TestAiPptSlideEditor::image_layout_creates_main_visual() {
    Planned p;
    p.make_text_slide(1);
    QVERIFY(p.slide(1).image_slots.isEmpty());
    p.page->layout_combo()->setCurrentIndex(p.page->layout_combo()->findData(QStringLiteral("image_left_text_right")));
    QCOMPARE(purposes(p.slide(1)), QStringList{QStringLiteral("主视觉")});
    QCOMPARE(p.page->slot_list_edit()->toPlainText(), QStringLiteral("主视觉"));
    QCOMPARE(p.page->slot_combo()->count(), 1);
    QCOMPARE(p.page->slot_combo()->itemText(0), QStringLiteral("图片 1 · 主视觉"));
    QCOMPARE(p.page->layout_gallery()->current_layout(), QStringLiteral("image_left_text_right"));
}

// `start` is typed first and `typed` replaces it. `expected` is what the slide then stores, and
// `list_after` is what the text field shows, which differs from `typed` where the page corrects
// the input.
void TestAiPptSlideEditor::slot_list_rules_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("list_after");
    QTest::newRow("emptied, no image zones") << "title_content"
                                             << "主视觉"
                                             << "" << QStringList{} << "";
    // A layout with image zones does not stay without a slot: clearing the list brings the main
    // visual back, in the slide and in the text field.
    QTest::newRow("emptied, image zones") << "image_left_text_right"
                                          << "主视觉"
                                          << "" << QStringList{"主视觉"} << "主视觉";
    QTest::newRow("three lines into one slot")
        << "image_left_text_right"
        << "主视觉"
        << "主视觉\n细节图\n场景图" << QStringList{"主视觉", "细节图", "场景图"} << "主视觉\n细节图\n场景图";
    // Four lines are typed, one empty and one of blanks only; two slots remain and the text field
    // is rewritten to match.
    QTest::newRow("blank lines dropped") << "title_content"
                                         << "主视觉"
                                         << "甲\n\n  \n乙" << QStringList{"甲", "乙"} << "甲\n乙";
    QTest::newRow("fewer lines drop slots") << "title_content"
                                            << "甲\n乙"
                                            << "只留一个" << QStringList{"只留一个"} << "只留一个";
}

void TestAiPptSlideEditor::slot_list_rules() {
    QFETCH(QString, layout);
    QFETCH(QString, start);
    QFETCH(QString, typed);
    QFETCH(QStringList, expected);
    QFETCH(QString, list_after);
    Planned p;
    p.make_text_slide(1);
    p.page->layout_combo()->setCurrentIndex(p.page->layout_combo()->findData(layout));
    p.page->slot_list_edit()->setPlainText(start);
    // One slot per line: "甲\n乙" has one line break and gives 1 + 1 = 2. This holds because no row
    // starts with an empty text or a blank line.
    QCOMPARE(p.slide(1).image_slots.size(), start.count(u'\n') + 1);
    const QString kept_id = p.slide(1).image_slots.first().slot_id;

    p.page->slot_list_edit()->setPlainText(typed);
    QCOMPARE(purposes(p.slide(1)), expected);
    QCOMPARE(p.page->slot_list_edit()->toPlainText(), list_after);
    QCOMPARE(p.page->slot_combo()->count(), expected.size());
    // The first slot keeps its id even when its purpose changes, as from 主视觉 to 甲, so slots are
    // carried over by position and not by name. Whatever refers to a slot by id survives a rename.
    if (!expected.isEmpty()) QCOMPARE(p.slide(1).image_slots.first().slot_id, kept_id);
}

void TestAiPptSlideEditor::edit_updates_list_item_and_capacity() {
    Planned p;
    p.make_text_slide(2);
    p.page->slide_title_edit()->setText(QStringLiteral("新的页标题"));
    // List labels count from one with two digits, so row 2 reads 03.
    QCOMPARE(p.page->slide_list()->item(2)->text(), QStringLiteral("03 新的页标题"));
    QVERIFY(p.page->slide_list()->item(2)->toolTip().startsWith(QStringLiteral("第 3 页 · ")));
    QCOMPARE(p.page->preview()->slide()->title, QStringLiteral("新的页标题"));
    QCOMPARE(p.page->canvas_warning()->text(), QStringLiteral("版式容量正常"));

    QStringList many;
    for (int i = 0; i < 60; ++i) many << QStringLiteral("要点 %1 的文字").arg(i);
    p.page->bullets_edit()->setPlainText(many.join(u'\n'));
    // Sixty lines are typed and fifty are stored. Fifty are still too many for the layout, so the
    // capacity line and the canvas must both warn.
    QCOMPARE(p.slide(2).bullets.size(), 50);
    QVERIFY(p.page->capacity_label()->text().startsWith(QStringLiteral("需要精简：")));
    QVERIFY(p.page->canvas_warning()->text().startsWith(QStringLiteral("⚠ ")));
    // Five values too long for the panel even at the smallest size: the canvas says so.
    p.page->bullets_edit()->setPlainText(QStringList(5, QString(300, u'长')).join(u'\n'));
    QVERIFY2(p.page->canvas_warning()->text().contains(QStringLiteral("项文字缩到最小字号仍超出文本框")),
             qPrintable(p.page->canvas_warning()->text()));

    p.page->slide_title_edit()->clear();
    // An empty title is stored as it is typed, but the list shows a placeholder so that the entry
    // stays readable.
    QCOMPARE(p.page->slide_list()->item(2)->text(), QStringLiteral("03 未命名页面"));
}

// The totals are equal: 80 + 5 × 20, 100 + 5 × 16 and 120 + 5 × 12 all make 180. What differs is
// how unevenly the text is spread over the six steps.
void TestAiPptSlideEditor::capacity_line_names_what_the_check_names_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("first");  // characters of the first step; the five others take the rest of 180
    QTest::addColumn<int>("others");
    QTest::newRow("timeline 80 + 5 × 20") << "timeline" << 80 << 20;
    QTest::newRow("timeline 100 + 5 × 16") << "timeline" << 100 << 16;
    QTest::newRow("process 120 + 5 × 12") << "process" << 120 << 12;
}

// Steps within the layout's character count whose first runs past its box even at the smallest
// size: the capacity line and the canvas name what the quality check names, in its words.
void TestAiPptSlideEditor::capacity_line_names_what_the_check_names() {
    QFETCH(QString, layout);
    QFETCH(int, first);
    QFETCH(int, others);
    Planned p;
    p.make_text_slide(2);
    p.page->layout_combo()->setCurrentIndex(p.page->layout_combo()->findData(layout));
    QStringList steps{QString(first, u'节')};
    for (int i = 0; i < 5; ++i) steps << QString(others, u'段');
    p.page->bullets_edit()->setPlainText(steps.join(u'\n'));
    // Makes sure the layout was really taken over; otherwise the messages below would belong to
    // another layout.
    QCOMPARE(p.slide(2).layout_type, layout);

    QStringList named;
    for (const QualityIssue& issue : inspect_project_quality(*p.page->current_project()).issues) {
        // Issues count pages from one, so the slide at row 2 is page 3. Other kinds of issue on
        // that page are left out, as this test covers only the steps' text.
        if (issue.page == 3 && (issue.code == u"long_step" || issue.code == u"text_overflow")) named << issue.message;
    }
    // Without this check an empty list would let the loop below pass without comparing anything.
    QVERIFY2(!named.isEmpty(), "the check names no step");
    const QString capacity = p.page->capacity_label()->text();
    const QString canvas = p.page->canvas_warning()->text();
    QVERIFY2(capacity.startsWith(QStringLiteral("需要精简：")), qPrintable(capacity));
    QVERIFY2(canvas.startsWith(QStringLiteral("⚠ ")), qPrintable(canvas));
    // Taken by value because the closing mark is cut off the copy. The labels may join several
    // messages, so each is looked for inside the text instead of being compared with all of it.
    for (QString message : named) {
        message.chop(1);  // the check closes its sentences with "。"
        QVERIFY2(capacity.contains(message), qPrintable(capacity + " lacks " + message));
        QVERIFY2(canvas.contains(message), qPrintable(canvas + " lacks " + message));
    }
}

// The steps build on one another. A page added with row 2 selected lands at 3; one inserted before
// row 2 lands at 2 and pushes the old third page to 3; a copy of that page lands at 4. A change to
// one step shifts the rows of those after it.
void TestAiPptSlideEditor::slide_operations() {
    Planned p;
    p.select(2);
    const QString third = p.slide(2).slide_id;
    const std::optional<PptSlide> added = p.page->add_slide();
    QVERIFY(added);
    QCOMPARE(added->order, 3);
    QCOMPARE(added->title, QStringLiteral("新幻灯片"));
    QCOMPARE(p.page->current_slide()->slide_id, added->slide_id);

    p.select(2);
    const std::optional<PptSlide> before = p.page->insert_slide(true);
    QCOMPARE(before->order, 2);
    QCOMPARE(p.slide(3).slide_id, third);

    p.select(3);
    const std::optional<PptSlide> copy = p.page->duplicate_slide();
    QCOMPARE(copy->order, 4);
    QCOMPARE(copy->title, p.slide(3).title);
    QVERIFY(copy->user_modified);

    const qsizetype count = p.page->current_project()->slides.size();
    p.page->delete_slide();
    QCOMPARE(p.page->current_project()->slides.size(), count - 1);
    // After a deletion the first page is selected, not a neighbour of the deleted one. The arrow
    // checks below start from there.
    QCOMPARE(p.page->current_slide()->order, 0);
    QCOMPARE(p.page->slide_list()->count(), int(count - 1));

    // The arrows stop at both ends.
    p.page->move_selection(-1);
    QCOMPARE(p.page->slide_list()->currentRow(), 0);
    QVERIFY(!p.page->previous_button()->isEnabled());
    p.page->move_selection(100);
    // One page fewer than `count` is left, so the last row is count - 2. A step of 100 is held at
    // that row instead of being refused.
    QCOMPARE(p.page->slide_list()->currentRow(), int(count - 2));
    QVERIFY(!p.page->next_button()->isEnabled());
    QVERIFY(p.page->previous_button()->isEnabled());
}

void TestAiPptSlideEditor::deleting_only_slide_clears_panel() {
    Planned p(false);
    QVERIFY(p.page->add_slide());
    QCOMPARE(p.page->current_project()->slides.size(), 1);
    QVERIFY(p.page->property_tabs()->isEnabled());
    p.page->delete_slide();
    QVERIFY(p.page->current_project()->slides.isEmpty());
    QVERIFY(!p.page->current_slide());
    QVERIFY(p.page->slide_title_edit()->text().isEmpty());
    QVERIFY(!p.page->property_tabs()->isEnabled());
    QVERIFY(!p.page->restore_button()->isEnabled());
    QVERIFY(!p.page->previous_button()->isEnabled());
    QVERIFY(!p.page->next_button()->isEnabled());
    QCOMPARE(p.page->canvas_warning()->text(), QStringLiteral("尚未选择页面"));
    QVERIFY(!p.page->preview()->slide());
}

void TestAiPptSlideEditor::restore_slide() {
    Planned p;
    QSignalSpy status(p.page.get(), &AiPptWorkbench::status_message);
    p.select(0);
    const std::optional<PptSlide> added = p.page->add_slide();
    p.page->restore_slide();
    // An added page was never generated, so there is nothing to go back to: the call reports this
    // and leaves the page selected.
    QCOMPARE(status.takeLast().at(0).toString(), QStringLiteral("当前会话没有本页的生成快照。"));
    QCOMPARE(p.page->current_slide()->slide_id, added->slide_id);

    // A generated page, edited and dragged to the front, comes back as planned where it now is.
    const PptSlide original = p.slide(3);
    p.select(3);
    p.page->slide_title_edit()->setText(QStringLiteral("改坏的标题"));
    // Imitates a drag: the list changes between the two calls, and the project takes over the
    // order in _finish_reorder(). takeItem() hands the item to the caller, and insertItem() gives
    // it back to the list.
    p.page->_begin_reorder();
    QListWidgetItem* item = p.page->slide_list()->takeItem(3);
    p.page->slide_list()->insertItem(0, item);
    p.page->slide_list()->setCurrentRow(0);
    p.page->_finish_reorder();
    QCOMPARE(p.slide(0).slide_id, original.slide_id);
    QCOMPARE(p.page->current_slide()->slide_id, original.slide_id);

    p.page->restore_slide();
    QCOMPARE(p.slide(0).slide_id, original.slide_id);
    QCOMPARE(p.slide(0).title, original.title);
    // The page was planned at another position, but restoring brings back its content and not its
    // place: it stays at the front with order 0.
    QCOMPARE(p.slide(0).order, 0);
    QVERIFY(!p.slide(0).user_modified);
    QCOMPARE(p.page->current_slide()->slide_id, original.slide_id);
    QCOMPARE(p.page->slide_title_edit()->text(), original.title);
}

// The three refused cases break the list in different ways: one entry too few, the right number
// with one id twice, and the right number with an id that belongs to no slide. A count alone would
// catch just the first.
void TestAiPptSlideEditor::reorder_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("applied");
    QTest::newRow("move last to front") << "move" << true;
    QTest::newRow("item lost") << "lose" << false;
    QTest::newRow("item doubled") << "double" << false;
    QTest::newRow("foreign id") << "foreign" << false;
}

void TestAiPptSlideEditor::reorder() {
    QFETCH(QString, change);
    QFETCH(bool, applied);
    Planned p;
    QSignalSpy status(p.page.get(), &AiPptWorkbench::status_message);
    const QStringList before = list_ids(*p.page);
    QListWidget* list = p.page->slide_list();
    p.page->_begin_reorder();
    if (change == u"move") {
        list->insertItem(0, list->takeItem(list->count() - 1));
        list->setCurrentRow(0);
    } else if (change == u"lose") {
        // takeItem() passes ownership to the caller, so the removed item has to be deleted here.
        delete list->takeItem(2);
    } else if (change == u"double") {
        list->item(1)->setData(Qt::UserRole, before.at(0));
    } else {
        list->item(1)->setData(Qt::UserRole, QStringLiteral("ffffffffffffffffffffffffffffffff"));
    }
    p.page->_finish_reorder();

    QStringList expected = before;
    // The last id moves to the front and the others slip back by one: a b c becomes c a b. When
    // the change is refused, the order from before must stand in both the project and the list.
    if (applied) expected.move(expected.size() - 1, 0);
    QStringList project_ids;
    for (const PptSlide& slide : p.page->current_project()->slides) project_ids << slide.slide_id;
    QCOMPARE(project_ids, expected);
    QCOMPARE(list_ids(*p.page), expected);
    for (int i = 0; i < p.page->current_project()->slides.size(); ++i) QCOMPARE(p.slide(i).order, i);
    if (applied) {
        QCOMPARE(p.page->current_slide()->slide_id, expected.first());
        QVERIFY(p.page->dirty());
        // Moving a page makes the project dirty but does not mark the page itself as edited by the
        // user.
        QVERIFY(!p.slide(0).user_modified);
    } else {
        QCOMPARE(status.last().at(0).toString(), QStringLiteral("页面排序未完成，已恢复原顺序：拖拽结果不完整"));
        QVERIFY(!p.page->dirty());
    }
}

// The expected sizes are a 16:9 area plus 20 px in both directions. At 100% that is 960 × 540,
// giving 980 × 560; at 50% it is 480 × 270, giving 500 × 290.
void TestAiPptSlideEditor::zoom_sizes_data() {
    QTest::addColumn<int>("zoom");  // 0: fit
    QTest::addColumn<QSize>("viewport");
    QTest::addColumn<QSize>("preview");
    // The canvas never drops below 320 px while the viewport is wider, and never scrolls sideways.
    QTest::newRow("fit, short viewport") << 0 << QSize(400, 150) << QSize(340, 200);
    QTest::newRow("fit, tiny viewport") << 0 << QSize(120, 90) << QSize(116, 74);
    // Height decides here: 384 less 4 leaves 380, the area inside is 360 high and so 640 wide, and
    // with the 20 px added the width is 660.
    QTest::newRow("fit, wide viewport limited by height") << 0 << QSize(1400, 384) << QSize(660, 380);
    QTest::newRow("fit, large viewport capped") << 0 << QSize(1600, 1000) << QSize(980, 560);
    QTest::newRow("50%") << 50 << QSize(400, 300) << QSize(500, 290);
    QTest::newRow("100%") << 100 << QSize(400, 300) << QSize(980, 560);
}

void TestAiPptSlideEditor::zoom_sizes() {
    QFETCH(int, zoom);
    QFETCH(QSize, viewport);
    QFETCH(QSize, preview);
    Planned p;
    // Scroll bars would take room from the viewport and change the fitted size, so they are
    // switched off before the viewport gets its fixed size.
    p.page->canvas_scroll()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    p.page->canvas_scroll()->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    p.page->canvas_scroll()->viewport()->setFixedSize(viewport);
    if (zoom == 0) {
        p.page->set_fit_mode(true);
        QVERIFY(!p.page->zoom_combo()->isEnabled());
    } else {
        // Picking a level from the box also leaves fit mode, and the fit check box has to follow.
        p.page->zoom_combo()->setCurrentIndex(p.page->zoom_combo()->findData(zoom));
        QVERIFY(!p.page->canvas_fit());
        QVERIFY(!p.page->fit_box()->isChecked());
        QVERIFY(p.page->zoom_in_button()->isEnabled());
    }
    QCOMPARE(p.page->preview()->size(), preview);
}

// The levels passed are 100, 75 and 50. Zooming in at 100 changes nothing, and the third click on
// zoom out stays at 50.
void TestAiPptSlideEditor::zoom_steps_stay_in_range() {
    Planned p;
    p.page->set_zoom(100);
    p.page->zoom_in_button()->click();
    QCOMPARE(p.page->canvas_zoom(), 100);
    p.page->zoom_out_button()->click();
    QCOMPARE(p.page->canvas_zoom(), 75);
    QCOMPARE(p.page->zoom_combo()->currentData().toInt(), 75);
    p.page->zoom_out_button()->click();
    p.page->zoom_out_button()->click();
    QCOMPARE(p.page->canvas_zoom(), 50);
    QCOMPARE(p.page->preview()->size(), QSize(500, 290));
    p.page->fit_box()->setChecked(true);
    QVERIFY(p.page->canvas_fit());
    QVERIFY(!p.page->zoom_out_button()->isEnabled());
}

// The theme can be seen in two combo boxes, the gallery, the preview and the summary line, and all
// of them must follow a change made in one box. The selected page has to survive the rebuild.
void TestAiPptSlideEditor::theme_change_rebuilds() {
    Planned p;
    p.select(2);
    const QString current = p.page->current_slide()->slide_id;
    p.page->style_theme_combo()->setCurrentIndex(p.page->style_theme_combo()->findData(QStringLiteral("dark_tech")));
    QCOMPARE(p.page->current_project()->theme_id, QStringLiteral("dark_tech"));
    QCOMPARE(p.page->theme_combo()->currentData().toString(), QStringLiteral("dark_tech"));
    QCOMPARE(p.page->layout_gallery()->theme_id(), QStringLiteral("dark_tech"));
    QCOMPARE(p.page->current_slide()->slide_id, current);
    QCOMPARE(p.page->preview()->theme_id(), QStringLiteral("dark_tech"));
    QCOMPARE(p.page->bottom_summary()->text(),
             QStringLiteral("主题：深色科技 · %1 页 · 16:9").arg(p.page->current_project()->slides.size()));
    QVERIFY(p.page->dirty());
}

void TestAiPptSlideEditor::read_only_editor() {
    Planned p;
    p.page->set_read_only(true);
    QCOMPARE(p.page->slide_list()->dragDropMode(), QAbstractItemView::NoDragDrop);
    QVERIFY(!p.page->slide_list()->dragEnabled());
    QVERIFY(p.page->build_slide_context_menu(QPoint(10, 10)) == nullptr);
    // The element type is spelled out because the widgets have different classes, from which the
    // compiler could not deduce a common one.
    for (QWidget* widget : std::initializer_list<QWidget*>{
             p.page->property_tabs(), p.page->layout_combo(), p.page->slide_title_edit(), p.page->bullets_edit(),
             p.page->notes_edit(), p.page->style_theme_combo(), p.page->restore_button(), p.page->add_slide_button(),
             p.page->duplicate_slide_button(), p.page->delete_slide_button()})
        QVERIFY2(!widget->isEnabled(), qPrintable(widget->metaObject()->className()));
    QVERIFY(!p.page->add_slide());
    const QStringList before = list_ids(*p.page);
    p.page->_begin_reorder();
    // Read-only mode stops dragging by hand, but code can still move items. The project's order
    // must hold even then, so the refusal cannot rest on the disabled drag alone.
    p.page->slide_list()->insertItem(0, p.page->slide_list()->takeItem(3));
    p.page->_finish_reorder();
    QCOMPARE(p.page->current_project()->slides.first().slide_id, before.first());

    p.page->set_read_only(false);
    QCOMPARE(p.page->slide_list()->dragDropMode(), QAbstractItemView::InternalMove);
    QMenu* menu = p.page->build_slide_context_menu(QPoint(10, 10));
    QVERIFY(menu);
    QStringList actions;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) actions << action->text();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(actions, (QStringList{"在前方插入页面", "在后方插入页面", "复制页面", "恢复本页", "删除页面"}));
    delete menu;
}

// Supplies main() with the application object that widgets need. The class with Q_OBJECT is
// defined in this source file, so its moc output has to be included after it.
QTEST_MAIN(TestAiPptSlideEditor)
#include "tst_ai_ppt_slide_editor.moc"
