#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "library/ui_preferences.h"
#include "library_window_fixture.h"
#include "read_only_fixture.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

namespace {

// The page a place shows: its module page, or the library's views (or their empty state).
QList<QWidget*> pages_of(const QimuWindow& window, const QString& key) {
    if (key.startsWith(QStringLiteral("boards:"))) return {window.board_catalog};
    if (key.startsWith(QStringLiteral("files:"))) return {window.file_library_page};
    if (key == QLatin1String("workflow:pattern-sheet")) return {window.pattern_sheet_page};
    if (key.startsWith(QStringLiteral("workflow:"))) return {window.workflow_center};
    if (key == QLatin1String("ai:analysis")) return {window.ai_analysis_center};
    if (key == QLatin1String("ai:image")) return {window.ai_image_workbench};
    if (key == QLatin1String("ai:ppt")) return {window.ai_ppt_workbench};
    if (key == QLatin1String("store:new-arrivals")) return {window.store_radar_page};
    return {window.content_stack->widget(0), window.content_stack->widget(1)};
}

// What a workflow page lists: project names, task titles, template rows, trashed tasks or the
// home page's recent history. A window without its workflow center lists what it shows instead.
QStringList workflow_listing(const QimuWindow& window, const QString& key) {
    auto* center = qobject_cast<WorkflowCenter*>(window.workflow_center);
    if (!center) {
        QStringList shown;
        if (window.workflow_center)
            for (const QLabel* label : window.workflow_center->findChildren<QLabel*>()) shown << label->text();
        return shown;
    }
    QStringList listed;
    if (key == nav_key::WORKFLOW_PROJECTS || key == nav_key::WORKFLOW_COMPLETED) {
        for (const WorkflowRow& project : center->pattern_progress->current_projects)
            listed << project.value(QStringLiteral("project_name")).toString();
    } else if (key == nav_key::WORKFLOW_HOME) {
        for (int i = 0; i < center->dashboard->history_list->count(); ++i)
            listed << center->dashboard->history_list->item(i)->text();
    } else if (key == nav_key::WORKFLOW_TEMPLATES) {
        for (int i = 0; i < center->template_list->count(); ++i) listed << center->template_list->item(i)->text();
    } else if (key == nav_key::WORKFLOW_TRASH) {
        for (int i = 0; i < center->trash_task_list->topLevelItemCount(); ++i)
            listed << center->trash_task_list->topLevelItem(i)->text(0);
    } else {
        for (const WorkflowRow& task : center->task_model->rows())
            listed << task.value(QStringLiteral("title")).toString();
    }
    return listed;
}

// Closes and counts every modal box that comes up while it lives.
class BoxWatch {
public:
    BoxWatch() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                const auto* box = qobject_cast<QMessageBox*>(modal);
                seen << modal->windowTitle() + QStringLiteral(": ") + (box ? box->text() : QString());
                modal->close();
            }
        });
        timer_.start();
    }
    QStringList seen;

private:
    QTimer timer_;
};

// Copies the files and folders under `from` into the folder `to`.
bool copy_folder(const QString& from, const QString& to) {
    const QDir source(from);
    for (QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        const QString target = QDir(to).filePath(source.relativeFilePath(path));
        if (it.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(path, target)) return false;
    }
    return true;
}

}  // namespace

// A data folder the user may not write, reopened on each place in turn: the library's, the
// boards', the files', the AI pages and the store radar, or (built with QIMU_WORKFLOW_PLACES) the
// workflow's. The two halves are two programs, each well inside its time-out.
class TestReadOnlyPlaces : public QObject {
    Q_OBJECT

    // The data folder every row starts from, copied for each: a window and stores are built once.
    test::LibraryFixture prepared_;

private slots:
    void initTestCase();
    void every_place_can_be_browsed_data();
    void every_place_can_be_browsed();
};

void TestReadOnlyPlaces::initTestCase() {
    prepared_.add("tote.png", {{"model_no", "QM-1"}});
    prepared_.repo->create_folder(QStringLiteral("托特"));
    prepared_.repo.reset();
    const QString root = prepared_.root.path();
    {
        // Every module's store exists, as after any earlier run.
        QimuWindow first_run(QString(), nullptr, test::at(root));
        first_run.close();
    }
    {
        DesignWorkflowRepository workflow(QDir(root).filePath(QStringLiteral("design_workflow.db")));
        workflow.create_project({{"project_name", "托特打板"}});
        workflow.change_pattern_stage(workflow.create_project({{"project_name", "完成款"}}),
                                      QStringLiteral("completed_main"));
        workflow.create_task({{"title", "回电工厂"}, {"due_date", QDate::currentDate().toString(Qt::ISODate)}});
        workflow.create_task({{"title", "补样"}, {"due_date", "2020-01-01"}});
        workflow.trash_task(workflow.create_task({{"title", "旧任务"}}));
    }
}

// Whichever place the window reopens and whichever row is clicked, a data folder that may not be
// written is browsed without a write: places are remembered for the run only, and no click ends
// in an error.
void TestReadOnlyPlaces::every_place_can_be_browsed_data() {
    QTest::addColumn<QString>("last_place");
    // For a workflow page: a text that one entry of its listing holds.
    QTest::addColumn<QString>("lists");
#if QIMU_WORKFLOW_PLACES
    QTest::newRow("workflow:projects") << "workflow:projects"
                                       << "托特打板";
    QTest::newRow("workflow:home") << "workflow:home"
                                   << "托特打板";
    QTest::newRow("workflow:tasks") << "workflow:tasks"
                                    << "回电工厂";
    QTest::newRow("workflow:today") << "workflow:today"
                                    << "回电工厂";
    QTest::newRow("workflow:week") << "workflow:week"
                                   << "回电工厂";
    QTest::newRow("workflow:overdue") << "workflow:overdue"
                                      << "补样";
    QTest::newRow("workflow:completed") << "workflow:completed"
                                        << "完成款";
    QTest::newRow("workflow:templates") << "workflow:templates"
                                        << "内置 · ";
    QTest::newRow("workflow:trash") << "workflow:trash"
                                    << "旧任务";
#else
    for (const char* key : {"all", "uncategorized", "boards:all", "boards:trash", "files:all", "workflow:pattern-sheet",
                            "ai:analysis", "ai:image", "ai:ppt", "store:new-arrivals"}) {
        QTest::newRow(key) << QString::fromLatin1(key) << QString();
    }
#endif
}

void TestReadOnlyPlaces::every_place_can_be_browsed() {
    QFETCH(QString, last_place);
    QFETCH(QString, lists);
    test::TempDataRoot copy;
    const QString root = copy.path();
    QVERIFY(copy_folder(prepared_.root.path(), root));
    UiPreferences(QDir(root).filePath(QStringLiteral("ui-settings.json")))
        .set(QStringLiteral("last_navigation"), last_place);
    BoxWatch boxes;
    test::check_window_without_write_access(root, [&](QimuWindow& window) {
        QVERIFY(window.read_only);
        QCOMPARE(window.current_nav, last_place);
        QVERIFY(pages_of(window, last_place).contains(window.content_stack->currentWidget()));
        if (!lists.isEmpty()) {
            // The page lists the stored data under the read-only banner, not an error in its place.
            const QStringList listed = workflow_listing(window, last_place);
            QVERIFY2(!listed.filter(lists).isEmpty(), qPrintable(listed.join(QLatin1Char('|'))));
            auto* center = qobject_cast<WorkflowCenter*>(window.workflow_center);
            QVERIFY(center->banner->isVisible());
            QVERIFY(!center->repository->writable());
        }

        // By key: a click may rebuild the tree.
        QStringList keys;
        for (QTreeWidgetItemIterator it(window.nav_tree); *it; ++it) {
            const QString kind = (*it)->data(0, NAV_KIND_ROLE).toString();
            if (kind == nav_kind::SECTION || kind.startsWith(QStringLiteral("bookmark")) || kind == nav_kind::GAME)
                continue;
            keys << (*it)->data(0, NAV_KEY_ROLE).toString();
        }
        keys.removeAll(QString());
        int visited = 0;
        for (const QString& key : keys) {
            QTreeWidgetItem* row = window._find_navigation_item(key);
            QVERIFY2(row, qPrintable(key));
            const QString kind = row->data(0, NAV_KIND_ROLE).toString();
            // These two fold and unfold, and remember it.
            const bool folds = kind == nav_kind::BOARD_ROOT || kind == nav_kind::WORKFLOW_ROOT;
            window.statusBar()->clearMessage();
            window.nav_tree->setCurrentItem(row);
            window._navigation_item_clicked(row, 0);
            QCoreApplication::processEvents();
            const QString status = window.statusBar()->currentMessage();
            QVERIFY2(!status.contains(QStringLiteral("无法写入")) && !status.contains(QStringLiteral("失败")),
                     qPrintable(key + QStringLiteral(": ") + status));
            if (folds) continue;
            QVERIFY2(window.current_nav == key, qPrintable(key + QStringLiteral(" shows ") + window.current_nav));
            QVERIFY2(pages_of(window, key).contains(window.content_stack->currentWidget()), qPrintable(key));
            ++visited;
        }
        QVERIFY(visited >= 20);
        QVERIFY2(boxes.seen.isEmpty(), qPrintable(boxes.seen.join(QLatin1Char('\n'))));
    });
}

QTEST_MAIN(TestReadOnlyPlaces)
#include "tst_read_only_places.moc"
