/*
 * Checks how the local demo provider turns a text outline into a slide deck, and how
 * apply_generated_slides then puts a deck into a project. The usual path is a PptProject made into
 * a DeckPlanRequest, handed to the provider, with the returned slides compared field by field.
 * Refusals and cancellation are checked through the text of the error thrown. A test builds the
 * provider, request or project it needs for itself, so the order in which the tests run does not
 * matter.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "ai/ppt/ai_ppt_provider.h"
#include "ai/services/ai_analysis_provider.h"
#include "ai/services/gemini_analysis_provider.h"
#include "ppt_test_support.h"

using namespace qimu;
using qimu::test::ppt_error_of;

namespace {

// Goes through from_project instead of filling the request by hand, so the tests depend on the
// same field copying that a project gets. The fixed purpose and audience matter: subtitles
// expected further down are taken from them.
DeckPlanRequest request_for(const QString& outline, qint64 target, const QString& title = QStringLiteral("春夏提案")) {
    PptProject project;
    project.title = title;
    project.purpose = QStringLiteral("评审新品");
    project.audience = QStringLiteral("设计团队");
    project.source_outline = outline;
    project.target_slide_count = target;
    return DeckPlanRequest::from_project(project);
}

// Lines are numbered from 1 and joined without a trailing newline, so the outline has exactly as
// many lines as asked for.
QString numbered_outline(int lines) {
    QStringList parts;
    for (int i = 1; i <= lines; ++i) parts << QStringLiteral("第%1项").arg(i);
    return parts.join(u'\n');
}

// Keeps just the layout names, in slide order, so one comparison covers both the sequence and the
// number of slides.
QStringList layouts_of(const QList<PptSlide>& slides) {
    QStringList layouts;
    for (const PptSlide& slide : slides) layouts << slide.layout_type;
    return layouts;
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it fills
// the table for the slot of the same name, which then runs once per row and reads its columns by
// name with QFETCH.
class TestAiPptProviders : public QObject {
    Q_OBJECT

private slots:
    // One marker is stripped from the start of a line, together with the indentation before it. A
    // dash needs a space after it to count, so -不是标记 stays whole, while 3、丁 loses its number
    // without one.
    void outline_lines_data() {
        QTest::addColumn<QString>("outline");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("markers stripped")
            << "1. 市场背景\n- 竞品格局\n## 结论" << QStringList{"市场背景", "竞品格局", "结论"};
        QTest::newRow("other markers") << "  * 甲\n+ 乙\n12) 丙\n3、丁\n###### 戊\r\n-不是标记"
                                       << QStringList{"甲", "乙", "丙", "丁", "戊", "-不是标记"};
        QTest::newRow("one marker only") << "- - 双重" << QStringList{"- 双重"};
        QTest::newRow("one line stays one") << "背景；问题；方案" << QStringList{"背景；问题；方案"};
        QTest::newRow("blank lines skipped") << "\n  \n甲\n\n" << QStringList{"甲"};
        // 90 characters in, 80 out: a long line is shortened, not wrapped into a second entry.
        QTest::newRow("cut to 80") << QString(90, u'字') << QStringList{QString(80, u'字')};
        // Stripping the markers would leave no text, so the untouched outline comes back as a
        // single entry, newline included. A blank outline differs and gives an empty list.
        QTest::newRow("only markers: the whole outline") << "1.\n##" << QStringList{"1.\n##"};
        QTest::newRow("blank") << " \n " << QStringList{};
    }
    void outline_lines() {
        QFETCH(QString, outline);
        QFETCH(QStringList, lines);
        QCOMPARE(_outline_lines(outline), lines);
    }

    void demo_layouts_data() {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("target");
        QTest::addColumn<QStringList>("layouts");
        // The layouts between cover and summary, in the order the provider hands them out. There
        // are eleven, so a deck of 13 uses each once: 1 cover + 11 + 1 summary. At 14 the list
        // starts again and the twelfth middle slide is an agenda.
        const QStringList cycle{"agenda",
                                "title_content",
                                "two_column",
                                "image_left_text_right",
                                "text_left_image_right",
                                "comparison",
                                "process",
                                "timeline",
                                "matrix",
                                "key_points",
                                "section"};
        // The target is an upper limit here: three outline lines give three slides, with no
        // padding up to ten.
        QTest::newRow("three lines, target 10") << 3 << 10 << QStringList{"cover", "agenda", "summary"};
        QTest::newRow("thirteen") << 13 << 13 << QStringList{"cover"} + cycle + QStringList{"summary"};
        QTest::newRow("fourteen") << 14 << 14 << QStringList{"cover"} + cycle + QStringList{"agenda", "summary"};
        // With room for a single slide, the cover wins over the summary.
        QTest::newRow("target 1") << 5 << 1 << QStringList{"cover"};
        QTest::newRow("one line") << 1 << 10 << QStringList{"cover"};
        // Six lines are held to four slides, and the last one is still the summary. The provider
        // takes the target of 4 as given, unlike normalized_slide_count, which raises a small
        // target.
        QTest::newRow("more lines than the target")
            << 6 << 4 << QStringList{"cover", "agenda", "title_content", "summary"};
    }
    void demo_layouts() {
        QFETCH(int, lines);
        QFETCH(int, target);
        QFETCH(QStringList, layouts);
        LocalMockPptProvider provider;
        QCOMPARE(layouts_of(provider.generate(request_for(numbered_outline(lines), target))), layouts);
    }

    // Six lines give cover, agenda, title_content, two_column, image_left_text_right and summary,
    // so the indexes below pick a slide by its layout. The image slot on slide 4 comes with that
    // layout; the two_column slide before it has none.
    void demo_slide_contents() {
        LocalMockPptProvider provider;
        const QList<PptSlide> slides = provider.generate(request_for("背景\n图文页\n图文页二\n三\n图片页\n收尾", 10));
        QCOMPARE(slides.size(), 6);
        // The agenda carries the request's purpose as its subtitle; the title_content slide after
        // it leaves the subtitle empty.
        QCOMPARE(slides[1].subtitle, QStringLiteral("评审新品"));
        QCOMPARE(slides[2].subtitle, QString());
        QCOMPARE(slides[2].bullets, QStringList({"依据用户原始大纲整理本页", "事实与数据需由用户补充验证"}));
        QCOMPARE(slides[4].layout_type, QStringLiteral("image_left_text_right"));
        QCOMPARE(slides[4].image_slots.size(), 1);
        QCOMPARE(slides[4].image_slots[0].purpose, QStringLiteral("与“图片页”相关的用户图片"));
        QCOMPARE(slides[4].image_slots[0].alt_text, QStringLiteral("图片页"));
        QCOMPARE(slides[4].image_slots[0].source_type, QStringLiteral("none"));
        QCOMPARE(slides[3].image_slots.size(), 0);
        // Outline items count from 1 while slide indexes and order count from 0, so slides[5]
        // names item 6 in both its notes and its source_refs.
        QCOMPARE(slides[5].speaker_notes, QStringLiteral("来源：用户原始大纲第 6 项。\n") + LOCAL_DEMO_LIMITATION);
        QCOMPARE(slides[5].source_refs, QStringList{"outline:6"});
        QCOMPARE(slides[5].section, QStringLiteral("收尾"));
        QCOMPARE(slides[5].emphasis, LOCAL_DEMO_LIMITATION);
        for (qsizetype i = 0; i < slides.size(); ++i) QCOMPARE(slides[i].order, i);
        QCOMPARE(provider.last_limitations().value(), QStringList{LOCAL_DEMO_LIMITATION});
        QVERIFY(!provider.last_retry_occurred().has_value());
    }

    // The cover title is the project title or, if that is empty, the first heading. The subtitle
    // is the heading when it differs from the title, otherwise the purpose, and the audience when
    // the purpose is empty too.
    void cover_titles_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("cover_title");
        QTest::addColumn<QString>("cover_subtitle");
        const QString long_heading = QString(35, u'长');
        QTest::newRow("project title") << "春夏提案"
                                       << "评审"
                                       << "背景"
                                       << "春夏提案"
                                       << "背景";
        QTest::newRow("heading as title") << ""
                                          << "评审"
                                          << "背景"
                                          << "背景"
                                          << "评审";
        QTest::newRow("audience without purpose") << ""
                                                  << ""
                                                  << "背景"
                                                  << "背景"
                                                  << "设计团队";
        // The heading of 35 characters is cut to 30 for the title. Cut and full text now differ,
        // so the subtitle shows the full heading and not the purpose.
        QTest::newRow("long heading") << ""
                                      << "评审" << long_heading << QString(30, u'长') << long_heading;
        QTest::newRow("title equal to heading") << "背景"
                                                << "评审"
                                                << "背景"
                                                << "背景"
                                                << "评审";
    }
    void cover_titles() {
        QFETCH(QString, title);
        QFETCH(QString, purpose);
        QFETCH(QString, heading);
        QFETCH(QString, cover_title);
        QFETCH(QString, cover_subtitle);
        DeckPlanRequest request = request_for(heading + "\n二\n三", 10, title);
        // Set after the request is built, because request_for fixes the purpose. The audience
        // stays 设计团队, which the row without a purpose falls back to.
        request.purpose = purpose;
        const PptSlide cover = LocalMockPptProvider().generate(request).first();
        QCOMPARE(cover.title, cover_title);
        QCOMPARE(cover.subtitle, cover_subtitle);
        // The layout passes move bullets off a cover, so a cover from the provider has to come
        // without them.
        QVERIFY(cover.bullets.isEmpty());
    }

    void demo_refusals() {
        LocalMockPptProvider provider;
        QCOMPARE(ppt_error_of([&] { provider.generate(request_for(" \n ", 10)); }),
                 QStringLiteral("请先输入大纲、报告或长文本。"));
        // The outline is valid this time, so the refusal can come from the aspect ratio alone.
        DeckPlanRequest request = request_for("甲", 10);
        request.aspect_ratio = QStringLiteral("4:3");
        QCOMPARE(ppt_error_of([&] { provider.generate(request); }), QStringLiteral("第一阶段仅支持 16:9。"));
    }

    void cancellation() {
        LocalMockPptProvider provider;
        DeckPlanRequest request = request_for("甲\n乙", 10);
        auto token = std::make_shared<AnalysisCancellationToken>();
        // The token is shared, so cancelling it later also reaches the request that holds it. The
        // same request first yields two slides and is then refused.
        request.cancellation_token = token;
        QCOMPARE(provider.generate(request).size(), 2);
        token->cancel();
        // Stays empty when nothing is thrown, so the comparison after the catch block also fails
        // if generate returns normally.
        QString message;
        try {
            provider.generate(request);
        } catch (const GeminiAnalysisError& e) {
            message = e.message();
            QCOMPARE(e.category(), QStringLiteral("cancelled"));
        }
        QCOMPARE(message, QStringLiteral("请求已取消。"));

        // A flag that turns during the run stops it between slides.
        int asked = 0;
        // Answers no twice and yes on the third call. The count of 3 afterwards shows that the
        // provider does not ask again once told to stop. This stop has a message of its own,
        // different from the token's.
        request.cancellation_token = std::function<bool()>([&asked] { return ++asked > 2; });
        QCOMPARE(ppt_error_of([&] { provider.generate(request); }), QStringLiteral("PPT 方案生成已取消。"));
        QCOMPARE(asked, 3);
    }

    void request_from_project() {
        QStringList progress;
        PptProject project;
        project.target_slide_count = 3;
        project.model_tier = QStringLiteral("deep");
        // The callback captures the progress list by reference, so the list has to outlive the
        // request and its copies.
        const DeckPlanRequest request = DeckPlanRequest::from_project(
            project, {}, QStringLiteral("少用术语"), [&progress](const QString& text) { progress << text; }, false);
        QCOMPARE(request.project_id, project.project_id);
        QCOMPARE(request.model_tier, QStringLiteral("deep"));
        QCOMPARE(request.timeout, 90);
        QVERIFY(!request.allow_transient_retry);
        // The count is clamped: a target of 3 comes out as 8 and, below, 40 as 12.
        QCOMPARE(request.normalized_slide_count(), 8);
        _emit_progress(request, QStringLiteral("进行中"));
        QCOMPARE(progress, QStringList{"进行中"});
        DeckPlanRequest large = request;
        large.target_slide_count = 40;
        QCOMPARE(large.normalized_slide_count(), 12);
    }

    void apply_refuses_unconfirmed_user_edits() {
        PptProject project;
        project.slides = LocalMockPptProvider().generate(request_for("甲\n乙\n丙", 10));
        // One edited slide out of three is enough to block the replacement of the whole deck.
        project.slides[1].user_modified = true;
        const Json before = project.to_dict();
        const QList<PptSlide> plan = LocalMockPptProvider().generate(request_for("一\n二\n三\n四", 10));
        QCOMPARE(ppt_error_of([&] { apply_generated_slides(project, plan); }),
                 QStringLiteral("当前方案包含用户修改，重新生成前必须明确确认覆盖。"));
        // The refusal must leave no trace, so the whole serialised project is compared and not
        // just its slides.
        QCOMPARE(project.to_dict(), before);
        // The third argument is the confirmation; with it the edited slide is replaced as well.
        apply_generated_slides(project, plan, true);
        QCOMPARE(project.slides.size(), 4);
        QCOMPARE(project.slides[1].title, QStringLiteral("二"));
        QCOMPARE(project.generation_status, QStringLiteral("ready"));
    }

    void apply_keeps_target_plus_five() {
        PptProject project;
        project.target_slide_count = 3;
        QList<PptSlide> plan;
        for (int i = 0; i < 12; ++i) {
            PptSlide slide;
            slide.layout_type = QStringLiteral("key_points");
            slide.title = QStringLiteral("第%1页").arg(i);
            slide.bullets = {"a", "b", "c"};
            plan << slide;
        }
        apply_generated_slides(project, plan);
        // Twelve slides against a target of 3 are cut to 3 + 5 = 8, so 第0页 to 第7页 remain. The
        // target then becomes the number of slides kept.
        QCOMPARE(project.slides.size(), 8);
        QCOMPARE(project.slides.last().title, QStringLiteral("第7页"));
        QCOMPARE(project.target_slide_count, 8);
        // The stored fingerprint has to equal one computed from the finished project, so a later
        // change to a fingerprinted field inside apply_generated_slides would break this.
        QCOMPARE(project.generation_fingerprint, project_fingerprint(project));
        for (qsizetype i = 0; i < project.slides.size(); ++i) QCOMPARE(project.slides[i].order, i);
    }

    void apply_runs_the_layout_passes_and_fails_whole() {
        PptProject project;
        PptSlide cover;
        cover.layout_type = QStringLiteral("cover");
        cover.title = QStringLiteral("封面");
        cover.bullets = {"藏起来的要点"};
        // No page follows the cover to take its hidden bullet, so one is inserted with a default
        // title. The target follows the final count of 2, not the single slide passed in.
        apply_generated_slides(project, {cover});
        QCOMPARE(project.slides.size(), 2);
        QCOMPARE(project.slides[1].title, QStringLiteral("补充说明"));
        QCOMPARE(project.slides[1].bullets, QStringList{"藏起来的要点"});
        QCOMPARE(project.target_slide_count, 2);

        PptProject broken;
        broken.theme_id = QStringLiteral("no_theme");
        // An unknown theme makes the call throw. The project must then still have no slides and
        // its default target of 10, so a caller has nothing to roll back.
        QVERIFY(ppt_error_of([&] { apply_generated_slides(broken, {cover}); }) != "<no error>");
        QVERIFY(broken.slides.isEmpty());
        QCOMPARE(broken.target_slide_count, 10);
    }
};

// The Q_OBJECT class is defined in a .cpp, so moc's output has to be included below it. The
// guiless main starts a QCoreApplication, without any window system.
QTEST_GUILESS_MAIN(TestAiPptProviders)
#include "tst_ai_ppt_providers.moc"
