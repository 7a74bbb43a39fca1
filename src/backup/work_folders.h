#pragma once

#include <QString>
#include <QStringList>

namespace qimu {

// What a start found of the work of a killed restore, overwrite import or backup.
struct InterruptedWork {
    // Chinese sentences for the user: which library the start found, old or new.
    QStringList notices;
    // An interrupted swap was undone: the data root holds the previous library again.
    bool library_put_back = false;
    // Work folders and partial packages that no run owns any more.
    QStringList leftovers;
};

// Run once per start, before anything opens the data root's databases, by the one running
// instance: a restore or overwrite import killed half-way through its swap is undone (the
// previous library comes back whole) and the work folders beside the data root and in its backup
// folders are listed for removal, except the rollback folders a journal or a restore marker still
// names and any unnamed rollback folder that holds files (it may be the only copy of a library).
// Without `may_write` (another instance may run, or the folder is read-only) nothing changes and
// only the notices are made.
InterruptedWork settle_interrupted_work(const QString& data_root, bool may_write);
// Removes what `settle_interrupted_work` listed; may run on a worker.
void remove_work_leftovers(const QStringList& paths);
// Whether a swap journal lies beside the data root: the databases must not be read before it is
// settled.
bool interrupted_swap_pending(const QString& data_root);

}  // namespace qimu
