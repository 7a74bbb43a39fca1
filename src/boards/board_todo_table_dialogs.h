#pragma once

#include <functional>

#include <QDialog>
#include <QString>
#include <QTableWidget>
#include <QVariantMap>

#include "boards/board_dialog_host.h"

class QLineEdit;
class QPushButton;

namespace qimu {

class BoardCardItem;

// The rows of a todo card: check box, editable text (carrying the row id) and a delete button.
class TodoTableWidget : public QTableWidget {
    Q_OBJECT
public:
    explicit TodoTableWidget(QWidget* parent = nullptr);

    void add_payload(const QVariantMap& row = {});
    QVariantMap payload(int row) const;
    QVariantList payloads() const;
    void delete_id(const QString& id);
    void move_current(int delta);

private:
    void set_row(int row, const QVariantMap& payload);
};

// Title and rows of a todo card. The card is stored by the save handler, which answers whether
// the dialog may close; every refusal keeps the dialog open with the user's input.
class TodoEditorDialog : public QDialog {
    Q_OBJECT
public:
    using SaveHandler = std::function<bool(const QVariantMap& result)>;
    TodoEditorDialog(const QVariantMap& record, SaveHandler save_handler, QWidget* parent = nullptr);

    // The rows that are not blank (normalised) and the trimmed title.
    QVariantMap collected() const;
    // Runs the save step (the Save button).
    void save();

    QVariantMap record;
    SaveHandler save_handler;
    QLineEdit* title = nullptr;
    TodoTableWidget* table = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* up_button = nullptr;
    QPushButton* down_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* cancel_button = nullptr;
};

// Cells, rows, columns, merged blocks and fills of a table card. `apply` writes the result into
// the card, found again by its id when a locator is given (the card may have left meanwhile).
class TableEditorDialog : public QDialog {
    Q_OBJECT
public:
    TableEditorDialog(BoardCardItem* item, QWidget* parent = nullptr, BoardCardLocator* locator = nullptr);

    // False when the card is no longer there.
    bool apply();

    void add_row();
    void delete_row();
    void add_column();
    void delete_column();
    void merge_selected();
    void split_current();
    // Applies a fill text (trimmed, upper-cased; empty: no fill) to the selected cells; an invalid
    // colour changes nothing.
    void apply_fill(const QString& text);
    void choose_fill();

    QString item_id;
    QTableWidget* table = nullptr;
    QLineEdit* fill_hex = nullptr;

private:
    BoardCardItem* item_ = nullptr;
    BoardCardLocator* locator_ = nullptr;
};

// The fill text role of a table editor cell.
inline constexpr int TABLE_FILL_ROLE = Qt::UserRole + 1;

}  // namespace qimu
