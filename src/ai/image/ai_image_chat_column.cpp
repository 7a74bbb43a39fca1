/*
 * Stacks child widgets in one vertical column, keeping for each place an entry with its last
 * height, position and state. Changes that can move widgets post a LayoutRequest; event() answers
 * it with lay_out(), which measures the dirty entries and sets the geometries. An event filter on
 * the widgets turns their own layout, show and hide events into a dirty mark and the same request.
 * show_band() judges by the geometries of the last layout, so a layout has to come before it.
 */
#include "ai/image/ai_image_chat_column.h"

#include <algorithm>

#include <QChildEvent>
#include <QCoreApplication>
#include <QEvent>

namespace qimu {

AIImageChatColumn::AIImageChatColumn(QWidget* parent) : QWidget(parent) {}

void AIImageChatColumn::set_margins(const QMargins& margins) {
    margins_ = margins;
    request_layout();
}

void AIImageChatColumn::set_spacing(int spacing) {
    spacing_ = spacing;
    request_layout();
}

// Null widgets and ones already in the column are skipped. An index past either end is clamped: 9
// in a column of 3 appends.
void AIImageChatColumn::insert_widgets(qsizetype index, const QList<QWidget*>& widgets) {
    index = std::clamp<qsizetype>(index, 0, entries_.size());
    QList<Entry> added;
    added.reserve(widgets.size());
    for (QWidget* widget : widgets) {
        if (!widget || entry_of(widget)) continue;
        Entry entry;
        entry.widget = widget;
        added.append(entry);
    }
    // The entries go in before take_in() runs, because show() can send events to eventFilter() at
    // once and entry_of() has to find the widget by then.
    entries_.insert(index, added.size(), Entry{});
    std::copy(added.cbegin(), added.cend(), entries_.begin() + index);
    for (const Entry& entry : std::as_const(added)) take_in(entry.widget);
    request_layout();
}

void AIImageChatColumn::take_in(QWidget* widget) {
    if (widget->parentWidget() != this) widget->setParent(this);
    widget->installEventFilter(this);
    // Shown now, as a layout would at the next turn of the event loop: showing applies the style
    // sheets, and only then does a widget know its height.
    const bool hidden_by_owner =
        widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->testAttribute(Qt::WA_WState_Hidden);
    // A widget not shown yet also carries WA_WState_Hidden; the explicit flag is what tells a
    // hide() call from that.
    if (!hidden_by_owner) widget->show();
}

QRect AIImageChatColumn::place_of(qsizetype index) const {
    if (index < 0 || index >= entries_.size()) return {};
    const Entry& entry = entries_[index];
    return {margins_.left(), entry.y, std::max(0, measured_width_), entry.height};
}

QList<QWidget*> AIImageChatColumn::take_all() {
    QList<QWidget*> widgets;
    for (const Entry& entry : std::as_const(entries_)) {
        if (!entry.widget) continue;
        entry.widget->removeEventFilter(this);
        widgets.append(entry.widget);
    }
    entries_.clear();
    request_layout();
    return widgets;
}

// Posts no layout: the entry stays with its height, so nothing below it moves. The aside flag goes
// because it described the widget that left.
QWidget* AIImageChatColumn::release(qsizetype index) {
    if (index < 0 || index >= entries_.size() || !entries_[index].widget) return nullptr;
    Entry& entry = entries_[index];
    QWidget* widget = entry.widget;
    widget->removeEventFilter(this);
    entry.widget = nullptr;
    entry.aside = false;
    return widget;
}

// An occupied place is refused. The room kept stands until the layout requested here measures the
// widget, which may then shift what lies below.
void AIImageChatColumn::restore(qsizetype index, QWidget* widget) {
    if (!widget || index < 0 || index >= entries_.size() || entries_[index].widget) return;
    Entry& entry = entries_[index];
    entry.widget = widget;
    entry.dirty = true;
    take_in(widget);
    request_layout();
}

void AIImageChatColumn::add_widget(QWidget* widget) { insert_widgets(entries_.size(), {widget}); }

void AIImageChatColumn::remove_widget(QWidget* widget) {
    const qsizetype index = index_of(widget);
    if (index < 0) return;
    widget->removeEventFilter(this);
    entries_.removeAt(index);
    request_layout();
}

qsizetype AIImageChatColumn::index_of(const QWidget* widget) const {
    if (!widget) return -1;
    // The newest end is where the history changes most.
    for (qsizetype i = entries_.size() - 1; i >= 0; --i) {
        if (entries_[i].widget == widget) return i;
    }
    return -1;
}

AIImageChatColumn::Entry* AIImageChatColumn::entry_of(const QObject* widget) {
    if (!widget) return nullptr;
    for (qsizetype i = entries_.size() - 1; i >= 0; --i) {
        if (entries_[i].widget == widget) return &entries_[i];
    }
    return nullptr;
}

bool AIImageChatColumn::set_aside(const QWidget* widget) const {
    const qsizetype index = index_of(widget);
    return index >= 0 && entries_[index].aside;
}

// Posted rather than run, so that several changes in one turn share a layout: Qt drops a
// LayoutRequest when one is already pending for the same receiver.
void AIImageChatColumn::request_layout() { QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest)); }

// Asks for the height at the width the widget will get, where its minimum beats both its maximum
// and the column: with a minimum of 200 and a maximum of 500, a column of 600 gives 500 and a
// column of 150 gives 200. The size hint stands in when there is no height for width.
void AIImageChatColumn::measure(Entry& entry, int width) {
    QWidget* widget = entry.widget;
    entry.minimum_width = std::max(widget->minimumWidth(), widget->minimumSizeHint().width());
    const int given = std::max(entry.minimum_width, std::min(width, widget->maximumWidth()));
    int height = widget->hasHeightForWidth() ? widget->heightForWidth(given) : -1;
    if (height < 0) height = widget->sizeHint().height();
    height = std::max(widget->minimumHeight(), std::min(height, widget->maximumHeight()));
    entry.height = std::max(0, height);
    entry.dirty = false;
    ++measurements_;
}

// The gap goes before an item, not after it: top margin 10, spacing 8 and heights 40 and 60 give y
// 10 and 58 and end at 118, before the bottom margin.
void AIImageChatColumn::lay_out() {
    const int width = std::max(0, this->width() - margins_.left() - margins_.right());
    if (width != measured_width_) {
        // Empty spaces are marked too but not measured; they keep their old height across a width
        // change.
        for (Entry& entry : entries_) entry.dirty = true;
        measured_width_ = width;
    }
    int y = margins_.top();
    int minimum_width = 0;
    bool first = true;
    for (Entry& entry : entries_) {
        QWidget* widget = entry.widget;
        if (!widget) {
            // Empty space keeps the room its widget had.
            if (!first) y += spacing_;
            first = false;
            entry.y = y;
            y += entry.height;
            continue;
        }
        // Widgets set aside are hidden as well, so the flag is what keeps their room.
        if (widget->isHidden() && !entry.aside) continue;
        // A widget without a layout of its own says nothing when its text changes; it is cheap to
        // ask again.
        if (entry.dirty || !widget->layout()) measure(entry, width);
        if (!first) y += spacing_;
        first = false;
        entry.y = y;
        const QRect place(margins_.left(), y, std::max(entry.minimum_width, std::min(width, widget->maximumWidth())),
                          entry.height);
        if (widget->geometry() != place) widget->setGeometry(place);
        y += entry.height;
        minimum_width = std::max(minimum_width, entry.minimum_width);
    }
    const int height = y + margins_.bottom();
    if (height != content_height_ || minimum_width != minimum_width_) {
        content_height_ = height;
        minimum_width_ = minimum_width;
        updateGeometry();
    }
}

void AIImageChatColumn::show_band(int top, int bottom) {
    for (Entry& entry : entries_) {
        QWidget* widget = entry.widget;
        if (!widget || (widget->isHidden() && !entry.aside)) continue;
        const QRect place = widget->geometry();
        const bool near = place.bottom() >= top && place.top() <= bottom;
        if (near == !entry.aside) continue;
        // setVisible() sends ShowToParent or HideToParent inside the call; the flag stops the
        // filter from taking that for the owner's doing.
        setting_aside_ = true;
        entry.aside = !near;
        widget->setVisible(near);
        setting_aside_ = false;
        if (near) entry.dirty = true;
    }
    request_layout();
}

QSize AIImageChatColumn::sizeHint() const {
    return {minimum_width_ + margins_.left() + margins_.right(), content_height_};
}

QSize AIImageChatColumn::minimumSizeHint() const { return sizeHint(); }

bool AIImageChatColumn::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::LayoutRequest:
            lay_out();
            return true;
        case QEvent::Resize:
            lay_out();
            break;
        // Also reached when a widget is given another parent.
        case QEvent::ChildRemoved: {
            // A widget deleted while in the column leaves it; it may be half destroyed, so only its
            // address is used.
            const QObject* child = static_cast<QChildEvent*>(event)->child();
            for (qsizetype i = entries_.size() - 1; i >= 0; --i) {
                if (entries_[i].widget != child) continue;
                entries_.removeAt(i);
                request_layout();
                break;
            }
            break;
        }
        default:
            break;
    }
    return QWidget::event(event);
}

bool AIImageChatColumn::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::LayoutRequest:
        case QEvent::ShowToParent:
        case QEvent::HideToParent:
            if (setting_aside_) break;
            if (Entry* entry = entry_of(watched)) {
                entry->dirty = true;
                request_layout();
            }
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace qimu
