#include <QDir>
#include <QTest>

#include "ai/image/ai_image_chat_bubbles.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "app/main_window.h"
#include "backup/backup_packages.h"
#include "backup/library_import.h"
#include "backup/swap_journal.h"
#include "backup_fixture.h"
#include "file_library/file_library_page.h"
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
    void library_opens_in_the_new_data_folder_data();
    void library_opens_in_the_new_data_folder();
};

void TestMainWindowRestoreElsewhere::library_opens_in_the_new_data_folder_data() {
    QTest::addColumn<bool>("import");
    QTest::addColumn<bool>("linked");
    QTest::newRow("restore") << false << false;
    QTest::newRow("restore of a data folder reached through a link") << false << true;
    QTest::newRow("overwrite import of a data folder reached through a link") << true << true;
}

// A library restored, or imported from a standard backup, into the data folder of a new disk or
// user account, the folder it was made from gone: the window on the new folder shows every
// library picture, none as missing, the AI image result, the deck's picture, the file library's
// files and the workflow attachment's original. The old folder may have been reached through a
// link, so that its stores named it both through the link and with the link resolved.
void TestMainWindowRestoreElsewhere::library_opens_in_the_new_data_folder() {
    QFETCH(bool, import);
    QFETCH(bool, linked);
    test::BackupFixture from;
    if (linked) from.reach_through_link();
    from.build();
    from.build_documents(QStringLiteral("春季托特"));
    from.build_path_holders();

    test::BackupFixture to(QStringLiteral("new-machine"));
    if (import) {
        to.build_library();
        to.build_boards();
        to.build_workflow();
        const QString source = library_import::create_standard_backup(from.data_root, from.temp.file("standard"));
        library_import::PreparedImport prepared = library_import::prepare_overwrite_import(
            source, to.data_root, to.temp.file(library_import::IMPORT_BACKUP_FOLDER_NAME));
        library_import::apply_prepared_import(prepared);
    } else {
        BackupPackageService made(from.data_root, QStringLiteral("1.9.0"));
        const QString package = made.create_backup();
        BackupPackageService(to.data_root, QStringLiteral("1.9.0"), made.backup_root).restore_backup(package);
    }
    // The dialog that runs a restore tells the user; the restarted program need not again.
    swap_journal::clear_outcome(to.data_root);
    QVERIFY(QDir(from.data_root).removeRecursively());
    const QString given = QDir::cleanPath(to.data_root) + '/';
    const QString resolved = QFileInfo(to.data_root).canonicalFilePath() + '/';
    auto in_new_folder = [&](const QString& path) { return path.startsWith(given) || path.startsWith(resolved); };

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

    // The deck's picture slot draws the library picture of the new folder.
    window._open_ai_ppt_workbench();
    auto* decks = qobject_cast<AiPptWorkbench*>(window.ai_ppt_workbench);
    QVERIFY(decks);
    int drawn = 0;
    for (const auto& [id, project] : decks->projects()) {
        if (project.title != QStringLiteral("素材页")) continue;
        decks->set_current_project(id);
        const ImageSlot& slot = decks->current_project()->slides.at(0).image_slots.at(0);
        QVERIFY2(in_new_folder(slot.source_path), qPrintable(slot.source_path));
        QVERIFY2(!QImage(slot.source_path).isNull(), qPrintable(slot.source_path));
        ++drawn;
    }
    QCOMPARE(drawn, 1);

    // The workflow attachment taken from a library picture is located at its original, the
    // picture of the new folder.
    int originals = 0;
    for (const WorkflowRow& project : window.workflow_store()->projects()) {
        for (const QVariantMap& attachment :
             window.workflow_store()->attachments(project.value(QStringLiteral("id")).toString())) {
            const QString original = attachment.value(QStringLiteral("source_path")).toString();
            if (!original.contains(QStringLiteral("/images/"))) continue;
            QVERIFY2(in_new_folder(original) && QFileInfo(original).isFile(), qPrintable(original));
            ++originals;
        }
    }
    QCOMPARE(originals, 1);

    // The file library's files open from the new folder (a standard backup carries none).
    FileLibraryPage* files = window.file_library_page_widget();
    files->set_view(QStringLiteral("all"));
    QTRY_COMPARE(files->records().size(), import ? 0 : 2);
    for (const AssetRecord& record : files->records()) {
        const QString stored = record.text(QStringLiteral("storage_path"));
        QVERIFY2(in_new_folder(stored) && QFileInfo(stored).isFile(), qPrintable(stored));
    }
    QCOMPARE(files->refresh_external_changes().missing, QStringList());
}

QTEST_MAIN(TestMainWindowRestoreElsewhere)
#include "tst_main_window_restore_elsewhere.moc"
