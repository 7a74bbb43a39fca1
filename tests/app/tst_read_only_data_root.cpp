#include <functional>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "core/disk_space.h"
#include "core/sqlite.h"
#include "library/ui_preferences.h"
#include "library_window_fixture.h"
#include "views/asset_list.h"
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

}  // namespace

// A data folder the user may not write: the window opens in read-only protection with a banner
// naming the folder, the library can be browsed, and nothing in the folder changes.
class TestReadOnlyDataRoot : public QObject {
    Q_OBJECT
private slots:
    void window_opens_read_only();
    void typing_where_nothing_can_be_stored_data();
    void typing_where_nothing_can_be_stored();
    void every_place_can_be_browsed_data();
    void every_place_can_be_browsed();
    void cut_off_transaction_is_shown_as_last_committed();
    void short_temporary_folder_claims_nothing();
};

namespace {

// A library of two assets (models QM-1 and QM-2) in a fresh data root.
void add_two_assets(test::LibraryFixture& fixture) {
    fixture.add("tote.png", {{"model_no", "QM-1"}});
    fixture.add("clutch.png", {{"model_no", "QM-2"}});
    fixture.repo.reset();
}

// Opens the window on `root` without the right to write there, lets `check` look at it, closes
// it, and verifies that nothing in the folder changed meanwhile.
void check_window_without_write_access(const QString& root, const std::function<void(QimuWindow&)>& check) {
    const QStringList before = test::listing(root);
    {
        test::NoWriteAccess no_write(root);
        QVERIFY2(no_write.ok(), "could not drop the right to write");
        auto window = std::make_unique<QimuWindow>(QString(), nullptr, test::at(root));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
        check(*window);
        window->close();
        window.reset();
        QCoreApplication::processEvents();
    }
    QCOMPARE(test::listing(root), before);
}

}  // namespace

void TestReadOnlyDataRoot::window_opens_read_only() {
    test::LibraryFixture fixture;
    add_two_assets(fixture);
    const QString root = fixture.root.path();
    check_window_without_write_access(root, [&](QimuWindow& window) {
        QVERIFY(!window.data_root_writable);
        QVERIFY(window.read_only);
        QVERIFY(window.read_only_banner->isVisible());
        QVERIFY2(window.read_only_banner->text().contains(QStringLiteral("数据文件夹不可写入")),
                 qPrintable(window.read_only_banner->text()));
        QVERIFY(window.read_only_banner->text().contains(QDir::toNativeSeparators(root)));
        QVERIFY(!window.library()->writable());
        QCOMPARE(test::visible_ids(window).size(), 2);
        // A change is refused with the banner's reason.
        window._create_folder();
        QVERIFY(window.statusBar()->currentMessage().contains(QStringLiteral("数据文件夹不可写入")));
    });
}

void TestReadOnlyDataRoot::typing_where_nothing_can_be_stored_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("takes_typing");
    // The quick note is kept in the data folder: typed text there would be lost without a word.
    QTest::newRow("quick note") << "quick note" << false;
    // Searching writes nothing and stays open to the user.
    QTest::newRow("search") << "search" << true;
}

void TestReadOnlyDataRoot::typing_where_nothing_can_be_stored() {
    QFETCH(QString, field);
    QFETCH(bool, takes_typing);
    test::LibraryFixture fixture;
    add_two_assets(fixture);
    const QString root = fixture.root.path();
    UiPreferences(QDir(root).filePath(QStringLiteral("ui-settings.json")))
        .set(QStringLiteral("quick_note"), QStringLiteral("周五交样"));
    check_window_without_write_access(root, [&](QimuWindow& window) {
        QLineEdit* edit = field == QLatin1String("search") ? window.search : window.quick_note_edit;
        QVERIFY(edit);
        const QString before = edit->text();
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("QM"));
        QCOMPARE(edit->text() != before, takes_typing);
        if (field == QLatin1String("quick note")) {
            QCOMPARE(edit->text(), QStringLiteral("周五交样"));
            QVERIFY(!window.quick_note_timer()->isActive());
            QVERIFY(!window.quick_note_clear_button->isEnabled());
        }
    });
}

// A library whose writer was killed inside a transaction, then made read-only: the window shows
// the last committed rows read-only and says that the cut-off changes wait for recovery, without
// a health alarm and without touching the folder.
void TestReadOnlyDataRoot::cut_off_transaction_is_shown_as_last_committed() {
    test::LibraryFixture fixture;
    add_two_assets(fixture);
    const QString root = fixture.root.path();
    QVERIFY(test::leave_hot_journal(
        QDir(root).filePath(QStringLiteral("orvane.db")),
        QStringLiteral("UPDATE inspirations SET model_no = 'CUT-OFF'; CREATE TABLE spill (x TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800)"
                       "INSERT INTO spill SELECT hex(randomblob(600)) FROM n;")));
    check_window_without_write_access(root, [](QimuWindow& window) {
        QVERIFY2(window.health_report.healthy(), qPrintable(window.health_report.summary()));
        QCOMPARE(window.health_report.pending_recovery, QStringList{QStringLiteral("orvane.db")});
        QVERIFY(window.read_only);
        QVERIFY(!window.library()->writable());
        const QString banner = window.read_only_banner->text();
        QVERIFY2(banner.contains(QStringLiteral("orvane.db 有上次未完成的修改等待恢复")), qPrintable(banner));
        const QList<qint64> ids = test::visible_ids(window);
        QCOMPARE(ids.size(), 2);
        QStringList models;
        for (const qint64 id : ids) models << window.library()->get(id)->value("model_no").toString();
        models.sort();
        QCOMPARE(models, (QStringList{"QM-1", "QM-2"}));
    });
}

// The same cut-off library, large, with too little room in the temporary folder for the copy its
// last committed state is read from: the banner says how much room the temporary folder needs,
// claims nothing about what is shown and gives no advice to restore a sound library, and the
// empty page invites no import.
void TestReadOnlyDataRoot::short_temporary_folder_claims_nothing() {
    test::LibraryFixture fixture;
    add_two_assets(fixture);
    const QString root = fixture.root.path();
    const QString library = QDir(root).filePath(QStringLiteral("orvane.db"));
    open_sqlite(library)->exec(
        "CREATE TABLE filler (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8192)"
        "INSERT INTO filler SELECT randomblob(1024) FROM n;");
    QVERIFY(test::leave_hot_journal(library, QStringLiteral("DELETE FROM filler; UPDATE inspirations SET model_no = 'CUT-OFF';")));
    set_free_disk_probe([](const QString&) { return std::optional<qint64>(5LL * 1024 * 1024); });
    check_window_without_write_access(root, [](QimuWindow& window) {
        QVERIFY(window.read_only);
        QCOMPARE(window.health_report.unread_recoveries.size(), 1);
        const QString banner = window.read_only_banner->text();
        QVERIFY2(banner.contains(QStringLiteral("读取前须在临时文件夹 %1 中复制一份，约需 ")
                                     .arg(QDir::toNativeSeparators(QDir::tempPath()))),
                 qPrintable(banner));
        QVERIFY2(!banner.contains(QStringLiteral("当前显示的是")), qPrintable(banner));
        QVERIFY2(!banner.contains(QStringLiteral("恢复最近正常备份")), qPrintable(banner));
        QCOMPARE(window.content_stack->currentIndex(), 1);
        QVERIFY2(!window.empty_state->text().contains(QStringLiteral("导入")), qPrintable(window.empty_state->text()));
    });
    set_free_disk_probe({});
}

// Whichever place the window reopens and whichever row is clicked, a data folder that may not be
// written is browsed without a write: places are remembered for the run only, and no click ends
// in an error.
void TestReadOnlyDataRoot::every_place_can_be_browsed_data() {
    QTest::addColumn<QString>("last_place");
    // For a workflow page: a text that one entry of its listing holds.
    QTest::addColumn<QString>("lists");
    for (const char* key : {"all", "uncategorized", "boards:all", "boards:trash", "files:all", "workflow:pattern-sheet",
                            "ai:analysis", "ai:image", "ai:ppt", "store:new-arrivals"}) {
        QTest::newRow(key) << QString::fromLatin1(key) << QString();
    }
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
}

void TestReadOnlyDataRoot::every_place_can_be_browsed() {
    QFETCH(QString, last_place);
    QFETCH(QString, lists);
    test::LibraryFixture fixture;
    fixture.add("tote.png", {{"model_no", "QM-1"}});
    fixture.repo->create_folder(QStringLiteral("托特"));
    fixture.repo.reset();
    const QString root = fixture.root.path();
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
    UiPreferences(QDir(root).filePath(QStringLiteral("ui-settings.json")))
        .set(QStringLiteral("last_navigation"), last_place);
    BoxWatch boxes;
    check_window_without_write_access(root, [&](QimuWindow& window) {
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

QTEST_MAIN(TestReadOnlyDataRoot)
#include "tst_read_only_data_root.moc"
