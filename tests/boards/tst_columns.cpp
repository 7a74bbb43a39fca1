/*
 * Tests the context menus of board cards and the behaviour of column cards, driving a shown page
 * with a store behind it. A hook stands in for the popup: it notes the entries a right click would
 * offer and can pick one. A drag is imitated by selecting cards, moving them and ending the
 * gesture, after which scene and store are read back. Column membership is held twice, as
 * child_ids in the column and container_id in the child, so both sides have to agree. Stored cards
 * must be written before the board is opened, and the hooks installed before a menu or dialog can
 * appear.
 */
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/board_canvas_view.h"
#include "core/sqlite.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Builds a record in the shape the store takes. The id doubles as the title, and kind-specific
// fields go under structured_data, where the page looks for column links.
QVariantMap card(const QString& id, const QString& kind, double x, double y, double width, double height,
                 const QVariantMap& data = {}, double z = 0) {
    return {{"id", id},
            {"item_type", kind},
            {"title", id},
            {"x", x},
            {"y", y},
            {"width", width},
            {"height", height},
            {"z_index", z},
            {"structured_data", data}};
}

// The height is written as 120 whatever the children need, because the page lays the column out
// again when the board opens. A column with one child of 100 therefore ends up 176 high, not 120.
QVariantMap column(const QString& id, double x, double y, const QStringList& children = {}, double z = 0,
                   double width = 300) {
    QVariantList ids;
    for (const QString& child : children) ids << child;
    return card(id, "column", x, y, width, 120, {{"child_ids", ids}}, z);
}

// Without a container the key is still present but holds a null value, which is also how a card
// that has left its column reads. The default width of 260 is what a 300 wide column gives its
// children, so laying out does not resize them.
QVariantMap child(const QString& id, double x, double y, const QString& container = {}, double width = 260,
                  double height = 80) {
    return card(id, "note", x, y, width, height,
                {{"container_id", container.isEmpty() ? QVariant() : QVariant(container)}});
}

// Every entry of a menu in order: "-" for a separator, " (off)" after a disabled entry, and a
// submenu as "title>first|second".
QStringList entries_of(QMenu* menu) {
    // Flattening the menu to strings lets a test compare contents, order, separators and disabled
    // state in one QCOMPARE. Entries inside a submenu are listed by text alone, without the mark
    // for disabled ones.
    QStringList out;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            out << "-";
            continue;
        }
        QString text = action->text();
        if (!action->isEnabled()) text += " (off)";
        if (QMenu* sub = action->menu()) {
            QStringList children;
            for (QAction* inner : sub->actions()) children << inner->text();
            text += ">" + children.join("|");
        }
        out << text;
    }
    return out;
}

// Answers the page's context menus: keeps their entries and chooses one by its path ("a>b").
struct MenuScript {
    // The entries are copied as text because the menu may be gone by the time a test looks at
    // them. The opened flag tells a menu without entries from no menu at all.
    QStringList entries;
    bool opened = false;
    QString choose;
    void install() {
        // The hook captures this, so the script has to stay at the same address for as long as a
        // page may ask for a menu. As a fixture member it does.
        board_dialog_hooks().menu = [this](QMenu* menu, const QPoint&) -> QAction* {
            opened = true;
            entries = entries_of(menu);
            // Returning null stands for a menu closed without a choice, which is what tests that
            // just read the entries want.
            if (choose.isEmpty()) return nullptr;
            QMenu* level = menu;
            const QStringList path = choose.split('>');
            // Walks one level per path part. For "a>b" the first round finds "a" and steps into
            // its submenu, and the second finds "b" there, triggers it and returns it. Both the
            // trigger and the return value are given, so a choice counts however the page listens
            // for it.
            for (int i = 0; i < path.size(); ++i) {
                for (QAction* action : level->actions()) {
                    if (action->text() != path.at(i)) continue;
                    if (i + 1 < path.size()) {
                        level = action->menu();
                    } else {
                        action->trigger();
                        return action;
                    }
                    break;
                }
            }
            return nullptr;
        };
    }
};

// A stored board open in a shown page, looking at the scene origin.
struct ColumnFixture : PageFixture {
    QString board;
    DialogScript dialogs;
    MenuScript menus;
    // The order matters: the hooks come first, then the board and its cards are stored, and the
    // page opens the board last so that it loads those cards.
    explicit ColumnFixture(const QVariantList& stored = {}) {
        dialogs.install();
        menus.install();
        board = store->create_board(QStringLiteral("柱子"));
        if (!stored.isEmpty()) store->add_items(board, stored);
        page->resize(1400, 900);
        page->show();
        (void)QTest::qWaitForWindowExposed(page.get());
        page->open_board(board);
        // With no zoom and the origin in the centre, scene points near (0, 0) fall inside the
        // viewport and one scene unit equals one pixel, so menu clicks can be mapped exactly.
        page->view->resetTransform();
        page->view->centerOn(0, 0);
    }
    BoardCardItem* at(const QString& id) const { return page->card_by_id(id); }
    // Reads the links from the card in the scene, not from the store. The id must belong to a card
    // that is on the page, since the result of the lookup is used unchecked.
    QStringList children(const QString& id) const {
        QStringList out;
        for (const QVariant& value : at(id)->record().value("structured_data").toMap().value("child_ids").toList())
            out << value.toString();
        return out;
    }
    QVariant container(const QString& id) const {
        return at(id)->record().value("structured_data").toMap().value("container_id");
    }
    // Looks in the store instead of the scene, which shows whether a change was really written. An
    // unknown id gives an empty map.
    QVariantMap stored(const QString& id) const {
        for (const QVariantMap& item : store->items(board))
            if (item.value("id").toString() == id) return item;
        return {};
    }
    void menu_at(BoardCardItem* item, QPointF local = QPointF(20, 20)) {
        // Clearing the last result first means that a click which opens no menu leaves an empty
        // list, not the entries of an earlier click.
        menus.entries.clear();
        menus.opened = false;
        // The page expects a position in view coordinates, so the point goes from card to scene to
        // view.
        page->_show_card_menu(page->view->mapFromScene(item->mapToScene(local)));
    }
    // One gesture: pressed, the selection moved by `delta`, released with the pointer at `pointer`.
    void drag(const QStringList& ids, QPointF delta, QPointF pointer) {
        // The selection has to be in place before the gesture starts, and the start has to come
        // before the move, so that the page knows which cards take part and where they stood. Just
        // the named cards are moved here; a child that follows its column was moved by the page.
        page->scene->clearSelection();
        for (const QString& id : ids) at(id)->setSelected(true);
        page->_interaction_started();
        for (const QString& id : ids) at(id)->moveBy(delta.x(), delta.y());
        // The drop target goes by the pointer and not by where the cards lie, so a test can move
        // cards by one distance and release somewhere else entirely.
        page->view->last_pointer_scene_pos = pointer;
        page->_preview_column_drop(pointer);
        page->_interaction_finished();
    }
    void refuse_writes() {
        // The trigger aborts each insert into board_items with a message, as a full disk might.
        // Cards that were never stored then cannot be saved, while the board itself stays
        // readable.
        store->connect().db().exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON board_items BEGIN SELECT RAISE(ABORT, '磁盘已满'); END");
    }
};

// Both constants are in the notation of entries_of. WRITE_TAIL is what a single unlocked,
// ungrouped card shows last in write mode.
const QString WORKFLOW = QStringLiteral("设计工作流>创建待办事项|添加到打板项目|新建打板项目");
const QStringList WRITE_TAIL = {"编辑", "-", "复制", "删除", "锁定"};

}  // namespace

// Each test builds its own fixture, so no board or selection carries over. A slot ending in _data
// supplies the rows for the slot of the same name.
class TestColumns : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test and every data row. The paste entries are expected to be disabled,
    // which a picture left on the clipboard could change.
    void init() { QApplication::clipboard()->clear(); }

    // Read-only rows lose the workflow and the write tail but keep what merely looks at or copies
    // the card. An address gets its open and copy entries for https, whereas the file and script
    // addresses get neither. An empty expected list means that no menu may open.
    void card_menu_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("asset") << "asset_image" << true << QVariantMap{{"asset_id", 5}}
                               << (QStringList{"在素材库中定位", "打开大图", WORKFLOW} + WRITE_TAIL);
        QTest::newRow("asset, read-only")
            << "asset_image" << false << QVariantMap{{"asset_id", 5}} << QStringList{"在素材库中定位", "打开大图"};
        QTest::newRow("asset without id")
            << "asset_image" << true << QVariantMap{} << (QStringList{WORKFLOW} + WRITE_TAIL);
        QTest::newRow("https address") << "url" << true << QVariantMap{{"source_url", "https://example.com/bag"}}
                                       << (QStringList{"打开网址", "复制网址"} + WRITE_TAIL);
        QTest::newRow("file address") << "url" << true << QVariantMap{{"source_url", "file:///etc/passwd"}}
                                      << WRITE_TAIL;
        QTest::newRow("script address") << "url" << false << QVariantMap{{"source_url", "javascript:alert(1)"}}
                                        << QStringList{};
        QTest::newRow("colour, read-only") << "color" << false << QVariantMap{} << QStringList{"复制 HEX"};
        QTest::newRow("series")
            << "series_plan" << true << QVariantMap{}
            << (QStringList{"粘贴图片到 (off)>系列定位与目标人群|使用场景|包型规划|色彩规划|材质规划|五金规划|"
                            "图案与元素规划",
                            WORKFLOW} +
                WRITE_TAIL);
        QTest::newRow("series, read-only") << "series_plan" << false << QVariantMap{} << QStringList{};
        QTest::newRow("material") << "material" << true << QVariantMap{}
                                  << (QStringList{"粘贴图片 (off)", WORKFLOW} + WRITE_TAIL);
        QTest::newRow("hardware") << "hardware" << true << QVariantMap{}
                                  << (QStringList{"粘贴图片 (off)"} + WRITE_TAIL);
        QTest::newRow("note") << "note" << true << QVariantMap{} << WRITE_TAIL;
    }
    void card_menu() {
        QFETCH(QString, kind);
        QFETCH(bool, writable);
        QFETCH(QVariantMap, fields);
        QFETCH(QStringList, expected);
        ColumnFixture f;
        BoardCardItem* item = f.add("c", kind, 200, 150, {}, {}, fields);
        f.page->_ui_writable = writable;
        f.menu_at(item);
        QCOMPARE(f.menus.entries, expected);
        // Checked apart from the entries, because an empty popup would also give an empty list.
        QCOMPARE(f.menus.opened, !expected.isEmpty());
        // The right click selects the card even where no menu follows.
        QVERIFY(item->isSelected());
    }

    void lock_and_group_entries_follow_the_selection() {
        ColumnFixture f;
        BoardCardItem* open = f.add("a", "note", 200, 150);
        BoardCardItem* locked = f.add("b", "note", 200, 150, {}, {}, {{"is_locked", 1}, {"group_id", "g"}});
        locked->setPos(300, 0);
        open->setSelected(true);
        locked->setSelected(true);
        f.menu_at(open);
        // Skipping three entries passes over edit, the separator and copy. The two group entries
        // then stand between delete and lock.
        QCOMPARE(f.menus.entries.mid(3), (QStringList{"删除", "群组", "取消群组", "锁定"}));
        // A right click on a selected card keeps the selection.
        QCOMPARE(f.page->selected().size(), 2);
        f.menu_at(locked);
        // The selection is still the same two cards, so the change from lock to unlock shows that
        // this entry goes by the card under the pointer.
        QCOMPARE(f.menus.entries.last(), QStringLiteral("解锁"));
    }

    void picture_menu_data() {
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("write mode") << true << QStringList{"查看大图", "替换图片", "删除图片"};
        QTest::newRow("read-only") << false << QStringList{"查看大图"};
    }
    void picture_menu() {
        QFETCH(bool, writable);
        QFETCH(QStringList, expected);
        ColumnFixture f;
        // The selection display keeps the chosen picture only while the card still holds it.
        BoardCardItem* item =
            f.add("m", "material", 280, 300, {{"material_images", QVariantList{descriptor_of("x.png")}}});
        f.page->_ui_writable = writable;
        // The context says where the picture sits in the card's data: the list's key and the index
        // in it.
        const QVariantList context = {"material_images", 0};
        // The hit region is set by hand, so the test does not depend on where the card draws its
        // pictures. It spans 10 to 70 both ways, and the click at (30, 30) lands in it.
        item->_gallery_hit_regions = {{QRectF(10, 10, 60, 60), descriptor_of("x.png"), context}};
        f.menu_at(item, QPointF(30, 30));
        // Over a picture its own menu replaces the card menu completely: none of the usual edit,
        // copy or lock entries may show up.
        QCOMPARE(f.menus.entries, expected);
        QVERIFY(f.page->_selected_card_image.has_value());
        QCOMPARE(f.page->_selected_card_image->first, item);
        QCOMPARE(f.page->_selected_card_image->second, context);
    }

    void workflow_payload_names_the_stored_card() {
        ColumnFixture f;
        BoardCardItem* item = f.page->add_card("material", QPointF(0, 0));
        // A new card carries a temporary id until it is saved, and that id would mean nothing to
        // whoever receives the request.
        QVERIFY(item && item->item_id().startsWith("pending-"));
        QSignalSpy requests(f.page.get(), &BoardWorkspace::workflow_requested);
        f.menus.choose = QStringLiteral("设计工作流>添加到打板项目");
        f.menu_at(item);
        QCOMPARE(requests.count(), 1);
        QCOMPARE(requests.first().at(0).toString(), QStringLiteral("add_to_project"));
        const QVariantMap payload = requests.first().at(1).toMap();
        QVERIFY(payload.value("board_item_id").toString().startsWith("item-"));
        // Choosing the entry saves the board first and renames the same card object in place, so
        // the pointer stays valid and its id now matches the payload.
        QCOMPARE(payload.value("board_item_id").toString(), item->item_id());
        QCOMPARE(payload.value("board_id").toString(), f.board);
        QCOMPARE(payload.value("item_type").toString(), QStringLiteral("material"));
        QVERIFY(!f.stored(item->item_id()).isEmpty());
    }

    void a_failed_flush_sends_nothing() {
        ColumnFixture f;
        BoardCardItem* item = f.page->add_card("competitor", QPointF(0, 0));
        // Installed after the card was added but before the menu is used, so the first write to
        // fail is the save that the workflow entry sets off.
        f.refuse_writes();
        QSignalSpy requests(f.page.get(), &BoardWorkspace::workflow_requested);
        f.menus.choose = QStringLiteral("设计工作流>创建待办事项");
        f.menu_at(item);
        QCOMPARE(requests.count(), 0);
        // The dialog script records each message as title, bar, text. Exactly one box is expected,
        // so the failure must not be reported twice.
        QCOMPARE(f.dialogs.shown.size(), 1);
        QVERIFY(f.dialogs.shown.first().startsWith(QStringLiteral("保存失败|")));
        QVERIFY(f.dialogs.shown.first().contains(QStringLiteral("未能保存，请刷新后重试")));
    }

    void column_height_data() {
        QTest::addColumn<QList<double>>("heights");
        QTest::addColumn<double>("expected");
        QTest::newRow("empty") << QList<double>{} << 120.0;
        // The first child starts at 62 and 14 is left below the last: 62 + 100 + 10 + 50 + 14 =
        // 236. Without children the sum would be small, and the height stays at 120.
        QTest::newRow("100 and 50, gap 10") << QList<double>{100, 50} << 236.0;
    }
    void column_height() {
        QFETCH(QList<double>, heights);
        QFETCH(double, expected);
        PageFixture f;
        // Starting at 400 makes both rows shrink the column, which shows that the height is
        // computed anew and not just raised when needed.
        BoardCardItem* col = f.add("col", "column", 300, 400);
        QList<BoardCardItem*> kids;
        for (int i = 0; i < heights.size(); ++i) kids << f.add(QString::number(i), "note", 260, heights.at(i));
        f.page->_layout_column_children(col, kids);
        QCOMPARE(col->rect().height(), expected);
        QCOMPARE(col->record().value("height").toDouble(), expected);
        if (kids.size() == 2) {
            QCOMPARE(kids.at(0)->pos(), QPointF(20, 62));
            QCOMPARE(kids.at(1)->pos(), QPointF(20, 62 + 100 + 10));
            // A child must lie above its column, or the column would cover it and take its clicks.
            QVERIFY(kids.at(1)->zValue() >= col->zValue() + 1);
        }
    }

    // A column of 300 leaves 20 on either side, hence 260 for the child. A picture of 300 by 200
    // scales to 260 by about 173.3, while a note changes its width alone.
    void child_width_follows_the_column_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QSizeF>("before");
        QTest::addColumn<QSizeF>("after");
        QTest::newRow("picture keeps its proportions")
            << "external_image" << QSizeF(300, 200) << QSizeF(260, 260.0 * 200 / 300);
        QTest::newRow("note keeps its height") << "note" << QSizeF(300, 180) << QSizeF(260, 180);
    }
    void child_width_follows_the_column() {
        QFETCH(QString, kind);
        QFETCH(QSizeF, before);
        QFETCH(QSizeF, after);
        PageFixture f;
        BoardCardItem* col = f.add("col", "column", 300, 120);
        BoardCardItem* kid = f.add("k", kind, before.width(), before.height());
        f.page->_layout_column_children(col, {kid});
        QCOMPARE(kid->rect().width(), after.width());
        QVERIFY(qAbs(kid->rect().height() - after.height()) < 1e-6);
    }

    void reflow_goes_by_the_topmost_list() {
        // Straight on the scene: the store would repair the lists before the page saw them.
        PageFixture f;
        auto ids = [](const QStringList& list) {
            QVariantList out;
            for (const QString& id : list) out << id;
            return out;
        };
        // Both columns list c, and the card itself names the lower one. The list of the column
        // with the higher z_index, 5 against 1, decides all the same. The id "gone" belongs to no
        // card and has to drop out of the list.
        BoardCardItem* low =
            f.add("low", "column", 300, 120, {{"child_ids", ids({"c", "gone"})}}, {}, {{"z_index", 1}});
        BoardCardItem* high =
            f.add("high", "column", 300, 120, {{"child_ids", ids({"c", "d"})}}, {}, {{"x", 500}, {"z_index", 5}});
        BoardCardItem* c = f.add("c", "note", 260, 80, {{"container_id", "low"}});
        BoardCardItem* d = f.add("d", "note", 260, 80);
        // Names the upper column as its container, but no column lists it.
        BoardCardItem* free = f.add("free", "note", 260, 80, {{"container_id", "high"}}, {}, {{"x", 900}});
        QVERIFY(f.page->_reflow_saved_columns());
        auto children = [](BoardCardItem* column) {
            return column->record().value("structured_data").toMap().value("child_ids").toList();
        };
        auto container = [](BoardCardItem* item) {
            return item->record().value("structured_data").toMap().value("container_id");
        };
        QCOMPARE(children(high), ids({"c", "d"}));
        QCOMPARE(children(low), QVariantList{});
        QCOMPARE(container(c).toString(), QStringLiteral("high"));
        QCOMPARE(container(d).toString(), QStringLiteral("high"));
        // A one-sided link is released.
        QVERIFY(container(free).isNull());
        // The column stands at x 500, so its children go to 520. The second follows the first, 80
        // high, after a gap of 10.
        QCOMPARE(c->pos(), QPointF(520, 62));
        QCOMPARE(d->pos(), QPointF(520, 62 + 80 + 10));
        // Nothing left to change.
        QVERIFY(!f.page->_reflow_saved_columns());
    }

    void a_dragged_column_carries_its_children() {
        // The loose card lies far from the column and the pointer is released over nothing, so no
        // join can disturb the result.
        ColumnFixture f({column("col", 0, 0, {"c"}), child("c", 20, 62, "col"), child("free", 2000, 2000)});
        f.drag({"col"}, QPointF(100, 50), QPointF(3000, 3000));
        QCOMPARE(f.at("col")->pos(), QPointF(100, 50));
        // The drag helper moved the column alone. The child's (20, 62) plus (100, 50) comes from
        // the page.
        QCOMPARE(f.at("c")->pos(), QPointF(120, 112));
        QCOMPARE(f.children("col"), QStringList{"c"});
        // The gesture stored the whole board at once.
        QCOMPARE(f.stored("c").value("x").toDouble(), 120.0);
    }

    void pointer_inside_joins_as_a_whole() {
        ColumnFixture f({card("col", "column", 0, 0, 300, 400, {{"child_ids", QVariantList{}}}),
                         child("a", 600, 0, {}, 200, 100), child("b", 600, 300, {}, 200, 50)});
        // An empty column is 120 high: its content area ends at y = 110.
        f.drag({"a", "b"}, QPointF(10, 0), QPointF(150, 80));
        QCOMPARE(f.children("col"), (QStringList{"a", "b"}));
        QCOMPARE(f.container("a").toString(), QStringLiteral("col"));
        QCOMPARE(f.at("a")->pos(), QPointF(20, 62));
        QCOMPARE(f.at("a")->rect().width(), 260.0);
        const QVariantMap kept =
            f.at("a")->record().value("structured_data").toMap().value("_pre_column_geometry").toMap();
        QCOMPARE(kept.value("width").toDouble(), 200.0);
        // The geometry is noted at the drop, before the column resizes the card: x is 600 plus the
        // 10 dragged, and the width is still 200.
        QCOMPARE(kept.value("x").toDouble(), 610.0);
        // The preview was cleared when the gesture ended.
        QVERIFY(!f.at("col")->_drop_active);
    }

    void leaving_restores_the_size() {
        ColumnFixture f(
            {column("col", 0, 0, {"c"}),
             card("c", "note", 20, 62, 260, 80,
                  {{"container_id", "col"},
                   {"_pre_column_geometry", QVariantMap{{"x", 700}, {"y", 5}, {"width", 200}, {"height", 90}}}})});
        f.drag({"c"}, QPointF(800, 800), QPointF(900, 900));
        QVERIFY(f.container("c").isNull());
        // Just the size comes back from the kept geometry. The position is where the drag ended,
        // (20 + 800, 62 + 800), and not the remembered (700, 5).
        QCOMPARE(f.at("c")->rect().size(), QSizeF(200, 90));
        QCOMPARE(f.at("c")->pos(), QPointF(820, 862));
        // The kept geometry is removed on leaving, so a later join records the size the card has
        // by then.
        QVERIFY(!f.at("c")->record().value("structured_data").toMap().contains("_pre_column_geometry"));
        QCOMPARE(f.children("col"), QStringList{});
        QCOMPARE(f.at("col")->rect().height(), 120.0);
    }

    void drop_preview_lights_the_target_while_dragging() {
        ColumnFixture f({card("col", "column", 0, 0, 300, 400, {{"child_ids", QVariantList{"c"}}}),
                         child("c", 20, 62, "col", 260, 100), child("d", 600, 0)});
        f.at("d")->setSelected(true);
        // A hover with a child selected lights nothing.
        // One child of 100: the column is 176 high, its content area from y 48 to 166.
        f.page->_preview_column_drop(QPointF(150, 150));
        QVERIFY(!f.at("col")->_drop_active);
        // From here on the same pointer position counts as a drag, and the column lights up.
        f.page->_interaction_started();
        f.page->_preview_column_drop(QPointF(150, 150));
        QVERIFY(f.at("col")->_drop_active);
        // Below the one child: the line after it.
        QCOMPARE(f.at("col")->_drop_indicator_y, 62.0 + 100 + 10);
        // The child spans y 62 to 162. At 70 the pointer is near its top, so the line jumps in
        // front of it.
        f.page->_preview_column_drop(QPointF(150, 70));
        QCOMPARE(f.at("col")->_drop_indicator_y, 62.0);
        f.page->_preview_column_drop(QPointF(2000, 2000));
        QVERIFY(!f.at("col")->_drop_active);
    }

    void a_todo_gesture_stores_the_column_it_changed() {
        ColumnFixture f(
            {card("col", "column", 0, 0, 300, 400, {{"child_ids", QVariantList{}}}),
             card("t1", "todo", 600, 0, 310, 110,
                  {{"items", QVariantList{QVariantMap{{"id", "r1"}, {"text", "打样"}, {"done", false}}}}})});
        // The card is not moved at all; the pointer over the column is enough for it to join.
        f.drag({"t1"}, QPointF(0, 0), QPointF(150, 80));
        QCOMPARE(f.children("col"), QStringList{"t1"});
        // A link known to one side alone is released when columns are reflowed, so the column's
        // list and the card's container both have to reach the store.
        QCOMPARE(f.stored("col").value("structured_data").toMap().value("child_ids").toList(), QVariantList{"t1"});
        QCOMPARE(f.stored("t1").value("structured_data").toMap().value("container_id").toString(),
                 QStringLiteral("col"));
        // Reopened, the todo card is still in its column.
        f.page->open_board(f.board);
        QCOMPARE(f.container("t1").toString(), QStringLiteral("col"));
    }

    void read_only_gestures_are_undone() {
        ColumnFixture f({column("col", 0, 0, {"c"}), child("c", 20, 62, "col")});
        // Switched off after loading, so the gesture itself still runs and has to be taken back at
        // its end, position and membership alike.
        f.page->_ui_writable = false;
        f.drag({"c"}, QPointF(500, 500), QPointF(600, 600));
        QCOMPARE(f.at("c")->pos(), QPointF(20, 62));
        QCOMPARE(f.container("c").toString(), QStringLiteral("col"));
    }
};

// Creates the QApplication that the widgets need and then runs the slots. The moc file is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestColumns)
#include "tst_columns.moc"
