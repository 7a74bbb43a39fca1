/*
 * Exercises reading PPT projects from JSON, trimming and splitting slides, editing the slide list
 * and fingerprinting a project. The reading tests mostly start from one valid project map, change
 * it by a merge patch or by replacing the second slide's image slots, and hand it to from_mapping;
 * refusals are compared by their message text. The slide tests build PptSlide values in code and
 * pass them to normalize_slides. Each test makes its own project, so the order in which they run
 * does not matter.
 */
#include <functional>

#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "ai/ppt/ai_ppt_models.h"
#include "ppt_test_support.h"

using namespace qimu;
using qimu::test::ppt_error_of;

namespace {

// A valid project map; each test row edits it through a small JSON patch.
Json base_project() {
    // Later tests rely on the ids s1, s2 and k1. The second slide has no title or layout, so
    // reading it also goes through the defaults.
    return Json::parse(R"({
      "schema_version": 1,
      "project_id": "project0001",
      "slides": [
        {"slide_id": "s1", "layout_type": "cover", "title": "封面"},
        {"slide_id": "s2", "image_slots": [{"slot_id": "k1"}]}
      ]
    })");
}

// A merge patch joins objects key by key but replaces arrays whole, so a patch with "slides"
// discards both base slides. A null in the patch removes the key instead of storing null.
Json patched(const char* patch) {
    Json project = base_project();
    project.merge_patch(Json::parse(patch));
    return project;
}

// The single slot always lands on the second slide, which is why the expected slot errors speak of
// page 2.
Json with_slot(Json slot) {
    Json project = base_project();
    project["slides"][1]["image_slots"] = Json::array({std::move(slot)});
    return project;
}

// The title is 30 characters long, ten numerals three times over: exactly the cover limit and six
// above the limit of 24 for title_content.
PptSlide slide_with_bullets(int count, const QString& layout = QStringLiteral("title_content")) {
    PptSlide slide;
    slide.layout_type = layout;
    slide.title = QStringLiteral("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
    for (int i = 1; i <= count; ++i) slide.bullets.append(QStringLiteral("要点 %1").arg(i));
    return slide;
}

QStringList ids(const PptProject& project) {
    QStringList list;
    for (const PptSlide& slide : project.slides) list.append(slide.slide_id);
    return list;
}

}  // namespace

class TestAiPptModels : public QObject {
    Q_OBJECT

private slots:
    void reading_failures_data();
    void reading_failures();
    void reading_rules();
    void slot_reading();
    void attachment_path_with_backslashes_passes();
    void slot_paths_in_the_map();
    void text_lists();
    void code_points_are_never_split();
    void normalize_splits_dense_slides();
    void normalize_limits_and_defaults();
    void editing_operations();
    void unknown_slide_changes_nothing();
    void fingerprint_golden();
};

void TestAiPptModels::reading_failures_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("message");
    // The map travels as JSON text, so the data column holds a plain QByteArray and the test
    // parses it again.
    const auto row = [](const char* name, const Json& json, const char* message) {
        QTest::newRow(name) << QByteArray::fromStdString(json.dump()) << QString::fromUtf8(message);
    };
    // A missing version is reported as 0, just as if the map had said so.
    Json no_version = base_project();
    no_version.erase("schema_version");
    row("no version", no_version, "不支持的 AI PPT 项目版本：0");
    row("version 2", patched(R"({"schema_version": 2})"), "不支持的 AI PPT 项目版本：2");
    row("version word", patched(R"({"schema_version": "one"})"), "不支持的 AI PPT 项目版本：one");
    // 41 is the first value above the range. Zero is not listed among the failures because it is
    // read as the default of 10, see reading_rules.
    row("target 41", patched(R"({"target_slide_count": 41})"), "预计页数必须在 1 到 40 之间。");
    row("target -2", patched(R"({"target_slide_count": -2})"), "预计页数必须在 1 到 40 之间。");
    row("target word", patched(R"({"target_slide_count": "ten"})"), "target_slide_count 必须是数字。");
    // This id has 7 characters, while the 11 of the base project pass. The next two rows hold a
    // dot and a slash instead and must give the same message.
    row("id of 7", patched(R"({"project_id": "abcdefg"})"), "项目 ID 无效。");
    row("id with dot", patched(R"({"project_id": "abcdefgh.json"})"), "项目 ID 无效。");
    row("id with slash", patched(R"({"project_id": "abcd/efgh"})"), "项目 ID 无效。");
    row("provider", patched(R"({"provider": "openai"})"), "Provider 无效。");
    row("model tier", patched(R"({"model_tier": "max"})"), "模型档位无效。");
    row("aspect ratio", patched(R"({"aspect_ratio": "4:3"})"), "第一阶段仅支持 16:9。");
    row("theme", patched(R"({"theme_id": "neon"})"), "视觉模板无效。");
    row("slides not array", patched(R"({"slides": "x"})"), "slides 必须是数组。");
    row("layout", patched(R"({"slides": [{"layout_type": "poster"}]})"), "不支持的幻灯片版式：poster");
    row("slots not array", patched(R"({"slides": [{"image_slots": 5}]})"), "image_slots 必须是数组。");
    row("duplicate slide ids", patched(R"({"slides": [{"slide_id": "a"}, {"slide_id": "a"}]})"),
        "幻灯片 ID 重复或为空。");
    row("source url", with_slot(Json::parse(R"({"source_type": "url"})")), "图片来源类型无效。");
    // Both values are wrong here; the crop message is expected, which fixes the order of the two
    // checks.
    row("crop before source", with_slot(Json::parse(R"({"source_type": "url", "crop_mode": "zoom"})")),
        "图片裁切模式无效。");
    row("slot width word", with_slot(Json::parse(R"({"width": "wide"})")), "width 必须是数字。");
    // The length of the hash is checked when the whole project is read, where the page number is
    // known. slot_reading shows that a slot read on its own accepts a short one.
    row("sha256 short", with_slot(Json::parse(R"({"sha256": "abc"})")), "第 2 页图片 SHA-256 无效。");
    // An attachment must sit directly in the attachments folder of its own project. This row and
    // the next four each break one part of that: depth, a parent step, the project id, a leading
    // slash, and letter case.
    row("attachment sub-folder",
        with_slot(Json::parse(R"({"project_attachment_path": "project0001/attachments/sub/a.png"})")),
        "第 2 页图片附件路径不安全。");
    row("attachment dot-dot",
        with_slot(Json::parse(R"({"project_attachment_path": "project0001/attachments/../a.png"})")),
        "第 2 页图片附件路径不安全。");
    row("attachment of another project",
        with_slot(Json::parse(R"({"project_attachment_path": "otherproject/attachments/a.png"})")),
        "第 2 页图片附件路径不安全。");
    row("attachment absolute",
        with_slot(Json::parse(R"({"project_attachment_path": "/project0001/attachments/a.png"})")),
        "第 2 页图片附件路径不安全。");
    row("attachment other case",
        with_slot(Json::parse(R"({"project_attachment_path": "PROJECT0001/attachments/a.png"})")),
        "第 2 页图片附件路径不安全。");
}

void TestAiPptModels::reading_failures() {
    QFETCH(QByteArray, json);
    QFETCH(QString, message);
    // Parsing stays outside the guarded call, so broken test data cannot pass for a refusal by
    // from_mapping.
    const Json mapping = Json::parse(json.toStdString());
    QCOMPARE(ppt_error_of([&] { PptProject::from_mapping(mapping); }), message);
}

void TestAiPptModels::reading_rules() {
    PptProject project = PptProject::from_mapping(patched(R"({
        "title": "\u3000 秋冬\u0000提案 \n", "purpose": 0, "audience": false, "source_outline": null,
        "provider": "", "theme_id": "", "created_at": "", "target_slide_count": "12"})"));
    QCOMPARE(project.title, QStringLiteral("秋冬提案"));
    // The number 0 and false count as no text, although other whole numbers such as 2027 further
    // down are kept as digits.
    QVERIFY(project.purpose.isEmpty() && project.audience.isEmpty() && project.source_outline.isEmpty());
    QCOMPARE(project.provider, QStringLiteral("local-mock"));
    QCOMPARE(project.theme_id, QStringLiteral("fashion_luxe"));
    QCOMPARE(project.model_tier, QStringLiteral("fast"));
    QCOMPARE(project.target_slide_count, 12);
    // The stamp is the current time, so only its UTC suffix can be compared.
    QVERIFY(project.created_at.endsWith(QStringLiteral("+00:00")));
    QCOMPARE(project.generation_status, QStringLiteral("draft"));
    QCOMPARE(project.slides.at(1).order, 1);  // rewritten to the position

    for (const char* target : {R"({"target_slide_count": 0})", R"({"target_slide_count": null})"}) {
        QCOMPARE(PptProject::from_mapping(patched(target)).target_slide_count, 10);
    }
    Json absent = base_project();
    QCOMPARE(PptProject::from_mapping(absent).target_slide_count, 10);
    // A fraction is cut off and not rounded, so 7.9 gives 7, and true counts as the number 1.
    QCOMPARE(PptProject::from_mapping(patched(R"({"target_slide_count": 7.9})")).target_slide_count, 7);
    QCOMPARE(PptProject::from_mapping(patched(R"({"target_slide_count": true})")).target_slide_count, 1);
    // A whole number in a text field reads as its decimal text.
    QCOMPARE(PptProject::from_mapping(patched(R"({"title": 2027})")).title, QStringLiteral("2027"));
}

void TestAiPptModels::slot_reading() {
    // Names are matched without regard to case, and the short forms "local" and "placeholder" are
    // stored under their full names.
    const ImageSlot local = ImageSlot::from_mapping(Json::parse(R"({"source_type": "Local", "crop_mode": "COVER"})"));
    QCOMPARE(local.source_type, QStringLiteral("local_file"));
    QCOMPARE(local.crop_mode, QStringLiteral("cover"));
    QCOMPARE(ImageSlot::from_mapping(Json::parse(R"({"source_type": "placeholder"})")).source_type,
             QStringLiteral("generated_placeholder"));

    // An empty map is valid: the slot gets a generated id of 32 characters and a focal point in
    // the middle.
    const ImageSlot defaults = ImageSlot::from_mapping(Json::object());
    QCOMPARE(defaults.slot_id.size(), 32);
    QCOMPARE(defaults.purpose, QStringLiteral("配图"));
    QCOMPARE(defaults.focal_x, 0.5);
    QCOMPARE(defaults.recommendation_score, 0.0);

    const ImageSlot numbers = ImageSlot::from_mapping(Json::parse(
        R"({"focal_x": null, "focal_y": 1.7, "width": -5, "height": "480", "recommendation_score": "0.25",
            "sha256": "ABCDEF", "user_selected": "yes"})"));
    // An explicit null gives 0.0, unlike an absent key, which gives 0.5. Values out of range are
    // pulled in rather than refused: 1.7 becomes 1.0 and a width of -5 becomes 0.
    QCOMPARE(numbers.focal_x, 0.0);
    QCOMPARE(numbers.focal_y, 1.0);
    QCOMPARE(numbers.width, 0);
    QCOMPARE(numbers.height, 480);
    QCOMPARE(numbers.recommendation_score, 0.25);
    QCOMPARE(numbers.sha256, QStringLiteral("abcdef"));
    QVERIFY(numbers.user_selected);

    // Missing when the key is absent: exactly when no path is given.
    QVERIFY(ImageSlot::from_mapping(Json::object()).missing);
    QVERIFY(!ImageSlot::from_mapping(Json::parse(R"({"source_path": "/a.png"})")).missing);
    QVERIFY(!ImageSlot::from_mapping(Json::parse(R"({"project_attachment_path": "p/attachments/a.png"})")).missing);
    // A stored flag wins over the rule above: this slot has no path and still reads as not
    // missing.
    QVERIFY(!ImageSlot::from_mapping(Json::parse(R"({"missing": false})")).missing);
}

void TestAiPptModels::attachment_path_with_backslashes_passes() {
    // Inside the raw string each double backslash is a JSON escape for one backslash. Reading
    // turns them into slashes before the path is checked, so the stored path has the one accepted
    // form.
    const PptProject project = PptProject::from_mapping(
        with_slot(Json::parse(R"({"project_attachment_path": "project0001\\attachments\\a.png"})")));
    QCOMPARE(project.slides.at(1).image_slots.at(0).project_attachment_path,
             QStringLiteral("project0001/attachments/a.png"));
}

void TestAiPptModels::slot_paths_in_the_map() {
    ImageSlot slot;
    slot.source_path = QStringLiteral("/pictures/a.png");
    QVERIFY(slot.to_dict().contains("source_path"));
    // Once a slot has an attachment path, the map leaves out source_path, so the saved project no
    // longer names the place the picture came from.
    slot.project_attachment_path = QStringLiteral("project0001/attachments/a.png");
    const Json both = slot.to_dict();
    QVERIFY(!both.contains("source_path"));
    // These look at the JSON type, not the value: a whole number such as 0.0 must still be stored
    // as a float, and pixel sizes as integers.
    QVERIFY(both["focal_x"].is_number_float());
    QVERIFY(both["recommendation_score"].is_number_float());
    QVERIFY(both["width"].is_number_integer());
}

void TestAiPptModels::text_lists() {
    QCOMPARE(PptSlide::from_mapping(Json::parse(R"({"bullets": "只有一条"})")).bullets,
             QStringList{QStringLiteral("只有一条")});
    QVERIFY(PptSlide::from_mapping(Json::parse(R"({"bullets": null})")).bullets.isEmpty());
    // The cut to 50 comes before blanks are dropped. Items 10, 20, 30, 40 and 50 are blank, which
    // leaves 45 ending in b49; dropping blanks first would have left 54 and kept 50 of them.
    Json sixty = Json::array();
    for (int i = 1; i <= 60; ++i) sixty.push_back(i % 10 == 0 ? std::string("  ") : "b" + std::to_string(i));
    const QStringList bullets = PptSlide::from_mapping(Json{{"bullets", sixty}}).bullets;
    QCOMPARE(bullets.size(), 45);  // the first 50, less the five blank ones among them
    QCOMPARE(bullets.last(), QStringLiteral("b49"));
}

void TestAiPptModels::code_points_are_never_split() {
    const QString emoji = QStringLiteral("😀");
    Json mapping = base_project();
    // The limit of 300 counts code points, while QString counts UTF-16 units. The emoji takes two
    // units, so 299 letters and the emoji are 301 units but still fit. After 300 letters it is
    // dropped whole, not cut into half a surrogate pair.
    mapping["title"] = to_std(QString(299, u'a') + emoji + QStringLiteral("b"));
    QCOMPARE(PptProject::from_mapping(mapping).title, QString(299, u'a') + emoji);
    mapping["title"] = to_std(QString(300, u'a') + emoji);
    QCOMPARE(PptProject::from_mapping(mapping).title, QString(300, u'a'));

    PptSlide slide;
    // 26 code points are cut to 24: the emoji is the last one kept, although the result is 25
    // units long.
    slide.title = QString(23, u'x') + emoji + QStringLiteral("yz");
    QCOMPARE(normalize_slides({slide}).at(0).title, QString(23, u'x') + emoji);
}

void TestAiPptModels::normalize_splits_dense_slides() {
    PptSlide dense = slide_with_bullets(12);
    dense.user_modified = true;
    // The blank makes 13 bullets, but it is dropped before the split, so twelve remain and divide
    // into 5, 5 and 2.
    dense.bullets.insert(3, QStringLiteral("   "));
    // 45 characters, five above the bullet limit, so the first slide must show it cut to 40.
    dense.bullets[0] = QString(45, u'长');
    ImageSlot slot;
    dense.image_slots = {slot};
    const QList<PptSlide> input = {dense};
    const QList<PptSlide> slides = normalize_slides(input);

    QCOMPARE(slides.size(), 3);
    QCOMPARE(input.at(0).bullets.size(), 13);  // the input is not changed
    QCOMPARE(slides.at(0).bullets.size(), 5);
    QCOMPARE(slides.at(1).bullets.size(), 5);
    QCOMPARE(slides.at(2).bullets.size(), 2);
    QCOMPARE(slides.at(0).bullets.at(0), QString(40, u'长'));
    QCOMPARE(slides.at(0).title.size(), 24);
    QCOMPARE(slides.at(0).slide_id, dense.slide_id);
    QVERIFY(slides.at(0).user_modified);
    for (int i = 1; i < 3; ++i) {
        // A continuation takes only 20 characters of the title because the suffix adds three: 23
        // in all, within the limit of 24.
        QCOMPARE(slides.at(i).title, slides.at(0).title.left(20) + QStringLiteral("（续）"));
        // Only the first part keeps the identity of the source slide and its user_modified mark.
        // The continuations get ids of their own but share the same image slot id.
        QVERIFY(slides.at(i).slide_id != dense.slide_id);
        QVERIFY(!slides.at(i).user_modified);
        QCOMPARE(slides.at(i).image_slots.at(0).slot_id, slot.slot_id);
        QCOMPARE(slides.at(i).order, i);
    }
    QVERIFY(slides.at(1).slide_id != slides.at(2).slide_id);
    QCOMPARE(slides.at(2).bullets, (QStringList{QStringLiteral("要点 11"), QStringLiteral("要点 12")}));
}

void TestAiPptModels::normalize_limits_and_defaults() {
    // An empty deck is not left empty: one cover slide with a default title takes its place.
    const QList<PptSlide> none = normalize_slides({});
    QCOMPARE(none.size(), 1);
    QCOMPARE(none.at(0).layout_type, QStringLiteral("cover"));
    QCOMPARE(none.at(0).title, QStringLiteral("未命名演示文稿"));

    QList<PptSlide> ten;
    for (int i = 0; i < 10; ++i) ten.append(slide_with_bullets(2));
    // The three results fit a cap of the target plus 5 that is never below one: 1 gives 6, 0 gives
    // 5, and -100 would give -95 and so becomes 1.
    QCOMPARE(normalize_slides(ten, 1).size(), 6);
    QCOMPARE(normalize_slides(ten, 0).size(), 5);
    QCOMPARE(normalize_slides(ten, -100).size(), 1);

    const PptSlide cover = slide_with_bullets(0, QStringLiteral("cover"));
    QCOMPARE(normalize_slides({cover}).at(0).title.size(), 30);
    QCOMPARE(normalize_slides({slide_with_bullets(0)}).at(0).title.size(), 24);
}

void TestAiPptModels::editing_operations() {
    PptProject project = PptProject::from_mapping(base_project());
    // An old fixed time makes the change visible at once, without waiting for the clock to move
    // on.
    project.updated_at = QStringLiteral("2000-01-01T00:00:00+00:00");

    // Positions out of range are clamped, so -3 inserts at the front and 99 at the end. The id is
    // copied straight away because the next insertion may move the slides in memory.
    const QString front = project.add_slide(std::nullopt, -3).slide_id;
    QCOMPARE(ids(project).first(), front);
    QCOMPARE(project.slides.first().title, QStringLiteral("新幻灯片"));
    QVERIFY(project.slides.first().user_modified);
    QVERIFY(project.updated_at != QStringLiteral("2000-01-01T00:00:00+00:00"));
    const QString back = project.add_slide(std::nullopt, 99).slide_id;
    QCOMPARE(ids(project).last(), back);

    project.move_slide(front, 99);
    QCOMPARE(ids(project), (QStringList{QStringLiteral("s1"), QStringLiteral("s2"), back, front}));
    for (int i = 0; i < project.slides.size(); ++i) QCOMPARE(project.slides.at(i).order, i);

    const PptSlide& copy = project.duplicate_slide(QStringLiteral("s2"));
    // The copy goes directly behind its source: s2 stands at 1, so the copy is at 2. It has its
    // own slide id but keeps the slot id k1.
    QCOMPARE(project.slide_index(copy.slide_id), 2);
    QVERIFY(copy.user_modified);
    QCOMPARE(copy.image_slots.at(0).slot_id, QStringLiteral("k1"));

    QCOMPARE(project.delete_slide(QStringLiteral("s1")).slide_id, QStringLiteral("s1"));
    QCOMPARE(project.slides.first().slide_id, QStringLiteral("s2"));
    QCOMPARE(project.slides.first().order, 0);
}

void TestAiPptModels::unknown_slide_changes_nothing() {
    PptProject project = PptProject::from_mapping(base_project());
    project.updated_at = QStringLiteral("2000-01-01T00:00:00+00:00");
    const Json before = project.to_dict();
    // The three lambdas have different types; std::function gives them a common one, and the list
    // type is spelled out because it cannot be deduced from the braces. Each call must refuse the
    // id and leave the map as it was.
    for (const std::function<void()>& action :
         std::initializer_list<std::function<void()>>{[&] { project.duplicate_slide(QStringLiteral("nope")); },
                                                      [&] { project.delete_slide(QStringLiteral("nope")); },
                                                      [&] { project.move_slide(QStringLiteral("nope"), 0); }}) {
        QCOMPARE(ppt_error_of(action), QStringLiteral("幻灯片不存在。"));
    }
    QCOMPARE(project.to_dict(), before);
}

void TestAiPptModels::fingerprint_golden() {
    // Digests computed once with Python's json.dumps(sort_keys=True, separators=(",", ":"),
    // ensure_ascii=False) and hashlib.sha256.
    PptProject project;
    // Quote, backslash, tab and a control character are the places where JSON writers differ. The
    // escapes must match Python's byte for byte, or the digest changes.
    project.title = QStringLiteral("手袋 \"经典\" 系列\\2027\t春夏") + QChar(0x0001);
    project.purpose = QStringLiteral("趋势提案 — 买手");
    project.audience = QStringLiteral("设计团队 😀");
    project.source_outline = QStringLiteral("第一行\n第二行\r\n第三行");
    project.model_tier = QStringLiteral("deep");
    project.theme_id = QStringLiteral("dark_tech");
    QCOMPARE(project_fingerprint(project),
             QStringLiteral("97d4cea7ba0d0f055c15c1db972cb94ece182d7a017e8cb5dcd747838f2bf4b4"));
    // Slides and limitations are not part of the fingerprint, so the digest stays the same after
    // both edits; the target page count below is part of it.
    project.add_slide();
    project.limitations = {QStringLiteral("x")};
    QCOMPARE(project_fingerprint(project),
             QStringLiteral("97d4cea7ba0d0f055c15c1db972cb94ece182d7a017e8cb5dcd747838f2bf4b4"));
    project.target_slide_count = 11;
    QCOMPARE(project_fingerprint(project),
             QStringLiteral("7bb36839017f0a2ea79d7b59424fc94cd083be26df56268144d12c600e076dc9"));
    // A default project has a constant digest, so neither a generated id nor the current time can
    // enter it.
    QCOMPARE(project_fingerprint(PptProject{}),
             QStringLiteral("063060cbfecbfa17a78f82de6edc2f594655d0dbeaf21e07129e2016f0222455"));
}

QTEST_GUILESS_MAIN(TestAiPptModels)
#include "tst_ai_ppt_models.moc"
