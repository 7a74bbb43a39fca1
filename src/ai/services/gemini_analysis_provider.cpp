/*
 * Sends analysis payloads to the Gemini interactions endpoint and reports failures as
 * GeminiAnalysisError values whose category tells callers what kind of failure it was. A POST goes
 * from _post_interactions through _request to the transport; a transport failure is translated on
 * the way back, while a non-2xx answer is classified by _http_error and then judged by
 * _should_retry. Text from Google passes through _sanitize before it enters a message or a
 * diagnostic field named as message or violation. The last attempt count, request diagnostics and
 * image diagnostics are shared state behind one mutex, so after overlapping requests they describe
 * whichever wrote last.
 */
#include "ai/services/gemini_analysis_provider.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include "core/http.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu {

namespace {

const QString CANCELLED_MESSAGE = QStringLiteral("请求已取消。");
const QString TIMEOUT_MESSAGE = QStringLiteral("Gemini 分析请求超时，请稍后重试。");
const QString NETWORK_MESSAGE = QStringLiteral("网络连接失败，请检查网络后重试。");
const QString MISSING_KEY_MESSAGE = QStringLiteral("Gemini Key 未配置，请先配置 Key。");
const QString INVALID_KEY_MESSAGE = QStringLiteral("Gemini Key 无效。");
const QString UNPARSEABLE_MESSAGE = QStringLiteral("Google 响应无法解析。");
const QString REDACTED_KEY = QStringLiteral("[REDACTED_KEY]");
const QString REDACTED_IMAGE_DATA = QStringLiteral("[REDACTED_IMAGE_DATA]");
constexpr qsizetype SANITIZED_MAX_CHARACTERS = 900;
constexpr qsizetype FIELD_VIOLATION_MAX_CHARACTERS = 300;
constexpr int FIELD_VIOLATIONS_KEPT = 8;

GeminiAnalysisError cancelled_error() { return GeminiAnalysisError(CANCELLED_MESSAGE, QStringLiteral("cancelled")); }

// Maps a transport failure to the category that later decides about a retry: _post_interactions
// repeats only "network" and "timeout", so an oversized body or a malformed request fails at once.
GeminiAnalysisError error_of_http_failure(const http::HttpError& failure) {
    switch (failure.failure()) {
        case http::Failure::Cancelled:
            return cancelled_error();
        case http::Failure::Timeout:
            return GeminiAnalysisError(TIMEOUT_MESSAGE, QStringLiteral("timeout"));
        case http::Failure::TooLarge:
            // A body over the size limit cannot be read to its end, so it is reported like an
            // answer that does not parse.
            return GeminiAnalysisError(UNPARSEABLE_MESSAGE, QStringLiteral("schema"));
        case http::Failure::InvalidRequest:
            // The key is the only header that varies: one with a line break is never sent.
            return GeminiAnalysisError(INVALID_KEY_MESSAGE, QStringLiteral("invalid_key"));
        // Leaves the switch so that the return below it also covers a value outside the listed
        // cases.
        case http::Failure::Network:
            break;
    }
    return GeminiAnalysisError(NETWORK_MESSAGE, QStringLiteral("network"));
}

// Text of a loosely typed member; a missing or null one is empty.
QString loose_text(const Json& object, const char* key) {
    // A non-object gives empty text, so callers can pass a null Json, such as an absent
    // response_format, without checking first.
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    return json_value_text(*found);
}

bool is_loopback_host(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Removes colons and spaces from both ends only. It tidies "field: description" when one half is
// empty: ": too long" becomes "too long", and ": " alone becomes empty.
QString strip_colons_and_blanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto trimmed = [](QChar c) { return c == u':' || c == u' '; };
    while (begin < end && trimmed(text[begin])) ++begin;
    while (end > begin && trimmed(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// Walks the whole tree, since violation lists can sit at any depth inside the error details.
// Results are appended to out in the order they are met, without duplicates, and the caller limits
// their number.
void collect_field_violations(const Json& node, const QString& api_key, QStringList& out) {
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            // Folding case and dropping underscores lets "field_violations" and "fieldViolations"
            // both match "fieldviolations".
            const QString name = case_fold(from_std(it.key()).remove(u'_'));
            if ((name == u"violations" || name == u"fieldviolations") && it->is_array()) {
                for (const Json& item : *it) {
                    if (!item.is_object()) continue;
                    QString field = loose_text(item, "field");
                    if (field.isEmpty()) field = loose_text(item, "fieldPath");
                    QString description = loose_text(item, "description");
                    if (description.isEmpty()) description = loose_text(item, "reason");
                    // Each half is sanitized before the joined entry is cut to 300 characters.
                    // Cutting first could leave part of a key that the redaction patterns no
                    // longer recognise.
                    const QString entry = strip_colons_and_blanks(_sanitize(field, api_key) + QStringLiteral(": ") +
                                                                  _sanitize(description, api_key));
                    if (entry.isEmpty()) continue;
                    const QString cut = cut_code_points(entry, FIELD_VIOLATION_MAX_CHARACTERS);
                    if (!out.contains(cut)) out.append(cut);
                }
            }
            // The recursion also enters the list just handled, so violations nested inside an item
            // are found too.
            collect_field_violations(*it, api_key, out);
        }
    } else if (node.is_array()) {
        for (const Json& item : node) collect_field_violations(item, api_key, out);
    }
}

// Gathers schema keywords without the names the schema's author gave to fields. For
// {"properties":{"title":{"type":"string"}}} the result is "properties" and "type", but not
// "title".
void collect_keywords(const Json& node, QSet<QString>& out) {
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            out.insert(from_std(it.key()));
            // The keys under these three are user-chosen names, so the walk steps over them and
            // continues with their values. If the value is not an object, it is walked like any
            // other node.
            const bool named_members = it.key() == "properties" || it.key() == "definitions" || it.key() == "$defs";
            if (named_members && it->is_object()) {
                for (const Json& member : *it) collect_keywords(member, out);
            } else {
                collect_keywords(*it, out);
            }
        }
    } else if (node.is_array()) {
        for (const Json& item : node) collect_keywords(item, out);
    }
}

// Handles both forms that JSON Schema allows for "type": a single string, or an array such as
// ["object","null"], where one matching entry is enough.
bool type_includes(const Json& schema, const char* wanted) {
    const auto found = schema.find("type");
    if (found == schema.end()) return false;
    if (found->is_string()) return found->get_ref<const std::string&>() == wanted;
    if (found->is_array()) {
        return std::any_of(found->begin(), found->end(), [&](const Json& entry) {
            return entry.is_string() && entry.get_ref<const std::string&>() == wanted;
        });
    }
    return false;
}

// Gives a successful request the same Google members as a failed one, so readers of the
// diagnostics need not test for their presence.
Json empty_google_fields(Json diagnostics) {
    diagnostics["google_error_code"] = "";
    diagnostics["google_error_status"] = "";
    diagnostics["google_error_message"] = "";
    diagnostics["field_violations"] = Json::array();
    return diagnostics;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void AnalysisCancellationToken::raise_if_cancelled() const {
    if (is_cancelled()) throw cancelled_error();
}

// Two fallbacks keep the error uniform for its readers: an empty category becomes "unknown", and
// diagnostics that are not an object become an empty object.
GeminiAnalysisError::GeminiAnalysisError(QString message, QString category, int http_status, QString google_status,
                                         Json diagnostics)
    : Error(std::move(message)),
      category_(category.isEmpty() ? QStringLiteral("unknown") : std::move(category)),
      http_status_(http_status),
      google_status_(std::move(google_status)),
      diagnostics_(diagnostics.is_object() ? std::move(diagnostics) : Json::object()) {}

// A null token means that the request cannot be cancelled, so callers may pass the pointer on
// without a check.
void _raise_if_cancelled(const AnalysisCancellationToken* token) {
    if (token) token->raise_if_cancelled();
}

// Returns the override only if it passes all the checks below, otherwise the default base. Plain
// http is limited to loopback because the API key travels in a request header and would be
// readable on the network.
QString gemini_api_base_from(const QString& override_value) {
    const QString value = override_value.trimmed();
    if (value.isEmpty()) return GEMINI_API_DEFAULT_BASE;
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool acceptable = url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() &&
                            !url.hasFragment() &&
                            (scheme == u"https" || (scheme == u"http" && is_loopback_host(url.host())));
    if (!acceptable) {
        // The warning names the variable but not its value, since a rejected address may contain
        // user information.
        get_logger(QStringLiteral("qimu.ai"))
            .warning(QStringLiteral("%1 ignored: only an https address or http to a loopback host is accepted")
                         .arg(QString::fromLatin1(GEMINI_API_BASE_VARIABLE)));
        return GEMINI_API_DEFAULT_BASE;
    }
    QString base = value;
    while (base.endsWith(u'/')) base.chop(1);
    return base;
}

QString gemini_api_base() {
    // The environment is read once, on the first call, so later changes to the variable have no
    // effect in this process.
    static const QString base = gemini_api_base_from(qEnvironmentVariable(GEMINI_API_BASE_VARIABLE));
    return base;
}

QString gemini_analysis_interactions_url() { return gemini_api_base() + QStringLiteral("/v1beta/interactions"); }

// The text {model} stays in the returned string as a placeholder; nothing is substituted here.
QString gemini_analysis_model_url() { return gemini_api_base() + QStringLiteral("/v1beta/models/{model}"); }

// ---------------------------------------------------------------------------------------------

HttpGeminiAnalysisTransport::HttpGeminiAnalysisTransport(qint64 max_body_bytes) : max_body_bytes_(max_body_bytes) {}

// Performs one exchange without retrying. The HTTP status is not judged here: a 4xx or 5xx answer
// is returned like any other, and _post_interactions decides what it means.
GeminiAnalysisHttpResponse HttpGeminiAnalysisTransport::request(const QString& method, const QString& url,
                                                                const QString& api_key,
                                                                const std::optional<QByteArray>& payload, int timeout,
                                                                const AnalysisCancellationToken* cancellation_token) {
    _raise_if_cancelled(cancellation_token);

    http::Request request;
    request.method = method.toUpper().toLatin1();
    request.url = QUrl(url, QUrl::StrictMode);
    request.headers = {{"x-goog-api-key", api_key.toUtf8()}, {"Content-Type", "application/json"}};
    // A payload given with GET is dropped. The comparison relies on the method having been
    // upper-cased above.
    if (request.method != "GET") request.body = payload;
    // Zero or a negative timeout becomes one second.
    request.timeout = std::chrono::seconds(std::max(1, timeout));
    request.max_body_bytes = max_body_bytes_;
    // The lambda holds the raw pointer, so the token must stay alive until the exchange has
    // returned.
    if (cancellation_token) request.cancelled = [cancellation_token] { return cancellation_token->is_cancelled(); };

    http::Response answer;
    try {
        answer = http::exchange(request);
    } catch (const http::HttpError& failure) {
        throw error_of_http_failure(failure);
    }

    GeminiAnalysisHttpResponse response;
    response.status = answer.status;
    response.body = std::move(answer.body);
    for (const auto& [name, value] : answer.headers)
        response.headers.insert(QString::fromLatin1(name), QString::fromUtf8(value));
    // An answer that arrives after the user cancelled is dropped.
    _raise_if_cancelled(cancellation_token);
    return response;
}

// ---------------------------------------------------------------------------------------------

QString _sanitize(const QString& text, const QString& api_key) {
    static const QRegularExpression key_shaped(QStringLiteral("AIza[A-Za-z0-9_-]{20,}"));
    static const QRegularExpression base64_run(QStringLiteral("(?<![A-Za-z0-9+/])[A-Za-z0-9+/]{160,}={0,2}"));
    // The order matters. Whitespace is collapsed first, the exact key is replaced next, then
    // anything shaped like a key, then base64 runs of at least 160 characters. The cut comes last,
    // so no secret is shortened below what a pattern needs to match it.
    QString out = collapse_whitespace(text);
    // Replacing an empty string would insert the marker between all characters, hence the check.
    if (!api_key.isEmpty()) out.replace(api_key, REDACTED_KEY);
    out.replace(key_shaped, REDACTED_KEY);
    out.replace(base64_run, REDACTED_IMAGE_DATA);
    return cut_code_points(out, SANITIZED_MAX_CHARACTERS);
}

QSet<QString> schema_keywords(const Json& schema) {
    QSet<QString> out;
    collect_keywords(schema, out);
    return out;
}

// Counts nested objects and arrays, while scalars add nothing. An object with a "tags" array of
// strings gives 0 for the string, 1 for the array and 2 for the object. Only properties, items and
// prefixItems are followed downwards.
int schema_max_depth(const Json& schema) {
    if (!schema.is_object()) return 0;
    int depth = 0;
    const auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    // A schema with properties counts as an object even when it states no type; the array test
    // below is equally lenient about items and prefixItems.
    if (type_includes(schema, "object") || has_properties) {
        int deepest = 0;
        if (has_properties) {
            for (const Json& member : *properties) deepest = std::max(deepest, schema_max_depth(member));
        }
        depth = std::max(depth, 1 + deepest);
    }
    // This is a separate test rather than an else, because a type list can name both object and
    // array. The deeper of the two results wins.
    if (type_includes(schema, "array") || schema.contains("items") || schema.contains("prefixItems")) {
        int deepest = schema.contains("items") ? schema_max_depth(schema["items"]) : 0;
        const auto prefix = schema.find("prefixItems");
        if (prefix != schema.end() && prefix->is_array()) {
            for (const Json& member : *prefix) deepest = std::max(deepest, schema_max_depth(member));
        }
        depth = std::max(depth, 1 + deepest);
    }
    return depth;
}

Json schema_diagnostics(const Json& schema) {
    QStringList keywords = schema_keywords(schema).values();
    // A QSet has no stable order, so sorting makes the diagnostics of equal schemas equal.
    std::sort(keywords.begin(), keywords.end(), code_point_less);
    Json list = Json::array();
    for (const QString& keyword : keywords) list.push_back(to_std(keyword));
    Json out = Json::object();
    // The size is measured on the compact form, the same style in which _post_interactions sends
    // the payload.
    out["schema_bytes"] = to_json_text(schema, JsonWriteStyle::compact()).size();
    out["schema_max_depth"] = schema_max_depth(schema);
    out["schema_keywords"] = std::move(list);
    return out;
}

// ---------------------------------------------------------------------------------------------

GeminiAnalysisProvider::GeminiAnalysisProvider(std::shared_ptr<GeminiCredentialStore> credential_store,
                                               std::shared_ptr<GeminiAnalysisTransport> transport,
                                               GeminiAnalysisProviderOptions options)
    : credential_store_(credential_store ? std::move(credential_store) : std::make_shared<GeminiCredentialStore>()),
      transport_(transport ? std::move(transport) : std::make_shared<HttpGeminiAnalysisTransport>()),
      interactions_url_(options.interactions_url.value_or(gemini_analysis_interactions_url())),
      model_url_(options.model_url.value_or(gemini_analysis_model_url())),
      model_profiles_(options.model_profiles.value_or(GEMINI_ANALYSIS_MODEL_PROFILES)),
      max_retries_(std::clamp(options.max_retries, 0, 1)),
      retry_delay_(std::max(0.0, options.retry_delay)),
      sleep_fn_(options.sleep_fn ? std::move(options.sleep_fn) : SleepFn([](double seconds) {
          // The default wait blocks the calling thread. A sleep_fn passed in the options replaces
          // it and receives the delay in seconds.
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      })) {}

int GeminiAnalysisProvider::last_attempt_count() const {
    std::lock_guard lock(inspection_mutex_);
    return last_attempt_count_;
}

Json GeminiAnalysisProvider::last_request_diagnostics() const {
    std::lock_guard lock(inspection_mutex_);
    return last_request_diagnostics_;
}

void GeminiAnalysisProvider::set_last_request_diagnostics(Json diagnostics) {
    std::lock_guard lock(inspection_mutex_);
    last_request_diagnostics_ = std::move(diagnostics);
}

Json GeminiAnalysisProvider::last_image_diagnostics() const {
    const std::lock_guard lock(inspection_mutex_);
    return last_image_diagnostics_;
}

// Clears the stored image diagnostics before preparing, so if preparation throws, readers see an
// empty list and not the images of an earlier request. The lock is released during preparation, so
// getters are not held up by it.
std::vector<PreparedGeminiImage> GeminiAnalysisProvider::_prepare_images(const AnalysisRequest& request) {
    {
        const std::lock_guard lock(inspection_mutex_);
        last_image_diagnostics_ = Json::array();
    }
    std::vector<PreparedGeminiImage> images = prepare_gemini_images(request);
    Json diagnostics = Json::array();
    for (const PreparedGeminiImage& image : images) diagnostics.push_back(image.safe_diagnostics());
    const std::lock_guard lock(inspection_mutex_);
    last_image_diagnostics_ = std::move(diagnostics);
    return images;
}

void GeminiAnalysisProvider::set_last_attempt_count(int count) {
    std::lock_guard lock(inspection_mutex_);
    last_attempt_count_ = count;
}

// Returns the models of a profile in their configured order. The name is trimmed and lower-cased,
// and a blank one selects "fast". An unknown profile throws with category "model".
QStringList GeminiAnalysisProvider::model_candidates(const QString& profile) const {
    QString key = profile.trimmed().toLower();
    if (key.isEmpty()) key = QStringLiteral("fast");
    const auto found = std::find_if(model_profiles_.begin(), model_profiles_.end(),
                                    [&](const auto& entry) { return entry.first == key; });
    if (found == model_profiles_.end())
        throw GeminiAnalysisError(QStringLiteral("Gemini 分析模型档位无效。"), QStringLiteral("model"));
    static const QRegularExpression valid_id(QStringLiteral("^[A-Za-z0-9._-]+$"));
    const QStringList& models = found->second.models;
    // One unacceptable id rejects the whole profile instead of being skipped. An id is refused for
    // characters outside the pattern or for containing "image" in any letter case; an empty list
    // is refused as well.
    const bool usable = !models.isEmpty() && std::all_of(models.begin(), models.end(), [](const QString& id) {
        return valid_id.match(id).hasMatch() && !id.contains(QStringLiteral("image"), Qt::CaseInsensitive);
    });
    if (!usable) throw GeminiAnalysisError(QStringLiteral("Gemini 分析模型配置无效。"), QStringLiteral("model"));
    return models;
}

// Trimming makes a key of only blanks count as missing, and keeps a stray line break from reaching
// the request header.
QString GeminiAnalysisProvider::_read_key() const {
    const QString key = credential_store_->read_key().value_or(QString()).trimmed();
    if (key.isEmpty()) throw GeminiAnalysisError(MISSING_KEY_MESSAGE, QStringLiteral("missing_key"));
    return key;
}

// Narrows whatever the transport throws to GeminiAnalysisError, so the retry loop needs just one
// catch clause. HttpError is handled here too, because the transport can be supplied by the caller
// and may not translate it.
GeminiAnalysisHttpResponse GeminiAnalysisProvider::_request(const QString& method, const QString& url,
                                                            const QString& api_key,
                                                            const std::optional<QByteArray>& payload, int timeout,
                                                            const AnalysisCancellationToken* token) const {
    try {
        return transport_->request(method, url, api_key, payload, timeout, token);
    } catch (const GeminiAnalysisError&) {
        // Without this first clause a later one would catch the error and replace its category,
        // turning a cancellation into "network".
        throw;
    } catch (const http::HttpError& failure) {
        throw error_of_http_failure(failure);
    } catch (const std::exception& failure) {
        // Only the category is taken from a foreign failure; its own text is never shown.
        const QString text = _sanitize(QString::fromUtf8(failure.what()), api_key);
        if (text.contains(QStringLiteral("timeout"), Qt::CaseInsensitive))
            throw GeminiAnalysisError(TIMEOUT_MESSAGE, QStringLiteral("timeout"));
        throw GeminiAnalysisError(NETWORK_MESSAGE, QStringLiteral("network"));
    } catch (...) {
        throw GeminiAnalysisError(NETWORK_MESSAGE, QStringLiteral("network"));
    }
}

// Extracts code, status, message and violations from an error body, accepting both {"error":{...}}
// and the inner object alone. A body of another kind gives empty texts and an empty list, so all
// four members are present in the result.
Json GeminiAnalysisProvider::_google_error_details(const Json& value, const QString& api_key) {
    Json source = Json::object();
    if (value.is_object()) {
        const auto inner = value.find("error");
        source = inner != value.end() && inner->is_object() ? *inner : value;
    }
    QStringList violations;
    if (const auto details = source.find("details"); details != source.end())
        collect_field_violations(*details, api_key, violations);
    // Duplicates were already removed during collection, so the eight entries kept are distinct.
    violations = violations.mid(0, FIELD_VIOLATIONS_KEPT);

    Json out = Json::object();
    out["code"] = to_std(loose_text(source, "code"));
    out["status"] = to_std(loose_text(source, "status").toUpper());
    out["message"] = to_std(_sanitize(loose_text(source, "message"), api_key));
    Json list = Json::array();
    for (const QString& entry : violations) list.push_back(to_std(entry));
    out["field_violations"] = std::move(list);
    return out;
}

// Classifies a non-2xx answer and stores its diagnostics before returning the error. The checks
// run from specific to general and the first match wins, so changing their order changes
// categories and with them the retry behaviour.
GeminiAnalysisError GeminiAnalysisProvider::_http_error(const GeminiAnalysisHttpResponse& response,
                                                        const QString& api_key, const Json& diagnostics) {
    Json body = Json::object();
    try {
        body = parse_json(response.body);
    } catch (const std::exception&) {
        // An unreadable body, such as an HTML page from a proxy, is treated as empty.
        // Classification then rests on the HTTP status alone.
        body = Json::object();
    }
    const Json details = _google_error_details(body, api_key);
    // Indexing a const Json requires the member to exist; _google_error_details sets all of those
    // read here.
    const QString code = from_std(details["code"].get<std::string>());
    const QString google_status = from_std(details["status"].get<std::string>());
    const QString message = from_std(details["message"].get<std::string>());
    QStringList violations;
    for (const Json& entry : details["field_violations"]) violations.append(from_std(entry.get<std::string>()));

    // Works on a copy, so the caller's diagnostics stay free of this attempt's error fields when a
    // retry follows.
    Json error_diagnostics = diagnostics.is_object() ? diagnostics : Json::object();
    error_diagnostics["http_status"] = response.status;
    error_diagnostics["google_error_code"] = to_std(code);
    error_diagnostics["google_error_status"] = to_std(google_status);
    error_diagnostics["google_error_message"] = to_std(message);
    error_diagnostics["field_violations"] = details["field_violations"];
    set_last_request_diagnostics(error_diagnostics);

    const QString field_detail =
        violations.isEmpty() ? QString() : QStringLiteral("；字段：") + violations.join(QStringLiteral("；"));
    const QString normalized = (google_status + u' ' + message).toLower();
    const int status = response.status;
    // Google's own status word is preferred over the fallback. A 500 with an empty body reads
    // "HTTP 500 · Google HTTP_ERROR：Google 服务暂时不可用".
    const auto error = [&](const QString& category, const QString& fallback_word, const QString& tail) {
        const QString word = google_status.isEmpty() ? fallback_word : google_status;
        return GeminiAnalysisError(QStringLiteral("HTTP %1 · Google %2：%3").arg(status).arg(word, tail), category,
                                   status, google_status, error_diagnostics);
    };
    const auto or_default = [&](const QString& fallback) { return message.isEmpty() ? fallback : message; };

    // The text is tested as well because Google can report a bad key with status 400. It must come
    // before the 400 branch, which would call it a schema error.
    if (status == 401 || google_status == u"UNAUTHENTICATED" || normalized.contains(u"api key not valid")) {
        return GeminiAnalysisError(QStringLiteral("HTTP 401 · Google UNAUTHENTICATED：Gemini Key 无效。"),
                                   QStringLiteral("invalid_key"), status, google_status, error_diagnostics);
    }
    if (status == 403 || google_status == u"PERMISSION_DENIED")
        return error(QStringLiteral("permission"), QStringLiteral("PERMISSION_DENIED"),
                     QStringLiteral("权限不足或项目未开放该模型。"));
    if (status == 404 || google_status == u"NOT_FOUND" ||
        (normalized.contains(u"model") && normalized.contains(u"not found")))
        return error(QStringLiteral("model_unavailable"), QStringLiteral("NOT_FOUND"),
                     QStringLiteral("Gemini 分析模型不可用。"));
    // Placed before the 429 and 400 branches, so a 400 whose message mentions "blocked" is
    // reported as a safety refusal and not as a bad schema.
    if (normalized.contains(u"safety") || normalized.contains(u"blocked") || normalized.contains(u"policy"))
        return error(QStringLiteral("safety"), QStringLiteral("SAFETY"), QStringLiteral("请求被安全策略拒绝。"));
    if (status == 429 || google_status == u"RESOURCE_EXHAUSTED")
        return error(QStringLiteral("quota"), QStringLiteral("RESOURCE_EXHAUSTED"),
                     or_default(QStringLiteral("配额或限流")) + field_detail);
    if (status == 400 || google_status == u"INVALID_ARGUMENT")
        return error(QStringLiteral("schema"), QStringLiteral("INVALID_ARGUMENT"),
                     or_default(QStringLiteral("请求参数或 JSON Schema 不受支持")) + field_detail);
    return error(QStringLiteral("service"), QStringLiteral("HTTP_ERROR"),
                 or_default(QStringLiteral("Google 服务暂时不可用")) + field_detail);
}

// Allows a retry only if the status is listed as retryable, the category is not final and the
// message does not point to quota or billing. The number of attempts is checked by the caller.
bool GeminiAnalysisProvider::_should_retry(const GeminiAnalysisHttpResponse& response,
                                           const GeminiAnalysisError& error) {
    static const QStringList final_categories = {QStringLiteral("image"),
                                                 QStringLiteral("safety"),
                                                 QStringLiteral("schema"),
                                                 QStringLiteral("cancelled"),
                                                 QStringLiteral("permission"),
                                                 QStringLiteral("invalid_key"),
                                                 QStringLiteral("model_unavailable")};
    if (!RETRYABLE_HTTP_STATUSES.contains(response.status) || final_categories.contains(error.category())) return false;
    const QString message = error.message().toLower();
    // The default text for a 429 without a Google message contains "配额", so that answer is not
    // retried either; one whose message mentions none of these words still can be.
    return !message.contains(u"quota") && !message.contains(u"配额") && !message.contains(u"billing");
}

// Describes a payload by its model, block types, format and schema figures, without copying the
// prompt text or image data from its input blocks.
Json GeminiAnalysisProvider::request_diagnostics(const Json& payload, const QString& endpoint) {
    const Json body = payload.is_object() ? payload : Json::object();
    Json out = Json::object();
    out["endpoint"] = to_std(endpoint);
    out["model"] = to_std(loose_text(body, "model"));

    Json block_types = Json::array();
    const Json input = body.contains("input") ? body["input"] : Json();
    if (input.is_string()) {
        block_types.push_back("text");
    } else if (input.is_array()) {
        for (const Json& block : input) {
            const QString type = loose_text(block, "type");
            block_types.push_back(block.is_object() && block.contains("type") ? to_std(type) : "unknown");
        }
    } else {
        // Input that is neither text nor a list is recorded by its JSON type name, so a missing
        // input gives one entry, "null", and a count of 1.
        block_types.push_back(input.type_name());
    }
    // The count has to be read before the array is moved away in the next statement.
    out["input_block_count"] = block_types.size();
    out["input_block_types"] = std::move(block_types);

    bool google_search = false;
    if (const auto tools = body.find("tools"); tools != body.end() && tools->is_array()) {
        google_search = std::any_of(tools->begin(), tools->end(),
                                    [](const Json& tool) { return loose_text(tool, "type") == u"google_search"; });
    }
    out["google_search"] = google_search;

    Json format = body.contains("response_format") ? body["response_format"] : Json();
    if (format.is_array()) {
        // When response_format is a list, its first object stands for the whole. If there is none,
        // format becomes null and the texts below are empty.
        const auto first = std::find_if(format.begin(), format.end(), [](const Json& e) { return e.is_object(); });
        format = first == format.end() ? Json() : *first;
    }
    out["response_format_type"] = to_std(loose_text(format, "type"));
    out["response_format_mime_type"] = to_std(loose_text(format, "mime_type"));
    const Json schema = format.is_object() && format.contains("schema") ? format["schema"] : Json();
    if (schema.is_null()) {
        // These zeros mirror the members of schema_diagnostics, so the result has the same shape
        // with or without a schema.
        out["schema_bytes"] = 0;
        out["schema_max_depth"] = 0;
        out["schema_keywords"] = Json::array();
    } else {
        out.update(schema_diagnostics(schema));
    }
    return out;
}

// Sends the payload and returns only 2xx answers; everything else leaves as an exception. The body
// of a successful answer is passed back without being parsed.
GeminiAnalysisHttpResponse GeminiAnalysisProvider::_post_interactions(const Json& payload, const QString& api_key,
                                                                      int timeout,
                                                                      const AnalysisCancellationToken* token,
                                                                      const QString& pipeline_stage) {
    // Serialized once before the loop, so a retry sends exactly the same bytes.
    const QByteArray body = to_json_text(payload, JsonWriteStyle::compact());
    Json diagnostics = request_diagnostics(payload, interactions_url_);
    if (!pipeline_stage.isEmpty()) diagnostics["pipeline_stage"] = to_std(pipeline_stage);
    // Stored before sending, so the request can still be inspected when no answer arrives.
    set_last_request_diagnostics(diagnostics);

    int attempts = 0;
    for (;;) {
        // Checked on each pass, so a cancellation during the wait stops the next attempt before it
        // is counted or sent.
        _raise_if_cancelled(token);
        ++attempts;
        set_last_attempt_count(attempts);
        GeminiAnalysisHttpResponse response;
        try {
            response = _request(QStringLiteral("POST"), interactions_url_, api_key, body, timeout, token);
        } catch (const GeminiAnalysisError& failure) {
            const bool transient = failure.category() == u"network" || failure.category() == u"timeout";
            // max_retries_ is clamped to 0 or 1. With 1, the first failure passes as 1 <= 1 and
            // the second stops as 2 <= 1 is false, giving at most two requests. Transport failures
            // and HTTP errors share this counter.
            if (transient && attempts <= max_retries_) {
                sleep_fn_(retry_delay_);
                continue;
            }
            throw;
        }
        if (response.status < 200 || response.status >= 300) {
            GeminiAnalysisError error = _http_error(response, api_key, diagnostics);
            if (_should_retry(response, error) && attempts <= max_retries_) {
                sleep_fn_(retry_delay_);
                continue;
            }
            throw error;
        }
        diagnostics["http_status"] = response.status;
        // Replaces the error details that a failed first attempt may have stored, so the
        // diagnostics describe the answer being returned.
        set_last_request_diagnostics(empty_google_fields(diagnostics));
        return response;
    }
}

}  // namespace qimu
