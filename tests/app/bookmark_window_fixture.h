/*
 * Lets tests drive a QimuWindow without waiting for a user. BookmarkWindow overrides the window's
 * prompts: each override records what it was shown and returns an answer stored beforehand, so a
 * test must set the answer before the action that asks for it. Fixture joins such a window to a
 * temporary data root and gives access to the store, the tree rows, the status bar and the saved
 * file. The free functions supply ready answers and read menus.
 */
#pragma once

// The window with its bookmark dialogs, boxes, menus and browser answered by the test.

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

#include <functional>
#include <memory>
#include <optional>

#include "app/main_window.h"
#include "app/website_bookmark_dialog.h"
#include "library/website_bookmarks.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "test_support.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

namespace qimu::bookmark_test {

inline const QString FALLBACK_ID = QStringLiteral("group-uncategorized");
inline const QString CUSTOM_ID = QStringLiteral("group-4");  // "用户自定义网址", the last ordinary default group

// Holds copies of the values, so a test can still look at them after the box itself is gone.
struct SeenBox {
    QString title, text;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// The fields as the dialog opened, before fill_dialog changes them, which lets a test check the
// prefilled values.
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
    // Left unset, the prompt returns no value, which is different from answering with an empty
    // string.
    std::optional<QString> text_answer;
    QStringList text_titles, text_prefills;
    // Compared with the whole text of an action. It stays set after use, so clear it before
    // opening another menu that has the same entry.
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
        // With no default button, or one that is not a standard button, the record says NoButton.
        boxes << SeenBox{box.windowTitle(), box.text(), box.standardButton(box.defaultButton())};
        return answer ? answer(box) : nullptr;
    }
    // The label is not recorded. The same answer is given to each prompt until the test changes
    // it.
    std::optional<QString> _ask_command_text(const QString& title, const QString&, const QString& text) override {
        text_titles << title;
        text_prefills << text;
        return text_answer;
    }
    void _exec_command_menu(QMenu& menu, const QPoint&) override {
        menu_shown = true;
        // Only the latest menu is kept, whereas the records of boxes, dialogs and choices grow
        // with each call.
        menu_entries.clear();
        for (QAction* action : menu.actions()) {
            menu_entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
            // The action's handlers run right here, before the entries after it have been
            // recorded.
            if (!chosen_entry.isEmpty() && action->text() == chosen_entry) action->trigger();
        }
    }
    int _exec_bookmark_dialog(WebsiteBookmarkDialog& dialog) override {
        dialogs << SeenDialog{dialog.windowTitle(), dialog.name_field->text(), dialog.url_field->text(),
                              dialog.note_field->toPlainText(), dialog.group_combo->currentData().toString()};
        // Without a filler the dialog counts as cancelled.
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

// Made to be assigned to answer. A box without this button yields null, the same as a box that was
// closed.
inline QAbstractButton* press_yes(QMessageBox& box) { return box.button(QMessageBox::Yes); }
inline QAbstractButton* press_no(QMessageBox& box) { return box.button(QMessageBox::No); }

// Enters the values and presses Save, as a user would.
inline std::function<int(WebsiteBookmarkDialog&)> enter(const QString& name, const QString& url,
                                                        const QString& group_id = {}, const QString& note = {}) {
    // Captures by value, since the returned function is called after the arguments may have gone.
    return [=](WebsiteBookmarkDialog& dialog) {
        dialog.name_field->setText(name);
        dialog.url_field->setText(url);
        // An empty id keeps the group the dialog preselected. An id that is not in the list gives
        // index -1, which clears the selection.
        if (!group_id.isEmpty()) dialog.group_combo->setCurrentIndex(dialog.group_combo->findData(group_id));
        dialog.note_field->setPlainText(note);
        dialog.accept();
        // Asks the dialog instead of assuming success, so an accept() that did not finish the
        // dialog is not reported as accepted.
        return dialog.result();
    };
}

struct Fixture {
    // Must stay declared before the window: members are destroyed in reverse order, so the
    // directory outlives the window that uses it.
    test::TempDataRoot root;
    std::unique_ptr<BookmarkWindow> window;

    Fixture() {
        QimuWindowOptions options;
        options.data_root = root.path();
        window = std::make_unique<BookmarkWindow>(QString(), nullptr, options);
    }

    // Reaches the window's members as fixture->member, while the helpers here are called with a
    // dot.
    BookmarkWindow* operator->() { return window.get(); }
    WebsiteBookmarkStore* store() { return window->website_bookmarks(); }
    QString status() const { return window->statusBar()->currentMessage(); }
    // Reads the file from disk, so it shows what was saved rather than what the store holds in
    // memory.
    QByteArray file() const { return test::read_file(root.file("website_bookmarks.json")); }

    // Adds through the store without any dialog, then refills the navigation so that the tree has
    // a row for the new bookmark. "Docs" gets the address docs.example.com, so pick names that can
    // stand in a host name.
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
    // An unknown group gives an empty list, just like a group without bookmarks.
    QStringList bookmark_names(const QString& group_id) {
        QStringList names;
        for (const Json& group : store()->groups()) {
            if (json_string(group, "id") != group_id) continue;
            for (const Json& mark : group["bookmarks"]) names << json_string(mark, "name");
        }
        return names;
    }
    // Null when the tree has no row for this id.
    QTreeWidgetItem* group_row(const QString& id) { return window->_bookmark_group_items.value(id); }
    QTreeWidgetItem* bookmark_row(const QString& id) { return window->_bookmark_items.value(id); }
    QTreeWidgetItem* root_row() { return window->_find_navigation_item(nav_key::BOOKMARKS); }
};

// The menu's entries in order: "-" for a separator, a disabled entry in brackets.
inline QStringList entries(QMenu* menu) {
    // An enabled Open, a separator and a disabled Paste give "Open", "-", "(Paste)". The window's
    // own menu_entries does not mark disabled entries.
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

// Returns the first action whose text matches exactly, or null, so test the result before using
// it.
inline QAction* entry(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

}  // namespace qimu::bookmark_test
