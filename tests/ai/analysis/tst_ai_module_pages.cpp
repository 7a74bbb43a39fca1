/*
 * Runs the analysis pages against a provider whose calls can be counted, held back or made to
 * fail. A test fills the inputs, starts a run, lets the event loop turn until the worker reaches
 * the provider, and then cancels, edits, locks or deletes the page before releasing the answer.
 * This pins down which answers a page accepts and when its report counts as stale. Tests that
 * leave a worker behind release the gate, wait for the thread pool and drain the event queue, in
 * that order, before their last checks.
 */
#include <atomic>
#include <mutex>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "ai/analysis/analysis_forms.h"
#include "analysis_deck_fixtures.h"
#include "test_support.h"

using namespace qimu;
using namespace qimu::deck_test;

namespace {

// Counts calls; a gated call waits until the test releases it.
class CountingProvider : public AnalysisProvider {
public:
    // The id can be chosen so that a test can swap in a provider which the page sees as a
    // different one.
    explicit CountingProvider(QString id = QStringLiteral("local-mock")) : id_(std::move(id)) {}
    QString provider_id() const override { return id_; }
    AnalysisReport analyze(const AnalysisRequest& request) override {
        // Counted before the gate, so a test that waits for the count knows the worker has entered
        // the call. The fail flag is read after the gate, which means the outcome can still be set
        // while the call is held.
        ++calls;
        if (gated) gate.acquire();
        if (fail) throw AnalysisError(QStringLiteral("服务不可用"));
        return LocalMockAnalysisProvider().analyze(request);
    }
    // The counter and the flags are atomic because the test thread and pool workers use them at
    // the same time.
    std::atomic<int> calls{0};
    std::atomic<bool> gated{false};
    std::atomic<bool> fail{false};
    // Starts without permits, so each gated call needs one release of its own; a missing release
    // leaves its worker blocked.
    QSemaphore gate;

private:
    QString id_;
};

}  // namespace

class TestModulePages : public QObject {
    Q_OBJECT
private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        png_ = write_png(dir_->filePath("a.png"));
        png2_ = write_png(dir_->filePath("b.png"));
        png3_ = write_png(dir_->filePath("c.png"));
    }

    // Without an image the start is refused and the status names the input that lacks one. With an
    // image the first start wins, and the second is refused while the run is under way.
    void double_start_makes_one_worker() {
        auto provider = std::make_shared<CountingProvider>();
        BrandDNAAnalysisForm page(provider);
        QVERIFY(!page.run_button()->isEnabled());
        QVERIFY(!page.start_analysis());
        QCOMPARE(page.form_status(), QStringLiteral("请为“品牌截图”添加 1 张图片。"));
        page.required_images()->add_paths({png_});
        QVERIFY(page.run_button()->isEnabled());
        QVERIFY(page.start_analysis());
        QVERIFY(!page.start_analysis());
        QCOMPARE(page.form_status(), QStringLiteral("分析正在进行，请勿重复提交。"));
        // Turns the event loop until the run ends, so a second worker would have shown up in the
        // count.
        QTRY_VERIFY(!page.is_running());
        QCOMPARE(provider->calls.load(), 1);
        QVERIFY(page.report().has_value());
        QCOMPARE(page.form_status(), QStringLiteral("分析完成。"));
    }

    void cancel_in_delay_never_calls_provider() {
        auto provider = std::make_shared<CountingProvider>();
        HotProductDNAAnalysisForm page(provider);
        page.required_images()->add_paths({png_});
        QVERIFY(page.start_analysis());
        // No event loop has run since the start, so the run is still in its delay and has not
        // reached the provider.
        QVERIFY(page.cancel_analysis());
        QCOMPARE(page.form_status(), QStringLiteral("请求已取消。"));
        QCOMPARE(page.result_panel()->state_text(), QStringLiteral("分析失败：请求已取消"));
        // Waits 100 ms past the delay: a start that was still pending would have called the
        // provider by then.
        QTest::qWait(BaseAnalysisModulePage::analysis_delay_ms + 100);
        QCOMPARE(provider->calls.load(), 0);
        // With the run gone there is nothing left to cancel, so the call returns false.
        QVERIFY(!page.cancel_analysis());
    }

    void old_answer_after_cancel_is_dropped() {
        auto provider = std::make_shared<CountingProvider>();
        provider->gated = true;
        BrandDNAAnalysisForm page(provider);
        QSignalSpy finished(&page, &BaseAnalysisModulePage::analysis_finished);
        page.required_images()->add_paths({png_});
        QVERIFY(page.start_analysis());
        // The first worker has to be held inside the provider before the cancel; earlier, the
        // cancel would merely stop the delay, as in the test above.
        QTRY_COMPARE(provider->calls.load(), 1);
        QVERIFY(page.cancel_analysis());
        QVERIFY(page.start_analysis());
        QTRY_COMPARE(provider->calls.load(), 2);
        // Either waiting worker may take the first permit, so the old answer can come before or
        // after the new one. Exactly one finished signal is right in both orders.
        provider->gate.release(1);  // one of the two answers
        provider->gate.release(1);
        QTRY_COMPARE(finished.size(), 1);
        // Waiting for the pool makes sure both workers have returned, and draining then delivers
        // what they queued, so an accepted old answer would show up as a second signal.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
        QVERIFY(test::drain_events());
        QCOMPARE(finished.size(), 1);
        QVERIFY(!page.is_running());
    }

    void staleness() {
        auto provider = std::make_shared<CountingProvider>();
        BrandDNAAnalysisForm page(provider);
        page.required_images()->add_paths({png_});
        QVERIFY(page.start_analysis());
        QTRY_VERIFY(page.report().has_value() && !page.is_running());
        auto* name = page.findChild<QLineEdit*>(QStringLiteral("aiAnalysisBrandName"));
        QSignalSpy stale(&page, &BaseAnalysisModulePage::report_stale_changed);
        // Blanks count as an empty name, so the inputs still match the report and no signal is
        // sent.
        name->setText(QStringLiteral("   "));
        QVERIFY(!page.report_is_stale());
        name->setText(QStringLiteral("露白"));
        QVERIFY(page.report_is_stale());
        QCOMPARE(page.form_status(), QStringLiteral("输入条件已变化，请重新分析。"));
        // Going back to the inputs the report was made from makes it current again. Staleness is a
        // comparison with those inputs, not a flag that an edit sets for good.
        name->setText(QString());
        QVERIFY(!page.report_is_stale());
        // One signal for turning stale and one for turning current; the edit to blanks sent none.
        QCOMPARE(stale.size(), 2);
        page.configure_execution(provider, QStringLiteral(" Pro "));
        QVERIFY(page.report_is_stale());
        // The report was made without naming a mode, and "fast" matches it, so this brings the
        // report back to current.
        page.configure_execution(provider, QStringLiteral("fast"));
        QVERIFY(!page.report_is_stale());
        page.configure_execution(provider, QStringLiteral("fast"), true);  // search counts on trend only
        QVERIFY(!page.report_is_stale());
        // The new object has another provider id, which is enough to make the report stale, with a
        // status text of its own.
        page.configure_execution(std::make_shared<CountingProvider>(QStringLiteral("gemini")));
        QVERIFY(page.report_is_stale());
        QCOMPARE(page.form_status(), QStringLiteral("Provider 已变化；旧报告仍可查看，请重新分析。"));
    }

    void failure_after_edit_ends_stale() {
        auto provider = std::make_shared<CountingProvider>();
        BrandDNAAnalysisForm page(provider);
        page.required_images()->add_paths({png_});
        QVERIFY(page.start_analysis());
        QTRY_VERIFY(page.report().has_value() && !page.is_running());
        // Set between two runs: the first succeeded and left a report, the second will be held at
        // the gate and then fail.
        provider->fail = true;
        provider->gated = true;
        QVERIFY(page.start_analysis());
        QTRY_COMPARE(provider->calls.load(), 2);
        // The edit falls while the run is held, so the old report is already out of date when the
        // failure arrives. The panel must end on the stale text, not on the failure.
        page.findChild<QLineEdit*>(QStringLiteral("aiAnalysisBrandFocus"))->setText(QStringLiteral("价格带"));
        provider->gate.release();
        QTRY_VERIFY(!page.is_running());
        QVERIFY(page.report_is_stale());
        QCOMPARE(page.result_panel()->state_text(), QStringLiteral("输入条件已变化，请重新分析。"));
    }

    void read_only_abort_and_clear_refusals() {
        auto provider = std::make_shared<CountingProvider>();
        provider->gated = true;
        BrandDNAAnalysisForm page(provider);
        page.required_images()->add_paths({png_});
        QVERIFY(page.start_analysis());
        QVERIFY(!page.clear());
        QCOMPARE(page.form_status(), QStringLiteral("分析进行中，暂时不能清空。"));
        // Ensures that the permission change meets a call already inside the provider.
        QTRY_COMPARE(provider->calls.load(), 1);
        page.set_read_only(true);
        QCOMPARE(page.form_status(), QStringLiteral("权限已变化，本次分析已停止。"));
        QVERIFY(!page.is_running());
        QVERIFY(!page.input_panel()->isEnabled());
        // Every refusal under read-only has its own text, and it replaces the one for a running
        // analysis.
        QVERIFY(!page.clear());
        QCOMPARE(page.form_status(), QStringLiteral("当前权限不允许修改分析内容。"));
        QVERIFY(!page.start_analysis());
        QCOMPARE(page.form_status(), QStringLiteral("当前权限不允许执行 AI 分析。"));
        provider->gate.release();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
        QVERIFY(test::drain_events());
        // The provider did answer after the stop, but that answer must not become a report.
        QVERIFY(!page.report().has_value());
        page.set_read_only(false);
        QVERIFY(page.clear());
        QCOMPARE(page.required_images()->count(), 0);
        QVERIFY(!page.run_button()->isEnabled());
    }

    void responsive_columns_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::newRow("899") << 899 << 1;
        QTest::newRow("900") << 900 << 2;
    }
    void responsive_columns() {
        QFETCH(int, width);
        QFETCH(int, columns);
        BrandDNAAnalysisForm page(std::make_shared<CountingProvider>());
        page.show();
        // The column rule looks at the viewport, so the difference between page and viewport width
        // is added back. For 900 with 2 pixels of frame, the page would be made 902 wide.
        page.resize(width + (page.width() - page.viewport()->width()), 800);
        QTRY_COMPARE(page.viewport()->width(), width);
        QCOMPARE(page.column_count(), columns);
    }

    void trend_form() {
        auto provider = std::make_shared<CountingProvider>();
        TrendAnalysisForm page(provider);
        QSignalSpy changed(&page, &BaseAnalysisModulePage::input_conditions_changed);
        // Blanks and letter case are ignored. The result is the mode the form already has, so no
        // change is signalled.
        QVERIFY(page.set_analysis_mode(QStringLiteral(" MARKET ")));
        QCOMPARE(changed.size(), 0);
        QVERIFY(!page.set_analysis_mode(QStringLiteral("weekly")));
        // With every box unchecked there is nothing selected to run, while the button for all
        // dimensions does not depend on the boxes.
        for (const auto& [key, label] : TREND_DIMENSIONS) page.dimension_box(key)->setChecked(false);
        QVERIFY(!page.analyze_selected_button()->isEnabled());
        QVERIFY(page.analyze_all_button()->isEnabled());
        // The Chinese label is accepted as a mode as well as the key; the request below carries
        // the key "forecast".
        QVERIFY(page.set_analysis_mode(QStringLiteral("趋势预测")));
        // This entry opens the custom season row, and as long as its text is empty even the run
        // over all dimensions is blocked.
        page.season_box()->setCurrentIndex(3);
        QVERIFY(!page.analyze_all_button()->isEnabled());
        QVERIFY(page.custom_row()->isVisibleTo(&page));
        page.custom_season_edit()->setText(QStringLiteral(" 2028 春夏 "));
        QVERIFY(page.analyze_all_button()->isEnabled());
        QCOMPARE(page.target_season(), QStringLiteral("2028 春夏"));
        // Selects all four dimensions again, although the boxes were cleared above.
        QVERIFY(page.start_all_analysis());
        QCOMPARE(page.selected_dimensions().size(), 4);
        // Refers to the request held by the page, so it is read here, before the next start
        // replaces that request.
        const AnalysisRequest& r = *page.last_request();
        QCOMPARE(r.text_input("target_season"), QStringLiteral("2028 春夏"));
        // A forecast sends the target season and leaves the time range empty; the market run
        // further down sends a time range.
        QCOMPARE(r.text_input("time_range"), QString());
        QCOMPARE(r.selection("analysis_mode").value(), QStringList{"forecast"});
        QTRY_VERIFY(!page.is_running());
        QVERIFY(page.set_analysis_mode(QStringLiteral("market")));
        QVERIFY(page.report_is_stale());
        QVERIFY(!page.custom_row()->isVisibleTo(&page));
        QStringList twelve;
        // Thirteen files are offered, one over the limit, and the input takes twelve.
        for (int i = 0; i < 13; ++i) twelve << write_png(dir_->filePath(QStringLiteral("t%1.png").arg(i)));
        QCOMPARE(page.reference_images()->add_paths(twelve).size(), 12);
        page.cancel_analysis();
        QVERIFY(page.start_analysis());
        QCOMPARE(page.last_request()->text_input("time_range"), QStringLiteral("近6个月"));
        QCOMPARE(page.last_request()->image_paths().size(), 12);
        QTRY_VERIFY(!page.is_running());
    }

    void selling_point_image_order() {
        SellingPointAnalysisForm page(std::make_shared<CountingProvider>());
        // The scene images go in first, yet the request must list the required image ahead of
        // them: the order follows the role of the inputs, not the time of adding.
        page.scene_images()->add_paths({png2_, png3_});
        QVERIFY(!page.run_button()->isEnabled());
        page.required_images()->add_paths({png_});
        QVERIFY(page.start_analysis());
        QCOMPARE(page.last_request()->image_paths(),
                 (QStringList{QFileInfo(png_).canonicalFilePath(), QFileInfo(png2_).canonicalFilePath(),
                              QFileInfo(png3_).canonicalFilePath()}));
        QTRY_VERIFY(!page.is_running());
    }

    void page_destroyed_while_worker_runs() {
        auto provider = std::make_shared<CountingProvider>();
        provider->gated = true;
        {
            auto* page = new BrandDNAAnalysisForm(provider);
            page->required_images()->add_paths({png_});
            QVERIFY(page->start_analysis());
            // The worker must be inside the provider when the page is deleted, so that its answer
            // comes back to a page that no longer exists.
            QTRY_COMPARE(provider->calls.load(), 1);
            delete page;
        }
        provider->gate.release();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
        QVERIFY(test::drain_events());  // a queued answer, if any, lands here
        QCOMPARE(provider->calls.load(), 1);
    }

private:
    // A pointer lets init replace the folder for each test, which a plain QTemporaryDir member
    // would not allow.
    std::unique_ptr<QTemporaryDir> dir_;
    QString png_, png2_, png3_;
};

QTEST_MAIN(TestModulePages)
#include "tst_ai_module_pages.moc"
