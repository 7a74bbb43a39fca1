/*
 * Checks the clean-up of JSON Schemas before they are sent, and the compact schema builders whose
 * output goes through it. The table of inputs drives one test body: a row holds either the exact
 * text expected back or the message of the refusal. Errors are flattened into one string, so
 * success and failure are compared in the same way. Built schemas are then run through the
 * cleaner, which must return them unchanged. The remaining tests pin the field lists, limits and
 * labels that depend on the module, and the refusal of modules a builder does not accept.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_schemas.h"
#include "core/json.h"

using namespace qimu;

namespace {

// QByteArray(text) reads up to the first NUL byte, which suits the literals passed here.
Json parsed(const char* text) { return parse_json(QByteArray(text)); }

// Turns an outcome into text: an empty string when the call returns, "category|message" when it
// throws GeminiAnalysisError. Another exception type is not caught and fails the test by itself.
QString schema_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const GeminiAnalysisError& error) {
        return error.category() + QLatin1Char('|') + error.message();
    }
    return {};
}

}  // namespace

class TestGeminiSchemas : public QObject {
    Q_OBJECT

private slots:
    void sanitises_data();
    void sanitises();
    void merge_fragments();
    void compact_schemas_are_already_clean_data();
    void compact_schemas_are_already_clean();
    void compact_analysis_fields();
    void refuses_unknown_modules();
};

// moc cannot read raw string literals, so the bodies stay out of its sight.
#ifndef Q_MOC_RUN
void TestGeminiSchemas::sanitises_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");  // empty when it must fail
    // Holds the message without its category; sanitises() puts "schema|" in front. Success rows
    // leave it empty and it is not read for them.
    QTest::addColumn<QString>("error");

    // The reference is replaced by its target and $defs disappears from the result. The object is
    // also closed with additionalProperties false, which the input did not ask for.
    QTest::newRow("$defs reference")
        << QByteArray(R"({"type":"object","properties":{"a":{"$ref":"#/$defs/A"}},"$defs":{"A":{"type":"string"}}})")
        << QByteArray(R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})")
        << QString();
    // JSON Pointer escapes: ~1 stands for a slash and ~0 for a tilde, so a~1b finds "a/b" and m~0n
    // finds "m~n".
    QTest::newRow("escaped parts")
        << QByteArray(R"({"properties":{"x":{"$ref":"#/d/a~1b"},"y":{"$ref":"#/d/m~0n"}},)"
                      R"("d":{"a/b":{"type":"integer"},"m~n":{"type":"boolean"}}})")
        << QByteArray(R"({"properties":{"x":{"type":"integer"},"y":{"type":"boolean"}},"type":"object",)"
                      R"("additionalProperties":false})")
        << QString();
    // A.next points back to A, so expanding it in place would have no end; the cycle has to be
    // reported instead.
    QTest::newRow("self cycle") << QByteArray(R"({"properties":{"a":{"$ref":"#/$defs/A"}},)"
                                              R"("$defs":{"A":{"properties":{"next":{"$ref":"#/$defs/A"}}}}})")
                                << QByteArray() << QStringLiteral("JSON Schema 包含循环 $ref。");
    // Using a definition twice side by side is no cycle. Tracking every reference seen so far,
    // instead of those open on the current path, would wrongly refuse this row.
    QTest::newRow("two siblings, one definition")
        << QByteArray(R"({"properties":{"a":{"$ref":"#/$defs/A"},"b":{"$ref":"#/$defs/A"}},)"
                      R"("$defs":{"A":{"type":"string"}}})")
        << QByteArray(R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}},"type":"object",)"
                      R"("additionalProperties":false})")
        << QString();
    QTest::newRow("remote reference") << QByteArray(R"({"$ref":"other.json#/A"})") << QByteArray()
                                      << QStringLiteral("JSON Schema 仅支持本地 $ref。");
    QTest::newRow("missing target") << QByteArray(R"({"$ref":"#/$defs/Z"})") << QByteArray()
                                    << QStringLiteral("JSON Schema $ref 无法解析：#/$defs/Z");
    // The path resolves here, but to the list [1], which cannot stand in for a schema; hence a
    // different message from the missing target.
    QTest::newRow("target not a map") << QByteArray(R"({"$ref":"#/x","x":[1]})") << QByteArray()
                                      << QStringLiteral("JSON Schema $ref 目标无效：#/x");
    // A keyword beside $ref does not override the one in the target: "b" against "a" is refused,
    // not settled in favour of either.
    QTest::newRow("sibling description conflicts")
        << QByteArray(R"({"$ref":"#/d/A","description":"b","d":{"A":{"type":"string","description":"a"}}})")
        << QByteArray() << QStringLiteral("JSON Schema 合并字段冲突：description");
    // The branches give required a and b, and the outer level repeats b. The merged list is a, b:
    // first appearance sets the order and the repeat is dropped.
    QTest::newRow("allOf merged")
        << QByteArray(R"({"allOf":[{"properties":{"a":{"type":"string"}},"required":["a"]},)"
                      R"({"properties":{"b":{"type":"integer"}},"required":["b"]}],"required":["b"]})")
        << QByteArray(R"({"properties":{"a":{"type":"string"},"b":{"type":"integer"}},"required":["a","b"],)"
                      R"("type":"object","additionalProperties":false})")
        << QString();
    QTest::newRow("allOf empty") << QByteArray(R"({"allOf":[]})") << QByteArray()
                                 << QStringLiteral("JSON Schema allOf 为空。");
    QTest::newRow("allOf branch") << QByteArray(R"({"allOf":[1]})") << QByteArray()
                                  << QStringLiteral("JSON Schema allOf 分支无效。");
    // Constants of one type fold into a single enum. Here type comes before enum, while a lone
    // const yields enum first; the text comparison notices the difference.
    QTest::newRow("text constants") << QByteArray(R"({"oneOf":[{"const":"a"},{"const":"b"}]})")
                                    << QByteArray(R"({"type":"string","enum":["a","b"]})") << QString();
    // Branches that carry just a type become a list of types. The title beside null is lost
    // without an error.
    QTest::newRow("type union") << QByteArray(R"({"anyOf":[{"type":"string"},{"type":"null","title":"n"}]})")
                                << QByteArray(R"({"type":["string","null"]})") << QString();
    // An enum plus a free string type has no single equivalent in the reduced form, so mixing the
    // two kinds of branch is refused.
    QTest::newRow("constant and type") << QByteArray(R"({"oneOf":[{"const":"a"},{"type":"string"}]})") << QByteArray()
                                       << QStringLiteral("JSON Schema 组合条件无法安全转换。");
    QTest::newRow("union type outside seven") << QByteArray(R"({"oneOf":[{"type":"date"}]})") << QByteArray()
                                              << QStringLiteral("JSON Schema 组合条件无法安全转换。");
    // The branch has a usable type, but its properties cannot be carried by a list of types. That
    // earns its own message, asking for an inline structure.
    QTest::newRow("union with properties")
        << QByteArray(R"({"anyOf":[{"type":"object","properties":{}}]})") << QByteArray()
        << QStringLiteral("复杂 oneOf/anyOf 无法安全转换，请改为内联结构。");
    QTest::newRow("constants of two kinds") << QByteArray(R"({"oneOf":[{"const":"a"},{"const":1}]})") << QByteArray()
                                            << QStringLiteral("JSON Schema const 分支类型不一致。");
    // There is no second branch to disagree with; the object value itself is what cannot become a
    // typed enum entry.
    QTest::newRow("object constant") << QByteArray(R"({"oneOf":[{"const":{"a":1}}]})") << QByteArray()
                                     << QStringLiteral("JSON Schema const 分支类型不一致。");
    QTest::newRow("union empty") << QByteArray(R"({"oneOf":[]})") << QByteArray()
                                 << QStringLiteral("JSON Schema 组合条件为空。");
    QTest::newRow("union branch") << QByteArray(R"({"anyOf":["x"]})") << QByteArray()
                                  << QStringLiteral("JSON Schema 组合分支无效。");
    QTest::newRow("const true") << QByteArray(R"({"const":true})") << QByteArray(R"({"enum":[true],"type":"boolean"})")
                                << QString();
    // A given enum is kept when const stands beside it, so 2.5 survives. The type is still derived
    // from the value: 1.5 gives number.
    QTest::newRow("const fraction keeps enum") << QByteArray(R"({"const":1.5,"enum":[1.5,2.5]})")
                                               << QByteArray(R"({"enum":[1.5,2.5],"type":"number"})") << QString();
    // nullable is rewritten as a second entry in the type list and does not appear in the output
    // itself.
    QTest::newRow("nullable") << QByteArray(R"({"type":"string","nullable":true})")
                              << QByteArray(R"({"type":["string","null"]})") << QString();
    QTest::newRow("nullable without type") << QByteArray(R"({"description":"d","nullable":true})")
                                           << QByteArray(R"({"description":"d","type":["null"]})") << QString();
    QTest::newRow("properties only") << QByteArray(R"({"properties":{"a":{"type":"string"}}})")
                                     << QByteArray(R"({"properties":{"a":{"type":"string"}},"type":"object",)"
                                                   R"("additionalProperties":false})")
                                     << QString();
    // The field a is known and not reported. The unknown names are listed in input order, zz
    // before yy, not sorted.
    QTest::newRow("unknown required") << QByteArray(
                                             R"({"properties":{"a":{"type":"string"}},"required":["a","zz","yy"]})")
                                      << QByteArray() << QStringLiteral("JSON Schema required 引用了未知字段：zz、yy");
    // These keywords are removed without an error because a usable type remains. Compare the next
    // row, where nothing remains.
    QTest::newRow("silently dropped")
        << QByteArray(R"({"$schema":"x","type":"string","pattern":"^a","minLength":1,"default":"a","examples":["a"]})")
        << QByteArray(R"({"type":"string"})") << QString();
    QTest::newRow("left empty") << QByteArray(R"({"pattern":"^a"})") << QByteArray()
                                << QStringLiteral("JSON Schema 清理后为空，无法安全发送。");
    // The emptiness rule holds for nested schemas too: the root still has properties, yet the bare
    // field a is enough to refuse it.
    QTest::newRow("empty property") << QByteArray(R"({"properties":{"a":{}}})") << QByteArray()
                                    << QStringLiteral("JSON Schema 清理后为空，无法安全发送。");
    // A list under items is taken over as it stands, and the missing type is filled in as array.
    QTest::newRow("items list copied") << QByteArray(R"({"items":[{"type":"string"}]})")
                                       << QByteArray(R"({"items":[{"type":"string"}],"type":"array"})") << QString();
    // As the list is copied, pattern and minLength inside it are not dropped as they would be at
    // the root. A check on the finished schema finds them and names them as minLength, pattern,
    // although pattern comes first in the input.
    QTest::newRow("items list with foreign keyword")
        << QByteArray(R"({"items":[{"type":"string","pattern":"x","minLength":2}]})") << QByteArray()
        << QStringLiteral("JSON Schema 仍包含不支持关键字：minLength、pattern");
    // Repeats collapse, but the list form stays: the result is ["string"], not "string".
    QTest::newRow("duplicate type") << QByteArray(R"({"type":["string","string"]})")
                                    << QByteArray(R"({"type":["string"]})") << QString();
    QTest::newRow("unknown type") << QByteArray(R"({"type":"date"})") << QByteArray()
                                  << QStringLiteral("JSON Schema type 不受支持。");
    QTest::newRow("empty type list") << QByteArray(R"({"type":[]})") << QByteArray()
                                     << QStringLiteral("JSON Schema type 不受支持。");
    QTest::newRow("properties not a map")
        << QByteArray(R"({"properties":[]})") << QByteArray() << QStringLiteral("JSON Schema properties 必须是对象。");
    QTest::newRow("property not a map") << QByteArray(R"({"properties":{"a":true}})") << QByteArray()
                                        << QStringLiteral("JSON Schema properties 包含无效字段。");
    QTest::newRow("prefixItems") << QByteArray(R"({"prefixItems":[1]})") << QByteArray()
                                 << QStringLiteral("JSON Schema prefixItems 无效。");
    QTest::newRow("required") << QByteArray(R"({"type":"object","required":[1]})") << QByteArray()
                              << QStringLiteral("JSON Schema required 无效。");
    // A string is neither a boolean nor a schema, so this is refused instead of being replaced by
    // false.
    QTest::newRow("additionalProperties") << QByteArray(R"({"type":"object","additionalProperties":"no"})")
                                          << QByteArray() << QStringLiteral("JSON Schema additionalProperties 无效。");
    QTest::newRow("root not a map") << QByteArray(R"([{"type":"string"}])") << QByteArray()
                                    << QStringLiteral("JSON Schema 根节点必须是对象。");
}
// Runs one row: cleans the input, checks that the input itself did not change, then compares
// either the refusal or the exact text.
void TestGeminiSchemas::sanitises() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);
    const Json schema = parse_json(input);
    // Taken before the call so that the comparison below also covers rows that throw halfway
    // through the clean-up.
    const Json before = schema;
    Json out;
    const QString failure = schema_error([&] { out = sanitize_json_schema(schema); });
    QCOMPARE(schema, before);
    // An empty expected text marks a refusal row, so a success row must always give its output in
    // full.
    if (expected.isEmpty()) {
        QCOMPARE(failure, QStringLiteral("schema|") + error);
    } else {
        // Checked before the output, so an unexpected refusal shows its message instead of a text
        // mismatch.
        QCOMPARE(failure, QString());
        // Member order matters: the sent body is compared byte for byte by the service's cache.
        QCOMPARE(QString::fromUtf8(to_json_text(out, JsonWriteStyle::compact())),
                 QString::fromUtf8(to_json_text(parse_json(expected), JsonWriteStyle::compact())));
    }
}

void TestGeminiSchemas::merge_fragments() {
    // Properties merge by name and the right side wins, so a becomes 2. The required lists are
    // joined in left order without repeats, and an equal type on both sides is no conflict.
    QCOMPARE(_merge_schema_fragments(parsed(R"({"properties":{"a":1},"required":["a"],"type":"object"})"),
                                     parsed(R"({"properties":{"a":2,"b":3},"required":["b","a"],"type":"object"})")),
             parsed(R"({"properties":{"a":2,"b":3},"required":["a","b"],"type":"object"})"));
    // Outside properties and required, two different values for one keyword are a conflict, not an
    // override.
    QCOMPARE(
        schema_error([] { _merge_schema_fragments(parsed(R"({"type":"string"})"), parsed(R"({"type":"integer"})")); }),
        QStringLiteral("schema|JSON Schema 合并字段冲突：type"));
}

void TestGeminiSchemas::compact_schemas_are_already_clean_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("module");
    // Three rows per module, so a module added to MODULE_KEYS is covered without touching this
    // test.
    for (const QString& module : MODULE_KEYS) {
        QTest::addRow("analysis %s", qPrintable(module)) << QStringLiteral("analysis") << module;
        QTest::addRow("forecast %s", qPrintable(module)) << QStringLiteral("forecast") << module;
        QTest::addRow("wire %s", qPrintable(module)) << QStringLiteral("wire") << module;
    }
    // The multimodal builder accepts fewer modules; refuses_unknown_modules() shows it turning
    // MODULE_TREND away.
    for (const QString& module : {MODULE_BRAND, MODULE_HOT_PRODUCT, MODULE_SELLING_POINTS})
        QTest::addRow("multimodal %s", qPrintable(module)) << QStringLiteral("multimodal") << module;
    // These three builders take no module, so the column stays empty.
    QTest::newRow("brand transfer") << QStringLiteral("brand_transfer") << QString();
    QTest::newRow("selling transfer") << QStringLiteral("selling_transfer") << QString();
    QTest::newRow("trend pipeline") << QStringLiteral("trend_pipeline") << QString();
}
void TestGeminiSchemas::compact_schemas_are_already_clean() {
    QFETCH(QString, name);
    QFETCH(QString, module);
    // Stays null when no name below matches, so a new row name in the data function needs its own
    // line here.
    Json schema;
    if (name == u"analysis") schema = compact_analysis_schema(module);
    if (name == u"forecast") schema = compact_analysis_schema(module, TREND_ANALYSIS_FORECAST);
    if (name == u"wire") schema = compact_wire_schema(module);
    if (name == u"multimodal") schema = compact_multimodal_analysis_schema(module);
    if (name == u"brand_transfer") schema = compact_brand_transfer_schema();
    if (name == u"selling_transfer") schema = compact_selling_transfer_schema();
    if (name == u"trend_pipeline") schema = compact_trend_pipeline_schema();
    // The builders must emit what the cleaner would produce: anything it dropped, added or
    // reordered would show up as a difference.
    QCOMPARE(sanitize_json_schema(schema), schema);
    // Compares the number of distinct keywords with the size of the allowed list, not the names
    // themselves. The cast brings both sizes to one unsigned type.
    QCOMPARE(schema_diagnostics(schema)["schema_keywords"].size() <= size_t(SCHEMA_ALLOWED_KEYWORDS.size()), true);
}

void TestGeminiSchemas::compact_analysis_fields() {
    // The description starts with a label that depends on the module and, for the trend module, on
    // the kind of analysis. The two checks that follow differ just in the second argument.
    const Json trend = compact_wire_schema(MODULE_TREND, TREND_ANALYSIS_FORECAST);
    QCOMPARE(trend["properties"]["report_title"]["description"].get<std::string>(),
             std::string("趋势预测结构化字段：report_title"));
    QCOMPARE(compact_wire_schema(MODULE_TREND)["properties"]["report_title"]["description"].get<std::string>(),
             std::string("市场分析结构化字段：report_title"));
    QCOMPARE(compact_analysis_schema(MODULE_BRAND)["properties"]["report_title"]["description"].get<std::string>(),
             std::string("品牌DNA分析结构化字段：report_title"));
    QCOMPARE(trend["required"], parsed(R"(["report_title","executive_summary","key_findings","sections",)"
                                       R"("opportunities","validation_plan","limitations"])"));
    // Whole-object comparison: an extra keyword on sections would fail as surely as a changed
    // limit.
    QCOMPARE(trend["properties"]["sections"],
             parsed(R"({"type":"array","items":{"type":"string"},"maxItems":8,"minItems":3})"));
    // This schema is for a request without images, so the field must be absent altogether, not
    // merely optional.
    QVERIFY(!trend["properties"].contains("image_evidence"));

    // The selling-points schema swaps sections for image_evidence and adds four fields of its own
    // at the end of the required list.
    const Json selling = compact_multimodal_analysis_schema(MODULE_SELLING_POINTS);
    QCOMPARE(selling["required"], parsed(R"(["report_title","executive_summary","key_findings","image_evidence",)"
                                         R"("opportunities","validation_plan","limitations","candidate_names",)"
                                         R"("method_chain","supporting_selling_points","claim_warnings"])"));
    // The same limit of 3 applies to the evidence list and to the image indices inside each
    // finding; both have to move together.
    QCOMPARE(selling["properties"]["image_evidence"]["maxItems"].get<int>(), 3);
    QCOMPARE(selling["properties"]["key_findings"]["items"]["properties"]["image_indices"]["maxItems"].get<int>(), 3);
    // Image numbers start at 1. For this module the range is 1 to 1, so 1 is the sole valid index.
    QCOMPARE(compact_analysis_schema(
                 MODULE_HOT_PRODUCT)["properties"]["image_evidence"]["items"]["properties"]["image_index"],
             parsed(R"({"type":"integer","minimum":1,"maximum":1})"));
    QCOMPARE(compact_brand_transfer_schema()["properties"]["dimensions"]["minItems"].get<int>(), 10);
    // A fresh tree each time: a caller's edit never leaks into the next request.
    Json first = compact_trend_pipeline_schema();
    first["properties"].erase("title");
    QVERIFY(compact_trend_pipeline_schema()["properties"].contains("title"));
}

void TestGeminiSchemas::refuses_unknown_modules() {
    // An unknown name must throw; returning an empty schema would let a request go out without
    // constraints.
    QCOMPARE(schema_error([] { compact_analysis_schema(QStringLiteral("pattern")); }),
             QStringLiteral("schema|Gemini 分析模块无效。"));
    QCOMPARE(schema_error([] { compact_multimodal_analysis_schema(MODULE_TREND); }),
             QStringLiteral("schema|Gemini 多模态分析模块无效。"));
    // The wire builder reports an unknown name with the multimodal message, not with the one from
    // the analysis builder.
    QCOMPARE(schema_error([] { compact_wire_schema(QStringLiteral("pattern")); }),
             QStringLiteral("schema|Gemini 多模态分析模块无效。"));
}
#endif

// Runs under QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestGeminiSchemas)
#include "tst_ai_gemini_schemas.moc"
