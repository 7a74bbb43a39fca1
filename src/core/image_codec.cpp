#include "core/image_codec.h"
#include "core/image_png_copy.h"

#include <dlfcn.h>
#include <libintl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// glib names a struct member `signals`, which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <vips/vips.h>
#pragma pop_macro("signals")
#include <webp/decode.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

namespace qimu {

namespace {

constexpr int QT_ALLOCATION_LIMIT_MB = int(MAX_IMAGE_PIXELS * 4 / (1024 * 1024));

// libvips is opened on the first decode or encode, not linked: with the seventy-odd libraries it
// brings (every format's codec) it cost each start of the program about 130 ms in the dynamic
// loader, before the window could begin, on starts that decode nothing until the window is up.
// Each entry point used here is a pointer of the library's own type with the library's own name,
// so that the calls below read as plain calls; they are set once, under the codec's call_once.
#define QIMU_VIPS_ENTRY_POINTS(X)                                                                                     \
    X(vips_init)                                                                                                      \
    X(vips_block_untrusted_set) X(vips_cache_set_max) X(vips_error_buffer) X(vips_error_clear)                        \
        X(vips_source_new_from_memory) X(vips_source_new_from_file) X(vips_jpegload_source) X(vips_pngload_source)    \
            X(vips_gifload_source) X(vips_tiffload_source) X(vips_webpload_source) X(vips_heifload_source)            \
                X(vips_image_guess_interpretation) X(vips_colourspace) X(vips_cast_uchar) X(vips_bandjoin_const1)     \
                    X(vips_extract_band) X(vips_premultiply) X(vips_resize) X(vips_unpremultiply) X(vips_round)       \
                        X(vips_gravity) X(vips_region_new) X(vips_region_prepare) X(vips_image_new_from_memory)       \
                            X(vips_image_get_orientation) X(vips_image_hasalpha) X(vips_autorot) X(vips_extract_area) \
                                X(vips_array_double_new) X(vips_area_unref) X(vips_flatten) X(vips_jpegsave_buffer)   \
                                    X(vips_webpsave_buffer) X(g_object_unref) X(g_free) X(g_log_set_handler)          \
                                        X(vips_format_sizeof_unsafe) X(vips_version) X(g_module_open)

#define QIMU_VIPS_POINTER(name) decltype(&::name) name = nullptr;
QIMU_VIPS_ENTRY_POINTS(QIMU_VIPS_POINTER)
#undef QIMU_VIPS_POINTER

// The library's run-time name; its major version has stayed 42 through the whole 8.x series.
constexpr const char* VIPS_LIBRARY_NAMES[] = {"libvips.so.42", "libvips.so"};

bool open_vips() {
    void* library = nullptr;
    for (const char* name : VIPS_LIBRARY_NAMES) {
        if ((library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    }
    if (!library) return false;
    bool complete = true;
#define QIMU_VIPS_RESOLVE(name)                                                  \
    name = reinterpret_cast<decltype(name)>(::dlsym(library, #name)); \
    complete = complete && name;
    QIMU_VIPS_ENTRY_POINTS(QIMU_VIPS_RESOLVE)
#undef QIMU_VIPS_RESOLVE
    return complete;
}

bool g_vips_ready = false;

// libvips starts by loading every format module in its modules folder: PDF, ImageMagick, slide
// scanners, JPEG XL and HEIF, a hundred-odd libraries that took 80–300 ms of the first decode
// here (and a close soon after the first paint waits for that decode). Of those formats only
// HEIF/AVIF is accepted, so its module alone is loaded, on the first HEIF decode. libvips finds
// the folder from its install prefix, which VIPSHOME overrides: it names a prefix that holds no
// folder, set when the program starts (see prepare_image_codec_environment). A VIPSHOME the user
// set is left to do what it says.
constexpr const char* NO_MODULES_PREFIX = "/dev/null";
bool g_heif_module_separate = false;
bool g_vipshome_ours = false;

// The prefix libvips was installed under, from where its library lies ("/usr" for
// /usr/lib/x86_64-linux-gnu/libvips.so.42); empty when the layout is not a known one.
QByteArray install_prefix() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(vips_init), &info) == 0 || !info.dli_fname) return {};
    QByteArray folder(info.dli_fname);
    for (int up = 0; up < 3; ++up) {
        const qsizetype slash = folder.lastIndexOf('/');
        if (slash <= 0) return {};
        const QByteArray name = folder.mid(slash + 1);
        if (up > 0 && (name == "lib" || name == "lib64" || name == "lib32")) return folder.left(slash);
        folder.truncate(slash);
    }
    return {};
}

bool start_vips_without_modules() {
    // libvips, given no VIPSHOME, would set it itself, on this pool thread.
    if (!g_vipshome_ours) return vips_init("qimu") == 0;
    g_heif_module_separate = true;
    const bool started = vips_init("qimu") == 0;
    // Its messages' translations, which it looked for under VIPSHOME, lie under its real prefix.
    if (const QByteArray prefix = install_prefix(); !prefix.isEmpty()) {
        const QByteArray domain =
            "vips" + QByteArray::number(vips_version(0)) + '.' + QByteArray::number(vips_version(1));
        ::bindtextdomain(domain.constData(), (prefix + "/share/locale").constData());
    }
    return started;
}

// The HEIF module beside the library actually loaded, in libvips's own layout.
QByteArray heif_module_path() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(vips_init), &info) == 0 || !info.dli_fname) return {};
    const QByteArray library(info.dli_fname);
    const qsizetype slash = library.lastIndexOf('/');
    if (slash < 0) return {};
    return library.left(slash) + "/vips-modules-" + QByteArray::number(vips_version(0)) + '.' +
           QByteArray::number(vips_version(1)) + "/vips-heif.so";
}

void ensure_heif_module() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!g_heif_module_separate) return;
        const QByteArray path = heif_module_path();
        // Opening it registers its loaders with libvips; where it is missing, HEIF files fail
        // with libvips's own reason, as any other file it cannot decode.
        if (!path.isEmpty()) (void)g_module_open(path.constData(), G_MODULE_BIND_LAZY);
    });
}

void ensure_codec() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_vips_ready = open_vips() && start_vips_without_modules();
        if (g_vips_ready) {
            // Loaders for formats we never accept (ImageMagick, PDF, SVG, FITS, ...) stay off
            // even if a future caller forgets to sniff the format first.
            vips_block_untrusted_set(TRUE);
            // Files are rewritten in place (thumbnails); a cached load could hand back old pixels.
            vips_cache_set_max(0);
            // Decoder complaints come back as the error of the failing call; the rest (ignored
            // colour profiles, recoverable glitches) is noise on stderr.
            g_log_set_handler(
                "VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        }
        // Qt refuses images above 256 MB by default; BMP decodes go through Qt and may be as
        // large as any other format, but no larger.
        QImageReader::setAllocationLimit(QT_ALLOCATION_LIMIT_MB);
    });
    if (!g_vips_ready) throw ImageFormatError(QStringLiteral("图像解码库无法初始化。"));
}

QString take_vips_error() {
    QString text = QString::fromUtf8(vips_error_buffer()).trimmed();
    vips_error_clear();
    return text;
}

// Owns one reference to a GObject.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    void reset(T* p = nullptr) {
        if (p_) g_object_unref(p_);
        p_ = p;
    }
    T* get() const { return p_; }
    T** out() {
        reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};
using Image = Ref<VipsImage>;

// Where the bytes come from, with the name that error messages show.
struct Input {
    QString path;  // empty for in-memory data
    const QByteArray* data = nullptr;
    QString label() const { return path.isEmpty() ? QStringLiteral("（内存数据）") : path; }
};

[[noreturn]] void fail_decode(const Input& in, const QString& reason, const QString& detail = {}) {
    QString message = QStringLiteral("图片无法解码：%1").arg(in.label());
    if (!reason.isEmpty()) message += QStringLiteral("（%1）").arg(reason);
    throw with_detail(ImageFormatError(message), detail);
}

// The decoders' own words ("VipsJpeg: Premature end of input file") go to the log; the user
// reads what it means for the file.
const QString UNREADABLE_CONTENT = QStringLiteral("文件可能已损坏、不完整，或不是受支持的图片，请换一个文件再试");

[[noreturn]] void fail_vips(const Input& in) { fail_decode(in, UNREADABLE_CONTENT, take_vips_error()); }

ImageFormat sniff(const QByteArray& head) {
    auto at = [&](int offset, const char* magic) {
        const QByteArray m(magic);
        return head.size() >= offset + m.size() && head.mid(offset, m.size()) == m;
    };
    if (at(0, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (at(0, "\xff\xd8\xff")) return ImageFormat::Jpeg;
    if (at(0, "GIF87a") || at(0, "GIF89a")) return ImageFormat::Gif;
    if (at(0, "BM")) return ImageFormat::Bmp;
    if (at(0, "II*") && head.size() > 3 && head[3] == '\0') return ImageFormat::Tiff;
    if (at(0, "MM") && head.size() > 3 && head[2] == '\0' && head[3] == '*') return ImageFormat::Tiff;
    if (at(0, "RIFF") && at(8, "WEBP")) return ImageFormat::Webp;
    if (at(4, "ftyp")) {
        static const char* const brands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                             "heis", "mif1", "msf1", "avif", "avis"};
        for (const char* brand : brands)
            if (at(8, brand)) return ImageFormat::Heif;
    }
    return ImageFormat::Unknown;
}

// A file that cannot be opened: why, in the user's words; Qt's text for the log.
[[noreturn]] void fail_open(const QString& path, const QFile& file) {
    const int error = errno ? errno : EACCES;
    throw with_detail(ImageFormatError(QStringLiteral("图片文件无法读取：%1（%2）").arg(path, errno_advice(error))),
                      file.errorString());
}

QByteArray read_head(const Input& in) {
    if (in.data) return in.data->left(32);
    QFileInfo info(in.path);
    if (!info.exists() || !info.isFile()) throw ImageNotFoundError(QStringLiteral("图片文件不存在：%1").arg(in.path));
    QFile file(in.path);
    if (!file.open(QIODevice::ReadOnly)) fail_open(in.path, file);
    return file.read(32);
}

ImageFormat detect(const Input& in) {
    const ImageFormat format = sniff(read_head(in));
    if (format == ImageFormat::Unknown) throw ImageFormatError(QStringLiteral("不支持的图片格式：%1").arg(in.label()));
    return format;
}

void check_pixels(const Input& in, qint64 width, qint64 height) {
    if (width <= 0 || height <= 0) fail_decode(in, QStringLiteral("尺寸无效"));
    if (width * height > MAX_IMAGE_PIXELS)
        throw ImageFormatError(QStringLiteral("图片尺寸过大：%1（%2 × %3）").arg(in.label()).arg(width).arg(height));
}

bool swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

// ---- libvips side ----

Ref<VipsSource> open_source(const Input& in) {
    Ref<VipsSource> source(in.data ? vips_source_new_from_memory(in.data->constData(), size_t(in.data->size()))
                                   : vips_source_new_from_file(QFile::encodeName(in.path).constData()));
    if (!source) fail_vips(in);
    return source;
}

// Header-only load (libvips loaders are lazy: pixels are decoded when first read).
// `jpeg_shrink` is the DCT scaling factor, 1, 2, 4 or 8.
Image load(const Input& in, VipsSource* source, ImageFormat format, bool sequential, int jpeg_shrink = 1) {
    const VipsAccess access = sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
    Image out;
    int rc = -1;
    switch (format) {
        case ImageFormat::Jpeg:
            rc = vips_jpegload_source(source, out.out(), "access", access, "shrink", jpeg_shrink, "fail_on",
                                      VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        case ImageFormat::Png:
            rc = vips_pngload_source(source, out.out(), "access", access, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        case ImageFormat::Gif:
            rc = vips_gifload_source(source, out.out(), "access", access, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        case ImageFormat::Tiff:
            rc = vips_tiffload_source(source, out.out(), "access", access, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        case ImageFormat::Webp:
            rc = vips_webpload_source(source, out.out(), "access", access, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        case ImageFormat::Heif:
            ensure_heif_module();
            rc = vips_heifload_source(source, out.out(), "access", access, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        default:
            break;
    }
    if (rc != 0 || !out) fail_vips(in);
    return out;
}

// Any band layout and depth to 8-bit sRGB with alpha, 4 bands.
Image to_srgba(const Input& in, Image image) {
    Image next;
    const VipsInterpretation interp = vips_image_guess_interpretation(image.get());
    if (interp != VIPS_INTERPRETATION_sRGB || image.get()->BandFmt != VIPS_FORMAT_UCHAR) {
        if (vips_colourspace(image.get(), next.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) fail_vips(in);
        image = std::move(next);
    }
    if (image.get()->BandFmt != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(image.get(), next.out(), nullptr) != 0) fail_vips(in);
        image = std::move(next);
    }
    const int bands = image.get()->Bands;
    if (bands == 3) {
        if (vips_bandjoin_const1(image.get(), next.out(), 255.0, nullptr) != 0) fail_vips(in);
        image = std::move(next);
    } else if (bands > 4) {
        if (vips_extract_band(image.get(), next.out(), 0, "n", 4, nullptr) != 0) fail_vips(in);
        image = std::move(next);
    } else if (bands != 4) {
        fail_decode(in, QStringLiteral("通道数 %1").arg(bands));
    }
    return image;
}

// Resamples 4-band uchar RGBA to exactly `target`, filtering premultiplied so transparent pixels
// do not bleed their colour into the edges.
Image resample(const Input& in, Image image, QSize target, ResizeFilter filter) {
    VipsImage* src = image.get();
    if (src->Xsize == target.width() && src->Ysize == target.height()) return image;
    const VipsKernel kernel = filter == ResizeFilter::Lanczos ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR;
    const double hscale = double(target.width()) / src->Xsize;
    const double vscale = double(target.height()) / src->Ysize;
    Image pre, resized, un, rounded, cast;
    if (vips_premultiply(src, pre.out(), nullptr) != 0) fail_vips(in);
    if (vips_resize(pre.get(), resized.out(), hscale, "vscale", vscale, "kernel", kernel, nullptr) != 0) fail_vips(in);
    if (vips_unpremultiply(resized.get(), un.out(), nullptr) != 0) fail_vips(in);
    // Casting truncates; without rounding, every pass would darken by up to one level.
    if (vips_round(un.get(), rounded.out(), VIPS_OPERATION_ROUND_RINT, nullptr) != 0) fail_vips(in);
    if (vips_cast_uchar(rounded.get(), cast.out(), nullptr) != 0) fail_vips(in);
    // Rounding inside the resampler may leave a side one pixel off; the caller's size is exact.
    if (cast.get()->Xsize != target.width() || cast.get()->Ysize != target.height()) {
        Image fixed;
        if (vips_gravity(cast.get(), fixed.out(), VIPS_COMPASS_DIRECTION_NORTH_WEST, target.width(), target.height(),
                         "extend", VIPS_EXTEND_COPY, nullptr) != 0)
            fail_vips(in);
        return fixed;
    }
    return cast;
}

// Renders the pipeline on the calling thread in strips from top to bottom instead of by libvips'
// worker threads. Two reasons: a loader's failure on a damaged file (a truncated PNG, say) comes
// back from `vips_region_prepare` every time, whereas the threaded sink of this libvips sometimes
// lost it and returned half a picture as a success; and pool workers each run their own pipeline,
// so a few more threads per pipeline would only contend for the cores. Top-to-bottom strips suit
// sequential loaders too.
QImage to_qimage(const Input& in, VipsImage* image) {
    if (image->Bands != 4 || image->BandFmt != VIPS_FORMAT_UCHAR) fail_decode(in, QStringLiteral("像素格式"));
    const int width = image->Xsize, height = image->Ysize;
    QImage result(width, height, QImage::Format_RGBA8888);
    if (result.isNull()) throw ImageFormatError(QStringLiteral("图片内存不足：%1").arg(in.label()));
    Ref<VipsRegion> region(vips_region_new(image));
    if (!region) fail_vips(in);
    constexpr int STRIP_LINES = 64;
    const size_t line_bytes = size_t(width) * 4;
    for (int top = 0; top < height; top += STRIP_LINES) {
        VipsRect strip{0, top, width, std::min(STRIP_LINES, height - top)};
        if (vips_region_prepare(region.get(), &strip) != 0) fail_vips(in);
        for (int y = top; y < top + strip.height; ++y)
            std::memcpy(result.scanLine(y), VIPS_REGION_ADDR(region.get(), 0, y), line_bytes);
    }
    return result;
}

// ---- Opaque images: separable resampling in fixed point ----
//
// For an image without transparency there is nothing to premultiply, and a plain two-pass
// convolution in integer arithmetic is several times faster than libvips' general path. The
// kernel is widened by the reduction factor (so that a reduction averages every source pixel it
// covers) and its weights are normalised; the horizontal pass rounds to 8 bits before the
// vertical one.

constexpr int WEIGHT_BITS = 22;  // 8-bit samples times these weights stay within 32 bits

struct Kernel {
    double support;  // at a scale of 1
    double (*weight)(double);
};

double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double triangle(double x) { return std::max(0.0, 1.0 - std::abs(x)); }

struct Taps {
    std::vector<int> first;       // per output pixel
    std::vector<int> count;       // per output pixel
    std::vector<qint32> weights;  // `width` per output pixel
    int width = 0;
};

Taps make_taps(int in, int out, const Kernel& kernel) {
    const double scale = double(in) / out;
    const double filter_scale = std::max(1.0, scale);
    const double support = kernel.support * filter_scale;
    Taps taps;
    taps.width = int(std::ceil(support)) * 2 + 1;
    taps.first.resize(size_t(out));
    taps.count.resize(size_t(out));
    taps.weights.assign(size_t(out) * size_t(taps.width), 0);
    std::vector<double> w(size_t(taps.width));
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, int(centre - support + 0.5));
        const int hi = std::min(in, int(centre + support + 0.5));
        const int n = std::min(taps.width, hi - lo);
        double total = 0;
        for (int k = 0; k < n; ++k) {
            w[size_t(k)] = kernel.weight((lo + k + 0.5 - centre) / filter_scale);
            total += w[size_t(k)];
        }
        taps.first[size_t(i)] = lo;
        taps.count[size_t(i)] = n;
        qint32* out_w = taps.weights.data() + size_t(i) * size_t(taps.width);
        for (int k = 0; k < n; ++k)
            out_w[k] = qint32(std::lround((total != 0 ? w[size_t(k)] / total : 0) * (1 << WEIGHT_BITS)));
    }
    return taps;
}

inline uchar clip8(qint32 v) {
    v >>= WEIGHT_BITS;
    return uchar(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Averages each k × l block (the last ones may be smaller): the cheap first step of a large
// reduction, as a JPEG's DCT scaling is.
QImage box_shrink(const QImage& rgba, int k, int l) {
    const int out_w = (rgba.width() + k - 1) / k, out_h = (rgba.height() + l - 1) / l;
    QImage out(out_w, out_h, QImage::Format_RGBA8888);
    if (out.isNull()) throw ImageEncodeError(QStringLiteral("图像处理失败：内存不足。"));
    std::vector<quint32> sum(size_t(out_w) * 3);
    for (int oy = 0; oy < out_h; ++oy) {
        std::fill(sum.begin(), sum.end(), 0u);
        const int y0 = oy * l, y1 = std::min(rgba.height(), y0 + l);
        for (int y = y0; y < y1; ++y) {
            const uchar* p = rgba.constScanLine(y);
            quint32* s = sum.data();
            for (int x0 = 0; x0 < rgba.width(); x0 += k, s += 3) {
                for (int x = x0, x1 = std::min(rgba.width(), x0 + k); x < x1; ++x, p += 4)
                    s[0] += p[0], s[1] += p[1], s[2] += p[2];
            }
        }
        uchar* dst = out.scanLine(oy);
        for (int ox = 0; ox < out_w; ++ox, dst += 4) {
            const quint32 n = quint32((std::min(rgba.width(), (ox + 1) * k) - ox * k) * (y1 - y0));
            const quint32* s = sum.data() + size_t(ox) * 3;
            dst[0] = uchar((s[0] + n / 2) / n), dst[1] = uchar((s[1] + n / 2) / n), dst[2] = uchar((s[2] + n / 2) / n);
            dst[3] = 255;
        }
    }
    return out;
}

QImage resize_opaque(const QImage& source, QSize target, ResizeFilter filter) {
    // Large Lanczos reductions start with a box reduction by a whole factor that leaves the filter
    // at least a tenth to reduce: the filter's cost grows with the reduction, the box's does not.
    constexpr double LANCZOS_LEFT = 1.1;
    const int k =
        filter == ResizeFilter::Lanczos ? std::max(1, int(double(source.width()) / target.width() / LANCZOS_LEFT)) : 1;
    const int l = filter == ResizeFilter::Lanczos
                      ? std::max(1, int(double(source.height()) / target.height() / LANCZOS_LEFT))
                      : 1;
    const QImage rgba = k > 1 || l > 1 ? box_shrink(source, k, l) : source;
    const Kernel kernel = filter == ResizeFilter::Lanczos ? Kernel{3.0, lanczos3} : Kernel{1.0, triangle};
    const int in_w = rgba.width(), in_h = rgba.height();
    const int out_w = target.width(), out_h = target.height();
    const Taps across = make_taps(in_w, out_w, kernel);
    const Taps down = make_taps(in_h, out_h, kernel);
    constexpr qint32 HALF = 1 << (WEIGHT_BITS - 1);

    // Horizontal pass over the source rows that the vertical pass reads, into 8-bit RGB.
    QImage middle(out_w, in_h, QImage::Format_RGB888);
    if (middle.isNull()) throw ImageEncodeError(QStringLiteral("图像处理失败：内存不足。"));
    for (int y = 0; y < in_h; ++y) {
        const uchar* src = rgba.constScanLine(y);
        uchar* dst = middle.scanLine(y);
        for (int x = 0; x < out_w; ++x, dst += 3) {
            const qint32* w = across.weights.data() + size_t(x) * size_t(across.width);
            const uchar* p = src + 4 * across.first[size_t(x)];
            qint32 r = HALF, g = HALF, b = HALF;
            for (int k = 0, n = across.count[size_t(x)]; k < n; ++k, p += 4) {
                r += p[0] * w[k];
                g += p[1] * w[k];
                b += p[2] * w[k];
            }
            dst[0] = clip8(r), dst[1] = clip8(g), dst[2] = clip8(b);
        }
    }

    QImage result(out_w, out_h, QImage::Format_RGBA8888);
    if (result.isNull()) throw ImageEncodeError(QStringLiteral("图像处理失败：内存不足。"));
    std::vector<qint32> sum(size_t(out_w) * 3);
    for (int y = 0; y < out_h; ++y) {
        std::fill(sum.begin(), sum.end(), HALF);
        const qint32* w = down.weights.data() + size_t(y) * size_t(down.width);
        const int first = down.first[size_t(y)];
        for (int k = 0, n = down.count[size_t(y)]; k < n; ++k) {
            const uchar* row = middle.constScanLine(first + k);
            const qint32 weight = w[k];
            for (size_t i = 0; i < sum.size(); ++i) sum[i] += row[i] * weight;
        }
        uchar* dst = result.scanLine(y);
        for (int x = 0; x < out_w; ++x, dst += 4) {
            dst[0] = clip8(sum[size_t(x) * 3]);
            dst[1] = clip8(sum[size_t(x) * 3 + 1]);
            dst[2] = clip8(sum[size_t(x) * 3 + 2]);
            dst[3] = 255;
        }
    }
    return result;
}

bool fully_opaque(const QImage& rgba) {
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar* p = rgba.constScanLine(y) + 3;
        for (int x = 0; x < rgba.width(); ++x, p += 4)
            if (*p != 255) return false;
    }
    return true;
}

// Wraps a QImage's pixels (kept alive by the caller) as a vips image.
Image wrap(const QImage& rgba) {
    Image image(vips_image_new_from_memory(rgba.constBits(), size_t(rgba.sizeInBytes()), rgba.width(), rgba.height(), 4,
                                           VIPS_FORMAT_UCHAR));
    if (!image) throw ImageEncodeError(QStringLiteral("图像处理失败：%1").arg(take_vips_error()));
    image.get()->Type = VIPS_INTERPRETATION_sRGB;
    return image;
}

int jpeg_shrink_for(QSize stored, QSize needed) {
    int shrink = 1;
    for (int s : {2, 4, 8}) {
        if ((stored.width() + s - 1) / s >= needed.width() && (stored.height() + s - 1) / s >= needed.height())
            shrink = s;
    }
    return shrink;
}

ImageInfo probe_vips(const Input& in, ImageFormat format) {
    Ref<VipsSource> source = open_source(in);
    Image image = load(in, source.get(), format, true);
    ImageInfo info;
    info.format = format;
    info.stored_size = QSize(image.get()->Xsize, image.get()->Ysize);
    check_pixels(in, info.stored_size.width(), info.stored_size.height());
    info.orientation = std::clamp(vips_image_get_orientation(image.get()), 1, 8);
    info.size = swaps_axes(info.orientation) ? info.stored_size.transposed() : info.stored_size;
    info.has_alpha = vips_image_hasalpha(image.get());
    return info;
}

QImage decode_vips(const Input& in, ImageFormat format, QSize fit) {
    const ImageInfo info = probe_vips(in, format);
    const bool shrinking = fit.width() > 0 && fit.height() > 0;
    const QSize upright_target = shrinking ? fit_size(info.size, fit) : info.size;
    const QSize stored_target = swaps_axes(info.orientation) ? upright_target.transposed() : upright_target;
    const int shrink = format == ImageFormat::Jpeg ? jpeg_shrink_for(info.stored_size, stored_target) : 1;
    // Rotation reads out of order; everything else streams.
    const bool sequential = info.orientation == 1;
    Ref<VipsSource> source = open_source(in);
    Image image = load(in, source.get(), format, sequential, shrink);
    image = to_srgba(in, std::move(image));
    image = resample(in, std::move(image), stored_target, ResizeFilter::Lanczos);
    if (info.orientation != 1) {
        Image rotated;
        if (vips_autorot(image.get(), rotated.out(), nullptr) != 0) fail_vips(in);
        image = std::move(rotated);
    }
    return to_qimage(in, image.get());
}

ShrunkImage decode_vips_shrunk(const Input& in, ImageFormat format, const std::function<QSize(QSize)>& box_for) {
    ShrunkImage out;
    out.info = probe_vips(in, format);
    const ImageInfo& info = out.info;
    const QSize upright_needed = fit_size(info.size, box_for(info.size));
    const QSize stored_needed = swaps_axes(info.orientation) ? upright_needed.transposed() : upright_needed;
    const int shrink = format == ImageFormat::Jpeg ? jpeg_shrink_for(info.stored_size, stored_needed) : 1;
    Ref<VipsSource> source = open_source(in);
    Image image = load(in, source.get(), format, info.orientation == 1, shrink);
    image = to_srgba(in, std::move(image));
    if (info.orientation != 1) {
        Image rotated;
        if (vips_autorot(image.get(), rotated.out(), nullptr) != 0) fail_vips(in);
        image = std::move(rotated);
    }
    out.image = to_qimage(in, image.get());
    return out;
}

// Where the upright pixel (x, y) of an image stored `stored` large lies in the stored pixels, for
// each EXIF orientation (the inverse of what autorot does).
QPoint stored_point(QPoint upright, QSize stored, int orientation) {
    const int x = upright.x(), y = upright.y(), w = stored.width(), h = stored.height();
    switch (orientation) {
        case 2:
            return {w - 1 - x, y};
        case 3:
            return {w - 1 - x, h - 1 - y};
        case 4:
            return {x, h - 1 - y};
        case 5:
            return {y, x};
        case 6:
            return {y, h - 1 - x};
        case 7:
            return {w - 1 - y, h - 1 - x};
        case 8:
            return {w - 1 - y, x};
        default:
            return {x, y};
    }
}

QImage decode_vips_region(const Input& in, ImageFormat format, QRect region) {
    const ImageInfo info = probe_vips(in, format);
    region = region.intersected(QRect(QPoint(0, 0), info.size));
    if (region.isEmpty()) return {};
    const QPoint a = stored_point(region.topLeft(), info.stored_size, info.orientation);
    const QPoint b = stored_point(region.bottomRight(), info.stored_size, info.orientation);
    // Built from the extremes: QRect::normalized() would shift a flipped inclusive rectangle by one.
    const QRect stored_rect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                            QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
    Ref<VipsSource> source = open_source(in);
    Image image = load(in, source.get(), format, true);
    image = to_srgba(in, std::move(image));
    Image area;
    if (vips_extract_area(image.get(), area.out(), stored_rect.x(), stored_rect.y(), stored_rect.width(),
                          stored_rect.height(), nullptr) != 0)
        fail_vips(in);
    const QImage stored = to_qimage(in, area.get());
    if (info.orientation == 1) return stored;
    // The area is small: turning it pixel by pixel is simpler than another pipeline.
    QImage upright(region.size(), QImage::Format_RGBA8888);
    for (int y = 0; y < region.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(upright.scanLine(y));
        for (int x = 0; x < region.width(); ++x) {
            const QPoint p = stored_point(region.topLeft() + QPoint(x, y), info.stored_size, info.orientation) -
                             stored_rect.topLeft();
            line[x] = reinterpret_cast<const quint32*>(stored.constScanLine(p.y()))[p.x()];
        }
    }
    return upright;
}

// ---- Qt side (BMP only) ----

std::unique_ptr<QImageReader> open_reader(const Input& in, QBuffer& buffer) {
    std::unique_ptr<QImageReader> reader;
    if (in.data) {
        buffer.setData(*in.data);
        buffer.open(QIODevice::ReadOnly);
        reader = std::make_unique<QImageReader>(&buffer, "bmp");
    } else {
        reader = std::make_unique<QImageReader>(in.path, "bmp");
    }
    reader->setAutoTransform(false);
    return reader;
}

ImageInfo probe_qt(const Input& in) {
    QBuffer buffer;
    auto reader = open_reader(in, buffer);
    const QSize size = reader->size();
    if (!reader->canRead() || !size.isValid()) fail_decode(in, UNREADABLE_CONTENT, reader->errorString());
    check_pixels(in, size.width(), size.height());
    ImageInfo info;
    info.format = ImageFormat::Bmp;
    info.size = info.stored_size = size;
    info.has_alpha = reader->imageFormat() == QImage::Format_ARGB32 || reader->imageFormat() == QImage::Format_RGBA8888;
    return info;
}

QImage decode_qt(const Input& in, QSize fit) {
    probe_qt(in);
    QBuffer buffer;
    auto reader = open_reader(in, buffer);
    QImage image = reader->read();
    if (image.isNull()) fail_decode(in, UNREADABLE_CONTENT, reader->errorString());
    image.convertTo(QImage::Format_RGBA8888);
    if (fit.width() > 0 && fit.height() > 0) {
        const QSize target = fit_size(image.size(), fit);
        if (target != image.size()) image = resize_image(image, target, ResizeFilter::Lanczos);
    }
    return image;
}

// ---- container walks (no pixels decoded) ----

quint32 be32(const uchar* p) { return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3]; }
quint32 le32(const uchar* p) { return quint32(p[3]) << 24 | quint32(p[2]) << 16 | quint32(p[1]) << 8 | p[0]; }
quint16 le16(const uchar* p) { return quint16(p[1] << 8 | p[0]); }

// Segments to EOI, through the entropy-coded data of every scan.
bool jpeg_complete(const uchar* p, qsizetype n) {
    if (n < 4 || p[0] != 0xff || p[1] != 0xd8) return false;
    qsizetype i = 2;
    bool frame = false;
    bool scan = false;
    while (true) {
        // Decoders skip stray bytes before a marker; so does this walk.
        while (i < n && p[i] != 0xff) ++i;
        while (i < n && p[i] == 0xff) ++i;
        if (i >= n) return false;
        const uchar marker = p[i++];
        if (marker == 0xd9) return frame && scan;
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
        if (marker == 0x00 || marker == 0xd8) return false;
        if (i + 2 > n) return false;
        const qsizetype length = qsizetype(p[i]) << 8 | p[i + 1];
        if (length < 2 || i + length > n) return false;
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) frame = true;
        i += length;
        if (marker != 0xda) continue;
        if (!frame) return false;
        scan = true;
        // Entropy-coded data ends at the first 0xFF that is not stuffing (FF 00) or a restart.
        while (true) {
            const void* ff = i < n ? std::memchr(p + i, 0xff, size_t(n - i)) : nullptr;
            if (!ff) return false;
            i = static_cast<const uchar*>(ff) - p;
            qsizetype j = i + 1;
            while (j < n && p[j] == 0xff) ++j;
            if (j >= n) return false;
            if (p[j] == 0x00 || (p[j] >= 0xd0 && p[j] <= 0xd7)) {
                i = j + 1;
                continue;
            }
            i = j - 1;  // at the 0xFF of the next marker
            break;
        }
    }
}

// Chunks from IHDR to IEND, each within the data, with image data in between.
bool png_complete(const uchar* p, qsizetype n) {
    qsizetype i = 8;
    bool first = true;
    bool data = false;
    while (i + 12 <= n) {
        const quint32 length = be32(p + i);
        if (length > 0x7fffffffu || qint64(i) + 12 + length > n) return false;
        const QByteArray type(reinterpret_cast<const char*>(p + i + 4), 4);
        if (first && type != "IHDR") return false;
        first = false;
        if (type == "IDAT") data = true;
        if (type == "IEND") return data;
        i += 12 + qsizetype(length);
    }
    return false;
}

bool gif_sub_blocks(const uchar* p, qsizetype n, qsizetype& i) {
    while (true) {
        if (i >= n) return false;
        const uchar size = p[i++];
        if (size == 0) return true;
        i += size;
    }
}

// Blocks to the trailer; a file that ends right after a whole image (no trailer byte) passes, as
// every decoder shows it in full.
bool gif_complete(const uchar* p, qsizetype n) {
    if (n < 13) return false;
    qsizetype i = 13;
    if (p[10] & 0x80) i += 3 * (qsizetype(1) << ((p[10] & 7) + 1));
    int images = 0;
    while (true) {
        if (i > n) return false;
        if (i == n) return images > 0;
        const uchar block = p[i++];
        if (block == 0x3b) return images > 0;
        if (block == 0x21) {
            if (i >= n) return false;
            ++i;  // label
            if (!gif_sub_blocks(p, n, i)) return false;
        } else if (block == 0x2c) {
            if (i + 9 > n) return false;
            const uchar flags = p[i + 8];
            i += 9;
            if (flags & 0x80) i += 3 * (qsizetype(1) << ((flags & 7) + 1));
            if (i >= n) return false;
            ++i;  // LZW minimum code size
            if (!gif_sub_blocks(p, n, i)) return false;
            ++images;
        } else {
            return false;
        }
    }
}

// The RIFF size within the data and every chunk within the RIFF size.
bool webp_complete(const uchar* p, qsizetype n) {
    if (n < 12) return false;
    const qint64 riff_end = 8 + qint64(le32(p + 4));
    if (riff_end > n) return false;
    qint64 i = 12;
    bool any = false;
    while (i + 8 <= riff_end) {
        const qint64 size = le32(p + i + 4);
        i += 8 + size + (size & 1);
        if (i > riff_end + 1) return false;  // the last chunk's pad byte may be missing
        any = true;
    }
    return any;
}

// An uncompressed pixel array must be all there; compressed ones at least begin.
bool bmp_complete(const uchar* p, qsizetype n) {
    if (n < 26) return false;
    const qint64 offset = le32(p + 10);
    const quint32 header = le32(p + 14);
    qint64 width = 0;
    qint64 height = 0;
    int bits = 0;
    quint32 compression = 0;
    if (header == 12) {
        width = le16(p + 18);
        height = le16(p + 20);
        bits = le16(p + 24);
    } else if (header >= 40 && n >= 34) {
        width = qint32(le32(p + 18));
        height = qint32(le32(p + 22));
        bits = le16(p + 28);
        compression = le32(p + 30);
    } else {
        return false;
    }
    if (offset >= n) return false;
    if (compression != 0 && compression != 3 && compression != 6) return true;
    if (width <= 0 || bits <= 0 || width > (qint64(1) << 20)) return false;
    const qint64 stride = (width * bits + 31) / 32 * 4;
    return offset + stride * std::abs(height) <= n;
}

void check_complete(const Input& in, ImageFormat format) {
    QFile file;
    QByteArray whole;
    const uchar* p = nullptr;
    qsizetype n = 0;
    if (in.data) {
        p = reinterpret_cast<const uchar*>(in.data->constData());
        n = in.data->size();
    } else {
        file.setFileName(in.path);
        if (!file.open(QIODevice::ReadOnly)) fail_open(in.path, file);
        n = file.size();
        p = n > 0 ? file.map(0, n) : nullptr;
        if (!p && n > 0) {
            whole = file.readAll();
            p = reinterpret_cast<const uchar*>(whole.constData());
            n = whole.size();
        }
    }
    bool complete = true;
    switch (format) {
        case ImageFormat::Jpeg:
            complete = jpeg_complete(p, n);
            break;
        case ImageFormat::Png:
            complete = png_complete(p, n);
            break;
        case ImageFormat::Gif:
            complete = gif_complete(p, n);
            break;
        case ImageFormat::Webp:
            complete = webp_complete(p, n);
            break;
        case ImageFormat::Bmp:
            complete = bmp_complete(p, n);
            break;
        default:
            break;
    }
    if (!complete) fail_decode(in, QStringLiteral("文件不完整或结构损坏"));
}

ImageInfo probe_any(const Input& in, ProbeDepth depth) {
    const ImageFormat format = detect(in);
    if (depth == ProbeDepth::Complete) check_complete(in, format);
    ensure_codec();
    return format == ImageFormat::Bmp ? probe_qt(in) : probe_vips(in, format);
}

QImage decode_any(const Input& in, QSize fit) {
    const ImageFormat format = detect(in);
    ensure_codec();
    return format == ImageFormat::Bmp ? decode_qt(in, fit) : decode_vips(in, format, fit);
}

QImage as_rgba(const QImage& image) {
    if (image.isNull()) throw ImageEncodeError(QStringLiteral("图像为空。"));
    return image.format() == QImage::Format_RGBA8888 ? image : image.convertToFormat(QImage::Format_RGBA8888);
}

QByteArray save_vips(const QImage& image, bool jpeg, int quality, bool lossless) {
    ensure_codec();
    const QImage rgba = as_rgba(image);
    Image wrapped = wrap(rgba);
    const QString name = jpeg ? QStringLiteral("JPEG") : QStringLiteral("WebP");
    auto fail = [&] {
        throw ImageEncodeError(QStringLiteral("图像无法编码为 %1。（%2）").arg(name, take_vips_error()));
    };
    void* buffer = nullptr;
    size_t length = 0;
    int rc;
    quality = std::clamp(quality, 1, 100);
    if (jpeg) {
        Image flat;
        // JPEG has no alpha: transparent pixels go over white, as most viewers show them.
        double white[3] = {255, 255, 255};
        VipsArrayDouble* background = vips_array_double_new(white, 3);
        rc = vips_flatten(wrapped.get(), flat.out(), "background", background, nullptr);
        vips_area_unref(VIPS_AREA(background));
        if (rc != 0) fail();
        rc = vips_jpegsave_buffer(flat.get(), &buffer, &length, "Q", quality, "strip", TRUE, nullptr);
    } else {
        rc = vips_webpsave_buffer(wrapped.get(), &buffer, &length, "Q", quality, "lossless", lossless ? TRUE : FALSE,
                                  "strip", TRUE, nullptr);
    }
    if (rc != 0 || !buffer) fail();
    QByteArray bytes(static_cast<const char*>(buffer), qsizetype(length));
    g_free(buffer);
    return bytes;
}

}  // namespace

ImageInfo probe_image(const QString& path, ProbeDepth depth) { return probe_any(Input{path, nullptr}, depth); }

ImageInfo probe_image_data(const QByteArray& data, ProbeDepth depth, const QString& name) {
    return probe_any(Input{name, &data}, depth);
}

QImage decode_image(const QString& path, QSize fit) { return decode_any(Input{path, nullptr}, fit); }

QImage decode_image_data(const QByteArray& data, QSize fit) { return decode_any(Input{{}, &data}, fit); }

namespace {

ShrunkImage decode_shrunk(const Input& in, const std::function<QSize(QSize)>& box_for) {
    const ImageFormat format = detect(in);
    ensure_codec();
    if (format == ImageFormat::Bmp) {
        ShrunkImage out;
        out.info = probe_qt(in);
        out.image = decode_qt(in, {});
        return out;
    }
    return decode_vips_shrunk(in, format, box_for);
}

std::function<QSize(QSize)> fixed_box(QSize box) {
    return [box](QSize) { return box; };
}

}  // namespace

ShrunkImage decode_image_shrunk(const QString& path, QSize box) {
    return decode_shrunk(Input{path, nullptr}, fixed_box(box));
}

ShrunkImage decode_image_shrunk_data(const QByteArray& data, QSize box, const QString& name) {
    return decode_shrunk(Input{name, &data}, fixed_box(box));
}

ShrunkImage decode_image_shrunk_data(const QByteArray& data, const std::function<QSize(QSize)>& box_for_size,
                                     const QString& name) {
    return decode_shrunk(Input{name, &data}, box_for_size);
}

QImage decode_image_region(const QString& path, QRect region) {
    const Input in{path, nullptr};
    const ImageFormat format = detect(in);
    ensure_codec();
    if (format == ImageFormat::Bmp) {
        const QImage whole = decode_qt(in, {});
        region = region.intersected(whole.rect());
        return region.isEmpty() ? QImage() : whole.copy(region);
    }
    return decode_vips_region(in, format, region);
}

QSize fit_size(QSize size, QSize box) {
    const int w = size.width(), h = size.height();
    if (w <= 0 || h <= 0 || box.width() <= 0 || box.height() <= 0) return size;
    if (w <= box.width() && h <= box.height()) return size;
    const double ratio = double(w) / h;
    // Whichever neighbour of the exact side keeps the aspect closest.
    auto closest = [&](double exact, auto ratio_of) {
        const int lo = std::max(1, int(std::floor(exact)));
        const int hi = std::max(1, int(std::ceil(exact)));
        return std::abs(ratio_of(lo) - ratio) <= std::abs(ratio_of(hi) - ratio) ? lo : hi;
    };
    if (double(box.width()) / w <= double(box.height()) / h) {
        const int width = box.width();
        const int height =
            std::min(box.height(), closest(double(h) * width / w, [&](int y) { return double(width) / y; }));
        return {width, height};
    }
    const int height = box.height();
    const int width = std::min(box.width(), closest(double(w) * height / h, [&](int x) { return double(x) / height; }));
    return {width, height};
}

QImage resize_image(const QImage& image, QSize target, ResizeFilter filter) {
    if (target.width() <= 0 || target.height() <= 0) throw ImageEncodeError(QStringLiteral("图像目标尺寸无效。"));
    ensure_codec();
    const QImage rgba = as_rgba(image);
    if (rgba.size() == target) {
        QImage copy = rgba;
        copy.detach();
        return copy;
    }
    if (fully_opaque(rgba)) return resize_opaque(rgba, target, filter);
    const Input in{QStringLiteral("（内存图像）"), nullptr};
    Image wrapped = wrap(rgba);
    Image out = resample(in, std::move(wrapped), target, filter);
    return to_qimage(in, out.get());
}

QByteArray encode_png(const QImage& image, const QList<std::pair<QString, QString>>& text, int compression_level) {
    if (image.isNull()) throw ImageEncodeError(QStringLiteral("图像为空。"));
    const QImage source = image.hasAlphaChannel() ? as_rgba(image) : image.convertToFormat(QImage::Format_RGB888);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    for (const auto& [key, value] : text) writer.setText(key, value);
    // Qt's PNG writer takes a quality q and uses zlib level (100 - q) * 9 / 91.
    if (compression_level >= 0) writer.setQuality(100 - (std::min(compression_level, 9) * 91 + 8) / 9);
    if (!writer.write(source))
        throw ImageEncodeError(QStringLiteral("图像无法编码为 PNG。（%1）").arg(writer.errorString()));
    return bytes;
}

QByteArray encode_jpeg(const QImage& image, int quality) { return save_vips(image, true, quality, false); }

QByteArray encode_webp(const QImage& image, int quality, bool lossless) {
    return save_vips(image, false, quality, lossless);
}

QString png_text(const QString& path, const QString& key) {
    QImageReader reader(path, "png");
    if (!reader.canRead()) return {};
    return reader.text(key);
}

// ---- PNG copies ----

unsigned char* PixelScratch::reserve(std::size_t bytes) {
    if (bytes > capacity_) {
        // Not value-initialised: zero-filling would touch every fresh page once more for nothing.
        data_.reset(new unsigned char[bytes]);
        capacity_ = bytes;
    }
    return data_.get();
}

namespace {

// A WebP that libwebp decodes on its own, straight into `scratch`: a single frame with no EXIF
// (whose orientation decode_image applies) and no colour profile. libvips decodes through the
// same library, so the pixels are the same, without its pipeline's copies of the whole picture.
// Null when the file is anything else, or when libwebp refuses it: decode_image then decides.
// The orientation the first directory of an EXIF block gives (the one libvips reads for a
// picture), or 0 when the block is damaged or has none there.
int exif_orientation(const uint8_t* p, size_t n) {
    if (n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) p += 6, n -= 6;
    if (n < 8) return 0;
    const bool little = std::memcmp(p, "II*\0", 4) == 0;
    if (!little && std::memcmp(p, "MM\0*", 4) != 0) return 0;
    const auto u16 = [&](size_t at) {
        return little ? quint32(p[at] | p[at + 1] << 8) : quint32(p[at] << 8 | p[at + 1]);
    };
    const auto u32 = [&](size_t at) {
        return little ? quint32(p[at]) | quint32(p[at + 1]) << 8 | quint32(p[at + 2]) << 16 | quint32(p[at + 3]) << 24
                      : be32(p + at);
    };
    const size_t directory = u32(4);
    if (directory > n || n - directory < 2) return 0;
    const size_t count = u16(directory);
    if ((n - directory - 2) / 12 < count) return 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = directory + 2 + i * 12;
        if (u16(entry) == 0x0112) return u16(entry + 2) == 3 && u32(entry + 4) == 1 ? int(u16(entry + 8)) : 0;
    }
    return 0;
}

// Whether the WebP's chunks leave nothing for libvips to apply beyond the pixels: no colour
// profile, no animation, and an EXIF block, if any, that says upright.
bool plain_webp_chunks(const uint8_t* data, size_t size) {
    for (size_t at = 12; at + 8 <= size;) {
        const uint8_t* chunk = data + at;
        const size_t length =
            size_t(chunk[4]) | size_t(chunk[5]) << 8 | size_t(chunk[6]) << 16 | size_t(chunk[7]) << 24;
        if (length > size - at - 8) return false;
        if (std::memcmp(chunk, "ICCP", 4) == 0 || std::memcmp(chunk, "ANIM", 4) == 0 ||
            std::memcmp(chunk, "ANMF", 4) == 0)
            return false;
        if (std::memcmp(chunk, "EXIF", 4) == 0 && exif_orientation(chunk + 8, length) != 1) return false;
        at += 8 + length + (length & 1);
    }
    return true;
}

QImage decode_plain_webp(const Input& in, const QByteArray& bytes, PixelScratch& scratch) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    const size_t size = size_t(bytes.size());
    if (!plain_webp_chunks(data, size)) return {};
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK || features.has_animation) return {};
    check_pixels(in, features.width, features.height);
    const int channels = features.has_alpha ? 4 : 3;
    const size_t stride = size_t(features.width) * size_t(channels);
    const size_t total = stride * size_t(features.height);
    uchar* pixels = scratch.reserve(total);
    const uint8_t* done = features.has_alpha ? WebPDecodeRGBAInto(data, size, pixels, total, int(stride))
                                             : WebPDecodeRGBInto(data, size, pixels, total, int(stride));
    if (!done) return {};
    return QImage(pixels, features.width, features.height, qsizetype(stride),
                  features.has_alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
}

// Rows go through PNG's per-row filters (each row takes the one whose output sums smallest, as
// common encoders choose) and zlib into IDAT chunks written as the output fills.
class PngFileWriter {
public:
    PngFileWriter(const QString& path, int width, int height, int channels, int level)
        : file_(path), row_bytes_(size_t(width) * size_t(channels)), channels_(channels) {
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail();
        // Run-length matches only: on filtered photographs the output is smaller than with
        // zlib's full match search at level 1, and it takes less time.
        if (deflateInit2(&zlib_, std::clamp(level, 0, 9), Z_DEFLATED, 15, 8, Z_RLE) != Z_OK)
            throw ImageEncodeError(QStringLiteral("zlib"));
        zlib_ready_ = true;
        static const char SIGNATURE[] = "\x89PNG\r\n\x1a\n";
        put(SIGNATURE, 8);
        uchar header[13];
        put_be32(header, quint32(width));
        put_be32(header + 4, quint32(height));
        header[8] = 8;                             // bits per sample
        header[9] = channels == 4 ? 6 : 2;         // RGBA or RGB
        header[10] = header[11] = header[12] = 0;  // deflate, adaptive filtering, no interlace
        chunk("IHDR", header, sizeof header);
        for (auto& candidate : candidates_) candidate.resize(row_bytes_ + 1);
        zero_row_.assign(row_bytes_, 0);
    }
    ~PngFileWriter() {
        if (zlib_ready_) deflateEnd(&zlib_);
    }
    PngFileWriter(const PngFileWriter&) = delete;
    PngFileWriter& operator=(const PngFileWriter&) = delete;

    // `previous` is the row above (nullptr for the first), both packed. The filters run over
    // every byte five times: worth the vectoriser, which the project's -O2 leaves mostly off.
    __attribute__((optimize("O3"))) void row(const uchar* line, const uchar* previous) {
        const uchar* up = previous ? previous : zero_row_.data();
        const size_t n = row_bytes_, bpp = size_t(channels_);
        uchar* none = candidates_[0].data();
        uchar* sub = candidates_[1].data();
        uchar* upf = candidates_[2].data();
        uchar* avg = candidates_[3].data();
        uchar* paeth = candidates_[4].data();
        none[0] = 0, sub[0] = 1, upf[0] = 2, avg[0] = 3, paeth[0] = 4;
        std::memcpy(none + 1, line, n);
        // The first pixel has nothing to its left; the loop after it has no branches, so the
        // compiler can vectorise it.
        for (size_t i = 0; i < std::min(bpp, n); ++i) {
            const int b = up[i], x = line[i];
            sub[i + 1] = uchar(x);
            upf[i + 1] = uchar(x - b);
            avg[i + 1] = uchar(x - (b >> 1));
            paeth[i + 1] = uchar(x - b);  // Paeth of (0, b, 0) predicts b
        }
        size_t i = bpp;
#if defined(__SSE2__)
        i = filter_sse2(line, up, i);
#endif
        for (; i < n; ++i) {
            const int a = line[i - bpp], b = up[i], c = up[i - bpp], x = line[i];
            sub[i + 1] = uchar(x - a);
            upf[i + 1] = uchar(x - b);
            avg[i + 1] = uchar(x - ((a + b) >> 1));
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int bc = pb <= pc ? b : c;
            paeth[i + 1] = uchar(x - (pa <= pb && pa <= pc ? a : bc));
        }
        // Bytes read as signed distances from zero: small sums compress best.
        size_t best = 0;
        quint32 best_sum = ~quint32(0);
        for (size_t k = 0; k < candidates_.size(); ++k) {
            const quint32 sum = signed_sum(candidates_[k].data() + 1, n);
            if (sum < best_sum) best_sum = sum, best = k;
        }
        compress(candidates_[best].data(), n + 1, Z_NO_FLUSH);
    }

    void finish() {
        compress(nullptr, 0, Z_FINISH);
        flush_idat();
        chunk("IEND", nullptr, 0);
        if (!file_.flush()) fail();
        file_.close();
        if (file_.error() != QFileDevice::NoError) fail();
    }

private:
    [[noreturn]] void fail() { throw ImageEncodeError(file_.errorString()); }

#if defined(__SSE2__)
    // The four filters 16 bytes at a time from `from`, exactly as the byte loop computes them
    // (Paeth in 16-bit lanes); returns where the byte loop goes on. The converting workers spend
    // a third of their time here with the compiler's scalar code.
    size_t filter_sse2(const uchar* line, const uchar* up, size_t from) {
        const size_t n = row_bytes_, bpp = size_t(channels_);
        uchar* sub = candidates_[1].data() + 1;
        uchar* upf = candidates_[2].data() + 1;
        uchar* avg = candidates_[3].data() + 1;
        uchar* paeth = candidates_[4].data() + 1;
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
        const auto abs16 = [](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); };
        // Paeth's predictor for eight 16-bit lanes: a when pa is smallest, else b when pb <= pc,
        // else c, ties going the same way as the byte loop's.
        const auto predict = [&](__m128i a, __m128i b, __m128i c) {
            const __m128i d1 = _mm_sub_epi16(b, c), d2 = _mm_sub_epi16(a, c);
            const __m128i pa = abs16(d1), pb = abs16(d2), pc = abs16(_mm_add_epi16(d1, d2));
            const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
            const __m128i bc = _mm_or_si128(_mm_andnot_si128(take_c, b), _mm_and_si128(take_c, c));
            return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, bc));
        };
        size_t i = from;
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i - bpp));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i - bpp));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sub + i), _mm_sub_epi8(x, a));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(upf + i), _mm_sub_epi8(x, b));
            // The rounding-up average less one where a + b is odd: the floor of the mean.
            const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(avg + i), _mm_sub_epi8(x, mean));
            const __m128i low =
                predict(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
            const __m128i high =
                predict(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(paeth + i), _mm_sub_epi8(x, _mm_packus_epi16(low, high)));
        }
        return i;
    }
#endif

    // The sum of the bytes read as signed values, without their signs.
    static quint32 signed_sum(const uchar* data, size_t n) {
        quint32 sum = 0;
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        __m128i total = zero;
        // |x| of a signed byte is the unsigned smaller of x and -x (-128 gives 128); at most
        // 2,048 per 16 bytes, so the 64-bit halves of `total` cannot overflow.
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            total = _mm_add_epi64(total, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
        }
        sum = quint32(_mm_cvtsi128_si32(total)) + quint32(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
#endif
        const auto* signed_data = reinterpret_cast<const signed char*>(data);
        for (; i < n; ++i) sum += quint32(std::abs(int(signed_data[i])));
        return sum;
    }

    static void put_be32(uchar* p, quint32 v) {
        p[0] = uchar(v >> 24), p[1] = uchar(v >> 16), p[2] = uchar(v >> 8), p[3] = uchar(v);
    }
    void put(const void* data, qint64 size) {
        if (size > 0 && file_.write(static_cast<const char*>(data), size) != size) fail();
    }
    void chunk(const char* type, const uchar* data, size_t size) {
        uchar head[8];
        put_be32(head, quint32(size));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (size > 0) crc = crc32(crc, data, uInt(size));
        uchar tail[4];
        put_be32(tail, quint32(crc));
        put(head, 8);
        put(data, qint64(size));
        put(tail, 4);
    }
    void compress(const uchar* data, size_t size, int flush) {
        zlib_.next_in = const_cast<uchar*>(data);
        zlib_.avail_in = uInt(size);
        do {
            zlib_.next_out = out_ + used_;
            zlib_.avail_out = uInt(sizeof out_ - used_);
            const int rc = deflate(&zlib_, flush);
            if (rc == Z_STREAM_ERROR) throw ImageEncodeError(QStringLiteral("zlib"));
            used_ = sizeof out_ - zlib_.avail_out;
            if (used_ == sizeof out_) flush_idat();
            if (flush == Z_FINISH && rc == Z_STREAM_END) break;
        } while (zlib_.avail_in > 0 || zlib_.avail_out == 0 || flush == Z_FINISH);
    }
    void flush_idat() {
        if (used_ == 0) return;
        chunk("IDAT", out_, used_);
        used_ = 0;
    }

    QFile file_;
    z_stream zlib_{};
    bool zlib_ready_ = false;
    size_t row_bytes_;
    int channels_;
    std::array<std::vector<uchar>, 5> candidates_;
    std::vector<uchar> zero_row_;
    uchar out_[1 << 16];
    size_t used_ = 0;
};

}  // namespace

QSize write_png_copy(const QString& source, const QString& png, PixelScratch& scratch, int compression_level) {
    const Input in{source, nullptr};
    const ImageFormat format = detect(in);
    QImage image;
    if (format == ImageFormat::Webp) {
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly)) fail_open(source, file);
        image = decode_plain_webp(in, file.readAll(), scratch);
    }
    if (image.isNull()) image = decode_image(source);
    // An opaque picture carries no alpha channel: a quarter fewer bytes to filter and compress.
    const bool alpha = image.format() == QImage::Format_RGBA8888 && !fully_opaque(image);
    const int width = image.width(), height = image.height();
    auto writer = std::make_unique<PngFileWriter>(png, width, height, alpha ? 4 : 3, compression_level);
    if (alpha || image.format() == QImage::Format_RGB888) {
        for (int y = 0; y < height; ++y)
            writer->row(image.constScanLine(y), y > 0 ? image.constScanLine(y - 1) : nullptr);
    } else {
        // Opaque RGBA: each row packed to RGB, the one above kept for the filters.
        std::vector<uchar> rows(size_t(width) * 3 * 2);
        uchar* packed[2] = {rows.data(), rows.data() + size_t(width) * 3};
        for (int y = 0; y < height; ++y) {
            const uchar* p = image.constScanLine(y);
            uchar* q = packed[y & 1];
            for (int x = 0; x < width; ++x, p += 4, q += 3) q[0] = p[0], q[1] = p[1], q[2] = p[2];
            writer->row(packed[y & 1], y > 0 ? packed[(y - 1) & 1] : nullptr);
        }
    }
    writer->finish();
    return {width, height};
}

void prepare_image_codec_environment() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    // A program started by another run of it (a test, a desktop opener) may find the prefix
    // already in place: it is the codec's own all the same.
    const char* home = std::getenv("VIPSHOME");
    if (home && std::strcmp(home, NO_MODULES_PREFIX) != 0) return;
    if (!home) ::setenv("VIPSHOME", NO_MODULES_PREFIX, 1);
    g_vipshome_ours = true;
}

QList<QByteArray> image_codec_private_environment() {
    if (g_vipshome_ours) return {QByteArrayLiteral("VIPSHOME")};
    return {};
}

namespace {

// As the program is loaded, before main() and before any thread: every program and test that
// links the codec has its environment before its first decode, whoever calls it first.
[[maybe_unused]] const bool g_environment_prepared_at_load = (prepare_image_codec_environment(), true);

}  // namespace

}  // namespace qimu
