#pragma once

#include <QCoreApplication>
#include <QTest>

#include <functional>
#include <memory>

#include "app/main_window.h"
#include "library_window_fixture.h"
#include "test_support.h"

namespace qimu::test {

// Opens the window on `root` without the right to write there, lets `check` look at it, closes
// it, and verifies that nothing in the folder changed meanwhile.
inline void check_window_without_write_access(const QString& root, const std::function<void(QimuWindow&)>& check) {
    const QStringList before = listing(root);
    {
        NoWriteAccess no_write(root);
        QVERIFY2(no_write.ok(), "could not drop the right to write");
        auto window = std::make_unique<QimuWindow>(QString(), nullptr, at(root));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
        check(*window);
        window->close();
        window.reset();
        QCoreApplication::processEvents();
    }
    QCOMPARE(listing(root), before);
}

}  // namespace qimu::test
