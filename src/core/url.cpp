/*
 * Splits URL text into its parts by index searches alone, with no percent-decoding and no check of
 * port or path. split_url peels the scheme off with url_has_scheme, then cuts host part, fragment
 * and query, and what is left is the path. url_hostname takes the host part that split_url
 * returns.
 */
#include "core/url.h"

namespace qimu {
namespace {

bool is_ascii_letter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool is_scheme_char(QChar c) {
    return is_ascii_letter(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') ||
           c == QLatin1Char('-') || c == QLatin1Char('.');
}

}  // namespace

bool url_has_scheme(const QString& text, QString* scheme) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // No colon (-1) and a colon in front (0) both mean no scheme; past this test the text has at
    // least one character to look at.
    if (colon <= 0 || !is_ascii_letter(text.at(0))) return false;
    for (qsizetype i = 0; i < colon; ++i) {
        if (!is_scheme_char(text.at(i))) return false;
    }
    if (scheme) *scheme = text.left(colon);
    return true;
}

UrlParts split_url(const QString& raw) {
    QString url = raw;
    qsizetype start = 0;
    while (start < url.size() && url.at(start).unicode() <= 0x20) ++start;
    url = url.mid(start);
    url.remove(QLatin1Char('\t'));
    url.remove(QLatin1Char('\r'));
    url.remove(QLatin1Char('\n'));

    UrlParts parts;
    QString scheme;
    if (url_has_scheme(url, &scheme)) {
        parts.scheme = scheme.toLower();
        url = url.mid(scheme.size() + 1);
    }
    if (url.startsWith(QLatin1String("//"))) {
        // The host part runs to the nearest of the three stops or to the end: "//a.b?x/y" gives
        // "a.b" and leaves "?x/y".
        qsizetype end = url.size();
        for (QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const qsizetype at = url.indexOf(stop, 2);
            if (at >= 0) end = std::min(end, at);
        }
        parts.netloc = url.mid(2, end - 2);
        url = url.mid(end);
        const bool open = parts.netloc.contains(QLatin1Char('['));
        const bool close = parts.netloc.contains(QLatin1Char(']'));
        if (open != close) throw Error(QStringLiteral("网址中的 IPv6 地址格式无效。"), ErrorKind::Validation);
    }
    // The fragment goes before the query, since a '?' behind '#' belongs to the fragment: "p#a?b"
    // has no query.
    const qsizetype hash = url.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        parts.fragment = url.mid(hash + 1);
        url = url.left(hash);
    }
    const qsizetype question = url.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        parts.query = url.mid(question + 1);
        url = url.left(question);
    }
    parts.path = url;
    return parts;
}

QString url_hostname(const QString& netloc) {
    // Without '@' the search gives -1, so the cut starts at 0 and keeps the whole text.
    QString host = netloc.mid(netloc.lastIndexOf(QLatin1Char('@')) + 1);
    if (host.contains(QLatin1Char('['))) {
        const qsizetype open = host.indexOf(QLatin1Char('['));
        const qsizetype close = host.indexOf(QLatin1Char(']'), open);
        host = close > open ? host.mid(open + 1, close - open - 1) : QString();
    } else {
        host = host.section(QLatin1Char(':'), 0, 0);
    }
    return host.toLower();
}

}  // namespace qimu
