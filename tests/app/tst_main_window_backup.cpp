#include <mutex>
#include <optional>
#include <thread>
#include <system_error>

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QTest>

#include "app/main_window.h"
#include "backup/backup_packages.h"
#include "backup/backup_ui.h"
#include "backup/library_import.h"
#include "backup/swap_journal.h"
#include "backup/work_folders.h"
#include "backup_fixture.h"
#include "boards/board_workspace.h"
#include "core/atomic_file.h"
#include "core/held_files.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "core/zip.h"
#include "file_library/file_library_page.h"
#include "library_window_fixture.h"
#include "pattern_sheets/pattern_sheet_page.h"
#include "test_parts.h"
#include "user_sentence.h"
#include "views/details_panel.h"
#include "test_support.h"
#include "views/navigation_vocabulary.h"
#include "visual_search/visual_search_index.h"
#include "workflow/design_workflow_ui.h"

using namespace qimu;

class TestMainWindowBackup : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qimu::test::use_program_look(); }
    void healthy_start_writes_one_package();
    void unhealthy_start_writes_none();
    void startup_backup_reads_no_package_on_the_window_thread();
    void closing_stops_the_worker();
    void startup_retention_applies_the_rule_in_force_data();
    void startup_retention_applies_the_rule_in_force();
    void manual_backup_data();
    void manual_backup();
    void manual_backup_read_only_without_workflow();
    void manual_backup_to_a_folder_without_write_access();
    void import_cancelled_at_the_prompt_writes_nothing();
    void import_cancelled_at_the_confirmation_keeps_the_backup();
    void import_cancelled_while_prepared();
    void import_restarts_on_the_imported_library();
    void failed_import_keeps_or_removes_its_backup_data();
    void failed_import_keeps_or_removes_its_backup();
    void restore_restarts_on_the_restored_library_data();
    void restore_restarts_on_the_restored_library();
    void restore_quiets_writers_data();
    void restore_quiets_writers();
    void previous_library_goes_after_a_healthy_start();
    void previous_library_stays_after_a_failed_start();
    void incomplete_rollback_keeps_the_window_quiet_data();
    void incomplete_rollback_keeps_the_window_quiet();
    void unsaved_edits_refuse_the_replacement_data();
    void unsaved_edits_refuse_the_replacement();
    void pattern_sheet_edits_are_asked_about_data();
    void pattern_sheet_edits_are_asked_about();
};

namespace {

using test::at;

// A data root below the temporary folder, so that the backup folder beside it is the test's own.
QString startup_root(const test::TempDataRoot& temp) {
    const QString root = temp.file("library");
    test::write_file(root + "/backup-settings.json", R"({"automatic_enabled": true, "frequency": "startup"})");
    return root;
}

struct Window : QimuWindow {
    using QimuWindow::_run_startup_backup;
    using QimuWindow::QimuWindow;
};

struct Shown {
    int icon;
    QString title;
    QString text;
};

// A window whose boxes, choosers and restart are answered by the test.
struct GlueWindow : QimuWindow {
    using QimuWindow::_application_state_changed;
    using QimuWindow::QimuWindow;

    QString save_answer;
    QString folder_answer;
    QString file_answer;
    // Texts of the box buttons to click, in order; a box without an answer is closed.
    QStringList box_answers;
    QStringList boxes;
    QList<Shown> shown;
    QList<QStringList> launches;
    std::function<void(BackupRestoreDialog&)> drive_dialog;

    QString _ask_save_file(const QString&, const QString&, const QString&) override { return save_answer; }
    QString _ask_export_folder(const QString&, const QString&) override { return folder_answer; }
    QString _ask_library_import_file(const QString&, const QString&, const QString&) override { return file_answer; }
    void _show_transfer_message(int icon, const QString& title, const QString& text) override {
        shown << Shown{icon, title, text};
    }
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        boxes << box.windowTitle();
        const QString wanted = box_answers.isEmpty() ? QString() : box_answers.takeFirst();
        for (QAbstractButton* button : box.buttons()) {
            if (button->text() == wanted) return button;
        }
        return nullptr;
    }
    int _exec_backup_restore_dialog(BackupRestoreDialog& dialog) override {
        if (drive_dialog) drive_dialog(dialog);
        return 0;
    }
    bool _launch_restart(const QString& program, const QStringList& arguments, const QString& working_dir,
                         QString&) override {
        launches << (QStringList{program, working_dir} + arguments);
        return true;
    }
};

// The dialog's boxes all answered yes; the restore of `package` run to its end. The boxes it
// shows go to `shown` when given.
// `listed` receives the number of packages the dialog lists once the restore has ended.
std::function<void(BackupRestoreDialog&)> restore_through_dialog(const QString& package, QList<Shown>* shown = nullptr,
                                                                 int* listed = nullptr) {
    return [package, shown, listed](BackupRestoreDialog& dialog) {
        BackupDialogHooks hooks;
        hooks.ask = [](QWidget*, QMessageBox::Icon, const QString&, const QString&, QMessageBox::StandardButtons,
                       QMessageBox::StandardButton) { return QMessageBox::Yes; };
        hooks.show = [shown](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) {
            if (shown) *shown << Shown{int(icon), title, text};
        };
        dialog.set_hooks(hooks);
        dialog._restore_path(package);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.busy() && !dialog.listing(), 60000);
        if (listed) *listed = dialog.backup_list->topLevelItemCount();
    };
}

// The window's close after a restart request, one event-loop turn later.
void wait_closed(QimuWindow& window) { QTRY_VERIFY(!window.isVisible()); }

// Writes a pending quick note and pane width that a close would otherwise store.
void leave_pending_preferences(QimuWindow& window) {
    window.quick_note_edit->setText(QStringLiteral("旧的便签"));
    QVERIFY(window.quick_note_timer()->isActive());
    window._pending_sidebar_width = 333;
    window.workspace_splitter_preferences_timer()->start();
}

QStringList packages(const test::TempDataRoot& temp) {
    return QDir(temp.file(DEFAULT_BACKUP_FOLDER_NAME)).entryList(QDir::Files | QDir::Hidden);
}

}  // namespace

void TestMainWindowBackup::healthy_start_writes_one_package() {
    test::TempDataRoot temp;
    Window window({}, nullptr, at(startup_root(temp)));
    QVERIFY(window.startup_backup_scheduled());
    window._run_startup_backup();
    window.backup_service()->wait_for_background();
    QCoreApplication::processEvents();
    const QStringList written = packages(temp);
    QCOMPARE(written.size(), 1);
    QVERIFY(written[0].startsWith("栖木-automatic-startup-"));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("自动备份完成：") + written[0]);
    // The schedule is recorded and the package is a sound one.
    QVERIFY(!from_std(BackupSettings(temp.file("library/backup-settings.json"))
                          .values["last_automatic_backup_at"]
                          .get<std::string>())
                 .isEmpty());
    window.backup_service()->verify_backup(temp.file(DEFAULT_BACKUP_FOLDER_NAME + "/" + written[0]));
}

// The start-up package's retention reads every package of the folder: on the worker, never on
// the window's thread, whatever their size.
void TestMainWindowBackup::startup_backup_reads_no_package_on_the_window_thread() {
    test::TempDataRoot temp;
    const QString root = startup_root(temp);
    const QString earlier = BackupPackageService(root, QStringLiteral("1.9.0")).create_backup();
    std::mutex mutex;
    QStringList opened, on_window_thread;
    ZipReader::set_open_hook([&](const QString& path) {
        const std::lock_guard<std::mutex> lock(mutex);
        opened << QFileInfo(path).fileName();
        if (QThread::currentThread() == qApp->thread()) on_window_thread << QFileInfo(path).fileName();
    });
    auto unhook = qScopeGuard([] { ZipReader::set_open_hook({}); });
    Window window({}, nullptr, at(root));
    QVERIFY(window.startup_backup_scheduled());
    window._run_startup_backup();
    window.backup_service()->wait_for_background();
    QTRY_VERIFY(window.statusBar()->currentMessage().startsWith(QStringLiteral("自动备份完成：")));
    QCOMPARE(packages(temp).size(), 2);
    const std::lock_guard<std::mutex> lock(mutex);
    QVERIFY2(opened.contains(QFileInfo(earlier).fileName()), qPrintable(opened.join(", ")));
    QCOMPARE(on_window_thread, QStringList());
}

void TestMainWindowBackup::unhealthy_start_writes_none() {
    test::TempDataRoot temp;
    const QString root = startup_root(temp);
    test::write_file(root + "/orvane.db", "not a database, whatever its name says");
    QimuWindow window({}, nullptr, at(root));
    QVERIFY(!window.startup_backup_scheduled());
    QTest::qWait(0);
    QVERIFY(!QFileInfo::exists(temp.file(DEFAULT_BACKUP_FOLDER_NAME)));
}

// A window that goes while its package is packed leaves no partial file behind.
void TestMainWindowBackup::closing_stops_the_worker() {
    test::TempDataRoot temp;
    const QString root = startup_root(temp);
    for (int i = 0; i < 40; ++i) {
        QByteArray bytes(256 * 1024, Qt::Uninitialized);
        for (int j = 0; j < bytes.size(); ++j) bytes[j] = char((j * 7919 + i) >> 3);
        test::write_file(root + QStringLiteral("/images/%1.bin").arg(i), bytes);
    }
    {
        Window window({}, nullptr, at(root));
        window._run_startup_backup();
    }
    QCoreApplication::processEvents();
    const QStringList left = packages(temp);
    // Either the run finished before the window went or nothing of it remains.
    QVERIFY(left.isEmpty() || (left.size() == 1 && left[0].endsWith(".qimubackup")));
    QCOMPARE(QDir(temp.file(DEFAULT_BACKUP_FOLDER_NAME)).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

void TestMainWindowBackup::startup_retention_applies_the_rule_in_force_data() {
    QTest::addColumn<int>("rule_at_start");
    QTest::addColumn<int>("rule_saved_meanwhile");
    QTest::addColumn<int>("kept");
    // The rules of the dialog's list: "最近 30 个备份" and "用户自定义数量" set to 1.
    QTest::newRow("keep 1, then 30: the three earlier packages stay") << 1 << 30 << 4;
    QTest::newRow("30, then keep 1: only the new package stays") << 30 << 1 << 1;
}

// A rule saved in 备份与恢复 while the start-up package is packed is the one its retention applies.
void TestMainWindowBackup::startup_retention_applies_the_rule_in_force() {
    QFETCH(int, rule_at_start);
    QFETCH(int, rule_saved_meanwhile);
    QFETCH(int, kept);
    test::TempDataRoot temp;
    const QString root = temp.file("library");
    test::write_file(root + "/backup-settings.json",
                     QStringLiteral(R"({"automatic_enabled": true, "frequency": "startup", "retention_mode": "count", )"
                                    R"("retention_value": %1})")
                         .arg(rule_at_start)
                         .toUtf8());
    for (int days = 3; days >= 1; --days) {
        BackupPackageService earlier(root, QStringLiteral("1.9.0"));
        const QDateTime then = QDateTime::currentDateTime().addDays(-days);
        earlier.now = [then] { return then; };
        earlier.create_backup();
    }
    QCOMPARE(packages(temp).size(), 3);

    // The start-up worker waits at its first package until the rule is saved.
    std::mutex mutex;
    std::optional<std::thread::id> held_thread;
    QSemaphore reached, release;
    ZipReader::set_open_hook([&](const QString&) {
        if (QThread::currentThread() == qApp->thread()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (held_thread) return;
            held_thread = std::this_thread::get_id();
        }
        reached.release();
        release.acquire();
    });
    auto unhook = qScopeGuard([&] {
        release.release(100);
        ZipReader::set_open_hook({});
    });
    struct StartupWindow : GlueWindow {
        using GlueWindow::GlueWindow;
        using QimuWindow::_run_startup_backup;
    };
    StartupWindow window({}, nullptr, at(root));
    window._run_startup_backup();
    QVERIFY(reached.tryAcquire(1, 60000));
    window.drive_dialog = [&](BackupRestoreDialog& dialog) {
        if (rule_saved_meanwhile == 30) {
            dialog.retention_combo->setCurrentIndex(1);
        } else {
            dialog.retention_combo->setCurrentIndex(2);
            dialog.retention_spin->setValue(rule_saved_meanwhile);
        }
    };
    window._show_backup_restore();
    release.release(100);
    window.backup_service()->wait_for_background();
    QTRY_VERIFY(window.statusBar()->currentMessage().startsWith(QStringLiteral("自动备份完成：")));
    QCOMPARE(packages(temp).size(), kept);
    QVERIFY(packages(temp).contains(window.statusBar()->currentMessage().mid(QStringLiteral("自动备份完成：").size())));
    const Json stored = BackupSettings(root + "/backup-settings.json").values;
    QCOMPARE(stored["retention_value"].get<int>(), rule_saved_meanwhile);
    QVERIFY(!from_std(stored["last_automatic_backup_at"].get<std::string>()).isEmpty());
}

void TestMainWindowBackup::manual_backup_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("stem");
    QTest::newRow("db") << "copies/资料.db"
                        << "资料";
    QTest::newRow("zip") << "copies/资料.zip"
                         << "资料";
    QTest::newRow("no suffix") << "copies/资料"
                               << "资料";
    QTest::newRow("upper case") << "copies/资料.DB"
                                << "资料";
}

void TestMainWindowBackup::manual_backup() {
    QFETCH(QString, chosen);
    QFETCH(QString, stem);
    test::BackupFixture fx;
    fx.build();
    GlueWindow window({}, nullptr, at(fx.data_root));
    window.save_answer = fx.temp.file(chosen);
    window._backup_database();
    QCOMPARE(window.shown.size(), 0);
    const QDir folder(fx.temp.file("copies"));
    const QString db = chosen.endsWith(".DB") ? folder.filePath(stem + ".DB") : folder.filePath(stem + ".db");
    QStringList expected{QFileInfo(db).fileName(), stem + "-design-workflow.zip", stem + "-website-bookmarks.json",
                         stem + "-完整备份.zip"};
    expected.sort();
    QCOMPARE(folder.entryList(QDir::Files, QDir::Name), expected);
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("资料库已备份：") + db);
    QCOMPARE(test::differing_tables(db, fx.root_file("orvane.db")), QStringList());
    const QStringList bundled = ZipReader(folder.filePath(stem + "-完整备份.zip")).names();
    for (const QString& extra : {QFileInfo(db).fileName(), stem + "-website-bookmarks.json",
                                 QStringLiteral("ui-settings.json"), stem + "-design-workflow.zip"}) {
        QVERIFY2(bundled.contains("extra/" + extra), qPrintable(extra));
    }
    const Json bookmarks = read_json_file(folder.filePath(stem + "-website-bookmarks.json"));
    QCOMPARE(bookmarks["version"].get<int>(), 2);
}

// In read-only protection over a damaged workflow database the backup still works, without the
// workflow bundle; a data folder without settings gives a bundle without them.
void TestMainWindowBackup::manual_backup_read_only_without_workflow() {
    test::BackupFixture fx;
    fx.build_library();
    fx.build_boards();
    test::write_file(fx.root_file("design_workflow.db"), "not a database at all, damaged beyond repair");
    GlueWindow window({}, nullptr, at(fx.data_root));
    QVERIFY(window.read_only);
    QVERIFY(!window.workflow_store());
    QFile::remove(fx.root_file("ui-settings.json"));
    window.save_answer = fx.temp.file("copies/只读.db");
    window._backup_database();
    QCOMPARE(window.shown.size(), 0);
    QStringList expected{"只读-website-bookmarks.json", "只读-完整备份.zip", "只读.db"};
    expected.sort();
    QCOMPARE(QDir(fx.temp.file("copies")).entryList(QDir::Files, QDir::Name), expected);
    const QStringList bundled = ZipReader(fx.temp.file("copies/只读-完整备份.zip")).names();
    QVERIFY(bundled.contains("extra/只读.db"));
    QVERIFY(!bundled.contains("extra/ui-settings.json"));
}

// SQLite would only say "unable to open database file": the box says why, for the file chosen.
void TestMainWindowBackup::manual_backup_to_a_folder_without_write_access() {
    test::BackupFixture fx;
    fx.build();
    GlueWindow window({}, nullptr, at(fx.data_root));
    const QString folder = fx.temp.file(QStringLiteral("U 盘"));
    QVERIFY(QDir().mkpath(folder));
    window.save_answer = QDir(folder).filePath(QStringLiteral("资料.db"));
    {
        const test::FileModesBind modes;
        QVERIFY(modes.ok());
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        window._backup_database();
    }
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QCOMPARE(window.shown.size(), 1);
    const QString sentence = window.shown[0].text.section(QStringLiteral("\n\n日志："), 0, 0);
    QVERIFY2(
        sentence.startsWith(
            QStringLiteral("无法备份资料库：无法写入备份文件：%1（").arg(QDir::toNativeSeparators(window.save_answer))),
        qPrintable(sentence));
    QVERIFY2(test::system_words_in(sentence, {window.save_answer}).isEmpty(), qPrintable(sentence));
    QVERIFY2(!test::names_hidden_file(sentence), qPrintable(sentence));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

namespace {

QStringList beside(const test::BackupFixture& fx) {
    return QDir(fx.temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A standard library backup of another library whose settings name another place.
QString standard_backup(const test::BackupFixture& other) {
    UiPreferences(other.root_file("ui-settings.json")).set(QStringLiteral("last_navigation"), "files:all");
    return library_import::create_standard_backup(other.data_root, other.temp.file("standard"));
}

}  // namespace

void TestMainWindowBackup::import_cancelled_at_the_prompt_writes_nothing() {
    test::BackupFixture fx;
    fx.build();
    GlueWindow window({}, nullptr, at(fx.data_root));
    const QStringList before = beside(fx);
    window._import_library_overwrite();  // the prompt closed
    window.box_answers = {QStringLiteral("选择 ZIP 备份包")};
    window._import_library_overwrite();  // the chooser cancelled
    QCOMPARE(window.boxes, (QStringList{"导入资料库（覆盖导入）", "导入资料库（覆盖导入）"}));
    QCOMPARE(beside(fx), before);
    QVERIFY(window.launches.isEmpty());
}

void TestMainWindowBackup::import_cancelled_at_the_confirmation_keeps_the_backup() {
    test::BackupFixture other(QStringLiteral("other"));
    other.build();
    const QString source = standard_backup(other);
    test::BackupFixture fx;
    fx.build();
    GlueWindow window({}, nullptr, at(fx.data_root));
    window.box_answers = {QStringLiteral("选择 ZIP 备份包"), QStringLiteral("取消")};
    window.file_answer = source;
    window._import_library_overwrite();
    QCOMPARE(window.boxes, (QStringList{"导入资料库（覆盖导入）", "确认覆盖导入资料库"}));
    const QStringList pre_import = QDir(fx.temp.file(library_import::IMPORT_BACKUP_FOLDER_NAME)).entryList(QDir::Files);
    QCOMPARE(pre_import.size(), 1);
    QVERIFY(window.statusBar()->currentMessage().startsWith(QStringLiteral("已取消覆盖导入；安全备份保留在：")));
    QVERIFY(window.statusBar()->currentMessage().endsWith(pre_import[0]));
    for (const QString& name : beside(fx)) QVERIFY2(!name.startsWith(".qimu-import-"), qPrintable(name));
    // Told: the record that would have named the backup to a start after a kill is gone.
    QVERIFY(!swap_journal::recorded_outcome(fx.data_root));
    QVERIFY(window.launches.isEmpty());
    QCOMPARE(UiPreferences(fx.root_file("ui-settings.json")).get("last_navigation"), QStringLiteral("all"));
}

// The files of a library with their sums, leaving out the logs a read may leave and the picture
// search index, which the shown window's indexer brings up to date in the background whenever it
// gets to it (on a loaded machine, while an import is prepared).
QMap<QString, QString> library_files(const QString& root) {
    QMap<QString, QString> out;
    for (const QString& relative : test::files_below(root)) {
        if (relative.endsWith(QStringLiteral("-wal")) || relative.endsWith(QStringLiteral("-shm")) ||
            relative == QLatin1String(VISUAL_SEARCH_DATABASE_NAME))
            continue;
        out.insert(relative, sha256_file(QDir(root).filePath(relative)));
    }
    return out;
}

// The import is prepared on a worker: the window goes on answering, and the progress dialog's
// 取消 stops the preparation and takes back what it wrote, before any confirmation.
void TestMainWindowBackup::import_cancelled_while_prepared() {
    test::BackupFixture other(QStringLiteral("other"));
    other.build();
    const QString source = standard_backup(other);
    test::BackupFixture fx;
    fx.build();
    GlueWindow window({}, nullptr, at(fx.data_root));
    window.show();
    const QStringList before = beside(fx);
    const QMap<QString, QString> library = library_files(fx.data_root);

    // The worker is held at its first hash of the source until 取消 was pressed (a preparation
    // on the window's thread would never see it pressed, and go on after the wait).
    QSemaphore held, go_on;
    library_import::set_import_fault_hook([&](const QString& step) {
        if (!step.startsWith(QStringLiteral("hash:")) || held.available() > 0) return;
        held.release();
        go_on.tryAcquire(1, 60000);
    });
    bool pressed = false;
    QString shown_step;
    QTimer driver;
    driver.setInterval(10);
    connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = window.findChild<QDialog*>(QStringLiteral("library_import_progress"));
        if (pressed || !dialog || !dialog->isVisible() || held.available() == 0) return;
        auto* step = dialog->findChild<QLabel*>(QStringLiteral("library_import_step"));
        if (!step || !step->text().startsWith(QStringLiteral("正在校验备份文件"))) return;
        shown_step = step->text();
        dialog->findChild<QPushButton*>(QStringLiteral("library_import_cancel"))->click();
        pressed = true;
        go_on.release();
    });
    driver.start();
    window.box_answers = {QStringLiteral("选择 ZIP 备份包"), QStringLiteral("确认覆盖导入")};
    window.file_answer = source;
    window._import_library_overwrite();
    driver.stop();
    library_import::set_import_fault_hook({});

    QVERIFY(pressed);
    QVERIFY2(QRegularExpression(QStringLiteral("^正在校验备份文件（\\d+ / \\d+）$")).match(shown_step).hasMatch(),
             qPrintable(shown_step));
    QCOMPARE(window.boxes, QStringList{"导入资料库（覆盖导入）"});
    QVERIFY(window.shown.isEmpty());
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("已取消覆盖导入，资料库未作任何更改。"));
    QVERIFY(!window.findChild<QDialog*>(QStringLiteral("library_import_progress")));
    QCOMPARE(beside(fx), before);
    QCOMPARE(library_files(fx.data_root), library);
    QVERIFY(window.launches.isEmpty());
    QVERIFY(!window.overwrite_import_applied());
}

void TestMainWindowBackup::import_restarts_on_the_imported_library() {
    test::BackupFixture other(QStringLiteral("other"));
    other.build();
    const QString source = standard_backup(other);
    test::BackupFixture fx;
    fx.build();
    GlueWindow window({}, nullptr, at(fx.data_root));
    window.show();
    leave_pending_preferences(window);
    window.box_answers = {QStringLiteral("选择 ZIP 备份包"), QStringLiteral("确认覆盖导入")};
    window.file_answer = source;
    window._import_library_overwrite();
    QCOMPARE(window.shown.size(), 1);
    QCOMPARE(window.shown[0].title, QStringLiteral("覆盖导入完成"));
    QVERIFY(window.shown[0].text.startsWith(QStringLiteral(
        "资料库已通过完整性检查，即将安全重启栖木。\n\n素材：3\n灵感板：1\n工作流项目：1\n导入前备份：")));
    QCOMPARE(window.launches.size(), 1);
    QCOMPARE(window.launches[0].mid(2),
             (QStringList{"--restart-after-pid", QString::number(QCoreApplication::applicationPid())}));
    QVERIFY(window.overwrite_import_applied());
    wait_closed(window);
    const QByteArray imported = test::read_file(other.root_file("ui-settings.json"));
    QCOMPARE(test::read_file(fx.root_file("ui-settings.json")), imported);
    // Told by the window: the restarted program does not say it again.
    QVERIFY(!QFileInfo::exists(swap_journal::outcome_path(fx.data_root)));
}

void TestMainWindowBackup::failed_import_keeps_or_removes_its_backup_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("kept");
    // The staged library reaches the disk in one flush; a disk that reports a failed write-back
    // used to be checked from the page cache and swapped in. The import stops before anything
    // moves, and its backup goes with the staged copy: every retry used to leave another whole
    // library that nothing named.
    QTest::newRow("flush fails")
        << "flush" << EIO
        << "无法把新资料库完整写入磁盘（磁盘读写出错，请检查磁盘或存储设备），已停止覆盖导入，资料库未作任何更改。"
        << false;
    // The marker left behind would have the next start delete the only copy of this library.
    QTest::newRow("marker of the backup cannot be removed")
        << "release-marker" << EACCES << "当前资料库未被替换。\n\n无法登记导入前备份（" << false;
    // Put back after the swap: the backup stays, and the message says where it is.
    QTest::newRow("check after the swap fails") << "verify" << 0 << "覆盖导入失败，原资料库已恢复：" << true;
}

void TestMainWindowBackup::failed_import_keeps_or_removes_its_backup() {
    QFETCH(QString, step);
    QFETCH(int, error);
    QFETCH(QString, message);
    QFETCH(bool, kept);
    test::BackupFixture other(QStringLiteral("other"));
    other.build();
    const QString source = standard_backup(other);
    test::BackupFixture fx;
    fx.build();
    GlueWindow window({}, nullptr, at(fx.data_root));
    window.show();
    const QMap<QString, QString> library = library_files(fx.data_root);
    library_import::set_import_fault_hook([&](const QString& at) {
        if (at != step) return;
        if (error) throw std::system_error(error, std::generic_category());
        throw IoError(QStringLiteral("磁盘拒绝"));
    });
    window.box_answers = {QStringLiteral("选择 ZIP 备份包"), QStringLiteral("确认覆盖导入")};
    window.file_answer = source;
    window._import_library_overwrite();
    library_import::set_import_fault_hook({});
    QCOMPARE(window.shown.size(), 1);
    QCOMPARE(window.shown[0].title, QStringLiteral("覆盖导入失败"));
    QVERIFY2(window.shown[0].text.startsWith(message), qPrintable(window.shown[0].text));
    QVERIFY(window.launches.isEmpty());
    QVERIFY(!window.overwrite_import_applied());
    QCOMPARE(library_files(fx.data_root), library);
    for (const QString& name : beside(fx)) QVERIFY2(!name.startsWith(".qimu-"), qPrintable(name));
    // Told: no record is left for the next start.
    QVERIFY(!swap_journal::recorded_outcome(fx.data_root));
    const QStringList backups =
        QDir(fx.temp.file(library_import::IMPORT_BACKUP_FOLDER_NAME)).entryList(QDir::Files | QDir::Hidden);
    if (kept) {
        QCOMPARE(backups.size(), 1);
        QVERIFY2(
            window.shown[0].text.endsWith(QStringLiteral("导入前备份：") +
                                          fx.temp.file(library_import::IMPORT_BACKUP_FOLDER_NAME + "/" + backups[0])),
            qPrintable(window.shown[0].text));
    } else {
        QCOMPARE(backups, QStringList());
        // No backup is named: none is left.
        QVERIFY2(!window.shown[0].text.contains(library_import::IMPORT_BACKUP_FOLDER_NAME),
                 qPrintable(window.shown[0].text));
    }
}

void TestMainWindowBackup::restore_restarts_on_the_restored_library_data() {
    QTest::addColumn<bool>("damaged_library");
    QTest::newRow("healthy") << false;
    QTest::newRow("read-only over a damaged library") << true;
}

void TestMainWindowBackup::restore_restarts_on_the_restored_library() {
    QFETCH(bool, damaged_library);
    test::BackupFixture fx;
    fx.build();
    QString package;
    {
        BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
        package = service.create_backup();
    }
    const QByteArray packed_settings = test::read_file(fx.root_file("ui-settings.json"));
    UiPreferences(fx.root_file("ui-settings.json")).set(QStringLiteral("last_navigation"), "boards:all");
    if (damaged_library) test::write_file(fx.root_file("orvane.db"), "a library database that is no longer one");

    GlueWindow window({}, nullptr, at(fx.data_root));
    QCOMPARE(window.read_only, damaged_library);
    window.show();
    leave_pending_preferences(window);
    window.drive_dialog = restore_through_dialog(package);
    window._show_backup_restore();
    QCOMPARE(window.launches.size(), 1);
    QCOMPARE(window.launches[0].mid(2),
             (QStringList{"--restart-after-pid", QString::number(QCoreApplication::applicationPid())}));
    wait_closed(window);
    QCOMPARE(test::read_file(fx.root_file("ui-settings.json")), packed_settings);
    QCOMPARE(DatabaseHealthChecker(fx.data_root).check().healthy(), true);
    QCOMPARE(backup_service::pending_restore_leftovers(fx.data_root).size(), 1);
    // Told by the dialog: the restarted program does not say it again.
    QVERIFY(!QFileInfo::exists(swap_journal::outcome_path(fx.data_root)));
}

void TestMainWindowBackup::restore_quiets_writers_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("message");
    QTest::newRow("restored") << ""
                              << "";
    QTest::newRow("a file cannot be installed") << "install"
                                                << "恢复失败，已自动回滚到恢复前状态：磁盘被占用";
    QTest::newRow("counts differ") << "counts"
                                   << "恢复后的数据数量与备份记录不一致（素材：应为 99，实际为 3）。"
                                      "已自动回滚，恢复前的资料库仍在原处，未作任何更改。";
}

// When the restore moves its first file, nothing that writes the data folder runs, and nothing
// starts while it is quiet. A restore that fails after that says why in the window's words, logs
// it, and sets all of it going again.
void TestMainWindowBackup::restore_quiets_writers() {
    QFETCH(QString, failure);
    QFETCH(QString, message);
    test::BackupFixture fx;
    fx.build();
    reset_logging();
    const QString log = configure_logging(fx.temp.file("logs"));
    QString package = BackupPackageService(fx.data_root, QStringLiteral("1.9.0")).create_backup();
    if (failure == "counts") {
        package = test::edited_package(package, fx.temp.file("edited.qimubackup"),
                                       [](Json& manifest) { manifest["counts"]["asset_count"] = 99; });
    }
    GlueWindow window({}, nullptr, at(fx.data_root));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window._open_file_library_page(nav_key::FILES_ALL);
    FileLibraryPage* files = window.file_library_page_widget();
    BoardWorkspace* board = window.board_workspace_page();
    auto* center = qobject_cast<WorkflowCenter*>(window.workflow_center);
    QVERIFY(files && board && center);
    board->autosave_timer->start(600000);
    center->reminder_timer->start();
    const QList<QPair<QString, QTimer*>> writers = {{"board autosave", board->autosave_timer},
                                                    {"board recovery", board->recovery_timer},
                                                    {"workflow reminders", center->reminder_timer}};
    for (const auto& [name, timer] : writers) QVERIFY2(timer->isActive(), qPrintable(name));
    QStringList running_at_swap;
    bool swapped = false;
    int index_runs = -1;
    // Runs on the dialog's worker, which the dialog waits for before it goes; the timers are read
    // on their own thread, which turns its event loop meanwhile.
    backup_service::set_restore_fault_hook([&](const QString& step, int number) {
        if (step == QLatin1String("install") && number == 2 && failure == "install") {
            throw Error(QStringLiteral("磁盘被占用"));
        }
        if (step != QLatin1String("move-aside") || number != 1) return;
        swapped = true;
        // What would start background work meanwhile, on the window's own thread.
        QMetaObject::invokeMethod(
            &window,
            [&] {
                window._application_state_changed(Qt::ApplicationActive);
                window._run_visual_index();
                for (const auto& [name, timer] : writers) {
                    if (timer->isActive()) running_at_swap << name;
                }
                if (files->external_refresh_running()) running_at_swap << "file refresh";
                if (window._visual_index_task) running_at_swap << "visual index";
                index_runs = window._visual_index_runs_started;
            },
            Qt::BlockingQueuedConnection);
    });
    QSignalSpy refreshed(files, &FileLibraryPage::external_refresh_finished);
    QList<Shown> shown;
    int listed = 0;
    window.drive_dialog = restore_through_dialog(package, &shown, &listed);
    window._show_backup_restore();
    backup_service::set_restore_fault_hook({});
    QVERIFY(swapped);
    QCOMPARE(running_at_swap, QStringList());
    if (failure.isEmpty()) {
        QCOMPARE(window.launches.size(), 1);
        wait_closed(window);
        reset_logging();
        return;
    }
    QVERIFY(window.launches.isEmpty());
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].title, QStringLiteral("备份与恢复失败"));
    QCOMPARE(shown[0].text, message);
    // The package made before the attempt and its pre-restore package.
    QCOMPARE(listed, 2);
    // No progress text of the restore ("正在…") stays in the status bar.
    QVERIFY2(!window.statusBar()->currentMessage().startsWith(QStringLiteral("正在")),
             qPrintable(window.statusBar()->currentMessage()));
    for (const auto& [name, timer] : writers) QVERIFY2(timer->isActive(), qPrintable(name));
    QTRY_VERIFY_WITH_TIMEOUT(refreshed.count() > 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(window._visual_index_runs_started > index_runs, 10000);
    QTRY_VERIFY(QString::fromUtf8(test::read_file(log)).contains(message));
    QVERIFY(DatabaseHealthChecker(fx.data_root).check().healthy());
    reset_logging();
}

void TestMainWindowBackup::previous_library_goes_after_a_healthy_start() {
    test::BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const RestoreOutcome outcome = service.restore_backup(service.create_backup());
    QVERIFY(QFileInfo(outcome.previous_data).isDir());
    QimuWindow window({}, nullptr, at(fx.data_root));
    QVERIFY(!QFileInfo::exists(outcome.previous_data));
    QVERIFY(backup_service::pending_restore_leftovers(fx.data_root).isEmpty());
}

void TestMainWindowBackup::previous_library_stays_after_a_failed_start() {
    test::BackupFixture fx;
    fx.build();
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const RestoreOutcome outcome = service.restore_backup(service.create_backup());
    test::write_file(fx.root_file("inspiration_boards.db"), "damaged after the restore, before the start");
    QimuWindow window({}, nullptr, at(fx.data_root));
    QVERIFY(QFileInfo(outcome.previous_data).isDir());
    QTRY_COMPARE(window.statusBar()->currentMessage(),
                 QStringLiteral("恢复后的资料库未通过启动检查，恢复前的资料保存在：") + outcome.previous_data);
}

namespace {

// What a restore or an import swaps in and out of the data root.
const QStringList SWAPPED = {"orvane.db",        "inspiration_boards.db",  "file_library.db", "design_workflow.db",
                             "ui-settings.json", "website_bookmarks.json", "images",          "thumbs"};

}  // namespace

void TestMainWindowBackup::incomplete_rollback_keeps_the_window_quiet_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("kept_prefix");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::newRow("restore: nothing goes back") << "restore"
                                                << ".qimu-restore-rollback-"
                                                << "备份与恢复失败"
                                                << "恢复失败且自动回滚未完整完成；恢复前备份仍可用：";
    QTest::newRow("import: the previous folder stays aside") << "import"
                                                             << ".qimu-import-rollback-"
                                                             << "覆盖导入失败"
                                                             << "覆盖导入失败，原资料库保存在：";
}

// A restore or an import whose rollback did not finish leaves the data root half swapped or
// missing: nothing that the quieting stopped starts again, no store makes anything in the
// library's place, the swap's lock stays held and the window turns read-only with a banner that
// says where the library is. Once the window is gone, the next start puts the library back.
void TestMainWindowBackup::incomplete_rollback_keeps_the_window_quiet() {
    QFETCH(QString, action);
    QFETCH(QString, kept_prefix);
    QFETCH(QString, title);
    QFETCH(QString, message);
    test::BackupFixture fx;
    fx.build();
    const auto rows_before = test::database_rows(fx.root_file("orvane.db"));
    const QString package = BackupPackageService(fx.data_root, QStringLiteral("1.9.0")).create_backup();
    test::BackupFixture other(QStringLiteral("other"));
    other.build();
    const QString source = action == "import" ? standard_backup(other) : QString();

    auto window = std::make_unique<GlueWindow>(QString(), nullptr, at(fx.data_root));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->_open_file_library_page(nav_key::FILES_ALL);
    FileLibraryPage* files = window->file_library_page_widget();
    BoardWorkspace* board = window->board_workspace_page();
    auto* center = qobject_cast<WorkflowCenter*>(window->workflow_center);
    QVERIFY(files && board && center);
    board->autosave_timer->start(600000);
    center->reminder_timer->start();

    QList<Shown> shown;
    if (action == "restore") {
        backup_service::set_restore_fault_hook([](const QString& step, int number) {
            if ((step == "install" && number == 2) || step == "move-back") throw Error(QStringLiteral("文件被占用"));
        });
        window->drive_dialog = restore_through_dialog(package, &shown);
        window->_show_backup_restore();
        backup_service::set_restore_fault_hook({});
    } else {
        library_import::set_import_fault_hook([](const QString& step) {
            if (step == "verify" || step == "rollback-rename") throw IoError(QStringLiteral("文件被占用"));
        });
        window->box_answers = {QStringLiteral("选择 ZIP 备份包"), QStringLiteral("确认覆盖导入")};
        window->file_answer = source;
        window->_import_library_overwrite();
        library_import::set_import_fault_hook({});
        shown = window->shown;
    }
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].title, title);
    QVERIFY2(shown[0].text.startsWith(message), qPrintable(shown[0].text));
    QVERIFY(window->launches.isEmpty());
    QStringList kept;
    for (const QString& name : beside(fx)) {
        if (name.startsWith(kept_prefix)) kept << fx.temp.file(name);
    }
    QCOMPARE(kept.size(), 1);

    // What would set writers going again, and what reads the stores.
    window->_application_state_changed(Qt::ApplicationActive);
    window->_run_visual_index();
    window->_apply_write_mode();
    // A listing may fail where the file library's database is missing (the window's navigation
    // shows why); it must not make one.
    try {
        window->_open_file_library_page(nav_key::FILES_ALL);
    } catch (const std::exception&) {
    }
    QTest::qWait(0);
    const QList<QPair<QString, QTimer*>> writers = {{"board autosave", board->autosave_timer},
                                                    {"board recovery", board->recovery_timer},
                                                    {"workflow reminders", center->reminder_timer}};
    for (const auto& [name, timer] : writers) QVERIFY2(!timer->isActive(), qPrintable(name));
    QVERIFY(!files->external_refresh_running());
    QVERIFY(!window->_visual_index_task);

    QVERIFY(window->read_only);
    for (WriteScope scope : {WriteScope::LIBRARY, WriteScope::FILE_LIBRARY, WriteScope::BOARD, WriteScope::WORKFLOW})
        QVERIFY(!window->_module_write_allowed(scope));
    QVERIFY(window->read_only_banner->isVisible());
    QVERIFY2(window->read_only_banner->text().contains(QDir::toNativeSeparators(kept[0])),
             qPrintable(window->read_only_banner->text()));
    QVERIFY(lock_held(swap_journal::lock_path(fx.data_root)));
    // The dialog offers nothing more on this run.
    bool reopened = false;
    window->drive_dialog = [&](BackupRestoreDialog&) { reopened = true; };
    window->_show_backup_restore();
    QVERIFY(!reopened);

    window->close();
    window.reset();
    QCoreApplication::processEvents();
    if (action == "import") {
        QVERIFY(!QFileInfo::exists(fx.data_root));
    } else {
        for (const QString& name : SWAPPED) QVERIFY2(!QFileInfo::exists(fx.root_file(name)), qPrintable(name));
    }
    QVERIFY(!lock_held(swap_journal::lock_path(fx.data_root)));
    const InterruptedWork work = settle_interrupted_work(fx.data_root);
    QVERIFY2(work.library_put_back, qPrintable(work.notices.join(" ")));
    QCOMPARE(test::database_rows(fx.root_file("orvane.db")), rows_before);
    QVERIFY(DatabaseHealthChecker(fx.data_root).check().healthy());
}

namespace {

// Shows the first asset in the details panel with a typed change, and makes every later write of
// an asset fail, as a full disk would.
void leave_unsavable_edit(GlueWindow& window) {
    const qint64 asset = window.library()->all_records().first().id();
    window.refresh_library({asset});
    QCOMPARE(window.details->record_id(), std::optional<qint64>(asset));
    QTest::keyClicks(window.details->line_field(QStringLiteral("series")), QStringLiteral("QX-9"));
    QVERIFY(window._autosave_dirty);
    SQLite::Database db(window.library()->database_path.toStdString(), SQLite::OPEN_READWRITE);
    db.exec(
        "CREATE TRIGGER refuse_writes BEFORE UPDATE ON inspirations BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
}

}  // namespace

void TestMainWindowBackup::unsaved_edits_refuse_the_replacement_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("restore") << "restore"
                             << "details"
                             << "当前编辑未能保存，未恢复资料库：保存资料详情：";
    QTest::newRow("overwrite import") << "import"
                                      << "details"
                                      << "当前编辑未能保存，未覆盖导入：保存资料详情：";
    QTest::newRow("restore, quick note") << "restore"
                                         << "quick note"
                                         << "当前编辑未能保存，未恢复资料库：保存临时备忘：";
    QTest::newRow("overwrite import, quick note") << "import"
                                                  << "quick note"
                                                  << "当前编辑未能保存，未覆盖导入：保存临时备忘：";
}

// Edits that cannot be written stop a restore or an import before anything is replaced: what
// the user typed would be lost with the restart.
void TestMainWindowBackup::unsaved_edits_refuse_the_replacement() {
    QFETCH(QString, action);
    QFETCH(QString, edit);
    QFETCH(QString, refusal);
    test::BackupFixture fx;
    fx.build();
    const QString package = BackupPackageService(fx.data_root, QStringLiteral("1.9.0")).create_backup();
    GlueWindow window({}, nullptr, at(fx.data_root));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QByteArray settings_before = test::read_file(fx.root_file("ui-settings.json"));
    // The settings file cannot be written from the window's own thread; the restore's packages
    // are written by its worker.
    struct RefuseWindowWrites {
        RefuseWindowWrites() {
            QThread* window_thread = QThread::currentThread();
            set_atomic_write_fault_hook([window_thread](AtomicWriteStage stage) {
                return stage == AtomicWriteStage::Open && QThread::currentThread() == window_thread;
            });
        }
        ~RefuseWindowWrites() { set_atomic_write_fault_hook({}); }
    };
    std::optional<RefuseWindowWrites> refuse_window_writes;
    if (edit == "details") {
        leave_unsavable_edit(window);
    } else {
        refuse_window_writes.emplace();
        window.quick_note_edit->setText(QStringLiteral("记得打样"));
        // Its own wait ran out and the write failed: nothing is waiting to write it any more.
        QTRY_VERIFY(!window.quick_note_timer()->isActive());
        QVERIFY(window.statusBar()->currentMessage().startsWith(QStringLiteral("临时备忘保存失败：")));
    }
    const auto rows_before = test::database_rows(fx.root_file("orvane.db"));

    QString refused;
    if (action == "restore") {
        QList<Shown> shown;
        QString warned;
        window.drive_dialog = [&](BackupRestoreDialog& dialog) {
            warned = window.statusBar()->currentMessage();
            restore_through_dialog(package, &shown)(dialog);
        };
        window._show_backup_restore();
        QVERIFY2(warned.startsWith(QStringLiteral("部分编辑未能保存：") + refusal.section(u'：', 1, 1)),
                 qPrintable(warned));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QStringLiteral("备份与恢复失败"));
        refused = shown[0].text;
    } else {
        window._import_library_overwrite();
        QCOMPARE(window.boxes, QStringList());
        refused = window.statusBar()->currentMessage();
    }
    QVERIFY2(refused.startsWith(refusal), qPrintable(refused));
    QVERIFY(window.launches.isEmpty());
    QVERIFY(!window.overwrite_import_applied());
    if (edit == "details") {
        QVERIFY(window._autosave_dirty);
        QVERIFY(window.details->line_field(QStringLiteral("series"))->text().endsWith(QStringLiteral("QX-9")));
    } else {
        QVERIFY(window.quick_note_unwritten());
        QCOMPARE(window.quick_note_edit->text(), QStringLiteral("记得打样"));
        QCOMPARE(test::read_file(fx.root_file("ui-settings.json")), settings_before);
    }
    QCOMPARE(test::database_rows(fx.root_file("orvane.db")), rows_before);
    QVERIFY(!QFileInfo::exists(swap_journal::journal_path(fx.data_root)));
}

void TestMainWindowBackup::pattern_sheet_edits_are_asked_about_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("went_on");
    QTest::addColumn<QString>("stored_theme");
    QTest::newRow("restore, saved") << "restore" << int(QMessageBox::Save) << true << "通勤";
    QTest::newRow("restore, cancelled") << "restore" << int(QMessageBox::Cancel) << false << "";
    QTest::newRow("restore, not saved, dialog closed") << "restore" << int(QMessageBox::Discard) << true << "";
    QTest::newRow("import, saved") << "import" << int(QMessageBox::Save) << true << "通勤";
    QTest::newRow("import, cancelled") << "import" << int(QMessageBox::Cancel) << false << "";
    QTest::newRow("import, not saved, prompt closed") << "import" << int(QMessageBox::Discard) << true << "";
}

// The 版单 editor's unsaved text is saved or dropped on the user's word before a restore or an
// import starts, as on close; cancelled, nothing starts and the text stays in the editor. Text
// the user chose not to save is dropped only with the library it belonged to: when the dialog
// or the prompt closes with nothing replaced it is still unsaved, and the close asks again.
void TestMainWindowBackup::pattern_sheet_edits_are_asked_about() {
    QFETCH(QString, action);
    QFETCH(int, answer);
    QFETCH(bool, went_on);
    QFETCH(QString, stored_theme);
    test::BackupFixture fx;
    fx.build();
    GlueWindow window({}, nullptr, at(fx.data_root));
    PatternSheetPage* page = window.pattern_sheet_page_widget();
    QVERIFY(page);
    const std::optional<PatternSheet> sheet = page->new_sheet();
    QVERIFY(sheet);
    QStringList asked;
    page->run_box = [&](QMessageBox& box) -> QAbstractButton* {
        asked << box.text();
        return box.button(QMessageBox::StandardButton(answer));
    };
    page->canvas()->field_edits["theme"]->setText("通勤");
    bool opened = false;
    window.drive_dialog = [&](BackupRestoreDialog&) { opened = true; };
    if (action == "restore") {
        window._show_backup_restore();
    } else {
        window._import_library_overwrite();  // the source prompt closed
        opened = window.boxes == QStringList{"导入资料库（覆盖导入）"};
    }
    QCOMPARE(asked, QStringList{"当前版单有未保存的修改，是否保存？"});
    QCOMPARE(opened, went_on);
    QCOMPARE(window.pattern_sheet_store()->load(sheet->sheet_id).theme, stored_theme);
    const bool saved = answer == int(QMessageBox::Save);
    QCOMPARE(page->has_unsaved_changes(), !saved);
    QCOMPARE(page->canvas()->field_edits["theme"]->text(), QString("通勤"));

    asked.clear();
    answer = int(QMessageBox::Cancel);
    QCOMPARE(window.close(), saved);
    QCOMPARE(asked, saved ? QStringList() : QStringList{"当前版单有未保存的修改，是否保存？"});
}

QIMU_TEST_MAIN_IN_PARTS(TestMainWindowBackup)
#include "tst_main_window_backup.moc"
