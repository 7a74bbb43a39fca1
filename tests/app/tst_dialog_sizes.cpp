// The edit dialogs on a 1366 × 768 laptop screen, with the program's style sheet and fonts:
// every field at its natural height (a long form scrolls instead of squeezing its rows, a short one
// never scrolls), the whole dialog on the screen, and the first field ready for typing. Beside it,
// the screens laptops have less a desktop panel, and a large one: every top-level window opens
// wholly on the screen it appears on.

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include "ai/analysis/analysis_image_input.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/ppt/ai_ppt_image_tab.h"
#include "ai/services/gemini_credential_dialog.h"
#include "ai/services/gemini_credentials.h"
#include "app/main_window.h"
#include "backup/backup_packages.h"
#include "backup/backup_ui.h"
#include "boards/board_asset_picker.h"
#include "boards/board_card_dialogs.h"
#include "boards/board_card_item.h"
#include "boards/board_gallery_dialogs.h"
#include "boards/board_todo_table_dialogs.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "capture/screen_capture.h"
#include "core/dialog_fit.h"
#include "core/image_codec.h"
#include "games/blocks_game_window.h"
#include "layout_faults.h"
#include "library/config.h"
#include "library/resource_links_ui.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "pattern_sheets/pattern_sheet_editor.h"
#include "pattern_sheets/pattern_sheet_pdf.h"
#include "platform/platform.h"
#include "test_support.h"
#include "views/image_preview_dialog.h"
#include "views/navigation_ui.h"
#include "visual_search/visual_search_index.h"
#include "visual_search/visual_search_ui.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

namespace {

// Fields shorter than they need: the cut text of a squeezed form.
QStringList squeezed_fields(QDialog& dialog) {
    // Faults are gathered and not reported one at a time, so a failing test lists all the squeezed
    // fields of the dialog together.
    QStringList faults;
    const auto check = [&](QWidget* field, int needed) {
        // Hidden fields are passed over, since a layout gives them no proper size. A visible field
        // with a hint of 32 px that got 24 is reported as 24 high for 32.
        if (field->isVisible() && field->height() < needed) {
            faults << QStringLiteral("%1 %2 is %3 px high for %4")
                          .arg(QString::fromLatin1(field->metaObject()->className()), field->objectName())
                          .arg(field->height())
                          .arg(needed);
        }
    };
    for (QLineEdit* field : dialog.findChildren<QLineEdit*>()) {
        // Spin boxes and combo boxes hold a line edit of their own that lies inside their frame
        // and may be lower than its own hint. Those are skipped here; the outer control is
        // measured in the loops below.
        if (!qobject_cast<QAbstractSpinBox*>(field->parentWidget()) && !qobject_cast<QComboBox*>(field->parentWidget()))
            check(field, field->sizeHint().height());
    }
    for (QComboBox* field : dialog.findChildren<QComboBox*>()) check(field, field->sizeHint().height());
    for (QAbstractSpinBox* field : dialog.findChildren<QAbstractSpinBox*>()) check(field, field->sizeHint().height());
    for (QCheckBox* field : dialog.findChildren<QCheckBox*>()) check(field, field->sizeHint().height());
    return faults + test::LayoutFaults(&dialog).cut_labels();
}

}  // namespace

class TestDialogSizes : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        register_font_substitutions();
        // The size limits checked below mean something only on this screen. On another platform
        // the check fails here, and Qt Test then runs none of the tests.
        QVERIFY2(QGuiApplication::primaryScreen()->availableGeometry().size() == QSize(1366, 768),
                 "the test's own main sets up a 1366 × 768 screen");
    }
    void dialogs_show_every_field_data();
    void dialogs_show_every_field();
    void window_frame_fits_screen();
    void windows_open_on_their_screen_data();
    void windows_open_on_their_screen();
};

// The first column picks the branch that builds the dialog, and long_form tells whether it may
// scroll. A name that matches no other branch ends in the Gemini one, so a new row needs a branch
// too.
void TestDialogSizes::dialogs_show_every_field_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<bool>("long_form");
    QTest::newRow("new pattern project") << "project" << true;
    QTest::newRow("new task") << "task" << true;
    QTest::newRow("text card") << "text card" << false;
    QTest::newRow("material card") << "material card" << true;
    QTest::newRow("Gemini key after a refused save") << "gemini" << false;
}

void TestDialogSizes::dialogs_show_every_field() {
    QFETCH(QString, dialog);
    QFETCH(bool, long_form);
    // Declared first and so destroyed last: the database in the directory is closed before the
    // directory goes.
    test::TempDataRoot root;
    DesignWorkflowRepository workflow(root.file(QStringLiteral("design_workflow.db")));
    std::unique_ptr<QDialog> shown;
    QWidget* first = nullptr;
    std::unique_ptr<BoardCardItem> card;
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    GeminiCredentialStore credentials(std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets),
                                      QHash<QString, QString>());

    if (dialog == QLatin1String("project")) {
        auto* project = new ProjectDialog(&workflow, std::nullopt, {});
        // The field is read through the concrete type before the dialog passes to the base-class
        // pointer. `first` owns nothing and is valid as long as `shown` holds the dialog.
        first = project->factory_edit;
        shown.reset(project);
    } else if (dialog == QLatin1String("task")) {
        auto* task = new TaskDialog(&workflow, std::nullopt, {});
        first = task->title_edit;
        shown.reset(task);
    } else if (dialog.endsWith(QLatin1String(" card"))) {
        // Both card rows share one editor and differ in the item type: "text card" gives text, and
        // "material card" gives material, the long form.
        const QString kind = dialog == QLatin1String("text card") ? QStringLiteral("text") : QStringLiteral("material");
        card = std::make_unique<BoardCardItem>(QVariantMap{{"id", "c1"},
                                                           {"item_type", kind},
                                                           {"title", QStringLiteral("标题")},
                                                           {"text_content", QStringLiteral("正文")},
                                                           {"x", 0.0},
                                                           {"y", 0.0},
                                                           {"width", 280.0},
                                                           {"height", 200.0}});
        auto* editor = new CardEditorDialog(card.get());
        first = editor->title;
        shown.reset(editor);
    } else {
        auto* key = new GeminiCredentialDialog(credentials);
        first = key->key_edit();
        shown.reset(key);
    }
    // Applied before the first show, so the dialog picks its opening size with the real fonts and
    // paddings.
    shown->setStyleSheet(QimuWindow::_stylesheet());
    shown->show();
    // Being exposed is not enough: QApplication::focusWidget() is null until a window of the
    // program is active, and the last check of this test compares it.
    QVERIFY(QTest::qWaitForWindowActive(shown.get()));
    if (auto* key = qobject_cast<GeminiCredentialDialog*>(shown.get())) {
        // The refusal puts a second line above the status.
        for (QPushButton* button : key->findChildren<QPushButton*>()) {
            // The button is found by its visible text and clicked with no key entered, which
            // brings about the refusal. A changed caption has to be changed here too.
            if (button->text() == QStringLiteral("保存 Key")) button->click();
        }
        // One line break means two lines of status, the taller state whose layout is to be
        // measured.
        QCOMPARE(key->status_label()->text().count(u'\n'), 1);
        QCoreApplication::processEvents();
    }
    // Layout changes are carried out by posted events. Without this turn the fields could be
    // measured at the heights they had before.
    QCoreApplication::processEvents();

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The frame is measured, title bar included, because a dialog whose contents just fit would
    // still have its edge off the screen.
    QVERIFY2(shown->frameGeometry().height() <= screen.height(),
             qPrintable(QStringLiteral("%1 px high").arg(shown->frameGeometry().height())));
    const QStringList faults = squeezed_fields(*shown);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    if (!long_form) {
        for (QScrollArea* scroll : shown->findChildren<QScrollArea*>()) {
            // A scroll bar maximum of 0 means the whole content fits in the viewport, so nothing
            // of a short form is hidden.
            if (scroll->isVisible()) QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        }
    }
    QCOMPARE(QApplication::focusWidget(), first);
}

// The main window opens with its whole frame on the laptop screen, title bar included.
void TestDialogSizes::window_frame_fits_screen() {
    test::TempDataRoot root;
    QimuWindowOptions options;
    options.data_root = root.path();
    QimuWindow window({}, nullptr, options);
    // Called before show(), so it is in place when the window gets its frame and first position.
    keep_frame_on_screen(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Without a frame the two rectangles are equal, and the check below would pass without testing
    // the title bar.
    QVERIFY2(window.frameGeometry() != window.geometry(), "the platform reports no frame");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Tried repeatedly, since the window may be moved or resized by events that arrive after it is
    // exposed.
    QTRY_VERIFY2(screen.contains(window.frameGeometry()),
                 qPrintable(QStringLiteral("frame %1,%2 %3×%4")
                                .arg(window.frameGeometry().x())
                                .arg(window.frameGeometry().y())
                                .arg(window.frameGeometry().width())
                                .arg(window.frameGeometry().height())));
    // Fitting the screen must not push the window below its own minimum size.
    QVERIFY(window.width() >= window.minimumWidth() && window.height() >= window.minimumHeight());
}

void TestDialogSizes::windows_open_on_their_screen_data() {
    QTest::addColumn<QString>("window");
    QTest::addColumn<QSize>("size");  // the size it opens at where the screen has room; none: its layout's
    QTest::addColumn<QString>("screen_name");
    // An empty size is QSize's invalid -1 × -1; for those windows the test skips the size
    // comparison and checks only place and minimum.
    const QList<std::pair<const char*, QSize>> windows = {
        {"以图搜图", {1520, 860}},
        {"指定搜索文件夹", {430, 520}},
        {"大图查看器", {1180, 820}},
        {"大图查看器 from full screen", {1180, 820}},
        {"版单 PDF预览", {1080, 780}},
        {"灵感板 查看大图", {1100, 800}},
        {"从栖木素材库选择", {1050, 720}},
        {"待办事项", {680, 520}},
        {"全局快捷搜索", {760, 560}},
        {"添加关联资料", {720, 560}},
        {"AI 图片预览", {960, 720}},
        {"分析图片预览", {920, 680}},
        {"从灵感板选择图片", {760, 560}},
        {"打板项目", {900, 620}},
        {"打板项目图片预览", {900, 700}},
        {"款式图片预览", {960, 720}},
        {"俄罗斯方块", {520, 700}},
        {"备份与恢复", {}},
        {"截图预览", {}},
        {"主窗口", {1520, 920}},
    };
    for (const auto& [window, size] : windows) {
        // The 20 windows times 3 screens give 60 rows. The screen names must match those in main's
        // configuration letter for letter, as the test looks the screen up by name.
        for (const char* screen : {"panel over 1366x768", "panel over 1280x800", "wide 1920x1080"})
            QTest::addRow("%s on %s", window, screen) << QString::fromUtf8(window) << size << QString::fromLatin1(screen);
    }
}

// Each window opens over a window of the program that fills the screen's free area, as it does
// from the main window.
void TestDialogSizes::windows_open_on_their_screen() {
    QFETCH(QString, window);
    QFETCH(QSize, size);
    QFETCH(QString, screen_name);
    QScreen* screen = nullptr;
    for (QScreen* candidate : QGuiApplication::screens()) {
        if (candidate->name() == screen_name) screen = candidate;
    }
    // The pointer stays null when no screen bears the name, and it is used right after this.
    QVERIFY2(screen, "the test's own main sets up the screen");
    const QRect available = screen->availableGeometry();
    QWidget host;
    host.setScreen(screen);
    // The margins leave room for the host's own frame, with 30 px at the top for a title bar. On
    // the 1280 × 770 area at 2732,30 the host lies at 2736,60 and is 1272 × 736.
    host.setGeometry(available.adjusted(4, 30, -4, -4));
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));

    test::TempDataRoot root;
    // Wider and taller than any opening size in the table, so a window that grew to its picture
    // would not keep its listed size.
    QImage picture(1600, 1200, QImage::Format_RGB32);
    picture.fill(QColor(150, 110, 70));
    const QString picture_path = test::write_file(root.file(QStringLiteral("托特.png")), encode_png(picture));
    DesignWorkflowRepository workflow(root.file(QStringLiteral("design_workflow.db")));
    InspirationBoardRepository boards(root.file(QStringLiteral("boards/boards.sqlite")));
    // The order of these declarations matters. Locals are destroyed in reverse, so a dialog in
    // `shown` goes before the page, index or service it was given, and before `host`, its parent.
    // Deleted first, it leaves the host's list of children and is not deleted twice.
    std::unique_ptr<BoardWorkspace> board_page;
    std::shared_ptr<VisualSearchIndex> index;
    std::unique_ptr<BackupPackageService> backups;
    std::unique_ptr<QWidget> shown;
    std::unique_ptr<QimuWindow> main_window;
    bool from_full_screen = false;

    // The names are compared whole, so the project dialog and its picture preview do not get mixed
    // up though one name begins with the other. The viewer alone is matched by its beginning,
    // because two rows use it. Whatever is left over opens the main window.
    if (window == QStringLiteral("以图搜图")) {
        index = std::make_shared<VisualSearchIndex>(root.file(QString::fromLatin1(VISUAL_SEARCH_DATABASE_NAME)),
                                                    root.file(QString::fromLatin1(VISUAL_SEARCH_CONFIG_NAME)));
        // The windows are given empty lists and handlers where they accept them: what is tested is
        // where they open, not what they show.
        shown = std::make_unique<VisualSearchDialog>(index, VisualSearchRecords{}, QList<QVariantMap>{}, std::nullopt,
                                                     VisualScopeResolver{}, VisualSearchCallbacks{}, nullptr, false,
                                                     &host);
    } else if (window == QStringLiteral("指定搜索文件夹")) {
        shown = std::make_unique<FolderScopeDialog>(QList<QVariantMap>{}, QSet<qint64>{}, &host);
    } else if (window.startsWith(QStringLiteral("大图查看器"))) {
        shown = std::make_unique<ImagePreviewDialog>(
            QList<AssetRecord>{QVariantMap{{"id", 1}, {"name", QStringLiteral("托特")}, {"image_path", picture_path}}},
            1, &host);
        // Read from the end of the row's name; it sends the test down the path that leaves full
        // screen before checking.
        from_full_screen = window.endsWith(QStringLiteral("full screen"));
    } else if (window == QStringLiteral("版单 PDF预览")) {
        const PatternSheetRenderer renderer;
        shown = std::make_unique<PatternSheetPrintPreviewDialog>(PatternSheet(), renderer, &host);
    } else if (window == QStringLiteral("灵感板 查看大图")) {
        board_page = std::make_unique<BoardWorkspace>(&boards);
        // No file of this name is created, so the viewer opens with no picture to show and its
        // size comes from the window alone.
        shown = std::make_unique<BoardImageViewerDialog>(
            board_page.get(), QVariantList{QVariantMap{{"attachment_path", QStringLiteral("缺失.png")}}}, 0, &host);
    } else if (window == QStringLiteral("从栖木素材库选择")) {
        shown = std::make_unique<BoardAssetPickerDialog>(QList<QVariantMap>{}, QList<QVariantMap>{},
                                                         QHash<qint64, QSet<qint64>>{}, BoardAssetResolver{}, &host);
    } else if (window == QStringLiteral("待办事项")) {
        shown = std::make_unique<TodoEditorDialog>(QVariantMap{}, TodoEditorDialog::SaveHandler{}, &host);
    } else if (window == QStringLiteral("全局快捷搜索")) {
        shown = std::make_unique<GlobalQuickSearchDialog>(QList<QVariantMap>{}, GlobalQuickSearchDialog::Activate{},
                                                          &host);
    } else if (window == QStringLiteral("添加关联资料")) {
        shown = std::make_unique<ResourcePickerDialog>(QList<QVariantMap>{}, &host);
    } else if (window == QStringLiteral("AI 图片预览")) {
        AIImageGenerationResult result;
        result.id = new_ai_image_id();
        result.image = picture;
        result.title = QStringLiteral("春夏托特");
        shown = std::make_unique<AIImagePreviewDialog>(result, &host);
    } else if (window == QStringLiteral("分析图片预览")) {
        shown = std::make_unique<AnalysisImagePreviewDialog>(picture_path, &host);
    } else if (window == QStringLiteral("从灵感板选择图片")) {
        shown = std::make_unique<BoardImagePickerDialog>(
            QList<QVariantMap>{}, [](const QString&) { return QList<ImageSource>(); }, &host);
    } else if (window == QStringLiteral("打板项目")) {
        shown = std::make_unique<ProjectDialog>(&workflow, std::nullopt, QVariantMap{}, &host);
    } else if (window == QStringLiteral("打板项目图片预览")) {
        shown = std::make_unique<ProjectImagePreviewDialog>(picture_path, QStringLiteral("托特"), &host);
    } else if (window == QStringLiteral("款式图片预览")) {
        shown = std::make_unique<PatternImagePreviewDialog>(picture_path, QStringLiteral("托特"), &host);
    } else if (window == QStringLiteral("俄罗斯方块")) {
        auto* game = new BlocksGameWindow(std::make_shared<UiPreferences>(root.file(QStringLiteral("ui.json"))), &host);
        // `shown` owns the game. If closing also deleted it, the pointer would delete it a second
        // time.
        game->setAttribute(Qt::WA_DeleteOnClose, false);
        shown.reset(game);
    } else if (window == QStringLiteral("备份与恢复")) {
        backups = std::make_unique<BackupPackageService>(root.path(), APP_VERSION, root.file(QStringLiteral("备份")));
        // The dialog gets a bare pointer to the service, which is why the service is held outside
        // this branch and lives on after it.
        shown = std::make_unique<BackupRestoreDialog>(backups.get(), std::function<void()>{}, &host);
    } else if (window == QStringLiteral("截图预览")) {
        shown = std::make_unique<ScreenshotPreviewDialog>(picture, QList<std::pair<qint64, QString>>{}, std::nullopt,
                                                          false, &host);
    } else {
        // The program's start opens it where the window manager places it, on the screen it
        // chooses; here the screen's top left corner.
        host.hide();
        QimuWindowOptions options;
        options.data_root = root.path();
        main_window = std::make_unique<QimuWindow>(QString(), nullptr, options);
        main_window->setScreen(screen);
        // In this corner the frame has no room to spare above or to the left, so the window has to
        // end up with its title bar inside the free area.
        main_window->move(available.topLeft());
        keep_frame_on_screen(main_window.get());
    }
    QWidget* opened = main_window ? main_window.get() : shown.get();
    QVERIFY(opened);
    // The program's sheet comes first and the window's own after it, because between rules of
    // equal weight the later one wins.
    opened->setStyleSheet(QimuWindow::_stylesheet() + opened->styleSheet());
    // The frame the viewer returns to from full screen; a window manager remembers it, the
    // offscreen platform does not.
    QRect normal;
    if (from_full_screen) {
        // The viewer opens full screen; Esc gives the normal window.
        opened->showFullScreen();
        QVERIFY(QTest::qWaitForWindowExposed(opened));
        // Read before Esc, while the window is still full screen and normalGeometry() tells where
        // it would return to.
        normal = opened->normalGeometry();
        QTest::keyClick(opened, Qt::Key_Escape);
        // Leaving full screen may take some turns of the event loop, so the state is awaited and
        // not read once.
        QTRY_VERIFY(!opened->isFullScreen());
    } else {
        opened->show();
    }
    QVERIFY(QTest::qWaitForWindowExposed(opened));
    // A function and not a ready string, so that a failure reports the frame as it is at that
    // moment, after the waiting.
    const auto describe = [&] {
        const QRect frame = opened->frameGeometry();
        return QStringLiteral("frame %1,%2 %3×%4 on %5,%6 %7×%8")
            .arg(frame.x())
            .arg(frame.y())
            .arg(frame.width())
            .arg(frame.height())
            .arg(available.x())
            .arg(available.y())
            .arg(available.width())
            .arg(available.height());
    };
    // The free area is tested, not the whole screen: on the two panel screens it starts at y = 30,
    // and a title bar above that would lie under the panel.
    QTRY_VERIFY2(available.contains(opened->frameGeometry()), qPrintable(describe()));
    QCOMPARE(opened->screen(), screen);
    if (from_full_screen) {
        // Room left for a title bar of the style's height and a thin border.
        const int title = opened->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, opened);
        // normalGeometry() has no frame, so the title bar and 8 px for borders are added by hand.
        // With a 24 px title bar the 770 px area allows a height of at most 770 - 24 - 8 = 738.
        QVERIFY2(normal.width() + 8 <= available.width() && normal.height() + title + 8 <= available.height(),
                 qPrintable(QStringLiteral("normal frame %1×%2").arg(normal.width()).arg(normal.height())));
        if (screen_name == QLatin1String("wide 1920x1080")) QCOMPARE(normal.size(), size);
        // The remaining checks read the window's present size, which on this platform is not the
        // one it returns to.
        return;
    }
    QVERIFY(opened->width() >= opened->minimumWidth() && opened->height() >= opened->minimumHeight());
    if (size.isValid()) {
        // Its own size where that fits, else nearly the whole free area: never shrunk more
        // than a window manager's frame asks.
        const int slack = 80;
        // Either the listed width is kept, or the frame takes the free width but for 80 px. At
        // 1520 × 860 on the 1280 × 770 area, neither side fits, so the frame must be at least 1200
        // wide and 690 high. Width and height are judged separately, as one may fit where the
        // other does not.
        QVERIFY2(opened->width() == size.width() || opened->frameGeometry().width() >= available.width() - slack,
                 qPrintable(describe()));
        QVERIFY2(opened->height() == size.height() || opened->frameGeometry().height() >= available.height() - slack,
                 qPrintable(describe()));
        // The largest listed size is 1520 × 920, which fits the 1920 × 1040 area, so here the
        // slack gives no excuse and the size must match exactly.
        if (screen_name == QLatin1String("wide 1920x1080")) QCOMPARE(opened->size(), size);
    }
}

// A 1366 × 768 screen for the offscreen platform, set up before the application starts, and
// beside it the free areas of a 1366 × 768 and a 1280 × 800 screen under a 30 px panel and of a
// large screen.
int main(int argc, char** argv) {
    // Lives until main returns, so the file is still there when the application starts and reads
    // it.
    QTemporaryDir config_dir;
    const QString config = config_dir.filePath(QStringLiteral("screen.json"));
    // The screens stand side by side: 1366 + 1366 = 2732, and 2732 + 1280 = 4012. A panel is
    // imitated by a lower start and a smaller height, 768 - 30 = 738 and 800 - 30 = 770, so the
    // whole screen counts as free area. The laptop comes first, and initTestCase expects the
    // primary screen to have its size. A ratio of 1 keeps pixels and logical units equal.
    test::write_file(config, R"({"screens": [
        {"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768,
         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "panel over 1366x768", "x": 1366, "y": 30, "width": 1366, "height": 738,
         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "panel over 1280x800", "x": 2732, "y": 30, "width": 1280, "height": 770,
         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "wide 1920x1080", "x": 4012, "y": 0, "width": 1920, "height": 1040,
         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Only the plain offscreen setting is replaced; any other platform keeps its own screens, and
    // initTestCase then checks whether they will do. The variable must be set before QApplication
    // is constructed, which is when Qt loads the platform plugin.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen")
        qimu::test::put_environment("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.toLocal8Bit());
    QApplication app(argc, argv);
    TestDialogSizes test;
    // QTEST_MAIN would do this itself; with a main of its own the test has to record its source
    // directory for Qt Test's file lookup.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dialog_sizes.moc"
