/*
 * Paints a falling-blocks game and turns keys, buttons and timer ticks into calls on its rules
 * object. The window owns the BlocksGame; the board and next-piece widgets hold const references
 * and paint from its state. A tick, a move or a button press ends in _update_ui(), which refreshes
 * the labels and asks both widgets to repaint. The drop timer has to follow the game: it stops on
 * pause, game over and close, and starts again on resume or restart. The best score is read in the
 * constructor and written when a game ends or the window closes.
 */
#include "games/blocks_game_window.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/command_guard.h"
#include "core/dialog_fit.h"
#include "core/logging.h"
#include "core/settings_store.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.blocks_game")); }

const QColor BOARD_BACKGROUND(0xF7, 0xF8, 0xFA);
const QColor WELL_BACKGROUND(0xEE, 0xF1, 0xF5);
const QColor GRID_COLOR(0xD9, 0xDE, 0xE6);
const QColor WELL_FRAME_COLOR(0xAE, 0xB7, 0xC4);
const QColor OVERLAY_TEXT_COLOR(0x37, 0x41, 0x51);
const QColor NEXT_BACKGROUND(0xF4, 0xF6, 0xF8);
const QColor NEXT_FRAME_COLOR(0xD5, 0xDA, 0xE2);
const QColor ICON_OUTLINE(0x65, 0x75, 0x8B);
const QColor ICON_FILL(0x8F, 0xA2, 0xB8);

// Values 1 to 7 index the palette directly; 0, a negative or anything from 8 up gives an invalid
// QColor instead of reading outside the array.
QColor color_of_value(int value) {
    return value > 0 && value < int(PIECE_COLORS.size()) ? QColor(PIECE_COLORS[std::size_t(value)]) : QColor();
}

// A cell drawn one pixel inside its square, outlined a shade darker.
void draw_block(QPainter& painter, const QRectF& cell, const QColor& color, int alpha = 255) {
    QColor fill = color;
    fill.setAlpha(alpha);
    QColor outline = color.darker(125);
    outline.setAlpha(alpha);
    const QRectF inner = cell.adjusted(1, 1, -1, -1);
    painter.fillRect(inner, fill);
    painter.setPen(QPen(outline, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(inner);
}

// The user's setting shows the ghost unless it says no.
bool ghost_setting_shown(const QString& text) {
    const QString lowered = text.toLower();
    return lowered != QLatin1String("0") && lowered != QLatin1String("no") && lowered != QLatin1String("false");
}

}  // namespace

QIcon blocks_game_navigation_icon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(ICON_OUTLINE, 1));
    painter.setBrush(ICON_FILL);
    // At size 24 a block is 6 pixels, three blocks with two gaps span 20, and origin is (24 - 20)
    // / 2 = 2, so the columns start at 2, 9 and 16. The floor of 3 leaves a filled pixel inside
    // the outline of a tiny block.
    const int block = std::max(3, size / 4);
    const int gap = 1;
    const int origin = std::max(1, (size - (3 * block + 2 * gap)) / 2);
    for (const auto& [column, row] : {std::pair{0, 0}, {0, 1}, {1, 1}, {2, 1}}) {
        // A stroked rectangle covers one pixel more than its size, so each block spans exactly
        // `block` pixels and the gap between neighbours stays open.
        painter.drawRect(QRect(origin + column * (block + gap), origin + row * (block + gap), block - 1, block - 1));
    }
    painter.end();
    return QIcon(pixmap);
}

// ----- board ------------------------------------------------------------------------------------

BlocksBoardWidget::BlocksBoardWidget(const BlocksGame& game, QWidget* parent) : QWidget(parent), game_(game) {
    // The minimum gives 30-pixel cells (300 / 10 and 600 / 20). The widget takes the focus but
    // handles no keys itself, so they pass up to the window's keyPressEvent().
    setMinimumSize(300, 600);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setFocusPolicy(Qt::StrongFocus);
}

void BlocksBoardWidget::set_show_ghost(bool shown) {
    show_ghost_ = shown;
    update();
}

// Paints back to front: grid, locked cells, ghost, falling piece, frame, overlay. Near the landing
// the ghost and the falling piece share cells, and the solid one must come later to cover the
// faint one.
void BlocksBoardWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), BOARD_BACKGROUND);

    // The smaller ratio keeps the cells square and the whole well visible. At 400 x 640 it is
    // min(40, 32) = 32, so the well is 320 wide and starts 40 pixels from the left.
    const double cell = std::min(width() / double(BOARD_COLUMNS), height() / double(BOARD_ROWS));
    const QRectF well((width() - cell * BOARD_COLUMNS) / 2.0, (height() - cell * BOARD_ROWS) / 2.0,
                      cell * BOARD_COLUMNS, cell * BOARD_ROWS);
    painter.fillRect(well, WELL_BACKGROUND);

    painter.setPen(QPen(GRID_COLOR, 1));
    for (int column = 0; column <= BOARD_COLUMNS; ++column) {
        const int x = int(well.left() + column * cell);
        painter.drawLine(x, int(well.top()), x, int(well.bottom()));
    }
    for (int row = 0; row <= BOARD_ROWS; ++row) {
        const int y = int(well.top() + row * cell);
        painter.drawLine(int(well.left()), y, int(well.right()), y);
    }

    // A negative row maps to a square above the well, which is why both piece loops skip cells
    // with y below 0.
    const auto cell_rect = [&](const QPoint& at) {
        return QRectF(well.left() + at.x() * cell, well.top() + at.y() * cell, cell, cell);
    };
    const BlocksBoard& board = game_.board();
    for (int row = 0; row < BOARD_ROWS; ++row) {
        for (int column = 0; column < BOARD_COLUMNS; ++column) {
            const int value = board[std::size_t(row)][std::size_t(column)];
            if (value != 0) draw_block(painter, cell_rect({column, row}), color_of_value(value));
        }
    }
    if (const auto& active = game_.active()) {
        const QColor color = color_of_value(piece_value(active->kind));
        if (show_ghost_) {
            for (const QPoint& at : game_.cells(game_.ghost_piece())) {
                if (at.y() >= 0) draw_block(painter, cell_rect(at), color, BLOCKS_GHOST_ALPHA);
            }
        }
        for (const QPoint& at : game_.cells()) {
            if (at.y() >= 0) draw_block(painter, cell_rect(at), color);
        }
    }

    painter.setPen(QPen(WELL_FRAME_COLOR, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(well);

    // Drawn last so that it veils the pieces; if both flags are set, the game-over text wins.
    if (game_.paused() || game_.game_over()) {
        painter.fillRect(well, QColor(255, 255, 255, BLOCKS_OVERLAY_ALPHA));
        QFont font = painter.font();
        font.setPointSize(18);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(OVERLAY_TEXT_COLOR);
        painter.drawText(well, Qt::AlignCenter,
                         game_.game_over() ? QStringLiteral("游戏结束") : QStringLiteral("已暂停"));
    }
}

// ----- next piece -------------------------------------------------------------------------------

NextPieceWidget::NextPieceWidget(const BlocksGame& game, QWidget* parent) : QWidget(parent), game_(game) {
    setFixedSize(132, 100);
}

void NextPieceWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), NEXT_BACKGROUND);
    painter.setPen(QPen(NEXT_FRAME_COLOR, 1));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));

    const QList<QPoint> cells = shape_cells(game_.next_kind());
    if (cells.isEmpty()) return;
    int left = cells.first().x(), right = left, top = cells.first().y(), bottom = top;
    for (const QPoint& at : cells) {
        left = std::min(left, at.x());
        right = std::max(right, at.x());
        top = std::min(top, at.y());
        bottom = std::max(bottom, at.y());
    }
    const int cell = BLOCKS_NEXT_CELL_PX;
    // Subtracting left * cell and top * cell cancels the empty margin of the matrix. For I, with
    // columns 0 to 3 in row 1, origin_x is (132 - 80) / 2 - 0 = 26 and origin_y is (100 - 20) / 2
    // - 20 = 20, so its row is painted at y = 20 + 1 * 20 = 40, midway down.
    const double origin_x = (width() - (right - left + 1) * cell) / 2.0 - left * cell;
    const double origin_y = (height() - (bottom - top + 1) * cell) / 2.0 - top * cell;
    const QColor color = color_of_value(piece_value(game_.next_kind()));
    for (const QPoint& at : cells) {
        draw_block(painter, QRectF(origin_x + at.x() * cell, origin_y + at.y() * cell, cell, cell), color);
    }
}

// ----- window -----------------------------------------------------------------------------------

BlocksGameWindow::BlocksGameWindow(std::shared_ptr<SettingsStore> settings, QWidget* parent, RandomSource rng)
    : QDialog(parent), settings_(std::move(settings)), game_(std::move(rng)) {
    // The settings pointer must hold a store, as it is used during construction. WA_DeleteOnClose
    // means the window has to be created with new, and pointers to it end with its closing.
    setWindowTitle(QStringLiteral("俄罗斯方块 · 栖木"));
    setWindowIcon(blocks_game_navigation_icon(24));
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(480, 640);
    fit_window_to_screen(this, {520, 700});

    // The order follows what each step needs: the layout creates the board that takes the ghost
    // flag, and the labels must exist, with the best score known, before _update_ui() runs.
    const bool show_ghost = _read_settings();
    _build_layout();
    board_->set_show_ghost(show_ghost);

    drop_timer_ = new QTimer(this);
    connect(drop_timer_, &QTimer::timeout, this,
            [this] { run_guarded(this, QStringLiteral("blocks_game_advance"), [this] { _advance(); }); });
    drop_timer_->start(game_.drop_interval_ms());
    _update_ui();
}

BlocksGameWindow::~BlocksGameWindow() = default;

// Each setting has its own try block, so a failed read of one leaves the other intact. On failure
// the best score stays 0 and the ghost stays on.
bool BlocksGameWindow::_read_settings() {
    try {
        const QString text = settings_->get(BLOCKS_HIGH_SCORE_KEY, QStringLiteral("0"));
        bool ok = false;
        // For example " 1200 " is trimmed and read as 1200, "-5" parses but is raised to 0, and
        // "12a" fails and leaves only a warning.
        const int stored = text.trimmed().toInt(&ok);
        if (ok) {
            high_score_ = std::max(0, stored);
        } else {
            logger().warning(QStringLiteral("Could not read blocks game high score: \"%1\"").arg(text.left(40)));
        }
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Warning, QStringLiteral("Could not read blocks game high score"), failure);
    }
    bool ghost = true;
    try {
        ghost = ghost_setting_shown(settings_->get(BLOCKS_SHOW_GHOST_KEY, QStringLiteral("1")));
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Warning, QStringLiteral("Could not read blocks game ghost setting"), failure);
    }
    return ghost;
}

// The board has the stretch share of the row, so extra width goes to it while the panel stays at
// 150. The panel's side margins leave 134 pixels, enough for the 132-pixel preview.
void BlocksGameWindow::_build_layout() {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);

    board_ = new BlocksBoardWidget(game_, this);
    layout->addWidget(board_, 1);

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("blocksSidePanel"));
    panel->setFixedWidth(150);
    auto* side = new QVBoxLayout(panel);
    side->setContentsMargins(8, 4, 8, 4);
    side->setSpacing(8);
    side->addWidget(new QLabel(QStringLiteral("下一个方块"), panel));
    next_piece_ = new NextPieceWidget(game_, panel);
    side->addWidget(next_piece_);
    for (QLabel** label : {&score_label_, &lines_label_, &level_label_, &high_score_label_}) {
        *label = new QLabel(panel);
        (*label)->setObjectName(QStringLiteral("blocksStat"));
        side->addWidget(*label);
    }
    restart_button_ = new QPushButton(QStringLiteral("重新开始"), panel);
    pause_button_ = new QPushButton(QStringLiteral("暂停"), panel);
    connect(restart_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("restart_game"), [this] { restart_game(); }); });
    connect(pause_button_, &QPushButton::clicked, this,
            [this] { run_guarded(this, QStringLiteral("toggle_pause"), [this] { toggle_pause(); }); });
    side->addWidget(restart_button_);
    side->addWidget(pause_button_);
    auto* help = new QLabel(
        QStringList{QStringLiteral("← / →  移动"), QStringLiteral("↓  软降"), QStringLiteral("↑  顺时针旋转"),
                    QStringLiteral("Z  逆时针旋转"), QStringLiteral("空格  硬降"), QStringLiteral("P  暂停/继续"),
                    QStringLiteral("R  重新开始"), QStringLiteral("Esc  关闭")}
            .join(QLatin1Char('\n')),
        panel);
    help->setObjectName(QStringLiteral("blocksHelp"));
    help->setWordWrap(true);
    side->addWidget(help);
    side->addStretch(1);
    layout->addWidget(panel);
}

// Call after each change of the game's state. Raising the best score here, while play goes on,
// means that a game dropped by a restart still counts.
void BlocksGameWindow::_update_ui() {
    high_score_ = std::max(high_score_, game_.score());
    score_label_->setText(QStringLiteral("当前得分：%1").arg(game_.score()));
    lines_label_->setText(QStringLiteral("已消除行：%1").arg(game_.lines()));
    level_label_->setText(QStringLiteral("当前等级：%1").arg(game_.level()));
    high_score_label_->setText(QStringLiteral("最高分：%1").arg(high_score_));
    pause_button_->setText(game_.paused() ? QStringLiteral("继续") : QStringLiteral("暂停"));
    pause_button_->setEnabled(!game_.game_over());
    board_->update();
    next_piece_->update();
}

// Takes the maximum itself because at the end of a game it runs before _update_ui(). With a best
// of 900, a score of 1200 writes 1200 and a score of 300 writes 900 again. A write that throws is
// logged, so closing can go on.
void BlocksGameWindow::_persist_high_score() {
    high_score_ = std::max(high_score_, game_.score());
    try {
        settings_->set(BLOCKS_HIGH_SCORE_KEY, QString::number(high_score_));
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Warning, QStringLiteral("Could not save blocks game high score"), failure);
    }
}

void BlocksGameWindow::_finish_if_over() {
    if (!game_.game_over()) return;
    drop_timer_->stop();
    _persist_high_score();
}

// Keys do not touch the timer's interval: if a hard drop has changed the pace, the timer takes it
// over here, after the next tick.
void BlocksGameWindow::_advance() {
    game_.tick();
    if (game_.game_over()) {
        _finish_if_over();
    } else if (drop_timer_->interval() != game_.drop_interval_ms()) {
        drop_timer_->setInterval(game_.drop_interval_ms());
    }
    _update_ui();
}

// The timer needs start() and not just a new interval, because a pause or game over may have
// stopped it. The focus returns to the board, since a clicked button could keep it and take the
// next Space as another click.
void BlocksGameWindow::restart_game() {
    game_.restart();
    drop_timer_->start(game_.drop_interval_ms());
    _update_ui();
    board_->setFocus(Qt::OtherFocusReason);
}

void BlocksGameWindow::toggle_pause() {
    // A finished game keeps its pause flag, so without this return a false flag would start the
    // timer again below.
    if (game_.game_over()) return;
    if (game_.toggle_pause()) {
        drop_timer_->stop();
    } else {
        drop_timer_->start(game_.drop_interval_ms());
    }
    _update_ui();
    board_->setFocus(Qt::OtherFocusReason);
}

void BlocksGameWindow::keyPressEvent(QKeyEvent* event) {
    // A key can end the game between ticks, for instance by a hard drop, so the end is checked
    // after each action and before the refresh, which then disables the pause button.
    const auto play = [this](const std::function<void()>& action) {
        run_guarded(this, QStringLiteral("blocks_game_key"), [&] {
            action();
            _finish_if_over();
            _update_ui();
        });
    };
    switch (event->key()) {
        case Qt::Key_Left:
            play([this] { game_.move(-1, 0); });
            break;
        case Qt::Key_Right:
            play([this] { game_.move(1, 0); });
            break;
        case Qt::Key_Down:
            play([this] { game_.soft_drop(); });
            break;
        case Qt::Key_Up:
            play([this] { game_.rotate(1); });
            break;
        case Qt::Key_Z:
            play([this] { game_.rotate(-1); });
            break;
        case Qt::Key_Space:
            play([this] { game_.hard_drop(); });
            break;
        case Qt::Key_P:
            play([this] { toggle_pause(); });
            break;
        case Qt::Key_R:
            play([this] { restart_game(); });
            break;
        case Qt::Key_Escape:
            // Handled here so that close() delivers closeEvent(), which saves the best score;
            // play() is skipped, as nothing is left to refresh.
            event->accept();
            close();
            return;
        default:
            QDialog::keyPressEvent(event);
            return;
    }
    event->accept();
}

// ActivationChange comes on gaining and on losing activation, and isActiveWindow() picks out the
// loss. The timer is stopped as in toggle_pause(), whose resume branch starts it again.
void BlocksGameWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Leaving the window mid-game pauses it; it resumes only when the player says so.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible() && !game_.paused() &&
        !game_.game_over()) {
        game_.set_paused(true);
        drop_timer_->stop();
        _update_ui();
    }
}

void BlocksGameWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    board_->setFocus(Qt::OtherFocusReason);
}

// Stops the ticks before saving, so that no later tick can move the score past what was written.
// An unfinished game's score counts too.
void BlocksGameWindow::closeEvent(QCloseEvent* event) {
    drop_timer_->stop();
    _persist_high_score();
    QDialog::closeEvent(event);
}

}  // namespace qimu
