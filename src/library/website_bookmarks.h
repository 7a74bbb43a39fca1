#pragma once

#include <optional>
#include <utility>

#include <QString>

#include "core/error.h"
#include "core/json.h"

namespace qimu {

class WebsiteBookmarkError : public Error {
public:
    using Error::Error;
};
using WebsiteBookmarkValidationError = KindError<WebsiteBookmarkError, ErrorKind::Validation>;
using WebsiteBookmarkNotFoundError = KindError<WebsiteBookmarkError, ErrorKind::NotFound>;
using WebsiteBookmarkReadOnlyError = KindError<WebsiteBookmarkError, ErrorKind::ReadOnly>;

inline constexpr int FORMAT_VERSION = 2;
inline const QString FALLBACK_GROUP_NAME = QStringLiteral("未分类网址");
inline const QStringList DEFAULT_GROUPS = {QStringLiteral("灵感网站"), QStringLiteral("品牌官网"),
                                           QStringLiteral("趋势网站"), QStringLiteral("用户自定义网址")};
inline const QStringList BLOCKED_SCHEMES = {QStringLiteral("data"), QStringLiteral("file"),
                                            QStringLiteral("javascript")};

// Accepts http and https addresses only; a missing scheme becomes https. Throws
// WebsiteBookmarkValidationError with the message the user sees.
QString normalize_website_url(const QString& raw);

// Grouped website links of the sidebar, in one JSON file beside the library, with a copy of the
// last good file kept as ".bak".
class WebsiteBookmarkStore {
public:
    explicit WebsiteBookmarkStore(QString path, bool writable = true);

    const QString& path() const { return path_; }
    const QString& backup_path() const { return backup_path_; }
    bool writable() const { return writable_; }
    const Json& data() const { return data_; }

    Json load();
    void save();
    // What the last load had to fall back on, for the user, when the bookmark file was there but
    // unreadable; empty otherwise.
    const QString& load_notice() const { return load_notice_; }

    Json groups() const;
    // (group, bookmark) copies of the first bookmark with that id.
    std::optional<std::pair<Json, Json>> bookmark(const QString& bookmark_id) const;

    QString create_group(const QString& name, std::optional<int> index = std::nullopt);
    void rename_group(const QString& group_id, const QString& name);
    void move_group(const QString& group_id, int index);
    void delete_group(const QString& group_id, const std::optional<QString>& destination_group_id = std::nullopt);
    QString add(const QString& name, const QString& url, const QString& group_id, const QString& note = QString());
    void update(const QString& bookmark_id, const QString& name, const QString& url, const QString& group_id,
                const QString& note = QString());
    void remove(const QString& bookmark_id);  // `delete` in the original interface
    void move(const QString& bookmark_id, const QString& group_id, int index);
    void reorder_bookmark(const QString& bookmark_id, const QString& group_id, int index);
    void set_group_expanded(const QString& group_id, bool expanded);
    void set_root_expanded(bool expanded);

    // Validation and normalisation of a whole payload: the clean content, or an error.
    static Json _validated(const Json& payload);
    static Json _default_data();
    static void _atomic_write(const QString& path, const QByteArray& bytes);
    static QByteArray encode(const Json& content);

private:
    void require_writable() const;
    // Runs a change on the content and saves; on any failure the content is put back.
    template <class Change>
    auto change(Change&& fn);
    Json& group_ref(const QString& group_id);
    int group_index(const QString& group_id) const;

    QString path_;
    QString backup_path_;
    bool writable_;
    Json data_;
    // The main file was there but unusable: the next save copies it aside before replacing it.
    bool damaged_main_ = false;
    QString load_notice_;
};

}  // namespace qimu
