#include "visual_search/index_task.h"

#include <QMetaType>

#include "core/error.h"

namespace qimu {

IndexSignals::IndexSignals(QObject* parent) : QObject(parent) { qRegisterMetaType<IndexRunSummary>(); }

IndexTask::IndexTask(std::shared_ptr<VisualSearchIndex> index, QList<QVariantMap> records, bool rebuild,
                     bool repair_only)
    : index_(std::move(index)),
      records_(std::move(records)),
      rebuild_(rebuild),
      repair_only_(repair_only),
      signals_(new IndexSignals, [](IndexSignals* object) { object->deleteLater(); }) {}

IndexTask::IndexTask(std::shared_ptr<VisualSearchIndex> index, RecordsFactory records, bool rebuild, bool repair_only)
    : IndexTask(std::move(index), QList<QVariantMap>{}, rebuild, repair_only) {
    make_records_ = std::move(records);
}

IndexTask::~IndexTask() = default;

void IndexTask::run() {
    // Held for the whole run: the receivers may drop their reference while signals are queued.
    const std::shared_ptr<IndexSignals> out = signals_;
    try {
        if (cancel_requested_.load()) {
            IndexRunSummary summary;
            summary.cancelled = true;
            emit out->finished(summary);
            return;
        }
        if (make_records_) records_ = make_records_();
        auto progress = [this, &out](int current, int total, const QString& name) {
            // A cancel that came while the run was starting was cleared by it: it is passed on again.
            if (cancel_requested_.load()) index_->cancel();
            emit out->progress(current, total, name);
        };
        const IndexRunSummary summary = rebuild_ ? index_->rebuild_and_index(records_, repair_only_, progress)
                                                 : index_->index_records(records_, repair_only_, progress);
        // The first search then finds the rows in memory instead of reading them all on the GUI thread.
        if (!summary.cancelled) index_->warm_up();
        emit out->finished(summary);
    } catch (...) {
        emit out->failed(error_message(std::current_exception()));
    }
}

void IndexTask::cancel() {
    cancel_requested_.store(true);
    index_->cancel();
}

}  // namespace qimu
