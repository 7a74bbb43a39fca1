// The page's listing held in memory: one read of the catalogue, then every view, filter and
// search answered from it.

#include <algorithm>
#include <set>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/sqlite.h"
#include "core/text.h"
#include "file_library/file_library.h"

namespace qimu {

namespace {

// Characters that case folding leaves alone: the CJK, kana and hangul blocks names are mostly
// written in. ASCII is folded here; any other character goes to the full folding.
bool caseless(char16_t c) {
    return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7A3);
}

// case_fold, without its two library calls for the text most names are made of. Folding works
// character by character, so folding a joined text equals joining the folded parts.
QString quick_case_fold(const QString& text) {
    QString out = text;
    char16_t* data = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t c = data[i];
        if (c < 0x80) {
            if (c >= u'A' && c <= u'Z') data[i] = static_cast<char16_t>(c + (u'a' - u'A'));
        } else if (!caseless(c)) {
            return case_fold(text);
        }
    }
    return out;
}

// SQLite's lower(): ASCII letters only.
QString ascii_lower(const QString& text) {
    QString out = text;
    char16_t* data = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (data[i] >= u'A' && data[i] <= u'Z') data[i] = static_cast<char16_t>(data[i] + (u'a' - u'A'));
    }
    return out;
}

QString bare_extension(const QString& extension) {
    qsizetype start = 0;
    while (start < extension.size() && extension.at(start) == QLatin1Char('.')) ++start;
    return extension.mid(start);
}

}  // namespace

bool FileListing::matches(const Entry& entry, const QString& term) const {
    if (!term.contains(SEARCH_SEPARATOR)) return QStringView(entry.haystack).contains(term);
    // A term holding the separator itself (pasted text): compare field by field.
    const AssetRecord& record = entry.record;
    const QString category = entry.has_category ? category_names_.value(entry.category_id) : QString();
    for (const QString& field : {record.text(QStringLiteral("display_name")), record.text(QStringLiteral("extension")),
                                 category, record.text(QStringLiteral("notes"))}) {
        if (case_fold(field).contains(term)) return true;
    }
    return false;
}

QList<AssetRecord> FileListing::rows(const QString& view, const FileQuery& query, QStringList* ids) const {
    QList<AssetRecord> out;
    QStringList listed_ids;
    rows(view, query, out, listed_ids);
    if (ids) *ids = std::move(listed_ids);
    return out;
}

std::optional<AssetRecord> FileListing::record(const QString& id, bool trashed) const {
    for (const Entry& entry : entries_) {
        if (entry.id == id) return entry.trashed == trashed ? std::optional<AssetRecord>(entry.record) : std::nullopt;
    }
    return std::nullopt;
}

void FileListing::rows(const QString& view, const FileQuery& query, QList<AssetRecord>& out, QStringList& ids) const {
    out.clear();
    ids.clear();
    const bool trash = view == QStringLiteral("trash");
    const bool uncategorized = view == QStringLiteral("uncategorized");
    const bool recent = view == QStringLiteral("recent");
    const bool favorites = view == QStringLiteral("favorites");
    const bool category = view == QStringLiteral("category");
    const QString extension = bare_extension(query.extension);
    const QString folded_extension = extension.isEmpty() ? QString() : case_fold(extension);
    const QString term = case_fold(query.search.trimmed());

    // Only the recent view sorts again; every other view keeps the listing's order.
    std::vector<const Entry*> chosen;
    if (recent) chosen.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        if (entry.trashed != trash) continue;
        if (!trash) {
            if (uncategorized && entry.has_category) continue;
            if (recent && !entry.opened) continue;
            if (favorites && !entry.favorite) continue;
            if (category) {
                if (query.category_id.isEmpty() ? entry.has_category
                                                : !entry.has_category || entry.category_id != query.category_id)
                    continue;
            }
        }
        if (query.favorites_only && !entry.favorite) continue;
        if (!folded_extension.isEmpty() && entry.extension != folded_extension) continue;
        if (!term.isEmpty() && !matches(entry, term)) continue;
        if (recent) {
            chosen.push_back(&entry);
        } else {
            out.append(entry.record);
            ids.append(entry.id);
        }
    }
    if (recent) {
        // The listing is already newest modified first; the last opening goes before that.
        std::stable_sort(chosen.begin(), chosen.end(),
                         [](const Entry* a, const Entry* b) { return a->last_opened > b->last_opened; });
        out.reserve(static_cast<qsizetype>(chosen.size()));
        ids.reserve(static_cast<qsizetype>(chosen.size()));
        for (const Entry* entry : chosen) {
            out.append(entry->record);
            ids.append(entry->id);
        }
    }
}

bool FileListing::before(const Entry& a, const Entry& b) {
    // The times are ASCII, so comparing them as text orders them as SQLite does.
    if (a.modified != b.modified) return a.modified > b.modified;
    if (a.imported != b.imported) return a.imported > b.imported;
    return a.rowid < b.rowid;
}

void FileListing::describe(Entry& entry, QHash<QString, std::pair<QString, QString>>& shared) const {
    static const QString id_key = QStringLiteral("id");
    static const QString name_key = QStringLiteral("display_name");
    static const QString extension_key = QStringLiteral("extension");
    static const QString notes_key = QStringLiteral("notes");
    static const QString category_key = QStringLiteral("category_id");
    static const QString opened_key = QStringLiteral("last_opened_at");
    static const QString trashed_key = QStringLiteral("is_trashed");
    static const QString favorite_key = QStringLiteral("is_favorite");
    const AssetRecord& row = entry.record;
    entry.id = row.text(id_key);
    const QVariant category_id = row.value(category_key);
    entry.has_category = !category_id.isNull();
    if (entry.has_category) entry.category_id = category_id.toString();
    const QVariant opened = row.value(opened_key);
    entry.opened = !opened.isNull();
    if (entry.opened) entry.last_opened = opened.toString();
    entry.trashed = row.value(trashed_key).toLongLong() == 1;
    entry.favorite = row.value(favorite_key).toLongLong() == 1;
    const QString extension = row.text(extension_key);
    auto found = shared.find(extension);
    if (found == shared.end()) found = shared.insert(extension, {case_fold(extension), ascii_lower(extension)});
    entry.extension = found->first;
    entry.listed_extension = found->second;
    // The category joins on its id, as the SQL listing does: a name only for one that exists.
    const QString category_name = entry.has_category ? category_names_.value(entry.category_id) : QString();
    entry.haystack = quick_case_fold(row.text(name_key) + SEARCH_SEPARATOR + extension + SEARCH_SEPARATOR +
                                     category_name + SEARCH_SEPARATOR + row.text(notes_key));
}

FileCounts FileListing::counts() const {
    static const QString trashed_key = QStringLiteral("is_trashed");
    FileCounts counts;
    for (const Entry& entry : entries_) {
        // As the table's counts compare the stored flag: 0 is in the library, 1 in the trash.
        const QVariant flag = entry.record.value(trashed_key);
        if (flag.isNull()) continue;
        const qint64 trashed = flag.toLongLong();
        if (trashed == 1) ++counts.trash;
        if (trashed != 0) continue;
        ++counts.all;
        if (!entry.has_category) ++counts.uncategorized;
        else ++counts.categories[entry.category_id];
        if (entry.opened) ++counts.recent;
        if (entry.favorite) ++counts.favorites;
    }
    return counts;
}

void FileListing::collect_extensions() {
    std::set<QByteArray> extensions;
    QSet<const void*> seen;  // rows of one extension share its text: each is converted once
    for (const Entry& entry : entries_) {
        if (entry.trashed || entry.listed_extension.isEmpty()) continue;
        const void* key = entry.listed_extension.constData();
        if (seen.contains(key)) continue;
        seen.insert(key);
        extensions.insert(entry.listed_extension.toUtf8());
    }
    // Byte order of the UTF-8 text, as SQLite sorts it.
    extensions_.clear();
    for (const QByteArray& extension : extensions) extensions_.append(QString::fromUtf8(extension));
}

namespace {

// The files with their category's name, the rowid first under the name of a later column.
const QString LISTING_SELECT = QStringLiteral(
    "SELECT f.rowid AS id, f.*, COALESCE(c.name, ?) AS category_name FROM managed_files f "
    "LEFT JOIN file_categories c ON c.id = f.category_id");

QHash<QString, QString> read_category_names(SQLite::Database& db) {
    QHash<QString, QString> names;
    SQLite::Statement statement(db, "SELECT id, name FROM file_categories");
    while (statement.executeStep()) names.insert(column_text(statement.getColumn(0)), column_text(statement.getColumn(1)));
    return names;
}

// The change log's newest entry (0 when it is empty); none in a catalogue made before the log.
std::optional<qint64> log_top(SQLite::Database& db) {
    if (!db.tableExists("file_change_log")) return std::nullopt;
    return db.execAndGet("SELECT COALESCE(MAX(seq), 0) FROM file_change_log").getInt64();
}

}  // namespace

std::shared_ptr<const FileListing> FileLibraryRepository::listing() const {
    const std::lock_guard lock(listing_mutex_);
    SQLite::Database& db = listing_db();
    // Changes by any other connection move this number; the listing connection writes nothing.
    // An in-memory store shares one cache between its connections: its log alone tells.
    const qint64 version = db.execAndGet("PRAGMA data_version").getInt64();
    if (listing_ && version == listing_version_ && !in_memory()) return listing_;
    // Read before the rows: a change landing in between is read again next time, never missed.
    const std::optional<qint64> top = log_top(db);
    if (listing_ && top && listing_seq_ >= 0) {
        std::shared_ptr<FileListing> patched;
        try {
            patched = *top == listing_seq_ ? listing_ : patched_listing(*top);
        } catch (...) {
            // A patch in place may have stopped halfway: the next listing reads the table again.
            listing_.reset();
            listing_seq_ = -1;
            throw;
        }
        if (patched) {
            listing_ = std::move(patched);
            listing_seq_ = *top;
            listing_version_ = version;
            return listing_;
        }
    }
    listing_ = read_listing();
    listing_seq_ = top.value_or(-1);
    listing_version_ = version;
    return listing_;
}

std::shared_ptr<FileListing> FileLibraryRepository::read_listing() const {
    SQLite::Database& db = listing_db();
    auto listing = std::make_shared<FileListing>();
    listing->category_names_ = read_category_names(db);
    // Read in table order and sorted here: SQLite's sorter copied every wide row once more and
    // took as long as the read itself.
    std::vector<qint64> rowids;
    const QList<AssetRecord> rows = read_rows(LISTING_SELECT, QVariantList{file_library::UNCATEGORIZED_NAME}, &rowids);
    listing->entries_.resize(static_cast<size_t>(rows.size()));
    QHash<QString, std::pair<QString, QString>> shared;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        FileListing::Entry& entry = listing->entries_[static_cast<size_t>(i)];
        entry.record = rows[i];
        entry.rowid = rowids[static_cast<size_t>(i)];
        entry.modified = rows[i].text(QStringLiteral("modified_at"));
        entry.imported = rows[i].text(QStringLiteral("imported_at"));
        listing->describe(entry, shared);
    }
    std::sort(listing->entries_.begin(), listing->entries_.end(), &FileListing::before);
    listing->collect_extensions();
    return listing;
}

std::shared_ptr<FileListing> FileLibraryRepository::patched_listing(qint64 top) const {
    SQLite::Database& db = listing_db();
    const FileListing& old = *listing_;
    const auto limit = static_cast<qint64>(old.entries_.size() / 4 + 64);
    if (top < listing_seq_ || top - listing_seq_ > 4 * limit) return nullptr;
    QSet<QString> touched;
    bool categories_touched = false;
    {
        SQLite::Statement log(db, "SELECT seq, file_id FROM file_change_log WHERE seq > ? AND seq <= ? ORDER BY seq");
        log.bind(1, static_cast<int64_t>(listing_seq_));
        log.bind(2, static_cast<int64_t>(top));
        qint64 expected = listing_seq_ + 1;
        while (log.executeStep()) {
            // A gap: the entries were trimmed away, or the log was rewritten from outside.
            if (log.getColumn(0).getInt64() != expected++) return nullptr;
            if (log.getColumn(1).isNull()) {
                categories_touched = true;
            } else {
                touched.insert(column_text(log.getColumn(1)));
            }
        }
        if (expected != top + 1) return nullptr;
    }
    QHash<QString, QString> category_names = categories_touched ? read_category_names(db) : old.category_names_;
    if (categories_touched) {
        // A renamed or removed category changes the name its files are listed and found under.
        QSet<QString> renamed;
        for (auto it = old.category_names_.cbegin(); it != old.category_names_.cend(); ++it) {
            const auto now = category_names.constFind(it.key());
            if (now == category_names.cend() || now.value() != it.value()) renamed.insert(it.key());
        }
        for (auto it = category_names.cbegin(); it != category_names.cend(); ++it) {
            if (!old.category_names_.contains(it.key())) renamed.insert(it.key());
        }
        if (!renamed.isEmpty()) {
            for (const FileListing::Entry& entry : old.entries_) {
                if (entry.has_category && renamed.contains(entry.category_id)) touched.insert(entry.id);
            }
        }
    }
    if (touched.size() > limit) return nullptr;

    QList<AssetRecord> rows;
    std::vector<qint64> rowids;
    if (!touched.isEmpty()) {
        QJsonArray ids;
        for (const QString& id : std::as_const(touched)) ids.append(id);
        rows = read_rows(LISTING_SELECT + QStringLiteral(" WHERE f.id IN (SELECT value FROM json_each(?))"),
                         QVariantList{file_library::UNCATEGORIZED_NAME,
                                      QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact))},
                         &rowids);
    }

    // Everything is read: from here the listing changes without a failure in between that could
    // leave it half patched. A listing that nobody else holds is patched where it lies: a copy
    // of tens of thousands of entries into a fresh allocation cost several times the patch.
    const bool in_place = listing_.use_count() == 1;
    std::shared_ptr<FileListing> listing = in_place ? listing_ : std::make_shared<FileListing>();
    listing->category_names_ = std::move(category_names);
    // Rows of an extension the listing already holds keep sharing its texts.
    QHash<QString, std::pair<QString, QString>> shared;
    std::vector<FileListing::Entry> fresh(static_cast<size_t>(rows.size()));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        FileListing::Entry& entry = fresh[static_cast<size_t>(i)];
        entry.record = rows[i];
        entry.rowid = rowids[static_cast<size_t>(i)];
        entry.modified = rows[i].text(QStringLiteral("modified_at"));
        entry.imported = rows[i].text(QStringLiteral("imported_at"));
        listing->describe(entry, shared);
    }
    std::sort(fresh.begin(), fresh.end(), &FileListing::before);

    if (in_place) {
        // The untouched rows close up in their order, then the fresh ones are merged in from the
        // back, each where it now belongs.
        std::vector<FileListing::Entry>& entries = listing->entries_;
        if (!touched.isEmpty()) {
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [&](const FileListing::Entry& entry) { return touched.contains(entry.id); }),
                          entries.end());
        }
        size_t kept = entries.size();
        size_t next = fresh.size();
        entries.resize(kept + next);
        size_t place = entries.size();
        while (next > 0) {
            if (kept > 0 && FileListing::before(fresh[next - 1], entries[kept - 1])) {
                entries[--place] = std::move(entries[--kept]);
            } else {
                entries[--place] = std::move(fresh[--next]);
            }
        }
    } else {
        // The untouched rows keep their order; the fresh ones are merged in where they now belong.
        listing->entries_.reserve(old.entries_.size() + fresh.size());
        auto next = fresh.begin();
        for (const FileListing::Entry& entry : old.entries_) {
            if (touched.contains(entry.id)) continue;
            while (next != fresh.end() && FileListing::before(*next, entry))
                listing->entries_.push_back(std::move(*next++));
            listing->entries_.push_back(entry);
        }
        while (next != fresh.end()) listing->entries_.push_back(std::move(*next++));
    }
    listing->collect_extensions();
    return listing;
}

}  // namespace qimu
