// Where file dialogs start, on homes set up the ways desktops leave them: localized user folders
// that exist or are missing, no user-dirs.dirs at all, a folder turned off.

#include <QDir>
#include <QTest>

#include "localized_home.h"
#include "platform/user_folders.h"

using namespace qimu;
using platform::UserFolder;

class TestUserFolders : public QObject {
    Q_OBJECT
private slots:
    void start_folders_data();
    void start_folders();
    void a_folder_made_later_is_found();
    void own_folder_first();
};

void TestUserFolders::start_folders_data() {
    QTest::addColumn<QByteArray>("user_dirs");  // user-dirs.dirs, empty for none
    QTest::addColumn<QStringList>("made");      // folders made under the home
    QTest::addColumn<QString>("pictures");      // start folders relative to the home; "." is the home
    QTest::addColumn<QString>("documents");
    const QByteArray chinese = "XDG_PICTURES_DIR=\"$HOME/图片\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n";
    QTest::newRow("localized, both made") << chinese << QStringList{"图片", "文档"} << "图片"
                                          << "文档";
    // The English names are not the desktop's folders: never taken instead of the missing ones.
    QTest::newRow("localized, missing") << chinese << QStringList{"Pictures", "Documents"} << "."
                                        << ".";
    QTest::newRow("localized, pictures only") << chinese << QStringList{"图片"} << "图片"
                                              << ".";
    QTest::newRow("no user-dirs file") << QByteArray() << QStringList{"Pictures", "Documents"} << "Pictures"
                                       << "Documents";
    QTest::newRow("no user-dirs file, no folders") << QByteArray() << QStringList{} << "."
                                                   << ".";
    QTest::newRow("pictures turned off") << QByteArray("XDG_PICTURES_DIR=\"$HOME/\"\n")
                                         << QStringList{"Pictures", "Documents"} << "."
                                         << "Documents";
}

void TestUserFolders::start_folders() {
    QFETCH(QByteArray, user_dirs);
    QFETCH(QStringList, made);
    QFETCH(QString, pictures);
    QFETCH(QString, documents);
    test::LocalizedHome home(false);
    home.set_user_dirs(user_dirs);
    for (const QString& folder : made) QVERIFY(QDir(home.path()).mkpath(folder));

    const QString want_pictures = QDir::cleanPath(home.file(pictures));
    const QString want_documents = QDir::cleanPath(home.file(documents));
    QCOMPARE(platform::dialog_start_folder(UserFolder::pictures), want_pictures);
    QCOMPARE(platform::dialog_start_folder(UserFolder::documents), want_documents);
    QCOMPARE(platform::dialog_start_path(UserFolder::documents, QStringLiteral("灵感板.pdf")),
             QDir(want_documents).filePath(QStringLiteral("灵感板.pdf")));
    // Whatever it holds, the start folder is there to open.
    QVERIFY(QFileInfo(platform::dialog_start_folder(UserFolder::pictures)).isDir());
}

// The user makes the folder while the program runs: the next dialog starts in it.
void TestUserFolders::a_folder_made_later_is_found() {
    test::LocalizedHome home(false);
    QCOMPARE(platform::dialog_start_folder(UserFolder::pictures), QDir::cleanPath(home.path()));
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("图片")));
    QCOMPARE(platform::dialog_start_folder(UserFolder::pictures), home.pictures());
}

// A dialog that starts in a folder of the program's own falls back to the user folder until that
// folder exists.
void TestUserFolders::own_folder_first() {
    test::LocalizedHome home;
    const QString backups = home.file(QStringLiteral("数据/Qimu Library Backups"));
    QCOMPARE(platform::dialog_start_folder(backups, UserFolder::documents), home.documents());
    QVERIFY(QDir().mkpath(backups));
    QCOMPARE(platform::dialog_start_folder(backups, UserFolder::documents), backups);
}

QTEST_GUILESS_MAIN(TestUserFolders)
#include "tst_user_folders.moc"
