/*
 * Builds the board editor page (header, toolbars, canvas with minimap, property panel, status row)
 * and routes user input to the workspace's commands. The constructor makes the scene and view
 * first, connects the view's signals, builds the widgets around them, installs the shortcuts and
 * then enables or disables controls to match writable(). Toolbar buttons and menu entries commit a
 * pending property edit before their command runs. eventFilter keeps the minimap and the
 * presentation fit in step with the canvas size and handles clicks on the save status.
 */
#include "boards/board_workspace.h"

#include <QAction>
#include <QActionGroup>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "boards/board_canvas_view.h"
#include "boards/board_minimap.h"
#include "boards/inspiration_boards.h"
#include "core/command_guard.h"
#include "core/text.h"

namespace qimu {

namespace {

// Object name shared by _build_canvas_side, which gives it to the layout, and eventFilter, which
// finds the layout by it.
const QString MINIMAP_CORNER = QStringLiteral("boardMinimapCorner");

const QString LEFT_TOOLBAR_STYLE = QStringLiteral(
    "QToolButton{min-width:72px;min-height:52px;padding:3px;text-align:center;} "
    "QToolButton:checked{background:#EAF3FF;border:1px solid #B9D7FF;border-radius:7px;}");

}  // namespace

// Each row becomes a checkable button and a shortcut in _build_left_toolbar. The first value is
// the tool's id: it selects the drawing in _tool_icon, keys creation_actions and is passed to
// _activate_creation_tool, so a new row also needs a branch in _tool_icon or its button stays
// blank.
const QList<BoardCreationTool>& board_creation_tools() {
    static const QList<BoardCreationTool> tools = {
        {QStringLiteral("todo"), QStringLiteral("待办事项"), QStringLiteral("T")},
        {QStringLiteral("arrow"), QStringLiteral("箭头"), QStringLiteral("A")},
        {QStringLiteral("column"), QStringLiteral("柱子"), QStringLiteral("C")},
        {QStringLiteral("table"), QStringLiteral("表格"), QStringLiteral("B")},
        {QStringLiteral("free_text"), QStringLiteral("文字"), QStringLiteral("X")},
        {QStringLiteral("brush_stroke"), QStringLiteral("画笔"), QStringLiteral("P")},
    };
    return tools;
}

// The order of the steps matters: _build_widgets places the existing view in its layout,
// _install_shortcuts hangs keys on that view, and _apply_writable_controls touches toolbars,
// labels and panels that must all exist by then.
BoardWorkspace::BoardWorkspace(InspirationBoardRepository* repository_, AssetResolver asset_resolver_,
                               AssetCatalogProvider asset_catalog_provider_, QWidget* parent)
    : QWidget(parent),
      repository(repository_),
      asset_resolver(std::move(asset_resolver_)),
      asset_catalog_provider(std::move(asset_catalog_provider_)) {
    // With no repository this flag is true, yet writable() still answers false because it tests
    // the repository separately.
    _ui_writable = repository == nullptr || repository->writable();
    _brush_tool_style = {{QStringLiteral("color"), QStringLiteral("#262626")},
                         {QStringLiteral("line_width"), 5},
                         {QStringLiteral("smoothness"), 70},
                         {QStringLiteral("eraser"), false}};

    scene = new BoardGroupScene(this);
    // A square centred on the origin, so cards can lie at negative coordinates as well as positive
    // ones.
    scene->setSceneRect(-BOARD_SCENE_HALF_EXTENT, -BOARD_SCENE_HALF_EXTENT, 2 * BOARD_SCENE_HALF_EXTENT,
                        2 * BOARD_SCENE_HALF_EXTENT);
    view = new BoardGraphicsView(scene);
    view->setObjectName(QStringLiteral("boardCanvasView"));
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    // The handlers only run when a signal arrives, so they may name widgets that are built later
    // in this constructor.
    _connect_view();

    // Single shot and not started here: it saves once, an interval after something starts it. The
    // recovery timer below repeats and runs from construction on.
    autosave_timer = new QTimer(this);
    autosave_timer->setSingleShot(true);
    autosave_timer->setInterval(BOARD_AUTOSAVE_MS);
    connect(autosave_timer, &QTimer::timeout, this, [this] { save(); });
    recovery_timer = new QTimer(this);
    recovery_timer->setInterval(BOARD_RECOVERY_INTERVAL_MS);
    connect(recovery_timer, &QTimer::timeout, this, [this] { _recovery_snapshot(); });
    recovery_timer->start();
    // Single shot as well, so restarting it while the panel is being dragged puts off the write
    // until the movement pauses.
    _property_width_timer = new QTimer(this);
    _property_width_timer->setSingleShot(true);
    _property_width_timer->setInterval(BOARD_PROPERTY_WIDTH_SAVE_MS);
    connect(_property_width_timer, &QTimer::timeout, this, [this] { _persist_property_width(); });

    _build_widgets();
    _install_shortcuts();
    _apply_writable_controls();
}

// Child widgets are deleted by the base destructor, after this class's own members are gone. The
// timers are therefore stopped and the filter taken off the viewport here, and _disposing is set
// first so that eventFilter no longer refits the canvas.
BoardWorkspace::~BoardWorkspace() {
    _disposing = true;
    autosave_timer->stop();
    recovery_timer->stop();
    _property_width_timer->stop();
    if (view) view->viewport()->removeEventFilter(this);
}

// Asks the repository on each call, so a repository that turns read-only is noticed at the next
// edit. The controls follow only when _apply_writable_controls runs again.
bool BoardWorkspace::writable() const { return _ui_writable && repository != nullptr && repository->writable(); }

// Runs a command through run_guarded with the board's title in the options and passes its answer
// on. The action string names the command to the guard.
bool BoardWorkspace::_guarded(const QString& action, const std::function<void()>& command) {
    GuardOptions options;
    options.title = QStringLiteral("灵感板");
    return run_guarded(this, action, command, options);
}

// Watches two objects: the canvas viewport, whose events are passed on after the work here, and
// the save label, whose click is consumed when a save has failed.
bool BoardWorkspace::eventFilter(QObject* watched, QEvent* event) {
    if (view && watched == view->viewport() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show || event->type() == QEvent::Move)) {
        // Only a presentation refits by itself, and only while _fit_follows_canvas holds; a scale
        // change reported by the view clears that flag.
        if (event->type() == QEvent::Resize && _presenting && _fit_follows_canvas && !_disposing) fit_content();
        _schedule_ai_toolbar_position();
        if (auto* corner = findChild<QLayout*>(MINIMAP_CORNER)) {
            // The margins are the strips of the view outside its viewport. QRect::right() is the
            // last pixel inside, hence the extra 1: in a view 800 wide with a viewport of 784
            // starting at 1, right() is 784 and the margin is 15.
            const QRect inside = view->viewport()->geometry();
            corner->setContentsMargins(0, 0, view->width() - inside.right() - 1, view->height() - inside.bottom() - 1);
        }
    }
    if (watched == save_label && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The label's text serves as the state: the click counts only while the failure text is
        // shown. Returning true ends the event here.
        if (mouse->button() == Qt::LeftButton && save_label->text() == SAVE_FAILED_TEXT) {
            _save_status_clicked();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Connects the view and scene to the workspace. With this object as context, Qt drops the
// connections when the workspace is destroyed. Called once from the constructor; a second call
// would run each handler twice.
void BoardWorkspace::_connect_view() {
    // The flag is cleared before the handler runs, so a zoom made during a presentation is kept
    // when the canvas is resized later.
    connect(view, &BoardGraphicsView::scale_changed, this, [this](double f) {
        _fit_follows_canvas = false;
        _scale_changed(f);
    });
    connect(view, &BoardGraphicsView::interaction_finished, this, [this] { _interaction_finished(); });
    connect(view, &BoardGraphicsView::edit_requested, this, [this](BoardCardItem* card) { edit_card(card); });
    connect(view, &BoardGraphicsView::interaction_started, this, [this] { _interaction_started(); });
    connect(view, &BoardGraphicsView::pointer_moved, this, [this](const QPointF& p) { _preview_column_drop(p); });
    connect(view, &BoardGraphicsView::assets_dropped, this,
            [this](const QList<qint64>& ids, const QPointF& point) { _assets_dropped(ids, point); });
    connect(view, &BoardGraphicsView::color_picked, this, [this](const QColor& color) { _apply_picked_color(color); });
    connect(view, &BoardGraphicsView::eyedropper_cancelled, this, [this] { _eyedropper_cancelled(); });
    connect(view, &BoardGraphicsView::card_image_clicked, this,
            [this](BoardCardItem* card, const QVariantMap& descriptor, const QVariantList& context) {
                _select_card_image(card, descriptor, context);
            });
    connect(view, &BoardGraphicsView::card_image_open_requested, this,
            [this](BoardCardItem* card, const QVariantMap&, const QVariantList& context) {
                _open_card_image(card, context);
            });
    connect(view, &BoardGraphicsView::series_section_add_requested, this,
            [this](BoardCardItem* card, const QString& section) { _add_series_section_images(card, section); });
    connect(view, &BoardGraphicsView::object_creation_requested, this,
            [this](const QVariantMap& payload) { _create_from_tool(payload); });
    connect(view, &BoardGraphicsView::creation_tool_cancelled, this, [this] { _clear_active_tool(); });
    connect(view, &BoardGraphicsView::todo_toggled, this,
            [this](BoardCardItem* card, int row) { _toggle_todo(card, row); });
    // Selecting cells inside a table leaves the scene's own selection unchanged, so it needs its
    // own route to the same handler.
    connect(view, &BoardGraphicsView::table_selection_changed, this, [this](BoardCardItem*) { _selection_changed(); });
    connect(view, &BoardGraphicsView::inline_edit_requested, this,
            [this](BoardCardItem* card, const QPointF& local) { _begin_inline_edit(card, local); });
    connect(view, &BoardGraphicsView::canvas_pointer_pressed, this,
            [this](QGraphicsItem* item, Qt::MouseButton button) { _canvas_pointer_pressed(item, button); });
    connect(view, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { _show_card_menu(p); });
    connect(scene, &QGraphicsScene::selectionChanged, this, [this] { _selection_changed(); });
}

// ----- widget tree ---------------------------------------------------------------------------

void BoardWorkspace::_build_widgets() {
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // The bar is created first to take the left edge of the row, but its buttons are added at the
    // end, in _build_left_toolbar.
    left_toolbar = new QToolBar(QStringLiteral("编辑工具栏"), this);
    left_toolbar->setObjectName(QStringLiteral("boardLeftToolbar"));
    left_toolbar->setOrientation(Qt::Vertical);
    left_toolbar->setMovable(false);
    left_toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    left_toolbar->setIconSize(QSize(BOARD_TOOL_ICON_SIZE, BOARD_TOOL_ICON_SIZE));
    left_toolbar->setFixedWidth(82);
    left_toolbar->setStyleSheet(LEFT_TOOLBAR_STYLE);
    root->addWidget(left_toolbar);

    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    root->addLayout(column, 1);
    column->addWidget(_build_header());
    // Creates the toolbar member, so it has to run before the next line places it.
    _build_top_toolbar();
    column->addWidget(toolbar);

    QWidget* centre = _build_canvas_side();
    // A vertical splitter that holds only the canvas at this point; stretch factor 1 gives the
    // canvas the spare height if another pane is added.
    canvas_splitter = new QSplitter(Qt::Vertical, this);
    canvas_splitter->setObjectName(QStringLiteral("boardCanvasAISplitter"));
    canvas_splitter->setChildrenCollapsible(false);
    canvas_splitter->setHandleWidth(5);
    canvas_splitter->addWidget(centre);
    canvas_splitter->setStretchFactor(0, 1);

    _build_property_panel();
    splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(canvas_splitter);
    splitter->addWidget(properties);
    // The property panel can be narrowed but not dragged shut. With stretch 1 against 0, a wider
    // window gives its extra room to the canvas.
    splitter->setCollapsible(1, false);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    // QSplitter treats these as proportions when they do not add up to its real width.
    splitter->setSizes({1000, _property_panel_width});
    // splitterMoved reports handle movement, not setSizes, so the initial sizes above do not count
    // as a change by the user.
    connect(splitter, &QSplitter::splitterMoved, this,
            [this](int position, int index) { _property_splitter_moved(position, index); });
    column->addWidget(splitter, 1);
    column->addWidget(_build_status_row());

    // eventFilter sees canvas resizes only from here on; the destructor removes this filter again.
    view->viewport()->installEventFilter(this);
    _build_left_toolbar();
}

QWidget* BoardWorkspace::_build_header() {
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("boardEditorHeader"));
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(14, 8, 12, 6);
    auto* back = new QToolButton(header);
    back->setText(QStringLiteral("返回全部灵感板"));
    back->setToolTip(QStringLiteral("返回全部灵感板"));
    connect(back, &QToolButton::clicked, this, [this] {
        // An edit still open in the property panel is committed before the page is left, otherwise
        // the signal would go out without it.
        _commit_pending_property_edit();
        emit return_to_library();
    });
    layout->addWidget(back);
    board_title_label = new QLabel(BOARD_NOT_OPEN_TEXT, header);
    board_title_label->setObjectName(QStringLiteral("boardEditorTitle"));
    board_title_label->setMinimumWidth(120);
    layout->addWidget(board_title_label, 1);
    return header;
}

// Adds a text command to the top toolbar, which must exist already. The title is more than a
// label: _apply_writable_controls decides by it whether the action is turned off on a read-only
// board.
QAction* BoardWorkspace::_action(const QString& title, const std::function<void()>& callback) {
    auto* action = new QAction(title, this);
    action->setToolTip(title);
    connect(action, &QAction::triggered, this, [this, callback] {
        _commit_pending_property_edit();
        callback();
    });
    toolbar->addAction(action);
    return action;
}

// For a checkable action Qt changes the check state before it emits triggered, so a callback that
// reads isChecked() sees the new state; the AI entry depends on this.
QAction* BoardWorkspace::_left_action(const QString& title, const QIcon& icon, const std::function<void()>& callback,
                                      bool checkable) {
    auto* action = new QAction(icon, title, this);
    action->setToolTip(title);
    action->setCheckable(checkable);
    connect(action, &QAction::triggered, this, [this, callback] {
        _commit_pending_property_edit();
        callback();
    });
    left_toolbar->addAction(action);
    return action;
}

// A menu entry that closes an open property edit before it runs, as the toolbar's own actions do.
void BoardWorkspace::_menu_entry(QMenu* menu, const QString& title, const std::function<void()>& callback) {
    connect(menu->addAction(title), &QAction::triggered, this, [this, callback] {
        _commit_pending_property_edit();
        callback();
    });
}

// A toolbar entry that opens a menu. It is an action, not a widget: when the bar is too narrow the
// entry folds into the bar's overflow menu as a submenu, where a widget would be left out.
QToolButton* BoardWorkspace::_menu_action(const QString& title, QMenu* menu) {
    QAction* action = menu->menuAction();
    action->setText(title);
    action->setToolTip(title);
    toolbar->addAction(action);
    // The toolbar makes its own button for the action. It is returned so that callers can reach
    // the action later through defaultAction(), and InstantPopup opens the menu on a plain click.
    auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(action));
    button->setPopupMode(QToolButton::InstantPopup);
    return button;
}

void BoardWorkspace::_build_top_toolbar() {
    toolbar = new QToolBar(QStringLiteral("新增卡片工具栏"), this);
    toolbar->setObjectName(QStringLiteral("boardCardToolbar"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The bar keeps only the style's narrow extent for its overflow button ("»"), which the window's
    // style draws wider; the bar reaches the window's right edge, so the button needs room beside it.
    toolbar->setContentsMargins(0, 0, 10, 0);

    // Ordered so that a narrow window folds away the arrangement commands first, and keeps adding,
    // history, the view and the exports in sight: the six kinds of card share one menu.
    add_image_action = _action(QStringLiteral("添加灵感图"), [this] { choose_images(); });
    auto* card_menu = new QMenu(toolbar);
    const QList<std::pair<QString, QString>> cards = {
        {QStringLiteral("添加文字"), QStringLiteral("text")},
        {QStringLiteral("添加色卡"), QStringLiteral("color")},
        {QStringLiteral("添加材质卡"), QStringLiteral("material")},
        {QStringLiteral("添加五金卡"), QStringLiteral("hardware")},
        {QStringLiteral("添加竞品分析卡"), QStringLiteral("competitor")},
        {QStringLiteral("添加系列企划卡"), QStringLiteral("series_plan")},
    };
    // The list is local to this function while the menu lives on, so each entry copies its kind.
    for (const auto& [title, kind] : cards) _menu_entry(card_menu, title, [this, kind] { add_card(kind); });
    add_card_button = _menu_action(QStringLiteral("添加卡片"), card_menu);
    toolbar->addSeparator();
    // Undo, redo and the group, layer and lock titles below are repeated in writing_titles; a
    // title changed here must be changed there too, or the action stays enabled on a read-only
    // board.
    undo_action = _action(QStringLiteral("撤销"), [this] { undo(); });
    redo_action = _action(QStringLiteral("重做"), [this] { redo(); });
    toolbar->addSeparator();
    _action(QStringLiteral("适应画布"), [this] { fit_content(); });
    _action(QStringLiteral("100%"), [this] { zoom_100(); });
    presentation_action = _action(QStringLiteral("演示模式"), [this] { toggle_presentation(); });

    auto* export_menu = new QMenu(toolbar);
    // The first argument chooses all content (true) or the visible area (false), the second is the
    // scale factor.
    _menu_entry(export_menu, QStringLiteral("当前可见区域 PNG（1×）"), [this] { export_png(false, 1); });
    _menu_entry(export_menu, QStringLiteral("全部内容 PNG（1×）"), [this] { export_png(true, 1); });
    _menu_entry(export_menu, QStringLiteral("全部内容 PNG（2×）"), [this] { export_png(true, 2); });
    _menu_entry(export_menu, QStringLiteral("全部内容 PNG（4×）"), [this] { export_png(true, 4); });
    _menu_entry(export_menu, QStringLiteral("复制当前可见区域"), [this] { copy_visible(); });
    export_menu->addSeparator();
    _menu_entry(export_menu, QStringLiteral("当前可见区域 PPTX（可编辑）"), [this] { export_pptx(false); });
    _menu_entry(export_menu, QStringLiteral("全部内容 PPTX（可编辑）"), [this] { export_pptx(true); });
    _menu_entry(export_menu, QStringLiteral("PDF"), [this] { export_pdf(); });
    export_menu->addSeparator();
    _menu_entry(export_menu, QStringLiteral("素材清单 CSV"), [this] { export_csv(QStringLiteral("assets")); });
    _menu_entry(export_menu, QStringLiteral("颜色清单 CSV"), [this] { export_csv(QStringLiteral("colors")); });
    _menu_entry(export_menu, QStringLiteral("材质清单 CSV"), [this] { export_csv(QStringLiteral("materials")); });
    export_button = _menu_action(QStringLiteral("导出"), export_menu);
    toolbar->addSeparator();

    auto* align_menu = new QMenu(toolbar);
    const QList<std::pair<QString, QString>> alignments = {
        {QStringLiteral("左侧对齐"), QStringLiteral("left")},
        {QStringLiteral("右侧对齐"), QStringLiteral("right")},
        {QStringLiteral("顶部对齐"), QStringLiteral("top")},
        {QStringLiteral("底部对齐"), QStringLiteral("bottom")},
        {QStringLiteral("水平居中"), QStringLiteral("hcenter")},
        {QStringLiteral("垂直居中"), QStringLiteral("vcenter")},
        {QStringLiteral("水平均匀分布"), QStringLiteral("hdistribute")},
        {QStringLiteral("垂直均匀分布"), QStringLiteral("vdistribute")},
    };
    // The mode string tells align_selected which edge, centre line or distribution to use; the
    // title is for display only.
    for (const auto& [title, mode] : alignments) _menu_entry(align_menu, title, [this, mode] { align_selected(mode); });
    align_button = _menu_action(QStringLiteral("对齐/分布"), align_menu);
    _action(QStringLiteral("群组"), [this] { group_selected(); });
    _action(QStringLiteral("取消群组"), [this] { ungroup_selected(); });
    _action(QStringLiteral("置顶"), [this] { layer_selected(QStringLiteral("top")); });
    _action(QStringLiteral("置底"), [this] { layer_selected(QStringLiteral("bottom")); });
    _action(QStringLiteral("锁定"), [this] { lock_selected(true); });
    _action(QStringLiteral("解锁"), [this] { lock_selected(false); });
}

// View and minimap layout share grid cell 0, 0, so they overlap and the map sits in the lower
// right corner. addWidget also gives the view its parent, since it was created without one.
QWidget* BoardWorkspace::_build_canvas_side() {
    auto* centre = new QWidget(this);
    auto* grid = new QGridLayout(centre);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(view, 0, 0);
    minimap = new BoardMiniMap(centre);
    minimap->bind(scene, view);
    // Its margins keep the map off the view's frame and scroll bars, whose ends it would cover.
    auto* corner = new QVBoxLayout;
    // Without this name eventFilter could not find the layout, and its margins would not follow
    // the scroll bars.
    corner->setObjectName(MINIMAP_CORNER);
    corner->addWidget(minimap, 0, Qt::AlignRight | Qt::AlignBottom);
    grid->addLayout(corner, 0, 0);
    // The view was made before the tree; the map floats above it.
    minimap->raise();
    return centre;
}

void BoardWorkspace::_build_property_panel() { properties = _build_properties(); }

QWidget* BoardWorkspace::_build_status_row() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 4, 12, 4);
    readonly_label = new QLabel(row);
    notice_label = new QLabel(row);
    save_label = new QLabel(QStringLiteral("已保存"), row);
    // Makes the label clickable: a QLabel has no clicked signal, so the release is caught in
    // eventFilter.
    save_label->installEventFilter(this);
    zoom_label = new QLabel(QStringLiteral("100%"), row);
    layout->addWidget(readonly_label);
    layout->addWidget(notice_label);
    layout->addStretch(1);
    layout->addWidget(save_label);
    layout->addSpacing(16);
    layout->addWidget(zoom_label);
    return row;
}

void BoardWorkspace::_build_left_toolbar() {
    tool_group = new QActionGroup(this);
    // Basic operation and the creation tools exclude each other. Pressing the tool that is already
    // checked leaves it checked and still runs its callback.
    tool_group->setExclusive(true);
    basic_action = _left_action(
        QStringLiteral("基本操作"), _tool_icon(QStringLiteral("select")), [this] { _return_to_basic_operation(); },
        true);
    tool_group->addAction(basic_action);
    // setChecked does not emit triggered, so _return_to_basic_operation is not run during
    // construction.
    basic_action->setChecked(true);
    // Left out of tool_group on purpose of behaviour: its check state stands for a panel being
    // open and can be on beside whichever tool is active.
    ai_action = _left_action(
        QStringLiteral("AI创作"), _tool_icon(QStringLiteral("ai")),
        [this] { _toggle_ai_panel_from_action(ai_action->isChecked()); }, true);
    for (const BoardCreationTool& tool : board_creation_tools()) {
        QAction* action = _left_action(
            tool.title, _tool_icon(tool.tool), [this, name = tool.tool] { _activate_creation_tool(name); }, true);
        // Replaces the plain title set by _left_action with one that shows the key, such as 箭头（A）.
        action->setToolTip(tool.title + QStringLiteral("（") + tool.key + QStringLiteral("）"));
        tool_group->addAction(action);
        creation_actions[tool.tool] = action;
        auto* shortcut = new QShortcut(QKeySequence(tool.key), view);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // Going through trigger() gives the key the same path as a click: the pending edit is
        // committed, the check moves within the group and the tool starts. The isEnabled test
        // keeps keys off on a read-only board.
        connect(shortcut, &QShortcut::activated, action, [action] {
            if (action->isEnabled()) action->trigger();
        });
        tool_shortcuts.append(shortcut);
    }
}

void BoardWorkspace::_install_shortcuts() {
    // These keys work only while the view or one of its children has the focus, so Delete or
    // Ctrl+Z in a property field is left to that field.
    const auto on_view = [this](const QKeySequence& keys, const std::function<void()>& run) {
        auto* shortcut = new QShortcut(keys, view);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [run] { run(); });
        return shortcut;
    };
    on_view(QKeySequence(Qt::Key_Delete), [this] { _delete_shortcut(); });
    on_view(QKeySequence(Qt::CTRL | Qt::Key_A), [this] { select_all(); });
    on_view(QKeySequence(Qt::CTRL | Qt::Key_C), [this] { copy_selected(); });
    on_view(QKeySequence(Qt::CTRL | Qt::Key_D), [this] { duplicate_selected(); });
    on_view(QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { undo(); });
    on_view(QKeySequence(Qt::CTRL | Qt::Key_Y), [this] { redo(); });
    on_view(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this] { redo(); });
    on_view(QKeySequence(Qt::CTRL | Qt::Key_0), [this] { fit_content(); });
    on_view(QKeySequence(Qt::CTRL | Qt::Key_1), [this] { zoom_100(); });
    // Paste and Escape belong to the whole workspace instead, and work with the focus in the
    // panels too. An editable line edit that has the focus claims Ctrl+V for itself first.
    paste_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_V), this);
    paste_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(paste_shortcut, &QShortcut::activated, this, [this] { paste(); });
    presentation_escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    presentation_escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(presentation_escape, &QShortcut::activated, this, [this] { _escape_pressed(); });
}

// Brings the controls in line with writable(). It can be run again at any time after construction,
// as it sets each state afresh in both directions.
void BoardWorkspace::_apply_writable_controls() {
    const bool can_write = writable();
    readonly_label->setText(can_write ? QString() : BOARD_READ_ONLY_TEXT);
    static const QSet<QString> writing_titles = {
        QStringLiteral("撤销"), QStringLiteral("重做"), QStringLiteral("群组"), QStringLiteral("取消群组"),
        QStringLiteral("置顶"), QStringLiteral("置底"), QStringLiteral("锁定"), QStringLiteral("解锁")};
    for (QAction* action : toolbar->actions()) {
        const QString text = action->text();
        // Matches by title: the prefix catches the image action and the card menu, the set catches
        // the rest. Fitting, zoom, presentation and export match neither and stay usable on a
        // read-only board.
        if (text.startsWith(QStringLiteral("添加")) || writing_titles.contains(text)) action->setEnabled(can_write);
    }
    for (const auto& [tool, action] : creation_actions) action->setEnabled(can_write);
    // The align menu's title fits neither rule above, so it is switched through its button.
    align_button->defaultAction()->setEnabled(can_write);
    property_body->setEnabled(can_write);
    view->setAcceptDrops(can_write);
    // The AI panel has not joined the page yet: its entry stays off.
    ai_action->setEnabled(can_write && ai_panel != nullptr);
    ai_action->setToolTip(ai_panel ? QStringLiteral("AI创作") : BOARD_AI_UNAVAILABLE_TIP);
}

// ----- drawn icons ---------------------------------------------------------------------------

QIcon BoardWorkspace::_tool_icon(const QString& kind) {
    // The shapes use fixed pixel coordinates reaching 27, so they do not scale with
    // BOARD_TOOL_ICON_SIZE; a smaller size would cut them off. An unknown kind falls through every
    // branch and gives a transparent icon.
    QPixmap pixmap(BOARD_TOOL_ICON_SIZE, BOARD_TOOL_ICON_SIZE);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(0x30, 0x34, 0x3B), 2));
    p.setBrush(Qt::NoBrush);
    const auto line = [&p](double x1, double y1, double x2, double y2) {
        p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
    };
    if (kind == QLatin1String("select")) {
        QPainterPath path(QPointF(5, 3));
        for (const QPointF& point :
             {QPointF(21, 17), QPointF(14, 18), QPointF(18, 25), QPointF(14, 27), QPointF(10, 20), QPointF(5, 25)})
            path.lineTo(point);
        path.closeSubpath();
        // The pointer is the one shape filled with white; the others are outlines on a transparent
        // ground.
        p.setBrush(Qt::white);
        p.drawPath(path);
    } else if (kind == QLatin1String("ai")) {
        line(6, 23, 20, 9);
        line(17, 6, 23, 12);
        line(7, 4, 7, 10);
        line(4, 7, 10, 7);
        line(21, 18, 21, 24);
        line(18, 21, 24, 21);
    } else if (kind == QLatin1String("todo")) {
        // Three rows, 8 apart, with each box starting 2 above its line. The tick below lies on the
        // middle box, which spans 12 to 17.
        for (int y : {6, 14, 22}) {
            p.drawRect(QRectF(3, y - 2, 5, 5));
            line(11, y, 24, y);
        }
        QPainterPath tick(QPointF(4, 13));
        tick.lineTo(6, 15);
        tick.lineTo(9, 11);
        p.drawPath(tick);
    } else if (kind == QLatin1String("arrow")) {
        line(4, 22, 23, 6);
        line(16, 6, 23, 6);
        line(23, 6, 23, 13);
    } else if (kind == QLatin1String("column")) {
        p.drawRoundedRect(QRectF(5, 3, 18, 22), 3, 3);
        for (int y : {8, 13, 18}) line(8, y, 20, y);
    } else if (kind == QLatin1String("table")) {
        p.drawRect(QRectF(3, 5, 22, 18));
        // Splits the 22 by 18 frame into nearly equal thirds: columns of 7, 7 and 8, and rows of 6
        // each.
        for (int x : {10, 17}) line(x, 5, x, 23);
        for (int y : {11, 17}) line(3, y, 25, y);
    } else if (kind == QLatin1String("free_text")) {
        line(5, 5, 23, 5);
        line(14, 5, 14, 24);
        line(9, 24, 19, 24);
    } else if (kind == QLatin1String("brush_stroke")) {
        line(6, 22, 20, 8);
        line(18, 6, 22, 10);
        p.drawEllipse(QRectF(3, 20, 5, 4));
    }
    // Painting has to end before the pixmap is handed to the icon, as the painter would otherwise
    // still be active on it.
    p.end();
    return QIcon(pixmap);
}

}  // namespace qimu
