/*
 * Drives a file library page the way a user would, over a store in a temporary folder, and checks
 * what it lists, reports and writes. PageFixture owns the store and the page and takes the place
 * of the page's dialogs: a test sets an answer before the call that asks, then reads the recorded
 * boxes, status messages and opened paths. Where a test adds files straight through the store, it
 * calls refresh or set_view before it looks at the list. The details panel is also tested alone,
 * on a hand-made record. The last test runs one write after another kind of write per data row and
 * compares the page's patched listing with one that a second repository reads afresh.
 */
#include <SQLiteCpp/Database.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimeZone>
#include <QToolButton>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

#include "file_library/file_library.h"
#include "file_library/file_library_page.h"
#include "file_library/file_library_widgets.h"
#include "test_support.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

// What a message box showed, copied out as plain text while the hook runs, so that a test can look
// at it after the box itself is gone. default_button stays empty when the box names no default.
struct SeenBox {
    QString title;
    QString text;
    QStringList buttons;
    QString default_button;
};

// A page over a real store in a temporary folder; every box and dialog is answered here.
struct PageFixture {
    // Members are destroyed in reverse order, so the page goes before the store it points to, and
    // the store before the folder that holds its files. Keep root, repo and page in this order.
    test::TempDataRoot root;
    // Filled by the two callbacks handed to the repository, so opening or locating a file in a
    // test only records its path here.
    QStringList opened, located;
    std::unique_ptr<FileLibraryRepository> repo;
    std::unique_ptr<FileLibraryPage> page;
    // One entry per box, in the order shown. Tests check the size as well, to prove that a failure
    // is told once and not once per file.
    QList<SeenBox> boxes;
    QStringList statuses;
    // The text of the button to press in the next boxes; empty closes the box.
    QString box_answer;
    // While unset, the hook returns an empty optional, which is a different answer from an empty
    // text.
    std::optional<QString> text_answer;
    QString directory_answer;

    // The callbacks, and later the dialog hooks, capture this fixture's address, so it has to stay
    // where it was built. The tests keep it as a local variable.
    explicit PageFixture(bool read_only = false) {
        repo = std::make_unique<FileLibraryRepository>(
            root.file("library"), true, QString(), [this](const QString& path) { opened << path; },
            [this](const QString& path) { located << path; });
        // Has to come after the repository is built, because the page is given its raw pointer.
        make_page(read_only);
    }

    // Builds the page on the existing store and puts the hooks in before showing it, so that
    // questions asked from then on are answered by the fixture and no real dialog blocks the run.
    void make_page(bool read_only) {
        page = std::make_unique<FileLibraryPage>(repo.get(), read_only);
        // Stands in for running the box: notes its texts, then presses the button whose text
        // equals box_answer. A box without such a button also gets null, so one answer can stay
        // set while a command that never asks for it runs.
        page->dialogs().run_box = [this](QMessageBox& box) -> QAbstractButton* {
            SeenBox seen{box.windowTitle(), box.text(), {}, {}};
            for (QAbstractButton* button : box.buttons()) seen.buttons << button->text();
            if (box.defaultButton()) seen.default_button = box.defaultButton()->text();
            boxes << seen;
            for (QAbstractButton* button : box.buttons()) {
                if (!box_answer.isEmpty() && button->text() == box_answer) return button;
            }
            return nullptr;
        };
        page->dialogs().ask_text = [this](const QString&, const QString&, const QString&) { return text_answer; };
        // Always answers with no files. Tests that import hand their paths to import_paths
        // directly.
        page->dialogs().ask_open_files = [](const QString&, const QString&, const QString&) { return QStringList(); };
        page->dialogs().ask_directory = [this](const QString&, const QString&) { return directory_answer; };
        // Connected after the page is built, so anything its constructor might report is not in
        // statuses. Tests that compare the whole list count from here.
        QObject::connect(page.get(), &FileLibraryPage::status_message,
                         [this](const QString& text) { statuses << text; });
        // Clicks and menu positions are computed from the laid-out list, so the page needs a real
        // size and has to be shown. The size also leaves free space beside a few files, which the
        // context menu test clicks on.
        page->resize(1200, 800);
        page->show();
    }

    // Writes a file under sources/, apart from the library folder, so that what is imported and
    // the library's own copy are two different files.
    QString source(const QString& name, const QByteArray& bytes = "content") {
        return test::write_file(root.file("sources/" + name), bytes);
    }
    // Imports one file through the store, past the page, and returns its id. The name serves as
    // the content, so files with different names differ in their bytes too: "a.txt" holds 5 bytes.
    QString add(const QString& name, const QString& category = {}) {
        const ImportBatchResult result = repo->import_files({source(name, name.toUtf8())}, category);
        // QCOMPARE and QVERIFY leave the function with a bare return, which a function returning a
        // value cannot do, so a failed setup ends the run here.
        if (result.imported_ids.size() != 1) qFatal("import failed");
        return result.imported_ids.first();
    }
    // Names in the order the page lists them, so comparing with a list checks the order and the
    // contents together.
    QStringList listed_names() const {
        QStringList names;
        for (const QVariantMap record : page->records()) names << record.value("display_name").toString();
        return names;
    }
    // Looks the row up anew on each call, because a model index must not be kept across a model
    // reset and most page commands can cause one.
    QModelIndex index_of(const QString& id) const { return page->model()->index(page->model()->row_of(id)); }
    // Clears first and then adds the files one by one, so the page passes through an empty
    // selection and every smaller one before the last. An empty list just clears.
    void select(const QStringList& ids) {
        page->file_list()->selectionModel()->clearSelection();
        for (const QString& id : ids)
            page->file_list()->selectionModel()->select(index_of(id), QItemSelectionModel::Select);
    }
    // Builds the menu without running it, as a running menu would wait for a click. The fixture
    // owns the returned menu and deletes it on return. Disabled entries are marked, so one
    // comparison covers texts, order and state.
    QStringList menu_entries(const QPoint& position) {
        std::unique_ptr<QMenu> menu(page->build_context_menu(position));
        QStringList entries;
        for (QAction* action : menu->actions()) {
            entries << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
        }
        return entries;
    }
    // In viewport coordinates, as visualRect gives them. Mouse events sent to the viewport and
    // build_context_menu both take the result as it is.
    QPoint position_of(const QString& id) const { return page->file_list()->visualRect(index_of(id)).center(); }
    // Reads the name from the store and not from the list, so it shows what was really written.
    // The id has to exist, since the result is used unchecked.
    QString name_of(const QString& id) const { return repo->file(id)->value("display_name").toString(); }
};

// A record for testing the panel without a store. Its values are picked for what they should turn
// into: 1536 bytes shows as "1.5 KB", while the null last_opened_at and the empty source_path both
// show as a dash. The extension carries no dot.
QVariantMap record(const QString& extension, const QString& thumbnail = {}) {
    return {{"id", "0123456789abcdef0123456789abcdef"},
            {"display_name", "报价单"},
            {"extension", extension},
            {"file_size", 1536},
            {"created_at", "2024-05-01T08:30:00+00:00"},
            {"modified_at", "2024-05-01T08:30:00+00:00"},
            {"last_opened_at", QVariant()},
            {"storage_path", "/data/file-library/files/x.pdf"},
            {"source_path", ""},
            {"is_favorite", 0},
            {"notes", "旧备注"},
            {"thumbnail_path", thumbnail},
            {"category_id", QVariant()}};
}

// Finds a value by the text of the label beside it. Gives null when no row has that label or when
// its field is not a QLabel. Rows before the match need a label item of their own, since itemAt
// returns null for an unfilled role.
QLabel* form_value(FileDetailsPanel& panel, const QString& row_label) {
    auto* form = panel.findChild<QFormLayout*>();
    for (int row = 0; row < form->rowCount(); ++row) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        if (label && label->text() == row_label) {
            return qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::FieldRole)->widget());
        }
    }
    return nullptr;
}

}  // namespace

// QtTest runs the private slots in the order declared here. A slot ending in _data is not a test:
// it supplies the rows for the slot of the same name, which then runs once per row. The class has
// no members, so tests share nothing through it.
class TestFileLibraryPage : public QObject {
    Q_OBJECT
private slots:
    void human_size_data();
    void human_size();
    void local_time_data();
    void local_time();
    void right_click_keeps_selection();
    void drag_payload();
    void drop_takes_local_files_only();
    void panel_clear_and_previews();
    void panel_read_only();
    void panel_autosave();
    void pending_edit_stays_with_its_file_data();
    void pending_edit_stays_with_its_file();
    void search_waits_for_typing();
    void recent_box_in_every_view_data();
    void recent_box_in_every_view();
    void category_chosen_in_trash();
    void heading_follows_category_filter_data();
    void heading_follows_category_filter();
    void category_view_imports_and_creates_there();
    void context_menu_data();
    void context_menu();
    void purge_confirmation();
    void read_only_page();
    void missing_copy_keeps_row();
    void fifteen_failed_imports();
    void import_refused_as_a_whole();
    void external_changes_data();
    void external_changes();
    void list_modes_keep_the_listing();
    void new_listing_starts_at_the_top_data();
    void new_listing_starts_at_the_top();
    void listing_follows_each_write_data();
    void listing_follows_each_write();
};

// The steps are 1024, with the rows on both sides of the first one: 1023 is still whole bytes
// without a decimal, 1024 is the first value with one.
void TestFileLibraryPage::human_size_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 B";
    QTest::newRow("below a KB") << qint64(1023) << "1023 B";
    QTest::newRow("one KB") << qint64(1024) << "1.0 KB";
    QTest::newRow("one and a half KB") << qint64(1536) << "1.5 KB";
    QTest::newRow("one MB") << qint64(1048576) << "1.0 MB";
    // TB is the largest unit, so the number grows instead: 2048 * 1024^4 bytes is 2^51, shown as
    // 2048.0 TB. The leading qint64 makes the whole product 64-bit; as int it would overflow.
    QTest::newRow("past TB") << qint64(2048) * 1024 * 1024 * 1024 * 1024 << "2048.0 TB";
}

void TestFileLibraryPage::human_size() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(_human_size(bytes), text);
}

// Times with an offset or a Z are converted to local time, those without are shown as they stand,
// and both lose their seconds. Text that is no time comes back unchanged, and empty text becomes a
// dash.
void TestFileLibraryPage::local_time_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    // The expected text is computed in the zone of the machine running the test, so the rows hold
    // in any zone.
    const QDateTime utc(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC);
    const QString local = utc.toLocalTime().toString("yyyy-MM-dd HH:mm");
    QTest::newRow("empty") << ""
                           << "—";
    QTest::newRow("utc offset") << "2024-05-01T08:30:00+00:00" << local;
    QTest::newRow("zulu with fraction") << "2024-05-01T08:30:00.250Z" << local;
    QTest::newRow("no offset is local") << "2024-05-01T08:30:00"
                                        << "2024-05-01 08:30";
    QTest::newRow("space separator") << "2024-05-01 08:30:00"
                                     << "2024-05-01 08:30";
    QTest::newRow("not a time") << "昨天"
                                << "昨天";
}

void TestFileLibraryPage::local_time() {
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QCOMPARE(_local_time(stored), shown);
}

// Guards the selection of several files against a right click on one of them, which would
// otherwise shrink it to that file before the menu opens.
void TestFileLibraryPage::right_click_keeps_selection() {
    PageFixture f;
    const QStringList ids = {f.add("a.txt"), f.add("b.txt"), f.add("c.txt")};
    f.page->refresh();
    f.select(ids);
    QSignalSpy menu(f.page->file_list(), &ManagedFileList::context_menu_requested);
    // Item views get their mouse events through the viewport, so the click goes there and not to
    // the list widget.
    QTest::mouseClick(f.page->file_list()->viewport(), Qt::RightButton, {}, f.position_of(ids[1]));
    QCOMPARE(f.page->file_list()->selected_ids().size(), 3);
    // A right click on an unselected file still selects only that file, as Qt does.
    f.select({ids[0]});
    QTest::mouseClick(f.page->file_list()->viewport(), Qt::RightButton, {}, f.position_of(ids[2]));
    QCOMPARE(f.page->file_list()->selected_ids(), QStringList{ids[2]});
}

// The payload is the selected ids joined by single newlines. Two ids give exactly one newline and
// none at the end, so a reader can split it without meeting an empty id.
void TestFileLibraryPage::drag_payload() {
    PageFixture f;
    const QString first = f.add("a.txt");
    const QString second = f.add("b.txt");
    f.page->refresh();
    f.select({});
    // With nothing selected there is no data object at all, rather than one with an empty payload.
    QVERIFY(!f.page->file_list()->drag_data());
    f.select({first, second});
    std::unique_ptr<QMimeData> data(f.page->file_list()->drag_data());
    QVERIFY(data);
    const QByteArray payload = data->data(FILE_LIBRARY_MIME_TYPE);
    QCOMPARE(payload.count('\n'), 1);
    QVERIFY(!payload.endsWith('\n'));
    QList<QByteArray> lines = payload.split('\n');
    // Both sides are sorted because only the set of ids is checked, not the order in which the
    // selection yields them.
    std::sort(lines.begin(), lines.end());
    QList<QByteArray> expected = {first.toLatin1(), second.toLatin1()};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(lines, expected);
}

void TestFileLibraryPage::drop_takes_local_files_only() {
    PageFixture f;
    const QString local = f.source("drop.txt");
    QSignalSpy dropped(f.page->file_list(), &ManagedFileList::external_files_dropped);
    // Sends the events straight to the viewport and returns whether the drop was accepted.
    // sendEvent returns only after the event is handled, so the mime data on the stack outlives
    // both events that point to it.
    auto drop = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        // A drop is always preceded by the enter that accepts it.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(f.page->file_list()->viewport(), &enter);
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(f.page->file_list()->viewport(), &event);
        return event.isAccepted();
    };
    // A drop with nothing but a web address is refused and emits no signal, so the page is never
    // asked to import an empty list.
    QVERIFY(!drop({QUrl("https://example.invalid/bag.pdf")}));
    QCOMPARE(dropped.count(), 0);
    // In a mixed drop the web address is left out and the local path goes through, in a single
    // signal.
    drop({QUrl("https://example.invalid/bag.pdf"), QUrl::fromLocalFile(local)});
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped.first().first().toStringList(), QStringList{local});
    // The dropped file lands in the library.
    QCOMPARE(f.page->records().size(), 1);
}

// Checks the text the panel falls back on when a value is missing, then the scaled thumbnail.
void TestFileLibraryPage::panel_clear_and_previews() {
    FileDetailsPanel panel;
    auto* preview = panel.findChild<QLabel*>("fileDetailPreview");
    // The number is how many files are selected. Without it the panel says that none is, and the
    // fields are disabled.
    panel.clear(3);
    QCOMPARE(preview->text(), "已选择 3 个文件");
    panel.clear();
    QCOMPARE(preview->text(), "未选择文件");
    QVERIFY(!panel.findChild<QLineEdit*>("fileDetailName")->isEnabled());

    // With no extension the type reads "普通文件" and the preview "FILE". With one, both show it in
    // capitals, as the pdf record below does.
    panel.show_record(record(""), {});
    QCOMPARE(form_value(panel, "类型")->text(), "普通文件");
    QCOMPARE(preview->text(), "FILE");
    QCOMPARE(form_value(panel, "大小")->text(), "1.5 KB");
    QCOMPARE(form_value(panel, "打开")->text(), "—");
    QCOMPARE(panel.findChild<WrappedPathView*>("fileDetailSource")->toPlainText(), "—");
    panel.show_record(record("pdf"), {});
    QCOMPARE(form_value(panel, "类型")->text(), "PDF");
    QCOMPARE(preview->text(), "PDF");

    test::TempDataRoot root;
    QImage picture(400, 100, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString thumbnail = root.file("t.png");
    picture.save(thumbnail);
    // The picture has to be on disk before this call, as the record holds only its path.
    panel.show_record(record("png", thumbnail), {});
    // A QLabel shows either text or a pixmap, so the "PDF" left from the record before has to be
    // gone.
    QVERIFY(preview->text().isEmpty());
    // 400 x 100 is brought down to a width of 250 with its proportions kept: the factor is 0.625,
    // and 100 * 0.625 = 62.5 ends as 62.
    QCOMPARE(preview->pixmap().size(), QSize(250, 62));
}

// Read-only turns off the fields that write and leaves the action buttons enabled.
void TestFileLibraryPage::panel_read_only() {
    FileDetailsPanel panel;
    panel.show_record(record("pdf"), {{"面料", "c1"}});
    panel.set_writable(false);
    for (const char* name : {"fileDetailName", "fileDetailCategory", "fileDetailNotes"}) {
        QVERIFY2(!panel.findChild<QWidget*>(name)->isEnabled(), name);
    }
    QVERIFY(!panel.findChild<QCheckBox*>()->isEnabled());
    for (QPushButton* button : panel.findChildren<QPushButton*>("detailAction")) QVERIFY(button->isEnabled());
    // Edits made anyway (by code) are not saved while read-only.
    QSignalSpy saves(&panel, &FileDetailsPanel::save_requested);
    // A disabled widget still reports changes made by code, so the panel itself has to turn this
    // one down. Were it pending, the autosave would later ask for a write.
    panel.findChild<QPlainTextEdit*>()->setPlainText("改");
    QVERIFY(!panel.has_pending());
}

// Follows an edit from typing to the save request. The name counts as edited only once Return is
// pressed, the notes with each keystroke, and both are saved after a delay.
void TestFileLibraryPage::panel_autosave() {
    FileDetailsPanel panel;
    // The fields take the keyboard focus only in a visible window, so the panel is shown before
    // anything is typed.
    panel.show();
    QSignalSpy saves(&panel, &FileDetailsPanel::save_requested);
    panel.show_record(record("pdf"), {{"面料", "c1"}});
    QVERIFY(!panel.has_pending());

    auto* name = panel.findChild<QLineEdit*>("fileDetailName");
    name->setFocus();
    QTest::keyClicks(name, "x");
    // Typing alone leaves nothing pending, so a half-typed name is not saved.
    QVERIFY(!panel.has_pending());
    QTest::keyClick(name, Qt::Key_Return);
    QVERIFY(panel.has_pending());
    QVERIFY(saves.wait(5000));
    QCOMPARE(saves.size(), 1);
    // Taking the entry out empties the spy, so the wait and the count for the notes start from
    // zero again.
    const QVariantMap values = saves.takeFirst().first().toMap();
    // The request carries the whole form and not just the edited field: the notes come along
    // unchanged and the missing category as null.
    QCOMPARE(values.keys().size(), 5);
    QCOMPARE(values.value("display_name").toString(), "报价单x");
    QCOMPARE(values.value("notes").toString(), "旧备注");
    QVERIFY(values.value("category_id").isNull());

    auto* notes = panel.findChild<QPlainTextEdit*>("fileDetailNotes");
    notes->setFocus();
    QTest::keyClicks(notes, "abc");
    QVERIFY(saves.wait(5000));
    QVERIFY(!panel.has_pending());
    QCOMPARE(saves.size(), 1);
    // The text cursor stands at the start after the record is shown, so the typed letters come
    // before the old notes. Three keystrokes end in one request.
    QCOMPARE(saves.first().first().toMap().value("notes").toString(), "abc旧备注");
}

// Two ways to leave a file with an edit still waiting: the panel moves to another record, or it
// moves to the summary for several files.
void TestFileLibraryPage::pending_edit_stays_with_its_file_data() {
    QTest::addColumn<bool>("add_to_selection");
    QTest::newRow("click on another file") << false;
    QTest::newRow("ctrl-click on a second file") << true;
}

// An edit that waits for the autosave delay has to be written to the file it was made on as soon
// as the selection changes. If it were kept until the delay ran out, the new name could land on
// the file selected by then.
void TestFileLibraryPage::pending_edit_stays_with_its_file() {
    QFETCH(bool, add_to_selection);
    PageFixture f;
    const QString first = f.add("first.txt");
    const QString second = f.add("second.txt");
    f.page->refresh();
    f.select({first});
    QCOMPARE(f.page->details_panel()->record_id(), first);
    auto* name = f.page->details_panel()->findChild<QLineEdit*>("fileDetailName");
    name->setFocus();
    name->setText("改名");
    QTest::keyClick(name, Qt::Key_Return);
    // Makes sure the edit is still waiting. Had it been saved already, the rest would prove
    // nothing.
    QVERIFY(f.page->details_panel()->has_pending());
    if (add_to_selection) {
        f.page->file_list()->selectionModel()->select(f.index_of(second), QItemSelectionModel::Select);
        QCOMPARE(f.page->details_panel()->findChild<QLabel*>("fileDetailPreview")->text(), "已选择 2 个文件");
    } else {
        f.select({second});
        QCOMPARE(f.page->details_panel()->record_id(), second);
    }
    // Read without any wait, so the write must have happened during the selection change itself.
    QCOMPARE(f.name_of(first), "改名");
    QCOMPARE(f.name_of(second), "second.txt");
    QVERIFY(!f.page->details_panel()->has_pending());
    // Waits past the autosave delay, so a timer left running would have fired by now and renamed
    // the second file.
    QTest::qWait(FileDetailsPanel::AUTOSAVE_DELAY_MS + 100);
    QCOMPARE(f.name_of(second), "second.txt");
    // The list may catch up later than the store, so it is polled and not read once.
    QTRY_VERIFY(f.listed_names().contains("改名"));
}

// Five quick keystrokes lead to one reading of the list, after the timer has run out, and not to
// five.
void TestFileLibraryPage::search_waits_for_typing() {
    PageFixture f;
    f.add("bag-quote.xlsx");
    f.add("皮料.pdf");
    f.page->refresh();
    QSignalSpy resets(f.page->model(), &QAbstractItemModel::modelReset);
    QTest::keyClicks(f.page->search_field(), "quote");
    QCOMPARE(resets.count(), 0);
    QVERIFY(f.page->search_timer()->isActive());
    QCOMPARE(f.page->search_timer()->interval(), 220);
    QVERIFY(resets.wait(5000));
    QCOMPARE(resets.count(), 1);
    // The text matches in the middle of a name as well: "quote" finds bag-quote.xlsx.
    QCOMPARE(f.listed_names(), QStringList{"bag-quote.xlsx"});
}

void TestFileLibraryPage::recent_box_in_every_view_data() {
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("title");
    // Each view with the heading it gets when set_view is passed no name of its own.
    for (const auto& [view, title] : QList<QPair<QString, QString>>{{"all", "全部文件"},
                                                                    {"uncategorized", "未分类"},
                                                                    {"favorites", "收藏"},
                                                                    {"category", "分类文件"},
                                                                    {"trash", "回收站"}}) {
        QTest::newRow(qPrintable(view)) << view << title;
    }
}

// The recent box lists the opened files whichever view is on. One of the two opened files has a
// category and the other has none, so a view that still filtered would lose at least one; the file
// never opened has to stay out.
void TestFileLibraryPage::recent_box_in_every_view() {
    QFETCH(QString, view);
    QFETCH(QString, title);
    PageFixture f;
    const QString category = f.repo->create_category("面料");
    const QString older = f.add("older.txt", category);
    const QString newer = f.add("newer.txt");
    f.add("never.txt");
    f.repo->open_file(older);
    QTest::qWait(1100);  // opening times are stored to the second
    f.repo->open_file(newer);
    f.page->set_view(view, view == "category" ? category : QString());
    QCOMPARE(f.page->title_label()->text(), title);
    f.page->recent_box()->setChecked(true);
    // Latest opening first, which is the reverse of the order in which the files were added.
    QCOMPARE(f.listed_names(), QStringList({"newer.txt", "older.txt"}));
    // The heading and the menu name what is listed, the recently opened files, not the view.
    QCOMPARE(f.page->title_label()->text(), "最近使用");
    QCOMPARE(f.page->count_label()->text(), "2 项");
    QVERIFY(f.menu_entries(f.position_of(older)).contains("打开"));
    // Unticking the box goes back to the view underneath, which was kept all along.
    f.page->recent_box()->setChecked(false);
    QCOMPARE(f.page->title_label()->text(), title);
}

// The trash cannot be narrowed by category: picking one in the filter leaves the trash and shows
// that category's files that are not in it.
void TestFileLibraryPage::category_chosen_in_trash() {
    PageFixture f;
    const QString category = f.repo->create_category("五金");
    const QString kept = f.add("kept.txt", category);
    f.repo->trash_files({f.add("gone.txt", category)});
    // The filter's entries come from here. Before this call, findData could not find the new
    // category.
    f.page->reload_categories();
    f.page->set_view("trash");
    QCOMPARE(f.listed_names(), QStringList{"gone.txt"});
    f.page->category_filter()->setCurrentIndex(f.page->category_filter()->findData(category));
    QCOMPARE(f.page->current_view(), "category");
    QCOMPARE(f.listed_names(), QStringList{"kept.txt"});
    QCOMPARE(f.page->title_label()->text(), "分类文件");
    QVERIFY(f.menu_entries(f.position_of(kept)).contains("打开"));
    // Index 0 is the entry for all categories. It leads to all files and not back to the trash.
    f.page->category_filter()->setCurrentIndex(0);
    QCOMPARE(f.page->current_view(), "all");
    QCOMPARE(f.page->title_label()->text(), "全部文件");
}

void TestFileLibraryPage::heading_follows_category_filter_data() {
    // The view and the heading the window gives it (the name of the row picked), then the heading
    // with a category chosen in the filter and with "全部分类" chosen again.
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("with_category");
    QTest::addColumn<QString>("with_all");
    QTest::newRow("all files") << "all"
                               << "全部文件"
                               << "分类文件"
                               << "全部文件";
    // Here the heading is the category's own name, passed in by the window. Choosing another
    // category in the filter replaces it with the general one, since the old name no longer fits.
    QTest::newRow("a category's row") << "category"
                                      << "面料"
                                      << "分类文件"
                                      << "全部文件";
    QTest::newRow("uncategorized") << "uncategorized"
                                   << "未分类"
                                   << "分类文件"
                                   << "全部文件";
    QTest::newRow("trash") << "trash"
                           << "回收站"
                           << "分类文件"
                           << "全部文件";
}

void TestFileLibraryPage::heading_follows_category_filter() {
    QFETCH(QString, view);
    QFETCH(QString, heading);
    QFETCH(QString, with_category);
    QFETCH(QString, with_all);
    PageFixture f;
    const QString fabric = f.repo->create_category("面料");
    // Two categories, so that choosing in the filter is a change even when the view already shows
    // the first. Setting a combo box to the index it has emits nothing.
    const QString hardware = f.repo->create_category("五金");
    f.add("kept.txt", hardware);
    f.page->reload_categories();
    // The third argument takes the place of the view's usual heading.
    f.page->set_view(view, view == "category" ? fabric : QString(), heading);
    QCOMPARE(f.page->title_label()->text(), heading);
    f.page->category_filter()->setCurrentIndex(f.page->category_filter()->findData(hardware));
    QCOMPARE(f.listed_names(), QStringList{"kept.txt"});
    QCOMPARE(f.page->title_label()->text(), with_category);
    f.page->category_filter()->setCurrentIndex(0);
    QCOMPARE(f.page->title_label()->text(), with_all);
}

// The view decides where new things go: in a category's view, imports land in that category and
// new categories become its children. In the view of all files, both are made without a parent.
void TestFileLibraryPage::category_view_imports_and_creates_there() {
    PageFixture f;
    const QString category = f.repo->create_category("里布");
    f.page->reload_categories();
    f.page->set_view("category", category, "里布");
    f.page->import_paths({f.source("in.txt")});
    QCOMPARE(f.repo->file(f.page->records().first().value("id").toString())->value("category_id").toString(), category);
    QCOMPARE(f.statuses.last(), "已导入 1 个文件；原文件保持不变");
    QSignalSpy categories(f.page.get(), &FileLibraryPage::categories_changed);
    f.text_answer = "子类";
    const auto child = f.page->create_category();
    QVERIFY(child);
    QCOMPARE(f.repo->category(*child)->value("parent_id").toString(), category);
    QCOMPARE(categories.count(), 1);
    // Entries are named by their whole path, so equal names under different parents can be told
    // apart.
    QVERIFY(f.page->category_entries().contains(CategoryEntry{"里布 / 子类", *child}));

    f.page->set_view("all");
    f.page->import_paths({f.source("out.txt")});
    // An import leaves the new file selected, which is how the next line finds its id.
    QCOMPARE(f.page->file_list()->selected_ids().size(), 1);
    QVERIFY(f.repo->file(f.page->file_list()->selected_ids().first())->value("category_id").isNull());
    // The answer is still "子类", so this makes a second category of that name, at the top level.
    // Its missing parent reads as an empty text.
    QCOMPARE(f.repo->category(*f.page->create_category())->value("parent_id").toString(), QString());
}

// Each row gives the selection, the place clicked and the full menu in order.
void TestFileLibraryPage::context_menu_data() {
    QTest::addColumn<QStringList>("selected");  // names; "*" marks a favourite
    QTest::addColumn<QString>("under");         // the file under the cursor, empty for empty space
    QTest::addColumn<QStringList>("entries");
    const QStringList common = {"打开", "打开所在位置", "重命名", "移动到分类", "复制文件", "导出"};
    QTest::newRow("empty space, nothing selected") << QStringList{} << "" << QStringList{"导入文件"};
    // A click on empty space acts on the selection. Only when there is none does the menu offer
    // the import instead.
    QTest::newRow("empty space with a selection")
        << QStringList{"a"} << "" << common + QStringList{"收藏", "移入回收站"};
    // Renaming takes one file, so with two selected the entry stays in the menu but is off.
    QStringList two = common;
    two[2] = "重命名 (off)";
    // Taking files out of the favourites is offered only when all of them are favourites. With one
    // of two, the menu still offers to add them.
    QTest::newRow("one favourite of two") << QStringList{"a*", "b"} << "a" << two + QStringList{"收藏", "移入回收站"};
    QTest::newRow("two favourites") << QStringList{"a*", "b*"} << "b" << two + QStringList{"取消收藏", "移入回收站"};
    // The file under the cursor is not part of the selection, so the menu is for that file alone.
    // That is why renaming is on again although two files are selected.
    QTest::newRow("unselected file under the cursor")
        << QStringList{"a", "b"} << "c" << common + QStringList{"收藏", "移入回收站"};
}

void TestFileLibraryPage::context_menu() {
    QFETCH(QStringList, selected);
    QFETCH(QString, under);
    QFETCH(QStringList, entries);
    PageFixture f;
    QHash<QString, QString> ids;
    for (const char* name : {"a", "b", "c"}) ids[name] = f.add(QString(name) + ".txt");
    QStringList chosen, favourites;
    // Taken by value because the mark is cut off: "a*" becomes "a", which is then both chosen and
    // noted as a favourite.
    for (QString name : selected) {
        if (name.endsWith('*')) {
            name.chop(1);
            favourites << ids[name];
        }
        chosen << ids[name];
    }
    // Set before refresh, so that the rows the menu is built from already know it.
    if (!favourites.isEmpty()) f.repo->set_favorite(favourites, true);
    f.page->refresh();
    f.select(chosen);
    // Five pixels in from the bottom right corner, which three files in a page of this size do not
    // reach.
    const QPoint position = under.isEmpty() ? QPoint(f.page->file_list()->viewport()->width() - 5,
                                                     f.page->file_list()->viewport()->height() - 5)
                                            : f.position_of(ids[under]);
    QCOMPARE(f.menu_entries(position), entries);
}

// Deleting for good asks first. box_answer is still empty at the first call, so the box is closed
// and the file has to survive.
void TestFileLibraryPage::purge_confirmation() {
    PageFixture f;
    const QString id = f.add("bin.txt");
    f.repo->trash_files({id});
    f.page->set_view("trash");
    f.page->purge_ids({id});
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(f.boxes.first().title, "彻底删除");
    QCOMPARE(f.boxes.first().text, "确定要彻底删除所选的 1 个文件吗？\n此操作无法撤销。");
    // Cancel is the default, so pressing Enter without reading deletes nothing.
    QCOMPARE(f.boxes.first().default_button, "取消");
    QVERIFY(f.repo->file(id));
    f.box_answer = "彻底删除";
    f.page->purge_ids({id});
    QVERIFY(!f.repo->file(id));
    // The page updates its own listing after the purge; nothing here calls refresh.
    QVERIFY(f.page->records().isEmpty());
}

// Read-only has to hold at two levels: the controls are off, and the commands refuse when called
// directly.
void TestFileLibraryPage::read_only_page() {
    PageFixture f;
    const QString id = f.add("ro.txt");
    f.page->set_read_only(true);
    f.page->refresh();
    QVERIFY(!f.page->import_button()->isEnabled());
    QVERIFY(!f.page->new_category_button()->isEnabled());
    // isVisibleTo asks whether the notice would show if the page did, so the answer does not
    // depend on the state of the window.
    QVERIFY(f.page->read_only_notice()->isVisibleTo(f.page.get()));
    QVERIFY(!f.page->file_list()->acceptDrops());
    // Drop events arrive at the viewport, so turning drops off on the list alone would not be
    // enough to check.
    QVERIFY(!f.page->file_list()->viewport()->acceptDrops());
    QVERIFY(!f.page->file_list()->dragEnabled());
    f.select({id});
    // Whatever would write to the library is off. Opening, locating and exporting leave it as it
    // is and stay on, while copying adds a file and is off.
    QCOMPARE(f.menu_entries(f.position_of(id)),
             QStringList({"打开", "打开所在位置", "重命名 (off)", "移动到分类 (off)", "复制文件 (off)", "导出",
                          "收藏 (off)", "移入回收站 (off)"}));
    // Goes past the disabled menu entry, so the refusal has to come from the command itself, along
    // with a message.
    f.page->trash_ids({id});
    QCOMPARE(f.statuses.last(), "当前为只读模式，不能修改文件库。");
    QVERIFY(!f.repo->file(id)->value("is_trashed").toBool());
    f.page->import_paths({f.source("new.txt")});
    QCOMPARE(f.page->records().size(), 1);
    // Opening and exporting still work.
    f.page->open_ids({id});
    QCOMPARE(f.opened.size(), 1);
    f.directory_answer = f.root.file("export");
    // The folder is made first, so that the answer names one that exists, as a folder dialog
    // would.
    QDir().mkpath(f.directory_answer);
    f.page->export_ids({id});
    QCOMPARE(f.statuses.last(), "已导出 1 个文件");
    // The store's own flag closes the gate too.
    f.page->set_read_only(false);
    QVERIFY(f.page->import_button()->isEnabled());
    f.repo->set_writable(false);
    // Asks for writing while the store forbids it. The page stays read-only, since it needs the
    // consent of both.
    f.page->set_read_only(false);
    QVERIFY(f.page->read_only());
    QVERIFY(!f.page->import_button()->isEnabled());
}

// The library's copy is gone but its record is not. Opening has to say so in one box, offer the
// folder instead and drop neither the row nor the record.
void TestFileLibraryPage::missing_copy_keeps_row() {
    PageFixture f;
    const QString id = f.add("gone.pdf");
    QFile::remove(f.repo->file(id)->value("storage_path").toString());
    f.page->refresh();
    f.box_answer = "打开所在位置";
    f.page->open_ids({id});
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(f.boxes.first().title, "文件不存在");
    QCOMPARE(f.boxes.first().text, "文件不存在。数据库记录已保留。");
    QStringList buttons = f.boxes.first().buttons;
    // Sorted because the order of the buttons in a box is not what is being checked.
    buttons.sort();
    QCOMPARE(buttons, QStringList({"关闭", "打开所在位置"}));
    QCOMPARE(f.located.size(), 1);
    QVERIFY(f.opened.isEmpty());
    QCOMPARE(f.page->records().size(), 1);
    // The test never selects the file, so this selection is the page's doing.
    QCOMPARE(f.page->file_list()->selected_ids(), QStringList{id});
}

void TestFileLibraryPage::fifteen_failed_imports() {
    PageFixture f;
    QStringList paths;
    // The folder absent/ is never made, so each of the fifteen imports fails by itself.
    for (int i = 0; i < 15; ++i) paths << f.root.file(QStringLiteral("absent/f%1.txt").arg(i));
    f.page->import_paths(paths);
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(f.boxes.first().title, "部分文件导入失败");
    const QStringList lines = f.boxes.first().text.split('\n');
    QCOMPARE(lines.first(), "成功 0 个，失败 15 个。");
    QCOMPARE(lines.at(1), QString());
    // One summary line, one blank line and at most twelve failures: 14 lines for 15 failed files.
    // The last one named is f11, as counting starts at f0, and the summary still gives the full
    // number.
    QCOMPARE(lines.size(), 2 + 12);
    QVERIFY2(lines.at(2).startsWith("• f0.txt："), qPrintable(lines.at(2)));
    QVERIFY(lines.last().startsWith("• f11.txt："));
}

// Differs from single files failing: the target itself is gone, so nothing is imported, the box
// has another title and no change is announced.
void TestFileLibraryPage::import_refused_as_a_whole() {
    PageFixture f;
    const QString category = f.repo->create_category("临时");
    f.page->reload_categories();
    f.page->set_view("category", category);
    // Deleted through the store, behind the page's back, so the page still shows the category and
    // imports into it.
    f.repo->delete_category(category, true);
    QSignalSpy changed(f.page.get(), &FileLibraryPage::library_changed);
    f.page->import_paths({f.source("late.txt")});
    QCOMPARE(f.boxes.size(), 1);
    QCOMPARE(f.boxes.first().title, "导入失败");
    QVERIFY(!f.boxes.first().text.isEmpty());
    QCOMPARE(changed.count(), 0);
    QVERIFY(f.repo->files().isEmpty());
}

void TestFileLibraryPage::external_changes_data() {
    QTest::addColumn<QString>("change");  // "", "changed", "missing"
    QTest::addColumn<bool>("background");
    QTest::addColumn<QString>("status");
    // Three kinds of change, each checked by a direct call and in the background, make six rows.
    // Both ways have to give the same result and the same message.
    for (const bool background : {false, true}) {
        const char* how = background ? " in the background" : "";
        QTest::newRow(qPrintable(QStringLiteral("nothing%1").arg(how))) << "" << background << "";
        QTest::newRow(qPrintable(QStringLiteral("changed%1").arg(how)))
            << "changed" << background << "已更新 1 个外部修改文件";
        QTest::newRow(qPrintable(QStringLiteral("missing%1").arg(how)))
            << "missing" << background << "有 1 个文件不存在；记录已保留";
    }
}

// A check for changes made outside the program. A changed file is read again and the list with it;
// a missing one is only reported, so the list is not reset for it.
void TestFileLibraryPage::external_changes() {
    QFETCH(QString, change);
    QFETCH(bool, background);
    QFETCH(QString, status);
    PageFixture f;
    const QString id = f.add("edited.txt");
    // A second file that nobody touches, so that results naming more than the changed one are
    // caught.
    f.add("untouched.txt");
    f.page->refresh();
    const QString copy = f.repo->file(id)->value("storage_path").toString();
    if (change == "changed") {
        // 24 bytes in place of the 10 of "edited.txt", so the size differs whatever the clock
        // says. The last line checks for that 24.
        test::write_file(copy, "edited elsewhere, longer");
    } else if (change == "missing") {
        QFile::remove(copy);
    }
    QSignalSpy resets(f.page->model(), &QAbstractItemModel::modelReset);
    QSignalSpy changed(f.page.get(), &FileLibraryPage::library_changed);
    MetadataRefreshResult result;
    if (background) {
        // Set up before the start, so the signal cannot be missed. The result travels as its first
        // argument.
        QSignalSpy finished(f.page.get(), &FileLibraryPage::external_refresh_finished);
        QVERIFY(f.page->start_external_refresh());
        QVERIFY(finished.wait(10000));
        result = finished.first().first().value<MetadataRefreshResult>();
    } else {
        result = f.page->refresh_external_changes();
    }
    QCOMPARE(result.changed, change == "changed" ? QStringList{id} : QStringList{});
    QCOMPARE(result.missing, change == "missing" ? QStringList{id} : QStringList{});
    // Compares the whole list, so a second message, or one when nothing has changed, also fails.
    QCOMPARE(f.statuses, status.isEmpty() ? QStringList{} : QStringList{status});
    QCOMPARE(resets.count(), change == "changed" ? 1 : 0);
    QCOMPARE(changed.count(), change == "changed" ? 1 : 0);
    if (change == "changed") QCOMPARE(f.repo->file(id)->value("file_size").toLongLong(), 24);
}

// Switching between list and icons changes sizes and layout but must keep the selection, which a
// rebuilt model would lose.
void TestFileLibraryPage::list_modes_keep_the_listing() {
    PageFixture f;
    const QString id = f.add("mode.txt");
    f.page->refresh();
    f.select({id});
    f.page->set_list_mode(true);
    QCOMPARE(f.page->file_list()->viewMode(), QListView::ListMode);
    QCOMPARE(f.page->file_list()->iconSize(), QSize(54, 42));
    // The row size comes from the model, so it has to change together with the view.
    QCOMPARE(f.index_of(id).data(Qt::SizeHintRole).toSize(), QSize(180, 64));
    QCOMPARE(f.page->file_list()->selected_ids(), QStringList{id});
    f.page->set_list_mode(false);
    QCOMPARE(f.page->file_list()->viewMode(), QListView::IconMode);
    QCOMPARE(f.page->file_list()->gridSize(), QSize(190, 170));
    // The second line of an entry's text: the extension in capitals, then the category or the word
    // for none.
    QCOMPARE(f.index_of(id).data(Qt::DisplayRole).toString().split('\n').at(1), "TXT · 未分类");
}

void TestFileLibraryPage::new_listing_starts_at_the_top_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("search") << "search";
    QTest::newRow("view") << "view";
    QTest::newRow("type filter") << "type";
}

// A new listing has to begin at its top, even when the scroll position before it would still be
// valid.
void TestFileLibraryPage::new_listing_starts_at_the_top() {
    QFETCH(QString, change);
    PageFixture f;
    QStringList sources;
    for (int i = 0; i < 40; ++i) sources << f.source(QString("file-%1.txt").arg(i));
    QCOMPARE(f.repo->import_files(sources).imported_ids.size(), 40);
    f.page->refresh();
    QScrollBar* bar = f.page->file_list()->verticalScrollBar();
    // Lets the list lay itself out, as the range of the scroll bar is known only after that. The
    // check that follows makes sure there is something to scroll.
    QApplication::processEvents();
    QVERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum());
    // Each change still lists all forty files, so only the scrolling tells them apart.
    if (change == "search") {
        f.page->search_field()->setText("file-");
        // Stops the timer and fires its signal by hand, so the search runs at once and is not run
        // again later by the timer.
        f.page->search_timer()->stop();
        QMetaObject::invokeMethod(f.page->search_timer(), "timeout", Qt::DirectConnection);
    } else if (change == "view") {
        // The files were imported without a category, so this view holds all forty as well.
        f.page->set_view("uncategorized");
    } else {
        f.page->type_filter()->setCurrentIndex(f.page->type_filter()->findData("txt"));
    }
    QCOMPARE(f.page->records().size(), 40);
    QApplication::processEvents();
    QCOMPARE(bar->value(), 0);
}

void TestFileLibraryPage::listing_follows_each_write_data() {
    QTest::addColumn<QString>("command");
    // Whether the rows the command left alone are still the ones read before (no full read).
    QTest::addColumn<bool>("patched");
    // Whether someone still holds the earlier listing: then it is patched into a copy, otherwise
    // where it lies.
    QTest::addColumn<bool>("earlier_held");
    // Each of these has to be patched into the listing, whether it comes from the page, from the
    // store or from another connection to the database.
    for (const char* command : {"rename", "details save", "favourite", "move", "trash", "restore", "purge",
                                "duplicate", "import", "open", "new category", "rename category", "delete category",
                                "file changed outside", "commit from outside", "own write and outside commit"}) {
        QTest::newRow(command) << command << true << false;
    }
    for (const char* command : {"rename", "favourite", "purge", "import", "delete category", "commit from outside"}) {
        QTest::addRow("%s, earlier listing held", command) << command << true << true;
    }
    // The two cases in which the store has to give up patching and read everything again. The
    // result must be just as right, only the untouched rows are new.
    QTest::newRow("more outside commits than worth patching") << "outside burst" << false << false;
    QTest::newRow("catalogue without its change log") << "no log" << false << false;
}

// Runs one command, then holds the resulting listing against one read from scratch. Rows, order,
// counts, extensions and the page's own records must agree, and a file the command never touched
// shows whether the listing was patched or read again.
void TestFileLibraryPage::listing_follows_each_write() {
    QFETCH(QString, command);
    QFETCH(bool, patched);
    QFETCH(bool, earlier_held);
    PageFixture f;
    const QString leather = f.repo->create_category("皮料");
    // Imported together, so their times tie and the table order decides.
    const QString a1 = f.add("a1.pdf", leather);
    const QString a2 = f.add("a2.xlsx", leather);
    const QString u1 = f.add("u1.txt");
    const QString bystander = f.add("keep.txt");
    const QString t1 = f.add("t1.png");
    f.repo->set_favorite({a2}, true);
    // One file in the trash and one favourite from the start, so that each view has something to
    // lose or gain.
    f.repo->trash_files({t1});
    f.page->reload_categories();
    f.page->refresh();
    std::shared_ptr<const FileListing> before = f.repo->listing();
    // Returns the bystander's row by value, which still shares its data with the listing's row. An
    // empty record means that it is not listed.
    const auto row_of = [&](const FileListing& listing) {
        for (const AssetRecord& row : listing.rows("all", {}))
            if (row.text("id") == bystander) return row;
        return AssetRecord();
    };
    // Kept even when the listing is let go, so the check at the end can ask whether the new row is
    // the same data.
    const AssetRecord bystander_before = row_of(*before);
    const QList<AssetRecord> rows_before = before->rows("all", {});
    if (!earlier_held) before.reset();
    // Opens a connection of its own for each call and closes it on return, so the store sees the
    // commit of a stranger and cannot know of it from its own writes.
    const auto outside = [&](const char* sql) {
        SQLite::Database db(f.repo->database_path().toStdString(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    };
    const QString u1_notes = QString("UPDATE managed_files SET notes = 'elsewhere' WHERE id = '%1'").arg(u1);

    // Set for all commands alike. Purging asks for the button; renaming and creating a category
    // ask for the text.
    f.box_answer = "彻底删除";
    f.text_answer = "新名";
    if (command == "rename") {
        f.page->rename_id(a1);
    } else if (command == "details save") {
        // A null category also takes the file out of the one it was in, so this single save
        // changes name, category, favourite and notes together.
        f.page->save_details({{"id", a1},
                              {"display_name", "详情"},
                              {"category_id", QVariant()},
                              {"is_favorite", true},
                              {"notes", "新备注"}});
    } else if (command == "favourite") {
        f.page->favorite_ids({a1, u1}, true);
    } else if (command == "move") {
        f.page->move_ids({u1}, leather);
    } else if (command == "trash") {
        f.page->trash_ids({a2});
    } else if (command == "restore") {
        f.page->restore_ids({t1});
    } else if (command == "purge") {
        f.page->purge_ids({t1});
    } else if (command == "duplicate") {
        f.page->duplicate_ids({a1});
    } else if (command == "import") {
        f.page->import_paths({f.source("new.docx")}, leather);
    } else if (command == "open") {
        f.page->open_ids({u1});
    } else if (command == "new category") {
        QVERIFY(f.page->create_category());
    } else if (command == "rename category") {
        // This and the next command go through the store alone, so the page learns of them at the
        // refresh below.
        f.repo->rename_category(leather, "新皮料");
    } else if (command == "delete category") {
        f.repo->delete_category(leather, true);
    } else if (command == "file changed outside") {
        test::write_file(f.repo->file(u1)->value("storage_path").toString(), "changed elsewhere");
        QCOMPARE(f.page->refresh_external_changes().changed, QStringList{u1});
    } else if (command == "commit from outside") {
        outside(qPrintable(u1_notes));
    } else if (command == "own write and outside commit") {
        // The outside commit comes first, so the page's own write must not make the store believe
        // that it is up to date and pass over the other one.
        outside(qPrintable(u1_notes));
        f.page->favorite_ids({a1}, true);
    } else if (command == "outside burst") {
        // 300 separate commits. The added condition only makes the statements differ; a bare
        // number matches no file, so each of them writes u1 again.
        for (int i = 0; i < 300; ++i) outside(qPrintable(u1_notes + QString(" OR id = '%1'").arg(i)));
    } else if (command == "no log") {
        // Without the log and its triggers the store cannot tell what has changed. The write that
        // follows must still work and show up in the listing.
        outside("DROP TRIGGER managed_files_logged_insert; DROP TRIGGER managed_files_logged_update; "
                "DROP TRIGGER managed_files_logged_delete; DROP TRIGGER file_categories_logged_insert; "
                "DROP TRIGGER file_categories_logged_update; DROP TRIGGER file_categories_logged_delete; "
                "DROP TABLE file_change_log");
        f.page->favorite_ids({a1}, true);
    }
    f.page->refresh();

    const std::shared_ptr<const FileListing> after = f.repo->listing();
    // The tree's counts come from the held listing; a repository holding none counts the table.
    const FileCounts held = f.repo->counts();
    const FileCounts scanned = FileLibraryRepository(f.repo->data_dir(), false).counts();
    QCOMPARE(QList<int>({held.all, held.uncategorized, held.recent, held.favorites, held.trash}),
             QList<int>({scanned.all, scanned.uncategorized, scanned.recent, scanned.favorites, scanned.trash}));
    QCOMPARE(held.categories, scanned.categories);
    // A repository just opened holds no earlier listing, so this one is read in full from the same
    // data and serves as the expected result.
    FileLibraryRepository fresh(f.repo->data_dir(), false);
    const std::shared_ptr<const FileListing> expected = fresh.listing();
    // Turns rows into maps, so that contents are compared and not whether two rows share their
    // data.
    const auto maps = [](const QList<AssetRecord>& rows) {
        QList<QVariantMap> out;
        for (const AssetRecord& row : rows) out << row.toMap();
        return out;
    };
    for (const QString& view : QStringList{"all", "uncategorized", "recent", "favorites", "trash", "category"}) {
        // Six views with four searches make 24 comparisons. The texts are none, a category's name,
        // the name given by the commands that ask for one, and the note written from outside.
        for (const QString& search : QStringList{"", "皮料", "新名", "elsewhere"}) {
            const FileQuery query{.category_id = leather, .search = search};
            QCOMPARE(maps(after->rows(view, query)), maps(expected->rows(view, query)));
        }
    }
    QCOMPARE(after->extensions(), expected->extensions());
    QCOMPARE(maps(f.page->records()), maps(expected->rows("all", {})));
    QCOMPARE(f.page->count_label()->text(), QString("%1 项").arg(expected->rows("all", {}).size()));
    // A patched listing takes over the row as it was, so both still share the same data. A full
    // read builds each row anew, and this turns false although the contents are equal.
    QCOMPARE(row_of(*after).isSharedWith(bystander_before), patched);
    if (earlier_held) QCOMPARE(maps(before->rows("all", {})), maps(rows_before));  // what is held stays as it was
}

// Supplies main with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestFileLibraryPage)
#include "tst_file_library_page.moc"
