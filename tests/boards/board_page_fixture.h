/*
 * Lets tests drive a real BoardWorkspace with nobody at the screen. PageFixture builds the page
 * over an SQLite store in a temporary folder, and OpenBoardFixture adds an open board, a known
 * view position and scripted dialogs. DialogScript answers what the page asks through the shared
 * hook table, while GuardBoxCatcher closes message boxes that really open. property_field and
 * property_rows read the property form back by row, so that tests can check what it offers.
 */
#pragma once

#include <memory>

#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QAbstractButton>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QImage>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "boards/board_card_item.h"
#include "boards/board_canvas_view.h"
#include "boards/board_dialog_host.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "test_support.h"

namespace qimu::test {

// What the page's modal parts were asked and what they answer.
struct DialogScript {
    QStringList shown;  // "title|text" of every box shown through the hooks
    QString source = QStringLiteral("computer");
    QStringList files;
    std::optional<QList<qint64>> assets;
    QColor color;
    // Rejects unless replaced, so a dialog run through the hooks returns at once as if cancelled.
    // A test that has to fill in the dialog puts its own function here.
    std::function<int(QDialog*)> exec = [](QDialog*) { return int(QDialog::Rejected); };
    int source_asks = 0;

    // The hooks capture this object and read its fields when called, so an answer can still be
    // changed after installing. The object must stay at the same address until its destructor
    // runs.
    void install() {
        BoardDialogHooks& hooks = board_dialog_hooks();
        hooks.show = [this](QWidget*, QMessageBox::Icon, const QString& title, const QString& text) {
            shown << title + QStringLiteral("|") + text;
        };
        hooks.image_source = [this](QWidget*) {
            ++source_asks;
            return source;
        };
        hooks.open_files = [this](QWidget*, const QString&, const QString&) { return files; };
        hooks.pick_assets = [this](QWidget*, const BoardAssetCatalog&, BoardAssetResolver) { return assets; };
        hooks.choose_color = [this](QWidget*, const QColor&, const QString&) { return color; };
        hooks.exec = [this](QDialog* dialog) { return exec(dialog); };
    }
    // Keeps the shared table from holding lambdas that point to a destroyed script. It restores
    // the defaults, not the hooks that were there before, so scripts do not nest.
    ~DialogScript() { board_dialog_hooks() = BoardDialogHooks::defaults(); }
};

// Closes the message boxes that the command guard opens itself, keeping their texts.
class GuardBoxCatcher : public QObject {
public:
    // Polls every 5 ms, because a modal box holds its caller in a nested event loop in which
    // timers still fire. A tick handles the one active modal widget, so stacked boxes close one
    // after another; other kinds of dialog are left alone.
    GuardBoxCatcher() {
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->windowTitle() + QStringLiteral("|") + box->text();
                box->done(0);
            }
        });
        timer_.start();
    }
    QStringList texts;

private:
    QTimer timer_;
};

// The real page over a store in a temporary folder, and cards placed straight on its scene.
struct PageFixture {
    // The order of these members matters: they are destroyed in reverse, so the page goes before
    // the store it points to, and the store before the folder with its database.
    TempDataRoot root;
    std::unique_ptr<InspirationBoardRepository> store;
    std::unique_ptr<BoardWorkspace> page;

    explicit PageFixture(bool writable = true) {
        store = std::make_unique<InspirationBoardRepository>(root.file(QStringLiteral("boards/boards.sqlite")));
        if (!writable) store->set_writable(false);
        page = std::make_unique<BoardWorkspace>(store.get());
    }

    // A new page over the same store (reads the stored settings again).
    void reopen() {
        // Destroys the old page first; assignment alone would build the new one while the old
        // still existed.
        page.reset();
        page = std::make_unique<BoardWorkspace>(store.get());
    }

    QString attachments() const { return store->attachments_dir(); }

    // Builds a complete record at (0, 0) and bypasses the page's own adding methods. Entries of
    // extra are written last and replace a default with the same key, which is how place sets the
    // position.
    BoardCardItem* add(const QString& id, const QString& kind, double width, double height,
                       const QVariantMap& data = {}, const QVariantMap& style = {}, const QVariantMap& extra = {}) {
        QVariantMap record = {{"id", id},      {"item_type", kind}, {"title", kind},    {"x", 0.0},
                              {"y", 0.0},      {"width", width},    {"height", height}, {"structured_data", data},
                              {"style", style}};
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) record.insert(it.key(), it.value());
        auto* item =
            new BoardCardItem(record, {}, [this](const QString& name) { return page->_resolve_attachment(name); });
        page->scene->addItem(item);
        return item;
    }

    // A PNG of the given size outside the store, for choosers to pick.
    QString picture(const QString& name, int width = 40, int height = 30, QColor fill = QColor(0xB9, 0x83, 0x67)) {
        // Saving an image does not create folders, so this one has to exist first.
        QDir().mkpath(root.file(QStringLiteral("pictures")));
        const QString path = root.file(QStringLiteral("pictures/") + name);
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(fill);
        image.save(path, "PNG");
        return path;
    }

    // Copies pictures into the store as attachments; their names.
    QStringList stored(const QStringList& names) {
        QStringList paths;
        for (const QString& name : names) paths << picture(name);
        return store->copy_attachments(paths);
    }

    bool attachment_exists(const QString& name) const { return QFile::exists(QDir(attachments()).filePath(name)); }
};

// An open board in a shown page looking at the scene origin at zoom 1; cards go straight onto its
// scene with `place`.
struct OpenBoardFixture : PageFixture {
    QString board;
    // As a member of the derived struct it is destroyed before the page, so the default hooks are
    // back by then.
    DialogScript dialogs;

    // The store stays writable in both cases, since the board must be created first. Passing false
    // only switches the open page to read-only, unlike the PageFixture flag, which acts on the
    // store.
    explicit OpenBoardFixture(const QString& name = QStringLiteral("灵感板一"), bool writable = true)
        : PageFixture(true) {
        dialogs.install();
        board = store->create_board(name);
        page->resize(1200, 800);
        page->show();
        (void)QTest::qWaitForWindowExposed(page.get());
        page->open_board(board);
        if (!writable) page->set_writable(false, false);
        page->view->resetTransform();
        page->view->centerOn(0, 0);
    }
    BoardCardItem* place(const QString& id, const QString& kind, QRectF body, const QVariantMap& data = {},
                         const QVariantMap& extra = {}) {
        // The body's position goes in first, so extra wins: a body at x 10 with an extra x of 50
        // ends up at 50.
        QVariantMap fields = {{"x", body.x()}, {"y", body.y()}};
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) fields.insert(it.key(), it.value());
        return add(id, kind, body.width(), body.height(), data, {}, fields);
    }
    // The data and select helpers use this result without a null check, so give them ids of cards
    // that are on the page.
    BoardCardItem* at(const QString& id) const { return page->card_by_id(id); }
    QVariantMap data(const QString& id) const { return at(id)->record().value("structured_data").toMap(); }
    void select(const QStringList& ids) {
        page->scene->clearSelection();
        for (const QString& id : ids) at(id)->setSelected(true);
    }
    QStringList ids() const {
        QStringList out;
        for (BoardCardItem* card : page->cards()) out << card->item_id();
        out.sort();
        return out;
    }
};

// The field of the property form's row with this label, or null.
template <typename Widget = QWidget>
Widget* property_field(BoardWorkspace& page, const QString& label) {
    for (int row = 0; row < page.property_form->rowCount(); ++row) {
        QLayoutItem* label_item = page.property_form->itemAt(row, QFormLayout::LabelRole);
        auto* text = label_item ? qobject_cast<QLabel*>(label_item->widget()) : nullptr;
        if (!text || text->text() != label) continue;
        QLayoutItem* field = page.property_form->itemAt(row, QFormLayout::FieldRole);
        // The first row with the label decides. If its field is a layout or another type of
        // widget, the answer is null and later rows are not tried.
        return field ? qobject_cast<Widget*>(field->widget()) : nullptr;
    }
    return nullptr;
}

// Labels of the property form's rows in order; a full-width row shows its widget's text or class.
inline QStringList property_rows(BoardWorkspace& page) {
    QStringList out;
    for (int row = 0; row < page.property_form->rowCount(); ++row) {
        QLayoutItem* label_item = page.property_form->itemAt(row, QFormLayout::LabelRole);
        if (auto* text = label_item ? qobject_cast<QLabel*>(label_item->widget()) : nullptr) {
            out << text->text();
            continue;
        }
        // Reached when the row has no QLabel in front. A two-column row of that sort has no
        // spanning item either and adds nothing to the list.
        QLayoutItem* span = page.property_form->itemAt(row, QFormLayout::SpanningRole);
        QWidget* widget = span ? span->widget() : nullptr;
        // The summary is recognised by its pointer and gets a fixed mark, so tests do not depend
        // on its text.
        if (auto* label = qobject_cast<QLabel*>(widget))
            out << (label == page.property_summary ? QStringLiteral("<summary>") : label->text());
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            out << QStringLiteral("[") + button->text() + QStringLiteral("]");
        else if (widget)
            out << QString::fromLatin1(widget->metaObject()->className());
    }
    return out;
}

inline QVariantMap descriptor_of(const QString& attachment, const QString& name = {}) {
    return {{"source", "computer"}, {"attachment_path", attachment}, {"name", name}};
}

}  // namespace qimu::test
