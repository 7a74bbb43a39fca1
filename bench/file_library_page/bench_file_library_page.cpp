// File library page timings on generated catalogues: the time from the search timer's expiry (and
// from a view, filter or list-mode change) to the repainted list, against a baseline that rebuilds
// one widget item per file with its thumbnail read from disk; the longest GUI-thread stall a 5 ms
// probe timer sees while files changed outside are picked up, for the synchronous call and for
// the background walk in the same run; and the peak memory.
//
//   bench_file_library_page [--rows 5000,50000] [--thumbnails 2000] [--work DIR] [--no-baseline]
//                           [--writes-only]
// QIMU_BENCH_PHASES=1 splits each write's relisting into the page's refresh and the repaint.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include "core/sqlite.h"
#include "file_library/file_library.h"
#include "file_library/file_library_page.h"

using namespace qimu;
using Clock = std::chrono::steady_clock;

namespace {

// Returns a figure in KiB from the kernel's status text, or -1 when the file or the key can't be
// found. The key includes its colon, as in "VmHWM:", since what follows it is trimmed and cut at
// the first space.
qint64 status_kib(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Collects the samples of one table row in milliseconds. With no samples both figures are 0, as
// for the baseline columns when the baseline is skipped.
struct Figures {
    QList<double> samples;
    void add(double ms) { samples << ms; }
    double median() const {
        // Sorts a copy, so the samples keep their order. An even count takes the upper of the two
        // middle values: 10, 20, 30, 40 gives index 2, which is 30.
        QList<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        return sorted.isEmpty() ? 0 : sorted[sorted.size() / 2];
    }
    double worst() const { return samples.isEmpty() ? 0 : *std::max_element(samples.begin(), samples.end()); }
};

// Seeds the catalogue directly: small copies on disk, thumbnails for the first rows.
QStringList seed(FileLibraryRepository& repo, int rows, int thumbnails) {
    // The picture is drawn and encoded once, and the same PNG bytes are then written for each
    // thumbnail. The files still have separate paths, so each has to be read on its own.
    QImage picture(480, 360, QImage::Format_RGB32);
    {
        // The block ends the painter before the picture is encoded.
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), QColor(243, 244, 246));
        painter.fillRect(QRect(120, 60, 240, 240), QColor(180, 90, 40));
    }
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
    }
    // The thumbnails are written here directly with QFile, which doesn't create missing folders.
    QDir().mkpath(repo.thumbs_dir());
    QStringList ids;
    auto db = repo.connect();
    ImmediateTransaction tx(*db);
    SQLite::Statement insert(*db,
                             "INSERT INTO managed_files (id, display_name, original_filename, extension, "
                             "storage_path, file_size, created_at, imported_at, modified_at, content_hash, "
                             "thumbnail_path, is_favorite, notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?)");
    static const char* const extensions[] = {"pdf", "xlsx", "jpg", "docx", "png"};
    for (int i = 0; i < rows; ++i) {
        const QString id = file_library::new_id();
        const QString extension = QLatin1String(extensions[i % 5]);
        const QString path = repo.files_dir() + QLatin1Char('/') + id + QLatin1Char('.') + extension;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::number(i));
        file.close();
        QString thumbnail;
        // Only the first rows get a thumbnail; the rest keep an empty path.
        if (i < thumbnails) {
            thumbnail = repo.thumbs_dir() + QLatin1Char('/') + id + QStringLiteral(".png");
            QFile thumb(thumbnail);
            thumb.open(QIODevice::WriteOnly);
            thumb.write(png);
        }
        const QString modified = file_library::time_text(QFileInfo(path).lastModified());
        // Row 12 becomes 款式12-报价.jpg, since 12 % 5 picks the third extension. The search terms in
        // bench_rows are built on these names, extensions and notes, so change them together.
        const QString name = QStringLiteral("款式%1-报价.%2").arg(i).arg(extension);
        // Twelve values in the order of the placeholders; content_hash is a literal in the SQL and
        // is left out. Every seventh row, from 0 on, is a favourite.
        const QVariantList values = {id,
                                     name,
                                     name,
                                     extension,
                                     path,
                                     QFileInfo(path).size(),
                                     modified,
                                     modified,
                                     modified,
                                     thumbnail,
                                     int(i % 7 == 0),
                                     QStringLiteral("备注 %1").arg(i)};
        // A stepped statement has to be reset before SQLite accepts new bindings, which are
        // numbered from 1.
        insert.reset();
        for (int v = 0; v < values.size(); ++v) bind_value(insert, v + 1, values[v]);
        insert.exec();
        ids << id;
    }
    tx.commit();
    return ids;
}

// The way the page was first drawn: one widget item per file, each icon read from disk.
void baseline_rebuild(QListWidget& list, FileLibraryRepository& repo, const FileQuery& query) {
    const QList<QVariantMap> records = repo.files(QStringLiteral("all"), query);
    // The result isn't used; the call is there for the time it takes.
    repo.extensions();
    list.clear();
    const QIcon file_icon = list.style()->standardIcon(QStyle::SP_FileIcon);
    for (const QVariantMap& record : records) {
        // Constructing the item with the list adds it and makes the list its owner, so clear()
        // deletes it in the next round.
        auto* item = new QListWidgetItem(&list);
        item->setData(FILE_ID_ROLE, record.value(QStringLiteral("id")));
        item->setToolTip(record.value(QStringLiteral("display_name")).toString());
        item->setText(record.value(QStringLiteral("display_name")).toString() + QLatin1Char('\n') +
                      record.value(QStringLiteral("extension")).toString().toUpper() + QStringLiteral(" · ") +
                      record.value(QStringLiteral("category_name")).toString() + QLatin1Char('\n') +
                      _local_time(record.value(QStringLiteral("modified_at")).toString()));
        const QString thumbnail = record.value(QStringLiteral("thumbnail_path")).toString();
        // The disk is asked only when a path is recorded; an empty or vanished thumbnail falls
        // back to the standard file icon.
        item->setIcon(!thumbnail.isEmpty() && QFileInfo::exists(thumbnail) ? QIcon(thumbnail) : file_icon);
        item->setSizeHint(QSize(180, 155));
    }
    // repaint() paints before it returns, whereas update() would only queue the work and leave it
    // out of the measured time. The list has to be visible for this.
    list.viewport()->repaint();
}

// Runs `work` while a 5 ms timer ticks; returns the longest gap between ticks (or the whole
// synchronous call, which no tick can interrupt).
template <typename Work>
double longest_stall(Work work) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer probe;
    probe.setInterval(5);
    // The ticks need a running event loop on this thread. Ticks at 5, 10 and 48 ms make the
    // longest gap 38, and even an idle loop shows about the 5 ms interval.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    probe.start();
    // Starts the first gap at the work itself, leaving out the setup of the timer.
    last = clock.elapsed();
    work();
    // Counts the stretch from the last tick to the end. For work that never enters an event loop
    // no tick has come, so this is its whole duration.
    longest = std::max(longest, clock.elapsed() - last);
    return static_cast<double>(longest);
}

// Appends to every hundredth file, beginning at index `round`: round 0 takes 0, 100, 200 and round
// 1 takes 1, 101, 201, so different rounds below 100 never touch the same file. The ids must be in
// the catalogue, which supplies the path.
void touch_one_percent(FileLibraryRepository& repo, const QStringList& ids, int round) {
    for (int i = round; i < ids.size(); i += 100) {
        const auto row = repo.file(ids[i]);
        QFile file(row->value(QStringLiteral("storage_path")).toString());
        file.open(QIODevice::Append);
        file.write(" changed outside");
    }
}

// Seeds one catalogue and runs all measurements against a single page, one after the other. Later
// steps rely on the state earlier ones leave: search empty, view "all", favourites filter off,
// grid mode. The favourite rounds index `ids` directly, so 12 rows are needed at least, or 40 with
// writes_only.
void bench_rows(const QString& work, int rows, int thumbnails, bool with_baseline, bool writes_only) {
    const QString data = work + QStringLiteral("/page-%1").arg(rows);
    // Clears what an earlier run left in a kept working folder, so the catalogue holds exactly the
    // seeded rows.
    QDir(data).removeRecursively();
    FileLibraryRepository repo(data);
    std::printf("\n== %d files (%d with thumbnails) ==\n", rows, std::min(rows, thumbnails));
    const QStringList ids = seed(repo, rows, thumbnails);

    FileLibraryPage page(&repo);
    page.resize(1600, 1000);
    page.show();
    // Lets the first layout and paint happen now, so they don't land in the first sample.
    QApplication::processEvents();

    if (writes_only) {
        // Only the write to the repainted list, many times over (for profiling).
        Figures relists;
        for (int round = 0; round < 40; ++round) {
            // The write comes before the clock starts; the samples hold only the refresh and the
            // repaint. Each round takes another file and alternates between setting and clearing
            // the mark.
            repo.set_favorite({ids[round]}, round % 2 == 0);
            const auto listed = Clock::now();
            page.refresh(QStringList{ids[round]});
            page.file_list()->viewport()->repaint();
            relists.add(ms_since(listed));
            QApplication::processEvents();
        }
        std::printf("%-34s %12.1f %12.1f\n", "favourite: listing again, grid", relists.median(), relists.worst());
        return;
    }
    // The terms range from a part shared by every name to narrower numbers, an extension and a
    // note. The empty one comes last and leaves the full listing for the next round.
    const QStringList terms = {QStringLiteral("款式1"), QStringLiteral("款式12"), QStringLiteral("报价"),
                               QStringLiteral("pdf"),   QStringLiteral("备注 3"), QString()};
    std::printf("%-34s %12s %12s %14s %14s %8s\n", "step", "median ms", "worst ms", "baseline med", "baseline worst",
                "ratio");
    QListWidget baseline;
    // The baseline stays in icon mode throughout, so the list-mode row is also compared with a
    // grid of widget items.
    baseline.setViewMode(QListView::IconMode);
    baseline.setIconSize(QSize(150, 112));
    baseline.setGridSize(QSize(190, 170));
    baseline.resize(1200, 900);
    baseline.show();
    for (const bool list_mode : {false, true}) {
        page.set_list_mode(list_mode);
        Figures search, baseline_search;
        for (int round = 0; round < 3; ++round) {
            for (const QString& term : terms) {
                page.search_field()->setText(term);
                // Stopping the timer keeps its delay out of the sample and prevents a second
                // search when it would have expired.
                page.search_timer()->stop();
                const auto start = Clock::now();
                // QTimer's timeout is a private signal that outside code can't emit, so it is
                // invoked by name. The direct connection runs it within this call, before the
                // repaint.
                QMetaObject::invokeMethod(page.search_timer(), "timeout", Qt::DirectConnection);
                page.file_list()->viewport()->repaint();
                search.add(ms_since(start));
                if (with_baseline) {
                    FileQuery query;
                    query.search = term;
                    const auto base = Clock::now();
                    baseline_rebuild(baseline, repo, query);
                    baseline_search.add(ms_since(base));
                }
                // Handles whatever the step left queued outside the clock, so it isn't charged to
                // the next sample.
                QApplication::processEvents();
            }
        }
        std::printf("%-34s %12.1f %12.1f %14.1f %14.1f %8.2f\n", list_mode ? "search, list mode" : "search, grid mode",
                    search.median(), search.worst(), baseline_search.median(), baseline_search.worst(),
                    search.median() / baseline_search.median());
        page.search_field()->setText(QString());
        page.search_timer()->stop();
        Figures views, filters;
        for (int round = 0; round < 3; ++round) {
            // "all" comes last, so each round ends on the whole catalogue and the filter below is
            // timed over all files.
            for (const char* view : {"uncategorized", "favorites", "all"}) {
                const auto start = Clock::now();
                page.set_view(QString::fromLatin1(view));
                page.file_list()->viewport()->repaint();
                views.add(ms_since(start));
                QApplication::processEvents();
            }
            // Checking and then clearing makes each call a real change, as a box already in the
            // wanted state emits no signal. It also leaves the filter off.
            for (const bool on : {true, false}) {
                const auto start = Clock::now();
                page.favorites_box()->setChecked(on);
                page.file_list()->viewport()->repaint();
                filters.add(ms_since(start));
                QApplication::processEvents();
            }
        }
        std::printf("%-34s %12.1f %12.1f\n", list_mode ? "view change, list mode" : "view change, grid mode",
                    views.median(), views.worst());
        std::printf("%-34s %12.1f %12.1f\n", list_mode ? "filter change, list mode" : "filter change, grid mode",
                    filters.median(), filters.worst());
    }
    // The loop ended in list mode, while the rows below are labelled as grid.
    page.set_list_mode(false);

    // A command writes and the page lists again: the catalogue is read afresh on the GUI thread.
    Figures writes, relists;
    for (int round = 0; round < 6; ++round) {
        const auto start = Clock::now();
        repo.set_favorite({ids[round]}, round % 2 == 0);
        writes.add(ms_since(start));
        const auto listed = Clock::now();
        page.refresh(QStringList{ids[round]});
        // Taken between refresh and repaint; the repaint's share is the total minus this.
        const double refreshed = ms_since(listed);
        page.file_list()->viewport()->repaint();
        relists.add(ms_since(listed));
        if (qEnvironmentVariableIsSet("QIMU_BENCH_PHASES"))
            std::printf("  refresh %.1f ms, then repaint %.1f ms\n", refreshed, ms_since(listed) - refreshed);
        QApplication::processEvents();
    }
    std::printf("%-34s %12.1f %12.1f\n", "favourite: the store's write", writes.median(), writes.worst());
    std::printf("%-34s %12.1f %12.1f\n", "favourite: listing again, grid", relists.median(), relists.worst());

    // What the window does after a write: the page lists again and the tree counts the files. The
    // counts come from the listing the page holds (patched once for both), against a repository
    // that holds none and counts the table, as every write did before; alternated in one run.
    {
        FileLibraryRepository scanning(data);
        Figures held, scanned;
        for (int round = 0; round < 12; ++round) {
            // The source of the counts alternates every round and the mark every second round:
            // rounds 0 and 1 set it, 2 and 3 clear it. Both sources thus get the same mix of
            // writes, six samples each.
            const bool from_listing = round % 2 == 0;
            repo.set_favorite({ids[round]}, round % 4 < 2);
            const auto start = Clock::now();
            page.refresh(QStringList{ids[round]});
            page.file_list()->viewport()->repaint();
            const FileCounts counts = from_listing ? repo.counts() : scanning.counts();
            (from_listing ? held : scanned).add(ms_since(start));
            if (counts.favorites < 0) std::printf("unreachable\n");
            QApplication::processEvents();
        }
        std::printf("%-34s %12.1f %12.1f %14.1f %14.1f %8.2f\n", "write: list again + tree counts", held.median(),
                    held.worst(), scanned.median(), scanned.worst(), held.median() / scanned.median());
    }

    std::printf("%-34s %16s %16s\n", "return to the program", "sync stall ms", "background ms");
    for (const bool changed : {false, true}) {
        if (changed) touch_one_percent(repo, ids, 0);
        const double sync = longest_stall([&] { page.refresh_external_changes(); });
        // The synchronous call has already taken in the first batch, so the background walk gets a
        // fresh one of the same size, one index further on.
        if (changed) touch_one_percent(repo, ids, 1);
        const double background = longest_stall([&] {
            QEventLoop loop;
            // Connected before the walk starts, so its end can't be missed. The loop keeps this
            // thread handling events, which lets the probe tick meanwhile.
            QObject::connect(&page, &FileLibraryPage::external_refresh_finished, &loop, &QEventLoop::quit);
            // The loop is entered only when a walk was really started; otherwise nothing would end
            // it.
            if (page.start_external_refresh()) loop.exec();
        });
        std::printf("%-34s %16.1f %16.1f\n", changed ? "1 % changed" : "nothing changed", sync, background);
    }
    // The mark isn't reset in this program, so it covers everything since the start, including
    // seeding, the baseline and any smaller catalogue run before.
    std::printf("peak resident MiB: %.1f\n", status_kib("VmHWM:") / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    // An existing setting wins, so the run can also be made on a real display. It has to be
    // settled before QApplication is constructed, which loads the platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("rows"), QStringLiteral("catalogue sizes"), QStringLiteral("list"),
                      QStringLiteral("5000,50000")});
    parser.addOption({QStringLiteral("thumbnails"), QStringLiteral("rows with a thumbnail"), QStringLiteral("n"),
                      QStringLiteral("2000")});
    parser.addOption({QStringLiteral("no-baseline"), QStringLiteral("skip the widget-item baseline (profiling)")});
    parser.addOption(
        {QStringLiteral("writes-only"), QStringLiteral("only the write to the repainted list (profiling)")});
    parser.addOption({QStringLiteral("work"), QStringLiteral("working folder (kept)"), QStringLiteral("dir")});
    parser.process(app);
    // Declared in main so that it outlives every bench_rows call; it is deleted on return, while a
    // folder given with --work stays.
    QTemporaryDir temporary;
    const QString work = parser.isSet(QStringLiteral("work")) ? parser.value(QStringLiteral("work")) : temporary.path();
    for (const QString& size : parser.value(QStringLiteral("rows")).split(QLatin1Char(','))) {
        bench_rows(work, size.toInt(), parser.value(QStringLiteral("thumbnails")).toInt(),
                   !parser.isSet(QStringLiteral("no-baseline")), parser.isSet(QStringLiteral("writes-only")));
    }
    return 0;
}
