/*
 * Drives an AnalysisResultPanel through its public calls and checks what it reports back: the
 * state line, button states, signals, saved files, clipboard text and child widgets. Most tests
 * build a report from demo_report, sometimes after editing its fields, hand it to set_report and
 * then act on the panel. Outside effects are replaced where a test needs control: a url_opener
 * records links, export_deck can throw, and a fault hook makes an atomic write fail. Work that the
 * panel finishes in later event loop turns is awaited through its settled signals, so those spies
 * are created before set_report is called.
 */
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "ai/analysis/analysis_image_input.h"
#include "ai/analysis/analysis_result_panel.h"
#include "analysis_deck_fixtures.h"
#include "core/atomic_file.h"
#include "test_support.h"

using namespace qimu;
using namespace qimu::deck_test;

namespace {

// Builds a non-demo trend report whose only sources are the given URLs. Fields are edited on a
// copy taken from a demo report, so everything else stays valid. The id and title come from the
// position (the first URL gets id "0" and title "t0"), and the domain is fixed, so the URL is the
// only thing that decides how a link behaves.
AnalysisReport report_with_sources(const QStringList& urls) {
    AnalysisReportFields f = demo_report(MODULE_TREND).fields();
    f.is_mock = false;
    f.provider_id = QStringLiteral("gemini");
    f.grounding_sources.clear();
    for (int i = 0; i < urls.size(); ++i)
        f.grounding_sources.emplace_back(AnalysisGroundingSource({.source_id = QString::number(i),
                                                                  .title = QStringLiteral("t%1").arg(i),
                                                                  .domain = QStringLiteral("example.org"),
                                                                  .url = urls[i]}));
    return AnalysisReport(f);
}

// Collects label texts from the report's scroll area in child order. findChildren is recursive and
// also returns hidden widgets, so labels of a replaced report would still show up here until they
// are really deleted.
QStringList report_label_texts(const AnalysisResultPanel& panel) {
    QStringList texts;
    for (const QLabel* label : panel.report_scroll()->widget()->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

}  // namespace

// Qt Test runs the private slots in declaration order, and a slot named with the suffix _data
// supplies the rows for the slot of the same name. Each test makes its own panel, so no panel
// state passes from one to the next.
class TestResultPanel : public QObject {
    Q_OBJECT
private slots:
    // Walks one panel through its whole life in order: empty, loading, done, loading again, error,
    // abort, stale, fresh, cleared. Each step relies on the state left by the one before, so the
    // steps can't be reordered freely.
    void states() {
        AnalysisResultPanel panel(MODULE_BRAND);
        QCOMPARE(panel.state_text(), QStringLiteral("尚未生成分析报告"));
        QVERIFY(!panel.copy_button()->isEnabled());
        panel.show_loading();
        QCOMPARE(panel.state_text(), QStringLiteral("正在生成深度分析报告……"));
        const AnalysisReport r = demo_report(MODULE_BRAND);
        panel.set_report(r);
        const QString done = QStringLiteral("分析完成 · 共 %1 个结果章节").arg(r.sections().size());
        QCOMPARE(panel.state_text(), done);
        QVERIFY(panel.copy_button()->isEnabled() && panel.save_button()->isEnabled() &&
                panel.pptx_button()->isEnabled());
        // Loading over an existing report disables the actions but keeps the report. That is why a
        // later error can enable copying again: the old report is still there to copy.
        panel.show_loading();
        QVERIFY(!panel.copy_button()->isEnabled() && !panel.pptx_button()->isEnabled());
        QVERIFY(panel.report().has_value());
        panel.show_error(QStringLiteral("超时"));
        QCOMPARE(panel.state_text(), QStringLiteral("分析失败：超时"));
        QVERIFY(panel.copy_button()->isEnabled());
        // The abort text is passed without a full stop, because the panel appends its own clause
        // saying that the previous report, with its section count, was kept.
        panel.abort_loading(QStringLiteral("权限已变化，本次分析结果未保存"));
        QCOMPARE(panel.state_text(),
                 QStringLiteral("权限已变化，本次分析结果未保存；已保留上一次报告（%1 个结果章节）。")
                     .arg(r.sections().size()));
        QSignalSpy stale(&panel, &AnalysisResultPanel::stale_changed);
        panel.set_stale(true);
        // Repeating the same value must not emit again, so two calls give one signal.
        panel.set_stale(true);
        QCOMPARE(stale.size(), 1);
        QCOMPARE(panel.state_text(), QStringLiteral("输入条件已变化，请重新分析。"));
        QVERIFY(!panel.copy_button()->isEnabled());
        QVERIFY(!panel.copy_report());
        // Dropping the stale mark brings back the exact "done" text, and this change is the second
        // stale_changed signal.
        panel.set_stale(false);
        QCOMPARE(panel.state_text(), done);
        panel.clear_report();
        QCOMPARE(panel.state_text(), QStringLiteral("尚未生成分析报告"));
        // With no report there is nothing to go stale: the flag stays false and the count stays at
        // 2, one for true and one for false.
        panel.set_stale(true);
        QCOMPARE(stale.size(), 2);
        QVERIFY(!panel.is_stale());
    }

    // What a demo report shows, saves and copies reads as plain Chinese once "Mock" is replaced.
    void demo_wording_reads_cleanly_data() {
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("mode");
        QTest::newRow("trend market") << MODULE_TREND << "market";
        QTest::newRow("trend forecast") << MODULE_TREND << "forecast";
        QTest::newRow("brand") << MODULE_BRAND << "";
        QTest::newRow("hot product") << MODULE_HOT_PRODUCT << "";
        QTest::newRow("selling points") << MODULE_SELLING_POINTS << "";
    }

    void demo_wording_reads_cleanly() {
        QFETCH(QString, module);
        QFETCH(QString, mode);
        // An empty mode takes the module's default demo report; otherwise the mode is passed as
        // the analysis_type selection, as with "forecast" for the trend module.
        const AnalysisReport report =
            mode.isEmpty() ? demo_report(module) : demo_report(module, {}, {{"analysis_type", {mode}}});
        AnalysisResultPanel panel(module);
        panel.set_report(report);
        // The panel is never shown, so all its cards are built inside set_report and the labels
        // can be read right away.
        QStringList shown = report_label_texts(panel);
        shown << report.render_text() << report.render_markdown();
        // Matches the demo wording when it is doubled or stuck to a Latin letter, and a heading of
        // two or more Han characters plus a full-width colon that directly repeats itself, such as
        // "结论：结论：".
        static const QRegularExpression garbled(
            QStringLiteral(R"(本地\s*本地演示|本地演示\s*演示|[A-Za-z]本地演示|本地演示[A-Za-z]|(\p{Han}{2,}：)\1)"));
        for (const QString& text : shown) {
            for (const QString& line : text.split(u'\n')) {
                const auto match = garbled.match(line);
                QVERIFY2(!match.hasMatch(), qPrintable(match.captured() + "  in  " + line));
            }
        }
    }

    // The two outputs differ on purpose: the copied text keeps the report's own words, while the
    // labels show "Mock" replaced, even for a report that isn't a demo.
    void copy_keeps_mock_in_text_of_non_demo() {
        AnalysisResultPanel panel(MODULE_HOT_PRODUCT);
        QSignalSpy status(&panel, &AnalysisResultPanel::status_message);
        QVERIFY(!panel.copy_report());
        QCOMPARE(status.last().first().toString(), QStringLiteral("当前没有可复制的报告。"));
        AnalysisReportFields f = demo_report(MODULE_HOT_PRODUCT).fields();
        f.is_mock = false;
        f.provider_id = QStringLiteral("commercial-cloud");
        f.report_title = QStringLiteral("Mock 标题");
        panel.set_report(AnalysisReport(f));
        QVERIFY(panel.copy_report());
        QCOMPARE(status.last().first().toString(), QStringLiteral("已复制纯文本报告。"));
        QVERIFY(QApplication::clipboard()->text().contains(QStringLiteral("Mock 标题")));
        bool found_label = false, found_mock = false, found_heading = false;
        // Searches the whole panel instead of just the report area. The flags add up over all
        // labels, because found_mock can only be trusted once each one has been looked at.
        for (QLabel* label : panel.findChildren<QLabel*>()) {
            found_label = found_label || label->text() == QStringLiteral("本地演示 标题");
            found_mock = found_mock || label->text().contains(QStringLiteral("Mock"));
            found_heading = found_heading || label->text() == QStringLiteral("爆款潜力评分 · 栖木商业 AI Gateway 分析");
        }
        QVERIFY(found_label);
        QVERIFY(!found_mock);
        QVERIFY(found_heading);
    }

    // The rows fix how the final name is chosen: an unknown suffix is kept and ".md" added, a name
    // without suffix follows the filter, and a recognised suffix wins over the filter whatever its
    // case.
    void save_paths_data() {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("expected");
        QTest::newRow("doc gets md") << "r.doc"
                                     << ""
                                     << "r.doc.md";
        QTest::newRow("txt filter") << "r"
                                    << "TXT 文本 (*.txt)"
                                    << "r.txt";
        QTest::newRow("markdown kept") << "r.markdown"
                                       << "TXT 文本 (*.txt)"
                                       << "r.markdown";
        QTest::newRow("upper MD kept") << "r.MD"
                                       << ""
                                       << "r.MD";
    }
    void save_paths() {
        QFETCH(QString, given);
        QFETCH(QString, filter);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        AnalysisResultPanel panel(MODULE_TREND);
        const AnalysisReport r = demo_report(MODULE_TREND);
        panel.set_report(r);
        const auto saved = panel.save_report(dir.filePath(given), filter);
        QVERIFY(saved);
        QCOMPARE(*saved, dir.filePath(expected));
        // The format follows the final suffix, not the filter: "r.markdown" saved under the TXT
        // filter still holds Markdown.
        const QByteArray bytes = test::read_file(*saved);
        const bool plain = expected.endsWith(".txt");
        QCOMPARE(QString::fromUtf8(bytes), plain ? r.render_text() : r.render_markdown());
        // Checked on the raw bytes because QString::fromUtf8 drops a leading byte order mark, so
        // the comparison above would pass with or without one.
        QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
    }

    void failed_save_keeps_old_file() {
        QTemporaryDir dir;
        const QString target = dir.filePath("r.md");
        test::write_file(target, "old");
        AnalysisResultPanel panel(MODULE_TREND);
        panel.set_report(demo_report(MODULE_TREND));
        QSignalSpy status(&panel, &AnalysisResultPanel::status_message);
        // Makes the write fail at the rename stage, after the new content has been prepared but
        // before it replaces the target.
        set_atomic_write_fault_hook([](AtomicWriteStage s) { return s == AtomicWriteStage::Rename; });
        const auto saved = panel.save_report(target);
        // Cleared before any check, since a failing QVERIFY returns from the function at once and
        // would leave the hook installed for the tests that follow.
        set_atomic_write_fault_hook({});
        QVERIFY(!saved);
        QVERIFY(status.last().first().toString().startsWith(QStringLiteral("保存报告失败：")));
        QCOMPARE(test::read_file(target), QByteArray("old"));
        // Hidden files are counted too, so a leftover temporary file would raise the count above
        // the one original file.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    // The third constructor argument makes the panel read-only. Saving is refused both at the
    // button and in save_report itself, while copying and PPTX export stay available.
    void read_only_refuses_saving_only() {
        QTemporaryDir dir;
        AnalysisResultPanel panel(MODULE_TREND, nullptr, true);
        panel.set_report(demo_report(MODULE_TREND));
        QSignalSpy status(&panel, &AnalysisResultPanel::status_message);
        QVERIFY(!panel.save_button()->isEnabled());
        QVERIFY(!panel.save_report(dir.filePath("r.md")));
        QCOMPARE(status.last().first().toString(), QStringLiteral("当前权限不允许保存分析报告。"));
        QVERIFY(panel.copy_report());
        QVERIFY(panel.pptx_button()->isEnabled());
    }

    void export_to_txt_path_writes_pptx() {
        QTemporaryDir dir;
        AnalysisResultPanel panel(MODULE_HOT_PRODUCT);
        panel.set_report(demo_report(MODULE_HOT_PRODUCT));
        QSignalSpy finished(&panel, &AnalysisResultPanel::pptx_export_finished);
        // Here the wrong suffix is replaced, giving "deck.pptx", whereas save_report keeps an
        // unknown suffix and appends its own.
        const auto written = panel.export_pptx(dir.filePath("deck.txt"));
        QVERIFY(written);
        QCOMPARE(*written, dir.filePath("deck.pptx"));
        QVERIFY(QFileInfo(*written).size() > 0);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(panel.state_text(), QStringLiteral("PPTX 已保存到：") + dir.filePath("deck.pptx"));
        QVERIFY(panel.pptx_button()->isEnabled());
    }

    // What the deck could not place whole is named on the state line, after the saved path.
    void export_names_what_the_cover_left_out() {
        QTemporaryDir dir;
        AnalysisResultPanel panel(MODULE_BRAND);
        // A brand name of 2000 characters can't fit on the cover, yet the export still succeeds
        // and only adds a note.
        panel.set_report(demo_report(MODULE_BRAND, {{"brand_name", QString(2000, u'包')}}));
        QSignalSpy status(&panel, &AnalysisResultPanel::status_message);
        QVERIFY(panel.export_pptx(dir.filePath("deck.pptx")));
        const QString text = panel.state_text();
        QVERIFY2(
            text.startsWith(QStringLiteral("PPTX 已保存到：") + dir.filePath("deck.pptx") + QStringLiteral("\n注意：")),
            qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("封面放不下“研究对象”的全部文字")), qPrintable(text));
        // The status signal carries the same full text as the state line, note included.
        QCOMPARE(status.last().first().toString(), text);
    }

    void export_error_without_text_shows_type_name() {
        AnalysisResultPanel panel(MODULE_HOT_PRODUCT);
        panel.set_report(demo_report(MODULE_HOT_PRODUCT));
        // The return type is spelled out because a lambda that only throws would otherwise be
        // deduced as returning void. Nothing is written, so the path passed below doesn't matter.
        panel.export_deck = [](const AnalysisReport&, const QString&) -> AnalysisPptxExportResult {
            throw AnalysisPptxExportError(QString());
        };
        QSignalSpy failed(&panel, &AnalysisResultPanel::pptx_export_failed);
        QVERIFY(!panel.export_pptx(QStringLiteral("/tmp/x.pptx")));
        // The exception has an empty message, so the panel falls back to the type name instead of
        // ending the state line after the colon.
        QCOMPARE(failed.first().first().toString(), QStringLiteral("AnalysisPptxExportError"));
        QCOMPARE(panel.state_text(), QStringLiteral("PPTX 导出失败：AnalysisPptxExportError"));
    }

    void source_links_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("https") << "https://example.org/a" << true;
        QTest::newRow("http") << "http://example.org/a" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("no scheme") << "example.org/a" << false;
        QTest::newRow("no host") << "https:///path" << false;
    }
    void source_links() {
        QFETCH(QString, url);
        QFETCH(bool, enabled);
        AnalysisResultPanel panel(MODULE_TREND);
        QList<QUrl> opened;
        // Records the URL instead of opening a browser; returning true reports success to the
        // panel.
        panel.url_opener = [&](const QUrl& u) {
            opened << u;
            return true;
        };
        panel.set_report(report_with_sources({url}));
        auto* link = panel.findChild<QPushButton*>(QStringLiteral("aiAnalysisSourceLink_trend_0"));
        // A refused URL still gets its button, only disabled, so the lookup must succeed for each
        // row.
        QVERIFY(link);
        QCOMPARE(link->isEnabled(), enabled);
        // click() does nothing on a disabled button, so refused URLs must leave the list empty.
        link->click();
        QCOMPARE(opened.size(), enabled ? 1 : 0);
        if (enabled) QCOMPARE(opened.first(), QUrl(url));
    }

    void summary_columns() {
        AnalysisResultPanel panel(MODULE_TREND);
        panel.set_report(demo_report(MODULE_TREND));
        // Pins the switch from one column to two at its exact edge: 559 still gives one, 560 gives
        // two.
        panel._reflow_summary_cards(559);
        QCOMPARE(panel.summary_columns(), 1);
        panel._reflow_summary_cards(560);
        QCOMPARE(panel.summary_columns(), 2);
    }

    // A shown panel builds the cards below the first screen in later turns; a report replaced while
    // that runs leaves nothing of itself, and the finished panel holds what a hidden panel builds
    // at once, in the same order.
    void shown_report_is_completed_in_later_turns() {
        const AnalysisReport report = demo_report(MODULE_HOT_PRODUCT);
        // Serves as the reference: a panel that isn't shown builds every card at once, so nothing
        // is pending.
        AnalysisResultPanel hidden(MODULE_HOT_PRODUCT);
        hidden.set_report(report);
        QCOMPARE(hidden.pending_cards(), 0);

        AnalysisResultPanel panel(MODULE_HOT_PRODUCT);
        panel.resize(900, 900);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QSignalSpy settled(&panel, &AnalysisResultPanel::cards_settled);
        // No event loop turn runs between the two set_report calls, so the second one is sure to
        // interrupt the first while cards are still waiting.
        panel.set_report(demo_report(MODULE_TREND));
        QVERIFY(panel.pending_cards() > 0);
        panel.set_report(report);
        QVERIFY(panel.pending_cards() > 0);
        // The first screen is there at once (the replaced report's header waits, hidden, for deletion).
        const QList<QWidget*> headers =
            panel.findChildren<QWidget*>(QStringLiteral("aiAnalysisReportHeader_hot_product"));
        QCOMPARE(std::count_if(headers.begin(), headers.end(), [](QWidget* w) { return w->isVisible(); }), 1);
        // Waits while the event loop builds the remaining cards. One signal is expected for two
        // reports, as the interrupted build must not announce itself.
        QTRY_COMPARE(settled.size(), 1);
        QCOMPARE(panel.pending_cards(), 0);
        // Equal lists prove the same cards in the same order, and also that no label of the
        // replaced report remains.
        QCOMPARE(report_label_texts(panel), report_label_texts(hidden));
        // Runs whatever is still queued, to show that no late second signal comes from the
        // abandoned build.
        QVERIFY(test::drain_events());
        QCOMPARE(settled.size(), 1);
    }

    void case_pictures_arrive_or_lose_their_slot() {
        QTemporaryDir dir;
        const QString good = write_png(dir.filePath("good.png"), {300, 200});
        const QString bad = dir.filePath("bad.png");
        test::write_file(bad, "not a picture");
        AnalysisReportFields f = demo_report(MODULE_BRAND).fields();
        f.case_studies = {
            AnalysisCaseStudy({.case_type = "user_reference", .title = "g", .image_path = good}),
            AnalysisCaseStudy({.case_type = "user_reference", .title = "b", .image_path = bad}),
            AnalysisCaseStudy(
                {.case_type = "user_reference", .title = "m", .image_path = dir.filePath("missing.png")})};
        AnalysisResultPanel panel(MODULE_BRAND);
        QSignalSpy settled(&panel, &AnalysisResultPanel::pictures_settled);
        panel.set_report(AnalysisReport(f));
        // Two rather than three: the missing file is never queued, while the unreadable one exists
        // and is only found out when loading is tried.
        QCOMPARE(panel.pending_pictures(), 2);
        QTRY_COMPARE(settled.size(), 1);
        // Retried rather than checked once, so the test also passes if the failed picture's slot
        // goes away a little after the signal.
        QTRY_COMPARE(panel.findChildren<ScaledImageLabel*>(QStringLiteral("aiAnalysisCasePicture")).size(), 1);
        auto* picture = panel.findChild<ScaledImageLabel*>(QStringLiteral("aiAnalysisCasePicture"));
        QVERIFY(!picture->source().isNull());
        QVERIFY(picture->source().width() <= 150 * 2);
    }
};

QTEST_MAIN(TestResultPanel)
#include "tst_ai_result_panel.moc"
