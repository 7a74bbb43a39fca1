#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QList>
#include <QString>

#include "backup/backup_packages.h"

namespace qimu {

// Reads the package list of a backups folder on a worker, one reading per folder at a time,
// shared by everyone who asks meanwhile: a dialog opened again while the folder is read waits
// for that reading instead of starting another beside it. Readings outlive whoever asked; the
// program's end stops them at the next package and does not wait for them.
namespace backup_listing {

using Delivery = std::function<void(quint64 ticket, const QList<BackupSummary>&)>;

// Asks for the list of `backup_root` as the library at `data_root` sees it. `delivery` is called
// once, on the worker, with the request's ticket and the list (empty when the folder cannot be read), unless withdrawn
// first. `fresh`: the folder changed since a reading still running began, so another reading
// follows it and only that one is delivered. `before_reading` runs on the worker before a
// reading that this request starts (tests hold the worker there). Returns a ticket for
// `withdraw`.
quint64 request(const QString& data_root, const QString& app_version, const QString& backup_root, bool fresh,
                Delivery delivery, std::function<void()> before_reading = {});

// Once this returns, the ticket's delivery is not running and never will.
void withdraw(quint64 ticket);

// Whether a reading of the folder runs now (for tests and the dialog's state).
bool reading(const QString& data_root, const QString& backup_root);

// Runs `work` on a thread of its own that nobody waits for, as the readings run: whoever started
// it may go while it runs, after setting `stop`, which `work` reads. The program's end sets
// `stop` too and does not wait either. The memory the work took goes back to the system when it
// ends.
void leave_behind(std::shared_ptr<std::atomic<bool>> stop, std::function<void()> work);

// How many readings and works left behind run now (for tests).
int running();

// Hands the memory the process no longer uses back to the system (the allocator keeps freed
// memory otherwise): after a package at the member bound was checked, hundreds of megabytes.
void give_memory_back();

}  // namespace backup_listing
}  // namespace qimu
