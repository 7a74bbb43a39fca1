#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeWidget>
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "app/main_window.h"
#include "app/website_bookmark_dialog.h"
#include "library/website_bookmarks.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "test_support.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

const QString FALLBACK_ID = QStringLiteral("group-uncategorized");
const QString CUSTOM_ID = QStringLiteral("group-4");  // "用户自定义网址", the last ordinary default group

struct SeenBox {
    QString title, text;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

struct SeenDialog {
    QString title, name, url, note, group_id;
};

struct SeenChoice {
    QString title, label;
    QStringList items;
    int current = -1;
};

// The window with its modal parts answered, and the browser hand-over recorded, by the test.
class BookmarkWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;

    std::function<QAbstractButton*(QMessageBox&)> answer;  // no answer: the box is closed
    QList<SeenBox> boxes;
    std::optional<QString> text_answer;
    QStringList text_titles, text_prefills;
    QString chosen_entry;  // triggered when the menu opens
    QStringList menu_entries;
    bool menu_shown = false;
    // Fills the dialog; its return is what exec would have returned.
    std::function<int(WebsiteBookmarkDialog&)> fill_dialog;
    QList<SeenDialog> dialogs;
    std::optional<int> item_answer;
    QList<SeenChoice> choices;
    QStringList opened;
    bool browser_accepts = true;

    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        boxes << SeenBox{box.windowTitle(), box.text(), box.standardButton(box.defaultButton())};
        return answer ? answer(box) : nullptr;
    }
    std::optional<QString> _ask_command_text(const QString& title, const QString&, const QString& text) override {
        text_titles << title;
        text_prefills << text;
        return text_answer;
    }
    void _exec_command_menu(QMenu& menu, const QPoint&) override {
        menu_shown = true;
        menu_entries.clear();
        for (QAction* action : menu.actions()) {
            menu_entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
            if (!chosen_entry.isEmpty() && action->text() == chosen_entry) action->trigger();
        }
    }
    int _exec_bookmark_dialog(WebsiteBookmarkDialog& dialog) override {
        dialogs << SeenDialog{dialog.windowTitle(), dialog.name_field->text(), dialog.url_field->text(),
                              dialog.note_field->toPlainText(), dialog.group_combo->currentData().toString()};
        return fill_dialog ? fill_dialog(dialog) : QDialog::Rejected;
    }
    std::optional<int> _ask_command_item(const QString& title, const QString& label, const QStringList& items,
                                         int current) override {
        choices << SeenChoice{title, label, items, current};
        return item_answer;
    }
    bool _open_external_url(const QString& url) override {
        opened << url;
        return browser_accepts;
    }
};

QAbstractButton* press_yes(QMessageBox& box) { return box.button(QMessageBox::Yes); }
QAbstractButton* press_no(QMessageBox& box) { return box.button(QMessageBox::No); }

// Enters the values and presses Save, as a user would.
std::function<int(WebsiteBookmarkDialog&)> enter(const QString& name, const QString& url, const QString& group_id = {},
                                                 const QString& note = {}) {
    return [=](WebsiteBookmarkDialog& dialog) {
        dialog.name_field->setText(name);
        dialog.url_field->setText(url);
        if (!group_id.isEmpty()) dialog.group_combo->setCurrentIndex(dialog.group_combo->findData(group_id));
        dialog.note_field->setPlainText(note);
        dialog.accept();
        return dialog.result();
    };
}

struct Fixture {
    test::TempDataRoot root;
    std::unique_ptr<BookmarkWindow> window;

    Fixture() {
        QimuWindowOptions options;
        options.data_root = root.path();
        window = std::make_unique<BookmarkWindow>(QString(), nullptr, options);
    }

    BookmarkWindow* operator->() { return window.get(); }
    WebsiteBookmarkStore* store() { return window->website_bookmarks(); }
    QString status() const { return window->statusBar()->currentMessage(); }
    QByteArray file() const { return test::read_file(root.file("website_bookmarks.json")); }

    QString add(const QString& name, const QString& group_id = CUSTOM_ID) {
        const QString id = store()->add(name, name.toLower() + QStringLiteral(".example.com"), group_id);
        window->_populate_navigation();
        return id;
    }
    QStringList group_names() {
        QStringList names;
        for (const Json& group : store()->groups()) names << json_string(group, "name");
        return names;
    }
    QStringList bookmark_names(const QString& group_id) {
        QStringList names;
        for (const Json& group : store()->groups()) {
            if (json_string(group, "id") != group_id) continue;
            for (const Json& mark : group["bookmarks"]) names << json_string(mark, "name");
        }
        return names;
    }
    QTreeWidgetItem* group_row(const QString& id) { return window->_bookmark_group_items.value(id); }
    QTreeWidgetItem* bookmark_row(const QString& id) { return window->_bookmark_items.value(id); }
    QTreeWidgetItem* root_row() { return window->_find_navigation_item(nav_key::BOOKMARKS); }
};

// The menu's entries in order: "-" for a separator, a disabled entry in brackets.
QStringList entries(QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            out << QStringLiteral("-");
        } else {
            out << (action->isEnabled() ? action->text() : QStringLiteral("(%1)").arg(action->text()));
        }
    }
    return out;
}

QAction* entry(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

}  // namespace

class TestMainWindowBookmarks : public QObject {
    Q_OBJECT
private slots:
    void dialog_accepts_or_explains_data();
    void dialog_accepts_or_explains();
    void dialog_preselects_group_data();
    void dialog_preselects_group();

    void menu_entries_data();
    void menu_entries();
    void move_sub_menu_lists_every_group();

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

    void open_hands_url_to_browser();
    void open_refusals();
    void click_mode_decides_opening_data();
    void click_mode_decides_opening();
    void copy_url();

    void cleanupTestCase() { read_only_window_.reset(); }

private:
    std::unique_ptr<Fixture> read_only_window_;
    QString read_only_bookmark_;
    QByteArray read_only_file_;
};

// ----- dialog -----------------------------------------------------------------------------------

void TestMainWindowBookmarks::dialog_accepts_or_explains_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("error");  // empty: accepted
    QTest::addColumn<QString>("field");  // the URL field afterwards

    const QString unsafe = QStringLiteral("仅支持安全的 http 或 https 网址。");
    QTest::newRow("bare host gains https") << "Bag"
                                           << " example.com/bags?q=1 "
                                           << ""
                                           << "https://example.com/bags?q=1";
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
    QTest::newRow("host with port, no scheme") << "Bag"
                                               << "example.com:8080" << unsafe << "example.com:8080";
}

void TestMainWindowBookmarks::dialog_accepts_or_explains() {
    QFETCH(QString, name);
    QFETCH(QString, url);
    QFETCH(QString, error);
    QFETCH(QString, field);
    WebsiteBookmarkDialog dialog(WebsiteBookmarkStore::_default_data()["groups"]);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("添加网址"));
    QCOMPARE(dialog.error_label->objectName(), QStringLiteral("errorLabel"));
    dialog.show();
    dialog.name_field->setText(name);
    dialog.url_field->setText(url);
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
    QTest::newRow("current wins") << "group-3"
                                  << "group-2"
                                  << "group-3";
    QTest::newRow("bookmark's group") << ""
                                      << "group-2"
                                      << "group-2";
    QTest::newRow("unknown id: first") << "group-missing"
                                       << ""
                                       << "group-1";
    QTest::newRow("fallback") << FALLBACK_ID << "" << FALLBACK_ID;
}

void TestMainWindowBookmarks::dialog_preselects_group() {
    QFETCH(QString, current);
    QFETCH(QString, bookmark_group);
    QFETCH(QString, expected);
    std::optional<QVariantMap> bookmark;
    if (!bookmark_group.isEmpty()) {
        bookmark =
            QVariantMap{{"name", "Bag"}, {"url", "https://a.example"}, {"note", "n"}, {"group_id", bookmark_group}};
    }
    WebsiteBookmarkDialog dialog(WebsiteBookmarkStore::_default_data()["groups"], bookmark, current);
    QCOMPARE(dialog.group_combo->currentData().toString(), expected);
    QCOMPARE(dialog.group_combo->count(), 5);
    QCOMPARE(dialog.windowTitle(), bookmark ? QStringLiteral("编辑网址") : QStringLiteral("添加网址"));
    QCOMPARE(dialog.name_field->text(), bookmark ? QStringLiteral("Bag") : QString());
}

// ----- menu -------------------------------------------------------------------------------------

void TestMainWindowBookmarks::menu_entries_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("section") << "root" << false << QStringList{"添加网址", "新建网址分类", "-", "收起"};
    QTest::newRow("first group") << "group-1" << false
                                 << QStringList{"添加网址", "新建网址分类", "重命名分类", "(分类上移)",
                                                "分类下移", "删除分类",     "-",          "收起"};
    QTest::newRow("fallback, last and closed")
        << FALLBACK_ID << false
        << QStringList{"添加网址", "新建网址分类", "(重命名分类)", "分类上移", "(分类下移)", "(删除分类)", "-", "展开"};
    QTest::newRow("group, read-only")
        << "group-2" << true
        << QStringList{"(添加网址)", "(新建网址分类)", "(重命名分类)", "(分类上移)", "(分类下移)", "(删除分类)", "-",
                       "收起"};
    QTest::newRow("bookmark") << "bookmark" << false << QStringList{"打开", "编辑",     "复制网址", "移动到分组",
                                                                    "-",    "网址上移", "网址下移", "删除"};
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
    f->read_only = read_only;
    QTreeWidgetItem* item = row == QStringLiteral("root")       ? f.root_row()
                            : row == QStringLiteral("bookmark") ? f.bookmark_row(mark)
                                                                : f.group_row(row);
    QVERIFY(item);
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
    menu.reset(f->_build_bookmark_context_menu(f.bookmark_row(a)));
    entry(entry(menu.get(), QStringLiteral("移动到分组"))->menu(), QStringLiteral("Bags && Belts"))->trigger();
    QCOMPARE(f.store()->bookmark(a)->first["name"], "Bags & Belts");
}

// ----- bookmarks --------------------------------------------------------------------------------

void TestMainWindowBookmarks::add_from_menu_preselects_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("later_group");  // a group made after the fallback
    QTest::addColumn<QString>("expected");  // name of the preselected group
    QTest::newRow("section: last ordinary group") << "root" << false << "用户自定义网址";
    QTest::newRow("section: group after the fallback") << "root" << true << "Later";
    QTest::newRow("group row") << "group-2" << false << "品牌官网";
    QTest::newRow("fallback row") << FALLBACK_ID << false << "未分类网址";
}

void TestMainWindowBookmarks::add_from_menu_preselects() {
    QFETCH(QString, row);
    QFETCH(bool, later_group);
    QFETCH(QString, expected);
    Fixture f;
    if (later_group) {
        f.store()->create_group(QStringLiteral("Later"));
        f->_populate_navigation();
    }
    f->fill_dialog = enter(QStringLiteral(" Maison "), QStringLiteral("maison.example.com"));
    f->chosen_entry = QStringLiteral("添加网址");
    f->_show_bookmark_context_menu(row == QStringLiteral("root") ? f.root_row() : f.group_row(row), QPoint(2, 2));
    QCOMPARE(f->dialogs.size(), 1);
    QCOMPARE(f->dialogs[0].title, QStringLiteral("添加网址"));
    QString group_id;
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

void TestMainWindowBookmarks::add_cancelled_or_refused() {
    Fixture f;
    f->_add_bookmark();  // no answer: the dialog is rejected
    QCOMPARE(f->dialogs.size(), 1);
    QVERIFY(!QFile::exists(f.root.file("website_bookmarks.json")));

    // A group that vanished between the dialog and the save: the store's refusal in a box.
    f->fill_dialog = [&f](WebsiteBookmarkDialog& dialog) {
        dialog.name_field->setText(QStringLiteral("Maison"));
        dialog.url_field->setText(QStringLiteral("maison.example.com"));
        dialog.group_combo->setCurrentIndex(dialog.group_combo->findData(QStringLiteral("group-2")));
        dialog.accept();
        f.store()->delete_group(QStringLiteral("group-2"));
        return dialog.result();
    };
    f->_add_bookmark();
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法保存网址"));
    QVERIFY(f->boxes[0].text.contains(QStringLiteral("group-2")));
    QVERIFY(f.status() != QStringLiteral("网址已添加。"));
    for (const Json& group : f.store()->groups()) QVERIFY(group["bookmarks"].empty());
}

void TestMainWindowBookmarks::edit_to_another_group_appends() {
    Fixture f;
    f.add(QStringLiteral("Old"), QStringLiteral("group-2"));
    const QString mark = f.store()->add(QStringLiteral("Maison"), QStringLiteral("https://maison.example.com/a"),
                                        CUSTOM_ID, QStringLiteral("keep"));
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
    QCOMPARE(json_string(f.store()->bookmark(mark)->second, "url"), QStringLiteral("https://neuve.example.com"));
    QCOMPARE(json_string(f.store()->bookmark(mark)->second, "note"), QStringLiteral("new note"));
    QCOMPARE(f.status(), QStringLiteral("网址已更新。"));
    QCOMPARE(f.bookmark_row(mark)->parent(), f.group_row(QStringLiteral("group-2")));
}

void TestMainWindowBookmarks::delete_asks_first() {
    Fixture f;
    const QString mark = f.add(QStringLiteral("Maison"));
    f->answer = press_no;
    f->_delete_bookmark(mark);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("删除网址"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("确定删除“Maison”吗？"));
    QVERIFY(f.store()->bookmark(mark));

    f->answer = press_yes;
    f->_delete_bookmark(mark);
    QVERIFY(!f.store()->bookmark(mark));
    QVERIFY(!f.bookmark_row(mark));
    f->_delete_bookmark(mark);  // gone: nothing asked
    QCOMPARE(f->boxes.size(), 2);
}

// ----- groups -----------------------------------------------------------------------------------

void TestMainWindowBookmarks::create_and_rename_groups() {
    Fixture f;
    f->_create_bookmark_group();  // cancelled
    QCOMPARE(f->text_titles, QStringList{"新建网址分类"});
    QCOMPARE(f.group_names().size(), 5);

    f->text_answer = QStringLiteral("  Leather  ");
    f->_create_bookmark_group();
    QCOMPARE(f.group_names().last(), QStringLiteral("Leather"));  // after "未分类网址"
    const QString leather = json_string(f.store()->groups()[5], "id");
    QVERIFY(f.group_row(leather));

    f->text_answer = QStringLiteral("LEATHER");
    f->_create_bookmark_group();
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法新建网址分类"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("同级网址分类“LEATHER”已存在。"));
    QCOMPARE(f.group_names().size(), 6);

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
    QCOMPARE(f.group_names().last(), QStringLiteral("LEATHER"));
}

void TestMainWindowBookmarks::delete_empty_group_asks_with_no_default() {
    Fixture f;
    f->_delete_bookmark_group(QStringLiteral("group-3"));  // box closed
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("删除空网址分类"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("确定删除空分类“趋势网站”吗？"));
    QCOMPARE(f->boxes[0].default_button, QMessageBox::No);
    QVERIFY(f->choices.isEmpty());
    QCOMPARE(f.group_names().size(), 5);

    f->answer = press_yes;
    f->_delete_bookmark_group(QStringLiteral("group-3"));
    QVERIFY(!f.group_names().contains(QStringLiteral("趋势网站")));
    QVERIFY(!f.group_row(QStringLiteral("group-3")));
}

void TestMainWindowBookmarks::delete_group_with_bookmarks_offers_fallback_first() {
    Fixture f;
    f.add(QStringLiteral("Kept"), FALLBACK_ID);
    f.add(QStringLiteral("One"), QStringLiteral("group-2"));
    f.add(QStringLiteral("Two"), QStringLiteral("group-2"));

    f->_delete_bookmark_group(QStringLiteral("group-2"));  // cancelled
    QCOMPARE(f->choices.size(), 1);
    QCOMPARE(f->choices[0].title, QStringLiteral("安全删除网址分类"));
    QCOMPARE(f->choices[0].label, QStringLiteral("“品牌官网”包含 2 个网址。请选择迁移目标；取消将保留原分类。"));
    QCOMPARE(f->choices[0].items, (QStringList{"未分类网址", "灵感网站", "趋势网站", "用户自定义网址"}));
    QCOMPARE(f->choices[0].current, 0);
    QVERIFY(f->boxes.isEmpty());
    QCOMPARE(f.bookmark_names(QStringLiteral("group-2")), (QStringList{"One", "Two"}));

    f->item_answer = 0;
    f->_delete_bookmark_group(QStringLiteral("group-2"));
    QVERIFY(!f.group_names().contains(QStringLiteral("品牌官网")));
    QCOMPARE(f.bookmark_names(FALLBACK_ID), (QStringList{"Kept", "One", "Two"}));
    QCOMPARE(f.group_row(FALLBACK_ID)->childCount(), 3);
}

void TestMainWindowBookmarks::fallback_group_refuses() {
    Fixture f;
    f.add(QStringLiteral("Kept"), FALLBACK_ID);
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

void TestMainWindowBookmarks::disk_error_leaves_tree_and_store() {
    Fixture f;
    f.add(QStringLiteral("Maison"));
    // A folder where the temporary file should go makes every save fail.
    QFile::remove(f.root.file("website_bookmarks.json"));
    QVERIFY(QDir().mkpath(f.root.file("website_bookmarks.json/blocked")));
    const int rows = f->_bookmark_group_items.size();
    f->text_answer = QStringLiteral("Leather");
    f->_create_bookmark_group();
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法新建网址分类"));
    QVERIFY(!f->boxes[0].text.isEmpty());
    QCOMPARE(f.group_names().size(), 5);
    QCOMPARE(f->_bookmark_group_items.size(), rows);
}

// ----- order ------------------------------------------------------------------------------------

void TestMainWindowBookmarks::move_relative_at_the_ends_writes_nothing() {
    Fixture f;
    const QString first = f.add(QStringLiteral("First"));
    const QString last = f.add(QStringLiteral("Last"));
    const QString path = f.root.file("website_bookmarks.json");
    const QDateTime stamp = QFileInfo(path).lastModified();
    test::set_age(path, 3600);
    const QDateTime aged = QFileInfo(path).lastModified();
    QVERIFY(aged != stamp);
    f->_move_bookmark_relative(first, -1);
    f->_move_bookmark_relative(last, 1);
    QCOMPARE(QFileInfo(path).lastModified(), aged);
    QCOMPARE(f.bookmark_names(CUSTOM_ID), (QStringList{"First", "Last"}));
    QVERIFY(f->boxes.isEmpty());
}

void TestMainWindowBookmarks::move_relative_and_to_own_group() {
    Fixture f;
    const QString a = f.add(QStringLiteral("A"));
    f.add(QStringLiteral("B"));
    const QString c = f.add(QStringLiteral("C"));
    f->chosen_entry = QStringLiteral("网址下移");
    f->_show_bookmark_context_menu(f.bookmark_row(a), QPoint(1, 1));
    QCOMPARE(f.bookmark_names(CUSTOM_ID), (QStringList{"B", "A", "C"}));
    QCOMPARE(f->nav_tree->currentItem(), f.bookmark_row(a));
    f->chosen_entry = QStringLiteral("网址上移");
    f->_show_bookmark_context_menu(f.bookmark_row(c), QPoint(1, 1));
    QCOMPARE(f.bookmark_names(CUSTOM_ID), (QStringList{"B", "C", "A"}));
    f->_move_bookmark_from_drop(QStringLiteral("missing"), CUSTOM_ID, 0);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法移动网址"));
}

void TestMainWindowBookmarks::reorder_from_drop_is_quiet() {
    Fixture f;
    f.add(QStringLiteral("A"));
    f.add(QStringLiteral("B"));
    const QString c = f.add(QStringLiteral("C"));
    f.add(QStringLiteral("Elsewhere"), QStringLiteral("group-1"));
    // A closed group beside the moved one, and the group of the moved row closed too.
    f.store()->set_group_expanded(QStringLiteral("group-1"), false);
    f.store()->set_group_expanded(CUSTOM_ID, false);
    f->_populate_navigation();
    const QString nav = f->current_nav;
    QWidget* page = f->content_stack->currentWidget();
    const QByteArray before_drop = f.file();

    emit f->nav_tree->bookmark_reorder_requested(c, CUSTOM_ID, 0);
    QCOMPARE(f.bookmark_names(CUSTOM_ID), (QStringList{"C", "A", "B"}));
    QCOMPARE(f->nav_tree->currentItem(), f.bookmark_row(c));
    QCOMPARE(f->current_nav, nav);
    QCOMPARE(f->content_stack->currentWidget(), page);
    QVERIFY(!f.group_row(QStringLiteral("group-1"))->isExpanded());
    QVERIFY(!f.group_row(CUSTOM_ID)->isExpanded());
    QVERIFY(f.root_row()->isExpanded());
    // The open states on disk are the ones before the move.
    const Json saved = parse_json(f.file());
    QCOMPARE(saved["groups"][0]["expanded"], false);
    QCOMPARE(saved["groups"][3]["expanded"], false);
    // Exactly one save, the reorder: the copy kept beside the file is the content before it.
    QCOMPARE(test::read_file(f.root.file("website_bookmarks.json.bak")), before_drop);
}

void TestMainWindowBookmarks::reorder_into_another_group_refused() {
    Fixture f;
    const QString a = f.add(QStringLiteral("A"));
    f.add(QStringLiteral("B"), QStringLiteral("group-1"));
    emit f->nav_tree->bookmark_reorder_requested(a, QStringLiteral("group-1"), 0);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法调整网址顺序"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("网址只能在当前分类内排序。"));
    QCOMPARE(f.bookmark_names(CUSTOM_ID), QStringList{"A"});
}

void TestMainWindowBookmarks::group_reorder_from_drop() {
    Fixture f;
    emit f->nav_tree->bookmark_group_reorder_requested(FALLBACK_ID, 0);
    QCOMPARE(f.group_names(), (QStringList{"未分类网址", "灵感网站", "品牌官网", "趋势网站", "用户自定义网址"}));
    QCOMPARE(f->nav_tree->currentItem(), f.group_row(FALLBACK_ID));
    QVERIFY(!f.group_row(FALLBACK_ID)->isExpanded());  // the fallback starts closed and stays so
    QCOMPARE(f.root_row()->child(1), f.group_row(FALLBACK_ID));  // after the store radar row

    f->chosen_entry = QStringLiteral("分类下移");
    f->_show_bookmark_context_menu(f.group_row(FALLBACK_ID), QPoint(1, 1));
    QCOMPARE(f.group_names().mid(0, 2), (QStringList{"灵感网站", "未分类网址"}));
    QCOMPARE(f->nav_tree->currentItem(), f.group_row(FALLBACK_ID));
}

// ----- read-only --------------------------------------------------------------------------------

void TestMainWindowBookmarks::read_only_refusals_data() {
    QTest::addColumn<QString>("action");
    for (const char* action : {"add", "edit", "delete", "up", "move", "reorder", "create group", "rename group",
                               "move group", "delete group", "group drop"}) {
        QTest::newRow(action) << QString::fromLatin1(action);
    }
}

void TestMainWindowBookmarks::read_only_refusals() {
    QFETCH(QString, action);
    // Every row refuses before touching anything, so the rows share one window.
    std::unique_ptr<Fixture>& shared = read_only_window_;
    QString& b = read_only_bookmark_;
    QByteArray& before = read_only_file_;
    if (!shared) {
        shared = std::make_unique<Fixture>();
        shared->add(QStringLiteral("A"));
        b = shared->add(QStringLiteral("B"));
        before = shared->file();
        (*shared)->library()->set_writable(false);
        (*shared)->answer = press_yes;
        (*shared)->text_answer = QStringLiteral("Name");
        (*shared)->item_answer = 0;
        (*shared)->fill_dialog = enter(QStringLiteral("N"), QStringLiteral("n.example.com"));
    }
    Fixture& f = *shared;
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
    QVERIFY(f->boxes.isEmpty());
    QVERIFY(f->dialogs.isEmpty());
    QVERIFY(f->text_titles.isEmpty());
    QVERIFY(f->choices.isEmpty());
    QCOMPARE(f.file(), before);
}

// ----- opening ----------------------------------------------------------------------------------

void TestMainWindowBookmarks::open_hands_url_to_browser() {
    Fixture f;
    const QString mark =
        f.store()->add(QStringLiteral("Maison"), QStringLiteral("Maison.example.com/a b?x=1"), CUSTOM_ID);
    f->_populate_navigation();
    f->read_only = true;  // opening is not a change
    f->chosen_entry = QStringLiteral("打开");
    f->_show_bookmark_context_menu(f.bookmark_row(mark), QPoint(1, 1));
    QCOMPARE(f->opened, QStringList{"https://Maison.example.com/a b?x=1"});
    QVERIFY(f->boxes.isEmpty());
}

void TestMainWindowBookmarks::open_refusals() {
    Fixture f;
    const QString mark = f.add(QStringLiteral("Maison"));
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
    QCOMPARE(f->boxes.size(), 2);
}

void TestMainWindowBookmarks::click_mode_decides_opening_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("double_click");
    QTest::addColumn<bool>("opens");
    QTest::newRow("single: click") << "single" << false << true;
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
    QGuiApplication::clipboard()->clear();
    f->read_only = true;
    f->chosen_entry = QStringLiteral("复制网址");
    f->_show_bookmark_context_menu(f.bookmark_row(mark), QPoint(1, 1));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://maison.example.com"));
    QVERIFY(f->opened.isEmpty());
}

QTEST_MAIN(TestMainWindowBookmarks)
#include "tst_main_window_bookmarks.moc"
