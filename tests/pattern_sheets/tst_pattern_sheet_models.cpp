/*
 * Checks how a pattern sheet is built from JSON and written back. Literals are parsed, create or
 * from_dict cleans them into a sheet or image, and to_dict, to_file_bytes and write_json_atomic
 * carry the result out again. The table-driven tests feed one document or member per row; others
 * cover refused documents and the exact bytes of a saved file. The tests share no members, but the
 * last one installs a fault hook for atomic writes and has to take it out before the next write.
 */
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "core/atomic_file.h"
#include "pattern_sheets/pattern_sheet_models.h"
#include "test_support.h"

using namespace qimu;

namespace {

Json parse(const char* text) { return parse_json(QByteArray(text)); }

// QIMU_SHEETS_GOLDEN_DIR has to come from the build as a quoted string, since it is joined to the
// file name by literal concatenation.
QString golden_path() { return QStringLiteral(QIMU_SHEETS_GOLDEN_DIR "/sheet.json"); }

}  // namespace

// Qt Test runs each private slot as a test, in declared order. A slot whose name ends in _data
// only fills the table for the test of the same name, which then runs once per row.
class TestPatternSheetModels : public QObject {
    Q_OBJECT

private slots:
    void new_sheet_has_defaults();
    void create_ignores_identity_times_and_version();
    void rotation_data();
    void rotation();
    void image_cleaning_data();
    void image_cleaning();
    void text_cleaning_data();
    void text_cleaning();
    void lists_are_brought_into_shape();
    void schema_version_data();
    void schema_version();
    void malformed_members_data();
    void malformed_members();
    void root_must_be_object();
    void image_without_id_gets_new_one();
    void golden_file();
    void two_saves_differ_only_in_updated_at();
    void failed_write_keeps_previous_file();
};

void TestPatternSheetModels::new_sheet_has_defaults() {
    const PatternSheet sheet = PatternSheet::create();
    QCOMPARE(sheet.title, DEFAULT_PATTERN_SHEET_TITLE);
    QCOMPARE(sheet.requirements, QStringList(7, QString()));
    QCOMPARE(sheet.materials.size(), 3);
    QVERIFY(sheet.images.isEmpty());
    QCOMPARE(sheet.schema_version, 2);
    QVERIFY(sheet.deleted_at.isEmpty());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(sheet.sheet_id).hasMatch());
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"))
                 .match(sheet.created_at)
                 .hasMatch(),
             qPrintable(sheet.created_at));
    QCOMPARE(sheet.updated_at, sheet.created_at);
}

// create takes its argument as content only: id, both times and version are replaced by fresh
// ones, while text is cleaned as usual and an unknown member does no harm. Version 9 therefore
// passes here, although from_dict refuses even 3.
void TestPatternSheetModels::create_ignores_identity_times_and_version() {
    const PatternSheet sheet =
        PatternSheet::create(parse(R"({"sheet_id": "mine", "created_at": "2000-01-01T00:00:00+00:00",
        "updated_at": "2000-01-01T00:00:00+00:00", "schema_version": 9, "title": "   ", "designer": " 林 ",
        "unknown": 1, "materials": ["x", {"lining": "超纤"}]})"));
    QVERIFY(sheet.sheet_id != QStringLiteral("mine"));
    QVERIFY(!sheet.created_at.startsWith(QStringLiteral("2000")));
    QVERIFY(!sheet.updated_at.startsWith(QStringLiteral("2000")));
    QCOMPARE(sheet.schema_version, 2);
    QCOMPARE(sheet.title, DEFAULT_PATTERN_SHEET_TITLE);
    QCOMPARE(sheet.designer, QStringLiteral("林"));
    // Given through create, a non-map element becomes an empty row rather than disappearing.
    QCOMPARE(sheet.materials.size(), 2);
    QCOMPARE(sheet.materials[1].lining, QStringLiteral("超纤"));
}

// The number is truncated toward zero, brought into 0 to 359, then set to the nearest of 0, 90,
// 180 and 270, a tie going to the smaller. The distance does not wrap round: 350 is 80 from 270
// and 350 from 0, so it gives 270 and not 0.
void TestPatternSheetModels::rotation_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("350") << QByteArray("350") << 270;
    QTest::newRow("45") << QByteArray("45") << 0;
    QTest::newRow("46") << QByteArray("46") << 90;
    QTest::newRow("-90") << QByteArray("-90") << 270;
    QTest::newRow("135") << QByteArray("135") << 90;
    QTest::newRow("136") << QByteArray("136") << 180;
    QTest::newRow("225") << QByteArray("225") << 180;
    QTest::newRow("226") << QByteArray("226") << 270;
    QTest::newRow("360") << QByteArray("360") << 0;
    // 45.9 becomes 45, a tie between 0 and 90 that goes to 0; rounding to 46 would give 90.
    QTest::newRow("45.9 truncated") << QByteArray("45.9") << 0;
    QTest::newRow("-45.9 truncated") << QByteArray("-45.9") << 270;
    QTest::newRow("text") << QByteArray("\"180\"") << 180;
    QTest::newRow("garbage") << QByteArray("\"abc\"") << 0;
    // Far beyond the range of int, where a plain C++ conversion is undefined, so it has to end as
    // 0.
    QTest::newRow("huge") << QByteArray("1e300") << 0;
}

void TestPatternSheetModels::rotation() {
    QFETCH(QByteArray, value);
    QFETCH(int, expected);
    const Json doc = parse_json("{\"rotation\": " + value + "}");
    QCOMPARE(PatternSheetImage::from_dict(doc).rotation, expected);
}

// Two repairs show here. A number that is too small is raised to the least allowed, 0.005 for a
// side and 0.001 for the ratio, while a value that is not a finite number is replaced by the
// default, 0.05 for x and y and 0.4 for width. A position may be negative, so -0.3 stays.
void TestPatternSheetModels::image_cleaning_data() {
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<QString>("field");
    QTest::addColumn<double>("expected");
    QTest::newRow("width 0") << QByteArray(R"("width": 0)") << "width" << 0.005;
    QTest::newRow("height -1") << QByteArray(R"("height": -1)") << "height" << 0.005;
    QTest::newRow("aspect -2") << QByteArray(R"("aspect_ratio": -2)") << "aspect_ratio" << 0.001;
    QTest::newRow("x text") << QByteArray(R"("x": "abc")") << "x" << 0.05;
    QTest::newRow("x negative kept") << QByteArray(R"("x": -0.3)") << "x" << -0.3;
    QTest::newRow("y numeric text") << QByteArray(R"("y": " 0.25 ")") << "y" << 0.25;
    QTest::newRow("y null") << QByteArray(R"("y": null)") << "y" << 0.05;
    QTest::newRow("width inf text") << QByteArray(R"("width": "inf")") << "width" << 0.4;
    QTest::newRow("z truncated") << QByteArray(R"("z_index": -2.7)") << "z_index" << -2.0;
}

void TestPatternSheetModels::image_cleaning() {
    QFETCH(QByteArray, member);
    QFETCH(QString, field);
    QFETCH(double, expected);
    const PatternSheetImage image = PatternSheetImage::from_dict(parse_json("{" + member + "}"));
    // Reading the result through to_dict lets one test address a field by its JSON name;
    // get<double> also converts the integer z_index, so -2 compares equal to -2.0.
    const Json out = image.to_dict();
    QCOMPARE(out[to_std(field)].get<double>(), expected);
}

// Shows the text rule through title and designer: NUL characters go, blanks at both ends go,
// including the ideographic space U+3000, null and 0 become empty, and the number 12 becomes its
// text. An empty title is then replaced by the default one, while an empty designer stays empty.
void TestPatternSheetModels::text_cleaning_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("designer");
    QTest::newRow("blanks stripped") << QByteArray(R"({"designer": "  abc \u3000"})") << DEFAULT_PATTERN_SHEET_TITLE
                                     << "abc";
    QTest::newRow("NUL removed") << QByteArray(R"({"designer": "a\u0000b"})") << DEFAULT_PATTERN_SHEET_TITLE << "ab";
    QTest::newRow("null title") << QByteArray(R"({"title": null})") << DEFAULT_PATTERN_SHEET_TITLE << "";
    QTest::newRow("blank title") << QByteArray(R"({"title": " \t "})") << DEFAULT_PATTERN_SHEET_TITLE << "";
    QTest::newRow("zero is empty") << QByteArray(R"({"designer": 0})") << DEFAULT_PATTERN_SHEET_TITLE << "";
    QTest::newRow("number as text") << QByteArray(R"({"designer": 12})") << DEFAULT_PATTERN_SHEET_TITLE << "12";
    QTest::newRow("long text never cut") << QByteArray("{\"title\": \"" + QByteArray(5000, 'x') + "\"}")
                                         << QString(5000, u'x') << "";
}

void TestPatternSheetModels::text_cleaning() {
    QFETCH(QByteArray, document);
    QFETCH(QString, title);
    QFETCH(QString, designer);
    const PatternSheet sheet = PatternSheet::from_dict(parse_json(document));
    QCOMPARE(sheet.title, title);
    QCOMPARE(sheet.designer, designer);
}

// Requirements are cut or padded to seven, and a null keeps its place as an empty string.
// Materials and images lose the elements that are not objects; an empty materials list becomes
// three rows, but a list with one usable row stays at one.
void TestPatternSheetModels::lists_are_brought_into_shape() {
    PatternSheet eight = PatternSheet::from_dict(parse(R"({"requirements": ["1","2","3","4","5","6","7","8"]})"));
    QCOMPARE(eight.requirements, (QStringList{"1", "2", "3", "4", "5", "6", "7"}));
    PatternSheet two = PatternSheet::from_dict(parse(R"({"requirements": [" a ", null]})"));
    QCOMPARE(two.requirements, (QStringList{"a", "", "", "", "", "", ""}));
    PatternSheet empty = PatternSheet::from_dict(parse(R"({"materials": []})"));
    QCOMPARE(empty.materials.size(), 3);
    PatternSheet mixed = PatternSheet::from_dict(
        parse(R"({"materials": ["row", 5, {"zipper": "5#"}], "images": ["pic", 1, {"x": 0.5}]})"));
    QCOMPARE(mixed.materials.size(), 1);
    QCOMPARE(mixed.materials[0].zipper, QStringLiteral("5#"));
    QCOMPARE(mixed.images.size(), 1);
    QCOMPARE(mixed.images[0].x, 0.5);
}

// The error column is empty for documents that must load. The version is truncated before it is
// judged, so 2.9 counts as 2, and 3.5 is refused with 3 in the message.
void TestPatternSheetModels::schema_version_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing reads as 2") << QByteArray("{}") << "";
    QTest::newRow("1 reads as 2") << QByteArray(R"({"schema_version": 1})") << "";
    QTest::newRow("2.9 truncated") << QByteArray(R"({"schema_version": 2.9})") << "";
    QTest::newRow("3 refused") << QByteArray(R"({"schema_version": 3})") << QStringLiteral("暂不支持版单数据版本：3");
    QTest::newRow("3.5 refused") << QByteArray(R"({"schema_version": 3.5})")
                                 << QStringLiteral("暂不支持版单数据版本：3");
}

void TestPatternSheetModels::schema_version() {
    QFETCH(QByteArray, document);
    QFETCH(QString, error);
    try {
        PatternSheet sheet = PatternSheet::from_dict(parse_json(document));
        QVERIFY2(error.isEmpty(), "expected a refusal");
        QCOMPARE(sheet.to_dict()["schema_version"].get<int>(), 2);
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.message(), error);
        // Refusing a newer version is kind General, while malformed_members expects Corruption, so
        // a caller can tell the two apart.
        QCOMPARE(e.kind(), ErrorKind::General);
    }
}

// An absent member gets its default, but one that is present with the wrong type makes the whole
// document corrupt. Null counts as a wrong type for these members, unlike in the title or an
// image's y, where it leads to the default.
void TestPatternSheetModels::malformed_members_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("version text") << QByteArray(R"({"schema_version": "two"})");
    QTest::newRow("version null") << QByteArray(R"({"schema_version": null})");
    QTest::newRow("requirements null") << QByteArray(R"({"requirements": null})");
    QTest::newRow("materials number") << QByteArray(R"({"materials": 5})");
    QTest::newRow("images object") << QByteArray(R"({"images": {"x": 1}})");
}

void TestPatternSheetModels::malformed_members() {
    QFETCH(QByteArray, document);
    try {
        PatternSheet::from_dict(parse_json(document));
        QFAIL("a malformed document was accepted");
    } catch (const PatternSheetError& e) {
        QCOMPARE(e.kind(), ErrorKind::Corruption);
    }
}

void TestPatternSheetModels::root_must_be_object() {
    // All four are valid JSON, so the refusal has to come from from_dict and not from the parser.
    for (const char* text : {"[]", "\"x\"", "null", "3"}) {
        try {
            PatternSheet::from_dict(parse(text));
            QFAIL("non-object root accepted");
        } catch (const PatternSheetError& e) {
            QCOMPARE(e.message(), QStringLiteral("版单JSON根节点必须是对象"));
        }
    }
}

// from_dict makes up a 32-character id for an image that has none, and a new one at each read: the
// same document gives two different ids here.
void TestPatternSheetModels::image_without_id_gets_new_one() {
    const Json doc = parse(R"({"images": [{"x": 0.1}]})");
    const QString first = PatternSheet::from_dict(doc).images[0].image_id;
    const QString second = PatternSheet::from_dict(doc).images[0].image_id;
    QCOMPARE(first.size(), 32);
    QVERIFY(first != second);
}

void TestPatternSheetModels::golden_file() {
    const QByteArray golden = test::read_file(golden_path());
    QVERIFY(!golden.isEmpty());
    // Built from a document in declared order: the file must come out sorted, with Python's
    // float text and Chinese unescaped.
    const Json declared = parse(R"({
        "sheet_id": "0123456789abcdef0123456789abcdef", "title": "样板制作真皮头版单 · 春季",
        "designer": "林晓", "bag_type": "托特包", "design_no": "D-2026/01", "pattern_no": "P-7", "month": "3月",
        "open_date": "2026-03-05", "production_owner": "王", "pattern_maker": "陈", "season_series": "春夏",
        "development_goal": "通勤", "factory_estimated_cost": "¥320", "publish_date": "2026-04-01",
        "theme": "城市", "scene": "办公", "product_level": "A", "factory": "东莞一厂",
        "requirements": ["边油三遍", "车线 8 针/英寸", "", "", "", "", "内袋加拉链"],
        "materials": [{"main_leather_no": "L-01", "main_leather_color": "黑色", "lining": "超纤", "thread": "402",
                       "edge_paint": "黑", "hardware": "枪色 H-3", "zipper": "5#", "quantity": "1",
                       "material_price": "85", "position": "大身"}],
        "images": [{"image_id": "a1", "sha256": "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE",
                    "asset_path": "assets/0123456789abcdef0123456789abcdef/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.png",
                    "x": 0.05, "y": 0.00001, "width": 0.25, "height": 0.4, "aspect_ratio": 1, "z_index": 3,
                    "rotation": 100, "created_at": "2026-03-05T14:07:10+08:00"}],
        "created_at": "2026-03-05T14:07:09+08:00", "updated_at": "2026-03-05T15:00:00+08:00"})");
    // Cleaning runs on this document too: by the rule in rotation_data the rotation 100 comes out
    // as 90, and the absent schema_version is written as 2.
    PatternSheet sheet = PatternSheet::from_dict(declared);
    const QByteArray written = sheet.to_file_bytes();
    QCOMPARE(QString::fromUtf8(written), QString::fromUtf8(golden));
    QVERIFY(written.contains("\"aspect_ratio\": 1.0,"));
    QVERIFY(written.contains("\"y\": 1e-05,"));
    QVERIFY(written.endsWith("}\n") && !written.endsWith("\n\n"));
    QVERIFY(!written.contains('\r') && !written.contains("\\u"));
    // And the golden file reads back to the same bytes.
    PatternSheet again = PatternSheet::from_dict(parse_json(golden));
    QCOMPARE(again.to_file_bytes(), golden);
}

// Writes one sheet twice with only the stamp changed. Putting the first stamp back into the second
// file must reproduce the first byte for byte, so key order and number text may not vary between
// writes.
void TestPatternSheetModels::two_saves_differ_only_in_updated_at() {
    QTemporaryDir dir;
    PatternSheet sheet = PatternSheet::create(parse(R"({"title": "托特包"})"));
    const QString path = dir.filePath(QStringLiteral("s.json"));
    write_json_atomic(path, sheet.to_dict());
    const QByteArray first = test::read_file(path);
    sheet.updated_at = QStringLiteral("2099-01-01T00:00:00+00:00");
    write_json_atomic(path, sheet.to_dict());
    QByteArray second = test::read_file(path);
    QVERIFY(first != second);
    second.replace("2099-01-01T00:00:00+00:00", PatternSheet::from_dict(parse_json(first)).updated_at.toUtf8());
    QCOMPARE(second, first);
    QVERIFY(first.contains("\"title\": \"托特包\""));
}

// Fails the atomic write at each of three stages in turn. The target must keep its old bytes, and
// a target that did not exist before, b.png, must not appear.
void TestPatternSheetModels::failed_write_keeps_previous_file() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sub/s.json"));
    PatternSheet sheet = PatternSheet::create();
    write_json_atomic(path, sheet.to_dict());
    const QByteArray before = test::read_file(path);
    for (AtomicWriteStage stage : {AtomicWriteStage::Write, AtomicWriteStage::Sync, AtomicWriteStage::Rename}) {
        // A true return makes the write fail at that stage. The empty function set further down
        // takes the hook out again, which has to happen before a write that should succeed.
        set_atomic_write_fault_hook([stage](AtomicWriteStage s) { return s == stage; });
        sheet.title = QStringLiteral("改过");
        QVERIFY_THROWS_EXCEPTION(IoError, write_json_atomic(path, sheet.to_dict()));
        QVERIFY_THROWS_EXCEPTION(IoError, write_bytes_atomic(dir.filePath(QStringLiteral("sub/b.png")), "x"));
        set_atomic_write_fault_hook({});
        QCOMPARE(test::read_file(path), before);
        // Hidden files are listed too, or a leftover temporary file with a leading dot would go
        // unseen.
        const QStringList left = QDir(dir.filePath(QStringLiteral("sub"))).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(left, QStringList{QStringLiteral("s.json")});
    }
}

// Creates only a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestPatternSheetModels)
#include "tst_pattern_sheet_models.moc"
