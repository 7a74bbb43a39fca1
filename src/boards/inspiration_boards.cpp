/*
 * Stores inspiration boards and their cards in an SQLite file or a shared in-memory database, and
 * converts rows to string-keyed maps and back. Cards that are added, copied or saved as a whole
 * pass through normalize_board_items, which settles ids, groups and column links, before
 * insert_card writes them. Changes to boards and cards run inside transaction(), while reads open
 * their own connection through connect(). The constructor creates or upgrades the schema of a
 * writable store first, so later calls can rely on its tables. replace_items leaves unchanged rows
 * alone when the caller passes the record filled by remember_items or by its previous save.
 */
#include "boards/inspiration_boards.h"

#include <chrono>
#include <cmath>
#include <numeric>
#include <exception>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>

#include "core/json.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "library/config.h"

namespace qimu {
namespace {

const QString READ_ONLY_MESSAGE = QStringLiteral("当前为只读模式，不能修改灵感板。");
// Thrown when the read-only constructor finds no database file, and again by connect(), because
// the file can disappear between two reads.
const QString NO_FILE_MESSAGE = QStringLiteral("只读模式下不存在灵感板数据库，无法初始化。");
// Shared by the read-only check, for a wrong header or an SQLite exception, and by
// open_board_store, for an SQLite exception that reaches it.
const QString DAMAGED_MESSAGE = QStringLiteral("灵感板数据库已损坏，请从备份恢复。");
const QString BOARD_MISSING_MESSAGE = QStringLiteral("灵感板不存在。");

// Chained arg() calls fill the lowest-numbered marker first, so the file's version lands in %1 and
// the supported one in %2. Swapping the calls would swap the meaning of the message.
QString version_message(int version) {
    return QStringLiteral("灵感板数据库版本 %1 高于程序支持版本 %2。").arg(version).arg(BOARD_SCHEMA_VERSION);
}

// Every statement says IF NOT EXISTS, so initialise() can run the whole text on each start. A
// table that already exists is left as it is, which is why columns that came later to boards need
// their own ALTER TABLE there, and why the index over pinned is created there and not here.
// Deleting a board row takes its cards, card groups and snapshots with it, while deleting a group
// row just clears group_id in the rows that used it; both need foreign keys switched on for the
// connection.
const char* const SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS board_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS boards (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    group_id TEXT REFERENCES board_groups(id) ON DELETE SET NULL,
    template_type TEXT NOT NULL DEFAULT '',
    canvas_type TEXT NOT NULL DEFAULT 'infinite',
    canvas_width REAL NOT NULL DEFAULT 1920,
    canvas_height REAL NOT NULL DEFAULT 1080,
    background_type TEXT NOT NULL DEFAULT 'color',
    background_value TEXT NOT NULL DEFAULT '#F7F6F2',
    notes TEXT NOT NULL DEFAULT '',
    is_favorite INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    pinned INTEGER NOT NULL DEFAULT 0,
    pin_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_opened_at TEXT NOT NULL,
    viewport_x REAL NOT NULL DEFAULT 0,
    viewport_y REAL NOT NULL DEFAULT 0,
    viewport_scale REAL NOT NULL DEFAULT 1.0
);
CREATE TABLE IF NOT EXISTS board_item_groups (
    id TEXT PRIMARY KEY,
    board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS board_items (
    id TEXT PRIMARY KEY,
    board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE CASCADE,
    item_type TEXT NOT NULL,
    asset_id INTEGER,
    attachment_path TEXT NOT NULL DEFAULT '',
    source_url TEXT NOT NULL DEFAULT '',
    title TEXT NOT NULL DEFAULT '',
    text_content TEXT NOT NULL DEFAULT '',
    structured_data_json TEXT NOT NULL DEFAULT '{}',
    x REAL NOT NULL DEFAULT 0,
    y REAL NOT NULL DEFAULT 0,
    width REAL NOT NULL DEFAULT 280,
    height REAL NOT NULL DEFAULT 180,
    rotation REAL NOT NULL DEFAULT 0,
    z_index REAL NOT NULL DEFAULT 0,
    opacity REAL NOT NULL DEFAULT 1,
    is_locked INTEGER NOT NULL DEFAULT 0,
    group_id TEXT REFERENCES board_item_groups(id) ON DELETE SET NULL,
    style_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS board_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    template_type TEXT NOT NULL,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS board_recovery_snapshots (
    id TEXT PRIMARY KEY,
    board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE CASCADE,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    is_clean INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS board_settings (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_boards_group ON boards(group_id, is_deleted, sort_order);
CREATE INDEX IF NOT EXISTS idx_boards_recent ON boards(is_deleted, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_items_board ON board_items(board_id, z_index);
CREATE INDEX IF NOT EXISTS idx_items_asset ON board_items(asset_id);
CREATE INDEX IF NOT EXISTS idx_items_attachment ON board_items(attachment_path);
CREATE INDEX IF NOT EXISTS idx_snapshots_board ON board_recovery_snapshots(board_id, created_at DESC);
)SQL";

// Builds a template card without an id or z_index: normalize_board_items supplies the id when a
// board is made, and insert_card takes the stacking value from the card's position in the list.
// Empty structured data and style are left out and end up stored as empty objects or as what the
// normaliser adds.
QVariantMap card(const QString& type, const QString& title, const QString& text, int x, int y, int w, int h,
                 const QVariantMap& structured = {}, const QVariantMap& style = {}) {
    QVariantMap c{{"item_type", type}, {"title", title}, {"text_content", text}, {"x", x}, {"y", y},
                  {"width", w},        {"height", h}};
    if (!structured.isEmpty()) c.insert("structured_data", structured);
    if (!style.isEmpty()) c.insert("style", style);
    return c;
}

// List order matters in each template, because create_board uses the index as the stacking value:
// a card that lies over a column has to come after that column or it would be hidden behind it.
QList<QVariantMap> make_builtin_templates() {
    const QVariantMap empty_children{{"child_ids", QVariantList{}}};
    QList<QVariantMap> templates;

    QVariantList trend;
    trend << card("text", "趋势研究", "从宏观趋势到设计结论", 40, 30, 520, 110);
    const QStringList trend_columns{"宏观趋势", "消费者生活方式", "廓形趋势", "色彩趋势", "材质趋势",
                                    "五金趋势", "细节趋势",       "品牌案例", "设计结论"};
    const QVariantMap trend_style{{"background", "#F5F1E8"}, {"border", "#B8A88A"}, {"opacity", 0.55}};
    for (int i = 0; i < trend_columns.size(); ++i) {
        // Three columns to a row: i % 3 chooses the horizontal step and i / 3 the row. Index 4
        // gives x = 40 + 1 * 430 = 470 and y = 170 + 1 * 300 = 470. With cards of 390 by 250 this
        // leaves gaps of 40 sideways and 50 between rows.
        trend << card("column", trend_columns[i], "", 40 + (i % 3) * 430, 170 + (i / 3) * 300, 390, 250, empty_children,
                      trend_style);
    }
    // Lies inside the first column, which spans 40 to 430 across and 170 to 420 down. The colour
    // card after it lies in the same way inside the third column, which starts at x = 900.
    trend << card("note", "观察", "记录关键趋势证据", 70, 220, 250, 150);
    trend << card("color", "趋势色", "", 930, 220, 250, 150);
    // The id has to stay fixed: it is the key by which the INSERT OR IGNORE in initialise()
    // recognises a template that is already stored.
    templates << QVariantMap{{"id", "builtin-trend-research"},
                             {"name", "趋势研究板"},
                             {"template_type", "trend_research"},
                             {"items", trend}};

    QVariantList series;
    series << card("series_plan", "系列设计企划", "", 40, 30, 500, 330);
    const QStringList series_columns{"系列主题", "目标客群", "使用场景", "主推包型", "辅助包型", "色彩方案",
                                     "材质方案", "五金语言", "图案元素", "价格带",   "SKU规划",  "系列总结"};
    for (int i = 0; i < series_columns.size(); ++i) {
        // The grid starts at x = 580 to clear the plan card, whose right edge is at 40 + 500 =
        // 540. The last of the twelve columns, index 11, lands at x = 580 + 2 * 390 = 1360 and y =
        // 30 + 3 * 270 = 840.
        series << card("column", series_columns[i], "", 580 + (i % 3) * 390, 30 + (i / 3) * 270, 350, 230,
                       empty_children);
    }
    templates << QVariantMap{{"id", "builtin-series-plan"},
                             {"name", "系列设计企划板"},
                             {"template_type", "series_design"},
                             {"items", series}};

    QVariantList competitor;
    const QStringList competitor_columns{"竞品总览", "品牌A",    "品牌B",    "品牌C",    "价格对比",        "材质对比",
                                         "结构对比", "卖点对比", "用户评价", "可借鉴点", "风险和差异化方向"};
    for (int i = 0; i < competitor_columns.size(); ++i) {
        // Eleven columns leave the fourth row with two: index 10 lands at x = 30 + 420 = 450 and y
        // = 30 + 3 * 300 = 930.
        competitor << card("column", competitor_columns[i], "", 30 + (i % 3) * 420, 30 + (i / 3) * 300, 380, 260,
                           empty_children);
    }
    // Fits the second column, which spans 450 to 830 across and 30 to 290 down; this card ends at
    // 80 + 210 = 290, exactly on the lower edge.
    competitor << card("competitor", "竞品分析", "", 470, 80, 290, 210);
    templates << QVariantMap{{"id", "builtin-competitor-analysis"},
                             {"name", "竞品分析板"},
                             {"template_type", "competitor_analysis"},
                             {"items", competitor}};
    return templates;
}

// Accepts both Qt map types, since callers may hand over either; map_of turns a hash into the
// QVariantMap that the rest of the code expects.
bool is_map(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash; }
// An invalid variant and one that holds nullptr both count as missing. A null QString does not,
// because its type is still QString; text checks therefore also test for empty text.
bool is_null(const QVariant& v) { return !v.isValid() || v.typeId() == QMetaType::Nullptr; }

// Python truthiness, as the flags written by the editor expect.
bool truthy(const QVariant& v) {
    if (is_null(v)) return false;
    switch (v.typeId()) {
        case QMetaType::Bool:
            return v.toBool();
        case QMetaType::Double:
        case QMetaType::Float:
            return v.toDouble() != 0.0;
        // Any non-empty text is true, "0" and "false" included. QVariant::toBool() would call
        // those two false, so it cannot replace this case.
        case QMetaType::QString:
            return !v.toString().isEmpty();
        case QMetaType::QVariantList:
            return !v.toList().isEmpty();
        case QMetaType::QVariantMap:
            return !v.toMap().isEmpty();
        // Integer types end up here and count by value. A type that does not convert to a number
        // counts by whether its text is empty.
        default: {
            bool ok = false;
            const qlonglong n = v.toLongLong(&ok);
            return ok ? n != 0 : !v.toString().isEmpty();
        }
    }
}

// Missing values become an empty text and numbers become their decimal text, so an id held as the
// number 7 compares equal to "7".
QString text_of(const QVariant& v) { return is_null(v) ? QString() : v.toString(); }

// The fallback stands in for a missing, null or non-numeric value: the text "120" yields 120,
// while "wide" yields the fallback. A NaN held as a double passes through unchanged, which is why
// replace_items tests for it.
double number_of(const QVariantMap& card, const char* key, double fallback) {
    const QVariant v = card.value(QString::fromLatin1(key));
    if (is_null(v)) return fallback;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? d : fallback;
}

// A list or a plain text gives an empty map, so a caller that must tell "wrong type" from "empty"
// has to ask is_map first.
QVariantMap map_of(const QVariant& v) {
    if (v.typeId() == QMetaType::QVariantHash) {
        QVariantMap out;
        const QVariantHash h = v.toHash();
        for (auto it = h.begin(); it != h.end(); ++it) out.insert(it.key(), it.value());
        return out;
    }
    return v.toMap();
}

// A read-only store does not upgrade its file, so an older boards table can lack both pin columns.
// Filling in 0 gives callers the same keys for every file.
QVariantMap board_record(SQLite::Statement& q) {
    QVariantMap row = row_to_map(q);
    if (!row.contains("pinned")) row.insert("pinned", qlonglong(0));
    if (!row.contains("pin_order")) row.insert("pin_order", qlonglong(0));
    return row;
}

// take() removes the raw JSON columns from the row, so callers find the decoded maps under
// "structured_data" and "style" and never see both forms side by side.
QVariantMap card_record(SQLite::Statement& q) {
    QVariantMap row = row_to_map(q);
    QVariant sd = board_decoded(row.take("structured_data_json"), QVariantMap{});
    QVariant st = board_decoded(row.take("style_json"), QVariantMap{});
    // board_decoded already covers missing and unparsable text. This check covers valid JSON of
    // another shape: a stored "[1]" decodes to a list and becomes an empty map here.
    row.insert("structured_data", is_map(sd) ? map_of(sd) : QVariantMap{});
    row.insert("style", is_map(st) ? map_of(st) : QVariantMap{});
    return row;
}

// Writes one card in the caller's open transaction. The card must have been through
// normalize_board_items, which guarantees a non-empty id, and its group must already have a row
// from ensure_item_groups, or the foreign key refuses it. Both timestamps are set to `now`, so a
// card that is deleted and inserted again counts as newly created.
void insert_card(SQLite::Database& db, const QString& board_id, const QVariantMap& c, double default_z,
                 const QString& now) {
    QString type = text_of(c.value("item_type"));
    // A card without a kind is stored as a note, whereas an unknown kind throws and so ends the
    // whole batch it belongs to.
    if (type.isEmpty()) type = QStringLiteral("note");
    if (!card_types().contains(type)) throw BoardValidationError(QStringLiteral("不支持的卡片类型。"));
    QByteArray style;
    // A ready-made JSON text takes precedence over a `style` map and is stored as it stands.
    // Without one, anything but a map is stored as an empty object.
    if (c.contains("style_json") && c.value("style_json").typeId() == QMetaType::QString) {
        style = c.value("style_json").toString().toUtf8();
    } else {
        const QVariant s = c.value("style");
        style = board_json(is_map(s) ? s : QVariant(QVariantMap{}));
    }
    // The lower bound keeps a card from fading out completely: 0 becomes 0.05, 3 becomes 1.0, and
    // a missing value counts as 1.0.
    const double opacity = std::clamp(number_of(c, "opacity", 1.0), 0.05, 1.0);
    SQLite::Statement q(db,
                        "INSERT INTO board_items (id, board_id, item_type, asset_id, attachment_path, source_url, "
                        "title, text_content, structured_data_json, x, y, width, height, rotation, z_index, opacity, "
                        "is_locked, group_id, style_json, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The running index ties each bind below to its place in the column list above, so the two
    // must be changed together and kept in the same order.
    int i = 1;
    q.bind(i++, to_std(c.value("id").toString()));
    q.bind(i++, to_std(board_id));
    q.bind(i++, to_std(type));
    bind_value(q, i++, c.value("asset_id"));
    q.bind(i++, to_std(text_of(c.value("attachment_path"))));
    // Throws for a scheme other than HTTP or HTTPS, which also abandons the cards inserted earlier
    // in the same transaction.
    q.bind(i++, to_std(safe_url(c.value("source_url"))));
    q.bind(i++, to_std(text_of(c.value("title"))));
    q.bind(i++, to_std(text_of(c.value("text_content"))));
    q.bind(i++, board_json(c.value("structured_data")).toStdString());
    q.bind(i++, number_of(c, "x", 0));
    q.bind(i++, number_of(c, "y", 0));
    // Sizes have a floor of 40 by 30 pixels: a width of 10 is stored as 40, while a missing one
    // gets the 280 default.
    q.bind(i++, std::max(number_of(c, "width", 280), 40.0));
    q.bind(i++, std::max(number_of(c, "height", 180), 30.0));
    q.bind(i++, number_of(c, "rotation", 0));
    // `default_z` is the card's position in the list, or that position plus the number of cards
    // already on the board, so cards without a stacking value pile up in the order given.
    q.bind(i++, number_of(c, "z_index", default_z));
    q.bind(i++, opacity);
    q.bind(i++, truthy(c.value("is_locked")) ? 1 : 0);
    // The normaliser has already replaced a blank group with an invalid variant; an empty text
    // here would name a group that does not exist.
    bind_value(q, i++, c.value("group_id"));
    q.bind(i++, style.toStdString());
    q.bind(i++, to_std(now));
    q.bind(i++, to_std(now));
    q.exec();
}

// COUNT(*) yields one row even for a board without cards, so the result of the step needs no
// check.
qlonglong count_cards(SQLite::Database& db, const QString& board_id) {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM board_items WHERE board_id = ?");
    q.bind(1, to_std(board_id));
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// Gives every distinct non-empty group id a fresh "group-" id, the same one for the same old id.
void remap_groups(QVariantList& cards) {
    // A card group id is a primary key across all boards, and ensure_item_groups refuses one that
    // belongs to another board. Copied cards therefore need new ids, and the mapping keeps cards
    // that shared a group together. Ids are trimmed first, so " a" and "a" count as the same
    // group.
    QHash<QString, QString> mapping;
    for (QVariant& v : cards) {
        QVariantMap c = v.toMap();
        const QString old = text_of(c.value("group_id")).trimmed();
        if (old.isEmpty()) continue;
        if (!mapping.contains(old)) mapping.insert(old, QStringLiteral("group-") + short_id());
        c.insert("group_id", mapping.value(old));
        // `c` is a copy, so the changed map has to be put back into the list.
        v = c;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

bool same_card_value(const QVariant& a, const QVariant& b) {
    // Types are compared before values because QVariant's own comparison treats the integer 1 and
    // the double 1.0 as equal. Being stricter costs at most one needless write, whereas a change
    // taken for none would be lost.
    if (a.metaType() != b.metaType()) return false;
    switch (a.typeId()) {
        case QMetaType::QVariantMap: {
            const QVariantMap& x = *static_cast<const QVariantMap*>(a.constData());
            const QVariantMap& y = *static_cast<const QVariantMap*>(b.constData());
            // Two maps that still share their data cannot differ, so an untouched card is
            // recognised without walking its contents. put_if_different exists to preserve this
            // sharing.
            if (x.isSharedWith(y)) return true;
            if (x.size() != y.size()) return false;
            // QMap iterates in key order, so two maps with the same keys can be walked side by
            // side. The size check before this keeps `j` from running past its end.
            for (auto i = x.cbegin(), j = y.cbegin(); i != x.cend(); ++i, ++j)
                if (i.key() != j.key() || !same_card_value(i.value(), j.value())) return false;
            return true;
        }
        case QMetaType::QVariantList: {
            const QVariantList& x = *static_cast<const QVariantList*>(a.constData());
            const QVariantList& y = *static_cast<const QVariantList*>(b.constData());
            if (x.isSharedWith(y)) return true;
            if (x.size() != y.size()) return false;
            for (qsizetype i = 0; i < x.size(); ++i)
                if (!same_card_value(x.at(i), y.at(i))) return false;
            return true;
        }
        default:
            return a == b;
    }
}

// Inserting into a shared map makes it a separate copy even when the value is the same, and the
// quick test in same_card_value would then fail. A missing key counts as different, so a null
// value is still written once. The result tells the caller whether the map was touched.
bool put_if_different(QVariantMap& map, const QString& key, const QVariant& value) {
    const auto found = map.constFind(key);
    if (found != map.cend() && same_card_value(*found, value)) return false;
    map.insert(key, value);
    return true;
}

// insert_card throws for a kind that is not listed here, so a new kind must be added before a card
// of it can be saved. The list is built on the first call, which keeps it independent of the order
// in which static objects are initialised.
const QStringList& card_types() {
    static const QStringList types{"url",          "note",          "text",        "todo",        "arrow",
                                   "color",        "table",         "column",      "hardware",    "material",
                                   "free_text",    "competitor",    "asset_image", "group_frame", "series_plan",
                                   "brush_stroke", "external_image"};
    return types;
}

// create_board refuses a canvas type that is not in this list.
const QStringList& canvas_types() {
    static const QStringList types{"custom", "infinite", "a4_portrait", "a4_landscape", "presentation_16_9"};
    return types;
}

const QList<QVariantMap>& builtin_templates() {
    static const QList<QVariantMap> templates = make_builtin_templates();
    return templates;
}

// Id128 gives the UUID as 32 hexadecimal digits without braces or hyphens.
QString short_id() { return QUuid::createUuid().toString(QUuid::Id128); }

// The text has a fixed width and a fixed offset, so comparing two stamps as text compares them in
// time. The ORDER BY clauses on created_at and updated_at depend on that.
QString utc_now() {
    const auto now = std::chrono::system_clock::now();
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // QDateTime carries no more than milliseconds, so it formats the whole seconds and the
    // microseconds are appended by hand, padded to six digits. A remainder of 42 is written as
    // ".000042"; without the padding it would sort after larger fractions.
    const QDateTime at = QDateTime::fromSecsSinceEpoch(micros / 1000000, Qt::UTC);
    return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('.') +
           QStringLiteral("%1").arg(micros % 1000000, 6, 10, QLatin1Char('0')) + QStringLiteral("+00:00");
}

// The separators carry no blanks, which keeps the stored text short. The JSON columns and the
// template payloads are written through here.
QByteArray board_json(const QVariant& value) {
    return to_json_text(variant_to_json(value), JsonWriteStyle{-1, ",", ":", true, false});
}

// Returns the fallback for null, empty or unparsable text, so one damaged cell does not keep a
// whole board from loading. The shape of the result is not checked: valid JSON may decode to a
// list or a number, and callers that need a map test for it.
QVariant board_decoded(const QVariant& text, const QVariant& fallback) {
    if (is_null(text)) return fallback;
    const QByteArray bytes = text.typeId() == QMetaType::QByteArray ? text.toByteArray() : text.toString().toUtf8();
    if (bytes.isEmpty()) return fallback;
    try {
        return json_to_variant(parse_json(bytes));
    } catch (const std::exception&) {
        return fallback;
    }
}

// An empty address is allowed and means "none". A text without a scheme is refused, and so is a
// host with a port such as "localhost:8080", because the part before the colon reads as the
// scheme. "HTTPS:" in capitals passes, since only the comparison is in lower case; the text comes
// back trimmed but otherwise as typed.
QString safe_url(const QVariant& value) {
    const QString text = text_of(value).trimmed();
    if (text.isEmpty()) return text;
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.\\-]*):"));
    const QRegularExpressionMatch m = scheme.match(text);
    const QString s = m.hasMatch() ? m.captured(1).toLower() : QString();
    if (s != QLatin1String("http") && s != QLatin1String("https")) {
        throw BoardValidationError(QStringLiteral("网址只允许使用 HTTP 或 HTTPS。"));
    }
    return text;
}

// Makes ids, groups and column links consistent while keeping the number and order of the cards. A
// column's child list outranks a card's own container_id, and the first column to list a card gets
// it. Example: column A lists x and y, column B lists y and z, and card w names B as its
// container. A keeps x and y, and B ends with z and w.
QVariantList normalize_board_items(const QVariantList& items) {
    QList<QVariantMap> cards;
    QSet<QString> seen;
    for (const QVariant& v : items) {
        QVariantMap c = map_of(v);
        QString id = text_of(c.value("id")).trimmed();
        if (id.isEmpty()) id = short_id();
        // Ids are compared after trimming, so " a" and "a" collide. Two cards with one id could
        // not both be stored, because the id is the table's primary key, and links to that id
        // would be ambiguous.
        if (seen.contains(id)) throw BoardValidationError(QStringLiteral("灵感板卡片 UUID 重复：") + id);
        seen.insert(id);
        // Values that are already in their final form are left alone: the map then stays shared
        // with the caller's, which lets a save tell unchanged cards apart at the cost of a pointer.
        put_if_different(c, "id", id);

        QVariant sd = c.value("structured_data");
        // The JSON text is consulted when the map is missing or null; a structured_data value that
        // is present wins. Either way the text key is removed afterwards, so one form is left.
        if (is_null(sd) && c.contains("structured_data_json")) sd = board_decoded(c.value("structured_data_json"));
        if (c.value("structured_data").typeId() != QMetaType::QVariantMap)
            c.insert("structured_data", is_map(sd) ? map_of(sd) : QVariantMap{});
        if (c.contains("structured_data_json")) c.remove("structured_data_json");

        // A blank group becomes an invalid variant, meaning "no group". From here on every card
        // has the key, and it holds a trimmed id or nothing.
        const QString group = text_of(c.value("group_id")).trimmed();
        put_if_different(c, "group_id", group.isEmpty() ? QVariant() : QVariant(group));
        cards << c;
    }

    const auto is_column = [](const QVariantMap& c) {
        return c.value("item_type").toString() == QLatin1String("column");
    };
    // Looks up positions in `cards`, which stay valid because the list neither grows nor is
    // reordered below.
    QHash<QString, int> index_of;
    for (int i = 0; i < cards.size(); ++i) index_of.insert(cards[i].value("id").toString(), i);

    QHash<QString, QString> claimed_by;    // card id -> column id
    QHash<QString, QStringList> children;  // column id -> final child list
    for (const QVariantMap& c : cards) {
        if (!is_column(c)) continue;
        const QString column_id = c.value("id").toString();
        QStringList kept;
        for (const QVariant& entry : c.value("structured_data").toMap().value("child_ids").toList()) {
            const QString child = text_of(entry);
            // Drops an entry that names no card in this list, the column itself or another column,
            // since columns do not nest. It also drops a card that is already claimed, whether by
            // an earlier column or by a repeated entry in the same list.
            const auto found = index_of.constFind(child);
            if (found == index_of.cend() || child == column_id || is_column(cards[*found]) ||
                claimed_by.contains(child)) {
                continue;
            }
            claimed_by.insert(child, column_id);
            kept << child;
        }
        children.insert(column_id, kept);
    }
    for (QVariantMap& c : cards) {
        QVariantMap sd = c.value("structured_data").toMap();
        const QString id = c.value("id").toString();
        bool changed = false;
        if (is_column(c)) {
            // Columns do not nest, so a column never keeps a container.
            changed = put_if_different(sd, "container_id", QVariant());
        } else if (claimed_by.contains(id)) {
            changed = put_if_different(sd, "container_id", claimed_by.value(id));
        } else {
            // No column lists this card, so its own container_id decides. If it names a column in
            // the list, the card joins the end of that column's children; a link to anything else
            // is cleared.
            const QString container = text_of(sd.value("container_id")).trimmed();
            const auto found = index_of.constFind(container);
            if (!container.isEmpty() && found != index_of.cend() && is_column(cards[*found])) {
                claimed_by.insert(id, container);
                children[container] << id;
                changed = put_if_different(sd, "container_id", container);
            } else {
                changed = put_if_different(sd, "container_id", QVariant());
            }
        }
        // Written back only after a real change, so that an untouched card keeps sharing its data
        // with the caller's map.
        if (changed) c.insert("structured_data", sd);
    }
    QVariantList out;
    out.reserve(cards.size());
    // Needs a pass of its own: a column can come before a card that joins it through container_id,
    // so no child list is complete until every card has been visited.
    for (QVariantMap& c : cards) {
        if (is_column(c)) {
            QVariantMap sd = c.value("structured_data").toMap();
            QVariantList ids;
            for (const QString& child : children.value(c.value("id").toString())) ids << child;
            if (put_if_different(sd, "child_ids", ids)) c.insert("structured_data", sd);
        }
        out << c;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Connections

ClosingConnection::ClosingConnection(std::unique_ptr<SQLite::Database> db)
    : db_(std::move(db)), exceptions_at_start_(std::uncaught_exceptions()) {}

// The count of exceptions is carried over, not taken afresh, so the destructor still compares with
// the moment the connection was first wrapped. The source is left with a null db_, and its
// destructor returns at once.
ClosingConnection::ClosingConnection(ClosingConnection&& other) noexcept
    : db_(std::move(other.db_)), exceptions_at_start_(other.exceptions_at_start_) {}

// Finishes a transaction left open: it commits on a normal exit and rolls back when an exception
// is passing through. The count is compared with the one at the start because the object may
// itself be created while another exception is unwinding. With 1 at the start and 1 now the work
// succeeded and is committed; with 2 now it failed.
ClosingConnection::~ClosingConnection() {
    if (!db_) return;
    // Autocommit is off exactly while a transaction is open, so 0 means there is something to
    // finish.
    if (sqlite3_get_autocommit(db_->getHandle()) == 0) {
        // A destructor must not let an exception out: during unwinding that would end the program.
        try {
            db_->exec(std::uncaught_exceptions() > exceptions_at_start_ ? "ROLLBACK" : "COMMIT");
        } catch (...) {
            // Closing the connection rolls back whatever is still open.
        }
    }
}

InspirationBoardRepository::InspirationBoardRepository(const QString& database_path, const QString& attachments_dir,
                                                       bool writable)
    : database_path_(database_path), writable_(writable) {
    if (database_path == IN_MEMORY) {
        attachments_dir_ = attachments_dir.isEmpty() ? IN_MEMORY : attachments_dir;
        // The random name keeps two in-memory repositories in one process apart, and cache=shared
        // lets separate connections of this one see the same data.
        memory_uri_ = QStringLiteral("file:qimu-board-") + short_id() + QStringLiteral("?mode=memory&cache=shared");
        // A shared in-memory database disappears with its last connection. This one stays open as
        // long as the repository, since connect() opens and closes a new one for each call.
        keeper_ = open_sqlite(memory_uri_, SqliteOptions{.uri = true});
        writable_ = true;
        initialise();
        // The caller's flag is applied after initialise(), so even a read-only in-memory store has
        // its tables and built-in templates.
        writable_ = writable;
        return;
    }
    // Without an explicit folder, attachments live beside the database file.
    attachments_dir_ =
        attachments_dir.isEmpty() ? QFileInfo(database_path).dir().filePath(BOARD_ATTACHMENTS_NAME) : attachments_dir;
    if (writable) {
        // SQLite creates a missing file but not a missing folder, so the folder must exist before
        // initialise() opens the database.
        QDir().mkpath(QFileInfo(database_path).absolutePath());
        QDir().mkpath(attachments_dir_);
        initialise();
        recover_staging_folders();
    } else {
        // A read-only store creates and upgrades nothing, so the file is checked as it stands.
        validate_read_only_file();
    }
}

InspirationBoardRepository::~InspirationBoardRepository() = default;

// Public methods that prepare cards call this before doing so, and transaction() calls it again,
// so a refusal comes before any connection is opened.
void InspirationBoardRepository::_require_writable() const {
    if (!writable_) throw BoardReadOnlyError(READ_ONLY_MESSAGE);
}

// Opens a new connection for each call; the returned wrapper owns it and closes it. A read-only
// store on a missing file throws BoardReadOnlyError here instead of an SQLite exception.
ClosingConnection InspirationBoardRepository::connect() const {
    std::unique_ptr<SQLite::Database> db;
    if (in_memory()) {
        db = open_sqlite(memory_uri_, SqliteOptions{.uri = true});
    } else if (writable_) {
        db = open_sqlite(database_path_, SqliteOptions{});
    } else {
        if (!QFileInfo(database_path_).isFile()) throw BoardReadOnlyError(NO_FILE_MESSAGE);
        db = open_sqlite(database_path_, SqliteOptions{.read_only = true});
    }
    if (!writable_) db->exec("PRAGMA query_only = ON");
    return ClosingConnection(std::move(db));
}

// Runs `work` on a new connection and commits if it returns; an exception leaves before the
// commit. `work` has to use the connection it is given: the immediate transaction holds the write
// lock, so another writing method called from inside would wait on a lock that cannot be released
// until it returns.
void InspirationBoardRepository::transaction(const std::function<void(SQLite::Database&)>& work) {
    _require_writable();
    ClosingConnection connection = connect();
    // Declared after the connection, so it is destroyed first, while the database it refers to is
    // still open.
    ImmediateTransaction tx(connection.db());
    work(connection.db());
    // Asked again because the flag may have changed while `work` ran; a store that is no longer
    // writable throws here and does not commit.
    _require_writable();
    tx.commit();
}

// Does nothing unless a hook is set. A hook that throws leaves through the caller's code, so a
// call placed inside a transaction stops it before the commit.
void InspirationBoardRepository::fault(const QString& point) const {
    if (fault_hook_) fault_hook_(point);
}

// Brings a new, older or current database to the present schema and can run on every start. It
// opens its own connection and transaction and does not go through transaction().
void InspirationBoardRepository::initialise() {
    std::unique_ptr<SQLite::Database> db = in_memory() ? open_sqlite(memory_uri_, SqliteOptions{.uri = true})
                                                       : open_sqlite(database_path_, SqliteOptions{});
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    const int version = sqlite_user_version(*db);
    // A file from a newer schema is refused before its tables are touched, since this code cannot
    // know what its rows mean.
    if (version > BOARD_SCHEMA_VERSION) throw BoardError(version_message(version));

    // An older file is copied aside before its schema changes, so a failed upgrade loses nothing.
    if (!in_memory() && version < BOARD_SCHEMA_VERSION && sqlite_table_exists(*db, "boards")) {
        // A file at version 1 is copied to its own name plus ".v1.bak". An existing copy is kept,
        // so a second attempt after a failed upgrade does not overwrite the first one. A brand-new
        // file has no boards table and is not copied.
        const QString copy = database_path_ + QStringLiteral(".v%1.bak").arg(version);
        if (!QFileInfo::exists(copy)) backup_sqlite(*db, copy);
    }

    // Tables, added columns, version number and templates are committed together. The version is
    // part of the transaction too, so a failure cannot leave a file marked as upgraded with half
    // of its schema.
    ImmediateTransaction tx(*db);
    db->exec(SCHEMA_SQL);
    // Read after SCHEMA_SQL has run: a new table already has both columns, while an older one was
    // left alone and gets them here. SQLite accepts a NOT NULL column on an existing table only
    // with a non-null default.
    const QStringList columns = sqlite_table_columns(*db, "boards");
    if (!columns.contains("pinned")) db->exec("ALTER TABLE boards ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0");
    if (!columns.contains("pin_order")) db->exec("ALTER TABLE boards ADD COLUMN pin_order INTEGER NOT NULL DEFAULT 0");
    // Must come after the ALTER TABLE steps, because the index names both added columns.
    db->exec("CREATE INDEX IF NOT EXISTS idx_boards_pinned ON boards(is_deleted, pinned DESC, pin_order, sort_order)");
    set_sqlite_user_version(*db, BOARD_SCHEMA_VERSION);
    const QString now = utc_now();
    // A template whose id is already stored is ignored, so changing a built-in template in the
    // code does not reach databases that hold it already.
    for (const QVariantMap& t : builtin_templates()) {
        SQLite::Statement q(*db,
                            "INSERT OR IGNORE INTO board_templates (id, name, template_type, is_builtin, payload_json, "
                            "created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?, ?)");
        q.bind(1, to_std(t.value("id").toString()));
        q.bind(2, to_std(t.value("name").toString()));
        q.bind(3, to_std(t.value("template_type").toString()));
        // The whole template map is stored, its cards under "items"; board_template later lays
        // these keys over the row.
        q.bind(4, board_json(t).toStdString());
        q.bind(5, to_std(now));
        q.bind(6, to_std(now));
        q.exec();
    }
    tx.commit();
}

// Checks without writing, cheapest test first: the file exists, its header is right, SQLite finds
// it intact, and its version is not too new.
void InspirationBoardRepository::validate_read_only_file() const {
    QFile file(database_path_);
    if (!QFileInfo(database_path_).isFile()) throw BoardReadOnlyError(NO_FILE_MESSAGE);
    if (!file.open(QIODevice::ReadOnly)) throw BoardError(DAMAGED_MESSAGE);
    // An SQLite 3 file starts with these 15 characters and a zero byte. The length is passed
    // explicitly because a plain C string would end before that zero. An empty or very short file
    // yields fewer bytes and is refused as well.
    if (file.read(16) != QByteArray("SQLite format 3\0", 16)) throw BoardError(DAMAGED_MESSAGE);
    file.close();
    int version = 0;
    try {
        auto db = open_sqlite(database_path_, SqliteOptions{.read_only = true});
        SQLite::Statement check(*db, "PRAGMA integrity_check");
        // A sound database answers with a single row "ok", and a damaged one with rows that
        // describe its problems, so the first row is enough.
        if (!check.executeStep() || column_text(check.getColumn(0)) != QLatin1String("ok")) {
            throw BoardError(QStringLiteral("灵感板数据库完整性检查失败，请从备份恢复。"));
        }
        check.reset();
        version = sqlite_user_version(*db);
    } catch (const SQLite::Exception&) {
        throw BoardError(DAMAGED_MESSAGE);
    }
    // An older version is accepted: boards() and board_record cope with the missing pin columns.
    if (version > BOARD_SCHEMA_VERSION) throw BoardError(version_message(version));
}

// ---------------------------------------------------------------------------------------------
// Boards

QStringList InspirationBoardRepository::ensure_item_groups(SQLite::Database& db, const QString& board_id,
                                                           const QVariantList& cards) {
    {
        // Checked first so that a wrong board id gives a readable message; otherwise the inserts
        // that follow would fail on a foreign key. add_items and replace_items rely on this and do
        // not check the board themselves.
        SQLite::Statement q(db, "SELECT 1 FROM boards WHERE id = ?");
        q.bind(1, to_std(board_id));
        if (!q.executeStep()) throw BoardValidationError(BOARD_MISSING_MESSAGE);
    }
    QSet<QString> distinct;
    for (const QVariant& v : cards) {
        const QString g = text_of(v.toMap().value("group_id")).trimmed();
        if (!g.isEmpty()) distinct.insert(g);
    }
    // A QSet has no fixed order, so the ids are sorted to make the inserts and the returned list
    // the same on each run.
    QStringList groups(distinct.begin(), distinct.end());
    std::sort(groups.begin(), groups.end());
    const QString now = utc_now();
    for (const QString& g : groups) {
        SQLite::Statement q(db, "SELECT board_id FROM board_item_groups WHERE id = ?");
        q.bind(1, to_std(g));
        if (q.executeStep()) {
            // The id is the table's primary key and can belong to one board only. An existing row
            // of this board is reused, so calling this again for the same cards adds nothing.
            if (column_text(q.getColumn(0)) != board_id) {
                throw BoardValidationError(QStringLiteral("群组 ID 已属于其他灵感板：") + g);
            }
            continue;
        }
        SQLite::Statement insert(db,
                                 "INSERT INTO board_item_groups (id, board_id, name, created_at) VALUES (?, ?, '', ?)");
        insert.bind(1, to_std(g));
        insert.bind(2, to_std(board_id));
        insert.bind(3, to_std(now));
        insert.exec();
    }
    return groups;
}

// Does no checks of its own: callers trim and test the name first. It has to run inside their
// transaction, so that no other writer takes the same sort_order between the query and the insert.
QString InspirationBoardRepository::insert_board(SQLite::Database& db, const QString& name,
                                                 const QString& template_type, const QString& canvas_type,
                                                 double canvas_width, double canvas_height,
                                                 const QString& background_type, const QString& background_value,
                                                 const QString& notes) {
    const QString id = short_id();
    const QString now = utc_now();
    // With live boards at 0, 1 and 4 the new one gets 5. Without any, MAX is NULL, NULL + 1 stays
    // NULL, and COALESCE turns it into 0. Boards in the trash are not counted.
    SQLite::Statement order(db, "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM boards WHERE is_deleted = 0");
    order.executeStep();
    const qint64 sort_order = order.getColumn(0).getInt64();
    SQLite::Statement q(db,
                        "INSERT INTO boards (id, name, group_id, template_type, canvas_type, canvas_width, "
                        "canvas_height, background_type, background_value, notes, is_favorite, is_deleted, "
                        "sort_order, pinned, pin_order, created_at, updated_at, last_opened_at, viewport_x, "
                        "viewport_y, viewport_scale) "
                        "VALUES (?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, 0, 0, ?, ?, ?, 0, 0, 1.0)");
    int i = 1;
    q.bind(i++, to_std(id));
    q.bind(i++, to_std(name));
    q.bind(i++, to_std(template_type));
    q.bind(i++, to_std(canvas_type));
    q.bind(i++, canvas_width);
    q.bind(i++, canvas_height);
    q.bind(i++, to_std(background_type));
    q.bind(i++, to_std(background_value));
    q.bind(i++, to_std(notes));
    q.bind(i++, static_cast<int64_t>(sort_order));
    q.bind(i++, to_std(now));
    q.bind(i++, to_std(now));
    q.bind(i++, to_std(now));
    q.exec();
    return id;
}

// Validates and prepares everything before the transaction, so the write lock is held just for the
// inserts. A template id that is not found yields an empty board without a template type and is
// not an error.
QString InspirationBoardRepository::create_board(const QString& name, const QString& template_id,
                                                 const QString& canvas_type, double canvas_width, double canvas_height,
                                                 const QString& background_type, const QString& background_value,
                                                 const QString& notes) {
    _require_writable();
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) throw BoardValidationError(QStringLiteral("灵感板名称不能为空。"));
    if (!canvas_types().contains(canvas_type)) throw BoardValidationError(QStringLiteral("不支持的画布类型。"));
    QString template_type;
    QVariantList cards;
    if (!template_id.isEmpty()) {
        if (const auto t = board_template(template_id)) {
            template_type = text_of(t->value("template_type"));
            for (const QVariant& v : t->value("items").toList()) {
                QVariantMap c = map_of(v);
                // Without this, a second board from the same template would reuse its card ids and
                // fail on the primary key. The normaliser gives each card a new one.
                c.remove("id");
                c.remove("board_id");
                cards << c;
            }
            remap_groups(cards);
            cards = normalize_board_items(cards);
        }
    }
    QString id;
    transaction([&](SQLite::Database& db) {
        id = insert_board(db, trimmed, template_type, canvas_type, canvas_width, canvas_height, background_type,
                          background_value, notes);
        // Has to come between the two inserts: it needs the board row to exist, and the cards need
        // the group rows it creates.
        ensure_item_groups(db, id, cards);
        const QString now = utc_now();
        for (int k = 0; k < cards.size(); ++k) insert_card(db, id, cards[k].toMap(), k, now);
    });
    return id;
}

// Returns the template row with the keys of its payload laid over it, which is where "items" comes
// from. If a key exists in both, the payload's value wins.
std::optional<QVariantMap> InspirationBoardRepository::board_template(const QString& template_id) const {
    if (template_id.isEmpty()) return std::nullopt;
    ClosingConnection c = connect();
    SQLite::Statement q(c.db(), "SELECT * FROM board_templates WHERE id = ?");
    q.bind(1, to_std(template_id));
    if (!q.executeStep()) return std::nullopt;
    QVariantMap row = row_to_map(q);
    const QVariant payload = board_decoded(row.value("payload_json"), QVariantMap{});
    if (is_map(payload)) {
        const QVariantMap p = map_of(payload);
        for (auto it = p.begin(); it != p.end(); ++it) row.insert(it.key(), it.value());
    }
    return row;
}

// "trash" and "recent" have their own lists; any other view name gives the normal one, with pinned
// boards first where the file has pin columns.
QList<QVariantMap> InspirationBoardRepository::boards(const QString& view) const {
    ClosingConnection c = connect();
    // The file may predate the pin columns when the store is read-only, and naming a missing
    // column would make the query fail.
    const bool has_pins = sqlite_table_columns(c.db(), "boards").contains("pinned");
    QString where = QStringLiteral("b.is_deleted = 0");
    QString order;
    if (view == QLatin1String("trash")) {
        where = QStringLiteral("b.is_deleted = 1");
        order = QStringLiteral("b.updated_at DESC, b.created_at DESC, b.sort_order DESC, b.name");
    } else if (view == QLatin1String("recent")) {
        order = QStringLiteral("b.updated_at DESC");
    } else if (has_pins) {
        // Pinned boards come first, in rising pin_order, so one at 2 stands before one at 5. The
        // CASE gives every other board the same value, leaving their order to the creation date.
        order = QStringLiteral(
            "b.pinned DESC, CASE WHEN b.pinned THEN b.pin_order ELSE 0 END, b.created_at DESC, b.sort_order DESC, "
            "b.name");
    } else {
        order = QStringLiteral("b.updated_at DESC, b.created_at DESC, b.sort_order DESC, b.name");
    }
    // The LEFT JOIN keeps boards without cards. For those, COUNT(i.id) gives 0, while COUNT(*)
    // would count the joined empty row and give 1.
    SQLite::Statement q(c.db(), to_std(QStringLiteral("SELECT b.*, COUNT(i.id) AS item_count FROM boards b "
                                                  "LEFT JOIN board_items i ON i.board_id = b.id WHERE %1 "
                                                  "GROUP BY b.id ORDER BY %2")
                                       .arg(where, order)));
    QList<QVariantMap> out;
    while (q.executeStep()) out << board_record(q);
    return out;
}

// Returns nothing for an unknown id, and also for a board in the trash unless include_deleted is
// set.
std::optional<QVariantMap> InspirationBoardRepository::board(const QString& board_id, bool include_deleted) const {
    ClosingConnection c = connect();
    SQLite::Statement q(c.db(), include_deleted ? "SELECT * FROM boards WHERE id = ?"
                                                : "SELECT * FROM boards WHERE id = ? AND is_deleted = 0");
    q.bind(1, to_std(board_id));
    if (!q.executeStep()) return std::nullopt;
    return board_record(q);
}

// Writes the listed columns that are present in `changes` and skips other keys silently.
// updated_at is always set, so even an empty map moves the board up in the "recent" view. An id
// that matches no board changes nothing and raises no error.
void InspirationBoardRepository::update_board(const QString& board_id, const QVariantMap& changes) {
    // Column names reach the SQL text from this list and never from the caller's keys. Pinning and
    // deletion are not in it, because their own methods keep the pin limit and pin_order
    // consistent.
    static const QStringList allowed{
        "name",        "notes",          "group_id",        "sort_order",      "viewport_x",
        "viewport_y",  "viewport_scale", "canvas_type",     "canvas_width",    "canvas_height",
        "is_favorite", "last_opened_at", "background_type", "background_value"};
    QStringList sets;
    QVariantList values;
    for (const QString& column : allowed) {
        if (!changes.contains(column)) continue;
        sets << column + QStringLiteral(" = ?");
        values << changes.value(column);
    }
    sets << QStringLiteral("updated_at = ?");
    values << utc_now();
    transaction([&](SQLite::Database& db) {
        SQLite::Statement q(db, to_std(QStringLiteral("UPDATE boards SET %1 WHERE id = ?").arg(sets.join(", "))));
        int i = 1;
        for (const QVariant& v : values) bind_value(q, i++, v);
        // After the loop `i` is the next free position: with one change the values take 1 and 2,
        // and the id takes 3.
        q.bind(i, to_std(board_id));
        q.exec();
    });
}

// Copies a board with new card and group ids and rewires the column links to the new cards. A
// board in the trash counts as missing, because board() leaves such boards out by default.
QString InspirationBoardRepository::duplicate_board(const QString& board_id, const std::optional<QString>& name) {
    _require_writable();
    const auto source = board(board_id);
    if (!source) throw BoardValidationError(BOARD_MISSING_MESSAGE);
    // A missing name yields the source's name with a suffix; a name that is given but blank is
    // refused below.
    const QString new_name = name ? *name : text_of(source->value("name")) + QStringLiteral(" 副本");
    const QString trimmed = new_name.trimmed();
    if (trimmed.isEmpty()) throw BoardValidationError(QStringLiteral("灵感板名称不能为空。"));
    const QList<QVariantMap> cards = items(board_id);
    QHash<QString, QString> new_ids;
    // All new ids are drawn up before any link is rewritten, since a column may list cards that
    // come after it.
    for (const QVariantMap& c : cards) new_ids.insert(c.value("id").toString(), short_id());
    QVariantList copies;
    for (QVariantMap c : cards) {
        c.insert("id", new_ids.value(c.value("id").toString()));
        QVariantMap sd = c.value("structured_data").toMap();
        if (sd.contains("child_ids")) {
            QVariantList ids;
            for (const QVariant& e : sd.value("child_ids").toList()) {
                const QString old = text_of(e);
                // An entry that matches no card of this board stays as it is here and is then
                // dropped by the normaliser.
                ids << (new_ids.contains(old) ? QVariant(new_ids.value(old)) : e);
            }
            sd.insert("child_ids", ids);
        }
        const QString container = text_of(sd.value("container_id"));
        if (new_ids.contains(container)) sd.insert("container_id", new_ids.value(container));
        c.insert("structured_data", sd);
        copies << c;
    }
    // The old group ids still belong to the source board, so ensure_item_groups would refuse them
    // for the copy.
    remap_groups(copies);
    copies = normalize_board_items(copies);
    // The board and its cards are one write: a failure part way leaves no half-made copy behind.
    QString id;
    transaction([&](SQLite::Database& db) {
        id = insert_board(db, trimmed, QString(), text_of(source->value("canvas_type")),
                          source->value("canvas_width").toDouble(), source->value("canvas_height").toDouble(),
                          text_of(source->value("background_type")), text_of(source->value("background_value")),
                          text_of(source->value("notes")));
        ensure_item_groups(db, id, copies);
        const QString now = utc_now();
        // Copied cards keep the stacking values they were read with; the index serves as the
        // default for a card without one.
        for (int k = 0; k < copies.size(); ++k) insert_card(db, id, copies[k].toMap(), k, now);
        fault(QStringLiteral("duplicate:before_commit"));
    });
    return id;
}

// Pins a board behind those already pinned, or unpins it. updated_at is left alone, so pinning
// does not disturb the "recent" order.
void InspirationBoardRepository::set_board_pinned(const QString& board_id, bool pinned) {
    transaction([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT is_deleted, pinned FROM boards WHERE id = ?");
        q.bind(1, to_std(board_id));
        if (!q.executeStep()) throw BoardValidationError(BOARD_MISSING_MESSAGE);
        if (q.getColumn(0).getInt() != 0) throw BoardValidationError(QStringLiteral("回收站中的灵感板不能置顶。"));
        // Already in the wanted state. Returning early keeps a repeated pin from moving the board
        // to the end or failing on the limit.
        if ((q.getColumn(1).getInt() != 0) == pinned) return;
        if (pinned) {
            SQLite::Statement stats(db,
                                    "SELECT COUNT(*), COALESCE(MAX(pin_order), 0) FROM boards "
                                    "WHERE is_deleted = 0 AND pinned = 1");
            stats.executeStep();
            if (stats.getColumn(0).getInt() >= MAX_PINNED_BOARDS) throw BoardValidationError(PIN_LIMIT_MESSAGE);
            SQLite::Statement u(db, "UPDATE boards SET pinned = 1, pin_order = ? WHERE id = ?");
            // Unpinning leaves gaps, so the next place follows the highest one in use and not the
            // count: with pins at 1 and 3 the new one gets 4.
            u.bind(1, static_cast<int64_t>(stats.getColumn(1).getInt64() + 1));
            u.bind(2, to_std(board_id));
            u.exec();
        } else {
            SQLite::Statement u(db, "UPDATE boards SET pinned = 0, pin_order = 0 WHERE id = ?");
            u.bind(1, to_std(board_id));
            u.exec();
        }
    });
}

// Marks the board as deleted and keeps its row and cards, so restore_board can bring it back.
// Clearing the pin frees its place under the limit, and a restored board comes back unpinned.
void InspirationBoardRepository::trash_board(const QString& board_id) {
    transaction([&](SQLite::Database& db) {
        SQLite::Statement q(db,
                            "UPDATE boards SET is_deleted = 1, pinned = 0, pin_order = 0, updated_at = ? WHERE id = ?");
        q.bind(1, to_std(utc_now()));
        q.bind(2, to_std(board_id));
        q.exec();
    });
}

void InspirationBoardRepository::restore_board(const QString& board_id) {
    transaction([&](SQLite::Database& db) {
        SQLite::Statement q(db, "UPDATE boards SET is_deleted = 0, updated_at = ? WHERE id = ?");
        q.bind(1, to_std(utc_now()));
        q.bind(2, to_std(board_id));
        q.exec();
    });
}

// Returns how many boards left the trash, which is the number of rows exec() reports as changed.
int InspirationBoardRepository::restore_all_from_trash() {
    int changed = 0;
    transaction([&](SQLite::Database& db) {
        SQLite::Statement q(db, "UPDATE boards SET is_deleted = 0, updated_at = ? WHERE is_deleted = 1");
        q.bind(1, to_std(utc_now()));
        changed = q.exec();
    });
    return changed;
}

// ---------------------------------------------------------------------------------------------
// Cards

QString InspirationBoardRepository::add_item(const QString& board_id, const QVariantMap& card) {
    // One card in gives one id back, since add_items either returns an id for each card or throws.
    const QStringList ids = add_items(board_id, QVariantList{card});
    return ids.value(0);
}

// Appends cards in one transaction and returns their ids in the order given. Links are settled
// within this batch alone, so a column and its children have to be added in the same call for the
// link to survive.
QStringList InspirationBoardRepository::add_items(const QString& board_id, const QVariantList& cards) {
    _require_writable();
    const QVariantList normalised = normalize_board_items(cards);
    QStringList ids;
    transaction([&](SQLite::Database& db) {
        ensure_item_groups(db, board_id, normalised);
        // Cards without their own stacking value continue from the number already stored: on a
        // board with 5 cards the first new one gets 5 and the next 6.
        const qlonglong n = count_cards(db, board_id);
        const QString now = utc_now();
        for (int k = 0; k < normalised.size(); ++k) {
            const QVariantMap c = normalised[k].toMap();
            insert_card(db, board_id, c, static_cast<double>(n + k), now);
            ids << c.value("id").toString();
        }
    });
    return ids;
}

// Returns the cards from bottom to top. replace_items and remember_items both count on this order
// for the ranks they record.
QList<QVariantMap> InspirationBoardRepository::items(const QString& board_id) const {
    ClosingConnection c = connect();
    SQLite::Statement q(c.db(), "SELECT * FROM board_items WHERE board_id = ? ORDER BY z_index, created_at");
    q.bind(1, to_std(board_id));
    QList<QVariantMap> out;
    while (q.executeStep()) out << card_record(q);
    return out;
}

// Changes the given fields of one card and leaves the rest. Structured data and style replace the
// stored map as a whole, without merging, and are skipped when they are not maps. Column links are
// written as given, because the normaliser is not involved here.
void InspirationBoardRepository::update_item(const QString& item_id, const QVariantMap& changes) {
    static const QStringList allowed{"x",         "y",          "title",        "width",          "height",
                                     "opacity",   "z_index",    "asset_id",     "group_id",       "rotation",
                                     "is_locked", "source_url", "text_content", "attachment_path"};
    _require_writable();
    QStringList sets;
    QVariantList values;
    QString group;
    for (const QString& column : allowed) {
        if (!changes.contains(column)) continue;
        QVariant v = changes.value(column);
        if (column == QLatin1String("source_url")) v = safe_url(v);
        if (column == QLatin1String("group_id")) {
            // An empty group means "no group": the empty text names no card group and would break
            // the foreign key.
            group = text_of(v).trimmed();
            v = group.isEmpty() ? QVariant() : QVariant(group);
        }
        sets << column + QStringLiteral(" = ?");
        values << v;
    }
    if (changes.contains("structured_data") && is_map(changes.value("structured_data"))) {
        sets << QStringLiteral("structured_data_json = ?");
        values << QString::fromUtf8(board_json(changes.value("structured_data")));
    }
    if (changes.contains("style") && is_map(changes.value("style"))) {
        sets << QStringLiteral("style_json = ?");
        values << QString::fromUtf8(board_json(changes.value("style")));
    }
    // The new stamp also tells a later replace_items that the row is no longer the one it
    // recorded, so that row is written again.
    sets << QStringLiteral("updated_at = ?");
    values << utc_now();
    transaction([&](SQLite::Database& db) {
        // The card does not say which board it is on, so the board is looked up to make sure the
        // group has a row there. Without a group this lookup is skipped, and an unknown card id
        // then changes nothing.
        if (!group.isEmpty()) {
            SQLite::Statement q(db, "SELECT board_id FROM board_items WHERE id = ?");
            q.bind(1, to_std(item_id));
            if (!q.executeStep()) throw BoardValidationError(QStringLiteral("灵感板卡片不存在。"));
            ensure_item_groups(db, column_text(q.getColumn(0)), QVariantList{QVariantMap{{"group_id", group}}});
        }
        SQLite::Statement u(db, to_std(QStringLiteral("UPDATE board_items SET %1 WHERE id = ?").arg(sets.join(", "))));
        int i = 1;
        for (const QVariant& v : values) bind_value(u, i++, v);
        u.bind(i, to_std(item_id));
        u.exec();
    });
}

// Makes the stored cards of a board equal to `cards`. Without a usable `written` record all rows
// are deleted and inserted again; with one, rows that are still as recorded stay in place. Card
// groups left without cards are removed at the end.
void InspirationBoardRepository::replace_items(const QString& board_id, const QVariantList& cards,
                                               BoardItemsWritten* written) {
    _require_writable();
    const QVariantList normalised = normalize_board_items(cards);
    // Refers to the map inside the variant without copying it, which keeps the data shared for
    // same_card_value. The cast holds because the normaliser puts nothing but QVariantMap values
    // into its result.
    const auto card_at = [&normalised](int k) -> const QVariantMap& {
        return *static_cast<const QVariantMap*>(normalised[k].constData());
    };
    QList<double> zs;
    zs.reserve(normalised.size());
    bool ordered = true;
    for (int k = 0; k < normalised.size(); ++k) {
        // Uses the same default, the list position, that insert_card is given below, so the value
        // recorded matches the value stored.
        zs << number_of(card_at(k), "z_index", k);
        // NaN compares false with everything, which breaks the ordering that sorting needs. Such a
        // list is written in full, in the order given.
        if (std::isnan(zs.last())) ordered = false;
    }
    // The order the cards are read back in: by stacking value, cards of equal value in the order
    // they were written.
    QList<int> reading(normalised.size());
    std::iota(reading.begin(), reading.end(), 0);
    // Values 2, 0, 2 give the reading order 1, 0, 2: the lowest first, then the two equal ones as
    // they stood in the list.
    if (ordered) std::stable_sort(reading.begin(), reading.end(), [&zs](int a, int b) { return zs[a] < zs[b]; });
    // A record made for another board says nothing about these rows, so it leads to a full
    // rewrite, as does a missing one.
    const bool incremental = written && written->board_id == board_id && ordered;
    BoardItemsWritten next;
    next.board_id = board_id;
    transaction([&](SQLite::Database& db) {
        ensure_item_groups(db, board_id, normalised);
        const QString now = utc_now();
        if (!incremental) {
            SQLite::Statement del(db, "DELETE FROM board_items WHERE board_id = ?");
            del.bind(1, to_std(board_id));
            del.exec();
            for (int k = 0; k < normalised.size(); ++k) insert_card(db, board_id, card_at(k), k, now);
            if (written)
                for (int rank = 0; rank < reading.size(); ++rank) {
                    const int k = reading[rank];
                    next.rows.insert(card_at(k).value("id").toString(), {card_at(k), zs[k], now, rank});
                }
        } else {
            // The stamps as the database holds them now, by card id. Comparing them with the
            // recorded ones reveals rows that something else has written since.
            QHash<QString, QString> stamps;
            {
                SQLite::Statement q(db, "SELECT id, updated_at FROM board_items WHERE board_id = ?");
                q.bind(1, to_std(board_id));
                while (q.executeStep()) stamps.insert(column_text(q.getColumn(0)), column_text(q.getColumn(1)));
            }
            SQLite::Statement del(db, "DELETE FROM board_items WHERE id = ? AND board_id = ?");
            const auto remove = [&](const QString& id) {
                // The statement is prepared once and used for many rows; SQLite needs it reset
                // before new values can be bound.
                del.reset();
                del.bind(1, to_std(id));
                del.bind(2, to_std(board_id));
                del.exec();
            };
            // A row stays when the store still holds it as last written and nothing of it
            // changed. Cards of equal stacking value are read back oldest row first, so such a run
            // stays only as a whole and in its old order; otherwise all of it is written again,
            // in order.
            for (int first = 0; first < reading.size();) {
                // Finds the end of a run of equal stacking values. Sorted values 0, 1, 1, 2 form
                // the runs 0, then 1 and 1, then 2.
                int last = first;
                while (last + 1 < reading.size() && zs[reading[last + 1]] == zs[reading[first]]) ++last;
                bool keep = true;
                int previous_rank = -1;
                for (int rank = first; rank <= last && keep; ++rank) {
                    const int k = reading[rank];
                    const QString id = card_at(k).value("id").toString();
                    const auto stored = stamps.constFind(id);
                    const auto known = written->rows.constFind(id);
                    // The ranks have to rise through the run: recorded ranks 3 and 4 pass, but 4
                    // followed by 3 means that two equal cards changed places, and then the whole
                    // run is rewritten. The content comparison comes last because it can be the
                    // most expensive test.
                    keep = stored != stamps.cend() && known != written->rows.cend() && known->stamp == *stored &&
                           known->z == zs[k] && known->rank > previous_rank && same_card_value(known->card, card_at(k));
                    if (keep) previous_rank = known->rank;
                }
                for (int rank = first; rank <= last; ++rank) {
                    const int k = reading[rank];
                    const QString id = card_at(k).value("id").toString();
                    const auto stored = stamps.constFind(id);
                    if (keep) {
                        BoardItemsWritten::Row row = written->rows.value(id);
                        // The row stays untouched in the database, but its place may have moved
                        // because other cards came or went, so the record gets the new rank.
                        row.rank = rank;
                        next.rows.insert(id, row);
                    } else {
                        // The old row has to go first, since the id is the primary key. The new
                        // row's created_at is `now`, which places it after the older rows of equal
                        // stacking value.
                        if (stored != stamps.cend()) remove(id);
                        insert_card(db, board_id, card_at(k), k, now);
                        next.rows.insert(id, {card_at(k), zs[k], now, rank});
                    }
                    // Each card dealt with is struck off, so that the entries left at the end are
                    // the cards to delete.
                    if (stored != stamps.cend()) stamps.erase(stored);
                }
                first = last + 1;
            }
            // What is left was stored but is no longer on the board.
            for (auto it = stamps.cbegin(); it != stamps.cend(); ++it) remove(it.key());
        }
        // Has to follow the card writes, as it looks for groups that no card uses any more. The IS
        // NOT NULL is essential: a single NULL in the list would keep NOT IN from ever being true,
        // and nothing would be deleted.
        SQLite::Statement groups(db,
                                 "DELETE FROM board_item_groups WHERE board_id = ? AND id NOT IN "
                                 "(SELECT group_id FROM board_items WHERE board_id = ? AND group_id IS NOT NULL)");
        groups.bind(1, to_std(board_id));
        groups.bind(2, to_std(board_id));
        groups.exec();
        SQLite::Statement touch(db, "UPDATE boards SET updated_at = ? WHERE id = ?");
        touch.bind(1, to_std(now));
        touch.bind(2, to_std(board_id));
        touch.exec();
    });
    // The record is replaced only after the commit. If the transaction throws, it still describes
    // the rows as they were before, and the next save can go on from it.
    if (written) *written = std::move(next);
}

// Fills the record from rows just read, so that the first save after loading can already skip
// unchanged cards. `stored` has to be in the order items() returns, because the position becomes
// the rank.
void InspirationBoardRepository::remember_items(const QString& board_id, const QList<QVariantMap>& stored,
                                                BoardItemsWritten& written) {
    written.clear();
    written.board_id = board_id;
    QVariantList cards;
    cards.reserve(stored.size());
    for (const QVariantMap& row : stored) cards << row;
    QVariantList normalised;
    try {
        normalised = normalize_board_items(cards);
    } catch (const BoardError&) {
        // Rows the normaliser refuses are never left in place: the next save writes them all.
        return;
    }
    for (int k = 0; k < normalised.size(); ++k) {
        const QVariantMap c = normalised[k].toMap();
        // The normaliser keeps count and order, so normalised[k] and stored[k] are the same card.
        // The normalised form is recorded because replace_items compares against normalised cards,
        // and the stamp comes from the stored row.
        written.rows.insert(c.value("id").toString(),
                            {c, number_of(c, "z_index", k), stored[k].value("updated_at").toString(), k});
    }
}

// ---------------------------------------------------------------------------------------------
// The main window's store

QString inspiration_data_dir() {
    // The environment variable overrides the usual data folder; an unset or blank one falls back
    // to it.
    const QString folder = qEnvironmentVariable("QIMU_INSPIRATION_DATA_DIR").trimmed();
    return folder.isEmpty() ? application_data_dir() : folder;
}

// Opens the board store in `folder`. When that fails with a board or SQLite error, the caller
// still gets a usable store object: a read-only one in memory that holds no boards, with the
// reason in `error`. Callers should look at `error` to tell this from a real store without boards.
BoardStoreOpening open_board_store(bool writable, const QString& folder) {
    BoardStoreOpening opening;
    const QDir dir(folder);
    try {
        opening.store = std::make_unique<InspirationBoardRepository>(dir.filePath(BOARD_DATABASE_NAME),
                                                                     dir.filePath(BOARD_ATTACHMENTS_NAME), writable);
    } catch (const BoardError& e) {
        get_logger("qimu.boards").error(QStringLiteral("Board store unavailable: %1").arg(e.message()));
        opening.error = e.message();
        opening.store = std::make_unique<InspirationBoardRepository>(IN_MEMORY, QString(), false);
    } catch (const SQLite::Exception& e) {
        // A file that is not a board database at all must not stop the program either.
        get_logger("qimu.boards").error(QStringLiteral("Board store unavailable: %1").arg(QString::fromUtf8(e.what())));
        opening.error = DAMAGED_MESSAGE;
        opening.store = std::make_unique<InspirationBoardRepository>(IN_MEMORY, QString(), false);
    }
    return opening;
}

}  // namespace qimu
