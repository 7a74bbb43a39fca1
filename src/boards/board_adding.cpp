// How cards and pictures enter the open board: batches of new cards on a grid, the toolbar's
// add actions, pictures from the library or the computer, library assets dropped on the canvas,
// and the results of the board AI panel, which are inserted whole or not at all.

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include "boards/board_canvas_view.h"
#include "boards/board_grid_placement.h"
#include "boards/board_minimap.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/image_codec.h"
#include "core/logging.h"

namespace qimu {

namespace {

// Spacing from one grid point to the next in add_cards_batch, in scene units. The grid takes no
// account of the cards' own sizes, so a card wider than 320 or taller than 250 reaches towards its
// neighbour's cell.
constexpr double CELL_WIDTH = 320;
constexpr double CELL_HEIGHT = 250;
// Gap in scene units kept around AI results. _ai_result_positions also allows this much overhang
// at the lower edge of the view when it chooses a side.
constexpr double AI_PLACEMENT_GAP = 32;
constexpr int MAXIMUM_CHOSEN_IMAGES = 100;
const QString READ_ONLY_CARDS = QStringLiteral("当前为只读模式，不能添加卡片。");
const QString READ_ONLY_IMAGES = QStringLiteral("当前为只读模式，不能添加图片。");
const QString NO_BOARD = QStringLiteral("请先打开一个灵感板。");
const QString UNKNOWN_KIND = QStringLiteral("不支持的卡片类型。");

Logger board_log() { return get_logger(QStringLiteral("qimu.inspiration_board_ui")); }

// Text for the user from a caught exception. An Error with an empty message falls back to its
// dynamic type name, so that the dialog still says something; the form of that name depends on the
// compiler. Exceptions of other types go through error_message.
QString failure_message(const std::exception& failure) {
    if (const auto* own = dynamic_cast<const Error*>(&failure)) {
        if (!own->message().isEmpty()) return own->message();
        return QString::fromUtf8(typeid(failure).name());
    }
    return error_message(failure);
}

// Anything other than "gemini", a missing provider included, is labelled as the local demo.
QString provider_label(const QVariantMap& result) {
    return result.value(QStringLiteral("provider"), QStringLiteral("mock")).toString() == QLatin1String("gemini")
               ? QStringLiteral("Gemini")
               : QStringLiteral("本地演示");
}

// Takes a QImage as it is and decodes a QByteArray. Bytes that cannot be decoded and values of
// other types give a null image instead of an exception, so the caller must test isNull();
// _insert_ai_result_batch does so and can then name the number of the failed picture.
QImage result_image(const QVariant& value) {
    if (value.canConvert<QImage>() && value.typeId() == QMetaType::QImage) return value.value<QImage>();
    if (value.typeId() == QMetaType::QByteArray) {
        try {
            return decode_image_data(value.toByteArray());
        } catch (const std::exception&) {
            return {};
        }
    }
    return {};
}

}  // namespace

// Maps the middle of the visible pixels to scene coordinates, so the result follows scrolling and
// zoom.
QPointF BoardWorkspace::_view_centre() const { return view->mapToScene(view->viewport()->rect().center()); }

// ----- batches -----------------------------------------------------------------------------------

QList<BoardCardItem*> BoardWorkspace::add_cards_batch(const QVariantList& blueprints, std::optional<QPointF> centre,
                                                      const QList<QPointF>& positions) {
    // Places one card per blueprint, either at `positions` (matched by index, so the sizes must
    // agree) or, when that list is empty, on a grid around `centre` or the middle of the view.
    // Being read-only throws, while no open board or no blueprints gives an empty list; a caller
    // that needs the cards must check for that.
    if (!writable()) throw BoardReadOnlyError(READ_ONLY_CARDS);
    if (!board_id || blueprints.isEmpty()) return {};
    if (!positions.isEmpty() && positions.size() != blueprints.size())
        throw BoardValidationError(QStringLiteral("批量卡片位置数量不匹配。"));
    // Every kind is checked before the first card is made, so a refused batch changes nothing.
    for (const QVariant& blueprint : blueprints)
        if (!card_types().contains(blueprint.toMap().value(QStringLiteral("kind")).toString()))
            throw BoardValidationError(UNKNOWN_KIND);
    // The grid is nearly square with at most 4 columns, and its middle lies on the origin. For 5
    // cards, ceil(sqrt(5)) gives 3 columns and (5 + 2) / 3 gives 2 rows, so the first point is 320
    // left of the origin and 125 above it. For 17 cards the limit holds the columns at 4 and there
    // are 5 rows. One card lands exactly on the origin.
    const QPointF origin = centre.value_or(_view_centre());
    const int count = int(blueprints.size());
    const int columns = std::min(4, std::max(1, int(std::ceil(std::sqrt(double(count))))));
    const int rows = (count + columns - 1) / columns;
    const QPointF first(origin.x() - (columns - 1) * CELL_WIDTH / 2, origin.y() - (rows - 1) * CELL_HEIGHT / 2);
    scene->clearSelection();
    QList<BoardCardItem*> added;
    try {
        for (int i = 0; i < count; ++i) {
            QVariantMap fields = blueprints.at(i).toMap();
            // take() also removes "kind" from the fields, so what is handed on as extra fields
            // does not carry it a second time.
            const QString kind = fields.take(QStringLiteral("kind")).toString();
            const QPointF point = positions.isEmpty()
                                      ? first + QPointF((i % columns) * CELL_WIDTH, (i / columns) * CELL_HEIGHT)
                                      : positions.at(i);
            // _make_card joins the attachment name to the folder only when it stays inside it.
            BoardCardItem* card = _make_card(_record_for_card(kind, point, i, fields));
            added << card;
            card->setSelected(true);
        }
    } catch (...) {
        // A card that fails half-way takes the earlier ones of the batch with it. removeItem comes
        // first, as it hands ownership from the scene back to the caller, which then deletes the
        // card.
        for (BoardCardItem* card : added) {
            scene->removeItem(card);
            delete card;
        }
        throw;
    }
    // Called once for the whole batch, after the last card is in place, and not reached when the
    // batch was withdrawn.
    _changed();
    return added;
}

// Adds one card as a batch of one, so it lands exactly on `position`, or in the middle of the view
// without one. The work runs inside _guarded; `made` stays null when no board is open or the file
// dialog is cancelled.
BoardCardItem* BoardWorkspace::add_card(const QString& kind, std::optional<QPointF> position,
                                        const QVariantMap& extra) {
    BoardCardItem* made = nullptr;
    _guarded(QStringLiteral("add_card"), [&] {
        if (!writable()) throw BoardReadOnlyError(READ_ONLY_CARDS);
        if (!board_id) return;
        if (!card_types().contains(kind)) throw BoardValidationError(UNKNOWN_KIND);
        // Comes before the new card, because add_cards_batch clears the selection and a pending
        // property edit belongs to the state before that.
        _commit_pending_property_edit();
        QVariantMap blueprint = extra;
        // The file dialog opens just for an external image that came without an attachment; a
        // caller that already has the attachment name passes it in `extra` and no dialog appears.
        if (kind == QLatin1String("external_image") &&
            blueprint.value(QStringLiteral("attachment_path")).toString().isEmpty()) {
            const QStringList files = board_dialog_hooks().open_files(
                this, QStringLiteral("添加外部图片"), QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp *.bmp)"));
            if (files.isEmpty()) return;
            // The card stores the name the repository returns for its copy, not the path the user
            // picked.
            const QString name = repository->copy_attachment(files.first());
            _session_clipboard_attachments.insert(name);
            blueprint.insert(QStringLiteral("attachment_path"), name);
        }
        // Inserted after `extra` was copied, so the checked `kind` wins over one that `extra` may
        // contain.
        blueprint.insert(QStringLiteral("kind"), kind);
        const QList<BoardCardItem*> cards = add_cards_batch({blueprint}, position);
        made = cards.isEmpty() ? nullptr : cards.first();
        _selection_changed();
    });
    return made;
}

// ----- pictures ----------------------------------------------------------------------------------

void BoardWorkspace::choose_images() {
    _guarded(QStringLiteral("choose_images"), [this] {
        if (!writable()) throw BoardReadOnlyError(READ_ONLY_IMAGES);
        if (!board_id) return;
        _commit_pending_property_edit();
        QVariantList chosen;
        try {
            chosen = select_image_descriptors(MAXIMUM_CHOSEN_IMAGES);
        } catch (const std::exception& failure) {
            board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("添加灵感图失败"),
                                      failure_message(failure));
            return;
        }
        if (chosen.isEmpty()) return;
        QVariantList blueprints;
        for (const QVariant& value : chosen) {
            const QVariantMap descriptor = value.toMap();
            const QSizeF size = _image_card_size(resolve_image_descriptor(descriptor));
            QString title = descriptor.value(QStringLiteral("name")).toString();
            if (title.isEmpty()) title = QStringLiteral("灵感图");
            QVariantMap blueprint = {{QStringLiteral("title"), title},
                                         {QStringLiteral("width"), size.width()},
                                         {QStringLiteral("height"), size.height()}};
            const QVariant asset = descriptor.value(QStringLiteral("asset_id"));
            // Either sign is enough for a library picture: the source says "library", or there is
            // an asset id that is not null. Such a card refers to the asset by id; the others
            // refer to an attachment by name.
            if (descriptor.value(QStringLiteral("source")).toString() == QLatin1String("library") ||
                (asset.isValid() && !asset.isNull())) {
                blueprint.insert(QStringLiteral("kind"), QStringLiteral("asset_image"));
                blueprint.insert(QStringLiteral("asset_id"), asset.toLongLong());
            } else {
                const QString name = descriptor.value(QStringLiteral("attachment_path")).toString();
                blueprint.insert(QStringLiteral("kind"), QStringLiteral("external_image"));
                blueprint.insert(QStringLiteral("attachment_path"), name);
                // An empty name is kept out of the session set, though its card is still added to
                // the batch.
                if (!name.isEmpty()) _session_clipboard_attachments.insert(name);
            }
            blueprints << blueprint;
        }
        add_cards_batch(blueprints);
        _selection_changed();
    });
}

// Makes one card per distinct id, in the order of first appearance: ids 7, 3, 7 give cards for 7
// and 3. It tests for an open board itself, so that a missing one throws instead of giving the
// empty list of add_cards_batch; the read-only check is left to that call.
QList<BoardCardItem*> BoardWorkspace::add_asset_cards(const QList<qint64>& asset_ids, std::optional<QPointF> centre) {
    if (!board_id) throw BoardValidationError(NO_BOARD);
    QVariantList blueprints;
    QSet<qint64> seen;
    for (const qint64 id : asset_ids) {
        if (seen.contains(id)) continue;
        seen.insert(id);
        // An id that cannot be resolved, or a missing resolver, does not stop the batch: the card
        // still gets its asset id, with a general title and a size of 280 by 180.
        const std::optional<QVariantMap> asset = asset_resolver ? asset_resolver(id) : std::nullopt;
        QString title = asset ? asset->value(QStringLiteral("name")).toString() : QString();
        if (title.isEmpty()) title = QStringLiteral("素材图片");
        const QSizeF size =
            asset ? _image_card_size(asset->value(QStringLiteral("image_path")).toString()) : QSizeF(280, 180);
        blueprints << QVariantMap{{QStringLiteral("kind"), QStringLiteral("asset_image")},
                                      {QStringLiteral("asset_id"), id},
                                      {QStringLiteral("title"), title},
                                      {QStringLiteral("width"), size.width()},
                                      {QStringLiteral("height"), size.height()}};
    }
    return add_cards_batch(blueprints, centre);
}

void BoardWorkspace::_assets_dropped(const QList<qint64>& asset_ids, const QPointF& scene_point) {
    _guarded(QStringLiteral("assets_dropped"), [&] {
        // A drop on a read-only board is ignored without a message, unlike the add actions, which
        // throw. The dropped cards are laid out around the drop point.
        if (!writable()) return;
        _commit_pending_property_edit();
        add_asset_cards(asset_ids, scene_point);
        _selection_changed();
    });
}

// Adds files as external image cards, all or none. An exception goes to the caller, as there is no
// _guarded here.
QList<BoardCardItem*> BoardWorkspace::add_local_image_files(const QStringList& paths) {
    if (!writable()) throw BoardReadOnlyError(READ_ONLY_IMAGES);
    if (!board_id) throw BoardValidationError(NO_BOARD);
    // Every file is probed before the first one is copied, so one unreadable picture refuses the
    // whole list while the attachment folder is still untouched. The sizes are kept by index for
    // the blueprints below.
    QList<QSizeF> sizes;
    for (const QString& path : paths) {
        try {
            sizes << image_card_size(probe_image(path).size);
        } catch (const std::exception&) {
            throw BoardValidationError(QStringLiteral("当前程序无法解码图片：") + path);
        }
    }
    const QStringList names = repository->copy_attachments(paths);
    try {
        QVariantList blueprints;
        for (int i = 0; i < paths.size(); ++i) {
            QString title = QFileInfo(paths.at(i)).completeBaseName();
            if (title.isEmpty()) title = QStringLiteral("外部图片");
            blueprints << QVariantMap{{QStringLiteral("kind"), QStringLiteral("external_image")},
                                          {QStringLiteral("attachment_path"), names.value(i)},
                                          {QStringLiteral("title"), title},
                                          {QStringLiteral("width"), sizes.at(i).width()},
                                          {QStringLiteral("height"), sizes.at(i).height()}};
        }
        QList<BoardCardItem*> added = add_cards_batch(blueprints);
        // Registered after the cards exist, so a refused batch leaves no names behind in the
        // session set.
        for (const QString& name : names) _session_clipboard_attachments.insert(name);
        return added;
    } catch (...) {
        // The copies were made before the cards, so a failure in between would leave files that no
        // card names. The original exception is passed on afterwards.
        repository->discard_unreferenced_attachments(names);
        throw;
    }
}

// ----- AI results --------------------------------------------------------------------------------

void BoardWorkspace::_receive_ai_generation(const QVariantMap& task, const QVariantList& results,
                                            const QVariantMap& context) {
    // Entry point for finished results of the AI panel. `context` was made with the request and
    // must match both the open board's id and the current session serial; the id alone would
    // accept a result from another session of the same board. A missing token counts as -1. On a
    // mismatch a notice is shown and nothing is inserted.
    const QVariant token = context.value(QStringLiteral("session_token"), -1);
    if (!board_id || context.value(QStringLiteral("board_id")).toString() != *board_id ||
        token.toInt() != _board_session_serial) {
        notice_label->setText(QStringLiteral("灵感板已切换，本次生成结果未插入任何画布"));
        return;
    }
    try {
        _require_ai_result_write();
        const QList<BoardCardItem*> added = _insert_ai_result_batch(task, results, context);
        // The provider named in the notice is read from the first result and stands for the whole
        // batch.
        notice_label->setText(QStringLiteral("已将 %1 张 %2 结果加入当前灵感板")
                                  .arg(added.size())
                                  .arg(provider_label(results.value(0).toMap())));
    } catch (const std::exception& failure) {
        board_log().exception(
            LogLevel::Error,
            QStringLiteral("board AI result batch insertion failed board_id=%1").arg(board_id.value_or(QString())),
            failure);
        // By this point _insert_ai_result_batch has already run its own rollback, so what remains
        // is to log the failure and tell the user.
        const QString message = failure_message(failure);
        notice_label->setText(QStringLiteral("AI 结果插入失败，本批次已回滚：") + message);
        board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("AI 结果插入失败"),
                                  QStringLiteral("本批次未修改画布。\n\n") + message);
    }
}

// Called again before each step that writes, not just at the start. Thrown before the try block of
// _insert_ai_result_batch, it ends the insertion with nothing to undo; thrown inside, it starts
// the rollback.
void BoardWorkspace::_require_ai_result_write() const {
    if (!writable()) throw BoardReadOnlyError(QStringLiteral("当前为只读模式，不能将 AI 生图结果写入灵感板。"));
}

QList<BoardCardItem*> BoardWorkspace::_insert_ai_result_batch(const QVariantMap& task, const QVariantList& results,
                                                              const QVariantMap& context) {
    // Inserts the results of one task as a unit, in this order: check the results, save open
    // edits, remember the board, store the pictures as attachments, place and add the cards, save.
    // A failure after the board was remembered puts back database, canvas, history and selection,
    // removes the new attachments and throws again.
    _require_ai_result_write();
    if (!board_id) throw BoardValidationError(QStringLiteral("当前灵感板已关闭。"));
    if (results.isEmpty()) throw BoardValidationError(QStringLiteral("AI Provider 没有返回可用图片。"));
    // A task without a "generation_count" counts as 0 and is refused here, since an empty result
    // list was turned away just above.
    if (results.size() != task.value(QStringLiteral("generation_count"), 0).toInt())
        throw BoardValidationError(QStringLiteral("AI Provider 返回数量不完整，本批次已取消。"));
    const QString task_id = task.value(QStringLiteral("id")).toString();
    for (const QVariant& result : results)
        if (result.toMap().value(QStringLiteral("task_id")).toString() != task_id)
            throw BoardValidationError(QStringLiteral("AI Provider 返回了不属于当前任务的图片。"));

    _require_ai_result_write();
    // Edits made before the insertion must be in the database before the snapshot is taken. The
    // rollback writes that snapshot back and marks the board as saved, which is true only if the
    // snapshot was the saved state.
    _commit_pending_property_edit();
    if (_dirty && !flush())
        throw BoardValidationError(last_save_error.isEmpty() ? QStringLiteral("当前灵感板尚未保存。")
                                                             : last_save_error);

    const QString remembered_board = *board_id;
    const QVariantList remembered_state = _snapshot();
    const QVariantList remembered_history = _history;
    const int remembered_index = _history_index;
    // Selection is remembered by item id, not by pointer, because the rollback deletes the card
    // items and builds new ones.
    QSet<QString> remembered_selection;
    for (BoardCardItem* card : selected()) remembered_selection.insert(card->item_id());
    QStringList created;
    try {
        _require_ai_result_write();
        QList<QSizeF> sizes;
        {
            // Staging lies beside the database file; a database in memory has no folder, so the
            // system's temporary folder is used.
            const QString database = repository->database_path();
            const QString parent = database == QLatin1String(":memory:") || database.isEmpty()
                                       ? QDir::tempPath()
                                       : QFileInfo(database).absolutePath();
            // Removed with its files when this block ends. What is still needed from the staged
            // files, the copying and the measuring of sizes, must therefore happen inside the
            // block.
            QTemporaryDir staging(QDir(parent).filePath(QStringLiteral("qimu-board-ai-result-XXXXXX")));
            if (!staging.isValid()) throw BoardValidationError(QStringLiteral("生成图片附件未能完整写入。"));
            QStringList staged;
            // Counts from 1 because n goes into the file name and the messages for the user; the
            // result itself is at n - 1.
            for (int n = 1; n <= results.size(); ++n) {
                const QImage image = result_image(results.at(n - 1).toMap().value(QStringLiteral("image")));
                if (image.isNull()) throw BoardValidationError(QStringLiteral("第 %1 张生成结果为空。").arg(n));
                const QString path = staging.filePath(QStringLiteral("ai-result-%1.png").arg(n));
                QFile file(path);
                const QByteArray data = encode_png(image);
                // QFile buffers its writes, so a full disk may show up only at flush(). Checking
                // the length written and the flush keeps a cut-off PNG from being copied as an
                // attachment.
                if (data.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(data) != data.size() ||
                    !file.flush())
                    throw BoardValidationError(QStringLiteral("第 %1 张生成结果写入失败。").arg(n));
                file.close();
                staged << path;
            }
            _require_ai_result_write();
            created = repository->copy_attachments(staged);
            // `created` is assigned before this check, so that the rollback can remove the copies
            // that were made even when some are lacking.
            if (created.size() < staged.size())
                throw BoardValidationError(QStringLiteral("生成图片附件未能完整写入。"));
            for (const QString& path : staged) sizes << _image_card_size(path);
        }
        _require_ai_result_write();
        const QList<QPointF> positions = _ai_result_positions(sizes, context);
        // Trimmed before cutting, so leading spaces do not use up the 120 characters. A prompt
        // with nothing but spaces gets the text for a request made from reference pictures alone.
        QString summary = task.value(QStringLiteral("prompt")).toString().trimmed().left(120);
        if (summary.isEmpty()) summary = QStringLiteral("仅使用参考图");
        // Local time without an offset, taken once so that all cards of the batch carry the same
        // value.
        const QString generated_at = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
        const int reference_count = context.value(QStringLiteral("reference_count"), 0).toInt();
        QVariantList blueprints;
        for (int i = 0; i < results.size(); ++i) {
            const QVariantMap result = results.at(i).toMap();
            const QString label = provider_label(result);
            QString title = result.value(QStringLiteral("title")).toString();
            // Without a title of its own, the second Gemini result is called "AI Gemini 方案 2".
            if (title.isEmpty()) title = QStringLiteral("AI %1 方案 %2").arg(label).arg(i + 1);
            blueprints << QVariantMap{
                {QStringLiteral("kind"), QStringLiteral("external_image")},
                {QStringLiteral("attachment_path"), created.at(i)},
                {QStringLiteral("title"), title},
                {QStringLiteral("width"), sizes.at(i).width()},
                {QStringLiteral("height"), sizes.at(i).height()},
                {QStringLiteral("structured_data"),
                 QVariantMap{{QStringLiteral("ai_source"), QStringLiteral("AI ") + label},
                             {QStringLiteral("ai_reference_count"), reference_count},
                             {QStringLiteral("ai_prompt_summary"), summary},
                             {QStringLiteral("ai_generated_at"), generated_at}}},
                {QStringLiteral("style"), QVariantMap{{QStringLiteral("image_fit"), QStringLiteral("contain")}}},
            };
        }
        _require_ai_result_write();
        const QList<BoardCardItem*> added = add_cards_batch(blueprints, std::nullopt, positions);
        // add_cards_batch returns an empty list when no board is open; here that has to count as a
        // failure, so that the rollback runs.
        if (added.size() < blueprints.size())
            throw BoardValidationError(QStringLiteral("生成结果未能完整加入画布。"));
        for (const QString& name : created) _session_clipboard_attachments.insert(name);
        _require_ai_result_write();
        // The save is made now and not left to the timer, because a failed save can be rolled back
        // only while this function still holds the remembered state.
        autosave_timer->stop();
        if (!save())
            throw BoardValidationError(last_save_error.isEmpty() ? QStringLiteral("生成结果保存失败。")
                                                                 : last_save_error);
        _selection_changed();
        QList<BoardCardItem*> now;
        // The save renamed the new cards; the items stay the same.
        for (BoardCardItem* card : added) now << card;
        return now;
    } catch (...) {
        // Stopped first, so that no pending autosave runs over the state that is being put back.
        autosave_timer->stop();
        // The stored cards are replaced by the snapshot even if the save was never reached.
        // Failures of the rollback steps caught here are logged and not thrown, so the next step
        // still runs and the final `throw` passes on the original cause.
        if (writable()) {
            try {
                repository->replace_items(remembered_board, remembered_state);
            } catch (const std::exception& failure) {
                board_log().exception(
                    LogLevel::Error,
                    QStringLiteral("board AI database rollback failed board_id=%1").arg(remembered_board), failure);
            }
        }
        _restore_ai_insert_state(remembered_state, remembered_history, remembered_index, remembered_selection);
        // Comes after the old cards are back in the database, because the discard keeps files
        // whose names the repository still counts as referenced.
        if (!created.isEmpty()) {
            try {
                _discard_ai_result_attachments(created);
            } catch (const std::exception& failure) {
                board_log().exception(
                    LogLevel::Error,
                    QStringLiteral("board AI attachment rollback failed board_id=%1").arg(remembered_board), failure);
            }
        }
        for (const QString& name : created) _session_clipboard_attachments.remove(name);
        throw;
    }
}

// Rebuilds the canvas from a snapshot and puts back history and selection. scene->clear() deletes
// the items, so card pointers taken before this call must not be used after it; cards are found
// again by item id.
void BoardWorkspace::_restore_ai_insert_state(const QVariantList& state, const QVariantList& history, int history_index,
                                              const QSet<QString>& selected_ids) {
    _dispose_inline_editor();
    _loading = true;
    scene->clear();
    for (const QVariant& value : state) {
        BoardCardItem* card = _make_card(value.toMap());
        if (selected_ids.contains(card->item_id())) card->setSelected(true);
    }
    _loading = false;
    // The history is set back as a whole together with its index, which drops a step recorded for
    // the withdrawn batch.
    _history = history;
    _history_index = history_index;
    // Holds because the caller saved open edits before it took the snapshot. The error text of the
    // failed save goes too, so that it is not shown for a later one.
    _dirty = false;
    last_save_error.clear();
    _show_save_status(QStringLiteral("已保存"));
    _history_actions();
    minimap->update();
    _selection_changed();
}

// Deletes the attachment files of a withdrawn batch. Empty and repeated names are skipped, and a
// file that a card still refers to stays.
void BoardWorkspace::_discard_ai_result_attachments(const QStringList& names) {
    const QString folder = QDir(repository->attachments_dir()).absolutePath();
    QSet<QString> seen;
    for (const QString& name : names) {
        if (name.isEmpty() || seen.contains(name)) continue;
        seen.insert(name);
        if (repository->attachment_reference_count(name) > 0) continue;
        // cleanPath resolves ".." before the comparison: with the folder /b/att, the name
        // "../x.png" becomes /b/x.png and is refused. The slash added to the prefix keeps a
        // sibling such as /b/att2 from matching. A refusal throws and leaves the names after it
        // unhandled.
        const QString path = QDir::cleanPath(QDir(folder).absoluteFilePath(name));
        if (!path.startsWith(folder + QLatin1Char('/')))
            throw BoardValidationError(QStringLiteral("附件路径不安全，已停止清理：") + name);
        QFile::remove(path);
    }
}

// Finds the centre for each new card, in the order of `sizes`. The cards are treated as one grid,
// placed beside the cards that were selected for the request, or in the middle of the view when
// there are none, and kept clear of the cards already on the board.
QList<QPointF> BoardWorkspace::_ai_result_positions(const QList<QSizeF>& sizes, const QVariantMap& context) {
    QList<QRectF> occupied;
    const QList<BoardCardItem*> all = cards();
    occupied.reserve(all.size());
    for (BoardCardItem* card : all) occupied << card->scene_body_rect();
    const QRectF viewport = view->mapToScene(view->viewport()->rect()).boundingRect();
    QRectF extent;
    // The bounds of the whole grid, used below for its width and height.
    for (const QRectF& rect : grid_rects(sizes)) extent = extent.isNull() ? rect : extent.united(rect);
    QRectF anchor;
    for (const QVariant& id : context.value(QStringLiteral("selected_item_ids")).toList()) {
        // A selected card may have been deleted while the pictures were being generated; its id
        // then finds nothing and the anchor is formed from the rest.
        if (BoardCardItem* card = card_by_id(id.toString())) {
            const QRectF body = card->scene_body_rect();
            anchor = anchor.isNull() ? body : anchor.united(body);
        }
    }
    QList<QPointF> origins;
    if (!anchor.isNull()) {
        // For an anchor from (100, 50) to (380, 230), `right` is (412, 50) and `below` is (100,
        // 262). A grid of 592 by 180 fits on the right if the view reaches x = 1004 and y = 198:
        // its lower edge at 230 may pass the view by the gap of 32, while the width has no such
        // slack. The side that does not come first stays in the list as the second candidate.
        const QPointF right(anchor.right() + AI_PLACEMENT_GAP, anchor.top());
        const QPointF below(anchor.left(), anchor.bottom() + AI_PLACEMENT_GAP);
        const bool right_fits = right.x() + extent.width() <= viewport.right() &&
                                right.y() + extent.height() <= viewport.bottom() + AI_PLACEMENT_GAP;
        origins = right_fits ? QList<QPointF>{right, below} : QList<QPointF>{below, right};
    } else {
        // Origins are top left corners, hence half the extent is taken off: a 592 by 180 grid in a
        // view from (0, 0) to (1000, 800) starts at (204, 310).
        origins << viewport.center() - QPointF(extent.width() / 2, extent.height() / 2);
    }
    QList<QPointF> centres;
    // Rectangles become centres here because add_cards_batch takes one point per card, the same
    // kind of point its own grid produces.
    for (const QRectF& rect : find_non_overlapping_grid(sizes, origins, occupied, AI_PLACEMENT_GAP))
        centres << rect.center();
    return centres;
}

}  // namespace qimu
