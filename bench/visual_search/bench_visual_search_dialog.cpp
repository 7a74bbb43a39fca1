// The visual search dialog at 100,000 assets, offscreen: opening it to its first paint, and a
// search to painted cards (previews may follow). The baseline beside each figure is what the
// dialog would cost if every record were copied to add its thumbnail path.
//
// bench_visual_search_dialog [folder]   (QT_QPA_PLATFORM=offscreen is set when not given)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QSlider>

#include "app/main_window.h"
#include "bench_support.h"
#include "core/sqlite.h"
#include "library/library_repository.h"
#include "visual_search/visual_search_ui.h"

using namespace qimu;

namespace {

// Times the visual search dialog on a generated library whose 100,000 rows share 200 pictures.
// Rows go straight into the library database and the index database in bulk, so setup extracts
// features once per picture instead of once per asset. The index is then warmed up and shared by
// every dialog opened afterwards. Opening and searching are each timed until a watched widget
// receives its first paint event, with the event loop driven by hand. The bulk inserts must be
// committed before anything reads the rows, and the dialog must be gone before the folder is
// removed.
constexpr int ASSETS = 100'000;
// An asset uses picture id % PICTURES, for its image path and again for its features. Assets 1,
// 201 and 401 therefore all use picture 1, and asset 200 uses picture 0. Both places must keep the
// same rule, or the stored features would describe another image.
constexpr int PICTURES = 200;

// Notes the first paint of the widgets it watches.
class PaintWatch : public QObject {
public:
    // Never set back to false, so each timed run needs a PaintWatch of its own.
    bool painted = false;
    // The filter sees the event before the widget does, so the flag goes up before the painting
    // itself. Returning false lets the event through; wait_for_paint() reads the flag only after
    // processEvents() returns, when the widget has handled it.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

// The same index gives the same picture on every run. Since 37 and 360 share no factor, the
// background hue does not repeat below index 360, which keeps the 200 backgrounds apart: index 9
// gives 333, index 10 gives 370 % 360 = 10.
QImage picture(int index) {
    QImage image(320, 240, QImage::Format_RGB888);
    image.fill(QColor::fromHsv((index * 37) % 360, 120 + index % 100, 200));
    QPainter p(&image);
    p.setBrush(QColor::fromHsv((index * 71) % 360, 200, 90));
    p.drawEllipse(QRect(20 + index % 60, 30 + index % 50, 120 + index % 90, 100 + index % 70));
    p.drawRect(QRect(180 - index % 40, 40, 60 + index % 50, 150 - index % 60));
    return image;
}

// Takes a copy, so the caller's samples keep their run order. Seven values give index 3; an even
// count gives the upper of the two middle values. The vector must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double wall_ms(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Returns only once a paint has arrived, so the watched widget must be shown and due for painting.
// The 5 ms limit bounds one round of event handling, not the whole wait.
void wait_for_paint(PaintWatch& watch) {
    while (!watch.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before QApplication is constructed, because the platform plugin is chosen there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The benchmark works in a subfolder of its own: with /data as argument, only
    // /data/qimu-bench-visual-dialog is emptied now and removed at the end.
    const QString folder = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp"))
                               .filePath(QStringLiteral("qimu-bench-visual-dialog"));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder + QStringLiteral("/images"));
    QDir().mkpath(folder + QStringLiteral("/thumbs"));

    std::printf("visual search dialog at %d assets (%d distinct pictures), data under %s\n", ASSETS, PICTURES,
                qPrintable(folder));
    QElapsedTimer setup;
    setup.start();
    QStringList paths;
    for (int i = 0; i < PICTURES; ++i) {
        paths << QDir(folder).filePath(QStringLiteral("images/p%1.jpg").arg(i));
        picture(i).save(paths.last(), "JPEG", 90);
    }
    // Constructed before the raw connection below, which opens the file without the create flag
    // and needs the inspirations table to be there.
    LibraryRepository library(QDir(folder).filePath(QStringLiteral("orvane.db")),
                              QDir(folder).filePath(QStringLiteral("images")),
                              QDir(folder).filePath(QStringLiteral("thumbs")));
    {
        SQLite::Database db(QDir(folder).filePath(QStringLiteral("orvane.db")).toStdString(), SQLite::OPEN_READWRITE);
        // One transaction for all rows spares a separate commit for each of the 100,000 inserts.
        // Leaving the block without commit() would roll everything back.
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, "INSERT INTO inspirations (image_path, name) VALUES (?, ?)");
        for (int id = 1; id <= ASSETS; ++id) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
            bind_value(insert, 1, paths[id % PICTURES]);
            bind_value(insert, 2, QStringLiteral("样品手袋 %1").arg(id));
            insert.exec();
        }
        transaction.commit();
    }
    const QList<AssetRecord> records = library.all_records();
    QHash<qint64, AssetRecord> by_id;
    for (const AssetRecord& record : records) by_id.insert(record.id(), record);

    // The index as the window's start-up run leaves it: every asset ready, rows held in memory.
    auto index = std::make_shared<VisualSearchIndex>(QDir(folder).filePath(VISUAL_SEARCH_DATABASE_NAME),
                                                     QDir(folder).filePath(VISUAL_SEARCH_CONFIG_NAME));
    std::vector<ImageFeatures> features;
    // Kept in the order of paths, so features[n] belongs to paths[n].
    for (const QString& path : paths) features.push_back(extract_features(path));
    {
        SQLite::Database db(index->database_path().toStdString(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(
            db,
            "INSERT INTO visual_features (asset_id, file_sha256, perceptual_hash, crop_hashes_json, width, height, "
            "file_size, sharpness, color_feature, contour_feature, texture_feature, algorithm_version, "
            "model_version, indexed_at, source_mtime_ns, status, deleted, error_message) VALUES (?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, 'none', '2026-01-01T00:00:00+00:00', 0, 'ready', 0, '')");
        for (const AssetRecord& record : records) {
            const ImageFeatures& f = features[std::size_t(record.id() % PICTURES)];
            insert.reset();
            insert.bind(1, static_cast<std::int64_t>(record.id()));
            bind_value(insert, 2, f.file_sha256);
            bind_value(insert, 3, f.perceptual_hash);
            bind_value(insert, 4, _pack_hashes(f.crop_hashes));
            insert.bind(5, f.width);
            insert.bind(6, f.height);
            insert.bind(7, static_cast<std::int64_t>(f.file_size));
            insert.bind(8, f.sharpness);
            // constData() points into these arrays, so they are named locals that outlive exec(),
            // not temporaries.
            const QByteArray a = _pack(f.color_feature), b = _pack(f.contour_feature), c = _pack(f.texture_feature);
            insert.bind(9, a.constData(), int(a.size()));
            insert.bind(10, b.constData(), int(b.size()));
            insert.bind(11, c.constData(), int(c.size()));
            insert.bind(12, ALGORITHM_VERSION);
            insert.exec();
        }
        transaction.commit();
    }
    // Follows the commit because uncommitted rows are invisible to other connections.
    index->warm_up();
    std::printf("setup: %.1f s\n", double(setup.elapsed()) / 1000);

    const QList<QVariantMap> folders;
    const QString window_sheet = QimuWindow::_stylesheet();
    auto make_dialog = [&] {
        auto dialog = std::make_unique<VisualSearchDialog>(
            index, VisualSearchRecords{records, by_id, library.thumb_dir}, folders, std::optional<qint64>(1),
            VisualScopeResolver{}, VisualSearchCallbacks{}, nullptr, true);
        // Applied inside the factory, so styling counts towards the opening time; building the
        // sheet's text happened once, outside it.
        dialog->setStyleSheet(window_sheet);
        return dialog;
    };

    // Opening: what the window does from the click to the dialog's first paint.
    std::vector<double> open_ms, baseline_ms;
    for (int run = 0; run < 7; ++run) {
        std::unique_ptr<VisualSearchDialog> dialog;
        PaintWatch watch;
        open_ms.push_back(wall_ms([&] {
            dialog = make_dialog();
            dialog->_use_current();
            // Walking all records to count the live ones is part of the timed opening. A shortfall
            // in the index only prints a notice and the run goes on.
            int live = 0;
            for (const AssetRecord& record : records)
                live += deleted_flag(record.value(QStringLiteral("deleted"))) ? 0 : 1;
            if (index->feature_count() < live) std::printf("unexpected repair run\n");
            // Installed before show(), so the first paint cannot slip past.
            dialog->installEventFilter(&watch);
            dialog->show();
            wait_for_paint(watch);
        }));
        dialog.reset();
        QCoreApplication::processEvents();
        // Baseline: a copy of every record with its thumbnail path added, before the same dialog.
        if (run < 3 && !qEnvironmentVariableIsSet("QIMU_BENCH_NO_BASELINE"))
            baseline_ms.push_back(wall_ms([&] {
                                      // This list is destroyed inside the timed lambda, so freeing
                                      // the copies counts too. The dialog is not opened again: a
                                      // 400 ms copy after a 100 ms opening is recorded as 500 ms.
                                      QList<QVariantMap> copies;
                                      copies.reserve(records.size());
                                      for (const AssetRecord& record : records) {
                                          QVariantMap copy = record.toMap();
                                          copy.insert(QStringLiteral("thumb_path"),
                                                      thumbnail_path(record.id(), library.thumb_dir));
                                          copies.append(copy);
                                      }
                                  }) +
                                  open_ms.back());
    }
    // With QIMU_BENCH_NO_BASELINE set there are no baseline samples, and the checks print zeros
    // instead of calling median() on an empty vector.
    std::printf(
        "open to first paint: median %.1f ms (goal < 300 ms); with a copy of every record %.1f ms, "
        "%.1fx\n",
        median(open_ms), baseline_ms.empty() ? 0.0 : median(baseline_ms),
        baseline_ms.empty() ? 0.0 : median(baseline_ms) / median(open_ms));

    // Searching: from the button to the cards painted; previews may follow.
    auto dialog = make_dialog();
    dialog->_use_current();
    dialog->show();
    dialog->search();  // the first search starts the picture decoder
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    std::vector<double> search_ms, rank_ms;
    std::size_t shown = 0;
    for (int run = 0; run < 9; ++run) {
        // Even runs use 65 and odd runs 60, so no search repeats the threshold of the one before.
        // The slider is moved before the clock starts.
        dialog->threshold_slider->setValue(run % 2 ? 60 : 65);
        PaintWatch watch;
        search_ms.push_back(wall_ms([&] {
            dialog->search();
            const QList<VisualResultCard*>& cards = dialog->result_grid->cards();
            // Without cards no paint would come and the wait would not end, so such a run records
            // the search alone.
            if (cards.isEmpty()) return;
            cards.first()->installEventFilter(&watch);
            wait_for_paint(watch);
        }));
        // Overwritten each run, so the printed count is that of run 8, at threshold 65.
        shown = std::size_t(dialog->result_ids().size());
        SearchOptions options;
        options.threshold = dialog->threshold_slider->value() / 100.0;
        // Repeats the query at the same threshold (slider 65 becomes 0.65) with an empty record
        // source and no widgets, to show how much of the figure is the index's work.
        rank_ms.push_back(wall_ms(
            [&] { index->search(dialog->query_path(), MapRecordSource(QHash<qint64, QVariantMap>{}), options); }));
        // Previews of this round finish before the next one is timed.
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    {
        std::vector<SearchResult> sample = index->search(dialog->query_path(), MapRecordSource({}), SearchOptions{});
        SearchResult one;
        one.record = records.first().toMap();
        std::vector<double> card_ms;
        for (int r = 0; r < 3; ++r) {
            QList<VisualResultCard*> made;
            card_ms.push_back(wall_ms([&] {
                for (int i = 0; i < 50; ++i) made << new VisualResultCard(one);
            }));
            // Deleted after the clock has stopped, so the figure covers construction only.
            qDeleteAll(made);
        }
        std::printf("diagnostic: 50 cards built in %.1f ms\n", median(card_ms));
    }
    std::printf(
        "search to painted cards (%zu cards): median %.1f ms, worst %.1f ms (goal < 100 ms); "
        "the index's own search alone %.1f ms\n",
        shown, median(search_ms), *std::max_element(search_ms.begin(), search_ms.end()), median(rank_ms));
    // The dialog goes first, then background index tasks get time to finish, and only then are the
    // files they may be using deleted.
    dialog.reset();
    wait_for_index_tasks(10000);
    QDir(folder).removeRecursively();
    return 0;
}
