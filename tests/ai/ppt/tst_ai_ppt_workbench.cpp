/*
 * Drives a real AiPptWorkbench through its public methods and child widgets, then compares what
 * the page shows, what its project holds in memory and what is stored on disk. A PageFixture gives
 * a test its own project folder and settings, scripted dialog answers and a log of the questions
 * and warnings raised. Generation ends asynchronously, so tests spin the event loop with the QTRY
 * macros until generating() turns false. To act in the middle of a run they use a GatedPlanner:
 * acquire entered, act, then release gate. The last test swaps the planner for the commercial
 * client talking to a fake HTTP server.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QSignalSpy>
#include <QTest>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTabWidget>

#include "ai/ppt/ai_ppt_commercial_provider.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/commercial_client/secure_store.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "fake_http_server.h"
#include "test_support.h"
#include "workbench_test_support.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// One heading per line. The local demo turns these ten lines into ten slides, which the page
// counts below rely on.
const QString TEN_LINES = QStringLiteral(
    "市场背景\n竞品格局\n用户画像\n通勤场景\n材质选择\n五金方案\n色彩企划\n价格带\n上市节奏\n结论与行动");

// Collects the first argument of each recorded emission, in order of arrival, so a test can look
// for one message or compare the whole sequence.
QStringList texts(const QSignalSpy& spy) {
    QStringList out;
    for (const QList<QVariant>& args : spy) out << args.at(0).toString();
    return out;
}

// Fails every atomic rename while alive.
struct SaveFault {
    SaveFault() {
        // Answering true for the Rename stage alone lets a write get as far as replacing the
        // target, so the old file is still there to compare with.
        set_atomic_write_fault_hook([](AtomicWriteStage stage) { return stage == AtomicWriteStage::Rename; });
    }
    // The hook is set through a free function and outlives any page, so it has to be cleared here.
    // Being a destructor, this also runs when a failed QVERIFY returns early, and later tests can
    // save again.
    ~SaveFault() { set_atomic_write_fault_hook({}); }
};

// Loads through a new repository object, so the answer comes from the file and not from the page's
// memory.
PptProject stored(const QString& root, const QString& id) { return PptProjectRepository(root).load(id); }

}  // namespace

// Qt Test calls the private slots as tests in the order declared. A slot whose name ends in _data
// is not a test itself: it fills the rows with which the slot of the same name is run.
class TestAiPptWorkbench : public QObject {
    Q_OBJECT

private slots:
    void first_start_data();
    void first_start();
    void default_provider_data();
    void default_provider();
    void gemini_project_without_key_shows_local_demo();
    void gemini_choice_without_key_snaps_back();
    void four_by_three_snaps_back();
    void demo_generation_reaches_editor();
    void switch_drops_late_result();
    void second_start_cancels_first();
    void user_modified_slides_ask_first();
    void cancel_keeps_content_and_drops_result();
    void failure_keeps_slides();
    void editor_locked_while_generating();
    void read_only_during_generation_restores_snapshot();
    void failed_save_after_generation_restores();
    void paste_is_capped();
    void import_data();
    void import();
    void rename_data();
    void rename();
    void failed_save_on_switch_keeps_project();
    void prepare_for_destruction_saves_quietly();
    void delete_moves_to_next_project();
    void cloud_mode_labels_and_plan();
};

void TestAiPptWorkbench::first_start_data() {
    QTest::addColumn<bool>("read_only");
    QTest::newRow("writable") << false;
    QTest::newRow("read-only") << true;
}

void TestAiPptWorkbench::first_start() {
    QFETCH(bool, read_only);
    PageFixture f;
    // The first argument of options() says whether a Gemini key is configured, the second whether
    // the page starts read-only.
    AiPptWorkbench page(f.root(), nullptr, f.options(false, read_only));
    if (read_only) {
        // A read-only start may not write, so it cannot create the usual first project: the list
        // stays empty and there is no current project.
        QVERIFY(page.projects().empty());
        QVERIFY(!page.current_project());
        // The folder may be missing altogether or exist without project files; both count as
        // nothing written.
        QVERIFY(!QFileInfo::exists(f.root()) || QDir(f.root()).entryList({"*.json"}).isEmpty());
        QVERIFY(!page.generate_button()->isEnabled());
        QVERIFY(!page.export_button()->isEnabled());
        QVERIFY(!page.new_button()->isEnabled());
        QCOMPARE(page.save_state()->text(), QStringLiteral("只读模式 · 禁止写入"));
        QVERIFY(!page.start_generation());
        // The checks below need the automatically created project, which a read-only page does not
        // have.
        return;
    }
    QCOMPARE(page.projects().size(), size_t(1));
    QCOMPARE(page.current_project()->title, QStringLiteral("未命名演示文稿"));
    // The first project is on disk as soon as the constructor returns, without an explicit save.
    QCOMPARE(stored(f.root(), page.current_project()->project_id).title, QStringLiteral("未命名演示文稿"));
    QCOMPARE(page.project_list()->count(), 1);
    QVERIFY(page.generate_button()->isEnabled());
    QCOMPARE(page.center_stack()->currentIndex(), 0);

    // A second start finds it and creates nothing more.
    AiPptWorkbench again(f.root(), nullptr, f.options());
    QCOMPARE(again.projects().size(), size_t(1));
}

// Pairs a saved choice and the presence of a key with the provider a new project gets and the
// setting left afterwards. Without a saved choice the key decides, and the setting is not written.
void TestAiPptWorkbench::default_provider_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<bool>("with_key");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("setting_after");
    QTest::newRow("nothing saved, key") << QString() << true << "gemini" << QString();
    QTest::newRow("nothing saved, no key") << QString() << false << "local-mock" << QString();
    // A saved gemini cannot be honoured without a key, so the page falls back and also rewrites
    // the setting to local-mock.
    QTest::newRow("saved gemini, no key") << "gemini" << false << "local-mock" << "local-mock";
    QTest::newRow("saved local, key") << "local-mock" << true << "local-mock" << "local-mock";
    // The spaces show that the value is trimmed for the comparison, while the setting itself keeps
    // its original spelling.
    QTest::newRow("saved gemini, key") << " gemini " << true << "gemini" << " gemini ";
}

void TestAiPptWorkbench::default_provider() {
    QFETCH(QString, saved);
    QFETCH(bool, with_key);
    QFETCH(QString, expected);
    QFETCH(QString, setting_after);
    PageFixture f;
    // A null string stands for a setting that was never written, so the key must stay absent and
    // not be stored as empty text.
    if (!saved.isNull()) f.settings->setValue(AI_PPT_SETTINGS_PROVIDER, saved);
    AiPptWorkbench page(f.root(), nullptr, f.options(with_key));
    QCOMPARE(page.current_project()->provider, expected);
    QCOMPARE(stored(f.root(), page.current_project()->project_id).provider, expected);
    QCOMPARE(page.provider_combo()->currentData().toString(), expected);
    // A missing key reads back as an invalid QVariant, whose toString() is empty and equals the
    // null string in the first two rows.
    QCOMPARE(f.settings->value(AI_PPT_SETTINGS_PROVIDER).toString(), setting_after);
}

void TestAiPptWorkbench::gemini_project_without_key_shows_local_demo() {
    PageFixture f;
    PptProject project;
    project.title = QStringLiteral("旧项目");
    project.provider = QStringLiteral("gemini");
    // Saved before the page is built, so the page opens this project at startup instead of
    // creating a new one.
    PptProjectRepository(f.root()).save(project);

    AiPptWorkbench page(f.root(), nullptr, f.options(false));
    QCOMPARE(page.current_project()->project_id, project.project_id);
    QCOMPARE(page.provider_combo()->currentText(), QStringLiteral("本地演示"));
    QCOMPARE(page.provider_status()->text(), QStringLiteral("本地演示 · 不连接外部 API"));
    QCOMPARE(page.bottom_provider()->text(), QStringLiteral("Provider：本地演示 · 不连接外部 API"));
    // The fallback reaches the project itself, not just the labels: the loaded gemini value has
    // been replaced in memory.
    QCOMPARE(page.current_project()->provider, QStringLiteral("local-mock"));
    QVERIFY(page.generation_details()->text().startsWith(QStringLiteral("Provider：本地演示 · 模型档位：快速")));
}

void TestAiPptWorkbench::gemini_choice_without_key_snaps_back() {
    PageFixture f;
    AiPptWorkbench page(f.root(), nullptr, f.options(false));
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    // setCurrentIndex() emits its change signal synchronously, so the page has already reacted and
    // put the combo box back when the next line reads it.
    page.provider_combo()->setCurrentIndex(page.provider_combo()->findData(QStringLiteral("gemini")));
    QCOMPARE(page.provider_combo()->currentData().toString(), QStringLiteral("local-mock"));
    QVERIFY(texts(status).contains(QStringLiteral("Gemini Key 未配置，已安全回退到本地演示。")));
    QCOMPARE(f.settings->value(AI_PPT_SETTINGS_PROVIDER).toString(), QStringLiteral("local-mock"));
    QCOMPARE(page.current_project()->provider, QStringLiteral("local-mock"));

    // With a key the choice holds and the status says so.
    PageFixture g;
    AiPptWorkbench keyed(g.root(), nullptr, g.options(true));
    // With a key and nothing saved the page starts on gemini, and a combo box emits no change for
    // the index it already has. Going to local-mock first makes the next line a real choice.
    keyed.provider_combo()->setCurrentIndex(keyed.provider_combo()->findData(QStringLiteral("local-mock")));
    keyed.provider_combo()->setCurrentIndex(keyed.provider_combo()->findData(QStringLiteral("gemini")));
    QCOMPARE(keyed.provider_status()->text(), QStringLiteral("Gemini 已选择 · Key 已安全配置"));
    QCOMPARE(g.settings->value(AI_PPT_SETTINGS_PROVIDER).toString(), QStringLiteral("gemini"));
}

void TestAiPptWorkbench::four_by_three_snaps_back() {
    PageFixture f;
    AiPptWorkbench page(f.root(), nullptr, f.options());
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    page.aspect_combo()->setCurrentIndex(1);
    QCOMPARE(page.aspect_combo()->currentData().toString(), QStringLiteral("16:9"));
    // Comparing the whole list proves that the message came exactly once, although snapping back
    // changes the combo box a second time.
    QCOMPARE(texts(status), QStringList{QStringLiteral("4:3 将在后续阶段支持；当前保持 16:9。")});
}

void TestAiPptWorkbench::demo_generation_reaches_editor() {
    PageFixture f;
    AiPptWorkbench page(f.root(), nullptr, f.options());
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    page.outline_edit()->setPlainText(TEN_LINES);
    // The running state and the disabled button must be in place as soon as start_generation()
    // returns. QTRY_VERIFY then lets the event loop run until the result has been taken over.
    QVERIFY(page.start_generation());
    QCOMPARE(page.current_project()->generation_status, QStringLiteral("running"));
    QVERIFY(!page.generate_button()->isEnabled());
    // The page is never shown, so isVisible() would be false for any child. isVisibleTo() asks
    // whether the button would show if the page did.
    QVERIFY(page.cancel_button()->isVisibleTo(&page));
    QTRY_VERIFY(!page.generating());

    const PptProject* project = page.current_project();
    QCOMPARE(project->slides.size(), 10);
    QCOMPARE(project->generation_status, QStringLiteral("ready"));
    QVERIFY(project->limitations.contains(LOCAL_DEMO_LIMITATION));
    // Index 1 is the editor; a page without slides sits at index 0, as first_start checks.
    QCOMPARE(page.center_stack()->currentIndex(), 1);
    QCOMPARE(page.slide_list()->count(), 10);
    // The finished run has saved its own result, so nothing is left unsaved; the copy loaded from
    // disk further down confirms it.
    QVERIFY(!page.dirty());
    QVERIFY(texts(status).contains(QStringLiteral("已生成 10 页可编辑方案。")));
    QCOMPARE(page.generation_state()->text(), QStringLiteral("生成完成 · 10 页已进入编辑工作台"));
    QVERIFY(page.generation_limitations()->text().contains(LOCAL_DEMO_LIMITATION));
    QCOMPARE(page.generated_snapshots().size(), size_t(10));

    const PptProject saved = stored(f.root(), project->project_id);
    QCOMPARE(saved.slides.size(), 10);
    QCOMPARE(saved.generation_status, QStringLiteral("ready"));
    // Outside a run the elapsed seconds read 0.
    QVERIFY(page.generation_details()->text().contains(QStringLiteral("已耗时：0 秒")));
}

void TestAiPptWorkbench::switch_drops_late_result() {
    PageFixture f;
    auto planner = std::make_shared<GatedPlanner>();
    AiPptWorkbench page(f.root(), nullptr, f.options(false, false, planner));
    const QString first = page.current_project()->project_id;
    page.outline_edit()->setPlainText(TEN_LINES);
    QVERIFY(page.start_generation());
    // Waits until the worker is inside the planner, so the switch below surely happens in the
    // middle of the run. The five-second limit turns a run that never starts into a failure
    // instead of a hang.
    QVERIFY(planner->entered.tryAcquire(1, 5000));

    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    QVERIFY(page.new_project(QStringLiteral("另一个")));
    QVERIFY(texts(status).contains(QStringLiteral("已切换项目，迟到结果将被丢弃")));
    QVERIFY(!page.generating());
    // Opened after the switch, so the planner's result arrives when its project is no longer the
    // current one.
    planner->gate.release();
    QTRY_VERIFY(texts(status).contains(QStringLiteral("已丢弃切换项目后返回的迟到生成结果。")));
    QVERIFY(page.current_project()->slides.isEmpty());
    // The old project must stay empty both in memory and on disk; a late result may land neither
    // in the new project nor in the one it was made for.
    QVERIFY(page.projects().at(first).slides.isEmpty());
    QVERIFY(stored(f.root(), first).slides.isEmpty());

    // A late failure after a switch is dropped without a word.
    planner->failure = QStringLiteral("网络错误");
    page.outline_edit()->setPlainText(TEN_LINES);
    QVERIFY(page.start_generation());
    QVERIFY(planner->entered.tryAcquire(1, 5000));
    // The second run belongs to the new project, so going back to the first one makes its failure
    // late.
    page.set_current_project(first);
    // Drops the messages of the switch itself, so the check below sees just what the late failure
    // adds.
    status.clear();
    planner->gate.release();
    QVERIFY(page.wait_for_workers(5000));
    // Once the workers are done, their queued deliveries still have to be processed. Without this
    // the check for a missing message would pass before the message had a chance to appear.
    QVERIFY(drain_events());
    QVERIFY(!texts(status).join(u'\n').contains(QStringLiteral("生成失败")));
    QVERIFY(f.log.warnings.isEmpty());
}

void TestAiPptWorkbench::second_start_cancels_first() {
    PageFixture f;
    auto planner = std::make_shared<GatedPlanner>();
    AiPptWorkbench page(f.root(), nullptr, f.options(false, false, planner));
    page.outline_edit()->setPlainText(TEN_LINES);
    QVERIFY(page.start_generation());
    QVERIFY(planner->entered.tryAcquire(1, 5000));
    const QString first_id = page.generation_id();
    // Starting again during a run is allowed: it returns true and the run gets a new generation
    // id.
    QVERIFY(page.start_generation());
    QVERIFY(page.generation_id() != first_id);
    // The first call is still held at the gate, so a second acquire proves that two planner calls
    // are now in flight.
    QVERIFY(planner->entered.tryAcquire(1, 5000));
    // Frees both calls at once, so they may finish in either order; the outcome must not depend on
    // it.
    planner->gate.release(2);
    QTRY_VERIFY(!page.generating());
    // generating() turns false when the second run ends, but the first worker may still be busy.
    // Waiting and draining gives its stale result the chance to overwrite the slides before the
    // title is checked.
    QVERIFY(page.wait_for_workers(5000));
    QVERIFY(drain_events());
    QCOMPARE(page.current_project()->slides.first().title, QStringLiteral("第2次 · 1"));
}

void TestAiPptWorkbench::user_modified_slides_ask_first() {
    PageFixture f;
    AiPptWorkbench page(f.root(), nullptr, f.options());
    page.outline_edit()->setPlainText(TEN_LINES);
    QVERIFY(page.start_generation());
    QTRY_VERIFY(!page.generating());
    // Ten generated slides plus this one make eleven. The added page counts as the user's work,
    // which is what makes the next start ask.
    QVERIFY(page.add_slide());
    const QList<PptSlide> before = page.current_project()->slides;

    f.log.answer = false;
    QVERIFY(!page.start_generation());
    // Exactly one question was asked; the first generation, with no slides to lose, asked none.
    QCOMPARE(f.log.questions, QStringList{QStringLiteral("重新生成整套方案")});
    QVERIFY(!page.generating());
    QCOMPARE(page.current_project()->slides.size(), before.size());
    QCOMPARE(page.current_project()->slides.last().slide_id, before.last().slide_id);

    // Yes replaces them, the hand-made page included.
    f.log.answer = true;
    QVERIFY(page.start_generation());
    QTRY_VERIFY(!page.generating());
    // Ten and not eleven: the new plan replaces the whole list and does not merge with it.
    QCOMPARE(page.current_project()->slides.size(), 10);
    QVERIFY(f.log.warnings.isEmpty());
}

void TestAiPptWorkbench::cancel_keeps_content_and_drops_result() {
    PageFixture f;
    auto planner = std::make_shared<GatedPlanner>();
    AiPptWorkbench page(f.root(), nullptr, f.options(false, false, planner));
    page.outline_edit()->setPlainText(TEN_LINES);
    QVERIFY(page.start_generation());
    QVERIFY(planner->entered.tryAcquire(1, 5000));
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    page.cancel_button()->click();
    // Cancelling takes effect at once in the page, while the planner is still held at its gate.
    QCOMPARE(page.generation_state()->text(), QStringLiteral("生成已取消 · 原始内容与当前方案已保留"));
    QCOMPARE(page.current_project()->generation_status, QStringLiteral("cancelled"));
    QVERIFY(page.generate_button()->isEnabled());
    QVERIFY(!page.cancel_button()->isVisibleTo(&page));
    QVERIFY(!page.title_edit()->isReadOnly());
    // Cancelling does not interrupt the planner call. It still returns, and its result is then
    // dropped with the same message as after a project switch.
    planner->gate.release();
    QTRY_VERIFY(texts(status).contains(QStringLiteral("已丢弃切换项目后返回的迟到生成结果。")));
    QVERIFY(page.current_project()->slides.isEmpty());
}

void TestAiPptWorkbench::failure_keeps_slides() {
    PageFixture f;
    // With false as the second argument the planner does not wait at the gate, so its runs finish
    // without a release.
    auto planner = std::make_shared<GatedPlanner>(QStringLiteral("local-mock"), false);
    AiPptWorkbench page(f.root(), nullptr, f.options(false, false, planner));
    page.outline_edit()->setPlainText(TEN_LINES);
    QVERIFY(page.start_generation());
    QTRY_VERIFY(!page.generating());
    const QList<PptSlide> before = page.current_project()->slides;
    // This planner delivers three slides although the outline has ten lines, so the counts here do
    // not follow TEN_LINES.
    QCOMPARE(before.size(), 3);

    // Set between the runs, so the first succeeds and the second fails with this text.
    planner->failure = QStringLiteral("模型返回的方案不完整");
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    QVERIFY(page.start_generation(true));
    QTRY_VERIFY(!page.generating());
    QCOMPARE(page.current_project()->generation_status, QStringLiteral("failed"));
    QCOMPARE(page.current_project()->slides.size(), before.size());
    // Comparing the id as well as the count shows that the old slides survived, not that three new
    // ones took their place.
    QCOMPARE(page.current_project()->slides.first().slide_id, before.first().slide_id);
    // A failure leads back to index 0, where the error state is shown, even though the project
    // still has slides to edit.
    QCOMPARE(page.center_stack()->currentIndex(), 0);
    QCOMPARE(page.generation_state()->text(), QStringLiteral("生成失败 · 已保留原始内容和当前可编辑方案"));
    QVERIFY(texts(status).contains(QStringLiteral("生成失败：模型返回的方案不完整")));
}

void TestAiPptWorkbench::editor_locked_while_generating() {
    PageFixture f;
    auto planner = std::make_shared<GatedPlanner>(QStringLiteral("local-mock"), false);
    AiPptWorkbench page(f.root(), nullptr, f.options(false, false, planner));
    page.outline_edit()->setPlainText(TEN_LINES);
    QVERIFY(page.start_generation());
    QTRY_VERIFY(!page.generating());

    auto gated = std::make_shared<GatedPlanner>();
    // Swaps the planner on the live page. The first one ran ungated to fill the editor with
    // slides; this one holds the second run open while the locks are checked.
    page.set_planning_providers(gated, nullptr);
    page.slide_title_edit()->setText(QStringLiteral("改过的标题"));
    // Saving first means the run starts from an edited but stored project.
    QVERIFY(page.save_current_project(false));
    QVERIFY(page.start_generation(true));
    QVERIFY(gated->entered.tryAcquire(1, 5000));

    const QList<PptSlide> before = page.current_project()->slides;
    QVERIFY(!page.add_slide());
    QVERIFY(!page.duplicate_slide());
    // Its effect is checked through the slide count below, which also covers the refused add and
    // duplicate.
    page.delete_slide();
    QVERIFY(page.build_slide_context_menu(QPoint(5, 5)) == nullptr);
    QVERIFY(!page.property_tabs()->isEnabled());
    QVERIFY(page.title_edit()->isReadOnly());
    QVERIFY(page.outline_edit()->isReadOnly());
    QVERIFY(!page.save_button()->isEnabled());
    QCOMPARE(page.slide_list()->dragDropMode(), QAbstractItemView::NoDragDrop);
    // setReadOnly() stops typing but not setText(), which still changes the field and emits
    // textChanged. The page itself therefore has to ignore the change during a run.
    page.title_edit()->setText(QStringLiteral("运行中改名"));  // a programmatic change is not taken either
    QCOMPARE(page.current_project()->title, QStringLiteral("未命名演示文稿"));
    QCOMPARE(page.current_project()->slides.size(), before.size());
    // Cancelling and switching stay possible.
    QVERIFY(page.cancel_button()->isEnabled());
    QVERIFY(page.project_list()->isEnabled());
    QVERIFY(page.export_button()->isEnabled());

    gated->gate.release();
    QTRY_VERIFY(!page.generating());
    QVERIFY(page.property_tabs()->isEnabled());
    QVERIFY(!page.title_edit()->isReadOnly());
    // Adding a slide works again, so the lock ends with the run.
    QVERIFY(page.add_slide());
}

void TestAiPptWorkbench::read_only_during_generation_restores_snapshot() {
    PageFixture f;
    auto planner = std::make_shared<GatedPlanner>();
    AiPptWorkbench page(f.root(), nullptr, f.options(false, false, planner));
    page.outline_edit()->setPlainText(TEN_LINES);
    QVERIFY(page.start_generation());
    QVERIFY(planner->entered.tryAcquire(1, 5000));
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    page.set_read_only(true);
    QVERIFY(!page.generating());
    QVERIFY(texts(status).contains(QStringLiteral("权限已变为只读，生成任务已取消")));
    // The status returns to draft, its value from before the run, unlike the cancelled status that
    // the cancel button leaves.
    QCOMPARE(page.current_project()->generation_status, QStringLiteral("draft"));
    QVERIFY(!page.generate_button()->isEnabled());
    // Export does not write to the project, so it stays available in read-only mode as long as
    // there is a project to export.
    QVERIFY(page.export_button()->isEnabled());
    planner->gate.release();
    // The held worker finishes while the page is read-only; write access comes back afterwards and
    // generation is possible again.
    QVERIFY(page.wait_for_workers(5000));
    page.set_read_only(false);
    QVERIFY(page.generate_button()->isEnabled());
}

void TestAiPptWorkbench::failed_save_after_generation_restores() {
    PageFixture f;
    AiPptWorkbench page(f.root(), nullptr, f.options());
    page.outline_edit()->setPlainText(TEN_LINES);
    // Puts the outline on disk first, so the file and the in-memory project agree before the run
    // that is going to fail.
    QVERIFY(page.save_current_project(false));
    // Keeps the raw bytes, since comparing loaded projects could miss a file that was rewritten
    // with equal content.
    const QByteArray file_before = [&] {
        QFile file(page.repository().path_for(page.current_project()->project_id));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    // A copy, because current_project() returns a pointer to the live project, which the run
    // changes.
    const PptProject before = *page.current_project();
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    {
        SaveFault fault;
        QVERIFY(page.start_generation());
        // The save happens when the result arrives, not at the start, so the fault has to stay in
        // place through both waits. The count of two covers the failed save and the message that
        // follows it.
        QTRY_VERIFY(!page.generating());
        QTRY_COMPARE(status.count(), 2);
    }
    const QStringList messages = texts(status);
    QVERIFY(messages.at(0).startsWith(QStringLiteral("保存失败：")));
    QCOMPARE(messages.at(1), QStringLiteral("方案处理失败：生成结果未能安全保存。"));
    // The result is rolled back as a whole: slides, status, timestamp, limitations and snapshots
    // return to their earlier state, and the project does not count as changed.
    QVERIFY(page.current_project()->slides.isEmpty());
    QCOMPARE(page.current_project()->generation_status, before.generation_status);
    QCOMPARE(page.current_project()->updated_at, before.updated_at);
    QCOMPARE(page.current_project()->limitations, before.limitations);
    QVERIFY(page.generated_snapshots().empty());
    QVERIFY(!page.dirty());
    QFile file(page.repository().path_for(page.current_project()->project_id));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), file_before);
}

void TestAiPptWorkbench::paste_is_capped() {
    PageFixture f;
    AiPptWorkbench page(f.root(), nullptr, f.options());
    // 100,050 characters and a NUL, 100,051 in all, go over the limit of 100,000. The character
    // takes one UTF-16 unit, so size() counts characters here.
    QApplication::clipboard()->setText(QString(100'050, QChar(u'字')) + QChar(u'\0'));
    page.paste_outline();
    QCOMPARE(page.outline_edit()->toPlainText().size(), 100'000);
    QCOMPARE(page.outline_count()->text(), QStringLiteral("100,000 字"));
    // Pasting cuts the text before it reaches the editor, so editor and project hold the same
    // 100,000 characters.
    QCOMPARE(page.current_project()->source_outline.size(), 100'000);
    QVERIFY(page.dirty());
}

void TestAiPptWorkbench::import_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning");
    // The length shown in the editor and the length kept in the project are separate columns
    // because they differ for an overlong import.
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("stored");
    // The nine characters are five on the first line counting its line break, and four on the
    // second. The upper-case suffix shows that the check ignores case.
    QTest::newRow("markdown") << "outline.MD" << QByteArray("# 标题\n- 要点") << QString() << 9 << 9;
    // The content would pass as plain text, so the refusal rests on the suffix alone.
    QTest::newRow("word file") << "outline.docx" << QByteArray("x") << "无法导入：第一阶段仅支持 TXT 和 Markdown。"
                               << 0 << 0;
    // The byte 0xff cannot occur in UTF-8, so decoding fails although the suffix is accepted.
    QTest::newRow("not utf-8") << "outline.txt" << QByteArray("\xff\xfe\xfa") << "导入失败：文件不是有效的 UTF-8 文本。"
                               << 0 << 0;
    // Unlike a paste, an import shows all 100,010 characters in the editor and cuts only the
    // project's copy to 100,000.
    QTest::newRow("longer than the cap") << "long.txt" << QByteArray(100'010, 'a') << QString() << 100'010 << 100'000;
}

void TestAiPptWorkbench::import() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);
    QFETCH(int, shown);
    // This local hides the helper function stored() for the rest of the test, so the project is
    // read through the page here.
    QFETCH(int, stored);
    PageFixture f;
    const QString path = f.dir.filePath(name);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing flushes the bytes to disk before the page opens the same file.
    file.close();
    AiPptWorkbench page(f.root(), nullptr, f.options());
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    f.log.file_answer = path;
    QCOMPARE(page.import_text_file(), warning.isEmpty());
    // A refusal reports exactly one message, and a successful import emits none.
    QCOMPARE(texts(status), warning.isEmpty() ? QStringList{} : QStringList{warning});
    QCOMPARE(page.outline_edit()->toPlainText().size(), shown);
    QCOMPARE(page.current_project()->source_outline.size(), stored);
    QCOMPARE(QFileInfo(path).size(), bytes.size());
}

void TestAiPptWorkbench::rename_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("expected");
    // A blank answer keeps the current title, which on a new page happens to be the default one.
    QTest::newRow("blank") << "   " << "未命名演示文稿";
    QTest::newRow("trimmed") << "  春季提案 " << "春季提案";
    // Longer titles are cut to 300 characters, not refused.
    QTest::newRow("400 characters") << QString(400, QChar(u'名')) << QString(300, QChar(u'名'));
}

void TestAiPptWorkbench::rename() {
    QFETCH(QString, title);
    QFETCH(QString, expected);
    PageFixture f;
    AiPptWorkbench page(f.root(), nullptr, f.options());
    const QString id = page.current_project()->project_id;
    const QString updated = stored(f.root(), id).updated_at;
    f.log.text_answer = title;
    page.rename_project();
    QCOMPARE(page.current_project()->title, expected);
    QCOMPARE(page.title_edit()->text(), expected);
    QCOMPARE(stored(f.root(), id).title, expected);
    // The list entry starts with the title and a line break, so the new name must show up there as
    // well as in the field.
    QVERIFY(page.project_list()->item(0)->text().startsWith(expected + u'\n'));
    // An unchanged timestamp shows that a blank answer does not even save the project again.
    if (title.trimmed().isEmpty()) QCOMPARE(stored(f.root(), id).updated_at, updated);

    // Cancelling the dialog changes nothing either.
    f.log.text_answer.reset();
    page.rename_project();
    QCOMPARE(page.current_project()->title, expected);
}

void TestAiPptWorkbench::failed_save_on_switch_keeps_project() {
    PageFixture f;
    AiPptWorkbench page(f.root(), nullptr, f.options());
    const QString first = page.current_project()->project_id;
    QVERIFY(page.new_project(QStringLiteral("第二个")));
    const QString second = page.current_project()->project_id;
    page.title_edit()->setText(QStringLiteral("未保存的标题"));
    QVERIFY(page.dirty());
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    {
        SaveFault fault;
        // Selects the row in the list as a user would, so the list has already moved when the save
        // fails and the page has to move it back. The row is found by its id, so the test does not
        // depend on the list order.
        for (int row = 0; row < page.project_list()->count(); ++row)
            if (page.project_list()->item(row)->data(Qt::UserRole).toString() == first)
                page.project_list()->setCurrentRow(row);
    }
    QCOMPARE(page.current_project()->project_id, second);
    QCOMPARE(page.project_list()->currentItem()->data(Qt::UserRole).toString(), second);
    // The edit survives the refused switch, so the user can try again; the file still has the old
    // title.
    QCOMPARE(page.current_project()->title, QStringLiteral("未保存的标题"));
    QCOMPARE(page.save_state()->text(), QStringLiteral("保存失败 · 原文件已保留"));
    QVERIFY(texts(status).first().startsWith(QStringLiteral("保存失败：")));
    QCOMPARE(stored(f.root(), second).title, QStringLiteral("第二个"));

    // Without the fault the switch saves and goes on.
    page.set_current_project(first);
    QCOMPARE(page.current_project()->project_id, first);
    QCOMPARE(stored(f.root(), second).title, QStringLiteral("未保存的标题"));
}

void TestAiPptWorkbench::prepare_for_destruction_saves_quietly() {
    PageFixture f;
    QString id;
    {
        AiPptWorkbench page(f.root(), nullptr, f.options());
        id = page.current_project()->project_id;
        page.title_edit()->setText(QStringLiteral("关窗前的标题"));
        QSignalSpy status(&page, &AiPptWorkbench::status_message);
        page.prepare_for_destruction();
        // No status message may be sent here, although the unsaved title has been written.
        QVERIFY(status.isEmpty());
        QVERIFY(!page.dirty());
    }
    // Read after the page is destroyed, so the title can only come from the file.
    QCOMPARE(stored(f.root(), id).title, QStringLiteral("关窗前的标题"));
}

void TestAiPptWorkbench::delete_moves_to_next_project() {
    PageFixture f;
    AiPptWorkbench page(f.root(), nullptr, f.options());
    const QString first = page.current_project()->project_id;
    QVERIFY(page.new_project(QStringLiteral("要删的")));
    const QString doomed = page.current_project()->project_id;

    // Declining the question leaves the project in place.
    f.log.answer = false;
    page.delete_project();
    QCOMPARE(page.current_project()->project_id, doomed);
    f.log.answer = true;
    page.delete_project();
    QCOMPARE(page.current_project()->project_id, first);
    QVERIFY(!page.projects().contains(doomed));
    QVERIFY(!QFileInfo::exists(page.repository().path_for(doomed)));

    // Deleting the last one leaves a fresh project behind.
    page.delete_project(true);
    QCOMPARE(page.projects().size(), size_t(1));
    // The id differs, so this is a new project and not the deleted one emptied.
    QVERIFY(page.current_project()->project_id != first);
}

void TestAiPptWorkbench::cloud_mode_labels_and_plan() {
    // Builds one slide of the plan as the gateway returns it. The tests vary layout, title and
    // content; the points in content are separated by line breaks.
    auto planned = [](const char* layout, const char* title, const char* content) {
        return Json{{"layout_type", layout}, {"section", ""},           {"title", title},
                    {"subtitle", ""},        {"content", content},      {"visual_direction", ""},
                    {"image_guidance", ""},  {"speaker_notes", "讲解"}, {"source_refs_text", "outline:1"}};
    };
    const Json plan{{"deck_title", "通勤托特包企划"},
                    {"deck_subtitle", ""},
                    {"narrative", ""},
                    {"slides", Json::array({
                                   planned("cover", "通勤托特包新一季企划", ""),
                                   planned("agenda", "本次提案的四个部分", "背景\n问题\n方案\n行动"),
                                   planned("title_content", "通勤场景决定容量优先", "通勤携带物增多\n电脑隔层成刚需"),
                                   planned("comparison", "软皮与硬挺结构各有取舍", "软皮更轻\n硬挺更有型\n软皮易塌\n硬挺偏重"),
                                   planned("process", "从打样到上市分四步推进", "打样\n试背\n修版\n量产"),
                                   planned("matrix", "机会与风险并存", "机会一\n机会二\n风险一\n风险二"),
                                   planned("key_points", "三项核心设计主张", "可拆隔层\n轻量五金\n防泼面料"),
                                   planned("timeline", "季度节奏按月推进", "一月定稿\n二月打样\n三月上市"),
                                   planned("summary", "先做容量再做轻量", "容量优先\n轻量跟进\n持续验证"),
                               })},
                    {"limitations", "AI规划需要人工复核"}};
    // Declared before the clients and the page, so it is destroyed after them and outlives their
    // requests.
    FakeHttpServer server;
    auto auth = std::make_shared<DesktopAuthClient>(CommercialClientConfig(QStringLiteral("test"), server.base()),
                                                    std::make_shared<MemorySecureCredentialStore>());
    // Gives the client a session directly, so the test needs no login route on the server. The
    // memory store keeps these tokens out of the system's credential storage.
    auth->replace_tokens(Json{{"access_token", std::string(40, 'a')},
                              {"refresh_token", std::string(40, 'r')},
                              {"access_expires_in", 900}});
    auto gateway = std::make_shared<CommercialPptProvider>(std::make_shared<CommercialAIClient>(auth));
    // Submitting returns job j1 as queued, so the plan has to be fetched from the job route below,
    // which reports it settled at the first request.
    server.on("POST", "/ai/jobs", FakeResponse::json(200, R"({"job_id":"j1","status":"queued"})"));
    server.on("GET", "/ai/jobs/j1",
              FakeResponse::json(200, to_json_text(Json{{"job_id", "j1"},
                                                        {"status", "settled"},
                                                        {"estimated_credits", 12},
                                                        {"actual_credits", "9"},
                                                        {"result", Json{{"deck_plan", plan}}}})));

    PageFixture f;
    // In local mode a saved gemini without a key would be rewritten to local-mock, so finding it
    // unchanged proves that cloud mode leaves the setting alone.
    f.settings->setValue(AI_PPT_SETTINGS_PROVIDER, QStringLiteral("gemini"));
    // The same gateway object is passed for both provider arguments, and the page reports cloud
    // mode with it.
    AiPptWorkbench page(f.root(), nullptr, f.options(false, false, gateway, gateway));
    QVERIFY(page.cloud_mode());
    QCOMPARE(page.provider_combo()->count(), 1);
    QCOMPARE(page.provider_combo()->currentText(), QStringLiteral("栖木商业 AI Gateway"));
    QVERIFY(!page.provider_combo()->isEnabled());
    QCOMPARE(page.provider_status()->text(), QStringLiteral("栖木商业 AI Gateway · 消耗账号 AI 算力"));
    QCOMPARE(page.bottom_provider()->text(), QStringLiteral("Provider：栖木商业 AI Gateway · 消耗账号 AI 算力"));
    QVERIFY(page.generation_details()->text().startsWith(QStringLiteral("Provider：栖木商业 AI Gateway · ")));
    // The saved choice is neither read (no key, yet not rewritten) nor written.
    QCOMPARE(f.settings->value(AI_PPT_SETTINGS_PROVIDER).toString(), QStringLiteral("gemini"));

    page.title_edit()->setText(QStringLiteral("通勤托特包企划"));
    page.outline_edit()->setPlainText(QStringLiteral("市场背景\n竞品格局\n结论"));
    page.tier_combo()->setCurrentIndex(1);
    QSignalSpy status(&page, &AiPptWorkbench::status_message);
    QVERIFY(page.start_generation());
    // The run makes several HTTP requests, so it gets more than the default five seconds of
    // QTRY_VERIFY.
    QTRY_VERIFY_WITH_TIMEOUT(!page.generating(), 15000);
    // The plan has nine slides and at least eight must arrive. On failure the collected status
    // messages are printed, since they carry the reason.
    QVERIFY2(page.current_project()->slides.size() >= 8, qPrintable(texts(status).join(u'\n')));
    // The missing demo notice, together with the gateway's own limitation, shows that the slides
    // came from the server and not from a local fallback.
    QVERIFY(!page.current_project()->limitations.contains(LOCAL_DEMO_LIMITATION));
    QVERIFY(page.current_project()->limitations.contains(QStringLiteral("AI规划需要人工复核")));
    QCOMPARE(f.settings->value(AI_PPT_SETTINGS_PROVIDER).toString(), QStringLiteral("gemini"));
    // The tier chosen at index 1 is saved in cloud mode, in contrast to the provider.
    QCOMPARE(f.settings->value(AI_PPT_SETTINGS_MODEL_TIER).toString(), QStringLiteral("deep"));
}

// Creates the QApplication that widgets and the clipboard need, then runs the slots. The moc
// output is included below because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_MAIN(TestAiPptWorkbench)
#include "tst_ai_ppt_workbench.moc"
