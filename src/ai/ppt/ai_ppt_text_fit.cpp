/*
 * Works out the size, line breaks and box of each body text on a slide, in inches and points.
 * fit_slide_texts picks a helper by the layout's renderer; the helper builds unfitted boxes with
 * text_box and passes them to fit_together, which settles one size and one height for all of them.
 * The growth it returns then stretches the panels behind the texts. text_overflows runs the same
 * fits again and gathers the values that still do not fit, while fitted_line_tops turns a finished
 * fit into line positions. Nothing is kept between calls.
 */
#include "ai/ppt/ai_ppt_text_fit.h"

#include <algorithm>
#include <optional>

#include <QFileInfo>

#include "core/text.h"

namespace qimu {
namespace {

// Stands in for a missing value, so that an empty body still gets a fitted box.
const QString PENDING_VALUE = QStringLiteral("待补充");

// Office suites set the lines of these fonts about 1.45 ems apart; a little room beyond the
// margins keeps their own line grid from pushing the last line out.
constexpr double LINE_EMS = 1.45;
constexpr double TEXT_SLACK_INCHES = 0.06;

// A text box before it is fitted: what it holds and how it is set.
FittedText text_box(const QString& name, const Zone& box, const QStringList& values, double points, bool bullets) {
    FittedText text;
    text.name = name;
    text.box = box;
    text.values = values;
    text.size_points = points;
    text.bullets = bullets;
    // Set before any fitting, because both the wrapping and frame_of depend on the margin.
    if (bullets) text.margin = BULLET_MARGIN_INCHES;
    return text;
}

// Gives one list of lines per value, in the order of the values. Plain texts are wrapped to the
// width inside their margins, while the bullet wrapper is given the full box width. `hung` reports
// a closing mark that hangs past the box; fit_together resets it for each size it tries.
QList<QStringList> wrap_values(const FittedText& text, bool numbered, double points, const QString& family,
                               bool* hung) {
    if (text.bullets) return wrap_slide_bullets(text.values, numbered, points, text.box.width, family, hung);
    QList<QStringList> lines;
    for (const QString& value : text.values)
        lines << wrap_slide_text(value, points, text.box.width - 2 * text.margin, family, false, hung);
    return lines;
}

// The height a text's lines take, in inches, and the bottom of each value's last line.
double lines_height(const FittedText& text, const QList<QStringList>& lines, double points,
                    QList<double>* bottoms = nullptr) {
    // At 72 points to the inch, an 18 pt bullet line takes 18 * 1.45 * 1.1 / 72 = 0.399 in, and a
    // plain one 0.363 in.
    const double pitch = points * LINE_EMS * (text.bullets ? BULLET_LINE_SPACING : 1.0) / 72.0;
    const double gap = text.bullets ? BULLET_SPACE_AFTER_POINTS / 72.0 : 0.0;
    double height = 0;
    for (qsizetype k = 0; k < lines.size(); ++k) {
        // The gap goes between values only, so a bottom never includes the space after its own
        // value. Two one-line bullets at 18 pt end at 0.399 and 0.936 in.
        if (k > 0) height += gap;
        height += lines.at(k).size() * pitch;
        if (bottoms) *bottoms << height;
    }
    return height;
}

// The part of a box's height that its lines may not use: both margins and the slack. Taking it
// from a height gives the room for lines; adding it to the lines' height gives the box.
double frame_of(const FittedText& text) { return 2 * text.margin + TEXT_SLACK_INCHES; }

// Fits texts that share one size and one box height: their boxes keep their height where the
// lines fit it at the usual size, grow up to `tallest` where that holds them, and their lines get
// smaller down to the floor where it does not. Gives how much taller the boxes became.
double fit_together(QList<FittedText*> texts, double tallest, const QString& family, bool numbered = false) {
    // The usual height, the starting size and the margins are all read from the first text, so a
    // caller must build its texts alike. An empty list has no first text and no growth.
    if (texts.isEmpty()) return 0;
    const double usual = texts.first()->box.height;
    // A limit that lies above the usual bottom edge must not shrink the box.
    tallest = std::max(usual, tallest);
    const double start = texts.first()->size_points;
    const double room = tallest - frame_of(*texts.first());
    double needed = 0;
    QList<QList<QStringList>> set;
    double points = start;
    // A row whose closing mark hangs past the box is set whole only where an office suite's own
    // measure fits it: a smaller size that needs no hanging is taken where there is one, else the
    // largest size that fits with one.
    struct Hanging {
        double points, needed;
        QList<QList<QStringList>> set;
    };
    std::optional<Hanging> hanging;
    // Goes down one point at a time: from 17 pt it tries 17, 16 and so on to 12. Each pass wraps
    // everything afresh, so on leaving the loop the size, the lines and the needed height belong
    // together.
    for (;; --points) {
        set.clear();
        needed = 0;
        bool hung = false;
        for (const FittedText* text : texts) {
            set << wrap_values(*text, numbered, points, family, &hung);
            // The text with the most lines decides for the whole group.
            needed = std::max(needed, lines_height(*text, set.last(), points));
        }
        if (needed <= room && !hung) break;
        // Keeps only the first, and so largest, size that fits with a hanging mark, and goes on
        // looking. If 18 and 17 pt fit with one and 16 pt fits without, 16 wins; if no size down
        // to the floor fits without, 18 is restored.
        if (needed <= room && !hanging) hanging = Hanging{points, needed, set};
        // The next step would pass the floor. Without a remembered size the text stays at the
        // smallest size tried with all its lines, and the check below marks what runs out.
        if (points - 1 < BODY_TEXT_MIN_POINTS) {
            if (hanging) {
                points = hanging->points;
                needed = hanging->needed;
                set = hanging->set;
            }
            break;
        }
    }
    // Grows only as far as the lines need: with a usual height of 2.2 and a limit of 2.77, lines
    // and frame of 2.5 give 2.5, and 3.0 gives 2.77.
    const double height = std::clamp(needed + frame_of(*texts.first()), usual, tallest);
    for (qsizetype i = 0; i < texts.size(); ++i) {
        FittedText& text = *texts[i];
        text.size_points = points;
        text.lines = set.at(i);
        text.box.height = height;
        QList<double> bottoms;
        lines_height(text, text.lines, points, &bottoms);
        for (qsizetype k = 0; k < bottoms.size(); ++k) {
            // Each text is checked on its own, so a short column is not marked because its
            // neighbour overflows. The tiny tolerance absorbs the rounding left from adding the
            // frame to the height and taking it off again.
            if (bottoms.at(k) > height - frame_of(text) + 1e-9) text.outside << k;
        }
    }
    return height - usual;
}

// The limit is a position on the slide, while fit_together wants a height, so the box's top is
// taken off.
double fit_alone(FittedText& text, double bottom_limit, const QString& family, bool numbered = false) {
    return fit_together({&text}, bottom_limit - text.box.top, family, numbered);
}

Zone first_body_zone(const LayoutDefinition& layout) {
    return layout.body_zones.isEmpty() ? Zone{} : layout.body_zones.first();
}

// Replaces only an empty list; blank strings in a list are left alone.
QStringList or_pending(QStringList values) {
    if (values.isEmpty()) values = {PENDING_VALUE};
    return values;
}

// Text of nothing but white space counts as empty.
bool filled(const QString& text) { return !python_strip(text).isEmpty(); }

// A section or closing slide's one line: its subtitle, else its emphasis.
QString lead_of(const PptSlide& slide) { return filled(slide.subtitle) ? slide.subtitle : slide.emphasis; }

void fit_cover(SlideTextFit& fit, const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout) {
    const QString lead = slide.subtitle.isEmpty() ? slide.section : slide.subtitle;
    FittedText subtitle =
        text_box(QStringLiteral("封面副标题"), first_body_zone(layout), {lead}, COVER_SUBTITLE_POINTS, false);
    const Zone emphasis_zone{0.9, 5.75, 8.8, 0.55};
    const bool emphasis = !slide.emphasis.isEmpty();
    // With an emphasis line below, the subtitle must stop at 5.65, a tenth of an inch above it;
    // without one it may run to the common limit.
    fit_alone(subtitle, emphasis ? emphasis_zone.top - 0.1 : TEXT_BOTTOM_LIMIT_INCHES, theme.font_body);
    fit.texts << subtitle;
    if (!emphasis) return;
    FittedText line =
        text_box(QStringLiteral("封面说明"), emphasis_zone, {slide.emphasis}, COVER_EMPHASIS_POINTS, false);
    line.muted = true;
    // Starts at 5.75 with a height of 0.55 and may grow to 1.2 before it reaches the limit of
    // 6.95.
    fit_alone(line, TEXT_BOTTOM_LIMIT_INCHES, theme.font_body);
    fit.texts << line;
}

void fit_lead(SlideTextFit& fit, const QString& name, const PptSlide& slide, const PptTheme& theme,
              const LayoutDefinition& layout) {
    FittedText lead = text_box(name, first_body_zone(layout), {lead_of(slide)}, LEAD_TEXT_POINTS, false);
    fit_alone(lead, TEXT_BOTTOM_LIMIT_INCHES, theme.font_body);
    fit.texts << lead;
}

void fit_content(SlideTextFit& fit, const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout) {
    Zone panel = first_body_zone(layout);
    // The starting size is the theme's body size but at least 16 pt; fitting may still take it
    // lower.
    FittedText bullets = text_box(QStringLiteral("正文要点"), content_bullet_box(panel),
                                  or_pending(slide_shown_values(slide, layout)), std::max(16, theme.body_size), true);
    // The distance from the bullets' bottom to the panel's. It must be taken before the fit
    // changes the box's height; holding the text back by it lets the panel itself end at the
    // limit.
    const double inset = panel.top + panel.height - (bullets.box.top + bullets.box.height);
    panel.height += fit_alone(bullets, TEXT_BOTTOM_LIMIT_INCHES - inset, theme.font_body);
    fit.panels << panel;
    fit.texts << bullets;
}

void fit_columns(SlideTextFit& fit, const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout,
                 bool comparison) {
    const QStringList values = slide_body_values(slide);
    // The first column takes the odd value: five values split into three and two. With one value
    // the second column shows the placeholder, and with none both do.
    const qsizetype split = std::max<qsizetype>(1, (values.size() + 1) / 2);
    const QList<QStringList> groups = {values.mid(0, split), values.mid(split)};
    QList<FittedText> columns;
    for (qsizetype i = 0; i < 2 && i < layout.body_zones.size(); ++i) {
        columns << text_box(QStringLiteral("分栏正文_%1").arg(i + 1),
                            column_bullet_box(layout.body_zones.at(i), comparison), or_pending(groups.at(i)),
                            COLUMN_TEXT_POINTS, true);
    }
    if (columns.isEmpty()) return;
    const Zone& first = layout.body_zones.first();
    // Measured on the first column and used for both, since the two share one height.
    const double inset = first.top + first.height - (columns.first().box.top + columns.first().box.height);
    QList<FittedText*> shared;
    // fit_together changes the columns through these pointers, so they are taken once the list is
    // complete; appending afterwards could move the elements.
    for (FittedText& column : columns) shared << &column;
    const double growth =
        fit_together(shared, TEXT_BOTTOM_LIMIT_INCHES - inset - columns.first().box.top, theme.font_body);
    for (qsizetype i = 0; i < columns.size(); ++i) {
        Zone panel = layout.body_zones.at(i);
        // Both panels grow by the same amount, which keeps their bottoms level with their texts.
        panel.height += growth;
        fit.panels << panel;
    }
    fit.texts << columns;
}

void fit_image_text(SlideTextFit& fit, const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout) {
    FittedText bullets = text_box(QStringLiteral("图文正文"), first_body_zone(layout),
                                  or_pending(slide_shown_values(slide, layout)), IMAGE_TEXT_POINTS, true);
    fit_alone(bullets, TEXT_BOTTOM_LIMIT_INCHES, theme.font_body);
    fit.texts << bullets;
}

void fit_matrix(SlideTextFit& fit, const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout) {
    // Pads with placeholders and cuts to exactly four: two values give two filled cells and two
    // placeholders, and a fifth value is left out.
    const QStringList values = (slide_body_values(slide) + QStringList(4, PENDING_VALUE)).mid(0, 4);
    const Zone z = first_body_zone(layout);
    const double width = (z.width - MATRIX_GAP_INCHES) / 2;
    const double height = (z.height - MATRIX_GAP_INCHES) / 2;
    QList<FittedText> cells;
    for (int i = 0; i < 4; ++i) {
        // Cells run row by row: i % 2 picks the column and i / 2 the row.
        const double x = z.left + (i % 2) * (width + MATRIX_GAP_INCHES);
        FittedText cell = text_box(QStringLiteral("矩阵文字_%1").arg(i + 1),
                                   {x + 0.18, z.top + 0.15, matrix_text_box_width(z), height - 0.3}, {values.at(i)},
                                   MATRIX_TEXT_POINTS, false);
        cell.center_across = true;
        cell.middle = true;
        cells << cell;
    }
    // The two rows of cells share the room the zone has below it.
    const double room = z.height + TEXT_BOTTOM_LIMIT_INCHES - (z.top + z.height);
    QList<FittedText*> shared;
    for (FittedText& cell : cells) shared << &cell;
    // Each row gets half of the room left after the gap, less the 0.15 in kept above and below the
    // text in its cell.
    const double growth = fit_together(shared, (room - MATRIX_GAP_INCHES) / 2 - 0.3, theme.font_body);
    for (int i = 0; i < 4; ++i) {
        // Growth in the upper row pushes the lower one down, so the text boxes of the lower cells
        // must be moved after the fit, which changes only their height. The upper row stays at the
        // zone's top.
        const double top = z.top + (i / 2) * (height + growth + MATRIX_GAP_INCHES);
        fit.panels << Zone{z.left + (i % 2) * (width + MATRIX_GAP_INCHES), top, width, height + growth};
        cells[i].box.top = top + 0.15;
    }
    fit.texts << cells;
}

void fit_cards(SlideTextFit& fit, const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout) {
    const QStringList values = or_pending(slide_shown_values(slide, layout));
    const qsizetype count = values.size();
    const Zone z = first_body_zone(layout);
    const double width = card_width(z, count);
    constexpr double card_height = 3.75;
    constexpr double text_offset = 1.0;  // below the card's number
    constexpr double text_height = 2.2;  // ending 0.55 in above the card's bottom
    constexpr double lower_card = 0.18;  // every other card sits lower
    QList<FittedText> texts;
    for (qsizetype i = 0; i < count; ++i) {
        const double x = z.left + i * (width + CARD_GAP_INCHES);
        // Cards with an odd index hang 0.18 in lower, which staggers the row.
        const double y = z.top + 0.45 + (i % 2 == 1 ? lower_card : 0.0);
        FittedText text = text_box(QStringLiteral("核心要点文字_%1").arg(i + 1),
                                   {x + 0.18, y + text_offset, card_text_box_width(z, count), text_height},
                                   {values.at(i)}, CARD_TEXT_POINTS, false);
        text.middle = true;
        texts << text;
    }
    // All cards grow alike, so the lowest one sets the limit. With the zone's top at 2.0 it starts
    // at 2.63, its text may be 6.95 - 2.63 - 1.55 = 2.77 high, and the card then ends exactly at
    // 6.95.
    const double lowest_top = z.top + 0.45 + (count > 1 ? lower_card : 0.0);
    const double tallest = TEXT_BOTTOM_LIMIT_INCHES - lowest_top - (card_height - text_height);
    QList<FittedText*> shared;
    for (FittedText& text : texts) shared << &text;
    const double growth = fit_together(shared, tallest, theme.font_body);
    for (qsizetype i = 0; i < count; ++i) {
        const Zone& text = texts.at(i).box;
        // Steps back from the text box to its card by undoing the offsets used above, which keeps
        // the stagger.
        fit.panels << Zone{text.left - 0.18, text.top - text_offset, width, card_height + growth};
    }
    fit.texts << texts;
}

}  // namespace

SlideTextFit fit_slide_texts(const PptSlide& slide, const PptTheme& theme, const LayoutDefinition& layout) {
    SlideTextFit fit;
    const QString& kind = layout.renderer;
    if (kind == u"cover") {
        fit_cover(fit, slide, theme, layout);
    } else if (kind == u"agenda") {
        FittedText items = text_box(QStringLiteral("目录条目"), first_body_zone(layout),
                                    or_pending(slide_body_values(slide)), AGENDA_TEXT_POINTS, true);
        // The agenda is the one fit that asks for numbered wrapping.
        fit_alone(items, TEXT_BOTTOM_LIMIT_INCHES, theme.font_body, true);
        fit.texts << items;
    } else if (kind == u"section") {
        fit_lead(fit, QStringLiteral("章节说明"), slide, theme, layout);
    } else if (kind == u"closing") {
        fit_lead(fit, QStringLiteral("结束页说明"), slide, theme, layout);
    } else if (kind == u"two_column" || kind == u"comparison") {
        fit_columns(fit, slide, theme, layout, kind == u"comparison");
    } else if (kind == u"image_text" || kind == u"text_image") {
        fit_image_text(fit, slide, theme, layout);
    } else if (kind == u"matrix") {
        fit_matrix(fit, slide, theme, layout);
    } else if (kind == u"key_points") {
        fit_cards(fit, slide, theme, layout);
    } else if (kind != u"process" && kind != u"timeline") {
        // Any renderer without a branch above is treated as a single bullet panel, so a new kind
        // lands here until it gets its own.
        fit_content(fit, slide, theme, layout);
    }
    return fit;
}

QString picture_placeholder_label(const ImageSlot* slot) {
    if (!slot) return QStringLiteral("可替换图片占位");
    return slot->caption.isEmpty() ? slot->purpose : slot->caption;
}

FittedText fit_picture_label(const QString& label, const PptTheme& theme, const Zone& frame) {
    FittedText text = text_box(QStringLiteral("图片说明_1"), frame, {label}, IMAGE_LABEL_POINTS, false);
    // These settings replace the defaults of text_box. The margin has to be in place before the
    // fit, which wraps to the width it leaves.
    text.margin = IMAGE_LABEL_MARGIN_INCHES;
    text.center_across = true;
    text.middle = true;
    text.muted = true;
    // The frame is the picture's: it never grows.
    fit_alone(text, frame.top + frame.height, theme.font_body);
    return text;
}

QList<TextOverflow> text_overflows(const PptSlide& slide, const PptTheme& theme) {
    const LayoutDefinition& definition = layout(slide.layout_type);
    QList<TextOverflow> outside;
    // Follows a fixed order: the title, the body texts, the label of an empty frame, then steps or
    // nodes.
    if (fit_slide_title(slide.title, theme, definition).too_long)
        outside << TextOverflow{{}, 0, python_strip(slide.title)};
    QList<FittedText> texts = fit_slide_texts(slide, theme, definition).texts;
    if (!definition.image_zones.isEmpty()) {
        // The frame of a picture that cannot be placed shows its label instead.
        const ImageSlot* slot = slide.image_slots.isEmpty() ? nullptr : &slide.image_slots.first();
        // Looks at the disk on each call, so the result can change when a picture file appears or
        // goes, with the slide itself unchanged.
        if (!slot || !QFileInfo(slot->source_path).isFile())
            texts << fit_picture_label(picture_placeholder_label(slot), theme, definition.image_zones.first());
    }
    for (const FittedText& text : texts) {
        for (const qsizetype k : text.outside) outside << TextOverflow{{}, 0, python_strip(text.values.at(k))};
    }
    // Steps and nodes have fits of their own.
    if (definition.renderer == u"process") {
        // fit_slide_texts returned no texts for these two renderers, so no step or node is counted
        // twice.
        const ProcessStepsFit fit = fit_process_steps(slide, theme, definition);
        for (const qsizetype k : fit.too_long)
            outside << TextOverflow{TextOverflow::Kind::ProcessStep, k, python_strip(fit.values.at(k))};
    } else if (definition.renderer == u"timeline") {
        const TimelineStepsFit fit = fit_timeline_steps(slide, theme, definition);
        for (const qsizetype k : fit.too_long)
            outside << TextOverflow{TextOverflow::Kind::TimelineNode, k, python_strip(fit.values.at(k))};
    }
    return outside;
}

// For steps and nodes only: an overflow of kind Text would be worded as a process step. The stored
// index starts at 0 and the message at 1. Length is counted in code points, so a character outside
// the basic plane counts once.
QString long_step_message(const TextOverflow& overflow) {
    const qsizetype length = code_point_length(overflow.value);
    if (overflow.kind == TextOverflow::Kind::TimelineNode)
        return QStringLiteral("第 %1 个时间节点文字过长（%2 字），时间轴内放不下").arg(overflow.index + 1).arg(length);
    return QStringLiteral("第 %1 步文字过长（%2 字），流程框内放不下").arg(overflow.index + 1).arg(length);
}

// A long title, one long bullet and a long second step give two entries: the message for step 2,
// then a count of 2 texts.
QStringList text_overflow_warnings(const QList<TextOverflow>& overflows) {
    QStringList warnings;
    qsizetype texts = 0;
    for (const TextOverflow& overflow : overflows) {
        if (overflow.kind == TextOverflow::Kind::Text)
            ++texts;
        else
            warnings << long_step_message(overflow);
    }
    if (texts > 0) warnings << QStringLiteral("%1 项文字缩到最小字号仍超出文本框").arg(texts);
    return warnings;
}

double fitted_line_pitch_inches(const FittedText& text) {
    // Has to stay the same formula as in lines_height, or the lines would be drawn at another
    // pitch than they were fitted at.
    return text.size_points * LINE_EMS * (text.bullets ? BULLET_LINE_SPACING : 1.0) / 72.0;
}

// Returns one flat list over all values, in reading order, so a caller has to walk the nested
// lines in the same order.
QList<double> fitted_line_tops(const FittedText& text) {
    const double pitch = fitted_line_pitch_inches(text);
    const double gap = text.bullets ? BULLET_SPACE_AFTER_POINTS / 72.0 : 0.0;
    const double total = lines_height(text, text.lines, text.size_points);
    double y = text.margin;
    // Half of the spare height goes above the text: 2.0 in between the margins and 1.2 in of lines
    // start 0.4 in below the margin. For lines that overflow, the spare height is negative and
    // they run out equally at top and bottom.
    if (text.middle) y += (text.box.height - 2 * text.margin - total) / 2;
    QList<double> tops;
    for (qsizetype k = 0; k < text.lines.size(); ++k) {
        // Adds the gap just where lines_height does, so the last line ends at the height the fit
        // worked with.
        if (k > 0) y += gap;
        for (qsizetype i = 0; i < text.lines.at(k).size(); ++i) {
            tops << y;
            y += pitch;
        }
    }
    return tops;
}

QList<std::pair<QString, QString>> undrawn_fields(const PptSlide& slide) {
    const QString& kind = layout(slide.layout_type).renderer;
    QList<std::pair<QString, QString>> fields;
    const QString subtitle = QStringLiteral("副标题");
    const QString emphasis = QStringLiteral("强调语句");
    if (kind == u"cover") return fields;
    if (kind == u"section" || kind == u"closing") {
        // Mirrors lead_of, which draws the emphasis only when the subtitle is blank; the two must
        // change together.
        if (filled(slide.subtitle) && filled(slide.emphasis)) fields << std::pair{emphasis, slide.emphasis};
        return fields;
    }
    // A layout with a body shows the subtitle only in place of an empty one.
    const bool body = filled(slide.body) || std::any_of(slide.bullets.begin(), slide.bullets.end(), filled);
    if (filled(slide.subtitle) && body) fields << std::pair{subtitle, slide.subtitle};
    if (filled(slide.emphasis)) fields << std::pair{emphasis, slide.emphasis};
    return fields;
}

}  // namespace qimu
