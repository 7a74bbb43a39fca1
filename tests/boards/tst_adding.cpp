/*
 * Tests how cards get onto a board: batches from blueprints, dropped library assets, local picture
 * files and AI results, and the geometry that finds them a place. AddingFixture opens a board in a
 * shown page; tests then call the page's adding methods and look at the cards, the history, the
 * stored rows and the attachment folder. A recurring rule is that a refused or failed batch leaves
 * nothing behind. The last tests call the grid functions directly, without a page.
 */
#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/board_canvas_view.h"
#include "boards/board_grid_placement.h"
#include "core/sqlite.h"
#include "views/asset_drag.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// The id doubles as the title. The record has the shape that add_items takes, so cards can be in
// the store before the page opens the board.
QVariantMap note(const QString& id, double x, double y, double width = 120, double height = 80) {
    return {{"id", id}, {"item_type", "note"}, {"title", id},      {"x", x},
            {"y", y},   {"width", width},      {"height", height}, {"structured_data", QVariantMap{}}};
}

// A board open in a shown page whose view looks at the scene origin.
struct AddingFixture : PageFixture {
    QString board;
    // Rows are stored before open_board, so the page loads them as existing cards. The view is
    // centred last, once the page has its size: at 1400 by 900 the visible scene reaches at most
    // about 700 to each side of the origin.
    explicit AddingFixture(const QVariantList& stored = {}) {
        board = store->create_board(QStringLiteral("秋季通勤"));
        if (!stored.isEmpty()) store->add_items(board, stored);
        page->resize(1400, 900);
        page->show();
        (void)QTest::qWaitForWindowExposed(page.get());
        page->open_board(board);
        page->view->resetTransform();
        page->view->centerOn(0, 0);
    }
    // Makes later inserts into board_items fail with an SQL error. The trigger belongs to the
    // database schema, so it also holds for connections opened afterwards. Cards that a test needs
    // must be stored before this call.
    void refuse_writes() {
        store->connect().db().exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON board_items BEGIN SELECT RAISE(ABORT, '磁盘已满'); END");
    }
    QStringList stored_ids() const {
        QStringList ids;
        for (const QVariantMap& item : store->items(board)) ids << item.value("id").toString();
        ids.sort();
        return ids;
    }
    QStringList attachment_files() const { return QDir(attachments()).entryList(QDir::Files); }
    // The number of results is held against generation_count; the short count case sends 2 results
    // for a count of 4.
    QVariantMap task(int count, const QString& id = QStringLiteral("task-1"), const QString& prompt = {}) const {
        return {{"id", id}, {"prompt", prompt}, {"generation_count", count}};
    }
    // Each picture is 400 by 200 and so becomes a 280 by 140 card (280 / 400 = 0.7). The red part
    // grows by 40 per picture, which stays within 255 for up to 7 of them.
    QVariantList results(int count, const QString& task_id = QStringLiteral("task-1"),
                         const QString& provider = QStringLiteral("mock")) const {
        QVariantList out;
        for (int i = 0; i < count; ++i) {
            QImage image(400, 200, QImage::Format_RGB32);
            image.fill(QColor(40 * i, 90, 120));
            out << QVariantMap{{"image", image}, {"provider", provider}, {"task_id", task_id}};
        }
        return out;
    }
    // Describes a request started from the board now open, with the session number read at the
    // time of the call. The refusal tests alter one entry to make it stale.
    QVariantMap context(const QStringList& selected = {}) const {
        QVariantList ids;
        for (const QString& id : selected) ids << id;
        return {{"board_id", board},
                {"session_token", page->_board_session_serial},
                {"mode", "generate"},
                {"selected_item_ids", ids},
                {"reference_count", 2}};
    }
};

}  // namespace

// Qt Test calls the slot with the same name plus _data first to get the rows, then runs the test
// once per row. Fixtures are local to a run, so nothing carries over to the next.
class TestAdding : public QObject {
    Q_OBJECT
private slots:
    void batch_grid_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        QTest::newRow("one") << 1 << 1 << 1;
        QTest::newRow("five") << 5 << 3 << 2;
        // Four columns hold 16 cards in four rows, so the seventeenth opens a fifth.
        QTest::newRow("seventeen") << 17 << 4 << 5;
    }
    void batch_grid() {
        QFETCH(int, count);
        QFETCH(int, columns);
        QFETCH(int, rows);
        AddingFixture f;
        // Taken after the board is open, so that only the batch's own change is counted.
        const int states = int(f.page->_history.size());
        QVariantList blueprints;
        for (int i = 0; i < count; ++i) blueprints << QVariantMap{{"kind", "note"}, {"title", QString::number(i)}};
        const QPointF origin(1000, 500);
        const QList<BoardCardItem*> added = f.page->add_cards_batch(blueprints, origin);
        QCOMPARE(added.size(), count);
        // Cards of one column share the same centre x, and those of one row the same centre y, so
        // the sizes of these sets are the numbers of columns and rows.
        QSet<double> xs;
        QSet<double> ys;
        for (BoardCardItem* card : added) {
            QVERIFY(card->isSelected());
            xs.insert(card->scene_body_rect().center().x());
            ys.insert(card->scene_body_rect().center().y());
        }
        QCOMPARE(int(xs.size()), columns);
        QCOMPARE(int(ys.size()), rows);
        // The first cell's centre, and the whole grid centred on the origin.
        const QPointF first = added.first()->scene_body_rect().center();
        // The first centre lies 160 to the left and 125 above the origin for each column and row
        // beyond the first. Five cards make 3 by 2, which gives (1000 - 320, 500 - 125) = (680,
        // 375).
        QCOMPARE(first, QPointF(origin.x() - (columns - 1) * 160.0, origin.y() - (rows - 1) * 125.0));
        // In a symmetrical grid the outermost centres are equally far from the origin, so they add
        // up to twice its x: 680 + 1320 = 2000.
        QCOMPARE(*std::max_element(xs.begin(), xs.end()) + *std::min_element(xs.begin(), xs.end()), 2 * origin.x());
        // One change for the whole batch.
        QCOMPARE(int(f.page->_history.size()), states + 1);
    }

    // In the first call only the second blueprint is invalid, so finding no card afterwards shows
    // that the whole batch was turned down and not just the bad entry.
    void refused_batches_change_nothing() {
        AddingFixture f;
        QVERIFY_THROWS_EXCEPTION(BoardValidationError,
                                 f.page->add_cards_batch({QVariantMap{{"kind", "note"}}, QVariantMap{{"kind", "x"}}}));
        // Explicit positions have to match the blueprints in number; here two points come with one
        // blueprint.
        QVERIFY_THROWS_EXCEPTION(BoardValidationError, f.page->add_cards_batch({QVariantMap{{"kind", "note"}}},
                                                                               std::nullopt, {QPointF(), QPointF()}));
        QVERIFY(f.page->cards().isEmpty());
        f.page->_ui_writable = false;
        QVERIFY_THROWS_EXCEPTION(BoardReadOnlyError, f.page->add_cards_batch({QVariantMap{{"kind", "note"}}}));
    }

    void image_card_size_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QSizeF>("expected");
        // One factor fits the picture into 280 by 220. For the wide one it is 280 / 1000 = 0.28,
        // giving 280 by 140; for the tall one 220 / 1000 = 0.22, giving 110 by 220.
        QTest::newRow("wide") << 1000 << 500 << QSizeF(280, 140);
        QTest::newRow("tall") << 500 << 1000 << QSizeF(110, 220);
        // After fitting, each side is raised to at least 90: 100 x 0.22 = 22 becomes a width of
        // 90. The very wide picture goes from a height of about 9 to 90 in the same way, so
        // neither keeps its proportions.
        QTest::newRow("very tall") << 100 << 1000 << QSizeF(90, 220);
        QTest::newRow("very wide") << 3000 << 100 << QSizeF(280, 90);
        // A width of zero tells the test body to write a file that is no picture, for which the
        // default size is expected.
        QTest::newRow("unreadable") << 0 << 0 << QSizeF(280, 180);
    }
    void image_card_size() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QSizeF, expected);
        PageFixture f;
        QString path;
        if (width > 0) {
            path = f.picture(QStringLiteral("p.png"), width, height);
        } else {
            path = f.root.file(QStringLiteral("broken.png"));
            // This object ends with the block, which flushes and closes the file before the size
            // is read.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a picture");
        }
        QCOMPARE(BoardWorkspace::_image_card_size(path), expected);
    }

    void an_asset_dropped_twice_gives_one_card() {
        AddingFixture f;
        const QString image = f.picture(QStringLiteral("bag.png"), 500, 1000);
        f.page->asset_resolver = [image](qint64 id) -> std::optional<QVariantMap> {
            if (id != 7) return std::nullopt;
            return QVariantMap{{"id", id}, {"name", "托特包"}, {"image_path", image}};
        };
        // The repeated 7 gives no second card, and the cards keep the order of the ids.
        f.page->_assets_dropped({7, 7, 8}, QPointF(300, 200));
        const QList<BoardCardItem*> all = f.page->cards();
        QCOMPARE(all.size(), 2);
        QCOMPARE(all.at(0)->record().value("asset_id").toLongLong(), 7);
        QCOMPARE(all.at(0)->record().value("title").toString(), QStringLiteral("托特包"));
        QCOMPARE(all.at(0)->rect().size(), QSizeF(110, 220));
        // The resolver does not know 8: the fallback title and size.
        QCOMPARE(all.at(1)->record().value("title").toString(), QStringLiteral("素材图片"));
        QCOMPARE(all.at(1)->rect().size(), QSizeF(280, 180));
        // Nothing while read-only.
        f.page->_ui_writable = false;
        f.page->_assets_dropped({9}, QPointF());
        QCOMPARE(f.page->cards().size(), 2);
    }

    // The library grid's own drag payload, delivered to the editor's canvas as the desktop would:
    // enter, move, drop over a point of the board.
    void a_library_drag_lands_on_the_canvas() {
        AddingFixture f;
        const QString image = f.picture(QStringLiteral("bag.png"), 1000, 500);
        f.page->asset_resolver = [image](qint64 id) -> std::optional<QVariantMap> {
            return QVariantMap{{"id", id}, {"name", QStringLiteral("托特包 %1").arg(id)}, {"image_path", image}};
        };
        QWidget* canvas = f.page->view->viewport();
        // The enter event goes first because Qt passes moves and drops only to a widget that
        // accepted the enter. Acceptance is cleared on the other two events, so a true result has
        // to come from a handler.
        const auto drag = [&](QPoint at) {
            const std::unique_ptr<QMimeData> mime = asset_ids_mime_data({12, 5});
            QDragEnterEvent enter(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(canvas, &enter);
            QDragMoveEvent move(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
            move.setAccepted(false);
            QApplication::sendEvent(canvas, &move);
            QDropEvent drop(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
            drop.setAccepted(false);
            QApplication::sendEvent(canvas, &drop);
            return std::make_pair(move.isAccepted(), drop.isAccepted());
        };
        QVERIFY(canvas->acceptDrops());
        const QPointF target(400, 250);
        QCOMPARE(drag(f.page->view->mapFromScene(target)), std::make_pair(true, true));
        const QList<BoardCardItem*> added = f.page->cards();
        QCOMPARE(added.size(), 2);
        QRectF batch;
        for (BoardCardItem* card : added) batch = batch.united(card->scene_body_rect());
        // Allows one unit of difference, since mapFromScene rounds the target to whole pixels.
        QVERIFY2(QLineF(batch.center(), target).length() < 1.0, "the batch is centred on the drop point");
        QCOMPARE(added.at(0)->record().value("asset_id").toLongLong(), 12);
        QCOMPARE(added.at(1)->record().value("title").toString(), QStringLiteral("托特包 5"));
        QVERIFY(f.page->save());
        QCOMPARE(f.store->items(f.board).size(), 2);

        // Read-only: the desktop offers no drop, and one that arrives adds nothing.
        f.page->set_writable(false, false);
        QVERIFY(!canvas->acceptDrops() && !f.page->view->acceptDrops());
        drag(f.page->view->mapFromScene(QPointF(1200, 250)));
        QCOMPARE(f.page->cards().size(), 2);
    }

    void local_files_all_or_nothing() {
        AddingFixture f;
        // The good file comes first in the list, so an import that copied files as it went would
        // leave an attachment behind on reaching the bad one.
        const QString good = f.picture(QStringLiteral("good.png"), 1000, 500);
        const QString bad = f.root.file(QStringLiteral("bad.png"));
        QFile file(bad);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("garbage");
        // Closed by hand because the object lives until the end of the test, while the content
        // must be on disk before the page reads it.
        file.close();
        // Written out instead of using the exception macro, because the message is compared too:
        // it has to name the offending path.
        try {
            f.page->add_local_image_files({good, bad});
            QFAIL("an undecodable file was accepted");
        } catch (const BoardValidationError& error) {
            QCOMPARE(error.message(), QStringLiteral("当前程序无法解码图片：") + bad);
        }
        QVERIFY(f.attachment_files().isEmpty());
        QVERIFY(f.page->cards().isEmpty());

        const QList<BoardCardItem*> added = f.page->add_local_image_files({good});
        QCOMPARE(added.size(), 1);
        QCOMPARE(added.first()->item_type(), QStringLiteral("external_image"));
        QCOMPARE(added.first()->record().value("title").toString(), QStringLiteral("good"));
        QCOMPARE(added.first()->rect().size(), QSizeF(280, 140));
        QCOMPARE(f.attachment_files().size(), 1);
    }

    void choose_images_makes_one_batch() {
        AddingFixture f;
        DialogScript script;
        script.install();
        script.source = QStringLiteral("computer");
        script.files = {f.picture(QStringLiteral("a.png"), 1000, 500), f.picture(QStringLiteral("b.png"), 500, 1000)};
        f.page->choose_images();
        const QList<BoardCardItem*> all = f.page->cards();
        QCOMPARE(all.size(), 2);
        QCOMPARE(all.at(0)->item_type(), QStringLiteral("external_image"));
        QCOMPARE(all.at(0)->rect().size(), QSizeF(280, 140));
        QCOMPARE(all.at(1)->rect().size(), QSizeF(110, 220));
        // One state for the pair, on top of the one the opened board starts with.
        QCOMPARE(int(f.page->_history.size()), 2);
    }

    void ai_results_are_accepted() {
        AddingFixture f;
        DialogScript script;
        script.install();
        // The prompt has spaces at both ends, and the summary checked below has none, so it must
        // be trimmed on the way in.
        f.page->_receive_ai_generation(f.task(2, "task-1", QStringLiteral("  红色手袋  ")), f.results(2), f.context());
        QCOMPARE(f.page->notice_label->text(), QStringLiteral("已将 2 张 本地演示 结果加入当前灵感板"));
        QVERIFY(script.shown.isEmpty());
        const QList<BoardCardItem*> all = f.page->cards();
        QCOMPARE(all.size(), 2);
        for (BoardCardItem* card : all) QVERIFY(card->isSelected());
        // Stored at once, under their stored ids.
        QCOMPARE(f.stored_ids().size(), 2);
        QVERIFY(f.stored_ids().first().startsWith("item-"));
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
        const QVariantMap record = all.first()->record();
        QCOMPARE(record.value("title").toString(), QStringLiteral("AI 本地演示 方案 1"));
        QCOMPARE(record.value("width").toDouble(), 280.0);
        QCOMPARE(record.value("height").toDouble(), 140.0);
        const QVariantMap data = record.value("structured_data").toMap();
        QCOMPARE(data.value("ai_source").toString(), QStringLiteral("AI 本地演示"));
        QCOMPARE(data.value("ai_reference_count").toInt(), 2);
        QCOMPARE(data.value("ai_prompt_summary").toString(), QStringLiteral("红色手袋"));
        QCOMPARE(record.value("style").toMap().value("image_fit").toString(), QStringLiteral("contain"));
        QCOMPARE(f.attachment_files().size(), 2);
        // The page remembers the file for the session. The rollback test expects this set to be
        // empty again after a failure.
        QVERIFY(f.page->_session_clipboard_attachments.contains(record.value("attachment_path").toString()));
    }

    void ai_results_are_refused_data() {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("notice");
        QTest::newRow("another board") << "board" << QStringLiteral("灵感板已切换，本次生成结果未插入任何画布");
        QTest::newRow("another session") << "serial" << QStringLiteral("灵感板已切换，本次生成结果未插入任何画布");
        QTest::newRow("short count")
            << "short" << QStringLiteral("AI 结果插入失败，本批次已回滚：AI Provider 返回数量不完整，本批次已取消。");
        QTest::newRow("foreign task") << "foreign"
                                      << QStringLiteral(
                                             "AI 结果插入失败，本批次已回滚：AI Provider 返回了不属于当前任务的图片。");
        QTest::newRow("empty image") << "empty"
                                     << QStringLiteral("AI 结果插入失败，本批次已回滚：第 2 张生成结果为空。");
    }
    void ai_results_are_refused() {
        QFETCH(QString, case_name);
        QFETCH(QString, notice);
        AddingFixture f({note("a", 0, 0)});
        DialogScript script;
        script.install();
        // Starts from an acceptable request for four pictures; each row then spoils one thing in
        // it.
        QVariantMap task = f.task(4);
        QVariantList results = f.results(4);
        QVariantMap context = f.context();
        if (case_name == "board") context["board_id"] = "other";
        if (case_name == "serial") context["session_token"] = f.page->_board_session_serial - 1;
        if (case_name == "short") results = f.results(2);
        // Only the last of the four belongs to another task, so three good results must not be
        // enough for a partial insert.
        if (case_name == "foreign") results[3] = f.results(1, "task-2").first();
        if (case_name == "empty") {
            // toMap returns a copy, so the changed entry has to be written back. Index 1 is the
            // second picture, which is how the notice counts it.
            QVariantMap second = results[1].toMap();
            second["image"] = QImage();
            results[1] = second;
        }
        const QVariantList history = f.page->_history;
        f.page->_receive_ai_generation(task, results, context);
        QCOMPARE(f.page->notice_label->text(), notice);
        QCOMPARE(f.page->cards().size(), 1);
        QCOMPARE(f.stored_ids(), QStringList{"a"});
        QCOMPARE(f.page->_history, history);
        QVERIFY(f.attachment_files().isEmpty());
        // Failures with this prefix also show one box. For a switched board only the notice is
        // checked.
        if (notice.startsWith("AI 结果插入失败")) {
            QCOMPARE(script.shown.size(), 1);
            QVERIFY(script.shown.first().startsWith(QStringLiteral("AI 结果插入失败|本批次未修改画布。\n\n")));
        }
    }

    // The request itself is valid and only writing the rows fails, so the cards, files and history
    // made up to that point have to be undone.
    void a_failed_save_rolls_the_batch_back() {
        AddingFixture f({note("a", 0, 0)});
        DialogScript script;
        script.install();
        // An accepted batch selects its own cards, so the rollback has to bring this earlier
        // selection back.
        f.page->card_by_id("a")->setSelected(true);
        f.refuse_writes();
        const QVariantList history = f.page->_history;
        const int index = f.page->_history_index;
        f.page->_receive_ai_generation(f.task(2), f.results(2), f.context({"a"}));
        QVERIFY(f.page->notice_label->text().startsWith(QStringLiteral("AI 结果插入失败，本批次已回滚：")));
        QCOMPARE(script.shown.size(), 1);
        QVERIFY(script.shown.first().startsWith(QStringLiteral("AI 结果插入失败|本批次未修改画布。\n\n")));
        QCOMPARE(f.page->cards().size(), 1);
        QVERIFY(f.page->card_by_id("a")->isSelected());
        QCOMPARE(f.stored_ids(), QStringList{"a"});
        QCOMPARE(f.page->_history, history);
        QCOMPARE(f.page->_history_index, index);
        // After the rollback the page matches the store again and must not count as changed.
        QVERIFY(!f.page->_dirty);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
        QVERIFY(f.attachment_files().isEmpty());
        QVERIFY(f.page->_session_clipboard_attachments.isEmpty());
    }

    void placement_beside_the_selection_data() {
        QTest::addColumn<QPointF>("anchor");
        QTest::addColumn<QString>("where");
        // Two pictures make a grid 280 + 28 + 280 = 588 wide. Here it starts at -450 + 120 + 32 =
        // -298 and ends at 290.
        QTest::newRow("room on the right") << QPointF(-450, -200) << "right";
        // To the right it would start at 520 + 120 + 32 = 672 and run to 1260, past the edge of
        // the view. Below, it starts at y = -200 + 80 + 32 = -88.
        QTest::newRow("no room on the right") << QPointF(520, -200) << "below";
        QTest::newRow("no selection") << QPointF(-300, -200) << "centre";
    }
    void placement_beside_the_selection() {
        QFETCH(QPointF, anchor);
        QFETCH(QString, where);
        AddingFixture f({note("a", anchor.x(), anchor.y(), 120, 80)});
        const QList<QSizeF> sizes = {QSizeF(280, 140), QSizeF(280, 140)};
        // No card is selected on the page itself: the ids in the context alone decide the anchor.
        // In the last row the card exists but is not named there.
        const QList<QPointF> centres =
            f.page->_ai_result_positions(sizes, f.context(where == "centre" ? QStringList{} : QStringList{"a"}));
        QCOMPARE(centres.size(), 2);
        const QPointF top_left = centres.first() - QPointF(140, 70);
        if (where == "right") QCOMPARE(top_left, QPointF(anchor.x() + 120 + 32, anchor.y()));
        if (where == "below") QCOMPARE(top_left, QPointF(anchor.x(), anchor.y() + 80 + 32));
        if (where == "centre") {
            const QRectF viewport = f.page->view->mapToScene(f.page->view->viewport()->rect()).boundingRect();
            const QRectF extent(top_left, QSizeF(280 * 2 + 28, 140));
            QCOMPARE(extent.center(), viewport.center());
        }
    }

    void placement_avoids_occupied_places() {
        // A card right where the grid would go pushes it elsewhere, clear of every card.
        AddingFixture f({note("a", -300, -200, 120, 80), note("b", -150, -200, 100, 60)});
        // To the right of "a" the picture would start at x = -300 + 120 + 32 = -148, on top of
        // "b", which covers -150 to -50.
        const QList<QSizeF> sizes = {QSizeF(280, 140)};
        const QList<QPointF> centres = f.page->_ai_result_positions(sizes, f.context({"a"}));
        const QRectF placed(centres.first() - QPointF(140, 70), QSizeF(280, 140));
        for (BoardCardItem* card : f.page->cards()) {
            // Grown by 16 on each side, half of the gap of 32. Edges that merely touch still count
            // as free.
            const QRectF common = placed.adjusted(-16, -16, 16, 16).intersected(card->scene_body_rect());
            QVERIFY(common.isEmpty() || common.width() <= 0 || common.height() <= 0);
        }
        // Below the anchor is free, so the second preferred place is taken.
        QCOMPARE(placed.topLeft(), QPointF(-300, -200 + 80 + 32));
    }

    void grid_rects_layout_data() {
        QTest::addColumn<QList<QSizeF>>("sizes");
        QTest::addColumn<QList<QRectF>>("expected");
        QTest::newRow("none") << QList<QSizeF>{} << QList<QRectF>{};
        QTest::newRow("one, grown to the minimum")
            << QList<QSizeF>{QSizeF(10, 10)} << QList<QRectF>{QRectF(100, 50, 40, 30)};
        // The second starts at 100 + 120 + 28 = 248 although the first is only 100 wide, because
        // the third, in the same column, is 120. The third starts at 50 + 80 + 28 = 158, clear of
        // the taller second.
        QTest::newRow("three in two columns")
            << QList<QSizeF>{QSizeF(100, 50), QSizeF(60, 80), QSizeF(120, 40)}
            << QList<QRectF>{QRectF(100, 50, 100, 50), QRectF(100 + 120 + 28, 50, 60, 80),
                             QRectF(100, 50 + 80 + 28, 120, 40)};
    }
    void grid_rects_layout() {
        QFETCH(QList<QSizeF>, sizes);
        QFETCH(QList<QRectF>, expected);
        QCOMPARE(grid_rects(sizes, QPointF(100, 50)), expected);
    }

    void non_overlapping_grid_data() {
        QTest::addColumn<QList<QPointF>>("origins");
        QTest::addColumn<QList<QRectF>>("occupied");
        QTest::addColumn<QPointF>("expected");
        const QList<QSizeF> one = {QSizeF(100, 100)};
        QTest::newRow("no origin: (0, 0)") << QList<QPointF>{} << QList<QRectF>{} << QPointF(0, 0);
        QTest::newRow("first origin free")
            << QList<QPointF>{QPointF(10, 10), QPointF(500, 0)} << QList<QRectF>{} << QPointF(10, 10);
        // The candidate ends at 100, and half of the gap of 32 is 16, so an occupied rectangle
        // that starts exactly at 116 does not collide.
        QTest::newRow("touching at half the gap is free")
            << QList<QPointF>{QPointF(0, 0)} << QList<QRectF>{QRectF(116, 0, 50, 50)} << QPointF(0, 0);
        // The rectangle lies inside the candidate but has no width, so it blocks nothing.
        QTest::newRow("empty occupied rectangles ignored")
            << QList<QPointF>{QPointF(0, 0)} << QList<QRectF>{QRectF(10, 10, 0, 50)} << QPointF(0, 0);
        QTest::newRow("second origin") << QList<QPointF>{QPointF(0, 0), QPointF(500, 0)}
                                       << QList<QRectF>{QRectF(50, 50, 10, 10)} << QPointF(500, 0);
        // Ring 1 starts at (-1, -1): step = 100 + 32 = 132.
        QTest::newRow("ring search around the last origin")
            << QList<QPointF>{QPointF(0, 0)} << QList<QRectF>{QRectF(50, 50, 10, 10)} << QPointF(-132, -132);
        // With everything around taken, the search gives up and answers 16 x 132 = 2112 to the
        // right. The occupied area reaches 5000, so this last resort is returned although it is
        // not free.
        QTest::newRow("everything taken: beyond the rings")
            << QList<QPointF>{QPointF(0, 0)} << QList<QRectF>{QRectF(-5000, -5000, 10000, 10000)}
            << QPointF(16 * 132, 0);
    }
    void non_overlapping_grid() {
        QFETCH(QList<QPointF>, origins);
        QFETCH(QList<QRectF>, occupied);
        QFETCH(QPointF, expected);
        const QList<QRectF> found = find_non_overlapping_grid({QSizeF(100, 100)}, origins, occupied, 32);
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().topLeft(), expected);
        // Without sizes there is nothing to place, whatever the origins are.
        QVERIFY(find_non_overlapping_grid({}, origins, occupied, 32).isEmpty());
    }
};

// Supplies a main function with a QApplication, which the widgets need. The moc include has to
// follow because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestAdding)
#include "tst_adding.moc"
