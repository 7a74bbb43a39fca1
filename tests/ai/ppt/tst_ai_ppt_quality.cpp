/*
 * Checks the layout optimiser, the choice of layout by meaning, bullet splitting, text similarity
 * and the quality report, mostly on small decks written as text. deck() parses such a text into
 * slides, and the describe() overloads turn slides and actions back into text, so a table row can
 * state input and result as plain strings. Picture files needed by a deck are written to one
 * temporary folder that the tests share. The report tests pick issues by code, and a few compare
 * the complete list.
 */
#include <cmath>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_models.h"
#include "ai/ppt/ai_ppt_quality.h"
#include "core/image_codec.h"
#include "ppt_test_support.h"

using namespace qimu;
using qimu::test::ppt_error_of;

namespace {

// Expected notes take the label from the layout's contract, so rewording a label does not break
// the rows that quote it.
QString label(const char* layout) { return content_contract(QString::fromLatin1(layout)).capacity_label; }

// A compact deck: one slide per line, "layout|title|bullet;bullet|body|flag,flag".
// Flags: u (user-modified), o (optimized), slot (an empty image slot), img=WxH (a slot with a
// JPEG of that size), sec=…; ⏎ in a bullet is a line break, sub=…, emp=… (emphasis), ref (one
// reference).
QList<PptSlide> deck(const QString& text, const QString& folder) {
    QList<PptSlide> slides;
    // Empty lines are skipped, so the trailing newline that fillers() leaves does not add a slide.
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        // Empty fields are kept here, so positions stay fixed, and value() gives an empty string
        // past the end. A row may therefore leave off trailing fields.
        const QStringList f = line.split(u'|');
        PptSlide slide;
        slide.layout_type = f.value(0);
        slide.title = f.value(1);
        // The mark becomes a newline before the split at semicolons, so a line break stays inside
        // its bullet. Empty parts are kept: 1;2;;3 gives four bullets, one of them blank, which
        // split_shares relies on.
        if (!f.value(2).isEmpty()) slide.bullets = f.value(2).replace(u'⏎', u'\n').split(u';');
        slide.body = f.value(3);
        // Flags are cut at ASCII commas and not trimmed. A sec=, sub= or emp= text therefore
        // cannot contain such a comma, but can be a single space, as in the row with a blank
        // subtitle.
        for (const QString& flag : f.value(4).split(u',', Qt::SkipEmptyParts)) {
            if (flag == "u") slide.user_modified = true;
            if (flag == "o") slide.generation_status = "optimized";
            if (flag == "ref") slide.source_refs << "r1";
            if (flag.startsWith("sec=")) slide.section = flag.mid(4);
            if (flag.startsWith("sub=")) slide.subtitle = flag.mid(4);
            if (flag.startsWith("emp=")) slide.emphasis = flag.mid(4);
            if (flag == "slot") slide.image_slots << ImageSlot{};
            if (flag.startsWith("img=")) {
                const QStringList size = flag.mid(4).split(u'x');
                // The file is named by its size and written once, so two slots of the same size
                // share one path. corrupt_and_repeated_images depends on that to get a repeated
                // picture.
                const QString file = QDir(folder).filePath(flag.mid(4) + ".jpg");
                if (!QFileInfo::exists(file)) {
                    QImage image(size[0].toInt(), size[1].toInt(), QImage::Format_RGB888);
                    // A new QImage has uninitialised pixels; filling it makes the encoded file the
                    // same on each run.
                    image.fill(Qt::gray);
                    // Leaving the block destroys the QFile, which flushes and closes it, so the
                    // picture is on disk before a check opens it.
                    QFile out(file);
                    out.open(QIODevice::WriteOnly);
                    out.write(encode_jpeg(image, 60));
                }
                ImageSlot slot;
                slot.source_type = "local_file";
                slot.source_path = file;
                slide.image_slots << slot;
            }
        }
        slides << slide;
    }
    return slides;
}

// Empty fields are left out, so a row shows just what a slide holds, for example section[分节]<唯一>
// for a title and a subtitle. Section, emphasis, image slots and flags do not appear, so a change
// to those goes unnoticed in these strings.
QString describe(const PptSlide& s) {
    QString text = QStringLiteral("%1[%2]").arg(s.layout_type, s.title);
    if (!s.subtitle.isEmpty()) text += "<" + s.subtitle + ">";
    if (!s.bullets.isEmpty()) text += "(" + s.bullets.join(u';') + ")";
    if (!s.body.isEmpty()) text += "{" + s.body + "}";
    // The notes are copied because replace() changes its string in place. Newlines become slashes
    // to keep the description on one line.
    if (!s.speaker_notes.isEmpty()) text += "#" + QString(s.speaker_notes).replace(u'\n', u'/');
    return text;
}

QString describe(const QList<PptSlide>& slides) {
    QStringList parts;
    for (const PptSlide& s : slides) parts << describe(s);
    return parts.join(" ");
}

// The page is filled in first, then action and detail in one arg() call, so a percent sign
// followed by a digit in the action text is not taken for a placeholder.
QString describe(const QList<OptimizationAction>& actions) {
    QStringList parts;
    for (const auto& a : actions) parts << QStringLiteral("%1 %2 %3").arg(a.page).arg(a.action, a.detail);
    return parts.join(" | ");
}

// Pages that the optimiser leaves as they are: three bullets suit key_points. They serve to bring
// a deck to a given length.
QString fillers(int count) {
    QString text;
    for (int i = 0; i < count; ++i) text += QStringLiteral("key_points|页%1|a;b;c||\n").arg(i);
    return text;
}
// The expected description of fillers(count). The two must change together, or the rows that use
// both fail.
QString filler_description(int count) {
    QStringList parts;
    for (int i = 0; i < count; ++i) parts << QStringLiteral("key_points[页%1](a;b;c)").arg(i);
    return parts.join(" ");
}

// Consecutive characters from U+4E00, so none repeats within a text. A shorter text is the start
// of a longer one, which lets the message rows write a quoted excerpt of a 160 or 200 character
// text as ideographs(15).
QString ideographs(int count) {
    QString text;
    for (int i = 0; i < count; ++i) text += QChar(0x4E00 + i);
    return text;
}

}  // namespace

// dir_ lives as long as the test object and removes its folder when destroyed. Pictures written
// for one row are therefore still there for later rows and tests.
class TestAiPptQuality : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    // Rows give the input deck, the slides and actions expected, and how many user-modified pages
    // were passed over. Pages in the action texts count from 1.
    void optimiser_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("slides");
        QTest::addColumn<QString>("actions");
        QTest::addColumn<int>("skipped");
        const QString note = "#[本地版式规范化] ";
        // The three bullets and the body make four items. They go in front of the next page's own
        // bullet, with the body last among them.
        QTest::newRow("cover content to the next page")
            << "cover|封面|a;b;c|正文|\ntwo_column|趋势|x||"
            << "cover[封面]" + note + HIDDEN_CONTENT_NOTICE + " two_column[趋势](a;b;c;正文;x)"
            << "1 迁移内容 4 条隐藏内容已移至第 2 页" << 0;
        // A single bullet fits the empty subtitle, so it stays on its own page although a
        // title_content page follows.
        QTest::newRow("section bullet as subtitle")
            << "section|分节|唯一||\ntitle_content|内容|p;q;r||"
            << "section[分节]<唯一>" + note + label("section") + "；原正文已转移到可见区域。 title_content[内容](p;q;r)"
            << "1 迁移内容 正文要点已转为本页副标题" << 0;
        // A closing keeps its hidden text in its own notes, one line per bullet after the
        // optimiser's remark. The next row shows the same when another page follows it.
        QTest::newRow("closing at the end into the notes")
            << "title_content|内容|p;q;r||\nclosing|谢谢|甲;乙||"
            << "title_content[内容](p;q;r) closing[谢谢]" + note + label("closing") +
                   "；原正文已转移到可见区域。/• 甲/• 乙"
            << "2 迁移内容 隐藏内容已完整保留在演讲备注" << 0;
        QTest::newRow("closing keeps its notes first")
            << "closing|谢谢|甲;乙||\nsection|分节|||"
            << "closing[谢谢]" + note + label("closing") + "；原正文已转移到可见区域。/• 甲/• 乙 section[分节]"
            << "1 迁移内容 隐藏内容已完整保留在演讲备注" << 0;
        // The agenda after the cover does not take the moved bullet, so a title_content page is
        // inserted between them. Its title is a default text, or the cover's section when it has
        // one, as in the next row.
        QTest::newRow("inserted page") << "cover|封面|a||\nagenda|目录|w;x;y;z||"
                                       << "cover[封面]" + note + HIDDEN_CONTENT_NOTICE +
                                              " title_content[补充说明](a) agenda[目录](w;x;y;z)"
                                       << "1 迁移内容 1 条隐藏内容已移至第 2 页" << 0;
        QTest::newRow("inserted page named by the section")
            << "cover|封面|a||sec=系列\nsection|节|||"
            << "cover[封面]" + note + HIDDEN_CONTENT_NOTICE + " title_content[系列](a) section[节]"
            << "1 迁移内容 1 条隐藏内容已移至第 2 页" << 0;
        // A user-modified page keeps its hidden bullets. It is reported as one action and counted
        // once.
        QTest::newRow("protected cover counted once") << "cover|封面|a||u\ntitle_content|内容|p;q;r||"
                                                      << "cover[封面](a) title_content[内容](p;q;r)"
                                                      << "1 跳过 页面包含手工修改，未自动迁移隐藏内容" << 1;
        // Page 2 could take the bullet but is user-modified, so the bullet goes on to page 3. The
        // page passed over raises the skipped count to 1, although the cover itself was changed.
        QTest::newRow("protected target passed over")
            << "cover|封面|a||\ntitle_content|手工|p;q;r||u\ntwo_column|版|w;x;y||"
            << "cover[封面]" + note + HIDDEN_CONTENT_NOTICE + " title_content[手工](p;q;r) two_column[版](a;w;x;y)"
            << "1 迁移内容 1 条隐藏内容已移至第 3 页" << 1;
        QTest::newRow("agenda body as an item") << "agenda|目录|a;b;c|长正文|"
                                                << "agenda[目录](a;b;c;长正文)"
                                                << "1 转换内容 目录长正文已转换为可见目录项" << 0;
        QTest::newRow("seven bullets two columns") << "title_content|要点|1;2;3;4;5;6;7||"
                                                   << "two_column[要点](1;2;3;4;5;6;7)"
                                                   << "1 更换版式 title_content → two_column，容纳 7 条要点" << 0;
        // The title suggests a process, but that layout has room for six steps. Seven bullets
        // therefore end in two_column, as they would without the hint.
        QTest::newRow("seven bullets by meaning: not five to six")
            << "title_content|流程|1;2;3;4;5;6;7||"
            << "two_column[流程](1;2;3;4;5;6;7)"
            << "1 更换版式 title_content → two_column，容纳 7 条要点" << 0;
        // Nine bullets are shared out as 5 + 4 instead of filling pages and leaving a small rest.
        // The new page is titled with the section and its own first bullet; without a section, as
        // in the next row, the first bullet stands alone.
        QTest::newRow("nine split 5 + 4") << "title_content|要点|1;2;3;4;5;6;7;8;9||sec=节"
                                          << "title_content[要点](1;2;3;4;5) title_content[节 · 6](6;7;8;9)"
                                          << "1 拆分页 9 条要点拆为 2 页，原文未删减" << 0;
        QTest::newRow("twelve split 4 + 4 + 4")
            << "title_content|要点|a1;a2;a3;a4;b1;b2;b3;b4;c1;c2;c3;c4||"
            << "title_content[要点](a1;a2;a3;a4) title_content[b1](b1;b2;b3;b4) title_content[c1](c1;c2;c3;c4)"
            << "1 拆分页 12 条要点拆为 3 页，原文未删减" << 0;
        // One page plus ten fillers makes eleven. An already optimised page may be split here,
        // since the deck then has twelve pages.
        QTest::newRow("optimized seven in eleven split")
            << "title_content|要点|1;2;3;4;5;6;7||o\n" + fillers(10)
            << "title_content[要点](1;2;3;4) title_content[5](5;6;7) " + filler_description(10)
            << "1 拆分页 迁移后的 7 条要点均衡拆为 2 页，原文未删减" << 0;
        // The deck already has twelve pages and a split would make thirteen, so the same page
        // changes its layout instead. Together with the row above this fixes the limit.
        QTest::newRow("optimized seven in twelve two columns")
            << "title_content|要点|1;2;3;4;5;6;7||o\n" + fillers(11)
            << "two_column[要点](1;2;3;4;5;6;7) " + filler_description(11)
            << "1 更换版式 title_content → two_column，容纳 7 条要点" << 0;
        // A matrix with too few cells falls back by count: two bullets go to title_content, three
        // to key_points. With a body beside two bullets the matrix is kept.
        QTest::newRow("matrix of two") << "matrix|矩阵|a;b||"
                                       << "title_content[矩阵](a;b)"
                                       << "1 更换版式 matrix → title_content，为较少内容保留稳定留白" << 0;
        QTest::newRow("matrix of three") << "matrix|矩阵|a;b;c||"
                                         << "key_points[矩阵](a;b;c)"
                                         << "1 更换版式 matrix → key_points，为较少内容保留稳定留白" << 0;
        QTest::newRow("matrix with a body") << "matrix|矩阵|a;b|说明|"
                                            << "matrix[矩阵](a;b){说明}"
                                            << "" << 0;
        // A cover does not show an image slot, so the page takes a layout that does, even while
        // the slot is still empty.
        QTest::newRow("cover with a slot") << "cover|封面|||slot"
                                           << "text_left_image_right[封面]"
                                           << "1 更换版式 cover → text_left_image_right，以显示图片槽位" << 0;
        // Here the skipped count rises without an action, unlike the protected cover above, which
        // also gets an entry.
        QTest::newRow("protected overflow counted") << "title_content|要点|1;2;3;4;5;6;7||u"
                                                    << "title_content[要点](1;2;3;4;5;6;7)"
                                                    << "" << 1;
    }
    void optimiser() {
        QFETCH(QString, input);
        QFETCH(QString, slides);
        QFETCH(QString, actions);
        QFETCH(int, skipped);
        PptProject project;
        project.slides = deck(input, dir_.path());
        // Taken before the call to show later that the optimiser works on a copy and leaves the
        // project passed in as it was.
        const QString before = describe(project.slides);
        const OptimizationResult result = optimize_project_layouts(project);
        QCOMPARE(describe(result.project.slides), slides);
        QCOMPARE(describe(result.actions), actions);
        QCOMPARE(result.skipped_user_modified, skipped);
        QCOMPARE(describe(project.slides), before);
        // Splits and inserted pages change the deck's length, so target count and order have to be
        // brought in line with the final slides.
        QCOMPARE(result.project.target_slide_count, result.project.slides.size());
        for (qsizetype i = 0; i < result.project.slides.size(); ++i) QCOMPARE(result.project.slides[i].order, i);
    }

    void one_slide_and_failures() {
        PptProject project;
        project.slides = deck("title_content|甲|1;2;3;4;5;6;7||\ntitle_content|乙|1;2;3;4;5;6;7||", dir_.path());
        // Both slides overflow in the same way, but just the one named by its id may change; the
        // count of adjusted pages confirms it.
        const OptimizationResult one = optimize_project_layouts(project, project.slides[1].slide_id);
        QCOMPARE(describe(one.project.slides),
                 QStringLiteral("title_content[甲](1;2;3;4;5;6;7) two_column[乙](1;2;3;4;5;6;7)"));
        QCOMPARE(one.adjusted_page_count, 1);
        QCOMPARE(ppt_error_of([&] { optimize_project_layouts(project, QStringLiteral("nope")); }),
                 QStringLiteral("待优化的幻灯片不存在。"));
        project.theme_id = QStringLiteral("no_theme");
        // The preview has to throw for an unknown theme. The first slide would turn into
        // two_column if the preview touched the project, so its old layout shows that it did not.
        QVERIFY(ppt_error_of([&] { preview_optimization(project); }) != "<no error>");
        QCOMPARE(project.slides[0].layout_type, QStringLiteral("title_content"));
    }

    // Rows give one slide and the layout its words suggest. Where no wording matches, three
    // bullets come out as two_column, while nine leave title_content as it is.
    void fit_and_split_rules_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("meaning");
        QTest::newRow("matrix words") << "title_content|风险象限|a;b;c;d||"
                                      << "matrix";
        QTest::newRow("q2 as a word") << "title_content|计划|q2 上市;b;c||"
                                      << "timeline";
        // The quarter must stand as a word of its own. An ideograph right after it counts as part
        // of the word, so this text is not read as a date.
        QTest::newRow("q2 glued to ideographs") << "title_content|计划|q2上市;b;c||"
                                                << "two_column";
        QTest::newRow("first then again") << "title_content|做法|先打样 再量产;b;c||"
                                          << "process";
        // The mark turns into a newline inside the bullet. The pair 先 and 再 counts within one
        // line, so splitting it over two loses the process hint.
        QTest::newRow("first and again on two lines") << "title_content|做法|先打样⏎再量产;b;c||"
                                                      << "two_column";
        QTest::newRow("vs") << "title_content|A vs B|a;b;c;d||"
                            << "comparison";
        QTest::newRow("versus") << "title_content|A versus B|a;b;c;d||"
                                << "comparison";
        QTest::newRow("nine") << "title_content|多|1;2;3;4;5;6;7;8;9||"
                              << "title_content";
    }
    void fit_and_split_rules() {
        QFETCH(QString, input);
        QFETCH(QString, meaning);
        QCOMPARE(layout_by_meaning(deck(input, dir_.path()).first()), meaning);
    }

    void split_shares() {
        // Twelve parts, one of them blank. The blank is dropped, so eleven bullets go out as 4, 4
        // and 3; counting it would have given 4, 4 and 4.
        PptSlide slide = deck("title_content|t|1;2;;3;4;5;6;7;8;9;10;11||", dir_.path()).first();
        QStringList shares;
        for (const PptSlide& page : balanced_split(slide)) shares << QString::number(page.bullets.size());
        QCOMPARE(shares.join(u','), QStringLiteral("4,4,3"));
        // The first page keeps the original id, so a reference to the slide still finds it after
        // the split.
        QCOMPARE(balanced_split(slide).first().slide_id, slide.slide_id);
        // A slide without bullets comes back as one page, so callers can take first() of the
        // result.
        QCOMPARE(balanced_split(deck("title_content|t|||", dir_.path()).first()).size(), 1);
    }

    // The ratio is twice the number of matched characters over the total length of both texts. For
    // abcd and bcde the block bcd matches, which gives 2 * 3 / 8 = 0.75.
    void similarity_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<double>("ratio");
        // The first seven agree with Python's difflib; the long ones follow the stated junk rule
        // (difflib would also extend a block over popular characters).
        QTest::newRow("latin") << "abcd"
                               << "bcde" << 0.75;
        QTest::newRow("ideographs") << "市场趋势总结"
                                    << "市场趋势洞察" << 0.6666666666666666;
        QTest::newRow("mixed") << "tote包型趋势"
                               << "托特包型趋势" << 0.5714285714285714;
        // After the longest block ab, the search goes on in what is left to its right and finds
        // cd. That makes 2 * 4 / 9.
        QTest::newRow("recursion on both sides") << "abxcd"
                                                 << "abcd" << 0.8888888888888888;
        QTest::newRow("one empty") << ""
                                   << "abc" << 0.0;
        QTest::newRow("both empty") << ""
                                    << "" << 1.0;
        QTest::newRow("repeats") << "aaaa"
                                 << "aa" << 0.6666666666666666;
        // The second text has 4 + 195 = 199 characters, just short of the length at which frequent
        // characters are ignored. All three k match: 2 * 3 / (3 + 199).
        QTest::newRow("199 characters, no junk") << "kkk"
                                                 << "kkkk" + ideographs(195) << 6.0 / 202;
        QTest::newRow("200, three times is not popular") << "kkk"
                                                         << "kkk" + ideographs(197) << 6.0 / 203;
        // At 200 characters a character is popular from its fourth occurrence on. Now k no longer
        // counts as a match, and nothing else is shared. The row above has three and still
        // matches.
        QTest::newRow("200, four times is popular") << "kkk"
                                                    << "kkkk" + ideographs(196) << 0.0;
        // q is popular in the second text of 204 characters, so just xyzab matches: 2 * 5 / (8 +
        // 204). Extending the block over the three q would give 16 / 212 instead.
        QTest::newRow("popular never extends a block")
            << "qqqxyzab" << QString(199, u'q') + "xyzab" << 0.04716981132075472;
    }
    void similarity() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(double, ratio);
        // Ratios are compared with a small tolerance because the expected values are rounded
        // doubles; the message prints the value computed.
        QVERIFY2(std::abs(text_similarity(a, b) - ratio) < 1e-12, qPrintable(QString::number(text_similarity(a, b))));
    }

    // The codes column limits a row to the checks it is about. An empty expectation means that
    // none of the listed codes may appear; it says nothing about other codes.
    void report_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QString>("expected");  // "page code severity" for the listed codes
        const QString t24 = QString(24, u'题');
        // The steps for a title: 24 characters pass, 25 to 36 give a warning, and 37 blocks.
        QTest::newRow("title at capacity") << "title_content|" + t24 + "|a;b;c||" << QStringList{"long_title"} << "";
        QTest::newRow("title 25") << "title_content|" + t24 + "一|a;b;c||" << QStringList{"long_title"}
                                  << "1 long_title warning";
        QTest::newRow("title 36") << "title_content|" + QString(36, u'题') + "|a;b;c||" << QStringList{"long_title"}
                                  << "1 long_title warning";
        QTest::newRow("title 37") << "title_content|" + QString(37, u'题') + "|a;b;c||" << QStringList{"long_title"}
                                  << "1 long_title blocking";
        // Rows list the four picture codes together, so they also show that one finding does not
        // bring another. The 1200 x 400 picture is reported for its resolution but not for its
        // shape.
        const QStringList images{"low_resolution_image", "image_aspect_mismatch", "broken_image", "empty_image_slot"};
        QTest::newRow("1200 x 400") << "text_left_image_right|图|a;b||img=1200x400" << images
                                    << "1 low_resolution_image warning";
        QTest::newRow("4000 x 1000") << "text_left_image_right|图|a;b||img=4000x1000" << images
                                     << "1 image_aspect_mismatch suggestion";
        QTest::newRow("1000 x 2000") << "text_left_image_right|图|a;b||img=1000x2000" << images
                                     << "1 image_aspect_mismatch suggestion";
        QTest::newRow("empty slot") << "text_left_image_right|图|a;b||slot" << images << "1 empty_image_slot warning";
        QString five;
        QString eight;
        // five receives the slides 0 to 4 and eight the slides 5 to 7, so the deck of eight is the
        // two joined. Both decks give one issue, on page 4: a run is reported where it reaches
        // four and not again as it goes on.
        for (int i = 0; i < 8; ++i) (i < 5 ? five : eight) += QStringLiteral("title_content|第%1个|a;b;c||\n").arg(i);
        QTest::newRow("five in a row") << five << QStringList{"layout_repetition"} << "4 layout_repetition suggestion";
        QTest::newRow("eight in a row") << five + eight << QStringList{"layout_repetition"}
                                        << "4 layout_repetition suggestion";
        // Puts the characters into a single bullet. The page number goes into the title to keep
        // titles apart.
        const auto dense = [](int chars, int n) {
            return QStringLiteral("title_content|页%1|%2||\n").arg(n).arg(QString(chars, u'字'));
        };
        const QStringList density{"uneven_density", "sparse_density"};
        // One page of 400 characters among pages of 100 stands out as too full; in the next row
        // one of 30 stands out as too thin. With two pages there is no comparison, however far
        // apart they are.
        QTest::newRow("uneven") << dense(100, 1) + dense(100, 2) + dense(100, 3) + dense(400, 4) << density
                                << "4 uneven_density warning";
        QTest::newRow("sparse") << dense(30, 1) + dense(100, 2) + dense(100, 3) << density
                                << "1 sparse_density suggestion";
        QTest::newRow("two densities only") << dense(10, 1) + dense(400, 2) << density << "";
        QTest::newRow("hidden content") << "section|节|a||" << QStringList{"hidden_content", "bullet_overflow"}
                                        << "1 bullet_overflow blocking|1 hidden_content blocking";
        // The title contains both 对比 and 流程, but one slide gets one layout suggestion, and the
        // process comes first.
        QTest::newRow("prefer only the first")
            << "title_content|对比流程|a;b;c||" << QStringList{"prefer_process", "prefer_comparison"}
            << "1 prefer_process suggestion";
        QTest::newRow("risk and chance") << "title_content|机会与风险|a;b;c||" << QStringList{"prefer_matrix"}
                                         << "1 prefer_matrix suggestion";
        // Full-width digits count as digits, so page 1 is asked for a source. Page 2 makes the
        // same claim but has a reference and stays quiet.
        QTest::newRow("digits need a reference")
            << "title_content|增长 ３０%|a;b;c||\ntitle_content|增长 30%|a;b;c||ref" << QStringList{"missing_reference"}
            << "1 missing_reference suggestion";
        // An exact duplicate is reported on both pages that share it, 2 and 4. Of two titles that
        // are merely similar, the later page is named: pages 1 and 3 share 9 of 11 characters.
        QTest::newRow("duplicate and similar titles")
            << "title_content|新品开发节奏与渠道策略|a;b;c||\ntitle_content|面料|x;y;z||\n"
               "title_content|新品开发节奏与渠道计划|d;e;f||\ntitle_content|面料|u;v;w||"
            << QStringList{"duplicate_title", "similar_title"}
            << "2 duplicate_title warning|3 similar_title warning|4 duplicate_title warning";
        QTest::newRow("similar neighbour")
            << "title_content|甲|春夏托特包主推款|一二三|\ntitle_content|乙|春夏托特包主推款|一二三|"
            << QStringList{"similar_neighbor"} << "2 similar_neighbor warning";
        QTest::newRow("weak and fine closings")
            << "closing|结束||\nclosing|谢谢观看||" << QStringList{"weak_closing", "missing_close"}
            << "1 weak_closing warning";
        // The comparison ignores punctuation: without its colon the title equals the first bullet.
        QTest::newRow("repeated heading") << "title_content|主推：托特|主推托特;b;c||"
                                          << QStringList{"repeated_heading"} << "1 repeated_heading warning";
        // Five steps share the width: steps of 36 characters fit their boxes, one of 160 does not even
        // at the smallest size.
        QTest::newRow("process at the layout's limit")
            << "process|步骤|" + QStringList(5, ideographs(36)).join(u';') + "||" << QStringList{"long_step"} << "";
        QTest::newRow("process step too long") << "process|步骤|打样;" + ideographs(160) + ";试背;修版;量产||"
                                               << QStringList{"long_step"} << "1 long_step warning";
        QTest::newRow("timeline at the layout's limit")
            << "timeline|节点|" + QStringList(5, ideographs(36)).join(u';') + "||" << QStringList{"long_step"} << "";
        QTest::newRow("timeline node too long") << "timeline|节点|打样;试背;" + ideographs(160) + ";修版;量产||"
                                                << QStringList{"long_step"} << "1 long_step warning";
        // Values past what a layout draws are named; a process or timeline draws its six steps.
        const QStringList undrawn{"undrawn_content"};
        QTest::newRow("six process steps") << "process|步骤|一;二;三;四;五;六||" << undrawn << "";
        QTest::newRow("six timeline nodes") << "timeline|节点|一;二;三;四;五;六||" << undrawn << "";
        // Bullets and body are counted together. Six steps and a body make seven values, one more
        // than is drawn, while five steps and a body just fit in the row after next.
        QTest::newRow("six steps and a body")
            << "process|步骤|一;二;三;四;五;六|补充正文|" << undrawn << "1 undrawn_content warning";
        QTest::newRow("five steps and a body") << "process|步骤|一;二;三;四;五|补充正文|" << undrawn << "";
        // title_content draws five values, so a body after five bullets is left out.
        QTest::newRow("five bullets and a body")
            << "title_content|要点|一;二;三;四;五|补充正文|" << undrawn << "1 undrawn_content warning";
        // Six entries, but one is blank and not counted, so the five that remain fit.
        QTest::newRow("blank bullets are not values") << "title_content|要点|一;二; ;三;四;五||" << undrawn << "";
        QTest::newRow("four cells and a body")
            << "matrix|象限|一;二;三;四|补充正文|" << undrawn << "1 undrawn_content warning";
        QTest::newRow("agenda of eight") << "agenda|目录|一;二;三;四;五;六;七;八||" << undrawn << "";
        QTest::newRow("two columns of eight and a body")
            << "two_column|双栏|一;二;三;四;五;六;七;八|补充正文|" << undrawn << "";
        QTest::newRow("a cover's bullets have their own check")
            << "cover|封面|一;二||" << QStringList{"undrawn_content", "hidden_content"} << "1 hidden_content blocking";
        QTest::newRow("every such slide")
            << "key_points|要点|一;二;三;四;五;六||\ntitle_content|要点二|一;二;三||\nsummary|总结|一;二;三;四;五|正文|"
            << undrawn << "1 undrawn_content warning|3 undrawn_content warning";
        // A subtitle or emphasis that the layout leaves out is named, each slide once.
        const QStringList fields{"undrawn_field"};
        // The subtitle is left out once there are bullets. With neither bullets nor body, as in
        // the next row, it is drawn in the body's place.
        QTest::newRow("subtitle beside bullets")
            << "title_content|要点|一;二;三||sub=副标题" << fields << "1 undrawn_field warning";
        QTest::newRow("subtitle in place of an empty body") << "key_points|要点|||sub=副标题" << fields << "";
        QTest::newRow("subtitle beside a body")
            << "process|步骤||正文|sub=副标题" << fields << "1 undrawn_field warning";
        QTest::newRow("emphasis on a content layout")
            << "matrix|象限|一;二;三;四||emp=强调\ntimeline|节点|一;二;三||emp=强调" << fields
            << "1 undrawn_field warning|2 undrawn_field warning";
        QTest::newRow("section, subtitle and emphasis")
            << "section|章节|||sub=副标题,emp=强调" << fields << "1 undrawn_field warning";
        // A closing shows one of the two texts, so filling both leaves one out. Emphasis alone is
        // drawn, also when the subtitle is just a space.
        QTest::newRow("closing, subtitle and emphasis")
            << "closing|谢谢|||sub=副标题,emp=强调" << fields << "1 undrawn_field warning";
        QTest::newRow("closing, emphasis alone") << "closing|谢谢|||emp=强调" << fields << "";
        QTest::newRow("closing, a blank subtitle gives way") << "closing|谢谢|||sub= ,emp=强调" << fields << "";
        QTest::newRow("cover draws both") << "cover|封面|||sub=副标题,emp=强调" << fields << "";
        // Text too long for its box even at the smallest size: named once per slide.
        const QStringList overflow{"text_overflow"};
        QTest::newRow("key points that fit their cards")
            << "key_points|要点|" + QStringList(5, ideographs(60)).join(u';') + "||" << overflow << "";
        QTest::newRow("a key point too long for its card")
            << "key_points|要点|打样;" + ideographs(200) + ";试背;修版;量产||" << overflow << "1 text_overflow warning";
        // All ten items are too long, yet the slide gets a single issue.
        QTest::newRow("an agenda of ten long items")
            << "agenda|目录|" + QStringList(10, ideographs(200)).join(u';') + "||" << overflow
            << "1 text_overflow warning";
        QTest::newRow("a closing line of 900")
            << "closing|谢谢|||sub=" + ideographs(900) << overflow << "1 text_overflow warning";
        // Without bullets the heading is taken from the body up to its first full stop. 结论 then
        // repeats the title.
        QTest::newRow("heading from the body")
            << "title_content|结论||结论。其余|" << QStringList{"repeated_heading", "underfilled"}
            << "1 repeated_heading warning|1 underfilled warning";
    }
    void report() {
        QFETCH(QString, input);
        QFETCH(QStringList, codes);
        QFETCH(QString, expected);
        PptProject project;
        // Filled so that the project does not also raise the issue about missing limitations.
        project.limitations = {QStringLiteral("样例")};
        project.slides = deck(input, dir_.path());
        QStringList got;
        for (const QualityIssue& issue : inspect_project_quality(project).issues) {
            if (codes.contains(issue.code))
                got << QStringLiteral("%1 %2 %3").arg(issue.page).arg(issue.code, issue.severity);
        }
        // Joined in the order of the report, so a row with several findings checks that order too.
        QCOMPARE(got.join(u'|'), expected);
    }

    // Rows fix the full wording, since it has to tell the user which step, page or value is meant.
    void issue_names_the_step_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("suggestion");
        QTest::newRow("process step") << "process|步骤|打样;" + ideographs(160) + ";试背;修版;量产||"
                                      << "long_step"
                                      << "第 2 步文字过长（160 字），流程框内放不下。"
                                      << "缩短该步骤或拆成两步，细节移入演讲备注。";
        QTest::newRow("timeline node") << "timeline|节点|打样;试背;" + ideographs(160) + ";修版;量产||"
                                       << "long_step"
                                       << "第 3 个时间节点文字过长（160 字），时间轴内放不下。"
                                       << "缩短该节点或拆成两个节点，细节移入演讲备注。";
        // Six steps and the body make seven values, so the body is the one left out. Quotes are
        // cut after 15 characters, here after 收集, and end in an ellipsis.
        QTest::newRow("the seventh value of a process")
            << "title_content|封面前言|一;二;三||\nprocess|从打样到出货|第一步：确认版型;第二步：选料;第三步：打样;"
               "第四步：试背;第五步：修版;第六步：出货验收 ¥459|出货后两周内回访三家门店，收集退换货原因与改款建议|"
            << "undrawn_content"
            << "第 2 页有 1 项内容不会出现在幻灯片上：“出货后两周内回访三家门店，收集…”。"
            << "本版式只显示前 6 项；拆分页、改用容量更大的版式，或移入演讲备注。";
        // The subtitle of 9 characters is quoted whole, the emphasis of 20 is cut to 15. Both
        // fields share one issue.
        QTest::newRow("subtitle and emphasis a content slide leaves out")
            << "title_content|要点|一;二;三||sub=面向买手的系列提案,emp=" + ideographs(20) << "undrawn_field"
            << "第 1 页填写的副标题和强调语句不会出现在幻灯片上：副标题“面向买手的系列提案”、强调语句“" +
                   ideographs(15) + "…”。"
            << "本版式不显示这些字段；把内容并入标题或正文，或移入演讲备注。";
        QTest::newRow("the key point too long for its card")
            << "key_points|要点|打样;" + ideographs(200) + ";试背;修版;量产||"
            << "text_overflow"
            << "第 1 页有 1 项文字超出文本框：“" + ideographs(15) + "…”。"
            << "缩到最小字号仍放不下；缩短文字、拆分页，或把细节移入演讲备注。";
        // Six bullets and a body are seven values against room for five. The sixth bullet and the
        // body are named in reading order.
        QTest::newRow("two values past a content slide's five")
            << "title_content|要点|一;二;三;四;五;六|补充正文|"
            << "undrawn_content"
            << "第 1 页有 2 项内容不会出现在幻灯片上：“六”、“补充正文”。"
            << "本版式只显示前 5 项；拆分页、改用容量更大的版式，或移入演讲备注。";
    }
    void issue_names_the_step() {
        QFETCH(QString, input);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, suggestion);
        PptProject project;
        project.limitations = {QStringLiteral("样例")};
        project.slides = deck(input, dir_.path());
        for (const QualityIssue& issue : inspect_project_quality(project).issues) {
            if (issue.code != code) continue;
            QCOMPARE(issue.severity, QStringLiteral("warning"));
            QCOMPARE(issue.message, message);
            QCOMPARE(issue.suggestion, suggestion);
            // Checks the first issue with the code and ends the test there. Reaching the end of
            // the loop means that the code was not reported, which must fail and not pass
            // silently.
            return;
        }
        QFAIL("no such issue");
    }

    void empty_and_invalid_projects() {
        PptProject project;
        project.theme_id = QStringLiteral("no_theme");
        // Although the limitations are empty, the list below holds no issue about them: an empty
        // deck is reported with the two blocking findings alone.
        project.limitations.clear();
        const QualityReport report = inspect_project_quality(project);
        QStringList codes;
        for (const auto& issue : report.issues) codes << issue.code;
        QCOMPARE(codes, QStringList({"not_exportable", "empty_deck"}));
        QVERIFY(report.issues.first().message.startsWith(QStringLiteral("项目当前无法导出：")));
        QCOMPARE(report.status, QStringLiteral("需要修复"));
        QCOMPARE(report.blocking_count, 2);
    }

    void report_is_sorted_and_counted() {
        PptProject project;
        // The complete list is compared here, so a new check that fires on this deck has to be
        // added below. Page 4 uses a layout name that does not exist.
        project.slides = deck(
            "cover|封面|||\ntitle_content|总结|a;b;c||\nsummary|最后|a;b;c||\nbroken_layout|x|||\n"
            "text_left_image_right|缺图|a;b||slot",
            dir_.path());
        // slides[4] is page 5 in the report, as pages count from 1. The slot points to a file that
        // is not there, and the message shows its file_name instead of the path.
        project.slides[4].image_slots[0].source_path = dir_.filePath("gone.jpg");
        project.slides[4].image_slots[0].file_name = QStringLiteral("原图.jpg");
        const QualityReport report = inspect_project_quality(project);
        QStringList got;
        for (const auto& issue : report.issues) got << QStringLiteral("%1 %2").arg(issue.page).arg(issue.code);
        // Blocking issues come first and warnings after them, both ordered by page. Page 0 stands
        // for the project as a whole, so missing_limitations comes before the warning on page 2.
        QCOMPARE(got, QStringList({"0 not_exportable", "4 illegal_layout", "5 broken_image", "0 missing_limitations",
                                   "2 category_only_title"}));
        QCOMPARE(report.issues.at(2).message, QStringLiteral("图片文件不存在：原图.jpg"));
        QCOMPARE(report.issues.at(0).severity_label(), QStringLiteral("阻断"));
        QCOMPARE(report.warning_count, 2);
        QCOMPARE(report.blocking_count, 3);
    }

    void corrupt_and_repeated_images() {
        const QString broken = dir_.filePath("broken.png");
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file exists but holds no picture, which has to be told apart from a missing file:
        // corrupt_image here, broken_image in the test above.
        file.write("not a picture");
        // Closing flushes the buffered bytes, so the inspection reads the written content and not
        // an empty file.
        file.close();
        PptProject project;
        project.limitations = {QStringLiteral("样例")};
        // The slots of equal size refer to the same file, because deck() names pictures by size.
        project.slides = deck(
            "text_left_image_right|一|a;b||img=1400x1000,img=1400x1000\n"
            "text_left_image_right|二|c;d||img=1400x1000\n"
            "text_left_image_right|三|e;f||slot\nsummary|末|g;h;i||",
            dir_.path());
        project.slides[2].image_slots[0].source_path = broken;
        QStringList got;
        for (const auto& issue : inspect_project_quality(project).issues) {
            got << QStringLiteral("%1 %2 %3").arg(issue.page).arg(issue.code, issue.message);
        }
        // Searches the list instead of comparing it whole, since this deck may raise other issues;
        // on failure the complete list is printed.
        QVERIFY2(got.contains(QStringLiteral("2 repeated_image 同一图片在 3 页中重复使用。")),
                 qPrintable(got.join('\n')));
        // The slot has no file_name of its own, so the message falls back to the name in the path.
        QVERIFY2(got.contains(QStringLiteral("3 corrupt_image 图片损坏或格式无效：broken.png")),
                 qPrintable(got.join('\n')));
    }
};

// QImage works without a GUI application, so the guiless main is enough for creating and reading
// the pictures.
QTEST_GUILESS_MAIN(TestAiPptQuality)
#include "tst_ai_ppt_quality.moc"
