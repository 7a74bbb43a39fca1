/*
 * Checks how GeminiImageProvider turns raw replies into messages, retry decisions and images,
 * using fixed bodies and no network. Most tests are table-driven: a _data slot fills rows, and the
 * slot of the same name runs once per row and compares the exact result. The provider functions
 * are called straight on the class, without an instance. One request key is shared by the tests,
 * so expected texts also show where it must be masked. Small generated PNG images stand in for
 * model output, told apart by size and colour.
 */
#include <QTest>

#include "ai/image/gemini_image_provider.h"
#include "core/image_codec.h"

using namespace qimu;

namespace {

using P = GeminiImageProvider;

// Lacks the AIza prefix, so masking it depends on the key being passed in, not on its shape.
const QString KEY = QStringLiteral("my-secret-request-key-123");

// PNG is lossless, so a test can compare pixel colours after decoding. The size is a parameter so
// that two images in one body can be told apart by their dimensions.
QByteArray png_base64(QColor colour, int width = 6, int height = 4) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(colour);
    return encode_png(image).toBase64();
}

// A finished reply with text but no image. The run of three blanks in the text is deliberate: the
// expected summary shows it collapsed to one.
QByteArray text_only_body() {
    return R"({"status":"completed","steps":[{"type":"model_output","content":[
        {"type":"text","text":"I cannot draw that,   but here is a description."}]}],
        "usage":{"total_tokens":42,"output_tokens_by_modality":[{"modality":"TEXT","tokens":12}]}})";
}

// Turns the exception into a comparable string. If extraction succeeds, the marker "<image>" comes
// back, which matches no expected message, so the comparison fails with readable output.
// Exceptions of other types still propagate.
QString extraction_error(const QByteArray& body, const QString& key = KEY) {
    try {
        P::_extract_image(body, key);
    } catch (const GeminiImageError& error) {
        return error.message();
    }
    return QStringLiteral("<image>");
}

}  // namespace

// Qt Test runs the private slots as tests and pairs each one with its _data slot by name, so both
// must be renamed together. The slots without a _data partner run once.
class TestAIImageGeminiResponses : public QObject {
    Q_OBJECT

private slots:
    void http_errors_and_retry_data();
    void http_errors_and_retry();
    void nested_error_in_steps();
    void failure_message_data();
    void failure_message();
    void no_image_diagnostics_data();
    void no_image_diagnostics();
    void usage_summary_data();
    void usage_summary();
    void output_image_wins_over_steps();
    void image_block_readings_data();
    void image_block_readings();
    void sanitizing_data();
    void sanitizing();
};

// Status alone does not settle a retry. A 500, 502 or 503 is normally retried, but a permission
// error blocks that even on 503, and quota or billing texts block it on 429. The message about a
// failed image asset works the other way and allows a retry even on 200 or 400.
void TestAIImageGeminiResponses::http_errors_and_retry_data() {
    QTest::addColumn<int>("status");
    // Bodies are wrapped in QByteArray in the rows because Qt Test stores a bare literal as a
    // QString, which would not match this column's type.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("retry");

    QTest::newRow("500 html") << 500 << QByteArray("<html><body>Internal error</body></html>")
                              << "Google API 500 HTTP_ERROR：请求失败" << true;
    QTest::newRow("429 quota")
        << 429
        << QByteArray(
               R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"You exceeded your current quota."}})")
        << "Google API 429 RESOURCE_EXHAUSTED：You exceeded your current quota." << false;
    // With no status word in the error, HTTP_ERROR takes its place.
    QTest::newRow("429 billing") << 429
                                 << QByteArray(R"({"error":{"code":429,"message":"Billing   account required"}})")
                                 << "Google API 429 HTTP_ERROR：Billing account required" << false;
    // The lower-case status is expected in upper case, and it must still block the retry.
    QTest::newRow("503 permission denied")
        << 503 << QByteArray(R"({"error":{"code":503,"status":"permission_denied","message":"No access"}})")
        << "Google API 503 PERMISSION_DENIED：No access" << false;
    QTest::newRow("503 overloaded")
        << 503 << QByteArray(R"({"error":{"code":503,"status":"UNAVAILABLE","message":"The model is overloaded."}})")
        << "Google API 503 UNAVAILABLE：The model is overloaded." << true;
    QTest::newRow("404") << 404
                         << QByteArray(R"({"error":{"code":404,"status":"NOT_FOUND","message":"no such model"}})")
                         << "Google API 404 NOT_FOUND：no such model" << false;
    QTest::newRow("400") << 400 << QByteArray(R"({"error":{"message":"bad"}})") << "Google API 400 HTTP_ERROR：bad"
                         << false;
    // The numeric text "504" replaces the HTTP status 502 in the message. The hyphen makes
    // "bad-state" unusable as a status word, and the missing message gives the general failure
    // text.
    QTest::newRow("code as text, odd status") << 502 << QByteArray(R"({"error":{"code":"504","status":"bad-state"}})")
                                              << "Google API 504 HTTP_ERROR：请求失败" << true;
    QTest::newRow("zero code keeps http status")
        << 500 << QByteArray(R"({"error":{"code":0,"message":"oops"}})") << "Google API 500 HTTP_ERROR：oops" << true;
    // Together with the next row this shows that the phrase is recognised whatever its letter case
    // and spacing.
    QTest::newRow("asset failure on success")
        << 200 << QByteArray(R"({"steps":[],"error":{"message":"The model failed to   generate an IMAGE asset."}})")
        << "Google API 200 HTTP_ERROR：The model failed to generate an IMAGE asset." << true;
    QTest::newRow("asset failure on 400")
        << 400 << QByteArray(R"({"error":{"message":"model failed to generate an image asset"}})")
        << "Google API 400 HTTP_ERROR：model failed to generate an image asset" << true;
    QTest::newRow("not json 503") << 503 << QByteArray("\xff\xfe") << "Google API 503 HTTP_ERROR：请求失败" << true;
}

void TestAIImageGeminiResponses::http_errors_and_retry() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(bool, retry);
    QCOMPARE(P::_http_error_message(status, body, KEY), text);
    QCOMPARE(P::_should_retry(status, body), retry);
}

// The top level has no error object, only a failed status. The real cause sits in the second entry
// of the second step's details, and it must be preferred to the general failed text.
void TestAIImageGeminiResponses::nested_error_in_steps() {
    const QByteArray body = R"({"status":"failed","steps":[{"type":"model_output","content":[]},
        {"type":"thought","details":[{"note":"x"},{"error":{"code":503,"status":"UNAVAILABLE",
        "message":"Backend overloaded, try later"}}]}]})";
    QCOMPARE(P::_interaction_failure_message(parse_json(body), KEY).value_or(QString()),
             QStringLiteral("Google API 503 UNAVAILABLE：Backend overloaded, try later"));
    // Extraction must report the nested failure rather than the diagnostics for a reply without an
    // image.
    QCOMPARE(extraction_error(body), QStringLiteral("Google API 503 UNAVAILABLE：Backend overloaded, try later"));
    QCOMPARE(P::_google_error_details(body),
             std::make_pair(QStringLiteral("UNAVAILABLE"), QStringLiteral("Backend overloaded, try later")));
    QVERIFY(P::_should_retry(503, body));
    // The first error with a message is the one that counts, depth first.
    const QByteArray two = R"({"steps":[{"error":{"message":"  "}},{"error":{"message":"quota exhausted"}}],
        "later":{"error":{"message":"overloaded"}}})";
    // The blank message is passed over, so "quota exhausted" decides and stops the retry. Key
    // order matters: "later" sorts before "steps", so a walk in sorted key order would meet
    // "overloaded" first.
    QVERIFY(!P::_should_retry(503, two));
}

// These bodies are read without an HTTP status, so an error that carries no code is reported as
// 200.
void TestAIImageGeminiResponses::failure_message_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");  // empty: none

    QTest::newRow("failed") << QByteArray(R"({"status":"failed"})") << "Google Interaction FAILED：响应中没有可用图片";
    QTest::newRow("budget") << QByteArray(R"({"status":"budget_exceeded"})")
                            << "Google Interaction BUDGET_EXCEEDED：响应中没有可用图片";
    // An unfinished interaction is also reported as a failure, but with its own wording.
    QTest::newRow("in progress") << QByteArray(R"({"status":"in_progress"})")
                                 << "Google Interaction IN_PROGRESS：请求尚未完成";
    QTest::newRow("completed") << QByteArray(R"({"status":"completed"})") << QString();
    // The interaction's own status, in upper case, fills in for the missing error status. In the
    // next row that is missing too, and INTERACTION_FAILED is used.
    QTest::newRow("no code, interaction status")
        << QByteArray(R"({"status":"failed","error":{"message":"boom"}})") << "Google API 200 FAILED：boom";
    QTest::newRow("no status at all") << QByteArray(R"({"error":{"message":"boom"}})")
                                      << "Google API 200 INTERACTION_FAILED：boom";
    // The blank in "oh no" disqualifies it as a status, while the code 500 is still taken.
    QTest::newRow("status not a word") << QByteArray(R"({"error":{"code":500,"status":"oh no","message":"boom"}})")
                                       << "Google API 500 INTERACTION_FAILED：boom";
    QTest::newRow("key in message") << QByteArray(R"({"error":{"code":403,"status":"PERMISSION_DENIED",
        "message":"key my-secret-request-key-123 is not allowed"}})")
                                    << "Google API 403 PERMISSION_DENIED：key [API Key 已隐藏] is not allowed";
    QTest::newRow("not an object") << QByteArray("[1,2]") << QString();
}

void TestAIImageGeminiResponses::failure_message() {
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    // An absent message is compared as an empty string, which is how the rows expecting none are
    // written.
    QCOMPARE(P::_interaction_failure_message(parse_json(body), KEY).value_or(QString()), message);
}

// The opening sentence of the message depends on what came back: other modalities, no content at
// all, or an image block that could not be decoded. The step and content types follow, and usage
// and text summary appear only when the body supplies them.
void TestAIImageGeminiResponses::no_image_diagnostics_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");

    QTest::newRow("text only")
        << text_only_body()
        << "Google 请求已完成，但返回模态为 text，没有 image。status=completed；step_count=1；"
           "step_types=model_output；model_output_content_types=text；usage=total_tokens:42,text:12；"
           "text_summary=I cannot draw that, but here is a description.。请检查 response_modalities 是否包含 image。";
    QTest::newRow("no steps") << QByteArray(R"({"id":"x"})")
                              << "Google 请求已完成，但响应中没有 image 内容。status=unknown；step_count=0；"
                                 "step_types=none；model_output_content_types=none。请检查 response_modalities "
                                 "是否包含 image。";
    // The bare string "odd" still counts as a step and is listed as unknown, as is the block
    // without a type. Types and status are matched and shown in lower case, so "Model_Output" is
    // read as model output.
    QTest::newRow("invalid base64 image")
        << QByteArray(R"({"status":"COMPLETED","steps":["odd",{"type":"Model_Output","content":[
            {"type":"IMAGE","mime_type":"image/png","data":"not*base64!"},{"kind":"x"}]}]})")
        << "Google 请求已完成并返回 image，但图片数据为空或无法解码。status=completed；step_count=2；"
           "step_types=unknown,model_output；model_output_content_types=image,unknown。请检查 response_modalities "
           "是否包含 image。";
    // The data has eleven characters, one short of a multiple of four, because the closing "=" is
    // left out.
    QTest::newRow("unpadded base64 image")
        << QByteArray(R"({"steps":[{"type":"model_output","content":[{"type":"image","mime_type":"image/png",)"
                      R"("data":"iVBORw0KGgo"}]}]})")
        << "Google 请求已完成并返回 image，但图片数据为空或无法解码。status=unknown；step_count=1；"
           "step_types=model_output；model_output_content_types=image。请检查 response_modalities 是否包含 image。";
    // A body that does not parse and one that parses to something other than an object get
    // different messages.
    QTest::newRow("not json") << QByteArray("<html>") << "Google 请求成功，但响应内容无法解析";
    QTest::newRow("json list") << QByteArray("[]") << "Google 请求成功，但响应中没有图片";
}

void TestAIImageGeminiResponses::no_image_diagnostics() {
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    QCOMPARE(extraction_error(body), message);
}

void TestAIImageGeminiResponses::usage_summary_data() {
    QTest::addColumn<QByteArray>("usage");
    QTest::addColumn<QString>("summary");

    QTest::newRow("not an object") << QByteArray("[1]") << QString();
    // Output tokens are listed before the total although the body has them the other way round.
    // The boolean is dropped instead of being counted as 1, and the fraction is kept.
    QTest::newRow("order, booleans and fractions")
        << QByteArray(R"({"total_tokens":10,"total_output_tokens":2.5,"total_thought_tokens":true})")
        << "total_output_tokens:2.5,total_tokens:10";
    // The name comes from modality, then type, then "unknown"; the count comes from tokens or
    // token_count. A count given as text and an element that is no object are both left out.
    QTest::newRow("modality fallbacks")
        << QByteArray(R"({"output_token_details":[{"type":"IMAGE","token_count":1290},{"tokens":3},
            {"modality":"text","tokens":"7"},"x"]})")
        << "image:1290,unknown:3";
    // The first list is cut to five elements, so f:6 is lost. With total_tokens that makes six
    // entries; g and h bring it to eight, and i:9 no longer fits.
    QTest::newRow("first five elements, first eight entries")
        << QByteArray(R"({"total_tokens":1,"output_tokens_by_modality":[{"modality":"a","tokens":1},
            {"modality":"b","tokens":2},{"modality":"c","tokens":3},{"modality":"d","tokens":4},
            {"modality":"e","tokens":5},{"modality":"f","tokens":6}],
            "output_tokens_details":[{"modality":"g","tokens":7},{"modality":"h","tokens":8},
            {"modality":"i","tokens":9}]})")
        << "total_tokens:1,a:1,b:2,c:3,d:4,e:5,g:7,h:8";
}

void TestAIImageGeminiResponses::usage_summary() {
    QFETCH(QByteArray, usage);
    QFETCH(QString, summary);
    QCOMPARE(P::_usage_diagnostic(parse_json(usage)), summary);
}

// The red 6x4 image comes first in the body, yet the blue 3x2 one must be returned. Its camel-case
// mimeType must be accepted as well as mime_type.
void TestAIImageGeminiResponses::output_image_wins_over_steps() {
    const QByteArray body = R"({"steps":[{"type":"model_output","content":[{"type":"image","mime_type":"image/png",)"
                            R"("data":")" +
                            png_base64(Qt::red) + R"("}]}],"output_image":{"mimeType":"image/png","data":")" +
                            png_base64(Qt::blue, 3, 2) + R"("}})";
    const QImage image = P::_extract_image(body, KEY);
    QCOMPARE(image.size(), QSize(3, 2));
    QCOMPARE(image.pixelColor(0, 0), QColor(Qt::blue));
    // Both images are still collected; the preference only decides which one is used.
    QCOMPARE(P::_interaction_image_blocks(parse_json(body)).size(), 2);
}

void TestAIImageGeminiResponses::image_block_readings_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QSize>("size");  // invalid: no image

    const QByteArray good = png_base64(Qt::green, 5, 5);
    QTest::newRow("step image") << (R"({"steps":[{"type":"model_output","content":[{"type":"image",)"
                                    R"("mime_type":"image/png","data":")" +
                                    good + R"("}]}]})")
                                << QSize(5, 5);
    // "@" is outside the base64 alphabet, so the first block fails to decode. That must not end
    // the search.
    QTest::newRow("bad block skipped, next taken")
        << (R"({"steps":[{"type":"model_output","content":[{"type":"image","mime_type":"image/png","data":"@@@@"},)"
            R"({"type":"image","mime_type":"image/png","data":")" +
            good + R"("}]}]})")
        << QSize(5, 5);
    QTest::newRow("not an image mime") << (R"({"output_image":{"mime_type":"text/plain","data":")" + good + R"("}})")
                                       << QSize();
    // The replacement changes the data only if it contains "+" or "/". Otherwise the body stays
    // valid, so the expected size is worked out from the encoded image. The copy is needed because
    // replace edits in place.
    QTest::newRow("url-safe alphabet refused") << (R"({"output_image":{"mime_type":"image/png","data":")" +
                                                   QByteArray(good).replace('+', '-').replace('/', '_') + R"("}})")
                                               << (good.contains('+') || good.contains('/') ? QSize() : QSize(5, 5));
    // Qt's default base64 decoding skips characters it does not know, so a stricter check is
    // needed for this blank to be refused.
    QTest::newRow("inner whitespace refused")
        << (R"({"output_image":{"mime_type":"image/png","data":")" + good.left(8) + " " + good.mid(8) + R"("}})")
        << QSize();
    // The base64 is valid here; the failure comes only when the decoded bytes are read as an
    // image.
    QTest::newRow("bytes that are no image")
        << (R"({"output_image":{"mime_type":"image/png","data":")" + QByteArray("hello world!").toBase64() + R"("}})")
        << QSize();
    // An image in a user_input step is part of the request and must not be returned as the result.
    QTest::newRow("steps that are no model output")
        << (R"({"steps":[{"type":"user_input","content":[{"type":"image","mime_type":"image/png","data":")" + good +
            R"("}]}]})")
        << QSize();
}

void TestAIImageGeminiResponses::image_block_readings() {
    QFETCH(QByteArray, body);
    QFETCH(QSize, size);
    // A default QSize is -1 by -1 and so invalid, which marks the rows where extraction must
    // throw.
    if (size.isValid()) {
        QCOMPARE(P::_extract_image(body, KEY).size(), size);
    } else {
        QVERIFY_THROWS_EXCEPTION(GeminiImageError, P::_extract_image(body, KEY));
    }
}

void TestAIImageGeminiResponses::sanitizing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("clean");

    QTest::newRow("empty") << QString() << KEY << "请求失败";
    QTest::newRow("only blanks") << " \n\t " << KEY << "请求失败";
    QTest::newRow("request key") << "bad key my-secret-request-key-123!" << KEY << "bad key [API Key 已隐藏]!";
    // No request key is given, so the key has to be found by its shape: AIza and 28 more
    // characters. In the next row only five follow, and the text is kept.
    QTest::newRow("google-shaped key") << "key AIzaSyA1b2C3d4E5f6G7h8I9j0_-kLmN was refused" << QString()
                                       << "key [API Key 已隐藏] was refused";
    QTest::newRow("short AIza text kept") << "AIzaShort" << QString() << "AIzaShort";
    // The upper-case IMAGE must match too, and the whole URL goes, including its prefix and
    // padding.
    QTest::newRow("data url") << "see data:IMAGE/png;base64,iVBORw0KGgo= here" << QString()
                              << "see [图片数据已隐藏] here";
    // The run is 103 characters long, and the closing "/+=" must vanish with it.
    QTest::newRow("long run") << "x " + QString(100, u'A') + "/+= end" << QString() << "x [图片数据已隐藏] end";
    // No blank separates the run from the character before it, so matching must not depend on one.
    // The 90 underscores count as part of the alphabet.
    QTest::newRow("long run after a CJK character") << "中" + QString(90, u'_') << QString() << "中[图片数据已隐藏]";
    QTest::newRow("whitespace collapsed") << "  a \n\n b\t c  " << QString() << "a b c";
    // The text has 300 + 1 + 400 = 701 characters and keeps 300 + 1 + 299 = 600. The limit counts
    // characters, not UTF-8 bytes, of which each of these ideographs takes three.
    QTest::newRow("cut at 600") << QString(300, u'字') + " " + QString(400, u'词') << QString()
                                << QString(300, u'字') + " " + QString(299, u'词');
}

void TestAIImageGeminiResponses::sanitizing() {
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(QString, clean);
    QCOMPARE(P::_sanitize_error_message(text, key), clean);
}

// The guiless main creates no GUI application; QImage works without one. The moc file is included
// below because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestAIImageGeminiResponses)
#include "tst_ai_image_gemini_responses.moc"
