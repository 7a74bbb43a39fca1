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

IndexTask::~IndexTask() = default;

void IndexTask::run() {
    // Held for the whole run: the receivers may drop their reference while signals are queued.
    const std::shared_ptr<IndexSignals> out = signals_;
    try {
        auto progress = [&out](int current, int total, const QString& name) {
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

}  // namespace qimu
