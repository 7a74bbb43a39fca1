/*
 * Checks how backup settings are read and stored, when an automatic backup is made, and which
 * packages retention deletes. The retention and daily tests drive the service's `now` from a local
 * clock, so the age and order of packages are chosen, not measured. Retention policy is set in the
 * service's settings in memory, while the daily and start-up tests write a settings file before
 * they construct the service. Results are judged by the returned paths, the files left on disk and
 * the service's own listing, so a wrong report and a wrong deletion both show up.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "backup_fixture.h"

using namespace qimu;
using namespace qimu::test;

namespace {

// Reduces the service's own listing to bare file names, so a test can check the name prefix
// without knowing the backup folder.
QStringList packages(const BackupPackageService& service) {
    QStringList out;
    for (const BackupSummary& s : service.list_backups()) out << QFileInfo(s.path).fileName();
    return out;
}

}  // namespace

// Qt Test runs each `_data` slot before the slot it is named after, then calls that slot once per
// row. The pairing is by name alone, so renaming one of a pair means renaming the other.
class TestBackupSettings : public QObject {
    Q_OBJECT
private slots:
    void unreadable_files_give_defaults_data();
    void unreadable_files_give_defaults();
    void stored_values_and_unknown_keys();
    void retention_by_count_data();
    void retention_by_count();
    void retention_by_days();
    void retention_counts_only_this_library_data();
    void retention_counts_only_this_library();
    void daily_by_local_date();
    void startup_and_disabled_data();
    void startup_and_disabled();
};

void TestBackupSettings::unreadable_files_give_defaults_data() {
    QTest::addColumn<QByteArray>("text");
    // Cut off inside the literal `true`, as a half-written file would be.
    QTest::newRow("broken") << QByteArray("{\"automatic_enabled\": tru");
    // Well-formed JSON, but not an object, so a successful parse alone is not enough to accept the
    // file.
    QTest::newRow("array") << QByteArray("[1, 2]");
    // The byte 0xff cannot occur in UTF-8. The JSON is otherwise complete, so the encoding is its
    // one defect.
    QTest::newRow("not utf-8") << QByteArray("{\"frequency\": \"\xff\"}");
}

void TestBackupSettings::unreadable_files_give_defaults() {
    QFETCH(QByteArray, text);
    TempDataRoot root;
    const BackupSettings settings(write_file(root.file("backup-settings.json"), text));
    QCOMPARE(settings.values, BackupSettings::defaults());
}

void TestBackupSettings::stored_values_and_unknown_keys() {
    TempDataRoot root;
    const QString path =
        write_file(root.file("backup-settings.json"),
                   R"({"retention_value": 3, "extra": 1, "frequency": "startup", "automatic_enabled": true})");
    BackupSettings settings(path);
    QCOMPARE(settings.values["retention_value"].get<int>(), 3);
    QCOMPARE(settings.values["frequency"].get<std::string>(), std::string("startup"));
    settings.save();
    // Saving writes known keys in a fixed order, whatever order they were read in:
    // `retention_value` came first and ends up fourth. The absent keys are filled from the
    // defaults, and `extra` is dropped.
    QCOMPARE(read_file(path), QByteArray("{\n  \"automatic_enabled\": true,\n  \"frequency\": \"startup\",\n"
                                         "  \"retention_mode\": \"days\",\n  \"retention_value\": 3,\n"
                                         "  \"last_automatic_backup_at\": \"\",\n  \"last_app_version\": \"\"\n}\n"));
    // Hidden files are listed too, so a temporary file left over from saving would fail the test.
    QCOMPARE(QDir(root.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"backup-settings.json"});
}

void TestBackupSettings::retention_by_count_data() {
    QTest::addColumn<int>("value");
    // `others` counts the packages that are not pre-restore; the test adds two pre-restore ones on
    // top.
    QTest::addColumn<int>("others");
    QTest::addColumn<int>("removed");
    QTest::newRow("30 of 30 others") << 30 << 30 << 0;
    QTest::newRow("30 of 31 others") << 30 << 31 << 1;
    // A limit of 0 still keeps the newest package: of three others, two go and one stays.
    QTest::newRow("0 acts as 1") << 0 << 3 << 2;
}

// Pre-restore packages never count and never go; the oldest of the others go first.
void TestBackupSettings::retention_by_count() {
    QFETCH(int, value);
    QFETCH(int, others);
    QFETCH(int, removed);
    BackupFixture fx;
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    QDateTime clock(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC);
    // The lambda holds `clock` by reference, so each later assignment to it moves the service's
    // time as well.
    service.now = [&] { return clock; };
    QStringList made;
    for (int i = 0; i < others + 2; ++i) {
        // One minute between packages gives every one its own creation time, so which is oldest is
        // never a tie.
        clock = clock.addSecs(60);
        // The pre-restore packages are the second made and the last but one. With 3 others,
        // indexes 1 and 3 of 0 to 4 are pre-restore, and 0, 2 and 4 are the others.
        const bool pre_restore = i == 1 || i == others;
        made << service.create_backup(pre_restore ? QStringLiteral("pre-restore") : QStringLiteral("manual"));
    }
    service.settings.values["retention_mode"] = "count";
    service.settings.values["retention_value"] = value;
    const QStringList gone = service.apply_retention();
    QCOMPARE(gone.size(), removed);
    // Newest first: the oldest others, made[0] and then made[2] (made[1] is pre-restore).
    QStringList expected_gone = QStringList{made[0], made[2]}.mid(0, removed);
    std::reverse(expected_gone.begin(), expected_gone.end());
    QCOMPARE(gone, expected_gone);
    // In the row with limit 0 this is 3 + 2 - 2 = 3: the newest other and both pre-restore
    // packages.
    QCOMPARE(service.list_backups().size(), others + 2 - removed);
    QVERIFY(QFileInfo::exists(made[1]) && QFileInfo::exists(made[others]));
}

void TestBackupSettings::retention_by_days() {
    BackupFixture fx;
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const QDateTime today(QDate(2026, 5, 10), QTime(12, 0), Qt::UTC);
    // Exactly seven days old, which is already too old for a limit of 7. The next package is one
    // hour younger and stays, so the two pin the boundary from both sides.
    QDateTime clock = today.addSecs(-7 * 86400);
    service.now = [&] { return clock; };
    const QString seven = service.create_backup();
    clock = today.addSecs(-(6 * 86400 + 23 * 3600));
    const QString almost = service.create_backup();
    // Far beyond the limit, so nothing but its pre-restore kind can save this package.
    clock = today.addSecs(-30 * 86400);
    const QString old_restore = service.create_backup(QStringLiteral("pre-restore"));
    const QString damaged = write_file(QDir(service.backup_root).filePath("damaged.qimubackup"), "PK truncated");
    clock = today;
    service.settings.values["retention_mode"] = "days";
    service.settings.values["retention_value"] = 7;
    // A damaged package cannot say which library made it, so no library's retention takes it.
    QCOMPARE(service.apply_retention(), (QStringList{seven}));
    QVERIFY(QFileInfo::exists(almost) && QFileInfo::exists(old_restore) && QFileInfo::exists(damaged));
}

void TestBackupSettings::retention_counts_only_this_library_data() {
    QTest::addColumn<QString>("other");
    QTest::newRow("another library's") << "other library";
    QTest::newRow("an older build's, without its library") << "older build";
    QTest::newRow("this library's, moved in from its old place") << "moved library";
}

// Two data folders under one parent share the default backup folder. A library whose retention
// keeps one package keeps its own newest and leaves every package it did not make, also at its
// automatic start-up backup.
void TestBackupSettings::retention_counts_only_this_library() {
    QFETCH(QString, other);
    BackupFixture fx;
    fx.build_library();
    const QString second_root = fx.temp.file(QStringLiteral("second library"));
    QDir().mkpath(second_root);
    QDateTime clock(QDate(2026, 6, 1), QTime(9, 0), Qt::UTC);
    auto at = [&] { return clock; };

    BackupPackageService first(fx.data_root, QStringLiteral("1.9.0"));
    first.now = at;
    // Made at 09:00, before both packages of the second library. A retention that counted every
    // package in the folder would delete this one first.
    const QString foreign = first.create_backup();
    if (other != "other library") {
        const QString edited = fx.temp.file("edited.qimubackup");
        edited_package(foreign, edited, [&](Json& manifest) {
            if (other == "older build") manifest.erase("source_data_dir");
            if (other == "moved library") manifest["source_data_dir"] = to_std(fx.temp.file("old place"));
        });
        // The edited package takes over the original's path, so the service meets it under the
        // name it gave itself.
        QVERIFY(QFile::remove(foreign) && QFile::rename(edited, foreign));
    }
    // Ownership is read from the manifest: with the source folder missing or different, even the
    // library that made the package no longer counts it as its own.
    QCOMPARE(first.list_backups()[0].this_library, other == "other library");

    BackupPackageService second(second_root, QStringLiteral("1.9.0"));
    // The premise of the test: with separate backup folders the checks below would prove nothing.
    QCOMPARE(second.backup_root, first.backup_root);
    second.now = at;
    second.settings.values["automatic_enabled"] = true;
    second.settings.values["frequency"] = "startup";
    second.settings.values["retention_mode"] = "count";
    second.settings.values["retention_value"] = 1;
    clock = clock.addSecs(60);
    const QString own_older = second.create_backup();
    clock = clock.addSecs(60);
    // One call both writes the 09:02 package and applies retention. With a limit of 1, the second
    // library's 09:01 package goes.
    const auto automatic = second.maybe_automatic_backup(QStringLiteral("startup"));
    QVERIFY(automatic && automatic->follow_up_error.isEmpty());

    QVERIFY(QFileInfo::exists(foreign));
    QVERIFY(!QFileInfo::exists(own_older));
    QVERIFY(QFileInfo::exists(automatic->path));
    const QList<BackupSummary> listed = second.list_backups();
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed[0].path, automatic->path);
    QVERIFY(listed[0].this_library);
    QVERIFY(!listed[1].this_library);
    // A package of unknown origin is listed with an empty source folder instead of being left out.
    QCOMPARE(listed[1].source_data_dir.isEmpty(), other == "older build");
    // The first library still counts its own package as its own.
    QCOMPARE(first.list_backups().size(), 2);
    first.settings.values["retention_mode"] = "count";
    first.settings.values["retention_value"] = 1;
    // The automatic package is newer, but it belongs to the second library. It neither uses up
    // this library's limit of 1 nor gets deleted here.
    QCOMPARE(first.apply_retention(), QStringList());
}

void TestBackupSettings::daily_by_local_date() {
    BackupFixture fx;
    write_file(fx.root_file("backup-settings.json"), R"({"automatic_enabled": true, "frequency": "daily"})");
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    QDateTime clock(QDate(2026, 6, 1), QTime(8, 0), Qt::LocalTime);
    service.now = [&] { return clock; };

    // Never backed up: the first start makes one and records when.
    const auto first = service.maybe_automatic_backup(QStringLiteral("startup"));
    QVERIFY(first);
    QCOMPARE(first->follow_up_error, QString());
    // The file name carries local wall time, 08:00, whereas the settings record the same moment in
    // UTC.
    QVERIFY(QFileInfo(first->path).fileName().startsWith("栖木-automatic-startup-20260601-080000-"));
    // Read again from disk, which shows that the record was saved and not just changed in the
    // service's memory.
    const BackupSettings saved(fx.root_file("backup-settings.json"));
    QCOMPARE(from_std(saved.values["last_automatic_backup_at"].get<std::string>()),
             clock.toUTC().toString("yyyy-MM-ddTHH:mm:ss") + "+00:00");
    QCOMPARE(from_std(saved.values["last_app_version"].get<std::string>()), QStringLiteral("1.9.0"));

    // Fifteen and a half hours later but still the same local date, so no trigger gets a second
    // backup.
    clock = QDateTime(QDate(2026, 6, 1), QTime(23, 30), Qt::LocalTime);
    QVERIFY(!service.maybe_automatic_backup(QStringLiteral("startup")));
    QVERIFY(!service.maybe_automatic_backup(QStringLiteral("before_update")));
    // Only 35 minutes later, but a new local date. In a UTC+8 zone the first backup was at 00:00
    // UTC on 1 June and this start is at 16:05 UTC on the same day, so comparing UTC dates would
    // skip it.
    clock = QDateTime(QDate(2026, 6, 2), QTime(0, 5), Qt::LocalTime);
    QVERIFY(service.maybe_automatic_backup(QStringLiteral("startup")));
    QCOMPARE(service.list_backups().size(), 2);
}

void TestBackupSettings::startup_and_disabled_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<bool>("written");
    QTest::newRow("startup") << QByteArray(R"({"automatic_enabled": true, "frequency": "startup"})") << "startup"
                             << true;
    QTest::newRow("startup, other trigger")
        << QByteArray(R"({"automatic_enabled": true, "frequency": "startup"})") << "before_update" << false;
    QTest::newRow("before update") << QByteArray(R"({"automatic_enabled": true, "frequency": "before_update"})")
                                   << "before_update" << true;
    QTest::newRow("disabled") << QByteArray(R"({"automatic_enabled": false, "frequency": "startup"})") << "startup"
                              << false;
    // A numeric 0 also switches backups off. The frequency is `daily` and no backup exists yet, so
    // a start-up would otherwise make one.
    QTest::newRow("disabled as 0") << QByteArray(R"({"automatic_enabled": 0, "frequency": "daily"})") << "startup"
                                   << false;
    QTest::newRow("unknown frequency") << QByteArray(R"({"automatic_enabled": true, "frequency": "hourly"})")
                                       << "startup" << false;
}

void TestBackupSettings::startup_and_disabled() {
    QFETCH(QByteArray, settings);
    QFETCH(QString, trigger);
    QFETCH(bool, written);
    BackupFixture fx;
    const QString path = write_file(fx.root_file("backup-settings.json"), settings);
    BackupPackageService service(fx.data_root, QStringLiteral("1.9.0"));
    const auto result = service.maybe_automatic_backup(trigger);
    QCOMPARE(bool(result), written);
    if (!written) {
        // When no backup is due, the call leaves no trace: the backup folder is not created and
        // the settings file keeps its exact bytes.
        QVERIFY(!QFileInfo::exists(service.backup_root));
        QCOMPARE(read_file(path), settings);
    } else {
        QCOMPARE(packages(service).size(), 1);
        QVERIFY(packages(service)[0].startsWith("栖木-automatic-" + trigger + "-"));
    }
}

// Supplies a `main` with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestBackupSettings)
#include "tst_backup_settings.moc"
