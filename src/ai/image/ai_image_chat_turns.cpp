// The generation turn of the AI image chat page, from the send button to a stored answer in the
// history (or its failure or cancellation), the drawing of the history, the result actions, the
// recent prompts and the automatic title.

#include <algorithm>

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ai/image/ai_image_chat_bubbles.h"
#include "ai/image/ai_image_chat_column.h"
#include "ai/image/ai_image_chat_workbench.h"
#include "ai/image/ai_image_widgets.h"
#include "core/atomic_file.h"
#include "core/image_codec.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu {

namespace {

// _build_composer gives the button this same text, and cancel_active_generation compares the
// button with it to see whether it still has to be put back, so the two literals must stay equal.
const QString SEND_TEXT = QStringLiteral("发送 / 生成");
const QString RUNNING_TEXT = QStringLiteral("生成中…");
const QString LOADING_TEXT = QStringLiteral("AI 正在生成本轮灵感图…");
// Serves both as the status message of a turn dropped by the switch to read-only and as the text
// of the exception thrown by the live guard in _store_turn.
const QString READ_ONLY_CANCELLED = QStringLiteral("权限已变为只读，本次生成结果不会保存");
// Counted in messages, not turns: a stored turn is a user message and an answer, so 8 covers the
// last four complete turns.
constexpr int CONTEXT_MESSAGES = 8;
// Counted in code points and without the ellipsis, so a shortened title is 19 characters long.
constexpr int TITLE_MAX_CHARACTERS = 18;

Logger turn_logger() { return get_logger(QStringLiteral("qimu.ai_image")); }

// Turns the stored records into the results that the cards and their actions work with. Nothing is
// decoded here: `image` stays empty and only the path is carried over, which keeps drawing a long
// history cheap.
QList<AIImageGenerationResult> results_of(const AIImageMessage& message) {
    QList<AIImageGenerationResult> results;
    for (const AIImageStoredResult& stored : message.results) {
        AIImageGenerationResult result;
        result.id = stored.id;
        result.task_id = stored.task_id;
        result.title = stored.title;
        // A record that names no provider is shown as the local demo's.
        result.provider = stored.provider.isEmpty() ? LOCAL_DEMO_PROVIDER_ID : stored.provider;
        // The picture is read from `path` at the size shown, when the card comes into view.
        result.path = stored.path;
        results.append(result);
    }
    return results;
}

}  // namespace

// Null before the first send, once the turn has ended on this page, and after render_messages has
// redrawn the column.
AIUserMessageBubble* AIImageChatWorkbench::pending_bubble() const { return pending_bubble_.data(); }

// ----- building and sending ---------------------------------------------------------------------

AIImageGenerationTask AIImageChatWorkbench::build_task() const {
    // Takes a snapshot of the composer under a new id and changes nothing on the page. An empty
    // prompt is let through here; start_generation tests for it.
    AIImageGenerationTask task;
    task.id = new_ai_image_id();
    task.prompt = prompt_edit->toPlainText().trimmed();
    // A base image takes the place of the references: with base A and references B and C the list
    // is just A. The user's own references are kept in pending_generation_ for the history.
    task.reference_images = selected_base_image_.isEmpty() ? reference_paths_ : QStringList{selected_base_image_};
    task.parameters = current_parameters();
    task.created_at = ai_image_memory::utc_now();
    // Left unset without a base image, since start_generation chooses the provider call by whether
    // this optional holds a value.
    if (!selected_base_image_.isEmpty()) task.selected_base_image = selected_base_image_;
    if (current_conversation_id_) {
        try {
            // The history on display is the open conversation's stored messages.
            const QList<AIImageMessage>& stored = history_;
            // The lower bound keeps a short history from starting at a negative index: 11 messages
            // send 3 to 10, while 5 messages give max(0, -3) and send all of them.
            for (qsizetype i = std::max<qsizetype>(0, stored.size() - CONTEXT_MESSAGES); i < stored.size(); ++i) {
                // Of the attachments only their number goes into the context, not the pictures or
                // their paths.
                task.conversation_context.append(
                    {{QStringLiteral("role"), stored[i].role},
                     {QStringLiteral("text"), stored[i].text},
                     {QStringLiteral("attachment_count"), int(stored[i].attachments.size())}});
            }
            // Read last, so that the messages gathered above stay in the task when this call
            // throws.
            task.conversation_summary = storage_->get_conversation(*current_conversation_id_).summary;
        } catch (const std::exception& failure) {
            // The context only helps the provider; a turn goes on without it.
            turn_logger().exception(LogLevel::Warning, QStringLiteral("Could not read the conversation context"),
                                    failure);
        }
    }
    return task;
}

// Checks the turn, records it as the active one, shows it as a pending bubble with a loading row,
// empties the composer and then calls the provider. The answer comes through the provider's
// signals, which the handlers below match to this turn by its task id. With a turn running or no
// conversation open it does nothing.
void AIImageChatWorkbench::start_generation() {
    if (generation_running_ || !current_conversation_id_) return;
    if (_refused(QStringLiteral("当前为只读模式，不能新建 AI 生图任务"))) return;
    const AIImageGenerationTask task = build_task();
    // The prompt was trimmed in build_task, so one made of spaces or line breaks alone is refused
    // as empty too.
    if (task.prompt.isEmpty()) {
        prompt_edit->setFocus();
        emit status_message(QStringLiteral("请输入本轮生成或改图要求"));
        return;
    }
    // Only the Gemini slot outside cloud mode needs a key on this machine. The test stands before
    // any state is changed, so a refused turn leaves the composer as it was.
    if (provider_ == gemini_provider_ && !cloud_mode() && !_key_present()) {
        refresh_provider_status();
        emit status_message(QStringLiteral("未配置 Gemini API Key，请先配置后再生成"));
        return;
    }

    // Set before the provider is called: the handlers drop any signal whose task id is not the
    // active one, and a provider may already signal from inside the call.
    last_task_ = task;
    active_provider_ = provider_;
    active_task_id_ = task.id;
    active_conversation_id_ = current_conversation_id_;
    // Taken before the composer is emptied below. _store_turn reads the references and the base
    // image from here, because by then the fields may hold the next draft.
    pending_generation_ = PendingGeneration{task, *current_conversation_id_, prompt_edit->toPlainText(),
                                            reference_paths_, selected_base_image_};

    AIImageMessage pending;
    // The prefix keeps this screen-only message apart from the stored one: task "a1" is shown as
    // "pending-a1" until the stored pair replaces it.
    pending.id = QStringLiteral("pending-") + task.id;
    pending.conversation_id = *current_conversation_id_;
    pending.role = QStringLiteral("user");
    pending.text = task.prompt;
    // The user's own references, not task.reference_images, which would hold just the base image
    // when one is chosen.
    pending.attachments = reference_paths_;
    pending.selected_base_image = task.selected_base_image.value_or(QString());
    pending.parameters = task.parameters.to_map();
    pending.task_id = task.id;
    pending.created_at = task.created_at;
    auto* bubble = new AIUserMessageBubble(pending, chat_content);
    // The bubble is kept by pointer and is not part of history_, so a cancelled turn can be taken
    // off the screen without touching the stored history.
    pending_bubble_ = bubble;
    _append_message_widget(bubble);
    empty_state_label->hide();
    bubble->load_pictures(picture_loader_);

    {
        // Clearing the text fires textChanged and set_base_image asks for a save. Both end in
        // _schedule_save, which returns while this flag is set, so emptying the composer starts no
        // draft save.
        const QScopedValueRollback<bool> loading(loading_conversation_, true);
        prompt_edit->clear();
        clear_references(false);
        set_base_image({});
    }

    // An ordinary entry at the end of the column, below the pending bubble. _remove_loading_widget
    // takes it out again, whether the turn ends well or not.
    auto* loading = new QFrame(chat_content);
    loading->setObjectName(QStringLiteral("aiGenerationLoading"));
    loading->setStyleSheet(QStringLiteral(
        "QFrame#aiGenerationLoading { background: white; border: 1px solid #dfe3e8; border-radius: 10px; }"
        "QLabel#aiGenerationLoadingText { color: #5576ad; padding: 8px; }"));
    auto* loading_row = new QHBoxLayout(loading);
    // Kept as a member so that a retry can replace the text while the row stays in place.
    loading_label_ = new QLabel(LOADING_TEXT, loading);
    _make_label_selectable(loading_label_, QStringLiteral("aiGenerationLoadingText"));
    loading_row->addWidget(loading_label_);
    loading_row->addStretch(1);
    loading_widget_ = loading;
    _append_message_widget(loading);

    // Comes before the provider call: if the provider failed inside the call, the handler would
    // set the page idle, and setting it running afterwards would leave the send button disabled.
    _set_running(true);
    try {
        // The base image is tested first because build_task also puts it into reference_images, so
        // the second test would be true for it as well.
        if (task.selected_base_image) {
            active_provider_->edit_images(task);
        } else if (!task.reference_images.isEmpty()) {
            active_provider_->continue_from_image(task);
        } else {
            active_provider_->generate_images(task);
        }
    } catch (const std::exception& failure) {
        turn_logger().exception(LogLevel::Warning, QStringLiteral("The image provider did not start"), failure);
        // Undoes what was set up above: the pending bubble, the loading row, the active ids and
        // the running state.
        cancel_active_generation();
        emit status_message(QStringLiteral("图片生成请求无法启动，请稍后重试"));
        return;
    }
    chat_column->lay_out();
    // Delivers the layout requests now instead of on the next turn of the event loop, so that the
    // scroll bar's maximum already counts the two new entries.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    scroll_chat_to_bottom();
}

// Sets the flag first, because _apply_read_only_state reads it to enable the send button and the
// parameter controls.
void AIImageChatWorkbench::_set_running(bool running) {
    generation_running_ = running;
    send_button->setText(running ? RUNNING_TEXT : SEND_TEXT);
    // closeEvent sets closed_ before it cancels the turn, so a closing page does not refresh its
    // controls once more.
    if (!closed_) _apply_read_only_state();
}

// ----- provider signals -------------------------------------------------------------------------

void AIImageChatWorkbench::_connect_provider(AIImageProvider* slot) {
    // Both slots report to the same handlers, which tell turns apart by the task id and not by the
    // sender.
    connect(slot, &AIImageProvider::generation_started, this, &AIImageChatWorkbench::_on_generation_started);
    connect(slot, &AIImageProvider::generation_finished, this, &AIImageChatWorkbench::_on_generation_finished);
    connect(slot, &AIImageProvider::generation_failed, this, &AIImageChatWorkbench::_on_generation_failed);
    // Only Gemini retries; the demo slot's signal is not listened to.
    if (slot == gemini_provider_) {
        connect(slot, &AIImageProvider::generation_retrying, this, &AIImageChatWorkbench::_on_generation_retrying);
    }
}

// The name of the provider that ran the turn, as its results will name it: a gateway turn is paid
// cloud work and never passes for the demo.
QString AIImageChatWorkbench::_active_provider_name() const {
    // Has to be asked before cancel_active_generation, which clears active_provider_; after that
    // the name would fall back to the demo's.
    return image_provider_display_name(active_provider_ ? active_provider_->result_provider_id()
                                                        : LOCAL_DEMO_PROVIDER_ID);
}

// A signal for a turn that was cancelled or replaced carries another id, or finds no active id at
// all, and is dropped.
void AIImageChatWorkbench::_on_generation_started(const AIImageGenerationTask& task) {
    if (!active_task_id_ || *active_task_id_ != task.id) return;
    // start_generation has normally set the running state already; this covers a start signal that
    // finds the page idle.
    if (!generation_running_) _set_running(true);
    emit generation_started(task);
}

void AIImageChatWorkbench::_on_generation_retrying(const AIImageGenerationTask& task, const QString& message) {
    // The last test drops a retry notice when the active turn does not run in the Gemini slot.
    if (!active_task_id_ || *active_task_id_ != task.id || active_provider_ != gemini_provider_) return;
    // The label is gone once the loading row has been removed; the status message is still sent.
    if (loading_label_) loading_label_->setText(message);
    emit status_message(message);
}

// Both last_task_ and active_task_id_ must name the task. Cancelling clears both, so a failure
// that arrives late neither shows a message nor disturbs a newer turn.
void AIImageChatWorkbench::_on_generation_failed(const AIImageGenerationTask& task, const QString& message) {
    if (!last_task_ || !active_task_id_ || *active_task_id_ != task.id || last_task_->id != task.id) return;
    const QString name = _active_provider_name();
    // Called without a message, so the user reads the failure itself and not a notice of
    // cancellation.
    cancel_active_generation();
    emit status_message(QStringLiteral("%1 生成失败：%2").arg(name, message));
}

// Stores the turn first and only then changes the screen. When storing fails, the pending bubble
// and the loading row are still there and cancel_active_generation can take them down as for any
// broken turn.
void AIImageChatWorkbench::_on_generation_finished(const AIImageGenerationTask& task,
                                                   const AIImageGenerationResults& results) {
    if (!last_task_ || !active_task_id_ || *active_task_id_ != task.id || last_task_->id != task.id) return;
    // The answer is drawn into the open column, so it is accepted only while the conversation that
    // asked for it is still the one on display.
    if (!current_conversation_id_ || current_conversation_id_ != active_conversation_id_) return;
    // Read while active_provider_ is set; both the stored turn and the closing message name the
    // provider by it.
    const QString provider_id = active_provider_ ? active_provider_->result_provider_id() : LOCAL_DEMO_PROVIDER_ID;
    const QString name = image_provider_display_name(provider_id);
    const QString completed_at = ai_image_memory::utc_now();

    std::pair<AIImageMessage, AIImageMessage> stored;
    try {
        stored = _store_turn(task, results, provider_id, completed_at);
    } catch (const AIImageMemoryError& failure) {
        // Losing write access gets a message of its own; the other storage failures share one text
        // and go to the log.
        if (failure.kind() == ErrorKind::ReadOnly) {
            cancel_active_generation(READ_ONLY_CANCELLED);
            return;
        }
        turn_logger().exception(LogLevel::Warning, QStringLiteral("Could not store the AI image turn"), failure);
        cancel_active_generation(QStringLiteral("生成结果保存失败，本次结果未写入历史"));
        return;
    } catch (const std::exception& failure) {
        turn_logger().exception(LogLevel::Warning, QStringLiteral("Could not store the AI image turn"), failure);
        cancel_active_generation(QStringLiteral("生成结果保存失败，本次结果未写入历史"));
        return;
    }

    // _store_turn has used the snapshot by now. Dropped any earlier, the references and the base
    // image would be missing from the stored turn.
    pending_generation_.reset();
    _set_running(false);
    _remove_loading_widget();
    _apply_automatic_title(task.prompt);
    _remember_prompt(task.prompt);

    // The stored pair replaces the pending bubble; the rest of the history stays as drawn.
    _remove_pending_bubble();
    // The pair joins the end of history_ and of the column alike, so history_built_from_ stays
    // valid: with 30 messages drawn from index 10 there are 20 entries, and 32 messages give 22.
    history_ << stored.first << stored.second;
    // Must precede the loop, since _build_message_widget looks up the answer's prompt by task id.
    task_prompts_.insert(stored.first.task_id, stored.first.text);
    for (const AIImageMessage& message : {stored.first, stored.second}) {
        if (QWidget* widget = _build_message_widget(message)) _append_message_widget(widget);
    }
    empty_state_label->hide();
    QTimer::singleShot(0, this, &AIImageChatWorkbench::_update_visible_pictures);

    // A failed read here is reported but does not undo the turn, which is stored already.
    _guarded(QStringLiteral("读取 AI 生图会话记忆"), [&] {
        const QString summary = storage_->get_conversation(*current_conversation_id_).summary;
        if (summary.isEmpty()) {
            memory_label->clear();
        } else {
            memory_label->setText(QStringLiteral("会话记忆：") + summary);
        }
    });
    refresh_conversation_list(current_conversation_id_);
    // last_task_ stays set, but without an active id a second signal for this task fails the
    // handlers' first test.
    active_provider_ = nullptr;
    active_task_id_.reset();
    active_conversation_id_.reset();
    emit generation_finished(task);
    emit status_message(QStringLiteral("本轮已通过 %1 生成 %2 张灵感图").arg(name).arg(results.size()));
    // The new bubbles are laid out first, or the end of the column would be the old one.
    QTimer::singleShot(0, this, [this] {
        chat_column->lay_out();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        scroll_chat_to_bottom();
    });
}

// Gathers what the store needs for the turn and returns the stored user message and answer, in
// that order. Failures leave as exceptions, which the caller sorts.
std::pair<AIImageMessage, AIImageMessage> AIImageChatWorkbench::_store_turn(const AIImageGenerationTask& task,
                                                                            const AIImageGenerationResults& results,
                                                                            const QString& provider_id,
                                                                            const QString& completed_at) {
    if (read_only_) throw AIImageMemoryReadOnlyError(AI_IMAGE_MEMORY_READ_ONLY_MESSAGE);
    // The snapshot comes first: the composer was emptied at the send and may hold the next draft.
    // The open conversation is used only when there is no snapshot.
    const QString conversation =
        pending_generation_ ? pending_generation_->conversation_id : current_conversation_id_.value_or(QString());
    const QStringList references = pending_generation_ ? pending_generation_->reference_paths : QStringList();
    const QString base = pending_generation_ ? pending_generation_->selected_base_image : QString();
    QList<QImage> images;
    QStringList titles;
    for (const AIImageGenerationResult& result : results) {
        // The two lists run in parallel: entry i of each belongs to result i.
        images << result.image;
        titles << result.title;
    }
    const QString task_id = task.id;
    // Handed to the store as a check that throws once this turn may no longer be saved. The ids
    // are captured by value, so the page's present state is compared with the turn that started
    // it. A cancelled turn has an empty active_task_id_, which equals no id, and so throws as
    // well.
    const auto live_guard = [this, task_id, conversation] {
        if (read_only_ || active_task_id_ != task_id || active_conversation_id_ != conversation) {
            throw AIImageGenerationInactiveError(READ_ONLY_CANCELLED);
        }
    };
    return storage_->commit_generation_turn(conversation, task, references, base, images, titles, provider_id,
                                            completed_at, live_guard);
}

void AIImageChatWorkbench::_cancel_for_read_only() {
    // An idle page is left alone, so switching it to read-only sends no message about a lost
    // result.
    if (generation_running_) cancel_active_generation(READ_ONLY_CANCELLED);
}

// The common way out of an unfinished turn, for a failure, a switch, read-only mode and closing.
// It can be called with nothing running: each step tests its own state, and an empty message is
// not sent.
void AIImageChatWorkbench::cancel_active_generation(const QString& message) {
    // Comes first, while the provider and the task id are still known. An exception is logged and
    // the cleanup goes on, or the page would stay in its running state.
    if (active_provider_ && active_task_id_) {
        try {
            active_provider_->cancel(active_task_id_);
        } catch (const std::exception& failure) {
            turn_logger().exception(LogLevel::Warning, QStringLiteral("Could not cancel the image task"), failure);
        }
    }
    _remove_loading_widget();
    // Only the pending bubble differs from the stored history of the turn's conversation; another
    // conversation opened meanwhile was drawn afresh already.
    if (pending_generation_ && current_conversation_id_ &&
        pending_generation_->conversation_id == *current_conversation_id_) {
        _remove_pending_bubble();
        // If the first turn of an empty conversation is dropped, the invitation text comes back.
        empty_state_label->setVisible(history_.isEmpty());
    }
    pending_generation_.reset();
    last_task_.reset();
    active_provider_ = nullptr;
    // From here on, late signals of the cancelled task find no active id and are ignored.
    active_task_id_.reset();
    active_conversation_id_.reset();
    // Skips the refresh of all controls when the page is idle and the button already shows its
    // normal text.
    if (generation_running_ || send_button->text() != SEND_TEXT) _set_running(false);
    if (!message.isEmpty()) emit status_message(message);
}

// Does nothing without a loading row, so it may be called twice. The widget leaves the list and
// the column before deleteLater, so neither keeps a pointer to it.
void AIImageChatWorkbench::_remove_loading_widget() {
    if (!loading_widget_) return;
    QWidget* widget = loading_widget_;
    message_widgets_.removeAll(widget);
    chat_column->remove_widget(widget);
    widget->hide();
    widget->deleteLater();
    loading_widget_ = nullptr;
    // The label is a child of the removed row and dies with it; a retry message must not reach it
    // afterwards.
    loading_label_ = nullptr;
}

// Takes the same steps as for the loading row. history_ needs no change, because the bubble was
// never part of it.
void AIImageChatWorkbench::_remove_pending_bubble() {
    if (!pending_bubble_) return;
    QWidget* widget = pending_bubble_;
    message_widgets_.removeAll(widget);
    chat_column->remove_widget(widget);
    widget->hide();
    widget->deleteLater();
    pending_bubble_ = nullptr;
}

// ----- title and recent prompts -----------------------------------------------------------------

void AIImageChatWorkbench::_apply_automatic_title(const QString& prompt) {
    // Names the conversation after the prompt while it still has the default title; a title given
    // by the user is kept.
    if (!current_conversation_id_ || read_only_) return;
    const QString id = *current_conversation_id_;
    _guarded(QStringLiteral("命名 AI 生图会话"), [&] {
        if (storage_->get_conversation(id).title != AI_IMAGE_MEMORY_DEFAULT_TITLE) return;
        QString title = prompt;
        // The pair is replaced before the single characters, so a Windows line break becomes one
        // space and not two.
        title.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
        title.replace(QLatin1Char('\n'), QLatin1Char(' '));
        title.replace(QLatin1Char('\r'), QLatin1Char(' '));
        title = title.trimmed();
        // Cutting by code points does not split a surrogate pair. A title of 18 is kept whole; one
        // of 20 becomes its first 18 and an ellipsis.
        if (code_point_length(title) > TITLE_MAX_CHARACTERS) {
            title = cut_code_points(title, TITLE_MAX_CHARACTERS) + QStringLiteral("…");
        }
        storage_->rename_conversation(id, title);
        // Reached only when the rename did not throw, so the label does not show a title the store
        // refused.
        current_conversation_label->setText(QStringLiteral("当前会话：") + title);
        refresh_conversation_list(id);
    });
}

// Moves the prompt to the front of the list without duplicates: with a, b, c stored, using b again
// gives b, a, c. The oldest ones drop off beyond the limit.
void AIImageChatWorkbench::_remember_prompt(const QString& prompt) {
    if (read_only_) return;
    const QString entry = prompt.trimmed();
    QStringList prompts = recent_prompts_;
    prompts.removeAll(entry);
    prompts.prepend(entry);
    while (prompts.size() > RECENT_PROMPT_LIMIT) prompts.removeLast();
    // Saved from a copy first; the list in memory changes only after that succeeded, so the box
    // and the store stay alike.
    if (!_guarded(QStringLiteral("保存最近提示词"), [&] { storage_->save_recent_prompts(prompts); })) return;
    recent_prompts_ = prompts;
    _refresh_recent_prompt_combo();
    // The prompt box and the reuse button are enabled only while the list has entries, which may
    // have changed just now.
    _apply_read_only_state();
}

// ----- history ----------------------------------------------------------------------------------

void AIImageChatWorkbench::render_messages(const QList<AIImageMessage>& messages) {
    // Empties the column but spares the label for an empty history, which is one widget reused for
    // the life of the page.
    for (QWidget* widget : chat_column->take_all()) {
        if (widget == empty_state_label) continue;
        widget->hide();
        widget->deleteLater();
    }
    // Has to be the first entry: build_older_messages and _recycle_history count the places of the
    // messages from it.
    chat_column->add_widget(empty_state_label);
    message_widgets_.clear();
    result_cards_.clear();
    // The widgets behind these pointers were just handed to deleteLater.
    loading_widget_ = nullptr;
    loading_label_ = nullptr;
    pending_bubble_ = nullptr;
    history_ = messages;
    // Filled from the whole history before any bubble is made. Bubbles are built newest first, so
    // an answer is drawn before the user message that holds its prompt.
    task_prompts_.clear();
    for (const AIImageMessage& message : history_) {
        if (message.role == QStringLiteral("user") && !message.task_id.isEmpty()) {
            task_prompts_.insert(message.task_id, message.text);
        }
    }
    // Index of the oldest message that has an entry in the column; the size of the history means
    // that none has one yet.
    history_built_from_ = int(history_.size());
    empty_state_label->setVisible(history_.isEmpty());
    if (history_.isEmpty()) return;
    // The newest turns are drawn now, at the end of the column; older ones as the user scrolls
    // back to them.
    build_older_messages();
    scroll_chat_to_bottom();
    QTimer::singleShot(0, this, &AIImageChatWorkbench::_on_history_scrolled);
}

// Draws the messages just before history_built_from_ and returns false when there are none left.
// With bubbles already on show it works within a time budget and holds the view still; for a newly
// opened conversation it works until the view is full.
bool AIImageChatWorkbench::build_older_messages() {
    if (history_built_from_ <= 0) return false;
    QScrollBar* bar = chat_scroll->verticalScrollBar();
    const int value = bar->value();
    const int maximum = bar->maximum();
    const bool anchored = !message_widgets_.isEmpty();
    const int view = std::max(1, chat_scroll->viewport()->height());
    // Each older bubble goes in at this same index and pushes the newer ones down, so building
    // backwards still leaves the column in time order.
    const qsizetype top = chat_column->index_of(empty_state_label) + 1;
    QElapsedTimer clock;
    clock.start();
    // One message at a time, each shown and measured, until the turn has used its time (or, for a
    // conversation just opened, until the view is full: that is what the user sees first).
    int built = 0;
    while (history_built_from_ > 0 && built < AI_IMAGE_HISTORY_BATCH) {
        --history_built_from_;
        if (QWidget* widget = _build_message_widget(history_[history_built_from_])) {
            chat_column->insert_widgets(top, {widget});
            ++built;
        }
        if (anchored) {
            // Tested after a message was built, so each call gets at least one step further
            // however slow it is.
            if (clock.elapsed() >= AI_IMAGE_HISTORY_BUDGET_MS) break;
        } else {
            chat_column->lay_out();
            if (chat_column->sizeHint().height() >= view) break;
        }
    }
    _sync_message_widgets();
    // Lay the column out now, so that what the user looks at stays where it is while the
    // content grows above it. The column measures only the new bubbles.
    chat_column->lay_out();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // For example, at position 100 of 1000, content that raises the maximum to 1600 moves the
    // position to 700 and the same bubble stays in view.
    if (anchored) bar->setValue(value + (bar->maximum() - maximum));
    return true;
}

// A message whose role is not "user" is drawn as an answer. Its task is rebuilt from the stored
// fields, so that the actions on its results work in an old history as after a fresh turn.
QWidget* AIImageChatWorkbench::_build_message_widget(const AIImageMessage& message) {
    if (message.role == QStringLiteral("user")) return new AIUserMessageBubble(message, chat_content);
    AIImageGenerationTask task;
    task.id = message.task_id;
    task.prompt = task_prompts_.value(message.task_id);
    task.parameters = _parameters_from_mapping(message.parameters);
    task.created_at = message.created_at;
    const QList<AIImageGenerationResult> results = results_of(message);
    // The bubble starts in the present mode; later changes reach its cards through result_cards_
    // in _apply_read_only_state.
    auto* bubble = new AIAssistantMessageBubble(message, results, task, read_only_, chat_content);
    connect(bubble, &AIAssistantMessageBubble::preview_requested, this, &AIImageChatWorkbench::preview_result);
    connect(bubble, &AIAssistantMessageBubble::save_to_board_requested, this,
            &AIImageChatWorkbench::save_to_board_requested);
    connect(bubble, &AIAssistantMessageBubble::save_to_library_requested, this,
            &AIImageChatWorkbench::save_to_library_requested);
    connect(bubble, &AIAssistantMessageBubble::continue_edit_requested, this,
            &AIImageChatWorkbench::continue_from_result);
    connect(bubble, &AIAssistantMessageBubble::similar_requested, this,
            &AIImageChatWorkbench::generate_similar_from_result);
    // Remembered by result id for generate_similar_from_result, which is given only the result.
    for (const AIImageGenerationResult& result : results) result_prompts_.insert(result.id, task.prompt);
    return bubble;
}

void AIImageChatWorkbench::_append_message_widget(QWidget* widget) {
    chat_column->add_widget(widget);
    _sync_message_widgets();
}

// Rebuilds both lists from the column, so they follow its order. Needed after every change of the
// column's entries: pictures are loaded through the first list, and the read-only mode is passed
// on through the second.
void AIImageChatWorkbench::_sync_message_widgets() {
    message_widgets_.clear();
    result_cards_.clear();
    for (qsizetype i = 0; i < chat_column->count(); ++i) {
        QWidget* widget = chat_column->widget_at(i);
        // An entry without a widget is a released bubble of which only the room is left.
        if (!widget || widget == empty_state_label) continue;
        message_widgets_.append(widget);
        if (auto* bubble = qobject_cast<AIAssistantMessageBubble*>(widget)) result_cards_ += bubble->result_cards;
    }
}

// Keeps a long history affordable in two passes: bubbles missing inside the band from top to
// bottom are built again in their old places, then, if too many are alive, the farthest outside
// the band are let go.
void AIImageChatWorkbench::_recycle_history(int top, int bottom) {
    const qsizetype first_entry = chat_column->index_of(empty_state_label) + 1;
    // Entry first_entry + i belongs to message history_built_from_ + i. The pending bubble and the
    // loading row lie beyond this count and so are not recycled.
    const int built = int(history_.size()) - history_built_from_;
    QScrollBar* bar = chat_scroll->verticalScrollBar();
    const int view_top = bar->value();
    // Room above the view that changes height when its bubble comes back moves what is on view;
    // the scroll position follows it.
    QList<std::pair<qsizetype, int>> restored_above;
    bool changed = false;
    int kept = 0;
    for (int i = 0; i < built; ++i) {
        const qsizetype entry = first_entry + i;
        if (chat_column->widget_at(entry)) {
            ++kept;
            continue;
        }
        const QRect place = chat_column->place_of(entry);
        if (place.bottom() < top || place.top() > bottom) continue;
        QWidget* widget = _build_message_widget(history_[history_built_from_ + i]);
        if (!widget) continue;
        chat_column->restore(entry, widget);
        // The old height is noted before the layout replaces it. Only places wholly above the view
        // count; one that crosses its upper edge does not move the view.
        if (place.bottom() < view_top) restored_above.append({entry, place.height()});
        changed = true;
        ++kept;
    }
    if (kept > AI_IMAGE_HISTORY_KEPT) {
        // The farthest from the band go first.
        QList<std::pair<int, qsizetype>> far;
        for (int i = 0; i < built; ++i) {
            const qsizetype entry = first_entry + i;
            if (!chat_column->widget_at(entry)) continue;
            const QRect place = chat_column->place_of(entry);
            // Positive only outside the band: with a band of 0 to 1000, a bubble at 1200 gets 200,
            // while one from 900 to 1100 gets -100 and is spared.
            const int distance = place.bottom() < top ? top - place.bottom() : place.top() - bottom;
            if (distance > 0) far.append({distance, entry});
        }
        std::sort(far.begin(), far.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [distance, entry] : far) {
            // Bubbles inside the band are not in the list, so more than the limit may stay alive
            // when the band itself holds more.
            if (kept <= AI_IMAGE_HISTORY_KEPT) break;
            // Releasing keeps the entry and its room, so the other indices in the list remain
            // valid; the widget itself is deleted here.
            QWidget* widget = chat_column->release(entry);
            widget->hide();
            widget->deleteLater();
            --kept;
            changed = true;
        }
    }
    if (!changed) return;
    _sync_message_widgets();
    chat_column->lay_out();
    int shift = 0;
    // A place that was 200 high and comes back 230 high adds 30, and a view at 1000 then moves to
    // 1030.
    for (const auto& [entry, height] : std::as_const(restored_above))
        shift += chat_column->place_of(entry).height() - height;
    if (shift != 0) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        bar->setValue(view_top + shift);
    }
}

void AIImageChatWorkbench::scroll_chat_to_bottom() {
    if (QScrollBar* bar = chat_scroll->verticalScrollBar()) bar->setValue(bar->maximum());
}

// Runs on each move of the scroll bar and each change of its range, including those caused by the
// page's own building and layout.
void AIImageChatWorkbench::_on_history_scrolled() {
    // Near the top, or a history too short to scroll: draw the next older batch, one per turn of
    // the event loop so that no single step freezes the page.
    if (history_built_from_ > 0 && !history_build_scheduled_ &&
        chat_scroll->verticalScrollBar()->value() < chat_scroll->viewport()->height()) {
        // Lets only one batch wait at a time, however many scroll signals arrive before it runs.
        history_build_scheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            history_build_scheduled_ = false;
            if (closed_) return;
            // Asked again because the user may have scrolled away from the top since the batch was
            // scheduled.
            if (chat_scroll->verticalScrollBar()->value() < chat_scroll->viewport()->height()) {
                build_older_messages();
                // Schedules the next batch. The chain ends when the history is fully drawn or the
                // position is at least one view height from the top.
                _on_history_scrolled();
            }
        });
    }
    _update_visible_pictures();
}

// Decides by distance from the view which bubbles exist, which are shown and which hold pictures.
void AIImageChatWorkbench::_update_visible_pictures() {
    if (closed_ || message_widgets_.isEmpty()) return;
    const int top = chat_scroll->verticalScrollBar()->value();
    const int view = std::max(1, chat_scroll->viewport()->height());
    // Pictures a screen above and below are read ahead; those three screens away are let go, so
    // that a long history holds only what is near the view.
    const int near_top = top - view;
    const int near_bottom = top + 2 * view;
    const int far_top = top - 3 * view;
    // With the view at 2000 and 500 high, pictures load between 1500 and 3000 and are let go
    // outside 500 to 4000. In between they stay as they are, so small scrolls do not load and drop
    // the same picture repeatedly.
    const int far_bottom = top + 4 * view;
    // Bubbles as far are set aside too, so that a long history costs nothing to move or paint,
    // and beyond a number kept they are let go.
    if (!recycling_) {
        // _recycle_history may move the scroll bar, whose signal leads back here; the flag stops a
        // second recycling inside the first.
        recycling_ = true;
        _recycle_history(far_top, far_bottom);
        recycling_ = false;
    }
    chat_column->show_band(far_top, far_bottom);
    for (QWidget* widget : std::as_const(message_widgets_)) {
        const int y = widget->y();
        const int bottom = y + widget->height();
        const bool near = bottom >= near_top && y <= near_bottom;
        const bool far = bottom < far_top || y > far_bottom;
        // The loading row matches neither type and is passed over.
        if (auto* assistant = qobject_cast<AIAssistantMessageBubble*>(widget)) {
            if (near) assistant->load_pictures(picture_loader_);
            if (far) assistant->release_pictures();
        } else if (auto* user = qobject_cast<AIUserMessageBubble*>(widget)) {
            if (near) user->load_pictures(picture_loader_);
            if (far) user->release_pictures();
        }
    }
}

// ----- result actions ---------------------------------------------------------------------------

void AIImageChatWorkbench::preview_result(const AIImageGenerationResult& result) {
    // The dialog lives only for this call, so the hook has to finish with it before returning;
    // without a hook nothing is shown.
    AIImagePreviewDialog dialog(result, this);
    if (auto& prompts = ai_image_widget_prompts(); prompts.run_preview) prompts.run_preview(dialog);
}

// Gives the result as a file, which the base image has to be: its stored file if that still
// exists, otherwise a PNG written to the page's temporary folder. Returns nothing without a folder
// or when the writing fails.
std::optional<QString> AIImageChatWorkbench::_result_file(const AIImageGenerationResult& result) {
    if (!result.path.isEmpty() && QFileInfo(result.path).isFile()) return result.path;
    const QString folder = temp_dir_ ? temp_dir_->path() : QString();
    if (folder.isEmpty()) return std::nullopt;
    // Named after the result, so using the same one again replaces its file instead of adding
    // another.
    const QString target = QDir(folder).filePath(QStringLiteral("result-%1.png").arg(result.id));
    try {
        write_file_atomic(target, encode_png(result.image));
    } catch (const std::exception& failure) {
        turn_logger().exception(LogLevel::Warning, QStringLiteral("Could not write the result picture"), failure);
        return std::nullopt;
    }
    return target;
}

// Makes the result the base image of the next turn, which start_generation will then send through
// edit_images.
void AIImageChatWorkbench::continue_from_result(const AIImageGenerationResult& result) {
    if (_refused(QStringLiteral("当前为只读模式，不能继续改图"))) return;
    const std::optional<QString> file = _result_file(result);
    if (!file) return;
    set_base_image(*file);
    prompt_edit->setFocus();
    // Saves at once instead of waiting for the timer that set_base_image started.
    save_current_conversation_state();
    emit status_message(QStringLiteral("已把所选结果设为下一轮改图基图"));
}

void AIImageChatWorkbench::generate_similar_from_result(const AIImageGenerationResult& result) {
    if (_refused(QStringLiteral("当前为只读模式，不能生成相似图"))) return;
    // Unlike continue_from_result, this goes on without a file, since the prompt can be reused on
    // its own.
    if (const std::optional<QString> file = _result_file(result)) {
        set_base_image(*file);
        prompt_edit->setFocus();
        save_current_conversation_state();
        emit status_message(QStringLiteral("已把所选结果设为下一轮改图基图"));
    }
    // A result with no known prompt leaves the text in the composer alone. Replacing the text
    // fires textChanged, which schedules a save of its own.
    if (result_prompts_.contains(result.id)) prompt_edit->setPlainText(result_prompts_.value(result.id));
    emit status_message(QStringLiteral("已复用结果图和最近提示词，可补充说明后继续生成"));
}

}  // namespace qimu
