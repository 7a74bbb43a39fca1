/*
 * Exercises the quality review of a slide deck: the report dialog, the jump from an issue to its
 * page, automatic optimisation and its undo and redo. Each test writes a small deck as text, which
 * the fixture parses, saves to a project store and opens in a real workbench page. Modal dialogs
 * and confirmations never block, because the fixture replaces both with callbacks that record what
 * was shown and return a scripted answer. Tests therefore set their callback before opening the
 * dialog, copy what they need out of it inside the callback, and check the copies once the call
 * returns.
 */
#include <QSignalSpy>
#include <QTest>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>

#include "ai/ppt/ai_ppt_workbench.h"
#include "workbench_test_support.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// "layout|title|bullet;bullet|flags" per line; flag u marks a page the user edited.
QList<PptSlide> deck(const QString& text) {
    // Missing trailing fields are allowed, since value() gives an empty string past the end.
    // "cover|A|x;y|u" becomes a cover slide titled A with bullets x and y, marked as user
    // modified. Blank lines are dropped, so an empty text gives a deck with no slides.
    QList<PptSlide> slides;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(u'|');
        PptSlide slide;
        slide.layout_type = f.value(0);
        slide.title = f.value(1);
        // Splitting an empty string would yield one empty bullet, so a slide without bullets keeps
        // its default list instead.
        if (!f.value(2).isEmpty()) slide.bullets = f.value(2).split(u';');
        slide.user_modified = f.value(3).contains(u'u');
        slides << slide;
    }
    return slides;
}

// Seven bullets are too many for title_content but fit two_column, so optimising such a page
// changes its layout and keeps the page count. The tests below use nine bullets when they want an
// extra page.
const QString SEVEN = QStringLiteral("1;2;3;4;5;6;7");

// The page over a stored project with the given slides; dialogs are answered by `on_dialog`.
struct ReviewFixture {
    // The callbacks and the signal connection capture this, so a ReviewFixture must stay where it
    // was built and must not be copied or moved.
    PageFixture fixture;
    std::unique_ptr<AiPptWorkbench> page;
    QStringList statuses;
    QStringList confirmations;
    // Answer given to each confirmation; a test can change it between calls, as the callback reads
    // it at the time of asking.
    bool confirm_answer = true;
    // Stands in for the dialog's modal loop. The dialog counts as rejected when this is unset, and
    // the returned value is passed on as the exec() result.
    std::function<int(QDialog*)> on_dialog;
    int dialogs = 0;

    explicit ReviewFixture(const QString& slides, bool read_only = false, bool noted = true) {
        PptProject project;
        project.title = QStringLiteral("质量检查");
        // With noted false the project has no recorded limitation, which is enough to raise a
        // warning on an otherwise fitting deck.
        if (noted) project.limitations = {LOCAL_DEMO_LIMITATION};
        project.slides = deck(slides);
        // Saved before the page is constructed on the same root, so that the page finds this
        // project there and makes it current.
        PptProjectRepository(fixture.root()).save(project);
        AiPptWorkbench::Options options = fixture.options(false, read_only);
        options.dialogs->exec = [this](QDialog* dialog) {
            ++dialogs;
            return on_dialog ? on_dialog(dialog) : int(QDialog::Rejected);
        };
        options.dialogs->confirm = [this](QWidget*, const QString& title, const QString& text) {
            // Title and text are joined with a full-width bar, so one comparison covers both.
            confirmations << title + u'｜' + text;
            return confirm_answer;
        };
        page = std::make_unique<AiPptWorkbench>(fixture.root(), nullptr, std::move(options));
        QObject::connect(page.get(), &AiPptWorkbench::status_message,
                         [this](const QString& text) { statuses << text; });
    }
    // Gives writable access to the project in memory. Tests use it to replace slides directly,
    // without going through the editing form.
    PptProject& project() const { return *page->current_project(); }
    QString layouts() const {
        QStringList out;
        for (const PptSlide& slide : project().slides) out << slide.layout_type;
        return out.join(u' ');
    }
};

// Finds a button by its complete label, or gives nullptr when none carries it. The labels here
// have to follow any change of wording in the dialog.
QPushButton* button(QDialog* dialog, const QString& text) {
    for (QPushButton* candidate : dialog->findChildren<QPushButton*>())
        if (candidate->text() == text) return candidate;
    return nullptr;
}

}  // namespace

class TestAiPptQualityReview : public QObject {
    Q_OBJECT

private slots:
    void dialog_contents_data();
    void dialog_contents();
    void clicking_issue_selects_slide();
    void read_only_review();
    void optimise_scope_data();
    void optimise_scope();
    void skips_only_still_asks();
    void declined_or_nothing_to_do();
    void twenty_one_optimisations_keep_twenty();
    void dialog_buttons_run_after_close();
};

void TestAiPptQualityReview::dialog_contents_data() {
    QTest::addColumn<QString>("slides");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<bool>("noted");
    const QString fitting = QStringLiteral("cover|秋季托特||\ntitle_content|市场|a;b;c|\nclosing|谢谢||");
    // The three rows cover the three verdicts: a deck without pages blocks export, a fitting deck
    // passes, and the same fitting deck without a noted limitation is merely advised to improve.
    QTest::newRow("empty deck") << QString() << "需要修复"
                                << "#9b3e35" << true;
    QTest::newRow("fitting deck") << fitting << "可导出"
                                  << "#3f7350" << true;
    QTest::newRow("warning only") << fitting << "建议优化"
                                  << "#8a6232" << false;
}

void TestAiPptQualityReview::dialog_contents() {
    QFETCH(QString, slides);
    QFETCH(QString, status);
    QFETCH(QString, colour);
    QFETCH(bool, noted);
    ReviewFixture f(slides, false, noted);
    QString title, heading, style, summary;
    QStringList entries, tooltips;
    bool first_enabled = true;
    f.on_dialog = [&](QDialog* dialog) {
        title = dialog->windowTitle();
        heading = dialog->findChild<QLabel*>("aiPptQualityStatus")->text();
        style = dialog->findChild<QLabel*>("aiPptQualityStatus")->styleSheet();
        summary = dialog->findChild<QLabel*>("aiPptQualitySummary")->text();
        auto* list = dialog->findChild<QListWidget*>("aiPptQualityIssues");
        for (int i = 0; i < list->count(); ++i) {
            entries << list->item(i)->text();
            tooltips << list->item(i)->toolTip();
        }
        first_enabled = list->item(0)->flags() & Qt::ItemIsEnabled;
        return int(QDialog::Rejected);
    };
    const QualityReport report = f.page->show_quality_dialog();
    QCOMPARE(title, QStringLiteral("演示文稿质量检查"));
    QVERIFY2(heading == status, qPrintable(entries.join(u'/')));
    QVERIFY2(style.contains(colour), qPrintable(style));
    // The expected line is built from the returned report, so this checks that dialog and report
    // agree without fixing the counts themselves.
    QCOMPARE(summary, QStringLiteral("阻断 %1 · 重要警告 %2 · 优化建议 %3")
                          .arg(report.blocking_count)
                          .arg(report.warning_count)
                          .arg(report.suggestion_count));
    QVERIFY(f.page->last_quality_report().has_value());
    // A report without issues still fills the list with one explanatory row, which is disabled so
    // that it cannot be chosen like an issue.
    if (report.issues.isEmpty()) {
        QCOMPARE(entries, QStringList{QStringLiteral("未发现阻断、重要警告或优化建议，可以导出。")});
        QVERIFY(!first_enabled);
        return;
    }
    QCOMPARE(entries.size(), report.issues.size());
    // Of the rows that reach this point, the noted one is the empty deck and the other is the
    // fitting deck without a limitation, so noted is enough to pick the expected text.
    QCOMPARE(entries.first(), noted
                                  ? QStringLiteral("[阻断] 全篇 · 演示文稿没有任何页面。\n建议：至少添加一页后再导出。")
                                  : QStringLiteral("[重要警告] 全篇 · 项目未记录内容边界或限制说明。\n"
                                                   "建议：补充数据时效、资料范围或生成限制。"));
    QCOMPARE(tooltips.first(), QStringLiteral("全篇问题"));
}

void TestAiPptQualityReview::clicking_issue_selects_slide() {
    // Page 3 carries twelve points, more than any layout shows.
    ReviewFixture f("cover|封面||\ntitle_content|甲|a;b|\ntitle_content|乙|" + SEVEN +
                    ";8;9;10;11;12|\nclosing|谢谢||");
    f.page->slide_list()->setCurrentRow(0);
    QCOMPARE(f.page->center_stack()->currentIndex(), 1);
    // Selecting a row has already brought up stack index 1. Pressing the input stage button first
    // makes the later check of that index depend on the click in the issue list.
    f.page->input_stage_button()->click();
    int row_after = -1, stage_after = -1;
    bool still_open = false;
    QString tooltip;
    QStringList page_three;
    f.on_dialog = [&](QDialog* dialog) {
        dialog->show();
        // QVERIFY leaves its function with a plain return on failure, which does not compile in a
        // callback returning int, hence the inner void lambda. The dialog has to be on screen for
        // the mouse click and visibility check below.
        [&] { QVERIFY(QTest::qWaitForWindowExposed(dialog)); }();
        auto* list = dialog->findChild<QListWidget*>("aiPptQualityIssues");
        for (int i = 0; i < list->count(); ++i) {
            // The item data holds the page number counted from 1, while the slide list counts rows
            // from 0: page 3 here is row 2 in the check below.
            if (list->item(i)->data(Qt::UserRole).toLongLong() == 3) page_three << list->item(i)->text();
        }
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->data(Qt::UserRole).toLongLong() != 3) continue;
            tooltip = list->item(i)->toolTip();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(i)).center());
            break;
        }
        // Read before reject(), which hides the dialog; afterwards it could not be told whether
        // the click itself had left it open.
        row_after = f.page->slide_list()->currentRow();
        stage_after = f.page->center_stack()->currentIndex();
        still_open = dialog->isVisible();
        dialog->reject();
        return dialog->result();
    };
    f.page->show_quality_dialog();
    // Each entry names its page once: a message that names it itself is not given it again.
    QVERIFY2(!page_three.filter(QStringLiteral("[重要警告] 第 3 页有 ")).isEmpty(), qPrintable(page_three.join(u'/')));
    for (const QString& entry : page_three) QCOMPARE(entry.count(QStringLiteral("第 3 页")), 1);
    QCOMPARE(tooltip, QStringLiteral("点击定位到对应页面"));
    QCOMPARE(row_after, 2);
    QCOMPARE(stage_after, 1);
    QVERIFY(still_open);
}

void TestAiPptQualityReview::read_only_review() {
    ReviewFixture f("title_content|甲|" + SEVEN + "|", true);
    QList<bool> enabled;
    f.on_dialog = [&](QDialog* dialog) {
        for (const QString& text : {QStringLiteral("自动优化当前页"), QStringLiteral("自动优化全篇"),
                                    QStringLiteral("撤销优化"), QStringLiteral("重做优化"), QStringLiteral("关闭")})
            enabled << button(dialog, text)->isEnabled();
        return int(QDialog::Rejected);
    };
    // The form is not taken into the project: the report reads the project as it is in memory.
    f.page->title_edit()->setText(QString());
    const QualityReport report = f.page->show_quality_dialog();
    // The values follow the order of the labels above: both optimise buttons, undo and redo are
    // disabled, and close stays usable.
    QCOMPARE(enabled, (QList<bool>{false, false, false, false, true}));
    QCOMPARE(f.project().title, QStringLiteral("质量检查"));
    QVERIFY(!f.page->dirty());
    QVERIFY(report.warning_count + report.blocking_count > 0);
    QVERIFY(!f.page->apply_quality_optimization(QStringLiteral("all"), false));
    QCOMPARE(f.layouts(), QStringLiteral("title_content"));
}

void TestAiPptQualityReview::optimise_scope_data() {
    QTest::addColumn<QString>("scope");
    QTest::addColumn<bool>("stale_selection");  // the list's current row names no slide of the project
    QTest::addColumn<QString>("layouts");
    QTest::newRow("current page") << "current" << false << "title_content two_column";
    // When the selected item matches no slide, the "current" scope falls back to the whole deck,
    // so both pages change.
    QTest::newRow("current without a slide") << "current" << true << "two_column two_column";
    QTest::newRow("deck") << "all" << false << "two_column two_column";
}

void TestAiPptQualityReview::optimise_scope() {
    QFETCH(QString, scope);
    QFETCH(bool, stale_selection);
    QFETCH(QString, layouts);
    ReviewFixture f("title_content|甲|" + SEVEN + "|\ntitle_content|乙|" + SEVEN + "|");
    f.page->slide_list()->setCurrentRow(1);
    // The list item keeps the slide's identifier in its user data; overwriting it breaks the link
    // while the row stays selected.
    if (stale_selection) f.page->slide_list()->currentItem()->setData(Qt::UserRole, QStringLiteral("gone"));
    const std::optional<OptimizationResult> result = f.page->apply_quality_optimization(scope, false);
    QVERIFY(result);
    QCOMPARE(f.layouts(), layouts);
    QVERIFY(f.page->dirty());
    QCOMPARE(f.page->quality_undo_stack().size(), 1);
    // The project looked up by its id must show the result as well. The last slide ends as
    // two_column in all three rows, so one expectation serves them all.
    QCOMPARE(f.page->projects().at(f.project().project_id).slides.last().layout_type, QStringLiteral("two_column"));
}

void TestAiPptQualityReview::skips_only_still_asks() {
    // The only overflow is on a page the user edited: the optimiser passes over it.
    ReviewFixture f("cover|封面|a|u\ntitle_content|内容|p;q;r|");
    // The question is put only when the page is visible, so it is shown before optimising with the
    // default arguments.
    f.page->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.page.get()));
    const QString before = f.layouts();
    const std::optional<OptimizationResult> result = f.page->apply_quality_optimization();
    QCOMPARE(f.confirmations.size(), 1);
    QCOMPARE(f.confirmations.first(),
             QStringLiteral(
                 "确认自动优化｜预计调整 0 页。\n将跳过 1 个手工修改页，并作为一次操作支持撤销/重做。\n\n继续吗？"));
    QVERIFY(result);
    QCOMPARE(result->adjusted_page_count, 0);
    QCOMPARE(f.layouts(), before);
    QCOMPARE(f.statuses.last(), QStringLiteral("本地自动优化完成：调整 0 页，跳过 1 个手工修改页。"));
    // An accepted run counts as an undoable step even when it adjusted no page and just skipped
    // one.
    QCOMPARE(f.page->quality_undo_stack().size(), 1);
    f.page->hide();
}

void TestAiPptQualityReview::declined_or_nothing_to_do() {
    ReviewFixture f("title_content|甲|" + QStringLiteral("1;2;3;4;5;6;7;8;9") + "|");
    f.page->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.page.get()));
    f.confirm_answer = false;
    // Declining gives an empty optional and leaves slides, undo stack and dirty state untouched.
    // This differs from the run below with nothing to do, which returns a result whose action list
    // is empty.
    QVERIFY(!f.page->apply_quality_optimization());
    QVERIFY2(f.confirmations.last().contains(QStringLiteral("，预计新增 1 页")), qPrintable(f.confirmations.last()));
    QCOMPARE(f.project().slides.size(), 1);
    QVERIFY(f.page->quality_undo_stack().isEmpty());
    QVERIFY(!f.page->dirty());

    f.confirm_answer = true;
    QVERIFY(f.page->apply_quality_optimization());
    QCOMPARE(f.project().slides.size(), 2);
    // Once everything fits there is nothing to apply and nothing to undo.
    const std::optional<OptimizationResult> again = f.page->apply_quality_optimization();
    QVERIFY(again && again->actions.isEmpty());
    QCOMPARE(f.statuses.last(), QStringLiteral("当前内容已适配版式，没有需要自动调整的页面。"));
    QCOMPARE(f.page->quality_undo_stack().size(), 1);
    f.page->hide();
}

void TestAiPptQualityReview::twenty_one_optimisations_keep_twenty() {
    ReviewFixture f("title_content|甲|a|");
    for (int i = 0; i < 21; ++i) {
        // Each round puts in a fresh overflowing deck, so every optimisation has something to
        // change and adds a step. The round number in the title later shows which state was
        // restored.
        f.project().slides = deck("title_content|第" + QString::number(i) + "轮|" + SEVEN + "|");
        QVERIFY(f.page->apply_quality_optimization(QStringLiteral("all"), false));
    }
    // Rounds 0 to 20 make 21 steps; the limit of 20 drops the one from round 0.
    QCOMPARE(f.page->quality_undo_stack().size(), 20);
    int undone = 0;
    while (f.page->undo_quality_optimization()) ++undone;
    QCOMPARE(undone, 20);
    // The oldest kept step is the second optimisation's starting point.
    QCOMPARE(f.project().slides.first().title, QStringLiteral("第1轮"));
    QCOMPARE(f.layouts(), QStringLiteral("title_content"));
    QCOMPARE(f.statuses.last(), QStringLiteral("已撤销上一次自动优化。"));
    // Each step restores the whole project as it was, including what was typed in between.
    QVERIFY(f.page->redo_quality_optimization());
    // Undoing swaps the current state with the stored one. The last undo went from the round 2
    // deck back to round 1, so the first redo returns to round 2 and not to the optimised round 1,
    // and 19 of the 20 redo steps remain.
    QCOMPARE(f.project().slides.first().title, QStringLiteral("第2轮"));
    QCOMPARE(f.page->quality_redo_stack().size(), 19);
    // A new optimisation forgets what could have been redone.
    f.project().slides = deck("title_content|新|" + SEVEN + "|");
    QVERIFY(f.page->apply_quality_optimization(QStringLiteral("all"), false));
    QVERIFY(f.page->quality_redo_stack().isEmpty());
}

void TestAiPptQualityReview::dialog_buttons_run_after_close() {
    ReviewFixture f("title_content|甲|" + SEVEN + "|\ntitle_content|乙|" + SEVEN + "|");
    f.page->slide_list()->setCurrentRow(1);
    // One label is used up per opened dialog. Once the list is empty the callback just rejects,
    // which ends the chain when undo reopens the review.
    QStringList pressed = {QStringLiteral("自动优化当前页"), QStringLiteral("撤销优化")};
    QStringList layouts_inside;
    f.on_dialog = [&](QDialog* dialog) {
        // Recorded as each dialog opens, before its button is pressed, so the last entry shows
        // what the reopened review was looking at.
        layouts_inside << f.layouts();
        if (pressed.isEmpty()) return int(QDialog::Rejected);
        button(dialog, pressed.takeFirst())->click();
        // The click has already closed the dialog, so its own result is handed back as a real
        // exec() would do.
        return dialog->result();
    };
    f.page->show_quality_dialog();
    // The page is hidden: the optimisation ran without a question and the dialog was not reopened.
    QCOMPARE(f.layouts(), QStringLiteral("title_content two_column"));
    QCOMPARE(f.dialogs, 1);
    f.page->show_quality_dialog();
    // The undo has taken effect by the time the call returns; just the reopening is deferred,
    // which is why the count of three dialogs is awaited with QTRY_COMPARE.
    QCOMPARE(f.layouts(), QStringLiteral("title_content title_content"));
    // Undo reopens the review on the next turn.
    QTRY_COMPARE(f.dialogs, 3);
    QCOMPARE(layouts_inside.last(), QStringLiteral("title_content title_content"));
    QVERIFY(f.page->quality_redo_stack().size() == 1);
}

// The test class is declared in a .cpp file, so the generated moc source has to be included after
// it for its slots to be found and run.
QTEST_MAIN(TestAiPptQualityReview)
#include "tst_ai_ppt_quality_review.moc"
