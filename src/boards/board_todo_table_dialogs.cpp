/*
 * Builds the editors for to-do and table cards, along with the grid of to-do rows used by the
 * first. Each dialog copies a card's record into widgets, and user edits stay in those widgets
 * until they are collected in one step: the to-do dialog passes its result to a save handler,
 * while the table dialog writes to the card in apply(). Reading in a constructor and writing in
 * collected() or apply() use the same keys, so they must change together. Item data roles carry
 * what the cells do not show as text: the id of a to-do row and the fill of a table cell.
 */
#include "boards/board_todo_table_dialogs.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QUuid>
#include <QVBoxLayout>

#include "boards/board_card_item.h"
#include "boards/card_kinds.h"
#include "core/dialog_fit.h"
#include "core/logging.h"

namespace qimu {

namespace {

// Id128 gives 32 hexadecimal digits without braces or dashes.
QString new_row_id() { return QUuid::createUuid().toString(QUuid::Id128); }

// Readable class name of an exception, the last resort when the error has no message of its own.
// If demangling fails, the raw name from typeid is returned instead.
QString type_name(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    // The demangler allocates its result with malloc, so it is released with free, and only after
    // the QString has copied the characters. After a failure the pointer is null, which free
    // accepts.
    std::free(demangled);
    return name;
}

// Reads a stored row or column count. A missing, null or non-numeric value gives the fallback; a
// number is cut to a whole one and raised to at least 1, so 2.9 gives 2 and 0 gives 1, not the
// fallback.
int whole_at_least_one(const QVariant& value, int fallback) {
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!value.isValid() || value.isNull() || !ok) return fallback;
    return std::max(1, int(number));
}

// Looks up one cell in a stored list of rows, which may be shorter than the table or uneven. The
// found flag separates a cell that was never stored from one stored as an empty string, a
// difference the fills depend on. Row and column must not be negative, as only the upper bounds
// are checked.
QVariant grid_value(const QVariant& grid, int row, int column, bool& found) {
    found = false;
    const QVariantList rows = grid.toList();
    if (row >= rows.size() || rows.at(row).typeId() != QMetaType::QVariantList) return {};
    const QVariantList cells = rows.at(row).toList();
    if (column >= cells.size()) return {};
    found = true;
    return cells.at(column);
}

// Keeps the fill text in its own role next to the painted background, because apply() reads the
// text back from that role. Setting the background without going through here would show a colour
// that is not saved. An empty fill clears the background role, so the cell is drawn without a
// colour of its own.
void show_fill(QTableWidgetItem* cell, const QString& fill) {
    cell->setData(TABLE_FILL_ROLE, fill);
    if (fill.isEmpty())
        cell->setData(Qt::BackgroundRole, QVariant());
    else
        cell->setBackground(QColor(fill));
}

}  // namespace

// ----- todo rows ---------------------------------------------------------------------------

TodoTableWidget::TodoTableWidget(QWidget* parent) : QTableWidget(0, 3, parent) {
    setObjectName(QStringLiteral("todoItemsTable"));
    setHorizontalHeaderLabels({QStringLiteral("完成"), QStringLiteral("待办内容"), QStringLiteral("操作")});
    horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
}

// Fills an existing row from a to-do record; the row must have been inserted already. The table
// takes ownership of the items and of the button. The id sits in the user role of the text item,
// where payload() and delete_id() look for it.
void TodoTableWidget::set_row(int row, const QVariantMap& payload) {
    auto* check = new QTableWidgetItem();
    // Leaving out ItemIsEditable keeps this cell a pure check box: no text editor opens in it.
    check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    check->setCheckState(todo_item_completed(payload) ? Qt::Checked : Qt::Unchecked);
    setItem(row, 0, check);
    auto* text = new QTableWidgetItem(payload.value(QStringLiteral("text")).toString());
    QString id = payload.value(QStringLiteral("id")).toString();
    // A row without an id gets one here, before the button captures it. Otherwise the button could
    // not find its row, and payload() would invent a different id on each call.
    if (id.isEmpty()) id = new_row_id();
    text->setData(Qt::UserRole, id);
    setItem(row, 1, text);
    auto* remove = new QPushButton(QStringLiteral("删除本行"), this);
    remove->setObjectName(QStringLiteral("todoDeleteRowButton"));
    // The button remembers the id and not the row number, since deleting a row above shifts the
    // numbers of those below.
    connect(remove, &QPushButton::clicked, this, [this, id] { delete_id(id); });
    setCellWidget(row, 2, remove);
}

// Appends a row and makes its text cell current, so a following move_current() acts on the new
// row.
void TodoTableWidget::add_payload(const QVariantMap& row) {
    const int index = rowCount();
    insertRow(index);
    set_row(index, row);
    setCurrentCell(index, 1);
}

// Turns a row back into a record. The completion state is written under two keys with the same
// value, and the order is simply the row's present position, so it needs no upkeep when rows move.
QVariantMap TodoTableWidget::payload(int row) const {
    const QTableWidgetItem* check = item(row, 0);
    const QTableWidgetItem* text = item(row, 1);
    QString id = text ? text->data(Qt::UserRole).toString() : QString();
    if (id.isEmpty()) id = new_row_id();
    const bool done = check && check->checkState() == Qt::Checked;
    return {{QStringLiteral("id"), id},
            {QStringLiteral("text"), text ? text->text() : QString()},
            {QStringLiteral("completed"), done},
            {QStringLiteral("done"), done},
            {QStringLiteral("order"), row}};
}

QVariantList TodoTableWidget::payloads() const {
    QVariantList out;
    for (int row = 0; row < rowCount(); ++row) out.append(payload(row));
    return out;
}

// Removes the first row carrying this id. An unknown id removes nothing.
void TodoTableWidget::delete_id(const QString& id) {
    for (int row = 0; row < rowCount(); ++row) {
        const QTableWidgetItem* text = item(row, 1);
        if (text && text->data(Qt::UserRole).toString() == id) {
            removeRow(row);
            break;
        }
    }
    // Deleting the last row leaves one blank row to type in; collected() drops it again if it
    // stays blank.
    if (rowCount() == 0) add_payload();
}

// Moves the current row by delta by rebuilding the whole table from its records, which also gives
// each row a fresh delete button bound to the right id. With rows A, B, C and C current, a delta
// of -1 moves index 2 to 1 and gives A, C, B. Nothing happens without a current row or when the
// target lies outside the table.
void TodoTableWidget::move_current(int delta) {
    const int from = currentRow();
    const int to = from + delta;
    if (from < 0 || to < 0 || to >= rowCount()) return;
    // The records must be taken before setRowCount(0), which destroys the items they are read
    // from. They include the ids, so a row keeps its identity through the rebuild.
    QVariantList rows = payloads();
    rows.move(from, to);
    setRowCount(0);
    for (const QVariant& row : rows) add_payload(row.toMap());
    // Each add_payload() above made its own row current, so the selection is put back on the moved
    // row; pressing the button again then moves the same row further.
    setCurrentCell(to, 1);
}

// ----- todo dialog -------------------------------------------------------------------------

TodoEditorDialog::TodoEditorDialog(const QVariantMap& record_, SaveHandler save_handler_, QWidget* parent)
    : QDialog(parent), record(record_), save_handler(std::move(save_handler_)) {
    // An empty record means a new card and changes only the window title; the fields below fall
    // back to their defaults by themselves.
    setModal(true);
    setWindowTitle(record.isEmpty() ? QStringLiteral("新建待办事项") : QStringLiteral("编辑待办事项"));
    fit_window_to_screen(this, {680, 520});
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    QString stored_title = record.value(QStringLiteral("title")).toString();
    title = new QLineEdit(stored_title.isEmpty() ? QStringLiteral("待办事项") : stored_title, this);
    title->setObjectName(QStringLiteral("todoTitleEdit"));
    form->addRow(QStringLiteral("标题"), title);
    layout->addLayout(form);

    table = new TodoTableWidget(this);
    const QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
    for (const QVariant& row : normalized_todo_items(data.value(QStringLiteral("items")), true).rows)
        table->add_payload(row.toMap());
    layout->addWidget(table, 1);

    auto* buttons = new QHBoxLayout();
    const auto button = [this, buttons](const QString& text, const QString& name) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        buttons->addWidget(b);
        return b;
    };
    add_button = button(QStringLiteral("添加一项"), QStringLiteral("todoAddItemButton"));
    up_button = button(QStringLiteral("上移"), QStringLiteral("todoMoveUpButton"));
    down_button = button(QStringLiteral("下移"), QStringLiteral("todoMoveDownButton"));
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(add_button, &QPushButton::clicked, this, [this] { table->add_payload(); });
    connect(up_button, &QPushButton::clicked, this, [this] { table->move_current(-1); });
    connect(down_button, &QPushButton::clicked, this, [this] { table->move_current(1); });

    auto* footer = new QHBoxLayout();
    footer->addStretch(1);
    save_button = new QPushButton(QStringLiteral("保存"), this);
    save_button->setObjectName(QStringLiteral("todoSaveButton"));
    // As the default button, this one is also pressed by Enter in the title field.
    save_button->setDefault(true);
    cancel_button = new QPushButton(QStringLiteral("取消"), this);
    cancel_button->setObjectName(QStringLiteral("todoCancelButton"));
    footer->addWidget(save_button);
    footer->addWidget(cancel_button);
    layout->addLayout(footer);
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

// Gathers the title and the rows that hold more than white space. Trimming serves only as the test
// here: the row itself is passed on with its text as typed. Rows "a", " " and "b" reach the
// normalisation as two records with orders 0 and 2. A blank title becomes the default one.
QVariantMap TodoEditorDialog::collected() const {
    QVariantList rows;
    for (const QVariant& row : table->payloads()) {
        if (!row.toMap().value(QStringLiteral("text")).toString().trimmed().isEmpty()) rows.append(row);
    }
    QString name = title->text().trimmed();
    if (name.isEmpty()) name = QStringLiteral("待办事项");
    return {{QStringLiteral("title"), name}, {QStringLiteral("items"), normalized_todo_items(rows, false).rows}};
}

// Checks the input, then lets the handler store it. The dialog closes only when the handler
// returns true or when there is no handler. An empty list, a false result or an exception leaves
// it open with the user's entries intact.
void TodoEditorDialog::save() {
    const QVariantMap result = collected();
    if (result.value(QStringLiteral("items")).toList().isEmpty()) {
        board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("无法保存"),
                                  QStringLiteral("请至少填写一条非空待办内容。"));
        return;
    }
    bool close = false;
    try {
        close = save_handler ? save_handler(result) : true;
    } catch (const std::exception& error) {
        QString message = error_message(error);
        get_logger(QStringLiteral("qimu.boards"))
            .exception(LogLevel::Error, QStringLiteral("todo dialog save failed"), error);
        // Some errors carry no text; the type name keeps the message box from being empty.
        if (message.isEmpty()) message = type_name(error);
        board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("保存失败"), message);
        return;
    }
    if (close) accept();
}

// ----- table dialog ------------------------------------------------------------------------

TableEditorDialog::TableEditorDialog(BoardCardItem* item, QWidget* parent, BoardCardLocator* locator)
    : QDialog(parent), item_id(item ? item->item_id() : QString()), item_(item), locator_(locator) {
    setModal(true);
    setWindowTitle(QStringLiteral("编辑简单表格"));
    fit_window_to_screen(this, {800, 560});
    auto* layout = new QVBoxLayout(this);
    auto* actions = new QHBoxLayout();
    const auto button = [this, actions](const QString& text, void (TableEditorDialog::*slot)()) {
        auto* b = new QPushButton(text, this);
        connect(b, &QPushButton::clicked, this, slot);
        actions->addWidget(b);
    };
    button(QStringLiteral("增加行"), &TableEditorDialog::add_row);
    button(QStringLiteral("删除行"), &TableEditorDialog::delete_row);
    button(QStringLiteral("增加列"), &TableEditorDialog::add_column);
    button(QStringLiteral("删除列"), &TableEditorDialog::delete_column);
    button(QStringLiteral("合并单元格"), &TableEditorDialog::merge_selected);
    button(QStringLiteral("取消合并"), &TableEditorDialog::split_current);
    actions->addStretch(1);
    layout->addLayout(actions);

    auto* fill_row = new QHBoxLayout();
    fill_row->addWidget(new QLabel(QStringLiteral("所选单元格填充"), this));
    fill_hex = new QLineEdit(QStringLiteral("#FFFFFF"), this);
    fill_hex->setPlaceholderText(QStringLiteral("#RRGGBB 或留空透明"));
    fill_row->addWidget(fill_hex);
    auto* choose = new QPushButton(QStringLiteral("选择颜色"), this);
    auto* clear = new QPushButton(QStringLiteral("无填充/透明"), this);
    fill_row->addWidget(choose);
    fill_row->addWidget(clear);
    fill_row->addStretch(1);
    layout->addLayout(fill_row);
    // editingFinished comes on Enter and also when an edited field loses focus, so a typed colour
    // reaches the selected cells without a further button. The setText() in apply_fill() does not
    // raise this signal, so there is no loop.
    connect(fill_hex, &QLineEdit::editingFinished, this, [this] { apply_fill(fill_hex->text()); });
    connect(choose, &QPushButton::clicked, this, &TableEditorDialog::choose_fill);
    connect(clear, &QPushButton::clicked, this, [this] { apply_fill(QString()); });

    const QVariantMap record = item ? item->record() : QVariantMap();
    const QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
    const QString default_fill =
        record.value(QStringLiteral("style")).toMap().value(QStringLiteral("cell_background"), "#FFFFFF").toString();
    // A card without stored counts, or no card at all, starts as 4 rows by 3 columns.
    const int rows = whole_at_least_one(data.value(QStringLiteral("rows")), 4);
    const int columns = whole_at_least_one(data.value(QStringLiteral("columns")), 3);
    table = new QTableWidget(rows, columns, this);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectItems);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            bool found = false;
            const QVariant text = grid_value(data.value(QStringLiteral("cells")), r, c, found);
            auto* cell = new QTableWidgetItem(found ? text.toString() : QString());
            const QVariant fill = grid_value(data.value(QStringLiteral("cell_fills")), r, c, found);
            // A fill stored as an empty string stays transparent; only a cell with no stored fill
            // takes the card's default.
            show_fill(cell, found ? fill.toString() : default_fill);
            table->setItem(r, c, cell);
        }
    }
    const QVariantList heights = data.value(QStringLiteral("row_heights")).toList();
    // The stored list may be shorter or longer than the table: surplus sizes are ignored, and rows
    // without one keep the default height.
    for (int r = 0; r < std::min(rows, int(heights.size())); ++r) table->setRowHeight(r, heights.at(r).toInt());
    const QVariantList widths = data.value(QStringLiteral("column_widths")).toList();
    for (int c = 0; c < std::min(columns, int(widths.size())); ++c) table->setColumnWidth(c, widths.at(c).toInt());
    // Each block is stored as four numbers: top row, left column, row span, column span. Entries
    // of another length, with text in place of numbers, or starting outside the table are skipped.
    for (const QVariant& entry : data.value(QStringLiteral("merges")).toList()) {
        const QVariantList m = entry.toList();
        if (m.size() != 4) continue;
        bool numbers = true;
        for (const QVariant& v : m) numbers = numbers && v.canConvert<double>() && v.typeId() != QMetaType::QString;
        if (!numbers) continue;
        const int top = m[0].toInt(), left = m[1].toInt(), row_span = m[2].toInt(), column_span = m[3].toInt();
        if (top < 0 || left < 0 || top >= rows || left >= columns) continue;
        // A cell of a block made before reports that block's span.
        if (table->rowSpan(top, left) > 1 || table->columnSpan(top, left) > 1) continue;
        // Spans are cut at the table's edge. In a table of 4 rows and 3 columns, the entry 2, 1,
        // 5, 2 becomes 2 rows by 2 columns: min(5, 4 - 2) and min(2, 3 - 1). A span reduced to a
        // single cell is not set.
        const int rs = std::min(std::max(1, row_span), rows - top);
        const int cs = std::min(std::max(1, column_span), columns - left);
        if (rs > 1 || cs > 1) table->setSpan(top, left, rs, cs);
    }
    layout->addWidget(table, 1);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Ok only closes the dialog with an accepted result; the card is written by apply().
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(box);
}

// New cells start transparent and not with the card's default fill. Their empty fill is stored by
// apply(), so reopening the dialog keeps them transparent.
void TableEditorDialog::add_row() {
    const int row = table->rowCount();
    table->insertRow(row);
    for (int c = 0; c < table->columnCount(); ++c) {
        auto* cell = new QTableWidgetItem();
        show_fill(cell, QString());
        table->setItem(row, c, cell);
    }
}

void TableEditorDialog::add_column() {
    const int column = table->columnCount();
    table->insertColumn(column);
    for (int r = 0; r < table->rowCount(); ++r) {
        auto* cell = new QTableWidgetItem();
        show_fill(cell, QString());
        table->setItem(r, column, cell);
    }
}

// Acts on the current cell's row, not on the whole selection. With no current cell, currentRow()
// is -1 and the first row goes. One row always remains, in line with the minimum of 1 applied when
// counts are read.
void TableEditorDialog::delete_row() {
    if (table->rowCount() <= 1) return;
    table->removeRow(std::max(0, table->currentRow()));
}

void TableEditorDialog::delete_column() {
    if (table->columnCount() <= 1) return;
    table->removeColumn(std::max(0, table->currentColumn()));
}

// Merges the first selected range only; a single cell is left alone. The covered cells keep their
// items, so apply() still saves their text and it shows again after a split.
void TableEditorDialog::merge_selected() {
    const QList<QTableWidgetSelectionRange> ranges = table->selectedRanges();
    if (ranges.isEmpty()) return;
    const QTableWidgetSelectionRange& range = ranges.first();
    if (range.rowCount() <= 1 && range.columnCount() <= 1) return;
    table->setSpan(range.topRow(), range.leftColumn(), range.rowCount(), range.columnCount());
}

void TableEditorDialog::split_current() {
    const int row = std::max(0, table->currentRow());
    const int column = std::max(0, table->currentColumn());
    // A span of 1 by 1 set on a block's first cell dissolves the block.
    table->setSpan(row, column, 1, 1);
}

// Applies a fill to the selected cells; empty text means transparent. Input is normalised first,
// so " #ffcc00 " is stored as "#FFCC00". Text that names no colour is ignored, leaving both the
// cells and the field as they are. The field is updated even when nothing is selected.
void TableEditorDialog::apply_fill(const QString& raw) {
    const QString text = raw.trimmed().toUpper();
    if (!text.isEmpty() && !QColor::isValidColorName(text)) return;
    QList<QPair<int, int>> cells;
    for (const QTableWidgetSelectionRange& range : table->selectedRanges())
        for (int r = range.topRow(); r <= range.bottomRow(); ++r)
            for (int c = range.leftColumn(); c <= range.rightColumn(); ++c) cells.append({r, c});
    for (const auto& [r, c] : cells) {
        QTableWidgetItem* cell = table->item(r, c);
        if (!cell) {
            cell = new QTableWidgetItem();
            table->setItem(r, c, cell);
        }
        show_fill(cell, text);
    }
    fill_hex->setText(text);
}

void TableEditorDialog::choose_fill() {
    const QString current = fill_hex->text().trimmed();
    const QColor start = current.isEmpty() || !QColor::isValidColorName(current) ? QColor(Qt::white) : QColor(current);
    const QColor chosen = board_dialog_hooks().choose_color(this, start, QStringLiteral("选择单元格填充颜色"));
    // An invalid colour from the chooser changes nothing. HexRgb writes six digits, without any
    // alpha part.
    if (chosen.isValid()) apply_fill(chosen.name(QColor::HexRgb).toUpper());
}

// Writes the table's contents into the card's record. Returns false, with nothing changed, when
// the card can no longer be found.
bool TableEditorDialog::apply() {
    BoardCardItem* card = locator_ ? locator_->card_by_id(item_id) : item_;
    if (!card) return false;
    QVariantList cells, fills, heights, widths, merges;
    // The table reports a block's span for each cell it covers; a block is named once, at its
    // first cell in row-major order.
    QSet<QPair<int, int>> covered;
    for (int r = 0; r < table->rowCount(); ++r) {
        QVariantList row_cells, row_fills;
        for (int c = 0; c < table->columnCount(); ++c) {
            const QTableWidgetItem* cell = table->item(r, c);
            row_cells.append(cell ? cell->text() : QString());
            row_fills.append(cell ? cell->data(TABLE_FILL_ROLE).toString() : QString());
            const int row_span = table->rowSpan(r, c);
            const int column_span = table->columnSpan(r, c);
            // For a block of 2 rows by 2 columns at row 0, column 1, the cell (0, 1) adds the
            // entry 0, 1, 2, 2 and marks four cells as covered. The scan then meets (0, 2), (1, 1)
            // and (1, 2), finds them marked and adds nothing.
            if ((row_span > 1 || column_span > 1) && !covered.contains({r, c})) {
                merges.append(QVariant(QVariantList{r, c, row_span, column_span}));
                for (int dr = 0; dr < row_span; ++dr)
                    for (int dc = 0; dc < column_span; ++dc) covered.insert({r + dr, c + dc});
            }
        }
        // The explicit QVariant keeps the row as one nested element. Appending the bare list would
        // join its cells to the outer list, and grid_value() would find no rows when reading it
        // back.
        cells.append(QVariant(row_cells));
        fills.append(QVariant(row_fills));
        heights.append(table->rowHeight(r));
    }
    for (int c = 0; c < table->columnCount(); ++c) widths.append(table->columnWidth(c));
    const int rows = table->rowCount();
    const int columns = table->columnCount();
    // The lambda refers to local variables, so it has to run before apply() returns. It edits a
    // copy of structured_data and puts it back, which preserves keys this dialog does not handle.
    card->update_record([&](QVariantMap& record) {
        QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
        data.insert(QStringLiteral("rows"), rows);
        data.insert(QStringLiteral("columns"), columns);
        data.insert(QStringLiteral("cells"), cells);
        data.insert(QStringLiteral("row_heights"), heights);
        data.insert(QStringLiteral("column_widths"), widths);
        data.insert(QStringLiteral("cell_fills"), fills);
        data.insert(QStringLiteral("merges"), merges);
        record.insert(QStringLiteral("structured_data"), data);
    });
    card->update();
    return true;
}

}  // namespace qimu
