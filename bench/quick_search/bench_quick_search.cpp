// Quick search (Ctrl+K) and link picker timings on the real window over a generated data folder:
// 100,000 assets, 200 boards, more cards, files and workflow items than the candidate caps take.
// For each dialog: the opening (candidates built, dialog shown and painted) and every keystroke of
// a query table, each timed to the repainted dialog. Baseline in the same run: the plain path
// (a widget item per row, each row's text joined and folded at every keystroke, every column
// fitted over all rows) on the same candidates.
//
//   bench_quick_search [--assets 100000] [--work DIR]
//   bench_quick_search --seed-only --small --assets 200 --work DIR   (a folder to try by hand: one
//                                                                     board, one workflow project)
//
// Runs offscreen; figures are the GUI thread's CPU time.

#include <algorithm>
#include <cstdio>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTreeWidget>

#include "app/main_window.h"
#include "bench_support.h"
#include "boards/inspiration_boards.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "file_library/file_library.h"
#include "library/library_repository.h"
#include "library/resource_links_ui.h"
#include "library_generator.h"
#include "views/navigation_ui.h"
#include "workflow/design_workflow.h"
#include "workflow_generator.h"

using namespace qimu;

namespace {

double now_ms() { return bench::thread_cpu_ms(); }

struct Query {
    const char* name;
    QString text;  // typed one character at a time
};

// Quick search: one character that every asset holds (its type label "素材"), the label itself, a
// model-number prefix, and a text nothing holds. The picker searches titles, type keys, modules
// and ids, so its table takes the asset module's first character and name, a type-key prefix and
// an id prefix instead.
const QList<Query> SEARCH_QUERIES = {{"one char, all", QStringLiteral("素")},
                                     {"素材", QStringLiteral("素材")},
                                     {"model prefix", QStringLiteral("qm-1234")},
                                     {"no match", QStringLiteral("zzz不存在")}};
const QList<Query> PICKER_QUERIES = {{"one char, all", QStringLiteral("资")},
                                     {"资料库", QStringLiteral("资料库")},
                                     {"type key", QStringLiteral("asse")},
                                     {"id prefix", QStringLiteral("1234")},
                                     {"no match", QStringLiteral("zzz不存在")}};
QList<Query> QUERIES = SEARCH_QUERIES;

struct Keys {
    double worst = 0, total = 0;
    int count = 0;
    int rows = 0;  // rows after the last keystroke
};

// One board with a few cards and one workflow project, as a new user would have.
void fill_small(const QString& root) {
    InspirationBoardRepository boards(QDir(root).filePath(BOARD_DATABASE_NAME));
    const QString board = boards.create_board(QStringLiteral("春季新品"));
    boards.add_items(board, {QVariantMap{{"item_type", "color"}, {"title", "焦糖棕"}, {"x", 80}, {"y", 80}},
                             QVariantMap{{"item_type", "text"}, {"title", "通勤托特"}, {"x", 400}, {"y", 80}}});
    DesignWorkflowRepository workflow(QDir(root).filePath(QStringLiteral("design_workflow.db")),
                                      QDir(root).filePath(QStringLiteral("design-workflow-attachments")));
    workflow.create_project({{QStringLiteral("project_name"), QStringLiteral("托特包打板")}});
}

void fill_modules(const QString& root) {
    {
        InspirationBoardRepository boards(QDir(root).filePath(BOARD_DATABASE_NAME));
        QStringList ids;
        for (int b = 0; b < 200; ++b) ids << boards.create_board(QStringLiteral("灵感板 %1").arg(b));
        const QStringList kinds{"text", "color", "material", "hardware", "note"};
        for (int b = 0; b < 40; ++b) {
            QVariantList cards;
            for (int k = 0; k < 100; ++k) {
                cards << QVariantMap{{"item_type", kinds[k % kinds.size()]},
                                     {"title", QStringLiteral("卡片 %1-%2").arg(b).arg(k)},
                                     {"x", k * 10},
                                     {"y", 0}};
            }
            boards.add_items(ids[b], cards);
        }
        for (int b = 190; b < 200; ++b) boards.trash_board(ids[b]);
    }
    {
        FileLibraryRepository files(file_library_data_dir(root));
        auto db = files.connect();
        db->exec("BEGIN");
        SQLite::Statement insert(*db,
                                 "INSERT INTO managed_files (id, display_name, original_filename, extension, "
                                 "storage_path, created_at, imported_at, modified_at, content_hash) "
                                 "VALUES (?, ?, ?, ?, ?, '2024-01-01T00:00:00', '2024-01-01T00:00:00', ?, ?)");
        for (int i = 0; i < 3500; ++i) {
            const QString ext = i % 10 == 0 ? QStringLiteral("pptx") : QStringLiteral("pdf");
            const QString name = QStringLiteral("资料 %1.%2").arg(i).arg(ext);
            bind_value(insert, 1, QStringLiteral("f%1").arg(i));
            bind_value(insert, 2, name);
            bind_value(insert, 3, name);
            bind_value(insert, 4, ext);
            bind_value(insert, 5, QStringLiteral("files/f%1.%2").arg(i).arg(ext));
            bind_value(insert, 6, QStringLiteral("2024-03-%1T10:00:00").arg(1 + i % 28, 2, 10, QLatin1Char('0')));
            bind_value(insert, 7, QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')));
            insert.exec();
            insert.reset();
        }
        db->exec("COMMIT");
    }
    {
        DesignWorkflowRepository workflow(QDir(root).filePath(QStringLiteral("design_workflow.db")),
                                          QDir(root).filePath(QStringLiteral("design-workflow-attachments")));
        bench::fill(workflow, 3500, 2000, 1500);
        workflow.transaction([](SQLite::Database& db) {
            SQLite::Statement v(db,
                                "INSERT INTO project_versions (id, project_id, version_name, created_at) "
                                "VALUES (?, ?, ?, '2024-01-02T00:00:00')");
            for (int i = 0; i < 1500; ++i) {
                bind_value(v, 1, QStringLiteral("v%1").arg(i));
                bind_value(v, 2, QStringLiteral("p%1").arg(i));
                bind_value(v, 3, QStringLiteral("V%1").arg(i));
                v.exec();
                v.reset();
            }
        });
    }
}

Keys type_queries(QLineEdit* edit, QWidget* dialog, const std::function<int()>& rows, const Query& query) {
    Keys keys;
    edit->clear();
    dialog->repaint();
    for (qsizetype n = 1; n <= query.text.size(); ++n) {
        const double start = now_ms();
        edit->setText(query.text.left(n));
        dialog->repaint();
        const double spent = now_ms() - start;
        keys.worst = std::max(keys.worst, spent);
        keys.total += spent;
        ++keys.count;
    }
    keys.rows = rows();
    return keys;
}

void print_keys(const char* path, const QList<Keys>& keys) {
    for (int q = 0; q < QUERIES.size(); ++q) {
        std::printf("  %-9s %-14s %8d rows  worst key %8.1f ms  mean %8.1f ms\n", path, QUERIES[q].name, keys[q].rows,
                    keys[q].worst, keys[q].total / std::max(1, keys[q].count));
    }
}

// The window with its two dialogs measured instead of run.
class BenchWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    double opened_at = 0;  // set by the caller just before the command
    double open_ms = 0;
    QList<Keys> keys;
    QList<QVariantMap> candidates;

    void measure(QDialog& dialog, QLineEdit* edit, const std::function<int()>& rows) {
        dialog.show();
        QCoreApplication::processEvents();
        dialog.repaint();
        open_ms = now_ms() - opened_at;
        keys.clear();
        for (const Query& query : QUERIES) keys << type_queries(edit, &dialog, rows, query);
        dialog.reject();
    }
    void _exec_global_quick_search(GlobalQuickSearchDialog& dialog) override {
        measure(dialog, dialog.search_edit(), [&] { return dialog.results()->model()->rowCount(); });
    }
    void _exec_resource_picker(ResourcePickerDialog& dialog) override {
        measure(dialog, dialog.search_edit(), [&] { return dialog.list()->model()->rowCount(); });
    }
};

// The plain path on the same candidates: each keystroke clears and refills a widget list, joins
// and folds every row's text, and fits each column over all rows.
struct Baseline {
    double open_ms = 0;
    QList<Keys> keys;
};

Baseline run_baseline(const std::function<QList<QVariantMap>()>& build, const QStringList& search_keys,
                      const QStringList& column_keys) {
    Baseline out;
    const double start = now_ms();
    const QList<QVariantMap> candidates = build();
    QDialog dialog;
    dialog.resize(760, 560);
    auto* edit = new QLineEdit(&dialog);
    auto* list = new QTreeWidget(&dialog);
    list->setRootIsDecorated(false);
    list->setAlternatingRowColors(true);
    list->setColumnCount(int(column_keys.size()));
    edit->setGeometry(10, 10, 740, 30);
    list->setGeometry(10, 50, 740, 500);
    const auto refill = [&] {
        const QString query = case_fold(edit->text().trimmed());
        list->clear();
        for (const QVariantMap& candidate : candidates) {
            QStringList parts;
            for (const QString& key : search_keys) parts << candidate.value(key).toString();
            if (!query.isEmpty() && !case_fold(parts.join(QLatin1Char(' '))).contains(query)) continue;
            auto* item = new QTreeWidgetItem(list);
            for (int c = 0; c < column_keys.size(); ++c) item->setText(c, candidate.value(column_keys[c]).toString());
            item->setData(0, Qt::UserRole, candidate);
        }
        if (list->topLevelItemCount() > 0) list->setCurrentItem(list->topLevelItem(0));
        for (int c = 0; c < list->columnCount(); ++c) list->resizeColumnToContents(c);
    };
    QObject::connect(edit, &QLineEdit::textChanged, list, refill);
    refill();
    dialog.show();
    QCoreApplication::processEvents();
    dialog.repaint();
    out.open_ms = now_ms() - start;
    for (const Query& query : QUERIES) {
        out.keys << type_queries(
            edit, &dialog, [&] { return list->topLevelItemCount(); }, query);
    }
    return out;
}

void report(const char* name, double open, const QList<Keys>& keys, const Baseline& base) {
    std::printf("%s\n", name);
    std::printf("  open: new %.1f ms, baseline %.1f ms, ratio %.3f\n", open, base.open_ms, open / base.open_ms);
    print_keys("new", keys);
    print_keys("baseline", base.keys);
    double worst = 0, base_worst = 0;
    for (int q = 0; q < keys.size(); ++q) {
        worst = std::max(worst, keys[q].worst);
        base_worst = std::max(base_worst, base.keys[q].worst);
    }
    std::printf("  worst keystroke: new %.1f ms, baseline %.1f ms, ratio %.3f\n", worst, base_worst,
                worst / base_worst);
}

}  // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"assets", "number of generated assets", "n", "100000"});
    parser.addOption({"work", "folder for the generated data (default: a temporary one)", "dir"});
    parser.addOption({"small", "one board and one workflow project instead of the capped numbers"});
    parser.addOption({"seed-only", "generate the folder and stop"});
    parser.process(app);
    QTemporaryDir temp;
    const QString root = parser.isSet("work") ? parser.value("work") : temp.path();
    const int assets = parser.value("assets").toInt();
    QDir().mkpath(root);
    qputenv("QIMU_DATA_DIR", QFile::encodeName(root));
    qputenv("QIMU_LOG_DIR", QFile::encodeName(QDir(root).filePath("logs")));

    if (!QFileInfo::exists(QDir(root).filePath("orvane.db"))) {
        std::printf("generating %d assets and the other modules in %s\n", assets, qPrintable(root));
        {
            LibraryRepository repo(QDir(root).filePath("orvane.db"), QDir(root).filePath("images"),
                                   QDir(root).filePath("thumbs"));
            bench::generate(repo, root, assets);
        }
        if (parser.isSet("small")) {
            fill_small(root);
        } else {
            fill_modules(root);
        }
    }
    if (parser.isSet("seed-only")) return 0;

    QimuWindowOptions options;
    options.data_root = root;
    BenchWindow window(QString(), nullptr, options);
    std::printf("window open on %lld assets\n", static_cast<long long>(window.records.size()));

    // Fonts and styles load once per process; a first opening pays for them before the figures.
    window.opened_at = now_ms();
    window._show_global_quick_search();

    window.opened_at = now_ms();
    window._show_global_quick_search();
    const double search_open = window.open_ms;
    const QList<Keys> search_keys = window.keys;
    const QList<QVariantMap> search_candidates = window._global_search_candidates();

    window._show_details({window.records.first().id()});
    QCoreApplication::processEvents();  // what showing the asset left to do is not the picker's
    QUERIES = PICKER_QUERIES;
    window.opened_at = now_ms();
    window._add_resource_link();
    const double picker_open = window.open_ms;
    const QList<Keys> picker_keys = window.keys;
    const qint64 source = window.records.first().id();
    std::printf("candidates: quick search %lld, picker %lld\n", static_cast<long long>(search_candidates.size()),
                static_cast<long long>(window._resource_candidates(source).size()));

    QUERIES = SEARCH_QUERIES;
    // The plain path built the picker's asset entries for the quick search too, and dropped them.
    const Baseline search_base = run_baseline(
        [&] {
            const QList<QVariantMap> dropped = window._resource_candidates(-1);
            return window._global_search_candidates();
        },
        {"title", "subtitle", "type_label", "module", "id"}, {"title", "type_label", "module"});
    QUERIES = PICKER_QUERIES;
    const Baseline picker_base =
        run_baseline([&] { return window._resource_candidates(source); }, {"title", "type", "module", "id"},
                     {"title", "type", "module", "trashed", "id"});

    QUERIES = SEARCH_QUERIES;
    report("quick search (Ctrl+K)", search_open, search_keys, search_base);
    QUERIES = PICKER_QUERIES;
    report("link picker", picker_open, picker_keys, picker_base);
    std::printf("goals: every keystroke under 50 ms, opening under 500 ms\n");
    return 0;
}
