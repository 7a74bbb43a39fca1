// A shop history of 10,000 products with marketplace links and Chinese titles, and a scan of
// 1,000 products of which half are known. Times `merge_scan` (both files written and synced)
// and `products()` of that shop, each beside a baseline taken in the same run: the bare JSON
// parse of the products file for the load, and that parse plus a synced atomic write of both
// files for the merge. Each is timed cold (the file just replaced, so it must be read) and again
// with the history already read by the service (the page had shown the shop). Prints the median
// of the runs and the ratio to the baseline, in wall time and in this thread's CPU time (the
// second leaves out waiting for the disk and for other processes on a busy machine).
//
//   bench_store_radar [runs=7]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QRandomGenerator>
#include <QTemporaryDir>

#include "bench_support.h"
#include "capture/store_radar_service.h"
#include "core/atomic_file.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Times {
    std::vector<double> wall;
    std::vector<double> cpu;
};

// Wall and CPU time of one step, added to `times` when it goes out of scope.
class Step {
public:
    explicit Step(Times& times) : times_(times) {}
    ~Step() {
        times_.wall.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - wall_).count());
        times_.cpu.push_back(qimu::bench::thread_cpu_ms() - cpu_);
    }

private:
    Times& times_;
    clock_type::time_point wall_ = clock_type::now();
    double cpu_ = qimu::bench::thread_cpu_ms();
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

const QStringList WORDS = {QStringLiteral("真皮"),     QStringLiteral("托特包"),   QStringLiteral("斜挎"),
                           QStringLiteral("2024新款"), QStringLiteral("女士"),     QStringLiteral("大容量"),
                           QStringLiteral("通勤"),     QStringLiteral("牛皮"),     QStringLiteral("手提"),
                           QStringLiteral("复古"),     QStringLiteral("小众设计"), QStringLiteral("单肩包")};

qimu::Json scanned(int n, QRandomGenerator& random) {
    using namespace qimu;
    const QString id = QString::number(600000000000LL + n);
    QString title;
    for (int w = 0; w < 8; ++w) title += WORDS.at(int(random.bounded(WORDS.size()))) + QLatin1Char(' ');
    Json p = Json::object();
    p["product_id"] = to_std(id);
    p["title"] = to_std(title.trimmed());
    p["item_url"] = to_std(QStringLiteral("https://item.taobao.com/item.htm?spm=a1z10.3-c-s.w4002-%1.9&id=%2&ns=1&"
                                          "abbucket=%3")
                               .arg(random.generate())
                               .arg(id)
                               .arg(random.bounded(20)));
    const QString image = QStringLiteral("https://img.alicdn.com/imgextra/i%1/%2/O1CN01%3_!!%2.jpg")
                              .arg(random.bounded(4))
                              .arg(id)
                              .arg(random.generate64(), 0, 36);
    p["main_image_url"] = to_std(image);
    p["image_urls"] = Json::array({to_std(image), to_std(image + QStringLiteral("_400x400.jpg"))});
    p["visible_price_text"] = to_std(QStringLiteral("¥%1.00").arg(random.bounded(100, 3000)));
    p["price_status"] = "resolved";
    p["identity_source"] = "official_id";
    p["position"] = n;
    return p;
}

qimu::StoreScanResult scan_of(int first, int count, QRandomGenerator& random) {
    using namespace qimu;
    Json products = Json::array();
    for (int i = 0; i < count; ++i) products.push_back(scanned(first + i, random));
    Json scan = Json::object();
    scan["platform"] = "taobao";
    scan["store_name"] = "皮具旗舰店";
    scan["source_page_url"] = "https://shop1.taobao.com/search.htm?orderType=newOn_desc";
    scan["source_page_title"] = "皮具旗舰店 - 新品";
    scan["products"] = products;
    return StoreScanResult::from_mapping(scan);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qimu;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    QTemporaryDir dir;
    // Keeps the generated radar folder for profiling the load on its own.
    if (qEnvironmentVariableIsSet("QIMU_BENCH_KEEP")) {
        dir.setAutoRemove(false);
        std::printf("root %s\n", qPrintable(dir.path()));
    }
    StoreRadarStorage storage(dir.filePath(QStringLiteral("store_new_arrival_radar")));
    StoreRadarService service(storage);
    StoreWatch shop;
    shop.store_name = QStringLiteral("皮具旗舰店");
    shop.store_url = QStringLiteral("https://shop1.taobao.com/");
    shop.baseline_on_first_scan = false;
    const QString id = service.add_store(shop).store_id;

    QRandomGenerator random(42);
    // The history: ten scans of 1,000 products each.
    for (int batch = 0; batch < 10; ++batch) service.merge_scan(id, scan_of(batch * 1000, 1000, random));
    const QString products_path = storage.products_path(id);
    const QByteArray history = [&] {
        QFile f(products_path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    const QByteArray shops = [&] {
        QFile f(storage.stores_path());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    std::printf("history: %zu products, products.json %.2f MiB\n", service.products(id).size(),
                history.size() / 1048576.0);

    // 500 known (the last 500 of the history) and 500 new.
    const StoreScanResult scan = scan_of(9500, 1000, random);
    Times merge, merge_warm, merge_base, load, load_warm, load_base;
    const auto check = [](const ScanMergeSummary& summary) {
        if (summary.new_count == 500 && summary.existing_count == 500) return true;
        std::printf("unexpected merge: new %lld existing %lld\n", summary.new_count, summary.existing_count);
        return false;
    };
    // The history without its final line feed: the same records in other bytes, which the
    // service has not read before.
    const QByteArray history_other = history.chopped(1);
    const auto restore = [&](const QByteArray& bytes) {
        write_file_atomic(products_path, bytes);
        write_file_atomic(storage.stores_path(), shops);
    };
    for (int run = 0; run < runs; ++run) {
        restore(history_other);
        ScanMergeSummary summary;
        {
            Step step(merge);
            summary = service.merge_scan(id, scan);
        }
        if (!check(summary)) return 1;
        {
            Step step(merge_base);
            const Json parsed = parse_json(history);
            write_file_atomic(products_path + QStringLiteral(".base"),
                              to_json_text(parsed, JsonWriteStyle::indented(2)));
            write_file_atomic(storage.stores_path() + QStringLiteral(".base"), shops);
        }

        // The merge wrote the file, so this read is cold; the next one finds it unchanged.
        std::size_t cold = 0, warm = 0;
        {
            Step step(load);
            cold = service.products(id).size();
        }
        {
            Step step(load_warm);
            warm = service.products(id).size();
        }
        {
            Step step(load_base);
            if (parse_json(history).empty()) return 1;
        }
        if (cold < 10000 || warm != cold) return 1;

        restore(history);
        if (service.products(id).size() != 10000) return 1;
        {
            Step step(merge_warm);
            summary = service.merge_scan(id, scan);
        }
        if (!check(summary)) return 1;
    }
    std::printf("%-38s %9s %9s %6s %9s %9s %6s %6s\n", "step (median of runs)", "wall ms", "baseline", "ratio",
                "cpu ms", "baseline", "ratio", "goal");
    const auto row = [](const char* step, const Times& t, const Times& base, const char* goal) {
        const double wall = median(t.wall), wall_base = median(base.wall);
        const double cpu = median(t.cpu), cpu_base = median(base.cpu);
        std::printf("%-38s %9.1f %9.1f %6.2f %9.1f %9.1f %6.2f %6s\n", step, wall, wall_base, wall / wall_base, cpu,
                    cpu_base, cpu / cpu_base, goal);
    };
    row("merge_scan 1,000 into 10,000, cold", merge, merge_base, "500");
    row("merge_scan, history already read", merge_warm, merge_base, "500");
    row("products() of 10,500, cold", load, load_base, "150");
    row("products() again, file unchanged", load_warm, load_base, "150");
    return 0;
}
