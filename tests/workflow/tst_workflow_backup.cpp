/*
 * Backs up a workflow repository to a ZIP archive and restores it into a new folder, checking the
 * archive's contents down to the manifest's bytes. The archive holds the database, the files under
 * the attachment folder, and a manifest with the size and SHA-256 of each of them. Most refusal
 * tests build an archive with libzip directly and expect the restore to reject it before anything
 * lands outside the target. Two further tests cover the staging folders beside the attachments,
 * which a writable repository resolves when it opens and a read-only one leaves as they are.
 */
#include <QTest>

#include <zip.h>

#include "core/hashing.h"
#include "core/json.h"
#include "core/zip.h"
#include "test_support.h"
#include "workflow/design_workflow.h"

using namespace qimu;

namespace {

// Writes an archive with libzip itself, so that names our writer refuses can be tried.
void raw_zip(const QString& path, const QList<QPair<QString, QByteArray>>& entries) {
    // ZIP_TRUNCATE discards an existing archive at this path, so the result holds just the entries
    // given here.
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QVERIFY(archive);
    for (const auto& [name, data] : entries) {
        // libzip takes ownership of the buffer and releases it with free(), hence malloc rather
        // than new. It reads the data only in zip_close, so the bytes must outlive this loop. At
        // least one byte is requested so that an empty entry still gets a valid pointer.
        void* copy = std::malloc(std::max<qsizetype>(1, data.size()));
        std::memcpy(copy, data.constData(), data.size());
        zip_source_t* source = zip_source_buffer(archive, copy, data.size(), 1);
        QVERIFY(zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) >= 0);
    }
    // The archive is written here; until this call nothing has reached the file.
    QCOMPARE(zip_close(archive), 0);
}

// Keeps the archive's entry order, so a list passed on to raw_zip gives the same archive again
// apart from what the caller changed.
QList<QPair<QString, QByteArray>> entries_of(const QString& path) {
    ZipReader reader(path);
    QList<QPair<QString, QByteArray>> out;
    for (const QString& name : reader.names()) out.append({name, reader.read(name)});
    return out;
}

// Size and hash are the true ones for the data, so a restore that refuses this manifest cannot be
// doing so over a mismatch. The path is inserted as it stands, without JSON escaping, and must
// contain no quotes or backslashes.
QString manifest_for(const QString& path, const QString& entry, const QByteArray& data) {
    Q_UNUSED(path);
    return QStringLiteral("{\"files\": [{\"path\": \"%1\", \"size\": %2, \"sha256\": \"%3\"}]}")
        .arg(entry)
        .arg(data.size())
        .arg(sha256_hex(data));
}

}  // namespace

class TestWorkflowBackup : public QObject {
    Q_OBJECT
private slots:
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("data/design_workflow.db")));
    }
    // The repository must let go of its database before the temporary folder is released.
    void cleanup() {
        repo_.reset();
        root_.reset();
    }
    void bundle_entries_and_manifest();
    void bundle_without_attachments();
    void failed_backup_keeps_old_archive();
    void restore_round_trip();
    void restore_refuses_non_empty_folder();
    void restore_refuses_unsafe_names_data();
    void restore_refuses_unsafe_names();
    void restore_detects_changed_byte();
    void staging_recovery();
    void staging_left_alone_read_only();

private:
    // Names the source file after its content, so the bytes must be usable as a file name. Returns
    // the path of the managed copy, not of the source.
    QString attach(const QString& project_id, const QByteArray& bytes) {
        const QString source =
            test::write_file(root_->file(QStringLiteral("src/%1.png").arg(QString::fromLatin1(bytes))), bytes);
        const QString id = repo_->add_attachment(source, project_id);
        return QDir(repo_->attachments_dir)
            .filePath(repo_->attachment(id)->value(QStringLiteral("relative_path")).toString());
    }
    // The nested text file has no database row. It is in the archive because the backup takes the
    // folder's files, not just those the rows name.
    QString filled_backup() {
        const QString project = repo_->create_project({{"project_name", "手袋"}});
        attach(project, "picture-bytes");
        test::write_file(QDir(repo_->attachments_dir).filePath(QStringLiteral("子目录/说明.txt")), "nested");
        const QString bundle = root_->file(QStringLiteral("out/backup.zip"));
        repo_->backup_bundle(bundle);
        return bundle;
    }
    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
};

void TestWorkflowBackup::bundle_entries_and_manifest() {
    const QString project = repo_->create_project({{"project_name", "手袋"}});
    const QString picture = attach(project, "picture-bytes");
    test::write_file(QDir(repo_->attachments_dir).filePath(QStringLiteral("子目录/说明.txt")), "nested");
    // A hidden file belongs in the backup too, as the expected names below show.
    test::write_file(QDir(repo_->attachments_dir).filePath(QStringLiteral(".hidden")), "h");
    const QString bundle = root_->file(QStringLiteral("out/new/backup.zip"));
    const QVariantMap returned = repo_->backup_bundle(bundle);

    ZipReader reader(bundle);
    QStringList names = reader.names();
    // The database leads and the manifest closes the archive. The order of the attachments between
    // them is left open, so the full list is compared after sorting.
    QCOMPARE(names.first(), QStringLiteral("design_workflow.db"));
    QCOMPARE(names.last(), QStringLiteral("manifest.json"));
    names.sort();
    QCOMPARE(names,
             (QStringList{"design-workflow-attachments/.hidden",
                          "design-workflow-attachments/" + QFileInfo(picture).fileName(),
                          "design-workflow-attachments/子目录/说明.txt", "design_workflow.db", "manifest.json"}));
    {
        int error = 0;
        // Opened with libzip because the compression method of each entry is needed. Even the
        // one-byte hidden file must be deflated rather than stored.
        zip_t* archive = zip_open(QFile::encodeName(bundle).constData(), ZIP_RDONLY, &error);
        QVERIFY(archive);
        for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
            zip_stat_t st;
            QCOMPARE(zip_stat_index(archive, i, 0, &st), 0);
            QCOMPARE(int(st.comp_method), int(ZIP_CM_DEFLATE));
        }
        // Closes the archive without writing anything back.
        zip_discard(archive);
    }

    // The manifest bytes: key order, two-space indent, raw UTF-8, no final line feed.
    const QByteArray text = reader.read(QStringLiteral("manifest.json"));
    const Json manifest = parse_json(text);
    QCOMPARE(manifest["schema_version"].get<int>(), 5);
    // The creation time differs on each run, so it is taken from the manifest itself. All other
    // text is rebuilt independently and compared byte for byte.
    QString expected = QStringLiteral("{\n  \"schema_version\": 5,\n  \"created_at\": \"%1\",\n  \"files\": [")
                           .arg(from_std(manifest["created_at"].get<std::string>()));
    // Five entries in the archive, but four here: the manifest does not list itself.
    QCOMPARE(manifest["files"].size(), size_t(4));
    for (size_t i = 0; i < manifest["files"].size(); ++i) {
        const QString path = from_std(manifest["files"][i]["path"].get<std::string>());
        const QByteArray data = reader.read(path);
        // Size and hash are computed from the bytes read back out of the archive, so this also
        // proves that the manifest matches the content. The comma goes before each element except
        // the first, which leaves none after the last.
        expected +=
            QStringLiteral("%1\n    {\n      \"path\": \"%2\",\n      \"size\": %3,\n      \"sha256\": \"%4\"\n    }")
                .arg(i == 0 ? "" : ",")
                .arg(path)
                .arg(data.size())
                .arg(sha256_hex(data));
    }
    expected += QStringLiteral("\n  ]\n}");
    QCOMPARE(QString::fromUtf8(text), expected);
    QVERIFY(text.contains("说明.txt"));
    QCOMPARE(from_std(manifest["files"][0]["path"].get<std::string>()), QStringLiteral("design_workflow.db"));
    QCOMPARE(returned.value(QStringLiteral("files")).toList().size(), 4);
    // The finished archive is alone in its folder, so no temporary file stayed behind.
    QCOMPARE(QDir(QFileInfo(bundle).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"backup.zip"});
}

void TestWorkflowBackup::bundle_without_attachments() {
    // Without the folder the backup still succeeds, with the database as the manifest's one file.
    QVERIFY(QDir(repo_->attachments_dir).removeRecursively());
    const QString bundle = root_->file(QStringLiteral("out/backup.zip"));
    const QVariantMap manifest = repo_->backup_bundle(bundle);
    QCOMPARE(ZipReader(bundle).names(), (QStringList{"design_workflow.db", "manifest.json"}));
    QCOMPARE(manifest.value(QStringLiteral("files")).toList().size(), 1);
    // A read-only repository backs up too.
    repo_->set_writable(false);
    // The same path as before: a backup may replace an existing archive.
    repo_->backup_bundle(bundle);
}

void TestWorkflowBackup::failed_backup_keeps_old_archive() {
    const QString bundle = filled_backup();
    const QByteArray before = test::read_file(bundle);
    // Changes the database, so a backup that did go through would no longer match the bytes saved
    // above.
    repo_->create_task({{"title", "新任务"}});
    // The hook is called with the name of the point reached. Throwing at this one stands for a
    // failure just before the new archive would take the old one's place.
    repo_->set_fault_hook([](const QString& point) {
        if (point == QLatin1String("backup:before_commit")) throw IoError(QStringLiteral("磁盘已满"));
    });
    QVERIFY_THROWS_EXCEPTION(IoError, repo_->backup_bundle(bundle));
    QCOMPARE(test::read_file(bundle), before);
    QCOMPARE(QDir(QFileInfo(bundle).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"backup.zip"});

    // A source file that vanishes while the archive is written fails inside the ZIP writer.
    repo_->set_fault_hook([this](const QString&) {
        // Lists only the folder's top level, so the picture disappears while the nested text file
        // stays.
        for (const QFileInfo& info : QDir(repo_->attachments_dir).entryInfoList(QDir::Files))
            QFile::remove(info.absoluteFilePath());
    });
    // Accepts any standard exception; what counts is that the old archive survives and nothing is
    // left beside it.
    QVERIFY_THROWS_EXCEPTION(std::exception, repo_->backup_bundle(bundle));
    QCOMPARE(test::read_file(bundle), before);
    QCOMPARE(QDir(QFileInfo(bundle).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"backup.zip"});
}

void TestWorkflowBackup::restore_round_trip() {
    const QString bundle = filled_backup();
    // Created after the backup, so its absence from the restored database shows that the data came
    // from the archive and not from the live repository.
    const QString task = repo_->create_task({{"title", "备份之后"}});
    const QString target = root_->file(QStringLiteral("restored/here"));
    auto restored = DesignWorkflowRepository::restore_bundle_to_new_directory(bundle, target);
    QVERIFY(restored->writable());
    // The restored repository is open and writable at once, at the same schema version that the
    // manifest records.
    QCOMPARE(restored->schema_version(), 5);
    QCOMPARE(restored->projects().size(), 1);
    QVERIFY(!restored->task(task));
    const QString project = restored->projects().front().value(QStringLiteral("id")).toString();
    const QVariantMap attachment = restored->attachments(project).front();
    QCOMPARE(
        test::read_file(
            QDir(restored->attachments_dir).filePath(attachment.value(QStringLiteral("relative_path")).toString())),
        QByteArray("picture-bytes"));
    QCOMPARE(test::read_file(QDir(target).filePath(QStringLiteral("design-workflow-attachments/子目录/说明.txt"))),
             QByteArray("nested"));
    // The restored repository works on the database inside the target, not on the original one.
    QCOMPARE(restored->database_path, QDir(target).filePath(QStringLiteral("design_workflow.db")));
}

void TestWorkflowBackup::restore_refuses_non_empty_folder() {
    const QString target = root_->file(QStringLiteral("occupied"));
    // A hidden file is enough to make the folder count as occupied.
    test::write_file(QDir(target).filePath(QStringLiteral(".keep")), "x");
    // The archive does not even exist: the folder is checked before it is read.
    try {
        DesignWorkflowRepository::restore_bundle_to_new_directory(root_->file(QStringLiteral("none.zip")), target);
        QFAIL("restored into a non-empty folder");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("恢复目录必须为空，不能覆盖现有数据。"));
    }
}

// The first two rows have a bad name in both the archive and the manifest. In the last two the
// entry is harmless and only the manifest's path is bad, so both sources of names need the check.
void TestWorkflowBackup::restore_refuses_unsafe_names_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("manifest_path");
    QTest::newRow("parent-folder entry") << "../escaped.txt"
                                         << "../escaped.txt";
    QTest::newRow("nested parent-folder entry") << "a/../../escaped.txt"
                                                << "a/../../escaped.txt";
    QTest::newRow("manifest climbs out") << "escaped.txt"
                                         << "../escaped.txt";
    QTest::newRow("manifest absolute") << "escaped.txt"
                                       << "/etc/hostname";
}

void TestWorkflowBackup::restore_refuses_unsafe_names() {
    QFETCH(QString, entry);
    QFETCH(QString, manifest_path);
    const QByteArray data = "payload";
    const QString bundle = root_->file(QStringLiteral("evil.zip"));
    raw_zip(bundle, {{entry, data}, {"manifest.json", manifest_for(bundle, manifest_path, data).toUtf8()}});
    // Nested one level down so that "../escaped.txt" would land in box/, still inside the
    // temporary tree, where its absence can be checked.
    const QString target = root_->file(QStringLiteral("box/inner"));
    try {
        DesignWorkflowRepository::restore_bundle_to_new_directory(bundle, target);
        QFAIL("an unsafe archive was restored");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("备份包含不安全路径。"));
    }
    // Holds whether the target was created or not, since a missing folder also counts as empty.
    // Hidden files are included in the check.
    QVERIFY(QDir(target).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    QVERIFY(!QFileInfo::exists(root_->file(QStringLiteral("box/escaped.txt"))));
}

// Turns "nested" into "Nested" and repacks the archive. The size stays at 6 and the ZIP checksum
// is right for the new bytes, so only the SHA-256 in the manifest can reveal the change.
void TestWorkflowBackup::restore_detects_changed_byte() {
    const QString bundle = filled_backup();
    QList<QPair<QString, QByteArray>> entries = entries_of(bundle);
    bool changed = false;
    for (auto& [name, data] : entries) {
        if (name.endsWith(QStringLiteral("说明.txt"))) {
            data[0] = 'N';
            changed = true;
        }
    }
    // Guards against a renamed fixture file: without a match the archive would be intact and the
    // test would fail for the wrong reason.
    QVERIFY(changed);
    const QString tampered = root_->file(QStringLiteral("out/tampered.zip"));
    raw_zip(tampered, entries);
    try {
        DesignWorkflowRepository::restore_bundle_to_new_directory(tampered, root_->file(QStringLiteral("t")));
        QFAIL("a changed file passed the check");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("备份文件校验失败。"));
    }
}

// Imitates a run that stopped after moving files aside. Opening the repository puts a file back if
// a row still names it, deletes one that no row names, and removes the folder once it is empty.
void TestWorkflowBackup::staging_recovery() {
    const QString project = repo_->create_project({{"project_name", "手袋"}});
    const QString kept = attach(project, "kept-bytes");
    const QString staging =
        QFileInfo(repo_->attachments_dir).absoluteDir().filePath(QStringLiteral(".workflow-empty-x"));
    QVERIFY(QDir().mkpath(staging));
    // The stored name follows a six-digit number and a dash, and the rest is what links the staged
    // file to its row.
    const QString staged = QDir(staging).filePath(QStringLiteral("000000-") + QFileInfo(kept).fileName());
    QVERIFY(QFile::rename(kept, staged));
    // No row refers to gone.png, so this one is deleted rather than moved back.
    const QString orphan = test::write_file(QDir(staging).filePath(QStringLiteral("000001-gone.png")), "gone");
    // Closed before the reopening below, because recovery happens when a repository is opened.
    repo_.reset();

    repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("data/design_workflow.db")));
    QCOMPARE(test::read_file(kept), QByteArray("kept-bytes"));
    QVERIFY(!QFileInfo::exists(orphan));
    QVERIFY(!QFileInfo::exists(staging));

    // A referenced file whose place is taken stays where it is, and so does its folder.
    QVERIFY(QDir().mkpath(staging));
    test::write_file(staged, "other-bytes");
    // Neither version is overwritten or deleted: the file in place keeps its bytes, and so does
    // the staged one with different content.
    repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("data/design_workflow.db")));
    QCOMPARE(test::read_file(kept), QByteArray("kept-bytes"));
    QCOMPARE(test::read_file(staged), QByteArray("other-bytes"));
}

void TestWorkflowBackup::staging_left_alone_read_only() {
    const QString project = repo_->create_project({{"project_name", "手袋"}});
    const QString kept = attach(project, "kept-bytes");
    const QString staging =
        QFileInfo(repo_->attachments_dir).absoluteDir().filePath(QStringLiteral(".workflow-empty-y"));
    const QString staged = QDir(staging).filePath(QStringLiteral("000000-") + QFileInfo(kept).fileName());
    QVERIFY(QDir().mkpath(staging));
    QVERIFY(QFile::rename(kept, staged));
    const QString orphan = test::write_file(QDir(staging).filePath(QStringLiteral("000001-gone.png")), "gone");
    repo_.reset();

    // The last argument opens the repository read-only. Recovery would move and delete files, so
    // here the attachment stays missing from its place and even the orphan is kept.
    repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("data/design_workflow.db")),
                                                       std::nullopt, false);
    QVERIFY(!QFileInfo::exists(kept));
    QVERIFY(QFileInfo::exists(staged));
    QVERIFY(QFileInfo::exists(orphan));
}

// As no widgets are involved, a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestWorkflowBackup)
#include "tst_workflow_backup.moc"
