/*
 * Runs work in a second copy of the test program and can kill that copy in the middle of a SQLite
 * write. The parent starts its own executable with a role in an environment variable; the copy
 * finds the role at the start of `main()` and runs the given function instead of the tests. For
 * database crashes, a VFS shim wraps each opened file, forwards its calls to the previous default
 * VFS, and ends the process at a main-database write once the shared `armed` flag is set. The shim
 * has to be installed before the connection is opened, while arming can wait until the chosen
 * moment.
 */
#include "crash_support.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <QCoreApplication>
#include <QProcessEnvironment>

namespace qimu::test {

namespace {

const char* const CHILD_ROLE_VARIABLE = "QIMU_TEST_CRASH_CHILD";

// A pass-through VFS whose main-database writes end the process once armed.
sqlite3_vfs* base_vfs = nullptr;
// SQLite keeps pointers to this VFS and to the method table after registration, so both need
// static storage.
sqlite3_vfs killing_vfs;
sqlite3_io_methods killing_methods;
std::atomic_bool armed{false};

// SQLite allocates the memory and passes it around as `sqlite3_file*`, so `base` must stay the
// first member for the casts to hold.
struct ShimFile {
    sqlite3_file base;   // pMethods of the shim
    sqlite3_file* real;  // the wrapped file, allocated after this struct
    bool main_database;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }

int shim_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int shim_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
// The check comes before the forwarding, so the fatal write itself does not reach the file, while
// earlier ones have. Journal and other files pass through even when armed.
int shim_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (reinterpret_cast<ShimFile*>(f)->main_database && armed.load()) kill_self();
    return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
int shim_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int shim_file_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
int shim_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int shim_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int shim_check_reserved(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
int shim_file_control(sqlite3_file* f, int op, void* a) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, a);
}
int shim_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int shim_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int shim_shm_map(sqlite3_file* f, int i, int s, int e, void volatile** p) {
    return real_of(f)->pMethods->xShmMap(real_of(f), i, s, e, p);
}
int shim_shm_lock(sqlite3_file* f, int o, int n, int fl) {
    return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl);
}
void shim_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int shim_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }
int shim_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    return real_of(f)->pMethods->xFetch(real_of(f), o, n, p);
}
int shim_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

// SQLite hands over one block of `szOsFile` bytes: the shim sits at its start and the wrapped file
// at `shim + 1`.
int shim_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* shim = reinterpret_cast<ShimFile*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->main_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    shim->base.pMethods = nullptr;
    const int rc = base_vfs->xOpen(base_vfs, name, shim->real, flags, out_flags);
    // SQLite calls `xClose` only when `pMethods` is set, even after a failed open. Mirroring the
    // wrapped file's state gets that file closed exactly when it needs it.
    if (shim->real->pMethods) shim->base.pMethods = &killing_methods;
    return rc;
}

}  // namespace

void install_database_kill_switch() {
    // A second pass would find the shim itself as the default VFS and store it in `base_vfs`, and
    // `shim_open` would then call itself without end.
    static std::once_flag once;
    std::call_once(once, [] {
        base_vfs = sqlite3_vfs_find(nullptr);
        // Copying the whole struct keeps the base VFS's other entries, such as delete and access,
        // working unchanged.
        killing_vfs = *base_vfs;
        killing_vfs.zName = "qimu-test-killing";
        // Room for both structs: with a 24-byte `ShimFile` and a base size of 120, SQLite
        // allocates 144 bytes and the wrapped file starts at byte 24.
        killing_vfs.szOsFile = int(sizeof(ShimFile)) + base_vfs->szOsFile;
        killing_vfs.xOpen = shim_open;
        // Version 3 tells SQLite that the shared-memory methods (from version 2) and the fetch
        // pair (from version 3) are present.
        killing_methods = sqlite3_io_methods{3,
                                             shim_close,
                                             shim_read,
                                             shim_write,
                                             shim_truncate,
                                             shim_sync,
                                             shim_file_size,
                                             shim_lock,
                                             shim_unlock,
                                             shim_check_reserved,
                                             shim_file_control,
                                             shim_sector_size,
                                             shim_device,
                                             shim_shm_map,
                                             shim_shm_lock,
                                             shim_shm_barrier,
                                             shim_shm_unmap,
                                             shim_fetch,
                                             shim_unfetch};
        sqlite3_vfs_register(&killing_vfs, 1);
    });
}

// Call it before `main()` creates its own application object, because a child gets its
// `QCoreApplication` here. In the test run none is created.
int run_crash_child_if_asked(int argc, char** argv, int (*child)(const QString&, const QStringList&)) {
    const QByteArray role = qgetenv(CHILD_ROLE_VARIABLE);
    if (role.isEmpty()) return -1;
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    return child(QString::fromUtf8(role), arguments);
}

// Needs a live `QCoreApplication`, which supplies the path of the executable. If the child can't
// be started, `killed` stays false, `exit_code` stays -1 and `output` holds the error text.
ChildOutcome run_crash_child(const QString& role, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(CHILD_ROLE_VARIABLE), role);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationFilePath(), arguments);
    ChildOutcome outcome;
    if (!process.waitForStarted(-1)) {
        outcome.output = process.errorString();
        return outcome;
    }
    process.waitForFinished(-1);
    outcome.output = QString::fromLocal8Bit(process.readAll());
    if (process.exitStatus() == QProcess::CrashExit) {
        outcome.killed = true;
    } else {
        // An exit code means something only after a normal exit, so a killed child keeps the
        // default -1.
        outcome.exit_code = process.exitCode();
    }
    return outcome;
}

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    // The function must not return, so it waits here until the signal takes effect.
    for (;;) ::pause();
}

// Only connections opened through the shim are affected. Installing here again is harmless, but it
// does not reach a connection that was opened before the first installation.
void arm_kill_at_next_database_write() {
    install_database_kill_switch();
    armed = true;
}

}  // namespace qimu::test
