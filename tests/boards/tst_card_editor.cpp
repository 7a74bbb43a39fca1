/*
 * Checks that editing a card through its dialog reads old data, writes the right record and keeps
 * attachment files in step. The tests put a card on a fixture page, build a CardEditorDialog over
 * it, change its widgets or galleries, and compare the card's record afterwards. Closing and
 * saving are separate steps: accept() checks the input, apply() writes the record, and
 * commit_attachment_changes() hands dropped file names to the page. Where a nested dialog or file
 * chooser would wait for a user, a DialogScript must be installed first to answer it.
 */
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/board_card_dialogs.h"
#include "boards/board_gallery_dialogs.h"
#include "boards/card_kinds.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Scans the dialog's label and editor pairs in order and returns the first match. An unknown label
// gives nullptr, which the tests dereference unchecked, so renaming a label in the dialog crashes
// them instead of failing a comparison.
QLineEdit* field(CardEditorDialog& dialog, const QString& name) {
    for (const auto& [n, edit] : dialog.fields)
        if (n == name) return edit;
    return nullptr;
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for its
// namesake. Fixtures are locals of each test, so no card or file carries over.
class TestCardEditor : public QObject {
    Q_OBJECT
private slots:
    // The value stored under the older key fills the field with the newer label. Saving writes M-8
    // under the newer key and leaves M-7 under the older one, so the old entry is neither updated
    // nor removed.
    void material_reads_the_older_number_key() {
        PageFixture fixture;
        BoardCardItem* card = fixture.add("m1", "material", 280, 300, {{"材料编号", "M-7"}});
        CardEditorDialog dialog(card, fixture.page.get());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("编辑材质"));
        QCOMPARE(dialog.fields.size(), 14);
        QCOMPARE(field(dialog, "材质编号")->text(), QStringLiteral("M-7"));
        field(dialog, "材质编号")->setText(QStringLiteral("M-8"));
        dialog.apply();
        const QVariantMap data = card->record().value("structured_data").toMap();
        QCOMPARE(data.value("材质编号").toString(), QStringLiteral("M-8"));
        QCOMPARE(data.value("材料编号").toString(), QStringLiteral("M-7"));
    }

    // The two keys differ only in the spaces around SKU. Applying an otherwise empty plan still
    // writes the planning fields as empty strings and a section_images map of 8 entries, one more
    // than the 7 image fields the dialog offers.
    void series_takes_the_older_sku_key_and_fills_planning_fields() {
        PageFixture fixture;
        BoardCardItem* card = fixture.add("s1", "series_plan", 470, 600, {{"预计SKU数量", "12"}});
        CardEditorDialog dialog(card, fixture.page.get());
        QCOMPARE(field(dialog, "预计 SKU 数量")->text(), QStringLiteral("12"));
        QCOMPARE(int(dialog.series_image_fields.size()), 7);
        dialog.apply();
        const QVariantMap data = card->record().value("structured_data").toMap();
        for (const QString& name : SERIES_PLANNING_FIELDS) QCOMPARE(data.value(name), QVariant(QString()));
        QCOMPARE(data.value("section_images").toMap().size(), 8);
    }

    // The older flat list merges into the positioning section: old1 is in both places and counts
    // once, old2 is added, and the plain string is dropped, giving 2. One new picture makes 3, and
    // apply() then empties the old list.
    void legacy_series_images_move_into_the_section() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        const QStringList names = fixture.stored({"old1.png", "old2.png"});
        BoardCardItem* card =
            fixture.add("s1", "series_plan", 470, 600,
                        {{"series_images", QVariantList{descriptor_of(names[0]), descriptor_of(names[1]), "not a map"}},
                         {"section_images", QVariantMap{{"positioning", QVariantList{descriptor_of(names[0])}}}}});
        CardEditorDialog dialog(card, fixture.page.get());
        board_ui::SeriesImageField* positioning = dialog.series_image_fields.at("positioning");
        QCOMPARE(positioning->entry_count(), 2);  // the repeat and the non-map are shown once / not at all
        script.files = {fixture.picture("new.png")};
        // Acts as the user inside the nested gallery: it adds the scripted file and presses OK.
        // The returned code is the dialog result, so it has to agree with accept().
        script.exec = [](QDialog* d) {
            auto* gallery = qobject_cast<ImageGalleryDialog*>(d);
            gallery->add_images();
            gallery->accept();
            return int(QDialog::Accepted);
        };
        positioning->add_images();
        QCOMPARE(dialog._created_attachment_paths.size(), 1);
        dialog.apply();
        const QVariantMap data = card->record().value("structured_data").toMap();
        QCOMPARE(data.value("section_images").toMap().value("positioning").toList().size(), 3);
        QCOMPARE(data.value("series_images").toList(), QVariantList());
    }

    // The section's pictures are painted controls, not buttons: they must still open the viewer at
    // their own picture by click and by key, take no click released off them, and name their picture.
    void series_thumbnails_open_their_picture() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        const QStringList names = fixture.stored({"a.png", "b.png"});
        BoardCardItem* card = fixture.add(
            "s1", "series_plan", 470, 600,
            {{"section_images",
              QVariantMap{{"positioning", QVariantList{descriptor_of(names[0], "甲"), descriptor_of(names[1])}}}}});
        CardEditorDialog dialog(card, fixture.page.get());
        // Shown rather than executed, so the test keeps control and can send mouse and key events
        // to visible widgets.
        dialog.show();
        board_ui::SeriesImageField* positioning = dialog.series_image_fields.at("positioning");
        QList<int> opened;
        script.exec = [&opened](QDialog* d) {
            if (auto* viewer = qobject_cast<BoardImageViewerDialog*>(d)) opened << viewer->index;
            return int(QDialog::Rejected);
        };
        board_ui::SeriesThumbnail* first = positioning->thumbnail(0);
        board_ui::SeriesThumbnail* second = positioning->thumbnail(1);
        QCOMPARE(first->toolTip(), QStringLiteral("甲"));
        QCOMPARE(second->toolTip(), QStringLiteral("图片 2"));
        QCOMPARE(second->size(), QSize(82, 66));
        QTest::mouseClick(second, Qt::LeftButton);
        QCOMPARE(opened, QList<int>{1});
        QTest::mousePress(first, Qt::LeftButton);
        // The release at x = 200 lies beyond the 82 pixel width of a thumbnail, so the press must
        // not count as a click and the opened list stays at one entry.
        QTest::mouseRelease(first, Qt::LeftButton, {}, QPoint(200, 10));
        QCOMPARE(opened, QList<int>{1});
        QTest::mouseClick(first, Qt::RightButton);
        QCOMPARE(opened, QList<int>{1});
        first->setFocus();
        QTest::keyClick(first, Qt::Key_Space);
        QCOMPARE(opened, (QList<int>{1, 0}));
        // The picture may arrive after the widget is built, so this polls while events run instead
        // of checking once.
        QTRY_VERIFY(!second->picture().isNull());
    }

    // The first row has capitals and outer spaces on purpose: the scheme check must ignore both.
    // An empty link is allowed, while a host without a scheme is not.
    void link_rules_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https") << QStringLiteral(" HTTPS://example.com/a ") << true;
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("ftp") << QStringLiteral("ftp://example.com") << false;
        QTest::newRow("bare host") << QStringLiteral("example.com") << false;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
    }
    void link_rules() {
        QFETCH(QString, link);
        QFETCH(bool, accepted);
        PageFixture fixture;
        DialogScript script;
        script.install();
        BoardCardItem* card = fixture.add("u1", "url", 260, 140, {}, {}, {{"source_url", "https://old.example"}});
        CardEditorDialog dialog(card, fixture.page.get());
        dialog.title->setText(QStringLiteral("新标题"));
        dialog.source->setText(link);
        dialog.accept();
        QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
        if (accepted) {
            dialog.apply();
            QCOMPARE(card->record().value("source_url").toString(), link.trimmed());
            QCOMPARE(card->record().value("title").toString(), QStringLiteral("新标题"));
            return;
        }
        QCOMPARE(script.shown, QStringList{QStringLiteral("输入无效|网址只允许使用 HTTP 或 HTTPS。")});
        QCOMPARE(dialog.title->text(), QStringLiteral("新标题"));  // the input stays for a correction
        // apply() repeats the check itself and throws even when called after a failed accept(). It
        // must do so before writing anything: the title was changed too, yet the record keeps its
        // old one.
        QVERIFY_THROWS_EXCEPTION(BoardValidationError, dialog.apply());
        QCOMPARE(card->record().value("title").toString(), QStringLiteral("url"));
        QCOMPARE(card->record().value("source_url").toString(), QStringLiteral("https://old.example"));
    }

    // OK in the gallery already creates the files, although the card editor is still open.
    // Rejecting the outer dialog therefore has to delete them, and the record never gains the
    // image list.
    void cancel_after_gallery_ok_deletes_new_files() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        BoardCardItem* card = fixture.add("m1", "material", 280, 300);
        CardEditorDialog dialog(card, fixture.page.get());
        script.files = {fixture.picture("a.png"), fixture.picture("b.png")};
        script.exec = [](QDialog* d) {
            auto* gallery = qobject_cast<ImageGalleryDialog*>(d);
            gallery->add_images();
            gallery->accept();
            return int(QDialog::Accepted);
        };
        dialog.edit_gallery();
        // Copied so that the names remain available for the checks after reject().
        const QStringList created = dialog._created_attachment_paths;
        QCOMPARE(created.size(), 2);
        for (const QString& name : created) QVERIFY(fixture.attachment_exists(name));
        dialog.reject();
        for (const QString& name : created) QVERIFY(!fixture.attachment_exists(name));
        QCOMPARE(card->record().value("structured_data").toMap().value("material_images"), QVariant());
    }

    // Dropping an image only queues its name on the page when the changes are committed. The file
    // itself stays, though the saved list has shrunk from 2 to 1.
    void removed_image_waits_for_the_session_end() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        const QStringList names = fixture.stored({"keep.png", "drop.png"});
        BoardCardItem* card =
            fixture.add("m1", "hardware", 280, 300,
                        {{"hardware_images", QVariantList{descriptor_of(names[0]), descriptor_of(names[1])}}});
        CardEditorDialog dialog(card, fixture.page.get());
        script.exec = [](QDialog* d) {
            auto* gallery = qobject_cast<ImageGalleryDialog*>(d);
            // remove_current() works on the current row, so the second image must be made current
            // first.
            gallery->list()->setCurrentRow(1);
            gallery->remove_current();
            gallery->accept();
            return int(QDialog::Accepted);
        };
        dialog.edit_gallery();
        dialog.accept();
        dialog.apply();
        dialog.commit_attachment_changes();
        QCOMPARE(fixture.page->_pending_attachment_cleanup, QSet<QString>{names[1]});
        QVERIFY(fixture.attachment_exists(names[1]));
        QCOMPARE(card->record().value("structured_data").toMap().value("hardware_images").toList().size(), 1);
    }
};

// Supplies main() with the application object that widgets need. The moc include below is required
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestCardEditor)
#include "tst_card_editor.moc"
