/*
 * Checks how an open board page moves its cards between screen, undo history and store: loading,
 * autosave, undo and redo, failed saves, recovery, loss of write permission and closing. Each test
 * builds its own SessionFixture, whose board holds the notes a (x 0) and b (x 200). Most edits
 * reach the page through _changed, which marks it unsaved, records a history state and arms the
 * autosave timer. The test then calls flush or waits for the timer and reads the rows back from
 * the store. Tests that make the store refuse rows must lift the refusal before a save can
 * succeed.
 */
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

#include "board_page_fixture.h"
#include "core/sqlite.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// The record has the form that both add_items and _make_card take, so it can go in through the
// store or straight onto the page. The title repeats the id, which shows when a title was changed
// elsewhere.
QVariantMap note(const QString& id, double x, double y = 0) {
    return {{"id", id}, {"item_type", "note"}, {"title", id},    {"x", x},
            {"y", y},   {"width", 120.0},      {"height", 80.0}, {"structured_data", QVariantMap{}}};
}

// A board with two stored notes, open in the page.
struct SessionFixture : PageFixture {
    QString board;
    // Pass false to prepare the store first, for example with a recovery snapshot, and call
    // open_board in the test.
    explicit SessionFixture(bool open = true) {
        board = store->create_board(QStringLiteral("春季托特"));
        store->add_items(board, {note("a", 0), note("b", 200)});
        if (open) page->open_board(board);
    }
    // The trigger aborts each INSERT on board_items and touches no other table. Saving a moved
    // card runs into it although the row already exists, so such a save goes through INSERT too. A
    // recovery snapshot can still be written while the trigger is in place, and one test below
    // depends on that.
    void refuse_writes() {
        store->connect().db().exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON board_items BEGIN SELECT RAISE(ABORT, '磁盘已满'); END");
    }
    void accept_writes() { store->connect().db().exec("DROP TRIGGER refuse"); }
    // Stands for one finished drag: setPos places the card and keeps its y, then _changed makes
    // the page take note of it. The id must be on the page, because the card pointer is used
    // unchecked.
    void move(const QString& id, double x) {
        page->card_by_id(id)->setPos(x, page->card_by_id(id)->pos().y());
        page->_changed();
    }
    // Reads the store and not the page, so the result shows what a save wrote. -1 means that the
    // board has no such row; the tests place cards at x 0 or more, so it cannot be mistaken for a
    // position.
    double stored_x(const QString& id) const {
        for (const QVariantMap& item : store->items(board))
            if (item.value("id").toString() == id) return item.value("x").toDouble();
        return -1;
    }
    QStringList stored_ids() const {
        QStringList ids;
        for (const QVariantMap& item : store->items(board)) ids << item.value("id").toString();
        ids.sort();
        return ids;
    }
};

}  // namespace

class TestSession : public QObject {
    Q_OBJECT
private slots:
    // The loaded board is itself the first history state, so the history has size 1 and nothing
    // can be undone. Opening an unknown id throws and leaves the open board in place.
    void open_loads_the_stored_cards() {
        SessionFixture f;
        QCOMPARE(f.page->cards().size(), 2);
        QCOMPARE(*f.page->board_id, f.board);
        QCOMPARE(f.page->board_title_label->toolTip(), QStringLiteral("春季托特"));
        QCOMPARE(f.page->_history.size(), 1);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
        QVERIFY(!f.page->undo_action->isEnabled());
        QVERIFY_THROWS_EXCEPTION(BoardValidationError, f.page->open_board(QStringLiteral("missing")));
        QCOMPARE(*f.page->board_id, f.board);
    }

    void a_save_writes_only_the_cards_that_changed() {
        SessionFixture f;
        const QList<QVariantMap> before = f.store->items(f.board);
        // Lets the clock move on. A row rewritten within the same tick could get the stamp it
        // already had and look untouched.
        QTest::qWait(2);
        f.move("a", 40);
        QVERIFY(f.page->flush());
        const QList<QVariantMap> after = f.store->items(f.board);
        QCOMPARE(after[0].value("x").toDouble(), 40.0);
        QVERIFY(after[0].value("updated_at") != before[0].value("updated_at"));
        QCOMPARE(after[1].value("updated_at"), before[1].value("updated_at"));
        // Rows written behind the page's back are set right by its next save, as a full rewrite would.
        f.store->update_item("b", {{"title", "别处改的"}});
        // The page has no card for this row, so its next save deletes it. That save also gives b
        // its old title back, although the edit itself moves just a.
        f.store->add_items(f.board, {note("stranger", 500)});
        f.move("a", 60);
        QVERIFY(f.page->flush());
        QCOMPARE(f.stored_ids(), QStringList({"a", "b"}));
        QCOMPARE(f.store->items(f.board)[1].value("title").toString(), QStringLiteral("b"));
        QCOMPARE(f.stored_x("a"), 60.0);
    }

    // The move at 0 starts the wait and the move at 300 starts it anew, so the write is due at 900
    // instead of 600 and carries x 20. A single board_saved shows that x 10 got no write of its
    // own.
    void changes_close_together_give_one_write() {
        SessionFixture f;
        qint64 now = 0;
        // Replaces the time from which the wait is worked out, not the timer: autosave_timer still
        // runs in real time.
        f.page->_autosave_wait.clock = [&now] { return now; };
        QSignalSpy saved(f.page.get(), &BoardWorkspace::board_saved);
        f.move("a", 10);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("正在保存"));
        now += 300;
        f.move("a", 20);
        // The second change restarted the single wait: the full 600 ms from now.
        QVERIFY(f.page->autosave_timer->isActive());
        QCOMPARE(f.page->autosave_timer->interval(), BOARD_AUTOSAVE_MS);
        QCOMPARE(saved.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 5000);
        QCOMPARE(f.stored_x("a"), 20.0);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
        QVERIFY(!f.page->autosave_timer->isActive());
    }

    // A stream of changes less than the autosave wait apart (a drag, undo pressed repeatedly,
    // typing) still reaches the store: the wait each change arms ends at most the cap after the
    // first unsaved change, while the stream goes on, and the last change is written once it stops.
    // The page reads the test's clock, so a busy machine changes nothing of what is checked.
    void stream_of_changes_is_saved_within_the_cap_data() {
        QTest::addColumn<QString>("edit");
        QTest::newRow("new cards") << "new card";
        QTest::newRow("drag") << "drag";
        QTest::newRow("undo and redo") << "undo";
        QTest::newRow("typing") << "typing";
    }
    void stream_of_changes_is_saved_within_the_cap() {
        QFETCH(QString, edit);
        // The changes come at 0, 300 and so on up to 4800 ms. The gap must stay below
        // BOARD_AUTOSAVE_MS, or the usual wait would end before the next change and the cap would
        // never matter.
        constexpr int EDITS = 17;  // one every 300 ms: about five seconds
        constexpr int GAP_MS = 300;
        SessionFixture f;
        // Undo needs a state to go back to. The flush then leaves the page saved, so the stream
        // starts with nothing pending.
        if (edit == QLatin1String("undo")) {
            f.move("a", 50);
            QVERIFY(f.page->flush());
        }
        int made = 0;
        const auto change = [&] {
            // k makes each change differ from the one before, so there is something new to write:
            // a card at x 400 + 10k, a at x 10(k + 1), undo for even k and redo for odd k, or a
            // title one character longer.
            const int k = made++;
            if (edit == QLatin1String("new card")) {
                f.page->_make_card(note(QStringLiteral("n%1").arg(k), 400 + 10 * k));
                f.page->_changed();
            } else if (edit == QLatin1String("drag")) {
                f.move("a", 10 * (k + 1));
            } else if (edit == QLatin1String("undo")) {
                k % 2 ? f.page->redo() : f.page->undo();
            } else {
                f.page->card_by_id("a")->update_record(
                    [k](QVariantMap& r) { r.insert("title", QStringLiteral("款").repeated(k + 1)); });
                f.page->_mark_inline_model_dirty();
            }
        };
        qint64 now = 0;
        f.page->_autosave_wait.clock = [&now] { return now; };
        int saves = 0;
        connect(f.page.get(), &BoardWorkspace::board_saved, this, [&saves] { ++saves; });
        // The time of the first change the running wait covers; -1 while everything is saved.
        qint64 first_unsaved = -1;
        int saves_during = 0;
        // The test's time moves on by GAP_MS after each change and stands still otherwise. The
        // timer needs real time, so the loop waits for it just where it would have run out before
        // the next change.
        for (int k = 0; k < EDITS; ++k, now += GAP_MS) {
            if (first_unsaved < 0) first_unsaved = now;
            change();
            QVERIFY(f.page->autosave_timer->isActive());
            const int wait = f.page->autosave_timer->interval();
            // Time from the first unsaved change to the planned write. A change at 300 with the
            // usual 600 ms wait gives 300 + 600 - 0 = 900; further changes raise this until the
            // cap shortens the wait.
            const qint64 written_after = now + wait - first_unsaved;
            QVERIFY2(wait <= BOARD_AUTOSAVE_MS && written_after <= BOARD_AUTOSAVE_MAX_DELAY_MS,
                     qPrintable(QStringLiteral("change at %1 ms waits %2 ms").arg(now).arg(wait)));
            // The usual wait is only cut short where the cap needs it.
            QVERIFY2(wait == BOARD_AUTOSAVE_MS || written_after == BOARD_AUTOSAVE_MAX_DELAY_MS,
                     qPrintable(QStringLiteral("change at %1 ms waits %2 ms").arg(now).arg(wait)));
            if (k + 1 < EDITS && wait < GAP_MS) {
                // The wait ends before the next change comes: the timer runs out and writes.
                const int before = saves;
                QTRY_COMPARE_WITH_TIMEOUT(saves, before + 1, 10000);
                QVERIFY(!f.page->_dirty);
                // The write covered the change just made, so the next change starts a new period
                // with its own cap.
                first_unsaved = -1;
                ++saves_during;
            }
        }
        // A second write shows that the cap applies again after a save, not just once per stream.
        QVERIFY2(saves_during >= 2, qPrintable(QString::number(saves_during)));

        // After the stream, the usual wait writes the last change; the store then holds the page.
        QTRY_VERIFY_WITH_TIMEOUT(!f.page->_dirty, BOARD_AUTOSAVE_MS + 5000);
        // One line per card with id, title and x, taken from the page and from the store. Both
        // lists are sorted so that card order does not matter; a last change that was not written
        // shows up as a line that differs.
        QStringList shown;
        for (BoardCardItem* card : f.page->cards())
            shown << card->item_id() + QLatin1Char(' ') + card->record().value("title").toString() + QLatin1Char(' ') +
                         QString::number(card->pos().x());
        QStringList stored;
        for (const QVariantMap& item : f.store->items(f.board))
            stored << item.value("id").toString() + QLatin1Char(' ') + item.value("title").toString() +
                          QLatin1Char(' ') + QString::number(item.value("x").toDouble());
        shown.sort();
        stored.sort();
        QCOMPARE(stored, shown);
        if (edit == QLatin1String("new card")) QCOMPARE(stored.size(), 2 + EDITS);
    }

    void history_rules() {
        SessionFixture f;
        // A drag that ends where it started adds no state.
        f.page->_interaction_finished();
        QCOMPARE(f.page->_history.size(), 1);
        // The loaded state and 100 moves make 101 states. The history keeps 100, so x runs from 1
        // at index 0 to 100 at index 99.
        for (int i = 1; i <= 100; ++i) f.move("a", i);
        QCOMPARE(f.page->_history.size(), 100);
        // The loaded state (x 0) and the first move were dropped.
        QCOMPARE(f.page->_history.first().toList().first().toMap().value("x").toDouble(), 1.0);
        // Two steps back from x 100 give x 98. Moving b then discards the two undone states: 98
        // remain and the new one makes 99, so the redo further down finds nothing to restore.
        f.page->undo();
        f.page->undo();
        QCOMPARE(f.page->card_by_id("a")->pos().x(), 98.0);
        QVERIFY(f.page->redo_action->isEnabled());
        f.move("b", 500);
        QCOMPARE(f.page->_history.size(), 99);
        QVERIFY(!f.page->redo_action->isEnabled());
        f.page->redo();
        QCOMPARE(f.page->card_by_id("b")->pos().x(), 500.0);
    }

    void undo_to_the_first_state_stops() {
        SessionFixture f;
        f.move("a", 50);
        f.page->undo();
        QCOMPARE(f.page->card_by_id("a")->pos().x(), 0.0);
        QVERIFY(!f.page->undo_action->isEnabled());
        // One undo too many must leave the index at 0, since a lower one would point before the
        // first state.
        f.page->undo();
        QCOMPARE(f.page->_history_index, 0);
        QVERIFY(f.page->flush());
        QCOMPARE(f.stored_x("a"), 0.0);
    }

    // A history state is a list with one record map per card. QVariantMap shares its data until a
    // copy is changed, so reusing the map of an unchanged card keeps a long history small.
    // isSharedWith asks for the same data block; equal contents are not enough.
    void unchanged_records_stay_shared_between_states() {
        SessionFixture f;
        f.move("a", 10);
        const QVariantList first = f.page->_history.at(0).toList();
        const QVariantList second = f.page->_history.at(1).toList();
        // Card b did not change: both states hold the same data, not two copies.
        QVERIFY(first.at(1).toMap().isSharedWith(second.at(1).toMap()));
        QVERIFY(!first.at(0).toMap().isSharedWith(second.at(0).toMap()));
    }

    // A card whose id starts with pending- gets a lasting id at its first save. The references
    // must change in the same step: the column's child_ids, the child's container_id and the
    // container_id of the stored card a.
    void first_save_renames_pending_ids() {
        SessionFixture f;
        QVariantMap column = note("pending-1-0", 400);
        column.insert("item_type", "column");
        column.insert("child_ids", QVariantList{"pending-1-1", "a"});
        QVariantMap child = note("pending-1-1", 400, 60);
        child.insert("container_id", "pending-1-0");
        f.page->card_by_id("a")->update_record([](QVariantMap& r) { r.insert("container_id", "pending-1-0"); });
        f.page->_make_card(column);
        f.page->_make_card(child);
        f.page->_changed();
        // New ids consist of item, a time in nanoseconds since the epoch and an index, joined by
        // hyphens. This time is taken just before the save, so it is the lowest that a new id may
        // contain.
        const qint64 before =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        QVERIFY(f.page->flush());
        QList<BoardCardItem*> cards = f.page->cards();
        QString column_id, child_id;
        for (int i = 0; i < cards.size(); ++i) {
            const QString id = cards.at(i)->item_id();
            // The cards a and b keep their ids and are skipped here. The index in a new id must
            // match the card's place in cards(): with a and b at 0 and 1, the two new cards get 2
            // and 3.
            if (!id.startsWith("item-")) continue;
            const QStringList parts = id.split('-');
            QCOMPARE(parts.size(), 3);
            QVERIFY(parts.at(1).toLongLong() >= before);
            QCOMPARE(parts.at(2).toInt(), i);
            (cards.at(i)->item_type() == "column" ? column_id : child_id) = id;
        }
        QVERIFY(!column_id.isEmpty() && !child_id.isEmpty());
        const QVariantMap stored_column = f.page->card_by_id(column_id)->record();
        QCOMPARE(stored_column.value("child_ids").toList(), (QVariantList{child_id, "a"}));
        QCOMPARE(f.page->card_by_id(child_id)->record().value("container_id").toString(), column_id);
        QCOMPARE(f.page->card_by_id("a")->record().value("container_id").toString(), column_id);
        QVERIFY(f.stored_ids().contains(column_id));
        // Undo after the save must not bring the pending ids back.
        f.move("b", 300);
        f.page->undo();
        QVERIFY(f.page->card_by_id(column_id));
        QVERIFY(f.page->card_by_id(child_id));
        // The save has to rename the ids in the older states too, because undo rebuilds the cards
        // from them.
        for (const QVariant& state : f.page->_history)
            for (const QVariant& record : state.toList())
                QVERIFY(!record.toMap().value("id").toString().startsWith("pending-"));
        QVERIFY(f.page->flush());
        QVERIFY(f.stored_ids().contains(column_id));
    }

    // A failed save loses nothing: the page stays dirty and keeps the board with a at x 70. The
    // timer is not armed again, so the next attempt is left to the user's click. end_session saves
    // before it closes, and therefore returns false while the store refuses.
    void refused_save_and_retry_by_click() {
        SessionFixture f;
        f.refuse_writes();
        f.move("a", 70);
        QVERIFY(!f.page->flush());
        QCOMPARE(f.page->save_label->text(), QStringLiteral("保存失败（点击重试）"));
        QVERIFY(f.page->last_save_error.contains(QStringLiteral("未能保存，请刷新后重试")));
        QVERIFY(f.page->_dirty);
        QVERIFY(!f.page->autosave_timer->isActive());
        QVERIFY(!f.page->end_session());
        QCOMPARE(*f.page->board_id, f.board);
        QCOMPARE(f.page->card_by_id("a")->pos().x(), 70.0);
        f.accept_writes();
        QTest::mouseClick(f.page->save_label, Qt::LeftButton);
        QCOMPARE(f.page->save_label->text(), QStringLiteral("已保存"));
        QVERIFY(f.page->last_save_error.isEmpty());
        QCOMPARE(f.stored_x("a"), 70.0);
    }

    // open_board saves the current board before it leaves it. If that fails it throws, and the
    // unchanged serial shows that the old session goes on. Once rows are accepted, the same call
    // stores x 90 and loads the other, empty board.
    void switching_boards_keeps_unsaved_edits() {
        SessionFixture f;
        const QString other = f.store->create_board(QStringLiteral("另一个"));
        f.refuse_writes();
        f.move("a", 90);
        const int serial = f.page->_board_session_serial;
        QVERIFY_THROWS_EXCEPTION(BoardValidationError, f.page->open_board(other));
        QCOMPARE(*f.page->board_id, f.board);
        QCOMPARE(f.page->_board_session_serial, serial);
        QCOMPARE(f.page->card_by_id("a")->pos().x(), 90.0);
        QVERIFY(f.page->_dirty);
        f.accept_writes();
        f.page->open_board(other);
        QCOMPARE(f.stored_x("a"), 90.0);
        QCOMPARE(f.page->cards().size(), 0);
    }

    void recovery_offer_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("older snapshot") << "older";
        QTest::newRow("answered no") << "no";
        QTest::newRow("answered yes") << "yes";
        QTest::newRow("read-only") << "read-only";
    }
    // A snapshot is offered when it is newer than the board and the store can be written. It has a
    // at x 333 while the stored row has 0, so the position of a tells which version the page
    // shows. The page is opened late because the snapshot must exist by then.
    void recovery_offer() {
        QFETCH(QString, mode);
        SessionFixture f(false);
        QVariantList recovered = {note("a", 333), note("b", 200)};
        f.store->create_recovery_snapshot(f.board, recovered, false);
        if (mode == "older") f.store->update_board(f.board, {{"notes", "later"}});
        int asked = 0;
        DialogScript script;
        script.install();
        QString question;
        board_dialog_hooks().ask = [&](QWidget*, const QString& title, const QString& text) {
            ++asked;
            question = title + "|" + text;
            return mode == "yes";
        };
        const QString opened_before = f.store->board(f.board)->value("last_opened_at").toString();
        if (mode == "read-only") f.store->set_writable(false);
        f.page->open_board(f.board);
        QCOMPARE(asked, (mode == "no" || mode == "yes") ? 1 : 0);
        if (asked)
            QCOMPARE(question,
                     QStringLiteral("恢复灵感板编辑|发现未完成的灵感板编辑，是否恢复？\n恢复前会保留当前已保存版本。"));
        if (mode == "read-only") {
            // A writable opening renews last_opened_at; a read-only one must not write even that.
            QCOMPARE(f.store->board(f.board)->value("last_opened_at").toString(), opened_before);
            QVERIFY(!f.page->_dirty);
            QCOMPARE(f.stored_x("a"), 0.0);
            return;
        }
        if (mode == "yes") {
            QCOMPARE(f.page->card_by_id("a")->pos().x(), 333.0);
            QCOMPARE(f.page->save_label->text(), QStringLiteral("正在保存"));
            QSignalSpy saved(f.page.get(), &BoardWorkspace::board_saved);
            QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 5000);
            QCOMPARE(f.stored_x("a"), 333.0);
            // The version stored before the recovery is kept as a clean snapshot.
            const QVariantMap clean = *f.store->latest_recovery_snapshot(f.board, false);
            QCOMPARE(clean.value("is_clean").toInt(), 1);
            QCOMPARE(clean.value("payload").toMap().value("items").toList().first().toMap().value("x").toDouble(), 0.0);
            return;
        }
        QCOMPARE(f.page->card_by_id("a")->pos().x(), 0.0);
        QVERIFY(!f.page->_dirty);
        // Opening renewed the board, so the same snapshot is not offered again.
        f.page->open_board(f.board);
        QCOMPARE(asked, mode == "no" ? 1 : 0);
    }

    // No flush is called here: set_writable(false) itself saves the pending move before it locks
    // the page.
    void losing_write_permission_keeps_edits() {
        SessionFixture f;
        f.move("a", 44);
        f.page->set_writable(false);
        QCOMPARE(f.stored_x("a"), 44.0);
        QCOMPARE(f.page->card_by_id("a")->pos().x(), 44.0);
        QVERIFY(!f.page->_dirty);
        QCOMPARE(f.page->readonly_label->text(), BOARD_READ_ONLY_TEXT);
        QVERIFY(!(f.page->card_by_id("a")->flags() & QGraphicsItem::ItemIsMovable));
        // Read-only: changes and undo do nothing.
        f.move("a", 1);
        QVERIFY(!f.page->_dirty);
    }

    // When the save before the lock fails, the edit goes into a recovery snapshot with x 55, the
    // page returns to the stored x 0 and the notice carries the error.
    void losing_write_permission_after_a_failed_save_leaves_a_recovery() {
        SessionFixture f;
        f.refuse_writes();
        f.move("a", 55);
        f.page->set_writable(false);
        QVERIFY(f.page->notice_label->text().contains(QStringLiteral("未能保存，请刷新后重试")));
        QCOMPARE(f.page->card_by_id("a")->pos().x(), 0.0);
        const QVariantMap snapshot = *f.store->latest_recovery_snapshot(f.board, true);
        QCOMPARE(snapshot.value("payload").toMap().value("items").toList().first().toMap().value("x").toDouble(), 55.0);
        // The next writable opening offers it.
        f.page->set_writable(true);
        f.accept_writes();
        DialogScript script;
        script.install();
        bool asked = false;
        board_dialog_hooks().ask = [&](QWidget*, const QString&, const QString&) { return asked = true; };
        f.page->open_board(f.board);
        QVERIFY(asked);
        QCOMPARE(f.page->card_by_id("a")->pos().x(), 55.0);
    }

    // Abandoning ends the session without a save, so the store keeps x 0. The new file stays
    // although no card names it; an ordinary close would remove it, as the next test shows.
    void abandon_drops_the_change_and_keeps_new_files() {
        SessionFixture f;
        const QString name = f.stored({"new.png"}).first();
        f.page->_session_clipboard_attachments.insert(name);
        f.move("a", 12);
        const int serial = f.page->_board_session_serial;
        f.page->abandon_session();
        QVERIFY(!f.page->board_id);
        QCOMPARE(f.page->_board_session_serial, serial + 1);
        QCOMPARE(f.stored_x("a"), 0.0);
        QVERIFY(f.page->cards().isEmpty());
        QVERIFY(f.page->_history.isEmpty());
        QCOMPARE(f.page->board_title_label->text(), BOARD_NOT_OPEN_TEXT);
        QVERIFY(f.attachment_exists(name));
    }

    void closing_removes_unreferenced_session_files() {
        SessionFixture f;
        const QStringList names = f.stored({"kept.png", "dropped.png"});
        f.page->_session_clipboard_attachments = {names.at(0), names.at(1)};
        f.page->card_by_id("a")->update_record([&](QVariantMap& r) { r.insert("attachment_path", names.at(0)); });
        f.page->_changed();
        QVERIFY(f.page->end_session());
        QVERIFY(f.attachment_exists(names.at(0)));
        QVERIFY(!f.attachment_exists(names.at(1)));
        QVERIFY(!f.page->board_id);
    }

    // Text typed in the property panel can still be waiting in this callback when the session
    // ends. end_session must run it before saving, or the title would be lost. The captured card
    // is still valid then, because the cards have not yet been taken off the page.
    void pending_panel_text_is_committed_first() {
        SessionFixture f;
        BoardCardItem* card = f.page->card_by_id("b");
        f.page->_pending_property_commit = [&f, card] {
            card->update_record([](QVariantMap& r) { r.insert("title", QStringLiteral("皮料")); });
            f.page->_changed();
        };
        QVERIFY(f.page->end_session());
        for (const QVariantMap& item : f.store->items(f.board))
            if (item.value("id") == "b") QCOMPARE(item.value("title").toString(), QStringLiteral("皮料"));
    }

    // The flush stores the gallery with one picture, so undo has to restore g2 after a save
    // without it. close_session then saves both pictures and leaves the cards on the page, where
    // their records can still be read.
    void undo_after_a_gallery_edit_brings_the_picture_back() {
        SessionFixture f(false);
        const QStringList names = f.stored({"g1.png", "g2.png"});
        const QVariantList gallery = {descriptor_of(names[0], "g1"), descriptor_of(names[1], "g2")};
        f.store->add_items(f.board, {QVariantMap{{"id", "c"},
                                                 {"item_type", "competitor"},
                                                 {"title", "c"},
                                                 {"x", 0.0},
                                                 {"y", 0.0},
                                                 {"width", 280.0},
                                                 {"height", 400.0},
                                                 {"structured_data", QVariantMap{{"style_images", gallery}}}}});
        f.page->open_board(f.board);
        f.page->_delete_card_image(f.page->card_by_id("c"), {"style_images", 1});
        QVERIFY(f.page->flush());
        f.page->undo();
        QVERIFY(f.page->close_session());
        auto stored_gallery = [&f] {
            for (const QVariantMap& item : f.store->items(f.board))
                if (item.value("id") == "c")
                    return item.value("structured_data").toMap().value("style_images").toList();
            return QVariantList{};
        };
        QCOMPARE(stored_gallery().size(), 2);
        QCOMPARE(
            f.page->card_by_id("c")->record().value("structured_data").toMap().value("style_images").toList().size(),
            2);
        // The file was not discarded when the session closed: the restored card names it.
        QVERIFY(f.attachment_exists(names[1]));
    }

    void prepare_for_destruction_runs_once() {
        SessionFixture f;
        f.page->prepare_for_destruction();
        QVERIFY(f.page->_disposing);
        QVERIFY(!f.page->recovery_timer->isActive());
        f.page->recovery_timer->start();
        f.page->prepare_for_destruction();
        // The second call did nothing: it did not stop the timer again.
        QVERIFY(f.page->recovery_timer->isActive());
    }
};

QTEST_MAIN(TestSession)
#include "tst_session.moc"
