// The editable PPTX export of a large board against the deck writer alone.
//
//   bench_board_pptx [folder] [cards] [--soffice]
//   bench_board_pptx --child folder split cards distinct   (drawing and saving timed apart)
//
// Generates a board of `cards` cards of every kind (two fifths picture cards, galleries, series
// plans, tables, arrows, brush strokes, todo lists, columns, notes, colours) over generated
// 1-megapixel JPEGs with some PNG and WebP, its layouts from real card items and the export keys
// the board editor adds. Each measurement runs in a child process of its own:
//   - board N: the records exported to a verified deck, the picture cards cycling over N files;
//   - writer N: the deck writer alone, in a process of its own given the board deck's counts,
//     writing the same numbers of shapes, texts, tables, lines and pictures (the same files; WebP
//     replaced by its JPEG neighbour, which a deck can carry) at fixed places, saved and verified
//     the same way. It is also run, for comparison, right after a board export in one process.
// It prints both times and their ratio, and the peak memory of the board export with 300 and
// with 3,000 distinct pictures. With --soffice the large deck is also converted to PDF by
// LibreOffice (time, pages) and rendered to PNG beside it for a look.

#include <cmath>
#include <cstdio>

#include <sys/resource.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include "boards/board_card_item.h"
#include "boards/card_kinds.h"
#include "core/image_codec.h"
#include "library/theme.h"
#include "office/board_pptx_export.h"
#include "office/pptx_reader.h"

using namespace qimu;

namespace {

constexpr int MAX_PICTURES = 3000;

QString picture_path(const QString& folder, int index) {
    const char* suffix = index % 25 == 7 ? "webp" : index % 10 == 3 ? "png" : "jpg";
    return QStringLiteral("%1/pictures/p%2.%3").arg(folder).arg(index).arg(QLatin1String(suffix));
}

// A 1155 × 866 picture (one megapixel) with enough texture for a realistic JPEG.
void make_pictures(const QString& folder) {
    QDir().mkpath(folder + QStringLiteral("/pictures"));
    for (int i = 0; i < MAX_PICTURES; ++i) {
        const QString path = picture_path(folder, i);
        if (QFileInfo::exists(path)) continue;
        QImage image(1155, 866, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 1155, 866);
        gradient.setColorAt(0, QColor::fromHsv((i * 37) % 360, 110, 220));
        gradient.setColorAt(1, QColor::fromHsv((i * 37 + 90) % 360, 160, 90));
        painter.fillRect(image.rect(), gradient);
        for (int k = 0; k < 150; ++k) {
            painter.setPen(QColor::fromHsv((k * 13 + i) % 360, 80, 200, 120));
            painter.drawEllipse(QPointF((k * 97 + i * 31) % 1155, (k * 61 + i * 17) % 866), 20 + k % 60, 10 + k % 40);
        }
        painter.end();
        if (path.endsWith(QLatin1String(".webp"))) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly)) file.write(encode_webp(image, 80));
        } else {
            image.save(path, path.endsWith(QLatin1String(".png")) ? "PNG" : "JPEG", 88);
        }
        // The writer baseline takes a JPEG in place of each WebP.
        if (path.endsWith(QLatin1String(".webp"))) image.save(QString(path).replace(".webp", ".jpg"), "JPEG", 88);
    }
}

struct Board {
    QVariantList records;
    BoardSourceBounds bounds{};
};

// `distinct` picture files serve every picture on the board, in turn.
Board make_board(const QString& folder, int cards, int distinct) {
    int next_picture = 0;
    const auto picture = [&] { return picture_path(folder, next_picture++ % distinct); };
    const BoardAttachmentResolver files = [&](const QString& name) { return name; };
    const auto descriptors = [&](int count) {
        QVariantList list;
        for (int i = 0; i < count; ++i) list.append(QVariantMap{{"attachment_path", picture()}, {"name", "图"}});
        return list;
    };
    // Of every 50 cards: 20 pictures, 4 galleries of each of three kinds, 1 series plan and the rest
    // drawn objects and framed cards.
    static const QStringList pattern = [] {
        QStringList kinds;
        for (int i = 0; i < 20; ++i) kinds << "external_image";
        for (int i = 0; i < 4; ++i)
            kinds << "material"
                  << "hardware"
                  << "competitor";
        kinds << "series_plan";
        for (int i = 0; i < 3; ++i)
            kinds << "table"
                  << "arrow"
                  << "brush_stroke"
                  << "todo";
        kinds << "column"
              << "note"
              << "note"
              << "color"
              << "free_text"
              << "url"
              << "group_frame"
              << "text"
              << "column";
        return kinds;
    }();
    QGraphicsScene scene;
    Board board;
    double x = 0, y = 0, row_height = 0;
    QRectF bounds;
    for (int i = 0; i < cards; ++i) {
        const QString kind = pattern[i % pattern.size()];
        QVariantMap record = new_card_record(kind);
        record.insert("id", QStringLiteral("item-%1").arg(i));
        record.insert("title", QStringLiteral("%1 %2").arg(CARD_LABELS.value(kind)).arg(i));
        QVariantMap data = record.value("structured_data").toMap();
        if (kind == QLatin1String("external_image")) record.insert("attachment_path", picture());
        if (IMAGE_DATA_KEYS.contains(kind)) data.insert(IMAGE_DATA_KEYS.value(kind), descriptors(2 + i % 3));
        if (kind == QLatin1String("series_plan"))
            data.insert("section_images", QVariantMap{{"positioning", descriptors(3)}, {"colors", descriptors(2)}});
        if (kind == QLatin1String("todo"))
            data.insert("items", QVariantList{QVariantMap{{"text", "打版"}, {"done", true}},
                                              QVariantMap{{"text", "选皮"}}, QVariantMap{{"text", "报价"}}});
        if (kind == QLatin1String("table"))
            data.insert("cells", QVariantList{QVariantList{"部位", "用料", "备注"}, QVariantList{"前片", "牛皮", ""}});
        if (kind == QLatin1String("table")) data.insert("merges", QVariantList{QVariantList{2, 0, 2, 3}});
        if (kind == QLatin1String("brush_stroke")) {
            QVariantList points;
            for (int k = 0; k < 40; ++k)
                points.append(QVariant(QVariantList{10 + k * 6.5, 90 + 60 * std::sin(k / 5.0)}));
            data.insert("points", points);
        }
        if (kind == QLatin1String("arrow") && (i / pattern.size()) % 2)
            record.insert("style", QVariantMap{{"line_type", "curve"}});
        record.insert("structured_data", data);
        if (kind == QLatin1String("note") || kind == QLatin1String("text"))
            record.insert("text_content", QStringLiteral("头层牛皮，手缝走线，五金为黄铜。\n第二行说明"));
        auto* item = new BoardCardItem(record, {}, files);
        scene.addItem(item);
        item->setPos(x, y);
        item->setZValue(i);
        if (i % 17 == 0) item->setRotation(i % 2 ? 6 : -4);
        x += item->rect().width() + 30;
        row_height = std::max(row_height, item->rect().height());
        if (x > 30000) {
            x = 0;
            y += row_height + 30;
            row_height = 0;
        }
        bounds |= item->sceneBoundingRect();
        board.records.append(item->editable_pptx_record());
    }
    bounds.adjust(-30, -30, 30, 30);
    board.bounds = {bounds.left(), bounds.top(), bounds.right(), bounds.bottom()};
    return board;
}

// CPU time of every thread of this process: on a loaded machine a steadier figure than the wall
// clock, and the one that shows what work the export does beside the writer.
qint64 cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

long peak_rss_kib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QRegularExpression hwm(QStringLiteral("VmHWM:\\s+(\\d+)"));
    const auto match = hwm.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

// The writer alone: the same numbers of objects, each plain, at fixed places on a slide of the
// board's size.
PptxFileVerification writer_deck(const QString& folder, const PptxExportResult& counts, int distinct,
                                 double width_inches, double height_inches, const QString& path) {
    using namespace pptx;
    Presentation presentation;
    presentation.set_slide_size(inches_to_emu(width_inches), inches_to_emu(height_inches));
    Slide& slide = presentation.add_slide();
    const int plain =
        counts.shape_count - counts.picture_count - counts.text_count - counts.table_count - counts.line_count;
    const auto place = [&](int i) {
        return EmuRect{inches_to_emu(std::fmod(i * 0.37, width_inches - 1)),
                       inches_to_emu(std::fmod(i * 0.11, height_inches - 1)), inches_to_emu(0.5), inches_to_emu(0.3)};
    };
    int n = 0;
    for (int i = 0; i < plain; ++i, ++n) {
        Shape shape = slide.add_shape(ShapeGeometry::RoundRect, place(n));
        shape.set_fill(QStringLiteral("FFFEFC"));
        shape.set_line(QStringLiteral("B9B2A7"), 12700);
    }
    for (int i = 0; i < counts.text_count; ++i, ++n) {
        Shape box = slide.add_text_box(place(n));
        Run run = box.text_frame().paragraph(0).add_run(QStringLiteral("头层牛皮，手缝走线 %1").arg(i));
        apply_run_font(run, {.size_points = 6});
        run.set_color(QStringLiteral("242424"));
    }
    for (int i = 0; i < counts.table_count; ++i, ++n) {
        Table table = slide.add_table(4, 3, place(n));
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 3; ++c) {
                table.cell(r, c).set_fill(QStringLiteral("FFFFFF"));
                table.cell(r, c).text_frame().set_text(QStringLiteral("单元"));
            }
        }
    }
    for (int i = 0; i < counts.line_count; ++i, ++n) {
        const EmuRect r = place(n);
        Connector line = slide.add_connector(r.x, r.y, r.x + r.cx, r.y + r.cy);
        line.set_line(QStringLiteral("30343B"), 25400);
    }
    for (int i = 0; i < counts.picture_count; ++i, ++n) {
        QString file = picture_path(folder, i % distinct);
        file.replace(QLatin1String(".webp"), QLatin1String(".jpg"));
        slide.add_picture_file(file, place(n));
    }
    return save_presentation_atomic(presentation, path);
}

// The writer alone in a process of its own, given the board deck's counts: it starts from the same
// untouched heap the board export starts from, instead of reusing pages the export faulted in.
int writer_child(const QString& folder, const QStringList& counts) {
    PptxExportResult result;
    result.shape_count = counts.value(0).toInt();
    result.picture_count = counts.value(1).toInt();
    result.text_count = counts.value(2).toInt();
    result.table_count = counts.value(3).toInt();
    result.line_count = counts.value(4).toInt();
    const double width = counts.value(5).toDouble();
    const double height = counts.value(6).toDouble();
    const int distinct = counts.value(7).toInt();
    QElapsedTimer timer;
    timer.start();
    const qint64 cpu_start = cpu_ms();
    const PptxFileVerification baseline =
        writer_deck(folder, result, distinct, width, height, folder + QStringLiteral("/writer-fresh.pptx"));
    std::printf("RESULT writer_ms=%lld cpu_ms=%lld size=%lld\n", timer.elapsed(), cpu_ms() - cpu_start,
                baseline.size_bytes);
    return 0;
}

int child(const QString& folder, const QString& mode, int cards, int distinct) {
    const Board board = make_board(folder, cards, distinct);
    const QString path = QStringLiteral("%1/%2-%3.pptx").arg(folder, mode).arg(distinct);
    QElapsedTimer timer;
    timer.start();
    qint64 cpu_start = cpu_ms();
    if (mode == QLatin1String("split")) {
        EditablePptxExporter exporter(board.records, board.bounds, 0);
        for (const QVariant& r : exporter.records()) exporter._add_record(r.toMap());
        const qint64 draw_ms = timer.restart();
        save_presentation_atomic(exporter.presentation(), path);
        std::printf("RESULT draw_ms=%lld save_ms=%lld\n", draw_ms, timer.elapsed());
        return 0;
    }
    const PptxExportResult result = export_editable_pptx(board.records, board.bounds, path, 0);
    const qint64 board_ms = timer.elapsed();
    const qint64 board_cpu_ms = cpu_ms() - cpu_start;
    if (mode == QLatin1String("board")) {
        std::printf(
            "RESULT board_ms=%lld cpu_ms=%lld rss_kib=%ld size=%lld shapes=%d pictures=%d texts=%d tables=%d lines=%d "
            "missing=%d slide=%.3fx%.3f\n",
            board_ms, board_cpu_ms, peak_rss_kib(), result.size_bytes, result.shape_count, result.picture_count,
            result.text_count, result.table_count, result.line_count, result.missing_picture_count,
            result.slide_width_inches, result.slide_height_inches);
        return 0;
    }
    timer.restart();
    cpu_start = cpu_ms();
    const PptxFileVerification baseline =
        writer_deck(folder, result, distinct, result.slide_width_inches, result.slide_height_inches,
                    folder + QStringLiteral("/writer.pptx"));
    const qint64 writer_ms = timer.elapsed();
    std::printf("RESULT writer_ms=%lld cpu_ms=%lld size=%lld\n", writer_ms, cpu_ms() - cpu_start, baseline.size_bytes);
    return 0;
}

QString run_child(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    process.waitForFinished(-1);
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    for (const QString& line : out.split('\n')) {
        if (line.startsWith(QLatin1String("RESULT "))) return line.mid(7);
    }
    std::fprintf(stderr, "child failed: %s\n", qPrintable(out));
    return {};
}

QString field(const QString& line, const QString& key) {
    const auto match = QRegularExpression(key + QStringLiteral("=(\\S+)")).match(line);
    return match.captured(1);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    register_font_substitutions();
    const QStringList args = app.arguments();
    if (args.size() >= 11 && args[1] == QLatin1String("--writer-child")) return writer_child(args[2], args.mid(3));
    if (args.size() >= 6 && args[1] == QLatin1String("--child"))
        return child(args[2], args[3], args[4].toInt(), args[5].toInt());

    const QString folder = QDir(args.size() > 1 ? args[1] : QStringLiteral("/tmp/bench_board_pptx")).absolutePath();
    const int cards = args.size() > 2 ? args[2].toInt() : 3000;
    const bool soffice = args.contains(QStringLiteral("--soffice"));
    QElapsedTimer timer;
    timer.start();
    make_pictures(folder);
    std::printf("pictures ready in %lld ms (%d files in %s/pictures)\n", timer.elapsed(), MAX_PICTURES,
                qPrintable(folder));

    // Every child reads the pictures from the page cache, whichever runs first.
    for (int i = 0; i < MAX_PICTURES; ++i) {
        QFile file(picture_path(folder, i));
        if (file.open(QIODevice::ReadOnly)) {
            while (!file.read(1 << 20).isEmpty()) {
            }
        }
    }
    const QString self = app.applicationFilePath();
    const auto child_args = [&](const char* mode, int distinct) {
        return QStringList{"--child", folder, QString::fromLatin1(mode), QString::number(cards),
                           QString::number(distinct)};
    };
    const QString board_few = run_child(self, child_args("board", 300));
    const QString board_many = run_child(self, child_args("board", MAX_PICTURES));
    if (board_few.isEmpty() || board_many.isEmpty()) return 1;
    const QStringList slide = field(board_many, "slide").split('x');
    const QString writer = run_child(
        self, {"--writer-child", folder, field(board_many, "shapes"), field(board_many, "pictures"),
               field(board_many, "texts"), field(board_many, "tables"), field(board_many, "lines"), slide.value(0),
               slide.value(1), QString::number(MAX_PICTURES)});
    // The earlier arrangement, kept for comparison: the writer run right after a board export in
    // the same process, on the heap the export left behind.
    const QString writer_warm = run_child(self, child_args("writer", MAX_PICTURES));
    if (writer.isEmpty() || writer_warm.isEmpty()) return 1;

    const double board_ms = field(board_many, "board_ms").toDouble();
    const double writer_ms = field(writer, "writer_ms").toDouble();
    const double rss_few = field(board_few, "rss_kib").toDouble() / 1024;
    const double rss_many = field(board_many, "rss_kib").toDouble() / 1024;
    std::printf("board, %d cards, %d distinct pictures: %s\n", cards, MAX_PICTURES, qPrintable(board_many));
    std::printf("board, %d cards, 300 distinct pictures: %s\n", cards, qPrintable(board_few));
    std::printf("writer alone, same objects and files, own process: %s\n", qPrintable(writer));
    std::printf("writer alone after a board export in one process: %s\n", qPrintable(writer_warm));
    std::printf("records to verified deck %.0f ms, writer alone %.0f ms, ratio %.2f (goal below 1.5)\n", board_ms,
                writer_ms, board_ms / writer_ms);
    std::printf("  against the writer run after a board export in one process: %.0f ms, ratio %.2f\n",
                field(writer_warm, "writer_ms").toDouble(), board_ms / field(writer_warm, "writer_ms").toDouble());
    std::printf("CPU time of all threads: records to verified deck %.0f ms, writer alone %.0f ms, ratio %.2f\n",
                field(board_many, "cpu_ms").toDouble(), field(writer, "cpu_ms").toDouble(),
                field(board_many, "cpu_ms").toDouble() / field(writer, "cpu_ms").toDouble());
    std::printf("peak RSS with 300 pictures %.1f MiB, with 3000 %.1f MiB, difference %.1f MiB (goal below 64)\n",
                rss_few, rss_many, rss_many - rss_few);

    if (soffice) {
        const QString deck = QStringLiteral("%1/board-%2.pptx").arg(folder).arg(MAX_PICTURES);
        const QString profile = QUrl::fromLocalFile(folder + QStringLiteral("/soffice-profile")).toString();
        timer.restart();
        QProcess::execute(QStringLiteral("soffice"), {"-env:UserInstallation=" + profile, "--headless", "--norestore",
                                                      "--convert-to", "pdf", "--outdir", folder, deck});
        const qint64 convert_ms = timer.elapsed();
        const QString pdf = QStringLiteral("%1/board-%2.pdf").arg(folder).arg(MAX_PICTURES);
        QProcess info;
        info.start(QStringLiteral("pdfinfo"), {pdf});
        info.waitForFinished(-1);
        const QString pages = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)"))
                                  .match(QString::fromLatin1(info.readAllStandardOutput()))
                                  .captured(1);
        std::printf("LibreOffice conversion %lld ms, PDF %s pages, %.2f MB\n", convert_ms, qPrintable(pages),
                    QFileInfo(pdf).size() / 1048576.0);
        QProcess::execute(QStringLiteral("pdftoppm"),
                          {"-r", "20", "-png", pdf, QStringLiteral("%1/board-%2").arg(folder).arg(MAX_PICTURES)});
    }
    return 0;
}
