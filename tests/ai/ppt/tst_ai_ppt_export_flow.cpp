/*
 * Drives the PPTX export of an AiPptWorkbench page from stored project to written file, covering
 * the quality gate, the dialogs, progress, cancelling and failures. A test saves a project, or
 * none, into a fixture's store, opens a page on the same root and then exports. Going through
 * export_with_dialog, a refusal or failure shows up as an empty result plus a recorded box or
 * status; through export_to, it shows up as an AiPptExportError. Answers to the dialogs are put
 * into fixture.log before the call, and the boxes shown are read back from it afterwards. Tests
 * that interfere with a running export hook the progress bar's valueChanged and post their action
 * to the event queue.
 */
#include <QSignalSpy>
#include <QTest>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "ai/ppt/ai_ppt_workbench.h"
#include "export_test_support.h"
#include "office/pptx_reader.h"
#include "test_support.h"
#include "workbench_test_support.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Three distinct content slides and a limitation note: the check finds only the missing closing
// page, a suggestion.
PptProject clean_project() {
    PptProject project;
    project.title = QStringLiteral("秋季托特包提案");
    project.limitations = {QStringLiteral("仅供内部讨论")};
    project.slides << slide_of(
        QStringLiteral("title_content"), QStringLiteral("皮料选择决定手感"),
        {QStringLiteral("头层牛皮柔软耐磨"), QStringLiteral("植鞣皮随时间养出光泽"), QStringLiteral("超纤皮降低成本")});
    project.slides << slide_of(QStringLiteral("title_content"), QStringLiteral("五金升级提高耐用"),
                               {QStringLiteral("锌合金扣件经过盐雾测试"), QStringLiteral("拉链选用防水款"),
                                QStringLiteral("肩带扣可快速拆换")});
    project.slides << slide_of(
        QStringLiteral("title_content"), QStringLiteral("容量规划贴合通勤"),
        {QStringLiteral("可放入十四寸电脑"), QStringLiteral("内袋分隔钥匙与耳机"), QStringLiteral("底部加固防止变形")});
    project.reindex();
    return project;
}

// Each word changes the clean deck in one way so that it trips its own part of the quality gate. A
// word that matches no branch, such as "clean", returns the deck unchanged and raises no error, so
// a misspelt kind would quietly test the clean case.
PptProject project_of(const QString& kind) {
    PptProject project = clean_project();
    if (kind == u"warning") project.limitations.clear();       // one warning: no limitation note
    if (kind == u"blocking") project.slides[2].title.clear();  // page 3 lacks its title
    if (kind == u"undrawn") {
        // Five bullets and a body: the content slide draws the bullets only.
        project.slides[1].bullets << QStringLiteral("皮边封油") << QStringLiteral("缝线加密");
        // quality_gate expects this exact sentence to be quoted in the confirmation question, so
        // the two must be changed together.
        project.slides[1].body = QStringLiteral("第六步：出货验收 ¥459");
    }
    if (kind == u"unseen") {
        // A subtitle beside bullets, and a key point too long for its card at the smallest size.
        project.slides[0].subtitle = QStringLiteral("面向买手的系列提案");
        project.slides[2].layout_type = QStringLiteral("key_points");
        // The phrase has 10 characters with its comma, so 20 repeats make 200. The question text
        // in quality_gate quotes only the first 15 of them, followed by an ellipsis.
        project.slides[2].bullets[1] = QStringLiteral("内袋分隔钥匙与耳机，").repeated(20);
        project.slides[2].bullets << QStringLiteral("肩带可调") << QStringLiteral("防泼水面料");
    }
    return project;
}

// Collects the first argument of each recorded emission in order, so last() is the latest status.
// Callers that use last() need at least one emission, because the list is empty otherwise.
QStringList texts(const QSignalSpy& spy) {
    QStringList out;
    for (const QList<QVariant>& args : spy) out << args.at(0).toString();
    return out;
}

// Searches all descendants of the page and matches the visible label exactly, so renaming the
// button breaks the lookup. Returns null when nothing matches, which the caller has to check
// before using it.
QPushButton* button_named(QWidget* page, const QString& text) {
    for (QPushButton* button : page->findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// A page over a store that holds `project`, shown so that its boxes go through the dialog seam.
struct Flow {
    // Member order matters: members are destroyed in reverse, so the spy goes first, then the
    // page, and the fixture whose root and options the page was built from goes last.
    PageFixture fixture;
    std::unique_ptr<AiPptWorkbench> page;
    std::unique_ptr<QSignalSpy> statuses;

    // Without a project the store stays empty. A writable page then still ends up with a current
    // project that has no slides, while a read-only page has none at all; empty_project_is_blocked
    // and no_project_cannot_export rely on that difference.
    explicit Flow(const std::optional<PptProject>& project, bool read_only = false) {
        if (project) {
            // The repository gets a copy, so whatever save does to its argument cannot reach the
            // caller's project.
            PptProject stored = *project;
            PptProjectRepository(fixture.root()).save(stored);
        }
        page = std::make_unique<AiPptWorkbench>(fixture.root(), nullptr, fixture.options(false, read_only));
        // Attached once the page exists, so statuses emitted during its construction are not
        // recorded.
        statuses = std::make_unique<QSignalSpy>(page.get(), &AiPptWorkbench::status_message);
        page->resize(1400, 900);
        // Showing the page also matters for the isVisible() checks, since a child widget counts as
        // visible only while its ancestors are.
        page->show();
    }
    QString destination(const QString& name = QStringLiteral("out/deck.pptx")) { return fixture.dir.filePath(name); }
};

}  // namespace

// There are no init or cleanup slots: each test builds its own fixture, so the tests share no
// store and can be run one at a time or in another order. A slot ending in _data supplies the rows
// for the test of the same name.
class TestAiPptExportFlow : public QObject {
    Q_OBJECT

private slots:
    void empty_project_is_blocked() {
        Flow flow(std::nullopt);
        QVERIFY(flow.page->current_project());
        QVERIFY(flow.page->current_project()->slides.isEmpty());
        // A usable path is offered on purpose. If the gate let the export through, a file would
        // appear there and the existence check below would catch it.
        flow.fixture.log.save_answer = flow.destination();
        QVERIFY(!flow.page->export_with_dialog());
        QCOMPARE(
            flow.fixture.log.warnings,
            QStringList{QStringLiteral("导出已阻止｜演示文稿有 1 个阻断问题。请先点击“检查演示文稿”定位并修复。")});
        QVERIFY(!QFileInfo::exists(flow.fixture.log.save_answer));
        // A blocked attempt still keeps its report, so the page can show what stopped it.
        QVERIFY(flow.page->last_quality_report().has_value());
        QCOMPARE(flow.page->last_quality_report()->blocking_count, 1);
    }

    void quality_gate_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("notice");  // a warning box ("title｜text") or the last status
        // The box would be answered with no, yet the file is still written, which shows that
        // suggestions alone never lead to a question.
        QTest::newRow("suggestions only") << "clean" << false << false << true << "";
        QTest::newRow("one warning, no") << "warning" << false << true << false << "已取消导出，请先处理质量警告。";
        QTest::newRow("one warning, yes") << "warning" << true << true << true << "";
        QTest::newRow("text the deck leaves out, no")
            << "undrawn" << false << true << false << "已取消导出，请先处理质量警告。";
        QTest::newRow("text the deck leaves out or sets past its box, no")
            << "unseen" << false << true << false << "已取消导出，请先处理质量警告。";
        // The prepared answer is yes but no question may appear: a blocking issue cannot be waved
        // through the way a warning can.
        QTest::newRow("blocking on page 3")
            << "blocking" << true << false << false
            << "导出已阻止｜演示文稿有 1 个阻断问题。请先点击“检查演示文稿”定位并修复。";
    }
    void quality_gate() {
        QFETCH(QString, kind);
        QFETCH(bool, answer);
        QFETCH(bool, asked);
        QFETCH(bool, written);
        QFETCH(QString, notice);
        const PptProject project = project_of(kind);
        // Inspects the project directly, before any page is involved. If a rule change shifts the
        // counts, the test stops here instead of at a confusing dialog mismatch further down.
        const QualityReport report = inspect_project_quality(project);
        // The fixtures hold what their names say.
        QCOMPARE(report.blocking_count, kind == u"blocking" ? 1 : 0);
        // The long key point is also over the length marks, and makes its page the densest.
        QCOMPARE(report.warning_count, kind == u"unseen" ? 4 : kind == u"warning" || kind == u"undrawn" ? 1 : 0);
        // Holds for every kind, so the clean row really does exercise a deck with suggestions and
        // nothing worse.
        QVERIFY(report.suggestion_count > 0);

        Flow flow(project);
        flow.fixture.log.answer = answer;
        flow.fixture.log.save_answer = flow.destination();
        const std::optional<AiPptExportResult> result = flow.page->export_with_dialog();
        // The returned value and the file on disk must agree: an empty result means nothing was
        // written.
        QCOMPARE(result.has_value(), written);
        QCOMPARE(QFileInfo::exists(flow.destination()), written);
        QCOMPARE(flow.fixture.log.questions, asked ? QStringList{QStringLiteral("确认带警告导出")} : QStringList());
        // The question counts pages from 1, so slides[1] appears as page 2. The five bullets are
        // drawn and only the body is listed as missing.
        if (kind == u"undrawn") {
            QCOMPARE(flow.fixture.log.question_texts,
                     QStringList{QStringLiteral("质量检查仍有 1 个重要警告。\n"
                                                "第 2 页有 1 项内容不会出现在幻灯片上：“第六步：出货验收 ¥459”。\n"
                                                "警告不会自动删除内容；建议先检查。仍要继续导出吗？")});
        }
        // Four warnings are counted but only two are spelled out: the subtitle on page 1 and the
        // overflowing key point on page 3, which are the ones where text is lost or leaves its
        // box.
        if (kind == u"unseen") {
            QCOMPARE(flow.fixture.log.question_texts,
                     QStringList{QStringLiteral("质量检查仍有 4 个重要警告。\n"
                                                "第 1 页填写的副标题不会出现在幻灯片上：副标题“面向买手的系列提案”。\n"
                                                "第 3 页有 1 项文字超出文本框：“内袋分隔钥匙与耳机，内袋分隔钥…”。\n"
                                                "警告不会自动删除内容；建议先检查。仍要继续导出吗？")});
        }
        // The full-width bar separates a box title from its text, so a notice containing one is
        // compared with the warning boxes. Any other non-empty notice is compared with the latest
        // status, and an empty one checks neither.
        if (notice.contains(u'｜')) {
            QCOMPARE(flow.fixture.log.warnings, QStringList{notice});
        } else if (!notice.isEmpty()) {
            QCOMPARE(texts(*flow.statuses).last(), notice);
        }
        if (written) QCOMPARE(flow.fixture.log.informations.size(), 1);
    }

    // export_to reports by throwing instead of opening a box. The message starts out empty, so a
    // call that does not throw fails the comparison below. The broken slide has index 2 and is
    // named as page 3.
    void export_to_names_first_blocking_page() {
        Flow flow(project_of(QStringLiteral("blocking")));
        QString message;
        try {
            flow.page->export_to(flow.destination());
        } catch (const AiPptExportError& e) {
            message = e.message();
        }
        QCOMPARE(message, QStringLiteral("质量检查发现 1 个阻断问题，不能导出。首个问题：第 3 页 · 页面缺少标题。"));
        QVERIFY(!QFileInfo::exists(flow.destination()));
        // A refused export must not leave the button locked, or the user could not try again after
        // fixing the page.
        QVERIFY(flow.page->export_button()->isEnabled());
        QVERIFY(flow.page->last_quality_report().has_value());
    }

    void suggested_file_name_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("suggested");
        QTest::newRow("plain") << "秋季托特包提案"
                               << "秋季托特包提案.pptx";
        // Each of the slash, the colon and the question mark becomes one underscore, giving
        // 秋季_新品_提案_ before the suffix is added.
        QTest::newRow("unsafe characters") << "秋季/新品:提案?"
                                           << "秋季_新品_提案_.pptx";
        // A title made only of dots leaves no usable name, so a fixed one is suggested instead.
        QTest::newRow("nothing left") << "..."
                                      << "AI-PPT.pptx";
    }
    void suggested_file_name() {
        QFETCH(QString, title);
        QFETCH(QString, suggested);
        PptProject project = clean_project();
        project.title = title;
        Flow flow(project);
        flow.fixture.log.save_answer.clear();  // the user cancels
        QVERIFY(!flow.page->export_with_dialog());
        QCOMPARE(flow.fixture.log.save_suggestions.size(), 1);
        // Only the file name is compared, which leaves the suggested folder open.
        QCOMPARE(QFileInfo(flow.fixture.log.save_suggestions.first()).fileName(), suggested);
        QCOMPARE(texts(*flow.statuses).last(), QStringLiteral("已取消导出，未生成文件。"));
        // Backing out of the save dialog must leave no quality report behind.
        QVERIFY(!flow.page->last_quality_report().has_value());
    }

    void success_is_reported() {
        Flow flow(clean_project());
        // The chosen name has no suffix. The result path below must end in .pptx, so the page has
        // to add it.
        flow.fixture.log.save_answer = flow.destination(QStringLiteral("out/交付"));
        const std::optional<AiPptExportResult> result = flow.page->export_with_dialog();
        QVERIFY(result);
        QCOMPARE(result->path, flow.destination(QStringLiteral("out/交付.pptx")));
        QCOMPARE(flow.page->last_export_result()->sha256, result->sha256);
        // Must be formatted as the page does it, in units of 1024 bytes with one decimal: 1536
        // bytes would read 1.5.
        const QString kb = QString::number(result->size_bytes / 1024.0, 'f', 1);
        // The same seven lines are expected twice: joined by line breaks in the information box,
        // and by middle dots in the status message.
        const QStringList lines = {QStringLiteral("已导出 3 页可编辑 PPTX"),
                                   result->path,
                                   kb + QStringLiteral(" KB"),
                                   QStringLiteral("独立图片对象：0"),
                                   QStringLiteral("空图片槽位：0"),
                                   QStringLiteral("低分辨率警告：0"),
                                   QStringLiteral("SHA-256：") + result->sha256};
        QCOMPARE(flow.fixture.log.informations, QStringList{QStringLiteral("导出完成｜") + lines.join(u'\n')});
        QCOMPARE(texts(*flow.statuses).last(), lines.join(QStringLiteral(" · ")));
        // The label has room for only the first 12 characters of the checksum, while the box and
        // the status carry it in full.
        QCOMPARE(flow.page->export_details()->text(),
                 QStringLiteral("导出成功 · 3 页 · 0 张独立图片 · %1 KB · 空槽位 0 · 低分辨率 0 · SHA-256 %2…")
                     .arg(kb, result->sha256.left(12)));
        QVERIFY(!flow.page->export_progress()->isVisible());
        QVERIFY(!flow.page->cancel_export_button()->isVisible());
        QVERIFY(flow.page->export_button()->isEnabled());
        QCOMPARE(flow.page->export_progress()->objectName(), QStringLiteral("aiPptExportProgress"));
        QCOMPARE(flow.page->export_progress()->maximum(), 100);
        QCOMPARE(flow.page->export_progress()->width(), 150);
    }

    // "取消导出" is clicked while slides are drawn: the click is handled by the export's own event
    // pumping, the earlier file stays, and every locked control comes back.
    void cancel_during_rendering() {
        Flow flow(clean_project());
        // Puts a file at the destination first, so the test can tell an untouched target from one
        // that was removed or overwritten.
        const QString destination = write_file(flow.destination(), "earlier deck");
        flow.fixture.log.save_answer = destination;
        AiPptWorkbench* page = flow.page.get();
        QPushButton* check = button_named(page, QStringLiteral("检查演示文稿"));
        QVERIFY(check);
        // The states are gathered inside the callback and compared after the export, because a
        // failing QVERIFY or QCOMPARE in a lambda returns only from the lambda and the test would
        // carry on.
        QMap<QString, bool> during;
        bool posted = false;
        connect(page->export_progress(), &QProgressBar::valueChanged, page, [&](int value) {
            // Acts once, at the first reported value of 13 or more. Without the flag, each later
            // progress step would post another click.
            if (posted || value < 13) return;
            posted = true;
            during = {{"bar shown", page->export_progress()->isVisible()},
                      {"cancel shown", page->cancel_export_button()->isVisible()},
                      {"export", page->export_button()->isEnabled()},
                      {"check", check->isEnabled()},
                      {"projects", page->project_list()->isEnabled()},
                      {"new", page->new_button()->isEnabled()},
                      {"delete", page->delete_button()->isEnabled()}};
            // Queued so that the click arrives through the event loop, as a real one would, and
            // not from inside the progress update. An export that never processed events would
            // finish before seeing it.
            QMetaObject::invokeMethod(page->cancel_export_button(), &QPushButton::click, Qt::QueuedConnection);
        });
        QVERIFY(!page->export_with_dialog());
        const QMap<QString, bool> expected = {{"bar shown", true}, {"cancel shown", true}, {"export", false},
                                              {"check", false},    {"projects", false},    {"new", false},
                                              {"delete", false}};
        QCOMPARE(during, expected);
        QCOMPARE(flow.fixture.log.warnings, QStringList{QStringLiteral("导出失败｜导出已取消，未写入目标文件。")});
        QCOMPARE(page->export_details()->text(), QStringLiteral("导出失败或已取消 · 目标原文件保持不变"));
        QCOMPARE(read_file(destination), QByteArray("earlier deck"));
        // A cancelled export must also clear away its temporary files next to the target.
        QCOMPARE(temporaries_in(QFileInfo(destination).absolutePath()), QStringList());
        QVERIFY(!page->exporting());
        QVERIFY(!page->export_progress()->isVisible());
        QVERIFY(!page->cancel_export_button()->isVisible());
        // These are the controls recorded as disabled above; a control newly locked during export
        // belongs in both places.
        for (QWidget* widget : std::initializer_list<QWidget*>{page->export_button(), check, page->project_list(),
                                                               page->new_button(), page->delete_button()})
            QVERIFY(widget->isEnabled());
    }

    // The export writes a copy: a title typed while it runs stays in the project, not in the file.
    void edits_while_exporting_stay_out_of_the_file() {
        Flow flow(clean_project());
        AiPptWorkbench* page = flow.page.get();
        QVERIFY(page->current_slide());
        // Taken before the export starts, as the page's own title changes while it runs.
        const QString first_title = page->current_slide()->title;
        bool typed = false;
        connect(page->export_progress(), &QProgressBar::valueChanged, page, [&](int value) {
            if (typed || value < 13) return;
            typed = true;
            // Goes through the line edit, so the change takes the same route into the project as
            // typing does.
            QMetaObject::invokeMethod(
                page, [page] { page->slide_title_edit()->setText(QStringLiteral("导出途中改名")); },
                Qt::QueuedConnection);
        });
        const AiPptExportResult result = page->export_to(flow.destination());
        // Confirms that the edit was posted at all; without it the file would hold the old title
        // for a trivial reason.
        QVERIFY(typed);
        QCOMPARE(page->current_slide()->title, QStringLiteral("导出途中改名"));
        // The edit counts as unsaved work, so finishing the export must not clear the dirty mark.
        QVERIFY(page->dirty());
        const pptx::PptxReader reader(result.path);
        QCOMPARE(shape_text(reader.slide(0), QStringLiteral("页面标题")), first_title);
    }

    // A close of the page, or the window's shutdown, cancels the export; a deletion asked for
    // meanwhile waits until `export_to` has returned.
    void shutdown_during_export_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("page closed") << "close";
        QTest::newRow("window shutdown") << "prepare";
    }
    void shutdown_during_export() {
        QFETCH(QString, how);
        PageFixture fixture;
        PptProject stored = clean_project();
        PptProjectRepository(fixture.root()).save(stored);
        // Held by a QPointer instead of Flow's unique_ptr because the page is to be freed by
        // deleteLater, and a second owner would delete it again. The pointer turns null by itself
        // once the page is gone.
        QPointer<AiPptWorkbench> page = new AiPptWorkbench(fixture.root(), nullptr, fixture.options());
        page->show();
        bool alive_after_delete_request = false;
        bool posted = false;
        connect(page->export_progress(), &QProgressBar::valueChanged, page, [&](int value) {
            if (posted || value < 13) return;
            posted = true;
            QMetaObject::invokeMethod(
                page,
                [&] {
                    if (how == u"close")
                        page->close();
                    else
                        page->prepare_for_destruction();
                    page->deleteLater();
                    // Delivers the deletion request right away, while export_to is still on the
                    // call stack. The page has to survive this, or the export would go on running
                    // inside a destroyed object.
                    QCoreApplication::sendPostedEvents(page, QEvent::DeferredDelete);
                    alive_after_delete_request = !page.isNull();
                },
                Qt::QueuedConnection);
        });
        QString message;
        try {
            page->export_to(fixture.dir.filePath(QStringLiteral("deck.pptx")));
        } catch (const AiPptExportError& e) {
            message = e.message();
        }
        // Closing the page and shutting down the window must both end like a click on cancel, with
        // the same message and no file.
        QCOMPARE(message, QStringLiteral("导出已取消，未写入目标文件。"));
        QVERIFY(alive_after_delete_request);
        QVERIFY(!page.isNull());
        QVERIFY(!QFileInfo::exists(fixture.dir.filePath(QStringLiteral("deck.pptx"))));
        // Once the export has returned the deletion goes ahead.
        QTRY_VERIFY(page.isNull());
    }

    void read_only_exports_in_memory_project() {
        Flow flow(clean_project(), true);
        AiPptWorkbench* page = flow.page.get();
        QVERIFY(page->read_only());
        QVERIFY(page->export_button()->isEnabled());
        // A full copy, so that later comparisons are against the state before typing and not
        // against the live project.
        const PptProject before = *page->current_project();
        // The form is ignored and the shown project is never touched by the check.
        page->title_edit()->setText(QStringLiteral("只读时输入"));
        const QualityReport report = page->quality_report();
        QCOMPARE(report.blocking_count, 0);
        QCOMPARE(page->current_project()->title, before.title);
        flow.fixture.log.save_answer = flow.destination();
        const std::optional<AiPptExportResult> result = page->export_with_dialog();
        QVERIFY(result);
        QCOMPARE(result->slide_count, 3);
        QCOMPARE(page->current_project()->title, before.title);
        // Exporting counts as reading: the timestamp stays as it was and the page does not become
        // dirty.
        QCOMPARE(page->current_project()->updated_at, before.updated_at);
        QVERIFY(!page->dirty());
    }

    void destination_that_cannot_be_replaced() {
        Flow flow(clean_project());
        // A folder where the file should go: the atomic replace fails.
        const QString blocked = flow.destination(QStringLiteral("out/held.pptx"));
        // Writing a file below held.pptx turns that name into a folder with content, which a
        // finished deck cannot replace.
        write_file(blocked + QStringLiteral("/inside.txt"), "keep");
        flow.fixture.log.save_answer = blocked;
        QVERIFY(!flow.page->export_with_dialog());
        QCOMPARE(flow.fixture.log.warnings.size(), 1);
        // Only the fixed opening is compared; the cause that follows it is left open and printed
        // if the check fails.
        QVERIFY2(flow.fixture.log.warnings.first().startsWith(QStringLiteral("导出失败｜生成 PPTX 时发生错误：")),
                 qPrintable(flow.fixture.log.warnings.first()));
        QCOMPARE(read_file(blocked + QStringLiteral("/inside.txt")), QByteArray("keep"));
        QCOMPARE(flow.page->export_details()->text(), QStringLiteral("导出失败或已取消 · 目标原文件保持不变"));
    }

    void no_project_cannot_export() {
        Flow flow(std::nullopt, true);  // read-only over an empty store: nothing is created
        QVERIFY(!flow.page->current_project());
        QVERIFY(!flow.page->export_button()->isEnabled());
        QVERIFY(!flow.page->export_with_dialog());
        // The attempt stops before the save dialog, so no file name is ever suggested.
        QCOMPARE(flow.fixture.log.save_suggestions, QStringList());
        QString message;
        try {
            flow.page->export_to(flow.destination());
        } catch (const AiPptExportError& e) {
            message = e.message();
        }
        QCOMPARE(message, QStringLiteral("没有可导出的项目。"));
        // Asking for a report without a project is allowed and gives one with no issues.
        QCOMPARE(flow.page->quality_report().issues.size(), 0);
    }
};

// Supplies main with the application object that widgets need. The moc include below is required
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestAiPptExportFlow)
#include "tst_ai_ppt_export_flow.moc"
