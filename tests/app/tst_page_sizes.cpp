// The module pages at the window sizes users have: the initial 1520 × 920, the minimum
// 1180 × 720, a 1366 × 768 laptop and a 1920 × 1080 screen, with the program's style sheet and
// fonts. No main pane scrolls sideways, no label or button is cut, every button can be reached.

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "ai/analysis/analysis_center.h"
#include "ai/analysis/analysis_module_page.h"
#include "ai/analysis/analysis_result_panel.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "app/main_window.h"
#include "capture/store_radar_models.h"
#include "capture/store_radar_page.h"
#include "capture/store_radar_service.h"
#include "layout_faults.h"
#include "library/theme.h"
#include "library_window_fixture.h"
#include "pattern_sheets/pattern_sheet_models.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

namespace {

using test::at;
using test::settle;
using test::use_program_look;

// What each page shows when the user opens it with some work in it.
void fill(QimuWindow& window, const QString& key) {
    if (key == QLatin1String("store:new-arrivals")) {
        StoreWatch store;
        store.store_name = QStringLiteral("示例旗舰店");
        store.store_url = QStringLiteral("https://shop.example.com/");
        store.listing_url = QStringLiteral("https://shop.example.com/new");
        window.store_radar_service()->add_store(store);
    } else if (key == QLatin1String("workflow:projects")) {
        DesignWorkflowRepository* workflow = window.workflow_store();
        QVERIFY(workflow);
        int number = 0;
        for (const QString& stage : PATTERN_KANBAN_STAGE_ORDER) {
            for (int i = 0; i < 2; ++i) {
                workflow->create_project({{"project_name", QStringLiteral("项目%1").arg(++number)},
                                          {"factory_name", QStringLiteral("广州皮具厂")},
                                          {"style_number", QStringLiteral("HB-%1").arg(number)},
                                          {"material", QStringLiteral("牛皮")},
                                          {"main_stage", stage}});
            }
        }
    } else if (key == PATTERN_SHEET_PAGE_KEY) {
        PatternSheet sheet;
        sheet.title = QStringLiteral("托特包版单");
        window.pattern_sheet_store()->save(sheet);
    } else if (key == QLatin1String("workflow:tasks")) {
        // Long titles, and no style number, project, owner or dates: the empty columns must not
        // keep the title's room.
        for (const char* title : {"Leather tote handle reinforcement sample check", "翻领托特包五金配件打样确认"})
            window.workflow_store()->create_task({{"title", QString::fromUtf8(title)}});
    }
}

// Goes where the user goes after opening the page: the slide editor, a research module.
void enter(QimuWindow& window, const QString& key) {
    if (key == QLatin1String("ai:ppt")) {
        auto* ppt = qobject_cast<AiPptWorkbench*>(window.ai_ppt_workbench);
        QVERIFY(ppt && ppt->current_project());
        for (int i = 0; i < 4; ++i) ppt->add_slide();
        ppt->editor_stage_button()->click();
    } else if (key == QLatin1String("ai:analysis")) {
        auto* center = qobject_cast<AIAnalysisCenter*>(window.ai_analysis_center);
        QVERIFY(center);
        QVERIFY(center->open_module(MODULE_TREND));
    }
}

}  // namespace

class TestPageSizes : public QObject {
    Q_OBJECT
    QTemporaryDir config_;

private slots:
    void initTestCase() {
        use_program_look();
        qimu::test::put_environment("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
    }
    void pages_fit_data();
    void pages_fit();
    void more_pages_fit_data();
    void more_pages_fit();
};

namespace {

// The AI pages, or (built with QIMU_WORKFLOW_PAGES) the store radar's and the workflow's: two
// programs, each well inside its time-out; in each, two functions, which a run in parts takes
// side by side.
void page_rows(bool more) {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QSize>("size");
    const QList<QPair<QString, QString>> pages = more ? QList<QPair<QString, QString>>{
#if QIMU_WORKFLOW_PAGES
        {QStringLiteral("my tasks"), QStringLiteral("workflow:tasks")},
        {QStringLiteral("pattern sheet"), PATTERN_SHEET_PAGE_KEY},
#else
        {QStringLiteral("ai analysis"), QStringLiteral("ai:analysis")},
#endif
    } : QList<QPair<QString, QString>>{
#if QIMU_WORKFLOW_PAGES
        {QStringLiteral("store radar"), QStringLiteral("store:new-arrivals")},
        {QStringLiteral("pattern progress"), QStringLiteral("workflow:projects")},
#else
        {QStringLiteral("ai ppt"), QStringLiteral("ai:ppt")},
        {QStringLiteral("ai image"), QStringLiteral("ai:image")},
#endif
    };
    const QList<QSize> sizes = {{1180, 720}, {1366, 768}, {1520, 920}, {1920, 1080}};
    for (const auto& [name, key] : pages) {
        for (const QSize& size : sizes) {
            QTest::addRow("%s %dx%d", qPrintable(name), size.width(), size.height()) << key << size;
        }
    }
}

}  // namespace

void TestPageSizes::pages_fit_data() { page_rows(false); }
void TestPageSizes::more_pages_fit_data() { page_rows(true); }
void TestPageSizes::more_pages_fit() { pages_fit(); }

void TestPageSizes::pages_fit() {
    QFETCH(QString, key);
    QFETCH(QSize, size);
    test::TempDataRoot root;
    QimuWindow window({}, nullptr, at(root.path()));
    window.resize(size);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    fill(window, key);
    window.current_nav = key;
    window._apply_current_view();
    QVERIFY(settle());
    enter(window, key);
    QVERIFY(settle());

    QWidget* page = window.content_stack->currentWidget();
    QVERIFY(page && page != window.view_stack);
    // The page asked for no more room than the window has.
    QCOMPARE(window.size(), size);
    // The reference tray is a strip of pictures meant to scroll sideways. A pattern sheet opens
    // fitted to its pane ("适合窗口"), and fitting fits at every size: it has no sideways scroll.
    const QStringList faults = test::LayoutFaults(page).all({QStringLiteral("aiInlineReferenceScroll")});
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    if (key == PATTERN_SHEET_PAGE_KEY) {
        auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("patternSheetCanvasScroll"));
        auto* zoom = page->findChild<QComboBox*>(QStringLiteral("patternSheetZoomCombo"));
        QVERIFY(scroll && scroll->widget() && zoom);
        QCOMPARE(zoom->currentText(), QStringLiteral("适合窗口"));
        QVERIFY(!scroll->horizontalScrollBar()->isVisible());
        const QRect sheet(scroll->widget()->mapTo(scroll->viewport(), QPoint()), scroll->widget()->size());
        QVERIFY2(scroll->viewport()->rect().contains(sheet),
                 qPrintable(QStringLiteral("%1 px of sheet in %2 px").arg(sheet.width()).arg(scroll->viewport()->width())));
    }
    if (auto* center = qobject_cast<WorkflowCenter*>(page); center && center->task_table->isVisible()) {
        // Every title is shown whole.
        QTableView* table = center->task_table;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QModelIndex title = table->model()->index(row, 0);
            QVERIFY2(table->columnWidth(0) >= table->sizeHintForIndex(title).width(),
                     qPrintable(QStringLiteral("“%1” in %2 px of %3")
                                    .arg(title.data().toString())
                                    .arg(table->columnWidth(0))
                                    .arg(table->sizeHintForIndex(title).width())));
        }
    }
}

QIMU_TEST_MAIN_IN_PARTS(TestPageSizes)
#include "tst_page_sizes.moc"
