/*
 * Each test builds a fresh Fixture, presets the answers its window will give to menus, dialogs and
 * boxes, and then triggers one change through a context menu, a window method or a signal of the
 * navigation tree. The window records what it asked or reported, so a test can check the questions
 * as well as the outcome. Outcomes are compared in the store, the tree rows, the status bar and,
 * where writing matters, the bytes or age of website_bookmarks.json. Answers must be set before
 * the call that opens the dialog; an answer left unset counts as a cancel. Only the read-only rows
 * share a window, which the first of them prepares.
 */
#include "bookmark_window_fixture.h"

using namespace qimu;
using namespace qimu::bookmark_test;

// Changes to bookmarks and their groups: adding, editing and deleting, the order by command and
// by drop, and the refusals of a read-only window.
class TestMainWindowBookmarkEdits : public QObject {
    Q_OBJECT
private slots:
    void add_from_menu_preselects_data();
    void add_from_menu_preselects();
    void add_cancelled_or_refused();
    void edit_to_another_group_appends();
    void delete_asks_first();
    void create_and_rename_groups();
    void delete_empty_group_asks_with_no_default();
    void delete_group_with_bookmarks_offers_fallback_first();
    void fallback_group_refuses();
    void disk_error_leaves_tree_and_store();
    void move_relative_at_the_ends_writes_nothing();
    void move_relative_and_to_own_group();
    void reorder_from_drop_is_quiet();
    void reorder_into_another_group_refused();
    void group_reorder_from_drop();
    void read_only_refusals_data();
    void read_only_refusals();

    // Runs after the last test function, while the application object still exists, so the shared
    // window is not left to the destructor of the test object. If no read-only row ran, the
    // pointer is null and the reset does nothing.
    void cleanupTestCase() { read_only_window_.reset(); }

private:
    // Built by the first read-only row that runs and reused by the later ones; null until then.
    std::unique_ptr<Fixture> read_only_window_;
    // Id of the second bookmark in the shared window, the target of the bookmark actions.
    QString read_only_bookmark_;
    // Content of the bookmark file taken before the library became read-only; each row must leave
    // the file equal to it.
    QByteArray read_only_file_;
};

// ----- bookmarks --------------------------------------------------------------------------------

void TestMainWindowBookmarkEdits::add_from_menu_preselects_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("later_group");  // a group made after the fallback
    QTest::addColumn<QString>("expected");  // name of the preselected group
    // The section row names no group, so the last group other than the fallback is expected. The
    // built-in order ends with 用户自定义网址 and then 未分类网址, which gives the former; once "Later" is
    // created behind the fallback, "Later" is the last ordinary group and wins.
    QTest::newRow("section: last ordinary group") << "root" << false << "用户自定义网址";
    QTest::newRow("section: group after the fallback") << "root" << true << "Later";
    QTest::newRow("group row") << "group-2" << false << "品牌官网";
    // The fallback is passed over for the section row, but a click on its own row still preselects
    // it.
    QTest::newRow("fallback row") << FALLBACK_ID << false << "未分类网址";
}

void TestMainWindowBookmarkEdits::add_from_menu_preselects() {
    QFETCH(QString, row);
    QFETCH(bool, later_group);
    QFETCH(QString, expected);
    // Through the arrow, `f` reaches the window with its preset answers and records; through the
    // dot, it reaches the fixture's own helpers for store, rows and file.
    Fixture f;
    if (later_group) {
        f.store()->create_group(QStringLiteral("Later"));
        f->_populate_navigation();
    }
    // No group is given here, so the bookmark lands in whichever group the dialog had preselected.
    // The blanks around the name and the missing scheme are deliberate: the checks below expect
    // "Maison" and an https address.
    f->fill_dialog = enter(QStringLiteral(" Maison "), QStringLiteral("maison.example.com"));
    f->chosen_entry = QStringLiteral("添加网址");
    f->_show_bookmark_context_menu(row == QStringLiteral("root") ? f.root_row() : f.group_row(row), QPoint(2, 2));
    QCOMPARE(f->dialogs.size(), 1);
    QCOMPARE(f->dialogs[0].title, QStringLiteral("添加网址"));
    QString group_id;
    // The id is looked up by name because "Later" gets its id from the store at run time, so the
    // data table can only give names.
    for (const Json& group : f.store()->groups()) {
        if (json_string(group, "name") == expected) group_id = json_string(group, "id");
    }
    QCOMPARE(f->dialogs[0].group_id, group_id);
    QCOMPARE(f.bookmark_names(group_id), QStringList{"Maison"});
    QCOMPARE(f.status(), QStringLiteral("网址已添加。"));
    // The new row stands in the rebuilt tree with the normalised address.
    QCOMPARE(f.group_row(group_id)->childCount(), 1);
    QTreeWidgetItem* item = f.group_row(group_id)->child(0);
    QCOMPARE(item->text(0), QStringLiteral("Maison"));
    QCOMPARE(item->data(0, BOOKMARK_URL_ROLE).toString(), QStringLiteral("https://maison.example.com"));
}

void TestMainWindowBookmarkEdits::add_cancelled_or_refused() {
    Fixture f;
    f->_add_bookmark();  // no answer: the dialog is rejected
    QCOMPARE(f->dialogs.size(), 1);
    // A cancelled dialog must not save at all: the file does not exist yet, and it must not appear
    // with just the default groups in it either.
    QVERIFY(!QFile::exists(f.root.file("website_bookmarks.json")));

    // A group that vanished between the dialog and the save: the store's refusal in a box.
    f->fill_dialog = [&f](WebsiteBookmarkDialog& dialog) {
        dialog.name_field->setText(QStringLiteral("Maison"));
        dialog.url_field->setText(QStringLiteral("maison.example.com"));
        dialog.group_combo->setCurrentIndex(dialog.group_combo->findData(QStringLiteral("group-2")));
        dialog.accept();
        // The dialog has already been accepted with group-2 selected when the group goes. The
        // result is still "accepted", so the window goes on to save and it is the store that meets
        // the missing id.
        f.store()->delete_group(QStringLiteral("group-2"));
        return dialog.result();
    };
    f->_add_bookmark();
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法保存网址"));
    QVERIFY(f->boxes[0].text.contains(QStringLiteral("group-2")));
    QVERIFY(f.status() != QStringLiteral("网址已添加。"));
    // The groups that remain are all empty, so the refused bookmark was not quietly put somewhere
    // else, such as the fallback.
    for (const Json& group : f.store()->groups()) QVERIFY(group["bookmarks"].empty());
}

void TestMainWindowBookmarkEdits::edit_to_another_group_appends() {
    Fixture f;
    // Already in the target group, so the order checked below can tell appending from inserting at
    // the front.
    f.add(QStringLiteral("Old"), QStringLiteral("group-2"));
    const QString mark = f.store()->add(QStringLiteral("Maison"), QStringLiteral("https://maison.example.com/a"),
                                        CUSTOM_ID, QStringLiteral("keep"));
    // Both bookmarks may have reached the store without a row in the tree; the rebuild makes sure
    // there is a row to open the menu on.
    f->_populate_navigation();
    f->fill_dialog = enter(QStringLiteral("Maison Neuve"), QStringLiteral("neuve.example.com"),
                           QStringLiteral("group-2"), QStringLiteral("new note"));
    f->chosen_entry = QStringLiteral("编辑");
    f->_show_bookmark_context_menu(f.bookmark_row(mark), QPoint(1, 1));
    QCOMPARE(f->dialogs.size(), 1);
    QCOMPARE(f->dialogs[0].title, QStringLiteral("编辑网址"));
    QCOMPARE(f->dialogs[0].name, QStringLiteral("Maison"));
    QCOMPARE(f->dialogs[0].url, QStringLiteral("https://maison.example.com/a"));
    QCOMPARE(f->dialogs[0].note, QStringLiteral("keep"));
    QCOMPARE(f->dialogs[0].group_id, CUSTOM_ID);

    QCOMPARE(f.bookmark_names(QStringLiteral("group-2")), (QStringList{"Old", "Maison Neuve"}));
    QVERIFY(f.bookmark_names(CUSTOM_ID).isEmpty());
    // Looked up by the id from before the edit: a move to another group keeps the bookmark's
    // identity instead of deleting it and adding a new one.
    QCOMPARE(json_string(f.store()->bookmark(mark)->second, "url"), QStringLiteral("https://neuve.example.com"));
    QCOMPARE(json_string(f.store()->bookmark(mark)->second, "note"), QStringLiteral("new note"));
    QCOMPARE(f.status(), QStringLiteral("网址已更新。"));
    QCOMPARE(f.bookmark_row(mark)->parent(), f.group_row(QStringLiteral("group-2")));
}

void TestMainWindowBookmarkEdits::delete_asks_first() {
    Fixture f;
    const QString mark = f.add(QStringLiteral("Maison"));
    f->answer = press_no;
    f->_delete_bookmark(mark);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("删除网址"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("确定删除“Maison”吗？"));
    // Answering no keeps the bookmark; the box alone must not change anything.
    QVERIFY(f.store()->bookmark(mark));

    f->answer = press_yes;
    f->_delete_bookmark(mark);
    QVERIFY(!f.store()->bookmark(mark));
    QVERIFY(!f.bookmark_row(mark));
    f->_delete_bookmark(mark);  // gone: nothing asked
    // The two boxes are the ones answered no and yes above. The third call finds no bookmark under
    // this id and returns without a question, so the count stays at 2.
    QCOMPARE(f->boxes.size(), 2);
}

// ----- groups -----------------------------------------------------------------------------------

void TestMainWindowBookmarkEdits::create_and_rename_groups() {
    Fixture f;
    f->_create_bookmark_group();  // cancelled
    QCOMPARE(f->text_titles, QStringList{"新建网址分类"});
    // The five built-in groups; the cancelled dialog added none.
    QCOMPARE(f.group_names().size(), 5);

    f->text_answer = QStringLiteral("  Leather  ");
    f->_create_bookmark_group();
    QCOMPARE(f.group_names().last(), QStringLiteral("Leather"));  // after "未分类网址"
    // A new group goes to the end, so with five built-in groups it has index 5, behind the
    // fallback.
    const QString leather = json_string(f.store()->groups()[5], "id");
    QVERIFY(f.group_row(leather));

    // Names are compared without regard to letter case, so "LEATHER" clashes with the existing
    // "Leather" and the count stays at 6.
    f->text_answer = QStringLiteral("LEATHER");
    f->_create_bookmark_group();
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法新建网址分类"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("同级网址分类“LEATHER”已存在。"));
    QCOMPARE(f.group_names().size(), 6);

    // The same text that was refused for a new group is accepted here, because a group does not
    // clash with its own present name.
    f->text_answer = QStringLiteral("LEATHER");  // a change of letter case only
    f->_rename_bookmark_group(leather);
    QCOMPARE(f->text_titles.last(), QStringLiteral("重命名网址分类"));
    QCOMPARE(f->text_prefills.last(), QStringLiteral("Leather"));
    QCOMPARE(f.group_names().last(), QStringLiteral("LEATHER"));
    QCOMPARE(f.group_row(leather)->text(0), QStringLiteral("LEATHER"));

    f->text_answer = QStringLiteral("灵感网站");
    f->_rename_bookmark_group(leather);
    QCOMPARE(f->boxes.last().title, QStringLiteral("无法重命名网址分类"));
    QCOMPARE(f->boxes.last().text, QStringLiteral("同级网址分类“灵感网站”已存在。"));
    // A refused rename leaves the name from the last successful one, not the first name "Leather".
    QCOMPARE(f.group_names().last(), QStringLiteral("LEATHER"));
}

void TestMainWindowBookmarkEdits::delete_empty_group_asks_with_no_default() {
    Fixture f;
    f->_delete_bookmark_group(QStringLiteral("group-3"));  // box closed
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("删除空网址分类"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("确定删除空分类“趋势网站”吗？"));
    // Pressing Enter by reflex must not delete the group, so No is the default button.
    QCOMPARE(f->boxes[0].default_button, QMessageBox::No);
    // An empty group has nothing to move, so a plain yes/no box is enough and no target list is
    // offered.
    QVERIFY(f->choices.isEmpty());
    QCOMPARE(f.group_names().size(), 5);

    f->answer = press_yes;
    f->_delete_bookmark_group(QStringLiteral("group-3"));
    QVERIFY(!f.group_names().contains(QStringLiteral("趋势网站")));
    QVERIFY(!f.group_row(QStringLiteral("group-3")));
}

void TestMainWindowBookmarkEdits::delete_group_with_bookmarks_offers_fallback_first() {
    Fixture f;
    // A bookmark already in the fallback shows below that migrated ones are appended after it.
    f.add(QStringLiteral("Kept"), FALLBACK_ID);
    f.add(QStringLiteral("One"), QStringLiteral("group-2"));
    f.add(QStringLiteral("Two"), QStringLiteral("group-2"));

    f->_delete_bookmark_group(QStringLiteral("group-2"));  // cancelled
    QCOMPARE(f->choices.size(), 1);
    QCOMPARE(f->choices[0].title, QStringLiteral("安全删除网址分类"));
    QCOMPARE(f->choices[0].label, QStringLiteral("“品牌官网”包含 2 个网址。请选择迁移目标；取消将保留原分类。"));
    // The targets are the fallback first, then the other groups in their stored order, without the
    // group being deleted. Index 0 is preselected, so accepting the list unchanged moves the
    // bookmarks to the fallback.
    QCOMPARE(f->choices[0].items, (QStringList{"未分类网址", "灵感网站", "趋势网站", "用户自定义网址"}));
    QCOMPARE(f->choices[0].current, 0);
    QVERIFY(f->boxes.isEmpty());
    QCOMPARE(f.bookmark_names(QStringLiteral("group-2")), (QStringList{"One", "Two"}));

    f->item_answer = 0;
    f->_delete_bookmark_group(QStringLiteral("group-2"));
    QVERIFY(!f.group_names().contains(QStringLiteral("品牌官网")));
    // The two moved bookmarks keep their order behind the one already there, which makes 1 + 2 = 3
    // rows in the tree.
    QCOMPARE(f.bookmark_names(FALLBACK_ID), (QStringList{"Kept", "One", "Two"}));
    QCOMPARE(f.group_row(FALLBACK_ID)->childCount(), 3);
}

void TestMainWindowBookmarkEdits::fallback_group_refuses() {
    Fixture f;
    f.add(QStringLiteral("Kept"), FALLBACK_ID);
    // Both possible questions would be answered in favour of deleting, so only the refusal itself
    // can keep the group. It also holds a bookmark, the case in which another group would offer a
    // list of targets.
    f->item_answer = 0;
    f->answer = press_yes;
    f->_delete_bookmark_group(FALLBACK_ID);
    QVERIFY(f->choices.isEmpty());  // nothing to choose for a group that stays
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法删除网址分类"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("未分类网址是固定兜底分类，不能删除。"));

    f->text_answer = QStringLiteral("Other");
    f->_rename_bookmark_group(FALLBACK_ID);
    QCOMPARE(f->boxes.last().title, QStringLiteral("无法重命名网址分类"));
    QCOMPARE(f->boxes.last().text, QStringLiteral("未分类网址是固定兜底分类，不能重命名。"));
    QCOMPARE(f.group_names().last(), QStringLiteral("未分类网址"));
    QCOMPARE(f.bookmark_names(FALLBACK_ID), QStringList{"Kept"});
}

void TestMainWindowBookmarkEdits::disk_error_leaves_tree_and_store() {
    Fixture f;
    f.add(QStringLiteral("Maison"));
    // A folder where the temporary file should go makes every save fail.
    QFile::remove(f.root.file("website_bookmarks.json"));
    // The path makes a directory of the bookmark file's own name with a child in it. The file had
    // to be removed first, since a directory cannot be created where a file of that name stands.
    QVERIFY(QDir().mkpath(f.root.file("website_bookmarks.json/blocked")));
    const int rows = f->_bookmark_group_items.size();
    f->text_answer = QStringLiteral("Leather");
    f->_create_bookmark_group();
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法新建网址分类"));
    QVERIFY(!f->boxes[0].text.isEmpty());
    // The new group must be undone in memory too: a store that kept it after the failed save would
    // show 6 groups here, and the tree would no longer match the disk.
    QCOMPARE(f.group_names().size(), 5);
    QCOMPARE(f->_bookmark_group_items.size(), rows);
}

// ----- order ------------------------------------------------------------------------------------

void TestMainWindowBookmarkEdits::move_relative_at_the_ends_writes_nothing() {
    Fixture f;
    const QString first = f.add(QStringLiteral("First"));
    const QString last = f.add(QStringLiteral("Last"));
    const QString path = f.root.file("website_bookmarks.json");
    const QDateTime stamp = QFileInfo(path).lastModified();
    // Set back by an hour (3600 seconds), the file would show even a rewrite that happens at once.
    // With a fresh time stamp, a write within the clock's resolution could go unnoticed. The check
    // on `aged` proves that the change of time took effect.
    test::set_age(path, 3600);
    const QDateTime aged = QFileInfo(path).lastModified();
    QVERIFY(aged != stamp);
    // The first bookmark cannot go up and the last cannot go down; both calls end without a save
    // and without a message.
    f->_move_bookmark_relative(first, -1);
    f->_move_bookmark_relative(last, 1);
    QCOMPARE(QFileInfo(path).lastModified(), aged);
    QCOMPARE(f.bookmark_names(CUSTOM_ID), (QStringList{"First", "Last"}));
    QVERIFY(f->boxes.isEmpty());
}

void TestMainWindowBookmarkEdits::move_relative_and_to_own_group() {
    Fixture f;
    const QString a = f.add(QStringLiteral("A"));
    f.add(QStringLiteral("B"));
    const QString c = f.add(QStringLiteral("C"));
    f->chosen_entry = QStringLiteral("网址下移");
    f->_show_bookmark_context_menu(f.bookmark_row(a), QPoint(1, 1));
    QCOMPARE(f.bookmark_names(CUSTOM_ID), (QStringList{"B", "A", "C"}));
    // The selection follows the moved bookmark to its new row, so the command can be repeated on
    // it.
    QCOMPARE(f->nav_tree->currentItem(), f.bookmark_row(a));
    f->chosen_entry = QStringLiteral("网址上移");
    f->_show_bookmark_context_menu(f.bookmark_row(c), QPoint(1, 1));
    QCOMPARE(f.bookmark_names(CUSTOM_ID), (QStringList{"B", "C", "A"}));
    // An id the store does not know is reported in a box, unlike the moves past either end, which
    // stay silent.
    f->_move_bookmark_from_drop(QStringLiteral("missing"), CUSTOM_ID, 0);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法移动网址"));
}

void TestMainWindowBookmarkEdits::reorder_from_drop_is_quiet() {
    Fixture f;
    f.add(QStringLiteral("A"));
    f.add(QStringLiteral("B"));
    const QString c = f.add(QStringLiteral("C"));
    f.add(QStringLiteral("Elsewhere"), QStringLiteral("group-1"));
    // A closed group beside the moved one, and the group of the moved row closed too.
    f.store()->set_group_expanded(QStringLiteral("group-1"), false);
    f.store()->set_group_expanded(CUSTOM_ID, false);
    // The closed states were set in the store only; the rebuild brings the rows into line with
    // them before the drop.
    f->_populate_navigation();
    const QString nav = f->current_nav;
    QWidget* page = f->content_stack->currentWidget();
    // Taken after the two expanded states were saved, so it is the exact content that the
    // reorder's own save replaces.
    const QByteArray before_drop = f.file();

    // The signal is emitted as the tree does on a drop, so the window's connection to it is tested
    // too. C goes from index 2 to 0: A, B, C becomes C, A, B.
    emit f->nav_tree->bookmark_reorder_requested(c, CUSTOM_ID, 0);
    QCOMPARE(f.bookmark_names(CUSTOM_ID), (QStringList{"C", "A", "B"}));
    QCOMPARE(f->nav_tree->currentItem(), f.bookmark_row(c));
    // Selecting the moved row must not count as opening it: the current destination and the
    // visible page stay as they were.
    QCOMPARE(f->current_nav, nav);
    QCOMPARE(f->content_stack->currentWidget(), page);
    QVERIFY(!f.group_row(QStringLiteral("group-1"))->isExpanded());
    QVERIFY(!f.group_row(CUSTOM_ID)->isExpanded());
    QVERIFY(f.root_row()->isExpanded());
    // The open states on disk are the ones before the move.
    const Json saved = parse_json(f.file());
    // Index 0 is group-1 and index 3 the custom group, the two closed above. Rebuilding and
    // selecting rows must not save them as open.
    QCOMPARE(saved["groups"][0]["expanded"], false);
    QCOMPARE(saved["groups"][3]["expanded"], false);
    // Exactly one save, the reorder: the copy kept beside the file is the content before it.
    QCOMPARE(test::read_file(f.root.file("website_bookmarks.json.bak")), before_drop);
}

void TestMainWindowBookmarkEdits::reorder_into_another_group_refused() {
    Fixture f;
    const QString a = f.add(QStringLiteral("A"));
    f.add(QStringLiteral("B"), QStringLiteral("group-1"));
    // The target group and index 0 both exist, so the refusal comes from the change of group and
    // not from a bad position.
    emit f->nav_tree->bookmark_reorder_requested(a, QStringLiteral("group-1"), 0);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法调整网址顺序"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("网址只能在当前分类内排序。"));
    QCOMPARE(f.bookmark_names(CUSTOM_ID), QStringList{"A"});
}

void TestMainWindowBookmarkEdits::group_reorder_from_drop() {
    Fixture f;
    // The fallback may not be renamed or deleted, but it can be moved like the others: from index
    // 4 to 0, with the other four keeping their order.
    emit f->nav_tree->bookmark_group_reorder_requested(FALLBACK_ID, 0);
    QCOMPARE(f.group_names(), (QStringList{"未分类网址", "灵感网站", "品牌官网", "趋势网站", "用户自定义网址"}));
    QCOMPARE(f->nav_tree->currentItem(), f.group_row(FALLBACK_ID));
    QVERIFY(!f.group_row(FALLBACK_ID)->isExpanded());            // the fallback starts closed and stays so
    QCOMPARE(f.root_row()->child(1), f.group_row(FALLBACK_ID));  // after the store radar row

    f->chosen_entry = QStringLiteral("分类下移");
    f->_show_bookmark_context_menu(f.group_row(FALLBACK_ID), QPoint(1, 1));
    // One step down swaps it with its neighbour, from index 0 to 1.
    QCOMPARE(f.group_names().mid(0, 2), (QStringList{"灵感网站", "未分类网址"}));
    QCOMPARE(f->nav_tree->currentItem(), f.group_row(FALLBACK_ID));
}

// ----- read-only --------------------------------------------------------------------------------

void TestMainWindowBookmarkEdits::read_only_refusals_data() {
    QTest::addColumn<QString>("action");
    // Each name matches one `if` in the test below. A name without a match would trigger nothing,
    // leave the status bar empty and so fail there.
    for (const char* action : {"add", "edit", "delete", "up", "move", "reorder", "create group", "rename group",
                               "move group", "delete group", "group drop"}) {
        QTest::newRow(action) << QString::fromLatin1(action);
    }
}

void TestMainWindowBookmarkEdits::read_only_refusals() {
    QFETCH(QString, action);
    // Every row refuses before touching anything, so the rows share one window.
    std::unique_ptr<Fixture>& shared = read_only_window_;
    QString& b = read_only_bookmark_;
    QByteArray& before = read_only_file_;
    if (!shared) {
        shared = std::make_unique<Fixture>();
        shared->add(QStringLiteral("A"));
        // B stands second, so moving it up or dropping it at index 0 would be a real change; for a
        // first bookmark the file would stay the same even without a refusal.
        b = shared->add(QStringLiteral("B"));
        // Read before the library turns read-only. The answers set after it would let every
        // question through, so a missing refusal shows up as a recorded dialog or a changed file.
        before = shared->file();
        (*shared)->library()->set_writable(false);
        (*shared)->answer = press_yes;
        (*shared)->text_answer = QStringLiteral("Name");
        (*shared)->item_answer = 0;
        (*shared)->fill_dialog = enter(QStringLiteral("N"), QStringLiteral("n.example.com"));
    }
    Fixture& f = *shared;
    // All rows expect the same message. Without clearing it, the text left by the previous row
    // would let an action pass that reported nothing.
    f->statusBar()->clearMessage();

    if (action == "add") f->_add_bookmark();
    if (action == "edit") f->_edit_bookmark(b);
    if (action == "delete") f->_delete_bookmark(b);
    if (action == "up") f->_move_bookmark_relative(b, -1);
    if (action == "move") f->_move_bookmark_from_drop(b, QStringLiteral("group-1"), 0);
    if (action == "reorder") emit f->nav_tree->bookmark_reorder_requested(b, CUSTOM_ID, 0);
    if (action == "create group") f->_create_bookmark_group();
    if (action == "rename group") f->_rename_bookmark_group(CUSTOM_ID);
    if (action == "move group") f->_move_bookmark_group(CUSTOM_ID, 0);
    if (action == "delete group") f->_delete_bookmark_group(CUSTOM_ID);
    if (action == "group drop") emit f->nav_tree->bookmark_group_reorder_requested(CUSTOM_ID, 0);

    QCOMPARE(f.status(), QStringLiteral("当前为只读状态，不允许执行此项修改。"));
    // The refusal comes before any question: the user is not asked to fill in or confirm something
    // that cannot be saved.
    QVERIFY(f->boxes.isEmpty());
    QVERIFY(f->dialogs.isEmpty());
    QVERIFY(f->text_titles.isEmpty());
    QVERIFY(f->choices.isEmpty());
    QCOMPARE(f.file(), before);
}

QTEST_MAIN(TestMainWindowBookmarkEdits)
#include "tst_main_window_bookmark_edits.moc"
