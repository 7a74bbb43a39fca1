#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include "core/json.h"

namespace qimu {

// One web source the trend research cited, numbered S01, S02, … in order of first citation.
struct ResearchSource {
    QString source_id;
    QString title;
    QString domain;
    QString url;
    QString cited_text;
    int start_index = 0;
    int end_index = 0;
};

struct ResearchCitationSpan {
    QString source_id;
    QString cited_text;
    int start_index = 0;
    int end_index = 0;
};

// What the trend research stage found; the structure stage and the trend report read it.
struct ResearchBundle {
    QString research_text;
    bool search_performed = false;
    QStringList search_queries;
    std::vector<ResearchSource> sources;
    std::vector<ResearchCitationSpan> cited_spans;
    QStringList warnings;
    QString model_id;
    QString generated_at;  // UTC, ISO-8601 to the second with a trailing Z
};

// What the image research stage found; the image structure stage reads it.
struct MultimodalResearchBundle {
    QString research_text;
    int image_count = 0;
    QStringList filenames;
    QString model_id;
    QString generated_at;
    Json image_diagnostics = Json::array();
    Json usage_summary = Json::object();
};

}  // namespace qimu
