// A shop history of 10,000 products with marketplace links and Chinese titles, and a scan of
// 1,000 products of which half are known. Times `merge_scan` (both files written and synced)
// and `products()` of that shop, each beside a baseline taken in the same run: the bare JSON
// parse of the products file for the load, and that parse plus a synced atomic write of both
// files for the merge. Each is timed cold (the file just replaced, so it must be read) and again
// with the history already read by the service (the page had shown the shop). Prints the median
// of the runs and the ratio to the baseline.
//
//   bench_store_radar [runs=7]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QRandomGenerator>
#include <QTemporaryDir>

#include "capture/store_radar_service.h"
#include "core/atomic_file.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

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
    std::vector<double> merge, merge_warm, merge_base, load, load_warm, load_base;
    const auto check = [](const ScanMergeSummary& summary) {
        if (summary.new_count == 500 && summary.existing_count == 500) return true;
        std::printf("unexpected merge: new %lld existing %lld\n", summary.new_count, summary.existing_count);
        return false;
    };
    const auto restore = [&] {
        write_file_atomic(products_path, history);
        write_file_atomic(storage.stores_path(), shops);
    };
    for (int run = 0; run < runs; ++run) {
        restore();
        auto start = clock_type::now();
        if (!check(service.merge_scan(id, scan))) return 1;
        merge.push_back(ms_since(start));

        start = clock_type::now();
        const Json parsed = parse_json(history);
        write_file_atomic(products_path + QStringLiteral(".base"), to_json_text(parsed, JsonWriteStyle::indented(2)));
        write_file_atomic(storage.stores_path() + QStringLiteral(".base"), shops);
        merge_base.push_back(ms_since(start));

        // The merge wrote the file, so this read is cold; the next one finds it unchanged.
        start = clock_type::now();
        const auto records = service.products(id);
        load.push_back(ms_since(start));
        start = clock_type::now();
        const auto again = service.products(id);
        load_warm.push_back(ms_since(start));
        start = clock_type::now();
        const Json bare = parse_json(history);
        load_base.push_back(ms_since(start));
        if (records.size() < 10000 || again.size() != records.size() || bare.empty()) return 1;

        restore();
        if (service.products(id).size() != 10000) return 1;
        start = clock_type::now();
        if (!check(service.merge_scan(id, scan))) return 1;
        merge_warm.push_back(ms_since(start));
    }
    const double mb = median(merge_base), lb = median(load_base);
    std::printf("%-40s %10s %10s %8s %8s\n", "step (median of runs)", "ms", "baseline", "ratio", "goal");
    const auto row = [](const char* step, double ms, double base, const char* goal) {
        std::printf("%-40s %10.1f %10.1f %8.2f %8s\n", step, ms, base, ms / base, goal);
    };
    row("merge_scan 1,000 into 10,000, cold", median(merge), mb, "500");
    row("merge_scan, history already read", median(merge_warm), mb, "500");
    row("products() of 10,500, cold", median(load), lb, "150");
    row("products() again, file unchanged", median(load_warm), lb, "150");
    return 0;
}
