#pragma once

#include <QByteArray>
#include <QString>
#include <QTest>

#include <memory>

#include "app/main_window.h"
#include "library/ui_preferences.h"
#include "library_window_fixture.h"
#include "test_support.h"

namespace qimu::test {

inline QString settings_path(const TempDataRoot& root) { return root.file(QStringLiteral("ui-settings.json")); }

// The preference as the file holds it now.
inline QString stored(const TempDataRoot& root, const QString& key) {
    return UiPreferences(settings_path(root)).get(key, QStringLiteral("<absent>"));
}

inline void store(const TempDataRoot& root, const QString& key, const QString& value) {
    UiPreferences(settings_path(root)).set(key, value);
}

// One window for all the data rows of a test function, on a data root of its own: rows that set
// every state they then read need no window each, and a window costs a second or more to build.
// Call `drop_unless_current` from `init()`, so that no window outlives its function.
class WindowPerFunction {
public:
    QimuWindow& get() {
        if (!window_ || function_ != QTest::currentTestFunction()) {
            drop();
            root_ = std::make_unique<TempDataRoot>();
            window_ = std::make_unique<QimuWindow>(QString(), nullptr, at(root_->path()));
            function_ = QTest::currentTestFunction();
        }
        return *window_;
    }

    void drop_unless_current() {
        if (function_ != QTest::currentTestFunction()) drop();
    }

    void drop() {
        window_.reset();
        root_.reset();
        function_.clear();
    }

private:
    std::unique_ptr<TempDataRoot> root_;
    std::unique_ptr<QimuWindow> window_;
    QByteArray function_;
};

}  // namespace qimu::test
