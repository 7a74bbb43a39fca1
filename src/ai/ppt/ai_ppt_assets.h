#pragma once

#include <array>
#include <optional>
#include <utility>

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "ai/ppt/ai_ppt_models.h"
#include "core/hashing.h"

namespace qimu {

inline constexpr qint64 MAX_PPT_IMAGE_BYTES = 83'886'080;
inline constexpr qint64 MAX_PPT_IMAGE_PIXELS = 120'000'000;
inline const QStringList ATTACHABLE_SOURCE_TYPES = {QStringLiteral("local_file"), QStringLiteral("material_library"),
                                                    QStringLiteral("inspiration_board")};

// Every failure of the image assets; the page shows its sentence in a warning box.
class PptImageAssetError : public PptProjectStorageError {
public:
    explicit PptImageAssetError(QString message, ErrorKind kind = ErrorKind::Io)
        : PptProjectStorageError(std::move(message), kind) {}
};

struct ImageInspection {
    QString path;
    QString format;  // "PNG", "JPEG" or "WEBP"
    QString extension;
    QString mime_type;
    qint64 width = 0;  // as stored, before any orientation tag
    qint64 height = 0;
    QString sha256;
    bool has_alpha = false;
};

// A candidate image with where it came from.
struct ImageSource {
    QString path;
    QString source_type;
    QString source_asset_id;
    QString source_board_id;
    QString source_object_id;
    QString caption;
    QString alt_text;
    std::optional<Json> metadata;
};

struct ImageRecommendation {
    ImageSource source;
    double score = 0.0;
    QStringList reasons;
};

// Verifies the file as a PNG, JPEG or WebP within the size limits and hashes it.
ImageInspection inspect_image(const QString& path);

// "{project_id}/attachments/{first 24 hex of the hash}{extension}".
QString safe_attachment_relative(const QString& project_id, const QString& sha256, const QString& extension);

// (left, top, right, bottom): the fractions of the source cut away so that it fills the target box.
std::array<double, 4> cover_crop_fractions(double source_width, double source_height, double target_width,
                                           double target_height, double focal_x = 0.5, double focal_y = 0.5);

// Case-folded distinct words of two characters or more; a run of ideographs is one word.
QSet<QString> word_tokens(const QStringList& values);

ImageRecommendation recommendation_score(const ImageSource& source, const QString& slide_text,
                                         const QString& guidance = {}, const QSet<QString>& used_hashes = {},
                                         double target_ratio = 1.4);
QList<ImageRecommendation> rank_recommendations(const QList<ImageSource>& candidates, const QString& slide_text,
                                                const QString& guidance = {}, const QSet<QString>& used_hashes = {},
                                                double target_ratio = 1.4, int limit = 12);

// Forgets the inspections kept between rankings (a test or a bench starting cold).
void clear_image_inspection_cache();

// Copies picked images into the project's own attachment folder.
class PptImageAssetService {
public:
    explicit PptImageAssetService(PptProjectRepository& repository) : repository_(repository) {}

    QString attachments_dir(const QString& project_id) const;
    ImageSlot attach(const PptProject& project, const ImageSource& source, bool user_selected = true);
    void apply_to_slot(ImageSlot& target, const ImageSlot& attached);
    // All slots change or none does; copies made by a failed call are removed again.
    void attach_many(const PptProject& project, const QList<std::pair<ImageSlot*, ImageSource>>& assignments);

private:
    void require_writable() const;
    PptProjectRepository& repository_;
};

// The absolute canonical file a slot's attachment path names under `root`, or empty when it
// resolves outside the store (a "..", an absolute path or a symbolic link leading away).
QString resolved_slot_path(const QString& root, const QString& project_attachment_path);

// Derives every slot's `source_path` and `missing` again after a project is read from `root`.
void hydrate_project_image_paths(PptProject& project, const QString& root);

}  // namespace qimu
