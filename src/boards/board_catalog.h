#pragma once

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QVariantMap>
#include <QWidget>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;

namespace qimu {

class InspirationBoardRepository;

// One board in the catalogue grid: a checkable, auto-exclusive tool button, so that the grid has
// at most one selected card. A left double click selects it and reports `double_clicked`.
class BoardCatalogCard : public QToolButton {
    Q_OBJECT
public:
    explicit BoardCatalogCard(QWidget* parent = nullptr);

signals:
    void double_clicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// The page of boards: every live board with a card for a new one, or the board trash. It only
// turns clicks and menu choices into signals; the window does the work and rebuilds it.
class BoardCatalog : public QWidget {
    Q_OBJECT
public:
    explicit BoardCatalog(QWidget* parent = nullptr);

    // Rebuilds the grid from board records (id, name, item_count, pinned, updated_at) in the
    // order given. Any mode other than "trash" is "all".
    void set_boards(const QList<QVariantMap>& boards, bool writable, const QString& mode = QStringLiteral("all"));

    bool writable() const { return writable_; }
    const QString& mode() const { return mode_; }
    const QList<QVariantMap>& boards() const { return boards_; }
    BoardCatalogCard* card(const QString& board_id) const { return cards_.value(board_id); }
    QToolButton* create_card() const { return create_card_; }
    QWidget* body() const { return body_; }
    QScrollArea* scroll_area() const { return scroll_; }
    QGridLayout* grid() const { return grid_; }

    // The context menus, built for the current state; the caller owns them. The empty-area menu
    // is null in the trash.
    QMenu* build_card_menu(const QString& board_id, QWidget* parent = nullptr);
    QMenu* build_empty_area_menu(QWidget* parent = nullptr);

signals:
    void open_requested(const QString& board_id);
    void create_requested();
    void action_requested(const QString& board_id, const QString& action);

private:
    void clear_grid();
    void show_card_menu(const QString& board_id);
    void show_empty_area_menu();

    bool writable_ = true;
    QString mode_ = QStringLiteral("all");
    QList<QVariantMap> boards_;
    QHash<QString, BoardCatalogCard*> cards_;
    QPointer<QToolButton> create_card_;
    QScrollArea* scroll_;
    QWidget* body_;
    QGridLayout* grid_;
};

// Asks for a new board's name and way of creation. The caller creates the board on
// `create_requested` and answers with `complete` or `show_create_error`; the dialog stays open
// until one of them closes it or the user cancels.
class NewBoardDialog : public QDialog {
    Q_OBJECT
public:
    explicit NewBoardDialog(const InspirationBoardRepository& repository, QWidget* parent = nullptr);

    // name (trimmed) and template_id (null for a blank board), as create_board takes them.
    QVariantMap values() const;
    void show_create_error(const QString& message);
    void complete(const QString& board_id);
    // The id of the board made through this dialog; null until `complete`.
    const QString& created_board_id() const { return created_board_id_; }

    QLineEdit* name_edit() const { return name_; }
    QComboBox* template_box() const { return template_; }
    QLabel* error_label() const { return error_; }

signals:
    void create_requested(const QVariantMap& values);

private:
    void request_create();

    QLineEdit* name_;
    QComboBox* template_;
    QLabel* error_;
    QString created_board_id_;
};

}  // namespace qimu
