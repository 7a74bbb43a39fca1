#include "backup/backup_packages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <climits>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fnmatch.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include "backup/backup_files.h"
#include "backup/stored_paths.h"
#include "backup/work_folders.h"
#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/zip.h"

namespace qimu {

const QList<QPair<QString, QString>>& COUNT_LABELS() {
    static const QList<QPair<QString, QString>> labels = {
        {QStringLiteral("asset_count"), QStringLiteral("素材")},
        {QStringLiteral("board_count"), QStringLiteral("灵感板")},
        {QStringLiteral("board_item_count"), QStringLiteral("板卡片")},
        {QStringLiteral("file_library_count"), QStringLiteral("文件库")},
        {QStringLiteral("workflow_project_count"), QStringLiteral("工作流")},
    };
    return labels;
}

const QStringList& SAFE_CONFIG_FILES() {
    static const QStringList names = {QStringLiteral("website_bookmarks.json"), QStringLiteral("ui-settings.json"),
                                      BACKUP_SETTINGS_NAME, QStringLiteral("visual-search-config.json")};
    return names;
}

const QStringList& PAYLOAD_DIRECTORIES() {
    static const QStringList names = {QStringLiteral("images"),
                                      QStringLiteral("thumbs"),
                                      QStringLiteral("inspiration-board-attachments"),
                                      QStringLiteral("file-library/files"),
                                      QStringLiteral("file-library/thumbs"),
                                      QStringLiteral("design-workflow-attachments")};
    return names;
}

const QStringList& SENSITIVE_PATTERNS() {
    static const QStringList patterns = {
        QStringLiteral("*.pem"),         QStringLiteral("*.key"),         QStringLiteral("*.p12"),
        QStringLiteral("*.pfx"),         QStringLiteral("*.crt"),         QStringLiteral("*.cer"),
        QStringLiteral("*private_key*"), QStringLiteral("*private-key*"), QStringLiteral("capture_auth.json")};
    return patterns;
}

const QStringList& TEMPORARY_NAMES() {
    static const QStringList names = {QStringLiteral(".delete-stage"), QStringLiteral(".import_staging"),
                                      QStringLiteral("__pycache__")};
    return names;
}

namespace backup_service {
QString _safe_relative(const QString& text);
bool _is_sensitive(const QString& name);
int _sqlite_check(const QString& path);
}  // namespace backup_service

namespace {

const QString BOARD_DB = QStringLiteral("inspiration_boards.db");
const QString WORKFLOW_DB = QStringLiteral("design_workflow.db");
const QString FILE_LIBRARY_DB = QStringLiteral("file_library.db");

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

using backup_files::is_real_directory;
using backup_files::is_regular_file;
using backup_files::random_hex;

QString file_name(const QString& path) { return QFileInfo(path).fileName(); }

// Text of a JSON value as Python's str() would give for the values that matter here.
QString json_text(const Json& value) {
    if (value.is_string()) return from_std(value.get<std::string>());
    if (value.is_null()) return QStringLiteral("None");
    return QString::fromUtf8(to_json_text(value));
}

QString utc_text(const QDateTime& when) {
    return when.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

// Components of a relative path, for ordering paths part by part.
bool path_less(const QString& a, const QString& b) {
    const QStringList pa = a.split(QLatin1Char('/')), pb = b.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < std::min(pa.size(), pb.size()); ++i) {
        if (pa[i] != pb[i]) {
            const auto ua = pa[i].toUcs4(), ub = pb[i].toUcs4();
            return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
        }
    }
    return pa.size() < pb.size();
}

SqliteOptions read_only_options(int busy_ms) {
    SqliteOptions options;
    options.read_only = true;
    options.busy_timeout_ms = busy_ms;
    options.foreign_keys = false;
    return options;
}

// ----- references read from snapshots -------------------------------------------------------------

void collect_attachment_paths(const Json& value, QSet<QString>& out) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "attachment_path" && it.value().is_string()) {
                QString path = from_std(it.value().get<std::string>());
                if (!path.isEmpty()) out.insert(path.replace(QLatin1Char('\\'), QLatin1Char('/')));
            }
            collect_attachment_paths(it.value(), out);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) collect_attachment_paths(item, out);
    }
}

QSet<QString> board_references(const QString& snapshot) {
    QSet<QString> out;
    if (!is_regular_file(snapshot)) return out;
    auto db = open_sqlite(snapshot, read_only_options(10000));
    if (!sqlite_table_exists(*db, QStringLiteral("board_items"))) return out;
    SQLite::Statement q(*db, "SELECT attachment_path, structured_data_json FROM board_items");
    while (q.executeStep()) {
        QString direct = column_text(q.getColumn(0));
        if (!direct.isEmpty()) out.insert(direct.replace(QLatin1Char('\\'), QLatin1Char('/')));
        const QString text = column_text(q.getColumn(1));
        try {
            collect_attachment_paths(text.isEmpty() ? Json::object() : parse_json(text.toUtf8()), out);
        } catch (const JsonError&) {
            // A card whose structured data is not JSON names no attachment there.
        }
    }
    return out;
}

QSet<QString> workflow_references(const QString& snapshot) {
    QSet<QString> out;
    if (!is_regular_file(snapshot)) return out;
    auto db = open_sqlite(snapshot, read_only_options(10000));
    if (!sqlite_table_exists(*db, QStringLiteral("project_attachments"))) return out;
    SQLite::Statement q(*db, "SELECT relative_path FROM project_attachments");
    while (q.executeStep()) {
        QString path = column_text(q.getColumn(0));
        if (!path.isEmpty()) out.insert(path.replace(QLatin1Char('\\'), QLatin1Char('/')));
    }
    return out;
}

QSet<QString> file_library_references(const QString& snapshot) {
    QSet<QString> out;
    if (!is_regular_file(snapshot)) return out;
    auto db = open_sqlite(snapshot, read_only_options(10000));
    if (!sqlite_table_exists(*db, QStringLiteral("managed_files"))) return out;
    SQLite::Statement q(*db, "SELECT storage_path, thumbnail_path FROM managed_files");
    while (q.executeStep()) {
        for (int column : {0, 1}) {
            const QString path = column_text(q.getColumn(column));
            if (path.isEmpty()) continue;
            const QString canonical = QFileInfo(path).canonicalFilePath();
            if (!canonical.isEmpty()) out.insert(canonical);
        }
    }
    return out;
}

// ----- payload ------------------------------------------------------------------------------------

struct PayloadFile {
    QString relative;
    QString source;
};

bool skipped_component(const QString& name) {
    return name.startsWith(QLatin1Char('.')) || TEMPORARY_NAMES().contains(name);
}

// Regular files below `folder` at any depth, as paths relative to it; links are never followed
// and folders that are hidden or temporary are not entered.
void walk(const QString& folder, const QString& prefix, QStringList& out) {
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || skipped_component(entry.fileName())) continue;
        const QString relative = prefix.isEmpty() ? entry.fileName() : prefix + QLatin1Char('/') + entry.fileName();
        if (is_real_directory(entry.filePath())) {
            walk(entry.filePath(), relative, out);
        } else if (is_regular_file(entry.filePath())) {
            out << relative;
        }
    }
}

// The payload folder, when it and every folder between it and the data root are real folders.
std::optional<QString> payload_folder(const QString& data_root, const QString& name) {
    QString path = data_root;
    for (const QString& part : name.split(QLatin1Char('/'))) {
        path = QDir(path).filePath(part);
        if (!is_real_directory(path)) return std::nullopt;
    }
    return path;
}

// What a payload folder takes: everything, or only what a database refers to.
struct Selection {
    bool all = false;
    QSet<QString> relative;   // paths below the folder
    QSet<QString> canonical;  // canonical absolute paths (the file library)
};

std::optional<QSet<QString>> references_or_all(const std::function<QSet<QString>()>& read, bool preserved_raw,
                                               const QString& database) {
    try {
        return read();
    } catch (const std::exception& e) {
        if (preserved_raw) {
            // A damaged database cannot say what it refers to; its folder goes in whole so that
            // nothing it may still name is lost.
            logger().warning(QStringLiteral("References of %1 unreadable, packing its folder whole: %2")
                                 .arg(database, QString::fromUtf8(e.what())));
            return std::nullopt;
        }
        throw BackupError(QStringLiteral("无法读取 %1 中的文件引用：%2").arg(database, QString::fromUtf8(e.what())));
    }
}

QList<PayloadFile> collect_payload(const BackupJob& job) {
    const QDir root(job.data_root);
    const QDir staging(QDir(job.staging).filePath(QStringLiteral("snapshot")));
    QList<PayloadFile> out;
    for (const QString& database : job.databases) out << PayloadFile{database, staging.filePath(database)};
    for (const QString& name : SAFE_CONFIG_FILES()) {
        const QString path = root.filePath(name);
        if (is_regular_file(path) && !backup_service::_is_sensitive(name)) out << PayloadFile{name, path};
    }

    auto selection_for = [&](const QString& database, const std::function<QSet<QString>()>& read, bool canonical) {
        Selection s;
        const auto refs = references_or_all(read, job.preserved_raw.contains(database), database);
        if (!refs) {
            s.all = true;
        } else if (canonical) {
            s.canonical = *refs;
        } else {
            s.relative = *refs;
        }
        return s;
    };
    const Selection boards = selection_for(
        BOARD_DB, [&] { return board_references(staging.filePath(BOARD_DB)); }, false);
    const Selection workflow = selection_for(
        WORKFLOW_DB, [&] { return workflow_references(staging.filePath(WORKFLOW_DB)); }, false);
    const Selection files = selection_for(
        FILE_LIBRARY_DB, [&] { return file_library_references(staging.filePath(FILE_LIBRARY_DB)); }, true);

    for (const QString& name : PAYLOAD_DIRECTORIES() + DOCUMENT_DIRECTORIES()) {
        const auto folder = payload_folder(job.data_root, name);
        if (!folder) continue;
        const Selection* selection = nullptr;
        if (name == QStringLiteral("inspiration-board-attachments")) selection = &boards;
        if (name == QStringLiteral("design-workflow-attachments")) selection = &workflow;
        if (name.startsWith(QStringLiteral("file-library/"))) selection = &files;
        QStringList relatives;
        walk(*folder, QString(), relatives);
        std::sort(relatives.begin(), relatives.end(), path_less);
        for (const QString& relative : relatives) {
            const QString source = QDir(*folder).filePath(relative);
            if (backup_service::_is_sensitive(file_name(relative))) continue;
            // The snapshot went in with the databases.
            if (backup_service::_is_live_database_file(name + QLatin1Char('/') + relative)) continue;
            if (selection && !selection->all) {
                const bool taken = selection == &files
                                       ? selection->canonical.contains(QFileInfo(source).canonicalFilePath())
                                       : selection->relative.contains(relative);
                if (!taken) continue;
            }
            out << PayloadFile{name + QLatin1Char('/') + relative, source};
        }
    }
    return out;
}

// ----- reading packages -----------------------------------------------------------------------------

// Builds the members of a manifest that the program reads, with everything else skipped as it
// is parsed: other members, members of a file entry other than its path, size and hash, and
// anything nested deeper than those. A manifest padded with content the program ignores then
// costs no memory for it, and the small objects (counts, versions) cannot grow into a search
// over millions of members. (The library's own filtering parser rescans the file list after
// every entry, which takes minutes for a large library's manifest.)
//
// The file list is kept only when asked for, and then bounded by the package's own members:
// every entry must name a member of its own, so a list much longer than the archive is refused
// where the bound is passed, before it is read on.
class ManifestReader : public backup_files::SaxReader {
public:
    // `members`: the package's data members, or nothing to skip the file list (a summary).
    // `cancelled`, when given and set, stops the reading with BackupCancelledError.
    explicit ManifestReader(std::optional<qint64> members, const std::atomic<bool>* cancelled = nullptr)
        : members_in_package_(members), cancelled_(cancelled) {}

    Json read(const QByteArray& text) {
        parse(text);
        return std::move(result_);
    }

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
    bool string(string_t& value) override { return add(Json(std::move(value))); }
    bool binary(binary_t&) override { return add(Json()); }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        key_ = name;
        return true;
    }

private:
    static constexpr int max_members = 64;  // of one small object
    static constexpr std::size_t max_depth = 128;

    void count_member() {
        if (++members_ > max_members) {
            throw BackupVerificationError(QStringLiteral("备份的 manifest.json 中 %1 的项目过多（超过 %2 项）")
                                              .arg(from_std(section_))
                                              .arg(max_members));
        }
    }

    void count_entry() {
        if (++entries_ > *members_in_package_ + MANIFEST_ENTRY_SLACK) {
            throw BackupVerificationError(
                QStringLiteral("备份清单列出的文件多于备份包中的 %1 个文件").arg(*members_in_package_));
        }
    }

    // Where the value that begins now goes, or nothing when it is skipped; `children` tells
    // whether what a container holds is kept.
    Json* slot(bool container, bool array, bool& children) {
        static const std::set<std::string> sections = {
            "format", "format_version",     "app_version",      "schema_versions", "created_at", "backup_type",
            "counts", "database_integrity", "integrity_status", "search_index",    "files",      "source_data_dir"};
        static const std::set<std::string> entry_members = {"path", "size", "sha256"};
        children = container;
        const std::size_t depth = stack_.size();
        if (depth == 0) return &result_;
        Json* parent = stack_.back();
        if (!parent) return nullptr;
        if (depth == 1) {
            if (!parent->is_object()) return nullptr;
            const bool wanted =
                (sections.count(key_) || key_ == "document_folders" || key_ == stored_paths::SOURCE_ALIASES_KEY) &&
                (key_ != "files" || members_in_package_);
            section_ = wanted ? key_ : std::string();
            members_ = 0;
            return section_.empty() ? nullptr : &(*parent)[key_];
        }
        if (depth == 2) {
            if (section_ == "files" && parent->is_array()) {
                // File entries; anything else among them is kept as an empty value, so that the
                // verification still refuses it.
                count_entry();
                if (!(container && !array)) count_member();
                children = container && !array;
                parent->push_back(array ? Json::array() : Json());
                return &parent->back();
            }
            count_member();
            if (container) return nullptr;
            if (parent->is_object()) return &(*parent)[key_];
            parent->push_back(Json());
            return &parent->back();
        }
        if (depth == 3 && section_ == "files" && parent->is_object() && !container && entry_members.count(key_))
            return &(*parent)[key_];
        return nullptr;
    }

    // A manifest of a few hundred thousand entries takes seconds to read: a cancel is noticed
    // within a few thousand values.
    void check_cancel() {
        if (cancelled_ && (++events_ & 0xfff) == 0 && cancelled_->load(std::memory_order_relaxed))
            throw BackupCancelledError();
    }

    bool add(Json value) {
        check_cancel();
        bool children = false;
        if (Json* target = slot(false, false, children)) *target = std::move(value);
        return true;
    }

    bool open(bool array) {
        check_cancel();
        if (stack_.size() >= max_depth) {
            throw BackupVerificationError(
                QStringLiteral("备份的 manifest.json 嵌套层级过深（超过 %1 层）").arg(max_depth));
        }
        bool children = false;
        Json* target = slot(true, array, children);
        if (target) *target = array ? Json::array() : Json::object();
        // A file entry holds its three members: room for them at once, not grown in steps, which
        // at the member bound is tens of megabytes.
        if (target && !array && section_ == "files" && stack_.size() == 2)
            target->get_ref<Json::object_t&>().reserve(3);
        stack_.push_back(target && children ? target : nullptr);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::optional<qint64> members_in_package_;
    const std::atomic<bool>* cancelled_ = nullptr;
    quint32 events_ = 0;
    Json result_;
    std::vector<Json*> stack_;  // the open containers; nothing for one whose content is skipped
    std::string key_;
    std::string section_;  // the top-level member being read; empty while one is skipped
    int members_ = 0;      // items directly inside it, file entries not counted
    qint64 entries_ = 0;   // file entries so far
};

// The manifest with the checks every reader makes; the file list only with `with_files`.
Json read_manifest(const ZipReader& zip, bool with_files, const std::atomic<bool>* cancelled = nullptr) {
    if (!zip.contains(QStringLiteral("manifest.json"))) {
        throw BackupVerificationError(QStringLiteral("备份缺少有效 manifest.json"));
    }
    QByteArray text;
    try {
        // The size is checked before anything is read, and no more than it is ever read.
        text = zip.read(QStringLiteral("manifest.json"), MANIFEST_MAX_BYTES);
    } catch (const ZipError& e) {
        if (e.kind() == ErrorKind::Validation) {
            throw BackupVerificationError(QStringLiteral("备份的 manifest.json 过大（超过 %1 MB），不是栖木写出的清单")
                                              .arg(MANIFEST_MAX_BYTES / (1024 * 1024)));
        }
        throw BackupVerificationError(QStringLiteral("备份压缩包已损坏"));
    }
    Json manifest;
    try {
        manifest = ManifestReader(with_files ? std::optional<qint64>(zip.entry_count() - 1) : std::nullopt, cancelled)
                       .read(text);
    } catch (const BackupError&) {
        throw;
    } catch (const std::exception&) {
        throw BackupVerificationError(QStringLiteral("备份缺少有效 manifest.json"));
    }
    if (!manifest.is_object()) throw BackupVerificationError(QStringLiteral("备份缺少有效 manifest.json"));
    if (!manifest.contains("format") || json_text(manifest["format"]) != BACKUP_FORMAT ||
        !manifest["format"].is_string()) {
        throw BackupVerificationError(QStringLiteral("不是栖木完整资料库备份"));
    }
    const auto version =
        manifest.contains("format_version") ? backup_service::_whole_number(manifest["format_version"]) : std::nullopt;
    if (version != BACKUP_FORMAT_VERSION) throw BackupVerificationError(QStringLiteral("备份格式版本不受支持"));
    return manifest;
}

// What the hashing needs of an entry that passed the listing's checks; a few hundred thousand are
// held at once.
struct ManifestEntry {
    QString relative;  // cleaned
    // The listed hash, when text: the manifest's own, and whether the member's bytes hash to it.
    const std::string* sha256 = nullptr;
    bool matches = false;
    bool unreadable = false;
};

using backup_files::shown_path;

// Why the file system cannot hold a cleaned relative path, or empty when it can. `room` is the
// longest path in bytes that fits where the package's files are written, or -1 when unbounded.
QString unusable_name(const QString& relative, qint64 room) {
    for (const QChar c : relative) {
        // A NUL ends the name the system is given, so that "a.jpg␀x" would write over "a.jpg";
        // the other control characters make names that look like another.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
            return QStringLiteral("名称含控制字符");
    }
    for (const QString& part : relative.split(QLatin1Char('/'))) {
        if (part.toUtf8().size() > NAME_MAX) return QStringLiteral("有一段名称超过 %1 字节").arg(NAME_MAX);
    }
    if (room >= 0 && relative.toUtf8().size() > room) {
        return QStringLiteral("放入资料库后完整路径超过 %1 字节").arg(PATH_MAX - 1);
    }
    return {};
}

// The first place where the listed paths, taken as files, cannot all be written: a name that is
// a file and also holds other files, or a name of the restore's scope of the wrong kind (a
// database or settings file that is a folder, a data folder that is a file).
// `files`: the entries' paths.
QString layout_conflict(const std::vector<ManifestEntry>& entries, const QSet<QString>& files,
                        const std::function<void()>& check_cancel) {
    for (const ManifestEntry& e : entries) {
        check_cancel();
        const QStringList parts = e.relative.split(QLatin1Char('/'));
        QString folder;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            folder = i == 0 ? parts[i] : folder + QLatin1Char('/') + parts[i];
            if (folder == AI_IMAGE_DATABASE)
                return QStringLiteral("备份中的数据库 %1 不是文件，而是文件夹").arg(folder);
            if (i == 0) {
                for (const DatabaseFile& database : DATABASE_FILES()) {
                    if (folder == database.file_name)
                        return QStringLiteral("备份中的数据库 %1 不是文件，而是文件夹").arg(folder);
                }
                if (SAFE_CONFIG_FILES().contains(folder))
                    return QStringLiteral("备份中的设置文件 %1 不是文件，而是文件夹").arg(folder);
            }
            if (files.contains(folder)) {
                return QStringLiteral("备份中的 %1 既是文件，又是存放 %2 的文件夹")
                    .arg(shown_path(folder), shown_path(e.relative));
            }
        }
        for (const QString& payload : PAYLOAD_DIRECTORIES() + DOCUMENT_DIRECTORIES()) {
            if (e.relative == payload || payload.startsWith(e.relative + QLatin1Char('/')))
                return QStringLiteral("备份中的资料文件夹 %1 不是文件夹，而是文件").arg(shown_path(e.relative));
        }
    }
    return {};
}

// The first member name that holds a control character, read from the archive's central
// directory by hand, even when that directory is damaged otherwise. Nothing when there is none
// or the directory cannot be read.
std::optional<QString> name_with_control_character(const QString& path) {
    try {
        return read_zip_directory(path).control_name;
    } catch (const ZipError&) {
        return std::nullopt;
    }
}

}  // namespace

int package_readers(int threads, qint64 members) {
    const qint64 directory = std::max<qint64>(1, members * READER_BYTES_PER_MEMBER);
    return int(std::clamp<qint64>(std::min<qint64>(threads, READERS_MEMORY_BYTES / directory), 1, 16));
}

namespace {

// The listing (manifest, paths, duplicates, sizes, unlisted members) is checked first, from the
// archive's directory alone: a package that lists one large member many times is refused before
// any of it is read. With `hash_members` false that is all, and the restore then checks every byte
// as it extracts. `path_room`: see `unusable_name`.
Json verify_package(const QString& path, int threads, const std::atomic<bool>* cancelled,
                    const BackupProgress& progress = {}, bool hash_members = true, qint64 path_room = -1) {
    if (!QFileInfo(path).isFile()) throw BackupVerificationError(QStringLiteral("备份文件不存在"));
    std::unique_ptr<ZipReader> zip;
    try {
        zip = std::make_unique<ZipReader>(path);
    } catch (const ZipLimitError& e) {
        throw BackupVerificationError(QStringLiteral("备份包%1，无法读取。").arg(e.reason()));
    } catch (const ZipError& e) {
        if (const auto name = name_with_control_character(path)) {
            const QString relative = name->startsWith(QStringLiteral("data/")) ? name->mid(5) : *name;
            throw BackupVerificationError(
                QStringLiteral("备份包含无法保存的文件名：%1（名称含控制字符）").arg(shown_path(relative)));
        }
        if (const auto* damage = dynamic_cast<const ZipDamageError*>(&e))
            throw BackupVerificationError(QStringLiteral("备份压缩包已损坏（%1）").arg(damage->reason()));
        throw BackupVerificationError(QStringLiteral("备份压缩包已损坏"));
    }
    // Every loop over the entries notices a cancel within a few thousand of them.
    quint32 steps = 0;
    const auto check_cancel = [&] {
        if (cancelled && (++steps & 0xfff) == 0 && cancelled->load(std::memory_order_relaxed))
            throw BackupCancelledError();
    };
    // Not const: handed back without a copy of its file list.
    Json manifest = read_manifest(*zip, true, cancelled);
    if (cancelled && cancelled->load()) throw BackupCancelledError();
    // Each entry is checked as it is taken, in the manifest's order, so that the first failing
    // entry is the one reported; only what the hashing needs is kept of it.
    std::vector<ManifestEntry> entries;
    QSet<QString> listed;
    if (manifest.contains("files")) {
        const Json& files = manifest["files"];
        if (!files.is_array()) throw BackupVerificationError(QStringLiteral("备份缺少有效 manifest.json"));
        entries.reserve(files.size());
        listed.reserve(qsizetype(files.size()));
        qint64 number = 0;
        for (const Json& item : files) {
            check_cancel();
            ++number;
            const auto path_value = item.is_object() ? item.find("path") : item.end();
            if (path_value == item.end() || !path_value->is_string()) {
                throw BackupVerificationError(
                    QStringLiteral("备份包含不安全路径：（清单第 %1 项没有以文字写出的路径）").arg(number));
            }
            const QString text = from_std(path_value->get_ref<const std::string&>());
            ManifestEntry e;
            try {
                e.relative = backup_service::_safe_relative(text);
            } catch (const BackupVerificationError&) {
                throw BackupVerificationError(QStringLiteral("备份包含不安全路径：%1").arg(shown_path(text)));
            }
            if (const QString why = unusable_name(e.relative, path_room); !why.isEmpty()) {
                throw BackupVerificationError(
                    QStringLiteral("备份包含无法保存的文件名：%1（%2）").arg(shown_path(e.relative), why));
            }
            const QString member = QStringLiteral("data/") + e.relative;
            if (!zip->contains(member))
                throw BackupVerificationError(QStringLiteral("备份缺失文件：%1").arg(shown_path(e.relative)));
            if (listed.contains(e.relative))
                throw BackupVerificationError(QStringLiteral("备份清单重复：%1").arg(shown_path(e.relative)));
            listed.insert(e.relative);
            if (backup_service::_is_sensitive(file_name(e.relative))) {
                throw BackupVerificationError(QStringLiteral("备份包含禁止内容：%1").arg(shown_path(e.relative)));
            }
            qint64 actual_size = -1;
            try {
                actual_size = zip->uncompressed_size(member);
            } catch (const ZipError&) {
                throw BackupVerificationError(QStringLiteral("备份压缩包已损坏"));
            }
            const auto size = item.find("size");
            const std::optional<qint64> listed_size =
                size != item.end() ? backup_service::_whole_number(*size) : std::nullopt;
            if (!listed_size || *listed_size != actual_size) {
                throw BackupVerificationError(QStringLiteral("文件大小不匹配：%1").arg(shown_path(e.relative)));
            }
            const auto sha256 = item.find("sha256");
            if (sha256 != item.end() && sha256->is_string()) e.sha256 = &sha256->get_ref<const std::string&>();
            entries.push_back(std::move(e));
        }
    }
    if (const QString conflict = layout_conflict(entries, listed, check_cancel); !conflict.isEmpty())
        throw BackupVerificationError(conflict);
    QStringList unlisted;
    for (qint64 index = 0; index < zip->entry_count(); ++index) {
        check_cancel();
        const QString name = zip->name_at(index);
        if (name.isEmpty()) continue;
        if (name == QStringLiteral("manifest.json") || name.endsWith(QLatin1Char('/'))) continue;
        if (!name.startsWith(QStringLiteral("data/")) || !listed.contains(name.mid(5))) unlisted << name;
    }
    if (!unlisted.isEmpty()) {
        std::sort(unlisted.begin(), unlisted.end());
        // Members are named as the user knows the files: without the archive's folder for them.
        const QString first = unlisted.first();
        throw BackupVerificationError(
            QStringLiteral("备份包含未登记文件：%1")
                .arg(shown_path(first.startsWith(QStringLiteral("data/")) ? first.mid(5) : first)));
    }
    // Not needed while the members are hashed, which is when the most is held.
    listed = {};
    if (!hash_members) return manifest;

    struct StopReading {};
    // Members are hashed on several readers at once; the hashes are then checked in manifest order so
    // that the first failing entry is the one reported. Progress is reported on the calling
    // thread only, since callers hand in callbacks that touch their own thread's objects.
    const int workers = package_readers(threads, zip->entry_count());
    // Each reader holds the directory of its own: the listing's is not needed any more.
    if (workers > 1) zip.reset();
    const qint64 to_hash = qint64(entries.size());
    std::mutex progress_mutex;
    std::condition_variable progress_changed;
    qint64 hashed = 0;
    QString last_hashed;
    int running = workers;
    // A package of many small members is hashed thousands of members a second: its progress is
    // told a few times a second, not once per member into the caller's event queue.
    QElapsedTimer since_report;
    auto report = [&](const QString& relative, qint64 current) {
        if (!progress || (since_report.isValid() && since_report.elapsed() < 100 && current < to_hash)) return;
        since_report.start();
        progress(QStringLiteral("正在校验 %1").arg(shown_path(relative)), current, to_hash);
    };
    auto hash_range = [&](int first) {
        std::unique_ptr<ZipReader> own = workers == 1 ? std::move(zip) : nullptr;
        try {
            if (!own) own = std::make_unique<ZipReader>(path);
        } catch (const ZipError&) {
            for (size_t i = size_t(first); i < entries.size(); i += size_t(workers)) entries[i].unreadable = true;
            return;
        }
        for (size_t i = size_t(first); i < entries.size(); i += size_t(workers)) {
            ManifestEntry& e = entries[i];
            if (cancelled && cancelled->load()) break;
            if (workers == 1) report(e.relative, hashed + 1);
            try {
                Sha256Hasher sha;
                // A single member may be many gigabytes: a cancel is noticed between its blocks.
                own->read_blocks(QStringLiteral("data/") + e.relative, [&](const char* data, qint64 size) {
                    if (cancelled && cancelled->load(std::memory_order_relaxed)) throw StopReading{};
                    sha.update(data, size);
                });
                e.matches = e.sha256 && sha.hex() == QLatin1StringView(e.sha256->data(), qsizetype(e.sha256->size()));
            } catch (const StopReading&) {
                break;
            } catch (const std::exception&) {
                e.unreadable = true;
            }
            {
                std::lock_guard lock(progress_mutex);
                ++hashed;
                last_hashed = e.relative;
            }
            progress_changed.notify_one();
        }
    };
    if (to_hash == 0) {
        // An empty file list: nothing to read.
    } else if (workers == 1) {
        hash_range(0);
    } else {
        std::vector<std::thread> pool;
        for (int t = 0; t < workers; ++t) {
            pool.emplace_back([&, t] {
                hash_range(t);
                {
                    std::lock_guard lock(progress_mutex);
                    --running;
                }
                progress_changed.notify_one();
            });
        }
        qint64 reported = 0;
        std::unique_lock lock(progress_mutex);
        while (running > 0) {
            progress_changed.wait(lock);
            if (hashed != reported && progress) {
                reported = hashed;
                const QString relative = last_hashed;
                lock.unlock();
                report(relative, reported);
                lock.lock();
            }
        }
        const QString relative = last_hashed;
        lock.unlock();
        for (auto& t : pool) t.join();
        if (hashed != reported) report(relative, hashed);
    }
    if (cancelled && cancelled->load()) throw BackupCancelledError();

    for (const ManifestEntry& e : entries) {
        if (e.unreadable) throw BackupVerificationError(QStringLiteral("备份压缩包已损坏"));
        if (!e.matches) throw BackupVerificationError(QStringLiteral("SHA256 不匹配：%1").arg(shown_path(e.relative)));
    }
    return manifest;
}

// Why a file of the library could not be read, in the user's words.
QString read_advice(int error) { return errno_read_advice(error); }

// Failures of the file system while a package is written.
// `target` is the package the user asked for: a failed write of its temporary sibling names it.
// A file of the library that could not be read is named as the library's, the database snapshots
// of `job` by their live files.
[[noreturn]] void rethrow_as_backup_error(std::exception_ptr failure, const QString& target = {},
                                          const BackupJob* job = nullptr) {
    try {
        std::rethrow_exception(failure);
    } catch (const BackupError&) {
        throw;
    } catch (const ZipError& e) {
        if (!e.source().isEmpty()) {
            QString source = e.source();
            const QString snapshots = job ? QDir(job->staging).filePath(QStringLiteral("snapshot")) : QString();
            if (job && source.startsWith(snapshots + QLatin1Char('/')))
                source = QDir(job->data_root).filePath(source.mid(snapshots.size() + 1));
            throw with_detail(BackupError(QStringLiteral("备份失败，未生成半成品：无法读取资料库文件 %1（%2）")
                                              .arg(QDir::toNativeSeparators(source), read_advice(e.system_error())),
                                          ErrorKind::Io),
                              e.detail());
        }
        if (e.system_error() == ENOSPC) {
            throw with_detail(BackupError(QStringLiteral("磁盘空间不足，备份未生成"), ErrorKind::DiskFull), e.detail());
        }
        if (e.system_error() != 0 && !target.isEmpty()) {
            throw with_detail(BackupError(QStringLiteral("备份失败，未生成半成品：无法写入 %1（%2）")
                                              .arg(QDir::toNativeSeparators(target), errno_advice(e.system_error())),
                                          ErrorKind::Io),
                              e.detail());
        }
        throw with_detail(BackupError(QStringLiteral("备份失败，未生成半成品：%1").arg(e.message()), ErrorKind::Io),
                          e.detail());
    } catch (const Error& e) {
        throw with_detail(BackupError(QStringLiteral("备份失败，未生成半成品：%1").arg(e.message()), ErrorKind::Io),
                          e.detail());
    } catch (const std::exception& e) {
        throw BackupError(QStringLiteral("备份失败，未生成半成品：%1").arg(QString::fromUtf8(e.what())), ErrorKind::Io);
    }
}

[[noreturn]] void throw_os_error(int error, const QString& path) {
    if (error == ENOSPC)
        throw with_detail(BackupError(QStringLiteral("磁盘空间不足，备份未生成"), ErrorKind::DiskFull),
                          errno_text(error));
    throw with_detail(BackupError(QStringLiteral("备份失败，未生成半成品：无法写入 %1（%2）")
                                      .arg(QDir::toNativeSeparators(path), errno_advice(error)),
                                  ErrorKind::Io),
                      errno_text(error));
}

}  // namespace

// ----- module functions -------------------------------------------------------------------------------

namespace backup_service {

QString _utc_now() { return utc_text(QDateTime::currentDateTimeUtc()); }

QString _sha256(const QString& path) { return sha256_file(path); }

void _refuse_package(const QString& package) {
    try {
        throw;
    } catch (const PackageRefusedError&) {
        throw;
    } catch (const BackupVerificationError& e) {
        QString message = e.message();
        if (!message.endsWith(QStringLiteral("。"))) message += QStringLiteral("。");
        throw with_detail(PackageRefusedError(message + QStringLiteral("备份包“%1”无法使用，未作任何更改。")
                                                            .arg(shown_path(QFileInfo(package).fileName()))),
                          e.detail());
    }
}

QString _safe_relative(const QString& text) {
    QString path = text;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool drive = path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter();
    if (path.startsWith(QLatin1Char('/')) || drive) {
        throw BackupVerificationError(QStringLiteral("备份包含不安全路径：%1").arg(shown_path(text)));
    }
    QStringList parts;
    for (const QString& part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QStringLiteral(".")) continue;
        if (part == QStringLiteral(".."))
            throw BackupVerificationError(QStringLiteral("备份包含不安全路径：%1").arg(shown_path(text)));
        parts << part;
    }
    if (parts.isEmpty()) throw BackupVerificationError(QStringLiteral("备份包含不安全路径：%1").arg(shown_path(text)));
    return parts.join(QLatin1Char('/'));
}

bool _is_sensitive(const QString& name) {
    const QByteArray folded = case_fold(QFileInfo(name).fileName()).toUtf8();
    for (const QString& pattern : SENSITIVE_PATTERNS()) {
        if (::fnmatch(case_fold(pattern).toUtf8().constData(), folded.constData(), FNM_NOESCAPE) == 0) return true;
    }
    return false;
}

int _sqlite_check(const QString& path) {
    const QString name = file_name(path);
    try {
        auto db = open_sqlite(path, read_only_options(10000));
        QStringList rows;
        {
            SQLite::Statement q(*db, "PRAGMA integrity_check");
            while (q.executeStep()) rows << column_text(q.getColumn(0));
        }
        if (rows != QStringList{QStringLiteral("ok")}) {
            // The engine's report goes to the log; the user reads what it means.
            throw with_detail(
                BackupVerificationError(QStringLiteral("%1 integrity_check 失败：数据库已损坏（发现 %2 处问题）")
                                            .arg(name)
                                            .arg(rows.size())),
                rows.join(QStringLiteral(" | ")));
        }
        int foreign = 0;
        {
            SQLite::Statement q(*db, "PRAGMA foreign_key_check");
            while (q.executeStep()) ++foreign;
        }
        if (foreign > 0) {
            throw BackupVerificationError(QStringLiteral("%1 foreign_key_check 发现 %2 项异常").arg(name).arg(foreign));
        }
        return sqlite_user_version(*db);
    } catch (const SQLite::Exception& e) {
        // A file the engine cannot even check fails the check; its words go to the log.
        throw with_detail(
            BackupVerificationError(
                QStringLiteral("%1 integrity_check 失败：%2").arg(name, backup_files::database_failure_text(e))),
            QString::fromUtf8(e.what()));
    }
}

// The live database could not be copied: the user reads what that means for it (held by another
// program, a disk that failed), the log and the error's detail keep the engine's words.
[[noreturn]] void throw_snapshot_failure(const QString& name, int code, const QString& engine_text) {
    logger().warning(QStringLiteral("Snapshot of %1 failed (code %2): %3").arg(name).arg(code).arg(engine_text));
    if ((code & 0xff) == SQLITE_FULL)
        throw with_detail(BackupError(QStringLiteral("磁盘空间不足，备份未生成"), ErrorKind::DiskFull), engine_text);
    throw with_detail(
        BackupError(QStringLiteral("无法备份数据库 %1：%2").arg(name, sqlite_advice(code)), sqlite_error_kind(code)),
        engine_text);
}

void _snapshot_database(const QString& source, const QString& destination) {
    QDir().mkpath(QFileInfo(destination).absolutePath());
    const QString name = file_name(source);
    try {
        auto from = open_sqlite(QFileInfo(source).absoluteFilePath(), read_only_options(15000));
        SqliteOptions write_options;
        write_options.busy_timeout_ms = 15000;
        write_options.foreign_keys = false;
        auto to = open_sqlite(destination, write_options);
        sqlite3_backup* backup = sqlite3_backup_init(to->getHandle(), "main", from->getHandle(), "main");
        if (!backup) {
            throw_snapshot_failure(name, sqlite3_extended_errcode(to->getHandle()),
                                   QString::fromUtf8(sqlite3_errmsg(to->getHandle())));
        }
        int rc = SQLITE_OK;
        // A database held longer than the busy timeout, with no step getting through, is given up:
        // the backup must end, not wait for the other program forever.
        QElapsedTimer held;
        held.start();
        do {
            // Writers of the live database may go on between steps.
            rc = sqlite3_backup_step(backup, 256);
            if (rc == SQLITE_OK) held.restart();
            if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && held.elapsed() < write_options.busy_timeout_ms)
                sqlite3_sleep(25);
            else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                break;
        } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) throw_snapshot_failure(name, rc, QString::fromUtf8(sqlite3_errstr(rc)));
    } catch (const SQLite::Exception& e) {
        throw_snapshot_failure(name, e.getExtendedErrorCode(), QString::fromUtf8(e.what()));
    }
    _sqlite_check(destination);
}

QList<QPair<QString, qint64>> _database_counts(const QString& folder, const QStringList& skipped) {
    struct Count {
        const char* key;
        QString database;
        const char* table;
    };
    static const Count counts[] = {{"asset_count", QStringLiteral("orvane.db"), "inspirations"},
                                   {"board_count", BOARD_DB, "boards"},
                                   {"board_item_count", BOARD_DB, "board_items"},
                                   {"file_library_count", FILE_LIBRARY_DB, "managed_files"},
                                   {"workflow_project_count", WORKFLOW_DB, "workflow_projects"}};
    QList<QPair<QString, qint64>> out;
    for (const Count& c : counts) {
        qint64 value = 0;
        const QString path = QDir(folder).filePath(c.database);
        if (!skipped.contains(c.database) && is_regular_file(path)) {
            auto db = open_sqlite(path, read_only_options(10000));
            if (sqlite_table_exists(*db, QString::fromLatin1(c.table))) {
                value = db->execAndGet(std::string("SELECT COUNT(*) FROM \"") + c.table + "\"").getInt64();
            }
        }
        out << qMakePair(QString::fromLatin1(c.key), value);
    }
    return out;
}

QString _library_identity(const QString& data_root) {
    const QFileInfo info(data_root);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

std::optional<qint64> _whole_number(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto size = value.get<std::uint64_t>();
        if (size > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(size);
    }
    if (value.is_number_integer() && value.get<qint64>() >= 0) return value.get<qint64>();
    return std::nullopt;
}

std::optional<qint64> _age_in_days(const QString& created_at, const QDateTime& now) {
    static const QRegularExpression with_offset(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?([+-]\d{2}:\d{2}|Z)$)"));
    if (!with_offset.match(created_at).hasMatch()) return std::nullopt;
    QString text = created_at;
    text.replace(10, 1, QLatin1Char('T'));
    const QDateTime created = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!created.isValid()) return std::nullopt;
    const qint64 seconds = created.secsTo(now);
    return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

}  // namespace backup_service

// ----- the job ------------------------------------------------------------------------------------------

BackupJob::~BackupJob() { release_work(); }

void BackupJob::release_work() {
    if (!temp_path.isEmpty() && QFileInfo::exists(temp_path)) QFile::remove(temp_path);
    temp_hold.release();
    // The folder goes before its hold, so that no sweep of another copy takes it half-removed.
    if (!staging.isEmpty()) QDir(staging).removeRecursively();
    staging_hold.release();
    staging.clear();
}

// ----- the service ----------------------------------------------------------------------------------------

BackupPackageService::BackupPackageService(QString root, QString version, QString backup_folder,
                                           BackupProgress progress)
    : data_root(QFileInfo(root).absoluteFilePath()),
      app_version(std::move(version)),
      backup_root(QFileInfo(backup_folder.isEmpty()
                                ? QDir(QFileInfo(data_root).absolutePath()).filePath(DEFAULT_BACKUP_FOLDER_NAME)
                                : backup_folder)
                      .absoluteFilePath()),
      settings(QDir(data_root).filePath(BACKUP_SETTINGS_NAME)),
      threads(std::clamp(QThread::idealThreadCount(), 1, 8)),
      progress_(std::move(progress)) {}

BackupPackageService::~BackupPackageService() = default;

void BackupPackageService::_report(const QString& message, qint64 current, qint64 total) const {
    if (progress_) progress_(message, current, total);
}

void BackupPackageService::wait_for_background() const {
    if (background_wait_) background_wait_();
}

QString BackupPackageService::_default_package_path(const QString& backup_type) const {
    const QString stamp = now().toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    return QDir(backup_root)
        .filePath(QStringLiteral("栖木-%1-%2-%3%4").arg(backup_type, stamp, random_hex(8), BACKUP_SUFFIX));
}

std::shared_ptr<BackupJob> BackupPackageService::begin_backup(const QString& backup_type, const QString& destination,
                                                              bool allow_unhealthy_source) {
    auto job = std::make_shared<BackupJob>();
    job->data_root = data_root;
    job->app_version = app_version;
    job->backup_type = backup_type;
    job->threads = threads;
    job->created_at = utc_text(now());
    try {
        if (!QDir().mkpath(backup_root)) throw_os_error(errno ? errno : EACCES, backup_root);
        const QString staging = QDir(backup_root).filePath(QStringLiteral(".qimu-backup-") + random_hex(16));
        if (!QDir().mkdir(staging)) throw_os_error(errno ? errno : EACCES, backup_root);
        job->staging = staging;
        job->staging_hold = hold_work_folder(staging, data_root);

        QString final_path =
            QFileInfo(destination.isEmpty() ? _default_package_path(backup_type) : destination).absoluteFilePath();
        QFileInfo final_info(final_path);
        const QString name = final_info.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const QString suffix = dot > 0 && dot < name.size() - 1 ? name.mid(dot) : QString();
        if (case_fold(suffix) != BACKUP_SUFFIX) {
            final_path =
                QDir(final_info.absolutePath()).filePath((suffix.isEmpty() ? name : name.left(dot)) + BACKUP_SUFFIX);
        }
        if (!QDir().mkpath(QFileInfo(final_path).absolutePath())) throw_os_error(errno ? errno : EACCES, final_path);
        job->final_path = final_path;
        job->temp_path =
            QDir(QFileInfo(final_path).absolutePath())
                .filePath(QStringLiteral(".%1.%2.tmp").arg(QFileInfo(final_path).fileName(), random_hex(32)));

        const QDir root(data_root);
        QStringList present;
        for (const DatabaseFile& database : DATABASE_FILES()) {
            if (is_regular_file(root.filePath(database.file_name))) present << database.file_name;
        }
        if (is_regular_file(root.filePath(AI_IMAGE_DATABASE))) present << AI_IMAGE_DATABASE;
        const QDir snapshots(QDir(staging).filePath(QStringLiteral("snapshot")));
        int number = 0;
        for (const QString& database : present) {
            _report(QStringLiteral("正在快照 %1").arg(database), ++number, present.size());
            const QString copy = snapshots.filePath(database);
            try {
                backup_service::_snapshot_database(root.filePath(database), copy);
            } catch (const BackupError& e) {
                if (!allow_unhealthy_source) throw;
                logger().warning(
                    QStringLiteral("Snapshot of %1 failed, preserving it raw: %2").arg(database, e.message()));
                QFile::remove(copy);
                QDir().mkpath(QFileInfo(copy).absolutePath());
                QFile live(root.filePath(database));
                if (!live.copy(copy)) {
                    throw with_detail(
                        BackupError(QStringLiteral("备份失败，未生成半成品：无法复制 %1").arg(database), ErrorKind::Io),
                        live.errorString());
                }
                QFile copied(copy);
                if (copied.open(QIODevice::ReadWrite)) {
                    const QFileInfo live_info(root.filePath(database));
                    copied.setFileTime(live_info.lastModified(), QFileDevice::FileModificationTime);
                    copied.setFileTime(live_info.lastRead(), QFileDevice::FileAccessTime);
                }
                job->preserved_raw << database;
            }
            job->databases << database;
        }
    } catch (...) {
        rethrow_as_backup_error(std::current_exception());
    }
    return job;
}

QString BackupPackageService::pack_backup(BackupJob& job, const BackupProgress& progress) {
    auto report = [&](const QString& message, qint64 current, qint64 total) {
        if (progress) progress(message, current, total);
    };
    auto check_cancel = [&] {
        if (job.cancelled.load()) throw BackupCancelledError();
    };
    try {
        const QDir snapshots(QDir(job.staging).filePath(QStringLiteral("snapshot")));
        Json schema_versions = Json::object();
        Json integrity = Json::object();
        for (const QString& database : job.databases) {
            check_cancel();
            if (job.preserved_raw.contains(database)) {
                schema_versions[to_std(database)] = -1;
                integrity[to_std(database)] = "damaged-source-preserved";
            } else {
                schema_versions[to_std(database)] = backup_service::_sqlite_check(snapshots.filePath(database));
                integrity[to_std(database)] = "ok";
            }
        }
        const QList<PayloadFile> payload = collect_payload(job);
        check_cancel();

        ZipWriterOptions options;
        options.level = 6;
        options.threads = job.threads;
        options.in_place = true;
        Json files = Json::array();
        errno = 0;
        job.temp_hold = FileLock::create(job.temp_path, {}, 0666);
        if (!job.temp_hold.locked()) {
            const int error = errno ? errno : EEXIST;
            // A name that is taken is another run's archive: it is not this job's to remove.
            if (error == EEXIST) job.temp_path.clear();
            // The user chose the package's name; the hidden archive beside it is ours.
            throw_os_error(error, job.final_path);
        }
        {
            ZipWriter zip(job.temp_path, options);
            for (const PayloadFile& file : payload) zip.add_file(QStringLiteral("data/") + file.relative, file.source);
            zip.write_pending(
                [&](int, const ZipMemberWritten& member) {
                    Json entry = Json::object();
                    entry["path"] = to_std(member.name.mid(5));
                    entry["size"] = member.size;
                    entry["sha256"] = to_std(member.sha256);
                    files.push_back(std::move(entry));
                },
                [&](int index, const QString&) {
                    check_cancel();
                    report(QStringLiteral("正在打包 %1").arg(payload[index].relative), index + 1, payload.size());
                });

            Json counts = Json::object();
            for (const auto& [key, value] : backup_service::_database_counts(snapshots.path(), job.preserved_raw)) {
                counts[to_std(key)] = value;
            }
            Json manifest = Json::object();
            manifest["format"] = to_std(BACKUP_FORMAT);
            manifest["format_version"] = BACKUP_FORMAT_VERSION;
            manifest["app_version"] = to_std(job.app_version);
            manifest["schema_versions"] = schema_versions;
            manifest["created_at"] = to_std(job.created_at.isEmpty() ? backup_service::_utc_now() : job.created_at);
            manifest["backup_type"] = to_std(job.backup_type);
            manifest["counts"] = counts;
            manifest["database_integrity"] = integrity;
            manifest["integrity_status"] = job.preserved_raw.isEmpty() ? "ok" : "source-damaged-preserved";
            Json search = Json::object();
            search["included"] = false;
            search["rebuildable"] = true;
            search["configuration_file"] = "visual-search-config.json";
            manifest["search_index"] = search;
            const QString identity = backup_service::_library_identity(job.data_root);
            manifest["source_data_dir"] = to_std(identity);
            // Reached through a link, the folder is also named the way the program is given it,
            // which is how the library and the file library write their paths.
            stored_paths::record_aliases(manifest, identity, job.data_root);
            Json documents = Json::array();
            for (const QString& name : DOCUMENT_DIRECTORIES()) documents.push_back(to_std(name));
            manifest["document_folders"] = documents;
            manifest["files"] = files;
            zip.add_bytes(QStringLiteral("manifest.json"), to_json_text(manifest, JsonWriteStyle::indented(2)) + '\n');
            zip.commit();
        }
        check_cancel();
        verify_package(job.temp_path, job.threads, &job.cancelled, progress);
        check_cancel();
        if (std::rename(QFile::encodeName(job.temp_path).constData(), QFile::encodeName(job.final_path).constData()) !=
            0) {
            throw_os_error(errno, job.final_path);
        }
        sync_folder(QFileInfo(job.final_path).absolutePath());
        job.release_work();
        return job.final_path;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Read before the staging folder goes: a snapshot that failed is named by its live file.
        try {
            rethrow_as_backup_error(failure, job.final_path, &job);
        } catch (...) {
            job.release_work();
            throw;
        }
    }
}

QString BackupPackageService::create_backup(const QString& backup_type, const QString& destination,
                                            bool allow_unhealthy_source) {
    wait_for_background();
    auto job = begin_backup(backup_type, destination, allow_unhealthy_source);
    return pack_backup(*job, progress_);
}

Json BackupPackageService::verify_backup(const QString& path, const std::atomic<bool>* cancelled) const {
    try {
        return verify_package(QFileInfo(path).absoluteFilePath(), threads, cancelled, progress_, true, _path_room());
    } catch (const BackupCancelledError&) {
        throw BackupCancelledError(QStringLiteral("已取消验证，未作任何更改"));
    } catch (const BackupVerificationError&) {
        backup_service::_refuse_package(path);
    }
}

Json BackupPackageService::_verify_listing(const QString& path, const std::atomic<bool>* cancelled) const {
    return verify_package(QFileInfo(path).absoluteFilePath(), threads, cancelled, {}, false, _path_room());
}

qint64 BackupPackageService::_path_room() const {
    // The restore writes a package's files below a work folder beside the data root (a name of
    // at most 40 bytes) and then moves them into the data root.
    constexpr qint64 work_folder_name = 40;
    const qint64 data = QFile::encodeName(data_root).size();
    const qint64 beside = QFile::encodeName(QFileInfo(data_root).absolutePath()).size() + 1 + work_folder_name;
    return PATH_MAX - 1 - std::max(data, beside) - 1;
}

BackupSummary BackupPackageService::inspect_backup(const QString& path) const {
    BackupSummary summary;
    summary.path = path;
    const QFileInfo info(path);
    summary.size_bytes = info.isFile() ? info.size() : 0;
    Json manifest = Json::object();
    try {
        ZipReader zip(path);
        manifest = read_manifest(zip, false);
        summary.integrity_status =
            manifest.contains("integrity_status") ? json_text(manifest["integrity_status"]) : QStringLiteral("unknown");
    } catch (const std::exception&) {
        manifest = Json::object();
        summary.integrity_status = QStringLiteral("damaged");
    }
    auto text = [&](const char* key) { return manifest.contains(key) ? json_text(manifest[key]) : QString(); };
    if (manifest.contains("source_data_dir") && manifest["source_data_dir"].is_string()) {
        summary.source_data_dir = from_std(manifest["source_data_dir"].get<std::string>());
        summary.this_library = summary.source_data_dir == backup_service::_library_identity(data_root);
    }
    summary.created_at = text("created_at");
    summary.app_version = text("app_version");
    summary.backup_type = text("backup_type");
    if (manifest.contains("counts") && manifest["counts"].is_object()) {
        for (auto it = manifest["counts"].begin(); it != manifest["counts"].end(); ++it) {
            if (const auto value = backup_service::_whole_number(it.value()))
                summary.counts.insert(from_std(it.key()), *value);
        }
    }
    return summary;
}

QList<BackupSummary> BackupPackageService::list_backups(const std::atomic<bool>* cancelled) const {
    QList<BackupSummary> out;
    const QDir folder(backup_root);
    if (!folder.exists()) return out;
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (cancelled && *cancelled) throw BackupCancelledError();
        if (entry.isFile() && entry.fileName().endsWith(BACKUP_SUFFIX)) {
            out << inspect_backup(entry.absoluteFilePath());
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const BackupSummary& a, const BackupSummary& b) { return a.created_at > b.created_at; });
    return out;
}

QList<QPair<QString, qint64>> BackupPackageService::current_counts() const {
    QTemporaryDir folder(QDir(QFileInfo(data_root).absolutePath()).filePath(QStringLiteral(".qimu-counts-XXXXXX")));
    if (!folder.isValid()) {
        throw BackupError(QStringLiteral("备份失败，未生成半成品：%1").arg(folder.errorString()), ErrorKind::Io);
    }
    FileLock hold;
    try {
        hold = hold_work_folder(folder.path(), data_root);
    } catch (const IoError& e) {
        throw BackupError(QStringLiteral("备份失败，未生成半成品：%1").arg(e.message()), ErrorKind::Io);
    }
    const QDir root(data_root);
    for (const DatabaseFile& database : DATABASE_FILES()) {
        if (!is_regular_file(root.filePath(database.file_name))) continue;
        try {
            backup_service::_snapshot_database(root.filePath(database.file_name), folder.filePath(database.file_name));
        } catch (const BackupError& e) {
            logger().warning(QStringLiteral("Counting skipped %1: %2").arg(database.file_name, e.message()));
            QFile::remove(folder.filePath(database.file_name));
        }
    }
    return backup_service::_database_counts(folder.path());
}

void BackupPackageService::delete_backup(const QString& path) const {
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString root = QDir::cleanPath(backup_root);
    if (!absolute.startsWith(root + QLatin1Char('/'))) {
        throw BackupError(QStringLiteral("只能删除栖木备份目录中的文件"), ErrorKind::Validation);
    }
    const QString name = QFileInfo(absolute).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || case_fold(name.mid(dot)) != BACKUP_SUFFIX) {
        throw BackupError(QStringLiteral("不是栖木备份文件"), ErrorKind::Validation);
    }
    if (::unlink(QFile::encodeName(absolute).constData()) != 0) {
        const int error = errno;
        throw with_detail(BackupError(QStringLiteral("无法删除备份文件：%1（%2）").arg(name, errno_advice(error)),
                                      error == ENOENT ? ErrorKind::NotFound : ErrorKind::Io),
                          errno_text(error));
    }
}

}  // namespace qimu
