#include <functional>
#include <memory>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QCloseEvent>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QTest>

#include "app/main_window.h"
#include "capture/capture_service.h"
#include "library/library_repository.h"
#include "library_window_fixture.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/asset_grid.h"
#include "views/details_panel.h"

using namespace qimu;

namespace {

using test::at;

// A window whose close-time question is answered by the test.
class AnsweringWindow : public QimuWindow {
public:
    using QimuWindow::CloseFailureChoice;
    explicit AnsweringWindow(const QString& root) : QimuWindow({}, nullptr, at(root)) {}
    int questions = 0;
    // The answer to a failed save before other assets are shown; `before_answer` runs first.
    int autosave_questions = 0;
    CloseFailureChoice autosave_answer = CloseFailureChoice::Cancel;
    std::function<void()> before_answer;

protected:
    CloseFailureChoice _ask_after_autosave_failure(const QString&) override {
        ++autosave_questions;
        if (before_answer) before_answer();
        const CloseFailureChoice answer = autosave_answer;
        autosave_answer = CloseFailureChoice::Cancel;  // a second question is answered by staying
        return answer;
    }

    // The user chooses to stay open.
    CloseFailureChoice _ask_after_close_save_failure(const QString&, const QString&) override {
        ++questions;
        return CloseFailureChoice::Cancel;
    }
};

// One asset shown in the details panel, with a write counter and a switch that makes writes fail,
// both as triggers in the library's own database.
struct Fixture {
    test::TempDataRoot root;
    std::unique_ptr<AnsweringWindow> window;
    qint64 asset = 0;

    Fixture() {
        window = std::make_unique<AnsweringWindow>(root.path());
        const QString image = root.file("bag.png");
        QImage(4, 4, QImage::Format_RGB32).save(image);
        asset = window->library()->insert_imported_asset(image, QStringLiteral("托特包"), QStringLiteral("h1"),
                                                         QStringLiteral("bag.png"));
        sql("CREATE TABLE probe_writes(asset_id INTEGER)");
        sql("CREATE TABLE probe_fail(flag INTEGER)");
        sql("CREATE TRIGGER probe_count AFTER UPDATE ON inspirations "
            "BEGIN INSERT INTO probe_writes VALUES (NEW.id); END");
        sql("CREATE TRIGGER probe_refuse BEFORE UPDATE ON inspirations WHEN EXISTS (SELECT 1 FROM probe_fail) "
            "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
        show_asset();
    }

    // Selected the way a user selects it, so that every reload keeps it in the panel.
    void show_asset() {
        window->refresh_library({asset});
        QCOMPARE(window->details->record_id(), std::optional<qint64>(asset));
    }

    void sql(const char* statement) const {
        SQLite::Database db(window->library()->database_path.toStdString(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }
    int writes() const {
        SQLite::Database db(window->library()->database_path.toStdString(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM probe_writes").getInt();
    }
    // The stored column as SQLite has it: null stays null.
    QVariant column(const QString& name) const {
        SQLite::Database db(window->library()->database_path.toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, QStringLiteral("SELECT %1 FROM inspirations WHERE id = ?").arg(name).toStdString());
        q.bind(1, static_cast<int64_t>(asset));
        if (!q.executeStep() || q.getColumn(0).isNull()) return {};
        return QString::fromStdString(q.getColumn(0).getString());
    }
    // The answer to the question after a failed save: 0 retries once the fault is gone, 1 discards
    // the edit, 2 cancels.
    void answer_failed_save_with(int answer) {
        using C = AnsweringWindow::CloseFailureChoice;
        window->autosave_answer = answer == 0 ? C::Retry : answer == 1 ? C::Discard : C::Cancel;
        if (answer == 0) window->before_answer = [this] { sql("DELETE FROM probe_fail"); };
    }
    QLineEdit* line(const char* key) const { return window->details->line_field(QString::fromLatin1(key)); }
    QString status() const { return window->statusBar()->currentMessage(); }
};

}  // namespace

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
    void close_stays_open_when_save_fails();
    void failed_edit_asks_before_another_asset_data();
    void failed_edit_asks_before_another_asset();
    void reload_keeps_failed_edit();
    void capture_during_failed_save_asks_data();
    void capture_during_failed_save_asks();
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
    f.window->details_autosave_wait.clock = [&now] { return now; };
    QString typed;
    qint64 first_unsaved = -1;
    int written = 0;
    for (int k = 0; k < keys; ++k, now += gap_ms) {
        if (first_unsaved < 0) first_unsaved = now;
        typed += QChar(u'A' + k);
        QTest::keyClicks(f.line("series"), typed.right(1));
        QVERIFY(f.window->_autosave_dirty);
        QCOMPARE(f.window->details->save_status_label()->text(), QStringLiteral("正在保存…"));
        QVERIFY(f.window->autosave_timer()->isActive());
        const int wait = f.window->autosave_timer()->interval();
        const qint64 written_after = now + wait - first_unsaved;
        QVERIFY2(wait <= AUTOSAVE_DEBOUNCE_MS && written_after <= AUTOSAVE_MAX_DELAY_MS,
                 qPrintable(QStringLiteral("key at %1 ms waits %2 ms").arg(now).arg(wait)));
        // The usual wait is only cut short where the cap needs it.
        QVERIFY2(wait == AUTOSAVE_DEBOUNCE_MS || written_after == AUTOSAVE_MAX_DELAY_MS,
                 qPrintable(QStringLiteral("key at %1 ms waits %2 ms").arg(now).arg(wait)));
        if (k + 1 < keys && wait < gap_ms) {
            // The wait ends before the next key: the timer runs out and writes what is typed so far.
            QTRY_COMPARE_WITH_TIMEOUT(f.writes(), written + 1, 10000);
            ++written;
            QCOMPARE(f.column("series").toString(), typed);
            QVERIFY(!f.window->_autosave_dirty);
            QCOMPARE(f.window->details->save_status_label()->text(), QStringLiteral("已保存"));
            first_unsaved = -1;
        }
    }
    QCOMPARE(written, writes_while_typing);
    QCOMPARE(f.writes(), writes_while_typing);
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
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(shown.cbegin(), shown.cend(),
                                         [](const QList<QVariant>& args) {
                                             return args.value(0).toString() == QStringLiteral("素材资料已自动保存");
                                         }),
                             10000);
    // No second write is waiting.
    QVERIFY(!f.window->autosave_timer()->isActive());
    QVERIFY(test::drain_events());
    QCOMPARE(f.writes(), writes_while_typing + 1);
}

void TestMainWindowAutosave::favorite_toggle_updates_card_in_place_data() {
    QTest::addColumn<QString>("nav");
    QTest::addColumn<bool>("in_place");
    QTest::newRow("all view") << QStringLiteral("all") << true;
    QTest::newRow("favorite view reloads") << QStringLiteral("favorite") << false;
}

void TestMainWindowAutosave::favorite_toggle_updates_card_in_place() {
    QFETCH(QString, nav);
    QFETCH(bool, in_place);
    Fixture f;
    f.window->current_nav = nav;
    // A field only the loaded record has: it survives an in-place update and vanishes on a reload.
    f.window->records_by_id[f.asset].insert(QStringLiteral("probe_marker"), 1);
    AssetCard* card = f.window->grid->card_for_asset(f.asset);
    QVERIFY(card);

    f.window->details->favorite()->setChecked(true);

    QCOMPARE(f.writes(), 1);
    QCOMPARE(f.column("favorite").toString(), QStringLiteral("1"));
    QCOMPARE(f.window->records_by_id.value(f.asset).contains(QStringLiteral("probe_marker")), in_place);
    QCOMPARE(f.window->records_by_id.value(f.asset).value(QStringLiteral("favorite")).toInt(), 1);
    if (in_place) {
        QCOMPARE(f.window->grid->card_for_asset(f.asset), card);
        QCOMPARE(card->record().value(QStringLiteral("favorite")).toInt(), 1);
        QCOMPARE(f.window->visible_records.value(0).value(QStringLiteral("favorite")).toInt(), 1);
    }
    QTreeWidgetItem* favorites = f.window->_find_navigation_item(QStringLiteral("favorite"));
    QVERIFY(favorites);
    QCOMPARE(favorites->text(1), QStringLiteral("1"));
}

void TestMainWindowAutosave::rating_change_saves_at_once() {
    Fixture f;
    auto* rating = f.window->details->rating();
    rating->setCurrentIndex(rating->findData(QStringLiteral("A")));
    QCOMPARE(f.writes(), 1);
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
        f.sql("DELETE FROM inspirations");
    } else {
        f.sql("INSERT INTO probe_fail VALUES (1)");
    }
    QTest::keyClicks(f.line("client"), QStringLiteral("Mira"));
    QVERIFY(!f.window->_flush_pending_autosave());

    QVERIFY(f.window->_autosave_dirty);
    QCOMPARE(f.window->_autosave_record_id, std::optional<qint64>(f.asset));
    QCOMPARE(f.line("client")->text(), QStringLiteral("Mira"));
    QCOMPARE(f.window->details->save_status_label()->text(), QStringLiteral("保存失败，请重试"));
    QVERIFY(f.status().startsWith(QStringLiteral("自动保存失败：")));
    QVERIFY(f.status().endsWith(QStringLiteral("（详情已保留）")));
    if (deleted) {
        QCOMPARE(f.status(), QStringLiteral("自动保存失败：要保存的素材已不存在。（详情已保留）"));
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
    f.show_asset();
    const int before = f.writes();

    f.window->details->notes()->setFocus();
    QTest::keyClicks(f.window->details->notes(), QStringLiteral("new buckle"));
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
    f.window->read_only = true;
    f.window->_apply_write_mode();
    // The pending wait runs out and finds nothing it may write.
    QTRY_VERIFY(!f.window->autosave_timer()->isActive());
    QVERIFY(test::drain_events());
    QCOMPARE(f.writes(), 0);
    QVERIFY(!f.window->_autosave_dirty);
    QCOMPARE(f.column("hardware").toString(), QString());
}

void TestMainWindowAutosave::close_writes_pending_edit() {
    Fixture f;
    QTest::keyClicks(f.line("element"), QStringLiteral("tassel"));
    QVERIFY(f.window->autosave_timer()->isActive());
    QVERIFY(f.window->close());
    QCOMPARE(f.writes(), 1);
    QCOMPARE(f.column("element").toString(), QStringLiteral("tassel"));
    QCOMPARE(f.window->questions, 0);
}

void TestMainWindowAutosave::close_stays_open_when_save_fails() {
    Fixture f;
    f.window->show();
    f.sql("INSERT INTO probe_fail VALUES (1)");
    QTest::keyClicks(f.line("element"), QStringLiteral("tassel"));
    QVERIFY(!f.window->close());
    QCOMPARE(f.window->questions, 1);
    QVERIFY(f.window->isVisible());
    QVERIFY(f.window->_autosave_dirty);
    QCOMPARE(f.line("element")->text(), QStringLiteral("tassel"));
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
    f.show_asset();
    f.sql("INSERT INTO probe_fail VALUES (1)");
    QTest::keyClicks(f.line("client"), QStringLiteral("Mira"));
    QVERIFY(!f.window->_flush_pending_autosave());

    f.answer_failed_save_with(answer);
    // The user clicks the other asset's card.
    f.window->grid->set_selected_ids({other}, true);

    QCOMPARE(f.window->autosave_questions, 1);
    if (answer == 2) {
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
    QCOMPARE(f.column("client").toString(), answer == 0 ? QStringLiteral("Mira") : QString());
    if (answer == 0) {
        QCOMPARE(f.window->records_by_id.value(f.asset).value(QStringLiteral("client")).toString(),
                 QStringLiteral("Mira"));
    }
}

void TestMainWindowAutosave::reload_keeps_failed_edit() {
    Fixture f;
    f.sql("INSERT INTO probe_fail VALUES (1)");
    QTest::keyClicks(f.line("client"), QStringLiteral("Mira"));
    QVERIFY(!f.window->_flush_pending_autosave());

    // An import's reload: the save is tried once more, fails, and the user keeps the edit.
    f.window->refresh_library();
    QCOMPARE(f.window->autosave_questions, 1);
    QCOMPARE(f.window->details->record_id(), std::optional<qint64>(f.asset));
    QCOMPARE(f.line("client")->text(), QStringLiteral("Mira"));
    QVERIFY(f.window->_autosave_dirty);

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

    const QDir staging(capture_staging_dir());
    QVERIFY(staging.mkpath(QStringLiteral(".")));
    const QString id(32, QLatin1Char('a'));
    const QString draft = staging.filePath(id + ".json");
    test::write_file(draft, QStringLiteral("{\"id\": \"%1\", \"trace_id\": \"t1\", \"state\": \"loading\", "
                                           "\"image_path\": \"\", \"result_path\": \"%2\", \"metadata\": {}}")
                                .arg(id, staging.filePath(id + ".result.json"))
                                .toUtf8());
    f.answer_failed_save_with(answer);
    f.window->receive_capture_draft(draft, false);

    QCOMPARE(f.window->autosave_questions, 1);
    if (answer == 2) {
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
        QTRY_VERIFY(f.window->capture_draft.has_value());
        QVERIFY(f.window->capture_queue.isEmpty());
        return;
    }
    QVERIFY(f.window->capture_draft.has_value());
    QVERIFY(!f.window->_autosave_dirty);
    QCOMPARE(f.column("client").toString(), answer == 0 ? QStringLiteral("Mira") : QString());
}

QIMU_TEST_MAIN_IN_PARTS(TestMainWindowAutosave)
#include "tst_main_window_autosave.moc"
