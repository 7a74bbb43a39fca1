#pragma once

#include <optional>

#include <QList>
#include <QString>

namespace qimu {

inline constexpr int WORKSPACE_SIDEBAR_DEFAULT_WIDTH = 245;
inline constexpr int WORKSPACE_SIDEBAR_MINIMUM_WIDTH = 235;
// A sidebar dragged wider than this in the last run opens at the default width again.
inline constexpr int WORKSPACE_SIDEBAR_MAXIMUM_STARTUP_WIDTH = 255;
inline constexpr int WORKSPACE_SIDEBAR_MAXIMUM_WIDTH = 420;
inline constexpr int ASSET_DETAILS_DEFAULT_WIDTH = 330;
// The least width the window leaves the collection area when it sizes the panes itself.
inline constexpr int WORKSPACE_CENTRE_MINIMUM_WIDTH = 480;
// The collection area's share in the first sizes of the splitter.
inline constexpr int WORKSPACE_FIRST_CENTRE_WIDTH = 896;

// A stored pane width: a whole decimal number (blanks around it allowed) within the bounds, else
// the fallback.
int valid_saved_splitter_width(const QString& text, int minimum, int fallback,
                               std::optional<int> maximum = std::nullopt);

// Three pane sizes that give the sidebar `target` and the details panel `details`, keeping the
// collection area at its floor; empty when `sizes` is not three panes or the sidebar is already
// within 1 px of the target.
QList<int> restored_sidebar_sizes(const QList<int>& sizes, int target, int details);

// Three pane sizes that give a squeezed details panel a usable width again; empty when `sizes`
// is not three panes or the panel is already wide enough.
QList<int> usable_details_sizes(const QList<int>& sizes, int last_details_width);

}  // namespace qimu
