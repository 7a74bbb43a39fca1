/*
 * Turns the pictures on the system clipboard into attachments of the board repository, and hands
 * them on as descriptors to a caller or puts them straight into a card's structured data. Both
 * ways first collect source files, then copy them, then build one descriptor per source by
 * matching list positions, and last delete the temporary PNG. If a step throws after the copy, the
 * copied names are offered back to the repository for discarding. Names pasted into a card are
 * also remembered for the session in `_session_clipboard_attachments`.
 */
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QTemporaryFile>

#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/clipboard_snapshot.h"
#include "core/image_codec.h"

// Pictures from the system clipboard: into a card's picture list (Ctrl+V, the card menu) and into
// the picture-list dialog. Files on the clipboard win over a bitmap; a bitmap goes through a
// temporary PNG beside the board database that is removed again in every case.

namespace qimu {

namespace {

// Whatever probe_image throws counts as unreadable, so one bad file drops out of the list instead
// of ending the whole paste.
bool readable_picture(const QString& path) {
    try {
        probe_image(path);
        return true;
    } catch (...) {
        return false;
    }
}

// Local files of the clipboard the image reader can read, each once, in clipboard order.
QStringList clipboard_picture_files(const ClipboardSnapshot& clipboard) {
    QStringList out;
    for (const QString& local : clipboard.local_files()) {
        const QFileInfo info(local);
        // Linux paths are case-sensitive: two spellings that differ only in case are two files.
        const QString path = info.canonicalFilePath();
        // canonicalFilePath is empty for a path that does not exist, and it resolves links, so a
        // picture and a link to it count once. The probe comes last because it has to look into
        // the file.
        if (path.isEmpty() || out.contains(path) || !info.isFile() || !readable_picture(path)) continue;
        out << path;
    }
    return out;
}

// QFile::remove reports a failure by its result and does not throw, so this can run inside the
// catch blocks below.
void remove_files(const QStringList& paths) {
    for (const QString& path : paths) QFile::remove(path);
}

QString message_of(const std::exception& failure) { return error_message(failure); }

}  // namespace

bool BoardWorkspace::_clipboard_has_images() {
    const ClipboardSnapshot clipboard = read_clipboard();
    return clipboard.has_image() || !clipboard_picture_files(clipboard).isEmpty();
}

// The clipboard read here is the one the paste's earlier look at it made (read_clipboard): a holder
// that did not answer then is not asked again, and gives no sources.
std::pair<QStringList, QStringList> BoardWorkspace::_clipboard_image_sources() {
    const ClipboardSnapshot clipboard = read_clipboard();
    QStringList sources = clipboard_picture_files(clipboard);
    QStringList temporary;
    // When files are found, the temporary list stays empty: the callers delete what is in it, and
    // the user's own files must not get there.
    if (!sources.isEmpty() || !clipboard.has_image()) return {sources, temporary};
    const QImage image = clipboard.image();
    // A clipboard holder that did not answer gives two empty lists here, not the decoding error
    // thrown further down.
    if (!clipboard.answered()) return {sources, temporary};
    QString folder = QFileInfo(repository->database_path()).absolutePath();
    if (repository->in_memory() || !QFileInfo(folder).isDir()) folder = QDir::tempPath();
    QTemporaryFile file(QDir(folder).filePath(QStringLiteral("qimu-board-paste-XXXXXX.png")));
    // The file has to outlive this object, because the callers still copy from its path; removing
    // it becomes their duty through the temporary list.
    file.setAutoRemove(false);
    const bool opened = file.open();
    if (image.isNull() || !opened || !image.save(&file, "PNG")) {
        // The caller has not been given the name yet, so on this way out the file must be removed
        // here.
        if (opened) QFile::remove(file.fileName());
        throw BoardValidationError(QStringLiteral("剪贴板图片无法解码"));
    }
    file.close();
    sources << file.fileName();
    temporary << file.fileName();
    return {sources, temporary};
}

QVariantList BoardWorkspace::clipboard_image_descriptors(int maximum) {
    if (!writable()) throw BoardReadOnlyError(QStringLiteral("当前为只读模式，不能粘贴图片。"));
    auto [sources, temporary] = _clipboard_image_sources();
    QStringList names;
    try {
        // The list is cut before the copy, so no surplus attachment is made: five files with a
        // maximum of 2 copy the first two, and a negative maximum copies none. The temporary list
        // is left whole and is still cleaned up.
        sources = sources.mid(0, std::max(0, maximum));
        QVariantList out;
        if (!sources.isEmpty()) {
            names = repository->copy_attachments(sources);
            for (int i = 0; i < sources.size(); ++i) {
                out << QVariantMap{{QStringLiteral("source"), QStringLiteral("computer")},
                                   {QStringLiteral("attachment_path"), names.value(i)},
                                   {QStringLiteral("name"), QFileInfo(sources.at(i)).fileName()}};
            }
        }
        remove_files(temporary);
        return out;
    } catch (...) {
        if (!names.isEmpty()) {
            try {
                repository->discard_unreferenced_attachments(names);
            } catch (...) {
                // The files stay for the end-of-session clean-up.
            }
        }
        remove_files(temporary);
        throw;
    }
}

int BoardWorkspace::paste_images_to_card(BoardCardItem* card, const QString& series_section) {
    int added = 0;
    _guarded(QStringLiteral("paste_images_to_card"), [&] {
        if (!writable() || !card || !CLIPBOARD_IMAGE_CARD_TYPES.contains(card->item_type())) return;
        // Done before `before` is taken, so that a rollback puts back the card with this edit in
        // it.
        _commit_pending_property_edit();
        const QVariantMap before = card->record();
        QStringList temporary;
        QStringList names;
        try {
            QStringList sources;
            std::tie(sources, temporary) = _clipboard_image_sources();
            if (sources.isEmpty()) {
                if (!read_clipboard().answered()) notice_label->setText(CLIPBOARD_NO_ANSWER_MESSAGE);
                return;
            }
            names = repository->copy_attachments(sources);
            QVariantList descriptors;
            for (int i = 0; i < sources.size(); ++i)
                descriptors << QVariantMap{{QStringLiteral("attachment_path"), names.value(i)},
                                           {QStringLiteral("name"), QFileInfo(sources.at(i)).fileName()}};
            const QString kind = card->item_type();
            card->update_record([&](QVariantMap& record) {
                QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
                if (kind == QLatin1String("series_plan")) {
                    QVariantMap sections = data.value(QStringLiteral("section_images")).toMap();
                    // New pictures go behind those already there: a section with two pictures and
                    // a paste of three ends with five.
                    sections.insert(series_section, sections.value(series_section).toList() + descriptors);
                    data.insert(QStringLiteral("section_images"), sections);
                } else {
                    const QString key = IMAGE_DATA_KEYS.value(kind);
                    data.insert(key, data.value(key).toList() + descriptors);
                }
                record.insert(QStringLiteral("structured_data"), data);
            });
            for (const QString& name : names) _session_clipboard_attachments.insert(name);
            _fit_card_to_images(card);
            card->update();
            _changed();
            save();
            // Set after the save on purpose: a zero tells the catch block to roll back, while a
            // failure after this line leaves the stored pictures on the card.
            added = int(descriptors.size());
            remove_files(temporary);
            _selection_changed();
        } catch (const std::exception& failure) {
            if (added == 0) {
                // The record goes back first, so that the card no longer refers to the attachments
                // when they are discarded.
                if (card->record() != before) card->replace_record(before);
                for (const QString& name : names) _session_clipboard_attachments.remove(name);
                if (!names.isEmpty()) {
                    try {
                        repository->discard_unreferenced_attachments(names);
                    } catch (...) {
                        // Left for the end-of-session clean-up.
                    }
                }
            }
            remove_files(temporary);
            board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("粘贴图片失败"),
                                      message_of(failure));
        }
    });
    return added;
}

}  // namespace qimu
