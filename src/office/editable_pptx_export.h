#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include "core/error.h"
#include "office/pptx_reader.h"
#include "office/presentation.h"

// The shared layer through which every editable PPTX export is written: slide and unit
// constants, the export error, a Windows-safe file name, run fonts, contain-fit pictures, the
// package check and the atomic save.
namespace qimu {

inline constexpr double POWERPOINT_MAX_INCHES = 56.0;
inline constexpr double PREFERRED_LONG_EDGE_INCHES = 13.333;
inline constexpr double MIN_SLIDE_EDGE_INCHES = 1.0;
inline constexpr double SAFE_MARGIN_RATIO = 0.04;
inline constexpr double PPTX_WIDE_WIDTH_INCHES = 13.333;
inline constexpr double PPTX_WIDE_HEIGHT_INCHES = 7.5;
inline constexpr qint64 PPTX_EMU_PER_INCH = 914400;
inline const QString PPTX_CN_FONT = QStringLiteral("Microsoft YaHei UI");

// Characters a Windows file name may not hold (besides U+0000 to U+001F).
inline const QString INVALID_FILENAME = QStringLiteral("<>:\"/\\|?*");
// Full-width look-alikes, mapped to "_" first.
inline const QString FULLWIDTH_INVALID_FILENAME = QStringLiteral("＜＞：＂／＼｜？＊");
inline const QStringList RESERVED_WINDOWS_NAMES = {
    QStringLiteral("CON"),  QStringLiteral("PRN"),  QStringLiteral("AUX"),  QStringLiteral("NUL"),
    QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"), QStringLiteral("COM4"),
    QStringLiteral("COM5"), QStringLiteral("COM6"), QStringLiteral("COM7"), QStringLiteral("COM8"),
    QStringLiteral("COM9"), QStringLiteral("LPT1"), QStringLiteral("LPT2"), QStringLiteral("LPT3"),
    QStringLiteral("LPT4"), QStringLiteral("LPT5"), QStringLiteral("LPT6"), QStringLiteral("LPT7"),
    QStringLiteral("LPT8"), QStringLiteral("LPT9")};

// Every failure of PPTX writing that callers show; the message is shown unchanged. The report
// and presentation exports derive their own errors from it.
class EditablePptxExportError : public Error {
public:
    explicit EditablePptxExportError(QString message, ErrorKind kind = ErrorKind::General)
        : Error(std::move(message), kind) {}
};

using EditablePptxExportValidationError = KindError<EditablePptxExportError, ErrorKind::Validation>;
using EditablePptxExportCorruptionError = KindError<EditablePptxExportError, ErrorKind::Corruption>;

// A PPTX file that passed the package check.
struct PptxFileVerification {
    QString path;
    qint64 size_bytes = 0;
    QString sha256;  // 64 lower-case hex digits
    int slide_count = 0;
};

// Result of the board export.
struct PptxExportResult {
    QString path;
    double slide_width_inches = 0;
    double slide_height_inches = 0;
    int shape_count = 0;
    int picture_count = 0;
    int text_count = 0;
    int table_count = 0;
    int line_count = 0;
    int missing_picture_count = 0;
    QString group_mode = QStringLiteral("independent-editable-members");
    QString brush_mode = QStringLiteral("editable-continuous-freeform");
    qint64 size_bytes = 0;
    QString sha256;
};

// (left, top, width, height) in inches from the slide's top-left corner.
struct PptxBox {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
};

// A file stem (no extension) that Windows accepts; a null or empty value gives the fallback.
QString sanitize_pptx_filename(const QString& value, const QString& fallback = QStringLiteral("灵感板"));

struct RunFontOptions {
    QString family = PPTX_CN_FONT;  // empty means PPTX_CN_FONT
    std::optional<double> size_points;
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<bool> underline;
};

// Sets the run's Latin and East Asian typeface together, and the size and styles given.
void apply_run_font(pptx::Run& run, const RunFontOptions& options = {});

// The box in which a source of that size sits centred and uniformly scaled inside `box`.
PptxBox fit_contain_rect(double source_width, double source_height, const PptxBox& box);

// A picture decoded upright (its EXIF orientation applied) and encoded for a deck: PNG where it
// has transparency, else JPEG; with its upright pixel size. Throws ImageCodecError.
struct UprightPicture {
    QByteArray data;
    QSize size;
};
UprightPicture upright_picture(const QString& path);
// The upright copy of a photo whose EXIF orientation turns it: presentation programs differ in
// whether they honour the tag, so such a file never goes into a deck as it is. No value for a
// picture stored upright or one the codec cannot read.
std::optional<UprightPicture> turned_picture_copy(const QString& path);

// Adds the image file `source` to the slide, contained in `box` (inches); a photo turned by its
// EXIF orientation goes in as its upright copy.
pptx::Picture add_contained_picture(pptx::Slide& slide, const QString& source, const PptxBox& box,
                                    const QString& name = {});

// Checks a written PPTX file: present and non-empty, every ZIP member intact, the required
// members present, at least one slide when reopened. Slide parts in `checked` (checked in memory
// before they were written) are compared by checksum instead of being parsed again.
PptxFileVerification validate_pptx_file(const QString& path, const pptx::CheckedSlideParts& checked = {});

// The destination with its suffix forced to ".pptx" (compared without case).
QString normalize_pptx_destination(const QString& destination);

// A caller's own check of the written temporary file, run after the package check and before the
// rename; it refuses the file by throwing (an EditablePptxExportError passes on unchanged).
using PptxTemporaryFileCheck =
    std::function<void(const QString& temporary_path, const PptxFileVerification& verification)>;

// Writes through a temporary sibling that must pass the package check (and `check`, when given),
// then renames it over the destination. On failure the destination is unchanged and no temporary
// file remains. Creating the folder or the temporary file fails with the file system's IoError,
// unwrapped.
PptxFileVerification save_presentation_atomic(const pptx::Presentation& presentation, const QString& destination,
                                              const PptxTemporaryFileCheck& check = {});

}  // namespace qimu
