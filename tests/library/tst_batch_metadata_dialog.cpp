/*
 * Drives the batch editing dialog through its own widgets and checks both what it shows and what
 * ends up in a BatchLibrary database. Each test builds the library first, then a service on its
 * path, then a dialog on that service. Message boxes go to a Prompts object, which records them
 * and supplies queued answers, so no test waits for a person. A commit needs a current preview, so
 * the tests click preview, queue the answer and then click commit. Changes made behind the
 * dialog's back are written with plain SQL.
 */
#include <QTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSemaphore>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include "batch_fixture.h"
#include "library/batch_metadata_dialog.h"

using namespace qimu;
using qimu::test::BatchLibrary;

namespace {

// Answers the dialog's message boxes in order and keeps what they said.
struct Prompts {
    // Boxes in the order they were raised, so index 0 is the question and index 1 the outcome when
    // an action shows both.
    QList<BatchMetadataDialog::Prompt> seen;
    // Consumed from the front, one for each box; fill it before the click, because the click
    // raises the box at once.
    QList<QMessageBox::StandardButton> answers;

    // The returned lambda holds a pointer to this object, so Prompts must stay in place for as
    // long as the dialog can still raise a box.
    BatchMetadataDialog::PromptHandler handler() {
        return [this](QWidget*, const BatchMetadataDialog::Prompt& prompt) {
            seen.append(prompt);
            // An empty queue answers Ok. That is why the tests queue an answer for the question
            // and none for the result box that follows it.
            return answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst();
        };
    }
    QStringList titles() const {
        QStringList out;
        for (const auto& p : seen) out.append(p.title);
        return out;
    }
};

}  // namespace

class TestBatchMetadataDialog : public QObject {
    Q_OBJECT

private slots:
    // The step hook is static and outlives the service that used it. Qt Test calls cleanup after
    // each test, also a failed one, so a hook holding references to dead locals can't reach the
    // next test.
    void cleanup() { BatchMetadataService::set_step_hook({}); }

    void edit_invalidate_and_commit() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a", "旧");
        const qint64 b = lib.add_asset("b", "旧");
        BatchMetadataService service(lib.db_path);
        // Asset b is passed twice on purpose: the header counts the three ids as given, while the
        // preview and the commit work on two distinct assets.
        BatchMetadataDialog dialog(service, {b, a, b}, {}, {});
        Prompts prompts;
        dialog.set_prompt_handler(prompts.handler());
        QVERIFY(dialog.header_label()->text().startsWith(QStringLiteral("已选择 3 项。")));
        QVERIFY(!dialog.commit_button()->isEnabled());
        QVERIFY(!dialog.field_edit("bag_type")->isEnabled());

        dialog.field_check("bag_type")->setChecked(true);
        QVERIFY(dialog.field_edit("bag_type")->isEnabled());
        // The text is inserted rather than set, so the second insert below extends it: "托特" plus
        // "包" is stored as "托特包".
        dialog.field_edit("bag_type")->insert(QStringLiteral("托特"));
        dialog.preview_button()->click();
        QVERIFY(dialog.commit_button()->isEnabled());
        QCOMPARE(dialog.tabs()->currentIndex(), 1);
        QCOMPARE(dialog.impact_label()->text(), QStringLiteral("将影响 2 项；显示前 2 项样例。"));
        QCOMPARE(dialog.preview_list()->topLevelItemCount(), 2);
        QCOMPARE(dialog.preview_list()->topLevelItem(0)->text(1), QStringLiteral(R"({"bag_type": "旧"})"));
        QCOMPARE(dialog.preview_list()->topLevelItem(0)->text(4), QStringLiteral("未分类"));

        // An edit after the preview must drop it. If commit stayed enabled, the user would confirm
        // values other than those listed in the samples.
        dialog.field_edit("bag_type")->insert(QStringLiteral("包"));
        QVERIFY(!dialog.commit_button()->isEnabled());
        QVERIFY(!dialog.current_preview());
        QCOMPARE(dialog.impact_label()->text(), QStringLiteral("修改内容已变化，请重新预览"));

        dialog.preview_button()->click();
        prompts.answers = {QMessageBox::Yes};
        dialog.commit_button()->click();
        QCOMPARE(prompts.titles(), (QStringList{"确认批量修改", "批量修改完成"}));
        // No is the default button, so pressing Enter by reflex doesn't start the write.
        QCOMPARE(prompts.seen[0].default_button, QMessageBox::No);
        QCOMPARE(prompts.seen[0].text, QStringLiteral("确认按预览修改 2 项？\n操作将保存历史，可撤销最近一次批处理。"));
        QCOMPARE(prompts.seen[1].text, QStringLiteral("已修改 2 项。"));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("托特包"));
        QCOMPARE(lib.field(b, "bag_type"), QStringLiteral("托特包"));
        // One history item for each distinct asset; the repeated id adds none.
        QCOMPARE(lib.count("batch_operation_items"), 2);
    }

    void declined_confirmation_changes_nothing() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a", "旧");
        BatchMetadataService service(lib.db_path);
        BatchMetadataDialog dialog(service, {a}, {}, {});
        Prompts prompts;
        dialog.set_prompt_handler(prompts.handler());
        // Ticking the field is enough for a preview, even with its text left empty.
        dialog.field_check("bag_type")->setChecked(true);
        dialog.preview_button()->click();
        prompts.answers = {QMessageBox::No};
        dialog.commit_button()->click();
        QCOMPARE(prompts.titles(), QStringList{"确认批量修改"});
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("旧"));
        // Declining keeps the preview valid, so the user can commit again without repeating it.
        QVERIFY(dialog.commit_button()->isEnabled());
    }

    // The commit click returns only when the batch has ended, yet it keeps the event loop running,
    // so the poll timer can find the progress window and press its button meanwhile. The apply
    // must not run on the GUI thread, or the waiting hook would block that timer.
    void cancel_from_the_progress_window() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a", "旧");
        const qint64 b = lib.add_asset("b", "旧");
        BatchMetadataService service(lib.db_path);
        BatchMetadataDialog dialog(service, {a, b}, {}, {});
        Prompts prompts;
        dialog.set_prompt_handler(prompts.handler());
        dialog.field_check("bag_type")->setChecked(true);
        dialog.field_edit("bag_type")->setText(QStringLiteral("新"));
        dialog.preview_button()->click();

        // The apply waits inside its transaction until the user has pressed "取消".
        QSemaphore pressed;
        BatchMetadataService::set_step_hook([&](int position) {
            // Only position 0 waits, since the semaphore is released once. The 10000 ms limit lets
            // the test fail instead of hanging if the button is never pressed.
            if (position == 0) pressed.tryAcquire(1, 10000);
        });
        bool saw_progress = false;
        QTimer poll;
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, this, [&] {
            QProgressDialog* progress = dialog.progress_dialog();
            // The window may not exist on the first ticks, and after the press later ticks must do
            // nothing.
            if (!progress || saw_progress) return;
            // Set before the checks, because a failing QCOMPARE leaves only this lambda and the
            // next tick would otherwise run them again.
            saw_progress = true;
            QCOMPARE(progress->labelText(), QStringLiteral("正在事务化提交元数据…"));
            QCOMPARE(progress->windowModality(), Qt::WindowModal);
            auto* cancel = progress->findChild<QPushButton*>();
            QVERIFY(cancel);
            QCOMPARE(cancel->text(), QStringLiteral("取消"));
            cancel->click();
            // Released after the click, so the cancel request is already in place when the apply
            // goes on.
            pressed.release();
        });
        poll.start();
        prompts.answers = {QMessageBox::Yes};
        dialog.commit_button()->click();
        poll.stop();

        QVERIFY(saw_progress);
        QVERIFY(!dialog.progress_dialog());
        QCOMPARE(prompts.titles(), (QStringList{"确认批量修改", "批量修改失败"}));
        QCOMPARE(prompts.seen[1].text, QStringLiteral("批处理已取消，事务已回滚"));
        QCOMPARE(prompts.seen[1].icon, QMessageBox::Warning);
        // A cancelled batch changed nothing, so its preview survives and can be committed again.
        QVERIFY(dialog.current_preview());
        QVERIFY(dialog.commit_button()->isEnabled());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("旧"));
        // The operation row belongs to the same transaction and disappears with the rollback.
        QCOMPARE(lib.count("batch_operations"), 0);
    }

    void undo_lists_drifted_assets_and_keeps_them() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("手改的包", "旧");
        const qint64 b = lib.add_asset("b", "旧");
        BatchMetadataService service(lib.db_path);
        const auto p = service.preview({a, b}, {{"bag_type", "新"}});
        service.apply(p, p.preview_token);
        // Plain SQL bypasses the batch history: the batch recorded "新" for this asset, which now
        // holds "手改" and so counts as drifted.
        lib.exec(QStringLiteral("UPDATE inspirations SET bag_type = '手改' WHERE id = %1").arg(a));

        // Only a is selected, but undo covers the whole latest batch, so b is restored too.
        BatchMetadataDialog dialog(service, {a}, {}, {});
        Prompts prompts;
        dialog.set_prompt_handler(prompts.handler());
        dialog.tabs()->setCurrentIndex(2);
        QCOMPARE(dialog.history_list()->topLevelItemCount(), 1);
        QCOMPARE(dialog.history_list()->topLevelItem(0)->text(1), QStringLiteral("已提交"));
        QCOMPARE(dialog.history_list()->topLevelItem(0)->text(3), QStringLiteral(R"({"bag_type":"新"})"));
        // The time column drops the "T" that ISO 8601 puts between date and time.
        QVERIFY(!dialog.history_list()->topLevelItem(0)->text(0).contains('T'));
        QVERIFY(dialog.undo_button()->isEnabled());

        // Yes restores only assets that still look as the batch left them; YesToAll, used in the
        // next test, includes the drifted ones.
        prompts.answers = {QMessageBox::Yes};
        dialog.undo_button()->click();
        QCOMPARE(prompts.titles(), (QStringList{"撤销批处理", "撤销完成"}));
        const auto& question = prompts.seen[0];
        QCOMPARE(question.text, QStringLiteral("撤销最近一次尚未撤销的批处理？"));
        QVERIFY(question.informative_text.contains(QStringLiteral("手改的包（包型）")));
        QVERIFY(question.buttons.testFlag(QMessageBox::YesToAll));
        QCOMPARE(question.default_button, QMessageBox::No);
        QVERIFY(prompts.seen[1].text.startsWith(QStringLiteral("已恢复 1 项修改前数据。")));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("手改"));
        QCOMPARE(lib.field(b, "bag_type"), QStringLiteral("旧"));

        BatchMetadataDialog again(service, {a}, {}, {});
        QCOMPARE(again.history_list()->topLevelItem(0)->text(1), QStringLiteral("已撤销"));
        // The only batch is already undone, so nothing is left for the button to act on.
        QVERIFY(!again.undo_button()->isEnabled());
    }

    void undo_confirming_drifted_assets_restores_them() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a", "旧");
        BatchMetadataService service(lib.db_path);
        const auto p = service.preview({a}, {{"bag_type", "新"}});
        service.apply(p, p.preview_token);
        lib.exec(QStringLiteral("UPDATE inspirations SET bag_type = '手改' WHERE id = %1").arg(a));
        BatchMetadataDialog dialog(service, {a}, {}, {});
        Prompts prompts;
        dialog.set_prompt_handler(prompts.handler());
        prompts.answers = {QMessageBox::YesToAll};
        dialog.undo_button()->click();
        QCOMPARE(prompts.seen[1].text, QStringLiteral("已恢复 1 项修改前数据。"));
        QCOMPARE(lib.field(a, "bag_type"), QStringLiteral("旧"));
    }

    void preview_refusals_show_in_a_warning_box() {
        BatchLibrary lib;
        const qint64 a = lib.add_asset("a");
        const qint64 trashed = lib.add_asset("t");
        lib.exec(QStringLiteral("UPDATE inspirations SET deleted = 1 WHERE id = %1").arg(trashed));
        BatchMetadataService service(lib.db_path);
        Prompts prompts;
        // Both dialogs share one Prompts, so seen[0] belongs to this one and seen[1] to the one
        // with the trashed asset.
        BatchMetadataDialog none(service, {a}, {}, {});
        none.set_prompt_handler(prompts.handler());
        none.preview_button()->click();
        BatchMetadataDialog with_trash(service, {a, trashed}, {}, {});
        with_trash.set_prompt_handler(prompts.handler());
        with_trash.field_check("tags")->setChecked(true);
        with_trash.preview_button()->click();
        QCOMPARE(prompts.titles(), (QStringList{"无法预览", "无法预览"}));
        QCOMPARE(prompts.seen[0].text, QStringLiteral("请至少选择一个要修改的字段"));
        QCOMPARE(prompts.seen[1].text, QStringLiteral("回收站素材不能批量修改"));
        QVERIFY(!with_trash.commit_button()->isEnabled());
    }

    void folder_choice_clears_membership() {
        BatchLibrary lib;
        const qint64 f = lib.add_folder("春季");
        const qint64 a = lib.add_asset("a");
        lib.put_in_folder(a, f);
        BatchMetadataService service(lib.db_path);
        BatchMetadataDialog dialog(service, {a}, {}, {QVariantMap{{"id", f}, {"name", "春季"}}});
        Prompts prompts;
        dialog.set_prompt_handler(prompts.handler());
        // One folder is passed in, and the entry for clearing folders takes index 0, which makes
        // two.
        QCOMPARE(dialog.folder_combo()->count(), 2);
        QCOMPARE(dialog.folder_combo()->itemText(0), QStringLiteral("清除文件夹（变为未分类）"));
        dialog.folder_check()->setChecked(true);
        dialog.preview_button()->click();
        QCOMPARE(dialog.preview_list()->topLevelItem(0)->text(3), QString::number(f));
        QCOMPARE(dialog.preview_list()->topLevelItem(0)->text(4), QStringLiteral("未分类"));
        // A changed folder choice drops the preview just as a changed text does, so the test
        // previews again after returning to index 0.
        dialog.folder_combo()->setCurrentIndex(1);
        QVERIFY(!dialog.commit_button()->isEnabled());
        dialog.folder_combo()->setCurrentIndex(0);
        dialog.preview_button()->click();
        prompts.answers = {QMessageBox::Yes};
        dialog.commit_button()->click();
        QCOMPARE(lib.folders_of(a), QList<qint64>{});
    }

    void filename_suggestions_list_the_first_twenty() {
        BatchLibrary lib;
        BatchMetadataService service(lib.db_path);
        QList<qint64> ids;
        QHash<qint64, QVariantMap> records;
        for (qint64 id = 1; id <= 25; ++id) {
            ids.append(id);
            records.insert(id, {{"source_filename", QStringLiteral("AB%1_2024.jpg").arg(id)}});
        }
        // Without a source filename the image path takes its place: it is shown in full, but only
        // its base name is parsed.
        records[2] = {{"image_path", "/lib/images/tote.png"}};
        // An id without a record still gets a line, showing the id itself and no suggestion.
        records.remove(3);
        BatchMetadataDialog dialog(service, ids, records, {});
        Prompts prompts;
        dialog.set_prompt_handler(prompts.handler());
        dialog.filename_button()->click();
        QCOMPARE(prompts.titles(), QStringList{"文件名解析建议（只读预览）"});
        const QStringList lines = prompts.seen[0].text.split('\n');
        // 25 ids go in and the box stops at 20 lines, in the order of the ids.
        QCOMPARE(lines.size(), 20);
        QCOMPARE(lines[0], QStringLiteral(R"(AB1_2024.jpg → {"year": "2024", "model_no": "AB1"})"));
        QCOMPARE(lines[1], QStringLiteral(R"(/lib/images/tote.png → {"model_no": "tote"})"));
        QCOMPARE(lines[2], QStringLiteral("3 → 无建议"));
    }
};

// Widgets need a QApplication, which this macro creates. The moc include below it is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestBatchMetadataDialog)
#include "tst_batch_metadata_dialog.moc"
