#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QList>
#include <QPoint>
#include <QRandomGenerator>

namespace qimu {

// The rules of the falling-blocks game: a 10 x 20 well, seven pieces dealt from a seven-bag,
// rotation with wall kicks, drops, line clears, score, level and pause. It knows nothing of
// timers, keys or painting; the game window drives it and paints its state.

inline constexpr int BOARD_COLUMNS = 10;
inline constexpr int BOARD_ROWS = 20;
inline constexpr std::array<char, 7> TETROMINO_ORDER = {'I', 'O', 'T', 'S', 'Z', 'J', 'L'};
// Points for 1 to 4 lines cleared at once (index 0 unused), times the level before the clear.
inline constexpr std::array<int, 5> LINE_SCORES = {0, 100, 300, 500, 800};
inline constexpr int START_DROP_INTERVAL_MS = 700;
inline constexpr int MIN_DROP_INTERVAL_MS = 100;
inline constexpr int DROP_INTERVAL_STEP_MS = 60;

// One piece kind: its letter and its four rotation states, each a square matrix of text rows
// listed top to bottom ("." empty, the letter filled). Rotation 1 is the clockwise turn of 0.
struct PieceShape {
    char kind;
    int size;  // 4 for I and O, 3 for the others; rows past `size` are empty
    std::array<std::array<std::string_view, 4>, 4> rotations;
};

inline constexpr std::array<PieceShape, 7> PIECE_SHAPES = {{
    {'I',
     4,
     {{{"....", "IIII", "....", "...."},
       {"..I.", "..I.", "..I.", "..I."},
       {"....", "....", "IIII", "...."},
       {".I..", ".I..", ".I..", ".I.."}}}},
    {'O',
     4,
     {{{".OO.", ".OO.", "....", "...."},
       {".OO.", ".OO.", "....", "...."},
       {".OO.", ".OO.", "....", "...."},
       {".OO.", ".OO.", "....", "...."}}}},
    {'T', 3, {{{".T.", "TTT", "..."}, {".T.", ".TT", ".T."}, {"...", "TTT", ".T."}, {".T.", "TT.", ".T."}}}},
    {'S', 3, {{{".SS", "SS.", "..."}, {".S.", ".SS", "..S"}, {"...", ".SS", "SS."}, {"S..", "SS.", ".S."}}}},
    {'Z', 3, {{{"ZZ.", ".ZZ", "..."}, {"..Z", ".ZZ", ".Z."}, {"...", "ZZ.", ".ZZ"}, {".Z.", "ZZ.", "Z.."}}}},
    {'J', 3, {{{"J..", "JJJ", "..."}, {".JJ", ".J.", ".J."}, {"...", "JJJ", "..J"}, {".J.", ".J.", "JJ."}}}},
    {'L', 3, {{{"..L", "LLL", "..."}, {".L.", ".L.", ".LL"}, {"...", "LLL", "L.."}, {"LL.", ".L.", ".L."}}}},
}};

// The value a locked cell of this kind holds on the board (its place in TETROMINO_ORDER plus 1);
// 0 for a letter that is no kind.
int piece_value(char kind);

// The filled places of a kind's matrix in the given rotation (taken modulo 4, so -1 is 3), as
// (column, row) within the matrix, row by row from the top, left to right; empty for an unknown kind.
QList<QPoint> shape_cells(char kind, int rotation = 0);

// The falling piece: its kind, rotation, and the board column and row of its matrix's top-left
// corner (the row may be negative, above the well).
struct ActivePiece {
    char kind = 'I';
    int rotation = 0;
    int x = 0;
    int y = 0;

    bool operator==(const ActivePiece&) const = default;
};

using RandomSource = std::shared_ptr<QRandomGenerator>;

// Deals the seven kinds in shuffled rounds: every seven draws from a refill hold each kind once.
class SevenBag {
public:
    // Without a source, one seeded from the system's randomness.
    explicit SevenBag(RandomSource rng = nullptr);

    char next();

private:
    RandomSource rng_;
    std::vector<char> kinds_;
};

using BlocksBoard = std::array<std::array<int, BOARD_COLUMNS>, BOARD_ROWS>;

class BlocksGame {
public:
    // A given random source makes the game reproducible: one seed, one deal.
    explicit BlocksGame(RandomSource rng = nullptr);

    void restart();

    // State, as the window paints it. Row 0 of the board is the top; 0 is an empty cell.
    const BlocksBoard& board() const { return board_; }
    int score() const { return score_; }
    int lines() const { return lines_; }
    int level() const { return level_; }
    bool paused() const { return paused_; }
    bool game_over() const { return game_over_; }
    const std::optional<ActivePiece>& active() const { return active_; }
    char next_kind() const { return next_kind_; }

    // The window pauses the game directly when it loses the focus.
    void set_paused(bool paused) { paused_ = paused; }
    // Places a game in a given state (tests, and a position to resume from).
    void set_board(const BlocksBoard& board) { board_ = board; }
    void set_active(const std::optional<ActivePiece>& piece) { active_ = piece; }
    // Also puts the level where that many cleared lines lead.
    void set_lines(int lines);

    int drop_interval_ms() const;

    // Board positions of a piece's filled places, in shape_cells order; empty without a piece.
    QList<QPoint> cells(const std::optional<ActivePiece>& piece) const;
    QList<QPoint> cells() const { return cells(active_); }
    // Cells above the well never block.
    bool can_place(const ActivePiece& piece) const;

    // True when a piece entered the well; a blocked spawn ends the game.
    bool spawn_next();
    // True when the piece moved; a blocked downward move locks it.
    bool move(int dx, int dy);
    // 1 clockwise, -1 counter-clockwise; tries the kick offsets in order.
    bool rotate(int direction = 1);
    bool soft_drop();
    // The rows fallen.
    int hard_drop();
    // The gravity step.
    bool tick() { return move(0, 1); }
    // The lines cleared by this lock.
    int lock_active();
    int clear_completed_lines();
    // The pause flag afterwards; a finished game keeps its flag.
    bool toggle_pause();
    // Where the active piece would land.
    std::optional<ActivePiece> ghost_piece() const;

private:
    bool can_act() const { return !paused_ && !game_over_ && active_.has_value(); }

    RandomSource rng_;
    std::unique_ptr<SevenBag> bag_;
    BlocksBoard board_{};
    int score_ = 0;
    int lines_ = 0;
    int level_ = 1;
    bool paused_ = false;
    bool game_over_ = false;
    std::optional<ActivePiece> active_;
    char next_kind_ = 'I';
};

}  // namespace qimu
