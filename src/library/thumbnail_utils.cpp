#include "library/thumbnail_utils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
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

// The detection sample: the image reduced (never enlarged) to fit DETECTION_BOX with a bilinear
// filter, alpha-weighted so that transparent pixels lend no colour. Detection reads only a few
// lines near each edge, so only the lines asked for are computed, each once.
class DetectionSample {
public:
    // `full_size` is the upright source's size; `rgba` may be a reduced decode of it.
    DetectionSample(const QImage& rgba, QSize full_size) : image_(rgba), size_(fit_size(full_size, DETECTION_BOX)) {
        if (size_ == image_.size()) return;
        columns_ = taps(image_.width(), size_.width());
        rows_ = taps(image_.height(), size_.height());
    }
    int width() const { return size_.width(); }
    int height() const { return size_.height(); }

    // The column x = offset (left) or width − 1 − offset (right) top to bottom, or the row
    // y = offset (top) or height − 1 − offset (bottom) left to right.
    const std::vector<Rgba>& line(Side side, int offset) {
        const bool vertical = side == Side::Left || side == Side::Right;
        const int index =
            side == Side::Left || side == Side::Top ? offset : (vertical ? width() : height()) - 1 - offset;
        auto& cache = vertical ? column_cache_ : row_cache_;
        auto found = cache.find(index);
        if (found != cache.end()) return found->second;
        std::vector<Rgba> pixels;
        if (vertical) {
            pixels.reserve(size_t(height()));
            for (int y = 0; y < height(); ++y) pixels.push_back(at(index, y));
        } else {
            pixels.reserve(size_t(width()));
            for (int x = 0; x < width(); ++x) pixels.push_back(at(x, index));
        }
        return cache.emplace(index, std::move(pixels)).first->second;
    }

private:
    struct Taps {
        int first = 0;
        std::vector<float> weights;
    };

    // Bilinear: a triangle filter spanning one output pixel's footprint on either side of its
    // centre (plain interpolation between neighbours when reducing by up to 2×), weights
    // normalised. Wider footprints keep larger reductions from aliasing.
    static std::vector<Taps> taps(int in, int out) {
        const double scale = double(in) / out;
        const double support = std::max(1.0, scale / 2);
        std::vector<Taps> result(static_cast<size_t>(out));
        for (int i = 0; i < out; ++i) {
            const double centre = (i + 0.5) * scale;
            const int lo = std::max(0, int(std::floor(centre - support)));
            const int hi = std::min(in, int(std::ceil(centre + support)));
            Taps& t = result[size_t(i)];
            t.first = lo;
            double total = 0;
            for (int k = lo; k < hi; ++k) {
                const double w = std::max(0.0, 1.0 - std::abs((k + 0.5 - centre) / support));
                t.weights.push_back(float(w));
                total += w;
            }
            if (total > 0)
                for (float& w : t.weights) w = float(w / total);
        }
        return result;
    }

    Rgba at(int x, int y) const {
        if (columns_.empty()) {
            const uchar* p = image_.constScanLine(y) + 4 * x;
            return Rgba{p[0], p[1], p[2], p[3]};
        }
        const Taps& tx = columns_[size_t(x)];
        const Taps& ty = rows_[size_t(y)];
        float r = 0, g = 0, b = 0, a = 0;
        for (size_t j = 0; j < ty.weights.size(); ++j) {
            const uchar* line = image_.constScanLine(ty.first + int(j)) + 4 * tx.first;
            for (size_t i = 0; i < tx.weights.size(); ++i) {
                const uchar* p = line + 4 * i;
                const float w = ty.weights[j] * tx.weights[i] * p[3];
                r += w * p[0];
                g += w * p[1];
                b += w * p[2];
                a += w;
            }
        }
        if (a <= 0) return Rgba{0, 0, 0, 0};
        auto channel = [](float v) { return std::clamp(int(std::lround(v)), 0, 255); };
        return Rgba{channel(r / a), channel(g / a), channel(b / a), channel(a)};
    }

    QImage image_;
    QSize size_;
    std::vector<Taps> columns_;
    std::vector<Taps> rows_;
    std::map<int, std::vector<Rgba>> column_cache_;
    std::map<int, std::vector<Rgba>> row_cache_;
};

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

int axis_of(const DetectionSample& sample, Side side) {
    return side == Side::Left || side == Side::Right ? sample.width() : sample.height();
}

// Depth in sample pixels of a uniform bar along one side: it must span the whole side, be at
// least two lines thick (one line when transparent), stay within 18 % of the axis, and give way
// to something clearly different just beyond it.
int edge_depth(DetectionSample& sample, Side side) {
    const int axis = axis_of(sample, side);
    if (axis < 12) return 0;
    const std::vector<Rgba>& outer = sample.line(side, 0);
    const bool transparent_mode = share(outer, transparent) >= LINE_AGREES;
    const std::vector<Rgba> outer_opaque = opaque_pixels(outer);
    const Rgb edge = median_rgb(outer_opaque.empty() ? outer : outer_opaque);
    if (!transparent_mode && share(outer, [&](const Rgba& p) { return distance(p, edge) <= 7; }) < LINE_AGREES)
        return 0;
    const int tolerance = brightness(edge) <= DARK_BRIGHTNESS ? 14 : 9;
    const int max_depth = std::max(1, int(std::floor(axis * MAX_BAR_SHARE)));

    int depth = 0;
    for (int offset = 0; offset < max_depth; ++offset) {
        const std::vector<Rgba>& line = sample.line(side, offset);
        const double matching =
            transparent_mode ? share(line, transparent)
                             : share(line, [&](const Rgba& p) { return opaque(p) && distance(p, edge) <= tolerance; });
        if (matching < LINE_MATCHES) break;
        ++depth;
    }
    if (depth == 0 || (!transparent_mode && depth == 1)) return 0;

    const int probe = std::min(max_depth, depth + std::max(2, axis / 100));
    if (probe >= axis) return 0;
    const std::vector<Rgba>& probe_line = sample.line(side, probe);
    const double differing =
        transparent_mode ? share(probe_line, [](const Rgba& p) { return p.a > 24; })
                         : share(probe_line, [&](const Rgba& p) { return opaque(p) && distance(p, edge) >= 18; });
    if (differing < MAX_BAR_SHARE) return 0;
    return depth;
}

bool light_opaque_side(DetectionSample& sample, Side side) {
    const std::vector<Rgba>& outer = sample.line(side, 0);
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
    DetectionSample sample(rgba, full_size);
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
    const RenderedThumbnail rendered = render_thumbnail(source, size);
    out.write(rendered.png);
    out.commit();
    return rendered.box;
}

RenderedThumbnail render_thumbnail(const QString& source, QSize size) {
    // Decode once, shrunk only while loading (JPEG DCT scaling) and only as far as both the
    // detection sample and the thumbnail stay reductions of it: any crop keeps at least 64 % of
    // each axis. Both are then resampled straight from these pixels, never from each other.
    const QSize decode_box(std::max({DETECTION_BOX.width(), int(std::ceil(size.width() / MIN_KEPT_SHARE)) + 1}),
                           std::max({DETECTION_BOX.height(), int(std::ceil(size.height() / MIN_KEPT_SHARE)) + 1}));
    const ShrunkImage shrunk = decode_image_shrunk(source, decode_box);
    const QImage& decoded = shrunk.image;
    const QSize full = shrunk.info.size;
    const CropBox box = detect_border_crop(decoded, full);

    // The box in the decoded image's pixels.
    const double kx = double(decoded.width()) / full.width();
    const double ky = double(decoded.height()) / full.height();
    const int dl = std::clamp(round_even(box.left * kx), 0, decoded.width() - 1);
    const int dt = std::clamp(round_even(box.top * ky), 0, decoded.height() - 1);
    const int dr = std::clamp(round_even(box.right * kx), dl + 1, decoded.width());
    const int db = std::clamp(round_even(box.bottom * ky), dt + 1, decoded.height());
    const bool whole = dl == 0 && dt == 0 && dr == decoded.width() && db == decoded.height();
    const QImage cropped = whole ? decoded : decoded.copy(dl, dt, dr - dl, db - dt);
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
            if (a == 255) {
                dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
                continue;
            }
            for (int c = 0; c < 3; ++c) dst[c] = uchar((src[c] * a + dst[c] * (255 - a) + 127) / 255);
        }
    }

    // A thumbnail is rebuilt whenever it is missing or outdated: the fastest zlib level writes it
    // several times faster than the default, for files about a sixth larger.
    return {encode_png(canvas, {{THUMBNAIL_VERSION_KEY, THUMBNAIL_FORMAT_VERSION}}, THUMBNAIL_PNG_COMPRESSION), box};
}

}  // namespace qimu
