#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/error.h"
#include "core/json.h"

namespace qimu {

inline constexpr int PATTERN_SHEET_SCHEMA_VERSION = 2;
inline const QString DEFAULT_PATTERN_SHEET_TITLE = QStringLiteral("样板制作真皮头版单");
inline constexpr int DEFAULT_REQUIREMENT_COUNT = 7;
inline constexpr int DEFAULT_MATERIAL_ROW_COUNT = 3;
// A sheet file holds text only (its pictures are files of their own): a few hundred kilobytes at
// most. A larger file is refused unread rather than loaded whole.
inline constexpr qint64 PATTERN_SHEET_MAX_FILE_BYTES = 16 * 1024 * 1024;

// The pattern-sheet family. The message is shown to the user unchanged.
class PatternSheetError : public Error {
public:
    using Error::Error;
};
using PatternSheetReadOnlyError = KindError<PatternSheetError, ErrorKind::ReadOnly>;
using PatternSheetNotFoundError = KindError<PatternSheetError, ErrorKind::NotFound>;
// A document of the right shape at the root but with a member of the wrong JSON type; the store
// reports such a file as unreadable under its own name.
using PatternSheetCorruptionError = KindError<PatternSheetError, ErrorKind::Corruption>;

// Cleaning rules shared by every record: texts lose NUL characters and surrounding white space
// but are never cut; reals fall back to their default when unusable.
QString pattern_sheet_clean_text(const Json& value);
QString pattern_sheet_clean_text(const QString& value);
double pattern_sheet_clean_float(const Json& value, double fallback);
// Local time with its UTC offset, to the second: 2026-03-05T14:07:09+08:00.
QString pattern_sheet_now_iso();
// 32 lower-case hex characters of a random UUID.
QString pattern_sheet_new_id();
// Reduces any angle to the nearest of 0, 90, 180, 270 (ties to the smaller angle, no wrap past 360).
int pattern_sheet_normalize_rotation(const Json& value);

// One product image placed inside the image cell; box fractions of that cell.
struct PatternSheetImage {
    QString image_id = pattern_sheet_new_id();
    QString asset_path;
    QString sha256;
    double x = 0.05;
    double y = 0.05;
    double width = 0.4;
    double height = 0.4;
    double aspect_ratio = 1.0;
    qint64 z_index = 0;
    int rotation = 0;
    QString fit_mode = QStringLiteral("contain");
    QString created_at = pattern_sheet_now_iso();

    static PatternSheetImage from_dict(const Json& value);
    Json to_dict() const;
};

struct PatternSheetMaterial {
    QString main_leather_no;
    QString main_leather_color;
    QString trim_no;
    QString trim_color;
    QString lining;
    QString thread;
    QString edge_paint;
    QString hardware;
    QString zipper;
    QString quantity;
    QString material_price;
    QString position;

    static PatternSheetMaterial from_dict(const Json& value);
    Json to_dict() const;

    // Field names in declared order, with the label the printed form uses.
    static const QList<std::pair<QString, QString>>& field_labels();
    QString field(const QString& name) const;
    void set_field(const QString& name, const QString& value);
};

struct PatternSheet {
    QString sheet_id = pattern_sheet_new_id();
    QString title = DEFAULT_PATTERN_SHEET_TITLE;
    QString designer;
    QString bag_type;
    QString design_no;
    QString pattern_no;
    QString month;
    QString open_date;
    QString production_owner;
    QString pattern_maker;
    QString season_series;
    QString development_goal;
    QString factory_estimated_cost;
    QString publish_date;
    QString theme;
    QString scene;
    QString product_level;
    QString factory;
    QStringList requirements = QStringList(DEFAULT_REQUIREMENT_COUNT, QString());
    QList<PatternSheetMaterial> materials = QList<PatternSheetMaterial>(DEFAULT_MATERIAL_ROW_COUNT);
    QList<PatternSheetImage> images;
    QString created_at = pattern_sheet_now_iso();
    QString updated_at = created_at;
    int schema_version = PATTERN_SHEET_SCHEMA_VERSION;
    QString deleted_at;

    // Not part of the file: the name (without ".json") of the file this record was read from.
    // The store writes, trashes and restores through that file, so a file whose inner id differs
    // from its name never overwrites another sheet's file. Empty for a record not read from disk.
    QString file_id;

    // The sixteen header fields after the title, in declared order, with their printed labels.
    static const QList<std::pair<QString, QString>>& header_labels();
    QString header(const QString& name) const;
    void set_header(const QString& name, const QString& value);

    // A new sheet: defaults, then every given field except identity, times and version.
    static PatternSheet create(const Json& values = Json::object());
    // Builds a sheet from a decoded document; throws PatternSheetError for a non-object root or a
    // newer version, PatternSheetCorruptionError for a member of the wrong JSON type.
    static PatternSheet from_dict(const Json& value);

    void normalize();
    void touch();
    Json to_dict();
    // The file text: sorted keys, two-space indent, raw UTF-8, a final LF.
    QByteArray to_file_bytes();

    // The id the store files this record under.
    QString storage_id() const { return file_id.isEmpty() ? sheet_id : file_id; }

private:
    void assign(const std::string& key, const Json& value);
};

// Atomic writers of the store: temporary sibling, fsync, rename over the target. The previous
// file stays intact on every failure.
void write_json_atomic(const QString& path, const Json& payload);
void write_bytes_atomic(const QString& path, const QByteArray& payload);
// The exact bytes `write_json_atomic` writes for a document.
QByteArray pattern_sheet_json_bytes(const Json& payload);

// Where a relative asset path lands under `root`, symbolic links followed. Invalid: absolute or
// holding a ".." component; OutOfBounds: the resolved path leaves the root. An empty path is the
// root itself. The text is taken as given (callers clean it first where they must).
enum class AssetPathCheck { Ok, Invalid, OutOfBounds };
AssetPathCheck pattern_sheet_locate_asset(const QString& root, const QString& relative, QString* resolved);

// A sheet file that a listing could not read, and why, in words for the user.
struct PatternSheetReadFailure {
    QString file_name;
    QString reason;
    bool operator==(const PatternSheetReadFailure&) const = default;
};

// One JSON file per sheet under root, a trash folder and content-addressed image copies.
class PatternSheetStore {
public:
    explicit PatternSheetStore(QString root, bool writable = true);

    const QString& root() const { return root_; }
    QString trash_dir() const;
    QString assets_dir() const;
    bool writable() const { return writable_; }
    void set_writable(bool writable) { writable_ = writable; }
    const QStringList& last_errors() const { return last_errors_; }
    // The same files as `last_errors`, each with what is wrong with it.
    const QList<PatternSheetReadFailure>& last_failures() const { return last_failures_; }

    QString resolve_asset(const QString& asset_path) const;
    PatternSheetImage import_image_bytes(const QString& sheet_id, const QByteArray& payload,
                                         const QString& extension = QStringLiteral(".png"), double aspect_ratio = 1.0);
    PatternSheetImage import_image_file(const QString& sheet_id, const QString& source);

    QString save(PatternSheet& sheet, std::optional<bool> deleted = std::nullopt);
    PatternSheet create(const Json& values = Json::object());
    PatternSheet load(const QString& sheet_id, bool deleted = false) const;
    QList<PatternSheet> list_sheets(bool deleted = false);
    PatternSheet duplicate(const QString& sheet_id, const std::optional<QString>& title = std::nullopt);
    PatternSheet rename(const QString& sheet_id, const QString& title);
    PatternSheet move_to_trash(const QString& sheet_id);
    PatternSheet restore(const QString& sheet_id);

    static QString safe_id(const QString& sheet_id);

private:
    void ensure_writable() const;
    QString sheet_path(const QString& sheet_id, bool deleted) const;
    PatternSheet read_sheet(const QString& path, QString* reason = nullptr) const;
    PatternSheet move_between(const QString& sheet_id, bool to_trash);

    QString root_;
    bool writable_;
    QStringList last_errors_;
    QList<PatternSheetReadFailure> last_failures_;
};

}  // namespace qimu
