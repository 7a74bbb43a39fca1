#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QList>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariantMap>

#include "visual_search/visual_search_index.h"

Q_DECLARE_METATYPE(qimu::IndexRunSummary)

namespace qimu {

// Created with its task on the GUI thread and emitted from the pool thread, so every receiver on
// the GUI thread gets the signals queued.
class IndexSignals : public QObject {
    Q_OBJECT
public:
    explicit IndexSignals(QObject* parent = nullptr);

signals:
    void progress(int current, int total, const QString& name);
    void finished(const qimu::IndexRunSummary& summary);
    void failed(const QString& message);
};

// One indexing run on Qt's global thread pool. The task shares ownership of the index, so a run
// never outlives what it touches; its signals object outlives the task and is deleted on its own
// thread once the last holder lets go.
class IndexTask : public QRunnable {
public:
    IndexTask(std::shared_ptr<VisualSearchIndex> index, QList<QVariantMap> records, bool rebuild = false,
              bool repair_only = false);
    // The records are made on the pool thread when the run starts: a caller whose records are
    // not maps converts them there rather than on its own thread.
    using RecordsFactory = std::function<QList<QVariantMap>()>;
    IndexTask(std::shared_ptr<VisualSearchIndex> index, RecordsFactory records, bool rebuild = false,
              bool repair_only = false);
    ~IndexTask() override;

    IndexSignals* index_signals() const { return signals_.get(); }
    std::shared_ptr<IndexSignals> shared_signals() const { return signals_; }
    void run() override;
    // Ends the run early. Unlike the index's own cancel, it also holds when it comes before the
    // run has begun, which clears the index's cancel mark as it starts.
    void cancel();

private:
    std::shared_ptr<VisualSearchIndex> index_;
    QList<QVariantMap> records_;
    RecordsFactory make_records_;
    bool rebuild_;
    bool repair_only_;
    std::shared_ptr<IndexSignals> signals_;
    std::atomic<bool> cancel_requested_{false};
};

}  // namespace qimu
