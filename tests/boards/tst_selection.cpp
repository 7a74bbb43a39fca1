/*
 * Checks what a board page does to its selected cards: deleting, copying, pasting, duplicating,
 * layering, aligning, grouping and ungrouping. Each test builds its own OpenBoardFixture, places
 * cards under fixed ids, selects some, calls the page method directly, and then reads back ids,
 * positions, records or the notice text. Slots ending in _data supply the rows for the slot of the
 * same name. Two things live outside the fixture: the application clipboard, which init() clears,
 * and the board_dialog_hooks() callback, which answers the delete question in place of a user.
 */
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QMimeData>
#include <QSpinBox>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "board_page_fixture.h"
#include "boards/board_canvas_view.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Data for a card that sits in a column: the column's id plus the geometry it had before it went
// in. The default 120×50 differs from the 260×80 at which the tests place such cards, so the size
// shows whether the old geometry was restored.
QVariantMap inside(const QString& column, double width = 120, double height = 50) {
    return {{"container_id", column},
            {"_pre_column_geometry", QVariantMap{{"x", 0.0}, {"y", 0.0}, {"width", width}, {"height", height}}}};
}

// Puts file URLs, a bitmap or both on the clipboard. An empty path list sets no URL data, so the
// page then sees a pure bitmap.
void put_files_on_clipboard(const QStringList& paths, const QImage& bitmap = {}) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    if (!urls.isEmpty()) mime->setUrls(urls);
    if (!bitmap.isNull()) mime->setImageData(bitmap);
    // The clipboard takes ownership of the mime object, so it is not deleted here.
    QApplication::clipboard()->setMimeData(mime);
}

// Names of the temporary paste files still lying beside the database. Only that folder is read,
// not its subfolders.
QStringList paste_leftovers(const OpenBoardFixture& f) {
    return QDir(QFileInfo(f.store->database_path()).absolutePath())
        .entryList({QStringLiteral("qimu-board-paste-*")}, QDir::Files);
}

}  // namespace

class TestSelection : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test and again before every data row, so a picture from one
    // row cannot be pasted in the next.
    void init() { QApplication::clipboard()->clear(); }

    // select_all() also picks up the locked card, so one delete call meets both kinds. The two
    // unlocked cards go, and the locked one stays, remains selected and is counted in the notice.
    void delete_keeps_locked_cards() {
        OpenBoardFixture f;
        f.place("a", "note", {0, 0, 100, 60});
        f.place("b", "note", {200, 0, 100, 60});
        f.place("c", "note", {400, 0, 100, 60}, {}, {{"is_locked", 1}});
        f.page->select_all();
        f.page->delete_selected();
        QCOMPARE(f.ids(), QStringList{"c"});
        QCOMPARE(f.page->notice_label->text(), QStringLiteral("1 个锁定对象未删除"));
        QVERIFY(f.at("c")->isSelected());
    }

    // The answer is the index of the button pressed, with -1 for a box closed without a choice,
    // which must act like cancel. The free card is missing from every expected list, even in the
    // cancel rows.
    void delete_column_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("only the column") << 0 << QStringList{"a", "b"};
        QTest::newRow("column and cards") << 1 << QStringList{};
        QTest::newRow("cancel") << 2 << QStringList{"a", "b", "col"};
        QTest::newRow("box closed") << -1 << QStringList{"a", "b", "col"};
    }
    void delete_column() {
        QFETCH(int, answer);
        QFETCH(QStringList, left);
        OpenBoardFixture f;
        f.place("col", "column", {0, 0, 300, 400}, {{"child_ids", QVariantList{"a", "b"}}});
        // This child is locked, yet the "column and cards" row expects an empty board: a lock does
        // not save a card that is deleted along with its column.
        f.place("a", "note", {20, 60, 260, 80}, inside("col", 120, 50), {{"is_locked", 1}});
        f.place("b", "note", {20, 160, 260, 80}, inside("col", 140, 70));
        f.place("free", "note", {600, 0, 100, 60});
        QStringList asked;
        board_dialog_hooks().choose = [&](QWidget*, QMessageBox::Icon, const QString& title, const QString& text,
                                          const QStringList& buttons, int destructive) {
            // The whole question is packed into one string, so a single comparison covers title,
            // text, button order and the destructive index. Comparing against a list of one also
            // proves the question came once.
            asked << title + "|" + text + "|" + buttons.join(",") + "|" + QString::number(destructive);
            return answer;
        };
        f.select({"col", "free"});
        f.page->delete_selected();
        QCOMPARE(asked, QStringList{"删除栏目|如何处理栏目内的卡片？|只删除柱子，卡片移回画布,柱子和内部卡片一起删除,取消|1"});
        // The free card goes whatever the answer.
        QCOMPARE(f.ids(), left);
        // Only removing the column alone sets its cards free. Their size comes back from the
        // stored geometry, 260×80 becoming 120×50 and 140×70, but the position does not: b stays
        // at (20, 160) although (0, 0) is stored.
        if (answer == 0) {
            QCOMPARE(f.at("a")->rect().size(), QSizeF(120, 50));
            QCOMPARE(f.at("b")->rect().size(), QSizeF(140, 70));
            QCOMPARE(f.at("b")->pos(), QPointF(20, 160));
            for (const QString& id : QStringList{"a", "b"}) {
                // A missing container_id and a null one both pass here, whereas the stored
                // geometry key must be gone altogether.
                QVERIFY(f.data(id).value("container_id").isNull());
                QVERIFY(!f.data(id).contains("_pre_column_geometry"));
            }
        }
    }

    void empty_column_is_deleted_without_asking() {
        OpenBoardFixture f;
        f.place("col", "column", {0, 0, 300, 400}, {{"child_ids", QVariantList{}}});
        bool asked = false;
        board_dialog_hooks().choose = [&](QWidget*, QMessageBox::Icon, const QString&, const QString&,
                                          const QStringList&, int) {
            asked = true;
            // This is the cancel answer, so a question asked by mistake would also leave the
            // column on the board.
            return 2;
        };
        f.select({"col"});
        f.page->delete_selected();
        QVERIFY(!asked);
        QVERIFY(f.ids().isEmpty());
    }

    void delete_key_follows_the_focus_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<bool>("deletes");
        QTest::newRow("canvas") << "view" << true;
        QTest::newRow("text field") << "line" << false;
        QTest::newRow("spin box") << "spin" << false;
        QTest::newRow("outside the canvas") << "button" << false;
    }
    // Calls the shortcut handler directly instead of sending a key press, so the decision under
    // test is the handler's own look at the focused widget.
    void delete_key_follows_the_focus() {
        QFETCH(QString, focus);
        QFETCH(bool, deletes);
        OpenBoardFixture f;
        f.place("a", "note", {0, 0, 100, 60});
        f.select({"a"});
        auto* line = new QLineEdit(f.page.get());
        line->show();
        QWidget* target = focus == "view"       ? static_cast<QWidget*>(f.page->view)
                          : focus == "viewport" ? f.page->view->viewport()
                          : focus == "line"     ? static_cast<QWidget*>(line)
                          : focus == "spin"     ? static_cast<QWidget*>(f.page->rotation)
                                                : static_cast<QWidget*>(f.page->save_label);
        // A hidden widget cannot hold the keyboard focus, so the spin box is shown first.
        f.page->rotation->show();
        f.page->save_label->setFocusPolicy(Qt::StrongFocus);
        f.page->activateWindow();
        // Focus is only granted inside the active window, and activation may arrive late. Without
        // this wait, and the polling after setFocus(), the handler could run before the target has
        // the focus.
        QVERIFY(QTest::qWaitForWindowActive(f.page.get()));
        target->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), target);
        f.page->_delete_shortcut();
        QCOMPARE(f.ids().isEmpty(), deletes);
    }

    // Selecting g1 alone is enough to copy its whole group, which is why two cards reach the
    // page's clipboard.
    void group_pasted_twice_gives_two_new_groups() {
        OpenBoardFixture f;
        f.place("g1", "note", {0, 0, 100, 60}, {}, {{"group_id", "group-old"}});
        f.place("g2", "note", {200, 0, 100, 60}, {}, {{"group_id", "group-old"}});
        f.place("other", "note", {0, 300, 100, 60});
        f.select({"g1"});
        f.page->copy_selected();
        QCOMPARE(f.page->_clipboard.size(), 2);
        f.page->paste();
        f.page->paste();
        // Three cards placed, plus two from each of two pastes.
        QCOMPARE(f.page->cards().size(), 7);
        QHash<QString, QList<BoardCardItem*>> groups;
        for (BoardCardItem* card : f.page->cards()) {
            // Pasted cards carry ids starting with "pending-", which tells them from the three
            // placed ones.
            if (!card->item_id().startsWith("pending-")) continue;
            QVERIFY(!card->isSelected());
            groups[card->record().value("group_id").toString()] << card;
        }
        // Two keys mean the pastes did not share a group id. A pasted card without a group would
        // be filed under an empty key and fail the prefix check below.
        QCOMPARE(groups.size(), 2);
        for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
            QVERIFY(it.key().startsWith("group-") && it.key() != "group-old");
            QList<QPointF> places;
            for (BoardCardItem* card : it.value()) places << card->pos();
            std::sort(places.begin(), places.end(), [](QPointF a, QPointF b) { return a.x() < b.x(); });
            // Both pastes land on the same spot: the offset of 28 is taken from the copied
            // positions and does not grow, so x 0 and 200 become 28 and 228 each time. Sorting by
            // x makes the order of cards() irrelevant.
            QCOMPARE(places, (QList<QPointF>{{28, 28}, {228, 28}}));
        }
        // The selection stays with the copied group.
        QCOMPARE(f.page->selected().size(), 2);
    }

    // Card b is left out of the selection on purpose. The pasted column must list only the copy of
    // a, with neither old id left in child_ids, and that copy must point to the new column, not to
    // "col".
    void column_pasted_with_its_cards_names_the_new_cards() {
        OpenBoardFixture f;
        f.place("col", "column", {0, 0, 300, 400}, {{"child_ids", QVariantList{"a", "b"}}});
        f.place("a", "note", {20, 60, 260, 80}, inside("col"));
        f.place("b", "note", {20, 160, 260, 80}, inside("col"));
        f.select({"col", "a"});
        f.page->copy_selected();
        f.page->paste();
        BoardCardItem* column = nullptr;
        BoardCardItem* child = nullptr;
        for (BoardCardItem* card : f.page->cards()) {
            if (!card->item_id().startsWith("pending-")) continue;
            (card->item_type() == "column" ? column : child) = card;
        }
        QVERIFY(column && child);
        QCOMPARE(column->record().value("structured_data").toMap().value("child_ids").toList(),
                 QVariantList{child->item_id()});
        QCOMPARE(child->record().value("structured_data").toMap().value("container_id").toString(), column->item_id());
    }

    // A card copied without its column lands on the canvas. It keeps its current width of 260
    // instead of the stored 120, and moves by 28 from (20, 60) to (48, 88). The original column's
    // child list must not gain the copy.
    void single_child_pasted_is_free() {
        OpenBoardFixture f;
        f.place("col", "column", {0, 0, 300, 400}, {{"child_ids", QVariantList{"a"}}});
        f.place("a", "note", {20, 60, 260, 80}, inside("col"));
        f.select({"a"});
        f.page->duplicate_selected();
        QCOMPARE(f.page->cards().size(), 3);
        BoardCardItem* copy = nullptr;
        for (BoardCardItem* card : f.page->cards())
            if (card->item_id().startsWith("pending-")) copy = card;
        QVERIFY(copy);
        QVERIFY(copy->record().value("structured_data").toMap().value("container_id").isNull());
        QCOMPARE(copy->rect().width(), 260.0);
        QCOMPARE(copy->pos(), QPointF(48, 88));
        QCOMPARE(f.data("col").value("child_ids").toList(), QVariantList{"a"});
    }

    // The names are matched as prefixes, because a bitmap has no file name and only the start of
    // its generated name is known. A repeated file, or a link to it, must count as one picture.
    void paste_pictures_into_a_card_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("one file") << "one" << QStringList{"bag.png"};
        QTest::newRow("the same file twice") << "twice" << QStringList{"bag.png"};
        QTest::newRow("the same file through a link") << "link" << QStringList{"bag.png"};
        QTest::newRow("two files") << "two" << QStringList{"bag.png", "strap.png"};
        QTest::newRow("a bitmap") << "bitmap" << QStringList{"qimu-board-paste-"};
        QTest::newRow("files win over a bitmap") << "both" << QStringList{"bag.png"};
    }
    void paste_pictures_into_a_card() {
        QFETCH(QString, clipboard);
        QFETCH(QStringList, names);
        OpenBoardFixture f;
        const QString bag = f.picture("bag.png");
        const QString strap = f.picture("strap.png");
        const QString link = f.root.file("pictures/link.png");
        QVERIFY(QFile::link(bag, link));
        // Decoded pixels only, with no trace of the path they came from.
        const QImage bitmap = QImage(bag);
        if (clipboard == "one") put_files_on_clipboard({bag});
        if (clipboard == "twice") put_files_on_clipboard({bag, bag});
        if (clipboard == "link") put_files_on_clipboard({bag, link});
        if (clipboard == "two") put_files_on_clipboard({bag, strap});
        if (clipboard == "bitmap") put_files_on_clipboard({}, bitmap);
        if (clipboard == "both") put_files_on_clipboard({bag}, bitmap);
        f.place("m", "material", {0, 0, 280, 180});
        f.select({"m"});
        f.page->paste();
        // Still one card: the pictures went into the selected card and did not become cards of
        // their own.
        QCOMPARE(f.page->cards().size(), 1);
        const QVariantList images = f.data("m").value("material_images").toList();
        // Checked before the loop, since images.at(i) needs an entry for every expected name.
        QCOMPARE(images.size(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            const QVariantMap image = images.at(i).toMap();
            QVERIFY2(image.value("name").toString().startsWith(names.at(i)), qPrintable(image.value("name").toString()));
            QVERIFY(f.attachment_exists(image.value("attachment_path").toString()));
            // The page must also remember each stored file as one that came from the clipboard in
            // this session.
            QVERIFY(f.page->_session_clipboard_attachments.contains(image.value("attachment_path").toString()));
        }
        // In the bitmap row the picture keeps its qimu-board-paste- name, but no file of that name
        // may remain beside the database.
        QVERIFY(paste_leftovers(f).isEmpty());
        // Saved at once.
        QVERIFY(!f.page->_dirty);
    }

    // The return value is the number of pictures added. For this card type they are filed in
    // section_images under the section passed in, not in material_images.
    void series_pictures_go_into_the_chosen_section() {
        OpenBoardFixture f;
        put_files_on_clipboard({f.picture("bag.png")});
        BoardCardItem* series = f.place("s", "series_plan", {0, 0, 400, 400});
        QCOMPARE(f.page->paste_images_to_card(series, "colors"), 1);
        QCOMPARE(f.data("s").value("section_images").toMap().value("colors").toList().size(), 1);
    }

    void failed_picture_paste_changes_nothing() {
        OpenBoardFixture f;
        put_files_on_clipboard({f.picture("bag.png")});
        f.place("m", "material", {0, 0, 280, 180});
        // rmdir() removes only an empty folder, so the check below confirms it is gone before a
        // plain file takes its name. With that file in the way, no attachment can be stored
        // beneath the path.
        QDir().rmdir(f.attachments());
        QFile blocker(f.attachments());
        QVERIFY(!QFileInfo(f.attachments()).isDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
        blocker.close();
        QCOMPARE(f.page->paste_images_to_card(f.at("m")), 0);
        QVERIFY(f.data("m").value("material_images").toList().isEmpty());
        // Exactly one dialog reports the failure, alongside a count of 0 and an untouched card.
        QCOMPARE(f.dialogs.shown.size(), 1);
        QVERIFY(f.dialogs.shown.first().startsWith("粘贴图片失败|"));
    }

    // With this same clipboard and selection, paste() would put the picture into the card.
    // Duplicating must copy the card instead and leave the original without pictures.
    void duplicate_ignores_clipboard_pictures() {
        OpenBoardFixture f;
        put_files_on_clipboard({f.picture("bag.png")});
        f.place("m", "material", {0, 0, 280, 180});
        f.select({"m"});
        f.page->duplicate_selected();
        QCOMPARE(f.page->cards().size(), 2);
        QVERIFY(f.data("m").value("material_images").toList().isEmpty());
    }

    // Starting values are a 7, b -2 and c 1. Top begins one above the highest, 7 + 1 = 8, and
    // bottom one below the lowest, -2 - 1 = -3. The second moved card sits 0.001 higher, so the
    // two never share a value.
    void layer_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QList<double>>("expected");
        QTest::newRow("top") << "top" << QList<double>{8, 8.001};
        QTest::newRow("bottom") << "bottom" << QList<double>{-3, -2.999};
    }
    void layer() {
        QFETCH(QString, mode);
        QFETCH(QList<double>, expected);
        OpenBoardFixture f;
        f.place("a", "note", {0, 0, 100, 60}, {}, {{"z_index", 7}});
        f.place("b", "note", {0, 100, 100, 60}, {}, {{"z_index", -2}});
        f.place("c", "note", {0, 200, 100, 60}, {}, {{"z_index", 1}});
        f.select({"b", "c"});
        f.page->layer_selected(mode);
        QList<double> values = {f.at("b")->zValue(), f.at("c")->zValue()};
        // Sorted because the test does not fix which of the two cards ends up lower.
        std::sort(values.begin(), values.end());
        QCOMPARE(values.size(), 2);
        QVERIFY(qFuzzyCompare(values.at(0), expected.at(0)) && qFuzzyCompare(values.at(1), expected.at(1)));
    }

    // The cards' common bounds run from 0 to 180 across and 0 to 150 down. Right gives b 180 - 50
    // = 130, and hcenter puts it around 90, at 90 - 25 = 65.
    void align_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QList<QPointF>>("expected");
        // Cards: a (0,0 100×50), b (10,100 50×50), c (100,30 80×40).
        QTest::newRow("left") << "left" << QList<QPointF>{{0, 0}, {0, 100}, {0, 30}};
        QTest::newRow("right") << "right" << QList<QPointF>{{80, 0}, {130, 100}, {100, 30}};
        QTest::newRow("hcenter") << "hcenter" << QList<QPointF>{{40, 0}, {65, 100}, {50, 30}};
        QTest::newRow("top") << "top" << QList<QPointF>{{0, 0}, {10, 0}, {100, 0}};
        QTest::newRow("bottom") << "bottom" << QList<QPointF>{{0, 100}, {10, 100}, {100, 110}};
        QTest::newRow("vcenter") << "vcenter" << QList<QPointF>{{0, 50}, {10, 50}, {100, 55}};
        // Distributing spaces the left or top edges evenly, not the gaps between cards. Left edges
        // 0, 10, 100 become 0, 50, 100.
        QTest::newRow("hdistribute") << "hdistribute" << QList<QPointF>{{0, 0}, {50, 100}, {100, 30}};
        // The order follows position, not selection: from the top it is a, c, b, so c is the
        // middle card and moves from 30 to 50.
        QTest::newRow("vdistribute") << "vdistribute" << QList<QPointF>{{0, 0}, {10, 100}, {100, 50}};
    }
    void align() {
        QFETCH(QString, mode);
        QFETCH(QList<QPointF>, expected);
        OpenBoardFixture f;
        // The locked card moves as well; the "right" row, for one, expects it at x 80.
        f.place("a", "note", {0, 0, 100, 50}, {}, {{"is_locked", 1}});
        f.place("b", "note", {10, 100, 50, 50});
        f.place("c", "note", {100, 30, 80, 40});
        f.select({"a", "b", "c"});
        f.page->align_selected(mode);
        QCOMPARE((QList<QPointF>{f.at("a")->pos(), f.at("b")->pos(), f.at("c")->pos()}), expected);
    }

    // An empty notice marks a selection that may be grouped. A locked card may join, and so may
    // two cards of the same column.
    void group_rules_data() {
        QTest::addColumn<QStringList>("chosen");
        QTest::addColumn<QString>("notice");
        QTest::newRow("one card") << QStringList{"free1"} << "至少选择两个对象才能建立群组";
        QTest::newRow("with a column") << QStringList{"free1", "col"} << "柱子不能加入群组";
        QTest::newRow("canvas and column") << QStringList{"free1", "in1"} << "群组成员必须都在画布上，或位于同一柱子内";
        QTest::newRow("already grouped") << QStringList{"free1", "g1"} << "不能嵌套群组，请先取消原群组";
        QTest::newRow("two free, one locked") << QStringList{"free1", "locked"} << "";
        QTest::newRow("same column") << QStringList{"in1", "in2"} << "";
        QTest::newRow("an arrow and a stroke") << QStringList{"arrow", "stroke"} << "";
    }
    void group_rules() {
        QFETCH(QStringList, chosen);
        QFETCH(QString, notice);
        OpenBoardFixture f;
        f.place("col", "column", {0, 0, 300, 400}, {{"child_ids", QVariantList{"in1", "in2"}}});
        f.place("in1", "note", {20, 60, 260, 80}, inside("col"));
        f.place("in2", "note", {20, 160, 260, 80}, inside("col"));
        f.place("free1", "note", {600, 0, 100, 60});
        f.place("locked", "note", {600, 100, 100, 60}, {}, {{"is_locked", 1}});
        f.place("g1", "note", {800, 0, 100, 60}, {}, {{"group_id", "group-old"}});
        f.place("g2", "note", {800, 100, 100, 60}, {}, {{"group_id", "group-old"}});
        f.place("arrow", "arrow", {600, 300, 100, 20});
        f.place("stroke", "brush_stroke", {600, 400, 100, 40});
        f.select(chosen);
        // Cleared first, so that an empty text afterwards proves grouping raised no notice.
        f.page->notice_label->clear();
        f.page->group_selected();
        QCOMPARE(f.page->notice_label->text(), notice);
        const QString first = f.at(chosen.first())->record().value("group_id").toString();
        if (notice.isEmpty()) {
            QVERIFY(first.startsWith("group-") && first != "group-old");
            // All chosen cards must share the one new id.
            for (const QString& id : chosen) QCOMPARE(f.at(id)->record().value("group_id").toString(), first);
        } else {
            // Every refused row starts with free1, which had no group, so its id must not have
            // turned into a new one.
            QVERIFY(first.isEmpty() || first == "group-old");
        }
    }

    // Only g1 is selected, yet the group is dissolved for all three cards.
    void ungroup_frees_every_member() {
        OpenBoardFixture f;
        f.place("g1", "note", {0, 0, 100, 60}, {}, {{"group_id", "group-old"}});
        f.place("g2", "note", {200, 0, 100, 60}, {}, {{"group_id", "group-old"}});
        f.place("g3", "note", {400, 0, 100, 60}, {}, {{"group_id", "group-old"}});
        f.select({"g1"});
        f.page->ungroup_selected();
        for (const QString& id : QStringList{"g1", "g2", "g3"}) QVERIFY(f.at(id)->record().value("group_id").isNull());
    }

    // Selecting and copying still work on a read-only page. The copy also matters for what
    // follows: it gives paste() something to refuse.
    void read_only_copies_but_changes_nothing() {
        OpenBoardFixture f(QStringLiteral("只读"), false);
        f.place("a", "note", {0, 0, 100, 60});
        f.place("b", "note", {200, 0, 100, 60});
        f.page->select_all();
        QCOMPARE(f.page->selected().size(), 2);
        f.page->copy_selected();
        QCOMPARE(f.page->_clipboard.size(), 2);
        f.page->paste();
        f.page->duplicate_selected();
        f.page->group_selected();
        f.page->lock_selected(true);
        f.page->align_selected("left");
        // Deleting comes last, so the earlier calls still have selected cards to act on. The
        // unchanged ids then cover paste, duplicate and delete, and b staying at x 200 covers the
        // left alignment, which would have moved it to 0.
        f.page->delete_selected();
        QCOMPARE(f.ids(), (QStringList{"a", "b"}));
        QCOMPARE(f.at("b")->pos(), QPointF(200, 0));
        QVERIFY(!f.at("a")->is_locked());
    }
};

// Supplies main() with a QApplication, which the widgets and clipboard need. The moc include has
// to follow the class, because a Q_OBJECT class defined in a .cpp file gets its meta-object code
// that way.
QTEST_MAIN(TestSelection)
#include "tst_selection.moc"
