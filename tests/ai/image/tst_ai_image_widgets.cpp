/*
 * Drives the AI image widgets from the outside: result cards, their clickable picture, the prompt
 * editor, the reference chip and the preview dialog. Small solid-colour results go in, and
 * signals, label texts, files and the clipboard are read back. Prompts takes the place of the
 * warning, save and preview windows, so no test waits on a modal window and each request can be
 * checked. The window hooks, the clipboard and HOME belong to the whole process, so a test sets up
 * what it needs before it acts.
 */
#include <QSignalSpy>
#include <QTest>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QFile>
#include <QGraphicsPixmapItem>
#include <QMenu>
#include <QMouseEvent>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include "ai/image/ai_image_widgets.h"
#include "core/image_codec.h"
#include "test_support.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

namespace {

// The default of 40 by 30 is what the saving and clipboard checks expect, so changing it breaks
// them. The fill is needed because a QImage made from a size starts with undefined pixels.
QImage picture(QSize size = {40, 30}, QColor colour = QColor(200, 40, 60)) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(colour);
    return image;
}

// Each call takes a new id, so a test that compares ids must keep the result it passed in. The
// path stays unset; tests of the file fallback pass a null image and set the path themselves.
AIImageGenerationResult make_result(const QString& title = QStringLiteral("Gemini 方案 1"),
                                    const QImage& image = picture()) {
    AIImageGenerationResult result;
    result.id = new_ai_image_id();
    result.task_id = QStringLiteral("t1");
    result.image = image;
    result.title = title;
    result.provider = GEMINI_PROVIDER_ID;
    return result;
}

// Answers the widgets' windows and records what they asked.
struct Prompts {
    QStringList warnings;  // "title|text"
    // offered_folder receives the whole suggested path, file name included, for example a folder
    // followed by 款式_A.png.
    QString offered_folder, offered_filters;
    // Path first, chosen filter second. Left at its default, the pair of empty strings acts as a
    // cancelled dialog.
    std::pair<QString, QString> answer;
    int save_dialogs = 0;
    QList<QString> previews;  // titles of preview dialogs run
    QSize preview_pixmap;

    // The hooks capture this, so the object has to stay in place while they are installed. Tests
    // declare it before their widgets, which are then destroyed first, while the hooks still point
    // at a live object.
    Prompts() {
        auto& prompts = ai_image_widget_prompts();
        prompts.warning = [this](QWidget*, const QString& title, const QString& text) {
            warnings.append(title + u'|' + text);
        };
        prompts.save_file = [this](QWidget*, const QString& title, const QString& folder, const QString& filters) {
            ++save_dialogs;
            offered_folder = folder;
            offered_filters = filters;
            // Any title other than the expected one gets an empty answer, so a save dialog opened
            // under a wrong title makes the saving tests fail.
            return title == u"保存图片" ? answer : std::make_pair(QString(), QString());
        };
        prompts.run_preview = [this](AIImagePreviewDialog& dialog) {
            previews.append(dialog.windowTitle());
            // The size is copied here, while the dialog is certain to exist; keeping a pointer to
            // it could outlast the dialog.
            preview_pixmap = dialog.view->image_item->pixmap().size();
        };
    }
    ~Prompts() { reset_ai_image_widget_prompts(); }
};

}  // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data is not a test of
// its own: it fills the table for the slot of the same name, which then runs once per row.
class TestAIImageWidgets : public QObject {
    Q_OBJECT

private slots:
    void suggested_names_data();
    void suggested_names();
    void saving_by_filter_and_suffix_data();
    void saving_by_filter_and_suffix();
    void save_offers_pictures_folder_and_can_be_cancelled();
    void empty_picture_uses_the_file_at_its_path();
    void empty_picture_without_file_warns();
    void read_only_card_still_saves_and_copies();
    void writable_card_buttons_emit_the_result();
    void card_detail_lines();
    void label_clicks_and_overlay();
    void card_text_is_selectable_data();
    void card_text_is_selectable();
    void prompt_paste_data();
    void prompt_paste();
    void prompt_drop_of_files();
    void chip_preview_and_removal();
    void preview_dialog_fits_then_zooms();
};

void TestAIImageWidgets::suggested_names_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("name");
    // Slash, colon and question mark are each replaced by one underscore, so the last one remains
    // visible before the suffix.
    QTest::newRow("path-like") << "a/b:c?"
                               << "a_b_c_.png";
    // Once the dots and blanks are stripped nothing is left, so the default name is expected, just
    // as for an empty title.
    QTest::newRow("dots and blanks") << " . . ..  "
                                     << "AI生成图片.png";
    QTest::newRow("empty") << ""
                           << "AI生成图片.png";
    // A known picture suffix is replaced rather than doubled, whatever its case: photo.PNG gives
    // photo.png, not photo.PNG.png.
    QTest::newRow("capital suffix") << "photo.PNG"
                                    << "photo.png";
    QTest::newRow("jpeg suffix") << "  shot.JpEg "
                                 << "shot.png";
    QTest::newRow("other suffix kept") << "notes.txt"
                                       << "notes.txt.png";
    // Removing the suffix leaves an empty stem, which must lead to the default name and not to a
    // bare .png.
    QTest::newRow("only a suffix") << ".webp"
                                   << "AI生成图片.png";
    // The tab and the character 0x01 become underscores and the final dot goes. The hex escape
    // ends before z, since z is not a hex digit.
    QTest::newRow("controls and trailing dot") << "x\ty\x01z."
                                               << "x_y_z.png";
    // The limit of 120 applies to the stem alone, so the full name comes to 124 characters with
    // .png.
    QTest::newRow("150 characters") << QString(150, u'款') << QString(120, u'款') + ".png";
}

void TestAIImageWidgets::suggested_names() {
    QFETCH(QString, title);
    QFETCH(QString, name);
    QCOMPARE(_suggested_image_name(make_result(title)), name);
}

void TestAIImageWidgets::saving_by_filter_and_suffix_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("written");  // empty: nothing may be written
    QTest::addColumn<int>("format");
    // The rows pick filters by position: 0 is PNG, 1 JPEG, 2 WebP and 3 BMP. Reordering the
    // constant means changing the indices here.
    const QStringList filters = AI_IMAGE_SAVE_FILTERS.split(QStringLiteral(";;"));
    QTest::newRow("JPEG filter, no suffix") << "out" << filters[1] << "out.jpg" << int(ImageFormat::Jpeg);
    // A known suffix typed by the user wins over the selected filter, both for the name and for
    // the encoding.
    QTest::newRow("webp under PNG filter") << "pic.webp" << filters[0] << "pic.webp" << int(ImageFormat::Webp);
    QTest::newRow("PNG filter") << "plain" << filters[0] << "plain.png" << int(ImageFormat::Png);
    QTest::newRow("WebP filter") << "w" << filters[2] << "w.webp" << int(ImageFormat::Webp);
    QTest::newRow("BMP filter") << "b" << filters[3] << "b.bmp" << int(ImageFormat::Bmp);
    // The typed spelling and case are kept: j.JPEG is not renamed to j.jpg and gains no .bmp.
    QTest::newRow("jpeg typed under BMP") << "j.JPEG" << filters[3] << "j.JPEG" << int(ImageFormat::Jpeg);
    // An unknown suffix is refused instead of being completed to x.gif.png. The format 0 is never
    // compared, because the test returns early when nothing is to be written.
    QTest::newRow("unknown suffix") << "x.gif" << filters[0] << "" << 0;
}

void TestAIImageWidgets::saving_by_filter_and_suffix() {
    QFETCH(QString, typed);
    QFETCH(QString, filter);
    QFETCH(QString, written);
    QFETCH(int, format);
    test::TempDataRoot root;
    Prompts prompts;
    // The typed name becomes a full path in the temporary root, as a file dialog would return it.
    prompts.answer = {root.file(typed), filter};
    AIImageResultCard card(make_result());
    const bool saved = card.save_image();
    QCOMPARE(saved, !written.isEmpty());
    if (written.isEmpty()) {
        QCOMPARE(prompts.warnings,
                 QStringList{
                     QStringLiteral("保存图片失败|无法保存图片到：\n%1\n\n图片编码或写入失败").arg(root.file(typed))});
        // A refused save must not leave an empty or partial file under the typed name.
        QVERIFY(!QFile::exists(root.file(typed)));
        return;
    }
    QVERIFY(prompts.warnings.isEmpty());
    const ImageInfo info = probe_image(root.file(written), ProbeDepth::Complete);
    // Checks the encoding found by probing the written file, so a PNG merely named out.jpg would
    // fail.
    QCOMPARE(int(info.format), format);
    QCOMPARE(info.size, QSize(40, 30));
    // The folder must hold exactly the one expected file, which rules out a second copy under the
    // name as typed, such as out beside out.jpg.
    QCOMPARE(QDir(root.path()).entryList(QDir::Files), QStringList{written});
}

void TestAIImageWidgets::save_offers_pictures_folder_and_can_be_cancelled() {
    test::TempDataRoot root;
    const QByteArray old_home = qgetenv("HOME");
    // Pointing HOME at the temporary root makes the offered folder predictable and keeps the
    // user's own folders out of the test. The old value is put back at the end because later tests
    // share the environment.
    qimu::test::put_environment("HOME", root.path().toUtf8());
    Prompts prompts;
    AIImageResultCard card(make_result(QStringLiteral("款式:A")));
    prompts.answer = {};
    QVERIFY(!card.save_image());
    // Without a Pictures folder the home folder itself is offered. The title 款式:A loses its colon
    // on the way to a file name.
    QCOMPARE(prompts.offered_folder, QDir(root.path()).filePath(QStringLiteral("款式_A.png")));
    QCOMPARE(prompts.offered_filters, AI_IMAGE_SAVE_FILTERS);
    // Once the folder exists the same card offers it, so the location is looked up at each save
    // and not fixed when the card is built.
    QDir(root.path()).mkdir(QStringLiteral("Pictures"));
    QVERIFY(!card.save_image());
    QCOMPARE(prompts.offered_folder, root.file(QStringLiteral("Pictures/款式_A.png")));
    // Both saves returned false because of the empty answer, yet cancelling is not an error and
    // must stay silent.
    QVERIFY(prompts.warnings.isEmpty());
    qimu::test::put_environment("HOME", old_home);
}

void TestAIImageWidgets::empty_picture_uses_the_file_at_its_path() {
    test::TempDataRoot root;
    Prompts prompts;
    AIImageGenerationResult result = make_result(QStringLiteral("x"), QImage());
    // The size 17 by 11 differs from the default picture, so finding it later proves that the
    // pixels came from this file.
    result.path = test::write_file(root.file(QStringLiteral("stored/result.png")), encode_png(picture({17, 11})));
    AIImageResultCard card(result);
    // A result read back from history shows its file, in the card and in the preview.
    QCOMPARE(card.preview->full_pixmap().size(), QSize(17, 11));
    AIImagePreviewDialog dialog(result);
    QCOMPARE(dialog.view->image_item->pixmap().size(), QSize(17, 11));
    // The name has no suffix, so .png is added from the filter and the copy is looked for as
    // copy.png.
    prompts.answer = {root.file(QStringLiteral("copy")), QStringLiteral("PNG 图片 (*.png)")};
    QVERIFY(card.save_image());
    QCOMPARE(decode_image(root.file(QStringLiteral("copy.png"))).size(), QSize(17, 11));
    QVERIFY(card.copy_image());
    QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(17, 11));
    QVERIFY(prompts.warnings.isEmpty());
    // The line shows the name of the stored file, not the title x. With no path, as in
    // card_detail_lines, the name is made from the title.
    QCOMPARE(card.file_name_label->text(), QStringLiteral("文件名：result.png"));
}

void TestAIImageWidgets::empty_picture_without_file_warns() {
    test::TempDataRoot root;
    Prompts prompts;
    AIImageGenerationResult result = make_result(QStringLiteral("x"), QImage());
    // This path is never created, so neither the image nor the file can supply pixels.
    result.path = root.file(QStringLiteral("gone.png"));
    AIImageResultCard card(result);
    QVERIFY(!card.save_image());
    QVERIFY(!card.copy_image());
    // The picture is checked before the user is asked for a place, so no save dialog may appear
    // for a result that cannot be saved.
    QCOMPARE(prompts.save_dialogs, 0);
    QCOMPARE(prompts.warnings, QStringList({"保存图片失败|图片数据无效或无法读取，无法保存。",
                                            "复制图片失败|图片数据无效或无法读取，无法复制。"}));
}

void TestAIImageWidgets::read_only_card_still_saves_and_copies() {
    test::TempDataRoot root;
    Prompts prompts;
    // The last argument makes the card read-only. Actions that pass the result on are disabled,
    // while preview, saving to a file and copying remain available.
    AIImageResultCard card(make_result(), std::nullopt, nullptr, {}, true);
    QVERIFY(card.read_only());
    for (QPushButton* button :
         {card.save_board_button, card.save_library_button, card.continue_edit_button, card.similar_button}) {
        QVERIFY(!button->isEnabled());
    }
    QVERIFY(card.preview_button->isEnabled());
    QVERIFY(card.more_button->isEnabled());
    QSignalSpy board(&card, &AIImageResultCard::save_to_board_requested);
    QSignalSpy library(&card, &AIImageResultCard::save_to_library_requested);
    QSignalSpy edit(&card, &AIImageResultCard::continue_edit_requested);
    QSignalSpy similar(&card, &AIImageResultCard::similar_requested);
    // Handlers reached some other way refuse silently.
    for (QPushButton* button :
         {card.save_board_button, card.save_library_button, card.continue_edit_button, card.similar_button}) {
        // A disabled button ignores real clicks, so the signal is emitted directly to reach the
        // connected handlers and test their own check.
        emit button->clicked();
    }
    QCOMPARE(board.size() + library.size() + edit.size() + similar.size(), 0);
    // The filter is empty here, so the typed .png suffix alone has to settle the format.
    prompts.answer = {root.file(QStringLiteral("ro.png")), QString()};
    QVERIFY(card.save_image());
    QVERIFY(QFile::exists(root.file(QStringLiteral("ro.png"))));
    // Clearing first ensures that a picture left by an earlier test cannot make the clipboard
    // check pass.
    QGuiApplication::clipboard()->clear();
    QVERIFY(card.copy_image());
    QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(40, 30));
    // The more menu offers exactly the two actions.
    const auto actions = card.more_button->menu()->actions();
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions[0]->text(), QStringLiteral("保存图片……"));
    QCOMPARE(actions[1]->text(), QStringLiteral("复制图片"));
    // Leaving read-only mode must enable the buttons again on the same card, without rebuilding
    // it.
    card.set_read_only(false);
    QVERIFY(card.similar_button->isEnabled());
}

void TestAIImageWidgets::writable_card_buttons_emit_the_result() {
    const AIImageGenerationResult result = make_result();
    AIImageResultCard card(result);
    QSignalSpy preview(&card, &AIImageResultCard::preview_requested);
    QSignalSpy board(&card, &AIImageResultCard::save_to_board_requested);
    QSignalSpy library(&card, &AIImageResultCard::save_to_library_requested);
    QSignalSpy edit(&card, &AIImageResultCard::continue_edit_requested);
    QSignalSpy similar(&card, &AIImageResultCard::similar_requested);
    // The height is taken from the size hint at the start; the comparison further down then shows
    // that the card still has the height it asks for once laid out.
    card.resize(360, card.sizeHint().height());
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    QTest::mouseClick(card.preview_button, Qt::LeftButton);
    QTest::mouseClick(card.preview, Qt::LeftButton);
    QTest::mouseClick(card.save_board_button, Qt::LeftButton);
    QTest::mouseClick(card.save_library_button, Qt::LeftButton);
    QTest::mouseClick(card.continue_edit_button, Qt::LeftButton);
    QTest::mouseClick(card.similar_button, Qt::LeftButton);
    // Two, because the preview button and a click on the picture itself both raise the same
    // signal.
    QCOMPARE(preview.size(), 2);
    for (QSignalSpy* spy : {&board, &library, &edit, &similar}) {
        QCOMPARE(spy->size(), 1);
        // The signals carry the whole result by value. As ids are made afresh for each result, a
        // matching id shows that it is the one given to the card.
        QCOMPARE(spy->first().at(0).value<AIImageGenerationResult>().id, result.id);
    }
    // The picture takes its own 205 pixels and never slides under the texts below it.
    QCOMPARE(card.preview->height(), 205);
    QVERIFY(card.title_label->geometry().top() > card.preview->geometry().bottom());
    QCOMPARE(card.height(), card.sizeHint().height());
    // The more button sits over the preview's top-right corner and does not click the picture.
    QCOMPARE(card.more_button->parentWidget(), card.preview);
    // QRect counts its right edge as left + width - 1, hence the extra 1 beside the margin of 8.
    // For a preview 300 wide, the button's last column is 291.
    QCOMPARE(card.more_button->geometry().topRight(), QPoint(card.preview->width() - 8 - 1, 8));
}

void TestAIImageWidgets::card_detail_lines() {
    {
        AIImageResultCard card(make_result(QStringLiteral("方案")));
        QCOMPARE(card.file_name_label->text(), QStringLiteral("文件名：方案.png"));
        QCOMPARE(card.provider_label->text(), QStringLiteral("来源：Gemini"));
        // Without a task there is no model, ratio or prompt to show, so the demo model and dashes
        // stand in.
        QCOMPARE(card.model_label->text(), QStringLiteral("模型：") + LOCAL_DEMO_MODEL);
        QCOMPARE(card.ratio_label->text(), QStringLiteral("比例：—"));
        QCOMPARE(card.prompt_label->text(), QStringLiteral("提示词：—"));
    }
    AIImageGenerationTask task;
    task.prompt = QStringLiteral("一只红色托特包");
    task.parameters.model = QStringLiteral("gemini-3-pro-image");
    task.parameters.aspect_ratio = QStringLiteral("3:4");
    {
        AIImageResultCard card(make_result(), task);
        QCOMPARE(card.model_label->text(), QStringLiteral("模型：gemini-3-pro-image"));
        QCOMPARE(card.ratio_label->text(), QStringLiteral("比例：3:4"));
        QCOMPARE(card.prompt_label->text(), QStringLiteral("提示词：一只红色托特包"));
        QCOMPARE(card.prompt_label->toolTip(), task.prompt);
    }
    // The fourth argument replaces the model name from the task: 高品质 is shown instead of
    // gemini-3-pro-image.
    AIImageResultCard card(make_result(), task, nullptr, QStringLiteral("高品质"));
    QCOMPARE(card.model_label->text(), QStringLiteral("模型：高品质"));
}

void TestAIImageWidgets::label_clicks_and_overlay() {
    // The 4:1 picture is limited by width at every size used here: 200 wide gives a height of 50,
    // and 100 gives 25.
    _ClickableResultImageLabel label(picture({400, 100}));
    label.resize(200, 120);
    label.show();
    QVERIFY(QTest::qWaitForWindowExposed(&label));
    // Contain mode from the full-resolution picture.
    QCOMPARE(label.pixmap().size(), QSize(200, 50));
    label.resize(100, 120);
    QCOMPARE(label.pixmap().size(), QSize(100, 25));
    // Growing again after the small size must give the full 400 by 100, which shows that the kept
    // pixmap is not the shrunken one.
    label.resize(400, 120);
    QCOMPARE(label.pixmap().size(), QSize(400, 100));

    QSignalSpy clicked(&label, &_ClickableResultImageLabel::clicked);
    QTest::mouseClick(&label, Qt::LeftButton);
    QTest::mouseClick(&label, Qt::RightButton);
    // The label is 400 wide, so a release at x = 500 lies outside and does not count. With the
    // right button ignored too, one click remains.
    QTest::mouseRelease(&label, Qt::LeftButton, {}, QPoint(500, 10));
    QCOMPARE(clicked.size(), 1);
    const QPointF inside(20, 20);
    // Built by hand so that the label gets the double-click event alone, without the presses and
    // releases a simulated double click would add to the count.
    QMouseEvent double_click(QEvent::MouseButtonDblClick, inside, label.mapToGlobal(inside), Qt::LeftButton,
                             Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&label, &double_click);
    QCOMPARE(clicked.size(), 2);
    QMouseEvent right_double(QEvent::MouseButtonDblClick, inside, label.mapToGlobal(inside), Qt::RightButton,
                             Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&label, &right_double);
    QCOMPARE(clicked.size(), 2);

    auto* overlay = new QToolButton;
    overlay->setFixedSize(30, 30);
    // A negative margin is treated as 0, so the button ends flush with the edge: 400 - 30 = 370.
    label.set_top_right_overlay(overlay, -4);
    QCOMPARE(overlay->pos(), QPoint(370, 0));
    label.set_top_right_overlay(overlay, 5);
    label.resize(20, 120);
    // The button is wider than the label: 20 - 30 - 5 would be -15, so x is held at the margin of
    // 5. The resize alone has to move it.
    QCOMPARE(overlay->pos(), QPoint(5, 5));
    // A click on the overlay must stop there and not also count as a click on the picture.
    QTest::mouseClick(overlay, Qt::LeftButton);
    QCOMPARE(clicked.size(), 2);
}

// The card's lines get the text control that selection needs only when the pointer reaches them;
// a drag across a line must still select it, whether the pointer rested on it first or not.
void TestAIImageWidgets::card_text_is_selectable_data() {
    QTest::addColumn<bool>("hover_first");
    QTest::newRow("pointer rests on the line first") << true;
    QTest::newRow("drag starts at once") << false;
}

void TestAIImageWidgets::card_text_is_selectable() {
    QFETCH(bool, hover_first);
    AIImageResultCard card(make_result(QStringLiteral("拼色托特包")));
    card.resize(420, 560);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    QLabel* title = card.title_label;
    const int middle = title->height() / 2;
    if (hover_first) {
        QTest::mouseMove(title, QPoint(2, middle));
        // The flags may change only after the event loop has handled the move, so the check is
        // repeated until it holds or times out.
        QTRY_VERIFY(title->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(title->focusPolicy(), Qt::ClickFocus);
    }
    QTest::mousePress(title, Qt::LeftButton, {}, QPoint(0, middle));
    const QPointF end(title->width() - 1, middle);
    // A move has no button of its own but must report the left one as held, otherwise it would be
    // plain hovering and not a drag.
    QMouseEvent drag(QEvent::MouseMove, end, title->mapToGlobal(end), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(title, &drag);
    QTest::mouseRelease(title, Qt::LeftButton, {}, QPoint(title->width() - 1, middle));
    QCOMPARE(title->selectedText(), QStringLiteral("拼色托特包"));
    // Holds for both rows, so a press without earlier hovering must set up the selection control
    // as well.
    QVERIFY(title->textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

void TestAIImageWidgets::prompt_paste_data() {
    QTest::addColumn<QString>("kind");
    // True where the paste must become a reference request and leave the text alone; false where
    // it is typed in as usual.
    QTest::addColumn<bool>("reference");
    QTest::newRow("plain text") << "text" << false;
    QTest::newRow("file urls") << "urls" << true;
    QTest::newRow("web url") << "web" << true;
    QTest::newRow("image") << "image" << true;
    QTest::newRow("webp bytes") << "webp" << true;
}

void TestAIImageWidgets::prompt_paste() {
    QFETCH(QString, kind);
    QFETCH(bool, reference);
    auto* data = new QMimeData;
    if (kind == u"text") {
        data->setText(QStringLiteral("皮革纹理"));
    } else if (kind == u"urls") {
        // The list mixes a text file with a picture, and the whole paste must still raise just one
        // request.
        data->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt")), QUrl::fromLocalFile("/tmp/b.png")});
    } else if (kind == u"web") {
        data->setUrls({QUrl(QStringLiteral("https://example.invalid/x.jpg"))});
    } else if (kind == u"image") {
        data->setImageData(picture());
    } else {
        // Four bytes are no complete picture, so this row can pass only if the format name is
        // enough to recognise the paste.
        data->setData(QStringLiteral("image/webp"), QByteArray("RIFF"));
    }
    // The clipboard takes ownership of the data, which is why it is allocated with new and not
    // deleted here.
    QGuiApplication::clipboard()->setMimeData(data);
    AIImagePromptEdit edit;
    edit.setPlainText(QStringLiteral("前缀"));
    // With the cursor at the end, pasted text lands after the prefix, as the expected 前缀皮革纹理
    // requires.
    edit.moveCursor(QTextCursor::End);
    QSignalSpy requested(&edit, &AIImagePromptEdit::paste_reference_requested);
    edit.show();
    QVERIFY(QTest::qWaitForWindowExposed(&edit));
    QTest::keySequence(&edit, QKeySequence::Paste);
    QCOMPARE(requested.size(), reference ? 1 : 0);
    QCOMPARE(edit.toPlainText(), reference ? QStringLiteral("前缀") : QStringLiteral("前缀皮革纹理"));
}

void TestAIImageWidgets::prompt_drop_of_files() {
    // The spy stores signal arguments as QVariant, so the pointer type has to be known to the
    // meta-type system before it is read back.
    qRegisterMetaType<const QMimeData*>();
    AIImagePromptEdit edit;
    QVERIFY(edit.acceptDrops());
    QSignalSpy dropped(&edit, &AIImagePromptEdit::dropped_mime_requested);
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.png"))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    // Scroll-area widgets receive drag and drop through their viewport, so the events are sent
    // there and not to the editor.
    QApplication::sendEvent(edit.viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(edit.viewport(), &drop);
    QCOMPARE(dropped.size(), 1);
    // The signal passes on the very pointer from the event, with no copy. It can be compared here
    // because files lives until the test ends.
    QCOMPARE(dropped.first().at(0).value<const QMimeData*>(), &files);
    QVERIFY(edit.toPlainText().isEmpty());

    QMimeData text;
    text.setText(QStringLiteral("文字"));
    QDropEvent text_drop(QPointF(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(edit.viewport(), &text_drop);
    // Dropped text is left to the editor's normal handling, so the count stays at the one file
    // drop.
    QCOMPARE(dropped.size(), 1);
}

void TestAIImageWidgets::chip_preview_and_removal() {
    test::TempDataRoot root;
    Prompts prompts;
    const QString path = test::write_file(root.file(QStringLiteral("refs/皮料.png")), encode_png(picture({64, 48})));
    ReferenceImageChip chip(path);
    QCOMPARE(chip.size(), QSize(90, 72));
    QCOMPARE(chip.name_label->text(), QStringLiteral("皮料.png"));
    QCOMPARE(chip.name_label->toolTip(), path);
    chip.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chip));
    QSignalSpy removed(&chip, &ReferenceImageChip::remove_requested);
    QSignalSpy previewed(&chip, &ReferenceImageChip::preview_requested);

    QTest::mouseClick(chip.remove_button, Qt::LeftButton);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().at(0).toString(), path);
    // The remove button sits within a chip that is itself clickable, so its click must not open a
    // preview as well.
    QCOMPARE(previewed.size(), 0);
    QVERIFY(prompts.previews.isEmpty());

    QTest::mouseClick(chip.image_label, Qt::LeftButton, {}, QPoint(5, 30));
    QCOMPARE(previewed.size(), 1);
    QCOMPARE(prompts.previews, QStringList{QStringLiteral("皮料.png")});
    // The preview shows the full 64 by 48 picture and not a thumbnail shrunk to the chip.
    QCOMPARE(prompts.preview_pixmap, QSize(64, 48));

    // With the file gone, the next click has to warn and open nothing, so the chip must not rely
    // on the picture it already shows.
    QFile::remove(path);
    QTest::mouseClick(chip.image_label, Qt::LeftButton, {}, QPoint(5, 30));
    QCOMPARE(prompts.previews.size(), 1);
    QCOMPARE(prompts.warnings, QStringList{QStringLiteral("无法预览参考图|图片文件无效或无法读取：\n") + path});
}

void TestAIImageWidgets::preview_dialog_fits_then_zooms() {
    QWidget owner;
    owner.setGeometry(100, 100, 1200, 900);
    owner.show();
    // The picture is far larger than the owner: even at 1200 wide it fits only at a scale of 0.4,
    // so a fitted view must be below 0.5.
    AIImagePreviewDialog dialog(make_result(QStringLiteral("大图"), picture({3000, 2000})), &owner);
    QCOMPARE(dialog.objectName(), QStringLiteral("aiImagePreviewDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("大图"));
    QCOMPARE(dialog.minimumSize(), QSize(640, 480));
    QVERIFY(dialog.isModal());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Fitting depends on the final size of the view, which may settle only after the window is
    // shown, hence the repeated check.
    QTRY_VERIFY(dialog.view->zoom_scale() < 0.5);
    QVERIFY(dialog.view->fit_mode());
    const double fitted = dialog.view->zoom_scale();
    // A delta of 240 is two wheel steps of 120, each multiplying the scale by 1.15. A fitted scale
    // of 0.4 would become 0.529.
    QWheelEvent wheel(QPointF(100, 100), dialog.view->viewport()->mapToGlobal(QPointF(100, 100)), {}, {0, 240},
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(dialog.view->viewport(), &wheel);
    QVERIFY(!dialog.view->fit_mode());
    QVERIFY(qAbs(dialog.view->zoom_scale() - fitted * 1.15 * 1.15) < 1e-6);
    QTest::mouseClick(dialog.close_button, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
}

// The generated main creates the QApplication that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestAIImageWidgets)
#include "tst_ai_image_widgets.moc"
