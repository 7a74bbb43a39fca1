#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>

#include "app/main_window.h"
#include "backup/backup_ui.h"
#include "boards/inspiration_boards.h"
#include "file_library/file_library.h"
#include "file_library/file_library_page.h"
#include "file_library/file_library_widgets.h"
#include "library_window_fixture.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

namespace {

// The backup dialog opened and closed again without doing anything.
struct Window : QimuWindow {
    using QimuWindow::QimuWindow;
    int _exec_backup_restore_dialog(BackupRestoreDialog&) override { return 0; }
};

// A data root with one pattern project, one managed file and one board.
struct Fixture {
    test::TempDataRoot root;
    QString project_id, file_id, board_id;

    Fixture() {
        DesignWorkflowRepository workflow(root.file("design_workflow.db"), root.file("design-workflow-attachments"));
        project_id = workflow.create_project({{"project_name", "托特"}, {"material", "牛皮"}});
        FileLibraryRepository files(root.path());
        const QString source = test::write_file(root.file("sources/a.txt"), "a");
        file_id = files.import_files({source}).imported_ids.first();
        files.close();
        InspirationBoardRepository boards(root.file("inspiration_boards.db"),
                                          root.file("inspiration-board-attachments"));
        board_id = boards.create_board(QStringLiteral("看板"));
    }

    std::unique_ptr<Window> open() const {
        auto window = std::make_unique<Window>(QString(), nullptr, test::at(root.path()));
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) qWarning("window not exposed");
        return window;
    }

    // What the stores hold now for the edited field.
    QString stored(const QString& editor) const {
        if (editor == "材质" || editor == "当前进度") {
            DesignWorkflowRepository workflow(root.file("design_workflow.db"),
                                              root.file("design-workflow-attachments"));
            const auto project = workflow.project(project_id);
            return project->value(editor == "材质" ? "material" : "progress_percent").toString();
        }
        FileLibraryRepository files(root.path());
        const auto file = files.file(file_id);
        return file->value(editor == "文件名称" ? "display_name" : "notes").toString();
    }
};

// Puts the cursor into the editor and types `text` at its end, as a user would, without Return.
void type_into(QimuWindow& window, const Fixture& f, const QString& editor, const QString& text) {
    QWidget* field = nullptr;
    if (editor == "材质" || editor == "当前进度") {
        window._open_workflow_page(nav_key::WORKFLOW_PROJECTS);
        PatternProgressPage* page = qobject_cast<WorkflowCenter*>(window.workflow_center)->pattern_progress;
        page->select_project(f.project_id);
        field = page->detail->fields.value(editor == "材质" ? "material" : "progress_percent");
    } else {
        window._open_file_library_page(nav_key::FILES_ALL);
        FileLibraryPage* page = window.file_library_page_widget();
        const QModelIndex row = page->model()->index(page->model()->row_of(f.file_id));
        page->file_list()->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect);
        field = page->details_panel()->findChild<QWidget*>(editor == "文件名称" ? "fileDetailName" : "fileDetailNotes");
    }
    QVERIFY(field);
    if (auto* spin = qobject_cast<QSpinBox*>(field)) {
        spin->selectAll();
        field = spin->findChild<QLineEdit*>();
    }
    window.activateWindow();
    field->setFocus();
    QTest::keyClick(field, Qt::Key_End);
    // Chinese text arrives from the input method as one committed string.
    QInputMethodEvent typing;
    typing.setCommitString(text);
    QApplication::sendEvent(field, &typing);
}

}  // namespace

class TestMainWindowDetailEditors : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::use_program_look(); }
    void typed_text_is_kept_data();
    void typed_text_is_kept();
};

void TestMainWindowDetailEditors::typed_text_is_kept_data() {
    QTest::addColumn<QString>("editor");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("leave");
    QTest::addColumn<QString>("expected");
    for (const QString leave : {"close", "switch page", "open board", "backup dialog"}) {
        QTest::addRow("材质, %s", qPrintable(leave)) << "材质"
                                                     << "加厚" << leave << "牛皮加厚";
        QTest::addRow("文件名称, %s", qPrintable(leave)) << "文件名称"
                                                         << "-v2" << leave << "a.txt-v2";
    }
    QTest::newRow("当前进度, close") << "当前进度"
                                     << "55"
                                     << "close"
                                     << "55";
    QTest::newRow("文件备注, backup dialog") << "文件备注"
                                             << "样品"
                                             << "backup dialog"
                                             << "样品";
}

// Text still in an editor, the cursor in it, is written when the window closes, another page or a
// board opens, or the backup dialog opens, and is there when the data is read again.
void TestMainWindowDetailEditors::typed_text_is_kept() {
    QFETCH(QString, editor);
    QFETCH(QString, typed);
    QFETCH(QString, leave);
    QFETCH(QString, expected);
    Fixture f;
    auto window = f.open();
    type_into(*window, f, editor, typed);
    if (leave == "close" || leave == "backup dialog") {
        // Written at once: the program ends with the close, and a restore may follow the dialog.
        if (leave == "close") {
            QVERIFY(window->close());
        } else {
            window->_show_backup_restore();
        }
        QCOMPARE(f.stored(editor), expected);
    } else {
        if (leave == "switch page") {
            test::click_row(*window, QStringLiteral("all"));
        } else {
            window->_open_board(f.board_id);
            QCOMPARE(window->content_stack->currentWidget(), window->board_workspace);
        }
        // Written by the time the edit's short wait has passed.
        QTRY_COMPARE(f.stored(editor), expected);
    }
    window.reset();
    QCOMPARE(f.stored(editor), expected);
}

QTEST_MAIN(TestMainWindowDetailEditors)
#include "tst_main_window_detail_editors.moc"
