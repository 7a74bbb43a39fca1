/*
 * Drives a real main window with simulated keys, clicks and pastes and checks when an edit reaches
 * its store, what the editor shows afterwards and what happens when the write fails. Fixture
 * builds a data root, a window and one selected asset, and puts triggers into the library's
 * database that count updates or refuse them; AnsweringWindow replies to the two questions about
 * failed saves in place of a dialog. TypingField gives the asset fields, file notes and quick note
 * one shape, so the same test body can run on them. Stored values are read through separate
 * connections or objects, then compared with the editor, the window's flags and its timers.
 */
#include <functional>
#include <memory>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QTest>

#include "app/main_window.h"
#include "capture/capture_service.h"
#include "core/atomic_file.h"
#include "file_library/file_library.h"
#include "file_library/file_library_page.h"
#include "file_library/file_library_widgets.h"
#include "library/ui_preferences.h"
#include "library/library_repository.h"
#include "library_window_fixture.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/details_panel.h"

using namespace qimu;

namespace {

using test::at;

// A window whose close-time question is answered by the test.
class AnsweringWindow : public QimuWindow {
public:
    using QimuWindow::CloseFailureChoice;
    explicit AnsweringWindow(const QString& root) : QimuWindow({}, nullptr, at(root)) {}
    // Counts only the question asked at close; the one asked before other assets are shown has its
    // own counter, so a test can tell which of the two came up.
    int questions = 0;
    // The answer to a failed save before other assets are shown; `before_answer` runs first.
    int autosave_questions = 0;
    // Holds for one question only: it falls back to Cancel after use, so a test that expects Retry
    // or Discard has to set it before the step that asks.
    CloseFailureChoice autosave_answer = CloseFailureChoice::Cancel;
    // Unlike the answer, the hook is not cleared after use and would run again at a second
    // question.
    std::function<void()> before_answer;

protected:
    // Reached when a failed save stands in the way of showing other assets. The error text is
    // ignored here; tests read the status line for it instead.
    CloseFailureChoice _ask_after_autosave_failure(const QString&) override {
        ++autosave_questions;
        // The hook runs before the answer is read and returned, so with Retry the fault is already
        // gone when the window tries to save again.
        if (before_answer) before_answer();
        const CloseFailureChoice answer = autosave_answer;
        autosave_answer = CloseFailureChoice::Cancel;  // a second question is answered by staying
        return answer;
    }

public:
    // The user chooses to stay open, unless a test gives another answer; `before_close_answer`
    // runs first.
    CloseFailureChoice close_answer = CloseFailureChoice::Cancel;
    // Kept apart from `before_answer`, so that repairing the fault for one question does not also
    // repair it for the other.
    std::function<void()> before_close_answer;
    // The texts handed to the latest close question, kept so that a test can check what the user
    // would have been told.
    QString asked_what, asked_error;

protected:
    // Records the question first and runs the hook after that, so the stored texts describe the
    // failure as it was before the hook repaired anything.
    CloseFailureChoice _ask_after_close_save_failure(const QString& what, const QString& error) override {
        ++questions;
        asked_what = what;
        asked_error = error;
        if (before_close_answer) before_close_answer();
        const CloseFailureChoice answer = close_answer;
        // Falls back to Cancel, so if the window asks again after a failed Retry it stays open
        // instead of getting Retry without end.
        close_answer = CloseFailureChoice::Cancel;
        return answer;
    }
};

// One asset shown in the details panel, with a write counter and a switch that makes writes fail,
// both as triggers in the library's own database.
struct Fixture {
    // Declared before the window because members are destroyed in reverse order: the window is
    // gone before the data root it works in.
    test::TempDataRoot root;
    std::unique_ptr<AnsweringWindow> window;
    qint64 asset = 0;

    // The asset is inserted before the triggers exist, so nothing the import does is counted.
    // Tests that expect exactly one write also rely on the final `show_asset` writing nothing to
    // the asset's row.
    Fixture() {
        window = std::make_unique<AnsweringWindow>(root.path());
        const QString image = root.file("bag.png");
        QImage(4, 4, QImage::Format_RGB32).save(image);
        asset = window->library()->insert_imported_asset(image, QStringLiteral("托特包"), QStringLiteral("h1"),
                                                         QStringLiteral("bag.png"));
        sql("CREATE TABLE probe_writes(asset_id INTEGER)");
        // Used as a switch: the refusing trigger asks only whether a row exists, so inserting any
        // row turns the fault on and deleting the rows turns it off. The flag's value is not read.
        sql("CREATE TABLE probe_fail(flag INTEGER)");
        // SQLite runs a trigger once per changed row, so an UPDATE touching two assets adds two
        // rows to the count. The triggers are stored in the database file and not made TEMP,
        // because they have to fire for the window's connection and not just for the one that
        // created them.
        sql("CREATE TRIGGER probe_count AFTER UPDATE ON inspirations "
            "BEGIN INSERT INTO probe_writes VALUES (NEW.id); END");
        // RAISE(ABORT) undoes the statement and reports the given text as its error, so a refused
        // update leaves the row unchanged and adds nothing to the count. Only UPDATE is refused: a
        // test can still insert or delete assets while the fault is on.
        sql("CREATE TRIGGER probe_refuse BEFORE UPDATE ON inspirations WHEN EXISTS (SELECT 1 FROM probe_fail) "
            "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
        show_asset();
    }

    // Selected the way a user selects it, so that every reload keeps it in the panel.
    void show_asset() {
        window->refresh_library({asset});
        // Guards every later check: typing into the panel means nothing unless it shows this
        // asset. QCOMPARE leaves by a plain return, so this helper has to stay void.
        QCOMPARE(window->details->record_id(), std::optional<qint64>(asset));
    }

    // Opens a connection of its own and closes it on return. Without an explicit transaction each
    // statement is committed at once, so the window meets the change in its next statement. A
    // failing statement throws, as SQLiteCpp does for errors.
    void sql(const char* statement) const {
        SQLite::Database db(window->library()->database_path.toStdString(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }
    // Counts committed updates since the triggers were made, including those a test makes itself
    // through `sql` or the repository. Tests that prepare data that way therefore compare with a
    // count taken beforehand.
    int writes() const {
        SQLite::Database db(window->library()->database_path.toStdString(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM probe_writes").getInt();
    }
    // The stored column as SQLite has it: null stays null.
    QVariant column(const QString& name) const {
        SQLite::Database db(window->library()->database_path.toStdString(), SQLite::OPEN_READONLY);
        // A column name cannot be bound as a parameter, so it is put into the text; pass only
        // names of real columns. The id is bound as usual.
        SQLite::Statement q(db, QStringLiteral("SELECT %1 FROM inspirations WHERE id = ?").arg(name).toStdString());
        q.bind(1, static_cast<int64_t>(asset));
        // A missing row and a null column both give an invalid QVariant, whose `toString` is
        // empty. A caller comparing with an empty string therefore accepts null, empty text and a
        // deleted asset alike.
        if (!q.executeStep() || q.getColumn(0).isNull()) return {};
        return QString::fromStdString(q.getColumn(0).getString());
    }
    // The answer to the question after a failed save: 0 retries once the fault is gone, 1 discards
    // the edit, 2 cancels.
    void answer_failed_save_with(int answer) {
        using C = AnsweringWindow::CloseFailureChoice;
        window->autosave_answer = answer == 0 ? C::Retry : answer == 1 ? C::Discard : C::Cancel;
        // The fault is lifted only from within the question, not before it. Lifting it earlier
        // would let the window's own new attempt succeed and the question would never be asked.
        if (answer == 0) window->before_answer = [this] { sql("DELETE FROM probe_fail"); };
    }
    QLineEdit* line(const char* key) const { return window->details->line_field(QString::fromLatin1(key)); }
    QString status() const { return window->statusBar()->currentMessage(); }

    // A file in the file library, shown in the page's details panel.
    QString shown_file(const QString& notes) {
        // The notes are stored before the page is opened and refreshed, so the panel loads them as
        // existing text and not as an edit. The refresh with the id is what selects the file.
        FileLibraryRepository* files = window->file_library();
        const QString source = test::write_file(root.file("sources/pattern.txt"), "pattern");
        // `value(0)` gives an empty id when nothing was imported, instead of reading past the end;
        // callers then notice through their check of the panel's record id.
        const QString id = files->import_files({source}).imported_ids.value(0);
        FileDetailUpdate update;
        update.notes = notes;
        files->update_file(id, update);
        window->_open_file_library_page(QStringLiteral("files:all"));
        window->file_library_page_widget()->refresh(QStringList{id});
        return id;
    }
    QString file_notes(const QString& id) const {
        SQLite::Database db(window->file_library()->database_path().toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT notes FROM managed_files WHERE id = ?");
        q.bind(1, id.toStdString());
        // A missing file gives a null string, which compares equal to empty notes.
        return q.executeStep() ? QString::fromStdString(q.getColumn(0).getString()) : QString();
    }
    // The quick note as its file holds it.
    QString stored_quick_note() const {
        // Reads through a new object on the same path instead of asking the window's own one,
        // which may hold text it failed to write.
        return UiPreferences(window->ui_preferences()->path()).get(QStringLiteral("quick_note"));
    }
};

// A text field that saves while the user types: its editor, how to read what its store holds,
// and whether that store trims the ends.
struct TypingField {
    // None of these pointers is owned: they point into the Fixture's window, and `stored` refers
    // to the Fixture itself, so a TypingField must not outlive it. A null editor means the set-up
    // failed.
    QWidget* editor = nullptr;
    std::function<QString()> stored;
    bool trimmed_store = false;
    QTimer* timer = nullptr;
    AutosaveWait* wait = nullptr;
};

// `name` is "asset:<key>", "file:notes" or "quick note"; `existing` is stored and shown first.
TypingField typing_field(Fixture& f, const QString& name, const QString& existing) {
    // Each branch stores `existing` first and then shows it, so the test starts from a field whose
    // text and store agree. The kind is taken from the name, and anything unknown is treated as
    // the quick note.
    TypingField field;
    if (name.startsWith(QLatin1String("asset:"))) {
        // Skips the six characters of the prefix: "asset:name" gives "name", which serves both as
        // the field's key in the panel and as its column in the database.
        const QString key = name.mid(6);
        f.window->library()->update(f.asset, {{key, existing}});
        f.show_asset();
        // Notes are a multi-line editor with an accessor of their own; the other keys are one-line
        // fields. The cast gives both arms of the conditional a common pointer type.
        field.editor = key == QLatin1String("notes") ? static_cast<QWidget*>(f.window->details->notes())
                                                     : f.window->details->line_field(key);
        field.stored = [&f, key] { return f.column(key).toString(); };
        // Asset text is compared in trimmed form, while the file notes and the quick note are
        // expected back exactly as typed.
        field.trimmed_store = true;
        field.timer = f.window->autosave_timer();
        field.wait = &f.window->details_autosave_wait;
    } else if (name == QLatin1String("file:notes")) {
        const QString id = f.shown_file(existing);
        FileDetailsPanel* panel = f.window->file_library_page_widget()->details_panel();
        // Stands in for QVERIFY, whose plain return does not compile in a function with a result.
        // The empty field makes the caller's check of `editor` fail.
        if (panel->record_id() != id) return {};
        field.editor = panel->findChild<QPlainTextEdit*>(QStringLiteral("fileDetailNotes"));
        field.stored = [&f, id] { return f.file_notes(id); };
        field.timer = panel->save_timer();
        field.wait = &panel->save_wait;
    } else {
        f.window->quick_note_edit->setText(existing);
        // Changing the text can start the wait as an edit would. Stopping the timer and saving
        // directly puts `existing` in the file with no wait left over that could later pass for
        // the test's own. `setText` has also cleared the undo history, so any undo found later
        // comes from typed keys.
        f.window->quick_note_timer()->stop();
        f.window->_save_quick_note();
        field.editor = f.window->quick_note_edit;
        field.stored = [&f] { return f.stored_quick_note(); };
        field.timer = f.window->quick_note_timer();
        field.wait = &f.window->quick_note_wait;
    }
    return field;
}

// Expects a QLineEdit or a QPlainTextEdit, like the three helpers after it: whatever is not the
// first is taken to be the second without a check.
QString text_of(QWidget* editor) {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) return line->text();
    return qobject_cast<QPlainTextEdit*>(editor)->toPlainText();
}

int caret_of(QWidget* editor) {
    // Both kinds count the caret in UTF-16 units from the start of the text, so tests can compare
    // it with `QString::size` for either editor.
    if (auto* line = qobject_cast<QLineEdit*>(editor)) return line->cursorPosition();
    return qobject_cast<QPlainTextEdit*>(editor)->textCursor().position();
}

bool undo_available(QWidget* editor) {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) return line->isUndoAvailable();
    // A plain text editor keeps its undo history in its document, so the question goes there and
    // not to the widget.
    return qobject_cast<QPlainTextEdit*>(editor)->document()->isUndoAvailable();
}

void put_caret(QWidget* editor, bool at_start) {
    editor->setFocus();
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        // Setting the position also drops any selection, so the keys that follow are inserted and
        // do not replace text.
        line->setCursorPosition(at_start ? 0 : int(line->text().size()));
        return;
    }
    auto* notes = qobject_cast<QPlainTextEdit*>(editor);
    // `textCursor` returns a copy: moving it changes nothing on screen until it is handed back
    // with `setTextCursor`.
    QTextCursor cursor = notes->textCursor();
    cursor.movePosition(at_start ? QTextCursor::Start : QTextCursor::End);
    notes->setTextCursor(cursor);
}

}  // namespace

// Each test function builds its own Fixture, again for every data row, so no window, database or
// fault switch carries over from one run to the next. A slot whose name ends in `_data` fills the
// table for the slot of the same name without it.
class TestMainWindowAutosave : public QObject {
    Q_OBJECT
private slots:
    void typing_is_written_by_the_wait_data();
    void typing_is_written_by_the_wait();
    void favorite_toggle_updates_card_in_place_data();
    void favorite_toggle_updates_card_in_place();
    void rating_change_saves_at_once();
    void failed_save_keeps_the_edit_data();
    void failed_save_keeps_the_edit();
    void notes_only_edit_writes_only_notes();
    void read_only_switch_drops_pending_edit();
    void close_writes_pending_edit();
    void close_stays_open_when_save_fails_data();
    void close_stays_open_when_save_fails();
    void failed_edit_asks_before_another_asset_data();
    void failed_edit_asks_before_another_asset();
    void reload_keeps_failed_edit();
    void capture_during_failed_save_asks_data();
    void capture_during_failed_save_asks();
    void save_keeps_what_is_typed_data();
    void save_keeps_what_is_typed();
    void stream_is_written_within_the_cap_data();
    void stream_is_written_within_the_cap();
    void outside_change_is_shown_data();
    void outside_change_is_shown();
    void edit_stays_shown_outside_the_filter_data();
    void edit_stays_shown_outside_the_filter();
    void leaving_before_the_wait_follows_the_filter_data();
    void leaving_before_the_wait_follows_the_filter();
    void pasted_lines_become_one_line_data();
    void pasted_lines_become_one_line();
};

void TestMainWindowAutosave::typing_is_written_by_the_wait_data() {
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("gap_ms");
    // Writes made while the keys still come, before the one after the last key.
    QTest::addColumn<int>("writes_while_typing");
    // Each key restarts the wait, so a burst is written once, 600 ms after its last key.
    QTest::newRow("burst: five keys 200 ms apart") << 5 << 200 << 0;
    // Steady typing never leaves 600 ms free: it is still written every 2 s.
    QTest::newRow("stream: a key every 300 ms for 8 s") << 26 << 300 << 3;
}

// The window reads the test's clock, and the test lets the timer run out only where the wait it
// was given ends before the next key: what is checked does not depend on how busy the machine is.
void TestMainWindowAutosave::typing_is_written_by_the_wait() {
    QFETCH(int, keys);
    QFETCH(int, gap_ms);
    QFETCH(int, writes_while_typing);
    Fixture f;
    qint64 now = 0;
    // Replaced before the first key, so that the start of the unsaved period and the time of each
    // key are taken from the same clock. Only the length of the wait comes from it; the QTimer
    // itself still runs in real time.
    f.window->details_autosave_wait.clock = [&now] { return now; };
    QString typed;
    // The time of the oldest key not yet written, or -1 when everything is stored. The test keeps
    // its own account of it to check the cap independently of the window.
    qint64 first_unsaved = -1;
    int written = 0;
    for (int k = 0; k < keys; ++k, now += gap_ms) {
        if (first_unsaved < 0) first_unsaved = now;
        typed += QChar(u'A' + k);
        // Sends only the newest letter, and the text grows by one distinct letter per key.
        // Twenty-six keys use up A to Z.
        QTest::keyClicks(f.line("series"), typed.right(1));
        QVERIFY(f.window->_autosave_dirty);
        QCOMPARE(f.window->details->save_status_label()->text(), QStringLiteral("正在保存…"));
        QVERIFY(f.window->autosave_timer()->isActive());
        const int wait = f.window->autosave_timer()->interval();
        // How old the oldest unsaved key will be when this wait ends; this is the figure the cap
        // limits.
        const qint64 written_after = now + wait - first_unsaved;
        QVERIFY2(wait <= AUTOSAVE_DEBOUNCE_MS && written_after <= AUTOSAVE_MAX_DELAY_MS,
                 qPrintable(QStringLiteral("key at %1 ms waits %2 ms").arg(now).arg(wait)));
        // The usual wait is only cut short where the cap needs it.
        QVERIFY2(wait == AUTOSAVE_DEBOUNCE_MS || written_after == AUTOSAVE_MAX_DELAY_MS,
                 qPrintable(QStringLiteral("key at %1 ms waits %2 ms").arg(now).arg(wait)));
        // In the stream row the key at 1500 ms gets 500 ms (1500 + 500 = 2000), which still
        // outlasts the gap of 300. The key at 1800 ms gets only 200 ms, so the write falls before
        // the next key. A new period starts at 2100, and the same happens at 3900 and 6000 ms,
        // which makes three writes. The last key is left out because nothing follows it; its wait
        // is checked after the loop.
        if (k + 1 < keys && wait < gap_ms) {
            // The wait ends before the next key: the timer runs out and writes what is typed so far.
            QTRY_COMPARE_WITH_TIMEOUT(f.writes(), written + 1, 10000);
            ++written;
            QCOMPARE(f.column("series").toString(), typed);
            QVERIFY(!f.window->_autosave_dirty);
            QCOMPARE(f.window->details->save_status_label()->text(), QStringLiteral("已保存"));
            // The next key opens a new unsaved period, so the cap is measured from that key and
            // not from the start of the typing.
            first_unsaved = -1;
        }
    }
    QCOMPARE(written, writes_while_typing);
    // The loop counts the writes it waited for, the trigger counts all of them. Comparing both
    // with the expected number shows that no extra write slipped in between.
    QCOMPARE(f.writes(), writes_while_typing);
    // The last key is still unsaved in both rows. In the stream row its period began at 6300 ms,
    // so at 7500 ms the full 600 ms fit under the cap (7500 + 600 - 6300 = 1800).
    QVERIFY(f.window->_autosave_dirty);
    QCOMPARE(f.window->details->save_status_label()->text(), QStringLiteral("正在保存…"));

    // Once the keys stop, the running wait writes the rest. The window's status line is shared
    // with the image index working in the background, so what it showed is read, not what it
    // shows by now.
    QSignalSpy shown(f.window->statusBar(), &QStatusBar::messageChanged);
    QTRY_COMPARE_WITH_TIMEOUT(f.writes(), writes_while_typing + 1, 10000);
    QCOMPARE(f.column("series").toString(), typed);
    QVERIFY(!f.window->_autosave_dirty);
    QCOMPARE(f.window->details->save_status_label()->text(), QStringLiteral("已保存"));
    // Each entry of the spy is the argument list of one signal, with the message as its first
    // argument. Searching all entries finds the message even if another one replaced it at once.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(shown.cbegin(), shown.cend(),
                                         [](const QList<QVariant>& args) {
                                             return args.value(0).toString() == QStringLiteral("素材资料已自动保存");
                                         }),
                             10000);
    // No second write is waiting.
    QVERIFY(!f.window->autosave_timer()->isActive());
    // Lets queued events run before counting again, so that a second save posted by the first one
    // would show up here.
    QVERIFY(test::drain_events());
    QCOMPARE(f.writes(), writes_while_typing + 1);
}

void TestMainWindowAutosave::favorite_toggle_updates_card_in_place_data() {
    QTest::addColumn<QString>("nav");
    QTest::addColumn<bool>("in_place");
    QTest::newRow("all view") << QStringLiteral("all") << true;
    // Whether an asset belongs in this view depends on the very field being changed, so the list
    // has to be loaded again instead of one card being updated.
    QTest::newRow("favorite view reloads") << QStringLiteral("favorite") << false;
}

void TestMainWindowAutosave::favorite_toggle_updates_card_in_place() {
    QFETCH(QString, nav);
    QFETCH(bool, in_place);
    Fixture f;
    // Set directly and without a reload, so the marker added next and the card looked up below
    // stay in place until the toggle itself changes something.
    f.window->current_nav = nav;
    // A field only the loaded record has: it survives an in-place update and vanishes on a reload.
    f.window->records_by_id[f.asset].insert(QStringLiteral("probe_marker"), 1);
    AssetCard* card = f.window->grid->card_for_asset(f.asset);
    QVERIFY(card);

    // Changing the box saves synchronously: the checks below follow without waiting for a timer or
    // for events.
    f.window->details->favorite()->setChecked(true);

    QCOMPARE(f.writes(), 1);
    QCOMPARE(f.column("favorite").toString(), QStringLiteral("1"));
    QCOMPARE(f.window->records_by_id.value(f.asset).contains(QStringLiteral("probe_marker")), in_place);
    QCOMPARE(f.window->records_by_id.value(f.asset).value(QStringLiteral("favorite")).toInt(), 1);
    if (in_place) {
        // Compares addresses: the same card widget must still be there, not a new one built for
        // the same asset.
        QCOMPARE(f.window->grid->card_for_asset(f.asset), card);
        QCOMPARE(card->record().value(QStringLiteral("favorite")).toInt(), 1);
        QCOMPARE(f.window->visible_records.value(0).value(QStringLiteral("favorite")).toInt(), 1);
    }
    // The count beside the navigation entry has to follow the toggle in both views, whether or not
    // the list was reloaded.
    QTreeWidgetItem* favorites = f.window->_find_navigation_item(QStringLiteral("favorite"));
    QVERIFY(favorites);
    QCOMPARE(favorites->text(1), QStringLiteral("1"));
}

void TestMainWindowAutosave::rating_change_saves_at_once() {
    Fixture f;
    auto* rating = f.window->details->rating();
    // Chosen by the item's data, which is the value the column is compared with below, and not by
    // its visible text.
    rating->setCurrentIndex(rating->findData(QStringLiteral("A")));
    QCOMPARE(f.writes(), 1);
    // An immediate save must leave no wait running, or the same change would be written a second
    // time.
    QVERIFY(!f.window->autosave_timer()->isActive());
    QCOMPARE(f.column("rating").toString(), QStringLiteral("A"));
}

void TestMainWindowAutosave::failed_save_keeps_the_edit_data() {
    QTest::addColumn<bool>("deleted");
    QTest::newRow("asset deleted meanwhile") << true;
    QTest::newRow("database refuses the write") << false;
}

void TestMainWindowAutosave::failed_save_keeps_the_edit() {
    QFETCH(bool, deleted);
    Fixture f;
    if (deleted) {
        // An UPDATE that matches no row is not an error for SQLite, so the refusing trigger could
        // not simulate this case: the window itself has to notice that the asset is gone.
        f.sql("DELETE FROM inspirations");
    } else {
        f.sql("INSERT INTO probe_fail VALUES (1)");
    }
    QTest::keyClicks(f.line("client"), QStringLiteral("Mira"));
    // Flushes directly instead of waiting for the timer. False means the edit is still unsaved,
    // and the window must go on holding both the text and the id it belongs to.
    QVERIFY(!f.window->_flush_pending_autosave());

    QVERIFY(f.window->_autosave_dirty);
    QCOMPARE(f.window->_autosave_record_id, std::optional<qint64>(f.asset));
    QCOMPARE(f.line("client")->text(), QStringLiteral("Mira"));
    QCOMPARE(f.window->details->save_status_label()->text(), QStringLiteral("保存失败，请重试"));
    // The middle of the message is the reason and differs between the rows, so only its fixed ends
    // are compared here; the deleted asset has its complete text checked below.
    QVERIFY(f.status().startsWith(QStringLiteral("自动保存失败：")));
    QVERIFY(f.status().endsWith(QStringLiteral("（详情已保留）")));
    if (deleted) {
        QCOMPARE(f.status(), QStringLiteral("自动保存失败：要保存的素材已不存在。（详情已保留）"));
        // Nothing is left to retry against, since the row no longer exists.
        return;
    }
    // The next flush tries again and, with the database back, stores the kept text.
    f.sql("DELETE FROM probe_fail");
    QVERIFY(f.window->_flush_pending_autosave());
    QCOMPARE(f.column("client").toString(), QStringLiteral("Mira"));
    QVERIFY(!f.window->_autosave_dirty);
}

void TestMainWindowAutosave::notes_only_edit_writes_only_notes() {
    Fixture f;
    // Stored forms the panel shows differently: empty model number and description (the panel
    // offers stand-ins), a legacy rating score, untrimmed text.
    f.sql(
        "UPDATE inspirations SET model_no = '', description = '', style_tags = '复古', rating = '4', "
        "name = ' 托特包 '");
    // Reloads so that the window's record holds these stored forms. The comparison of fields below
    // runs between that record and what the panel shows.
    f.show_asset();
    // The preparing UPDATE has already fired the counting trigger, so the save is measured against
    // this number and not against zero.
    const int before = f.writes();

    f.window->details->notes()->setFocus();
    QTest::keyClicks(f.window->details->notes(), QStringLiteral("new buckle"));
    // The panel shows several fields differently from how they are stored. Comparing the raw texts
    // would report those as edits too, and the save would then overwrite values the user never
    // touched.
    const QSet<QString> changed =
        QimuWindow::_detail_changed_fields(f.window->records_by_id.value(f.asset), f.window->details->values());
    QCOMPARE(changed, QSet<QString>{QStringLiteral("notes")});
    QVERIFY(f.window->_flush_pending_autosave());

    QCOMPARE(f.writes(), before + 1);
    QCOMPARE(f.column("notes").toString(), QStringLiteral("new buckle"));
    QCOMPARE(f.column("model_no").toString(), QString());
    QCOMPARE(f.column("description").toString(), QString());
    QCOMPARE(f.column("rating").toString(), QStringLiteral("4"));
    QCOMPARE(f.column("name").toString(), QStringLiteral(" 托特包 "));
}

void TestMainWindowAutosave::read_only_switch_drops_pending_edit() {
    Fixture f;
    QTest::keyClicks(f.line("hardware"), QStringLiteral("brass"));
    QVERIFY(f.window->_autosave_dirty);
    // The flag alone is only a value; `_apply_write_mode` is the call that brings the window in
    // line with it. The edit is already pending at this point, which is the case under test.
    f.window->read_only = true;
    f.window->_apply_write_mode();
    // The pending wait runs out and finds nothing it may write.
    QTRY_VERIFY(!f.window->autosave_timer()->isActive());
    QVERIFY(test::drain_events());
    // Zero is the right base here because this test makes no update of its own after the triggers
    // were created.
    QCOMPARE(f.writes(), 0);
    QVERIFY(!f.window->_autosave_dirty);
    QCOMPARE(f.column("hardware").toString(), QString());
}

void TestMainWindowAutosave::close_writes_pending_edit() {
    Fixture f;
    QTest::keyClicks(f.line("element"), QStringLiteral("tassel"));
    // Makes sure the edit is still waiting, so that the write counted below can only come from
    // closing.
    QVERIFY(f.window->autosave_timer()->isActive());
    // `close` returns true only when the window accepted the close event, so this also shows that
    // the pending save did not hold it back.
    QVERIFY(f.window->close());
    QCOMPARE(f.writes(), 1);
    QCOMPARE(f.column("element").toString(), QStringLiteral("tassel"));
    QCOMPARE(f.window->questions, 0);
}

void TestMainWindowAutosave::close_stays_open_when_save_fails_data() {
    QTest::addColumn<QString>("edit");
    // 0 retries once the fault is gone, 1 discards, 2 cancels.
    QTest::addColumn<int>("answer");
    QTest::newRow("资料详情, cancelled") << "details" << 2;
    QTest::newRow("临时备忘, cancelled") << "quick note" << 2;
    QTest::newRow("临时备忘, retried") << "quick note" << 0;
    QTest::newRow("临时备忘, discarded") << "quick note" << 1;
}

// An edit that cannot be written is asked about before the window closes: the details by the
// library's refusal, the quick note by a folder where its settings file's temporary copy goes.
void TestMainWindowAutosave::close_stays_open_when_save_fails() {
    QFETCH(QString, edit);
    QFETCH(int, answer);
    Fixture f;
    // Shown for real, because the checks on `isVisible` after a refused close would mean nothing
    // for a window that was never on screen.
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    using C = AnsweringWindow::CloseFailureChoice;
    f.window->close_answer = answer == 0 ? C::Retry : answer == 1 ? C::Discard : C::Cancel;
    if (edit == "details") {
        f.sql("INSERT INTO probe_fail VALUES (1)");
        QTest::keyClicks(f.line("element"), QStringLiteral("tassel"));
        // The details are still within their wait here, so it is the attempt made by closing that
        // fails and leads to the question.
        QVERIFY(!f.window->close());
        QCOMPARE(f.window->questions, 1);
        QVERIFY(f.window->isVisible());
        QVERIFY(f.window->_autosave_dirty);
        QCOMPARE(f.line("element")->text(), QStringLiteral("tassel"));
        return;
    }
    const QString settings = f.window->ui_preferences()->path();
    // The exact bytes before the edit, so that the cancelled and the discarded row can show that
    // the settings file was not touched at all.
    const QByteArray settings_before = test::read_file(settings);
    const QString blocker = default_temp_path(settings);
    // With a folder at that path the temporary file cannot be created, so the save fails before
    // the settings file itself is replaced.
    QVERIFY(QDir().mkpath(blocker));
    // Takes a copy of the path. `rmdir` removes only an empty folder, which this one is, and the
    // retry that follows finds the path free.
    if (answer == 0) f.window->before_close_answer = [blocker] { QDir().rmdir(blocker); };
    QTest::keyClicks(f.window->quick_note_edit, QStringLiteral("QN-PENDING"));
    // Its wait runs out and the write fails: the status bar names what refused.
    QTRY_VERIFY_WITH_TIMEOUT(!f.window->quick_note_timer()->isActive(), 10000);
    QVERIFY(f.window->quick_note_unwritten());
    // The message shows the path with the platform's separators, so the expected text has to be
    // converted in the same way.
    const QString refused = QStringLiteral("无法写入文件：%1（").arg(QDir::toNativeSeparators(blocker));
    QVERIFY2(f.status().startsWith(QStringLiteral("临时备忘保存失败：") + refused), qPrintable(f.status()));

    // Kept in a variable because the expected result depends on the row: only Cancel keeps the
    // window open.
    const bool closed = f.window->close();
    QCOMPARE(f.window->questions, 1);
    QCOMPARE(f.window->asked_what, QStringLiteral("保存临时备忘"));
    QVERIFY2(f.window->asked_error.startsWith(refused), qPrintable(f.window->asked_error));
    // Retry and Discard both let the window close; they differ in what the settings file holds
    // afterwards.
    QCOMPARE(closed, answer != 2);
    if (answer == 2) {
        QVERIFY(f.window->isVisible());
        QCOMPARE(f.window->quick_note_edit->text(), QStringLiteral("QN-PENDING"));
        QVERIFY(f.window->quick_note_unwritten());
        QCOMPARE(test::read_file(settings), settings_before);
        // Clears the obstacle so the window can be torn down without it. That the removal succeeds
        // also confirms that the folder was there throughout, so the write really was blocked.
        QVERIFY(QDir().rmdir(blocker));
        return;
    }
    if (answer == 0) {
        QCOMPARE(f.stored_quick_note(), QStringLiteral("QN-PENDING"));
    } else {
        QCOMPARE(test::read_file(settings), settings_before);
        QVERIFY(QDir().rmdir(blocker));
    }
}

void TestMainWindowAutosave::failed_edit_asks_before_another_asset_data() {
    QTest::addColumn<int>("answer");  // 0 retry after the fault is gone, 1 discard, 2 cancel
    QTest::newRow("重试 saves it") << 0;
    QTest::newRow("放弃修改 drops it") << 1;
    QTest::newRow("取消 keeps edit and selection") << 2;
}

void TestMainWindowAutosave::failed_edit_asks_before_another_asset() {
    QFETCH(int, answer);
    Fixture f;
    const QString image = f.root.file("belt.png");
    QImage(4, 4, QImage::Format_RGB32).save(image);
    const qint64 other = f.window->library()->insert_imported_asset(image, QStringLiteral("腰包"), QStringLiteral("h2"),
                                                                    QStringLiteral("belt.png"));
    // Reloads so that the new asset gets a card to click, while the first one stays selected and
    // in the panel.
    f.show_asset();
    f.sql("INSERT INTO probe_fail VALUES (1)");
    QTest::keyClicks(f.line("client"), QStringLiteral("Mira"));
    // The save has already failed once before the other card is chosen. This flush reports failure
    // without asking anything, as the single question counted below shows.
    QVERIFY(!f.window->_flush_pending_autosave());

    f.answer_failed_save_with(answer);
    // The user clicks the other asset's card.
    f.window->grid->set_selected_ids({other}, true);

    QCOMPARE(f.window->autosave_questions, 1);
    if (answer == 2) {
        // The selection had already moved when the question was asked, so on Cancel the grid has
        // to be set back to match the panel; otherwise the two would name different assets.
        QCOMPARE(f.window->details->record_id(), std::optional<qint64>(f.asset));
        QCOMPARE(f.window->grid->selected_ids(), QList<qint64>{f.asset});
        QCOMPARE(f.line("client")->text(), QStringLiteral("Mira"));
        QVERIFY(f.window->_autosave_dirty);
        QCOMPARE(f.window->details->save_status_label()->text(), QStringLiteral("保存失败，请重试"));
        return;
    }
    QCOMPARE(f.window->details->record_id(), std::optional<qint64>(other));
    QVERIFY(!f.window->_autosave_dirty);
    // The status of the edited asset does not follow to the other one.
    QCOMPARE(f.window->details->save_status_label()->text(), QString());
    // Discard leaves the column as it was, which is null and reads as an empty string.
    QCOMPARE(f.column("client").toString(), answer == 0 ? QStringLiteral("Mira") : QString());
    // The record held in memory has to carry the saved text too, or selecting the asset again
    // could show the old value.
    if (answer == 0) {
        QCOMPARE(f.window->records_by_id.value(f.asset).value(QStringLiteral("client")).toString(),
                 QStringLiteral("Mira"));
    }
}

void TestMainWindowAutosave::reload_keeps_failed_edit() {
    Fixture f;
    // No answer is set in this test, so the question gets the default, Cancel.
    f.sql("INSERT INTO probe_fail VALUES (1)");
    QTest::keyClicks(f.line("client"), QStringLiteral("Mira"));
    QVERIFY(!f.window->_flush_pending_autosave());

    // An import's reload: the save is tried once more, fails, and the user keeps the edit.
    f.window->refresh_library();
    QCOMPARE(f.window->autosave_questions, 1);
    QCOMPARE(f.window->details->record_id(), std::optional<qint64>(f.asset));
    QCOMPARE(f.line("client")->text(), QStringLiteral("Mira"));
    QVERIFY(f.window->_autosave_dirty);

    // The edit survived the reload together with the asset it belongs to, so with the fault gone
    // an ordinary flush can still store it.
    f.sql("DELETE FROM probe_fail");
    QVERIFY(f.window->_flush_pending_autosave());
    QCOMPARE(f.column("client").toString(), QStringLiteral("Mira"));
}

void TestMainWindowAutosave::capture_during_failed_save_asks_data() {
    QTest::addColumn<int>("answer");  // 0 retry after the fault is gone, 1 discard, 2 cancel
    QTest::newRow("重试 saves, then the capture opens") << 0;
    QTest::newRow("放弃修改 drops, then the capture opens") << 1;
    QTest::newRow("取消 keeps the edit, the capture waits") << 2;
}

// A browser capture takes over the details panel: an edit whose save is failing is not given up
// behind the user's back.
void TestMainWindowAutosave::capture_during_failed_save_asks() {
    QFETCH(int, answer);
    Fixture f;
    f.sql("INSERT INTO probe_fail VALUES (1)");
    QTest::keyClicks(f.line("client"), QStringLiteral("Mira"));
    QVERIFY(!f.window->_flush_pending_autosave());

    // The staging folder is asked for through the same function the program uses, so the draft
    // lies where captures are kept.
    const QDir staging(capture_staging_dir());
    QVERIFY(staging.mkpath(QStringLiteral(".")));
    // The same 32 characters serve as the file's name and as the id inside it, so the two agree.
    const QString id(32, QLatin1Char('a'));
    const QString draft = staging.filePath(id + ".json");
    // A draft still in the loading state, with no image and with a result path at which this test
    // writes no file. Both placeholders are filled in a single call to `arg`.
    test::write_file(draft, QStringLiteral("{\"id\": \"%1\", \"trace_id\": \"t1\", \"state\": \"loading\", "
                                           "\"image_path\": \"\", \"result_path\": \"%2\", \"metadata\": {}}")
                                .arg(id, staging.filePath(id + ".result.json"))
                                .toUtf8());
    f.answer_failed_save_with(answer);
    f.window->receive_capture_draft(draft, false);

    QCOMPARE(f.window->autosave_questions, 1);
    if (answer == 2) {
        // The capture has not been opened but has not been lost either: it is in the queue, and
        // its file stays on disk so that it can be read later.
        QVERIFY(!f.window->capture_draft);
        QCOMPARE(f.window->capture_queue.size(), 1);
        QVERIFY(f.window->_autosave_dirty);
        QCOMPARE(f.window->details->record_id(), std::optional<qint64>(f.asset));
        QCOMPARE(f.line("client")->text(), QStringLiteral("Mira"));
        QVERIFY(QFile::exists(draft));
        // Once the edit is saved the waiting capture opens.
        f.sql("DELETE FROM probe_fail");
        QVERIFY(f.window->_flush_pending_autosave());
        QCOMPARE(f.column("client").toString(), QStringLiteral("Mira"));
        // Polled, because the waiting capture may open only after the flush has returned and
        // events have run.
        QTRY_VERIFY(f.window->capture_draft.has_value());
        QVERIFY(f.window->capture_queue.isEmpty());
        return;
    }
    QVERIFY(f.window->capture_draft.has_value());
    QVERIFY(!f.window->_autosave_dirty);
    // Read from the database, because the panel has been taken over by the capture and no longer
    // shows the asset.
    QCOMPARE(f.column("client").toString(), answer == 0 ? QStringLiteral("Mira") : QString());
}

void TestMainWindowAutosave::save_keeps_what_is_typed_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("existing");
    QTest::addColumn<bool>("at_start");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    const QString bag = QStringLiteral("钱包 12号");
    // The blank at the end of " abc " is the point of this row. The store gets the trimmed "钱包 12号
    // abc" while the field must keep its blank. Were the stored form put back into the field, the
    // next piece would give "abcdef" instead of "abc def".
    QTest::newRow("名称, caret at the end") << "asset:name" << bag << false << " abc "
                                            << "def";
    // Here the caret stands in the middle of the text after the save, at 4 behind "abc ". Text set
    // anew by the save would move it to the end, and "def " would land behind the old name.
    QTest::newRow("名称, caret at the start") << "asset:name" << bag << true << "abc "
                                              << "def ";
    QTest::newRow("客户, caret at the start") << "asset:client"
                                              << "Mira" << true << "Ann "
                                              << "Lee ";
    QTest::newRow("备注, empty") << "asset:notes"
                                 << "" << false << "abc "
                                 << "def";
    QTest::newRow("备注, caret at the start") << "asset:notes"
                                              << "旧备注" << true << "abc "
                                              << "def ";
    QTest::newRow("文件库 备注, empty") << "file:notes"
                                        << "" << false << "abc "
                                        << "def";
    QTest::newRow("文件库 备注, caret at the start") << "file:notes"
                                                     << "旧备注" << true << "abc "
                                                     << "def ";
    QTest::newRow("临时备忘, empty") << "quick note"
                                     << "" << false << "abc "
                                     << "def";
    QTest::newRow("临时备忘, caret at the start") << "quick note"
                                                  << "买皮料" << true << "abc "
                                                  << "def ";
}

// Two pieces typed with the save in between: the save writes what is typed and leaves the editor
// as the user has it, so the second piece goes where the caret was and nothing is lost or moved.
void TestMainWindowAutosave::save_keeps_what_is_typed() {
    QFETCH(QString, field);
    QFETCH(QString, existing);
    QFETCH(bool, at_start);
    QFETCH(QString, first);
    QFETCH(QString, second);
    Fixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    // Everything after this works through the TypingField alone, so one body covers the asset
    // fields, the file notes and the quick note.
    const TypingField typing = typing_field(f, field, existing);
    QVERIFY(typing.editor);
    QCOMPARE(text_of(typing.editor), existing);
    // What the store should hold for a given editor text: "abc " is expected as "abc" for asset
    // fields and unchanged for the other two.
    const auto store_form = [&](const QString& text) { return typing.trimmed_store ? text.trimmed() : text; };

    put_caret(typing.editor, at_start);
    QTest::keyClicks(typing.editor, first);
    const QString after_first = at_start ? first + existing : existing + first;
    QTRY_COMPARE_WITH_TIMEOUT(typing.stored(), store_form(after_first), 10000);
    QTRY_VERIFY(!typing.timer->isActive());
    // The save may have queued a reload or a repaint of the panel. Letting it run before the
    // comparison is what makes the unchanged text and caret meaningful.
    QVERIFY(test::drain_events());
    QCOMPARE(text_of(typing.editor), after_first);
    // At the start the caret stands behind the new piece and in front of the old text; at the end
    // it stands behind everything.
    QCOMPARE(caret_of(typing.editor), int(at_start ? first.size() : after_first.size()));
    // Setting a field's text from code clears its undo history, so an undo that is still available
    // shows that the save did not rewrite the editor.
    QVERIFY(undo_available(typing.editor));

    QTest::keyClicks(typing.editor, second);
    const QString typed = at_start ? first + second + existing : existing + first + second;
    QTRY_COMPARE_WITH_TIMEOUT(typing.stored(), store_form(typed), 10000);
    QTRY_VERIFY(!typing.timer->isActive());
    QVERIFY(test::drain_events());
    QCOMPARE(text_of(typing.editor), typed);
    QCOMPARE(caret_of(typing.editor), int(at_start ? first.size() + second.size() : typed.size()));
}

void TestMainWindowAutosave::stream_is_written_within_the_cap_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("wait_ms");
    // The usual wait of each field is taken from the program's constants, so the limit checked
    // below follows when one of them changes.
    QTest::newRow("文件库 备注") << "file:notes" << FileDetailsPanel::AUTOSAVE_DELAY_MS;
    QTest::newRow("临时备忘") << "quick note" << QUICK_NOTE_DEBOUNCE_MS;
}

// A key every 300 ms never leaves the usual wait free, so without the cap nothing would be
// written for as long as the typing lasts. The test's clock steps 300 ms per key, and the timer is
// let run out only where the wait it was given ends before the next key.
void TestMainWindowAutosave::stream_is_written_within_the_cap() {
    QFETCH(QString, field);
    QFETCH(int, wait_ms);
    constexpr int gap_ms = 300;
    constexpr int keys = 26;
    Fixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    // Starts from an empty field, so the stored text can be compared directly with the letters
    // typed so far.
    const TypingField typing = typing_field(f, field, QString());
    QVERIFY(typing.editor);
    qint64 now = 0;
    // Set only after `typing_field` has returned, because the wait belongs to a panel or window
    // that has to exist first. The set-up has left nothing unsaved that was timed by the real
    // clock.
    typing.wait->clock = [&now] { return now; };
    typing.editor->setFocus();

    QString typed;
    qint64 first_unsaved = -1;
    int saves = 0;
    for (int k = 0; k < keys; ++k, now += gap_ms) {
        if (first_unsaved < 0) first_unsaved = now;
        typed += QChar(u'a' + k);
        QTest::keyClicks(typing.editor, typed.right(1));
        QVERIFY(typing.timer->isActive());
        const int wait = typing.timer->interval();
        // Two limits at once: no wait is longer than the field's usual one, and none ends later
        // than the cap after the oldest unsaved key.
        QVERIFY2(wait <= wait_ms && now + wait - first_unsaved <= AUTOSAVE_MAX_DELAY_MS,
                 qPrintable(QStringLiteral("key at %1 ms waits %2 ms").arg(now).arg(wait)));
        if (k + 1 < keys && wait < gap_ms) {
            // Polls the stored text, because the counting trigger watches only the assets' table
            // and sees neither file notes nor the quick note.
            QTRY_COMPARE_WITH_TIMEOUT(typing.stored(), typed, 10000);
            QTRY_VERIFY(!typing.timer->isActive());
            ++saves;
            first_unsaved = -1;
        }
    }
    // 7.8 s of keys: written at 2.1 s, 4.2 s and 6.3 s of it.
    QCOMPARE(saves, 3);
    QTRY_COMPARE_WITH_TIMEOUT(typing.stored(), typed, 10000);
    QCOMPARE(text_of(typing.editor), typed);
}

void TestMainWindowAutosave::outside_change_is_shown_data() {
    QTest::addColumn<bool>("another_asset");
    QTest::newRow("the shown asset changed elsewhere") << false;
    QTest::newRow("another asset of the same name selected") << true;
}

// A field kept as typed after its own save still shows what another change stored; another asset
// starts afresh, so that an undo there never brings back the text typed for the first.
void TestMainWindowAutosave::outside_change_is_shown() {
    QFETCH(bool, another_asset);
    Fixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QLineEdit* name = f.line("name");
    name->setFocus();
    // Moves the caret to the end without selecting, so "abc" is appended to the name.
    name->end(false);
    QTest::keyClicks(name, "abc");
    QVERIFY(f.window->_flush_pending_autosave());
    QCOMPARE(name->text(), QStringLiteral("托特包abc"));
    // After its own save the field has been left alone and its undo history is intact; only the
    // changes below may clear it.
    QVERIFY(name->isUndoAvailable());

    QString expected = QStringLiteral("新名");
    if (another_asset) {
        const QString image = f.root.file("belt.png");
        QImage(4, 4, QImage::Format_RGB32).save(image);
        // The new asset is given exactly the text the field already shows. Comparing texts would
        // find nothing to update, so the field has to be reset because the asset is a different
        // one.
        const qint64 other = f.window->library()->insert_imported_asset(
            image, QStringLiteral("托特包abc"), QStringLiteral("h2"), QStringLiteral("belt.png"));
        f.window->refresh_library({other});
        QCOMPARE(f.window->details->record_id(), std::optional<qint64>(other));
        expected = QStringLiteral("托特包abc");
    } else {
        // Written through the repository and not through the panel, so to the window this is a
        // change made elsewhere, which only the reload brings in.
        f.window->library()->update(f.asset, {{QStringLiteral("name"), expected}});
        f.window->refresh_library({f.asset});
    }
    QCOMPARE(name->text(), expected);
    // An undo that was still possible would put back text that belongs to the earlier state or to
    // the other asset, and the autosave would then store it.
    QCOMPARE(name->isUndoAvailable(), false);
}

void TestMainWindowAutosave::edit_stays_shown_outside_the_filter_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("existing");
    // "search", a filter box's key, "place" (a place of the tree) or "file search".
    QTest::addColumn<QString>("narrowing");
    QTest::addColumn<QString>("narrowed_by");
    // Typed over the whole field (for 评级 the rating chosen); then typed at the end (for 评级
    // into 名称).
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    // The typed "Tote" replaces the whole name, so after the first save the asset no longer
    // contains "300号" and a plain reload of the search would drop it while the user is still
    // typing.
    QTest::newRow("名称 under a search") << "name"
                                         << "300号 托特包"
                                         << "search"
                                         << "300号"
                                         << "Tote"
                                         << "bag";
    QTest::newRow("标签 under a tag filter") << "tags"
                                             << "红色"
                                             << "tag"
                                             << "红色"
                                             << "blue"
                                             << " new";
    // The first save catches the word half typed, as "wh". The rest has to reach the same field to
    // make "white".
    QTest::newRow("颜色 under a colour filter") << "color_tags"
                                                << "黑色"
                                                << "color"
                                                << "黑色"
                                                << "wh"
                                                << "ite";
    // A place of the tree narrows the same way: the first tag takes the asset out of 未标签.
    QTest::newRow("标签 in the untagged place") << "tags"
                                                << ""
                                                << "place"
                                                << "untagged"
                                                << "blue"
                                                << " new";
    QTest::newRow("评级 under a rating filter") << "rating"
                                                << "S"
                                                << "rating"
                                                << "S"
                                                << "B"
                                                << "abc";
    QTest::newRow("文件库 备注 under its search") << "file:notes"
                                                  << "样品说明"
                                                  << "file search"
                                                  << "样品"
                                                  << "draft"
                                                  << " done";
}

// The first save of an edit that the search or a filter no longer matches keeps the item listed,
// selected and in the panel, so the keys after it land and are stored; leaving it for another
// item lets the list follow the search or filter again.
void TestMainWindowAutosave::edit_stays_shown_outside_the_filter() {
    QFETCH(QString, field);
    QFETCH(QString, existing);
    QFETCH(QString, narrowing);
    QFETCH(QString, narrowed_by);
    QFETCH(QString, first);
    QFETCH(QString, second);
    Fixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));

    if (narrowing == "file search") {
        FileLibraryRepository* files = f.window->file_library();
        const auto file_with_notes = [&](const char* name, const QString& notes) {
            // The file's content is its own name, so the two imported files differ in content as
            // well as in name.
            const QString id = files->import_files({test::write_file(f.root.file(name), name)}).imported_ids.value(0);
            FileDetailUpdate update;
            update.notes = notes;
            files->update_file(id, update);
            return id;
        };
        const QString edited = file_with_notes("sources/pattern.txt", existing);
        const QString other = file_with_notes("sources/other.txt", QStringLiteral("样品二"));
        f.window->_open_file_library_page(QStringLiteral("files:all"));
        FileLibraryPage* page = f.window->file_library_page_widget();
        page->search_field()->setText(narrowed_by);
        // The search box has a wait of its own. The rows are counted only after it has run out, or
        // the list might still be the unfiltered one.
        QTRY_VERIFY(!page->search_timer()->isActive());
        QCOMPARE(page->model()->rowCount(), 2);
        page->refresh(QStringList{edited});
        FileDetailsPanel* panel = page->details_panel();
        QCOMPARE(panel->record_id(), edited);
        auto* notes = panel->findChild<QPlainTextEdit*>(QStringLiteral("fileDetailNotes"));
        // Checked after each of the two saves. QCOMPARE returns only from the lambda, so it has to
        // give no result.
        const auto still_editing = [&](const QString& shown) {
            QCOMPARE(page->file_list()->selected_ids(), QStringList{edited});
            QVERIFY(page->model()->row_of(edited) >= 0);
            QCOMPARE(panel->record_id(), edited);
            QCOMPARE(notes->toPlainText(), shown);
            QVERIFY(notes->hasFocus());
        };
        notes->setFocus();
        // Typing over the selection replaces "样品说明" with "draft", which the search for "样品" no
        // longer finds.
        notes->selectAll();
        QTest::keyClicks(notes, first);
        QTRY_COMPARE_WITH_TIMEOUT(f.file_notes(edited), first, 10000);
        QVERIFY(test::drain_events());
        still_editing(first);
        QTest::keyClicks(notes, second);
        QTRY_COMPARE_WITH_TIMEOUT(f.file_notes(edited), first + second, 10000);
        QVERIFY(test::drain_events());
        still_editing(first + second);

        // The row is looked up by id, so the test does not depend on the order of the list. The
        // click goes to the viewport, because that is the widget in which item views receive the
        // mouse.
        const QRect other_row = page->file_list()->visualRect(page->model()->index(page->model()->row_of(other)));
        QTest::mouseClick(page->file_list()->viewport(), Qt::LeftButton, {}, other_row.center());
        // -1 means not listed. Polled, because the list may follow the search again only after the
        // click has been handled.
        QTRY_COMPARE(page->model()->row_of(edited), -1);
        QCOMPARE(page->file_list()->selected_ids(), QStringList{other});
        QCOMPARE(panel->record_id(), other);
        QCOMPARE(f.file_notes(edited), first + second);
        return;
    }

    // Another asset the narrowing finds, to leave the edited one for.
    const QString image = f.root.file("belt.png");
    QImage(4, 4, QImage::Format_RGB32).save(image);
    const qint64 other = f.window->library()->insert_imported_asset(image, QStringLiteral("300号 腰带"),
                                                                    QStringLiteral("h2"), QStringLiteral("belt.png"));
    for (const qint64 id : {f.asset, other}) {
        // Both assets get the same value, so a filter on that field finds both. For the name this
        // is not needed: "300号 腰带" already matches the search for "300号".
        if (field != "name") f.window->library()->update(id, {{field, existing}});
    }
    f.window->library()->update(f.asset,
                                {{QStringLiteral("name"), field == "name" ? existing : QStringLiteral("托特包")}});
    // Reloads after the updates, so the list and the panel start from the values just stored.
    f.show_asset();
    if (narrowing == "search") {
        f.window->search->setText(narrowed_by);
    } else if (narrowing == "place") {
        f.window->_handle_navigation(f.window->_find_navigation_item(narrowed_by));
        QCOMPARE(f.window->current_nav, narrowed_by);
    } else {
        QComboBox* box = f.window->filter_combos.at(narrowing);
        const int index = box->findData(narrowed_by);
        // `findData` gives -1 for a value the box does not offer. The first entry is ruled out as
        // well, since choosing it may change nothing.
        QVERIFY(index > 0);
        box->setCurrentIndex(index);
    }
    // Both assets must be found at first; otherwise there would be nothing to leave the edited one
    // for.
    QCOMPARE(f.window->visible_ids.size(), 2);
    QCOMPARE(f.window->details->record_id(), std::optional<qint64>(f.asset));

    const bool rating = field == "rating";
    // For the rating row the second edit goes into the name: choosing the rating takes the asset
    // out of the filter, and the typing afterwards shows that the panel still accepts and stores
    // edits.
    QLineEdit* typed_into = f.line(rating ? "name" : field.toLatin1().constData());
    const QString stored_field = rating ? QStringLiteral("name") : field;
    const auto still_editing = [&](const QString& shown) {
        QVERIFY(f.window->grid->asset_index(f.asset) >= 0);
        QCOMPARE(f.window->grid->selected_ids(), QList<qint64>{f.asset});
        QCOMPARE(f.window->details->record_id(), std::optional<qint64>(f.asset));
        QCOMPARE(f.window->content_stack->currentIndex(), 0);
        if (narrowing == "place") QCOMPARE(f.window->current_nav, narrowed_by);
        if (narrowing != "search" && narrowing != "place")
            QCOMPARE(f.window->filter_combos.at(narrowing)->currentData().toString(), narrowed_by);
        // The item must not be kept by quietly clearing the search, so the search text is compared
        // as well as the list.
        QCOMPARE(f.window->search->text(), narrowing == "search" ? narrowed_by : QString());
        QCOMPARE(typed_into->text(), shown);
    };
    QString shown;
    if (rating) {
        f.window->details->rating()->setCurrentIndex(f.window->details->rating()->findText(first));
        // Compared without waiting, since a rating is saved at once. The name was not touched, so
        // the text expected in the typed field is still "托特包".
        QCOMPARE(f.column("rating").toString(), first);
        shown = QStringLiteral("托特包");
    } else {
        typed_into->setFocus();
        // Selects the old text so that the first piece replaces it and the asset falls outside the
        // search or filter.
        typed_into->selectAll();
        QTest::keyClicks(typed_into, first);
        QTRY_COMPARE_WITH_TIMEOUT(f.column(stored_field).toString(), first, 10000);
        shown = first;
    }
    QTRY_VERIFY(!f.window->autosave_timer()->isActive());
    QVERIFY(test::drain_events());
    still_editing(shown);

    typed_into->setFocus();
    // Puts the caret at the end so the second piece is appended. In the rating row this is also
    // the first time the name field gets the focus.
    typed_into->end(false);
    QTest::keyClicks(typed_into, second);
    QTRY_COMPARE_WITH_TIMEOUT(f.column(stored_field).toString(), shown + second, 10000);
    QTRY_VERIFY(!f.window->autosave_timer()->isActive());
    QVERIFY(test::drain_events());
    still_editing(shown + second);
    QVERIFY(typed_into->hasFocus());
    // The caret stands behind both pieces, for example at 7 after "Tote" and "bag", so the second
    // save has not moved it either.
    QCOMPARE(typed_into->cursorPosition(), int((shown + second).size()));

    AssetCard* card = f.window->grid->card_for_asset(other);
    QVERIFY(card);
    QTest::mouseClick(card, Qt::LeftButton);
    // Once the user has moved on, the edited asset no longer matches and disappears from the grid.
    // The grid gives -1 for an asset it does not list.
    QTRY_COMPARE(f.window->grid->asset_index(f.asset), -1);
    QCOMPARE(f.window->grid->selected_ids(), QList<qint64>{other});
    QCOMPARE(f.window->details->record_id(), std::optional<qint64>(other));
    QCOMPARE(f.column(stored_field).toString(), shown + second);
}

void TestMainWindowAutosave::leaving_before_the_wait_follows_the_filter_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("existing");
    // "search", a filter box's key or "file search".
    QTest::addColumn<QString>("narrowing");
    QTest::addColumn<QString>("narrowed_by");
    QTest::addColumn<QString>("typed");
    // "empty grid" (a click on the grid's empty space), "other card", "other row" (in the list
    // view) or "other file".
    QTest::addColumn<QString>("left_by");
    QTest::newRow("名称 under a search, empty space") << "name"
                                                      << "300号 托特包"
                                                      << "search"
                                                      << "300"
                                                      << "Tote"
                                                      << "empty grid";
    // Both assets are given "QM-12" as their model number, so the search finds two, and only the
    // edited one stops matching.
    QTest::newRow("款号 under a search, another result") << "model_no"
                                                         << "QM-12"
                                                         << "search"
                                                         << "QM-12"
                                                         << "ZZ-1"
                                                         << "other card";
    QTest::newRow("名称 under a search, another row of the list") << "name"
                                                                  << "300号 托特包"
                                                                  << "search"
                                                                  << "300"
                                                                  << "Tote"
                                                                  << "other row";
    QTest::newRow("标签 under a tag filter, empty space") << "tags"
                                                          << "红色"
                                                          << "tag"
                                                          << "红色"
                                                          << "blue"
                                                          << "empty grid";
    QTest::newRow("颜色 under a colour filter, another result") << "color_tags"
                                                                << "黑色"
                                                                << "color"
                                                                << "黑色"
                                                                << "white"
                                                                << "other card";
    QTest::newRow("文件库 备注 under its search, another file") << "file:notes"
                                                                << "样品说明"
                                                                << "file search"
                                                                << "样品"
                                                                << "draft"
                                                                << "other file";
}

// An edit left before its wait is over is saved by the leaving, and from then on the list follows
// the search or filter, as after a save by the wait: the edited item leaves it and the count
// says so.
void TestMainWindowAutosave::leaving_before_the_wait_follows_the_filter() {
    QFETCH(QString, field);
    QFETCH(QString, existing);
    QFETCH(QString, narrowing);
    QFETCH(QString, narrowed_by);
    QFETCH(QString, typed);
    QFETCH(QString, left_by);
    Fixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));

    if (narrowing == "file search") {
        FileLibraryRepository* files = f.window->file_library();
        const auto file_with_notes = [&](const char* name, const QString& notes) {
            const QString id = files->import_files({test::write_file(f.root.file(name), name)}).imported_ids.value(0);
            FileDetailUpdate update;
            update.notes = notes;
            files->update_file(id, update);
            return id;
        };
        const QString edited = file_with_notes("sources/pattern.txt", existing);
        const QString other = file_with_notes("sources/other.txt", QStringLiteral("样品二"));
        f.window->_open_file_library_page(QStringLiteral("files:all"));
        FileLibraryPage* page = f.window->file_library_page_widget();
        page->search_field()->setText(narrowed_by);
        QTRY_VERIFY(!page->search_timer()->isActive());
        QCOMPARE(page->model()->rowCount(), 2);
        // The window's own count is checked beforehand too, so that the later "1 项" is known to be
        // a change.
        QCOMPARE(f.window->collection_count->text(), "2 项");
        page->refresh(QStringList{edited});
        FileDetailsPanel* panel = page->details_panel();
        QCOMPARE(panel->record_id(), edited);
        auto* notes = panel->findChild<QPlainTextEdit*>(QStringLiteral("fileDetailNotes"));
        notes->setFocus();
        notes->selectAll();
        QTest::keyClicks(notes, typed);
        QVERIFY(panel->save_timer()->isActive());
        // The notes are still the old ones and the timer is running, so the write seen after the
        // click can only come from leaving.
        QCOMPARE(f.file_notes(edited), existing);

        const QRect other_row = page->file_list()->visualRect(page->model()->index(page->model()->row_of(other)));
        QTest::mouseClick(page->file_list()->viewport(), Qt::LeftButton, {}, other_row.center());
        // Compared without polling: the edit must be stored by the time the click has been
        // handled. Only the list below is given time to follow.
        QCOMPARE(f.file_notes(edited), typed);
        QTRY_COMPARE(page->model()->row_of(edited), -1);
        QCOMPARE(page->model()->rowCount(), 1);
        QCOMPARE(page->count_label()->text(), "1 项");
        QCOMPARE(f.window->collection_count->text(), "1 项");
        QCOMPARE(page->file_list()->selected_ids(), QStringList{other});
        QCOMPARE(panel->record_id(), other);
        return;
    }

    // Another asset the narrowing finds, to leave the edited one for.
    const QString image = f.root.file("belt.png");
    QImage(4, 4, QImage::Format_RGB32).save(image);
    const qint64 other = f.window->library()->insert_imported_asset(image, QStringLiteral("300号 腰带"),
                                                                    QStringLiteral("h2"), QStringLiteral("belt.png"));
    for (const qint64 id : {f.asset, other}) {
        if (field != "name") f.window->library()->update(id, {{field, existing}});
    }
    f.window->library()->update(f.asset,
                                {{QStringLiteral("name"), field == "name" ? existing : QStringLiteral("托特包")}});
    // Switched before the asset is shown, so that the selection is made while the list view is the
    // current one.
    if (left_by == "other row") f.window->_switch_management_view(1);
    f.show_asset();
    if (narrowing == "search") {
        f.window->search->setText(narrowed_by);
    } else {
        QComboBox* box = f.window->filter_combos.at(narrowing);
        const int index = box->findData(narrowed_by);
        QVERIFY(index > 0);
        box->setCurrentIndex(index);
    }
    QCOMPARE(f.window->visible_ids.size(), 2);
    QCOMPARE(f.window->collection_count->text(), "2 项");
    QCOMPARE(f.window->details->record_id(), std::optional<qint64>(f.asset));

    QLineEdit* line = f.line(field.toLatin1().constData());
    line->setFocus();
    QTest::keySequence(line, QKeySequence::SelectAll);
    QTest::keyClicks(line, typed);
    // Left while the wait still runs: nothing is written yet.
    QVERIFY(f.window->autosave_timer()->isActive());
    // The updates made while preparing the assets have been counted as well, so the save is
    // measured from here.
    const int writes = f.writes();
    QCOMPARE(f.column(field).toString(), existing);

    if (left_by == "empty grid") {
        QWidget* space = f.window->grid->viewport();
        // Two pixels in from the bottom right corner, a spot the two cards are not expected to
        // reach. A click on a card would select it instead of clearing the selection.
        QTest::mouseClick(space, Qt::LeftButton, {}, QPoint(space->width() - 2, space->height() - 2));
    } else if (left_by == "other card") {
        AssetCard* card = f.window->grid->card_for_asset(other);
        QVERIFY(card);
        QTest::mouseClick(card, Qt::LeftButton);
    } else {
        AssetListWidget* list = f.window->list_view;
        QCOMPARE(f.window->view_stack->currentIndex(), 1);
        int row = 0;
        while (row < list->count() && list->asset_id(row) != other) ++row;
        // The search for the row also stops at the end of the list; this check tells a found row
        // from one that is missing.
        QVERIFY(row < list->count());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(list->model()->index(row, 0)).center());
    }
    QCOMPARE(f.column(field).toString(), typed);
    QTRY_COMPARE(f.window->visible_ids, QList<qint64>{other});
    // The grid and the list are both checked, whichever of them is on screen, because they have to
    // show the same set of assets.
    QCOMPARE(f.window->grid->asset_index(f.asset), -1);
    QCOMPARE(f.window->list_view->count(), 1);
    QCOMPARE(f.window->collection_count->text(), "1 项");
    // A click on empty space leaves nothing selected, so the panel shows no asset afterwards; the
    // other two ways lead to the other asset.
    const QList<qint64> selected = left_by == "empty grid" ? QList<qint64>{} : QList<qint64>{other};
    QCOMPARE(f.window->grid->selected_ids(), selected);
    QCOMPARE(f.window->details->record_id(),
             left_by == "empty grid" ? std::optional<qint64>() : std::optional<qint64>(other));
    // The search and the filter stay what the user chose.
    QCOMPARE(f.window->search->text(), narrowing == "search" ? narrowed_by : QString());
    if (narrowing != "search") QCOMPARE(f.window->filter_combos.at(narrowing)->currentData().toString(), narrowed_by);
    // Exactly one write: the wait that was still running when the asset was left must not store
    // the same edit again.
    QCOMPARE(f.writes(), writes + 1);
}

void TestMainWindowAutosave::pasted_lines_become_one_line_data() {
    QTest::addColumn<QString>("field");
    // "keys" (Ctrl+V), "insert key" (Shift+Insert), "menu" (the context menu's 粘贴) or "middle"
    // (the middle button, where the desktop has a selection).
    QTest::addColumn<QString>("how");
    // "short": " 钱包\n300号" after the typed "Tote"; "long": 388 lines; "one line": " 钱包 300号".
    QTest::addColumn<QString>("pasted");
    const QStringList fields = {"asset:name", "search", "quick note"};
    // Runs parallel to `fields`, as `way_names` does to `ways`: the loops pair them by index, so
    // an entry added to one needs its partner at the same place in the other.
    const QStringList names = {"名称", "搜索", "临时备忘"};
    const QStringList ways = {"keys", "insert key", "menu", "middle"};
    const QStringList way_names = {"Ctrl+V", "Shift+Insert", "context menu", "middle button"};
    for (int i = 0; i < fields.size(); ++i) {
        for (int j = 0; j < ways.size(); ++j) {
            // Three fields times four ways give twelve rows. `addRow` formats its name as printf
            // does, and the row name it builds need not outlive the call.
            QTest::addRow("%s, %s", qPrintable(names[i]), qPrintable(way_names[j])) << fields[i] << ways[j] << "short";
        }
    }
    QTest::newRow("临时备忘, context menu, 388 lines") << "quick note"
                                                       << "menu"
                                                       << "long";
    QTest::newRow("名称, Ctrl+V, 388 lines") << "asset:name"
                                             << "keys"
                                             << "long";
    QTest::newRow("客户, Shift+Insert, 388 lines") << "asset:client"
                                                   << "insert key"
                                                   << "long";
    // Text of one line is read once too, not once to look for breaks and again to paste.
    QTest::newRow("名称, Ctrl+V, one line") << "asset:name"
                                            << "keys"
                                            << "one line";
    QTest::newRow("搜索, Shift+Insert, one line") << "search"
                                                  << "insert key"
                                                  << "one line";
    QTest::newRow("文件库 名称, context menu") << "file:name"
                                               << "menu"
                                               << "short";
    QTest::newRow("文件库 名称, Ctrl+V, 388 lines") << "file:name"
                                                    << "keys"
                                                    << "long";
}

namespace {

// Clipboard data that counts how often its text is read: every read asks for UTF-8 text first.
class CountedClipboardData : public QMimeData {
public:
    // Mutable because `retrieveData` is const, yet has to count.
    mutable int reads = 0;

protected:
    QVariant retrieveData(const QString& format, QMetaType type) const override {
        // Only this one format is counted. If other formats were counted too, a single read that
        // tries several of them would look like more than one.
        if (format == QLatin1String("text/plain;charset=utf-8")) ++reads;
        return QMimeData::retrieveData(format, type);
    }
};

}  // namespace

// Text of many lines pasted into a one-line field goes in as one line, breaks turned into blanks,
// at the caret, whichever way it is pasted: the clipboard is read once, the field shows and
// stores that line (the search finds by it), and one undo takes the paste back and nothing
// typed before it.
void TestMainWindowAutosave::pasted_lines_become_one_line() {
    QFETCH(QString, field);
    QFETCH(QString, how);
    QFETCH(QString, pasted);
    // The middle button pastes the selection, which is a store separate from the clipboard, so the
    // data has to be placed in the matching one.
    const QClipboard::Mode mode = how == "middle" ? QClipboard::Selection : QClipboard::Clipboard;
    if (!QGuiApplication::clipboard()->supportsSelection() && mode == QClipboard::Selection)
        QSKIP("the platform has no selection to paste with the middle button");
    Fixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    // Another asset, which the search leaves out.
    const QString image = f.root.file("belt.png");
    QImage(4, 4, QImage::Format_RGB32).save(image);
    f.window->library()->insert_imported_asset(image, QStringLiteral("腰带"), QStringLiteral("h2"),
                                               QStringLiteral("belt.png"));
    // The name contains "Tote" as well as "Tote 钱包 300号", so in the search rows this asset is
    // found before the paste, after it and again after the undo. The other asset contains neither.
    f.window->library()->update(f.asset, {{QStringLiteral("name"), QStringLiteral("Tote 钱包 300号 样品")}});
    f.show_asset();

    QLineEdit* line = nullptr;
    // Stays empty for the search box, which has no stored value to compare; the code below tests
    // for that before calling it.
    std::function<QString()> stored;
    if (field == "file:name") {
        const QString id = f.shown_file(QString());
        FileDetailsPanel* panel = f.window->file_library_page_widget()->details_panel();
        QCOMPARE(panel->record_id(), id);
        line = panel->findChild<QLineEdit*>(QStringLiteral("fileDetailName"));
        stored = [&f, id] {
            // A file that cannot be found gives an empty map and so an empty name, which makes the
            // comparison fail instead of the read.
            return f.window->file_library()->file(id).value_or(QVariantMap()).value("display_name").toString();
        };
    } else if (field == "search") {
        line = f.window->search;
    } else if (field == "quick note") {
        line = f.window->quick_note_edit;
        stored = [&f] { return f.stored_quick_note(); };
    } else {
        const QString key = field.mid(6);
        line = f.line(key.toLatin1().constData());
        stored = [&f, key] { return f.column(key).toString(); };
    }
    QVERIFY(line);
    line->setFocus();
    line->selectAll();
    QTest::keyClicks(line, QStringLiteral("Tote"));
    QCOMPARE(line->text(), QStringLiteral("Tote"));
    if (field == "file:name") QTest::keyClick(line, Qt::Key_Return);  // the name is saved when finished
    // Waits until the typed word is stored, so that the paste starts from a saved state and the
    // later save can only be the one for the pasted text.
    if (stored) QTRY_COMPARE_WITH_TIMEOUT(stored(), QStringLiteral("Tote"), 10000);

    QString lines = pasted == "one line" ? QStringLiteral(" 钱包 300号") : QStringLiteral(" 钱包\n300号");
    QString expected = QStringLiteral("Tote 钱包 300号");
    if (pasted == "long") {
        // The leading break becomes the blank after "Tote". Each of the 388 lines ends in "\r\n",
        // which has to count as one break and give one blank: "第0行 第1行 " and so on. The last break
        // is U+2028, Unicode's line separator, so "end" and "last" are joined by a blank too.
        lines = QStringLiteral("\n");
        expected = QStringLiteral("Tote ");
        for (int i = 0; i < 388; ++i) {
            lines += QStringLiteral("第%1行\r\n").arg(i);
            expected += QStringLiteral("第%1行 ").arg(i);
        }
        lines += QStringLiteral("end\u2028last");
        expected += QStringLiteral("end last");
    }
    // The clipboard takes ownership in `setMimeData`. The pointer is kept only to read the counter
    // and stays valid as long as the clipboard still holds this object.
    auto* data = new CountedClipboardData;
    data->setText(lines);
    QGuiApplication::clipboard()->setMimeData(data, mode);

    // Drops any selection and puts the caret behind "Tote", so the pasted text is added to it and
    // does not replace it.
    line->end(false);
    if (how == "menu") {
        // Opening the menu reads the clipboard once, for 粘贴; choosing it pastes that text.
        data->reads = 0;
        const QPoint at = line->rect().center();
        QContextMenuEvent opening(QContextMenuEvent::Mouse, at, line->mapToGlobal(at));
        QApplication::sendEvent(line, &opening);
        // The menu may delete itself when it closes. The QPointer then turns null, which is why
        // the wait after the click accepts either a null or a hidden menu.
        QPointer<QMenu> menu;
        QTRY_VERIFY((menu = line->findChild<QMenu*>()) && menu->isVisible());
        QAction* paste = nullptr;
        for (QAction* action : menu->actions()) {
            // The label is looked up through the same translation the line edit uses. Only its
            // beginning is compared, because the text may go on with the shortcut.
            if (action->text().startsWith(QLineEdit::tr("&Paste"))) paste = action;
        }
        QVERIFY(paste && paste->isEnabled());
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(paste).center());
        QTRY_VERIFY(!menu || !menu->isVisible());
    } else if (how == "middle") {
        data->reads = 0;
        // Aimed near the right edge, beyond the short text, so the position under the mouse and
        // the caret mean the same place: the end of "Tote".
        QTest::mouseClick(line, Qt::MiddleButton, {}, QPoint(line->width() - 4, line->height() / 2));
    } else {
        // Reset right before the keys, so reads made while the data was being placed on the
        // clipboard do not count.
        data->reads = 0;
        QTest::keySequence(
            line, how == "keys" ? QKeySequence(Qt::CTRL | Qt::Key_V) : QKeySequence(Qt::SHIFT | Qt::Key_Insert));
    }
    // One read for the whole paste. Looking for line breaks first and then letting the field paste
    // by itself would make two.
    QCOMPARE(data->reads, 1);
    QCOMPARE(line->text(), expected);
    QCOMPARE(line->cursorPosition(), int(expected.size()));

    if (field == "search") {
        // Compared at once: the list follows the text of the search box without a wait of its own.
        QCOMPARE(f.window->visible_ids, QList<qint64>{f.asset});
        QCOMPARE(f.window->collection_count->text(), "1 项");
    } else {
        if (field == "file:name") QTest::keyClick(line, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(stored(), expected, 10000);
        QVERIFY(test::drain_events());
        // After the save the field must still show the joined line, not a form read back from the
        // store.
        QCOMPARE(line->text(), expected);
    }

    // One step: the paste, and only the paste, is taken back.
    QTest::keySequence(line, QKeySequence::Undo);
    QCOMPARE(line->text(), QStringLiteral("Tote"));
    // The undo has to reach the search as well as the box: the list must fit "Tote" again, which
    // the asset's name contains.
    if (field == "search") QCOMPARE(f.window->visible_ids, QList<qint64>{f.asset});
}

// The test class is declared with Q_OBJECT in this source file and not in a header, so the code
// moc generates for it is included below, after the class is complete.
QIMU_TEST_MAIN_IN_PARTS(TestMainWindowAutosave)
#include "tst_main_window_autosave.moc"
