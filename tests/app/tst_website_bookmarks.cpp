/*
 * Checks the website bookmark store mostly from the outside: each store test puts a store on a
 * JSON path in a temporary directory of its own, changes it, then compares the groups in memory,
 * the bytes on disk and sometimes a second store opened on the same path. URL normalisation is
 * checked apart from any store, from a table of accepted and refused inputs. The tests rest on how
 * a save proceeds: a valid main file becomes the `.bak` copy before new content replaces it, so
 * two saves are needed before a backup exists. The write fault hook and the logging set-up outlive
 * a single store, so tests that use them must reset them.
 */
#include <QTest>

#include "library/website_bookmarks.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "test_support.h"

using namespace qimu;

class TestWebsiteBookmarks : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after every test function and data row, failed ones included. A Rename
    // fault left installed by failed_save_rolls_back would make the saves of later tests fail too.
    void cleanup() { set_atomic_write_fault_hook({}); }
    void normalize_data();
    void normalize();
    void defaults_written_only_on_first_change();
    void invalid_main_file_falls_back_to_backup();
    void damaged_main_file_logged_and_kept_data();
    void damaged_main_file_logged_and_kept();
    void version_one_fallback_rules_data();
    void version_one_fallback_rules();
    void group_names_compare_case_folded();
    void group_moves_and_deletes();
    void bookmark_moves();
    void read_only_refuses();
    void failed_save_rolls_back();
    void written_form();
};

// A row has either a result or a message, never both; normalize() picks its branch by whether the
// result is empty.
void TestWebsiteBookmarks::normalize_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("result");  // empty: refused with `message`
    QTest::addColumn<QString>("message");
    QTest::newRow("bare host with path and query") << "example.com/a/b?x=1" << "https://example.com/a/b?x=1" << "";
    QTest::newRow("upper-case scheme, host case kept") << "HTTP://Example.COM/P" << "http://Example.COM/P" << "";
    QTest::newRow("empty query dropped") << "https://a.com/x?" << "https://a.com/x" << "";
    QTest::newRow("ipv4 with port") << "192.168.1.5:8080/p" << "https://192.168.1.5:8080/p" << "";
    // The blanks around the address are trimmed, while the fragment after # stays part of the
    // result.
    QTest::newRow("fragment kept") << " https://a.com/#top " << "https://a.com/#top" << "";
    QTest::newRow("tabs dropped") << "https://a.\tcom/x" << "https://a.com/x" << "";
    // Up to its colon, "example.com" is a well-formed URL scheme, so this is refused as an
    // unsupported scheme. The IPv4 row above passes because a scheme cannot begin with a digit.
    QTest::newRow("host with port, no scheme") << "example.com:8080" << "" << "仅支持安全的 http 或 https 网址。";
    QTest::newRow("javascript") << "javascript:alert(1)" << "" << "仅支持安全的 http 或 https 网址。";
    QTest::newRow("file") << "file:///etc/passwd" << "" << "仅支持安全的 http 或 https 网址。";
    QTest::newRow("ftp") << "ftp://x.org" << "" << "仅支持安全的 http 或 https 网址。";
    QTest::newRow("blank in host") << "https://exa mple.com" << "" << "网址格式无效。";
    QTest::newRow("no host") << "https:///path" << "" << "网址格式无效。";
    QTest::newRow("empty") << "   " << "" << "网址不能为空。";
}

void TestWebsiteBookmarks::normalize() {
    QFETCH(QString, raw);
    QFETCH(QString, result);
    QFETCH(QString, message);
    if (!result.isEmpty()) {
        QCOMPARE(normalize_website_url(raw), result);
        // Normalising must be a fixed point: an address that has been normalised once comes
        // through a second pass unchanged.
        QCOMPARE(normalize_website_url(result), result);
        return;
    }
    // QFAIL is reached only when nothing was thrown. The handler takes just the validation error,
    // so another exception type does not count as a refusal.
    try {
        normalize_website_url(raw);
        QFAIL("accepted");
    } catch (const WebsiteBookmarkValidationError& e) {
        QCOMPARE(e.message(), message);
    }
}

// Keeps the store's own order, so comparing the whole list checks positions as well as names.
static QStringList group_names(const WebsiteBookmarkStore& store) {
    QStringList names;
    for (const Json& g : store.groups()) names << from_std(g["name"].get<std::string>());
    return names;
}

void TestWebsiteBookmarks::defaults_written_only_on_first_change() {
    QTemporaryDir dir;
    const QString path = dir.filePath("website_bookmarks.json");
    WebsiteBookmarkStore store(path);
    QCOMPARE(group_names(store), (QStringList{"灵感网站", "品牌官网", "趋势网站", "用户自定义网址", "未分类网址"}));
    // The last default group, 未分类网址, starts collapsed.
    QCOMPARE(store.groups().back()["expanded"].get<bool>(), false);
    QVERIFY(!QFile::exists(path));
    store.add("站", "a.com", "group-1");
    QVERIFY(QFile::exists(path));
    QVERIFY(!QFile::exists(store.backup_path()));  // there was no valid main file to keep
}

void TestWebsiteBookmarks::invalid_main_file_falls_back_to_backup() {
    QTemporaryDir dir;
    const QString path = dir.filePath("website_bookmarks.json");
    {
        WebsiteBookmarkStore store(path);
        store.create_group("备份里的分类");
        // The second save is what creates the backup: the first found no main file to keep, while
        // this one copies the state with only the first group aside before writing both.
        store.create_group("主文件的分类");  // the backup now holds the first state
    }
    const QByteArray backup = test::read_file(path + ".bak");
    QVERIFY(backup.contains("备份里的分类") && !backup.contains("主文件的分类"));
    // One bookmark with an empty URL makes the whole main file invalid.
    test::write_file(path, R"({"version": 2, "groups": [{"id": "g", "name": "n", "bookmarks": [{"id": "b", "name": "x", "url": ""}]}]})");
    // The main file here is readable JSON of the right version, so only validation of its content
    // can send the store to the backup.
    WebsiteBookmarkStore store(path);
    QVERIFY(group_names(store).contains("备份里的分类"));
    store.create_group("新");
    QCOMPARE(test::read_file(path + ".bak"), backup);  // an invalid main file never becomes the backup
    // Neither file usable: the defaults.
    test::write_file(path, "not json");
    // The bytes FF FE cannot occur in UTF-8 text, so the backup fails at decoding, before any JSON
    // is parsed.
    test::write_file(path + ".bak", "\xff\xfe");
    QCOMPARE(WebsiteBookmarkStore(path).groups().size(), size_t(5));
}

// The three rows break at different stages: JSON cut short, bytes that are not UTF-8, and sound
// JSON that fails validation. `backup` says whether a good backup is prepared first, which decides
// what the store falls back on.
void TestWebsiteBookmarks::damaged_main_file_logged_and_kept_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("backup");
    QTest::newRow("not json, defaults") << QByteArray("{\"version\": 2, \"groups\": [") << false;
    QTest::newRow("not UTF-8, backup") << QByteArray("{\"version\": 2, \"groups\": [\"\xff\"]}") << true;
    QTest::newRow("invalid bookmark, backup")
        << QByteArray(R"({"version": 2, "groups": [{"id": "g", "name": "n", "bookmarks": [{"id": "b", "name": "x", "url": ""}]}]})")
        << true;
}

// A main file the store cannot use is named in the log, and copied aside before the first save
// writes the backup's or the default content over it.
void TestWebsiteBookmarks::damaged_main_file_logged_and_kept() {
    QFETCH(QByteArray, file);
    QFETCH(bool, backup);
    QTemporaryDir dir;
    const QString path = dir.filePath("website_bookmarks.json");
    if (backup) {
        WebsiteBookmarkStore store(path);
        store.create_group("备份里的分类");
        store.create_group("第二个");  // the backup now holds the first state
    }
    test::write_file(path, file);
    // Logging is set up before the store loads, so that the warning lands in this row's file. The
    // reset comes first because a row that failed early would leave logging pointed at its own
    // deleted directory.
    reset_logging();
    const QString log_file = configure_logging(dir.filePath("logs"));
    WebsiteBookmarkStore store(path);
    QCOMPARE(group_names(store).contains("备份里的分类"), backup);
    QCOMPARE(test::read_file(path), file);  // loading writes nothing
    // The window shows what the store fell back on, so that default groups do not pass as the
    // user's own.
    QCOMPARE(store.load_notice(),
             (backup ? QStringLiteral("网址收藏文件已损坏，已改用上次的备份副本：")
                     : QStringLiteral("网址收藏文件已损坏，当前显示的是默认分类；原文件仍保留在：")) +
                 QDir::toNativeSeparators(path));
    store.create_group("新");
    reset_logging();
    const QString log_text = QString::fromUtf8(test::read_file(log_file));
    QVERIFY2(log_text.contains("WARNING") && log_text.contains(path), qPrintable(log_text));
    // Part of the copy's name varies, hence the pattern. Exactly one copy is expected, holding the
    // damaged bytes unchanged.
    const QStringList copies = QDir(dir.path()).entryList({"website_bookmarks.damaged-*.json"}, QDir::Files);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(test::read_file(dir.filePath(copies[0])), file);
    QVERIFY(group_names(WebsiteBookmarkStore(path)).contains("新"));
    // Once the save has replaced the damaged file, a fresh store loads it normally and has nothing
    // to report.
    QCOMPARE(WebsiteBookmarkStore(path).load_notice(), QString());
    // The file it wrote is sound: no further copies.
    store.create_group("又一个");
    QCOMPARE(QDir(dir.path()).entryList({"website_bookmarks.damaged-*.json"}, QDir::Files), copies);
}

// Version 1 groups carry no is_fallback flag, so loading must choose one. A group named 未分类网址 is
// taken where it stands with its own id; otherwise one is appended as group-uncategorized, with a
// suffix when another group already has that id.
void TestWebsiteBookmarks::version_one_fallback_rules_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("fallback_id");
    QTest::newRow("named fallback kept")
        << QByteArray(R"({"version": 1, "groups": [{"id": "x", "name": "未分类网址", "bookmarks": []}, {"id": "y", "name": "B", "bookmarks": []}]})")
        << QStringList{"未分类网址", "B"} << "x";
    QTest::newRow("fallback appended")
        << QByteArray(R"({"version": 1, "groups": [{"id": "a", "name": "A", "bookmarks": []}]})")
        << QStringList{"A", "未分类网址"} << "group-uncategorized";
    QTest::newRow("fallback id taken")
        << QByteArray(R"({"version": 1, "groups": [{"id": "group-uncategorized", "name": "A", "bookmarks": []}]})")
        << QStringList{"A", "未分类网址"} << "group-uncategorized-";
}

void TestWebsiteBookmarks::version_one_fallback_rules() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, names);
    QFETCH(QString, fallback_id);
    QTemporaryDir dir;
    WebsiteBookmarkStore store(test::write_file(dir.filePath("w.json"), file));
    QCOMPARE(group_names(store), names);
    QString found;
    for (const Json& g : store.groups()) {
        if (g["is_fallback"].get<bool>()) found = from_std(g["id"].get<std::string>());
    }
    // A prefix is compared because the suffix of a replacement id is not fixed. The dash that ends
    // the third row's prefix rules out the bare id already taken. With no fallback group at all,
    // `found` stays empty and the check fails.
    QVERIFY2(found.startsWith(fallback_id), qPrintable(found));
    QCOMPARE(store.data()["version"].get<int>(), 2);
}

void TestWebsiteBookmarks::group_names_compare_case_folded() {
    QTemporaryDir dir;
    const QString path = test::write_file(
        dir.filePath("w.json"),
        R"({"version": 2, "groups": [{"id": "a", "name": "Brand", "bookmarks": []}, {"id": "b", "name": "BRAND", "bookmarks": []}]})");
    // Validation is called directly because the constructor would hide the refusal by falling back
    // to the backup or the defaults.
    QVERIFY_THROWS_EXCEPTION(WebsiteBookmarkValidationError, WebsiteBookmarkStore::_validated(read_json_file(path)));
    WebsiteBookmarkStore store(dir.filePath("other.json"));
    store.create_group("Brand");
    try {
        // The name is trimmed and compared without regard to case, yet the message quotes it in
        // the case just typed, not that of the existing group.
        store.create_group(" bRAND ");
        QFAIL("accepted");
    } catch (const WebsiteBookmarkValidationError& e) {
        QCOMPARE(e.message(), QString("同级网址分类“bRAND”已存在。"));
    }
    const QString id = store.groups().back()["id"].get<std::string>().c_str();
    // The duplicate check must leave out the group being renamed, or its own old name "Brand"
    // would block "BRAND".
    store.rename_group(id, "BRAND");  // a change of letter case only
    QCOMPARE(group_names(store).back(), QString("BRAND"));
}

void TestWebsiteBookmarks::group_moves_and_deletes() {
    QTemporaryDir dir;
    WebsiteBookmarkStore store(dir.filePath("w.json"));
    // Out-of-range positions are clamped: -5 puts the group first and 99 puts it last, which
    // leaves it behind the fallback group.
    store.move_group("group-3", -5);
    QCOMPARE(group_names(store).front(), QString("趋势网站"));
    store.move_group("group-3", 99);
    QCOMPARE(group_names(store).back(), QString("趋势网站"));
    store.add("f1", "f.com", "group-uncategorized");
    QStringList ids;
    for (const char* n : {"a", "b", "c"}) ids << store.add(n, QString(n) + ".com", "group-2");
    // Four refusals: a group with bookmarks and no target, the fallback group, the group as its
    // own target, and an unknown target. The checks after the successful delete also show that
    // none of these changed anything.
    QVERIFY_THROWS_EXCEPTION(WebsiteBookmarkValidationError, store.delete_group("group-2"));
    QVERIFY_THROWS_EXCEPTION(WebsiteBookmarkValidationError, store.delete_group("group-uncategorized"));
    QVERIFY_THROWS_EXCEPTION(WebsiteBookmarkValidationError, store.delete_group("group-2", QString("group-2")));
    QVERIFY_THROWS_EXCEPTION(WebsiteBookmarkNotFoundError, store.delete_group("group-2", QString("nope")));
    store.delete_group("group-2", QString("group-uncategorized"));
    QCOMPARE(group_names(store), (QStringList{"灵感网站", "用户自定义网址", "未分类网址", "趋势网站"}));
    // With group-2 gone the order is group-1, group-4, fallback, group-3, so the fallback sits at
    // index 2. The moved bookmarks follow the existing f1 in their old order.
    const auto fallback = store.groups()[2]["bookmarks"];
    QStringList names;
    for (const Json& m : fallback) names << from_std(m["name"].get<std::string>());
    QCOMPARE(names, (QStringList{"f1", "a", "b", "c"}));
}

void TestWebsiteBookmarks::bookmark_moves() {
    QTemporaryDir dir;
    const QString path = dir.filePath("w.json");
    WebsiteBookmarkStore store(path);
    const QString a = store.add("a", "a.com", "group-1");
    const QString b = store.add("b", "b.com", "group-1", "  note kept ");
    // The index is clamped to the end, so the order a, b becomes b, a and `a` is found at index 1.
    store.move(a, "group-1", 1000000);
    QCOMPARE(from_std(store.groups()[0]["bookmarks"][1]["id"].get<std::string>()), a);
    const QByteArray before = test::read_file(path);
    // Deleting the file makes a write visible: had the reorder below saved, the file would be
    // back. Position 5 clamps to 1, where `a` already is. The bytes are then restored for the
    // steps that follow.
    QFile::remove(path);
    store.reorder_bookmark(a, "group-1", 5);  // already last: nothing written
    QVERIFY(!QFile::exists(path));
    test::write_file(path, before);
    // Reordering works only within the bookmark's own group, and `a` is in group-1. Changing group
    // goes through move() or update().
    QVERIFY_THROWS_EXCEPTION(WebsiteBookmarkValidationError, store.reorder_bookmark(a, "group-2", 0));
    store.update(b, "b", "b.com", "group-4", "  note kept ");
    // The lookup yields a pair, the owning group first and the bookmark second, so this shows that
    // update() moved it to group-4. The note keeps its outer blanks, unlike group names.
    QCOMPARE(store.bookmark(b)->first["id"].get<std::string>(), std::string("group-4"));
    QCOMPARE(store.bookmark(b)->second["note"].get<std::string>(), std::string("  note kept "));
    store.remove(b);
    QVERIFY(!store.bookmark(b));
    QVERIFY_THROWS_EXCEPTION(WebsiteBookmarkNotFoundError, store.remove(b));
}

void TestWebsiteBookmarks::read_only_refuses() {
    QTemporaryDir dir;
    // The second argument opens the store read-only. No file exists beforehand, so the last check
    // shows that neither refused change wrote one.
    WebsiteBookmarkStore store(dir.filePath("w.json"), false);
    try {
        store.create_group("x");
        QFAIL("accepted");
    } catch (const WebsiteBookmarkReadOnlyError& e) {
        QCOMPARE(e.message(), QString("只读模式下不能修改网址收藏分类或网址。"));
    }
    QVERIFY_THROWS_EXCEPTION(WebsiteBookmarkReadOnlyError, store.set_root_expanded(false));
    QVERIFY(!QFile::exists(dir.filePath("w.json")));
}

void TestWebsiteBookmarks::failed_save_rolls_back() {
    QTemporaryDir dir;
    WebsiteBookmarkStore store(dir.filePath("w.json"));
    store.add("a", "a.com", "group-1");
    const QByteArray before = test::read_file(dir.filePath("w.json"));
    // Returning true makes the write fail at that stage. The earlier add() saved normally, so
    // there is a previous file to compare with. After the failure the new group must be gone from
    // memory, the file must hold its old bytes and no temporary file may remain.
    set_atomic_write_fault_hook([](AtomicWriteStage s) { return s == AtomicWriteStage::Rename; });
    QVERIFY_THROWS_EXCEPTION(IoError, store.create_group("新分类"));
    QVERIFY(!group_names(store).contains("新分类"));
    QCOMPARE(test::read_file(dir.filePath("w.json")), before);
    // entryList leaves hidden files out by default, so a temporary file whose name starts with a
    // dot would be missed without the Hidden flag.
    const QStringList leftovers = QDir(dir.path()).entryList({"*.tmp"}, QDir::Files | QDir::Hidden);
    QVERIFY(leftovers.isEmpty());
}

void TestWebsiteBookmarks::written_form() {
    QTemporaryDir dir;
    WebsiteBookmarkStore store(dir.filePath("w.json"));
    store.set_root_expanded(false);
    const QByteArray text = test::read_file(dir.filePath("w.json"));
    QVERIFY(text.startsWith("{\n  \"version\": 2,\n  \"expanded\": false,\n  \"groups\": [\n    {\n      \"id\": \"group-1\",\n"
                            "      \"name\": \"灵感网站\",\n      \"expanded\": true,\n      \"is_fallback\": false,\n"
                            "      \"bookmarks\": []\n    },"));
    QVERIFY(text.endsWith("}\n"));
}

// Runs on a QCoreApplication, so the test needs no display; widgets cannot be used in it.
QTEST_GUILESS_MAIN(TestWebsiteBookmarks)
#include "tst_website_bookmarks.moc"
