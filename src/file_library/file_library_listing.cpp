// The page's listing held in memory: one read of the catalogue, then every view, filter and
// search answered from it.

#include <algorithm>
#include <set>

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

QList<AssetRecord> FileListing::rows(const QString& view, const FileQuery& query) const {
    const bool trash = view == QStringLiteral("trash");
    const bool uncategorized = view == QStringLiteral("uncategorized");
    const bool recent = view == QStringLiteral("recent");
    const bool favorites = view == QStringLiteral("favorites");
    const bool category = view == QStringLiteral("category");
    const QString extension = bare_extension(query.extension);
    const QString folded_extension = extension.isEmpty() ? QString() : case_fold(extension);
    const QString term = case_fold(query.search.trimmed());

    std::vector<const Entry*> chosen;
    chosen.reserve(entries_.size());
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
        chosen.push_back(&entry);
    }
    if (recent) {
        // The listing is already newest modified first; the last opening goes before that.
        std::stable_sort(chosen.begin(), chosen.end(),
                         [](const Entry* a, const Entry* b) { return a->last_opened > b->last_opened; });
    }
    QList<AssetRecord> out;
    out.reserve(static_cast<qsizetype>(chosen.size()));
    for (const Entry* entry : chosen) out.append(entry->record);
    return out;
}

std::shared_ptr<const FileListing> FileLibraryRepository::listing() const {
    const std::lock_guard lock(listing_mutex_);
    SQLite::Database& db = listing_db();
    // Changes by any other connection move this number; the listing connection writes nothing.
    // An in-memory store shares one cache between its connections and is always read again.
    const qint64 version = db.execAndGet("PRAGMA data_version").getInt64();
    if (listing_ && version == listing_version_ && !in_memory()) return listing_;

    auto listing = std::make_shared<FileListing>();
    {
        SQLite::Statement names(db, "SELECT id, name FROM file_categories");
        while (names.executeStep())
            listing->category_names_.insert(column_text(names.getColumn(0)), column_text(names.getColumn(1)));
    }
    // Read in table order and sorted here: SQLite's sorter copied every wide row once more and
    // took as long as the read itself.
    const QList<AssetRecord> rows =
        read_rows(QStringLiteral("SELECT f.*, COALESCE(c.name, ?) AS category_name FROM managed_files f "
                                 "LEFT JOIN file_categories c ON c.id = f.category_id"),
                  QVariantList{file_library::UNCATEGORIZED_NAME});
    struct Order {
        QString modified;
        QString imported;
        qsizetype row;
    };
    std::vector<Order> order;
    order.reserve(static_cast<size_t>(rows.size()));
    const QString modified_key = QStringLiteral("modified_at");
    const QString imported_key = QStringLiteral("imported_at");
    for (qsizetype i = 0; i < rows.size(); ++i)
        order.push_back({rows[i].text(modified_key), rows[i].text(imported_key), i});
    // Newest modified first, then newest imported: the order of every other listing. The times
    // are ASCII, so comparing them as text here orders them as SQLite does.
    std::stable_sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
        return a.modified != b.modified ? a.modified > b.modified : a.imported > b.imported;
    });
    listing->entries_.reserve(static_cast<size_t>(rows.size()));
    QHash<QString, QString> shared_extensions;
    std::set<QByteArray> extensions;
    const QString name_key = QStringLiteral("display_name");
    const QString extension_key = QStringLiteral("extension");
    const QString notes_key = QStringLiteral("notes");
    const QString category_key = QStringLiteral("category_id");
    const QString opened_key = QStringLiteral("last_opened_at");
    const QString trashed_key = QStringLiteral("is_trashed");
    const QString favorite_key = QStringLiteral("is_favorite");
    for (const Order& place : order) {
        const AssetRecord& row = rows[place.row];
        FileListing::Entry entry;
        entry.record = row;
        const QVariant category_id = row.value(category_key);
        entry.has_category = !category_id.isNull();
        if (entry.has_category) entry.category_id = category_id.toString();
        const QVariant opened = row.value(opened_key);
        entry.opened = !opened.isNull();
        if (entry.opened) entry.last_opened = opened.toString();
        entry.trashed = row.value(trashed_key).toLongLong() == 1;
        entry.favorite = row.value(favorite_key).toLongLong() == 1;
        const QString extension = row.text(extension_key);
        auto shared = shared_extensions.find(extension);
        if (shared == shared_extensions.end()) shared = shared_extensions.insert(extension, case_fold(extension));
        entry.extension = shared.value();
        if (!entry.trashed && !extension.isEmpty()) extensions.insert(ascii_lower(extension).toUtf8());
        // The category joins on its id, as the SQL listing does: a name only for one that exists.
        const QString category_name =
            entry.has_category ? listing->category_names_.value(entry.category_id) : QString();
        entry.haystack = quick_case_fold(row.text(name_key) + FileListing::SEARCH_SEPARATOR + extension +
                                         FileListing::SEARCH_SEPARATOR + category_name + FileListing::SEARCH_SEPARATOR +
                                         row.text(notes_key));
        listing->entries_.push_back(std::move(entry));
    }
    // Byte order of the UTF-8 text, as SQLite sorts it.
    for (const QByteArray& extension : extensions) listing->extensions_.append(QString::fromUtf8(extension));
    listing_ = listing;
    listing_version_ = version;
    return listing_;
}

}  // namespace qimu
