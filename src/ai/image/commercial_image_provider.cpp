/*
 * Turns an image task into a job at the cloud gateway and reports the outcome through Qt signals.
 * A call to start registers a TaskRun in Shared and spawns a thread that encodes the references,
 * runs the job, downloads and decodes the pictures, then posts one closure back to the provider's
 * thread. Shared is held by shared_ptr in the provider and in its threads, so a thread that
 * outlasts the provider still has valid state. Its mutex guards the run list, the job table, the
 * thread count and the owner pointer. At the end, shutdown sets the stop flags first, then cancels
 * the known jobs, then waits for the thread count to reach zero.
 */
#include "ai/image/commercial_image_provider.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <QPointer>
#include <QThread>

#include "ai/image/reference_images.h"
#include "ai/services/commercial_client/ai_client.h"
#include "ai/services/commercial_client/ai_providers.h"
#include "core/image_codec.h"

namespace qimu {

namespace {

const QString RESULT_UNREADABLE = QStringLiteral("AI 图片结果无法解析。");
const QString RESULT_EMPTY = QStringLiteral("AI 图片结果为空。");
const QString GENERATION_FAILED = QStringLiteral("商业 AI 生图失败。");
const QString RESULT_TITLE_PREFIX = QStringLiteral("商业 AI 结果 · 实际 ");
const QString RESULT_TITLE_SUFFIX = QStringLiteral(" 积分");
const char* WORKER_NAME = "qimu-commercial-ai-image";

// One per call to start, shared by the run list, the worker and the closures queued for the
// provider's thread. The flag is atomic because the worker polls it without taking the mutex.
struct TaskRun {
    QString task_id;
    // Set by shutdown: the worker's calls abort and it reports nothing.
    std::atomic<bool> stopped{false};
};

// Reads a credit count from loosely typed JSON. Fractions are cut toward zero, so 2.9 gives 2; the
// text " 12 " is trimmed and gives 12, while "12.5" does not parse as an integer and gives 0.
// Null, booleans, arrays and objects give 0 too.
qint64 actual_credits_of(const Json& value) {
    if (value.is_number_integer()) {
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        return static_cast<qint64>(value.get<double>());
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 number = from_std(value.get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? number : 0;
    }
    return 0;
}

// Collects the picture references of a finished job. A job without a "result" object gives an
// empty list, which the worker ends as RESULT_EMPTY.
QStringList asset_references(const Json& job) {
    QStringList references;
    const auto result = job.find("result");
    if (result == job.end() || !result->is_object()) {
        return references;
    }
    if (auto list = result->find("asset_references"); list != result->end() && list->is_array()) {
        for (const Json& item : *list) {
            const QString text = json_loose_text(item);
            if (!text.isEmpty()) {
                references.append(text);
            }
        }
    }
    // The single "asset_reference" counts only when the list gave nothing usable. From here on the
    // list has exactly one entry in that case, an empty string when the key is absent, so the
    // caller's loop still runs once.
    if (references.isEmpty()) {
        const auto single = result->find("asset_reference");
        references.append(single == result->end() ? QString() : json_loose_text(*single));
    }
    return references;
}

}  // namespace

struct CommercialImageProvider::Shared {
    std::mutex mutex;
    // Signalled after each decrement of running_threads by a finishing thread; shutdown waits on
    // it.
    std::condition_variable idle;
    // The provider while it may still report; cleared by its destructor under the mutex.
    QObject* owner = nullptr;
    // Counts job workers, cancel calls and connection tests alike, since all of them go through
    // spawn.
    int running_threads = 0;
    // Runs whose worker has not finished its work yet; shutdown walks this list to set their stop
    // flags.
    std::list<std::shared_ptr<TaskRun>> runs;
    // Task id → gateway job id, for the jobs created and not yet ended.
    std::map<QString, QString> active_jobs;
    // Jobs that outlived their wait, for a retry of the same picture.
    RememberedGatewayJobs remembered;
    double job_timeout = 120.0;
    double poll_interval = 0.25;

    // Runs `body` on a detached thread that holds only this state and the client.
    template <class Body>
    static void spawn(const std::shared_ptr<Shared>& shared, Body body) {
        {
            // Counted before the thread exists, so a shutdown that begins right after spawn
            // returns already waits for it. Counting inside the thread would leave a gap in which
            // the count reads zero.
            std::lock_guard lock(shared->mutex);
            ++shared->running_threads;
        }
        try {
            std::thread([shared, body = std::move(body)]() mutable {
                QThread::currentThread()->setObjectName(QString::fromLatin1(WORKER_NAME));
                // The body must catch its own exceptions: one that left the thread function would
                // end the process, and the decrement below would not run.
                body();
                std::lock_guard lock(shared->mutex);
                --shared->running_threads;
                shared->idle.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // No thread was started, so nobody else will take the count back. Without this,
            // shutdown would wait its full time for a thread that never ran.
            std::lock_guard lock(shared->mutex);
            --shared->running_threads;
            throw;
        }
    }

    // Hands `deliver` to the provider's thread, unless the provider is gone. Called without the lock.
    template <class Deliver>
    void post(Deliver deliver) {
        // Holding the mutex across the check and the call keeps the destructor from clearing the
        // owner in between. The queued connection only places an event, so no receiver runs under
        // the lock, and Qt drops the event if the owner is destroyed before it is delivered.
        std::lock_guard lock(mutex);
        if (owner) {
            QMetaObject::invokeMethod(owner, std::move(deliver), Qt::QueuedConnection);
        }
    }
};

CommercialImageProvider::CommercialImageProvider(std::shared_ptr<CommercialAIClient> client, QString provider_id,
                                                 QObject* parent)
    : AIImageProvider(std::move(provider_id), parent), client_(std::move(client)), shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
}

// After shutdown returns, workers may still be running if the wait timed out. Clearing the owner
// under the mutex makes their later posts do nothing.
CommercialImageProvider::~CommercialImageProvider() {
    shutdown();
    std::lock_guard lock(shared_->mutex);
    shared_->owner = nullptr;
}

void CommercialImageProvider::generate_images(const AIImageGenerationTask& task) {
    start(task, QStringLiteral("generate"));
}

void CommercialImageProvider::edit_images(const AIImageGenerationTask& task) { start(task, QStringLiteral("edit")); }

void CommercialImageProvider::continue_from_image(const AIImageGenerationTask& task) {
    start(task, QStringLiteral("variation"));
}

void CommercialImageProvider::set_job_wait(double timeout_seconds, double interval_seconds) {
    std::lock_guard lock(shared_->mutex);
    shared_->job_timeout = timeout_seconds;
    shared_->poll_interval = interval_seconds;
}

// Empty before the gateway has created the job and again once the worker has cleaned up, so a
// running task does not necessarily have an entry.
std::optional<QString> CommercialImageProvider::active_job(const QString& task_id) const {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->active_jobs.find(task_id);
    if (it == shared_->active_jobs.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Common path of the three public entry points, which differ only in the mode string. The started
// signal is emitted directly, before the worker exists; the final signal arrives through the event
// loop, even when the thread cannot be started.
void CommercialImageProvider::start(const AIImageGenerationTask& task, const QString& mode) {
    emit generation_started(task);

    auto run = std::make_shared<TaskRun>();
    run->task_id = task.id;
    double timeout = 120.0;
    double interval = 0.25;
    {
        // The run is listed before its thread starts, so shutdown can reach it from the beginning.
        // The wait times are copied here, which means set_job_wait affects later tasks and not the
        // ones already started.
        std::lock_guard lock(shared_->mutex);
        shared_->runs.push_back(run);
        timeout = shared_->job_timeout;
        interval = shared_->poll_interval;
    }
    // Delivered on the provider's thread; a task stopped by shutdown meanwhile stays silent.
    QPointer<CommercialImageProvider> self(this);
    // Works in two steps: the worker calls the outer function with its results, and the inner one
    // it returns runs on the provider's thread. The stop flag is read again there because shutdown
    // may come between posting and delivery.
    auto finished = [self, run, task](AIImageGenerationResults results) {
        return [self, run, task, results] {
            if (self && !run->stopped) {
                emit self->generation_finished(task, results);
            }
        };
    };
    auto failed = [self, run, task](QString message) {
        return [self, run, task, message] {
            if (self && !run->stopped) {
                emit self->generation_failed(task, message);
            }
        };
    };

    // Captures copies and never this, so the worker does not touch the provider. Since finished
    // and failed are copied as well, the failure branch after spawn can still use failed.
    auto work = [shared = shared_, client = client_, run, task, mode, timeout, interval, finished, failed]() {
        const CancelCheck stopped = [run] { return run->stopped.load(); };
        std::optional<QString> job_id;
        AIImageGenerationResults results;
        QString message;
        try {
            // The references go first: a bad one fails here, before any job exists or is charged.
            Json payload = Json::object();
            payload["prompt"] = to_std(task.prompt);
            payload["parameters"] = task.parameters.to_map();
            payload["reference_image_count"] = task.reference_images.size();
            payload["image_count"] = task.parameters.generation_count;
            payload["reference_images"] = encode_reference_image_blocks(task.reference_images);
            payload["mode"] = to_std(mode);
            // Encoding can take a while. If shutdown came during it, this leaves before a job is
            // created; the message is not shown, because a stopped run reports nothing.
            if (stopped()) {
                throw AIImageError(GENERATION_FAILED);
            }

            // A retry after "still running" resumes that job: a new task id alone would start and
            // bill a second one for the same picture.
            const QString key = RememberedGatewayJobs::key(*client, COMMERCIAL_IMAGE_OPERATION, payload);
            const Json job = shared->remembered.run(*client, key, COMMERCIAL_IMAGE_OPERATION, payload, task.id, timeout,
                                                    interval, stopped, [&](const QString& id) {
                                                        // Runs once the job id is known. The local copy lets
                                                        // the cleanup recognise its own table entry, and the
                                                        // table entry is what cancel and shutdown look up.
                                                        job_id = id;
                                                        std::lock_guard lock(shared->mutex);
                                                        shared->active_jobs[task.id] = id;
                                                    });
            _require_settled(job);

            const qint64 credits = actual_credits_of(job.value("actual_credits", Json()));
            const QString title = RESULT_TITLE_PREFIX + QString::number(credits) + RESULT_TITLE_SUFFIX;
            // The pictures count as one unit: if the third of three cannot be downloaded or
            // decoded, the exception leaves the loop and the task fails, with the first two not
            // reported. All pictures of a job carry the same title with the job's credits.
            for (const QString& reference : asset_references(job)) {
                const QByteArray bytes = client->download_asset(reference, stopped);
                QImage image;
                try {
                    image = decode_image_data(bytes);
                } catch (const ImageCodecError&) {
                    throw AIImageError(RESULT_UNREADABLE, ErrorKind::Corruption);
                }
                // Covers a decoder that returns a null image without throwing, so that no empty
                // picture reaches the results.
                if (image.isNull()) {
                    throw AIImageError(RESULT_UNREADABLE, ErrorKind::Corruption);
                }
                AIImageGenerationResult result;
                result.id = new_ai_image_id();
                result.task_id = task.id;
                result.image = image;
                result.title = title;
                result.provider = COMMERCIAL_IMAGE_PROVIDER_ID;
                result.path = reference;
                results.append(result);
            }
            if (results.isEmpty()) {
                throw AIImageError(RESULT_EMPTY);
            }
        } catch (const Error& e) {
            // The message must not stay empty after a failure, since an empty message is what
            // marks success further down.
            message = e.message().isEmpty() ? GENERATION_FAILED : e.message();
        } catch (const std::exception&) {
            message = GENERATION_FAILED;
        }
        {
            std::lock_guard lock(shared->mutex);
            if (job_id) {
                const auto it = shared->active_jobs.find(task.id);
                // Erases the entry only if it still holds this worker's job. A later run with the
                // same task id may have overwritten it, and that job must remain cancellable.
                if (it != shared->active_jobs.end() && it->second == *job_id) {
                    shared->active_jobs.erase(it);
                }
            }
            shared->runs.remove(run);
        }
        if (run->stopped) {
            return;
        }
        if (message.isEmpty()) {
            shared->post(finished(results));
        } else {
            shared->post(failed(message));
        }
    };
    try {
        Shared::spawn(shared_, std::move(work));
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(shared_->mutex);
            // The worker that would have removed the run never started, so it is removed here.
            shared_->runs.remove(run);
        }
        QMetaObject::invokeMethod(this, failed(GENERATION_FAILED), Qt::QueuedConnection);
    }
}

// Leaves the run's stop flag alone: the worker goes on until the job ends and then reports. An
// empty id or a task without a job yet is ignored.
void CommercialImageProvider::cancel(const std::optional<QString>& task_id) {
    if (!task_id || task_id->isEmpty()) {
        return;
    }
    const std::optional<QString> job_id = active_job(*task_id);
    if (!job_id) {
        return;
    }
    cancel_job_later(*job_id);
}

// Uses a thread of its own so that the caller does not block on the network. The thread is counted
// like a worker, so shutdown gives the cancel requests time to go out.
void CommercialImageProvider::cancel_job_later(const QString& job_id) {
    // A gateway error here is left alone: the worker reports the job's end as usual.
    try {
        Shared::spawn(shared_, [client = client_, job_id] {
            try {
                client->cancel_job(job_id);
            } catch (const std::exception&) {
            }
        });
    } catch (const std::system_error&) {
    }
}

void CommercialImageProvider::test_connection(const QString&) {
    QPointer<CommercialImageProvider> self(this);
    // This thread is not in the run list, so shutdown waits for it but does not stop it. Its
    // answer is dropped if the provider has gone by then.
    auto work = [shared = shared_, client = client_, self] {
        bool ok = false;
        QString message;
        try {
            client->catalog();
            ok = true;
            message = COMMERCIAL_CONNECTION_OK_MESSAGE;
        } catch (const Error& e) {
            message = e.message().isEmpty() ? GENERATION_FAILED : e.message();
        } catch (const std::exception&) {
            message = QStringLiteral("无法连接商业 AI 服务。");
        }
        shared->post([self, ok, message] {
            if (self) {
                emit self->connection_tested(ok, message);
            }
        });
    };
    try {
        Shared::spawn(shared_, std::move(work));
    } catch (const std::system_error&) {
        // Queued rather than emitted here, so the caller gets the answer after this call has
        // returned, as it does from a worker.
        QMetaObject::invokeMethod(
            this, [this] { emit connection_tested(false, QStringLiteral("无法连接商业 AI 服务。")); },
            Qt::QueuedConnection);
    }
}

// May run twice, once explicitly and once from the destructor; with no threads left, the second
// wait returns at once.
void CommercialImageProvider::shutdown() {
    std::vector<QString> jobs;
    {
        // Flags and job ids are handled under one lock. The ids are copied out because
        // cancel_job_later locks the same non-recursive mutex in spawn and would deadlock if
        // called from here.
        std::lock_guard lock(shared_->mutex);
        for (const auto& run : shared_->runs) {
            run->stopped = true;
        }
        for (const auto& [task, job] : shared_->active_jobs) {
            jobs.push_back(job);
        }
    }
    for (const QString& job : jobs) {
        cancel_job_later(job);
    }
    std::unique_lock lock(shared_->mutex);
    // The wait releases the mutex, which finishing workers need for their cleanup. After
    // SHUTDOWN_WAIT it gives up, and the remaining threads go on with their own reference to
    // Shared.
    shared_->idle.wait_for(lock, SHUTDOWN_WAIT, [this] { return shared_->running_threads == 0; });
}

}  // namespace qimu
