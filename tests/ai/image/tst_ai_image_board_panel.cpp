/*
 * Drives the board's AI image panel through its public calls and widgets, and checks the
 * references it holds, the tasks it hands to a provider and the notices it emits. Most tests use
 * make(), which puts scripted providers behind the panel; these record a task and stay silent
 * until the test calls answer() or fail(), so the state during a run can be inspected. Signal
 * spies are attached after the setup steps whose notices should not count. One test goes the whole
 * way with the real editor and the demo service, and another counts reads of the key store.
 * Settings and pictures live in a temporary folder made anew for each test.
 */
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "../../boards/board_page_fixture.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/gemini_image_provider.h"
#include "ai/image/inspiration_ai_panel.h"
#include "ai/image/mock_image_service.h"
#include "ai/services/gemini_credentials.h"
#include "core/image_codec.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace qimu;

namespace {

const QString KEY = QStringLiteral("AIzaSyTESTKEY0123456789abcdefXYZ");

// Builds a key store over memory, so the tests leave the system's own key ring alone. The flag
// decides whether a key is already saved, which in turn decides whether the panel can stay on
// Gemini.
std::shared_ptr<GeminiCredentialStore> key_store(bool with_key) {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    auto backend = std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);
    auto store = std::make_shared<GeminiCredentialStore>(backend, QHash<QString, QString>{});
    if (with_key) store->save_key(KEY);
    return store;
}

// A provider that records what it is asked and answers only when the test says so.
class ScriptedProvider : public AIImageProvider {
public:
    explicit ScriptedProvider(const QString& id) : AIImageProvider(id) {}
    struct Call {
        QString method;
        AIImageGenerationTask task;
    };
    // Tasks are kept as copies in call order. A test can therefore answer an earlier task after
    // the panel has cancelled it or started another.
    QList<Call> calls;
    QStringList cancelled;
    QStringList tested_models;
    int shutdowns = 0;

    void generate_images(const AIImageGenerationTask& task) override { calls.append({"generate", task}); }
    void edit_images(const AIImageGenerationTask& task) override { calls.append({"edit", task}); }
    void continue_from_image(const AIImageGenerationTask& task) override { calls.append({"continue", task}); }
    // A cancel without a task id is kept as an empty string, so the size of the list still counts
    // it.
    void cancel(const std::optional<QString>& task_id) override { cancelled << task_id.value_or(QString()); }
    bool offers_connection_test() const override { return true; }
    void test_connection(const QString& model) override { tested_models << model; }
    void shutdown() override { ++shutdowns; }

    // Finishes a recorded task with the given number of blue pictures. The default index of -1
    // takes the latest call, so with two calls it picks index 1, while index 0 reaches back to the
    // first. At least one call must have been recorded.
    void answer(int count, int index = -1) {
        const AIImageGenerationTask task = calls.at(index < 0 ? calls.size() - 1 : index).task;
        AIImageGenerationResults results;
        for (int i = 0; i < count; ++i) {
            AIImageGenerationResult result;
            // Each picture gets its own id but carries the task's id, which ties it to the run
            // that asked for it.
            result.id = new_ai_image_id();
            result.task_id = task.id;
            result.image = QImage(30, 20, QImage::Format_RGB32);
            result.image.fill(Qt::blue);
            result.provider = provider_id();
            results << result;
        }
        emit generation_finished(task, results);
    }
    // Fails a recorded task, with the same index rule as answer(). Passing 0 after a second start
    // plays a late failure of the first run.
    void fail(const QString& message, int index = -1) {
        emit generation_failed(calls.at(index < 0 ? calls.size() - 1 : index).task, message);
    }
};

// Counts how often the key ring is asked.
class CountingBackend : public CredentialBackend {
public:
    // Both the availability question and the read add to this count, so zero means that the
    // backend was not even asked whether it is there.
    int reads = 0;
    bool available() override {
        ++reads;
        return true;
    }
    std::optional<QString> read() override {
        ++reads;
        return KEY;
    }
    void write(const QString&) override {}
    bool remove() override { return false; }
};

// Takes the first argument of every recorded emission, which for status_message is the text shown
// to the user. Comparing the whole list also checks the order and catches extra notices.
QStringList texts(const QSignalSpy& spy) {
    QStringList out;
    for (const auto& call : spy) out << call.at(0).toString();
    return out;
}

}  // namespace

// The fixture keeps one panel at a time, with its settings and its folder. The pointers to the
// providers give a test access to what the panel asked of them.
class TestBoardAIPanel : public QObject {
    Q_OBJECT

private slots:
    void init() {
        // Qt Test runs this before every test function and every data row, so a provider choice
        // saved by one row cannot reach the next.
        dir_ = std::make_unique<QTemporaryDir>();
        settings_ = std::make_unique<QSettings>(dir_->filePath("settings.ini"), QSettings::IniFormat);
    }
    void cleanup() {
        // The order matters: the panel holds a plain pointer to the settings, and the settings
        // write pending values to a file in the folder when they are destroyed.
        panel_.reset();
        settings_.reset();
        dir_.reset();
    }

    void selection_sets_mode_and_references_data();
    void selection_sets_mode_and_references();
    void removed_selected_chip_stays_hidden_for_the_same_selection();
    void selected_images_come_before_manual_ones();
    void pinning_data();
    void pinning();
    void a_batch_stops_at_five();
    void unusable_files_are_named();
    void modes_call_the_provider_data();
    void modes_call_the_provider();
    void start_refusals_data();
    void start_refusals();
    void vanished_reference_is_dropped_before_the_start();
    void stale_answers_are_ignored();
    void losing_write_access_cancels_the_run();
    void failure_names_the_provider();
    void gemini_without_key_falls_back_to_the_demo();
    void connection_test_shows_the_provider_text();
    void pasted_picture_lives_in_the_panel_folder();
    void read_only_panel_refuses_changes();
    void demo_results_land_beside_the_selection();
    void a_deferred_panel_reads_the_key_when_shown();
    void prompt_keys_data();
    void prompt_keys();

private:
    // Writes a small valid PNG into the test's folder and returns its path. Using a name twice
    // overwrites the first file.
    QString png(const QString& name, QColor colour = Qt::red) {
        QImage image(24, 16, QImage::Format_RGB32);
        image.fill(colour);
        return test::write_file(dir_->filePath(name), encode_png(image));
    }
    // Makes references as a selection of cards would give them, with ids from card0 upwards and a
    // real file behind each. The same count gives the same ids and paths again.
    QList<BoardAIReference> selection(int count) {
        QList<BoardAIReference> out;
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("card%1").arg(i);
            out << BoardAIReference{png(id + ".png"), id, QStringLiteral("卡片%1").arg(i)};
        }
        return out;
    }
    // A panel on board "b1" (token 1) with scripted providers.
    InspirationAIPanel& make(bool with_key = false, bool read_only = false) {
        // A second make() in one test replaces these pointers and then destroys the old panel, so
        // a panel reference from the first call must not be used after it.
        demo_ = new ScriptedProvider(LOCAL_DEMO_PROVIDER_ID);
        gemini_ = new ScriptedProvider(GEMINI_PROVIDER_ID);
        panel_ = std::make_unique<InspirationAIPanel>(demo_, gemini_, key_store(with_key), settings_.get(), nullptr,
                                                      read_only);
        // The board id and the token together name the editing session. Tests pass another token
        // to play a board that was opened again.
        panel_->set_board_context(QStringLiteral("b1"), true, 1);
        return *panel_;
    }

    // Members are destroyed in reverse order, so this declaration order gives the same sequence as
    // cleanup(): panel, settings, folder.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QSettings> settings_;
    std::unique_ptr<InspirationAIPanel> panel_;
    ScriptedProvider* demo_ = nullptr;
    ScriptedProvider* gemini_ = nullptr;
};

// The size of the selection picks the mode: none generates, one edits, two or more make variants.
// Seven images exceed the limit, so five are kept and the notice names both numbers.
void TestBoardAIPanel::selection_sets_mode_and_references_data() {
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("references");
    QTest::addColumn<QString>("notice");
    QTest::newRow("none") << 0 << AI_MODE_GENERATE << 0 << QString();
    QTest::newRow("one") << 1 << AI_MODE_EDIT << 1 << QString();
    QTest::newRow("two") << 2 << AI_MODE_VARIANTS << 2 << QString();
    QTest::newRow("five") << 5 << AI_MODE_VARIANTS << 5 << QString();
    QTest::newRow("seven") << 7 << AI_MODE_VARIANTS << 5
                           << QStringLiteral("已选择 7 张图片，参考图最多 5 张；本次只采用前 5 张。");
}

void TestBoardAIPanel::selection_sets_mode_and_references() {
    QFETCH(int, selected);
    QFETCH(QString, mode);
    QFETCH(int, references);
    QFETCH(QString, notice);
    InspirationAIPanel& panel = make();
    panel.set_mode(AI_MODE_EDIT);  // the selection overrides an earlier choice
    // Attached after set_mode(), so the list holds what the selection itself causes and nothing
    // else.
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    const QList<BoardAIReference> refs = selection(selected);
    panel.sync_selected_references(refs);
    QCOMPARE(panel.mode(), mode);
    QCOMPARE(panel.reference_paths().size(), references);
    if (references > 0) QCOMPARE(panel.reference_paths().first(), refs.first().path);
    QCOMPARE(panel.reference_count_label->text(), QStringLiteral("参考图 %1/5").arg(references));
    QCOMPARE(texts(notices), notice.isEmpty() ? QStringList() : QStringList{notice});
    // The buttons carry their mode as a property. Checking all of them shows that the old choice
    // was released as well as the new one set.
    for (QPushButton* button : panel.mode_buttons)
        QCOMPARE(button->isChecked(), button->property("mode").toString() == mode);
    // Adding from disk is possible while a place is free: open with two references, closed with
    // five, and closed with seven selected because five were taken.
    QCOMPARE(panel.local_button->isEnabled(), references < 5);
}

void TestBoardAIPanel::removed_selected_chip_stays_hidden_for_the_same_selection() {
    InspirationAIPanel& panel = make();
    const QList<BoardAIReference> refs = selection(3);
    panel.sync_selected_references(refs);
    // Removing the chip does not deselect the card on the board. The panel remembers the card's id
    // as suppressed, and that is what the following syncs test.
    panel.remove_reference(refs.at(1).path);
    const QStringList without{refs.at(0).path, refs.at(2).path};
    QCOMPARE(panel.reference_paths(), without);
    // The same ids in the same order: still hidden.
    panel.sync_selected_references(refs);
    QCOMPARE(panel.reference_paths(), without);
    // Another selection, the empty one included, clears every suppression.
    panel.sync_selected_references({});
    // Had the suppression outlived the empty selection, the next sync would bring back two
    // references and not three.
    QVERIFY(panel.suppressed_ids().isEmpty());
    panel.sync_selected_references(refs);
    QCOMPARE(panel.reference_paths().size(), 3);
}

void TestBoardAIPanel::selected_images_come_before_manual_ones() {
    InspirationAIPanel& panel = make();
    const QStringList manual{png("m1.png"), png("m2.png"), png("m3.png")};
    // The call returns the paths it really added, here all three.
    QCOMPARE(panel.add_reference_paths(manual), manual);
    const QList<BoardAIReference> refs = selection(4);
    panel.sync_selected_references(refs);
    QStringList expected;
    for (const BoardAIReference& reference : refs) expected << reference.path;
    // Four selected and three manual images make seven for five places. The selected ones go
    // first, which leaves room for one manual image; the other two are held back, not forgotten.
    QCOMPARE(panel.reference_paths(), expected + QStringList{manual.first()});
    // For a selected image the origin is the id of its card; a manual image has none and gives an
    // empty string.
    QCOMPARE(panel.reference_origin(expected.first()), QStringLiteral("card0"));
    QCOMPARE(panel.reference_origin(manual.first()), QString());
    QCOMPARE(panel.reference_chip(expected.first())->name_label->text(), QStringLiteral("卡片0"));
    // The others come back when the selection shrinks.
    panel.sync_selected_references(refs.mid(0, 1));
    // One selected image and three manual ones make four, so nothing has to be held back any more.
    QCOMPARE(panel.reference_paths(), QStringList{expected.first()} + manual);
}

void TestBoardAIPanel::pinning_data() {
    QTest::addColumn<int>("already");
    QTest::addColumn<bool>("again");  // pin one of the references in effect instead of a new one
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("notice");
    // Pinning an image that is already in effect succeeds without a notice and without a second
    // entry.
    QTest::newRow("twice") << 1 << true << true << QString();
    QTest::newRow("sixth") << 5 << false << false << QStringLiteral("参考图最多只能添加 5 张");
    QTest::newRow("fifth") << 4 << false << true << QString();
}

void TestBoardAIPanel::pinning() {
    QFETCH(int, already);
    QFETCH(bool, again);
    QFETCH(bool, result);
    QFETCH(QString, notice);
    InspirationAIPanel& panel = make();
    QStringList paths;
    for (int i = 0; i < already; ++i) {
        // Fills the panel up to the starting count, and each of these pins must succeed for the
        // row to mean anything.
        paths << png(QStringLiteral("p%1.png").arg(i));
        QVERIFY(panel.pin_reference(paths.last()));
    }
    // Attached after the filling, so notices from the earlier pins are not counted.
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    const QString target = again ? paths.first() : png("new.png");
    QCOMPARE(panel.pin_reference(target), result);
    QCOMPARE(texts(notices), notice.isEmpty() ? QStringList() : QStringList{notice});
    // The count grows only when a new image was accepted: "fifth" goes from 4 to 5, "sixth" stays
    // at 5 and "twice" stays at 1.
    QCOMPARE(panel.reference_paths().size(), std::min(5, already + (result && !again ? 1 : 0)));
}

void TestBoardAIPanel::a_batch_stops_at_five() {
    InspirationAIPanel& panel = make();
    panel.add_reference_paths({png("a.png"), png("b.png")});
    QStringList batch;
    for (int i = 0; i < 7; ++i) batch << png(QStringLiteral("batch%1.png").arg(i));
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    // Two places are taken, so of seven files the first three are accepted. The returned list
    // tells the caller which ones they were.
    QCOMPARE(panel.add_reference_paths(batch), batch.mid(0, 3));
    QCOMPARE(panel.reference_paths().size(), 5);
    // The notice gives the number really added, 3, and not the 7 that were offered.
    QCOMPARE(texts(notices), QStringList{QStringLiteral("已添加 3 张参考图")});
    QVERIFY(!panel.local_button->isEnabled());
    QVERIFY(!panel.library_button->isEnabled());
}

void TestBoardAIPanel::unusable_files_are_named() {
    InspirationAIPanel& panel = make();
    // The ending is right but the content is no picture, so a check of the file name alone would
    // let it through.
    const QString fake = test::write_file(dir_->filePath("fake.png"), "not a picture");
    const QString text = test::write_file(dir_->filePath("notes.txt"), "hello");
    const QString missing = dir_->filePath("gone.jpg");
    const QString other = test::write_file(dir_->filePath("other.webp"), "nope");
    const QString good = png("good.png");
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    QCOMPARE(panel.add_reference_paths({fake, text, good, missing, other}), QStringList{good});
    // Four of the five files are unusable, but the notice names the first three in the order
    // given, so other.webp is missing from it. The rejected files are reported before the added
    // one.
    QCOMPARE(texts(notices), (QStringList{QStringLiteral("已忽略无效参考图：fake.png、notes.txt、gone.jpg"),
                                          QStringLiteral("已添加 1 张参考图")}));
    // A single pin has its own message for a file that cannot be read, unlike the summary for a
    // batch.
    notices.clear();
    QVERIFY(!panel.pin_reference(missing));
    QCOMPARE(texts(notices), QStringList{QStringLiteral("参考图不存在或无法读取：gone.jpg")});
}

// The base column tells whether the task must name a base image. Editing and variants start from
// one; plain generation does not, even when references are present.
void TestBoardAIPanel::modes_call_the_provider_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("base");
    QTest::newRow("generate") << AI_MODE_GENERATE << "generate" << false;
    QTest::newRow("edit") << AI_MODE_EDIT << "edit" << true;
    QTest::newRow("variants") << AI_MODE_VARIANTS << "continue" << true;
}

void TestBoardAIPanel::modes_call_the_provider() {
    QFETCH(QString, mode);
    QFETCH(QString, method);
    QFETCH(bool, base);
    InspirationAIPanel& panel = make();
    const QList<BoardAIReference> refs = selection(2);
    panel.sync_selected_references(refs);
    // Set after the sync, because two selected images would otherwise put the panel into variants
    // mode.
    panel.set_mode(mode);
    // The spaces around the prompt must be gone in the task, which is checked below.
    panel.prompt_edit->setPlainText(QStringLiteral("  红色托特包  "));
    // The second entry of each box is chosen, and the task must then show a count of 2 and an
    // output length of 1536.
    panel.count_combo->setCurrentIndex(1);
    panel.quality_combo->setCurrentIndex(1);
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    panel.start_generation();
    QCOMPARE(demo_->calls.size(), 1);
    const ScriptedProvider::Call call = demo_->calls.first();
    QCOMPARE(call.method, method);
    QCOMPARE(call.task.prompt, QStringLiteral("红色托特包"));
    QCOMPARE(call.task.reference_images, (QStringList{refs.at(0).path, refs.at(1).path}));
    // The base image is the first reference. It also stays in the list of references and is not
    // taken out of it.
    QCOMPARE(call.task.selected_base_image, base ? std::optional<QString>(refs.at(0).path) : std::nullopt);
    // The length of a UUID written with hyphens and without braces: 32 digits and 4 hyphens.
    QCOMPARE(call.task.id.size(), 36);
    // The time must carry its UTC offset in this form, not a trailing Z.
    QVERIFY(call.task.created_at.endsWith(QStringLiteral("+00:00")));
    QCOMPARE(call.task.parameters.model, LOCAL_DEMO_MODEL);
    QCOMPARE(call.task.parameters.generation_count, 2);
    QCOMPARE(call.task.parameters.output_length, 1536);
    QCOMPARE(call.task.parameters.style, QStringLiteral("产品效果图"));
    QCOMPARE(texts(notices), QStringList{QStringLiteral("正在通过 本地演示 生成图片…")});
    QVERIFY(panel.running());
    QCOMPARE(panel.generate_button->text(), QStringLiteral("生成中…"));
    QVERIFY(!panel.generate_button->isEnabled());
    // The provider is locked during a run, so the answer comes from the one that was asked.
    QVERIFY(!panel.provider_combo->isEnabled());
    // A second start while running does nothing.
    panel.start_generation();
    QCOMPARE(demo_->calls.size(), 1);

    QSignalSpy ready(&panel, &BoardAIPanel::generation_ready);
    // The scripted answer is emitted directly, so the panel's own signal can be checked on the
    // next line without waiting.
    demo_->answer(2);
    QCOMPARE(ready.size(), 1);
    // The signal carries plain variant maps in the order task, results, context.
    const QVariantMap task = ready.first().at(0).toMap();
    const QVariantList results = ready.first().at(1).toList();
    const QVariantMap context = ready.first().at(2).toMap();
    QCOMPARE(task.value("id").toString(), call.task.id);
    QCOMPARE(task.value("generation_count").toInt(), 2);
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.first().toMap().value("task_id").toString(), call.task.id);
    QVERIFY(!results.first().toMap().value("image").value<QImage>().isNull());
    QCOMPARE(context.value("board_id").toString(), QStringLiteral("b1"));
    // The context repeats the board, token, mode and selection of the run, so a receiver can tell
    // which editing session the pictures belong to.
    QCOMPARE(context.value("session_token").toInt(), 1);
    QCOMPARE(context.value("mode").toString(), mode);
    QCOMPARE(context.value("selected_item_ids").toStringList(), (QStringList{"card0", "card1"}));
    QCOMPARE(context.value("reference_count").toInt(), 2);
    // The answer ends the run, and the button takes its normal text again.
    QVERIFY(!panel.running());
    QCOMPARE(panel.generate_button->text(), QStringLiteral("生成"));
}

// The setup column is a keyword that start_refusals() turns into actions. A new row therefore
// needs its own branch there, unless the default panel with a prompt is what it wants.
void TestBoardAIPanel::start_refusals_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("notice");
    QTest::newRow("no board") << "no board"
                              << "当前权限不允许在灵感板中生成图片";
    QTest::newRow("board read-only") << "read-only board"
                                     << "当前权限不允许在灵感板中生成图片";
    QTest::newRow("nothing to send") << "empty"
                                     << "请输入提示词或添加至少一张参考图";
    QTest::newRow("gemini without key") << "gemini"
                                        << "未配置 Gemini API Key，请点击“配置 Key”后再生成";
}

void TestBoardAIPanel::start_refusals() {
    QFETCH(QString, setup);
    QFETCH(QString, notice);
    // The Gemini row needs a key at first. Without one the panel would fall back to the demo as
    // soon as Gemini is chosen, and the refusal at the start would not be reached.
    InspirationAIPanel& panel = make(setup == "gemini");
    // All rows but "empty" have a prompt, so a refusal there cannot come from having nothing to
    // send.
    if (setup != "empty") panel.prompt_edit->setPlainText(QStringLiteral("托特包"));
    if (setup == "no board") panel.set_board_context(std::nullopt, true, 2);
    if (setup == "read-only board") panel.set_writable(false);
    if (setup == "gemini") {
        panel.provider_combo->setCurrentIndex(panel.provider_combo->findData(GEMINI_PROVIDER_ID));
        QCOMPARE(panel.provider(), gemini_);
        // Clearing the key in the store leaves the provider chosen, so the start itself has to
        // look at the key again.
        panel.credential_store()->clear_key();  // the key went away after the choice
    }
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    panel.start_generation();
    QCOMPARE(texts(notices), QStringList{notice});
    // A refusal must happen before any provider is called, and exactly one notice explains it.
    QVERIFY(demo_->calls.isEmpty() && gemini_->calls.isEmpty());
    QVERIFY(!panel.running());
}

void TestBoardAIPanel::vanished_reference_is_dropped_before_the_start() {
    InspirationAIPanel& panel = make();
    const QList<BoardAIReference> refs = selection(2);
    panel.sync_selected_references(refs);
    const QString manual = png("manual.png");
    panel.pin_reference(manual);
    // Two ways to lose a reference are covered: the selected card's file is deleted, and the
    // manual file still exists but no longer holds a picture.
    QVERIFY(QFile::remove(refs.at(0).path));
    test::write_file(manual, "broken now");
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    // There is no prompt here. The one reference that is still good is enough for the run to
    // start.
    panel.start_generation();
    QCOMPARE(texts(notices).value(0), QStringLiteral("已自动移除不存在或损坏的参考图"));
    QCOMPARE(demo_->calls.size(), 1);
    QCOMPARE(demo_->calls.first().task.reference_images, QStringList{refs.at(1).path});
    // The dropped card counts as suppressed, just as if the user had removed its chip, so a sync
    // with the same selection would not bring it back.
    QVERIFY(panel.suppressed_ids().contains(QStringLiteral("card0")));
}

void TestBoardAIPanel::stale_answers_are_ignored() {
    InspirationAIPanel& panel = make();
    panel.prompt_edit->setPlainText(QStringLiteral("托特包"));
    QSignalSpy ready(&panel, &BoardAIPanel::generation_ready);
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    panel.start_generation();
    // The editor opened the board again: a new token cancels the run.
    panel.set_board_context(QStringLiteral("b1"), true, 2);
    QCOMPARE(texts(notices).last(), QStringLiteral("灵感板已切换，本次生成任务已取消"));
    // The provider is told to stop as well; ignoring its answer alone would leave it working.
    QCOMPARE(demo_->cancelled.size(), 1);
    QVERIFY(!panel.running());
    notices.clear();
    // Plays a provider that answers in spite of the cancel. No pictures may reach the editor.
    demo_->answer(1);
    QCOMPARE(ready.size(), 0);
    // A failure of the cancelled task says nothing either, and a new run is not disturbed by it.
    panel.prompt_edit->setPlainText(QStringLiteral("托特包"));
    panel.start_generation();
    // Index 0 is the cancelled task, while the second run is still waiting.
    demo_->fail(QStringLiteral("late"), 0);
    QVERIFY(panel.running());
    demo_->answer(1);
    QCOMPARE(ready.size(), 1);
    // The run started after the switch carries the new token, 2.
    QCOMPARE(ready.first().at(2).toMap().value("session_token").toInt(), 2);
    // One start notice and nothing else: the late failure stayed silent, and a successful answer
    // brings no notice from the panel itself.
    QCOMPARE(texts(notices), QStringList{QStringLiteral("正在通过 本地演示 生成图片…")});
}

void TestBoardAIPanel::losing_write_access_cancels_the_run() {
    InspirationAIPanel& panel = make();
    panel.prompt_edit->setPlainText(QStringLiteral("托特包"));
    panel.start_generation();
    // Attached after the start, so the list begins with the notice about the lost write access.
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    QSignalSpy ready(&panel, &BoardAIPanel::generation_ready);
    panel.set_writable(false);
    QCOMPARE(texts(notices), QStringList{QStringLiteral("灵感板已变为只读，本次 AI 生图结果不会写入")});
    // The answer arrives after the board became read-only and must not be passed on to it.
    demo_->answer(1);
    QCOMPARE(ready.size(), 0);
    QVERIFY(!panel.generate_button->isEnabled());
    for (QPushButton* button : panel.mode_buttons) QVERIFY(!button->isEnabled());
}

void TestBoardAIPanel::failure_names_the_provider() {
    InspirationAIPanel& panel = make(true);
    panel.provider_combo->setCurrentIndex(panel.provider_combo->findData(GEMINI_PROVIDER_ID));
    panel.prompt_edit->setPlainText(QStringLiteral("托特包"));
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    panel.start_generation();
    QCOMPARE(gemini_->calls.size(), 1);
    // Without a choice in the model box the fast model is used.
    QCOMPARE(gemini_->calls.first().task.parameters.model, GEMINI_FAST_MODEL);
    // A choice during the run is put back: the run keeps its provider and its name.
    panel.provider_combo->setCurrentIndex(panel.provider_combo->findData(LOCAL_DEMO_PROVIDER_ID));
    QCOMPARE(panel.provider_combo->currentData().toString(), GEMINI_PROVIDER_ID);
    // A retry is passed on as a notice but does not end the run; the failure that follows does.
    emit gemini_->generation_retrying(gemini_->calls.first().task, GEMINI_RETRYING_MESSAGE);
    gemini_->fail(QStringLiteral("配额不足"));
    // The attempted change of provider adds no notice, and the failure text is prefixed with the
    // name of the provider that ran.
    QCOMPARE(texts(notices), (QStringList{QStringLiteral("正在通过 Gemini 生成图片，可能消耗 API 配额…"),
                                          GEMINI_RETRYING_MESSAGE, QStringLiteral("Gemini 生成失败：配额不足")}));
    QVERIFY(!panel.running());
}

void TestBoardAIPanel::gemini_without_key_falls_back_to_the_demo() {
    {
        InspirationAIPanel& panel = make(false);
        QSignalSpy notices(&panel, &BoardAIPanel::status_message);
        panel.provider_combo->setCurrentIndex(panel.provider_combo->findData(GEMINI_PROVIDER_ID));
        // The wish is saved although it cannot be met. What falls back is the provider in use, not
        // the setting, and the second half of this test depends on that.
        QCOMPARE(settings_->value(INSPIRATION_AI_PROVIDER_SETTING).toString(), GEMINI_PROVIDER_ID);
        QCOMPARE(panel.provider(), demo_);
        QCOMPARE(panel.provider_combo->currentData().toString(), LOCAL_DEMO_PROVIDER_ID);
        QCOMPARE(texts(notices), QStringList{GEMINI_FALLBACK_MESSAGE});
        panel.prompt_edit->setPlainText(QStringLiteral("托特包"));
        panel.start_generation();
        QCOMPARE(demo_->calls.size(), 1);
    }
    // The next start reads "gemini" again, falls back again and says so once, a turn later.
    InspirationAIPanel& panel = make(false);
    // The spy can be attached only after construction, and it still sees the notice because the
    // panel sends it a turn of the event loop later.
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    panel.show();  // showing restores the choice once more
    // Lets the postponed notice arrive, and would also let a second one through if there were one.
    QVERIFY(test::drain_events());
    QCOMPARE(texts(notices), QStringList{GEMINI_FALLBACK_MESSAGE});
    QCOMPARE(panel.provider(), demo_);
    // The label must describe the provider really in use, so the quota warning is hidden and the
    // connection test is off.
    QVERIFY(panel.provider_status_label->text().startsWith(LOCAL_DEMO_PROVIDER_DESCRIPTION));
    QVERIFY(panel.quota_warning_label->isHidden());
    QVERIFY(!panel.test_button->isEnabled());
}

void TestBoardAIPanel::connection_test_shows_the_provider_text() {
    InspirationAIPanel& panel = make(true);
    // With a key and no saved choice Gemini is chosen.
    QCOMPARE(panel.provider(), gemini_);
    QVERIFY(panel.provider_status_label->text().startsWith(QStringLiteral("Gemini · 真实 API · Key：已配置（")));
    // The second model is chosen to show that the test uses the model in the box and not a fixed
    // one.
    panel.model_combo->setCurrentIndex(1);
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    panel.test_connection();
    QCOMPARE(gemini_->tested_models, QStringList{GEMINI_QUALITY_MODEL});
    QCOMPARE(panel.test_button->text(), QStringLiteral("测试中…"));
    QVERIFY(!panel.test_button->isEnabled());
    const QString ok = QStringLiteral("Gemini 连接成功：Key 与模型可用；实际生图仍会消耗配额");
    // The first reply closes the pending test, so the second finds nothing to finish and must
    // change neither the notices nor the button.
    emit gemini_->connection_tested(true, ok);
    emit gemini_->connection_tested(false, QStringLiteral("again"));  // no test pending: ignored
    QCOMPARE(texts(notices), (QStringList{QStringLiteral("正在测试 Gemini Key 与模型连接，不会生成图片…"), ok}));
    QCOMPARE(panel.test_button->text(), QStringLiteral("测试连接"));
    QVERIFY(panel.test_button->isEnabled());
}

void TestBoardAIPanel::pasted_picture_lives_in_the_panel_folder() {
    InspirationAIPanel& panel = make();
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    // Text alone gives no reference, and the user is told so.
    QMimeData empty;
    empty.setText(QStringLiteral("just text"));
    panel.paste_reference_from_mime(&empty);
    QCOMPARE(texts(notices), QStringList{QStringLiteral("剪贴板中没有可用图片")});

    QMimeData picture;
    QImage image(20, 10, QImage::Format_RGB32);
    image.fill(Qt::green);
    picture.setImageData(image);
    panel.paste_reference_from_mime(&picture);
    QCOMPARE(panel.reference_paths().size(), 1);
    const QString pasted = panel.reference_paths().first();
    const QString folder = panel.temp_dir_path();
    // A pasted picture has no file of its own, so the panel saves it in a folder that belongs to
    // it.
    QVERIFY(QFileInfo(folder).fileName().startsWith(BOARD_AI_REFERENCE_DIR_PREFIX));
    // Reference paths are canonical, while the temporary folder may be reached through a symbolic
    // link, so the folder is resolved before the two are compared.
    QVERIFY(pasted.startsWith(QFileInfo(folder).canonicalFilePath()));
    // The 32 hex digits in the name keep several pasted pictures apart in the one folder.
    QVERIFY(QFileInfo(pasted).fileName().contains(QRegularExpression("^clipboard-[0-9a-f]{32}\\.png$")));

    // Dropped files go in as they are.
    QMimeData files;
    const QString local = png("dropped.png");
    files.setUrls({QUrl::fromLocalFile(local)});
    panel.paste_reference_from_mime(&files);
    // The dropped file keeps its own path: it is not copied, and it comes after the pasted
    // picture.
    QCOMPARE(panel.reference_paths(), (QStringList{pasted, local}));

    // The folder goes together with the panel, so pasted references are valid only while the panel
    // exists.
    panel_.reset();
    QVERIFY(!QFileInfo::exists(folder));
}

void TestBoardAIPanel::read_only_panel_refuses_changes() {
    // A key is present below, and with no saved choice the panel would start on Gemini. Saving the
    // demo first gives the test a known choice to fall back to.
    settings_->setValue(INSPIRATION_AI_PROVIDER_SETTING, LOCAL_DEMO_PROVIDER_ID);
    InspirationAIPanel& panel = make(true, true);
    QSignalSpy notices(&panel, &BoardAIPanel::status_message);
    QVERIFY(!panel.pin_reference(png("a.png")));
    QVERIFY(panel.add_reference_paths({png("b.png")}).isEmpty());
    // A null pointer is enough here, because the refusal comes before the clipboard data is looked
    // at.
    panel.paste_reference_from_mime(nullptr);
    panel.open_key_dialog();
    // A choice that reaches the disabled box anyway is put back.
    QVERIFY(!panel.provider_combo->isEnabled());
    // A disabled box still accepts an index set from code, so being disabled is not enough to keep
    // the choice.
    panel.provider_combo->setCurrentIndex(1);
    QCOMPARE(panel.provider_combo->currentData().toString(), LOCAL_DEMO_PROVIDER_ID);
    // Five refused actions give five notices in the order of the calls, with a separate text for
    // each kind of action.
    QCOMPARE(texts(notices),
             (QStringList{"当前为只读模式，不能添加 AI 生图参考图", "当前为只读模式，不能添加 AI 生图参考图",
                          "当前为只读模式，不能粘贴 AI 生图参考图", "当前为只读模式，不能修改 Gemini 配置",
                          "当前为只读模式，不能修改 AI 生图配置"}));
    QVERIFY(panel.prompt_edit->isReadOnly());
    QVERIFY(!panel.selection_button->isEnabled());
    // The refused choice must not be written to the settings either.
    QCOMPARE(settings_->value(INSPIRATION_AI_PROVIDER_SETTING).toString(), LOCAL_DEMO_PROVIDER_ID);
}

// The whole way with the real editor: the demo (no delay) answers, the editor places the two
// pictures right of the selected card.
void TestBoardAIPanel::demo_results_land_beside_the_selection() {
    test::OpenBoardFixture f;
    InspirationAIPanel* panel = nullptr;
    // The page calls back with itself and its viewport, and the panel becomes its child. The outer
    // pointer is there so the test can reach the panel afterwards.
    f.page->install_ai_panel([&](QWidget* page, QWidget* viewport, bool read_only) {
        // There is no Gemini provider in this setup, so the panel must work with a null pointer in
        // its place.
        panel = new InspirationAIPanel(new MockAIImageGenerationService(0), nullptr, key_store(false), settings_.get(),
                                       page, read_only);
        return BoardAIParts{panel, new InspirationImageAIToolbar(viewport)};
    });
    QVERIFY(panel);
    const QString stored = f.stored({QStringLiteral("bag.png")}).first();
    f.place("bag", "external_image", QRectF(0, 0, 100, 80), {}, {{"attachment_path", stored}});
    f.select({"bag"});
    // Nothing calls the panel directly here: selecting the card in the editor must reach it and
    // put it into edit mode with one reference.
    QCOMPARE(panel->mode(), AI_MODE_EDIT);
    QCOMPARE(panel->reference_paths().size(), 1);
    // The card stands at the left of the visible area, so the block fits on its right.
    f.page->view->centerOn(450, 250);
    // Changing the mode keeps the reference, which is why the new cards record a reference count
    // of 1 below.
    panel->set_mode(AI_MODE_GENERATE);
    panel->prompt_edit->setPlainText(QStringLiteral("焦糖色托特包"));
    panel->count_combo->setCurrentIndex(panel->count_combo->findData(2));
    panel->start_generation();
    // The results come through the event loop, so this waits until the bag and two new cards are
    // there.
    QTRY_COMPARE(f.page->cards().size(), 3);
    QCOMPARE(f.page->notice_label->text(), QStringLiteral("已将 2 张 本地演示 结果加入当前灵感板"));
    const QRectF selected = f.at("bag")->scene_body_rect();
    for (BoardCardItem* card : f.page->cards()) {
        if (card->item_id() == QLatin1String("bag")) continue;
        const QRectF body = card->scene_body_rect();
        // New cards keep a gap of 32 from the selected one, with half a unit of tolerance for
        // rounding. Beside a right edge at 100, a left edge of 131.5 or more passes.
        QVERIFY2(body.left() >= selected.right() + 32 - 0.5,
                 qPrintable(QStringLiteral("%1 beside %2").arg(body.left()).arg(selected.right())));
        QVERIFY(!body.intersects(selected));
        QCOMPARE(body.top(), selected.top());
        QCOMPARE(card->record().value("structured_data").toMap().value("ai_reference_count").toInt(), 1);
    }
}

// The window builds the panel with the board editor at start-up; the key ring (which may pop an
// unlock prompt and spins an event loop) waits until the panel is opened.
void TestBoardAIPanel::a_deferred_panel_reads_the_key_when_shown() {
    auto backend = std::make_shared<CountingBackend>();
    auto store = std::make_shared<GeminiCredentialStore>(backend, QHash<QString, QString>{});
    auto* gemini = new ScriptedProvider(GEMINI_PROVIDER_ID);
    // The last argument postpones reading the key. The panel is a local variable, so it is gone
    // before cleanup() destroys the settings it points to.
    InspirationAIPanel panel(new ScriptedProvider(LOCAL_DEMO_PROVIDER_ID), gemini, store, settings_.get(), nullptr,
                             false, true);
    panel.set_board_context(QStringLiteral("b1"), true, 1);
    panel.sync_selected_references(selection(2));
    // Setting the board, syncing a selection and even shutting down must all work without asking
    // for the key, since the panel may never have been opened by then.
    panel.shutdown();
    QCOMPARE(backend->reads, 0);
    panel.show();
    // The read happens within show() itself, so no event loop is needed before the provider is
    // checked.
    QVERIFY(backend->reads > 0);
    QCOMPARE(panel.provider(), gemini);
    QVERIFY(panel.provider_status_label->text().startsWith(QStringLiteral("Gemini · 真实 API")));
}

// The starts column is the number of runs a key press must cause, and text is what the prompt
// holds afterwards. A shortcut must not add a line break.
void TestBoardAIPanel::prompt_keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("starts");
    QTest::addColumn<QString>("text");
    QTest::newRow("ctrl+return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << 1 << "包";
    // Enter on the number pad brings the keypad modifier along, so the panel must look for Ctrl
    // among the modifiers and not compare them as a whole.
    QTest::newRow("ctrl+enter") << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << 1 << "包";
    QTest::newRow("ctrl+shift+return") << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::ShiftModifier) << 1
                                       << "包";
    // Return without Ctrl keeps its usual meaning in a text field.
    QTest::newRow("return alone") << int(Qt::Key_Return) << int(Qt::NoModifier) << 0 << "包\n";
}

void TestBoardAIPanel::prompt_keys() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, starts);
    QFETCH(QString, text);
    InspirationAIPanel& panel = make();
    panel.show();
    // Keyboard focus needs a window that is shown and active, so the test waits for it before
    // asking for the prompt.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.activateWindow();
    QSignalSpy focus(&panel, &BoardAIPanel::prompt_focus_changed);
    panel.focus_prompt();
    QTRY_VERIFY(panel.prompt_edit->hasFocus());
    QCOMPARE(focus.value(0).value(0).toBool(), true);
    panel.prompt_edit->setPlainText(QStringLiteral("包"));
    // Setting the text leaves the cursor at the start; without this move, the plain Return would
    // put the line break before the character.
    panel.prompt_edit->moveCursor(QTextCursor::End);
    QTest::keyClick(panel.prompt_edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(int(demo_->calls.size()), starts);
    QCOMPARE(panel.prompt_edit->toPlainText(), text);
    // Esc leaves the editor, and the editor says so.
    QTest::keyClick(panel.prompt_edit, Qt::Key_Escape);
    QVERIFY(!panel.prompt_edit->hasFocus());
    // The signal reports both directions, true on entering the prompt and false on leaving it.
    QCOMPARE(focus.last().value(0).toBool(), false);
}

// The panel is made of widgets, so a full application object is needed here.
QTEST_MAIN(TestBoardAIPanel)
#include "tst_ai_image_board_panel.moc"
