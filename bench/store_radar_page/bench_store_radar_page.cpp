// A shop of 10,000 products on the store radar page. Times `refresh_products` up to the painted
// list (the list rebuilt and its visible part painted), beside the same list with a widget of two
// buttons for every row's actions, taken in the same run. Both are timed cold, with the shop's
// file just replaced so that it must be read again; the painted list is also timed as a filter
// change finds it, the file unchanged since the last read. Prints the median of the runs, the
// ratio between the two cold ones, and the cold history read that they include.
//
//   QT_QPA_PLATFORM=offscreen bench_store_radar_page [runs=5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "capture/store_radar_importer.h"
#include "capture/store_radar_page.h"
#include "capture/store_radar_service.h"
#include "core/atomic_file.h"
#include "library/library_repository.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

qimu::StoreScanResult batch(int from, int count) {
    using namespace qimu;
    Json products = Json::array();
    for (int n = from; n < from + count; ++n) {
        const QString id = QString::number(600000000000LL + n);
        Json p = Json::object();
        p["product_id"] = to_std(id);
        p["title"] = to_std(QStringLiteral("2024新款 真皮托特包 女士大容量通勤手提单肩包 %1").arg(n));
        p["item_url"] = to_std(QStringLiteral("https://item.taobao.com/item.htm?id=%1").arg(id));
        p["main_image_url"] = to_std(QStringLiteral("https://img.alicdn.com/imgextra/%1.jpg").arg(id));
        p["visible_price_text"] = "¥399";
        products.push_back(p);
    }
    Json scan = Json::object();
    scan["platform"] = "taobao";
    scan["source_page_url"] = "https://shop1.taobao.com/search.htm";
    scan["products"] = products;
    return StoreScanResult::from_mapping(scan);
}

// The list as it was built before: one widget with two buttons in every row's action cell.
void add_row_widgets(QTreeWidget* tree) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        auto* cell = new QWidget(tree);
        auto* layout = new QHBoxLayout(cell);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new QPushButton(QStringLiteral("打开商品"), cell));
        layout->addWidget(new QPushButton(QStringLiteral("导入栖木"), cell));
        tree->setItemWidget(tree->topLevelItem(i), 8, cell);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qimu;
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir dir;
    StoreRadarStorage storage(dir.filePath(QStringLiteral("radar")));
    StoreRadarService service(storage);
    LibraryRepository library(dir.filePath(QStringLiteral("library.db")), dir.filePath(QStringLiteral("images")),
                              dir.filePath(QStringLiteral("thumbs")));
    StoreRadarImporter importer(service, library);
    StoreWatch shop;
    shop.store_name = QStringLiteral("包袋店");
    shop.store_url = QStringLiteral("https://shop1.taobao.com/");
    shop.baseline_on_first_scan = false;
    const QString id = service.add_store(shop).store_id;
    for (int b = 0; b < 10; ++b) service.merge_scan(id, batch(b * 1000, 1000));

    StoreRadarPage page(service, importer, library);
    page.resize(1400, 900);
    page.show();
    QApplication::processEvents();
    const QString products_path = storage.products_path(id);
    const QByteArray history = [&] {
        QFile f(products_path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // The same records in other bytes each time (with and without the final line feed), so that
    // the history must be read again.
    const QByteArray history_other = history.chopped(1);
    int replaced = 0;
    const auto replace_file = [&] { write_file_atomic(products_path, ++replaced % 2 ? history_other : history); };
    std::vector<double> painted, painted_warm, widgets, load;
    for (int run = 0; run < runs; ++run) {
        replace_file();
        auto start = clock_type::now();
        const std::size_t count = service.products(id).size();
        load.push_back(ms_since(start));
        if (count == 0) return 1;

        replace_file();
        start = clock_type::now();
        page.refresh_products();
        page.product_tree->viewport()->repaint();
        painted.push_back(ms_since(start));

        start = clock_type::now();
        page.refresh_products();
        page.product_tree->viewport()->repaint();
        painted_warm.push_back(ms_since(start));

        replace_file();
        start = clock_type::now();
        page.refresh_products();
        add_row_widgets(page.product_tree);
        page.product_tree->viewport()->repaint();
        widgets.push_back(ms_since(start));
        page.refresh_products();  // drop the widgets before the next run
        QApplication::processEvents();
    }
    const double p = median(painted);
    const double w = median(widgets);
    std::printf("rows: %d, runs: %d\n", page.product_tree->topLevelItemCount(), runs);
    std::printf("%-48s %10s\n", "step", "median ms");
    std::printf("%-48s %10.1f\n", "products() alone (the history read), cold", median(load));
    std::printf("%-48s %10.1f\n", "refresh_products, painted row actions, cold", p);
    std::printf("%-48s %10.1f\n", "refresh_products, painted, file unchanged", median(painted_warm));
    std::printf("%-48s %10.1f\n", "refresh_products, a widget per row, cold", w);
    std::printf("ratio painted / per-row widgets (cold): %.3f (goal: painted under 300 ms)\n", p / w);
    return 0;
}
