/*
 * Sends synthetic mouse, key, drag and drop events to AssetListWidget and ImportDropLabel and
 * checks the selection, signals, texts and drag payload that result. QtTest runs init() before and
 * cleanup() after each test function and each data row, so a test starts with a newly filled,
 * visible list. Tests build a selection with select_row(), and drops are built from url_mime() and
 * delivered with sendEvent(), which returns once the widget has handled them.
 */
#include <QDragEnterEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QSignalSpy>
#include <QTest>

#include "views/asset_drag.h"
#include "views/asset_list.h"

using namespace qimu;

namespace {

// The caller owns the result. Drag and drop events only borrow the pointer, so the tests keep it
// in a unique_ptr that outlives the events.
QMimeData* url_mime(const QList<QUrl>& urls) {
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    return mime;
}

}  // namespace

class TestAssetList : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void right_click_rules_data();
    void right_click_rules();
    void escape_clears();
    void drag_payload_and_read_only();
    void file_drops();
    void label_drops_data();
    void label_drops();
    void label_text_during_drag();

private:
    // Adds to the selection without clearing it or moving the current index, so calling it for
    // rows 0 and 2 leaves both selected.
    void select_row(int row) { list_->selectionModel()->select(list_->model()->index(row, 0), QItemSelectionModel::Select); }
    // Ownership passes to the caller. The result is null when nothing is selected.
    QMimeData* drag_data() const { return list_->model()->mimeData(list_->selectionModel()->selectedIndexes()); }

    std::unique_ptr<AssetListWidget> list_;
};

void TestAssetList::init() {
    list_ = std::make_unique<AssetListWidget>();
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setDragDropMode(QAbstractItemView::DragDrop);
    QList<AssetRecord> records;
    // The ids are unsorted, so a row number can't be mistaken for an id: rows 0 to 3 hold 12, 5, 9
    // and 3. The expected ids in the right-click table depend on this order.
    for (int id : {12, 5, 9, 3}) records.append({{"id", id}, {"name", QStringLiteral("素材 %1").arg(id)}});
    list_->set_records(records);
    // The empty-area click at (200, 390) relies on this size.
    list_->resize(400, 400);
    list_->show();
}

void TestAssetList::cleanup() {
    list_.reset();
}

void TestAssetList::right_click_rules_data() {
    QTest::addColumn<QList<int>>("selected_rows");
    QTest::addColumn<int>("clicked_row");  // -1: empty area
    QTest::addColumn<QList<qint64>>("expected_ids");
    QTest::addColumn<bool>("emits");
    QTest::newRow("empty area keeps selection") << QList<int>{0, 2} << -1 << QList<qint64>{12, 9} << false;
    QTest::newRow("inside multiple selection") << QList<int>{0, 2} << 2 << QList<qint64>{12, 9} << true;
    // Row 3 holds id 3, so the click replaces the selected 12 and 9 with 3 alone.
    QTest::newRow("outside selection selects alone") << QList<int>{0, 2} << 3 << QList<qint64>{3} << true;
    QTest::newRow("nothing selected") << QList<int>{} << 1 << QList<qint64>{5} << true;
}

void TestAssetList::right_click_rules() {
    QFETCH(QList<int>, selected_rows);
    QFETCH(int, clicked_row);
    QFETCH(QList<qint64>, expected_ids);
    QFETCH(bool, emits);
    for (int row : selected_rows) select_row(row);
    QSignalSpy spy(list_.get(), &AssetListWidget::context_menu_requested);
    // Both points are in viewport coordinates, which is why the click goes to the viewport. The
    // fixed point must stay clear of the four items, or the empty-area row would test a click on
    // an item.
    const QPoint pos = clicked_row < 0 ? QPoint(200, 390)
                                       : list_->visualRect(list_->model()->index(clicked_row, 0)).center();
    QTest::mouseClick(list_->viewport(), Qt::RightButton, Qt::NoModifier, pos);
    QList<qint64> selected = list_->selected_asset_ids();
    // Both lists are sorted because only the set of selected ids matters here.
    std::sort(selected.begin(), selected.end());
    QList<qint64> sorted_expected = expected_ids;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    QCOMPARE(selected, sorted_expected);
    QCOMPARE(spy.count(), emits ? 1 : 0);
    if (emits) {
        // Argument 1 is the clicked asset's id and argument 0 the ids selected after the click.
        // The second comparison is unsorted, so the signal must use the same order as
        // selected_asset_ids().
        QCOMPARE(spy.last().at(1).toLongLong(), list_->asset_id(clicked_row));
        QCOMPARE(spy.last().at(0).value<QList<qint64>>(), list_->selected_asset_ids());
        if (expected_ids.size() == 1) QCOMPARE(list_->currentIndex().row(), clicked_row);
    }
}

void TestAssetList::escape_clears() {
    select_row(1);
    list_->setFocus();
    QTest::keyClick(list_.get(), Qt::Key_Escape);
    QVERIFY(list_->selected_asset_ids().isEmpty());
}

void TestAssetList::drag_payload_and_read_only() {
    select_row(0);
    select_row(3);
    std::unique_ptr<QMimeData> mime(drag_data());
    QVERIFY(mime);
    // Rows 0 and 3 are read back as two ids. The raw bytes are checked next because a count would
    // not show which separator was written.
    QCOMPARE(parse_asset_ids(mime->data(ASSET_MIME_TYPE))->size(), 2);
    QVERIFY(mime->data(ASSET_MIME_TYPE).contains(", "));
    QVERIFY(!mime->hasUrls());
    list_->clearSelection();
    QVERIFY(drag_data() == nullptr);

    QVERIFY(list_->dragEnabled());
    // Read-only mode turns off dragging out as well as dropping in, and making the list writable
    // again restores dragging.
    list_->set_writable(false);
    QVERIFY(!list_->dragEnabled());
    QVERIFY(!list_->viewport()->acceptDrops());
    list_->set_writable(true);
    QVERIFY(list_->dragEnabled());
}

void TestAssetList::file_drops() {
    QSignalSpy spy(list_.get(), &AssetListWidget::external_import_requested);
    list_->set_import_target_name("样衣");
    // One web address and one local file: the drag is accepted, but only /tmp/x.jpg may reach the
    // import signal.
    std::unique_ptr<QMimeData> mime(url_mime({QUrl("https://a.example/x.jpg"), QUrl::fromLocalFile("/tmp/x.jpg")}));
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list_->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QVERIFY(list_->drop_overlay()->isVisible());
    QCOMPARE(list_->drop_overlay()->text(), QStringLiteral("释放以导入到：样衣"));
    // The overlay lies 42 pixels inside the viewport on each side, so a viewport 400 wide gives an
    // overlay 316 wide.
    QCOMPARE(list_->drop_overlay()->geometry(), list_->viewport()->rect().adjusted(42, 42, -42, -42));
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list_->viewport(), &drop);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.last().at(0).toStringList(), QStringList{"/tmp/x.jpg"});
    QVERIFY(!list_->drop_overlay()->isVisible());

    // Its own asset drags carry no URLs and are refused.
    std::unique_ptr<QMimeData> own(asset_ids_mime_data({12}));
    QDragEnterEvent own_enter(QPoint(50, 50), Qt::CopyAction, own.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list_->viewport(), &own_enter);
    QVERIFY(!own_enter.isAccepted());

    // Read-only: the overlay goes, drops are refused.
    QApplication::sendEvent(list_->viewport(), &enter);
    // The drag sent just before has not been dropped, so this also checks switching to read-only
    // in the middle of a drag.
    list_->set_writable(false);
    QVERIFY(!list_->drop_overlay()->isVisible());
    QDragEnterEvent refused(QPoint(50, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    // Goes to the list itself, since the viewport stops accepting drops in read-only mode.
    QApplication::sendEvent(list_.get(), &refused);
    QVERIFY(!refused.isAccepted());
    QDropEvent refused_drop(QPointF(50, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list_.get(), &refused_drop);
    // Still the one import from the accepted drop above.
    QCOMPARE(spy.count(), 1);
}

void TestAssetList::label_drops_data() {
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QStringList>("imported");
    QTest::newRow("local") << QList<QUrl>{QUrl::fromLocalFile("/tmp/a.png")} << QStringList{"/tmp/a.png"};
    // An empty expected list means the drop is refused and nothing is emitted. The drag enter is
    // accepted all the same, because the label sorts out local files only at the drop.
    QTest::newRow("web only") << QList<QUrl>{QUrl("https://example.com/a.png")} << QStringList{};
}

void TestAssetList::label_drops() {
    QFETCH(QList<QUrl>, urls);
    QFETCH(QStringList, imported);
    ImportDropLabel label(QStringLiteral("暂无素材"));
    // An empty target name makes the label fall back to 未分类 in its drag text.
    label.set_import_target_name(QString());
    QSignalSpy spy(&label, &ImportDropLabel::external_import_requested);
    std::unique_ptr<QMimeData> mime(url_mime(urls));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&label, &enter);
    QVERIFY(enter.isAccepted());
    QCOMPARE(label.property("dragActive").toBool(), true);
    QCOMPARE(label.text(), QStringLiteral("释放以导入到：未分类"));
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&label, &drop);
    // Text and dragActive return to normal after a refused drop too, so a web-only drag can't
    // leave the label stuck in its drag state.
    QCOMPARE(label.text(), QStringLiteral("暂无素材"));
    QCOMPARE(label.property("dragActive").toBool(), false);
    QCOMPARE(drop.isAccepted(), !imported.isEmpty());
    QCOMPARE(spy.count(), imported.isEmpty() ? 0 : 1);

    // No URLs: refused, nothing changes.
    QMimeData text;
    text.setText("hello");
    QDragEnterEvent plain(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&label, &plain);
    QVERIFY(!plain.isAccepted());
    QCOMPARE(label.property("dragActive").toBool(), false);
}

void TestAssetList::label_text_during_drag() {
    ImportDropLabel label(QStringLiteral("暂无素材"));
    std::unique_ptr<QMimeData> mime(url_mime({QUrl::fromLocalFile("/tmp/a.png")}));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&label, &enter);
    // A normal text set during a drag is kept for later and must not replace the drag text. It
    // appears once the drag leaves, while outside a drag a new text shows at once.
    label.set_normal_text(QStringLiteral("此文件夹为空"));
    QCOMPARE(label.text(), QStringLiteral("释放以导入到：未分类"));
    QDragLeaveEvent leave;
    QApplication::sendEvent(&label, &leave);
    QCOMPARE(label.text(), QStringLiteral("此文件夹为空"));
    label.set_normal_text(QStringLiteral("暂无素材"));
    QCOMPARE(label.text(), QStringLiteral("暂无素材"));
}

// The Q_OBJECT class is declared in this .cpp, so the moc output has to be included after it for
// the program to build.
QTEST_MAIN(TestAssetList)
#include "tst_asset_list.moc"
