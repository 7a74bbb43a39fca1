/*
 * Exports small projects to real PPTX files, reopens them and compares what is inside with what
 * the project asked for. The tests cover progress and cancelling, refusals that must leave an
 * earlier deck alone, pictures and their crops, colours, the number of values a layout shows, and
 * shape names in drawing order. The last group holds the export against the slide preview, painted
 * on a recording device, and against the PDF that LibreOffice makes of the same deck, so that line
 * breaks and font sizes agree. A private temporary folder, set before the first test, lets them
 * look for leftovers.
 */
#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include "ai/ppt/ai_ppt_export.h"
#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_preview.h"
#include "core/hashing.h"
#include "export_test_support.h"
#include "library/theme.h"
#include "office/pptx_reader.h"
#include "outside_tools.h"
#include "preview_recorder.h"
#include "test_support.h"
#include "turned_photo.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Gives the message of an export error, or a fixed text if none was raised, so that an export that
// wrongly succeeds shows up in the comparison. Other exceptions pass through.
QString export_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const EditablePptxExportError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Distinct single characters, so a test can tell by the text which value landed in which shape: 甲
// is the first, 戊 the fifth. The count may not exceed the ten characters available.
QStringList letters(int count) {
    const QString stems = QStringLiteral("甲乙丙丁戊己庚辛壬癸");
    QStringList values;
    for (int i = 0; i < count; ++i) values << QString(stems.at(i));
    return values;
}

// The bullet and two spaces are part of the text the export writes, so they belong to the expected
// strings.
QStringList bulleted(const QStringList& values) {
    QStringList lines;
    for (const QString& value : values) lines << QStringLiteral("•  ") + value;
    return lines;
}

QString slide_xml(const pptx::PptxReader& reader, int index) {
    return QString::fromUtf8(reader.read_member(reader.slide_parts().at(index)));
}

// The first colour written after the shape named `name` (its fill, or a text box's run colour).
QString colour_after(const QString& xml, const QString& name) {
    // The match runs to the first colour after the name, even past the end of that shape, so the
    // shape should have a colour of its own. The name enters the pattern as it stands and must
    // hold no special characters. Without a match the result is empty.
    const QRegularExpression pattern(QStringLiteral("name=\"%1\".*?<a:srgbClr val=\"([0-9A-F]{6})\"").arg(name),
                                     QRegularExpression::DotMatchesEverythingOption);
    return pattern.match(xml).captured(1);
}

// The size of the first run written after the shape named `name`, in points.
double run_points_after(const QString& xml, const QString& name) {
    const QRegularExpression pattern(QStringLiteral("name=\"%1\".*?<a:rPr[^>]* sz=\"([0-9]+)\"").arg(name),
                                     QRegularExpression::DotMatchesEverythingOption);
    // The file gives sizes in hundredths of a point: sz="1900" becomes 19. If nothing matches, the
    // result is 0.
    return pattern.match(xml).captured(1).toDouble() / 100.0;
}

// Position and size stay in EMU, the file's unit, at 914,400 to the inch.
QRectF emu_rect_of(const pptx::ShapeInfo& shape) { return QRectF(shape.x, shape.y, shape.cx, shape.cy); }

// Takes the first shape of that name. An unknown name gives an empty rectangle, which callers can
// test for.
QRectF shape_rect(const pptx::SlideInfo& slide, const QString& name) {
    for (const pptx::ShapeInfo& shape : slide.shapes) {
        if (shape.name == name) return emu_rect_of(shape);
    }
    return {};
}

// Process steps that ran over their 52 pt boxes at 16 pt: 113 characters in five steps, the
// layout's 180 in five, and one step of 180 beside two short ones.
const QStringList STEPS_113 = {
    QStringLiteral("确认版型：托特主体 38×30cm，底部加宽至 14cm"),
    QStringLiteral("选料：头层牛皮 1.2mm，内衬 210D 尼龙"),
    QStringLiteral("打样：肩带加宽至 3.8cm，加缝防滑硅胶条"),
    QStringLiteral("试背：满载 5kg 通勤一周，记录磨损。"),
    QStringLiteral("量产：M3 金色五金，首批 300 只"),
};
// The same five steps as above with more text in each, for cases where the boxes have to grow or
// the type has to shrink.
const QStringList STEPS_180 = {
    QStringLiteral("确认版型：托特主体 38×30cm，底部加宽至 14cm，侧片收褶以容纳 13 英寸电脑"),
    QStringLiteral("选料：头层牛皮 1.2mm 植鞣，内衬 210D 尼龙，杯袋开口放宽并加缝包边"),
    QStringLiteral("打样：肩带加宽至 3.8cm，内衬 EVA 减压垫，加缝防滑硅胶条"),
    QStringLiteral("试背：满载 5kg 通勤一周，记录肩部压力、边油与五金磨损情况"),
    QStringLiteral("量产：M3 金色五金与护脚钉，首批 300 只分焦糖与黑两色上市。"),
};
// Very uneven lengths: with three steps the boxes are wide, but the first has to hold the whole
// 180 characters.
const QStringList ONE_STEP_180 = {
    QStringLiteral("确认版型与选料：托特主体 38×30cm，底部加宽至 14cm，侧片收褶以容纳 13 英寸电脑；头层牛皮 1.2mm "
                   "植鞣，内衬 210D 尼龙，杯袋开口放宽并加缝防滑硅胶条；肩带加宽至 3.8cm，内衬 EVA 减压垫；满载 "
                   "5kg 通勤一周，记录肩部压力、边油与五金磨损情况；M3 金色五金与护脚钉首批 300 只，分焦糖与黑两色"
                   "上市，首月复盘退换货原因。"),
    QStringLiteral("打样复核"),
    QStringLiteral("量产上市"),
};

// Six steps, the most a process or a timeline holds, the last with a price.
const QStringList SIX_STEPS = STEPS_113 + QStringList{QStringLiteral("第六步：出货验收 ¥459")};

QString background_of(const QString& xml) {
    static const QRegularExpression pattern(QStringLiteral("<p:bg>.*?<a:srgbClr val=\"([0-9A-F]{6})\""),
                                            QRegularExpression::DotMatchesEverythingOption);
    return pattern.match(xml).captured(1);
}

}  // namespace

class TestAiPptExport : public QObject {
    Q_OBJECT

    TempDataRoot root_;
    // The value from before the tests, put back at the end so that the change stays inside this
    // run.
    QByteArray old_tmpdir_;

    QString file(const QString& relative) const { return root_.file(relative); }

    // Exports a one-slide project and reopens it.
    pptx::SlideInfo export_one(const PptSlide& slide, const QString& theme_id = QStringLiteral("minimal_white"),
                               QString* xml = nullptr) {
        PptProject project;
        project.theme_id = theme_id;
        project.slides << slide;
        // Every call writes the same file name, so the deck on disk is the one from the latest
        // call. A test that reopens one.pptx has to do so before it exports again.
        const AiPptExportResult result = export_ai_pptx(project, file(QStringLiteral("one.pptx")));
        const pptx::PptxReader reader(result.path);
        if (xml) *xml = slide_xml(reader, 0);
        return reader.slide(0);
    }

private slots:
    void initTestCase() {
        // A private temporary folder, so that leftovers of this test alone are seen.
        old_tmpdir_ = qgetenv("TMPDIR");
        QDir().mkpath(file(QStringLiteral("tmp")));
        // Has to happen before the first export, because temporary files are created wherever this
        // variable points at that moment.
        qimu::test::put_environment("TMPDIR", QFile::encodeName(file(QStringLiteral("tmp"))));
    }
    void cleanupTestCase() { qimu::test::put_environment("TMPDIR", old_tmpdir_); }
    // Runs after each test, so the hook set by the post-check test is gone for the next one even
    // if that test stops halfway.
    void cleanup() { _ai_ppt_export_before_check = nullptr; }

    void progress_of_twelve_slides() {
        QList<int> values;
        QStringList messages;
        const AiPptExportResult result = export_ai_pptx(plain_project(12), file(QStringLiteral("progress.pptx")),
                                                        [&](int value, const QString& text) {
                                                            values << value;
                                                            messages << text;
                                                        });
        // Validation reports 2. The twelve pages then fit 8 + 68 · n / 12 rounded down: 13 for the
        // first, 25 for the third, 76 for the last. Boundary check, writing and completion add 82,
        // 90 and 100.
        QCOMPARE(values, (QList<int>{2, 13, 19, 25, 30, 36, 42, 47, 53, 59, 64, 70, 76, 82, 90, 100}));
        QCOMPARE(messages.first(), QStringLiteral("正在校验项目…"));
        QCOMPARE(messages.at(3), QStringLiteral("正在渲染第 3/12 页…"));
        // Entry 0 is the validation and entries 1 to 12 are the pages, so the closing messages
        // start at 13.
        QCOMPARE(messages.mid(13), (QStringList{QStringLiteral("正在检查对象边界…"),
                                                QStringLiteral("正在安全写入 PPTX…"), QStringLiteral("导出完成")}));
        QCOMPARE(result.slide_count, 12);
        QVERIFY(result.editable);
        QVERIFY(result.overflow_warnings.isEmpty());
        // Hash and size in the result must describe the file at its final place, so both are
        // worked out again from disk.
        QCOMPARE(result.sha256, sha256_file(result.path));
        QCOMPARE(result.size_bytes, QFileInfo(result.path).size());
        const pptx::PptxReader reader(result.path);
        QCOMPARE(reader.slide_count(), 12);
        QCOMPARE(reader.slide_width(), 12191695);
        QCOMPARE(reader.slide_height(), 6858000);
        QVERIFY(reader.structural_problems().isEmpty());
        // The count reported by the export has to match a fresh inspection of the reopened file.
        QCOMPARE(result.shape_count, inspect_pptx_editability(reader).shape_count);
        // Lines and panels carry no text, so there must be more shapes than text shapes.
        QVERIFY(result.text_shape_count > 0 && result.shape_count > result.text_shape_count);
    }

    void cancel_after_third_slide_keeps_destination() {
        // Cancelling can only be shown to spare the target if there is something there to lose.
        const QString destination = write_file(file(QStringLiteral("kept/deck.pptx")), "earlier deck");
        auto token = std::make_shared<ExportCancellationToken>();
        QStringList messages;
        const QString message = export_error_of([&] {
            export_ai_pptx(
                plain_project(10), destination,
                [&](int, const QString& text) {
                    messages << text;
                    // Cancels from inside the progress callback, which makes the moment exact and
                    // needs no second thread.
                    if (text == QStringLiteral("正在渲染第 3/10 页…")) token->cancel();
                },
                token);
        });
        QCOMPARE(message, QStringLiteral("导出已取消，未写入目标文件。"));
        // No message for page 4 follows, so the token is looked at again before the next page is
        // announced.
        QCOMPARE(messages.last(), QStringLiteral("正在渲染第 3/10 页…"));
        QCOMPARE(read_file(destination), QByteArray("earlier deck"));
        // The partly built deck must not stay behind beside the target under a temporary name.
        QCOMPARE(temporaries_in(file(QStringLiteral("kept"))), QStringList());

        // A token set before the start stops at the first checkpoint.
        token = std::make_shared<ExportCancellationToken>();
        token->cancel();
        QCOMPARE(export_error_of([&] { export_ai_pptx(plain_project(1), destination, {}, token); }),
                 QStringLiteral("导出已取消，未写入目标文件。"));
    }

    void ending_is_forced_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("written");
        QTest::newRow("no ending") << "deck"
                                   << "deck.pptx";
        // The old ending is replaced, not extended: the result is deck.pptx and not deck.ppt.pptx.
        QTest::newRow("old ending") << "deck.ppt"
                                    << "deck.pptx";
        QTest::newRow("kept") << "报告.pptx"
                              << "报告.pptx";
    }
    void ending_is_forced() {
        QFETCH(QString, name);
        QFETCH(QString, written);
        const AiPptExportResult result = export_ai_pptx(plain_project(1), file(QStringLiteral("endings/") + name));
        QCOMPARE(result.path, file(QStringLiteral("endings/") + written));
        QVERIFY(QFileInfo(result.path).isFile());
        // The name as it was given must not exist beside the finished file.
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("endings/deck"))));
    }

    void refused_projects_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        // Each row names a fault that the test below builds into an otherwise valid project of
        // three slides.
        QTest::newRow("invalid") << "theme"
                                 << "项目无法导出：视觉模板无效。";
        QTest::newRow("no slides") << "empty"
                                   << "项目尚未生成幻灯片。";
        QTest::newRow("deleted picture") << "deleted"
                                         << "第 2 页图片无效，已停止导出：图片文件不存在：gone.png";
        QTest::newRow("damaged picture") << "damaged"
                                         << "第 2 页图片无效，已停止导出：图片已损坏或无法解码：bad.png";
    }
    void refused_projects() {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        PptProject project = plain_project(3);
        if (fault == u"theme") project.theme_id = QStringLiteral("neon");
        if (fault == u"empty") project.slides.clear();
        if (fault == u"deleted") {
            // The picture exists while the slot is made from it and is deleted afterwards, as
            // happens when a user removes a file after picking it.
            const QString picture = write_picture(file(QStringLiteral("pictures/gone.png")), 1200, 800);
            project.slides[1].layout_type = QStringLiteral("image_left_text_right");
            project.slides[1].image_slots << slot_of(picture);
            QVERIFY(QFile::remove(picture));
        }
        if (fault == u"damaged") {
            // The slide keeps its plain layout, which draws no picture. The export is still
            // refused, so the check covers slots whether or not they are shown.
            project.slides[1].image_slots << slot_of(write_file(file(QStringLiteral("pictures/bad.png")), "not a png"));
        }
        // An earlier deck at the target shows that a refusal changes nothing on disk.
        const QString destination = write_file(file(QStringLiteral("refused/deck.pptx")), "earlier deck");
        const PptProject before = project;
        QCOMPARE(export_error_of([&] { export_ai_pptx(project, destination); }), expected);
        QCOMPARE(read_file(destination), QByteArray("earlier deck"));
        QCOMPARE(temporaries_in(file(QStringLiteral("refused"))), QStringList());
        QCOMPARE(project.slides.size(), before.slides.size());
    }

    // Counts of empty and small pictures; slots of layouts that draw no picture count too.
    void image_counts() {
        PptProject project = plain_project(3);
        project.slides[0].layout_type = QStringLiteral("image_left_text_right");
        // At 640 × 480 this picture counts as low in resolution. That is a warning only, and the
        // export goes on.
        project.slides[0].image_slots << slot_of(
            write_picture(file(QStringLiteral("pictures/small.jpg")), 640, 480, "JPEG"));
        project.slides[1].layout_type = QStringLiteral("text_left_image_right");
        // A slot without a path counts as empty and does not stop the export, unlike a slot whose
        // file has gone.
        project.slides[1].image_slots << slot_of(QString());
        // Large enough not to be counted as low, so the expected count of one belongs to the first
        // slide alone.
        project.slides[2].image_slots << slot_of(write_picture(file(QStringLiteral("pictures/large.png")), 1600, 900));
        const AiPptExportResult result = export_ai_pptx(project, file(QStringLiteral("counts.pptx")));
        QCOMPARE(result.empty_image_slot_count, 1);
        QCOMPARE(result.low_resolution_warning_count, 1);
        // The small picture is still placed; the title-and-content slide draws none.
        QCOMPARE(result.picture_count, 1);
        const pptx::PptxReader reader(result.path);
        QVERIFY(find_shape(reader.slide(0), QStringLiteral("独立图片_1")));
        QCOMPARE(shape_text(reader.slide(1), QStringLiteral("图片说明_1")), QStringLiteral("配图"));
    }

    void placeholder_label_data() {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<bool>("has_slot");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // The three rows go down the order of choice: the caption wins over the purpose, and the
        // general text stands where neither is given.
        QTest::newRow("caption") << "正面细节"
                                 << "主视觉" << true << ""
                                 << "正面细节";
        QTest::newRow("purpose") << ""
                                 << "主视觉" << true << ""
                                 << "主视觉";
        QTest::newRow("no slot") << ""
                                 << "" << false << ""
                                 << "可替换图片占位";
        // A file the picture routine cannot read falls back to the placeholder.
        QTest::newRow("unplaceable") << "侧面"
                                     << "主视觉" << true << "broken"
                                     << "侧面";
    }
    void placeholder_label() {
        QFETCH(QString, caption);
        QFETCH(QString, purpose);
        QFETCH(bool, has_slot);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        PptSlide slide =
            slide_of(QStringLiteral("text_left_image_right"), QStringLiteral("细节"), {QStringLiteral("a")});
        // Without this the slide has no slot at all, though its layout has a picture zone. A
        // placeholder has to appear there too.
        if (has_slot) {
            ImageSlot slot = slot_of(QString());
            slot.caption = caption;
            slot.purpose = purpose;
            slide.image_slots << slot;
        }
        // Rows without a path take the normal export. The last one goes round it and calls the
        // drawing routine itself.
        const pptx::SlideInfo exported = path.isEmpty() ? export_one(slide) : [&] {
            // Drawn directly: the export's image check refuses such a file before drawing, the
            // drawing itself must still not fail on one.
            pptx::Presentation presentation;
            // The same page size as an exported deck, so that the zones fall where they would
            // there.
            presentation.set_slide_size(12191695, 6858000);
            slide.image_slots[0].source_path = write_file(file(QStringLiteral("pictures/broken.png")), "not a png");
            render_slide(presentation.add_slide(), slide, theme(QStringLiteral("minimal_white")), 1, 1);
            presentation.save(file(QStringLiteral("gif.pptx")));
            return pptx::PptxReader(file(QStringLiteral("gif.pptx"))).slide(0);
        }();
        QCOMPARE(shape_text(exported, QStringLiteral("图片说明_1")), expected);
        // Panel and label are drawn in place of the picture, so both must be there and the picture
        // itself must not.
        QVERIFY(find_shape(exported, QStringLiteral("图片占位_1")));
        QVERIFY(!find_shape(exported, QStringLiteral("独立图片_1")));
    }

    void cover_and_contain() {
        // At 4:1 the picture is far wider than its zone, so covering has to cut the sides and
        // containing has to leave room above and below.
        const QString wide = write_picture(file(QStringLiteral("pictures/wide.png")), 4000, 1000);
        const Zone zone = layout(QStringLiteral("image_left_text_right")).image_zones.first();
        for (const QString& mode : QStringList{QStringLiteral("cover"), QStringLiteral("contain")}) {
            PptSlide slide = slide_of(QStringLiteral("image_left_text_right"), QStringLiteral("宽幅"), {"a"});
            slide.image_slots << slot_of(wide, mode);
            QString xml;
            const pptx::SlideInfo exported = export_one(slide, QStringLiteral("minimal_white"), &xml);
            const pptx::ShapeInfo* picture = find_shape(exported, QStringLiteral("独立图片_1"));
            QVERIFY2(picture && picture->is_picture, qPrintable(mode));
            // The pattern fits only a crop of left and right alone, so a cut at the top or bottom
            // would not match.
            const QRegularExpression crop(QStringLiteral("<a:srcRect l=\"(\\d+)\" r=\"(\\d+)\"/>"));
            const QRegularExpressionMatch cut = crop.match(xml);
            // Zones are given in inches and shapes in EMU, hence the factor of 914,400.
            const double zone_left = zone.left * 914400, zone_top = zone.top * 914400;
            const double zone_width = zone.width * 914400, zone_height = zone.height * 914400;
            if (mode == u"cover") {
                // Fills the zone, the sides cut evenly.
                QVERIFY2(cut.hasMatch(), qPrintable(xml));
                QCOMPARE(cut.captured(1), cut.captured(2));
                // Crops are counted in thousandths of a percent, so this asks for more than 30
                // percent off each side.
                QVERIFY(cut.captured(1).toInt() > 30000);
                QVERIFY(std::abs(picture->x - zone_left) <= 1 && std::abs(picture->cx - zone_width) <= 1);
                QVERIFY(std::abs(picture->y - zone_top) <= 1 && std::abs(picture->cy - zone_height) <= 1);
            } else {
                // Whole picture, full zone width, centred vertically, not stretched.
                QVERIFY(!xml.contains(QStringLiteral("a:srcRect")));
                QVERIFY(std::abs(picture->cx - zone_width) <= 2);
                // One EMU of rounding in the height becomes four in the width at 4:1, so the ratio
                // gets a wider tolerance than the positions.
                QVERIFY(std::abs(picture->cx - 4.0 * picture->cy) <= 8);
                QVERIFY(std::abs(picture->y + picture->cy / 2.0 - (zone_top + zone_height / 2)) <= 2);
            }
        }
    }

    void colours_data() {
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<QString>("expected_background");
        QTest::addColumn<QString>("expected_title");
        // fashion_luxe: background F3EEE8, title colour 2E2622.
        QTest::newRow("three digits") << "abc"
                                      << "#f80"
                                      << "AABBCC"
                                      << "FF8800";
        // Three digits are doubled one by one, so #abc becomes AABBCC. The hash sign is optional
        // and spaces around the value are ignored.
        QTest::newRow("with hash") << "#abc"
                                   << " #123456 "
                                   << "AABBCC"
                                   << "123456";
        QTest::newRow("empty") << ""
                               << ""
                               << "F3EEE8"
                               << "2E2622";
        // Neither letters outside the hexadecimal digits nor a count of five is accepted. The
        // slide then falls back to the theme's own colour instead of failing.
        QTest::newRow("unreadable") << "zz"
                                    << "#12345"
                                    << "F3EEE8"
                                    << "2E2622";
        // Seven digits are one too many, and colour names such as red are not understood.
        QTest::newRow("too long") << "#1234567"
                                  << "red"
                                  << "F3EEE8"
                                  << "2E2622";
    }
    void colours() {
        QFETCH(QString, background);
        QFETCH(QString, accent);
        QFETCH(QString, expected_background);
        QFETCH(QString, expected_title);
        PptSlide slide = slide_of(QStringLiteral("title_content"), QStringLiteral("配色"), {"a"});
        slide.background_color = background;
        slide.accent_color = accent;
        QString xml;
        export_one(slide, QStringLiteral("fashion_luxe"), &xml);
        QCOMPARE(background_of(xml), expected_background);
        // The slide's accent colour shows in the title's text, which is why the title's run colour
        // is compared.
        QCOMPARE(colour_after(xml, QStringLiteral("页面标题")), expected_title);
    }

    // What each drawing shows of a slide's values: screen and file agree on the caps.
    void visible_items_data() {
        QTest::addColumn<QString>("layout_type");
        QTest::addColumn<int>("bullet_count");
        QTest::addColumn<QStringList>("expected");  // "name=text"; "name" alone: present; "!name": absent
        // Rows take slices of this list, so mid(2, 1) stands for the third value alone.
        const QStringList v = letters(10);
        // With an odd count the first column gets the extra value: three split into two and one.
        QTest::newRow("two columns of three") << "two_column" << 3
                                              << QStringList{"分栏正文_1=" + bulleted(v.mid(0, 2)).join('\n'),
                                                             "分栏正文_2=" + bulleted(v.mid(2, 1)).join('\n')};
        // A column that is left without values shows 待补充 instead of an empty box.
        QTest::newRow("two columns of one")
            << "two_column" << 1 << QStringList{"分栏正文_1=•  甲", QStringLiteral("分栏正文_2=•  待补充")};
        QTest::newRow("comparison of eight")
            << "comparison" << 8
            << QStringList{"分栏正文_2=" + bulleted(v.mid(4, 4)).join('\n'), QStringLiteral("对比标签_2=方案 B")};
        QStringList agenda;
        // Numbers are padded to two digits, so the first entry reads 01, two spaces and 甲.
        for (int i = 0; i < 7; ++i) agenda << QStringLiteral("%1  %2").arg(i + 1, 2, 10, QChar('0')).arg(v.at(i));
        QTest::newRow("agenda of seven") << "agenda" << 7 << QStringList{"目录条目=" + agenda.join('\n')};
        // All ten entries are shown: the agenda does not stop at five as the content layout below
        // does.
        QTest::newRow("agenda of ten") << "agenda" << 10 << QStringList{"目录条目=" + [&] {
            QStringList lines;
            for (int i = 0; i < 10; ++i) lines << QStringLiteral("%1  %2").arg(i + 1, 2, 10, QChar('0')).arg(v.at(i));
            return lines.join('\n');
        }()};
        // Of seven values the first five are written and the rest are left out without a warning.
        QTest::newRow("content keeps five")
            << "title_content" << 7 << QStringList{"正文要点=" + bulleted(v.mid(0, 5)).join('\n')};
        // The matrix has four cells whatever the count, and cells without a value are filled with
        // the 待补充 text.
        QTest::newRow("matrix of two") << "matrix" << 2
                                       << QStringList{"矩阵文字_1=甲", "矩阵文字_2=乙",
                                                      QStringLiteral("矩阵文字_3=待补充"),
                                                      QStringLiteral("矩阵文字_4=待补充"), "!矩阵单元_5"};
        QTest::newRow("seven key points")
            << "key_points" << 7 << QStringList{"核心要点编号_5=05", "核心要点文字_5=戊", "!核心要点卡_6"};
        // A single step has nothing to connect to, so the line between nodes is left out. The next
        // row has three steps and gets it.
        QTest::newRow("one process value")
            << "process" << 1 << QStringList{"流程文字_1=甲", "流程节点_1", "!流程连接线"};
        QTest::newRow("three process values") << "process" << 3 << QStringList{"流程连接线", "流程文字_3=丙"};
        QTest::newRow("timeline of seven shows six")
            << "timeline" << 7 << QStringList{"时间节点_6", "流程文字_6=己", "!时间节点_7", "!流程文字_7"};
        QTest::newRow("process of seven shows six")
            << "process" << 7 << QStringList{"流程节点_6", "流程文字_6=己", "!流程节点_7", "!流程文字_7"};
        // Without values the layout still draws one card with the 待补充 text, so the slide is not
        // blank below its title.
        QTest::newRow("no values") << "key_points" << 0
                                   << QStringList{QStringLiteral("核心要点文字_1=待补充"), "!核心要点卡_2"};
    }
    void visible_items() {
        QFETCH(QString, layout_type);
        QFETCH(int, bullet_count);
        QFETCH(QStringList, expected);
        const pptx::SlideInfo exported =
            export_one(slide_of(layout_type, QStringLiteral("要点"), letters(bullet_count)));
        // Reads the small rule language of the table: an exclamation mark asks for absence, an
        // equals sign for exact text, and a bare name for presence.
        for (const QString& rule : expected) {
            if (rule.startsWith(u'!')) {
                QVERIFY2(!find_shape(exported, rule.mid(1)), qPrintable(rule));
            } else if (rule.contains(u'=')) {
                // Splits at the first equals sign only, so the expected text may hold more of
                // them.
                QCOMPARE(shape_text(exported, rule.section(u'=', 0, 0)), rule.section(u'=', 1));
            } else {
                QVERIFY2(find_shape(exported, rule), qPrintable(rule));
            }
        }
    }

    void turned_photos_sit_upright_data() {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("dark");
        // The test picture is dark on its left half. Turned clockwise that half moves to the top,
        // turned anticlockwise to the bottom, so the dark side tells which way the picture was
        // turned.
        for (const QString& mode : {QStringLiteral("contain"), QStringLiteral("cover")}) {
            QTest::addRow("upright, %s", qPrintable(mode)) << 1 << mode << "left";
            QTest::addRow("clockwise, %s", qPrintable(mode)) << 6 << mode << "top";
            QTest::addRow("anticlockwise, %s", qPrintable(mode)) << 8 << mode << "bottom";
        }
    }

    // A phone photo goes into its frame upright: measured, cropped and carried as it is shown.
    void turned_photos_sit_upright() {
        QFETCH(int, orientation);
        QFETCH(QString, mode);
        QFETCH(QString, dark);
        // The pixels are the same in every row, and only the orientation value stored in the JPEG
        // differs.
        const QString photo = write_file(file(QStringLiteral("pictures/turned-%1.jpg").arg(orientation)),
                                         jpeg_with_orientation(half_black_picture(), orientation));
        PptSlide slide = slide_of(QStringLiteral("image_left_text_right"), QStringLiteral("照片"), {"a"});
        slide.image_slots << slot_of(photo, mode);
        QString xml;
        const pptx::SlideInfo exported = export_one(slide, QStringLiteral("minimal_white"), &xml);
        const pptx::ShapeInfo* picture = find_shape(exported, QStringLiteral("独立图片_1"));
        QVERIFY(picture && picture->is_picture);
        // The picture is 80 × 40 as stored, a ratio of 2. Orientations 6 and 8 show it as 40 × 80,
        // a ratio of 0.5.
        const double ratio = orientation == 1 ? 2.0 : 0.5;
        if (mode == u"contain") {
            QVERIFY2(std::abs(picture->cx - ratio * picture->cy) <= 8, qPrintable(xml));
        } else {
            // The zone is wider than tall: an upright portrait loses its top and bottom, not its sides.
            QVERIFY2(xml.contains(ratio < 1 ? QStringLiteral("<a:srcRect t=") : QStringLiteral("<a:srcRect l=")),
                     qPrintable(xml));
        }
        // Opens the deck that export_one has just written, because the shape only names its
        // picture part and the pixels have to be read from the file.
        const pptx::PptxReader reader(file(QStringLiteral("one.pptx")));
        const QImage media = decode_image_data(reader.read_member(picture->media_part));
        // The carried picture must have the shown size of 40 × 80 for a turned photo. Size alone
        // would not tell the two turns apart, so the dark side is checked next.
        QCOMPARE(media.size(), ratio < 1 ? QSize(40, 80) : QSize(80, 40));
        QCOMPARE(dark_half(media, QRectF(QPointF(0, 0), QSizeF(media.size()))), dark);
    }

    void webp_becomes_png() {
        PptSlide slide = slide_of(QStringLiteral("image_left_text_right"), QStringLiteral("WebP"), {"a"});
        // The ending is in capitals, so the conversion cannot hang on a lower-case file name.
        slide.image_slots << slot_of(write_picture(file(QStringLiteral("pictures/photo.WEBP")), 1200, 900, "WEBP"),
                                     QStringLiteral("cover"));
        const pptx::ShapeInfo* picture = nullptr;
        const pptx::SlideInfo exported = export_one(slide);
        picture = find_shape(exported, QStringLiteral("独立图片_1"));
        QVERIFY(picture);
        QVERIFY2(picture->media_part.endsWith(QStringLiteral(".png")), qPrintable(picture->media_part));
        // The converted picture passes through a temporary file, which must be gone after the
        // export. This looks in the folder that initTestCase set up, so files of other programs do
        // not disturb it.
        QCOMPARE(QDir(file(QStringLiteral("tmp"))).entryList({QStringLiteral("ai-ppt-webp-*")}, QDir::Files),
                 QStringList());
    }

    void footer_and_page_number() {
        const pptx::PptxReader reader(export_ai_pptx(plain_project(12), file(QStringLiteral("footer.pptx"))).path);
        // Slides are indexed from zero and page numbers are printed from one, so index 2 shows 03
        // / 12.
        const pptx::SlideInfo third = reader.slide(2);
        QCOMPARE(shape_text(third, QStringLiteral("页脚")), QStringLiteral("栖木 AI PPT"));
        QCOMPARE(shape_text(third, QStringLiteral("页码")), QStringLiteral("03 / 12"));
        QCOMPARE(shape_text(reader.slide(11), QStringLiteral("页码")), QStringLiteral("12 / 12"));
        // The font is looked for in the file itself, as the name that is written there and not one
        // that this machine may put in its place.
        QVERIFY(slide_xml(reader, 2).contains(QStringLiteral("typeface=\"Microsoft YaHei UI\"")));
    }

    // The written file fails its reopened check: the earlier deck stays and nothing is left over.
    void failing_post_check_keeps_destination() {
        const QString destination = write_file(file(QStringLiteral("post/deck.pptx")), "earlier deck");
        // Replaces the finished temporary file with a readable deck of a single new slide. The
        // export then fails because the content is not what it wrote, not because the file cannot
        // be opened.
        _ai_ppt_export_before_check = [](const QString& temporary) {
            pptx::Presentation blank;
            blank.add_slide();
            blank.save(temporary);
        };
        QCOMPARE(export_error_of([&] { export_ai_pptx(plain_project(3), destination); }),
                 QStringLiteral("导出后的 PPTX 可编辑对象校验失败。"));
        // The check comes before the target is replaced, so a failure at this late point still
        // leaves the earlier deck untouched.
        QCOMPARE(read_file(destination), QByteArray("earlier deck"));
        QCOMPARE(temporaries_in(file(QStringLiteral("post"))), QStringList());
    }

    void layout_shape_names_data() {
        QTest::addColumn<QString>("layout_type");
        QTest::addColumn<QStringList>("names");
        const QString t = QStringLiteral("页面标题");
        // Names run number by number, as the shapes are drawn: panel 1, text 1, panel 2, text 2.
        // The order matters because the test compares whole lists.
        const auto rows = [](const QStringList& bases, int count) {
            QStringList names;
            for (int n = 1; n <= count; ++n)
                for (const QString& base : bases) names << base + u'_' + QString::number(n);
            return names;
        };
        QTest::newRow("cover") << "cover" << QStringList{"封面强调色块", "封面引导线", t, "封面副标题", "封面说明"};
        QTest::newRow("agenda") << "agenda" << QStringList{t, "目录条目"};
        QTest::newRow("section") << "section" << QStringList{"章节强调条", t, "章节说明"};
        QTest::newRow("title_content") << "title_content" << QStringList{t, "正文底板", "正文要点"};
        QTest::newRow("two_column") << "two_column" << QStringList{t} + rows({"分栏底板", "分栏正文"}, 2);
        // The slot has no picture, so picture layouts show the placeholder and its label in the
        // places where a picture would be.
        QTest::newRow("image_left") << "image_left_text_right"
                                    << QStringList{t, "图片占位_1", "图片说明_1", "图文正文"};
        QTest::newRow("image_right") << "text_left_image_right"
                                     << QStringList{t, "图片占位_1", "图片说明_1", "图文正文"};
        QTest::newRow("comparison") << "comparison" << QStringList{t} + rows({"分栏底板", "对比标签", "分栏正文"}, 2);
        QTest::newRow("process") << "process" << QStringList{t, "流程连接线"} + rows({"流程节点", "流程文字"}, 3);
        QTest::newRow("timeline") << "timeline" << QStringList{t, "流程连接线"} + rows({"时间节点", "流程文字"}, 3);
        // Three values still give four cells, unlike the process and key point rows, which follow
        // the count.
        QTest::newRow("matrix") << "matrix" << QStringList{t} + rows({"矩阵单元", "矩阵文字"}, 4);
        QTest::newRow("key_points") << "key_points"
                                    << QStringList{t} + rows({"核心要点卡", "核心要点编号", "核心要点文字"}, 3);
        QTest::newRow("summary") << "summary" << QStringList{t, "正文底板", "正文要点"};
        QTest::newRow("closing") << "closing" << QStringList{"结束页装饰", t, "结束页说明"};
    }
    void layout_shape_names() {
        QFETCH(QString, layout_type);
        QFETCH(QStringList, names);
        PptSlide slide = slide_of(layout_type, QStringLiteral("版式"), letters(3));
        slide.subtitle = QStringLiteral("副标题");
        slide.emphasis = QStringLiteral("强调");
        slide.image_slots << slot_of(QString());
        // The default theme's line and the footer come before the layout's own shapes, so in the
        // file they lie beneath them.
        const QStringList base = {"极简标题线", "页脚分隔线", "页脚", "页码"};
        // Compares the complete list, so an added, renamed or reordered shape fails here even if
        // the slide looks the same.
        QCOMPARE(shape_names(export_one(slide)), base + names);
    }

    void theme_shape_names_data() {
        QTest::addColumn<QString>("theme_id");
        QTest::addColumn<QStringList>("names");
        QStringList tech;
        // The grid counts as seven upright and four level lines, each a shape with a number of its
        // own, followed by the corner mark.
        for (int n = 1; n <= 7; ++n) tech << QStringLiteral("科技竖网格_%1").arg(n);
        for (int n = 1; n <= 4; ++n) tech << QStringLiteral("科技横网格_%1").arg(n);
        QTest::newRow("dark_tech") << "dark_tech" << tech + QStringList{"科技角标"};
        QTest::newRow("light_business") << "light_business" << QStringList{"商务顶栏", "商务辅助线"};
        QTest::newRow("fashion_luxe") << "fashion_luxe" << QStringList{"时尚编辑线", "时尚装饰环"};
        QTest::newRow("minimal_white") << "minimal_white" << QStringList{"极简标题线"};
    }
    void theme_shape_names() {
        QFETCH(QString, theme_id);
        QFETCH(QStringList, names);
        const pptx::SlideInfo exported =
            export_one(slide_of(QStringLiteral("agenda"), QStringLiteral("主题"), {"a"}), theme_id);
        // The same slide is used for every theme, so this tail stays the same and only the
        // decoration in front of it changes.
        const QStringList rest = {"页脚分隔线", "页脚", "页码", "页面标题", "目录条目"};
        QCOMPARE(shape_names(exported), names + rest);
    }

    // The tolerance of the page-edge check, on a deck built by hand.
    void editability_inspection_data() {
        QTest::addColumn<qint64>("x");
        QTest::addColumn<qint64>("y");
        QTest::addColumn<qint64>("right_overhang");
        QTest::addColumn<bool>("warned");
        QTest::newRow("inside") << qint64(0) << qint64(0) << qint64(0) << false;
        // The tolerance is 2,000 EMU on each side tested, about 0.16 points. A shape exactly that
        // far out passes, and one EMU more is reported.
        QTest::newRow("left within tolerance") << qint64(-2000) << qint64(0) << qint64(0) << false;
        QTest::newRow("left beyond") << qint64(-2001) << qint64(0) << qint64(0) << true;
        QTest::newRow("top beyond") << qint64(0) << qint64(-2001) << qint64(0) << true;
        QTest::newRow("right within tolerance") << qint64(0) << qint64(0) << qint64(2000) << false;
        QTest::newRow("right beyond") << qint64(0) << qint64(0) << qint64(2001) << true;
    }
    void editability_inspection() {
        QFETCH(qint64, x);
        QFETCH(qint64, y);
        QFETCH(qint64, right_overhang);
        QFETCH(bool, warned);
        pptx::Presentation presentation;
        presentation.set_slide_size(12191695, 6858000);
        // The first slide stays empty, so a warning that names page 2 also shows that pages are
        // counted from one.
        presentation.add_slide();
        pptx::Slide& second = presentation.add_slide();
        const qint64 width = 1000000;
        pptx::Shape box = second.add_text_box({x, y, width, 500000});
        box.set_name(QStringLiteral("测试框"));
        // Blank text lets this box be tested for its place on the page without being counted as a
        // text shape.
        box.text_frame().set_text(QStringLiteral("  "));
        // The right edge lands at the page width plus the overhang, whatever the width of the box,
        // because the width is subtracted first.
        pptx::Shape wide =
            second.add_shape(pptx::ShapeGeometry::Rect, {12191695 - width + right_overhang, 100, width, 1000});
        wide.set_name(QStringLiteral("右侧"));
        second.add_text_box({0, 0, 10, 10}).text_frame().set_text(QStringLiteral("字"));
        const PptxEditability found = inspect_pptx_editability(presentation);
        QCOMPARE(found.shape_count, 3);
        QCOMPARE(found.text_shape_count, 1);  // blank text does not count
        QCOMPARE(found.picture_count, 0);
        // Only one of the two shapes is moved out in each row, and the overhang tells which name
        // the warning must carry.
        const QString expected = right_overhang > 0 ? QStringLiteral("第 2 页对象“右侧”超出画布")
                                                    : QStringLiteral("第 2 页对象“测试框”超出画布");
        QCOMPARE(found.overflow_warnings, warned ? QStringList{expected} : QStringList());
        presentation.save(file(QStringLiteral("inspect.pptx")));
        // The same inspection works on a deck in memory and on one read back from disk. Both have
        // to report the same, so that saving neither moves shapes nor loses any.
        const PptxEditability reopened =
            inspect_pptx_editability(pptx::PptxReader(file(QStringLiteral("inspect.pptx"))));
        QCOMPARE(reopened.overflow_warnings, found.overflow_warnings);
        QCOMPARE(reopened.shape_count, found.shape_count);
    }

    // Every layout in every theme, with pictures, opened by LibreOffice: one PDF page per slide.
    void libreoffice_opens_every_layout_and_theme() {
        QIMU_REQUIRE_TOOL("soffice", "libreoffice-impress");
        QIMU_REQUIRE_TOOL("pdfinfo", "poppler-utils");
        const QStringList pictures = {
            write_picture(file(QStringLiteral("lo/photo.jpg")), 1600, 1000, "JPEG"),
            write_picture(file(QStringLiteral("lo/detail.png")), 900, 1200, "PNG", QColor(70, 90, 140)),
            write_picture(file(QStringLiteral("lo/texture.webp")), 1200, 800, "WEBP", QColor(90, 130, 80))};
        const QStringList modes = {"cover", "contain", "focal_cover"};
        QStringList decks;
        for (const QString& theme_id : SUPPORTED_THEME_IDS) {
            // One deck per theme with each layout once, so the page count of the PDF equals the
            // number of layouts.
            PptProject project;
            project.theme_id = theme_id;
            int picture = 0;
            for (const QString& layout_type : SUPPORTED_LAYOUT_TYPES) {
                PptSlide slide =
                    slide_of(layout_type, layout(layout_type).name + QStringLiteral(" · 秋冬托特"), letters(4));
                slide.subtitle = QStringLiteral("面向买手的系列提案");
                slide.emphasis = QStringLiteral("轻量化与耐用并重");
                // Only layouts with a picture zone get a slot, so the expected picture count below
                // is the number of such layouts.
                if (!layout(layout_type).image_zones.isEmpty()) {
                    ImageSlot slot = slot_of(pictures.at(picture % 3), modes.at(picture % 3));
                    slot.focal_x = 0.2;
                    slide.image_slots << slot;
                    ++picture;
                }
                project.slides << slide;
            }
            const AiPptExportResult result =
                export_ai_pptx(project, file(QStringLiteral("lo/") + theme_id + QStringLiteral(".pptx")));
            // Two layouts have picture zones. A new layout with one changes this number, and any
            // new layout changes the page count of 14 below.
            QCOMPARE(result.picture_count, 2);
            QCOMPARE(pptx::PptxReader(result.path).structural_problems(), QStringList());
            decks << result.path;
        }
        // All decks are converted in one run, since starting LibreOffice is slow. Its profile lies
        // in the test folder, apart from the user's own.
        const test::ProgramRun converted =
            test::convert_to_pdf(decks, file(QStringLiteral("lo")), file(QStringLiteral("soffice-profile")));
        QVERIFY2(converted.exit_code == 0, qPrintable(converted.output));
        for (const QString& deck : decks) {
            // Cutting the five characters of .pptx gives the base name that the PDF shares.
            const QString pdf = deck.chopped(5) + QStringLiteral(".pdf");
            // A file that does not exist has size zero, so this covers both a deck that was not
            // converted and an empty result.
            QVERIFY2(QFileInfo(pdf).size() > 0, qPrintable(pdf + u'\n' + converted.output));
            const test::ProgramRun info = test::run_program(QStringLiteral("pdfinfo"), {pdf}, 60000);
            QVERIFY2(info.output.contains(QRegularExpression(QStringLiteral("Pages:\\s+14\\n"))),
                     qPrintable(info.output));
        }
    }

    // Body text: the preview draws the lines the export wrote, at the export's size on a page of
    // 540 pixels (72 to the inch). Process steps also keep every line inside the step box.
    void preview_sets_body_text_as_the_export_data() {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("theme_id");
        QTest::addColumn<QStringList>("values");  // empty: three bullets of about 30 characters
        QTest::addColumn<QString>("box");
        QTest::addColumn<int>("points");     // 0: whatever size from 12 to 15 fits the steps
        QTest::addColumn<QString>("frame");  // the box that holds every line, if any
        const QString luxe = QStringLiteral("fashion_luxe");
        // These rows leave the values empty and get the three long bullets set in the test, each
        // long enough to need several lines.
        QTest::newRow("content bullets, the theme's body size")
            << "title_content" << luxe << QStringList() << "正文要点" << 19 << "";
        QTest::newRow("agenda") << "agenda" << luxe << QStringList() << "目录条目" << 20 << "";
        QTest::newRow("beside a picture") << "text_left_image_right" << luxe << QStringList() << "图文正文" << 18 << "";
        QTest::newRow("first of two columns") << "two_column" << luxe << QStringList() << "分栏正文_1" << 17 << "";
        QTest::newRow("comparison column") << "comparison" << luxe << QStringList() << "分栏正文_1" << 17 << "";
        QTest::newRow("matrix cell") << "matrix" << luxe << QStringList() << "矩阵文字_1" << 18 << "";
        QTest::newRow("key point") << "key_points" << luxe << QStringList() << "核心要点文字_1" << 17 << "";
        QTest::newRow("process step") << "process" << luxe << QStringList() << "流程文字_1" << 16 << "流程节点_1";
        QTest::newRow("closing lead") << "closing" << luxe << QStringList() << "结束页说明" << 22 << "";
        // Too long for the tallest box at the smallest size: the preview still shows every line.
        QTest::newRow("process, a step too long for its box")
            << "process" << luxe
            << QStringList{QStringLiteral("打样"), ONE_STEP_180.first(), QStringLiteral("修版"), QStringLiteral("量产"),
                           QStringLiteral("复盘")}
            << "流程文字_2" << 12 << "";
        // Taller boxes keep the usual size while the body zone has room; a step of 180 characters
        // in a third of the width needs a smaller one.
        for (const QString& theme_id : SUPPORTED_THEME_IDS) {
            const QByteArray name = theme_id.toUtf8();
            QTest::newRow("process, 113 characters in five steps, " + name)
                << "process" << theme_id << STEPS_113 << "流程文字_1" << 16 << "流程节点_1";
            QTest::newRow("process, 180 characters in five steps, " + name)
                << "process" << theme_id << STEPS_180 << "流程文字_1" << 16 << "流程节点_1";
            // Zero points means that the size is worked out to fit. The test then asks for at
            // least 12 and less than 16, which shows that the type did shrink.
            QTest::newRow("process, one step of 180 characters, " + name)
                << "process" << theme_id << ONE_STEP_180 << "流程文字_1" << 0 << "流程节点_1";
            // A timeline node's text box is its own frame: the first above the line, the second
            // below. Two rows of boxes share the zone, so 180 characters need a smaller size; six
            // narrower nodes of about twenty characters still hold the usual one.
            QTest::newRow("timeline, 113 characters in five nodes, " + name)
                << "timeline" << theme_id << STEPS_113 << "流程文字_1" << 16 << "流程文字_1";
            QTest::newRow("timeline, 180 characters in five nodes, " + name)
                << "timeline" << theme_id << STEPS_180 << "流程文字_1" << 0 << "流程文字_1";
            QTest::newRow("timeline, 180 characters, the node below the line, " + name)
                << "timeline" << theme_id << STEPS_180 << "流程文字_2" << 0 << "流程文字_2";
            QTest::newRow("timeline, six nodes, " + name)
                << "timeline" << theme_id << SIX_STEPS << "流程文字_6" << 16 << "流程文字_6";
        }
    }

    void preview_sets_body_text_as_the_export() {
        QFETCH(QString, layout);
        QFETCH(QString, theme_id);
        QFETCH(QStringList, values);
        QFETCH(QString, box);
        QFETCH(int, points);
        QFETCH(QString, frame);
        // Comes before the export and the preview, because both break lines by measured widths and
        // have to measure with the same fonts.
        register_font_substitutions();
        if (values.isEmpty()) {
            values = {
                QStringLiteral("通勤托特内袋预留独立保温杯位，杯袋开口放宽并加缝防滑硅胶条，避免行走时保温杯晃动"),
                QStringLiteral("肩带加宽至 3.8cm，内衬 EVA 减压垫，满载 5kg 时肩部压力分散"),
                QStringLiteral("底部四颗 M3 金色护脚钉与可拆卸底板，站立放置时保温杯不倒"),
            };
        }
        PptSlide slide = slide_of(layout, QStringLiteral("内袋与肩带"), values);
        slide.subtitle = values.first();
        QString xml;
        const pptx::SlideInfo exported = export_one(slide, theme_id, &xml);
        // The export writes its own line breaks into the text, so splitting the shape's text gives
        // the lines as they were set.
        const QStringList lines = shape_text(exported, box).split(u'\n');
        // With one line there would be no break to compare, and the test would show nothing about
        // wrapping.
        QVERIFY2(lines.size() > 1, qPrintable(lines.join(u'|')));
        // The size is read from the file and not from the theme, so a size reduced to fit is the
        // one that the preview is held to.
        const double size = run_points_after(xml, box);
        if (points > 0) {
            QCOMPARE(size, double(points));
        } else {
            QVERIFY2(size >= 12 && size < 16, qPrintable(QString::number(size)));
        }

        TextRecorder recorder;
        QPainter painter(&recorder);
        // The page is 13.33 × 7.5 inches. At 72 pixels to the inch that is 960 × 540, so one point
        // in the file equals one pixel here.
        render_slide_preview(painter, QRectF(0, 0, 960, 540), &slide, theme_id);
        painter.end();
        QList<DrawnRun> previewed;
        for (const DrawnRun& line : recorder.drawn.lines()) {
            // Keeps the lines whose text the exported box also has, which drops title, footer and
            // other boxes. A line broken elsewhere matches none and is then lacking in the
            // comparison below.
            if (lines.contains(line.text)) previewed << line;
        }
        QStringList texts;
        for (const DrawnRun& line : previewed) {
            texts << line.text;
            QCOMPARE(line.pixel_size, int(size));
        }
        // Compares number and order of lines as well as their text, so a line that the preview
        // leaves out or draws twice is noticed.
        QCOMPARE(texts, lines);
        if (frame.isEmpty()) return;
        // Baselines on the 960 × 540 page, the box in its pixels (72 to the inch): the first line's
        // top and the last line's descent stay inside.
        const QRectF held = shape_rect(exported, frame);
        // 914,400 EMU become 72 pixels, so a step box one inch high is 72 pixels high on the
        // recorded page.
        const double px = 72.0 / PPTX_EMU_PER_INCH;
        const double top = held.top() * px;
        const double bottom = held.bottom() * px;
        // The position is a baseline, so the full type size is taken off to reach above the
        // tallest characters. At 16 points the first baseline must lie more than 16 pixels below
        // the top edge.
        QVERIFY2(previewed.first().at.y() - size > top,
                 qPrintable(QStringLiteral("%1 above %2").arg(previewed.first().at.y() - size).arg(top)));
        // Allows 0.3 of the size for what hangs below the baseline, 4.8 pixels at 16 points.
        QVERIFY2(previewed.last().at.y() + 0.3 * size < bottom,
                 qPrintable(QStringLiteral("%1 below %2").arg(previewed.last().at.y()).arg(bottom)));
    }

    // The steps of process and timeline slides, as LibreOffice sets them: every line inside its
    // step's box, and no word of a step lost.
    void libreoffice_keeps_process_steps_in_their_boxes() {
        QIMU_REQUIRE_TOOL("soffice", "libreoffice-impress");
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        register_font_substitutions();
        // Long, uneven and numerous steps for the process, and the same without the uneven case
        // for the timeline. Each pairing is exported once in every theme.
        const QList<std::pair<QString, QStringList>> cases = {
            {QStringLiteral("process"), STEPS_113},    {QStringLiteral("process"), STEPS_180},
            {QStringLiteral("process"), ONE_STEP_180}, {QStringLiteral("process"), SIX_STEPS},
            {QStringLiteral("timeline"), STEPS_113},   {QStringLiteral("timeline"), STEPS_180},
            {QStringLiteral("timeline"), SIX_STEPS},
        };
        QStringList decks;
        QList<PptSlide> slides;
        for (const QString& theme_id : SUPPORTED_THEME_IDS) {
            for (const auto& [layout_type, steps] : cases) {
                PptProject project;
                project.theme_id = theme_id;
                project.slides << slide_of(layout_type, QStringLiteral("从打样到量产"), steps);
                project.reindex();
                // Decks are numbered in the order they are made, and the slide is stored in the
                // same order, so one index finds deck, PDF and steps.
                const QString deck = file(QStringLiteral("steps/%1.pptx").arg(decks.size()));
                decks << export_ai_pptx(project, deck).path;
                slides << project.slides.first();
            }
        }
        const test::ProgramRun converted =
            test::convert_to_pdf(decks, file(QStringLiteral("steps")), file(QStringLiteral("soffice-profile")));
        QVERIFY2(converted.exit_code == 0, qPrintable(converted.output));
        const double pt = 72.0 / PPTX_EMU_PER_INCH;
        for (qsizetype d = 0; d < decks.size(); ++d) {
            const QString name = QFileInfo(decks.at(d)).fileName();
            // Asks pdftotext for the position of each line and has it print to standard output,
            // from where the lines are read.
            const test::ProgramRun text =
                test::run_program(QStringLiteral("pdftotext"),
                                  {"-bbox-layout", decks.at(d).chopped(5) + QStringLiteral(".pdf"), "-"}, 60000);
            QVERIFY2(text.exit_code == 0, qPrintable(text.output));
            const QList<PdfLine> set = pdf_lines(text.output);
            const pptx::SlideInfo exported = pptx::PptxReader(decks.at(d)).slide(0);
            const QStringList steps = slides.at(d).bullets;
            // A process step's text sits in a rounded box; a timeline node's text box is its frame.
            const QString frame =
                slides.at(d).layout_type == u"process" ? QStringLiteral("流程节点_%1") : QStringLiteral("流程文字_%1");
            for (qsizetype k = 0; k < steps.size(); ++k) {
                const QRectF emu = shape_rect(exported, frame.arg(k + 1));
                const QRectF box(emu.x() * pt, emu.y() * pt, emu.width() * pt, emu.height() * pt);
                // A shape that was not found gives an empty rectangle. Without this check the loop
                // would find no lines in it and fail later with a less clear message.
                QVERIFY(!box.isEmpty());
                // Every line below the title and above the footer whose middle lies in the box's columns.
                QString words;
                for (const PdfLine& line : set) {
                    const QPointF middle = line.box.center();
                    // Lines are assigned to a step by the middle of their box. The limits of 100
                    // and 510 points on the 540-point page leave out the title and the footer,
                    // which share these columns.
                    if (middle.x() < box.left() || middle.x() > box.right() || middle.y() < 100 || middle.y() > 510)
                        continue;
                    words += line.text;
                    const QString where = QStringLiteral("%1 step %2: %3 at %4–%5, box %6–%7")
                                              .arg(name)
                                              .arg(k + 1)
                                              .arg(line.text)
                                              .arg(line.box.top())
                                              .arg(line.box.bottom())
                                              .arg(box.top())
                                              .arg(box.bottom());
                    // Tests the whole line box, so text that spills over any of the four sides
                    // fails.
                    QVERIFY2(box.contains(line.box), qPrintable(where));
                }
                // Joins the lines found in a step's columns and compares them with the whole step.
                // Spaces are taken out because the lines come without them.
                QCOMPARE(words, QString(steps.at(k)).remove(u' '));
            }
        }
    }

    // Titles that ran into the theme's or the layout's decoration, as LibreOffice sets them.
    void libreoffice_sets_titles_as_the_preview_data() {
        QTest::addColumn<int>("index");
        // A row holds only the index. Case, deck and PDF text are looked up with the same number.
        for (int i = 0; i < TITLE_CASES.size(); ++i) QTest::newRow(TITLE_CASES.at(i).name) << i;
    }

    void libreoffice_sets_titles_as_the_preview() {
        QFETCH(int, index);
        const TitleCase& row = TITLE_CASES.at(index);
        QIMU_REQUIRE_TOOL("soffice", "libreoffice-impress");
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        // Exports and converts all title decks at the first row that needs them. Later rows reuse
        // the result and so save a LibreOffice start each.
        if (title_pages_.isEmpty()) convert_title_decks();
        // A failed check inside the conversion helper returns only from the helper, so this
        // comparison stops the row before it reads a page that was not made.
        QCOMPARE(title_pages_.size(), TITLE_CASES.size());
        const PptSlide slide = slide_of(QString::fromUtf8(row.layout), QString::fromUtf8(row.title));
        const PptTheme& colours = theme(QString::fromUtf8(row.theme));
        // The same fitting step that decides the title's lines is called here directly. Its result
        // is the yardstick for the export, for LibreOffice and for the preview.
        const SlideTitleFit fit = fit_slide_title(slide.title, colours, layout(slide.layout_type));
        QCOMPARE(fit.lines.size(), row.lines);

        // The export: the title box is clear of every decoration and holds the lines as set.
        const pptx::SlideInfo exported = pptx::PptxReader(title_decks_.at(index)).slide(0);
        QRectF title_box;
        for (const pptx::ShapeInfo& shape : exported.shapes) {
            if (shape.name == u"页面标题") title_box = emu_rect_of(shape);
        }
        QVERIFY(!title_box.isEmpty());
        QCOMPARE(shape_text(exported, QStringLiteral("页面标题")).split(u'\n'), fit.lines);
        // The decorations that titles could run into, over all themes used in the cases. A slide
        // has only those of its own theme and layout.
        const QStringList decorations = {"时尚装饰环", "结束页装饰", "科技角标", "商务辅助线", "封面强调色块"};
        QList<QRectF> marks;
        for (const pptx::ShapeInfo& shape : exported.shapes) {
            if (decorations.contains(shape.name)) marks << emu_rect_of(shape);
        }
        // A case without any decoration would pass the overlap check without testing anything.
        QVERIFY(!marks.isEmpty());
        // Compares the surrounding rectangles, so a title must stay clear of the corners around a
        // round ring or disc too.
        for (const QRectF& mark : marks) QVERIFY2(!title_box.intersects(mark), qPrintable(slide.title));

        // LibreOffice: the same lines, each ending inside the title box (points on a 960 pt page).
        const double pt = 72.0 / PPTX_EMU_PER_INCH;
        const QRectF box(title_box.x() * pt, title_box.y() * pt, title_box.width() * pt, title_box.height() * pt);
        QStringList set;
        for (const PdfLine& line : pdf_lines(title_pages_.at(index))) {
            // Picks title lines by their middle, with 12 points of play above and below and 2 at
            // the sides, so that a line set slightly off is still found and judged.
            if (!box.adjusted(-2, -12, 2, 12).contains(line.box.center())) continue;
            set << line.text;
            // One point of tolerance at the right edge. A wider overshoot means that LibreOffice
            // sets the text wider than was measured.
            QVERIFY2(line.box.right() <= box.right() + 1, qPrintable(line.text));
            for (const QRectF& mark : marks) {
                const QRectF on_page(mark.x() * pt, mark.y() * pt, mark.width() * pt, mark.height() * pt);
                QVERIFY2(!line.box.intersects(on_page), qPrintable(line.text));
            }
        }
        QStringList expected;
        // The lines from the PDF have no spaces, so they are taken out of the expected ones as
        // well.
        for (const QString& line : fit.lines) expected << QString(line).remove(u' ');
        QCOMPARE(set, expected);

        // The preview: the same lines.
        TextRecorder recorder;
        QPainter painter(&recorder);
        render_slide_preview(painter, QRectF(0, 0, 960, 540), &slide, colours.theme_id);
        painter.end();
        QStringList previewed;
        for (const DrawnRun& line : recorder.drawn.lines()) {
            // The limit below the box keeps a body line that happens to read the same from being
            // counted as part of the title.
            if (fit.lines.contains(line.text) && line.at.y() < box.bottom() + 12) previewed << line.text;
        }
        QCOMPARE(previewed, fit.lines);
    }

private:
    // The texts are plain UTF-8 strings that are turned into QString where they are used. The name
    // doubles as the row's label, and lines is the number of lines the title must take.
    struct TitleCase {
        const char* name;
        const char* theme;
        const char* layout;
        const char* title;
        int lines;
    };
    inline static const QList<TitleCase> TITLE_CASES = {
        {"agenda beside the ring", "fashion_luxe", "agenda", "秋冬通勤托特升级：头层牛皮搭配五金 M3 金色。", 1},
        {"closing beside the disc", "fashion_luxe", "closing", "下一步：确认五金 M3 金色打样与头层牛皮色卡", 1},
        {"cover in two lines", "light_business", "cover", "2025 秋冬通勤托特系列提案：头层牛皮与 M3 金色五金", 2},
        {"section in two lines", "dark_tech", "section",
         "第二部分：面料、五金与结构的打样复核要点，以及下一轮样品评审的排期与分工", 2},
    };

    // The lines of the first page as pdftotext lays them out.
    static QList<PdfLine> pdf_lines(const QString& layout) { return pdf_pages(layout).value(0); }

    void convert_title_decks() {
        register_font_substitutions();
        for (const TitleCase& row : TITLE_CASES) {
            PptProject project;
            project.theme_id = QString::fromUtf8(row.theme);
            // The decks carry four values so that the body is filled as on a real slide. The test
            // later builds its own slide from layout and title alone, which is enough for the
            // title.
            project.slides << slide_of(QString::fromUtf8(row.layout), QString::fromUtf8(row.title),
                                       {QStringLiteral("皮料选择"), QStringLiteral("五金细节"),
                                        QStringLiteral("容量规划"), QStringLiteral("打样排期")});
            project.reindex();
            const QString deck = file(QStringLiteral("titles/%1.pptx").arg(title_decks_.size()));
            title_decks_ << export_ai_pptx(project, deck).path;
        }
        // Runs once for the whole list, after all decks are written, so that the PDFs lie beside
        // them under the same base names.
        const test::ProgramRun converted =
            test::convert_to_pdf(title_decks_, file(QStringLiteral("titles")), file(QStringLiteral("soffice-profile")));
        QVERIFY2(converted.exit_code == 0, qPrintable(converted.output));
        for (const QString& deck : title_decks_) {
            const test::ProgramRun text = test::run_program(
                QStringLiteral("pdftotext"), {"-bbox-layout", deck.chopped(5) + QStringLiteral(".pdf"), "-"}, 60000);
            QVERIFY2(text.exit_code == 0, qPrintable(text.output));
            // Appended in deck order, which keeps the index of each entry equal to that of its
            // title case.
            title_pages_ << text.output;
        }
    }

    QStringList title_decks_;
    QStringList title_pages_;  // pdftotext's boxes, one deck each
};

// Measuring fonts and painting text need a GUI application, so this test cannot use the variant
// without one.
QTEST_MAIN(TestAiPptExport)
#include "tst_ai_ppt_export.moc"
