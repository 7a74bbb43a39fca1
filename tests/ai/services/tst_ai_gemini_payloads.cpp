/*
 * Builds the JSON request bodies for the single, image and trend routes and checks their members,
 * prompts, image blocks and size limits without sending anything. A Fixture joins a real provider
 * to an in-memory credential store and a transport that merely counts calls. Tests fill request
 * fields, hand them to one of the build methods, and then read the body with keys_of() and
 * prompt_of(), or the refusal with failure_of(). Long prompts are compared with stored texts,
 * while single lines such as period, dimensions and sources are searched for in the prompt.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QTemporaryDir>

#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_payloads.h"
#include "ai/services/gemini_schemas.h"
#include "core/json.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Answers any request with status 200 and an empty object instead of using the network. The
// counter lets a test prove that building a body sends nothing.
struct IdleTransport : GeminiAnalysisTransport {
    GeminiAnalysisHttpResponse request(const QString&, const QString&, const QString&, const std::optional<QByteArray>&,
                                       int, const AnalysisCancellationToken*) override {
        ++calls;
        return {200, "{}", {}};
    }
    int calls = 0;
};

struct Fixture {
    // The transport has to be declared before the provider: members are initialised in order of
    // declaration, and the provider's initialiser uses it. Both share ownership, so the counter
    // can still be read after the provider has taken the transport.
    std::shared_ptr<IdleTransport> transport = std::make_shared<IdleTransport>();
    GeminiAnalysisProvider provider{make_store(), transport};

    // Secrets live in memory, so tests neither read nor change the credentials of the machine. No
    // key is stored, and the builders still work, because a body is made without one.
    static std::shared_ptr<GeminiCredentialStore> make_store() {
        auto secrets = std::make_shared<platform::MemorySecretStore>();
        auto backend = std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);
        return std::make_shared<GeminiCredentialStore>(backend, QHash<QString, QString>{});
    }
};

// A JPEG-looking payload of `bytes` bytes: the signature, then filler.
PreparedGeminiImage fake_image(int index, qint64 bytes = 64, const QString& mime = GEMINI_IMAGE_MIME_TYPE) {
    QByteArray jpeg("\xFF\xD8\xFF\xE0", 4);
    jpeg += QByteArray(bytes - 4, 'q');
    const QString data = QString::fromLatin1(jpeg.toBase64());
    return PreparedGeminiImage(index, QStringLiteral("look-%1.jpg").arg(index), mime, data, 10, 10, bytes, bytes,
                               data.size());
}

// The sizes are dummies because the refusal rows vary only the data and the MIME type. The name
// bad.jpg comes back in the error texts, which shows that the message points to the right image.
PreparedGeminiImage with_data(const QString& data, const QString& mime = GEMINI_IMAGE_MIME_TYPE) {
    return PreparedGeminiImage(1, QStringLiteral("bad.jpg"), mime, data, 1, 1, 1, 1, data.size());
}

// The time stamp is a constant, so repeated runs build the same request and the stored prompts
// stay comparable.
AnalysisRequestFields fields_for(const QString& module) {
    AnalysisRequestFields fields;
    fields.module_key = module;
    fields.text_inputs = {{QStringLiteral("generated_at"), QStringLiteral("2026-12-15T08:00:00Z")},
                          {QStringLiteral("notes"), QStringLiteral("通勤托特")}};
    return fields;
}

// The keys come out in stored order. The expected lists are not alphabetical, so the tests rely on
// Json keeping the order of insertion.
QStringList keys_of(const Json& body) {
    QStringList keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys << from_std(it.key());
    return keys;
}

// The input is plain text without images and a list of blocks with them, and in a list the prompt
// is the first block. The body must contain "input", because a lookup in a const Json does not
// create a missing member.
QString prompt_of(const Json& body) {
    const Json& input = body["input"];
    return from_std(input.is_string() ? input.get<std::string>() : input[0]["text"].get<std::string>());
}

// Category and text are joined as "image|…" or "schema|…", so one comparison covers both. An empty
// string means that the call went through.
QString failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const GeminiAnalysisError& error) {
        return error.category() + QLatin1Char('|') + error.message();
    }
    return {};
}

// Prompts are compared against fixed texts; QIMU_WRITE_GOLDEN=1 rewrites them after a deliberate change.
void check_golden(const QString& name, const QString& actual) {
    const QString path = test::fixture(QStringLiteral("ai/gemini_prompts/%1.txt").arg(name));
    // Any value of the variable switches to writing, even 0, since only its presence is tested.
    // Nothing is compared in that run, so a pass then says nothing about the prompts.
    if (qEnvironmentVariableIsSet("QIMU_WRITE_GOLDEN")) {
        QDir().mkpath(QFileInfo(path).path());
        test::write_file(path, actual.toUtf8());
        return;
    }
    QCOMPARE(actual, QString::fromUtf8(test::read_file(path)));
}

}  // namespace

// Slots that need a provider create a Fixture of their own, so call counts and image diagnostics
// never carry over from one test or row to the next.
class TestGeminiPayloads : public QObject {
    Q_OBJECT

private slots:
    void body_fields_data();
    void body_fields();
    void input_blocks_in_order();
    void refuses_bad_blocks_data();
    void refuses_bad_blocks();
    void prepares_images_when_none_are_given();
    void size_limit_single_and_research();
    void size_limit_structure_boundary();
    void stage_refusals_data();
    void stage_refusals();
    void golden_prompts();
    void dimensions_keys_and_labels();
    void period_line_data();
    void period_line();
    void without_urls_data();
    void without_urls();
    void source_lines();
};

void TestGeminiPayloads::body_fields_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("module");
    QTest::addColumn<bool>("search");
    QTest::addColumn<int>("images");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("blocks");
    // The order matters as well as the names, because the lists are compared as sequences. "tools"
    // stands before "response_format" where both occur.
    const QStringList single = {"model", "input", "store", "response_format"};
    const QStringList with_tools = {"model", "input", "store", "tools", "response_format"};
    QTest::newRow("trend search with image") << "single" << MODULE_TREND << true << 1 << with_tools << true;
    QTest::newRow("trend no search with image") << "single" << MODULE_TREND << false << 1 << single << true;
    QTest::newRow("trend search text only") << "single" << MODULE_TREND << true << 0 << with_tools << false;
    // Search is switched on in the request but the brand module gets no tool, so the flag alone
    // does not decide.
    QTest::newRow("brand search ignored") << "single" << MODULE_BRAND << true << 0 << single << false;
    QTest::newRow("image research") << "research" << MODULE_BRAND << false << 2
                                    << QStringList{"model", "input", "store"} << true;
    QTest::newRow("image structure") << "structure" << MODULE_HOT_PRODUCT << false << 0 << single << false;
    // The two trend stages do not follow the search flag: research carries the tool with the flag
    // off, and structuring leaves it out with the flag on. The research stage in turn has no
    // response format, since its result is free text.
    QTest::newRow("trend research") << "trend_research" << MODULE_TREND << false << 0
                                    << QStringList{"model", "input", "store", "tools"} << false;
    QTest::newRow("trend structure") << "trend_structure" << MODULE_TREND << true << 0 << single << false;
}

void TestGeminiPayloads::body_fields() {
    QFETCH(QString, route);
    QFETCH(QString, module);
    QFETCH(bool, search);
    QFETCH(int, images);
    QFETCH(QStringList, keys);
    QFETCH(bool, blocks);
    Fixture f;
    AnalysisRequestFields fields = fields_for(module);
    fields.use_google_search = search;
    const AnalysisRequest request(fields);
    std::vector<PreparedGeminiImage> prepared;
    for (int i = 1; i <= images; ++i) prepared.push_back(fake_image(i));
    // The image structure route refuses blank text or an image count of zero, so the bundle is
    // filled in even though just one of the routes reads it. The trend structure route accepts an
    // empty bundle.
    MultimodalResearchBundle research;
    research.research_text = QStringLiteral("图片中明确可见：黑色托特。");
    research.image_count = 1;
    research.filenames = {QStringLiteral("a.jpg")};

    // Exactly one of the conditions matches a row. A misspelt route would leave the body null, and
    // the key comparison would then fail.
    Json body;
    if (route == u"single") body = f.provider.build_payload(request, prepared);
    if (route == u"research") body = f.provider.build_multimodal_research_payload(request, prepared, {});
    if (route == u"structure") body = f.provider.build_multimodal_structure_payload(request, research, {});
    if (route == u"trend_research") body = f.provider.build_trend_research_payload(request, {});
    if (route == u"trend_structure") body = f.provider.build_trend_structure_payload(request, ResearchBundle{}, {});

    // The keys have to be compared before the lookups below. The body is not const, so [] on a
    // missing member would insert a null and change the list of keys.
    QCOMPARE(keys_of(body), keys);
    QCOMPARE(body["model"], Json("gemini-3.6-flash"));
    QCOMPARE(body["store"], Json(false));
    QCOMPARE(body["input"].is_array(), blocks);
    // The contains() test keeps the lookup from adding the member, and limits the check to the
    // routes that have a tool.
    if (body.contains("tools")) QCOMPARE(body["tools"], parse_json(R"([{"type":"google_search"}])"));
    if (body.contains("response_format")) {
        QCOMPARE(body["response_format"]["type"], Json("text"));
        QCOMPARE(body["response_format"]["mime_type"], Json("application/json"));
        QVERIFY(body["response_format"]["schema"]["properties"].is_object());
    }
    QCOMPARE(f.transport->calls, 0);
}

void TestGeminiPayloads::input_blocks_in_order() {
    // The images have 64 and 80 bytes, so their data differ and a swapped order would be noticed.
    // The prompt is sent with spaces and a line break around it, and the first block must hold it
    // trimmed.
    const std::vector<PreparedGeminiImage> images = {fake_image(1), fake_image(2, 80)};
    const Json blocks = GeminiAnalysisProvider::_multimodal_input_blocks(QStringLiteral("  说明\n"), images);
    QCOMPARE(blocks.size(), size_t(3));
    QCOMPARE(blocks[0], parse_json(R"({"type":"text","text":"说明"})"));
    for (size_t i = 0; i < 2; ++i) {
        // The extra parentheses are needed: the preprocessor does not respect braces and would
        // split the macro arguments at the commas.
        QCOMPARE(keys_of(blocks[i + 1]), (QStringList{"type", "data", "mime_type"}));
        QCOMPARE(from_std(blocks[i + 1]["data"].get<std::string>()), images[i].data());
        QCOMPARE(blocks[i + 1]["mime_type"], Json("image/jpeg"));
    }
}

// Each row spoils one thing and leaves the rest valid. "png bytes" is correct base64 under a JPEG
// label, "png mime" is the reverse, and both end in the same message because content and label
// must agree.
void TestGeminiPayloads::refuses_bad_blocks_data() {
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("error");
    const QString jpeg = fake_image(1).data();
    const QString png = QString::fromLatin1(QByteArray("\x89PNG\r\n\x1a\n").toBase64());
    QTest::newRow("png bytes") << "p" << png << "image/jpeg"
                               << "image|图片 JPEG 编码或 MIME 不一致：bad.jpg";
    QTest::newRow("png mime") << "p" << jpeg << "image/png"
                              << "image|图片 JPEG 编码或 MIME 不一致：bad.jpg";
    // The text starts like the JPEG data and has a length divisible by four, but "*" is outside
    // the base64 alphabet. Checking the first characters alone would let it through.
    QTest::newRow("not base64") << "p"
                                << "/9j/4AA*"
                                << "image/jpeg"
                                << "image|图片 JPEG 编码或 MIME 不一致：bad.jpg";
    // The field has to hold bare base64, since the MIME type travels in a member of its own. A
    // data URL prefix is reported as a format error, as is an empty string, and not as a JPEG
    // mismatch.
    QTest::newRow("data prefix") << "p" << QStringLiteral("data:image/jpeg;base64,") + jpeg << "image/jpeg"
                                 << "image|图片 Base64 格式无效：bad.jpg";
    QTest::newRow("empty data") << "p"
                                << ""
                                << "image/jpeg"
                                << "image|图片 Base64 格式无效：bad.jpg";
    // The image is valid here, so the blank prompt is the sole reason for the refusal, and the
    // category changes from image to schema.
    QTest::newRow("blank prompt") << " \n " << jpeg << "image/jpeg"
                                  << "schema|Gemini 多模态提示词为空。";
}

void TestGeminiPayloads::refuses_bad_blocks() {
    QFETCH(QString, prompt);
    QFETCH(QString, data);
    QFETCH(QString, mime);
    QFETCH(QString, error);
    QCOMPARE(failure_of([&] { GeminiAnalysisProvider::_multimodal_input_blocks(prompt, {with_data(data, mime)}); }),
             error);
}

void TestGeminiPayloads::prepares_images_when_none_are_given() {
    // The directory and the picture in it are deleted when this object goes out of scope, so it
    // must outlive the build call, which reads the picture from disk.
    QTemporaryDir dir;
    QImage image(50, 40, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "PNG").write(image);
    const QString path = test::write_file(dir.filePath(QStringLiteral("红包.png")), bytes);
    Fixture f;
    AnalysisRequestFields fields = fields_for(MODULE_SELLING_POINTS);
    fields.image_paths = {path};
    // Without a list of images the provider prepares those named in the request itself. The result
    // is one text block and one image block, and the prompt lists the picture under its original
    // .png name although the image is sent as JPEG.
    const Json body = f.provider.build_payload(AnalysisRequest(fields));
    QCOMPARE(body["input"].size(), size_t(2));
    QVERIFY(prompt_of(body).contains(QStringLiteral("图片清单：图片 1=红包.png。")));
    QCOMPARE(f.provider.last_image_diagnostics().size(), size_t(1));
    // Without images the prompt says so and the input is plain text.
    const Json plain = f.provider.build_payload(AnalysisRequest(fields_for(MODULE_BRAND)));
    QVERIFY(plain["input"].is_string());
    QVERIFY(prompt_of(plain).contains(QStringLiteral("图片清单：无图片。")));
}

void TestGeminiPayloads::size_limit_single_and_research() {
    // Two images of 7.2 MB each: within the 14 MiB total, but about 19.2 MB once in base64.
    const std::vector<PreparedGeminiImage> images = {fake_image(1, 7'200'000), fake_image(2, 7'200'000)};
    Fixture f;
    const AnalysisRequest request(fields_for(MODULE_BRAND));
    const QString message = QStringLiteral("image|图片与文字总大小超过 Gemini 内联请求限制，请减少图片或尺寸。");
    QCOMPARE(failure_of([&] { f.provider.build_payload(request, images); }), message);
    QCOMPARE(failure_of([&] { f.provider.build_multimodal_research_payload(request, images, {}); }), message);
    // One of the two images is about 9.6 MB in base64 and passes, so the refusals above come from
    // the sum and not from a single image.
    QCOMPARE(failure_of([&] { f.provider.build_payload(request, std::vector{images[0]}); }), QString());
    QCOMPARE(f.transport->calls, 0);
}

void TestGeminiPayloads::size_limit_structure_boundary() {
    Fixture f;
    const AnalysisRequest request(fields_for(MODULE_BRAND));
    MultimodalResearchBundle research;
    research.image_count = 1;
    research.filenames = {QStringLiteral("a.jpg")};
    // A blank text would be refused as empty research, so the smallest body that can be measured
    // contains one letter.
    research.research_text = QStringLiteral("a");
    // The size is taken from compact JSON in UTF-8, the form in which the limit is counted. Other
    // spacing would shift the boundary.
    const qint64 base =
        to_json_text(f.provider.build_multimodal_structure_payload(request, research, {}), JsonWriteStyle::compact())
            .size();
    // Exactly at the limit is sent; one byte more is refused.
    research.research_text = QString(int(1 + MAX_INLINE_REQUEST_BYTES - base), u'a');
    const Json at_limit = f.provider.build_multimodal_structure_payload(request, research, {});
    QCOMPARE(qint64(to_json_text(at_limit, JsonWriteStyle::compact()).size()), MAX_INLINE_REQUEST_BYTES);
    research.research_text += u'a';
    // The message blames the research text and not the images, because this stage sends no
    // pictures and the text is the part that can grow.
    QCOMPARE(failure_of([&] { f.provider.build_multimodal_structure_payload(request, research, {}); }),
             QStringLiteral("schema|图片研究文字过长，无法整理结构化报告。"));
}

// Rows for the trend module come with valid research or an image, so the module itself must be the
// reason for the refusal. The other rows use a suitable module and take away one input.
void TestGeminiPayloads::stage_refusals_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("module");
    QTest::addColumn<QString>("error");
    QTest::newRow("research for trend") << "research" << MODULE_TREND << "schema|当前模块不支持图片研究流水线。";
    QTest::newRow("research without image")
        << "research_empty" << MODULE_BRAND << "image|图片研究阶段至少需要一张图片。";
    QTest::newRow("structure for trend") << "structure" << MODULE_TREND << "schema|当前模块不支持图片结构化流水线。";
    QTest::newRow("blank research") << "structure_blank" << MODULE_BRAND << "schema|图片研究结果为空，无法整理报告。";
    QTest::newRow("no images counted") << "structure_zero" << MODULE_SELLING_POINTS
                                       << "schema|图片研究结果为空，无法整理报告。";
}

void TestGeminiPayloads::stage_refusals() {
    QFETCH(QString, route);
    QFETCH(QString, module);
    QFETCH(QString, error);
    Fixture f;
    const AnalysisRequest request(fields_for(module));
    MultimodalResearchBundle research;
    research.research_text = route == u"structure_blank" ? QStringLiteral(" \n") : QStringLiteral("研究");
    // Text and count are checked independently: one row has blank text with one image, another has
    // text with a count of zero, and both give the same message.
    research.image_count = route == u"structure_zero" ? 0 : 1;
    const QString failure = failure_of([&] {
        // The prefix covers "research" and "research_empty", which differ in whether an image is
        // passed. Route names that begin with "structure" take the other branch.
        if (route.startsWith(u"research"))
            f.provider.build_multimodal_research_payload(
                request, route == u"research" ? std::vector{fake_image(1)} : std::vector<PreparedGeminiImage>{}, {});
        else
            f.provider.build_multimodal_structure_payload(request, research, {});
    });
    QCOMPARE(failure, error);
}

void TestGeminiPayloads::golden_prompts() {
    Fixture f;
    // The trend request is used twice, for the single prompt here and for the structure prompt at
    // the end. Changing a field therefore alters two stored texts.
    AnalysisRequestFields trend = fields_for(MODULE_TREND);
    trend.analysis_mode = TREND_ANALYSIS_FORECAST;
    trend.target_season = QStringLiteral("2027春夏");
    trend.selected_dimensions = {TREND_DIMENSION_SHAPE, TREND_DIMENSION_MATERIAL};
    trend.use_google_search = true;
    trend.focus = QStringLiteral("通勤托特");
    check_golden(QStringLiteral("single_trend"),
                 prompt_of(f.provider.build_payload(AnalysisRequest(trend), std::vector{fake_image(1)})));

    const AnalysisRequest brand(fields_for(MODULE_BRAND));
    check_golden(QStringLiteral("image_research_brand"),
                 prompt_of(f.provider.build_multimodal_research_payload(brand, {fake_image(1), fake_image(2)}, {})));

    MultimodalResearchBundle research;
    research.research_text = QStringLiteral("款式可见特征：软皮托特。");
    research.image_count = 2;
    research.filenames = {QStringLiteral("a.jpg"), QStringLiteral("b.png")};
    check_golden(QStringLiteral("image_structure_selling_points"),
                 prompt_of(f.provider.build_multimodal_structure_payload(
                     AnalysisRequest(fields_for(MODULE_SELLING_POINTS)), research, {})));

    const AnalysisRequest plain_trend(fields_for(MODULE_TREND));
    check_golden(QStringLiteral("trend_research"), prompt_of(f.provider.build_trend_research_payload(plain_trend, {})));

    // The research text contains one link in lower case and one with an upper-case scheme inside
    // full-width brackets, so the stored prompt also records how links are replaced. The range 0
    // to 8 matches the eight characters of the cited text.
    ResearchBundle bundle;
    bundle.research_text = QStringLiteral("托特包回暖，见 https://example.com/a?b=1 与（HTTP://x.cn/y）。");
    bundle.sources = {{QStringLiteral("S01"), QStringLiteral("秋冬包袋报告"), QStringLiteral("example.com"),
                       QStringLiteral("https://example.com/a"), QStringLiteral("托特包搜索量上升"), 0, 8}};
    check_golden(QStringLiteral("trend_structure"),
                 prompt_of(f.provider.build_trend_structure_payload(AnalysisRequest(trend), bundle, {})));
}

// The single prompt names the chosen dimensions by their keys, while the two trend stages use the
// Chinese labels. Without a choice the single prompt says 默认, and the stages fall back to the
// label of the shape dimension.
void TestGeminiPayloads::dimensions_keys_and_labels() {
    Fixture f;
    AnalysisRequestFields fields = fields_for(MODULE_TREND);
    fields.selected_dimensions = {TREND_DIMENSION_SHAPE, TREND_DIMENSION_MATERIAL};
    const AnalysisRequest chosen(fields);
    // The empty vector is passed on purpose of type: it selects the call with given images,
    // whereas leaving it out would make the provider prepare images itself.
    QVERIFY(prompt_of(f.provider.build_payload(chosen, std::vector<PreparedGeminiImage>{}))
                .contains(QStringLiteral("；选择维度：shape、material；")));
    QVERIFY(prompt_of(f.provider.build_trend_research_payload(chosen, {}))
                .contains(QStringLiteral("本次只研究“包型款式、皮料材质”。")));
    QVERIFY(prompt_of(f.provider.build_trend_structure_payload(chosen, {}, {}))
                .contains(QStringLiteral("；维度=包型款式、皮料材质；")));

    const AnalysisRequest none(fields_for(MODULE_TREND));
    QVERIFY(prompt_of(f.provider.build_payload(none, std::vector<PreparedGeminiImage>{}))
                .contains(QStringLiteral("；选择维度：默认；")));
    QVERIFY(prompt_of(f.provider.build_trend_research_payload(none, {}))
                .contains(QStringLiteral("本次只研究“包型款式”。")));
    QVERIFY(prompt_of(f.provider.build_trend_structure_payload(none, {}, {}))
                .contains(QStringLiteral("；维度=包型款式；")));
}

void TestGeminiPayloads::period_line_data() {
    QTest::addColumn<QString>("date_range");
    QTest::addColumn<QString>("time_range");
    QTest::addColumn<QString>("research");
    QTest::addColumn<QString>("structure");
    QTest::newRow("three months") << "近3个月"
                                  << ""
                                  << "研究范围：最近3个月女士包袋市场"
                                  << "用户条件：市场分析；近3个月；";
    // The default is written with spaces, "近 3 个月". The research line drops the leading 近 and the
    // space after it and puts 最近 in front, which gives "最近3 个月" with the inner space kept. The
    // structure line uses the text unchanged.
    QTest::newRow("default") << ""
                             << ""
                             << "研究范围：最近3 个月女士包袋市场"
                             << "用户条件：市场分析；近 3 个月；";
    // With an empty date range the text input time_range supplies the period, and the default is
    // not used.
    QTest::newRow("text input") << ""
                                << "近12个月"
                                << "研究范围：最近12个月女士包袋市场"
                                << "用户条件：市场分析；近12个月；";
}

void TestGeminiPayloads::period_line() {
    QFETCH(QString, date_range);
    QFETCH(QString, time_range);
    QFETCH(QString, research);
    QFETCH(QString, structure);
    Fixture f;
    AnalysisRequestFields fields = fields_for(MODULE_TREND);
    fields.date_range = date_range;
    fields.analysis_mode = TREND_ANALYSIS_FORECAST;
    // The entry is added only when the row has a value, so the other rows test a request in which
    // it is absent and not one in which it is empty.
    if (!time_range.isEmpty()) fields.text_inputs.push_back({QStringLiteral("time_range"), time_range});
    const AnalysisRequest request(fields);
    QVERIFY(prompt_of(f.provider.build_trend_research_payload(request, {})).contains(research));
    QVERIFY(prompt_of(f.provider.build_trend_structure_payload(request, {}, {})).contains(structure));
}

void TestGeminiPayloads::without_urls_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "见 https://a.cn/x?y=1 说明"
                           << "见 [来源链接] 说明";
    QTest::newRow("upper case") << "HTTP://A.CN/x"
                                << "[来源链接]";
    // A link ends before a closing square, round or angle bracket, so Markdown and autolink
    // punctuation survives and each of the three links is replaced separately.
    QTest::newRow("brackets end it") << "[https://a.cn/x](http://b.cn)<https://c.cn>"
                                     << "[[来源链接]]([来源链接])<[来源链接]>";
    // Only http and https links are replaced. The structure stage may thus still see other schemes
    // in the research text.
    QTest::newRow("other schemes stay") << "ftp://a.cn mailto:x@y.cn"
                                        << "ftp://a.cn mailto:x@y.cn";
}

void TestGeminiPayloads::without_urls() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(GeminiAnalysisProvider::_without_urls(input), expected);
}

void TestGeminiPayloads::source_lines() {
    Fixture f;
    const AnalysisRequest request(fields_for(MODULE_TREND));
    ResearchBundle bundle;
    bundle.research_text = QStringLiteral("研究");
    // The first source has a link as its title and no quoted text, so the title is masked and a
    // fixed phrase fills the gap. The second has a link inside the quotation, which shows that
    // both parts are cleaned.
    bundle.sources = {
        {QStringLiteral("S01"), QStringLiteral("https://news.example.com/bags"), {}, {}, {}, 0, 0},
        {QStringLiteral("S02"), QStringLiteral("报告"), {}, {}, QStringLiteral("引用 http://x.cn/1"), 0, 0}};
    const QString prompt = prompt_of(f.provider.build_trend_structure_payload(request, bundle, {}));
    QVERIFY(prompt.contains(QStringLiteral("\nS01：[来源链接]｜未返回可截取引用文本\nS02：报告｜引用 [来源链接]\n")));
    const QString empty = prompt_of(f.provider.build_trend_structure_payload(request, ResearchBundle{}, {}));
    QVERIFY(
        empty.contains(QStringLiteral("阶段A真实来源摘要：\n无可展示来源；所有趋势的 source_ids 必须为空数组。\n")));
    // With no sources the prompt must not mention an id such as S01 anywhere, not even as an
    // example, since it tells the model to leave source_ids empty.
    QVERIFY(!empty.contains(u'S' + QStringLiteral("01")));
}

// Unlike the guiless variant, this macro creates a GUI application when Qt Gui is linked, and this
// program draws and encodes a picture.
QTEST_MAIN(TestGeminiPayloads)
#include "tst_ai_gemini_payloads.moc"
