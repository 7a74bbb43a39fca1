#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QStackedWidget>
#include <QTest>

#include "app/main_window.h"
#include "core/hashing.h"
#include "library/library_repository.h"
#include "library_window_fixture.h"
#include "test_support.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/details_panel.h"
#include "views/immersive_gallery.h"
#include "views/preview_loader.h"

using namespace qimu;

// The list's row pictures are decoded only for rows in view and arrive later; these tests check
// that each row still gets its own picture and that selection by row stays right.

namespace {

struct Library : test::LibraryFixture {
    // An asset whose image is one flat colour, so a row's picture tells which asset it shows.
    qint64 add(const QString& name, const QColor& color, const QVariantMap& values = {}) {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(color);
        const qint64 id = add_image(image, name + ".png", name);
        QVariantMap all = values;
        all.insert("name", name);
        repo->update(id, all);
        return id;
    }

    // In the list view, large enough for a screenful of rows.
    std::unique_ptr<QimuWindow> open() const {
        QimuWindowOptions options;
        options.library = repo;
        auto window = std::make_unique<QimuWindow>(QString(), nullptr, options);
        window->resize(1200, 800);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) qWarning("window not exposed");
        window->_switch_management_view(1);
        QCoreApplication::processEvents();
        return window;
    }
};

void wait_for_pictures(QimuWindow& w) {
    QCoreApplication::processEvents();
    w.list_view->load_visible_pictures();
    QVERIFY(w.list_view->picture_loader()->wait_idle(60000));
    QCoreApplication::processEvents();
}

// The colour at the middle of a row's picture; invalid when the row has none yet.
QColor picture_colour(const QimuWindow& w, int row) {
    const QIcon icon = w.list_view->model()->index(row, 0).data(Qt::DecorationRole).value<QIcon>();
    if (icon.isNull()) return {};
    const QImage image = icon.pixmap(AssetListWidget::PICTURE_BOX).toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

bool near(const QColor& a, const QColor& b) {
    return a.isValid() && qAbs(a.red() - b.red()) < 24 && qAbs(a.green() - b.green()) < 24 &&
           qAbs(a.blue() - b.blue()) < 24;
}

}  // namespace

class TestMainWindowListPictures : public QObject {
    Q_OBJECT
private slots:
    void pictures_follow_their_rows_data();
    void pictures_follow_their_rows();
    void only_rows_near_view_are_decoded();
    void list_and_grid_agree_after_narrowing();
};

void TestMainWindowListPictures::pictures_follow_their_rows_data() {
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("colour_filter");
    QTest::newRow("search") << "green" << "";
    QTest::newRow("colour filter") << "" << "绿";
}

// After a filter change the rows are rebuilt in another order; a picture decoded for the old
// rows must not land on the row that now sits where its asset was.
void TestMainWindowListPictures::pictures_follow_their_rows() {
    QFETCH(QString, search);
    QFETCH(QString, colour_filter);
    Library lib;
    const QMap<QString, QColor> colours = {
        {"red", QColor(220, 30, 30)}, {"green", QColor(30, 200, 40)}, {"blue", QColor(30, 40, 220)}};
    QHash<qint64, QColor> colour_of;
    colour_of.insert(lib.add("red", colours["red"], {{"color_tags", "红"}}), colours["red"]);
    colour_of.insert(lib.add("green", colours["green"], {{"color_tags", "绿"}}), colours["green"]);
    colour_of.insert(lib.add("blue", colours["blue"], {{"color_tags", "蓝"}}), colours["blue"]);
    auto w = lib.open();
    wait_for_pictures(*w);
    QCOMPARE(w->list_view->count(), 3);
    for (int row = 0; row < 3; ++row) {
        QVERIFY2(near(picture_colour(*w, row), colour_of.value(w->list_view->asset_id(row))),
                 qPrintable(w->list_view->model()->index(row, 0).data().toString()));
    }

    if (!search.isEmpty()) w->search->setText(search);
    if (!colour_filter.isEmpty()) {
        QComboBox* box = w->filter_combos.at("color");
        box->setCurrentIndex(box->findData(colour_filter));
    }
    QCOMPARE(w->list_view->count(), 1);
    // Rebuilt rows start without pictures and get them once in view.
    wait_for_pictures(*w);
    QVERIFY(near(picture_colour(*w, 0), colours["green"]));
}

void TestMainWindowListPictures::only_rows_near_view_are_decoded() {
    Library lib;
    for (int i = 0; i < 60; ++i) lib.add(QString("a%1").arg(i), QColor::fromHsv(i * 6, 200, 200));
    auto w = lib.open();
    w->resize(1200, 500);
    wait_for_pictures(*w);
    QCOMPARE(w->list_view->count(), 60);
    QVERIFY(picture_colour(*w, 0).isValid());
    QVERIFY(!picture_colour(*w, 59).isValid());

    // Scrolled to the end, the last rows get theirs.
    w->list_view->scrollToBottom();
    wait_for_pictures(*w);
    QVERIFY(picture_colour(*w, 59).isValid());
}

// Rows are found through the grid's order: after a narrowing the same id must map to its own
// row in the list, and a list selection of several rows reaches the grid in row order.
void TestMainWindowListPictures::list_and_grid_agree_after_narrowing() {
    Library lib;
    QList<qint64> tagged;
    for (int i = 0; i < 6; ++i) {
        const qint64 id = lib.add(QString("b%1").arg(i), Qt::gray, {{"tags", i % 2 ? "通勤" : "度假"}});
        if (i % 2) tagged << id;
    }
    auto w = lib.open();
    QComboBox* tag = w->filter_combos.at("tag");
    tag->setCurrentIndex(tag->findData("通勤"));
    QCOMPARE(w->list_view->count(), 3);

    const qint64 middle = w->list_view->asset_id(1);
    QVERIFY(tagged.contains(middle));
    w->grid->set_selected_ids({middle}, true);
    QCOMPARE(w->list_view->selected_asset_ids(), QList<qint64>{middle});
    QVERIFY(w->list_view->selectionModel()->isRowSelected(1));
    QCOMPARE(w->details->record_id(), std::optional<qint64>(middle));

    // The list selects rows 2 and 0: the grid gets them in row order.
    QItemSelectionModel* rows = w->list_view->selectionModel();
    QAbstractItemModel* model = w->list_view->model();
    rows->select(model->index(2, 0), QItemSelectionModel::Select);
    rows->select(model->index(0, 0), QItemSelectionModel::Select);
    rows->select(model->index(1, 0), QItemSelectionModel::Deselect);
    const QList<qint64> expected = {w->list_view->asset_id(0), w->list_view->asset_id(2)};
    QCOMPARE(w->grid->selected_ids(), expected);
    QCOMPARE(w->details->record_id(), std::nullopt);

    // The gallery moving to an asset the filter hides changes nothing.
    const qint64 hidden = [&] {
        for (qint64 id : w->records_by_id.keys())
            if (!tagged.contains(id)) return id;
        return qint64(-1);
    }();
    w->_handle_gallery_current(hidden);
    QCOMPARE(w->grid->selected_ids(), expected);
}

QTEST_MAIN(TestMainWindowListPictures)
#include "tst_main_window_list_pictures.moc"
