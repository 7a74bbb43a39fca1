/*
 * Turns one long template into the text of a Qt style sheet. A single pass swaps each lower-case
 * name in braces for the path of a shipped picture or a colour from the light table, and copies
 * the text in between unchanged. The work is done on the first call; the result sits in a
 * function-local static that later calls return. The sheet reaches widgets through class names,
 * object names and dynamic properties, so those strings are shared with the code that creates the
 * widgets and have to change together with it.
 */
#include "app/main_window.h"

#include <QRegularExpression>
#include <QSet>

#include "library/config.h"
#include "library/theme.h"

namespace qimu {

namespace {

// Rules in the order Qt must see them: later rules of equal specificity restate earlier ones
// (combo boxes, the menu bar, text selection and the slim vertical scroll bar at the end).
// "{role}" is a colour-table role; every other colour is fixed.
const char* const STYLESHEET_TEMPLATE = R"QSS(
* { color: {text}; font-family: "Microsoft YaHei UI", "Segoe UI", sans-serif; font-size: 13px; }
QWidget, QMainWindow, QDialog, QMessageBox { background: {background}; color: {text}; }
QLabel { background: transparent; }
QMenuBar { background: #ffffff; border-bottom: 1px solid {border}; }
QMenuBar::item { background: transparent; padding: 5px 8px; }
QMenuBar::item:selected, QMenuBar::item:pressed { background: {accent_soft}; }
QToolBar { background: #f5f6f8; border: none; border-bottom: 1px solid {border}; spacing: 2px; }
QScrollArea, QScrollArea > QWidget > QWidget, QSplitter { background: {background}; }
QAbstractItemView, QAbstractItemView::viewport, QTreeView, QTreeWidget, QListView, QListWidget, QTableView, QTableWidget { background: #ffffff; alternate-background-color: #fafbfc; color: #202328; border: 1px solid {border}; gridline-color: {border}; outline: none; selection-background-color: {accent_soft}; selection-color: #202328; }
QAbstractItemView::item { min-height: 24px; }
QAbstractItemView::item:hover { background: {hover}; }
QAbstractItemView::item:selected { background: {accent_soft}; color: #202328; }
QAbstractItemView::item:disabled { color: #777d86; background: #f2f3f5; }
QHeaderView, QHeaderView::viewport { background: #f0f1f3; }
QHeaderView::section { background: #f0f1f3; border: none; border-right: 1px solid {border}; border-bottom: 1px solid {border}; padding: 6px 8px; font-weight: 600; }
QTableCornerButton::section { background: #f0f1f3; border: 1px solid {border}; }
QPushButton, QToolButton { background: #ffffff; color: #202328; border: 1px solid {border}; border-radius: 5px; padding: 6px 10px; }
QPushButton:hover, QToolButton:hover { background: {hover}; border-color: {accent}; }
QPushButton:pressed, QToolButton:pressed, QPushButton:checked, QToolButton:checked { background: {accent_soft}; }
QPushButton:disabled, QToolButton:disabled { background: #f2f3f5; color: #777d86; border-color: #d9dce1; }
QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QDateEdit, QDateTimeEdit, QComboBox { background: {field}; color: {text}; border: 1px solid {border}; border-radius: 4px; padding: 6px 8px; }
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QDateEdit:focus, QDateTimeEdit:focus, QComboBox:focus { border-color: {accent}; }
QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled, QDateEdit:disabled, QDateTimeEdit:disabled, QComboBox:disabled { background: #f2f3f5; color: #777d86; }
QCalendarWidget, QCalendarWidget QWidget, QCalendarWidget QAbstractItemView { background: #ffffff; color: #202328; }
QCalendarWidget QToolButton { background: #ffffff; color: #202328; }
QCalendarWidget QAbstractItemView:enabled { selection-background-color: {accent_soft}; selection-color: #202328; }
QTabWidget::pane { background: #ffffff; border: 1px solid {border}; }
QTabBar::tab { background: #f0f1f3; border: 1px solid {border}; padding: 7px 12px; }
QTabBar::tab:selected { background: #ffffff; border-bottom-color: #ffffff; }
QGroupBox { background: #ffffff; border: 1px solid {border}; border-radius: 5px; margin-top: 9px; padding-top: 8px; }
QCheckBox, QRadioButton { background: transparent; color: #202328; spacing: 6px; }
QCheckBox::indicator { width: 14px; height: 14px; background: #ffffff; border: 1px solid #8a9099; border-radius: 3px; }
QCheckBox::indicator:hover { border-color: {accent}; }
QCheckBox::indicator:checked { background: #fffaf0; border-color: #7a5523; image: url("{check_mark}"); }
QCheckBox::indicator:indeterminate { background: #fffaf0; border-color: #7a5523; image: url("{partial_mark}"); }
QCheckBox::indicator:disabled { background: #eceef1; border-color: #aeb3ba; }
QCheckBox::indicator:checked:disabled { image: url("{check_mark_disabled}"); }
QRadioButton::indicator { width: 14px; height: 14px; background: #ffffff; border: 1px solid #8a9099; border-radius: 8px; }
QRadioButton::indicator:hover { border-color: {accent}; }
QRadioButton::indicator:checked { background: #fffaf0; border-color: #7a5523; image: url("{radio_dot}"); }
QRadioButton::indicator:disabled { background: #eceef1; border-color: #aeb3ba; }
QRadioButton::indicator:checked:disabled { image: url("{radio_dot_disabled}"); }
QCheckBox#favoriteCheck { color: #202328; spacing: 8px; padding: 2px; }
QCheckBox#favoriteCheck::indicator { width: 17px; height: 17px; background: #ffffff; border: 2px solid #4f5660; border-radius: 3px; image: none; }
QCheckBox#favoriteCheck::indicator:hover { background: {hover}; border-color: {accent}; }
QCheckBox#favoriteCheck:focus::indicator { border-color: {accent}; }
QCheckBox#favoriteCheck::indicator:checked { background: #fffaf0; border-color: #7a5523; }
QCheckBox#favoriteCheck::indicator:indeterminate { background: #fff6e4; border-color: #7a5523; }
QCheckBox#favoriteCheck::indicator:disabled { background: #eceef1; border-color: #aeb3ba; }
QCheckBox#favoriteCheck:disabled { color: #777d86; }
QProgressBar { background: #f0f1f3; border: 1px solid {border}; border-radius: 4px; text-align: center; }
QProgressBar::chunk { background: #c99a47; border-radius: 3px; }
QGraphicsView, QGraphicsView::viewport { background: #ffffff; color: #202328; border: 1px solid {border}; }
QToolTip { background: #ffffff; color: #202328; border: 1px solid {border}; padding: 4px; }
QScrollBar:vertical, QScrollBar:horizontal { background: #f0f1f3; border: none; margin: 0; }
QScrollBar::handle:vertical, QScrollBar::handle:horizontal { background: #aeb3ba; border-radius: 4px; min-height: 24px; min-width: 24px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: #8f959e; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QMessageBox QLabel { color: #202328; }
QDialog QPushButton { background: {panel_alt}; color: {text}; border: 1px solid {border}; border-radius: 5px; padding: 6px 10px; }
QDialog QPushButton:hover { background: {hover}; border-color: {accent}; }
QDialog QPushButton:pressed { background: {accent_soft}; }
QDialog QPushButton:disabled { color: {disabled}; background: {panel}; }
QDialog#imagePreviewDialog { background: #ffffff; color: #202328; }
QToolBar#mainToolbar, QToolBar#searchToolbar, QToolBar#filterToolbar { background: {panel}; border: none; border-bottom: 1px solid {border}; spacing: 6px; padding: 7px 12px; }
QToolBar#filterToolbar { padding-top: 0px; }
QWidget#toolbarSearchStretch { background: transparent; border: none; }
QToolButton#qt_toolbar_ext_button { background: transparent; border: 1px solid transparent; border-radius: 4px; padding: 0px; width: 18px; min-width: 18px; }
QToolButton#qt_toolbar_ext_button:hover { background: {hover}; border-color: {accent}; }
QToolBar::separator { background: {border}; width: 1px; margin: 4px 7px; }
QToolButton#iconButton, QToolButton#commandButton { background: transparent; border: 1px solid transparent; border-radius: 4px; padding: 6px 7px; }
QToolButton#commandButton { padding: 6px 10px; }
QToolButton#visualSearchToolbarButton { background: transparent; border: 1px solid transparent; border-radius: 4px; padding: 4px 5px; font-size: 12px; }
QToolButton#visualSearchToolbarButton:hover { background: {hover}; border-color: {accent}; }
QToolButton#visualSearchToolbarButton:pressed { background: {accent_soft}; }
QToolButton#iconButton:hover, QToolButton#commandButton:hover { background: {hover}; }
QToolButton#iconButton[active="true"], QToolButton#commandButton[active="true"] { background: {accent_soft}; border-color: {accent}; }
QToolButton:disabled { color: {disabled}; }
QScrollArea#boardCatalogScroll, QWidget#boardCatalogBody { background: #ffffff; border: none; }
QToolButton#boardCatalogCard, QToolButton#boardTrashCatalogCard, QToolButton#boardCatalogCreateCard { background: #ffffff; color: #202328; border: 1px solid {border}; border-radius: 8px; padding: 12px; text-align: center; }
QToolButton#boardCatalogCreateCard { font-size: 18px; font-weight: 600; }
QToolButton#boardCatalogCard:hover, QToolButton#boardTrashCatalogCard:hover, QToolButton#boardCatalogCreateCard:hover { background: {hover}; border-color: {accent}; }
QToolButton#boardCatalogCard:checked, QToolButton#boardTrashCatalogCard:checked { background: {accent_soft}; border: 2px solid {accent}; }
QToolButton#boardCatalogCard[pinned="true"] { background: {accent_soft}; border-color: {accent}; }
QLabel#boardCatalogEmpty { color: {muted}; font-size: 15px; }
QComboBox { padding: 5px 24px 5px 8px; }
QComboBox:disabled { color: {disabled}; background: {panel}; }
QComboBox::drop-down { width: 22px; border: none; }
QComboBox::down-arrow, QDateTimeEdit::down-arrow { image: url("{arrow_down}"); width: 10px; height: 6px; }
QAbstractSpinBox { padding-right: 24px; }
QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { subcontrol-origin: border; width: 20px; background: transparent; border: none; border-left: 1px solid {border}; }
QAbstractSpinBox::up-button { subcontrol-position: top right; border-top-right-radius: 4px; }
QAbstractSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 4px; }
QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background: {hover}; }
QAbstractSpinBox::up-arrow { image: url("{arrow_up}"); width: 10px; height: 6px; }
QAbstractSpinBox::down-arrow { image: url("{arrow_down}"); width: 10px; height: 6px; }
QDateTimeEdit::drop-down { width: 22px; border: none; }
QComboBox QAbstractItemView { background: {field}; color: {text}; border: 1px solid {border}; outline: none; selection-background-color: {accent_soft}; selection-color: {text}; }
QComboBox QAbstractItemView::item { min-height: 25px; padding: 4px 8px; }
QComboBox QAbstractItemView::item:hover { background: {hover}; }
QComboBox QAbstractItemView::item:selected { background: {accent_soft}; }
QComboBox#filterCombo { background: {field}; border: 1px solid {border}; border-radius: 4px; padding: 5px 8px; }
QComboBox#filterCombo:disabled { color: {disabled}; }
QLineEdit#searchField { background: {field}; border: 1px solid {border}; border-radius: 5px; padding: 7px 10px; }
QLabel#toolbarHint { color: {muted}; padding-left: 4px; }
QSlider#sizeSlider::groove:horizontal { height: 3px; background: {border}; border-radius: 2px; }
QSlider#sizeSlider::handle:horizontal { width: 12px; margin: -5px 0; border-radius: 6px; background: {accent}; }
QFrame#sidebar { background: {sidebar}; border-right: 1px solid {border}; }
QLabel#libraryName { font-size: 17px; font-weight: 600; }
QLabel#librarySubName { color: {muted}; font-size: 11px; padding-bottom: 4px; }
QTreeWidget#navTree { background: transparent; border: none; outline: none; }
QTreeWidget#navTree::item { min-height: 25px; padding: 0 4px; border-radius: 4px; }
QTreeWidget#navTree::item:hover { background: {hover}; }
QTreeWidget#navTree::item:selected { background: {accent_soft}; color: {text}; }
QLabel#emptyState { color: {muted}; font-size: 14px; padding: 24px; }
QLabel#emptyState[dragActive="true"] { background: {overlay}; border: 2px dashed {accent}; color: {text}; font-size: 17px; font-weight: 600; }
QMenu { background: {panel_alt}; border: 1px solid {border}; padding: 5px; }
QMenu::item { padding: 6px 28px 6px 22px; border-radius: 3px; }
QMenu::item:selected { background: {accent_soft}; color: {text}; }
QMenu::item:disabled { color: {disabled}; }
QMenu::indicator { width: 14px; height: 14px; }
QMenu::separator { height: 1px; background: {border}; margin: 5px 8px; }
QFrame#collectionHeader { background: {background}; border-bottom: 1px solid {border}; }
QLabel#collectionTitle { font-size: 17px; font-weight: 600; }
QLabel#collectionCount, QLabel#detailCount { color: {muted}; }
QLabel#multiSelectionHint { color: {muted}; font-size: 11px; }
QLabel#saveStatus { color: {muted}; font-size: 11px; padding-left: 8px; }
QLabel#saveStatus[state="saved"] { color: {accent}; }
QLabel#saveStatus[state="error"] { color: {danger}; }
QAbstractScrollArea#assetGrid { border: none; background: {background}; }
QWidget#assetGridViewport { background: {background}; }
QFrame#assetCard { background: {panel_alt}; border: 1px solid {border}; border-radius: 10px; }
QFrame#assetCard:hover { background: {hover}; border-color: {accent}; }
QFrame#assetCard[selected="true"] { background: {selected_card}; border: 2px solid {accent}; }
QRubberBand { background: rgba(208, 171, 114, 55); border: 1px solid {accent}; }
QLabel#importDropOverlay { background: {overlay}; border: 2px dashed {accent}; border-radius: 10px; color: {text}; font-size: 17px; font-weight: 600; }
QLabel#assetImage { background: {image_background}; border-radius: 7px; }
QLabel#assetCode { color: {accent}; font-size: 11px; font-weight: 600; }
QLabel#assetName { font-size: 13px; font-weight: 600; }
QLabel#previewImage { background: #f0f1f3; border: 1px solid {border}; }
QToolButton#previewNavButton { background: #ffffff; border: 1px solid {border}; border-radius: 8px; }
QToolButton#previewNavButton:hover { background: {accent_soft}; border-color: {accent}; }
QToolButton#previewNavButton:disabled { background: #f2f3f5; border-color: #dfe2e7; }
QLabel#previewName { font-size: 14px; font-weight: 600; }
QLabel#previewSequence { color: {accent}; font-weight: 600; padding: 0 8px; }
QLabel#assetMeta, QLabel#assetStatus { color: {muted}; font-size: 11px; }
QListView#assetList { background: {background}; border: none; padding: 12px 18px; outline: none; }
QListView#assetList::item { background: {panel_alt}; border: 1px solid {border}; border-radius: 8px; margin: 4px 0; padding: 6px; }
QListView#assetList::item:hover { background: {hover}; }
QListView#assetList::item:selected { background: {accent_soft}; border-color: {accent}; }
QScrollArea#detailsScroll { background: {panel}; border: none; border-left: 1px solid {border}; }
QWidget#detailsContent { background: {panel}; }
QLabel#panelTitle { font-size: 16px; font-weight: 600; }
QLabel#readOnlyBanner { background: {banner_background}; color: {banner_text}; border-bottom: 1px solid {accent}; padding: 8px; font-weight: 600; }
QLabel#detailLabel { color: {muted}; font-size: 11px; }
QLineEdit#detailField, QLineEdit#detailPath { background: {field}; border: 1px solid {border}; border-radius: 4px; padding: 6px 8px; }
QPlainTextEdit#detailNotes { background: {field}; border: 1px solid {border}; border-radius: 4px; padding: 6px; }
QWidget#capturePreview { background: {background}; }
QLabel#captureStatus { color: {accent}; font-size: 16px; font-weight: 600; }
QLabel#captureImage { background: #f0f1f3; border: 1px solid {border}; border-radius: 6px; }
QLabel#captureInfo { color: {muted}; }
QToolButton#captureSaveButton, QToolButton#captureCancelButton { border-radius: 5px; padding: 9px 20px; font-weight: 600; }
QToolButton#captureSaveButton { background: {accent_soft}; border: 1px solid {accent}; }
QToolButton#captureSaveButton:hover { background: {hover}; }
QToolButton#captureCancelButton { background: {panel_alt}; border: 1px solid {border}; }
QToolButton#sourceToggle { border: none; color: {accent}; text-align: left; padding: 5px 0; }
QFrame#sourceFrame { background: {sidebar}; border: 1px solid {border}; border-radius: 4px; }
QLabel#sourceValue { color: {muted}; }
QToolButton#detailAction, QToolButton#dangerButton, QPushButton#dangerButton { background: {panel_alt}; border: 1px solid {border}; border-radius: 4px; padding: 8px; text-align: left; }
QToolButton#dangerButton, QPushButton#dangerButton { color: {danger}; border-color: {danger}; }
QStatusBar { background: {panel}; border-top: 1px solid {border}; color: {muted}; }
QMenuBar { background: {panel}; }
QMenuBar::item:selected { background: {accent_soft}; }
QComboBox, QLineEdit, QPlainTextEdit { selection-background-color: {accent_soft}; selection-color: {text}; }
QFrame#galleryControls { background: {panel}; border-top: 1px solid {border}; }
QWidget#fileLibraryPage { background: {background}; }
QFrame#fileLibraryToolbar { background: {panel}; border-bottom: 1px solid {border}; }
QLabel#fileLibraryTitle { font-size: 18px; font-weight: 600; }
QListWidget#managedFileList { background: {background}; border: none; padding: 8px; }
QListWidget#managedFileList::item { background: {panel}; border: 1px solid {border}; border-radius: 6px; padding: 7px; }
QListWidget#managedFileList::item:selected { background: {accent_soft}; border-color: {accent}; }
QFrame#fileDetailsPanel { background: {panel}; border-left: 1px solid {border}; }
QLabel#fileDetailPreview { background: {image_background}; border: 1px solid {border}; border-radius: 6px; color: {muted}; font-size: 18px; font-weight: 600; }
QComboBox#fileLibraryFilter, QLineEdit#fileLibrarySearch { background: {field}; border: 1px solid {border}; border-radius: 5px; padding: 5px 8px; }
QLabel#galleryPosition { color: {accent}; font-size: 14px; font-weight: 600; }
QComboBox#galleryEffectCombo { background: {field}; border: 1px solid {border}; border-radius: 5px; padding: 5px 9px; }
QDialog#screenshotPreviewDialog { background: {background}; }
QLabel#screenshotPreviewImage { background: {image_background}; border: 1px solid {border}; }
QScrollBar:vertical { background: transparent; width: 11px; margin: 4px; }
QScrollBar::handle:vertical { background: #aeb3ba; min-height: 38px; border-radius: 5px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; background: none; }
)QSS";

}  // namespace

// Selectors with # compare the widget's objectName exactly, case included; a widget whose name is
// changed in code quietly falls back to the plain class rules. Selectors such as
// QFrame#assetCard[selected="true"] read a dynamic property. Qt does not evaluate them again by
// itself when the property changes, so the code that sets the property must also unpolish and
// polish the widget, or the old look stays on screen. qt_toolbar_ext_button is the object name Qt
// itself gives the overflow button of a tool bar, so that name cannot be chosen freely.
QString QimuWindow::_stylesheet(const QString& /*theme_mode*/) {
    // Only one look exists; the argument stays for callers that pass the stored theme.
    static const QString sheet = [] {
        // The raw literal starts with a line break right after its opening delimiter and ends with
        // another. Trimming drops both, so offset 0 is the star of the first rule. Rules merge
        // property by property when Qt reads them, which matters when lines are moved: the first
        // QMenuBar rule sets a white background and a bottom border, the last one restates only
        // the background, so the bar ends up with the panel colour and still has its border.
        // Moving the short rule above the long one would turn the bar white again.
        QString text = QString::fromUtf8(STYLESHEET_TEMPLATE).trimmed();
        // The pattern has to tell placeholders from the braces that open a rule block. It accepts
        // only lower-case letters and underscores between the two braces, with no space:
        // {accent_soft} matches, while "{ color: " does not, because a space follows the brace. A
        // role name with a digit, a capital or a hyphen would not be found and would stay in the
        // sheet as written. A block must likewise never be reduced to a single bare word in
        // braces, since it would then be taken for a role.
        static const QRegularExpression role(QStringLiteral("\\{([a-z_]+)\\}"));
        // The result is collected in a second string instead of being edited in place. The match
        // offsets refer to the untouched template: replacing the six characters of {text} with a
        // seven-character colour such as #202328 would push every later offset out by one.
        QString out;
        // Offset in the template of the first character not yet copied. It starts at 0, so the
        // text before the first placeholder is kept too.
        qsizetype last = 0;
        // The matches come from left to right and do not overlap, which is what allows one forward
        // copy. Inserted values are not searched again: a colour entry or a path that itself
        // contained a name in braces would go into the sheet literally. One pass is therefore
        // enough, and a table entry cannot refer to another role.
        for (auto it = role.globalMatch(text); it.hasNext();) {
            const auto match = it.next();
            // Copies the plain text between the previous placeholder and this one. In the first
            // round the template begins "* { color: {text};", so the match starts at 11 and mid(0,
            // 11) yields "* { color: ". The second argument of mid is a length, not an end
            // position, hence the subtraction. Two placeholders side by side would give a length
            // of 0 and add nothing.
            out += text.mid(last, match.capturedStart() - last);
            // Group 1 is the bare name without braces, for example border; group 0, used further
            // down as the fallback, is the whole placeholder including them.
            const QString key = match.captured(1);
            // Check box marks, radio dots and the arrows of combo and spin boxes are drawn from the
            // shipped pictures: once the sheet styles a control's frame, Qt draws no mark or arrow of
            // its own.
            static const QSet<QString> pictures = {
                QStringLiteral("check_mark"), QStringLiteral("check_mark_disabled"), QStringLiteral("partial_mark"),
                QStringLiteral("radio_dot"),  QStringLiteral("radio_dot_disabled"),  QStringLiteral("arrow_up"),
                QStringLiteral("arrow_down")};
            // Pictures are tested before colours, so a colour role given one of these seven names
            // could never be reached. The set is needed because both kinds of placeholder look
            // alike in the template and nothing in the text marks one as a picture. A new picture
            // needs its entry here as well as its placeholder; without the entry the name is
            // looked up as a colour.
            if (pictures.contains(key)) {
                // The placeholder name doubles as the file name: check_mark becomes
                // assets/icons/check_mark.svg, so renaming an icon file means renaming it in the
                // set and in the template as well. The template puts the path inside url("..."),
                // and the quotes allow it to contain spaces. It should use forward slashes,
                // because a backslash starts an escape sequence inside a style sheet string. Qt
                // needs its SVG image support at run time to show these files.
                out += resource_path(QStringLiteral("assets/icons/%1.svg").arg(key));
            } else {
                // The default argument puts the placeholder back when the table lacks the role, so
                // a misspelt {bordr} comes out as {bordr} and can be searched for in the finished
                // sheet. An empty string would instead leave "border: 1px solid ;" with no hint of
                // which role was meant. Nothing is reported here, so after adding a role to the
                // template it is worth checking the output for leftover names in braces.
                out += LIGHT_COLORS.value(key, match.captured(0));
            }
            // Continues behind the closing brace. For the first {text}, which covers offsets 11 to
            // 16, capturedEnd is 17, so the next copy begins with the semicolon. Using the start
            // offset here would copy the placeholder into the sheet after its own value.
            last = match.capturedEnd();
        }
        // Adds the text after the last placeholder, which the loop never copies because it only
        // writes what precedes a match. Without this line the sheet would break off inside the
        // rules for the vertical scroll bar. A template with no placeholders would pass through
        // here whole.
        out += text.mid(last);
        // The trim above removed the closing line break, so exactly one is put back. Text appended
        // to the returned sheet then begins on a line of its own.
        return out + QLatin1Char('\n');
    }();
    // The string is returned by value, but QString shares its data until someone writes to it, so
    // repeated calls do not copy the sheet. A caller that appends rules changes only its own copy.
    // Colours and picture paths are fixed from the first call onwards: changing the table or the
    // resource location later has no effect on this text until the program is restarted.
    return sheet;
}

}  // namespace qimu
