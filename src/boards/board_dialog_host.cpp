/*
 * Supplies the real modal dialogs behind the hook table and keeps the one table the board code
 * calls through. The defaults run Qt's dialogs or the board's own and turn the outcome into plain
 * values such as a path, an index or a bool. board_dialog_hooks() hands out a mutable reference,
 * so a replaced member affects every later call made through the table.
 * canonical_descriptor_text() stands apart and needs no dialog.
 */
#include "boards/board_dialog_host.h"

#include <QColorDialog>
#include <QDialog>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>
#include <QUrl>

#include "core/json.h"
#include "platform/user_folders.h"

namespace qimu {

BoardDialogHooks BoardDialogHooks::defaults() {
    BoardDialogHooks hooks;
    hooks.choose_color = [](QWidget* parent, const QColor& initial, const QString& title) {
        return QColorDialog::getColor(initial, parent, title);
    };
    // Every file the board opens is a picture.
    hooks.open_files = [](QWidget* parent, const QString& title, const QString& filter) {
        return QFileDialog::getOpenFileNames(parent, title,
                                             platform::dialog_start_folder(platform::UserFolder::pictures), filter);
    };
    hooks.show = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
        QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
        box.exec();
    };
    hooks.image_source = [](QWidget* parent) {
        BoardImageSourceDialog dialog(parent);
        return dialog.exec() == QDialog::Accepted ? dialog.source() : QString();
    };
    hooks.pick_assets = [](QWidget* parent, const BoardAssetCatalog& catalog,
                           BoardAssetResolver resolver) -> std::optional<QList<qint64>> {
        BoardAssetPickerDialog dialog(catalog, std::move(resolver), parent);
        // nullopt keeps a cancelled picker distinct from an accepted one whose list is empty.
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.selected_asset_ids();
    };
    hooks.exec = [](QDialog* dialog) { return dialog->exec(); };
    hooks.ask = [](QWidget* parent, const QString& title, const QString& text) {
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
               QMessageBox::Yes;
    };
    hooks.menu = [](QMenu* menu, const QPoint& global) { return menu->exec(global); };
    hooks.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    hooks.save_file = [](QWidget* parent, const QString& title, const QString& name, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, name, filter);
    };
    hooks.choose = [](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                      const QStringList& buttons, int destructive) {
        QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
        QList<QAbstractButton*> made;
        for (int i = 0; i < buttons.size(); ++i) {
            const QString& label = buttons.at(i);
            QAbstractButton* button = nullptr;
            if (label.isEmpty()) {
                // The standard button brings its own text and role from Qt, so the role choice
                // below is skipped.
                button = box.addButton(QMessageBox::Close);
            } else {
                // The destructive index is tested first and wins at any position. Three labels
                // with `destructive` 1 become accept, destructive and reject; a single label with
                // -1 becomes accept, because the test for 0 comes before the test for last.
                const QMessageBox::ButtonRole role = i == destructive              ? QMessageBox::DestructiveRole
                                                     : i == 0                      ? QMessageBox::AcceptRole
                                                     : i == int(buttons.size()) - 1 ? QMessageBox::RejectRole
                                                                                    : QMessageBox::ActionRole;
                button = box.addButton(label, role);
            }
            // Qt may arrange the buttons by role, so this list keeps the caller's order for the
            // returned index.
            made << button;
        }
        if (!made.isEmpty()) box.setDefaultButton(qobject_cast<QPushButton*>(made.first()));
        box.exec();
        // Escape counts as a press of the escape button if Qt can determine one. Without one
        // clickedButton() is null, which is not in the list, and indexOf() gives -1.
        return int(made.indexOf(box.clickedButton()));
    };
    return hooks;
}

BoardDialogHooks& board_dialog_hooks() {
    static BoardDialogHooks hooks = BoardDialogHooks::defaults();
    return hooks;
}

QString canonical_descriptor_text(const QVariant& descriptor) {
    JsonWriteStyle style = JsonWriteStyle::compact();
    // Descriptors with the same entries give the same text whatever order the keys arrived in.
    style.sort_keys = true;
    return QString::fromUtf8(to_json_text(variant_to_json(descriptor), style));
}

}  // namespace qimu
