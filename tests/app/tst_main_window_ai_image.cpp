/*
 * Checks that the main window creates the AI image page, connects its signals and passes on its
 * own state. A window is built on a temporary data folder, and the page is taken from it and
 * inspected directly. The tests follow the page's storage from creation through close and
 * reopening, its read-only state when the window's changes or the library is damaged, and its
 * providers when the window has a cloud session. The temporary folder is declared before the
 * window in these tests, so it is removed only after the window is gone.
 */
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>

#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/services/commercial_client/secure_store.h"
#include "ai/services/commercial_client/session.h"
#include "app/main_window.h"
#include "core/image_codec.h"
#include "library_window_fixture.h"
#include "test_support.h"

using namespace qimu;

namespace {

using test::at;

// Gives null when the window's member is not an AIImageWorkbench, so a wrong page type shows up as
// a failed check or a crash in the caller.
AIImageWorkbench* page_of(const QimuWindow& window) {
    return qobject_cast<AIImageWorkbench*>(window.ai_image_workbench);
}

// The returned path is what the callers hand to the page as a reference picture.
QString write_png(const QString& path) {
    QImage image(20, 14, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return test::write_file(path, encode_png(image));
}

}  // namespace

class TestMainWindowAIImage : public QObject {
    Q_OBJECT
private slots:
    void page_is_hosted_and_wired();
    void draft_survives_a_restart();
    void read_only_follows_the_window();
    void damaged_library_opens_the_page_read_only();
    void cloud_account_gives_the_page_gateway_providers();
};

void TestMainWindowAIImage::page_is_hosted_and_wired() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    AIImageWorkbench* page = page_of(window);
    QVERIFY(page);
    QCOMPARE(window.content_stack->indexOf(page), 5);
    QCOMPARE(page->objectName(), QString("aiImageChatWorkbench"));
    // Both sides go through absolutePath(), so a difference in how the path is written does not
    // fail the check.
    QCOMPARE(QDir(page->storage().root()).absolutePath(), QDir(root.file("ai-image-workbench")).absolutePath());
    QVERIFY(QFileInfo::exists(root.file("ai-image-workbench/ai_image_workbench.db")));
    QCOMPARE(page->current_conversation_label->text(), QString("当前会话：新会话"));
    QVERIFY(!page->read_only());

    emit page->status_message("已添加 1 张参考图");
    QCOMPARE(window.statusBar()->currentMessage(), QString("已添加 1 张参考图"));
    page->library_reference_button->click();
    QCOMPARE(window.statusBar()->currentMessage(), QString("从素材库选择参考图接口已预留，将在后续模型接入阶段启用"));
    page->board_reference_button->click();
    QCOMPARE(window.statusBar()->currentMessage(), QString("从灵感板选择参考图接口已预留，将在后续模型接入阶段启用"));
    // Only the title is filled in, because the window's message quotes nothing else from the
    // result.
    AIImageGenerationResult result;
    result.title = "秋季托特";
    emit page->save_to_board_requested(result);
    QCOMPARE(window.statusBar()->currentMessage(), QString("“秋季托特”保存到灵感板接口已预留，将在后续模型接入阶段启用"));
    emit page->save_to_library_requested(result);
    QCOMPARE(window.statusBar()->currentMessage(), QString("“秋季托特”保存到素材库接口已预留，将在后续模型接入阶段启用"));
    QVERIFY(window.close());
    QVERIFY(page->closed());
}

void TestMainWindowAIImage::draft_survives_a_restart() {
    test::TempDataRoot root;
    // The sources lie outside the page's attachment folder, so the prefix check after the restart
    // can only pass if the page took copies of its own.
    const QString a = write_png(root.file("outside/a.png"));
    const QString b = write_png(root.file("outside/b.png"));
    {
        QimuWindow window({}, nullptr, at(root.path()));
        AIImageWorkbench* page = page_of(window);
        QCOMPARE(page->add_reference_paths({a, b}).size(), 2);
        page->prompt_edit->setPlainText("斜挎包，焦糖色");
        // Closed before the autosave fires: the close itself saves.
        QVERIFY(page->save_pending());
        QVERIFY(window.close());
    }
    QimuWindow window({}, nullptr, at(root.path()));
    AIImageWorkbench* page = page_of(window);
    QCOMPARE(page->prompt_edit->toPlainText(), QString("斜挎包，焦糖色"));
    QCOMPARE(page->reference_paths().size(), 2);
    for (const QString& path : page->reference_paths()) {
        QVERIFY(path.startsWith(page->storage().attachment_root()));
        QVERIFY(page->reference_chip(path));
    }
    // isHidden() reads the widget's own hide flag, so the check does not depend on the window
    // being on screen as isVisible() would.
    QVERIFY(!page->reference_tray->isHidden());
}

void TestMainWindowAIImage::read_only_follows_the_window() {
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    AIImageWorkbench* page = page_of(window);
    // The field is set first and _apply_write_mode() called after it, which has to carry the value
    // to the page, its storage and the send button. The second half runs the same steps back, so a
    // state that sticks would be caught.
    window.read_only = true;
    window._apply_write_mode();
    QVERIFY(page->read_only());
    QVERIFY(!page->storage().writable());
    QVERIFY(!page->send_button->isEnabled());
    window.read_only = false;
    window._apply_write_mode();
    QVERIFY(!page->read_only());
    QVERIFY(page->storage().writable());
    QVERIFY(page->send_button->isEnabled());
}

void TestMainWindowAIImage::damaged_library_opens_the_page_read_only() {
    test::TempDataRoot root;
    // Written before the window is built, so that opening the library fails on content that is no
    // database and the window falls back to read-only.
    test::write_file(root.file("orvane.db"), "this file is not a database, whatever its name says");
    QimuWindow window({}, nullptr, at(root.path()));
    QVERIFY(window.read_only);
    AIImageWorkbench* page = page_of(window);
    QVERIFY(page->read_only());
    QVERIFY(!page->read_only_label->isHidden());
    QCOMPARE(page->current_conversation_label->text(), QString("当前会话：暂无已有会话"));
    // A read-only start must leave the disk alone: the page's folder, created in the ordinary
    // case, may not appear here.
    QVERIFY(!QFileInfo::exists(root.file("ai-image-workbench")));
    QVERIFY(window.close());
}

void TestMainWindowAIImage::cloud_account_gives_the_page_gateway_providers() {
    test::TempDataRoot root;
    auto session = std::make_shared<CommercialSession>(
        CommercialClientConfig(QStringLiteral("test"), QStringLiteral("http://127.0.0.1:9")),
        std::make_shared<MemorySecureCredentialStore>(), QStringLiteral("1.9.0"));
    QimuWindow window({}, session, at(root.path()));
    AIImageWorkbench* page = page_of(window);
    QVERIFY(page);
    QVERIFY(page->cloud_mode());
    // Both slots run on the gateway, under the ids of the slots they fill, and belong to the window.
    QCOMPARE(page->mock_provider()->provider_id(), QString("mock"));
    QCOMPARE(page->gemini_provider()->provider_id(), QString("gemini"));
    QCOMPARE(page->mock_provider()->result_provider_id(), QString("commercial-cloud"));
    QCOMPARE(page->gemini_provider()->result_provider_id(), QString("commercial-cloud"));
    QCOMPARE(page->mock_provider()->parent(), &window);
    QCOMPARE(page->gemini_provider()->parent(), &window);
    QCOMPARE(page->provider_combo->itemText(0), QString("栖木商业 AI Gateway"));
    QVERIFY(window.close());
}

// Supplies main() with an application object. The .moc include after it is needed because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestMainWindowAIImage)
#include "tst_main_window_ai_image.moc"
