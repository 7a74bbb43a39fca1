#pragma once

#include <QString>

#include "core/error.h"

namespace qimu {

// The five parts of a URL as RFC 3986 splits them (the way Python's urlsplit does): tab, CR and
// LF are removed everywhere and leading C0 controls and blanks are dropped first. Throws
// Error(Validation) when square brackets in the host part do not balance.
struct UrlParts {
    QString scheme;    // lower-cased; empty when the text has none
    QString netloc;    // host part as typed, with user information and port
    QString path;
    QString query;
    QString fragment;
};

UrlParts split_url(const QString& url);

// Host name of a host part: user information and port removed, brackets of an IPv6 literal
// removed, lower-cased; empty when there is none.
QString url_hostname(const QString& netloc);

// True when the text starts with an RFC 3986 scheme followed by ':' (an ASCII letter, then
// letters, digits, '+', '-' or '.'); the scheme is stored in `scheme` when given.
bool url_has_scheme(const QString& text, QString* scheme = nullptr);

}  // namespace qimu
