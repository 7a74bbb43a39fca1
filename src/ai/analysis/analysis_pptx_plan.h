#pragma once

#include <vector>

#include <QSet>
#include <QString>

#include "ai/analysis/analysis_pptx_text.h"

// Which slides an analysis report becomes, in order, and what each one holds. Depends only on the
// report and on which image files exist, so the same report always gives the same deck.
namespace qimu {

// Cover, overview, scores, deep analysis, cases, colours and matrix, actions, closing, sources.
// Never empty: the cover is always there.
std::vector<AnalysisPptxSlideSpec> plan_analysis_report_slides(const AnalysisReportView& report);
std::vector<AnalysisPptxSlideSpec> plan_analysis_report_slides(const AnalysisReport& report);
std::vector<AnalysisPptxSlideSpec> plan_analysis_report_slides(const Json& report);

// Demo reports and reports without the flag count as demo.
bool _report_is_mock(const AnalysisReportView& report);
// A real (non-demo) report of the commercial gateway rather than of Gemini.
bool _report_is_gateway(const AnalysisReportView& report);

// Where the disclaimer is read: the demo disclaimer only ever for a demo report.
QStringList _disclaimer_fields(const AnalysisReportView& report);

// The items of each slide kind, before pagination. `used_images` holds canonical paths of images
// already placed by earlier items; the case items add theirs.
std::vector<AnalysisPptxCase> _case_specs(const AnalysisReportView& report, QSet<QString>* used_images = nullptr);
std::vector<AnalysisPptxColor> _color_specs(const AnalysisReportView& report);
std::vector<AnalysisPptxMatrixItem> _matrix_specs(const AnalysisReportView& report);
std::vector<AnalysisPptxScoreItem> _score_specs(const AnalysisReportView& report);
std::vector<AnalysisPptxSource> _source_specs(const AnalysisReportView& report);

// Long items continue on further pages titled "…（续）"; a page ends where a statement ends, or a
// long statement's sentence. A case with an image is paged for the card of a slide with two rows of
// cases, or with `tall_card` for the taller card of a slide with one row; its later pages are
// marked continued and paged for the continued card.
std::vector<AnalysisPptxCase> _paginate_case(const AnalysisPptxCase& item, bool tall_card = false);
std::vector<AnalysisPptxColor> _paginate_color(const AnalysisPptxColor& item);
std::vector<AnalysisPptxMatrixItem> _paginate_matrix_item(const AnalysisPptxMatrixItem& item);

// A score read as a number, rounded half to even and held to 0..10; anything else is 0.
int _score_value(const Json& value);
// "#RRGGBB" in upper case, or the neutral sample colour for anything else.
QString _normalize_palette_hex(const Json& value);

}  // namespace qimu
