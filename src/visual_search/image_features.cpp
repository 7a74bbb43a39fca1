/*
 * Turns a picture file into a set of comparable features (hashes, colour, contour, texture,
 * sharpness) and scores two such sets against each other. extract_features reads and decodes the
 * file, splits it into RGB and luma, and hands both to features_of, which resizes them to small
 * fixed sizes before measuring anything. Every resize is a vertical pass into a per-thread Columns
 * buffer followed by a horizontal pass out of it, and vector kernels or scalar loops are chosen at
 * run time with equal results. compare_features turns two feature sets into partial scores, and
 * finish_comparison turns those into a total, a duplicate type and reasons. The pack and unpack
 * functions convert vectors and hash lists to and from their stored form.
 */
#include "visual_search/image_features.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include <sys/stat.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include "core/hashing.h"
#include "core/image_codec.h"
#include "core/json.h"
#include "core/text.h"

namespace qimu {

namespace {

// Limit above which extract_features gives a per-thread buffer back after a picture. The test is
// strict, so a 4096 x 4096 luma plane, exactly this size, is kept while its RGB plane, three times
// as large, is released.
constexpr std::size_t KEPT_BUFFER_BYTES = std::size_t(16) << 20;

// The triangle filter's weights for each output sample: its first source index and the normalised
// taps from there, all in one flat array. The fast steps keep the tables per thread for the last
// few (source, target) sizes: a batch of pictures repeats a handful of them, and building the
// tables anew cost as much as a resize pass.
struct TapTable {
    // An unfilled table carries -1 for both sizes, so a lookup with positive sizes never matches
    // it by accident.
    int in_size = -1;
    int out_size = -1;
    std::vector<int> first;
    std::vector<int> count;
    // Output i uses weights[offset[i]] up to weights[offset[i] + count[i]], applied to consecutive
    // source samples starting at first[i].
    std::vector<std::size_t> offset;
    std::vector<double> weights;
};

void fill_taps(TapTable& table, int in_size, int out_size) {
    const std::size_t outputs = std::size_t(std::max(out_size, 0));
    table.in_size = in_size;
    table.out_size = out_size;
    table.first.assign(outputs, 0);
    table.count.assign(outputs, 0);
    table.offset.assign(outputs, 0);
    table.weights.clear();
    // With no source samples every count stays 0, so each output sums nothing.
    if (in_size <= 0) return;
    const double scale = double(in_size) / double(out_size);
    // When shrinking, the triangle widens with the scale so that every source sample contributes.
    // When enlarging it stays one source sample wide on each side, which is linear interpolation.
    const double filter_scale = std::max(scale, 1.0);
    const double support = filter_scale;
    const double inverse = 1.0 / filter_scale;
    for (int out = 0; out < out_size; ++out) {
        const double center = (out + 0.5) * scale;
        int lo = int(center - support + 0.5);
        // The window is cut at the picture's edges, so outputs near a border can have fewer taps
        // than those in the middle.
        if (lo < 0) lo = 0;
        int hi = int(center + support + 0.5);
        if (hi > in_size) hi = in_size;
        const std::size_t begin = table.weights.size();
        table.first[std::size_t(out)] = lo;
        table.offset[std::size_t(out)] = begin;
        double sum = 0.0;
        for (int x = lo; x < hi; ++x) {
            const double w = std::max(0.0, 1.0 - std::fabs((x - center + 0.5) * inverse));
            table.weights.push_back(w);
            sum += w;
        }
        table.count[std::size_t(out)] = int(table.weights.size() - begin);
        // Dividing by the sum makes the taps add up to 1, so an even area keeps its brightness,
        // also at a border where part of the triangle was cut off.
        if (sum != 0.0) {
            for (std::size_t k = begin; k < table.weights.size(); ++k) table.weights[k] /= sum;
        }
    }
}

// Finds the table for a pair of sizes or builds it over the slot whose turn it is. The tables
// belong to the calling thread, so no lock is needed, but the returned reference holds only until
// 32 further misses on that thread overwrite its slot. Each pass looks up one table and is done
// with it before the next lookup.
const TapTable& cached_taps(int in_size, int out_size) {
    constexpr std::size_t KEPT_TABLES = 32;
    thread_local std::array<TapTable, KEPT_TABLES> tables;
    thread_local std::size_t next = 0;
    for (const TapTable& table : tables) {
        if (table.in_size == in_size && table.out_size == out_size) return table;
    }
    TapTable& table = tables[next];
    next = (next + 1) % KEPT_TABLES;
    fill_taps(table, in_size, out_size);
    return table;
}

// Process-wide switches, set by the use_ functions below and read with relaxed order because they
// guard no other data. One may change between the two passes of a resize: the layout is recorded
// in Columns, and the horizontal pass follows that record.
std::atomic<bool> plain_steps{false};
std::atomic<bool> wide_steps{true};
std::atomic<bool> single_read{true};

// Rounds halves upwards, so 127.5 becomes 128. The clamp has to come before the cast, since
// converting a double outside the byte range is undefined behaviour.
std::uint8_t round_to_byte(double value) {
    const double r = std::floor(value + 0.5);
    return std::uint8_t(std::clamp(r, 0.0, 255.0));
}

// One output row of the vertical pass, `span` samples: acc[i] = 0 + w0·src0[i] + w1·src1[i] + …,
// each product rounded and added in tap order.
void weighted_rows_plain(const std::uint8_t* const* rows, const double* weights, std::size_t taps, std::size_t span,
                         double* acc) {
    std::fill(acc, acc + span, 0.0);
    for (std::size_t k = 0; k < taps; ++k) {
        const double w = weights[k];
        const std::uint8_t* src = rows[k];
        for (std::size_t i = 0; i < span; ++i) acc[i] += w * double(src[i]);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four bytes as four doubles, from one load widened in place.
__attribute__((target("avx2"))) inline __m256d widen(const std::uint8_t* p) {
    // memcpy reads exactly four bytes at any alignment, so the load neither breaks aliasing rules
    // nor touches bytes beyond the four asked for.
    std::int32_t word;
    std::memcpy(&word, p, sizeof word);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}

// The same sums eight columns at a time, held in registers across the taps. Separate multiplies
// and adds (no fused multiply-add in this target), so every result has the same bits.
__attribute__((target("avx2"))) void weighted_rows_avx2(const std::uint8_t* const* rows, const double* weights,
                                                        std::size_t taps, std::size_t span, double* acc) {
    // Sixteen columns per round share each weight and row pointer.
    std::size_t i = 0;
    // A span of 45 samples takes two rounds here (32 columns), one round of eight (40), and leaves
    // five columns to the scalar loop at the end.
    for (; i + 16 <= span; i += 16) {
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
        for (std::size_t k = 0; k < taps; ++k) {
            const __m256d w = _mm256_set1_pd(weights[k]);
            const std::uint8_t* src = rows[k] + i;
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(w, widen(src)));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(w, widen(src + 4)));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(w, widen(src + 8)));
            s3 = _mm256_add_pd(s3, _mm256_mul_pd(w, widen(src + 12)));
        }
        _mm256_storeu_pd(acc + i, s0);
        _mm256_storeu_pd(acc + i + 4, s1);
        _mm256_storeu_pd(acc + i + 8, s2);
        _mm256_storeu_pd(acc + i + 12, s3);
    }
    for (; i + 8 <= span; i += 8) {
        __m256d low = _mm256_setzero_pd();
        __m256d high = _mm256_setzero_pd();
        for (std::size_t k = 0; k < taps; ++k) {
            const __m256d w = _mm256_set1_pd(weights[k]);
            std::uint64_t bytes;
            std::memcpy(&bytes, rows[k] + i, sizeof bytes);
            // The widening yields eight integers, of which the cast keeps the low four, that is
            // bytes 0 to 3. Shifting the word right by 32 bits brings bytes 4 to 7 into the same
            // place for the second half.
            const __m128i ints = _mm256_castsi256_si128(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(std::int64_t(bytes))));
            const __m128i ints_high =
                _mm256_castsi256_si128(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(std::int64_t(bytes >> 32))));
            low = _mm256_add_pd(low, _mm256_mul_pd(w, _mm256_cvtepi32_pd(ints)));
            high = _mm256_add_pd(high, _mm256_mul_pd(w, _mm256_cvtepi32_pd(ints_high)));
        }
        _mm256_storeu_pd(acc + i, low);
        _mm256_storeu_pd(acc + i + 4, high);
    }
    if (i < span) {
        const std::size_t rest = span - i;
        std::fill(acc + i, acc + span, 0.0);
        for (std::size_t k = 0; k < taps; ++k) {
            const double w = weights[k];
            const std::uint8_t* src = rows[k] + i;
            for (std::size_t j = 0; j < rest; ++j) acc[i + j] += w * double(src[j]);
        }
    }
}

// Asked of the processor once and remembered. The functions compiled for avx2 may run only after
// this returned true; on another processor they would stop the program with an illegal
// instruction.
bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// Both features are required because the vertical kernel is compiled for both of them, even though
// the horizontal one needs only the first.
bool has_avx512() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return supported;
}
#endif

// Whether the resize keeps its vertical pass column by column (512-bit vectors): the horizontal
// pass then reads each source column's values side by side and sums eight output rows at once.
bool transposed_steps() {
#if defined(__x86_64__) && defined(__GNUC__)
    return !plain_steps.load(std::memory_order_relaxed) && wide_steps.load(std::memory_order_relaxed) &&
           has_avx512();
#else
    return false;
#endif
}

// One row of RGBA pixels into its RGB bytes and its luma, 0.299 R + 0.587 G + 0.114 B to the
// nearest integer in exact integer arithmetic.
void split_row_plain(const std::uint8_t* rgba, int width, std::uint8_t* rgb, std::uint8_t* grey) {
    // Alpha is skipped by stepping four bytes in and three bytes out.
    for (int x = 0; x < width; ++x, rgba += 4, rgb += 3) {
        rgb[0] = rgba[0];
        rgb[1] = rgba[1];
        rgb[2] = rgba[2];
        // The weights add up to 1000, and the added 500 turns the truncating division into
        // rounding. White gives 255,500 / 1000 = 255, and pure red gives (76,245 + 500) / 1000 =
        // 76.
        grey[x] = std::uint8_t((299u * rgba[0] + 587u * rgba[1] + 114u * rgba[2] + 500u) / 1000u);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight pixels at a time. The luma's division by 1000 is done as (s / 8) · 33555 / 2^22, which
// equals s / 1000 rounded down for every sum up to 255,500 (checked for each of them).
__attribute__((target("avx2"))) void split_row_avx2(const std::uint8_t* rgba, int width, std::uint8_t* rgb,
                                                    std::uint8_t* grey) {
    // Masking keeps red and blue as two 16-bit values per pixel; the same mask after a shift by 8
    // keeps green and alpha.
    const __m256i low_bytes = _mm256_set1_epi32(0x00ff00ff);
    // The pairwise multiply-add gives 299 R + 114 B here. With the next constant it gives 587 G
    // plus 0 times alpha, so alpha drops out of the sum.
    const __m256i red_blue = _mm256_set1_epi32((114 << 16) | 299);
    const __m256i green = _mm256_set1_epi32(587);
    const __m256i half = _mm256_set1_epi32(500);
    // For pure red the sum is 76,745: shifted right by 3 it is 9,593, times 33,555 is 321,893,115,
    // and shifted right by 22 it is 76, as in the scalar version. The largest sum, 255,500, gives
    // a product of about 1.07 billion, so the 32-bit multiplication does not overflow.
    const __m256i reciprocal = _mm256_set1_epi32(33555);
    const __m256i rgb_bytes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                               8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i grey_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                                                12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    // Byte shuffles cannot cross the two 128-bit halves, so each half first gathers its own 12
    // colour bytes (or 4 luma bytes). These word orders then close the gap between the halves, so
    // the wanted bytes stand together at the front.
    const __m256i rgb_words = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i grey_words = _mm256_setr_epi32(0, 4, 1, 2, 3, 5, 6, 7);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba + 4 * x));
        const __m256i rb = _mm256_and_si256(px, low_bytes);
        const __m256i ga = _mm256_and_si256(_mm256_srli_epi32(px, 8), low_bytes);
        const __m256i sum =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rb, red_blue), _mm256_madd_epi16(ga, green)), half);
        const __m256i luma = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(sum, 3), reciprocal), 22);
        const __m256i g8 = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(luma, grey_bytes), grey_words);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(grey + x), _mm256_castsi256_si128(g8));
        const __m256i c = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(px, rgb_bytes), rgb_words);
        // Sixteen and then eight bytes are stored, exactly the 24 bytes of eight RGB pixels, so
        // the last round does not write beyond the row.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * x), _mm256_castsi256_si128(c));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rgb + 3 * x + 16), _mm256_extracti128_si256(c, 1));
    }
    // The scalar version finishes the zero to seven pixels that do not fill a round.
    split_row_plain(rgba + 4 * x, width - x, rgb + 3 * x, grey + x);
}
#endif

// The decoded picture as RGB (alpha dropped, not composited over a background) and its luma.
void split_rgba(const QImage& image, RgbImage& rgb, GreyImage& grey) {
    // Expects an image with four bytes per pixel in R, G, B, A order. Rows are fetched through
    // constScanLine because a QImage row may be padded, while the two outputs are packed without
    // gaps, as the resize assumes.
    rgb.width = grey.width = image.width();
    rgb.height = grey.height = image.height();
    const std::size_t w = std::size_t(rgb.width);
    // resize keeps the memory a vector already has, so a run of pictures of similar size refills
    // the same block.
    rgb.pixels.resize(w * std::size_t(rgb.height) * 3);
    grey.pixels.resize(w * std::size_t(rgb.height));
    auto split_row = split_row_plain;
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2() && !plain_steps.load(std::memory_order_relaxed)) split_row = split_row_avx2;
#endif
    for (int y = 0; y < rgb.height; ++y) {
        split_row(image.constScanLine(y), rgb.width, rgb.pixels.data() + std::size_t(y) * w * 3,
                  grey.pixels.data() + std::size_t(y) * w);
    }
}

// Resizes `channels` interleaved 8-bit planes inside the box: the vertical pass first, each
// output row a weighted sum of source rows taken in order, then the horizontal pass on that small
// result, rounded once at the end. Every column of the vertical pass adds its taps in the same
// order, so columns can be summed side by side in vector registers without changing any bit.
//
// The vertical pass's result: out_h rows of `span` doubles, either row after row or, when
// `transposed`, source column after source column (each column's out_h values side by side). A
// column's values depend only on its rows, so boxes that share their rows can share this pass.
struct Columns {
    // Only grows, so it may hold more than rows x span values. Readers must take the extent from
    // `rows` and `span`, not from the vector's size.
    std::vector<double> values;
    // Samples per row, which is pixels times channels.
    std::size_t span = 0;
    int rows = 0;
    // Set by the pass that filled the buffer. The horizontal pass goes by this flag and not by the
    // current switches, or it could read the values in the wrong layout.
    bool transposed = false;

    // Old values stay in place; the vertical pass overwrites every value inside its extent, so
    // nothing has to be cleared.
    void reserve(std::size_t count) {
        // Only grown: a fresh buffer of this size per resize costs more in page faults and
        // clearing than the filtering itself.
        if (values.size() < count) values.resize(count);
    }
};

// Rows first..first+count of the vertical pass for source columns begin..end, written column by
// column: the tails the vector kernel leaves, in the same sums.
void vertical_rows_transposed(const std::uint8_t* const* first, const std::size_t* taps, const double* const* weights,
                              std::size_t line, std::size_t begin, std::size_t end, int count, std::size_t out_h,
                              double* out) {
    // Column i, row r goes to i x out_h + r, counted from `out`, which the caller has already
    // moved to the first row of the group. With out_h 16 and a group starting at row 8, column 2
    // and r 3 land at 8 + 35 = 43, the place of row 11 in column 2.
    for (int r = 0; r < count; ++r) {
        for (std::size_t i = begin; i < end; ++i) {
            double sum = 0.0;
            const std::uint8_t* src = first[r] + i;
            for (std::size_t k = 0; k < taps[r]; ++k, src += line) sum += weights[r][k] * double(*src);
            out[i * out_h + std::size_t(r)] = sum;
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's 512-bit intrinsics start from a deliberately undefined vector and warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Eight vectors of eight doubles turned over: afterwards v[j] holds element j of each.
__attribute__((target("avx512f"))) inline void transpose8(__m512d* v) {
    // First step: neighbouring vectors are interleaved, the even elements into one result and the
    // odd ones into the other.
    const __m512d t0 = _mm512_unpacklo_pd(v[0], v[1]), t1 = _mm512_unpackhi_pd(v[0], v[1]);
    const __m512d t2 = _mm512_unpacklo_pd(v[2], v[3]), t3 = _mm512_unpackhi_pd(v[2], v[3]);
    const __m512d t4 = _mm512_unpacklo_pd(v[4], v[5]), t5 = _mm512_unpackhi_pd(v[4], v[5]);
    const __m512d t6 = _mm512_unpacklo_pd(v[6], v[7]), t7 = _mm512_unpackhi_pd(v[6], v[7]);
    // The selector 0x88 takes the 128-bit lanes 0 and 2 of each input and 0xDD takes lanes 1 and
    // 3. Thus `a` holds elements 0 and 4 of the first four vectors, `b` elements 2 and 6, `c` 1
    // and 5, `d` 3 and 7; `e` to `h` hold the same for the last four.
    const __m512d a = _mm512_shuffle_f64x2(t0, t2, 0x88), b = _mm512_shuffle_f64x2(t0, t2, 0xDD);
    const __m512d c = _mm512_shuffle_f64x2(t1, t3, 0x88), d = _mm512_shuffle_f64x2(t1, t3, 0xDD);
    const __m512d e = _mm512_shuffle_f64x2(t4, t6, 0x88), f = _mm512_shuffle_f64x2(t4, t6, 0xDD);
    const __m512d g = _mm512_shuffle_f64x2(t5, t7, 0x88), h = _mm512_shuffle_f64x2(t5, t7, 0xDD);
    // The last step joins the halves. Writing back into v works because all eight inputs have
    // already been read into the temporaries.
    v[0] = _mm512_shuffle_f64x2(a, e, 0x88);
    v[4] = _mm512_shuffle_f64x2(a, e, 0xDD);
    v[2] = _mm512_shuffle_f64x2(b, f, 0x88);
    v[6] = _mm512_shuffle_f64x2(b, f, 0xDD);
    v[1] = _mm512_shuffle_f64x2(c, g, 0x88);
    v[5] = _mm512_shuffle_f64x2(c, g, 0xDD);
    v[3] = _mm512_shuffle_f64x2(d, h, 0x88);
    v[7] = _mm512_shuffle_f64x2(d, h, 0xDD);
}

// Eight bytes widened to eight doubles.
__attribute__((target("avx512f"))) inline __m512d widen8(const std::uint8_t* p) {
    // The load takes exactly eight bytes, so a block that ends at the last column does not read
    // past it.
    return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Eight output rows of the vertical pass over 8·G columns from column i. Each row's sums are held
// in G registers across its taps (separate multiplies and adds, in tap order from 0.0): G
// independent chains, so the adder need not wait on the previous tap. The eight rows then go
// through a small tile and are turned over, so that each column's eight values are stored side
// by side.
template <int G>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void vertical_block8(
    const std::uint8_t* const* first, const std::size_t* taps, const double* const* weights, std::size_t line,
    std::size_t i, std::size_t out_h, double* out) {
    // The 64-byte alignment is required by the aligned 512-bit stores and loads below, which fault
    // on any other address.
    alignas(64) double tile[8][8 * G];
    for (int r = 0; r < 8; ++r) {
        __m512d acc[G];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_pd();
        const std::uint8_t* src = first[r] + i;
        const double* w = weights[r];
        // The taps of one output row are consecutive source rows, so moving on by `line` samples
        // reaches the same columns in the next one.
        for (std::size_t k = 0; k < taps[r]; ++k, src += line) {
            const __m512d wk = _mm512_set1_pd(w[k]);
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) acc[g] = _mm512_add_pd(acc[g], _mm512_mul_pd(wk, widen8(src + 8 * g)));
        }
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) _mm512_store_pd(tile[r] + 8 * g, acc[g]);
    }
    for (int g = 0; g < G; ++g) {
        __m512d v[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) v[j] = _mm512_load_pd(tile[j] + 8 * g);
        transpose8(v);
#pragma GCC unroll 8
        // Each store writes eight consecutive values of one column, so at least eight output rows
        // must remain from `out` on. Otherwise it would run into the next column.
        for (std::size_t j = 0; j < 8; ++j) _mm512_storeu_pd(out + (i + 8 * std::size_t(g) + j) * out_h, v[j]);
    }
}

// Eight output rows of the vertical pass, 32 columns per round, then the tails.
__attribute__((target("avx512f,avx512bw"))) void vertical_rows8_avx512(const std::uint8_t* const* first,
                                                                       const std::size_t* taps,
                                                                       const double* const* weights,
                                                                       std::size_t line, std::size_t span,
                                                                       std::size_t out_h, double* out) {
    std::size_t i = 0;
    // After this loop fewer than 32 columns remain, so one test each for 16 and 8 is enough. A
    // span of 61 is done as 32, 16 and 8 columns, and the last five go to the scalar version.
    for (; i + 32 <= span; i += 32) vertical_block8<4>(first, taps, weights, line, i, out_h, out);
    if (i + 16 <= span) {
        vertical_block8<2>(first, taps, weights, line, i, out_h, out);
        i += 16;
    }
    if (i + 8 <= span) {
        vertical_block8<1>(first, taps, weights, line, i, out_h, out);
        i += 8;
    }
    vertical_rows_transposed(first, taps, weights, line, i, span, 8, out_h, out);
}
#pragma GCC diagnostic pop
#endif

// Fills `columns` with the box reduced to out_h rows at full source width, unrounded. The box is
// half-open, must lie inside the picture and must not be empty; both callers check for emptiness
// first. Whatever `columns` held before is lost.
void vertical_pass(const std::uint8_t* pixels, int stride_px, int channels, int left, int top, int right, int bottom,
                   int out_h, Columns& columns) {
    const int in_h = bottom - top;
    const std::size_t line = std::size_t(stride_px) * std::size_t(channels);
    const std::size_t span = std::size_t(right - left) * std::size_t(channels);
    const std::uint8_t* origin = pixels + std::size_t(top) * line + std::size_t(left) * std::size_t(channels);
    columns.reserve(std::size_t(out_h) * span);
    columns.span = span;
    columns.rows = out_h;
    columns.transposed = false;
    // Holds the source row pointers for one output row at a time. Being per thread, it keeps its
    // memory from call to call.
    thread_local std::vector<const std::uint8_t*> rows;
    if (plain_steps.load(std::memory_order_relaxed)) {
        // The plain steps bypass the kept tables as well as the vector kernels, so they depend on
        // no state left by earlier calls.
        TapTable vertical;
        fill_taps(vertical, in_h, out_h);
        for (int y = 0; y < out_h; ++y) {
            rows.clear();
            for (int k = 0; k < vertical.count[std::size_t(y)]; ++k)
                rows.push_back(origin + std::size_t(vertical.first[std::size_t(y)] + k) * line);
            weighted_rows_plain(rows.data(), vertical.weights.data() + vertical.offset[std::size_t(y)], rows.size(),
                                span, columns.values.data() + std::size_t(y) * span);
        }
        return;
    }
    // The reference stays good for the whole call, because only this thread can replace the table
    // and no other lookup happens before the end.
    const TapTable& vertical = cached_taps(in_h, out_h);
#if defined(__x86_64__) && defined(__GNUC__)
    if (transposed_steps()) {
        columns.transposed = true;
        double* out = columns.values.data();
        int y = 0;
        const std::uint8_t* first[8];
        std::size_t taps[8];
        const double* weights[8];
        // Collects, for up to eight output rows, the first source row, the number of taps and the
        // weights. The rows of a group may differ in tap count, so each has its own.
        auto gather = [&](int from, int count) {
            for (int r = 0; r < count; ++r) {
                const std::size_t at = std::size_t(from + r);
                first[r] = origin + std::size_t(vertical.first[at]) * line;
                taps[r] = std::size_t(vertical.count[at]);
                weights[r] = vertical.weights.data() + vertical.offset[at];
            }
        };
        // With out_h 20, two rounds fill rows 0 to 15 and the scalar version below fills the last
        // four. Both write into the same column layout, so the horizontal pass sees no difference.
        for (; y + 8 <= out_h; y += 8) {
            gather(y, 8);
            vertical_rows8_avx512(first, taps, weights, line, span, std::size_t(out_h), out + y);
        }
        if (y < out_h) {
            gather(y, out_h - y);
            vertical_rows_transposed(first, taps, weights, line, 0, span, out_h - y, std::size_t(out_h), out + y);
        }
        return;
    }
    const auto weighted_rows = has_avx2() ? weighted_rows_avx2 : weighted_rows_plain;
#else
    const auto weighted_rows = weighted_rows_plain;
#endif
    for (int y = 0; y < out_h; ++y) {
        const std::size_t taps = std::size_t(vertical.count[std::size_t(y)]);
        const std::uint8_t* first = origin + std::size_t(vertical.first[std::size_t(y)]) * line;
        rows.resize(taps);
        for (std::size_t k = 0; k < taps; ++k) rows[k] = first + k * line;
        weighted_rows(rows.data(), vertical.weights.data() + vertical.offset[std::size_t(y)], taps, span,
                      columns.values.data() + std::size_t(y) * span);
    }
}

// The horizontal pass of output rows y..end over in_w columns from column `offset` of the
// vertical pass's rows, into `out` (out_w samples per row): each sum adds its taps in order from
// 0.0.
void horizontal_rows(const TapTable& horizontal, const Columns& columns, int channels, int offset, int out_w, int y,
                     int end, std::uint8_t* out) {
    // Handles either layout, so it serves as the plain path and also finishes the rows that the
    // grouped kernels leave over.
    const std::size_t c_count = std::size_t(channels);
    // Where sample `i` of row `y` lies, in either layout.
    const std::size_t step = columns.transposed ? std::size_t(columns.rows) : 1;
    for (; y < end; ++y) {
        const double* row = columns.transposed
                                ? columns.values.data() + std::size_t(offset) * c_count * step + std::size_t(y)
                                : columns.values.data() + std::size_t(y) * columns.span + std::size_t(offset) * c_count;
        std::uint8_t* dst = out + std::size_t(y) * std::size_t(out_w) * c_count;
        for (int x = 0; x < out_w; ++x) {
            const std::size_t taps = std::size_t(horizontal.count[std::size_t(x)]);
            const double* weights = horizontal.weights.data() + horizontal.offset[std::size_t(x)];
            for (std::size_t c = 0; c < c_count; ++c) {
                double sum = 0.0;
                const double* base = row + (std::size_t(horizontal.first[std::size_t(x)]) * c_count + c) * step;
                // Taps belong to the same channel of neighbouring pixels, hence the step of
                // c_count samples between them.
                for (std::size_t k = 0; k < taps; ++k) sum += weights[k] * base[k * c_count * step];
                // This is the first rounding of the whole resize. Rounding after the vertical pass
                // as well would give different bytes.
                dst[std::size_t(x) * c_count + c] = round_to_byte(sum);
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The horizontal pass on columns stored side by side: one vector holds eight output rows of a
// sample, so each tap is one load, one multiply and one add for all eight sums, still in tap
// order from 0.0. Rounded as round_to_byte does: floor(v + 0.5), then clamped to 0..255.
__attribute__((target("avx512f"))) int horizontal_rows8_avx512(const TapTable& horizontal, const Columns& columns,
                                                               int channels, int offset, int out_w,
                                                               std::uint8_t* out) {
    const std::size_t c_count = std::size_t(channels);
    const std::size_t rows = std::size_t(columns.rows);
    const std::size_t out_line = std::size_t(out_w) * c_count;
    const double* origin = columns.values.data() + std::size_t(offset) * c_count * rows;
    const __m512d half = _mm512_set1_pd(0.5), lowest = _mm512_setzero_pd(), highest = _mm512_set1_pd(255.0);
    int y = 0;
    // Only full groups of eight are done here. The return value is the first row not yet written,
    // from which the caller continues with horizontal_rows.
    for (; y + 8 <= columns.rows; y += 8) {
        for (int x = 0; x < out_w; ++x) {
            const std::size_t taps = std::size_t(horizontal.count[std::size_t(x)]);
            const double* weights = horizontal.weights.data() + horizontal.offset[std::size_t(x)];
            for (std::size_t c = 0; c < c_count; ++c) {
                const double* base =
                    origin + (std::size_t(horizontal.first[std::size_t(x)]) * c_count + c) * rows + std::size_t(y);
                __m512d sum = _mm512_setzero_pd();
                // Stepping by c_count whole columns reaches the same channel of the next source
                // pixel, for the same eight output rows.
                for (std::size_t k = 0; k < taps; ++k, base += c_count * rows)
                    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_set1_pd(weights[k]), _mm512_loadu_pd(base)));
                const __m512d rounded = _mm512_roundscale_pd(_mm512_add_pd(sum, half), _MM_FROUND_TO_NEG_INF);
                alignas(32) std::int32_t values[8];
                // The values are already whole numbers inside 0 to 255 at this point, so the
                // truncating conversion changes nothing and cannot overflow.
                _mm256_store_si256(reinterpret_cast<__m256i*>(values),
                                   _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(rounded, lowest), highest)));
                std::uint8_t* dst = out + std::size_t(y) * out_line + std::size_t(x) * c_count + c;
                // The eight sums are one sample in eight different output rows, so they are
                // written one output line apart.
                for (std::size_t j = 0; j < 8; ++j) dst[j * out_line] = std::uint8_t(values[j]);
            }
        }
    }
    return y;
}
#pragma GCC diagnostic pop
#endif

// The same sums, four output rows side by side: each sum still adds its taps one by one in
// order from 0.0, but four independent chains keep the adder busy where one chain waited on the
// previous addition at every tap.
std::vector<std::uint8_t> horizontal_pass(const Columns& columns, int channels, int offset, int in_w, int out_w) {
    // Takes its row count from the vertical pass. `offset` and `in_w` are in pixels and select a
    // part of the columns, which lets several boxes with the same rows use one vertical pass;
    // their sum must not exceed the width that pass covered.
    const int out_h = columns.rows;
    std::vector<std::uint8_t> out(std::size_t(out_w) * std::size_t(out_h) * std::size_t(channels));
    if (plain_steps.load(std::memory_order_relaxed)) {
        TapTable fresh;
        fill_taps(fresh, in_w, out_w);
        horizontal_rows(fresh, columns, channels, offset, out_w, 0, out_h, out.data());
        return out;
    }
    const TapTable& horizontal = cached_taps(in_w, out_w);
#if defined(__x86_64__) && defined(__GNUC__)
    if (columns.transposed) {
        const int done = horizontal_rows8_avx512(horizontal, columns, channels, offset, out_w, out.data());
        horizontal_rows(horizontal, columns, channels, offset, out_w, done, out_h, out.data());
        return out;
    }
#endif
    const std::size_t span = columns.span;
    const double* values = columns.values.data();
    const std::size_t c_count = std::size_t(channels);
    const std::size_t out_line = std::size_t(out_w) * c_count;
    int y = 0;
    // Row after row layout: the same sample of the next three rows lies `span` values further on
    // each time, so the four sums share one weight and one base pointer.
    for (; y + 4 <= out_h; y += 4) {
        const double* row = values + std::size_t(y) * span + std::size_t(offset) * c_count;
        std::uint8_t* dst = out.data() + std::size_t(y) * out_line;
        for (int x = 0; x < out_w; ++x) {
            const std::size_t taps = std::size_t(horizontal.count[std::size_t(x)]);
            const double* weights = horizontal.weights.data() + horizontal.offset[std::size_t(x)];
            for (std::size_t c = 0; c < c_count; ++c) {
                const double* base = row + std::size_t(horizontal.first[std::size_t(x)]) * c_count + c;
                double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
                for (std::size_t k = 0; k < taps; ++k, base += c_count) {
                    const double w = weights[k];
                    s0 += w * base[0];
                    s1 += w * base[span];
                    s2 += w * base[2 * span];
                    s3 += w * base[3 * span];
                }
                const std::size_t at = std::size_t(x) * c_count + c;
                dst[at] = round_to_byte(s0);
                dst[out_line + at] = round_to_byte(s1);
                dst[2 * out_line + at] = round_to_byte(s2);
                dst[3 * out_line + at] = round_to_byte(s3);
            }
        }
    }
    // Finishes the up to three rows that do not fill a group of four.
    horizontal_rows(horizontal, columns, channels, offset, out_w, y, out_h, out.data());
    return out;
}

// Working buffer shared by resize_planes and _crop_hashes on one thread. Any resize overwrites it,
// so every horizontal pass that needs a vertical result has to run before the next resize begins.
thread_local Columns resize_columns;

std::vector<std::uint8_t> resize_planes(const std::uint8_t* pixels, int stride_px, int channels, int left, int top,
                                        int right, int bottom, int out_w, int out_h) {
    const int in_w = right - left;
    const int in_h = bottom - top;
    // An empty box gives a picture of zeros in the requested size, so callers need not treat it
    // apart, and the passes below can rely on a non-empty box.
    if (in_w <= 0 || in_h <= 0) {
        return std::vector<std::uint8_t>(std::size_t(out_w) * std::size_t(out_h) * std::size_t(channels), 0);
    }
    vertical_pass(pixels, stride_px, channels, left, top, right, bottom, out_h, resize_columns);
    return horizontal_pass(resize_columns, channels, 0, in_w, out_w);
}

QString hex_of_bits(const std::array<std::uint64_t, 4>& words) {
    QString text;
    text.reserve(64);
    // Padding each word to 16 digits keeps the text at 64 digits. Without it a word with leading
    // zeros would shorten the text, and _hash_similarity gives 0 for texts of unequal length.
    for (std::uint64_t word : words) text += QStringLiteral("%1").arg(word, 16, 16, QLatin1Char('0'));
    return text;
}

double population_variance(const std::vector<double>& values) {
    // No values means no spread. The return also avoids a division by zero, for instance when
    // _sharpness gets a picture without inner pixels.
    if (values.empty()) return 0.0;
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= double(values.size());
    double sum = 0.0;
    for (double v : values) sum += (v - mean) * (v - mean);
    return sum / double(values.size());
}

int hex_value(QChar c) {
    // Returns -1 for anything but a hex digit, which callers must test before using the value as
    // bits.
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Returns an empty text on success and then sets `size`; on failure it returns the message and
// leaves `size` untouched.
QString file_status_error(const QString& path, qint64& size) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return errno_advice(errno);
    // stat succeeds for a directory, so it has to be refused explicitly, with the message that
    // reading it as a file would give.
    if (S_ISDIR(st.st_mode)) return errno_advice(EISDIR);
    size = qint64(st.st_size);
    return {};
}

// A file's bytes in a block kept per thread: fresh file-sized buffers per picture would cost a
// page fault per page, and a library is mostly pictures of similar sizes.
struct FileBytes {
    std::unique_ptr<char[]> block;
    // `capacity` is what the block can hold, `size` how much of it is file content. Bytes beyond
    // `size` are uninitialised or left from an earlier file.
    qint64 capacity = 0;
    qint64 size = 0;

    void reserve(qint64 wanted) {
        if (wanted <= capacity) return;
        std::unique_ptr<char[]> grown(new char[std::size_t(wanted)]);
        // Only the bytes read so far are carried over, which is what lets read_file grow the block
        // in the middle of a file.
        if (size > 0) std::memcpy(grown.get(), block.get(), std::size_t(size));
        block = std::move(grown);
        capacity = wanted;
    }
    void release_if_large() {
        if (capacity > qint64(KEPT_BUFFER_BYTES)) *this = FileBytes();
    }
    // Shares the block without copying; valid until the next read.
    QByteArray view() const { return QByteArray::fromRawData(block.get(), qsizetype(size)); }
};

// Reads to the end, whatever the size was when the file was looked at: a file that grew in
// between is hashed and decoded whole, as a second read of it would be. The messages are those a
// separate read by the decoder or the hash would give.
void read_file(const QString& path, qint64 expected, FileBytes& out) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw ImageFormatError(QStringLiteral("图片文件无法读取：%1（%2）").arg(path, errno_advice(errno)));
    }
    // Set to 0 before reserving, so that growing does not copy the previous file's bytes.
    out.size = 0;
    // The extra byte leaves room for the read that finds the end. For a file of 1,000 bytes the
    // block holds at least 1,001, so once they are all read a further read can return 0 without
    // the block being doubled first.
    out.reserve(std::max<qint64>(expected, 0) + 1);
    for (;;) {
        // A full block must grow before the next read: a request for zero bytes would return 0 and
        // be taken for the end of the file.
        if (out.size == out.capacity) out.reserve(out.capacity * 2);
        const qint64 n = file.read(out.block.get() + out.size, out.capacity - out.size);
        if (n < 0) throw IoError(QStringLiteral("无法读取文件：%1").arg(QDir::toNativeSeparators(path)));
        if (n == 0) break;
        out.size += n;
    }
}

}  // namespace

// An unknown mode name falls back to the first row of the table, so callers always get usable
// weights.
const ModeWeights& mode_weights(const QString& mode) {
    for (const ModeWeights& row : MODE_WEIGHTS) {
        if (mode == QLatin1String(row.mode)) return row;
    }
    return MODE_WEIGHTS[0];
}

// The box is half-open: `right` and `bottom` are the first column and row not included. An empty
// box gives an all-zero picture of the requested size.
GreyImage resize_grey(const GreyImage& image, int left, int top, int right, int bottom, int out_w, int out_h) {
    GreyImage out{out_w, out_h, {}};
    out.pixels = resize_planes(image.pixels.data(), image.width, 1, left, top, right, bottom, out_w, out_h);
    return out;
}

RgbImage resize_rgb(const RgbImage& image, int out_w, int out_h) {
    RgbImage out{out_w, out_h, {}};
    out.pixels = resize_planes(image.pixels.data(), image.width, 3, 0, 0, image.width, image.height, out_w, out_h);
    return out;
}

// Uses the same formula as the row split in extract_features, so features computed from an RGB
// picture alone match those computed from the split one.
GreyImage to_grey(const RgbImage& image) {
    GreyImage grey{image.width, image.height, {}};
    const std::size_t n = std::size_t(image.width) * std::size_t(image.height);
    grey.pixels.resize(n);
    const std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < n; ++i, p += 3) {
        // 0.299 R + 0.587 G + 0.114 B to the nearest integer, in exact integer arithmetic.
        grey.pixels[i] = std::uint8_t((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
    }
    return grey;
}

// Hue, saturation and value are each scaled to 0..255. For (200, 100, 50) the span is 150, the hue
// is (1 - 2/3) / 6 = 0.056 of the circle, stored as 14, the saturation is 255 x 150 / 200 = 191
// and the value is 200.
RgbImage to_hsv(const RgbImage& image) {
    RgbImage hsv{image.width, image.height, std::vector<std::uint8_t>(image.pixels.size())};
    for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
        const int r = image.pixels[i], g = image.pixels[i + 1], b = image.pixels[i + 2];
        const int mx = std::max({r, g, b});
        const int mn = std::min({r, g, b});
        int h = 0, s = 0;
        // Grey pixels keep hue and saturation 0. The test also guards both divisions: the span is
        // not zero inside, and neither is the maximum.
        if (mx != mn) {
            const double span = double(mx - mn);
            const double rc = (mx - r) / span, gc = (mx - g) / span, bc = (mx - b) / span;
            double hue;
            // When two channels share the maximum the first test that holds decides, in the order
            // red, green, blue.
            if (r == mx) {
                hue = bc - gc;
            } else if (g == mx) {
                hue = 2.0 + rc - bc;
            } else {
                hue = 4.0 + gc - rc;
            }
            hue = hue / 6.0;
            // Removes whole turns and so wraps negative hues. For (200, 50, 100) the hue is
            // -0.056, which becomes 0.944 and is stored as 240.
            hue -= std::floor(hue);
            h = int(hue * 255.0);
            s = 255 * (mx - mn) / mx;
        }
        hsv.pixels[i] = std::uint8_t(h);
        hsv.pixels[i + 1] = std::uint8_t(s);
        hsv.pixels[i + 2] = std::uint8_t(mx);
    }
    return hsv;
}

namespace {

// Expects 17 x 16 samples: 17 per row give 16 comparisons with the right-hand neighbour, 256 bits
// in all. A bit is set only when the left sample is strictly brighter, so an even picture hashes
// to zeros.
QString hash_of_small(const std::vector<std::uint8_t>& small) {
    std::array<std::uint64_t, 4> words{};
    int bit = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x, ++bit) {
            if (small[std::size_t(y * 17 + x)] > small[std::size_t(y * 17 + x + 1)])
                words[std::size_t(bit / 64)] |= 1ull << (63 - bit % 64);
        }
    }
    return hex_of_bits(words);
}

}  // namespace

QString _difference_hash(const GreyImage& grey, int left, int top, int right, int bottom) {
    // An empty crop box (a picture one pixel wide or high) hashes to all zeros.
    if (right <= left || bottom <= top) return hex_of_bits({});
    return hash_of_small(resize_grey(grey, left, top, right, bottom, 17, 16).pixels);
}

QStringList _crop_hashes(const GreyImage& grey) {
    const double w = grey.width, h = grey.height;
    // Fractions are cut off by the cast. For a 200 x 100 picture the boxes are the whole, the
    // centre (20,10)-(180,90), the left part up to 170, the right part from 30, the top part up to
    // 85 and the bottom part from 15. The whole picture must stay first: features_of and
    // _crop_similarity rely on that position.
    const int boxes[CROP_HASH_COUNT][4] = {
        {0, 0, grey.width, grey.height},    {int(0.1 * w), int(0.1 * h), int(0.9 * w), int(0.9 * h)},
        {0, 0, int(0.85 * w), grey.height}, {int(0.15 * w), 0, grey.width, grey.height},
        {0, 0, grey.width, int(0.85 * h)},  {0, int(0.15 * h), grey.width, grey.height},
    };
    QStringList hashes;
    // The whole picture and the left and right crops share their rows, so one vertical pass
    // serves all three; the results are the same bits as three separate resizes.
    QString shared[3];
    if (grey.width > 0 && grey.height > 0) {
        // The 16 rows here and the 17 columns below are the sizes _difference_hash uses, which
        // keeps the shared hashes equal to separately computed ones.
        vertical_pass(grey.pixels.data(), grey.width, 1, 0, 0, grey.width, grey.height, 16, resize_columns);
        const int shared_boxes[3] = {0, 2, 3};
        for (int k = 0; k < 3; ++k) {
            const auto& box = boxes[shared_boxes[k]];
            // The left crop of a picture one pixel wide ends at int(0.85) = 0 and is empty. It
            // gets the all-zero hash, as _difference_hash would give.
            shared[k] = box[2] > box[0]
                            ? hash_of_small(horizontal_pass(resize_columns, 1, box[0], box[2] - box[0], 17))
                            : hex_of_bits({});
        }
    }
    // Runs after the shared hashes are finished, because _difference_hash resizes into the same
    // buffer. For a picture without pixels all boxes go through _difference_hash, which returns
    // zeros for them.
    for (int i = 0; i < CROP_HASH_COUNT; ++i) {
        const auto& box = boxes[i];
        if (grey.width > 0 && grey.height > 0 && (i == 0 || i == 2 || i == 3)) {
            // Maps positions 0, 2 and 3 of the list to entries 0, 1 and 2 of `shared`.
            hashes << shared[i == 0 ? 0 : i == 2 ? 1 : 2];
        } else {
            hashes << _difference_hash(grey, box[0], box[1], box[2], box[3]);
        }
    }
    return hashes;
}

std::vector<double> _color_histogram(const RgbImage& image) {
    // Reducing to 48 x 48 first means 2,304 pixels are counted whatever the picture's size.
    const RgbImage hsv = to_hsv(resize_rgb(image, 48, 48));
    std::vector<double> bins(COLOR_FEATURE_SIZE, 0.0);
    for (std::size_t i = 0; i + 2 < hsv.pixels.size(); i += 3) {
        const int h = std::min(11, 12 * hsv.pixels[i] / 256);
        const int s = std::min(2, 3 * hsv.pixels[i + 1] / 256);
        const int v = std::min(2, 3 * hsv.pixels[i + 2] / 256);
        // Twelve hue ranges by three of saturation by three of value; the highest index is (11 x 3
        // + 2) x 3 + 2 = 107, so COLOR_FEATURE_SIZE must be at least 108. The HSV pixel (14, 191,
        // 200) falls into ranges 0, 2 and 2, which is bin 8.
        bins[std::size_t((h * 3 + s) * 3 + v)] += 1.0;
    }
    return _normalized(std::move(bins));
}

std::vector<double> _contour_feature(const GreyImage& p) {
    // Made for a 32 x 32 picture: 8 x 8 cells of 4 x 4 pixels for where the edges are, and eight
    // directions for how they run. A larger picture would index past the 64 cells.
    std::vector<double> grid(64, 0.0), orientation(8, 0.0);
    double total = 0.0;
    // The border pixels are left out because the differences need a neighbour on both sides.
    for (int y = 1; y < p.height - 1; ++y) {
        for (int x = 1; x < p.width - 1; ++x) {
            const double gx = double(p.at(x + 1, y)) - double(p.at(x - 1, y));
            const double gy = double(p.at(x, y + 1)) - double(p.at(x, y - 1));
            const double m = std::sqrt(gx * gx + gy * gy);
            // The gradient's strength is added to its cell: a pixel at x 14, y 9 counts in cell 2
            // x 8 + 3 = 19.
            grid[std::size_t((y / 4) * 8 + x / 4)] += m;
            const double a = (std::atan2(gy, gx) + std::numbers::pi) / (2.0 * std::numbers::pi);
            // The angle is mapped to 0..1, with both ends included. An angle of exactly pi gives
            // 1.0 and thus index 8, which the min puts back into the last bin.
            orientation[std::size_t(std::min(7, int(std::floor(8.0 * a))))] += m;
            total += m;
        }
    }
    // A picture without any gradient has a total of 0 and keeps its zeros instead of being divided
    // by zero.
    if (total != 0.0) {
        for (double& v : grid) v /= total;
        for (double& v : orientation) v /= total;
    }
    grid.insert(grid.end(), orientation.begin(), orientation.end());
    return _normalized(std::move(grid));
}

// Needs a 32 x 32 picture, since the second half reads 4 x 4 blocks of 8 x 8 pixels at fixed
// positions. Values 0 to 15 count neighbour patterns and values 16 to 31 hold the blocks'
// variances.
std::vector<double> _texture_feature(const GreyImage& p) {
    std::vector<double> values(TEXTURE_FEATURE_SIZE, 0.0);
    static constexpr int dx[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
    static constexpr int dy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
    for (int y = 1; y < p.height - 1; ++y) {
        for (int x = 1; x < p.width - 1; ++x) {
            const int centre = p.at(x, y);
            int code = 0;
            // Neighbours are visited clockwise from the top left, the first one ending up in the
            // highest bit. The shift by 4 below keeps the first four (top left, top, top right,
            // right), which gives 16 patterns.
            for (int k = 0; k < 8; ++k) code = (code << 1) | (p.at(x + dx[k], y + dy[k]) >= centre ? 1 : 0);
            values[std::size_t(code >> 4)] += 1.0;
        }
    }
    std::vector<double> block(64);
    for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 4; ++bx) {
            std::size_t k = 0;
            for (int y = by * 8; y < by * 8 + 8; ++y) {
                for (int x = bx * 8; x < bx * 8 + 8; ++x) block[k++] = p.at(x, y);
            }
            // Variances follow the pattern counts, row by row: block row 2, column 1 is value 16 +
            // 9 = 25.
            values[std::size_t(16 + by * 4 + bx)] = population_variance(block);
        }
    }
    return _normalized(std::move(values));
}

// Variance of the Laplacian (four times a pixel minus its four neighbours): strong fine detail
// spreads the responses, an even picture gives 0. With a width or height below 3 there is no inner
// pixel and the result is also 0.
double _sharpness(const GreyImage& p) {
    std::vector<double> responses;
    responses.reserve(std::size_t(std::max(0, (p.width - 2) * (p.height - 2))));
    for (int y = 1; y < p.height - 1; ++y) {
        for (int x = 1; x < p.width - 1; ++x) {
            responses.push_back(4.0 * p.at(x, y) - p.at(x - 1, y) - p.at(x + 1, y) - p.at(x, y - 1) - p.at(x, y + 1));
        }
    }
    return population_variance(responses);
}

// Scales to length 1, so (3, 4) becomes (0.6, 0.8). This is what lets _cosine use a plain dot
// product.
std::vector<double> _normalized(std::vector<double> values) {
    double sum = 0.0;
    for (double v : values) sum += v * v;
    const double n = std::sqrt(sum);
    // A vector of practically no length becomes all zeros instead of being blown up by the
    // division. Its cosine with anything, itself included, is then 0.
    if (n <= 1e-12) {
        std::fill(values.begin(), values.end(), 0.0);
    } else {
        for (double& v : values) v /= n;
    }
    return values;
}

namespace {

void features_of(const RgbImage& image, const GreyImage& grey, ImageFeatures& features) {
    features.crop_hashes = _crop_hashes(grey);
    // The first crop box is the whole picture, so its hash serves as the perceptual hash without a
    // further resize.
    features.perceptual_hash = features.crop_hashes.value(0);
    // Measured at a fixed 64 x 64, so that the value does not depend directly on the picture's
    // pixel count.
    features.sharpness = _sharpness(resize_grey(grey, 0, 0, grey.width, grey.height, 64, 64));
    features.color_feature = _color_histogram(image);
    const GreyImage grey32 = resize_grey(grey, 0, 0, grey.width, grey.height, 32, 32);
    features.contour_feature = _contour_feature(grey32);
    features.texture_feature = _texture_feature(grey32);
}

}  // namespace

// Fills only what comes from pixels. Width, height, file size and the file's hash are left as the
// caller set them.
void compute_pixel_features(const RgbImage& image, ImageFeatures& features) {
    features_of(image, to_grey(image), features);
}

// Acts on all threads, from the next time each of them reads the switch.
void use_plain_image_steps(bool plain) { plain_steps.store(plain); }

void use_wide_image_steps(bool wide) { wide_steps.store(wide); }

void use_single_file_read(bool single) { single_read.store(single); }

// Size to which a picture is reduced while decoding: the shorter side goes to SHRINK_MIN_SIDE_PX
// and the longer one in proportion. Rounding up keeps the sides from falling below the exact
// result. Pictures already at or below the limit keep their size, so nothing is enlarged.
QSize shrink_box(QSize size) {
    const int shorter = std::min(size.width(), size.height());
    if (shorter <= SHRINK_MIN_SIDE_PX) return size;
    const double factor = double(SHRINK_MIN_SIDE_PX) / shorter;
    return QSize(int(std::ceil(size.width() * factor)), int(std::ceil(size.height() * factor)));
}

// Runs in a fixed order: look at the file, read and decode it, split the pixels, compute the
// features, then hash the bytes. Failures of the file or the decoder come out as VisualSearchError
// with the file's name in the message.
ImageFeatures extract_features(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    auto unreadable = [&](const QString& error) {
        return VisualSearchError(QStringLiteral("无法读取图片 %1：%2").arg(name, error), ErrorKind::Io);
    };
    ImageFeatures features;
    const QString status_error = file_status_error(path, features.file_size);
    if (!status_error.isEmpty()) throw unreadable(status_error);

    // Kept per thread and reused: fresh picture-sized buffers per file cost more in page faults
    // and clearing than the copy into them. Very large ones are let go after use.
    thread_local RgbImage rgb;
    thread_local GreyImage grey;
    thread_local FileBytes bytes;
    // Runs on every way out, thrown errors included, so an unusually large picture does not stay
    // in memory for the thread's lifetime.
    const auto release_large = qScopeGuard([] {
        if (rgb.pixels.capacity() > KEPT_BUFFER_BYTES) rgb.pixels = std::vector<std::uint8_t>();
        if (grey.pixels.capacity() > KEPT_BUFFER_BYTES) grey.pixels = std::vector<std::uint8_t>();
        bytes.release_if_large();
    });
    const bool once = single_read.load(std::memory_order_relaxed);
    try {
        ShrunkImage decoded;
        if (once) {
            read_file(path, features.file_size, bytes);
            // The decoder picks the box once it has read the header: no probe of its own first.
            decoded = decode_image_shrunk_data(bytes.view(), shrink_box, path);
        } else {
            decoded = decode_image_shrunk(path, shrink_box(probe_image(path).size));
        }
        // The stored size is taken from decoded.info because decoded.image may be the reduced
        // version. finish_comparison compares these stored sizes.
        features.width = decoded.info.size.width();
        features.height = decoded.info.size.height();
        const QImage& image = decoded.image;
        if (image.width() <= 0 || image.height() <= 0 || features.width <= 0 || features.height <= 0) {
            throw VisualSearchError(QStringLiteral("图片尺寸无效：%1").arg(path), ErrorKind::Validation);
        }
        split_rgba(image, rgb, grey);
    } catch (const VisualSearchError&) {
        // The invalid size error passes on unchanged; the handler below would wrap it in a second
        // message.
        throw;
    } catch (const std::exception& e) {
        throw with_detail(unreadable(error_message(e)), error_detail(e));
    }

    features_of(rgb, grey, features);
    try {
        // With a single read the hash is taken over the very bytes that were decoded, so `bytes`
        // must not be refilled before this point.
        features.file_sha256 = once ? sha256_hex(bytes.view()) : sha256_file(path);
    } catch (const Error& e) {
        throw unreadable(e.message());
    }
    return features;
}

// Reverses hex_of_bits: 16 digits per word, the first digit in the highest bits. After a false
// return `words` may be partly filled and must not be used.
bool parse_hash256(const QString& text, std::array<std::uint64_t, 4>& words) {
    if (text.size() != 64) return false;
    words = {};
    for (int i = 0; i < 64; ++i) {
        const int v = hex_value(text[i]);
        if (v < 0) return false;
        words[std::size_t(i / 16)] = (words[std::size_t(i / 16)] << 4) | std::uint64_t(v);
    }
    return true;
}

// Share of equal bits, with four bits to a digit. Two 64-digit hashes that differ in 16 bits give
// 1 - 16 / 256 = 0.9375. Empty texts or texts of different length give 0.
double _hash_similarity(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty() || a.size() != b.size()) return 0.0;
    int differing = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const int x = hex_value(a[i]), y = hex_value(b[i]);
        // Text that is not a hexadecimal number compares as nothing in common.
        if (x < 0 || y < 0) return 0.0;
        // XOR leaves the differing bits of one digit: a against 3 is 1010 against 0011, which
        // differ in two bits.
        differing += std::popcount(unsigned(x ^ y));
    }
    return 1.0 - double(differing) / (4.0 * double(a.size()));
}

// Compares the query's whole picture with every crop of the candidate, and every crop of the query
// with the candidate's whole picture, and keeps the best. This finds a crop whichever side it is
// on. Two crops are not compared with each other, and both lists must have the whole picture
// first.
double _crop_similarity(const QStringList& q, const QStringList& c) {
    if (q.isEmpty() || c.isEmpty()) return 0.0;
    double best = 0.0;
    for (const QString& h : c) best = std::max(best, _hash_similarity(q.first(), h));
    for (const QString& h : q) best = std::max(best, _hash_similarity(h, c.first()));
    return best;
}

double _cosine(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || a.size() != b.size()) return 0.0;
    // The inputs are expected at length 1 or all zero, as _normalized leaves them. The clamp takes
    // off rounding errors just above 1.
    return std::clamp(dot_product(a.data(), b.data(), a.size()), 0.0, 1.0);
}

double weighted_total(const PartialScores& s, const ModeWeights& w) {
    // A crop match counts slightly less than a match of the whole: with phash 0.90 and crop 1.0
    // the hash part is 0.98.
    const double hash_part = std::max(s.phash, 0.98 * s.crop);
    return hash_part * w.hash + s.shape * w.contour + s.color * w.color + s.texture * w.texture;
}

FeatureComparison finish_comparison(const PartialScores& s, const ModeWeights& w, bool exact,
                                    const ImageFeatures& query, int candidate_width, int candidate_height,
                                    qint64 candidate_size) {
    const double hash_part = std::max(s.phash, 0.98 * s.crop);
    double total = weighted_total(s, w);
    // Treating a height of 0 as 1 avoids a division by zero.
    const double aq = double(query.width) / std::max(1, query.height);
    const double ac = double(candidate_width) / std::max(1, candidate_height);
    // Difference relative to the larger ratio: 3000 x 2000 against 4000 x 3000 is (1.5 - 1.333) /
    // 1.5 = 0.111, far above the 0.025 used below.
    const double aspect_delta = std::fabs(aq - ac) / std::max({aq, ac, 1e-9});
    const bool same_dimensions = query.width == candidate_width && query.height == candidate_height;
    // Smaller file size over larger, so the order of the two does not matter; the 1 in the divisor
    // covers two empty files.
    const double size_ratio = double(std::min(query.file_size, candidate_size)) /
                              double(std::max({query.file_size, candidate_size, qint64(1)}));

    // The weights add up to 1, but the estimate is held at 0.94, so only a recognised type or an
    // exact match can go higher.
    double probability = std::min(0.94, 0.58 * hash_part + 0.2 * s.shape + 0.12 * s.color + 0.1 * s.texture);
    QString type = QStringLiteral("非重复但高度相似");
    // Names the type and raises the probability to at least the given floor; an estimate already
    // above it is kept.
    auto match = [&](const char16_t* name, double floor) {
        type = QString::fromUtf16(name);
        probability = std::max(probability, floor);
    };
    // The first branch that holds decides, and the conditions overlap, so their order matters.
    // With phash 0.99, equal dimensions and a size ratio of 0.5, the first similarity branch wins
    // although the third would hold as well.
    if (exact) {
        type = QStringLiteral("完全重复");
        probability = 1.0;
        total = 1.0;
    } else if (s.phash >= 0.94 && same_dimensions && size_ratio < 0.82) {
        match(u"压缩版本", 0.94);
    } else if (s.phash >= 0.9 && s.shape >= 0.86 && same_dimensions && s.color < 0.9) {
        // The picture's structure agrees at equal dimensions, but the colours have shifted below
        // 0.9.
        match(u"加水印版本", 0.86);
    } else if (s.phash >= 0.985 && same_dimensions) {
        match(u"文件不同但画面一致", 0.985);
    } else if (s.phash >= 0.965 && aspect_delta < 0.025 && !same_dimensions) {
        match(u"不同清晰度版本", 0.965);
    } else if (s.crop >= 0.965 && (aspect_delta >= 0.025 || s.phash < s.crop - 0.02)) {
        // Needs a strong crop match plus a sign that the whole differs: another aspect ratio, or a
        // whole-picture hash more than 0.02 behind the crop score.
        match(u"裁切版本", 0.94);
    } else if (s.phash >= 0.94 && s.shape >= 0.92 && s.color >= 0.94) {
        // The same label as the first similarity branch, reached without any condition on
        // dimensions or file size and therefore with a lower floor.
        match(u"压缩版本", 0.92);
    } else if (s.phash >= 0.9 && s.shape >= 0.88 && same_dimensions) {
        match(u"加水印版本", 0.86);
    }

    QStringList reasons;
    // The default type is recognised by its text, so this literal and the one that initialises
    // `type` must stay the same.
    if (type != QStringLiteral("非重复但高度相似")) reasons << QStringLiteral("疑似") + type;
    if (s.shape >= 0.82) reasons << QStringLiteral("轮廓接近");
    if (s.color >= 0.84) reasons << QStringLiteral("主色接近");
    if (s.texture >= 0.82) reasons << QStringLiteral("纹理接近");
    if (s.crop >= 0.9) reasons << QStringLiteral("构图接近");
    // Guarantees at least one reason, by naming the strongest of the three feature scores when
    // none reached its threshold.
    if (reasons.isEmpty()) {
        // Ties go to contour, then texture, then colour.
        QString label = QStringLiteral("轮廓");
        double best = s.shape;
        if (s.texture > best) {
            label = QStringLiteral("纹理");
            best = s.texture;
        }
        // `best` already includes texture here, so colour must beat both of the others.
        if (s.color > best) label = QStringLiteral("主色");
        reasons << label + QStringLiteral("相对接近");
    }

    FeatureComparison result;
    // An exact match has set the total to 1.0 above; otherwise the clamp keeps the result within
    // 0..1 whatever the mode's weights add up to.
    result.total_similarity = std::clamp(total, 0.0, 1.0);
    result.contour_score = s.shape;
    result.color_score = s.color;
    result.texture_score = s.texture;
    result.hash_score = s.phash;
    result.crop_score = s.crop;
    result.duplicate_probability = std::clamp(probability, 0.0, 1.0);
    result.duplicate_type = type;
    result.reasons = reasons;
    return result;
}

FeatureComparison compare_features(const ImageFeatures& query, const ImageFeatures& candidate, const QString& mode) {
    PartialScores s;
    s.phash = _hash_similarity(query.perceptual_hash, candidate.perceptual_hash);
    s.crop = _crop_similarity(query.crop_hashes, candidate.crop_hashes);
    s.shape = _cosine(query.contour_feature, candidate.contour_feature);
    s.color = _cosine(query.color_feature, candidate.color_feature);
    s.texture = _cosine(query.texture_feature, candidate.texture_feature);
    // Exactness rests on the file hashes alone. It overrides the type, the probability and the
    // total, while the partial scores are still reported as computed.
    const bool exact = query.file_sha256 == candidate.file_sha256;
    return finish_comparison(s, mode_weights(mode), exact, query, candidate.width, candidate.height,
                             candidate.file_size);
}

QByteArray _pack(const std::vector<double>& values) {
    QByteArray bytes(qsizetype(values.size() * 4), Qt::Uninitialized);
    char* out = bytes.data();
    for (double v : values) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(float(v));
        for (int k = 0; k < 4; ++k) *out++ = char((bits >> (8 * k)) & 0xFFu);
    }
    return bytes;
}

std::vector<double> _unpack(const QByteArray& bytes) {
    // A length that is not a multiple of four cannot be a list of floats and is reported as
    // corruption. Empty input passes and gives an empty vector.
    if (bytes.size() % 4 != 0) throw VisualSearchError(QStringLiteral("索引特征长度无效"), ErrorKind::Corruption);
    std::vector<double> values(std::size_t(bytes.size() / 4));
    // Read as unsigned bytes: a signed char of 0x80 or more would be sign-extended and fill the
    // higher bits with ones.
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (std::size_t i = 0; i < values.size(); ++i, in += 4) {
        const std::uint32_t bits =
            std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
        values[i] = double(std::bit_cast<float>(bits));
    }
    return values;
}

// Keeps the list's order, which matters because the first hash stands for the whole picture.
QString _pack_hashes(const QStringList& hashes) {
    Json array = Json::array();
    for (const QString& h : hashes) array.push_back(to_std(h));
    return QString::fromUtf8(to_json_text(array));
}

QStringList _unpack_hashes(const QString& json_text) {
    QStringList hashes;
    // A blank text means no hashes, and so does JSON that is not an array; _crop_similarity then
    // gives 0.
    if (json_text.trimmed().isEmpty()) return hashes;
    const Json array = parse_json(json_text.toUtf8());
    if (!array.is_array()) return hashes;
    for (const Json& item : array) {
        if (item.is_string()) hashes << from_std(item.get<std::string>());
    }
    return hashes;
}

}  // namespace qimu
