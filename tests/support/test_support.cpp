#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qimu::test {

TempDataRoot::TempDataRoot()
    : old_data_(qgetenv("QIMU_DATA_DIR")), old_log_(qgetenv("QIMU_LOG_DIR")) {
    qputenv("QIMU_DATA_DIR", QFile::encodeName(dir_.path()));
    qunsetenv("QIMU_LOG_DIR");
}

TempDataRoot::~TempDataRoot() {
    qputenv("QIMU_DATA_DIR", old_data_);
    qputenv("QIMU_LOG_DIR", old_log_);
}

QString write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
    return path;
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void set_age(const QString& path, qint64 seconds_ago) {
    QFile f(path);
    f.open(QIODevice::ReadWrite);
    f.setFileTime(QDateTime::currentDateTime().addSecs(-seconds_ago), QFileDevice::FileModificationTime);
}

QString fixture(const QString& relative) {
    return QDir(qEnvironmentVariable("QIMU_TEST_DATA", QStringLiteral(QIMU_TEST_DATA_DIR))).filePath(relative);
}

}  // namespace qimu::test
