#include <QDragEnterEvent>
#include <QImage>
#include <QMimeData>
#include <QRegularExpression>
#include <QWheelEvent>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QSignalSpy>
#include <QTest>

#include "core/image_codec.h"
#include "test_support.h"
#include "views/asset_drag.h"
#include "views/asset_grid.h"
#include "views/preview_loader.h"

using namespace qimu;

namespace {

// Only a bound for waits on a condition (the loader idle, the pool drained): reaching it is a
// failure, not a timing rule, so it is generous for a loaded machine.
constexpr int LOADER_IDLE_BOUND_MS = 60000;

QList<AssetRecord> make_records(int count, int first_id = 1) {
    QList<AssetRecord> records;
    for (int i = 0; i < count; ++i) {
        records.append({{QStringLiteral("id"), first_id + i},
                        {QStringLiteral("name"), QStringLiteral("包款 %1").arg(first_id + i)},
                        {QStringLiteral("image_path"), QStringLiteral("/nonexistent/%1.jpg").arg(first_id + i)}});
    }
    return records;
}

// Records a drag instead of running the blocking QDrag loop.
class RecordingGrid : public AssetGrid {
public:
    using AssetGrid::AssetGrid;
    QList<QByteArray> payloads;
    QPixmap last_pixmap;

protected:
    void exec_drag(std::unique_ptr<QMimeData> mime, const QPixmap& pixmap) override {
        payloads.append(mime->data(ASSET_MIME_TYPE));
        last_pixmap = pixmap;
    }
};

void send_mouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons,
                Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), button, buttons, modifiers);
    QApplication::sendEvent(widget, &event);
}

QMimeData* url_mime(const QList<QUrl>& urls) {
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    return mime;
}

}  // namespace

class TestAssetGrid : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void card_texts_data();
    void card_texts();
    void selection_rules_data();
    void selection_rules();
    void rubber_band();
    void context_menu();
    void drag_payload();
    void file_drops_data();
    void file_drops();
    void update_record_in_place();
    void large_card_layout();
    void only_cards_near_viewport_exist();
    void scrolling_moves_cards();
    void hundred_thousand_records_reach_the_last_card();
    void id_index_follows_record_lists();
    void rubber_band_keeps_its_anchor_while_scrolling();
    void previews_arrive_and_follow_file_changes();
    void held_loader_decodes_nothing_until_released();
    void stopped_loader_skips_decodes_not_yet_begun();
    void relayout_timer_coalesces_resizes();
    void hidden_grid_is_laid_out_for_its_size_at_once();

private:
    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<RecordingGrid> grid_;
};

void TestAssetGrid::init() {
    root_ = std::make_unique<test::TempDataRoot>();
    grid_ = std::make_unique<RecordingGrid>(root_->file("thumbs"));
    grid_->resize(1000, 800);
    grid_->show();
    grid_->set_records(make_records(10));
}

void TestAssetGrid::cleanup() {
    grid_.reset();
    root_.reset();
}

void TestAssetGrid::card_texts_data() {
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("empty") << QVariantMap{{"id", 7}}
                           << QStringList{"BAG-0007", "未命名包款", "未标注材质  |  未标注颜色", "未评级"};
    QTest::newRow("filled") << QVariantMap{{"id", 12345}, {"model_no", "M-1"}, {"name", "托特"},
                                           {"material_tags", "牛皮"}, {"color_tags", "黑"},
                                           {"rating", "a"}, {"favorite", 1}}
                            << QStringList{"M-1", "托特", "牛皮  |  黑", "A级  收藏"};
    QTest::newRow("legacy score, not favourite") << QVariantMap{{"id", 3}, {"rating", 5}, {"favorite", "0"}}
                                                 << QStringList{"BAG-0003", "未命名包款", "未标注材质  |  未标注颜色", "S级"};
}

void TestAssetGrid::card_texts() {
    QFETCH(QVariantMap, record);
    QFETCH(QStringList, texts);
    AssetCard card(record, QPixmap());
    QCOMPARE(QStringList({card.code_label()->text(), card.name_label()->text(), card.meta_label()->text(),
                          card.status_label()->text()}),
             texts);
    QCOMPARE(card.status_label()->toolTip(), texts[3]);
    QCOMPARE(card.width(), 210);
    QCOMPARE(card.height(), 133 + 6 + 102);
}

void TestAssetGrid::selection_rules_data() {
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QList<qint64>>("expected");
    QTest::newRow("click") << QStringList{"click 3"} << QList<qint64>{3};
    QTest::newRow("click replaces") << QStringList{"click 3", "click 5"} << QList<qint64>{5};
    QTest::newRow("ctrl adds in order") << QStringList{"click 5", "ctrl 2", "ctrl 8"} << QList<qint64>{5, 2, 8};
    QTest::newRow("ctrl removes") << QStringList{"click 5", "ctrl 2", "ctrl 5"} << QList<qint64>{2};
    QTest::newRow("shift range from anchor") << QStringList{"click 7", "shift 4"} << QList<qint64>{4, 5, 6, 7};
    QTest::newRow("shift without anchor") << QStringList{"shift 4"} << QList<qint64>{4};
    QTest::newRow("shift without anchor sets it") << QStringList{"shift 4", "shift 6"} << QList<qint64>{4, 5, 6};
    QTest::newRow("ctrl-removed card is anchor") << QStringList{"click 2", "ctrl 5", "ctrl 5", "shift 7"}
                                                 << QList<qint64>{5, 6, 7};
    QTest::newRow("ctrl+shift replaces by range") << QStringList{"click 2", "ctrl 9", "ctrlshift 7"}
                                                  << QList<qint64>{7, 8, 9};
    QTest::newRow("shift keeps anchor") << QStringList{"click 5", "shift 8", "shift 3"} << QList<qint64>{3, 4, 5};
    QTest::newRow("ctrl+a") << QStringList{"click 5", "key ctrl+a"}
                            << QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    QTest::newRow("esc") << QStringList{"click 5", "ctrl 6", "key esc"} << QList<qint64>{};
    QTest::newRow("esc forgets anchor") << QStringList{"click 5", "key esc", "shift 7"} << QList<qint64>{7};
    QTest::newRow("press on empty space") << QStringList{"click 5", "empty"} << QList<qint64>{};
}

void TestAssetGrid::selection_rules() {
    QFETCH(QStringList, actions);
    QFETCH(QList<qint64>, expected);
    QSignalSpy spy(grid_.get(), &AssetGrid::selection_changed);
    int emitting_actions = 0;
    for (const QString& action : actions) {
        const QStringList parts = action.split(' ');
        if (parts[0] == "key") {
            if (parts[1] == "ctrl+a") QTest::keyClick(grid_.get(), Qt::Key_A, Qt::ControlModifier);
            if (parts[1] == "esc") QTest::keyClick(grid_.get(), Qt::Key_Escape);
        } else if (parts[0] == "empty") {
            QTest::mouseClick(grid_->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(1, 3));
        } else {
            Qt::KeyboardModifiers modifiers;
            if (parts[0].contains("ctrl")) modifiers |= Qt::ControlModifier;
            if (parts[0].contains("shift")) modifiers |= Qt::ShiftModifier;
            AssetCard* card = grid_->card_for_asset(parts[1].toLongLong());
            QVERIFY(card);
            QTest::mouseClick(card, Qt::LeftButton, modifiers, QPoint(20, 20));
        }
        ++emitting_actions;
    }
    QCOMPARE(grid_->selected_ids(), expected);
    QCOMPARE(spy.count(), emitting_actions);
    QCOMPARE(spy.last().at(0).value<QList<qint64>>(), expected);
    for (AssetCard* card : grid_->cards()) {
        QCOMPARE(card->property("selected").toBool(), expected.contains(card->asset_id()));
    }
}

void TestAssetGrid::rubber_band() {
    QSignalSpy spy(grid_.get(), &AssetGrid::selection_changed);
    // 4 columns of 210 at 1000 px; cards start at x 2, y 18.
    const QPoint origin(1, 4);
    send_mouse(grid_->viewport(), QEvent::MouseButtonPress, origin, Qt::LeftButton, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);  // the press clears at once
    // Still in the top margin: the band touches nothing.
    send_mouse(grid_->viewport(), QEvent::MouseMove, QPoint(600, 12), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    // Into the first row, over cards 1 and 2.
    send_mouse(grid_->viewport(), QEvent::MouseMove, QPoint(300, 40), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(grid_->selected_ids(), (QList<qint64>{1, 2}));
    QCOMPARE(spy.count(), 2);
    // Moving within the same cards emits nothing.
    send_mouse(grid_->viewport(), QEvent::MouseMove, QPoint(310, 60), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(spy.count(), 2);
    // Down into the second row: 1, 2, 5, 6 in display order.
    send_mouse(grid_->viewport(), QEvent::MouseMove, QPoint(300, 300), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(grid_->selected_ids(), (QList<qint64>{1, 2, 5, 6}));
    send_mouse(grid_->viewport(), QEvent::MouseButtonRelease, QPoint(300, 300), Qt::LeftButton, Qt::NoButton);
    // The band leaves no anchor: a following Shift-click selects the card alone.
    QTest::mouseClick(grid_->card_for_asset(8), Qt::LeftButton, Qt::ShiftModifier, QPoint(20, 20));
    QCOMPARE(grid_->selected_ids(), (QList<qint64>{8}));
}

void TestAssetGrid::rubber_band_keeps_its_anchor_while_scrolling() {
    grid_->set_records(make_records(40));
    QTRY_VERIFY(!grid_->relayout_timer()->isActive());
    QScrollBar* bar = grid_->verticalScrollBar();
    const int row = AssetCard::card_height_for(210) + 16;
    QWidget* viewport = grid_->viewport();
    send_mouse(viewport, QEvent::MouseButtonPress, QPoint(1, 4), Qt::LeftButton, Qt::LeftButton);
    send_mouse(viewport, QEvent::MouseMove, QPoint(300, 40), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(grid_->selected_ids(), (QList<qint64>{1, 2}));
    // Scrolling down two rows under a still mouse stretches the band over rows 2 and 3.
    bar->setValue(2 * row);
    QCOMPARE(grid_->selected_ids(), (QList<qint64>{1, 2, 5, 6, 9, 10}));
    // Back up to just above the third row, in the scrolled view.
    send_mouse(viewport, QEvent::MouseMove, QPoint(300, 10), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(grid_->selected_ids(), (QList<qint64>{1, 2, 5, 6}));
    send_mouse(viewport, QEvent::MouseButtonRelease, QPoint(300, 10), Qt::LeftButton, Qt::NoButton);
}

void TestAssetGrid::context_menu() {
    QSignalSpy menu(grid_.get(), &AssetGrid::context_menu_requested);
    QSignalSpy selection(grid_.get(), &AssetGrid::selection_changed);
    grid_->set_selected_ids({2, 3, 99, 4});
    QCOMPARE(grid_->selected_ids(), (QList<qint64>{2, 3, 4}));
    QCOMPARE(selection.count(), 0);
    QTest::mouseClick(grid_->card_for_asset(3), Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    QCOMPARE(selection.count(), 0);
    QCOMPARE(menu.count(), 1);
    QCOMPARE(menu.last().at(0).value<QList<qint64>>(), (QList<qint64>{2, 3, 4}));
    QCOMPARE(menu.last().at(1).toLongLong(), 3);
    QTest::mouseClick(grid_->card_for_asset(7), Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    QCOMPARE(selection.count(), 1);
    QCOMPARE(menu.last().at(0).value<QList<qint64>>(), (QList<qint64>{7}));
    // The right-clicked card became the anchor.
    QTest::mouseClick(grid_->card_for_asset(9), Qt::LeftButton, Qt::ShiftModifier, QPoint(10, 10));
    QCOMPARE(grid_->selected_ids(), (QList<qint64>{7, 8, 9}));
}

void TestAssetGrid::drag_payload() {
    auto drag_card = [&](qint64 id) {
        AssetCard* card = grid_->card_for_asset(id);
        send_mouse(card, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
        send_mouse(card, QEvent::MouseMove, QPoint(10 + QApplication::startDragDistance(), 10), Qt::NoButton,
                   Qt::LeftButton);
        send_mouse(card, QEvent::MouseButtonRelease, QPoint(40, 10), Qt::LeftButton, Qt::NoButton);
    };
    QSignalSpy selection(grid_.get(), &AssetGrid::selection_changed);
    // An unselected card is dragged alone and becomes the selection; the release is no click.
    drag_card(5);
    QCOMPARE(grid_->payloads, QList<QByteArray>{"[5]"});
    QCOMPARE(grid_->selected_ids(), QList<qint64>{5});
    QCOMPARE(selection.count(), 1);
    QVERIFY(grid_->last_pixmap.width() <= 140 && grid_->last_pixmap.height() <= 140);
    // One of three selected cards drags all three in selection order.
    grid_->set_selected_ids({12, 5, 3, 1});
    grid_->set_records(make_records(12));
    grid_->set_selected_ids({12, 5, 3});
    drag_card(5);
    QCOMPARE(grid_->payloads.last(), QByteArray("[12, 5, 3]"));
    QCOMPARE(parse_asset_ids(grid_->payloads.last()), (QList<qint64>{12, 5, 3}));
    // A read-only grid still drags.
    grid_->set_writable(false);
    drag_card(1);
    QCOMPARE(grid_->payloads.last(), QByteArray("[1]"));
}

void TestAssetGrid::file_drops_data() {
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<bool>("enter_accepted");
    QTest::addColumn<QStringList>("imported");
    const QUrl file = QUrl::fromLocalFile("/tmp/a.png");
    const QUrl file2 = QUrl::fromLocalFile("/tmp/b c.jpg");
    const QUrl web("https://example.com/x.png");
    QTest::newRow("local files") << true << QList<QUrl>{file, file2} << true << QStringList{"/tmp/a.png", "/tmp/b c.jpg"};
    QTest::newRow("web only") << true << QList<QUrl>{web} << true << QStringList{};
    QTest::newRow("mix imports local") << true << QList<QUrl>{web, file} << true << QStringList{"/tmp/a.png"};
    QTest::newRow("read-only") << false << QList<QUrl>{file} << false << QStringList{};
    QTest::newRow("no urls") << true << QList<QUrl>{} << false << QStringList{};
}

void TestAssetGrid::file_drops() {
    QFETCH(bool, writable);
    QFETCH(QList<QUrl>, urls);
    QFETCH(bool, enter_accepted);
    QFETCH(QStringList, imported);
    grid_->set_writable(writable);
    grid_->set_import_target_name("春季");
    QSignalSpy spy(grid_.get(), &AssetGrid::external_import_requested);
    std::unique_ptr<QMimeData> mime(urls.isEmpty() ? asset_ids_mime_data({1}).release() : url_mime(urls));
    QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid_->viewport(), &enter);
    QCOMPARE(enter.isAccepted(), enter_accepted);
    QCOMPARE(grid_->drop_overlay()->isVisible(), enter_accepted);
    if (enter_accepted) {
        QCOMPARE(grid_->drop_overlay()->text(), QStringLiteral("释放以导入到：春季"));
        QCOMPARE(grid_->drop_overlay()->geometry(), grid_->viewport()->rect().adjusted(42, 42, -42, -42));
    }
    QDropEvent drop(QPointF(300, 300), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid_->viewport(), &drop);
    QVERIFY(!grid_->drop_overlay()->isVisible());
    QCOMPARE(drop.isAccepted(), !imported.isEmpty());
    QCOMPARE(spy.count(), imported.isEmpty() ? 0 : 1);
    if (!imported.isEmpty()) QCOMPARE(spy.last().at(0).toStringList(), imported);

    // Leave hides the overlay; an empty name shows 未分类.
    grid_->set_import_target_name(QString());
    QDragEnterEvent again(QPoint(10, 10), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid_->viewport(), &again);
    if (enter_accepted) QCOMPARE(grid_->drop_overlay()->text(), QStringLiteral("释放以导入到：未分类"));
    QDragLeaveEvent leave;
    QApplication::sendEvent(grid_->viewport(), &leave);
    QVERIFY(!grid_->drop_overlay()->isVisible());
}

void TestAssetGrid::update_record_in_place() {
    QVERIFY(!grid_->update_record({{"id", 99}, {"name", "x"}}));
    QVERIFY(grid_->update_record({{"id", 4}, {"name", "新名字"}, {"rating", "B"}}));
    AssetCard* card = grid_->card_for_asset(4);
    QCOMPARE(card->name_label()->text(), QStringLiteral("新名字"));
    QCOMPARE(card->status_label()->text(), QStringLiteral("B级"));
}

void TestAssetGrid::large_card_layout() {
    // The layout follows the viewport: without a scroll bar it is as wide as the grid.
    grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid_->resize(1120, 800);
    grid_->set_card_width(500);
    QCOMPARE(grid_->columns(), 2);
    QCOMPARE(grid_->card_width(), 540);
    QCOMPARE(grid_->card_rect(1), QRect(12, 18, 540, 540 - 16 + 6 + 102));
    QCOMPARE(grid_->card_rect(2).left(), 12 + 540 + 16);
    QCOMPARE(grid_->card_for_asset(2)->width(), 540);
    grid_->set_card_width(499);
    QCOMPARE(grid_->columns(), 2);
    QCOMPARE(grid_->card_width(), 499);
    QCOMPARE(grid_->card_rect(1).left(), 2);
    // Rows: 5 of (card + 16) + 42.
    QCOMPARE(grid_->content_height(), 5 * (AssetCard::card_height_for(499) + 16) + 42);
}

void TestAssetGrid::only_cards_near_viewport_exist() {
    auto* grid = grid_.get();
    grid->resize(900, 600);
    grid->set_records(make_records(5000));
    QTRY_VERIFY(!grid->relayout_timer()->isActive());
    QCoreApplication::processEvents();
    const int columns = grid->columns();
    QVERIFY(columns >= 3);
    const int live = static_cast<int>(grid->cards().size());
    QVERIFY2(live > 0 && live < 12 * columns, qPrintable(QString::number(live)));
    // The cache is sized to a few windows of cards, not to the library.
    QCOMPARE(grid->preview_cache().limit(), std::max(ASSET_PREVIEW_CACHE_LIMIT, 3 * live));

    QScrollBar* bar = grid->verticalScrollBar();
    const int view_height = grid->viewport()->height();
    QCOMPARE(bar->maximum(), grid->content_height() - view_height);
    QCOMPARE(bar->pageStep(), view_height);
    QCOMPARE(bar->singleStep(), (AssetCard::card_height_for(grid->card_width()) + 16) / 5);
    QVERIFY(grid->horizontalScrollBar()->maximum() == 0 && !grid->horizontalScrollBar()->isVisible());

    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    QVERIFY(grid->cards().size() < 12 * columns);
    QCOMPARE(grid->cards().last()->asset_id(), 5000);
    // On screen a card sits at its content rectangle moved up by the scroll value.
    QCOMPARE(grid->cards().last()->geometry(), grid->card_rect(5000).translated(0, -bar->value()));
    QVERIFY(grid->viewport()->rect().contains(grid->cards().last()->geometry()));

    // A card far from the viewport is made on request; ensure_visible brings it into view with a
    // margin, scrolling the least: from below it ends at the bottom edge, from above at the top.
    AssetCard* card = grid->card_for_asset(2500);
    QVERIFY(card);
    QCOMPARE(card->geometry(), grid->card_rect(2500).translated(0, -bar->value()));
    grid->ensure_visible(2500);
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), grid->card_rect(2500).top() - 24);
    QVERIFY(grid->cards().contains(card));
    QCOMPARE(card->geometry().top(), 24);
    bar->setValue(0);
    grid->ensure_visible(2500);
    QCOMPARE(bar->value(), grid->card_rect(2500).bottom() + 24 + 1 - view_height);
    QCOMPARE(grid->card_for_asset(2500)->geometry().bottom(), view_height - 1 - 24);
    const int settled = bar->value();
    grid->ensure_visible(2500);  // already in view: no scrolling
    QCOMPARE(bar->value(), settled);

    // Selection state follows cards that are made later.
    grid->select_all();
    bar->setValue(0);
    QCoreApplication::processEvents();
    for (AssetCard* c : grid->cards()) QVERIFY(c->is_selected());
    QCOMPARE(grid->selected_ids().size(), 5000);
    QVERIFY(grid->card_for_asset(99999) == nullptr);
}

void TestAssetGrid::scrolling_moves_cards() {
    auto* grid = grid_.get();
    grid->set_records(make_records(400));
    QTRY_VERIFY(!grid->relayout_timer()->isActive());
    QScrollBar* bar = grid->verticalScrollBar();
    const QList<AssetCard*> before = grid->cards();

    // Wheel and keys scroll as in any scroll view.
    QWheelEvent wheel(QPointF(300, 300), grid->viewport()->mapToGlobal(QPointF(300, 300)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(grid->viewport(), &wheel);
    QCOMPARE(bar->value(), QApplication::wheelScrollLines() * bar->singleStep());
    QTest::keyClick(grid, Qt::Key_PageDown);
    QCOMPARE(bar->value(), QApplication::wheelScrollLines() * bar->singleStep() + bar->pageStep());
    QTest::keyClick(grid, Qt::Key_Up);
    QCOMPARE(bar->value(), (QApplication::wheelScrollLines() - 1) * bar->singleStep() + bar->pageStep());

    // Cards still in the window are the same widgets, at their new places.
    int kept = 0;
    for (AssetCard* card : grid->cards()) {
        QCOMPARE(card->geometry(), grid->card_rect(card->asset_id()).translated(0, -bar->value()));
        if (before.contains(card)) ++kept;
    }
    QVERIFY2(kept >= before.size() / 2, qPrintable(QString::number(kept)));

    // A new record list keeps the card widgets in place and gives them the records now there.
    const QList<AssetCard*> shown = grid->cards();
    QList<AssetRecord> next = make_records(400);
    next[shown.first()->display_index].insert("name", QStringLiteral("改过"));
    grid->set_records(next);
    QCOMPARE(grid->cards(), shown);
    QCOMPARE(shown.first()->name_label()->text(), QStringLiteral("改过"));
    // Fewer records than the scroll position: the view ends at the last row.
    grid->set_records(make_records(6));
    QCOMPARE(bar->value(), 0);
    QCOMPARE(grid->cards().size(), 6);
    QCOMPARE(grid->cards().first()->geometry(), grid->card_rect(1));
}

void TestAssetGrid::hundred_thousand_records_reach_the_last_card() {
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    QList<AssetRecord> records;
    records.reserve(100000);
    for (int id = 1; id <= 100000; ++id) records.append({{QStringLiteral("id"), id}});
    // One column: about 25 million pixels of content, past the largest size of a widget.
    auto* grid = grid_.get();
    grid->resize(400, 700);
    grid->set_records(records);
    QTRY_VERIFY(!grid->relayout_timer()->isActive());
    QCOMPARE(grid->columns(), 1);
    QVERIFY(grid->content_height() > 16777215);
    QScrollBar* bar = grid->verticalScrollBar();
    QCOMPARE(bar->maximum(), grid->content_height() - grid->viewport()->height());
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    AssetCard* last = grid->cards().last();
    QCOMPARE(last->asset_id(), 100000);
    QVERIFY(grid->viewport()->rect().contains(last->geometry()));
    // A click on it selects it by its place, and Shift extends across the whole list.
    QTest::mouseClick(last, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    QCOMPARE(grid->selected_ids(), QList<qint64>{100000});
    bar->setValue(0);
    QTest::mouseClick(grid->card_for_asset(1), Qt::LeftButton, Qt::ShiftModifier, QPoint(20, 20));
    QCOMPARE(grid->selected_ids().size(), 100000);
    QCOMPARE(grid->selected_ids().first(), 1);
}

void TestAssetGrid::id_index_follows_record_lists() {
    auto* grid = grid_.get();
    QList<AssetRecord> first = make_records(30000);
    first[29999].insert("id", QStringLiteral("77777"));  // an id read from text still counts
    first.append({{"id", 5}});                      // a repeated id answers with its first card
    grid->set_records(first);
    QVERIFY(!grid->id_index_complete());
    QCOMPARE(grid->asset_index(77777), 29999);
    QCOMPARE(grid->asset_index(5), 4);
    QCOMPARE(grid->asset_index(30000), -1);
    QVERIFY(grid->id_index_complete());

    // A new list drops the old ids at once, before its own index is complete.
    // A new list is indexed in idle turns of the event loop without anyone asking; the old ids
    // are gone.
    grid->set_records(make_records(30000, 100001));
    QVERIFY(!grid->id_index_complete());
    QTRY_VERIFY(grid->id_index_complete());
    QCOMPARE(grid->asset_index(5), -1);
    QCOMPARE(grid->card_rect(5), QRect());
    QVERIFY(!grid->update_record({{"id", 5}, {"name", "旧"}}));
    QCOMPARE(grid->asset_index(130000), 29999);
    grid->set_selected_ids({130000, 5, 100001});
    QCOMPARE(grid->selected_ids(), (QList<qint64>{130000, 100001}));

    // Ids handed over with the records answer the same way; ids that do not match the records in
    // number are ignored and read from the records.
    QList<qint64> ids;
    for (const AssetRecord& record : first) ids.append(record.value("id").toLongLong());
    grid->set_records(first, ids);
    QCOMPARE(grid->asset_index(77777), 29999);
    QCOMPARE(grid->asset_index(5), 4);
    QCOMPARE(grid->asset_index(30000), -1);
    grid->select_all();
    QCOMPARE(grid->selected_ids(), ids);
    grid->set_records(first, ids.mid(1));
    QCOMPARE(grid->asset_index(77777), 29999);
    QCOMPARE(grid->asset_index(3), 2);
}

void TestAssetGrid::previews_arrive_and_follow_file_changes() {
    QImage image(400, 300, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    const QString path = test::write_file(root_->file("images/1.png"), encode_png(image));
    QList<AssetRecord> records = make_records(3);
    records[0].insert("image_path", path);
    grid_->set_records(records);
    AssetCard* card = grid_->card_for_asset(1);
    QTRY_VERIFY(!card->preview_pixmap().isNull());
    QCOMPARE(card->preview_pixmap().size(), QSize(400, 300));
    // Unreadable files get the transparent stand-in.
    QTRY_COMPARE(grid_->card_for_asset(2)->preview_pixmap().size(), QSize(96, 72));

    image = QImage(200, 100, QImage::Format_RGBA8888);
    image.fill(Qt::green);
    test::write_file(path, encode_png(image));
    grid_->relayout();
    QTRY_COMPARE(card->preview_pixmap().size(), QSize(200, 100));
}

// The window holds its grid's decodes until its first paint; the wishes made meanwhile must not
// be lost, or the first screen's cards would keep their stand-ins.
void TestAssetGrid::held_loader_decodes_nothing_until_released() {
    QImage image(400, 300, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    const QString path = test::write_file(root_->file("images/1.png"), encode_png(image));
    QList<AssetRecord> records = make_records(3);
    records[0].insert("image_path", path);
    PreviewLoader* loader = grid_->preview_loader();
    // The ten cards of init() handed their decodes to the pool; on a loaded machine one can
    // still be out when the loader is held, and it would count as in flight below. The
    // loader must be idle first: that is what "decodes nothing while held" is measured from.
    QVERIFY(loader->wait_idle(LOADER_IDLE_BOUND_MS));
    loader->set_held(true);
    grid_->set_records(records);
    AssetCard* card = grid_->card_for_asset(1);
    QVERIFY(test::drain_events());
    QVERIFY(card->preview_pixmap().isNull());
    QCOMPARE(loader->in_flight(), 0);
    QVERIFY(loader->queued() > 0);

    loader->set_held(false);
    QTRY_COMPARE(card->preview_pixmap().size(), QSize(400, 300));
    QTRY_COMPARE(grid_->card_for_asset(2)->preview_pixmap().size(), QSize(96, 72));
}

// The program waits for the thread pool before it ends, so a closing window stops its loader:
// decodes already handed to the busy pool must not run once they get a thread.
void TestAssetGrid::stopped_loader_skips_decodes_not_yet_begun() {
    QImage image(40, 30, QImage::Format_RGBA8888);
    image.fill(Qt::blue);
    const QString path = test::write_file(root_->file("images/blue.png"), encode_png(image));
    PreviewLoader loader;
    loader.set_max_in_flight(3);
    QSignalSpy loaded(&loader, &PreviewLoader::loaded);

    // The grid's own decodes from init() must be off the pool before it is filled with blockers.
    QVERIFY(grid_->preview_loader()->wait_idle(LOADER_IDLE_BOUND_MS));
    QThreadPool* pool = QThreadPool::globalInstance();
    QSemaphore gate;
    QSemaphore busy;
    const int threads = pool->maxThreadCount();
    for (int i = 0; i < threads; ++i) {
        pool->start([&gate, &busy] {
            busy.release();
            gate.acquire();
        });
    }
    QVERIFY(busy.tryAcquire(threads, LOADER_IDLE_BOUND_MS));
    QList<PreviewRequest> requests;
    for (int i = 0; i < 5; ++i) {
        requests.append({PreviewKey{QStringLiteral("original"), path, i, 0}, path, QSize(20, 20)});
    }
    loader.set_wanted(requests);
    QCOMPARE(loader.in_flight(), 3);
    loader.stop();
    QCOMPARE(loader.queued(), 0);
    gate.release(threads);
    QVERIFY(pool->waitForDone(LOADER_IDLE_BOUND_MS));
    QCoreApplication::processEvents();
    QCOMPARE(loaded.count(), 0);
    loader.set_wanted(requests);
    QVERIFY(pool->waitForDone(LOADER_IDLE_BOUND_MS));
    QCoreApplication::processEvents();
    QCOMPARE(loaded.count(), 0);
}

void TestAssetGrid::relayout_timer_coalesces_resizes() {
    QCOMPARE(grid_->columns(), 4);
    grid_->resize(500, 800);
    QVERIFY(grid_->relayout_timer()->isActive());
    QCOMPARE(grid_->relayout_timer()->interval(), 70);
    QCOMPARE(grid_->columns(), 4);
    QTRY_COMPARE(grid_->columns(), 2);
}

void TestAssetGrid::hidden_grid_is_laid_out_for_its_size_at_once() {
    // As at start-up: records arrive while the grid is hidden at a small size, then its layout
    // gives it the window's width just before it shows. The first paint must already use it.
    RecordingGrid grid(root_->file("thumbs-hidden"));
    grid.resize(200, 300);
    grid.set_records(make_records(10));
    QCOMPARE(grid.columns(), 2);
    grid.resize(1000, 800);
    grid.show();  // delivers the resize; no event loop turn before the first paint here
    QCOMPARE(grid.columns(), 4);
}

QTEST_MAIN(TestAssetGrid)
#include "tst_asset_grid.moc"
