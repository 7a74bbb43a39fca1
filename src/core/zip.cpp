/*
 * Reads ZIP archives through libzip and writes them with its own records on top of zlib. A
 * ZipReader first has the central directory walked with plain file reads, under fixed bounds, and
 * hands the path to libzip once that walk has found no damage. A ZipWriter queues members as they
 * are added; write_pending encodes and writes them in queue order, and commit adds the central
 * directory and end records, syncs, closes and renames. File offset, write buffer and directory
 * entries are shared through ZipWriter::State, which the calling thread alone touches, while
 * AheadPool's workers deflate small files into memory.
 */
#include "core/zip.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/text.h"

namespace qimu {
namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }
// A path as messages show it: a name from outside may hold marks that turn the sentence around.
QString shown(const QString& path) { return visible_name(native(path)); }

}  // namespace

// Accepts relative names made of '/'-separated parts, with one '/' allowed at the end for a
// directory: "a/b" and "a/b/" pass, while "/a", "a//b", "a/../b" and an empty name fail.
bool is_safe_zip_entry_name(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QChar(0))) {
        return false;
    }
    // A colon in second place is refused whatever stands before it, so "C:x" and "1:x" fail alike,
    // while "ab:c" passes.
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':')) return false;
    QString trimmed = name;
    // One closing slash is dropped; a second one stays as an empty part, so "a//" is refused
    // below.
    if (trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    for (const QString& part : trimmed.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    }
    return true;
}

namespace {

// Each byte goes through uchar first: where char is signed, 0xFF would otherwise widen to -1 and
// set all the higher bits.
qint64 le16(const char* p) { return qint64(uchar(p[0])) | qint64(uchar(p[1])) << 8; }
qint64 le32(const char* p) { return le16(p) | le16(p + 2) << 16; }
// An unsigned 64-bit field; a value beyond qint64 comes back negative, which every bound refuses.
qint64 le64(const char* p) { return qint64(quint64(le32(p)) | quint64(le32(p + 4)) << 32); }

// Fills `into` completely or returns false; the end of the file counts as a failure, and the
// buffer may then be partly filled. pread leaves the descriptor's position alone, so offsets can
// be read in any order.
bool read_at(int fd, qint64 offset, char* into, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

}  // namespace

namespace {

// Sizes of the fixed parts. The 56 bytes of the Zip64 record are a 4-byte signature, an 8-byte
// size field and the 44 bytes that this size counts.
constexpr qint64 END_RECORD_BYTES = 22, ZIP64_LOCATOR_BYTES = 20, ZIP64_RECORD_BYTES = 56;
// The ZIP library looks for end records in this many bytes at the end of the file (a record with
// the longest comment and a Zip64 locator before it); reading that many, it skips the first
// locator's length, where no locator could precede a record.
constexpr qint64 END_SEARCH_BYTES = 65535 + END_RECORD_BYTES + ZIP64_LOCATOR_BYTES;
// Name, extra field and comment of an entry are at most 65535 bytes each, so one block of 1 MiB
// has room for a whole entry.
constexpr qint64 SCAN_BLOCK_BYTES = 1 << 20;

// An end record for which the ZIP library reads a directory: one that does not claim a directory
// running into the record itself. A whole archive's directory ends where its record (or its
// Zip64 record) begins; the library takes one that ends earlier just the same.
struct EndRecord {
    // Values of a Zip64 record come through le64 and may be negative. read_end_record refuses that
    // for offset and size; the count is checked later, in read_zip_directory.
    qint64 entries = 0;
    qint64 directory_size = 0;
    qint64 directory_at = 0;
    qint64 record_at = 0;  // where the directory of a whole archive would end
};

// The caller skips a record on NoDirectory but reports damage on Broken, so the two must stay
// apart.
enum class Walked {
    Whole,        // entries fill the directory exactly, as many as the record says
    NoDirectory,  // no directory entry where it begins: the library drops the record at once
    Broken,       // a directory that breaks off or runs on
};

// Walks one directory entry by entry, in blocks. `limit` is set for a bound the directory passes;
// the first member name with a control character goes into `facts` unless one is there.
Walked walk_directory(int fd, const EndRecord& end, ZipDirectoryFacts& facts, QString& limit) {
    // An empty archive has no entry whose signature could be looked for, so it is settled here by
    // the count alone.
    if (end.directory_size == 0) return end.entries == 0 ? Walked::Whole : Walked::Broken;
    char magic[4];
    // The first signature is checked outside the loop because its absence means stray data; a
    // wrong signature further on ends the loop and gives Broken.
    if (!read_at(fd, end.directory_at, magic, 4) || std::memcmp(magic, "PK\x01\x02", 4) != 0)
        return Walked::NoDirectory;
    QByteArray block;
    qint64 block_at = end.directory_at;  // archive offset of block[0]
    qint64 at = end.directory_at;
    const qint64 directory_end = end.directory_at + end.directory_size;
    qint64 walked = 0;
    // Makes `bytes` bytes from `at` readable in the block; false at the directory's end.
    auto have = [&](qint64 bytes) {
        // The recorded end of the directory is tested first, so an entry that claims bytes beyond
        // it fails without a read.
        if (at + bytes > directory_end) return false;
        if (at + bytes <= block_at + block.size()) return true;
        // Reads ahead up to a full block, but stops at the directory's end: with 100 bytes left
        // and 46 asked for, 100 are read.
        const qint64 size = std::min(std::max(bytes, SCAN_BLOCK_BYTES), directory_end - at);
        block.resize(qsizetype(size));
        block_at = at;
        return read_at(fd, at, block.data(), size);
    };
    while (at < directory_end) {
        if (!have(ZIP_DIRECTORY_ENTRY_BYTES)) break;
        const char* entry = block.constData() + (at - block_at);
        if (QByteArray::fromRawData(entry, 4) != QByteArray("PK\x01\x02", 4)) break;
        // The three lengths are 16-bit fields, so the entry size added up from them below cannot
        // overflow.
        const qint64 name_size = le16(entry + 28), extra_size = le16(entry + 30), comment_size = le16(entry + 32);
        // The caller looks at `limit` before it weighs the result, so the Broken returned here
        // does not turn into a report of damage.
        if (extra_size + comment_size > ZIP_MAX_ENTRY_EXTRA_BYTES) {
            limit = QStringLiteral("文件目录中的附加信息过大（超过 %1 字节）").arg(ZIP_MAX_ENTRY_EXTRA_BYTES);
            return Walked::Broken;
        }
        const qint64 entry_size = ZIP_DIRECTORY_ENTRY_BYTES + name_size + extra_size + comment_size;
        if (!have(entry_size)) break;
        // The second call of `have` may have refilled or moved the block, so the pointer taken
        // before it is stale and must be worked out again.
        entry = block.constData() + (at - block_at);
        const char* name = entry + ZIP_DIRECTORY_ENTRY_BYTES;
        // The extra field is a run of tagged fields, each kept apart by the ZIP library.
        int fields = 0;
        // A field is a 2-byte tag, a 2-byte length and that many bytes. An extra field of 20 bytes
        // with one field of length 16 takes `field` from 0 to 20 in one step. The loop condition
        // keeps the 4 bytes of tag and length inside the extra field.
        qint64 field = 0;
        while (field + 4 <= extra_size) {
            field += 4 + le16(name + name_size + field + 2);
            ++fields;
        }
        // A field that claims too much overshoots the size, and one to three bytes left over fall
        // short of it; both count as a broken directory.
        if (field != extra_size) break;
        if (fields > ZIP_MAX_EXTRA_FIELDS) {
            limit = QStringLiteral("文件目录中的附加信息过多（每个文件最多 %1 项）").arg(ZIP_MAX_EXTRA_FIELDS);
            return Walked::Broken;
        }
        // Bytes are compared unsigned, so the bytes of a UTF-8 name from 0x80 up are not taken for
        // controls. An earlier finding is kept, also one from another directory.
        if (!facts.control_name &&
            std::any_of(name, name + name_size, [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7f; }))
            facts.control_name = QString::fromUtf8(name, qsizetype(name_size));
        at += entry_size;
        ++walked;
    }
    // Leaving the loop by a break leaves `at` short of the end. `at` cannot pass the end, since
    // `have` refuses an entry that would; a directory that is filled exactly but with another
    // number of entries is Broken too.
    return at == directory_end && walked == end.entries ? Walked::Whole : Walked::Broken;
}

// The end record at `at` in `tail` (the file's last bytes, from `tail_at`) as the ZIP library
// reads it, or nothing where the library drops it before reading a directory: a record of
// several disks or of two counts, or a Zip64 locator that leads to no Zip64 record before it
// (the library then never falls back on the classic record).
std::optional<EndRecord> read_end_record(int fd, const QByteArray& tail, qint64 tail_at, qsizetype at) {
    const char* record = tail.constData() + at;
    const qint64 record_at = tail_at + at;
    EndRecord end;
    // The Zip64 locator stands directly before the end record. With fewer than 20 bytes before the
    // record this is negative, and the record is read as a classic one.
    const qsizetype locator = at - ZIP64_LOCATOR_BYTES;
    if (locator >= 0 && tail.mid(locator, 4) == QByteArray("PK\x06\x07", 4)) {
        const char* found = tail.constData() + locator;
        const qint64 zip64_at = le64(found + 8);
        char zip64[ZIP64_RECORD_BYTES];
        if (zip64_at < 0 || zip64_at > record_at - ZIP64_LOCATOR_BYTES - ZIP64_RECORD_BYTES ||
            !read_at(fd, zip64_at, zip64, sizeof zip64) || std::memcmp(zip64, "PK\x06\x06", 4) != 0)
            return std::nullopt;
        // 0xffff in the locator's 16-bit field sends the check to the 32-bit field of the Zip64
        // record. Both numbers must be 0, and the two entry counts of the record must agree.
        const qint64 disks = le16(found + 4) == 0xffff ? le32(zip64 + 16) : le16(found + 4);
        const qint64 disk = le16(found + 6) == 0xffff ? le32(zip64 + 20) : le16(found + 6);
        if (disks != 0 || disk != 0 || le64(zip64 + 24) != le64(zip64 + 32)) return std::nullopt;
        // With Zip64 the directory is followed by the Zip64 record, not the classic one, so that
        // is where it has to end.
        end = EndRecord{le64(zip64 + 32), le64(zip64 + 40), le64(zip64 + 48), zip64_at};
    } else {
        // One 32-bit read covers both 16-bit disk numbers, which must be 0.
        if (le32(record + 4) != 0 || le16(record + 8) != le16(record + 10)) return std::nullopt;
        end = EndRecord{le16(record + 10), le32(record + 12), le32(record + 16), record_at};
    }
    // Written as a subtraction because offset plus size could overflow with 64-bit values. An
    // offset beyond the record makes the difference negative, which any size exceeds.
    if (end.directory_at < 0 || end.directory_size < 0 || end.directory_size > record_at - end.directory_at)
        return std::nullopt;
    return end;
}

}  // namespace

// Returns damage as text in the facts but throws for a passed bound, and the bound wins when both
// were noted. A file that cannot be opened or read, or is not a regular file, gives facts without
// damage, so a caller must not take an empty `damage` as proof of an archive.
ZipDirectoryFacts read_zip_directory(const QString& path) {
    ZipDirectoryFacts facts;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return facts;  // the ZIP library says why it cannot open it
    // Closes the descriptor on each early return and also when the limit error is thrown at the
    // end.
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return facts;
    const qint64 size = st.st_size;
    // A file shorter than the search window is read whole; `tail_at` is then 0 and offsets in the
    // tail are file offsets.
    const qint64 tail_size = std::min<qint64>(size, END_SEARCH_BYTES);
    QByteArray tail(tail_size, Qt::Uninitialized);
    const qint64 tail_at = size - tail_size;
    if (!read_at(fd, tail_at, tail.data(), tail_size)) return facts;
    QString damage, limit;
    // Every record the library reads a directory for, as it searches them: from the earliest on.
    std::vector<EndRecord> records;
    const QByteArray end_magic("PK\x05\x06", 4);
    // The search resumes one byte after each match, so a signature inside another record's comment
    // is found as well.
    for (qsizetype at = tail.indexOf(end_magic, tail_size == END_SEARCH_BYTES ? ZIP64_LOCATOR_BYTES : 0);
         at >= 0 && at + END_RECORD_BYTES <= tail.size(); at = tail.indexOf(end_magic, at + 1)) {
        const std::optional<EndRecord> end = read_end_record(fd, tail, tail_at, at);
        if (!end) continue;
        // The library allocates for the count before anything else of the record is checked.
        if (end->entries < 0 ||
            (end->entries > ZIP_MAX_ENTRIES && end->entries > end->directory_size / ZIP_DIRECTORY_ENTRY_BYTES)) {
            // At this point only a count above ZIP_MAX_ENTRIES, or a negative one, is called
            // damage. A smaller count that does not fit its directory is caught after the walk.
            damage = QStringLiteral("文件目录记录的文件数与目录大小不符");
        } else if (end->entries > ZIP_MAX_ENTRIES) {
            // The directory has room for this count, so the archive is reported as too large and
            // not as damaged.
            limit = QStringLiteral("文件过多（%1 个，最多 %2 个）").arg(end->entries).arg(ZIP_MAX_ENTRIES);
        } else if (end->directory_size > ZIP_MAX_DIRECTORY_BYTES) {
            limit = QStringLiteral("文件目录过大（超过 %1 MiB）").arg(ZIP_MAX_DIRECTORY_BYTES >> 20);
        } else if (at + END_RECORD_BYTES + le16(tail.constData() + at + 20) <= tail.size()) {
            // (a record whose comment runs past the end of the file is dropped)
            records.push_back(*end);
        }
    }
    // Each directory the library would read is walked under the bounds. It takes every one that
    // reads as a directory and, given two, reads every member's local header for each to choose;
    // a directory that breaks off after its first entry may run on where the library reads it.
    // So exactly one directory, ending where its record begins, is read; anything else is damage.
    // A record whose directory begins with no entry is data that looks like one (an archive packed
    // inside a member): the library drops it too.
    bool found = false;
    for (const EndRecord& end : records) {
        // Damage or a limit noted during the search above also ends the loop here, before any
        // directory is walked.
        if (!damage.isEmpty() || !limit.isEmpty()) break;
        const Walked walked = walk_directory(fd, end, facts, limit);
        if (walked == Walked::NoDirectory || !limit.isEmpty()) continue;
        // Such a count has already made the walk Broken, as fewer entries fit than are claimed;
        // testing it first gives the more exact message.
        if (end.entries > end.directory_size / ZIP_DIRECTORY_ENTRY_BYTES) {
            damage = QStringLiteral("文件目录记录的文件数与目录大小不符");
        } else if (walked == Walked::Broken) {
            damage = QStringLiteral("文件目录与其记录不符");
        } else if (found) {
            damage = QStringLiteral("有多个文件目录");
        } else if (end.directory_at + end.directory_size != end.record_at) {
            // The directory is complete but stops short of its record. Offsets counted from a
            // later start than the file's, as with data put in front of an archive, end up here
            // too.
            damage = QStringLiteral("文件目录与其记录之间有多余的数据");
        }
        found = true;
        facts.entries = end.entries;
    }
    if (!limit.isEmpty())
        throw ZipLimitError(QStringLiteral("无法打开压缩包：%1（%2）").arg(shown(path), limit), limit);
    facts.damage = damage;
    return facts;
}

// Turns damage into an exception and lets the ZipLimitError of the walk through. A file that could
// not be opened passes, and zip_open then fails on it in the ZipReader constructor.
void check_zip_directory_bounds(const QString& path) {
    const ZipDirectoryFacts facts = read_zip_directory(path);
    if (!facts.damage.isEmpty()) {
        throw ZipDamageError(QStringLiteral("压缩包已损坏：%1（%2）").arg(shown(path), facts.damage), facts.damage);
    }
}

namespace {

// A static inside a function is built on first use, so the hook can be set or asked for before
// this file's own globals would be ready.
std::mutex& open_hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(const QString&)>& open_hook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

}  // namespace

void ZipReader::set_open_hook(std::function<void(const QString& path)> hook) {
    std::lock_guard lock(open_hook_mutex());
    open_hook() = std::move(hook);
}

ZipReader::ZipReader(const QString& path) : path_(path) {
    {
        // The hook runs before the checks, so it also sees paths that are then refused. It runs
        // with the mutex held and must neither open another ZipReader nor call set_open_hook.
        std::lock_guard lock(open_hook_mutex());
        if (open_hook()) open_hook()(path);
    }
    check_zip_directory_bounds(path);
    int error = 0;
    // The library's own consistency checks read every member's header and allocate for each of
    // its fields; the walk of the directory above stands in for them, and each member's header is
    // still checked when the member is read.
    archive_ = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive_) throw ZipError(QStringLiteral("无法打开压缩包：%1").arg(shown(path)), ErrorKind::Corruption);
}

ZipReader::~ZipReader() {
    // The archive was opened for reading, so it is discarded: zip_discard closes it without trying
    // to write anything.
    if (archive_) zip_discard(archive_);
}

// An entry whose name cannot be had is left out, so a position in this list need not be the
// entry's index. Where the index matters, go through entry_count and name_at.
QStringList ZipReader::names() const {
    QStringList out;
    const zip_int64_t n = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name) out << QString::fromUtf8(name);
    }
    return out;
}

qint64 ZipReader::entry_count() const { return zip_get_num_entries(archive_, 0); }

QString ZipReader::name_at(qint64 index) const {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    return name ? QString::fromUtf8(name) : QString();
}

// Negative when the name is not in the archive, which is what `contains` and uncompressed_size
// test for.
qint64 ZipReader::index_of(const QString& name) const {
    return zip_name_locate(archive_, name.toUtf8().constData(), ZIP_FL_ENC_GUESS);
}

bool ZipReader::contains(const QString& name) const { return index_of(name) >= 0; }

// This is the size the archive declares, not one measured on the data; read_blocks and extract_to
// compare the bytes they really get with it.
qint64 ZipReader::uncompressed_size(const QString& name) const {
    const qint64 index = index_of(name);
    if (index < 0) throw ZipError(QStringLiteral("压缩包中缺少文件：%1").arg(visible_text(name)), ErrorKind::NotFound);
    zip_stat_t st;
    zip_stat_init(&st);
    // A successful call may still leave fields unset, so the flag for the size is checked before
    // the size is used.
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
    }
    return static_cast<qint64>(st.size);
}

QByteArray ZipReader::read(const QString& name, qint64 max_bytes) const {
    const qint64 size = uncompressed_size(name);
    // The limit is checked against the declared size before the buffer of that size is allocated.
    if (size > max_bytes)
        throw ZipError(QStringLiteral("压缩包中的文件过大：%1").arg(visible_text(name)), ErrorKind::Validation);
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index_of(name)), 0);
    if (!file) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
    QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
    qint64 done = 0;
    // zip_fread may return less than asked for, so reading goes on until the declared size is
    // reached. An error or an early end leaves `done` short, and the check after closing throws.
    while (done < size) {
        const zip_int64_t n = zip_fread(file, data.data() + done, static_cast<zip_uint64_t>(size - done));
        if (n <= 0) break;
        done += n;
    }
    zip_fclose(file);  // also reports a CRC mismatch through the short read above
    if (done != size) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
    return data;
}

// Hands the member to `sink` in order, in blocks of up to 1 MiB that are valid during the call
// only, as the next read overwrites them. The total is checked at the end, so when this throws,
// the sink may already have had part of the data and the caller must discard it.
void ZipReader::read_blocks(const QString& name, const std::function<void(const char*, qint64)>& sink) const {
    const qint64 size = uncompressed_size(name);
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index_of(name)), 0);
    if (!file) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
    // The sink may throw, so the file is closed by its owner and not by hand.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, zip_fclose);
    std::unique_ptr<char[]> block(new char[1024 * 1024]);
    qint64 done = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file, block.get(), 1024 * 1024);
        if (n < 0) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
        if (n == 0) break;
        done += n;
        // Compared before the sink is called, so the sink is not given more bytes than the member
        // declares.
        if (done > size) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
        sink(block.get(), n);
    }
    if (done != size) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
}

// Streams the member into an AtomicFile. The commit is the last step, after the byte count has
// been checked, so a damaged or oversized member leaves by an exception without reaching it.
void ZipReader::extract_to(const QString& name, const QString& destination, const ZipExtractOptions& options) const {
    const qint64 size = uncompressed_size(name);
    if (size > options.max_bytes)
        throw ZipError(QStringLiteral("压缩包中的文件过大：%1").arg(visible_text(name)), ErrorKind::Validation);
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index_of(name)), 0);
    if (!file) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
    AtomicWriteOptions write_options;
    write_options.sync = options.sync;
    AtomicFile out(destination, write_options);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    qint64 done = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file, block.data(), static_cast<zip_uint64_t>(block.size()));
        if (n < 0) {
            zip_fclose(file);
            throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
        }
        if (n == 0) break;
        done += n;
        // An entry that inflates past the size it declares is refused before it fills the disk.
        if (done > size) {
            zip_fclose(file);
            throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
        }
        // fromRawData wraps the block without copying it, so these bytes hold only until the next
        // zip_fread.
        out.write(QByteArray::fromRawData(block.constData(), static_cast<qsizetype>(n)));
    }
    zip_fclose(file);
    if (done != size) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(shown(path_)), ErrorKind::Corruption);
    out.commit();
}

// ----- writing ------------------------------------------------------------------------------------

namespace {

// In a 32-bit field this value means that the real one is in the Zip64 data. A size of exactly
// 0xFFFFFFFF therefore needs Zip64 already, hence the >= in the tests below.
constexpr quint32 MAX32 = 0xFFFFFFFFu;
constexpr qint64 BLOCK_BYTES = 1024 * 1024;
constexpr int DEFLATE_OUT_BYTES = 256 * 1024;
// Members up to this size are deflated ahead on workers; larger ones are streamed in turn.
constexpr qint64 AHEAD_MEMBER_BYTES = 8 * 1024 * 1024;
// Source bytes deflated ahead and not yet written, over all workers.
constexpr qint64 AHEAD_BUDGET_BYTES = 96 * 1024 * 1024;
// Bit 11 of the general purpose flags, which says that the name is UTF-8.
constexpr quint16 UTF8_NAME_FLAG = 0x0800;

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<int(qint64)>& write_hook() {
    static std::function<int(qint64)> hook;
    return hook;
}

void put16(QByteArray& out, quint32 v) {
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}
// Low half first, so the bytes come out little-endian whatever the host's order: 0x04034b50 is
// written as 50 4B 03 04.
void put32(QByteArray& out, quint32 v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(QByteArray& out, quint64 v) {
    put32(out, quint32(v & 0xFFFFFFFFu));
    put32(out, quint32(v >> 32));
}
// MS-DOS date and time of a local time; years before 1980 become 1980-01-01.
std::pair<quint16, quint16> dos_time(const QDateTime& when) {
    const QDateTime local = when.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    // The date is 0 years after 1980, month 1, day 1, which packs to 33; month and day have no
    // valid 0.
    if (!d.isValid() || d.year() < 1980) return {0, quint16((0 << 9) | (1 << 5) | 1)};
    // Seconds are kept in steps of two to fit 5 bits: 13:45:31 becomes 13, 45 and 15, packed as
    // 28079.
    const quint16 time = quint16((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    // The year has 7 bits, so 2107 (127 after 1980) is the last one it can hold; later years are
    // capped to it with month and day kept. 2024-03-05 packs to 22629.
    const quint16 date = quint16(((std::min(d.year(), 2107) - 1980) << 9) | (d.month() << 5) | d.day());
    return {time, date};
}

// One member's raw deflate stream (or its bytes unchanged when stored), fed block by block.
class MemberEncoder {
public:
    MemberEncoder(bool compress, int level) : compress_(compress), out_(new char[DEFLATE_OUT_BYTES]) {
        // The negative window size asks for a raw deflate stream without zlib's header and
        // checksum, as ZIP keeps the CRC in its own records.
        if (compress_ && deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw ZipError(QStringLiteral("内存不足，无法写入压缩包。"));
        }
    }
    ~MemberEncoder() {
        if (compress_) deflateEnd(&z_);
    }
    MemberEncoder(const MemberEncoder&) = delete;
    MemberEncoder& operator=(const MemberEncoder&) = delete;

    // CRC, hash and size are taken from the source bytes, before compression. The last call must
    // have `finish` set, and may have size 0, or the deflate stream stays incomplete. What `sink`
    // gets is valid only during its call.
    template <class Sink>
    void feed(const char* data, qint64 size, bool finish, Sink&& sink) {
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(size));
        sha_.update(data, size);
        size_ += size;
        if (!compress_) {
            if (size > 0) sink(data, size);
            compressed_ += size;
            return;
        }
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        // A full output buffer may mean that more is waiting, so deflate is called until it leaves
        // room. A call with nothing to do may return Z_BUF_ERROR, which is harmless here;
        // Z_STREAM_ERROR is the failure.
        do {
            z_.next_out = reinterpret_cast<Bytef*>(out_.get());
            z_.avail_out = DEFLATE_OUT_BYTES;
            result = deflate(&z_, flush);
            if (result == Z_STREAM_ERROR) throw ZipError(QStringLiteral("压缩数据失败。"));
            const qint64 have = DEFLATE_OUT_BYTES - qint64(z_.avail_out);
            if (have > 0) sink(out_.get(), have);
            compressed_ += have;
        } while (z_.avail_out == 0);
        // On the last call all output has been drained, so anything but Z_STREAM_END means that
        // the stream was not closed.
        if (finish && result != Z_STREAM_END) throw ZipError(QStringLiteral("压缩数据失败。"));
    }

    quint32 crc() const { return static_cast<quint32>(crc_); }
    qint64 size() const { return size_; }
    qint64 compressed() const { return compressed_; }
    QString sha256() { return sha_.hex(); }

private:
    bool compress_;
    z_stream z_{};
    uLong crc_ = crc32_z(0L, Z_NULL, 0);
    qint64 size_ = 0;
    qint64 compressed_ = 0;
    Sha256Hasher sha_;
    std::unique_ptr<char[]> out_;
};

// Reads a source file in 1 MiB blocks.
class SourceFile {
public:
    explicit SourceFile(const QString& path) : path_(path) {
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail(errno);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail(errno);
        if (!S_ISREG(st.st_mode)) fail(EINVAL);
        // The size at opening serves to reserve memory and to choose Zip64. The size recorded for
        // the member is the encoder's own count, since the file may change while it is read.
        size_ = st.st_size;
        modified_ = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~SourceFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // Bytes read into `block`, 0 at the end.
    qint64 read(char* block, qint64 capacity) {
        // Retries after a signal. A short read is passed on as it is, so callers must take 0, and
        // not a partly filled block, as the end.
        for (;;) {
            const ssize_t n = ::read(fd_, block, static_cast<size_t>(capacity));
            if (n >= 0) return n;
            if (errno != EINTR) fail(errno);
        }
    }
    qint64 size() const { return size_; }
    const QDateTime& modified() const { return modified_; }

private:
    [[noreturn]] void fail(int error) const {
        throw with_detail(ZipError(QStringLiteral("无法读取文件：%1（%2）").arg(shown(path_), errno_advice(error)),
                                   ErrorKind::Io, error, path_),
                          errno_text(error));
    }
    QString path_;
    int fd_ = -1;
    qint64 size_ = 0;
    QDateTime modified_;
};

// One of three kinds: a directory, a file named by `source`, or data held in `bytes`.
// write_pending picks its branch by `directory` first and then by `is_file`.
struct PendingMember {
    QString name;
    QString source;  // a file, read when written
    QByteArray bytes;
    bool is_file = false;
    bool compress = true;
    bool directory = false;
    qint64 expected_size = 0;  // of a file, when the writing began
};

// A member deflated ahead: its whole stored data in memory.
struct PackedMember {
    QByteArray data;
    quint32 crc = 0;
    qint64 size = 0;
    QString sha256;
    QDateTime modified;
    // Set when packing failed; the other fields are then not to be used. write_pending throws it
    // again on its own thread.
    std::exception_ptr error;
};

// Runs on a worker thread, where an exception that escapes would end the program. So everything is
// caught and carried back in the result.
PackedMember pack_member(const PendingMember& member, int level) {
    PackedMember packed;
    try {
        SourceFile source(member.source);
        MemberEncoder encoder(member.compress, level);
        // Leaves room for data that does not shrink: for 8 MiB, 128 KiB and 1 KiB more, so
        // appending seldom has to move the data.
        packed.data.reserve(static_cast<qsizetype>(source.size() + source.size() / 64 + 1024));
        std::unique_ptr<char[]> block(new char[BLOCK_BYTES]);
        for (;;) {
            const qint64 n = source.read(block.get(), BLOCK_BYTES);
            // The read that returns 0 is fed too, as the finishing call; an empty file gets its
            // valid, empty deflate stream this way.
            encoder.feed(block.get(), n, n == 0, [&](const char* data, qint64 size) {
                packed.data.append(data, static_cast<qsizetype>(size));
            });
            if (n == 0) break;
        }
        packed.crc = encoder.crc();
        packed.size = encoder.size();
        packed.sha256 = encoder.sha256();
        packed.modified = source.modified();
    } catch (...) {
        packed.error = std::current_exception();
    }
    return packed;
}

// What commit needs to write a member's directory entry, kept in memory from the moment the member
// is written.
struct CentralEntry {
    QByteArray name;
    quint16 method = 0;
    quint16 time = 0, date = 0;
    quint32 crc = 0;
    qint64 compressed = 0, size = 0, offset = 0;
    // Decides whether the local header has its 20 extra bytes. It must not change once the header
    // is written, because a streamed member's header is overwritten in place.
    bool zip64_local = false;
    bool directory = false;
};

}  // namespace

struct ZipWriter::State {
    QString target;
    QString file;  // what is written: the target itself or its temporary sibling
    ZipWriterOptions options;
    int fd = -1;
    qint64 offset = 0;  // bytes of the archive so far, buffered ones included
    QByteArray buffer;  // not yet written to the file
    QList<PendingMember> pending;
    std::vector<CentralEntry> central;
    bool committed = false;

    [[noreturn]] void write_failed(int error) const {
        // A full disk gets a message of its own; both errors carry the errno value and the
        // system's text for it.
        if (error == ENOSPC) {
            throw with_detail(
                ZipError(QStringLiteral("磁盘空间不足，无法写入压缩包：%1").arg(shown(target)), ErrorKind::Io, error),
                errno_text(error));
        }
        throw with_detail(ZipError(QStringLiteral("无法写入压缩包：%1（%2）").arg(shown(target), errno_advice(error)),
                                   ErrorKind::Io, error),
                          errno_text(error));
    }

    // Writes at a given file offset and touches neither `offset` nor `buffer`, so it serves both
    // for appending and for patching. Short writes are continued.
    void raw_write(const char* data, qint64 size, qint64 at_offset) {
        qint64 done = 0;
        while (done < size) {
            {
                std::lock_guard lock(hook_mutex());
                if (write_hook()) {
                    // Asked before each attempt, also when a short write is continued, with the
                    // offset at which the whole piece ends. A result other than 0 is treated as
                    // the errno of a failed write.
                    if (const int error = write_hook()(at_offset + size)) write_failed(error);
                }
            }
            const ssize_t n = ::pwrite(fd, data + done, static_cast<size_t>(size - done), at_offset + done);
            if (n < 0) {
                if (errno == EINTR) continue;
                write_failed(errno);
            }
            done += n;
        }
    }

    void flush() {
        if (buffer.isEmpty()) return;
        // `offset` counts the buffered bytes, so the buffer's first byte belongs at `offset` minus
        // the buffer's size.
        raw_write(buffer.constData(), buffer.size(), offset - buffer.size());
        buffer.clear();
    }

    void write(const char* data, qint64 size) {
        // Flushes before the buffer would pass 1 MiB: with 900 KiB held, a piece of 200 KiB sends
        // the 900 out and is then buffered itself. For a piece of 1 MiB or more the buffer is
        // empty after this line, so writing it directly keeps the order.
        if (buffer.size() + size > BLOCK_BYTES) flush();
        if (size >= BLOCK_BYTES) {
            raw_write(data, size, offset);
        } else {
            buffer.append(data, static_cast<qsizetype>(size));
        }
        offset += size;
    }
    void write(const QByteArray& bytes) { write(bytes.constData(), bytes.size()); }

    // Overwrites bytes written earlier, at an archive offset.
    void patch(qint64 at, const QByteArray& bytes) {
        // The bytes to replace may still be in the buffer; written later, they would cover the
        // patch with the old ones.
        flush();
        raw_write(bytes.constData(), bytes.size(), at);
    }

    // The length depends on the name and `zip64_local` alone, not on CRC or sizes, so a header
    // written before the data can be replaced by the final one.
    QByteArray local_header(const CentralEntry& e) const {
        QByteArray h;
        put32(h, 0x04034b50);
        // The version a reader needs: 4.5 for Zip64, 2.0 for deflate, 1.0 for stored data.
        put16(h, e.zip64_local ? 45 : (e.method == 8 ? 20 : 10));
        put16(h, UTF8_NAME_FLAG);
        put16(h, e.method);
        put16(h, e.time);
        put16(h, e.date);
        put32(h, e.crc);
        put32(h, e.zip64_local ? MAX32 : quint32(e.compressed));
        put32(h, e.zip64_local ? MAX32 : quint32(e.size));
        put16(h, quint32(e.name.size()));
        // 20 bytes are the tag and length, 2 each, and two 8-byte sizes. A local header must carry
        // both sizes, even when one of them would fit its 32-bit field.
        put16(h, e.zip64_local ? 20 : 0);
        h.append(e.name);
        if (e.zip64_local) {
            put16(h, 0x0001);
            put16(h, 16);
            put64(h, quint64(e.size));
            put64(h, quint64(e.compressed));
        }
        return h;
    }

    // A member whose stored bytes are all known: header, then data.
    void write_whole(CentralEntry e, const QByteArray& data) {
        // Taken before the header is written, since the directory entry points at the start of the
        // local header.
        e.offset = offset;
        e.zip64_local = options.force_zip64 || e.size >= MAX32 || e.compressed >= MAX32;
        write(local_header(e));
        write(data);
        central.push_back(std::move(e));
    }
};

ZipWriter::ZipWriter(const QString& path, ZipWriterOptions options) : d_(std::make_unique<State>()) {
    d_->target = path;
    d_->options = options;
    // At least one thread; with exactly one, write_pending starts no pool and streams the files
    // itself.
    d_->options.threads = std::max(1, options.threads);
    d_->file = options.in_place ? path : default_temp_path(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // With `in_place` an existing target is emptied right here. Otherwise it stays as it was until
    // commit renames the temporary file over it.
    d_->fd = ::open(QFile::encodeName(d_->file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (d_->fd < 0) d_->write_failed(errno);
}

ZipWriter::~ZipWriter() {
    if (d_->fd >= 0) ::close(d_->fd);
    // Without a commit the unfinished file is removed; with `in_place` that is the target itself.
    if (!d_->committed) QFile::remove(d_->file);
}

const QString& ZipWriter::file_path() const { return d_->file; }

// One hook serves all writers of the process; an empty function turns it off.
void ZipWriter::set_write_fault_hook(std::function<int(qint64 offset)> hook) {
    std::lock_guard lock(hook_mutex());
    write_hook() = std::move(hook);
}

void ZipWriter::check_name(const QString& name) const {
    if (!is_safe_zip_entry_name(name))
        throw ZipError(QStringLiteral("压缩包条目名称无效：%1").arg(visible_text(name)), ErrorKind::Validation);
}

// Queues the data without writing it. The name is not compared with those already queued, so
// adding one twice gives two members.
void ZipWriter::add_bytes(const QString& name, const QByteArray& data, bool compress) {
    check_name(name);
    PendingMember m;
    m.name = name;
    m.bytes = data;
    m.compress = compress;
    d_->pending << m;
}

// The file must exist now but is opened only when its turn comes, so it has to stay in place until
// write_pending or commit. Its content at that time is what goes into the archive.
void ZipWriter::add_file(const QString& name, const QString& source_path, bool compress) {
    check_name(name);
    if (!QFileInfo(source_path).isFile())
        throw ZipError(QStringLiteral("找不到文件：%1").arg(shown(source_path)), ErrorKind::NotFound);
    PendingMember m;
    m.name = name;
    m.source = source_path;
    m.is_file = true;
    m.compress = compress;
    d_->pending << m;
}

void ZipWriter::add_directory(const QString& name) {
    check_name(name);
    PendingMember m;
    m.name = name.endsWith(QLatin1Char('/')) ? name : name + QLatin1Char('/');
    m.directory = true;
    // A directory is written with no data at all; marked as deflated it would need at least the
    // bytes of an empty stream.
    m.compress = false;
    d_->pending << m;
}

namespace {

// Workers deflate file members ahead of the writer, in member order, within a memory budget.
class AheadPool {
public:
    // Keeps a reference to `members`, which must outlive the pool and stay unchanged, as workers
    // read it without the lock. The vectors get their final size before the first thread starts,
    // and `ahead_` is not written afterwards, so is_ahead needs no lock.
    AheadPool(const QList<PendingMember>& members, int threads, int level) : members_(members), level_(level) {
        const qsizetype n = members.size();
        ahead_.resize(static_cast<size_t>(n));
        ready_.assign(static_cast<size_t>(n), false);
        results_.resize(static_cast<size_t>(n));
        for (qsizetype i = 0; i < n; ++i) {
            const auto& m = members[i];
            ahead_[static_cast<size_t>(i)] = m.is_file && m.expected_size <= AHEAD_MEMBER_BYTES;
        }
        for (int t = 0; t < threads; ++t) workers_.emplace_back([this] { run(); });
    }
    ~AheadPool() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so that a worker about to wait cannot miss it. A worker that is
            // packing finishes its member first, and the join waits for that.
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& w : workers_) w.join();
    }
    AheadPool(const AheadPool&) = delete;
    AheadPool& operator=(const AheadPool&) = delete;

    bool is_ahead(qsizetype index) const { return ahead_[static_cast<size_t>(index)]; }

    // Waits until a worker has packed the member. Call it once for an index, as the result is
    // moved out, and only where is_ahead is true, since the wait would not end for others. The
    // member still counts against the budget until `release`.
    PackedMember take(qsizetype index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_[static_cast<size_t>(index)]; });
        return std::move(results_[static_cast<size_t>(index)]);
    }

    // To be called when the packed bytes have been written; the freed budget may let waiting
    // workers go on.
    void release(qsizetype index) {
        {
            std::lock_guard lock(mutex_);
            in_flight_ -= cost(index);
        }
        changed_.notify_all();
    }

private:
    // One byte on top makes an empty file count as well, so `in_flight_` is 0 only when no member
    // is held.
    qint64 cost(qsizetype index) const { return members_[index].expected_size + 1; }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (next_ < members_.size() && !ahead_[static_cast<size_t>(next_)]) ++next_;
            if (stop_ || next_ >= members_.size()) return;
            const qsizetype index = next_;
            // With nothing in flight a member is let through whatever its cost, so the pool cannot
            // stall on the budget. Eleven members of 8 MiB fit; a twelfth would bring the sum 12
            // bytes over 96 MiB and waits.
            if (in_flight_ > 0 && in_flight_ + cost(index) > AHEAD_BUDGET_BYTES) {
                changed_.wait(lock);
                // Starts over after the wait, because another worker may have claimed this index
                // or the pool may be stopping.
                continue;
            }
            // Claimed and counted under one lock, so no two workers pack the same member. Claims
            // follow member order, so those held are ones the writer reaches before the one that
            // waits.
            ++next_;
            in_flight_ += cost(index);
            lock.unlock();
            PackedMember packed = pack_member(members_[index], level_);
            lock.lock();
            results_[static_cast<size_t>(index)] = std::move(packed);
            ready_[static_cast<size_t>(index)] = true;
            changed_.notify_all();
        }
    }

    const QList<PendingMember>& members_;
    int level_;
    std::vector<bool> ahead_;
    std::vector<bool> ready_;
    std::vector<PackedMember> results_;
    std::mutex mutex_;
    std::condition_variable changed_;
    qsizetype next_ = 0;
    qint64 in_flight_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

void ZipWriter::write_pending(const std::function<void(int, const ZipMemberWritten&)>& written,
                              const std::function<void(int, const QString&)>& before) {
    State& s = *d_;
    // The queue is emptied first: what a callback adds waits for the next call, and commit does
    // not write these members again.
    const QList<PendingMember> members = std::exchange(s.pending, {});
    QList<PendingMember> sized = members;
    bool any_ahead = false;
    for (auto& m : sized) {
        if (!m.is_file) continue;
        const QFileInfo info(m.source);
        // This size decides both which members the pool takes and what they cost. A file that has
        // vanished counts as 0 here and fails when it is opened.
        m.expected_size = info.size();
        any_ahead = any_ahead || m.expected_size <= AHEAD_MEMBER_BYTES;
    }
    std::unique_ptr<AheadPool> pool;
    if (s.options.threads > 1 && any_ahead)
        pool = std::make_unique<AheadPool>(sized, s.options.threads, s.options.level);

    std::unique_ptr<char[]> block;
    for (qsizetype i = 0; i < sized.size(); ++i) {
        const PendingMember& m = sized[i];
        // Both callbacks run on the calling thread, in member order; the index counts within this
        // batch.
        if (before) before(int(i), m.name);
        CentralEntry e;
        e.name = m.name.toUtf8();
        e.method = m.compress ? 8 : 0;
        ZipMemberWritten info;
        info.name = m.name;
        if (m.directory) {
            e.directory = true;
            std::tie(e.time, e.date) = dos_time(QDateTime::currentDateTime());
            s.write_whole(e, {});
            info.sha256 = Sha256Hasher().hex();
        } else if (!m.is_file) {
            MemberEncoder encoder(m.compress, s.options.level);
            QByteArray data;
            encoder.feed(m.bytes.constData(), m.bytes.size(), true,
                         [&](const char* p, qint64 n) { data.append(p, static_cast<qsizetype>(n)); });
            // Data from memory has no file time, so the time of writing is used.
            std::tie(e.time, e.date) = dos_time(QDateTime::currentDateTime());
            e.crc = encoder.crc();
            e.size = encoder.size();
            e.compressed = data.size();
            info.size = e.size;
            info.sha256 = encoder.sha256();
            s.write_whole(e, data);
        } else if (pool && pool->is_ahead(i)) {
            PackedMember packed = pool->take(i);
            // A worker's error surfaces when its member's turn comes, after those before it have
            // been written. The pool is then stopped and joined as the exception leaves.
            if (packed.error) std::rethrow_exception(packed.error);
            std::tie(e.time, e.date) = dos_time(packed.modified);
            e.crc = packed.crc;
            e.size = packed.size;
            e.compressed = packed.data.size();
            info.size = e.size;
            info.sha256 = packed.sha256;
            s.write_whole(e, packed.data);
            pool->release(i);
        } else {
            // Streamed: the header goes first and gets its sizes once the data is written.
            SourceFile source(m.source);
            MemberEncoder encoder(m.compress, s.options.level);
            std::tie(e.time, e.date) = dos_time(source.modified());
            const quint64 bound = m.compress ? deflateBound(nullptr, uLong(source.size())) : quint64(source.size());
            // The choice must be made before the data, since it sets the header's length. The 1
            // MiB margin allows for a file that grows while it is read: stored, 4293918719 bytes
            // is the first size to get Zip64.
            e.zip64_local =
                s.options.force_zip64 || quint64(source.size()) + BLOCK_BYTES >= MAX32 || bound + BLOCK_BYTES >= MAX32;
            e.offset = s.offset;
            // CRC and sizes are still 0 here; this copy holds the place for the final header.
            const QByteArray header = s.local_header(e);
            s.write(header);
            if (!block) block.reset(new char[BLOCK_BYTES]);
            for (;;) {
                const qint64 n = source.read(block.get(), BLOCK_BYTES);
                encoder.feed(block.get(), n, n == 0, [&](const char* p, qint64 size) { s.write(p, size); });
                if (n == 0) break;
            }
            e.crc = encoder.crc();
            e.size = encoder.size();
            e.compressed = encoder.compressed();
            // The file grew beyond the margin, and the header already written has no room for
            // 64-bit sizes.
            if (!e.zip64_local && (e.size >= MAX32 || e.compressed >= MAX32)) {
                throw ZipError(QStringLiteral("文件在写入压缩包时发生变化：%1").arg(shown(m.source)));
            }
            // Name and `zip64_local` are unchanged, so this header covers the first one exactly
            // and leaves the data behind it alone.
            s.patch(e.offset, s.local_header(e));
            info.size = e.size;
            info.sha256 = encoder.sha256();
            s.central.push_back(e);
        }
        if (written) written(int(i), info);
    }
}

void ZipWriter::commit() {
    State& s = *d_;
    // Writes what is still queued, without callbacks; after an earlier write_pending with nothing
    // added since, it does nothing.
    write_pending();
    const qint64 cd_offset = s.offset;
    for (const CentralEntry& e : s.central) {
        // Unlike the local header, a directory entry puts into the Zip64 field just those values
        // that do not fit, in the fixed order size, compressed size, offset. With only the offset
        // too large the field holds 8 bytes, 12 with tag and length.
        const bool big_size = s.options.force_zip64 || e.size >= MAX32;
        const bool big_compressed = s.options.force_zip64 || e.compressed >= MAX32;
        const bool big_offset = s.options.force_zip64 || e.offset >= MAX32;
        QByteArray extra;
        if (big_size) put64(extra, quint64(e.size));
        if (big_compressed) put64(extra, quint64(e.compressed));
        if (big_offset) put64(extra, quint64(e.offset));
        // A streamed member may have a Zip64 local header although its sizes turned out small; the
        // entry then still asks for version 4.5.
        const bool zip64 = !extra.isEmpty() || e.zip64_local;
        const quint16 needed = zip64 ? 45 : (e.method == 8 ? 20 : 10);
        QByteArray h;
        put32(h, 0x02014b50);
        // The high byte 3 names Unix as the origin, so that readers take the upper half of the
        // external attributes as a file mode.
        put16(h, (3 << 8) | needed);
        put16(h, needed);
        put16(h, UTF8_NAME_FLAG);
        put16(h, e.method);
        put16(h, e.time);
        put16(h, e.date);
        put32(h, e.crc);
        put32(h, big_compressed ? MAX32 : quint32(e.compressed));
        put32(h, big_size ? MAX32 : quint32(e.size));
        put16(h, quint32(e.name.size()));
        put16(h, extra.isEmpty() ? 0 : quint32(extra.size() + 4));
        put16(h, 0);  // comment
        put16(h, 0);  // disk
        put16(h, 0);  // internal attributes
        // Modes are fixed, 0755 for directories and 0644 for files, whatever the source had; 0x10
        // is the MS-DOS directory bit.
        put32(h, e.directory ? ((040755u << 16) | 0x10u) : (0100644u << 16));
        put32(h, big_offset ? MAX32 : quint32(e.offset));
        h.append(e.name);
        if (!extra.isEmpty()) {
            put16(h, 0x0001);
            put16(h, quint32(extra.size()));
            h.append(extra);
        }
        s.write(h);
    }
    const qint64 cd_size = s.offset - cd_offset;
    const quint64 count = s.central.size();
    // 0xFFFF entries already need Zip64, because that value in the 16-bit count is the marker
    // itself.
    const bool zip64_end = s.options.force_zip64 || count >= 0xFFFF || cd_size >= MAX32 || cd_offset >= MAX32;
    QByteArray end;
    if (zip64_end) {
        // `end` goes out in one piece from here, so this is where the Zip64 record begins and what
        // the locator points to.
        const qint64 record_offset = s.offset;
        put32(end, 0x06064b50);
        // The bytes after this field: two versions of 2, two disk numbers of 4 and four values of
        // 8.
        put64(end, 44);
        put16(end, (3 << 8) | 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, quint64(cd_size));
        put64(end, quint64(cd_offset));
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, quint64(record_offset));
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // With Zip64 the counts, size and offset all become markers together, which sends readers to
    // the Zip64 record.
    put16(end, zip64_end ? 0xFFFF : quint32(count));
    put16(end, zip64_end ? 0xFFFF : quint32(count));
    put32(end, zip64_end ? MAX32 : quint32(cd_size));
    put32(end, zip64_end ? MAX32 : quint32(cd_offset));
    put16(end, 0);
    s.write(end);
    // The end records may still be in the buffer, and fsync reaches only what has been written to
    // the file.
    s.flush();
    // Synced before the rename, so that after a crash the target's name does not stand for an
    // archive whose data never reached the disk.
    if (::fsync(s.fd) != 0) s.write_failed(errno);
    // The descriptor is given up before closing, so the destructor does not close it again even
    // when this close fails.
    const int fd = std::exchange(s.fd, -1);
    if (::close(fd) != 0) s.write_failed(errno);
    if (!s.options.in_place) {
        if (std::rename(QFile::encodeName(s.file).constData(), QFile::encodeName(s.target).constData()) != 0) {
            // `committed` is still false here, so the destructor removes the temporary file.
            s.write_failed(errno);
        }
    }
    // Set before the folder is synced, so that the destructor leaves the finished archive in place
    // whatever happens there.
    s.committed = true;
    sync_folder(QFileInfo(s.target).absolutePath());
}

}  // namespace qimu
