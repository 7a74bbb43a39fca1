#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "core/error.h"

namespace SQLite {
class Database;
}

namespace qimu {

// Validation failures, duplicates and a library database without the links table.
class ResourceLinkError : public Error {
public:
    explicit ResourceLinkError(QString message, ErrorKind kind = ErrorKind::Validation)
        : Error(std::move(message), kind) {}
};

// A refused write while the window is read-only. Deliberately outside the ResourceLinkError family:
// callers that report validation problems must not swallow a permission refusal with them.
class ResourceLinkReadOnlyError : public Error {
public:
    ResourceLinkReadOnlyError() : Error(QStringLiteral("只读模式下不能修改关联资源"), ErrorKind::ReadOnly) {}
};

// The thirteen kinds of item a link may join, in display order.
const QStringList& resource_types();
// Type key -> label shown to the user.
const QList<std::pair<QString, QString>>& resource_type_labels();
// The label of a type, or an empty text when the type has none.
QString resource_type_label(const QString& type);
bool is_resource_type(const QString& type);

// What the resolver knows about one item, right now.
struct ResourceState {
    bool exists = false;
    bool trashed = false;
    QString title;
    QString module;  // where the item lives, as shown to the user
};

// (resource type, resource id) -> state. Called synchronously, outside any transaction.
using ResourceResolver = std::function<ResourceState(const QString& type, const QString& id)>;

// Links between items of different modules, stored in the library database. The other modules'
// items live in other databases, so both endpoints are checked through the resolver before an insert
// and the other endpoint is resolved again on every read.
class ResourceLinkRepository {
public:
    ResourceLinkRepository(QString database_path, ResourceResolver resolver, bool writable = true);

    const QString& database_path() const { return database_path_; }
    bool writable() const { return writable_; }
    void set_writable(bool writable) { writable_ = writable; }

    // Ids may be given as text or integers; they are stored as trimmed text.
    QString add_link(const QString& source_type, const QVariant& source_id, const QString& target_type,
                     const QVariant& target_id, const QString& link_type = QStringLiteral("related"),
                     const QString& title = {}, const QString& note = {},
                     std::optional<qint64> sort_order = std::nullopt);
    bool remove_link(const QString& link_id);
    // Every link whose source or target is the resource: its own (forward) links first.
    QList<QVariantMap> links_for(const QString& resource_type, const QVariant& resource_id) const;
    qint64 reverse_count(const QString& resource_type, const QVariant& resource_id) const;

private:
    std::unique_ptr<SQLite::Database> _connect() const;
    void _check_schema() const;
    template <class Work>
    auto _write(Work&& work);

    QString database_path_;
    ResourceResolver resolver_;
    bool writable_ = true;
};

}  // namespace qimu
