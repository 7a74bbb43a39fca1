// Browsing speed of the main window on a large library. For each size a fresh data root is filled
// with generated assets (bulk inserts in one transaction), the real window is built offscreen on
// it, and three user actions are timed up to the point where their result is painted (events
// processed, then the window grabbed):
//   tree click    a click on a folder row of the navigation tree until that folder is shown
//   keystroke     one character added to the toolbar search until the results are shown; the
//                 search has no debounce, so nothing is excluded
//   select click  a mouse click on a card until the details panel shows that asset
// Each is run several times; the median and the worst are printed, wall clock and this thread's
// CPU time (the machine is shared, the CPU time is what the code costs).
//
//   bench_browse [sizes=10000,100000] [runs=7] [view=grid|list]
//
// QIMU_BENCH_KEEP_ROOT=<folder> keeps the generated library in that folder (one size only).
//
// Thumbnails: sixteen real thumbnails are made once and every asset's thumbnail is a hard link to
// one of them, so the grid and the list decode real files without a hundred thousand encodes.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <SQLiteCpp/SQLiteCpp.h>

#include "bench_support.h"
#include "app/main_window.h"
#include "core/sqlite.h"
#include "library/library_repository.h"
#include "library/thumbnail_utils.h"
#include "library/ui_preferences.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/details_panel.h"
#include "views/navigation_tree.h"

using namespace qimu;
using qimu::bench::thread_cpu_ms;

namespace {

struct Sample {
    double wall_ms;
    double cpu_ms;
};

struct Stats {
    std::vector<Sample> samples;
    void add(Sample s) { samples.push_back(s); }
    void print(const char* name) const {
        std::vector<double> wall, cpu;
        for (const Sample& s : samples) {
            wall.push_back(s.wall_ms);
            cpu.push_back(s.cpu_ms);
        }
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("  %-14s median %8.1f ms  worst %8.1f ms   (cpu median %8.1f, worst %8.1f; %zu runs)\n", name,
                    wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2], cpu.back(), wall.size());
    }
};

// Times `action` up to the painted result: pending events run, then the window is grabbed.
// With QIMU_BENCH_PERF_CONTROL=<control fifo>,<ack fifo> (perf record --control=fifo:…, -D -1),
// the profiler records only the timed actions.
void profiler(const char* command) {
    static const QList<QByteArray> fifos = qgetenv("QIMU_BENCH_PERF_CONTROL").split(',');
    if (fifos.size() != 2) return;
    QFile control(QString::fromLocal8Bit(fifos[0]));
    QFile ack(QString::fromLocal8Bit(fifos[1]));
    if (!control.open(QIODevice::WriteOnly) || !ack.open(QIODevice::ReadOnly)) return;
    control.write(command);
    control.write("\n");
    control.flush();
    ack.readLine(16);
}

Sample timed(QWidget& window, const std::function<void()>& action) {
    profiler("enable");
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    action();
    QCoreApplication::processEvents();
    const QPixmap shot = window.grab();
    Q_UNUSED(shot);
    const Sample sample{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                        thread_cpu_ms() - cpu_start};
    profiler("disable");
    return sample;
}

// Waits without timing, so that decodes and timers of the previous action do not land in the next.
void settle(int ms = 150) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        usleep(2000);
    }
}

const QStringList BAG_TYPES = {"托特包", "斜挎包", "手提包", "双肩包", "钱包", "腋下包", "水桶包", "链条包", "马鞍包", "信封包"};
const QStringList MATERIALS = {"牛皮", "羊皮", "鳄鱼纹", "帆布", "尼龙", "漆皮", "麂皮", "PU", "蛇纹", "编织皮"};
const QStringList COLORS = {"黑", "白", "棕", "驼", "红", "酒红", "蓝", "藏青", "绿", "灰", "米", "粉", "黄", "紫"};
const QStringList TAGS = {"通勤", "度假", "复古", "极简", "秋冬", "春夏", "爆款", "客户样", "展会", "大容量",
                          "小众", "金属扣", "撞色", "绗缝", "流苏", "竹节", "老花", "压纹", "手工", "新品"};
const QStringList SERIES = {"城市", "旅行", "晚宴", "轻奢", "经典"};
const QStringList RATINGS = {"", "", "S", "A", "A", "B", "B", "B", "C"};
const QStringList GROUPS = {"2021 春夏", "2021 秋冬", "2022 春夏", "2022 秋冬", "2023 春夏", "2023 秋冬",
                            "2024 春夏", "2024 秋冬", "客户 A", "客户 B", "客户 C", "客户 D",
                            "展会 广州", "展会 香港", "展会 米兰", "竞品 参考", "工厂 东莞", "工厂 广州",
                            "面料 库", "五金 库", "灵感 街拍", "灵感 杂志", "配色 方案", "经典 款",
                            "样品 待改", "样品 已确认", "大货", "电商 主图", "直播 款", "定制"};

QString pick(const QStringList& list, std::mt19937& rng) { return list[int(rng() % list.size())]; }

QString several(const QStringList& list, int most, std::mt19937& rng) {
    QStringList out;
    const int n = int(rng() % (most + 1));
    for (int i = 0; i < n; ++i) {
        const QString item = pick(list, rng);
        if (!out.contains(item)) out << item;
    }
    return out.join(QStringLiteral(", "));
}

struct Generated {
    QList<qint64> folder_ids;
};

// Sixteen real images and their thumbnails; every asset points at one of them.
QStringList make_pictures(const QString& root) {
    QStringList thumbs;
    const QString images = QDir(root).filePath(QStringLiteral("images"));
    const QString seeds = QDir(root).filePath(QStringLiteral("seed_thumbs"));
    QDir().mkpath(images);
    for (int i = 0; i < 16; ++i) {
        QImage image(900, 700, QImage::Format_RGB32);
        image.fill(QColor::fromHsv((i * 23) % 360, 60, 235));
        QPainter painter(&image);
        painter.setBrush(QColor::fromHsv((i * 23 + 180) % 360, 160, 140));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(180, 170, 540, 390), 40, 40);
        painter.end();
        const QString path = QDir(images).filePath(QStringLiteral("seed_%1.jpg").arg(i));
        image.save(path, "JPG", 85);
        const QString thumb = QDir(seeds).filePath(QStringLiteral("%1.png").arg(i));
        create_thumbnail(path, thumb);
        thumbs << thumb;
    }
    return thumbs;
}

Generated generate(LibraryRepository& repo, const QString& root, int count) {
    std::mt19937 rng(20240512u + unsigned(count));
    const QStringList thumbs = make_pictures(root);
    const QString images = QDir(root).filePath(QStringLiteral("images"));
    Generated out;
    auto connection = repo._connection();
    connection.begin();
    SQLite::Database& db = connection.db();
    {
        // A few hundred folders: thirty groups of nine, some with a level below.
        SQLite::Statement q(db,
                            "INSERT INTO folders(name, parent_id, sort_order, is_system, is_expanded) "
                            "VALUES (?, ?, ?, 0, ?)");
        for (int g = 0; g < GROUPS.size(); ++g) {
            q.reset();
            bind_value(q, 1, GROUPS[g]);
            q.bind(2);
            q.bind(3, g);
            q.bind(4, 1);
            q.exec();
            const qint64 parent = db.getLastInsertRowid();
            out.folder_ids << parent;
            for (int c = 0; c < 9; ++c) {
                q.reset();
                bind_value(q, 1, QStringLiteral("%1 · %2").arg(BAG_TYPES[c], GROUPS[g]));
                q.bind(2, static_cast<int64_t>(parent));
                q.bind(3, c);
                q.bind(4, 0);
                q.exec();
                out.folder_ids << db.getLastInsertRowid();
            }
        }
    }
    SQLite::Statement asset(
        db,
        "INSERT INTO inspirations (id, image_path, name, model_no, bag_type, material_tags, color_tags, tags, series, "
        "year, rating, favorite, deleted, notes, created_at, updated_at, last_used_at, content_hash, file_hash, "
        "source_filename, imported_via, imported_at, original_width, original_height) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'file', ?, 900, 700)");
    SQLite::Statement member(db, "INSERT OR IGNORE INTO asset_folders(asset_id, folder_id) VALUES (?, ?)");
    const QString thumb_dir = repo.thumb_dir;
    QDir().mkpath(thumb_dir);
    const QDateTime base(QDate(2021, 1, 1), QTime(9, 0));
    for (int i = 1; i <= count; ++i) {
        const int picture = int(rng() % 16);
        const QString bag = pick(BAG_TYPES, rng);
        const QString created = base.addSecs(qint64(i) * 900 + rng() % 600).toString(Qt::ISODate);
        asset.reset();
        asset.bind(1, i);
        bind_value(asset, 2, QDir(images).filePath(QStringLiteral("seed_%1.jpg").arg(picture)));
        bind_value(asset, 3, QStringLiteral("%1 %2 %3").arg(pick(SERIES, rng), pick(COLORS, rng), bag));
        bind_value(asset, 4, i % 7 ? QStringLiteral("QM-%1").arg(10000 + i) : QString());
        bind_value(asset, 5, rng() % 10 ? bag : QString());
        bind_value(asset, 6, several(MATERIALS, 2, rng));
        bind_value(asset, 7, several(COLORS, 3, rng));
        bind_value(asset, 8, several(TAGS, 4, rng));
        bind_value(asset, 9, pick(SERIES, rng));
        bind_value(asset, 10, QString::number(2021 + int(rng() % 4)));
        bind_value(asset, 11, pick(RATINGS, rng));
        asset.bind(12, rng() % 12 == 0 ? 1 : 0);
        asset.bind(13, rng() % 50 == 0 ? 1 : 0);
        bind_value(asset, 14, rng() % 5 == 0 ? QStringLiteral("客户要求换五金，颜色待定") : QString());
        bind_value(asset, 15, created);
        bind_value(asset, 16, created);
        bind_value(asset, 17, rng() % 3 == 0 ? base.addSecs(qint64(rng() % 100000000)).toString(Qt::ISODate) : QString());
        bind_value(asset, 18, QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')));
        bind_value(asset, 19, QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('f')));
        bind_value(asset, 20, QStringLiteral("IMG_%1.jpg").arg(i));
        bind_value(asset, 21, created);
        asset.exec();
        // Most assets sit in one folder, some in two, the rest in none.
        const int r = int(rng() % 100);
        const int memberships = r < 12 ? 0 : r < 92 ? 1 : 2;
        for (int m = 0; m < memberships; ++m) {
            member.reset();
            member.bind(1, i);
            member.bind(2, static_cast<int64_t>(out.folder_ids[int(rng() % out.folder_ids.size())]));
            member.exec();
        }
        const QByteArray link_to = QFile::encodeName(QDir(thumb_dir).filePath(QStringLiteral("%1.png").arg(i)));
        if (::link(QFile::encodeName(thumbs[picture]).constData(), link_to.constData()) != 0) {
            std::perror("link");
        }
    }
    connection.commit();
    return out;
}

void press_and_release(QWidget* target) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    const QPointF global = target->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

void run_size(int count, int runs, bool list_view) {
    // QIMU_BENCH_KEEP_ROOT=<empty folder> generates the library there and keeps it, for trying the
    // real program on it (QIMU_DATA_DIR=<that folder>).
    QTemporaryDir dir;
    const QString kept = qEnvironmentVariable("QIMU_BENCH_KEEP_ROOT");
    const QString root = kept.isEmpty() ? dir.path() : kept;
    if (!kept.isEmpty()) QDir().mkpath(kept);
    qputenv("QIMU_DATA_DIR", QFile::encodeName(root));
    qputenv("QIMU_LOG_DIR", QFile::encodeName(QDir(root).filePath(QStringLiteral("logs"))));
    const auto fill_start = std::chrono::steady_clock::now();
    auto repo = std::make_shared<LibraryRepository>(QDir(root).filePath(QStringLiteral("orvane.db")),
                                                    QDir(root).filePath(QStringLiteral("images")),
                                                    QDir(root).filePath(QStringLiteral("thumbs")), true);
    const Generated generated = generate(*repo, root, count);
    const double fill_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();

    const auto open_start = std::chrono::steady_clock::now();
    QimuWindowOptions options;
    options.library = repo;
    QimuWindow window(QString(), nullptr, options);
    window.resize(1440, 900);
    window.show();
    if (list_view) window._switch_management_view(1);
    QCoreApplication::processEvents();
    window.grab();
    const double open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - open_start).count();
    std::printf("%d assets (%lld shown in 全部包款), %lld folders; filled in %.1f s, window open in %.1f s, %s view\n",
                count, qlonglong(window.visible_records.size()), qlonglong(generated.folder_ids.size()), fill_s,
                open_s, list_view ? "list" : "grid");
    settle(500);

    // Tree clicks: top-level folders (with their sub-folders) and back to "all", alternating so that
    // every click changes the place.
    Stats tree;
    for (int r = 0; r < runs; ++r) {
        const qint64 folder = generated.folder_ids[(r * 10) % generated.folder_ids.size()];
        for (const QString& key : {QStringLiteral("folder:%1").arg(folder), QStringLiteral("all")}) {
            QTreeWidgetItem* row = window._find_navigation_item(key);
            if (!row) {
                std::fprintf(stderr, "no row %s\n", qPrintable(key));
                continue;
            }
            tree.add(timed(window, [&] {
                window.nav_tree->setCurrentItem(row);
                emit window.nav_tree->itemClicked(row, 0);
            }));
            settle();
        }
    }
    tree.print("tree click");

    // Where a place change spends its time: each step of showing "all" on its own.
    {
        std::vector<std::pair<const char*, std::function<void()>>> steps = {
            {"filter options", [&] { window._refresh_filter_options(); }},
            {"records()", [&] { window.visible_records = repo->records(window.current_nav, window._current_filters(), window.search->text()); }},
            {"grid records", [&] { window.grid->set_records(window.visible_records); }},
            {"list rows", [&] { window._populate_list(); }},
            {"apply view", [&] { window._apply_current_view(); }},
            {"paint", [&] { window.grab(); }},
            {"place saved", [&] { window.ui_preferences()->set(QStringLiteral("last_navigation"), window.current_nav); }},
            {"history entry", [&] { window._record_navigation_state(); }},
        };
        for (const auto& [name, body] : steps) {
            Stats step;
            for (int r = 0; r < 3; ++r) {
                const auto start = std::chrono::steady_clock::now();
                const double cpu_start = thread_cpu_ms();
                body();
                step.add({std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                          thread_cpu_ms() - cpu_start});
            }
            step.print(name);
        }
        settle();
    }

    // Keystrokes: typing a model number, each character timed; cleared untimed between runs.
    Stats keys;
    const QString typed = QStringLiteral("qm-12");
    for (int r = 0; r < runs; ++r) {
        window.search->clear();
        settle();
        for (const QChar c : typed) {
            keys.add(timed(window, [&] { window.search->setText(window.search->text() + c); }));
            settle(60);
        }
    }
    window.search->clear();
    settle();
    keys.print("keystroke");

    // Selection clicks on cards in view (grid) or rows (list).
    Stats select;
    int checked_wrong = 0;
    for (int r = 0; r < runs * 2; ++r) {
        const QList<AssetCard*> cards = window.grid->cards();
        qint64 expected = -1;
        if (list_view) {
            AssetListWidget* list = window.list_view;
            const int row_index = r % 6;
            expected = list->asset_id(row_index);
            const QRect rect = list->visualRect(list->model()->index(row_index, 0));
            QWidget* viewport = list->viewport();
            select.add(timed(window, [&] {
                const QPointF at = rect.center();
                QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::LeftButton,
                                  Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(viewport, &press);
                QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton,
                                    Qt::NoButton, Qt::NoModifier);
                QCoreApplication::sendEvent(viewport, &release);
            }));
        } else {
            AssetCard* card = cards.at(r % std::min<qsizetype>(cards.size(), 8));
            expected = card->asset_id();
            select.add(timed(window, [&] { press_and_release(card); }));
        }
        if (window.details->record_id() != std::optional<qint64>(expected)) ++checked_wrong;
        settle(60);
    }
    select.print("select click");
    if (checked_wrong) std::printf("  !! %d selection clicks did not fill the details panel\n", checked_wrong);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString sizes = argc > 1 ? QString(argv[1]) : QStringLiteral("10000,100000");
    const int runs = argc > 2 ? QString(argv[2]).toInt() : 7;
    const bool list = argc > 3 && QString(argv[3]) == QLatin1String("list");
    std::printf("goal: under 100 ms each at 100,000 assets, a selection click under 30 ms\n");
    for (const QString& size : sizes.split(QLatin1Char(','))) run_size(size.toInt(), runs, list);
    return 0;
}
