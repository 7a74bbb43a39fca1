/*
 * Draws placeholder pictures locally and delivers them through the same signals as any other image
 * provider. A started task is announced at once and carried by a single-shot timer to the
 * finishing step, which renders the requested number of pictures. The outcome is one signal:
 * finished with all pictures, or failed with none. Colours come from a hash of the request and the
 * picture's index, so repeating a request gives the same look under new ids.
 */
#include "ai/image/mock_image_service.h"

#include <algorithm>
#include <cmath>

#include <QCryptographicHash>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

namespace qimu {

namespace {

// The longer side always has this length; the floor below keeps the shorter one tall or wide
// enough for the drawing, at the cost of the exact ratio for very long formats.
constexpr int LONG_SIDE = 760;
constexpr int SHORT_SIDE_FLOOR = 420;
const QString MOCK_FONT = QStringLiteral("Microsoft YaHei");

// A whole number of at least 1, or nullopt when the text is not a whole number.
std::optional<int> ratio_part(const QString& text) {
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    // Zero and negative numbers become 1, so mock_image_size() never divides by zero, and the
    // upper limit keeps the cast to int in range.
    return static_cast<int>(std::clamp<qlonglong>(value, 1, 1'000'000));
}

// Rounds halves to even, as the stored pictures were sized.
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

// Centre x of a rectangle whose right edge is left + width - 1.
int centre_x(const QRect& rect) { return (rect.left() + rect.right()) / 2; }

// The first `count` characters, never splitting a surrogate pair.
QString first_characters(const QString& text, int count) {
    const QList<uint> code_points = text.toUcs4();
    if (code_points.size() <= count) {
        return text;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData()), count);
}

}  // namespace

// Turns a ratio into pixels: 16:9 gives 760 × 428 (427.5 rounds to the even 428), 9:16 gives 428 ×
// 760, and 21:9 would give 326 but is raised to 420.
QSize mock_image_size(const QString& aspect_ratio) {
    int width = 1;
    int height = 1;
    const qsizetype colon = aspect_ratio.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        const auto w = ratio_part(aspect_ratio.left(colon));
        const auto h = ratio_part(aspect_ratio.mid(colon + 1));
        // Both parts must be readable; otherwise the size stays at 1:1, which is 760 × 760.
        if (w && h) {
            width = *w;
            height = *h;
        }
    }
    if (width >= height) {
        return {LONG_SIDE, std::max(SHORT_SIDE_FLOOR, round_even(double(LONG_SIDE) * height / width))};
    }
    return {std::max(SHORT_SIDE_FLOOR, round_even(double(LONG_SIDE) * width / height)), LONG_SIDE};
}

// Draws one picture and throws AIImageError if the image cannot be created or painted; finish()
// turns that into a failure signal.
QImage render_mock_image(const AIImageGenerationTask& task, int index) {
    const AIImageGenerationParameters& params = task.parameters;
    const QSize size = mock_image_size(params.aspect_ratio);
    const int W = size.width();
    const int H = size.height();
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull()) {
        throw AIImageError(QStringLiteral("演示图片无法创建。"));
    }

    // The index is part of the seed so that the pictures of one task differ in colour. The model
    // is not: it shows only in the footer.
    const QString seed_text = task.prompt + QLatin1Char('|') + params.style + QLatin1Char('|') +
                              task.selected_base_image.value_or(QString()) + QLatin1Char('|') + QString::number(index);
    const QByteArray digest = QCryptographicHash::hash(seed_text.toUtf8(), QCryptographicHash::Sha256);
    // The bytes are read as unsigned because char may be signed: 255 % 28 is 3, giving a red of
    // 218, while -1 % 28 would be negative.
    auto d = [&digest](int i) { return static_cast<int>(static_cast<unsigned char>(digest[i])); };
    // The remainders keep each channel in range and the contrast intact: the background's red runs
    // from 215 to 252, the accent's from 92 to 161.
    const QColor start(215 + d(0) % 28, 221 + d(1) % 25, 229 + d(2) % 20);
    const QColor end(235 + d(3) % 18, 229 + d(4) % 24, 219 + d(5) % 28);
    const QColor accent(92 + d(6) % 70, 85 + d(7) % 65, 82 + d(8) % 70);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QLinearGradient gradient(0, 0, W, H);
    gradient.setColorAt(0, start);
    gradient.setColorAt(1, end);
    painter.fillRect(image.rect(), gradient);

    const int margin = std::max(28, std::min(W, H) / 14);
    const QRect card = image.rect().adjusted(margin, margin, -margin, -margin);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 218));
    painter.drawRoundedRect(card, 24, 24);

    const int bw = static_cast<int>(card.width() * 0.52);
    const int bh = static_cast<int>(card.height() * 0.42);
    const QRect bag(centre_x(card) - bw / 2, card.top() + static_cast<int>(card.height() * 0.18), bw, bh);
    QColor body = accent;
    body.setAlpha(215);
    painter.setBrush(body);
    painter.setPen(QPen(QColor(QStringLiteral("#ffffff")), std::max(3, W / 170)));
    painter.drawRoundedRect(bag, 28, 28);

    const int hw = static_cast<int>(bw * 0.46);
    const int hh = static_cast<int>(bh * 0.34);
    // Centred on the top edge of the bag, so half of this rectangle lies above it.
    const QRect handle(centre_x(bag) - hw / 2, bag.top() - hh / 2, hw, hh);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(accent, std::max(10, W / 48), Qt::SolidLine, Qt::RoundCap));
    // Angles count in sixteenths of a degree. The half circle from 0 to 180 degrees is the upper
    // one, and its ends meet the bag's top edge.
    painter.drawArc(handle, 0, 180 * 16);

    QFont title_font(MOCK_FONT);
    title_font.setBold(true);
    title_font.setPointSize(std::max(12, W / 42));
    painter.setFont(title_font);
    painter.setPen(QColor(QStringLiteral("#30343b")));
    // The bag ends at about 60% of the card's height (18% + 42%), so text from 67% clears it; the
    // 52 pixels kept free below leave room for the footer.
    painter.drawText(card.adjusted(24, static_cast<int>(card.height() * 0.67), -24, -52),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, first_characters(task.prompt, 70));

    QFont footer_font(MOCK_FONT);
    footer_font.setBold(false);
    footer_font.setPointSize(std::max(9, W / 62));
    painter.setFont(footer_font);
    painter.setPen(QColor(QStringLiteral("#6d727a")));
    painter.drawText(card.adjusted(20, 0, -20, -18), Qt::AlignHCenter | Qt::AlignBottom,
                     QStringLiteral("MOCK · ") + params.model + QStringLiteral(" · ") + params.style +
                         QStringLiteral(" · 方案 ") + QString::number(index + 1));
    if (!painter.end()) {
        throw AIImageError(QStringLiteral("演示图片绘制失败。"));
    }
    return image;
}

MockAIImageGenerationService::MockAIImageGenerationService(int delay_ms, QObject* parent)
    : AIImageProvider(LOCAL_DEMO_PROVIDER_ID, parent), delay_ms_(std::max(0, delay_ms)) {}

// Only the start signal is emitted inside the call. The result follows from the event loop, even
// with a delay of 0, and the lambda holds its own copy of the task because the reference may be
// gone by then.
void MockAIImageGenerationService::start(const AIImageGenerationTask& task) {
    emit generation_started(task);
    // The timer belongs to this object: a provider destroyed before the delay delivers nothing.
    QTimer::singleShot(delay_ms_, this, [this, task] { finish(task); });
}

// All or nothing: if the third picture fails, the two already drawn are discarded. A count of 0
// finishes with an empty list.
void MockAIImageGenerationService::finish(const AIImageGenerationTask& task) {
    AIImageGenerationResults results;
    try {
        for (int index = 0; index < task.parameters.generation_count; ++index) {
            AIImageGenerationResult result;
            result.id = new_ai_image_id();
            result.task_id = task.id;
            result.image = render_mock_image(task, index);
            result.title = QStringLiteral("生成方案") + QString::number(index + 1);
            result.provider = LOCAL_DEMO_PROVIDER_ID;
            results.append(result);
        }
    } catch (const Error& e) {
        emit generation_failed(task, e.message());
        return;
    } catch (const std::exception& e) {
        emit generation_failed(task, error_message(e));
        return;
    }
    emit generation_finished(task, results);
}

}  // namespace qimu
