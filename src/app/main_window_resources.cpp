// Resolution of resource-link endpoints and the link picker's candidates. The window is the only
// place that knows every module's store, so it answers for all of them.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/main_window.h"
#include "boards/inspiration_boards.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "file_library/file_library.h"
#include "library/library_repository.h"
#include "library/resource_links.h"
#include "library/resource_links_ui.h"
#include "workflow/design_workflow.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.main_window")); }

const QStringList& card_resource_types() {
    static const QStringList types = {QStringLiteral("color_card"),    QStringLiteral("material_card"),
                                      QStringLiteral("hardware_card"), QStringLiteral("competitor_card"),
                                      QStringLiteral("planning_card"), QStringLiteral("inspiration_board_item")};
    return types;
}

// Reads a stored flag whatever its column type: an invalid or null value, a blank text and "0" are
// false, so the number 0 is false and 1 is true.
bool flag(const QVariant& value) {
    return value.isValid() && !value.isNull() && value.toString().trimmed() != QStringLiteral("0") &&
           !value.toString().trimmed().isEmpty();
}

// Returns the first value with some text in it. Null and empty values are passed over, so for
// {null, "A-7"} the result is "A-7"; a text of spaces is not trimmed and counts as present.
QString first_text(std::initializer_list<QVariant> values, const QString& fallback) {
    for (const QVariant& value : values) {
        const QString text = value.isNull() ? QString() : value.toString();
        if (!text.isEmpty()) {
            return text;
        }
    }
    return fallback;
}

// The card with its board, as one row; nullopt when no such card.
std::optional<QVariantMap> card_row(const InspirationBoardRepository& boards, const QString& card_id) {
    auto connection = boards.connect();
    // The inner join means that a card whose board row is missing gives no row at all and is
    // treated like a card that does not exist.
    SQLite::Statement query(connection.db(),
                            "SELECT i.id AS id, i.title AS title, i.item_type AS item_type, i.board_id AS board_id, "
                            "b.name AS board_name, b.is_deleted AS board_deleted "
                            "FROM board_items i JOIN boards b ON b.id = i.board_id WHERE i.id = ?");
    bind_value(query, 1, card_id);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    // The row is turned into a map before the query and its connection go out of scope, so the
    // result does not depend on either.
    return row_to_map(query);
}

// The statement passed in must have exactly one placeholder, which receives the id. Just the first
// row is read, so the query should select by a unique column.
std::optional<QVariantMap> single_row(SQLite::Database& db, const char* sql, const QString& id) {
    SQLite::Statement query(db, sql);
    bind_value(query, 1, id);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return row_to_map(query);
}

}  // namespace

// Translates a card's item_type into the type used by links: "color" becomes "color_card", and an
// item_type that is not listed becomes "inspiration_board_item". Both the candidates and the
// resolver go through here, which keeps the two in agreement.
QString QimuWindow::_board_item_resource_type(const QString& item_type) {
    static const QHash<QString, QString> mapping = {
        {QStringLiteral("color"), QStringLiteral("color_card")},
        {QStringLiteral("material"), QStringLiteral("material_card")},
        {QStringLiteral("hardware"), QStringLiteral("hardware_card")},
        {QStringLiteral("competitor"), QStringLiteral("competitor_card")},
        {QStringLiteral("series_plan"), QStringLiteral("planning_card")},
    };
    return mapping.value(item_type, QStringLiteral("inspiration_board_item"));
}

// Answers whether a link's target exists, whether it is trashed, and under which title and module
// to show it. A missing target of a known module still names that module, with the id as its
// title. An unknown type, a card or workflow type without its store, or a type that does not fit
// the row gives an empty state.
ResourceState QimuWindow::_resolve_resource_state(const QString& resource_type, const QString& resource_id) const {
    const QString& type = resource_type;
    const QString& id = resource_id;
    try {
        if (type == QStringLiteral("asset")) {
            bool ok = false;
            const qint64 asset_id = id.trimmed().toLongLong(&ok);
            if (!ok) {
                // Caught by the handler at the end of this method, so a malformed id is logged and
                // gives the empty state, unlike a well-formed id that is simply not in the
                // library.
                throw Error(QStringLiteral("invalid asset id"), ErrorKind::Validation);
            }
            // A window without a library answers as if the asset were missing. The board and file
            // branches treat their absent stores the same way.
            const auto record = library_ ? library_->get(asset_id) : std::nullopt;
            if (!record) {
                return {false, false, id, QStringLiteral("资料库")};
            }
            // A deleted asset still exists as far as links are concerned; the second value tells
            // that it is in the trash.
            return {true, flag(record->value(QStringLiteral("deleted"))),
                    first_text({record->value(QStringLiteral("name")), record->value(QStringLiteral("model_no"))}, id),
                    QStringLiteral("资料库")};
        }
        if (type == QStringLiteral("inspiration_board")) {
            const auto board = board_store_ ? board_store_->board(id, true) : std::nullopt;
            if (!board) {
                return {false, false, id, QStringLiteral("灵感板")};
            }
            return {true, flag(board->value(QStringLiteral("is_deleted"))),
                    first_text({board->value(QStringLiteral("name"))}, id), QStringLiteral("灵感板")};
        }
        if (card_resource_types().contains(type)) {
            if (!board_store_) {
                return {};
            }
            const auto card = card_row(*board_store_, id);
            if (!card) {
                return {};
            }
            const QString mapped = _board_item_resource_type(card->value(QStringLiteral("item_type")).toString());
            // The card's present kind has to match the link. A "color_card" link to a card whose
            // item_type is "material" maps to "material_card" and does not resolve, while an
            // "inspiration_board_item" link accepts a card of whatever kind.
            if (type != QStringLiteral("inspiration_board_item") && mapped != type) {
                return {};
            }
            // The query reads no deleted flag for the card itself: it counts as trashed when its
            // board is. A card without a title is shown by the label of its kind, and failing that
            // by the fixed text.
            return {true, flag(card->value(QStringLiteral("board_deleted"))),
                    first_text({card->value(QStringLiteral("title")), resource_type_label(mapped)},
                               QStringLiteral("灵感板卡片")),
                    QStringLiteral("灵感板 / ") + card->value(QStringLiteral("board_name")).toString()};
        }
        if (type == QStringLiteral("file_library_item") || type == QStringLiteral("exported_pptx")) {
            const auto file = file_library_ ? file_library_->file(id) : std::nullopt;
            if (!file) {
                return {false, false, id, QStringLiteral("文件库")};
            }
            // An "exported_pptx" link needs a file with that extension in upper or lower case, so
            // "PPTX" passes and "pdf" does not. A "file_library_item" link takes every extension,
            // pptx included.
            if (type == QStringLiteral("exported_pptx") &&
                file->value(QStringLiteral("extension")).toString().toCaseFolded() != QStringLiteral("pptx")) {
                return {};
            }
            return {true, flag(file->value(QStringLiteral("is_trashed"))),
                    first_text({file->value(QStringLiteral("display_name"))}, id), QStringLiteral("文件库")};
        }
        if (type == QStringLiteral("workflow_project") || type == QStringLiteral("workflow_attachment") ||
            type == QStringLiteral("version_record")) {
            if (!workflow_store_) {
                return {};
            }
            const QString module = QStringLiteral("设计工作流");
            if (type == QStringLiteral("workflow_project")) {
                const auto project = workflow_store_->project(id);
                if (!project) {
                    return {false, false, id, module};
                }
                return {true, flag(project->value(QStringLiteral("is_deleted"))),
                        first_text({project->value(QStringLiteral("project_name"))}, id), module};
            }
            // Attachments and versions are read straight from their tables. The two queries return
            // just a name, so these resources are reported as not trashed.
            auto db = workflow_store_->connect();
            const auto row =
                type == QStringLiteral("workflow_attachment")
                    ? single_row(*db, "SELECT original_name AS name FROM project_attachments WHERE id = ?", id)
                    : single_row(*db, "SELECT version_name AS name FROM project_versions WHERE id = ?", id);
            if (!row) {
                return {false, false, id, module};
            }
            return {true, false, row->value(QStringLiteral("name")).toString(), module};
        }
        return {};
    } catch (const std::exception& e) {
        // The failure does not reach the caller: it gets the same empty state as for an unknown
        // type, and the log alone tells the two apart.
        logger().warning(
            QStringLiteral("Could not resolve resource %1:%2: %3").arg(type, id, QString::fromUtf8(e.what())));
        return {};
    }
}

// The same candidates as _resource_candidate_list, in the same order, for callers that work with
// maps.
QList<QVariantMap> QimuWindow::_resource_candidates(qint64 source_asset_id) const {
    const QList<ResourceCandidate> list = _resource_candidate_list(source_asset_id);
    QList<QVariantMap> candidates;
    candidates.reserve(list.size());
    for (const ResourceCandidate& candidate : list) candidates.append(candidate.map());
    return candidates;
}

QList<ResourceCandidate> QimuWindow::_resource_candidate_list(qint64 source_asset_id) const {
    // Needed before records is read; otherwise the picker could offer just the assets loaded so
    // far.
    _need_whole_library();
    // Fetched ahead of the assets so that their number can go into the reservation, although they
    // are appended last.
    const QList<QVariantMap> others = _module_resource_candidates();
    QList<ResourceCandidate> candidates;
    candidates.reserve(records.size() + others.size());
    // Read as texts from the packed rows: a hundred thousand assets make as many entries.
    const QString asset_type = QStringLiteral("asset");
    const QString library_module = QStringLiteral("资料库");
    const QString deleted_key = QStringLiteral("deleted");
    // Rows of one load share their columns: found once per table instead of once per key and row.
    const AssetRecord::Table* table = nullptr;
    // A negative index means that the table has no such column, and reading it then gives an empty
    // text or an invalid value.
    qsizetype id_column = -1, name_column = -1, model_column = -1, deleted_column = -1;
    // A record without a shared table is read by its key, the others by row and column. The
    // indexes passed in must belong to the record's own table, which the check at the top of the
    // loop ensures.
    const auto text = [](const AssetRecord& record, const QString& key, qsizetype column) {
        if (!record.table()) return record.text(key);
        return column < 0 ? QString() : record.table()->text(record.row(), column);
    };
    for (const AssetRecord& record : std::as_const(records)) {
        // The four indexes are looked up again when a record comes from another table than the one
        // before. For 100000 records of one table that makes 4 lookups instead of 400000; records
        // of mixed tables stay correct and just cost more lookups.
        if (record.table() && record.table() != table) {
            table = record.table();
            id_column = table->column(QStringLiteral("id"));
            name_column = table->column(QStringLiteral("name"));
            model_column = table->column(QStringLiteral("model_no"));
            deleted_column = table->column(deleted_key);
        }
        // The asset whose links are being edited is left out, so the picker cannot offer to link
        // it to itself.
        if (record.id() == source_asset_id) {
            continue;
        }
        const QString id = text(record, QStringLiteral("id"), id_column);
        QString title = text(record, QStringLiteral("name"), name_column);
        // The same fallback as in the quick search: name, model number, then the id behind a fixed
        // word, so that the picker has a title to show.
        if (title.isEmpty()) title = text(record, QStringLiteral("model_no"), model_column);
        if (title.isEmpty()) title = QStringLiteral("素材 ") + id;
        // The flag is nearly always a stored number; reading it as one makes no text per asset.
        const QVariant deleted = !record.table()      ? record.value(deleted_key)
                                 : deleted_column < 0 ? QVariant()
                                                      : table->value(record.row(), deleted_column);
        bool trashed = false;
        // A stored number is compared directly, so 0 means not trashed and 1 trashed.
        if (deleted.typeId() == QMetaType::LongLong || deleted.typeId() == QMetaType::Int) {
            trashed = deleted.toLongLong() != 0;
        } else {
            // Texts, nulls and missing columns end up here. A null or missing value reads as an
            // empty text and so counts as not trashed, as do a blank text and "0".
            const QString flag_text = text(record, deleted_key, deleted_column).trimmed();
            trashed = !flag_text.isEmpty() && flag_text != QLatin1String("0");
        }
        // Trashed assets stay in the list and carry their flag along, where the quick search
        // leaves them out.
        candidates.append({asset_type, id, title, library_module, trashed});
    }
    for (const QVariantMap& other : others) candidates.append(ResourceCandidate::from_map(other));
    return candidates;
}

QList<QVariantMap> QimuWindow::_module_resource_candidates() const {
    // Filled in a fixed order: boards, cards, files, projects, attachments, versions. A module
    // without a store adds nothing. The assets are missing on purpose, because both callers build
    // those from the loaded records.
    QList<QVariantMap> candidates;
    // Gives the entries of every module the same five keys and turns ids into texts, so that
    // callers need not know how a module stores them.
    auto add = [&candidates](const QString& type, const QVariant& id, const QString& title, const QString& module,
                             bool trashed) {
        candidates.append(QVariantMap{{QStringLiteral("type"), type},
                                      {QStringLiteral("id"), id.toString()},
                                      {QStringLiteral("title"), title},
                                      {QStringLiteral("module"), module},
                                      {QStringLiteral("trashed"), trashed}});
    };

    if (board_store_) {
        // Boards in the trash are asked for as well; the flag taken from the row tells them apart
        // from the others.
        for (const QString& view : {QStringLiteral("all"), QStringLiteral("trash")}) {
            for (const QVariantMap& board : board_store_->boards(view)) {
                add(QStringLiteral("inspiration_board"), board.value(QStringLiteral("id")),
                    board.value(QStringLiteral("name")).toString(), QStringLiteral("灵感板"),
                    flag(board.value(QStringLiteral("is_deleted"))));
            }
        }
        // If the card query fails, the boards and the cards added so far are kept, and the file
        // and workflow parts below still run.
        try {
            auto connection = board_store_->connect();
            // At most 3000 cards over all boards, those of the most recently updated boards first.
            // With 3500 cards, the 500 at the end of that order cannot be picked, though existing
            // links to them still resolve by id.
            SQLite::Statement query(
                connection.db(),
                "SELECT i.id AS id, i.title AS title, i.item_type AS item_type, b.name AS board_name, "
                "b.is_deleted AS board_deleted FROM board_items i JOIN boards b ON b.id = i.board_id "
                "ORDER BY b.updated_at DESC, i.created_at DESC LIMIT 3000");
            while (query.executeStep()) {
                const QVariantMap card = row_to_map(query);
                // Mapped in the same way as in _resolve_resource_state, so a link made from this
                // candidate passes the check there for as long as the card keeps its kind.
                const QString type = _board_item_resource_type(card.value(QStringLiteral("item_type")).toString());
                add(type, card.value(QStringLiteral("id")),
                    first_text({card.value(QStringLiteral("title"))}, resource_type_label(type)),
                    QStringLiteral("灵感板 / ") + card.value(QStringLiteral("board_name")).toString(),
                    flag(card.value(QStringLiteral("board_deleted"))));
            }
        } catch (const std::exception& e) {
            logger().warning(QStringLiteral("Could not enumerate board link candidates: %1").arg(e.what()));
        }
    }

    if (file_library_) {
        try {
            auto db = file_library_->connect();
            // The 3000 most recently modified files, trashed ones included; older ones are not
            // offered.
            SQLite::Statement query(*db,
                                    "SELECT id, display_name, extension, is_trashed FROM managed_files "
                                    "ORDER BY modified_at DESC LIMIT 3000");
            while (query.executeStep()) {
                const QVariantMap file = row_to_map(query);
                // The same case-insensitive test as in _resolve_resource_state. With a different
                // rule here, a file could be offered under a type that then does not resolve.
                const bool pptx =
                    file.value(QStringLiteral("extension")).toString().toCaseFolded() == QStringLiteral("pptx");
                add(pptx ? QStringLiteral("exported_pptx") : QStringLiteral("file_library_item"),
                    file.value(QStringLiteral("id")), file.value(QStringLiteral("display_name")).toString(),
                    QStringLiteral("文件库"), flag(file.value(QStringLiteral("is_trashed"))));
            }
        } catch (const std::exception& e) {
            logger().warning(QStringLiteral("Could not enumerate file link candidates: %1").arg(e.what()));
        }
    }

    if (workflow_store_) {
        try {
            auto db = workflow_store_->connect();
            // One row describes one workflow table. Each statement must name its columns id and
            // title, because the loop below reads them by these names; has_trash tells whether
            // there is a trashed column too.
            struct Source {
                const char* sql;
                const char* type;
                const char* module;
                bool has_trash;
            };
            // With limits of 3000, 1000 and 1000, the workflow module adds at most 5000 entries.
            const Source sources[] = {
                {"SELECT id, project_name AS title, is_deleted AS trashed FROM workflow_projects "
                 "ORDER BY updated_at DESC LIMIT 3000",
                 "workflow_project", "设计工作流", true},
                {"SELECT id, original_name AS title FROM project_attachments ORDER BY created_at DESC LIMIT 1000",
                 "workflow_attachment", "设计工作流 / 附件", false},
                {"SELECT id, version_name AS title FROM project_versions ORDER BY created_at DESC LIMIT 1000",
                 "version_record", "设计工作流 / 版本", false},
            };
            // The three queries share one connection and one try block. If one of them fails, the
            // rows already added stay, but the tables after it are not read.
            for (const Source& source : sources) {
                SQLite::Statement query(*db, source.sql);
                while (query.executeStep()) {
                    const QVariantMap row = row_to_map(query);
                    // The trashed column is looked at just for sources that have one; the entries
                    // of the others are marked as not trashed.
                    add(QString::fromUtf8(source.type), row.value(QStringLiteral("id")),
                        row.value(QStringLiteral("title")).toString(), QString::fromUtf8(source.module),
                        source.has_trash && flag(row.value(QStringLiteral("trashed"))));
                }
            }
        } catch (const std::exception& e) {
            logger().warning(QStringLiteral("Could not enumerate workflow link candidates: %1").arg(e.what()));
        }
    }
    return candidates;
}

}  // namespace qimu
