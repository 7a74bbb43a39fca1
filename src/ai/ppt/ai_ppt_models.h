#pragma once

#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "core/error.h"
#include "core/json.h"

namespace qimu {

inline constexpr int AI_PPT_SCHEMA_VERSION = 1;
inline const QStringList SUPPORTED_ASPECT_RATIOS = {QStringLiteral("16:9")};
inline const QStringList SUPPORTED_LAYOUT_TYPES = {QStringLiteral("cover"),
                                                   QStringLiteral("agenda"),
                                                   QStringLiteral("section"),
                                                   QStringLiteral("title_content"),
                                                   QStringLiteral("two_column"),
                                                   QStringLiteral("image_left_text_right"),
                                                   QStringLiteral("text_left_image_right"),
                                                   QStringLiteral("comparison"),
                                                   QStringLiteral("process"),
                                                   QStringLiteral("timeline"),
                                                   QStringLiteral("matrix"),
                                                   QStringLiteral("key_points"),
                                                   QStringLiteral("summary"),
                                                   QStringLiteral("closing")};
inline const QStringList SUPPORTED_THEME_IDS = {QStringLiteral("dark_tech"), QStringLiteral("light_business"),
                                                QStringLiteral("fashion_luxe"), QStringLiteral("minimal_white")};
inline const QStringList SUPPORTED_PROVIDERS = {QStringLiteral("local-mock"), QStringLiteral("gemini")};
inline const QStringList SUPPORTED_MODEL_TIERS = {QStringLiteral("fast"), QStringLiteral("deep")};
inline const QString LOCAL_DEMO_LIMITATION = QStringLiteral("本地演示内容，不代表真实市场数据。");
inline const QStringList IMAGE_SOURCE_TYPES = {QStringLiteral("none"), QStringLiteral("local_file"),
                                               QStringLiteral("material_library"), QStringLiteral("inspiration_board"),
                                               QStringLiteral("generated_placeholder")};
inline const QStringList IMAGE_CROP_MODES = {QStringLiteral("cover"), QStringLiteral("contain"),
                                             QStringLiteral("focal_cover")};
inline const QString DEFAULT_PPT_TITLE = QStringLiteral("未命名演示文稿");

// The presentation generator's error family; each carries the sentence the page shows unchanged.
class PptError : public Error {
public:
    using Error::Error;
};
// Invalid record data, a slide id the project lacks, an invalid project id, a bad plan.
class PptValidationError : public PptError {
public:
    explicit PptValidationError(QString message) : PptError(std::move(message), ErrorKind::Validation) {}
};
// A project file that cannot be read, written, moved or deleted.
class PptProjectStorageError : public PptError {
public:
    explicit PptProjectStorageError(QString message, ErrorKind kind = ErrorKind::Io)
        : PptError(std::move(message), kind) {}
};
// A write refused because the store is read-only.
class PptProjectReadOnlyError : public PptProjectStorageError {
public:
    explicit PptProjectReadOnlyError(QString message)
        : PptProjectStorageError(std::move(message), ErrorKind::ReadOnly) {}
};

// 32 lower-case hexadecimal characters of a random UUID.
QString new_id();
// The current UTC time to the second: 2026-03-01T09:15:27+00:00.
QString ppt_utc_now();

// One image place of a slide.
struct ImageSlot {
    QString slot_id = new_id();
    QString purpose = QStringLiteral("配图");
    QString caption;
    QString source_type = QStringLiteral("none");
    QString source_asset_id;
    QString source_board_id;
    QString source_object_id;
    QString original_path;
    // The copy inside the store, relative to the store folder: "{project_id}/attachments/{file}".
    QString project_attachment_path;
    // The absolute file to draw; derived again on load when the slot has an attachment path.
    QString source_path;
    QString file_name;
    QString mime_type;
    qint64 width = 0;
    qint64 height = 0;
    QString sha256;
    QString crop_mode = QStringLiteral("contain");
    double focal_x = 0.5;
    double focal_y = 0.5;
    QString alt_text;
    bool user_selected = false;
    double recommendation_score = 0.0;
    bool missing = true;

    static ImageSlot from_mapping(const Json& mapping);
    Json to_dict() const;
};

// One slide; `order` is rewritten to its position by validation and by every editing operation.
struct PptSlide {
    QString slide_id = new_id();
    qint64 order = 0;
    QString layout_type = QStringLiteral("title_content");
    QString section;
    QString title;
    QString subtitle;
    QStringList bullets;
    QString body;
    QString emphasis;
    QList<ImageSlot> image_slots;
    QString visual_direction;
    QString speaker_notes;
    QStringList source_refs;
    bool user_modified = false;
    QString generation_status = QStringLiteral("ready");
    QString background_color;
    QString accent_color;

    static PptSlide from_mapping(const Json& mapping);
    Json to_dict() const;
    // A deep copy under a new id, marked as the user's; the image slots keep their ids.
    PptSlide duplicate(std::optional<qint64> order = std::nullopt) const;
};

// One presentation project: its map is the whole project file.
struct PptProject {
    qint64 schema_version = AI_PPT_SCHEMA_VERSION;
    QString project_id = new_id();
    QString title = DEFAULT_PPT_TITLE;
    QString purpose;
    QString audience;
    QString source_outline;
    QString provider = QStringLiteral("local-mock");
    QString model_tier = QStringLiteral("fast");
    QString aspect_ratio = QStringLiteral("16:9");
    QString theme_id = QStringLiteral("fashion_luxe");
    qint64 target_slide_count = 10;
    QString created_at = ppt_utc_now();
    QString updated_at = created_at;
    QList<PptSlide> slides;
    QString generation_status = QStringLiteral("draft");
    QString generation_fingerprint;
    QStringList limitations;

    // Reads and validates; throws PptValidationError.
    static PptProject from_mapping(const Json& mapping);
    // Validates first, so an invalid project is never written.
    Json to_dict();
    // Also rewrites slot source-type aliases and slide order numbers in place.
    void validate();

    void touch();
    PptSlide& add_slide(std::optional<PptSlide> slide = std::nullopt, std::optional<qint64> index = std::nullopt);
    PptSlide& duplicate_slide(const QString& slide_id);
    PptSlide delete_slide(const QString& slide_id);
    PptSlide& move_slide(const QString& slide_id, qint64 new_index);
    qsizetype slide_index(const QString& slide_id) const;
    void reindex();
};

// SHA-256 of the nine planning inputs, as 64 lower-case hexadecimal characters.
QString project_fingerprint(const PptProject& project);

// Splits and cuts planned slides to the density the layouts carry; the input is not changed.
QList<PptSlide> normalize_slides(const QList<PptSlide>& slides, qint64 target_count = 10);

// The project files of one folder: `{project_id}.json` each, written atomically, deleted into the
// folder's own recycle bin.
class PptProjectRepository {
public:
    explicit PptProjectRepository(QString root, bool writable = true);

    const QString& root() const { return root_; }
    const QString& recycle_bin() const { return recycle_bin_; }
    bool writable() const { return writable_; }
    void set_writable(bool writable) { writable_ = writable; }
    void require_writable() const;

    QString path_for(const QString& project_id) const;
    QString save(PptProject& project);
    PptProject load(const QString& project_id) const;
    QList<PptProject> list_projects() const;
    QString delete_project(const QString& project_id);

private:
    QString root_;
    QString recycle_bin_;
    bool writable_ = true;
};

}  // namespace qimu
