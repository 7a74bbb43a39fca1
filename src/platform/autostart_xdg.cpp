/*
 * Switches start at login on and off through a desktop entry in the user's XDG autostart folder.
 * The entry file is the only state: is_enabled parses it afresh on every call and set_enabled
 * rewrites or deletes it, so edits made outside the program show at the next query.
 */
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "core/atomic_file.h"
#include "core/error.h"
#include "platform/platform.h"

namespace qimu::platform {
namespace {

constexpr auto ENTRY_FILE_NAME = "qimu.desktop";

QString config_home() {
    const QString env = qEnvironmentVariable("XDG_CONFIG_HOME").trimmed();
    // The XDG rules have relative paths ignored: a value of "conf" falls through to ~/.config, as
    // does an unset or blank one.
    if (!env.isEmpty() && QDir::isAbsolutePath(env)) return env;
    return QDir::home().filePath(QStringLiteral(".config"));
}

class XdgAutostart final : public Autostart {
public:
    QString entry_path() const {
        return QDir(config_home()).filePath(QStringLiteral("autostart/") + QLatin1String(ENTRY_FILE_NAME));
    }

    bool is_enabled(const QString& command) const override {
        QFile file(entry_path());
        // A missing or unreadable entry counts as switched off, not as an error.
        if (!file.open(QIODevice::ReadOnly)) return false;
        bool in_entry = false;
        QString exec;
        bool hidden = false;
        bool application = false;
        for (const QByteArray& raw : file.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.startsWith(QLatin1Char('['))) {
                // Keys of other groups are skipped, so the Exec of a [Desktop Action ...] group
                // can't replace the main one.
                in_entry = line == QLatin1String("[Desktop Entry]");
                continue;
            }
            if (!in_entry) continue;
            if (line.startsWith(QLatin1String("Exec="))) exec = line.mid(5);
            else if (line.compare(QLatin1String("Hidden=true"), Qt::CaseInsensitive) == 0) hidden = true;
            else if (line == QLatin1String("Type=Application")) application = true;
        }
        // A hidden entry is the desktop's way of switching an entry off.
        return application && !hidden && exec == command;
    }

    void set_enabled(bool enabled, const QString& command) override {
        const QString path = entry_path();
        if (!enabled) {
            // An entry that is already gone counts as success; only a failed removal throws.
            if (QFile::exists(path) && !QFile::remove(path)) {
                throw IoError(QStringLiteral("无法删除开机自动启动项：%1").arg(path));
            }
            return;
        }
        // is_enabled compares the Exec text with the command exactly, so a change to how it is
        // written here needs the same change there.
        const QString text = QStringLiteral(
                                 "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=栖木\n"
                                 "Exec=%1\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n")
                                 .arg(command);
        write_file_atomic(path, text.toUtf8());
    }
};

}  // namespace

std::unique_ptr<Autostart> make_autostart() { return std::make_unique<XdgAutostart>(); }

}  // namespace qimu::platform
