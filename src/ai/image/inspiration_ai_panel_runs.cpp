// The board AI panel's runs and provider choice: starting a generation, matching every provider
// answer against the one active task and the board session it was started in, the demo/Gemini
// choice with its key dialog and connection test, and the factory the window hands the editor.

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/gemini_image_provider.h"
#include "ai/image/inspiration_ai_panel.h"
#include "ai/services/gemini_credentials.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu {

namespace {

Logger runs_logger() { return get_logger(QStringLiteral("qimu.ai_image.board_panel")); }

}  // namespace

// ----- runs -------------------------------------------------------------------------------------

QString InspirationAIPanel::provider_name(const AIImageProvider* provider) const {
    // A null provider, or one that is not the panel's own Gemini provider, gets the demo label.
    return provider && provider == gemini_service_ ? QStringLiteral("Gemini") : LOCAL_DEMO_PROVIDER_LABEL;
}

// Starts at most one run. The checks go from permission through references and prompt to the key,
// and each refusal returns before any run state is written. Only after them is the run recorded
// and the provider called.
void InspirationAIPanel::start_generation() {
    if (running_) return;
    // The flag goes first because refresh_provider_line() returns early while it is set. The
    // refresh may also change provider_, so it has to happen before provider_ is copied for this
    // run.
    if (key_read_deferred_) {
        key_read_deferred_ = false;
        refresh_provider_status();
    }
    if (!can_commit()) {
        emit status_message(QStringLiteral("当前权限不允许在灵感板中生成图片"));
        return;
    }
    // A reference may have vanished or broken since it was added: drop it before anything is sent.
    bool dropped = false;
    for (const QString& path : QStringList(reference_paths_)) {
        if (is_usable_reference_image(path)) continue;
        dropped = true;
        const QString origin = reference_origins_.value(path);
        // A path can be in effect through a selected card and also stand in the manual list.
        // Suppressing the card id and removing the manual entry closes both ways back before the
        // list is rebuilt.
        if (!origin.isEmpty()) suppressed_ids_.insert(origin);
        manual_references_.removeIf([&path](const ManualReference& reference) { return reference.path == path; });
    }
    if (dropped) {
        rebuild_references();
        emit status_message(QStringLiteral("已自动移除不存在或损坏的参考图"));
    }
    const QString prompt = python_strip(prompt_edit->toPlainText());
    // Checked after the broken references are gone: a blank prompt whose only reference was just
    // dropped stops here and sends nothing.
    if (prompt.isEmpty() && reference_paths_.isEmpty()) {
        focus_prompt();
        emit status_message(QStringLiteral("请输入提示词或添加至少一张参考图"));
        return;
    }
    AIImageProvider* provider = provider_;
    // The key is read again for each Gemini run, since it may have changed after the provider was
    // chosen.
    if (provider == gemini_service_) {
        std::optional<QString> key;
        try {
            key = credential_store_->read_key();
        } catch (...) {
            // A key store that throws is treated like one without a key, so the user gets the same
            // hint instead of an exception leaving the slot.
            key.reset();
        }
        if (!key || key->isEmpty()) {
            emit status_message(QStringLiteral("未配置 Gemini API Key，请点击“配置 Key”后再生成"));
            refresh_provider_line();
            return;
        }
    }

    AIImageGenerationTask task;
    task.id = new_ai_image_id();
    task.prompt = prompt;
    task.reference_images = reference_paths_;
    task.parameters = current_parameters();
    // The clock is read in UTC, which is what makes the fixed +00:00 suffix correct.
    task.created_at =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
    // Edit and variants work from the first reference. With a prompt alone the base image stays
    // unset even in those modes.
    if (mode_ != AI_MODE_GENERATE && !reference_paths_.isEmpty()) task.selected_base_image = reference_paths_.first();

    // A snapshot of the board, mode and selection as they are now. The user may change each of
    // them while the provider works, and on_finished() compares against these values.
    BoardAIGenerationContext context;
    context.board_id = board_id_.value_or(QString());
    context.session_token = session_token_;
    context.mode = mode_;
    context.selected_item_ids = selected_reference_ids();
    context.reference_count = int(reference_paths_.size());

    // The run must be recorded before the provider is called: a provider may answer inside the
    // call, and the handlers drop an answer whose task id is not the active one.
    active_task_id_ = task.id;
    active_context_ = context;
    active_provider_ = provider;
    running_ = true;
    refresh_generate_button();
    refresh_provider_buttons();
    const QString name = provider_name(provider);
    emit status_message(
        QStringLiteral("正在通过 %1 生成图片%2…")
            .arg(name, provider == gemini_service_ ? QStringLiteral("，可能消耗 API 配额") : QString()));
    try {
        // A mode other than edit or variants is sent as a plain generation.
        if (mode_ == AI_MODE_EDIT)
            provider->edit_images(task);
        else if (mode_ == AI_MODE_VARIANTS)
            provider->continue_from_image(task);
        else
            provider->generate_images(task);
    } catch (const std::exception& failure) {
        runs_logger().exception(LogLevel::Error, QStringLiteral("board AI provider call failed"), failure);
        // A refusal the provider already reported ended the run; only a live one is ended here.
        if (running_ && active_task_id_ == task.id) {
            end_run();
            emit status_message(QStringLiteral("%1 请求无法启动，请稍后重试").arg(name));
        }
    }
}

// Returns the panel to idle without telling the provider or the user. Callers copy the context,
// task id or provider they still need beforehand. Afterwards a late answer fails the guards in
// on_finished(), on_failed() and on_retrying().
void InspirationAIPanel::end_run() {
    running_ = false;
    active_task_id_.reset();
    active_context_ = {};
    active_provider_ = nullptr;
    refresh_generate_button();
    refresh_provider_buttons();
}

// Does nothing when idle and emits no message of its own; cancel_with() adds one.
void InspirationAIPanel::cancel_active_generation() {
    if (!running_) return;
    // Copied because end_run() clears the members. The QPointer turns null if the provider was
    // destroyed during the run, and then there is nothing to cancel.
    QPointer<AIImageProvider> provider = active_provider_;
    const std::optional<QString> task_id = active_task_id_;
    // Ending the run before cancelling means that a failure the provider reports from inside
    // cancel() no longer matches an active task and shows no message.
    end_run();
    if (!provider) return;
    try {
        provider->cancel(task_id);
    } catch (const std::exception& failure) {
        runs_logger().exception(LogLevel::Warning, QStringLiteral("board AI cancel failed"), failure);
    }
}

void InspirationAIPanel::cancel_with(const QString& message) {
    cancel_active_generation();
    emit status_message(message);
}

// Hands the results on only if they belong to the active task, may still be committed, and the
// board and session are those of the start. Each way out past the first guard ends the run, so a
// second answer for the same task is ignored.
void InspirationAIPanel::on_finished(const AIImageGenerationTask& task, const AIImageGenerationResults& results) {
    if (!running_ || !active_task_id_ || task.id != *active_task_id_) return;
    if (!can_commit()) {
        end_run();
        emit status_message(QStringLiteral("权限已变化，本次 AI 生图结果未写入灵感板"));
        return;
    }
    // end_run() resets active_context_, so the copy has to come first.
    const BoardAIGenerationContext context = active_context_;
    end_run();
    // The session token catches what the board id alone would miss: a run started with token 3 is
    // discarded if the panel now holds token 4, even on the same board.
    if (board_id_.value_or(QString()) != context.board_id || session_token_ != context.session_token) {
        emit status_message(QStringLiteral("灵感板已切换，本次生成结果已取消插入"));
        return;
    }
    QVariantList plain;
    for (const AIImageGenerationResult& result : results) plain << board_ai_result_map(result);
    // The run is already closed here, so a listener may start the next one from this signal.
    emit generation_ready(board_ai_task_map(task), plain, context.to_map());
}

void InspirationAIPanel::on_failed(const AIImageGenerationTask& task, const QString& message) {
    if (!running_ || !active_task_id_ || task.id != *active_task_id_) return;
    // Read before end_run(), which clears active_provider_ and would turn the name into the demo
    // label.
    const QString name = provider_name(active_provider_);
    end_run();
    emit status_message(QStringLiteral("%1 生成失败：%2").arg(name, message));
}

void InspirationAIPanel::on_retrying(const AIImageGenerationTask& task, const QString& message) {
    // A retry notice leaves the run active, and only those from the Gemini provider are shown.
    if (!running_ || !active_task_id_ || task.id != *active_task_id_ || active_provider_ != gemini_service_) return;
    // If the right to write was lost in the meantime, the run is cancelled now rather than left to
    // finish with results that on_finished() would discard.
    if (!can_commit()) {
        cancel_with(QStringLiteral("权限已变化，本次 AI 生图任务已取消"));
        return;
    }
    emit status_message(message);
}

AIImageGenerationParameters InspirationAIPanel::current_parameters() const {
    AIImageGenerationParameters parameters;
    const QVariant model = model_combo->currentData();
    // The item data holds the model id and the label is only for display; the visible text is used
    // when an item carries no data.
    parameters.model = model.isValid() ? model.toString() : model_combo->currentText();
    parameters.aspect_ratio = aspect_ratio_combo->currentText();
    parameters.generation_count = count_combo->currentData().toInt();
    parameters.style = style_combo->currentText();
    parameters.output_length = quality_combo->currentData().toInt();
    return parameters;
}

// ----- provider choice --------------------------------------------------------------------------

bool InspirationAIPanel::key_configured() const { return gemini_key_present(*credential_store_); }

QString InspirationAIPanel::key_status_text() const { return gemini_key_status_line(*credential_store_); }

QString InspirationAIPanel::provider_id_of(const AIImageProvider* provider) const {
    return provider && provider == gemini_service_ ? GEMINI_PROVIDER_ID : LOCAL_DEMO_PROVIDER_ID;
}

// Decides the provider from the saved setting and the key. An absent or unknown setting means
// Gemini with a key and the demo without. A saved Gemini without a key falls back to the demo but
// leaves the setting alone, so a later refresh with a key returns to Gemini. A run in progress
// keeps its own active_provider_.
void InspirationAIPanel::refresh_provider_status() {
    const QString saved = settings_->value(INSPIRATION_AI_PROVIDER_SETTING).toString().trimmed().toLower();
    const bool key = key_configured();
    QString requested = saved;
    if (saved != LOCAL_DEMO_PROVIDER_ID && saved != GEMINI_PROVIDER_ID)
        requested = key ? GEMINI_PROVIDER_ID : LOCAL_DEMO_PROVIDER_ID;
    const bool fallback = requested == GEMINI_PROVIDER_ID && !key;
    use_provider(fallback ? LOCAL_DEMO_PROVIDER_ID : requested);
    // The message belongs to the change into fallback: three refreshes in a row without a key
    // announce it once, because the flag is updated below after this test.
    if (fallback && !provider_fallback_active_) {
        // A turn later, so that the editor connected right after building the panel hears it.
        QTimer::singleShot(0, this, [this] { emit status_message(GEMINI_FALLBACK_MESSAGE); });
    }
    provider_fallback_active_ = fallback;
}

// Switches the provider and both combos without saving the choice. An id other than Gemini's
// selects the demo.
void InspirationAIPanel::use_provider(const QString& provider_id) {
    provider_ = provider_id == GEMINI_PROVIDER_ID ? gemini_service_ : service_;
    {
        // Signals are blocked so that setting the combo from code does not reach its listeners as
        // a choice by the user.
        const QSignalBlocker blocker(provider_combo);
        provider_combo->setCurrentIndex(std::max(0, provider_combo->findData(provider_id_of(provider_))));
    }
    const QVariant previous = model_combo->currentData();
    {
        const QSignalBlocker blocker(model_combo);
        model_combo->clear();
        if (provider_ == gemini_service_) {
            for (const auto& [label, model] : GEMINI_MODEL_TIERS) model_combo->addItem(label, model);
        } else {
            model_combo->addItem(LOCAL_DEMO_MODEL, LOCAL_DEMO_MODEL);
        }
        // The model stays selected if the new list also offers it. Otherwise findData() returns
        // -1, which the max below turns into the first entry.
        const int index = previous.isValid() ? model_combo->findData(previous) : -1;
        model_combo->setCurrentIndex(std::max(0, index));
    }
    refresh_provider_line();
    refresh_provider_buttons();
}

void InspirationAIPanel::refresh_provider_line() {
    // The text includes the state of the key, so it must not be built while the key read is still
    // deferred.
    if (!provider_status_label || key_read_deferred_) return;
    const bool gemini = provider_ == gemini_service_;
    provider_status_label->setText(gemini ? QStringLiteral("Gemini · 真实 API · Key：") + key_status_text()
                                          : LOCAL_DEMO_PROVIDER_DESCRIPTION + QStringLiteral(" · Gemini Key：") +
                                                key_status_text());
    quota_warning_label->setVisible(gemini);
}

void InspirationAIPanel::on_provider_chosen(int index) {
    // The combo already shows the new entry when this slot runs, while provider_ is still the old
    // one; the old entry is restored from it.
    const auto put_back = [this] {
        const QSignalBlocker blocker(provider_combo);
        provider_combo->setCurrentIndex(std::max(0, provider_combo->findData(provider_id_of(provider_))));
    };
    if (read_only_) {
        put_back();
        emit status_message(QStringLiteral("当前为只读模式，不能修改 AI 生图配置"));
        return;
    }
    if (running_) {
        put_back();
        return;
    }
    QString chosen = provider_combo->itemData(index).toString();
    if (chosen != GEMINI_PROVIDER_ID) chosen = LOCAL_DEMO_PROVIDER_ID;
    // Saved before the key is checked, so choosing Gemini without a key is remembered and takes
    // effect at the first refresh that finds one.
    settings_->setValue(INSPIRATION_AI_PROVIDER_SETTING, chosen);
    settings_->sync();
    if (chosen == GEMINI_PROVIDER_ID && !key_configured()) {
        use_provider(LOCAL_DEMO_PROVIDER_ID);
        // Marks the fallback as announced, so the next refresh_provider_status() does not repeat
        // the message.
        provider_fallback_active_ = true;
        emit status_message(GEMINI_FALLBACK_MESSAGE);
    } else {
        provider_fallback_active_ = false;
        use_provider(chosen);
    }
}

void InspirationAIPanel::open_key_dialog() {
    if (read_only_) {
        emit status_message(QStringLiteral("当前为只读模式，不能修改 Gemini 配置"));
        return;
    }
    if (prompts.run_key_dialog) {
        // The dialog is modal and runs its own event loop, in which the panel may be deleted. Both
        // the callback and the code after the dialog therefore check this pointer before touching
        // a member.
        QPointer<InspirationAIPanel> self(this);
        prompts.run_key_dialog(this, *credential_store_, [self] {
            if (self) self->refresh_provider_status();
        });
        if (!self) return;
    }
    refresh_provider_status();
}

void InspirationAIPanel::test_connection() {
    if (connection_testing_ || read_only_ || running_) return;
    if (provider_ != gemini_service_) {
        emit status_message(QStringLiteral("请先将 Provider 切换为 Gemini"));
        return;
    }
    // Set before the call, because on_connection_tested() ignores an answer that arrives while no
    // test is marked as running.
    connection_testing_ = true;
    refresh_provider_buttons();
    emit status_message(QStringLiteral("正在测试 Gemini Key 与模型连接，不会生成图片…"));
    // The provider may answer inside this call (no key, for example).
    try {
        gemini_service_->test_connection(model_combo->currentData().toString());
    } catch (const std::exception& failure) {
        runs_logger().exception(LogLevel::Warning, QStringLiteral("board AI connection test failed"), failure);
        // Uses the normal handler, so a provider that answered first and then threw does not
        // produce a second message.
        on_connection_tested(false, QStringLiteral("连接测试无法启动，请检查网络"));
    }
}

void InspirationAIPanel::on_connection_tested(bool ok, const QString& message) {
    // The first answer ends the test; later ones, and those arriving after shutdown(), are
    // dropped.
    if (!connection_testing_) return;
    connection_testing_ = false;
    refresh_provider_buttons();
    emit status_message(ok ? message : QStringLiteral("Gemini 连接失败：") + message);
}

// ----- lifecycle --------------------------------------------------------------------------------

void InspirationAIPanel::shutdown() {
    // The run and the test flag are cleared before the provider shuts down, so whatever it still
    // emits while closing finds nothing active.
    cancel_active_generation();
    connection_testing_ = false;
    try {
        gemini_service_->shutdown();
    } catch (const std::exception& failure) {
        runs_logger().exception(LogLevel::Warning, QStringLiteral("board AI Gemini shutdown failed"), failure);
    }
    refresh_provider_line();
    refresh_provider_buttons();
}

void InspirationAIPanel::showEvent(QShowEvent* event) {
    // Cleared before the refresh, which would otherwise leave the status line unwritten.
    key_read_deferred_ = false;
    refresh_provider_status();
    BoardAIPanel::showEvent(event);
}

void InspirationAIPanel::closeEvent(QCloseEvent* event) {
    // The run is cancelled before the reference folder is deleted, since its task carries the
    // paths of its reference files.
    shutdown();
    shut_down_ = true;
    delete_reference_folder();
    BoardAIPanel::closeEvent(event);
}

// ----- the editor's factory ---------------------------------------------------------------------

BoardAIParts make_inspiration_ai_parts(QWidget* page, QWidget* viewport, bool read_only) {
    // The final true defers the key read, so building the editor window does not touch the key
    // store.
    auto* panel = new InspirationAIPanel(nullptr, nullptr, {}, nullptr, page, read_only, true);
    auto* toolbar = new InspirationImageAIToolbar(viewport);
    return {panel, toolbar};
}

}  // namespace qimu
