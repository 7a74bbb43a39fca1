/*
 * Opens files, reveals them in the file manager and hands URLs to the desktop's handler. Revealing
 * asks the file manager over the session bus and falls back to opening the parent folder. URLs go
 * to an xdg-open process that manages its own lifetime, so its result arrives later through a
 * callback.
 */
#include "platform/shell_linux.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QUrl>

#include "core/image_codec.h"

namespace qimu::platform {

namespace {

constexpr int SHOW_ITEMS_TIMEOUT_MS = 3000;

class LinuxShell : public Shell {
public:
    bool open_path(const QString& path) override {
        if (path.isEmpty()) return false;
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    }

    bool reveal_in_file_manager(const QString& path) override {
        if (path.isEmpty()) return false;
        const QFileInfo info(path);
        // A timeout or an error reply also counts as a failure and leads to the fallback.
        if (show_items(file_uri(path))) return true;
        // No file manager on the bus: the folder at least.
        return open_path(info.absolutePath());
    }

private:
    static bool show_items(const QString& uri) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return false;
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        // The second argument is the startup id, left empty here.
        call << QStringList{uri} << QString();
        const QDBusMessage reply = bus.call(call, QDBus::Block, SHOW_ITEMS_TIMEOUT_MS);
        return reply.type() == QDBusMessage::ReplyMessage;
    }
};

}  // namespace

QString file_uri(const QString& path) {
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
}

std::unique_ptr<Shell> make_shell() { return std::make_unique<LinuxShell>(); }

bool open_url(const QString& url, QObject* context, std::function<void()> failed) {
    // Not parented to the context: deleting a running QProcess kills it, and a browser that
    // xdg-open keeps in the foreground must outlive the window that asked for it.
    auto* process = new QProcess;
    process->setProgram(QStringLiteral("xdg-open"));
    // What the image codec set for this process alone stays with it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QByteArray& name : image_codec_private_environment()) environment.remove(QString::fromLatin1(name));
    process->setProcessEnvironment(environment);
    process->setArguments({url});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Becomes null when the context is destroyed, so `failed` is not called for a window that is
    // gone.
    QPointer<QObject> guard(context);
    // The process is its own receiver, so the cleanup runs even after the context has gone.
    QObject::connect(process, &QProcess::finished, process,
                     [process, guard, failed = std::move(failed)](int code, QProcess::ExitStatus status) {
                         process->deleteLater();
                         if ((status != QProcess::NormalExit || code != 0) && guard && failed) failed();
                     });
    process->start();
    // Blocks until the start succeeds or fails. A process that never started does not emit
    // finished, so it is deleted here, and the caller learns of the failure from the return value,
    // not from `failed`.
    if (!process->waitForStarted()) {
        delete process;
        return false;
    }
    return true;
}

}  // namespace qimu::platform
