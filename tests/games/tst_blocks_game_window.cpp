/*
 * Drives the game window as a player would, through key presses, clicks, activation and closing,
 * and checks the game state, labels, timer, saved scores and painted pixels. A small fixture
 * builds the window over in-memory settings with a fixed seed, so a second game with the same seed
 * can predict the outcome. Settings must be filled in before the window is built, because it reads
 * them while being constructed. Warnings are checked in a real log file that all the tests share,
 * so each such test looks only at the text added since it began.
 */
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTest>

#include "core/error.h"
#include "core/logging.h"
#include "core/settings_store.h"
#include "games/blocks_game_window.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The fixture deals from seed 21. A test that plays a twin game beside the window has to use the
// same seed.
RandomSource seeded(quint32 seed) { return std::make_shared<QRandomGenerator>(seed); }

// Settings held in memory; keys listed in `failing` throw on read, and every write throws while
// `fail_writes` is set.
class FakeSettings : public SettingsStore {
public:
    QHash<QString, QString> values;
    QSet<QString> failing;
    bool fail_writes = false;
    // Counts successful writes only, since a failing write throws before reaching it.
    int writes = 0;

    QString get(const QString& key, const QString& fallback) const override {
        // Checked before the lookup, so a key that has a value and is also listed as failing still
        // throws.
        if (failing.contains(key)) throw IoError(QStringLiteral("设置无法读取"));
        return values.value(key, fallback);
    }
    void set(const QString& key, const QString& value) override {
        // Throws before the insert, so a failed write leaves the old value in place for the test
        // to find.
        if (fail_writes) throw IoError(QStringLiteral("设置无法写入"));
        values.insert(key, value);
        ++writes;
    }
};

// A game window over fake settings, dealt from a fixed seed.
struct Game {
    // Shared with the window, so the saved values can still be read after the window has been
    // deleted.
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    // Becomes null when the window deletes itself on closing. Tests use this to see that it is
    // gone.
    QPointer<BlocksGameWindow> window;

    // Both arguments go into the store before the window exists, because the high score and the
    // ghost setting are expected to be right straight after construction.
    explicit Game(const QHash<QString, QString>& values = {}, const QSet<QString>& failing = {}) {
        settings->values = values;
        settings->failing = failing;
        window = new BlocksGameWindow(settings, nullptr, seeded(21));
    }
    // Deleting null does nothing, so this also holds for tests in which the window has already
    // closed itself.
    ~Game() { delete window.data(); }

    // Focus and activation checks need a window that the system has really activated, so this
    // waits for it. On failure QVERIFY returns from this helper and not from the calling test.
    void show_active() {
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }
    // The four statistics labels share one object name and are told apart by order: 0 score, 1
    // lines, 2 level, 3 high score. Any other index gives a null pointer here.
    QString label(int index) const {
        return window->findChildren<QLabel*>(QStringLiteral("blocksStat")).value(index)->text();
    }
    // Rows 2 to 19 filled but never complete: the piece at the top locks where it is and the
    // next one cannot enter.
    void block_the_well() {
        BlocksBoard board{};
        for (int row = 2; row < BOARD_ROWS; ++row) board[std::size_t(row)].fill(1);
        // Column 9 is opened again in each filled row. Without the gap the next lock would clear
        // them all and the game would go on.
        for (int row = 2; row < BOARD_ROWS; ++row) board[std::size_t(row)][9] = 0;
        window->game().set_board(board);
    }
    // A window with WA_DeleteOnClose is deleted through a posted event, which waits for an event
    // loop. Sending those events here makes the deletion happen at once.
    void finish_deletion() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

// Created before the first test and deleted after the last. log_text reads through it, so it is
// valid only in between.
test::TempDataRoot* data_root = nullptr;

// The program's own log file: the game's warnings must reach it like every other module's.
QString log_text() { return QString::fromUtf8(test::read_file(data_root->file("logs/qimu.log"))); }

QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// Mixes each channel by alpha out of 255 and drops the fraction. White at alpha 100 over a channel
// of 238 gives (255 * 100 + 238 * 155) / 255 = 244.
QColor blend(const QColor& over, int alpha, const QColor& under) {
    const auto mix = [&](int a, int b) { return (a * alpha + b * (255 - alpha)) / 255; };
    return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue()));
}

// Allows 2 steps per channel, because the painter may round a translucent colour differently from
// blend.
bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

}  // namespace

// Qt Test calls initTestCase before the first test and cleanupTestCase after the last one.
class TestBlocksGameWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void window_frame();
    void keys_data();
    void keys();
    void pause_after_game_over();
    void deactivation_pauses();
    void high_score_is_read_data();
    void high_score_is_read();
    void ghost_setting_data();
    void ghost_setting();
    void best_score_is_saved_data();
    void best_score_is_saved();
    void restart_button_gives_focus_back();
    void board_paints_centred_cells();
    void next_piece_is_centred();
    void navigation_icon_data();
    void navigation_icon();
};

// The directory has to exist before logging is pointed at it, and both before any window is built,
// so that warnings reach the file log_text reads.
void TestBlocksGameWindow::initTestCase() {
    data_root = new test::TempDataRoot;
    reset_logging();
    configure_logging(data_root->file("logs"));
}

void TestBlocksGameWindow::cleanupTestCase() {
    // Logging is reset while the directory object still exists, since the log file lies inside it.
    reset_logging();
    delete data_root;
}

// Checks a new window that was never shown. The drop timer already runs at the level 1 interval of
// 700 ms.
void TestBlocksGameWindow::window_frame() {
    Game g;
    QCOMPARE(g.window->windowTitle(), QStringLiteral("俄罗斯方块 · 栖木"));
    QVERIFY(!g.window->isModal());
    QVERIFY(g.window->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(g.window->size(), QSize(520, 700));
    QVERIFY(g.window->drop_timer()->isActive());
    QCOMPARE(g.window->drop_timer()->interval(), 700);
    QCOMPARE(g.label(0), QStringLiteral("当前得分：0"));
    QCOMPARE(g.label(1), QStringLiteral("已消除行：0"));
    QCOMPARE(g.label(2), QStringLiteral("当前等级：1"));
    QCOMPARE(g.label(3), QStringLiteral("最高分：0"));
    QCOMPARE(g.window->pause_button()->text(), QStringLiteral("暂停"));
    const auto* help = g.window->findChild<QLabel*>(QStringLiteral("blocksHelp"));
    QVERIFY(help->text().contains(QStringLiteral("空格  硬降")));
    QCOMPARE(help->text().split('\n').size(), 8);
}

// The action names the call that keys() makes on its twin. "none" matches no branch there, so the
// window must stay as it was after the first soft drop.
void TestBlocksGameWindow::keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("action");
    QTest::newRow("Left moves left") << int(Qt::Key_Left) << "left";
    QTest::newRow("Right moves right") << int(Qt::Key_Right) << "right";
    QTest::newRow("Down soft-drops") << int(Qt::Key_Down) << "soft";
    QTest::newRow("Up turns clockwise") << int(Qt::Key_Up) << "cw";
    QTest::newRow("Z turns counter-clockwise") << int(Qt::Key_Z) << "ccw";
    QTest::newRow("Space hard-drops") << int(Qt::Key_Space) << "hard";
    QTest::newRow("P pauses") << int(Qt::Key_P) << "pause";
    QTest::newRow("R restarts") << int(Qt::Key_R) << "restart";
    QTest::newRow("other keys do nothing") << int(Qt::Key_A) << "none";
    QTest::newRow("Escape closes") << int(Qt::Key_Escape) << "close";
}

// Sends the key to the window and makes the matching call on a twin game, then compares the two.
// The expected state therefore comes from the game rules and not from numbers in the table.
void TestBlocksGameWindow::keys() {
    QFETCH(int, key);
    QFETCH(QString, action);
    Game g;
    g.show_active();
    // The same deal beside the window, played by hand.
    BlocksGame twin(seeded(21));
    // Row 5 in the middle of an empty well leaves room to move, turn and fall, so the game keys
    // have a visible effect.
    const ActivePiece start{'T', 0, 3, 5};
    g.window->game().set_active(start);
    twin.set_active(start);
    // One soft drop first scores a point in both games. Closing then has a score to save, and
    // restarting has one to clear.
    QTest::keyClick(g.window->board_widget(), Qt::Key_Down);
    twin.soft_drop();

    QTest::keyClick(g.window->board_widget(), Qt::Key(key));
    if (action == "close") {
        QVERIFY(!g.window->isVisible());
        g.finish_deletion();
        QVERIFY(g.window.isNull());
        // The point from that first soft drop was written on closing. The branch returns here
        // because there is no window left to compare.
        QCOMPARE(g.settings->values.value(BLOCKS_HIGH_SCORE_KEY), QStringLiteral("1"));
        return;
    }
    if (action == "left") twin.move(-1, 0);
    if (action == "right") twin.move(1, 0);
    if (action == "soft") twin.soft_drop();
    if (action == "cw") twin.rotate(1);
    if (action == "ccw") twin.rotate(-1);
    if (action == "hard") twin.hard_drop();
    if (action == "pause") twin.toggle_pause();
    if (action == "restart") twin.restart();

    const BlocksGame& game = g.window->game();
    // After a restart this also shows that both games drew the same number of pieces from the same
    // seed.
    QCOMPARE(game.active(), twin.active());
    QCOMPARE(game.board(), twin.board());
    QCOMPARE(game.score(), twin.score());
    QCOMPARE(game.paused(), twin.paused());
    // The timer runs exactly when the game is not paused.
    QCOMPARE(g.window->drop_timer()->isActive(), !twin.paused());
    QCOMPARE(g.label(0), QStringLiteral("当前得分：%1").arg(twin.score()));
    QCOMPARE(g.window->pause_button()->text(), twin.paused() ? QStringLiteral("继续") : QStringLiteral("暂停"));
    QCOMPARE(QApplication::focusWidget(), g.window->board_widget());
}

void TestBlocksGameWindow::pause_after_game_over() {
    Game g;
    g.show_active();
    g.block_the_well();
    // The piece cannot fall past row 2, so it locks at the top and the next one has no room.
    QTest::keyClick(g.window->board_widget(), Qt::Key_Space);
    QVERIFY(g.window->game().game_over());
    QVERIFY(!g.window->drop_timer()->isActive());
    QVERIFY(!g.window->pause_button()->isEnabled());
    QTest::keyClick(g.window->board_widget(), Qt::Key_P);
    QVERIFY(!g.window->game().paused());
    QVERIFY(!g.window->drop_timer()->isActive());
    QCOMPARE(g.window->pause_button()->text(), QStringLiteral("暂停"));
    // Calls the slot directly as well, since the disabled button can no longer be clicked and the
    // key has just been tried.
    g.window->toggle_pause();
    QVERIFY(!g.window->game().paused());
    // R starts a new game, and the button comes back.
    QTest::keyClick(g.window->board_widget(), Qt::Key_R);
    QVERIFY(!g.window->game().game_over());
    QVERIFY(g.window->pause_button()->isEnabled());
    QVERIFY(g.window->drop_timer()->isActive());
}

// Losing activation pauses the game, and getting it back does not resume it. The player has to
// press P.
void TestBlocksGameWindow::deactivation_pauses() {
    Game g;
    g.show_active();
    QWidget other;
    other.resize(200, 200);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    // The window may learn of the change a little later, so this keeps processing events until the
    // pause shows or the wait times out.
    QTRY_VERIFY(g.window->game().paused());
    QVERIFY(!g.window->drop_timer()->isActive());
    QCOMPARE(g.window->pause_button()->text(), QStringLiteral("继续"));

    g.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(g.window));
    QVERIFY(g.window->game().paused());
    QVERIFY(!g.window->drop_timer()->isActive());
    QTest::keyClick(g.window->board_widget(), Qt::Key_P);
    QVERIFY(!g.window->game().paused());
    QVERIFY(g.window->drop_timer()->isActive());
}

// A negative number is a valid number, so it becomes 0 without a warning, while text that does not
// parse gives 0 with one. In the last row the stored 900 is never seen because the read throws.
void TestBlocksGameWindow::high_score_is_read_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("failing");
    QTest::addColumn<int>("high_score");
    QTest::addColumn<bool>("warned");
    QTest::newRow("a number") << "1250" << false << 1250 << false;
    QTest::newRow("negative reads as 0") << "-5" << false << 0 << false;
    QTest::newRow("not a number") << "abc" << false << 0 << true;
    QTest::newRow("a failing store") << "900" << true << 0 << true;
}

void TestBlocksGameWindow::high_score_is_read() {
    QFETCH(QString, stored);
    QFETCH(bool, failing);
    QFETCH(int, high_score);
    QFETCH(bool, warned);
    // The log grows through the whole run, so its length is noted first and only the text after it
    // is searched.
    const QString before = log_text();
    Game g({{BLOCKS_HIGH_SCORE_KEY, stored}}, failing ? QSet<QString>{BLOCKS_HIGH_SCORE_KEY} : QSet<QString>{});
    QCOMPARE(g.window->high_score(), high_score);
    QCOMPARE(g.label(3), QStringLiteral("最高分：%1").arg(high_score));
    // Compares with the expected flag, so a warning that should not be there fails the test too.
    QCOMPARE(log_text().mid(before.size()).contains("WARNING qimu.blocks_game Could not read blocks game high score"),
             warned);
}

// "0", "False" and "NO" hide the ghost, so letter case does not matter. Other values, the empty
// one included, show it, and so does a store that cannot be read.
void TestBlocksGameWindow::ghost_setting_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("failing");
    QTest::addColumn<bool>("shown");
    QTest::newRow("False hides") << "False" << false << false;
    QTest::newRow("0 hides") << "0" << false << false;
    QTest::newRow("NO hides") << "NO" << false << false;
    QTest::newRow("1 shows") << "1" << false << true;
    QTest::newRow("yes shows") << "yes" << false << true;
    QTest::newRow("empty shows") << "" << false << true;
    QTest::newRow("a failing store shows") << "0" << true << true;
}

void TestBlocksGameWindow::ghost_setting() {
    QFETCH(QString, stored);
    QFETCH(bool, failing);
    QFETCH(bool, shown);
    const QString before = log_text();
    Game g({{BLOCKS_SHOW_GHOST_KEY, stored}}, failing ? QSet<QString>{BLOCKS_SHOW_GHOST_KEY} : QSet<QString>{});
    QCOMPARE(g.window->board_widget()->show_ghost(), shown);
    // A warning is expected only for the failing store. An odd value such as the empty one is
    // accepted silently.
    QCOMPARE(log_text().mid(before.size()).contains("Could not read blocks game ghost setting"), failing);
    // Reading never writes it back.
    QCOMPARE(g.settings->values.value(BLOCKS_SHOW_GHOST_KEY), stored);
}

// The column "how" picks the way the game ends: a timer step, a key press or closing the window.
void TestBlocksGameWindow::best_score_is_saved_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("fail_writes");
    QTest::newRow("game over by the timer") << "timer"
                                            << "0" << false;
    QTest::newRow("game over by a key") << "key"
                                        << "0" << false;
    QTest::newRow("closing mid-game") << "close"
                                      << "0" << false;
    QTest::newRow("a better stored score stays") << "timer"
                                                 << "5000" << false;
    QTest::newRow("a failing write is only logged") << "key"
                                                    << "0" << true;
}

void TestBlocksGameWindow::best_score_is_saved() {
    QFETCH(QString, how);
    QFETCH(QString, stored);
    QFETCH(bool, fail_writes);
    Game g({{BLOCKS_HIGH_SCORE_KEY, stored}});
    g.show_active();
    // A hard drop from the top of an empty well scores 2 points a row, which gives a score above 0
    // to save.
    QTest::keyClick(g.window->board_widget(), Qt::Key_Space);
    const int score = g.window->game().score();
    QVERIFY(score > 0);
    // Scoring alone writes nothing. The store is touched when the game ends or the window closes.
    QCOMPARE(g.settings->writes, 0);
    // Set only now, so that the failure falls on the save at the end.
    g.settings->fail_writes = fail_writes;
    const QString before = log_text();

    if (how == "close") {
        g.window->close();
        g.finish_deletion();
        QVERIFY(g.window.isNull());
    } else {
        g.block_the_well();
        if (how == "timer") {
            // Takes one timer step directly instead of waiting 700 ms for it. The piece already
            // rests on row 2, so the step locks it and ends the game.
            g.window->_advance();
        } else {
            QTest::keyClick(g.window->board_widget(), Qt::Key_Space);
        }
        QVERIFY(g.window->game().game_over());
        QVERIFY(!g.window->drop_timer()->isActive());
        // The high score in the window rises even when writing it fails, and a better stored one
        // is kept: with 5000 stored it stays 5000.
        QCOMPARE(g.window->high_score(), std::max(score, stored.toInt()));
    }
    if (fail_writes) {
        QCOMPARE(g.settings->values.value(BLOCKS_HIGH_SCORE_KEY), stored);
        QVERIFY(log_text().mid(before.size()).contains("Could not save blocks game high score"));
    } else {
        QCOMPARE(g.settings->values.value(BLOCKS_HIGH_SCORE_KEY), QString::number(std::max(score, stored.toInt())));
    }
}

void TestBlocksGameWindow::restart_button_gives_focus_back() {
    Game g;
    g.show_active();
    // The click gives the button the focus. If it stayed there, the next Space would press the
    // button.
    QTest::mouseClick(g.window->restart_button(), Qt::LeftButton);
    QCOMPARE(g.window->game().score(), 0);
    QCOMPARE(QApplication::focusWidget(), g.window->board_widget());
    // Space now drops the piece instead of pressing the button again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // The score was 0 after the restart, so a value above 0 means that Space reached the board.
    QVERIFY(g.window->game().score() > 0);
}

void TestBlocksGameWindow::board_paints_centred_cells() {
    BlocksGame game(seeded(3));
    game.set_active(ActivePiece{'O', 0, 3, 5});
    BlocksBoardWidget board(game);
    // 600 pixels over 20 rows make cells of 30. Ten columns take 300, which leaves (600 - 300) / 2
    // = 150 on each side.
    board.resize(600, 600);
    // The colour table is indexed by piece value, as next_piece_is_centred does through
    // piece_value.
    const QColor background(0xF7, 0xF8, 0xFA), well(0xEE, 0xF1, 0xF5), o_color(PIECE_COLORS[2]);

    QImage image = board.grab().toImage();
    // The coordinates below count image pixels, so they hold only if the grab has the same size as
    // the widget.
    QCOMPARE(image.size(), QSize(600, 600));
    // The well is 300 pixels wide, from x 150 to 450, and fills the height.
    QCOMPARE(pixel(image, 140, 315), background);
    QCOMPARE(pixel(image, 460, 315), background);
    QCOMPARE(pixel(image, 165, 315), well);
    QCOMPARE(pixel(image, 435, 315), well);
    // Grid lines every 30 pixels.
    QCOMPARE(pixel(image, 180, 315), QColor(0xD9, 0xDE, 0xE6));
    QCOMPARE(pixel(image, 165, 330), QColor(0xD9, 0xDE, 0xE6));
    // One pixel beyond the grid line the well colour is back, so the line is one pixel wide on
    // this side.
    QCOMPARE(pixel(image, 181, 315), well);
    // The O's cell at column 4, row 5, and its ghost resting on the floor.
    QCOMPARE(pixel(image, 150 + 4 * 30 + 15, 5 * 30 + 15), o_color);
    // The ghost O rests on rows 18 and 19. Row 19 has its centre at 19 * 30 + 15 = 585, where the
    // piece colour is mixed with the well.
    QVERIFY(near(pixel(image, 150 + 4 * 30 + 15, 19 * 30 + 15), blend(o_color, BLOCKS_GHOST_ALPHA, well)));

    board.set_show_ghost(false);
    image = board.grab().toImage();
    QCOMPARE(pixel(image, 150 + 4 * 30 + 15, 19 * 30 + 15), well);

    // While paused, a translucent white layer covers the well but not the margins beside it.
    game.set_paused(true);
    image = board.grab().toImage();
    QVERIFY(near(pixel(image, 165, 315), blend(Qt::white, BLOCKS_OVERLAY_ALPHA, well)));
    QCOMPARE(pixel(image, 140, 315), background);
}

void TestBlocksGameWindow::next_piece_is_centred() {
    BlocksGame game(seeded(3));
    NextPieceWidget next(game);
    QCOMPARE(next.size(), QSize(132, 100));
    const QImage image = next.grab().toImage();
    const QColor color(PIECE_COLORS[std::size_t(piece_value(game.next_kind()))]);
    // The bounds start outside the 132 by 100 image, so the first matching pixel sets all four. If
    // none matches, right stays -1 and the check after the loops fails.
    int left = 132, right = -1, top = 100, bottom = -1;
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 132; ++x) {
            // Only pixels of exactly the piece colour count, which leaves out the border and the
            // background.
            if (image.pixelColor(x, y) != color) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    QVERIFY(right >= 0);
    // Equal margins on both sides, within a pixel.
    QVERIFY2(std::abs(left - (131 - right)) <= 1, qPrintable(QStringLiteral("%1..%2").arg(left).arg(right)));
    // The last pixel row is 99, so a piece from row 30 to 69 has 30 above and 99 - 69 = 30 below.
    // One pixel of difference is allowed for sizes that do not divide evenly.
    QVERIFY2(std::abs(top - (99 - bottom)) <= 1, qPrintable(QStringLiteral("%1..%2").arg(top).arg(bottom)));
    QCOMPARE(image.pixelColor(0, 50), QColor(0xD5, 0xDA, 0xE2));
}

// At 16 pixels each block is 4 wide with a one-pixel outline. The top block covers 1 to 4 both
// ways, and the row below it covers 6 to 9 downwards, with blocks starting at 1, 6 and 11. Pixels
// 5 and 10 are the gaps between them.
void TestBlocksGameWindow::navigation_icon_data() {
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QColor>("color");
    const QColor outline(0x65, 0x75, 0x8B), fill(0x8F, 0xA2, 0xB8), none(Qt::transparent);
    QTest::newRow("top block's corner") << QPoint(1, 1) << outline;
    QTest::newRow("top block's inside") << QPoint(2, 2) << fill;
    QTest::newRow("top block's far corner") << QPoint(4, 4) << outline;
    QTest::newRow("the gap below it") << QPoint(2, 5) << none;
    QTest::newRow("row block at 1") << QPoint(1, 6) << outline;
    QTest::newRow("gap between row blocks") << QPoint(5, 7) << none;
    QTest::newRow("row block at 6") << QPoint(6, 6) << outline;
    QTest::newRow("row block at 11") << QPoint(11, 6) << outline;
    QTest::newRow("row block at 11, inside") << QPoint(12, 7) << fill;
    QTest::newRow("row block at 11, far corner") << QPoint(14, 9) << outline;
    QTest::newRow("nothing above the middle") << QPoint(7, 2) << none;
    QTest::newRow("nothing past the end") << QPoint(15, 10) << none;
}

void TestBlocksGameWindow::navigation_icon() {
    QFETCH(QPoint, at);
    QFETCH(QColor, color);
    const QImage image = blocks_game_navigation_icon(16).pixmap(16, 16).toImage();
    QCOMPARE(image.size(), QSize(16, 16));
    const QColor got = image.pixelColor(at);
    // A fully transparent pixel has no meaningful colour, so only its alpha is compared.
    if (color.alpha() == 0) {
        QCOMPARE(got.alpha(), 0);
    } else {
        QCOMPARE(got.rgb(), color.rgb());
        QCOMPARE(got.alpha(), 255);
    }
}

// Widgets need a QApplication, which this macro creates before running the tests.
QTEST_MAIN(TestBlocksGameWindow)
#include "tst_blocks_game_window.moc"
