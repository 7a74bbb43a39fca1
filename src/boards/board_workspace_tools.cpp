/*
 * Moves the board between ordinary selection and an armed creation tool, and builds the property
 * form for the brush. Arming a tool and returning to basic operation both commit pending edits
 * before the canvas view changes mode. The view's creation_tool() then decides which form belongs
 * on screen, while _brush_tool_style holds the values that the brush form reads when it is built
 * and writes back on every change.
 */
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "boards/board_canvas_view.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"

// The left tool bar's modes: ordinary selection and the six creation tools, and the brush
// settings shown while the brush is armed.

namespace qimu {

void BoardWorkspace::_activate_creation_tool(const QString& tool) {
    _guarded(QStringLiteral("activate_creation_tool"), [this, tool] {
        if (!writable()) return;
        _commit_pending_property_edit();
        _commit_inline_editor();
        // The old mode is left before set_creation_tool() arms the new one, so going from one tool
        // straight to another still passes through basic operation.
        view->return_to_basic_operation();
        _eyedropper_item.clear();
        _selected_card_image.reset();
        scene->clearSelection();
        // A tool without an entry in creation_actions checks no button, yet its name is still
        // passed to the view.
        if (auto it = creation_actions.find(tool); it != creation_actions.end()) it->second->setChecked(true);
        view->set_creation_tool(tool);
        const bool drags = tool == QLatin1String("arrow") || tool == QLatin1String("brush_stroke");
        notice_label->setText(CARD_LABELS.value(tool) + QStringLiteral("：在画布上") +
                              (drags ? QStringLiteral("拖动") : QStringLiteral("单击")) +
                              QStringLiteral("创建，Esc 或右键返回基本操作"));
        if (tool == QLatin1String("brush_stroke")) _show_brush_tool_properties();
    });
}

void BoardWorkspace::_return_to_basic_operation() {
    _guarded(QStringLiteral("return_to_basic_operation"), [this] {
        _commit_pending_property_edit();
        _commit_inline_editor();
        _eyedropper_item.clear();
        view->return_to_basic_operation();
        _clear_active_tool();
        view->setFocus();
    });
}

void BoardWorkspace::_clear_active_tool() {
    _guarded(QStringLiteral("clear_active_tool"), [this] {
        for (const auto& [tool, action] : creation_actions) action->setChecked(false);
        basic_action->setChecked(true);
        notice_label->setText(QStringLiteral("普通选择模式"));
        // The form is refreshed from the event loop, not inside the current call. By then a new
        // tool may be armed, so _refresh_mode_properties() asks the view again, and the _disposing
        // test skips the work during teardown.
        QTimer::singleShot(0, this, [this] {
            if (!_disposing) _refresh_mode_properties();
        });
    });
}

void BoardWorkspace::_eyedropper_cancelled() {
    _guarded(QStringLiteral("eyedropper_cancelled"), [this] {
        _eyedropper_item.clear();
        _clear_active_tool();
        // Must follow _clear_active_tool(), which writes its own notice and would overwrite this
        // one.
        notice_label->setText(QStringLiteral("已取消吸色，已返回基本操作"));
    });
}

void BoardWorkspace::_refresh_mode_properties() {
    _guarded(QStringLiteral("refresh_mode_properties"), [this] {
        if (view->creation_tool() == QLatin1String("brush_stroke"))
            _show_brush_tool_properties();
        else
            _selection_changed();
    });
}

void BoardWorkspace::_show_brush_tool_properties() {
    _clear_property_form();
    _add_property_title();
    property_summary->setText(QStringLiteral("工具：画笔"));

    auto* color_row = new QWidget();
    auto* layout = new QHBoxLayout(color_row);
    layout->setContentsMargins(0, 0, 0, 0);
    // The text is set before the signal is connected, so building the form does not write back to
    // _brush_tool_style.
    auto* edit = new QLineEdit(_brush_tool_style.value(QStringLiteral("color")).toString(), color_row);
    edit->setObjectName(QStringLiteral("boardBrushColor"));
    auto* choose = new QPushButton(QStringLiteral("选择颜色"), color_row);
    layout->addWidget(edit, 1);
    layout->addWidget(choose);
    connect(edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { _set_brush_tool_value(QStringLiteral("color"), text); });
    connect(choose, &QPushButton::clicked, this,
            [this, edit] { _guarded(QStringLiteral("choose_brush_color"), [&] { _choose_brush_tool_color(edit); }); });
    _add_property_row(QStringLiteral("画笔颜色"), color_row);

    // A stored value outside the range is only clamped for display: with a line_width of 80 the
    // box shows 50, and the style keeps 80 until the user changes the box.
    const auto spin = [this](const QString& label, const QString& key, int minimum, int maximum) {
        auto* box = new QSpinBox();
        box->setRange(minimum, maximum);
        box->setValue(_brush_tool_style.value(key).toInt());
        connect(box, &QSpinBox::valueChanged, this, [this, key](int value) { _set_brush_tool_value(key, value); });
        _add_property_row(label, box);
    };
    spin(QStringLiteral("画笔粗细"), QStringLiteral("line_width"), 1, 50);
    spin(QStringLiteral("线条平滑度"), QStringLiteral("smoothness"), 0, 100);
    auto* eraser = new QCheckBox();
    eraser->setChecked(_brush_tool_style.value(QStringLiteral("eraser")).toBool());
    connect(eraser, &QCheckBox::toggled, this,
            [this](bool on) { _set_brush_tool_value(QStringLiteral("eraser"), on); });
    _add_property_row(QStringLiteral("橡皮擦模式"), eraser);
    property_body->setEnabled(writable());
}

void BoardWorkspace::_set_brush_tool_value(const QString& key, const QVariant& value) {
    _brush_tool_style.insert(key, value);
}

// Empty text starts the dialog at #262626 and unreadable text at white. An invalid result leaves
// the field alone; a valid one is written as uppercase #RRGGBB, and the field's textChanged
// handler carries it into _brush_tool_style.
void BoardWorkspace::_choose_brush_tool_color(QLineEdit* edit) {
    const QString current = edit->text().trimmed();
    const QColor start(current.isEmpty() ? QStringLiteral("#262626") : current);
    const QColor chosen = board_dialog_hooks().choose_color(this, start.isValid() ? start : QColor(Qt::white),
                                                            QStringLiteral("选择画笔颜色"));
    if (chosen.isValid()) edit->setText(chosen.name(QColor::HexRgb).toUpper());
}

}  // namespace qimu
