// Reading Gemini answers: the generated image, why there is none, error texts, the retry rule and
// the cleaning of every text that may reach the user.

#include <cmath>

#include <QRegularExpression>
#include <QStringList>

#include "ai/image/gemini_image_provider.h"
#include "core/image_codec.h"
#include "core/text.h"

namespace qimu {

namespace {

// Stands in wherever a failure has no usable text of its own, so a message shown to the user never
// ends in a blank after its colon.
const QString REQUEST_FAILED = QStringLiteral("请求失败");

// Turns a parse failure into an empty result, so callers can pick their own fallback:
// _extract_image throws, _http_error_message keeps its generic wording, and _google_error_details
// returns two empty texts.
std::optional<Json> parse_body(const QByteArray& body) {
    try {
        return parse_json(body);
    } catch (const Error&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A scalar as Python's str() would give it; empty for null, objects and lists.
QString scalar_text(const Json& value) {
    if (value.is_string()) return from_std(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (value.is_number_integer()) return QString::number(value.get<qint64>());
    if (value.is_number_unsigned()) return QString::number(value.get<quint64>());
    if (value.is_number_float()) return from_std(python_float_repr(value.get<double>()));
    return {};
}

// A missing key, a null, a nested value and a non-object all give the same empty string, so
// callers need only one isEmpty() check and no type checks before it.
QString member_text(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found == object.end() ? QString() : scalar_text(*found);
}

// An error "code" read as a whole number; 0 when missing or unreadable.
qint64 code_number(const Json& error) {
    const auto found = error.find("code");
    if (found == error.end()) return 0;
    const Json& code = *found;
    if (code.is_boolean()) return code.get<bool>() ? 1 : 0;
    if (code.is_number_integer()) return code.get<qint64>();
    if (code.is_number_unsigned()) return static_cast<qint64>(code.get<quint64>());
    if (code.is_number_float()) {
        const double value = code.get<double>();
        // The bound keeps the cast inside qint64, since converting an out-of-range double is
        // undefined behaviour. Fractions are cut off: 429.7 becomes 429.
        return std::isfinite(value) && std::fabs(value) < 9e15 ? static_cast<qint64>(value) : 0;
    }
    if (code.is_string()) {
        bool ok = false;
        // Only whole decimal text counts: " 429 " gives 429, while "429.0" or a word gives 0,
        // which callers treat as no code.
        const qint64 value = from_std(code.get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? value : 0;
    }
    return 0;
}

// Guards what is placed in the status slot of an error message, because that text is not passed
// through _sanitize_error_message. Callers upper-case first; an empty string or one with spaces
// fails.
bool is_status_word(const QString& status) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Z0-9_]+$"));
    return pattern.match(status).hasMatch();
}

// Only the JSON side is lower-cased, so `wanted` must be given in lower case.
bool type_is(const Json& object, const char* wanted) {
    return object.is_object() && member_text(object, "type").toLower() == QLatin1String(wanted);
}

// Every "error" object, depth first: an object's own "error" before its values.
void collect_errors(const Json& value, QList<const Json*>& out) {
    if (value.is_object()) {
        const auto own = value.find("error");
        // An "error" that is a plain string or null is passed over. The pointers refer into the
        // parsed body, so that body must outlive the list and stay unchanged.
        if (own != value.end() && own->is_object()) out.append(&*own);
        for (const auto& item : value.items()) {
            // The error object just added is walked again here as an ordinary value, which is how
            // errors nested inside it are found after it.
            if (item.value().is_object() || item.value().is_array()) collect_errors(item.value(), out);
        }
    } else if (value.is_array()) {
        for (const Json& element : value) collect_errors(element, out);
    }
}

// Skips errors whose message is missing or blank. For
// {"error":{"message":""},"steps":[{"error":{"message":"x"}}]} two errors are collected and the
// second is returned. The result points into `body` and is valid only as long as it is.
const Json* first_error_with_message(const Json& body) {
    QList<const Json*> errors;
    collect_errors(body, errors);
    for (const Json* error : errors) {
        if (!member_text(*error, "message").trimmed().isEmpty()) return error;
    }
    return nullptr;
}

QString number_text(const Json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Whole floats print without a fraction, so 12.0 gives "12" where scalar_text would give
        // "12.0"; 12.5 still keeps its fraction. The size limit keeps the cast to qint64 in range.
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15) {
            return QString::number(static_cast<qint64>(number));
        }
        return from_std(python_float_repr(number));
    }
    return scalar_text(value);
}

bool is_plain_number(const Json& value) { return value.is_number() && !value.is_boolean(); }

// Drops repeats but keeps the order of first appearance, so the diagnostic lists types in the
// order the answer used them.
void keep_first(QStringList& list, const QString& value) {
    if (!list.contains(value)) list.append(value);
}

// Strict standard Base64: the standard alphabet only, padded to a multiple of four.
std::optional<QByteArray> strict_base64(const QString& data) {
    // Whole groups of four, then at most one padded group: "QUJD" and "QUI=" pass, "QUI" fails for
    // its length, and blanks, "-" or "_" fail for the alphabet. An empty string also matches and
    // decodes to no bytes, so the caller must check for emptiness.
    static const QRegularExpression pattern(
        QStringLiteral("^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$"));
    if (!pattern.match(data).hasMatch()) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

}  // namespace

// The order of steps matters. The exact key goes first, then anything shaped like a key, then
// whole data URLs, and only then long runs; otherwise the long-run rule would take a URL's payload
// and leave its prefix behind. The cut to 600 comes last, because cutting earlier could leave part
// of a key too short for any pattern. The result is never empty.
QString GeminiImageProvider::_sanitize_error_message(const QString& text, const QString& api_key) {
    static const QRegularExpression key_shaped(QStringLiteral("AIza[A-Za-z0-9_-]{20,}"));
    static const QRegularExpression data_url(QStringLiteral("data:image/[^;\\s]+;base64,[A-Za-z0-9+/=_-]*"),
                                             QRegularExpression::CaseInsensitiveOption);
    // Catches bare Base64 outside a data URL. A run of 79 characters stays readable, one of 80 is
    // replaced.
    static const QRegularExpression long_run(QStringLiteral("(?<![A-Za-z0-9])[A-Za-z0-9+/=_-]{80,}(?![A-Za-z0-9])"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QString out = text.isEmpty() ? REQUEST_FAILED : text;
    // Replacing an empty string would insert the marker before every character, so a missing key
    // must skip this step.
    if (!api_key.isEmpty()) out.replace(api_key, GEMINI_HIDDEN_KEY);
    out.replace(key_shaped, GEMINI_HIDDEN_KEY);
    out.replace(data_url, GEMINI_HIDDEN_IMAGE_DATA);
    out.replace(long_run, GEMINI_HIDDEN_IMAGE_DATA);
    out = out.replace(blanks, QStringLiteral(" ")).trimmed();
    out = cut_code_points(out, 600);
    // Text made only of blanks passes the first check and becomes empty after trimming, so the
    // fallback is needed again here.
    return out.isEmpty() ? REQUEST_FAILED : out;
}

// Gathers candidates in order of preference: the top-level output image first, then image blocks
// inside model output steps. Each returned block is an object with a truthy "data", which
// _extract_image relies on. Nothing is decoded here, so a listed block may still prove unusable.
QList<Json> GeminiImageProvider::_interaction_image_blocks(const Json& body) {
    QList<Json> blocks;
    if (!body.is_object()) return blocks;
    for (const char* key : {"output_image", "outputImage"}) {
        const auto found = body.find(key);
        // The object check must come before value(), which throws on any other JSON type.
        if (found != body.end() && found->is_object() && json_truthy(found->value("data", Json()))) {
            blocks.append(*found);
        }
    }
    const auto steps = body.find("steps");
    if (steps == body.end() || !steps->is_array()) return blocks;
    for (const Json& step : *steps) {
        // Images in steps of another type are ignored, so they are not returned as the result.
        if (!type_is(step, "model_output")) continue;
        const auto content = step.find("content");
        if (content == step.end() || !content->is_array()) continue;
        for (const Json& block : *content) {
            if (type_is(block, "image") && json_truthy(block.value("data", Json()))) blocks.append(block);
        }
    }
    return blocks;
}

// Tries the candidate blocks in order and returns the first that decodes; a bad block only moves
// the loop on. Errors in the body are looked at only after every block has failed, so an answer
// that holds both a usable image and an error still yields the image.
QImage GeminiImageProvider::_extract_image(const QByteArray& body, const QString& api_key) {
    const std::optional<Json> parsed = parse_body(body);
    if (!parsed) throw GeminiImageError(QStringLiteral("Google 请求成功，但响应内容无法解析"));
    for (const Json& block : _interaction_image_blocks(*parsed)) {
        QString mime = member_text(block, "mime_type");
        // The camel-case name is read only when the snake-case key is absent. A present but null
        // "mime_type" leaves the text empty, and the block is skipped.
        if (!block.contains("mime_type")) mime = member_text(block, "mimeType");
        // Indexing a const object needs an existing key, which _interaction_image_blocks has
        // ensured. The value may still be a non-string, hence the type check that follows.
        const Json& data = block["data"];
        if (!mime.startsWith(QLatin1String("image/")) || !data.is_string()) continue;
        const std::optional<QByteArray> bytes = strict_base64(from_std(data.get<std::string>()));
        if (!bytes || bytes->isEmpty()) continue;
        try {
            // The codec refuses pictures above its pixel bound, which then count as undecodable.
            const QImage image = decode_image_data(*bytes);
            if (!image.isNull() && image.width() > 0 && image.height() > 0) return image;
        } catch (const ImageCodecError&) {
        }
    }
    // A stated failure explains more than the general diagnostic, so it is tried first.
    if (auto failure = _interaction_failure_message(*parsed, api_key)) throw GeminiImageError(*failure);
    throw GeminiImageError(_no_image_diagnostic(*parsed, api_key));
}

// Prefers an error with a message found anywhere in the body, then falls back to the interaction's
// own status. No value means the body names no failure, and the caller turns to
// _no_image_diagnostic. For {"status":"failed","error":{"message":"boom"}} the code 0 becomes 200
// and the status comes from the interaction, giving "Google API 200 FAILED：boom".
std::optional<QString> GeminiImageProvider::_interaction_failure_message(const Json& body, const QString& api_key) {
    if (!body.is_object()) return std::nullopt;
    const QString interaction_status = member_text(body, "status").toUpper();
    if (const Json* error = first_error_with_message(body)) {
        qint64 code = code_number(*error);
        if (code == 0) code = 200;
        QString status = member_text(*error, "status");
        if (status.isEmpty()) status = interaction_status;
        if (status.isEmpty()) status = QStringLiteral("INTERACTION_FAILED");
        status = status.toUpper();
        // A status with other characters, such as "NOT FOUND" with its blank, is replaced rather
        // than shown.
        if (!is_status_word(status)) status = QStringLiteral("INTERACTION_FAILED");
        return QStringLiteral("Google API %1 %2：%3")
            .arg(code)
            .arg(status, _sanitize_error_message(member_text(*error, "message"), api_key));
    }
    static const QStringList ended{QStringLiteral("FAILED"), QStringLiteral("CANCELLED"), QStringLiteral("INCOMPLETE"),
                                   QStringLiteral("BUDGET_EXCEEDED")};
    static const QStringList pending{QStringLiteral("QUEUED"), QStringLiteral("IN_PROGRESS"),
                                     QStringLiteral("REQUIRES_ACTION")};
    // Reached also when an error object exists but carries no message, so the status alone decides
    // then.
    if (ended.contains(interaction_status)) {
        return QStringLiteral("Google Interaction %1：响应中没有可用图片").arg(interaction_status);
    }
    if (pending.contains(interaction_status)) {
        return QStringLiteral("Google Interaction %1：请求尚未完成").arg(interaction_status);
    }
    return std::nullopt;
}

// Builds a headline from the content types seen in model output steps, followed by details joined
// with "；". One completed step holding the text "hi" gives status=completed, step_count=1,
// step_types=model_output, model_output_content_types=text and text_summary=hi, under the headline
// for text without an image.
QString GeminiImageProvider::_no_image_diagnostic(const Json& body, const QString& api_key) {
    if (!body.is_object()) return QStringLiteral("Google 请求成功，但响应中没有图片");
    QString status = member_text(body, "status");
    if (status.isEmpty()) status = QStringLiteral("unknown");
    status = status.toLower();
    const auto steps_found = body.find("steps");
    // A missing or non-list "steps" becomes an empty list, so the loop and the count below need no
    // special case and report step_count=0.
    const Json steps = steps_found != body.end() && steps_found->is_array() ? *steps_found : Json::array();

    QStringList step_types;
    QStringList content_types;
    QStringList text_summaries;
    const auto type_of = [](const Json& value) {
        if (!value.is_object()) return QStringLiteral("unknown");
        const QString type = member_text(value, "type").toLower();
        // Missing and null types read as "unknown"; contains() has to come first because a const
        // object must not be indexed by an absent key.
        return value.contains("type") && !value["type"].is_null() ? type : QStringLiteral("unknown");
    };
    for (const Json& step : steps) {
        const QString step_type = type_of(step);
        keep_first(step_types, step_type);
        if (step_type != u"model_output") continue;
        const auto content = step.find("content");
        if (content == step.end() || !content->is_array()) continue;
        for (const Json& block : *content) {
            const QString block_type = type_of(block);
            keep_first(content_types, block_type);
            if (block_type == u"text") {
                const QString text = member_text(block, "text");
                if (text.isEmpty()) continue;
                // Model text is untrusted for display, so it is cleaned before the shorter cut to
                // 200.
                const QString summary = cut_code_points(_sanitize_error_message(text, api_key), 200);
                if (!summary.isEmpty()) text_summaries.append(summary);
            }
        }
    }

    QString headline;
    if (content_types.contains(QStringLiteral("text")) && !content_types.contains(QStringLiteral("image"))) {
        headline = QStringLiteral("Google 请求已完成，但返回模态为 text，没有 image。");
    } else if (content_types.contains(QStringLiteral("image"))) {
        // An image block that reaches this point was either empty or failed to decode, since
        // _extract_image returns before asking for a diagnostic otherwise.
        headline = QStringLiteral("Google 请求已完成并返回 image，但图片数据为空或无法解码。");
    } else {
        headline = QStringLiteral("Google 请求已完成，但响应中没有 image 内容。");
    }
    QStringList details{
        QStringLiteral("status=") + status,
        QStringLiteral("step_count=") + QString::number(steps.size()),
        QStringLiteral("step_types=") + (step_types.isEmpty() ? QStringLiteral("none") : step_types.join(u',')),
        QStringLiteral("model_output_content_types=") +
            (content_types.isEmpty() ? QStringLiteral("none") : content_types.join(u',')),
    };
    const QString usage = _usage_diagnostic(body.contains("usage") ? body["usage"] : Json());
    if (!usage.isEmpty()) details.append(QStringLiteral("usage=") + usage);
    if (!text_summaries.isEmpty()) details.append(QStringLiteral("text_summary=") + text_summaries.first());
    return headline + details.join(QStringLiteral("；")) +
           QStringLiteral("。请检查 response_modalities 是否包含 image。");
}

// Lists the totals first, then token counts by modality. For
// {"total_tokens":12.0,"output_tokens_by_modality":[{"modality":"TEXT","tokens":7}]} it gives
// "total_tokens:12,text:7". Anything but an object gives an empty string, which the caller leaves
// out.
QString GeminiImageProvider::_usage_diagnostic(const Json& usage) {
    if (!usage.is_object()) return {};
    QStringList entries;
    for (const char* key : {"total_output_tokens", "total_thought_tokens", "total_tokens"}) {
        const auto found = usage.find(key);
        if (found != usage.end() && is_plain_number(*found)) {
            entries.append(QLatin1String(key) + u':' + number_text(*found));
        }
    }
    for (const char* key : {"output_tokens_by_modality", "output_token_details", "output_tokens_details"}) {
        const auto found = usage.find(key);
        if (found == usage.end() || !found->is_array()) continue;
        int seen = 0;
        for (const Json& element : *found) {
            // Counts every element, including those skipped below, so at most five are examined in
            // each list.
            if (seen++ >= 5) break;
            if (!element.is_object()) continue;
            QString modality = member_text(element, "modality");
            if (modality.isEmpty()) modality = member_text(element, "type");
            if (modality.isEmpty()) modality = QStringLiteral("unknown");
            // An element with no count is listed as 0, while one whose count is not a number is
            // dropped. "tokens" wins over "token_count" whenever it is present.
            Json tokens = 0;
            if (element.contains("tokens")) {
                tokens = element["tokens"];
            } else if (element.contains("token_count")) {
                tokens = element["token_count"];
            }
            if (is_plain_number(tokens)) entries.append(modality.toLower() + u':' + number_text(tokens));
        }
    }
    // With all three totals present, five places remain for modalities across all the lists.
    return entries.mid(0, 8).join(u',');
}

// Starts from the HTTP status and generic texts, then replaces each part the body supplies. Only
// the "error" at the root is read, not nested ones. An HTML page with status 502 keeps the
// defaults and gives "Google API 502 HTTP_ERROR：请求失败".
QString GeminiImageProvider::_http_error_message(int status, const QByteArray& body, const QString& api_key) {
    qint64 code = status;
    QString error_status = QStringLiteral("HTTP_ERROR");
    QString message = REQUEST_FAILED;
    const std::optional<Json> parsed = parse_body(body);
    if (parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end() && error->is_object()) {
            // A code in the body wins over the HTTP status, so HTTP 400 with code 429 is shown as
            // 429.
            if (const qint64 value = code_number(*error); value != 0) code = value;
            const QString named = member_text(*error, "status").toUpper();
            if (!named.isEmpty() && is_status_word(named)) error_status = named;
            const QString text = member_text(*error, "message");
            if (!text.isEmpty()) message = text;
        }
    }
    // The last two values go in through one arg() call, so a "%2" or "%3" inside the server's
    // message is not taken for a placeholder.
    return QStringLiteral("Google API %1 %2：%3")
        .arg(code)
        .arg(error_status, _sanitize_error_message(message, api_key));
}

// The message is returned as the server sent it, for matching in _should_retry; it must pass
// _sanitize_error_message before being shown. An error without a message counts as no details, so
// its status is not returned either.
std::pair<QString, QString> GeminiImageProvider::_google_error_details(const QByteArray& body) {
    const std::optional<Json> parsed = parse_body(body);
    if (!parsed) return {};
    const Json* error = first_error_with_message(*parsed);
    if (!error) return {};
    return {member_text(*error, "status").toUpper(), member_text(*error, "message")};
}

// Decides from one answer alone and keeps no count, so the caller must enforce the limit on
// retries. A 503 with an unreadable body is retried, as is a 429 saying "Too many requests"; a 429
// that mentions "quota" is not.
bool GeminiImageProvider::_should_retry(int status, const QByteArray& body) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    const auto [error_status, raw_message] = _google_error_details(body);
    QString message = raw_message;
    // Folding blanks and case lets the lower-case phrases below match however the server wraps or
    // capitalises them.
    message = case_fold(message.replace(blanks, QStringLiteral(" ")).trimmed());
    // Checked before the status code, so this phrase allows a retry even for an answer with HTTP
    // 200 or 400.
    if (message.contains(QLatin1String("model failed to generate an image asset"))) return true;
    static const QList<int> transient{429, 500, 502, 503, 504};
    if (!transient.contains(status)) return false;
    static const QStringList final_statuses{QStringLiteral("NOT_FOUND"), QStringLiteral("UNAUTHENTICATED"),
                                            QStringLiteral("INVALID_ARGUMENT"), QStringLiteral("PERMISSION_DENIED"),
                                            QStringLiteral("FAILED_PRECONDITION")};
    // A transient HTTP code does not help when the body names a cause that the same request would
    // meet again.
    if (final_statuses.contains(error_status)) return false;
    static const QStringList final_words{
        QStringLiteral("api key"),     QStringLiteral("permission"),       QStringLiteral("billing"),
        QStringLiteral("quota"),       QStringLiteral("invalid argument"), QStringLiteral("not supported"),
        QStringLiteral("unsupported"), QStringLiteral("model not found"),  QStringLiteral("unknown model"),
        QStringLiteral("safety"),      QStringLiteral("policy"),           QStringLiteral("blocked"),
        QStringLiteral("malformed"),   QStringLiteral("corrupt")};
    for (const QString& word : final_words) {
        if (message.contains(word)) return false;
    }
    return true;
}

}  // namespace qimu
