// File library timings: importing large files of each thumbnail kind with the peak memory each
// import adds, and the metadata refresh over large catalogues with 1 % of the copies changed.
//
//   bench_file_library [--rows 10000,50000] [--binary-mib 1024] [--work DIR]

#include <chrono>
#include <cstdio>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/sqlite.h"
#include "file_library/file_library.h"

using namespace qimu;
using Clock = std::chrono::steady_clock;

namespace {

// Linux lists each figure in /proc/self/status as a key, padding and a number with its unit, so
// "VmRSS:   51200 kB" gives 51200 for the key "VmRSS:". The key has to carry its colon, because
// the rest of the line is trimmed and cut at the first space. A file that can't be opened and a
// key that isn't found both give -1.
qint64 status_kib(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Resets the kernel's peak-RSS mark so that each import's peak is measured on its own.
void reset_peak() {
    // Writing 5 to clear_refs sets VmHWM back to the current resident size. The open may fail, and
    // then the mark simply keeps its earlier, higher value.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Draws a picture with detail across the whole frame, saves it as JPEG at quality 90 and hands the
// path back, so the call can stand directly in the source list.
QString make_jpeg(const QString& path) {
    QImage image(6000, 4000, QImage::Format_RGB32);  // 24 megapixels
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 6000, 4000);
    gradient.setColorAt(0, QColor(200, 120, 40));
    gradient.setColorAt(1, QColor(30, 60, 160));
    painter.fillRect(image.rect(), gradient);
    // Line i runs from x = i * 15 at the top to 6000 - i * 15 at the bottom, so all 400 cross at
    // the centre: i = 0 goes from 0 to 6000, i = 399 from 5985 to 15. The modulo keeps the hue
    // within 0 to 359.
    for (int i = 0; i < 400; ++i) {
        painter.setPen(QPen(QColor::fromHsv(i % 360, 200, 200), 9));
        painter.drawLine(i * 15, 0, 6000 - i * 15, 4000);
    }
    painter.end();
    image.save(path, "JPEG", 90);
    return path;
}

QString make_pdf(const QString& path, int pages) {
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    QFont font;
    font.setPointSize(24);
    painter.setFont(font);
    for (int i = 0; i < pages; ++i) {
        // The writer starts with a page already open, so 100 pages need 99 calls.
        if (i > 0) writer.newPage();
        painter.drawText(QRect(0, 0, writer.width(), writer.height()), Qt::AlignCenter,
                         QStringLiteral("Page %1").arg(i + 1));
        painter.drawRect(200, 200, writer.width() - 400, writer.height() - 400);
    }
    // Ending the painter finishes the document, so the PDF on disk is complete before its path is
    // returned.
    painter.end();
    return path;
}

// Writes the file one 1 MiB block at a time, so memory use stays flat whatever size is asked for.
QString make_binary(const QString& path, qint64 mib) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    auto* words = reinterpret_cast<quint32*>(block.data());
    for (qint64 i = 0; i < mib; ++i) {
        // fillRange counts 32-bit words, not bytes: 1048576 / 4 = 262144 for each block. Fresh
        // random data each time keeps the blocks from repeating or compressing.
        QRandomGenerator::global()->fillRange(words, block.size() / 4);
        file.write(block);
    }
    return path;
}

void bench_imports(const QString& work, qint64 binary_mib) {
    const QString in = work + QStringLiteral("/in");
    QDir().mkpath(in);
    std::printf("preparing fixtures...\n");
    // The fixtures are made before the first reset_peak(), so the 96 MB bitmap behind the JPEG
    // doesn't count towards any import's peak.
    const QStringList sources = {make_jpeg(in + QStringLiteral("/photo-24mp.jpg")),
                                 make_pdf(in + QStringLiteral("/deck-100-pages.pdf"), 100),
                                 make_binary(in + QStringLiteral("/archive.bin"), binary_mib)};
    FileLibraryRepository repo(work + QStringLiteral("/import-data"));
    std::printf("\n%-22s %12s %10s %14s %16s\n", "import", "size MiB", "seconds", "RSS before MiB", "peak added MiB");
    for (const QString& source : sources) {
        reset_peak();
        // Read right after the reset, when peak and resident size are about equal. With 51200 KiB
        // before and a peak of 71680, the row shows 50.0 and 20.0 MiB.
        const qint64 before = status_kib("VmRSS:");
        const auto start = Clock::now();
        // One source per call, so that time and peak belong to a single file kind.
        const ImportBatchResult result = repo.import_files({source});
        const double took = seconds_since(start);
        const qint64 peak = status_kib("VmHWM:");
        if (!result.failures.isEmpty()) std::printf("  failed: %s\n", qPrintable(result.failures.first().reason));
        // Looked up after time and peak are taken, so the query counts in neither. value(0) gives
        // a default id when nothing was imported, and the row is tested before its thumbnail path
        // is read.
        const auto row = repo.file(result.imported_ids.value(0));
        std::printf("%-22s %12.1f %10.2f %14.1f %16.1f  thumbnail: %s\n", qPrintable(QFileInfo(source).fileName()),
                    QFileInfo(source).size() / 1048576.0, took, before / 1024.0, (peak - before) / 1024.0,
                    row && !row->value(QStringLiteral("thumbnail_path")).toString().isEmpty() ? "yes" : "no");
    }
}

// Fills a catalogue of the given size, changes every hundredth copy on disk, then times two
// refreshes in a row: the first meets the changes, the second finds the files as the first left
// them.
void bench_refresh(const QString& work, int rows) {
    const QString data = work + QStringLiteral("/refresh-%1").arg(rows);
    FileLibraryRepository repo(data);
    QStringList ids;
    {
        auto db = repo.connect();
        // One transaction around all inserts spares SQLite a commit, with its sync to disk, for
        // each row.
        ImmediateTransaction tx(*db);
        SQLite::Statement insert(*db,
                                 "INSERT INTO managed_files (id, display_name, original_filename, extension, "
                                 "storage_path, file_size, created_at, imported_at, modified_at, content_hash) "
                                 "VALUES (?, ?, ?, 'txt', ?, ?, ?, ?, ?, '')");
        for (int i = 0; i < rows; ++i) {
            const QString id = file_library::new_id();
            const QString path = repo.files_dir() + QLatin1Char('/') + id + QStringLiteral(".txt");
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray::number(i));
            file.close();
            // Time and size are read back after the close, so the row agrees with the file on disk
            // until the later loop appends to it.
            const QString modified = file_library::time_text(QFileInfo(path).lastModified());
            // The order must follow the placeholders in the INSERT; extension and content_hash are
            // literals there and have no entry here.
            const QVariantList values = {id,
                                         QStringLiteral("f%1.txt").arg(i),
                                         QStringLiteral("f%1.txt").arg(i),
                                         path,
                                         QFileInfo(path).size(),
                                         modified,
                                         modified,
                                         modified};
            // SQLite refuses new bindings on a statement that has been stepped and not reset. Its
            // parameters count from 1, hence v + 1.
            insert.reset();
            for (int v = 0; v < values.size(); ++v) bind_value(insert, v + 1, values[v]);
            insert.exec();
            ids.append(id);
        }
        tx.commit();
    }
    // 10000 rows give 100 changed files: 0, 100, up to 9900. The append makes each one 15 bytes
    // longer, so its size differs as well as its time.
    for (int i = 0; i < rows; i += 100) {
        QFile file(repo.files_dir() + QLatin1Char('/') + ids[i] + QStringLiteral(".txt"));
        file.open(QIODevice::Append);
        file.write("changed outside");
    }
    reset_peak();
    const qint64 before = status_kib("VmRSS:");
    const auto start = Clock::now();
    const MetadataRefreshResult result = repo.refresh_metadata();
    const double took = seconds_since(start);
    const auto again = Clock::now();
    const MetadataRefreshResult second = repo.refresh_metadata();
    const double unchanged = seconds_since(again);
    // The peak is read after the second pass and so covers both.
    std::printf("%-10d %10lld %10lld %14.2f %18.2f %16.1f\n", rows, static_cast<long long>(result.changed.size()),
                static_cast<long long>(result.missing.size()), took, unchanged,
                (status_kib("VmHWM:") - before) / 1024.0);
    if (!second.changed.isEmpty()) std::printf("  second pass found changes: %lld\n", (long long)second.changed.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before the application object exists, because Qt picks its platform plugin in
    // that constructor.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("rows"), QStringLiteral("catalogue sizes"), QStringLiteral("list"),
                      QStringLiteral("10000,50000")});
    parser.addOption({QStringLiteral("binary-mib"), QStringLiteral("size of the binary file"), QStringLiteral("MiB"),
                      QStringLiteral("1024")});
    parser.addOption({QStringLiteral("work"), QStringLiteral("working folder"), QStringLiteral("dir")});
    parser.process(app);
    // Lives until main returns, so the folder outlasts both benchmarks and is then removed.
    QTemporaryDir temporary;
    const QString work = parser.isSet(QStringLiteral("work")) ? parser.value(QStringLiteral("work")) : temporary.path();

    bench_imports(work, parser.value(QStringLiteral("binary-mib")).toLongLong());
    std::printf("\n%-10s %10s %10s %14s %18s %16s\n", "rows", "changed", "missing", "refresh s", "unchanged pass s",
                "peak added MiB");
    for (const QString& size : parser.value(QStringLiteral("rows")).split(QLatin1Char(',')))
        bench_refresh(work, size.toInt());
    return 0;
}
