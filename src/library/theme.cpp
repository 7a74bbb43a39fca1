/*
 * Supplies the light look in two forms: a table of named CSS colours and a fixed QPalette. The
 * palette can be set on the whole application or on one widget. Combo popups and menus are
 * coloured from a table passed by the caller, each through a palette and a stylesheet built from
 * the same roles. The menu path also walks the sub-menus, sharing one set of visited menus so that
 * none is themed twice in a call.
 */
#include "library/theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QSet>
#include <QMenu>

namespace qimu {

// The values are CSS text, and not every one is a name QColor can parse: `overlay` uses rgba() and
// suits stylesheets only. The functions below that build a QColor from the table read hex entries.
// A role name that is not in the table gives an empty string, not an error, so a misspelt key goes
// unreported.
const ColorTable LIGHT_COLORS = {
    {QStringLiteral("background"), QStringLiteral("#f5f6f8")},
    {QStringLiteral("sidebar"), QStringLiteral("#faf9f6")},
    {QStringLiteral("panel"), QStringLiteral("#ffffff")},
    {QStringLiteral("panel_alt"), QStringLiteral("#ffffff")},
    {QStringLiteral("field"), QStringLiteral("#ffffff")},
    {QStringLiteral("border"), QStringLiteral("#dfe2e7")},
    {QStringLiteral("muted"), QStringLiteral("#6f747d")},
    {QStringLiteral("text"), QStringLiteral("#202328")},
    {QStringLiteral("accent"), QStringLiteral("#9a6f32")},
    {QStringLiteral("accent_soft"), QStringLiteral("#f3e8d1")},
    {QStringLiteral("danger"), QStringLiteral("#b64d49")},
    {QStringLiteral("hover"), QStringLiteral("#f0f1f3")},
    {QStringLiteral("disabled"), QStringLiteral("#a4a8ae")},
    {QStringLiteral("selected_card"), QStringLiteral("#fff7e7")},
    {QStringLiteral("image_background"), QStringLiteral("#f0f1f3")},
    {QStringLiteral("overlay"), QStringLiteral("rgba(255, 252, 245, 235)")},
    {QStringLiteral("banner_background"), QStringLiteral("#fff3d8")},
    {QStringLiteral("banner_text"), QStringLiteral("#6e4a13")},
};
// An alias of the same table, not a copy.
const ColorTable& COLORS = LIGHT_COLORS;

// Has its own colour literals and does not read LIGHT_COLORS, so a colour changed in the table
// must be changed here too where both should match, such as #f5f6f8 for `background` and Window.
QPalette fixed_light_palette() {
    static const QList<QPair<QPalette::ColorRole, const char*>> roles = {
        {QPalette::Window, "#f5f6f8"},       {QPalette::WindowText, "#202328"},  {QPalette::Base, "#ffffff"},
        {QPalette::AlternateBase, "#fafbfc"}, {QPalette::ToolTipBase, "#ffffff"}, {QPalette::ToolTipText, "#202328"},
        {QPalette::Text, "#202328"},         {QPalette::Button, "#ffffff"},      {QPalette::ButtonText, "#202328"},
        {QPalette::BrightText, "#b64d49"},   {QPalette::Highlight, "#f3e8d1"},   {QPalette::HighlightedText, "#202328"},
        {QPalette::Link, "#245f9e"},         {QPalette::PlaceholderText, "#747981"}, {QPalette::Light, "#ffffff"},
        {QPalette::Midlight, "#f0f1f3"},     {QPalette::Mid, "#dfe2e7"},         {QPalette::Dark, "#9aa0a8"},
        {QPalette::Shadow, "#6f747d"},
    };
    QPalette palette;
    for (const auto& [role, colour] : roles) {
        // Each role is set for all three groups, so no group keeps a colour from the default
        // palette for the roles listed.
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, role, QColor(QLatin1String(colour)));
        }
    }
    // These must follow the loop, which also writes the Disabled group. Disabled Text is first
    // #202328 and ends as #777d86, while disabled WindowText stays #202328.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(QStringLiteral("#777d86")));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(QStringLiteral("#777d86")));
    palette.setColor(QPalette::Disabled, QPalette::Base, QColor(QStringLiteral("#f2f3f5")));
    return palette;
}

void apply_fixed_light_palette(QApplication* application) { application->setPalette(fixed_light_palette()); }

void apply_fixed_light_palette(QWidget* widget) { widget->setPalette(fixed_light_palette()); }

// The arguments fill %1 to %8 by position, and one call replaces them all. A marker may repeat:
// %2, the text colour, serves normal, hovered and selected items. A new colour should go at the
// end, or the later markers shift.
QString popup_view_stylesheet(const ColorTable& c) {
    return QStringLiteral(
               "QAbstractItemView { background: %1; color: %2; border: 1px solid %3; outline: 0; padding: 3px; "
               "selection-background-color: %4; selection-color: %2; }\n"
               "QAbstractItemView::item { min-height: 25px; padding: 4px 8px; border-radius: 3px; }\n"
               "QAbstractItemView::item:hover { background: %5; color: %2; }\n"
               "QAbstractItemView::item:selected { background: %4; color: %2; }\n"
               "QAbstractItemView::item:disabled { color: %6; }\n"
               "QScrollBar:vertical { background: %7; width: 11px; }\n"
               "QScrollBar::handle:vertical { background: %8; min-height: 28px; border-radius: 5px; }\n")
        .arg(c.value("field"), c.value("text"), c.value("border"), c.value("accent_soft"), c.value("hover"),
             c.value("disabled"), c.value("panel"), c.value("muted"));
}

void apply_combo_popup_theme(QComboBox* combo, const ColorTable& c) {
    QAbstractItemView* view = combo->view();
    // Starts from the view's own palette, so roles not set here keep their colours.
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, QColor(c.value("field")));
    palette.setColor(QPalette::Window, QColor(c.value("field")));
    palette.setColor(QPalette::Text, QColor(c.value("text")));
    palette.setColor(QPalette::WindowText, QColor(c.value("text")));
    palette.setColor(QPalette::Highlight, QColor(c.value("accent_soft")));
    palette.setColor(QPalette::HighlightedText, QColor(c.value("text")));
    // Setting a role without a group writes all groups, Disabled included, so this line must stay
    // after the plain Text one or disabled entries would look enabled.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(c.value("disabled")));
    view->setPalette(palette);
    view->setStyleSheet(popup_view_stylesheet(c));
}

namespace {

// Sets one menu only; theme_menu_tree() does the walking. The marker numbers are local to this
// stylesheet: %5 is `disabled` here but `hover` in popup_view_stylesheet(). As with the combo
// popup, the Disabled text colour has to be set after the general one.
void theme_one_menu(QMenu* menu, const ColorTable& c) {
    QPalette palette = menu->palette();
    palette.setColor(QPalette::Window, QColor(c.value("panel_alt")));
    palette.setColor(QPalette::Base, QColor(c.value("panel_alt")));
    palette.setColor(QPalette::WindowText, QColor(c.value("text")));
    palette.setColor(QPalette::Text, QColor(c.value("text")));
    palette.setColor(QPalette::Highlight, QColor(c.value("accent_soft")));
    palette.setColor(QPalette::HighlightedText, QColor(c.value("text")));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(c.value("disabled")));
    menu->setPalette(palette);
    menu->setStyleSheet(QStringLiteral(
                            "QMenu { background: %1; color: %2; border: 1px solid %3; padding: 5px; }\n"
                            "QMenu::item { color: %2; padding: 6px 30px 6px 24px; border-radius: 3px; }\n"
                            "QMenu::item:selected { background: %4; color: %2; }\n"
                            "QMenu::item:disabled { color: %5; }\n"
                            "QMenu::separator { height: 1px; background: %3; margin: 5px 8px; }\n"
                            "QMenu::indicator { width: 14px; height: 14px; }\n")
                            .arg(c.value("panel_alt"), c.value("text"), c.value("border"), c.value("accent_soft"),
                                 c.value("disabled")));
}

void theme_menu_tree(QMenu* menu, const ColorTable& colors, QSet<QMenu*>& seen) {
    if (!menu || seen.contains(menu)) return;
    // Marked before going deeper, so menus that refer to each other cannot recurse forever.
    // findChildren() also returns deeper descendants: with A holding B and B holding C, C is found
    // from both A and B but themed once.
    seen.insert(menu);
    theme_one_menu(menu, colors);
    // Sub-menus are reached both as children and through their actions: a menu added with
    // addMenu(QMenu*) need not be a child of the menu that shows it.
    for (QMenu* sub : menu->findChildren<QMenu*>()) theme_menu_tree(sub, colors, seen);
    // An action without a sub-menu gives null here, which the check at the top turns into a no-op.
    for (QAction* action : menu->actions()) theme_menu_tree(action->menu(), colors, seen);
}

}  // namespace

// The visited set lives for one call, so calling again themes everything anew, including sub-menus
// added since. A null menu is simply returned.
QMenu* apply_menu_theme(QMenu* menu, const ColorTable& colors) {
    QSet<QMenu*> seen;
    theme_menu_tree(menu, colors, seen);
    return menu;
}

}  // namespace qimu
