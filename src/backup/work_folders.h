#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <QString>
#include <QStringList>

#include "backup/swap_journal.h"
#include "core/held_files.h"

namespace qimu {

// What a start found of the work of a killed restore, overwrite import or backup.
struct InterruptedWork {
    // Chinese sentences for the user: which library the start found, old or new, and where the
    // previous one is when it could not be put back.
    QStringList notices;
    // An interrupted swap was undone: the data root holds the previous library again.
    bool library_put_back = false;
    // A swap journal is still there (it could not be undone, not read, or another running copy
    // holds it): this run must neither create nor write the data root, and opens read-only.
    bool unsettled = false;
    // Another live run holds the swap lock: a swap of its own, or its rollback that did not finish.
    bool busy = false;
    // While unsettled: the live items the journal moved aside, for what still lies at its saved place.
    QList<swap_journal::Move> aside;
    // How many of `notices` were kept for the next window (the swap outcome record).
    qsizetype notices_recorded = 0;
    // Held for the whole run while unsettled (or when asked to keep it), so that no other copy
    // tries meanwhile.
    std::shared_ptr<void> hold;
    // Work folders, partial packages and pre-import backups of killed imports that no live run
    // holds any more; a path ending in "/" is a folder to remove only while it is empty.
    QStringList leftovers;
};

// Run first thing at every start, before anything creates or writes the data root (its log
// included): a restore or overwrite import killed half-way through its swap is undone, so that
// the previous library comes back whole, and what was found is kept for the next window while
// the swap lock is still held. A journal that another live copy holds is left to it.
// `keep_hold`: the lock is taken whether or not there is a journal and kept in the result, for a
// run that then writes the data folder without a window's care (the browser's native host), so
// that no restore or import starts meanwhile; when it cannot be had, the result is busy.
InterruptedWork settle_interrupted_swap(const QString& data_root, bool keep_hold = false);

// Where `path` (the data root or a path below it) lies now: at the place the unsettled swap
// moved it to, when it is there.
QString place_now(const InterruptedWork& work, const QString& path);

// The work folders beside the data root and in its backup folders that belong to this data root
// and that no live run holds (partial packages: that no live run holds), for removal. Nothing
// beside the data root is listed while `swap_settled` is false. A previous library found with no
// name is put into the marker, or, when it is not this data root's, named in `work.notices`.
void list_work_leftovers(const QString& data_root, bool swap_settled, InterruptedWork& work);

// Both, as a start does them.
InterruptedWork settle_interrupted_work(const QString& data_root);

// Removes what `list_work_leftovers` listed; may run on a worker.
void remove_work_leftovers(const QStringList& paths);

// The record of an earlier swap (swap_journal::recorded_outcome) may name a pre-import backup
// whose marker the start's sweep has still to remove: cleared while that marker stays, a start
// after a kill would take the backup for an unconfirmed import's and delete it. The record goes
// once the window has told it and the sweep has ended, whichever comes last, and only while it is
// still the record told and no marker is left beside the backup it names.
class OutcomeRelease {
public:
    OutcomeRelease(QString data_root, std::optional<swap_journal::Outcome> told);
    // The window has shown the record (or there was none to show).
    void told();
    // The sweep of the start has ended; may be called on its worker.
    void swept();

private:
    void release_locked();
    std::mutex mutex_;
    const QString data_root_;
    const std::optional<swap_journal::Outcome> outcome_;
    bool told_ = false, swept_ = false;
};

// Makes `folder` (an existing work folder) this run's for `data_root`: the holder file inside
// names the data root and stays locked for the life of the result. Throws IoError.
FileLock hold_work_folder(const QString& folder, const QString& data_root);

}  // namespace qimu
