#include "core/zip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <zip.h>

#include <QDir>
#include <QFileInfo>

#include "core/atomic_file.h"

namespace qimu {
namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

}  // namespace

bool is_safe_zip_entry_name(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QChar(0))) {
        return false;
    }
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':')) return false;
    QString trimmed = name;
    if (trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    for (const QString& part : trimmed.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    }
    return true;
}

ZipReader::ZipReader(const QString& path) : path_(path) {
    int error = 0;
    archive_ = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive_) throw ZipError(QStringLiteral("无法打开压缩包：%1").arg(native(path)), ErrorKind::Corruption);
}

ZipReader::~ZipReader() {
    if (archive_) zip_discard(archive_);
}

QStringList ZipReader::names() const {
    QStringList out;
    const zip_int64_t n = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name) out << QString::fromUtf8(name);
    }
    return out;
}

qint64 ZipReader::index_of(const QString& name) const {
    return zip_name_locate(archive_, name.toUtf8().constData(), ZIP_FL_ENC_GUESS);
}

bool ZipReader::contains(const QString& name) const { return index_of(name) >= 0; }

qint64 ZipReader::uncompressed_size(const QString& name) const {
    const qint64 index = index_of(name);
    if (index < 0) throw ZipError(QStringLiteral("压缩包中缺少文件：%1").arg(name), ErrorKind::NotFound);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(native(path_)), ErrorKind::Corruption);
    }
    return static_cast<qint64>(st.size);
}

QByteArray ZipReader::read(const QString& name, qint64 max_bytes) const {
    const qint64 size = uncompressed_size(name);
    if (size > max_bytes) throw ZipError(QStringLiteral("压缩包中的文件过大：%1").arg(name), ErrorKind::Validation);
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index_of(name)), 0);
    if (!file) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(native(path_)), ErrorKind::Corruption);
    QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const zip_int64_t n = zip_fread(file, data.data() + done, static_cast<zip_uint64_t>(size - done));
        if (n <= 0) break;
        done += n;
    }
    zip_fclose(file);  // also reports a CRC mismatch through the short read above
    if (done != size) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(native(path_)), ErrorKind::Corruption);
    return data;
}

void ZipReader::extract_to(const QString& name, const QString& destination, qint64 max_bytes) const {
    const qint64 size = uncompressed_size(name);
    if (size > max_bytes) throw ZipError(QStringLiteral("压缩包中的文件过大：%1").arg(name), ErrorKind::Validation);
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index_of(name)), 0);
    if (!file) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(native(path_)), ErrorKind::Corruption);
    AtomicFile out(destination);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    qint64 done = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file, block.data(), static_cast<zip_uint64_t>(block.size()));
        if (n < 0) {
            zip_fclose(file);
            throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(native(path_)), ErrorKind::Corruption);
        }
        if (n == 0) break;
        done += n;
        out.write(QByteArray::fromRawData(block.constData(), static_cast<qsizetype>(n)));
    }
    zip_fclose(file);
    if (done != size) throw ZipError(QStringLiteral("压缩包已损坏：%1").arg(native(path_)), ErrorKind::Corruption);
    out.commit();
}

ZipWriter::ZipWriter(const QString& path) : path_(path), temp_path_(default_temp_path(path)) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    int error = 0;
    archive_ = zip_open(QFile::encodeName(temp_path_).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive_) throw ZipError(QStringLiteral("无法写入压缩包：%1").arg(native(path)));
}

ZipWriter::~ZipWriter() {
    if (archive_) zip_discard(archive_);
    if (!committed_) QFile::remove(temp_path_);
}

void ZipWriter::check_name(const QString& name) const {
    if (!is_safe_zip_entry_name(name)) throw ZipError(QStringLiteral("压缩包条目名称无效：%1").arg(name), ErrorKind::Validation);
}

void ZipWriter::add_bytes(const QString& name, const QByteArray& data, bool compress) {
    check_name(name);
    // libzip reads the buffer at commit time, so it gets its own copy.
    void* copy = std::malloc(static_cast<size_t>(std::max<qsizetype>(1, data.size())));
    if (!copy) throw ZipError(QStringLiteral("内存不足，无法写入压缩包。"));
    std::memcpy(copy, data.constData(), static_cast<size_t>(data.size()));
    zip_source_t* source = zip_source_buffer(archive_, copy, static_cast<zip_uint64_t>(data.size()), 1);
    if (!source) {
        std::free(copy);
        throw ZipError(QStringLiteral("无法写入压缩包：%1").arg(native(path_)));
    }
    const zip_int64_t index = zip_file_add(archive_, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        throw ZipError(QStringLiteral("无法写入压缩包：%1").arg(native(path_)));
    }
    zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
}

void ZipWriter::add_file(const QString& name, const QString& source_path, bool compress) {
    check_name(name);
    if (!QFileInfo(source_path).isFile()) throw ZipError(QStringLiteral("找不到文件：%1").arg(native(source_path)), ErrorKind::NotFound);
    zip_source_t* source = zip_source_file(archive_, QFile::encodeName(source_path).constData(), 0, -1);
    if (!source) throw ZipError(QStringLiteral("无法读取文件：%1").arg(native(source_path)));
    const zip_int64_t index = zip_file_add(archive_, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        throw ZipError(QStringLiteral("无法写入压缩包：%1").arg(native(path_)));
    }
    zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
}

void ZipWriter::add_directory(const QString& name) {
    check_name(name);
    QString dir = name;
    if (dir.endsWith(QLatin1Char('/'))) dir.chop(1);
    if (zip_dir_add(archive_, dir.toUtf8().constData(), ZIP_FL_ENC_UTF_8) < 0) {
        throw ZipError(QStringLiteral("无法写入压缩包：%1").arg(native(path_)));
    }
}

void ZipWriter::commit() {
    if (zip_close(archive_) != 0) {
        const QString detail = QString::fromUtf8(zip_strerror(archive_));
        zip_discard(archive_);
        archive_ = nullptr;
        throw ZipError(QStringLiteral("无法写入压缩包：%1（%2）").arg(native(path_), detail));
    }
    archive_ = nullptr;
    if (!QFileInfo::exists(temp_path_)) {
        // libzip writes nothing for an archive without entries; an empty archive is still a file.
        write_file_atomic(temp_path_, QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'), {.sync = false});
    }
    {
        QFile f(temp_path_);
        if (f.open(QIODevice::ReadWrite)) ::fsync(f.handle());
    }
    if (std::rename(QFile::encodeName(temp_path_).constData(), QFile::encodeName(path_).constData()) != 0) {
        throw ZipError(QStringLiteral("无法写入压缩包：%1").arg(native(path_)));
    }
    committed_ = true;
    sync_folder(QFileInfo(path_).absolutePath());
}

}  // namespace qimu
