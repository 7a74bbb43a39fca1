#pragma once

#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "core/error.h"
#include "core/held_files.h"

namespace qimu::swap_journal {

// A restore or an overwrite import replaces live items by renames: each live item is renamed
// aside, then each new item is renamed into place. The journal names every rename before the
// first one happens, and is written and synced beside the data root, so that a start after a kill
// finds the previous items and puts them back; the library is then the old one, whole.

// The live item is renamed to `saved`.
struct Move {
    QString live;
    QString saved;
};
// The new item is renamed from `from` to `live`.
struct Install {
    QString from;
    QString live;
};

inline const QString RESTORE = QStringLiteral("restore");
inline const QString IMPORT = QStringLiteral("import");

struct Swap {
    QString kind;  // RESTORE or IMPORT
    QString data_root;
    // The package or backup that holds the state before the swap, for the message.
    QString backup_path;
    QList<Move> moves;
    QList<Install> installs;
};

// ".qimu-swap-journal-<folder name>.json" beside the data root.
QString journal_path(const QString& data_root);

// The lock of a data root's swaps, beside it: held by the run that swaps from before it writes
// the journal until the journal is gone, and by a start while it settles a journal. A journal
// that nobody holds was left by a run that ended. The lock file goes with the hold.
class Hold {
public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) noexcept = default;
    ~Hold();

private:
    friend std::optional<Hold> hold(const QString& data_root, int wait_ms, const QString& holder);
    Hold(FileLock lock, QString path) : lock_(std::move(lock)), path_(std::move(path)) {}
    FileLock lock_;
    QString path_;
};
// How long a swap, or a start, waits for the lock that another run holds for a moment (a start
// or the browser's native host settling a journal or writing the data folder).
inline constexpr int HOLD_WAIT_MS = 3000;
// ".qimu-swap-journal-<folder name>.lock" beside the data root.
QString lock_path(const QString& data_root);
// Who holds the lock, written into the lock file, so that a run refused by it can say what it
// waits for: a restore or an import (RESTORE, IMPORT), a start settling the data root, or the
// browser's native host while it writes the data folder for a capture.
inline const QString HOLDER_START = QStringLiteral("start");
inline const QString HOLDER_NATIVE_HOST = QStringLiteral("native-host");
// Takes the lock, waiting up to `wait_ms` while another live run holds it: nothing when it is
// still held then, or when the lock file cannot be made.
std::optional<Hold> hold(const QString& data_root, int wait_ms = 0, const QString& holder = {});
// Why a swap cannot begin while another run holds the lock, in the user's words ("另一个栖木正在
// 替换此资料库"), from what the holder wrote.
QString busy_refusal(const QString& data_root);
// A swap failed and some previous item could not be put back: it stays in the work folder
// `previous_data`, and the journal stays for the next start to put it back. Until then the run
// keeps the swap's lock and must not write the data root's place. `Base` is the error family of
// the restore or the import.
template <class Base>
class RollbackIncompleteError : public Base {
public:
    RollbackIncompleteError(QString message, QString previous_data, std::shared_ptr<Hold> swap_hold)
        : Base(std::move(message), ErrorKind::Io),
          previous_data(std::move(previous_data)),
          swap_hold(std::move(swap_hold)) {}
    QString previous_data;
    std::shared_ptr<Hold> swap_hold;
};

// Writes the journal through a synced temporary file and syncs its folder; throws IoError.
void begin(const Swap& swap);
// The swap is over, done or undone: the journal goes.
void end(const QString& data_root);
// The swap a journal names; nothing when there is none. Throws IoError for a journal that cannot
// be read or that names a place outside the data root and its work folders.
std::optional<Swap> pending(const QString& data_root);
// The work folders (direct children of `folder`, the folder that holds data roots) that the
// journals in `folder` still name; throws IoError when one of them cannot be read.
QStringList named_work_folders(const QString& folder);

// Puts the previous items back: every new item that is in place is renamed back where it came
// from, then every saved item is renamed to its live place. Works from what is on disk, so it
// may run again after a kill of its own. The journal goes when every previous item is back;
// otherwise it stays and `notes` says which items could not be moved ("path: reason").
struct UndoOutcome {
    QStringList notes;
    bool complete() const { return notes.isEmpty(); }
};
UndoOutcome undo(const Swap& swap);

// What the next start of the window tells the user about a swap that no window reported: an
// overwrite import killed before its journal was written or after it was removed, or a swap
// undone by a run that shows no window (the browser's native host, a hand-over).
struct Outcome {
    QString title;
    QString text;
    bool warning = true;
    // The pre-import backup the text names: the start-up sweep keeps it, whatever marker is left.
    QString kept_backup = {};
};
// ".qimu-swap-outcome-<folder name>.json" beside the data root.
QString outcome_path(const QString& data_root);
// Replaces the record through a synced temporary file; throws IoError.
void record_outcome(const QString& data_root, const Outcome& outcome);
// The record, or nothing; one that cannot be read is logged and taken as none.
std::optional<Outcome> recorded_outcome(const QString& data_root);
// The user has been told, or a journal tells more: the record goes. Never throws.
void clear_outcome(const QString& data_root);

}  // namespace qimu::swap_journal
