// The presentation page's projects, brief, provider choice, background planning and saving.

#include "ai/ppt/ai_ppt_workbench.h"

#include <cerrno>
#include <algorithm>
#include <chrono>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QThreadPool>

#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/services/ai_analysis_provider.h"
#include "ai/services/commercial_client/ai_providers.h"
#include "ai/services/gemini_credentials.h"
#include "core/clipboard_snapshot.h"
#include "platform/user_folders.h"

namespace qimu {
namespace {

// These caps count UTF-16 units, as QString::left does. They are applied where text enters the
// project, so the edit fields themselves may hold more than is stored.
constexpr int OUTLINE_LIMIT = 100'000;
constexpr int TITLE_LIMIT = 300;
constexpr int BRIEF_FIELD_LIMIT = 1000;
// Caps how long closing the page blocks the GUI thread. A run that takes longer carries on without
// the page, because the worker shares ownership of its provider, signals object, tracker and write
// flag.
constexpr int WORKER_WAIT_MS = 3000;
const QString GATEWAY_STATUS = QStringLiteral("栖木商业 AI Gateway · 消耗账号 AI 算力");

// An unknown value selects the first entry, so a stored id that is no longer offered still gives a
// valid choice. Changing the index fires the combo's change signal, so callers hold loading_ or a
// QSignalBlocker when the change is not the user's.
void select_value(QComboBox* combo, const QString& value) {
    const int index = combo->findData(value);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

// With no current entry, currentData() is an invalid QVariant that reads as an empty string, so an
// empty combo also yields the fallback.
QString combo_value(const QComboBox* combo, const QString& fallback) {
    const QString value = combo->currentData().toString();
    return value.isEmpty() ? fallback : value;
}

// Turns a failed theme lookup into a dash, so the summary line can still be drawn for a project
// whose theme id the lookup rejects.
QString theme_name(const QString& theme_id) {
    try {
        return theme(theme_id).name;
    } catch (const PptError&) {
        return QStringLiteral("—");
    }
}

}  // namespace

// ---- dialogs, settings, workers

AiPptDialogs AiPptDialogs::standard() {
    AiPptDialogs dialogs;
    dialogs.warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    dialogs.question = [](QWidget* parent, const QString& title, const QString& text) {
        // "No" is the default button, so pressing Enter straight away declines. _ask is used
        // before deleting a project and before overwriting edited slides.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    // nullopt means the dialog was cancelled, which differs from an empty text that was accepted.
    dialogs.text_input = [](QWidget* parent, const QString& title, const QString& label,
                            const QString& text) -> std::optional<QString> {
        bool ok = false;
        const QString value = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
        if (!ok) return std::nullopt;
        return value;
    };
    dialogs.open_file = [](QWidget* parent, const QString& title, const QString& start, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, title, start, filter);
    };
    dialogs.save_file = [](QWidget* parent, const QString& title, const QString& suggested, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, suggested, filter);
    };
    dialogs.information = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::information(parent, title, text);
    };
    return dialogs;
}

std::unique_ptr<QSettings> create_ai_ppt_settings(QObject* parent) {
    // IniFormat keeps these values in a file of their own instead of the platform's native store.
    // The page calls this without a parent, so the unique_ptr is the sole owner.
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Qimu"),
                                       QStringLiteral("ai-ppt-workbench"), parent);
}

// Called from the worker's constructor, before the run is handed to the thread pool, so a run that
// is still queued already counts.
void _GenerationTracker::enter() {
    std::lock_guard lock(mutex_);
    ++running_;
}

// The count is held at zero or above because wait() tests for exactly zero. Waiters are woken when
// the last run leaves.
void _GenerationTracker::leave() {
    std::lock_guard lock(mutex_);
    if (--running_ <= 0) {
        running_ = 0;
        idle_.notify_all();
    }
}

// Returns true once no run is left and false on timeout. The condition is tested before sleeping,
// so with nothing running it returns at once, and it is tested again after each wake-up, so a
// spurious one does no harm.
bool _GenerationTracker::wait(int milliseconds) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return running_ == 0; });
}

int _GenerationTracker::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

_GenerationWorker::_GenerationWorker(QString request_id_, QString project_id_, int epoch_,
                                     std::shared_ptr<PptPlanningProvider> provider_, const DeckPlanRequest& request_,
                                     std::function<bool()> permission_check_,
                                     std::shared_ptr<_GenerationSignals> signals_object_,
                                     std::shared_ptr<_GenerationTracker> tracker)
    : request_id(std::move(request_id_)),
      project_id(std::move(project_id_)),
      epoch(epoch_),
      provider(std::move(provider_)),
      permission_check(std::move(permission_check_)),
      signals_object(std::move(signals_object_)),
      request(request_),
      tracker_(std::move(tracker)) {
    if (tracker_) tracker_->enter();
    // The progress callback holds a bare pointer, which stays valid as long as this worker does,
    // since signals_object shares ownership. A provider should therefore call it during generate()
    // and not keep it for later.
    _GenerationSignals* emitter = signals_object.get();
    request.progress_callback = [emitter, id = request_id, project = project_id, e = epoch](const QString& text) {
        emit emitter->progress(id, project, e, text);
    };
}

// Leaving here rather than at the end of run() balances enter() on every path: refused permission,
// a failed plan or a finished one.
_GenerationWorker::~_GenerationWorker() {
    if (tracker_) tracker_->leave();
}

// Runs on a pool thread and touches no widget. The page lives on the GUI thread, so Qt queues
// these signals and its slots run there. Permission is read when the run starts, not when it was
// queued, so a page that turned read-only in between stops the provider call.
void _GenerationWorker::run() {
    if (permission_check && !permission_check()) {
        emit signals_object->failed(request_id, project_id, epoch, QStringLiteral("AI PPT generation permission denied"));
        return;
    }
    try {
        const QList<PptSlide> slides = provider->generate(request);
        emit signals_object->finished(request_id, project_id, epoch, slides);
    } catch (const Error& e) {
        emit signals_object->failed(request_id, project_id, epoch, e.message());
    } catch (const std::exception& e) {
        emit signals_object->failed(request_id, project_id, epoch, error_message(e));
    } catch (...) {
        // Nothing may escape run(), since the thread pool has no handler for it. An empty message
        // is shown as an unknown error by _generation_failed.
        emit signals_object->failed(request_id, project_id, epoch, QString());
    }
}

// ---- construction and the window's calls

AiPptWorkbench::AiPptWorkbench(const QString& storage_root, QWidget* parent, Options options)
    : QWidget(parent), read_only_(options.read_only) {
    setObjectName(QStringLiteral("aiPptWorkbench"));
    // A settings object passed in stays the caller's and must outlive the page. Otherwise the page
    // creates one, keeps it in own_settings_, and settings_ just points at it.
    if (options.settings) {
        settings_ = options.settings;
    } else {
        own_settings_ = create_ai_ppt_settings();
        settings_ = own_settings_.get();
    }
    credential_store_ = options.credential_store ? options.credential_store
                                                 : std::make_shared<GeminiCredentialStore>();
    // The repository comes first because the image service is built on a reference to it. It
    // starts writable or not to match the page's mode, and set_read_only keeps the two in step
    // later.
    repository_ = std::make_unique<PptProjectRepository>(storage_root, !read_only_);
    image_assets_ = std::make_unique<PptImageAssetService>(*repository_);
    material_catalog_provider_ = std::move(options.material_catalog_provider);
    material_resolver_ = std::move(options.material_resolver);
    board_repository_ = options.board_repository;
    shell_ = std::move(options.shell);
    local_provider_ = options.local_provider ? options.local_provider : std::make_shared<LocalMockPptProvider>();
    gemini_provider_ =
        options.gemini_provider ? options.gemini_provider : std::make_shared<GeminiPptProvider>(credential_store_);
    dialogs_ = options.dialogs ? *options.dialogs : AiPptDialogs::standard();
    writable_flag_->store(!read_only_);

    // The order matters: the later calls fill and read widgets, so the interface is built first.
    // The provider list is filled before projects load, because _show_project selects an entry in
    // it. Read-only state goes last, once it is known whether a project is shown.
    _build_ui();
    // Ticks once a second to refresh the elapsed time in the details line. It is started by
    // start_generation and stopped when a run ends or is cancelled.
    generation_timer_.setInterval(1000);
    connect(&generation_timer_, &QTimer::timeout, this, &AiPptWorkbench::_refresh_details);
    _fill_provider_choices();
    _load_projects();
    _apply_read_only();
}

AiPptWorkbench::~AiPptWorkbench() {
    // The children go after this body, with the page's own state already gone; none may call back.
    for (QObject* child : findChildren<QObject*>()) child->blockSignals(true);
    // Cancelling asks a run in progress to stop, and clearing the flag makes one still in the
    // queue fail its permission check. Both come before the wait, so that it has a good chance of
    // ending before its time limit.
    if (generation_token_) generation_token_->cancel();
    writable_flag_->store(false);
    tracker_->wait(WORKER_WAIT_MS);
}

// There is no separate flag: the gateway planner sits in the local provider's slot, and its id
// alone turns cloud mode on. Replacing that provider through set_planning_providers can therefore
// switch the mode.
bool AiPptWorkbench::cloud_mode() const {
    return local_provider_ && local_provider_->provider_id() == COMMERCIAL_PROVIDER_ID;
}

bool AiPptWorkbench::wait_for_workers(int milliseconds) { return tracker_->wait(milliseconds); }

// A null argument leaves that provider as it is. A run already under way keeps the provider it
// started with, since the worker holds its own shared pointer.
void AiPptWorkbench::set_planning_providers(std::shared_ptr<PptPlanningProvider> local_provider,
                                            std::shared_ptr<PptPlanningProvider> gemini_provider) {
    if (local_provider) local_provider_ = std::move(local_provider);
    if (gemini_provider) gemini_provider_ = std::move(gemini_provider);
    _fill_provider_choices();
    if (current_) {
        // loading_ stops _provider_changed from treating this selection as the user's and storing
        // it. The earlier value is put back rather than false, in case a caller was already
        // loading.
        const bool was = loading_;
        loading_ = true;
        if (!cloud_mode()) select_value(provider_combo_, current_->provider);
        loading_ = was;
    }
    _refresh_provider_status();
    _refresh_details();
    _apply_read_only();
}

// read_only_ is set before the run is cancelled, because cancel_generation looks at it: in
// read-only mode it puts the snapshot back instead of marking the project cancelled. The shared
// flag lets a worker see the change without touching the page.
void AiPptWorkbench::set_read_only(bool read_only) {
    const bool changed = read_only_ != read_only;
    read_only_ = read_only;
    writable_flag_->store(!read_only);
    repository_->set_writable(!read_only);
    if (read_only && generating()) cancel_generation(QStringLiteral("权限已变为只读，生成任务已取消"));
    // _set_save_state shows the read-only text while the mode is on, so on leaving the mode the
    // label has to be worked out again from dirty_.
    if (changed && !read_only && current_)
        _set_save_state(dirty_ ? QStringLiteral("有未保存修改") : QStringLiteral("已保存"));
    _apply_read_only();
}

// Cancelling must come before the save, since save_current_project refuses while a run is under
// way, and it also keeps "running" out of the stored status. The wait comes last, so unsaved edits
// are on disk before the page blocks.
void AiPptWorkbench::prepare_for_destruction() {
    cancel_generation();
    cancel_export();
    if (dirty_ && !read_only_) save_current_project(false);
    tracker_->wait(WORKER_WAIT_MS);
}

// ---- projects

void AiPptWorkbench::_load_projects() {
    projects_.clear();
    for (PptProject& project : repository_->list_projects()) projects_.emplace(project.project_id, project);
    _refresh_project_list();
    // The list is sorted newest first, so item 0 is the project updated last. With no projects, a
    // writable page creates one, while a read-only page shows the empty state.
    if (!projects_.empty()) {
        const QString first = project_list_->item(0)->data(Qt::UserRole).toString();
        set_current_project(first);
        _refresh_project_list(first);
    } else if (!read_only_) {
        new_project();
    } else {
        _show_project(std::nullopt);
    }
}

void AiPptWorkbench::_refresh_project_list(const QString& select_id) {
    // Without an explicit id, the shown project stays selected through the rebuild.
    const QString target = !select_id.isEmpty() ? select_id : (current_ ? current_->project_id : QString());
    QList<const PptProject*> ordered;
    for (const auto& [id, project] : projects_) ordered.append(&project);
    // Timestamps are compared as text, which gives time order as long as they share one ISO-like
    // form. The pointers lead into projects_, which must not change while they are in use. Equal
    // stamps keep the map's order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const PptProject* a, const PptProject* b) { return a->updated_at > b->updated_at; });
    // Clearing the list and setting its current item would otherwise signal a row change as if the
    // user had picked a project, and so lead back into set_current_project.
    const QSignalBlocker blocker(project_list_);
    project_list_->clear();
    for (const PptProject* project : ordered) {
        // Sixteen characters of "YYYY-MM-DDTHH:MM:SS" reach to the minutes: ten for the date, one
        // for the T and five for the time. The T is then shown as a space.
        auto* item = new QListWidgetItem(project->title + QLatin1Char('\n') +
                                         project->updated_at.left(16).replace(QLatin1Char('T'), QLatin1Char(' ')));
        item->setData(Qt::UserRole, project->project_id);
        item->setToolTip(project->title);
        project_list_->addItem(item);
        if (project->project_id == target) project_list_->setCurrentItem(item);
    }
}

void AiPptWorkbench::_project_row_changed(QListWidgetItem* item) {
    if (item) set_current_project(item->data(Qt::UserRole).toString());
}

// The project is written before it enters projects_, so a failed save leaves the page and its list
// as they were. A blank title becomes the default, and the provider and tier come from the last
// stored choices.
std::optional<PptProject> AiPptWorkbench::new_project(const QString& title) {
    if (read_only_) {
        _warn(QStringLiteral("只读模式"), QStringLiteral("当前为只读模式，不能新建 AI PPT 项目。"));
        return std::nullopt;
    }
    PptProject project;
    project.title = title.trimmed().isEmpty() ? DEFAULT_PPT_TITLE : title.trimmed().left(TITLE_LIMIT);
    project.provider = _default_provider();
    project.model_tier = _default_tier();
    try {
        repository_->save(project);
    } catch (const PptError& e) {
        _warn(QStringLiteral("新建失败"), e.message());
        return std::nullopt;
    }
    projects_[project.project_id] = project;
    set_current_project(project.project_id);
    // Selects current_ rather than the new id, because set_current_project stays on the old
    // project when its unsaved edits cannot be written. The new project is still in the list and
    // is still returned.
    _refresh_project_list(current_ ? current_->project_id : QString());
    return project;
}

// Without a title the user is asked for one; a cancelled dialog or a blank title changes nothing.
// The title is set on current_ first, because the whole project is what gets saved, and it is put
// back if the write fails.
void AiPptWorkbench::rename_project(const std::optional<QString>& new_title) {
    if (!current_ || locked()) return;
    QString title;
    if (new_title) {
        title = *new_title;
    } else {
        const std::optional<QString> answer =
            dialogs_.text_input(this, QStringLiteral("重命名项目"), QStringLiteral("项目名称"), current_->title);
        if (!answer) return;
        title = *answer;
    }
    title = title.trimmed();
    if (title.isEmpty()) return;
    const QString old_title = current_->title;
    current_->title = title.left(TITLE_LIMIT);
    try {
        repository_->save(*current_);
    } catch (const PptError& e) {
        current_->title = old_title;
        _warn(QStringLiteral("重命名失败"), e.message());
        return;
    }
    projects_[current_->project_id] = *current_;
    _refresh_project_list();
    // The argument is passed by value, so the copy exists before _show_project replaces current_.
    // The save above wrote all of current_, earlier edits included, which is why _show_project may
    // clear dirty_.
    _show_project(*current_);
}

// Passing true skips the question. If the repository refuses, the project stays in projects_ and
// on screen. Afterwards the newest remaining project opens, or a new one is created if none is
// left.
void AiPptWorkbench::delete_project(bool confirmed) {
    if (!current_ || locked()) return;
    if (!confirmed &&
        !_ask(QStringLiteral("删除 AI PPT 项目"),
              QStringLiteral("确定将“%1”移入 AI PPT 独立回收站吗？").arg(current_->title)))
        return;
    cancel_generation(QStringLiteral("项目已切换，生成任务已取消"));
    const QString id = current_->project_id;
    try {
        repository_->delete_project(id);
    } catch (const PptError& e) {
        _warn(QStringLiteral("删除失败"), e.message());
        return;
    }
    projects_.erase(id);
    // current_ and dirty_ must be cleared before the next project opens. Otherwise
    // set_current_project would save the outgoing project and write the deleted one back.
    current_.reset();
    dirty_ = false;
    _refresh_project_list();
    if (project_list_->count() > 0) {
        const QString first = project_list_->item(0)->data(Qt::UserRole).toString();
        set_current_project(first);
        _refresh_project_list(first);
    } else {
        new_project();
    }
}

// Choosing the shown project again does nothing, so a repeated click or a list refresh cannot
// reload it over unsaved edits. An id not in projects_ leads to the empty page.
void AiPptWorkbench::set_current_project(const QString& project_id) {
    if (current_ && current_->project_id == project_id) return;
    // The run is dropped before the save, so that the file never records it as under way.
    if (generating()) cancel_generation();
    // If the edits cannot be written, the switch is called off so they are not lost, and the list
    // selection moves back to the project still shown.
    if (current_ && dirty_ && !read_only_ && !save_current_project(false)) {
        _refresh_project_list(current_->project_id);
        return;
    }
    cancel_generation(QStringLiteral("已切换项目，迟到结果将被丢弃"));
    // Results carry the epoch they were started under, so a late one fails _signal_current even if
    // the user has come back to the same project. The undo histories go because their steps belong
    // to the project being left.
    ++epoch_;
    quality_undo_.clear();
    quality_redo_.clear();
    image_undo_.clear();
    image_redo_.clear();
    const auto found = projects_.find(project_id);
    _show_project(found != projects_.end() ? std::optional<PptProject>(found->second) : std::nullopt);
    _refresh_project_list(project_id);
    if (current_) emit project_changed(current_->project_id);
}

void AiPptWorkbench::_show_project(std::optional<PptProject> project) {
    // Filling the fields fires their change signals. loading_ makes _input_changed and the combo
    // handlers ignore them, so showing a project neither marks it dirty nor overwrites it with a
    // half-filled form.
    loading_ = true;
    current_ = std::move(project);
    if (!current_) {
        for (QLineEdit* edit : {title_edit_, purpose_edit_, audience_edit_}) edit->clear();
        outline_edit_->clear();
        _refresh_slide_list();
        preview_->set_slide(std::nullopt, QStringLiteral("fashion_luxe"));
        _set_stage(0);
    } else {
        PptProject& shown = *current_;
        title_edit_->setText(shown.title);
        purpose_edit_->setText(shown.purpose);
        audience_edit_->setText(shown.audience);
        outline_edit_->setPlainText(shown.source_outline);
        // The count is clamped as a 64-bit value before the cast, so a huge stored number cannot
        // wrap. A stored 55 shows as 40 and a stored 0 as 1; the project itself changes when the
        // form is next taken.
        page_count_->setValue(static_cast<int>(std::clamp<qint64>(shown.target_slide_count, 1, 40)));
        select_value(aspect_combo_, shown.aspect_ratio);
        select_value(theme_combo_, shown.theme_id);
        select_value(style_theme_, shown.theme_id);
        if (!cloud_mode()) {
            // An unsupported provider id shows the default choice, and Gemini without a key shows
            // the local one. Only the missing-key fallback is written into the project, and not in
            // read-only mode, where just the combo differs.
            QString provider = SUPPORTED_PROVIDERS.contains(shown.provider) ? shown.provider : _default_provider();
            if (provider == GEMINI_PPT_PROVIDER_ID && !_key_configured()) {
                provider = LOCAL_PPT_PROVIDER_ID;
                if (!read_only_) shown.provider = provider;
            }
            select_value(provider_combo_, provider);
        }
        select_value(tier_combo_, shown.model_tier);
        _refresh_provider_status();
        _refresh_theme_visuals();
        _set_stage(shown.slides.isEmpty() ? 0 : 1);
        const bool planned = !shown.slides.isEmpty();
        _set_save_state(planned ? QStringLiteral("已保存") : QStringLiteral("草稿已保存"));
        generation_state_->setText(planned ? QStringLiteral("已生成可编辑方案") : QStringLiteral("准备就绪 · 等待生成"));
        generation_limitations_->setText(shown.limitations.isEmpty()
                                             ? QStringLiteral("限制说明：生成后显示")
                                             : QStringLiteral("限制说明：") + shown.limitations.join(QStringLiteral("；")));
    }
    _refresh_details();
    _refresh_outline_count();
    _refresh_bottom_summary();
    loading_ = false;
    // Cleared after the fields are filled, since what is on screen now matches the project that
    // was passed in.
    dirty_ = false;
    _apply_read_only();
}

// ---- the brief

void AiPptWorkbench::_take_form_into(PptProject& project) {
    // The guard compares addresses: it protects the shown project in read-only mode, while any
    // other PptProject passed in is still filled from the form.
    if (current_ && &project == &*current_ && read_only_) return;
    // Text is trimmed before it is cut, so leading blanks do not use up the limit. A title left
    // empty becomes the default, so a stored title is never blank.
    const QString title = title_edit_->text().trimmed().left(TITLE_LIMIT);
    project.title = title.isEmpty() ? DEFAULT_PPT_TITLE : title;
    project.purpose = purpose_edit_->text().trimmed().left(BRIEF_FIELD_LIMIT);
    project.audience = audience_edit_->text().trimmed().left(BRIEF_FIELD_LIMIT);
    project.source_outline = outline_edit_->toPlainText().trimmed().left(OUTLINE_LIMIT);
    project.target_slide_count = page_count_->value();
    project.aspect_ratio = QStringLiteral("16:9");
    project.theme_id = combo_value(theme_combo_, QStringLiteral("fashion_luxe"));
    // The gateway entry stands for whatever planner the account runs; the stored choice stays.
    if (!cloud_mode()) project.provider = combo_value(provider_combo_, LOCAL_PPT_PROVIDER_ID);
    project.model_tier = combo_value(tier_combo_, QStringLiteral("fast"));
}

void AiPptWorkbench::_input_changed() {
    // Ignores changes made by the page while it loads a project, and edits made while it is
    // locked. Everything else goes straight into current_, so the form and the project in memory
    // stay in step until the next save.
    if (loading_ || !current_ || locked()) return;
    const QString old_theme = current_->theme_id;
    _take_form_into(*current_);
    _mark_dirty();
    if (current_->theme_id != old_theme) {
        {
            // The theme can be picked in two places. The second combo is brought into line under a
            // blocker, so that it does not answer with a change of its own.
            const QSignalBlocker blocker(style_theme_);
            select_value(style_theme_, current_->theme_id);
        }
        _refresh_theme_visuals();
    } else if (!current_->slides.isEmpty()) {
        _show_canvas_slide();
    }
    _refresh_bottom_summary();
}

// Snaps any other ratio back to 16:9 and says so. The blocker keeps the correction from calling
// this handler again. _take_form_into stores 16:9 regardless of the combo.
void AiPptWorkbench::_aspect_changed(int) {
    if (loading_) return;
    if (combo_value(aspect_combo_, QStringLiteral("16:9")) == u"16:9") return;
    {
        const QSignalBlocker blocker(aspect_combo_);
        select_value(aspect_combo_, QStringLiteral("16:9"));
    }
    emit status_message(QStringLiteral("4:3 将在后续阶段支持；当前保持 16:9。"));
}

void AiPptWorkbench::_refresh_outline_count() {
    // Counts UTF-16 units, line breaks included, and groups thousands with commas, so 12345 reads
    // "12,345". The English locale keeps that form the same on every system.
    outline_count_->setText(QLocale(QLocale::English).toString(outline_edit_->toPlainText().size()) +
                            QStringLiteral(" 字"));
}

void AiPptWorkbench::paste_outline() {
    if (locked()) return;
    const ClipboardSnapshot clipboard = read_clipboard();
    QString text = clipboard.text();
    if (!clipboard.answered()) {
        emit status_message(CLIPBOARD_NO_ANSWER_MESSAGE);
        return;
    }
    // Embedded NUL characters are dropped before the empty test, so a clipboard holding nothing
    // else inserts nothing.
    text.remove(QChar(u'\0'));
    if (text.isEmpty()) return;
    // Inserts at the cursor and replaces a selection, keeping the rest of the outline. The limit
    // here is for the pasted piece alone; _take_form_into cuts the outline as a whole.
    outline_edit_->insertPlainText(text.left(OUTLINE_LIMIT));
}

// An empty path opens the file dialog. Every failure returns false before the outline is touched,
// so the existing text survives. The return value is true once the new text is in place.
bool AiPptWorkbench::import_text_file(const QString& path_given, const QString& file_filter) {
    if (locked()) return false;
    const QString filter =
        file_filter.isEmpty() ? QStringLiteral("文字与 Markdown (*.txt *.md *.markdown)") : file_filter;
    QString path = path_given;
    if (path.isEmpty()) {
        path = dialogs_.open_file(this, QStringLiteral("导入文字"),
                                  platform::dialog_start_folder(platform::UserFolder::documents), filter);
        if (path.isEmpty()) return false;
    }
    // The suffix is checked for chosen and passed-in paths alike, since a custom filter or a typed
    // name can get past the dialog's filter. Lower-casing lets names such as "NOTES.MD" through.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != u"txt" && suffix != u"md" && suffix != u"markdown") {
        _warn(QStringLiteral("无法导入"), QStringLiteral("第一阶段仅支持 TXT 和 Markdown。"));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        _warn(QStringLiteral("导入失败"), file_error(QStringLiteral("无法读取文件"), path, errno).message());
        return false;
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got before an error, so a short result is not enough to notice
    // a failed read; the file's error state must be asked as well.
    if (file.error() != QFileDevice::NoError) {
        _warn(QStringLiteral("导入失败"), file_error(QStringLiteral("无法读取文件"), path, errno).message());
        return false;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    // decode() does its work when its result is turned into the QString above, so hasError() means
    // something only after that line. Rejecting the file avoids filling the outline with
    // replacement characters.
    if (decoder.hasError()) {
        _warn(QStringLiteral("导入失败"), QStringLiteral("文件不是有效的 UTF-8 文本。"));
        return false;
    }
    outline_edit_->setPlainText(text);
    return true;
}

void AiPptWorkbench::copy_outline() {
    if (!current_) return;
    QStringList lines;
    for (qsizetype i = 0; i < current_->slides.size(); ++i)
        lines << QStringLiteral("%1. %2").arg(i + 1).arg(current_->slides.at(i).title);
    // With a plan, the numbered slide titles are copied, so slides A and B give "1. A" and "2. B"
    // on two lines. Without one, the source outline is copied as it is.
    QApplication::clipboard()->setText(current_->slides.isEmpty() ? current_->source_outline
                                                                  : lines.join(QLatin1Char('\n')));
    emit status_message(QStringLiteral("已复制全部大纲。"));
}

// ---- provider and tier

bool AiPptWorkbench::_key_configured() const {
    // An exception while reading the credential state counts as no key, so callers fall back to
    // the local provider instead of failing.
    try {
        return credential_store_ && credential_store_->get_status().configured;
    } catch (...) {
        return false;
    }
}

// Cloud mode uses the local id, because the gateway planner fills that slot. Otherwise a stored
// choice wins, except that Gemini without a key is replaced by local, also in the settings when
// writable. With no usable stored choice, Gemini is picked if a key exists, so an explicit local
// choice holds even with a key.
QString AiPptWorkbench::_default_provider() {
    if (cloud_mode()) return LOCAL_PPT_PROVIDER_ID;
    const QString saved = settings_->value(AI_PPT_SETTINGS_PROVIDER).toString().trimmed();
    if (saved == GEMINI_PPT_PROVIDER_ID && !_key_configured()) {
        if (!read_only_) settings_->setValue(AI_PPT_SETTINGS_PROVIDER, LOCAL_PPT_PROVIDER_ID);
        return LOCAL_PPT_PROVIDER_ID;
    }
    if (saved == GEMINI_PPT_PROVIDER_ID || saved == LOCAL_PPT_PROVIDER_ID) return saved;
    return _key_configured() ? GEMINI_PPT_PROVIDER_ID : LOCAL_PPT_PROVIDER_ID;
}

// Any stored value other than "deep" counts as "fast", so a damaged or unknown setting cannot
// reach a project.
QString AiPptWorkbench::_default_tier() const {
    const QString saved = settings_->value(AI_PPT_SETTINGS_MODEL_TIER, QStringLiteral("fast")).toString().trimmed();
    return saved == u"deep" ? saved : QStringLiteral("fast");
}

void AiPptWorkbench::_fill_provider_choices() {
    const bool was = loading_;
    // Clearing and filling the combo changes its current index. Without loading_,
    // _provider_changed would run and store whichever entry happened to come first.
    loading_ = true;
    provider_combo_->clear();
    if (cloud_mode()) {
        provider_combo_->addItem(COMMERCIAL_PROVIDER_DISPLAY_NAME, COMMERCIAL_PROVIDER_ID);
    } else {
        provider_combo_->addItem(QStringLiteral("本地演示"), LOCAL_PPT_PROVIDER_ID);
        provider_combo_->addItem(QStringLiteral("Gemini"), GEMINI_PPT_PROVIDER_ID);
    }
    loading_ = was;
}

void AiPptWorkbench::_provider_changed(int) {
    if (loading_ || locked() || cloud_mode()) return;
    QString value = combo_value(provider_combo_, LOCAL_PPT_PROVIDER_ID);
    // Gemini cannot be chosen without a key. The combo goes back to local under a blocker, and
    // value changes with it, so the settings and the project record the fallback and not the
    // refused choice.
    if (value == GEMINI_PPT_PROVIDER_ID && !_key_configured()) {
        {
            const QSignalBlocker blocker(provider_combo_);
            select_value(provider_combo_, LOCAL_PPT_PROVIDER_ID);
        }
        value = LOCAL_PPT_PROVIDER_ID;
        emit status_message(QStringLiteral("Gemini Key 未配置，已安全回退到本地演示。"));
        generation_state_->setText(QStringLiteral("Provider 回退：Gemini 未配置，已切换到本地演示；未调用真实 API。"));
    }
    const QString tier = combo_value(tier_combo_, QStringLiteral("fast"));
    // The choice is stored twice: in the settings, where _default_provider and _default_tier read
    // it for new projects, and below in the shown project, which keeps its own.
    settings_->setValue(AI_PPT_SETTINGS_PROVIDER, value);
    settings_->setValue(AI_PPT_SETTINGS_MODEL_TIER, tier);
    if (current_) {
        current_->provider = value;
        current_->model_tier = tier;
        _mark_dirty();
    }
    _refresh_provider_status();
    _refresh_details();
}

void AiPptWorkbench::_tier_changed(int) {
    if (loading_ || locked()) return;
    const QString tier = combo_value(tier_combo_, QStringLiteral("fast"));
    settings_->setValue(AI_PPT_SETTINGS_MODEL_TIER, tier);
    if (current_) {
        current_->model_tier = tier;
        _mark_dirty();
    }
    _refresh_details();
}

void AiPptWorkbench::_refresh_provider_status() {
    QString text;
    if (cloud_mode()) {
        text = GATEWAY_STATUS;
    } else {
        // The key is checked again here because it can disappear while Gemini is selected. The
        // fallback then changes the combo, and in writable mode also the setting and the project,
        // so the status text never claims a key that is gone.
        if (combo_value(provider_combo_, LOCAL_PPT_PROVIDER_ID) == GEMINI_PPT_PROVIDER_ID && !_key_configured()) {
            const QSignalBlocker blocker(provider_combo_);
            select_value(provider_combo_, LOCAL_PPT_PROVIDER_ID);
            if (!read_only_) {
                settings_->setValue(AI_PPT_SETTINGS_PROVIDER, LOCAL_PPT_PROVIDER_ID);
                if (current_) current_->provider = LOCAL_PPT_PROVIDER_ID;
            }
        }
        text = combo_value(provider_combo_, LOCAL_PPT_PROVIDER_ID) == GEMINI_PPT_PROVIDER_ID
                   ? QStringLiteral("Gemini 已选择 · Key 已安全配置")
                   : QStringLiteral("本地演示 · 不连接外部 API");
    }
    provider_status_->setText(text);
    bottom_provider_->setText(QStringLiteral("Provider：") + text);
}

// Any id other than Gemini's gets the provider in the local slot, which in cloud mode is the
// gateway planner.
std::shared_ptr<PptPlanningProvider> AiPptWorkbench::_provider_for(const PptProject& project) const {
    return project.provider == GEMINI_PPT_PROVIDER_ID ? gemini_provider_ : local_provider_;
}

void AiPptWorkbench::_refresh_details() {
    QString provider_word = QStringLiteral("本地演示");
    QString tier_word = QStringLiteral("快速");
    bool retried = false;
    if (cloud_mode()) provider_word = COMMERCIAL_PROVIDER_DISPLAY_NAME;
    if (current_) {
        if (!cloud_mode() && current_->provider == GEMINI_PPT_PROVIDER_ID) provider_word = QStringLiteral("Gemini");
        if (current_->model_tier == u"deep") tier_word = QStringLiteral("深度");
        if (const auto provider = _provider_for(*current_)) retried = provider->last_retry_occurred().value_or(false);
    }
    // Only a run of the shown project counts: every switch cancels the run, so a running id means it.
    const qint64 seconds =
        generating() && generation_clock_.isValid() ? std::max<qint64>(0, generation_clock_.elapsed() / 1000) : 0;
    generation_details_->setText(QStringLiteral("Provider：%1 · 模型档位：%2 · 已耗时：%3 秒 · %4")
                                     .arg(provider_word, tier_word)
                                     .arg(seconds)
                                     .arg(retried ? QStringLiteral("已发生一次重试") : QStringLiteral("未发生重试")));
}

void AiPptWorkbench::_refresh_bottom_summary() {
    if (!current_) {
        bottom_summary_->setText(QStringLiteral("主题：— · 0 页 · 16:9"));
        return;
    }
    bottom_summary_->setText(QStringLiteral("主题：%1 · %2 页 · %3")
                                 .arg(theme_name(current_->theme_id))
                                 .arg(current_->slides.size())
                                 .arg(current_->aspect_ratio));
}

void AiPptWorkbench::_mark_dirty() {
    if (read_only_) return;
    dirty_ = true;
    _set_save_state(QStringLiteral("有未保存修改"));
    _refresh_bottom_summary();
}

// In read-only mode the given text is ignored, so callers can report their state without checking
// the mode first.
void AiPptWorkbench::_set_save_state(const QString& text) {
    save_state_->setText(read_only_ ? QStringLiteral("只读模式 · 禁止写入") : text);
}

void AiPptWorkbench::_warn(const QString& title, const QString& message) {
    // A hidden page, such as one still being constructed, opens no modal box. The status message
    // goes out either way, so the problem is still reported.
    if (isVisible() && dialogs_.warning) dialogs_.warning(this, title, message);
    emit status_message(title + QStringLiteral("：") + message);
}

bool AiPptWorkbench::_ask(const QString& title, const QString& message) {
    // Without a question handler the answer is no, so an action that needs consent does not go
    // ahead.
    return dialogs_.question && dialogs_.question(this, title, message);
}

void AiPptWorkbench::_apply_read_only() {
    // Works out every control from read_only_, the running state and whether a project is shown,
    // rather than from what changed. It can be called again at any time, and must be after one of
    // those three changes.
    const bool writable = !read_only_;
    // While a run of the shown project is under way its brief and slides are frozen: whatever is
    // edited now would be replaced, or refused, when the plan arrives.
    const bool editable = writable && !generating();
    const bool project = current_.has_value();
    new_button_->setEnabled(writable);
    for (QWidget* widget : std::initializer_list<QWidget*>{import_txt_, import_md_, clear_outline_, paste_outline_,
                                                           page_count_, aspect_combo_, theme_combo_, tier_combo_})
        widget->setEnabled(editable);
    provider_combo_->setEnabled(editable && !cloud_mode());
    for (QWidget* widget : std::initializer_list<QWidget*>{rename_button_, delete_button_, save_button_,
                                                           add_slide_button_, duplicate_slide_button_,
                                                           delete_slide_button_})
        widget->setEnabled(editable && project);
    slide_list_->setDragDropMode(editable ? QAbstractItemView::InternalMove : QAbstractItemView::NoDragDrop);
    slide_list_->setDragEnabled(editable);
    generate_button_->setEnabled(project && writable && !generating());
    // Here export depends on a project alone, so read-only mode does not turn it off;
    // _hold_export_controls has the last word below.
    export_button_->setEnabled(project);
    // Text fields become read-only instead of disabled, so their content can still be selected and
    // copied.
    for (QLineEdit* edit : {title_edit_, purpose_edit_, audience_edit_}) edit->setReadOnly(!editable);
    outline_edit_->setReadOnly(!editable);
    _set_property_widgets_enabled(editable && current_slide().has_value());
    if (read_only_) save_state_->setText(QStringLiteral("只读模式 · 禁止写入"));
    _hold_export_controls();
}

// ---- generation

bool AiPptWorkbench::start_generation(bool confirm_overwrite) {
    // The method takes the form, asks before replacing edited slides, drops an earlier run, keeps
    // a snapshot and queues a worker. Its result comes back through _accept_result or
    // _generation_failed. True means the run was queued, not that it succeeded.
    if (!current_ || read_only_) return false;
    _take_form_into(*current_);
    if (current_->source_outline.isEmpty()) {
        _warn(QStringLiteral("无法生成"), QStringLiteral("请先输入大纲、报告或长文本。"));
        return false;
    }
    const bool edited = std::any_of(current_->slides.begin(), current_->slides.end(),
                                    [](const PptSlide& slide) { return slide.user_modified; });
    if (edited && !confirm_overwrite) {
        if (!_ask(QStringLiteral("重新生成整套方案"),
                  QStringLiteral("当前方案包含用户修改。重新生成会覆盖这些修改，是否继续？")))
            return false;
        // Consent travels with the run: the value is captured by the finished handler and reaches
        // apply_generated_slides when the plan arrives.
        confirm_overwrite = true;
    }
    // The question box runs its own event loop, so the page may have turned read-only or lost its
    // project while it was open. The first check no longer holds and is made again.
    if (read_only_ || !current_) return false;
    cancel_generation();

    // Taken before the status becomes "running" and before slides change, so putting it back
    // leaves no trace of the run. It serves a plan that cannot be applied or saved, and a run
    // cancelled by read-only mode.
    generation_snapshot_ = *current_;
    auto token = std::make_shared<AnalysisCancellationToken>();
    const DeckPlanRequest request = DeckPlanRequest::from_project(*current_, PlanCancellationToken{token});
    std::shared_ptr<PptPlanningProvider> provider = _provider_for(*current_);
    const QString request_id = new_id();
    generation_id_ = request_id;
    generation_token_ = token;
    generation_clock_.start();
    current_->generation_status = QStringLiteral("running");

    // The signals object is shared with the run; it goes on the GUI thread when the last owner lets go.
    std::shared_ptr<_GenerationSignals> signals_object(new _GenerationSignals,
                                                       [](_GenerationSignals* object) { object->deleteLater(); });
    // The handler holds the provider that did the run, so limitations are read from it even if
    // set_planning_providers has swapped it since. With the page as context object, the connection
    // ends when the page does.
    connect(signals_object.get(), &_GenerationSignals::finished, this,
            [this, confirm_overwrite, provider](const QString& id, const QString& project, int epoch,
                                                const QList<PptSlide>& slides) {
                _accept_result(id, project, epoch, slides, confirm_overwrite, provider);
            });
    connect(signals_object.get(), &_GenerationSignals::failed, this, &AiPptWorkbench::_generation_failed);
    connect(signals_object.get(), &_GenerationSignals::progress, this, &AiPptWorkbench::_generation_progress);
    // Keeps the signals object alive on the page's side until the run reports back. The entry is
    // removed when its result or failure arrives, even if that comes too late to be used.
    workers_[request_id] = signals_object;
    // The permission check captures the shared flag and not the page, so the pool thread never
    // reads a page member. The pool deletes the worker after run().
    auto* worker = new _GenerationWorker(request_id, current_->project_id, epoch_, provider, request,
                                         [flag = writable_flag_] { return flag->load(); }, signals_object, tracker_);

    cancel_button_->show();
    busy_bar_->show();
    generation_state_->setText(QStringLiteral("正在分析来源内容并规划页面结构…"));
    generation_limitations_->setText(QStringLiteral("限制说明：等待 Gemini 返回并完成本地校验"));
    _refresh_details();
    generation_timer_.start();
    _set_save_state(QStringLiteral("正在生成方案…"));
    _apply_read_only();
    // Queued last, when the id, token, connections and controls are all in place for the run.
    QThreadPool::globalInstance()->start(worker);
    return true;
}

bool AiPptWorkbench::_signal_current(const QString& request_id, const QString& project_id, int epoch) const {
    // A report counts only if it names the current run, was started under the current epoch and
    // belongs to the shown project. An empty id means no run is awaited, so reports arriving after
    // a cancel fail here too.
    return !generation_id_.isEmpty() && request_id == generation_id_ && epoch == epoch_ && current_ &&
           current_->project_id == project_id;
}

// Callers clear the run's id and token first, since _apply_read_only unlocks the brief only when
// no run is under way.
void AiPptWorkbench::_end_generation_controls() {
    generation_timer_.stop();
    cancel_button_->hide();
    busy_bar_->hide();
    _apply_read_only();
}

// Both copies are replaced, so switching away and back cannot bring up the discarded version from
// projects_.
void AiPptWorkbench::_replace_current(const PptProject& project) {
    current_ = project;
    projects_[project.project_id] = project;
}

bool AiPptWorkbench::_accept_result(const QString& request_id, const QString& project_id, int epoch,
                                    const QList<PptSlide>& slides, bool overwrite,
                                    std::shared_ptr<PptPlanningProvider> provider) {
    workers_.erase(request_id);
    if (!_signal_current(request_id, project_id, epoch)) {
        emit status_message(QStringLiteral("已丢弃切换项目后返回的迟到生成结果。"));
        return false;
    }
    // The run's id must be cleared before the save below, because save_current_project refuses
    // while a run is under way and the plan would then be rolled back.
    generation_id_.clear();
    generation_token_.reset();
    const PptProject restore = generation_snapshot_ ? *generation_snapshot_ : *current_;
    generation_snapshot_.reset();
    _end_generation_controls();
    generation_state_->setText(QStringLiteral("正在应用视觉模板"));
    try {
        apply_generated_slides(*current_, slides, overwrite);
        if (provider && provider->provider_id() == LOCAL_PPT_PROVIDER_ID &&
            !current_->limitations.contains(LOCAL_DEMO_LIMITATION))
            current_->limitations.append(LOCAL_DEMO_LIMITATION);
        if (provider) {
            for (const QString& text : provider->last_limitations().value_or(QStringList{})) {
                // Each note is cut to 1000 characters before the duplicate test, so a long note is
                // compared in the form it is stored in and is not added again by the next run.
                const QString cut = text.left(1000);
                if (!cut.trimmed().isEmpty() && !current_->limitations.contains(cut)) current_->limitations.append(cut);
            }
        }
        _mark_dirty();
        // A failed save is turned into an exception so that it shares the rollback below with a
        // plan that cannot be applied. The plan is either on screen and saved, or not kept at all.
        if (!save_current_project(false)) throw PptProjectStorageError(QStringLiteral("生成结果未能安全保存。"));
        // The baseline of generated slides is replaced only after the save, so a rolled-back plan
        // does not leave its slides there.
        generated_snapshots_.clear();
        for (const PptSlide& slide : current_->slides) generated_snapshots_[slide.slide_id] = slide;
        _refresh_slide_list();
        _set_stage(1);
    } catch (const PptError& e) {
        // Puts back the project as it was when the run started, then redraws what depends on it.
        // Status and save labels follow the restored slides, not the rejected plan.
        _replace_current(restore);
        dirty_ = false;
        _refresh_slide_list();
        _refresh_bottom_summary();
        _set_save_state(restore.slides.isEmpty() ? QStringLiteral("草稿已保存") : QStringLiteral("已保存"));
        generation_state_->setText(restore.slides.isEmpty() ? QStringLiteral("准备就绪 · 等待生成")
                                                            : QStringLiteral("已生成可编辑方案"));
        _warn(QStringLiteral("方案处理失败"), e.message());
        _apply_read_only();
        return false;
    }
    const qsizetype count = current_->slides.size();
    emit status_message(QStringLiteral("已生成 %1 页可编辑方案。").arg(count));
    generation_state_->setText(QStringLiteral("生成完成 · %1 页已进入编辑工作台").arg(count));
    generation_limitations_->setText(current_->limitations.isEmpty()
                                         ? QStringLiteral("限制说明：无")
                                         : QStringLiteral("限制说明：") + current_->limitations.join(QStringLiteral("；")));
    _refresh_details();
    return true;
}

void AiPptWorkbench::_generation_failed(const QString& request_id, const QString& project_id, int epoch,
                                        const QString& message) {
    workers_.erase(request_id);
    // A stale failure is dropped without a message, as the user has already moved on or cancelled.
    // Past this point current_ is known to be set.
    if (!_signal_current(request_id, project_id, epoch)) return;
    generation_id_.clear();
    generation_token_.reset();
    generation_snapshot_.reset();
    _end_generation_controls();
    // The message text decides the status: one containing the word for "cancel" counts as
    // cancelled. The page's own cancel clears the run id first and does not get this far, so this
    // covers a provider that reports a cancellation itself.
    current_->generation_status =
        message.contains(QStringLiteral("取消")) ? QStringLiteral("cancelled") : QStringLiteral("failed");
    _set_stage(0);
    _set_save_state(QStringLiteral("生成失败 · 已保留原始内容"));
    generation_state_->setText(QStringLiteral("生成失败 · 已保留原始内容和当前可编辑方案"));
    generation_limitations_->setText(QStringLiteral("限制说明：真实生成未完成；未写入半成品方案"));
    _refresh_details();
    _warn(QStringLiteral("生成失败"), message.isEmpty() ? QStringLiteral("未知错误") : message);
}

void AiPptWorkbench::_generation_progress(const QString& request_id, const QString& project_id, int epoch,
                                          const QString& message) {
    // Progress is queued from the pool thread, so it may arrive after a cancel or a switch; the
    // check keeps it from overwriting the newer status text.
    if (!_signal_current(request_id, project_id, epoch)) return;
    generation_state_->setText(message);
    _refresh_details();
}

// May be called with no run under way; it then tidies the controls and sends the message.
// Cancelling the token is just a request, so the worker may go on for a while, but its report is
// rejected because the id is cleared here.
void AiPptWorkbench::cancel_generation(const QString& message) {
    if (generation_token_) generation_token_->cancel();
    std::optional<PptProject> snapshot = std::move(generation_snapshot_);
    // Read before the id is cleared, since that is what marks a run as under way. The save label
    // further down changes only if there really was a run.
    const bool was_running = generating();
    generation_token_.reset();
    generation_id_.clear();
    generation_snapshot_.reset();
    generation_timer_.stop();
    cancel_button_->hide();
    busy_bar_->hide();
    if (current_ && current_->generation_status == u"running") {
        if (!read_only_) {
            current_->generation_status = QStringLiteral("cancelled");
            generation_state_->setText(QStringLiteral("生成已取消 · 原始内容与当前方案已保留"));
        } else if (snapshot) {
            // The snapshot replaces both copies, so nothing counts as unsaved any more and dirty_
            // is cleared with it.
            _replace_current(*snapshot);
            dirty_ = false;
            _refresh_slide_list();
        }
    }
    if (was_running) {
        _refresh_details();
        _set_save_state(dirty_ ? QStringLiteral("有未保存修改") : QStringLiteral("已保存"));
    }
    _apply_read_only();
    if (!message.isEmpty()) emit status_message(message);
}

// ---- quality

QualityReport AiPptWorkbench::quality_report() {
    // Gives a fresh report on each call and keeps it in last_quality_report_. In writable mode the
    // form is taken first, so the check sees what is on screen. With no project the status reads
    // as exportable.
    QualityReport report;
    if (!current_) {
        report.status = QStringLiteral("可导出");
    } else if (read_only_) {
        // The form is not taken, and the check never touches the shown project.
        const PptProject copy = *current_;
        report = inspect_project_quality(copy);
    } else {
        _take_form_into(*current_);
        report = inspect_project_quality(*current_);
    }
    last_quality_report_ = report;
    return report;
}

// False means that nothing was written, whether through an error or because there is no project,
// the page is read-only or a run is under way. The user is warned only about an error, so callers
// that need to tell these apart must check first.
bool AiPptWorkbench::save_current_project(bool show_success) {
    if (!current_ || read_only_ || generating()) return false;
    QString file_name;
    try {
        file_name = _write_current_project();
    } catch (const PptError& e) {
        _set_save_state(QStringLiteral("保存失败 · 原文件已保留"));
        _warn(QStringLiteral("保存失败"), e.message());
        return false;
    }
    if (show_success) emit status_message(QStringLiteral("项目已保存：%1").arg(file_name));
    return true;
}

// Does nothing when there are no edits or writing is not allowed. Unlike save_current_project it
// does not catch a storage error, so the caller has to handle it.
void AiPptWorkbench::write_pending_edits() {
    if (!dirty_ || !current_ || read_only_ || generating()) return;
    _write_current_project();
}

// Needs a shown project and a writable page, which both callers check. If the repository throws,
// the lines after it are skipped: dirty_ stays set and projects_ keeps its previous copy, so a
// later save can try again.
QString AiPptWorkbench::_write_current_project() {
    _take_form_into(*current_);
    const QString file_name = QFileInfo(repository_->save(*current_)).fileName();
    projects_[current_->project_id] = *current_;
    dirty_ = false;
    _set_save_state(QStringLiteral("已保存"));
    export_details_->setText(QStringLiteral("项目 JSON 已安全保存 · %1").arg(file_name));
    // Rebuilt after every save because the title or time stamp may have changed, and with it the
    // project's place in the list.
    _refresh_project_list();
    _refresh_bottom_summary();
    return file_name;
}

}  // namespace qimu
