#pragma once

#include <QAbstractAnimation>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <memory>
#include <optional>

#include "app/main_window.h"
#include "core/hashing.h"
#include "library/library_repository.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "test_support.h"
#include "views/asset_grid.h"
#include "views/navigation_tree.h"

namespace qimu::test {

// The look the program starts with: its widget style, fonts, palette and style sheet. Tests of
// sizes and drawing take it, so that what they measure is what a user sees.
inline void use_program_look() {
    QApplication::setStyle(QStringLiteral("Fusion"));
    register_font_substitutions();
    apply_fixed_light_palette(qApp);
    qApp->setStyleSheet(QimuWindow::_stylesheet());
}

// A window on the data root `root`, with its stores opened there.
inline QimuWindowOptions at(const QString& root) {
    QimuWindowOptions options;
    options.data_root = root;
    return options;
}

// Timers this short carry the layout and loading work that a change starts (a grid's coalesced
// relayout, the poll of a library being read); the debounced saves wait longer and are left to
// the tests that look at them.
inline constexpr int SHORT_TIMER_MS = 100;

// Whether a window still has such work ahead: a short timer running, a grid's relayout due, an
// animation (a tool bar opening) under way.
inline bool short_work_pending() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (const QTimer* timer : top->findChildren<QTimer*>()) {
            if (timer->isActive() && timer->interval() < SHORT_TIMER_MS) return true;
        }
        for (AssetGrid* grid : top->findChildren<AssetGrid*>()) {
            if (grid->relayout_timer()->isActive()) return true;
        }
        for (const QAbstractAnimation* animation : top->findChildren<QAbstractAnimation*>()) {
            if (animation->state() == QAbstractAnimation::Running) return true;
        }
    }
    return false;
}

// Runs the event loop until the windows are idle: a whole turn of it delivers nothing (the
// layout, polish and paint requests a change queued, the zero-time timers and the calls queued
// after them have all run) and no short work is pending. False when they are still busy after
// `timeout_ms`.
[[nodiscard]] inline bool settle(int timeout_ms = 5000) { return drain_events(short_work_pending, timeout_ms); }

inline void show_and_settle(QWidget& window) {
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(settle());
}

// A data root with a library the test fills before the window opens.
struct LibraryFixture {
    TempDataRoot root;
    std::shared_ptr<LibraryRepository> repo;

    LibraryFixture() {
        const QDir dir(root.path());
        repo = std::make_shared<LibraryRepository>(dir.filePath("orvane.db"), dir.filePath("images"),
                                                   dir.filePath("thumbs"), true);
    }

    // Saves `image` as images/{file} and imports it under `name`.
    qint64 add_image(const QImage& image, const QString& file, const QString& name,
                     std::optional<qint64> folder = std::nullopt) {
        const QString path = root.file("images/" + file);
        QDir().mkpath(QFileInfo(path).absolutePath());
        image.save(path);
        return repo->insert_imported_asset(path, name, sha256_file(path), file, folder);
    }

    // A small image of a colour of its own, named after the file.
    qint64 add(const QString& file, const QVariantMap& values = {}, std::optional<qint64> folder = std::nullopt) {
        QImage image(16, 12, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(int(qHash(file) % 360), 200, 200));
        const qint64 id = add_image(image, file, QFileInfo(file).baseName(), folder);
        if (!values.isEmpty()) repo->update(id, values);
        return id;
    }

    QString stored(const QString& key) const {
        return UiPreferences(root.file("ui-settings.json")).get(key, QStringLiteral("<absent>"));
    }
    void store(const QString& key, const QString& value) const {
        UiPreferences(root.file("ui-settings.json")).set(key, value);
    }

    std::unique_ptr<QimuWindow> open(std::shared_ptr<CommercialSession> session = nullptr) const {
        QimuWindowOptions options;
        options.library = repo;
        auto window = std::make_unique<QimuWindow>(QString(), std::move(session), options);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) qWarning("window not exposed");
        QCoreApplication::processEvents();
        return window;
    }
};

inline QList<qint64> visible_ids(const QimuWindow& window) {
    QList<qint64> ids;
    for (const AssetRecord& record : window.visible_records) ids << record.id();
    return ids;
}

// A user's click on the tree row of a place.
inline void click_row(QimuWindow& window, const QString& key) {
    QTreeWidgetItem* row = window._find_navigation_item(key);
    QVERIFY2(row, qPrintable(key));
    window.nav_tree->setCurrentItem(row);
    emit window.nav_tree->itemClicked(row, 0);
}

// Picks the entry of a filter box that holds `value`.
inline void choose(QComboBox* combo, const QString& value) {
    const int index = combo->findData(value);
    QVERIFY2(index > 0, qPrintable(value));
    combo->setCurrentIndex(index);
}

}  // namespace qimu::test
