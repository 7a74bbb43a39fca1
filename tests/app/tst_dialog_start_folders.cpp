// Every save and open dialog that starts in the user's pictures or documents folder, on a home set
// up as a Chinese desktop sets it up (~/图片, ~/文档 named in user-dirs.dirs): the dialog is given
// the desktop's folder, and the home folder while that folder does not exist, never a missing
// folder (the dialog would open in the last folder used instead).

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QTest>

#include <memory>

#include "ai/analysis/analysis_image_input.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "app/main_window.h"
#include "app/main_window_boards_library.h"
#include "backup/backup_packages.h"
#include "backup/backup_ui.h"
#include "boards/board_dialog_host.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "library/config.h"
#include "library_window_fixture.h"
#include "localized_home.h"
#include "pattern_sheets/pattern_sheet_page.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

namespace {

// The window with its file dialogs answered "cancel"; it keeps what the last one was given.
class RecordingWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    QString title, start;
    QString source_button;  // the answer of the library import's source question

    QStringList _ask_import_files(const QString& t, const QString& s, const QString&) override {
        return record(t, s), QStringList();
    }
    QString _ask_save_file(const QString& t, const QString& s, const QString&) override { return record(t, s); }
    QString _ask_export_folder(const QString& t, const QString& s) override { return record(t, s); }
    QStringList _ask_open_file_names(const QString& t, const QString& s, const QString&) override {
        return record(t, s), QStringList();
    }
    QString _ask_library_import_file(const QString& t, const QString& s, const QString&) override {
        return record(t, s);
    }
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        for (QAbstractButton* button : box.buttons())
            if (button->text() == source_button) return button;
        return nullptr;
    }

private:
    QString record(const QString& t, const QString& s) {
        title = t;
        start = s;
        return {};
    }
};

AIImageGenerationResult ai_result() {
    AIImageGenerationResult result;
    result.id = new_ai_image_id();
    result.task_id = QStringLiteral("t1");
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    result.image = image;
    result.title = QStringLiteral("春夏托特");
    result.provider = GEMINI_PROVIDER_ID;
    return result;
}

}  // namespace

class TestDialogStartFolders : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void start_folder_data();
    void start_folder();

private:
    // Opens the dialog a row names; returns its title and what it was given.
    std::pair<QString, QString> ask(const QString& dialog, const QString& data_root);

    std::unique_ptr<test::LibraryFixture> library_;
    std::unique_ptr<RecordingWindow> window_;
    QList<qint64> assets_;
};

void TestDialogStartFolders::initTestCase() {
    qputenv("XDG_CONFIG_HOME", QDir::temp().filePath(QStringLiteral("qimu-dialog-start-xdg")).toUtf8());
    library_ = std::make_unique<test::LibraryFixture>();
    assets_ << library_->add(QStringLiteral("托特.png")) << library_->add(QStringLiteral("水桶.png"));
    QimuWindowOptions options;
    options.library = library_->repo;
    window_ = std::make_unique<RecordingWindow>(QString(), nullptr, options);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QVERIFY(test::settle());
}

void TestDialogStartFolders::cleanupTestCase() {
    board_dialog_hooks() = BoardDialogHooks::defaults();
    reset_ai_image_widget_prompts();
    window_.reset();
    library_.reset();
}

void TestDialogStartFolders::start_folder_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("folder");  // the user folder it starts in
    QTest::addColumn<bool>("file");       // given a file name in that folder, not the folder
    QTest::addColumn<bool>("made");       // whether the user folder exists
    const QList<std::tuple<const char*, const char*, bool>> dialogs = {
        {"导入包款图片", "图片", false},
        {"导出原始图片", "图片", true},
        {"导出 2 张原始图片", "图片", false},
        {"导出素材资料", "文档", true},
        {"备份栖木资料库", "文档", true},
        {"选择栖木资料库备份文件夹", "文档", false},
        {"选择栖木资料库备份包", "文档", false},
        {"导入文件", "文档", false},
        {"导出 PNG", "图片", true},
        {"导出 PDF", "文档", true},
        {"导出清单", "文档", true},
        {"导出可编辑 PPTX", "文档", true},
        {"保存图片", "图片", true},
        {"添加参考图", "图片", false},
        {"添加分析图片", "图片", false},
        {"导出版单PDF", "文档", true},
        // Before the first backup made the backup folder.
        {"从完整资料库导入", "文档", false},
        {"导出完整资料库", "文档", true},
        {"导出任务清单", "文档", true},
        {"备份设计工作流", "文档", true},
        {"导出打板进度", "文档", true},
    };
    for (const auto& [dialog, folder, file] : dialogs) {
        for (const bool made : {true, false}) {
            QTest::addRow("%s, %s", dialog, made ? "folder made" : "folder missing")
                << QString::fromUtf8(dialog) << QString::fromUtf8(folder) << file << made;
        }
    }
}

std::pair<QString, QString> TestDialogStartFolders::ask(const QString& dialog, const QString& data_root) {
    RecordingWindow& w = *window_;
    w.title.clear();
    w.start.clear();
    QString title, start;
    const auto recorded = [&](const QString& t, const QString& s) {
        title = t;
        start = s;
    };
    if (dialog == QStringLiteral("导入包款图片")) {
        w._import_images();
    } else if (dialog == QStringLiteral("导出原始图片")) {
        w._export_assets({assets_[0]});
    } else if (dialog == QStringLiteral("导出 2 张原始图片")) {
        w._export_assets(assets_);
    } else if (dialog == QStringLiteral("导出素材资料")) {
        w._export_asset_data({assets_[0]});
    } else if (dialog == QStringLiteral("备份栖木资料库")) {
        w._backup_database();
    } else if (dialog == QStringLiteral("选择栖木资料库备份文件夹")) {
        w.source_button = QStringLiteral("选择备份文件夹");
        w._choose_library_import_source();
    } else if (dialog == QStringLiteral("选择栖木资料库备份包")) {
        w.source_button = QStringLiteral("选择 ZIP 备份包");
        w._choose_library_import_source();
    } else if (dialog == QStringLiteral("导入文件")) {
        w._choose_import_into_file_library();
    } else if (dialog.startsWith(QStringLiteral("导出 P")) || dialog == QStringLiteral("导出清单") ||
               dialog == QStringLiteral("导出可编辑 PPTX")) {
        board_dialog_hooks().save_file = [&](QWidget*, const QString& t, const QString& s, const QString&) {
            recorded(t, s);
            return QString();
        };
        const QString board = w.board_store()->create_board(QStringLiteral("春夏"));
        w.board_commands->_open_board(board);
        BoardWorkspace* editor = w.board_workspace_page();
        if (dialog == QStringLiteral("导出 PNG")) editor->export_png(false, 1);
        if (dialog == QStringLiteral("导出 PDF")) editor->export_pdf();
        if (dialog == QStringLiteral("导出清单")) editor->export_csv(QStringLiteral("todo"));
        if (dialog == QStringLiteral("导出可编辑 PPTX")) editor->export_pptx(false);
        board_dialog_hooks() = BoardDialogHooks::defaults();
    } else if (dialog == QStringLiteral("保存图片")) {
        ai_image_widget_prompts().save_file = [&](QWidget*, const QString& t, const QString& s, const QString&) {
            recorded(t, s);
            return std::make_pair(QString(), QString());
        };
        AIImageResultCard card(ai_result());
        card.save_image();
        reset_ai_image_widget_prompts();
    } else if (dialog == QStringLiteral("添加参考图")) {
        test::click_row(w, nav_key::AI_IMAGE);
        auto* workbench = w.findChild<AIImageChatWorkbench*>();
        if (!workbench) return {};
        workbench->prompts.choose_reference_files = [&](QWidget*, const QString& s) {
            recorded(QStringLiteral("添加参考图"), s);
            return QStringList();
        };
        workbench->choose_local_references();
    } else if (dialog == QStringLiteral("添加分析图片")) {
        recorded(dialog, AnalysisImageInput::file_dialog_folder());
    } else if (dialog == QStringLiteral("导出版单PDF")) {
        PatternSheet sheet;
        sheet.title = QStringLiteral("托特包版单");
        recorded(dialog, PatternSheetPage::pdf_export_proposal(sheet));
    } else if (dialog == QStringLiteral("导出任务清单") || dialog == QStringLiteral("备份设计工作流") ||
               dialog == QStringLiteral("导出打板进度")) {
        const bool progress = dialog == QStringLiteral("导出打板进度");
        test::click_row(w, progress ? nav_key::WORKFLOW_PROJECTS : nav_key::WORKFLOW_TASKS);
        auto* center = w.findChild<WorkflowCenter*>();
        auto* progress_page = w.findChild<PatternProgressPage*>();
        if (!center || !progress_page) return {};
        const WorkflowPrompts kept = center->prompts();
        WorkflowPrompts prompts = kept;
        prompts.save_file = [&](QWidget*, const QString& t, const QString& s, const QString&) {
            recorded(t, s);
            return QString();
        };
        // The progress page asks through the center's prompts.
        center->set_prompts(prompts);
        if (dialog == QStringLiteral("导出任务清单")) center->export_tasks_dialog();
        if (dialog == QStringLiteral("备份设计工作流")) center->backup_dialog();
        if (progress) progress_page->export_csv(false);
        center->set_prompts(kept);
    } else if (dialog == QStringLiteral("从完整资料库导入") || dialog == QStringLiteral("导出完整资料库")) {
        BackupPackageService service(data_root, APP_VERSION, QDir(data_root).filePath(QStringLiteral("备份/未建")));
        BackupDialogHooks hooks = BackupDialogHooks::defaults();
        hooks.open_file = [&](QWidget*, const QString& t, const QString& s, const QString&) {
            recorded(t, s);
            return QString();
        };
        hooks.save_file = hooks.open_file;
        BackupRestoreDialog backups(&service, {}, nullptr, hooks);
        if (dialog == QStringLiteral("从完整资料库导入"))
            backups._import_package();
        else
            backups._export_package();
    }
    if (!w.title.isEmpty()) return {w.title, w.start};
    return {title, start};
}

void TestDialogStartFolders::start_folder() {
    QFETCH(QString, dialog);
    QFETCH(QString, folder);
    QFETCH(bool, file);
    QFETCH(bool, made);
    test::LocalizedHome home(made);
    const auto [title, start] = ask(dialog, library_->root.path());
    QCOMPARE(title, dialog);
    QVERIFY2(!start.isEmpty(), "the dialog was asked for");
    const QString given = QDir::cleanPath(file ? QFileInfo(start).path() : start);
    QCOMPARE(given, QDir::cleanPath(made ? home.file(folder) : home.path()));
    QVERIFY(QFileInfo(given).isDir());
}

QTEST_MAIN(TestDialogStartFolders)
#include "tst_dialog_start_folders.moc"
