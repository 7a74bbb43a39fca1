/*
 * Drives the chat workbench through whole turns, from a filled composer to stored messages and
 * drawn bubbles, and checks what remains after a refusal, a switch, a close or a failed save. Each
 * test builds a page over its own temporary folder and settings, then sends by filling the prompt
 * and calling start_generation. The provider is either scripted, answering inside the test's own
 * call to finish, or one that answers through the event loop and has to be waited for. Spies on
 * the page's messages must exist before the step they watch, since a spy records nothing from
 * before its creation.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them

#include <QComboBox>
#include <QListWidget>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "ai/image/ai_image_chat_bubbles.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/image/commercial_image_provider.h"
#include "ai/image/gemini_image_provider.h"
#include "ai/image/mock_image_service.h"
#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/commercial_client/secure_store.h"
#include "ai/services/gemini_credentials.h"
#include "core/image_codec.h"
#include "fake_http_server.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace qimu;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

// Every call builds a new secret store, so a key saved or cleared by one page does not carry over
// to another page's store. Without with_key the store is returned with nothing saved in it.
std::shared_ptr<GeminiCredentialStore> key_store(bool with_key) {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    auto backend = std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);
    auto store = std::make_shared<GeminiCredentialStore>(backend, QHash<QString, QString>{});
    if (with_key) store->save_key(QStringLiteral("AIzaSyTESTKEY0123456789abcdefXYZ"));
    return store;
}

// Encodes a small single-colour picture and returns what write_file returns, which the callers use
// as the path of the file.
QString write_png(const QString& path, QColor colour = Qt::red) {
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(colour);
    return test::write_file(path, encode_png(image));
}

// Takes the first argument of each recorded call, which for status_message is the text. Comparing
// the whole list therefore also checks that nothing else was said.
QStringList texts_of(const QSignalSpy& spy) {
    QStringList texts;
    for (const auto& call : spy) texts << call.at(0).toString();
    return texts;
}

// A provider that records what the page asked and answers when the test says so.
class ScriptedProvider : public AIImageProvider {
public:
    explicit ScriptedProvider(const QString& id) : AIImageProvider(id) {}

    // The three entry points differ only in the name they record, so operation tells which of them
    // the page picked for the composer's content.
    void generate_images(const AIImageGenerationTask& task) override { take(QStringLiteral("generate_images"), task); }
    void edit_images(const AIImageGenerationTask& task) override { take(QStringLiteral("edit_images"), task); }
    void continue_from_image(const AIImageGenerationTask& task) override {
        take(QStringLiteral("continue_from_image"), task);
    }
    // Records the request and emits nothing, so a test can still call finish afterwards. A call
    // without an id is recorded as an empty string.
    void cancel(const std::optional<QString>& task_id) override { cancelled << task_id.value_or(QString()); }

    // Answers the task last handed to take, so a send must come first. A count of 0 still emits
    // generation_finished, with an empty list: a successful turn without pictures. Tests read the
    // storage right after this call and so rely on the page handling the signal before it returns.
    void finish(int count) {
        AIImageGenerationResults results;
        for (int i = 0; i < count; ++i) {
            AIImageGenerationResult result;
            result.id = new_ai_image_id();
            result.task_id = task.id;
            result.image = QImage(30, 20, QImage::Format_RGB32);
            // The red channel steps by 40 to give each picture its own colour: 0, 40, 80 and so
            // on. QColor accepts channels up to 255, so the formula holds for at most seven
            // results (40 * 6 = 240).
            result.image.fill(QColor(40 * i, 90, 120));
            result.title = QStringLiteral("方案%1").arg(i + 1);
            result.provider = result_provider_id();
            results << result;
        }
        emit generation_finished(task, results);
    }

    // Stays empty until the page calls one of the three entry points; tests read an empty value as
    // proof that the provider was never asked.
    QString operation;
    // A copy of the latest task sent. It is overwritten by the next send, so finish cannot answer
    // an earlier one.
    AIImageGenerationTask task;
    QStringList cancelled;
    // While set, each send fails with this text instead of starting.
    std::optional<QString> refuse_with;

private:
    void take(const QString& name, const AIImageGenerationTask& sent) {
        operation = name;
        task = sent;
        // Both signals are emitted before the page's call into the provider returns. A refusal
        // thus reaches the page while it is still inside start_generation, the case that
        // refusal_inside_the_start_call tests.
        if (refuse_with) {
            emit generation_failed(sent, *refuse_with);
        } else {
            emit generation_started(sent);
        }
    }
};

// Searches from the end, because user bubbles stand in the same list. Returns null when no
// assistant bubble is there, so callers check the result before using its cards.
AIAssistantMessageBubble* last_assistant(const AIImageChatWorkbench& page) {
    const QList<QWidget*>& widgets = page.message_widgets();
    for (auto it = widgets.crbegin(); it != widgets.crend(); ++it) {
        if (auto* bubble = qobject_cast<AIAssistantMessageBubble*>(*it)) return bubble;
    }
    return nullptr;
}

// Finds the label by its object name, so renaming it in the bubble breaks these tests. If no label
// is found the text is empty and the comparison fails instead of crashing; the bubble itself must
// not be null.
QString parameter_line(const AIAssistantMessageBubble* bubble) {
    const auto* label = bubble->findChild<QLabel*>(QStringLiteral("aiAssistantParameterSummary"));
    return label ? label->text() : QString();
}

}  // namespace

// Qt Test pairs each slot with the one of the same name plus _data, and runs init and cleanup
// around every data row. No row sees the files or settings of another.
class TestAIImageChatTurns : public QObject {
    Q_OBJECT

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        settings_ = std::make_unique<QSettings>(dir_->filePath("settings.ini"), QSettings::IniFormat);
        // Previews do nothing here, so opening one cannot leave a test waiting for somebody to
        // close a dialog.
        ai_image_widget_prompts().run_preview = [](AIImagePreviewDialog&) {};
    }
    void cleanup() {
        // The settings go first: QSettings writes pending changes when it is destroyed, and its
        // file lies in the folder that the next line removes. Pages hold a plain pointer to the
        // settings, so they must be gone before this too; as locals of the tests they are.
        settings_.reset();
        dir_.reset();
    }

    void friendly_model_name_data();
    void friendly_model_name();
    void display_time_data();
    void display_time();
    void refused_sends_change_nothing_data();
    void refused_sends_change_nothing();
    void operation_follows_the_composer_data();
    void operation_follows_the_composer();
    void demo_turn_is_stored_and_drawn();
    void switching_during_the_delay_stores_nothing();
    void refusal_inside_the_start_call();
    void veto_while_storing_data();
    void veto_while_storing();
    void gemini_turn_names_its_tier_and_retries();
    void automatic_title_data();
    void automatic_title();
    void recent_prompts();
    void continue_and_similar();
    void close_during_a_turn_stores_nothing();
    void memory_line_after_the_eleventh_turn();
    void gateway_turn_is_labelled_honestly();
    void long_history_is_drawn_newest_first();
    void a_very_long_history_keeps_bubbles_only_near_the_view();

private:
    // The path stays the same throughout one test. That is how a second page, or a store opened
    // directly, gets at the same history.
    QString root() const { return dir_->filePath("root"); }

    // The tests pass providers made with new and never delete them. The key, if wanted, is in the
    // credential store before the page is built, because the page picks its starting slot from
    // what it finds then.
    std::unique_ptr<AIImageChatWorkbench> page(AIImageProvider* provider, AIImageProvider* gemini = nullptr,
                                               bool with_key = false) {
        AIImageChatWorkbenchOptions options;
        options.credential_store = key_store(with_key);
        options.storage_root = root();
        options.settings = settings_.get();
        options.gemini_provider = gemini;
        auto made = std::make_unique<AIImageChatWorkbench>(provider, options);
        // As with the preview, the key dialog is replaced by a call that returns at once, so no
        // test blocks on it.
        made->run_key_dialog = [](AIImageChatWorkbench*) {};
        // A fixed size keeps the room for bubbles equal from run to run; the history tests depend
        // on some turns being out of view.
        made->resize(1400, 900);
        return made;
    }

    // Runs one demo turn (delay 0) to its end.
    static void demo_turn(AIImageChatWorkbench& p, const QString& prompt) {
        // The wait counts only signals emitted while it runs, so the provider must answer through
        // the event loop; one that answered inside start_generation would let it time out. A
        // failed check here returns from this helper alone, and the calling test goes on.
        QSignalSpy finished(&p, &AIImageChatWorkbench::generation_finished);
        p.prompt_edit->setPlainText(prompt);
        p.start_generation();
        QVERIFY(finished.wait(5000));
    }

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QSettings> settings_;
};

void TestAIImageChatTurns::friendly_model_name_data() {
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("shown");
    QTest::newRow("demo") << "mock"
                          << "本地演示模型"
                          << "本地演示模型";
    // The provider is looked at before the model: with mock, even a Gemini model id gives the demo
    // name. For gemini, the id, the tier label and the full name in the next rows all lead to one
    // text.
    QTest::newRow("demo names no Gemini model") << "mock" << GEMINI_QUALITY_MODEL << "本地演示模型";
    QTest::newRow("second tier id") << "gemini" << GEMINI_QUALITY_MODEL << "Gemini 高品质";
    QTest::newRow("tier label") << "gemini"
                                << "高品质"
                                << "Gemini 高品质";
    QTest::newRow("full name") << "gemini"
                               << "Gemini 高品质"
                               << "Gemini 高品质";
    QTest::newRow("unknown falls to the first tier") << "gemini"
                                                     << "本地演示模型"
                                                     << "Gemini 快速";
    QTest::newRow("gateway") << "commercial-cloud"
                             << ""
                             << "服务端选择";
}

void TestAIImageChatTurns::friendly_model_name() {
    QFETCH(QString, provider);
    QFETCH(QString, model);
    QFETCH(QString, shown);
    QCOMPARE(_friendly_model_name(provider, model), shown);
}

void TestAIImageChatTurns::display_time_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QDateTime>("utc");
    // The seconds are zero because only hours and minutes are compared. The three valid rows name
    // the same minute: 10:05:07 shows as 10:05, and 18:05 at +08:00 is 10:05 UTC.
    const QDateTime at(QDate(2026, 12, 15), QTime(10, 5), Qt::UTC);
    QTest::newRow("microseconds and offset") << "2026-12-15T10:05:07.123456+00:00" << at;
    QTest::newRow("Z") << "2026-12-15T10:05:00Z" << at;
    QTest::newRow("other offset") << "2026-12-15T18:05:00+08:00" << at;
    // An invalid QDateTime marks the row whose expected text is empty.
    QTest::newRow("garbage") << "yesterday" << QDateTime();
}

void TestAIImageChatTurns::display_time() {
    QFETCH(QString, stored);
    QFETCH(QDateTime, utc);
    // The expected text is converted to local time as well, so the test passes in any time zone.
    // On a machine at UTC+8 all three valid rows expect 18:05.
    QCOMPARE(_display_time(stored), utc.isValid() ? utc.toLocalTime().toString("HH:mm") : QString());
}

void TestAIImageChatTurns::refused_sends_change_nothing_data() {
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty prompt with three references") << "empty"
                                                        << "请输入本轮生成或改图要求";
    QTest::newRow("Gemini slot without a key") << "key"
                                               << "未配置 Gemini API Key，请先配置后再生成";
    QTest::newRow("read-only") << "read-only"
                               << "当前为只读模式，不能新建 AI 生图任务";
}

void TestAIImageChatTurns::refused_sends_change_nothing() {
    QFETCH(QString, cause);
    QFETCH(QString, message);
    auto* demo = new ScriptedProvider("mock");
    auto* gemini = new ScriptedProvider("gemini");
    // Only the key row gives the page a key, which makes it start on the Gemini slot; the other
    // two rows run on the demo slot.
    auto p = page(demo, gemini, cause == "key");
    QStringList files;
    for (int i = 0; i < 3; ++i) files << write_png(dir_->filePath(QString("in/%1.png").arg(i)));
    QCOMPARE(p->add_reference_paths(files).size(), 3);
    // Spaces and a line break alone count as an empty prompt, even with three references attached.
    p->prompt_edit->setPlainText(cause == "empty" ? "  \n " : "托特包");
    if (cause == "key") {
        QCOMPARE(p->provider(), p->gemini_provider());
        // The key goes away after the page has chosen its slot, so the send itself has to notice.
        // The last check of the test expects the page to have moved to the demo slot afterwards.
        p->credential_store()->clear_key();
    }
    if (cause == "read-only") p->set_read_only(true);
    // Events queued by the setup run before the spy and the widget count are taken, so any
    // difference seen later comes from the send.
    QCoreApplication::processEvents();
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    const int widgets = int(p->message_widgets().size());
    p->start_generation();
    // value(0) yields an empty entry when no message was sent, so that case fails as a comparison
    // and not as an index out of range.
    QCOMPARE(messages.value(0).value(0).toString(), message);
    QVERIFY(demo->operation.isEmpty());
    QVERIFY(gemini->operation.isEmpty());
    QVERIFY(!p->generation_running());
    QVERIFY(!p->last_task());
    // Unlike a send that the provider refuses, one stopped by the page leaves the composer filled,
    // so the user can correct the cause and send again.
    QCOMPARE(p->reference_paths().size(), 3);
    QCOMPARE(p->message_widgets().size(), widgets);
    QVERIFY(p->storage().messages(*p->current_conversation_id()).isEmpty());
    if (cause == "key") QCOMPARE(p->provider(), p->mock_provider());
}

void TestAIImageChatTurns::operation_follows_the_composer_data() {
    QTest::addColumn<int>("references");
    QTest::addColumn<bool>("base");
    QTest::addColumn<QString>("operation");
    QTest::newRow("neither") << 0 << false << "generate_images";
    QTest::newRow("two references") << 2 << false << "continue_from_image";
    QTest::newRow("base and two references") << 2 << true << "edit_images";
}

void TestAIImageChatTurns::operation_follows_the_composer() {
    QFETCH(int, references);
    QFETCH(bool, base);
    QFETCH(QString, operation);
    auto* demo = new ScriptedProvider("mock");
    auto p = page(demo);
    QStringList files;
    for (int i = 0; i < references; ++i) files << write_png(dir_->filePath(QString("in/%1.png").arg(i)));
    p->add_reference_paths(files);
    // Read before the send, because sending empties the tray. The task is compared with the page's
    // own list of paths and not with the files the test wrote.
    const QStringList tray = p->reference_paths();
    const QString base_file = base ? write_png(dir_->filePath("in/base.png"), Qt::blue) : QString();
    if (base) p->set_base_image(base_file);
    p->prompt_edit->setPlainText("  改成酒红色  ");
    QSignalSpy started(p.get(), &AIImageChatWorkbench::generation_started);
    p->start_generation();

    QCOMPARE(demo->operation, operation);
    QCOMPARE(demo->task.prompt, QString("改成酒红色"));
    // A base image takes the place of the references in the task: with a base and two references,
    // reference_images holds just the base file. The references are not lost, as they still show
    // as thumbnails and are stored as attachments.
    QCOMPARE(demo->task.reference_images, base ? QStringList{base_file} : tray);
    QCOMPARE(demo->task.selected_base_image.has_value(), base);
    QCOMPARE(started.size(), 1);
    // The request shows at once and the composer is empty for the next turn.
    QVERIFY(p->pending_bubble());
    QCOMPARE(p->pending_bubble()->text_label->text(), QString("改成酒红色"));
    // The base gets a thumbnail of its own, so the last row shows 2 + 1 = 3.
    QCOMPARE(p->pending_bubble()->thumbnails.size(), references + (base ? 1 : 0));
    QVERIFY(p->loading_widget());
    QCOMPARE(p->loading_label()->text(), QString("AI 正在生成本轮灵感图…"));
    QCOMPARE(p->send_button->text(), QString("生成中…"));
    QVERIFY(!p->send_button->isEnabled());
    QVERIFY(p->prompt_edit->toPlainText().isEmpty());
    QVERIFY(p->reference_paths().isEmpty());
    QVERIFY(p->selected_base_image().isEmpty());

    demo->finish(1);
    const QList<AIImageMessage> stored = p->storage().messages(*p->current_conversation_id());
    // One turn makes two messages, the user's at index 0 and the assistant's at index 1. The base
    // is kept in its own field, so the last row has 2 attachments and not 3.
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored[0].attachments.size(), references);
    QCOMPARE(stored[0].selected_base_image.isEmpty(), !base);
    QVERIFY(!p->pending_bubble());
    QVERIFY(!p->loading_widget());
    QCOMPARE(p->send_button->text(), QString("发送 / 生成"));
    QVERIFY(p->send_button->isEnabled());
}

void TestAIImageChatTurns::demo_turn_is_stored_and_drawn() {
    auto p = page(new MockAIImageGenerationService(0));
    p->show();
    p->count_combo->setCurrentIndex(p->count_combo->findData(2));
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    demo_turn(*p, "复古链条包");
    // The status text names the provider, while the parameter line checked below names the model,
    // so the two wordings differ.
    QCOMPARE(messages.last().at(0).toString(), QString("本轮已通过 本地演示 生成 2 张灵感图"));
    AIAssistantMessageBubble* bubble = last_assistant(*p);
    QVERIFY(bubble);
    QCOMPARE(bubble->result_cards.size(), 2);
    QCOMPARE(parameter_line(bubble), QString("模型：本地演示模型  ·  比例：1:1  ·  生成数量：2  ·  风格：产品效果图"));
    QCOMPARE(bubble->result_cards[0]->provider_label->text(), QString("来源：本地演示"));
    QCOMPARE(p->result_cards().size(), 2);
    // The prompt is looked up by result id, so a result can be traced to the turn that made it.
    QCOMPARE(p->result_prompts().value(bubble->results[0].id), QString("复古链条包"));
    // The cards get their pictures from the stored files, at the size shown.
    QTRY_VERIFY(!bubble->result_cards[1]->preview->full_pixmap().isNull());
    QVERIFY(bubble->result_cards[1]->preview->full_pixmap().height() <= 205);

    const QList<AIImageMessage> stored = p->storage().messages(*p->current_conversation_id());
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored[1].results.size(), 2);
    QCOMPARE(stored[1].results[0].provider, QString("mock"));
    QCOMPARE(p->storage().get_conversation(*p->current_conversation_id()).title, QString("复古链条包"));
    QCOMPARE(p->current_conversation_label->text(), QString("当前会话：复古链条包"));
    QCOMPARE(p->recent_prompts(), QStringList{"复古链条包"});
    p->close();
}

void TestAIImageChatTurns::switching_during_the_delay_stores_nothing() {
    // The delay of 80 ms leaves time to switch conversation before the provider delivers.
    auto p = page(new MockAIImageGenerationService(80));
    const QString first = *p->current_conversation_id();
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    // This spy watches the provider and not the page: the test must know that the late result
    // really arrived before it can claim that the page ignored it.
    QSignalSpy finished(p->mock_provider(), &AIImageProvider::generation_finished);
    p->prompt_edit->setPlainText("手提包");
    p->start_generation();
    QVERIFY(p->generation_running());
    const std::optional<QString> second = p->new_conversation();
    QVERIFY(second);
    QVERIFY(texts_of(messages).contains("已切换 AI 生图会话，本次生成已取消"));
    QVERIFY(!p->generation_running());
    QVERIFY(finished.wait(3000));  // the demo delivers anyway
    // Lets whatever the delivery queued run first; otherwise the empty histories below could just
    // mean that nothing had been handled yet.
    QCoreApplication::processEvents();
    QVERIFY(p->storage().messages(first).isEmpty());
    QVERIFY(p->storage().messages(*second).isEmpty());
    QVERIFY(!texts_of(messages).join('|').contains("本轮已通过"));
}

void TestAIImageChatTurns::refusal_inside_the_start_call() {
    auto* gemini = new ScriptedProvider("gemini");
    gemini->refuse_with = QStringLiteral("参考图无法读取：a.png");
    // Written before the page is built, so that the stored choice is there when the page picks its
    // provider.
    settings_->setValue(AI_IMAGE_PROVIDER_SETTING, "gemini");
    auto p = page(new ScriptedProvider("mock"), gemini, true);
    QCOMPARE(p->provider(), p->gemini_provider());
    p->add_reference_paths({write_png(dir_->filePath("in/a.png"))});
    p->prompt_edit->setPlainText("白色斜挎包");
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    p->start_generation();
    // The whole list is compared: the failure is reported once, and no message about a started or
    // finished turn goes with it.
    QCOMPARE(texts_of(messages), QStringList{"Gemini 生成失败：参考图无法读取：a.png"});
    QVERIFY(!p->pending_bubble());
    QVERIFY(!p->loading_widget());
    QVERIFY(p->message_widgets().isEmpty());
    QVERIFY(!p->empty_state_label->isHidden());
    // The composer was emptied at the send and is not refilled by the failure, although the bubble
    // with the request is taken away again.
    QVERIFY(p->prompt_edit->toPlainText().isEmpty());
    QVERIFY(p->reference_paths().isEmpty());
    QVERIFY(!p->generation_running());
    QVERIFY(!p->last_task());
}

void TestAIImageChatTurns::veto_while_storing_data() {
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("message");
    QTest::newRow("store refuses") << "store"
                                   << "权限已变为只读，本次生成结果不会保存";
    QTest::newRow("page turns read-only") << "page"
                                          << "权限已变为只读，本次生成结果不会保存";
    QTest::newRow("store fails") << "broken"
                                 << "生成结果保存失败，本次结果未写入历史";
}

void TestAIImageChatTurns::veto_while_storing() {
    QFETCH(QString, cause);
    QFETCH(QString, message);
    auto* demo = new ScriptedProvider("mock");
    auto p = page(demo);
    const QString id = *p->current_conversation_id();
    p->prompt_edit->setPlainText("水桶包");
    p->start_generation();
    // Created after the start, so the first text it holds belongs to the attempt to store. In all
    // three rows the turn is already running when writing becomes impossible.
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    if (cause == "store") p->storage().set_writable(false);
    if (cause == "page") p->set_read_only(true);
    // The hook makes every result write fail, which tests a save that breaks although the page and
    // the store both allow writing.
    if (cause == "broken") ai_image_memory::set_result_write_fault_hook([](int) { return true; });
    demo->finish(2);
    // The hook is shared by the whole process. It is cleared before the first comparison, because
    // a failed comparison leaves the function at once and would pass the fault on to later tests.
    ai_image_memory::set_result_write_fault_hook({});
    QCOMPARE(texts_of(messages).value(0), message);
    p->storage().set_writable(true);
    QVERIFY(p->storage().messages(id).isEmpty());
    QVERIFY(!p->pending_bubble());
    QVERIFY(!p->loading_widget());
    QVERIFY(!p->generation_running());
    QVERIFY(p->result_cards().isEmpty());
}

void TestAIImageChatTurns::gemini_turn_names_its_tier_and_retries() {
    auto* gemini = new ScriptedProvider("gemini");
    settings_->setValue(AI_IMAGE_PROVIDER_SETTING, "gemini");
    auto p = page(new ScriptedProvider("mock"), gemini, true);
    p->model_combo->setCurrentIndex(p->model_combo->findData(GEMINI_QUALITY_MODEL));
    p->prompt_edit->setPlainText("马鞍包");
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    p->start_generation();
    // Qt signals are public, so the test can send a retry notice itself, without any retry in the
    // scripted provider.
    emit gemini->generation_retrying(gemini->task, QStringLiteral("Gemini 繁忙，正在第 1 次重试…"));
    QCOMPARE(p->loading_label()->text(), QString("Gemini 繁忙，正在第 1 次重试…"));
    // A retry of another task, or from the demo slot, is not this turn's.
    AIImageGenerationTask other = gemini->task;
    // Only the id differs from the running task, so this case passes only if the page compares
    // ids. The second notice has the right task but comes from the other slot, which tests the
    // check on the sender.
    other.id = new_ai_image_id();
    emit gemini->generation_retrying(other, QStringLiteral("别的任务"));
    emit p->mock_provider()->generation_retrying(gemini->task, QStringLiteral("演示"));
    QCOMPARE(p->loading_label()->text(), QString("Gemini 繁忙，正在第 1 次重试…"));
    gemini->finish(1);
    QCOMPARE(messages.last().at(0).toString(), QString("本轮已通过 Gemini 生成 1 张灵感图"));
    QVERIFY(parameter_line(last_assistant(*p)).startsWith("模型：Gemini 高品质  ·  "));
    QCOMPARE(p->storage().messages(*p->current_conversation_id())[1].results[0].provider, QString("gemini"));
}

void TestAIImageChatTurns::automatic_title_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("expected");
    // The limit is 18 characters, and the ellipsis comes on top of them: 20 become 18 plus the
    // mark, while the next row's 18 stay whole.
    QTest::newRow("20 characters") << "新会话"
                                   << "一二三四五六七八九十一二三四五六七八九十"
                                   << "一二三四五六七八九十一二三四五六七八…";
    QTest::newRow("18 characters kept") << "新会话"
                                        << "一二三四五六七八九十一二三四五六七八"
                                        << "一二三四五六七八九十一二三四五六七八";
    QTest::newRow("two lines become one") << "新会话"
                                          << "黑色托特\n金色五金"
                                          << "黑色托特 金色五金";
    QTest::newRow("astral characters count once")
        << "新会话" << QString("😀").repeated(19) << QString("😀").repeated(18) + "…";
    QTest::newRow("the user's title stays") << "春季系列"
                                            << "黑色托特"
                                            << "春季系列";
}

void TestAIImageChatTurns::automatic_title() {
    QFETCH(QString, title);
    QFETCH(QString, prompt);
    QFETCH(QString, expected);
    auto* demo = new ScriptedProvider("mock");
    auto p = page(demo);
    const QString id = *p->current_conversation_id();
    // A conversation is renamed only for the row with a title of the user's own. The other rows
    // keep the title a new conversation starts with, which the first turn may replace.
    if (title != "新会话") p->rename_conversation(id, title);
    p->prompt_edit->setPlainText(prompt);
    p->start_generation();
    // A turn without pictures is enough to give the conversation its title.
    demo->finish(0);
    QCOMPARE(p->storage().get_conversation(id).title, expected);
    // The title is shown in two places besides the storage, and all three must change together.
    QCOMPARE(p->current_conversation_label->text(), "当前会话：" + expected);
    QCOMPARE(p->conversation_list->currentItem()->text(), expected);
    // No images: a turn without cards, reported as 0.
    QVERIFY(last_assistant(*p));
    QVERIFY(last_assistant(*p)->result_cards.isEmpty());
}

void TestAIImageChatTurns::recent_prompts() {
    auto* demo = new ScriptedProvider("mock");
    auto p = page(demo);
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    // Runs one complete turn without pictures. Each turn is finished before the next is sent, so
    // every prompt belongs to a turn that succeeded.
    const auto send = [&](const QString& prompt) {
        p->prompt_edit->setPlainText(prompt);
        p->start_generation();
        demo->finish(0);
    };
    const QString long_prompt = "一只适合通勤的大容量黑色牛皮托特包，带金色五金和可拆卸肩带";
    send(long_prompt);
    QCOMPARE(messages.last().at(0).toString(), QString("本轮已通过 本地演示 生成 0 张灵感图"));
    send("马鞍包");
    send(long_prompt);
    // Sending a prompt again moves it to the front and adds no second entry.
    QCOMPARE(p->recent_prompts(), (QStringList{long_prompt, "马鞍包"}));
    // Two prompts and the heading at index 0 make three entries, so prompts start at index 1 in
    // the combo box.
    QCOMPARE(p->recent_prompt_combo->count(), 3);
    QCOMPARE(p->recent_prompt_combo->itemText(0), QString("最近提示词"));
    QCOMPARE(p->recent_prompt_combo->itemText(1), long_prompt.left(20) + "…");
    QVERIFY(p->reuse_prompt_button->isEnabled());

    // Picking the cut entry applies the whole prompt, and the list returns to its first entry.
    p->recent_prompt_combo->setCurrentIndex(1);
    // Setting the index from code does not emit activated, which Qt keeps for choices made by the
    // user, so the test emits it.
    emit p->recent_prompt_combo->activated(1);
    QCOMPARE(p->prompt_edit->toPlainText(), long_prompt);
    QCOMPARE(p->recent_prompt_combo->currentIndex(), 0);

    // The list held two prompts and gets nine more, which is one above the limit of 10. The
    // oldest, sent only once, drops out; the long one stays because its second send made it newer.
    for (int i = 1; i <= 9; ++i) send(QString("提示%1").arg(i));
    QCOMPARE(p->recent_prompts().size(), 10);
    QCOMPARE(p->recent_prompts().first(), QString("提示9"));
    QVERIFY(!p->recent_prompts().contains("马鞍包"));
    QVERIFY(p->recent_prompts().contains(long_prompt));
    QCOMPARE(p->storage().recent_prompts(), p->recent_prompts());

    p->prompt_edit->clear();
    p->reuse_last_prompt();
    QCOMPARE(p->prompt_edit->toPlainText(), QString("提示9"));
}

void TestAIImageChatTurns::continue_and_similar() {
    auto p = page(new MockAIImageGenerationService(0));
    p->show();
    demo_turn(*p, "复古链条包");
    AIAssistantMessageBubble* bubble = last_assistant(*p);
    QVERIFY(bubble);
    AIImageResultCard* card = bubble->result_cards.value(0);
    QVERIFY(card);
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);

    // Continuing sets the base image and leaves the prompt alone; similar_button below also brings
    // back the prompt.
    card->continue_edit_button->click();
    QCOMPARE(p->selected_base_image(), card->result.path);
    QVERIFY(!p->base_image_row->isHidden());
    QCOMPARE(p->storage().get_conversation(*p->current_conversation_id()).selected_base_image, card->result.path);
    QCOMPARE(texts_of(messages), QStringList{"已把所选结果设为下一轮改图基图"});
    QVERIFY(p->prompt_edit->toPlainText().isEmpty());

    // The base is cleared so that the check after the next click proves that click set it, and not
    // the one before.
    p->clear_base_image();
    messages.clear();
    card->similar_button->click();
    QCOMPARE(p->selected_base_image(), card->result.path);
    QCOMPARE(p->prompt_edit->toPlainText(), QString("复古链条包"));
    QCOMPARE(texts_of(messages).last(), QString("已复用结果图和最近提示词，可补充说明后继续生成"));

    // The next send edits that picture.
    demo_turn(*p, p->prompt_edit->toPlainText());
    const QList<AIImageMessage> stored = p->storage().messages(*p->current_conversation_id());
    QCOMPARE(stored.size(), 4);
    // Index 2 is the user's message of the second turn, after the two messages of the first.
    QVERIFY(!stored[2].selected_base_image.isEmpty());

    // A result that has only its picture is written to the page's folder first.
    AIImageGenerationResult loose;
    loose.id = new_ai_image_id();
    loose.image = QImage(12, 12, QImage::Format_RGB32);
    loose.image.fill(Qt::green);
    p->continue_from_result(loose);
    QVERIFY(p->selected_base_image().startsWith(p->temp_dir_path()));
    QVERIFY(p->selected_base_image().endsWith("result-" + loose.id + ".png"));
    // An empty picture without a file changes nothing.
    const QString before = p->selected_base_image();
    messages.clear();
    AIImageGenerationResult vanished;
    vanished.id = new_ai_image_id();
    // The path names a file that was never written and the picture is null, so there is nothing to
    // edit. The earlier base must survive and no message may appear.
    vanished.path = dir_->filePath("gone.png");
    p->continue_from_result(vanished);
    QCOMPARE(p->selected_base_image(), before);
    QVERIFY(messages.isEmpty());

    // The picture in loose is usable, as shown above, so it is the read-only mode alone that stops
    // both calls. Each has its own text, and the spy was empty before them.
    p->set_read_only(true);
    p->continue_from_result(loose);
    p->generate_similar_from_result(loose);
    QCOMPARE(texts_of(messages), (QStringList{"当前为只读模式，不能继续改图", "当前为只读模式，不能生成相似图"}));
    p->close();
}

void TestAIImageChatTurns::close_during_a_turn_stores_nothing() {
    // Kept outside the block so that the second page can be compared with the first after that one
    // is destroyed.
    QString id;
    {
        auto* provider = new MockAIImageGenerationService(60);
        auto p = page(provider);
        id = *p->current_conversation_id();
        QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
        QSignalSpy finished(provider, &AIImageProvider::generation_finished);
        // Closing may end the provider's task either way, so the test accepts whichever signal
        // comes and requires the sum of both to be 1.
        QSignalSpy failed(provider, &AIImageProvider::generation_failed);
        p->prompt_edit->setPlainText("小方包");
        p->start_generation();
        p->close();
        QVERIFY(!p->generation_running());
        // The provider still ends its task; the closed page takes nothing of it.
        QTRY_COMPARE(finished.count() + failed.count(), 1);
        // Events still queued are run before the messages are read, so a late reaction of the
        // closed page would be caught.
        QVERIFY(test::drain_events());
        QVERIFY(!texts_of(messages).join('|').contains("本轮"));
    }
    // A new page on the same storage root reads what is on disk. This shows that nothing was
    // written, where the first page could only show that nothing was displayed.
    auto again = page(new MockAIImageGenerationService(0));
    QCOMPARE(*again->current_conversation_id(), id);
    QVERIFY(again->storage().messages(id).isEmpty());
    QVERIFY(again->message_widgets().isEmpty());
    QVERIFY(!again->empty_state_label->isHidden());
}

void TestAIImageChatTurns::memory_line_after_the_eleventh_turn() {
    auto* demo = new ScriptedProvider("mock");
    auto p = page(demo);
    for (int i = 1; i <= 11; ++i) {
        p->prompt_edit->setPlainText(QString("第%1轮 托特包").arg(i));
        p->start_generation();
        demo->finish(0);
        // Ten turns make 20 messages and leave the line empty; the eleventh makes 22, and the line
        // appears with that number.
        if (i == 10) QVERIFY(p->memory_label->text().isEmpty());
    }
    // The eleventh task carried the last eight stored messages, oldest first.
    QCOMPARE(demo->task.conversation_context.size(), 8);
    // Before the eleventh send 20 messages are stored, so the context holds numbers 13 to 20,
    // which are turns 7 to 10. Index 6 is the user's message of turn 10 and index 7 the answer to
    // it.
    QCOMPARE(demo->task.conversation_context[6].value("text").toString(), QString("第10轮 托特包"));
    QCOMPARE(demo->task.conversation_context[7].value("role").toString(), QString("assistant"));
    QVERIFY(p->memory_label->text().startsWith("会话记忆：本会话共 22 条消息。"));
    QVERIFY(p->memory_label->text().contains("第11轮 托特包"));
}

void TestAIImageChatTurns::gateway_turn_is_labelled_honestly() {
    FakeHttpServer server;
    auto auth = std::make_shared<DesktopAuthClient>(CommercialClientConfig(QStringLiteral("test"), server.base()),
                                                    std::make_shared<MemorySecureCredentialStore>());
    // The client is given tokens directly, so the test needs no login route on the server.
    auth->replace_tokens(Json{
        {"access_token", std::string(40, 'a')}, {"refresh_token", std::string(40, 'r')}, {"access_expires_in", 900}});
    auto client = std::make_shared<CommercialAIClient>(auth);
    auto* demo = new CommercialImageProvider(client, LOCAL_DEMO_PROVIDER_ID);
    demo->set_job_wait(20.0, 0.02);
    auto* gemini = new CommercialImageProvider(client, GEMINI_PROVIDER_ID);
    server.on("POST", "/ai/jobs", FakeResponse::json(200, R"({"job_id":"j1","status":"queued"})"));
    server.on("GET", "/ai/jobs/j1",
              FakeResponse::json(200, R"({"job_id":"j1","status":"settled","result":)"
                                      R"({"asset_references":["ai-assets://b/one"]}})"));
    FakeResponse asset;
    // The header does not say that this is a picture; only the PNG bytes of the body do.
    asset.headers = {{"Content-Type", "application/octet-stream"}};
    QImage picture(16, 12, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    asset.body = encode_png(picture);
    server.on("GET", "/ai/assets/b/one", asset);

    auto p = page(demo, gemini);
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    QSignalSpy finished(p.get(), &AIImageChatWorkbench::generation_finished);
    p->prompt_edit->setPlainText("云端链条包");
    p->start_generation();
    QVERIFY(finished.wait(10000));
    // The page runs on its demo slot, and that provider was made with the demo's id. Messages,
    // cards and stored results must still name the gateway that did the work.
    QCOMPARE(messages.last().at(0).toString(), QString("本轮已通过 栖木商业 AI Gateway 生成 1 张灵感图"));
    AIAssistantMessageBubble* bubble = last_assistant(*p);
    QVERIFY(bubble);
    QVERIFY(parameter_line(bubble).startsWith("模型：服务端选择  ·  "));
    QCOMPARE(bubble->result_cards[0]->provider_label->text(), QString("来源：栖木商业 AI Gateway"));
    QCOMPARE(bubble->result_cards[0]->model_label->text(), QString("模型：服务端选择"));
    const QList<AIImageMessage> stored = p->storage().messages(*p->current_conversation_id());
    QCOMPARE(stored[1].results.value(0).provider, QString("commercial-cloud"));
    // The stored file, not the gateway's reference, is what the history keeps.
    QVERIFY(QFileInfo(stored[1].results.value(0).path).isFile());
    p->close();
}

void TestAIImageChatTurns::long_history_is_drawn_newest_first() {
    QString id;
    {
        // The history is written straight to the storage, and the store is closed at the end of
        // the block, before the page opens the same root.
        AIImageMemoryStore store(root());
        id = store.create_conversation(AIImageGenerationParameters{}.to_map(), "长会话").id;
        for (int n = 1; n <= 30; ++n) {
            AIImageGenerationTask task;
            task.id = new_ai_image_id();
            task.prompt = QString("第%1轮").arg(n);
            task.created_at = ai_image_memory::utc_now();
            QImage image(40, 40, QImage::Format_RGB32);
            image.fill(QColor(n * 8, 100, 100));
            store.commit_generation_turn(id, task, {}, {}, {image, image}, {"一", "二"}, "mock", {});
        }
    }
    auto* demo = new ScriptedProvider("mock");
    auto p = page(demo);
    p->show();
    // What gets built depends on what is in view, so the window must be on screen before the
    // counts mean anything.
    QVERIFY(QTest::qWaitForWindowExposed(p.get()));
    QCOMPARE(*p->current_conversation_id(), id);
    // 30 turns make 60 messages. The page must show the end of the history while some of the
    // earlier part is still waiting to be built.
    QVERIFY(p->history_not_built() > 0);
    QVERIFY(p->message_widgets().size() < 60);
    auto* newest = qobject_cast<AIAssistantMessageBubble*>(p->message_widgets().last());
    QVERIFY(newest);
    QCOMPARE(newest->task.prompt, QString("第30轮"));
    QTRY_VERIFY(!newest->result_cards[0]->preview->full_pixmap().isNull());

    // Scrolling back draws the rest, in order.
    QScrollBar* bar = p->chat_scroll->verticalScrollBar();
    // The condition is tried again and again, and each try scrolls to the top once more, because
    // bubbles inserted above can move the view away from position 0.
    QVERIFY(QTest::qWaitFor(
        [&] {
            bar->setValue(0);
            return p->history_not_built() == 0;
        },
        20000));
    // All 60 bubbles remain in the list, so this test needs AI_IMAGE_HISTORY_KEPT to be no lower
    // than that.
    QCOMPARE(p->message_widgets().size(), 60);
    auto* oldest = qobject_cast<AIUserMessageBubble*>(p->message_widgets().first());
    QVERIFY(oldest);
    QCOMPARE(oldest->text_label->text(), QString("第1轮"));
    for (qsizetype i = 1; i < p->message_widgets().size(); ++i) {
        QVERIFY(p->message_widgets()[i - 1]->y() < p->message_widgets()[i]->y());
    }
    // Far from view, the newest cards let their pictures go.
    QTRY_VERIFY(newest->result_cards[0]->preview->full_pixmap().isNull());

    // A stored turn is appended; the bubbles already drawn stay.
    QWidget* first = p->message_widgets().first();
    p->prompt_edit->setPlainText("第31轮");
    p->start_generation();
    demo->finish(1);
    // The same pointer at the front proves that the turn was appended and the list was not
    // rebuilt, which would lose the user's place. The new turn adds two widgets, hence 62.
    QCOMPARE(p->message_widgets().first(), first);
    QCOMPARE(p->message_widgets().size(), 62);
    QCOMPARE(qobject_cast<AIAssistantMessageBubble*>(p->message_widgets().last())->task.prompt, QString("第31轮"));
    p->close();
}

// Longer than the bubbles the page keeps: the far ones are let go and come back, in their place,
// when the user scrolls to them again.
void TestAIImageChatTurns::a_very_long_history_keeps_bubbles_only_near_the_view() {
    // Two messages a turn put the history about 40 above the limit. With a limit of 100 that would
    // be 70 turns and 140 messages, so some bubbles have to go.
    const int turns = AI_IMAGE_HISTORY_KEPT / 2 + 20;
    QString id;
    {
        AIImageMemoryStore store(root());
        id = store.create_conversation(AIImageGenerationParameters{}.to_map(), "长会话").id;
        QImage image(40, 40, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        for (int n = 1; n <= turns; ++n) {
            AIImageGenerationTask task;
            task.id = new_ai_image_id();
            task.prompt = QString("第%1轮").arg(n);
            task.created_at = ai_image_memory::utc_now();
            store.commit_generation_turn(id, task, {}, {}, {image}, {"一"}, "mock", {});
        }
    }
    auto p = page(new ScriptedProvider("mock"));
    p->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.get()));
    QCOMPARE(*p->current_conversation_id(), id);
    QScrollBar* bar = p->chat_scroll->verticalScrollBar();
    QVERIFY(QTest::qWaitFor(
        [&] {
            bar->setValue(0);
            return p->history_not_built() == 0;
        },
        20000));
    // Bubbles far from the view may be let go through queued events, so the queue is emptied
    // before they are counted.
    QVERIFY(test::drain_events());
    QVERIFY(p->message_widgets().size() <= AI_IMAGE_HISTORY_KEPT);
    QCOMPARE(qobject_cast<AIUserMessageBubble*>(p->message_widgets().first())->text_label->text(), QString("第1轮"));
    // Measured once the whole history has been laid out. The comparison after scrolling back shows
    // that bubbles let go leave their height behind, without which the scroll position would jump.
    const int height = p->chat_content->height();

    // Back at the end, the newest turns are bubbles again, in order, and nothing moved.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The end is set on each try, because the maximum may move while bubbles come back.
            // The wait is over when the bar is still at its end after the events have run and the
            // last widget is an assistant bubble.
            bar->setValue(bar->maximum());
            return test::drain_events() && bar->value() == bar->maximum() &&
                   qobject_cast<AIAssistantMessageBubble*>(p->message_widgets().last());
        },
        20000));
    QVERIFY(p->message_widgets().size() <= AI_IMAGE_HISTORY_KEPT);
    QCOMPARE(p->chat_content->height(), height);
    const QList<QWidget*>& widgets = p->message_widgets();
    auto* newest = qobject_cast<AIAssistantMessageBubble*>(widgets.last());
    QVERIFY(newest);
    QCOMPARE(newest->task.prompt, QString("第%1轮").arg(turns));
    QVERIFY(newest->isVisible());
    int previous = 0;
    for (qsizetype i = 0; i < widgets.size(); ++i) {
        // Comparing the bottom of one widget with the top of the next rules out overlaps as well
        // as a wrong order.
        if (i > 0) QVERIFY(widgets[i - 1]->geometry().bottom() < widgets[i]->y());
        if (auto* user = qobject_cast<AIUserMessageBubble*>(widgets[i])) {
            // Cuts the first and last character off the text to get the turn number: 第120轮 gives
            // 120. A text of another form gives 0 and fails the next check.
            const int turn = user->text_label->text().mid(1).chopped(1).toInt();
            // The numbers must rise but may skip, since turns far from the view need not have a
            // bubble.
            QVERIFY(turn > previous);
            previous = turn;
        }
    }
    // The last user bubble must be that of the final turn. This also fails if the loop found no
    // user bubble, since previous would still be 0.
    QCOMPARE(previous, turns);
    p->close();
}

// Supplies main with an application object and runs every private slot as a test. The include
// after it brings in the code that moc generates, needed here because the class with Q_OBJECT is
// declared in a source file.
QTEST_MAIN(TestAIImageChatTurns)
#include "tst_ai_image_chat_turns.moc"
