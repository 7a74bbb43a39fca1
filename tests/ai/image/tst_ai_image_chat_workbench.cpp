/*
 * Drives the image chat page through its controls and public calls, then reads the outcome back
 * from the widgets, the status messages, the settings file and the conversation store. A fresh
 * temporary folder is set up before each run, and page() builds the workbench on it with in-memory
 * credentials and canned dialog answers. Tests that need history write it through a store of their
 * own and close it before the page opens the same folder; the store-error test instead hands the
 * page a live store. Startup notices are posted to the event loop, so a test that counts them
 * attaches its spy after construction and then lets the loop turn.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/image/commercial_image_provider.h"
#include "ai/image/gemini_image_provider.h"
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

// Besides being saved as the credential, this text is searched for in the status label, which must
// not show it.
const QString KEY = QStringLiteral("AIzaSyTESTKEY0123456789abcdefXYZ");

// Each call builds its own secret store in memory, so a key saved through one page cannot turn up
// in another test, and the system's real credentials are not touched.
std::shared_ptr<GeminiCredentialStore> key_store(bool with_key) {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    auto backend = std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);
    auto store = std::make_shared<GeminiCredentialStore>(backend, QHash<QString, QString>{});
    if (with_key) store->save_key(KEY);
    return store;
}

// Writes a 24 by 16 picture and hands back the path for the caller to use. The bytes are PNG
// whatever suffix the path has, which the dropped-files test relies on. Files made with the
// default colour have the same pixels and differ only by name.
QString write_png(const QString& path, QColor colour = Qt::red) {
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(colour);
    return test::write_file(path, encode_png(image));
}

// Gives the labels the user reads, in list order. The ids behind them are item data and have to be
// checked separately.
QStringList combo_texts(const QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    return texts;
}

// Takes the first argument of each recorded emission, in order, so one compare checks the texts,
// their order and that nothing else was said.
QStringList messages_of(const QSignalSpy& spy) {
    QStringList texts;
    for (const auto& call : spy) texts << call.at(0).toString();
    return texts;
}

}  // namespace

// One object runs all the tests, so its members outlive a single test. The folder and settings are
// renewed for each run, but the canned dialog answers are not: a test that opens a dialog sets its
// answer first.
class TestAIImageChatWorkbench : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again for each data row, so rows cannot see
    // one another's conversations or saved provider.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        settings_ = std::make_unique<QSettings>(dir_->filePath("settings.ini"), QSettings::IniFormat);
    }
    // The settings go first because QSettings may still write its file when destroyed, and the
    // folder holding that file must exist until then. Pages are locals of the tests and are
    // already gone by now.
    void cleanup() {
        settings_.reset();
        dir_.reset();
    }

    void first_start_data();
    void first_start();
    void read_only_start_on_empty_folder();
    void read_only_start_with_history();
    void typing_then_switching_saves_the_draft();
    void typing_stream_saves_the_draft_within_the_cap();
    void new_rename_and_delete();
    void the_list_follows_the_store_data();
    void the_list_follows_the_store();
    void six_files_give_five_then_paste_is_refused();
    void dropped_files_data();
    void dropped_files();
    void pasted_image_becomes_a_managed_copy();
    void read_only_drops_a_pending_save();
    void second_close_does_nothing();
    void provider_restore_data();
    void provider_restore();
    void choosing_gemini_without_key();
    void connection_test_without_key_answers_at_once();
    void stored_parameters_data();
    void stored_parameters();
    void store_error_keeps_the_conversation();
    void gateway_mode();

private:
    // A path below the temporary folder that init does not create, so a test can tell whether the
    // page itself made it.
    QString root() const { return dir_->filePath("root"); }

    // Builds a page with nothing modal left in it: file choice, title entry, delete confirmation
    // and key entry all answer at once, where a real dialog would block the run. With no storage
    // given the page works on root(). The file and title answers are read at the moment of the
    // call, so a test may change them after the page exists.
    std::unique_ptr<AIImageChatWorkbench> page(bool with_key = false, bool read_only = false,
                                               AIImageMemoryStore* storage = nullptr,
                                               AIImageProvider* provider = nullptr,
                                               AIImageProvider* gemini = nullptr) {
        AIImageChatWorkbenchOptions options;
        options.credential_store = key_store(with_key);
        options.storage_root = root();
        options.storage = storage;
        options.settings = settings_.get();
        options.read_only = read_only;
        options.gemini_provider = gemini;
        auto made = std::make_unique<AIImageChatWorkbench>(provider, options);
        made->prompts.choose_reference_files = [this](QWidget*, const QString&) { return chosen_files_; };
        made->prompts.ask_title = [this](QWidget*, const QString&) { return entered_title_; };
        // Deletion is confirmed without asking, so confirm_delete_current_conversation goes
        // straight through to the delete.
        made->prompts.confirm_delete = [](QWidget*) { return true; };
        // Returns without saving a key, as if the user had dismissed the dialog. Choosing Gemini
        // without a key therefore ends in the fallback.
        made->run_key_dialog = [](AIImageChatWorkbench*) {};
        return made;
    }

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QSettings> settings_;
    // What the file dialog returns; may hold more paths than the page accepts.
    QStringList chosen_files_;
    // What the title dialog returns; an empty optional means no title was given, which differs
    // from a blank one.
    std::optional<QString> entered_title_;
};

// The key alone decides the outcome here, as no provider is saved. The model column holds visible
// labels, while stored_model is the id written to the conversation; for the demo model the two are
// the same text.
void TestAIImageChatWorkbench::first_start_data() {
    QTest::addColumn<bool>("with_key");
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<QString>("stored_model");
    QTest::newRow("no key") << false << QStringList{"本地演示模型"} << LOCAL_DEMO_MODEL;
    QTest::newRow("key") << true << QStringList{"快速", "高品质"} << GEMINI_FAST_MODEL;
}

void TestAIImageChatWorkbench::first_start() {
    QFETCH(bool, with_key);
    QFETCH(QStringList, models);
    QFETCH(QString, stored_model);
    auto p = page(with_key);
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    // Gives a notice queued during construction its chance to arrive, so the empty message list at
    // the end means something.
    QCoreApplication::processEvents();
    QCOMPARE(p->provider() == p->gemini_provider(), with_key);
    QCOMPARE(combo_texts(p->model_combo), models);
    QCOMPARE(p->model_combo->currentIndex(), 0);
    QCOMPARE(p->conversation_list->count(), 1);
    QCOMPARE(p->conversation_list->item(0)->text(), QString("新会话"));
    QVERIFY(p->current_conversation_id().has_value());
    // Read from the store and not from the panel: the first conversation must already be saved
    // with its model before the user does anything.
    const AIImageConversation stored = p->storage().get_conversation(*p->current_conversation_id());
    QCOMPARE(QString::fromStdString(stored.settings.value("model", std::string())), stored_model);
    QCOMPARE(p->current_conversation_label->text(), QString("当前会话：新会话"));
    // The page is never shown here, so isVisible would be false for all its children. isHidden
    // tells whether the widget itself was hidden, which is what these checks need.
    QVERIFY(!p->empty_state_label->isHidden());
    QVERIFY(p->send_button->isEnabled());
    QVERIFY(p->read_only_label->isHidden());
    // A restore chooses; only the user writes the choice.
    QVERIFY(!settings_->contains(AI_IMAGE_PROVIDER_SETTING));
    QVERIFY(messages.isEmpty());
}

// Read-only on a folder that does not exist yet must leave it that way: no conversation is opened,
// none can be made, and both attempts are refused with a message of their own.
void TestAIImageChatWorkbench::read_only_start_on_empty_folder() {
    auto p = page(false, true);
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    QVERIFY(!p->current_conversation_id());
    QCOMPARE(p->conversation_list->count(), 0);
    QCOMPARE(p->current_conversation_label->text(), QString("当前会话：暂无已有会话"));
    QVERIFY(!p->read_only_label->isHidden());
    QCOMPARE(p->read_only_label->text(), QString("只读模式：可查看历史并导出已有结果"));
    for (QPushButton* button : {p->send_button, p->rename_button, p->delete_button, p->new_conversation_button}) {
        QVERIFY2(!button->isEnabled(), qPrintable(button->text()));
    }
    // Opening the page must not create the storage folder; the same check is repeated below, after
    // the refused actions.
    QVERIFY(!QFileInfo::exists(root()));
    QVERIFY(!p->new_conversation());

    // The clipboard data holds a valid image, so the refusal can only come from the read-only
    // state.
    QMimeData data;
    data.setImageData(QImage(8, 8, QImage::Format_RGB32));
    QVERIFY(p->paste_reference_from_clipboard(&data).isEmpty());
    QCOMPARE(messages_of(messages), QStringList({"当前为只读模式，不能新建会话", "当前为只读模式，不能粘贴参考图"}));
    QVERIFY(!QFileInfo::exists(root()));
}

// Read-only still loads the latest conversation in full, with draft, parameters and reference, but
// locks the controls that would change them.
void TestAIImageChatWorkbench::read_only_start_with_history() {
    const QString reference = write_png(dir_->filePath("outside/ref.png"));
    QString newer;
    {
        // This store lives in its own block and is closed before the page opens the same folder,
        // so the page reads what was really written.
        AIImageMemoryStore store(root());
        const AIImageConversation older = store.create_conversation(AIImageGenerationParameters{}.to_map());
        store.save_conversation_state(older.id, "old draft", AIImageGenerationParameters{}.to_map(), {}, {});
        AIImageGenerationParameters parameters;
        // Not the default ratio, which is 1:1, so finding it in the combo box shows that the
        // stored value was loaded.
        parameters.aspect_ratio = "16:9";
        newer = store.create_conversation(parameters.to_map()).id;
        store.save_conversation_state(newer, "newer draft", parameters.to_map(), {reference}, {});
        store.close();
    }
    auto p = page(false, true);
    // The conversation created and saved last is the one that opens.
    QCOMPARE(p->current_conversation_id(), std::optional<QString>(newer));
    QCOMPARE(p->prompt_edit->toPlainText(), QString("newer draft"));
    QVERIFY(p->prompt_edit->isReadOnly());
    QCOMPARE(p->aspect_ratio_combo->currentText(), QString("16:9"));
    QCOMPARE(p->reference_paths().size(), 1);
    // The chip is still there to look at; only its remove button is locked.
    QVERIFY(!p->reference_chip(p->reference_paths().first())->remove_button->isEnabled());
    QVERIFY(!p->aspect_ratio_combo->isEnabled());
    QVERIFY(!p->send_button->isEnabled());
}

// Leaving a conversation writes its unsaved draft at once, without waiting for the timer, and
// loading another must not count as typing.
void TestAIImageChatWorkbench::typing_then_switching_saves_the_draft() {
    const QString base = write_png(dir_->filePath("base.png"));
    QString first;
    QString second;
    {
        AIImageMemoryStore store(root());
        first = store.create_conversation(AIImageGenerationParameters{}.to_map()).id;
        second = store.create_conversation(AIImageGenerationParameters{}.to_map()).id;
        // Saved last, so this is the conversation the page opens with; its base image is the file
        // removed below.
        store.save_conversation_state(second, "second draft", AIImageGenerationParameters{}.to_map(), {}, base);
        store.close();
    }
    // The stored base image has vanished since.
    QVERIFY(QFile::remove(base));
    auto p = page();
    QCOMPARE(p->current_conversation_id(), std::optional<QString>(second));
    // A stored base image whose file is gone is treated as no base image, and its row is hidden,
    // while the rest of the conversation still loads.
    QVERIFY(p->selected_base_image().isEmpty());
    QVERIFY(p->base_image_row->isHidden());

    p->switch_conversation(first);
    // The trailing space is deliberate input: the draft must be stored as typed, without trimming.
    p->prompt_edit->setPlainText("a tote in cognac leather ");
    QVERIFY(p->save_pending());
    p->switch_conversation(second);
    // Filling the editor with the second draft changes its text too. If that started the save
    // timer, merely opening a conversation would cause a write.
    QVERIFY(!p->save_pending());
    QCOMPARE(p->storage().get_conversation(first).draft_text, QString("a tote in cognac leather "));
    QCOMPARE(p->prompt_edit->toPlainText(), QString("second draft"));
    QCOMPARE(p->conversation_list->currentItem()->data(Qt::UserRole).toString(), second);
}

// A key every 250 ms never leaves the 300 ms wait free; the draft is still written within the cap.
// The page reads the test's clock, which steps 250 ms per key, and the timer is let run out only
// where the wait it was given ends before the next key.
void TestAIImageChatWorkbench::typing_stream_saves_the_draft_within_the_cap() {
    QString id;
    {
        AIImageMemoryStore store(root());
        id = store.create_conversation(AIImageGenerationParameters{}.to_map()).id;
        store.close();
    }
    auto p = page();
    QCOMPARE(p->current_conversation_id(), std::optional<QString>(id));
    qint64 now = 0;
    // The page takes the current time from here, while its timer still runs on real time. That
    // lets the test place keys exactly 250 ms apart without sleeping.
    p->save_wait.clock = [&now] { return now; };
    constexpr int gap_ms = 250;
    QString typed;
    // Time of the oldest key not yet written, or -1 when all is saved. The cap is measured from
    // this key and not from the latest one.
    qint64 first_unsaved = -1;
    int saves = 0;
    // Thirteen keys fall at 0, 250 and so on up to 3000 ms, long enough for a stream without
    // pauses to reach the cap once.
    for (int k = 0; k < 13; ++k, now += gap_ms) {
        if (first_unsaved < 0) first_unsaved = now;
        // Yields the letters a to m, so each prefix differs and a stored draft shows exactly how
        // far typing had got.
        typed += QChar(u'a' + k);
        QTest::keyClicks(p->prompt_edit, typed.right(1));
        QVERIFY(p->save_pending());
        // The interval is the wait the page asked for. The remaining time would depend on how fast
        // the test machine runs.
        const int wait = p->save_timer().interval();
        // Checks when the write would happen, counted from the oldest unsaved key. With that key
        // at 0, a key at 500 ms that is given a 300 ms wait would be written at 800 ms, and 800
        // must not exceed the cap.
        QVERIFY2(now + wait - first_unsaved <= AI_IMAGE_DRAFT_SAVE_MAX_DELAY_MS,
                 qPrintable(QStringLiteral("key at %1 ms waits %2 ms").arg(now).arg(wait)));
        // A wait under 250 ms ends before the next key, so in real typing the timer would fire
        // here. The retrying compare turns the event loop until it does; a longer wait would be
        // restarted by the next key, so it is not let run.
        if (wait < gap_ms) {
            QTRY_COMPARE_WITH_TIMEOUT(p->storage().get_conversation(id).draft_text, typed, 10000);
            QVERIFY(!p->save_pending());
            ++saves;
            // The next key opens a new unsaved span with the full cap ahead of it.
            first_unsaved = -1;
        }
    }
    // One save proves that the cap works and also that it does not turn into a write for each key.
    QCOMPARE(saves, 1);
    // Letters typed after that save are written by the ordinary wait once the keys stop.
    QTRY_COMPARE_WITH_TIMEOUT(p->storage().get_conversation(id).draft_text, typed, 10000);
    QCOMPARE(p->prompt_edit->toPlainText(), typed);
}

// Follows one conversation through its life, checking the title in the store as well as on screen,
// and then empties the list to see what takes its place.
void TestAIImageChatWorkbench::new_rename_and_delete() {
    auto p = page();
    const QString first = *p->current_conversation_id();
    // A new conversation takes the defaults, not what the panel shows.
    p->aspect_ratio_combo->setCurrentText("3:4");
    const std::optional<QString> made = p->new_conversation();
    QVERIFY(made && *made != first);
    QCOMPARE(p->aspect_ratio_combo->currentText(), QString("1:1"));
    QCOMPARE(p->conversation_list->count(), 2);

    // A title of blanks counts as no title, so the old one stays.
    entered_title_ = "  ";
    p->prompt_rename_current_conversation();
    QCOMPARE(p->storage().get_conversation(*made).title, QString("新会话"));
    // Outer spaces are cut before the title is stored.
    entered_title_ = "  水桶包 ";
    p->prompt_rename_current_conversation();
    QCOMPARE(p->storage().get_conversation(*made).title, QString("水桶包"));
    QCOMPARE(p->current_conversation_label->text(), QString("当前会话：水桶包"));

    p->confirm_delete_current_conversation();
    // After the open conversation is deleted, the page moves to the one that remains.
    QCOMPARE(p->current_conversation_id(), std::optional<QString>(first));
    p->delete_conversation(first);
    // Deleting the only conversation opens a fresh one.
    QCOMPARE(p->conversation_list->count(), 1);
    QVERIFY(p->current_conversation_id() && *p->current_conversation_id() != first);
    QCOMPARE(p->current_conversation_label->text(), QString("当前会话：新会话"));
}

// Each row name is also the action the test compares against. The last one is handled by the
// closing else, so a new row without a branch of its own would delete the open conversation.
void TestAIImageChatWorkbench::the_list_follows_the_store_data() {
    QTest::addColumn<QString>("change");
    for (const char* change : {"switch", "rename another", "new", "delete another", "delete the open one"}) {
        QTest::newRow(change) << QString::fromLatin1(change);
    }
}

// Rows are reused as conversations move, appear and go: each row must show, carry and open the
// conversation now at its place.
void TestAIImageChatWorkbench::the_list_follows_the_store() {
    QFETCH(QString, change);
    {
        AIImageMemoryStore store(root());
        for (const char* title : {"托特包", "水桶包", "马鞍包"}) {
            // Three different titles make a row that kept its previous conversation's text show up
            // in the compare.
            store.rename_conversation(store.create_conversation(AIImageGenerationParameters{}.to_map()).id,
                                      QString::fromUtf8(title));
        }
        store.close();
    }
    auto p = page();
    // Flattens each row to one string with the id, the item's text and tip, the label's text and
    // tip, and the open mark. The item and its label hold the title separately, so either could go
    // stale alone.
    const auto shown = [&p] {
        QStringList rows;
        for (int row = 0; row < p->conversation_list->count(); ++row) {
            QListWidgetItem* item = p->conversation_list->item(row);
            auto* label = qobject_cast<_ConversationTitleLabel*>(p->conversation_list->itemWidget(item));
            // A row without its label becomes a readable mismatch in the compare instead of a null
            // pointer in the next statement.
            if (!label) return QStringList{QStringLiteral("row %1 has no title").arg(row)};
            rows << QStringList{item->data(Qt::UserRole).toString(), item->text(), item->toolTip(), label->text(),
                                label->toolTip(), label->is_current() ? "open" : ""}
                        .join('|');
        }
        return rows;
    };
    // Builds the same strings from the store, in the store's order. The fields must stay in step
    // with those in shown(). It reads the current id without a check, so a conversation has to be
    // open whenever it is called.
    const auto stored = [&p] {
        QStringList rows;
        for (const AIImageConversation& c : p->storage().list_conversations()) {
            const QString tip = c.title + QStringLiteral("\n更新：") + c.updated_at;
            rows << QStringList{c.id, c.title, tip, c.title, tip, c.id == *p->current_conversation_id() ? "open" : ""}
                        .join('|');
        }
        return rows;
    };
    QCOMPARE(shown(), stored());

    // Taken before the change, so the indexes below refer to the old order. Using entry 1 as
    // another conversation and the last as one to switch to presumes that the open one heads the
    // list.
    const QList<AIImageConversation> before = p->storage().list_conversations();
    const QString open = *p->current_conversation_id();
    if (change == "switch") {
        p->switch_conversation(before.last().id);
    } else if (change == "rename another") {
        p->rename_conversation(before[1].id, QStringLiteral("斜挎包"));
    } else if (change == "new") {
        QVERIFY(p->new_conversation());
    } else if (change == "delete another") {
        p->delete_conversation(before[1].id);
    } else {
        p->delete_conversation(open);
    }
    QCOMPARE(shown(), stored());
    // The selection must move with the open conversation; a row that merely kept its index could
    // now belong to a different one.
    QCOMPARE(p->conversation_list->currentItem()->data(Qt::UserRole).toString(), *p->current_conversation_id());

    // A plain click on the last row's title opens what that row shows now.
    QListWidgetItem* last = p->conversation_list->item(p->conversation_list->count() - 1);
    // Read before the click, because opening a conversation may rebuild or reorder the rows.
    const QString wanted = last->data(Qt::UserRole).toString();
    // Emits the label's own signal, the path a click takes. On a reused row this catches a handler
    // still tied to the conversation that the row showed earlier.
    emit qobject_cast<_ConversationTitleLabel*>(p->conversation_list->itemWidget(last))->activated();
    QCOMPARE(p->current_conversation_id(), std::optional<QString>(wanted));
    // Compared once more because the open mark has to leave the old row and appear on the new one.
    QCOMPARE(shown(), stored());
}

// Choosing too many files keeps what fits and says nothing, while pasting into a full list is
// refused with a message.
void TestAIImageChatWorkbench::six_files_give_five_then_paste_is_refused() {
    auto p = page();
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    chosen_files_.clear();
    // All six files have the same pixels, so five accepted references also show that equal
    // pictures are not merged into one.
    for (int i = 0; i < 6; ++i) chosen_files_ << write_png(dir_->filePath(QString("in/%1.png").arg(i)));
    p->choose_local_references();
    QCOMPARE(p->reference_paths().size(), MAX_REFERENCE_IMAGES);
    // The label is spelled out with its numbers, so this also pins the limit at 5.
    QCOMPARE(p->reference_count_label->text(), QString("参考图（5/5）"));
    QVERIFY(!p->add_reference_tile->isEnabled());
    QVERIFY(!p->add_local_button->isEnabled());
    // Each one is a managed copy inside the store's attachments.
    for (const QString& path : p->reference_paths()) QVERIFY(path.startsWith(p->storage().attachment_root()));
    QVERIFY(messages.isEmpty());

    QMimeData data;
    data.setImageData(QImage(8, 8, QImage::Format_RGB32));
    QVERIFY(p->paste_reference_from_clipboard(&data).isEmpty());
    QCOMPARE(messages_of(messages), QStringList{"最多只能添加 5 张参考图"});

    // Removing one gives the place back; the managed copy stays on disk.
    const QString removed = p->reference_paths().first();
    p->remove_reference(removed);
    QCOMPARE(p->reference_paths().size(), 4);
    QVERIFY(p->add_reference_tile->isEnabled());
    QVERIFY(QFileInfo::exists(removed));
}

// Only local files with an accepted suffix count, and a drop that adds nothing passes without a
// message.
void TestAIImageChatWorkbench::dropped_files_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("added");
    QTest::addColumn<QStringList>("messages");
    // The file written for this row holds PNG bytes, so it is the name that gets it turned away.
    QTest::newRow("gif") << "bag.gif" << 0 << QStringList{};
    QTest::newRow("capital suffix") << "BAG.PNG" << 1 << QStringList{"已添加 1 张参考图"};
    // The suffix is acceptable here, so this row gets past the name check and fails because there
    // is no file.
    QTest::newRow("missing file") << "missing.png" << 0 << QStringList{};
}

void TestAIImageChatWorkbench::dropped_files() {
    QFETCH(QString, name);
    QFETCH(int, added);
    QFETCH(QStringList, messages);
    const QString path = dir_->filePath("drop/" + name);
    if (!name.startsWith("missing")) write_png(path);
    auto p = page();
    QSignalSpy spy(p.get(), &AIImageChatWorkbench::status_message);
    QMimeData data;
    // The remote address goes along in each row and must never add a reference. In the capital
    // suffix row two URLs are dropped and the count is still 1.
    data.setUrls({QUrl::fromLocalFile(path), QUrl("https://example.com/remote.png")});
    QCOMPARE(p->handle_dropped_mime(&data).size(), added);
    QCOMPARE(p->reference_paths().size(), added);
    QCOMPARE(messages_of(spy), messages);
}

// A pasted image has no file of its own. It is first written to the page's temporary folder, then
// copied into the conversation's attachments, and the draft refers to the copy. That is why the
// folder can be removed at close without losing the reference.
void TestAIImageChatWorkbench::pasted_image_becomes_a_managed_copy() {
    auto p = page();
    QCOMPARE(p->temp_dir_path(), QString());  // made by the first paste
    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QMimeData data;
    data.setImageData(image);
    const QStringList added = p->paste_reference_from_clipboard(&data);
    QCOMPARE(added.size(), 1);
    const QString temp = p->temp_dir_path();
    const QString conversation_folder = QDir(p->storage().attachment_root()).filePath(*p->current_conversation_id());
    // The path holds the conversation id, so the copy belongs to this conversation's draft.
    QVERIFY2(added.first().startsWith(conversation_folder + "/draft-references/"), qPrintable(added.first()));
    QCOMPARE(p->reference_chip(added.first())->path, added.first());
    const QStringList pasted = QDir(temp).entryList({"pasted-*.png"}, QDir::Files);
    QCOMPARE(pasted.size(), 1);
    // The random part of the name, 32 hex digits, keeps one paste from overwriting another.
    QVERIFY(QRegularExpression("^pasted-[0-9a-f]{32}\\.png$").match(pasted.first()).hasMatch());
    // Decodes the managed copy, not the temporary file, to show that the picture came through both
    // steps at its full 30 by 20 size.
    QCOMPARE(decode_image(added.first()).size(), QSize(30, 20));

    p->close();
    QVERIFY(!QFileInfo::exists(temp));
    // The draft was saved on the way out.
    AIImageMemoryStore reopened(root());
    QCOMPARE(reopened.list_conversations().first().draft_references, added);
}

// Turning read-only on cancels the waiting save. Were the timer left running, it would try to
// write to a store that no longer accepts writes.
void TestAIImageChatWorkbench::read_only_drops_a_pending_save() {
    auto p = page();
    const QString id = *p->current_conversation_id();
    p->prompt_edit->setPlainText("unsaved");
    QVERIFY(p->save_pending());
    p->set_read_only(true);
    QVERIFY(!p->save_pending());
    QVERIFY(!p->storage().writable());
    // Lets events that are still queued run, so a late write would be caught by the draft check
    // that follows.
    QVERIFY(test::drain_events());
    QCOMPARE(p->storage().get_conversation(id).draft_text, QString());
    QVERIFY(!p->new_conversation_button->isEnabled());
    QVERIFY(!p->read_only_label->isHidden());

    // The window repeats its flag; writable again, everything comes back.
    p->set_read_only(false);
    // The repeated call must change nothing, since the same flag can be set more than once in a
    // row.
    p->set_read_only(false);
    QVERIFY(p->storage().writable());
    QVERIFY(p->new_conversation_button->isEnabled());
    QVERIFY(p->send_button->isEnabled());
    QVERIFY(p->read_only_label->isHidden());
}

// The first close writes the waiting draft and stops the timer; a further close has to find
// nothing left to do.
void TestAIImageChatWorkbench::second_close_does_nothing() {
    auto p = page();
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    p->prompt_edit->setPlainText("kept at close");
    p->close();
    QVERIFY(p->closed());
    QVERIFY(!p->save_pending());
    p->close();
    // A second save would have hit the closed store and said so.
    QVERIFY(messages.isEmpty());
    AIImageMemoryStore reopened(root());
    QCOMPARE(reopened.list_conversations().first().draft_text, QString("kept at close"));
}

// The saved name is matched without regard to case or outer spaces. An unknown name behaves as if
// nothing were saved, so the key decides. A saved mock wins over an existing key, and the notice
// is due only when Gemini was asked for and has no key.
void TestAIImageChatWorkbench::provider_restore_data() {
    QTest::addColumn<QVariant>("saved");
    QTest::addColumn<bool>("with_key");
    QTest::addColumn<bool>("gemini");
    QTest::addColumn<int>("notices");
    QTest::newRow("padded, key") << QVariant(" Gemini ") << true << true << 0;
    QTest::newRow("capitals, no key") << QVariant("GEMINI") << false << false << 1;
    QTest::newRow("unknown, key") << QVariant("openai") << true << true << 0;
    QTest::newRow("mock, key") << QVariant("mock") << true << false << 0;
}

void TestAIImageChatWorkbench::provider_restore() {
    QFETCH(QVariant, saved);
    QFETCH(bool, with_key);
    QFETCH(bool, gemini);
    QFETCH(int, notices);
    // Must be written before the page is built, because the provider is restored during
    // construction.
    settings_->setValue(AI_IMAGE_PROVIDER_SETTING, saved);
    auto p = page(with_key);
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    QCOMPARE(p->provider() == p->gemini_provider(), gemini);
    QCOMPARE(p->provider_combo->currentData().toString(), gemini ? GEMINI_PROVIDER_ID : LOCAL_DEMO_PROVIDER_ID);
    QCOMPARE(p->quota_notice_label->isHidden(), !gemini);
    QCOMPARE(p->test_button->isEnabled(), gemini);
    // The notice comes one turn later, and later shows do not repeat it.
    QCOMPARE(messages.size(), 0);
    QCoreApplication::processEvents();
    p->show();
    p->hide();
    p->show();
    QCoreApplication::processEvents();
    // Builds a list with the message repeated as often as the row expects: 0 gives an empty list,
    // 1 gives a single notice even after two shows.
    QCOMPARE(messages_of(messages), QStringList(notices, GEMINI_FALLBACK_MESSAGE));
    // The saved text is left exactly as it was, padding and capitals included; restoring does not
    // tidy it up.
    QCOMPARE(settings_->value(AI_IMAGE_PROVIDER_SETTING), saved);
}

// The saved choice and the provider in use may differ. Without a key the choice is kept, the page
// works with the demo provider, and the choice takes effect once a key exists.
void TestAIImageChatWorkbench::choosing_gemini_without_key() {
    auto p = page(false);
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    // Changing the index makes the combo box emit its change signal, so this runs the page's
    // handler as a user's choice would.
    p->provider_combo->setCurrentIndex(p->provider_combo->findData(GEMINI_PROVIDER_ID));
    QCOMPARE(settings_->value(AI_IMAGE_PROVIDER_SETTING).toString(), GEMINI_PROVIDER_ID);
    QCOMPARE(p->provider(), p->mock_provider());
    // The combo box goes back to the demo entry, yet the setting checked above still names Gemini:
    // the fallback must not be saved as if the user had chosen it.
    QCOMPARE(p->provider_combo->currentData().toString(), LOCAL_DEMO_PROVIDER_ID);
    QCOMPARE(messages_of(messages), QStringList{GEMINI_FALLBACK_MESSAGE});
    QVERIFY(p->provider_fallback_active());

    // Once a key exists, the restore honours the stored choice.
    p->credential_store()->save_key(KEY);
    p->refresh_provider_status();
    QCOMPARE(p->provider(), p->gemini_provider());
    QCOMPARE(combo_texts(p->model_combo), QStringList({"快速", "高品质"}));
    QVERIFY(p->provider_status_label->text().startsWith("Gemini · 真实 API · Key：已配置（"));
    QVERIFY(!p->provider_status_label->text().contains(KEY));
    p->provider_combo->setCurrentIndex(p->provider_combo->findData(LOCAL_DEMO_PROVIDER_ID));
    QCOMPARE(combo_texts(p->model_combo), QStringList{LOCAL_DEMO_MODEL});
    // Still the one notice from the fallback; neither the restore nor the deliberate return to the
    // demo adds another.
    QCOMPARE(messages.size(), 1);
}

// Without a key there is nothing to wait for: the start message and the failure are both out when
// the call returns, and the button is usable again.
void TestAIImageChatWorkbench::connection_test_without_key_answers_at_once() {
    auto p = page(true);
    QCOMPARE(p->provider(), p->gemini_provider());
    // Cleared only after the page has settled on Gemini. Built without a key, it would have fallen
    // back to the demo provider and this path would not be reached.
    p->credential_store()->clear_key();
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    p->test_connection();
    QVERIFY(!p->connection_testing());
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0][0].toString(), QString("正在测试 Gemini Key 与模型连接，不会生成图片…"));
    // Only the fixed beginning is compared, as the reason after it is worded elsewhere.
    QVERIFY2(messages[1][0].toString().startsWith("Gemini 连接失败："), qPrintable(messages[1][0].toString()));
    QVERIFY(p->test_button->isEnabled());
    QCOMPARE(p->test_button->text(), QString("测试连接"));
}

// Each row stores one field and names the value the panel must report for it. An invalid variant
// stands for no seed, which is not the same as seed 0.
void TestAIImageChatWorkbench::stored_parameters_data() {
    QTest::addColumn<bool>("with_key");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("seed none") << false << QByteArray(R"({"seed":null})") << "seed" << QVariant();
    QTest::newRow("seed zero") << false << QByteArray(R"({"seed":0})") << "seed" << QVariant(0);
    // A fractional seed is dropped altogether, not rounded to 1 or 2.
    QTest::newRow("seed not whole") << false << QByteArray(R"({"seed":1.5})") << "seed" << QVariant();
    QTest::newRow("temperature 0.37") << false << QByteArray(R"({"temperature":0.37})") << "temperature"
                                      << QVariant(0.37);
    // Out of range is pulled to the nearest limit, here 1.5 to 1.0.
    QTest::newRow("temperature 1.5") << false << QByteArray(R"({"temperature":1.5})") << "temperature"
                                     << QVariant(1.0);
    // An unsupported count goes back to 1. It neither keeps the 2 set beforehand nor moves up to
    // 4, which the next row shows to be valid.
    QTest::newRow("count 3") << false << QByteArray(R"({"generation_count":3})") << "generation_count"
                             << QVariant(1);
    QTest::newRow("count 4") << false << QByteArray(R"({"generation_count":4})") << "generation_count"
                             << QVariant(4);
    // An unknown strength becomes the middle one and does not stay at the high setting applied
    // first.
    QTest::newRow("unknown strength") << false << QByteArray(R"({"reference_strength":"极高"})")
                                      << "reference_strength" << QVariant("中");
    // A conversation made with the demo provider names a model that Gemini does not offer, so the
    // fast model is taken instead.
    QTest::newRow("demo model under gemini") << true << QByteArray(R"({"model":"本地演示模型"})") << "model"
                                             << QVariant(GEMINI_FAST_MODEL);
    QTest::newRow("quality tier") << true << QByteArray(R"({"model":"gemini-3-pro-image"})") << "model"
                                  << QVariant(GEMINI_QUALITY_MODEL);
    QTest::newRow("long output clamped") << false << QByteArray(R"({"output_length":99999})") << "output_length"
                                         << QVariant(4096);
}

// Applies a stored map to the panel and reads it back through the controls, so both directions are
// covered. Only the field named by the row is compared.
void TestAIImageChatWorkbench::stored_parameters() {
    QFETCH(bool, with_key);
    QFETCH(QByteArray, stored);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);
    auto p = page(with_key);
    // Something else first, so that the stored value has to move the control.
    p->_apply_parameters(Json{{"seed", 7}, {"temperature", 0.5}, {"generation_count", 2}, {"output_length", 512},
                              {"reference_strength", "高"}, {"model", "gemini-3-pro-image"}});
    p->_apply_parameters(parse_json(stored));
    const AIImageGenerationParameters parameters = p->current_parameters();
    QVariant actual;
    // The seed is optional and must be tested before it is read; the cast makes it the same type
    // as the expected variant.
    if (field == "seed") actual = parameters.seed ? QVariant(int(*parameters.seed)) : QVariant();
    if (field == "temperature") actual = parameters.temperature;
    if (field == "generation_count") actual = parameters.generation_count;
    if (field == "reference_strength") actual = parameters.reference_strength;
    if (field == "model") actual = parameters.model;
    if (field == "output_length") actual = parameters.output_length;
    QCOMPARE(actual, expected);
    // The spin box has to show the lack of a seed as a word, so that it cannot be mistaken for a
    // number.
    if (field == "seed" && !expected.isValid()) QCOMPARE(p->seed_spin->text(), QString("随机"));
    if (field == "temperature") {
        // The slider works in hundredths: 0.37 must stand at 37 with the label 0.37, and 1.5,
        // limited to 1.0, at 100 with the label 1.00. Rounding covers products that fall just
        // beside a whole number.
        QCOMPARE(p->temperature_slider->value(), qRound(expected.toDouble() * 100));
        QCOMPARE(p->temperature_value_label->text(), QString::number(expected.toDouble(), 'f', 2));
    }
}

// When the store refuses to write, the page reports it and stays where it is, because moving on
// would drop the only copy of the text.
void TestAIImageChatWorkbench::store_error_keeps_the_conversation() {
    // Declared before the page, which uses it without owning it, so it is destroyed after the
    // page.
    AIImageMemoryStore store(root());
    const QString other = store.create_conversation(AIImageGenerationParameters{}.to_map()).id;
    const QString open = store.create_conversation(AIImageGenerationParameters{}.to_map()).id;
    auto p = page(false, false, &store);
    QCOMPARE(p->current_conversation_id(), std::optional<QString>(open));
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    p->prompt_edit->setPlainText("must not be lost");
    // The store refuses writes behind the page's back (a lost permission, a full disk).
    store.set_writable(false);

    // Switching has to save the open draft first. That save fails, so the switch is given up
    // before the editor is overwritten.
    p->switch_conversation(other);
    QCOMPARE(p->current_conversation_id(), std::optional<QString>(open));
    QCOMPARE(p->prompt_edit->toPlainText(), QString("must not be lost"));
    // The selection must also be back on the open conversation, or the list would point at one
    // that the editor does not show.
    QCOMPARE(p->conversation_list->currentItem()->data(Qt::UserRole).toString(), open);
    QCOMPARE(messages_of(messages), QStringList{AI_IMAGE_MEMORY_READ_ONLY_MESSAGE});

    // The timer's save reports the same way instead of ending the program.
    p->prompt_edit->setPlainText("still here");
    // Waits for the save timer to run out in real time; its failure adds the second message.
    QTRY_COMPARE(messages.size(), 2);
    // Creating, renaming and deleting run into the same refusal and must leave the open
    // conversation as it is.
    QVERIFY(!p->new_conversation());
    p->rename_conversation(open, "x");
    p->delete_conversation(open);
    QCOMPARE(p->current_conversation_id(), std::optional<QString>(open));

    // A close goes on although its save fails; the page never closes a store it was given.
    p->close();
    QVERIFY(p->closed());
    // The list can still be read after the page has closed, which shows that the store was left
    // open for its owner.
    QVERIFY(p->storage().list_conversations().size() == 2);
    store.set_writable(true);
    // The draft is still empty, so no refused write was kept back and carried out once writing was
    // allowed again.
    QCOMPARE(store.get_conversation(open).draft_text, QString());
}

// With gateway providers the page leaves the choice of model to the server and needs no Gemini
// key, so the controls for model, key and quota are fixed or hidden. The rest checks that a test
// of the connection runs in the background and reports a bad answer.
void TestAIImageChatWorkbench::gateway_mode() {
    FakeHttpServer server;
    auto auth = std::make_shared<DesktopAuthClient>(CommercialClientConfig(QStringLiteral("test"), server.base()),
                                                    std::make_shared<MemorySecureCredentialStore>());
    // Puts a session in place directly, so the client can make its call without going through a
    // login.
    auth->replace_tokens(Json{{"access_token", std::string(40, 'a')},
                              {"refresh_token", std::string(40, 'r')},
                              {"access_expires_in", 900}});
    auto client = std::make_shared<CommercialAIClient>(auth);
    // Plain pointers because the page becomes the owner; the parent check below confirms this for
    // the demo provider.
    auto* demo = new CommercialImageProvider(client, LOCAL_DEMO_PROVIDER_ID);
    auto* gemini = new CommercialImageProvider(client, GEMINI_PROVIDER_ID);
    settings_->setValue(AI_IMAGE_PROVIDER_SETTING, "gemini");
    auto p = page(false, false, nullptr, demo, gemini);
    QSignalSpy messages(p.get(), &AIImageChatWorkbench::status_message);
    QCoreApplication::processEvents();
    QCOMPARE(demo->parent(), p.get());
    QVERIFY(p->cloud_mode());
    QCOMPARE(p->provider(), p->mock_provider());
    QCOMPARE(combo_texts(p->provider_combo), QStringList{"栖木商业 AI Gateway"});
    QVERIFY(!p->provider_combo->isEnabled());
    QCOMPARE(combo_texts(p->model_combo), QStringList{"服务端选择"});
    // The text shown in the model box is only a label. The parameters must carry an empty model
    // and not send that label on as a name.
    QCOMPARE(p->current_parameters().model, QString());
    QCOMPARE(p->provider_status_label->text(), QString("栖木商业 AI Gateway · 消耗账号 AI 算力"));
    QVERIFY(p->quota_notice_label->isHidden());
    QVERIFY(p->key_button->isHidden());
    QVERIFY(p->test_button->isEnabled());
    // Gateway mode ignores the saved provider but must not overwrite it.
    QCOMPARE(settings_->value(AI_IMAGE_PROVIDER_SETTING).toString(), QString("gemini"));
    // No fallback notice although "gemini" is saved and no key exists.
    QVERIFY(messages.isEmpty());

    // An empty object is a successful reply and valid JSON, yet no usable catalogue. The failure
    // therefore comes from checking the content and not from the transport.
    server.on("GET", "/ai/catalog", FakeResponse::json(200, "{}"));
    p->test_connection();
    // Unlike the case without a key, the call returns while the request is still under way, so the
    // busy state can be seen here before the event loop turns.
    QVERIFY(p->connection_testing());
    QCOMPARE(p->test_button->text(), QString("测试中…"));
    // Turns the event loop until the reply has been handled: one message for the start, one for
    // the result.
    QTRY_COMPARE(messages.size(), 2);
    QCOMPARE(messages[0][0].toString(), QString("正在检查栖木商业 AI Gateway 可用性……"));
    QCOMPARE(messages[1][0].toString(), QString("栖木商业 AI Gateway 连接失败：AI 模型目录响应无效。"));
    QVERIFY(p->test_button->isEnabled());
    p->close();
}

// Creates the application object that widgets need and runs the private slots as tests. The class
// with Q_OBJECT is defined in this source file, so the generated moc code has to be included after
// it.
QTEST_MAIN(TestAIImageChatWorkbench)
#include "tst_ai_image_chat_workbench.moc"
