#pragma once

#include <QString>

namespace qimu {

// Every file an import writes before its row is committed starts with this prefix: staged
// copies in the image folder, staged thumbnails in the thumbnail folder, and the run's manifest.
inline const QString IMPORT_STAGING_PREFIX = QStringLiteral(".qimu-import-");
inline const QString IMPORT_MANIFEST_SUFFIX = QStringLiteral(".manifest");

// Throws ImportDiskFullError when `code` says the disk (or the user's quota) is full, else
// ImportError with `message`. Messages name the user's files, never the staged ones.
[[noreturn]] void throw_import_file_error(int code, const QString& message);

// The manifest of one import run, a small file in the image folder. The run holds an exclusive
// lock on it for as long as it lives, which tells its staged files (named after the run) from
// those of a run that died: the clean-up of a writable open takes the lock without waiting, and
// only succeeds for a dead run.
//
// Before a staged file is renamed to its final name, the manifest records that name with the
// staged file's identity (device and inode, which the rename keeps), so that after a crash the
// next writable open takes back every file whose row never committed, and nothing else: a name
// that belongs to another file by then has another identity. Once the open group of rows is
// committed or taken back, its entries are settled and the manifest is emptied again.
class ImportRunManifest {
public:
    // Creates and locks a new run's manifest in `image_dir`, creating the folder. Throws ImportError.
    explicit ImportRunManifest(const QString& image_dir);
    // Removes the manifest: the run ended and every file it placed is either committed or removed.
    ~ImportRunManifest();
    ImportRunManifest(const ImportRunManifest&) = delete;
    ImportRunManifest& operator=(const ImportRunManifest&) = delete;

    // A file name for a staged file of this run ("…<run>-<token><suffix>").
    QString staged_name(const QString& token, const QString& suffix) const;
    // Records that `staged` is about to become the image `target`. Throws ImportError.
    void record_image(const QString& staged, const QString& target);
    // Records that `staged` is about to become the thumbnail `target` of `asset_id`. Throws ImportError.
    void record_thumbnail(const QString& staged, qint64 asset_id, const QString& target);
    // The open group was committed or taken back: nothing recorded so far needs recovery.
    void settle();

private:
    void record(char kind, const QString& staged, qint64 asset_id, const QString& target);

    int fd_ = -1;
    QString path_;
    QString run_;
};

}  // namespace qimu
