/*
 * Checks the rules of the blocks game with no window. Each test builds a game from a fixed seed,
 * usually overwrites part of its state through setters, performs one action and compares the
 * result with values worked out by hand. The boards in the tables are rows of text, and the same
 * helper turns the starting and the expected rows into boards, so the two compare cell by cell.
 * Board, piece and line count are set before the action, because falling, turning and scoring
 * depend on them.
 */
#include <QSet>
#include <QTest>

#include "games/blocks_game.h"

using namespace qimu;

// Lets the data tables carry an ActivePiece as a column for addColumn and QFETCH. The macro has to
// stand outside every namespace, hence the qualified name.
Q_DECLARE_METATYPE(qimu::ActivePiece)

namespace {

// Each call makes a fresh generator, so two games given the same seed draw the same sequence
// without advancing each other.
RandomSource seeded(quint32 seed) { return std::make_shared<QRandomGenerator>(seed); }

// A board from text rows laid on its bottom: "." empty, a kind's letter a cell it locked, "#" value 1.
BlocksBoard bottom(const QStringList& rows) {
    // The braces zero the board, so rows above the given text count as empty.
    BlocksBoard board{};
    for (int i = 0; i < rows.size(); ++i) {
        // Text rows end at the floor: with 20 board rows, two strings land on rows 18 and 19.
        // There may be no more strings than board rows, or the index would go below zero.
        const int row = BOARD_ROWS - rows.size() + i;
        for (int x = 0; x < BOARD_COLUMNS; ++x) {
            // at() needs a valid index, so each string must be at least BOARD_COLUMNS characters
            // long.
            const char c = rows[i].at(x).toLatin1();
            board[std::size_t(row)][std::size_t(x)] = c == '.' ? 0 : c == '#' ? 1 : piece_value(c);
        }
    }
    return board;
}

// A T in rotation 0 at column 3, row 5 reads "T r0 (3,5)".
QString text_of(const ActivePiece& p) {
    return QStringLiteral("%1 r%2 (%3,%4)").arg(QLatin1Char(p.kind)).arg(p.rotation).arg(p.x).arg(p.y);
}

}  // namespace

namespace QTest {
// QCOMPARE looks for this specialisation when a comparison fails, and prints both pieces with it.
template <>
char* toString(const ActivePiece& piece) {
    // The test library releases the text with delete[], so it must be a heap copy and not a
    // pointer into the temporary QString.
    return qstrdup(qPrintable(text_of(piece)));
}
}  // namespace QTest

// Qt Test runs the private slots in the order declared. A slot with a matching _data slot runs
// once for each row of that table, and each run builds its own game.
class TestBlocksGame : public QObject {
    Q_OBJECT
private slots:
    void new_game();
    void one_seed_one_deal();
    void spawn_cells_data();
    void spawn_cells();
    void rotation_data();
    void rotation();
    void line_clears_data();
    void line_clears();
    void drops_data();
    void drops();
    void lock_above_the_well_ends_the_game();
    void blocked_spawn_ends_the_game();
    void drop_interval_data();
    void drop_interval();
    void nothing_moves_while_paused_data();
    void nothing_moves_while_paused();
    void pause_after_game_over();
};

// Checks the starting state, then follows the deal through one whole bag. The kind is read before
// each drop because hard_drop locks the piece and replaces it with the next.
void TestBlocksGame::new_game() {
    BlocksGame game(seeded(7));
    QCOMPARE(game.level(), 1);
    QCOMPARE(game.score(), 0);
    QCOMPARE(game.lines(), 0);
    QVERIFY(!game.paused());
    QVERIFY(!game.game_over());
    QVERIFY(game.active());
    QCOMPARE(game.active()->x, 3);
    QCOMPARE(game.active()->y, 0);
    QCOMPARE(game.active()->rotation, 0);
    QVERIFY(piece_value(game.next_kind()) > 0);

    // The first seven pieces to enter the well are the seven kinds, each once.
    QSet<char> kinds;
    for (int i = 0; i < 7; ++i) {
        QVERIFY(game.active());
        kinds << game.active()->kind;
        game.set_board(BlocksBoard{});  // keep the well empty so every spawn succeeds
        game.hard_drop();
    }
    QCOMPARE(kinds.size(), 7);
}

// Plays the same seed twice with separate generators and compares the kinds dealt. The bag is then
// drawn from directly, without a game.
void TestBlocksGame::one_seed_one_deal() {
    const auto deal = [](quint32 seed) {
        BlocksGame game(seeded(seed));
        QString kinds;
        // 21 pieces span three bags of seven, so the order after a refill is compared too.
        for (int i = 0; i < 21; ++i) {
            kinds += QLatin1Char(game.active()->kind);
            game.set_board(BlocksBoard{});
            game.hard_drop();
        }
        return kinds;
    };
    QCOMPARE(deal(11), deal(11));
    QCOMPARE(deal(12345), deal(12345));
    // Every seven draws from a refill hold each kind once.
    SevenBag bag(seeded(3));
    QString first;
    for (int i = 0; i < 14; ++i) first += QLatin1Char(bag.next());
    // A set drops duplicates, so a size of 7 from seven draws means that no kind came twice.
    QCOMPARE(QSet<QChar>(first.begin(), first.begin() + 7).size(), 7);
    QCOMPARE(QSet<QChar>(first.begin() + 7, first.end()).size(), 7);
}

// Cells are (column, row) on the board for a piece that has just entered. The comparison is
// between lists, so the order counts: row by row from the top, and left to right within a row.
void TestBlocksGame::spawn_cells_data() {
    QTest::addColumn<char>("kind");
    QTest::addColumn<QList<QPoint>>("cells");
    QTest::newRow("I on row 1") << 'I' << QList<QPoint>{{3, 1}, {4, 1}, {5, 1}, {6, 1}};
    QTest::newRow("O on columns 4-5") << 'O' << QList<QPoint>{{4, 0}, {5, 0}, {4, 1}, {5, 1}};
    QTest::newRow("T") << 'T' << QList<QPoint>{{4, 0}, {3, 1}, {4, 1}, {5, 1}};
    QTest::newRow("L") << 'L' << QList<QPoint>{{5, 0}, {3, 1}, {4, 1}, {5, 1}};
}

void TestBlocksGame::spawn_cells() {
    QFETCH(char, kind);
    QFETCH(QList<QPoint>, cells);
    // Deal until the kind comes up; a bag holds each kind within seven draws.
    BlocksGame game(seeded(99));
    // At most six drops are needed to reach the seventh kind. The bound on i ends the loop even if
    // the kind never comes, and the comparison after it then reports the failure. Emptying the
    // board before each drop keeps the pile from blocking a spawn.
    for (int i = 0; i < 7 && game.active()->kind != kind; ++i) {
        game.set_board(BlocksBoard{});
        game.hard_drop();
    }
    QCOMPARE(game.active()->kind, kind);
    QCOMPARE(game.cells(), cells);
}

void TestBlocksGame::rotation_data() {
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<ActivePiece>("start");
    QTest::addColumn<int>("direction");
    QTest::addColumn<bool>("turned");
    QTest::addColumn<ActivePiece>("end");

    // A vertical I in column 0 turns flat; only the kick one column right fits.
    QTest::newRow("vertical I at the left wall kicks right")
        << QStringList{} << ActivePiece{'I', 3, -1, 5} << 1 << true << ActivePiece{'I', 0, 0, 5};
    // In C++ the remainder of -1 divided by 4 is -1, so this row catches a rotation index that is
    // not brought back into 0 to 3.
    QTest::newRow("counter-clockwise from 0 wraps to 3")
        << QStringList{} << ActivePiece{'T', 0, 3, 5} << -1 << true << ActivePiece{'T', 3, 3, 5};
    QTest::newRow("clockwise from 3 wraps to 0")
        << QStringList{} << ActivePiece{'J', 3, 3, 5} << 1 << true << ActivePiece{'J', 0, 3, 5};
    // A T lying on the floor can only stand up one row higher.
    QTest::newRow("kick one row up at the floor")
        << QStringList{} << ActivePiece{'T', 0, 3, 18} << 1 << true << ActivePiece{'T', 1, 3, 17};
    // A vertical I in a one-wide shaft: no offset lets it lie down.
    const QStringList shaft(8, QStringLiteral("####.#####"));
    QTest::newRow("a turn that fits nowhere changes nothing")
        << shaft << ActivePiece{'I', 1, 2, 14} << 1 << false << ActivePiece{'I', 1, 2, 14};
    // Turning back leads to rotation 0 instead of 2, so a different shape has to be refused.
    QTest::newRow("the same counter-clockwise")
        << shaft << ActivePiece{'I', 1, 2, 14} << -1 << false << ActivePiece{'I', 1, 2, 14};
}

void TestBlocksGame::rotation() {
    QFETCH(QStringList, rows);
    QFETCH(ActivePiece, start);
    QFETCH(int, direction);
    QFETCH(bool, turned);
    QFETCH(ActivePiece, end);
    BlocksGame game(seeded(1));
    game.set_board(bottom(rows));
    // Proves that the start position itself is legal, so a refused turn comes from the turn and
    // not from a mistake in the table.
    QVERIFY(game.can_place(start));
    game.set_active(start);
    QCOMPARE(game.rotate(direction), turned);
    QCOMPARE(*game.active(), end);
    // The falling piece is not part of the board until it locks, so a turn leaves the cells as
    // they were.
    QCOMPARE(game.board(), bottom(rows));
}

// One, two, three and four lines are worth 100, 300, 500 and 800, times the level before the
// clear. The level is 1 plus the full tens of cleared lines. The columns lines, level, interval
// and left hold the state after the clear.
void TestBlocksGame::line_clears_data() {
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("lines_before");
    QTest::addColumn<int>("cleared");
    QTest::addColumn<int>("score");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QStringList>("left");

    const QString full(10, QLatin1Char('#'));
    // A row with gaps stays where it is and scores nothing.
    QTest::newRow("none") << QStringList{"#.#.#.#.#."} << 0 << 0 << 0 << 0 << 1 << 700 << QStringList{"#.#.#.#.#."};
    QTest::newRow("one at level 1") << QStringList{"#.........", full} << 0 << 1 << 100 << 1 << 1 << 700
                                    << QStringList{"#........."};
    // The lines between and above the cleared ones keep their order.
    QTest::newRow("two at level 1 with 8 cleared") << QStringList{"#.........", full, ".#........", full} << 8 << 2
                                                   << 300 << 10 << 2 << 640 << QStringList{"#.........", ".#........"};
    // 13 lines mean level 2, so three lines give 500 * 2 = 1000. The total of 16 is still level 2.
    QTest::newRow("three at level 2") << QStringList{full, full, "..#.......", full} << 13 << 3 << 1000 << 16 << 2
                                      << 640 << QStringList{"..#......."};
    // 20 lines mean level 3, so four lines give 800 * 3 = 2400.
    QTest::newRow("four at level 3") << QStringList{full, full, full, full} << 20 << 4 << 2400 << 24 << 3 << 580
                                     << QStringList{};
    // 9 lines are level 1 and 13 are level 2. The score is 800 * 1, not 800 * 2, while the
    // interval is already that of level 2.
    QTest::newRow("the score takes the level before the clear")
        << QStringList{full, full, full, full} << 9 << 4 << 800 << 13 << 2 << 640 << QStringList{};
}

void TestBlocksGame::line_clears() {
    QFETCH(QStringList, rows);
    QFETCH(int, lines_before);
    QFETCH(int, cleared);
    QFETCH(int, score);
    QFETCH(int, lines);
    QFETCH(int, level);
    QFETCH(int, interval);
    QFETCH(QStringList, left);
    BlocksGame game(seeded(1));
    game.set_board(bottom(rows));
    // The line count also decides the level, so it must be set before the clear is scored.
    game.set_lines(lines_before);
    QCOMPARE(game.clear_completed_lines(), cleared);
    QCOMPARE(game.score(), score);
    QCOMPARE(game.lines(), lines);
    QCOMPARE(game.level(), level);
    QCOMPARE(game.drop_interval_ms(), interval);
    // Rows above a cleared line move down, so what remains lies on the floor again.
    QCOMPARE(game.board(), bottom(left));
}

// The result is the number of rows fallen for a hard drop, and 1 or 0 for a soft drop or a tick
// that moved or locked. A hard drop scores 2 points a row and a soft drop 1. An empty "after" on a
// soft drop means that nothing locked.
void TestBlocksGame::drops_data() {
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<ActivePiece>("start");
    QTest::addColumn<QString>("drop");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("score");
    QTest::addColumn<QStringList>("after");

    // An O stopped by a block on the floor falls from row 0 to row 17.
    QTest::newRow("hard drop of 17 rows") << QStringList{"....#....."} << ActivePiece{'O', 0, 3, 0} << "hard" << 17
                                          << 34 << QStringList{"....OO....", "....OO....", "....#....."};
    QTest::newRow("hard drop already resting")
        << QStringList{} << ActivePiece{'O', 0, 3, 18} << "hard" << 0 << 0 << QStringList{"....OO....", "....OO...."};
    QTest::newRow("hard drop then the line score")
        << QStringList{"##.#######"} << ActivePiece{'I', 1, 0, 0} << "hard" << 16 << 32 + 100
        << QStringList{"..I.......", "..I.......", "..I......."};
    QTest::newRow("soft drop one row") << QStringList{} << ActivePiece{'T', 0, 3, 0} << "soft" << 1 << 1
                                       << QStringList{};
    QTest::newRow("soft drop on the floor locks and scores nothing")
        << QStringList{} << ActivePiece{'T', 0, 3, 18} << "soft" << 0 << 0 << QStringList{"....T.....", "...TTT...."};
    QTest::newRow("tick locks on the floor")
        << QStringList{} << ActivePiece{'T', 0, 3, 18} << "tick" << 0 << 0 << QStringList{"....T.....", "...TTT...."};
}

void TestBlocksGame::drops() {
    QFETCH(QStringList, rows);
    QFETCH(ActivePiece, start);
    QFETCH(QString, drop);
    QFETCH(int, result);
    QFETCH(int, score);
    QFETCH(QStringList, after);
    BlocksGame game(seeded(5));
    game.set_board(bottom(rows));
    game.set_active(start);
    // The casts bring the bool results and the row count to one type, so a single column can hold
    // them all.
    const int got = drop == "hard" ? game.hard_drop() : drop == "soft" ? int(game.soft_drop()) : int(game.tick());
    QCOMPARE(got, result);
    QCOMPARE(game.score(), score);
    // A hard drop locks in each case, so its board is compared even if the expected rows were
    // empty. A soft drop that only moved the piece leaves nothing to compare.
    if (!after.isEmpty() || drop == "hard") {
        QCOMPARE(game.board(), bottom(after));
        // Locking brought the next piece in at the top.
        QVERIFY(game.active());
        QCOMPARE(game.active()->y, 0);
    }
}

// The 19 rows leave only row 0 free, and the gap in column 3 keeps them from being complete. At y
// -1 the T has its top cell on row -1 and the other three on row 0.
void TestBlocksGame::lock_above_the_well_ends_the_game() {
    BlocksGame game(seeded(2));
    const QStringList rows(19, QStringLiteral("###.######"));
    game.set_board(bottom(rows));
    const BlocksBoard before = game.board();
    // A T whose top cell is above the well lands on row 0.
    game.set_active(ActivePiece{'T', 0, 3, -1});
    // A step down that is blocked returns false and locks the piece, which here ends the game.
    QVERIFY(!game.move(0, 1));
    QVERIFY(game.game_over());
    QVERIFY(!game.active());
    // None of the piece's cells is written, not even the three that lie inside the well.
    QCOMPARE(game.board(), before);
    // With no active piece, locking returns 0 and leaves the board alone.
    QCOMPARE(game.lock_active(), 0);
    QCOMPARE(game.board(), before);
}

void TestBlocksGame::blocked_spawn_ends_the_game() {
    BlocksGame game(seeded(8));
    BlocksGame twin(seeded(8));
    BlocksBoard board{};
    // Column 4 on row 1 is a spawn cell of I, O, T and L alike, as spawn_cells_data shows.
    board[1][4] = 3;
    game.set_board(board);
    game.set_active(std::nullopt);
    QVERIFY(!game.spawn_next());
    QVERIFY(game.game_over());
    QVERIFY(!game.active());
    // The next kind was drawn before the placement test, as an unblocked spawn would.
    QVERIFY(twin.spawn_next());
    QCOMPARE(game.next_kind(), twin.next_kind());
    // A locking piece whose successor cannot enter ends the game the same way.
    BlocksGame full(seeded(8));
    // Rows 2 to 19 are filled except for column 9, so the O at the top cannot fall and no line
    // clears. It locks on rows 0 and 1, in the way of the next piece.
    full.set_board(bottom(QStringList(18, QStringLiteral("#########."))));
    full.set_active(ActivePiece{'O', 0, 3, 0});
    QCOMPARE(full.hard_drop(), 0);
    QVERIFY(full.game_over());
    QVERIFY(!full.active());
    // Unlike a piece that reaches above the well, this one is written to the board before the game
    // ends.
    QCOMPARE(full.board()[0][4], piece_value('O'));
}

// The interval is 700 ms less 60 for each level after the first, and at least 100. Level 10 gives
// 700 - 540 = 160, level 11 gives 700 - 600 = 100, and level 30 would be negative without the
// limit.
void TestBlocksGame::drop_interval_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("interval");
    QTest::newRow("level 1") << 1 << 700;
    QTest::newRow("level 2") << 2 << 640;
    QTest::newRow("level 10") << 10 << 160;
    QTest::newRow("level 11") << 11 << 100;
    QTest::newRow("level 30") << 30 << 100;
}

void TestBlocksGame::drop_interval() {
    QFETCH(int, level);
    QFETCH(int, interval);
    BlocksGame game(seeded(1));
    // Sets the lowest line count of the level: level 10 begins at 90 lines.
    game.set_lines((level - 1) * 10);
    QCOMPARE(game.level(), level);
    QCOMPARE(game.drop_interval_ms(), interval);
}

void TestBlocksGame::nothing_moves_while_paused_data() {
    QTest::addColumn<QString>("action");
    // Each name must match a branch of the chain in nothing_moves_while_paused, where "tick" is
    // the final else.
    for (const char* action : {"left", "right", "down", "rotate", "rotate back", "soft", "hard", "tick"}) {
        QTest::newRow(action) << QString::fromLatin1(action);
    }
}

void TestBlocksGame::nothing_moves_while_paused() {
    QFETCH(QString, action);
    BlocksGame game(seeded(4));
    // Row 5 of an empty well leaves room on all sides, so a refusal can only come from the pause.
    game.set_active(ActivePiece{'T', 0, 3, 5});
    QCOMPARE(game.toggle_pause(), true);
    const int result = action == "left"          ? int(game.move(-1, 0))
                       : action == "right"       ? int(game.move(1, 0))
                       : action == "down"        ? int(game.move(0, 1))
                       : action == "rotate"      ? int(game.rotate(1))
                       : action == "rotate back" ? int(game.rotate(-1))
                       : action == "soft"        ? int(game.soft_drop())
                       : action == "hard"        ? game.hard_drop()
                                                 : int(game.tick());
    QCOMPARE(result, 0);
    // The extra parentheses keep the macro from splitting the braces at their commas.
    QCOMPARE(*game.active(), (ActivePiece{'T', 0, 3, 5}));
    QCOMPARE(game.score(), 0);
    QCOMPARE(game.board(), BlocksBoard{});
    QCOMPARE(game.toggle_pause(), false);
    // The move works once the pause is lifted, which shows that the game was held and not broken.
    QVERIFY(game.move(-1, 0));
}

// After a blocked spawn toggle_pause changes nothing and returns the present state. Starting both
// unpaused and paused shows that it neither sets nor clears the flag.
void TestBlocksGame::pause_after_game_over() {
    for (const bool paused : {false, true}) {
        BlocksGame game(seeded(6));
        game.set_paused(paused);
        BlocksBoard board{};
        board[1][4] = 1;
        game.set_board(board);
        QVERIFY(!game.spawn_next());
        QCOMPARE(game.toggle_pause(), paused);
        QCOMPARE(game.paused(), paused);
        QVERIFY(!game.move(1, 0));
        QCOMPARE(game.hard_drop(), 0);
    }
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBlocksGame)
#include "tst_blocks_game.moc"
