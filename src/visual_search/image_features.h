#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include "core/error.h"

// Visual features of one picture, computed on the CPU from small downscaled copies with fixed
// arithmetic, and their comparison into similarity scores and a duplicate verdict. No learned
// model and no Qt image scaling: every resampling step is our own so that the values depend on
// nothing but the decoded pixels.

namespace qimu {

class VisualSearchError : public Error {
public:
    explicit VisualSearchError(QString message, ErrorKind kind = ErrorKind::General)
        : Error(std::move(message), kind) {}
};
// A paused indexing run that was cancelled ends with this error rather than with a summary.
class IndexCancelled : public VisualSearchError {
public:
    IndexCancelled() : VisualSearchError(QStringLiteral("索引已取消")) {}
};

// Our own tag: features come from a JPEG shrunk while loading, so they are not bit-identical to
// rows computed from a full decode, and such rows are indexed again instead of mixed.
inline constexpr const char* ALGORITHM_VERSION = "qimu-basic-visual-v1-shrink";
inline constexpr const char* MODEL_VERSION = "none";
inline constexpr int INDEX_SCHEMA_VERSION = 1;

// A JPEG shrinks while loading as far as its shorter side stays at least this long.
inline constexpr int SHRINK_MIN_SIDE_PX = 256;

inline constexpr int COLOR_FEATURE_SIZE = 108;
inline constexpr int CONTOUR_FEATURE_SIZE = 72;
inline constexpr int TEXTURE_FEATURE_SIZE = 32;
inline constexpr int CROP_HASH_COUNT = 6;

struct ModeWeights {
    const char* mode;
    double hash, contour, color, texture;
};
inline constexpr std::array<ModeWeights, 5> MODE_WEIGHTS{{
    {"combined", 0.25, 0.3, 0.25, 0.2},
    {"contour", 0.2, 0.6, 0.05, 0.15},
    {"color", 0.1, 0.1, 0.65, 0.15},
    {"texture", 0.1, 0.15, 0.1, 0.65},
    {"duplicate", 0.65, 0.15, 0.1, 0.1},
}};
// The row of the mode; an unknown mode scores with the `combined` weights.
const ModeWeights& mode_weights(const QString& mode);

struct ImageFeatures {
    QString file_sha256;
    QString perceptual_hash;
    QStringList crop_hashes;
    int width = 0;
    int height = 0;
    qint64 file_size = 0;
    double sharpness = 0.0;
    std::vector<double> color_feature;
    std::vector<double> contour_feature;
    std::vector<double> texture_feature;
};

struct FeatureComparison {
    double total_similarity = 0.0;
    double contour_score = 0.0;
    double color_score = 0.0;
    double texture_score = 0.0;
    double hash_score = 0.0;
    double crop_score = 0.0;
    double duplicate_probability = 0.0;
    QString duplicate_type;
    QStringList reasons;
};

// The box handed to decode_image_shrunk for a picture of this upright size: a JPEG shrinks while
// loading as far as its shorter side stays at least SHRINK_MIN_SIDE_PX.
QSize shrink_box(QSize upright_size);

// Throws VisualSearchError "无法读取图片 {name}：{error}" or "图片尺寸无效：{path}".
ImageFeatures extract_features(const QString& path);
FeatureComparison compare_features(const ImageFeatures& query, const ImageFeatures& candidate,
                                   const QString& mode = QStringLiteral("combined"));

// The partial scores that the total is made of; the verdict and the reasons follow from them.
struct PartialScores {
    double phash = 0.0, crop = 0.0, shape = 0.0, color = 0.0, texture = 0.0;
};
double weighted_total(const PartialScores& scores, const ModeWeights& weights);
// The verdict and reasons for scores already computed; `exact` when the files' bytes agree.
FeatureComparison finish_comparison(const PartialScores& scores, const ModeWeights& weights, bool exact,
                                    const ImageFeatures& query, int candidate_width, int candidate_height,
                                    qint64 candidate_size);

// Stored forms: little-endian 32-bit floats with no header; a JSON array of the hash texts.
QByteArray _pack(const std::vector<double>& values);
// Throws VisualSearchError "索引特征长度无效" when the length is not a multiple of 4.
std::vector<double> _unpack(const QByteArray& bytes);
QString _pack_hashes(const QStringList& hashes);
QStringList _unpack_hashes(const QString& json_text);

// Sum of products in eight interleaved partial sums, added pairwise at the end. Every path that
// scores a pair uses this one order, so a ranking from memory and a scan of the database give the
// same bits; the independent sums also keep the multiplier busy.
template <class T>
double dot_product(const double* a, const T* b, std::size_t n) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t k = 0; k < 8; ++k) s[k] += a[i + k] * double(b[i + k]);
    }
    for (std::size_t k = 0; i < n; ++i, ++k) s[k] += a[i] * double(b[i]);
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

double _hash_similarity(const QString& a, const QString& b);
double _crop_similarity(const QStringList& q, const QStringList& c);
double _cosine(std::span<const double> a, std::span<const double> b);
std::vector<double> _normalized(std::vector<double> values);

// The image steps, exposed for tests on small fixtures. A picture here is 8-bit, row by row.
struct GreyImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    std::uint8_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};
struct RgbImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // R, G, B per pixel
};

// Triangle-filter resize of a box of the picture to out_w × out_h: the kernel is widened by the
// reduction factor so every source pixel contributes; vertical pass first, rounded once at the end.
GreyImage resize_grey(const GreyImage& image, int left, int top, int right, int bottom, int out_w, int out_h);
RgbImage resize_rgb(const RgbImage& image, int out_w, int out_h);
GreyImage to_grey(const RgbImage& image);
// 8-bit H, S, V per pixel.
RgbImage to_hsv(const RgbImage& image);

QString _difference_hash(const GreyImage& grey, int left, int top, int right, int bottom);
QStringList _crop_hashes(const GreyImage& grey);
std::vector<double> _color_histogram(const RgbImage& image);
std::vector<double> _contour_feature(const GreyImage& grey32);
std::vector<double> _texture_feature(const GreyImage& grey32);
double _sharpness(const GreyImage& grey64);

// Features of pixels already decoded (the file's hash, size and upright size come from outside).
void compute_pixel_features(const RgbImage& image, ImageFeatures& features);

// Runs the image steps in their straightforward loops, with no vector code and no kept weight
// tables: the same bits, only slower. For tests that hold the fast steps against them, and for
// measuring the difference.
void use_plain_image_steps(bool plain);

// Off, the fast image steps keep to 256-bit vectors even where the processor has 512-bit ones
// (on by default). The same bits either way; for tests that hold both against the plain loops.
void use_wide_image_steps(bool wide);

// extract_features reads the file once and decodes and hashes the same bytes (the default); off,
// the decoder and the hash each read the file themselves, as before. Same results either way; for
// measuring the difference.
void use_single_file_read(bool single);

// A 256-bit difference hash as four words, most significant first; false when the text is not
// 64 hex digits.
bool parse_hash256(const QString& text, std::array<std::uint64_t, 4>& words);

}  // namespace qimu
