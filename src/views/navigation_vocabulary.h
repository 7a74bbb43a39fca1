#pragma once

#include <QString>
#include <Qt>

// The names the window gives to its places: the item data roles of the sidebar tree, the kinds of
// its rows, its navigation keys and the drag formats its rows exchange.

namespace qimu {

// Item data roles, all in column 0.
inline constexpr int NAV_KEY_ROLE = Qt::UserRole;
inline constexpr int NAV_KIND_ROLE = Qt::UserRole + 1;
inline constexpr int FOLDER_ID_ROLE = Qt::UserRole + 2;
inline constexpr int BOOKMARK_ID_ROLE = Qt::UserRole + 4;
inline constexpr int BOOKMARK_URL_ROLE = Qt::UserRole + 5;
inline constexpr int BOOKMARK_GROUP_ROLE = Qt::UserRole + 6;
inline constexpr int FILE_CATEGORY_ID_ROLE = Qt::UserRole + 8;

// Navigation item kinds.
namespace nav_kind {
inline const QString SECTION = QStringLiteral("section");
inline const QString NAV = QStringLiteral("nav");
inline const QString BOOKMARK_ROOT = QStringLiteral("bookmark_root");
inline const QString STORE_RADAR = QStringLiteral("store_radar");
inline const QString BOOKMARK_GROUP = QStringLiteral("bookmark_group");
inline const QString BOOKMARK = QStringLiteral("bookmark");
inline const QString FILE_LIBRARY_ROOT = QStringLiteral("file_library_root");
inline const QString FILE_LIBRARY_VIEW = QStringLiteral("file_library_view");
inline const QString FILE_LIBRARY_CATEGORY = QStringLiteral("file_library_category");
inline const QString BOARD_ROOT = QStringLiteral("board_root");
inline const QString AI_ANALYSIS = QStringLiteral("ai_analysis");
inline const QString AI_IMAGE = QStringLiteral("ai_image");
inline const QString AI_PPT = QStringLiteral("ai_ppt");
inline const QString BOARD_VIEW = QStringLiteral("board_view");
inline const QString WORKFLOW_ROOT = QStringLiteral("workflow_root");
inline const QString PATTERN_SHEET = QStringLiteral("pattern_sheet");
inline const QString WORKFLOW = QStringLiteral("workflow");
inline const QString FOLDER = QStringLiteral("folder");
inline const QString GAME = QStringLiteral("game");
}  // namespace nav_kind

// Navigation keys of fixed rows; rows the stores supply take a prefix plus their id.
namespace nav_key {
inline const QString LIBRARY = QStringLiteral("library");
inline const QString ALL = QStringLiteral("all");
inline const QString UNCATEGORIZED = QStringLiteral("uncategorized");
inline const QString UNTAGGED = QStringLiteral("untagged");
inline const QString RECENT = QStringLiteral("recent");
inline const QString RANDOM = QStringLiteral("random");
inline const QString TAGS = QStringLiteral("tags");
inline const QString FAVORITE = QStringLiteral("favorite");
inline const QString TRASH = QStringLiteral("trash");
inline const QString SMART = QStringLiteral("smart");
inline const QString SMART_RATING = QStringLiteral("smart:rating");
inline const QString SMART_INCOMPLETE = QStringLiteral("smart:incomplete");
inline const QString BOOKMARKS = QStringLiteral("bookmarks");
inline const QString STORE_RADAR = QStringLiteral("store:new-arrivals");
inline const QString BOOKMARK_GROUP_PREFIX = QStringLiteral("bookmark-group:");
inline const QString BOOKMARK_PREFIX = QStringLiteral("bookmark:");
inline const QString FILES_ALL = QStringLiteral("files:all");
inline const QString FILES_UNCATEGORIZED = QStringLiteral("files:uncategorized");
inline const QString FILES_RECENT = QStringLiteral("files:recent");
inline const QString FILES_FAVORITES = QStringLiteral("files:favorites");
inline const QString FILES_TRASH = QStringLiteral("files:trash");
inline const QString FILE_CATEGORY_PREFIX = QStringLiteral("files:category:");
inline const QString INSPIRATION_BOARDS = QStringLiteral("inspiration-boards");
inline const QString AI_ANALYSIS = QStringLiteral("ai:analysis");
inline const QString AI_IMAGE = QStringLiteral("ai:image");
inline const QString BOARDS_ALL = QStringLiteral("boards:all");
inline const QString BOARDS_TRASH = QStringLiteral("boards:trash");
// Current while one board is open in the editor; no row carries it.
inline const QString BOARD_PREFIX = QStringLiteral("board:");
inline const QString DESIGN_WORKFLOW = QStringLiteral("design-workflow");
inline const QString WORKFLOW_PROJECTS = QStringLiteral("workflow:projects");
inline const QString WORKFLOW_HOME = QStringLiteral("workflow:home");
inline const QString WORKFLOW_TASKS = QStringLiteral("workflow:tasks");
inline const QString WORKFLOW_TODAY = QStringLiteral("workflow:today");
inline const QString WORKFLOW_WEEK = QStringLiteral("workflow:week");
inline const QString WORKFLOW_OVERDUE = QStringLiteral("workflow:overdue");
inline const QString WORKFLOW_COMPLETED = QStringLiteral("workflow:completed");
inline const QString WORKFLOW_TEMPLATES = QStringLiteral("workflow:templates");
inline const QString WORKFLOW_TRASH = QStringLiteral("workflow:trash");
inline const QString FOLDERS = QStringLiteral("folders");
inline const QString FOLDER_PREFIX = QStringLiteral("folder:");
inline const QString GAME_TETRIS = QStringLiteral("game:tetris");
}  // namespace nav_key

inline const QString AI_PPT_PAGE_KEY = QStringLiteral("ai:ppt");
inline const QString PATTERN_SHEET_PAGE_KEY = QStringLiteral("workflow:pattern-sheet");

// Drag formats of the tree's own rows.
inline const QString FOLDER_MIME_TYPE = QStringLiteral("application/x-qimu-folder");
inline const QString FILE_CATEGORY_MIME_TYPE = QStringLiteral("application/x-qimu-file-category");
inline const QString BOOKMARK_GROUP_MIME_TYPE = QStringLiteral("application/x-qimu-bookmark-group");
inline const QString BOOKMARK_MIME_TYPE = QStringLiteral("application/x-qimu-bookmark");
// Managed files dragged from the file library's list: their ids, one per line.
inline const QString FILE_LIBRARY_MIME_TYPE = QStringLiteral("application/x-qimu-managed-files");

// Index of a move request that means "at the end of the top level".
inline constexpr int NAVIGATION_APPEND_INDEX = 1000000;

// Fitting of the tree's two columns to the sidebar.
inline constexpr int NAVIGATION_COUNT_COLUMN_WIDTH = 26;
inline constexpr int NAVIGATION_COUNT_RIGHT_GAP = 14;
inline constexpr int NAVIGATION_NAME_COLUMN_MINIMUM_WIDTH = 90;

}  // namespace qimu
