/*
 * Builds the main window's menu, toolbars, sidebar, page stack, quick note bar and details panel,
 * and keeps their visibility and widths in step afterwards. _build_ui runs the builders in a fixed
 * order, because later ones read widgets that earlier ones created. The current pages of
 * content_stack and view_stack decide whether the details panel shows; the panel in turn decides
 * whether the search field shows and how wide it is, and the toolbars left showing decide the
 * sidebar's top margin. Note text and pane widths go to ui_preferences_ through timers, so a burst
 * of changes need not be stored one by one.
 */
#include <algorithm>

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "boards/board_workspace.h"
#include "views/capture_preview.h"
#include "views/immersive_gallery.h"
#include "app/main_window_chrome.h"
#include "app/main_window_ai_analysis.h"
#include "app/pane_sizing.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/wheel_guard.h"
#include "library/config.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/preview_loader.h"
#include "views/details_panel.h"
#include "views/navigation_tree.h"

namespace qimu {

namespace {

Logger layout_logger() { return get_logger(QStringLiteral("qimu.main_window")); }

// Room the combo box's frame and arrow take beside its text.
constexpr int FILTER_COMBO_HORIZONTAL_CHROME_WIDTH = 40;
// Milliseconds the status bar keeps the message about a failed note save, so 8 seconds.
constexpr int QUICK_NOTE_SAVE_FAILURE_MS = 8000;
// The sidebar's top margin while all the library's tool bars show. _build_sidebar starts from it
// and keep_navigation_in_place adds to it, so both must use this one value or the tree would jump
// at the first update.
constexpr int SIDEBAR_TOP_MARGIN = 18;

// The filter keys of the toolbar, in order, with the label each combo box shows when unfiltered.
const QList<QPair<QString, QString>>& filter_defaults() {
    // Built on the first call and kept, so the returned reference stays valid for the life of the
    // program. The keys also become the keys of filter_combos, and the list order is the order of
    // the combo boxes in the row.
    static const QList<QPair<QString, QString>> defaults = {
        {QStringLiteral("color"), QStringLiteral("全部颜色")},
        {QStringLiteral("tag"), QStringLiteral("全部标签")},
        {QStringLiteral("folder"), QStringLiteral("全部文件夹")},
        {QStringLiteral("bag_type"), QStringLiteral("全部包型")},
        {QStringLiteral("material"), QStringLiteral("全部材质")},
        {QStringLiteral("rating"), QStringLiteral("全部评级")},
        {QStringLiteral("format"), QStringLiteral("全部格式")},
    };
    return defaults;
}

// The slot of a module page that joins the window with its own module.
QWidget* module_page_slot(const QString& object_name, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(object_name);
    return page;
}

// A style sheet rule that depends on a dynamic property is not evaluated again when the property
// changes. Dropping the style and applying it anew makes the widget pick up its present "active"
// value, and update() asks for the repaint.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// Pages without some of the library's tool bars give their rows to the page. The sidebar keeps the
// height they leave as room above its title, so the tree stays where it was and a click lands on
// the row the pointer was over before the page changed. `search` shares the upper row with `main`,
// `filters` has the row below; `field` is the search field, whose row is measured with it in.
void keep_navigation_in_place(QWidget* sidebar, QToolBar* main, QToolBar* search, QWidget* field, QToolBar* filters) {
    // With a bar or the sidebar still unbuilt there is nothing to measure, so the margin stays as
    // it is. This is what lets _update_search_toolbar call in before _build_sidebar has run.
    if (!sidebar || !sidebar->layout() || !main || !search || !field || !filters) return;
    const QMargins around = search->layout() ? search->layout()->contentsMargins() : QMargins();
    const int search_row = field->sizeHint().height() + around.top() + around.bottom();
    // The full height with all bars showing. With main 40, search row 38 and filters 42 it is
    // max(40, 38) + 42 = 82. If all three are hidden, shown is 0 and the top margin becomes 18 +
    // 82 = 100; if all show, it is 18 again.
    const int library = std::max(main->sizeHint().height(), search_row) + filters->sizeHint().height();
    int shown = 0;
    // isHidden reports the bar's own state, whereas isVisible would also be false while the window
    // itself is not on screen, and the sidebar would then be given room for bars that are about to
    // appear.
    if (!main->isHidden()) shown = main->sizeHint().height();
    if (!search->isHidden()) shown = std::max(shown, search_row);
    if (!filters->isHidden()) shown += filters->sizeHint().height();
    const int height = std::max(0, library - shown);
    QMargins margins = sidebar->layout()->contentsMargins();
    // Setting margins starts a new layout pass, and this function runs at each change of the
    // details panel's width, so an unchanged margin is left alone.
    if (margins.top() == SIDEBAR_TOP_MARGIN + height) return;
    margins.setTop(SIDEBAR_TOP_MARGIN + height);
    sidebar->layout()->setContentsMargins(margins);
}

}  // namespace

// The order matters: _build_toolbar places the search field made by _build_library_search, the
// collection area reads size_slider from the toolbar, and the details panel must exist before it
// joins the splitter. quick_note_timer_ and splitter_preferences_timer_ must already exist when
// this is called.
void QimuWindow::_build_ui() {
    // Set before any widget is built, because _build_toolbar measures the filter labels in the
    // style sheet's font.
    setStyleSheet(_stylesheet(theme_mode));
    connect(quick_note_timer_, &QTimer::timeout, this, [this] { _save_quick_note(); });
    // Storing the widths can throw and the flush has no handler of its own, so it runs inside
    // _guarded. _save_quick_note above catches its own failures and needs no such wrapping.
    connect(splitter_preferences_timer_, &QTimer::timeout, this, [this] {
        _guarded(QStringLiteral("flush_workspace_splitter_preferences"),
                 [this] { _flush_workspace_splitter_preferences(); });
    });

    _build_menu();
    _build_library_search();
    _build_toolbar();

    auto* central = new QWidget(this);
    workspace_splitter = new QSplitter(Qt::Horizontal, central);
    workspace_splitter->setObjectName(QStringLiteral("workspaceSplitter"));
    // Stops a drag from squeezing a pane to nothing; a pane gives way only down to its minimum
    // width.
    workspace_splitter->setChildrenCollapsible(false);
    // The panes are addressed by position elsewhere: sizes()[0] is the sidebar, [1] the collection
    // area and [2] the details panel. Adding a pane or changing the order means changing each
    // method that reads sizes().
    workspace_splitter->addWidget(_build_sidebar());
    workspace_splitter->addWidget(_build_collection_area());
    _build_details_panel();
    workspace_splitter->addWidget(details);
    // Only the middle pane has a stretch factor, so extra width from a larger window goes to the
    // collection area while the side panes tend to keep theirs.
    workspace_splitter->setStretchFactor(0, 0);
    workspace_splitter->setStretchFactor(1, 1);
    workspace_splitter->setStretchFactor(2, 0);
    _restore_workspace_widths();
    connect(workspace_splitter, &QSplitter::splitterMoved, this,
            [this](int position, int index) { _workspace_splitter_moved(position, index); });
    // The first real layout happens once the window has its size.
    QTimer::singleShot(0, this, [this] {
        // The sidebar comes first because its correction may shift the other panes, and the search
        // field then copies the details panel's width.
        _guarded(QStringLiteral("apply_restored_sidebar_width"), [this] {
            _apply_restored_sidebar_width();
            _sync_toolbar_search_to_details();
        });
    });

    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    read_only_banner = create_read_only_banner(central);
    layout->addWidget(read_only_banner);
    layout->addWidget(workspace_splitter, 1);
    setCentralWidget(central);

    // No popup is open on the first screen: with the hidden pages, their colours wait for the first
    // paint (the first turn of the event loop after it, before any click can open one).
    if (!_defer_hidden_pages) _refresh_popup_theme();
    // The two calls after this one read the current index of view_stack, so they run once the
    // stored preferences have been applied.
    _restore_view_preferences();
    _update_view_buttons();
    _sync_asset_details_panel();

    statusBar()->setSizeGripEnabled(false);
    statusBar()->showMessage(QStringLiteral("本地资料库已加载"));
    // A notice whose time ran out makes way for the background text it held back.
    connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
        // The status bar reports empty text when a message is cleared or expires. A message that
        // merely replaces another arrives as non-empty text and is left on show.
        if (text.isEmpty()) _show_waiting_background_status();
    });
}

// ----- toolbar ---------------------------------------------------------------------------------

QToolButton* QimuWindow::_icon_button(const QString& tooltip, int standard_pixmap, bool enabled) {
    // standard_pixmap is a QStyle::StandardPixmap handed over as an int, so the compiler does not
    // check the value before the cast. The window owns the button from the start; the caller still
    // has to put it in a toolbar and connect its click.
    auto* button = new QToolButton(this);
    button->setIcon(style()->standardIcon(static_cast<QStyle::StandardPixmap>(standard_pixmap)));
    button->setToolTip(tooltip);
    button->setObjectName(QStringLiteral("iconButton"));
    button->setEnabled(enabled);
    return button;
}

// Takes a finished icon button and turns it into one with text beside the icon. The text also
// serves as the tooltip, and the new object name replaces "iconButton", so style rules for plain
// icon buttons no longer match it.
QToolButton* QimuWindow::_command_button(const QString& text, int standard_pixmap, bool enabled) {
    auto* button = _icon_button(text, standard_pixmap, enabled);
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setObjectName(QStringLiteral("commandButton"));
    return button;
}

QIcon QimuWindow::_visual_search_icon() { return visual_search_icon(); }

void QimuWindow::_build_library_search() {
    search = new QLineEdit(this);
    search->setObjectName(QStringLiteral("searchField"));
    search->setPlaceholderText(QStringLiteral("搜索款号、名称、材质、颜色、标签"));
    search->setClearButtonEnabled(true);
    // Fixed in both directions, because _sync_toolbar_search_to_details sets the width and the
    // toolbar must not stretch or shrink the field on its own.
    search->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Fills three toolbars: commands and search share the upper row, the filters have the lower one.
// The order of the addWidget calls is the order on screen, and on a narrow window the items added
// last to the main toolbar are the first to fold away.
void QimuWindow::_build_toolbar() {
    main_toolbar = new QToolBar(QStringLiteral("主工具栏"), this);
    main_toolbar->setObjectName(QStringLiteral("mainToolbar"));
    main_toolbar->setMovable(false);
    main_toolbar->setIconSize(QSize(18, 18));
    addToolBar(main_toolbar);

    // The last argument leaves the button disabled, as it does for the forward button, until other
    // code enables it.
    navigation_back_button = _icon_button(QStringLiteral("后退"), QStyle::SP_ArrowBack, false);
    navigation_back_button->setFixedSize(30, 30);
    connect(navigation_back_button, &QToolButton::clicked, this, [this] { _navigate_back(); });
    main_toolbar->addWidget(navigation_back_button);
    navigation_forward_button = _icon_button(QStringLiteral("前进"), QStyle::SP_ArrowForward, false);
    navigation_forward_button->setFixedSize(30, 30);
    connect(navigation_forward_button, &QToolButton::clicked, this, [this] { _navigate_forward(); });
    main_toolbar->addWidget(navigation_forward_button);
    main_toolbar->addSeparator();

    import_button = _command_button(QStringLiteral("导入图片"), QStyle::SP_DialogOpenButton);
    import_button->setFixedSize(100, 34);
    connect(import_button, &QToolButton::clicked, this, [this] { _import_images(); });
    main_toolbar->addWidget(import_button);

    auto* hint = new QLabel(QStringLiteral("缩略图"), this);
    hint->setObjectName(QStringLiteral("toolbarHint"));
    hint->setFixedWidth(50);
    main_toolbar->addWidget(hint);

    size_slider = new QSlider(Qt::Horizontal, this);
    size_slider->setObjectName(QStringLiteral("sizeSlider"));
    // A new slider ranges from 0 to 99 and setValue clamps to the range, so the range has to be in
    // place before the stored width is set.
    size_slider->setRange(ASSET_CARD_WIDTH_MIN, ASSET_CARD_WIDTH_MAX);
    size_slider->setFixedWidth(120);
    // Sizing the cards is what a wheel over this slider is for, focused or not.
    keep_wheel_without_focus(size_slider);
    // Set before the signal is connected, so opening the window stores nothing.
    size_slider->setValue(validated_asset_card_width(
        ui_preferences_->get(QStringLiteral("asset_card_width"), QString::number(ASSET_CARD_WIDTH_DEFAULT))));
    // A slider tracks by default, so one drag reports many values on the way. Each of them resizes
    // the cards and stores the width.
    connect(size_slider, &QSlider::valueChanged, this, [this](int size) {
        _guarded(QStringLiteral("asset_card_width_changed"), [this, size] { _asset_card_width_changed(size); });
    });
    main_toolbar->addWidget(size_slider);

    management_mode_button = _command_button(QStringLiteral("管理模式"), QStyle::SP_FileDialogDetailedView);
    management_mode_button->setFixedSize(100, 34);
    connect(management_mode_button, &QToolButton::clicked, this, [this] { _switch_to_management_mode(); });
    main_toolbar->addWidget(management_mode_button);
    gallery_mode_button = _command_button(QStringLiteral("沉浸画廊"), QStyle::SP_FileDialogContentsView);
    gallery_mode_button->setFixedSize(100, 34);
    connect(gallery_mode_button, &QToolButton::clicked, this, [this] { _switch_to_gallery_mode(); });
    main_toolbar->addWidget(gallery_mode_button);

    grid_button = _icon_button(QStringLiteral("网格视图"), QStyle::SP_FileDialogListView);
    list_button = _icon_button(QStringLiteral("列表视图"), QStyle::SP_FileDialogDetailedView);
    for (auto* button : {grid_button, list_button}) {
        // A checkable button flips its own check mark when clicked, before the handler runs.
        // _update_view_buttons sets the mark again from the view really shown.
        button->setCheckable(true);
        button->setIconSize(QSize(22, 22));
        button->setFixedSize(34, 34);
        main_toolbar->addWidget(button);
    }
    // The arguments 0 and 1 are the positions of the grid and the list in view_stack, as
    // _build_collection_area adds them.
    connect(grid_button, &QToolButton::clicked, this, [this] { _switch_management_view(0); });
    connect(list_button, &QToolButton::clicked, this, [this] { _switch_management_view(1); });

    visual_search_toolbar_button = new QToolButton(this);
    visual_search_toolbar_button->setObjectName(QStringLiteral("visualSearchToolbarButton"));
    visual_search_toolbar_button->setText(QStringLiteral("以图搜图"));
    visual_search_toolbar_button->setIcon(_visual_search_icon());
    visual_search_toolbar_button->setIconSize(QSize(18, 18));
    visual_search_toolbar_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    visual_search_toolbar_button->setAccessibleName(QStringLiteral("以图搜图"));
    visual_search_toolbar_button->setToolTip(QStringLiteral("以图搜图（本地离线）"));
    visual_search_toolbar_button->setFixedSize(82, 32);
    connect(visual_search_toolbar_button, &QToolButton::clicked, this, [this] { _open_visual_search(); });
    main_toolbar->addWidget(visual_search_toolbar_button);

    // The search field sits in a toolbar of its own at the right end of the row, which keeps room
    // for it: on a window too narrow for everything the main toolbar folds its last items into its
    // extension (») and the search field stays in view. The stretch pushes the field to the right
    // end, above the details panel.
    search_toolbar = new QToolBar(QStringLiteral("搜索"), this);
    search_toolbar->setObjectName(QStringLiteral("searchToolbar"));
    search_toolbar->setMovable(false);
    search_toolbar->setIconSize(QSize(18, 18));
    addToolBar(search_toolbar);
    toolbar_search_stretch = new QWidget(this);
    toolbar_search_stretch->setObjectName(QStringLiteral("toolbarSearchStretch"));
    toolbar_search_stretch->setMinimumWidth(0);
    toolbar_search_stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The returned action is kept because a toolbar controls its widgets through their actions.
    // Showing or hiding the stretch or the search field means calling setVisible on the action,
    // not on the widget.
    toolbar_search_stretch_action = search_toolbar->addWidget(toolbar_search_stretch);
    // textChanged also fires when code sets or clears the text, not just on typing, so those
    // changes reach _search_navigation_changed as well.
    connect(search, &QLineEdit::textChanged, this, [this] { _search_navigation_changed(); });
    toolbar_search_action = search_toolbar->addWidget(search);

    // The filters take a row of their own below: beside the commands they would make the row about
    // 1,900 px wide, and at the window's usual sizes the view commands or the filters would fold away.
    addToolBarBreak();
    auto* filter_toolbar = new QToolBar(QStringLiteral("筛选"), this);
    filter_toolbar->setObjectName(QStringLiteral("filterToolbar"));
    filter_toolbar->setMovable(false);
    filter_toolbar->setIconSize(QSize(18, 18));
    addToolBar(filter_toolbar);
    for (const auto& [key, label] : filter_defaults()) {
        auto* combo = new QComboBox(this);
        combo->setObjectName(QStringLiteral("filterCombo"));
        combo->addItem(label, QString());
        filter_toolbar->addWidget(combo);
        // Polished first, so the width is measured with the style sheet's font.
        combo->ensurePolished();
        // A label 56 px wide gives a box of 56 + 40 = 96 px. The width is fixed from the
        // unfiltered label, so longer entries added later do not widen the row.
        combo->setFixedWidth(combo->fontMetrics().horizontalAdvance(label) + FILTER_COMBO_HORIZONTAL_CHROME_WIDTH);
        // Connected after the first entry is added: that entry moves the current index from -1 to
        // 0, which would otherwise count as a filter change while the window is still being built.
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { _filter_navigation_changed(); });
        // The combo boxes share one object name, so this map is the way to tell which filter a box
        // stands for.
        filter_combos[key] = combo;
    }

    reset_filters_button = _command_button(QStringLiteral("重置筛选"), QStyle::SP_DialogResetButton);
    reset_filters_button->setFixedSize(100, 34);
    connect(reset_filters_button, &QToolButton::clicked, this, [this] { _reset_filters(); });
    filter_toolbar->addWidget(reset_filters_button);

    // Module pages hide the main toolbar; the search and the filters go with it.
    connect(main_toolbar, &QToolBar::visibilityChanged, this, [this] { _update_search_toolbar(); });
}

// Settles the visibility of the search and filter toolbars from two facts: whether the main
// toolbar is hidden, and whether the search action is switched on. It can be called at any time
// and as often as needed, since it works everything out anew and keeps no state of its own.
void QimuWindow::_update_search_toolbar() {
    if (!search_toolbar || !main_toolbar || !search || !toolbar_search_action) return;
    // The filter toolbar is not kept in a member, so it is looked up by the object name
    // _build_toolbar gave it; the two strings must stay the same. The search is limited to the
    // window's direct children, which is where addToolBar leaves it.
    auto* filter_toolbar = findChild<QToolBar*>(QStringLiteral("filterToolbar"), Qt::FindDirectChildrenOnly);
    if (filter_toolbar) filter_toolbar->setVisible(!main_toolbar->isHidden());
    // The action's flag is the one _set_asset_details_visible sets, so the search goes away both
    // on pages without the main toolbar and in views without the details panel.
    const bool shown = !main_toolbar->isHidden() && toolbar_search_action->isVisible();
    // The field's width plus the toolbar's own padding and spacing is what the row must leave it.
    const QMargins margins = search_toolbar->contentsMargins();
    // A field of 340 px with no margins asks for 340 + 32 = 372 px. When hidden, the minimum falls
    // to 0 so that the row no longer holds that room back.
    search_toolbar->setMinimumWidth(shown ? search->width() + margins.left() + margins.right() + 32 : 0);
    search_toolbar->setVisible(shown);
    // Comes last because it reads which toolbars are hidden, and the calls above have just decided
    // that.
    keep_navigation_in_place(sidebar, main_toolbar, search_toolbar, search, filter_toolbar);
}

// Gives the search field the width of the details panel below it. A width of 0 means "use the
// panel's present width"; width_changed passes the new width itself.
void QimuWindow::_sync_toolbar_search_to_details(int width) {
    if (!search || !toolbar_search_stretch || !details) {
        return;
    }
    const int target = width != 0 ? width : details->width();
    // A panel with no width yet gives a target of 0, which would squash the field, so the last
    // good width stays.
    if (target > 0 && target != search->width()) {
        search->setFixedWidth(target);
    }
    // Runs even if the width did not change, because callers also rely on it after switching the
    // search action on.
    _update_search_toolbar();
}

void QimuWindow::_asset_card_width_changed(int size) {
    const int width = validated_asset_card_width(size);
    // The slider is built before the grid, so a change may arrive with no grid to resize; the
    // width is still stored below.
    if (grid) {
        grid->set_card_width(width);
    }
    // While preferences are being restored the value comes from the store, so writing it back is
    // skipped.
    if (!_restoring_ui_preferences) {
        ui_preferences_->set(QStringLiteral("asset_card_width"), QString::number(width));
    }
}

// Derives the state of all four view buttons and the size slider from view_stack's index: 0 is the
// grid, 1 the list, 2 the gallery. At index 2, for example, the gallery button is active, the grid
// and list buttons are unchecked and disabled, and the slider is disabled too.
void QimuWindow::_update_view_buttons() {
    if (!view_stack || !grid_button || !list_button || !management_mode_button || !gallery_mode_button) {
        return;
    }
    const int index = view_stack->currentIndex();
    const bool gallery_shown = index == 2;
    // "active" is a dynamic property for the style sheet and is separate from the checked state,
    // so both are set. It takes effect on screen only through the repolish at the end.
    grid_button->setProperty("active", index == 0);
    grid_button->setChecked(index == 0);
    list_button->setProperty("active", index == 1);
    list_button->setChecked(index == 1);
    management_mode_button->setProperty("active", !gallery_shown);
    gallery_mode_button->setProperty("active", gallery_shown);
    grid_button->setEnabled(!gallery_shown);
    list_button->setEnabled(!gallery_shown);
    // Card width matters to the grid alone, so the slider is off in the list as well as in the
    // gallery.
    if (size_slider) {
        size_slider->setEnabled(index == 0);
    }
    for (QWidget* button :
         {static_cast<QWidget*>(grid_button), static_cast<QWidget*>(list_button),
          static_cast<QWidget*>(management_mode_button), static_cast<QWidget*>(gallery_mode_button)}) {
        repolish(button);
    }
}

// ----- sidebar ---------------------------------------------------------------------------------

QFrame* QimuWindow::_build_sidebar() {
    sidebar = new QFrame(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    // These limits bound what a drag can reach. _workspace_splitter_moved checks against the same
    // two constants before it remembers a width.
    sidebar->setMinimumWidth(WORKSPACE_SIDEBAR_MINIMUM_WIDTH);
    sidebar->setMaximumWidth(WORKSPACE_SIDEBAR_MAXIMUM_WIDTH);
    auto* layout = new QVBoxLayout(sidebar);
    // The top value is only a start, since keep_navigation_in_place rewrites it whenever toolbars
    // come or go. The right margin is 0 so that the tree reaches the pane's edge.
    layout->setContentsMargins(14, SIDEBAR_TOP_MARGIN, 0, 12);
    layout->setSpacing(12);

    auto* name = new QLabel(APP_NAME, sidebar);
    name->setObjectName(QStringLiteral("libraryName"));
    layout->addWidget(name);
    auto* subtitle = new QLabel(QStringLiteral("女包设计素材库 · 本地离线"), sidebar);
    subtitle->setObjectName(QStringLiteral("librarySubName"));
    layout->addWidget(subtitle);

    // The tree fills itself from the stores and keeps its expansion and column fitting.
    _create_navigation_tree(sidebar);
    nav_tree->setObjectName(QStringLiteral("navTree"));
    nav_tree->setHeaderHidden(true);
    nav_tree->setColumnCount(2);
    // With stretching off and both sections fixed, a column changes width only when code sets it,
    // and the count column keeps its place at the right.
    nav_tree->header()->setStretchLastSection(false);
    // The style sheet's font would otherwise make the header's least section wider than the counts.
    nav_tree->header()->setMinimumSectionSize(1);
    nav_tree->header()->setSectionResizeMode(0, QHeaderView::Fixed);
    nav_tree->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    nav_tree->setColumnWidth(1, NAVIGATION_COUNT_COLUMN_WIDTH);
    nav_tree->setTextElideMode(Qt::ElideRight);
    // Long names are cut with an ellipsis rather than scrolled, so the counts cannot slide out of
    // view.
    nav_tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    nav_tree->setIndentation(15);
    nav_tree->setIconSize(QSize(16, 16));
    nav_tree->setUniformRowHeights(true);
    nav_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    // Without this policy Qt does not emit customContextMenuRequested, and the folder menu
    // connected below would not open.
    nav_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    _configure_navigation_columns();
    // currentItemChanged covers keyboard moves and changes made by code, but stays silent when the
    // current row is clicked again. itemClicked is connected as well and does report that click.
    connect(nav_tree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { _handle_navigation(item); });
    connect(nav_tree, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int column) { _navigation_item_clicked(item, column); });
    connect(nav_tree, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int column) { _navigation_item_double_clicked(item, column); });
    connect(nav_tree, &QWidget::customContextMenuRequested, this, &QimuWindow::_show_folder_context_menu);
    // For drops the tree emits a request that names what was dropped and where, and the window's
    // own methods receive it. The same holds for the connections down to the file library drop.
    connect(nav_tree, &NavigationTree::folder_move_requested, this, &QimuWindow::_move_folder_from_drop);
    connect(nav_tree, &NavigationTree::bookmark_group_reorder_requested, this,
            &QimuWindow::_reorder_bookmark_group_from_drop);
    connect(nav_tree, &NavigationTree::bookmark_reorder_requested, this, &QimuWindow::_reorder_bookmark_from_drop);
    connect(nav_tree, &NavigationTree::assets_drop_requested, this, &QimuWindow::_assign_assets_from_drop);
    connect(nav_tree, &NavigationTree::external_files_drop_requested, this,
            [this](const QStringList& paths, qint64 folder_id) { _import_files_into_folder(paths, folder_id); });
    connect(nav_tree, &NavigationTree::file_category_move_requested, this,
            &QimuWindow::_move_file_category_from_drop);
    connect(nav_tree, &NavigationTree::managed_files_drop_requested, this,
            &QimuWindow::_move_managed_files_from_drop);
    connect(nav_tree, &NavigationTree::external_file_library_drop_requested, this,
            &QimuWindow::_import_files_into_file_library);
    layout->addWidget(nav_tree, 1);
    return sidebar;
}

// ----- collection area -------------------------------------------------------------------------

QWidget* QimuWindow::_build_collection_area() {
    // Stacks the header, the pages and the quick note bar from top to bottom. view_stack is
    // completed first because _build_pages puts it into content_stack and reaches for the grid and
    // the list inside it.
    auto* area = new CompressibleWorkspace(this);
    area->setObjectName(QStringLiteral("collectionArea"));
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    collection_header = new QFrame(area);
    collection_header->setObjectName(QStringLiteral("collectionHeader"));
    auto* header_layout = new QHBoxLayout(collection_header);
    header_layout->setContentsMargins(20, 14, 20, 12);
    collection_title = new QLabel(QStringLiteral("全部包款"), collection_header);
    collection_title->setObjectName(QStringLiteral("collectionTitle"));
    header_layout->addWidget(collection_title);
    header_layout->addStretch(1);
    collection_count = new QLabel(QStringLiteral("0 项"), collection_header);
    collection_count->setObjectName(QStringLiteral("collectionCount"));
    header_layout->addWidget(collection_count);
    layout->addWidget(collection_header);

    view_stack = new QStackedWidget(area);
    view_stack->setObjectName(QStringLiteral("viewStack"));

    // The grid scrolls itself; grid_scroll is the same widget seen as a scroll area.
    grid = new AssetGrid(library_->thumb_dir, view_stack);
    grid_scroll = grid;
    // Starts the grid at the stored card width, which the slider already holds; its valueChanged
    // signal was not connected when that value was set.
    grid->set_card_width(size_slider->value());
    // The order of the three addWidget calls on view_stack fixes the indexes 0 for the grid, 1 for
    // the list and 2 for the gallery, on which the view buttons and the details panel depend.
    view_stack->addWidget(grid);
    connect(grid, &AssetGrid::selection_changed, this, [this] { _handle_grid_selection(); });
    connect(grid, &AssetGrid::asset_opened, this, [this](qint64 asset_id) { _open_preview(asset_id); });
    connect(grid, &AssetGrid::context_menu_requested, this, &QimuWindow::_show_asset_context_menu);
    connect(grid, &AssetGrid::external_import_requested, this,
            [this](const QStringList& paths) { _import_external_into_current(paths); });

    list_view = new AssetListWidget(view_stack);
    list_view->setObjectName(QStringLiteral("assetList"));
    list_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_view->setDragEnabled(true);
    list_view->setDragDropMode(QAbstractItemView::DragDrop);
    // Row pictures are made to fit 74 x 56; shown at Qt's default icon size they would be specks.
    list_view->setIconSize(QSize(74, 56));
    view_stack->addWidget(list_view);
    connect(list_view, &AssetListWidget::selection_changed, this, [this] { _handle_list_selection(); });
    // Each row carries its asset id under Qt::UserRole. A row without one would convert to 0.
    connect(list_view, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { _open_preview(index.data(Qt::UserRole).toLongLong()); });
    connect(list_view, &AssetListWidget::context_menu_requested, this, &QimuWindow::_show_asset_context_menu);
    connect(list_view, &AssetListWidget::external_import_requested, this,
            [this](const QStringList& paths) { _import_external_into_current(paths); });

    gallery_page = new QWidget(view_stack);
    gallery_page->setObjectName(QStringLiteral("galleryPage"));
    auto* gallery_layout = new QVBoxLayout(gallery_page);
    gallery_layout->setContentsMargins(0, 0, 0, 0);
    gallery = new ImmersiveGallery(library_->thumb_dir, gallery_page);
    gallery->setObjectName(QStringLiteral("immersiveGallery"));
    gallery_layout->addWidget(gallery, 1);
    auto* controls = new QFrame(gallery_page);
    controls->setObjectName(QStringLiteral("galleryControls"));
    auto* controls_layout = new QHBoxLayout(controls);
    controls_layout->setContentsMargins(18, 8, 18, 10);
    // Created without a parent; adding it to controls_layout makes the controls frame its owner.
    // The next button below works the same way.
    gallery_previous_button = new QPushButton(style()->standardIcon(QStyle::SP_ArrowLeft), QStringLiteral("上一张"));
    gallery_previous_button->setObjectName(QStringLiteral("commandButton"));
    controls_layout->addWidget(gallery_previous_button);
    controls_layout->addStretch(1);
    gallery_position = new QLabel(QStringLiteral("0 / 0"), controls);
    gallery_position->setObjectName(QStringLiteral("galleryPosition"));
    controls_layout->addWidget(gallery_position);
    controls_layout->addStretch(1);
    controls_layout->addWidget(new QLabel(QStringLiteral("画廊效果"), controls));
    gallery_effect_combo = new QComboBox(controls);
    gallery_effect_combo->setObjectName(QStringLiteral("galleryEffectCombo"));
    gallery_effect_combo->setMinimumWidth(76);
    gallery_effect_combo->setMaxVisibleItems(3);
    gallery_effect_combo->view()->setMinimumWidth(92);
    gallery_effect_combo->addItem(QStringLiteral("低"), QStringLiteral("low"));
    gallery_effect_combo->addItem(QStringLiteral("标准"), QStringLiteral("standard"));
    gallery_effect_combo->addItem(QStringLiteral("高"), QStringLiteral("high"));
    // findData gives -1 for a stored level that is not among the three entries, and the choice
    // then falls back to index 1, "standard".
    const int effect_index = gallery_effect_combo->findData(
        ui_preferences_->get(QStringLiteral("gallery_effect"), QStringLiteral("standard")));
    gallery_effect_combo->setCurrentIndex(effect_index >= 0 ? effect_index : 1);
    // Applied by hand because the combo box is not connected yet, so showing the stored level does
    // not run _gallery_effect_changed as a user's choice would.
    gallery->set_effect_level(gallery_effect_combo->currentData().toString());
    connect(gallery_effect_combo, &QComboBox::currentIndexChanged, this,
            [this](int index) { _gallery_effect_changed(index); });
    controls_layout->addWidget(gallery_effect_combo);
    gallery_next_button = new QPushButton(style()->standardIcon(QStyle::SP_ArrowRight), QStringLiteral("下一张"));
    gallery_next_button->setObjectName(QStringLiteral("commandButton"));
    controls_layout->addWidget(gallery_next_button);
    gallery_layout->addWidget(controls);
    view_stack->addWidget(gallery_page);
    _connect_gallery();
    // Connected after the pages are in: the first page added to an empty stack becomes current and
    // emits currentChanged, which would call _view_changed before content_stack exists.
    connect(view_stack, &QStackedWidget::currentChanged, this, [this](int index) { _view_changed(index); });

    content_stack = new QStackedWidget(area);
    content_stack->setObjectName(QStringLiteral("contentStack"));
    _build_pages();
    content_stack->setCurrentIndex(0);
    layout->addWidget(content_stack, 1);

    // Placed outside content_stack, so the note stays in view whichever page is shown.
    layout->addWidget(_build_quick_note_bar());
    return area;
}

// Fills content_stack; the order of the addWidget calls sets the page indexes, from 0 for
// view_stack and 1 for empty_state through 3 for capture_preview to 11 for workflow_slot_. The
// bare widgets named as slots hold their positions, so a page inserted in between would shift all
// that follow.
void QimuWindow::_build_pages() {
    content_stack->addWidget(view_stack);

    empty_state = new ImportDropLabel(QStringLiteral("暂无素材"), this);
    empty_state->setObjectName(QStringLiteral("emptyState"));
    empty_state->setAlignment(Qt::AlignCenter);
    connect(empty_state, &ImportDropLabel::external_import_requested, this,
            [this](const QStringList& paths) { _import_external_into_current(paths); });
    content_stack->addWidget(empty_state);

    file_library_slot_ = new QWidget(this);
    content_stack->addWidget(file_library_slot_);
    capture_preview = new CapturePreviewWidget(this);
    capture_preview->setObjectName(QStringLiteral("capturePreview"));
    connect(capture_preview, &CapturePreviewWidget::save_requested, this, [this] { _save_capture_draft(); });
    // The four save buttons share _save_capture_draft. The board button passes true as the first
    // argument; the task and project buttons pass false and name their follow-up in the second.
    connect(capture_preview, &CapturePreviewWidget::save_board_requested, this,
            [this] { _save_capture_draft(true); });
    connect(capture_preview, &CapturePreviewWidget::save_task_requested, this,
            [this] { _save_capture_draft(false, QStringLiteral("create_task")); });
    connect(capture_preview, &CapturePreviewWidget::save_project_requested, this,
            [this] { _save_capture_draft(false, QStringLiteral("add_to_project")); });
    connect(capture_preview, &CapturePreviewWidget::cancel_requested, this, [this] { _cancel_capture_draft(); });
    connect(capture_preview, &CapturePreviewWidget::preview_ready, this,
            [this](const QString& trace_id, qint64 decoded, qint64 visible) {
                // The inner lambda holds references to the signal's arguments, so it has to run
                // before this handler returns; it must not be queued for later.
                _guarded(QStringLiteral("capture_preview_ready"),
                         [&] { _capture_preview_ready(trace_id, decoded, visible); });
            });
    connect(capture_preview, &CapturePreviewWidget::preview_failed, this,
            [this](const QString& trace_id, const QString& error) {
                _guarded(QStringLiteral("capture_preview_failed"), [&] { _capture_preview_failed(trace_id, error); });
            });
    content_stack->addWidget(capture_preview);
    ai_analysis_slot_ = new QWidget(this);
    content_stack->addWidget(ai_analysis_slot_);
    ai_image_slot_ = new QWidget(this);
    content_stack->addWidget(ai_image_slot_);
    ai_ppt_workbench = module_page_slot(QStringLiteral("aiPptWorkbench"), this);
    content_stack->addWidget(ai_ppt_workbench);
    store_radar_slot_ = new QWidget(this);
    content_stack->addWidget(store_radar_slot_);
    pattern_sheet_slot_ = new QWidget(this);
    content_stack->addWidget(pattern_sheet_slot_);
    board_catalog = _build_board_catalog();
    content_stack->addWidget(board_catalog);
    board_workspace = _build_board_workspace();
    content_stack->addWidget(board_workspace);

    workflow_slot_ = new QWidget(this);
    content_stack->addWidget(workflow_slot_);
    if (_defer_hidden_pages) {
        // Card pictures decode once the window is up (see _release_codec_work).
        if (!_codec_before_first_paint) {
            // The flag goes with the two loaders: whoever lets one go has to let both go and clear
            // it. Both views already exist here because _build_collection_area creates them before
            // it calls _build_pages.
            _codec_work_held = true;
            grid->preview_loader()->set_held(true);
            list_view->picture_loader()->set_held(true);
        }
        _build_hidden_pages_after_first_paint();
    } else {
        _build_hidden_pages();
    }
}

// ----- quick note ------------------------------------------------------------------------------

QFrame* QimuWindow::_build_quick_note_bar() {
    quick_note_bar = new QFrame(this);
    quick_note_bar->setObjectName(QStringLiteral("quickNoteBar"));
    auto* layout = new QHBoxLayout(quick_note_bar);
    layout->setContentsMargins(18, 5, 18, 5);
    layout->setSpacing(8);
    auto* label = new QLabel(QStringLiteral("临时备忘："), quick_note_bar);
    label->setObjectName(QStringLiteral("quickNoteLabel"));
    layout->addWidget(label);
    quick_note_edit = new QLineEdit(quick_note_bar);
    quick_note_edit->setObjectName(QStringLiteral("quickNoteEdit"));
    quick_note_edit->setPlaceholderText(QStringLiteral("临时备忘：记录近期想做的事……"));
    quick_note_edit->setMinimumHeight(34);
    quick_note_edit->setText(ui_preferences_->get(QStringLiteral("quick_note")));
    // Connected after the stored note is put in the field, so loading it does not queue a save of
    // the same text.
    connect(quick_note_edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { _queue_quick_note_save(text); });
    layout->addWidget(quick_note_edit, 1);
    quick_note_clear_button = new QPushButton(QStringLiteral("清空"), quick_note_bar);
    quick_note_clear_button->setObjectName(QStringLiteral("quickNoteClearButton"));
    connect(quick_note_clear_button, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("clear_quick_note"), [this] { _clear_quick_note(); }); });
    layout->addWidget(quick_note_clear_button);
    return quick_note_bar;
}

// The text sent with the signal is not needed. _write_quick_note reads the field when the timer
// fires, so what gets stored is the latest text, however many edits came before.
void QimuWindow::_queue_quick_note_save(const QString&) { quick_note_wait.restart(quick_note_timer_); }

// Stores the note and lets a failure pass to the caller, which can then decide how to report it.
void QimuWindow::_write_quick_note() {
    if (!quick_note_edit) return;
    // Set until a write succeeds: a note that could not be written is still pending once its
    // timer has run, and a restore or a close writes it again first.
    quick_note_unwritten_ = true;
    // If this throws, the line below is skipped and the flag stays true, which marks the note as
    // still to be written.
    ui_preferences_->set(QStringLiteral("quick_note"), quick_note_edit->text());
    quick_note_unwritten_ = false;
}

// The timer's way to save. A failure is logged and shown here and goes no further, so it cannot
// escape into the event loop; quick_note_unwritten_ stays set for a later attempt.
void QimuWindow::_save_quick_note() {
    try {
        _write_quick_note();
    } catch (const std::exception& failure) {
        layout_logger().exception(LogLevel::Warning, QStringLiteral("Could not save quick note"), failure);
        _show_status(QStringLiteral("临时备忘保存失败：") + error_message(failure), QUICK_NOTE_SAVE_FAILURE_MS);
    }
}

// Anything other than a press on Yes counts as a refusal, including closing the box.
bool QimuWindow::_confirm_clear_quick_note() {
    return QMessageBox::question(this, QStringLiteral("清空临时备忘"), QStringLiteral("确定清空临时备忘吗？"),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// An empty note is not worth a question, so it returns at once. Clearing the field emits
// textChanged, which queues the save like any other edit, so the stored note is replaced only when
// the timer has run.
void QimuWindow::_clear_quick_note() {
    if (!quick_note_edit || quick_note_edit->text().isEmpty()) {
        return;
    }
    if (_confirm_clear_quick_note()) {
        quick_note_edit->clear();
    }
}

// ----- details panel and pane sizing -----------------------------------------------------------

void QimuWindow::_build_details_panel() {
    // Creates the panel and wires its signals, but leaves adding it to the splitter to _build_ui.
    // Edited text goes to _queue_autosave, while a discrete change goes straight to its own save
    // method.
    details = new DetailsPanel(this);
    connect(details, &DetailsPanel::width_changed, this, [this](int width) { _sync_toolbar_search_to_details(width); });
    connect(details->save_button(), &QToolButton::clicked, this, [this] { _save_details(); });
    connect(details, &DetailsPanel::text_edited, this, [this] { _queue_autosave(); });
    connect(details, &DetailsPanel::discrete_changed, this, [this] { _save_discrete_detail_change(); });
    _build_resource_links_section();
    connect(details_autosave_timer_, &QTimer::timeout, this, [this] {
        _guarded(QStringLiteral("autosave"), [this] { _flush_pending_autosave(true); });
    });
}

int QimuWindow::_valid_saved_splitter_width(const QString& text, int minimum, int fallback,
                                            std::optional<int> maximum) {
    return valid_saved_splitter_width(text, minimum, fallback, maximum);
}

// Reads the sidebar width, has it checked against the limits and gives the splitter its first
// sizes. The upper limit is the startup maximum, a constant separate from the one that bounds a
// drag.
void QimuWindow::_restore_workspace_widths() {
    const QString key = QStringLiteral("workspace_sidebar_width");
    const QString stored = ui_preferences_->get(key, QString::number(WORKSPACE_SIDEBAR_DEFAULT_WIDTH));
    const int width =
        _valid_saved_splitter_width(stored, WORKSPACE_SIDEBAR_MINIMUM_WIDTH, WORKSPACE_SIDEBAR_DEFAULT_WIDTH,
                                    WORKSPACE_SIDEBAR_MAXIMUM_STARTUP_WIDTH);
    // The text is compared, not just the number, so the store ends up holding the plain form.
    // "abc" can never equal a number's text, and "0260" differs from "260", so both are rewritten;
    // " 260 " with a result of 260 passes, as it is trimmed first.
    if (ui_preferences_->invalid_keys().contains(key) || stored.trimmed() != QString::number(width)) {
        // A settings file that cannot be rewritten must not keep the window from opening.
        try {
            ui_preferences_->set(key, QString::number(width));
            // Reached only if the write succeeded. After a failed write the key stays marked as
            // invalid.
            ui_preferences_->invalid_keys().remove(key);
        } catch (const std::exception& failure) {
            layout_logger().exception(LogLevel::Warning, QStringLiteral("Could not rewrite the sidebar width"),
                                      failure);
        }
    }
    // Remembered for _apply_restored_sidebar_width, because the splitter may redistribute the
    // sizes set here once the window gets its real width.
    _restored_sidebar_width = width;
    workspace_splitter->setSizes({width, WORKSPACE_FIRST_CENTRE_WIDTH, _last_details_width});
}

void QimuWindow::_apply_restored_sidebar_width() {
    // This runs from a zero timer, so the window may have begun to close between the request and
    // the call.
    if (_closing || !workspace_splitter) {
        return;
    }
    const int target =
        _valid_saved_splitter_width(QString::number(_restored_sidebar_width), WORKSPACE_SIDEBAR_MINIMUM_WIDTH,
                                    WORKSPACE_SIDEBAR_DEFAULT_WIDTH, WORKSPACE_SIDEBAR_MAXIMUM_STARTUP_WIDTH);
    const QList<int> sizes = workspace_splitter->sizes();
    const QList<int> corrected = restored_sidebar_sizes(sizes, target, sizes.value(2));
    // An empty list means there is nothing to correct, and the sizes stay as the layout made them.
    if (corrected.isEmpty()) {
        return;
    }
    // A correction of the window's own is not a drag of the user's.
    const bool was_blocked = workspace_splitter->blockSignals(true);
    workspace_splitter->setSizes(corrected);
    // Puts back the earlier state instead of plain false, so signals already blocked by a caller
    // remain blocked.
    workspace_splitter->blockSignals(was_blocked);
}

// index is the handle that moved: 1 lies between sidebar and collection area, 2 between collection
// area and details. With sizes of 260, 900 and 340, moving handle 1 notes 260 for the sidebar, if
// that is within its limits, and leaves the details width alone.
void QimuWindow::_workspace_splitter_moved(int, int index) {
    if (_closing || !workspace_splitter || workspace_splitter->count() != 3) {
        return;
    }
    const QList<int> sizes = workspace_splitter->sizes();
    if (index == 1 && sizes[0] >= WORKSPACE_SIDEBAR_MINIMUM_WIDTH && sizes[0] <= WORKSPACE_SIDEBAR_MAXIMUM_WIDTH) {
        _pending_sidebar_width = sizes[0];
    }
    // A hidden panel has size 0 in the splitter, so its width counts only while the panel belongs
    // on screen and has at least its minimum.
    if (index == 2 && _asset_details_should_be_visible() && sizes[2] >= ASSET_DETAILS_MINIMUM_WIDTH) {
        _last_details_width = sizes[2];
        _pending_details_width = sizes[2];
    }
    if (_pending_sidebar_width || _pending_details_width) {
        // Starting a running timer begins its wait again, so during a drag the widths are held
        // back until the handle has rested for the debounce time.
        splitter_preferences_timer_->start(WORKSPACE_SPLITTER_PREFERENCE_DEBOUNCE_MS);
    }
}

// Taking the pending widths also empties them, so each is written once and a further call with no
// new drag in between writes nothing.
void QimuWindow::_flush_workspace_splitter_preferences() {
    const std::optional<int> sidebar_width = std::exchange(_pending_sidebar_width, std::nullopt);
    const std::optional<int> details_width = std::exchange(_pending_details_width, std::nullopt);
    if (sidebar_width) {
        ui_preferences_->set(QStringLiteral("workspace_sidebar_width"), QString::number(*sidebar_width));
    }
    if (details_width) {
        ui_preferences_->set(QStringLiteral("asset_details_width"), QString::number(*details_width));
    }
}

// The one place that decides whether the panel belongs on screen; it only reads state, and
// _set_asset_details_visible acts on the answer. A closing window or a panel collapsed by the user
// rules it out before the page is looked at.
bool QimuWindow::_asset_details_should_be_visible() const {
    if (_closing || asset_details_user_collapsed) {
        return false;
    }
    if (!details || !content_stack || !view_stack || !board_workspace || !board_catalog) {
        return false;
    }
    const QWidget* page = content_stack->currentWidget();
    // The draft's name and fields are typed into the panel, so it stays beside the capture preview
    // while a draft is open.
    if (page == capture_preview && capture_draft) {
        return true;
    }
    for (const QWidget* module : std::initializer_list<const QWidget*>{board_catalog, board_workspace, workflow_center, file_library_page, capture_preview,
                                  ai_analysis_center, ai_image_workbench, pattern_sheet_page}) {
        // Pages that do not exist yet are null and are skipped. Without that test a null entry
        // would match a null current page.
        if (module && page == module) {
            return false;
        }
    }
    // Reached by view_stack itself and by pages not listed above, such as empty_state. An empty
    // library in grid view (0) therefore keeps the panel, while the gallery (2) does not.
    const int view = view_stack->currentIndex();
    return view == 0 || view == 1;
}

void QimuWindow::_sync_asset_details_panel() {
    if (details) {
        _set_asset_details_visible(_asset_details_should_be_visible());
    }
}

// Shows or hides the panel together with the search field, which lines up with it. Asking for the
// state it is already in does no harm: the widths are simply checked again.
void QimuWindow::_set_asset_details_visible(bool visible) {
    if (!details) {
        return;
    }
    if (!visible) {
        if (workspace_splitter && workspace_splitter->count() == 3) {
            // Read before hide(), because the splitter reports 0 for a hidden pane and the width
            // to come back to would be lost.
            const int width = workspace_splitter->sizes().value(2);
            if (width >= ASSET_DETAILS_MINIMUM_WIDTH) {
                _last_details_width = width;
            }
        }
        details->hide();
        if (toolbar_search_stretch_action) toolbar_search_stretch_action->setVisible(false);
        if (toolbar_search_action) toolbar_search_action->setVisible(false);
        _update_search_toolbar();
        return;
    }
    details->show();
    if (toolbar_search_stretch_action) toolbar_search_stretch_action->setVisible(true);
    if (toolbar_search_action) toolbar_search_action->setVisible(true);
    // Comes after the search action is switched on, since _update_search_toolbar reads that flag
    // to decide whether the toolbar shows.
    _sync_toolbar_search_to_details();
    _ensure_asset_details_width();
    // The splitter may not have laid out the newly shown panel yet, so the width is checked now
    // and once more when control returns to the event loop.
    QTimer::singleShot(0, this, [this] {
        _guarded(QStringLiteral("ensure_asset_details_width"), [this] { _ensure_asset_details_width(); });
    });
}

// Brings a visible panel up to a usable width and remembers the width it ends with. The count of 3
// is checked first because sizes[2] is read without a bounds check.
void QimuWindow::_ensure_asset_details_width() {
    if (_closing || !_asset_details_should_be_visible() || !details || details->isHidden() || !workspace_splitter ||
        workspace_splitter->count() != 3) {
        return;
    }
    const QList<int> sizes = workspace_splitter->sizes();
    // A panel that is already wide enough is not resized. With sizes of 260, 1200 and 0 the test
    // fails, and usable_details_sizes is given _last_details_width to work out new ones.
    if (sizes[2] >= ASSET_DETAILS_MINIMUM_WIDTH) {
        _last_details_width = sizes[2];
        return;
    }
    workspace_splitter->setSizes(usable_details_sizes(sizes, _last_details_width));
    // Read back because the splitter fits requested sizes to the room and the panes' limits. If
    // less than the minimum comes out, _last_details_width keeps its old value for the next
    // attempt.
    const int width = workspace_splitter->sizes().value(2);
    if (width >= ASSET_DETAILS_MINIMUM_WIDTH) {
        _last_details_width = width;
    }
}

}  // namespace qimu
