/*
 * Reads the library's tables into compact in-memory arrays that listings, filters and searches can
 * scan without going back to SQLite. A full load turns each asset row into a record, an entry of
 * small ids and flags, and one folded search text, all three sharing one index. It then sorts and
 * renumbers them, and only afterwards attaches folder data, because that is stored by final
 * position. A second, shorter path reads just the newest rows through the created-order index and
 * runs them through the same row conversion and navigation test, giving up whenever its answer
 * could differ from the full load's.
 */
#include "library/library_snapshot_p.h"

#include <algorithm>
#include <numeric>
#include <tuple>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QFileInfo>

#include "core/text.h"
#include "library/config.h"

namespace qimu {

// Order matters: add() reads the f-th name from slot R_SEARCH + f. The last name is no table
// column but the alias that RECORD_SELECT computes.
const QStringList SEARCH_FIELDS = {"model_no", "name",          "description",   "style_tags",
                                   "bag_type", "material_tags", "color_tags",    "element",
                                   "tags",     "notes",         "folder_display"};

// "a/Photo.JPG" gives ".jpg" and "x.tar.gz" gives ".gz"; "name", ".hidden" and "name." all give an
// empty string.
QString lower_suffix(const QString& path) {
    // Python's Path.suffix: the last dot of the final component, not a leading one.
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // No dot at all arrives here as -1, a leading dot as 0.
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot).toLower();
}

namespace {

// Every column of an asset and the names of its non-system folders; the caller adds the order.
const char* const RECORD_SELECT =
    "SELECT i.*, COALESCE((SELECT GROUP_CONCAT(f.name, ?) FROM asset_folders af "
    "JOIN folders f ON f.id = af.folder_id WHERE af.asset_id = i.id AND f.is_system = 0), '') "
    "AS folder_display FROM inspirations i";
// Keep in step with the choice of `field` in PreparedNavigation: a key added only here would be
// read as materials.
const QStringList NAV_FIELD_KEYS = {"series", "bag_type", "color_tags", "material_tags"};

}  // namespace

// first_records() names this index in INDEXED BY, so SQLite refuses its statements when the index
// is absent. The SQL below spells the name out again; change both together.
const char* const CREATED_ORDER_INDEX = "inspirations_created_order";
// SQLite can walk this index backwards, which yields created_at DESC, id DESC without a sort.
const char* const CREATED_ORDER_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS inspirations_created_order ON inspirations(created_at, id)";

// Resolves the key once, so that testing an entry need not parse text again. A key matching no
// branch, such as "all", leaves `mode` at its default. `wanted` is looked up among the values
// interned so far, so an instance built before more rows are added may miss a value they bring.
PreparedNavigation::PreparedNavigation(const LibraryRepository::Snapshot& snapshot, const QString& nav_key) {
    if (nav_key == QLatin1String("trash"))
        mode = Mode::Trash;
    else if (nav_key == QLatin1String("untagged"))
        mode = Mode::Untagged;
    else if (nav_key == QLatin1String("tags"))
        mode = Mode::Tags;
    else if (nav_key == QLatin1String("favorite"))
        mode = Mode::Favorite;
    else if (nav_key == QLatin1String("smart:rating"))
        mode = Mode::Rating;
    else if (nav_key == QLatin1String("smart:incomplete"))
        mode = Mode::Incomplete;
    else {
        // Only the first colon splits: "series:a:b" looks for the value "a:b". Without a colon the
        // name stays empty and matches no field key.
        const qsizetype colon = nav_key.indexOf(QLatin1Char(':'));
        const QString name = colon > 0 ? nav_key.left(colon) : QString();
        if (NAV_FIELD_KEYS.contains(name)) {
            mode = Mode::Field;
            wanted = snapshot.folded_id(case_fold(nav_key.mid(colon + 1).trimmed()));
            field = name == "series"       ? Snapshot::Series
                    : name == "bag_type"   ? Snapshot::BagTypes
                    : name == "color_tags" ? Snapshot::Colors
                                           : Snapshot::Materials;
        }
    }
}

// Appends exactly one element to each of search_texts, entries and records, which keeps their
// indexes aligned. read_from() must have run before, since the column slots are resolved through
// it.
void LibraryRepository::Snapshot::add(AssetRecord record) {
    Entry e;
    e.id = integer(record, R_ID);
    e.deleted = integer(record, R_DELETED) != 0;
    e.favorite = integer(record, R_FAVORITE) != 0;
    const QString image_path = text(record, R_IMAGE);
    e.image_blank = image_path.trimmed().isEmpty();
    // A rating not found in RATINGS gives -1, which is raised to 0 and so counts as the first one.
    e.rating =
        static_cast<qint8>(std::max<qsizetype>(0, RATINGS.indexOf(normalize_asset_rating(variant(record, R_RATING)))));
    e.suffix = intern(suffix_index, lower_suffix(image_path), &suffix_texts);
    // Folding maps each character on its own, so the joined fields are folded in one go.
    QString fields[64];
    const qsizetype field_count = std::min<qsizetype>(SEARCH_FIELDS.size(), 64);
    qsizetype length = field_count;
    for (qsizetype f = 0; f < field_count; ++f) {
        fields[f] = text(record, R_SEARCH + static_cast<int>(f));
        length += fields[f].size();
    }
    QString joined;
    joined.reserve(length);
    for (qsizetype f = 0; f < field_count; ++f) {
        // The separator keeps a query from matching across two neighbouring fields: "ab" followed
        // by "cd" must not be found by "bc".
        if (f > 0) joined += SEARCH_SEPARATOR;
        joined += fields[f];
    }
    search_texts.push_back(case_fold(joined));
    // Listed in the order of the field enum, because raw[] and the item slices are later indexed
    // by names such as Tags and BagTypes.
    static const int reads[FieldCount] = {R_COLORS, R_TAGS, R_BAG, R_MATERIALS, R_SERIES};
    QString raw[FieldCount];
    for (int f = 0; f < FieldCount; ++f) {
        raw[f] = text(record, reads[f]);
        const QStringList items = split_values(raw[f]);
        // folded_pool and raw_pool grow together, so one slice addresses both. With 7 items
        // pooled, a field of three gets begin 7 and count 3, covering places 7 to 9.
        e.item_begin[f] = static_cast<quint32>(folded_pool.size());
        // The count is 16 bits wide; items past 65535 are dropped rather than letting it wrap.
        e.item_count[f] = static_cast<quint16>(std::min<qsizetype>(items.size(), 65535));
        for (qsizetype k = 0; k < e.item_count[f]; ++k) {
            // Item texts repeat across the library: each stored spelling is folded once.
            const int raw_id = intern(raw_index, items[k], &raw_texts);
            // Relies on intern() numbering new texts in sequence: with 3 spellings known, a new
            // one gets id 3, equal to the size, and is folded now; a repeated one gets a lower id
            // and reuses its result.
            if (raw_id == static_cast<int>(raw_folded.size())) {
                raw_folded.push_back(intern(folded_index, case_fold(items[k])));
            }
            folded_pool.push_back(raw_folded[static_cast<size_t>(raw_id)]);
            raw_pool.push_back(raw_id);
        }
    }
    e.tags_blank = raw[Tags].trimmed().isEmpty();
    e.bag_blank = raw[BagTypes].trimmed().isEmpty();
    e.material_blank = raw[Materials].trimmed().isEmpty();
    e.color_blank = raw[Colors].trimmed().isEmpty();
    entries.push_back(e);
    // Moved last, since the reads above still need the record.
    records.append(std::move(record));
}

// Run once, after the last add() and before anything is stored by entry position. The item pools
// stay where they are, as each entry carries its own offsets into them.
void LibraryRepository::Snapshot::sort_orders() {
    // The texts are fetched once here, so that the comparisons do not read them from the records
    // again and again.
    std::vector<std::tuple<QString, QString, QString>> times;
    times.reserve(records.size());
    for (const AssetRecord& r : records) {
        times.emplace_back(text(r, R_CREATED), text(r, R_LAST_USED), text(r, R_UPDATED));
    }
    by_created.resize(entries.size());
    std::iota(by_created.begin(), by_created.end(), 0);
    by_recent = by_created;
    std::stable_sort(by_created.begin(), by_created.end(), [&](int a, int b) {
        const QString& x = std::get<0>(times[static_cast<size_t>(a)]);
        const QString& y = std::get<0>(times[static_cast<size_t>(b)]);
        if (x != y) return x > y;
        return entries[static_cast<size_t>(a)].id > entries[static_cast<size_t>(b)].id;
    });
    // Last use first, then last update, then id, all descending. An empty last-used text sorts
    // after every non-empty one.
    std::stable_sort(by_recent.begin(), by_recent.end(), [&](int a, int b) {
        const auto& x = times[static_cast<size_t>(a)];
        const auto& y = times[static_cast<size_t>(b)];
        if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) > std::get<1>(y);
        if (std::get<2>(x) != std::get<2>(y)) return std::get<2>(x) > std::get<2>(y);
        return entries[static_cast<size_t>(a)].id > entries[static_cast<size_t>(b)].id;
    });
    // Store everything in the (created_at, id) order that most locations show, so that a pass
    // over the library reads memory in sequence.
    const size_t n = entries.size();
    // Maps an old index to its new one. If ids 9, 8, 7 arrive and by_created is {2, 0, 1},
    // position becomes {1, 2, 0}: id 9 moves to slot 1, and id_desc reads slots 1, 2, 0.
    std::vector<int> position(n);
    for (size_t k = 0; k < n; ++k) position[static_cast<size_t>(by_created[k])] = static_cast<int>(k);
    QList<AssetRecord> sorted_records;
    sorted_records.reserve(records.size());
    std::vector<Entry> sorted_entries;
    sorted_entries.reserve(n);
    std::vector<QString> sorted_texts;
    sorted_texts.reserve(n);
    for (int old : by_created) {
        sorted_records.append(records[old]);
        sorted_entries.push_back(entries[static_cast<size_t>(old)]);
        // Each old slot is visited once, so its text can be moved out.
        sorted_texts.push_back(std::move(search_texts[static_cast<size_t>(old)]));
    }
    id_desc.resize(n);  // records arrived in id-descending order
    for (size_t k = 0; k < n; ++k) id_desc[k] = position[k];
    for (int& r : by_recent) r = position[static_cast<size_t>(r)];
    records = std::move(sorted_records);
    entries = std::move(sorted_entries);
    search_texts = std::move(sorted_texts);
    // Storage now follows this order, so the list becomes 0, 1, 2 and so on.
    std::iota(by_created.begin(), by_created.end(), 0);
}

// Expects a folded query. One containing the separator could match across a field boundary in the
// joined text, so the fields are then folded and tested one at a time.
bool LibraryRepository::Snapshot::matches_search(size_t i, const QString& query) const {
    if (query.contains(SEARCH_SEPARATOR)) {
        for (const QString& field : SEARCH_FIELDS) {
            if (case_fold(records[static_cast<qsizetype>(i)].text(field)).contains(query)) return true;
        }
        return false;
    }
    return search_texts[i].contains(query);
}

// Includes the folder itself; an unknown id gives an empty set. If 1 holds 2 and 3, and 2 holds 4,
// the result for 1 is all four.
QSet<qint64> LibraryRepository::Snapshot::descendants(qint64 folder_id) const {
    QSet<qint64> out;
    if (!folder_ids.contains(folder_id)) return out;
    QList<qint64> stack{folder_id};
    while (!stack.isEmpty()) {
        const qint64 id = stack.takeLast();
        // Also ends the walk if parent links form a loop.
        if (out.contains(id)) continue;
        out.insert(id);
        stack += children.value(id);
    }
    return out;
}
// An asset held by both a folder and its subfolder counts once. Trashed assets are included, as
// memberships are not filtered by state.
QSet<qint64> LibraryRepository::Snapshot::folder_assets(qint64 folder_id) const {
    QSet<qint64> out;
    for (qint64 f : descendants(folder_id)) {
        for (qint64 a : members.value(f)) out.insert(a);
    }
    return out;
}

// Returns null when `cancel` is set, which is looked at only between asset rows. `version` is
// stored as given, not checked against the database.
std::shared_ptr<LibraryRepository::Snapshot> LibraryRepository::Snapshot::load(SQLite::Database& db, qint64 version,
                                                                             const std::atomic<bool>* cancel) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->data_version = version;
    {
        // Descending id is required: sort_orders() derives id_desc from the arrival order, and the
        // reservation below takes the first id as the highest.
        SQLite::Statement q(db, std::string(RECORD_SELECT) + " ORDER BY i.id DESC");
        q.bind(1, FOLDER_DISPLAY_SEPARATOR.toStdString());
        auto table = std::make_shared<AssetRecord::Table>(q);
        snapshot->read_from(table.get());
        bool first = true;
        while (q.executeStep()) {
            if (cancel && cancel->load(std::memory_order_relaxed)) return nullptr;
            const qsizetype row = table->append(q);
            // A highest id of 1200 reserves 1200 places. The clamp stops a huge id from reserving
            // more than 1048576; further rows still fit, by growing.
            if (first) {
                // Rows come by id, highest first: no more rows than that id, and rarely many fewer.
                snapshot->reserve(std::clamp<qint64>(table->integer(row, snapshot->read_columns[R_ID]), 0, 1 << 20));
                first = false;
            }
            snapshot->add(AssetRecord(table, row));
        }
        table->squeeze();
    }
    // Must precede the folder slices below, which are stored by entry position.
    snapshot->sort_orders();
    QSet<qint64> system_ids;
    QHash<qint64, QList<qint64>> direct_folders;
    {
        SQLite::Statement q(db, "SELECT id, parent_id, is_system FROM folders");
        while (q.executeStep()) {
            const qint64 id = q.getColumn(0).getInt64();
            snapshot->folder_ids.insert(id);
            if (!q.getColumn(1).isNull()) snapshot->children[q.getColumn(1).getInt64()].append(id);
            if (q.getColumn(2).getInt64() != 0) system_ids.insert(id);
        }
    }
    {
        SQLite::Statement q(db, "SELECT asset_id, folder_id FROM asset_folders");
        while (q.executeStep()) {
            const qint64 asset = q.getColumn(0).getInt64(), folder = q.getColumn(1).getInt64();
            snapshot->members[folder].append(asset);
            snapshot->categorized.insert(asset);
            // Membership of a system folder still counts in members and categorized, but not in
            // the asset's own folder list. An asset held only by one is categorized with a folder
            // count of 0.
            if (!system_ids.contains(folder)) direct_folders[asset].append(folder);
        }
        const size_t n = snapshot->entries.size();
        snapshot->folder_begin.resize(n);
        snapshot->folder_count.resize(n);
        for (size_t k = 0; k < n; ++k) {
            const QList<qint64> held = direct_folders.value(snapshot->entries[k].id);
            snapshot->folder_begin[k] = static_cast<quint32>(snapshot->folder_pool.size());
            snapshot->folder_count[k] = static_cast<quint16>(std::min<qsizetype>(held.size(), 65535));
            for (qsizetype j = 0; j < snapshot->folder_count[k]; ++j) snapshot->folder_pool.push_back(held[j]);
        }
    }
    snapshot->folder_paths = folder_paths_on(db);
    return snapshot;
}

// No value means the caller must wait for the full load. A list shorter than `limit`, even an
// empty one, is a complete answer: the table ran out.
std::optional<QList<AssetRecord>> LibraryRepository::Snapshot::first_records(SQLite::Database& db,
                                                                           const QString& nav_key, int limit,
                                                                           int max_examined) {
    // "recent" and "random" use other orders, and the folder locations need memberships, which are
    // not read here.
    if (limit <= 0 || nav_key == QLatin1String("recent") || nav_key == QLatin1String("random") ||
        nav_key == QLatin1String("uncategorized") || nav_key.startsWith(QLatin1String("folder:"))) {
        return std::nullopt;
    }
    const std::string index = std::string(" INDEXED BY ") + CREATED_ORDER_INDEX;
    // SQLite orders by storage class before bytes, the load by the times' text: the two agree
    // while every time is text, which the index's two ends tell.
    for (const char* direction : {" ASC", " DESC"}) {
        SQLite::Statement q(db, "SELECT typeof(created_at) FROM inspirations" + index + " ORDER BY created_at" +
                                    direction + " LIMIT 1");
        // NULL and numbers sort before text and blobs after it, so the lowest and highest entries
        // reveal any of them. An empty table passes.
        if (q.executeStep() && q.getColumn(0).getString() != "text") return std::nullopt;
    }
    SQLite::Statement q(db, std::string(RECORD_SELECT) + index + " ORDER BY i.created_at DESC, i.id DESC");
    q.bind(1, FOLDER_DISPLAY_SEPARATOR.toStdString());
    auto table = std::make_shared<AssetRecord::Table>(q);
    Snapshot head;  // the rows read so far
    head.read_from(table.get());
    QList<AssetRecord> out;
    bool more = true;
    while (more && out.size() < limit) {
        const size_t begin = head.entries.size();
        // The size test comes first, so a full batch does not step the query and lose a row.
        while (head.entries.size() < begin + 256 && (more = q.executeStep())) {
            head.add(AssetRecord(table, table->append(q)));
        }
        // Checked after each batch and before matching it: with a maximum of 4096, sixteen batches
        // of 256 pass, and one more row ends the attempt.
        if (head.entries.size() > static_cast<size_t>(max_examined)) return std::nullopt;
        // Built again for each batch: a wanted value first met in this batch gets its id here.
        const PreparedNavigation navigation(head, nav_key);
        // Starts at this batch's first row; earlier rows were already tested.
        for (size_t k = begin; k < head.entries.size() && out.size() < limit; ++k) {
            if (!navigation.matches(head, head.entries[k])) continue;
            // Bytes and UTF-16 units order ASCII alike; once a row taken is ASCII, every row the
            // index puts after it also sorts after it in the load's order.
            const AssetRecord& record = head.records[static_cast<qsizetype>(k)];
            const QString created = head.text(record, R_CREATED);
            if (std::any_of(created.cbegin(), created.cend(), [](QChar c) { return c.unicode() > 0x7F; })) {
                return std::nullopt;
            }
            out.append(record);
        }
    }
    return out;
}

}  // namespace qimu
