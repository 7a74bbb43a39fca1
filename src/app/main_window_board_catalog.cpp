#include "app/main_window.h"

#include <QLabel>

#include "boards/inspiration_boards.h"
#include "views/navigation_vocabulary.h"

namespace qimu {

BoardCatalog* QimuWindow::_build_board_catalog() {
    auto* catalog = new BoardCatalog(this);
    catalog->setObjectName(QStringLiteral("boardCatalog"));
    return catalog;
}

// The trash view lists trashed boards; every other place (the editor's fallback included) lists
// the live ones, so the catalogue never shows live boards under the trash heading.
void QimuWindow::_refresh_board_catalog() {
    if (!board_catalog || !board_store_) return;
    _guarded(QStringLiteral("refresh_board_catalog"), [this] {
        const bool trash = current_nav == nav_key::BOARDS_TRASH;
        const QString mode = trash ? QStringLiteral("trash") : QStringLiteral("all");
        const QList<QVariantMap> boards = board_store_->boards(mode);
        board_catalog->set_boards(boards, board_store_->writable(), mode);
        if ((current_nav == nav_key::BOARDS_ALL || trash) && collection_count) {
            collection_count->setText(QStringLiteral("%1 个灵感板").arg(boards.size()));
        }
    });
}

}  // namespace qimu
