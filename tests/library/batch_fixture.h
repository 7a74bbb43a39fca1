/*
 * Sets up a throwaway library on disk for batch tests and gives direct access to its rows. The
 * constructor lets a LibraryRepository open the database once and then drops it; after that each
 * helper works through a connection of its own from db(), so none stays open between calls. The
 * insert helpers return the new row id, which put_in_folder, field and folders_of take to link or
 * read that row.
 */
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDir>
#include <QList>
#include <QString>
#include <QVariantMap>

#include "core/sqlite.h"
#include "library/library_repository.h"
#include "test_support.h"

namespace qimu::test {

// A library database with a few assets and folders, written with plain SQL so that each test can
// set the state it needs and read back exactly what a batch did.
class BatchLibrary {
public:
    BatchLibrary() : db_path(root.file(QStringLiteral("library/orvane.db"))) {
        QDir().mkpath(root.file(QStringLiteral("library")));
        // Built only for its side effect: nothing else here creates the tables that the helpers
        // write to.
        LibraryRepository repository(db_path, root.file(QStringLiteral("images")), root.file(QStringLiteral("thumbs")));
    }

    // Has to stay above db_path, since members are initialised in declaration order and db_path is
    // computed from root.
    TempDataRoot root;
    QString db_path;

    std::unique_ptr<SQLite::Database> db() const { return open_sqlite(db_path); }

    // The fixed stamp from the year 2000 lets a test tell a row that was written again from one
    // left alone.
    qint64 add_asset(const QString& name, const QString& bag_type = {}, const QString& source_filename = {}) {
        auto d = db();
        SQLite::Statement q(*d,
                            "INSERT INTO inspirations(image_path, name, bag_type, source_filename, updated_at) "
                            "VALUES ('x.jpg', ?, ?, ?, '2000-01-01 00:00:00')");
        bind_value(q, 1, name);
        bind_value(q, 2, bag_type);
        bind_value(q, 3, source_filename);
        q.exec();
        // The last row id belongs to the connection, so it is read from the same one that ran the
        // insert.
        return d->getLastInsertRowid();
    }

    qint64 add_folder(const QString& name) {
        auto d = db();
        SQLite::Statement q(*d, "INSERT INTO folders(name, sort_order) VALUES (?, 0)");
        bind_value(q, 1, name);
        q.exec();
        return d->getLastInsertRowid();
    }

    qint64 system_folder() const {
        auto d = db();
        SQLite::Statement q(*d, "SELECT id FROM folders WHERE is_system = 1");
        // Gives -1 when no folder is marked as the system one.
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    }

    void exec(const QString& sql) const { db()->exec(sql.toStdString()); }

    void put_in_folder(qint64 asset_id, qint64 folder_id) const {
        exec(QStringLiteral("INSERT INTO asset_folders(asset_id, folder_id) VALUES (%1, %2)")
                 .arg(asset_id)
                 .arg(folder_id));
    }

    // The column goes into the SQL text because an identifier can't be a bound parameter;
    // "<missing>" tells an absent row from an empty value.
    QString field(qint64 asset_id, const QString& column) const {
        auto d = db();
        SQLite::Statement q(*d, ("SELECT " + column + " FROM inspirations WHERE id = ?").toStdString());
        q.bind(1, static_cast<int64_t>(asset_id));
        return q.executeStep() ? column_text(q.getColumn(0)) : QStringLiteral("<missing>");
    }

    QList<qint64> folders_of(qint64 asset_id) const {
        auto d = db();
        SQLite::Statement q(*d, "SELECT folder_id FROM asset_folders WHERE asset_id = ? ORDER BY folder_id");
        q.bind(1, static_cast<int64_t>(asset_id));
        QList<qint64> out;
        while (q.executeStep()) out.append(q.getColumn(0).getInt64());
        return out;
    }

    int count(const QString& table) const {
        auto d = db();
        SQLite::Statement q(*d, ("SELECT COUNT(*) FROM " + table).toStdString());
        // COUNT(*) without grouping yields one row even for an empty table, so the step result
        // needs no check.
        q.executeStep();
        return q.getColumn(0).getInt();
    }
};

}  // namespace qimu::test
