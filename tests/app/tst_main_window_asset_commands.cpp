/*
 * Drives the window's commands on assets, folders and file categories, and checks both what the
 * user is told and what the stores hold afterwards. CommandWindow overrides the window's modal
 * hooks, so that boxes, text prompts, file choosers, menus and the viewer are recorded and
 * answered at once instead of waiting for a user. Fixture seeds a library on disk, opens such a
 * window on it and offers shortcuts for choosing a view and a selection. A test sets the answers
 * first, then runs the command, then reads the status bar, the recorded boxes and the
 * repositories.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTest>

#include "app/main_window.h"
#include "core/logging.h"
#include "file_library/file_library.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "test_parts.h"
#include "test_support.h"
#include "views/asset_grid.h"
#include "views/image_preview_dialog.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"

using namespace qimu;

namespace {

// A copy of what a message box showed. The box itself is only lent to the hook by reference, so
// texts are taken while it exists.
struct SeenBox {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QString default_button, danger_button;
};

// The window with its modal parts answered by the test.
class CommandWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;

    std::function<QAbstractButton*(QMessageBox&)> answer;  // no answer: the box is closed
    QList<SeenBox> boxes;
    // No value means the prompt was cancelled. That differs from an empty or blank text, which is
    // an answer the command has to judge.
    std::optional<QString> text_answer;
    QStringList text_titles;
    QStringList files_answer;
    QStringList menu_entries;
    QList<QAction*> menu_actions;
    bool menu_shown = false;
    QString chosen_entry;  // triggered when the menu opens
    // Stays 0 when no viewer is run. Tests set it back to 0 between calls to tell a new opening
    // from the last one.
    qint64 preview_current = 0;

    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        SeenBox seen{box.windowTitle(), box.text(), box.icon(), {}, {}, {}};
        for (QAbstractButton* button : box.buttons()) {
            seen.buttons << button->text();
            // The destructive button is found by object name because its caption changes with the
            // count, as in "彻底删除" and "彻底删除 3 项".
            if (button->objectName() == QStringLiteral("dangerButton")) seen.danger_button = button->text();
        }
        if (box.defaultButton()) seen.default_button = box.defaultButton()->text();
        // A box with a single button may have no explicit default; that button is then recorded as
        // the default.
        if (!box.defaultButton() && box.buttons().size() == 1) seen.default_button = box.buttons().first()->text();
        boxes << seen;
        // Recorded first, answered second, so a box counts even if it is dismissed. Null tells the
        // command that no button was chosen.
        return answer ? answer(box) : nullptr;
    }
    std::optional<QString> _ask_command_text(const QString& title, const QString&, const QString&) override {
        // The title is noted even when the prompt is cancelled, so the list's length counts how
        // often the user was asked.
        text_titles << title;
        return text_answer;
    }
    QStringList _ask_open_file_names(const QString&, const QString&, const QString&) override { return files_answer; }
    void _exec_command_menu(QMenu& menu, const QPoint&) override {
        menu_shown = true;
        // Cleared at each opening, so the entries belong to the latest menu. menu_shown is only
        // ever set here, and a test that needs it false again must reset it.
        menu_entries.clear();
        for (QAction* action : menu.actions()) {
            menu_entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
            // Triggered while the menu is still open, so the chosen command runs to its end, boxes
            // included, before the hook returns.
            if (!chosen_entry.isEmpty() && action->text() == chosen_entry) action->trigger();
        }
    }
    void _exec_preview_dialog(ImagePreviewDialog& dialog) override {
        preview_current = dialog.current_record().value(QStringLiteral("id")).toLongLong();
    }
};

// button() gives null if the box has no Yes button, which the window sees as a closed box.
QAbstractButton* press_yes(QMessageBox& box) { return box.button(QMessageBox::Yes); }

// Null when the box has no destructive button, which again counts as closing it.
QAbstractButton* press_danger(QMessageBox& box) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->objectName() == QStringLiteral("dangerButton")) return button;
    }
    return nullptr;
}

// Members are destroyed in reverse order, so the window goes before the temporary folder its files
// lie in. The dot reaches the fixture's own helpers, the arrow the window.
struct Fixture {
    test::TempDataRoot root;
    std::unique_ptr<CommandWindow> window;
    QList<qint64> assets;

    // The window on `data_root`, by default the test's own.
    explicit Fixture(int asset_count = 3, const QString& data_root = {}) {
        const QDir data(data_root.isEmpty() ? root.path() : data_root);
        {
            // The seeding repository lives in its own block and is closed before the window opens
            // the same database.
            LibraryRepository seed(data.filePath("orvane.db"), data.filePath("images"), data.filePath("thumbs"));
            QDir().mkpath(data.filePath("images"));
            for (int i = 0; i < asset_count; ++i) {
                const QString path = data.filePath(QStringLiteral("images/bag%1.png").arg(i));
                QImage image(8, 8, QImage::Format_RGB32);
                // Hues 40 degrees apart give different pictures: 0, 40 and 80 for the default
                // three assets.
                image.fill(QColor::fromHsv(i * 40, 200, 200));
                image.save(path);
                // Ids are kept in order of insertion. The grid may show another order, so tests on
                // order compare with visible_ids() instead.
                assets << seed.insert_imported_asset(path, QStringLiteral("bag%1").arg(i), QStringLiteral("h%1").arg(i),
                                                     QStringLiteral("bag%1.png").arg(i));
            }
            seed.close();
        }
        QimuWindowOptions options;
        options.data_root = data.path();
        window = std::make_unique<CommandWindow>(QString(), nullptr, options);
        show(QStringLiteral("all"));
    }

    CommandWindow* operator->() { return window.get(); }

    // What the filtering side of the window does for a view: the shown records and the grid.
    void show(const QString& key) {
        // Set before the refresh, so that the window reloads with the new view already current.
        window->current_nav = key;
        window->refresh_library();
        window->visible_records.clear();
        // records also holds trashed assets, so the view's own rule decides what is shown. Walking
        // the list in order keeps its sorting.
        for (const AssetRecord& record : std::as_const(window->records)) {
            if (LibraryRepository::_matches_navigation(record, key)) window->visible_records << record;
        }
        window->grid->set_records(window->visible_records);
    }
    void select(const QList<qint64>& ids) { window->grid->set_selected_ids(ids); }
    QString status() const { return window->statusBar()->currentMessage(); }
    QList<qint64> trashed() const { return window->library()->trashed_ids(); }
    QList<qint64> visible_ids() const {
        QList<qint64> ids;
        for (const AssetRecord& record : std::as_const(window->visible_records))
            ids << record.value(QStringLiteral("id")).toLongLong();
        return ids;
    }
};

}  // namespace

class TestAssetCommands : public QObject {
    Q_OBJECT
private slots:
    void trash_key_refusals_data();
    void trash_key_refusals();
    void trash_asks_then_moves();
    void restore_and_delete_forever();
    void permanent_delete_box_data();
    void permanent_delete_box();
    void failed_permanent_delete_keeps_everything();
    void permanent_delete_leaves_pictures_outside_the_library();
    void context_menu_entries_data();
    void context_menu_entries();
    void select_all_and_clear();
    void viewer_scope();

    void create_folder();
    void create_folder_during_capture();
    void rename_folder();
    void delete_folder_data();
    void delete_folder();
    void move_folder_from_drop();
    void assign_assets_from_drop();

    void file_category_commands();
    void delete_file_category();
    void file_library_menu();
    void managed_files_and_import();
    void read_only_file_library_refuses();
};

void TestAssetCommands::trash_key_refusals_data() {
    QTest::addColumn<QString>("view");
    QTest::addColumn<bool>("select");
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing selected") << "all" << false << false << "请先选择素材";
    QTest::newRow("in the trash") << "trash" << true << false << "所选素材已在回收站中";
    QTest::newRow("read-only") << "all" << true << true << "当前为只读状态，不允许执行此项修改。";
}

void TestAssetCommands::trash_key_refusals() {
    QFETCH(QString, view);
    QFETCH(bool, select);
    QFETCH(bool, read_only);
    QFETCH(QString, message);
    Fixture f;
    // The asset is trashed through the repository and the view rebuilt after it; otherwise there
    // would be nothing visible to select.
    if (view == QStringLiteral("trash")) {
        f->library()->move_to_trash({f.assets[0]});
        f.show(view);
    }
    if (select) f.select({f.visible_ids().first()});
    // Only the repository is locked. The refusal has to come from there, as the window's own
    // read_only field is left as it was.
    if (read_only) f->library()->set_writable(false);
    // Taken after the setup, because the trash row starts with one asset already there; the check
    // is for no change, not for an empty trash.
    const QList<qint64> before = f.trashed();
    // With Yes ready, a question asked by mistake would be accepted and move assets, so the checks
    // below would fail.
    f.window->answer = press_yes;
    f->_trash_selected_assets_from_shortcut();
    QCOMPARE(f.status(), message);
    QVERIFY(f->boxes.isEmpty());
    QCOMPARE(f.trashed(), before);
}

void TestAssetCommands::trash_asks_then_moves() {
    Fixture f;
    f.select({f.assets[2], f.assets[0]});
    f->_trash_selected_assets_from_shortcut();  // closed box: nothing moves
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("移入回收站"));
    QCOMPARE(f->boxes[0].text,
             QStringLiteral("确定将选中的 2 项素材移入回收站吗？\n\n原图、缩略图、资料和文件夹关系都会保留，可在回收站中恢复。"));
    QVERIFY(f.trashed().isEmpty());

    f.window->answer = press_yes;
    // The first id is passed twice. The message must say 2, so duplicates are dropped before
    // counting.
    f->_confirm_move_assets_to_trash({f.assets[2], f.assets[0], f.assets[2]});
    QCOMPARE(f.status(), QStringLiteral("已将 2 项素材移入回收站"));
    QList<qint64> trashed = f.trashed();
    // Sorted because the order in which trashed ids come back is not part of the check.
    std::sort(trashed.begin(), trashed.end());
    QCOMPARE(trashed, (QList<qint64>{f.assets[0], f.assets[2]}));
}

void TestAssetCommands::restore_and_delete_forever() {
    Fixture f;
    // All three are trashed. One is restored, two are deleted for good, and one record is left at
    // the end.
    f->library()->move_to_trash(f.assets);
    f.show(QStringLiteral("trash"));
    f.select({f.assets[1]});
    f->_restore_selection();
    QCOMPARE(f.status(), QStringLiteral("已恢复 1 项"));
    QVERIFY(!f.trashed().contains(f.assets[1]));

    // The view is built again after the restore, since the fixture's list of visible records does
    // not follow the library by itself.
    f.show(QStringLiteral("trash"));
    f.select({f.assets[0], f.assets[2]});
    f->_delete_selection_forever();  // the confirmation closed with Esc
    QCOMPARE(f.trashed().size(), 2);
    f.window->answer = press_danger;
    f->_delete_selection_forever();
    QCOMPARE(f.status(), QStringLiteral("已彻底删除 2 项"));
    QVERIFY(f.trashed().isEmpty());
    QCOMPARE(f->records.size(), 1);
    // The picture seeded for the first asset must be gone from disk, not just its row.
    QVERIFY(!QFile::exists(f.root.file("images/bag0.png")));

    // Outside the trash view neither command acts.
    f.show(QStringLiteral("all"));
    f.select({f.assets[1]});
    // The answer is still press_danger, so if a box did open here it would be accepted and the
    // last record lost.
    f->_delete_selection_forever();
    f->_restore_selection();
    QCOMPARE(f->records.size(), 1);
}

void TestAssetCommands::permanent_delete_box_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("button");
    QTest::newRow("one") << 1 << "确定要永久删除这项素材吗？\n此操作无法撤销，原图和缩略图也将被删除。" << "彻底删除";
    QTest::newRow("three") << 3 << "确定要永久删除所选的 3 项素材吗？\n此操作无法撤销，相关原图和缩略图也将被删除。"
                           << "彻底删除 3 项";
}

void TestAssetCommands::permanent_delete_box() {
    QFETCH(int, count);
    QFETCH(QString, text);
    QFETCH(QString, button);
    // No assets are needed: the box is built from the count alone.
    Fixture f(0);
    QVERIFY(!f->_confirm_permanent_delete(count));
    // Three ways out are tried in turn: closed box, cancel button and destructive button. Only the
    // last may return true.
    f.window->answer = [](QMessageBox& box) { return box.buttons().first(); };  // 取消
    QVERIFY(!f->_confirm_permanent_delete(count));
    f.window->answer = press_danger;
    QVERIFY(f->_confirm_permanent_delete(count));
    // The first of three recorded boxes, taken after the last call so that the reference is not
    // invalidated by the list growing.
    const SeenBox& seen = f->boxes.first();
    QCOMPARE(seen.title, QStringLiteral("彻底删除素材"));
    QCOMPARE(seen.icon, QMessageBox::Warning);
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.danger_button, button);
    QCOMPARE(seen.default_button, QStringLiteral("取消"));
}

void TestAssetCommands::failed_permanent_delete_keeps_everything() {
    Fixture f;
    f->library()->move_to_trash({f.assets[0], f.assets[1]});
    f.show(QStringLiteral("trash"));
    f.select({f.assets[0], f.assets[1]});
    f.window->answer = press_danger;
    // Throws at the commit step, late in the deletion, so the repository has to undo what it did
    // before that point.
    LibraryRepository::set_fault_hook([](const QString& step) {
        if (step == QStringLiteral("delete:commit")) throw LibraryError(QStringLiteral("磁盘已满"));
    });
    f->_delete_selection_forever();
    // The hook is static and outlives the fixture. It is cleared before the first check, because a
    // failing check returns at once and would leave the fault active for later tests.
    LibraryRepository::set_fault_hook({});
    // One box for the confirmation and a second for the failure.
    QCOMPARE(f->boxes.size(), 2);
    QCOMPARE(f->boxes[1].title, QStringLiteral("彻底删除失败"));
    QVERIFY(f->boxes[1].text.startsWith(QStringLiteral("未删除任何素材。\n磁盘已满\n\n日志：")));
    QCOMPARE(f.trashed().size(), 2);
    QVERIFY(QFile::exists(f.root.file("images/bag0.png")));
    // The selection survives too, so the same command can be run again on the same assets.
    QCOMPARE(f->grid->selected_ids().size(), 2);
}

// A library restored elsewhere, its data folder reached through a link, whose row still names a
// picture of the original library: deleting the asset for good leaves that picture alone.
void TestAssetCommands::permanent_delete_leaves_pictures_outside_the_library() {
    // Declared before the fixture, so the folder is removed only after the window using it through
    // the link is gone.
    QTemporaryDir scratch;
    const QString restored = scratch.filePath("restored");
    QVERIFY(QDir().mkpath(restored) && QFile::link(restored, scratch.filePath("linked")));
    const QString original = test::write_file(scratch.filePath("original/images/bag0.png"), "the original picture");
    Fixture f(1, scratch.filePath("linked"));
    // This row names a picture outside the data folder, yet its file name equals that of the
    // library's own picture. Only the full path, not the name, tells the two apart.
    const qint64 stale = f->library()->insert_imported_asset(original, "bag0", "h-original", "bag0.png");
    // Read now, because the row that holds this path is gone after the deletion.
    const QString own = f->library()->get(f.assets[0])->value("image_path").toString();
    const QList<qint64> both{f.assets[0], stale};
    // Sends the log to a file of this test, so the warnings counted at the end come from the steps
    // below.
    reset_logging();
    const QString log = configure_logging(scratch.filePath("logs"));

    f.show(QStringLiteral("all"));
    f.select(both);
    f.window->answer = press_yes;
    // The menu entry runs during the menu call and opens the confirmation, which press_yes
    // answers; one call covers the whole path.
    f.window->chosen_entry = QStringLiteral("移入回收站");
    f->_show_asset_context_menu(both, stale, QPoint(10, 10));
    QCOMPARE(f.trashed().size(), 2);
    f.show(QStringLiteral("trash"));
    f.select(both);
    f.window->answer = press_danger;
    // The caption includes the count, so it matches only if the menu sees both assets as selected.
    f.window->chosen_entry = QStringLiteral("彻底删除所选 2 项");
    f->_show_asset_context_menu(both, stale, QPoint(10, 10));
    QCOMPARE(f.status(), QStringLiteral("已彻底删除 2 项"));
    QVERIFY(f->library()->all_records().isEmpty());
    QVERIFY(!QFileInfo::exists(own));
    QCOMPARE(test::read_file(original), QByteArray("the original picture"));
    reset_logging();
    // Narrowed twice: first to warning lines, then to those naming the original picture. Exactly
    // one means the untouched file is reported once.
    const QStringList warnings = QString::fromUtf8(test::read_file(log)).split('\n').filter(" WARNING ");
    QCOMPARE(warnings.filter(original + " in place").size(), 1);
}

void TestAssetCommands::context_menu_entries_data() {
    QTest::addColumn<QString>("view");
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<QStringList>("entries");
    // The similarity search is offered for a single asset. With two, batch editing takes its place
    // and the copy entry shows the number.
    QTest::newRow("one asset") << "all" << 1 << false
                               << QStringList{"移入回收站", "添加到灵感板", "设计工作流", "查找相似素材", "导出图片",
                                              "导出资料（JSON）", "复制图片"};
    QTest::newRow("two assets") << "all" << 2 << false
                                << QStringList{"移入回收站", "添加到灵感板", "设计工作流", "批量修改元数据…",
                                               "导出图片", "导出资料（JSON）", "复制图片（2 张）"};
    // Only the library is read-only: the boards and the workflow still take the assets.
    QTest::newRow("read-only") << "all" << 2 << true
                               << QStringList{"添加到灵感板", "设计工作流", "导出图片", "导出资料（JSON）",
                                              "复制图片（2 张）"};
    QTest::newRow("trash, one") << "trash" << 1 << false << QStringList{"恢复", "彻底删除"};
    QTest::newRow("trash, three") << "trash" << 3 << false << QStringList{"恢复所选 3 项", "彻底删除所选 3 项"};
    // An empty list stands for no menu at all, since neither trash command may run on a locked
    // library.
    QTest::newRow("trash, read-only") << "trash" << 3 << true << QStringList{};
}

void TestAssetCommands::context_menu_entries() {
    QFETCH(QString, view);
    QFETCH(int, selected);
    QFETCH(bool, read_only);
    QFETCH(QStringList, entries);
    Fixture f;
    if (view == QStringLiteral("trash")) f->library()->move_to_trash(f.assets);
    f.show(view);
    const QList<qint64> ids = f.visible_ids().mid(0, selected);
    f.select(ids);
    if (read_only) f->library()->set_writable(false);
    // An id that does not exist is added to the request. With two assets selected, the copy entry
    // still has to say 2 and not 3, so unknown ids are dropped.
    f->_show_asset_context_menu(ids + QList<qint64>{987654}, ids.first(), QPoint(10, 10));
    QCOMPARE(f->menu_shown, !entries.isEmpty());
    QCOMPARE(f->menu_entries, entries);
    if (view == QStringLiteral("trash") && !read_only) {
        // The builder hands over ownership of the menu. Action 1 is the permanent delete in both
        // writable trash rows, and it must carry the danger mark.
        std::unique_ptr<QMenu> menu(f->_build_asset_context_menu(ids));
        QVERIFY(menu->actions().at(1)->property("danger").toBool());
    }
}

void TestAssetCommands::select_all_and_clear() {
    Fixture f;
    QList<qint64> announced;
    // Captures the last announced selection, so the test sees that listeners are told and not only
    // that the grid changed.
    connect(f->grid, &AssetGrid::selection_changed, this, [&](const QList<qint64>& ids) { announced = ids; });
    f->_select_all_visible_assets();
    QCOMPARE(f->_selected_asset_ids_in_visible_order(), f.visible_ids());
    QCOMPARE(announced, f.visible_ids());
    f->_clear_asset_selection();
    QVERIFY(f->grid->selected_ids().isEmpty());
    QVERIFY(announced.isEmpty());

    // The AI pages own these keys while they are shown.
    f->content_stack->setCurrentWidget(f->ai_analysis_center);
    f->_select_all_visible_assets();
    QVERIFY(f->grid->selected_ids().isEmpty());
    // Selected directly on the grid, past the command that refuses here, so the trash shortcut has
    // an asset it could move if it did not check the page.
    f.select({f.assets[0]});
    f.window->answer = press_yes;
    f->_trash_selected_assets_from_shortcut();
    QVERIFY(f.trashed().isEmpty());
    QVERIFY(f->boxes.isEmpty());
}

void TestAssetCommands::viewer_scope() {
    Fixture f;
    // Trashed behind the window's back; the view is then rebuilt, so this asset is loaded in
    // records but missing from visible_records.
    f->library()->move_to_trash({f.assets[1]});
    f.show(QStringLiteral("all"));
    f->_open_preview(f.assets[0]);
    QCOMPARE(f->preview_current, f.assets[0]);
    // A trashed asset is not visible here, but it is loaded: the viewer still opens on it.
    f->preview_current = 0;
    f->_open_preview(f.assets[1]);
    QCOMPARE(f->preview_current, f.assets[1]);
    f->preview_current = 0;
    // An unknown id opens no viewer, so the value stays at 0.
    f->_open_preview(424242);
    QCOMPARE(f->preview_current, 0);
}

void TestAssetCommands::create_folder() {
    Fixture f(0);
    f->_create_folder();  // cancelled
    QVERIFY(f->library()->folders().isEmpty() ||
            std::none_of(f->library()->folders().cbegin(), f->library()->folders().cend(),
                         [](const QVariantMap& row) { return !row.value("is_system").toBool(); }));
    // The spaces around the name are there to be trimmed; the status line below shows "Totes"
    // without them.
    f.window->text_answer = QStringLiteral("  Totes  ");
    f->_create_folder();
    QCOMPARE(f->text_titles, (QStringList{"新建文件夹", "新建文件夹"}));
    QCOMPARE(f.status(), QStringLiteral("已创建文件夹：Totes"));
    // "folder:" has seven characters, so mid(7) leaves the number: "folder:12" gives 12. Building
    // the key again from it on the next line proves the rest was a plain id.
    const qint64 id = f->current_nav.mid(7).toLongLong();
    QCOMPARE(f->current_nav, QStringLiteral("folder:%1").arg(id));
    QCOMPARE(f->ui_preferences()->get(QStringLiteral("last_navigation")), f->current_nav);
    QCOMPARE(f->nav_tree->currentItem(), f->_folder_items.value(id));

    f.window->text_answer = QStringLiteral("Mini");
    // Passing an id puts the new folder below it, and the prompt's title changes accordingly.
    f->_create_folder(id);
    QCOMPARE(f->text_titles.last(), QStringLiteral("新建子文件夹"));
    QVERIFY(f->_folder_items.value(id)->childCount() == 1);

    // Same name in another letter case: refused with the store's own words.
    f.window->text_answer = QStringLiteral("TOTES");
    // Counted just before the refused call, so the check does not depend on how many system
    // folders the library has.
    const int folder_count = f->library()->folders().size();
    f->_create_folder();
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("栖木"));
    QCOMPARE(f->boxes[0].icon, QMessageBox::Information);
    QVERIFY(!f->boxes[0].text.isEmpty());
    QCOMPARE(f->library()->folders().size(), folder_count);
}

void TestAssetCommands::create_folder_during_capture() {
    Fixture f(0);
    // With a capture draft in progress, a new folder becomes the target of the capture and the
    // current view stays where it was.
    f->capture_draft = QVariantMap{{"state", "ready"}};
    f.window->text_answer = QStringLiteral("Inbox");
    f->_create_folder();
    QCOMPARE(f->current_nav, QStringLiteral("all"));
    QVERIFY(f->capture_target_folder_id.has_value());
    QCOMPARE(f->library()->folder(*f->capture_target_folder_id)->value("name").toString(), QStringLiteral("Inbox"));
}

void TestAssetCommands::rename_folder() {
    Fixture f(0);
    const qint64 a = f->library()->create_folder("A");
    f->library()->create_folder("B");
    f->refresh_library();
    f->_rename_folder(a);  // cancelled
    QCOMPARE(f->library()->folder(a)->value("name").toString(), QStringLiteral("A"));
    // Trimmed to "b", this clashes with the folder "B" because case is ignored, so the rename ends
    // in a box.
    f.window->text_answer = QStringLiteral(" b ");
    f->_rename_folder(a);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("栖木"));
    f.window->text_answer = QStringLiteral(" Clutch ");
    f->_rename_folder(a);
    QCOMPARE(f->library()->folder(a)->value("name").toString(), QStringLiteral("Clutch"));
    QCOMPARE(f.status(), QStringLiteral("文件夹已重命名为：Clutch"));
    QCOMPARE(f->_folder_items.value(a)->text(0), QStringLiteral("Clutch"));
    f->_rename_folder(99999);  // no such folder: nothing asked
    // Three prompts in total: the cancelled one, " b " and " Clutch ". The unknown folder adds
    // none.
    QCOMPARE(f->text_titles.size(), 3);
}

void TestAssetCommands::delete_folder_data() {
    QTest::addColumn<bool>("filled");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << false
                           << "确定删除文件夹“Top”及其子文件夹吗？\n\n只会删除分类关系；原始图片不会删除，无其他归属的素材将进入“未分类”。";
    QTest::newRow("with content")
        << true
        << "确定删除文件夹“Top”及其子文件夹吗？\n其中包含 1 个子文件夹、2 项素材。\n\n只会删除分类关系；原始图片不会删除，无其他归属的素材将进入“未分类”。";
}

void TestAssetCommands::delete_folder() {
    QFETCH(bool, filled);
    QFETCH(QString, text);
    Fixture f;
    const qint64 top = f->library()->create_folder("Top");
    if (filled) {
        const qint64 child = f->library()->create_folder("Child", top);
        f->library()->assign_assets_to_folder({f.assets[0]}, top);
        // The first asset is in both folders. The box must count 2 assets and not 3 memberships,
        // beside 1 subfolder.
        f->library()->assign_assets_to_folder({f.assets[0], f.assets[1]}, child);
        // The current view lies inside the part to be deleted, on the child in this case and on
        // the folder itself in the other. Both must fall back to "uncategorized".
        f->current_nav = QStringLiteral("folder:%1").arg(child);
    } else {
        f->current_nav = QStringLiteral("folder:%1").arg(top);
    }
    f->refresh_library();
    f->_delete_folder(top);  // closed: nothing happens
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("删除文件夹"));
    QCOMPARE(f->boxes[0].text, text);
    QVERIFY(f->library()->folder(top).has_value());

    f.window->answer = press_yes;
    f->_delete_folder(top);
    QVERIFY(!f->library()->folder(top).has_value());
    QCOMPARE(f->current_nav, QStringLiteral("uncategorized"));
    QCOMPARE(f->ui_preferences()->get(QStringLiteral("last_navigation")), QStringLiteral("uncategorized"));
    QCOMPARE(f.status(), QStringLiteral("文件夹已删除；原始图片保持不变"));
    // All three assets remain, since deleting a folder only removes the relations.
    QCOMPARE(f->records.size(), 3);
}

void TestAssetCommands::move_folder_from_drop() {
    Fixture f(0);
    const qint64 a = f->library()->create_folder("A");
    const qint64 b = f->library()->create_folder("B");
    const qint64 child = f->library()->create_folder("Child", a);
    f->refresh_library();

    // The tree's signal is emitted directly, which stands for a drop without simulating the mouse.
    // A folder below its own child would form a cycle, so the move is refused and its parent stays
    // empty.
    f->nav_tree->folder_move_requested(a, child, 0);  // into its own child
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法移动文件夹"));
    QVERIFY(!f->library()->folder(a)->value("parent_id").isValid() || f->library()->folder(a)->value("parent_id").isNull());
    QVERIFY(f->_folder_items.value(a)->parent() != f->_folder_items.value(child));

    // No target means the top level, and an index far beyond the number of siblings means the end.
    f->nav_tree->folder_move_requested(a, std::nullopt, 1000000);  // empty space: last
    QCOMPARE(f.status(), QStringLiteral("文件夹顺序和层级已保存"));
    QTreeWidgetItem* section = f->_folder_items.value(a)->parent();
    // The position is compared with that of the other folder, not with a fixed index, because the
    // section may hold other rows.
    QCOMPARE(section->indexOfChild(f->_folder_items.value(a)), section->indexOfChild(f->_folder_items.value(b)) + 1);
    QCOMPARE(f->nav_tree->currentItem(), f->_folder_items.value(a));
}

void TestAssetCommands::assign_assets_from_drop() {
    Fixture f;
    const qint64 folder = f->library()->create_folder("Totes");
    // One of the three is already a member. Dropping all three must report 3 assets but only 2 new
    // relations.
    f->library()->assign_assets_to_folder({f.assets[1]}, folder);
    f->refresh_library();
    f->nav_tree->assets_drop_requested(f.assets, folder);
    QCOMPARE(f.status(), QStringLiteral("已将 3 项素材加入文件夹（新增 2 条归属）"));
    QCOMPARE(f->library()->folder_asset_ids(folder).size(), 3);

    // No folder has this id, so the drop ends in a box and not in a status message.
    f->nav_tree->assets_drop_requested(f.assets, 55555);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法归类素材"));

    f->library()->set_writable(false);
    f->nav_tree->assets_drop_requested(f.assets, folder);
    QCOMPARE(f.status(), QStringLiteral("当前为只读状态，不允许执行此项修改。"));
}

void TestAssetCommands::file_category_commands() {
    Fixture f(0);
    // A startup error would make the file library refuse changes, and the checks below would then
    // fail for an unrelated reason.
    QVERIFY2(f->file_library_startup_error.isEmpty(), qPrintable(f->file_library_startup_error));
    // Blank text is an answer and not a cancel, so the command goes on and the name is rejected in
    // a box.
    f.window->text_answer = QStringLiteral("  ");
    f->_create_file_category();
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("无法新建分类"));
    QCOMPARE(f->boxes[0].text, QStringLiteral("分类名称不能为空。"));

    f.window->text_answer = QStringLiteral("Invoices");
    f->_create_file_category();
    QCOMPARE(f->file_library()->categories().size(), 1);
    const QString id = f->file_library()->categories().first().value("id").toString();
    QCOMPARE(f->nav_tree->currentItem(), f->_file_category_items.value(id));

    f.window->text_answer = QStringLiteral("Sub");
    f->_create_file_category(QStringLiteral("missing"));
    QCOMPARE(f->boxes.last().text, QStringLiteral("父分类不存在。"));

    f.window->text_answer = QStringLiteral("Bills");
    f->_rename_file_category(id);
    QCOMPARE(f->file_library()->categories().first().value("name").toString(), QStringLiteral("Bills"));
    QCOMPARE(f->_file_category_items.value(id)->text(0), QStringLiteral("Bills"));

    const QString second = f->file_library()->create_category("Second");
    // The category was created in the store directly, so the tree has to be filled again before it
    // has a row to move.
    f->_populate_navigation();
    f->nav_tree->file_category_move_requested(second, std::optional<QString>(id), 0);
    QCOMPARE(f.status(), QStringLiteral("文件分类顺序和层级已保存"));
    QCOMPARE(f->_file_category_items.value(second)->parent(), f->_file_category_items.value(id));
    // After the move above, the second category lies below the first. Moving the first into it
    // would form a cycle and is refused.
    f->nav_tree->file_category_move_requested(id, std::optional<QString>(second), 0);  // below itself
    QCOMPARE(f->boxes.last().title, QStringLiteral("无法移动分类"));
}

void TestAssetCommands::delete_file_category() {
    Fixture f(0);
    const QString empty = f->file_library()->create_category("Empty");
    const QString full = f->file_library()->create_category("Full");
    const QString source = test::write_file(f.root.file("outside/sheet.pdf"), "pdf");
    f->file_library()->import_files({source}, full);
    f->_populate_navigation();

    f->_delete_file_category(empty);  // no question for an empty category
    QVERIFY(f->boxes.isEmpty());
    QCOMPARE(f->file_library()->categories().size(), 1);

    // The view stands on the category being deleted, so that the fallback to the uncategorized
    // files can be checked.
    f->current_nav = QStringLiteral("files:category:") + full;
    f->_delete_file_category(full);  // asked, closed
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("删除文件分类"));
    QCOMPARE(f->boxes[0].text,
             QStringLiteral("此分类包含 1 个文件和 0 个子分类。\n删除分类后，文件会保留并移到“未分类”；子分类也会删除。是否继续？"));
    // The expected caption is taken from a throwaway box with a No button, so the check follows
    // Qt's own wording in the current language.
    QCOMPARE(f->boxes[0].default_button, QMessageBox(QMessageBox::Question, "", "", QMessageBox::No).buttons().first()->text());
    QCOMPARE(f->file_library()->categories().size(), 1);

    f.window->answer = press_yes;
    f->_delete_file_category(full);
    QVERIFY(f->file_library()->categories().isEmpty());
    QCOMPARE(f->current_nav, QStringLiteral("files:uncategorized"));
    // The one imported file has lost its category but is still counted.
    QCOMPARE(f->file_library()->counts().uncategorized, 1);
}

void TestAssetCommands::file_library_menu() {
    Fixture f(0);
    const QString parent = f->file_library()->create_category("Parent");
    const QString leaf = f->file_library()->create_category("Leaf", parent);
    f->_populate_navigation();

    QTreeWidgetItem* leaf_item = f->_file_category_items.value(leaf);
    f->_show_file_library_context_menu(leaf_item, QPoint(1, 1));
    QCOMPARE(f->menu_entries, (QStringList{"新建子分类", "重命名分类", "删除分类", "导入文件到此分类", "-", "展开"}));
    std::unique_ptr<QMenu> menu(f->_build_file_library_context_menu(leaf_item));
    // The last action expands the row. A leaf has nothing to expand, so it is disabled.
    QVERIFY(!menu->actions().last()->isEnabled());

    QTreeWidgetItem* parent_item = f->_file_category_items.value(parent);
    // The same action reads "收起" on an open row and closes it when triggered.
    parent_item->setExpanded(true);
    menu.reset(f->_build_file_library_context_menu(parent_item));
    QCOMPARE(menu->actions().last()->text(), QStringLiteral("收起"));
    menu->actions().last()->trigger();
    QVERIFY(!f->_file_category_items.value(parent)->isExpanded());

    f->_show_file_library_context_menu(f->_find_navigation_item(QStringLiteral("files:all")), QPoint(1, 1));
    QCOMPARE(f->menu_entries, (QStringList{"新建一级分类", "导入文件"}));
    // Reset by hand, because the hook never clears it. A row that is not part of the file library
    // must open no menu.
    f->menu_shown = false;
    f->_show_file_library_context_menu(f->_find_navigation_item(QStringLiteral("all")), QPoint(1, 1));
    QVERIFY(!f->menu_shown);
}

void TestAssetCommands::managed_files_and_import() {
    Fixture f(0);
    const QString category = f->file_library()->create_category("Docs");
    const QString a = test::write_file(f.root.file("outside/a.txt"), "a");
    const QString b = test::write_file(f.root.file("outside/b.txt"), "b");
    f->_populate_navigation();

    f.window->files_answer = {a};
    f->_choose_import_into_file_category(category);
    QCOMPARE(f.status(), QStringLiteral("已导入 1 个文件；原文件保持不变"));
    QVERIFY(QFile::exists(a));
    QCOMPARE(f->file_library()->counts().categories.value(category), 1);

    // One file exists and one does not. The good one must still be imported, without a category as
    // no target is given, while the box reports the other.
    f->nav_tree->external_file_library_drop_requested({b, f.root.file("outside/missing.txt")}, std::nullopt);
    QCOMPARE(f->boxes.size(), 1);
    QCOMPARE(f->boxes[0].title, QStringLiteral("部分文件导入失败"));
    QCOMPARE(f->file_library()->counts().uncategorized, 1);

    QStringList ids;
    for (const QVariantMap& row : f->file_library()->files()) ids << row.value("id").toString();
    f->nav_tree->managed_files_drop_requested(ids, category);
    // Both files count as moved although the first was already in this category; the category then
    // holds 2.
    QCOMPARE(f.status(), QStringLiteral("已移动 2 个文件"));
    QCOMPARE(f->file_library()->counts().categories.value(category), 2);
    f->nav_tree->managed_files_drop_requested(ids, QStringLiteral("nowhere"));
    QCOMPARE(f->boxes.last().title, QStringLiteral("无法移动文件"));
    QCOMPARE(f->boxes.last().text, QStringLiteral("目标分类不存在。"));
}

void TestAssetCommands::read_only_file_library_refuses() {
    Fixture f(0);
    const QString category = f->file_library()->create_category("Docs");
    f->_populate_navigation();
    // Set by hand after the category exists, so the store has content while the window treats the
    // file library as read-only.
    f->file_library_startup_error = QStringLiteral("无法打开");
    std::unique_ptr<QMenu> menu(f->_build_file_library_context_menu(f->_file_category_items.value(category)));
    for (QAction* action : menu->actions()) {
        // Separators and the expand action change nothing in the store, so they are exempt from
        // being disabled.
        if (action->isSeparator() || action->text() == QStringLiteral("展开")) continue;
        QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
    }
    // An answer is ready, so the empty list of titles below proves that the refusal comes before
    // the prompt and not from a cancelled one.
    f.window->text_answer = QStringLiteral("X");
    f->_create_file_category();
    f->nav_tree->file_category_move_requested(category, std::nullopt, 0);
    f->_delete_file_category(category);
    QVERIFY(f->text_titles.isEmpty());
    QVERIFY(f->boxes.isEmpty());
    QCOMPARE(f->file_library()->categories().size(), 1);
    QCOMPARE(f.status(), QStringLiteral("当前为只读状态，不允许执行此项修改。"));
}

// Takes the place of QTEST_MAIN for this class. The .moc include below it is needed because the
// Q_OBJECT class is declared in this .cpp file.
QIMU_TEST_MAIN_IN_PARTS(TestAssetCommands)
#include "tst_main_window_asset_commands.moc"
