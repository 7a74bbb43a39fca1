/*
 * Runs the pattern sheet workspace: lists of active and trashed sheets on the left, the editor
 * canvas in the middle, page, image and material tools on the right. One sheet at a time is
 * current. It is read from the store by load_entry, shown on the canvas, folded back from the
 * canvas by sheet_from_editor, and written only by save_current. Commands that create, copy,
 * rename, trash or restore go to the store first and then call refresh_lists, which rebuilds both
 * lists and reloads the editor. The flags unsaved_, loading_ and read_only_ decide whether an edit
 * counts, and confirm_discard_changes stands before actions that would replace edited content.
 */
#include "pattern_sheets/pattern_sheet_page.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include "boards/board_asset_picker.h"
#include "core/clipboard_snapshot.h"
#include "core/command_guard.h"
#include "core/image_codec.h"
#include "platform/user_folders.h"
#include "core/logging.h"

namespace qimu {

namespace {

// List items carry the sheet's storage id under this role. Selection and loading go through that
// id rather than through row numbers, which change whenever the lists are rebuilt.
constexpr int SHEET_ID_ROLE = Qt::UserRole;

// These texts do more than label the buttons: add_button uses them as keys in buttons_, and
// update_actions looks the buttons up by them. Each must therefore stay different from the others,
// and a new button needs its entry in update_actions if it is to be switched on and off.
const QString NEW_SHEET = QStringLiteral("＋ 新建版单");
const QString SAVE = QStringLiteral("保存");
const QString SAVE_AS = QStringLiteral("另存为");
const QString DUPLICATE = QStringLiteral("复制版单");
const QString RENAME = QStringLiteral("重命名");
const QString DELETE = QStringLiteral("删除");
const QString PREVIEW = QStringLiteral("PDF预览");
const QString EXPORT = QStringLiteral("导出PDF");
const QString RESTORE = QStringLiteral("恢复选中版单");
const QString ADD_IMAGES = QStringLiteral("＋ 添加图片");
const QString LIBRARY_IMAGES = QStringLiteral("从素材库选择");
const QString PASTE_IMAGES = QStringLiteral("粘贴图片（Ctrl+V）");
const QString DELETE_IMAGE = QStringLiteral("删除选中图片");
const QString FIT_IMAGE = QStringLiteral("适合图片区域");
const QString ROTATE_IMAGE = QStringLiteral("旋转90°");
const QString RECOVER_IMAGES = QStringLiteral("自动收回打印区域");
const QString ADD_MATERIAL = QStringLiteral("＋ 添加材料行");
const QString REMOVE_MATERIAL = QStringLiteral("删除材料行");
const QString ZOOM_OUT = QStringLiteral("缩小");
const QString ZOOM_IN = QStringLiteral("放大");

// Turns an ISO time into display text by swapping the T for a blank and cutting the tail.
// "2026-03-01T09:30:15" gives "2026-03-01 09:30" at length 16 and keeps its seconds at 19. A
// shorter or empty text passes through without failing, as left() simply returns what is there.
QString list_time(const QString& iso, int length) { return QString(iso).replace(u'T', u' ').left(length); }

// Builds a two-line entry: the title, then a code and the time of the last change. The code falls
// back from pattern number to design number to a placeholder, so the second line never starts
// blank. The caller takes the item over by adding it to a list.
QListWidgetItem* sheet_entry(const PatternSheet& sheet) {
    QString code = sheet.pattern_no;
    if (code.isEmpty()) code = sheet.design_no;
    if (code.isEmpty()) code = QStringLiteral("未填写款号");
    auto* item =
        new QListWidgetItem(sheet.title + u'\n' + code + QStringLiteral(" · ") + list_time(sheet.updated_at, 16));
    // The storage id is what the store is asked for later; the tooltip shows sheet_id, a separate
    // value meant for the reader.
    item->setData(SHEET_ID_ROLE, sheet.storage_id());
    item->setToolTip(QStringLiteral("版单ID：") + sheet.sheet_id);
    // Only the height of the hint matters here, leaving room for the two lines of text; the width
    // of 0 keeps a long title from asking for a wider list.
    item->setSizeHint(QSize(0, 54));
    return item;
}

QLabel* grey_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: #6b747d;"));
    return label;
}

QLabel* bold_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-weight: 700;"));
    return label;
}

// Makes the export name end in a PDF suffix. "sheet.PDF" stays as typed because the comparison
// ignores case, "sheet" becomes "sheet.pdf", and "sheet.txt" loses its last three characters,
// keeps the dot and becomes "sheet.pdf". Callers must use the returned path from then on, since it
// may differ from the chosen one.
QString pdf_path(const QString& chosen) {
    const QFileInfo info(chosen);
    const QString suffix = info.suffix();
    if (suffix.compare(QStringLiteral("pdf"), Qt::CaseInsensitive) == 0) return chosen;
    if (suffix.isEmpty()) return chosen + QStringLiteral(".pdf");
    return chosen.left(chosen.size() - suffix.size()) + QStringLiteral("pdf");
}

// The least zoom of the steps; fitting a narrow pane may go below it.
constexpr int LEAST_ZOOM = 50;

// The zoom "适合窗口" applies: the page's fit, or less where the sheet would not fit the width
// even at the least zoom.
int fitted_zoom(int visible_width) {
    // The 28 pixels are the same allowance that fit_zoom subtracts, so both work from one usable
    // width. For a 400 pixel pane room is 372, while fit_zoom calculates with its floor of 500;
    // that difference is why the result still has to be checked against room.
    const int room = visible_width - 28;
    const int zoom = std::max(PatternSheetPage::fit_zoom(visible_width), LEAST_ZOOM);
    if (PatternSheetEditorCanvas::BASE_WIDTH * zoom / 100 <= room) return zoom;
    // Reached only when the sheet is wider than the room at the zoom found above. The division
    // rounds down, so the sheet ends up no wider than the room, and a pane narrower than the
    // allowance gives 0 rather than a negative zoom.
    return std::max(room, 0) * 100 / PatternSheetEditorCanvas::BASE_WIDTH;
}

}  // namespace

// The store is dereferenced while the members are set up and used through a bare pointer
// afterwards, so it must not be null and must outlive the page. The order in the body matters:
// set_read_only touches the labels, canvas and buttons that build creates, and refresh_lists comes
// last because it loads a sheet into the finished editor.
PatternSheetPage::PatternSheetPage(PatternSheetStore* store, AssetCatalogProvider asset_catalog_provider,
                                   AssetResolver asset_record_resolver, bool read_only, QWidget* parent)
    : QWidget(parent),
      store_(store),
      asset_catalog_provider_(std::move(asset_catalog_provider)),
      asset_record_resolver_(std::move(asset_record_resolver)),
      read_only_(read_only),
      renderer_(DEFAULT_PATTERN_SHEET_FONT, store->root()) {
    setObjectName(QStringLiteral("patternSheetPage"));
    build();
    set_read_only(read_only_);
    refresh_lists();
}

PatternSheetPage::~PatternSheetPage() = default;

// Creates a button whose click runs the command through run_guarded under the button's own label.
// Label and command are captured by value because the arguments are gone by the time of a click.
// Registering the button in buttons_ is what lets update_actions reach it; a second button with
// the same label would take the first one's place there.
QPushButton* PatternSheetPage::add_button(const QString& label, QWidget* parent, const std::function<void()>& command) {
    auto* button = new QPushButton(label, parent);
    connect(button, &QPushButton::clicked, this, [this, label, command] { run_guarded(this, label, command); });
    buttons_.insert(label, button);
    return button;
}

// Creates the widgets and connections once. No sheet is loaded here, so the connections may assume
// that the remaining widgets exist by the time they fire.
void PatternSheetPage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 12, 16, 14);
    outer->setSpacing(10);

    auto* heading = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(QStringLiteral("版单制作表"), this);
    title->setObjectName(QStringLiteral("patternSheetPageTitle"));
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    titles->addWidget(title);
    titles->addWidget(grey_label(QStringLiteral("皮具 / 女包开发版单 · 结构化编辑 · A4横向矢量PDF"), this));
    heading->addLayout(titles);
    heading->addStretch(1);
    read_only_label = grey_label(QStringLiteral("本地保存"), this);
    heading->addWidget(read_only_label);
    outer->addLayout(heading);

    auto* toolbar = new QFrame(this);
    toolbar->setObjectName(QStringLiteral("patternSheetToolbar"));
    auto* tools = new QHBoxLayout(toolbar);
    tools->setContentsMargins(8, 6, 8, 6);
    tools->setSpacing(6);
    tools->addWidget(add_button(NEW_SHEET, toolbar, [this] { new_sheet(); }));
    tools->addWidget(add_button(SAVE, toolbar, [this] { save_current(); }));
    tools->addWidget(add_button(SAVE_AS, toolbar, [this] { save_as(); }));
    tools->addWidget(add_button(DUPLICATE, toolbar, [this] { duplicate_current(); }));
    tools->addWidget(add_button(RENAME, toolbar, [this] { rename_current(); }));
    tools->addWidget(add_button(DELETE, toolbar, [this] { delete_current(); }));
    tools->addWidget(add_button(PREVIEW, toolbar, [this] { preview_pdf(); }));
    tools->addWidget(add_button(EXPORT, toolbar, [this] { export_pdf(); }));
    tools->addStretch(1);
    outer->addWidget(toolbar);

    // Sheet files that a listing could not read are named here, with the reason, instead of
    // vanishing from the lists.
    read_failure_label = new QLabel(this);
    read_failure_label->setObjectName(QStringLiteral("patternSheetReadFailures"));
    read_failure_label->setWordWrap(true);
    read_failure_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    read_failure_label->setStyleSheet(QStringLiteral("color: #a05a00; background: #fff8d5; padding: 8px;"));
    read_failure_label->hide();
    outer->addWidget(read_failure_label);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("patternSheetWorkspaceSplitter"));
    outer->addWidget(splitter, 1);

    auto* project = new QWidget(splitter);
    project->setObjectName(QStringLiteral("patternSheetProjectPanel"));
    project->setMinimumWidth(220);
    project->setMaximumWidth(300);
    auto* project_layout = new QVBoxLayout(project);
    project_layout->setContentsMargins(0, 0, 0, 0);
    project_layout->addWidget(new QLabel(QStringLiteral("版单项目"), project));
    list_tabs = new QTabWidget(project);
    active_list = new QListWidget(list_tabs);
    active_list->setObjectName(QStringLiteral("patternSheetActiveList"));
    trash_list = new QListWidget(list_tabs);
    trash_list->setObjectName(QStringLiteral("patternSheetTrashList"));
    list_tabs->addTab(active_list, QStringLiteral("正常版单"));
    list_tabs->addTab(trash_list, QStringLiteral("回收站"));
    project_layout->addWidget(list_tabs, 1);
    project_layout->addWidget(add_button(RESTORE, project, [this] { restore_current(); }));
    // Both lists share one handler and pass themselves along. entry_changed needs to know the
    // sender because the list on the hidden tab can change its current item too.
    for (QListWidget* list : {active_list, trash_list}) {
        connect(list, &QListWidget::currentItemChanged, this, [this, list] {
            run_guarded(this, QStringLiteral("load_pattern_sheet"), [&] { entry_changed(list); });
        });
    }
    connect(list_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        run_guarded(this, QStringLiteral("switch_pattern_sheet_tab"), [&] { tab_changed(index); });
    });

    canvas_scroll = new QScrollArea(splitter);
    canvas_scroll->setObjectName(QStringLiteral("patternSheetCanvasScroll"));
    canvas_scroll->setAlignment(Qt::AlignCenter);
    canvas_scroll->setStyleSheet(QStringLiteral("QScrollArea#patternSheetCanvasScroll { background: #D9DEE3; }"));
    canvas_scroll->viewport()->setStyleSheet(QStringLiteral("background: #D9DEE3;"));
    // The canvas resolves image paths through the store and gets no parent here; setWidget below
    // hands it to the scroll area, which then owns it. The lambda holds the store pointer itself,
    // not the page.
    canvas_ = new PatternSheetEditorCanvas(
        [store = store_](const QString& asset_path) { return store->resolve_asset(asset_path); }, read_only_);
    canvas_scroll->setWidget(canvas_);
    connect(canvas_, &PatternSheetEditorCanvas::changed, this,
            [this] { run_guarded(this, QStringLiteral("pattern_sheet_changed"), [this] { editor_changed(); }); });
    // The connections and the image buttons further down capture this pointer once. Replacing the
    // canvas's image area later would leave them pointing at the old one.
    ProductImageCanvas* images = canvas_->product_image_canvas;
    connect(images, &ProductImageCanvas::paste_requested, this,
            [this] { run_guarded(this, PASTE_IMAGES, [this] { paste_images(); }); });
    // The drop position travels with the paths, and add_image_paths uses it only when a single
    // image was imported.
    connect(images, &ProductImageCanvas::files_dropped, this, [this](const QStringList& paths, QPointF point) {
        run_guarded(this, QStringLiteral("drop_pattern_images"), [&] { add_image_paths(paths, point); });
    });

    // On a short window the panel scrolls rather than squeezing its buttons and labels below
    // their height; its width stays that of the splitter pane.
    settings_scroll = new QScrollArea(splitter);
    settings_scroll->setObjectName(QStringLiteral("patternSheetSettingsScroll"));
    settings_scroll->setFrameShape(QFrame::NoFrame);
    // Lets the panel follow the width of the scroll area. Together with the disabled horizontal
    // bar, this makes long labels wrap instead of running out of view sideways.
    settings_scroll->setWidgetResizable(true);
    settings_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    settings_scroll->setMinimumWidth(210);
    settings_scroll->setMaximumWidth(270);
    auto* settings = new QWidget;
    settings->setObjectName(QStringLiteral("patternSheetSettingsPanel"));
    auto* side = new QVBoxLayout(settings);
    side->setContentsMargins(0, 0, 0, 0);
    side->addWidget(bold_label(QStringLiteral("页面设置"), settings));
    side->addWidget(new QLabel(QStringLiteral("纸张：A4（297 × 210 mm）"), settings));
    side->addWidget(new QLabel(QStringLiteral("方向：横向 Landscape"), settings));
    side->addWidget(new QLabel(QStringLiteral("建议打印边距：8 mm"), settings));
    side->addSpacing(8);
    side->addWidget(new QLabel(QStringLiteral("画布缩放"), settings));
    zoom_combo = new QComboBox(settings);
    zoom_combo->setObjectName(QStringLiteral("patternSheetZoomCombo"));
    // The item data holds the zoom in percent, with 0 marking the entry that is calculated from
    // the window. zoom_to_entry and the findData calls depend on these values, not on the visible
    // text.
    zoom_combo->addItem(QStringLiteral("适合窗口"), 0);
    zoom_combo->addItem(QStringLiteral("75%"), 75);
    zoom_combo->addItem(QStringLiteral("100%"), 100);
    zoom_combo->addItem(QStringLiteral("125%"), 125);
    zoom_combo->setCurrentIndex(2);
    // The activated signal comes only from a choice by the user, so setting the index from code
    // does not count as picking a zoom. With currentIndexChanged, fitting the sheet on opening
    // could have switched off further fitting.
    connect(zoom_combo, &QComboBox::activated, this,
            [this](int index) { run_guarded(this, QStringLiteral("zoom"), [&] { zoom_to_entry(index); }); });
    side->addWidget(zoom_combo);
    auto* zoom_row = new QHBoxLayout;
    zoom_row->addWidget(add_button(ZOOM_OUT, settings, [this] { zoom_step(-25); }));
    zoom_row->addWidget(add_button(ZOOM_IN, settings, [this] { zoom_step(25); }));
    side->addLayout(zoom_row);
    side->addSpacing(12);
    side->addWidget(bold_label(QStringLiteral("产品图片"), settings));
    side->addWidget(add_button(ADD_IMAGES, settings, [this] { choose_local_images(); }));
    side->addWidget(add_button(LIBRARY_IMAGES, settings, [this] { choose_library_images(); }));
    side->addWidget(add_button(PASTE_IMAGES, settings, [this] { paste_images(); }));
    // The image commands go straight to the image canvas with no check of their own;
    // update_actions keeps these buttons disabled unless an active sheet is open for editing.
    side->addWidget(add_button(DELETE_IMAGE, settings, [images] { images->delete_selected(); }));
    side->addWidget(add_button(FIT_IMAGE, settings, [images] { images->fit_selected(); }));
    side->addWidget(add_button(ROTATE_IMAGE, settings, [images] { images->rotate_selected(); }));
    side->addWidget(add_button(RECOVER_IMAGES, settings, [images] { images->recover_all(); }));
    auto* hint = grey_label(QStringLiteral("支持多选、拖入和连续粘贴；点击图片后可拖动或从四角等比缩放。"), settings);
    hint->setWordWrap(true);
    side->addWidget(hint);
    side->addSpacing(12);
    side->addWidget(bold_label(QStringLiteral("材料行"), settings));
    side->addWidget(add_button(ADD_MATERIAL, settings, [this] { canvas_->add_material_row(); }));
    side->addWidget(add_button(REMOVE_MATERIAL, settings, [this] { remove_material_row(); }));
    warning_label = new QLabel(settings);
    warning_label->setObjectName(QStringLiteral("patternSheetPrintWarning"));
    warning_label->setWordWrap(true);
    warning_label->setStyleSheet(QStringLiteral("color: #a05a00; background: #fff8d5; padding: 8px;"));
    warning_label->hide();
    side->addWidget(warning_label);
    side->addStretch(1);
    sheet_meta_label = grey_label(QStringLiteral("尚未选择版单"), settings);
    sheet_meta_label->setWordWrap(true);
    side->addWidget(sheet_meta_label);
    settings_scroll->setWidget(settings);

    // Extra window width goes to the middle pane alone; the side panels keep their widths within
    // the limits set above.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setStretchFactor(2, 0);
    splitter->setSizes({240, 1000, 230});

    // A sheet opens no wider than its pane: fitted to it until the user picks a zoom.
    canvas_scroll->installEventFilter(this);

    save_shortcut = new QShortcut(QKeySequence::Save, this);
    // The shortcut works while the focus is on the page or in one of its child widgets, such as a
    // text field on the canvas, and leaves the same keys free elsewhere in the window.
    save_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(save_shortcut, &QShortcut::activated, this, [this] {
        // A shortcut does not pass through the button, so the button's enabled state is checked
        // here. Without this, Ctrl+S would still run the save command in read-only mode or on the
        // trash tab.
        if (buttons_.value(SAVE)->isEnabled()) run_guarded(this, SAVE, [this] { save_current(); });
    });
}

// Shows a box and returns the standard button that ended it. When run_box is set it picks the
// button in place of exec, so the box need not be displayed. No button at all becomes NoButton,
// which callers treat as a refusal: confirm_discard_changes returns false and delete_current
// stops.
QMessageBox::StandardButton PatternSheetPage::ask(QMessageBox& box) {
    QAbstractButton* clicked = nullptr;
    if (run_box) {
        clicked = run_box(box);
    } else {
        box.exec();
        clicked = box.clickedButton();
    }
    return clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
}

void PatternSheetPage::show_warning(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    ask(box);
}

// Switches page and store together, so that the store's write permission always matches what the
// buttons offer. The editor mode and button states are derived from read_only_ and must be
// refreshed after it is set.
void PatternSheetPage::set_read_only(bool flag) {
    read_only_ = flag;
    store_->set_writable(!flag);
    read_only_label->setText(flag ? QStringLiteral("只读模式") : QStringLiteral("本地保存"));
    apply_editor_mode();
    update_actions();
}

void PatternSheetPage::apply_editor_mode() {
    // Nothing typed into a trashed sheet could ever be saved, so its editor takes no typing.
    canvas_->set_read_only(read_only_ || !current_sheet_ || !active_tab_shown());
}

// Recalculates every button's state from three facts: whether a sheet is current, whether the
// active tab is shown, and whether writing is allowed. Call it after changing one of them, as
// nothing updates the buttons on its own.
void PatternSheetPage::update_actions() {
    const bool sheet = current_sheet_.has_value();
    const bool active = active_tab_shown();
    const bool writable = !read_only_;
    const bool edit = sheet && active && writable;
    // Preview and export need only a sheet, so they also work in read-only mode and for trashed
    // sheets. Restore is the one writing command that requires the trash tab. The library button
    // also depends on both asset callbacks being set.
    const QHash<QString, bool> enabled = {
        {NEW_SHEET, writable},
        {SAVE, edit},
        {SAVE_AS, edit},
        {DUPLICATE, edit},
        {RENAME, edit},
        {DELETE, edit},
        {PREVIEW, sheet},
        {EXPORT, sheet},
        {RESTORE, sheet && !active && writable},
        {ADD_IMAGES, edit},
        {LIBRARY_IMAGES, edit && asset_catalog_provider_ && asset_record_resolver_},
        {PASTE_IMAGES, edit},
        {DELETE_IMAGE, edit},
        {FIT_IMAGE, edit},
        {ROTATE_IMAGE, edit},
        {RECOVER_IMAGES, edit},
        {ADD_MATERIAL, edit},
        {REMOVE_MATERIAL, edit},
        {ZOOM_OUT, true},
        {ZOOM_IN, true},
    };
    for (auto it = enabled.begin(); it != enabled.end(); ++it) {
        // value() yields a null pointer for a label that has no button, so an entry in the table
        // without a matching button is passed over.
        if (QPushButton* b = buttons_.value(it.key())) b->setEnabled(it.value());
    }
}

void PatternSheetPage::update_meta_label() {
    if (!current_sheet_) {
        sheet_meta_label->setText(QStringLiteral("尚未选择版单"));
        return;
    }
    // The 32-character id is one word wider than the panel: invisible break chances every eight
    // characters let it wrap there. The label is not selectable, so nobody copies them.
    QString id = current_sheet_->sheet_id;
    // Works from the back so that each insertion leaves the positions still to come unchanged. For
    // 32 characters the start is 32 - 0 - 8 = 24, followed by 16 and 8; for 30 it is 30 - 6 = 24.
    // The start is never the end of the id, and an empty id starts at -8 and skips the loop.
    for (qsizetype at = id.size() - id.size() % 8 - (id.size() % 8 == 0 ? 8 : 0); at > 0; at -= 8)
        id.insert(at, QChar(0x200B));
    sheet_meta_label->setText(QStringLiteral("版单ID：") + id + u'\n' + QStringLiteral("创建：") +
                              list_time(current_sheet_->created_at, 19) + u'\n' + QStringLiteral("修改：") +
                              list_time(current_sheet_->updated_at, 19));
}

// Returns the current sheet with the editor's contents applied, or nothing when no sheet is
// current. When writing is allowed this also updates current_sheet_ in place, so current_sheet_
// can be ahead of the stored file and only unsaved_ tells whether it is. In read-only mode the
// contents go into a copy and current_sheet_ stays as loaded.
std::optional<PatternSheet> PatternSheetPage::sheet_from_editor() {
    if (!current_sheet_) return std::nullopt;
    if (!read_only_) return canvas_->apply_to_sheet(*current_sheet_);
    PatternSheet copy = *current_sheet_;
    return canvas_->apply_to_sheet(copy);
}

// Checks the layout of what is on screen rather than of the saved file, so a warning appears and
// goes away while the user types. Without a current sheet the list is empty and the label is
// hidden.
void PatternSheetPage::refresh_warnings() {
    const std::optional<PatternSheet> sheet = sheet_from_editor();
    const QStringList warnings = sheet ? renderer_.layout_warnings(*sheet) : QStringList();
    warning_label->setText(warnings.join(u'\n'));
    warning_label->setVisible(!warnings.isEmpty());
}

void PatternSheetPage::editor_changed() {
    // Filling the canvas from code can emit the same signal as typing. loading_ keeps a freshly
    // loaded sheet from being marked as unsaved.
    if (loading_ || read_only_) return;
    if (current_sheet_ && active_tab_shown()) unsaved_ = true;
    refresh_warnings();
}

// Answers whether the caller may go on and replace the editor's contents. It returns true at once
// when there is nothing that could be saved. A save that fails counts as a refusal, so edits are
// not dropped after an error. Choosing to save also rebuilds both lists, so callers must not keep
// list item pointers across this call.
bool PatternSheetPage::confirm_discard_changes() {
    if (!unsaved_ || !current_sheet_ || read_only_ || !active_tab_shown()) return true;
    QMessageBox box(QMessageBox::Question, QStringLiteral("保存修改"),
                    QStringLiteral("当前版单有未保存的修改，是否保存？"),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    box.button(QMessageBox::Save)->setText(QStringLiteral("保存"));
    box.button(QMessageBox::Discard)->setText(QStringLiteral("不保存"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    box.setDefaultButton(QMessageBox::Save);
    // Closing the box with Escape counts as cancelling, which keeps the edited sheet open.
    box.setEscapeButton(QMessageBox::Cancel);
    const QMessageBox::StandardButton answer = ask(box);
    if (answer == QMessageBox::Save) return save_current();
    // "不保存" lets the caller go on; the edits are gone only once it reloads the editor. A
    // caller that ends up replacing nothing leaves them on screen, still unsaved, so that the
    // next close or switch asks again.
    return answer == QMessageBox::Discard;
}

void PatternSheetPage::select_entry(QListWidget* list, const QString& sheet_id) {
    // Selecting from code must not run entry_changed, which would ask about unsaved edits and load
    // the sheet a second time. An id that is not in the list leaves the selection as it was.
    const QSignalBlocker blocker(list);
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->data(SHEET_ID_ROLE).toString() == sheet_id) {
            list->setCurrentRow(row);
            return;
        }
    }
}

// Puts the page into the state without a sheet. current_sheet_ is emptied first because the calls
// below derive the editor mode, labels and buttons from it; the canvas shows a blank sheet and
// takes no typing.
void PatternSheetPage::clear_current() {
    current_sheet_.reset();
    unsaved_ = false;
    loading_ = true;
    canvas_->load_sheet(PatternSheet::create());
    loading_ = false;
    apply_editor_mode();
    update_meta_label();
    refresh_warnings();
    update_actions();
}

// Reads a sheet and makes it current, replacing whatever the editor held without asking; callers
// settle unsaved edits beforehand. The read comes before any member is changed, so on failure the
// previous sheet stays current and on screen, and false is returned after the warning.
bool PatternSheetPage::load_entry(const QString& sheet_id, bool deleted) {
    PatternSheet sheet;
    try {
        sheet = store_->load(sheet_id, deleted);
    } catch (const Error& failure) {
        show_warning(QStringLiteral("无法读取版单"), failure.message());
        return false;
    }
    current_sheet_ = sheet;
    current_deleted_ = deleted;
    loading_ = true;
    // Lowers loading_ when the function is left, even by an exception. If the flag stayed up,
    // editor_changed would ignore all later typing and unsaved edits would go unnoticed.
    struct Lower {
        bool& flag;
        ~Lower() { flag = false; }
    } lower{loading_};
    // Depends on current_sheet_ having been set above: coming from the state without a sheet, the
    // canvas would otherwise stay closed to typing.
    apply_editor_mode();
    canvas_->load_sheet(sheet);
    // Cleared after the canvas has been filled, so the editor and the stored sheet count as equal
    // from here on.
    unsaved_ = false;
    update_meta_label();
    refresh_warnings();
    update_actions();
    return true;
}

// Shows unreadable files of both folders in one label, with the trashed ones marked as such, and
// hides the label when there are none.
void PatternSheetPage::show_read_failures(const QList<PatternSheetReadFailure>& active,
                                          const QList<PatternSheetReadFailure>& trashed) {
    QStringList lines;
    for (const PatternSheetReadFailure& failure : active) lines << failure.file_name + u'：' + failure.reason;
    for (const PatternSheetReadFailure& failure : trashed)
        lines << QStringLiteral("回收站中的 ") + failure.file_name + u'：' + failure.reason;
    // Each listing reads the folders again: the log gets a failure when it first shows, not on
    // every refresh.
    if (lines != logged_read_failures_) {
        for (const QString& line : lines) {
            if (!logged_read_failures_.contains(line))
                get_logger(QStringLiteral("qimu.pattern_sheets"))
                    .warning(QStringLiteral("Pattern sheet file left out of the list, in %1: %2")
                                 .arg(QDir::toNativeSeparators(store_->root()), line));
        }
        // Keeps only the present failures. A line that disappears and later returns is therefore
        // logged again, while one that stays is logged once.
        logged_read_failures_ = lines;
    }
    if (lines.isEmpty()) {
        read_failure_label->clear();
        read_failure_label->hide();
        return;
    }
    read_failure_label->setText(QStringLiteral("%1 个版单文件无法读取，未列出：\n").arg(lines.size()) +
                                lines.join(u'\n'));
    read_failure_label->show();
}

// Rereads both folders, refills the lists and settles which sheet is open. With an id found in the
// shown list, that sheet is loaded; found in the other list, it is only selected there. Without a
// match the first entry of the shown list is loaded, and an empty list clears the editor. Loading
// replaces the editor's contents without a question, so unsaved edits must be dealt with before
// the call.
void PatternSheetPage::refresh_lists(const QString& select_id) {
    // A missing folder is no listing: it leaves the store's failures as they were.
    const auto failures_in = [this](const QString& folder) {
        return QFileInfo(folder).isDir() ? store_->last_failures() : QList<PatternSheetReadFailure>();
    };
    const QList<PatternSheet> active = store_->list_sheets();
    // Must be fetched before the trash is listed, because last_failures speaks for the latest
    // listing only.
    const QList<PatternSheetReadFailure> active_failures = failures_in(store_->root());
    const QList<PatternSheet> trashed = store_->list_sheets(true);
    const QList<PatternSheetReadFailure> trash_failures = failures_in(store_->trash_dir());
    show_read_failures(active_failures, trash_failures);
    QListWidget* noted_list = nullptr;
    for (auto [list, sheets] : {std::pair{active_list, &active}, std::pair{trash_list, &trashed}}) {
        // Clearing and refilling a list changes its current item several times; with signals on,
        // each change could reach entry_changed and load a sheet halfway through the rebuild.
        const QSignalBlocker blocker(list);
        list->clear();
        for (const PatternSheet& sheet : *sheets) {
            list->addItem(sheet_entry(sheet));
            // The first match wins, and the active list is filled first, so an id present in both
            // lists resolves to the active sheet.
            if (!select_id.isEmpty() && sheet.storage_id() == select_id && !noted_list) noted_list = list;
        }
    }
    // Reports the active sheets only; neither trashed sheets nor unreadable files are counted.
    emit sheet_count_changed(int(active.size()));

    QListWidget* shown = active_tab_shown() ? active_list : trash_list;
    if (noted_list) {
        select_entry(noted_list, select_id);
        if (noted_list == shown) load_entry(select_id, noted_list == trash_list);
        return;
    }
    if (shown->count() > 0) {
        select_entry(shown, shown->item(0)->data(SHEET_ID_ROLE).toString());
        if (!load_entry(shown->item(0)->data(SHEET_ID_ROLE).toString(), shown == trash_list)) return;
        return;
    }
    clear_current();
}

// Handles a new selection by the user. The list has already moved to the new row when this runs,
// so refusing or failing means moving the selection back to the sheet that is still open.
void PatternSheetPage::entry_changed(QListWidget* list) {
    const bool trash = list == trash_list;
    // True when the signal came from the list on the hidden tab: the trash list while active
    // sheets are shown, or the reverse. Such a change must not replace the open sheet.
    if (trash == active_tab_shown()) return;
    QListWidgetItem* item = list->currentItem();
    if (!item) return;
    // The id is copied out now because saving inside confirm_discard_changes rebuilds the lists
    // and deletes this item.
    const QString id = item->data(SHEET_ID_ROLE).toString();
    // The folder is compared as well as the id, so an active and a trashed sheet with the same id
    // are not taken for one another.
    if (current_sheet_ && current_sheet_->storage_id() == id && current_deleted_ == trash) return;
    if (!confirm_discard_changes()) {
        // The edited sheet stays current, and so does its entry.
        if (current_sheet_) select_entry(list, current_sheet_->storage_id());
        return;
    }
    // Needed after a save, which selects the saved sheet again; this moves the selection to the
    // entry the user clicked.
    select_entry(list, id);
    if (!load_entry(id, trash) && current_sheet_) select_entry(list, current_sheet_->storage_id());
}

// Runs after the tab bar has already switched, with shown_tab_ still holding the previous tab. A
// refusal sets the bar back to shown_tab_, with signals blocked so that the way back does not
// trigger another round.
void PatternSheetPage::tab_changed(int index) {
    if (index == shown_tab_) return;
    if (!confirm_discard_changes()) {
        const QSignalBlocker blocker(list_tabs);
        list_tabs->setCurrentIndex(shown_tab_);
        return;
    }
    // Moves on only once the question about unsaved edits is settled. From here the list of the
    // new tab decides what is open.
    shown_tab_ = index;
    QListWidget* list = index == ACTIVE_TAB ? active_list : trash_list;
    if (list->count() == 0) {
        clear_current();
        return;
    }
    // Returns to the entry last selected on this tab, or to the first one. The item is looked up
    // after the question because saving there rebuilds the lists.
    QListWidgetItem* item = list->currentItem() ? list->currentItem() : list->item(0);
    const QString id = item->data(SHEET_ID_ROLE).toString();
    select_entry(list, id);
    if (!load_entry(id, index == TRASH_TAB)) {
        apply_editor_mode();
        update_actions();
    }
}

// Creates a sheet in the store, with the given values or with none, and opens it. Nothing is
// returned in read-only mode, when the user keeps the edited sheet, or when the store fails; in
// the last case the open sheet remains as it was.
std::optional<PatternSheet> PatternSheetPage::new_sheet(const std::optional<Json>& values) {
    if (read_only_ || !confirm_discard_changes()) return std::nullopt;
    PatternSheet created;
    try {
        created = store_->create(values.value_or(Json::object()));
    } catch (const Error& failure) {
        show_warning(QStringLiteral("新建版单失败"), failure.message());
        return std::nullopt;
    }
    {
        // The tab is switched with signals blocked and shown_tab_ is set by hand. Letting
        // tab_changed run would load the tab's previous entry first, only for refresh_lists to
        // replace it with the new sheet.
        const QSignalBlocker blocker(list_tabs);
        list_tabs->setCurrentIndex(ACTIVE_TAB);
        shown_tab_ = ACTIVE_TAB;
    }
    unsaved_ = false;
    refresh_lists(created.storage_id());
    emit status_message(QStringLiteral("已新建版单"));
    return current_sheet_ ? current_sheet_ : std::optional<PatternSheet>(created);
}

// Saves the editor's contents and reports success. On failure unsaved_ stays set and the edits
// stay on screen, so the user can try again and is still asked before leaving the sheet.
bool PatternSheetPage::save_current() {
    if (!writable_sheet()) return false;
    // Called for its side effect: it writes the editor's contents into current_sheet_, which is
    // what the store receives next. Without it the fields would be saved as they last stood in
    // memory.
    sheet_from_editor();
    try {
        store_->save(*current_sheet_);
    } catch (const Error& failure) {
        show_warning(QStringLiteral("保存版单失败"), QStringLiteral("原版单已保留。\n\n") + failure.message());
        return false;
    }
    unsaved_ = false;
    refresh_lists(current_sheet_->storage_id());
    // load_entry refreshes this label too, but not when its read fails; this call covers that
    // case.
    update_meta_label();
    emit status_message(QStringLiteral("版单已安全保存"));
    return true;
}

// Copies the sheet under a new name and opens the copy. A given title skips the input dialog. A
// cancelled dialog, or a name that is empty after trimming, ends the command before anything is
// written.
std::optional<PatternSheet> PatternSheetPage::save_as(const std::optional<QString>& title) {
    if (!writable_sheet()) return std::nullopt;
    QString name;
    if (title) {
        name = *title;
    } else {
        bool ok = false;
        name = QInputDialog::getText(this, QStringLiteral("另存为"), QStringLiteral("新版单名称"), QLineEdit::Normal,
                                     current_sheet_->title + QStringLiteral(" 副本"), &ok);
        if (!ok) return std::nullopt;
    }
    name = name.trimmed();
    if (name.isEmpty()) return std::nullopt;
    save_current();
    PatternSheet copy;
    try {
        copy = store_->duplicate(current_sheet_->storage_id(), name);
    } catch (const Error& failure) {
        show_warning(QStringLiteral("另存为失败"), failure.message());
        return std::nullopt;
    }
    unsaved_ = false;
    refresh_lists(copy.storage_id());
    return copy;
}

std::optional<PatternSheet> PatternSheetPage::duplicate_current() {
    if (!writable_sheet()) return std::nullopt;
    save_current();
    PatternSheet copy;
    try {
        copy = store_->duplicate(current_sheet_->storage_id());
    } catch (const Error& failure) {
        show_warning(QStringLiteral("复制版单失败"), failure.message());
        return std::nullopt;
    }
    unsaved_ = false;
    refresh_lists(copy.storage_id());
    emit status_message(QStringLiteral("版单已复制"));
    return copy;
}

// Renames the stored sheet and reloads it. Unsaved edits are settled first because the reload at
// the end replaces the editor's contents. The dialog proposes the title as it stands in the
// editor.
bool PatternSheetPage::rename_current(const std::optional<QString>& title) {
    if (!writable_sheet() || !confirm_discard_changes()) return false;
    QString name;
    if (title) {
        name = *title;
    } else {
        bool ok = false;
        name = QInputDialog::getText(this, QStringLiteral("重命名版单"), QStringLiteral("版单名称"), QLineEdit::Normal,
                                     canvas_->title_edit->text(), &ok);
        if (!ok) return false;
    }
    // Copied so that the same id serves for the rename and for finding the sheet again after the
    // lists are rebuilt.
    const QString id = current_sheet_->storage_id();
    try {
        store_->rename(id, name);
    } catch (const Error& failure) {
        show_warning(QStringLiteral("重命名失败"), failure.message());
        return false;
    }
    unsaved_ = false;
    refresh_lists(id);
    return true;
}

// Moves the sheet to the trash after up to two questions, one about unsaved edits and one about
// the move itself; confirmed skips only the second. Any answer other than Yes, including closing
// the box, leaves the sheet where it is.
bool PatternSheetPage::delete_current(bool confirmed) {
    if (!writable_sheet() || !confirm_discard_changes()) return false;
    if (!confirmed) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("移入版单回收站"),
                        QStringLiteral("确定将“%1”移入回收站吗？").arg(current_sheet_->title),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        const QMessageBox::StandardButton answer = ask(box);
        if (answer != QMessageBox::Yes) return false;
    }
    try {
        store_->move_to_trash(current_sheet_->storage_id());
    } catch (const Error& failure) {
        show_warning(QStringLiteral("删除失败"), failure.message());
        return false;
    }
    // The sheet is dropped before the refresh because load_entry keeps the current sheet when a
    // read fails. Otherwise a trashed sheet could remain current on the active tab. The refresh
    // then opens the first remaining entry or clears the editor.
    current_sheet_.reset();
    unsaved_ = false;
    refresh_lists();
    emit status_message(QStringLiteral("版单已移入回收站"));
    return true;
}

// Works only from the trash tab. No question about edits is needed, since the editor takes no
// typing there. After the restore the page switches to the active tab without running tab_changed
// and finds the sheet again by its id.
bool PatternSheetPage::restore_current() {
    if (!current_sheet_ || read_only_ || active_tab_shown()) return false;
    const QString id = current_sheet_->storage_id();
    try {
        store_->restore(id);
    } catch (const Error& failure) {
        show_warning(QStringLiteral("恢复失败"), failure.message());
        return false;
    }
    {
        const QSignalBlocker blocker(list_tabs);
        list_tabs->setCurrentIndex(ACTIVE_TAB);
        shown_tab_ = ACTIVE_TAB;
    }
    unsaved_ = false;
    refresh_lists(id);
    emit status_message(QStringLiteral("版单已恢复"));
    return true;
}

// Previews the editor's present contents, saved or not, and returns null without a sheet. An
// earlier preview is disposed of through deleteLater, which waits for the event loop and so does
// not destroy a dialog that is still handling an event.
PatternSheetPrintPreviewDialog* PatternSheetPage::preview_pdf() {
    const std::optional<PatternSheet> sheet = sheet_from_editor();
    if (!sheet) return nullptr;
    if (preview_) preview_->deleteLater();
    preview_ = new PatternSheetPrintPreviewDialog(*sheet, renderer_, this);
    // Modality has to be set before show(), as Qt does not apply a change to a window that is
    // already visible.
    preview_->setWindowModality(Qt::WindowModal);
    preview_->show();
    return preview_;
}

// Combines the user's documents folder with a file name that the renderer derives from the sheet,
// to give the save dialog its starting point.
QString PatternSheetPage::pdf_export_proposal(const PatternSheet& sheet) {
    return platform::dialog_start_path(platform::UserFolder::documents, PatternSheetRenderer::safe_pdf_filename(sheet));
}

// Exports what is on screen without saving the sheet. A given path skips the dialog, and a
// cancelled dialog arrives as an empty path and writes nothing. The returned path is the one
// written, after pdf_path has settled the suffix.
std::optional<QString> PatternSheetPage::export_pdf(const std::optional<QString>& path) {
    if (!current_sheet_) return std::nullopt;
    QString chosen;
    if (path) {
        chosen = *path;
    } else {
        const PatternSheet sheet = *sheet_from_editor();
        chosen = QFileDialog::getSaveFileName(this, QStringLiteral("导出版单PDF"), pdf_export_proposal(sheet),
                                              QStringLiteral("PDF文件 (*.pdf)"));
    }
    if (chosen.isEmpty()) return std::nullopt;
    const QString target = pdf_path(chosen);
    try {
        // Dereferencing the result is valid because sheet_from_editor is empty only without a
        // current sheet, which the first line of the method rules out.
        renderer_.export_pdf(target, *sheet_from_editor());
    } catch (const Error& failure) {
        show_warning(QStringLiteral("导出PDF失败"), failure.message());
        return std::nullopt;
    }
    emit status_message(QStringLiteral("PDF已导出：") + QFileInfo(target).fileName());
    return target;
}

bool PatternSheetPage::can_add_images() const { return writable_sheet(); }

// Common route for images from the file dialog, drops, pasted files and the library. Each file is
// imported into the store on its own, so one bad file is counted and skipped while the rest go on.
// The result holds only the images that were added.
QList<PatternSheetImage> PatternSheetPage::add_image_paths(const QStringList& paths,
                                                           const std::optional<QPointF>& drop_point) {
    QList<PatternSheetImage> imported;
    if (!can_add_images()) return imported;
    int failed = 0;
    for (const QString& path : paths) {
        // Checked before the import, so that a file with an unsuitable suffix never reaches the
        // store.
        if (!has_image_file_suffix(path)) {
            ++failed;
            continue;
        }
        try {
            imported.append(store_->import_image_file(current_sheet_->storage_id(), path));
        } catch (const Error&) {
            ++failed;
        }
    }
    ProductImageCanvas* images = canvas_->product_image_canvas;
    if (!imported.isEmpty()) {
        images->append_images(imported);
        const QList<PatternSheetImage>& placed = images->images();
        // Replaces the import records with the canvas's own entries, taken from the end of its
        // list where they were just appended. With five images on the canvas and two of them new,
        // mid(3) returns those two.
        imported = placed.mid(placed.size() - imported.size());
        if (drop_point && imported.size() == 1) {
            const PatternSheetImage& image = imported.first();
            // Centres the image on the drop point: dropped at x = 300 with a width of 200, it is
            // placed at 200 and reaches to 400. Several images dropped together keep the places
            // the canvas gave them, since they cannot share one centre.
            images->place_image(image.image_id, drop_point->x() - image.width / 2, drop_point->y() - image.height / 2);
            // Read again because the position has changed since the copy was taken; the newly
            // appended image is expected to be the last in the list still.
            imported = {images->images().last()};
        }
        emit status_message(QStringLiteral("已添加 %1 张产品图片").arg(imported.size()));
    }
    if (failed > 0) emit status_message(QStringLiteral("有 %1 个文件不是可用图片，已跳过").arg(failed));
    return imported;
}

// Encodes the picture as PNG, imports the bytes and appends the image. A null picture or a failed
// encoding returns nothing without a message, while a failed import shows a warning.
std::optional<PatternSheetImage> PatternSheetPage::add_clipboard_image(const QImage& image) {
    if (image.isNull() || !can_add_images()) return std::nullopt;
    QByteArray png;
    try {
        png = encode_png(image);
    } catch (const Error&) {
        return std::nullopt;
    }
    PatternSheetImage record;
    try {
        record = store_->import_image_bytes(current_sheet_->storage_id(), png, QStringLiteral(".png"),
                                            double(image.width()) / std::max(1, image.height()));
    } catch (const Error& failure) {
        show_warning(QStringLiteral("粘贴图片失败"), failure.message());
        return std::nullopt;
    }
    canvas_->product_image_canvas->append_images({record});
    emit status_message(QStringLiteral("已从剪贴板追加 1 张产品图片"));
    return canvas_->product_image_canvas->images().last();
}

// Given paths replace the file dialog. A cancelled dialog returns an empty list, which ends the
// command quietly instead of reporting that nothing was added.
QList<PatternSheetImage> PatternSheetPage::choose_local_images(const std::optional<QStringList>& paths) {
    if (!can_add_images()) return {};
    QStringList chosen;
    if (paths) {
        chosen = *paths;
    } else {
        chosen = QFileDialog::getOpenFileNames(this, QStringLiteral("添加产品图片"),
                                               platform::dialog_start_folder(platform::UserFolder::pictures),
                                               QStringLiteral("图片文件 (*.png *.jpg *.jpeg *.webp *.bmp)"));
    }
    if (chosen.isEmpty()) return {};
    return add_image_paths(chosen);
}

// Pastes the first thing that fits, in a fixed order: an image copied on this canvas, then local
// image files, then plain picture data. Returns the number of images added. Passing mime_data
// reads from that object in place of the system clipboard.
int PatternSheetPage::paste_images(const QMimeData* mime_data) {
    if (!can_add_images()) return 0;
    const ClipboardSnapshot clipboard = mime_data ? ClipboardSnapshot::of(mime_data) : read_clipboard();
    if (clipboard.has_format(PATTERN_IMAGE_MIME_TYPE)) {
        QString id;
        for (char c : clipboard.data(PATTERN_IMAGE_MIME_TYPE)) {
            // The id is built from the ASCII bytes only; any other byte is dropped before the
            // canvas is searched.
            if (static_cast<unsigned char>(c) < 128) id.append(QChar(c));
        }
        ProductImageCanvas* images = canvas_->product_image_canvas;
        // Selecting comes first because duplicate_selected works on the selection. If the id is
        // not on this canvas, for example because the image came from another sheet, the code goes
        // on to look for files and picture data.
        if (images->select_image(id)) return images->duplicate_selected() ? 1 : 0;
    }
    QStringList files;
    for (const QString& path : clipboard.local_files()) {
        if (has_image_file_suffix(path)) files.append(path);
    }
    // Once an image file is found, the picture data is not looked at, even if no file could be
    // imported.
    if (!files.isEmpty()) return int(add_image_paths(files).size());
    const QImage image = clipboard.image();
    if (!image.isNull()) return add_clipboard_image(image) ? 1 : 0;
    // A clipboard that holds no image and one that did not answer get different messages, so the
    // user can tell whether trying again makes sense.
    emit status_message(clipboard.answered() ? QStringLiteral("剪贴板中没有可用图片") : CLIPBOARD_NO_ANSWER_MESSAGE);
    return 0;
}

// Adds images from the asset library, chosen in a picker or given by id. Both callbacks are
// needed: the provider supplies the catalog for the picker, the resolver turns an id into a record
// with its file path. Returns how many images were added.
int PatternSheetPage::choose_library_images(const std::optional<QList<qint64>>& asset_ids) {
    if (!can_add_images()) return 0;
    if (!asset_catalog_provider_ || !asset_record_resolver_) {
        emit status_message(QStringLiteral("当前素材库不可用"));
        return 0;
    }
    QList<qint64> ids;
    if (asset_ids) {
        ids = *asset_ids;
    } else {
        AssetCatalogSnapshot catalog;
        try {
            catalog = asset_catalog_provider_();
        } catch (const Error& failure) {
            show_warning(QStringLiteral("无法读取素材库"), failure.message());
            return 0;
        }
        BoardAssetPickerDialog picker(catalog.records, catalog.folders, catalog.folder_assets, asset_record_resolver_,
                                      this);
        if (picker.exec() != QDialog::Accepted) return 0;
        ids = picker.selected_asset_ids();
    }
    QStringList usable;
    for (qint64 id : ids) {
        // An id that no longer resolves becomes an empty record, so its path is empty and the
        // check below skips it like an asset whose file is missing.
        const QVariantMap record = asset_record_resolver_(id).value_or(QVariantMap());
        const QString path = record.value(QStringLiteral("image_path")).toString();
        if (path.isEmpty() || !QFileInfo(path).isFile() || !has_image_file_suffix(path)) continue;
        usable.append(path);
    }
    const int added = usable.isEmpty() ? 0 : int(add_image_paths(usable).size());
    // Speaks up only if something was selected and none of it could be used; an empty selection
    // ends without a message.
    if (added == 0 && !ids.isEmpty()) emit status_message(QStringLiteral("所选素材中没有可用图片"));
    return added;
}

// Fills a sheet with made-up example values and three material rows and passes it to new_sheet. It
// therefore asks about unsaved edits, respects read-only mode and stores a real sheet like any
// other new one.
std::optional<PatternSheet> PatternSheetPage::create_demo_sheet() {
    Json materials = Json::array();
    for (const char* position : {"包身", "肩带", "内袋"}) {
        materials.push_back(Json{{"position", position}, {"material_price", "工厂填写"}});
    }
    const Json values = {
        {"title", DEFAULT_PATTERN_SHEET_TITLE.toStdString()},
        {"designer", "演示设计师"},
        {"bag_type", "托特包"},
        {"design_no", "DEMO-2026-001"},
        {"pattern_no", "PT-001"},
        {"month", "2026-03"},
        {"open_date", "2026-03-01"},
        {"production_owner", "演示负责人"},
        {"pattern_maker", "演示版师"},
        {"season_series", "春夏通勤"},
        {"development_goal", "轻量化通勤托特"},
        {"factory_estimated_cost", "待工厂报价"},
        {"publish_date", "2026-03-15"},
        {"theme", "城市通勤"},
        {"scene", "办公 / 周末出行"},
        {"product_level", "主推款"},
        {"factory", "演示工厂（虚构）"},
        {"requirements",
         {"主身用头层牛皮，注意挑选无疤痕部位", "边油三遍，打磨光滑，颜色与皮面一致", "车线针距 8 针/英寸，回针牢固",
          "五金统一使用浅金色，表面无划痕", "内里贴合平整，内袋拉链顺滑", "肩带长度可调，连接处加固",
          "成品去除线头与胶痕，整烫定型"}},
        {"materials", materials},
    };
    return new_sheet(values);
}

void PatternSheetPage::remove_material_row() {
    if (!writable_sheet()) return;
    // The canvas decides whether a row can go; false is reported to the user as the rule that one
    // material row must remain.
    if (!canvas_->remove_selected_material_row()) emit status_message(QStringLiteral("材料表至少保留1行"));
}

// Converts a pane width to a zoom in percent. 28 pixels are set aside and at least 500 are
// assumed, so a width of 1028 counts as 1000 and a width of 400 as 500. For narrow panes the
// result can thus be too wide, which fitted_zoom corrects.
int PatternSheetPage::fit_zoom(int visible_width) {
    const int width = std::max(500, visible_width - 28);
    return width * 100 / PatternSheetEditorCanvas::BASE_WIDTH;
}

bool PatternSheetPage::eventFilter(QObject* watched, QEvent* event) {
    // Refits the sheet with each resize until the user has picked a zoom; after that zoom_chosen_
    // leaves the choice alone. The event is passed on in either case, so the scroll area still
    // handles its own resize.
    if (watched == canvas_scroll && event->type() == QEvent::Resize && !zoom_chosen_) fit_opening_zoom();
    return QWidget::eventFilter(watched, event);
}

void PatternSheetPage::fit_opening_zoom() {
    // The width the pane gives the sheet whether or not its scroll bar shows, so that the scroll
    // bar coming and going cannot change the fit.
    const int fit = fitted_zoom(canvas_scroll->contentsRect().width());
    // The opening zoom stops at 100 even in a wide pane. Below 100 the combo shows its first
    // entry, the fitted one; otherwise it shows the entry whose data is 100.
    const int entry = fit < 100 ? 0 : zoom_combo->findData(100);
    if (fit < 100)
        canvas_->set_zoom(fit);
    else
        canvas_->set_zoom(100);
    const QSignalBlocker blocker(zoom_combo);
    zoom_combo->setCurrentIndex(entry);
}

// Applies a combo entry picked by the user and ends the automatic fitting on resize. Even the
// fitted entry is calculated once here, from the viewport's present width, and does not follow
// later changes of the window.
void PatternSheetPage::zoom_to_entry(int index) {
    if (index < 0 || index >= zoom_combo->count()) return;
    zoom_chosen_ = true;
    const int value = zoom_combo->itemData(index).toInt();
    if (value == 0)
        canvas_->set_zoom(fitted_zoom(canvas_scroll->viewport()->width()));
    else
        canvas_->set_zoom(value);
}

// Moves the zoom by the given amount, up to 150, and ends the automatic fitting. From 100 a step
// in gives 125. From a fitted 37 a step out is held at 37, while a step in gives 62, so the steps
// start from the present zoom and are not rounded to multiples of 25.
void PatternSheetPage::zoom_step(int delta) {
    zoom_chosen_ = true;
    // A fitted zoom below the steps' range stays where it is on 缩小 instead of jumping up to it.
    const int current = canvas_->zoom_percent();
    const int zoom = std::clamp(current + delta, std::min(LEAST_ZOOM, current), 150);
    canvas_->set_zoom(zoom);
    const int entry = zoom_combo->findData(zoom);
    // A zoom such as 62 or 150 has no entry in the combo, which then keeps showing its previous
    // text.
    if (entry >= 0) {
        const QSignalBlocker blocker(zoom_combo);
        zoom_combo->setCurrentIndex(entry);
    }
}

}  // namespace qimu
