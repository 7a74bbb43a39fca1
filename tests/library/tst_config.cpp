/*
 * Runs Qt Test cases over folder lookup, cleanup of old temporary files, value parsing, drop
 * positions and the autostart entry. QTest calls a slot with a _data partner once per table row,
 * and the slot reads that row back with QFETCH. Several cases steer the code under test through
 * environment variables, which belong to the whole process, so a value left behind would reach the
 * cases that follow. The cleanup cases work in the folders the library itself names and delete
 * them first, because leftovers there would change the expected counts.
 */
#include <unistd.h>

#include <QTest>

#include "core/error.h"
#include "library/config.h"
#include "outside_tools.h"
#include "test_support.h"

using namespace qimu;

class TestConfig : public QObject {
    Q_OBJECT
private slots:
    void data_dir_data();
    void data_dir();
    void log_dir_follows_data_root();
    void import_start_folder_data();
    void import_start_folder();
    void share_cleanup();
    void screenshot_cleanup_boundary();
    void cleanup_of_missing_folder();
    void private_temporary_dir_data();
    void private_temporary_dir();
    void split_values_data();
    void split_values();
    void rating_data();
    void rating();
    void record_value();
    void drop_index_data();
    void drop_index();
    void autostart();
    void autostart_refuses_quote();
};

void TestConfig::data_dir_data() {
    QTest::addColumn<QByteArray>("env");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absolute") << QByteArray("/tmp/qimu-data") << "/tmp/qimu-data";
    QTest::newRow("trimmed") << QByteArray("  /tmp/x  ") << "/tmp/x";
    QTest::newRow("relative kept") << QByteArray("rel/data") << "rel/data";
    // A null expectation marks the fallback, which cannot stand in the table because it depends on
    // the kind of build and on the home folder.
    QTest::newRow("blank is unset") << QByteArray("   ") << QString();
}

void TestConfig::data_dir() {
    QFETCH(QByteArray, env);
    QFETCH(QString, expected);
    const QByteArray old = qgetenv("QIMU_DATA_DIR");
    qimu::test::put_environment("QIMU_DATA_DIR", env);
    // The result is taken and the old value put back before anything is compared, since a failing
    // QCOMPARE returns at once and would leave the variable changed.
    const QString got = application_data_dir();
    qimu::test::put_environment("QIMU_DATA_DIR", old);
    if (expected.isEmpty()) {
        // A development build keeps its data beside the program, an installed one in the documents.
        const QString fallback = is_development_build() ? QDir(QCoreApplication::applicationDirPath()).filePath("data")
                                                        : QDir::home().filePath("Documents/Orvane/data");
        QCOMPARE(got, fallback);
    } else {
        QCOMPARE(got, expected);
    }
}

void TestConfig::import_start_folder_data() {
    QTest::addColumn<QStringList>("folders");   // made under the temporary home
    QTest::addColumn<QString>("pictures_dir");  // XDG name of the pictures folder, empty for none
    QTest::addColumn<QString>("expected");      // relative to home; "." is home itself
    QTest::newRow("pictures") << QStringList{"Pictures", "Documents"} << QString() << "Pictures";
    QTest::newRow("documents only") << QStringList{"Documents"} << QString() << "Documents";
    // Documents exists here too, so the row also shows that a localised pictures folder comes
    // before it.
    QTest::newRow("localised pictures") << QStringList{"图片", "Documents"} << QString("图片") << "图片";
    // The desktop's pictures folder is missing: the English one is another folder, not taken.
    QTest::newRow("localised pictures missing") << QStringList{"Pictures"} << QString("图片") << ".";
    QTest::newRow("neither") << QStringList{} << QString() << ".";
}

// Builds a throwaway home with the folders of the row, points HOME and XDG_CONFIG_HOME at it, asks
// for the start folder and restores both variables before comparing.
void TestConfig::import_start_folder() {
    QFETCH(QStringList, folders);
    QFETCH(QString, pictures_dir);
    QFETCH(QString, expected);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    for (const QString& folder : folders) QVERIFY(QDir(home.path()).mkpath(folder));
    const QByteArray old_home = qgetenv("HOME");
    // qgetenv gives an empty array both for an unset and for an empty variable, so this flag
    // decides whether to set the variable again or remove it.
    const bool had_config = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    const QByteArray old_config = qgetenv("XDG_CONFIG_HOME");
    qimu::test::put_environment("HOME", home.path().toLocal8Bit());
    qimu::test::put_environment("XDG_CONFIG_HOME", QDir(home.path()).filePath(".config").toLocal8Bit());
    if (!pictures_dir.isEmpty()) {
        // $HOME is written literally, as the user-dirs format has it; only %1 is filled in, giving
        // for example XDG_PICTURES_DIR="$HOME/图片".
        test::write_file(QDir(home.path()).filePath(".config/user-dirs.dirs"),
                         QStringLiteral("XDG_PICTURES_DIR=\"$HOME/%1\"\n").arg(pictures_dir).toUtf8());
    }
    // The qualifier is needed: inside the class the plain name finds this slot, not the library
    // function.
    const QString got = qimu::import_start_folder();
    qimu::test::put_environment("HOME", old_home);
    if (had_config)
        qimu::test::put_environment("XDG_CONFIG_HOME", old_config);
    else
        qimu::test::remove_environment("XDG_CONFIG_HOME");
    // Canonical paths resolve links and the "." of the table. They are empty for a folder that
    // does not exist, so a missing folder as result fails as well.
    QCOMPARE(QDir(got).canonicalPath(), QDir(QDir(home.path()).filePath(expected)).canonicalPath());
}

void TestConfig::log_dir_follows_data_root() {
    test::TempDataRoot root;
    // A value inherited from the surrounding shell would win over the data root, so it has to go
    // before the first comparison.
    qimu::test::remove_environment("QIMU_LOG_DIR");
    QCOMPARE(application_log_dir(), app_paths().data_dir);
    qimu::test::put_environment("QIMU_LOG_DIR", " /tmp/qimu-logs ");
    QCOMPARE(application_log_dir(), QString("/tmp/qimu-logs"));
    qimu::test::remove_environment("QIMU_LOG_DIR");
}

// Sets up one file that must go and four entries that must stay, each failing a different
// condition: extension, prefix, being a file, or age.
void TestConfig::share_cleanup() {
    const QString dir = image_share_cache_dir();
    QDir(dir).removeRecursively();
    // 172860 seconds, one minute past two days.
    const qint64 old = 48 * 3600 + 60;
    test::write_file(dir + "/qimu-share-abc-1.PNG", "x");
    test::set_age(dir + "/qimu-share-abc-1.PNG", old);
    test::write_file(dir + "/qimu-share-x.txt", "x");
    test::set_age(dir + "/qimu-share-x.txt", old);
    test::write_file(dir + "/other.png", "x");
    test::set_age(dir + "/other.png", old);
    // The age of this folder is not changed, so it is the second cleanup, with its limit of zero,
    // that shows a folder with a matching name is neither removed nor counted.
    QDir().mkpath(dir + "/qimu-share-dir.png");
    test::write_file(dir + "/qimu-share-new.png", "x");
    QCOMPARE(cleanup_stale_image_share_files(), 1);
    QVERIFY(!QFile::exists(dir + "/qimu-share-abc-1.PNG"));
    QVERIFY(QFile::exists(dir + "/qimu-share-x.txt"));
    QVERIFY(QFile::exists(dir + "/other.png"));
    QVERIFY(QFileInfo(dir + "/qimu-share-dir.png").isDir());
    QVERIFY(QFile::exists(dir + "/qimu-share-new.png"));
    // A negative age counts as zero: everything matching that is not from the future goes.
    test::set_age(dir + "/qimu-share-new.png", 5);
    // Only qimu-share-new.png is counted. The text file and other.png are far older than the limit
    // but still do not match by name.
    QCOMPARE(cleanup_stale_image_share_files(-100), 1);
    QDir(dir).removeRecursively();
}

// Brackets the default limit of one day from both sides: 86401 seconds is removed, 86340 is kept.
void TestConfig::screenshot_cleanup_boundary() {
    const QString dir = screenshot_temporary_dir();
    QDir(dir).removeRecursively();
    test::write_file(dir + "/Screenshot_old.jpg", "x");
    test::set_age(dir + "/Screenshot_old.jpg", 86400 + 1);
    test::write_file(dir + "/Screenshot_fresh.png", "x");
    // The file goes on ageing while the test runs, so the young side needs a margin of a minute
    // where one second is enough for the old side.
    test::set_age(dir + "/Screenshot_fresh.png", 86400 - 60);
    test::write_file(dir + "/notes.txt", "x");
    // Older than a day, so only its name can save it.
    test::set_age(dir + "/notes.txt", 100000);
    QCOMPARE(cleanup_stale_screenshot_files(), 1);
    QVERIFY(QFile::exists(dir + "/Screenshot_fresh.png"));
    QVERIFY(QFile::exists(dir + "/notes.txt"));
    QDir(dir).removeRecursively();
}

void TestConfig::cleanup_of_missing_folder() {
    QDir(screenshot_temporary_dir()).removeRecursively();
    // A folder that was never created is a normal state and gives a count of zero, not an error.
    QCOMPARE(cleanup_stale_screenshot_files(), 0);
}

void TestConfig::private_temporary_dir_data() {
    QTest::addColumn<QString>("setup");  // what stands at the temporary root beforehand
    QTest::addColumn<bool>("accepted");
    QTest::newRow("nothing") << "" << true;
    QTest::newRow("own folder, too open") << "open" << true;
    QTest::newRow("link to a folder") << "link" << false;
    QTest::newRow("another user's folder") << "foreign" << false;
    QTest::newRow("a file") << "file" << false;
}

// Puts something at the temporary root before ensure_private_temporary_dir runs, then checks
// either that it throws or that root and staging end up closed to group and others.
void TestConfig::private_temporary_dir() {
    QFETCH(QString, setup);
    QFETCH(bool, accepted);
    QTemporaryDir runtime;
    const QByteArray old_runtime = qgetenv("XDG_RUNTIME_DIR");
    qimu::test::put_environment("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // A guard is used because the QVERIFY, QSKIP and QFAIL calls below can leave the function
    // early.
    const auto restore = qScopeGuard([&] { qimu::test::put_environment("XDG_RUNTIME_DIR", old_runtime); });
    const QString staging = screenshot_temporary_dir();
    const QString root = QFileInfo(staging).path();
    // Shows that the root lies inside the temporary runtime folder before the branches below put a
    // link, a file or a foreign owner there.
    QCOMPARE(root, runtime.filePath("Qimu"));

    if (setup == "open") {
        QVERIFY(QDir().mkpath(root));
        // Qt permission flags use one hex digit each for owner, user, group and other, so 0x7775
        // lets the group write and others read and enter.
        QFile::setPermissions(root, QFile::Permissions(0x7775));
    } else if (setup == "link") {
        QVERIFY(QDir().mkpath(runtime.filePath("elsewhere")));
        QVERIFY(QFile::link(runtime.filePath("elsewhere"), root));
    } else if (setup == "foreign") {
        QVERIFY(QDir().mkpath(root));
        // Only a privileged process may give a folder to another user; for an ordinary one the
        // call fails and the row cannot be set up.
        if (::chown(QFile::encodeName(root).constData(), 65534, 65534) != 0) {
            // CI runs the tests as root; there the check must not be left out.
            if (test::running_in_ci()) QFAIL("giving a folder away needs root, as CI runs the tests");
            QSKIP("needs to run as root");
        }
    } else if (setup == "file") {
        test::write_file(root, "x");
    }

    if (!accepted) {
        QVERIFY_THROWS_EXCEPTION(Error, ensure_private_temporary_dir(staging));
        // Matters for the link row: throwing is not enough if the staging folder was already
        // created through the link.
        QVERIFY(!QFileInfo::exists(runtime.filePath("elsewhere/screenshot-staging")));
        return;
    }
    ensure_private_temporary_dir(staging);
    for (const QString& folder : {root, staging}) {
        QVERIFY(QFileInfo(folder).isDir());
        // 0x0077 selects the group and other bits. The root of the "open" row starts with 0x0075
        // in them and has to be tightened to zero.
        QCOMPARE(QFile::permissions(folder) & QFile::Permissions(0x0077), QFile::Permissions(0x0000));
        QVERIFY(QFile::permissions(folder).testFlag(QFile::WriteOwner));
    }
}

void TestConfig::split_values_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QStringList>("values");
    // The pieces are "a", " b", "", "c " and ""; trimming and dropping the empty ones leaves three
    // values.
    QTest::newRow("mixed separators") << "a; b,,c ;" << QStringList{"a", "b", "c"};
    QTest::newRow("empty") << "" << QStringList{};
    // Only the ASCII comma and semicolon separate, so the full-width comma stays inside the first
    // value.
    QTest::newRow("full-width kept") << "牛皮，羊皮;  帆布 " << QStringList{"牛皮，羊皮", "帆布"};
}

void TestConfig::split_values() {
    QFETCH(QString, raw);
    QFETCH(QStringList, values);
    QCOMPARE(qimu::split_values(raw), values);
}

void TestConfig::rating_data() {
    QTest::addColumn<QVariant>("raw");
    QTest::addColumn<QString>("rating");
    QTest::newRow("letter with blanks") << QVariant(" s ") << "S";
    QTest::newRow("letter C") << QVariant("C") << "C";
    QTest::newRow("double letter") << QVariant("AA") << "";
    QTest::newRow("score 4.9") << QVariant(4.9) << "A";
    QTest::newRow("score 3.0") << QVariant(3.0) << "B";
    QTest::newRow("score 0.5") << QVariant(0.5) << "";
    QTest::newRow("score 7") << QVariant(7) << "S";
    QTest::newRow("score 2 text") << QVariant("2") << "C";
    QTest::newRow("negative") << QVariant(-2) << "";
    QTest::newRow("absent") << QVariant() << "";
    // Qt parses this text as an infinite number, which a check for a minimum alone would let
    // through as a top score.
    QTest::newRow("not finite") << QVariant("inf") << "";
}

void TestConfig::rating() {
    QFETCH(QVariant, raw);
    QFETCH(QString, rating);
    QCOMPARE(normalize_asset_rating(raw), rating);
}

void TestConfig::record_value() {
    const QVariantMap record{{"name", "包"}, {"count", 5}, {"ratio", 2.0}, {"gone", QVariant()}};
    QCOMPARE(value(record, "name"), QString("包"));
    QCOMPARE(value(record, "count"), QString("5"));
    // A whole floating-point number keeps its decimal, unlike the integer above.
    QCOMPARE(value(record, "ratio"), QString("2.0"));
    // The fallback serves only a missing key; a key that holds a null value gives an empty string.
    QCOMPARE(value(record, "gone", "x"), QString());
    QCOMPARE(value(record, "missing", "fallback"), QString("fallback"));
}

void TestConfig::drop_index_data() {
    QTest::addColumn<int>("new_index");
    QTest::addColumn<int>("source");  // -1: none
    QTest::addColumn<int>("expected");
    // The index counts positions before the entry is taken out. Removing entry 2 moves the later
    // ones up by one, so target 5 becomes 4.
    QTest::newRow("move down") << 5 << 2 << 4;
    // Entries ahead of the source do not shift when it is removed, so the target stays as it is.
    QTest::newRow("move up") << 2 << 5 << 2;
    QTest::newRow("new entry below zero") << -3 << -1 << 0;
    QTest::newRow("same place") << 2 << 2 << 2;
}

void TestConfig::drop_index() {
    QFETCH(int, new_index);
    QFETCH(int, source);
    QFETCH(int, expected);
    QCOMPARE(adjusted_same_group_drop_index(new_index, source < 0 ? std::nullopt : std::optional<int>(source)),
             expected);
}

void TestConfig::autostart() {
    QTemporaryDir config;
    // Sends the entry into a temporary folder, so the autostart setting of the user running the
    // tests is not touched.
    qimu::test::put_environment("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString entry = config.filePath("autostart/qimu.desktop");
    QVERIFY(!is_autostart_enabled());
    set_autostart_enabled(false);  // nothing to remove: no error
    set_autostart_enabled(true);
    QVERIFY(is_autostart_enabled());
    // The closing line break makes sure that nothing follows the command on the Exec line.
    QVERIFY(test::read_file(entry).contains("Exec=" + autostart_command().toUtf8() + "\n"));
    set_autostart_enabled(true);
    QVERIFY(is_autostart_enabled());
    // An entry written for another program is not ours.
    set_autostart_enabled(true, QString("/opt/other/qimu"));
    QVERIFY(!is_autostart_enabled());
    // Switching off removes the entry even though it now names another program; the second call
    // finds no file and must not fail.
    set_autostart_enabled(false);
    set_autostart_enabled(false);
    QVERIFY(!QFile::exists(entry));
    QVERIFY(!is_autostart_enabled());
    qimu::test::remove_environment("XDG_CONFIG_HOME");
}

void TestConfig::autostart_refuses_quote() {
    // The path is wrapped in double quotes, so a quote inside it would end the quoted part early.
    // That is why the next call must throw.
    QCOMPARE(autostart_command(QString("/opt/qimu/qimu")), QString("\"/opt/qimu/qimu\" --autostart"));
    try {
        autostart_command(QString("/opt/q\"imu"));
        QFAIL("no error");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QString("应用路径不能包含双引号。"));
    }
}

// No display is needed here, only the application object that applicationDirPath relies on.
QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
