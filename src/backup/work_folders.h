#pragma once

#include <memory>

#include <QString>
#include <QStringList>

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
    // Held for the whole run while unsettled, so that no other copy tries meanwhile.
    std::shared_ptr<void> hold;
    // Work folders and partial packages that no live run holds any more.
    QStringList leftovers;
};

// Run first thing at every start, before anything creates or writes the data root (its log
// included): a restore or overwrite import killed half-way through its swap is undone, so that
// the previous library comes back whole. A journal that another live copy holds is left to it.
InterruptedWork settle_interrupted_swap(const QString& data_root);

// The work folders beside the data root and in its backup folders that belong to this data root
// and that no live run holds (partial packages: that no live run holds), for removal. Nothing
// beside the data root is listed while `swap_settled` is false. A previous library found with no
// name is put into the marker, or, when it is not this data root's, named in `work.notices`.
void list_work_leftovers(const QString& data_root, bool swap_settled, InterruptedWork& work);

// Both, as a start does them.
InterruptedWork settle_interrupted_work(const QString& data_root);

// Removes what `list_work_leftovers` listed; may run on a worker.
void remove_work_leftovers(const QStringList& paths);

// Makes `folder` (an existing work folder) this run's for `data_root`: the holder file inside
// names the data root and stays locked for the life of the result. Throws IoError.
FileLock hold_work_folder(const QString& folder, const QString& data_root);

}  // namespace qimu
