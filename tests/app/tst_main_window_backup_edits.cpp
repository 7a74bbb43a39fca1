// Edits that no page has written yet when a restore or an overwrite import replaces the library:
// the safety package written before the replacement holds them, and none of them reaches the new
// library afterwards, not even through the close that the restart makes.
#include <algorithm>

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QLabel>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QSplitter>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "app/main_window.h"
#include "backup/backup_packages.h"
#include "backup/backup_ui.h"
#include "backup/library_import.h"
#include "backup_fixture.h"
#include "boards/board_workspace.h"
#include "core/error.h"
#include "core/zip.h"
#include "file_library/file_library_page.h"
#include "file_library/file_library_widgets.h"
#include "library_window_fixture.h"
#include "pattern_sheets/pattern_sheet_editor.h"
#include "pattern_sheets/pattern_sheet_page.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/details_panel.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

class TestMainWindowBackupEdits : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qimu::test::use_program_look(); }
    void restore_keeps_pending_edits_in_its_safety_package_data() { pages(); }
    void restore_keeps_pending_edits_in_its_safety_package() { run(QStringLiteral("restore")); }
    void import_keeps_pending_edits_in_its_safety_package_data() { pages(); }
    void import_keeps_pending_edits_in_its_safety_package() { run(QStringLiteral("import")); }
    void edits_made_during_a_restore_stay_out_of_the_new_library_data() { late_pages(true); }
    void edits_made_during_a_restore_stay_out_of_the_new_library() { late(QStringLiteral("restore")); }
    void edits_made_during_an_import_stay_out_of_the_new_library_data() { late_pages(false); }
    void edits_made_during_an_import_stay_out_of_the_new_library() { late(QStringLiteral("import")); }

private:
    static void pages();
    static void run(const QString& action);
    static void late_pages(bool with_rollback);
    static void late(const QString& action);
};

namespace {

using test::at;

// A window whose boxes, chooser, dialog and restart are answered by the test.
struct GlueWindow : QimuWindow {
    using QimuWindow::QimuWindow;

    QString file_answer;
    QStringList box_answers;
    QStringList shown;
    int launches = 0;
    std::function<void(BackupRestoreDialog&)> drive_dialog;

    QString _ask_library_import_file(const QString&, const QString&, const QString&) override { return file_answer; }
    void _show_transfer_message(int, const QString& title, const QString&) override { shown << title; }
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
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
    bool _launch_restart(const QString&, const QStringList&, const QString&, QString&) override {
        ++launches;
        return true;
    }
};

// The board editor showing the library's first board; null when it does not show it.
BoardWorkspace* open_first_board(GlueWindow& window) {
    const QString board = window.board_store()->boards().first().value("id").toString();
    window._open_board(board);
    BoardWorkspace* editor = window.board_workspace_page();
    return editor && editor->board_id == board ? editor : nullptr;
}

// Whether the details panel shows the library's first asset once asked to.
bool show_first_asset(GlueWindow& window) {
    const qint64 asset = window.library()->all_records().first().id();
    window.refresh_library({asset});
    return window.details->record_id() == std::optional<qint64>(asset);
}

// The name field of the file library's details with the first file selected; null when there
// is none.
QLineEdit* select_first_file(GlueWindow& window) {
    window._open_file_library_page(nav_key::FILES_ALL);
    FileLibraryPage* files = window.file_library_page_widget();
    if (!files) return nullptr;
    const QString id = window.file_library()->files().first().value("id").toString();
    files->file_list()->selectionModel()->select(files->model()->index(files->model()->row_of(id)),
                                                 QItemSelectionModel::ClearAndSelect);
    return files->details_panel()->findChild<QLineEdit*>("fileDetailName");
}

// Leaves an edit carrying `marker` that `page` holds and has not written yet, made the way the
// user makes it.
void leave_unsaved_edit(GlueWindow& window, const QString& page, const QString& marker) {
    if (page == "AI PPT") {
        auto* ppt = qobject_cast<AiPptWorkbench*>(window.ai_ppt_workbench);
        QVERIFY(ppt && ppt->current_project());
        QTest::keyClicks(ppt->title_edit(), marker);
        QVERIFY(ppt->dirty());
        QCOMPARE(ppt->save_state()->text(), QStringLiteral("有未保存修改"));
    } else if (page == "AI image conversation") {
        auto* images = qobject_cast<AIImageWorkbench*>(window.ai_image_workbench);
        QVERIFY(images);
        // Its own wait is long enough that the edit is still waiting when the action starts.
        images->save_wait = AutosaveWait(600000, 600000);
        QTest::keyClicks(images->prompt_edit, marker);
        QVERIFY(images->save_pending());
    } else if (page == "pattern sheet") {
        PatternSheetPage* sheets = window.pattern_sheet_page_widget();
        QVERIFY(sheets && sheets->new_sheet());
        // Asked before the action, as on close: the user saves.
        sheets->run_box = [](QMessageBox& box) { return box.button(QMessageBox::Save); };
        sheets->canvas()->field_edits["theme"]->setText(marker);
        QVERIFY(sheets->has_unsaved_changes());
    } else if (page == "board") {
        BoardWorkspace* editor = open_first_board(window);
        QVERIFY(editor);
        QVERIFY(editor->add_card("note", QPointF(0, 0), {{"text_content", marker}}));
        QVERIFY(editor->_dirty);
    } else if (page == "workflow") {
        auto* center = qobject_cast<WorkflowCenter*>(window.workflow_center);
        QVERIFY(center);
        const QString project = window.workflow_store()->projects().first().value("id").toString();
        center->pattern_progress->queue_update(project, "factory_name", marker);
        QVERIFY(center->pattern_progress->has_pending_updates());
    } else if (page == "asset details") {
        QVERIFY(show_first_asset(window));
        QTest::keyClicks(window.details->line_field(QStringLiteral("series")), marker);
        QVERIFY(window._autosave_dirty);
    } else if (page == "file details") {
        QLineEdit* name = select_first_file(window);
        QVERIFY(name);
        name->setText(marker);
        emit name->editingFinished();
        QVERIFY(window.file_library_page_widget()->details_panel()->has_pending());
    } else if (page == "quick note") {
        window.quick_note_edit->setText(marker);
        QVERIFY(window.quick_note_timer()->isActive());
    } else if (page == "pane widths") {
        window._pending_sidebar_width = 377;
        window.workspace_splitter_preferences_timer()->start(600000);
    } else {
        QFAIL(qPrintable("no such page: " + page));
    }
}

// The files below `root` whose bytes hold `marker`, at any depth, hidden ones and journals too.
QStringList files_holding(const QString& root, const QByteArray& marker) {
    QStringList out;
    for (const QString& relative : test::files_below(root)) {
        if (test::read_file(QDir(root).filePath(relative)).contains(marker)) out << relative;
    }
    return out;
}

// The members of the ZIP `package` whose bytes hold `marker`.
QStringList members_holding(const QString& package, const QByteArray& marker) {
    QStringList out;
    ZipReader zip(package);
    for (const QString& name : zip.names()) {
        if (!name.endsWith(QLatin1Char('/')) && zip.read(name).contains(marker)) out << name;
    }
    return out;
}

// The library of `fx` as it stands now, as the action brings it back: a package for a restore,
// a standard backup for an overwrite import.
QString replacement_of(const test::BackupFixture& fx, const QString& action) {
    if (action == "restore") return BackupPackageService(fx.data_root, QStringLiteral("1.9.0")).create_backup();
    return library_import::create_standard_backup(fx.data_root, fx.temp.file("standard"));
}

// A library with its documents, what brings it back as it stands now (for `action`), and a
// window shown on it.
struct Scene {
    explicit Scene(const QString& action) {
        fx.build();
        fx.build_documents(QStringLiteral("原稿"));
        source = replacement_of(fx, action);
        window = std::make_unique<GlueWindow>(QString(), nullptr, at(fx.data_root));
        window->show();
    }
    test::BackupFixture fx;
    QString source;
    std::unique_ptr<GlueWindow> window;
};

// Replaces the library with `source` through the window, as the user does: a restore in the
// 备份与恢复 dialog with every question answered yes, or a confirmed overwrite import of a ZIP.
// While the user reads the message that ends it, the window's timers run. Returns the safety
// package the replacement wrote; empty when it did not end in a replacement.
QString replace_library(GlueWindow& window, const test::BackupFixture& fx, const QString& action,
                        const QString& source) {
    const auto reading = [] { QTest::qWait(600); };
    QString safety;
    if (action == "restore") {
        window.drive_dialog = [&](BackupRestoreDialog& dialog) {
            BackupDialogHooks hooks;
            hooks.ask = [](QWidget*, QMessageBox::Icon, const QString&, const QString&, QMessageBox::StandardButtons,
                           QMessageBox::StandardButton) { return QMessageBox::Yes; };
            hooks.show = [reading](QWidget*, QMessageBox::Icon, const QString&, const QString&) { reading(); };
            dialog.set_hooks(hooks);
            dialog._restore_path(source);
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.busy() && !dialog.listing(), 60000);
            safety = dialog.restored_pre_restore_path();
        };
        window._show_backup_restore();
        return safety;
    }
    window.box_answers = {QStringLiteral("选择 ZIP 备份包"), QStringLiteral("确认覆盖导入")};
    window.file_answer = source;
    window._import_library_overwrite();
    if (window.shown != QStringList{"覆盖导入完成"}) return {};
    reading();
    const QDir backups(fx.temp.file(library_import::IMPORT_BACKUP_FOLDER_NAME));
    const QStringList written = backups.entryList(QDir::Files);
    return written.size() == 1 ? backups.filePath(written[0]) : QString();
}

}  // namespace

void TestMainWindowBackupEdits::pages() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("marker");
    // The overwrite import carries the file library over from the current library unchanged.
    QTest::addColumn<bool>("kept_by_import");
    // What each page keeps where: a project file, a conversation database, a 版单 file, the
    // board, workflow, library and file-library databases, and the settings file.
    QTest::newRow("AI PPT project") << "AI PPT"
                                    << "UNSAVED-EDIT-PPT" << false;
    QTest::newRow("AI image conversation draft") << "AI image conversation"
                                                 << "UNSAVED-EDIT-IMAGE" << false;
    QTest::newRow("版单 editor") << "pattern sheet"
                                 << "UNSAVED-EDIT-SHEET" << false;
    QTest::newRow("open board") << "board"
                                << "UNSAVED-EDIT-BOARD" << false;
    QTest::newRow("pattern progress") << "workflow"
                                      << "UNSAVED-EDIT-FLOW" << false;
    QTest::newRow("details panel") << "asset details"
                                   << "UNSAVED-EDIT-ASSET" << false;
    QTest::newRow("file library details") << "file details"
                                          << "UNSAVED-EDIT-FILE" << true;
    QTest::newRow("quick note") << "quick note"
                                << "UNSAVED-EDIT-NOTE" << false;
    QTest::newRow("pane widths") << "pane widths"
                                 << R"("workspace_sidebar_width": "377")" << false;
}

void TestMainWindowBackupEdits::run(const QString& action) {
    QFETCH(QString, page);
    QFETCH(QString, marker);
    QFETCH(bool, kept_by_import);
    const QByteArray bytes = marker.toUtf8();
    // What replaces the library: the library itself, from before the edit.
    Scene scene(action);
    const test::BackupFixture& fx = scene.fx;
    GlueWindow& window = *scene.window;
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    leave_unsaved_edit(window, page, marker);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(files_holding(fx.data_root, bytes), QStringList());

    const QString safety = replace_library(window, fx, action, scene.source);
    QVERIFY2(!safety.isEmpty(), "the library was not replaced");
    QCOMPARE(window.launches, 1);
    QVERIFY(window.overwrite_import_applied());
    if (action == "import" && kept_by_import) {
        // Written before the library was staged, the edit came along with what the import keeps.
        QTRY_VERIFY(!window.isVisible());
        QVERIFY(!files_holding(fx.data_root, bytes).isEmpty());
        return;
    }
    // The safety package holds the edit: going back to it gives the user what they typed.
    QVERIFY2(!members_holding(safety, bytes).isEmpty(), qPrintable(safety));

    // The restart closes the window; nothing of the replaced library is written on the way.
    QTRY_VERIFY(!window.isVisible());
    QTest::qWait(0);
    QCOMPARE(files_holding(fx.data_root, bytes), QStringList());
    QVERIFY(DatabaseHealthChecker(fx.data_root).check().healthy());
}

void TestMainWindowBackupEdits::late_pages(bool with_rollback) {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<bool>("rolled_back");
    // Every page that saves on a timer of its own, and the AI PPT project, which the close saves.
    QTest::newRow("AI PPT project") << "AI PPT"
                                    << "LATE-EDIT-PPT" << false;
    QTest::newRow("AI image conversation draft") << "AI image conversation"
                                                 << "LATE-EDIT-IMAGE" << false;
    QTest::newRow("open board") << "board"
                                << "LATE-EDIT-BOARD" << false;
    QTest::newRow("pattern progress") << "workflow"
                                      << "LATE-EDIT-FLOW" << false;
    QTest::newRow("pattern progress view") << "pattern progress view"
                                           << "LATE-EDIT-VIEW" << false;
    QTest::newRow("details panel") << "asset details"
                                   << "LATE-EDIT-ASSET" << false;
    QTest::newRow("file library details") << "file details"
                                          << "LATE-EDIT-FILE" << false;
    QTest::newRow("quick note") << "quick note"
                                << "LATE-EDIT-NOTE" << false;
    QTest::newRow("pane widths") << "pane widths"
                                 << R"("workspace_sidebar_width": "377")" << false;
    if (with_rollback) {
        QTest::newRow("pattern progress, rolled back") << "workflow"
                                                       << "LATE-EDIT-FLOW" << true;
    }
}

namespace {

// An edit that reaches a page while its library is being replaced: `make` makes it, the way the
// user or a finished background job does; `settled` tells once the page has nothing of it left
// waiting for a timer.
struct LateEdit {
    std::function<void()> make;
    std::function<bool()> settled;
};

// Readies `page` (what it shows, which item is selected) before the replacement begins, and gives
// the edit carrying `marker` that is made on it while the swap is held.
void late_edit(GlueWindow& window, const QString& page, const QString& marker, LateEdit& edit) {
    if (page == "AI PPT") {
        auto* ppt = qobject_cast<AiPptWorkbench*>(window.ai_ppt_workbench);
        QVERIFY(ppt && ppt->current_project());
        edit.make = [ppt, marker] { QTest::keyClicks(ppt->title_edit(), marker); };
        edit.settled = [] { return true; };
    } else if (page == "AI image conversation") {
        auto* images = qobject_cast<AIImageWorkbench*>(window.ai_image_workbench);
        QVERIFY(images);
        edit.make = [images, marker] { QTest::keyClicks(images->prompt_edit, marker); };
        edit.settled = [images] { return !images->save_pending(); };
    } else if (page == "board") {
        BoardWorkspace* editor = open_first_board(window);
        QVERIFY(editor);
        edit.make = [editor, marker] {
            try {
                editor->add_cards_batch({QVariantMap{{"kind", "note"}, {"text_content", marker}}});
            } catch (const BoardError&) {
                // The editor may refuse new cards while its library is being replaced.
            }
        };
        edit.settled = [editor] { return !editor->autosave_timer->isActive(); };
    } else if (page == "workflow" || page == "pattern progress view") {
        auto* center = qobject_cast<WorkflowCenter*>(window.workflow_center);
        QVERIFY(center);
        PatternProgressPage* progress = center->pattern_progress;
        if (page == "workflow") {
            const QString project = window.workflow_store()->projects().first().value("id").toString();
            edit.make = [progress, project, marker] { progress->queue_update(project, "factory_name", marker); };
        } else {
            // The search the page shows is kept with its view.
            edit.make = [progress, marker] { QTest::keyClicks(progress->search, marker); };
        }
        edit.settled = [progress] {
            const QList<QTimer*> timers = progress->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
            return std::none_of(timers.cbegin(), timers.cend(), [](const QTimer* timer) { return timer->isActive(); });
        };
    } else if (page == "asset details") {
        QVERIFY(show_first_asset(window));
        edit.make = [&window, marker] {
            QTest::keyClicks(window.details->line_field(QStringLiteral("series")), marker);
        };
        edit.settled = [&window] { return !window.autosave_timer()->isActive(); };
    } else if (page == "file details") {
        QLineEdit* name = select_first_file(window);
        QVERIFY(name);
        edit.make = [name, marker] {
            name->selectAll();
            QTest::keyClicks(name, marker);
            QTest::keyClick(name, Qt::Key_Return);
        };
        FileDetailsPanel* panel = window.file_library_page_widget()->details_panel();
        edit.settled = [panel] { return !panel->save_timer()->isActive(); };
    } else if (page == "quick note") {
        edit.make = [&window, marker] { QTest::keyClicks(window.quick_note_edit, marker); };
        edit.settled = [&window] { return !window.quick_note_timer()->isActive(); };
    } else if (page == "pane widths") {
        QSplitter* splitter = window.workspace_splitter;
        edit.make = [splitter] {
            // The user drags the sidebar's edge to 377 pixels.
            QList<int> sizes = splitter->sizes();
            sizes[1] += sizes[0] - 377;
            sizes[0] = 377;
            splitter->setSizes(sizes);
            emit splitter->splitterMoved(377, 1);
        };
        edit.settled = [&window] { return !window.workspace_splitter_preferences_timer()->isActive(); };
    } else {
        QFAIL(qPrintable("no such page: " + page));
    }
}

// The longest a held swap waits for a page to settle; a page that has not settled by then fails
// the test.
constexpr int SETTLE_LIMIT_MS = 60000;

}  // namespace

// What reaches a page once its library is being replaced (a finished job, a queued update,
// typing) belongs to the library that is going: the window writes none of it into the new one,
// neither from the page's own save timer while the swap is still going on, nor on the close of
// the restart. The swap is held once the new library is in place, until the page has nothing of
// the edit left waiting. A swap that rolls back leaves every page saving again.
void TestMainWindowBackupEdits::late(const QString& action) {
    QFETCH(QString, page);
    QFETCH(QString, marker);
    QFETCH(bool, rolled_back);
    const QByteArray bytes = marker.toUtf8();
    Scene scene(action);
    const test::BackupFixture& fx = scene.fx;
    GlueWindow& window = *scene.window;
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    LateEdit edit;
    late_edit(window, page, marker, edit);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(files_holding(fx.data_root, bytes), QStringList());

    bool held = false, settled = false;
    // The restore runs on the dialog's worker while the window's thread turns its event loop: the
    // edit is made there, and the worker waits for the page.
    backup_service::set_restore_fault_hook([&](const QString& step, int) {
        if (step != QLatin1String("commit")) return;
        QMetaObject::invokeMethod(
            &window,
            [&] {
                held = true;
                edit.make();
            },
            Qt::BlockingQueuedConnection);
        QDeadlineTimer limit(SETTLE_LIMIT_MS);
        while (!settled && !limit.hasExpired()) {
            QMetaObject::invokeMethod(
                &window, [&] { settled = edit.settled(); }, Qt::BlockingQueuedConnection);
            if (!settled) QThread::msleep(10);
        }
        // What the page's save posted for later runs too.
        QMetaObject::invokeMethod(
            &window, [] {}, Qt::BlockingQueuedConnection);
        if (rolled_back) throw Error(QStringLiteral("磁盘被占用"));
    });
    // The import runs on the window's thread, which turns its event loop here while it is held.
    library_import::set_import_fault_hook([&](const QString& step) {
        if (step != QLatin1String("commit")) return;
        held = true;
        edit.make();
        settled = QTest::qWaitFor(edit.settled, SETTLE_LIMIT_MS);
        QCoreApplication::processEvents();
        if (rolled_back) throw IoError(QStringLiteral("磁盘被占用"));
    });
    const auto unhook = qScopeGuard([] {
        backup_service::set_restore_fault_hook({});
        library_import::set_import_fault_hook({});
    });
    const QString safety = replace_library(window, fx, action, scene.source);
    QVERIFY(held);
    QVERIFY(settled);
    if (rolled_back) {
        QVERIFY(safety.isEmpty());
        QCOMPARE(window.launches, 0);
        QVERIFY(!window.overwrite_import_applied());
        // The previous library is back, and the window writes into it as before.
        QVERIFY(!window.read_only);
        QVERIFY(!window.read_only_banner->isVisible());
        for (WriteScope scope :
             {WriteScope::LIBRARY, WriteScope::FILE_LIBRARY, WriteScope::BOARD, WriteScope::WORKFLOW})
            QVERIFY(window._module_write_allowed(scope));
        const QString again = marker + QStringLiteral("-AGAIN");
        LateEdit after;
        late_edit(window, page, again, after);
        after.make();
        QTRY_VERIFY_WITH_TIMEOUT(!files_holding(fx.data_root, again.toUtf8()).isEmpty(), SETTLE_LIMIT_MS);
        return;
    }
    QVERIFY2(!safety.isEmpty(), "the library was not replaced");
    QCOMPARE(window.launches, 1);
    QTRY_VERIFY(!window.isVisible());
    QTest::qWait(0);
    QCOMPARE(files_holding(fx.data_root, bytes), QStringList());
}

QIMU_TEST_MAIN_IN_PARTS(TestMainWindowBackupEdits)
#include "tst_main_window_backup_edits.moc"
