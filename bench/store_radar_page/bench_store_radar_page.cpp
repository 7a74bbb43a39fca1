// A shop of 10,000 products on the store radar page. Times `refresh_products` up to the painted
// list (the list rebuilt and its visible part painted) beside two baselines built in the same run
// from the same service: the list as items of a QTreeWidget, as the page built it before its
// model, and those items with a widget of two buttons in every row's action cell. All three are
// timed cold, with the shop's file just replaced so that it must be read again; the page is also
// timed as a filter change finds it, the file unchanged since the last read. Prints the median of
// the runs, the ratios, and the cold history read that they all include.
//
//   QT_QPA_PLATFORM=offscreen bench_store_radar_page [runs=5] [painted]
//
// With "painted", only the page's list is timed (for a profiler). QIMU_BENCH_GRAB=<file.png> saves
// a picture of the page with its list at the end, and one scrolled to the right (<file>-right.png).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTreeWidget>

#include "bench_support.h"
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

QIcon placeholder(bool has_image) {
    QPixmap pixmap(72, 54);
    pixmap.fill(QColor(has_image ? QStringLiteral("#dedbd5") : QStringLiteral("#efefed")));
    return QIcon(pixmap);
}

// The list as the page built it before: a QTreeWidget item per product, every column measured.
void refresh_items(QTreeWidget* tree, qimu::StoreRadarService& service, const QString& store_id) {
    using namespace qimu;
    tree->clear();
    const std::optional<StoreWatch> store = service.store(store_id);
    if (!store) return;
    const std::vector<ProductRecord> products = service.products(store->store_id, QStringLiteral("all"));
    static const QIcon with_image = placeholder(true);
    static const QIcon without_image = placeholder(false);
    const QString no_image_tip = QStringLiteral("扫描结果未提供主图；不会在确认导入前自动下载图片");
    const QBrush new_colour(QColor(QStringLiteral("#8b5e3c")));
    QList<QTreeWidgetItem*> rows;
    rows.reserve(static_cast<qsizetype>(products.size()));
    for (auto it = products.rbegin(); it != products.rend(); ++it) {
        const ProductRecord& product = *it;
        auto* row = new QTreeWidgetItem(QStringList{QString(), QString(), product.title, product.product_id,
                                                    product.visible_price_text, product.first_seen_at,
                                                    StoreRadarPage::STATUS_LABELS.value(product.status, product.status),
                                                    QString::number(product.image_urls.size()), QString()});
        row->setData(0, Qt::UserRole, product.product_id);
        row->setData(2, Qt::UserRole, product.item_url);
        const bool has_image = !product.main_image_url.isEmpty();
        row->setIcon(1, has_image ? with_image : without_image);
        row->setToolTip(1, has_image ? product.main_image_url : no_image_tip);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        const bool is_new = product.status == QLatin1String("new");
        row->setCheckState(0, is_new ? Qt::Checked : Qt::Unchecked);
        if (is_new) row->setForeground(6, new_colour);
        row->setData(8, StoreRadarRowActionsDelegate::IMPORT_ENABLED_ROLE,
                     product.status != QLatin1String("imported"));
        rows.append(row);
    }
    tree->addTopLevelItems(rows);
    for (int column = 0; column < tree->columnCount(); ++column) tree->resizeColumnToContents(column);
}

// One widget with two buttons in every row's action cell.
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
    const bool painted_only = argc > 2 && std::strcmp(argv[2], "painted") == 0;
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
    QTreeWidget items;
    items.setColumnCount(9);
    items.setHeaderLabels({QStringLiteral("选择"), QStringLiteral("主图"), QStringLiteral("商品"),
                           QStringLiteral("商品ID"), QStringLiteral("价格"), QStringLiteral("首次发现"),
                           QStringLiteral("状态"), QStringLiteral("图片数"), QStringLiteral("操作")});
    items.setRootIsDecorated(false);
    items.setAlternatingRowColors(true);
    items.setSelectionMode(QAbstractItemView::ExtendedSelection);
    items.setIconSize(QSize(72, 54));
    items.setUniformRowHeights(true);
    items.setItemDelegateForColumn(8, new StoreRadarRowActionsDelegate(&items));
    items.resize(page.product_tree->size());
    items.show();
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
    // Each step's wall time and this thread's CPU time (the machine may be busy).
    struct Step {
        std::vector<double> wall, cpu;
        double median_wall() const { return median(wall); }
        double median_cpu() const { return median(cpu); }
    };
    const auto timed = [](Step& step, const auto& work) {
        const double cpu = bench::thread_cpu_ms();
        const auto start = clock_type::now();
        work();
        step.wall.push_back(ms_since(start));
        step.cpu.push_back(bench::thread_cpu_ms() - cpu);
    };
    Step load, painted, painted_warm, item_list, widgets;
    for (int run = 0; run < runs; ++run) {
        replace_file();
        std::size_t count = 0;
        timed(load, [&] { count = service.products(id).size(); });
        if (count == 0) return 1;

        // The two lists are taken in turns, each first in every other run.
        const auto page_list = [&] {
            replace_file();
            timed(painted, [&] {
                page.refresh_products();
                page.product_tree->viewport()->repaint();
            });
            timed(painted_warm, [&] {
                page.refresh_products();
                page.product_tree->viewport()->repaint();
            });
        };
        const auto item_rows = [&] {
            replace_file();
            timed(item_list, [&] {
                refresh_items(&items, service, id);
                items.viewport()->repaint();
            });
        };
        if (painted_only) {
            page_list();
            continue;
        }
        if (run % 2) {
            item_rows();
            page_list();
        } else {
            page_list();
            item_rows();
        }

        replace_file();
        timed(widgets, [&] {
            refresh_items(&items, service, id);
            add_row_widgets(&items);
            items.viewport()->repaint();
        });
        items.clear();  // drop the widgets before the next run
        QApplication::processEvents();
    }
    const auto line = [](const char* name, const Step& step) {
        std::printf("%-46s %10.1f %10.1f\n", name, step.median_wall(), step.median_cpu());
    };
    std::printf("rows: %d, runs: %d\n", page.product_model->rowCount(), runs);
    std::printf("%-46s %10s %10s\n", "step (medians)", "wall ms", "cpu ms");
    line("products() alone (the history read), cold", load);
    line("refresh_products, painted list, cold", painted);
    line("refresh_products, painted list, file unchanged", painted_warm);
    if (const QByteArray grab = qgetenv("QIMU_BENCH_GRAB"); !grab.isEmpty()) {
        page.refresh_products();
        page.grab().save(QString::fromLocal8Bit(grab));
        // And once more scrolled to the right end, where the status and the row buttons are.
        QScrollBar* across = page.product_tree->horizontalScrollBar();
        across->setValue(across->maximum());
        page.grab().save(QString::fromLocal8Bit(grab).replace(QStringLiteral(".png"), QStringLiteral("-right.png")));
    }
    if (painted_only) return 0;
    line("an item per row (before the model), cold", item_list);
    line("an item and a widget per row, cold", widgets);
    std::printf("painted / items: wall %.3f, cpu %.3f; painted / widgets: wall %.3f (goal: painted under 300 ms)\n",
                painted.median_wall() / item_list.median_wall(), painted.median_cpu() / item_list.median_cpu(),
                painted.median_wall() / widgets.median_wall());
    return 0;
}
