#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Files and folders that a run keeps while it works (work folders, scratch files, private copies)
// are held: locked with an advisory lock that the system drops when the process ends, however it
// ends. A sweep at a later start removes only what no live process holds, so that two copies of
// the program never remove each other's work.
namespace qimu {

// An exclusive lock (flock) on an open file, kept for the life of the object.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens `path`, creating it (0600) when missing, and locks it without waiting, for mutual
    // exclusion. The result is not locked when another holder has the lock or the file cannot be
    // opened.
    static FileLock take(const QString& path);
    // Makes the new file `path` with `contents` and `mode` (less the umask), locked before its name
    // appears wherever the file system allows, so that no sweep ever sees it unheld. The result
    // is not locked when the file exists already or cannot be made.
    static FileLock create(const QString& path, const QByteArray& contents = {}, int mode = 0600);
    bool locked() const { return fd_ >= 0; }
    // Whether the locked file is still the one at `path` (not removed or replaced meanwhile).
    bool locks(const QString& path) const;
    void release();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Locks the open file behind `fd` for as long as that descriptor stays open (a scratch file that
// is its own lock). False when another holder has it.
bool lock_open_file(int fd);

// Whether some open file holds a lock on `path` now: a live process works with it. False when the
// file cannot be opened.
bool lock_held(const QString& path);

// The file inside a held folder: locked by the run that works in the folder, and naming the
// folder's owner (a work folder of a data folder names that folder's absolute path).
inline const QString HOLDER_FILE_NAME = QStringLiteral(".qimu-holder");

// Writes the holder file into the existing `folder`, with `owner` as its text, and locks it.
// Throws IoError when the file cannot be written or locked.
FileLock hold_folder(const QString& folder, const QString& owner = {});

// What a sweep knows of an entry it found.
struct HolderState {
    bool held = false;        // a live process holds it: never removed
    bool has_holder = false;  // a folder with its holder file, or a file (its own lock)
    QString owner;            // the holder file's text
    bool fresh = false;       // changed within the last LEFTOVER_GRACE_SECONDS
    bool own_user = false;    // belongs to the user this process runs as
};
HolderState holder_state(const QString& path);

// An entry without a holder file may have been made a moment ago, its lock not yet taken: it is
// spared while it is this young.
inline constexpr qint64 LEFTOVER_GRACE_SECONDS = 60;

// Whether nothing alive can still need the entry: this user's, not held, and either with a
// holder file or older than the grace period.
bool abandoned(const HolderState& state);

// Removes from the system temporary folder (or `folder`) what runs of the program that have ended
// left there: private copies of databases, the PDF writer's scratch files and the held folders
// of `TemporaryWorkFolder`. Returns the paths removed. Entries another live process holds, other
// users' entries, and unheld ones younger than the grace period stay.
QStringList sweep_temporary_leftovers(const QString& folder = {});

// Name patterns of those entries, for the places that make them.
inline const QString RECOVERED_COPY_PREFIX = QStringLiteral("qimu-recovered-");
inline const QString PDF_SCRATCH_PREFIX = QStringLiteral("qimu-pdf-");
// Every temporary entry of the program begins so.
inline const QString TEMPORARY_PREFIX = QStringLiteral("qimu-");

// A folder in the system temporary folder that a run keeps files in: made at the first call of
// `path()`, held while it lives, removed with it. A run killed on the way leaves it unheld, and
// a later start's sweep removes it.
class TemporaryWorkFolder {
public:
    // `prefix` begins with TEMPORARY_PREFIX; random characters follow it.
    explicit TemporaryWorkFolder(QString prefix);
    ~TemporaryWorkFolder();
    TemporaryWorkFolder(const TemporaryWorkFolder&) = delete;
    TemporaryWorkFolder& operator=(const TemporaryWorkFolder&) = delete;

    // The folder, made at the first call; empty when it cannot be made (`error()` says why).
    QString path();
    // The folder when it has been made, else empty; makes nothing.
    QString existing_path() const;
    QString error() const { return error_; }
    // Removes the folder with its files; a later `path()` makes a new one.
    void remove();

private:
    QString prefix_;
    QString path_;
    QString error_;
    FileLock hold_;
};

}  // namespace qimu
