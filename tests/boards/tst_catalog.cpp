/*
 * Qt Test cases for the catalogue of inspiration boards, its context menus, the dialog that
 * creates a board, and the main window that feeds the catalogue. The catalogue tests pass
 * hand-made maps to set_boards and then read back the grid, the cards, the menus and the emitted
 * signals, so they need no database. The dialog tests work on a board store under a temporary
 * root, and the last test fills such a store before opening a whole window on it. Each test builds
 * its own widgets and data, so no state passes from one to the next.
 */
#include <QComboBox>
#include <QDialogButtonBox>
#include <QStackedWidget>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QSignalSpy>
#include <QTest>

#include <SQLiteCpp/Database.h>

#include "app/main_window.h"
#include "boards/board_catalog.h"
#include "boards/inspiration_boards.h"
#include "test_support.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

// Builds one record with the keys the catalogue is given. The pinned flag goes in as the integer 1
// or 0 rather than a bool, so the card has to convert it.
QVariantMap board(const QString& id, const QString& name, int items = 0, bool pinned = false,
                  const QString& updated = QStringLiteral("2026-12-01T08:00:00.000000+00:00")) {
    return {{"id", id}, {"name", name}, {"item_count", items}, {"pinned", pinned ? 1 : 0}, {"updated_at", updated}};
}

// Makes n unpinned boards whose id, name and item count all carry the same index, so a card can be
// checked against its position alone. For i = 2 the record has id "b2", name "板2" and 2 items.
QList<QVariantMap> boards(int n) {
    QList<QVariantMap> out;
    for (int i = 0; i < n; ++i) out << board(QStringLiteral("b%1").arg(i), QStringLiteral("板%1").arg(i), i);
    return out;
}

// The menu's entries as "text" or "text (off)".
QStringList entries(QMenu* menu) {
    // A null menu gives an empty list, which lets a table row expect "no menu at all" simply as an
    // empty QStringList.
    QStringList out;
    if (!menu) return out;
    for (QAction* action : menu->actions()) {
        out << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
    }
    return out;
}

// Fires the action whose text matches exactly. Nothing happens when no text matches, so callers
// check a signal count afterwards to prove that the entry was there. The menu must not be null.
void trigger(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) action->trigger();
    }
}

// Returns the widget's grid cell as (column, row), so x runs across and y runs down. A widget that
// is not in the grid, or a null one, gives (-1, -1), which equals no real cell.
QPoint cell_of(const BoardCatalog& catalog, QWidget* widget) {
    int row = -1, column = -1, row_span = 0, column_span = 0;
    const int index = catalog.grid()->indexOf(widget);
    if (index < 0) return {-1, -1};
    catalog.grid()->getItemPosition(index, &row, &column, &row_span, &column_span);
    return {column, row};
}

bool same_icon(const QIcon& icon, QStyle::StandardPixmap standard, QWidget* widget) {
    // QIcon has no equality operator, so both icons are rendered at the same size and compared
    // pixel by pixel. The standard icon is taken from the widget's own style, because its picture
    // differs between styles.
    const QImage a = icon.pixmap(36, 36).toImage();
    const QImage b = widget->style()->standardIcon(standard).pixmap(36, 36).toImage();
    return a == b;
}

}  // namespace

// Qt Test runs each private slot as a test case in the order declared. A slot ending in _data is
// not a test itself: it supplies the rows for the slot of the same name without the suffix, which
// then runs once per row.
class TestCatalog : public QObject {
    Q_OBJECT
private slots:
    void empty_views();
    void seven_boards_in_two_rows();
    void menus_data();
    void menus();
    void menu_entries_emit_data();
    void menu_entries_emit();
    void double_click_opens_live_board_only();
    void trashed_card_text();
    void pinned_card();
    void rebuild_forgets_old_cards();
    void dialog_protocol();
    void dialog_templates();
    void window_fills_catalogue();
};

void TestCatalog::empty_views() {
    BoardCatalog catalog;
    catalog.set_boards({}, true, "all");
    // With no boards the live view still holds one grid item, the card for creating a board.
    QCOMPARE(catalog.grid()->count(), 1);
    QToolButton* create = catalog.create_card();
    QVERIFY(create);
    QCOMPARE(create->objectName(), QStringLiteral("boardCatalogCreateCard"));
    QCOMPARE(create->text(), QStringLiteral("＋\n新建灵感板"));
    QCOMPARE(create->toolTip(), QStringLiteral("新建灵感板"));
    QVERIFY(create->isEnabled());
    QSignalSpy created(&catalog, &BoardCatalog::create_requested);
    create->click();
    QCOMPARE(created.size(), 1);

    catalog.set_boards({}, true, "trash");
    // The trash view also holds one item when empty, but here it is a label, because nothing can
    // be created in the trash.
    QCOMPARE(catalog.grid()->count(), 1);
    QVERIFY(!catalog.create_card());
    auto* label = qobject_cast<QLabel*>(catalog.grid()->itemAt(0)->widget());
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("灵感板回收站为空"));
    QCOMPARE(label->objectName(), QStringLiteral("boardCatalogEmpty"));
    // The label lets mouse events through to the widget beneath it, so it does not swallow a right
    // click on the empty area.
    QVERIFY(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    int row, column, rows, columns;
    catalog.grid()->getItemPosition(0, &row, &column, &rows, &columns);
    // The label spans all four columns of the grid instead of sitting in the first one.
    QCOMPARE(columns, 4);
    QVERIFY(!catalog.build_empty_area_menu());

    // Any other mode is the live view.
    catalog.set_boards({}, true, "recent");
    QCOMPARE(catalog.mode(), QStringLiteral("all"));
    QVERIFY(catalog.create_card());
}

void TestCatalog::seven_boards_in_two_rows() {
    BoardCatalog catalog;
    catalog.set_boards(boards(7), true);
    QCOMPARE(catalog.grid()->count(), 8);
    QCOMPARE(cell_of(catalog, catalog.create_card()), QPoint(0, 0));
    // The create card takes slot 0, so board i sits in slot i + 1, at column (i + 1) % 4 and row
    // (i + 1) / 4. Board b2 is in slot 3, the end of the first row, and b3 in slot 4 starts the
    // second row at (0, 1).
    const QList<QPoint> expected{{1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}};
    for (int i = 0; i < 7; ++i) {
        BoardCatalogCard* card = catalog.card(QStringLiteral("b%1").arg(i));
        QVERIFY(card);
        QCOMPARE(cell_of(catalog, card), expected[i]);
        QCOMPARE(card->objectName(), QStringLiteral("boardCatalogCard"));
        // arg() replaces every occurrence of the lowest-numbered marker, so one call fills both
        // the name and the count. For i = 3 the text is "板3" followed by "3 张卡片" on the next line.
        QCOMPARE(card->text(), QStringLiteral("板%1\n%1 张卡片").arg(i));
        QCOMPARE(card->toolTip(), QStringLiteral("板%1").arg(i));
        QCOMPARE(card->property("pinned").toBool(), false);
        QCOMPARE(card->iconSize(), QSize(36, 36));
        QCOMPARE(card->minimumSize(), QSize(190, 112));
        QCOMPARE(card->maximumWidth(), 250);
        QVERIFY(same_icon(card->icon(), QStyle::SP_FileDialogContentsView, card));
    }
    // One selected card at a time.
    catalog.card("b1")->click();
    catalog.card("b2")->click();
    QVERIFY(!catalog.card("b1")->isChecked());
    QVERIFY(catalog.card("b2")->isChecked());
}

// Each row gives the view, the write flag and the pin state, then the entries expected in both
// menus in the notation of entries(). In a read-only live view only 打开 stays enabled, since
// opening changes nothing. The trash rows expect an empty list for the second menu.
void TestCatalog::menus_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QStringList>("card_menu");
    QTest::addColumn<QStringList>("empty_menu");
    QTest::newRow("all, writable") << "all" << true << false
                                   << QStringList{"打开", "置顶", "重命名", "复制灵感板", "移入回收站"}
                                   << QStringList{"新建灵感板"};
    QTest::newRow("all, pinned") << "all" << true << true
                                 << QStringList{"打开", "取消置顶", "重命名", "复制灵感板", "移入回收站"}
                                 << QStringList{"新建灵感板"};
    QTest::newRow("all, read-only") << "all" << false << false
                                    << QStringList{"打开", "置顶 (off)", "重命名 (off)", "复制灵感板 (off)",
                                                   "移入回收站 (off)"}
                                    << QStringList{"新建灵感板 (off)"};
    QTest::newRow("trash, writable") << "trash" << true << false << QStringList{"恢复", "彻底删除"} << QStringList{};
    QTest::newRow("trash, read-only") << "trash" << false << false << QStringList{"恢复 (off)", "彻底删除 (off)"}
                                      << QStringList{};
}

void TestCatalog::menus() {
    QFETCH(QString, mode);
    QFETCH(bool, writable);
    QFETCH(bool, pinned);
    QFETCH(QStringList, card_menu);
    QFETCH(QStringList, empty_menu);
    BoardCatalog catalog;
    catalog.set_boards({board("x", "X", 2, pinned)}, writable, mode);
    // The build functions hand the menu over to the caller, so each result goes into a unique_ptr.
    std::unique_ptr<QMenu> menu(catalog.build_card_menu("x"));
    QCOMPARE(entries(menu.get()), card_menu);
    std::unique_ptr<QMenu> empty(catalog.build_empty_area_menu());
    QCOMPARE(entries(empty.get()), empty_menu);
    // The trash view has no create card, so this check applies only to the live rows.
    if (catalog.create_card()) QCOMPARE(catalog.create_card()->isEnabled(), writable);
    // Both the body and the scroll area's viewport answer a right click on empty space.
    QCOMPARE(catalog.body()->contextMenuPolicy(), Qt::CustomContextMenu);
    QCOMPARE(catalog.scroll_area()->viewport()->contextMenuPolicy(), Qt::CustomContextMenu);
}

// Pairs the visible text of each entry with the action name sent in the signal. 打开 is not in the
// table because it uses a signal of its own.
void TestCatalog::menu_entries_emit_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("action");
    QTest::newRow("pin") << "all"
                         << "置顶"
                         << "toggle_pin";
    QTest::newRow("rename") << "all"
                            << "重命名"
                            << "rename";
    QTest::newRow("duplicate") << "all"
                               << "复制灵感板"
                               << "duplicate";
    QTest::newRow("trash") << "all"
                           << "移入回收站"
                           << "trash";
    QTest::newRow("restore") << "trash"
                             << "恢复"
                             << "restore";
    QTest::newRow("delete") << "trash"
                            << "彻底删除"
                            << "delete_permanently";
}

void TestCatalog::menu_entries_emit() {
    QFETCH(QString, mode);
    QFETCH(QString, entry);
    QFETCH(QString, action);
    BoardCatalog catalog;
    // The menu is built for the second of two boards, so a menu that always acted on the first
    // card would send "a" and fail.
    catalog.set_boards({board("a", "A"), board("x", "X")}, true, mode);
    QSignalSpy actions(&catalog, &BoardCatalog::action_requested);
    QSignalSpy opens(&catalog, &BoardCatalog::open_requested);
    std::unique_ptr<QMenu> menu(catalog.build_card_menu("x"));
    trigger(menu.get(), entry);
    QCOMPARE(actions.size(), 1);
    // A spy stores each emission as a list of its arguments, here the board id followed by the
    // action name.
    QCOMPARE(actions[0], (QVariantList{"x", action}));
    // The other entries must not open the board as well.
    QCOMPARE(opens.size(), 0);

    if (mode == "all") {
        trigger(menu.get(), "打开");
        QCOMPARE(opens.size(), 1);
        QCOMPARE(opens[0][0].toString(), QStringLiteral("x"));
        QSignalSpy created(&catalog, &BoardCatalog::create_requested);
        std::unique_ptr<QMenu> empty(catalog.build_empty_area_menu());
        trigger(empty.get(), "新建灵感板");
        QCOMPARE(created.size(), 1);
    }
}

void TestCatalog::double_click_opens_live_board_only() {
    BoardCatalog catalog;
    catalog.resize(1200, 700);
    catalog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&catalog));
    catalog.set_boards(boards(3), true, "all");
    QSignalSpy opens(&catalog, &BoardCatalog::open_requested);
    BoardCatalogCard* card = catalog.card("b2");
    // Only the left button opens a board, so the right double click has to leave the spy empty.
    QTest::mouseDClick(card, Qt::RightButton);
    QCOMPARE(opens.size(), 0);
    QTest::mouseDClick(card, Qt::LeftButton);
    QCOMPARE(opens.size(), 1);
    QCOMPARE(opens[0][0].toString(), QStringLiteral("b2"));
    QVERIFY(card->isChecked());

    catalog.set_boards(boards(3), true, "trash");
    QTest::mouseDClick(catalog.card("b2"), Qt::LeftButton);
    // The count is still the 1 from the live view: a double click in the trash selects the card
    // but sends no further request.
    QCOMPARE(opens.size(), 1);
    QVERIFY(catalog.card("b2")->isChecked());
}

void TestCatalog::trashed_card_text() {
    BoardCatalog catalog;
    // Both boards are trashed, and only the first has an update time. That value becomes the third
    // line of its card, copied unchanged from updated_at.
    catalog.set_boards(
        {board("t", "旧板", 5, false, "2026-12-02T09:30:00.000000+00:00"), board("u", "无时间", 0, false, "")}, true,
        "trash");
    BoardCatalogCard* card = catalog.card("t");
    QCOMPARE(card->objectName(), QStringLiteral("boardTrashCatalogCard"));
    const QStringList lines = card->text().split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QStringLiteral("旧板"));
    QCOMPARE(lines[1], QStringLiteral("5 张卡片"));
    QCOMPARE(lines[2], QStringLiteral("删除时间：2026-12-02T09:30:00.000000+00:00"));
    QVERIFY(same_icon(card->icon(), QStyle::SP_TrashIcon, card));
    // An empty time drops the third line altogether, so no label is left without a value.
    QCOMPARE(catalog.card("u")->text().split('\n').size(), 2);
    // Without a create card in front, the first trashed board starts at the first cell.
    QCOMPARE(cell_of(catalog, card), QPoint(0, 0));
}

void TestCatalog::pinned_card() {
    BoardCatalog catalog;
    catalog.set_boards({board("p", "置顶板", 1, true), board("q", "普通", 1, false)}, true);
    BoardCatalogCard* card = catalog.card("p");
    QCOMPARE(card->property("pinned").toBool(), true);
    QVERIFY(same_icon(card->icon(), QStyle::SP_ArrowUp, card));
    std::unique_ptr<QMenu> menu(catalog.build_card_menu("p"));
    // The pin entry is second, after 打开. Its text depends on the board's current state, so a
    // pinned board offers to be unpinned.
    QCOMPARE(menu->actions().at(1)->text(), QStringLiteral("取消置顶"));
}

void TestCatalog::rebuild_forgets_old_cards() {
    BoardCatalog catalog;
    catalog.set_boards(boards(3), true);
    // QPointer turns null when its object is destroyed, so the test can watch the old card without
    // risking a dangling pointer.
    QPointer<BoardCatalogCard> old = catalog.card("b1");
    old->click();
    catalog.set_boards(boards(2), true);
    // The test does not return to an event loop here, so pending deferred deletions are carried
    // out by hand. A null receiver means those of all objects.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(old.isNull());
    // The create card plus two boards make three items, which shows that the old cards have left
    // the layout.
    QCOMPARE(catalog.grid()->count(), 3);
    // The id b1 exists in both lists, but its new card starts unselected: the selection is not
    // carried over a rebuild. b2 is no longer in the list, so looking it up gives null.
    QVERIFY(!catalog.card("b1")->isChecked());
    QVERIFY(!catalog.card("b2"));
}

void TestCatalog::dialog_protocol() {
    // Declared first so that it outlives the store, whose database path lies under it.
    test::TempDataRoot root;
    InspirationBoardRepository store(root.file("boards.db"));
    NewBoardDialog dialog(store);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("新建灵感板"));
    QCOMPARE(dialog.name_edit()->text(), QStringLiteral("未命名灵感板"));
    QCOMPARE(dialog.name_edit()->selectedText(), QStringLiteral("未命名灵感板"));
    // isHidden() is used because the dialog is not shown yet. isVisible() would be false for every
    // child at this point and prove nothing.
    QVERIFY(dialog.error_label()->isHidden());
    QVERIFY(dialog.created_board_id().isNull());

    // The caller's handler, as the window wires it.
    QList<QVariantMap> requests;
    // The dialog does not write the board itself. It emits the values, and the handler answers
    // with complete(id) on success or show_create_error(text) on failure. Everything is in one
    // thread, so the answer has already been given when click() returns.
    connect(&dialog, &NewBoardDialog::create_requested, &dialog, [&](const QVariantMap& values) {
        requests << values;
        try {
            const QString id =
                store.create_board(values.value("name").toString(), values.value("template_id").toString());
            dialog.complete(id);
        } catch (const BoardError& error) {
            dialog.show_create_error(error.message());
        }
    });

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.name_edit()->setText("   ");
    auto* create = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    QCOMPARE(create->text(), QStringLiteral("创建"));
    create->click();
    QCOMPARE(requests.size(), 1);
    // The name is trimmed before it is sent, so three spaces arrive as an empty string. The
    // request still goes out, and the refusal comes back through the handler as a BoardError.
    QCOMPARE(requests[0].value("name").toString(), QString());
    QVERIFY(requests[0].value("template_id").isNull());
    // A failed request keeps the dialog open with the error showing, so the user can correct the
    // name and try again.
    QVERIFY(dialog.isVisible());
    QVERIFY(!dialog.error_label()->isHidden());
    QCOMPARE(dialog.error_label()->text(), QStringLiteral("灵感板名称不能为空。"));
    QVERIFY(store.boards().isEmpty());

    // A failure without text gets the dialog's own sentence; a new request hides the old error.
    dialog.show_create_error(QString());
    QCOMPARE(dialog.error_label()->text(), QStringLiteral("创建灵感板失败。"));

    dialog.name_edit()->setText("  秋冬系列  ");
    // Template ids are stored as item data, so the entry is found by id rather than by its label
    // or position.
    dialog.template_box()->setCurrentIndex(dialog.template_box()->findData("builtin-series-plan"));
    // Return in the name field has the same effect as the create button and sends the second
    // request, this time with the outer spaces removed and the chosen template id.
    QTest::keyClick(dialog.name_edit(), Qt::Key_Return);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[1].value("name").toString(), QStringLiteral("秋冬系列"));
    QCOMPARE(requests[1].value("template_id").toString(), QStringLiteral("builtin-series-plan"));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // The store held no boards after the failed attempt, so its first board must be the one just
    // created.
    QCOMPARE(dialog.created_board_id(), store.boards().first().value("id").toString());
    QVERIFY(dialog.error_label()->isHidden());

    NewBoardDialog cancelled(store);
    QSignalSpy requested(&cancelled, &NewBoardDialog::create_requested);
    cancelled.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cancelled));
    // Escape rejects the dialog without sending a request, and the created id stays null.
    QTest::keyClick(&cancelled, Qt::Key_Escape);
    QCOMPARE(cancelled.result(), int(QDialog::Rejected));
    QCOMPARE(requested.size(), 0);
    QVERIFY(cancelled.created_board_id().isNull());
}

void TestCatalog::dialog_templates() {
    test::TempDataRoot root;
    InspirationBoardRepository store(root.file("boards.db"));
    const auto labels = [](const NewBoardDialog& dialog) {
        QStringList out;
        for (int i = 0; i < dialog.template_box()->count(); ++i) out << dialog.template_box()->itemText(i);
        return out;
    };
    QCOMPARE(labels(NewBoardDialog(store)), (QStringList{"空白灵感板", "趋势研究板", "系列设计企划板", "竞品分析板"}));
    // Removing the row before a second dialog is built shows that the choices come from the table
    // and are not a fixed list. The blank entry remains first.
    store.connect()->exec("DELETE FROM board_templates WHERE id = 'builtin-series-plan'");
    NewBoardDialog dialog(store);
    QCOMPARE(labels(dialog), (QStringList{"空白灵感板", "趋势研究板", "竞品分析板"}));
    // With one template gone, the last entry moves from index 3 to index 2, and its id has to move
    // with its label.
    QCOMPARE(dialog.template_box()->itemData(2).toString(), QStringLiteral("builtin-competitor-analysis"));
}

// The window shows the store's boards in the view the navigation chose, and follows the store's
// write flag.
void TestCatalog::window_fills_catalogue() {
    test::TempDataRoot root;
    QString pinned, trashed;
    {
        // The store lives in its own scope, so this object is destroyed before the window opens.
        // The file uses the shared database name under the same root, which is where the window is
        // told to look.
        InspirationBoardRepository store(root.file(BOARD_DATABASE_NAME));
        store.create_board("一号");
        pinned = store.create_board("二号");
        store.set_board_pinned(pinned, true);
        trashed = store.create_board("旧板");
        store.trash_board(trashed);
    }
    QimuWindowOptions options;
    options.data_root = root.path();
    QimuWindow window(QString(), nullptr, options);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const auto click = [&](const QString& key) {
        QTreeWidgetItem* row = window._find_navigation_item(key);
        QVERIFY2(row, qPrintable(key));
        window.nav_tree->setCurrentItem(row);
        // setCurrentItem() does not emit itemClicked, so the signal is sent by hand to act as a
        // real click.
        emit window.nav_tree->itemClicked(row, 0);
    };
    click(nav_key::BOARDS_ALL);
    QCOMPARE(window.content_stack->currentWidget(), window.board_catalog);
    QCOMPARE(window.board_catalog->mode(), QStringLiteral("all"));
    // Of the three boards created, one is in the trash, leaving two here. The pinned board is
    // listed first although it was created second.
    QCOMPARE(window.board_catalog->boards().size(), 2);
    QCOMPARE(window.board_catalog->boards().first().value("id").toString(), pinned);
    QVERIFY(window.board_catalog->create_card()->isEnabled());
    QCOMPARE(window.collection_count->text(), QStringLiteral("2 个灵感板"));

    click(nav_key::BOARDS_TRASH);
    QCOMPARE(window.board_catalog->mode(), QStringLiteral("trash"));
    QCOMPARE(window.board_catalog->boards().size(), 1);
    QVERIFY(window.board_catalog->card(trashed));
    QCOMPARE(window.collection_count->text(), QStringLiteral("1 个灵感板"));

    // Read-only protection reaches the catalogue in the view it shows.
    window.read_only = true;
    // Setting the flag alone is not enough for the catalogue. This call passes it on, and it must
    // keep the trash view that is open rather than go back to the live one.
    window._apply_write_mode();
    QCOMPARE(window.board_catalog->mode(), QStringLiteral("trash"));
    QVERIFY(!window.board_catalog->writable());
    std::unique_ptr<QMenu> menu(window.board_catalog->build_card_menu(trashed));
    QCOMPARE(entries(menu.get()), (QStringList{"恢复 (off)", "彻底删除 (off)"}));
}

// Supplies main(), which creates the application object the widgets need and runs the test class.
// The moc output is included after it because the class with Q_OBJECT is declared in a source file
// and not in a header.
QTEST_MAIN(TestCatalog)
#include "tst_catalog.moc"
