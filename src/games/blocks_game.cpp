/*
 * Runs the rules of a falling-block game; the caller makes the moves and reads the state. A piece
 * that cannot go further down is written to the board by lock_active, which then clears full rows
 * and spawns the piece announced in next_kind_. The game ends when a piece locks above the top row
 * or a new one has no room.
 */
#include "games/blocks_game.h"

#include <algorithm>
#include <utility>

namespace qimu {

namespace {

// Offsets a turned piece is tried at, in order; the last is one row up. Every kind and both
// directions share the list.
constexpr std::array<std::pair<int, int>, 6> KICK_OFFSETS = {{{0, 0}, {-1, 0}, {1, 0}, {-2, 0}, {2, 0}, {0, -1}}};

const PieceShape* shape_of(char kind) {
    for (const PieceShape& shape : PIECE_SHAPES) {
        if (shape.kind == kind) return &shape;
    }
    return nullptr;
}

// A null source is replaced by a securely seeded generator, so rng_ can be used without a test.
RandomSource or_system(RandomSource rng) {
    return rng ? std::move(rng) : std::make_shared<QRandomGenerator>(QRandomGenerator::securelySeeded());
}

}  // namespace

// One is added because 0 marks an empty board cell; an unknown kind gives 0.
int piece_value(char kind) {
    const auto it = std::find(TETROMINO_ORDER.begin(), TETROMINO_ORDER.end(), kind);
    return it == TETROMINO_ORDER.end() ? 0 : int(it - TETROMINO_ORDER.begin()) + 1;
}

QList<QPoint> shape_cells(char kind, int rotation) {
    QList<QPoint> cells;
    const PieceShape* shape = shape_of(kind);
    if (!shape) return cells;
    // The remainder of a negative number is negative in C++, hence the second step: -1 becomes 3,
    // and 5 becomes 1.
    const auto& rows = shape->rotations[std::size_t(((rotation % 4) + 4) % 4)];
    for (int y = 0; y < shape->size; ++y) {
        for (int x = 0; x < shape->size; ++x) {
            if (rows[std::size_t(y)][std::size_t(x)] != '.') cells << QPoint(x, y);
        }
    }
    return cells;
}

// ----- seven-bag ---------------------------------------------------------------------------------

SevenBag::SevenBag(RandomSource rng) : rng_(or_system(std::move(rng))) {}

char SevenBag::next() {
    if (kinds_.empty()) {
        kinds_.assign(TETROMINO_ORDER.begin(), TETROMINO_ORDER.end());
        // Fisher-Yates over the source's own bounded draws, so a seed deals the same on every
        // standard library.
        for (std::size_t i = kinds_.size() - 1; i > 0; --i) {
            // The draw runs from 0 to i, so an entry may stay in place; leaving i out would make
            // some orders impossible.
            std::swap(kinds_[i], kinds_[std::size_t(rng_->bounded(quint32(i + 1)))]);
        }
    }
    const char kind = kinds_.back();
    kinds_.pop_back();
    return kind;
}

// ----- game --------------------------------------------------------------------------------------

BlocksGame::BlocksGame(RandomSource rng) : rng_(or_system(std::move(rng))) { restart(); }

void BlocksGame::restart() {
    board_ = BlocksBoard{};
    score_ = 0;
    lines_ = 0;
    level_ = 1;
    paused_ = false;
    game_over_ = false;
    // The new bag shares rng_, which is not reseeded, so a restart continues a seeded sequence
    // rather than repeating it.
    bag_ = std::make_unique<SevenBag>(rng_);
    active_.reset();
    // Must precede spawn_next, which uses up next_kind_ and draws its successor.
    next_kind_ = bag_->next();
    spawn_next();
}

void BlocksGame::set_lines(int lines) {
    lines_ = lines;
    // Integer division: 9 lines give level 1, 10 give level 2.
    level_ = lines_ / 10 + 1;
}

int BlocksGame::drop_interval_ms() const {
    return std::max(MIN_DROP_INTERVAL_MS, START_DROP_INTERVAL_MS - DROP_INTERVAL_STEP_MS * (level_ - 1));
}

QList<QPoint> BlocksGame::cells(const std::optional<ActivePiece>& piece) const {
    QList<QPoint> out;
    if (!piece) return out;
    for (const QPoint& cell : shape_cells(piece->kind, piece->rotation)) out << cell + QPoint(piece->x, piece->y);
    return out;
}

bool BlocksGame::can_place(const ActivePiece& piece) const {
    const QList<QPoint> placed = cells(piece);
    return std::all_of(placed.begin(), placed.end(), [this](const QPoint& cell) {
        if (cell.x() < 0 || cell.x() >= BOARD_COLUMNS || cell.y() >= BOARD_ROWS) return false;
        // Cells above the top row are allowed, though still bound by the side walls; testing this
        // first keeps a negative row from indexing the board.
        return cell.y() < 0 || board_[std::size_t(cell.y())][std::size_t(cell.x())] == 0;
    });
}

bool BlocksGame::spawn_next() {
    const char kind = next_kind_;
    next_kind_ = bag_->next();
    const PieceShape* shape = shape_of(kind);
    // Centres the shape's square box, rounding left: ten columns and a box of 3 give x = 3.
    const ActivePiece piece{kind, 0, (BOARD_COLUMNS - (shape ? shape->size : 0)) / 2, 0};
    if (!can_place(piece)) {
        active_.reset();
        game_over_ = true;
        return false;
    }
    active_ = piece;
    return true;
}

bool BlocksGame::move(int dx, int dy) {
    if (!can_act()) return false;
    ActivePiece shifted = *active_;
    shifted.x += dx;
    shifted.y += dy;
    if (can_place(shifted)) {
        active_ = shifted;
        return true;
    }
    // A blocked step down locks the piece, so after this false another piece may already be
    // active. A blocked side step changes nothing.
    if (dy > 0) lock_active();
    return false;
}

bool BlocksGame::rotate(int direction) {
    if (!can_act()) return false;
    ActivePiece turned = *active_;
    turned.rotation = (((turned.rotation + direction) % 4) + 4) % 4;
    for (const auto& [dx, dy] : KICK_OFFSETS) {
        ActivePiece kicked = turned;
        kicked.x += dx;
        kicked.y += dy;
        // The first offset that fits wins, and {0, 0} leads the list, so an unobstructed turn does
        // not shift the piece.
        if (can_place(kicked)) {
            active_ = kicked;
            return true;
        }
    }
    return false;
}

bool BlocksGame::soft_drop() {
    if (!move(0, 1)) return false;
    score_ += 1;
    return true;
}

int BlocksGame::hard_drop() {
    if (!can_act()) return 0;
    int rows = 0;
    ActivePiece below = *active_;
    ++below.y;
    while (can_place(below)) {
        active_ = below;
        ++below.y;
        ++rows;
    }
    // A fall of 5 rows gives 10 points. With 0 rows the piece still locks.
    score_ += 2 * rows;
    lock_active();
    return rows;
}

int BlocksGame::lock_active() {
    if (!active_ || game_over_) return 0;
    const QList<QPoint> placed = cells();
    // Cells come top row first, so a piece reaching above the well is found before any of its
    // cells is written and the board stays as it was.
    for (const QPoint& cell : placed) {
        if (cell.y() < 0) {
            game_over_ = true;
            active_.reset();
            return 0;
        }
    }
    const int value = piece_value(active_->kind);
    for (const QPoint& cell : placed) board_[std::size_t(cell.y())][std::size_t(cell.x())] = value;
    active_.reset();
    // Clearing comes before spawning, so the new piece is tested against the lowered stack.
    const int cleared = clear_completed_lines();
    if (!game_over_) spawn_next();
    return cleared;
}

// Copies incomplete rows from the bottom up into an empty board. With 20 rows and 18 kept, write
// ends at 1, so cleared is 2 and the top two rows stay empty.
int BlocksGame::clear_completed_lines() {
    BlocksBoard kept{};
    int write = BOARD_ROWS - 1;
    for (int row = BOARD_ROWS - 1; row >= 0; --row) {
        const auto& line = board_[std::size_t(row)];
        if (std::find(line.begin(), line.end(), 0) == line.end()) continue;
        kept[std::size_t(write--)] = line;
    }
    const int cleared = write + 1;
    if (cleared == 0) return 0;
    board_ = kept;
    // Scores at the level before these lines count: clearing 2 at 9 lines pays for level 1, then
    // set_lines makes it 11 lines and level 2.
    score_ += LINE_SCORES[std::size_t(std::min(cleared, 4))] * level_;
    set_lines(lines_ + cleared);
    return cleared;
}

// Once the game is over the flag stays as it is.
bool BlocksGame::toggle_pause() {
    if (!game_over_) paused_ = !paused_;
    return paused_;
}

// Makes the same descent as hard_drop on a copy, so it shows where that would lock the piece; a
// resting piece is its own ghost.
std::optional<ActivePiece> BlocksGame::ghost_piece() const {
    if (!active_) return std::nullopt;
    ActivePiece ghost = *active_;
    ActivePiece below = ghost;
    ++below.y;
    while (can_place(below)) {
        ghost = below;
        ++below.y;
    }
    return ghost;
}

}  // namespace qimu
