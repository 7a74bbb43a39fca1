/*
 * Checks how a board page picks, replaces, deletes and sizes card pictures, and what becomes of
 * the files behind them. Most tests call page methods directly on cards made by a PageFixture,
 * with a DialogScript answering the choosers; the session test uses an OpenBoardFixture, whose
 * store holds saved boards. Pictures are named in two ways: lists in structured_data hold
 * descriptors, while an image card has its own attachment_path. Names that drop out of use collect
 * in _pending_attachment_cleanup, and their files remain until end_session() decides.
 */
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/board_gallery_dialogs.h"
#include "boards/card_kinds.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Keeps the order of the names, so index 1 in a card's image list is names[1] in the tests.
QVariantList images(const QStringList& names) {
    QVariantList out;
    for (const QString& name : names) out << descriptor_of(name);
    return out;
}

}  // namespace

class TestCardImages : public QObject {
    Q_OBJECT
private slots:
    // A name resolves only if the real file lies in the attachment folder. Climbing out with two
    // dots, an absolute path, or a link in the folder whose target is outside all give an empty
    // string, as does a missing file; none of them throws.
    void attachment_names_stay_inside_the_folder() {
        PageFixture fixture;
        const QString inside = fixture.stored({"a.png"}).first();
        const QString outside = fixture.picture("outside.png");
        QFile::link(outside, QDir(fixture.attachments()).filePath("link.png"));
        // The expected path is built from the canonical folder, because the temporary folder may
        // itself be reached through a link and a plain path would then differ.
        QCOMPARE(fixture.page->_resolve_attachment(inside), QDir(fixture.attachments()).canonicalPath() + "/" + inside);
        QCOMPARE(fixture.page->_resolve_attachment("../pictures/outside.png"), QString());
        QCOMPARE(fixture.page->_resolve_attachment("link.png"), QString());
        QCOMPARE(fixture.page->_resolve_attachment(outside), QString());
        QCOMPARE(fixture.page->_resolve_attachment("missing.png"), QString());
        QCOMPARE(fixture.page->_resolve_attachment(""), QString());
    }

    // Thirty files are offered and the section takes the first 24, 0.png to 23.png, in the order
    // chosen. Just those 24 are recorded for the session.
    void choosers_keep_the_first_ones() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        BoardCardItem* card = fixture.add("s1", "series_plan", 470, 600);
        for (int i = 0; i < 30; ++i) script.files << fixture.picture(QString::number(i) + ".png");
        fixture.page->_add_series_section_images(card, "colors");
        const QVariantList added =
            card->record().value("structured_data").toMap().value("section_images").toMap().value("colors").toList();
        QCOMPARE(added.size(), 24);
        QCOMPARE(added.first().toMap().value("name").toString(), QStringLiteral("0.png"));
        QCOMPARE(fixture.page->_session_clipboard_attachments.size(), 24);
        fixture.page->_add_series_section_images(card, "sku");  // no image area there
        // Still one question after two calls: a section that holds no images must return before
        // the user is asked for a source.
        QCOMPARE(script.source_asks, 1);

        script.source = "library";
        script.assets = QList<qint64>{7, 3, 9};
        // With a limit of 1, the choice 7, 3, 9 is cut to asset 7. A library picture is described
        // by its asset id and has no attachment name.
        const QVariantList one = fixture.page->select_image_descriptors(1);
        QCOMPARE(one, (QVariantList{QVariantMap{{"source", "library"}, {"asset_id", 7}, {"name", "素材 7"}}}));
        // No selection at all yields an empty list, not an error.
        script.assets = std::nullopt;
        QCOMPARE(fixture.page->select_image_descriptors(1), QVariantList());
    }

    // The fixture argument false makes the page read-only. No DialogScript is installed here, so
    // the exception has to come before any chooser opens.
    void read_only_refuses_choosing() {
        PageFixture fixture(false);
        QVERIFY_THROWS_EXCEPTION(BoardReadOnlyError, fixture.page->select_image_descriptors(1));
    }

    // Fitting only ever raises a card: 300 becomes 394 for five images, but 500 stays 500. Growth
    // stops by twelve images, since fifteen give the same 466, and a card without images keeps its
    // height.
    void growing_to_images_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("expected");
        QTest::newRow("five") << 5 << 300.0 << 394.0;
        QTest::newRow("twelve") << 12 << 300.0 << 466.0;
        QTest::newRow("fifteen") << 15 << 300.0 << 466.0;
        QTest::newRow("already higher") << 5 << 500.0 << 500.0;
        QTest::newRow("none") << 0 << 120.0 << 120.0;
    }
    void growing_to_images() {
        QFETCH(int, count);
        QFETCH(double, height);
        QFETCH(double, expected);
        PageFixture fixture;
        QStringList names;
        // These names have no stored files behind them, so the height has to follow from the
        // number of entries and not from decoded pictures.
        for (int i = 0; i < count; ++i) names << QString::number(i) + ".png";
        BoardCardItem* card = fixture.add("m1", "material", 280, height, {{"material_images", images(names)}});
        fixture.page->_fit_card_to_images(card);
        QCOMPARE(card->rect().height(), expected);
        QCOMPARE(card->rect().width(), 280.0);
    }

    // A value of -1 marks the side that is not given. The card starts at 280 × 180, so width 140
    // is half and gives height 90, and height 90 gives width 140 in the same way.
    void image_card_size_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<QSizeF>("expected");
        QTest::newRow("width 140") << 140.0 << -1.0 << QSizeF(140, 90);
        QTest::newRow("height 90") << -1.0 << 90.0 << QSizeF(140, 90);
    }
    void image_card_size() {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(QSizeF, expected);
        PageFixture fixture;
        BoardCardItem* card = fixture.add("i1", "external_image", 280, 180);
        card->setSelected(true);
        // Exactly one side is passed and the other is nullopt, which asks the page to work it out
        // from the card's proportions. The card must be selected, as the call takes no card.
        fixture.page->_resize_selected_image(width > 0 ? std::optional<double>(width) : std::nullopt,
                                             height > 0 ? std::optional<double>(height) : std::nullopt);
        QCOMPARE(card->rect().size(), expected);
    }

    // Covers three ways for a name to drop out: replacing a list entry, deleting a list entry, and
    // replacing an image card's own picture. All three only queue the old name; no file is
    // removed.
    void replaced_and_deleted_names_wait_with_files_kept() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        const QStringList names = fixture.stored({"a.png", "b.png", "main.png"});
        BoardCardItem* card = fixture.add("m1", "competitor", 280, 400, {{"style_images", images(names.mid(0, 2))}});
        script.files = {fixture.picture("new.png", 60, 30)};
        // The path is a list key and an index. Replacing keeps the entry's position, so b.png is
        // still at index 1 for the delete that follows, and only new.png remains.
        fixture.page->_replace_card_image(card, {"style_images", 0});
        fixture.page->_delete_card_image(card, {"style_images", 1});
        const QVariantList left = card->record().value("structured_data").toMap().value("style_images").toList();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().toMap().value("name").toString(), QStringLiteral("new.png"));
        QCOMPARE(card->rect().height(), 400.0);  // deleting keeps the height

        BoardCardItem* image = fixture.add("i1", "external_image", 280, 180, {}, {}, {{"attachment_path", names[2]}});
        // replace_selected_image() works on the selection, so the first card must not be left
        // selected beside the image card.
        fixture.page->scene->clearSelection();
        image->setSelected(true);
        script.files = {fixture.picture("tall.png", 30, 60)};
        fixture.page->replace_selected_image();
        // The card takes the shape of the new picture: 30 × 60 is 1:2, and so is 110 × 220. The
        // old 280 × 180 frame is not kept.
        QCOMPARE(image->rect().size(), QSizeF(110, 220));
        QCOMPARE(image->record().value("title").toString(), QStringLiteral("tall.png"));
        // The resolved path must be refreshed together with the stored name, or the card would go
        // on pointing at the old file.
        QVERIFY(image->record()
                    .value("resolved_attachment")
                    .toString()
                    .endsWith(image->record().value("attachment_path").toString()));

        QCOMPARE(fixture.page->_pending_attachment_cleanup, (QSet<QString>{names[0], names[1], names[2]}));
        for (const QString& name : names) QVERIFY(fixture.attachment_exists(name));
    }

    // A replaced picture waits for the end of the session; then it goes unless a card of any
    // board still names it. The new one stays.
    void replaced_file_goes_when_the_session_ends_data() {
        QTest::addColumn<bool>("used_elsewhere");
        QTest::newRow("used nowhere else") << false;
        QTest::newRow("used on another board") << true;
    }
    void replaced_file_goes_when_the_session_ends() {
        QFETCH(bool, used_elsewhere);
        OpenBoardFixture fixture;
        const QString old_name = fixture.stored({"old.png"}).first();
        // Both cards name the same file under different ids, which is what makes it shared in the
        // second row.
        const auto image_card = [&old_name](const QString& id) {
            return QVariantMap{{"id", id},         {"item_type", "external_image"}, {"title", "old.png"},
                               {"x", 0.0},         {"y", 0.0},                      {"width", 280.0},
                               {"height", 210.0},  {"attachment_path", old_name}};
        };
        // This board is filled but not opened, so its use of the file has to be found beyond the
        // cards on the open page.
        if (used_elsewhere) fixture.store->add_items(fixture.store->create_board("别的板"), {image_card("other")});
        fixture.store->add_items(fixture.board, {image_card("i1")});
        fixture.page->open_board(fixture.board);
        fixture.page->card_by_id("i1")->setSelected(true);
        fixture.dialogs.files = {fixture.picture("new.png", 60, 30)};
        fixture.page->replace_selected_image();
        const QString new_name = fixture.page->card_by_id("i1")->record().value("attachment_path").toString();
        QVERIFY(!new_name.isEmpty() && new_name != old_name);
        QVERIFY(fixture.attachment_exists(old_name));  // undo may still want it
        // Ending the session is what settles the queue: the old file survives only in the row
        // where the other board names it.
        QVERIFY(fixture.page->end_session());
        QCOMPARE(fixture.attachment_exists(old_name), used_elsewhere);
        QVERIFY(fixture.attachment_exists(new_name));
    }

    // Choosing from the library changes the kind of card, not just its picture. The asset id is
    // set and both traces of the attachment go: the name becomes empty and the resolved path is
    // removed, so the record has a single source.
    void library_replacement_turns_the_card_into_an_asset() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        script.source = "library";
        script.assets = QList<qint64>{42};
        BoardCardItem* image = fixture.add("i1", "external_image", 280, 180, {}, {},
                                           {{"attachment_path", "x.png"}, {"resolved_attachment", "/x.png"}});
        image->setSelected(true);
        fixture.page->replace_selected_image();
        QCOMPARE(image->item_type(), QStringLiteral("asset_image"));
        QCOMPARE(image->record().value("asset_id").toLongLong(), 42);
        QCOMPARE(image->record().value("attachment_path").toString(), QString());
        QVERIFY(!image->record().contains("resolved_attachment"));
        QCOMPARE(image->rect().size(), QSizeF(280, 180));  // unreadable picture
    }

    // The text file has a picture's extension but cannot be decoded. The error ends in a message
    // box instead of leaving the call, and it must come before any change: the card keeps x.png
    // and nothing is queued for cleanup.
    void chooser_error_is_shown_in_a_box() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        GuardBoxCatcher boxes;
        const QString bad = fixture.root.file("pictures/bad.heic");
        test::write_file(bad, "not a picture");
        script.files = {bad};
        BoardCardItem* image = fixture.add("i1", "external_image", 280, 180, {}, {}, {{"attachment_path", "x.png"}});
        image->setSelected(true);
        fixture.page->replace_selected_image();
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("灵感板|当前程序无法解码图片：") + bad});
        QCOMPARE(image->record().value("attachment_path").toString(), QStringLiteral("x.png"));
        QVERIFY(fixture.page->_pending_attachment_cleanup.isEmpty());
    }

    // The properties panel describes the chosen image instead of the card when one is remembered.
    // Index 1 must lead to b.png, which the end of the file path shows.
    void details_form_of_a_chosen_image() {
        PageFixture fixture;
        const QStringList names = fixture.stored({"a.png", "b.png"});
        BoardCardItem* card = fixture.add("m1", "material", 280, 400, {{"material_images", images(names)}});
        fixture.page->_select_card_image(card, {}, {"material_images", 1});
        QVERIFY(card->isSelected());
        fixture.page->_rebuild_properties({card});
        QCOMPARE(fixture.page->property_summary->text(), QStringLiteral("图片详情"));
        QCOMPARE(property_field<QLabel>(*fixture.page, "尺寸")->text(), QStringLiteral("40 × 30"));
        QCOMPARE(property_field<QLabel>(*fixture.page, "来源")->text(), QStringLiteral("电脑本地"));
        QVERIFY(fixture.page->property_body->findChild<QWidget*>("boardPropertyImageThumbnails"));
        QVERIFY(property_field<QPlainTextEdit>(*fixture.page, "文件路径")->toPlainText().endsWith(names[1]));
        // An index that no longer exists forgets the chosen image.
        fixture.page->_selected_card_image = std::make_pair(card, QVariantList{"material_images", 5});
        fixture.page->_rebuild_properties({card});
        QVERIFY(!fixture.page->_selected_card_image);
        // With the choice forgotten, the panel falls back to its heading and summary rows.
        QCOMPARE(property_rows(*fixture.page), (QStringList{"属性", "<summary>"}));
    }

    // Removing a.png and adding c.png leaves b.png and c.png. The removed name is queued with its
    // file kept, the new one is recorded for the session, and the card grows from 300 to 322 to
    // fit the two images.
    void gallery_edit_registers_attachment_changes() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        const QStringList names = fixture.stored({"a.png", "b.png"});
        BoardCardItem* card = fixture.add("m1", "material", 280, 300, {{"material_images", images(names)}});
        script.files = {fixture.picture("c.png")};
        script.exec = [](QDialog* d) {
            auto* gallery = static_cast<ImageGalleryDialog*>(d);
            // Row 0 is removed before the new file is added, so it is a.png that goes.
            gallery->list()->setCurrentRow(0);
            gallery->remove_current();
            gallery->add_images();
            gallery->accept();
            return int(QDialog::Accepted);
        };
        fixture.page->_edit_item_gallery(card, "material_images", "材质图片", 12);
        QCOMPARE(card->record().value("structured_data").toMap().value("material_images").toList().size(), 2);
        QCOMPARE(fixture.page->_pending_attachment_cleanup, QSet<QString>{names[0]});
        QCOMPARE(fixture.page->_session_clipboard_attachments.size(), 1);
        QCOMPARE(card->rect().height(), 322.0);
        QVERIFY(fixture.attachment_exists(names[0]));
    }
};

// Creates the application object and runs the slots; the moc include must follow because the test
// class is declared in this source file.
QTEST_MAIN(TestCardImages)
#include "tst_card_images.moc"
