/*
 * Checks the pattern sheet renderer from the layout grid to the finished PDF. Sheets come from a
 * small builder and are changed one property at a time. They then go through one of three routes:
 * warnings and geometry queried directly, a page painted into a QImage whose pixels are read, or
 * an export to disk read back with the poppler command line tools. Painted pages are 2970 x 2100
 * pixels, so one pixel equals one logical unit of the layout. Files go into one temporary
 * directory shared by the tests, each using its own subfolder.
 */
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "core/atomic_file.h"
#include "library/theme.h"
#include "outside_tools.h"
#include "pattern_sheets/pattern_sheet_pdf.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Returns the tool's standard output, or "<failed>" if it can't start, runs longer than 30 seconds
// or exits with a nonzero code. The marker matches nothing the callers look for, so a broken tool
// shows up as a failed comparison instead of as empty output.
QString run_tool(const QString& tool, const QStringList& arguments) {
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) return QStringLiteral("<failed>");
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Builds a sheet with fixed header values and exactly material_rows material rows. The row values
// are numbered from 1 (L-1, 部位1, 价1), so a test can tell from the text which row was printed on
// which page.
PatternSheet sample_sheet(int material_rows) {
    PatternSheet sheet = PatternSheet::create(Json{{"title", "样板制作真皮头版单"},
                                                   {"design_no", "D-2026-01"},
                                                   {"bag_type", "托特包"},
                                                   {"designer", "林晓"},
                                                   {"factory", "东莞一厂"},
                                                   {"theme", "城市通勤"}});
    sheet.requirements[0] = QStringLiteral("边油三遍，打磨光滑");
    // Clearing first makes the row count depend on the argument alone, which the page count test
    // relies on.
    sheet.materials.clear();
    for (int i = 0; i < material_rows; ++i) {
        PatternSheetMaterial row;
        row.main_leather_no = QStringLiteral("L-%1").arg(i + 1);
        row.position = QStringLiteral("部位%1").arg(i + 1);
        row.material_price = QStringLiteral("价%1").arg(i + 1);
        sheet.materials.append(row);
    }
    return sheet;
}

// The four numbers are fractions of the picture area, so x + w and y + h may reach 1.0 but not
// pass it. Rotation, stacking order and asset path keep their defaults until a test sets them.
PatternSheetImage image_box(double x, double y, double w, double h) {
    PatternSheetImage image;
    image.x = x;
    image.y = y;
    image.width = w;
    image.height = h;
    return image;
}

}  // namespace

// Qt Test calls the private slots in the order of their declaration. A slot ending in _data isn't
// a test itself: it fills the table of rows for the slot of the same name, which then runs once
// per row.
class TestPatternSheetPdf : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test, so all painting and exporting below happens with the font
    // substitutions in place.
    void initTestCase() { register_font_substitutions(); }

    void grid_lines();
    void page_count_data();
    void page_count();
    void boundary_warnings_data();
    void boundary_warnings();
    void layout_warnings();
    void export_blocked_by_boundary_warning();
    void safe_pdf_filename_data();
    void safe_pdf_filename();
    void product_image_is_rotated_and_fitted();
    void title_row_values_and_shrink();
    void renderer_resolve_asset_stays_in_root();
    void real_pdf_at_300_dpi();
    void text_layer_keeps_what_is_drawn_data();
    void text_layer_keeps_what_is_drawn();
    void pdf_with_product_images();
    void long_values_stay_inside_their_cells_data();
    void long_values_stay_inside_their_cells();
    void failed_export_keeps_previous_pdf();

private:
    // Lives as long as the test object and removes its contents at the end. Tests must keep to
    // distinct subfolders, because some of them check the complete list of files in a folder or
    // that a folder doesn't exist.
    QTemporaryDir dir_;
};

void TestPatternSheetPdf::grid_lines() {
    const auto& x = REFERENCE_LAYOUT.x_edges();
    const auto& y = REFERENCE_LAYOUT.y_edges();
    // Edges outnumber cells by one: 13 vertical edges bound 12 columns and 20 horizontal edges
    // bound 19 rows.
    QCOMPARE(x.size(), std::size_t(13));
    QCOMPARE(y.size(), std::size_t(20));
    QVERIFY(qAbs(x[1] - 353.56) < 0.01);
    QVERIFY(qAbs(x[6] - 1595.38) < 0.01);
    QCOMPARE(x[12], 2920.0);
    QVERIFY(qAbs(y[4] - 433.90) < 0.01);
    QVERIFY(qAbs(y[12] - 1260.53) < 0.01);
    QCOMPARE(y[19], 2050.0);
    const QRectF cell = REFERENCE_LAYOUT.requirement_blank_rect();
    QVERIFY(qAbs(cell.width() - 1324.62) < 0.01);
    QVERIFY(qAbs(cell.height() - 826.63) < 0.01);
}

// The first page takes three material rows and each continuation page eight more. The rows sit on
// both sides of each step: 3 rows fit one page and 4 need two, 11 = 3 + 8 fill two pages and 12
// need a third, 19 = 3 + 16 fill three and 20 need a fourth.
void TestPatternSheetPdf::page_count_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("pages");
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("3") << 3 << 1;
    QTest::newRow("4") << 4 << 2;
    QTest::newRow("11") << 11 << 2;
    QTest::newRow("12") << 12 << 3;
    QTest::newRow("19") << 19 << 3;
    QTest::newRow("20") << 20 << 4;
}

void TestPatternSheetPdf::page_count() {
    QFETCH(int, rows);
    QFETCH(int, pages);
    QCOMPARE(PatternSheetRenderer().page_count(sample_sheet(rows)), pages);
}

void TestPatternSheetPdf::boundary_warnings_data() {
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("w");
    QTest::addColumn<double>("h");
    QTest::addColumn<bool>("outside");
    QTest::newRow("inside") << 0.1 << 0.1 << 0.4 << 0.4 << false;
    // Touching the edge is allowed: 0.7 + 0.3 ends at the right border and a height of 1.0 at the
    // bottom.
    QTest::newRow("flush right") << 0.7 << 0.0 << 0.3 << 1.0 << false;
    QTest::newRow("x negative") << -0.01 << 0.1 << 0.4 << 0.4 << true;
    // Here 0.7 + 0.31 = 1.01 passes the border by one hundredth, the same small step as the
    // negative x above, so the check can't be made much more lenient unnoticed.
    QTest::newRow("right edge") << 0.7 << 0.1 << 0.31 << 0.4 << true;
    QTest::newRow("bottom edge") << 0.1 << 0.7 << 0.2 << 0.31 << true;
    QTest::newRow("y negative") << 0.1 << -0.2 << 0.2 << 0.2 << true;
}

void TestPatternSheetPdf::boundary_warnings() {
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(double, w);
    QFETCH(double, h);
    QFETCH(bool, outside);
    PatternSheet sheet = sample_sheet(1);
    // The first box is inside in every row, so the warning must name picture 2. This shows that
    // numbering starts at 1 and counts all pictures, not just the offending ones.
    sheet.images = {image_box(0.0, 0.0, 0.1, 0.1), image_box(x, y, w, h)};
    const QStringList warnings = PatternSheetRenderer().image_boundary_warnings(sheet);
    QCOMPARE(warnings,
             outside ? QStringList{QStringLiteral("图片 2 超出打印区域，请先自动收回或调整位置")} : QStringList{});
}

// Collects the three kinds of warning and fixes their order: requirements first, then picture
// boundaries, then the number of pictures.
void TestPatternSheetPdf::layout_warnings() {
    PatternSheetRenderer renderer;
    PatternSheet sheet = sample_sheet(3);
    QVERIFY(renderer.layout_warnings(sheet).isEmpty());
    // Three wrapped lines of 24 px do not fit in one requirement row.
    sheet.requirements[2] = QString(200, QChar(0x76AE));
    // Twelve pictures still give no warning about their number, which places the limit between 12
    // and the 13 reached below.
    sheet.images = QList<PatternSheetImage>(12, image_box(0.1, 0.1, 0.2, 0.2));
    QCOMPARE(renderer.layout_warnings(sheet), QStringList{QStringLiteral("制作要求 3 内容过多，可能影响打印")});
    // The thirteenth picture does two things at once: it exceeds the count and, with 0.9 + 0.2 =
    // 1.1, crosses the right border.
    sheet.images.append(image_box(0.9, 0.1, 0.2, 0.2));
    QCOMPARE(renderer.layout_warnings(sheet),
             (QStringList{QStringLiteral("制作要求 3 内容过多，可能影响打印"),
                          QStringLiteral("图片 13 超出打印区域，请先自动收回或调整位置"),
                          QStringLiteral("当前图片区图片较多，打印后单张图片可能过小。")}));
}

// Export refuses a sheet with pictures outside the area and reports all of them in one message,
// joined by a full-width semicolon, so the user needn't fix them one export at a time.
void TestPatternSheetPdf::export_blocked_by_boundary_warning() {
    PatternSheet sheet = sample_sheet(1);
    sheet.images = {image_box(-0.01, 0.1, 0.2, 0.2), image_box(0.7, 0.1, 0.31, 0.2)};
    const QString path = dir_.filePath(QStringLiteral("blocked/out.pdf"));
    try {
        PatternSheetRenderer().export_pdf(path, sheet);
        QFAIL("export went ahead");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), QStringLiteral("图片 1 超出打印区域，请先自动收回或调整位置；"
                                             "图片 2 超出打印区域，请先自动收回或调整位置"));
    }
    // The target folder must not exist either: the boundary check has to come before anything is
    // created on disk.
    QVERIFY(!QFileInfo::exists(dir_.filePath(QStringLiteral("blocked"))));
}

void TestPatternSheetPdf::safe_pdf_filename_data() {
    QTest::addColumn<QString>("design_no");
    QTest::addColumn<QString>("bag_type");
    QTest::addColumn<QString>("expected");
    // Blanks around both values are trimmed before they enter the name.
    QTest::newRow("design and bag") << " D-01 "
                                    << " 托特包 "
                                    << "版单_D-01_托特包_20260305.pdf";
    // An empty bag type keeps both of its separators, which gives two underscores in a row.
    QTest::newRow("no bag type") << "D-01"
                                 << ""
                                 << "版单_D-01__20260305.pdf";
    QTest::newRow("slash replaced") << "A/B"
                                    << "托特"
                                    << "版单_A_B_托特_20260305.pdf";
    // The four characters <>:| collapse into a single underscore instead of becoming one each.
    QTest::newRow("run of unsafe") << "A<>:|B"
                                   << "x"
                                   << "版单_A_B_x_20260305.pdf";
    // A design number of blanks counts as missing. The name then falls back to date and time, and
    // the bag type is left out even though it is set.
    QTest::newRow("no design number") << "  "
                                      << "托特包"
                                      << "版单_20260305_1407.pdf";
}

void TestPatternSheetPdf::safe_pdf_filename() {
    QFETCH(QString, design_no);
    QFETCH(QString, bag_type);
    QFETCH(QString, expected);
    PatternSheet sheet = PatternSheet::create();
    sheet.design_no = design_no;
    sheet.bag_type = bag_type;
    // The time is passed in, so the expected names stay fixed: the date gives 20260305, hour and
    // minute give 1407, and the 9 seconds don't appear.
    const QDateTime now(QDate(2026, 3, 5), QTime(14, 7, 9));
    QCOMPARE(PatternSheetRenderer::safe_pdf_filename(sheet, now), expected);
}

// Paints one rotated picture and one whose file is missing, then samples single pixels at places
// derived from product_image_rect, so the test follows the layout if the picture area moves.
void TestPatternSheetPdf::product_image_is_rotated_and_fitted() {
    const QString root = dir_.filePath(QStringLiteral("store"));
    QImage wide(200, 100, QImage::Format_RGB32);
    wide.fill(Qt::red);
    QDir().mkpath(root + QStringLiteral("/assets/s"));
    QVERIFY(wide.save(root + QStringLiteral("/assets/s/wide.png")));

    PatternSheet sheet = sample_sheet(1);
    PatternSheetImage image = image_box(0.1, 0.1, 0.4, 0.8);
    image.asset_path = QStringLiteral("assets/s/wide.png");
    image.rotation = 90;
    PatternSheetImage gone = image_box(0.6, 0.1, 0.3, 0.3);
    gone.asset_path = QStringLiteral("assets/s/missing.png");
    sheet.images = {image, gone};

    // One logical unit per pixel keeps the arithmetic plain.
    QImage page(2970, 2100, QImage::Format_RGB32);
    // Starting from black makes the white samples meaningful: they prove that the renderer painted
    // the background itself.
    page.fill(Qt::black);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter painter(&page);
        PatternSheetRenderer(DEFAULT_PATTERN_SHEET_FONT, root).paint_page(painter, QRectF(0, 0, 2970, 2100), sheet);
    }
    const PatternSheetRenderer renderer;
    // A renderer without an asset root is enough here, since only the geometry is asked for.
    const QRectF box = renderer.product_image_rect(image);
    // Turned upright (100 x 200), fitted to the box height and centred: red in the middle, white
    // at the box's left and right where the narrow picture leaves room.
    QCOMPARE(page.pixelColor(box.center().toPoint()), QColor(Qt::red));
    // After the turn the picture is 100 wide and 200 high, so at full box height its width is half
    // of that. The next sample lies 5 pixels inside its right edge, where a picture drawn
    // unrotated or too small would fail.
    const double drawn_width = box.height() / 2;
    QCOMPARE(page.pixelColor(QPoint(int(box.center().x() + drawn_width / 2 - 5), int(box.center().y()))),
             QColor(Qt::red));
    QCOMPARE(page.pixelColor(QPoint(int(box.left() + 5), int(box.center().y()))), QColor(Qt::white));
    // The missing picture leaves its area blank.
    QCOMPARE(page.pixelColor(renderer.product_image_rect(gone).center().toPoint()), QColor(Qt::white));

    // Without values the images are left out.
    page.fill(Qt::black);
    {
        QPainter painter(&page);
        PatternSheetRenderer(DEFAULT_PATTERN_SHEET_FONT, root)
            .paint_page(painter, QRectF(0, 0, 2970, 2100), sheet, 0, false);
    }
    QCOMPARE(page.pixelColor(box.center().toPoint()), QColor(Qt::white));
}

namespace {

// Paints page index 0 the way a preview does, without an asset root. Two results have the same
// size and can be compared pixel by pixel.
QImage paint_first_page(const PatternSheet& sheet, bool show_values) {
    QImage page(2970, 2100, QImage::Format_RGB32);
    page.fill(Qt::black);
    QPainter painter(&page);
    PatternSheetRenderer().paint_page(painter, QRectF(0, 0, 2970, 2100), sheet, 0, show_values);
    return page;
}

// Bounding box of the text-coloured (dark, not yellow) pixels inside a rectangle.
QRect ink_extent(const QImage& page, const QRectF& area) {
    QRect box;
    // The inset of 6 pixels keeps the dark grid lines around the cell out of the measurement.
    const QRect inner = area.toRect().adjusted(6, 6, -6, -6);
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
        for (int x = inner.left(); x <= inner.right(); ++x) {
            // The yellow of the title row, #FFF200, has a qGray value of 208 and so counts as
            // background. If no pixel is dark, the box stays null and isEmpty() holds.
            if (qGray(page.pixel(x, y)) < 128) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

}  // namespace

void TestPatternSheetPdf::title_row_values_and_shrink() {
    const QRectF title_area = REFERENCE_LAYOUT.rect(0, 0, 10, 1);
    const QRectF factory_area = REFERENCE_LAYOUT.rect(10, 0, 12, 1);
    PatternSheet sheet = sample_sheet(1);
    // Ten characters fit at the normal size and give the reference height for the shrunken title
    // below.
    sheet.title = QString(10, QChar(0x7248));

    const QImage shown = paint_first_page(sheet, true);
    const QRect normal = ink_extent(shown, title_area);
    QVERIFY(!normal.isEmpty());
    QVERIFY(qAbs(normal.center().x() - title_area.center().x()) < 10);  // centred

    // Without values: no title, and "工厂：" alone at the left of its area.
    const QImage hidden = paint_first_page(sheet, false);
    QVERIFY(ink_extent(hidden, title_area).isEmpty());
    const QRect factory_label = ink_extent(hidden, factory_area);
    QVERIFY(!factory_label.isEmpty());
    QVERIFY(factory_label.left() < factory_area.left() + 20);
    QVERIFY(factory_label.right() < factory_area.center().x());

    // A title twice as wide as its area is drawn at about half the size, not cut at the edge.
    sheet.title = QString(128, QChar(0x7248));
    const QRect shrunk = ink_extent(paint_first_page(sheet, true), title_area);
    // Half the size is expected, and 0.6 leaves room for rounding of font size and glyph edges.
    // Height is the telling measure, as a title cut off at the cell would keep its full height.
    QVERIFY(shrunk.height() < normal.height() * 0.6);
    QVERIFY(shrunk.width() <= title_area.width() - 20);
}

// Asset paths are relative to the root and may not leave it, whether by "..", by an absolute path
// or through a link.
void TestPatternSheetPdf::renderer_resolve_asset_stays_in_root() {
    const QString root = dir_.filePath(QStringLiteral("resolve"));
    QDir().mkpath(root);
    // The link inside the root points to the root's parent, so "up/x.png" looks harmless as text
    // and leaves the root only once links are followed.
    QVERIFY(QFile::link(dir_.path(), root + QStringLiteral("/up")));
    const PatternSheetRenderer renderer(DEFAULT_PATTERN_SHEET_FONT, root);
    // The file doesn't exist, yet it resolves: existence isn't part of this check. The expectation
    // uses the canonical root because the temporary directory may itself be reached through a
    // link.
    QCOMPARE(renderer.resolve_asset(QStringLiteral("assets/x.png")),
             std::optional<QString>(QFileInfo(root).canonicalFilePath() + QStringLiteral("/assets/x.png")));
    QVERIFY(!renderer.resolve_asset(QStringLiteral("../x.png")));
    QVERIFY(!renderer.resolve_asset(QStringLiteral("/etc/passwd")));
    QVERIFY(!renderer.resolve_asset(QStringLiteral("up/x.png")));
    // Without a root there is nothing to resolve against, so even a plain relative path gives no
    // result.
    QVERIFY(!PatternSheetRenderer().resolve_asset(QStringLiteral("assets/x.png")));
}

void TestPatternSheetPdf::real_pdf_at_300_dpi() {
    for (const char* tool : {"pdfinfo", "pdftoppm", "pdftotext"}) QIMU_REQUIRE_TOOL(tool, "poppler-utils");
    // Five rows need two pages: three on the first, while rows 4 and 5 go to the continuation.
    // That is why 部位4 and L-5 are among the texts expected below.
    PatternSheet sheet = sample_sheet(5);
    const QString path = dir_.filePath(QStringLiteral("pdf/sub/sheet.pdf"));
    // Neither folder of the path exists yet, so this also covers their creation.
    QCOMPARE(export_pattern_sheet_pdf(path, sheet), path);
    // For a look by eye: QIMU_SHEETS_SAMPLE_PDF=/tmp/sample.pdf keeps a copy.
    if (const QString keep = qEnvironmentVariable("QIMU_SHEETS_SAMPLE_PDF"); !keep.isEmpty()) {
        // QFile::copy doesn't overwrite, so a copy from an earlier run has to go first.
        QFile::remove(keep);
        QFile::copy(path, keep);
    }
    QVERIFY(QFileInfo(path).size() > 0);
    // Hidden files are listed too, so a temporary file left behind by the export would show.
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("sheet.pdf")});

    const QString info = run_tool(QStringLiteral("pdfinfo"), {path});
    QVERIFY2(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+2\\n"))), qPrintable(info));
    // A4 landscape is 841.89 x 595.28 points, and the pattern accepts exact as well as rounded
    // values.
    QVERIFY2(info.contains(
                 QRegularExpression(QStringLiteral("Page size:\\s+84[12](\\.\\d+)? x 595(\\.\\d+)? pts \\(A4\\)"))),
             qPrintable(info));
    QVERIFY2(info.contains(QStringLiteral("样板制作真皮头版单")), qPrintable(info));
    QVERIFY2(info.contains(QStringLiteral("栖木 · 版单制作表")), qPrintable(info));

    // The text layer gives back the characters drawn, unfolded: 工 and 色, never the radicals ⼯ and
    // ⾊ that the CJK face draws with the same glyphs.
    const QString text = run_tool(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    for (const char* expected : {"样板制作真皮头版单", "工厂：东莞一厂", "设计师", "林晓", "托特包", "边油三遍",
                                 "D-2026-01", "材料价格（工厂填写）", "五金颜色&编号", "材料续表", "部位4", "L-5"}) {
        QVERIFY2(text.contains(QString::fromUtf8(expected)), expected);
    }
    // The range covers the CJK Radicals Supplement and the Kangxi Radicals, so one such character
    // anywhere in the text fails the test.
    QVERIFY2(!text.contains(QRegularExpression(QStringLiteral("[\\x{2E80}-\\x{2FDF}]"))), qPrintable(text));

    const QString prefix = dir_.filePath(QStringLiteral("pdf/page"));
    // The tool writes its picture to a file and nothing to standard output, so an empty string
    // means success and "<failed>" does not.
    QCOMPARE(run_tool(QStringLiteral("pdftoppm"),
                      {QStringLiteral("-r"), QStringLiteral("300"), QStringLiteral("-f"), QStringLiteral("1"),
                       QStringLiteral("-l"), QStringLiteral("1"), QStringLiteral("-png"), path, prefix}),
             QString());
    const QImage first(prefix + QStringLiteral("-1.png"));
    // A4 landscape at 300 dpi; the PDF rounds the page to whole points (842 x 595).
    QVERIFY2(qAbs(first.width() - 3508) <= 1 && qAbs(first.height() - 2480) <= 1,
             qPrintable(QStringLiteral("%1 x %2").arg(first.width()).arg(first.height())));
    // The title row is yellow, the frame dark, the page white.
    const double scale = 3508.0 / 2970.0;
    QCOMPARE(first.pixelColor(int(60 * scale), int(60 * scale)), QColor(QStringLiteral("#FFF200")));
    QCOMPARE(first.pixelColor(10, 10), QColor(Qt::white));
}

void TestPatternSheetPdf::text_layer_keeps_what_is_drawn_data() {
    QTest::addColumn<QString>("requirement");
    QTest::addColumn<QStringList>("expected");
    // The sheet's face draws each of these with the glyph of a lower character (‒ 〜 ·).
    QTest::newRow("range, dash and katakana middle dot")
        << QStringLiteral("宽25～45mm，厚1.2–1.4mm，款式・颜色")
        << QStringList{QStringLiteral("25～45"), QStringLiteral("1.2–1.4"), QStringLiteral("款式・颜色")};
    // Where the page draws the lower character itself, that one reads back.
    QTest::newRow("middle dot") << QStringLiteral("头层牛皮·植鞣") << QStringList{QStringLiteral("头层牛皮·植鞣")};
    // 胶 shares its glyph with the rare 㬵.
    QTest::newRow("glue") << QStringLiteral("硅胶防滑条、胶水") << QStringList{QStringLiteral("硅胶防滑条、胶水")};
    // Qt's writer maps no glyph to a character outside the Basic Multilingual Plane, nor the
    // missing glyph (no face here draws the emoji) to the character it stands for.
    QTest::newRow("outside the basic plane") << QStringLiteral("〔design〕 户外 \U0002000B 👜 手提")
                                             << QStringList{QStringLiteral("〔design〕 户外 \U0002000B 👜 手提")};
    // Typed decomposed, the letter prints as one and reads back as one, not folded here.
    QTest::newRow("combining accent") << QStringLiteral("Ce\u0301line 托特 D-2026")
                                      << QStringList{QStringLiteral("C\u00E9line 托特 D-2026")};
}

// The PDF's text gives back the characters drawn, so that a search for "25～45" or "𠀋" finds the
// sheet.
void TestPatternSheetPdf::text_layer_keeps_what_is_drawn() {
    QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
    QFETCH(QString, requirement);
    QFETCH(QStringList, expected);
    PatternSheet sheet = sample_sheet(1);
    sheet.requirements[0] = requirement;
    // The row's tag names the file, so each row reads back its own export.
    const QString path = dir_.filePath(QStringLiteral("punctuation/%1.pdf").arg(QTest::currentDataTag()));
    QCOMPARE(export_pattern_sheet_pdf(path, sheet), path);
    const QString text = run_tool(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
    for (const QString& piece : expected) QVERIFY2(text.contains(piece), qPrintable(piece + u'\n' + text));
}

// Exports the same asset twice, once upright and once turned, plus a picture whose file is
// missing. The missing one must neither stop the export nor add a picture to the PDF.
void TestPatternSheetPdf::pdf_with_product_images() {
    QIMU_REQUIRE_TOOL("pdfimages", "poppler-utils");
    const QString root = dir_.filePath(QStringLiteral("images-store"));
    QDir().mkpath(root + QStringLiteral("/assets/s"));
    QImage wide(400, 200, QImage::Format_RGB32);
    wide.fill(QColor(QStringLiteral("#8B4513")));
    // The temporary painter ends with this statement, so the image is complete before it is saved.
    QPainter(&wide).fillRect(0, 0, 100, 200, Qt::blue);  // marks the picture's left edge
    QVERIFY(wide.save(root + QStringLiteral("/assets/s/wide.png")));

    PatternSheet sheet = sample_sheet(2);
    PatternSheetImage upright = image_box(0.05, 0.05, 0.4, 0.9);
    upright.asset_path = QStringLiteral("assets/s/wide.png");
    PatternSheetImage turned = upright;
    // 0.55 + 0.4 = 0.95 keeps the second picture inside the area, otherwise the export would be
    // refused.
    turned.x = 0.55;
    turned.rotation = 90;
    turned.z_index = 1;
    PatternSheetImage missing = image_box(0.3, 0.3, 0.2, 0.2);
    missing.asset_path = QStringLiteral("assets/s/none.png");
    sheet.images = {upright, turned, missing};

    const QString path = dir_.filePath(QStringLiteral("pdf-images/sheet.pdf"));
    PatternSheetRenderer(DEFAULT_PATTERN_SHEET_FONT, root).export_pdf(path, sheet);
    if (const QString keep = qEnvironmentVariable("QIMU_SHEETS_SAMPLE_IMAGES_PDF"); !keep.isEmpty()) {
        QFile::remove(keep);
        QFile::copy(path, keep);
    }
    const QString list = run_tool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path});
    // A failed tool run gives a single line and so can't pass for the expected four.
    QCOMPARE(list.split(u'\n', Qt::SkipEmptyParts).size(), 2 + 2);  // two header lines, two pictures
}

// An export that fails must leave the earlier PDF untouched, and a later export to the same path
// must then succeed.
void TestPatternSheetPdf::failed_export_keeps_previous_pdf() {
    const QString path = dir_.filePath(QStringLiteral("keep/sheet.pdf"));
    test::write_file(path, "%PDF-previous");
    // Returning true makes the write fail at that stage, here when the new file would take the
    // place of the old one.
    set_atomic_write_fault_hook([](AtomicWriteStage stage) { return stage == AtomicWriteStage::Rename; });
    QVERIFY_THROWS_EXCEPTION(IoError, export_pattern_sheet_pdf(path, sample_sheet(2)));
    // The hook stays set until it is replaced, so it must be cleared before the final export
    // below.
    set_atomic_write_fault_hook({});
    QCOMPARE(test::read_file(path), QByteArray("%PDF-previous"));
    // The failed attempt may leave no temporary file next to the PDF, hidden or not.
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("sheet.pdf")});
    export_pattern_sheet_pdf(path, sample_sheet(2));
    QVERIFY(test::read_file(path).startsWith("%PDF-"));
}

namespace {

struct PdfWord {
    QRectF box;  // in the sheet's logical units
    QString text;
};

// The first page's words with their boxes, as a reader of the PDF gets them.
QList<PdfWord> first_page_words(const QString& path) {
    const QString out = run_tool(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), QStringLiteral("-f"),
                                                               QStringLiteral("1"), QStringLiteral("-l"),
                                                               QStringLiteral("1"), path, QStringLiteral("-")});
    const QRegularExpressionMatch page =
        QRegularExpression(QStringLiteral("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\"")).match(out);
    // Covers a failed tool run too, as "<failed>" has no page element. Callers must treat an empty
    // list as an error.
    if (!page.hasMatch()) return {};
    const double sx = PATTERN_SHEET_PAGE_WIDTH / page.captured(1).toDouble();
    const double sy = PATTERN_SHEET_PAGE_HEIGHT / page.captured(2).toDouble();
    const QRegularExpression word(QStringLiteral(
        "xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>"));
    QList<PdfWord> words;
    for (auto it = word.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        words.append({QRectF(QPointF(m.captured(1).toDouble() * sx, m.captured(2).toDouble() * sy),
                             QPointF(m.captured(3).toDouble() * sx, m.captured(4).toDouble() * sy)),
                      m.captured(5)});
    }
    return words;
}

// Used on both sides of a comparison, since line breaks and the gaps between words don't survive
// as the same blanks.
QString without_blanks(QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); }

}  // namespace

// Each row names one field, a long value and the cell it must stay in. An empty warning list means
// that the value has to be printed whole, and a warning means that it is cut with an ellipsis.
void TestPatternSheetPdf::long_values_stay_inside_their_cells_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QRectF>("cell");
    QTest::addColumn<QString>("printed_prefix");  // what the cell prints before the value
    QTest::addColumn<QStringList>("warnings");
    const auto& L = REFERENCE_LAYOUT;
    // Too wide for one line even at the smallest size: these wrap inside their cells.
    QTest::newRow("design number") << "design_no" << "D-2026-097-OUTDOOR-LEATHER-TOTE-V3" << L.rect(5, 1, 6, 2)
                                   << QString() << QStringList();
    QTest::newRow("pattern number") << "pattern_no" << "PT-2026-097-OUTDOOR-LEATHER-TOTE-V3-SAMPLE-02"
                                    << L.rect(7, 1, 8, 2) << QString() << QStringList();
    QTest::newRow("code without a break") << "pattern_no" << "PT2026097OUTDOORLEATHERTOTEV3SAMPLE02"
                                          << L.rect(7, 1, 8, 2) << QString() << QStringList();
    QTest::newRow("factory") << "factory"
                             << "东莞市长安镇户外真皮胶水工坊有限公司皮具二厂粘合车间（硅胶·五金·拉链）一号生产线"
                             << L.rect(10, 0, 12, 1) << QStringLiteral("工厂：") << QStringList();
    QTest::newRow("material code") << "main_leather_no" << "ML-2026-097-OUTDOOR-COWHIDE-FULLGRAIN-BROWN-1.2–1.4mm"
                                   << L.rect(1, 16, 2, 17) << QString() << QStringList();
    // More than the cell holds even wrapped at the smallest size: whole lines, an ellipsis, and
    // the editor names the field.
    QTest::newRow("factory beyond its cell")
        << "factory" << QString(300, QChar(0x76AE)) << L.rect(10, 0, 12, 1) << QStringLiteral("工厂：")
        << QStringList{QStringLiteral("工厂 内容过多，打印时无法完整显示")};
    QTest::newRow("design number beyond its cell")
        << "design_no" << QStringLiteral("D-2026-097-OUTDOOR-LEATHER-TOTE-V3-").repeated(6) << L.rect(5, 1, 6, 2)
        << QString() << QStringList{QStringLiteral("设计编号 内容过多，打印时无法完整显示")};
}

// A long value is printed whole, inside its own cell, and the PDF's text gives back exactly what
// the page shows; a value that cannot fit is named before the export.
void TestPatternSheetPdf::long_values_stay_inside_their_cells() {
    QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QRectF, cell);
    QFETCH(QString, printed_prefix);
    QFETCH(QStringList, warnings);
    // Takes the sheet by value and returns the changed copy, so the caller's sheet stays as it
    // was. The field names must match those in the data rows, as an unknown one changes nothing.
    const auto with = [&field](PatternSheet sheet, const QString& text) {
        if (field == QLatin1String("main_leather_no")) sheet.materials[0].main_leather_no = text;
        if (field == QLatin1String("design_no")) sheet.design_no = text;
        if (field == QLatin1String("pattern_no")) sheet.pattern_no = text;
        if (field == QLatin1String("factory")) sheet.factory = text;
        return sheet;
    };
    const PatternSheet sheet = with(sample_sheet(1), value);
    const PatternSheetRenderer renderer;
    QCOMPARE(renderer.layout_warnings(sheet), warnings);

    const QString path = dir_.filePath(QStringLiteral("long/%1.pdf").arg(QTest::currentDataTag()));
    QCOMPARE(export_pattern_sheet_pdf(path, sheet), path);
    const QList<PdfWord> words = first_page_words(path);
    QVERIFY(!words.isEmpty());
    QString read_back;
    int lines = 0;
    for (const PdfWord& word : words) {
        // Words that don't touch the cell belong to others. One that straddles the border does
        // intersect, and fails the containment check that follows.
        if (!word.box.intersects(cell)) continue;
        // Not a hair past the cell: its lines stay clear of its neighbours.
        QVERIFY2(cell.adjusted(-0.5, -0.5, 0.5, 0.5).contains(word.box),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                .arg(word.text)
                                .arg(word.box.x())
                                .arg(word.box.y())
                                .arg(word.box.width())
                                .arg(word.box.height())));
        // Never below the smallest size of 12 units.
        QVERIFY2(word.box.height() >= 12, qPrintable(word.text));
        read_back += word.text;
        ++lines;
    }
    const QString whole = without_blanks(printed_prefix + value);
    read_back = without_blanks(read_back);
    if (warnings.isEmpty()) {
        QCOMPARE(read_back, whole);
        // The count is of words, and the values in these rows hold no blanks, so several words are
        // the sign of a wrapped value.
        QVERIFY2(lines >= 2, qPrintable(read_back));  // wrapped, not shrunk past reading
    } else {
        // The lines that fit, in order, the last one ending in an ellipsis.
        QVERIFY2(read_back.endsWith(QChar(0x2026)), qPrintable(read_back));
        // Without the ellipsis the rest must be an exact beginning of the full text. More than a
        // quarter must be there: for the factory row, 3 label characters plus 300 make 303, so at
        // least 76 have to be printed.
        read_back.chop(1);
        QVERIFY2(whole.startsWith(read_back) && read_back.size() > whole.size() / 4, qPrintable(read_back));
    }

    // The preview paints the same page: on it too, nothing of the value lies outside its cell.
    // An empty factory prints its hyphens: the cell is compared with its label alone.
    const PatternSheet blank = with(sheet, field == QLatin1String("factory") ? QStringLiteral(" ") : QString());
    const QImage with_value = paint_first_page(sheet, true);
    const QImage without_value = paint_first_page(blank, true);
    // Rounds outwards to whole pixels, so a pixel only partly covered by the cell still counts as
    // inside.
    const QRect inside = cell.toAlignedRect();
    int differing_outside = 0;
    for (int y = 0; y < with_value.height(); ++y) {
        for (int x = 0; x < with_value.width(); ++x) {
            if (!inside.contains(x, y) && with_value.pixel(x, y) != without_value.pixel(x, y)) ++differing_outside;
        }
    }
    QCOMPARE(differing_outside, 0);
    // Guards the comparison above, which would also hold if the value weren't painted at all.
    QVERIFY(!ink_extent(with_value, cell).isEmpty());
}

// Supplies main() with the application object that fonts and painting need. The moc output is
// included afterwards because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestPatternSheetPdf)
#include "tst_pattern_sheet_pdf.moc"
