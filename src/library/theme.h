#pragma once

#include <QMap>
#include <QPalette>
#include <QString>

// The font substitutions are part of the look; they live in core, where documents drawn without
// widgets use them too.
#include "core/font_substitutions.h"

class QComboBox;
class QMenu;
class QWidget;
class QApplication;

namespace qimu {

// Colour role name -> CSS colour text. The program has exactly one table.
using ColorTable = QMap<QString, QString>;

extern const ColorTable LIGHT_COLORS;
extern const ColorTable& COLORS;

QPalette fixed_light_palette();
void apply_fixed_light_palette(QApplication* application);
void apply_fixed_light_palette(QWidget* widget);

QString popup_view_stylesheet(const ColorTable& colors);
void apply_combo_popup_theme(QComboBox* combo, const ColorTable& colors = LIGHT_COLORS);
// Themes the menu and every sub-menu below it; returns the same menu.
QMenu* apply_menu_theme(QMenu* menu, const ColorTable& colors = LIGHT_COLORS);

}  // namespace qimu
