#include <QLabel>
#include <QStackedWidget>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QThreadPool>
#include <QTreeWidget>

#include <atomic>

#include "ai/analysis/analysis_center.h"
#include "ai/analysis/analysis_forms.h"
#include "app/main_window.h"
#include "library_window_fixture.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

// Holds every run until its token is cancelled.
class BlockingProvider : public AnalysisProvider {
public:
    QString provider_id() const override { return QStringLiteral("local-mock"); }
    AnalysisReport analyze(const AnalysisRequest& request) override {
        started = true;
        const auto token = request.cancellation_token();
        while (!token || !token->is_cancelled()) QThread::msleep(5);
        saw_cancel = true;
        token->raise_if_cancelled();
        throw AnalysisError(QStringLiteral("已取消"));
    }
    std::atomic<bool> started{false};
    std::atomic<bool> saw_cancel{false};
};

}  // namespace

class TestMainWindowAi : public QObject {
    Q_OBJECT
private slots:
    void tree_row_opens_the_center();
    void closing_during_a_run();
};

void TestMainWindowAi::tree_row_opens_the_center() {
    test::LibraryFixture lib;
    auto w = lib.open();
    QTreeWidgetItem* row = w->_find_navigation_item(nav_key::AI_ANALYSIS);
    QVERIFY(row);
    QCOMPARE(row->text(0), QStringLiteral("AI分析"));
    QVERIFY(row->parent());
    QCOMPARE(row->parent()->text(0), QStringLiteral("AI创作中心"));
    QCOMPARE(row->parent()->indexOfChild(row), 0);

    w->nav_tree->setCurrentItem(row);
    w->_open_ai_analysis_center();
    auto* center = qobject_cast<AIAnalysisCenter*>(w->ai_analysis_center);
    QVERIFY(center);
    QCOMPARE(w->content_stack->currentWidget(), center);
    QCOMPARE(w->collection_title->text(), QStringLiteral("AI分析"));
    QCOMPARE(w->collection_count->text(), QStringLiteral("本地演示"));
    QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("AI分析中心已打开（本地演示，不连接外部 API）"));

    // Messages of the page reach the status bar.
    center->open_module(QStringLiteral("trend"));
    emit center->status_message(QStringLiteral("已切换到本地演示。"));
    QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("已切换到本地演示。"));
}

void TestMainWindowAi::closing_during_a_run() {
    test::LibraryFixture lib;
    auto w = lib.open();
    auto* center = qobject_cast<AIAnalysisCenter*>(w->ai_analysis_center);
    QVERIFY(center);
    auto provider = std::make_shared<BlockingProvider>();
    auto* page = qobject_cast<TrendAnalysisForm*>(center->module_page(QStringLiteral("trend")));
    QVERIFY(page);
    page->configure_execution(provider, QStringLiteral("fast"), false, 120,
                              [] { return std::make_pair(true, QString()); });
    QSignalSpy finished(page, &BaseAnalysisModulePage::analysis_finished);
    QSignalSpy failed(page, &BaseAnalysisModulePage::analysis_failed);
    QVERIFY(page->start_all_analysis());
    QVERIFY(QTest::qWaitFor([&] { return provider->started.load(); }, 10000));

    QVERIFY(w->close());
    QVERIFY(provider->saw_cancel.load());  // the close waited for the worker to see its cancel
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 0);
    QCOMPARE(failed.size(), 0);
    QVERIFY(!page->report().has_value());
}

QTEST_MAIN(TestMainWindowAi)
#include "tst_main_window_ai.moc"
