/*
 * Drives a real main window through its resource commands while a test answers the dialogs that
 * would otherwise block it. ResourceFixture fills the library on disk, opens a ResourceWindow on
 * the same data root, then creates the board, file and project through that window's own stores.
 * When the window reaches a modal step, the overridden hook records what was offered or shown and
 * uses the callback or answer the test set beforehand.
 */
#pragma once

#include <QAbstractButton>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeView>
#include <QTest>

#include <functional>
#include <memory>

#include "app/main_window.h"
#include "boards/inspiration_boards.h"
#include "file_library/file_library.h"
#include "library/library_repository.h"
#include "library/resource_links_ui.h"
#include "test_support.h"
#include "views/image_preview_dialog.h"
#include "views/navigation_ui.h"
#include "workflow/design_workflow.h"

namespace qimu::test {

// Holds copies rather than the box itself, so a test can look at them after the box is gone.
struct SeenBox {
    QString title, text;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// The window on real stores, with its modal parts answered by the test.
class ResourceWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;

    // Without an answer the picker and the quick search are closed unanswered.
    std::function<void(ResourcePickerDialog&)> pick;
    std::function<void(GlobalQuickSearchDialog&)> search;
    // Left at NoButton, a message box ends as if no button had been pressed.
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    QList<SeenBox> boxes;
    QStringList offered_ids;  // the picker's ID column
    qint64 previewed = 0;

    void _exec_resource_picker(ResourcePickerDialog& dialog) override {
        // Cleared per call, so the list describes the latest picker and not a sum of several.
        offered_ids.clear();
        const QAbstractItemModel* model = dialog.list()->model();
        for (int row = 0; row < model->rowCount(); ++row) offered_ids << model->index(row, 4).data().toString();
        if (pick) pick(dialog);
    }
    void _exec_global_quick_search(GlobalQuickSearchDialog& dialog) override {
        if (search) search(dialog);
    }
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        boxes << SeenBox{box.windowTitle(), box.text(),
                         box.defaultButton() ? box.standardButton(box.defaultButton()) : QMessageBox::NoButton};
        // button() gives null when the box lacks that standard button, so an answer that does not
        // fit looks the same to the window as none.
        return answer == QMessageBox::NoButton ? nullptr : box.button(answer);
    }
    void _exec_preview_dialog(ImagePreviewDialog& dialog) override {
        previewed = dialog.current_record().value(QStringLiteral("id")).toLongLong();
    }
};

// Picks the picker's row whose ID is `id` and presses "添加关联".
inline void choose(ResourcePickerDialog& dialog, const QString& id) {
    const QAbstractItemModel* model = dialog.list()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, 4).data().toString() == id) {
            dialog.list()->setCurrentIndex(model->index(row, 0));
            dialog.accept_button()->click();
            return;
        }
    }
    // QFAIL marks the test as failed but returns from this helper alone; the calling test goes on
    // with no row chosen.
    QFAIL(qPrintable("not offered: " + id));
}

// A data root with two assets (one with a model number and tags), a board, a file and a
// workflow project, all in their real stores.
struct ResourceFixture {
    TempDataRoot root;
    // Declared after the root, so it is destroyed first and the window is gone before its data
    // root.
    std::unique_ptr<ResourceWindow> window;
    qint64 asset = 0, other = 0;
    QString board, file, project;

    ResourceFixture() {
        {
            // The inner scope and the close() end this use of the database before the window opens
            // its own stores.
            LibraryRepository seed(root.file("orvane.db"), root.file("images"), root.file("thumbs"));
            QDir().mkpath(root.file("images"));
            for (int i = 0; i < 2; ++i) {
                const QString path = root.file(QStringLiteral("images/bag%1.png").arg(i));
                QImage image(8, 8, QImage::Format_RGB32);
                image.fill(QColor::fromHsv(i * 90, 200, 200));
                image.save(path);
                const qint64 id =
                    seed.insert_imported_asset(path, i ? QStringLiteral("复古方包") : QStringLiteral("托特包"),
                                               QStringLiteral("h%1").arg(i), QStringLiteral("bag%1.png").arg(i));
                (i ? other : asset) = id;
            }
            // Only the second asset gets these values; the first stays without, so a test can tell
            // the two cases apart.
            seed.update(other, {{QStringLiteral("model_no"), QStringLiteral("HB-01")},
                                {QStringLiteral("tags"), QStringLiteral("链条, 方包")}});
            seed.close();
        }
        QimuWindowOptions options;
        options.data_root = root.path();
        window = std::make_unique<ResourceWindow>(QString(), nullptr, options);
        board = window->board_store()->create_board(QStringLiteral("春季"));
        write_file(root.file("incoming/sample.txt"), "sample");
        window->file_library()->import_files({root.file("incoming/sample.txt")});
        // first() needs a non-empty list, so this line depends on the import above having
        // succeeded.
        file = window->file_library()->files(QStringLiteral("all")).first().value(QStringLiteral("id")).toString();
        project =
            window->workflow_store()->create_project({{QStringLiteral("project_name"), QStringLiteral("新款打板")}});
        window->refresh_library();
    }

    ResourceWindow* operator->() { return window.get(); }

    QString status() const { return window->statusBar()->currentMessage(); }
};

}  // namespace qimu::test
