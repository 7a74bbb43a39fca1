#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "test_support.h"

namespace qimu::test {

// A home as a Chinese desktop sets it up: HOME and XDG_CONFIG_HOME point into a temporary folder
// whose ~/.config/user-dirs.dirs names ~/图片 and ~/文档 (the folders themselves are made when
// `made` is true). Qt reads both variables and the file whenever a user folder is asked for; both
// variables come back at the end.
class LocalizedHome {
public:
    explicit LocalizedHome(bool made = true)
        : old_home_(qgetenv("HOME")),
          old_config_(qgetenv("XDG_CONFIG_HOME")),
          had_config_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) {
        qimu::test::put_environment("HOME", QFile::encodeName(dir_.path()));
        qimu::test::put_environment("XDG_CONFIG_HOME", QFile::encodeName(file(QStringLiteral(".config"))));
        set_user_dirs("XDG_PICTURES_DIR=\"$HOME/图片\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
        if (made) {
            QDir(dir_.path()).mkpath(QStringLiteral("图片"));
            QDir(dir_.path()).mkpath(QStringLiteral("文档"));
        }
    }
    ~LocalizedHome() {
        qimu::test::put_environment("HOME", old_home_);
        if (had_config_)
            qimu::test::put_environment("XDG_CONFIG_HOME", old_config_);
        else
            qimu::test::remove_environment("XDG_CONFIG_HOME");
    }
    LocalizedHome(const LocalizedHome&) = delete;
    LocalizedHome& operator=(const LocalizedHome&) = delete;

    QString path() const { return dir_.path(); }
    QString file(const QString& relative) const { return dir_.filePath(relative); }
    QString pictures() const { return file(QStringLiteral("图片")); }
    QString documents() const { return file(QStringLiteral("文档")); }

    // Replaces user-dirs.dirs; an empty text removes it.
    void set_user_dirs(const QByteArray& text) const {
        const QString path = file(QStringLiteral(".config/user-dirs.dirs"));
        if (text.isEmpty())
            QFile::remove(path);
        else
            write_file(path, text);
    }

private:
    QTemporaryDir dir_;
    QByteArray old_home_, old_config_;
    bool had_config_;
};

}  // namespace qimu::test
