// Pasting pictures while the program that holds the clipboard does not answer, on a display of the
// test's own, in every place of the program that takes pictures (and outline text) from the
// clipboard: each paste asks that program once, waits once at most, and says that the clipboard
// did not answer where the place says what a paste found.
#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include "../boards/board_page_fixture.h"
#include "library_window_fixture.h"
#include "../workflow/center_fixture.h"
#include "ai/analysis/analysis_image_input.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/inspiration_ai_panel.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "ai/services/gemini_credentials.h"
#include "app/main_window.h"
#include "boards/board_gallery_dialogs.h"
#include "core/clipboard_snapshot.h"
#include "core/image_codec.h"
#include "core/paste_guard.h"
#include "platform/platform.h"
#include "pattern_sheets/pattern_sheet_page.h"
#include "private_xvfb.h"
#include "test_parts.h"
#include "test_support.h"
#include "visual_search/visual_search_index.h"
#include "visual_search/visual_search_ui.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"
#include "x_clipboard_owner.h"

using namespace qimu;
using Owner = test::XClipboardOwner;

namespace {

// Set in main before the tests start and read in initTestCase. While it is false the whole run is
// skipped, so no test can touch the clipboard of the desktop it was started from.
bool have_display = false;

// A window whose boxes go to the test.
class BoxWindow : public QimuWindow {
public:
    explicit BoxWindow(QimuWindowOptions options) : QimuWindow({}, nullptr, std::move(options)) {}
    QStringList boxes;  // "title|text"

protected:
    // Records the box instead of opening it, so a paste returns to the test without anyone having
    // to close a dialog. Title and text are joined by "|", the form the expected texts in
    // add_places are written in.
    void _show_transfer_message(int, const QString& title, const QString& text) override {
        boxes << title + QLatin1Char('|') + text;
    }
};

class BoxSearchDialog : public VisualSearchDialog {
public:
    using VisualSearchDialog::VisualSearchDialog;
    QStringList boxes;

protected:
    // The box is never executed, so no nested event loop starts. The null result stands for a box
    // closed with no button chosen.
    QAbstractButton* _exec_box(QMessageBox& box) override {
        boxes << box.windowTitle() + QLatin1Char('|') + box.text();
        return nullptr;
    }
};

// A Gemini key store of the test's own, without a key.
std::shared_ptr<GeminiCredentialStore> key_store() {
    // The secrets live in memory only, so the pages built with this store neither read nor change
    // a key kept by the desktop.
    auto backend =
        std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, std::make_shared<platform::MemorySecretStore>());
    return std::make_shared<GeminiCredentialStore>(backend, QHash<QString, QString>{});
}

// The widget shown and made the active window, so that its keys reach their shortcuts.
bool show_active(QWidget* widget) {
    // The order matters: the window is activated only once it is exposed. Callers turn a false
    // result into a marker text instead of sending keys to a window that would not get them.
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget)) return false;
    widget->activateWindow();
    return QTest::qWaitForWindowActive(widget);
}

// Gives the first argument of the newest emission, so messages sent while the page was opening are
// passed over once the paste reports something. With no emission it gives a null string, which
// compares equal to "".
QString last_status(const QSignalSpy& status) {
    return status.isEmpty() ? QString() : status.last().first().toString();
}

// Matches the whole caption exactly and takes the first hit among all descendants. It gives null
// when a caption has changed, which callers must check before clicking.
QPushButton* button(QWidget* parent, const QString& text) {
    for (QPushButton* found : parent->findChildren<QPushButton*>()) {
        if (found->text() == text) return found;
    }
    return nullptr;
}

// Runs one paste in `place` and gives what the place said about it ("" when it says nothing).
QString paste_in(const QString& place) {
    // A set-up step that fails returns a text in angle brackets. QVERIFY cannot be used in a
    // function that returns a value, and no expected text looks like these markers, so the
    // caller's comparison fails and shows which step went wrong.
    if (place == "grid") {
        // One picture in the library, so that the grid shows.
        test::LibraryFixture library;
        library.add(QStringLiteral("bag.png"));
        QimuWindowOptions options;
        options.library = library.repo;
        BoxWindow window(options);
        if (!show_active(&window)) return QStringLiteral("<window not active>");
        auto* grid = window.findChild<AssetGrid*>();
        if (!grid || !grid->isVisible()) return QStringLiteral("<no grid>");
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_V, Qt::ControlModifier);
        // All boxes are joined, so a second box for the same paste would add a line and fail the
        // comparison.
        return window.boxes.join(QLatin1Char('\n'));
    }
    // Declared ahead of the stores, settings and pages below, so it is destroyed after them and
    // their files stay in place while they close.
    test::TempDataRoot root;
    if (place == "pattern sheet") {
        PatternSheetStore store(root.file("pattern_sheets"));
        store.create(Json{{"title", "托特"}});
        PatternSheetPage page(&store);
        QSignalSpy status(&page, &PatternSheetPage::status_message);
        if (!show_active(&page)) return QStringLiteral("<page not active>");
        QPushButton* paste = button(&page, QStringLiteral("粘贴图片（Ctrl+V）"));
        // click() does nothing on a disabled button, which would look like a paste that said
        // nothing; the marker tells the two apart.
        if (!paste || !paste->isEnabled()) return QStringLiteral("<no paste button>");
        paste->click();
        return last_status(status);
    }
    if (place == "board card" || place == "board gallery") {
        test::OpenBoardFixture board;
        board.place("m", "material", {0, 0, 280, 180});
        board.select({"m"});
        board.page->activateWindow();
        if (!QTest::qWaitForWindowActive(board.page.get())) return QStringLiteral("<board not active>");
        if (place == "board card") {
            board.page->view->setFocus();
            QTest::keyClick(board.page->view, Qt::Key_V, Qt::ControlModifier);
        } else {
            // The gallery is never shown or executed: its paste is called directly. As with the
            // card, the answer is read from the notice label of the board page behind it.
            ImageGalleryDialog gallery(board.page.get(), {}, QStringLiteral("材质图片"));
            gallery.paste_images();
        }
        return board.page->notice_label->text();
    }
    if (place == "workflow project") {
        DesignWorkflowRepository repository(root.file("db/design_workflow.db"), root.file("attachments"));
        // Declared before the dialog that uses its prompts, so it outlives the dialog. The
        // messages collected in infos are what this place is judged by.
        test::RecordedWorkflowPrompts answers;
        ProjectDialog dialog(&repository, std::nullopt, {}, nullptr, answers.prompts());
        if (!show_active(&dialog)) return QStringLiteral("<dialog not active>");
        dialog.paste_button->click();
        return answers.infos.join(QLatin1Char('\n'));
    }
    if (place == "pattern attachments") {
        AttachmentList list;
        QSignalSpy pasted(&list, &AttachmentList::image_pasted);
        if (!show_active(&list)) return QStringLiteral("<list not active>");
        QTest::keyClick(&list, Qt::Key_V, Qt::ControlModifier);
        // This place has no message to read, so the signal is watched instead. A picture delivered
        // from a silent holder would give "<pasted>", which differs from the empty text the row
        // expects.
        return pasted.isEmpty() ? QString() : QStringLiteral("<pasted>");
    }
    if (place == "board AI panel") {
        QSettings settings(root.file("ai.ini"), QSettings::IniFormat);
        InspirationAIPanel panel(nullptr, nullptr, key_store(), &settings);
        panel.set_board_context(QStringLiteral("b1"), true, 1);
        QSignalSpy status(&panel, SIGNAL(status_message(QString)));
        if (!show_active(&panel)) return QStringLiteral("<panel not active>");
        // The key goes to the text field, so this covers a paste that starts where plain text is
        // normally typed.
        panel.prompt_edit->setFocus();
        QTest::keyClick(panel.prompt_edit, Qt::Key_V, Qt::ControlModifier);
        return last_status(status);
    }
    if (place == "AI image page") {
        QSettings settings(root.file("ai.ini"), QSettings::IniFormat);
        AIImageChatWorkbenchOptions options;
        options.credential_store = key_store();
        options.storage_root = root.file("ai_image");
        options.settings = &settings;
        AIImageChatWorkbench page(nullptr, options);
        QSignalSpy status(&page, &AIImageChatWorkbench::status_message);
        if (!show_active(&page)) return QStringLiteral("<page not active>");
        page.conversation_list->setFocus();
        QTest::keyClick(page.conversation_list, Qt::Key_V, Qt::ControlModifier);
        return last_status(status);
    }
    if (place == "AI PPT outline") {
        QSettings settings(root.file("ai-ppt.ini"), QSettings::IniFormat);
        AiPptWorkbench::Options options;
        options.settings = &settings;
        options.credential_store = key_store();
        AiPptWorkbench page(root.file("ai_ppt_projects"), nullptr, options);
        QSignalSpy status(&page, &AiPptWorkbench::status_message);
        if (!show_active(&page)) return QStringLiteral("<page not active>");
        QPushButton* paste = button(&page, QStringLiteral("粘贴"));
        if (!paste || !paste->isEnabled()) return QStringLiteral("<no paste button>");
        paste->click();
        return last_status(status);
    }
    if (place == "analysis images") {
        AnalysisImageInput input(QStringLiteral("参考图"), {});
        if (!show_active(&input)) return QStringLiteral("<input not active>");
        input.setFocus();
        QTest::keyClick(&input, Qt::Key_V, Qt::ControlModifier);
        // The input keeps its message itself, so it is read directly and no signal is watched.
        return input.error_text();
    }
    if (place == "visual search") {
        auto index = std::make_shared<VisualSearchIndex>(root.file(VISUAL_SEARCH_DATABASE_NAME),
                                                         root.file(VISUAL_SEARCH_CONFIG_NAME), true);
        BoxSearchDialog dialog(index, {}, {}, std::nullopt, {}, {}, nullptr);
        if (!show_active(&dialog)) return QStringLiteral("<dialog not active>");
        dialog.paste_button->click();
        return dialog.boxes.join(QLatin1Char('\n'));
    }
    // Reached when a row names a place that has no branch above, so a mistyped name fails instead
    // of passing as a silent paste.
    return QStringLiteral("<unknown place>");
}

// A picture in the formats a desktop program offers it in, and outline text.
QList<std::pair<QByteArray, QByteArray>> offers() {
    QImage picture(12, 8, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so it is filled before being encoded.
    picture.fill(Qt::darkRed);
    const QByteArray png = encode_png(picture);
    // The same PNG bytes stand under all three picture formats. That is enough here: the holder
    // that does answer is expected to be asked for image/png alone.
    return {{"image/png", png}, {"image/bmp", png}, {"image/jpeg", png}, {"UTF8_STRING", "托特包"}};
}

// The places, each with what it says when the clipboard did not answer.
void add_places() {
    // Both tests with a silent holder use these rows, so a place must say the same whether the
    // formats or only the payload went unanswered.
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("said");
    const QString no_answer = CLIPBOARD_NO_ANSWER_MESSAGE;
    // The part before "|" is the title of the box; places that report by signal or label have the
    // bare message.
    QTest::newRow("library grid, Ctrl+V") << "grid" << QStringLiteral("栖木|") + no_answer;
    QTest::newRow("pattern sheet, 粘贴图片") << "pattern sheet" << no_answer;
    QTest::newRow("board picture card, Ctrl+V") << "board card" << no_answer;
    QTest::newRow("board picture list, 粘贴图片") << "board gallery" << no_answer;
    QTest::newRow("workflow project, 粘贴图片") << "workflow project" << QStringLiteral("无法粘贴|") + no_answer;
    // The attachment list says nothing of what a paste found.
    QTest::newRow("pattern project attachments, Ctrl+V") << "pattern attachments" << QString();
    QTest::newRow("board AI panel, Ctrl+V in the prompt") << "board AI panel" << no_answer;
    QTest::newRow("AI image page, Ctrl+V") << "AI image page" << no_answer;
    QTest::newRow("AI PPT outline, 粘贴") << "AI PPT outline" << no_answer;
    QTest::newRow("analysis images, Ctrl+V") << "analysis images" << no_answer;
    QTest::newRow("visual search, 粘贴") << "visual search" << QStringLiteral("剪贴板|") + no_answer;
}

}  // namespace

// Each row makes a clipboard holder with a chosen way of answering, waits until Qt has noticed it,
// runs one paste through paste_in, and then compares both what the place said and what the holder
// was asked.
class TestPasteHungOwner : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // A skip in initTestCase skips every test function, so this check comes before anything
        // else is prepared.
        if (!have_display) QSKIP("No Xvfb to run on.");
        QVERIFY(home_.isValid());
        // Both variables are set before the first page is built, so configuration looked up
        // through them lands in the temporary folder.
        qimu::test::put_environment("HOME", home_.path().toUtf8());
        qimu::test::put_environment("XDG_CONFIG_HOME", home_.filePath("config").toUtf8());
        // Installed once for the whole run, after main has made the QApplication and before the
        // first paste.
        install_paste_guard();
    }
    void no_answer_at_all_data() { add_places(); }
    // The holder is asked for its formats once, and the paste says it did not answer.
    void no_answer_at_all() { paste_once(Owner::Answers::Nothing, {"TARGETS"}); }
    void formats_but_no_payload_data() { add_places(); }
    // A holder that lists a picture and text is asked for one of them, which it never sends.
    void formats_but_no_payload() { paste_once(Owner::Answers::FormatsOnly, {"TARGETS", "<payload>"}); }

    void answering_holder_is_pasted_data();
    // A holder that answers gives its picture for one request beside the formats.
    void answering_holder_is_pasted();

private:
    // Every request left unanswered holds the window for the whole of the clipboard's wait: each
    // paste waits once.
    void paste_once(Owner::Answers answers, const QByteArrayList& expected) {
        QFETCH(QString, place);
        QFETCH(QString, said);
        // The spy must exist before the holder takes the clipboard, or the change it waits for
        // could be missed.
        QSignalSpy changed(QGuiApplication::clipboard(), &QClipboard::changed);
        // Kept until the end of the function, so the clipboard has the same holder during the
        // paste and while its requests are counted.
        const Owner owner(qgetenv("DISPLAY"), answers, offers());
        QVERIFY(owner.owns());
        // Pasting before Qt has seen the new holder could work on the clipboard's earlier state,
        // and the request counts would mean nothing.
        QTRY_VERIFY(!changed.isEmpty());

        QCOMPARE(paste_in(place), said);
        const QByteArrayList asked = owner.asked();
        // Only the number of requests and the first one are compared, since places may ask for
        // different payloads; "<payload>" merely holds a position. With FormatsOnly two requests
        // are expected, so a retry would make three and fail. Comparing sizes first also keeps
        // first() off an empty list.
        QCOMPARE(asked.size(), expected.size());
        QCOMPARE(asked.first(), QByteArray("TARGETS"));
        QCOMPARE(owner.requests(), int(expected.size()));
    }

    QTemporaryDir home_;
};

void TestPasteHungOwner::answering_holder_is_pasted_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("said");
    // Three picture formats are on offer, yet the message must count 1: they are forms of one
    // picture, not three pictures.
    QTest::newRow("pattern sheet") << "pattern sheet" << QStringLiteral("已从剪贴板追加 1 张产品图片");
    QTest::newRow("board AI panel") << "board AI panel" << QStringLiteral("已添加 1 张参考图");
    QTest::newRow("AI image page") << "AI image page" << QStringLiteral("已添加 1 张参考图");
}

void TestPasteHungOwner::answering_holder_is_pasted() {
    QFETCH(QString, place);
    QFETCH(QString, said);
    QSignalSpy changed(QGuiApplication::clipboard(), &QClipboard::changed);
    const Owner owner(qgetenv("DISPLAY"), Owner::Answers::Everything, offers());
    QVERIFY(owner.owns());
    QTRY_VERIFY(!changed.isEmpty());

    QCOMPARE(paste_in(place), said);
    // Here the whole list is compared, in order: formats first, then image/png, and no request for
    // the other picture formats or the text.
    QCOMPARE(owner.asked(), (QByteArrayList{"TARGETS", "image/png"}));
}

int main(int argc, char** argv) {
    test::PartArguments part(argc, argv, TestPasteHungOwner::staticMetaObject);
    // A part with no tests to run ends here, before a display server is started for it.
    if (part.empty()) return 0;
    const test::PrivateXvfb xvfb;
    // Must come before the QApplication, which connects to its display when it is constructed.
    have_display = test::use_display_of(xvfb);
    int status = 0;
    {
        // The inner block destroys the test and then the application while xvfb still exists, so
        // Qt closes its connection before the display goes away. The status is kept outside the
        // block to survive it.
        QApplication app(part.argc(), part.argv());
        TestPasteHungOwner test;
        status = QTest::qExec(&test, part.argc(), part.argv());
    }
    return status;
}

#include "tst_paste_hung_owner.moc"
