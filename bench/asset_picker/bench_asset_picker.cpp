// Library asset picker timing on generated snapshots of 10,000 and 100,000 records in 200
// folders: open to a filled list, a search keystroke, a folder click, and the longest GUI-thread
// stall while icons load. Baseline in the same run: the plain path (a widget item per record, the
// search text folded at every keystroke, icons decoded on the GUI thread twenty per turn).
// Runs offscreen.

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include "bench_support.h"
#include "boards/board_asset_picker.h"
#include "core/image_codec.h"
#include "core/text.h"

using namespace qimu;

namespace {

// Folders 1 to 20 are top level and 21 to 200 are their children, which gives nine children to
// each parent.
constexpr int FOLDERS = 200;
constexpr int THUMBNAILS = 300;

// Figures are the GUI thread's CPU time: on a shared machine the wall clock also counts the time
// other processes held the CPU.
struct CpuTimer {
    // The clock starts on construction; start() and restart() only move the starting point.
    double started = bench::thread_cpu_ms();
    void start() { started = bench::thread_cpu_ms(); }
    void restart() { start(); }
};
// Must be called on the thread that started the timer, because the counter belongs to the calling
// thread. Time spent asleep or in worker threads does not show up.
double ms(const CpuTimer& timer) { return bench::thread_cpu_ms() - timer.started; }

void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

// 300 thumbnails and four originals of 12 and 24 megapixels.
QStringList make_files(const QString& dir, QStringList* originals) {
    QDir().mkpath(dir);
    QStringList thumbs;
    for (int i = 0; i < THUMBNAILS; ++i) {
        QImage image(360, 270, QImage::Format_RGBA8888);
        image.fill(QColor::fromHsv((i * 37) % 360, 120, 220));
        QPainter painter(&image);
        painter.setPen(QPen(Qt::black, 6));
        painter.drawEllipse(QRect(60 + i % 50, 40, 200, 180));
        painter.end();
        thumbs << QDir(dir).filePath(QStringLiteral("t%1.png").arg(i));
        write(thumbs.last(), encode_png(image));
    }
    // In turn 12, 24, 12 and 24 megapixels. Their paths go out through the originals parameter,
    // while the small thumbnails are the return value.
    const QList<QSize> sizes{{4000, 3000}, {6000, 4000}, {4240, 2832}, {5656, 4242}};
    for (int i = 0; i < sizes.size(); ++i) {
        QImage image(sizes[i], QImage::Format_RGBA8888);
        image.fill(QColor::fromHsv(i * 60, 150, 200));
        QPainter painter(&image);
        painter.setPen(QPen(Qt::darkGray, 40));
        for (int k = 0; k < 20; ++k) painter.drawLine(0, k * 200, sizes[i].width(), sizes[i].height() - k * 150);
        painter.end();
        originals->append(QDir(dir).filePath(QStringLiteral("o%1.jpg").arg(i)));
        write(originals->last(), encode_jpeg(image, 90));
    }
    return thumbs;
}

BoardAssetCatalog make_catalog(int count, const QStringList& thumbs, const QStringList& originals) {
    BoardAssetCatalog catalog;
    const QStringList materials{QStringLiteral("牛皮"), QStringLiteral("羊皮"), QStringLiteral("帆布")};
    for (int f = 1; f <= FOLDERS; ++f) {
        // Child folders are dealt out in turn: folder 21 goes under 1, 26 under 6 and 200 under
        // 20. A top-level folder carries an invalid QVariant as its parent.
        catalog.folders << QVariantMap{{"id", f},
                                       {"parent_id", f > 20 ? QVariant((f - 1) % 20 + 1) : QVariant()},
                                       {"name", QStringLiteral("文件夹 %1").arg(f)}};
    }
    // Ids run downwards, so records[0] has the highest id. Both run_picker and the icon batches of
    // run_baseline rely on rows following this order.
    for (int id = count; id >= 1; --id) {
        // One record in ten has no thumbnail and points at a full-size JPEG instead: id 17 gets
        // o1.jpg (17 % 4 = 1) and an empty thumb_path.
        const bool original = id % 10 == 7;
        catalog.records << QVariantMap{
            {"id", id},
            {"name", QStringLiteral("包款 %1").arg(id)},
            {"model_no", QStringLiteral("M-%1").arg(id)},
            {"tags", QStringLiteral("通勤,Classic")},
            {"material_tags", materials[id % 3]},
            {"color_tags", QStringLiteral("黑")},
            {"folder_display", QStringLiteral("文件夹 %1").arg(id % FOLDERS + 1)},
            {"deleted", 0},
            {"image_path", original ? originals[id % originals.size()] : thumbs[id % thumbs.size()]},
            {"thumb_path", original ? QString() : thumbs[id % thumbs.size()]}};
        // Direct membership only: id 17 goes into folder 18. Ids ending in 0 stay outside all
        // folders, so the catalogue also has unfiled assets.
        if (id % 10 != 0) catalog.folder_assets[id % FOLDERS + 1].insert(id);
    }
    // A folder's collection holds its subfolders' assets too.
    for (int f = 21; f <= FOLDERS; ++f) catalog.folder_assets[(f - 1) % 20 + 1].unite(catalog.folder_assets[f]);
    return catalog;
}

// All values are milliseconds of GUI-thread CPU time. The two key figures are for a first search
// text and for the same text one character longer.
struct Figures {
    double open = 0, first_key = 0, next_key = 0, folder = 0, stall = 0;
};

// The longest time between two turns of the event loop until `done` says so.
double longest_stall(const std::function<bool()>& done, int limit_ms) {
    // As this clock counts CPU time, the limit does too, and the wait may last longer on the wall
    // clock.
    CpuTimer clock;
    clock.start();
    double last = 0;
    double worst = 0;
    QEventLoop loop;
    QTimer probe;
    // A zero-interval timer fires once per turn of the event loop, so the gap between two firings
    // is what the turn in between cost. Readings of 5, 7, 40 and 41 ms give a worst gap of 33.
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double now = ms(clock);
        worst = std::max(worst, now - last);
        last = now;
        // Checked after the gap is recorded, so the turn that finishes the work still counts.
        if (done() || now > limit_ms) loop.quit();
    });
    probe.start();
    loop.exec();
    return worst;
}

// Opens a fresh dialog and drives it as a user would: open, wait for icons, type twice, clear,
// pick a folder. The order matters, since each wait keeps the work of one step out of the next
// figure. The catalogue needs at least one record, because records[0] is read.
Figures run_picker(const BoardAssetCatalog& catalog) {
    Figures f;
    CpuTimer timer;
    timer.start();
    BoardAssetPickerDialog dialog(catalog);
    // built, shown, laid and the open figure are readings of one running timer, so they are
    // cumulative: a phase's own cost is the difference from the reading before it.
    const double built = ms(timer);
    dialog.show();
    const double shown = ms(timer);
    QCoreApplication::processEvents();
    const double laid = ms(timer);
    dialog.assets()->viewport()->repaint();
    f.open = ms(timer);
    if (qEnvironmentVariableIsSet("QIMU_BENCH_PHASES"))
        std::printf("phases: built %.1f shown %.1f events %.1f painted %.1f\n", built, shown, laid, f.open);
    // An in-flight count of zero could also mean that loading has not begun, so the first record
    // must have its icon as well.
    f.stall = longest_stall(
        [&] { return dialog.icons_in_flight() == 0 && dialog.has_icon(catalog.records[0].value("id").toLongLong()); },
        60000);
    // Icon work still pending here would otherwise be charged to the first keystroke.
    dialog.wait_idle(60000);

    timer.restart();
    dialog.search_field()->setText(QStringLiteral("包款 1"));
    dialog.assets()->viewport()->repaint();
    f.first_key = ms(timer);
    timer.restart();
    // Extends the previous text, so whatever matches now also matched before; this is the
    // narrowing case.
    dialog.search_field()->setText(QStringLiteral("包款 12"));
    dialog.assets()->viewport()->repaint();
    f.next_key = ms(timer);
    // Back to the unfiltered list, outside the timing, so that the folder click does not work on
    // search results.
    dialog.search_field()->clear();
    QCoreApplication::processEvents();

    // Fetched before the restart, so the figure covers the selection change and the repaint alone.
    QTreeWidgetItem* folder = dialog.category_tree()->topLevelItem(5);
    timer.restart();
    dialog.category_tree()->setCurrentItem(folder);
    dialog.assets()->viewport()->repaint();
    f.folder = ms(timer);
    dialog.wait_idle(60000);
    return f;
}

// The plain path: one widget item per record, the search text built and folded at every
// keystroke, icons decoded on the GUI thread twenty per turn (five turns are measured).
Figures run_baseline(const BoardAssetCatalog& catalog) {
    Figures f;
    QListWidget list;
    list.setViewMode(QListView::IconMode);
    list.setIconSize(QSize(150, 110));
    list.setGridSize(QSize(180, 155));
    list.resize(810, 640);
    // Rebuilds the list from nothing. The needle must already be case-folded, since only the
    // record's text is folded here; an empty needle matches all records and a null scope means no
    // folder limit.
    const auto fill = [&](const QString& needle, const QSet<qint64>* scope) {
        // Keeps the list widget's own signals quiet during the rebuild; its model is a separate
        // object and still tells the view about the rows.
        const QSignalBlocker blocker(&list);
        list.clear();
        for (const QVariantMap& record : catalog.records) {
            const qint64 id = record.value("id").toLongLong();
            if (scope && !scope->contains(id)) continue;
            if (!needle.isEmpty()) {
                QStringList parts;
                for (const char* key : {"name", "model_no", "tags", "material_tags", "color_tags", "folder_display"}) {
                    parts << record.value(QLatin1String(key)).toString();
                }
                if (!case_fold(parts.join(' ')).contains(needle)) continue;
            }
            // Passing the list to the constructor appends the item and gives the list ownership,
            // so the clear() of the next fill deletes it together with its icon.
            auto* item = new QListWidgetItem(record.value("name").toString(), &list);
            item->setToolTip(item->text());
            item->setData(Qt::UserRole, id);
        }
    };
    CpuTimer timer;
    timer.start();
    list.show();
    fill({}, nullptr);
    QCoreApplication::processEvents();
    list.viewport()->repaint();
    f.open = ms(timer);

    for (int batch = 0; batch < 5; ++batch) {
        timer.restart();
        // Batch 0 covers rows 0 to 19 and batch 4 rows 80 to 99; the count check ends the work
        // early on a shorter list.
        for (int row = batch * 20; row < batch * 20 + 20 && row < list.count(); ++row) {
            // Row and record index agree only while the list is unfiltered, so the icon batches
            // have to run before the searches below.
            const QVariantMap& record = catalog.records[row];
            QString path = record.value("thumb_path").toString();
            // Twenty consecutive ids contain two that end in 7, so a full batch decodes two
            // 24-megapixel originals besides its eighteen thumbnails.
            if (path.isEmpty()) path = record.value("image_path").toString();
            QImage image(path);
            if (!image.isNull()) {
                list.item(row)->setIcon(
                    QPixmap::fromImage(image.scaled(150, 110, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            }
        }
        // The stall here is the dearest batch, taken as one turn of the event loop; painting the
        // icons is not part of it.
        f.stall = std::max(f.stall, ms(timer));
    }

    timer.restart();
    // With 10,000 records this needle matches 1,112 names (1, 10 to 19, 100 to 199, 1000 to 1999
    // and 10000), and the longer one below matches 111.
    fill(case_fold(QStringLiteral("包款 1")), nullptr);
    list.viewport()->repaint();
    f.first_key = ms(timer);
    timer.restart();
    fill(case_fold(QStringLiteral("包款 12")), nullptr);
    list.viewport()->repaint();
    f.next_key = ms(timer);
    // Folder 6 with its children 26, 46 and so on to 186 holds the ids where id % 20 is 5: 500 of
    // 10,000 records. It is looked up before the restart and so not timed.
    const QSet<qint64> scope = catalog.folder_assets.value(6);
    timer.restart();
    fill({}, &scope);
    list.viewport()->repaint();
    f.folder = ms(timer);
    return f;
}

void print(const char* path, int count, const Figures& f) {
    std::printf("%-9s %8d %9.1f %10.1f %10.1f %10.1f %10.1f\n", path, count, f.open, f.first_key, f.next_key, f.folder,
                f.stall);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to precede QApplication, which picks its platform when constructed; a platform set by
    // the caller is kept.
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // --records N[,M]: only these sizes; --no-baseline: the picker alone (for profiling);
    // QIMU_BENCH_PHASES=1 also prints where the opening time goes (built, shown, laid out, painted).
    QList<int> counts{10000, 100000};
    bool with_baseline = true;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--records") && i + 1 < args.size()) {
            counts.clear();
            // The pre-increment consumes the value after the option. "--records 500,2000" replaces
            // both default sizes; as the last argument, with no value after it, the option is
            // ignored.
            for (const QString& n : args[++i].split(',')) counts << n.toInt();
        } else if (args[i] == QLatin1String("--no-baseline")) {
            with_baseline = false;
        }
    }
    QTemporaryDir temp;
    QStringList originals;
    const QStringList thumbs = make_files(temp.filePath(QStringLiteral("files")), &originals);
    std::printf("%-9s %8s %9s %10s %10s %10s %10s\n", "path", "records", "open ms", "1st key ms", "next key",
                "folder ms", "stall ms");
    // Fonts and styles load once per process; a small picker pays for them before the figures.
    run_picker(make_catalog(50, thumbs, originals));
    for (int count : counts) {
        // Picker and baseline get the same catalogue, built outside both timings.
        const BoardAssetCatalog catalog = make_catalog(count, thumbs, originals);
        const Figures picker = run_picker(catalog);
        print("picker", count, picker);
        if (!with_baseline) continue;
        const Figures baseline = run_baseline(catalog);
        print("baseline", count, baseline);
        // Picker divided by baseline, so values below 1 mean that the picker used less time.
        std::printf("%-9s %8d %9.2f %10.2f %10.2f %10.2f %10.2f\n", "ratio", count, picker.open / baseline.open,
                    picker.first_key / baseline.first_key, picker.next_key / baseline.next_key,
                    picker.folder / baseline.folder, picker.stall / baseline.stall);
    }
    return 0;
}
