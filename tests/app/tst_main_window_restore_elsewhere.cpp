#include <QDir>
#include <QTest>

#include "ai/image/ai_image_chat_bubbles.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "app/main_window.h"
#include "backup/backup_packages.h"
#include "backup/swap_journal.h"
#include "backup_fixture.h"
#include "library_window_fixture.h"
#include "test_support.h"
#include "views/image_preview_dialog.h"
#include "views/image_viewer_canvas.h"

using namespace qimu;

namespace {

// A window that notes what its picture viewer shows once the picture has loaded or failed.
struct ViewerWindow : QimuWindow {
    using QimuWindow::QimuWindow;

    QStringList failures;
    int viewed = 0;

    void _exec_preview_dialog(ImagePreviewDialog& dialog) override {
        QTRY_VERIFY_WITH_TIMEOUT(dialog.decoded_on_screen() || !dialog.canvas()->text().isEmpty(), 30000);
        ++viewed;
        if (!dialog.decoded_on_screen()) failures << dialog.canvas()->text();
    }
};

}  // namespace

class TestMainWindowRestoreElsewhere : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::use_program_look(); }
    void pictures_open_in_the_new_data_folder();
};

// A package restored into the data folder of a new disk or user account, the folder it was made
// from gone: the window on the new folder shows every library picture, none as missing.
void TestMainWindowRestoreElsewhere::pictures_open_in_the_new_data_folder() {
    test::BackupFixture from;
    from.build();
    from.build_documents(QStringLiteral("春季托特"));
    from.build_path_holders();
    BackupPackageService made(from.data_root, QStringLiteral("1.9.0"));
    const QString package = made.create_backup();

    test::BackupFixture to(QStringLiteral("new-machine"));
    BackupPackageService(to.data_root, QStringLiteral("1.9.0"), made.backup_root).restore_backup(package);
    // The dialog that runs a restore tells the user; the restarted program need not again.
    swap_journal::clear_outcome(to.data_root);
    QVERIFY(QDir(from.data_root).removeRecursively());

    ViewerWindow window({}, nullptr, test::at(to.data_root));
    window.show();
    QTRY_COMPARE(window.records.size(), 3);
    for (const AssetRecord& record : QList<AssetRecord>(window.records)) window._open_preview(record.id());
    QCOMPARE(window.viewed, 3);
    QCOMPARE(window.failures, QStringList());

    // The AI image conversation shows the picture it produced.
    window._open_ai_image_workbench();
    auto* page = qobject_cast<AIImageChatWorkbench*>(window.ai_image_workbench);
    QVERIFY(page);
    for (const AIImageConversation& conversation : page->storage().list_conversations()) {
        if (conversation.title == QStringLiteral("换色")) page->switch_conversation(conversation.id);
    }
    AIAssistantMessageBubble* answer = nullptr;
    for (QWidget* widget : page->message_widgets()) {
        if (auto* bubble = qobject_cast<AIAssistantMessageBubble*>(widget)) answer = bubble;
    }
    QVERIFY(answer);
    QCOMPARE(answer->result_cards.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!answer->result_cards[0]->preview->full_pixmap().isNull(), 30000);
}

QTEST_MAIN(TestMainWindowRestoreElsewhere)
#include "tst_main_window_restore_elsewhere.moc"
