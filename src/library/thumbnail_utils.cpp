#include "library/thumbnail_utils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <QDir>
#include <QFileInfo>

#include "core/atomic_file.h"
#include "core/image_codec.h"
#include "core/text.h"

namespace qimu {

namespace {

// Detection runs on a sample of at most this size, so its cost does not grow with the source.
constexpr QSize DETECTION_BOX{720, 720};
constexpr int TRANSPARENT_ALPHA = 4;  // alpha at or below: transparent
constexpr double LINE_AGREES = 0.985;
constexpr double LINE_MATCHES = 0.975;
constexpr double MAX_BAR_SHARE = 0.18;
constexpr double MIN_KEPT_SHARE = 0.64;
constexpr int THUMBNAIL_PNG_COMPRESSION = 1;
constexpr double DARK_BRIGHTNESS = 38.0;

enum class Side { Left, Right, Top, Bottom };

struct Rgba {
    int r, g, b, a;
};
struct Rgb {
    int r, g, b;
};

bool transparent(const Rgba& p) { return p.a <= TRANSPARENT_ALPHA; }
bool opaque(const Rgba& p) { return p.a > TRANSPARENT_ALPHA; }

// Largest absolute channel difference; alpha ignored.
int distance(const Rgba& p, const Rgb& c) {
    return std::max({std::abs(p.r - c.r), std::abs(p.g - c.g), std::abs(p.b - c.b)});
}

double brightness(const Rgb& c) { return (c.r + c.g + c.b) / 3.0; }

// The column x = offset (left) or width − 1 − offset (right) top to bottom, or the row
// y = offset (top) or height − 1 − offset (bottom) left to right.
std::vector<Rgba> line_pixels(const QImage& image, Side side, int offset) {
    std::vector<Rgba> pixels;
    auto at = [&](int x, int y) {
        const uchar* p = image.constScanLine(y) + 4 * x;
        return Rgba{p[0], p[1], p[2], p[3]};
    };
    if (side == Side::Left || side == Side::Right) {
        const int x = side == Side::Left ? offset : image.width() - 1 - offset;
        pixels.reserve(size_t(image.height()));
        for (int y = 0; y < image.height(); ++y) pixels.push_back(at(x, y));
    } else {
        const int y = side == Side::Top ? offset : image.height() - 1 - offset;
        pixels.reserve(size_t(image.width()));
        for (int x = 0; x < image.width(); ++x) pixels.push_back(at(x, y));
    }
    return pixels;
}

// Per-channel median; an even count takes the mean of the middle two, truncated.
Rgb median_rgb(const std::vector<Rgba>& pixels) {
    if (pixels.empty()) return {0, 0, 0};
    auto median = [&](int Rgba::*channel) {
        std::vector<int> values;
        values.reserve(pixels.size());
        for (const Rgba& p : pixels) values.push_back(p.*channel);
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        if (n % 2) return values[n / 2];
        return (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    return {median(&Rgba::r), median(&Rgba::g), median(&Rgba::b)};
}

template <class Pred>
double share(const std::vector<Rgba>& pixels, Pred pred) {
    if (pixels.empty()) return 0.0;
    return double(std::count_if(pixels.begin(), pixels.end(), pred)) / double(pixels.size());
}

std::vector<Rgba> opaque_pixels(const std::vector<Rgba>& pixels) {
    std::vector<Rgba> out;
    std::copy_if(pixels.begin(), pixels.end(), std::back_inserter(out), opaque);
    return out;
}

QImage sample_for_detection(const QImage& rgba, QSize full_size) {
    const QSize target = fit_size(full_size, DETECTION_BOX);
    if (rgba.size() == target) return rgba;
    return resize_image(rgba, target, ResizeFilter::Bilinear);
}

int axis_of(const QImage& sample, Side side) {
    return side == Side::Left || side == Side::Right ? sample.width() : sample.height();
}

// Depth in sample pixels of a uniform bar along one side: it must span the whole side, be at
// least two lines thick (one line when transparent), stay within 18 % of the axis, and give way
// to something clearly different just beyond it.
int edge_depth(const QImage& sample, Side side) {
    const int axis = axis_of(sample, side);
    if (axis < 12) return 0;
    const std::vector<Rgba> outer = line_pixels(sample, side, 0);
    const bool transparent_mode = share(outer, transparent) >= LINE_AGREES;
    const std::vector<Rgba> outer_opaque = opaque_pixels(outer);
    const Rgb edge = median_rgb(outer_opaque.empty() ? outer : outer_opaque);
    if (!transparent_mode && share(outer, [&](const Rgba& p) { return distance(p, edge) <= 7; }) < LINE_AGREES)
        return 0;
    const int tolerance = brightness(edge) <= DARK_BRIGHTNESS ? 14 : 9;
    const int max_depth = std::max(1, int(std::floor(axis * MAX_BAR_SHARE)));

    int depth = 0;
    for (int offset = 0; offset < max_depth; ++offset) {
        const std::vector<Rgba> line = line_pixels(sample, side, offset);
        const double matching =
            transparent_mode ? share(line, transparent)
                             : share(line, [&](const Rgba& p) { return opaque(p) && distance(p, edge) <= tolerance; });
        if (matching < LINE_MATCHES) break;
        ++depth;
    }
    if (depth == 0 || (!transparent_mode && depth == 1)) return 0;

    const int probe = std::min(max_depth, depth + std::max(2, axis / 100));
    if (probe >= axis) return 0;
    const std::vector<Rgba> probe_line = line_pixels(sample, side, probe);
    const double differing =
        transparent_mode ? share(probe_line, [](const Rgba& p) { return p.a > 24; })
                         : share(probe_line, [&](const Rgba& p) { return opaque(p) && distance(p, edge) >= 18; });
    if (differing < MAX_BAR_SHARE) return 0;
    return depth;
}

bool light_opaque_side(const QImage& sample, Side side) {
    const std::vector<Rgba> outer = line_pixels(sample, side, 0);
    if (share(outer, opaque) < LINE_AGREES) return false;
    return brightness(median_rgb(opaque_pixels(outer))) > DARK_BRIGHTNESS;
}

int round_even(double value) { return int(round_half_even_to_int(value)); }

}  // namespace

CropBox detect_border_crop(const QImage& image) { return detect_border_crop(image, image.size()); }

CropBox detect_border_crop(const QImage& image, QSize full_size) {
    const int W = full_size.width(), H = full_size.height();
    const CropBox whole{0, 0, W, H};
    if (image.isNull() || W <= 0 || H <= 0) return whole;
    const QImage rgba =
        image.format() == QImage::Format_RGBA8888 ? image : image.convertToFormat(QImage::Format_RGBA8888);
    const QImage sample = sample_for_detection(rgba, full_size);
    const int sw = sample.width(), sh = sample.height();

    constexpr std::array<Side, 4> sides{Side::Left, Side::Right, Side::Top, Side::Bottom};
    std::array<int, 4> depth{};
    for (size_t i = 0; i < sides.size(); ++i) depth[i] = edge_depth(sample, sides[i]);

    // A subject on a plain light background reaches three or four edges; those are no bars.
    std::array<bool, 4> light{};
    int light_count = 0;
    for (size_t i = 0; i < sides.size(); ++i) {
        light[i] = depth[i] > 0 && light_opaque_side(sample, sides[i]);
        light_count += light[i];
    }
    if (light_count >= 3)
        for (size_t i = 0; i < sides.size(); ++i)
            if (light[i]) depth[i] = 0;

    int& left = depth[0];
    int& right = depth[1];
    int& top = depth[2];
    int& bottom = depth[3];
    if (sw - left - right < int(std::floor(sw * MIN_KEPT_SHARE))) left = right = 0;
    if (sh - top - bottom < int(std::floor(sh * MIN_KEPT_SHARE))) top = bottom = 0;

    const double sx = double(W) / sw, sy = double(H) / sh;
    const CropBox box{std::min(W - 1, round_even(left * sx)), std::min(H - 1, round_even(top * sy)),
                      std::max(1, W - round_even(right * sx)), std::max(1, H - round_even(bottom * sy))};
    if (box.right <= box.left || box.bottom <= box.top) return whole;
    return box;
}

bool thumbnail_is_current(const QString& target) {
    try {
        if (!QFileInfo(target).isFile()) return false;
        return png_text(target, THUMBNAIL_VERSION_KEY) == THUMBNAIL_FORMAT_VERSION;
    } catch (...) {
        return false;
    }
}

CropBox create_thumbnail(const QString& source, const QString& target, QSize size) {
    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    AtomicFile out(target);  // its destructor removes the temporary file on every failure path

    // Decode once, shrunk while loading to what both the detection sample and the thumbnail need:
    // any crop keeps at least 64 % of each axis, so this still leaves the final step a reduction.
    const ImageInfo info = probe_image(source);
    const QSize decode_box(std::max({DETECTION_BOX.width(), int(std::ceil(size.width() / MIN_KEPT_SHARE)) + 1}),
                           std::max({DETECTION_BOX.height(), int(std::ceil(size.height() / MIN_KEPT_SHARE)) + 1}));
    const QImage decoded = decode_image(source, decode_box);
    const CropBox box = detect_border_crop(decoded, info.size);

    // The box in the decoded image's pixels.
    const double kx = double(decoded.width()) / info.size.width();
    const double ky = double(decoded.height()) / info.size.height();
    const int dl = std::clamp(round_even(box.left * kx), 0, decoded.width() - 1);
    const int dt = std::clamp(round_even(box.top * ky), 0, decoded.height() - 1);
    const int dr = std::clamp(round_even(box.right * kx), dl + 1, decoded.width());
    const int db = std::clamp(round_even(box.bottom * ky), dt + 1, decoded.height());
    const QImage cropped = decoded.copy(dl, dt, dr - dl, db - dt);
    const QSize fitted = fit_size(QSize(box.right - box.left, box.bottom - box.top), size);
    const QImage scaled = resize_image(cropped, fitted, ResizeFilter::Lanczos);

    // Alpha over the opaque canvas, rounded.
    QImage canvas(size, QImage::Format_RGB888);
    canvas.fill(QColor(THUMBNAIL_BACKGROUND, THUMBNAIL_BACKGROUND, THUMBNAIL_BACKGROUND));
    const int ox = (size.width() - scaled.width()) / 2;
    const int oy = (size.height() - scaled.height()) / 2;
    for (int y = 0; y < scaled.height(); ++y) {
        const uchar* src = scaled.constScanLine(y);
        uchar* dst = canvas.scanLine(oy + y) + 3 * ox;
        for (int x = 0; x < scaled.width(); ++x, src += 4, dst += 3) {
            const int a = src[3];
            for (int c = 0; c < 3; ++c) dst[c] = uchar((src[c] * a + dst[c] * (255 - a) + 127) / 255);
        }
    }

    // A thumbnail is rebuilt whenever it is missing or outdated: the fastest zlib level writes it
    // several times faster than the default, for files about a sixth larger.
    out.write(encode_png(canvas, {{THUMBNAIL_VERSION_KEY, THUMBNAIL_FORMAT_VERSION}}, THUMBNAIL_PNG_COMPRESSION));
    out.commit();
    return box;
}

}  // namespace qimu
