#include "backup/backup_listing.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QCoreApplication>

#include "core/error.h"
#include "core/logging.h"

namespace qimu::backup_listing {
namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

struct Folder {
    QString data_root;
    QString app_version;
    QString backup_root;
    bool running = false;
    bool again = false;  // a fresh list was asked for while a reading ran
    std::function<void()> before_reading;
    std::vector<std::pair<quint64, Delivery>> waiting;
};

// Never destroyed: a reading may still run while the program ends.
struct Listings {
    std::mutex mutex;
    std::map<QString, std::shared_ptr<Folder>> folders;
    quint64 last_ticket = 0;
    std::atomic<bool> stopping{false};
    // The stop flags of the works left behind that run now.
    std::vector<std::shared_ptr<std::atomic<bool>>> works;
    int threads = 0;  // readings and works running
    bool stop_registered = false;
};

Listings& listings() {
    static auto* all = new Listings;
    return *all;
}

QString key_of(const QString& data_root, const QString& backup_root) { return data_root + u'\n' + backup_root; }

// Set as the application goes: readings stop at the next package and deliver nothing; works
// left behind are told to stop.
void stop_all() {
    Listings& all = listings();
    const std::lock_guard lock(all.mutex);
    all.stopping = true;
    for (const auto& stop : all.works) *stop = true;
}

// Under the lock.
void register_stop(Listings& all) {
    if (std::exchange(all.stop_registered, true)) return;
    qAddPostRoutine(stop_all);
}

void read_folder(const std::shared_ptr<Folder>& folder) {
    Listings& all = listings();
    for (;;) {
        std::function<void()> hook;
        {
            const std::lock_guard lock(all.mutex);
            hook = std::exchange(folder->before_reading, {});
            folder->again = false;
        }
        if (hook) hook();
        QList<BackupSummary> summaries;
        try {
            // A service of its own: whoever asked may be gone before this one ends.
            summaries = BackupPackageService(folder->data_root, folder->app_version, folder->backup_root)
                            .list_backups(&all.stopping);
        } catch (...) {
            if (!all.stopping) {
                logger().warning(
                    QStringLiteral("Package list unreadable: %1").arg(error_message(std::current_exception())));
            }
        }
        const std::lock_guard lock(all.mutex);
        if (all.stopping) {
            folder->waiting.clear();
            folder->running = false;
            return;
        }
        if (folder->again) continue;
        for (const auto& [ticket, delivery] : folder->waiting) delivery(ticket, summaries);
        folder->waiting.clear();
        folder->running = false;
        break;
    }
    // A folder of large packages takes its share of memory to read; it goes back to the system
    // once the reading is over rather than staying with the process.
    give_memory_back();
}

}  // namespace

quint64 request(const QString& data_root, const QString& app_version, const QString& backup_root, bool fresh,
                Delivery delivery, std::function<void()> before_reading) {
    Listings& all = listings();
    const std::lock_guard lock(all.mutex);
    register_stop(all);
    std::shared_ptr<Folder>& folder = all.folders[key_of(data_root, backup_root)];
    if (!folder) folder = std::make_shared<Folder>();
    const quint64 ticket = ++all.last_ticket;
    folder->waiting.emplace_back(ticket, std::move(delivery));
    if (folder->running) {
        if (fresh) folder->again = true;
        return ticket;
    }
    folder->data_root = data_root;
    folder->app_version = app_version;
    folder->backup_root = backup_root;
    folder->before_reading = std::move(before_reading);
    folder->running = true;
    ++all.threads;
    std::thread([folder] {
        read_folder(folder);
        const std::lock_guard lock(listings().mutex);
        --listings().threads;
    }).detach();
    return ticket;
}

void withdraw(quint64 ticket) {
    Listings& all = listings();
    const std::lock_guard lock(all.mutex);
    for (auto& [key, folder] : all.folders) {
        std::erase_if(folder->waiting, [ticket](const auto& waiting) { return waiting.first == ticket; });
    }
}

bool reading(const QString& data_root, const QString& backup_root) {
    Listings& all = listings();
    const std::lock_guard lock(all.mutex);
    const auto found = all.folders.find(key_of(data_root, backup_root));
    return found != all.folders.end() && found->second->running;
}

void leave_behind(std::shared_ptr<std::atomic<bool>> stop, std::function<void()> work) {
    Listings& all = listings();
    {
        const std::lock_guard lock(all.mutex);
        register_stop(all);
        if (all.stopping) *stop = true;
        all.works.push_back(stop);
        ++all.threads;
    }
    std::thread([stop = std::move(stop), work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
            logger().warning(
                QStringLiteral("Work left behind failed: %1").arg(error_message(std::current_exception())));
        }
        // What the work holds goes before its memory is given back: a check of a package at the
        // member bound takes hundreds of megabytes.
        work = {};
        give_memory_back();
        Listings& all = listings();
        const std::lock_guard lock(all.mutex);
        std::erase(all.works, stop);
        --all.threads;
    }).detach();
}

void give_memory_back() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

int running() {
    Listings& all = listings();
    const std::lock_guard lock(all.mutex);
    return all.threads;
}

}  // namespace qimu::backup_listing
