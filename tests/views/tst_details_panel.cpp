/*
 * Puts a DetailsPanel into its empty, single-record, multi-selection and draft states and checks
 * what it displays, what values() hands back and which signals it emits. State changes go in
 * through set_record, set_multi_selection, set_draft and set_writable; results are read from the
 * editors through the panel's accessors. Signal spies separate changes made by code, which must
 * stay silent, from typed or clicked ones, which are announced for a stored record but not for a
 * draft. The last test leaves the panel alone and builds a workspace widget and a rating combo box
 * of its own.
 */
#include <QAbstractAnimation>
#include <QGraphicsOpacityEffect>
#include <QSignalSpy>
#include <QSplitter>
#include <QSignalSpy>
#include <QTest>

#include "test_support.h"
#include "views/details_panel.h"

using namespace qimu;

namespace {

// A record whose values each exercise a rule: the empty model number and description bring up
// placeholders, the numeric rating must turn into a letter, the domain has blanks around it, the
// page address holds characters that need HTML escaping, and the image address has a scheme that
// must not become a link. It is not deleted, so its editors are expected to be enabled.
QVariantMap sample_record() {
    return {{"id", 42},
            {"name", "托特包"},
            {"model_no", ""},
            {"description", ""},
            {"style_tags", "通勤,极简"},
            {"material_tags", "牛皮"},
            {"rating", 4},
            {"favorite", 1},
            {"deleted", 0},
            {"notes", "旧备注"},
            {"folder_display", "春季，样品"},
            {"image_path", "/data/images/a-very-long-path/42.jpg"},
            {"created_at", "2024-05-01 10:00:00"},
            {"source_domain", "  shop.example.com "},
            {"source_page_url", "https://shop.example.com/p?a=1&b=\"2\""},
            {"source_image_url", "javascript:alert(1)"}};
}

}  // namespace

// QtTest finds the tests through the private slots. A slot ending in _data fills a table for the
// slot of the same name without that ending, which then runs once per row.
class TestDetailsPanel : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void empty_state();
    void one_record_and_stand_ins();
    void rating_reading_data();
    void rating_reading();
    void trashed_record_read_only();
    void multi_selection();
    void signals_only_from_the_user();
    void draft_mode();
    void draft_name_data();
    void draft_name();
    void draft_folder();
    void source_links_data();
    void source_links();
    void save_status_fade();
    void writable_switch();
    void compressible_workspace();

private:
    // Built in init() and destroyed in cleanup(), so a test may leave the panel in whatever state
    // it likes.
    std::unique_ptr<DetailsPanel> panel_;
};

// Runs before each test function and each data row. The panel has to be shown because a hidden
// widget gets its resize event only when it appears, and writable_switch counts the signal from a
// resize. That test also needs the starting width to differ from 400.
void TestDetailsPanel::init() {
    panel_ = std::make_unique<DetailsPanel>();
    panel_->resize(360, 900);
    panel_->show();
}

// Destroying the panel takes its child widgets and animations with it, so a status fade still
// running cannot reach into the next test.
void TestDetailsPanel::cleanup() {
    panel_.reset();
}

void TestDetailsPanel::empty_state() {
    // The id is optional: without a record it is empty, not 0, and must not be dereferenced.
    QVERIFY(!panel_->record_id());
    QCOMPARE(panel_->count_label()->text(), QStringLiteral("未选择"));
    for (const auto& [key, editor] : panel_->fields()) QVERIFY2(!editor->isEnabled(), qPrintable(key));
    // Keeps the loop above honest, since over an empty map it would pass without checking a single
    // editor.
    QCOMPARE(panel_->fields().size(), 14);
    QVERIFY(!panel_->favorite()->isEnabled());
    QVERIFY(!panel_->notes()->isEnabled());
    QVERIFY(panel_->save_button()->isHidden());
    QCOMPARE(panel_->source_value("source_domain")->text(), QStringLiteral("-"));
    QCOMPARE(panel_->line_field("folder")->placeholderText(), QStringLiteral("未分类（请拖拽素材到左侧文件夹）"));
    QVERIFY(panel_->minimumWidth() == ASSET_DETAILS_MINIMUM_WIDTH);
}

void TestDetailsPanel::one_record_and_stand_ins() {
    panel_->set_record(sample_record(), 1);
    QCOMPARE(*panel_->record_id(), 42);
    QCOMPARE(panel_->count_label()->text(), QStringLiteral("已选择 1 项"));
    // Empty model number and description show stand-ins as placeholders only.
    QCOMPARE(panel_->line_field("model_no")->text(), QString());
    // The placeholder is BAG- followed by the id padded with zeros to four digits, so 42 gives
    // BAG-0042. The text itself stays empty.
    QCOMPARE(panel_->line_field("model_no")->placeholderText(), QStringLiteral("BAG-0042"));
    QCOMPARE(panel_->line_field("description")->text(), QString());
    // The placeholder for an empty description is taken from the record's style tags. A record
    // without tags gets a dash, as checked further down.
    QCOMPARE(panel_->line_field("description")->placeholderText(), QStringLiteral("通勤,极简"));
    QCOMPARE(panel_->line_field("folder")->text(), QStringLiteral("春季，样品"));
    // Read-only is separate from disabled: the loop below also finds this editor enabled, so its
    // text can be selected but not typed over.
    QVERIFY(panel_->line_field("folder")->isReadOnly());
    // A line edit leaves its cursor at the end after receiving text, which would scroll a long
    // path to its tail. Position 0 keeps the beginning in view.
    QCOMPARE(panel_->path()->cursorPosition(), 0);
    QVERIFY(panel_->favorite()->isChecked());
    for (const auto& [key, editor] : panel_->fields()) QVERIFY2(editor->isEnabled(), qPrintable(key));

    // Editing the notes saves only what is stored plus the edit.
    panel_->notes()->setPlainText("新备注");
    const QVariantMap values = panel_->values();
    // If a placeholder leaked into values(), saving a note would write BAG-0042 into the record as
    // though the user had typed it.
    QCOMPARE(values.value("model_no").toString(), QString());
    QCOMPARE(values.value("description").toString(), QString());
    QCOMPARE(values.value("notes").toString(), QStringLiteral("新备注"));
    // The record holds the number 4, but the panel hands back the letter, so a score is converted
    // on loading and does not return as a number.
    QCOMPARE(values.value("rating").toString(), QStringLiteral("A"));
    QCOMPARE(values.value("favorite").toBool(), true);
    QCOMPARE(values.value("name").toString(), QStringLiteral("托特包"));
    // The folder is displayed only. Handing it back would send joined display text such as 春季，样品
    // along with the edited values.
    QVERIFY(!values.contains("folder"));
    // The exact count catches a key that was added or dropped without notice, which the single
    // checks above would miss.
    QCOMPARE(values.size(), 15);

    // A five-digit id is not padded; the next record resets the stand-ins.
    panel_->set_record(QVariantMap{{"id", 12345}}, 1);
    QCOMPARE(panel_->line_field("model_no")->placeholderText(), QStringLiteral("BAG-12345"));
    QCOMPARE(panel_->line_field("description")->placeholderText(), QStringLiteral("-"));
    panel_->set_record(std::nullopt);
    QCOMPARE(panel_->line_field("model_no")->placeholderText(), QStringLiteral("-"));
}

// The column shown is the entry the user sees and value is what would be saved. They differ for an
// unrated item, which shows 未评级 but saves an empty string. Letters are accepted in either case,
// numbers may have a fraction, and 0 or unknown text counts as unrated instead of being kept.
void TestDetailsPanel::rating_reading_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("value");
    QTest::newRow("score 4") << QVariant(4) << "A" << "A";
    QTest::newRow("lower a") << QVariant("a") << "A" << "A";
    QTest::newRow("score 0") << QVariant(0) << "未评级" << "";
    QTest::newRow("text") << QVariant("good") << "未评级" << "";
    QTest::newRow("S") << QVariant("S") << "S" << "S";
    QTest::newRow("score 2.7") << QVariant(2.7) << "C" << "C";
}

// Compares three readings of one rating: the visible entry, the combo box's own text() and the
// value collected by the panel. For an unrated item the first must differ from the other two.
void TestDetailsPanel::rating_reading() {
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    QFETCH(QString, value);
    panel_->set_record(QVariantMap{{"id", 1}, {"rating", stored}}, 1);
    QCOMPARE(panel_->rating()->currentText(), shown);
    QCOMPARE(panel_->rating()->text(), value);
    QCOMPARE(panel_->values().value("rating").toString(), value);
}

void TestDetailsPanel::trashed_record_read_only() {
    QVariantMap record = sample_record();
    record["deleted"] = 1;
    panel_->set_record(record, 1);
    // The editors are filled although they are disabled, which sets a trashed record apart from
    // the empty state.
    QCOMPARE(panel_->line_field("name")->text(), QStringLiteral("托特包"));
    for (const auto& [key, editor] : panel_->fields()) QVERIFY2(!editor->isEnabled(), qPrintable(key));
    QVERIFY(!panel_->favorite()->isEnabled());
    QVERIFY(!panel_->notes()->isEnabled());
    // Deleted outranks writable: the panel has to keep the record's deleted state in mind, or
    // switching writing back on would open a trashed record for editing.
    panel_->set_writable(true);
    QVERIFY(!panel_->line_field("name")->isEnabled());
}

void TestDetailsPanel::multi_selection() {
    // Both spies start before the first selection, so the zero counts at the end cover each switch
    // between one record and several.
    QSignalSpy text(panel_.get(), &DetailsPanel::text_edited);
    QSignalSpy discrete(panel_.get(), &DetailsPanel::discrete_changed);
    panel_->set_record(sample_record(), 1);
    // Record 1 is a favorite, record 2 has no such key and record 3 has 0. The last two both count
    // as not favorite, so the mixed selection gives the partial check mark.
    panel_->set_multi_selection(QList<AssetRecord>{{{"id", 1}, {"favorite", 1}}, {{"id", 2}}, {{"id", 3}, {"favorite", 0}}});
    QVERIFY(!panel_->record_id());
    QCOMPARE(panel_->favorite()->checkState(), Qt::PartiallyChecked);
    QVERIFY(!panel_->favorite()->isEnabled());
    QCOMPARE(panel_->count_label()->text(), QStringLiteral("已选择 3 项"));
    QCOMPARE(panel_->hint_label()->text(), QStringLiteral("已选择 3 项，请单选素材后编辑详情"));
    QVERIFY(!panel_->hint_label()->isHidden());
    // A number 1 and a text "2" both count as favorite, so any mix of these two storage forms
    // still gives a full check mark.
    panel_->set_multi_selection(QList<AssetRecord>{{{"id", 1}, {"favorite", 1}}, {{"id", 2}, {"favorite", "2"}}});
    QCOMPARE(panel_->favorite()->checkState(), Qt::Checked);
    // With a bare count nothing is known about the records, so the box must drop the check mark
    // left by the previous selection.
    panel_->set_multi_selection(7);
    QCOMPARE(panel_->favorite()->checkState(), Qt::Unchecked);
    QCOMPARE(panel_->count_label()->text(), QStringLiteral("已选择 7 项"));
    QCOMPARE(panel_->hint_label()->text(), QStringLiteral("已选择 7 项，请单选素材后编辑详情"));
    // Going back to one record has to remove the hint, and refilling the editors on the way must
    // not look like an edit.
    panel_->set_record(sample_record(), 1);
    QVERIFY(panel_->hint_label()->isHidden());
    QCOMPARE(text.count(), 0);
    QCOMPARE(discrete.count(), 0);
}

void TestDetailsPanel::signals_only_from_the_user() {
    QSignalSpy text(panel_.get(), &DetailsPanel::text_edited);
    QSignalSpy discrete(panel_.get(), &DetailsPanel::discrete_changed);
    // Walks from record to record, into a draft and back. Each step rewrites the editors from
    // code; if that raised a signal, merely selecting an item would pass for an edit.
    panel_->set_record(sample_record(), 1);
    panel_->set_record(QVariantMap{{"id", 2}, {"rating", "B"}, {"notes", "x"}}, 1);
    panel_->set_draft({{"source_filename", "a.png"}});
    panel_->set_record(sample_record(), 1);
    QCOMPARE(text.count(), 0);
    QCOMPARE(discrete.count(), 0);

    // The text signal comes once per keystroke, not once per finished edit: two keys here give 2,
    // and one key in the notes below brings the same counter to 3.
    QTest::keyClicks(panel_->line_field("name"), "ab");
    QCOMPARE(text.count(), 2);
    QTest::keyClicks(panel_->notes(), "c");
    QCOMPARE(text.count(), 3);
    // The sample's rating A is entry 2, so entry 1 is a real change. Setting the entry that is
    // already current would emit nothing.
    panel_->rating()->setCurrentIndex(1);
    QCOMPARE(discrete.count(), 1);
    panel_->favorite()->click();
    QCOMPARE(discrete.count(), 2);
    // The typed letters follow the loaded name, which shows that values() reads the live editors
    // and not the record passed in earlier.
    QCOMPARE(panel_->values().value("name").toString(), QStringLiteral("托特包ab"));
}

void TestDetailsPanel::draft_mode() {
    QSignalSpy text(panel_.get(), &DetailsPanel::text_edited);
    QSignalSpy discrete(panel_.get(), &DetailsPanel::discrete_changed);
    // The page details sit in a nested metadata map, unlike in a stored record. Here source_alt
    // fills the description, while source_title is passed over for the name because a file name is
    // present.
    const QVariantMap draft{{"source_filename", "web_capture.png"},
                            {"image_path", "/staging/d1.png"},
                            {"created_at", "2024-06-01 08:00:00"},
                            {"metadata", QVariantMap{{"source_alt", "黑色托特"},
                                                     {"source_title", "店铺"},
                                                     {"source_page_url", "http://shop.example/p"}}}};
    panel_->set_draft(draft);
    QVERIFY(panel_->draft_mode());
    QVERIFY(!panel_->record_id());
    QCOMPARE(panel_->count_label()->text(), QStringLiteral("网页采集待保存"));
    QCOMPARE(panel_->line_field("name")->text(), QStringLiteral("web_capture"));
    // No folder was passed along with the draft, so the panel names the unfiled state instead of
    // leaving the field blank.
    QCOMPARE(panel_->line_field("folder")->text(), QStringLiteral("未分类"));
    QCOMPARE(panel_->line_field("description")->text(), QStringLiteral("黑色托特"));
    QCOMPARE(panel_->created_at()->text(), QStringLiteral("2024-06-01 08:00:00"));
    QCOMPARE(panel_->save_button()->text(), QStringLiteral("保存到栖木"));
    QVERIFY(!panel_->save_button()->isHidden());
    QVERIFY(panel_->save_button()->isEnabled());
    QVERIFY(panel_->source_value("source_page_url")->text().startsWith("<a href=\"http://shop.example/p\">"));

    QTest::keyClicks(panel_->line_field("model_no"), "K1");
    QTest::keyClicks(panel_->notes(), "n");
    panel_->rating()->setCurrentIndex(2);
    panel_->favorite()->click();
    // A draft has no record id that an edit could be filed under, so edits raise no signal. They
    // wait in the editors until values() collects them.
    QCOMPARE(text.count(), 0);
    QCOMPARE(discrete.count(), 0);
    const QVariantMap values = panel_->values();
    QCOMPARE(values.value("model_no").toString(), QStringLiteral("K1"));
    QCOMPARE(values.value("notes").toString(), QStringLiteral("n"));
    QCOMPARE(values.value("rating").toString(), QStringLiteral("A"));
    QCOMPARE(values.value("favorite").toBool(), true);

    // Losing write access locks the editors and the save button, but the button stays visible
    // because the draft is still open.
    panel_->set_writable(false);
    QVERIFY(!panel_->save_button()->isEnabled());
    QVERIFY(!panel_->line_field("name")->isEnabled());
    // Clearing the record also ends draft mode, otherwise the save button would stay visible for a
    // draft that is gone.
    panel_->set_record(std::nullopt);
    QVERIFY(!panel_->draft_mode());
    QVERIFY(panel_->save_button()->isHidden());
}

// The rows follow the order of preference for a draft's name: file name without its suffix, then
// page title, then a fixed default. Only the last suffix is cut, so a.b.jpg becomes a.b.
void TestDetailsPanel::draft_name_data() {
    QTest::addColumn<QVariantMap>("draft");
    QTest::addColumn<QString>("name");
    QTest::newRow("file stem") << QVariantMap{{"source_filename", "web_capture.png"}} << "web_capture";
    QTest::newRow("last suffix only") << QVariantMap{{"source_filename", "a.b.jpg"}} << "a.b";
    QTest::newRow("title") << QVariantMap{{"metadata", QVariantMap{{"source_title", "标题"}}}} << "标题";
    QTest::newRow("default") << QVariantMap{} << "网页采集图片";
}

void TestDetailsPanel::draft_name() {
    QFETCH(QVariantMap, draft);
    QFETCH(QString, name);
    panel_->set_draft(draft, QString());
    QCOMPARE(panel_->line_field("name")->text(), name);
}

void TestDetailsPanel::draft_folder() {
    panel_->set_record(sample_record(), 1);
    // While a stored record is shown this call must change nothing, because the displayed folder
    // belongs to that record and not to a draft.
    panel_->set_draft_folder("春季");
    QCOMPARE(panel_->line_field("folder")->text(), QStringLiteral("春季，样品"));
    panel_->set_draft({}, "夏季");
    QCOMPARE(panel_->line_field("folder")->text(), QStringLiteral("夏季"));
    // An empty name puts the draft back among the unfiled items.
    panel_->set_draft_folder(QString());
    QCOMPARE(panel_->line_field("folder")->text(), QStringLiteral("未分类"));
    QVERIFY(panel_->line_field("folder")->isReadOnly());
}

// A value becomes a link only if both key and scheme allow it: an https address under
// source_domain stays text, and so do javascript and file addresses under source_image_url. Links
// and plain text alike are HTML-escaped, surrounding blanks are trimmed, and a blank value becomes
// a dash.
void TestDetailsPanel::source_links_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("html");
    QTest::newRow("link escaped") << "source_page_url" << "https://s.example/p?a=1&b=\"2\""
                                  << "<a href=\"https://s.example/p?a=1&amp;b=&quot;2&quot;\">"
                                     "https://s.example/p?a=1&amp;b=&quot;2&quot;</a>";
    QTest::newRow("javascript is text") << "source_image_url" << "javascript:alert('x')"
                                        << "javascript:alert(&#x27;x&#x27;)";
    QTest::newRow("file is text") << "source_image_url" << "file:///etc/passwd" << "file:///etc/passwd";
    QTest::newRow("trimmed text") << "source_title" << "  <b>标题</b> " << "&lt;b&gt;标题&lt;/b&gt;";
    QTest::newRow("url in other key") << "source_domain" << "https://x.example" << "https://x.example";
    QTest::newRow("empty") << "source_page_url" << "   " << "-";
}

void TestDetailsPanel::source_links() {
    QFETCH(QString, key);
    QFETCH(QString, raw);
    QFETCH(QString, html);
    // The function is checked on its own first, then through the panel, so a failure tells whether
    // the conversion or its display went wrong.
    QCOMPARE(source_value_html(key, raw), html);
    panel_->set_record(QVariantMap{{"id", 1}, {key, raw}}, 1);
    QCOMPARE(panel_->source_value(key)->text(), html);
    // The label opens a clicked anchor by itself, so whatever source_value_html wraps in an anchor
    // can be launched. This is why other schemes have to remain text.
    QVERIFY(panel_->source_value(key)->openExternalLinks());
}

void TestDetailsPanel::save_status_fade() {
    QLabel* label = panel_->save_status_label();
    // The third argument asks for the message to fade away. Without it, as in the later saving
    // message, the text stays.
    panel_->set_save_status("已保存", "saved", true);
    QCOMPARE(label->text(), QStringLiteral("已保存"));
    QCOMPARE(label->property("state").toString(), QStringLiteral("saved"));
    QTRY_VERIFY_WITH_TIMEOUT(label->text().isEmpty(), 3000);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(label->graphicsEffect());
    // After the fade has emptied the label, the opacity must be full again, or the next message
    // would be set but remain invisible.
    QCOMPARE(effect->opacity(), 1.0);

    // A newer status within the fade wins and stays.
    panel_->set_save_status("已保存", "saved", true);
    QTRY_VERIFY_WITH_TIMEOUT(effect->opacity() < 1.0, 3000);  // the fade has begun
    panel_->set_save_status("正在保存…", "saving");
    // Checked straight after the call: the new message has to be fully visible at once, not
    // inherit the half-faded opacity.
    QCOMPARE(effect->opacity(), 1.0);
    // The fade stopped where it was, so nothing is left that would clear the newer status.
    for (const QAbstractAnimation* animation : panel_->findChildren<QAbstractAnimation*>())
        QCOMPARE(animation->state(), QAbstractAnimation::Stopped);
    QVERIFY(test::drain_events());
    QCOMPARE(label->text(), QStringLiteral("正在保存…"));
    QCOMPARE(label->property("state").toString(), QStringLiteral("saving"));
}

void TestDetailsPanel::writable_switch() {
    panel_->set_record(sample_record(), 1);
    panel_->set_writable(false);
    for (const auto& [key, editor] : panel_->fields()) QVERIFY2(!editor->isEnabled(), qPrintable(key));
    QVERIFY(!panel_->favorite()->isEnabled());
    panel_->set_writable(true);
    QVERIFY(panel_->line_field("name")->isEnabled());
    panel_->set_multi_selection(2);
    // Writing is allowed again, but with two items selected there is no single record to edit, so
    // the editors stay disabled.
    panel_->set_writable(true);
    QVERIFY(!panel_->line_field("name")->isEnabled());

    // The spy is created after the panel was shown, so it counts only the step from 360 to 400
    // pixels, which must give one signal carrying the new width.
    QSignalSpy widths(panel_.get(), &DetailsPanel::width_changed);
    panel_->resize(400, 900);
    QCOMPARE(widths.count(), 1);
    QCOMPARE(widths.last().at(0).toInt(), 400);

    // The folding source section.
    panel_->source_toggle()->click();
    QVERIFY(panel_->source_frame()->isHidden());
    QCOMPARE(panel_->source_toggle()->text(), QStringLiteral("▶ 来源信息"));
    panel_->source_toggle()->click();
    QCOMPARE(panel_->source_toggle()->text(), QStringLiteral("▼ 来源信息"));
}

void TestDetailsPanel::compressible_workspace() {
    QSplitter splitter;
    // Created without a parent because addWidget makes the splitter its owner.
    auto* workspace = new CompressibleWorkspace;
    auto* inner = new QWidget(workspace);
    inner->setMinimumSize(600, 100);
    splitter.addWidget(workspace);
    // Despite a child that needs 600 by 100 pixels, the workspace reports no minimum, so a
    // splitter may squeeze it as far as the user drags.
    QCOMPARE(workspace->minimumSizeHint(), QSize(0, 0));
    AssetRatingComboBox combo;
    QCOMPARE(combo.count(), 5);
    combo.setText("b");
    QCOMPARE(combo.text(), QStringLiteral("B"));
    // Clearing a plain combo box removes its entries. This one goes back to the unrated entry, so
    // the list stays usable.
    combo.clear();
    QCOMPARE(combo.currentText(), QStringLiteral("未评级"));
}

// Supplies main() with an application object, which widgets require. The moc include below is
// needed because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestDetailsPanel)
#include "tst_details_panel.moc"
