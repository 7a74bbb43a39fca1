/*
 * Checks the asset picker dialog, its id index and the small dialog that asks where an image comes
 * from. Library builds records, folders and thumbnail files in a temporary data root, and most
 * tests open a dialog on it, narrow the list through the folder tree or the search field, click
 * items and compare the resulting ids. Selection is checked on two levels: what the list shows as
 * selected, and what the dialog keeps across folders. Icons and previews are decoded on pool
 * threads, so the tests that need them wait for the dialog to go idle before looking.
 */
#include <limits>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QThreadPool>
#include <QTreeWidget>
#include <QTest>

#include "boards/board_asset_picker.h"
#include "test_support.h"

using namespace qimu;

using Clicks = QList<std::pair<qint64, int>>;  // asset id, keyboard modifiers

namespace {

// Assets 1..6: 1, 2 in folder 10 ("托特"), 3 in its child 11, 4 in folder 20, 5 and 6 in none;
// 7 is trashed. Folder 30 hangs under a folder that is not listed.
struct Library {
    test::TempDataRoot root;
    QList<QVariantMap> records;
    QList<QVariantMap> folders;
    // Folder 10's set already contains asset 3 of its child 11. Folder 20 also names the trashed
    // asset 7, and folder 30 claims asset 6, so 6 does not count as uncategorized although the
    // tree has no entry for its folder.
    QHash<qint64, QSet<qint64>> folder_assets{{10, {1, 2, 3}}, {11, {3}}, {20, {4, 7}}, {30, {6}}};

    // A closed dialog's icon decodes run on, and the data root puts the environment back when it
    // goes (libvips's first use reads the environment): they end before it is touched.
    ~Library() { QThreadPool::globalInstance()->waitForDone(); }
    // The records hold absolute paths into this object's own temporary root, so a copy would refer
    // to files that it does not keep alive.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    Library() {
        // The gaps in both lists exercise the fallback for item texts: asset 2 has only a model
        // number, and asset 5 has neither name nor model number.
        const QStringList names{"黑色托特", "", "小号托特", "Red Bag", "", "腋下包", "回收"};
        const QStringList models{"TT-01", "TT-02", "", "RB-9", "", "", ""};
        for (int i = 0; i < names.size(); ++i) {
            const qint64 id = i + 1;
            // Thumbnails measure 40 × 30, a size the icon test expects to find unchanged in the
            // model.
            QImage image(40, 30, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(i * 40, 200, 200));
            const QString thumb = root.file(QStringLiteral("thumbs/%1.png").arg(id));
            QDir().mkpath(QFileInfo(thumb).absolutePath());
            image.save(thumb);
            // Only asset 4 gets an original on disk. The other records name an image path with no
            // file behind it, so a test that previews another asset has to write its own original.
            if (id == 4) {
                QDir().mkpath(root.file("images"));
                QImage original(64, 48, QImage::Format_RGB32);
                original.fill(Qt::red);
                original.save(root.file("images/4.jpg"));
            }
            records << QVariantMap{{"id", id},
                                   {"name", names[i]},
                                   {"model_no", models[i]},
                                   {"tags", id == 4 ? "Straße" : ""},
                                   {"material_tags", id == 1 ? "牛皮" : ""},
                                   {"color_tags", ""},
                                   {"folder_display", id <= 3 ? "托特" : ""},
                                   {"deleted", id == 7 ? 1 : 0},
                                   {"image_path", root.file(QStringLiteral("images/%1.jpg").arg(id))},
                                   {"thumb_path", thumb}};
        }
        // Newest first, as the snapshot lists them.
        std::reverse(records.begin(), records.end());
        // Folder 11 has an empty name to bring out the placeholder text, and folder 30 points at
        // parent 99, which is not in the list.
        folders << QVariantMap{{"id", 10}, {"parent_id", QVariant()}, {"name", "托特"}}
                << QVariantMap{{"id", 11}, {"parent_id", 10}, {"name", ""}}
                << QVariantMap{{"id", 20}, {"parent_id", QVariant()}, {"name", "腋下"}}
                << QVariantMap{{"id", 30}, {"parent_id", 99}, {"name", "孤儿"}};
    }
};

// Ids in row order, so comparisons check the order of the list as well as its content.
QList<qint64> visible(const BoardAssetPickerDialog& dialog) {
    QList<qint64> out;
    for (qint64 id : dialog.assets()->asset_model()->ids()) out << id;
    return out;
}

// Reads the list's own selection, which covers only the rows now shown. Assets selected under
// another folder appear in selected_asset_ids() instead.
QList<qint64> visibly_selected(const BoardAssetPickerDialog& dialog) {
    QList<qint64> out;
    for (int row : dialog.assets()->selected_rows()) out << dialog.assets()->asset_model()->asset_id(row);
    return out;
}

// The recursive flag is needed to reach child folders. A null result means that no entry has this
// exact text, which the layout test uses to show that the orphan folder is left out.
QTreeWidgetItem* tree_item(QTreeWidget* tree, const QString& text) {
    const QList<QTreeWidgetItem*> found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

// The point is in viewport coordinates, where an item view receives its mouse events. The asset
// has to be in the current list, and the dialog shown, for the point to hit its item.
QPoint centre_of(const BoardAssetPickerDialog& dialog, qint64 id) {
    const PickerAssetModel* model = dialog.assets()->asset_model();
    return dialog.assets()->visualRect(model->index(model->row_of(id))).center();
}

void click(BoardAssetPickerDialog& dialog, qint64 id, Qt::KeyboardModifiers modifiers = {}) {
    QTest::mouseClick(dialog.assets()->viewport(), Qt::LeftButton, modifiers, centre_of(dialog, id));
}

// Clicks are aimed at item rectangles, so the window has to be exposed and laid out before the
// first one.
void show(BoardAssetPickerDialog& dialog) {
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
}

}  // namespace

class TestAssetPicker : public QObject {
    Q_OBJECT
private slots:
    void layout_and_tree();
    void scope_and_search_data();
    void scope_and_search();
    void selection_across_folders();
    void click_rule_data();
    void click_rule();
    void double_click_keeps_selection();
    void icons_and_missing_records();
    void refill_drops_old_icons();
    void snapshot_map();
    void id_positions_data();
    void id_positions();
    void image_source_dialog_data();
    void image_source_dialog();
};

void TestAssetPicker::layout_and_tree() {
    Library lib;
    BoardAssetPickerDialog dialog(lib.records, lib.folders, lib.folder_assets);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("从栖木素材库选择"));
    QCOMPARE(dialog.search_field()->placeholderText(), QStringLiteral("搜索名称、款号、标签或材质"));
    QCOMPARE(dialog.category_tree()->objectName(), QStringLiteral("boardAssetCategoryTree"));
    QCOMPARE(dialog.assets()->objectName(), QStringLiteral("boardAssetList"));
    QCOMPARE(dialog.assets()->iconSize(), QSize(150, 110));
    QCOMPARE(dialog.assets()->gridSize(), QSize(180, 155));
    QCOMPARE(dialog.assets()->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(dialog.count_label()->text(), QStringLiteral("已选择 0 项"));
    QVERIFY(!dialog.add_button()->isEnabled());
    QCOMPARE(dialog.add_button()->text(), QStringLiteral("添加"));

    QTreeWidget* tree = dialog.category_tree();
    // Two fixed entries come first, followed by the two root folders. Folder 11 sits below 托特 and
    // folder 30 has no listed parent, so neither adds a top-level entry.
    QCOMPARE(tree->topLevelItemCount(), 4);
    QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("全部素材"));
    QCOMPARE(tree->topLevelItem(1)->text(0), QStringLiteral("未分类"));
    QCOMPARE(tree->topLevelItem(2)->text(0), QStringLiteral("托特"));
    QCOMPARE(tree->topLevelItem(3)->text(0), QStringLiteral("腋下"));
    QCOMPARE(tree->topLevelItem(2)->childCount(), 1);
    QCOMPARE(tree->topLevelItem(2)->child(0)->text(0), QStringLiteral("未命名文件夹"));
    QVERIFY(tree->topLevelItem(2)->isExpanded());
    QVERIFY(!tree_item(tree, "孤儿"));
    QCOMPARE(tree->currentItem(), tree->topLevelItem(0));

    // Texts: the name, else the model number, else "素材 " and the id; the trashed asset is absent.
    QCOMPARE(visible(dialog), (QList<qint64>{6, 5, 4, 3, 2, 1}));
    const PickerAssetModel* model = dialog.assets()->asset_model();
    QCOMPARE(model->text(model->row_of(2)), QStringLiteral("TT-02"));
    QCOMPARE(model->text(model->row_of(5)), QStringLiteral("素材 5"));
    QCOMPARE(model->data(model->index(model->row_of(5)), Qt::ToolTipRole).toString(), QStringLiteral("素材 5"));
}

void TestAssetPicker::scope_and_search_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QList<qint64>>("ids");
    QTest::newRow("all") << "全部素材"
                         << "" << QList<qint64>{6, 5, 4, 3, 2, 1};
    // Asset 5 is the only one that no folder set mentions; asset 6 is held back by folder 30.
    QTest::newRow("uncategorized") << "未分类"
                                   << "" << QList<qint64>{5};
    QTest::newRow("folder with its child") << "托特"
                                           << "" << QList<qint64>{3, 2, 1};
    QTest::newRow("child folder") << "未命名文件夹"
                                  << "" << QList<qint64>{3};
    // Folder 20 lists 4 and 7, but the trashed 7 never reaches the model.
    QTest::newRow("trashed id in a folder") << "腋下"
                                            << "" << QList<qint64>{4};
    // Asset 2 has no name and is found through its folder display text, while 1 and 3 contain the
    // word in their names.
    QTest::newRow("name") << "全部素材"
                          << "托特" << QList<qint64>{3, 2, 1};
    QTest::newRow("model number, other case") << "全部素材"
                                              << "tt-0" << QList<qint64>{2, 1};
    // The blanks around the word must be trimmed, otherwise nothing would match.
    QTest::newRow("material tag") << "全部素材"
                                  << " 牛皮 " << QList<qint64>{1};
    // Full folding turns ß into ss, so "Straße" and "STRASSE" both become "strasse". Plain
    // lowercasing would keep the ß and miss the tag.
    QTest::newRow("full case folding") << "全部素材"
                                       << "STRASSE" << QList<qint64>{4};
    // Search narrows the chosen scope and does not widen it: the uncategorized scope holds only
    // asset 5, whose folder display text is empty.
    QTest::newRow("folder display") << "未分类"
                                    << "托特" << QList<qint64>{};
    // The phrase runs from the name into the model number of asset 1, so it matches only if the
    // fields are searched as one text with a blank between them.
    QTest::newRow("fields joined by blanks") << "全部素材"
                                             << "黑色托特 tt-01" << QList<qint64>{1};
    QTest::newRow("no match") << "全部素材"
                              << "zzz" << QList<qint64>{};
    QTest::newRow("trashed name") << "全部素材"
                                  << "回收" << QList<qint64>{};
}

void TestAssetPicker::scope_and_search() {
    QFETCH(QString, folder);
    QFETCH(QString, search);
    QFETCH(QList<qint64>, ids);
    Library lib;
    BoardAssetPickerDialog dialog(lib.records, lib.folders, lib.folder_assets);
    dialog.category_tree()->setCurrentItem(tree_item(dialog.category_tree(), folder));
    dialog.search_field()->setText(search);
    QCOMPARE(visible(dialog), ids);
}

void TestAssetPicker::selection_across_folders() {
    Library lib;
    BoardAssetPickerDialog dialog(lib.records, lib.folders, lib.folder_assets);
    dialog.resize(1050, 720);
    show(dialog);
    dialog.category_tree()->setCurrentItem(tree_item(dialog.category_tree(), "托特"));
    // The plain click starts a new selection with asset 2, and the Ctrl-click adds asset 1 to it.
    click(dialog, 2);
    click(dialog, 1, Qt::ControlModifier);
    QCOMPARE(dialog.count_label()->text(), QStringLiteral("已选择 2 项"));
    dialog.category_tree()->setCurrentItem(tree_item(dialog.category_tree(), "腋下"));
    QCOMPARE(visibly_selected(dialog), QList<qint64>{});
    // A plain click replaces the selection among the visible items only. Assets 2 and 1 are out of
    // view under another folder, so the count rises from 2 to 3.
    click(dialog, 4);
    QCOMPARE(dialog.count_label()->text(), QStringLiteral("已选择 3 项"));
    QVERIFY(dialog.add_button()->isEnabled());
    // The result follows the library's newest-first order and not the order of the clicks, which
    // was 2, 1, 4.
    QCOMPARE(dialog.selected_asset_ids(), (QList<qint64>{4, 2, 1}));

    // A search that finds nothing keeps the count; coming back shows the kept selection.
    dialog.search_field()->setText("zzz");
    QVERIFY(visible(dialog).isEmpty());
    QCOMPARE(dialog.count_label()->text(), QStringLiteral("已选择 3 项"));
    dialog.search_field()->clear();
    dialog.category_tree()->setCurrentItem(tree_item(dialog.category_tree(), "全部素材"));
    QCOMPARE(visibly_selected(dialog), (QList<qint64>{4, 2, 1}));

    dialog.add_button()->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

// Selected before (visible ids, then one hidden id), the clicks, and what is selected afterwards.
void TestAssetPicker::click_rule_data() {
    QTest::addColumn<QList<qint64>>("before");
    QTest::addColumn<Clicks>("clicks");
    QTest::addColumn<QList<qint64>>("after");
    // Clicks stores the modifiers as plain integers; click_rule() turns them back into Qt flags.
    const int ctrl = int(Qt::ControlModifier);
    const int shift = int(Qt::ShiftModifier);
    // Differs from a standard extended selection, where a plain click on the only selected item
    // leaves it selected.
    QTest::newRow("plain click on the only selected item") << QList<qint64>{2} << Clicks{{2, 0}} << QList<qint64>{};
    QTest::newRow("plain click on an unselected item") << QList<qint64>{2, 1} << Clicks{{3, 0}} << QList<qint64>{3};
    // A plain click on an already selected item clears every visible selection, including the item
    // clicked: from {2, 1}, clicking 1 leaves nothing.
    QTest::newRow("plain click on one of several selected") << QList<qint64>{2, 1} << Clicks{{1, 0}} << QList<qint64>{};
    QTest::newRow("ctrl-click three") << QList<qint64>{} << Clicks{{3, ctrl}, {2, ctrl}, {1, ctrl}}
                                      << QList<qint64>{3, 2, 1};
    QTest::newRow("ctrl-click two, then a plain click on a third")
        << QList<qint64>{} << Clicks{{3, ctrl}, {2, ctrl}, {1, 0}} << QList<qint64>{1};
    QTest::newRow("ctrl-click toggles off") << QList<qint64>{2, 1} << Clicks{{1, ctrl}} << QList<qint64>{2};
    // The rows run 3, 2, 1, so extending from 3 to 1 also takes in the 2 between them.
    QTest::newRow("shift extends a range") << QList<qint64>{} << Clicks{{3, 0}, {1, shift}} << QList<qint64>{3, 2, 1};
}

void TestAssetPicker::click_rule() {
    QFETCH(QList<qint64>, before);
    QFETCH(Clicks, clicks);
    QFETCH(QList<qint64>, after);
    Library lib;
    BoardAssetPickerDialog dialog(lib.records, lib.folders, lib.folder_assets);
    dialog.resize(1050, 720);
    show(dialog);
    // Asset 4 is selected under another folder and must stay so.
    dialog.category_tree()->setCurrentItem(tree_item(dialog.category_tree(), "腋下"));
    click(dialog, 4);
    dialog.category_tree()->setCurrentItem(tree_item(dialog.category_tree(), "托特"));
    // The starting selection is built with Ctrl-clicks because each one adds to the last; plain
    // clicks would keep only the final id.
    for (qint64 id : before) click(dialog, id, Qt::ControlModifier);
    for (const auto& [id, modifiers] : clicks) click(dialog, id, Qt::KeyboardModifiers(modifiers));
    QCOMPARE(visibly_selected(dialog), after);
    // The hidden asset 4 is added to every expectation. For the row that ends with {2}, the dialog
    // must report {4, 2} and a count of 2, although the list shows one selected item.
    QList<qint64> expected{4};
    expected += after;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    QCOMPARE(dialog.selected_asset_ids(), expected);
    QCOMPARE(dialog.count_label()->text(), QStringLiteral("已选择 %1 项").arg(expected.size()));
}

void TestAssetPicker::double_click_keeps_selection() {
    Library lib;
    BoardAssetPickerDialog dialog(lib.records, lib.folders, lib.folder_assets);
    dialog.resize(1050, 720);
    show(dialog);
    click(dialog, 1);
    click(dialog, 2, Qt::ControlModifier);
    // A plain single click on 4 would drop 1 and 2. The double click must keep them and add 4,
    // which makes three.
    QTest::mouseDClick(dialog.assets()->viewport(), Qt::LeftButton, {}, centre_of(dialog, 4));
    QCOMPARE(dialog.count_label()->text(), QStringLiteral("已选择 3 项"));
    QVERIFY(dialog.wait_idle(10000));
    QCOMPARE(visibly_selected(dialog), (QList<qint64>{4, 2, 1}));
    QCOMPARE(dialog.selected_asset_ids(), (QList<qint64>{4, 2, 1}));
    // The preview shows the original, titled with the name.
    QVERIFY(dialog.preview());
    QCOMPARE(dialog.preview()->windowTitle(), QStringLiteral("Red Bag"));
    // 900 × 700 where the screen has room, else as large as it allows: the test's screen is
    // narrower, and the window stays on it.
    QWidget* preview = dialog.preview();
    const QRect screen = preview->screen()->availableGeometry();
    // The window system may place and size the preview some time after it is shown, so this check
    // is retried until the frame lies on the screen.
    QTRY_VERIFY(screen.contains(preview->frameGeometry()));
    // Each dimension is judged on its own: either it has its full size, or the frame comes within
    // 40 px of what the screen offers.
    QVERIFY(preview->width() == 900 || preview->frameGeometry().width() >= screen.width() - 40);
    QVERIFY(preview->height() == 700 || preview->frameGeometry().height() >= screen.height() - 40);
    // An original smaller than the preview area keeps its 64 × 48 pixels and is not enlarged.
    QCOMPARE(dialog.preview()->findChild<QLabel*>()->pixmap().size(), QSize(64, 48));
}

void TestAssetPicker::icons_and_missing_records() {
    Library lib;
    // The file goes before the dialog exists, so the decode of asset 3 cannot find it.
    QFile::remove(lib.root.file("thumbs/3.png"));
    // The resolver knows every asset but 2; for 1 it gives an original to preview.
    QImage original(1720, 1300, QImage::Format_RGB32);
    // At 1720 × 1300 the original is exactly twice the preview limit of 860 × 650, so scaling it
    // down fills both dimensions without rounding.
    original.fill(Qt::darkGreen);
    const QString original_path = lib.root.file("images/1.png");
    QDir().mkpath(QFileInfo(original_path).absolutePath());
    original.save(original_path);
    const auto by_id = [&lib](qint64 id) {
        for (const QVariantMap& record : lib.records) {
            if (record.value("id").toLongLong() == id) return record;
        }
        return QVariantMap{};
    };
    // The resolver captures local variables by reference, so they are declared ahead of the dialog
    // and outlive it. An empty optional means that the asset no longer resolves; for asset 1 only
    // the image path is replaced.
    BoardAssetResolver resolver = [&](qint64 id) -> std::optional<QVariantMap> {
        if (id == 2) return std::nullopt;
        QVariantMap record = by_id(id);
        if (id == 1) record.insert("image_path", original_path);
        return record;
    };
    BoardAssetPickerDialog dialog(lib.records, lib.folders, lib.folder_assets, resolver);
    dialog.resize(1050, 720);
    show(dialog);
    QVERIFY(dialog.wait_idle(10000));
    QVERIFY(dialog.has_icon(1));
    QVERIFY(dialog.has_icon(4));
    QVERIFY(!dialog.has_icon(2));  // the resolver answers null
    QVERIFY(!dialog.has_icon(3));  // the thumbnail file is missing
    const PickerAssetModel* model = dialog.assets()->asset_model();
    // The item without a picture stays in the list and answers the decoration role with a null
    // value, while asset 4 delivers its thumbnail at the original 40 × 30.
    QVERIFY(model->data(model->index(model->row_of(2)), Qt::DecorationRole).isNull());
    QCOMPARE(model->data(model->index(model->row_of(4)), Qt::DecorationRole).value<QPixmap>().size(), QSize(40, 30));
    // The list lays its items out before any picture has arrived; each must still hold a whole icon
    // and its name below it.
    const QRect item = dialog.assets()->visualRect(model->index(0));
    QVERIFY2(item.height() >= BoardAssetPickerDialog::ICON_SIZE.height() + dialog.assets()->fontMetrics().height(),
             qPrintable(QStringLiteral("item height %1").arg(item.height())));

    // The double click still selects asset 2, although the resolver has nothing to preview for it.
    QTest::mouseDClick(dialog.assets()->viewport(), Qt::LeftButton, {}, centre_of(dialog, 2));
    QVERIFY(dialog.wait_idle(10000));
    QVERIFY(!dialog.preview());
    QCOMPARE(dialog.selected_asset_ids(), QList<qint64>{2});

    // The original is previewed inside 860 × 650.
    QTest::mouseDClick(dialog.assets()->viewport(), Qt::LeftButton, {}, centre_of(dialog, 1));
    QVERIFY(dialog.wait_idle(10000));
    QVERIFY(dialog.preview());
    QCOMPARE(dialog.preview()->findChild<QLabel*>()->pixmap().size(), QSize(860, 650));
    dialog.preview()->close();
    // Closing only schedules the preview's deletion. No event loop runs between these lines, so
    // the deferred deletion is delivered by hand before checking that the dialog has let go of its
    // pointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!dialog.preview());
}

void TestAssetPicker::refill_drops_old_icons() {
    Library lib;
    // Every pool thread waits, so the first list's decodes are queued but cannot finish.
    QThreadPool* pool = QThreadPool::globalInstance();
    // The two semaphores serve opposite directions: started tells the test that a worker is
    // occupied, and gate holds that worker until the test lets it go.
    QSemaphore gate;
    QSemaphore started;
    const int threads = pool->maxThreadCount();
    for (int i = 0; i < threads; ++i) {
        pool->start([&] {
            started.release();
            gate.acquire();
        });
    }
    // Waits until every worker has reported in. Before that a free thread could still pick up an
    // icon decode and finish it early.
    started.acquire(threads);

    BoardAssetPickerDialog dialog(lib.records, lib.folders, lib.folder_assets);
    dialog.resize(1050, 720);
    show(dialog);
    QTRY_VERIFY(dialog.icons_in_flight() > 0);
    QVERIFY(!dialog.has_icon(1));
    // Each refill of the list moves this number up by one, which separates decodes queued for the
    // old list from those of the new one.
    const quint64 first = dialog.thumbnail_generation();
    dialog.search_field()->setText("Red");  // only asset 4 stays
    QCOMPARE(dialog.thumbnail_generation(), first + 1);
    // Now the queued decodes of both lists can run. Once the dialog is idle only asset 4 may have
    // an icon; the rest belong to the earlier list and their results must have been discarded.
    gate.release(threads);
    QVERIFY(dialog.wait_idle(10000));
    QVERIFY(dialog.has_icon(4));
    for (qint64 id : {1, 2, 3, 5, 6}) QVERIFY2(!dialog.has_icon(id), qPrintable(QString::number(id)));
}

void TestAssetPicker::snapshot_map() {
    Library lib;
    QVariantList records;
    for (const QVariantMap& record : lib.records) records << record;
    // Folder ids arrive as text keys here, and from_snapshot() has to turn them into numbers: the
    // lookup below uses 10, not "10".
    QVariantMap assets{{"10", QVariantList{1, 2, 3}}, {"20", QVariantList{4}}};
    const BoardAssetCatalog catalog = BoardAssetCatalog::from_snapshot(
        {{"records", records}, {"folders", QVariantList{lib.folders[0], lib.folders[2]}}, {"folder_assets", assets}});
    QCOMPARE(catalog.records.size(), 7);
    QCOMPARE(catalog.folder_assets.value(10), (QSet<qint64>{1, 2, 3}));
    BoardAssetPickerDialog dialog(catalog);
    dialog.category_tree()->setCurrentItem(tree_item(dialog.category_tree(), "未分类"));
    // This snapshot has no entry for folder 30, so asset 6 now counts as uncategorized along with
    // 5, unlike in the scope test.
    QCOMPARE(visible(dialog), (QList<qint64>{6, 5}));
}

// The picker finds records and rows by id through this index; a library listing an id twice
// answers with its last position, as the record that overwrote the other would.
void TestAssetPicker::id_positions_data() {
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<qint64>("wanted");
    QTest::addColumn<qint64>("position");
    // The positions count from 0: id 5 stands at 0 and 2 and must answer 2. An id that is not
    // listed answers -1, whether it falls inside or outside the range of the listed ids.
    const QList<qint64> ids{5, 3, 5, 9, -2};
    QTest::newRow("listed once") << ids << qint64(3) << qint64(1);
    QTest::newRow("listed twice: the last") << ids << qint64(5) << qint64(2);
    QTest::newRow("largest") << ids << qint64(9) << qint64(3);
    QTest::newRow("negative") << ids << qint64(-2) << qint64(4);
    QTest::newRow("between two") << ids << qint64(4) << qint64(-1);
    QTest::newRow("above all") << ids << qint64(10) << qint64(-1);
    QTest::newRow("below all") << ids << qint64(-3) << qint64(-1);
    QTest::newRow("empty list") << QList<qint64>{} << qint64(0) << qint64(-1);
    // Ids far apart are sorted instead of tabled; the same answers.
    const QList<qint64> sparse{1, qint64(1) << 40, 7, qint64(1) << 40};
    QTest::newRow("sparse: listed twice, the last") << sparse << (qint64(1) << 40) << qint64(3);
    QTest::newRow("sparse: listed once") << sparse << qint64(7) << qint64(2);
    QTest::newRow("sparse: between two") << sparse << qint64(8) << qint64(-1);
    // The distance from the smallest to the largest value does not fit into a qint64, so this list
    // shows that choosing between table and sorting copes with such a span.
    const QList<qint64> extremes{std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(), 0};
    QTest::newRow("both ends of the range: largest") << extremes << std::numeric_limits<qint64>::max() << qint64(0);
    QTest::newRow("both ends of the range: smallest") << extremes << std::numeric_limits<qint64>::min() << qint64(1);
    QTest::newRow("both ends of the range: absent") << extremes << qint64(1) << qint64(-1);
}

void TestAssetPicker::id_positions() {
    QFETCH(QList<qint64>, ids);
    QFETCH(qint64, wanted);
    QFETCH(qint64, position);
    IdPositionIndex index;
    // The callable extracts the id from each element. Here the elements are the ids themselves, so
    // it returns them unchanged.
    index.assign(ids, [](qint64 id) { return id; });
    QCOMPARE(index.find(wanted), position);
}

void TestAssetPicker::image_source_dialog_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("result");
    QTest::newRow("library") << "boardImageFromLibrary"
                             << "library" << int(QDialog::Accepted);
    QTest::newRow("computer") << "boardImageFromComputer"
                              << "computer" << int(QDialog::Accepted);
    // An empty button name tells the test to press Escape instead of clicking.
    QTest::newRow("cancel") << ""
                            << "" << int(QDialog::Rejected);
}

void TestAssetPicker::image_source_dialog() {
    QFETCH(QString, button);
    QFETCH(QString, source);
    QFETCH(int, result);
    BoardImageSourceDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("添加图片"));
    QCOMPARE(dialog.findChild<QLabel*>("boardImageSourcePrompt")->text(), QStringLiteral("选择图片来源"));
    // The source stays empty until a button is chosen, and still is after Escape, so a caller can
    // tell a cancelled dialog by either the source or the result.
    QVERIFY(dialog.source().isEmpty());
    dialog.show();
    if (button.isEmpty()) {
        QTest::keyClick(&dialog, Qt::Key_Escape);
    } else {
        dialog.findChild<QPushButton*>(button)->click();
    }
    QCOMPARE(dialog.source(), source);
    QCOMPARE(dialog.result(), result);
}

QTEST_MAIN(TestAssetPicker)
#include "tst_asset_picker.moc"
