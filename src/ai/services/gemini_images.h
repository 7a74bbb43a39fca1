#pragma once

#include <vector>

#include <QString>

#include "ai/services/ai_analysis_provider.h"
#include "core/json.h"

namespace qimu {

// The longest edge an image keeps once prepared for Gemini.
inline constexpr int MAX_IMAGE_EDGE = 1280;
inline constexpr int JPEG_QUALITY = 90;
// JPEG bytes over all images of one request (14 MiB).
inline constexpr qint64 MAX_TOTAL_IMAGE_BYTES = 14'680'064;
inline const QString GEMINI_IMAGE_MIME_TYPE = QStringLiteral("image/jpeg");

// One reference image as it travels inline: upright, bounded, flattened on white, JPEG, base64.
class PreparedGeminiImage {
public:
    PreparedGeminiImage(int image_index, QString filename, QString mime_type, QString data_base64, int width,
                        int height, qint64 raw_size, qint64 encoded_size, qint64 base64_size);

    int image_index() const { return image_index_; }  // 1-based, the number the prompts use
    const QString& filename() const { return filename_; }
    const QString& mime_type() const { return mime_type_; }
    const QString& data_base64() const { return data_base64_; }
    int width() const { return width_; }
    int height() const { return height_; }
    qint64 raw_size() const { return raw_size_; }
    qint64 encoded_size() const { return encoded_size_; }
    qint64 base64_size() const { return base64_size_; }

    const QString& data() const { return data_base64_; }
    qint64 byte_count() const { return encoded_size_; }
    // The text decodes strictly and the bytes start with the JPEG signature.
    bool jpeg_magic_valid() const;
    // Everything but the data, safe for logs and reports.
    Json safe_diagnostics() const;

private:
    int image_index_;
    QString filename_;
    QString mime_type_;
    QString data_base64_;
    int width_;
    int height_;
    qint64 raw_size_;
    qint64 encoded_size_;
    qint64 base64_size_;
};

// Strict base64 (standard alphabet, padding required) to bytes; nullopt-like empty + false on failure.
bool decode_base64_strict(const QString& text, QByteArray& out);
bool has_jpeg_signature(const QByteArray& bytes);

// Prepares every image path of the request in order; throws GeminiAnalysisError (category image)
// at the first failure, before any file is read when there are too many paths.
std::vector<PreparedGeminiImage> prepare_gemini_images(const AnalysisRequest& request);

}  // namespace qimu
