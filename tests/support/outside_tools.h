#pragma once

#include <QByteArray>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include "test_support.h"

namespace qimu::test {

// True where CI runs the suite (CI set to anything but empty, 0 or false, as CI services do).
inline bool running_in_ci() {
    const QString ci = qEnvironmentVariable("CI").trimmed().toLower();
    return !ci.isEmpty() && ci != QLatin1String("0") && ci != QLatin1String("false");
}

// Whether the outside program `program` can be started. When it cannot, a failure (in CI, where
// scripts/install-deps has installed everything, so a missing program is a fault of the machine)
// or a skip (elsewhere) is recorded that names the Debian `package` carrying it. Call it through
// QIMU_REQUIRE_TOOL, which leaves the test function then.
inline bool require_tool(const char* program, const char* package, const char* file, int line) {
    if (!QStandardPaths::findExecutable(QString::fromUtf8(program)).isEmpty()) return true;
    const QByteArray message =
        QByteArray(program) + " is missing: scripts/install-deps installs it with the package " + package;
    if (running_in_ci()) {
        QTest::qFail(message.constData(), file, line);
    } else {
        QTest::qSkip(message.constData(), file, line);
    }
    return false;
}

// Has LibreOffice write a PDF of each of `files` into `folder`. It keeps its profile in
// `profile_folder`, so that a running office or another test never shares its lock.
inline ProgramRun convert_to_pdf(const QStringList& files, const QString& folder, const QString& profile_folder,
                                 int timeout_ms = 600000) {
    const QString profile = QUrl::fromLocalFile(profile_folder).toString();
    return run_program(QStandardPaths::findExecutable(QStringLiteral("soffice")),
                       QStringList{"-env:UserInstallation=" + profile, "--headless", "--norestore", "--convert-to",
                                   "pdf", "--outdir", folder} +
                           files,
                       timeout_ms);
}

}  // namespace qimu::test

// Leaves the calling test function (failed in CI, skipped elsewhere) when `program` is missing.
#define QIMU_REQUIRE_TOOL(program, package)                                            \
    do {                                                                               \
        if (!::qimu::test::require_tool(program, package, __FILE__, __LINE__)) return; \
    } while (false)
