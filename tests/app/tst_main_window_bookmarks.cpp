/*
 * Drives the bookmark dialog and the bookmark rows of the navigation tree by calling their
 * handlers directly, then checks the resulting texts, menu entries and effects. The window tests
 * each build their own Fixture, put bookmarks in its store and look up tree rows by id. What would
 * leave the program is read back from the window: addresses handed to the browser in opened,
 * message boxes in boxes. Switches such as read_only, browser_accepts and chosen_entry must be set
 * before the call they are meant to influence.
 */
#include "bookmark_window_fixture.h"

using namespace qimu;
using namespace qimu::bookmark_test;

// Bookmarks as the user sees them: the add and edit dialog, the tree's menus, and opening and
// copying an address.
class TestMainWindowBookmarks : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs each private slot as a test; a slot with the same name plus _data runs first
    // and supplies the rows that QFETCH reads.
    void dialog_accepts_or_explains_data();
    void dialog_accepts_or_explains();
    void dialog_preselects_group_data();
    void dialog_preselects_group();
    void menu_entries_data();
    void menu_entries();
    void move_sub_menu_lists_every_group();
    void open_hands_url_to_browser();
    void open_refusals();
    void click_mode_decides_opening_data();
    void click_mode_decides_opening();
    void copy_url();
};

// ----- dialog -----------------------------------------------------------------------------------

void TestMainWindowBookmarks::dialog_accepts_or_explains_data() {
    // Accepted rows expect the normalised address in the field. Rejected rows expect the input
    // back unchanged, outer blanks included, so the user can correct what was typed.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("error");  // empty: accepted
    QTest::addColumn<QString>("field");  // the URL field afterwards

    const QString unsafe = QStringLiteral("仅支持安全的 http 或 https 网址。");
    QTest::newRow("bare host gains https") << "Bag"
                                           << " example.com/bags?q=1 "
                                           << ""
                                           << "https://example.com/bags?q=1";
    // Only the scheme changes case: HTTP becomes http and is not raised to https, while
    // Example.COM stays as typed.
    QTest::newRow("scheme lower-cased, host case kept") << "Bag"
                                                        << "HTTP://Example.COM/A"
                                                        << ""
                                                        << "http://Example.COM/A";
    QTest::newRow("empty query dropped") << "Bag"
                                         << "https://example.com/x?"
                                         << ""
                                         << "https://example.com/x";
    QTest::newRow("ipv4 with port") << "Bag"
                                    << "127.0.0.1:8080/x"
                                    << ""
                                    << "https://127.0.0.1:8080/x";
    QTest::newRow("blank name") << "   "
                                << "example.com"
                                << "名称不能为空。"
                                << "example.com";
    QTest::newRow("blank address") << "Bag"
                                   << "  "
                                   << "网址不能为空。"
                                   << "  ";
    QTest::newRow("blank inside host") << "Bag"
                                       << "exa mple.com"
                                       << "网址格式无效。"
                                       << "exa mple.com";
    QTest::newRow("javascript") << "Bag"
                                << "javascript:alert(1)" << unsafe << "javascript:alert(1)";
    QTest::newRow("file") << "Bag"
                          << "file:///etc/passwd" << unsafe << "file:///etc/passwd";
    QTest::newRow("ftp") << "Bag"
                         << "ftp://example.com" << unsafe << "ftp://example.com";
    // Letters and dots are legal in a scheme, so "example.com:" reads as one, and the refusal is
    // about the scheme rather than the format.
    QTest::newRow("host with port, no scheme") << "Bag"
                                               << "example.com:8080" << unsafe << "example.com:8080";
}

// Calls accept() directly instead of running the dialog modally. A refusal has to keep the dialog
// open with its message; success closes it and makes values() worth reading.
void TestMainWindowBookmarks::dialog_accepts_or_explains() {
    QFETCH(QString, name);
    QFETCH(QString, url);
    QFETCH(QString, error);
    QFETCH(QString, field);
    // No bookmark and no current group are passed, which gives the "add" title and leaves the
    // first group, group-1, chosen.
    WebsiteBookmarkDialog dialog(WebsiteBookmarkStore::_default_data()["groups"]);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("添加网址"));
    QCOMPARE(dialog.error_label->objectName(), QStringLiteral("errorLabel"));
    // The dialog must be visible before accept(), or the isVisible() check for refused rows would
    // fail without saying anything about the refusal.
    dialog.show();
    dialog.name_field->setText(name);
    dialog.url_field->setText(url);
    // The outer blanks and the line break are there to show that values() returns the note
    // trimmed, as "a note".
    dialog.note_field->setPlainText(QStringLiteral("  a note \n"));
    dialog.accept();
    QCOMPARE(dialog.error_label->text(), error);
    QCOMPARE(dialog.url_field->text(), field);
    QCOMPARE(dialog.result() == QDialog::Accepted, error.isEmpty());
    QCOMPARE(dialog.isVisible(), !error.isEmpty());
    if (error.isEmpty()) {
        const QVariantMap values = dialog.values();
        QCOMPARE(values.value("name").toString(), name.trimmed());
        QCOMPARE(values.value("url").toString(), field);
        QCOMPARE(values.value("note").toString(), QStringLiteral("a note"));
        QCOMPARE(values.value("group_id").toString(), QStringLiteral("group-1"));
    }
}

void TestMainWindowBookmarks::dialog_preselects_group_data() {
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("bookmark_group");  // empty: no bookmark given
    QTest::addColumn<QString>("expected");
    // The order of precedence is the current group, then the bookmark's own group, then the first
    // in the list. Here group-3 beats the bookmark's group-2.
    QTest::newRow("current wins") << "group-3"
                                  << "group-2"
                                  << "group-3";
    QTest::newRow("bookmark's group") << ""
                                      << "group-2"
                                      << "group-2";
    // An id that matches no group must still leave a usable choice, so the box shows group-1
    // rather than nothing.
    QTest::newRow("unknown id: first") << "group-missing"
                                       << ""
                                       << "group-1";
    QTest::newRow("fallback") << FALLBACK_ID << "" << FALLBACK_ID;
}

void TestMainWindowBookmarks::dialog_preselects_group() {
    QFETCH(QString, current);
    QFETCH(QString, bookmark_group);
    QFETCH(QString, expected);
    // Whether this holds a value decides between adding and editing, which shows in the window
    // title and in the prefilled name.
    std::optional<QVariantMap> bookmark;
    if (!bookmark_group.isEmpty()) {
        bookmark =
            QVariantMap{{"name", "Bag"}, {"url", "https://a.example"}, {"note", "n"}, {"group_id", bookmark_group}};
    }
    WebsiteBookmarkDialog dialog(WebsiteBookmarkStore::_default_data()["groups"], bookmark, current);
    QCOMPARE(dialog.group_combo->currentData().toString(), expected);
    // The count is the same for every row, so an unknown id must not add an entry of its own.
    QCOMPARE(dialog.group_combo->count(), 5);
    QCOMPARE(dialog.windowTitle(), bookmark ? QStringLiteral("编辑网址") : QStringLiteral("添加网址"));
    QCOMPARE(dialog.name_field->text(), bookmark ? QStringLiteral("Bag") : QString());
}

// ----- menu -------------------------------------------------------------------------------------

void TestMainWindowBookmarks::menu_entries_data() {
    // In the expected lists, brackets mark an entry that is shown but disabled, and "-" is a
    // separator.
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("section") << "root" << false << QStringList{"添加网址", "新建网址分类", "-", "收起"};
    QTest::newRow("first group") << "group-1" << false
                                 << QStringList{"添加网址", "新建网址分类", "重命名分类", "(分类上移)",
                                                "分类下移", "删除分类",     "-",          "收起"};
    // The fallback group cannot be renamed or deleted. As the last group it can move up but not
    // down, and being closed it offers to expand instead of collapse.
    QTest::newRow("fallback, last and closed")
        << FALLBACK_ID << false
        << QStringList{"添加网址", "新建网址分类", "(重命名分类)", "分类上移", "(分类下移)", "(删除分类)", "-", "展开"};
    QTest::newRow("group, read-only")
        << "group-2" << true
        << QStringList{"(添加网址)", "(新建网址分类)", "(重命名分类)", "(分类上移)", "(分类下移)", "(删除分类)", "-",
                       "收起"};
    QTest::newRow("bookmark") << "bookmark" << false << QStringList{"打开", "编辑",     "复制网址", "移动到分组",
                                                                    "-",    "网址上移", "网址下移", "删除"};
    // Opening and copying change nothing in the library, so they stay enabled when everything that
    // edits is disabled.
    QTest::newRow("bookmark, read-only") << "bookmark" << true
                                         << QStringList{"打开", "(编辑)",     "复制网址",   "(移动到分组)",
                                                        "-",    "(网址上移)", "(网址下移)", "(删除)"};
}

void TestMainWindowBookmarks::menu_entries() {
    QFETCH(QString, row);
    QFETCH(bool, read_only);
    QFETCH(QStringList, expected);
    Fixture f;
    const QString mark = f.add(QStringLiteral("Maison"));
    // Set before the menu is built, because the entries are enabled or disabled while building.
    f->read_only = read_only;
    QTreeWidgetItem* item = row == QStringLiteral("root")       ? f.root_row()
                            : row == QStringLiteral("bookmark") ? f.bookmark_row(mark)
                                                                : f.group_row(row);
    QVERIFY(item);
    // The caller owns the menu that is returned, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(f->_build_bookmark_context_menu(item));
    QVERIFY(menu);
    QCOMPARE(entries(menu.get()), expected);

    // The router hands every other row on without a menu.
    f->_show_bookmark_context_menu(f->_find_navigation_item(nav_key::ALL), QPoint(1, 1));
    QVERIFY(!f->menu_shown);
}

void TestMainWindowBookmarks::move_sub_menu_lists_every_group() {
    Fixture f;
    const QString a = f.add(QStringLiteral("A"));
    f.add(QStringLiteral("B"));
    // The ampersand tests the menu label: Qt takes a single & as a shortcut mark, so the entry has
    // to read "Bags && Belts". The tree is filled again afterwards to take in the new group.
    f.store()->create_group(QStringLiteral("Bags & Belts"));
    f->_populate_navigation();
    std::unique_ptr<QMenu> menu(f->_build_bookmark_context_menu(f.bookmark_row(a)));
    QMenu* sub = entry(menu.get(), QStringLiteral("移动到分组"))->menu();
    QVERIFY(sub);
    QCOMPARE(entries(sub),
             (QStringList{"灵感网站", "品牌官网", "趋势网站", "用户自定义网址", "未分类网址", "Bags && Belts"}));
    entry(sub, QStringLiteral("用户自定义网址"))->trigger();  // its own group: to the end
    QCOMPARE(f.bookmark_names(CUSTOM_ID), (QStringList{"B", "A"}));
    QCOMPARE(f->nav_tree->currentItem(), f.bookmark_row(a));
    // The row is looked up again after the move instead of keeping the earlier pointer, and
    // reset() deletes the first menu.
    menu.reset(f->_build_bookmark_context_menu(f.bookmark_row(a)));
    entry(entry(menu.get(), QStringLiteral("移动到分组"))->menu(), QStringLiteral("Bags && Belts"))->trigger();
    // The doubled ampersand belongs to the label only; the stored group name keeps a single one.
    QCOMPARE(f.store()->bookmark(a)->first["name"], "Bags & Belts");
}

// ----- opening ----------------------------------------------------------------------------------

void TestMainWindowBookmarks::open_hands_url_to_browser() {
    Fixture f;
    const QString mark =
        f.store()->add(QStringLiteral("Maison"), QStringLiteral("Maison.example.com/a b?x=1"), CUSTOM_ID);
    f->_populate_navigation();
    f->read_only = true;  // opening is not a change
    // Stands for the user's pick, so it has to be in place before the menu is shown.
    f->chosen_entry = QStringLiteral("打开");
    f->_show_bookmark_context_menu(f.bookmark_row(mark), QPoint(1, 1));
    QCOMPARE(f->opened, QStringList{"https://Maison.example.com/a b?x=1"});
    QVERIFY(f->boxes.isEmpty());
}

void TestMainWindowBookmarks::open_refusals() {
    Fixture f;
    const QString mark = f.add(QStringLiteral("Maison"));
    // The attempt is still recorded in opened; the refusal shows up as a message box.
    f->browser_accepts = false;
    f->_open_bookmark_item(f.bookmark_row(mark));
    QCOMPARE(f->opened.size(), 1);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法打开网址"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("默认浏览器未能打开该网址。"));

    // A row whose address no longer passes is reported and never handed on.
    f.bookmark_row(mark)->setData(0, BOOKMARK_URL_ROLE, QStringLiteral("javascript:alert(1)"));
    f->_open_bookmark_item(f.bookmark_row(mark));
    QCOMPARE(f->opened.size(), 1);
    QCOMPARE(f->boxes.last().title, QStringLiteral("网址无效"));
    QCOMPARE(f->boxes.last().text, QStringLiteral("仅支持安全的 http 或 https 网址。"));

    f->_open_bookmark_item(f.group_row(CUSTOM_ID));  // not a bookmark row
    // Still two boxes, one for the browser's refusal and one for the bad address: a group row is
    // passed over silently.
    QCOMPARE(f->boxes.size(), 2);
}

void TestMainWindowBookmarks::click_mode_decides_opening_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("double_click");
    QTest::addColumn<bool>("opens");
    QTest::newRow("single: click") << "single" << false << true;
    // A real double click also delivers a click, so reacting to both in this mode would open the
    // address twice.
    QTest::newRow("single: double click") << "single" << true << false;
    QTest::newRow("double: click") << "double" << false << false;
    QTest::newRow("double: double click") << "double" << true << true;
}

void TestMainWindowBookmarks::click_mode_decides_opening() {
    QFETCH(QString, mode);
    QFETCH(bool, double_click);
    QFETCH(bool, opens);
    Fixture f;
    const QString mark = f.add(QStringLiteral("Maison"));
    f->ui_preferences()->set(QStringLiteral("bookmark_open_mode"), mode);
    // Kept for comparison: clicking a bookmark must not change the current place, whether or not
    // it opens.
    const QString nav = f->current_nav;
    if (double_click) {
        f->_navigation_item_double_clicked(f.bookmark_row(mark));
    } else {
        f->_navigation_item_clicked(f.bookmark_row(mark));
    }
    QCOMPARE(f->opened, opens ? QStringList{"https://maison.example.com"} : QStringList{});
    QCOMPARE(f->current_nav, nav);
}

void TestMainWindowBookmarks::copy_url() {
    Fixture f;
    const QString mark = f.add(QStringLiteral("Maison"));
    // Emptied first so that text left over from elsewhere cannot make the check pass.
    QGuiApplication::clipboard()->clear();
    f->read_only = true;
    f->chosen_entry = QStringLiteral("复制网址");
    f->_show_bookmark_context_menu(f.bookmark_row(mark), QPoint(1, 1));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://maison.example.com"));
    QVERIFY(f->opened.isEmpty());
}

QTEST_MAIN(TestMainWindowBookmarks)
#include "tst_main_window_bookmarks.moc"
