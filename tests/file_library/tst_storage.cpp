/*
 * Runs the managed file library against real files in a temporary data root and checks both the
 * rows it stores and what ends up on disk. Repository tests get their instance from make_repo,
 * which swaps the desktop opener and file manager for recorders that can be told to fail. Tests
 * then follow a file through import, thumbnailing, duplication, export, opening, refresh, trash
 * and purge, with failures injected by a database trigger, a deleted copy or a rename hook. That
 * hook is shared by the whole process, so it is cleared after each test.
 */
#include <sys/stat.h>

#include <QTest>

#include <QPainter>
#include <QPdfWriter>

#include <SQLiteCpp/Database.h>

#include "core/hashing.h"
#include "file_library/file_library.h"
#include "test_support.h"
#include "user_sentence.h"

using namespace qimu;

namespace {

// The format is passed explicitly, so it decides the encoding rather than the path's suffix. A
// failed save aborts the run through qFatal, because QVERIFY returns without a value and cannot be
// used in a function returning QString.
QString make_image(const QString& path, int width, int height, QColor color, const char* format = "PNG") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, format)) qFatal("cannot write test image");
    return path;
}

// A PDF whose first page is red and second page blue.
QString make_pdf(const QString& path, int pages = 2) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // With no margins the writer's width and height cover the whole sheet, so the fill below
    // reaches the page edges and thumbnail samples near a corner still hit the page colour.
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    for (int i = 0; i < pages; ++i) {
        // The writer starts with its first page already open. Asking for a new page at i == 0
        // would leave a blank page in front of the red one.
        if (i > 0) writer.newPage();
        painter.fillRect(QRect(0, 0, writer.width(), writer.height()), i == 0 ? Qt::red : Qt::blue);
    }
    // Ending the painter completes the document on disk, which has to happen before a caller
    // imports the path.
    painter.end();
    return path;
}

// Records what the repository hands to its opener and locator. The callbacks keep a reference to
// this object, so it must outlive the repository; the tests declare it first for that reason.
struct Calls {
    QStringList opened;
    QStringList located;
    bool fail = false;
};

std::unique_ptr<FileLibraryRepository> make_repo(const QString& data, Calls& calls, bool writable = true,
                                                 const QString& install = {}) {
    return std::make_unique<FileLibraryRepository>(
        data, writable, install,
        [&calls](const QString& path) {
            // Throwing comes before recording, so a failed call leaves no entry in the lists.
            if (calls.fail) throw std::runtime_error("no handler");
            calls.opened << path;
        },
        [&calls](const QString& path) {
            if (calls.fail) throw std::runtime_error("no file manager");
            calls.located << path;
        });
}

// Lists plain files, hidden ones included, sorted by name so that two snapshots can be compared
// directly. A folder that does not exist also gives an empty list, so isEmpty() does not prove the
// folder is there.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class TestFileLibraryStorage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function and data row. A failed check returns early from
    // purge_rollback, and without this reset its hook would stay installed with references to
    // locals that are gone.
    void cleanup() { file_library::set_purge_rename_fault_hook({}); }
    void import_refusals_in_one_batch();
    void import_keeps_source_and_names_copy();
    void import_failure_leaves_nothing();
    void thumbnails_data();
    void thumbnails();
    void duplicate_names();
    void export_numbering();
    void open_and_locate();
    void default_opener_passes_arguments_unquoted();
    void refresh_metadata();
    void relocated_data_folder();
    void purge_moves_files_and_rows();
    void purge_rollback_data();
    void purge_rollback();
    void stage_leftovers_swept();
};

void TestFileLibraryStorage::import_refusals_in_one_batch() {
    test::TempDataRoot root;
    Calls calls;
    const QString data = root.file("data");
    const QString install = root.file("install");
    auto repo = make_repo(data, calls, true, install);
    const QString good = test::write_file(root.file("in/good.txt"), "hello");
    // A database in a subfolder of the data folder is accepted, while the .db, .SQLITE3 and
    // .sqlite files lying directly in it are refused.
    const QString below = test::write_file(data + "/sub/notes.db", "nested db");
    QDir().mkpath(root.file("in/folder"));
    // Two links that point at each other never resolve to a file, so the import is expected to
    // report them just like a missing source.
    QFile::link(root.file("in/loop-b"), root.file("in/loop-a"));
    QFile::link(root.file("in/loop-a"), root.file("in/loop-b"));
    const QString managed = test::write_file(data + "/file-library/files/x.txt", "managed");
    // Order matters: the eleven refused paths come first, in the order of the messages below, so
    // one index serves both lists. The two acceptable files stand last and show that earlier
    // refusals do not stop the batch.
    const QStringList paths = {
        root.file("in/missing.txt"),
        root.file("in/folder"),
        test::write_file(root.file("in/~$draft.docx"), "lock"),
        test::write_file(root.file("in/Shortcut.LNK"), "lnk"),
        managed,
        data + "/file_library.db",
        test::write_file(data + "/orvane.db", "db"),
        test::write_file(data + "/cache.SQLITE3", "db"),
        test::write_file(data + "/x.sqlite", "db"),
        test::write_file(install + "/bin/qimu", "program"),
        root.file("in/loop-a"),
        good,
        below,
    };
    const ImportBatchResult result = repo->import_files(paths);
    const QStringList messages = {
        "源文件不存在或无法访问。",
        "只能导入文件，不能直接导入文件夹。",
        "不能导入 Office 临时锁文件。",
        "不能导入快捷方式，以避免快捷方式循环。",
        "不能再次导入文件库自身目录中的文件。",
        "不能导入文件库数据库自身。",
        "不能导入栖木业务数据库。",
        "不能导入栖木业务数据库。",
        "不能导入栖木业务数据库。",
        "不能导入栖木安装目录中的程序文件。",
        "源文件不存在或无法访问。",
    };
    QCOMPARE(result.failures.size(), messages.size());
    for (int i = 0; i < messages.size(); ++i) {
        QCOMPARE(result.failures[i].source, paths[i]);
        QCOMPARE(result.failures[i].reason, messages[i]);
    }
    QCOMPARE(result.imported_ids.size(), 2);
    QCOMPARE(repo->counts().all, 2);

    // An unknown category or a read-only library is an error of the whole call, so it is thrown
    // instead of listed per file. The try block is used where the message text is checked as well
    // as the type.
    try {
        repo->import_files({good}, "no-such-category");
        QFAIL("unknown category");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("目标分类不存在。"));
    }
    repo->set_writable(false);
    QVERIFY_THROWS_EXCEPTION(FileLibraryReadOnlyError, repo->import_files({good}));
    QCOMPARE(repo->counts().all, 2);
}

void TestFileLibraryStorage::import_keeps_source_and_names_copy() {
    test::TempDataRoot root;
    Calls calls;
    auto repo = make_repo(root.file("data"), calls);
    const QString report = test::write_file(root.file("in/Report.PDF"), "%PDF-not really");
    const QString bare = test::write_file(root.file("in/README"), "plain");
    ::chmod(QFile::encodeName(bare).constData(), 0444);
    test::set_age(report, 3600);
    // Read only after the age has been set, since this is the time that both the row and the
    // managed copy must carry.
    const QDateTime source_time = QFileInfo(report).lastModified();
    const QString category = repo->create_category("Docs");

    // Naming the same source twice is deliberate. Equal content is not merged: it yields two ids
    // and two stored copies that share one hash.
    const ImportBatchResult result = repo->import_files({report, report, bare}, category);
    QVERIFY(result.failures.isEmpty());
    const auto first = repo->file(result.imported_ids[0]);
    const auto second = repo->file(result.imported_ids[1]);
    const auto plain = repo->file(result.imported_ids[2]);

    QCOMPARE(first->value("display_name").toString(), QString("Report.PDF"));
    QCOMPARE(first->value("original_filename").toString(), QString("Report.PDF"));
    QCOMPARE(first->value("extension").toString(), QString("pdf"));
    // The stored name is the id plus the lowercased extension, so Report.PDF becomes <id>.pdf
    // while the display name keeps its original case.
    QCOMPARE(first->value("storage_path").toString(),
             root.file("data") + "/file-library/files/" + result.imported_ids[0] + ".pdf");
    QCOMPARE(first->value("category_id").toString(), category);
    QCOMPARE(first->value("source_path").toString(), QFileInfo(report).canonicalFilePath());
    QCOMPARE(first->value("content_hash").toString(), sha256_file(report));
    QCOMPARE(first->value("content_hash"), second->value("content_hash"));
    QVERIFY(first->value("storage_path") != second->value("storage_path"));
    // The content is five characters of "%PDF-" and ten of "not really", which makes 15 bytes.
    QCOMPARE(first->value("file_size").toLongLong(), 15);
    QCOMPARE(first->value("modified_at").toString(), file_library::time_text(source_time));
    QVERIFY(first->value("imported_at").toString().endsWith("+00:00"));
    QCOMPARE(QFileInfo(first->value("storage_path").toString()).lastModified(), source_time);

    QCOMPARE(plain->value("extension").toString(), QString(""));
    // Without an extension the stored name is the bare id, with no trailing dot.
    QVERIFY(plain->value("storage_path").toString().endsWith("/" + result.imported_ids[2]));
    QCOMPARE(plain->value("thumbnail_path").toString(), QString(""));
    // A read-only source still gives a managed copy its owner may edit.
    QVERIFY(QFileInfo(plain->value("storage_path").toString()).permissions() & QFileDevice::WriteOwner);

    // The source is untouched.
    QVERIFY(QFileInfo::exists(report));
    QCOMPARE(test::read_file(report), QByteArray("%PDF-not really"));
    QCOMPARE(QFileInfo(report).lastModified(), source_time);
}

void TestFileLibraryStorage::import_failure_leaves_nothing() {
    test::TempDataRoot root;
    Calls calls;
    const QString data = root.file("data");
    auto repo = make_repo(data, calls);
    {
        auto db = repo->connect();
        // The trigger is saved in the database file, so it fires on whichever connection the
        // import uses. It aborts the row insert, and the import must then leave neither a copy nor
        // a thumbnail behind. A PNG is used because it would normally produce both.
        db->exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON managed_files BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    }
    const QString image = make_image(root.file("in/pic.png"), 20, 20, Qt::green);
    const ImportBatchResult result = repo->import_files({image});
    QCOMPARE(result.failures.size(), 1);
    // The engine's words stay out of the reason the user reads.
    QVERIFY2(test::system_words_in(result.failures[0].reason).isEmpty(), qPrintable(result.failures[0].reason));
    QVERIFY(entries(data + "/file-library/files").isEmpty());
    QVERIFY(entries(data + "/file-library/thumbs").isEmpty());
}

// Thumbnails are 480x360 with the picture centred. The 100x50 image starts at ((480-100)/2,
// (360-50)/2) = (190, 155). The 4800x1200 image shrinks by ten to 480x120 and starts at
// (360-120)/2 = 120 from the top.
void TestFileLibraryStorage::thumbnails_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("picture");  // where the source shows; null: no thumbnail
    QTest::addColumn<QColor>("inside");
    QTest::newRow("100x50 centred, unscaled") << "small" << QRect(190, 155, 100, 50) << QColor(Qt::green);
    QTest::newRow("4800x1200 scaled to 480x120") << "wide" << QRect(0, 120, 480, 120) << QColor(Qt::blue);
    // The source is red at alpha 10 of 255. Blending it onto the canvas would give almost the
    // canvas colour, so full red shows that alpha was discarded.
    QTest::newRow("alpha dropped, not composed") << "alpha" << QRect(215, 155, 50, 50) << QColor(255, 0, 0);
    QTest::newRow("corrupt png") << "corrupt" << QRect() << QColor();
    QTest::newRow("pdf first page") << "pdf" << QRect(0, 0, 480, 360) << QColor(Qt::red);
    // A PDF that cannot be rendered still gets a drawn placeholder, and this rectangle is its
    // coloured patch. A corrupt PNG, by contrast, gets no thumbnail at all.
    QTest::newRow("broken pdf placeholder") << "badpdf" << QRect(150, 240, 60, 10) << QColor(0xd9, 0x53, 0x4f);
    QTest::newRow("other kind") << "docx" << QRect() << QColor();
}

void TestFileLibraryStorage::thumbnails() {
    QFETCH(QString, kind);
    QFETCH(QRect, picture);
    QFETCH(QColor, inside);
    test::TempDataRoot root;
    Calls calls;
    auto repo = make_repo(root.file("data"), calls);
    QString source;
    if (kind == "small") source = make_image(root.file("in/small.png"), 100, 50, Qt::green);
    if (kind == "wide") source = make_image(root.file("in/wide.jpg"), 4800, 1200, Qt::blue, "JPEG");
    if (kind == "alpha") {
        QImage image(50, 50, QImage::Format_ARGB32);
        image.fill(QColor(255, 0, 0, 10));
        source = root.file("in/alpha.png");
        QDir().mkpath(root.file("in"));
        QVERIFY(image.save(source));
    }
    if (kind == "corrupt") source = test::write_file(root.file("in/broken.png"), "\x89PNG\r\n\x1a\nnot really");
    if (kind == "pdf") source = make_pdf(root.file("in/doc.pdf"));
    if (kind == "badpdf") source = test::write_file(root.file("in/bad.pdf"), "%PDF-1.4 truncated");
    if (kind == "docx") source = test::write_file(root.file("in/a.docx"), "PK");

    const ImportBatchResult result = repo->import_files({source});
    // A source whose thumbnail cannot be made must still import without a failure, the corrupt PNG
    // included.
    QCOMPARE(result.failures.size(), 0);
    const QString id = result.imported_ids.first();
    const QString thumbnail = repo->file(id)->value("thumbnail_path").toString();
    if (picture.isNull()) {
        QCOMPARE(thumbnail, QString(""));
        QVERIFY(entries(root.file("data/file-library/thumbs")).isEmpty());
        return;
    }
    QCOMPARE(thumbnail, root.file("data/file-library/thumbs/") + id + ".png");
    const QImage image(thumbnail);
    QCOMPARE(image.size(), QSize(480, 360));
    QVERIFY(!image.hasAlphaChannel() || kind == "pdf");
    // Each channel may differ by up to 11, which leaves room for lossy JPEG data and for rounding
    // while scaling.
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 &&
               std::abs(a.blue() - b.blue()) < 12;
    };
    const QColor canvas(0xf3, 0xf4, 0xf6);
    QVERIFY2(near(image.pixelColor(picture.center()), inside), qPrintable(image.pixelColor(picture.center()).name()));
    // Sampling two pixels inside the corners avoids edge pixels that scaling may have blended with
    // the canvas.
    QVERIFY(near(image.pixelColor(picture.topLeft() + QPoint(2, 2)), inside));
    QVERIFY(near(image.pixelColor(picture.bottomRight() - QPoint(2, 2)), inside));
    if (kind == "small" || kind == "wide" || kind == "alpha") {
        // These two samples lie just outside the picture and must show the canvas. Coordinates are
        // clamped to the image because the wide picture touches both sides: its left edge is 0, so
        // x stays 0 while y becomes 119.
        QVERIFY(near(image.pixelColor(picture.left() - 1 < 0 ? 0 : picture.left() - 1,
                                      picture.top() > 0 ? picture.top() - 1 : 0),
                     canvas));
        QVERIFY(near(image.pixelColor(picture.right() + 1 > 479 ? 479 : picture.right() + 1,
                                      picture.bottom() + 1 > 359 ? 359 : picture.bottom() + 1),
                     canvas));
    }
    if (kind == "badpdf") {
        // The placeholder shows the canvas near the corner and white in the middle, so it is more
        // than a blank thumbnail.
        QVERIFY(near(image.pixelColor(5, 5), canvas));
        QVERIFY(near(image.pixelColor(240, 150), Qt::white));
    }
}

void TestFileLibraryStorage::duplicate_names() {
    test::TempDataRoot root;
    Calls calls;
    auto repo = make_repo(root.file("data"), calls);
    const QString a = repo->import_files({test::write_file(root.file("in/a.txt"), "a")}).imported_ids.first();
    const QString note = repo->import_files({test::write_file(root.file("in/说明"), "b")}).imported_ids.first();
    repo->update_file(a, {.notes = QString("remember")});
    // Repeating an id makes one copy per mention, and an unknown id is skipped without a failure,
    // so four entries give three results.
    const ImportBatchResult twice = repo->duplicate_files({a, a, "unknown", note});
    QVERIFY(twice.failures.isEmpty());
    QCOMPARE(twice.imported_ids.size(), 3);
    // The suffix goes before the extension, or at the end when there is none. Both copies of the
    // same file get the same display name, as duplicates are not numbered.
    QCOMPARE(repo->file(twice.imported_ids[0])->value("display_name").toString(), QString("a - 副本.txt"));
    QCOMPARE(repo->file(twice.imported_ids[1])->value("display_name").toString(), QString("a - 副本.txt"));
    QCOMPARE(repo->file(twice.imported_ids[2])->value("display_name").toString(), QString("说明 - 副本"));
    const auto copy = repo->file(twice.imported_ids[0]);
    QCOMPARE(copy->value("notes").toString(), QString("remember"));
    QCOMPARE(copy->value("original_filename").toString(), QString("a.txt"));
    // Duplicating a duplicate adds the suffix again instead of recognising the one already there.
    const QString again = repo->duplicate_files({twice.imported_ids[0]}).imported_ids.first();
    QCOMPARE(repo->file(again)->value("display_name").toString(), QString("a - 副本 - 副本.txt"));
    // A duplicate is unchanged for the next metadata refresh.
    QVERIFY(repo->refresh_metadata().changed.isEmpty());

    QFile::remove(repo->file(a)->value("storage_path").toString());
    const ImportBatchResult missing = repo->duplicate_files({a});
    QCOMPARE(missing.failures.size(), 1);
    QCOMPARE(missing.failures[0].reason, QString("文件不存在。"));
    // Two imports, three duplicates and one duplicate of a duplicate make six files. The one
    // removed above leaves five, so the failed duplication added nothing.
    QCOMPARE(entries(root.file("data/file-library/files")).size(), 5);  // no partial copy left
}

void TestFileLibraryStorage::export_numbering() {
    test::TempDataRoot root;
    Calls calls;
    auto repo = make_repo(root.file("data"), calls);
    QStringList ids;
    for (int i = 0; i < 3; ++i)
        ids << repo->import_files({test::write_file(root.file(QString("in%1/报告.pdf").arg(i)), QByteArray::number(i))})
                   .imported_ids.first();
    const QString odd = repo->import_files({test::write_file(root.file("in/odd.txt"), "odd")}).imported_ids.first();
    // A slash in a display name must not create a folder on export: only the last part, y.txt, is
    // used.
    repo->update_file(odd, {.display_name = QString("x/y.txt")});
    const QString out = root.file("out/deep");
    test::write_file(out + "/报告.pdf", "already here");

    repo->set_writable(false);  // export works in every mode
    // The target already holds a file of this name, so the three exports take (1), (2) and (3) and
    // the existing file stays as it was. The unknown id is skipped silently.
    const ImportBatchResult result = repo->export_files(ids + QStringList{odd, "unknown"}, out);
    QVERIFY(result.failures.isEmpty());
    // For an export, imported_ids holds the paths written and not record ids.
    QCOMPARE(result.imported_ids,
             (QStringList{out + "/报告 (1).pdf", out + "/报告 (2).pdf", out + "/报告 (3).pdf", out + "/y.txt"}));
    QCOMPARE(test::read_file(out + "/报告.pdf"), QByteArray("already here"));
    // Contents are 0, 1 and 2 in import order, so number (2) must hold "1".
    QCOMPARE(test::read_file(out + "/报告 (2).pdf"), QByteArray("1"));

    repo->set_writable(true);
    QFile::remove(repo->file(odd)->value("storage_path").toString());
    const ImportBatchResult missing = repo->export_files({odd}, out);
    // An export failure names its source by the display name as stored, slash included, and not by
    // id or path.
    QCOMPARE(missing.failures, (QList<ImportFailure>{{"x/y.txt", "文件不存在。"}}));
}

void TestFileLibraryStorage::open_and_locate() {
    test::TempDataRoot root;
    Calls calls;
    auto repo = make_repo(root.file("data"), calls);
    const QString id = repo->import_files({test::write_file(root.file("in/a.txt"), "a")}).imported_ids.first();
    const QString copy = repo->file(id)->value("storage_path").toString();

    repo->set_writable(false);
    repo->open_file(id);
    QCOMPARE(calls.opened, QStringList{copy});
    // Opening works in read-only mode, but the time of opening is not stored until the library is
    // writable.
    QVERIFY(repo->file(id)->value("last_opened_at").isNull());
    repo->set_writable(true);
    repo->open_file(id);
    QVERIFY(repo->file(id)->value("last_opened_at").toString().endsWith("+00:00"));
    QCOMPARE(repo->counts().recent, 1);

    // The recorders now throw plain runtime errors. The repository must turn them into its own
    // error type with a message for the user, hiding the original text.
    calls.fail = true;
    try {
        repo->open_file(id);
        QFAIL("opener failure");
    } catch (const FileLibraryError& e) {
        QCOMPARE(e.message(), QString("没有可用的默认关联程序，请使用“打开所在位置”。"));
    }
    try {
        repo->locate_file(id);
        QFAIL("locator failure");
    } catch (const FileLibraryError& e) {
        QCOMPARE(e.message(), QString("无法打开文件所在位置。"));
    }
    // The opener has to work again here, so that the error can only come from the unknown id.
    // Unlike duplicating and exporting, opening does not skip such an id.
    calls.fail = false;
    try {
        repo->open_file("unknown");
        QFAIL("unknown id");
    } catch (const FileLibraryValidationError& e) {
        QCOMPARE(e.message(), QString("文件记录不存在。"));
    }
    QFile::remove(copy);
    QVERIFY_THROWS_EXCEPTION(ManagedFileMissingError, repo->open_file(id));
    repo->locate_file(id);  // the folder still exists
    // The locator receives the path of the file itself, even though that file is gone. The one
    // entry comes from this last call, because the failed attempt threw before recording.
    QCOMPARE(calls.located, QStringList{copy});
}

void TestFileLibraryStorage::default_opener_passes_arguments_unquoted() {
    test::TempDataRoot root;
    const QString log = root.file("args.txt");
    const QString script =
        test::write_file(root.file("bin/xdg-open"),
                         QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.tmp'\nmv '%1.tmp' '%1'\n").arg(log).toUtf8());
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray old_path = qgetenv("PATH");
    // The script's folder goes in front so that it is found first. The old search path is kept
    // behind it because the script itself needs mv.
    qimu::test::put_environment("PATH", QFile::encodeName(root.file("bin")) + ":" + old_path);
    // If the path went through a shell, the $(touch pwned) part would run and create a file in the
    // current folder, which the last check looks for.
    const QString tricky = root.file("in/a b; $(touch pwned) `x`.txt");
    auto wait_for_log = [&]() -> QString {
        // The script runs as a separate process, so its log may appear after the call has
        // returned. Polling gives up after five seconds.
        QDeadlineTimer deadline(5000);
        while (!QFileInfo::exists(log) && !deadline.hasExpired()) QTest::qWait(20);
        const QByteArray text = test::read_file(log);
        // Removing the log makes the next wait see only the output of the next call.
        QFile::remove(log);
        return QString::fromUtf8(text).trimmed();
    };
    default_file_opener()(tricky);
    QCOMPARE(wait_for_log(), tricky);
    default_file_locator()(tricky);
    // The default locator hands over the containing folder, not the file.
    QCOMPARE(wait_for_log(), root.file("in"));
    qimu::test::put_environment("PATH", old_path);
    QVERIFY(!QFileInfo::exists(QDir::current().filePath("pwned")));
}

void TestFileLibraryStorage::refresh_metadata() {
    test::TempDataRoot root;
    Calls calls;
    auto repo = make_repo(root.file("data"), calls);
    const QStringList ids =
        repo->import_files({make_image(root.file("in/a.png"), 10, 10, Qt::red),
                            test::write_file(root.file("in/b.txt"), "b"), test::write_file(root.file("in/c.txt"), "c")})
            .imported_ids;
    QVERIFY(repo->refresh_metadata().changed.isEmpty());
    const QString image_copy = repo->file(ids[0])->value("storage_path").toString();
    const QString thumbnail = repo->file(ids[0])->value("thumbnail_path").toString();
    QFile::remove(image_copy);
    // The managed copy is replaced in place by a larger picture of another colour, so size, hash
    // and thumbnail all go out of date while the row stays the same.
    make_image(image_copy, 40, 40, Qt::blue);
    QFile::remove(repo->file(ids[1])->value("storage_path").toString());

    repo->set_writable(false);
    // Called without ids, the refresh covers the library. In read-only mode it still reports
    // missing files but lists no change, and the stale image is still found as changed once
    // writing is allowed.
    MetadataRefreshResult read_only = repo->refresh_metadata();
    QVERIFY(read_only.changed.isEmpty());
    QCOMPARE(read_only.missing, QStringList{ids[1]});

    repo->set_writable(true);
    const MetadataRefreshResult result = repo->refresh_metadata(QStringList{ids[0], ids[1], ids[2], "unknown"});
    QCOMPARE(result.changed, QStringList{ids[0]});
    // The unknown id appears in neither list.
    QCOMPARE(result.missing, QStringList{ids[1]});
    const auto row = repo->file(ids[0]);
    QCOMPARE(row->value("content_hash").toString(), sha256_file(image_copy));
    QCOMPARE(row->value("file_size").toLongLong(), QFileInfo(image_copy).size());
    // The 40x40 picture is centred and covers x 220 to 259 and y 160 to 199, so the sample falls
    // inside it. Blue there means that the thumbnail was redrawn at its existing path.
    QVERIFY(QImage(thumbnail).pixelColor(240, 180).blue() > 200);
    // A missing file does not cost the record its row.
    QVERIFY(repo->file(ids[1]));
}

void TestFileLibraryStorage::relocated_data_folder() {
    test::TempDataRoot root;
    Calls calls;
    QString id;
    {
        auto repo = make_repo(root.file("old"), calls);
        id = repo->import_files({make_image(root.file("in/a.png"), 10, 10, Qt::red)}).imported_ids.first();
        repo->trash_files({id});
    }
    QVERIFY(QDir().rename(root.file("old"), root.file("new")));
    auto repo = make_repo(root.file("new"), calls);
    // Paths read through the new repository must point into the new folder, although the record
    // was created under the old one. The steps below then use those paths for refreshing, opening
    // and purging.
    const auto row = repo->file(id);
    QCOMPARE(row->value("storage_path").toString(), root.file("new/file-library/files/") + id + ".png");
    QCOMPARE(repo->files("trash").first().value("thumbnail_path").toString(),
             root.file("new/file-library/thumbs/") + id + ".png");
    QVERIFY(repo->refresh_metadata(QStringList{id}).missing.isEmpty());
    repo->restore_files({id});
    repo->open_file(id);
    QCOMPARE(calls.opened, QStringList{row->value("storage_path").toString()});
    repo->trash_files({id});
    repo->purge_files({id});
    QVERIFY(entries(root.file("new/file-library/files")).isEmpty());
    QVERIFY(entries(root.file("new/file-library/thumbs")).isEmpty());
}

void TestFileLibraryStorage::purge_moves_files_and_rows() {
    test::TempDataRoot root;
    Calls calls;
    const QString data = root.file("data");
    auto repo = make_repo(data, calls);
    const QStringList ids = repo->import_files({make_image(root.file("in/a.png"), 10, 10, Qt::red),
                                                test::write_file(root.file("in/b.txt"), "b")})
                                .imported_ids;
    repo->trash_files(ids);
    QFile::remove(repo->file(ids[1])->value("storage_path").toString());  // already gone: no error
    // The count includes the record whose file had already disappeared.
    QCOMPARE(repo->empty_trash(), 2);
    QCOMPARE(repo->counts().trash, 0);
    QVERIFY(entries(data + "/file-library/files").isEmpty());
    QVERIFY(entries(data + "/file-library/thumbs").isEmpty());
    QVERIFY(entries(data + "/file-library/.delete-stage").isEmpty());
}

void TestFileLibraryStorage::purge_rollback_data() {
    QTest::addColumn<bool>("put_back_fails");
    QTest::addColumn<QString>("message");
    // The first message is compared in full. The second is only a prefix, because details of the
    // file that could not be put back follow the colon.
    QTest::newRow("staging fails") << false << "彻底删除失败，数据库已回滚";
    QTest::newRow("putting back fails too") << true << "彻底删除失败，数据库已回滚；回滚文件失败：";
}

void TestFileLibraryStorage::purge_rollback() {
    QFETCH(bool, put_back_fails);
    QFETCH(QString, message);
    test::TempDataRoot root;
    Calls calls;
    const QString data = root.file("data");
    auto repo = make_repo(data, calls);
    const QStringList ids = repo->import_files({make_image(root.file("in/a.png"), 10, 10, Qt::red),
                                                make_image(root.file("in/b.png"), 10, 10, Qt::blue)})
                                .imported_ids;
    repo->trash_files(ids);
    // Snapshots are taken before the purge so that a rollback can be compared by file name and not
    // just by count.
    const QStringList files_before = entries(data + "/file-library/files");
    const QStringList thumbs_before = entries(data + "/file-library/thumbs");
    // The second file's copy is held open elsewhere: its rename fails.
    const QString held = repo->file(ids[1])->value("storage_path").toString();
    const QString first_copy = repo->file(ids[0])->value("storage_path").toString();
    // Returning true makes that rename fail. The first copy is staged normally, then the second is
    // refused, which forces a rollback. In the second data row the move back to the first copy's
    // old path is refused too, leaving it in the stage folder.
    file_library::set_purge_rename_fault_hook([&](const QString& from, const QString& to) {
        if (from == held) return true;
        return put_back_fails && to == first_copy;
    });
    try {
        repo->purge_files(ids);
        QFAIL("purge should fail");
    } catch (const FileLibraryError& e) {
        if (put_back_fails)
            QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
        else
            QCOMPARE(e.message(), message);
    }
    // Whatever happens to the files, both rows must survive as trash, since the database part is
    // rolled back.
    QCOMPARE(repo->counts().trash, 2);
    QCOMPARE(entries(data + "/file-library/thumbs"), thumbs_before);
    // The hook must be gone before the repository is reopened below, because it would also refuse
    // the rename that puts the stranded copy back.
    file_library::set_purge_rename_fault_hook({});
    if (put_back_fails) {
        QCOMPARE(entries(data + "/file-library/.delete-stage").size(), 1);
        // The next open puts the stranded copy back, since its row is still there.
        repo = make_repo(data, calls);
        QVERIFY(entries(data + "/file-library/.delete-stage").isEmpty());
    }
    QCOMPARE(entries(data + "/file-library/files"), files_before);
}

void TestFileLibraryStorage::stage_leftovers_swept() {
    test::TempDataRoot root;
    Calls calls;
    const QString data = root.file("data");
    // The repository is created and dropped at once: opening it is the whole action. The second
    // opening below is the one that has to sweep the stage folder.
    make_repo(data, calls);
    const QString stage = data + "/file-library/.delete-stage/";
    // The name has the staged form of a 32-digit hex id, a dash, a suffix and the extension. No
    // row has this id, so the file is deleted, whereas purge_rollback shows a staged file with a
    // row being put back. A name without that form is left alone.
    test::write_file(stage + "0123456789abcdef0123456789abcdef-deadbeef.txt", "left over from a committed purge");
    test::write_file(stage + "unrelated", "not ours to judge");
    make_repo(data, calls);
    QCOMPARE(entries(stage), QStringList{"unrelated"});
}

// The test class is defined in this source file, so its generated moc code has to be included
// here, after the definition.
QTEST_MAIN(TestFileLibraryStorage)
#include "tst_storage.moc"
