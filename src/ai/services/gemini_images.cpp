/*
 * Turns the image paths of a request into inline base64 JPEGs, in order, each bounded in size and
 * flattened on white. prepare_gemini_images checks the number of paths, then runs prepare_one on
 * each with one shared byte total, so the first bad image fails the whole request. Failures raised
 * here carry the category "image" and mostly name the file. The strict base64 and signature checks
 * serve both the preparation and the later self-check of PreparedGeminiImage.
 */
#include "ai/services/gemini_images.h"

#include <QFileInfo>
#include <QImage>
#include <QPainter>

#include "ai/services/gemini_analysis_provider.h"
#include "core/image_codec.h"

namespace qimu {

namespace {

GeminiAnalysisError image_error(const QString& message) {
    return GeminiAnalysisError(message, QStringLiteral("image"));
}

// Transparent parts must not turn black in a JPEG: they are painted over white.
QImage flattened_on_white(const QImage& image) {
    if (!image.hasAlphaChannel()) return image.convertToFormat(QImage::Format_RGB32);
    QImage out(image.size(), QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter painter(&out);
    painter.drawImage(0, 0, image);
    // Ends painting before the image is handed out, so no painter is still active on it.
    painter.end();
    return out;
}

PreparedGeminiImage prepare_one(const QString& path, int index, qint64& running_total) {
    const QFileInfo info(path);
    QString filename = info.fileName();
    // A path that ends in a slash has no file name. The second image would then be called "图片2" in
    // the error message.
    if (filename.isEmpty()) filename = QStringLiteral("图片") + QString::number(index);

    const QString unreadable = QStringLiteral("图片不存在或格式无法读取：") + filename;
    if (!info.exists() || !info.isFile()) throw image_error(unreadable);
    try {
        // Reads just the header, which turns away unreadable files before the cost of a full
        // decode.
        probe_image(path, ProbeDepth::Header);
    } catch (const ImageCodecError&) {
        throw image_error(unreadable);
    }

    // Shrinks while loading, so a large photo never exists at full size in memory.
    QImage decoded;
    try {
        decoded = decode_image(path, QSize(MAX_IMAGE_EDGE, MAX_IMAGE_EDGE));
    } catch (const ImageNotFoundError&) {
        // The file can still vanish between the probe and the decode. It then gets the same
        // message as one that was missing from the start.
        throw image_error(unreadable);
    } catch (const ImageCodecError&) {
        throw image_error(QStringLiteral("图片解码失败：") + filename);
    }
    if (decoded.isNull() || decoded.width() <= 0 || decoded.height() <= 0)
        throw image_error(QStringLiteral("图片解码失败：") + filename);

    const QImage flat = flattened_on_white(decoded);
    // Lets go of the decoded pixels before encoding, so that two copies need not stay in memory
    // when flattening made a new one.
    decoded = QImage();
    QByteArray jpeg;
    try {
        jpeg = encode_jpeg(flat, JPEG_QUALITY);
    } catch (const ImageCodecError&) {
        throw image_error(QStringLiteral("图片预处理失败：") + filename);
    }
    if (!has_jpeg_signature(jpeg)) throw image_error(QStringLiteral("图片预处理结果为空：") + filename);

    const QString base64 = QString::fromLatin1(jpeg.toBase64());
    if (base64.startsWith(u"data:")) throw image_error(QStringLiteral("图片 Base64 格式无效：") + filename);
    QByteArray round_trip;
    if (!decode_base64_strict(base64, round_trip))
        throw image_error(QStringLiteral("图片 Base64 回环校验失败：") + filename);
    // Our own freshly encoded bytes: Qt's JPEG reader is the cheaper full check here.
    const bool readable = round_trip == jpeg && !QImage::fromData(round_trip, "JPEG").isNull();
    if (!readable) throw image_error(QStringLiteral("图片 JPEG 回环解码失败：") + filename);

    // Counts JPEG bytes, not base64 text, which is about a third longer: 14,680,064 bytes in one
    // image become 19,573,420 characters. A total exactly at the limit passes.
    running_total += jpeg.size();
    if (running_total > MAX_TOTAL_IMAGE_BYTES)
        throw image_error(QStringLiteral("图片总大小过大，请减少图片数量或尺寸。"));

    // Width and height are those of the shrunken image, while info.size() is the size of the
    // source file on disk.
    return PreparedGeminiImage(index, filename, GEMINI_IMAGE_MIME_TYPE, base64, flat.width(), flat.height(),
                               info.size(), jpeg.size(), base64.size());
}

}  // namespace

PreparedGeminiImage::PreparedGeminiImage(int image_index, QString filename, QString mime_type, QString data_base64,
                                         int width, int height, qint64 raw_size, qint64 encoded_size,
                                         qint64 base64_size)
    : image_index_(image_index),
      filename_(std::move(filename)),
      mime_type_(std::move(mime_type)),
      data_base64_(std::move(data_base64)),
      width_(width),
      height_(height),
      raw_size_(raw_size),
      encoded_size_(encoded_size),
      base64_size_(base64_size) {}

bool PreparedGeminiImage::jpeg_magic_valid() const {
    QByteArray bytes;
    // Decodes the whole base64 text on each call, so this is not a cheap getter; safe_diagnostics
    // pays for it too.
    return decode_base64_strict(data_base64_, bytes) && has_jpeg_signature(bytes);
}

Json PreparedGeminiImage::safe_diagnostics() const {
    Json out = Json::object();
    out["image_index"] = image_index_;
    out["filename"] = to_std(filename_);
    out["mime_type"] = to_std(mime_type_);
    out["width"] = width_;
    out["height"] = height_;
    out["raw_size"] = raw_size_;
    out["encoded_size"] = encoded_size_;
    out["base64_size"] = base64_size_;
    out["jpeg_magic_valid"] = jpeg_magic_valid();
    return out;
}

bool decode_base64_strict(const QString& text, QByteArray& out) {
    out.clear();
    // Qt accepts text without its padding, so the length is checked here: "/9j/" decodes to FF D8
    // FF, while "/9j" is refused. out was cleared first and stays empty on each failure.
    if (text.isEmpty() || text.size() % 4 != 0) return false;
    for (const QChar c : text)
        if (c.unicode() > 0x7f) return false;
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return false;
    out = std::move(*result);
    return true;
}

bool has_jpeg_signature(const QByteArray& bytes) {
    return bytes.size() >= 3 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8 && uchar(bytes[2]) == 0xFF;
}

std::vector<PreparedGeminiImage> prepare_gemini_images(const AnalysisRequest& request) {
    const QStringList& paths = request.image_paths();
    const auto limit = MODULE_IMAGE_LIMITS.find(request.module_key());
    // A module without an entry has no limit on the number of images here; the byte total still
    // applies.
    if (limit != MODULE_IMAGE_LIMITS.end() && paths.size() > limit->second) {
        const auto title = MODULE_TITLES.find(request.module_key());
        throw image_error((title != MODULE_TITLES.end() ? title->second : request.module_key()) +
                          QStringLiteral("最多支持 ") + QString::number(limit->second) + QStringLiteral(" 张图片。"));
    }
    std::vector<PreparedGeminiImage> out;
    out.reserve(size_t(paths.size()));
    qint64 total = 0;
    // Images are numbered from 1, and the same total is passed by reference to each call so that
    // it adds up over the request.
    for (int i = 0; i < paths.size(); ++i) out.push_back(prepare_one(paths[i], i + 1, total));
    return out;
}

}  // namespace qimu
