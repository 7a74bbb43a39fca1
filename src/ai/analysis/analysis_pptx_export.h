#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QSize>
#include <QString>
#include <QStringList>

#include "ai/analysis/analysis_pptx_plan.h"
#include "office/editable_pptx_export.h"

// The editable 16:9 deck of an analysis report: every element a native box, text box, picture or
// link with a stable `QimuAnalysis_*` name, saved atomically and verified. Runs on the caller's
// thread; nothing of the deck is kept after the export.
namespace qimu {

struct AnalysisPptxTheme {
    double width_inches = PPTX_WIDE_WIDTH_INCHES;
    double height_inches = PPTX_WIDE_HEIGHT_INCHES;
    QString font_family = PPTX_CN_FONT;
    QString background = QStringLiteral("#F5EFE6");
    QString surface = QStringLiteral("#FFFCF8");
    QString surface_alt = QStringLiteral("#EEE5D9");
    QString ink = QStringLiteral("#3D2B23");
    QString muted = QStringLiteral("#75675E");
    QString accent = QStringLiteral("#A66142");
    QString accent_soft = QStringLiteral("#E8CDBD");
    QString olive = QStringLiteral("#687865");
    QString warning = QStringLiteral("#A95345");
    QString line = QStringLiteral("#D8CABE");
};

inline const AnalysisPptxTheme DEFAULT_ANALYSIS_PPTX_THEME{};

struct AnalysisPptxExportResult {
    QString path;
    int slide_count = 0;
    int shape_count = 0;
    int picture_count = 0;
    int text_count = 0;
    qint64 size_bytes = 0;
    QString sha256;
    // Each text the deck could not place whole, named; empty when everything is on its slide.
    QStringList warnings;
};

class AnalysisPptxExportError : public EditablePptxExportError {
public:
    explicit AnalysisPptxExportError(QString message, ErrorKind kind = ErrorKind::General)
        : EditablePptxExportError(std::move(message), kind) {}
};

class AnalysisReportPptxExporter {
public:
    // Plans at once; a report with nothing to show fails with AnalysisPptxExportError.
    explicit AnalysisReportPptxExporter(const AnalysisReport& report,
                                        const AnalysisPptxTheme& theme = DEFAULT_ANALYSIS_PPTX_THEME);
    explicit AnalysisReportPptxExporter(const Json& report,
                                        const AnalysisPptxTheme& theme = DEFAULT_ANALYSIS_PPTX_THEME);
    ~AnalysisReportPptxExporter();
    AnalysisReportPptxExporter(const AnalysisReportPptxExporter&) = delete;
    AnalysisReportPptxExporter& operator=(const AnalysisReportPptxExporter&) = delete;

    const std::vector<AnalysisPptxSlideSpec>& plan() const { return plan_; }
    const QString& report_name() const { return report_name_; }

    // Draws the deck the first time; later calls return the same presentation.
    const pptx::Presentation& build();
    AnalysisPptxExportResult export_to(const QString& destination);

    int shape_count() const { return shapes_; }
    int picture_count() const { return pictures_; }
    int text_count() const { return texts_; }
    // Each text the drawn deck could not place whole, named.
    const QStringList& warnings() const { return warnings_; }

private:
    class Drawing;
    void init();

    AnalysisReportView report_;
    AnalysisPptxTheme theme_;
    std::vector<AnalysisPptxSlideSpec> plan_;
    std::unique_ptr<pptx::Presentation> presentation_;
    int shapes_ = 0;
    int pictures_ = 0;
    int texts_ = 0;
    QStringList warnings_;
    QString report_name_;
    bool built_ = false;
};

AnalysisPptxExportResult export_analysis_report_pptx(const AnalysisReport& report, const QString& destination,
                                                     const AnalysisPptxTheme& theme = DEFAULT_ANALYSIS_PPTX_THEME);
AnalysisPptxExportResult export_analysis_report_pptx(const Json& report, const QString& destination,
                                                     const AnalysisPptxTheme& theme = DEFAULT_ANALYSIS_PPTX_THEME);

// The file name offered in the save dialog, e.g. 流行趋势雷达_市场分析_近6个月_20250308.pptx.
QString default_analysis_pptx_filename(const AnalysisReport& report, std::optional<QDateTime> now = std::nullopt);
QString default_analysis_pptx_filename(const Json& report, std::optional<QDateTime> now = std::nullopt);

// A case picture that a presentation program would not show upright as stored (WebP, HEIF, or an
// EXIF orientation other than 1) as an upright PNG (when it has transparency) or JPEG copy with
// its upright pixel size; nullopt for a file that goes into the deck byte for byte.
struct AnalysisPptxPictureData {
    QByteArray data;
    QSize size;
};
std::optional<AnalysisPptxPictureData> _upright_picture_copy(const QString& path);

}  // namespace qimu
