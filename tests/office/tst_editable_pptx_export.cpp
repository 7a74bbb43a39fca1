/*
 * Exercises the helpers behind an editable PPTX export: cleaning file names, setting run fonts,
 * fitting pictures, validating a finished deck and saving it atomically. The private helpers at
 * the end build a one-slide sample deck and turn it into package entries, which tests write out
 * whole, edited or with parts left out. Failures are provoked on purpose and compared by the
 * message the user would read, and the save tests also check that the old file is unchanged and
 * that no temporary file stays behind. Every test works in a temporary folder of its own.
 */
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QTest>

#include "core/image_codec.h"
#include "office/editable_pptx_export.h"
#include "office/pptx_reader.h"
#include "office/zip_package.h"
#include "office_test_support.h"
#include "test_support.h"
#include "user_sentence.h"

using namespace qimu;
using namespace qimu::pptx;

namespace {

// Runs the action and returns the message of the export error it throws. Other exception types are
// not caught and fail the test, so a matching message also proves the type. The marker for
// "nothing thrown" makes a missing error show up as a plain mismatch.
QString error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const EditablePptxExportError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Lists files whose names go on after ".pptx.", dotted names included, which is why QDir::Hidden
// is needed. A finished deck.pptx does not match, because a further dot must follow the suffix.
// Subfolders are not searched.
QStringList leftover_temporaries(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".*.pptx.tmp*"), QStringLiteral("*.pptx.*")},
                                  QDir::Files | QDir::Hidden);
}

// Hashes the file as it lies on disk, independently of the code under test, and gives lower-case
// hex.
QByteArray sha256_of(const QString& path) {
    return QCryptographicHash::hash(test::read_file(path), QCryptographicHash::Sha256).toHex();
}

}  // namespace

class TestEditablePptxExport : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and every data row, so files of one case can't
    // affect the next.
    void init() { root_ = std::make_unique<test::TempDataRoot>(); }
    void cleanup() { root_.reset(); }

    // Each row gives a raw name and the file name expected from it. Together they fix the order of
    // the rules: replace forbidden characters, trim, cut, and fall back when nothing is left.
    void sanitize_filename_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        const QString a119(119, u'a');
        QTest::newRow("reserved") << "CON"
                                  << "_CON";
        // The reserved name is matched without regard to case and against the part before the
        // first dot, so "con.report" gets the underscore in front although its suffix is harmless.
        QTest::newRow("reserved with suffix") << "con.report"
                                              << "_con.report";
        QTest::newRow("reserved lpt9, many dots") << "lpt9.tar.gz"
                                                  << "_lpt9.tar.gz";
        // Trimming and the reserved check work together: the name without its trailing space is
        // AUX, so the result has both the prefix and no space.
        QTest::newRow("reserved before trailing space") << "AUX "
                                                        << "_AUX";
        QTest::newRow("COM0 is allowed") << "COM0"
                                         << "COM0";
        // Only a whole stem counts as reserved; CONSOLE merely begins with CON.
        QTest::newRow("CONSOLE is allowed") << "CONSOLE"
                                            << "CONSOLE";
        QTest::newRow("invalid characters") << "a<b>:c"
                                            << "a_b__c";
        QTest::newRow("all invalid") << "\"/\\|?*"
                                     << "______";
        // Control characters are replaced one for one, even a tab, which is not trimmed as a space
        // would be.
        QTest::newRow("control characters") << "a\tb\x01"
                                            << "a_b_";
        QTest::newRow("full-width question mark") << "报告？"
                                                  << "报告_";
        // Nine full-width forms become nine underscores; a run of them is not merged into one.
        QTest::newRow("full-width set") << "＜＞：＂／＼｜？＊"
                                        << "_________";
        // Nothing is left after trimming, so the default name steps in. The rows with dots, an
        // empty string and a null string end the same way.
        QTest::newRow("only spaces") << "   "
                                     << "灵感板";
        QTest::newRow("only dots") << "..."
                                   << "灵感板";
        QTest::newRow("empty") << ""
                               << "灵感板";
        QTest::newRow("null") << QString() << "灵感板";
        QTest::newRow("trailing dots and spaces") << "abc. . "
                                                  << "abc";
        QTest::newRow("ideographic spaces trimmed") << "\u3000灵感\u3000"
                                                    << "灵感";
        QTest::newRow("leading dot kept") << ".hidden"
                                          << ".hidden";
        QTest::newRow("150 characters cut") << QString(150, u'名') << QString(120, u'名');
        // 119 letters and the dot make exactly 120 characters, so the cut leaves the dot at the
        // end. It must be trimmed after the cut as well, which leaves 119.
        QTest::newRow("cut leaves a trailing dot") << a119 + "." + QString(30, u'b') << a119;
        // This character takes two UTF-16 units. Counting units would keep 60 of them and could
        // split a pair elsewhere; counting code points keeps 120.
        QTest::newRow("cut counts code points") << QString("👜").repeated(150) << QString("👜").repeated(120);
    }
    void sanitize_filename() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(sanitize_pptx_filename(value), expected);
    }

    // The caller's fallback is not cleaned: "CON." is both reserved and ends in a dot, yet it
    // comes back as given. A caller must therefore pass a name that is already valid.
    void sanitize_filename_fallback_is_returned_unchanged() {
        QCOMPARE(sanitize_pptx_filename(QStringLiteral(" . "), QStringLiteral("AI-PPT")), QStringLiteral("AI-PPT"));
        QCOMPARE(sanitize_pptx_filename(QString(), QStringLiteral("CON.")), QStringLiteral("CON."));
    }

    // Sizes go in as points and come out as hundredths of a point: 10.55 becomes 1055. They are
    // held between 1 and 400 points, so 0.5 gives 100 and 1000 gives 40000. An empty family
    // selects the default typeface.
    void run_font_data() {
        QTest::addColumn<QString>("family");
        QTest::addColumn<double>("size");
        QTest::addColumn<QString>("typeface");
        QTest::addColumn<QString>("sz");
        QTest::newRow("small size clamps to 1 pt") << "Noto Sans CJK SC" << 0.5 << "Noto Sans CJK SC"
                                                   << "100";
        QTest::newRow("large size clamps to 400 pt") << "" << 1000.0 << "Microsoft YaHei UI"
                                                     << "40000";
        QTest::newRow("fraction of a point") << "" << 10.55 << "Microsoft YaHei UI"
                                             << "1055";
    }
    void run_font() {
        QFETCH(QString, family);
        QFETCH(double, size);
        QFETCH(QString, typeface);
        QFETCH(QString, sz);
        Presentation presentation;
        Run run = presentation.add_slide()
                      .add_text_box({0, 0, 10, 10})
                      .text_frame()
                      .paragraph(0)
                      .add_run(QStringLiteral("字"));
        // The colour is set first so that it is child 0 of the run properties; the order checks at
        // the end count on a:latin at 1 and a:ea at 2.
        run.set_color(QStringLiteral("#292724"));
        apply_run_font(run, {.family = family, .size_points = size, .bold = true, .italic = false, .underline = true});
        apply_run_font(run, {.family = family});  // a second pass changes nothing it was not given
        const XmlElement& rpr = run.properties();
        QCOMPARE(rpr.attribute(QStringLiteral("sz")), sz);
        QCOMPARE(rpr.attribute(QStringLiteral("b")), QStringLiteral("1"));
        QCOMPARE(rpr.attribute(QStringLiteral("i")), QStringLiteral("0"));
        QCOMPARE(rpr.attribute(QStringLiteral("u")), QStringLiteral("sng"));
        // After two passes there must still be one element of each kind, so a repeated call has to
        // update the typeface in place and not add a second element.
        QCOMPARE(rpr.children_named(QStringLiteral("a:ea")).size(), 1);
        QCOMPARE(rpr.children_named(QStringLiteral("a:latin")).size(), 1);
        QCOMPARE(rpr.child(QStringLiteral("a:latin"))->attribute(QStringLiteral("typeface")), typeface);
        QCOMPARE(rpr.child(QStringLiteral("a:ea"))->attribute(QStringLiteral("typeface")), typeface);
        // a:ea directly follows a:latin, after the colour.
        QCOMPARE(rpr.children()[1]->name(), QStringLiteral("a:latin"));
        QCOMPARE(rpr.children()[2]->name(), QStringLiteral("a:ea"));
    }

    // An option that was not given differs from one set to false: the first writes no attribute,
    // so the run can inherit its style, while the second writes an explicit "none".
    void run_font_leaves_unset_styles_alone() {
        Presentation presentation;
        Run run = presentation.add_slide()
                      .add_text_box({0, 0, 10, 10})
                      .text_frame()
                      .paragraph(0)
                      .add_run(QStringLiteral("x"));
        apply_run_font(run);
        QVERIFY(!run.properties().has_attribute(QStringLiteral("sz")));
        QVERIFY(!run.properties().has_attribute(QStringLiteral("b")));
        apply_run_font(run, {.underline = false});
        QCOMPARE(run.properties().attribute(QStringLiteral("u")), QStringLiteral("none"));
    }

    void fit_contain() {
        // The scale is the smaller of 10/100 and 5/100, so the picture is 5 × 5. The spare width
        // of 5 is halved and added to the left edge, 1 + 2.5 = 3.5, while the top stays at 2.
        PptxBox fit = fit_contain_rect(100, 100, {1, 2, 10, 5});
        QCOMPARE(fit.width, 5.0);
        QCOMPARE(fit.height, 5.0);
        QCOMPARE(fit.left, 3.5);
        QCOMPARE(fit.top, 2.0);
        fit = fit_contain_rect(1, 1, {0, 0, 20, 10});  // small sources are enlarged
        QCOMPARE(fit.width, 10.0);
        QCOMPARE(fit.height, 10.0);
        QCOMPARE(fit.left, 5.0);
        // Here the width limits the scale, 5.85/4000 against 4.85/1000, so the height is a quarter
        // of 5.85. It is compared with a tolerance because the division need not come out exactly.
        fit = fit_contain_rect(4000, 1000, {0, 0, 5.85, 4.85});
        QCOMPARE(fit.width, 5.85);
        QVERIFY(qFuzzyCompare(fit.height, 5.85 / 4));
    }

    // Each row spoils a single value. Infinity and NaN have rows of their own because a plain test
    // for "zero or less" lets both through.
    void fit_contain_refuses_bad_sizes_data() {
        QTest::addColumn<double>("sw");
        QTest::addColumn<double>("sh");
        QTest::addColumn<double>("bw");
        QTest::addColumn<double>("bh");
        QTest::addColumn<double>("left");
        QTest::newRow("zero-height box") << 10.0 << 10.0 << 5.0 << 0.0 << 0.0;
        QTest::newRow("zero-width source") << 0.0 << 10.0 << 5.0 << 5.0 << 0.0;
        QTest::newRow("negative box") << 10.0 << 10.0 << -5.0 << 5.0 << 0.0;
        QTest::newRow("infinite source") << qInf() << 10.0 << 5.0 << 5.0 << 0.0;
        // The position is checked as well as the sizes; a NaN here would otherwise carry over into
        // the computed rectangle.
        QTest::newRow("NaN left") << 10.0 << 10.0 << 5.0 << 5.0 << qQNaN();
    }
    void fit_contain_refuses_bad_sizes() {
        QFETCH(double, sw);
        QFETCH(double, sh);
        QFETCH(double, bw);
        QFETCH(double, bh);
        QFETCH(double, left);
        QCOMPARE(error_of([&] {
                     fit_contain_rect(sw, sh, {left, 0, bw, bh});
                 }),
                 QStringLiteral("图片或容器尺寸无效。"));
    }

    // Places a wide picture in a square box and checks three things: where it lands, how its name
    // is cut, and that its bytes reach the package untouched.
    void contained_picture() {
        Presentation presentation;
        Slide& slide = presentation.add_slide();
        const QString png = test::make_image(root_->file("wide.png"), 400, 100, "PNG");
        Picture picture = add_contained_picture(slide, png, {1, 1, 4, 4}, QString(300, u'图'));
        // A 400 × 100 picture in a 4 × 4 inch box at (1, 1) becomes 4 × 1 inches, and the spare 3
        // inches of height move its top to 1 + 1.5 = 2.5. An inch is 914400 EMU.
        QCOMPARE(picture.rect(), (EmuRect{914400, inches_to_emu(2.5), inches_to_emu(4), 914400}));
        QCOMPARE(picture.name(), QString(250, u'图'));
        // The saved deck is read back and the media part compared with the source file, so
        // decoding and encoding the picture again would fail here.
        QCOMPARE(test::read_file(png), [&] {
            const QString path = root_->file("embedded.pptx");
            presentation.save(path);
            return PptxReader(path).read_member(picture.media_part());
        }());
    }

    // Each bad input must give its own message, and none may leave a shape behind. An unavailable
    // path is quoted in full as the caller gave it, while a file that can't be used is named
    // without its folder.
    void contained_picture_errors() {
        Presentation presentation;
        Slide& slide = presentation.add_slide();
        const QString relative = QStringLiteral("missing/图.png");
        QCOMPARE(error_of([&] {
                     add_contained_picture(slide, relative, {0, 0, 1, 1});
                 }),
                 QStringLiteral("图片不可用：missing/图.png"));
        // A folder does exist, so testing for existence alone would let it through; it has to be
        // refused like a missing file.
        QCOMPARE(error_of([&] {
                     add_contained_picture(slide, root_->path(), {0, 0, 1, 1});
                 }),
                 QStringLiteral("图片不可用：") + root_->path());
        const QString text = test::write_file(root_->file("sub/not-image.png"), "no pixels here");
        QCOMPARE(error_of([&] {
                     add_contained_picture(slide, text, {0, 0, 1, 1});
                 }),
                 QStringLiteral("图片无法写入 PPTX：not-image.png"));
        const QString png = test::make_image(root_->file("ok.png"), 10, 10, "PNG");
        // The picture is fine and the box has no height, so the fitting error must come through as
        // it is, without being reworded as a picture that can't be written.
        QCOMPARE(error_of([&] {
                     add_contained_picture(slide, png, {0, 0, 1, 0});
                 }),
                 QStringLiteral("图片或容器尺寸无效。"));
        // A format the package cannot carry is refused by the writer.
        QImage pixels(10, 10, QImage::Format_RGBA8888);
        pixels.fill(Qt::darkRed);
        const QString webp = test::write_file(root_->file("photo.webp"), encode_webp(pixels));
        QCOMPARE(error_of([&] {
                     add_contained_picture(slide, webp, {0, 0, 1, 1});
                 }),
                 QStringLiteral("图片无法写入 PPTX：photo.webp"));
        // One slide served all five refusals, so a shape added before its error was thrown would
        // be counted here.
        QCOMPARE(slide.shapes().size(), 0);
    }

    void validate_sound_file() {
        const QString path = write_sample(root_->file("ok.pptx"));
        const PptxFileVerification v = validate_pptx_file(path);
        QCOMPARE(v.path, path);
        QCOMPARE(v.size_bytes, QFileInfo(path).size());
        // The digest is compared with one taken from the file itself, so it has to describe the
        // bytes on disk.
        QCOMPARE(v.sha256.toLatin1(), sha256_of(path));
        QCOMPARE(v.slide_count, 1);
    }

    // Goes through the faults from the outside in: no usable file, no archive, a damaged member,
    // missing parts, no slides, and finally slides whose content is wrong. Each package is meant
    // to have one kind of fault, so the message shows which check caught it.
    void validate_reports_each_fault() {
        const QString folder = root_->path();
        // A missing file, an empty file and a folder share one message, since none of them holds
        // bytes of a deck.
        QCOMPARE(error_of([&] { validate_pptx_file(folder + "/absent.pptx"); }),
                 QStringLiteral("PPTX 写入完成后文件为空。"));
        test::write_file(folder + "/empty.pptx", QByteArray());
        QCOMPARE(error_of([&] { validate_pptx_file(folder + "/empty.pptx"); }),
                 QStringLiteral("PPTX 写入完成后文件为空。"));
        QCOMPARE(error_of([&] { validate_pptx_file(folder); }), QStringLiteral("PPTX 写入完成后文件为空。"));
        test::write_file(folder + "/text.pptx", "not a zip archive at all");
        // Only the opening words are compared, because the rest of the message comes from the
        // archive reader.
        QVERIFY(error_of([&] {
                    validate_pptx_file(folder + "/text.pptx");
                }).startsWith(QStringLiteral("PPTX 文件校验失败：")));

        // A damaged byte inside a stored member fails its checksum.
        std::vector<ZipEntry> entries = sample_entries();
        // Members are stored uncompressed so that the slide's text can be found in the raw archive
        // bytes below.
        for (ZipEntry& e : entries) e.compress = false;
        write_zip(folder + "/damaged.pptx", entries);
        QByteArray bytes = test::read_file(folder + "/damaged.pptx");
        const qsizetype at = bytes.indexOf("Handbag Review");
        QVERIFY(at > 0);
        // One letter changes case, so sizes and offsets still agree and the XML still parses. Only
        // the checksum can tell the difference.
        bytes[at] = 'h';
        test::write_file(folder + "/damaged.pptx", bytes);
        QCOMPARE(error_of([&] { validate_pptx_file(folder + "/damaged.pptx"); }),
                 QStringLiteral("PPTX 压缩包成员损坏：ppt/slides/slide1.xml"));

        write_without(folder + "/no-rels.pptx", {QStringLiteral("_rels/.rels"), QStringLiteral("[Content_Types].xml")});
        // The message lists the missing parts in the validator's own order, not in the order they
        // were removed above.
        QCOMPARE(error_of([&] { validate_pptx_file(folder + "/no-rels.pptx"); }),
                 QStringLiteral("PPTX 结构不完整：[Content_Types].xml、_rels/.rels"));
        write_without(folder + "/no-main.pptx", {QStringLiteral("ppt/presentation.xml")});
        QCOMPARE(error_of([&] { validate_pptx_file(folder + "/no-main.pptx"); }),
                 QStringLiteral("PPTX 结构不完整：ppt/presentation.xml"));

        Presentation empty;
        // Plain save() writes a deck without slides, so the package is complete and only the slide
        // count is at fault.
        empty.save(folder + "/no-slides.pptx");
        QCOMPARE(error_of([&] { validate_pptx_file(folder + "/no-slides.pptx"); }),
                 QStringLiteral("PPTX 不包含幻灯片。"));

        // A slide that does not parse would be refused by a presentation program.
        std::vector<ZipEntry> broken = sample_entries();
        for (ZipEntry& e : broken) {
            // Cutting off the last 20 bytes loses closing markup. The archive is written
            // afterwards with a matching checksum, so parsing is the first step that can fail.
            if (e.name == QStringLiteral("ppt/slides/slide1.xml")) e.data.chop(20);
        }
        write_zip(folder + "/broken-slide.pptx", broken);
        QVERIFY(error_of([&] {
                    validate_pptx_file(folder + "/broken-slide.pptx");
                }).startsWith(QStringLiteral("PPTX 文件校验失败：")));

        // The check reads a slide's shapes without keeping them: a fault deep inside one still
        // counts, and so does a slide whose shape tree is missing.
        const auto edited_slide = [&](const QString& name, const QByteArray& from, const QByteArray& to) {
            // Starts from a fresh sample on each call, so the edits of one package don't carry
            // over to the next.
            std::vector<ZipEntry> entries = sample_entries();
            for (ZipEntry& e : entries) {
                if (e.name == QStringLiteral("ppt/slides/slide1.xml")) {
                    // The text to replace must be there; otherwise the edit would change nothing
                    // and the slide would still be sound.
                    QVERIFY(e.data.contains(from));
                    e.data.replace(from, to);
                }
            }
            write_zip(folder + name, entries);
        };
        // The added tag is never closed, so the nesting breaks in the middle of a shape's text and
        // not at the end of the part.
        edited_slide("/deep-fault.pptx", "Handbag Review", "Handbag <a:t>Review");
        QVERIFY(error_of([&] {
                    validate_pptx_file(folder + "/deep-fault.pptx");
                }).startsWith(QStringLiteral("PPTX 文件校验失败：XML 部件无法解析：ppt/slides/slide1.xml")));
        // The replacement changes the opening and the closing tag alike, so the XML stays well
        // formed and only the search for the shape tree fails.
        edited_slide("/no-tree.pptx", "p:spTree", "p:shapes");
        QCOMPARE(error_of([&] { validate_pptx_file(folder + "/no-tree.pptx"); }),
                 QStringLiteral("PPTX 文件校验失败：幻灯片缺少形状树：ppt/slides/slide1.xml"));

        // A slide checked in memory before it was written stands for the file's member only
        // when the member records its checksum: a claim for the sound slide covers neither fault.
        const QString part = QStringLiteral("ppt/slides/slide1.xml");
        QByteArray sound;
        for (const ZipEntry& e : sample_entries()) {
            if (e.name == part) sound = e.data;
        }
        // The claim pairs the part's name with what check_slide_bytes() returned for the sound
        // bytes. The two faulty packages use the same part name, so the name alone must not be
        // enough for a match.
        const CheckedSlideParts claim{{part, check_slide_bytes(sound, part)}};
        write_zip(folder + "/sound.pptx", sample_entries());
        QCOMPARE(validate_pptx_file(folder + "/sound.pptx", claim).slide_count, 1);
        QVERIFY(error_of([&] {
                    validate_pptx_file(folder + "/deep-fault.pptx", claim);
                }).startsWith(QStringLiteral("PPTX 文件校验失败：XML 部件无法解析：ppt/slides/slide1.xml")));
        QCOMPARE(error_of([&] { validate_pptx_file(folder + "/no-tree.pptx", claim); }),
                 QStringLiteral("PPTX 文件校验失败：幻灯片缺少形状树：ppt/slides/slide1.xml"));
        // In memory the check refuses what it refuses in the file.
        const auto memory_error = [&](const QByteArray& bytes) {
            // error_of() does not fit here: these messages come without the prefix that
            // validate_pptx_file() puts in front, and they are caught as the general Error.
            try {
                check_slide_bytes(bytes, part);
            } catch (const Error& e) {
                return e.message();
            }
            return QStringLiteral("<no error>");
        };
        QByteArray no_tree = sound;
        no_tree.replace("p:spTree", "p:shapes");
        QCOMPARE(memory_error(no_tree), QStringLiteral("幻灯片缺少形状树：ppt/slides/slide1.xml"));
        QVERIFY(memory_error(sound.left(sound.size() - 20))
                    .startsWith(QStringLiteral("XML 部件无法解析：ppt/slides/slide1.xml")));
    }

    // The destination need not end in .pptx. Another suffix is replaced rather than extended, so
    // deck.v2 becomes deck.pptx, while .PPTX counts as correct and keeps its capitals.
    void atomic_save_suffix_data() {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no suffix") << "deck"
                                   << "deck.pptx";
        QTest::newRow("other suffix") << "deck.v2"
                                      << "deck.pptx";
        QTest::newRow("upper-case suffix kept") << "deck.PPTX"
                                                << "deck.PPTX";
        QTest::newRow("missing folders created") << "a/b/c/报告.pptx"
                                                 << "a/b/c/报告.pptx";
    }
    void atomic_save_suffix() {
        QFETCH(QString, destination);
        QFETCH(QString, expected);
        Presentation presentation;
        build_sample(presentation);
        // Callers must go on with the returned path, since it can differ from the one they passed
        // in.
        const PptxFileVerification v = save_presentation_atomic(presentation, root_->file(destination));
        QCOMPARE(v.path, root_->file(expected));
        QVERIFY(QFileInfo(v.path).isFile());
        QCOMPARE(v.slide_count, 1);
        QCOMPARE(v.sha256.toLatin1(), sha256_of(v.path));
        QCOMPARE(leftover_temporaries(QFileInfo(v.path).absolutePath()), QStringList());
        // umask() can be read only by setting it, so it is set to 0 and put back at once. The
        // value belongs to the whole process, and a file created in between would get wider
        // permissions.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // The saved deck must have the read permissions of an ordinary new file, not those of a
        // private temporary one. With a mask of 022 both group and others may read it; with 077
        // neither may.
        QCOMPARE(QFileInfo(v.path).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFileDevice::Permissions((mask & S_IRGRP ? 0 : QFile::ReadGroup) |
                                          (mask & S_IROTH ? 0 : QFile::ReadOther)));
    }

    // A save that fails keeps the old file byte for byte and leaves no temporary file.
    void atomic_save_failure_keeps_old_file() {
        const QString path = write_sample(root_->file("deck.pptx"));
        const QByteArray before = test::read_file(path);
        Presentation empty;
        // The refusal is the one validate_pptx_file() gives for a deck without slides, passed on
        // without a prefix.
        QCOMPARE(error_of([&] { save_presentation_atomic(empty, path); }), QStringLiteral("PPTX 不包含幻灯片。"));
        QCOMPARE(test::read_file(path), before);
        QCOMPARE(leftover_temporaries(root_->path()), QStringList());
    }

    // The caller's check sees the finished temporary file; refusing it keeps the old file and
    // passes the caller's own error on unchanged.
    void atomic_save_check_refusal_keeps_old_file() {
        const QString path = write_sample(root_->file("deck.pptx"));
        const QByteArray before = test::read_file(path);
        Presentation presentation;
        build_sample(presentation);
        QString seen;
        int seen_slides = 0;
        const QString message = error_of([&] {
            save_presentation_atomic(presentation, path, [&](const QString& temporary, const PptxFileVerification& v) {
                seen = temporary;
                seen_slides = v.slide_count;
                // While the check runs, the temporary file must already hold data, so a caller can
                // open and inspect it by its path.
                QVERIFY(QFileInfo(temporary).size() > 0);
                throw EditablePptxExportError(QStringLiteral("调用方拒绝"));
            });
        });
        QCOMPARE(message, QStringLiteral("调用方拒绝"));
        // The temporary file lies in the destination's own folder. A rename can replace a file in
        // one step only within one file system, which a shared temporary folder would not
        // guarantee.
        QVERIFY(seen != path && QFileInfo(seen).absolutePath() == root_->path());
        QCOMPARE(seen_slides, 1);
        QCOMPARE(test::read_file(path), before);
        QCOMPARE(leftover_temporaries(root_->path()), QStringList());

        // A check that passes lets the file through.
        int calls = 0;
        save_presentation_atomic(presentation, path, [&](const QString&, const PptxFileVerification&) { ++calls; });
        // One save asks the caller once, so a check with side effects does not run twice.
        QCOMPARE(calls, 1);
        QCOMPARE(validate_pptx_file(path).slide_count, 1);
        QCOMPARE(leftover_temporaries(root_->path()), QStringList());
    }

    void atomic_save_replace_failure() {
        // A destination that cannot be replaced (here a folder in its place).
        const QString blocked = root_->file("held.pptx");
        // Writing a file inside it makes held.pptx a folder with content, which a rename can't
        // replace with a file. The content is read again afterwards to show that it was left
        // alone.
        test::write_file(blocked + "/inside.txt", "keep");
        Presentation presentation;
        build_sample(presentation);
        const QString message = error_of([&] { save_presentation_atomic(presentation, blocked); });
        // A failed replacement is wrapped in an export error with a fixed opening; the system's
        // reason after it may vary and is not compared.
        QVERIFY2(message.startsWith(QStringLiteral("生成 PPTX 时发生错误：")), qPrintable(message));
        QCOMPARE(test::read_file(blocked + "/inside.txt"), QByteArray("keep"));
        QCOMPARE(leftover_temporaries(root_->path()), QStringList());
    }

    // "file" is a regular file, so the folder the deck needs can't be created beneath it. That
    // error must arrive as IoError, which callers of a save have to handle besides the export
    // error.
    void atomic_save_folder_failure_is_not_wrapped() {
        test::write_file(root_->file("file"), "x");
        Presentation presentation;
        build_sample(presentation);
        try {
            save_presentation_atomic(presentation, root_->file("file/deck.pptx"));
            QFAIL("expected an error");
        } catch (const EditablePptxExportError&) {
            QFAIL("folder errors are the file system's own");
        } catch (const IoError&) {
        }
    }

    // A deck saved where nothing may be written: the user reads why, for the deck they named, not
    // the system's words nor the name of our temporary file.
    void atomic_save_to_a_folder_without_write_access() {
        const QString folder = root_->file(QStringLiteral("U 盘"));
        QVERIFY(QDir().mkpath(folder));
        const QString deck = QDir(folder).filePath(QStringLiteral("春季灵感.pptx"));
        Presentation presentation;
        build_sample(presentation);
        QString message;
        {
            // The guard lasts only for this block, and ok() must hold before the permission bits
            // are relied on to block a write.
            const test::FileModesBind modes;
            QVERIFY(modes.ok());
            // Read and execute without write: the folder can be entered and listed, but no file
            // can be created in it.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
            try {
                // If the save goes through, message stays empty and the comparison below fails, so
                // no separate check for a missing exception is needed.
                save_presentation_atomic(presentation, deck);
            } catch (const Error& e) {
                message = e.message();
            }
        }
        // Write access is restored before the messages are checked. A failed check leaves the
        // function at once, and the folder would then stay read-only when the test's files are
        // cleared away.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY2(message.startsWith(QStringLiteral("无法保存 PPTX：%1（").arg(QDir::toNativeSeparators(deck))),
                 qPrintable(message));
        QVERIFY2(test::system_words_in(message, {deck}).isEmpty(), qPrintable(message));
        QVERIFY2(!test::names_hidden_file(message), qPrintable(message));
        QCOMPARE(leftover_temporaries(root_->path()), QStringList());
    }

private:
    // The two source pictures go into a src subfolder, apart from the decks the tests write. The
    // resulting deck has one slide, the count the other tests rely on.
    void build_sample(Presentation& presentation) {
        test::build_sample_deck(presentation, test::make_image(root_->file("src/a.png"), 80, 60, "PNG"),
                                test::make_image(root_->file("src/b.jpg"), 80, 60, "JPEG"));
    }
    // Takes the package's members straight from memory, without a file in between, so a test can
    // edit names, data or compression before writing the archive.
    std::vector<ZipEntry> sample_entries() {
        Presentation presentation;
        build_sample(presentation);
        return presentation.package_entries();
    }
    QString write_sample(const QString& path) {
        write_zip(path, sample_entries());
        return path;
    }
    // Leaves the named members out before the archive is written, so the archive itself is intact
    // and the missing parts are the only thing left to report.
    void write_without(const QString& path, const QStringList& names) {
        std::vector<ZipEntry> entries = sample_entries();
        std::erase_if(entries, [&](const ZipEntry& e) { return names.contains(e.name); });
        write_zip(path, entries);
    }

    // Held by pointer so that init() can make a new folder for each test and cleanup() can drop
    // it, although Qt Test uses one test object throughout.
    std::unique_ptr<test::TempDataRoot> root_;
};

QTEST_MAIN(TestEditablePptxExport)
#include "tst_editable_pptx_export.moc"
