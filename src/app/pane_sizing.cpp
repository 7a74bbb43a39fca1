/*
 * Works out sizes for a splitter of three panes, in the order sidebar, centre, details, from plain
 * numbers and without touching a widget. One function vets a stored width; the other two turn the
 * current sizes into a complete new list, where an empty list means there is nothing to change.
 */
#include "app/pane_sizing.h"

#include <algorithm>
#include <cstdlib>

#include <QRegularExpression>

#include "views/details_panel.h"

namespace qimu {

int valid_saved_splitter_width(const QString& text, int minimum, int fallback, std::optional<int> maximum) {
    const QString trimmed = text.trimmed();
    // Only plain digits count: "245.0", "0x100" and "1e3" are not widths.
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    if (!whole.match(trimmed).hasMatch()) {
        return fallback;
    }
    bool ok = false;
    const qlonglong width = trimmed.toLongLong(&ok);
    if (!ok || width < minimum || (maximum && width > *maximum)) {
        return fallback;
    }
    return static_cast<int>(width);
}

QList<int> restored_sidebar_sizes(const QList<int>& sizes, int target, int details) {
    if (sizes.size() != 3 || std::abs(sizes[0] - target) <= 1) {
        return {};
    }
    const int sum = sizes[0] + sizes[1] + sizes[2];
    const int total = std::max(sum, target + details + WORKSPACE_CENTRE_MINIMUM_WIDTH);
    // The centre takes what is left: {300, 600, 300} with target 245 and details 330 gives 625.
    // From {200, 300, 100} the total rises to 1055 and the centre gets its floor of 480.
    const int centre = std::max(WORKSPACE_CENTRE_MINIMUM_WIDTH, total - target - details);
    return {target, centre, details};
}

QList<int> usable_details_sizes(const QList<int>& sizes, int last_details_width) {
    if (sizes.size() != 3 || sizes[2] >= ASSET_DETAILS_MINIMUM_WIDTH) {
        return {};
    }
    const int target = std::max(ASSET_DETAILS_MINIMUM_WIDTH,
                                last_details_width == 0 ? ASSET_DETAILS_DEFAULT_WIDTH : last_details_width);
    // A sidebar outside its bounds, such as a collapsed one of 0, goes back to the default instead
    // of being carried over.
    const int sidebar = sizes[0] >= WORKSPACE_SIDEBAR_MINIMUM_WIDTH && sizes[0] <= WORKSPACE_SIDEBAR_MAXIMUM_WIDTH
                            ? sizes[0]
                            : WORKSPACE_SIDEBAR_DEFAULT_WIDTH;
    const int sum = sizes[0] + sizes[1] + sizes[2];
    const int total = std::max(sum, sidebar + target + WORKSPACE_CENTRE_MINIMUM_WIDTH);
    const int centre = std::max(WORKSPACE_CENTRE_MINIMUM_WIDTH, total - sidebar - target);
    return {sidebar, centre, target};
}

}  // namespace qimu
