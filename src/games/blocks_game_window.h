#pragma once

#include <array>
#include <memory>

#include <QColor>
#include <QDialog>
#include <QIcon>

#include "games/blocks_game.h"

class QLabel;
class QPushButton;
class QTimer;

namespace qimu {

class SettingsStore;

inline const QString BLOCKS_HIGH_SCORE_KEY = QStringLiteral("games.tetris.high_score");
inline const QString BLOCKS_SHOW_GHOST_KEY = QStringLiteral("games.tetris.show_ghost");

// Colours of the board values 1 to 7 (I, O, T, S, Z, J, L); index 0 is unused.
inline constexpr std::array<QRgb, 8> PIECE_COLORS = {0,
                                                     qRgb(0x3A, 0x9F, 0xBF),
                                                     qRgb(0xD6, 0xA8, 0x2B),
                                                     qRgb(0x7B, 0x66, 0xB4),
                                                     qRgb(0x55, 0xA6, 0x6B),
                                                     qRgb(0xC8, 0x5A, 0x5A),
                                                     qRgb(0x4D, 0x78, 0xB5),
                                                     qRgb(0xC8, 0x79, 0x3D)};

inline constexpr int BLOCKS_NEXT_CELL_PX = 20;
inline constexpr int BLOCKS_GHOST_ALPHA = 55;
inline constexpr int BLOCKS_OVERLAY_ALPHA = 205;

// The game's navigation glyph, painted without image files: one block above the left end of a
// row of three.
QIcon blocks_game_navigation_icon(int size = 16);

// The well, painted from the game's state on every repaint.
class BlocksBoardWidget : public QWidget {
    Q_OBJECT
public:
    explicit BlocksBoardWidget(const BlocksGame& game, QWidget* parent = nullptr);

    bool show_ghost() const { return show_ghost_; }
    void set_show_ghost(bool shown);
    QSize sizeHint() const override { return {320, 640}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const BlocksGame& game_;
    bool show_ghost_ = true;
};

// The piece that comes next, centred in a small frame.
class NextPieceWidget : public QWidget {
    Q_OBJECT
public:
    explicit NextPieceWidget(const BlocksGame& game, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const BlocksGame& game_;
};

// The game's own window: the well, the next piece, the statistics, pause and restart, the key
// help, a drop timer, and the best score kept in the settings. Deleted when closed.
class BlocksGameWindow : public QDialog {
    Q_OBJECT
public:
    explicit BlocksGameWindow(std::shared_ptr<SettingsStore> settings, QWidget* parent = nullptr,
                              RandomSource rng = nullptr);
    ~BlocksGameWindow() override;

    void restart_game();
    void toggle_pause();
    // One step of the drop timer.
    void _advance();

    BlocksGame& game() { return game_; }
    const BlocksGame& game() const { return game_; }
    int high_score() const { return high_score_; }
    QTimer* drop_timer() const { return drop_timer_; }
    BlocksBoardWidget* board_widget() const { return board_; }
    NextPieceWidget* next_piece_widget() const { return next_piece_; }
    QPushButton* restart_button() const { return restart_button_; }
    QPushButton* pause_button() const { return pause_button_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_layout();
    // Reads the best score; returns whether the ghost piece is shown.
    bool _read_settings();
    void _update_ui();
    void _persist_high_score();
    // Stops the timer and keeps the best score once the game has ended.
    void _finish_if_over();

    std::shared_ptr<SettingsStore> settings_;
    BlocksGame game_;
    int high_score_ = 0;
    QTimer* drop_timer_ = nullptr;
    BlocksBoardWidget* board_ = nullptr;
    NextPieceWidget* next_piece_ = nullptr;
    QLabel* score_label_ = nullptr;
    QLabel* lines_label_ = nullptr;
    QLabel* level_label_ = nullptr;
    QLabel* high_score_label_ = nullptr;
    QPushButton* restart_button_ = nullptr;
    QPushButton* pause_button_ = nullptr;
};

}  // namespace qimu
