// Writes and verifies a 200-slide editable deck with 100 pictures and reports time and size.
//
//   bench_pptx [output-folder] [slides] [pictures]
//
// The pictures are distinct JPEG photos (1600 × 1200), so the deck's size follows the media as
// it does for real exports; they are stored in the package without being deflated again.

#include <cmath>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "office/editable_pptx_export.h"
#include "office/pptx_reader.h"

using namespace qimu;
using namespace qimu::pptx;

namespace {

// The index shifts both the colours and the ellipses, so the files differ from each other. For
// index 10 the hues are 370 % 360 = 10 and 460 % 360 = 100.
QString make_photo(const QString& path, int index) {
    QImage image(1600, 1200, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 1600, 1200);
    gradient.setColorAt(0, QColor::fromHsv((index * 37) % 360, 110, 220));
    gradient.setColorAt(1, QColor::fromHsv((index * 37 + 90) % 360, 160, 90));
    painter.fillRect(image.rect(), gradient);
    // Some texture so that the JPEG is of a realistic size.
    for (int i = 0; i < 400; ++i) {
        painter.setPen(QColor::fromHsv((i * 13 + index) % 360, 80, 200, 120));
        // The remainders keep each centre inside the picture. Since 97 and 1600 share no factor,
        // the 400 centres all have different x positions.
        painter.drawEllipse(QPointF((i * 97 + index * 31) % 1600, (i * 61 + index * 17) % 1200), 20 + i % 60,
                            10 + i % 40);
    }
    // Painting has to be finished before the image is saved.
    painter.end();
    image.save(path, "JPEG", 88);
    return path;
}

// Each slide gets a title, a card and five lines of text on the left. The right side holds the
// picture or, when the path is empty, a table, an arrow and a freehand stroke, so a deck with both
// kinds exercises all these shapes.
void add_slide(Presentation& presentation, int index, const QString& picture) {
    Slide& slide = presentation.add_slide();
    slide.set_background(QStringLiteral("#F7F3EC"));
    Shape title =
        slide.add_text_box({inches_to_emu(0.62), inches_to_emu(0.32), inches_to_emu(10.9), inches_to_emu(0.45)});
    title.set_name(QStringLiteral("QimuAnalysis_SlideTitle"));
    TextFrame frame = title.text_frame();
    frame.set_word_wrap(true);
    frame.set_auto_fit(AutoFit::None);
    frame.set_margins(0, 0, 0, 0);
    Run run = frame.paragraph(0).add_run(QStringLiteral("第 %1 页 · 皮具样品评审 Sample Review").arg(index + 1));
    apply_run_font(run, {.size_points = 22, .bold = true});
    run.set_color(QStringLiteral("#292724"));

    Shape card = slide.add_shape(ShapeGeometry::RoundRect,
                                 {inches_to_emu(0.64), inches_to_emu(1.1), inches_to_emu(6.2), inches_to_emu(5.8)});
    // DrawingML gives this value in 100,000ths of the shorter side, so the corner radius is 5.8 ×
    // 0.06, about 0.35 inch.
    card.set_adjust_value(QStringLiteral("adj"), 6000);
    card.set_fill(QStringLiteral("#FFFDF8"));
    card.set_line(QStringLiteral("#B9B2A7"), points_to_emu(1));
    Shape body = slide.add_text_box({inches_to_emu(0.9), inches_to_emu(1.3), inches_to_emu(5.7), inches_to_emu(5.4)});
    TextFrame text = body.text_frame();
    text.clear();
    for (int line = 0; line < 5; ++line) {
        // The first line reuses the paragraph the frame still has after clear; adding one for
        // every line would leave an empty paragraph on top.
        Paragraph p = line == 0 ? text.paragraph(0) : text.add_paragraph();
        p.set_space_after_points(10);
        p.set_line_spacing(1.1);
        Run r = p.add_run(QStringLiteral("•  要点 %1：头层牛皮，手缝走线，五金为黄铜。").arg(line + 1));
        apply_run_font(r, {.size_points = 16});
    }
    if (!picture.isEmpty()) {
        // This box is given in inches, unlike the shapes above, whose positions are converted to
        // EMU first.
        add_contained_picture(slide, picture, {7.1, 1.1, 5.6, 5.8},
                              QStringLiteral("QimuAnalysis_CaseImage_%1").arg(index));
    } else {
        Table table =
            slide.add_table(4, 3, {inches_to_emu(7.1), inches_to_emu(1.1), inches_to_emu(5.6), inches_to_emu(3)});
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 3; ++c) {
                TableCell cell = table.cell(r, c);
                cell.set_fill(r == 0 ? QStringLiteral("#EEE5D9") : QStringLiteral("#FFFFFF"));
                // Neighbouring cells both set the edge they share, so the two settings have to
                // agree for an even grid.
                for (CellEdge edge : {CellEdge::Left, CellEdge::Right, CellEdge::Top, CellEdge::Bottom}) {
                    cell.set_border(edge, QStringLiteral("#9D978E"), points_to_emu(1));
                }
                cell.text_frame().set_text(QStringLiteral("单元 %1-%2").arg(r).arg(c));
            }
        }
        // Joins the lower right block, cells (2, 1) to (3, 2). It follows the loop so that the
        // loop can treat the table as a plain grid of 4 by 3.
        table.merge(2, 1, 3, 2);
        Connector arrow =
            slide.add_connector(inches_to_emu(7.3), inches_to_emu(5), inches_to_emu(12.5), inches_to_emu(5));
        arrow.set_line(QStringLiteral("#30343B"), points_to_emu(2));
        arrow.set_tail_end(QStringLiteral("triangle"));
        std::vector<FreeformPoint> points;
        // 61 points with x from 0 to 6000 and y between 1000 and 5000. The angle ends at 60 / 9,
        // about 6.7 radians, a little more than one full wave.
        for (int i = 0; i <= 60; ++i) points.push_back({i * 100, static_cast<qint64>(3000 + 2000 * std::sin(i / 9.0))});
        Shape stroke = slide.add_freeform(points, inches_to_emu(7.3), inches_to_emu(5.3), 90, 90);
        stroke.set_no_fill();
        stroke.set_line(QStringLiteral("#262626"), points_to_emu(3));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTemporaryDir temp;
    // Without an argument the deck goes to the temporary folder and disappears at exit; with one
    // it is kept. The arguments go by position, so setting the slide count means naming a folder
    // first.
    const QString folder = args.size() > 1 ? args[1] : temp.path();
    const int slides = args.size() > 2 ? args[2].toInt() : 200;
    const int pictures = args.size() > 3 ? args[3].toInt() : 100;
    QDir().mkpath(folder + QStringLiteral("/media"));

    QStringList photos;
    qint64 media_bytes = 0;
    // The photos are written before the timer starts, so encoding them does not count as build
    // time.
    for (int i = 0; i < pictures; ++i) {
        photos.append(make_photo(folder + QStringLiteral("/media/photo%1.jpg").arg(i), i));
        media_bytes += QFileInfo(photos.back()).size();
    }

    QElapsedTimer timer;
    timer.start();
    Presentation presentation;
    presentation.set_slide_size(inches_to_emu(PPTX_WIDE_WIDTH_INCHES), inches_to_emu(PPTX_WIDE_HEIGHT_INCHES));
    presentation.core_properties().title = QStringLiteral("基准演示");
    // Spreads the pictures over the deck: 200 slides and 100 pictures give 2, so slides 0, 2, 4
    // and so on get one. With more pictures than slides the division gives 0, which is raised to 1
    // because it is used as a divisor below. Without pictures the division is skipped.
    const int every = pictures > 0 ? std::max(1, slides / pictures) : slides + 1;
    int placed = 0;
    for (int i = 0; i < slides; ++i) {
        // The first test keeps placed within the photo list. With 250 slides and 100 pictures the
        // step is still 2, so the pictures run out after slide 198 and the rest get tables.
        const bool with_picture = placed < pictures && i % every == 0;
        add_slide(presentation, i, with_picture ? photos[placed++] : QString());
    }
    // restart returns the elapsed time and begins again from zero, so each figure covers its own
    // phase only.
    const qint64 build_ms = timer.restart();
    const PptxFileVerification saved = save_presentation_atomic(presentation, folder + QStringLiteral("/bench.pptx"));
    const qint64 save_ms = timer.restart();
    // Reads the path the save reported, so it must follow the save; its slide count is the one
    // printed below.
    const PptxFileVerification checked = validate_pptx_file(saved.path);
    const qint64 verify_ms = timer.restart();
    const QStringList problems = PptxReader(saved.path).structural_problems();
    const qint64 structure_ms = timer.elapsed();

    // The first count is pictures placed on slides, while the size covers every photo written, so
    // the two differ when there are more pictures than slides.
    std::printf("slides %d, pictures %d (%.1f MB of JPEG)\n", checked.slide_count, placed, media_bytes / 1048576.0);
    std::printf("build %lld ms, save with check %lld ms, check again %lld ms, structural check %lld ms\n", build_ms,
                save_ms, verify_ms, structure_ms);
    std::printf("file %s: %.2f MB, sha256 %s, structural problems %lld\n", qPrintable(saved.path),
                saved.size_bytes / 1048576.0, qPrintable(saved.sha256), static_cast<long long>(problems.size()));
    for (const QString& p : problems) std::printf("  %s\n", qPrintable(p));
    // The exit code lets a script notice a deck with structural problems.
    return problems.isEmpty() ? 0 : 1;
}
