/*
 * Checks the workflow module's input normalisers, text helpers and constant tables against fixed
 * expectations. The grade, version and progress tests are data-driven: a function with the `_data`
 * suffix fills rows of input and expected value, and its partner runs once per row, with one
 * marker value in the expected column meaning the input must be refused. The remaining tests call
 * the helpers directly or cross-check the stage, version, task and template tables against each
 * other. The tests share no members, so each can run alone.
 */
#include <QTest>

#include "core/hashing.h"
#include "test_support.h"
#include "workflow/design_workflow.h"

using namespace qimu;

// Qt Test finds the private slots through the meta-object and pairs each data slot with its test
// by name, so renaming one without the other breaks the link.
class TestWorkflowVocabulary : public QObject {
    Q_OBJECT
private slots:
    void product_grade_data();
    void product_grade();
    void project_version_data();
    void project_version();
    void progress_percent_data();
    void progress_percent();
    void canonical_json();
    void now_format();
    void sha256();
    void stage_tables_agree();
    void unknown_main_stage_shows_unassigned();
};

void TestWorkflowVocabulary::product_grade_data() {
    QTest::addColumn<QVariant>("input");
    QTest::addColumn<QVariant>("expected");  // null: stored as NULL; invalid: refused
    QTest::newRow("padded BC") << QVariant(QStringLiteral("  BC ")) << QVariant(QStringLiteral("BC"));
    QTest::newRow("SA") << QVariant(QStringLiteral("SA")) << QVariant(QStringLiteral("SA"));
    QTest::newRow("older A") << QVariant(QStringLiteral("A")) << QVariant(QStringLiteral("A"));
    // A QVariant built from a bare meta type is valid but null, which keeps "accepted, no grade"
    // distinct from the invalid QVariant() that marks a refusal. Empty, blank and absent input all
    // end there.
    QTest::newRow("empty") << QVariant(QString()) << QVariant(QMetaType::fromType<QString>());
    QTest::newRow("blank") << QVariant(QStringLiteral("  ")) << QVariant(QMetaType::fromType<QString>());
    QTest::newRow("no value") << QVariant() << QVariant(QMetaType::fromType<QString>());
    QTest::newRow("unknown letter") << QVariant(QStringLiteral("D")) << QVariant();
    // Padding is trimmed but case is not folded, so "sa" is refused while "  BC " passes.
    QTest::newRow("lower case") << QVariant(QStringLiteral("sa")) << QVariant();
}

void TestWorkflowVocabulary::product_grade() {
    QFETCH(QVariant, input);
    QFETCH(QVariant, expected);
    if (!expected.isValid()) {
        // The message is compared as well as the exception type, so rewording the text in the
        // workflow module fails this test. Any other exception type escapes the catch and also
        // fails the row.
        try {
            _product_grade(input);
            QFAIL("an unknown grade was accepted");
        } catch (const WorkflowValidationError& e) {
            QCOMPARE(e.message(), QStringLiteral("商品级别只能为 SA 或 BC。"));
        }
        // Refused rows must stop here, since the call below would throw again with nothing to
        // catch it.
        return;
    }
    const auto result = _product_grade(input);
    if (expected.isNull()) {
        QVERIFY(!result.has_value());
    } else {
        QCOMPARE(result.value(), expected.toString());
    }
}

void TestWorkflowVocabulary::project_version_data() {
    QTest::addColumn<QVariant>("input");
    // An empty string can serve as the refusal marker because no accepted version is empty. Unlike
    // a grade, a version is mandatory: empty and absent input are refused instead of becoming
    // null.
    QTest::addColumn<QString>("expected");  // empty: refused
    QTest::newRow("padded") << QVariant(QStringLiteral(" 头版 ")) << QStringLiteral("头版");
    QTest::newRow("last") << QVariant(QStringLiteral("产前样")) << QStringLiteral("产前样");
    QTest::newRow("older name") << QVariant(QStringLiteral("一改")) << QString();
    QTest::newRow("empty") << QVariant(QString()) << QString();
    QTest::newRow("no value") << QVariant() << QString();
}

void TestWorkflowVocabulary::project_version() {
    QFETCH(QVariant, input);
    QFETCH(QString, expected);
    if (expected.isEmpty()) {
        try {
            _project_version(input);
            QFAIL("an unknown version was accepted");
        } catch (const WorkflowValidationError& e) {
            QCOMPARE(e.message(), QStringLiteral("当前版本只能为壳版、壳版一改、头版、头版一改、头版二改或产前样。"));
        }
        return;
    }
    QCOMPARE(_project_version(input), expected);
}

void TestWorkflowVocabulary::progress_percent_data() {
    QTest::addColumn<QVariant>("input");
    // Accepted figures run from 0 to 100, so -1 cannot clash with a real result.
    QTest::addColumn<int>("expected");  // -1: refused
    QTest::newRow("no value") << QVariant() << 0;
    QTest::newRow("empty text") << QVariant(QString()) << 0;
    QTest::newRow("text") << QVariant(QStringLiteral("42")) << 42;
    QTest::newRow("signed padded text") << QVariant(QStringLiteral(" +7 ")) << 7;
    QTest::newRow("float cut toward zero") << QVariant(99.9) << 99;
    // Truncation comes before the range check: -0.5 becomes 0 and is accepted, whereas the integer
    // -1 is refused.
    QTest::newRow("small negative float") << QVariant(-0.5) << 0;
    QTest::newRow("int 100") << QVariant(100) << 100;
    // Only numeric input is truncated. The float 99.9 gives 99, but text must already be a whole
    // number, so "12.5" is refused.
    QTest::newRow("text with fraction") << QVariant(QStringLiteral("12.5")) << -1;
    QTest::newRow("not a number") << QVariant(QStringLiteral("abc")) << -1;
    QTest::newRow("minus one") << QVariant(-1) << -1;
    QTest::newRow("101") << QVariant(QStringLiteral("101")) << -1;
    // Too large for any built-in integer type, so this row proves that overflow is refused and
    // does not wrap into range.
    QTest::newRow("huge text") << QVariant(QStringLiteral("99999999999999999999999")) << -1;
}

void TestWorkflowVocabulary::progress_percent() {
    QFETCH(QVariant, input);
    QFETCH(int, expected);
    if (expected < 0) {
        try {
            _progress_percent(input);
            QFAIL("a bad progress figure was accepted");
        } catch (const WorkflowValidationError& e) {
            QCOMPARE(e.message(), QStringLiteral("当前进度必须为 0 到 100 之间的整数。"));
        }
        return;
    }
    QCOMPARE(_progress_percent(input), expected);
}

void TestWorkflowVocabulary::canonical_json() {
    // Keys go in as b, a, c and must come out sorted, at the nested level too. The expected text
    // also pins the space after each colon and comma, unescaped Chinese characters, and 1.0
    // keeping its fraction.
    Json value = Json::object();
    value["b"] = 1;
    value["a"] = "头版";
    value["c"] = Json{{"z", 1.0}, {"y", nullptr}};
    QCOMPARE(_json(value), QStringLiteral("{\"a\": \"头版\", \"b\": 1, \"c\": {\"y\": null, \"z\": 1.0}}"));
    QCOMPARE(_json(variant_to_json(QVariantMap{{QStringLiteral("k"), QVariantList{1, QStringLiteral("x"), true}}})),
             QStringLiteral("{\"k\": [1, \"x\", true]}"));
    // Four letters plus the two quotation marks make 6, so a bare string is still written as a
    // JSON value.
    QCOMPARE(_json(Json("list")).size(), 6);
}

void TestWorkflowVocabulary::now_format() {
    // The anchors demand exactly date, "T" and time to the second, so a fraction or a zone suffix
    // would fail. Only the shape is checked, not the clock value.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}$")).match(_now()).hasMatch());
}

void TestWorkflowVocabulary::sha256() {
    test::TempDataRoot root;
    const QString empty = test::write_file(root.file(QStringLiteral("empty")), {});
    // This is the well-known SHA-256 digest of zero bytes, so an empty file hashes normally and is
    // not an error.
    QCOMPARE(_sha256(empty), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    // Two whole blocks plus 17 bytes make a block-wise reader handle repeated full reads and a
    // short tail. The result must equal the digest of the same bytes hashed in memory.
    QByteArray big(static_cast<int>(HASH_BLOCK_BYTES) * 2 + 17, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    const QString path = test::write_file(root.file(QStringLiteral("big")), big);
    QCOMPARE(_sha256(path), sha256_hex(big));
    QVERIFY_THROWS_EXCEPTION(Error, _sha256(root.file(QStringLiteral("missing"))));
}

void TestWorkflowVocabulary::stage_tables_agree() {
    // Every translation lands on a pair that the current model admits, and every sub-status
    // names a seeded legacy stage, so stage changes never store a dangling reference.
    QStringList stage_ids;
    for (const auto& s : DEFAULT_STAGES) stage_ids << s.id;
    QCOMPARE(stage_ids.size(), 15);
    // A pair without a sub-status is admitted only if its main stage lists none. The key check
    // comes first because a lookup that defaults to an empty list would otherwise let an unknown
    // main stage through.
    const auto admitted = [](const PatternStagePair& p) {
        return PATTERN_SUBSTATUSES.contains(p.main_stage) &&
               (p.sub_status.isEmpty() ? PATTERN_SUBSTATUSES[p.main_stage].isEmpty()
                                       : PATTERN_SUBSTATUSES[p.main_stage].contains(p.sub_status));
    };
    for (auto it = LEGACY_STAGE_MAPPING.begin(); it != LEGACY_STAGE_MAPPING.end(); ++it) {
        QVERIFY2(stage_ids.contains(it.key()), qPrintable(it.key()));
        QVERIFY2(admitted(it.value()), qPrintable(it.key()));
    }
    // Fifteen distinct keys, each found among the fifteen stage ids, mean that no default stage
    // lacks a translation. Adding a stage therefore needs a mapping entry and both counts updated.
    QCOMPARE(LEGACY_STAGE_MAPPING.size(), 15);
    for (const auto& subs : PATTERN_SUBSTATUSES) {
        // value() gives an empty string for a missing entry, so a sub-status without a legacy
        // stage shows up here as an unknown id.
        for (const auto& sub : subs) QVERIFY2(stage_ids.contains(SUBSTATUS_LEGACY_STAGE.value(sub)), qPrintable(sub));
    }
    QVERIFY(!SUBSTATUS_LEGACY_STAGE.contains(QString()));
    // Older sub-statuses translate to one listed under in_progress, or to the finished label,
    // which is the one target allowed outside that list.
    for (const auto& target : LEGACY_PATTERN_SUBSTATUS_MAPPING) {
        QVERIFY(PATTERN_SUBSTATUSES[QStringLiteral("in_progress")].contains(target) ||
                target == QStringLiteral("已完成"));
    }
    QCOMPARE(LEGACY_PATTERN_SUBSTATUS_MAPPING.size(), 19);
    for (const auto& v : LEGACY_VERSION_MAPPING) QVERIFY(DEFAULT_VERSIONS.contains(v));
    for (auto it = AUTO_TASKS.begin(); it != AUTO_TASKS.end(); ++it) {
        QVERIFY(stage_ids.contains(it.key()));
        QVERIFY(TASK_TYPES.contains(it.value().task_type));
    }
    // An unrecognised stage id falls back to unassigned with no sub-status. The extra parentheses
    // stop the macro from splitting the braced pair at its comma.
    QCOMPARE(legacy_stage_pair(QStringLiteral("stage-unknown")),
             (PatternStagePair{QStringLiteral("unassigned"), QString()}));
    // Templates are addressed by position, so reordering them breaks these checks even if their
    // contents stay the same.
    QCOMPARE(BUILTIN_TEMPLATES[0].stages.size(), 12);
    QCOMPARE(BUILTIN_TEMPLATES[0].stages.last(), QStringLiteral("已完成"));
    QCOMPARE(BUILTIN_TEMPLATES[3].stages.size(), 15);
}

void TestWorkflowVocabulary::unknown_main_stage_shows_unassigned() {
    // "review" stands for an id that is not a main stage: label and colour both fall back to the
    // unassigned look instead of failing.
    QCOMPARE(pattern_main_stage_label(QStringLiteral("review")), QStringLiteral("待分配"));
    QCOMPARE(pattern_main_stage_color(QStringLiteral("review")), QStringLiteral("#8C8C8C"));
    QCOMPARE(pattern_main_stage_label(QStringLiteral("completed_main")), QStringLiteral("已完成"));
    QCOMPARE(PATTERN_MAIN_STAGES[1].id, QStringLiteral("in_progress"));
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc include after it
// is required because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestWorkflowVocabulary)
#include "tst_workflow_vocabulary.moc"
