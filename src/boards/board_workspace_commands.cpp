#include "boards/board_workspace.h"

// Operations of the open board that the editing session brings. Each already runs under the
// page's guard, so filling one in keeps its error reporting and wiring; until then they leave
// the board as it is.

namespace qimu {

namespace {
void nothing() {}
}  // namespace

void BoardWorkspace::align_selected(const QString& /*mode*/) { _guarded(QStringLiteral("align_selected"), nothing); }
void BoardWorkspace::group_selected() { _guarded(QStringLiteral("group_selected"), nothing); }
void BoardWorkspace::ungroup_selected() { _guarded(QStringLiteral("ungroup_selected"), nothing); }
void BoardWorkspace::layer_selected(const QString& /*mode*/) { _guarded(QStringLiteral("layer_selected"), nothing); }
void BoardWorkspace::lock_selected(bool /*locked*/) { _guarded(QStringLiteral("lock_selected"), nothing); }
void BoardWorkspace::fit_content() { _guarded(QStringLiteral("fit_content"), nothing); }
void BoardWorkspace::zoom_100() { _guarded(QStringLiteral("zoom_100"), nothing); }
void BoardWorkspace::toggle_presentation(std::optional<bool> /*enabled*/) {
    _guarded(QStringLiteral("toggle_presentation"), nothing);
}
void BoardWorkspace::export_png(bool /*all_content*/, int /*scale*/) {
    _guarded(QStringLiteral("export_png"), nothing);
}
void BoardWorkspace::copy_visible() { _guarded(QStringLiteral("copy_visible"), nothing); }
void BoardWorkspace::export_pptx(bool /*all_content*/) { _guarded(QStringLiteral("export_pptx"), nothing); }
void BoardWorkspace::export_pdf() { _guarded(QStringLiteral("export_pdf"), nothing); }
void BoardWorkspace::export_csv(const QString& /*kind*/) { _guarded(QStringLiteral("export_csv"), nothing); }
void BoardWorkspace::delete_selected() { _guarded(QStringLiteral("delete_selected"), nothing); }
void BoardWorkspace::select_all() { _guarded(QStringLiteral("select_all"), nothing); }
void BoardWorkspace::copy_selected() { _guarded(QStringLiteral("copy_selected"), nothing); }
void BoardWorkspace::duplicate_selected() { _guarded(QStringLiteral("duplicate_selected"), nothing); }
void BoardWorkspace::paste() { _guarded(QStringLiteral("paste"), nothing); }
void BoardWorkspace::edit_card(BoardCardItem* /*card*/) { _guarded(QStringLiteral("edit_card"), nothing); }

void BoardWorkspace::_delete_shortcut() { _guarded(QStringLiteral("delete_shortcut"), nothing); }
void BoardWorkspace::_escape_pressed() {
    _guarded(QStringLiteral("presentation_escape"), [this] { _cancel_inline_editor(true); });
}

// The selection display comes with the selection operations; the AI panel follows the selection.
void BoardWorkspace::_selection_changed() {
    _guarded(QStringLiteral("selection_changed"), [this] {
        if (_loading || _disposing) return;
        _sync_ai_selection();
    });
}

}  // namespace qimu
