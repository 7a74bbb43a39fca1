// The right-click menus of the canvas: the card menu and, over a picture inside a card, the
// picture menu.

#include <QApplication>
#include <QClipboard>
#include <QGraphicsScene>
#include <QMenu>
#include <QUrl>

#include "boards/board_canvas_view.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"

namespace qimu {

namespace {

// Builds and shows the right-click menu for the card under the pointer. A position over a picture
// inside the card gets a short picture menu, and elsewhere the entries depend on the card's kind,
// its record, the selection and whether the board is writable. Entries that act on the card keep
// its id, not its pointer, and look it up again when chosen. Entries for the whole selection rely
// on the clicked card having been selected before the menu is built.
const QSet<QString> WORKFLOW_KINDS = {QStringLiteral("material"), QStringLiteral("competitor"),
                                      QStringLiteral("asset_image"), QStringLiteral("series_plan")};
// Kinds that take pasted pictures without naming a section. A series plan is left out because its
// pictures belong to sections, so it gets a submenu instead.
const QSet<QString> PASTE_KINDS = {QStringLiteral("material"), QStringLiteral("hardware"),
                                   QStringLiteral("competitor")};

// The card's address when the desktop may be handed it: only http and https.
QString openable_url(const BoardCardItem* card) {
    // safe_url reports an address it refuses by throwing. That becomes an empty string here, and
    // the caller then leaves out both address entries rather than losing the whole menu.
    try {
        return safe_url(card->record().value(QStringLiteral("source_url")));
    } catch (const std::exception&) {
        return {};
    }
}

// The asset id, or nothing when it is missing, null or not convertible to an integer. The null
// test is needed besides `ok`, so that an empty value is not taken for an id.
std::optional<qint64> asset_of(const BoardCardItem* card) {
    const QVariant value = card->record().value(QStringLiteral("asset_id"));
    bool ok = false;
    const qint64 id = value.toLongLong(&ok);
    if (value.isNull() || !value.isValid() || !ok) return std::nullopt;
    return id;
}

}  // namespace

void BoardWorkspace::_show_card_menu(const QPoint& position) {
    _guarded(QStringLiteral("show_card_menu"), [this, position] {
        // itemAt can give no item or an item of another class; the cast yields null for both, and
        // no menu opens.
        auto* card = dynamic_cast<BoardCardItem*>(view->itemAt(position));
        if (!card) return;
        // Done before the selection can change below, while the pending edit still belongs to the
        // cards it was typed for.
        _commit_pending_property_edit();
        // A right click on an unselected card makes it the only selected one. On a card already
        // selected the selection stays, so with three cards chosen, copy, delete and lock act on
        // all three.
        if (!card->isSelected()) {
            scene->clearSelection();
            card->setSelected(true);
        }
        const bool can_write = writable();
        const QPoint global = view->viewport()->mapToGlobal(position);
        // The picture lookup works in the card's own coordinates, so the viewport position goes
        // through the scene first. The menu itself needs the screen position above.
        const QPointF local = card->mapFromScene(view->mapToScene(position));
        if (const std::optional<BoardCardItem::ImageEntry> picture = card->image_descriptor_at(local)) {
            // Remembers which picture of which card was clicked before _selection_changed runs, so
            // that the update can already take it into account.
            _selected_card_image = std::make_pair(card, picture->context);
            _selection_changed();
            QMenu menu(this);
            const QVariantList context = picture->context;
            const QString id = card->item_id();
            // The lambda holds the id and a copy of the context. If the card is gone when the
            // entry is chosen, card_by_id gives null and nothing happens.
            menu.addAction(QStringLiteral("查看大图"), this, [this, id, context] {
                if (BoardCardItem* target = card_by_id(id)) _open_card_image(target, context);
            });
            if (can_write) {
                menu.addAction(QStringLiteral("替换图片"), this, [this, id, context] {
                    if (BoardCardItem* target = card_by_id(id)) _replace_card_image(target, context);
                });
                menu.addAction(QStringLiteral("删除图片"), this, [this, id, context] {
                    if (BoardCardItem* target = card_by_id(id)) _delete_card_image(target, context);
                });
            }
            board_dialog_hooks().menu(&menu, global);
            // The picture menu replaces the card menu, so none of the card entries below are
            // offered over a picture.
            return;
        }

        const QString kind = card->item_type();
        const QString id = card->item_id();
        const std::optional<qint64> asset = asset_of(card);
        QMenu menu(this);
        // Both entries need a usable asset id; without one the card gets neither.
        if (kind == QLatin1String("asset_image") && asset) {
            const qint64 asset_id = *asset;
            menu.addAction(QStringLiteral("在素材库中定位"), this,
                           [this, asset_id] { emit locate_asset_requested(asset_id); });
            menu.addAction(QStringLiteral("打开大图"), this, [this, asset_id] { emit open_asset_requested(asset_id); });
        }
        if (kind == QLatin1String("url")) {
            const QString address = openable_url(card);
            if (!address.isEmpty()) {
                menu.addAction(QStringLiteral("打开网址"), this,
                               [address] { board_dialog_hooks().open_url(QUrl(address)); });
                menu.addAction(QStringLiteral("复制网址"), this,
                               [address] { QApplication::clipboard()->setText(address); });
            }
        }
        if (kind == QLatin1String("color")) {
            const QString hex =
                card->record().value(QStringLiteral("structured_data")).toMap().value(QStringLiteral("HEX")).toString();
            menu.addAction(QStringLiteral("复制 HEX"), this, [hex] { QApplication::clipboard()->setText(hex); });
        }
        if (can_write && kind == QLatin1String("series_plan")) {
            QMenu* sections = menu.addMenu(QStringLiteral("粘贴图片到"));
            // One entry for each section that shows pictures. The key is copied into the lambda
            // and tells paste_images_to_card where the pictures go.
            for (const SeriesSection& section : SERIES_SECTIONS) {
                if (SERIES_HIDDEN_IMAGE_SECTIONS.contains(section.key)) continue;
                const QString key = section.key;
                sections->addAction(section.label, this, [this, id, key] {
                    if (BoardCardItem* target = card_by_id(id)) paste_images_to_card(target, key);
                });
            }
            // With no picture on the clipboard the submenu stays visible but greyed out. The state
            // is read once, as the menu is built.
            sections->setEnabled(_clipboard_has_images());
        }
        if (can_write && PASTE_KINDS.contains(kind)) {
            QAction* paste_action = menu.addAction(QStringLiteral("粘贴图片"), this, [this, id] {
                if (BoardCardItem* target = card_by_id(id)) paste_images_to_card(target);
            });
            paste_action->setEnabled(_clipboard_has_images());
        }
        if (can_write && WORKFLOW_KINDS.contains(kind)) {
            // Describes the card for whoever receives workflow_requested. A missing board id
            // becomes an empty string and a missing asset id an invalid QVariant, so the keys are
            // present either way.
            QVariantMap payload = {{QStringLiteral("board_id"), board_id.value_or(QString())},
                                   {QStringLiteral("board_item_id"), id},
                                   {QStringLiteral("asset_id"), asset ? QVariant(*asset) : QVariant()},
                                   {QStringLiteral("title"), card->record().value(QStringLiteral("title")).toString()},
                                   {QStringLiteral("item_type"), kind}};
            QMenu* workflow = menu.addMenu(QStringLiteral("设计工作流"));
            const QList<std::pair<QString, QString>> entries = {
                {QStringLiteral("创建待办事项"), QStringLiteral("create_task")},
                {QStringLiteral("添加到打板项目"), QStringLiteral("add_to_project")},
                {QStringLiteral("新建打板项目"), QStringLiteral("create_project")}};
            for (const auto& [title, action] : entries) {
                // `action = action` makes a real copy of the structured binding, which C++17 does
                // not let a lambda capture by plain name.
                workflow->addAction(title, this, [this, id, payload, action = action] {
                    // A link must name a stored card: the pending id of a new card is replaced
                    // by its first save, so the card is written first and asked for its id after.
                    _guarded(QStringLiteral("workflow_request"), [&] {
                        // A failed save stops here with the error shown, so no request goes out
                        // for a card that was not stored.
                        if (!flush()) {
                            board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("保存失败"),
                                                      last_save_error);
                            return;
                        }
                        BoardCardItem* target = card_by_id(id);
                        if (!target) return;
                        // The captured payload is const inside the lambda, so a copy takes the id
                        // read after the save.
                        QVariantMap sent = payload;
                        sent.insert(QStringLiteral("board_item_id"), target->item_id());
                        emit workflow_requested(action, sent);
                    });
                });
            }
        }
        if (can_write) {
            menu.addAction(QStringLiteral("编辑"), this, [this, id] {
                if (BoardCardItem* target = card_by_id(id)) edit_card(target);
            });
            menu.addSeparator();
            menu.addAction(QStringLiteral("复制"), this, [this] { duplicate_selected(); });
            menu.addAction(QStringLiteral("删除"), this, [this] { delete_selected(); });
            const QList<BoardCardItem*> chosen = selected();
            // Grouping needs at least two cards. Ungrouping below needs just one selected card
            // with a non-empty group_id, even if the clicked card has none.
            if (chosen.size() >= 2) menu.addAction(QStringLiteral("群组"), this, [this] { group_selected(); });
            const bool grouped = std::any_of(chosen.begin(), chosen.end(), [](BoardCardItem* item) {
                const QVariant group = item->record().value(QStringLiteral("group_id"));
                return !group.isNull() && !group.toString().isEmpty();
            });
            if (grouped) menu.addAction(QStringLiteral("取消群组"), this, [this] { ungroup_selected(); });
            // The clicked card decides the direction for the whole selection: if it is locked, the
            // entry reads as unlock and lock_selected(false) is applied to every selected card,
            // whatever their own states.
            const bool locked = card->is_locked();
            menu.addAction(locked ? QStringLiteral("解锁") : QStringLiteral("锁定"), this,
                           [this, locked] { lock_selected(!locked); });
        }
        // On a read-only board a plain note has no entries at all, and an empty popup is not
        // shown.
        if (menu.actions().isEmpty()) return;
        board_dialog_hooks().menu(&menu, global);
    });
}

}  // namespace qimu
