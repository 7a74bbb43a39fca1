/*
 * Turns loosely typed JSON about shops, scans and products into checked records and back again,
 * and reduces shop and item links to one comparable form. Each from_mapping pulls text through the
 * same trim-and-cut helpers, then either checks fields as it goes or ends in validate(), so a
 * record it returns has passed its checks. StoreWatch and ProductRecord run validate() again
 * before writing themselves out, so edits made in between are normalised or refused at that point.
 * Link handling builds in layers: checking, then host and platform, then the canonical item link,
 * from which product ids are derived. Bad input is reported by throwing StoreRadarValidationError,
 * while the helpers that merely probe a link give back an empty string.
 */
#include "capture/store_radar_models.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QDateTime>
#include <QRegularExpression>
#include <QUuid>

#include "capture/capture_service.h"
#include "capture/store_radar_diagnostics.h"
#include "core/hashing.h"
#include "core/text.h"
#include "core/url.h"

#ifndef QIMU_TAOBAO_DOMAIN
// The build may define another domain. It has to be a string literal, because QStringLiteral wraps
// it below.
#define QIMU_TAOBAO_DOMAIN "taobao.com"
#endif
#ifndef QIMU_TMALL_DOMAIN
#define QIMU_TMALL_DOMAIN "tmall.com"
#endif

namespace qimu {

// Lower case, because values are folded before they are looked up here. The list also limits
// adapter_type, not just platform. Like the other lists here it is filled during static
// initialisation, so another file's static initialiser must not count on it.
const QStringList SUPPORTED_PLATFORMS = {QStringLiteral("taobao"), QStringLiteral("tmall")};
// ProductRecord::validate refuses any status outside this list, so a new status has to be added
// here before it can be stored or read.
const QStringList PRODUCT_STATUSES = {QStringLiteral("new"), QStringLiteral("seen"), QStringLiteral("ignored"),
                                      QStringLiteral("imported")};
const QStringList SAFE_WEB_SCHEMES = {QStringLiteral("http"), QStringLiteral("https")};
// Keys are compared after case folding, so entries must be lower case. Changing the list changes
// which links count as the same item, and with that the hashed ids made from canonical links.
const QStringList TRACKING_QUERY_KEYS = {
    QStringLiteral("ns"),           QStringLiteral("scm"),         QStringLiteral("spm"),
    QStringLiteral("clk1"),         QStringLiteral("from"),        QStringLiteral("pvid"),
    QStringLiteral("utparam"),      QStringLiteral("abbucket"),    QStringLiteral("track_id"),
    QStringLiteral("utm_term"),     QStringLiteral("utm_medium"),  QStringLiteral("utm_source"),
    QStringLiteral("ali_trackid"),  QStringLiteral("utm_content"), QStringLiteral("utm_campaign"),
    QStringLiteral("initiative_id")};
// An unknown source is not an error: the records replace it with one derived from the product id.
const QStringList IDENTITY_SOURCES = {QStringLiteral("surrogate"), QStringLiteral("shadow_url"),
                                      QStringLiteral("official_id"), QStringLiteral("canonical_url"),
                                      QStringLiteral("public_data_id")};
const QHash<QString, QString> PLATFORM_DOMAINS = {{QStringLiteral("taobao"), QStringLiteral(QIMU_TAOBAO_DOMAIN)},
                                                  {QStringLiteral("tmall"), QStringLiteral(QIMU_TMALL_DOMAIN)}};

// Built from a literal on each call, so it does not depend on static initialisation order the way
// the lists above do.
QString taobao_domain() { return QStringLiteral(QIMU_TAOBAO_DOMAIN); }
QString tmall_domain() { return QStringLiteral(QIMU_TMALL_DOMAIN); }

namespace {

const QString SURROGATE_PREFIX = QStringLiteral("surrogate-");

// Being noreturn lets functions with a result end in this call without a dummy return value.
[[noreturn]] void invalid(const QString& message) { throw StoreRadarValidationError(message); }

// Python's str() of a value that is not falsy.
QString py_str(const Json& value) {
    // Falsy values all become empty text, so a stored 0, false, null or empty list reads the same
    // as a missing field.
    if (!json_truthy(value)) return {};
    if (value.is_string()) return from_std(value.get_ref<const std::string&>());
    // False has already left through the falsy check, so a boolean that gets here can only be
    // true.
    if (value.is_boolean()) return QStringLiteral("True");
    if (value.is_number_integer()) return QString::number(value.get<qint64>());
    if (value.is_number_unsigned()) return QString::number(value.get<quint64>());
    if (value.is_number_float()) return QString::fromStdString(python_float_repr(value.get<double>()));
    return QString::fromUtf8(to_json_text(value));
}

// Gives a shared null for a missing key or for data that is no object, so callers can chain
// without checks. Otherwise the reference points into data and lives only as long as data does.
const Json& member(const Json& data, const char* key) {
    static const Json null_value;
    if (!data.is_object()) return null_value;
    const auto it = data.find(key);
    return it == data.end() ? null_value : *it;
}

// Tells a missing key from one stored as null, which member() cannot. Flags need this: a missing
// flag keeps its default, while a null one counts as false.
bool has_member(const Json& data, const char* key) { return data.is_object() && data.contains(key); }

QString cut(const Json& data, const char* key, int limit) { return _text(member(data, key), limit); }

// Drops unsuitable characters instead of refusing the text, so "ab c/1" becomes "abc1" and text
// with no usable character becomes empty. Two different inputs can therefore end up equal.
QString clean_identifier(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-') {
            out.append(c);
        }
    }
    return out;
}

// Upper-case hex digits are refused, so callers lower-case the id first. new_store_radar_id
// produces this same shape of 32 digits without braces or hyphens.
bool is_store_id(const QString& text) {
    if (text.size() != 32) return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return false;
    }
    return true;
}

// Python compares strings by code point; UTF-16 order differs above the surrogate range.
int compare_code_points(const QString& a, const QString& b) {
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (a.at(i) == b.at(i)) continue;
        // Surrogate units are lifted above every ordinary unit. U+1F600 starts with unit D83D,
        // which compares as 0x1D83D and so sorts after U+FF01, though D83D alone is smaller than
        // FF01. Two surrogates get the same lift and keep their order.
        const char32_t ca = a.at(i).isSurrogate() ? 0x10000 + a.at(i).unicode() : a.at(i).unicode();
        const char32_t cb = b.at(i).isSurrogate() ? 0x10000 + b.at(i).unicode() : b.at(i).unicode();
        return ca < cb ? -1 : 1;
    }
    // With no difference in the shared part, the shorter text comes first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Python's unquote_plus: malformed escapes stay as typed, bytes that are no UTF-8 become U+FFFD.
QString unquote_plus(const QString& text) {
    QByteArray bytes = text.toUtf8();
    // Plus signs must be replaced before the escapes are decoded, so that an escaped plus
    // survives: "a%2Bb+c" becomes "a+b c".
    bytes.replace('+', ' ');
    if (!bytes.contains('%')) return QString::fromUtf8(bytes);
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Two more bytes must follow the percent sign and both must be hex digits. "100%" and
        // "%zz" therefore pass through unchanged, and a complete escape at the very end is still
        // decoded.
        if (bytes.at(i) == '%' && i + 2 < bytes.size() && hex_value(bytes.at(i + 1)) >= 0 &&
            hex_value(bytes.at(i + 2)) >= 0) {
            out.append(static_cast<char>(hex_value(bytes.at(i + 1)) * 16 + hex_value(bytes.at(i + 2))));
            i += 2;
        } else {
            out.append(bytes.at(i));
        }
    }
    // Escapes are gathered as raw bytes and read as UTF-8 only here, since one character may be
    // spread over several escapes, such as %C3%A9.
    return QString::fromUtf8(out);
}

// Python's quote_plus with nothing but the always-safe characters left as they are.
QString quote_plus(const QString& text) {
    static const char digits[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QString out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // The unsigned view keeps the shift below from giving a negative index for bytes of 0x80
        // and above.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out.append(QLatin1Char(ch));
        } else if (c == ' ') {
            out.append(QLatin1Char('+'));
        } else {
            // Escapes are written per UTF-8 byte with upper-case digits, so a two-byte character
            // becomes two escapes. The fixed case matters because canonical links are compared and
            // hashed as text.
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(digits[c >> 4]));
            out.append(QLatin1Char(digits[c & 15]));
        }
    }
    return out;
}

// Turns the splitter's general error into a validation error, the type that callers such as
// normalized_store_host catch.
UrlParts split_or_invalid(const QString& text) {
    try {
        return split_url(text);
    } catch (const Error&) {
        invalid(QStringLiteral("网址格式无效。"));
    }
}

// Host and port text of a host part, as Python's urlsplit separates them.
std::pair<QString, QString> host_and_port_text(const QString& netloc) {
    // The last "@" ends the user part, so an earlier "@" counts as part of the user name or
    // password. Without any "@", lastIndexOf gives -1 and the whole text is kept.
    const QString hostinfo = netloc.mid(netloc.lastIndexOf(QLatin1Char('@')) + 1);
    const qsizetype open = hostinfo.indexOf(QLatin1Char('['));
    // An IPv6 host is full of colons, so the port is looked for only after the closing bracket:
    // "[::1]:8080" gives "::1" and "8080".
    if (open >= 0) {
        const QString bracketed = hostinfo.mid(open + 1);
        const qsizetype close = bracketed.indexOf(QLatin1Char(']'));
        const QString rest = close >= 0 ? bracketed.mid(close + 1) : QString();
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        return {close >= 0 ? bracketed.left(close) : bracketed, colon >= 0 ? rest.mid(colon + 1) : QString()};
    }
    const qsizetype colon = hostinfo.indexOf(QLatin1Char(':'));
    return {colon >= 0 ? hostinfo.left(colon) : hostinfo, colon >= 0 ? hostinfo.mid(colon + 1) : QString()};
}

// A host name ending in a dot names the same host, so both spellings have to compare equal.
QString strip_trailing_dots(QString host) {
    while (host.endsWith(QLatin1Char('.'))) host.chop(1);
    return host;
}

QString without_www(const QString& host) { return host.startsWith(QLatin1String("www.")) ? host.mid(4) : host; }

// The prefix alone decides. Both record types let it override whatever identity source was stored.
bool is_surrogate_id(const QString& id) { return id.startsWith(SURROGATE_PREFIX); }

// The count limits the entries kept, not those read: items that come out empty use up no place.
// Anything but an array gives an empty list.
QStringList text_list(const Json& value, int item_limit, int count) {
    QStringList out;
    if (!value.is_array()) return out;
    for (const Json& item : value) {
        if (out.size() >= count) break;
        const QString text = _text(item, item_limit);
        if (!text.isEmpty()) out.append(text);
    }
    return out;
}

Json string_array(const QStringList& items) {
    Json out = Json::array();
    for (const QString& item : items) out.push_back(to_std(item));
    return out;
}

QString now_if_empty(const QString& text) { return text.isEmpty() ? utc_now_iso() : text; }

}  // namespace

// Trimming comes before cutting, so leading blanks do not use up the limit. The limit counts code
// points, so a character made of two UTF-16 units is not split.
QString _text(const Json& value, int limit) { return cut_code_points(py_str(value).trimmed(), limit); }

// Follows Python's int(): fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3, and
// text may hold underscores, so "1_000" gives 1000. Text such as "12.5", empty text, null, arrays
// and objects throw with the field name in the message.
qint64 whole_number(const Json& value, const char* field) {
    const auto fail = [field]() -> qint64 { invalid(QStringLiteral("数值无效：%1").arg(QString::fromLatin1(field))); };
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const quint64 n = value.get<quint64>();
        return n > static_cast<quint64>(std::numeric_limits<qint64>::max()) ? fail() : static_cast<qint64>(n);
    }
    if (value.is_number_float()) {
        const double n = std::trunc(value.get<double>());
        // Converting a double outside the range of qint64 is undefined in C++. The bound of 9.2e18
        // lies just under 2^63, about 9.223e18, so whatever passes can be cast. NaN and infinity
        // fail the first test.
        if (!std::isfinite(n) || std::fabs(n) >= 9.2e18) return fail();
        return static_cast<qint64>(n);
    }
    if (value.is_string()) {
        QString text = from_std(value.get_ref<const std::string&>()).trimmed();
        text.remove(QLatin1Char('_'));
        bool ok = false;
        const qint64 n = text.toLongLong(&ok, 10);
        if (ok && !text.isEmpty()) return n;
    }
    return fail();
}

// Whole seconds and a fixed "+00:00" give each stamp the same layout, so stamps can be ordered by
// comparing their text.
QString utc_now_iso() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

QString new_store_radar_id() { return QUuid::createUuid().toString(QUuid::Id128); }

std::vector<std::pair<QString, QString>> parse_query_pairs(const QString& query) {
    std::vector<std::pair<QString, QString>> pairs;
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its value.
    for (const QString& piece : query.split(QLatin1Char('&'))) {
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        // Pieces without "=" or with nothing after it are dropped, so "a=1&b=&c" gives just a=1.
        // An empty query is a single empty piece and yields no pairs. Only the first "="
        // separates, so a value may contain more of them.
        if (eq < 0 || eq == piece.size() - 1) continue;
        pairs.emplace_back(unquote_plus(piece.left(eq)), unquote_plus(piece.mid(eq + 1)));
    }
    return pairs;
}

QString encode_query_pairs(const std::vector<std::pair<QString, QString>>& pairs) {
    QString out;
    for (const auto& [key, value] : pairs) {
        if (!out.isEmpty()) out.append(QLatin1Char('&'));
        out += quote_plus(key) + QLatin1Char('=') + quote_plus(value);
    }
    return out;
}

// Returns the link as typed apart from trimming and a cut at 4000 code points, so an overlong link
// is shortened, not refused. Empty text is accepted only with allow_empty.
QString validate_web_url(const QString& value, bool allow_empty) {
    const QString text = cut_code_points(value.trimmed(), 4000);
    if (text.isEmpty() && allow_empty) return {};
    const UrlParts parts = split_or_invalid(text);
    if (!SAFE_WEB_SCHEMES.contains(parts.scheme) || url_hostname(parts.netloc).isEmpty()) {
        invalid(QStringLiteral("网址仅允许使用 http 或 https。"));
    }
    const qsizetype at = parts.netloc.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString userinfo = parts.netloc.left(at);
        const qsizetype colon = userinfo.indexOf(QLatin1Char(':'));
        const QString user = colon >= 0 ? userinfo.left(colon) : userinfo;
        const QString password = colon >= 0 ? userinfo.mid(colon + 1) : QString();
        // A bare "@" with nothing before it passes. A name without a password, or a password
        // without a name, is enough to refuse the link.
        if (!user.isEmpty() || !password.isEmpty()) invalid(QStringLiteral("网址不能包含账号或密码。"));
    }
    return text;
}

// Gives an empty string instead of throwing, so callers can use it to probe any text. Port and
// path play no part in the result.
QString normalized_store_host(const QString& value) {
    QString text;
    try {
        text = validate_web_url(value, true);
    } catch (const StoreRadarValidationError&) {
        return {};
    }
    if (text.isEmpty()) return {};
    QString host = without_www(strip_trailing_dots(case_fold(url_hostname(split_url(text).netloc))));
    for (const QString& domain : {tmall_domain(), taobao_domain()}) {
        if (!host.endsWith(QLatin1Char('.') + domain)) continue;
        const QStringList labels = host.split(QLatin1Char('.'));
        // With the default two-label domains this keeps one label in front of the domain: the
        // labels a, b, taobao, com become b, taobao, com. Deeper subdomains thus count as the same
        // shop, while hosts outside both domains stay whole.
        if (labels.size() > 3) return labels.mid(labels.size() - 3).join(QLatin1Char('.'));
    }
    return host;
}

QString store_platform_from_url(const QString& value) {
    const QString host = normalized_store_host(value);
    if (host.isEmpty()) return {};
    const auto under = [&host](const QString& domain) {
        // The dot in front of the domain matters: without it a host whose name merely ends in the
        // same letters would count as the marketplace.
        return host == domain || host.endsWith(QLatin1Char('.') + domain);
    };
    if (under(tmall_domain())) return QStringLiteral("tmall");
    if (under(taobao_domain())) return QStringLiteral("taobao");
    return {};
}

// Keeps nothing but the host and forces https, so links to different pages of one shop give the
// same text. A link outside the supported platforms gives an empty string.
QString normalized_store_url(const QString& value) {
    if (store_platform_from_url(value).isEmpty()) return {};
    return QStringLiteral("https://") + normalized_store_host(value) + QLatin1Char('/');
}

// Makes links to one item equal as text: default port, repeated and trailing slashes, tracking
// keys, parameter order and fragment no longer matter. Product records store the result and
// fallback ids are hashed from it, so changing any step can make known products look new. Throws
// for a link that validate_web_url refuses.
QString canonicalize_item_url(const QString& value) {
    const QString text = validate_web_url(value);
    const UrlParts parts = split_url(text);
    const QString host = without_www(strip_trailing_dots(url_hostname(parts.netloc)));
    QString netloc = host;
    const QString port_text = host_and_port_text(parts.netloc).second;
    if (!port_text.isEmpty()) {
        bool digits = true;
        // Digits are checked by hand because toLongLong would also accept a sign or surrounding
        // blanks. An endless run of digits then fails through ok, and 65536 fails the range test.
        for (const QChar c : port_text) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        bool ok = false;
        const qint64 port = digits ? port_text.toLongLong(&ok) : -1;
        if (!digits || !ok || port < 0 || port > 65535) invalid(QStringLiteral("网址端口无效。"));
        // A port is dropped only with its own scheme: 443 goes under https, while 80 under https
        // stays. Writing it back as a number also removes leading zeros, so 08080 becomes 8080.
        const bool default_port = (port == 80 && parts.scheme == QLatin1String("http")) ||
                                  (port == 443 && parts.scheme == QLatin1String("https"));
        if (!default_port) netloc += QLatin1Char(':') + QString::number(port);
    }

    QString path;
    path.reserve(parts.path.size());
    for (const QChar c : parts.path) {
        // Skips a slash that follows another, so "//a///b/" becomes "/a/b/" here and "/a/b" once
        // the end is trimmed.
        if (c == QLatin1Char('/') && path.endsWith(QLatin1Char('/'))) continue;
        path.append(c);
    }
    // An empty path and "/" mean the same page, so both become "/". The trimming that follows
    // stops at one character to keep that root slash.
    if (path.isEmpty()) path = QStringLiteral("/");
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);

    const bool marketplace = host.endsWith(taobao_domain()) || host.endsWith(tmall_domain());
    std::vector<std::pair<QString, QString>> kept;
    for (auto& [key, item] : parse_query_pairs(parts.query)) {
        const QString folded = case_fold(key);
        // This runs first, so a tracking key is dropped on every host. The prefix test also
        // catches utm_ keys that are not in the list.
        if (TRACKING_QUERY_KEYS.contains(folded) || folded.startsWith(QLatin1String("utm_"))) continue;
        if (folded == QLatin1String("id") || folded == QLatin1String("itemid") || folded == QLatin1String("item_id")) {
            // The three spellings are merged into "id", so "spm=x&itemId=12345" becomes
            // "id=12345". On a marketplace host that is all that remains of the query; other hosts
            // keep their remaining parameters, since those may select the item.
            kept.emplace_back(QStringLiteral("id"), item);
        } else if (!marketplace) {
            kept.emplace_back(key, item);
        }
    }
    // Sorted by folded key and then by value, so the order in the original link has no effect. The
    // sort is stable, so pairs differing only in the case of the key keep their order.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        const int by_key = compare_code_points(case_fold(a.first), case_fold(b.first));
        return by_key != 0 ? by_key < 0 : compare_code_points(a.second, b.second) < 0;
    });
    QString result = parts.scheme + QStringLiteral("://") + netloc + path;
    const QString query = encode_query_pairs(kept);
    if (!query.isEmpty()) result += QLatin1Char('?') + query;
    return result;
}

// Looks in the query first and then in the path, and gives an empty string when neither holds an
// id. The link is not validated here, and one that cannot be split counts as having no id.
QString product_id_from_url(const QString& value) {
    UrlParts parts;
    try {
        parts = split_url(value);
    } catch (const Error&) {
        return {};
    }
    QHash<QString, QString> values;
    // Later pairs overwrite earlier ones, so for a repeated key, also in another case, the last
    // value counts.
    for (const auto& [key, item] : parse_query_pairs(parts.query)) values.insert(case_fold(key), item);
    for (const char* key : {"id", "item_id", "itemid"}) {
        const auto it = values.constFind(QString::fromLatin1(key));
        if (it == values.constEnd()) continue;
        QString digits;
        for (const QChar c : *it) {
            // Other characters are dropped, not refused, so "12-34567" gives "1234567". When fewer
            // than 5 or more than 32 digits remain, the next key is tried.
            if (c.isDigit()) digits.append(c);
        }
        if (digits.size() >= 5 && digits.size() <= 32) return digits;
    }
    // The digits must fill a whole path segment, apart from an .htm or .html ending:
    // "/item/123456.htm" and "/123456/" both give 123456, while "/123456abc" gives nothing.
    static const QRegularExpression item_path(
        QStringLiteral("/(?:item/)?(\\d{5,32})(?:\\.html?)?(?:/|$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    // Covers the form with an "i" directly before the digits, such as "/i123456.htm", which the
    // first pattern cannot match because it wants a digit there.
    static const QRegularExpression short_path(
        QStringLiteral("/i(\\d{5,32})\\.htm"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    for (const QRegularExpression* pattern : {&item_path, &short_path}) {
        const QRegularExpressionMatch match = pattern->match(parts.path);
        if (match.hasMatch()) return match.captured(1);
    }
    return {};
}

// The same platform and link always give the same id, so an item without a number is recognised on
// the next scan. That holds only if the link is already canonical. The id is "url-" and 24 hex
// digits, 28 characters in all; another formula would not match ids already stored.
QString fallback_product_id(const QString& platform, const QString& canonical_url) {
    const QString digest = sha256_hex((case_fold(platform) + QLatin1Char('|') + canonical_url).toUtf8());
    return QStringLiteral("url-") + digest.left(24);
}

// ----- StoreWatch ---------------------------------------------------------------------------

StoreWatch::StoreWatch() : store_id(new_store_radar_id()), created_at(utc_now_iso()), updated_at(created_at) {}

StoreWatch StoreWatch::from_mapping(const Json& data) {
    // Starts with a fresh id and the current time, which stay in place wherever the data has no
    // value of its own.
    StoreWatch store;
    const QString id = cut(data, "store_id", 32).toLower();
    if (!id.isEmpty()) store.store_id = id;
    const QString platform = cut(data, "platform", 30).toLower();
    store.platform = platform.isEmpty() ? QStringLiteral("taobao") : platform;
    QString adapter = cut(data, "adapter_type", 50).toLower();
    // The raw platform text is used here, so with both fields missing the adapter falls back to
    // the same default as the platform.
    if (adapter.isEmpty()) adapter = platform.isEmpty() ? QStringLiteral("taobao") : platform;
    store.adapter_type = adapter;
    store.store_name = cut(data, "store_name", 160);
    store.store_url = cut(data, "store_url", 4000);
    store.listing_url = cut(data, "listing_url", 4000);
    const Json& folder = member(data, "default_folder_id");
    // Null and empty text both mean no folder. Anything else must be a whole number or the read
    // fails.
    if (!(folder.is_null() || (folder.is_string() && folder.get_ref<const std::string&>().empty()))) {
        store.default_folder_id = whole_number(folder, "default_folder_id");
    }
    const Json& tags = member(data, "default_tags");
    if (tags.is_array()) {
        for (const Json& tag : tags) store.default_tags.append(py_str(tag));
    }
    store.notes = cut(data, "notes", 4000);
    // Tested for presence, so older data without the flag keeps the default while a stored false
    // is respected.
    if (has_member(data, "enabled")) store.enabled = json_truthy(member(data, "enabled"));
    if (has_member(data, "baseline_on_first_scan")) {
        store.baseline_on_first_scan = json_truthy(member(data, "baseline_on_first_scan"));
    }
    const QString created = cut(data, "created_at", 80);
    if (!created.isEmpty()) store.created_at = created;
    const QString updated = cut(data, "updated_at", 80);
    if (!updated.isEmpty()) store.updated_at = updated;
    store.last_checked_at = cut(data, "last_checked_at", 80);
    store.last_success_at = cut(data, "last_success_at", 80);
    store.last_error = cut(data, "last_error", 1000);
    const auto count = [&data](const char* key) {
        const Json& value = member(data, key);
        // Missing, null and empty counts give 0, but a non-empty value that is no number throws.
        // Negative counts are raised to 0 later, in validate().
        return json_truthy(value) ? whole_number(value, key) : 0;
    };
    store.product_count = count("product_count");
    store.new_product_count = count("new_product_count");
    // Has to come after last_success_at and product_count are read, since the fallback is worked
    // out from them.
    if (has_member(data, "baseline_initialized")) {
        store.baseline_initialized = json_truthy(member(data, "baseline_initialized"));
    } else {
        // Shops stored before the flag existed: one that was ever scanned has its baseline.
        store.baseline_initialized = !store.last_success_at.isEmpty() || store.product_count > 0;
    }
    store.validate();
    return store;
}

// Rewrites the fields in place as well as checking them. When a check throws, the fields handled
// before it have already been changed.
void StoreWatch::validate() {
    store_id = store_id.toLower();
    if (!is_store_id(store_id)) invalid(QStringLiteral("店铺编号无效。"));
    platform = case_fold(platform);
    adapter_type = case_fold(adapter_type);
    if (!SUPPORTED_PLATFORMS.contains(platform) || !SUPPORTED_PLATFORMS.contains(adapter_type)) {
        invalid(QStringLiteral("第一阶段仅支持淘宝或天猫店铺。"));
    }
    store_name = cut_code_points(store_name.trimmed(), 160);
    if (store_name.isEmpty()) invalid(QStringLiteral("店铺名称不能为空。"));
    store_url = validate_web_url(store_url);
    listing_url = validate_web_url(listing_url, true);
    QStringList tags;
    for (const QString& tag : std::as_const(default_tags)) {
        const QString text = cut_code_points(tag.trimmed(), 60);
        if (!text.isEmpty()) tags.append(text);
        // Blank tags are skipped before counting, so the limit applies to 30 usable tags, in their
        // given order.
        if (tags.size() >= 30) break;
    }
    default_tags = tags;
    notes = cut_code_points(notes.trimmed(), 4000);
    product_count = std::max<qint64>(0, product_count);
    new_product_count = std::max<qint64>(0, new_product_count);
}

// Not const, because validate() may rewrite fields first. A record that no longer passes throws
// here instead of being written.
Json StoreWatch::to_dict() {
    validate();
    Json out = Json::object();
    out["store_id"] = to_std(store_id);
    out["platform"] = to_std(platform);
    out["adapter_type"] = to_std(adapter_type);
    out["store_name"] = to_std(store_name);
    out["store_url"] = to_std(store_url);
    out["listing_url"] = to_std(listing_url);
    // An unset folder is written as null, which from_mapping reads back as unset.
    out["default_folder_id"] = default_folder_id ? Json(*default_folder_id) : Json();
    out["default_tags"] = string_array(default_tags);
    out["notes"] = to_std(notes);
    out["enabled"] = enabled;
    out["baseline_on_first_scan"] = baseline_on_first_scan;
    out["baseline_initialized"] = baseline_initialized;
    out["created_at"] = to_std(created_at);
    out["updated_at"] = to_std(updated_at);
    out["last_checked_at"] = to_std(last_checked_at);
    out["last_success_at"] = to_std(last_success_at);
    out["last_error"] = to_std(last_error);
    out["product_count"] = product_count;
    out["new_product_count"] = new_product_count;
    return out;
}

// ----- ScannedProduct -----------------------------------------------------------------------

ScannedProduct ScannedProduct::from_mapping(const Json& data) {
    ScannedProduct product;
    product.product_id = clean_identifier(cut(data, "product_id", 120));
    const Json& title = member(data, "title");
    // The placeholder is used when the title is missing or falsy. A title of blanks alone counts
    // as present and is trimmed to empty.
    product.title = json_truthy(title) ? _text(title, 500) : QStringLiteral("未命名测试商品");
    product.item_url = validate_web_url(cut(data, "item_url", 4000));
    const QString main_image = cut(data, "main_image_url", 4000);
    // A main image that is present but invalid fails the whole product, unlike the gallery links
    // below, where a bad one is just left out.
    product.main_image_url = main_image.isEmpty() ? QString() : validate_web_url(main_image);
    const Json& images = member(data, "image_urls");
    if (images.is_array()) {
        for (const Json& item : images) {
            try {
                product.image_urls.append(validate_web_url(py_str(item)));
            } catch (const StoreRadarValidationError&) {
            }
        }
    }
    // The main image is put in front before the list is cut, so adding it never makes it the one
    // that falls off. If the gallery already names it, the order is left alone.
    if (!product.main_image_url.isEmpty() && !product.image_urls.contains(product.main_image_url)) {
        product.image_urls.prepend(product.main_image_url);
    }
    product.image_urls = product.image_urls.mid(0, MAX_PRODUCT_IMAGES);
    product.visible_price_text = cut(data, "visible_price_text", 120);
    const QString status = case_fold(cut(data, "price_status", 20));
    if (product.visible_price_text.isEmpty()) {
        // Without a price text the stored status is ignored. With one, an unknown status counts as
        // resolved.
        product.price_status = QStringLiteral("unresolved");
    } else {
        product.price_status = status == QLatin1String("resolved") || status == QLatin1String("unresolved")
                                   ? status
                                   : QStringLiteral("resolved");
    }
    QString identity = case_fold(cut(data, "identity_source", 40));
    if (!IDENTITY_SOURCES.contains(identity)) {
        identity = is_surrogate_id(product.product_id) ? QStringLiteral("surrogate")
                   : !product.product_id.isEmpty()     ? QStringLiteral("official_id")
                                                       : QStringLiteral("canonical_url");
    }
    // Repeated after the fallback because a known but different source may have been stored: an id
    // beginning with the surrogate prefix is a surrogate even if the data says "official_id".
    if (is_surrogate_id(product.product_id)) identity = QStringLiteral("surrogate");
    product.identity_source = identity;
    product.temporary_surrogate_id = clean_identifier(cut(data, "temporary_surrogate_id", 120));
    // Surrogate products keep their temporary id in its own field too, filled from product_id when
    // the data has none.
    if (identity == QLatin1String("surrogate") && product.temporary_surrogate_id.isEmpty()) {
        product.temporary_surrogate_id = product.product_id;
    }
    const Json& position = member(data, "position");
    // Negative positions become 0, and a missing one is 0 as well. A value that is no number
    // throws.
    product.position = json_truthy(position) ? std::max<qint64>(0, whole_number(position, "position")) : 0;
    product.raw_source_hint = cut(data, "raw_source_hint", 300);
    return product;
}

Json ScannedProduct::to_dict() const {
    Json out = Json::object();
    out["product_id"] = to_std(product_id);
    out["title"] = to_std(title);
    out["item_url"] = to_std(item_url);
    out["main_image_url"] = to_std(main_image_url);
    out["image_urls"] = string_array(image_urls);
    out["visible_price_text"] = to_std(visible_price_text);
    out["price_status"] = to_std(price_status);
    out["identity_source"] = to_std(identity_source);
    out["temporary_surrogate_id"] = to_std(temporary_surrogate_id);
    out["position"] = position;
    out["raw_source_hint"] = to_std(raw_source_hint);
    return out;
}

// ----- StoreScanResult ----------------------------------------------------------------------

StoreScanResult StoreScanResult::from_mapping(const Json& data) {
    StoreScanResult scan;
    scan.platform = case_fold(cut(data, "platform", 30));
    if (!SUPPORTED_PLATFORMS.contains(scan.platform)) invalid(QStringLiteral("扫描结果平台不受支持。"));
    scan.store_name = cut(data, "store_name", 160);
    QString store_url = cut(data, "store_url", 4000);
    // The page that was scanned stands in for a missing shop link. It is checked in its own right
    // below, so a scan without a usable source page fails either way.
    if (store_url.isEmpty()) store_url = cut(data, "source_page_url", 4000);
    scan.store_url = validate_web_url(store_url);
    scan.source_page_url = validate_web_url(cut(data, "source_page_url", 4000));
    scan.source_page_title = cut(data, "source_page_title", 500);
    scan.scanned_at = now_if_empty(cut(data, "scanned_at", 80));
    const Json& products = member(data, "products");
    if (products.is_array()) {
        for (const Json& item : products) {
            if (static_cast<int>(scan.products.size()) >= MAX_SCAN_PRODUCTS) break;
            // Entries that are no objects are skipped and use up no place under the limit. An
            // object that fails its own checks ends the whole read, since nothing here catches the
            // error.
            if (item.is_object()) scan.products.push_back(ScannedProduct::from_mapping(item));
        }
    }
    scan.warnings = text_list(member(data, "warnings"), 500, MAX_SCAN_NOTES);
    scan.limitations = text_list(member(data, "limitations"), 500, MAX_SCAN_NOTES);
    scan.diagnostics = _scan_diagnostics(member(data, "diagnostics"));
    return scan;
}

Json StoreScanResult::to_dict() const {
    Json out = Json::object();
    out["platform"] = to_std(platform);
    out["store_name"] = to_std(store_name);
    out["store_url"] = to_std(store_url);
    out["source_page_url"] = to_std(source_page_url);
    out["source_page_title"] = to_std(source_page_title);
    out["scanned_at"] = to_std(scanned_at);
    Json items = Json::array();
    for (const ScannedProduct& product : products) items.push_back(product.to_dict());
    out["products"] = std::move(items);
    out["warnings"] = string_array(warnings);
    out["limitations"] = string_array(limitations);
    // Readers can rely on finding an object here, even when no diagnostics were recorded.
    out["diagnostics"] = diagnostics.is_object() ? diagnostics : Json::object();
    return out;
}

namespace {

bool is_plain_host_char(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           c == QLatin1Char('.') || c == QLatin1Char('-');
}

// Where the host of an http or https address in its plainest form ends (after "scheme://" a
// non-empty run of lower-case letters, digits, dots and hyphens, up to "/", "?", "#" or the end),
// or -1 for any other text. Such an address passes validate_web_url unchanged: it has no spaces
// around it, no user, no port, and fits the length limit.
qsizetype plain_web_host_end(const QString& text) {
    // The size counts UTF-16 units, of which there are at least as many as code points, so text
    // within this limit is never cut by validate_web_url. A trailing blank would be trimmed there,
    // so it disqualifies the text.
    if (text.size() > 4000 || text.isEmpty() || text.back().isSpace()) return -1;
    qsizetype start = 0;
    if (text.startsWith(QLatin1String("https://")))
        start = 8;
    else if (text.startsWith(QLatin1String("http://")))
        start = 7;
    else
        return -1;
    qsizetype end = start;
    while (end < text.size() && is_plain_host_char(text.at(end))) ++end;
    if (end == start) return -1;
    if (end < text.size() && text.at(end) != QLatin1Char('/') && text.at(end) != QLatin1Char('?') &&
        text.at(end) != QLatin1Char('#'))
        return -1;
    return end;
}

// Leaves out "#", blanks and everything beyond ASCII, so an address with a fragment falls through
// to full canonicalisation, which removes the fragment.
bool is_plain_path_char(QChar c) {
    if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
        (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
        return true;
    return QStringView(u"-._~%!$&'()*+,;=:@/").contains(c);
}

// Whether canonicalize_item_url would give back `text` itself: a plain address (as above) whose
// host has no "www." and no trailing dot, whose path starts with "/" and has no empty segment or
// trailing "/", with no fragment and at most an "id" of digits as its query. The histories store
// their canonical addresses in this form, and reading them back need not canonicalize them again.
bool is_plain_canonical_item_url(const QString& text) {
    const qsizetype host_end = plain_web_host_end(text);
    if (host_end < 0) return false;
    const qsizetype host_start = text.indexOf(QLatin1String("://")) + 3;
    const QStringView host = QStringView(text).sliced(host_start, host_end - host_start);
    if (host.startsWith(QLatin1String("www.")) || host.endsWith(QLatin1Char('.'))) return false;
    qsizetype i = host_end;
    // The path must begin right at the end of the host, so an address without a path takes the
    // slow path and gains its "/". It also means the loop runs at least once, which makes the look
    // back at i - 1 below valid.
    if (i >= text.size() || text.at(i) != QLatin1Char('/')) return false;
    for (; i < text.size() && text.at(i) != QLatin1Char('?'); ++i) {
        if (!is_plain_path_char(text.at(i))) return false;
        // The size test also keeps the look ahead at i + 1 inside the text.
        if (text.at(i) != QLatin1Char('/') || i + 1 == text.size()) continue;
        if (text.at(i + 1) == QLatin1Char('/')) return false;
        if (text.at(i + 1) == QLatin1Char('?') && i > host_end) return false;
    }
    // The root slash sits at host_end itself and is allowed; any later slash at the end of the
    // path would be trimmed by canonicalisation.
    if (text.at(i - 1) == QLatin1Char('/') && i - 1 > host_end) return false;
    if (i == text.size()) return true;
    const QStringView query = QStringView(text).sliced(i + 1);
    // "id=" with no value is turned down because parse_query_pairs drops empty values, so the
    // canonical form would have no query. A lone "?" fails the prefix test for the same reason.
    if (!query.startsWith(QLatin1String("id=")) || query.size() == 3) return false;
    // Plain digits are never escaped by quote_plus, so re-encoding them gives the same text.
    for (const QChar c : query.sliced(3))
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

}  // namespace

// ----- ProductRecord ------------------------------------------------------------------------

ProductRecord ProductRecord::from_mapping(const Json& data) {
    // Mostly copies and cuts text; defaults that depend on other fields, such as the canonical
    // link and the id, are left to validate() at the end.
    ProductRecord record;
    record.product_id = cut(data, "product_id", 120);
    record.platform = case_fold(cut(data, "platform", 30));
    record.store_id = cut(data, "store_id", 32).toLower();
    record.title = cut(data, "title", 500);
    record.item_url = cut(data, "item_url", 4000);
    record.canonical_url = cut(data, "canonical_url", 4000);
    record.image_urls = text_list(member(data, "image_urls"), 4000, MAX_PRODUCT_IMAGES);
    record.main_image_url = cut(data, "main_image_url", 4000);
    record.visible_price_text = cut(data, "visible_price_text", 120);
    const QString price_status = case_fold(cut(data, "price_status", 20));
    record.price_status = price_status.isEmpty() ? QStringLiteral("unresolved") : price_status;
    record.identity_source = case_fold(cut(data, "identity_source", 40));
    record.temporary_surrogate_id = cut(data, "temporary_surrogate_id", 120);
    // A record without stamps is treated as seen now, so reading the same data later gives a
    // different time.
    record.first_seen_at = now_if_empty(cut(data, "first_seen_at", 80));
    record.last_seen_at = now_if_empty(cut(data, "last_seen_at", 80));
    record.imported_at = cut(data, "imported_at", 80);
    record.ignored_at = cut(data, "ignored_at", 80);
    const QString status = case_fold(cut(data, "status", 20));
    record.status = status.isEmpty() ? QStringLiteral("new") : status;
    record.source_page_url = cut(data, "source_page_url", 4000);
    record.source_page_title = cut(data, "source_page_title", 500);
    const Json& assets = member(data, "imported_asset_ids");
    if (assets.is_array()) {
        // One entry that is no whole number fails the whole record, while zero and negative ids
        // are quietly removed in validate().
        for (const Json& item : assets) record.imported_asset_ids.append(whole_number(item, "imported_asset_ids"));
    }
    record.metadata_fingerprint = cut(data, "metadata_fingerprint", 64);
    record.validate();
    return record;
}

// The order matters: the item link is checked first, the canonical link may come from it, the
// product id may come from the canonical link, and the identity source depends on that id.
void ProductRecord::validate() {
    if (!SUPPORTED_PLATFORMS.contains(platform) || !PRODUCT_STATUSES.contains(status)) {
        invalid(QStringLiteral("商品平台或状态无效。"));
    }
    if (!is_store_id(store_id)) invalid(QStringLiteral("商品所属店铺编号无效。"));
    // A stored history holds both addresses already checked; only an address in another form than
    // the plainest goes through the full checks (which refuse the same addresses either way).
    if (plain_web_host_end(item_url) < 0) item_url = validate_web_url(item_url);
    if (canonical_url.isEmpty())
        canonical_url = canonicalize_item_url(item_url);
    else if (!is_plain_canonical_item_url(canonical_url))
        canonical_url = canonicalize_item_url(canonical_url);
    if (product_id.isEmpty()) {
        // A number found in the link wins over the hash. As the canonical link is settled by now,
        // different spellings of one link give the same id.
        product_id = product_id_from_url(canonical_url);
        if (product_id.isEmpty()) product_id = fallback_product_id(platform, canonical_url);
    }
    if (!IDENTITY_SOURCES.contains(identity_source)) {
        identity_source = is_surrogate_id(product_id) ? QStringLiteral("surrogate") : QStringLiteral("official_id");
    }
    if (is_surrogate_id(product_id)) identity_source = QStringLiteral("surrogate");
    if (visible_price_text.isEmpty()) {
        price_status = QStringLiteral("unresolved");
    } else if (price_status != QLatin1String("resolved") && price_status != QLatin1String("unresolved")) {
        price_status = QStringLiteral("resolved");
    }
    if (identity_source == QLatin1String("surrogate") && temporary_surrogate_id.isEmpty()) {
        temporary_surrogate_id = product_id;
    }
    // Cleaned only after the fallback above, so an id taken over from product_id is cleaned as
    // well.
    temporary_surrogate_id = cut_code_points(clean_identifier(temporary_surrogate_id), 120);
    // The set removes duplicates and sorts, so 7, 0, 3, 7 becomes 3, 7. Ids of zero or below are
    // left out, and the order in which assets were added is lost.
    std::set<qint64> ids;
    for (const qint64 id : std::as_const(imported_asset_ids)) {
        if (id > 0) ids.insert(id);
    }
    imported_asset_ids = QList<qint64>(ids.begin(), ids.end());
}

Json ProductRecord::to_dict() {
    // Runs before anything is written, so a changed record is stored in its normalised form or not
    // at all.
    validate();
    Json out = Json::object();
    out["product_id"] = to_std(product_id);
    out["platform"] = to_std(platform);
    out["store_id"] = to_std(store_id);
    out["title"] = to_std(title);
    out["item_url"] = to_std(item_url);
    out["canonical_url"] = to_std(canonical_url);
    out["image_urls"] = string_array(image_urls);
    out["main_image_url"] = to_std(main_image_url);
    out["visible_price_text"] = to_std(visible_price_text);
    out["price_status"] = to_std(price_status);
    out["identity_source"] = to_std(identity_source);
    out["temporary_surrogate_id"] = to_std(temporary_surrogate_id);
    out["first_seen_at"] = to_std(first_seen_at);
    out["last_seen_at"] = to_std(last_seen_at);
    out["imported_at"] = to_std(imported_at);
    out["ignored_at"] = to_std(ignored_at);
    out["status"] = to_std(status);
    out["source_page_url"] = to_std(source_page_url);
    out["source_page_title"] = to_std(source_page_title);
    Json assets = Json::array();
    for (const qint64 id : imported_asset_ids) assets.push_back(id);
    out["imported_asset_ids"] = std::move(assets);
    out["metadata_fingerprint"] = to_std(metadata_fingerprint);
    return out;
}

}  // namespace qimu
