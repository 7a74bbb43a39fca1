/*
 * Drives the pattern sheet page much as a user would, over a store in a temporary folder, and
 * checks lists, editor, files and messages together. PageFixture owns folder, store and page: a
 * test seeds sheets, opens the page, acts through buttons, lists or page methods, and compares the
 * widgets with what the store reads back. Boxes that go through run_box are not shown; the fixture
 * records them and picks the button held in answer, so answer must be set before the action that
 * asks. Status messages are collected by a signal spy that open attaches.
 */
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QUrl>
#include <QSignalSpy>
#include <QTest>

#include "core/logging.h"
#include "library/theme.h"
#include "outside_tools.h"
#include "pattern_sheets/pattern_sheet_page.h"
#include "test_support.h"
#include "turned_photo.h"

using namespace qimu;

namespace {

// Makes the folder first, saves in the format given by the file suffix, and returns the path so
// that a call can stand inside a list of urls. The default 60 by 40 picture has a ratio of 1.5.
QString write_picture(const QString& path, QSize size = {60, 40}, QColor colour = Qt::darkCyan) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QDir().mkpath(QFileInfo(path).absolutePath());
    image.save(path);
    return path;
}

// Counts through all subfolders, because the store keeps pictures below assets_dir in a folder per
// sheet. Comparing two counts shows whether an action wrote a new file.
int count_files(const QString& folder) {
    int n = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

// A store under a private data root and a page over it; boxes are answered by the test.
struct PageFixture {
    // Declaration order matters: members are destroyed from last to first, so the page goes before
    // the store it points to, and the store before the folder its files live in.
    test::TempDataRoot root;
    PatternSheetStore store{root.file("pattern_sheets")};
    std::unique_ptr<PatternSheetPage> page;
    QList<std::pair<QString, QString>> boxes;
    // The button picked in a box that has it. A box without it, such as a plain warning, gets its
    // first button instead.
    QMessageBox::StandardButton answer = QMessageBox::Discard;
    std::unique_ptr<QSignalSpy> status;

    // Sheets written before the page opens, oldest first, each a day apart so the order is fixed.
    QStringList seed(const QStringList& titles) {
        // The ids come back in the order of the titles. Lists show the newest sheet first, so the
        // last id is the one at the top.
        QStringList ids;
        for (int i = 0; i < titles.size(); ++i) {
            PatternSheet sheet = store.create(Json{{"title", titles[i].toStdString()}});
            sheet.updated_at = QStringLiteral("2026-01-%1T10:00:00+08:00").arg(i + 1, 2, 10, QChar('0'));
            // Written straight to the sheet's file because store.create has already stamped the
            // current time, and the date set above must be the one on disk.
            write_json_atomic(QDir(store.root()).filePath(sheet.sheet_id + ".json"), sheet.to_dict());
            ids.append(sheet.sheet_id);
        }
        return ids;
    }

    // Call seed first for sheets that should be listed at once: the page reads the store while it
    // is being built and makes a listed sheet current. The spy and the box handler are attached
    // after that, so messages from construction are not recorded.
    PatternSheetPage& open(AssetCatalogProvider catalog = {}, AssetResolver resolver = {}, bool read_only = false) {
        page = std::make_unique<PatternSheetPage>(&store, std::move(catalog), std::move(resolver), read_only);
        // The page is resized but not shown, so most tests must ask isHidden rather than
        // isVisible, which stays false in an unshown window.
        page->resize(1600, 1000);
        page->run_box = [this](QMessageBox& box) -> QAbstractButton* {
            boxes.append({box.windowTitle(), box.text()});
            if (QAbstractButton* chosen = box.button(answer)) return chosen;
            return box.buttons().isEmpty() ? nullptr : box.buttons().first();
        };
        status = std::make_unique<QSignalSpy>(page.get(), &PatternSheetPage::status_message);
        return *page;
    }

    QString last_status() const { return status->isEmpty() ? QString() : status->last().at(0).toString(); }
    QStringList statuses() const {
        QStringList all;
        for (const auto& call : *status) all.append(call.at(0).toString());
        return all;
    }
    QString current_title() const { return page->current_sheet() ? page->current_sheet()->title : QString(); }
    // Setting the current row fires the same change signal as a click, so the page's whole switch,
    // including a question about unsaved edits, runs before this returns. An id that is not in the
    // list changes nothing.
    void choose(QListWidget* list, const QString& id) {
        for (int row = 0; row < list->count(); ++row) {
            if (list->item(row)->data(Qt::UserRole).toString() == id) list->setCurrentRow(row);
        }
    }
    QString current_entry(QListWidget* list) const {
        return list->currentItem() ? list->currentItem()->data(Qt::UserRole).toString() : QString();
    }
};

// Takes the count from the line that pdfinfo prints as "Pages:" followed by blanks and the number;
// mid(6) skips the word and its colon. If the tool gives no such line, the result is a marker text
// that matches no expected count.
QString pdf_pages(const QString& path) {
    QProcess process;
    process.start(QStringLiteral("pdfinfo"), {path});
    process.waitForFinished(30000);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    for (const QString& line : out.split('\n')) {
        if (line.startsWith("Pages:")) return line.mid(6).trimmed();
    }
    return QStringLiteral("<none>");
}

// Captions of buttons that need a current sheet that may be written: they are off in an empty
// store and on a read-only page, and on for a new sheet. Tests hand them to button() to find the
// widget, so a changed caption must be changed here too.
const QStringList WRITE_BUTTONS = {"保存",         "另存为",      "复制版单",           "重命名",
                                   "删除",         "＋ 添加图片", "粘贴图片（Ctrl+V）", "删除选中图片",
                                   "适合图片区域", "旋转90°",     "自动收回打印区域",   "＋ 添加材料行",
                                   "删除材料行"};

}  // namespace

class TestPatternSheetPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { register_font_substitutions(); }
    void empty_store();
    void new_sheet_on_top();
    void save_shows_stored_sheet();
    void save_as_and_duplicate();
    void rename_drops_other_edits();
    void delete_only_sheet();
    void trash_tab();
    void unsaved_edit_then_other_entry_data();
    void unsaved_edit_then_other_entry();
    void unsaved_edit_then_tab_or_new_sheet();
    void failed_save_stops_switch();
    void load_failure_keeps_sheet();
    void unreadable_files_named_data();
    void unreadable_files_named();
    void export_names_data();
    void export_names();
    void export_refused_outside_cell();
    void paste_own_image_duplicates();
    void paste_urls_skip_text_file();
    void paste_picture_data_and_store_failure();
    void paste_nothing_usable();
    void drops_data();
    void drops();
    void zoom_steps();
    void zoom_step_from_a_fitted_zoom_data();
    void zoom_step_from_a_fitted_zoom();
    void material_row_messages();
    void library_images();
    void read_only_page();
    void demo_sheet();
    void warnings_follow_edits();
    void turned_photos_upright_everywhere_data();
    void turned_photos_upright_everywhere();
};

// With no sheet there is nothing to act on: save and export return an empty result, while creating
// a sheet and zooming stay enabled.
void TestPatternSheetPage::empty_store() {
    PageFixture f;
    PatternSheetPage& page = f.open();
    QSignalSpy count(&page, &PatternSheetPage::sheet_count_changed);
    page.refresh_lists();
    QCOMPARE(count.count(), 1);
    QCOMPARE(count[0][0].toInt(), 0);
    QCOMPARE(page.active_list->count(), 0);
    QCOMPARE(page.trash_list->count(), 0);
    QVERIFY(!page.current_sheet());
    QCOMPARE(page.sheet_meta_label->text(), QString("尚未选择版单"));
    QVERIFY(page.button("＋ 新建版单")->isEnabled());
    QVERIFY(page.button("缩小")->isEnabled() && page.button("放大")->isEnabled());
    for (const QString& label : WRITE_BUTTONS + QStringList{"PDF预览", "导出PDF", "恢复选中版单", "从素材库选择"}) {
        QVERIFY2(!page.button(label)->isEnabled(), qPrintable(label));
    }
    QCOMPARE(page.read_only_label->text(), QString("本地保存"));
    QVERIFY(!page.save_current());
    QVERIFY(!page.export_pdf(f.root.file("x.pdf")));
}

// The new sheet must be listed first, selected and loaded into the editor, with the content of a
// blank sheet: default title, empty requirements and three material rows.
void TestPatternSheetPage::new_sheet_on_top() {
    PageFixture f;
    f.seed({"旧版单"});
    PatternSheetPage& page = f.open();
    QCOMPARE(f.current_title(), QString("旧版单"));
    const std::optional<PatternSheet> created = page.new_sheet();
    QVERIFY(created);
    QCOMPARE(f.last_status(), QString("已新建版单"));
    QCOMPARE(page.active_list->count(), 2);
    QCOMPARE(page.active_list->item(0)->data(Qt::UserRole).toString(), created->sheet_id);
    QCOMPARE(page.active_list->currentRow(), 0);
    QCOMPARE(page.canvas()->title_edit->text(), DEFAULT_PATTERN_SHEET_TITLE);
    for (QPlainTextEdit* box : page.canvas()->requirement_edits) QVERIFY(box->toPlainText().isEmpty());
    QCOMPARE(page.canvas()->material_rows().size(), 3);
    QVERIFY(page.active_list->item(0)->text().contains("未填写款号"));
    // The label may carry zero-width spaces, which would break a plain comparison with the id;
    // they are removed from this copy of the text only.
    QVERIFY(
        page.sheet_meta_label->text().remove(QChar(0x200B)).startsWith("版单ID：" + created->sheet_id + "\n创建："));
    for (const QString& label : WRITE_BUTTONS) QVERIFY2(page.button(label)->isEnabled(), qPrintable(label));
}

// After a save the editor is filled again from the stored sheet and not left as typed. That is why
// the cleared title turns into the default one and the picture's selection is gone.
void TestPatternSheetPage::save_shows_stored_sheet() {
    PageFixture f;
    const QStringList ids = f.seed({"A", "B"});
    PatternSheetPage& page = f.open();
    f.choose(page.active_list, ids[0]);
    QCOMPARE(f.current_title(), QString("A"));
    page.canvas()->title_edit->clear();
    page.canvas()->field_edits["pattern_no"]->setText("PN-7");
    write_picture(f.root.file("p.png"));
    QCOMPARE(page.add_image_paths({f.root.file("p.png")}).size(), 1);
    QVERIFY(!page.canvas()->product_image_canvas->selected_id().isEmpty());
    QVERIFY(page.has_unsaved_changes());
    QVERIFY(page.save_current());
    QCOMPARE(f.last_status(), QString("版单已安全保存"));
    QVERIFY(!page.has_unsaved_changes());
    QCOMPARE(page.canvas()->title_edit->text(), DEFAULT_PATTERN_SHEET_TITLE);
    QVERIFY(page.canvas()->product_image_canvas->selected_id().isEmpty());
    QCOMPARE(page.active_list->item(0)->data(Qt::UserRole).toString(), ids[0]);
    const PatternSheet stored = f.store.load(ids[0]);
    QCOMPARE(stored.pattern_no, QString("PN-7"));
    QCOMPARE(stored.images.size(), 1);
    // The first 16 characters hold the date and the minute: 2026-03-05T14:07:09+08:00 is shown as
    // 2026-03-05 14:07.
    QVERIFY(page.active_list->item(0)->text().endsWith("PN-7 · " + stored.updated_at.left(16).replace('T', ' ')));
}

// A name of blanks creates nothing, and a good one is trimmed. The unsaved theme ends up in both
// sheets, and the copy becomes the current one.
void TestPatternSheetPage::save_as_and_duplicate() {
    PageFixture f;
    const QStringList ids = f.seed({"A"});
    PatternSheetPage& page = f.open();
    QVERIFY(!page.save_as(QString("   ")));
    QCOMPARE(page.active_list->count(), 1);
    page.canvas()->field_edits["theme"]->setText("通勤");
    const std::optional<PatternSheet> copy = page.save_as(QString(" B "));
    QVERIFY(copy);
    QCOMPARE(f.current_title(), QString("B"));
    QCOMPARE(page.active_list->count(), 2);
    QCOMPARE(f.store.load(ids[0]).theme, QString("通勤"));  // saved before the copy
    QCOMPARE(page.canvas()->field_edits["theme"]->text(), QString("通勤"));
    const std::optional<PatternSheet> twin = page.duplicate_current();
    QVERIFY(twin);
    QCOMPARE(twin->title, QString("B 副本"));
    QCOMPARE(f.last_status(), QString("版单已复制"));
    QCOMPARE(page.active_list->count(), 3);
}

// Renaming asks about unsaved edits first. With Discard the other fields are taken from the store
// again, so the typed designer is lost while the new title is stored and shown.
void TestPatternSheetPage::rename_drops_other_edits() {
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    page.canvas()->field_edits["designer"]->setText("新设计师");
    f.answer = QMessageBox::Discard;
    QVERIFY(page.rename_current(QString("新名")));
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(f.boxes[0].first, QString("保存修改"));
    QCOMPARE(page.canvas()->title_edit->text(), QString("新名"));
    QCOMPARE(page.canvas()->field_edits["designer"]->text(), QString());
    // An empty name is refused by the store with its own message.
    QVERIFY(!page.rename_current(QString("  ")));
    QCOMPARE(f.boxes.last().first, QString("重命名失败"));
    QCOMPARE(f.current_title(), QString("新名"));
}

// The argument true skips the question. Deleting moves the sheet to the trash, and the count
// signal covers active sheets only, so it reports 0 while the trash holds one.
void TestPatternSheetPage::delete_only_sheet() {
    PageFixture f;
    const QStringList ids = f.seed({"唯一"});
    PatternSheetPage& page = f.open();
    QSignalSpy count(&page, &PatternSheetPage::sheet_count_changed);
    QVERIFY(page.delete_current(true));
    QCOMPARE(f.last_status(), QString("版单已移入回收站"));
    QVERIFY(!page.current_sheet());
    QCOMPARE(page.active_list->count(), 0);
    QCOMPARE(page.trash_list->count(), 1);
    QCOMPARE(count.last()[0].toInt(), 0);
    QCOMPARE(page.sheet_meta_label->text(), QString("尚未选择版单"));

    // Unconfirmed: the question decides.
    f.seed({"第二"});
    page.refresh_lists();
    f.answer = QMessageBox::No;
    QVERIFY(!page.delete_current());
    QCOMPARE(f.boxes.last(), (std::pair<QString, QString>("移入版单回收站", "确定将“第二”移入回收站吗？")));
    QCOMPARE(page.active_list->count(), 1);
    f.answer = QMessageBox::Yes;
    QVERIFY(page.delete_current());
    QCOMPARE(page.trash_list->count(), 2);
}

// Follows one sheet into the trash view and back. There it can be looked at, previewed and
// restored, but not changed.
void TestPatternSheetPage::trash_tab() {
    PageFixture f;
    const QStringList ids = f.seed({"A", "B"});
    f.store.move_to_trash(ids[0]);
    PatternSheetPage& page = f.open();
    page.list_tabs->setCurrentIndex(PatternSheetPage::TRASH_TAB);
    QCOMPARE(f.current_title(), QString("A"));
    QVERIFY(page.button("恢复选中版单")->isEnabled());
    QVERIFY(!page.button("保存")->isEnabled());
    QVERIFY(page.button("PDF预览")->isEnabled());
    // The editor takes no typing there, and pictures are refused.
    QTest::keyClick(page.canvas()->title_edit, Qt::Key_X);
    QCOMPARE(page.canvas()->title_edit->text(), QString("A"));
    QVERIFY(page.canvas()->product_image_canvas->read_only());
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(write_picture(f.root.file("t.png")))});
    QCOMPARE(page.paste_images(&data), 0);
    QSignalSpy paste(page.canvas()->product_image_canvas, &ProductImageCanvas::paste_requested);
    QTest::keyClick(page.canvas()->product_image_canvas, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(paste.count(), 0);
    QVERIFY(!page.has_unsaved_changes());

    QVERIFY(page.restore_current());
    QCOMPARE(f.last_status(), QString("版单已恢复"));
    QVERIFY(page.active_tab_shown());
    QCOMPARE(page.list_tabs->currentIndex(), PatternSheetPage::ACTIVE_TAB);
    QCOMPARE(f.current_title(), QString("A"));
    QCOMPARE(page.active_list->count(), 2);
    QVERIFY(!page.canvas()->title_edit->isReadOnly());

    // An empty trash tab leaves no sheet current.
    page.list_tabs->setCurrentIndex(PatternSheetPage::TRASH_TAB);
    QVERIFY(!page.current_sheet());
}

// One row per answer: shown is the sheet on screen afterwards, stored_designer what the file of A
// then holds. Only Save writes the edit, and only Cancel keeps A on screen.
void TestPatternSheetPage::unsaved_edit_then_other_entry_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("stored_designer");
    QTest::newRow("save") << int(QMessageBox::Save) << "B"
                          << "edited";
    QTest::newRow("don't save") << int(QMessageBox::Discard) << "B"
                                << "";
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << "A"
                            << "";
}

void TestPatternSheetPage::unsaved_edit_then_other_entry() {
    QFETCH(int, answer);
    QFETCH(QString, shown);
    QFETCH(QString, stored_designer);
    PageFixture f;
    const QStringList ids = f.seed({"A", "B"});
    PatternSheetPage& page = f.open();
    f.choose(page.active_list, ids[0]);
    QVERIFY(f.boxes.isEmpty());  // nothing edited yet: no question
    QTest::keyClicks(page.canvas()->field_edits["designer"], "edited");
    f.answer = QMessageBox::StandardButton(answer);
    f.choose(page.active_list, ids[1]);
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(f.boxes[0], (std::pair<QString, QString>("保存修改", "当前版单有未保存的修改，是否保存？")));
    QCOMPARE(f.current_title(), shown);
    // On Cancel the list has already moved to B; its selection must return to A, or list and
    // editor would name different sheets.
    QCOMPARE(f.current_entry(page.active_list), page.current_sheet()->sheet_id);
    QCOMPARE(f.store.load(ids[0]).designer, stored_designer);
    if (answer == QMessageBox::Cancel) {
        QCOMPARE(page.canvas()->field_edits["designer"]->text(), QString("edited"));
        QVERIFY(page.has_unsaved_changes());
        return;
    }
    // Back on A: the stored values, no question (B was not edited).
    f.choose(page.active_list, ids[0]);
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(page.canvas()->field_edits["designer"]->text(), stored_designer);
}

// The same question guards the tab switch and the creation of a sheet. Cancel has to undo the tab
// change and create nothing; Save stores the edit in B before the new sheet is made.
void TestPatternSheetPage::unsaved_edit_then_tab_or_new_sheet() {
    PageFixture f;
    const QStringList ids = f.seed({"A", "B"});
    f.store.move_to_trash(ids[0]);
    PatternSheetPage& page = f.open();
    page.canvas()->field_edits["scene"]->setText("周末");
    f.answer = QMessageBox::Cancel;
    page.list_tabs->setCurrentIndex(PatternSheetPage::TRASH_TAB);
    QCOMPARE(page.list_tabs->currentIndex(), PatternSheetPage::ACTIVE_TAB);
    QCOMPARE(f.current_title(), QString("B"));
    QVERIFY(!page.new_sheet());
    QCOMPARE(page.active_list->count(), 1);
    // One box for the tab and one for the new sheet: putting the tab back must not ask a second
    // time.
    QCOMPARE(f.boxes.size(), 2);
    f.answer = QMessageBox::Save;
    QVERIFY(page.new_sheet());
    QCOMPARE(f.store.load(ids[1]).scene, QString("周末"));
    QCOMPARE(page.active_list->count(), 2);
}

// Save is chosen but cannot be done, so the switch is given up: the first box is the question, the
// second the failure, and A stays current with the edit still in the editor.
void TestPatternSheetPage::failed_save_stops_switch() {
    PageFixture f;
    const QStringList ids = f.seed({"A", "B"});
    PatternSheetPage& page = f.open();
    f.choose(page.active_list, ids[0]);
    page.canvas()->field_edits["theme"]->setText("x");
    // The sheet's file can no longer be replaced: a folder with content stands in its place.
    const QString file = QDir(f.store.root()).filePath(ids[0] + ".json");
    QVERIFY(QFile::remove(file));
    test::write_file(file + "/blocker", "x");
    f.answer = QMessageBox::Save;
    f.choose(page.active_list, ids[1]);
    QCOMPARE(f.boxes.size(), 2);
    QCOMPARE(f.boxes[1].first, QString("保存版单失败"));
    QVERIFY(f.boxes[1].second.startsWith("原版单已保留。\n\n"));
    QCOMPARE(f.current_title(), QString("A"));
    QCOMPARE(f.current_entry(page.active_list), ids[0]);
    QCOMPARE(page.canvas()->field_edits["theme"]->text(), QString("x"));
}

// B is listed from its good file and damaged only afterwards, so the failure comes when it is
// chosen. Nothing was edited, hence the single box is the read error, and list and editor both
// fall back to A.
void TestPatternSheetPage::load_failure_keeps_sheet() {
    PageFixture f;
    const QStringList ids = f.seed({"A", "B"});
    PatternSheetPage& page = f.open();
    f.choose(page.active_list, ids[0]);
    test::write_file(QDir(f.store.root()).filePath(ids[1] + ".json"), "{ not json");
    f.choose(page.active_list, ids[1]);
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(f.boxes[0].first, QString("无法读取版单"));
    QCOMPARE(f.current_title(), QString("A"));
    QCOMPARE(f.current_entry(page.active_list), ids[0]);
}

// Three ways in which a file can be unreadable. The notice for a file in the trash says so before
// the name, and a size of 0 leaves the written content as it is.
void TestPatternSheetPage::unreadable_files_named_data() {
    QTest::addColumn<bool>("in_trash");
    QTest::addColumn<QByteArray>("content");
    // Grows the file, sparse, to this many bytes.
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("shown");
    QTest::newRow("damaged json") << false << QByteArray("{\"title\": ") << qint64(0)
                                  << "broken.json：内容已损坏，不是有效的版单 JSON";
    // One byte over the limit is the smallest size that must be refused. The notice has to name
    // the size as the reason, not the content.
    QTest::newRow("over 16 MB") << false << QByteArray("{}") << PATTERN_SHEET_MAX_FILE_BYTES + 1
                                << "broken.json：文件超过 16 MB";
    QTest::newRow("damaged in trash") << true << QByteArray("[]") << qint64(0)
                                      << "回收站中的 broken.json：版单JSON根节点必须是对象";
}

// A sheet file that cannot be read is named above the lists with the reason, and logged, instead
// of vanishing; once it reads again, the notice goes.
void TestPatternSheetPage::unreadable_files_named() {
    QFETCH(bool, in_trash);
    QFETCH(QByteArray, content);
    QFETCH(qint64, size);
    QFETCH(QString, shown);
    PageFixture f;
    f.seed({"A"});
    const QString folder = in_trash ? f.store.trash_dir() : f.store.root();
    const QString path = test::write_file(QDir(folder).filePath("broken.json"), content);
    if (size > 0) QVERIFY(QFile(path).resize(size));
    // Logging goes to a file of this test, set up before the page opens because opening already
    // lists the sheets. The second reset ends it before the file is read.
    reset_logging();
    const QString log_file = configure_logging(f.root.file("logs"));
    PatternSheetPage& page = f.open();
    page.refresh_lists();
    reset_logging();

    QCOMPARE(page.active_list->count(), 1);
    QVERIFY(!page.read_failure_label->isHidden());
    QVERIFY2(page.read_failure_label->text().contains(shown), qPrintable(page.read_failure_label->text()));
    const QString log_text = QString::fromUtf8(test::read_file(log_file));
    QVERIFY2(log_text.contains(shown), qPrintable(log_text));
    // Logged when it first shows, not again at every listing.
    QCOMPARE(log_text.count(shown), 1);

    QVERIFY(QFile::remove(path));
    page.refresh_lists();
    QVERIFY(page.read_failure_label->isHidden());
}

// A suffix other than pdf is replaced, a missing one is added, and a PDF suffix in capitals is
// left as chosen.
void TestPatternSheetPage::export_names_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    QTest::newRow("other suffix") << "plan.old"
                                  << "plan.pdf";
    QTest::newRow("no suffix") << "plan"
                               << "plan.pdf";
    QTest::newRow("upper case") << "plan.PDF"
                                << "plan.PDF";
}

void TestPatternSheetPage::export_names() {
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    for (int i = 0; i < 12; ++i) page.canvas()->add_material_row();  // 15 rows: three pages
    const std::optional<QString> path = page.export_pdf(f.root.file(chosen));
    QVERIFY(path);
    QCOMPARE(*path, f.root.file(written));
    QVERIFY(QFileInfo(*path).size() > 0);
    QCOMPARE(f.last_status(), QString("PDF已导出：") + written);
    QIMU_REQUIRE_TOOL("pdfinfo", "poppler-utils");
    QCOMPARE(pdf_pages(*path), QString("3"));
}

// Export refuses a picture that crosses the edge of the print area, and writes no file. Bringing
// the pictures back with recover_all is enough to make the same export succeed.
void TestPatternSheetPage::export_refused_outside_cell() {
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    write_picture(f.root.file("p.png"));
    const QList<PatternSheetImage> added = page.add_image_paths({f.root.file("p.png")});
    QCOMPARE(added.size(), 1);
    PatternSheetImage outside = added[0];
    // 0.9 + 0.5 = 1.4, and 1 is the right edge of the print area. set_images does not pull the
    // picture in, so the page is left in the state that export must catch.
    outside.x = 0.9;
    outside.width = 0.5;
    page.canvas()->product_image_canvas->set_images({outside});
    QVERIFY(!page.export_pdf(f.root.file("out.pdf")));
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(f.boxes[0].first, QString("导出PDF失败"));
    QCOMPARE(f.boxes[0].second, QString("图片 1 超出打印区域，请先自动收回或调整位置"));
    QVERIFY(!QFileInfo::exists(f.root.file("out.pdf")));
    page.canvas()->product_image_canvas->recover_all();
    QVERIFY(page.export_pdf(f.root.file("out.pdf")));
}

// Copying a picture of the sheet puts its id on the clipboard, and pasting it makes a second entry
// for the same stored file, so the number of files does not change.
void TestPatternSheetPage::paste_own_image_duplicates() {
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    page.add_image_paths({write_picture(f.root.file("p.png"))});
    ProductImageCanvas* canvas = page.canvas()->product_image_canvas;
    const int stored_files = count_files(f.store.assets_dir());
    // The picture is still selected from being added, so Ctrl+C has something to copy. Without an
    // argument paste_images reads the clipboard itself.
    QTest::keyClick(canvas, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(page.paste_images(), 1);
    QCOMPARE(canvas->images().size(), 2);
    QCOMPARE(canvas->images()[1].asset_path, canvas->images()[0].asset_path);
    QCOMPARE(count_files(f.store.assets_dir()), stored_files);

    // An id that is not on the sheet falls through to the picture data.
    QMimeData data;
    data.setData(PATTERN_IMAGE_MIME_TYPE, "not-on-this-sheet");
    QImage picture(30, 10, QImage::Format_RGB32);
    picture.fill(Qt::red);
    data.setImageData(picture);
    QCOMPARE(page.paste_images(&data), 1);
    QCOMPARE(canvas->images().size(), 3);
    QCOMPARE(canvas->images()[2].aspect_ratio, 3.0);
    QCOMPARE(f.last_status(), QString("已从剪贴板追加 1 张产品图片"));
}

// Several files arrive in one paste and give one status message. The text file is passed over
// without a word, while a file that has a picture's name but cannot be read is counted in a second
// message.
void TestPatternSheetPage::paste_urls_skip_text_file() {
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(write_picture(f.root.file("a.png"))),
                  QUrl::fromLocalFile(test::write_file(f.root.file("notes.txt"), "hello")),
                  QUrl::fromLocalFile(write_picture(f.root.file("b.jpg"), {40, 40}, Qt::yellow))});
    QCOMPARE(page.paste_images(&data), 2);
    QCOMPARE(f.statuses(), QStringList{"已添加 2 张产品图片"});

    // A broken picture with a picture's name is counted as skipped.
    f.status->clear();
    const QString broken = test::write_file(f.root.file("broken.png"), "not a png");
    QCOMPARE(page.add_image_paths({broken, f.root.file("a.png")}).size(), 1);
    QCOMPARE(f.statuses(), (QStringList{"已添加 1 张产品图片", "有 1 个文件不是可用图片，已跳过"}));
}

// A failure in the store must leave the sheet as it was: a box, no picture on the canvas and no
// unsaved change. A null image gives an empty result too.
void TestPatternSheetPage::paste_picture_data_and_store_failure() {
    PageFixture f;
    const QStringList ids = f.seed({"A"});
    PatternSheetPage& page = f.open();
    // The sheet's picture folder cannot be created: a file stands where it belongs.
    test::write_file(QDir(f.store.assets_dir()).filePath(ids[0]), "in the way");
    QImage picture(20, 20, QImage::Format_RGB32);
    picture.fill(Qt::green);
    QVERIFY(!page.add_clipboard_image(picture));
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(f.boxes[0].first, QString("粘贴图片失败"));
    QVERIFY(page.canvas()->product_image_canvas->images().isEmpty());
    QVERIFY(!page.has_unsaved_changes());
    QVERIFY(!page.add_clipboard_image(QImage()));
}

void TestPatternSheetPage::paste_nothing_usable() {
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    QMimeData data;
    data.setText("just text");
    QCOMPARE(page.paste_images(&data), 0);
    QCOMPARE(f.last_status(), QString("剪贴板中没有可用图片"));
}

void TestPatternSheetPage::drops_data() {
    QTest::addColumn<int>("count");
    QTest::newRow("one picture is centred on the point") << 1;
    QTest::newRow("two pictures are laid out") << 2;
}

// A single picture goes where it is dropped; with two the drop point is ignored and they are laid
// out side by side, centred in height.
void TestPatternSheetPage::drops() {
    QFETCH(int, count);
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    ProductImageCanvas* canvas = page.canvas()->product_image_canvas;
    QMimeData data;
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) {
        urls.append(QUrl::fromLocalFile(write_picture(f.root.file(QString("d%1.png").arg(i)), {40, 40})));
    }
    data.setUrls(urls);
    // A point away from the middle, so that centring on the drop and centring on the canvas give
    // different results.
    const QPointF at(canvas->width() * 0.7, canvas->height() * 0.6);
    // A drop reaches the widget that took the drag when it entered.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas, &drop);
    QCOMPARE(canvas->images().size(), count);
    if (count == 1) {
        const PatternSheetImage& image = canvas->images()[0];
        QVERIFY(std::abs(image.x + image.width / 2 - 0.7) < 1e-6);
        // Centred on 0.6 the 0.88-high box would reach past the bottom: it is pushed back in.
        QVERIFY(std::abs(image.height - 0.88) < 1e-6);
        // 0.6 + 0.44 = 1.04 would be the bottom edge, so the top moves from 0.16 to 0.12.
        QVERIFY(std::abs(image.y + image.height - 1) < 1e-6);
    } else {
        QVERIFY(std::abs(canvas->images()[0].y + canvas->images()[0].height / 2 - 0.5) < 1e-9);
        QVERIFY(canvas->images()[1].x > 0.5);
    }
    QCOMPARE(f.last_status(), QString("已添加 %1 张产品图片").arg(count));
    QVERIFY(page.has_unsaved_changes());
}

// The buttons move by 25 points and stop at 50 on the way down. At 150 and 50 the combo box goes
// on showing the entry before, 125% or 75%, so its text is not always the zoom in use.
void TestPatternSheetPage::zoom_steps() {
    PageFixture f;
    PatternSheetPage& page = f.open();
    QCOMPARE(page.zoom_combo->currentText(), QString("100%"));
    page.button("放大")->click();
    QCOMPARE(page.canvas()->zoom_percent(), 125);
    page.button("放大")->click();
    QCOMPARE(page.canvas()->zoom_percent(), 150);
    QCOMPARE(page.zoom_combo->currentText(), QString("125%"));
    page.button("缩小")->click();
    QCOMPARE(page.canvas()->zoom_percent(), 125);
    page.button("缩小")->click();
    page.button("缩小")->click();
    page.button("缩小")->click();
    QCOMPARE(page.canvas()->zoom_percent(), 50);
    QCOMPARE(page.zoom_combo->currentText(), QString("75%"));
    page.zoom_to_entry(2);
    QCOMPARE(page.canvas()->zoom_percent(), 100);

    // The viewport only gets its real width once the window is laid out, and fitting the sheet
    // depends on that width.
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QCOMPARE(PatternSheetPage::fit_zoom(1000), 81);
    QCOMPARE(PatternSheetPage::fit_zoom(400), 42);  // the editor raises it to 50
    // Widget width minus viewport width is what frame and scroll bar take; adding it to 1000 makes
    // the viewport exactly 1000 wide, the width passed to fit_zoom above.
    page.canvas_scroll->setFixedWidth(1000 + page.canvas_scroll->width() - page.canvas_scroll->viewport()->width());
    page.zoom_to_entry(0);
    QCOMPARE(page.canvas_scroll->viewport()->width(), 1000);
    QCOMPARE(page.canvas()->zoom_percent(), 81);
    // Too narrow for the sheet at 50 %: fitting still fits, below the steps' least zoom.
    page.canvas_scroll->setFixedWidth(400);
    page.zoom_to_entry(0);
    QVERIFY(page.canvas()->zoom_percent() < 50);
    QVERIFY(page.canvas()->width() <= page.canvas_scroll->viewport()->width() - 28);
    // The steps keep to their range from there.
    page.button("放大")->click();
    QVERIFY(page.canvas()->zoom_percent() >= 50);
}

// Fitting a narrow pane may go below the steps' 50 %: 缩小 never enlarges the sheet from there.
void TestPatternSheetPage::zoom_step_from_a_fitted_zoom_data() {
    QTest::addColumn<int>("fitted");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("zoom");
    // 35 - 25 = 10 would be raised to 50 by the lower limit and so enlarge the sheet; the zoom has
    // to stay at 35.
    QTest::newRow("缩小 at a fitted 35 %") << 35 << "缩小" << 35;
    QTest::newRow("缩小 at the least fitted 20 %") << 20 << "缩小" << 20;
    QTest::newRow("放大 at a fitted 35 %") << 35 << "放大" << 60;
    QTest::newRow("缩小 at 60 % stops at 50 %") << 60 << "缩小" << 50;
}

void TestPatternSheetPage::zoom_step_from_a_fitted_zoom() {
    QFETCH(int, fitted);
    QFETCH(QString, button);
    QFETCH(int, zoom);
    PageFixture f;
    PatternSheetPage& page = f.open();
    page.canvas()->set_zoom(fitted);
    QCOMPARE(page.canvas()->zoom_percent(), fitted);
    page.button(button)->click();
    QCOMPARE(page.canvas()->zoom_percent(), zoom);
}

// Starts from one row, the least the table may have, so deletion is refused with a message. Adding
// a row counts as an unsaved change.
void TestPatternSheetPage::material_row_messages() {
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    page.canvas()->set_material_rows({PatternSheetMaterial()});
    page.button("删除材料行")->click();
    QCOMPARE(f.last_status(), QString("材料表至少保留1行"));
    page.button("＋ 添加材料行")->click();
    QCOMPARE(page.canvas()->material_rows().size(), 2);
    QVERIFY(page.has_unsaved_changes());
}

// Without a catalog and a resolver the library button is off, and a call to choose pictures ends
// with a message. With them, each chosen id is resolved to a path, unusable ones are passed over,
// and the rest are added from the store's own assets folder.
void TestPatternSheetPage::library_images() {
    {
        PageFixture f;
        f.seed({"A"});
        PatternSheetPage& page = f.open();
        QVERIFY(!page.button("从素材库选择")->isEnabled());
        QCOMPARE(page.choose_library_images(QList<qint64>{1}), 0);
        QCOMPARE(f.last_status(), QString("当前素材库不可用"));
    }
    PageFixture f;
    f.seed({"A"});
    const QString real = write_picture(f.root.file("library/bag.png"));
    const QString gif = test::write_file(f.root.file("library/anim.gif"), "GIF89a");
    // Captured by reference below, so the test can make the catalog fail after the page has been
    // opened.
    bool catalog_fails = false;
    const AssetCatalogProvider catalog = [&]() -> AssetCatalogSnapshot {
        if (catalog_fails) throw Error("素材库读取失败");
        return {};
    };
    const AssetResolver resolver = [&](qint64 id) -> std::optional<QVariantMap> {
        // The ids stand for the cases: 1 is a good picture, 2 a path with no file, 3 a gif with
        // nothing but its signature, and other ids are unknown.
        if (id == 1) return QVariantMap{{"image_path", real}};
        if (id == 2) return QVariantMap{{"image_path", f.root.file("library/missing.png")}};
        if (id == 3) return QVariantMap{{"image_path", gif}};
        return std::nullopt;
    };
    PatternSheetPage& page = f.open(catalog, resolver);
    QVERIFY(page.button("从素材库选择")->isEnabled());
    QCOMPARE(page.choose_library_images(QList<qint64>{2, 3, 9}), 0);
    QCOMPARE(f.last_status(), QString("所选素材中没有可用图片"));
    QCOMPARE(page.choose_library_images(QList<qint64>{2, 1}), 1);
    QCOMPARE(f.last_status(), QString("已添加 1 张产品图片"));
    QCOMPARE(page.canvas()->product_image_canvas->images().size(), 1);
    QVERIFY(page.canvas()->product_image_canvas->images()[0].asset_path.startsWith("assets/"));
    // A catalogue that cannot be read: a warning, no picker, nothing added.
    catalog_fails = true;
    QCOMPARE(page.choose_library_images(), 0);
    QCOMPARE(f.boxes.last(), (std::pair<QString, QString>("无法读取素材库", "素材库读取失败")));
    QCOMPARE(page.canvas()->product_image_canvas->images().size(), 1);
}

// Read-only is one switch for page and store together: write actions return empty results and
// their buttons are off, while preview and export still work. Switching it off makes both writable
// again.
void TestPatternSheetPage::read_only_page() {
    PageFixture f;
    const QStringList ids = f.seed({"A"});
    PatternSheetPage& page = f.open({}, {}, true);
    QCOMPARE(page.read_only_label->text(), QString("只读模式"));
    QVERIFY(!f.store.writable());
    for (const QString& label : WRITE_BUTTONS + QStringList{"＋ 新建版单"}) {
        QVERIFY2(!page.button(label)->isEnabled(), qPrintable(label));
    }
    QVERIFY(page.button("PDF预览")->isEnabled());
    QVERIFY(page.canvas()->title_edit->isReadOnly());
    QVERIFY(!page.new_sheet());
    QVERIFY(!page.save_current());
    QVERIFY(page.add_image_paths({write_picture(f.root.file("p.png"))}).isEmpty());
    PatternSheetPrintPreviewDialog* preview = page.preview_pdf();
    QVERIFY(preview);
    QCOMPARE(preview->pages().size(), 1);
    QVERIFY(page.export_pdf(f.root.file("ro.pdf")));

    page.set_read_only(false);
    QVERIFY(f.store.writable());
    QCOMPARE(page.read_only_label->text(), QString("本地保存"));
    QVERIFY(page.button("保存")->isEnabled());
    QVERIFY(!page.canvas()->title_edit->isReadOnly());
}

// The demo sheet is stored and not just shown, so it is loaded again for the checks. Each header
// field and all seven requirements must be filled.
void TestPatternSheetPage::demo_sheet() {
    PageFixture f;
    PatternSheetPage& page = f.open();
    const std::optional<PatternSheet> demo = page.create_demo_sheet();
    QVERIFY(demo);
    const PatternSheet stored = f.store.load(demo->sheet_id);
    QCOMPARE(stored.factory, QString("演示工厂（虚构）"));
    QCOMPARE(stored.materials.size(), 3);
    QCOMPARE(stored.materials[1].position, QString("肩带"));
    QCOMPARE(stored.materials[2].material_price, QString("工厂填写"));
    QCOMPARE(stored.requirements.size(), 7);
    for (const QString& requirement : stored.requirements) QVERIFY(!requirement.isEmpty());
    for (const auto& [name, label] : PatternSheet::header_labels()) {
        QVERIFY2(!stored.header(name).isEmpty(), qPrintable(name));
    }
    QCOMPARE(page.canvas()->material_table->item(2, 0)->text(), QString("包身"));
    QCOMPARE(f.current_entry(page.active_list), demo->sheet_id);
}

// Warnings follow each edit at once, without a save, and a text that fits clears the notice again.
void TestPatternSheetPage::warnings_follow_edits() {
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    QVERIFY(page.warning_label->isHidden());
    // 7 characters repeated 60 times give 420. The box at index 2 is named as requirement 3,
    // because the numbers shown to the user start at 1.
    page.canvas()->requirement_edits[2]->setPlainText(QString("很长的制作要求").repeated(60));
    QVERIFY(!page.warning_label->isHidden());
    QVERIFY(page.warning_label->text().contains("制作要求 3 内容过多"));
    page.canvas()->requirement_edits[2]->setPlainText("短");
    QVERIFY(page.warning_label->isHidden());
    // A design number that cannot print whole, even wrapped small, is named before the export.
    page.canvas()->field_edits.at("design_no")->setText(QString("D-2026-097-OUTDOOR-LEATHER-TOTE-V3-").repeated(6));
    QCOMPARE(page.warning_label->text(), QString("设计编号 内容过多，打印时无法完整显示"));
    QVERIFY(!page.warning_label->isHidden());
    // One that wraps inside its cell prints whole and needs no word.
    page.canvas()->field_edits.at("design_no")->setText("D-2026-097-OUTDOOR-LEATHER-TOTE-V3");
    QVERIFY(page.warning_label->isHidden());
}

void TestPatternSheetPage::turned_photos_upright_everywhere_data() {
    // The picture is stored 2 to 1 with its left half black. Orientation 6 turns it clockwise for
    // display, which makes it 1 to 2 and brings the left edge to the top; 8 turns it the other
    // way, with the left edge at the bottom.
    QTest::addColumn<int>("orientation");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QString>("dark");
    QTest::newRow("stored upright") << 1 << 2.0 << "left";
    QTest::newRow("turned clockwise") << 6 << 0.5 << "top";
    QTest::newRow("turned anticlockwise") << 8 << 0.5 << "bottom";
}

// A phone photo is measured upright when it is stored, and the canvas, the print preview and
// the PDF all draw it upright in a box of that shape.
void TestPatternSheetPage::turned_photos_upright_everywhere() {
    QFETCH(int, orientation);
    QFETCH(double, ratio);
    QFETCH(QString, dark);
    PageFixture f;
    f.seed({"A"});
    PatternSheetPage& page = f.open();
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    const QString photo = test::write_file(f.root.file("photo.jpg"),
                                           test::jpeg_with_orientation(test::half_black_picture(), orientation));
    QCOMPARE(page.add_image_paths({photo}).size(), 1);
    ProductImageCanvas* canvas = page.canvas()->product_image_canvas;
    const PatternSheetImage placed = canvas->images().value(0);
    QCOMPARE(placed.aspect_ratio, ratio);

    const QRectF box = canvas->image_rect(placed);
    QVERIFY2(qAbs(box.width() / box.height() - ratio) < 0.03, qPrintable(QString::number(box.width() / box.height())));
    QCOMPARE(test::dark_half(canvas->grab().toImage(), box), dark);

    // Print fits the picture inside its box: where it lands, in the sheet's own units.
    const QRectF cell = PatternSheetRenderer().product_image_rect(placed);
    // The largest size of the picture's shape that fits the cell: with ratio 0.5 a cell of 400 by
    // 400 gives 200 by 400, centred in the next line. The dark half has to be looked for in there
    // and not in the whole cell.
    const QSizeF fitted = QSizeF(ratio, 1).scaled(cell.size(), Qt::KeepAspectRatio);
    const QRectF drawn(cell.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
    // The sheet is 2970 units wide, so the width of a rendering gives its scale: 594 pixels make
    // 0.2. The same check then serves both the preview and the PDF, whatever their resolution.
    const auto on_page = [&drawn](const QImage& page_image) {
        const double scale = page_image.width() / 2970.0;
        return test::dark_half(page_image, QRectF(drawn.topLeft() * scale, drawn.size() * scale));
    };
    PatternSheetPrintPreviewDialog* preview = page.preview_pdf();
    QVERIFY(preview);
    QCOMPARE(on_page(preview->pages().value(0)->grab().toImage()), dark);
    preview->close();

    QIMU_REQUIRE_TOOL("pdftoppm", "poppler-utils");
    const QString pdf = f.root.file("turned.pdf");
    QVERIFY(page.export_pdf(pdf));
    QProcess render;
    // -singlefile writes turned.png without a page number in the name, which is the file read
    // below; the path is given without a suffix because the tool adds it.
    render.start(QStringLiteral("pdftoppm"), {"-r", "50", "-png", "-singlefile", pdf, f.root.file("turned")});
    QVERIFY(render.waitForFinished(30000));
    QCOMPARE(on_page(QImage(f.root.file("turned.png"))), dark);
}

// Widgets, clipboard and drag events need a full QApplication, unlike the model tests.
QTEST_MAIN(TestPatternSheetPage)
#include "tst_pattern_sheet_page.moc"
