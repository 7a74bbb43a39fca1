#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QLabel>
#include <QStatusBar>
#include <QTest>

#include "library_window_fixture.h"

using namespace qimu;

namespace {

// Every file and folder under `root` with its size and modification time.
QStringList listing(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        out << QStringLiteral("%1 %2 %3")
                   .arg(QDir(root).relativeFilePath(info.filePath()))
                   .arg(info.size())
                   .arg(info.lastModified().toMSecsSinceEpoch());
    }
    out.sort();
    return out;
}

// Takes away the right to write in a data root for the life of the object. Root may write
// anywhere, so a test running as root acts as an unprivileged user meanwhile (effective ids
// only, put back at the end); everyone else loses the folder's write bits.
class NoWriteAccess {
public:
    explicit NoWriteAccess(const QString& folder) : folder_(QFile::encodeName(folder)) {
        if (::geteuid() == 0) {
            // The temporary folders are private to root: the unprivileged user must be able to read.
            for (QString path = folder; path != QDir::tempPath() && path.size() > 1;
                 path = QFileInfo(path).absolutePath()) {
                ::chmod(QFile::encodeName(path).constData(), 0755);
            }
            as_other_user_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
        } else {
            ::chmod(folder_.constData(), 0555);
        }
    }
    ~NoWriteAccess() {
        if (as_other_user_) {
            (void)::seteuid(0);
            (void)::setegid(0);
        } else {
            ::chmod(folder_.constData(), 0755);
        }
    }
    bool ok() const { return ::geteuid() != 0; }

private:
    QByteArray folder_;
    bool as_other_user_ = false;
};

}  // namespace

// A data folder the user may not write: the window opens in read-only protection with a banner
// naming the folder, the library can be browsed, and nothing in the folder changes.
class TestReadOnlyDataRoot : public QObject {
    Q_OBJECT
private slots:
    void window_opens_read_only();
};

void TestReadOnlyDataRoot::window_opens_read_only() {
    test::LibraryFixture fixture;
    fixture.add("tote.png", {{"model_no", "QM-1"}});
    fixture.add("clutch.png", {{"model_no", "QM-2"}});
    fixture.repo.reset();
    const QString root = fixture.root.path();
    const QStringList before = listing(root);
    {
        NoWriteAccess no_write(root);
        QVERIFY2(no_write.ok(), "could not drop the right to write");
        QimuWindowOptions options;
        options.data_root = root;
        auto window = std::make_unique<QimuWindow>(QString(), nullptr, options);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
        QVERIFY(!window->data_root_writable);
        QVERIFY(window->read_only);
        QVERIFY(window->read_only_banner->isVisible());
        QVERIFY2(window->read_only_banner->text().contains(QStringLiteral("数据文件夹不可写入")),
                 qPrintable(window->read_only_banner->text()));
        QVERIFY(window->read_only_banner->text().contains(QDir::toNativeSeparators(root)));
        QVERIFY(!window->library()->writable());
        QCOMPARE(test::visible_ids(*window).size(), 2);
        // A change is refused with the banner's reason.
        window->_create_folder();
        QVERIFY(window->statusBar()->currentMessage().contains(QStringLiteral("数据文件夹不可写入")));
        window->close();
        window.reset();
        QCoreApplication::processEvents();
    }
    QCOMPARE(listing(root), before);
}

QTEST_MAIN(TestReadOnlyDataRoot)
#include "tst_read_only_data_root.moc"
