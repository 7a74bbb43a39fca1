/*
 * Turns image descriptors into files and edits the image lists held in card records. A descriptor
 * names either a library asset or an attachment file, and a context is the path to one list in a
 * card's structured data with the image's index as its last element. Edits read the list through
 * the context, change the copy and write it back whole, then report the change. Where a dialog
 * runs in between, the card is looked up again by id, because its pointer may no longer be valid.
 * New attachment names go into `_session_clipboard_attachments` and dropped ones into
 * `_pending_attachment_cleanup`; the files themselves are not deleted here.
 */
#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QFutureWatcher>
#include <QGraphicsScene>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryFile>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentMap>

#include "boards/board_canvas_view.h"
#include "boards/board_gallery_dialogs.h"
#include "boards/board_picture_cache.h"
#include "boards/board_property_widgets.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/image_codec.h"

// Images of cards: descriptors to files, choosing new images, the details of one image inside a
// card, the viewer, replacing and deleting single images, series sections, galleries, growing a
// card to its images, and the picture of an image card.

namespace qimu {

namespace {

constexpr int MAX_SERIES_ADD = 24;
constexpr QSize PREVIEW_BOX{220, 180};
constexpr QSize THUMBNAIL_ICON{62, 46};
const QString IMAGE_FILTER =
    QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp *.bmp *.gif *.tif *.tiff *.avif *.heic *.heif)");

QString attachment_of(const QVariant& descriptor) {
    return descriptor.toMap().value(QStringLiteral("attachment_path")).toString();
}

// An invalid, null or empty id means no asset. The number 0 does count as one, since its text is
// "0".
bool has_asset(const QVariantMap& descriptor) {
    const QVariant asset = descriptor.value(QStringLiteral("asset_id"));
    return asset.isValid() && !asset.isNull() && !asset.toString().isEmpty();
}

// Wraps the bare list in the shape of a card record, so that the repository's own rule for finding
// attachment names applies to it as well.
QSet<QString> attachments_of_list(const QVariantList& list) {
    return InspirationBoardRepository::item_attachment_paths(
        QVariantMap{{QStringLiteral("structured_data"), QVariantMap{{QStringLiteral("images"), list}}}});
}

// Runs on pool threads. Every exception becomes false, so the caller can go through the answers in
// order and name the first bad file, instead of having results() rethrow an exception from the
// pool.
bool readable_image(const QString& path) {
    try {
        probe_image(path, ProbeDepth::Complete);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ----- the open board's cards ----------------------------------------------------------------

QList<BoardCardItem*> BoardWorkspace::cards() const {
    // Lists the cards from the bottom of the stack to the top; scene items that are not cards are
    // dropped by the cast.
    QList<BoardCardItem*> out;
    for (QGraphicsItem* item : scene->items(Qt::AscendingOrder))
        if (auto* card = dynamic_cast<BoardCardItem*>(item)) out.append(card);
    return out;
}

QList<BoardCardItem*> BoardWorkspace::selected() const {
    // Qt returns selected items in no particular order, so the first entry has a meaning only when
    // there is exactly one.
    QList<BoardCardItem*> out;
    for (QGraphicsItem* item : scene->selectedItems())
        if (auto* card = dynamic_cast<BoardCardItem*>(item)) out.append(card);
    return out;
}

BoardCardItem* BoardWorkspace::card_by_id(const QString& id) const {
    if (id.isEmpty()) return nullptr;
    for (QGraphicsItem* item : scene->items())
        if (auto* card = dynamic_cast<BoardCardItem*>(item); card && card->item_id() == id) return card;
    // A dialog that outlived the first save of its new card still asks by the pending id.
    const auto renamed = _renamed_ids.constFind(id);
    // Follows renames one step per call, so an id renamed twice is still found. The table must not
    // contain a cycle, or the recursion would not end.
    return renamed != _renamed_ids.constEnd() ? card_by_id(*renamed) : nullptr;
}

// ----- resolving ---------------------------------------------------------------------------

QString BoardWorkspace::_resolve_attachment(const QString& name) const {
    if (name.isEmpty() || !repository) return {};
    // Both paths are made canonical before they are compared, which resolves links and "..". A
    // missing file or folder has an empty canonical path and gives an empty result.
    const QString folder = QFileInfo(repository->attachments_dir()).canonicalFilePath();
    if (folder.isEmpty()) return {};
    const QFileInfo target(QDir(folder).filePath(name));
    const QString resolved = target.canonicalFilePath();
    // The added slash makes the comparison end at a folder boundary: for the folder /data/att,
    // /data/att2/a.png does not match. A name such as "../a.png" resolves to /data/a.png and is
    // refused too.
    if (resolved.isEmpty() || !resolved.startsWith(folder + QLatin1Char('/'))) return {};
    return QFileInfo(resolved).isFile() ? resolved : QString();
}

QString BoardWorkspace::resolve_image_descriptor(const QVariantMap& descriptor) {
    // An asset id takes precedence over an attachment path. If the resolver does not know the
    // asset the result is empty, with no fallback to the attachment; without a resolver the
    // attachment path is tried.
    if (has_asset(descriptor) && asset_resolver) {
        const std::optional<QVariantMap> record =
            asset_resolver(descriptor.value(QStringLiteral("asset_id")).toLongLong());
        return record ? record->value(QStringLiteral("image_path")).toString() : QString();
    }
    return _resolve_attachment(descriptor.value(QStringLiteral("attachment_path")).toString());
}

QSizeF BoardWorkspace::_image_card_size(const QString& path) {
    // An empty path or a file that cannot be read leaves the size invalid, and image_card_size()
    // is then asked with that invalid size.
    QSize size;
    try {
        if (!path.isEmpty()) size = probe_image(path).size;
    } catch (...) {
        size = QSize();
    }
    return image_card_size(size);
}

// ----- choosing new images -----------------------------------------------------------------

QVariantList BoardWorkspace::select_image_descriptors(int maximum) {
    // Read-only boards throw here, while an empty list stands for a cancelled choice. The callers
    // in this file run inside _guarded() and check for the empty list.
    if (!writable()) throw BoardReadOnlyError(QStringLiteral("当前为只读模式，不能添加图片。"));
    const QString source = board_dialog_hooks().image_source(this);
    if (source.isEmpty()) return {};
    QVariantList out;
    if (source == QLatin1String("library")) {
        BoardAssetCatalog catalog;
        if (asset_catalog_provider) {
            const AssetCatalogSnapshot snapshot = asset_catalog_provider();
            catalog.records = snapshot.records;
            catalog.folders = snapshot.folders;
            catalog.folder_assets = snapshot.folder_assets;
        }
        const std::optional<QList<qint64>> ids = board_dialog_hooks().pick_assets(this, catalog, asset_resolver);
        if (!ids) return {};
        QHash<qint64, QString> names;
        for (const QVariantMap& record : catalog.records)
            names.insert(record.value(QStringLiteral("id")).toLongLong(),
                         record.value(QStringLiteral("name")).toString());
        // Clamping to 0 matters because mid() with a length of -1 would return the whole rest of
        // the list. A name comes from the catalog, else from the resolver, else it is built from
        // the id, as in "素材 12".
        for (qint64 id : ids->mid(0, std::max(0, maximum))) {
            QString name = names.value(id);
            if (name.isEmpty() && asset_resolver)
                if (const auto record = asset_resolver(id)) name = record->value(QStringLiteral("name")).toString();
            if (name.isEmpty()) name = QStringLiteral("素材 ") + QString::number(id);
            out.append(QVariantMap{{QStringLiteral("source"), QStringLiteral("library")},
                                   {QStringLiteral("asset_id"), id},
                                   {QStringLiteral("name"), name}});
        }
        return out;
    }
    QStringList files = board_dialog_hooks().open_files(this, QStringLiteral("从电脑选择图片"), IMAGE_FILTER);
    files = files.mid(0, std::max(0, maximum));
    if (files.isEmpty()) return {};
    // The files are checked side by side on the pool; the first bad one in the chosen order is named.
    QFuture<bool> checks = QtConcurrent::mapped(files, readable_image);
    // The empty button text leaves the dialog without a cancel button, and it appears only if the
    // check takes longer than about 400 ms. The nested event loop keeps handling events, so cards
    // may change or go before this method returns.
    if (!checks.isFinished()) {
        QProgressDialog progress(QStringLiteral("正在检查图片…"), QString(), 0, int(files.size()), this);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(400);
        QFutureWatcher<bool> watcher;
        QEventLoop loop;
        connect(&watcher, &QFutureWatcher<bool>::progressValueChanged, &progress, &QProgressDialog::setValue);
        connect(&watcher, &QFutureWatcher<bool>::finished, &loop, &QEventLoop::quit);
        // The future is set after the connections, so no signal is missed. The watcher delivers
        // its signals through the event loop, so checks that finish between the test below and
        // exec() still end the loop.
        watcher.setFuture(checks);
        if (!checks.isFinished()) loop.exec();
    }
    const QList<bool> readable = checks.results();
    // Every file has to pass before the copying below starts, so a rejected choice leaves no
    // copies in the attachments folder.
    for (int i = 0; i < files.size(); ++i)
        if (!readable.value(i)) throw BoardValidationError(QStringLiteral("当前程序无法解码图片：") + files.at(i));
    // The returned names are matched to the files by position.
    const QStringList names = repository->copy_attachments(files);
    for (int i = 0; i < files.size(); ++i) {
        out.append(QVariantMap{{QStringLiteral("source"), QStringLiteral("computer")},
                               {QStringLiteral("attachment_path"), names.value(i)},
                               {QStringLiteral("name"), QFileInfo(files.at(i)).fileName()}});
    }
    return out;
}

void BoardWorkspace::open_image_descriptors(const QVariantList& descriptors, int current) {
    if (descriptors.isEmpty()) return;
    BoardImageViewerDialog viewer(this, descriptors, current, this);
    board_dialog_hooks().exec(&viewer);
}

// ----- contexts ----------------------------------------------------------------------------

QVariantList BoardWorkspace::_context_list(BoardCardItem* card, const QVariantList& context) {
    // Two shapes of context are understood: {"section_images", section, index} for a series
    // section and {key, index} for a plain list. The index is ignored here; callers take it from
    // the last element.
    const QVariantMap data = card->record().value(QStringLiteral("structured_data")).toMap();
    if (context.size() >= 3 && context.first().toString() == QLatin1String("section_images"))
        return data.value(QStringLiteral("section_images")).toMap().value(context.at(1).toString()).toList();
    if (context.isEmpty()) return {};
    return data.value(context.first().toString()).toList();
}

void BoardWorkspace::_set_context_list(BoardCardItem* card, const QVariantList& context, const QVariantList& list) {
    card->update_record([&](QVariantMap& record) {
        // toMap() returns copies, so each level is taken out, changed and put back from the inside
        // out; leaving out one insert would lose the edit. The stored list is replaced as a whole,
        // so `list` must be complete.
        QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
        if (context.size() >= 3 && context.first().toString() == QLatin1String("section_images")) {
            QVariantMap sections = data.value(QStringLiteral("section_images")).toMap();
            sections.insert(context.at(1).toString(), list);
            data.insert(QStringLiteral("section_images"), sections);
        } else if (!context.isEmpty()) {
            data.insert(context.first().toString(), list);
        }
        record.insert(QStringLiteral("structured_data"), data);
    });
}

// ----- one image inside a card -------------------------------------------------------------

void BoardWorkspace::_select_card_image(BoardCardItem* card, const QVariantMap& /*descriptor*/,
                                        const QVariantList& context) {
    _guarded(QStringLiteral("select_card_image"), [&] {
        // A pending property edit is committed while its card is still selected, before the
        // selection moves. The context is stored ahead of the explicit _selection_changed(), so
        // that call finds card and image together.
        _commit_pending_property_edit();
        scene->clearSelection();
        card->setSelected(true);
        _selected_card_image = std::make_pair(card, context);
        _selection_changed();
    });
}

void BoardWorkspace::_select_property_image_context(BoardCardItem* card, const QVariantList& context) {
    // Unlike _select_card_image(), this leaves the scene selection alone and commits no pending
    // edit; it just moves the panel to another image.
    _selected_card_image = std::make_pair(card, context);
    _selection_changed();
    _ensure_property_panel_width();
}

void BoardWorkspace::_build_selected_image_properties(BoardCardItem* card, const QVariantList& context) {
    const QVariantList list = _context_list(card, context);
    const int index = context.isEmpty() ? -1 : context.last().toInt();
    // The stored index can be out of date once images have been removed. The image selection is
    // then dropped and no rows are added.
    if (index < 0 || index >= list.size()) {
        _selected_card_image.reset();
        return;
    }
    const QVariantMap descriptor = list.at(index).toMap();
    const QString path = resolve_image_descriptor(descriptor);
    BoardPictureCache* cache = BoardPictureCache::shared();
    const QSize size = path.isEmpty() ? QSize() : cache->full_size(path);
    property_summary->setText(QStringLiteral("图片详情"));
    // The handlers below keep the id, not the pointer, and look the card up when clicked, so a
    // card that has gone by then turns the click into a no-op.
    const QString id = card->item_id();

    auto* heading = new QLabel(QStringLiteral("图片预览"));
    _add_full_row(heading);
    auto* preview = new ClickableImagePreview(path.isEmpty() ? QImage() : cache->picture(path, PREVIEW_BOX).image);
    // The signal is shared by all pictures in the cache, hence the comparison of paths. The
    // preview is the connection's context object, so the connection ends when the widget is
    // destroyed.
    if (!path.isEmpty() && preview->source().isNull()) {
        // Until the decode arrives the box reads as unavailable; it fills in when it comes.
        connect(cache, &BoardPictureCache::picture_ready, preview, [preview, path, cache](const QString& ready) {
            if (ready == path) preview->set_source(cache->picture(path, PREVIEW_BOX).image);
        });
    }
    connect(preview, &ClickableImagePreview::clicked, this, [this, id, context] {
        if (BoardCardItem* target = card_by_id(id)) _open_card_image(target, context);
    });
    _add_full_row(preview);

    // These entries cover the images of the whole card, not just the list the context points to,
    // and each carries its own context. A single image needs no thumbnail strip.
    const QList<BoardCardItem::ImageEntry> entries = card->_image_descriptor_entries(card->item_type());
    if (entries.size() > 1) {
        auto* frame = new QFrame();
        frame->setObjectName(QStringLiteral("boardPropertyImageThumbnails"));
        auto* grid = new QGridLayout(frame);
        grid->setContentsMargins(0, 3, 0, 3);
        grid->setSpacing(6);
        for (int column = 0; column < 3; ++column) grid->setColumnStretch(column, 1);
        for (int i = 0; i < entries.size(); ++i) {
            auto* button = new QToolButton(frame);
            button->setMinimumSize(62, 56);
            button->setMaximumSize(82, 60);
            button->setIconSize(THUMBNAIL_ICON);
            const QString name = entries.at(i).descriptor.value(QStringLiteral("name")).toString();
            button->setToolTip(name.isEmpty() ? QStringLiteral("图片 ") + QString::number(i + 1) : name);
            const QString thumb_path = resolve_image_descriptor(entries.at(i).descriptor);
            // Called once at once and again when the cache reports the picture. A picture not
            // decoded yet comes back null and leaves the button without an icon for the time
            // being.
            const auto set_icon = [button, thumb_path, cache] {
                const QImage image = cache->picture(thumb_path, THUMBNAIL_ICON).image;
                if (!image.isNull())
                    button->setIcon(QPixmap::fromImage(
                        image.scaled(THUMBNAIL_ICON, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            };
            if (!thumb_path.isEmpty()) {
                set_icon();
                connect(cache, &BoardPictureCache::picture_ready, button, [set_icon, thumb_path](const QString& ready) {
                    if (ready == thumb_path) set_icon();
                });
            }
            if (entries.at(i).context == context)
                button->setStyleSheet(QStringLiteral("border:2px solid #2F80ED;border-radius:5px;"));
            const QVariantList entry_context = entries.at(i).context;
            connect(button, &QToolButton::clicked, this, [this, id, entry_context] {
                _guarded(QStringLiteral("select_property_image"), [&] {
                    if (BoardCardItem* target = card_by_id(id)) _select_property_image_context(target, entry_context);
                });
            });
            // Three to a row: the fifth thumbnail, i = 4, goes to row 1, column 1.
            grid->addWidget(button, i / 3, i % 3);
        }
        _add_full_row(frame);
    }

    QString name = descriptor.value(QStringLiteral("name")).toString();
    // Without a stored name the file name is shown; if the file cannot be found either, the label
    // stays empty.
    if (name.isEmpty()) name = QFileInfo(path).fileName();
    auto* name_label = new QLabel(name);
    name_label->setWordWrap(true);
    name_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    name_label->setToolTip(name);
    _add_property_row(QStringLiteral("图片名称"), name_label);
    _add_property_row(QStringLiteral("来源"),
                      new QLabel(has_asset(descriptor) ? QStringLiteral("栖木素材库") : QStringLiteral("电脑本地")));
    _add_property_row(QStringLiteral("尺寸"),
                      new QLabel(size.isValid() ? QString::number(size.width()) + QStringLiteral(" × ") +
                                                      QString::number(size.height())
                                                : QStringLiteral("未知")));
    const QString shown_path = path.isEmpty() ? QStringLiteral("不可用") : path;
    auto* path_box = new QPlainTextEdit(shown_path);
    path_box->setObjectName(QStringLiteral("boardPropertyImagePath"));
    path_box->setReadOnly(true);
    path_box->setMaximumHeight(72);
    path_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    path_box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    path_box->setToolTip(shown_path);
    _add_property_row(QStringLiteral("文件路径"), path_box);

    auto* buttons = new QWidget();
    auto* column = new QVBoxLayout(buttons);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // Each action takes the card as an argument, so the click handler can pass in the one it has
    // just looked up.
    const QList<std::pair<QString, std::function<void(BoardCardItem*)>>> actions = {
        {QStringLiteral("查看大图"), [this, context](BoardCardItem* c) { _open_card_image(c, context); }},
        {QStringLiteral("替换图片"), [this, context](BoardCardItem* c) { _replace_card_image(c, context); }},
        {QStringLiteral("删除图片"), [this, context](BoardCardItem* c) { _delete_card_image(c, context); }},
    };
    for (const auto& [text, run] : actions) {
        auto* button = new QPushButton(text, buttons);
        connect(button, &QPushButton::clicked, this, [this, id, run] {
            if (BoardCardItem* target = card_by_id(id)) run(target);
        });
        column->addWidget(button);
    }
    _add_full_row(buttons);
}

// Shows all images of the card so the viewer can page through them, starting at the one whose
// context matches. If none matches, it starts at the first.
void BoardWorkspace::_open_card_image(BoardCardItem* card, const QVariantList& context) {
    _guarded(QStringLiteral("open_card_image"), [&] {
        const QList<BoardCardItem::ImageEntry> entries = card->_image_descriptor_entries(card->item_type());
        QVariantList descriptors;
        int current = 0;
        for (int i = 0; i < entries.size(); ++i) {
            descriptors.append(entries.at(i).descriptor);
            if (entries.at(i).context == context) current = i;
        }
        open_image_descriptors(descriptors, current);
    });
}

void BoardWorkspace::_replace_card_image(BoardCardItem* card, const QVariantList& context) {
    const QString id = card->item_id();
    _guarded(QStringLiteral("replace_card_image"), [&] {
        if (!writable()) return;
        _commit_pending_property_edit();
        const QVariantList chosen = select_image_descriptors(1);
        // Looked up and read again after the dialog, since both the card and its list may have
        // changed while it was open.
        BoardCardItem* target = card_by_id(id);
        if (chosen.isEmpty() || !target) return;
        QVariantList list = _context_list(target, context);
        const int index = context.last().toInt();
        if (index < 0 || index >= list.size()) return;
        const QString old = attachment_of(list.at(index));
        // The old name is only noted for later cleanup; the new one is recorded as created in this
        // session.
        if (!old.isEmpty()) _pending_attachment_cleanup.insert(old);
        const QString added = attachment_of(chosen.first());
        if (!added.isEmpty()) _session_clipboard_attachments.insert(added);
        list[index] = chosen.first();
        _set_context_list(target, context, list);
        _fit_card_to_images(target);
        target->update();
        _changed();
        _selection_changed();
    });
}

void BoardWorkspace::_delete_card_image(BoardCardItem* card, const QVariantList& context) {
    _guarded(QStringLiteral("delete_card_image"), [&] {
        if (!writable()) return;
        QVariantList list = _context_list(card, context);
        const int index = context.isEmpty() ? -1 : context.last().toInt();
        if (index < 0 || index >= list.size()) return;
        // Removing the entry moves later images down by one, so contexts held for them now point
        // one too far. That is why the image selection is reset and the panel rebuilt below. The
        // card keeps its height.
        const QString old = attachment_of(list.takeAt(index));
        if (!old.isEmpty()) _pending_attachment_cleanup.insert(old);
        _set_context_list(card, context, list);
        _selected_card_image.reset();
        card->update();
        _changed();
        _selection_changed();
    });
}

// ----- series sections and galleries -------------------------------------------------------

void BoardWorkspace::_add_series_section_images(BoardCardItem* card, const QString& section) {
    const QString id = card->item_id();
    _guarded(QStringLiteral("add_series_section_images"), [&] {
        // Sections listed as hidden accept no images. The limit of 24 below applies to one choice,
        // not to the section's total.
        if (!writable() || SERIES_HIDDEN_IMAGE_SECTIONS.contains(section)) return;
        const QVariantList chosen = select_image_descriptors(MAX_SERIES_ADD);
        BoardCardItem* target = card_by_id(id);
        if (chosen.isEmpty() || !target) return;
        for (const QVariant& d : chosen)
            if (!attachment_of(d).isEmpty()) _session_clipboard_attachments.insert(attachment_of(d));
        // The index 0 is a filler: _context_list() and _set_context_list() ignore it, but need
        // three elements to recognise a section.
        const QVariantList context = {QStringLiteral("section_images"), section, 0};
        _set_context_list(target, context, _context_list(target, context) + chosen);
        _fit_card_to_images(target);
        target->update();
        _changed();
        save();
        _selection_changed();
    });
}

void BoardWorkspace::_series_property_images_changed(BoardCardItem* card) {
    // Writes no list itself; the new lists must already be in the record, because the required
    // height is computed from the card.
    _guarded(QStringLiteral("series_images_changed"), [&] {
        if (!writable()) return;
        _fit_card_to_images(card);
        card->update();
        _changed();
        save();
    });
}

void BoardWorkspace::_register_gallery_attachment_changes(const QStringList& created, const QVariantList& before,
                                                          const QVariantList& after) {
    for (const QString& name : created) _session_clipboard_attachments.insert(name);
    // The difference of the two sets: with a and b before, b and c after, only a is marked for
    // cleanup. Reordering marks nothing, and a file used twice is marked only once its last use
    // has gone.
    for (const QString& name : attachments_of_list(before) - attachments_of_list(after))
        _pending_attachment_cleanup.insert(name);
}

void BoardWorkspace::_edit_item_gallery(BoardCardItem* card, const QString& key, const QString& label, int maximum) {
    const QString id = card->item_id();
    _guarded(QStringLiteral("edit_item_gallery"), [&] {
        if (!writable()) return;
        // Committed before `before` is read, so that the gallery opens on the current record and
        // the later comparison starts from the same state.
        _commit_pending_property_edit();
        const QVariantList before = card->record().value(QStringLiteral("structured_data")).toMap().value(key).toList();
        ImageGalleryDialog gallery(this, before, label, maximum, this);
        if (board_dialog_hooks().exec(&gallery) != QDialog::Accepted) return;
        // The card may have left while the dialog was open; then the new files are the gallery's
        // to hand back, as on Cancel.
        BoardCardItem* target = card_by_id(id);
        if (!target) {
            gallery.reject();
            return;
        }
        target->update_record([&](QVariantMap& record) {
            // The structured data is read again at this point, so other fields changed while the
            // dialog was open are kept; just the list under `key` is replaced.
            QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
            data.insert(key, gallery.descriptors);
            record.insert(QStringLiteral("structured_data"), data);
        });
        _register_gallery_attachment_changes(gallery.created_attachment_paths(), before, gallery.descriptors);
        _fit_card_to_images(target);
        target->update();
        _changed();
        save();
    });
}

void BoardWorkspace::_fit_card_to_images(BoardCardItem* card) {
    const QRectF rect = card->rect();
    // Starts from the present height and can only grow the card, so removing images does not
    // shrink it. A series plan computes its own need for the current width.
    double needed = rect.height();
    if (card->item_type() == QLatin1String("series_plan")) {
        needed = card->series_required_height(rect.width());
    } else {
        const int count = int(card->_image_descriptors(card->item_type()).size());
        // 250 units for the rest of the card plus 72 for each row of four images, with at most 12
        // images counted. Five images need 250 + 2 * 72 = 394; twelve or more need 466.
        if (count > 0) needed = 250 + std::ceil(std::min(count, 12) / 4.0) * 72;
    }
    if (needed > rect.height()) card->setRect(rect.x(), rect.y(), rect.width(), needed);
}

// ----- the picture of an image card --------------------------------------------------------

void BoardWorkspace::_resize_selected_image(std::optional<double> width, std::optional<double> height) {
    if (!writable()) return;
    const QList<BoardCardItem*> chosen = selected();
    if (chosen.size() != 1 || !IMAGE_CARD_TYPES.contains(chosen.first()->item_type())) return;
    BoardCardItem* card = chosen.first();
    const QRectF rect = card->rect();
    // The proportions come from the card as it stands, not from the image file. The lower bound of
    // 1 prevents a division by zero on a flat card.
    const double ratio = rect.width() / std::max(1.0, rect.height());
    double new_width = rect.width();
    double new_height = rect.height();
    // The width wins if both are given. On a card of 400 by 200 the ratio is 2, so a width of 300
    // gives a height of 150, and a height of 150 gives a width of 300.
    if (width) {
        new_width = *width;
        new_height = *width / ratio;
    } else {
        new_height = height.value_or(rect.height());
        new_width = new_height * ratio;
    }
    card->setRect(rect.x(), rect.y(), new_width, new_height);
    card->update();
    _changed();
}

void BoardWorkspace::replace_selected_image() {
    _guarded(QStringLiteral("replace_selected_image"), [this] {
        if (!writable()) return;
        _commit_pending_property_edit();
        if (selected().size() != 1) return;
        // The id is taken before the dialog opens and the card fetched by it afterwards; the
        // selection may be a different one by then.
        const QString id = selected().first()->item_id();
        const QVariantList chosen = select_image_descriptors(1);
        BoardCardItem* card = card_by_id(id);
        if (chosen.isEmpty() || !card) return;
        const QVariantMap descriptor = chosen.first().toMap();
        const QSizeF size = _image_card_size(resolve_image_descriptor(descriptor));
        // Only an external image holds an attachment of its own; a library image refers to an
        // asset. The old name must be read before the record is overwritten below.
        if (card->item_type() == QLatin1String("external_image")) {
            const QString old = card->record().value(QStringLiteral("attachment_path")).toString();
            if (!old.isEmpty()) _pending_attachment_cleanup.insert(old);
        }
        QString title = descriptor.value(QStringLiteral("name")).toString();
        if (title.isEmpty()) title = QStringLiteral("灵感图");
        const bool library = has_asset(descriptor);
        const QString attachment = attachment_of(descriptor);
        if (!attachment.isEmpty()) _session_clipboard_attachments.insert(attachment);
        card->update_record([&](QVariantMap& record) {
            record.insert(QStringLiteral("title"), title);
            // Each branch sets one source and clears the other, so the record does not keep an
            // asset id next to an attachment. This matters because resolve_image_descriptor()
            // prefers the asset. The item type changes along with the source.
            if (library) {
                record.insert(QStringLiteral("item_type"), QStringLiteral("asset_image"));
                record.insert(QStringLiteral("asset_id"), descriptor.value(QStringLiteral("asset_id")));
                record.insert(QStringLiteral("attachment_path"), QString());
                record.remove(QStringLiteral("resolved_attachment"));
            } else {
                record.insert(QStringLiteral("item_type"), QStringLiteral("external_image"));
                record.insert(QStringLiteral("asset_id"), QVariant());
                record.insert(QStringLiteral("attachment_path"), attachment);
                record.insert(QStringLiteral("resolved_attachment"), _resolve_attachment(attachment));
            }
        });
        const QRectF rect = card->rect();
        // The position stays, but the size is taken from the new image, so a size set by hand
        // before is lost.
        card->setRect(rect.x(), rect.y(), size.width(), size.height());
        card->update();
        _changed();
        _selection_changed();
    });
}

}  // namespace qimu
