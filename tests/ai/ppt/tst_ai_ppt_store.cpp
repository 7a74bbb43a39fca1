/*
 * Checks how PptProjectRepository saves, loads, lists and deletes project files, using real files
 * in a temporary folder. Some tests write through the store and compare the bytes on disk, while
 * others place handmade files in its folder and check what load and listing make of them. Each
 * test gets a fresh folder path from init, and the store root is not created there. The fault hook
 * for atomic writes lives outside the fixture, so cleanup resets it after each test. Refusals are
 * compared by their exact message or its opening words, so rewording one in the store means
 * changing it here too.
 */
#include <functional>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "ai/ppt/ai_ppt_assets.h"
#include "ai/ppt/ai_ppt_models.h"
#include "ppt_test_support.h"
#include "core/atomic_file.h"
#include "test_support.h"

using namespace qimu;
using qimu::test::ppt_error_of;
using qimu::test::read_file;
using qimu::test::write_file;

namespace {

// Every file and folder under `root` with its bytes, so "untouched" can be checked in one compare.
QMap<QString, QByteArray> snapshot(const QString& root) {
    // The map sorts by path, so two snapshots compare equal whatever order the iterator visits the
    // folder in.
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A folder is entered with empty bytes, so one that is added or removed changes the
        // snapshot as well.
        entries.insert(QDir(root).relativeFilePath(path), it.fileInfo().isFile() ? read_file(path) : QByteArray());
    }
    return entries;
}

// Builds the file content without going through the store, so tests can set up what save would not
// write, such as another schema version or a time that is no date.
QByteArray project_file(const QString& id, const QString& updated_at, int version = 1) {
    Json map = Json::object();
    map["schema_version"] = version;
    map["project_id"] = to_std(id);
    map["title"] = to_std(QStringLiteral("项目 ") + id);
    map["updated_at"] = to_std(updated_at);
    return QByteArray::fromStdString(map.dump());
}

// Keeps the order the store returns, so a compare checks sorting as well as content.
QStringList listed(const PptProjectRepository& store) {
    QStringList list;
    for (const PptProject& project : store.list_projects()) list.append(project.project_id + u'|' + project.title);
    return list;
}

// Only refers to the attachment; a test that needs the picture on disk writes it itself. The path
// is relative to the store root, so for readonly01 it is readonly01/attachments/a.png under that
// root.
PptProject project_with_attachment(const QString& id) {
    PptProject project;
    project.project_id = id;
    ImageSlot slot;
    slot.source_type = QStringLiteral("local_file");
    slot.project_attachment_path = id + QStringLiteral("/attachments/a.png");
    PptSlide& slide = project.add_slide();
    slide.image_slots = {slot};
    return project;
}

}  // namespace

class TestAiPptStore : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row, so no row sees
    // another row's files.
    void init() {
        // Replacing the old QTemporaryDir destroys it, which also removes its folder from disk.
        dir_.reset(new QTemporaryDir);
        root_ = dir_->filePath(QStringLiteral("ai_ppt_projects"));
    }
    // Runs even when a failed check has returned early from the test. Without it, the rename fault
    // set in one test would break saves in the next.
    void cleanup() { set_atomic_write_fault_hook({}); }

    void golden_project_file();
    void saving_twice_keeps_one_file();
    void failed_rename_keeps_the_old_bytes();
    void read_only_store_writes_nothing();
    void load_failures_data();
    void load_failures();
    void listing_skips_what_is_not_a_project();
    void renamed_copies();
    void delete_moves_into_the_recycle_bin();
    void hydration_of_slot_paths();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString root_;
};

void TestAiPptStore::golden_project_file() {
    // The golden file was written by Python's json.dumps(indent=2, ensure_ascii=False).
    const QByteArray golden = read_file(QStringLiteral(QIMU_PPT_GOLDEN_DIR "/project.json"));
    QByteArray input = golden;
    // The golden file holds a placeholder for the time because save stamps its own. The input gets
    // a fixed date here just so that it parses as a complete project.
    input.replace("@UPDATED_AT@", "2026-03-01T09:15:27+00:00");
    PptProject project = PptProject::from_mapping(parse_json(input));
    PptProjectRepository store(root_);
    const QString path = store.save(project);
    QCOMPARE(path, QDir(root_).filePath(QStringLiteral("goldenproject01.json")));
    QByteArray expected = golden;
    // This must come after save, which writes the new time into the project passed to it; the
    // expected bytes are built from that value.
    expected.replace("@UPDATED_AT@", project.updated_at.toUtf8());
    QCOMPARE(read_file(path), expected);
}

void TestAiPptStore::saving_twice_keeps_one_file() {
    PptProjectRepository store(root_);
    PptProject project;
    store.save(project);
    // An old date makes the new stamp show even if both saves fall within the same second.
    project.updated_at = QStringLiteral("2000-01-01T00:00:00+00:00");
    store.save(project);
    QVERIFY(project.updated_at != QStringLiteral("2000-01-01T00:00:00+00:00"));
    // Hidden files are listed too, so a temporary file left by the atomic write would fail the
    // compare.
    QCOMPARE(QDir(root_).entryList(QDir::Files | QDir::Hidden), QStringList{project.project_id + ".json"});
    QCOMPARE(store.load(project.project_id).updated_at, project.updated_at);
}

void TestAiPptStore::failed_rename_keeps_the_old_bytes() {
    PptProjectRepository store(root_);
    PptProject project;
    const QString path = store.save(project);
    const QByteArray before = read_file(path);
    project.title = QStringLiteral("改过的标题");
    // Only the rename stage is made to fail, so the new content has been prepared by then and the
    // old file is about to be replaced.
    set_atomic_write_fault_hook([](AtomicWriteStage stage) { return stage == AtomicWriteStage::Rename; });
    const QString message = ppt_error_of([&] { store.save(project); });
    // Only the start is compared, since the text after the colon gives the cause.
    QVERIFY2(message.startsWith(QStringLiteral("项目保存失败，原文件已保留：")), qPrintable(message));
    QCOMPARE(read_file(path), before);
    QCOMPARE(QDir(root_).entryList(QDir::Files | QDir::Hidden), QStringList{project.project_id + ".json"});
}

void TestAiPptStore::read_only_store_writes_nothing() {
    const QString missing_root = dir_->filePath(QStringLiteral("absent"));
    // Opening a store read-only must not create its root, and listing a root that does not exist
    // gives an empty list.
    PptProjectRepository absent(missing_root, false);
    QVERIFY(!QFileInfo::exists(missing_root));
    QVERIFY(absent.list_projects().isEmpty());

    PptProjectRepository writer(root_);
    PptProject project = project_with_attachment(QStringLiteral("readonly01"));
    writer.save(project);
    write_file(QDir(root_).filePath(QStringLiteral("readonly01/attachments/a.png")), "png");
    // Taken after the attachment is written, so the compare below covers the picture as well as
    // the project file.
    const auto before = snapshot(root_);

    PptProjectRepository store(root_, false);
    const QString refused = QStringLiteral("当前为只读模式，不能写入 AI PPT 项目。");
    QCOMPARE(ppt_error_of([&] { store.save(project); }), refused);
    QCOMPARE(ppt_error_of([&] { store.delete_project(project.project_id); }), refused);
    QCOMPARE(ppt_error_of([&] { store.require_writable(); }), refused);
    QCOMPARE(snapshot(root_), before);
    QCOMPARE(store.load(QStringLiteral("readonly01")).slides.size(), 1);
    QCOMPARE(store.list_projects().size(), 1);
    // Write access can be switched on for an existing store; the same save that was refused above
    // now goes through.
    store.set_writable(true);
    store.save(project);
}

void TestAiPptStore::load_failures_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    // Empty bytes in a row mean that no file is written before the load.
    QTest::newRow("not json") << "broken01" << QByteArray("{\"schema_version\": 1,")
                              << "项目文件无法读取：broken01.json";
    // Apart from the mark, the content is a well-formed project file, so the mark alone causes the
    // refusal.
    QTest::newRow("byte-order mark") << "bomfile01" << QByteArray("\xEF\xBB\xBF") + project_file("bomfile01", "x")
                                     << "项目文件无法读取：bomfile01.json";
    // The byte E9 opens a multi-byte sequence in UTF-8, but a quote follows it, so the text cannot
    // be decoded.
    QTest::newRow("not utf-8") << "latin001" << QByteArray("{\"title\": \"\xE9\"}")
                               << "项目文件无法读取：latin001.json";
    QTest::newRow("array") << "array001" << QByteArray("[1, 2]") << "项目文件结构无效：array001.json";
    QTest::newRow("version 2") << "version2" << project_file("version2", "x", 2) << "不支持的 AI PPT 项目版本：2";
    QTest::newRow("no file") << "nothing1" << QByteArray() << "项目文件无法读取：nothing1.json";
    // This id would lead out of the store folder. It is refused as an id, with a message that
    // names no file.
    QTest::newRow("bad id") << "../escape" << QByteArray() << "项目 ID 无效。";
}

void TestAiPptStore::load_failures() {
    QFETCH(QString, id);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    PptProjectRepository store(root_);
    if (!bytes.isEmpty()) write_file(QDir(root_).filePath(id + ".json"), bytes);
    QCOMPARE(ppt_error_of([&] { store.load(id); }), message);
}

void TestAiPptStore::listing_skips_what_is_not_a_project() {
    PptProjectRepository store(root_);
    const QDir root(root_);
    write_file(root.filePath("notes.json"), "{}");
    // As text, "9" sorts after any date starting with 2026, so this entry would stand out at the
    // top of a newest-first list.
    write_file(root.filePath("bomfile01.json"), QByteArray("\xEF\xBB\xBF") + project_file("bomfile01", "9"));
    write_file(root.filePath("array001.json"), "[]");
    write_file(root.filePath("version2.json"), project_file("version2", "9", 2));
    write_file(root.filePath("older001.json"), project_file("older001", "2026-01-01T00:00:00+00:00"));
    write_file(root.filePath("newer001.json"), project_file("newer001", "2026-02-01T00:00:00+00:00"));
    // A deleted project lies in a subfolder of the root and must not come back into the list.
    write_file(root.filePath("recycle_bin/gone0001-20260101-000000.json"), project_file("gone0001", "9"));
    // A folder whose name ends in .json looks like a project file by name only.
    QDir().mkpath(root.filePath("folder01.json"));
    // The later updated_at comes first: February before January.
    QCOMPARE(listed(store), (QStringList{"newer001|项目 newer001", "older001|项目 older001"}));
}

void TestAiPptStore::renamed_copies() {
    PptProjectRepository store(root_);
    const QDir root(root_);
    // A lone renamed file still opens, under the id written inside it.
    write_file(root.filePath("renamed1.json"), project_file("inner001", "2026-01-01T00:00:00+00:00"));
    QCOMPARE(listed(store), QStringList{"inner001|项目 inner001"});
    // Load finds the file by its name, renamed1, but the project keeps the id from its content.
    QCOMPARE(store.load(QStringLiteral("renamed1")).project_id, QStringLiteral("inner001"));
    // A stale hand copy beside the real file must not shadow it.
    write_file(root.filePath("inner001.json"), project_file("inner001", "2025-01-01T00:00:00+00:00"));
    QByteArray newer = project_file("inner001", "2026-05-01T00:00:00+00:00");
    // The new title shows which file was listed, since both carry the id inner001. The replacement
    // finds its text only because the dump leaves Chinese characters unescaped.
    newer.replace("项目 inner001", "最新");
    write_file(root.filePath("inner001.json"), newer);
    // Two files share one id but give one entry: the one dated May 2026 is listed, not the renamed
    // copy from January.
    QCOMPARE(listed(store), QStringList{"inner001|最新"});
}

void TestAiPptStore::delete_moves_into_the_recycle_bin() {
    PptProjectRepository store(root_);
    PptProject with_images = project_with_attachment(QStringLiteral("images01"));
    store.save(with_images);
    write_file(QDir(root_).filePath(QStringLiteral("images01/attachments/a.png")), "png");
    PptProject plain;
    plain.project_id = QStringLiteral("plain001");
    store.save(plain);

    const QString moved = store.delete_project(QStringLiteral("images01"));
    const QString stem = QFileInfo(moved).completeBaseName();
    // The stem is the id, a date and a time, as in images01-20260101-000000. The anchors allow
    // nothing before or after it.
    QVERIFY2(QRegularExpression(QStringLiteral("\\Aimages01-\\d{8}-\\d{6}\\z")).match(stem).hasMatch(),
             qPrintable(stem));
    QCOMPARE(QFileInfo(moved).absolutePath(), QDir(store.recycle_bin()).absolutePath());
    QVERIFY(QFileInfo(moved).isFile());
    // The project's folder moves under the same stem as its file, which keeps the two paired in
    // the bin.
    QCOMPARE(read_file(QDir(store.recycle_bin()).filePath(stem + "/attachments/a.png")), QByteArray("png"));
    QVERIFY(!QFileInfo::exists(QDir(root_).filePath("images01.json")));
    QVERIFY(!QFileInfo::exists(QDir(root_).filePath("images01")));

    const QString plain_moved = store.delete_project(QStringLiteral("plain001"));
    QVERIFY(QFileInfo(plain_moved).isFile());
    // Cutting the five characters of .json leaves the path a moved folder would have; a project
    // without attachments must not leave one.
    QVERIFY(!QFileInfo::exists(plain_moved.chopped(5)));
    QCOMPARE(listed(store), QStringList{});
    QCOMPARE(ppt_error_of([&] { store.delete_project(QStringLiteral("plain001")); }), QStringLiteral("项目不存在。"));
}

void TestAiPptStore::hydration_of_slot_paths() {
    PptProjectRepository store(root_);
    PptProject project = project_with_attachment(QStringLiteral("hydrate1"));
    ImageSlot outside;
    outside.source_path = dir_->filePath(QStringLiteral("gone.png"));
    ImageSlot present;
    present.source_path = write_file(dir_->filePath(QStringLiteral("here.png")), "png");
    // Slot 0 is now the attachment, slot 1 a file that was never created and slot 2 one that
    // exists. The checks below rely on this order.
    project.slides[0].image_slots += {outside, present};
    store.save(project);

    // The copy was deleted: still pointed at, but missing.
    const QString expected = QDir(QFileInfo(root_).canonicalFilePath()).filePath("hydrate1/attachments/a.png");
    // The expected path starts from the canonical root because loading returns resolved paths,
    // which differ from root_ where the temporary folder is reached through a link. The root has
    // to exist for that, hence the save first.
    PptProject loaded = store.load(QStringLiteral("hydrate1"));
    QCOMPARE(loaded.slides[0].image_slots[0].source_path, expected);
    QVERIFY(loaded.slides[0].image_slots[0].missing);
    QVERIFY(loaded.slides[0].image_slots[1].missing);
    QVERIFY(!loaded.slides[0].image_slots[2].missing);

    write_file(expected, "png");
    // The missing flag follows the disk at each load: the project file is unchanged, yet the slot
    // is found once the picture is there.
    QVERIFY(!store.load(QStringLiteral("hydrate1")).slides[0].image_slots[0].missing);

    // An attachments folder that is a link to somewhere else resolves outside the store.
    const QString elsewhere = dir_->filePath(QStringLiteral("elsewhere"));
    write_file(elsewhere + "/a.png", "png");
    // QFile::link does not replace an existing entry, so the real folder goes first and its parent
    // is made again. The project file hydrate1.json lies beside that folder and survives.
    QDir(QDir(root_).filePath("hydrate1")).removeRecursively();
    QDir().mkpath(QDir(root_).filePath("hydrate1"));
    QVERIFY(QFile::link(elsewhere, QDir(root_).filePath("hydrate1/attachments")));
    loaded = store.load(QStringLiteral("hydrate1"));
    // The picture can be reached through the link, but its real location is outside the store, so
    // the slot gets no path and counts as missing.
    QVERIFY(loaded.slides[0].image_slots[0].source_path.isEmpty());
    QVERIFY(loaded.slides[0].image_slots[0].missing);
    QVERIFY(resolved_slot_path(root_, QStringLiteral("../outside.png")).isEmpty());
}

// The guiless main runs the tests on a QCoreApplication, so they need no display. The moc file is
// included below because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestAiPptStore)
#include "tst_ai_ppt_store.moc"
