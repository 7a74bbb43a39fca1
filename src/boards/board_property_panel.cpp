/*
 * Fills a form with controls for the current selection and writes what is entered back into the
 * card records. _build_properties makes the scroll area, the form and three widgets that outlive
 * every refill; _rebuild_properties then empties the form and adds rows by the kind of the single
 * selected card, or a few command buttons for several cards. The row builders capture a card's id,
 * not its pointer, and look the card up again at each signal. A value still being typed can wait
 * in the page's one pending slot, which _clear_property_form commits before it takes the rows
 * away, so a refill has to begin there.
 */
#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>

#include "boards/board_card_dialogs.h"
#include "boards/board_property_widgets.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/logging.h"
#include "core/text.h"

// The property pane of the board editor: the form for the selection, its row builders and the
// pane's remembered width.

namespace qimu {

namespace {

// The pane's width is read under this key when the pane is built and written under it by
// _persist_property_panel_width.
const QString WIDTH_KEY = QStringLiteral("editor_property_panel_width");
// Both limits apply when the stored width is read, but storing applies just the lower one: a pane
// of 500 is stored as 500 and comes back as 420.
constexpr int MIN_PANEL_WIDTH = 300;
constexpr int MAX_PANEL_WIDTH = 420;

// A missing or null entry gives the fallback. A stored empty string is a value and is returned as
// it is, so callers must be ready for empty text.
QString style_text(const BoardCardItem* card, const QString& key, const QString& fallback) {
    const QVariant value = card->record().value(QStringLiteral("style")).toMap().value(key);
    return value.isValid() && !value.isNull() ? value.toString() : fallback;
}

// Reads through double, so that a number stored with a fraction or as text still counts: 12.7 and
// "12.7" both give 12, the fraction being cut off. Text that is no number gives the fallback.
int style_int(const BoardCardItem* card, const QString& key, int fallback) {
    const QVariant value = card->record().value(QStringLiteral("style")).toMap().value(key);
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok && value.isValid() && !value.isNull() ? int(number) : fallback;
}

// Tells whether a stored value is to be shown as the word for transparent. Empty text counts as
// transparent, and the comparison ignores case, so "transparent" and "Transparent" match alike.
bool is_transparent_text(const QString& text) {
    const QString upper = text.toUpper();
    return upper.isEmpty() || upper == QLatin1String("TRANSPARENT") || upper == QStringLiteral("透明") ||
           upper == QLatin1String("#00000000");
}

// An empty colour stands for no fill and gets a dashed outline. Other text goes into the style
// sheet unchecked, so callers pass a colour that has already been normalised.
QString swatch_style(const QString& color) {
    if (color.isEmpty()) return QStringLiteral("background:transparent;border:1px dashed #9A9A9A;border-radius:3px;");
    return QStringLiteral("background:") + color + QStringLiteral(";border:1px solid #9A9A9A;border-radius:3px;");
}

}  // namespace

// ----- the pane ----------------------------------------------------------------------------

QScrollArea* BoardWorkspace::_build_properties() {
    // The members set up here are used by every later refill, so this has to run before
    // _rebuild_properties or _clear_property_form is called from anywhere else.
    property_scroll = new QScrollArea(this);
    property_scroll->setObjectName(QStringLiteral("boardPropertyPanel"));
    property_scroll->setWidgetResizable(true);
    property_scroll->setMinimumWidth(MIN_PANEL_WIDTH);
    property_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    property_scroll->setFrameShape(QFrame::NoFrame);
    property_body = new QWidget(property_scroll);
    property_body->setMinimumWidth(0);
    property_form = new QFormLayout(property_body);
    property_form->setContentsMargins(10, 10, 10, 10);
    property_form->setVerticalSpacing(8);
    property_form->setHorizontalSpacing(8);
    property_form->setFormAlignment(Qt::AlignTop);
    property_form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    property_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    property_form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    property_summary = new QLabel(BOARD_NOT_OPEN_TEXT, property_body);
    property_summary->setWordWrap(true);
    rotation = new QSpinBox(property_body);
    rotation->setRange(-360, 360);
    connect(rotation, &QSpinBox::valueChanged, this, [this](int degrees) { _rotation_changed(degrees); });
    // Range and start value come before the connect: setRange moves the value from 0 to 5 and
    // setValue moves it on to 100, and neither may reach _opacity_changed, which would write to
    // the selected cards.
    opacity = new QSpinBox(property_body);
    opacity->setRange(5, 100);
    opacity->setValue(100);
    connect(opacity, &QSpinBox::valueChanged, this, [this](int percent) { _opacity_changed(percent); });
    // Until a row takes them, the two spin boxes are children of the body but lie in no layout,
    // and if visible they would sit in its corner. _add_property_row shows them again.
    rotation->hide();
    opacity->hide();
    property_scroll->setWidget(property_body);

    // The remembered width: a stored value that is not a sensible width counts as the default.
    // A board store that cannot be read (the page then shows its error) leaves the default width.
    QVariant stored;
    // With no repository, or after a failed read, `stored` stays invalid. toInt then reports
    // failure and the default width is taken below.
    if (repository) {
        try {
            stored = repository->setting(WIDTH_KEY, BOARD_PROPERTY_PANEL_WIDTH);
        } catch (const std::exception& e) {
            get_logger(QStringLiteral("qimu.boards"))
                .exception(LogLevel::Warning, QStringLiteral("Board property panel width could not be read"), e);
        }
    }
    bool ok = false;
    int width = stored.toInt(&ok);
    // A width stored as text is refused even if it reads as a number: "350" converts to 350 with
    // ok set, so the type has to be tested separately.
    if (!ok || stored.typeId() == QMetaType::QString || width == 0) width = BOARD_PROPERTY_PANEL_WIDTH;
    // A stored number below the minimum, such as 120, is replaced by the default, and on a
    // writable page the default also goes back into the store, so that the next start finds a
    // usable width.
    if (width < MIN_PANEL_WIDTH) {
        width = BOARD_PROPERTY_PANEL_WIDTH;
        if (writable()) {
            _guarded(QStringLiteral("property_width_repair"),
                     [this, width] { repository->set_setting(WIDTH_KEY, width); });
        }
    }
    _property_panel_width = std::clamp(width, MIN_PANEL_WIDTH, MAX_PANEL_WIDTH);
    // The pane is still being built and has yet to be returned to the caller, so its width can be
    // enforced no earlier than the next turn of the event loop. The same call sent directly would
    // find no laid-out pane to measure.
    QTimer::singleShot(0, this, [this] { _ensure_property_panel_width(); });
    // An empty selection gives the form its resting state: the title, the summary line and nothing
    // else.
    _rebuild_properties({});
    return property_scroll;
}

void BoardWorkspace::_ensure_property_panel_width() {
    // Widens a pane that is too narrow and leaves a wider one alone. With sizes 900 and 200 and a
    // target of 320, the missing 120 come from the left side, giving 780 and 320. The left side
    // keeps at least 100; if the two sizes then add up to more than there is, QSplitter shares the
    // space out in proportion.
    if (_disposing || !splitter || !properties) return;
    const int target = std::max(MIN_PANEL_WIDTH, _property_panel_width);
    const int pane = properties->width();
    if (pane >= target) return;
    const QList<int> sizes = splitter->sizes();
    const int left = sizes.value(0);
    splitter->setSizes({std::max(100, left - (target - pane)), target});
}

void BoardWorkspace::_property_splitter_moved(int /*position*/, int /*index*/) {
    // Dragging the pane below the minimum counts as a request for the default width, not as a
    // width to remember. The correction is posted, so the splitter's sizes are not changed from
    // inside its own move signal.
    const int pane = properties->width();
    if (pane < MIN_PANEL_WIDTH) {
        _property_panel_width = BOARD_PROPERTY_PANEL_WIDTH;
        QTimer::singleShot(0, this, [this] { _ensure_property_panel_width(); });
        return;
    }
    _property_panel_width = pane;
    // A drag reports many positions, so the store is not written from here. Starting a running
    // timer begins its interval anew.
    _property_width_timer->start();
}

void BoardWorkspace::_persist_property_panel_width() {
    // On a page that is not writable the width lasts for the session and the store stays
    // untouched. The lower limit is applied again here, so the repair in _build_properties has
    // nothing to mend in a value written by this method.
    if (!writable()) return;
    repository->set_setting(WIDTH_KEY, std::max(MIN_PANEL_WIDTH, _property_panel_width));
}

void BoardWorkspace::_persist_property_width() {
    // The same write run through _guarded, for callers that have no error handling of their own;
    // _persist_property_panel_width would let an exception from the repository through.
    _guarded(QStringLiteral("persist_property_width"), [this] { _persist_property_panel_width(); });
}

// ----- clearing and settling ---------------------------------------------------------------

void BoardWorkspace::_commit_pending_property_edit() {
    // The slot is emptied before the commit runs. Should the write lead to a refill of the form,
    // _clear_property_form calls this method again and finds nothing pending, where it would
    // otherwise commit the same edit a second time or without end. The explicit nullptr is needed
    // because a moved-from std::function may still hold something.
    if (!_pending_property_commit) return;
    const std::function<void()> commit = std::move(_pending_property_commit);
    _pending_property_commit = nullptr;
    _pending_property_widget = nullptr;
    _guarded(QStringLiteral("commit_property_edit"), commit);
    _show_property_edit_status();
}

void BoardWorkspace::_clear_property_form() {
    // This has to come first: a pending commit reads its text from the control, and the controls
    // are given up for deletion below.
    _commit_pending_property_edit();
    // The spacer is an item of the form and is deleted with its row below. A pointer left behind
    // would dangle, and _settle_property_layout, which tests it for null, would then add no new
    // spacer.
    _property_bottom_spacer = nullptr;
    // These widgets are created once and used again by each refill, so they are hidden and taken
    // out of the layout but not deleted.
    const QList<QWidget*> persistent = {property_summary, rotation, opacity};
    // Disposes of one layout item with what it holds, going down into nested layouts. The label
    // item is null for a row that spans the form, hence the null test.
    std::function<void(QLayoutItem*)> dispose = [&](QLayoutItem* item) {
        if (!item) return;
        if (QWidget* widget = item->widget()) {
            widget->hide();
            if (!persistent.contains(widget)) {
                // A control must not write while it goes: its card may already hold other values.
                widget->blockSignals(true);
                // Blocking a widget does not block its children. A colour row is a plain widget
                // whose line edit and buttons are children, and they are the ones with handlers
                // that write.
                for (QObject* child : widget->findChildren<QObject*>()) child->blockSignals(true);
                // A refill may be started by a signal of the very control that goes, such as the
                // delete button of a multiple selection. Deleting it at once would destroy the
                // sender while its signal is still being delivered, which is why it is hidden now
                // and freed later.
                widget->deleteLater();
            }
        } else if (QLayout* nested = item->layout()) {
            while (QLayoutItem* inner = nested->takeAt(0)) dispose(inner);
        }
        // takeRow and takeAt hand over ownership of the item, so it is deleted here. Deleting a
        // widget's layout item leaves the widget itself alive, which is what keeps the persistent
        // ones.
        delete item;
    };
    // Rows are taken, not removed: QFormLayout::removeRow would delete the widgets in them, the
    // persistent ones included.
    while (property_form->rowCount() > 0) {
        const QFormLayout::TakeRowResult row = property_form->takeRow(0);
        dispose(row.labelItem);
        dispose(row.fieldItem);
    }
    // Undoes the height limits of the last settling. Without this, a summary capped for one line
    // would cut off a longer text in the next form.
    for (QWidget* widget : persistent + QList<QWidget*>{property_body}) {
        widget->setMinimumHeight(0);
        widget->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    property_form->invalidate();
    property_scroll->verticalScrollBar()->setValue(0);
    // Several refills within one turn of the event loop share one settling, which then sees the
    // rows of the last of them.
    if (!_settle_scheduled) {
        _settle_scheduled = true;
        QTimer::singleShot(0, this, [this] {
            _settle_scheduled = false;
            _settle_property_layout();
        });
    }
}

void BoardWorkspace::_settle_property_layout() {
    // Runs after the rows are in place, because the limits come from size hints. The page may be
    // going away by the time the posted call arrives.
    if (_disposing) return;
    for (QLabel* label : property_body->findChildren<QLabel*>(QStringLiteral("boardPropertyTitle")))
        label->setMaximumHeight(std::max(22, label->sizeHint().height()));
    // Caps the summary at its text's height plus 4, and at no less than 24, so that spare height
    // in the pane does not stretch it.
    property_summary->setMaximumHeight(std::max(24, property_summary->sizeHint().height() + 4));
    // The expanding spacer takes up the height left over below the last row and so holds the rows
    // at the top. It must come after all of them, which is why it is added here and not while rows
    // are still being built; the null test keeps a second settling from adding another.
    if (!_property_bottom_spacer) {
        _property_bottom_spacer = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
        property_form->addItem(_property_bottom_spacer);
    }
    property_form->invalidate();
    // Carries the layout out now, not at the next event, so that the scroll bar is reset against
    // the new geometry.
    property_form->activate();
    property_scroll->verticalScrollBar()->setValue(0);
}

// ----- rows --------------------------------------------------------------------------------

void BoardWorkspace::_add_property_row(const QString& label, QWidget* field) {
    // Giving a widget a new parent hides it, and the persistent widgets were hidden by the last
    // clearing, so show() is needed in both cases.
    field->setParent(property_body);
    field->show();
    property_form->addRow(label, field);
}

void BoardWorkspace::_add_full_row(QWidget* widget) {
    widget->setParent(property_body);
    widget->show();
    property_form->addRow(widget);
}

QLabel* BoardWorkspace::_add_property_title() {
    auto* title = new QLabel(QStringLiteral("属性"), property_body);
    title->setObjectName(QStringLiteral("boardPropertyTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    _add_full_row(title);
    _add_full_row(property_summary);
    return title;
}

namespace {

// A control whose value is committed when its editing finishes: the typed value waits as the
// page's pending edit, so that a command or a rebuild commits it instead of dropping it.
template <typename Widget, typename Signal>
void track_pending(BoardWorkspace* page, Widget* widget, Signal typed, const std::function<void()>& commit) {
    // The page has one slot, and it belongs to the control typed in last. The commit reads the
    // control when it runs, not when it is registered, so typing "a", "ab", "abc" replaces the
    // slot three times and writes "abc" once.
    QObject::connect(widget, typed, page, [page, widget, commit] {
        page->_pending_property_widget = widget;
        page->_pending_property_commit = commit;
        page->_show_property_edit_status();
    });
    // Editing also finishes when a field merely loses the focus. The comparison makes sure that a
    // field nobody typed in, or whose edit has been committed already, does not commit another
    // control's pending value.
    QObject::connect(widget, &Widget::editingFinished, page, [page, widget] {
        if (page->_disposing) return;
        if (page->_pending_property_widget == widget) page->_commit_pending_property_edit();
    });
}

}  // namespace

QLineEdit* BoardWorkspace::_item_text_row(BoardCardItem* card, const QString& label, const QString& key,
                                          bool every_change) {
    // With `every_change` each keystroke goes to the record, including changes made by code;
    // without it the text waits as the pending edit. The raw `edit` pointer in the writer stays
    // good because a pending commit runs before the form lets go of its controls.
    auto* edit = new QLineEdit(card->record().value(key).toString());
    const QString id = card->item_id();
    const auto write = [this, id, key, edit] {
        if (BoardCardItem* target = card_by_id(id)) _set_item_value(target, key, edit->text());
    };
    if (every_change)
        connect(edit, &QLineEdit::textChanged, this, [this, write] { _guarded(QStringLiteral("edit_text"), write); });
    else
        track_pending(this, edit, &QLineEdit::textEdited, write);
    _add_property_row(label, edit);
    return edit;
}

QPlainTextEdit* BoardWorkspace::_item_body_row(BoardCardItem* card, const QString& label) {
    // Writes at every change and does not use the pending slot: QPlainTextEdit has no
    // editingFinished signal that could end a waiting edit.
    auto* edit = new QPlainTextEdit(card->record().value(QStringLiteral("text_content")).toString());
    edit->setMaximumHeight(130);
    const QString id = card->item_id();
    connect(edit, &QPlainTextEdit::textChanged, this, [this, id, edit] {
        _guarded(QStringLiteral("edit_body"), [&] {
            if (BoardCardItem* target = card_by_id(id))
                _set_item_value(target, QStringLiteral("text_content"), edit->toPlainText());
        });
    });
    _add_property_row(label, edit);
    return edit;
}

void BoardWorkspace::_structured_text_row(BoardCardItem* card, const QString& label, const QString& key) {
    // The value lies one level down, in the record's "structured_data" map. A missing map or key
    // shows as empty text, and nothing is written until the user types.
    auto* edit = new QLineEdit(card->record().value(QStringLiteral("structured_data")).toMap().value(key).toString());
    const QString id = card->item_id();
    track_pending(this, edit, &QLineEdit::textEdited, [this, id, key, edit] {
        if (BoardCardItem* target = card_by_id(id)) _set_structured_value(target, key, edit->text());
    });
    _add_property_row(label, edit);
}

QLineEdit* BoardWorkspace::_style_text(BoardCardItem* card, const QString& label, const QString& key,
                                       const QString& fallback) {
    // Each change is stored just as typed, with no check and no normalising, unlike in
    // _style_color. A half-typed colour therefore reaches the record too.
    auto* edit = new QLineEdit(style_text(card, key, fallback));
    const QString id = card->item_id();
    connect(edit, &QLineEdit::textChanged, this, [this, id, key](const QString& text) {
        _guarded(QStringLiteral("edit_style_text"), [&] {
            if (BoardCardItem* target = card_by_id(id)) _set_style_value(target, key, text);
        });
    });
    _add_property_row(label, edit);
    return edit;
}

QSpinBox* BoardWorkspace::_style_spin(BoardCardItem* card, const QString& label, const QString& key, int minimum,
                                      int maximum, int fallback) {
    auto* spin = new QSpinBox();
    // The range must come before the value: a new QSpinBox ends at 99, so a line spacing of 100
    // set first would be cut to 99. Both come before the connect, so filling the row writes
    // nothing. A stored 200 in a range up to 144 shows as 144 while the record keeps 200 until the
    // user changes the number.
    spin->setRange(minimum, maximum);
    spin->setValue(style_int(card, key, fallback));
    const QString id = card->item_id();
    connect(spin, &QSpinBox::valueChanged, this, [this, id, key](int value) {
        _guarded(QStringLiteral("edit_style_number"), [&] {
            if (BoardCardItem* target = card_by_id(id)) _set_style_value(target, key, value);
        });
    });
    _add_property_row(label, spin);
    return spin;
}

void BoardWorkspace::_style_combo(BoardCardItem* card, const QString& label, const QString& key,
                                  const QList<std::pair<QString, QString>>& values) {
    auto* combo = new QComboBox();
    for (const auto& [shown, stored] : values) combo->addItem(shown, stored);
    // The first pair is the default for a card with no stored choice. A stored value that is not
    // in the list gives findData -1, which max turns into the first entry; that is display alone,
    // since the handler is connected later.
    const QString current = style_text(card, key, values.isEmpty() ? QString() : values.first().second);
    combo->setCurrentIndex(std::max(0, combo->findData(current)));
    const QString id = card->item_id();
    connect(combo, &QComboBox::currentIndexChanged, this, [this, id, key, combo](int index) {
        _guarded(QStringLiteral("edit_style_choice"), [&] {
            if (BoardCardItem* target = card_by_id(id)) _set_style_value(target, key, combo->itemData(index));
        });
    });
    _add_property_row(label, combo);
}

QLineEdit* BoardWorkspace::_style_color(BoardCardItem* card, const QString& label, const QString& key,
                                        const QString& fallback, bool restore_default, bool allow_transparent) {
    // The field shows transparent as a word, while the record holds "#00000000". The two forms are
    // translated here on the way in and in `apply` on the way out.
    QString shown = style_text(card, key, fallback);
    if (allow_transparent && is_transparent_text(shown)) shown = QStringLiteral("透明");
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* swatch = new QLabel(row);
    swatch->setObjectName(QStringLiteral("boardStyleColorSwatch-") + key);
    swatch->setFixedSize(24, 24);
    auto* edit = new QLineEdit(shown, row);
    edit->setObjectName(QStringLiteral("boardStyleColor-") + key);
    // Room for a whole "#RRGGBB" beside the buttons, so the narrow panel does not cut its "#".
    edit->setMinimumWidth(std::max(76, edit->fontMetrics().horizontalAdvance(QStringLiteral("#FFFFFF")) + 24));
    auto* choose = new QPushButton(QStringLiteral("选择"), row);
    choose->setObjectName(QStringLiteral("boardStyleColorChoose-") + key);
    choose->setMinimumWidth(56);
    layout->addWidget(swatch);
    layout->addWidget(edit, 1);
    layout->addWidget(choose);
    QPushButton* restore = nullptr;
    if (restore_default) {
        restore = new QPushButton(allow_transparent ? QStringLiteral("恢复透明") : QStringLiteral("恢复默认"), row);
        restore->setObjectName(QStringLiteral("boardStyleColorRestore-") + key);
        layout->addWidget(restore);
    }
    row->setMaximumHeight(std::max(edit->sizeHint().height(), choose->sizeHint().height()));
    // Text that is no colour paints the swatch in the fallback colour, and if that is no colour
    // either, the swatch gets the dashed look of no fill.
    const auto paint_swatch = [swatch, fallback](const QString& text) {
        QString color = normalized_hex_color(text);
        if (color.isNull()) color = normalized_hex_color(fallback);
        swatch->setStyleSheet(swatch_style(color.isNull() ? QString() : color));
    };
    if (allow_transparent && shown == QStringLiteral("透明"))
        swatch->setStyleSheet(swatch_style(QString()));
    else
        paint_swatch(shown);

    const QString id = card->item_id();
    // Applies the edit's text; `quiet` leaves a text that is not yet a colour alone.
    const auto apply = [this, id, key, edit, swatch, paint_swatch, allow_transparent](bool quiet) {
        // Three outcomes: a word for transparent, a colour, or neither. Where transparent is
        // allowed, "none" turns the field to "透明", gives the swatch its dashed look and stores
        // "#00000000"; empty text does the same.
        const QString text = edit->text().trimmed();
        if (allow_transparent &&
            (text.isEmpty() || QStringList{"none", "transparent", "透明"}.contains(text.toLower()))) {
            if (edit->text() != QStringLiteral("透明")) {
                // The field is rewritten with its signals blocked, because setText emits
                // textChanged and the handler below would call `apply` again from within itself.
                const QSignalBlocker block(edit);
                edit->setText(QStringLiteral("透明"));
            }
            swatch->setStyleSheet(swatch_style(QString()));
            if (BoardCardItem* target = card_by_id(id)) _set_style_value(target, key, QStringLiteral("#00000000"));
            return;
        }
        const QString color = normalized_hex_color(text);
        // Text that is no colour is left standing for the user to correct, and the card keeps its
        // last valid colour. The hint appears when editing ends, not at each keystroke on the way
        // to a full value.
        if (color.isNull()) {
            if (!quiet) notice_label->setText(QStringLiteral("颜色格式应为 #RRGGBB 或 RRGGBB"));
            return;
        }
        // The normalised form replaces the typed text once editing ends: written into the field
        // while it is typed, it would move the caret and drop the field's undo steps.
        if (edit->text() != color && (!quiet || !edit->hasFocus())) {
            const QSignalBlocker block(edit);
            edit->setText(color);
        }
        paint_swatch(color);
        if (BoardCardItem* target = card_by_id(id)) _set_style_value(target, key, color);
    };
    // The card follows the typing as soon as the text is a colour. Other text, half-typed values
    // among it, is left to the editingFinished handler.
    connect(edit, &QLineEdit::textChanged, this, [this, apply](const QString& text) {
        if (normalized_hex_color(text).isNull()) return;
        _guarded(QStringLiteral("edit_style_color"), [&] { apply(true); });
    });
    connect(edit, &QLineEdit::editingFinished, this, [this, apply] {
        // The page going away takes the focus from the field too: nothing is left to apply to.
        if (_disposing) return;
        _guarded(QStringLiteral("edit_style_color"), [&] { apply(false); });
    });
    connect(choose, &QPushButton::clicked, this, [this, id, key, edit] {
        _guarded(QStringLiteral("choose_style_color"), [&] {
            if (BoardCardItem* target = card_by_id(id)) _choose_style_color(target, key, edit);
        });
    });
    if (restore) {
        connect(restore, &QPushButton::clicked, this, [this, apply, edit, allow_transparent, fallback] {
            _guarded(QStringLiteral("restore_style_color"), [&] {
                // The signals are blocked so that the new text is applied once, by the explicit
                // call below, and not a first time through textChanged.
                const QSignalBlocker block(edit);
                edit->setText(allow_transparent ? QStringLiteral("透明") : fallback.toUpper());
                apply(false);
            });
        });
    }
    _add_property_row(label, row);
    return edit;
}

void BoardWorkspace::_choose_style_color(BoardCardItem* /*card*/, const QString& /*key*/, QLineEdit* edit) {
    // The chosen colour is put in the field and nowhere else; the field's textChanged handler in
    // _style_color then writes it to the card. That is why neither the card nor the key is used
    // here.
    const QString current = normalized_hex_color(edit->text());
    const QColor start = current.isNull() ? QColor(Qt::white) : QColor(current);
    const QColor chosen = board_dialog_hooks().choose_color(this, start, QStringLiteral("选择颜色"));
    // A dialog that was cancelled yields an invalid colour, and the field stays as it was.
    if (!chosen.isValid()) return;
    edit->setText(chosen.name(QColor::HexRgb).toUpper());
}

// ----- table fills -------------------------------------------------------------------------

namespace {

QList<QPair<int, int>> fill_targets(const BoardCardItem* card) {
    // The selected cells are sorted by row, then column, so the first one is the topmost and
    // within its row the leftmost: of (1,0) and (0,2) it is (0,2). With no cell selected the
    // target is (0,0), so the list is never empty and first() may be called on it.
    QList<QPair<int, int>> cells(card->_table_selected_cells.cbegin(), card->_table_selected_cells.cend());
    std::sort(cells.begin(), cells.end());
    if (cells.isEmpty()) cells.append({0, 0});
    return cells;
}

}  // namespace

QLineEdit* BoardWorkspace::_table_fill_control(BoardCardItem* card) {
    const QVariantMap data = card->record().value(QStringLiteral("structured_data")).toMap();
    const QString fallback = style_text(card, QStringLiteral("cell_background"), QStringLiteral("#FFFFFF"));
    // Reads a table dimension. A missing, null or non-numeric value gives the default, and the
    // result is at least 1, so a stored 0 still yields a grid with one cell.
    const auto count = [&data](const char* key, int fallback_count) {
        const QVariant v = data.value(QString::fromLatin1(key));
        bool ok = false;
        const int n = int(v.toDouble(&ok));
        return std::max(1, ok && v.isValid() && !v.isNull() ? n : fallback_count);
    };
    const int rows = count("rows", 4);
    const int columns = count("columns", 3);
    const QVariantList stored = data.value(QStringLiteral("cell_fills")).toList();
    // Rebuilds the fills to exactly rows by columns. With 4 rows and 3 columns, two stored rows of
    // five cells are cut to three each and two more rows are filled with the card's cell
    // background. _set_table_fill skips cells outside the stored grid, so without this step a fill
    // for such a cell would be dropped.
    QVariantList grid;
    for (int r = 0; r < rows; ++r) {
        const QVariant stored_row = stored.value(r);
        const QVariantList cells =
            stored_row.typeId() == QMetaType::QVariantList ? stored_row.toList() : QVariantList();
        QVariantList row;
        for (int c = 0; c < columns; ++c) {
            const QVariant cell = cells.value(c);
            // A stored empty string is kept, since it means no fill. Cells that are missing or not
            // text get the fallback.
            row.append(c < cells.size() && cell.typeId() == QMetaType::QString ? cell : QVariant(fallback));
        }
        grid.append(QVariant(row));
    }
    // The repaired grid is kept in the record; it is no edit of the user's.
    card->update_record([&](QVariantMap& record) {
        // The map is read again from the record being updated and one key is replaced, so the
        // table's other data stays as it is.
        QVariantMap d = record.value(QStringLiteral("structured_data")).toMap();
        d.insert(QStringLiteral("cell_fills"), grid);
        record.insert(QStringLiteral("structured_data"), d);
    });
    // With several cells selected the field shows the first one's fill. A selection can reach past
    // the grid, for instance row 5 of a table with 4 rows, and then the fallback is shown.
    const QPair<int, int> first = fill_targets(card).first();
    const QString shown = first.first < rows && first.second < columns
                              ? grid.at(first.first).toList().at(first.second).toString()
                              : fallback;

    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* edit = new QLineEdit(shown, row);
    edit->setPlaceholderText(QStringLiteral("透明或 #RRGGBB"));
    auto* choose = new QPushButton(QStringLiteral("选择"), row);
    auto* none = new QPushButton(QStringLiteral("无填充"), row);
    layout->addWidget(edit, 1);
    layout->addWidget(choose);
    layout->addWidget(none);
    const QString id = card->item_id();
    const auto apply = [this, id, edit] {
        if (BoardCardItem* target = card_by_id(id)) _set_table_fill(target, edit->text());
    };
    connect(edit, &QLineEdit::editingFinished, this, [this, apply] { _guarded(QStringLiteral("table_fill"), apply); });
    connect(choose, &QPushButton::clicked, this, [this, id, edit] {
        _guarded(QStringLiteral("choose_table_fill"), [&] {
            if (BoardCardItem* target = card_by_id(id)) _choose_table_fill(target, edit);
        });
    });
    connect(none, &QPushButton::clicked, this, [this, apply, edit] {
        _guarded(QStringLiteral("table_no_fill"), [&] {
            // Clearing the field by code does not emit editingFinished, so the empty text, which
            // stands for no fill, has to be applied explicitly.
            edit->clear();
            apply();
        });
    });
    _add_property_row(QStringLiteral("单元格填充颜色"), row);
    return edit;
}

void BoardWorkspace::_set_table_fill(BoardCardItem* card, const QString& value) {
    if (!writable()) return;
    // Empty text is accepted as no fill. Anything else must be a name QColor knows, which covers
    // words as well as hex forms, so "red" is stored as "RED"; other text is ignored and the
    // record keeps its fills.
    const QString text = value.trimmed().toUpper();
    if (!text.isEmpty() && !QColor::isValidColorName(text)) return;
    const QList<QPair<int, int>> targets = fill_targets(card);
    card->update_record([&](QVariantMap& record) {
        QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
        QVariantList grid = data.value(QStringLiteral("cell_fills")).toList();
        // Every selected cell gets the same fill. Cells outside the stored grid are skipped, not
        // added, so the grid keeps its shape.
        for (const auto& [r, c] : targets) {
            if (r >= grid.size()) continue;
            QVariantList row = grid.at(r).toList();
            if (c >= row.size()) continue;
            row[c] = text;
            // toList() returned a copy of the row, so the changed copy must be put back into the
            // grid, as the grid and then the data map are put back below.
            grid[r] = row;
        }
        data.insert(QStringLiteral("cell_fills"), grid);
        record.insert(QStringLiteral("structured_data"), data);
    });
    card->update();
    _changed();
}

void BoardWorkspace::_choose_table_fill(BoardCardItem* card, QLineEdit* edit) {
    const QString current = edit->text().trimmed();
    const QColor start = current.isEmpty() || !QColor::isValidColorName(current) ? QColor(Qt::white) : QColor(current);
    const QColor chosen = board_dialog_hooks().choose_color(this, start, QStringLiteral("选择单元格填充颜色"));
    if (!chosen.isValid()) return;
    edit->setText(chosen.name(QColor::HexRgb).toUpper());
    // Unlike a style colour field, this one has no textChanged handler, so setting its text
    // changes nothing on the card and the fill is written by a direct call.
    _set_table_fill(card, edit->text());
}

// ----- rebuild -----------------------------------------------------------------------------

void BoardWorkspace::_rotation_changed(int degrees) {
    _guarded(QStringLiteral("rotation_changed"), [this, degrees] {
        if (!writable()) return;
        // Sets the same absolute angle on each selected card; it does not turn them by a
        // difference.
        for (BoardCardItem* card : selected()) card->setRotation(degrees);
        _changed();
    });
}

void BoardWorkspace::_opacity_changed(int percent) {
    _guarded(QStringLiteral("opacity_changed"), [this, percent] {
        if (!writable()) return;
        // The spin box counts in percent and the card in 0 to 1. Dividing by 100.0 keeps the
        // fraction: 45 gives 0.45, where an integer division would give 0.
        for (BoardCardItem* card : selected()) card->setOpacity(percent / 100.0);
        _changed();
    });
}

void BoardWorkspace::_rebuild_properties(const QList<BoardCardItem*>& selection) {
    // Refills the form from nothing. Each way out goes through `finish`, which enables or disables
    // the whole body by whether the page is writable; a new branch that returns early has to call
    // it too.
    _clear_property_form();
    _add_property_title();
    const auto finish = [this] { property_body->setEnabled(writable()); };
    if (selection.isEmpty()) return finish();
    if (selection.size() > 1) {
        auto* count =
            new QLabel(QStringLiteral("已选择 ") + QString::number(selection.size()) + QStringLiteral(" 个对象"));
        _add_property_row(QStringLiteral("位置与操作"), count);
        const QList<std::pair<QString, std::function<void()>>> buttons = {
            {QStringLiteral("群组"), [this] { group_selected(); }},
            {QStringLiteral("锁定"), [this] { lock_selected(true); }},
            {QStringLiteral("解锁"), [this] { lock_selected(false); }},
            {QStringLiteral("删除"), [this] { delete_selected(); }},
        };
        for (const auto& [text, run] : buttons) {
            auto* button = new QPushButton(text);
            // `run` is copied into the handler, because the list of buttons is a local that is
            // gone by the time one is clicked.
            connect(button, &QPushButton::clicked, this, [run] { run(); });
            _add_full_row(button);
        }
        return finish();
    }
    BoardCardItem* card = selection.first();
    const QString kind = card->item_type();
    if (kind == QLatin1String("free_text")) property_summary->setText(QStringLiteral("对象类型：自由文字"));
    // A picture selected inside a card takes precedence over the card's own kind. The comparison
    // with the card ignores a picture selection that belongs to another card.
    if (_selected_card_image && _selected_card_image->first == card) {
        _build_selected_image_properties(card, _selected_card_image->second);
        return finish();
    }
    if (kind == QLatin1String("color")) {
        property_summary->setText(QStringLiteral("色卡"));
        _build_color_properties(card);
        return finish();
    }
    {
        // Filling the spin boxes would otherwise count as an edit: a card turned by 12.4 degrees
        // shows as 12, and without the blockers merely selecting it would set it to 12 and mark
        // the board as changed.
        const QSignalBlocker block_rotation(rotation);
        const QSignalBlocker block_opacity(opacity);
        rotation->setValue(int(round_half_even_to_int(card->rotation())));
        opacity->setValue(int(round_half_even_to_int(card->opacity() * 100)));
    }
    _add_property_row(QStringLiteral("旋转角度"), rotation);
    _add_property_row(QStringLiteral("透明度 %"), opacity);
    const QString id = card->item_id();

    if (IMAGE_CARD_TYPES.contains(kind)) {
        const auto size_spin = [&](int minimum, double value, bool is_width) {
            auto* spin = new QSpinBox();
            spin->setRange(minimum, 10000);
            spin->setValue(int(round_half_even_to_int(value)));
            // Connected after the range and value are set, so filling the field leaves nothing
            // pending. Each step of the box only renews the waiting edit; the card is resized
            // once, when editing ends. The handler captures by value because the references held
            // by the enclosing lambda are to locals of this call.
            track_pending(this, spin, &QSpinBox::valueChanged, [this, spin, is_width] {
                if (is_width)
                    _resize_selected_image(spin->value(), std::nullopt);
                else
                    _resize_selected_image(std::nullopt, spin->value());
            });
            return spin;
        };
        _add_property_row(QStringLiteral("宽度"), size_spin(40, card->rect().width(), true));
        _add_property_row(QStringLiteral("高度"), size_spin(30, card->rect().height(), false));
        _add_property_row(QStringLiteral("来源"),
                          new QLabel(kind == QLatin1String("asset_image") ? QStringLiteral("栖木素材库")
                                                                          : QStringLiteral("电脑本地")));
        // A missing, null or empty id is shown as a dash.
        const QVariant asset = card->record().value(QStringLiteral("asset_id"));
        _add_property_row(
            QStringLiteral("素材 ID"),
            new QLabel(asset.isValid() && !asset.isNull() && asset.toString() != "" ? asset.toString()
                                                                                    : QStringLiteral("—")));
        _add_property_row(QStringLiteral("图片名称"),
                          new QLabel(card->record().value(QStringLiteral("title")).toString()));
        auto* replace = new QPushButton(QStringLiteral("替换图片"));
        connect(replace, &QPushButton::clicked, this, [this] { replace_selected_image(); });
        _add_full_row(replace);
        return finish();
    }

    if (QStringList{"url", "note", "text"}.contains(kind)) {
        _item_text_row(card, QStringLiteral("标题"), QStringLiteral("title"), false);
        _item_body_row(card, QStringLiteral("正文"));
        if (kind == QLatin1String("text")) {
            _style_spin(card, QStringLiteral("字号"), QStringLiteral("font_size"), 6, 144, 12);
            // The older "color" entry serves when "text_color" is missing, and the fixed dark grey
            // when both are. The result is passed on as the row's fallback; an edit writes to
            // "text_color" and leaves "color" alone.
            const QString text_color = style_text(card, QStringLiteral("text_color"),
                                                  style_text(card, QStringLiteral("color"), QStringLiteral("#222222")));
            _style_color(card, QStringLiteral("文字颜色"), QStringLiteral("text_color"), text_color);
            _style_color(card, QStringLiteral("背景颜色"), QStringLiteral("background_color"),
                         QStringLiteral("#FFF1A8"), true);
        }
        return finish();
    }

    if (QStringList{"material", "hardware", "competitor", "series_plan", "group_frame"}.contains(kind)) {
        _item_text_row(card, QStringLiteral("标题"), QStringLiteral("title"), false);
        if (OVERALL_FONT_CARD_TYPES.contains(kind))
            _style_spin(card, QStringLiteral("整体字号"), QStringLiteral("font_size"), OVERALL_FONT_SIZE_MIN,
                        OVERALL_FONT_SIZE_MAX, OVERALL_FONT_SIZE_DEFAULT);
        const QStringList names =
            kind == QLatin1String("series_plan") ? SERIES_VISIBLE_FIELDS : STRUCTURED_FIELDS.value(kind);
        // Each name gets a text row, with the name serving as both label and key. In a series
        // plan, a name that has a picture section is followed directly by that section's picture
        // field.
        for (const QString& name : names) {
            _structured_text_row(card, name, name);
            if (kind != QLatin1String("series_plan")) continue;
            const auto* section = series_image_field(name);
            if (!section) continue;
            const QString section_key = section->section;
            QVariantMap data = card->record().value(QStringLiteral("structured_data")).toMap();
            QVariantMap sections = data.value(QStringLiteral("section_images")).toMap();
            const QVariantList primary = sections.value(section_key).toList();
            // Pictures under "series_images" belong to the positioning section, so that field
            // alone is given them, beside its own list.
            QList<QVariantList> legacy;
            if (section_key == QLatin1String("positioning"))
                legacy.append(data.value(QStringLiteral("series_images")).toList());
            auto* field = new board_ui::SeriesImageField(
                this, primary, section->caption, section_key, legacy,
                [this, id] {
                    if (BoardCardItem* target = card_by_id(id)) _series_property_images_changed(target);
                },
                [this](const QStringList& created, const QVariantList& before, const QVariantList& after) {
                    _register_gallery_attachment_changes(created, before, after);
                },
                [this, id, section_key](const QVariantList& list, const QList<QVariantList>& legacy_lists) {
                    BoardCardItem* target = card_by_id(id);
                    if (!target || !writable()) return;
                    // The maps are read anew from the record at the time of writing. The copies
                    // taken while the row was built may be out of date, and writing them back
                    // would undo changes made to other sections since then.
                    target->update_record([&](QVariantMap& record) {
                        QVariantMap d = record.value(QStringLiteral("structured_data")).toMap();
                        QVariantMap s = d.value(QStringLiteral("section_images")).toMap();
                        s.insert(section_key, list);
                        d.insert(QStringLiteral("section_images"), s);
                        if (section_key == QLatin1String("positioning") && !legacy_lists.isEmpty())
                            d.insert(QStringLiteral("series_images"), legacy_lists.first());
                        record.insert(QStringLiteral("structured_data"), d);
                    });
                },
                // Built in its place: moving a field of a hundred thumbnails under the form
                // afterwards would restyle each of them again.
                property_body);
            _add_property_row(section->caption, field);
        }
        if (IMAGE_DATA_KEYS.contains(kind)) {
            const QString caption = IMAGE_DATA_CAPTIONS.value(kind);
            auto* button = new QPushButton(QStringLiteral("编辑") + caption);
            const QString key = IMAGE_DATA_KEYS.value(kind);
            connect(button, &QPushButton::clicked, this, [this, id, key, caption] {
                if (BoardCardItem* target = card_by_id(id))
                    _edit_item_gallery(target, key, caption, MAX_CARD_GALLERY_IMAGES);
            });
            _add_property_row(caption, button);
        }
        return finish();
    }

    if (kind == QLatin1String("column")) {
        QLineEdit* title = _item_text_row(card, QStringLiteral("标题"), QStringLiteral("title"), true);
        // Written as typed; once the field is left the title is what the canvas editor keeps. An
        // emptied title waits as the pending edit, so that a command or a rebuild ends it as well.
        const auto keep = [this, id, title] {
            BoardCardItem* target = card_by_id(id);
            // When the kept title equals the field's text there is nothing to do, so leaving an
            // acceptable title alone causes no further write.
            const QString kept = committed_column_title(title->text());
            if (!target || kept == title->text()) return;
            {
                // Kept as an edit of the field, so that its undo still brings back what was typed.
                const QSignalBlocker quiet(title);
                title->selectAll();
                title->insert(kept);
            }
            // The field's signals were blocked during the replacement, so the handler that stores
            // each change did not run, and the kept title has to be written here.
            _set_item_value(target, QStringLiteral("title"), kept);
        };
        // Deleting "Plan" down to nothing, or to blanks, puts this field in the pending slot;
        // typing "A" afterwards empties the slot again, as the text row has already stored the new
        // title. A pending edit of another control is left alone while the title is not blank.
        connect(title, &QLineEdit::textChanged, this, [this, title, keep](const QString& text) {
            const bool waits = text.trimmed().isEmpty();
            if (!waits && _pending_property_widget != title) return;
            _pending_property_widget = waits ? title : nullptr;
            _pending_property_commit = waits ? keep : std::function<void()>();
            _show_property_edit_status();
        });
        connect(title, &QLineEdit::editingFinished, this, [this, title, keep] {
            // A field hidden by a rebuild is past: its card may hold another title by now.
            if (_disposing || !title->isVisible()) return;
            if (_pending_property_widget == title)
                _commit_pending_property_edit();
            else
                _guarded(QStringLiteral("edit_text"), keep);
        });
        _style_text(card, QStringLiteral("标题颜色"), QStringLiteral("title_color"), QStringLiteral("#292724"));
        _style_text(card, QStringLiteral("背景颜色"), QStringLiteral("background"), QStringLiteral("#F3F0EA"));
        _style_text(card, QStringLiteral("边框颜色"), QStringLiteral("border"), QStringLiteral("#C8C1B6"));
        _style_spin(card, QStringLiteral("卡片间距"), QStringLiteral("gap"), 4, 80, 10);
    } else if (kind == QLatin1String("todo")) {
        const QVariantList rows =
            card->record().value(QStringLiteral("structured_data")).toMap().value("items").toList();
        // The counts are taken once, while the form is built, and the labels do not follow later
        // changes until the next refill. Five items with three completed show as 5, 3 and 2.
        const auto done =
            int(std::count_if(rows.cbegin(), rows.cend(), [](const QVariant& r) { return todo_item_completed(r); }));
        _add_property_row(QStringLiteral("待办总数"), new QLabel(QString::number(rows.size())));
        _add_property_row(QStringLiteral("已完成数量"), new QLabel(QString::number(done)));
        _add_property_row(QStringLiteral("未完成数量"), new QLabel(QString::number(rows.size() - done)));
        auto* edit = new QPushButton(QStringLiteral("编辑待办事项"));
        edit->setObjectName(QStringLiteral("todoPropertyEditButton"));
        connect(edit, &QPushButton::clicked, this, [this, id] {
            if (BoardCardItem* target = card_by_id(id)) _open_existing_todo_dialog(target);
        });
        _add_full_row(edit);
        _style_spin(card, QStringLiteral("字体大小"), QStringLiteral("font_size"), 6, 72, 10);
        _style_color(card, QStringLiteral("文字颜色"), QStringLiteral("text_color"), QStringLiteral("#292724"));
        _style_color(card, QStringLiteral("卡片背景色"), QStringLiteral("background"), QStringLiteral("#FFFDF8"));
    } else if (kind == QLatin1String("arrow")) {
        _style_color(card, QStringLiteral("线条颜色"), QStringLiteral("color"), QStringLiteral("#30343B"));
        _style_spin(card, QStringLiteral("线条粗细"), QStringLiteral("line_width"), 1, 30, 2);
        _style_combo(
            card, QStringLiteral("线型"), QStringLiteral("dash"),
            {{QStringLiteral("实线"), QStringLiteral("solid")}, {QStringLiteral("虚线"), QStringLiteral("dashed")}});
        _style_combo(card, QStringLiteral("箭头方向"), QStringLiteral("arrow_type"),
                     {{QStringLiteral("单向"), QStringLiteral("single")},
                      {QStringLiteral("双向"), QStringLiteral("double")},
                      {QStringLiteral("无箭头"), QStringLiteral("none")}});
    } else if (kind == QLatin1String("table")) {
        // Building this row also brings the stored fills to the table's current size, so it
        // changes the record even if the user touches nothing.
        _table_fill_control(card);
        _style_color(card, QStringLiteral("文字颜色"), QStringLiteral("text_color"), QStringLiteral("#292724"));
        _style_color(card, QStringLiteral("边框颜色"), QStringLiteral("border"), QStringLiteral("#9D978E"));
        _style_spin(card, QStringLiteral("边框粗细"), QStringLiteral("border_width"), 1, 10, 1);
        _style_spin(card, QStringLiteral("字体大小"), QStringLiteral("font_size"), 6, 72, 9);
        _style_combo(card, QStringLiteral("水平对齐"), QStringLiteral("h_align"),
                     {{QStringLiteral("左"), QStringLiteral("left")},
                      {QStringLiteral("中"), QStringLiteral("center")},
                      {QStringLiteral("右"), QStringLiteral("right")}});
        _style_combo(card, QStringLiteral("垂直对齐"), QStringLiteral("v_align"),
                     {{QStringLiteral("上"), QStringLiteral("top")},
                      {QStringLiteral("中"), QStringLiteral("middle")},
                      {QStringLiteral("下"), QStringLiteral("bottom")}});
        auto* edit = new QPushButton(QStringLiteral("编辑表格内容与结构"));
        connect(edit, &QPushButton::clicked, this, [this, id] {
            if (BoardCardItem* target = card_by_id(id)) edit_card(target);
        });
        _add_full_row(edit);
    } else if (kind == QLatin1String("free_text")) {
        auto* body = _item_body_row(card, QStringLiteral("文字内容"));
        body->setObjectName(QStringLiteral("boardFreeTextContent"));
        auto* font = new BoardFontComboBox(style_text(card, QStringLiteral("font_family"), QString()));
        connect(font, &BoardFontComboBox::family_committed, this, [this, id](const QString& family) {
            _guarded(QStringLiteral("free_text_font"), [&] {
                if (BoardCardItem* target = card_by_id(id))
                    _set_style_value(target, QStringLiteral("font_family"), family);
            });
        });
        _add_property_row(QStringLiteral("字体"), font);
        _style_spin(card, QStringLiteral("字号"), QStringLiteral("font_size"), 6, 200, 18);
        const QList<std::pair<QString, QString>> switches = {{QStringLiteral("粗体"), QStringLiteral("bold")},
                                                             {QStringLiteral("斜体"), QStringLiteral("italic")},
                                                             {QStringLiteral("下划线"), QStringLiteral("underline")}};
        // These object names pair with the switches by position, so both lists must keep the same
        // length and order.
        const QStringList names = {QStringLiteral("boardFreeTextBoldCheck"), QStringLiteral("boardFreeTextItalicCheck"),
                                   QStringLiteral("boardFreeTextUnderlineCheck")};
        for (int i = 0; i < switches.size(); ++i) {
            const QString key = switches.at(i).second;
            auto* check = new BoardPropertyCheckBox(switches.at(i).first);
            check->setObjectName(names.at(i));
            // The state is set before the connect, so showing the stored value does not write it
            // back.
            check->setChecked(value_is_truthy(card->record().value(QStringLiteral("style")).toMap().value(key)));
            connect(check, &QCheckBox::toggled, this, [this, id, key](bool on) {
                _guarded(QStringLiteral("free_text_switch"), [&] {
                    if (BoardCardItem* target = card_by_id(id)) _set_style_value(target, key, on);
                });
            });
            _add_property_row(switches.at(i).first, check);
        }
        const QString text_color = style_text(card, QStringLiteral("text_color"),
                                              style_text(card, QStringLiteral("color"), QStringLiteral("#222222")));
        _style_color(card, QStringLiteral("文字颜色"), QStringLiteral("text_color"), text_color);
        // The fallback counts as transparent, so a card without a stored background shows the word
        // for it, and the restore button returns to that word instead of to a colour.
        _style_color(card, QStringLiteral("背景颜色"), QStringLiteral("background_color"), QStringLiteral("#00000000"),
                     true, true);
        _style_combo(card, QStringLiteral("对齐方式"), QStringLiteral("alignment"),
                     {{QStringLiteral("左对齐"), QStringLiteral("left")},
                      {QStringLiteral("居中"), QStringLiteral("center")},
                      {QStringLiteral("右对齐"), QStringLiteral("right")}});
        _style_spin(card, QStringLiteral("行距"), QStringLiteral("line_spacing"), 50, 300, 100);
        _style_spin(card, QStringLiteral("字间距"), QStringLiteral("letter_spacing"), 0, 30, 0);
    } else if (kind == QLatin1String("brush_stroke")) {
        _style_color(card, QStringLiteral("画笔颜色"), QStringLiteral("color"), QStringLiteral("#262626"));
        _style_spin(card, QStringLiteral("画笔粗细"), QStringLiteral("line_width"), 1, 50, 5);
        _style_spin(card, QStringLiteral("线条平滑度"), QStringLiteral("smoothness"), 0, 100, 70);
        auto* eraser = new QCheckBox();
        eraser->setChecked(value_is_truthy(card->record().value(QStringLiteral("style")).toMap().value("eraser")));
        connect(eraser, &QCheckBox::toggled, this, [this, id](bool on) {
            _guarded(QStringLiteral("brush_eraser"), [&] {
                if (BoardCardItem* target = card_by_id(id)) _set_style_value(target, QStringLiteral("eraser"), on);
            });
        });
        _add_property_row(QStringLiteral("橡皮擦模式"), eraser);
    }
    // A card whose kind matches none of the branches ends up here with its rotation and opacity
    // rows alone.
    finish();
}

}  // namespace qimu
