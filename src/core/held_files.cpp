/*
 * Marks files and folders as in use through flock locks, and clears away what ended runs left
 * behind. The kernel drops such a lock when its process ends, even by a crash, so a holder file
 * that exists but is not locked shows that its owner is gone. TemporaryWorkFolder makes a folder
 * on demand and holds it through hold_folder; sweep_temporary_leftovers later judges each entry
 * with holder_state and abandoned. A FileLock owns its descriptor, and closing that is what
 * unlocks.
 */
#include "core/held_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/error.h"

namespace qimu {

namespace {

int open_no_follow(const QString& path, int flags, int mode = 0) {
    int fd;
    do {
        // O_CLOEXEC matters for the locks: a started program that inherited the descriptor would
        // keep the lock alive after this process closed its own. O_NOFOLLOW makes the open fail if
        // the last part of the path is a symbolic link.
        fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool lock_without_waiting(int fd, int kind) {
    int rc;
    do {
        rc = ::flock(fd, kind | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

QString read_small_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.read(4096));
}

}  // namespace

FileLock::~FileLock() { release(); }

// The source gives up its descriptor, or its destructor would close it and drop the lock that has
// just moved.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock FileLock::take(const QString& path) {
    // Opens an existing file or makes a new one; release leaves the file in place, so it can be
    // locked again later.
    const int fd = open_no_follow(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return {};
    if (!lock_without_waiting(fd, LOCK_EX)) {
        ::close(fd);
        return {};
    }
    return FileLock(fd);
}

FileLock FileLock::create(const QString& path, const QByteArray& contents, int mode) {
    const auto write_all = [&](int fd) {
        qint64 at = 0;
        while (at < contents.size()) {
            // A write may accept only part: if 6 of 10 bytes go out, the next round sends 4 from
            // offset 6.
            const ssize_t n = ::write(fd, contents.constData() + at, size_t(contents.size() - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += n;
        }
        return true;
    };
    // An unnamed file in the folder, locked and filled, then given its name.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        // The order is the point: the file gets its name only once it is locked and filled, so
        // nobody can find it there unheld or half written. linkat does not replace an existing
        // name but fails with EEXIST. The /proc entry is a link to the open file, hence
        // AT_SYMLINK_FOLLOW.
        if (lock_without_waiting(fd, LOCK_EX) && write_all(fd) &&
            ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_FOLLOW) ==
                0) {
            return FileLock(fd);
        }
        // Saved before close, which may change errno. A name already taken is final; any other
        // failure goes on to the named-file way below.
        const int error = errno;
        ::close(fd);
        if (error == EEXIST) return {};
    }
    // A file system without unnamed files: the name appears a moment before the lock.
    fd = open_no_follow(path, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) return {};
    // O_EXCL guarantees that this call made the file, so removing it on failure cannot hit someone
    // else's.
    if (!lock_without_waiting(fd, LOCK_EX) || !write_all(fd)) {
        ::close(fd);
        ::unlink(QFile::encodeName(path).constData());
        return {};
    }
    return FileLock(fd);
}

bool FileLock::locks(const QString& path) const {
    struct stat mine {};
    struct stat there {};
    // The lock belongs to the inode, not the name. If the file was deleted and made anew under the
    // same path, the device and inode pair differs and the lock no longer guards that path. lstat
    // keeps a link at the path from counting as the file.
    return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::lstat(QFile::encodeName(path).constData(), &there) == 0 &&
           mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

void FileLock::release() {
    if (fd_ < 0) return;
    ::close(fd_);  // closing the last descriptor of the open file drops its lock
    fd_ = -1;
}

// The caller keeps ownership of the descriptor; the lock lasts until it is closed or unlocked.
bool lock_open_file(int fd) { return fd >= 0 && lock_without_waiting(fd, LOCK_EX); }

bool lock_held(const QString& path) {
    // O_NONBLOCK keeps the open from hanging when the path turns out to be a FIFO without a
    // writer.
    const int fd = open_no_follow(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    // A shared lock is refused only while someone holds the exclusive one.
    const bool free = lock_without_waiting(fd, LOCK_SH);
    ::close(fd);
    return !free;
}

FileLock hold_folder(const QString& folder, const QString& owner) {
    // create reports failure only as an empty lock, so the reason is taken from errno. Clearing it
    // first keeps an older error out of the message; if it is still 0, the folder is reported as
    // in use.
    errno = 0;
    FileLock lock = FileLock::create(QDir(folder).filePath(HOLDER_FILE_NAME), owner.toUtf8());
    if (!lock.locked()) {
        const int error = errno ? errno : EWOULDBLOCK;
        throw file_error(QStringLiteral("无法锁定工作文件夹"), folder, error);
    }
    return lock;
}

HolderState holder_state(const QString& path) {
    HolderState state;
    struct stat st {};
    // lstat describes a link itself, not its target; a link matches neither branch below and gets
    // only its owner and age.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return state;
    state.own_user = st.st_uid == ::geteuid();
    state.fresh = std::time(nullptr) - st.st_mtim.tv_sec < LEFTOVER_GRACE_SECONDS;
    if (S_ISDIR(st.st_mode)) {
        const QString holder = QDir(path).filePath(HOLDER_FILE_NAME);
        struct stat hs {};
        // Only a regular file counts as the holder; a link or folder of that name is ignored.
        if (::lstat(QFile::encodeName(holder).constData(), &hs) == 0 && S_ISREG(hs.st_mode)) {
            state.has_holder = true;
            state.held = lock_held(holder);
            state.owner = read_small_text(holder);
        }
    } else if (S_ISREG(st.st_mode)) {
        // A plain file is its own holder, so has_holder is true for each one and says nothing
        // about its age.
        state.has_holder = true;
        state.held = lock_held(path);
    }
    return state;
}

// With a holder file, a missing lock is proof enough and age does not matter. Without one there is
// only age to go by, so the entry must be past the grace period. Another user's entries are left
// alone in both cases.
bool abandoned(const HolderState& state) { return state.own_user && !state.held && (state.has_holder || !state.fresh); }

QStringList sweep_temporary_leftovers(const QString& folder) {
    // Folders that runs made before they held them (no holder file), by the names they had.
    static const QStringList unheld_folders = {
        RECOVERED_COPY_PREFIX, QStringLiteral("qimu-ai-analysis-image-"), QStringLiteral("qimu-ai-chat-"),
        QStringLiteral("qimu-protected-view-"), QStringLiteral("qimu-board-ai-reference-")};
    const QDir dir(folder.isEmpty() ? QDir::tempPath() : folder);
    QStringList removed;
    for (const QFileInfo& entry : dir.entryInfoList({TEMPORARY_PREFIX + QLatin1Char('*')},
                                                    QDir::AllEntries | QDir::Hidden | QDir::System |
                                                        QDir::NoDotAndDotDot)) {
        // isDir and isFile look through links, so a link would be judged by its target.
        if (entry.isSymLink()) continue;
        const QString name = entry.fileName();
        const HolderState state = holder_state(entry.absoluteFilePath());
        bool ended = false;
        if (entry.isDir()) {
            // A held folder is the program's whatever its name; an unheld one is spared while it
            // is young, as its maker may not have taken the lock yet.
            ended = state.has_holder ? abandoned(state)
                                     : std::any_of(unheld_folders.cbegin(), unheld_folders.cend(),
                                                   [&](const QString& prefix) { return name.startsWith(prefix); }) &&
                                           abandoned(state);
        } else if (entry.isFile() && name.startsWith(PDF_SCRATCH_PREFIX) && name.endsWith(QStringLiteral(".pdf"))) {
            // A scratch file is its own lock, taken a moment after the file appears.
            ended = abandoned(state) && !state.fresh;
        }
        // Entries that match no rule above stay, and those that could not be deleted are missing
        // from the returned list.
        if (!ended) continue;
        const bool gone = entry.isDir() ? QDir(entry.absoluteFilePath()).removeRecursively()
                                        : ::unlink(QFile::encodeName(entry.absoluteFilePath()).constData()) == 0;
        if (gone) removed << entry.absoluteFilePath();
    }
    return removed;
}

TemporaryWorkFolder::TemporaryWorkFolder(QString prefix) : prefix_(std::move(prefix)) {}

TemporaryWorkFolder::~TemporaryWorkFolder() { remove(); }

QString TemporaryWorkFolder::path() {
    if (!path_.isEmpty()) return path_;
    // Until setAutoRemove(false) below, the local object deletes the folder on every way out. A
    // failure leaves path_ empty, so the next call tries again.
    QTemporaryDir dir(QDir(QDir::tempPath()).filePath(prefix_ + QStringLiteral("XXXXXX")));
    if (!dir.isValid()) {
        error_ = dir.errorString();
        return {};
    }
    try {
        hold_ = hold_folder(dir.path());
    } catch (const Error& failure) {
        error_ = failure.message();
        return {};  // the unheld folder goes with `dir`
    }
    dir.setAutoRemove(false);
    path_ = dir.path();
    error_.clear();
    return path_;
}

QString TemporaryWorkFolder::existing_path() const { return path_; }

void TemporaryWorkFolder::remove() {
    if (path_.isEmpty()) return;
    // The folder goes first and the lock last, so that a sweep by another run does not find the
    // holder file unlocked while deletion is under way. path_ is emptied at once, and a later
    // path() makes a new folder.
    QDir(std::exchange(path_, QString())).removeRecursively();
    hold_.release();
}

}  // namespace qimu
