/*
 * Shows the inspiration boards as a grid of cards and provides the dialog for creating a new one.
 * The catalogue changes no board itself: double clicks and menu entries emit signals with a board
 * id or an action word, and the listener does the work. set_boards rebuilds the whole grid and
 * stores the list, mode and writable flag, which the menus read later. The dialog works the same
 * way: it emits the entered values and stays open until its owner calls show_create_error or
 * complete.
 */
#include "boards/board_catalog.h"

#include <QComboBox>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "boards/inspiration_boards.h"

namespace qimu {

namespace {

// The create tile uses the same size limits as the board cards, so it lines up with them in the
// grid.
constexpr int CATALOG_COLUMNS = 4;
constexpr int CARD_MIN_WIDTH = 190;
constexpr int CARD_MIN_HEIGHT = 112;
constexpr int CARD_MAX_WIDTH = 250;

}  // namespace

// ----- card -------------------------------------------------------------------------------

BoardCatalogCard::BoardCatalogCard(QWidget* parent) : QToolButton(parent) {
    setCheckable(true);
    // Auto-exclusive buttons with the same parent act as one group, so checking a card unchecks
    // the one selected before.
    setAutoExclusive(true);
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setIconSize(QSize(36, 36));
    setMinimumSize(CARD_MIN_WIDTH, CARD_MIN_HEIGHT);
    setMaximumWidth(CARD_MAX_WIDTH);
}

void BoardCatalogCard::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QToolButton::mouseDoubleClickEvent(event);
        return;
    }
    // Selects the card before the signal goes out, and the signal comes last because a listener
    // may rebuild the grid and discard this card.
    setChecked(true);
    event->accept();
    emit double_clicked();
}

// ----- catalogue --------------------------------------------------------------------------

BoardCatalog::BoardCatalog(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("boardCatalogScroll"));
    scroll_->setWidgetResizable(true);
    body_ = new QWidget(scroll_);
    body_->setObjectName(QStringLiteral("boardCatalogBody"));
    grid_ = new QGridLayout(body_);
    grid_->setContentsMargins(24, 24, 24, 24);
    grid_->setHorizontalSpacing(16);
    grid_->setVerticalSpacing(16);
    // Keeps a few cards together in the top left corner instead of spreading them over the free
    // space.
    grid_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll_->setWidget(body_);
    layout->addWidget(scroll_);

    // Both the body and the viewport behind it get the handler, so the menu opens on whichever of
    // them receives the right click. Board cards set their own policy and show their own menu.
    for (QWidget* area : {body_, scroll_->viewport()}) {
        area->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(area, &QWidget::customContextMenuRequested, this, [this] { show_empty_area_menu(); });
    }
}

void BoardCatalog::clear_grid() {
    // The stored pointers go first, so none is left pointing at a widget about to be deleted.
    cards_.clear();
    create_card_ = nullptr;
    while (QLayoutItem* item = grid_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // A rebuild can be started by a signal from one of these very widgets, so deletion
            // waits for the event loop. Hiding and unparenting take effect at once and keep old
            // cards from showing among the new ones.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt hands over the layout item, which is separate from its widget and has to be
        // deleted here.
        delete item;
    }
}

void BoardCatalog::set_boards(const QList<QVariantMap>& boards, bool writable, const QString& mode) {
    boards_ = boards;
    writable_ = writable;
    // Any mode other than "trash" counts as "all", so later code has two cases to handle.
    mode_ = mode == QLatin1String("trash") ? QStringLiteral("trash") : QStringLiteral("all");
    const bool trash = mode_ == QLatin1String("trash");
    clear_grid();

    // Next free slot, counted row by row. Outside the trash the create tile takes slot 0 and the
    // boards start at 1.
    int cell = 0;
    if (!trash) {
        auto* create = new QToolButton(body_);
        create->setObjectName(QStringLiteral("boardCatalogCreateCard"));
        create->setToolButtonStyle(Qt::ToolButtonTextOnly);
        create->setText(QStringLiteral("＋\n新建灵感板"));
        create->setToolTip(QStringLiteral("新建灵感板"));
        create->setMinimumSize(CARD_MIN_WIDTH, CARD_MIN_HEIGHT);
        create->setMaximumWidth(CARD_MAX_WIDTH);
        // Without write access the tile stays visible but disabled, so the boards keep their
        // places.
        create->setEnabled(writable_);
        connect(create, &QToolButton::clicked, this, [this] { emit create_requested(); });
        grid_->addWidget(create, 0, 0);
        create_card_ = create;
        cell = 1;
    } else if (boards_.isEmpty()) {
        auto* empty = new QLabel(QStringLiteral("灵感板回收站为空"), body_);
        empty->setObjectName(QStringLiteral("boardCatalogEmpty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setMinimumSize(560, 260);
        // Lets mouse events through to the body behind the label, which covers the full width of
        // the grid.
        empty->setAttribute(Qt::WA_TransparentForMouseEvents);
        grid_->addWidget(empty, 0, 0, 1, CATALOG_COLUMNS);
        return;
    }

    for (const QVariantMap& board : boards_) {
        const QString id = board.value(QStringLiteral("id")).toString();
        const QString name = board.value(QStringLiteral("name")).toString();
        const bool pinned = board.value(QStringLiteral("pinned")).toBool();
        auto* card = new BoardCatalogCard(body_);
        card->setObjectName(trash ? QStringLiteral("boardTrashCatalogCard") : QStringLiteral("boardCatalogCard"));
        card->setProperty("pinned", pinned);
        QString text = name + QLatin1Char('\n') +
                       QString::number(board.value(QStringLiteral("item_count")).toLongLong()) +
                       QStringLiteral(" 张卡片");
        const QString deleted_at = board.value(QStringLiteral("updated_at")).toString();
        // The time shown for a trashed board is its updated_at value; when that is empty the line
        // is left out.
        if (trash && !deleted_at.isEmpty()) text += QStringLiteral("\n删除时间：") + deleted_at;
        card->setText(text);
        card->setToolTip(name);
        // The trash icon takes precedence, so a pinned board in the trash shows no pin arrow.
        const QStyle::StandardPixmap icon = trash    ? QStyle::SP_TrashIcon
                                            : pinned ? QStyle::SP_ArrowUp
                                                     : QStyle::SP_FileDialogContentsView;
        card->setIcon(style()->standardIcon(icon));
        // Trashed boards do not open on a double click; their menu offers only restoring and final
        // deletion. The id is captured by value because the signal fires long after this loop has
        // ended.
        if (!trash) {
            connect(card, &BoardCatalogCard::double_clicked, this, [this, id] { emit open_requested(id); });
        }
        card->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(card, &QWidget::customContextMenuRequested, this, [this, id] { show_card_menu(id); });
        // With 4 columns, slot 5 lands in row 1, column 1, both counted from 0.
        grid_->addWidget(card, cell / CATALOG_COLUMNS, cell % CATALOG_COLUMNS);
        cards_.insert(id, card);
        ++cell;
    }
}

// Builds the menu without showing it, according to the mode and write access of the latest
// set_boards call.
QMenu* BoardCatalog::build_card_menu(const QString& board_id, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const auto add = [&](const QString& text, bool enabled, const std::function<void()>& emit_it) {
        QAction* action = menu->addAction(text);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, emit_it);
    };
    if (mode_ == QLatin1String("trash")) {
        add(QStringLiteral("恢复"), writable_, [this, board_id] { emit action_requested(board_id, "restore"); });
        add(QStringLiteral("彻底删除"), writable_,
            [this, board_id] { emit action_requested(board_id, "delete_permanently"); });
        return menu;
    }
    // The pin state decides the wording of the entry and comes from the stored list. An id not
    // found there counts as not pinned.
    bool pinned = false;
    for (const QVariantMap& board : boards_) {
        if (board.value(QStringLiteral("id")).toString() == board_id) {
            pinned = board.value(QStringLiteral("pinned")).toBool();
            break;
        }
    }
    // Opening stays enabled without write access, unlike the entries that change the board.
    add(QStringLiteral("打开"), true, [this, board_id] { emit open_requested(board_id); });
    add(pinned ? QStringLiteral("取消置顶") : QStringLiteral("置顶"), writable_,
        [this, board_id] { emit action_requested(board_id, "toggle_pin"); });
    add(QStringLiteral("重命名"), writable_, [this, board_id] { emit action_requested(board_id, "rename"); });
    add(QStringLiteral("复制灵感板"), writable_, [this, board_id] { emit action_requested(board_id, "duplicate"); });
    add(QStringLiteral("移入回收站"), writable_, [this, board_id] { emit action_requested(board_id, "trash"); });
    return menu;
}

QMenu* BoardCatalog::build_empty_area_menu(QWidget* parent) {
    // The trash offers nothing to create, so callers have to be ready for a null result.
    if (mode_ == QLatin1String("trash")) return nullptr;
    auto* menu = new QMenu(parent);
    QAction* create = menu->addAction(QStringLiteral("新建灵感板"));
    create->setEnabled(writable_);
    connect(create, &QAction::triggered, this, [this] { emit create_requested(); });
    return menu;
}

void BoardCatalog::show_card_menu(const QString& board_id) {
    QMenu* menu = build_card_menu(board_id, this);
    // popup returns at once, while the menu is still open, so the menu deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(QCursor::pos());
}

void BoardCatalog::show_empty_area_menu() {
    QMenu* menu = build_empty_area_menu(this);
    if (!menu) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(QCursor::pos());
}

// ----- new-board dialog -------------------------------------------------------------------

NewBoardDialog::NewBoardDialog(const InspirationBoardRepository& repository, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("新建灵感板"));
    setMinimumWidth(400);
    auto* form = new QFormLayout(this);

    name_ = new QLineEdit(QStringLiteral("未命名灵感板"), this);
    name_->selectAll();
    form->addRow(QStringLiteral("灵感板名称"), name_);

    template_ = new QComboBox(this);
    // The blank choice carries an invalid QVariant, so template_id has no value when no template
    // is wanted.
    template_->addItem(QStringLiteral("空白灵感板"), QVariant());
    const QList<std::pair<QString, QString>> builtins{
        {QStringLiteral("趋势研究板"), QStringLiteral("builtin-trend-research")},
        {QStringLiteral("系列设计企划板"), QStringLiteral("builtin-series-plan")},
        {QStringLiteral("竞品分析板"), QStringLiteral("builtin-competitor-analysis")},
    };
    for (const auto& [label, id] : builtins) {
        // A built-in template is offered only if the repository finds it under its id.
        if (repository.board_template(id)) template_->addItem(label, id);
    }
    form->addRow(QStringLiteral("创建方式"), template_);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("newBoardError"));
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #B42318;"));
    error_->hide();
    form->addRow(error_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("创建"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    // OK does not close the dialog. It only sends the request, so a failed attempt leaves the
    // user's input in place.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { request_create(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
    name_->setFocus();
}

QVariantMap NewBoardDialog::values() const {
    // Blanks around the name are removed, so a name of blanks alone arrives empty.
    return {{QStringLiteral("name"), name_->text().trimmed()},
            {QStringLiteral("template_id"), template_->currentData()}};
}

void NewBoardDialog::request_create() {
    // The old message is hidden before the signal, because a listener may call show_create_error
    // during the emit and that new message has to stay visible.
    error_->hide();
    emit create_requested(values());
}

void NewBoardDialog::show_create_error(const QString& message) {
    error_->setText(message.isEmpty() ? QStringLiteral("创建灵感板失败。") : message);
    error_->show();
    // Returns the cursor to the name so that the user can correct it and try again.
    name_->setFocus();
}

void NewBoardDialog::complete(const QString& board_id) {
    // The id is stored before accept, so code reacting to the closing dialog can already read it.
    created_board_id_ = board_id;
    accept();
}

}  // namespace qimu
