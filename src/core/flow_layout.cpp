/*
 * Lays controls out from left to right and starts a new line when the next one does not fit. One
 * routine, arrange, serves both of Qt's questions: heightForWidth runs it as a rehearsal that
 * moves nothing, setGeometry runs it for real, so both follow the same line breaks. Items stay in
 * the order they were added, and trailing_from_ is the index that splits them into a left and a
 * right group, negative when there is no right group.
 */
#include "core/flow_layout.h"

#include <algorithm>

#include <QWidget>

namespace qimu {

FlowLayout::FlowLayout(QWidget* parent, int horizontal_spacing, int vertical_spacing)
    : QLayout(parent), horizontal_spacing_(horizontal_spacing), vertical_spacing_(vertical_spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items; takeAt returns null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
    invalidate();
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    // Keeps the split at the same item: with the split at 2, taking index 0 moves that item to 1.
    if (trailing_from_ > index) --trailing_from_;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    // The narrowest width is one item to a line; its height follows from heightForWidth.
    QSize size;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
    // Everything on one line.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        width += hint.width();
        height = std::max(height, hint.height());
        ++shown;
    }
    const QMargins margins = contentsMargins();
    // Gaps lie only between shown items: widths 50, 60 and 70 with spacing 6 make 180 + 12 = 192.
    // The max avoids a negative gap when nothing is shown.
    width += std::max(0, shown - 1) * horizontal_spacing_ + margins.left() + margins.right();
    return {width, height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int available = std::max(1, area.width());
    struct Placed {
        QLayoutItem* item;
        int width;
        int height;
    };
    QList<Placed> line;
    int y = area.y();
    int line_width = 0;

    const auto place_line = [&] {
        if (line.isEmpty()) return;
        // Items that expand sideways (a search field) share the width the line leaves over.
        QList<Placed*> growing;
        for (Placed& placed : line) {
            if (placed.item->expandingDirections() & Qt::Horizontal) growing << &placed;
        }
        // Each item gets an equal part of what is left at its turn, so width that a maximum
        // refuses passes to later ones. With 100 spare and two items 50 wide, a first one capped
        // at 70 takes 20 and the second takes 80. The rehearsal needs this as well, since a new
        // width can change an item's height.
        for (qsizetype i = 0, spare = available - line_width; i < growing.size() && spare > 0; ++i) {
            Placed* placed = growing[i];
            const int share = static_cast<int>(spare / (growing.size() - i));
            const int width = std::min(placed->width + share, placed->item->maximumSize().width());
            spare -= width - placed->width;
            placed->width = width;
            if (placed->item->hasHeightForWidth()) placed->height = placed->item->heightForWidth(width);
        }
        int height = 0;
        for (const Placed& placed : line) height = std::max(height, placed.height);
        if (apply) {
            // Leading items from the left, trailing ones packed against the right edge, each
            // centred on the line's height.
            int left = area.x();
            int right = area.x() + available;
            // A line keeps the order of items_, so its trailing items stand at its end and the
            // first leading one met stops the walk.
            for (qsizetype i = line.size() - 1; i >= 0; --i) {
                const Placed& placed = line[i];
                if (trailing_from_ < 0 || items_.indexOf(placed.item) < trailing_from_) break;
                right -= placed.width;
                placed.item->setGeometry(QRect(right, y + (height - placed.height) / 2, placed.width, placed.height));
                right -= horizontal_spacing_;
            }
            for (const Placed& placed : line) {
                if (trailing_from_ >= 0 && items_.indexOf(placed.item) >= trailing_from_) break;
                placed.item->setGeometry(QRect(left, y + (height - placed.height) / 2, placed.width, placed.height));
                left += placed.width + horizontal_spacing_;
            }
        }
        y += height + vertical_spacing_;
        line.clear();
        line_width = 0;
    };

    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // With 200 available, 120 used and spacing 6, the room is 74. The first item stays on its
        // line however wide it is, as a new line would offer no more.
        const int room = line.isEmpty() ? available : available - line_width - horizontal_spacing_;
        if (!line.isEmpty() && hint.width() > room) place_line();
        // The lower bound is capped at available because std::clamp requires low <= high; an item
        // that prefers more than a whole line is narrowed to it before its height is asked.
        const int width = std::clamp(hint.width(), std::min(item->minimumSize().width(), available), available);
        const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : hint.height();
        line.append({item, width, height});
        line_width += (line.size() > 1 ? horizontal_spacing_ : 0) + width;
    }
    place_line();
    // place_line adds a gap below the last line too, which is taken off here: two lines of 24 with
    // spacing 6 move y by 60 but use 54.
    const int used = y - area.y() - (y > area.y() ? vertical_spacing_ : 0);
    const QMargins margins = contentsMargins();
    return used + margins.top() + margins.bottom();
}

}  // namespace qimu
