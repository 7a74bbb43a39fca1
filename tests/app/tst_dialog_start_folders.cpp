// Every save and open dialog that starts in the user's pictures or documents folder, on a home set
// up as a Chinese desktop sets it up (~/图片, ~/文档 named in user-dirs.dirs): the dialog is given
// the desktop's folder, and the home folder while that folder does not exist, never a missing
// folder (the dialog would open in the last folder used instead).

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <memory>

#include "ai/analysis/analysis_image_input.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/image/inspiration_ai_panel.h"
#include "ai/ppt/ai_ppt_models.h"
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
#include "views/image_preview_dialog.h"
#include "views/navigation_vocabulary.h"
#include "visual_search/visual_search_index.h"
#include "visual_search/visual_search_ui.h"
#include "workbench_test_support.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

namespace {

// The window with its file dialogs answered "cancel"; it keeps what the last one was given.
class RecordingWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    // Values of the last question the window asked. ask() clears both before each row and takes a
    // non-empty title as the sign that the window, not a hook, was asked.
    QString title, start;
    QString source_button;  // the answer of the library import's source question

    // The comma operator runs record() for its side effect, drops the string it returns and
    // answers with an empty list, which stands for cancel.
    QStringList _ask_import_files(const QString& t, const QString& s, const QString&) override {
        return record(t, s), QStringList();
    }
    // record() returns an empty string, so recording and answering "cancel" are one call for the
    // questions that expect a single path.
    QString _ask_save_file(const QString& t, const QString& s, const QString&) override { return record(t, s); }
    QString _ask_export_folder(const QString& t, const QString& s) override { return record(t, s); }
    QStringList _ask_open_file_names(const QString& t, const QString& s, const QString&) override {
        return record(t, s), QStringList();
    }
    QString _ask_library_import_file(const QString& t, const QString& s, const QString&) override {
        return record(t, s);
    }
    // The box is never run, so no modal loop blocks the test. The button is found by its visible
    // text, so source_button must match the label exactly; without a match the answer is nullptr.
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        for (QAbstractButton* button : box.buttons())
            if (button->text() == source_button) return button;
        return nullptr;
    }
    // The viewer's export of the asset it opens on.
    void _exec_preview_dialog(ImagePreviewDialog& dialog) override {
        // The chooser is replaced before export_original() runs. It is handed only the suggested
        // path, so the title is supplied here and has to equal the row name in start_folder_data.
        dialog.choose_export_path = [this](const QString& suggested) {
            return record(QStringLiteral("导出图片副本"), suggested), QString();
        };
        dialog.export_original();
    }

private:
    // Returns an empty string so that callers can pass it on as the cancelled answer.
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
    // QImage leaves its pixels uninitialised, hence the fill; the 40 by 30 picture gives the card
    // something real to save.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    result.image = image;
    result.title = QStringLiteral("春夏托特");
    result.provider = GEMINI_PROVIDER_ID;
    return result;
}

// Cancels every file dialog that opens, and keeps the title of the last one, the folder it shows
// and the file name it proposes. Real dialogs are read where a page opens them itself.
class DialogCatcher : public QObject {
public:
    // A modal dialog runs an event loop of its own, and this timer keeps firing inside it. The
    // catcher must therefore exist before the call that opens the dialog, because that call does
    // not return until the dialog is rejected here.
    DialogCatcher() {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(widget);
                // Other windows give a null cast. A dialog that is closed but not yet destroyed is
                // still a top-level widget, and skipping it keeps it from overwriting what was
                // read.
                if (!dialog || !dialog->isVisible()) continue;
                title = dialog->windowTitle();
                // This is the folder the dialog really shows, after QFileDialog has dealt with the
                // one it was given.
                folder = dialog->directory().absolutePath();
                const QStringList selected = dialog->selectedFiles();
                // Only a save dialog proposes a name. selectedFiles() gives full paths, so
                // ~/文档/秋季托特.pptx is kept as 秋季托特.pptx; for open dialogs the name stays empty, as
                // their rows expect.
                name = dialog->acceptMode() == QFileDialog::AcceptSave && !selected.isEmpty()
                           ? QFileInfo(selected.first()).fileName()
                           : QString();
                // Rejecting comes last, since it ends the dialog's event loop and lets the blocked
                // call in the test go on.
                dialog->reject();
            }
        });
        timer_.start();
    }
    // All three stay empty when no dialog opens, so the title comparison fails instead of passing
    // unnoticed.
    QString title, folder, name;

private:
    QTimer timer_;
};

// A deck of one slide with one empty picture slot, saved where the page finds it.
void save_deck(const QString& root) {
    PptProject project;
    // The PPTX export row expects this title as the proposed file name, 秋季托特.pptx, so the two must
    // change together.
    project.title = QStringLiteral("秋季托特");
    PptSlide slide;
    slide.title = QStringLiteral("主视觉");
    slide.layout_type = QStringLiteral("text_left_image_right");
    ImageSlot slot;
    slot.purpose = QStringLiteral("主视觉");
    // Appending copies the value, so the slot has to be in the slide before the slide goes into
    // the project.
    slide.image_slots << slot;
    project.slides << slide;
    PptProjectRepository(root).save(project);
}

// The lines of `text` from a QFileDialog call that opens a dialog to its closing parenthesis,
// with the arguments it is given at the top level.
QList<QStringList> file_dialog_calls(const QString& text) {
    // Three spellings are found: the static get functions, a dialog made with new, and a named
    // local dialog. Each alternative ends with the opening parenthesis, so the end of the match is
    // the first character of the arguments.
    static const QRegularExpression call(
        QStringLiteral("QFileDialog::get(?:Open|Save|Existing)\\w*\\(|new QFileDialog\\(|QFileDialog \\w+\\("));
    QList<QStringList> calls;
    for (auto match = call.globalMatch(text); match.hasNext();) {
        const auto found = match.next();
        // The list starts with one empty argument, so a call with nothing between its parentheses
        // yields one empty string and never an empty list.
        QStringList arguments{QString()};
        int depth = 0;
        for (qsizetype i = found.capturedEnd(); i < text.size(); ++i) {
            const QChar c = text.at(i);
            // Brackets of all three kinds share one depth count, so only commas outside them split
            // arguments. For "this, title, pick(a, b))" the comma after a is met at depth 1 and
            // kept, which gives "this", "title" and "pick(a, b)".
            if (c == u'(' || c == u'{' || c == u'[') ++depth;
            if (c == u')' || c == u'}' || c == u']') {
                // A closing bracket at depth 0 belongs to the dialog call itself and ends the
                // scan; deeper ones lower the depth and stay in the argument's text.
                if (depth == 0) break;
                --depth;
            }
            if (c == u',' && depth == 0)
                arguments << QString();
            else
                arguments.last() += c;
        }
        // Calls broken over several lines carry newlines and indentation. simplified() trims and
        // collapses them, so an argument can be compared with a plain spelling such as QString().
        for (QString& argument : arguments) argument = argument.simplified();
        calls << arguments;
    }
    return calls;
}

}  // namespace

// start_folder reads what the program hands to its replaceable prompts, page_dialog_start_folder
// reads real dialogs, and the last test scans the sources for calls neither table lists. One
// window and library serve all rows, so a row that swaps shared hooks has to put them back.
class TestDialogStartFolders : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void start_folder_data();
    void start_folder();
    void page_dialog_start_folder_data();
    void page_dialog_start_folder();
    void every_file_dialog_is_given_a_start_folder();

private:
    // Opens the dialog a row names; returns its title and what it was given.
    std::pair<QString, QString> ask(const QString& dialog, const QString& data_root);

    // The window works on this library's repository, so the library is declared first and outlives
    // it.
    std::unique_ptr<test::LibraryFixture> library_;
    std::unique_ptr<RecordingWindow> window_;
    // Two assets: the first alone for the single exports, both together for the row whose title
    // counts 2 张.
    QList<qint64> assets_;
};

void TestDialogStartFolders::initTestCase() {
    // Set before the fixture and the window are built, so that code looking up the configuration
    // folder through this variable finds a temporary one instead of the user's own.
    qimu::test::put_environment("XDG_CONFIG_HOME", QDir::temp().filePath(QStringLiteral("qimu-dialog-start-xdg")).toUtf8());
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
    // These hooks are shared by the whole process, so the defaults are put back whatever the rows
    // left behind.
    board_dialog_hooks() = BoardDialogHooks::defaults();
    reset_ai_image_widget_prompts();
    // The window goes first because it still uses the library's repository.
    window_.reset();
    library_.reset();
}

void TestDialogStartFolders::start_folder_data() {
    // This text is both the key ask() branches on and the exact title the dialog must have, so a
    // renamed dialog needs changing here and in ask().
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("folder");  // the user folder it starts in
    QTest::addColumn<bool>("file");       // given a file name in that folder, not the folder
    QTest::addColumn<bool>("made");       // whether the user folder exists
    const QList<std::tuple<const char*, const char*, bool>> dialogs = {
        {"导入包款图片", "图片", false},
        {"导出原始图片", "图片", true},
        {"导出 2 张原始图片", "图片", false},
        // A library image's copy goes where the user keeps pictures, not beside it in the library.
        {"导出图片副本", "图片", true},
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
    // Each dialog is run twice, with its user folder present and absent, so the 22 entries give 44
    // rows.
    for (const auto& [dialog, folder, file] : dialogs) {
        for (const bool made : {true, false}) {
            QTest::addRow("%s, %s", dialog, made ? "folder made" : "folder missing")
                << QString::fromUtf8(dialog) << QString::fromUtf8(folder) << file << made;
        }
    }
}

std::pair<QString, QString> TestDialogStartFolders::ask(const QString& dialog, const QString& data_root) {
    RecordingWindow& w = *window_;
    // A title left from the row before would otherwise win at the end of ask() and hide that this
    // row's dialog never asked.
    w.title.clear();
    w.start.clear();
    QString title, start;
    // Used by the prompts that bypass the window. It writes to locals of this call, which is why
    // the process-wide hooks holding it are reset before ask() returns.
    const auto recorded = [&](const QString& t, const QString& s) {
        title = t;
        start = s;
    };
    if (dialog == QStringLiteral("导入包款图片")) {
        w._import_images();
    } else if (dialog == QStringLiteral("导出原始图片")) {
        // One asset is proposed as a file path, while the two assets of the next branch are asked
        // for as a folder; the file column of the rows follows that difference.
        w._export_assets({assets_[0]});
    } else if (dialog == QStringLiteral("导出 2 张原始图片")) {
        w._export_assets(assets_);
    } else if (dialog == QStringLiteral("导出图片副本")) {
        // Opening the preview leads to _exec_preview_dialog, which the recording window overrides
        // to run the export at once.
        w._open_preview(assets_[0]);
    } else if (dialog == QStringLiteral("导出素材资料")) {
        w._export_asset_data({assets_[0]});
    } else if (dialog == QStringLiteral("备份栖木资料库")) {
        w._backup_database();
    } else if (dialog == QStringLiteral("选择栖木资料库备份文件夹")) {
        // The label must be set before the call, because _exec_command_box reads it while the
        // source question is being answered. The same method leads to two different dialogs
        // depending on the button.
        w.source_button = QStringLiteral("选择备份文件夹");
        w._choose_library_import_source();
    } else if (dialog == QStringLiteral("选择栖木资料库备份包")) {
        w.source_button = QStringLiteral("选择 ZIP 备份包");
        w._choose_library_import_source();
    } else if (dialog == QStringLiteral("导入文件")) {
        w._choose_import_into_file_library();
    } else if (dialog.startsWith(QStringLiteral("导出 P")) || dialog == QStringLiteral("导出清单") ||
               dialog == QStringLiteral("导出可编辑 PPTX")) {
        // The prefix test above takes in PNG and PDF; all four board exports ask through this one
        // hook and are cancelled by the empty path.
        board_dialog_hooks().save_file = [&](QWidget*, const QString& t, const QString& s, const QString&) {
            recorded(t, s);
            return QString();
        };
        // Every row gets a new board, and it is opened before the editor is fetched so that the
        // exports have a board to work on.
        const QString board = w.board_store()->create_board(QStringLiteral("春夏"));
        w.board_commands->_open_board(board);
        BoardWorkspace* editor = w.board_workspace_page();
        if (dialog == QStringLiteral("导出 PNG")) editor->export_png(false, 1);
        if (dialog == QStringLiteral("导出 PDF")) editor->export_pdf();
        if (dialog == QStringLiteral("导出清单")) editor->export_csv(QStringLiteral("todo"));
        if (dialog == QStringLiteral("导出可编辑 PPTX")) editor->export_pptx(false);
        // The lambda refers to locals of this call and must not stay in the shared hooks.
        board_dialog_hooks() = BoardDialogHooks::defaults();
    } else if (dialog == QStringLiteral("保存图片")) {
        // This prompt answers with a pair of strings, so cancelling means that both are empty.
        ai_image_widget_prompts().save_file = [&](QWidget*, const QString& t, const QString& s, const QString&) {
            recorded(t, s);
            return std::make_pair(QString(), QString());
        };
        AIImageResultCard card(ai_result());
        card.save_image();
        reset_ai_image_widget_prompts();
    } else if (dialog == QStringLiteral("添加参考图")) {
        // The page is brought up before its widget is looked up. If the lookup fails, the empty
        // pair returned makes the title comparison in start_folder fail.
        test::click_row(w, nav_key::AI_IMAGE);
        auto* workbench = w.findChild<AIImageChatWorkbench*>();
        if (!workbench) return {};
        // The prompt receives only the start folder, so the title is filled in here and this row
        // really checks the folder alone.
        workbench->prompts.choose_reference_files = [&](QWidget*, const QString& s) {
            recorded(QStringLiteral("添加参考图"), s);
            return QStringList();
        };
        workbench->choose_local_references();
    } else if (dialog == QStringLiteral("添加分析图片")) {
        // No dialog is opened: the folder function is asked directly and the row's own name serves
        // as the title.
        recorded(dialog, AnalysisImageInput::file_dialog_folder());
    } else if (dialog == QStringLiteral("导出版单PDF")) {
        PatternSheet sheet;
        sheet.title = QStringLiteral("托特包版单");
        // The proposal is a full file path, so start_folder compares its parent folder.
        recorded(dialog, PatternSheetPage::pdf_export_proposal(sheet));
    } else if (dialog == QStringLiteral("导出任务清单") || dialog == QStringLiteral("备份设计工作流") ||
               dialog == QStringLiteral("导出打板进度")) {
        const bool progress = dialog == QStringLiteral("导出打板进度");
        test::click_row(w, progress ? nav_key::WORKFLOW_PROJECTS : nav_key::WORKFLOW_TASKS);
        auto* center = w.findChild<WorkflowCenter*>();
        auto* progress_page = w.findChild<PatternProgressPage*>();
        if (!center || !progress_page) return {};
        // The center outlives this call, so its prompts are kept and set back below. The changed
        // copy differs only in save_file.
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
        // Nothing here creates 备份/未建, so the service is pointed at a backup folder that is still
        // missing.
        BackupPackageService service(data_root, APP_VERSION, QDir(data_root).filePath(QStringLiteral("备份/未建")));
        BackupDialogHooks hooks = BackupDialogHooks::defaults();
        hooks.open_file = [&](QWidget*, const QString& t, const QString& s, const QString&) {
            recorded(t, s);
            return QString();
        };
        // Opening and saving share a signature, so one recorder serves both. These hooks go to
        // this one dialog and need no reset afterwards.
        hooks.save_file = hooks.open_file;
        BackupRestoreDialog backups(&service, {}, nullptr, hooks);
        if (dialog == QStringLiteral("从完整资料库导入"))
            backups._import_package();
        else
            backups._export_package();
    }
    // A title recorded by the window takes precedence; otherwise the hooks' values are returned,
    // and they are empty if nothing asked.
    if (!w.title.isEmpty()) return {w.title, w.start};
    return {title, start};
}

void TestDialogStartFolders::start_folder() {
    QFETCH(QString, dialog);
    QFETCH(QString, folder);
    QFETCH(bool, file);
    QFETCH(bool, made);
    // The home must be in place before the dialog is asked for and stay until the comparison,
    // which reads its paths.
    test::LocalizedHome home(made);
    const auto [title, start] = ask(dialog, library_->root.path());
    QCOMPARE(title, dialog);
    QVERIFY2(!start.isEmpty(), "the dialog was asked for");
    // For a file row such as ~/文档/清单.csv the parent ~/文档 is compared; for a folder row the value
    // itself is. cleanPath removes differences such as a trailing slash.
    const QString given = QDir::cleanPath(file ? QFileInfo(start).path() : start);
    QCOMPARE(given, QDir::cleanPath(made ? home.file(folder) : home.path()));
    // Matching the expected path is not enough: the folder must also exist, which is what sends
    // the "folder missing" rows to the home folder.
    QVERIFY(QFileInfo(given).isDir());
}

// Dialogs that pages and their default prompts open themselves: the real dialog is read. The
// program runs from a folder of its own, which an unset start folder would show.
void TestDialogStartFolders::page_dialog_start_folder_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");  // the file name a save dialog proposes
    QTest::addColumn<bool>("made");
    // The first text chooses the branch and the second is the window title. They are separate
    // because two pages use the same title, 从电脑选择图片.
    const QList<std::tuple<const char*, const char*, const char*, const char*>> dialogs = {
        {"AI PPT 导出 PPTX", "导出可编辑 PPTX", "文档", "秋季托特.pptx"},
        {"AI PPT 从电脑选择图片", "从电脑选择图片", "图片", ""},
        {"AI PPT 导入文字", "导入文字", "文档", ""},
        {"以图搜图 从电脑选择", "选择查询图片", "图片", ""},
        {"版单 添加图片", "添加产品图片", "图片", ""},
        {"打板项目 导入图片", "导入项目图片", "图片", ""},
        {"打板附件 添加", "添加打板附件", "文档", ""},
        {"灵感板 从电脑选择图片", "从电脑选择图片", "图片", ""},
        {"灵感板 AI 本地参考图", "添加本地参考图", "图片", ""},
    };
    for (const auto& [dialog, title, folder, name] : dialogs) {
        for (const bool made : {true, false}) {
            QTest::addRow("%s, %s", dialog, made ? "folder made" : "folder missing")
                << QString::fromUtf8(dialog) << QString::fromUtf8(title) << QString::fromUtf8(folder)
                << QString::fromUtf8(name) << made;
        }
    }
}

void TestDialogStartFolders::page_dialog_start_folder() {
    QFETCH(QString, dialog);
    QFETCH(QString, title);
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(bool, made);
    test::LocalizedHome home(made);
    QTemporaryDir work;
    const QString started_in = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    // The guard also runs when a failed check returns early. It is declared after the temporary
    // folder, so the program leaves that folder before it is deleted.
    const auto back = qScopeGuard([&] { QDir::setCurrent(started_in); });

    // Must be alive before any branch opens a dialog, since the calls below block until it rejects
    // them.
    DialogCatcher caught;
    if (dialog.startsWith(QStringLiteral("AI PPT"))) {
        test::PageFixture fixture;
        // The deck is written before the page is built on the same root; current_project() then
        // confirms that the page picked it up.
        save_deck(fixture.root());
        AiPptWorkbench::Options options = fixture.options();
        // Drops the dialogs that come with the fixture's options, so that the page opens its own.
        options.dialogs.reset();
        AiPptWorkbench page(fixture.root(), nullptr, std::move(options));
        QVERIFY(page.current_project());
        if (dialog.endsWith(QStringLiteral("导出 PPTX"))) {
            QVERIFY(!page.export_with_dialog());
        } else if (dialog.endsWith(QStringLiteral("导入文字"))) {
            QVERIFY(!page.import_text_file());
        } else {
            // Selects the slide with the empty picture slot, which is what the picture is chosen
            // for.
            page.slide_list()->setCurrentRow(0);
            page.choose_local_image();
        }
    } else if (dialog.startsWith(QStringLiteral("以图搜图"))) {
        QTemporaryDir root;
        auto index = std::make_shared<VisualSearchIndex>(
            QDir(root.path()).filePath(QString::fromLatin1(VISUAL_SEARCH_DATABASE_NAME)),
            QDir(root.path()).filePath(QString::fromLatin1(VISUAL_SEARCH_CONFIG_NAME)));
        VisualSearchDialog search(index, {}, {}, std::nullopt, {}, {}, nullptr, false);
        // The click returns only after the catcher has cancelled the dialog it opens.
        search.choose_button->click();
    } else if (dialog.startsWith(QStringLiteral("版单"))) {
        QTemporaryDir root;
        PatternSheetStore store(root.path());
        const PatternSheet sheet = store.create(Json{{"title", "托特包版单"}});
        PatternSheetPage page(&store);
        // The row is found by the sheet id kept in the item's data, not by position, so the order
        // of the list does not matter.
        for (int row = 0; row < page.active_list->count(); ++row) {
            if (page.active_list->item(row)->data(Qt::UserRole).toString() == sheet.sheet_id)
                page.active_list->setCurrentRow(row);
        }
        QVERIFY(page.current_sheet());
        page.choose_local_images();
    } else if (dialog.startsWith(QStringLiteral("打板项目"))) {
        // The default prompt is called directly with the row's title, so what this branch really
        // checks is the folder the prompt picks by itself.
        WorkflowPrompts::standard().open_files(nullptr, title, QStringLiteral("图片 (*.png)"));
    } else if (dialog.startsWith(QStringLiteral("打板附件"))) {
        PatternPrompts::standard().open_files(nullptr, title);
    } else if (dialog.startsWith(QStringLiteral("灵感板 AI"))) {
        // This branch has to come before the plain 灵感板 one, whose prefix it shares. The settings
        // live in the temporary folder, apart from the user's.
        QSettings settings(work.filePath(QStringLiteral("ai.ini")), QSettings::IniFormat);
        InspirationAIPanel panel(nullptr, nullptr, test::memory_key_store(false), &settings, nullptr, false, true);
        panel.choose_local_references();
    } else {
        BoardDialogHooks::defaults().open_files(nullptr, title, QStringLiteral("图片 (*.png)"));
    }
    QCOMPARE(caught.title, title);
    // In the "folder missing" rows the dialog must show the home folder, not the temporary folder
    // the program runs from.
    QCOMPARE(QDir::cleanPath(caught.folder), QDir::cleanPath(made ? home.file(folder) : home.path()));
    QCOMPARE(caught.name, name);
}

// A file dialog given no start folder opens in whatever folder the program was started from
// (the root folder from a desktop launcher): every one in the program is given one.
void TestDialogStartFolders::every_file_dialog_is_given_a_start_folder() {
    const QString sources = QStringLiteral(QIMU_SOURCE_DIR "/src");
    QStringList unset;
    int seen = 0;
    for (QDirIterator it(sources, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        for (const QStringList& arguments : file_dialog_calls(QString::fromUtf8(file.readAll()))) {
            ++seen;
            // In these calls the start folder is the third argument, after parent and title.
            // value() gives an empty string when there are fewer, so a call like
            // getOpenFileName(this, title) counts as unset.
            const QString start = arguments.value(2);
            // The comparison is on source text, so each spelling of an empty string has to be
            // listed.
            if (start.isEmpty() || start == QStringLiteral("QString()") || start == QStringLiteral("{}") ||
                start == QStringLiteral("\"\"") || start == QStringLiteral("QString{}"))
                unset << QStringLiteral("%1: %2").arg(QDir(sources).relativeFilePath(path), arguments.join(u','));
        }
    }
    // Without this count the test would pass on an empty list if the source path or the pattern
    // stopped matching.
    QVERIFY2(seen > 10, "the file dialogs of the program were found");
    QVERIFY2(unset.isEmpty(), qPrintable(unset.join(u'\n')));
}

// QTEST_MAIN supplies the application object and main(). The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestDialogStartFolders)
#include "tst_dialog_start_folders.moc"
