#include "platform/shell_linux.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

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

}  // namespace qimu::platform
