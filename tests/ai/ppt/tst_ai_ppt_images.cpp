/*
 * Drives the picture tab of AiPptWorkbench from end to end, through its real widgets, against a
 * temporary library, board database and saved project. ImageFixture builds these and hands the
 * page callbacks that read the fixture's own members, so a test can change records, the shell
 * result or the dialog step after the page exists. Modal dialogs don't wait for input: the page's
 * exec hook calls exec_step, which plays the user and returns the dialog code. Tests then compare
 * the live project, the attachment folder on disk, the undo and redo stacks and the collected
 * notices. The page must be built after the project is saved and must be destroyed before the data
 * its callbacks use.
 */
#include <QSignalSpy>
#include <QTest>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "ai/ppt/ai_ppt_image_tab.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "boards/board_asset_picker.h"
#include "boards/inspiration_boards.h"
#include "library/asset_catalog.h"
#include "platform/platform.h"
#include "workbench_test_support.h"

using namespace qimu;
using namespace qimu::test;

namespace {

class RecordingShell : public platform::Shell {
public:
    bool open_path(const QString& path) override {
        opened << path;
        return succeed;
    }
    bool reveal_in_file_manager(const QString& path) override {
        opened << path;
        return succeed;
    }
    QStringList opened;
    // Returned by both calls; a test sets it to false on the shared object to make the page take
    // its failure path.
    bool succeed = true;
};

// Writes a single-colour PNG and returns its path, so the call can be nested in a record. The
// default size matters to the tests: it is what the status texts show as "1600 × 1000". Different
// colours give files with different content, which the deck test relies on when it counts hashes.
QString write_png(const QString& path, QColor colour, QSize size = {1600, 1000}) {
    // QImage::save does not create folders, and the library and incoming folders do not exist yet
    // on first use.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    image.save(path, "PNG");
    return path;
}

// Finds the first item at any depth whose text matches exactly, or returns null. The exact match
// keeps "托特" from also matching longer names that contain it.
QTreeWidgetItem* tree_item(QTreeWidget* tree, const QString& text) {
    const auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

// Selects by asset id instead of by a fixed row, so the tests don't depend on the order of the
// list. pick_library switches to the asset's folder before calling this. ClearAndSelect replaces
// what was selected in the list view.
void select_asset(BoardAssetPickerDialog* picker, qint64 id) {
    const PickerAssetModel* model = picker->assets()->asset_model();
    picker->assets()->selectionModel()->select(model->index(model->row_of(id)), QItemSelectionModel::ClearAndSelect);
}

// Library assets: 1 "黑色托特" (folder 10 "托特"), 2 "通勤腋下包" (folder 20 "腋下"), 3 "无图素材"
// without a picture file. A board "图片板" with a library card, an attachment card, a note and a
// card whose attachment name climbs out of the board folder; a board "笔记板" with notes only.
// The project: slide 1 and 3 with an empty slot, slide 2 a text page.
struct ImageFixture {
    // Members are destroyed in reverse order of declaration. This one comes first and so outlives
    // the repository and the page, which work inside its directory.
    PageFixture fixture;
    // The catalog and resolver callbacks read this list on each call, so records added or cleared
    // by a test take effect without rebuilding the page.
    QList<QVariantMap> records;
    std::unique_ptr<InspirationBoardRepository> boards;
    QString picture_board, notes_board;
    // Shared with the page through the options, so a test can read opened and flip succeed while
    // the page is in use.
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::function<int(QDialog*)> exec_step;  // what the "user" does in the next modal dialog
    // Counts each dialog the page tries to run, even when no exec_step is set; tests use it to
    // prove that nothing opened.
    int dialogs_run = 0;
    QStringList statuses;  // every notice, warnings as "{title}：{message}"
    // Declared last so that it is destroyed first. Its callbacks point at records, statuses and
    // exec_step, and it holds a raw pointer to the board repository, so all of these must still
    // exist while it is torn down.
    std::unique_ptr<AiPptWorkbench> page;

    // Builds library, boards and project on disk, then the page on top of them. The callbacks
    // capture this, so a fixture must stay where it was constructed and must not be moved.
    explicit ImageFixture(bool read_only = false, int deck_slides = 3) {
        const QString lib = fixture.dir.filePath(QStringLiteral("library"));
        records << QVariantMap{{"id", 1},
                               {"name", "黑色托特"},
                               {"model_no", "TT-01"},
                               {"description", "黑色牛皮托特包"},
                               {"bag_type", "托特"},
                               {"deleted", 0},
                               {"image_path", write_png(lib + "/tote.png", Qt::black)}}
                << QVariantMap{{"id", 2},
                               {"name", "通勤腋下包"},
                               {"deleted", 0},
                               {"image_path", write_png(lib + "/shoulder.png", Qt::darkRed)}}
                << QVariantMap{{"id", 3}, {"name", "无图素材"}, {"deleted", 0}, {"image_path", ""}};

        boards = std::make_unique<InspirationBoardRepository>(fixture.dir.filePath(QStringLiteral("boards.db")),
                                                              fixture.dir.filePath(QStringLiteral("board-files")));
        picture_board = boards->create_board(QStringLiteral("图片板"));
        notes_board = boards->create_board(QStringLiteral("笔记板"));
        const QString attached = boards->copy_attachment(
            write_png(fixture.dir.filePath(QStringLiteral("incoming/swatch.png")), Qt::darkGreen));
        // A real picture just outside board-files. With it in place, the card "../outside.png"
        // can't drop out of the picker merely because its file is missing.
        write_png(fixture.dir.filePath(QStringLiteral("outside.png")), Qt::blue);
        boards->add_item(picture_board, {{"id", "card-asset"}, {"item_type", "asset_image"}, {"asset_id", 1}});
        boards->add_item(picture_board, {{"id", "card-file"},
                                         {"item_type", "external_image"},
                                         {"attachment_path", attached},
                                         {"title", "皮料小样"}});
        boards->add_item(picture_board, {{"id", "card-note"}, {"item_type", "note"}, {"title", "便签"}});
        boards->add_item(
            picture_board,
            {{"id", "card-escape"}, {"item_type", "external_image"}, {"attachment_path", "../outside.png"}});
        boards->add_item(notes_board, {{"id", "n1"}, {"item_type", "note"}, {"title", "灵感"}});
        boards->add_item(notes_board, {{"id", "t1"}, {"item_type", "text"}, {"text_content", "文字"}});

        PptProject project;
        project.title = QStringLiteral("秋季托特");
        for (int i = 0; i < deck_slides; ++i) {
            PptSlide slide;
            slide.title = QStringLiteral("第 %1 页 托特 通勤").arg(i + 1);
            slide.bullets = {QStringLiteral("牛皮"), QStringLiteral("黑色")};
            // Even indexes get a slot: 3 slides give slots at 0 and 2, and 5 slides give slots at
            // 0, 2 and 4. Odd indexes stay text pages with an empty slot list.
            if (i % 2 == 0) {
                slide.layout_type = QStringLiteral("text_left_image_right");
                ImageSlot slot;
                slot.purpose = QStringLiteral("主视觉");
                slide.image_slots << slot;
            }
            project.slides << slide;
        }
        // Must come before the page is built, since the page receives only the root folder and has
        // to find the project there.
        PptProjectRepository(fixture.root()).save(project);

        AiPptWorkbench::Options options = fixture.options(false, read_only);
        // Builds a new snapshot from the current records on each call. Folder 10 holds assets 1
        // and 3 and folder 20 holds asset 2, so choosing assets 1 and 2 takes a change of folder.
        options.material_catalog_provider = [this] {
            AssetCatalogSnapshot snapshot;
            snapshot.records = records;
            snapshot.folders << QVariantMap{{"id", 10}, {"parent_id", QVariant()}, {"name", "托特"}}
                             << QVariantMap{{"id", 20}, {"parent_id", QVariant()}, {"name", "腋下"}};
            snapshot.folder_assets = {{10, {1, 3}}, {20, {2}}};
            return snapshot;
        };
        options.material_resolver = [this](qint64 id) -> std::optional<QVariantMap> {
            for (const QVariantMap& record : records)
                if (record.value("id").toLongLong() == id) return record;
            return std::nullopt;
        };
        options.board_repository = boards.get();
        options.shell = shell;
        // Replaces the modal loop, which would otherwise block the test run. Without an exec_step
        // the dialog counts as cancelled, so an unexpected dialog can't hang a test.
        options.dialogs->exec = [this](QDialog* dialog) {
            ++dialogs_run;
            return exec_step ? exec_step(dialog) : int(QDialog::Rejected);
        };
        page = std::make_unique<AiPptWorkbench>(fixture.root(), nullptr, std::move(options));
        // Connected once the constructor has returned, so notices sent during construction are not
        // in statuses.
        QObject::connect(page.get(), &AiPptWorkbench::status_message,
                         [this](const QString& text) { statuses << text; });
    }

    // Gives direct access to the page's live project, which must be open. Writing through the
    // reference skips the editors and their change handling; slot_fields uses that on purpose.
    PptProject& project() const { return *page->current_project(); }
    // Takes a zero-based slide index and returns its first slot, so it must not be called for a
    // page without slots. The reference points into live data; after an undo or redo, call it
    // again instead of keeping the old one.
    const ImageSlot& slot(int slide) const { return project().slides.at(slide).image_slots.first(); }
    void select(int row) const { page->slide_list()->setCurrentRow(row); }
    QString attachments() const { return QDir(fixture.root()).filePath(project().project_id + "/attachments"); }
    // Hidden files are included so that a leftover with a leading dot would also be noticed. A
    // folder that was never created gives an empty list too, so "empty" covers both cases.
    QStringList attachment_files() const { return QDir(attachments()).entryList(QDir::Files | QDir::Hidden); }

    // The library picker answers with the given ids selected, one folder after another.
    void pick_library(const QList<std::pair<QString, qint64>>& choices) {
        // The choices are copied into the lambda because callers pass temporaries, while the step
        // runs later, when the page opens its dialog. A dialog of another type is rejected instead
        // of being misread as a library picker.
        exec_step = [choices](QDialog* dialog) {
            auto* picker = qobject_cast<BoardAssetPickerDialog*>(dialog);
            if (!picker) return int(QDialog::Rejected);
            for (const auto& [folder, id] : choices) {
                picker->category_tree()->setCurrentItem(tree_item(picker->category_tree(), folder));
                select_asset(picker, id);
            }
            return int(QDialog::Accepted);
        };
    }
};

// Copies the row texts in display order, so they can still be compared after the dialog and its
// list are gone.
QStringList entry_texts(QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

}  // namespace

// Each test builds its own ImageFixture, so no project, stack or notice carries over between
// tests. Qt Test runs a slot once per row of the slot with the same name plus _data.
class TestAiPptImages : public QObject {
    Q_OBJECT

private slots:
    void library_choice_data();
    void library_choice();
    void board_choice();
    void deck_recommendation_reuses_best();
    void deck_recommendation_failure_rolls_back();
    void single_recommendation();
    void twenty_one_operations_keep_twenty();
    void undo_reverts_later_title();
    void slot_fields_data();
    void slot_fields();
    void reveal_and_layout_switch();
    void read_only_disables_everything();
};

// An empty warning marks the row that is expected to succeed; the other rows must leave the slot
// at "none".
void TestAiPptImages::library_choice_data() {
    QTest::addColumn<QList<qint64>>("ids");  // selected in 托特, then in 腋下 (0 = none)
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("source_type");
    QTest::newRow("one picture") << QList<qint64>{1, 0} << QString() << "material_library";
    // The list view allows a single selection, yet a choice made in one folder still counts after
    // switching to another. Assets 1 and 2 together therefore make two, which the page must
    // refuse.
    QTest::newRow("one in each of two folders")
        << QList<qint64>{1, 2} << "请选择一张图片：每个图片槽位一次只能选择一张素材。"
        << "none";
    QTest::newRow("record without a picture") << QList<qint64>{3, 0} << "图片接入失败："
                                              << "none";
}

// Runs one library choice from the button click to the stored slot. The scripted step is wrapped
// in a second one that first checks how the dialog is set up for choosing a single picture.
void TestAiPptImages::library_choice() {
    QFETCH(QList<qint64>, ids);
    QFETCH(QString, warning);
    QFETCH(QString, source_type);
    ImageFixture f;
    QList<std::pair<QString, qint64>> choices;
    if (ids[0]) choices.append({QStringLiteral("托特"), ids[0]});
    if (ids[1]) choices.append({QStringLiteral("腋下"), ids[1]});
    f.pick_library(choices);
    QDialog* seen = nullptr;
    // Copied before exec_step is replaced. Calling f.exec_step from inside the new lambda would
    // call that lambda again without end.
    const auto step = f.exec_step;
    f.exec_step = [&](QDialog* dialog) {
        seen = dialog;
        auto* picker = qobject_cast<BoardAssetPickerDialog*>(dialog);
        // On failure the QVERIFY and QCOMPARE macros execute a plain return, which does not
        // compile in a lambda returning int. The inner void lambda gives them a place to return
        // from, and the dialog step still runs afterwards.
        [&] {
            QVERIFY(picker);
            QCOMPARE(picker->windowTitle(), QStringLiteral("为当前图片槽位选择一张素材"));
            QCOMPARE(picker->add_button()->text(), QStringLiteral("使用此图"));
            QCOMPARE(picker->assets()->selectionMode(), QAbstractItemView::SingleSelection);
        }();
        return step(dialog);
    };
    f.select(0);
    f.page->library_image_button()->click();
    QVERIFY(seen);

    const ImageSlot& slot = f.slot(0);
    QCOMPARE(slot.source_type, source_type);
    if (!warning.isEmpty()) {
        // Only the start is compared, because the reason for a failed import follows the fixed
        // text. A refused choice must leave no trace: no undo step, no unsaved change and no file
        // in the attachments.
        QVERIFY2(f.statuses.last().startsWith(warning), qPrintable(f.statuses.last()));
        QVERIFY(f.page->image_undo_stack().isEmpty());
        QVERIFY(!f.page->dirty());
        QVERIFY(f.attachment_files().isEmpty());
        return;
    }
    QCOMPARE(slot.source_asset_id, QStringLiteral("1"));
    QCOMPARE(slot.caption, QStringLiteral("黑色托特"));
    QCOMPARE(slot.alt_text, QStringLiteral("黑色牛皮托特包"));
    QCOMPARE(slot.purpose, QStringLiteral("主视觉"));
    QVERIFY(slot.user_selected);
    // The slot refers to the project's own copy, never to the library file.
    QVERIFY(slot.source_path.startsWith(f.attachments()));
    QVERIFY(QFileInfo(slot.source_path).isFile());
    QCOMPARE(f.attachment_files().size(), 1);
    QCOMPARE(f.page->image_undo_stack().size(), 1);
    QVERIFY(f.page->dirty());
    QCOMPARE(f.statuses.last(), QStringLiteral("图片已复制到项目附件；预览、缩略图和导出已同步更新。"));
    // The label names the library file tote.png although the slot now uses the project's copy.
    QCOMPARE(f.page->image_status()->text(), QStringLiteral("来源：素材库 · 1600 × 1000 · tote.png"));
    QCOMPARE(f.page->attachment_edit()->text(), slot.project_attachment_path);
    QVERIFY(!f.page->image_preview()->pixmap().isNull());

    // The copy vanishes: the tab says so instead of showing a stale picture.
    QFile::remove(slot.source_path);
    // Leaving the slide and returning makes the tab load the slot again; deleting the file does
    // not by itself tell the page anything.
    f.select(1);
    f.select(0);
    QCOMPARE(f.page->image_status()->text(), QStringLiteral("图片不可用；质量检查会阻止导出"));
    QCOMPARE(f.page->image_preview()->text(), QStringLiteral("图片加载失败"));
}

// Picks an attachment card through the board dialog and checks both what the dialog offers and
// where the slot says the picture came from.
void TestAiPptImages::board_choice() {
    ImageFixture f;
    QStringList notes_entries;
    QStringList picture_entries, tooltips, boards_listed;
    f.exec_step = [&](QDialog* dialog) {
        auto* picker = qobject_cast<BoardImagePickerDialog*>(dialog);
        if (!picker) return int(QDialog::Rejected);
        for (int i = 0; i < picker->board_choice()->count(); ++i) boards_listed << picker->board_choice()->itemText(i);
        // Boards are found by the id stored as item data, not by name. Showing the notes board
        // first and then the picture board also proves that the list is refilled on each change.
        picker->board_choice()->setCurrentIndex(picker->board_choice()->findData(f.notes_board));
        notes_entries = entry_texts(picker->image_list());
        picker->board_choice()->setCurrentIndex(picker->board_choice()->findData(f.picture_board));
        picture_entries = entry_texts(picker->image_list());
        for (int i = 0; i < picker->image_list()->count(); ++i) tooltips << picker->image_list()->item(i)->toolTip();
        picker->image_list()->setCurrentRow(picture_entries.indexOf(QStringLiteral("皮料小样")));
        return int(QDialog::Accepted);
    };
    f.select(0);
    f.page->board_image_button()->click();

    QVERIFY(boards_listed.contains(QStringLiteral("图片板")) && boards_listed.contains(QStringLiteral("笔记板")));
    QCOMPARE(notes_entries, QStringList());
    // The note and the card pointing out of the board folder yield nothing.
    QCOMPARE(picture_entries, (QStringList{QStringLiteral("黑色托特"), QStringLiteral("皮料小样")}));
    QCOMPARE(tooltips.last(), QStringLiteral("皮料小样\ninspiration_board"));
    const ImageSlot& slot = f.slot(0);
    QCOMPARE(slot.source_type, QStringLiteral("inspiration_board"));
    QCOMPARE(slot.source_board_id, f.picture_board);
    // The slot records the card's id. The asset id stays empty because this card carries its own
    // attachment and does not point at a library asset.
    QCOMPARE(slot.source_object_id, QStringLiteral("card-file"));
    QCOMPARE(slot.source_asset_id, QString());
    QCOMPARE(slot.caption, QStringLiteral("皮料小样"));
    // The file name is read from original_path, so the check does not depend on the name
    // copy_attachment gave the file.
    QCOMPARE(f.page->image_status()->text(),
             QStringLiteral("来源：灵感板 · 1600 × 1000 · ") + QFileInfo(slot.original_path).fileName());
}

// Fills three empty slots from two usable pictures, as asset 3 has no file. Different pictures are
// used up first and then one is repeated, which gives three filled slots but two distinct hashes.
void TestAiPptImages::deck_recommendation_reuses_best() {
    ImageFixture f(false, 5);  // slots on slides 1, 3 and 5; two library pictures
    f.page->deck_recommend_button()->click();
    QSet<QString> hashes;
    for (int slide : {0, 2, 4}) {
        QVERIFY(!f.slot(slide).source_path.isEmpty());
        QCOMPARE(f.slot(slide).source_type, QStringLiteral("material_library"));
        hashes.insert(f.slot(slide).sha256);
    }
    QCOMPARE(hashes.size(), 2);
    QCOMPARE(f.slot(0).sha256 == f.slot(2).sha256, false);  // the first two take different pictures
    QCOMPARE(f.statuses.last(), QStringLiteral("已为 3 个槽位应用本地推荐；整批可一次撤销。"));
    // One batch, one step.
    QCOMPARE(f.page->image_undo_stack().size(), 1);
    // A single undo must empty all three slots, which shows the batch was recorded as a whole and
    // not slot by slot.
    QVERIFY(f.page->undo_image_operation());
    for (int slide : {0, 2, 4}) QVERIFY(f.slot(slide).source_path.isEmpty());

    // Nothing left to fill.
    QVERIFY(f.page->redo_image_operation());
    // The redo has just filled all three slots again, so this run finds none empty and must say so
    // instead of replacing pictures.
    f.page->deck_recommend_button()->click();
    QCOMPARE(f.statuses.last(), QStringLiteral("整套 PPT 没有待填充的空图片槽位。"));
}

// With three candidates for three slots no picture has to be repeated, so the broken file is used
// as well. Its failure must also undo the assignments that had succeeded before it.
void TestAiPptImages::deck_recommendation_failure_rolls_back() {
    ImageFixture f(false, 5);
    // A third candidate that is no picture at all: it ranks last and its copy fails.
    const QString broken = f.fixture.dir.filePath(QStringLiteral("library/broken.png"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    f.records << QVariantMap{{"id", 4}, {"name", "损坏"}, {"deleted", 0}, {"image_path", broken}};
    // A copy by value: f.project() is a reference to the live project and would change along with
    // it.
    const PptProject before = f.project();
    f.page->deck_recommend_button()->click();

    QVERIFY2(f.statuses.last().startsWith(QStringLiteral("批量推荐失败：整批已回滚：")), qPrintable(f.statuses.last()));
    for (int slide : {0, 2, 4}) QCOMPARE(f.slot(slide).source_path, QString());
    // Compares the whole serialized project, so a change left behind anywhere in it fails the
    // test, not just one in the slots.
    QVERIFY(f.project().to_dict() == PptProject(before).to_dict());
    // Files copied for the other slots before the failure must be deleted again.
    QCOMPARE(f.attachment_files(), QStringList());
    QVERIFY(f.page->image_undo_stack().isEmpty());
}

// The step accepts the dialog without selecting anything, so the slot gets the entry the dialog
// preselects, which is the best match.
void TestAiPptImages::single_recommendation() {
    ImageFixture f;
    QStringList entries;
    f.exec_step = [&](QDialog* dialog) {
        auto* chooser = qobject_cast<ImageRecommendationDialog*>(dialog);
        if (!chooser) return int(QDialog::Rejected);
        entries = entry_texts(chooser->list());
        return int(QDialog::Accepted);
    };
    f.select(0);
    f.page->recommend_button()->click();
    // The unreadable record is no candidate; the tote matches the slide's words and ranks first.
    QCOMPARE(entries.size(), 2);
    QVERIFY2(entries.first().startsWith(QStringLiteral("黑色托特 · ")), qPrintable(entries.first()));
    QVERIFY(entries.first().contains(QStringLiteral("\n关键词匹配：")));
    QCOMPARE(f.slot(0).caption, QStringLiteral("黑色托特"));
    QVERIFY(f.slot(0).recommendation_score > 0.0);
    // A recommendation leaves the alt text empty, whereas choosing the same asset through the
    // library picker fills it from the description.
    QCOMPARE(f.slot(0).alt_text, QString());

    // Without any candidate the user is told so and nothing opens.
    f.records.clear();
    // Slide index 2 has the other slot that is still empty.
    f.select(2);
    const int before = f.dialogs_run;
    f.page->recommend_button()->click();
    QCOMPARE(f.statuses.last(), QStringLiteral("暂无推荐：素材库中没有可读取的本地候选图片。"));
    QCOMPARE(f.dialogs_run, before);
}

// The undo history keeps 20 steps, so the 21st operation pushes out the oldest.
void TestAiPptImages::twenty_one_operations_keep_twenty() {
    ImageFixture f;
    f.select(0);
    // Each click counts as an operation although the slot is already an empty placeholder.
    for (int i = 0; i < 21; ++i) f.page->placeholder_button()->click();
    QCOMPARE(f.page->image_undo_stack().size(), 20);
    QVERIFY(f.page->dirty());
    int undone = 0;
    while (f.page->undo_image_operation()) ++undone;
    // The loop above ends when undo returns false. It succeeds 20 times for 21 clicks, so the
    // state before the first click can't be reached any more.
    QCOMPARE(undone, 20);
    QCOMPARE(f.page->image_redo_stack().size(), 20);
    // A new operation after an undo forgets what could have been redone.
    QVERIFY(f.page->redo_image_operation());
    // One redo leaves 19 steps on the redo stack; this click must drop them all.
    f.page->placeholder_button()->click();
    QVERIFY(f.page->image_redo_stack().isEmpty());
    QVERIFY(!f.page->redo_image_operation());
}

// An undo step restores the project as it was before the picture operation, not just the slot.
// Text edited after that operation is therefore taken back too, and redo returns it.
void TestAiPptImages::undo_reverts_later_title() {
    ImageFixture f;
    f.pick_library({{QStringLiteral("托特"), 1}});
    f.select(0);
    f.page->library_image_button()->click();
    QVERIFY(!f.slot(0).source_path.isEmpty());
    // Copied by value, since the title in the live project is about to change.
    const QString title = f.project().slides[0].title;
    f.page->slide_title_edit()->setText(QStringLiteral("改过的标题"));
    f.page->title_edit()->setText(QStringLiteral("改过的项目名"));
    QCOMPARE(f.project().slides[0].title, QStringLiteral("改过的标题"));

    QVERIFY(f.page->undo_image_operation());
    QCOMPARE(f.project().slides[0].title, title);
    QCOMPARE(f.slot(0).source_path, QString());
    QCOMPARE(f.page->slide_title_edit()->text(), title);
    // The brief form follows, so saving does not bring the undone project name back.
    QVERIFY(f.page->save_current_project(false));
    QCOMPARE(f.project().title, QStringLiteral("秋季托特"));
    QVERIFY(f.page->redo_image_operation());
    // Redo returns to the state at the moment of the undo, including the later title, not to the
    // state right after the picture was inserted.
    QCOMPARE(f.project().slides[0].title, QStringLiteral("改过的标题"));

    // Back to the placeholder and undone: the picture returns with the step.
    const QString picture = f.slot(0).source_path;
    QVERIFY(!picture.isEmpty());
    f.page->clear_image_button()->click();
    QCOMPARE(f.slot(0).source_path, QString());
    QCOMPARE(f.slot(0).source_type, QStringLiteral("none"));
    QCOMPARE(f.slot(0).purpose, QStringLiteral("主视觉"));
    // Deleting the file here would break the undo that follows, because the restored slot points
    // at the same path.
    QVERIFY(QFileInfo(picture).isFile());  // the project's copy stays on disk
    QVERIFY(f.page->undo_image_operation());
    QCOMPARE(f.slot(0).source_path, picture);
}

void TestAiPptImages::slot_fields_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("stored");
    QTest::newRow("purpose cut") << "purpose" << QString(130, u'用') << QString(120, u'用');
    QTest::newRow("purpose blank") << "purpose"
                                   << "   "
                                   << "配图";
    // Shows that trimming comes before cutting: 2 spaces and 510 characters become 510, then 500.
    // Cutting first would keep the spaces inside the 500 and leave 498 after trimming.
    QTest::newRow("caption trimmed and cut") << "caption"
                                             << "  " + QString(510, u'注') << QString(500, u'注');
    QTest::newRow("alt text") << "alt"
                              << " 黑色包 "
                              << "黑色包";
    QTest::newRow("crop") << "crop"
                          << "围绕焦点填满"
                          << "focal_cover";
    // The expected value joins focal_x and focal_y with a comma, the way slot_fields formats them.
    QTest::newRow("focus") << "focus"
                           << "顶部"
                           << "0.5,0.2";
}

// Types one value into one editor and reads back the stored field. setText emits neither
// textEdited nor editingFinished, so the page has to store the value on a plain text change.
void TestAiPptImages::slot_fields() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, stored);
    ImageFixture f;
    f.select(0);
    if (field == u"purpose") f.page->slot_purpose_edit()->setText(value);
    if (field == u"caption") f.page->slot_caption_edit()->setText(value);
    if (field == u"alt") f.page->alt_text_edit()->setText(value);
    if (field == u"crop") f.page->crop_combo()->setCurrentText(value);
    if (field == u"focus") f.page->focus_combo()->setCurrentText(value);
    const ImageSlot& slot = f.slot(0);
    // The last branch is the focus row, where the two focal numbers are joined into one string,
    // giving "0.5,0.2" for the top preset.
    const QString actual = field == u"purpose"   ? slot.purpose
                           : field == u"caption" ? slot.caption
                           : field == u"alt"     ? slot.alt_text
                           : field == u"crop"    ? slot.crop_mode
                                                 : QStringLiteral("%1,%2").arg(slot.focal_x).arg(slot.focal_y);
    QCOMPARE(actual, stored);
    QVERIFY(f.page->dirty());
    // The purpose also appears in the slot selector and in the slot list, and both must follow the
    // cleaned value, not the raw input. With one slot on the page, the whole list text equals that
    // purpose.
    if (field == u"purpose") {
        QCOMPARE(f.page->slot_combo()->currentText(), QStringLiteral("图片 1 · ") + stored);
        QCOMPARE(f.page->slot_list_edit()->toPlainText(), stored);
    }
    // Reloading shows what was stored; a focal point between presets shows the nearest.
    f.project().slides[0].image_slots[0].focal_x = 0.3;
    // Both numbers are written straight into the project, so the form learns of them only when the
    // slide is left and selected again.
    f.project().slides[0].image_slots[0].focal_y = 0.45;
    f.select(1);
    f.select(0);
    QCOMPARE(f.page->focus_combo()->currentText(), QStringLiteral("左侧"));
}

// Covers the button that opens the attachment location, then the switch from a text page to an
// image layout.
void TestAiPptImages::reveal_and_layout_switch() {
    ImageFixture f;
    f.pick_library({{QStringLiteral("腋下"), 2}});
    f.select(0);
    f.page->library_image_button()->click();
    f.page->reveal_image_button()->click();
    // The page asks the shell for the attachment folder, not for the picture file, and does so
    // exactly once per click.
    QCOMPARE(f.shell->opened, QStringList{f.attachments()});
    f.shell->succeed = false;
    f.page->reveal_image_button()->click();
    QVERIFY2(f.statuses.last().startsWith(QStringLiteral("无法打开附件位置：")), qPrintable(f.statuses.last()));

    // A text page offers the switch to an image layout, which brings the slot "主视觉".
    f.select(1);
    QCOMPARE(f.page->image_status()->text(),
             QStringLiteral("当前页没有图片槽位；切换到图文版式会自动创建主视觉槽位。"));
    QVERIFY(f.page->to_image_layout_button()->isEnabled());
    // Without a slot there is nowhere to put a picture, so the choice buttons stay off until the
    // layout switch creates one; the switch button then turns itself off.
    QVERIFY(!f.page->library_image_button()->isEnabled());
    f.page->to_image_layout_button()->click();
    QCOMPARE(f.project().slides[1].layout_type, QStringLiteral("text_left_image_right"));
    QCOMPARE(f.project().slides[1].image_slots.size(), 1);
    QCOMPARE(f.page->slot_combo()->currentText(), QStringLiteral("图片 1 · 主视觉"));
    QVERIFY(!f.page->to_image_layout_button()->isEnabled());
    QVERIFY(f.page->library_image_button()->isEnabled());
}

// Checks the read-only state twice: the widgets must be disabled, and the methods behind them must
// refuse when called directly.
void TestAiPptImages::read_only_disables_everything() {
    ImageFixture f(true);
    f.select(0);
    // Proves that the slot was loaded, so the disabled widgets below are due to read-only mode and
    // not to an empty page.
    QVERIFY(f.page->slot_combo()->count() == 1);
    for (QWidget* widget : std::initializer_list<QWidget*>{
             f.page->slot_purpose_edit(), f.page->slot_caption_edit(), f.page->crop_combo(), f.page->focus_combo(),
             f.page->alt_text_edit(), f.page->library_image_button(), f.page->board_image_button(),
             f.page->local_image_button(), f.page->recommend_button(), f.page->clear_image_button(),
             f.page->reveal_image_button(), f.page->placeholder_button(), f.page->image_undo_button(),
             f.page->image_redo_button(), f.page->deck_recommend_button(), f.page->to_image_layout_button(),
             f.page->slot_list_edit(), f.page->slot_combo()})
        QVERIFY2(!widget->isEnabled(), qPrintable(widget->objectName() + widget->metaObject()->className()));
    // Direct calls go past the disabled buttons, so each method needs its own check before it
    // opens a dialog or changes the project.
    f.page->choose_library_image();
    f.page->choose_board_image();
    f.page->recommend_image();
    f.page->recommend_deck_images();
    f.page->restore_image_placeholder();
    QCOMPARE(f.dialogs_run, 0);
    QVERIFY(f.statuses.contains(QStringLiteral("素材库不可用：当前上下文没有可用的素材库只读目录。")));
    QVERIFY(f.statuses.contains(QStringLiteral("灵感板不可用：当前上下文没有可用的灵感板只读目录。")));
    QVERIFY(f.page->image_undo_stack().isEmpty());
    QCOMPARE(f.slot(0).source_path, QString());
}

// Creates a QApplication, which the widgets need, and runs the test class. The moc include after
// it is required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestAiPptImages)
#include "tst_ai_ppt_images.moc"
