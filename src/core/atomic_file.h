#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace qimu {

// The steps of an atomic replacement, in order; tests inject a failure at one of them.
enum class AtomicWriteStage { Open, Write, Sync, Rename, SyncFolder };

struct AtomicWriteOptions {
    // Temporary sibling to write first; empty means `default_temp_path(target)`.
    QString temp_path;
    // Flush and fsync the file before the rename and the folder after it.
    bool sync = true;
    // Create the target's folder (with parents) when it is missing.
    bool create_parent = true;
    // Permissions of the new file; 0 keeps the process default (0666 less umask).
    // Files that carry secrets pass 0600.
    int unix_mode = 0;
    // Create the temporary file only when no file of that name exists (its name must then be
    // unique, e.g. carry a random part); a file that was there is never touched.
    bool exclusive = false;
};

// ".<name>.<pid>.tmp" beside the target.
QString default_temp_path(const QString& target);

// Writes a file through a temporary sibling: write, flush, fsync, rename over the target, fsync
// the folder. On any failure before the rename the temporary file is removed and the target keeps
// its previous bytes; throws IoError. A folder that cannot be synced after the rename throws
// IoError too, with the new bytes in place but not yet safe from a crash.
class AtomicFile {
public:
    explicit AtomicFile(QString target, AtomicWriteOptions options = {});
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Opens the temporary file for writing.
    QIODevice& device();
    void write(const QByteArray& bytes);
    void commit();
    void discard();
    const QString& temp_path() const { return options_.temp_path; }

private:
    // `code` is the errno behind the failure, 0 when there is none to tell; `failed_path` the
    // path that refused, the target when empty.
    [[noreturn]] void fail(AtomicWriteStage stage, const QString& detail, int code = 0,
                           const QString& failed_path = {});
    [[noreturn]] void fail_errno(AtomicWriteStage stage);

    QString target_;
    AtomicWriteOptions options_;
    std::unique_ptr<QFile> file_;
    bool committed_ = false;
    bool temp_created_ = false;
};

void write_file_atomic(const QString& target, const QByteArray& bytes, const AtomicWriteOptions& options = {});

// Syncs a folder's entry list to disk (after a rename or a removal in it). False, with errno
// set, when that could not be done.
bool sync_folder(const QString& folder);

// A free name beside `path` for a damaged file set aside: "<name>.damaged-<yyyyMMdd-HHmmss>[-n]<.suffix>"
// ("ui-settings.damaged-20240305-142033.json").
QString damaged_copy_path(const QString& path);

// Copies a damaged file under `damaged_copy_path` before anything writes over it, so that what it
// held can still be rescued by hand; returns the copy's path. Throws IoError when no copy was made.
QString keep_damaged_copy(const QString& path);

// Test hook: when set, called before each stage; returning true makes that stage fail.
void set_atomic_write_fault_hook(std::function<bool(AtomicWriteStage)> hook);

}  // namespace qimu
