#include <QLabel>
#include <QSplitter>
#include <QTest>

#include "board_page_fixture.h"
#include "boards/board_ai_link.h"
#include "boards/board_canvas_view.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// A panel that records what the editor asks of it.
class TestPanel : public BoardAIPanel {
public:
    // A splitter honours the minimum and maximum height of its children, so this panel takes the
    // shared limits; without them the splitter tests would measure sizes that the limits never
    // shaped.
    explicit TestPanel(QWidget* parent) : BoardAIPanel(parent) {
        setMinimumHeight(BOARD_AI_PANEL_MIN_HEIGHT);
        setMaximumHeight(BOARD_AI_PANEL_MAX_HEIGHT);
    }
    // The latest selection handed over. Each sync replaces the list, whereas pinned grows by one
    // path per pin_reference call until a test clears it.
    QList<BoardAIReference> synced;
    QStringList pinned;
    // Set by a test and reported back through reference_paths(), to make the page believe that the
    // panel already holds these references.
    QStringList references;
    QString mode;
    // The answer pin_reference() gives. The path is recorded either way, so a test can count
    // attempts even when each one is refused.
    bool accept_pins = true;
    int shutdowns = 0;
    // Empty while no board is open. Together with token it mirrors the last set_board_context()
    // call; the token starts at -1 to mark that no call has come yet.
    std::optional<QString> board;
    int token = -1;
    void set_board_context(const std::optional<QString>& board_id, bool, int session_token) override {
        board = board_id;
        token = session_token;
    }
    void set_writable(bool) override {}
    void set_mode(const QString& value) override { mode = value; }
    void sync_selected_references(const QList<BoardAIReference>& list) override { synced = list; }
    bool pin_reference(const QString& path, const QString&) override {
        pinned << path;
        return accept_pins;
    }
    QStringList add_reference_paths(const QStringList& paths) override { return paths; }
    QStringList reference_paths() const override { return references; }
    void focus_prompt() override {}
    void shutdown() override { ++shutdowns; }
};

// The fixed size keeps the placement arithmetic predictable: the toolbar is 32 px high whatever
// the style or font.
class TestToolbar : public BoardAISelectionToolbar {
public:
    explicit TestToolbar(QWidget* parent) : BoardAISelectionToolbar(parent) { setFixedSize(180, 32); }
};

struct LinkFixture : PageFixture {
    QString board;
    // Both pointers are filled in by the factory and stay null with LinkFixture(false). The
    // widgets are created under the parents the page passes in, so the fixture does not delete
    // them.
    TestPanel* panel = nullptr;
    TestToolbar* toolbar = nullptr;
    explicit LinkFixture(bool with_panel = true) {
        board = store->create_board(QStringLiteral("AI"));
        if (with_panel)
            page->install_ai_panel([this](QWidget* parent, QWidget* viewport, bool) {
                panel = new TestPanel(parent);
                toolbar = new TestToolbar(viewport);
                return BoardAIParts{panel, toolbar};
            });
        page->resize(1400, 900);
        page->show();
        (void)QTest::qWaitForWindowExposed(page.get());
        // The board is opened after the panel is installed, so the panel receives its context. The
        // view is then reset to scale 1 around the scene origin, which gives the placement and
        // zoom tests a known start.
        page->open_board(board);
        page->view->resetTransform();
        page->view->centerOn(0, 0);
    }
    // Picture cards with files in the store, side by side, stacked in the order given.
    QList<BoardCardItem*> pictures(int count) {
        QStringList names;
        for (int i = 0; i < count; ++i) names << QStringLiteral("p%1.png").arg(i);
        const QStringList files = stored(names);
        QList<BoardCardItem*> out;
        for (int i = 0; i < count; ++i) {
            // The stacking value falls as the index rises: of seven pictures the first gets 7 and
            // the last gets 1, so creation order and stacking order are opposite and a test can
            // tell which one was used.
            BoardCardItem* card = add(QStringLiteral("img%1").arg(i), "external_image", 100, 80, {}, {},
                                      {{"attachment_path", files.at(i)}, {"z_index", double(count - i)}});
            // Cards are 100 wide and placed 120 apart, which leaves gaps of 20 and no overlap.
            card->setPos(i * 120, 0);
            out << card;
        }
        return out;
    }
};

}  // namespace

class TestAILink : public QObject {
    Q_OBJECT
private slots:
    void opening_sizes_the_splitter_data() {
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("canvas");
        // The panel is expected to take 260, so a height of 500 leaves 240 for the canvas. The
        // tall case compares the proportion, 260 / 240 or about 1.083, with a tolerance of 0.03.
        QTest::newRow("500 high") << 500 << 240.0;
        QTest::newRow("300 high counts as 360") << 300 << 120.0;
    }
    void opening_sizes_the_splitter() {
        QFETCH(int, height);
        QFETCH(double, canvas);
        LinkFixture f;
        f.page->canvas_splitter->resize(f.page->canvas_splitter->width(), height);
        f.page->toggle_ai_panel(true);
        const QList<int> sizes = f.page->canvas_splitter->sizes();
        QVERIFY(!f.panel->isHidden());
        QVERIFY(f.page->ai_action->isChecked());
        if (height >= 360) {
            // Room enough: the splitter gives what was asked, up to its handle's share.
            QVERIFY2(qAbs(double(sizes.at(1)) / sizes.at(0) - 260.0 / canvas) < 0.03,
                     qPrintable(QStringLiteral("%1 %2").arg(sizes.at(0)).arg(sizes.at(1))));
        } else {
            // Asked for 120 and 260, more than the room: the canvas keeps a share, the panel the larger one.
            QVERIFY2(sizes.at(0) > 0 && sizes.at(1) > sizes.at(0),
                     qPrintable(QStringLiteral("%1 %2").arg(sizes.at(0)).arg(sizes.at(1))));
        }
    }

    void closing_a_short_panel_keeps_the_remembered_height() {
        LinkFixture f;
        f.page->_ai_panel_height = 300;
        f.page->toggle_ai_panel(true);
        // A resize is bounded by the minimum height set in the constructor, so that limit is
        // lifted first to let the panel shrink to 170. Closing at that height must leave the
        // remembered 300 alone.
        f.panel->setMinimumHeight(0);
        f.panel->resize(f.panel->width(), 170);
        f.page->toggle_ai_panel(false);
        QVERIFY(f.panel->isHidden());
        QCOMPARE(f.page->_ai_panel_height, 300);
        QVERIFY(!f.page->ai_action->isChecked());
    }

    void a_toggle_keeps_centre_and_zoom() {
        LinkFixture f;
        f.page->view->scale(1.5, 1.5);
        f.page->view->centerOn(300, 200);
        const QPointF before = f.page->view->mapToScene(f.page->view->viewport()->rect().center());
        // An empty optional flips the current state instead of naming one. The panel changes the
        // viewport's height, so the centre is mapped again after the pending layout events have
        // run.
        f.page->toggle_ai_panel(std::nullopt);
        QVERIFY(drain_events());
        const QPointF after = f.page->view->mapToScene(f.page->view->viewport()->rect().center());
        QVERIFY2((after - before).manhattanLength() < 2,
                 qPrintable(QStringLiteral("%1,%2").arg(after.x()).arg(after.y())));
        QCOMPARE(f.page->view->transform().m11(), 1.5);
    }

    void seven_images_pin_five() {
        LinkFixture f;
        const QList<BoardCardItem*> cards = f.pictures(7);
        for (BoardCardItem* card : cards) card->setSelected(true);
        // Refused pins leave the limit message standing as the last notice. When the same
        // selection is pinned again with pins accepted, the success message replaces it. Five
        // paths are offered in both rounds.
        f.panel->accept_pins = false;
        f.page->_pin_current_ai_selection();
        QCOMPARE(f.panel->pinned.size(), 5);
        QCOMPARE(f.page->notice_label->text(), QStringLiteral("已选择 7 张图片，参考图最多 5 张；只采用前 5 张"));
        // Lowest stacking value first: the last cards made come first.
        QCOMPARE(f.panel->pinned.first(), cards.at(6)->_main_image_path());
        f.panel->accept_pins = true;
        f.panel->pinned.clear();
        f.page->_pin_current_ai_selection();
        QCOMPARE(f.panel->pinned.size(), 5);
        QCOMPARE(f.page->notice_label->text(), QStringLiteral("已将 5 张选中图片设为参考图"));
        QVERIFY(!f.panel->isHidden());
        // The selection reached the panel as references too.
        QCOMPARE(f.panel->synced.size(), 7);
    }

    void toolbar_placement() {
        LinkFixture f;
        const QList<BoardCardItem*> cards = f.pictures(2);
        // Near the top edge: the toolbar goes 8 px below the card.
        const QPointF top = f.page->view->mapToScene(QPoint(200, 10));
        // With its top 10 px below the viewport's edge, the card has no room above it for a 32 px
        // toolbar, which forces the placement below.
        cards.at(0)->setPos(top);
        cards.at(0)->setSelected(true);
        f.page->_update_ai_selection_toolbar();
        QVERIFY(f.toolbar->isVisible());
        const QPoint bottom = f.page->view->mapFromScene(cards.at(0)->scene_body_rect().bottomLeft());
        QCOMPARE(f.toolbar->y(), bottom.y() + 8);
        // Far left: kept 4 px inside the viewport.
        cards.at(0)->setPos(f.page->view->mapToScene(QPoint(-500, 300)));
        f.page->_update_ai_selection_toolbar();
        QCOMPARE(f.toolbar->x(), 4);
        // Two images, or presentation mode: hidden.
        cards.at(1)->setSelected(true);
        f.page->_update_ai_selection_toolbar();
        QVERIFY(f.toolbar->isHidden());
        // Going back to a single selected image leaves presentation mode as the only reason to
        // hide the toolbar.
        cards.at(1)->setSelected(false);
        f.page->_presenting = true;
        f.page->_update_ai_selection_toolbar();
        QVERIFY(f.toolbar->isHidden());
    }

    void five_references_open_no_picker() {
        LinkFixture f;
        int picks = 0;
        // The hooks are shared by the whole process and this one holds a reference to the local
        // counter, so it must not stay installed after the test returns. It hands back an empty
        // optional, meaning no choice was made.
        board_dialog_hooks().pick_assets = [&picks](QWidget*, const BoardAssetCatalog&, BoardAssetResolver) {
            ++picks;
            return std::optional<QList<qint64>>();
        };
        f.page->asset_catalog_provider = [] { return AssetCatalogSnapshot{}; };
        // Five references fill the limit, so the page must stop at the notice and never call the
        // hook. With one reference there is room for more, and the picker is asked exactly once.
        f.panel->references = {"a", "b", "c", "d", "e"};
        f.page->_choose_ai_library_references();
        QCOMPARE(f.page->notice_label->text(), QStringLiteral("参考图最多只能添加 5 张"));
        QCOMPARE(picks, 0);
        f.panel->references = {"a"};
        f.page->_choose_ai_library_references();
        QCOMPARE(picks, 1);
        board_dialog_hooks() = BoardDialogHooks::defaults();
    }

    void without_a_factory_there_is_no_panel() {
        LinkFixture f(false);
        QVERIFY(!f.page->ai_panel);
        QVERIFY(!f.page->ai_action->isEnabled());
        QCOMPARE(f.page->ai_action->toolTip(), BOARD_AI_UNAVAILABLE_TIP);
        // Asking to open must leave the action unchecked, since there is no panel to show.
        f.page->toggle_ai_panel(true);
        QVERIFY(!f.page->ai_action->isChecked());
    }

    void the_panel_follows_the_session() {
        LinkFixture f;
        QCOMPARE(f.panel->board, std::optional<QString>(f.board));
        QCOMPARE(f.panel->token, f.page->_board_session_serial);
        QVERIFY(f.page->ai_action->isEnabled());
        // Results of the panel land on the board.
        QImage image(40, 20, QImage::Format_RGB32);
        image.fill(Qt::red);
        // The last map carries the board id and session token of the session now open, which ties
        // the result to it. One image yields one card, and the provider key "gemini" appears as
        // "Gemini" in the notice.
        emit f.panel->generation_ready({{"id", "t"}, {"generation_count", 1}},
                                       {QVariantMap{{"image", image}, {"provider", "gemini"}, {"task_id", "t"}}},
                                       {{"board_id", f.board}, {"session_token", f.page->_board_session_serial}});
        QCOMPARE(f.page->cards().size(), 1);
        QCOMPARE(f.page->notice_label->text(), QStringLiteral("已将 1 张 Gemini 结果加入当前灵感板"));
        // Closing shuts the run down, the next board gets the panel again.
        QVERIFY(f.page->end_session());
        QVERIFY(f.panel->shutdowns >= 1);
        QVERIFY(!f.panel->board);
        // The token is compared with the page's current serial rather than a fixed number, so the
        // check holds however the serial moves between sessions.
        f.page->open_board(f.board);
        QCOMPARE(f.panel->board, std::optional<QString>(f.board));
        QCOMPARE(f.panel->token, f.page->_board_session_serial);
    }
};

QTEST_MAIN(TestAILink)
#include "tst_ai_link.moc"
