#include "library/import_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QUuid>

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/image_codec.h"
#include "core/logging.h"
#include "core/text.h"
#include "library/import_staging.h"
#include "library/library_repository.h"

namespace qimu {

namespace {

const Logger& import_log() {
    static const Logger logger = get_logger(QStringLiteral("qimu.import"));
    return logger;
}

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// Exists in the sense that creating a file there would collide: a dangling link counts too.
bool path_taken(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

std::pair<QString, QString> split_name(const QString& name) {
    const QString ext = ImportService::_extension(name);
    return {name.left(name.size() - ext.size()), ext};
}

// Code point order of the case-folded text, as the folder listing is sorted.
bool folded_less(const std::u32string& a, const std::u32string& b) { return a < b; }

void make_folder(const QString& folder) {
    if (!QDir().mkpath(folder)) throw ImportError(QStringLiteral("无法创建文件夹：%1").arg(native(folder)));
}

// Moves `staged` to a new name in `folder` that no file has, without ever replacing one that
// appears meanwhile. `announce` learns each name before it is tried. Returns the final path.
QString place_staged(const QString& staged, const QString& folder, const QString& name,
                     const std::function<void(const QString&)>& announce) {
    const QByteArray from = QFile::encodeName(staged);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const QString target = ImportService::_unique_path(QDir(folder).filePath(name));
        announce(target);
        const QByteArray to = QFile::encodeName(target);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return target;
        int code = errno;
        if (code == EINVAL || code == ENOSYS) {
            // File systems without RENAME_NOREPLACE: a hard link fails the same way on a taken name.
            if (::link(from.constData(), to.constData()) == 0) {
                ::unlink(from.constData());
                return target;
            }
            code = errno;
        }
        if (code != EEXIST) {
            throw with_detail(
                ImportError(QStringLiteral("无法保存图片到 %1：%2").arg(native(target), errno_advice(code))),
                errno_text(code));
        }
    }
    throw ImportError(QStringLiteral("无法在 %1 中找到可用的文件名").arg(native(folder)));
}

// A full disk, whichever step met it: a file write, or the database that could not grow.
bool is_disk_full(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ImportDiskFullError&) {
        return true;
    } catch (const SQLite::Exception& e) {
        return (e.getErrorCode() & 0xff) == SQLITE_FULL;
    } catch (...) {
        return false;
    }
}

// The message of a file's failure; a full disk is said as such, whatever step met it.
QString failure_reason(const std::exception_ptr& failure) {
    return is_disk_full(failure) ? IMPORT_DISK_FULL_MESSAGE : error_message(failure);
}

void remove_quietly(const QString& path) {
    if (!path.isEmpty()) ::unlink(QFile::encodeName(path).constData());
}

[[noreturn]] void throw_copy_error(const QString& source, int code) {
    throw_import_file_error(code, QStringLiteral("无法复制图片 %1：%2").arg(native(source), errno_advice(code)));
}

// The errno a test makes the next write of `step` fail with (a full disk cannot be had without
// privileges), or 0.
int injected_write_error(const QString& step) {
    try {
        LibraryRepository::_fault_point(step);
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

// write(2) of the whole buffer; 0 or the errno of the failure.
int write_all(int fd, const char* data, qsizetype size, const QString& step) {
    if (const int injected = injected_write_error(step)) return injected;
    for (qsizetype written = 0; written < size;) {
        const ssize_t w = ::write(fd, data + written, size_t(size - written));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += w;
    }
    return 0;
}

// A new file whose data is on its way to disk: writing it started the write-back, so that the
// fsync in sync() mostly finds the work done when other work came in between. Until sync()
// succeeds, the file is removed again when this goes out of scope.
class PendingFile {
public:
    PendingFile(int fd, QString path, QString source) : fd_(fd), path_(std::move(path)), source_(std::move(source)) {
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    PendingFile(PendingFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), source_(std::move(other.source_)) {}
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (fd_ < 0) return;
        ::close(fd_);
        ::unlink(QFile::encodeName(path_).constData());
    }
    // fsync and close; throws ImportError (the copy's message) and removes the file on failure.
    void sync() {
        int code = ::fsync(fd_) == 0 ? 0 : errno;
        if (::close(std::exchange(fd_, -1)) != 0 && code == 0) code = errno;
        if (code != 0) {
            ::unlink(QFile::encodeName(path_).constData());
            throw_copy_error(source_, code);
        }
    }

private:
    int fd_;
    QString path_;    // a staged name, never shown to the user
    QString source_;  // the user's file, named in the error message
};

// Copies `source` to the new file `target` keeping its times; the caller syncs it.
PendingFile copy_unsynced(const QString& source, const QString& target) {
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_copy_error(source, errno);
    struct stat st;
    if (::fstat(in, &st) != 0) {
        const int code = errno;
        ::close(in);
        throw_copy_error(source, code);
    }
    const QByteArray target_name = QFile::encodeName(target);
    const int out = ::open(target_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        throw_copy_error(source, code);
    }
    int code = 0;
    bool kernel_copy = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n = -1;
        if (kernel_copy) {
            if (const int injected = injected_write_error(QStringLiteral("import:write-copy"))) {
                code = injected;
                break;
            }
            n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(HASH_BLOCK_BYTES);
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0) {
                if (const int failed = write_all(out, buffer.data(), n, QStringLiteral("import:write-copy"))) {
                    code = failed;
                    break;
                }
            }
        }
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            code = errno;
            break;
        }
    }
    if (code == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) code = errno;
    }
    ::close(in);
    if (code != 0) {
        ::close(out);
        ::unlink(target_name.constData());
        throw_copy_error(source, code);
    }
    return PendingFile(out, target, source);
}

// Writes `bytes`, the thumbnail of `source`, to the new file `target`; the caller syncs it.
PendingFile write_unsynced(const QString& target, const QByteArray& bytes, const QString& source) {
    const QByteArray name = QFile::encodeName(target);
    auto fail = [&](int code) {
        throw_import_file_error(code,
                                QStringLiteral("无法保存 %1 的缩略图：%2").arg(native(source), errno_advice(code)));
    };
    const int out = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) fail(errno);
    PendingFile file(out, target, source);
    if (const int code = write_all(out, bytes.constData(), bytes.size(), QStringLiteral("import:write-thumbnail")))
        fail(code);
    return file;
}

// What a worker prepared for one file. The calling thread replays the steps in their order and
// raises a stored failure at the step where the sequential run would have met it.
struct Prepared {
    QString source;
    std::exception_ptr verify_error;
    std::exception_ptr hash_error;
    QString hash;
    // Copy and thumbnail were made ahead only when the hash was new to the library and the batch.
    bool staged = false;
    QString staged_copy;
    std::exception_ptr copy_error;
    QString staged_thumb;
    std::exception_ptr thumb_error;
    // Written but not yet synced; settled by sync_prepared().
    std::optional<PendingFile> pending_copy;
    std::optional<PendingFile> pending_thumb;
    QString pending_thumb_path;
    bool ready = false;
};

struct SharedState {
    QString image_dir;
    QString thumb_dir;
    // Names the staged files after the run; null when it could not be made (see import_sources).
    const ImportRunManifest* manifest = nullptr;
    std::unordered_set<std::string> known_hashes;  // read-only once workers run
    std::mutex mutex;
    std::condition_variable ready_changed;
    std::unordered_set<std::string> claimed_hashes;
    std::atomic_bool stop{false};
    std::vector<Prepared> items;
};

QString staged_name(const SharedState& state, const QString& token, const QString& suffix) {
    if (state.manifest) return state.manifest->staged_name(token, suffix);
    return IMPORT_STAGING_PREFIX + token + suffix;
}

// Writes the staged copy and thumbnail of `item`, leaving them to sync_prepared().
void stage(SharedState& state, Prepared& item) {
    item.staged = true;
    const QString token = QUuid::createUuid().toString(QUuid::Id128);
    // Both files are only written here; sync_prepared() waits for the disk, on another thread, so
    // that a worker never idles on an fsync and the disk writes while the next file is worked on.
    try {
        make_folder(state.image_dir);
        const QString staged = QDir(state.image_dir).filePath(staged_name(state, token, QStringLiteral(".part")));
        item.pending_copy.emplace(copy_unsynced(item.source, staged));
        item.staged_copy = staged;
    } catch (...) {
        item.copy_error = std::current_exception();
        return;
    }
    if (state.stop) return;
    const QString thumb_path = QDir(state.thumb_dir).filePath(staged_name(state, token, QStringLiteral(".png")));
    try {
        make_folder(QFileInfo(thumb_path).absolutePath());
        const RenderedThumbnail rendered = render_thumbnail(item.source, THUMB_SIZE);
        item.pending_thumb.emplace(write_unsynced(thumb_path, rendered.png, item.source));
        item.pending_thumb_path = thumb_path;
    } catch (...) {
        item.thumb_error = std::current_exception();
    }
}

void prepare(SharedState& state, Prepared& item) {
    try {
        ImportService::_verify_image(item.source);
    } catch (...) {
        item.verify_error = std::current_exception();
        return;
    }
    try {
        item.hash = ImportService::_sha256(item.source);
    } catch (...) {
        item.hash_error = std::current_exception();
        return;
    }
    if (state.stop) return;
    const std::string key = item.hash.toStdString();
    if (state.known_hashes.count(key)) return;
    {
        std::lock_guard lock(state.mutex);
        if (!state.claimed_hashes.insert(key).second) return;
    }
    stage(state, item);
}

// The copy's and the thumbnail's data and entries on disk, or the failure of that.
void sync_prepared(Prepared& item) {
    if (item.pending_copy) {
        try {
            std::exchange(item.pending_copy, std::nullopt)->sync();
        } catch (...) {
            item.staged_copy.clear();  // removed with its failure
            item.copy_error = std::current_exception();
            item.pending_thumb.reset();  // removes the thumbnail
            return;
        }
    }
    if (item.pending_thumb) {
        try {
            std::exchange(item.pending_thumb, std::nullopt)->sync();
            item.staged_thumb = item.pending_thumb_path;
        } catch (...) {
            item.thumb_error = std::current_exception();
        }
    }
}

void discard_staged(Prepared& item) {
    remove_quietly(item.staged_copy);
    remove_quietly(item.staged_thumb);
    item.staged_copy.clear();
    item.staged_thumb.clear();
}

}  // namespace

// ---- Static steps ----

QString ImportService::_extension(const QString& filename) {
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    // No dot, a leading dot only (".profile") or a trailing dot: no extension.
    if (dot <= 0 || dot == filename.size() - 1) return {};
    return filename.mid(dot).toLower();
}

void ImportService::_verify_image(const QString& path) {
    try {
        probe_image(path);
    } catch (const Error& e) {
        throw with_detail(ImportValidationError(QStringLiteral("图片无法正常读取：") + e.message()), e.detail());
    } catch (const std::exception& e) {
        throw with_detail(ImportValidationError(QStringLiteral("图片无法正常读取：图片无法解码：%1").arg(path)),
                          QString::fromUtf8(e.what()));
    }
}

QString ImportService::_sha256(const QString& path) { return sha256_file(path); }

QString ImportService::_safe_filename(const QString& filename) {
    QString name = filename;
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0) name = name.mid(cut + 1);
    auto [stem, ext] = split_name(name);
    if (ext.isEmpty()) stem = name;
    for (QChar& c : stem) {
        const char16_t u = c.unicode();
        if (u < 0x20 || QStringView(u"<>:\"/\\|?*").contains(c)) c = QLatin1Char('_');
    }
    qsizetype begin = 0;
    qsizetype end = stem.size();
    auto trimmed = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('.'); };
    while (begin < end && trimmed(stem[begin])) ++begin;
    while (end > begin && trimmed(stem[end - 1])) --end;
    stem = stem.mid(begin, end - begin);
    if (stem.isEmpty()) stem = QStringLiteral("image");
    return stem + ext.toLower();
}

QString ImportService::_unique_path(const QString& path) {
    if (!path_taken(path)) return path;
    const QFileInfo info(path);
    const QString folder = info.path();
    const auto [stem, ext] = split_name(info.fileName());
    for (qint64 n = 1;; ++n) {
        const QString candidate = QDir(folder).filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(ext));
        if (!path_taken(candidate)) return candidate;
    }
}

void ImportService::_copy_file(const QString& source, const QString& target) {
    PendingFile copy = copy_unsynced(source, target);
    copy.sync();
}

void ImportService::_create_thumbnail(const QString& source, const QString& target) {
    create_thumbnail(source, target, THUMB_SIZE);
}

ImportService::Collection ImportService::_collect_files(const QStringList& sources) {
    Collection collection;
    QSet<QString> seen;
    auto add = [&](const QString& path) {
        const QFileInfo info(path);
        QString key = info.canonicalFilePath();
        if (key.isEmpty()) key = info.absoluteFilePath();
        if (seen.contains(key)) return;
        seen.insert(key);
        collection.files.append(path);
    };
    auto supported = [](const QString& name) { return SUPPORTED_IMAGE_EXTENSIONS.contains(_extension(name)); };

    for (const QString& source : sources) {
        const QFileInfo info(source);
        if (!info.exists()) {
            collection.failures.append({source, QStringLiteral("文件或文件夹不存在")});
            continue;
        }
        if (info.isFile()) {
            if (!supported(info.fileName())) {
                collection.failures.append({source, QStringLiteral("不支持的图片格式")});
            } else {
                add(source);
            }
            continue;
        }
        if (!info.isDir()) continue;

        namespace fs = std::filesystem;
        std::vector<std::pair<std::u32string, QString>> found;
        std::error_code error;
        const fs::path root = fs::path(QFile::encodeName(source).toStdString());
        fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::error_code type_error;
            if (!it->is_regular_file(type_error)) continue;
            const QString path = QFile::decodeName(QByteArray::fromStdString(it->path().string()));
            if (!supported(QFileInfo(path).fileName())) continue;
            found.emplace_back(case_fold(path).toStdU32String(), path);
        }
        if (error) {
            collection.failures.append({source, QStringLiteral("读取文件夹失败：%1").arg(errno_advice(error.value()))});
            import_log().error(QStringLiteral("Failed to enumerate import directory: %1\n%2")
                                   .arg(source, QString::fromLocal8Bit(error.message().c_str())));
            continue;
        }
        if (found.empty()) {
            collection.failures.append({source, QStringLiteral("文件夹中未找到支持的图片")});
            continue;
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& a, const auto& b) { return folded_less(a.first, b.first); });
        for (const auto& entry : found) add(entry.second);
    }
    return collection;
}

// ---- The pipeline ----

ImportService::ImportService(LibraryRepository& repository, ImportOptions options)
    : repository_(repository), options_(std::move(options)) {}

ImportResult ImportService::import_sources(const QStringList& sources, std::optional<qint64> folder_id) {
    ImportResult result;
    try {
        repository_.ensure_content_hashes();
    } catch (const std::exception& e) {
        import_log().exception(LogLevel::Error, QStringLiteral("Failed to index existing asset hashes"), e);
        result.failures.append({IMPORT_LIBRARY_SOURCE,
                                QStringLiteral("无法建立重复检查索引：") + error_message(std::current_exception())});
        return result;
    }

    Collection collection = _collect_files(sources);
    result.failures = collection.failures;
    const int total = static_cast<int>(collection.files.size());
    if (total == 0) return result;

    auto state = std::make_shared<SharedState>();
    state->image_dir = repository_.image_dir;
    state->thumb_dir = repository_.thumb_dir;
    // Made before anything is staged, removed after everything staged is gone (declared before
    // `finish` below for that): it keeps the run's files from a clean-up while the run lives.
    std::optional<ImportRunManifest> manifest;
    try {
        manifest.emplace(repository_.image_dir);
        state->manifest = &*manifest;
    } catch (const std::exception& e) {
        // The files then fail at their own steps with their own messages, most likely for the
        // same cause; one that succeeds is imported without the crash record.
        import_log().exception(LogLevel::Warning, QStringLiteral("Failed to create the import manifest"), e);
    }
    state->items.resize(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) state->items[size_t(i)].source = collection.files[i];
    // Hashes already in the library: their files are duplicates, so nothing is staged for them.
    // Only a shortcut; each file is still looked up on its own before it is committed.
    try {
        LibraryRepository::Connection connection = repository_._connection();
        SQLite::Statement q(
            connection.db(),
            "SELECT content_hash FROM inspirations WHERE content_hash IS NOT NULL AND content_hash <> ''");
        while (q.executeStep()) state->known_hashes.insert(q.getColumn(0).getString());
    } catch (const std::exception& e) {
        import_log().exception(LogLevel::Warning, QStringLiteral("Failed to preload asset hashes"), e);
    }

    const int workers = options_.workers > 0 ? options_.workers : std::max(1, QThread::idealThreadCount());
    const int window = options_.max_in_flight > 0 ? options_.max_in_flight : 4 * workers;
    QThreadPool pool;
    pool.setMaxThreadCount(workers);
    // Threads that only wait for the disk (fsync), so that workers never do.
    QThreadPool sync_pool;
    sync_pool.setMaxThreadCount(std::max(2, workers));
    int submitted = 0;
    int settled = 0;

    // Whatever way this ends, no worker outlives the call and nothing staged is left behind.
    struct Finish {
        SharedState& state;
        QThreadPool& pool;
        QThreadPool& sync_pool;
        const int& settled;
        ~Finish() {
            state.stop = true;
            pool.waitForDone();  // before the sync pool: workers hand work on to it
            sync_pool.waitForDone();
            for (size_t i = size_t(settled); i < state.items.size(); ++i) {
                state.items[i].pending_copy.reset();
                state.items[i].pending_thumb.reset();
                discard_staged(state.items[i]);
            }
        }
    } finish{*state, pool, sync_pool, settled};

    auto submit_up_to = [&](int limit) {
        for (; submitted < std::min(limit, total); ++submitted) {
            Prepared* item = &state->items[size_t(submitted)];
            SharedState* shared = state.get();
            QThreadPool* syncer = &sync_pool;
            pool.start([shared, item, syncer] {
                if (!shared->stop) prepare(*shared, *item);
                auto settle = [shared, item] {
                    std::lock_guard lock(shared->mutex);
                    item->ready = true;
                    shared->ready_changed.notify_all();
                };
                if (!item->pending_copy && !item->pending_thumb) return settle();
                syncer->start([shared, item, settle] {
                    if (!shared->stop) sync_prepared(*item);  // else the files are discarded unsynced
                    settle();
                });
            });
        }
    };

    // The open group: one transaction over the files committed since it began.
    struct Committed {
        int index;  // in collection order
        qint64 asset_id;
        QString destination;
        QString thumb;
    };
    std::unique_ptr<LibraryRepository::ImportTransaction> group;
    std::vector<Committed> group_members;
    QElapsedTimer group_age;
    bool group_has_thumbs = false;
    const int group_limit = std::max(1, options_.group_files);

    // Takes back every file of the open group and reports each as failed with `failure`'s message,
    // in their order after the failures reported so far.
    auto fail_group = [&](std::exception_ptr failure) {
        group.reset();  // rolls back whatever the transaction still holds
        const QString reason = failure_reason(failure);
        if (is_disk_full(failure)) result.disk_full = true;
        for (const Committed& member : group_members) {
            const QString& source = state->items[size_t(member.index)].source;
            import_log().exception(LogLevel::Error, QStringLiteral("Failed to import image: %1").arg(source), failure);
            remove_quietly(member.thumb);
            remove_quietly(member.destination);
            result.imported_ids.removeOne(member.asset_id);
            result.failures.append({source, reason});
        }
        if (manifest) manifest->settle();
        group_members.clear();
        group_has_thumbs = false;
    };
    auto close_group = [&] {
        if (!group) return;
        try {
            // The rows must never point at names that a crash could lose.
            if (!group_members.empty()) {
                sync_folder(repository_.image_dir);
                if (group_has_thumbs) sync_folder(repository_.thumb_dir);
            }
            group->commit();
        } catch (...) {
            fail_group(std::current_exception());
            return;
        }
        if (manifest) manifest->settle();
        // Only a committed file is imported: a crash before this point takes it back.
        for (const Committed& member : group_members) {
            import_log().info(QStringLiteral("Imported image %1 as asset %2")
                                  .arg(state->items[size_t(member.index)].source)
                                  .arg(member.asset_id));
        }
        group.reset();
        group_members.clear();
        group_has_thumbs = false;
    };
    const auto group_time_left = [&] { return options_.group_milliseconds - group_age.elapsed(); };

    try {
        for (; settled < total; ++settled) {
            if (options_.cancel && options_.cancel->load()) {
                result.cancelled = true;
                break;
            }
            submit_up_to(settled + window);
            Prepared& item = state->items[size_t(settled)];
            {
                // A group that has been open long enough is committed while waiting: other writers
                // of the library wait for it.
                std::unique_lock lock(state->mutex);
                while (!item.ready) {
                    if (!group) {
                        state->ready_changed.wait(lock);
                    } else if (const qint64 left = group_time_left(); left > 0) {
                        state->ready_changed.wait_for(lock, std::chrono::milliseconds(left));
                    } else {
                        lock.unlock();
                        close_group();
                        lock.lock();
                    }
                }
            }

            std::optional<qint64> asset_id;
            QString destination;
            std::exception_ptr group_failure;
            try {
                if (item.verify_error) std::rethrow_exception(item.verify_error);
                if (item.hash_error) std::rethrow_exception(item.hash_error);
                const auto duplicate =
                    group ? group->asset_id_for_hash(item.hash) : repository_.asset_id_for_hash(item.hash);
                if (duplicate) {
                    result.duplicates.append({item.source, QStringLiteral("与素材 #%1 完全重复").arg(*duplicate)});
                    import_log().info(
                        QStringLiteral("Skipped duplicate image %1 (asset %2)").arg(item.source).arg(*duplicate));
                    discard_staged(item);
                } else {
                    const QString source_name = QFileInfo(item.source).fileName();
                    const QString safe_name = _safe_filename(source_name);
                    if (!item.staged) {
                        // Not prepared ahead (its content was expected to be a duplicate): made
                        // now, the same way, so that it too only gets its name once recorded.
                        stage(*state, item);
                        sync_prepared(item);
                    }
                    if (item.copy_error) std::rethrow_exception(item.copy_error);
                    destination =
                        place_staged(item.staged_copy, repository_.image_dir, safe_name, [&](const QString& target) {
                            if (manifest) manifest->record_image(item.staged_copy, target);
                        });
                    item.staged_copy.clear();
                    LibraryRepository::_fault_point(QStringLiteral("import:placed"));
                    if (!group) {
                        group = std::make_unique<LibraryRepository::ImportTransaction>(repository_);
                        group_age.start();
                    }
                    asset_id = group->insert_imported_asset(destination, split_name(safe_name).first, item.hash,
                                                            source_name, folder_id);
                    const QString final_thumb = thumbnail_path(*asset_id, repository_.thumb_dir);
                    if (item.thumb_error) std::rethrow_exception(item.thumb_error);
                    if (manifest) manifest->record_thumbnail(item.staged_thumb, *asset_id, final_thumb);
                    if (::rename(QFile::encodeName(item.staged_thumb).constData(),
                                 QFile::encodeName(final_thumb).constData()) != 0) {
                        const int code = errno;
                        throw_import_file_error(
                            code, QStringLiteral("无法保存缩略图 %1：%2").arg(native(final_thumb), errno_advice(code)));
                    }
                    item.staged_thumb.clear();
                    group_has_thumbs = true;
                    group->release_file();
                    group_members.push_back({settled, *asset_id, destination, final_thumb});
                    result.imported_ids.append(*asset_id);
                }
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                import_log().exception(LogLevel::Error, QStringLiteral("Failed to import image: %1").arg(item.source),
                                       failure);
                // The file's savepoint may be open even when its insert failed half-way.
                if (group) {
                    try {
                        group->roll_back_file();
                    } catch (...) {
                        group_failure = std::current_exception();
                        import_log().exception(LogLevel::Error,
                                               QStringLiteral("Failed to roll back imported asset record %1")
                                                   .arg(asset_id ? QString::number(*asset_id) : item.source),
                                               group_failure);
                    }
                }
                if (asset_id) remove_quietly(thumbnail_path(*asset_id, repository_.thumb_dir));
                if (!destination.isEmpty()) remove_quietly(destination);
                discard_staged(item);
                result.failures.append({item.source, failure_reason(failure)});
                if (is_disk_full(failure)) result.disk_full = true;
            }
            // The failed file's row may still be in the transaction: none of the group may stay.
            if (group_failure) fail_group(group_failure);
            if (group && (int(group_members.size()) >= group_limit || group_time_left() <= 0)) close_group();
            if (options_.progress) options_.progress({settled + 1, total, item.source});
            if (result.disk_full) {
                ++settled;  // the files from here on are left as they are
                break;
            }
        }
        close_group();
        if (result.disk_full && settled < total) {
            result.failures.append(
                {IMPORT_LIBRARY_SOURCE,
                 QStringLiteral("磁盘空间不足，导入已停止，其余 %1 个文件未导入。请释放磁盘空间后重试。")
                     .arg(total - settled)});
        }
    } catch (...) {
        // Something outside one file's steps (a progress callback, say): keep what was imported.
        close_group();
        throw;
    }
    return result;
}

}  // namespace qimu
