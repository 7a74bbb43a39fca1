#pragma once

#include <QString>
#include <QStringList>

#include "core/json.h"

// JSON Schemas of the Gemini analysis requests. The service accepts only a subset of JSON Schema:
// every schema passes the sanitiser right before it goes into a request, and the provider asks for
// compact wire forms that it expands into full reports itself. Every function here is pure and
// throws GeminiAnalysisError of category schema.

namespace qimu {

// The only keywords a sent schema may hold.
inline const QStringList SCHEMA_ALLOWED_KEYWORDS = {
    QStringLiteral("enum"),        QStringLiteral("type"),
    QStringLiteral("items"),       QStringLiteral("title"),
    QStringLiteral("format"),      QStringLiteral("maximum"),
    QStringLiteral("minimum"),     QStringLiteral("maxItems"),
    QStringLiteral("minItems"),    QStringLiteral("required"),
    QStringLiteral("properties"),  QStringLiteral("description"),
    QStringLiteral("prefixItems"), QStringLiteral("additionalProperties"),
};
inline const QStringList _SCHEMA_TYPES = {QStringLiteral("null"),   QStringLiteral("array"),  QStringLiteral("number"),
                                          QStringLiteral("object"), QStringLiteral("string"), QStringLiteral("boolean"),
                                          QStringLiteral("integer")};

// A new tree within the accepted subset; the input is left unchanged.
Json sanitize_json_schema(const Json& schema);
// `extra` over `base`: properties merged by member, required appended without repeats, any other
// key copied unless base holds a different value (a conflict).
Json _merge_schema_fragments(const Json& base, const Json& extra);

Json _string_array_schema(int minimum = 0, int maximum = 12);
// Every property required, no other allowed.
Json _strict_object_schema(const Json& properties);

// Each call builds a fresh tree.
Json compact_analysis_schema(const QString& module_key, const QString& analysis_mode = {});
Json compact_multimodal_analysis_schema(const QString& module_key);
Json compact_brand_transfer_schema();
Json compact_selling_transfer_schema();
Json compact_trend_pipeline_schema();
// The schema of a one-request analysis without a schema of its own.
Json compact_wire_schema(const QString& module_key, const QString& analysis_mode = {});

}  // namespace qimu
