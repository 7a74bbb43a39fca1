/*
 * Checks which paths count as lying below a managed folder, and that a refused deletion is logged
 * with its path. initTestCase() builds one scratch tree of files and links that the later tests
 * share and only read. Each row of inside_data() is run twice by inside(), once as an absolute
 * path and once relative to the scratch folder, and both must give the same part below the folder.
 * refusal_names_the_path() then puts one accepted and one refused path to may_delete_stored_path()
 * and reads the log back.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/logging.h"
#include "core/owned_paths.h"
#include "test_support.h"

using namespace qimu;

// Under a scratch folder: the managed folder "data" (with "images/a.jpg", a link "images/out.jpg"
// to a file outside, and a link "images/away" to the outside folder), its sibling "data2", the
// outside folder "elsewhere", and "linked", a link to "data".
class TestOwnedPaths : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void inside_data();
    void inside();
    void refusal_names_the_path();

private:
    QTemporaryDir dir_;
    // filePath() joins without tidying, so "..", and a closing slash in a row reach the code under
    // test as written.
    QString at(const QString& relative) const { return dir_.filePath(relative); }
};

// Qt Test runs this first, and a failed check here skips the remaining tests. QFile::link() takes
// the target first, then the name of the link.
void TestOwnedPaths::initTestCase() {
    QVERIFY(dir_.isValid());
    test::write_file(at("data/images/a.jpg"), "a");
    test::write_file(at("data2/images/a.jpg"), "b");
    test::write_file(at("elsewhere/photo.jpg"), "c");
    QVERIFY(QFile::link(at("elsewhere/photo.jpg"), at("data/images/out.jpg")));
    QVERIFY(QFile::link(at("elsewhere"), at("data/images/away")));
    QVERIFY(QFile::link(at("data"), at("linked")));
}

void TestOwnedPaths::inside_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("inside");  // the part below the folder; empty: not inside
    QTest::newRow("a file of the folder") << "data/images/a.jpg"
                                          << "data"
                                          << "images/a.jpg";
    // Nothing creates images/gone, so the answer cannot depend on the file existing.
    QTest::newRow("a missing file of the folder") << "data/images/gone/b.jpg"
                                                  << "data"
                                                  << "images/gone/b.jpg";
    // "data2" starts with the letters of "data": a bare prefix comparison would accept it.
    QTest::newRow("a sibling beginning alike") << "data2/images/a.jpg"
                                               << "data"
                                               << "";
    QTest::newRow("outside") << "elsewhere/photo.jpg"
                             << "data"
                             << "";
    QTest::newRow("the folder itself") << "data"
                                       << "data"
                                       << "";
    // The two ".." cancel "images" and "data", leaving elsewhere/photo.jpg, although the spelling
    // starts with "data/".
    QTest::newRow("up and out") << "data/images/../../elsewhere/photo.jpg"
                                << "data"
                                << "";
    QTest::newRow("up and out past a missing folder") << "data/gone/../../elsewhere/photo.jpg"
                                                      << "data"
                                                      << "";
    QTest::newRow("spelled through a link to the folder") << "linked/images/a.jpg"
                                                          << "data"
                                                          << "images/a.jpg";
    QTest::newRow("the folder given through a link") << "data/images/a.jpg"
                                                     << "linked"
                                                     << "images/a.jpg";
    // The last name is not followed: the link lies in the folder even though its target does not.
    QTest::newRow("a link inside names itself") << "data/images/out.jpg"
                                                << "data"
                                                << "images/out.jpg";
    QTest::newRow("through a linked folder inside") << "data/images/away/photo.jpg"
                                                    << "data"
                                                    << "";
    // The closing slash makes the system follow the link, so this means "elsewhere", not the link.
    QTest::newRow("a linked folder with a slash") << "data/images/away/"
                                                  << "data"
                                                  << "";
    // By spelling this is data/images, but through the link it is the parent of "elsewhere", the
    // scratch folder itself.
    QTest::newRow("a linked folder's parent") << "data/images/away/.."
                                              << "data"
                                              << "";
}

void TestOwnedPaths::inside() {
    QFETCH(QString, path);
    QFETCH(QString, folder);
    QFETCH(QString, inside);
    const auto found = path_inside_folder(at(path), at(folder));
    QCOMPARE(found.value_or(QString()), inside);
    // A relative path is taken from the working folder, as the system takes it.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir_.path()));
    const auto relative = path_inside_folder(path, at(folder));
    // The working folder belongs to the whole process, and a failing QCOMPARE returns at once, so
    // it is put back before the comparison.
    QDir::setCurrent(before);
    QCOMPARE(relative.value_or(QString()), inside);
}

void TestOwnedPaths::refusal_names_the_path() {
    QTemporaryDir logs;
    const QString log = configure_logging(logs.path());
    const Logger logger = get_logger(QStringLiteral("qimu.library"));
    QVERIFY(may_delete_stored_path(at("data/images/a.jpg"), at("data"), logger));
    QVERIFY(!may_delete_stored_path(at("data2/images/a.jpg"), at("data"), logger));
    reset_logging();
    const QStringList lines = QString::fromUtf8(test::read_file(log)).split('\n', Qt::SkipEmptyParts);
    // One line for two calls: the accepted path must log nothing.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains(" WARNING qimu.library ") && lines[0].contains(at("data2/images/a.jpg")),
             qPrintable(lines[0]));
}

QTEST_GUILESS_MAIN(TestOwnedPaths)
#include "tst_owned_paths.moc"
