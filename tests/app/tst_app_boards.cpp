/*
 * Checks what the window's inspiration board commands do to stored boards, to the board open in
 * the editor and to the page shown, above all when unsaved cards are at stake. Each test builds
 * its own Fixture, which seeds three assets, closes that repository and opens a BoardsWindow on
 * the same data root. The test then calls a command directly and compares the store, the editor's
 * cards, the navigation key and the recorded boxes. Comparing store and editor separately is what
 * shows whether an edit was written, lost or merely kept on screen.
 */
#include <QAbstractButton>
#include <QDialog>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>

#include "app/main_window.h"
#include "app/main_window_boards_library.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "core/sqlite.h"
#include "library/library_repository.h"
#include "test_support.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

using namespace qimu;

namespace {

// The window with its modal parts answered by the test.
class BoardsWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    QStringList boxes;  // "title|text"
    // The zero-based position of the entry to pick; left empty, the list is closed without a
    // choice.
    std::optional<int> item_answer;
    QStringList item_entries;
    QStringList menu_entries;

    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        boxes << box.windowTitle() + "|" + box.text();
        // Null stands for no button pressed, so a command that asks for confirmation does not get
        // it here.
        return nullptr;
    }
    std::optional<int> _ask_command_item(const QString&, const QString&, const QStringList& items, int) override {
        item_entries = items;
        return item_answer;
    }
    void _exec_command_menu(QMenu& menu, const QPoint&) override {
        // Cleared per call, so it describes the latest menu. The entries are only noted down and
        // no action is triggered.
        menu_entries.clear();
        for (QAction* action : menu.actions()) menu_entries << (action->isSeparator() ? "-" : action->text());
    }
};

struct Fixture {
    test::TempDataRoot root;
    std::unique_ptr<BoardsWindow> window;
    // IDs in the order of insertion: assets[0] belongs to bag0.png, assets[2] to bag2.png.
    QList<qint64> assets;

    Fixture() {
        {
            LibraryRepository seed(root.file("orvane.db"), root.file("images"), root.file("thumbs"));
            QDir().mkpath(root.file("images"));
            for (int i = 0; i < 3; ++i) {
                const QString path = root.file(QStringLiteral("images/bag%1.png").arg(i));
                QImage image(8, 8, QImage::Format_RGB32);
                image.fill(QColor::fromHsv(i * 40, 200, 200));
                image.save(path);
                assets << seed.insert_imported_asset(path, QStringLiteral("bag%1").arg(i), QStringLiteral("h%1").arg(i),
                                                     QStringLiteral("bag%1.png").arg(i));
            }
            // Closed before the window below opens its stores on the same data root.
            seed.close();
        }
        QimuWindowOptions options;
        options.data_root = root.path();
        window = std::make_unique<BoardsWindow>(QString(), nullptr, options);
        window->refresh_library();
    }
    // With this, `f->` reaches the window's members, while `f.` reaches the fixture's own helpers.
    BoardsWindow* operator->() { return window.get(); }
    InspirationBoardRepository* store() { return window->board_store(); }
    BoardLibraryCommands* commands() { return window->board_commands; }
    BoardWorkspace* editor() { return window->board_workspace_page(); }
    QString status() const { return window->statusBar()->currentMessage(); }
    void refuse_writes() {
        // The trigger is part of the database, not of one connection, so it also stops saves made
        // elsewhere in the window. It blocks inserts into board_items alone: boards can still be
        // read and updated, so a test can tell a command that stopped after the failed save from
        // one that carried on. Call it after any cards the test needs in the store have been
        // added.
        store()->connect().db().exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON board_items BEGIN SELECT RAISE(ABORT, '磁盘已满'); END");
    }
    // Cards differ in x alone; y, width and height are the same for all of them.
    QVariantMap note(double x) {
        return {{"item_type", "note"}, {"title", "n"}, {"x", x}, {"y", 0.0}, {"width", 120.0}, {"height", 80.0}};
    }
};

}  // namespace

// Qt Test runs each private slot as a test of its own, except that a slot ending in _data supplies
// the rows for the slot it is named after.
class TestAppBoards : public QObject {
    Q_OBJECT
private slots:
    void assets_continue_the_grid() {
        Fixture f;
        const QString board = f.store()->create_board("托特");
        QVariantList five;
        // The notes lie at x 0, 10, 20, 30 and 40, all at y 0. The two assets are thus the sixth
        // and seventh items of the board.
        for (int i = 0; i < 5; ++i) five << f.note(i * 10);
        f.store()->add_items(board, five);
        f.commands()->_add_assets_to_board({f.assets[0], f.assets[1]}, board);
        QList<QPointF> placed;
        // The notes are filtered out, which leaves the two new items to compare. Both are expected
        // in one row at y 285, with x going from 380 to 680, a step of 300.
        for (const QVariantMap& item : f.store()->items(board))
            if (item.value("item_type") == "asset_image")
                placed << QPointF(item.value("x").toDouble(), item.value("y").toDouble());
        QCOMPARE(placed, (QList<QPointF>{QPointF(380, 285), QPointF(680, 285)}));
        QCOMPARE(f.status(), QStringLiteral("已将 2 项素材加入灵感板"));
    }

    void a_fourth_pin_is_refused() {
        Fixture f;
        QStringList ids;
        for (int i = 0; i < 4; ++i) ids << f.store()->create_board(QStringLiteral("板%1").arg(i));
        // Each board starts unpinned and is toggled once, so three pins are in place before the
        // fourth is tried.
        for (int i = 0; i < 3; ++i) f.commands()->_handle_board_catalog_action(ids[i], "toggle_pin");
        f.commands()->_handle_board_catalog_action(ids[3], "toggle_pin");
        // Comparing the whole list also proves that the first three pins raised no box.
        QCOMPARE(f->boxes, QStringList{"无法置顶灵感板|" + PIN_LIMIT_MESSAGE});
        QCOMPARE(f.store()->board(ids[3])->value("pinned").toInt(), 0);
    }

    void an_active_board_that_cannot_be_saved_stays_live() {
        Fixture f;
        const QString board = f.store()->create_board("托特");
        f.commands()->_open_board(board);
        QCOMPARE(f.commands()->active_board_id, std::optional<QString>(board));
        f.editor()->add_card("note", QPointF(0, 0));
        // Refused only now, after the board is open and has an unsaved card, so the save that
        // comes before the deletion is the step that fails.
        f.refuse_writes();
        f.commands()->_trash_board(board);
        QCOMPARE(f->boxes.size(), 1);
        // Only the fixed part is compared; the reason for the failure follows the blank line.
        QVERIFY(f->boxes.first().startsWith("无法移入回收站|灵感板保存失败，未执行删除。\n\n"));
        QCOMPARE(f.store()->board(board)->value("is_deleted").toInt(), 0);
        // Had the board left the editor, the unsaved note would be lost, since the store never
        // received it.
        QCOMPARE(f.editor()->board_id, std::optional<QString>(board));
        QCOMPARE(f.editor()->cards().size(), 1);
    }

    // The workflow page takes the board editor's place: the open board is written first, or the
    // user hears that it was not, with the cards kept in the editor.
    void opening_the_workflow_flushes_the_open_board_data() {
        // Both rows run the same steps; the flag decides whether the trigger is installed and
        // which results are expected.
        QTest::addColumn<bool>("refused");
        QTest::newRow("written") << false;
        QTest::newRow("write refused") << true;
    }
    void opening_the_workflow_flushes_the_open_board() {
        QFETCH(bool, refused);
        Fixture f;
        const QString board = f.store()->create_board("托特");
        f.commands()->_open_board(board);
        f.editor()->add_card("note", QPointF(0, 0));
        if (refused) f.refuse_writes();
        f->_open_workflow_page(QStringLiteral("workflow:tasks"));
        // Holds for both rows: a failed save is reported but does not keep the user from the
        // workflow page.
        QCOMPARE(f.window->content_stack->currentWidget(), f.window->workflow_center);
        // The note reaches the store in the first row; in the second the trigger leaves the board
        // empty.
        QCOMPARE(f.store()->items(board).size(), refused ? 0 : 1);
        // The editor keeps its board although another page is in front, so the card is still there
        // to be saved later.
        QCOMPARE(f.editor()->board_id, std::optional<QString>(board));
        QCOMPARE(f.editor()->cards().size(), 1);
        if (refused) {
            QCOMPARE(f->boxes.size(), 1);
            QVERIFY2(f->boxes.first().startsWith("灵感板保存失败|当前编辑内容保存失败"), qPrintable(f->boxes.first()));
            // The engine's own words stay in the log; the box says what to do.
            QVERIFY2(f->boxes.first().contains("未能保存，请刷新后重试"), qPrintable(f->boxes.first()));
            QVERIFY(!f->boxes.first().contains("磁盘已满"));
        } else {
            QVERIFY(f->boxes.isEmpty());
        }
    }

    void a_live_board_is_not_deleted_permanently() {
        Fixture f;
        const QString board = f.store()->create_board("托特");
        // The board was never moved to the trash, which is the condition this command has to check
        // first.
        f.commands()->_delete_board_permanently(board);
        QCOMPARE(f->boxes, QStringList{"无法彻底删除|只有回收站中的灵感板可以彻底删除。"});
        QVERIFY(f.store()->board(board));
    }

    void the_board_view_resumes_the_active_board() {
        Fixture f;
        const QString board = f.store()->create_board("托特");
        f.commands()->_open_board(board);
        // Set by hand to stand for a user who went to another view; the board's session in the
        // editor is left untouched.
        f.window->current_nav = "all";
        f.commands()->_open_board_view(nav_key::BOARDS_ALL);
        // The catalogue was asked for, but the key of the open board is what the window ends up
        // with.
        QCOMPARE(f.window->current_nav, nav_key::BOARD_PREFIX + board);
        QCOMPARE(f.window->content_stack->currentWidget(), static_cast<QWidget*>(f.editor()));
        QCOMPARE(f.status(), QStringLiteral("已恢复灵感板编辑会话"));
        // Forced, or once the board left the editor, the catalogue shows.
        f.commands()->_open_board_view(nav_key::BOARDS_ALL, true);
        QCOMPARE(f.window->current_nav, nav_key::BOARDS_ALL);
        // Ends the session in the editor alone. The next call has to notice this and drop the
        // active board as well, or it would resume a board the editor no longer holds.
        f.editor()->abandon_session();
        f.commands()->_open_board_view(nav_key::BOARDS_ALL);
        QCOMPARE(f.window->current_nav, nav_key::BOARDS_ALL);
        QVERIFY(!f.commands()->active_board_id);
    }

    void same_named_boards_are_told_apart() {
        Fixture f;
        const QString first = f.store()->create_board("同名");
        // Keeps the two times of update apart; with equal times the order of the entries would not
        // be certain.
        QTest::qWait(5);
        const QString second = f.store()->create_board("同名");
        // Both entries read the same, so the position is all that can identify the board: 1 is the
        // second entry.
        f->item_answer = 1;
        f.commands()->_add_asset_to_board_dialog(f.assets[0]);
        QCOMPARE(f->item_entries, (QStringList{"同名", "同名"}));
        // Most recently updated first: the second entry is the first board.
        QCOMPARE(f.store()->items(first).size(), 1);
        QCOMPARE(f.store()->items(second).size(), 0);
    }

    void no_projects_gives_the_information_box() {
        Fixture f;
        // A new data root holds no projects, so the command must return false as well as explain
        // itself.
        QVERIFY(!f.commands()->_add_assets_to_workflow_project({f.assets[0]}));
        QCOMPARE(f->boxes, QStringList{"添加素材到打板项目|当前没有可用的打板项目，请先新建项目。"});
    }

    void a_project_from_a_card_without_an_asset() {
        Fixture f;
        // The store is used through this pointer below, so the test stops here if there is none.
        QVERIFY(f->workflow_store());
        QVariantMap proposed;
        // Stands in for running the dialog: it notes the values the form was filled with and
        // accepts them unchanged. It captures a local by reference, so it must not be called once
        // this test has returned.
        f.commands()->exec_dialog = [&](QDialog& dialog) {
            auto* project = qobject_cast<ProjectDialog*>(&dialog);
            if (project) proposed = project->values();
            return int(QDialog::Accepted);
        };
        // The null asset_id is the case under test: a card that does not refer to any asset.
        f.commands()->_handle_board_workflow_request("create_project", {{"board_id", "b1"},
                                                                        {"board_item_id", "item-1"},
                                                                        {"asset_id", QVariant()},
                                                                        {"title", "卡片"},
                                                                        {"item_type", "material"}});
        // The default name is expected, not the card's title "卡片".
        QCOMPARE(proposed.value("project_name").toString(), QStringLiteral("新打板项目"));
        QCOMPARE(proposed.value("style_number").toString(), QString());
        const QList<WorkflowRow> projects = f->workflow_store()->projects();
        QCOMPARE(projects.size(), 1);
        const QList<QVariantMap> links = f->workflow_store()->links({}, projects.first().value("id").toString());
        // Exactly one link means that no asset link was made beside the one to the board. Its
        // target is the board "b1", not the card "item-1".
        QCOMPARE(links.size(), 1);
        QCOMPARE(links.first().value("link_type").toString(), QStringLiteral("board"));
        QCOMPARE(links.first().value("target_id").toString(), QStringLiteral("b1"));
    }

    void adding_to_the_open_board_keeps_its_edits() {
        Fixture f;
        const QString board = f.store()->create_board("托特");
        f.commands()->_open_board(board);
        f.editor()->add_card("note", QPointF(0, 0));
        // Confirms the starting point: the note is in the editor but not yet saved, otherwise the
        // test would prove nothing.
        QVERIFY(f.editor()->_dirty);
        f.commands()->_add_assets_to_board({f.assets[0]}, board);
        QStringList kinds;
        for (const QVariantMap& item : f.store()->items(board)) kinds << item.value("item_type").toString();
        // Sorted because the order of the stored items is not what is tested here.
        kinds.sort();
        QCOMPARE(kinds, (QStringList{"asset_image", "note"}));
        // The editor has to show the new asset too. If it kept the note alone, its cards and the
        // stored items would disagree.
        QCOMPARE(f.editor()->cards().size(), 2);
    }

    void adding_to_the_open_board_refused_when_it_cannot_be_saved() {
        Fixture f;
        const QString board = f.store()->create_board("托特");
        f.commands()->_open_board(board);
        f.editor()->add_card("note", QPointF(0, 0));
        f.refuse_writes();
        f.commands()->_add_assets_to_board({f.assets[0]}, board);
        QCOMPARE(f->boxes.size(), 1);
        QVERIFY(f->boxes.first().startsWith("加入灵感板失败|"));
        // Neither the note nor the asset was written, so the refused addition leaves nothing half
        // done.
        QVERIFY(f.store()->items(board).isEmpty());
        QCOMPARE(f.editor()->cards().size(), 1);
    }

    void asset_menu_lists_eight_boards() {
        Fixture f;
        // One more than the submenu lists, so that the limit takes effect.
        for (int i = 0; i < 9; ++i) f.store()->create_board(QStringLiteral("板%1").arg(i));
        std::unique_ptr<QMenu> menu(f->_build_asset_context_menu({f.assets[0]}));
        QMenu* boards = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == "添加到灵感板") boards = action->menu();
        QVERIFY(boards);
        QStringList entries;
        for (QAction* action : boards->actions()) entries << (action->isSeparator() ? "-" : action->text());
        // Eight boards, a separator and the entry for a new board make ten; mid(8) below picks out
        // the last two.
        QCOMPARE(entries.size(), 10);
        QCOMPARE(entries.mid(8), (QStringList{"-", "新建灵感板…"}));

        // With a store that cannot be written, the submenu must be missing altogether, not just
        // empty.
        f.store()->set_writable(false);
        menu.reset(f->_build_asset_context_menu({f.assets[0]}));
        for (QAction* action : menu->actions()) QVERIFY(action->text() != "添加到灵感板");
    }

    void returning_saves_a_name_being_typed() {
        Fixture f;
        const QString board = f.store()->create_board("托特");
        f.store()->add_items(board, {f.note(0)});
        f.commands()->_open_board(board);
        BoardCardItem* card = f.editor()->cards().first();
        // Builds the property form for the card directly, without going through a selection in the
        // scene.
        f.editor()->_rebuild_properties({card});
        QLineEdit* title = nullptr;
        // The field has no handle of its own here, so it is found by the text of the label in its
        // row. A row may lack a label, hence the null checks.
        for (int row = 0; row < f.editor()->property_form->rowCount(); ++row) {
            QLayoutItem* label = f.editor()->property_form->itemAt(row, QFormLayout::LabelRole);
            auto* text = label ? qobject_cast<QLabel*>(label->widget()) : nullptr;
            if (text && text->text() == "标题")
                title =
                    qobject_cast<QLineEdit*>(f.editor()->property_form->itemAt(row, QFormLayout::FieldRole)->widget());
        }
        QVERIFY(title);
        // The note's title is "n"; selecting it makes the typed text replace it, where otherwise
        // the two would be joined.
        title->selectAll();
        // No Return is pressed and the focus is not moved, so the edit is still unfinished when
        // the signal below is sent.
        QTest::keyClicks(title, "Leather");
        // "返回全部灵感板" while the name still waits for its editing to finish.
        emit f.editor()->return_to_library();
        QCOMPARE(f.store()->items(board).first().value("title").toString(), QStringLiteral("Leather"));
        QVERIFY(!f.commands()->active_board_id);
        QCOMPARE(f.window->current_nav, nav_key::BOARDS_ALL);
    }

    void tree_menu_of_the_board_view() {
        Fixture f;
        f->_show_board_context_menu(f->_find_navigation_item(nav_key::BOARDS_ALL), QPoint(5, 5));
        QCOMPARE(f->menu_entries, QStringList{"新建灵感板"});
        // The hook clears the list only when a menu is run. Without this line the entry from the
        // first menu would remain if the trash view runs none.
        f->menu_entries.clear();
        f->_show_board_context_menu(f->_find_navigation_item(nav_key::BOARDS_TRASH), QPoint(5, 5));
        QVERIFY(f->menu_entries.isEmpty());
    }
};

// Supplies main() with a QApplication, which the windows need. The include below brings in the
// meta-object code for the Q_OBJECT class defined in this source file.
QTEST_MAIN(TestAppBoards)
#include "tst_app_boards.moc"
