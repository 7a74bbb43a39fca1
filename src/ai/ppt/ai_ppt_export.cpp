/*
 * Turns a project into a PPTX of separate text boxes, shapes and pictures. export_ai_pptx
 * validates a copy of the project, inspects its images, draws one slide after another through
 * SlideDrawing, checks the shapes in memory and saves through a temporary file that is read back.
 * SlideDrawing takes boxes, sizes and line breaks from the shared fitting functions and adds
 * shapes from back to front. Both inspections, in memory and after reading back, end in
 * inspect_shapes, so they count and measure by the same rules. Cancellation is polled between
 * steps, up to the start of the save.
 */
#include "ai/ppt/ai_ppt_export.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include "ai/ppt/ai_ppt_assets.h"
#include "ai/ppt/ai_ppt_text_fit.h"
#include "core/image_codec.h"
#include "core/text.h"
#include "office/pptx_reader.h"

namespace qimu {

// Empty unless set from outside. It runs on the finished temporary file just before that file is
// reopened, and outside the try block, so an exception it throws is not turned into the "not
// editable" sentence.
std::function<void(const QString& temporary_path)> _ai_ppt_export_before_check;

using pptx::Alignment;
using pptx::ShapeGeometry;
using pptx::TextAnchor;

namespace {

// The export measures the page exactly as the preview does: 13.333 × 7.5 in.
constexpr qint64 SLIDE_WIDTH_EMU = static_cast<qint64>(SLIDE_WIDTH_IN * PPTX_EMU_PER_INCH);
constexpr qint64 SLIDE_HEIGHT_EMU = static_cast<qint64>(SLIDE_HEIGHT_IN * PPTX_EMU_PER_INCH);
// About 0.002 in, at 914,400 EMU to the inch. It absorbs rounding at the slide edges without
// hiding an overflow anyone could see.
constexpr qint64 BOUNDS_TOLERANCE_EMU = 2000;
constexpr int MAX_NAME_CHARS = 250;
constexpr int LOW_RESOLUTION_WIDTH = 900;
constexpr int LOW_RESOLUTION_HEIGHT = 500;
const QString CANCELLED_TEXT = QStringLiteral("导出已取消，未写入目标文件。");
const QString NOT_EDITABLE_TEXT = QStringLiteral("导出后的 PPTX 可编辑对象校验失败。");

// Inches to EMU with the fraction dropped, so that every edge lands where a whole-number writer
// would put it.
qint64 emu(double inches) { return static_cast<qint64>(inches * PPTX_EMU_PER_INCH); }

// Position and size are truncated separately, so a right or bottom edge can land up to two EMU
// short of the exact sum, but not beyond it for boxes with positive coordinates.
pptx::EmuRect emu_rect(const Zone& z) { return {emu(z.left), emu(z.top), emu(z.width), emu(z.height)}; }

// Gives the colour as six upper-case digits without the hash sign: "#1a2b3c" becomes "1A2B3C".
QString hex_of(const QColor& color) { return color.name(QColor::HexRgb).mid(1).toUpper(); }

// A theme colour; the shipped themes always read, black guards a broken table.
QString theme_hex(const QString& text) { return hex_of(slide_color(text, Qt::black)); }

// A slide's own colour as the preview reads it: unreadable or empty gives the theme's.
QString slide_hex(const QString& text, const QString& theme_text) {
    return hex_of(slide_color(text, slide_color(theme_text, Qt::black)));
}

// Pads to at least two digits and does not cut longer numbers: 7 gives "07", 12 gives "12", 123
// gives "123".
QString two_digits(qint64 number) { return QStringLiteral("%1").arg(number, 2, 10, QChar(u'0')); }

QString numbered(const QString& name, qsizetype n) { return name + u'_' + QString::number(n); }

// How text() sets a single-paragraph box. The size is in points, while the margin is in inches and
// applies to all four sides.
struct TextStyle {
    QString color;
    QString font;
    double size = 18;
    bool bold = false;
    Alignment alignment = Alignment::Left;
    TextAnchor anchor = TextAnchor::Top;
    double margin = 0.04;
};

// Writes `text` as one run; a line break typed into a value stays a break inside the paragraph.
void add_text_runs(pptx::Paragraph& paragraph, const QString& text, const QString& color, const RunFontOptions& font) {
    // Empty parts are kept: "a\n\nb" writes two breaks with an empty run between them, and an
    // empty value still yields one run that carries the font.
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) paragraph.add_line_break();
        pptx::Run run = paragraph.add_run(lines.at(i));
        run.set_color(color);
        apply_run_font(run, font);
    }
}

// Draws one slide and keeps only references to its inputs, so the slide, the item and the theme
// must outlive it. render_slide uses it as a temporary within a single statement.
class SlideDrawing {
public:
    SlideDrawing(pptx::Slide& slide, const PptSlide& item, const PptTheme& theme)
        : slide_(slide), item_(item), t_(theme), definition_(layout(item.layout_type)) {}

    // Shapes added later lie on top, so the base comes first and each layout puts its panels down
    // before the text that belongs on them. The text fit is computed once here and handed to the
    // layouts that need it; timeline and process compute their own step fits instead.
    void draw(int page, int total) {
        base(page, total);
        const QString& kind = definition_.renderer;
        const SlideTextFit fit = fit_slide_texts(item_, t_, definition_);
        if (kind == u"cover") {
            cover(fit);
        } else if (kind == u"agenda") {
            title();
            texts(fit);
        } else if (kind == u"section") {
            // Ends at 7.12 in, just above the footer rule at 7.14 in, so that the strip does not
            // run into the footer.
            shape(ShapeGeometry::Rect, {0, 0, 0.28, 7.12}, t_.accent, {}, 0.8, QStringLiteral("章节强调条"));
            title();
            texts(fit);
        } else if (kind == u"two_column" || kind == u"comparison") {
            title();
            columns(fit, kind == u"comparison");
        } else if (kind == u"image_text" || kind == u"text_image") {
            title();
            picture_zone();
            texts(fit);
        } else if (kind == u"timeline") {
            title();
            timeline_steps();
        } else if (kind == u"process") {
            title();
            process_steps();
        } else if (kind == u"matrix") {
            title();
            matrix(fit);
        } else if (kind == u"key_points") {
            title();
            cards(fit);
        } else if (kind == u"closing") {
            shape(ShapeGeometry::Ellipse, CLOSING_DISC_ZONE, t_.secondary_accent, {}, 0.8,
                  QStringLiteral("结束页装饰"));
            title();
            texts(fit);
        } else {
            // title_content and summary
            title();
            // The backing panel is optional here: without one in the fit, the text sits directly
            // on the slide background.
            if (!fit.panels.isEmpty())
                shape(ShapeGeometry::RoundRect, fit.panels.first(), t_.surface, {}, 0.8, QStringLiteral("正文底板"));
            texts(fit);
        }
    }

private:
    // ---- primitives

    pptx::Shape shape(ShapeGeometry geometry, const Zone& box, const QString& fill, const QString& line, double width,
                      const QString& name) {
        pptx::Shape s = slide_.add_shape(geometry, emu_rect(box));
        s.set_name(cut_code_points(name, MAX_NAME_CHARS));
        const QString fill_hex = theme_hex(fill);
        s.set_fill(fill_hex);
        // An empty line colour means no visible outline: the border is drawn in the fill colour.
        // Widths under 0.1 pt are raised to 0.1 pt.
        s.set_line(line.isEmpty() ? fill_hex : theme_hex(line), pptx::points_to_emu(std::max(0.1, width)));
        return s;
    }

    // Puts the whole value in the frame's first paragraph; line feeds in it become breaks within
    // that paragraph. Callers holding fitted lines therefore join them with a line feed first.
    pptx::Shape text(const Zone& box, const QString& value, const TextStyle& style, const QString& name) {
        pptx::Shape s = slide_.add_text_box(emu_rect(box));
        s.set_name(cut_code_points(name, MAX_NAME_CHARS));
        pptx::TextFrame frame = s.text_frame();
        frame.set_word_wrap(true);
        frame.set_anchor(style.anchor);
        const qint64 margin = emu(style.margin);
        frame.set_margins(margin, margin, margin, margin);
        pptx::Paragraph paragraph = frame.paragraph(0);
        paragraph.set_alignment(style.alignment);
        paragraph.set_space_after_points(0);
        add_text_runs(paragraph, value, theme_hex(style.color),
                      {.family = style.font, .size_points = style.size, .bold = style.bold});
        return s;
    }

    // A text box in the lines, at the size and in the box its fit gives: the breaks the preview
    // shows are written into the deck.
    void fitted(const FittedText& fit) {
        // Each entry of fit.lines is one paragraph and holds that paragraph's own lines. Entries
        // {a, b} and {c} give two paragraphs, the first with a break between a and b.
        pptx::Shape s = slide_.add_text_box(emu_rect(fit.box));
        s.set_name(cut_code_points(fit.name, MAX_NAME_CHARS));
        pptx::TextFrame frame = s.text_frame();
        frame.set_word_wrap(true);
        frame.set_anchor(fit.middle ? TextAnchor::Middle : TextAnchor::Top);
        const qint64 margin = emu(fit.margin);
        frame.set_margins(margin, margin, margin, margin);
        const QString color = theme_hex(fit.muted ? t_.muted_color : t_.body_color);
        const RunFontOptions font{.family = t_.font_body, .size_points = fit.size_points};
        for (qsizetype k = 0; k < fit.lines.size(); ++k) {
            // A text frame already has its first paragraph, so it is filled before more are added;
            // adding one for k = 0 as well would leave an empty paragraph on top.
            pptx::Paragraph paragraph = k == 0 ? frame.paragraph(0) : frame.add_paragraph();
            if (fit.bullets) {
                // Bullets get the shared spacing constants. Other texts have their space after set
                // to zero explicitly, so that no extra gap pushes the fitted lines down.
                paragraph.set_space_after_points(BULLET_SPACE_AFTER_POINTS);
                paragraph.set_line_spacing(BULLET_LINE_SPACING);
            } else {
                paragraph.set_space_after_points(0);
            }
            paragraph.set_alignment(fit.center_across ? Alignment::Center : Alignment::Left);
            add_text_runs(paragraph, fit.lines.at(k).join(u'\n'), color, font);
        }
    }

    void texts(const SlideTextFit& fit) {
        for (const FittedText& text : fit.texts) fitted(text);
    }

    // ---- the slide base

    void base(int page, int total) {
        // The slide's own background colour wins over the theme's. The decorations below depend on
        // the theme id alone, and an id not listed there gets none.
        slide_.set_background(slide_hex(item_.background_color, t_.background));
        const QString& id = t_.theme_id;
        if (id == u"dark_tech") {
            for (int i = 1; i <= 7; ++i) {
                // Seven lines split the width into eight equal columns: the first stands at 13.333
                // / 8 = 1.667 in, the last at 11.666 in.
                shape(ShapeGeometry::Rect, {13.333 * i / 8, 0, 0.008, 7.12}, t_.surface, {}, 0.8,
                      numbered(QStringLiteral("科技竖网格"), i));
            }
            for (int i = 1; i <= 4; ++i) {
                // Four lines split the area above the footer, 7.12 in high, into five rows: they
                // lie at 1.424, 2.848, 4.272 and 5.696 in.
                shape(ShapeGeometry::Rect, {0, 7.12 * i / 5, 13.333, 0.008}, t_.surface, {}, 0.8,
                      numbered(QStringLiteral("科技横网格"), i));
            }
            shape(ShapeGeometry::Rect, TECH_CORNER_ZONE, t_.accent, {}, 0.8, QStringLiteral("科技角标"));
        } else if (id == u"light_business") {
            shape(ShapeGeometry::Rect, BUSINESS_TOP_BAR_ZONE, t_.accent, {}, 0.8, QStringLiteral("商务顶栏"));
            shape(ShapeGeometry::Rect, BUSINESS_RULE_ZONE, t_.secondary_accent, {}, 0.8, QStringLiteral("商务辅助线"));
        } else if (id == u"fashion_luxe") {
            shape(ShapeGeometry::Rect, FASHION_RULE_ZONE, t_.secondary_accent, {}, 0.8, QStringLiteral("时尚编辑线"));
            // The ring is an ellipse filled with the theme's background, so on a slide without a
            // background colour of its own only the outline stands out.
            shape(ShapeGeometry::Ellipse, FASHION_RING_ZONE, t_.background, t_.secondary_accent, 1.0,
                  QStringLiteral("时尚装饰环"));
        } else if (id == u"minimal_white") {
            shape(ShapeGeometry::Rect, MINIMAL_TITLE_RULE_ZONE, t_.accent, {}, 0.8, QStringLiteral("极简标题线"));
        }
        // Drawn on every slide whatever its layout. It is also a shape without text, and the final
        // check of the saved deck needs at least one of those.
        shape(ShapeGeometry::Rect, {0.55, 7.14, 12.23, 0.012}, t_.muted_color, {}, 0.8, QStringLiteral("页脚分隔线"));
        TextStyle footer{.color = t_.muted_color, .font = t_.font_body, .size = 9};
        text({0.62, 7.18, 6.0, 0.22}, QStringLiteral("栖木 AI PPT"), footer, QStringLiteral("页脚"));
        footer.alignment = Alignment::Right;
        // Page and total are both padded, as in "03 / 12". The box ends at 11.8 + 0.9 = 12.7 in,
        // just inside the footer rule's right end at 12.78 in.
        text({11.8, 7.17, 0.9, 0.22}, two_digits(page) + QStringLiteral(" / ") + two_digits(total), footer,
             QStringLiteral("页码"));
    }

    void title() {
        // Set line by line as the preview sets it, so that both break it alike.
        const SlideTitleFit fit = fit_slide_title(item_.title, t_, definition_);
        text(fit.box, fit.lines.join(u'\n'),
             {.color = slide_hex(item_.accent_color, t_.title_color),
              .font = t_.font_title,
              .size = double(fit.size_points),
              .bold = true,
              .anchor = TextAnchor::Middle,
              .margin = TITLE_MARGIN_INCHES},
             QStringLiteral("页面标题"));
    }

    // ---- layouts

    void cover(const SlideTextFit& fit) {
        // The colour block and the guide line go in before the title and the texts, which would
        // otherwise be covered wherever the boxes overlap.
        shape(ShapeGeometry::Rect, COVER_ACCENT_ZONE, t_.accent, {}, 0.8, QStringLiteral("封面强调色块"));
        shape(ShapeGeometry::Rect, {0.85, 1.05, 1.1, 0.08}, t_.secondary_accent, {}, 0.8, QStringLiteral("封面引导线"));
        title();
        texts(fit);
    }

    void columns(const SlideTextFit& fit, bool comparison) {
        // Panels and texts are paired by index and the loop stops at the shorter list, so a panel
        // without text, or a text without a panel, is not drawn.
        for (qsizetype i = 0; i < fit.panels.size() && i < fit.texts.size(); ++i) {
            const Zone z = fit.panels.at(i);
            const qsizetype n = i + 1;
            // The two columns differ in fill: the first takes the surface colour, the next the
            // background colour. A comparison also switches the outline to the accent colour and
            // gains a label on each panel.
            shape(ShapeGeometry::RoundRect, z, i == 0 ? t_.surface : t_.background,
                  comparison ? t_.accent : t_.secondary_accent, 1.2, numbered(QStringLiteral("分栏底板"), n));
            if (comparison) {
                text(comparison_label_box(z), i == 0 ? QStringLiteral("方案 A") : QStringLiteral("方案 B"),
                     {.color = t_.accent, .font = t_.font_title, .size = COMPARISON_LABEL_POINTS, .bold = true},
                     numbered(QStringLiteral("对比标签"), n));
            }
            fitted(fit.texts.at(i));
        }
    }

    // Fills the layout's first image zone from the slide's first image slot; further zones and
    // slots are not drawn. A missing slot, an empty path, a path that is no file or a failed
    // placement all end in the labelled placeholder.
    void picture_zone() {
        if (definition_.image_zones.isEmpty()) return;
        const Zone zone = definition_.image_zones.first();
        // Stays null when the slide has no slots, and is passed on as null to
        // picture_placeholder_label below.
        const ImageSlot* slot = item_.image_slots.isEmpty() ? nullptr : &item_.image_slots.first();
        if (slot && !slot->source_path.isEmpty() && QFileInfo(slot->source_path).isFile() && place_picture(zone, *slot))
            return;
        shape(ShapeGeometry::RoundRect, zone, t_.surface, t_.secondary_accent, 1.2,
              numbered(QStringLiteral("图片占位"), 1));
        const QString label = picture_placeholder_label(slot);
        fitted(fit_picture_label(label, t_, zone));
    }

    // False when the picture could not be placed; the caller then draws the placeholder.
    bool place_picture(const Zone& zone, const ImageSlot& slot) {
        const QString name = numbered(QStringLiteral("独立图片"), 1);
        try {
            QString source = slot.source_path;
            // The writer carries no WebP: a PNG copy stands in, and goes when this scope ends.
            std::optional<QTemporaryFile> png;
            if (source.endsWith(QStringLiteral(".webp"), Qt::CaseInsensitive)) {
                png.emplace(QDir(QDir::tempPath()).filePath(QStringLiteral("ai-ppt-webp-XXXXXX.png")));
                if (!png->open()) return false;
                const QByteArray data = encode_png(decode_image(source));
                // A short write or a failed flush, for instance on a full disk, gives up here;
                // otherwise a truncated PNG would be handed to the writer.
                if (png->write(data) != data.size() || !png->flush()) return false;
                // Closing keeps the file on disk, as a QTemporaryFile removes it on destruction,
                // so the name stays usable for the reads below.
                png->close();
                source = png->fileName();
            }
            if (slot.crop_mode == u"cover" || slot.crop_mode == u"focal_cover") {
                // A photo turned by its EXIF orientation is cropped and carried as its upright copy.
                const std::optional<UprightPicture> turned = turned_picture_copy(source);
                // The crop must be worked out from the same pixels that are embedded: the upright
                // size for a turned copy, the stored size otherwise. Mixing them would swap width
                // and height for a photo turned by 90 degrees.
                const QSize size = turned ? turned->size : probe_image(source).stored_size;
                if (!size.isValid() || size.isEmpty()) return false;
                const bool focal = slot.crop_mode == u"focal_cover";
                // The result is fractions of the source, not inches. A 1600 × 900 picture in a
                // square zone keeps 900 / 1600 = 0.5625 of its width, so the left and right cuts
                // add up to 0.4375. Plain cover uses the centre, 0.5 and 0.5; focal_cover uses the
                // slot's focal point.
                const auto [left, top, right, bottom] =
                    cover_crop_fractions(size.width(), size.height(), zone.width, zone.height,
                                         focal ? slot.focal_x : 0.5, focal ? slot.focal_y : 0.5);
                pptx::Picture picture =
                    turned ? slide_.add_picture_data(turned->data, emu_rect(zone), QFileInfo(source).fileName())
                           : slide_.add_picture(source, emu_rect(zone));
                picture.set_name(cut_code_points(name, MAX_NAME_CHARS));
                picture.set_crop(left, top, right, bottom);
            } else {
                // Any mode other than the two above lands here, including an unknown one, and no
                // crop is worked out for it.
                add_contained_picture(slide_, source, {zone.left, zone.top, zone.width, zone.height}, name);
            }
            return true;
        } catch (const std::exception&) {
            // Unreadable, undecodable or refused by the writer: the placeholder says what belongs here.
            return false;
        }
    }

    // The dots, boxes, size and lines the preview shows.
    void timeline_steps() {
        const TimelineStepsFit fit = fit_timeline_steps(item_, t_, definition_);
        // The connector goes in before the dots so that they cover it, and a single step has
        // nothing to connect. The loop below indexes nodes, text_boxes and lines by the position
        // in values, so the fit must supply one of each per value.
        if (fit.values.size() > 1) connector(fit.connector_left, fit.connector_right, fit.connector_y);
        const TextStyle style = step_style(fit.size_points);
        for (qsizetype i = 0; i < fit.values.size(); ++i) {
            const qsizetype n = i + 1;
            shape(ShapeGeometry::Ellipse, fit.nodes.at(i), t_.accent, {}, 0.8, numbered(QStringLiteral("时间节点"), n));
            text(fit.text_boxes.at(i), fit.lines.at(i).join(u'\n'), style, numbered(QStringLiteral("流程文字"), n));
        }
    }

    // The boxes, size and lines the preview shows.
    void process_steps() {
        const ProcessStepsFit fit = fit_process_steps(item_, t_, definition_);
        // As in the timeline, the line is drawn first and the filled boxes hide the stretches of
        // it that run behind them.
        if (fit.values.size() > 1) connector(fit.connector_left, fit.connector_right, fit.connector_y);
        const TextStyle style = step_style(fit.size_points);
        for (qsizetype i = 0; i < fit.values.size(); ++i) {
            const qsizetype n = i + 1;
            shape(ShapeGeometry::RoundRect, fit.boxes.at(i), t_.surface, t_.accent, 1.2,
                  numbered(QStringLiteral("流程节点"), n));
            text(fit.text_boxes.at(i), fit.lines.at(i).join(u'\n'), style, numbered(QStringLiteral("流程文字"), n));
        }
    }

    // Takes inches, like the zones. Both ends share one y, so the line is horizontal; its width of
    // 2 pt is 25,400 EMU.
    void connector(double from, double to, double y) {
        pptx::Connector line = slide_.add_connector(emu(from), emu(y), emu(to), emu(y));
        line.set_name(QStringLiteral("流程连接线"));
        line.set_line(theme_hex(t_.secondary_accent), pptx::points_to_emu(2));
    }

    TextStyle step_style(double size) const {
        return {.color = t_.body_color,
                .font = t_.font_body,
                .size = size,
                .alignment = Alignment::Center,
                .anchor = TextAnchor::Middle};
    }

    void matrix(const SlideTextFit& fit) {
        // Stops at the shorter of the two lists, so a cell is drawn only together with its text.
        for (qsizetype i = 0; i < fit.panels.size() && i < fit.texts.size(); ++i) {
            shape(ShapeGeometry::RoundRect, fit.panels.at(i), t_.surface, t_.secondary_accent, 1.0,
                  numbered(QStringLiteral("矩阵单元"), i + 1));
            fitted(fit.texts.at(i));
        }
    }

    void cards(const SlideTextFit& fit) {
        for (qsizetype i = 0; i < fit.panels.size() && i < fit.texts.size(); ++i) {
            const Zone card = fit.panels.at(i);
            const qsizetype n = i + 1;
            shape(ShapeGeometry::RoundRect, card, t_.surface, {}, 0.8, numbered(QStringLiteral("核心要点卡"), n));
            // The number box is inset by 0.18 in on both sides, hence the 0.36 taken off the
            // width: a card 3.6 in wide leaves 3.24 in. It is added after the card, which would
            // otherwise cover it.
            text({card.left + 0.18, card.top + 0.22, card.width - 0.36, 0.45}, two_digits(n),
                 {.color = t_.accent, .font = t_.font_title, .size = CARD_NUMBER_POINTS, .bold = true},
                 numbered(QStringLiteral("核心要点编号"), n));
            fitted(fit.texts.at(i));
        }
    }

    pptx::Slide& slide_;
    const PptSlide& item_;
    const PptTheme& t_;
    const LayoutDefinition& definition_;
};

// Counts the shapes and lists those that leave the canvas of the given width and height, all in
// EMU. A text frame holding only white space does not count as a text shape, so plain rectangles
// and ellipses stay out of that figure.
PptxEditability inspect_shapes(const QList<QList<pptx::ShapeInfo>>& slides, qint64 width, qint64 height) {
    PptxEditability result;
    for (qsizetype i = 0; i < slides.size(); ++i) {
        for (const pptx::ShapeInfo& shape : slides.at(i)) {
            ++result.shape_count;
            if (shape.has_text_frame && !shape.text.trimmed().isEmpty()) ++result.text_shape_count;
            if (shape.is_picture) ++result.picture_count;
            // The limit itself still passes: x = -2000 is accepted and -2001 is reported. Only the
            // shape's rectangle is measured, not the width of its outline.
            const bool outside = shape.x < -BOUNDS_TOLERANCE_EMU || shape.y < -BOUNDS_TOLERANCE_EMU ||
                                 shape.x + shape.cx > width + BOUNDS_TOLERANCE_EMU ||
                                 shape.y + shape.cy > height + BOUNDS_TOLERANCE_EMU;
            if (outside) {
                result.overflow_warnings << QStringLiteral("第 %1 页对象“%2”超出画布").arg(i + 1).arg(shape.name);
            }
        }
    }
    return result;
}

// An empty callback is allowed and skipped; values are held within 0 to 100.
void report(const AiPptExportProgress& callback, int value, const QString& message) {
    if (callback) callback(std::clamp(value, 0, 100), message);
}

}  // namespace

// The sentence promises that the destination was not written, so export_ai_pptx calls this only
// before the save begins.
void ExportCancellationToken::raise_if_cancelled() const {
    if (cancelled_) throw AiPptExportError(CANCELLED_TEXT);
}

void render_slide(pptx::Slide& slide, const PptSlide& item, const PptTheme& colors, int page, int total) {
    SlideDrawing(slide, item, colors).draw(page, total);
}

// Copies the in-memory shapes into the same ShapeInfo records the reader delivers, so that both
// overloads share one set of rules. Pictures are recognised by their element name, p:pic.
PptxEditability inspect_pptx_editability(const pptx::Presentation& presentation) {
    QList<QList<pptx::ShapeInfo>> slides;
    for (int i = 0; i < presentation.slide_count(); ++i) {
        QList<pptx::ShapeInfo>& shapes = slides.emplace_back();
        for (pptx::Shape& shape : presentation.slide(i).shapes()) {
            pptx::ShapeInfo info;
            info.element = shape.element().name();
            info.name = shape.name();
            const pptx::EmuRect rect = shape.rect();
            info.x = rect.x;
            info.y = rect.y;
            info.cx = rect.cx;
            info.cy = rect.cy;
            info.has_text_frame = shape.has_text_frame();
            if (info.has_text_frame) info.text = shape.text_frame().text();
            info.is_picture = info.element == u"p:pic";
            shapes << info;
        }
    }
    return inspect_shapes(slides, presentation.slide_width(), presentation.slide_height());
}

PptxEditability inspect_pptx_editability(const pptx::PptxReader& presentation) {
    QList<QList<pptx::ShapeInfo>> slides;
    for (int i = 0; i < presentation.slide_count(); ++i) slides << presentation.slide(i).shapes;
    return inspect_shapes(slides, presentation.slide_width(), presentation.slide_height());
}

AiPptExportResult export_ai_pptx(const PptProject& project, const QString& destination,
                                 const AiPptExportProgress& progress_callback,
                                 std::shared_ptr<ExportCancellationToken> cancellation_token) {
    // A caller without a token gets a private one that nobody can cancel, which spares the steps
    // below a null check.
    const std::shared_ptr<ExportCancellationToken> token =
        cancellation_token ? std::move(cancellation_token) : std::make_shared<ExportCancellationToken>();

    token->raise_if_cancelled();
    report(progress_callback, 2, QStringLiteral("正在校验项目…"));
    // Validation rewrites order numbers and slot aliases: the caller's project stays as it was.
    PptProject checked = project;
    try {
        checked.validate();
    } catch (const PptError& e) {
        throw AiPptExportError(QStringLiteral("项目无法导出：") + e.message(), ErrorKind::Validation);
    }
    if (checked.slides.isEmpty()) throw AiPptExportError(QStringLiteral("项目尚未生成幻灯片。"), ErrorKind::Validation);

    AiPptExportResult result;
    // Images are inspected before anything is drawn. While drawing, an unreadable picture would
    // quietly become a placeholder; here it stops the export and names the page. An empty slot is
    // only counted. Slots that the layout will not draw are inspected too.
    for (qsizetype i = 0; i < checked.slides.size(); ++i) {
        for (const ImageSlot& slot : checked.slides.at(i).image_slots) {
            if (slot.source_path.isEmpty()) {
                ++result.empty_image_slot_count;
                continue;
            }
            try {
                const ImageInspection inspection = inspect_image(slot.source_path);
                // One short side is enough: 1600 × 480 is counted, 900 × 500 is not. The count is
                // a notice in the result and does not stop the export.
                if (inspection.width < LOW_RESOLUTION_WIDTH || inspection.height < LOW_RESOLUTION_HEIGHT)
                    ++result.low_resolution_warning_count;
            } catch (const PptError& e) {
                throw AiPptExportError(QStringLiteral("第 %1 页图片无效，已停止导出：%2").arg(i + 1).arg(e.message()),
                                       ErrorKind::Validation);
            }
        }
    }

    PptTheme colors;
    try {
        colors = theme(checked.theme_id);
    } catch (const PptError& e) {
        throw AiPptExportError(QStringLiteral("项目无法导出：") + e.message(), ErrorKind::Validation);
    }
    pptx::Presentation presentation;
    // Must match the page size the zones are laid out for, as the overflow check later reads its
    // limits from the presentation.
    presentation.set_slide_size(SLIDE_WIDTH_EMU, SLIDE_HEIGHT_EMU);
    presentation.core_properties().title = checked.title;
    const int total = static_cast<int>(checked.slides.size());
    for (int index = 1; index <= total; ++index) {
        token->raise_if_cancelled();
        render_slide(presentation.add_slide(), checked.slides.at(index - 1), colors, index, total);
        // Rendering fills the range from 8 to 76 in whole numbers: three slides report 30, 53 and
        // 76, which stays below the 82 of the next step.
        report(progress_callback, 8 + index * 68 / total, QStringLiteral("正在渲染第 %1/%2 页…").arg(index).arg(total));
    }

    token->raise_if_cancelled();
    // Catches overflow while everything is still in memory, before any file is written. The
    // message names at most the first four shapes.
    const PptxEditability drawn = inspect_pptx_editability(presentation);
    if (!drawn.overflow_warnings.isEmpty()) {
        throw AiPptExportError(QStringLiteral("PPTX 存在页面溢出：") +
                               drawn.overflow_warnings.mid(0, 4).join(QStringLiteral("；")));
    }
    report(progress_callback, 82, QStringLiteral("正在检查对象边界…"));
    // The last point at which a cancellation takes effect; once the save has begun it runs to its
    // end or fails.
    token->raise_if_cancelled();
    report(progress_callback, 90, QStringLiteral("正在安全写入 PPTX…"));

    // The written file is reopened and counted before it replaces the destination, so that a file
    // failing the check never costs the user the one it would have replaced.
    PptxEditability reopened;
    const PptxFileVerification saved = save_presentation_atomic(
        presentation, destination, [&](const QString& temporary_path, const PptxFileVerification&) {
            if (_ai_ppt_export_before_check) _ai_ppt_export_before_check(temporary_path);
            try {
                const pptx::PptxReader reader(temporary_path);
                reopened = inspect_pptx_editability(reader);
                // Asks for at least one text shape, at least one shape without text, and the full
                // number of slides. The footer puts both kinds on every page, so a deck that was
                // written whole meets this even when its slides hold little else.
                const bool editable = reopened.text_shape_count >= 1 &&
                                      reopened.shape_count > reopened.text_shape_count && reader.slide_count() == total;
                if (!editable || !reopened.overflow_warnings.isEmpty()) throw AiPptExportError(NOT_EDITABLE_TEXT);
            } catch (const AiPptExportError&) {
                // Passed on unchanged; the handler below would otherwise catch it too if the type
                // derives from std::exception. Other errors from reading the file take the same
                // sentence as a failed check.
                throw;
            } catch (const std::exception&) {
                throw AiPptExportError(NOT_EDITABLE_TEXT);
            }
        });

    // Path, slide count, size and hash come from the save, while the shape counts come from the
    // reopened file and not from the drawing in memory.
    result.path = saved.path;
    result.slide_count = saved.slide_count;
    result.shape_count = reopened.shape_count;
    result.text_shape_count = reopened.text_shape_count;
    result.picture_count = reopened.picture_count;
    result.size_bytes = saved.size_bytes;
    result.sha256 = saved.sha256;
    // Reached only when the save returned, as a failed check throws.
    result.editable = true;
    report(progress_callback, 100, QStringLiteral("导出完成"));
    return result;
}

}  // namespace qimu
