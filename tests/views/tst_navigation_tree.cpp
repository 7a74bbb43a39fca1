/*
 * Sends hand-made drag, key and mouse events to a navigation tree and checks which requests it
 * emits and what it shows. The drag tests build a Fixture with a small tree, aim at a row by label
 * and height fraction, and push mime data through its enter, drag_move and drop helpers. Where
 * requests matter, a Recorder turns the tree's signals into text lines that are compared with an
 * expected string from a table. A drag has to be accepted on entry before a move or drop can reach
 * the tree, so both helpers send the entry first. The construction and count delegate tests do
 * without the Fixture.
 */
#include <optional>

#include <QApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QStandardItemModel>
#include <QTreeView>
#include <QUrl>
#include <QSignalSpy>
#include <QTest>

#include "views/asset_drag.h"
#include "views/navigation_tree.h"

using namespace qimu;

namespace {

// The new row is appended as the last child of the parent, which owns it, so call order fixes the
// indexes the tests expect. setFlags replaces Qt's default item flags, which include drag and
// drop; a row can be dragged or take drops only if extra says so.
QTreeWidgetItem* add_row(QTreeWidgetItem* parent, const QString& label, const QString& key, const QString& kind,
                         Qt::ItemFlags extra = {}) {
    auto* item = new QTreeWidgetItem(parent);
    item->setText(0, label);
    item->setData(0, NAV_KEY_ROLE, key);
    item->setData(0, NAV_KIND_ROLE, kind);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | extra);
    return item;
}

// Takes the whole flag set instead of adding to a base as add_row does, because section rows must
// be enabled without being selectable.
QTreeWidgetItem* add_top(NavigationTree& tree, const QString& label, const QString& key, const QString& kind,
                         Qt::ItemFlags flags) {
    auto* item = new QTreeWidgetItem(&tree);
    item->setText(0, label);
    item->setData(0, NAV_KEY_ROLE, key);
    item->setData(0, NAV_KIND_ROLE, kind);
    item->setFlags(flags);
    return item;
}

// Folders and categories are both sources and targets: they can be moved, and they take drops of
// their own kind or of other content.
const Qt::ItemFlags MOVABLE = Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;

// A small sidebar: library rows, bookmark groups after the store radar row, the file library with
// its view rows and two categories, and folders A, B (holding E) and C.
struct Fixture {
    // Owns all the rows. The pointers kept in the hash and in local variables are borrowed and die
    // with the tree.
    NavigationTree tree;
    // Holds only the rows that tests look up. The radar row and the four views after 全部文件 are left
    // out; value() gives null for a missing label, which has no usable rectangle.
    QHash<QString, QTreeWidgetItem*> rows;  // by label

    Fixture() {
        QTreeWidgetItem* library = add_top(tree, "资料库", "library", nav_kind::SECTION, Qt::ItemIsEnabled);
        rows["资料库"] = library;
        rows["全部包款"] = add_row(library, "全部包款", "all", nav_kind::NAV);

        QTreeWidgetItem* marks = add_top(tree, "网址收藏夹", "bookmarks", nav_kind::BOOKMARK_ROOT, Qt::ItemIsEnabled);
        // Sits at child 0 of the bookmark root, so group GA is child 1. Expected group places
        // leave this row out and count GA as 0.
        add_row(marks, "店铺上新雷达", "store:new-arrivals", nav_kind::STORE_RADAR);
        // Gives each group three bookmarks named after it, such as ga1, ga2 and ga3 under GA.
        // Groups and bookmarks carry the drag flag but no drop flag, so reordering them can't rest
        // on Qt's item drop flag.
        for (const QString group : {"GA", "GB", "GC"}) {
            QTreeWidgetItem* g =
                add_row(marks, group, "bookmark-group:" + group, nav_kind::BOOKMARK_GROUP, Qt::ItemIsDragEnabled);
            g->setData(0, BOOKMARK_GROUP_ROLE, group);
            rows[group] = g;
            for (int i = 1; i <= 3; ++i) {
                const QString id = group.toLower() + QString::number(i);
                QTreeWidgetItem* b = add_row(g, id, "bookmark:" + id, nav_kind::BOOKMARK, Qt::ItemIsDragEnabled);
                b->setData(0, BOOKMARK_ID_ROLE, id);
                // Each bookmark also stores its group's id, the same value the group row holds
                // under this role. Keep the two in step when adding rows.
                b->setData(0, BOOKMARK_GROUP_ROLE, group);
                rows[id] = b;
            }
        }

        QTreeWidgetItem* files = add_top(tree, "文件库", "files:all", nav_kind::FILE_LIBRARY_ROOT,
                                         Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled);
        rows["文件库"] = files;
        // Has the same key as its parent, "files:all", so a key alone does not identify a row
        // here; the kind role tells the two apart.
        rows["全部文件"] = add_row(files, "全部文件", "files:all", nav_kind::FILE_LIBRARY_VIEW);
        // With 全部文件 these make five view rows, which puts category X at child 5 and Y at child 6.
        for (const QString view : {"uncategorized", "recent", "favorites", "trash"}) {
            add_row(files, view, "files:" + view, nav_kind::FILE_LIBRARY_VIEW);
        }
        for (const QString category : {"X", "Y"}) {
            QTreeWidgetItem* c =
                add_row(files, category, "files:category:" + category, nav_kind::FILE_LIBRARY_CATEGORY, MOVABLE);
            c->setData(0, FILE_CATEGORY_ID_ROLE, category);
            rows[category] = c;
        }

        // Takes drops although it cannot be selected: a folder dropped here goes to the top level.
        QTreeWidgetItem* folders =
            add_top(tree, "文件夹分类", "folders", nav_kind::SECTION, Qt::ItemIsEnabled | Qt::ItemIsDropEnabled);
        rows["文件夹分类"] = folders;
        // The id is stored as a number for the role and as text in the key. The folder drag
        // payloads in the tests carry the same number as text, so "1" means folder A.
        auto folder = [&](QTreeWidgetItem* parent, const QString& name, qint64 id) {
            QTreeWidgetItem* f = add_row(parent, name, "folder:" + QString::number(id), nav_kind::FOLDER, MOVABLE);
            f->setData(0, FOLDER_ID_ROLE, id);
            rows[name] = f;
        };
        folder(folders, "A", 1);
        folder(folders, "B", 2);
        folder(folders, "C", 3);
        // Must come after B is added, since it looks B up in the hash. It gives B one child, which
        // is why a folder appended to B is expected at index 1.
        folder(rows["B"], "E", 5);

        // The height leaves free space below the last row for empty_space. Expanding gives the
        // nested rows a rectangle to aim at, and showing the tree matters because a child widget
        // such as the drop line only counts as visible when its parents are.
        tree.resize(320, 900);
        tree.expandAll();
        tree.show();
    }

    // Gives a point in viewport coordinates, measured down from the top of the row. For a row 20
    // pixels high starting at y 100, fraction 0.8 gives y 116. The row must be in an expanded
    // branch, or its rectangle is empty.
    QPoint at(const QString& label, double fraction) {
        const QRect r = tree.visualItemRect(rows.value(label));
        return QPoint(r.left() + 40, r.top() + int(fraction * r.height()));
    }
    // Three pixels above the bottom edge. This hits no row only while the rows end higher up, so
    // extra fixture rows may need a taller tree.
    QPoint empty_space() { return QPoint(40, tree.viewport()->height() - 3); }

    // Qt hands moves and drops to the widget that took the drag's entry, as a real drag does; a
    // refused entry gets neither.
    bool enter(QMimeData* mime, QPoint pos) {
        QDragEnterEvent event(pos, Qt::MoveAction | Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &event);
        return event.isAccepted();
    }
    // Enters anew at the same point before each move, so a false result can mean a refused entry
    // as well as a refused move.
    bool drag_move(QMimeData* mime, QPoint pos) {
        if (!enter(mime, pos)) return false;
        QDragMoveEvent event(pos, Qt::MoveAction | Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &event);
        return event.isAccepted();
    }
    // Works without an earlier drag_move because it sends its own entry. False covers both a
    // refused entry and a drop that the tree ignored; tests that need to tell them apart call
    // drag_move first.
    bool drop(QMimeData* mime, QPoint pos) {
        if (!enter(mime, pos)) return false;
        QDropEvent event(pos, Qt::MoveAction | Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &event);
        return event.isAccepted();
    }
    // Leaves Qt's drag bookkeeping without a pointer to this tree.
    ~Fixture() {
        // The destructor body runs before the members are destroyed, so the viewport still exists
        // when the leave event reaches it.
        QDragLeaveEvent event;
        QApplication::sendEvent(tree.viewport(), &event);
    }
};

// Stores the payload as raw bytes under a single format, which lets tests feed malformed content
// that the tree itself would not produce. The caller keeps ownership and passes get() to the
// Fixture helpers.
std::unique_ptr<QMimeData> mime_of(const QString& format, const QByteArray& payload) {
    auto mime = std::make_unique<QMimeData>();
    mime->setData(format, payload);
    return mime;
}

// Every request the tree makes, as text, for comparison in tables.
struct Recorder {
    // Kept in order of emission, one entry per signal. Comparing the whole list therefore also
    // catches a request sent twice or a second request of another kind.
    QStringList calls;
    // The connections capture this and have no receiver object to end them, so the Recorder must
    // stay at one address while the tree can emit. The tests create it after the Fixture and use
    // it in the same scope.
    explicit Recorder(NavigationTree& tree) {
        // Spells a missing parent or category as "none", so it differs from one that is present
        // but empty. Later lambdas capture it by value because they outlive this constructor.
        auto opt = [](const std::optional<QString>& v) { return v ? *v : QStringLiteral("none"); };
        // The text reads id, parent, index: moving folder 1 to the top level at place 1 gives
        // "folder 1 none 1".
        QObject::connect(&tree, &NavigationTree::folder_move_requested,
                         [this](qint64 id, std::optional<qint64> parent, int index) {
                             calls << QStringLiteral("folder %1 %2 %3")
                                          .arg(id)
                                          .arg(parent ? QString::number(*parent) : QStringLiteral("none"))
                                          .arg(index);
                         });
        QObject::connect(&tree, &NavigationTree::file_category_move_requested,
                         [this, opt](const QString& id, const std::optional<QString>& parent, int index) {
                             calls << QStringLiteral("category %1 %2 %3").arg(id, opt(parent)).arg(index);
                         });
        QObject::connect(&tree, &NavigationTree::bookmark_reorder_requested,
                         [this](const QString& id, const QString& group, int index) {
                             calls << QStringLiteral("bookmark %1 %2 %3").arg(id, group).arg(index);
                         });
        QObject::connect(
            &tree, &NavigationTree::bookmark_group_reorder_requested,
            [this](const QString& id, int index) { calls << QStringLiteral("group %1 %2").arg(id).arg(index); });
        // Ids are joined with commas in the order received, so "assets 3,4 2" means assets 3 and 4
        // on folder 2, and a changed order would fail the comparison.
        QObject::connect(&tree, &NavigationTree::assets_drop_requested,
                         [this](const QList<qint64>& ids, qint64 folder) {
                             QStringList text;
                             for (qint64 id : ids) text << QString::number(id);
                             calls << QStringLiteral("assets %1 %2").arg(text.join(',')).arg(folder);
                         });
        QObject::connect(&tree, &NavigationTree::external_files_drop_requested,
                         [this](const QStringList& paths, qint64 folder) {
                             calls << QStringLiteral("files %1 %2").arg(paths.join(',')).arg(folder);
                         });
        // The category is a plain string here, not an optional. The brackets keep an empty one
        // visible, as in "managed f1,f2 []" for a drop on the root.
        QObject::connect(&tree, &NavigationTree::managed_files_drop_requested,
                         [this](const QStringList& ids, const QString& category) {
                             calls << QStringLiteral("managed %1 [%2]").arg(ids.join(','), category);
                         });
        // Uses a different first word from the folder request above, so a file drop sent to the
        // wrong library cannot compare as equal.
        QObject::connect(&tree, &NavigationTree::external_file_library_drop_requested,
                         [this, opt](const QStringList& paths, const std::optional<QString>& category) {
                             calls << QStringLiteral("library-files %1 %2").arg(paths.join(','), opt(category));
                         });
    }
};

// Goes through setUrls, as file managers and browsers do, so local files and web links arrive in
// the same format and the tree has to tell them apart.
std::unique_ptr<QMimeData> urls_mime(const QStringList& urls) {
    auto mime = std::make_unique<QMimeData>();
    QList<QUrl> list;
    for (const QString& url : urls) list << QUrl(url);
    mime->setUrls(list);
    return mime;
}

}  // namespace

// Qt Test runs a slot once for each row its matching _data slot adds. Each row gets a new Fixture,
// so rows cannot affect one another.
class TestNavigationTree : public QObject {
    Q_OBJECT
private slots:
    void construction();
    void folder_zones_data();
    void folder_zones();
    void category_zones_data();
    void category_zones();
    void bookmark_plan_data();
    void bookmark_plan();
    void bookmark_line_follows_plan();
    void escape_cancels_bookmark_drag();
    void drag_move_rules_data();
    void drag_move_rules();
    void drop_payloads_data();
    void drop_payloads();
    void section_press_folds_without_selecting();
    void count_delegate_paints_text_right();
};

// Checks the state before any row or drag exists.
void TestNavigationTree::construction() {
    NavigationTree tree;
    QCOMPARE(tree.columnCount(), 2);
    QVERIFY(tree.acceptDrops());
    QCOMPARE(tree.dragDropMode(), QAbstractItemView::DragDrop);
    QCOMPARE(tree.defaultDropAction(), Qt::MoveAction);
    QCOMPARE(tree.autoScrollMargin(), 24);
    QFrame* line = tree.bookmark_drop_line();
    QCOMPARE(line->objectName(), QStringLiteral("bookmarkDropIndicator"));
    // As a child of the viewport the line shares its coordinates with visualItemRect, which the
    // tests of the line's position rely on.
    QCOMPARE(line->parentWidget(), tree.viewport());
    QCOMPARE(line->height(), 2);
    // Keeps the line from taking mouse events away from the rows it is drawn over.
    QVERIFY(line->testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(line->isHidden());
}

// Expected indexes count the target's children with the dragged folder already taken out. The top
// quarter of a row means before it, the bottom part after it, and the middle means into it as the
// last child.
void TestNavigationTree::folder_zones_data() {
    QTest::addColumn<QByteArray>("dragged");
    QTest::addColumn<QString>("target");  // a row label, or "" for empty space
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("expected");
    // The top level is A, B, C. The gap below B is place 2, and taking A out from in front of it
    // leaves 1. The gap above C in the next row is the same gap, so it gives the same index.
    QTest::newRow("A below B: between B and C") << QByteArray("1") << "B" << 0.9 << "folder 1 none 1";
    QTest::newRow("A above C: index 1 as well") << QByteArray("1") << "C" << 0.1 << "folder 1 none 1";
    // C comes after the gap here, so taking it out shifts nothing and the place stays 0.
    QTest::newRow("C above A: first") << QByteArray("3") << "A" << 0.1 << "folder 3 none 0";
    QTest::newRow("C below A") << QByteArray("3") << "A" << 0.8 << "folder 3 none 1";
    // B already holds E, so A is appended at index 1. For E dropped on B below, E itself is not
    // counted, which leaves index 0.
    QTest::newRow("A middle of B: last child of B") << QByteArray("1") << "B" << 0.5 << "folder 1 2 1";
    QTest::newRow("E middle of its own parent") << QByteArray("5") << "B" << 0.5 << "folder 5 2 0";
    QTest::newRow("A above E: sibling under B") << QByteArray("1") << "E" << 0.1 << "folder 1 2 0";
    QTest::newRow("just past a quarter is the middle") << QByteArray("1") << "C" << 0.3 << "folder 1 3 0";
    // Neither the section nor empty space points between two folders, so the request carries no
    // parent and this fixed index instead of a counted place.
    QTest::newRow("on the folder section") << QByteArray("2") << "文件夹分类" << 0.5 << "folder 2 none 1000000";
    QTest::newRow("on empty space") << QByteArray("2") << "" << 0.0 << "folder 2 none 1000000";
}

// Checks the move before the drop, so a failure shows which of the two phases refused the folder.
void TestNavigationTree::folder_zones() {
    QFETCH(QByteArray, dragged);
    QFETCH(QString, target);
    QFETCH(double, fraction);
    QFETCH(QString, expected);
    Fixture f;
    Recorder rec(f.tree);
    auto mime = mime_of(FOLDER_MIME_TYPE, dragged);
    const QPoint pos = target.isEmpty() ? f.empty_space() : f.at(target, fraction);
    QVERIFY(f.drag_move(mime.get(), pos));
    QVERIFY(f.drop(mime.get(), pos));
    QCOMPARE(rec.calls, QStringList{expected});
    // A finished drop must also forget its target row.
    QCOMPARE(f.tree.drop_target(), nullptr);
}

// X and Y are children 5 and 6. The gap below Y is raw place 7; without the five view rows and X
// itself that becomes 1.
void TestNavigationTree::category_zones_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("expected");
    // Places among categories leave out the five view rows above them.
    QTest::newRow("X below Y") << "Y" << 0.9 << "category X none 1";
    QTest::newRow("X above Y") << "Y" << 0.1 << "category X none 0";
    // Y has no children yet, so the place inside it is 0 and Y becomes the parent.
    QTest::newRow("X into Y") << "Y" << 0.5 << "category X Y 0";
    QTest::newRow("X on empty space") << "" << 0.0 << "category X none 1000000";
}

void TestNavigationTree::category_zones() {
    QFETCH(QString, target);
    QFETCH(double, fraction);
    QFETCH(QString, expected);
    Fixture f;
    Recorder rec(f.tree);
    auto mime = mime_of(FILE_CATEGORY_MIME_TYPE, "X");
    const QPoint pos = target.isEmpty() ? f.empty_space() : f.at(target, fraction);
    QVERIFY(f.drag_move(mime.get(), pos));
    QVERIFY(f.drop(mime.get(), pos));
    QCOMPARE(rec.calls, QStringList{expected});
}

// Groups move only among groups, and bookmarks only within their own group. Unlike folders there
// is no middle zone: 0.2 means above the target row and 0.8 below it.
void TestNavigationTree::bookmark_plan_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("expected");  // empty: refused
    QTest::newRow("group C above A") << "GC"
                                     << "GA" << 0.2 << "group GC 0";
    // The root holds the radar row, GA, GB and GC. The gap below GB is raw place 3; without the
    // radar row and GA itself the index is 1.
    QTest::newRow("group A below B") << "GA"
                                     << "GB" << 0.8 << "group GA 1";
    QTest::newRow("group A below C") << "GA"
                                     << "GC" << 0.8 << "group GA 2";
    // Dropping a row on itself would change nothing, so no request is expected.
    QTest::newRow("group on itself") << "GB"
                                     << "GB" << 0.8 << "";
    QTest::newRow("group on a bookmark") << "GA"
                                         << "gb1" << 0.8 << "";
    QTest::newRow("group on the radar row") << "GB"
                                            << "店铺上新雷达" << 0.8 << "";
    // The gap below ga2 is place 2 in the group, and taking ga1 out in front of it gives 1. A
    // group holds only bookmarks, so no other row has to be left out.
    QTest::newRow("bookmark 1 below 2") << "ga1"
                                        << "ga2" << 0.8 << "bookmark ga1 GA 1";
    QTest::newRow("bookmark 3 above 1") << "ga3"
                                        << "ga1" << 0.2 << "bookmark ga3 GA 0";
    QTest::newRow("bookmark into another group") << "ga1"
                                                 << "gb2" << 0.8 << "";
    QTest::newRow("bookmark on its group") << "ga1"
                                           << "GA" << 0.8 << "";
}

// One expectation decides four checks: whether the move is accepted, whether the line shows,
// whether the drop is accepted and what is requested. A plan that is shown but not carried out, or
// the reverse, fails.
void TestNavigationTree::bookmark_plan() {
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(double, fraction);
    QFETCH(QString, expected);
    Fixture f;
    // The Fixture does not record this row under its label, so it is looked up by position: the
    // bookmark root is the second top-level row and the radar row its first child.
    f.rows["店铺上新雷达"] = f.tree.topLevelItem(1)->child(0);
    Recorder rec(f.tree);
    // Lets the tree build the payload and start its own drag, so the test need not know the
    // bookmark format.
    std::unique_ptr<QMimeData> mime = f.tree._begin_drag(f.rows.value(source));
    QVERIFY(mime);
    const QPoint pos = f.at(target, fraction);
    QCOMPARE(f.drag_move(mime.get(), pos), !expected.isEmpty());
    QCOMPARE(f.tree.bookmark_drop_line()->isVisible(), !expected.isEmpty());
    QCOMPARE(f.drop(mime.get(), pos), !expected.isEmpty());
    QCOMPARE(rec.calls, expected.isEmpty() ? QStringList{} : QStringList{expected});
    // Holds for both outcomes: a drop that is carried out hides the line, and a refused one must
    // not leave it showing.
    QVERIFY(f.tree.bookmark_drop_line()->isHidden());
}

// The line marks the gap where the bookmark would land, so it has to jump between the edges of one
// row as the pointer crosses that row.
void TestNavigationTree::bookmark_line_follows_plan() {
    Fixture f;
    std::unique_ptr<QMimeData> mime = f.tree._begin_drag(f.rows["ga1"]);
    const QRect r = f.tree.visualItemRect(f.rows["ga2"]);
    QVERIFY(f.drag_move(mime.get(), f.at("ga2", 0.8)));
    // QRect::bottom() is top + height - 1, so the line starts on the last pixel row of ga2 and not
    // on the first one below it.
    QCOMPARE(f.tree.bookmark_drop_line()->y(), r.bottom());
    QVERIFY(f.drag_move(mime.get(), f.at("ga2", 0.2)));
    QCOMPARE(f.tree.bookmark_drop_line()->y(), r.top());
    // Runs from the row's indent to 5 pixels before the right edge: a viewport 300 wide with the
    // row at 40 gives 255. A negative left edge counts as 0, so the line never gets wider than the
    // viewport allows.
    QCOMPARE(f.tree.bookmark_drop_line()->width(), f.tree.viewport()->width() - std::max(0, r.left()) - 5);
    // A drag that is not a bookmark hides the line again.
    auto folder = mime_of(FOLDER_MIME_TYPE, "1");
    // The result is ignored on purpose, since only the effect on the line matters in this step.
    f.drag_move(folder.get(), f.at("B", 0.5));
    QVERIFY(f.tree.bookmark_drop_line()->isHidden());
    f.tree._finish_drag();
}

// Escape has to end the planned move at once, even though drag events may still arrive afterwards.
void TestNavigationTree::escape_cancels_bookmark_drag() {
    Fixture f;
    Recorder rec(f.tree);
    std::unique_ptr<QMimeData> mime = f.tree._begin_drag(f.rows["GC"]);
    // Puts the line on screen first; without this the later check that it is hidden would prove
    // nothing.
    QVERIFY(f.drag_move(mime.get(), f.at("GA", 0.2)));
    QTest::keyClick(&f.tree, Qt::Key_Escape);
    QVERIFY(f.tree.bookmark_drag_cancelled());
    QVERIFY(f.tree.bookmark_drop_line()->isHidden());
    // The same payload at the same point was accepted just before, so only the cancelled state can
    // explain the refusal.
    QVERIFY(!f.drop(mime.get(), f.at("GA", 0.2)));
    QVERIFY(rec.calls.isEmpty());
    // The next drag starts afresh.
    f.tree._finish_drag();
    // Assigning frees the first payload. The same row is dragged again to show that cancelling
    // does not stick to it.
    mime = f.tree._begin_drag(f.rows["GC"]);
    QVERIFY(!f.tree.bookmark_drag_cancelled());
    QVERIFY(f.drop(mime.get(), f.at("GA", 0.2)));
    QCOMPARE(rec.calls, QStringList{"group GC 0"});
}

// Acceptance depends on the payload's format, the kind of target row and the write permission of
// the module concerned. The tables for drops check the content.
void TestNavigationTree::drag_move_rules_data() {
    QTest::addColumn<QString>("format");  // "urls" for a local file URL
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("library");
    QTest::addColumn<bool>("file_library");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("files on 全部包款") << "urls"
                                       << "全部包款" << true << true << false;
    QTest::newRow("files on a folder") << "urls"
                                       << "A" << true << true << true;
    QTest::newRow("files on the file library") << "urls"
                                               << "文件库" << true << true << true;
    // Differs from the accepted folder row above in two ways: the library is read-only and the
    // folder has lost its drop flag.
    QTest::newRow("files on a closed folder") << "urls-closed"
                                              << "A" << false << true << false;
    QTest::newRow("managed files on a category") << FILE_LIBRARY_MIME_TYPE << "X" << true << true << true;
    QTest::newRow("managed files on a folder") << FILE_LIBRARY_MIME_TYPE << "A" << true << true << false;
    QTest::newRow("category on 全部文件") << FILE_CATEGORY_MIME_TYPE << "全部文件" << true << true << false;
    QTest::newRow("category, file library read-only") << FILE_CATEGORY_MIME_TYPE << "Y" << true << false << false;
    // Empty space stands for the top level, so it needs write permission just as a category row
    // does.
    QTest::newRow("category on empty, read-only") << FILE_CATEGORY_MIME_TYPE << "" << true << false << false;
    QTest::newRow("assets on a folder") << ASSET_MIME_TYPE << "B" << true << true << true;
    // Assets need a real folder to land in. A folder is accepted on the same section in the next
    // row, because it can become a top-level one.
    QTest::newRow("assets on the folder section") << ASSET_MIME_TYPE << "文件夹分类" << true << true << false;
    QTest::newRow("folder on the folder section") << FOLDER_MIME_TYPE << "文件夹分类" << true << true << true;
    QTest::newRow("folder, library read-only") << FOLDER_MIME_TYPE << "B" << false << true << false;
    QTest::newRow("folder on a category") << FOLDER_MIME_TYPE << "X" << true << true << false;
    QTest::newRow("folder on the library section") << FOLDER_MIME_TYPE << "资料库" << true << true << false;
    QTest::newRow("plain text") << "text/plain"
                                << "A" << true << true << false;
}

void TestNavigationTree::drag_move_rules() {
    QFETCH(QString, format);
    QFETCH(QString, target);
    QFETCH(bool, library);
    QFETCH(bool, file_library);
    QFETCH(bool, accepted);
    Fixture f;
    f.tree.set_module_write_permissions(library, file_library);
    std::unique_ptr<QMimeData> mime;
    if (format.startsWith("urls")) {
        mime = urls_mime({QUrl::fromLocalFile("/tmp/a.jpg").toString()});
        // The window takes the drop flag off folders while the library is read-only.
        if (format == "urls-closed") f.rows[target]->setFlags(f.rows[target]->flags() & ~Qt::ItemIsDropEnabled);
    } else {
        // The same payload serves every format. For assets "1" is not a list, yet the move is
        // expected to be accepted; a bad list only counts at the drop.
        mime = mime_of(format, "1");
    }
    const QPoint pos = target.isEmpty() ? f.empty_space() : f.at(target, 0.5);
    QCOMPARE(f.drag_move(mime.get(), pos), accepted);
    // Empty space has no row to colour, so even an accepted drag there must leave no target.
    QTreeWidgetItem* highlighted = accepted && !target.isEmpty() ? f.rows[target] : nullptr;
    QCOMPARE(f.tree.drop_target(), highlighted);
    if (highlighted) QCOMPARE(highlighted->background(0).color(), QColor("#514329"));
    // Sets the same values again. Even without a change this has to drop the current target and
    // its highlight.
    f.tree.set_module_write_permissions(library, file_library);
    QCOMPARE(f.tree.drop_target(), nullptr);
    // An invalid QVariant means the background was removed, not painted over with another colour,
    // so the row takes its normal look from the view again.
    if (highlighted) QCOMPARE(highlighted->data(0, Qt::BackgroundRole), QVariant());
}

// Checks what the tree reads out of each payload. An empty expectation means that no request is
// sent and the drop is not accepted.
void TestNavigationTree::drop_payloads_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("library");
    QTest::addColumn<QString>("expected");  // empty: ignored
    // A file URL as text. The tree must turn it back into the plain path /tmp/a.jpg.
    const QByteArray local = QUrl::fromLocalFile("/tmp/a.jpg").toString().toUtf8();
    QTest::newRow("local files on a folder") << "urls" << local << "A" << true << "files /tmp/a.jpg 1";
    // For outside files the root means no category, "none", whereas managed files dropped there
    // report an empty string, "[]".
    QTest::newRow("local files on the file library")
        << "urls" << local << "文件库" << true << "library-files /tmp/a.jpg none";
    QTest::newRow("local files on a category") << "urls" << local << "Y" << true << "library-files /tmp/a.jpg Y";
    // The folder itself would take files, but a web link has no local path and leaves nothing to
    // import.
    QTest::newRow("web links only") << "urls" << QByteArray("https://example.com/a.jpg") << "A" << true << "";
    QTest::newRow("files on a folder, library read-only") << "urls" << local << "A" << false << "";
    // Ids are separated by line feeds. Splitting gives f1, an empty part, f2 and another empty
    // part; the empty ones are dropped.
    QTest::newRow("managed files on the root")
        << FILE_LIBRARY_MIME_TYPE << QByteArray("f1\n\nf2\n") << "文件库" << true << "managed f1,f2 []";
    QTest::newRow("managed files on a category")
        << FILE_LIBRARY_MIME_TYPE << QByteArray("f1") << "X" << true << "managed f1 [X]";
    // Ids must be pure ASCII. Bytes above 0x7F discard the whole payload here and in the category
    // row below.
    QTest::newRow("managed files, not ASCII") << FILE_LIBRARY_MIME_TYPE << QByteArray("f\xc3\xa9") << "X" << true << "";
    QTest::newRow("category id not ASCII")
        << FILE_CATEGORY_MIME_TYPE << QByteArray("\xe5\x88\x86") << "Y" << true << "";
    // The asset payload is a JSON list of numbers. The object in the next row is also valid JSON,
    // but it is not a list and so is ignored.
    QTest::newRow("assets on a folder") << ASSET_MIME_TYPE << QByteArray("[3, 4]") << "B" << true << "assets 3,4 2";
    QTest::newRow("assets not a list") << ASSET_MIME_TYPE << QByteArray("{\"a\": 1}") << "B" << true << "";
    QTest::newRow("assets, library read-only") << ASSET_MIME_TYPE << QByteArray("[3]") << "B" << false << "";
    QTest::newRow("assets on a category") << ASSET_MIME_TYPE << QByteArray("[3]") << "X" << true << "";
    QTest::newRow("folder id not a number") << FOLDER_MIME_TYPE << QByteArray("abc") << "B" << true << "";
    QTest::newRow("folder, library read-only") << FOLDER_MIME_TYPE << QByteArray("1") << "B" << false << "";
}

void TestNavigationTree::drop_payloads() {
    QFETCH(QString, format);
    QFETCH(QByteArray, payload);
    QFETCH(QString, target);
    QFETCH(bool, library);
    QFETCH(QString, expected);
    Fixture f;
    // The file library stays writable in every row, so a refusal never comes from its permission.
    f.tree.set_module_write_permissions(library, true);
    Recorder rec(f.tree);
    auto mime = format == "urls" ? urls_mime({QString::fromUtf8(payload)}) : mime_of(format, payload);
    // Aims at the middle of the row, which for folders and categories means into it.
    QCOMPARE(f.drop(mime.get(), f.at(target, 0.5)), !expected.isEmpty());
    QCOMPARE(rec.calls, expected.isEmpty() ? QStringList{} : QStringList{expected});
}

void TestNavigationTree::section_press_folds_without_selecting() {
    Fixture f;
    QTreeWidgetItem* section = f.rows["资料库"];
    // Gives the tree a current row elsewhere, so a press on the section that moved the selection
    // would show up.
    f.tree.setCurrentItem(f.rows["A"]);
    QSignalSpy clicks(&f.tree, &QTreeWidget::itemClicked);
    QVERIFY(section->isExpanded());
    QTest::mouseClick(f.tree.viewport(), Qt::LeftButton, {}, f.at("资料库", 0.5));
    QVERIFY(!section->isExpanded());
    QCOMPARE(f.tree.currentItem(), f.rows["A"]);
    // The press is used up by folding, so listeners to itemClicked never take a section for a page
    // to open.
    QCOMPARE(clicks.count(), 0);
    // The section is the first row and does not move when it folds, so the same point hits it
    // again. Unfolding also brings back its child, which the last click needs.
    QTest::mouseClick(f.tree.viewport(), Qt::LeftButton, {}, f.at("资料库", 0.5));
    QVERIFY(section->isExpanded());
    // Other rows select as usual.
    QTest::mouseClick(f.tree.viewport(), Qt::LeftButton, {}, f.at("全部包款", 0.5));
    QCOMPARE(f.tree.currentItem(), f.rows["全部包款"]);
}

// Paints the delegate into an image and measures where dark pixels fall, which needs no window on
// screen.
void TestNavigationTree::count_delegate_paints_text_right() {
    QStandardItemModel model(1, 1);
    QTreeView view;
    view.setModel(&model);
    NavigationCountDelegate delegate;
    auto render = [&](const QString& text) {
        model.setData(model.index(0, 0), text);
        // Sets black text explicitly, so a theme with light text cannot make the pixel test miss
        // it.
        model.setData(model.index(0, 0), QColor(Qt::black), Qt::ForegroundRole);
        QStyleOptionViewItem option;
        option.initFrom(&view);
        // The cell covers the whole image, so an image column is also a position within the cell.
        option.rect = QRect(0, 0, 60, 20);
        option.widget = &view;
        // A size in pixels keeps the text equally large at any screen resolution, which the limits
        // below depend on.
        option.font.setPixelSize(14);
        QImage image(60, 20, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        delegate.paint(&painter, option, model.index(0, 0));
        // The painter must finish before the image it draws on is handed out.
        painter.end();
        return image;
    };
    // Returns the first and last column with a pixel darker than mid-grey, or -1 for both if there
    // is none. One such pixel is enough for a column, and light anti-aliased edges do not count.
    auto dark_columns = [](const QImage& image) {
        int first = -1, last = -1;
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                if (qGray(image.pixel(x, y)) < 128) {
                    if (first < 0) first = x;
                    last = x;
                    break;
                }
            }
        }
        return std::pair{first, last};
    };
    // In a cell 60 pixels wide, "12" must lie wholly in the right half and reach one of the last
    // five columns, 55 to 59.
    const auto [first, last] = dark_columns(render("12"));
    QVERIFY(first > 30);  // right-aligned
    QVERIFY(last >= 55);  // no inner margin before the cell's edge
    // With no text nothing dark may be painted, so rows without a count stay blank.
    QCOMPARE(dark_columns(render("")).first, -1);
}

// Supplies a main with a QApplication, which widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestNavigationTree)
#include "tst_navigation_tree.moc"
