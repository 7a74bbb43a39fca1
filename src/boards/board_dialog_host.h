#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QList>
#include <QMessageBox>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "boards/board_asset_picker.h"

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QUrl;
class QLabel;
class QWidget;

namespace qimu {

class BoardCardItem;
class InspirationBoardRepository;

// Finds a card of the open board by id (null when it left the scene). Controls and dialogs that
// outlive a rebuild keep ids, never item pointers.
class BoardCardLocator {
public:
    virtual ~BoardCardLocator() = default;
    virtual BoardCardItem* card_by_id(const QString& id) const = 0;
};

// What the card dialogs need of the editor page: descriptor and clipboard operations, its status
// text, its store and the two attachment sets of the editing session. Keeping the dialogs on this
// interface keeps them below the page.
class BoardImageHost : public BoardCardLocator {
public:
    virtual ~BoardImageHost() = default;

    // The image file of a descriptor, or an empty text.
    virtual QString resolve_image_descriptor(const QVariantMap& descriptor) = 0;
    // New descriptors chosen by the user (copied into the store at once); may throw the store's errors.
    virtual QVariantList select_image_descriptors(int maximum = 12) = 0;
    virtual QVariantList clipboard_image_descriptors(int maximum = 48) = 0;
    virtual bool _clipboard_has_images() = 0;
    virtual void open_image_descriptors(const QVariantList& descriptors, int current = 0) = 0;

    virtual QLabel* host_notice_label() const = 0;
    virtual InspirationBoardRepository* host_repository() const = 0;
    // Attachments created in this session, and those taken off a card; both wait for its end.
    virtual QSet<QString>& host_session_attachments() = 0;
    virtual QSet<QString>& host_pending_cleanup() = 0;
};

// The modal parts the board dialogs and the page open, so tests answer them offscreen.
struct BoardDialogHooks {
    // A colour dialog; an invalid colour when cancelled.
    std::function<QColor(QWidget* parent, const QColor& initial, const QString& title)> choose_color;
    // An open-files dialog; empty when cancelled.
    std::function<QStringList(QWidget* parent, const QString& title, const QString& filter)> open_files;
    // An information, warning or critical box.
    std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)> show;
    // Where new images come from: "library", "computer", or empty when cancelled.
    std::function<QString(QWidget* parent)> image_source;
    // The library picker; nullopt when cancelled.
    std::function<std::optional<QList<qint64>>(QWidget* parent, const BoardAssetCatalog& catalog,
                                               BoardAssetResolver resolver)>
        pick_assets;
    // Runs a modal dialog (gallery, viewer, card editor, todo and table editors).
    std::function<int(QDialog* dialog)> exec;
    // A Yes/No question with Yes as the default; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask;

    // Opens a context menu at a screen position; the chosen action or null.
    std::function<QAction*(QMenu* menu, const QPoint& global)> menu;
    // Hands an address to the desktop.
    std::function<void(const QUrl& url)> open_url;
    // A save-file dialog proposing `name`; empty when cancelled.
    std::function<QString(QWidget* parent, const QString& title, const QString& name, const QString& filter)>
        save_file;
    // A box with the given buttons, the first one the default (an empty label stands for the standard
    // close button); the index of the button pressed, or -1 when the box was closed otherwise.
    // `destructive` names the index of a button that destroys data (-1 for none).
    std::function<int(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                      const QStringList& buttons, int destructive)>
        choose;
    static BoardDialogHooks defaults();
};

// The hooks in force; tests replace members and restore defaults() afterwards.
BoardDialogHooks& board_dialog_hooks();

// Canonical text of a descriptor: JSON with sorted keys and compact separators.
QString canonical_descriptor_text(const QVariant& descriptor);

}  // namespace qimu
