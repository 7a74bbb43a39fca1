/*
 * Writes ZIP archives and reads them back through libzip, turning its error codes into Office
 * exceptions. The writer only registers each entry's source at first; the bytes are read and
 * compressed when the archive is closed, and the finished file is then synced to disk. The reader
 * lists the member names once, on opening, and its lookups by name turn into a position in that
 * list, which is also libzip's own index. Sizes and checksums come from the directory, while
 * reading a member to its end is what tests its data.
 */
#include "office/zip_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <zip.h>

#include <QFile>

namespace qimu::pptx {
namespace {

// The text belongs to the error object, so it is copied into the QString before zip_error_fini
// releases it.
QString zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// Opens the file again by path because libzip has closed its own handle by then. fsync works on
// the file rather than on one descriptor's writes, so a read-only descriptor does.
bool sync_file(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

void write_zip(const QString& path, const std::vector<ZipEntry>& entries, const QString& shown_path) {
    const QString shown = shown_path.isEmpty() ? path : shown_path;
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        throw OfficeIoError(QStringLiteral("无法创建 ZIP 文件：%1（%2）").arg(shown, zip_error_text(code)));
    }
    // Discards the archive and returns the exception for the caller to throw, so it may run only
    // once and `archive` must not be used after it. Both error texts are copied out first because
    // they live inside the archive.
    const auto fail = [&](const QString& what) {
        // A failure of the system (a full disk, a file that went away) is told in the user's
        // words; libzip's own text goes to the log with the error.
        zip_error_t* error = zip_get_error(archive);
        const int system = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
        const QString text = QString::fromUtf8(zip_strerror(archive));
        zip_discard(archive);
        // Zero means the fault is not a system error, so there is no errno to advise on and
        // libzip's text is shown directly.
        if (system == 0) return OfficeIoError(QStringLiteral("无法写入 ZIP 文件：%1（%2：%3）").arg(shown, what, text));
        return with_detail(
            OfficeIoError(QStringLiteral("无法写入 ZIP 文件：%1（%2）").arg(shown, errno_advice(system))),
            QStringLiteral("%1: %2").arg(what, text));
    };
    for (const ZipEntry& entry : entries) {
        // The buffers stay alive in `entries` until zip_close has read them; files are opened then.
        zip_source_t* source =
            entry.source_path.isEmpty()
                ? zip_source_buffer(archive, entry.data.constData(), static_cast<zip_uint64_t>(entry.data.size()), 0)
                : zip_source_file(archive, QFile::encodeName(entry.source_path).constData(), 0, -1);  // -1: to the end
        if (source == nullptr) throw fail(entry.name);
        // ZIP_FL_OVERWRITE makes a later entry replace an earlier one of the same name instead of
        // failing.
        const zip_int64_t index =
            zip_file_add(archive, entry.name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // The archive owns the source only once zip_file_add succeeds. It is freed here by hand,
        // but must not be freed if a later step fails.
        if (index < 0) {
            zip_source_free(source);
            throw fail(entry.name);
        }
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                     entry.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
            throw fail(entry.name);
        }
    }
    // The sources are read and the file is written here, so a full disk or an unreadable media
    // file shows up now. A failed zip_close leaves the archive open, which is why `fail` can still
    // discard it.
    if (zip_close(archive) != 0) throw fail(QStringLiteral("close"));
    if (entries.empty() && !QFile::exists(path)) {
        // libzip writes nothing for an empty archive; leave an empty central directory instead.
        static const QByteArray EMPTY_ZIP("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
        // This QFile closes at the end of the block, so its buffered bytes reach the file before
        // sync_file runs.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(EMPTY_ZIP) != EMPTY_ZIP.size()) {
            throw OfficeIoError(QStringLiteral("无法写入 ZIP 文件：%1").arg(path));
        }
    }
    if (!sync_file(path)) throw OfficeIoError(QStringLiteral("无法写入 ZIP 文件：%1").arg(path));
}

ZipArchive::ZipArchive(const QString& path) : path_(path) {
    int code = 0;
    archive_ = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive_ == nullptr) {
        throw OfficeCorruptionError(QStringLiteral("不是有效的 ZIP 文件：%1（%2）").arg(path, zip_error_text(code)));
    }
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        // A member without a name still takes a slot, because positions in `names_` must equal
        // libzip's indexes.
        names_.append(name ? QString::fromUtf8(name) : QString());
    }
}

ZipArchive::~ZipArchive() {
    if (archive_) zip_discard(archive_);
}

// With duplicate names the first one is found.
qint64 ZipArchive::index_of(const QString& name) const {
    const qsizetype index = names_.indexOf(name);
    if (index < 0) throw OfficeCorruptionError(QStringLiteral("ZIP 文件缺少成员：%1").arg(name));
    return index;
}

// A missing member throws through index_of; false also covers a member whose method the directory
// does not give.
bool ZipArchive::is_stored(const QString& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index_of(name)), 0, &st) != 0) return false;
    return (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
}

qint64 ZipArchive::uncompressed_size(const QString& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index_of(name)), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
        throw OfficeCorruptionError(QStringLiteral("ZIP 成员无法读取：%1").arg(name));
    }
    return static_cast<qint64>(st.size);
}

std::optional<std::pair<quint32, qint64>> ZipArchive::recorded_checksum(const QString& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index_of(name)), 0, &st) != 0) return std::nullopt;
    if (!(st.valid & ZIP_STAT_CRC) || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    return std::pair<quint32, qint64>(st.crc, static_cast<qint64>(st.size));
}

QByteArray ZipArchive::read(const QString& name, qint64 max_bytes) const {
    const qint64 size = uncompressed_size(name);
    // Checked before the buffer is allocated, so a huge declared size costs no memory.
    if (size > max_bytes) throw OfficeCorruptionError(QStringLiteral("ZIP 成员过大：%1").arg(name));
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index_of(name)), 0);
    if (file == nullptr) throw OfficeCorruptionError(QStringLiteral("ZIP 成员无法读取：%1").arg(name));
    QByteArray data(size, Qt::Uninitialized);
    qint64 done = 0;
    for (;;) {
        // Read past the declared size once more so that libzip reaches the end and tests the CRC.
        char probe[1];
        // For a declared size of 5, the loop fills 5 bytes, then asks for 1 more into `probe`. A
        // result of 0 is the proper end; a result of 1 means the data outruns its declared size.
        char* target = done < size ? data.data() + done : probe;
        const zip_uint64_t want = done < size ? static_cast<zip_uint64_t>(size - done) : 1;
        const zip_int64_t n = zip_fread(file, target, want);
        if (n < 0) {
            const QString text = QString::fromUtf8(zip_file_strerror(file));
            zip_fclose(file);
            throw OfficeCorruptionError(QStringLiteral("ZIP 成员已损坏：%1（%2）").arg(name, text));
        }
        if (n == 0) break;
        if (done >= size) {
            zip_fclose(file);
            throw OfficeCorruptionError(QStringLiteral("ZIP 成员已损坏：%1").arg(name));
        }
        done += n;
    }
    zip_fclose(file);
    // The data ended before the declared size, so the tail of the buffer was never filled.
    if (done != size) throw OfficeCorruptionError(QStringLiteral("ZIP 成员已损坏：%1").arg(name));
    return data;
}

// Goes by index rather than by name, so duplicates are each tested.
std::optional<QString> ZipArchive::first_damaged_member() const {
    for (qsizetype i = 0; i < names_.size(); ++i) {
        const QString& name = names_[i];
        zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(i), 0);
        if (file == nullptr) return name;
        // One 64 KiB block per thread, reused between members and kept off the stack.
        static thread_local char block[1 << 16];
        bool damaged = false;
        for (;;) {
            const zip_int64_t n = zip_fread(file, block, sizeof block);
            // A checksum mismatch is reported by the read that reaches the end, so the loop may
            // stop only at 0 or an error.
            if (n < 0) {
                damaged = true;
                break;
            }
            if (n == 0) break;
        }
        zip_fclose(file);
        if (damaged) return name;
    }
    return std::nullopt;
}

}  // namespace qimu::pptx
