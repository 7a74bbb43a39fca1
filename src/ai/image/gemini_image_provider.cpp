/*
 * Produces the pictures of a task through a chain of HTTP requests, one picture per request and
 * one request at a time per task. A call to start checks the task and stores a job in jobs_;
 * send_next sends a request and notes its id in request_tasks_, by which the transport's answers
 * find their way back. Each answer leads to the next picture, a timed retry, or the end of the
 * job. Jobs leave the maps before their final signal, so a receiver may start the same task again.
 * No lock guards this state, so calls and transport signals must arrive on the provider's thread.
 */
#include "ai/image/gemini_image_provider.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include "ai/image/reference_images.h"
#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_credentials.h"

namespace qimu {

namespace {

const QString MODE_GENERATE = QStringLiteral("generate");
const QString MODE_EDIT = QStringLiteral("edit");
const QString MODE_VARIATION = QStringLiteral("variation");

const QString KEY_UNREADABLE = QStringLiteral("无法安全读取 Gemini API Key");
const QString KEY_MISSING = QStringLiteral("未配置 Gemini API Key，请先打开配置");
const QString MODEL_INVALID = QStringLiteral("Gemini 模型配置无效");

// Gives 32 hex digits without braces or dashes, used to keep request ids unique.
QString random_hex() { return QUuid::createUuid().toString(QUuid::Id128); }

// Accepts a bare id only: "a-1.5" passes, while "models/a", an id with inner spaces and an empty
// one fail. The id goes into a URL path, so a slash must not get through.
bool is_model_id(const QString& id) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return pattern.match(id).hasMatch();
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", the weekday optional); a date without a zone
// is UTC. Invalid when unreadable.
QDateTime parse_http_date(const QString& value) {
    static const QRegularExpression pattern(
        QStringLiteral("^(?:[A-Za-z]{3},\\s*)?(\\d{1,2})\\s+([A-Za-z]{3})\\s+(\\d{4})\\s+(\\d{1,2}):(\\d{2}):(\\d{2})"
                       "(?:\\s+(GMT|UTC|UT|Z|[+-]\\d{4}))?$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(value.trimmed());
    if (!match.hasMatch()) return {};
    static const QStringList months{QStringLiteral("jan"), QStringLiteral("feb"), QStringLiteral("mar"),
                                    QStringLiteral("apr"), QStringLiteral("may"), QStringLiteral("jun"),
                                    QStringLiteral("jul"), QStringLiteral("aug"), QStringLiteral("sep"),
                                    QStringLiteral("oct"), QStringLiteral("nov"), QStringLiteral("dec")};
    // An unknown month name gives index -1 and so month 0, which is refused next; "nov" has index
    // 10 and gives 11.
    const int month = static_cast<int>(months.indexOf(match.captured(2).toLower())) + 1;
    if (month == 0) return {};
    const QDate date(match.captured(3).toInt(), month, match.captured(1).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!date.isValid() || !time.isValid()) return {};
    int offset_seconds = 0;
    const QString zone = match.captured(7);
    // A numeric zone is a sign, two digits of hours and two of minutes: "+0530" gives 5 * 3600 +
    // 30 * 60 = 19800 seconds, "-0800" gives -28800. The named zones and a missing one keep offset
    // 0.
    if (zone.startsWith(u'+') || zone.startsWith(u'-')) {
        const int hours = zone.mid(1, 2).toInt();
        const int minutes = zone.mid(3, 2).toInt();
        offset_seconds = (hours * 3600 + minutes * 60) * (zone.startsWith(u'-') ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone(offset_seconds));
}

}  // namespace

// State of one running task. It is held by shared_ptr because a signal receiver may remove it from
// jobs_ while a method is still working on it; such methods keep a pointer of their own.
struct GeminiImageProvider::_GenerationJob {
    AIImageGenerationTask task;
    QString mode;
    QString api_key;
    QString model_id;
    // Encoded once in start and sent again with each picture and each retry.
    Json reference_blocks = Json::array();
    // Its size is also the index of the picture being worked on, so there is no separate counter.
    AIImageGenerationResults results;
    // Empty while no request is out, for instance during a retry pause. Answers with another id
    // are ignored.
    QString request_in_flight;
    // Retries of the current picture only; set back to 0 when a picture arrives.
    int retry_count = 0;
    // On loan from the provider's timers, and given back through return_timer. The job does not
    // delete it.
    QTimer* retry_timer = nullptr;
};

QString gemini_interactions_url() { return gemini_api_base() + QStringLiteral("/v1beta/interactions"); }

QString gemini_model_url(const QString& model_id) {
    return gemini_api_base() + QStringLiteral("/v1beta/models/") +
           QString::fromLatin1(QUrl::toPercentEncoding(model_id));
}

// Null for the store or the transport selects a default one. A timeout below MIN_TIMEOUT_MS is
// raised to it, and negative delays become 0.
GeminiImageProvider::GeminiImageProvider(std::shared_ptr<GeminiCredentialStore> credential_store,
                                         GeminiTransport* transport, int timeout_ms,
                                         std::optional<GeminiModelTiers> model_tiers, bool include_response_format,
                                         int retry_delay_ms, int max_retry_after_ms, QObject* parent)
    : AIImageProvider(GEMINI_PROVIDER_ID, parent),
      credential_store_(credential_store ? std::move(credential_store) : std::make_shared<GeminiCredentialStore>()),
      transport_(transport ? transport : new QtGeminiTransport(nullptr, this)),
      timeout_ms_(std::max(MIN_TIMEOUT_MS, timeout_ms)),
      model_tiers_(model_tiers.value_or(GEMINI_MODEL_TIERS)),
      include_response_format_(include_response_format),
      retry_delay_ms_(std::max(0, retry_delay_ms)),
      max_retry_after_ms_(std::max(0, max_retry_after_ms)) {
    register_ai_image_types();
    // A transport without a parent is adopted and deleted with the provider. One that has a parent
    // stays with its owner and may outlive this object.
    if (!transport_->parent()) transport_->setParent(this);
    connect(transport_, &GeminiTransport::completed, this, &GeminiImageProvider::on_completed);
    connect(transport_, &GeminiTransport::failed, this, &GeminiImageProvider::on_failed);
    connect(transport_, &GeminiTransport::retry_after_received, this, &GeminiImageProvider::on_retry_after);
}

GeminiImageProvider::~GeminiImageProvider() {
    // A transport that outlives the provider must not answer into it.
    disconnect(transport_, nullptr, this, nullptr);
    // Requests are cancelled but the transport itself is not shut down here, unlike in shutdown.
    cancel(std::nullopt);
    if (!connection_request_.isEmpty()) transport_->cancel(connection_request_);
}

void GeminiImageProvider::generate_images(const AIImageGenerationTask& task) { start(task, MODE_GENERATE); }
void GeminiImageProvider::edit_images(const AIImageGenerationTask& task) { start(task, MODE_EDIT); }
void GeminiImageProvider::continue_from_image(const AIImageGenerationTask& task) { start(task, MODE_VARIATION); }

// Maps a tier label to its model id; text that matches no label is taken as an id itself. Labels
// are compared before trimming, so a label with a space around it is not mapped. The result is
// empty when the id is not acceptable, which callers report as MODEL_INVALID.
QString GeminiImageProvider::resolve_model(const QString& model) const {
    QString id = model;
    for (const auto& [label, model_id] : model_tiers_) {
        if (label == model) {
            id = model_id;
            break;
        }
    }
    id = id.trimmed();
    return is_model_id(id) ? id : QString();
}

// Returns a non-empty key, or nothing with the reason in refusal. A store that throws and a store
// without a key give different messages; refusal is left untouched on success.
std::optional<QString> GeminiImageProvider::read_key(QString* refusal) const {
    std::optional<QString> key;
    try {
        key = credential_store_->read_key();
    } catch (...) {
        *refusal = KEY_UNREADABLE;
        return std::nullopt;
    }
    if (!key || key->isEmpty()) {
        *refusal = KEY_MISSING;
        return std::nullopt;
    }
    return key;
}

// Makes all its checks before anything is stored, so a refused task leaves no state behind. A
// refusal is emitted at once as generation_failed, without generation_started before it.
void GeminiImageProvider::start(const AIImageGenerationTask& task, const QString& mode) {
    const auto refuse = [&](const QString& message) { emit generation_failed(task, message); };
    // The running job is keyed by this id, and a second one would replace it. The first job
    // continues undisturbed.
    if (jobs_.contains(task.id)) return refuse(QStringLiteral("该 Gemini 任务已在运行"));
    QString refusal;
    const std::optional<QString> key = read_key(&refusal);
    if (!key) return refuse(refusal);

    const AIImageGenerationParameters& parameters = task.parameters;
    const qsizetype references = task.reference_images.size();
    // Each picture is a separate request, so a count of 4 means at least four requests; 3 is
    // refused.
    if (!QList<int>{1, 2, 4}.contains(parameters.generation_count)) {
        return refuse(QStringLiteral("Gemini 生成数量仅支持 1、2 或 4 张"));
    }
    if (references > MAX_REFERENCE_IMAGES) return refuse(QStringLiteral("Gemini 参考图最多只能使用 5 张"));
    if (mode == MODE_EDIT && (references != 1 || !task.selected_base_image || task.selected_base_image->isEmpty())) {
        return refuse(QStringLiteral("编辑图片需要且只能选择 1 张有效原图"));
    }
    if (mode == MODE_VARIATION && (references < 1 || references > MAX_REFERENCE_IMAGES)) {
        return refuse(QStringLiteral("生成变体需要 1 至 5 张有效参考图"));
    }
    // An empty prompt is fine as long as there is a reference image, because send_next then puts
    // in a default text.
    if (mode == MODE_GENERATE && task.prompt.trimmed().isEmpty() && references == 0) {
        return refuse(QStringLiteral("请输入提示词后再生成图片"));
    }
    if (!GEMINI_ASPECT_RATIOS.contains(parameters.aspect_ratio)) {
        return refuse(QStringLiteral("Gemini 不支持的图片比例：") +
                      (parameters.aspect_ratio.isEmpty() ? QStringLiteral("未设置") : parameters.aspect_ratio));
    }
    if (parameters.output_length <= 0) return refuse(QStringLiteral("Gemini 图片尺寸配置无效"));

    Json blocks;
    try {
        // Encoding happens before the job exists, so an unreadable or too large reference ends as
        // a plain refusal.
        blocks = encode_reference_image_blocks(task.reference_images, MAX_TOTAL_REFERENCE_BYTES);
    } catch (const Error& error) {
        return refuse(error.message());
    }
    const QString model_id = resolve_model(parameters.model);
    if (model_id.isEmpty()) return refuse(MODEL_INVALID);

    auto job = std::make_shared<_GenerationJob>();
    job->task = task;
    job->mode = mode;
    job->api_key = *key;
    job->model_id = model_id;
    job->reference_blocks = std::move(blocks);
    // Stored before the signal, so that a receiver which cancels the task finds it.
    jobs_.insert(task.id, job);
    emit generation_started(task);
    // A receiver of generation_started may have cancelled the task already.
    if (jobs_.value(task.id) == job) send_next(*job);
}

// Sends the request for the next picture, or repeats it after a pause. The caller must hold a
// shared_ptr to the job, since fail_job takes it out of jobs_ while this method is still using the
// reference.
void GeminiImageProvider::send_next(_GenerationJob& job) {
    const int index = static_cast<int>(job.results.size());
    // For task T, the first try of the first picture gives "image:T:0:0:" plus the random part,
    // and its first retry "image:T:0:1:" plus a new one. A late answer to the earlier try
    // therefore cannot be taken for the new one.
    const QString request_id =
        QStringLiteral("image:%1:%2:%3:%4").arg(job.task.id).arg(index).arg(job.retry_count).arg(random_hex());

    const QString prompt = job.task.prompt.trimmed();
    Json input = Json::array();
    input.push_back(Json{{"type", "text"},
                         {"text", to_std(prompt.isEmpty() ? QStringLiteral("根据参考图生成一张完整图片") : prompt)}});
    for (const Json& block : job.reference_blocks) input.push_back(block);
    Json body{{"model", to_std(job.model_id)}, {"input", std::move(input)}, {"response_modalities", {"image"}}};
    if (include_response_format_) {
        body["response_format"] = Json{{"type", "image"},
                                       {"mime_type", "image/jpeg"},
                                       {"aspect_ratio", to_std(job.task.parameters.aspect_ratio)},
                                       {"image_size", "1K"}};
    }
    QByteArray payload = to_json_text(body, JsonWriteStyle::compact());
    // Measured on the finished JSON, which includes the prompt and the encoded references
    // together. Nothing has been registered yet, so there is no request to cancel.
    if (payload.size() > MAX_INLINE_REQUEST_BYTES) {
        return fail_job(job.task.id, QStringLiteral("参考图和提示词总大小超过 Gemini 20 MB 内联请求限制"));
    }
    // Registered before sending, so an answer that comes during send is already matched, and a
    // throwing send is cleaned up by fail_job through drop_request.
    job.request_in_flight = request_id;
    request_tasks_.insert(request_id, job.task.id);
    try {
        transport_->send(request_id, QStringLiteral("POST"), gemini_interactions_url(), job.api_key, payload,
                         timeout_ms_);
    } catch (...) {
        fail_job(job.task.id, QStringLiteral("网络请求无法启动，请检查网络后重试"));
    }
}

// Forgets the job's open request and cancels it. The entries go first, so a signal the transport
// raises while cancelling finds no task and is ignored.
void GeminiImageProvider::drop_request(_GenerationJob& job) {
    if (job.request_in_flight.isEmpty()) return;
    const QString request_id = std::exchange(job.request_in_flight, QString());
    request_tasks_.remove(request_id);
    retry_after_.remove(request_id);
    transport_->cancel(request_id);
}

// Ends a job with an error. Taking it out of the map first means a second call for the same job
// does nothing, so the failure is signalled once.
void GeminiImageProvider::fail_job(const QString& task_id, const QString& message) {
    const std::shared_ptr<_GenerationJob> job = jobs_.take(task_id);
    if (!job) return;
    drop_request(*job);
    return_timer(std::exchange(job->retry_timer, nullptr));
    // A receiver may keep the job's task, but the key is wiped from the job as soon as it is over.
    job->api_key.clear();
    emit generation_failed(job->task, message);
}

void GeminiImageProvider::cancel(const std::optional<QString>& task_id) {
    QStringList ids;
    if (task_id) {
        ids.append(*task_id);
    } else {
        // The keys are copied because the loop below removes entries from the map. No id means all
        // jobs; an id that is not running is skipped, and no signal is emitted for the cancelled
        // ones.
        ids = jobs_.keys();
    }
    for (const QString& id : ids) {
        const std::shared_ptr<_GenerationJob> job = jobs_.take(id);
        if (!job) continue;
        drop_request(*job);
        return_timer(std::exchange(job->retry_timer, nullptr));
        job->api_key.clear();
    }
}

// Ends jobs and an open connection test without a signal. The transport is shut down last, since
// the cancel calls before it still need it.
void GeminiImageProvider::shutdown() {
    cancel(std::nullopt);
    if (!connection_request_.isEmpty()) {
        const QString request_id = std::exchange(connection_request_, QString());
        retry_after_.remove(request_id);
        connection_key_.clear();
        transport_->cancel(request_id);
    }
    transport_->shutdown();
}

void GeminiImageProvider::on_retry_after(const QString& request_id, const QString& value) {
    // Keeps the header value until the answer completes. Values for requests already dropped are
    // ignored, as nothing would remove them from the map again.
    if (request_tasks_.contains(request_id) || (!connection_request_.isEmpty() && request_id == connection_request_)) {
        retry_after_.insert(request_id, value);
    }
}

void GeminiImageProvider::on_completed(const QString& request_id, int status, const QByteArray& body) {
    // Taken out at the very start, so that it does not stay behind on whichever path the answer
    // follows.
    const QString retry_after = retry_after_.take(request_id);
    if (!connection_request_.isEmpty() && request_id == connection_request_) {
        finish_connection_test(status, body);
        return;
    }
    const QString task_id = request_tasks_.take(request_id);
    if (task_id.isEmpty()) return;
    const std::shared_ptr<_GenerationJob> job = jobs_.value(task_id);
    // The job may have ended or moved on to another request since this one was sent; such an
    // answer must not add a picture.
    if (!job || job->request_in_flight != request_id) return;
    // Must be cleared before a retry is planned: retry_timer_fired sends only when no request is
    // in flight.
    job->request_in_flight.clear();

    if (status < 200 || status > 299) {
        if (job->retry_count < MAX_RETRIES_PER_IMAGE && _should_retry(status, body)) {
            schedule_retry(*job, retry_after);
        } else {
            fail_job(task_id, _http_error_message(status, body, job->api_key));
        }
        return;
    }
    QImage image;
    try {
        image = _extract_image(body, job->api_key);
    } catch (const Error& error) {
        // A success status without a usable picture follows the same retry limit. The empty text
        // selects the default pause, so a header that came with this answer is not used.
        if (job->retry_count < MAX_RETRIES_PER_IMAGE && _should_retry(status, body)) {
            schedule_retry(*job, QString());
        } else {
            fail_job(task_id, error.message());
        }
        return;
    }
    AIImageGenerationResult result;
    result.id = new_ai_image_id();
    result.task_id = job->task.id;
    result.image = image;
    result.title = QStringLiteral("Gemini 方案 %1").arg(job->results.size() + 1);
    result.provider = GEMINI_PROVIDER_ID;
    job->results.append(result);
    // With a count of 4, the third picture makes the size 3 and the request for index 3 goes out;
    // the fourth makes it 4 and the job ends. Each picture starts with its full number of retries.
    if (job->results.size() < job->task.parameters.generation_count) {
        job->retry_count = 0;
        send_next(*job);
        return;
    }
    // Removed before the signal, so a receiver can start the same task again. The local pointer
    // keeps the results alive for the emit.
    jobs_.remove(task_id);
    return_timer(std::exchange(job->retry_timer, nullptr));
    job->api_key.clear();
    emit generation_finished(job->task, job->results);
}

// Handles requests that ended without an HTTP answer. These are not retried: the job fails at
// once, and pictures it already had are not reported.
void GeminiImageProvider::on_failed(const QString& request_id, const QString& category) {
    retry_after_.remove(request_id);
    const QString message = category == u"timeout" ? QStringLiteral("Gemini 请求超时，请稍后重试")
                                                   : QStringLiteral("网络连接失败，请检查网络后重试");
    if (!connection_request_.isEmpty() && request_id == connection_request_) {
        // Cleared before the result is signalled, so a receiver can begin another test right away.
        connection_request_.clear();
        end_connection_test(false, message);
        return;
    }
    const QString task_id = request_tasks_.take(request_id);
    if (task_id.isEmpty()) return;
    const std::shared_ptr<_GenerationJob> job = jobs_.value(task_id);
    if (!job || job->request_in_flight != request_id) return;
    // The request is already over, so clearing it keeps fail_job from cancelling it in the
    // transport.
    job->request_in_flight.clear();
    fail_job(task_id, message);
}

// Turns a Retry-After text into milliseconds. "2" gives 2000, "1.5" gives 1500, "-3" gives 0, and
// a date gives the time left until then, or 0 if it is past. Empty or unreadable text gives the
// fallback.
int GeminiImageProvider::retry_pause_ms(const QString& retry_after, int fallback_ms, int max_ms) {
    const QString value = retry_after.trimmed();
    double pause = fallback_ms;
    if (!value.isEmpty()) {
        static const QRegularExpression decimal(QStringLiteral("^[+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)$"));
        if (decimal.match(value).hasMatch()) {
            pause = std::max(0.0, value.toDouble()) * 1000.0;
        } else if (const QDateTime when = parse_http_date(value); when.isValid()) {
            pause = std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(when));
        }
    }
    // A very long run of digits becomes infinity as a double, which is treated as the maximum.
    if (!std::isfinite(pause)) pause = max_ms;
    // The limit also applies to the fallback: with a maximum of 30000, "120" gives 120000 and is
    // cut to 30000. Clamping comes before the conversion, so the value fits an int.
    return static_cast<int>(std::clamp(std::round(pause), 0.0, static_cast<double>(std::max(0, max_ms))));
}

// Plans the next try of the current picture. The order matters: the timer is attached to the job
// first, then the signal goes out, and the timer starts last, so a receiver that cancels finds a
// timer to give back.
void GeminiImageProvider::schedule_retry(_GenerationJob& job, const QString& retry_after) {
    job.retry_count += 1;
    return_timer(std::exchange(job.retry_timer, nullptr));
    QTimer* timer = idle_timers_.isEmpty() ? new QTimer(this) : idle_timers_.takeLast();
    timer->setSingleShot(true);
    const QString task_id = job.task.id;
    // Captures the id and not the job, so a job that ended in the meantime is simply not found.
    connect(timer, &QTimer::timeout, this, [this, task_id] { retry_timer_fired(task_id); });
    job.retry_timer = timer;
    const AIImageGenerationTask task = job.task;
    const int pause = retry_pause_ms(retry_after, retry_delay_ms_, max_retry_after_ms_);
    // The check after this signal needs both parts. If a receiver cancels and restarts the same
    // id, the map contains the id again, but this job's timer is null and stays unstarted.
    emit generation_retrying(task, GEMINI_RETRYING_MESSAGE);
    // A receiver may have cancelled the task and so returned the timer.
    if (jobs_.contains(task_id) && job.retry_timer == timer) timer->start(pause);
}

void GeminiImageProvider::retry_timer_fired(const QString& task_id) {
    const std::shared_ptr<_GenerationJob> job = jobs_.value(task_id);
    if (!job) return;
    // Given back before sending, so the job holds no timer while its request is out.
    return_timer(std::exchange(job->retry_timer, nullptr));
    if (job->request_in_flight.isEmpty()) send_next(*job);
}

// Makes a timer ready for another job; null is accepted. Without the disconnect, a reused timer
// would also call retry_timer_fired for its former task.
void GeminiImageProvider::return_timer(QTimer* timer) {
    if (!timer) return;
    timer->stop();
    disconnect(timer, &QTimer::timeout, this, nullptr);
    // A timer listed twice could be lent to two jobs at once.
    if (!idle_timers_.contains(timer)) idle_timers_.append(timer);
}

// Gives the whole length of the pause, not the time left. Nothing is returned when the task is
// unknown, has a request out, or its timer has not been started.
std::optional<int> GeminiImageProvider::scheduled_retry_ms(const QString& task_id) const {
    const std::shared_ptr<_GenerationJob> job = jobs_.value(task_id);
    if (!job || !job->retry_timer || !job->retry_timer->isActive()) return std::nullopt;
    return job->retry_timer->interval();
}

void GeminiImageProvider::test_connection(const QString& model) {
    // One test at a time: a second call while one is open is ignored and gets no signal of its
    // own.
    if (!connection_request_.isEmpty()) return;
    QString refusal;
    const std::optional<QString> key = read_key(&refusal);
    if (!key) return end_connection_test(false, refusal);
    const QString model_id = resolve_model(model);
    if (model_id.isEmpty()) return end_connection_test(false, MODEL_INVALID);
    const QString request_id = QStringLiteral("connection:") + random_hex();
    // Set before sending for the same reason as in send_next: an answer during send must be
    // recognised.
    connection_request_ = request_id;
    connection_key_ = *key;
    try {
        transport_->send(request_id, QStringLiteral("GET"), gemini_model_url(model_id), *key, std::nullopt,
                         std::min(timeout_ms_, CONNECTION_TEST_TIMEOUT_MS));
    } catch (...) {
        // Both are reset before the signal, so the failed test does not block the next one.
        connection_request_.clear();
        connection_key_.clear();
        end_connection_test(false, QStringLiteral("连接测试无法启动，请检查网络"));
    }
}

// Judges the answer to the model query. Success needs a 2xx status and "generateContent" among the
// model's methods; a body that is not JSON counts as a model without methods.
void GeminiImageProvider::finish_connection_test(int status, const QByteArray& body) {
    connection_request_.clear();
    // Moved into a local because the member is wiped, while the error message still needs the key.
    const QString key = std::exchange(connection_key_, QString());
    if (status < 200 || status > 299) return end_connection_test(false, _http_error_message(status, body, key));
    Json parsed;
    try {
        parsed = parse_json(body);
    } catch (...) {
        parsed = Json();
    }
    // Reads a list of names, skipping entries that are not strings. A missing key or a value that
    // is not an array gives an empty list.
    const auto methods_of = [&parsed](const char* name) {
        QStringList out;
        if (!parsed.is_object()) return out;
        const auto found = parsed.find(name);
        if (found == parsed.end() || !found->is_array()) return out;
        for (const Json& item : *found) {
            if (item.is_string()) out.append(from_std(item.get<std::string>()));
        }
        return out;
    };
    QStringList methods = methods_of("supportedGenerationMethods");
    const bool listed = parsed.is_object() && parsed.contains("supportedGenerationMethods") &&
                        json_truthy(parsed["supportedGenerationMethods"]);
    // The second key is read only when the first is missing or json_truthy rejects its value. A
    // filled first list without "generateContent" is final, even if the second would name it.
    if (!listed) methods = methods_of("supportedActions");
    if (methods.contains(QStringLiteral("generateContent"))) {
        end_connection_test(true, QStringLiteral("Gemini 连接成功：Key 与模型可用；实际生图仍会消耗配额"));
    } else {
        end_connection_test(false, QStringLiteral("Key 可用，但当前模型未开放图片生成能力"));
    }
}

// Common exit for tests that report a result. The key is wiped before the signal, so no receiver
// runs while it is still stored.
void GeminiImageProvider::end_connection_test(bool ok, const QString& message) {
    connection_key_.clear();
    emit connection_tested(ok, message);
}

}  // namespace qimu
