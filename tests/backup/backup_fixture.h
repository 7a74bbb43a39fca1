#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QTest>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ai/image/ai_image_memory.h"
#include "ai/image/ai_image_workbench.h"
#include "ai/ppt/ai_ppt_models.h"
#include "backup/backup_packages.h"
#include "boards/inspiration_boards.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "core/zip.h"
#include "file_library/file_library.h"
#include "library/import_service.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "pattern_sheets/pattern_sheet_models.h"
#include "test_support.h"
#include "zip_shapes.h"
#include "workflow/design_workflow.h"

namespace qimu::test {

// A complete library made through the real stores, in a data root of its own below a temporary
// folder (so that the default backup folder beside it is private to the test too).
struct BackupFixture {
    TempDataRoot temp;
    QString data_root;
    QString sources;  // files the stores import from

    // Names the test looks for.
    QString board_attachment_direct, board_attachment_nested, board_attachment_unreferenced;
    QString workflow_attachment;
    QStringList file_library_files;

    explicit BackupFixture(const QString& folder_name = QStringLiteral("library")) {
        data_root = temp.file(folder_name);
        sources = temp.file(QStringLiteral("sources"));
        QDir().mkpath(data_root);
        QDir().mkpath(sources);
    }

    // Makes the data root a folder reached through a symbolic link, as a linked Documents folder
    // or a data folder on another disk is: it lies below "disk", and the stores are given it
    // through "link", which leads there, or, with `itself`, through a link in its own place that
    // leads to it. Before anything is built.
    void reach_through_link(bool itself = false) {
        const QString name = QFileInfo(data_root).fileName();
        const QString real = QDir(temp.file(QStringLiteral("disk"))).filePath(name);
        QVERIFY(QDir(data_root).removeRecursively());
        QVERIFY(QDir().mkpath(real));
        if (itself) {
            QVERIFY(QFile::link(real, data_root));
            return;
        }
        QVERIFY(QFile::link(temp.file(QStringLiteral("disk")), temp.file(QStringLiteral("link"))));
        data_root = QDir(temp.file(QStringLiteral("link"))).filePath(name);
    }

    QString root_file(const QString& relative) const { return QDir(data_root).filePath(relative); }

    QString source_image(const QString& name, const QColor& colour, int width = 40, int height = 30) const {
        const QString path = QDir(sources).filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        image.setPixelColor(1, 1, Qt::white);
        image.save(path);
        return path;
    }

    QString source_file(const QString& name, const QByteArray& bytes) const {
        return write_file(QDir(sources).filePath(name), bytes);
    }

    void build() {
        build_library();
        build_boards();
        build_workflow();
        build_file_library();
        build_settings();
        build_unwanted();
    }

    void build_library() {
        LibraryRepository repo(root_file("orvane.db"), root_file("images"), root_file("thumbs"), true);
        const qint64 bags = repo.create_folder(QStringLiteral("手袋"));
        const qint64 totes = repo.create_folder(QStringLiteral("托特"), bags);
        ImportService import(repo);
        import.import_sources({source_image("red.png", Qt::red), source_image("blue.png", Qt::blue)}, bags);
        import.import_sources({source_image("sub/green.jpg", Qt::green)}, totes);
    }

    void build_boards() {
        InspirationBoardRepository boards(root_file("inspiration_boards.db"),
                                          root_file("inspiration-board-attachments"));
        const QString board = boards.create_board(QStringLiteral("春季系列"));
        board_attachment_direct = boards.copy_attachment(source_file("swatch.txt", "leather swatch"));
        board_attachment_nested = boards.copy_attachment(source_file("sketch.bin", QByteArray(3000, 's')));
        board_attachment_unreferenced = boards.copy_attachment(source_file("orphan.bin", "nobody names me"));
        boards.add_item(board, {{"item_type", "material"}, {"attachment_path", board_attachment_direct}});
        boards.add_item(
            board, {{"item_type", "note"},
                    {"text_content", QStringLiteral("只在结构数据里")},
                    {"structured_data",
                     QVariantMap{{"extra", QVariantList{QVariantMap{{"attachment_path", board_attachment_nested}}}}}}});
        boards.add_item(board, {{"item_type", "note"}, {"text_content", QStringLiteral("便签")}});
        // The third copy is named by nothing once the card that held it is gone.
        const QString holder =
            boards.add_item(board, {{"item_type", "material"}, {"attachment_path", board_attachment_unreferenced}});
        boards.update_item(holder, {{"attachment_path", QString()}});
    }

    void build_workflow() {
        DesignWorkflowRepository workflow(root_file("design_workflow.db"), root_file("design-workflow-attachments"));
        const QString project = workflow.create_project({{"project_name", QStringLiteral("托特包")}});
        const QString id = workflow.add_attachment(source_image("wf.png", Qt::yellow), project);
        workflow_attachment = workflow.attachment(id)->value("relative_path").toString();
    }

    void build_file_library() {
        FileLibraryRepository files(data_root);
        const auto result =
            files.import_files({source_file("size-chart.txt", "size chart"), source_file("pattern.csv", "a,b\n1,2\n")});
        file_library_files = result.imported_ids;
    }

    void build_settings() {
        write_file(
            root_file("website_bookmarks.json"),
            R"({"version": 2, "expanded": true, "groups": [{"id": "group-1", "name": "灵感网站", "expanded": true, )"
            R"("is_fallback": false, "bookmarks": [{"id": "b-1", "name": "皮料", "url": "https://example.com/", )"
            R"("note": ""}]}]})");
        UiPreferences(root_file("ui-settings.json")).set(QStringLiteral("last_navigation"), "all");
        write_file(root_file("visual-search-config.json"), R"({"model": "small"})");
    }

    // The documents kept outside the business databases, through their stores: a 版单 with its
    // product image, an AI PPT project, and an AI image conversation with a reference image. Each
    // carries `title`. Test programs that call it link the pattern-sheet and AI stores.
    void build_documents(const QString& title) {
        PatternSheetStore sheets(root_file("pattern_sheets"));
        PatternSheet sheet = sheets.create(Json{{"title", to_std(title)}});
        sheet.images << sheets.import_image_file(sheet.sheet_id, source_image(title + "-product.png", Qt::magenta));
        sheets.save(sheet);
        PptProject project;
        project.title = title;
        PptProjectRepository(root_file("ai_ppt_projects")).save(project);
        AIImageMemoryStore conversations(root_file("ai-image-workbench"));
        const QString id = conversations.create_conversation(Json::object(), title).id;
        conversations.persist_draft_references(id, {source_image(title + "-reference.png", Qt::cyan)});
    }

    // The first picture of the library, as its row names it.
    QString first_library_image() const {
        auto db = open_sqlite(root_file("orvane.db"), SqliteOptions{.read_only = true});
        return from_std(db->execAndGet("SELECT image_path FROM inspirations ORDER BY id LIMIT 1").getString());
    }

    // Absolute paths into the data root that stores keep besides the library's: an AI image turn
    // on a library picture (its reference, base image and result copied into the conversation)
    // with a draft based on that picture, an AI PPT slot drawing it, and a workflow attachment
    // taken from it. Needs the library and its documents.
    void build_path_holders() {
        const QString picture = first_library_image();
        AIImageMemoryStore conversations(root_file("ai-image-workbench"));
        const QString id = conversations.create_conversation(Json::object(), QStringLiteral("换色")).id;
        AIImageGenerationTask task;
        task.id = new_ai_image_id();
        task.prompt = QStringLiteral("换成棕色");
        QImage result(24, 16, QImage::Format_RGB32);
        result.fill(Qt::darkYellow);
        conversations.commit_generation_turn(id, task, {source_image("turn-reference.png", Qt::gray)}, picture,
                                             {result}, {QStringLiteral("方案1")}, QStringLiteral("mock"), {});
        conversations.save_conversation_state(id, QStringLiteral("再试一次"), Json::object(),
                                              {source_image("draft-reference.png", Qt::darkGray)}, picture);

        PptProject project;
        project.title = QStringLiteral("素材页");
        PptSlide slide;
        ImageSlot slot;
        slot.source_type = QStringLiteral("material_library");
        slot.original_path = picture;
        slot.source_path = picture;
        slot.missing = false;
        slide.image_slots << slot;
        project.slides << slide;
        PptProjectRepository(root_file("ai_ppt_projects")).save(project);

        DesignWorkflowRepository workflow(root_file("design_workflow.db"), root_file("design-workflow-attachments"));
        workflow.add_attachment(picture, workflow.create_project({{"project_name", QStringLiteral("取自素材")}}));
    }

    // What a package must leave out.
    void build_unwanted() {
        write_file(root_file("images/.cache/a.png"), "cache");
        write_file(root_file("images/old.pem"), "-----BEGIN PRIVATE KEY-----");
        write_file(root_file("capture_auth.json"), R"({"token": "secret"})");
        auto db = open_sqlite(root_file("visual_search_index.db"));
        db->exec("CREATE TABLE vectors (id INTEGER PRIMARY KEY, v BLOB)");
    }
};

// Regular files below `root`, as relative paths with "/".
inline QStringList files_below(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Every member under "data/" written below `folder` with its relative path.
inline void extract_package(const QString& package, const QString& folder) {
    ZipReader zip(package);
    for (const QString& name : zip.names()) {
        if (!name.startsWith(QStringLiteral("data/"))) continue;
        zip.extract_to(name, QDir(folder).filePath(name.mid(5)));
    }
}

// The relative paths whose bytes differ between two roots, or that only one of them holds.
inline QStringList differing_files(const QString& a, const QString& b, const QStringList& relatives) {
    QStringList out;
    for (const QString& relative : relatives) {
        const QString pa = QDir(a).filePath(relative), pb = QDir(b).filePath(relative);
        if (!QFileInfo(pa).isFile() || !QFileInfo(pb).isFile() || sha256_file(pa) != sha256_file(pb)) out << relative;
    }
    return out;
}

// The package as a build before the document folders would have written it: without them and
// without the list that names them.
inline QString earlier_build_package(const QString& package, const QString& to) {
    ZipReader zip(package);
    Json manifest = parse_json(zip.read("manifest.json"));
    auto is_document = [](const QString& path) { return DOCUMENT_DIRECTORIES().contains(path.section('/', 0, 0)); };
    Json files = Json::array();
    for (const Json& file : manifest["files"]) {
        if (!is_document(from_std(file["path"].get<std::string>()))) files.push_back(file);
    }
    manifest["files"] = files;
    manifest.erase("document_folders");
    ZipWriter out(to);
    for (const QString& name : zip.names()) {
        if (name != "manifest.json" && !is_document(name.mid(5))) out.add_bytes(name, zip.read(name));
    }
    out.add_bytes("manifest.json", to_json_text(manifest, JsonWriteStyle::indented(2)) + '\n');
    out.commit();
    return to;
}

// Every row of every table, as text, in a stable order.
inline QMap<QString, QStringList> database_rows(const QString& path) {
    QMap<QString, QStringList> out;
    SqliteOptions options;
    options.read_only = true;
    auto db = open_sqlite(path, options);
    QStringList tables;
    SQLite::Statement q(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (q.executeStep()) tables << column_text(q.getColumn(0));
    for (const QString& table : tables) {
        QStringList rows;
        SQLite::Statement rq(*db, QStringLiteral("SELECT * FROM \"%1\"").arg(table).toStdString());
        while (rq.executeStep()) {
            QStringList cells;
            for (int i = 0; i < rq.getColumnCount(); ++i) {
                const QVariant v = column_value(rq.getColumn(i));
                cells << (v.isNull()                            ? QStringLiteral("<null>")
                          : v.typeId() == QMetaType::QByteArray ? QString::fromLatin1(v.toByteArray().toHex())
                                                                : v.toString());
            }
            rows << cells.join(QChar(0x1F));
        }
        rows.sort();
        out.insert(table, rows);
    }
    out.insert(QStringLiteral("<user_version>"), {QString::number(sqlite_user_version(*db))});
    return out;
}

// The tables (or "<user_version>") whose rows differ between two databases.
inline QStringList differing_tables(const QString& a, const QString& b) {
    const auto ra = database_rows(a), rb = database_rows(b);
    QStringList out;
    QStringList keys = ra.keys() + rb.keys();
    keys.removeDuplicates();
    for (const QString& key : keys) {
        if (ra.value(key) != rb.value(key)) out << key;
    }
    return out;
}

// A copy of the package with its manifest (and optionally one member) changed.
inline QString edited_package(const QString& package, const QString& to,
                              const std::function<void(Json&)>& edit_manifest, const QString& member = {},
                              const std::function<void(QByteArray&)>& edit_member = {}) {
    ZipReader zip(package);
    Json manifest = parse_json(zip.read("manifest.json"));
    ZipWriter out(to);
    for (const QString& name : zip.names()) {
        if (name == "manifest.json") continue;
        QByteArray bytes = zip.read(name);
        if (name == "data/" + member && edit_member) {
            edit_member(bytes);
            for (Json& file : manifest["files"]) {
                if (from_std(file["path"].get<std::string>()) == member) {
                    file["size"] = bytes.size();
                    file["sha256"] = to_std(sha256_hex(bytes));
                }
            }
        }
        out.add_bytes(name, bytes);
    }
    if (edit_manifest) edit_manifest(manifest);
    out.add_bytes("manifest.json", to_json_text(manifest, JsonWriteStyle::indented(2)) + '\n');
    out.commit();
    return to;
}

// A file added to a package: listed under `path` and packed as "data/" + `member`, or listed
// only when `member` is empty (its size and hash are those of `bytes` either way).
struct ExtraFile {
    QString path;
    QByteArray bytes;
    QString member;
};

// A copy of the package without the files `drop` (member and listing) and with `extra` added.
inline QString reshaped_package(const QString& package, const QString& to, const QList<ExtraFile>& extra,
                                const QStringList& drop = {}) {
    ZipReader zip(package);
    Json manifest = parse_json(zip.read("manifest.json"));
    Json files = Json::array();
    for (const Json& file : manifest["files"]) {
        if (!drop.contains(from_std(file["path"].get<std::string>()))) files.push_back(file);
    }
    ZipWriter out(to);
    for (const QString& name : zip.names()) {
        if (name != "manifest.json" && !drop.contains(name.mid(5))) out.add_bytes(name, zip.read(name));
    }
    for (const ExtraFile& file : extra) {
        if (!file.member.isEmpty()) out.add_bytes("data/" + file.member, file.bytes);
        files.push_back(
            Json{{"path", to_std(file.path)}, {"size", file.bytes.size()}, {"sha256", to_std(sha256_hex(file.bytes))}});
    }
    manifest["files"] = files;
    out.add_bytes("manifest.json", to_json_text(manifest, JsonWriteStyle::indented(2)) + '\n');
    out.commit();
    return to;
}

// How a refused package is told: what is wrong, then the package's name and that nothing changed.
inline QString package_refusal(const QString& what, const QString& package) {
    return what + (what.endsWith(QStringLiteral("。")) ? QString() : QStringLiteral("。")) +
           QStringLiteral("备份包“%1”无法使用，未作任何更改。").arg(QFileInfo(package).fileName());
}

// A copy of the package whose file list runs on past its own members with `extra` empty entries.
// With `broken` the list then breaks off unfinished: a reader that stops where the list passes
// what the package can hold never reaches the break, one that reads on finds the text invalid.
inline QString overlong_file_list(const QString& package, const QString& to, qint64 extra, bool broken) {
    ZipReader zip(package);
    Json manifest = parse_json(zip.read("manifest.json"));
    const Json files = manifest["files"];
    manifest.erase("files");
    manifest["files"] = files;  // last, so that the text can go on after it
    QByteArray text = to_json_text(manifest);
    text.chop(2);  // "]}"
    for (qint64 i = 0; i < extra; ++i) text += i == 0 && files.empty() ? QByteArray("{}") : QByteArray(", {}");
    text += broken ? QByteArray(", {\"path\": ") : QByteArray("]}");
    ZipWriter out(to);
    for (const QString& name : zip.names()) {
        if (name != "manifest.json") out.add_bytes(name, zip.read(name));
    }
    out.add_bytes("manifest.json", text);
    out.commit();
    return to;
}

}  // namespace qimu::test

namespace qimu::test {

// A ZIP whose end records claim `entries` members in a central directory of `directory_bytes`
// that ends where the records begin, as an archive of that many members would, or `gap` bytes
// before them. The directory is a hole: the file takes a few kilobytes on disk, whatever it claims.
inline void claimed_zip(const QString& path, qint64 entries, qint64 directory_bytes, qint64 gap = 0) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    auto le = [](quint64 value, int bytes) {
        QByteArray out;
        for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
        return out;
    };
    const QByteArray zip64 = QByteArray("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
                             le(quint64(entries), 8) + le(quint64(entries), 8) + le(quint64(directory_bytes), 8) +
                             le(0, 8);
    const QByteArray locator =
        QByteArray("PK\x06\x07", 4) + le(0, 4) + le(quint64(directory_bytes + gap), 8) + le(1, 4);
    const QByteArray end = QByteArray("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(0xffff, 2) + le(0xffff, 2) +
                           le(0xffffffff, 4) + le(0xffffffff, 4) + le(0, 2);
    QVERIFY(file.seek(directory_bytes + gap));
    QVERIFY(file.write(zip64 + locator + end) == zip64.size() + locator.size() + end.size());
}

// The first member of the archive at `path` (written by the program's writer, with a classic end
// record) given `fields` empty tagged fields in its directory entry's extra field.
inline void with_extra_field(const QString& path, int fields) {
    QByteArray bytes = read_file(path);
    const qsizetype end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
    QVERIFY(end > 0 && end + 22 == bytes.size());
    const auto get = [&](qsizetype at, int size) {
        quint32 value = 0;
        for (int i = 0; i < size; ++i) value |= quint32(uchar(bytes[at + i])) << (8 * i);
        return value;
    };
    const auto put = [&](qsizetype at, quint32 value, int size) {
        for (int i = 0; i < size; ++i) bytes[at + i] = char(value >> (8 * i));
    };
    const qsizetype entry = get(end + 16, 4);
    QCOMPARE(bytes.mid(entry, 4), QByteArray("PK\x01\x02", 4));
    const quint32 extra = get(entry + 30, 2);
    QByteArray added;
    for (int i = 0; i < fields; ++i) added += QByteArray("\x99\x99\0\0", 4);
    put(entry + 30, extra + quint32(added.size()), 2);
    bytes.insert(entry + 46 + get(entry + 28, 2) + extra, added);
    put(end + added.size() + 12, get(end + added.size() + 12, 4) + quint32(added.size()), 4);
    write_file(path, bytes);
}

// The peak of this process's resident memory since `reset_peak_memory` (or its start).
inline qint64 peak_memory_bytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Starts the peak anew from what the process holds now; false where the system does not allow it.
inline bool reset_peak_memory() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

}  // namespace qimu::test
