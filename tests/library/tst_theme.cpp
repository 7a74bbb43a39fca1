/*
 * Pins the colours and style rules that the theme helpers give to palettes, combo box popups and
 * menus. The first two tests read a palette directly; the others apply a theme to live widgets and
 * read back their palette and style sheet. Colours are compared by their hex names, so a changed
 * shade fails here.
 */
#include <QTest>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>

#include "library/theme.h"

using namespace qimu;

class TestTheme : public QObject {
    Q_OBJECT
private slots:
    void palette_is_fixed();
    void disabled_editable_text_turns_grey();
    void combo_popup_theme();
    void menu_theme_reaches_nested_menus();
};

void TestTheme::palette_is_fixed() {
    const QPalette p = fixed_light_palette();
    QCOMPARE(p.color(QPalette::Active, QPalette::Window).name(), QString("#f5f6f8"));
    QCOMPARE(p.color(QPalette::Inactive, QPalette::WindowText).name(), QString("#202328"));
    QCOMPARE(p.color(QPalette::Active, QPalette::Highlight).name(), QString("#f3e8d1"));
    QCOMPARE(LIGHT_COLORS.size(), 18);
    QCOMPARE(COLORS.value("accent"), QString("#9a6f32"));
}

void TestTheme::disabled_editable_text_turns_grey() {
    const QPalette p = fixed_light_palette();
    QCOMPARE(p.color(QPalette::Disabled, QPalette::Text).name(), QString("#777d86"));
    QCOMPARE(p.color(QPalette::Disabled, QPalette::Base).name(), QString("#f2f3f5"));
    // Window text and background keep their enabled colours when disabled, so greying is limited
    // to editable fields.
    QCOMPARE(p.color(QPalette::Disabled, QPalette::WindowText).name(), QString("#202328"));
    QCOMPARE(p.color(QPalette::Disabled, QPalette::Window).name(), QString("#f5f6f8"));
}

void TestTheme::combo_popup_theme() {
    QComboBox combo;
    combo.addItems({"a", "b"});
    apply_combo_popup_theme(&combo, LIGHT_COLORS);
    QAbstractItemView* view = combo.view();
    QCOMPARE(view->palette().color(QPalette::Highlight).name(), QString("#f3e8d1"));
    // The popup takes its disabled text from the theme's colours, a lighter grey than the #777d86
    // of the fixed palette.
    QCOMPARE(view->palette().color(QPalette::Disabled, QPalette::Text).name(), QString("#a4a8ae"));
    QVERIFY(view->styleSheet().contains("min-height: 25px"));
    QVERIFY(view->styleSheet().contains("width: 11px"));
}

void TestTheme::menu_theme_reaches_nested_menus() {
    QMenu menu;
    QMenu* sub = menu.addMenu("sub");
    QMenu* subsub = sub->addMenu("subsub");
    QMenu detached;  // shown through an action, not a child of `menu`
    // Adding an existing menu does not make it a child, so a search through child objects would
    // miss it; it has to be reached through its action.
    sub->addMenu(&detached);
    QCOMPARE(apply_menu_theme(&menu, LIGHT_COLORS), &menu);
    for (QMenu* m : {&menu, sub, subsub, &detached}) {
        QVERIFY(m->styleSheet().contains("padding: 6px 30px 6px 24px"));
        QCOMPARE(m->palette().color(QPalette::Highlight).name(), QString("#f3e8d1"));
    }
    // Applying the theme again must replace the style sheet, not append to it.
    const QString once = menu.styleSheet();
    apply_menu_theme(&menu, LIGHT_COLORS);
    QCOMPARE(menu.styleSheet(), once);
}

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
