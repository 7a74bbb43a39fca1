/*
 * Runs one analysis module page: an input form, a background run against an AnalysisProvider, and
 * a result panel. build() must follow construction, since it creates the widgets the other methods
 * use. start_analysis makes two requests, one describing the form's conditions and one for this
 * run, then a timer leads to _complete_analysis, which puts an AnalysisWorker on the global thread
 * pool. Answers return as queued signals carrying a request id, and the page drops those whose id
 * is not the active one. The conditions kept with a report are compared with the present form to
 * mark the report stale.
 */
#include "ai/analysis/analysis_module_page.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThreadPool>
#include <QUuid>
#include <QVBoxLayout>

#include "ai/analysis/analysis_image_input.h"
#include "ai/analysis/analysis_result_panel.h"
#include "core/command_guard.h"

namespace qimu {

// Looked up by module key; the map sorts by key, so the display order of the modules comes from
// MODULE_ORDER instead.
const std::map<QString, AnalysisModuleDetail> MODULE_DETAILS = {
    {MODULE_TREND,
     {QStringLiteral("流行趋势雷达"), QStringLiteral("从包型、材质、色彩与风格四个维度识别市场趋势和下一季机会。"),
      QStringLiteral("#b97855")}},
    {MODULE_BRAND,
     {QStringLiteral("品牌DNA分析"), QStringLiteral("从店铺与商品截图中提炼品牌视觉语言、价格带和产品策略。"),
      QStringLiteral("#846b9b")}},
    {MODULE_HOT_PRODUCT,
     {QStringLiteral("爆款DNA分析"), QStringLiteral("拆解单款商品的结构、材质、五金、功能、人群与爆款原因。"),
      QStringLiteral("#ba8051")}},
    {MODULE_SELLING_POINTS,
     {QStringLiteral("新款卖点分析"), QStringLiteral("结合款式、场景、材质与目标要求生成可落地的卖点表达。"),
      QStringLiteral("#708d78")}},
};

// A vector of pairs keeps the dimensions in the order written here, where a map would sort them by
// key.
const std::vector<std::pair<QString, QString>> TREND_DIMENSIONS = {
    {TREND_DIMENSION_SHAPE, QStringLiteral("包型款式")},
    {TREND_DIMENSION_MATERIAL, QStringLiteral("皮料材质")},
    {TREND_DIMENSION_COLOR, QStringLiteral("流行色彩")},
    {TREND_DIMENSION_STYLE, QStringLiteral("流行风格")},
};

namespace {

// The keys are the states _set_form_status accepts. "neutral" must stay, because unknown states
// fall back to it.
const std::map<QString, QString> kStatusColours = {
    {QStringLiteral("neutral"), QStringLiteral("#727780")}, {QStringLiteral("loading"), QStringLiteral("#5576ad")},
    {QStringLiteral("success"), QStringLiteral("#347046")}, {QStringLiteral("warning"), QStringLiteral("#9b6727")},
    {QStringLiteral("error"), QStringLiteral("#b42318")},
};

}  // namespace

// ---------------------------------------------------------------------------------------------

AnalysisWorker::AnalysisWorker(QString request_id, std::shared_ptr<AnalysisProvider> provider, AnalysisRequest request,
                               std::shared_ptr<AnalysisWorkerSignals> signals_object)
    : request_id_(std::move(request_id)),
      provider_(std::move(provider)),
      request_(std::move(request)),
      signals_(std::move(signals_object)) {
    // The pool deletes the worker after run(), so the page never holds a pointer to it and keeps
    // only the shared signal object.
    setAutoDelete(true);
}

// Runs on a pool thread and touches no widget; progress, report and failure leave through
// signals_. Exceptions are caught here and become a failed signal with readable text, so they do
// not escape into the thread pool.
void AnalysisWorker::run() {
    try {
        const QString id = request_id_;
        auto signals_object = signals_;
        // The callback captures copies of the signal object and the id instead of the worker, so
        // it does not depend on the worker's lifetime.
        auto report = std::make_shared<const AnalysisReport>(provider_->analyze_with_progress(
            request_, [signals_object, id](const QString& message) { emit signals_object->progress(id, message); }));
        emit signals_->finished(request_id_, report);
    } catch (...) {
        emit signals_->failed(request_id_, analysis_failure_text(std::current_exception()));
    }
}

// ---------------------------------------------------------------------------------------------

BaseAnalysisModulePage::BaseAnalysisModulePage(const QString& module_key, std::shared_ptr<AnalysisProvider> provider,
                                               QWidget* parent, bool read_only)
    : QScrollArea(parent), module_key_(module_key), provider_(std::move(provider)), read_only_(read_only) {
    // Queued connections copy their arguments through the meta-type system, so the shared report
    // type is registered before a worker can send one.
    qRegisterMetaType<qimu::SharedAnalysisReport>("qimu::SharedAnalysisReport");
    // Single shot, because one start_analysis call must lead to one _complete_analysis call.
    analysis_timer_.setSingleShot(true);
    connect(&analysis_timer_, &QTimer::timeout, this, [this] {
        run_guarded(this, QStringLiteral("开始分析"), [this] { _complete_analysis(); }, {GuardReport::LogOnly});
    });

    const QString k = module_key;
    setObjectName(QStringLiteral("aiAnalysisModulePage_") + k);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet(
        QStringLiteral("QScrollArea#aiAnalysisModulePage_%1 { background: transparent; border: none; }").arg(k));
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("aiAnalysisModuleContent_") + k);
    grid_ = new QGridLayout(content_);
    grid_->setContentsMargins(0, 0, 8, 12);
    grid_->setSpacing(12);
    grid_->setAlignment(Qt::AlignTop);
    setWidget(content_);

    // An unknown key gives an empty title, description and accent here instead of the exception
    // that at() alone would throw.
    const AnalysisModuleDetail detail = MODULE_DETAILS.count(k) ? MODULE_DETAILS.at(k) : AnalysisModuleDetail{};
    input_panel_ = new QFrame(content_);
    input_panel_->setObjectName(QStringLiteral("aiAnalysisInputPanel_") + k);
    input_panel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    input_panel_->setStyleSheet(
        QStringLiteral("#aiAnalysisInputPanel_%1 { background: white; border: 1px solid #dedbd7;"
                       " border-top: 3px solid %2; border-radius: 11px; }")
            .arg(k, detail.accent));
    auto* layout = new QVBoxLayout(input_panel_);
    layout->setContentsMargins(15, 13, 15, 15);
    layout->setSpacing(11);
    auto* title = _make_selectable(new QLabel(detail.title, input_panel_));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: #30343a;"));
    layout->addWidget(title);
    auto* description = _make_selectable(new QLabel(detail.description, input_panel_));
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color: #74716c;"));
    layout->addWidget(description);
}

BaseAnalysisModulePage::~BaseAnalysisModulePage() {
    // Runs still on the pool keep their provider and signal object alive by shared ownership;
    // their answers find no connection once this page is gone.
    if (active_token_) active_token_->cancel();
}

// Second stage of construction, to be called once before the page is used. The order matters: the
// form must exist before _bind_input_tracking searches it for inputs, and the result panel must
// exist before the layout and permission steps use it. The cast relies on the constructor having
// given input_panel_ a QVBoxLayout.
void BaseAnalysisModulePage::build() {
    auto* layout = static_cast<QVBoxLayout*>(input_panel_->layout());
    _build_form(layout);
    status_ = _make_selectable(new QLabel(input_panel_));
    status_->setObjectName(QStringLiteral("aiAnalysisFormStatus_") + module_key_);
    status_->setWordWrap(true);
    _set_form_status(QString());
    layout->addWidget(status_);
    cancel_ = new QPushButton(QStringLiteral("取消分析"), input_panel_);
    cancel_->setObjectName(QStringLiteral("aiAnalysisCancel_") + module_key_);
    cancel_->hide();
    connect(cancel_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("取消分析"), [this] { cancel_analysis(); }); });
    layout->addWidget(cancel_, 0, Qt::AlignLeft);

    result_panel_ = new AnalysisResultPanel(module_key_, content_, read_only_);
    connect(result_panel_, &AnalysisResultPanel::status_message, this, &BaseAnalysisModulePage::_relay_status);
    connect(result_panel_, &AnalysisResultPanel::stale_changed, this, &BaseAnalysisModulePage::report_stale_changed);
    _bind_input_tracking();
    _apply_responsive_layout(true);
    _apply_permissions();
}

QString BaseAnalysisModulePage::form_status() const { return status_ ? status_->text() : QString(); }

bool BaseAnalysisModulePage::report_is_stale() const { return result_panel_ && result_panel_->is_stale(); }

// Analysis buttons follow _can_run. Registering the same button again adds no second entry to
// either list.
void BaseAnalysisModulePage::_register_action_buttons(const std::vector<QAbstractButton*>& buttons) {
    for (QAbstractButton* b : buttons) {
        if (std::find(action_buttons_.begin(), action_buttons_.end(), b) == action_buttons_.end())
            action_buttons_.emplace_back(b);
        if (std::find(analysis_buttons_.begin(), analysis_buttons_.end(), b) == analysis_buttons_.end())
            analysis_buttons_.emplace_back(b);
    }
}

// Write buttons follow _can_write instead of _can_run; they share action_buttons_ with the
// analysis buttons, again without duplicates.
void BaseAnalysisModulePage::_register_write_buttons(const std::vector<QAbstractButton*>& buttons) {
    for (QAbstractButton* b : buttons) {
        if (std::find(action_buttons_.begin(), action_buttons_.end(), b) == action_buttons_.end())
            action_buttons_.emplace_back(b);
        if (std::find(write_buttons_.begin(), write_buttons_.end(), b) == write_buttons_.end())
            write_buttons_.emplace_back(b);
    }
}

void BaseAnalysisModulePage::_update_submit_state() {
    // During a run the buttons stay disabled as _set_running left them, so an edit in the form
    // cannot enable them again.
    if (running_) return;
    for (auto& b : analysis_buttons_)
        if (b) b->setEnabled(_can_run());
    for (auto& b : write_buttons_)
        if (b) b->setEnabled(_can_write());
}

// findChildren searches the whole tree below input_panel_, but only as it is now. An input created
// after this call is not tracked, and editing it would not mark the report stale.
void BaseAnalysisModulePage::_bind_input_tracking() {
    auto handler = [this] { _on_input_conditions_changed(); };
    for (auto* edit : input_panel_->findChildren<QLineEdit*>()) connect(edit, &QLineEdit::textChanged, this, handler);
    for (auto* edit : input_panel_->findChildren<QPlainTextEdit*>())
        connect(edit, &QPlainTextEdit::textChanged, this, handler);
    for (auto* box : input_panel_->findChildren<QComboBox*>())
        connect(box, &QComboBox::currentIndexChanged, this, handler);
    for (auto* box : input_panel_->findChildren<QCheckBox*>()) connect(box, &QCheckBox::toggled, this, handler);
    for (auto* input : input_panel_->findChildren<AnalysisImageInput*>())
        connect(input, &AnalysisImageInput::paths_changed, this, handler);
}

void BaseAnalysisModulePage::_on_input_conditions_changed() {
    // clear() suspends tracking while it empties the fields, so the reset does not count as a
    // series of user edits.
    if (tracking_suspended_ || !built()) return;
    _update_submit_state();
    emit input_conditions_changed();
    _sync_report_stale();
}

// Describes what the user has asked for, without the parts that belong to a single run: request
// id, cancellation token and the generated_at text. Two calls on an unchanged form can therefore
// compare equal. If the form cannot produce a request the result is nullopt, which
// _sync_report_stale counts as stale and start_analysis reports as an error.
std::optional<AnalysisRequest> BaseAnalysisModulePage::_current_condition_request() const {
    try {
        const AnalysisRequest form = _build_request();
        AnalysisRequestFields f;
        f.module_key = form.module_key();
        for (const auto& [key, value] : form.text_inputs())
            if (key != QLatin1String("generated_at")) f.text_inputs.emplace_back(key, value);
        f.image_paths = form.image_paths();
        f.selections = form.selections();
        f.brand_context = form.brand_context();
        f.report_schema = form.report_schema();
        f.analysis_mode = form.analysis_mode();
        f.selected_dimensions = form.selected_dimensions();
        f.provider_id = provider_ ? provider_->provider_id() : QStringLiteral("base");
        // A dedicated field wins over the text input. If date_range is empty, the time_range text
        // is used; target_season and focus fall back in the same way.
        f.date_range = form.date_range().isEmpty() ? form.text_input(QStringLiteral("time_range")) : form.date_range();
        f.target_season =
            form.target_season().isEmpty() ? form.text_input(QStringLiteral("target_season")) : form.target_season();
        f.focus = form.focus().isEmpty() ? form.text_input(QStringLiteral("focus")) : form.focus();
        f.use_google_search = use_google_search_;
        f.model_profile = model_profile_;
        f.timeout = analysis_timeout_;
        return AnalysisRequest(f);
    } catch (...) {
        return std::nullopt;
    }
}

// Compares the form with the conditions of the shown report; without a report there is nothing to
// compare. It works in both directions: putting an edited input back to its old value passes false
// to set_stale.
void BaseAnalysisModulePage::_sync_report_stale() {
    if (!report_ || !report_condition_request_ || !result_panel_) return;
    const std::optional<AnalysisRequest> current = _current_condition_request();
    const bool stale = !current || !(*current == *report_condition_request_);
    const bool was = result_panel_->is_stale();
    result_panel_->set_stale(stale);
    // Warns only on the step from current to stale. The first changed character writes the
    // message, and further typing does not repeat it.
    if (!was && result_panel_->is_stale()) _set_form_status(QStringLiteral("输入条件已变化，请重新分析。"), "warning");
}

// Providers are compared by id, not by pointer. A new object with the same id does not count as a
// changed provider, but the other settings still go through the condition check in
// _sync_report_stale. A run already handed to the pool keeps the provider it was started with.
void BaseAnalysisModulePage::configure_execution(std::shared_ptr<AnalysisProvider> provider,
                                                 const QString& model_profile, bool use_google_search, int timeout,
                                                 PreflightCheck preflight) {
    const QString old_id = provider_ ? provider_->provider_id() : QString();
    const QString new_id = provider ? provider->provider_id() : QString();
    const bool changed = old_id != new_id;
    provider_ = std::move(provider);
    const QString profile = model_profile.trimmed().toLower();
    model_profile_ = profile.isEmpty() ? QStringLiteral("fast") : profile;
    // Search is switched on for the trend module alone; for other modules the argument has no
    // effect.
    use_google_search_ = module_key_ == MODULE_TREND && use_google_search;
    // The timeout is at least 1, so 0 or -5 becomes 1.
    analysis_timeout_ = std::max(1, timeout);
    preflight_ = std::move(preflight);
    if (changed && report_ && result_panel_) {
        result_panel_->set_stale(true);
        _set_form_status(QStringLiteral("Provider 已变化；旧报告仍可查看，请重新分析。"), "warning");
    } else {
        _sync_report_stale();
    }
}

// The return value does not depend on show_message, which only decides whether the outcome is
// written to the status line.
bool BaseAnalysisModulePage::validate(bool show_message) {
    const QStringList messages = _validation_messages();
    const bool ok = messages.isEmpty();
    if (show_message) {
        if (ok)
            _set_form_status(QStringLiteral("输入已就绪。"), "success");
        else
            _set_form_status(messages.join(QLatin1Char(' ')), "error");
    }
    return ok;
}

// The checks run in order: already running, permission, preflight, then input. A refusal sets the
// status line and returns false before any run state changes, so the earlier report and
// last_request_ stay as they were. True means the run was scheduled, not that it has finished.
bool BaseAnalysisModulePage::start_analysis() {
    if (running_) {
        _set_form_status(QStringLiteral("分析正在进行，请勿重复提交。"), "warning");
        return false;
    }
    if (!_can_run()) {
        _set_form_status(QStringLiteral("当前权限不允许执行 AI 分析。"), "error");
        return false;
    }
    // Without a preflight check the run goes ahead; with one, its message is shown when it
    // refuses.
    if (preflight_) {
        const auto [allowed, message] = preflight_();
        if (!allowed) {
            _set_form_status(message, "error");
            return false;
        }
    }
    if (!validate(true)) return false;
    // The condition is kept for later comparison, while run_request is the same data plus
    // timestamp, token and id. Both are built in locals first, so an exception leaves no
    // half-started run behind.
    std::optional<AnalysisRequest> condition;
    std::optional<AnalysisRequest> run_request;
    try {
        condition = _current_condition_request();
        if (!condition) throw AnalysisValueError(QStringLiteral("当前输入条件无法构建分析请求"));
        auto token = std::make_shared<AnalysisCancellationToken>();
        const AnalysisRequest& c = *condition;
        AnalysisRequestFields f;
        f.module_key = c.module_key();
        f.text_inputs = c.text_inputs();
        f.text_inputs.emplace_back(QStringLiteral("generated_at"),
                                   QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        f.image_paths = c.image_paths();
        f.selections = c.selections();
        f.brand_context = c.brand_context();
        f.report_schema = c.report_schema();
        f.provider_id = c.provider_id();
        f.analysis_mode = c.analysis_mode();
        f.date_range = c.date_range();
        f.target_season = c.target_season();
        f.focus = c.focus();
        f.selected_dimensions = c.selected_dimensions();
        f.use_google_search = c.use_google_search();
        f.model_profile = c.model_profile();
        f.timeout = c.timeout();
        f.cancellation_token = token;
        // A fresh id for each run lets the page tell a late answer of an earlier run from the
        // current one.
        f.request_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        run_request = AnalysisRequest(f);
    } catch (...) {
        _set_form_status(QStringLiteral("无法准备分析请求：") + analysis_failure_text(std::current_exception()),
                         "error");
        return false;
    }
    pending_run_request_ = run_request;
    pending_condition_request_ = condition;
    // Saved so that _abort_for_permission_change can put last_request_ back.
    previous_last_request_ = last_request_;
    last_request_ = run_request;
    active_request_id_ = run_request->request_id();
    active_token_ = run_request->cancellation_token();
    _set_running(true);
    result_panel_->show_loading();
    _set_form_status(QStringLiteral("正在准备资料……"), "loading");
    emit analysis_started(module_key_);
    // Going through the timer returns control to the event loop before the work is handed over,
    // even with a delay of 0. A cancel during the delay stops the timer, so no worker is created.
    analysis_timer_.start(std::max(0, analysis_delay_ms));
    return true;
}

void BaseAnalysisModulePage::_complete_analysis() {
    if (!pending_run_request_ || !running_) return;
    // Checked again because the permission may have changed during the timer delay.
    if (!_can_run()) {
        _abort_for_permission_change();
        return;
    }
    const AnalysisRequest request = *pending_run_request_;
    // Images take precedence: a request with both images and search shows the image message.
    if (!request.image_paths().isEmpty())
        _set_form_status(QStringLiteral("正在分析图片……"), "loading");
    else if (request.use_google_search())
        _set_form_status(QStringLiteral("正在联网研究……"), "loading");
    else
        _set_form_status(QStringLiteral("正在整理结构化报告……"), "loading");
    // The last reference may be dropped on a pool thread. deleteLater leaves the deletion to the
    // thread the signal object belongs to, which is the one that created it here.
    auto signals_object = std::shared_ptr<AnalysisWorkerSignals>(new AnalysisWorkerSignals,
                                                                 [](AnalysisWorkerSignals* s) { s->deleteLater(); });
    // The worker emits from a pool thread, so queued delivery is needed to run these slots in the
    // page's thread, where widgets may be touched.
    connect(signals_object.get(), &AnalysisWorkerSignals::finished, this,
            &BaseAnalysisModulePage::_analysis_worker_finished, Qt::QueuedConnection);
    connect(signals_object.get(), &AnalysisWorkerSignals::failed, this,
            &BaseAnalysisModulePage::_analysis_worker_failed, Qt::QueuedConnection);
    connect(signals_object.get(), &AnalysisWorkerSignals::progress, this,
            &BaseAnalysisModulePage::_analysis_worker_progress, Qt::QueuedConnection);
    // Holds the signal object until the finished or failed slot erases the entry. A cancelled run
    // keeps its entry until then too.
    workers_[request.request_id()] = signals_object;
    QThreadPool::globalInstance()->start(
        new AnalysisWorker(request.request_id(), provider_, request, std::move(signals_object)));
}

void BaseAnalysisModulePage::_analysis_worker_progress(const QString& request_id, const QString& message) {
    if (running_ && !closed_ && request_id == active_request_id_) _set_form_status(message, "loading");
}

// The entry in workers_ goes first, even for an answer that is then ignored. After a cancel the
// active id is empty, so a late report cannot replace what is on screen. If the permission was
// lost meanwhile, the report is dropped and the run ends as an abort.
void BaseAnalysisModulePage::_analysis_worker_finished(const QString& request_id, const SharedAnalysisReport& answer) {
    workers_.erase(request_id);
    if (!answer) return;
    const AnalysisReport& report = *answer;
    if (closed_ || request_id != active_request_id_ || active_request_id_.isEmpty() ||
        (active_token_ && active_token_->is_cancelled()))
        return;
    if (!_can_run()) {
        _abort_for_permission_change();
        return;
    }
    _set_form_status(QStringLiteral("正在整理结果……"), "loading");
    report_ = report;
    result_sections_ = report.sections();
    result_text_ = report.render_text();
    // The report takes the conditions from the start of the run, not the form as it is now.
    // _finish_active_request clears the pending copy and then compares, so inputs edited during
    // the run mark the new report stale at once.
    report_condition_request_ = pending_condition_request_;
    result_panel_->set_report(report);
    _set_form_status(QStringLiteral("分析完成。"), "success");
    emit analysis_finished(report);
    // Deferred to the event loop so that the panel can take in the new report before the page
    // scrolls to it.
    QTimer::singleShot(0, this, [this] { _scroll_to_result(); });
    _finish_active_request();
}

// Leaves report_ and its conditions untouched, so an earlier report survives a failed run. A
// failure that arrives after a cancel is ignored, because the active id has been cleared.
void BaseAnalysisModulePage::_analysis_worker_failed(const QString& request_id, const QString& message) {
    workers_.erase(request_id);
    if (closed_ || request_id != active_request_id_ || active_request_id_.isEmpty()) return;
    if (!_can_run()) {
        _abort_for_permission_change();
        return;
    }
    result_panel_->show_error(message);
    _set_form_status(QStringLiteral("分析失败：") + message, "error");
    emit analysis_failed(message);
    _finish_active_request();
    // The kept report no longer matches inputs edited during the run: say so last.
    if (result_panel_->is_stale()) {
        result_panel_->reshow_stale();
        _set_form_status(QStringLiteral("输入条件已变化，请重新分析。"), "warning");
    }
}

// Common end of finished, failed and aborted runs. Callers must take what they need from the
// pending and previous requests first, as all of them are reset here; last_request_ stays.
void BaseAnalysisModulePage::_finish_active_request() {
    pending_run_request_.reset();
    pending_condition_request_.reset();
    active_request_id_.clear();
    active_token_.reset();
    previous_last_request_.reset();
    _set_running(false);
    _sync_report_stale();
}

// last_request_ must be restored before _finish_active_request, which resets
// previous_last_request_. That call also clears the active id, so the answer of a worker still
// running is ignored.
void BaseAnalysisModulePage::_abort_for_permission_change() {
    analysis_timer_.stop();
    if (active_token_) active_token_->cancel();
    last_request_ = previous_last_request_;
    result_panel_->abort_loading(QStringLiteral("权限已变化，本次分析结果未保存"));
    _set_form_status(QStringLiteral("权限已变化，本次分析已停止。"), "warning");
    _finish_active_request();
}

// Does not wait for the worker: the token signals the cancellation, and the cleared id makes the
// page ignore whatever still arrives. Returns false when nothing is running. Unlike the permission
// abort, it leaves last_request_ at the cancelled request.
bool BaseAnalysisModulePage::cancel_analysis() {
    if (!running_) return false;
    analysis_timer_.stop();
    if (active_token_) active_token_->cancel();
    active_request_id_.clear();
    pending_run_request_.reset();
    pending_condition_request_.reset();
    active_token_.reset();
    previous_last_request_.reset();
    _set_running(false);
    result_panel_->show_error(QStringLiteral("请求已取消"));
    _set_form_status(QStringLiteral("请求已取消。"), "warning");
    return true;
}

void BaseAnalysisModulePage::_set_running(bool running) {
    // Must be set before the buttons are updated, because _update_submit_state returns early while
    // running_ is true.
    running_ = running;
    if (running) {
        for (auto& b : analysis_buttons_)
            if (b) b->setEnabled(false);
        for (auto& b : write_buttons_)
            if (b) b->setEnabled(false);
        cancel_->show();
    } else {
        for (auto& b : analysis_buttons_)
            if (b) b->setEnabled(_can_run());
        for (auto& b : write_buttons_)
            if (b) b->setEnabled(_can_write());
        cancel_->hide();
        _update_submit_state();
    }
}

// Shared by clear and confirm_clear; a refusal explains itself in the status line.
bool BaseAnalysisModulePage::_clear_allowed() {
    if (!_can_write()) {
        _set_form_status(QStringLiteral("当前权限不允许修改分析内容。"), "warning");
        return false;
    }
    if (running_) {
        _set_form_status(QStringLiteral("分析进行中，暂时不能清空。"), "warning");
        return false;
    }
    return true;
}

bool BaseAnalysisModulePage::clear() {
    if (!_clear_allowed()) return false;
    tracking_suspended_ = true;
    try {
        _clear_fields();
    } catch (...) {
        tracking_suspended_ = false;
        throw;
    }
    tracking_suspended_ = false;
    // The report and its conditions go together, which leaves _sync_report_stale with nothing to
    // compare until the next report.
    report_.reset();
    result_sections_.clear();
    result_text_.clear();
    last_request_.reset();
    pending_run_request_.reset();
    pending_condition_request_.reset();
    report_condition_request_.reset();
    result_panel_->clear_report();
    _set_form_status(QStringLiteral("已清空当前模块。"), "neutral");
    _update_submit_state();
    return true;
}

// The permission is checked before asking, so nobody confirms something that would be refused.
// clear() checks again, since the state can change while the dialog is open. A set ask_confirm
// takes the place of the message box, whose default button is No.
bool BaseAnalysisModulePage::confirm_clear() {
    if (!_clear_allowed()) return false;
    const QString title = QStringLiteral("清空当前模块");
    const QString text = QStringLiteral("确定清空当前模块的输入和分析结果吗？");
    const bool yes = ask_confirm ? ask_confirm(title, text)
                                 : QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No,
                                                         QMessageBox::No) == QMessageBox::Yes;
    return yes && clear();
}

bool BaseAnalysisModulePage::copy_report() { return result_panel_->copy_report(); }

std::optional<QString> BaseAnalysisModulePage::save_report(const std::optional<QString>& path,
                                                           const QString& selected_filter) {
    return result_panel_->save_report(path, selected_filter);
}

std::optional<QString> BaseAnalysisModulePage::export_pptx(const std::optional<QString>& path) {
    return result_panel_->export_pptx(path);
}

void BaseAnalysisModulePage::_set_form_status(const QString& message, const QString& state) {
    // The fallback guarantees that the at() lookup below finds a colour.
    status_state_ = kStatusColours.count(state) ? state : QStringLiteral("neutral");
    if (status_) {
        status_->setText(message);
        status_->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(kStatusColours.at(status_state_)));
    }
    // An empty message blanks the label without emitting a signal.
    if (!message.isEmpty()) emit status_message(message);
}

// Panel messages carry no state, so the colour depends on the text: one containing 失败 is shown as
// an error, the others as success. Rewording a panel message can therefore change its colour.
void BaseAnalysisModulePage::_relay_status(const QString& message) {
    _set_form_status(message,
                     message.contains(QStringLiteral("失败")) ? QStringLiteral("error") : QStringLiteral("success"));
}

void BaseAnalysisModulePage::_scroll_to_result() {
    // The panel first returns to its own top, then the page scrolls until the panel is visible
    // with a vertical margin of 8 px.
    result_panel_->scroll_to_top();
    ensureWidgetVisible(result_panel_, 0, 8);
}

void BaseAnalysisModulePage::set_read_only(bool flag) {
    read_only_ = flag;
    result_panel_->set_read_only(flag);
    // read_only_ is already set here, so _can_run is asked about the new state. A run that is no
    // longer permitted is aborted before the buttons are refreshed.
    if (!_can_run() && running_) _abort_for_permission_change();
    _apply_permissions();
}

void BaseAnalysisModulePage::_apply_permissions() {
    // Disabling the panel disables its child widgets with it, whatever their own enabled state.
    input_panel_->setEnabled(!read_only_);
    for (auto& b : analysis_buttons_)
        if (b) b->setEnabled(_can_run() && !running_);
    for (auto& b : write_buttons_)
        if (b) b->setEnabled(_can_write() && !running_);
    result_panel_->set_read_only(read_only_);
    _update_submit_state();
}

// Called on each resize, so it returns early when the column count is unchanged; build() forces
// the first pass. A resize can also arrive before build() has made the result panel, hence the
// first check.
void BaseAnalysisModulePage::_apply_responsive_layout(bool force) {
    if (!result_panel_) return;
    const int columns = viewport()->width() >= TWO_COLUMN_WIDTH ? 2 : 1;
    if (!force && columns == columns_) return;
    columns_ = columns;
    grid_->removeWidget(input_panel_);
    grid_->removeWidget(result_panel_);
    // Stretch values outlive the removed widgets, so both rows and columns are reset before the
    // new arrangement sets its own.
    for (int i = 0; i < 2; ++i) {
        grid_->setRowStretch(i, 0);
        grid_->setColumnStretch(i, 0);
    }
    if (columns == 2) {
        // The form keeps its natural height at the top, while the result panel has no alignment
        // and fills its cell.
        grid_->addWidget(input_panel_, 0, 0, Qt::AlignTop);
        grid_->addWidget(result_panel_, 0, 1);
        grid_->setColumnStretch(0, 1);
        grid_->setColumnStretch(1, 1);
        grid_->setRowStretch(0, 1);
        result_panel_->report_scroll()->setMinimumHeight(480);
    } else {
        grid_->addWidget(input_panel_, 0, 0, Qt::AlignTop);
        grid_->addWidget(result_panel_, 1, 0, Qt::AlignTop);
        grid_->setColumnStretch(0, 1);
        grid_->setColumnStretch(1, 0);
        grid_->setRowStretch(0, 0);
        grid_->setRowStretch(1, 1);
        result_panel_->report_scroll()->setMinimumHeight(440);
    }
}

void BaseAnalysisModulePage::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    _apply_responsive_layout(false);
}

// Closing need not destroy the page, so closed_ makes the slots ignore answers that still arrive.
// The token is cancelled, but the close does not wait for the worker.
void BaseAnalysisModulePage::closeEvent(QCloseEvent* event) {
    closed_ = true;
    analysis_timer_.stop();
    if (active_token_) active_token_->cancel();
    active_request_id_.clear();
    pending_run_request_.reset();
    running_ = false;
    QScrollArea::closeEvent(event);
}

}  // namespace qimu
