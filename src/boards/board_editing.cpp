/*
 * Opens the fitting editor for a card, keeps the selection display in step with the scene and
 * drives the zoom. edit_card() branches on the item type, and its accepted dialog edits end in
 * _changed() and _selection_changed(). The latter first widens the selection to whole groups, then
 * refreshes the summary and the property panel; _selection_batch holds it back while several cards
 * are being selected. The zoom commands alter the view first and then report the factor to
 * _scale_changed(), which updates what depends on it.
 */
#include <QDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QSpinBox>
#include <QVBoxLayout>

#include "boards/board_canvas_view.h"
#include "boards/board_card_dialogs.h"
#include "boards/board_minimap.h"
#include "boards/board_todo_table_dialogs.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/dialog_fit.h"
#include "core/text.h"

// Editing one card by its kind, the selection display (whole groups, the summary, the property
// panel) and the two zoom commands.

namespace qimu {

namespace {

constexpr QSize PICTURE_DIALOG_SIZE{1000, 760};
// An outer limit, with the aspect ratio kept: a 1920 by 1080 picture is shown at 960 by 540, and a
// small one is enlarged until it reaches one side.
constexpr QSize PICTURE_AREA{960, 700};
// Scene units added on each side, so content of 300 by 200 is fitted as 400 by 300.
constexpr double FIT_MARGIN = 50.0;

// A missing and a null group_id both give an empty text, meaning ungrouped. Callers must leave the
// empty text out, or all ungrouped cards would count as one group.
QString group_of(const BoardCardItem* card) {
    const QVariant value = card->record().value(QStringLiteral("group_id"));
    return value.isNull() ? QString() : value.toString();
}

}  // namespace

void BoardWorkspace::edit_card(BoardCardItem* card) {
    _guarded(QStringLiteral("edit_card"), [this, card] {
        if (!card) return;
        // Comes before the record is read, so that a property edit still waiting is settled before
        // another editor opens.
        _commit_pending_property_edit();
        const QString kind = card->item_type();
        const QVariant asset = card->record().value(QStringLiteral("asset_id"));
        // The id may be absent, null or empty. An asset_image without one falls through to the
        // general card editor at the end.
        const bool has_asset = asset.isValid() && !asset.isNull() && !asset.toString().isEmpty();
        if (kind == QLatin1String("asset_image") && has_asset) {
            emit open_asset_requested(asset.toLongLong());
            return;
        }
        if (kind == QLatin1String("external_image")) {
            const QString path = card->record().value(QStringLiteral("resolved_attachment")).toString();
            if (path.isEmpty() || !QFileInfo(path).isFile()) return;
            QImageReader reader(path);
            // QImageReader ignores the orientation stored in a photo unless told otherwise, which
            // would show some photos sideways.
            reader.setAutoTransform(true);
            // A file that cannot be decoded gives a null image; the dialog then opens with an
            // empty label.
            const QImage picture = reader.read();
            QDialog dialog(this);
            const QString title = card->record().value(QStringLiteral("title")).toString();
            dialog.setWindowTitle(title.isEmpty() ? QStringLiteral("外部图片") : title);
            fit_window_to_screen(&dialog, PICTURE_DIALOG_SIZE);
            auto* layout = new QVBoxLayout(&dialog);
            auto* label = new QLabel(&dialog);
            label->setAlignment(Qt::AlignCenter);
            if (!picture.isNull())
                label->setPixmap(QPixmap::fromImage(
                    picture.scaled(PICTURE_AREA, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            layout->addWidget(label);
            board_dialog_hooks().exec(&dialog);
            return;
        }
        // Everything above only views a picture and works on a read-only board too; the branches
        // below can change the card.
        if (!writable()) return;
        if (kind == QLatin1String("todo")) return _open_existing_todo_dialog(card);
        if (kind == QLatin1String("free_text")) return _begin_free_text_editor(card, false);
        // These kinds open no dialog. Editing one means selecting it, so that the property panel
        // shows it, together with its group if it has one.
        if (kind == QLatin1String("arrow") || kind == QLatin1String("brush_stroke")) {
            scene->clearSelection();
            card->setSelected(true);
            _selection_changed();
            return;
        }
        if (kind == QLatin1String("table")) {
            TableEditorDialog dialog(card, this, this);
            if (board_dialog_hooks().exec(&dialog) != QDialog::Accepted) return;
            if (dialog.apply()) {
                _changed();
                _selection_changed();
            }
            return;
        }
        CardEditorDialog dialog(card, this, this);
        if (board_dialog_hooks().exec(&dialog) != QDialog::Accepted) return;
        // Both are taken before apply() runs: the id finds the card again if it was replaced
        // meanwhile, and the copied record is what a refused edit is rolled back to.
        const QString id = card->item_id();
        const QVariantMap before = card->record();
        try {
            dialog.apply();
        } catch (const BoardValidationError& refused) {
            // A refused address keeps the whole edit out, the pictures the dialog added included.
            if (BoardCardItem* target = card_by_id(id); target && target->record() != before)
                target->replace_record(before);
            // The record is restored before this step, so the card no longer refers to the new
            // files when the store is asked to discard them.
            if (!dialog._created_attachment_paths.isEmpty()) {
                try {
                    repository->discard_unreferenced_attachments(dialog._created_attachment_paths);
                } catch (...) {
                    // If discarding fails, the paths stay noted in the session's set, and the user
                    // still gets the warning about the refused input.
                    _session_clipboard_attachments.unite(QSet<QString>(
                        dialog._created_attachment_paths.cbegin(), dialog._created_attachment_paths.cend()));
                }
            }
            board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("输入无效"), refused.message());
            return;
        }
        // Runs only after apply() succeeded, since a refused edit returns above and must not
        // settle attachment changes.
        dialog.commit_attachment_changes();
        if (BoardCardItem* target = card_by_id(id)) _fit_card_to_images(target);
        _changed();
        _selection_changed();
    });
}

void BoardWorkspace::_selection_changed() {
    // Inside a batch the call only records that a display is due and leaves the panel alone.
    if (_selection_batch > 0) {
        _selection_display_due = true;
        return;
    }
    _guarded(QStringLiteral("selection_changed"), [this] {
        if (_loading || _disposing) return;
        QList<BoardCardItem*> chosen = selected();
        if (!chosen.isEmpty() && !_expanding_group_selection) {
            QSet<QString> groups;
            // With one selected card in group A and one ungrouped, the set holds just A, and only
            // the other members of A are added below.
            for (BoardCardItem* card : chosen)
                if (const QString group = group_of(card); !group.isEmpty()) groups.insert(group);
            if (!groups.isEmpty()) {
                QList<BoardCardItem*> missing;
                for (BoardCardItem* card : cards())
                    if (!card->isSelected() && groups.contains(group_of(card))) missing << card;
                if (!missing.isEmpty()) {
                    // The members join in one step: their own selection signals wait for this display.
                    _expanding_group_selection = true;
                    // Each setSelected() can signal back into this method, where the raised
                    // counter stops it at the top. Adding forty members therefore does not rebuild
                    // the panel forty times.
                    ++_selection_batch;
                    for (BoardCardItem* card : missing) card->setSelected(true);
                    --_selection_batch;
                    // The nested signals may have set this flag, but the rest of this call shows
                    // the complete selection, so nothing remains due.
                    _selection_display_due = false;
                    _expanding_group_selection = false;
                    // The earlier list lacks the added members; the count and the panel need them.
                    chosen = selected();
                }
            }
        }
        _sync_ai_selection();
        if (chosen.isEmpty()) {
            QString summary = BOARD_NOT_OPEN_TEXT;
            // With no board open the default text stands. If the store does not find the board,
            // its name and canvas type stay empty but the cards are still counted.
            if (board_id && repository) {
                const std::optional<QVariantMap> board = repository->board(*board_id);
                summary = QStringList{board ? board->value(QStringLiteral("name")).toString() : QString(),
                                      QStringLiteral("卡片：") + QString::number(cards().size()),
                                      QStringLiteral("画布：") +
                                          (board ? board->value(QStringLiteral("canvas_type")).toString() : QString())}
                              .join(QLatin1Char('\n'));
            }
            property_summary->setText(summary);
            _rebuild_properties({});
            return;
        }
        if (chosen.size() > 1) {
            property_summary->setText(QStringLiteral("已选择 %1 张卡片").arg(chosen.size()));
        } else {
            BoardCardItem* card = chosen.first();
            property_summary->setText(_card_summary(card));
            // Without the blockers, setting the boxes would emit valueChanged and could pass a
            // mere display off as a user's edit. They last until the end of this branch.
            const QSignalBlocker block_rotation(rotation);
            const QSignalBlocker block_opacity(opacity);
            rotation->setValue(int(round_half_even_to_int(card->rotation())));
            // Opacity runs from 0 to 1 and is shown in percent; a half rounds to the even number,
            // so 0.125 becomes 12.
            opacity->setValue(int(round_half_even_to_int(card->opacity() * 100)));
        }
        _rebuild_properties(chosen);
    });
}

QString BoardWorkspace::_card_summary(const BoardCardItem* card) const {
    return CARD_LABELS.value(card->item_type(), QStringLiteral("卡片")) + QLatin1Char('\n') +
           card->record().value(QStringLiteral("title")).toString();
}

void BoardWorkspace::zoom_100() {
    _guarded(QStringLiteral("zoom_100"), [this] {
        view->resetTransform();
        // An explicit 100 % ends a fit that follows the canvas.
        _fit_follows_canvas = false;
        _scale_changed(1.0);
    });
}

// The fitted zoom may leave the wheel's range (a single small card goes far beyond 400 %); the
// next wheel or step zoom starts from it and is limited again.
void BoardWorkspace::fit_content() {
    _guarded(QStringLiteral("fit_content"), [this] {
        const QRectF content = scene->itemsBoundingRect();
        // An empty scene would otherwise be fitted to the margins alone, a 100 by 100 area around
        // the origin.
        if (content.isEmpty()) return;
        view->fitInView(content.adjusted(-FIT_MARGIN, -FIT_MARGIN, FIT_MARGIN, FIT_MARGIN), Qt::KeepAspectRatio);
        // Only a fit made while presenting is marked as following the canvas; elsewhere it happens
        // once.
        _fit_follows_canvas = _presenting;
        // fitInView() chooses the factor itself, so it is read back from the view.
        _scale_changed(view->scale_value());
    });
}

void BoardWorkspace::_scale_changed(double factor) {
    _guarded(QStringLiteral("scale_changed"), [this, factor] {
        zoom_label->setText(QString::number(round_half_even_to_int(factor * 100)) + QStringLiteral("%"));
        minimap->update();
        _update_ai_selection_toolbar();
    });
}

// One press does one thing: while presenting it leaves the presentation, and only otherwise does
// it cancel the inline editor.
void BoardWorkspace::_escape_pressed() {
    _guarded(QStringLiteral("presentation_escape"), [this] {
        if (_presenting)
            toggle_presentation(false);
        else
            _cancel_inline_editor(true);
    });
}

}  // namespace qimu
