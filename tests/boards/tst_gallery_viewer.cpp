/*
 * Drives the image gallery dialog and the full-size image viewer against a page from PageFixture,
 * checking both what the dialogs hold and what lies in the attachment folder. A gallery test that
 * adds files first installs a DialogScript, whose files list supplies the chooser's answer and
 * whose shown list records messages as "title|text". Descriptors flow from the constructor through
 * add, paste, remove or reorder into the gallery's descriptors list, while files imported on the
 * way are tracked separately. How the dialog ends, by reject or accept, decides which of those
 * files stay on disk.
 */
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/board_gallery_dialogs.h"
#include "boards/board_picture_cache.h"

using namespace qimu;
using namespace qimu::test;

class TestGalleryViewer : public QObject {
    Q_OBJECT
private slots:
    void full_gallery_opens_no_chooser() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        QVariantList images;
        for (const QString& name : fixture.stored({"1.png", "2.png", "3.png", "4.png", "5.png", "6.png", "7.png",
                                                   "8.png", "9.png", "10.png", "11.png", "12.png"}))
            images << descriptor_of(name);
        // Twelve descriptors against a limit of 12 leave no room, so both calls below must stop at
        // the limit message before asking for a source. That is why source_asks stays 0 while the
        // same message is recorded twice, once for each way of adding.
        ImageGalleryDialog gallery(fixture.page.get(), images, "材质图片", 12);
        gallery.add_images();
        gallery.paste_images();
        QCOMPARE(script.source_asks, 0);
        QCOMPARE(script.shown, QStringList(2, QStringLiteral("图片数量|最多支持 12 张图片。")));
    }

    void cancel_discards_only_new_unreferenced_files() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        const QStringList initial = fixture.stored({"old.png"});
        ImageGalleryDialog gallery(fixture.page.get(), {descriptor_of(initial[0])}, "材质图片");
        script.files = {fixture.picture("a.png"), fixture.picture("b.png"), fixture.picture("c.png")};
        gallery.add_images();
        // One initial image plus the three chosen files make four. Only the three imported here
        // count as created, and that distinction decides what reject may delete.
        QCOMPARE(gallery.descriptors.size(), 4);
        const QStringList created = gallery.created_attachment_paths();
        QCOMPARE(created.size(), 3);
        // Another board's card refers to one of the new files: that one stays.
        const QString board = fixture.store->create_board("别的板");
        fixture.store->add_item(board, {{"item_type", "external_image"}, {"attachment_path", created[2]}});
        gallery.list()->setCurrentRow(0);
        gallery.remove_current();  // the initial image, removed in the dialog
        // Rejecting deletes the created files that no card refers to, here created[0] and
        // created[1]. The initial image was taken out of the list but was not created by this
        // dialog, so its file has to outlive the cancel.
        gallery.reject();
        QVERIFY(!fixture.attachment_exists(created[0]));
        QVERIFY(!fixture.attachment_exists(created[1]));
        QVERIFY(fixture.attachment_exists(created[2]));
        QVERIFY(fixture.attachment_exists(initial[0]));
    }

    void created_names_survive_removal_until_ok() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        ImageGalleryDialog gallery(fixture.page.get(), {}, "款式图");
        script.files = {fixture.picture("a.png"), fixture.picture("b.png"), fixture.picture("c.png")};
        gallery.add_images();
        gallery.list()->setCurrentRow(0);
        gallery.remove_current();
        // No row is selected again before this call, so the list must still have a current row
        // after the first removal. Three images less two leave the one descriptor checked below.
        gallery.remove_current();
        gallery.accept();
        QCOMPARE(gallery.created_attachment_paths().size(), 3);
        QCOMPARE(gallery.descriptors.size(), 1);
        for (const QString& name : gallery.created_attachment_paths()) QVERIFY(fixture.attachment_exists(name));
    }

    void dragged_order_is_the_order() {
        PageFixture fixture;
        QVariantList images;
        for (const char* name : {"a", "b", "c"}) images << descriptor_of(QString(name) + ".png", name);
        ImageGalleryDialog gallery(fixture.page.get(), images, "图");
        // The list's own move, as a drop within it makes.
        QVERIFY(gallery.list()->model()->moveRow(QModelIndex(), 2, QModelIndex(), 0));
        // The move turned a, b, c into c, a, b, so row 0 is now c and removing it leaves a, b. Had
        // the removal gone by the old order, a would be lost and c kept.
        gallery.list()->setCurrentRow(0);
        gallery.remove_current();
        gallery.accept();
        QStringList names;
        for (const QVariant& d : gallery.descriptors) names << d.toMap().value("name").toString();
        QCOMPARE(names, (QStringList{"a", "b"}));
    }

    void chooser_error_is_shown_and_list_kept() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        GuardBoxCatcher boxes;
        const QString bad = fixture.root.file("pictures/bad.png");
        test::write_file(bad, "not a picture");
        // The good file comes first on purpose: the failure of the second must also undo the
        // first, so neither a descriptor nor a copied attachment of ok.png remains.
        script.files = {fixture.picture("ok.png"), bad};
        ImageGalleryDialog gallery(fixture.page.get(), {}, "图");
        gallery.add_images();
        QCOMPARE(gallery.descriptors.size(), 0);
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("添加图片失败|当前程序无法解码图片：") + bad});
        QVERIFY(QDir(fixture.attachments()).entryList(QDir::Files).isEmpty());
    }

    void paste_key_in_text_input_is_left_to_it() {
        PageFixture fixture;
        DialogScript script;
        script.install();
        ImageGalleryDialog gallery(fixture.page.get(), {}, "图");
        auto* input = new QLineEdit(&gallery);
        gallery.show();
        // Keyboard focus and key events depend on an active window, so the test waits for it
        // before focusing the input.
        QVERIFY(QTest::qWaitForWindowActive(&gallery));
        input->setFocus();
        QApplication::clipboard()->setText(QStringLiteral("粘贴的字"));
        QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(input->text(), QStringLiteral("粘贴的字"));
        QCOMPARE(gallery.descriptors.size(), 0);
        // Outside a text input the key pastes images: here none, so the notice says so.
        gallery.list()->setFocus();
        QTest::keyClick(gallery.list(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(fixture.page->notice_label->text(), QStringLiteral("剪贴板中没有可用的图片"));
    }

    void viewer_wraps_and_zooms() {
        PageFixture fixture;
        const QStringList names = fixture.stored({"a.png", "b.png"});
        QVERIFY(fixture.page->resolve_image_descriptor(descriptor_of(names[1])).endsWith(names[1]));
        BoardImageViewerDialog viewer(fixture.page.get(), {descriptor_of(names[0], "甲"), descriptor_of(names[1])}, 1);
        QCOMPARE(viewer.index, 1);
        QCOMPARE(viewer.info_label()->text(), QStringLiteral("2 / 2  ·  40×30"));
        QCOMPARE(viewer.windowTitle(), names[1]);
        // Index 1 is the last of two, so stepping on wraps to 0.
        viewer.next();
        QCOMPARE(viewer.index, 0);
        QCOMPARE(viewer.windowTitle(), QStringLiteral("甲"));
        // The full picture arrives some time after the step, so this polls instead of checking
        // once; zooming is measured only on the loaded picture.
        QTRY_VERIFY(viewer.full_loaded());
        viewer.zoom_in();
        viewer.zoom_in();
        // Two steps of 1.2 give 1.44, thus 57.6 × 43.2, and the expected size drops the fractions.
        QCOMPARE(viewer.image_label()->pixmap().size(), QSize(57, 43));  // 40 × 30 at 1.44
        // From 1.44, a dozen more steps of 1.2 already pass 12, so forty are ample to reach the
        // cap; the further step afterwards must leave it exactly there.
        for (int i = 0; i < 40; ++i) viewer.zoom_in();
        QCOMPARE(viewer.zoom, 12.0);
        viewer.zoom_in();
        QCOMPARE(viewer.zoom, 12.0);
    }

    void viewer_names_a_missing_image() {
        PageFixture fixture;
        // A path that leads out of the attachment folder gives no picture, yet the entry still
        // counts as 1 / 1, with size 0×0 and the general window title.
        BoardImageViewerDialog viewer(fixture.page.get(), {descriptor_of("../outside.png")});
        QCOMPARE(viewer.image_label()->text(), QStringLiteral("图片不可用"));
        QCOMPARE(viewer.info_label()->text(), QStringLiteral("1 / 1  ·  0×0"));
        QCOMPARE(viewer.windowTitle(), QStringLiteral("查看大图"));
    }
};

QTEST_MAIN(TestGalleryViewer)
#include "tst_gallery_viewer.moc"
