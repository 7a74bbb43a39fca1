/*
 * Exercises the kanban board, its lanes and its cards by loading made-up rows and then sending
 * drops, clicks and drags to the widgets. Rows go in through `set_projects`, which sorts them into
 * lanes by stage; `update_visible_cards` then builds card widgets for the part in view, and tests
 * that need a card call it before they ask for one. Drops come back out as the board's
 * `project_dropped` signal, double clicks as the card's `opened` signal or a call to the preview
 * opener. Each test builds its own board or card, so nothing carries over between them.
 */
#include <QSignalSpy>
#include <QTest>

#include <QDrag>
#include <QMimeData>
#include <QProgressBar>
#include <QScrollBar>
#include <QToolButton>

#include "pattern_fixture.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Hexadecimal, padded with zeros to 32 digits, so different numbers give different ids of equal
// length: 399 becomes 29 zeros followed by 18f.
QString id(int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); }

// Entries in `extra` win over the defaults, because inserting under an existing key replaces its
// value. The number runs through the id, factory and style, which lets a test predict the texts:
// row 1 is previewed as "工厂1 QM-1".
WorkflowRow row(int i, const QString& stage, const QVariantMap& extra = {}) {
    QVariantMap values{{"id", id(i)},
                       {"main_stage", stage},
                       {"factory_name", QStringLiteral("工厂%1").arg(i)},
                       {"style_number", QStringLiteral("QM-%1").arg(i)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) values.insert(it.key(), it.value());
    return WorkflowRow(values);
}

// `first` shifts the numbering so that lists for two lanes can be joined without sharing ids: a
// count of 2 from 2 gives ids 2 and 3.
QList<WorkflowRow> lane_rows(const QString& stage, int count, int first = 0) {
    QList<WorkflowRow> out;
    for (int i = 0; i < count; ++i) out << row(first + i, stage);
    return out;
}

// Sends a drop carrying `payload` under the card MIME type to `lane` at `y` of its body.
bool drop(PatternKanbanLane* lane, int y, const QByteArray& payload,
          const QString& format = PatternKanbanCard::MIME_TYPE) {
    // The payload object lives on this stack frame. That is enough, since both events are
    // delivered before the function returns.
    QMimeData mime;
    mime.setData(format, payload);
    // `y` is given in the body's coordinates, but the lane receives the events, so the point is
    // mapped into the lane first.
    const QPointF at = lane->body->mapTo(lane, QPoint(20, y));
    QDragEnterEvent enter(at.toPoint(), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(lane, &enter);
    // A target that refuses the enter event gets no drop in a real drag either, so false here
    // means the lane turned the data down at the door.
    if (!enter.isAccepted()) return false;
    QDropEvent event(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(lane, &event);
    return event.isAccepted();
}

}  // namespace

// A slot ending in `_data` supplies the rows for the slot of the same name, which then runs once
// per row.
class TestPatternKanbanBoard : public QObject {
    Q_OBJECT
private slots:
    void drop_index_data();
    void drop_index();
    void drop_without_card_data_is_refused();
    void lanes_share_one_height();
    void card_texts();
    void preview_title_data();
    void preview_title();
    void double_click_without_picture();
    void double_click_on_picture_opens_preview();
    void one_highlighted_card();
    void drag_needs_the_start_distance_data();
    void drag_needs_the_start_distance();
    void collapsed_lane_expands_on_refresh();
    void long_lane_builds_only_visible_cards();
};

void TestPatternKanbanBoard::drop_index_data() {
    QTest::addColumn<int>("card");    // card whose centre the drop is related to
    QTest::addColumn<int>("offset");  // pixels from that centre
    QTest::addColumn<int>("expected");
    // The expected index is the number of cards whose centre lies at or above the drop point. One
    // pixel above the first centre gives 0, exactly on it already gives 1, and ten pixels below
    // the second gives 2.
    QTest::newRow("above the first centre") << 0 << -1 << 0;
    QTest::newRow("top of the lane") << 0 << -1000 << 0;
    QTest::newRow("on the first centre") << 0 << 0 << 1;
    QTest::newRow("between second and third") << 1 << 10 << 2;
    QTest::newRow("below the last centre") << 2 << 1 << 3;
    QTest::newRow("far below") << 2 << 5000 << 3;
}

void TestPatternKanbanBoard::drop_index() {
    QFETCH(int, card);
    QFETCH(int, offset);
    QFETCH(int, expected);
    PatternKanbanBoard board;
    board.resize(1000, 800);
    board.show();
    QVERIFY(QTest::qWaitForWindowExposed(&board));
    board.set_projects(lane_rows("in_progress", 3));
    // Cards exist as widgets only near the visible part of a lane, so they are brought up to date
    // before `card_at` is asked for one.
    board.update_visible_cards();
    PatternKanbanLane* lane = board.lanes.value("in_progress");
    PatternKanbanCard* target = lane->card_at(card);
    QVERIFY(target);
    // Measured from the card's real geometry, so the rows hold for whatever card height the fonts
    // produce. The offset of -1000 would leave the body at the top and is raised to 0 when the
    // drop is sent; 5000 is passed on as it is.
    const int y = target->geometry().center().y() + offset;
    QSignalSpy spy(&board, &PatternKanbanBoard::project_dropped);
    // The dragged card itself counts in its own lane: card 0 dropped below card 1 lands at 2.
    QVERIFY(drop(lane, std::max(y, 0), id(0).toUtf8()));
    QCOMPARE(spy.count(), 1);
    // The signal carries the dropped id, the stage of the receiving lane and the insertion index,
    // in that order.
    QCOMPARE(spy[0][0].toString(), id(0));
    QCOMPARE(spy[0][1].toString(), QStringLiteral("in_progress"));
    QCOMPARE(spy[0][2].toInt(), expected);
}

void TestPatternKanbanBoard::drop_without_card_data_is_refused() {
    PatternKanbanBoard board;
    board.set_projects(lane_rows("unassigned", 1));
    QSignalSpy spy(&board, &PatternKanbanBoard::project_dropped);
    // The position is valid and the lane exists; the text/plain format alone makes the lane
    // refuse.
    QVERIFY(!drop(board.lanes.value("unassigned"), 5, "x", "text/plain"));
    QCOMPARE(spy.count(), 0);
}

void TestPatternKanbanBoard::lanes_share_one_height() {
    PatternKanbanBoard board;
    board.resize(1000, 700);
    board.show();
    QVERIFY(QTest::qWaitForWindowExposed(&board));
    board.set_projects(lane_rows("in_progress", 5));
    // Card height is asked of the board instead of being fixed here, as the lane height is built
    // from it.
    const int h = board.card_height();
    QVERIFY(h >= 330);
    // Five cards have four gaps of 8 between them. With a card height of 330 this is 1650 + 32 +
    // 64 = 1746, well above the floor of 620.
    const int wanted = std::max(620, 5 * h + 8 * 4 + 64);
    const int content = std::max(board.viewport()->height(), wanted);
    // The fullest lane sets the height for all of them, so empty lanes are as tall, 16 less than
    // the content, and a drop can land anywhere along them.
    for (PatternKanbanLane* lane : board.lanes) QCOMPARE(lane->height(), content - 16);
    QCOMPARE(board.content->minimumWidth(), 936);
    QCOMPARE(board.lanes.value("unassigned")->title->text(), QStringLiteral("待分配  0"));
    QCOMPARE(board.lanes.value("in_progress")->title->text(), QStringLiteral("进行中  5"));
    // An empty board still fills the viewport.
    board.set_projects({});
    // With no cards the floor of 620 or the viewport decides, whichever is larger, so a lane is
    // never shorter than 604 here.
    for (PatternKanbanLane* lane : board.lanes)
        QCOMPARE(lane->height(), std::max(board.viewport()->height(), 620) - 16);
}

void TestPatternKanbanBoard::card_texts() {
    // A row with nothing but an id must still give a readable card: each missing value has its own
    // placeholder text.
    PatternKanbanCard empty(WorkflowRow(QVariantMap{{"id", id(1)}}));
    QCOMPARE(empty.labels.value("patternCardFactoryName")->text(), QStringLiteral("未设置工厂"));
    QCOMPARE(empty.labels.value("patternCardStyleNumber")->text(), QStringLiteral("商品款号：未设置"));
    QCOMPARE(empty.due_label->text(), QStringLiteral("预计完成：未排期"));
    // The semicolon is part of the match, so a longer colour value starting with the same digits
    // would not count.
    QVERIFY(empty.due_label->styleSheet().contains("#444;"));
    QCOMPARE(empty.image_label->text(), QStringLiteral("无图"));
    PatternKanbanCard full(row(
        2, "in_progress",
        {{"progress_percent", 40}, {"due_date", "2025-03-01"}, {"deadline_level", "orange"}, {"material", "牛皮"}}));
    QCOMPARE(full.labels.value("patternCardMaterial")->text(), QStringLiteral("材质：牛皮"));
    QCOMPARE(full.progress->value(), 40);
    QCOMPARE(full.due_label->text(), QStringLiteral("预计完成：2025-03-01"));
    // The row carries its deadline level next to the date, and the label's colour is expected to
    // match that level.
    QVERIFY(full.due_label->styleSheet().contains("#D96C00"));
}

void TestPatternKanbanBoard::preview_title_data() {
    QTest::addColumn<QString>("factory");
    QTest::addColumn<QString>("style");
    QTest::addColumn<QString>("title");
    QTest::newRow("both") << "工厂A"
                          << "QM-1"
                          << "工厂A QM-1";
    QTest::newRow("factory only") << "工厂A"
                                  << ""
                                  << "工厂A";
    QTest::newRow("style only") << ""
                                << "QM-1"
                                << "QM-1";
    QTest::newRow("neither") << ""
                             << ""
                             << "款式图片预览";
}

void TestPatternKanbanBoard::preview_title() {
    QFETCH(QString, factory);
    QFETCH(QString, style);
    QFETCH(QString, title);
    PatternKanbanCard card(WorkflowRow(QVariantMap{{"id", id(1)}, {"factory_name", factory}, {"style_number", style}}));
    // The parts are joined by a space only when both are present, so a lone part has no stray
    // blank, and with neither the general title is used.
    QCOMPARE(card.preview_title(), title);
}

void TestPatternKanbanBoard::double_click_without_picture() {
    PatternKanbanCard card(row(1, "unassigned"));
    QStringList previews;
    card.preview_opener = [&](const QString& path, const QString&, QWidget*) { previews << path; };
    QSignalSpy opened(&card, &PatternKanbanCard::opened);
    // The picture area takes the double click for itself even when it is empty: neither a preview
    // nor the project opens.
    QTest::mouseDClick(card.image_label, Qt::LeftButton);
    QCOMPARE(opened.count(), 0);
    QVERIFY(previews.isEmpty());
    // Any other part of the card, here the bag type label, passes the double click on as a request
    // to open the project.
    QTest::mouseDClick(card.labels.value("patternCardBagType"), Qt::LeftButton);
    QCOMPARE(opened.count(), 1);
}

void TestPatternKanbanBoard::double_click_on_picture_opens_preview() {
    test::TempDataRoot root;
    const QString picture = test::write_picture(root.file("p.png"));
    const QString broken = test::write_file(root.file("b.png"), "no picture");
    PatternKanbanBoard board;
    QStringList previews;
    // The opener given to the board is the one its cards end up calling, so the test records the
    // call and no dialog appears.
    board.preview_opener = [&](const QString& path, const QString& title, QWidget*) { previews << path + "|" + title; };
    board.resize(1000, 800);
    board.show();
    QVERIFY(QTest::qWaitForWindowExposed(&board));
    board.set_projects(
        {row(1, "unassigned", {{"main_image_path", picture}}), row(2, "unassigned", {{"main_image_path", broken}})});
    board.update_visible_cards();
    PatternKanbanCard* with_picture = board.card_for(id(1));
    PatternKanbanCard* unreadable = board.card_for(id(2));
    QVERIFY(with_picture && unreadable);
    // Pictures are decoded after the cards are built, so the check keeps the event loop turning
    // until the pixmap arrives.
    QTRY_VERIFY(!with_picture->image_label->pixmap().isNull());
    // A file that does not decode says so once the decode has tried.
    QTRY_COMPARE(unreadable->image_label->text(), QStringLiteral("无图"));
    QTest::mouseDClick(with_picture->image_label, Qt::LeftButton);
    QTest::mouseDClick(unreadable->image_label, Qt::LeftButton);
    // One entry for two double clicks: the file that failed to decode counts as no picture,
    // although the row has a path for it.
    QCOMPARE(previews, QStringList{picture + "|工厂1 QM-1"});
}

void TestPatternKanbanBoard::one_highlighted_card() {
    PatternKanbanBoard board;
    board.resize(1000, 800);
    board.show();
    QVERIFY(QTest::qWaitForWindowExposed(&board));
    // Ids 0 and 1 stand in one lane, 2 and 3 in another, so moving the selection from 0 to 3 has
    // to clear the mark in a lane other than the one that gains it.
    board.set_projects(lane_rows("unassigned", 2) + lane_rows("completed_main", 2, 2), id(0));
    board.update_visible_cards();
    // Collects over every lane and returns a list, so a second card left highlighted would fail
    // the comparison instead of going unnoticed.
    auto highlighted = [&] {
        QStringList ids;
        for (PatternKanbanLane* lane : board.lanes) {
            for (PatternKanbanCard* card : lane->visible_cards()) {
                if (card->styleSheet().contains("border:2px solid #5b8ff9")) ids << card->project_id;
            }
        }
        return ids;
    };
    QCOMPARE(highlighted(), QStringList{id(0)});
    board.select_project(id(3));
    QCOMPARE(highlighted(), QStringList{id(3)});
    // An id that no card has clears the selection; the previous card does not stay marked.
    board.select_project("unknown");
    QCOMPARE(highlighted(), QStringList{});
}

void TestPatternKanbanBoard::drag_needs_the_start_distance_data() {
    QTest::addColumn<int>("extra");  // pixels beyond the start-drag distance
    QTest::addColumn<bool>("starts");
    // With a start distance of 10 the two rows move the pointer by 9 and by 15 pixels.
    QTest::newRow("short move") << -1 << false;
    QTest::newRow("long move") << 5 << true;
}

void TestPatternKanbanBoard::drag_needs_the_start_distance() {
    QFETCH(int, extra);
    QFETCH(bool, starts);
    PatternKanbanCard card(row(1, "unassigned"));
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    QSignalSpy finished(&card, &PatternKanbanCard::drag_finished);
    // A drag runs its own loop; this ends it once it is seen running.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (card.drag_running()) QDrag::cancel();
    });
    // The timer must be running before the move is sent: once a drag starts, `sendEvent` returns
    // only when the drag is over, and the timer is what ends it from inside the drag's loop.
    probe.start(20);
    const QPoint from(100, 200);
    QTest::mousePress(&card, Qt::LeftButton, {}, from);
    // Built by hand to hold the left button down during the move; `NoButton` is the cause, since a
    // move is not triggered by a button.
    QMouseEvent move(QEvent::MouseMove, from + QPoint(QApplication::startDragDistance() + extra, 0),
                     card.mapToGlobal(from), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&card, &move);
    probe.stop();
    // The drag has ended by the time `sendEvent` returns, so the count is final: 1 if a drag ran,
    // 0 if the move was too short.
    const bool started = finished.count() == 1;
    QCOMPARE(started, starts);
    QVERIFY(!card.drag_running());
}

void TestPatternKanbanBoard::collapsed_lane_expands_on_refresh() {
    PatternKanbanBoard board;
    board.resize(1000, 800);
    board.show();
    QVERIFY(QTest::qWaitForWindowExposed(&board));
    board.set_projects(lane_rows("unassigned", 2));
    PatternKanbanLane* lane = board.lanes.value("unassigned");
    lane->toggle->click();
    QVERIFY(!lane->body->isVisible());
    QCOMPARE(lane->toggle->text(), QStringLiteral("▸"));
    // The rows are the same as before, so it is the reload itself that opens the lane; a collapsed
    // state does not outlive it.
    board.set_projects(lane_rows("unassigned", 2));
    QVERIFY(lane->body->isVisible());
    QCOMPARE(lane->toggle->text(), QStringLiteral("▾"));
}

void TestPatternKanbanBoard::long_lane_builds_only_visible_cards() {
    PatternKanbanBoard board;
    board.resize(1000, 800);
    board.show();
    QVERIFY(QTest::qWaitForWindowExposed(&board));
    board.set_projects(lane_rows("in_progress", 400));
    board.update_visible_cards();
    PatternKanbanLane* lane = board.lanes.value("in_progress");
    // The lane counts its rows, not its widgets, so count and title show 400 although few cards
    // exist.
    QCOMPARE(lane->count(), 400);
    QCOMPARE(lane->title->text(), QStringLiteral("进行中  400"));
    // Cards are at least 330 high with gaps of 8, so about three fit into 800 pixels. The bound
    // leaves room for spare cards around the view, yet fails if the lane builds them all.
    QVERIFY(lane->visible_cards().size() < 12);
    QCOMPARE(lane->visible_cards().first()->project_id, id(0));
    // Scrolled to the end the last card is there, in its place, and the card count stays small.
    board.verticalScrollBar()->setValue(board.verticalScrollBar()->maximum());
    // Called directly after scrolling, so the check does not depend on when the board would react
    // to the scroll bar by itself.
    board.update_visible_cards();
    PatternKanbanCard* last = lane->card_at(399);
    QVERIFY(last);
    QCOMPARE(last->project_id, id(399));
    // Position follows from the index alone, although the cards above it are mostly not built.
    // With a card height of 330 it is 399 × 338 = 134862.
    QCOMPARE(last->y(), 399 * (board.card_height() + 8));
    QVERIFY(lane->visible_cards().size() < 12);
    // Counts card widgets below the whole content, not just those the lane reports, so cards left
    // over from the top position would be included.
    QVERIFY(board.content->findChildren<PatternKanbanCard*>().size() < 30);
}

QTEST_MAIN(TestPatternKanbanBoard)
#include "tst_pattern_kanban_board.moc"
