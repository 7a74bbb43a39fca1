#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include "ai/services/ai_analysis_provider.h"

// The local demo provider's reading of a request and its chapters. Every function here is a pure
// function of its arguments (no files, clock, settings or state) and may run on any thread.
namespace qimu::local_mock {

// Last component of a path, after the last "/" or "\".
QString _file_name(const QString& path);

// ---- reading the request -------------------------------------------------------------------

QString _request_basis(const AnalysisRequest& request);
// 16 lower-case hex characters; seeds every variant pick.
QString _request_fingerprint(const AnalysisRequest& request);
// The compact JSON text that the fingerprint hashes.
QByteArray _fingerprint_payload(const AnalysisRequest& request);

const QString& _choose(const QString& fingerprint, const QString& key, const QStringList& values);
// 0 for the first palette, 1 for the second.
int _palette_index(const QString& fingerprint);
// Index of the case a chapter cites; independent of the fingerprint.
int _case_index(const QString& section_title, int case_count);
int _first_score(const QString& fingerprint);
// 0 for the first name group, 1 for the second.
int _name_group(const QString& fingerprint);

QString _trend_analysis_mode(const AnalysisRequest& request);
QString _market_time_range(const AnalysisRequest& request);
QString _target_season(const AnalysisRequest& request);
QString _price_information(const AnalysisRequest& request);
QStringList _selected_trend_dimensions(const AnalysisRequest& request);
QStringList _matched_function_claims(const AnalysisRequest& request);
QStringList _claim_warnings(const AnalysisRequest& request);

std::vector<AnalysisCaseStudy> _case_studies(const AnalysisRequest& request);
QStringList _user_case_observations(const AnalysisRequest& request, const QString& path);
QString _case_example_lines(const std::vector<AnalysisCaseStudy>& cases, const QString& section_title);

// ---- chapters ---------------------------------------------------------------------------------

struct SectionTemplate {
    QString key;
    QString title;
    QString summary;
    QString action;
};

struct ReasoningProfile {
    QString focus;
    QString cause;
    QString evidence_focus;
    QString implementation;
};

ReasoningProfile _section_reasoning_profile(const QString& key, const QString& title);

AnalysisSection _deep_section(const QString& key, const QString& title, const QString& summary, const QString& action,
                              const AnalysisRequest& request, const QString& fingerprint,
                              const std::vector<AnalysisCaseStudy>& cases, const QString& logic_kind,
                              int section_index);
std::vector<AnalysisSection> _sections_from_templates(const std::vector<SectionTemplate>& rows,
                                                      const AnalysisRequest& request, const QString& fingerprint,
                                                      const std::vector<AnalysisCaseStudy>& cases,
                                                      const QString& logic_kind, int start_index = 1);

QString _trend_brand_adaptation(const AnalysisRequest& request, const QString& dimension);
AnalysisSection _market_dimension_section(const QString& dimension, const AnalysisRequest& request,
                                          const QString& fingerprint, const std::vector<AnalysisCaseStudy>& cases,
                                          const QString& time_range);
AnalysisSection _forecast_dimension_section(const QString& dimension, const AnalysisRequest& request,
                                            const QString& fingerprint, const std::vector<AnalysisCaseStudy>& cases,
                                            const QString& season);

std::vector<AnalysisSection> _build_market_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                    const std::vector<AnalysisCaseStudy>& cases);
std::vector<AnalysisSection> _build_forecast_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                      const std::vector<AnalysisCaseStudy>& cases);
std::vector<AnalysisSection> _build_brand_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                   const std::vector<AnalysisCaseStudy>& cases);
std::vector<AnalysisSection> _build_hot_product_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                         const std::vector<AnalysisCaseStudy>& cases);
std::vector<AnalysisSection> _build_selling_point_sections(const AnalysisRequest& request, const QString& fingerprint,
                                                           const std::vector<AnalysisCaseStudy>& cases);

}  // namespace qimu::local_mock
