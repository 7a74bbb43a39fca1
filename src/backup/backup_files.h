#pragma once

#include <functional>

#include <QList>
#include <QPair>
#include <QString>

#include "core/error.h"
#include "core/json.h"

// The file steps of a restore, an overwrite import and the sweep of their work folders. Items are
// taken as they are on disk: a symbolic link is renamed or removed itself, never followed.
namespace qimu::backup_files {

// The absolute path with "." and ".." resolved and no trailing separator, so that two spellings
// of one place compare equal.
QString clean_path(const QString& path);
bool exists_no_follow(const QString& path);
// A regular file or a folder, not a symbolic link to one.
bool is_regular_file(const QString& path);
bool is_real_directory(const QString& path);
// `digits` lower-case hexadecimal digits of a random UUID (at most 32), for work-file names.
QString random_hex(int digits);
// One rename, after making the target's folder; throws IoError with the system's reason.
void rename_item(const QString& from, const QString& to);
// A file alone, or a folder with everything in it; false when something stayed.
bool remove_item(const QString& path);
// Writes everything of the file system that holds `folder` to the disk; the system error number
// when the folder cannot be opened or the disk reports a failed write-back (EIO, or ENOSPC on a
// thin or network volume), else 0. Files written without a flush of their own are durable only
// once this has returned 0. `fault` (a test's) is called first; a std::system_error thrown from it
// is taken as the failure of the flush.
int flush_file_system(const QString& folder, const std::function<void()>& fault = {});

// Room on disk, measured before a restore or an import writes anything; the free space comes
// from `free_disk_bytes`, whose probe tests replace.
// An archive whose members declare more than this many times its own size (and more than
// `EXPANSION_CHECK_FROM_BYTES` in all) is refused before anything is extracted.
inline constexpr qint64 MAX_EXPANSION_RATIO = 100;
inline constexpr qint64 EXPANSION_CHECK_FROM_BYTES = 32LL * 1024 * 1024;
// Free space kept beyond what is written.
inline constexpr qint64 FREE_SPACE_MARGIN_BYTES = 64LL * 1024 * 1024;

// Bytes of the regular files at or below a path; links are not followed.
qint64 bytes_below(const QString& path);
// The nearest folder at or above a path that exists.
QString existing_ancestor(QString path);
// Why an archive of `packed` bytes whose members declare `declared` bytes is refused, or empty.
QString expansion_refusal(qint64 declared, qint64 packed);
// Bytes to be written below each folder: those on one volume are added up, and each volume must
// hold its sum and the margin. What is missing on the first volume that falls short ("约需 …，…
// 所在磁盘仅剩 …。"), or empty when everything fits or the free space cannot be told.
QString space_shortfall(const QList<QPair<QString, qint64>>& needs);

// Whether something other than a regular file (a link, a pipe, a folder) sits at `relative`
// below `root`, reached through real folders only: a path through a link names nothing there.
bool other_than_file(const QString& root, const QString& relative);

// A path or name read from a package, a sum list or a backup being imported, as a message shows
// it: every hidden or direction-changing character as a visible mark (`visible_text`), an empty
// path said to be empty, and a very long one shortened in the middle.
QString shown_path(const QString& text);
// A file of the system (native separators) shown as `shown_path`.
QString shown_file(const QString& path);
// `file_error`, or `file_read_error` when `reading`, with the path shown as `shown_file`.
IoError shown_file_error(const QString& what, const QString& path, int code, bool reading = false);

// What a database engine's failure means for the user ("数据库已损坏"), without the engine's
// own words, which belong in the log. For a database inside a package or backup, not the live
// library: `sqlite_advice` would tell the user to repair or restore what only the package holds.
QString database_failure_text(const std::exception& e);

// A JSON document read event by event, for the lists of a backup that may be large: the reader
// keeps only what its checks use, and a malformed document throws JsonError.
class SaxReader : public nlohmann::json_sax<Json> {
public:
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override;

protected:
    void parse(const QByteArray& text);
};

}  // namespace qimu::backup_files
