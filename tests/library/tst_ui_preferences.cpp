/*
 * Checks the UI preferences through the file they live in: a temporary folder holds one settings
 * file, a first UiPreferences loads it and changes values, and a second one opened on the same
 * path shows what really reached the disk. Calling set writes the whole file at once unless writes
 * are held, so the raw bytes can be compared after each step. Logging and the atomic write hook
 * are shared by the whole process, so the tests that use them put them back themselves.
 */
#include <QTest>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logging.h"
#include "library/ui_preferences.h"
#include "test_support.h"

using namespace qimu;

// A slot ending in _data fills the table for the slot of the same name and is not run as a test of
// its own.
class TestUiPreferences : public QObject {
    Q_OBJECT
private slots:
    void defaults_cover_every_key_in_order();
    void loading_data();
    void loading();
    void write_keeps_order_and_drops_unknown_keys();
    void write_creates_missing_folder();
    void failed_write_keeps_old_file();
    void held_changes_are_written_on_release();
    void json_lists_data();
    void json_lists();
};

// Returns the top-level keys in the order in which Json iterates. The order test depends on that
// being file order, so a Json type that sorts its keys would break it.
static QStringList keys_in_file(const QString& path) {
    QStringList keys;
    const Json doc = read_json_file(path);
    for (auto it = doc.begin(); it != doc.end(); ++it) keys << QString::fromStdString(it.key());
    return keys;
}

// Pins the number of defaults and three positions. Adding, removing or moving a key means
// adjusting these figures: index 25 is the 26th entry.
void TestUiPreferences::defaults_cover_every_key_in_order() {
    QCOMPARE(UiPreferences::DEFAULTS().size(), 41);
    QCOMPARE(UiPreferences::DEFAULTS().front().first, QString("theme"));
    QCOMPARE(UiPreferences::DEFAULTS()[25].first, QString("quick_note"));
    QCOMPARE(UiPreferences::DEFAULTS().back().first, QString("navigation_group_more_expanded"));
}

void TestUiPreferences::loading_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("invalid");
    // A file that cannot be used as a whole: logged, and kept aside before a write replaces it.
    QTest::addColumn<bool>("damaged");
    QTest::newRow("number") << QByteArray(R"({"asset_card_width": 300})") << "asset_card_width" << "300" << false << false;
    QTest::newRow("float") << QByteArray(R"({"board_default_zoom": 1.5})") << "board_default_zoom" << "1.5" << false << false;
    QTest::newRow("trimmed") << QByteArray(R"({"view_mode": " gallery "})") << "view_mode" << "gallery" << false << false;
    // A boolean, null or list is not converted to text. The default applies and the key is
    // reported as invalid, but the file as a whole still counts as sound.
    QTest::newRow("boolean invalid") << QByteArray(R"({"theme": true})") << "theme" << "light" << true << false;
    QTest::newRow("null invalid") << QByteArray(R"({"theme": null})") << "theme" << "light" << true << false;
    QTest::newRow("list invalid") << QByteArray(R"({"view_mode": []})") << "view_mode" << "management" << true << false;
    // A blank value falls back to the default without being called invalid. The quick note is
    // exempt, as the next row shows: its blanks are content.
    QTest::newRow("blank keeps default") << QByteArray(R"({"last_navigation": "  "})") << "last_navigation" << "all" << false << false;
    QTest::newRow("quick note blanks kept") << QByteArray(R"({"quick_note": "  "})") << "quick_note" << "  " << false << false;
    QTest::newRow("quick note number") << QByteArray(R"({"quick_note": 12})") << "quick_note" << "12" << false << false;
    // Valid JSON, but not an object, so it counts as damaged just like text that does not parse.
    QTest::newRow("top level list") << QByteArray(R"([1, 2])") << "theme" << "light" << false << true;
    QTest::newRow("not json") << QByteArray("{broken") << "asset_card_width" << "210" << false << true;
    // The view_mode entry is complete before the cut, yet it is not rescued: the default
    // "management" is expected.
    QTest::newRow("cut short") << QByteArray(R"({"view_mode": "gallery", "asset_card_)") << "view_mode" << "management"
                               << false << true;
}

void TestUiPreferences::loading() {
    QFETCH(QByteArray, file);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, invalid);
    QFETCH(bool, damaged);
    QTemporaryDir dir;
    const QString path = test::write_file(dir.filePath("ui-settings.json"), file);
    // Resetting first and logging into this row's own folder keeps messages of earlier rows out of
    // the text checked below.
    reset_logging();
    const QString log_file = configure_logging(dir.filePath("logs"));
    UiPreferences prefs(path);
    QCOMPARE(prefs.get(key), value);
    QCOMPARE(prefs.invalid_keys().contains(key), invalid);
    // This first write is what sets a damaged file aside, so the copy is looked for only
    // afterwards.
    prefs.set("quick_note", QString("新"));
    reset_logging();
    const QString log_text = QString::fromUtf8(test::read_file(log_file));
    QCOMPARE(log_text.contains("WARNING") && log_text.contains(path), damaged);
    QCOMPARE(UiPreferences(path).get("quick_note"), QString("新"));
    const QStringList copies = QDir(dir.path()).entryList({"ui-settings.damaged-*.json"}, QDir::Files);
    QCOMPARE(copies.size(), damaged ? 1 : 0);
    // The copy must hold the original bytes exactly, so that the user's data can still be
    // recovered from it.
    if (damaged) QCOMPARE(test::read_file(dir.filePath(copies.value(0))), file);
    // Only the first write keeps a copy: the file it wrote is sound.
    prefs.set("quick_note", QString("再"));
    QCOMPARE(QDir(dir.path()).entryList({"ui-settings.damaged-*.json"}, QDir::Files), copies);
}

void TestUiPreferences::write_keeps_order_and_drops_unknown_keys() {
    QTemporaryDir dir;
    const QString path = test::write_file(dir.filePath("ui-settings.json"), R"({"extra": "x", "theme": "light"})");
    UiPreferences prefs(path);
    // The key "extra" has no default, so loading drops it and get returns the fallback passed in.
    QCOMPARE(prefs.get("extra", "none"), QString("none"));
    prefs.set("zz_runtime", QString("1"));
    prefs.set("board_minimap", false);
    prefs.set("asset_card_width", 260);
    QStringList expected;
    for (const auto& [key, text] : UiPreferences::DEFAULTS()) expected << key;
    // A key set at run time does get written, behind all the defaults: 41 + 1 = 42 keys.
    expected << "zz_runtime";
    QCOMPARE(keys_in_file(path), expected);
    const QByteArray text = test::read_file(path);
    QVERIFY(text.startsWith("{\n  \"theme\": \"light\",\n  \"view_mode\""));
    QVERIFY(text.endsWith("\"zz_runtime\": \"1\"\n}\n"));
    // Values are stored as text whatever type was set, so false becomes the string "False" and 260
    // becomes "260".
    QVERIFY(text.contains("\"board_minimap\": \"False\""));
    QVERIFY(text.contains("\"asset_card_width\": \"260\""));
    // The list is itself a JSON text stored as a string value, hence the escaped quotes. The raw
    // literal keeps the backslashes as they appear in the file.
    const QByteArray pinned = R"("pinned_modules": "[\"all\",\"files:all\",\"boards:all\",\"workflow:projects\"]")";
    QVERIFY(text.contains(pinned));
    // Reloaded, the values come back; the unknown runtime key is not loaded.
    UiPreferences again(path);
    QCOMPARE(again.get("board_minimap"), QString("False"));
    QCOMPARE(again.get("zz_runtime", "-"), QString("-"));
}

void TestUiPreferences::write_creates_missing_folder() {
    QTemporaryDir dir;
    const QString path = dir.filePath("new/folder/ui-settings.json");
    UiPreferences prefs(path);
    // The trailing blank must survive the round trip, since the quick note is not trimmed.
    prefs.set("quick_note", QString("笔记 "));
    QCOMPARE(UiPreferences(path).get("quick_note"), QString("笔记 "));
    QCOMPARE(QDir(dir.filePath("new/folder")).entryList(QDir::Files | QDir::Hidden), QStringList{"ui-settings.json"});
}

void TestUiPreferences::failed_write_keeps_old_file() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ui-settings.json");
    UiPreferences prefs(path);
    prefs.set("view_mode", QString("gallery"));
    const QByteArray before = test::read_file(path);
    set_atomic_write_fault_hook([](AtomicWriteStage s) { return s == AtomicWriteStage::Write; });
    // The exception concerns only the file. The new value stays in memory, as the next check
    // shows.
    QVERIFY_THROWS_EXCEPTION(IoError, prefs.set("view_mode", QString("management")));
    set_atomic_write_fault_hook({});
    QCOMPARE(prefs.get("view_mode"), QString("management"));
    QCOMPARE(test::read_file(path), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"ui-settings.json"});

    // A damaged file that cannot be copied aside is never written over: the run's changes stay in
    // memory.
    test::write_file(path, "{broken");
    UiPreferences damaged(path);
    set_atomic_write_fault_hook([](AtomicWriteStage s) { return s == AtomicWriteStage::Write; });
    // Unlike the failed write above, this does not throw: the copy aside fails first and the write
    // is given up.
    damaged.set("view_mode", QString("gallery"));
    set_atomic_write_fault_hook({});
    // The hook is gone, yet the file stays untouched. Once the copy has failed, this object keeps
    // its changes in memory even when writing would work again.
    damaged.set("asset_card_width", 300);
    QCOMPARE(damaged.get("asset_card_width"), QString("300"));
    QCOMPARE(test::read_file(path), QByteArray("{broken"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"ui-settings.json"});
}

// While the data folder is being swapped nothing reaches the file; released, what changed
// meanwhile is written, and a release without changes writes nothing.
void TestUiPreferences::held_changes_are_written_on_release() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ui-settings.json");
    UiPreferences prefs(path);
    prefs.set("view_mode", QString("gallery"));
    const QByteArray before = test::read_file(path);
    prefs.hold_writes(true);
    prefs.set("quick_note", QString("替换期间"));
    QCOMPARE(test::read_file(path), before);
    prefs.hold_writes(false);
    QCOMPARE(UiPreferences(path).get("quick_note"), QString("替换期间"));

    // With the file removed, any write on release would create it again and so give itself away.
    QFile::remove(path);
    prefs.hold_writes(true);
    prefs.hold_writes(false);
    QVERIFY(!QFileInfo::exists(path));
}

void TestUiPreferences::json_lists_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("size");
    QTest::newRow("list") << R"(["a", 1])" << 2;
    // Text that is valid JSON but no list, or not JSON at all, yields an empty list rather than an
    // exception.
    QTest::newRow("object") << R"({"a": 1})" << 0;
    QTest::newRow("number") << "5" << 0;
    QTest::newRow("broken") << "[1," << 0;
}

void TestUiPreferences::json_lists() {
    QFETCH(QString, text);
    QFETCH(int, size);
    QTemporaryDir dir;
    UiPreferences prefs(dir.filePath("ui-settings.json"));
    prefs.set("recent_entries", text);
    QCOMPARE(prefs.get_json_list("recent_entries").size(), size);
    QCOMPARE(prefs.get_json_list("no_such_key").size(), 0);
    prefs.set_json_list("more_modules", {Json("板"), Json(2)});
    // The list is stored compactly and with its Chinese characters unescaped.
    QCOMPARE(prefs.get("more_modules"), QString(R"(["板",2])"));
}

// The guiless main starts only a QCoreApplication, so this test needs no display.
QTEST_GUILESS_MAIN(TestUiPreferences)
#include "tst_ui_preferences.moc"
