#pragma once

#include <QString>
#include <QStringList>

#include "core/json.h"

namespace qimu {

// One URL citation found in an Interactions answer, in the order of the walk.
struct GeminiCitationAnnotation {
    QString url;
    QString title;
    int start_index = 0;
    int end_index = 0;
    QString cited_text;
    bool operator==(const GeminiCitationAnnotation&) const = default;
};

// The UTF-8 bytes [start, end) of `text`, clamped to its length, decoded with every broken
// sequence dropped (a citation's offsets may count bytes, and may cut a character in two).
QString utf8_slice_dropping_broken(const QString& text, int start, int end);

// The network location of a URL as a plain split sees it ("user@host:port" kept whole), or empty.
QString url_network_location(const QString& url);

// Number of Unicode code points, the unit the report rules count in.
int code_point_count(const QString& text);

}  // namespace qimu
