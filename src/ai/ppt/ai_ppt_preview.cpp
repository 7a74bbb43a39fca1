#include "ai/ppt/ai_ppt_preview.h"

#include <algorithm>
#include <cmath>

#include <QCache>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include "ai/ppt/ai_ppt_assets.h"
#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_quality.h"
#include "ai/ppt/ai_ppt_text_fit.h"
#include "core/image_codec.h"
#include "core/text.h"

namespace qimu {
namespace {

// One paint: the target, the theme and where pictures come from.
struct Canvas {
    QPainter& p;
    QRectF t;
    const PptTheme& theme;
    SlideImageLoading loading;

    QColor color(const QString& text) const { return slide_color(text, Qt::black); }
    double px(double inches_x) const { return inches_x / CANVAS_WIDTH * t.width(); }
    double py(double inches_y) const { return inches_y / CANVAS_HEIGHT * t.height(); }
    QRectF zone(const Zone& z) const { return zone(z.left, z.top, z.width, z.height); }
    QRectF zone(double left, double top, double width, double height) const {
        return {t.left() + px(left), t.top() + py(top), px(width), py(height)};
    }
    // The export's size at the page's own scale (a 540-pixel-high page is 72 pixels to the inch).
    QFont font(double points, bool title = false, bool bold = false) const {
        QFont f(title ? theme.font_title : theme.font_body);
        f.setPixelSize(std::max(5, static_cast<int>(std::floor(points * t.height() / 540.0))));
        f.setBold(bold);
        return f;
    }
    void text(const QRectF& rect, const QString& value, const QFont& f, const QColor& c, Qt::Alignment align) const {
        p.setFont(f);
        p.setPen(c);
        p.drawText(rect, static_cast<int>(align) | Qt::TextWordWrap, value);
    }
    // A rounded box; `radius` in inches, `width` in points of a 540-pixel-high page.
    void box(const QRectF& rect, const QColor& fill, std::optional<QColor> outline = std::nullopt, double width = 0.8,
             double radius = 0.08, bool filled = true) const {
        QPen pen(outline.value_or(fill));
        pen.setWidthF(std::max(0.5, width * t.height() / 540.0));
        p.setPen(pen);
        p.setBrush(filled ? QBrush(fill) : Qt::NoBrush);
        const double r = std::max(1.5, radius / CANVAS_HEIGHT * t.height());
        p.drawRoundedRect(rect, r, r);
    }
    void square(const QRectF& rect, const QColor& fill) const { box(rect, fill, std::nullopt, 0.8, 0.0); }
};

QString two_digits(qint64 number) { return QStringLiteral("%1").arg(number, 2, 10, QChar(u'0')); }

// A text in the export's box, at its size and in its lines. Bullets are set line by line at the
// export's line spacing and paragraph gaps; a text too long for its box shows all its lines,
// running over the box as they do in the exported file, rather than losing its last ones unseen.
void draw_fitted(const Canvas& c, const FittedText& text) {
    c.p.setFont(c.font(text.size_points));
    c.p.setPen(c.color(text.muted ? c.theme.muted_color : c.theme.body_color));
    const QRectF box = c.zone(text.box);
    const double dx = c.px(text.margin);
    if (text.bullets) {
        const QList<double> tops = fitted_line_tops(text);
        const double pitch = c.py(fitted_line_pitch_inches(text));
        qsizetype row = 0;
        for (const QStringList& paragraph : text.lines) {
            for (const QString& line : paragraph) {
                const QRectF place(box.left() + dx, box.top() + c.py(tops.at(row++)), box.width() - 2 * dx, pitch);
                c.p.drawText(place, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, line);
            }
        }
        return;
    }
    QStringList lines;
    for (const QStringList& paragraph : text.lines) lines += paragraph;
    const double dy = c.py(text.margin);
    const Qt::Alignment align =
        (text.center_across ? Qt::AlignHCenter : Qt::AlignLeft) | (text.middle ? Qt::AlignVCenter : Qt::AlignTop);
    c.p.drawText(box.adjusted(dx, dy, -dx, -dy), static_cast<int>(align) | Qt::TextDontClip, lines.join(u'\n'));
}

void draw_texts(const Canvas& c, const SlideTextFit& fit) {
    for (const FittedText& text : fit.texts) draw_fitted(c, text);
}

// The title as the export sets it: the same box, size and lines, its text at the page's own scale
// so that each line fits here as it fits there.
void draw_title(const Canvas& c, const LayoutDefinition& definition, const PptSlide& slide) {
    const SlideTitleFit fit = fit_slide_title(slide.title, c.theme, definition);
    QFont font(c.theme.font_title);
    font.setPixelSize(std::max(5, static_cast<int>(std::floor(fit.size_points * c.t.height() / 540.0))));
    font.setBold(true);
    const double inset = c.py(TITLE_MARGIN_INCHES);
    c.p.setFont(font);
    c.p.setPen(slide_color(slide.accent_color, c.color(c.theme.title_color)));
    c.p.drawText(c.zone(fit.box).adjusted(inset, inset, -inset, -inset), Qt::AlignLeft | Qt::AlignVCenter,
                 fit.lines.join(u'\n'));
}

QImage decode_for_frame(const QString& path, QSize box, bool cover_crop, QSize* source_size) {
    const ImageInfo info = probe_image(path);
    *source_size = info.size;
    if (!cover_crop) return decode_image(path, box);
    const double scale = std::max(double(box.width()) / info.size.width(), double(box.height()) / info.size.height());
    const QSize cover(std::max(1, int(std::ceil(info.size.width() * scale))),
                      std::max(1, int(std::ceil(info.size.height() * scale))));
    return decode_image(path, cover);
}

void image_frame(const Canvas& c, const Zone& zone, const ImageSlot* slot) {
    const QRectF frame = c.zone(zone);
    c.box(frame, c.color(c.theme.surface), c.color(c.theme.secondary_accent), 1.1, 0.08);
    QImage image;
    QSize source_size;
    bool pending = false;
    if (slot && !slot->source_path.isEmpty() && QFileInfo(slot->source_path).isFile()) {
        const bool cover = slot->crop_mode == u"cover" || slot->crop_mode == u"focal_cover";
        const QSize box(std::max(1, int(frame.width())), std::max(1, int(frame.height())));
        try {
            switch (c.loading) {
                case SlideImageLoading::Pooled: {
                    const qreal ratio = c.p.device() ? c.p.device()->devicePixelRatioF() : 1.0;
                    const SlideImageCache::Picture picture =
                        SlideImageCache::instance().lookup(slot->source_path, box, cover, ratio);
                    pending = picture.state == SlideImageCache::Picture::State::Pending;
                    image = picture.image;
                    source_size = picture.source_size;
                    break;
                }
                case SlideImageLoading::FullSize:
                    image = decode_image(slot->source_path);
                    source_size = image.size();
                    break;
                case SlideImageLoading::Direct:
                    image = decode_for_frame(slot->source_path, box, cover, &source_size);
                    break;
            }
        } catch (const std::exception&) {
            image = QImage();
        }
        if (pending) return;
        if (!image.isNull() && source_size.isValid()) {
            const double sx = double(image.width()) / source_size.width();
            const double sy = double(image.height()) / source_size.height();
            c.p.setRenderHint(QPainter::SmoothPixmapTransform);
            if (cover) {
                const bool focal = slot->crop_mode == u"focal_cover";
                const auto [left, top, right, bottom] =
                    cover_crop_fractions(source_size.width(), source_size.height(), frame.width(), frame.height(),
                                         focal ? slot->focal_x : 0.5, focal ? slot->focal_y : 0.5);
                const QRectF source(source_size.width() * left * sx, source_size.height() * top * sy,
                                    source_size.width() * (1 - left - right) * sx,
                                    source_size.height() * (1 - top - bottom) * sy);
                c.p.drawImage(frame, image, source);
            } else {
                const QSizeF fitted = QSizeF(source_size).scaled(QSizeF(box), Qt::KeepAspectRatio);
                QRectF placed(QPointF(), fitted);
                placed.moveCenter(frame.center());
                c.p.drawImage(placed, image, QRectF(image.rect()));
            }
            return;
        }
    }
    const QString label = picture_placeholder_label(slot);
    draw_fitted(c, fit_picture_label(label, c.theme, zone));
}

void columns(const Canvas& c, const SlideTextFit& fit, bool comparison) {
    for (qsizetype i = 0; i < fit.panels.size() && i < fit.texts.size(); ++i) {
        const QRectF zone = c.zone(fit.panels.at(i));
        c.box(zone, c.color(i == 0 ? c.theme.surface : c.theme.background),
              c.color(comparison ? c.theme.accent : c.theme.secondary_accent), 0.8, c.theme.radius);
        if (comparison) {
            c.text(c.zone(comparison_label_box(fit.panels.at(i))),
                   i == 0 ? QStringLiteral("方案 A") : QStringLiteral("方案 B"),
                   c.font(COMPARISON_LABEL_POINTS, true, true), c.color(c.theme.accent),
                   Qt::AlignLeft | Qt::AlignVCenter);
        }
        draw_fitted(c, fit.texts.at(i));
    }
}

// The line joining the steps, in inches on the page.
void step_connector(const Canvas& c, double from, double to, double at) {
    QPen line(c.color(c.theme.secondary_accent));
    line.setWidthF(std::max(1.0, c.t.height() / 260.0));
    c.p.setPen(line);
    const double y = c.t.top() + c.py(at);
    c.p.drawLine(QPointF(c.t.left() + c.px(from), y), QPointF(c.t.left() + c.px(to), y));
}

// The export's dots, boxes, size and lines. A step too long for its box shows all its lines,
// running over the box as they do in the exported file, rather than losing its last ones unseen.
void timeline_steps(const Canvas& c, const LayoutDefinition& definition, const PptSlide& slide) {
    const TimelineStepsFit fit = fit_timeline_steps(slide, c.theme, definition);
    if (fit.values.size() > 1) step_connector(c, fit.connector_left, fit.connector_right, fit.connector_y);
    const double margin = c.px(BODY_TEXT_MARGIN_INCHES);
    for (qsizetype k = 0; k < fit.values.size(); ++k) {
        c.p.setPen(Qt::NoPen);
        c.p.setBrush(c.color(c.theme.accent));
        c.p.drawEllipse(c.zone(fit.nodes.at(k)));
        c.p.setFont(c.font(fit.size_points));
        c.p.setPen(c.color(c.theme.body_color));
        c.p.drawText(c.zone(fit.text_boxes.at(k)).adjusted(margin, margin, -margin, -margin),
                     Qt::AlignCenter | Qt::TextDontClip, fit.lines.at(k).join(u'\n'));
    }
}

// The export's boxes, size and lines. A step too long for its box shows all its lines, running
// over the box as they do in the exported file, rather than losing its last ones unseen.
void process_steps(const Canvas& c, const LayoutDefinition& definition, const PptSlide& slide) {
    const ProcessStepsFit fit = fit_process_steps(slide, c.theme, definition);
    if (fit.values.size() > 1) step_connector(c, fit.connector_left, fit.connector_right, fit.connector_y);
    const double margin = c.px(BODY_TEXT_MARGIN_INCHES);
    for (qsizetype k = 0; k < fit.values.size(); ++k) {
        c.box(c.zone(fit.boxes.at(k)), c.color(c.theme.surface), c.color(c.theme.accent), 0.8, c.theme.radius);
        c.p.setFont(c.font(fit.size_points));
        c.p.setPen(c.color(c.theme.body_color));
        c.p.drawText(c.zone(fit.text_boxes.at(k)).adjusted(margin, margin, -margin, -margin),
                     Qt::AlignCenter | Qt::TextDontClip, fit.lines.at(k).join(u'\n'));
    }
}

void matrix(const Canvas& c, const SlideTextFit& fit) {
    for (qsizetype k = 0; k < fit.panels.size() && k < fit.texts.size(); ++k) {
        c.box(c.zone(fit.panels.at(k)), c.color(c.theme.surface), c.color(c.theme.secondary_accent), 0.8,
              c.theme.radius);
        draw_fitted(c, fit.texts.at(k));
    }
}

void cards(const Canvas& c, const SlideTextFit& fit) {
    for (qsizetype k = 0; k < fit.panels.size() && k < fit.texts.size(); ++k) {
        const Zone card = fit.panels.at(k);
        c.box(c.zone(card), c.color(c.theme.surface), std::nullopt, 0.8, c.theme.radius);
        c.text(c.zone(card.left + 0.18, card.top + 0.22, card.width - 0.36, 0.45), two_digits(k + 1),
               c.font(CARD_NUMBER_POINTS, true, true), c.color(c.theme.accent), Qt::AlignLeft | Qt::AlignTop);
        draw_fitted(c, fit.texts.at(k));
    }
}

void paint_layout(const Canvas& c, const PptSlide& slide) {
    const LayoutDefinition& definition = layout(slide.layout_type);
    const QString& kind = definition.renderer;
    const SlideTextFit fit = fit_slide_texts(slide, c.theme, definition);
    if (kind == u"cover") {
        c.square(c.zone(COVER_ACCENT_ZONE), c.color(c.theme.accent));
        c.square(c.zone(0.85, 1.05, 1.1, 0.08), c.color(c.theme.secondary_accent));
        draw_title(c, definition, slide);
        draw_texts(c, fit);
    } else if (kind == u"agenda") {
        draw_title(c, definition, slide);
        draw_texts(c, fit);
    } else if (kind == u"section") {
        c.square(c.zone(0, 0, 0.28, 7.12), c.color(c.theme.accent));
        draw_title(c, definition, slide);
        draw_texts(c, fit);
    } else if (kind == u"two_column" || kind == u"comparison") {
        draw_title(c, definition, slide);
        columns(c, fit, kind == u"comparison");
    } else if (kind == u"image_text" || kind == u"text_image") {
        draw_title(c, definition, slide);
        const ImageSlot* slot = slide.image_slots.isEmpty() ? nullptr : &slide.image_slots.first();
        if (!definition.image_zones.isEmpty()) image_frame(c, definition.image_zones.first(), slot);
        draw_texts(c, fit);
    } else if (kind == u"timeline") {
        draw_title(c, definition, slide);
        timeline_steps(c, definition, slide);
    } else if (kind == u"process") {
        draw_title(c, definition, slide);
        process_steps(c, definition, slide);
    } else if (kind == u"matrix") {
        draw_title(c, definition, slide);
        matrix(c, fit);
    } else if (kind == u"key_points") {
        draw_title(c, definition, slide);
        cards(c, fit);
    } else if (kind == u"closing") {
        c.box(c.zone(CLOSING_DISC_ZONE), c.color(c.theme.secondary_accent), std::nullopt, 0.8, 1.0);
        draw_title(c, definition, slide);
        draw_texts(c, fit);
    } else {
        draw_title(c, definition, slide);
        if (!fit.panels.isEmpty())
            c.box(c.zone(fit.panels.first()), c.color(c.theme.surface), std::nullopt, 0.8, c.theme.radius);
        draw_texts(c, fit);
    }
}

void theme_decoration(const Canvas& c) {
    const QString& id = c.theme.theme_id;
    if (id == u"dark_tech") {
        QPen pen(c.color(c.theme.surface));
        pen.setWidthF(std::max(0.5, c.t.height() / 900.0));
        c.p.setPen(pen);
        for (int k = 1; k <= 7; ++k) {
            const double x = c.t.left() + c.t.width() * k / 8;
            c.p.drawLine(QPointF(x, c.t.top()), QPointF(x, c.t.bottom()));
        }
        for (int k = 1; k <= 4; ++k) {
            const double y = c.t.top() + c.t.height() * k / 5;
            c.p.drawLine(QPointF(c.t.left(), y), QPointF(c.t.right(), y));
        }
        c.square(c.zone(TECH_CORNER_ZONE), c.color(c.theme.accent));
    } else if (id == u"light_business") {
        c.square(c.zone(BUSINESS_TOP_BAR_ZONE), c.color(c.theme.accent));
        c.square(c.zone(BUSINESS_RULE_ZONE), c.color(c.theme.secondary_accent));
    } else if (id == u"fashion_luxe") {
        c.square(c.zone(FASHION_RULE_ZONE), c.color(c.theme.secondary_accent));
        QPen pen(c.color(c.theme.secondary_accent));
        pen.setWidthF(std::max(0.7, c.t.height() / 400.0));
        c.p.setPen(pen);
        c.p.setBrush(Qt::NoBrush);
        c.p.drawEllipse(c.zone(FASHION_RING_ZONE));
    } else {
        c.square(c.zone(MINIMAL_TITLE_RULE_ZONE), c.color(c.theme.accent));
    }
}

}  // namespace

void render_slide_preview(QPainter& painter, const QRectF& target, const PptSlide* slide, const QString& theme_id,
                          qint64 page, qint64 total, bool show_safe_area, bool show_grid, SlideImageLoading loading) {
    const PptTheme& palette = theme(theme_id);
    if (slide) layout(slide->layout_type);  // an unknown layout fails before anything is drawn
    painter.save();
    painter.setClipRect(target, Qt::IntersectClip);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const Canvas c{painter, target, palette, loading};
    try {
        painter.fillRect(target, slide_color(slide ? slide->background_color : QString(), c.color(palette.background)));
        theme_decoration(c);
        if (slide) {
            paint_layout(c, *slide);
        } else {
            c.text(c.zone(2.1, 2.65, 9.1, 1.2), QStringLiteral("尚未生成幻灯片"), c.font(24),
                   c.color(palette.muted_color), Qt::AlignCenter);
        }
        const QColor muted = c.color(palette.muted_color);
        c.square(c.zone(0.55, 7.14, 12.23, 0.012), muted);
        c.text(c.zone(0.62, 7.18, 6.0, 0.22), QStringLiteral("栖木 AI PPT"), c.font(9), muted,
               Qt::AlignLeft | Qt::AlignTop);
        const qint64 pages = std::max<qint64>(1, total);
        c.text(c.zone(11.55, 7.17, 1.15, 0.22), two_digits(page) + QStringLiteral(" / ") + two_digits(pages), c.font(9),
               muted, Qt::AlignHCenter | Qt::AlignTop);
        if (show_grid) {
            QPen pen(muted, std::max(0.35, target.height() / 1200.0), Qt::DotLine);
            painter.setPen(pen);
            for (int k = 1; k <= 11; ++k) {
                const double x = target.left() + target.width() * k / 12;
                painter.drawLine(QPointF(x, target.top()), QPointF(x, target.bottom()));
            }
            for (int k = 1; k <= 6; ++k) {
                const double y = target.top() + target.height() * k / 7;
                painter.drawLine(QPointF(target.left(), y), QPointF(target.right(), y));
            }
        }
        if (show_safe_area) {
            painter.setPen(QPen(c.color(palette.accent), std::max(0.8, target.height() / 550.0), Qt::DashLine));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(c.zone(0.55, 0.42, 12.23, 6.72));
        }
    } catch (...) {
        painter.restore();
        throw;
    }
    painter.restore();
}

QPixmap layout_preview_pixmap(const QString& layout_type, const QString& theme_id, QSize size) {
    const LayoutDefinition& definition = layout(layout_type);
    PptSlide sample;
    sample.layout_type = layout_type;
    sample.title = definition.name;
    sample.subtitle = definition.use_case;
    const QStringList words = {QStringLiteral("趋势信号"), QStringLiteral("设计语言"), QStringLiteral("落地机会"),
                               QStringLiteral("行动建议")};
    sample.bullets = words.mid(0, std::max(1, std::min(4, definition.max_bullets)));
    for (qsizetype i = 0; i < definition.image_zones.size(); ++i) {
        ImageSlot slot;
        slot.purpose = QStringLiteral("主视觉");
        sample.image_slots << slot;
    }
    QPixmap picture(size);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    render_slide_preview(painter, QRectF(QPointF(0, 0), QSizeF(size)), &sample, theme_id);
    return picture;
}

QStringList slide_overflow_warnings(const PptSlide& slide, const QString& theme_id) {
    const LayoutContentContract& contract = content_contract(slide.layout_type);
    QStringList warnings;
    const qsizetype title_length = code_point_length(python_strip(slide.title));
    if (title_length > contract.max_title_chars()) {
        warnings << QStringLiteral("标题 %1 字，建议不超过 %2 字").arg(title_length).arg(contract.max_title_chars());
    }
    const QString body = python_strip(slide.body);
    if (slide.layout_type == u"cover" && (!slide.bullets.isEmpty() || !body.isEmpty())) {
        warnings << HIDDEN_CONTENT_NOTICE;
    } else if (contract.max_bullets == 0 && !slide.bullets.isEmpty()) {
        warnings
            << QStringLiteral("%1，正文要点不会显示；请迁移到副标题、下一页或演讲备注").arg(contract.capacity_label);
    } else if (slide.bullets.size() > contract.max_bullets) {
        warnings
            << QStringLiteral("要点 %1 条，超过“%2”的可见容量").arg(slide.bullets.size()).arg(contract.capacity_label);
    }
    if (contract.max_body_chars() == 0 && !body.isEmpty()) {
        warnings << QStringLiteral("当前版式不显示正文文本；请迁移到可见区域或演讲备注");
    } else if (contract.max_body_chars() > 0) {
        qsizetype length = code_point_length(body);
        for (const QString& bullet : slide.bullets) length += code_point_length(python_strip(bullet));
        if (length > contract.max_body_chars()) {
            warnings
                << QStringLiteral("正文约 %1 字，当前版式建议不超过 %2 字").arg(length).arg(contract.max_body_chars());
        }
    }
    for (qsizetype k = 0; k < slide.image_slots.size(); ++k) {
        const QString& path = slide.image_slots.at(k).source_path;
        if (!path.isEmpty() && !QFileInfo::exists(path)) {
            warnings << QStringLiteral("图片 %1 无法读取，将使用安全占位").arg(k + 1);
        }
    }
    if (SUPPORTED_THEME_IDS.contains(theme_id)) {
        warnings << text_overflow_warnings(text_overflows(slide, theme(theme_id)));
    }
    return warnings;
}

// ---- The picture cache.

namespace {

// Enough for the canvas and a few hundred thumbnails at their drawn sizes.
constexpr qint64 CACHE_LIMIT_BYTES = 96LL * 1024 * 1024;

QString cache_key(const QFileInfo& file, QSize box, bool cover_crop) {
    return QStringLiteral("%1\n%2\n%3\n%4x%5%6")
        .arg(file.absoluteFilePath())
        .arg(file.size())
        .arg(file.lastModified().toMSecsSinceEpoch())
        .arg(box.width())
        .arg(box.height())
        .arg(cover_crop ? QStringLiteral("c") : QStringLiteral("f"));
}

}  // namespace

struct SlideImageCache::State {
    // Cost in KiB, so that the limit fits an int.
    QCache<QString, Picture> pictures{int(CACHE_LIMIT_BYTES / 1024)};
    QSet<QString> in_flight;
    // Decodes of large photos are heavy: a few low-priority threads of their own leave cores to the
    // GUI thread and to the rest of the program's pool work.
    QThreadPool decoders;
};

SlideImageCache::SlideImageCache() : state_(new State) {
    state_->decoders.setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 4));
    state_->decoders.setThreadPriority(QThread::LowPriority);
}

bool SlideImageCache::idle() const { return state_->in_flight.isEmpty(); }

SlideImageCache& SlideImageCache::instance() {
    // Never destroyed: pool decodes may still answer while the program exits.
    static SlideImageCache* cache = new SlideImageCache;
    return *cache;
}

qint64 SlideImageCache::cost_limit_bytes() const { return CACHE_LIMIT_BYTES; }

void SlideImageCache::clear() { state_->pictures.clear(); }

SlideImageCache::Picture SlideImageCache::lookup(const QString& path, QSize box, bool cover_crop,
                                                 double device_pixel_ratio) {
    const QFileInfo file(path);
    const double ratio = std::max(1.0, device_pixel_ratio);
    const QSize decode_box(std::max(1, int(std::ceil(box.width() * ratio))),
                           std::max(1, int(std::ceil(box.height() * ratio))));
    const QString key = cache_key(file, decode_box, cover_crop);
    if (const Picture* known = state_->pictures.object(key)) return *known;
    if (!state_->in_flight.contains(key)) {
        state_->in_flight.insert(key);
        const QString file_path = file.absoluteFilePath();
        state_->decoders.start([this, key, file_path, path, decode_box, cover_crop] {
            auto picture = std::make_shared<Picture>();
            try {
                picture->image = decode_for_frame(file_path, decode_box, cover_crop, &picture->source_size);
            } catch (const std::exception&) {
                picture->image = QImage();
            }
            picture->state = picture->image.isNull() || !picture->source_size.isValid() ? Picture::State::Failed
                                                                                        : Picture::State::Ready;
            QMetaObject::invokeMethod(
                this,
                [this, key, path, picture] {
                    state_->in_flight.remove(key);
                    const int cost = int(picture->image.sizeInBytes() / 1024) + 1;
                    state_->pictures.insert(key, new Picture(*picture), cost);
                    emit image_ready(path);
                },
                Qt::QueuedConnection);
        });
    }
    return {};
}

}  // namespace qimu
