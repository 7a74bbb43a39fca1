/*
 * Checks that the built-in layout, theme and content-contract tables agree with one another, and
 * that validation refuses tables which have been altered. The shipped tables are read both as
 * whole registries and through the lookup functions, which must also report unknown names. For the
 * failure cases, each data row carries a callback that edits fresh copies of the three tables; the
 * text of the error that validation raises is then compared with the row's message.
 */
#include <functional>

#include <QTest>

#include "ai/ppt/ai_ppt_layouts.h"
#include "ppt_test_support.h"

using namespace qimu;
using qimu::test::ppt_error_of;

namespace {

// Lists the keys in stored order, so comparing the result with a supported list checks order as
// well as membership.
template <class T>
QStringList keys(const Registry<T>& registry) {
    QStringList list;
    for (const auto& [key, value] : registry) list.append(key);
    return list;
}

using Edit = std::function<void(LayoutRegistry&, ThemeRegistry&, ContractRegistry&)>;

}  // namespace

// Allows the callback type in a QTest data column; the macro specializes a Qt template and so must
// stand at global scope.
Q_DECLARE_METATYPE(Edit)

class TestAiPptLayouts : public QObject {
    Q_OBJECT

private slots:
    void shipped_tables_agree();
    void unknown_names();
    void edited_tables_fail_data();
    void edited_tables_fail();
};

void TestAiPptLayouts::shipped_tables_agree() {
    validate_layout_registry();
    QCOMPARE(keys(LAYOUTS), SUPPORTED_LAYOUT_TYPES);
    QCOMPARE(keys(THEMES), SUPPORTED_THEME_IDS);
    QCOMPARE(keys(LAYOUT_CONTENT_CONTRACTS), SUPPORTED_LAYOUT_TYPES);
    for (const QString& type : SUPPORTED_LAYOUT_TYPES) {
        const LayoutDefinition& layout_row = layout(type);
        const LayoutContentContract& contract = content_contract(type);
        QCOMPARE(layout_row.max_bullets, contract.max_bullets);
        QCOMPARE(layout_row.max_title_chars, contract.max_title_chars());
        QCOMPARE(layout_row.max_body_chars, contract.max_body_chars());
        QCOMPARE(contract.capacity_label, layout_row.capacity);
        QCOMPARE(contract.required_fields, QStringList{QStringLiteral("title")});
        QCOMPARE(contract.image_slot_count, layout_row.image_zones.size());
    }
    QCOMPARE(theme(QStringLiteral("fashion_luxe")).accent, QStringLiteral("#8B5E4A"));
    QCOMPARE(layout(QStringLiteral("cover")).capacity, QStringLiteral("主标题 18–30 字 · 1 行副标题"));
    QCOMPARE(content_contract(QStringLiteral("agenda")).supports_emphasis, false);
    QCOMPARE(content_contract(QStringLiteral("section")).overflow_strategy,
             QStringLiteral("move_to_subtitle_next_or_notes"));
}

void TestAiPptLayouts::unknown_names() {
    QCOMPARE(ppt_error_of([] { theme(QStringLiteral("neon")); }), QStringLiteral("未知视觉模板：neon"));
    QCOMPARE(ppt_error_of([] { layout(QStringLiteral("poster")); }), QStringLiteral("未知页面版式：poster"));
    QCOMPARE(ppt_error_of([] { content_contract(QStringLiteral("poster")); }), QStringLiteral("未知页面版式：poster"));
}

void TestAiPptLayouts::edited_tables_fail_data() {
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("message");
    QTest::newRow("layout order") << Edit([](LayoutRegistry& l, ThemeRegistry&, ContractRegistry&) {
        l.swapItemsAt(1, 2);
    }) << "版式注册表与数据模型不一致。";
    QTest::newRow("theme order") << Edit([](LayoutRegistry&, ThemeRegistry& t, ContractRegistry&) {
        t.swapItemsAt(0, 3);
    }) << "主题注册表与数据模型不一致。";
    // Moves the last of the fourteen rows to the front: the set of keys stays the same, only their
    // order is wrong.
    QTest::newRow("contract order") << Edit([](LayoutRegistry&, ThemeRegistry&, ContractRegistry& c) { c.move(13, 0); })
                                    << "版式内容契约与数据模型不一致。";
    QTest::newRow("capacity") << Edit([](LayoutRegistry&, ThemeRegistry&, ContractRegistry& c) {
        c[3].second.max_bullets = 6;
    }) << "title_content 的渲染容量与内容契约不一致。";
    // The -1 on the cover row must still equal the layout's body limit, so the expected text is
    // what the helper returns when nothing was thrown.
    QTest::newRow("negative body counts as 0")
        << Edit([](LayoutRegistry&, ThemeRegistry&, ContractRegistry& c) { c[0].second.max_body_length = -1; })
        << "<no error>";
    // The preview tests place this frame's left edge at 6.6 on a page 13.333 wide, so a width of
    // 6.8 ends at 13.4, just past the edge.
    QTest::newRow("zone beyond the page")
        << Edit([](LayoutRegistry& l, ThemeRegistry&, ContractRegistry&) { l[6].second.image_zones[0].width = 6.8; })
        << "text_left_image_right 的安全区超出 16:9 画布。";
    // An empty zone is refused with the same message as one that leaves the page.
    QTest::newRow("zone of no height") << Edit([](LayoutRegistry& l, ThemeRegistry&, ContractRegistry&) {
        l[0].second.title_zone.height = 0;
    }) << "cover 的安全区超出 16:9 画布。";
}

void TestAiPptLayouts::edited_tables_fail() {
    QFETCH(Edit, edit);
    QFETCH(QString, message);
    LayoutRegistry layouts = LAYOUTS;
    ThemeRegistry themes = THEMES;
    ContractRegistry contracts = LAYOUT_CONTENT_CONTRACTS;
    edit(layouts, themes, contracts);
    QCOMPARE(ppt_error_of([&] { validate_layout_registry(layouts, themes, contracts); }), message);
}

QTEST_GUILESS_MAIN(TestAiPptLayouts)
#include "tst_ai_ppt_layouts.moc"
