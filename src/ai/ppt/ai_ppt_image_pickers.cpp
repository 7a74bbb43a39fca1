// Where a slide picture comes from: the computer, the library picker, a board, or the local
// ranking for one slot or every empty slot of the deck. Every picture is copied into the
// project's own attachment folder before a slot refers to it.

#include <algorithm>
#include <memory>

#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QSet>

#include "ai/ppt/ai_ppt_image_tab.h"
#include "ai/ppt/ai_ppt_workbench.h"
#include "boards/board_asset_picker.h"
#include "boards/inspiration_boards.h"
#include "library/asset_catalog.h"
#include "platform/user_folders.h"

namespace qimu {
namespace {

// Turns a picture chosen by the user or by local ranking into an ImageSource and binds it to image
// slots of the current project. The single-slot choosers end in _place_image, which attaches the
// file, updates the selected slot, records an undo snapshot and refreshes the page. The deck-wide
// path first gathers its picks, asks once, then attaches them as one batch with one undo entry. In
// both paths the project is copied before a slot is reached for writing, and the snapshot is
// pushed only after attaching succeeded, so a failed attempt leaves the undo and redo history
// alone.
constexpr double TARGET_RATIO = 1.4;
constexpr int RECOMMENDATION_LIMIT = 12;
// Limits only the text of the confirmation question: with 15 picks, 12 are listed and all 15 are
// applied.
constexpr int CONFIRMATION_LINES = 12;

// Builds the text the ranking compares pictures with. Empty fields are joined too, so the result
// may hold runs of spaces.
QString slide_text(const PptSlide& slide) {
    QStringList parts{slide.title, slide.subtitle, slide.body};
    parts << slide.bullets;
    return parts.join(u' ');
}

QString shown_name(const ImageSource& source) {
    return source.caption.isEmpty() ? QFileInfo(source.path).fileName() : source.caption;
}

}  // namespace

// Returns true only when the slot was changed. The score is stored with the slot; choosers without
// a ranking leave it at its default.
bool AiPptWorkbench::_place_image(const ImageSource& source, double score) {
    if (!_image_writable()) return false;
    // The copy comes first: the slides are shared until written, and reaching the slot for
    // writing is what separates them.
    const PptProject before = *current_;
    ImageSlot* slot = _selected_slot_ref();
    if (!slot) return false;
    try {
        // The attachment is built in a local slot, so an Error thrown here skips both
        // apply_to_slot and the undo push.
        ImageSlot attached = image_assets_->attach(*current_, source, true);
        attached.recommendation_score = score;
        image_assets_->apply_to_slot(*slot, attached);
    } catch (const Error& e) {
        _warn(QStringLiteral("图片接入失败"), e.message());
        return false;
    }
    _push_image_undo(before);
    _image_changed(QStringLiteral("图片已复制到项目附件；预览、缩略图和导出已同步更新。"));
    return true;
}

void AiPptWorkbench::choose_local_image() {
    if (!_image_writable() || !_selected_slot_ref()) return;
    const QString path = dialogs_.open_file(this, QStringLiteral("从电脑选择图片"),
                                            platform::dialog_start_folder(platform::UserFolder::pictures),
                                            QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp)"));
    // An empty path means that the user cancelled, which is no error and needs no message.
    if (path.isEmpty()) return;
    ImageSource source;
    source.path = path;
    source.source_type = QStringLiteral("local_file");
    // Strips just the last suffix: "plan.v2.png" gives the caption "plan.v2".
    source.caption = QFileInfo(path).completeBaseName();
    _place_image(source);
}

void AiPptWorkbench::choose_library_image() {
    if (!_image_writable() || !_selected_slot_ref() || !material_catalog_provider_) {
        _warn(QStringLiteral("素材库不可用"), QStringLiteral("当前上下文没有可用的素材库只读目录。"));
        return;
    }
    ImageSource source;
    try {
        // One snapshot serves both the dialog and the fallback lookup below, so the chosen id is
        // looked up in the same records the user saw. The provider may throw, hence the try around
        // the whole selection.
        const AssetCatalogSnapshot snapshot = material_catalog_provider_();
        BoardAssetPickerDialog picker(snapshot.records, snapshot.folders, snapshot.folder_assets, material_resolver_,
                                      this);
        picker.setWindowTitle(QStringLiteral("为当前图片槽位选择一张素材"));
        picker.assets()->setSelectionMode(QAbstractItemView::SingleSelection);
        picker.add_button()->setText(QStringLiteral("使用此图"));
        if (_exec(&picker) != QDialog::Accepted) return;
        const QList<qint64> ids = picker.selected_asset_ids();
        // Single selection still allows accepting with nothing selected, so zero ids must be
        // caught before first() is called.
        if (ids.size() != 1) {
            _warn(QStringLiteral("请选择一张图片"), QStringLiteral("每个图片槽位一次只能选择一张素材。"));
            return;
        }
        const qint64 id = ids.first();
        std::optional<QVariantMap> record;
        // A resolver, when there is one, is asked for the record by id. Otherwise the snapshot is
        // scanned to its end, so if an id occurred twice the later row would win.
        if (material_resolver_) {
            record = material_resolver_(id);
        } else {
            for (const QVariantMap& row : snapshot.records)
                if (row.value(QStringLiteral("id")).toLongLong() == id) record = row;
        }
        source = library_image_source(record.value_or(QVariantMap()));
        // Set from the picked id itself, so the origin stays known even when the record carries no
        // id.
        source.source_asset_id = QString::number(id);
    } catch (const Error& e) {
        _warn(QStringLiteral("素材选择失败"), e.message());
        return;
    }
    _place_image(source);
}

void AiPptWorkbench::choose_board_image() {
    if (!_image_writable() || !_selected_slot_ref() || !board_repository_) {
        _warn(QStringLiteral("灵感板不可用"), QStringLiteral("当前上下文没有可用的灵感板只读目录。"));
        return;
    }
    QList<QVariantMap> boards;
    try {
        boards = board_repository_->boards(QStringLiteral("all"));
    } catch (const Error& e) {
        _warn(QStringLiteral("灵感板不可用"), e.message());
        return;
    }
    // The callback gets its own copies of the store pointer and the resolver. It runs while the
    // dialog is being built, for the first board, and again whenever the user changes the board.
    InspirationBoardRepository* store = board_repository_;
    const auto resolver = material_resolver_;
    BoardImagePickerDialog dialog(
        boards,
        [store, resolver](const QString& board_id) {
            QList<ImageSource> sources;
            QList<QVariantMap> cards;
            // A board whose cards cannot be read shows as an empty list. The dialog stays open, so
            // the user can still try another board.
            try {
                cards = store->items(board_id);
            } catch (const Error&) {
                return sources;
            }
            // Cards that are not usable pictures yield no source and are left out.
            for (const QVariantMap& card : cards)
                if (auto source = board_card_image_source(card, board_id, resolver, store)) sources << *source;
            return sources;
        },
        this);
    if (_exec(&dialog) != QDialog::Accepted) return;
    // Accepting with no picture selected gives no value, and the slot stays as it is.
    if (const std::optional<ImageSource> chosen = dialog.chosen()) _place_image(*chosen);
}

// Collects the library pictures that can be ranked: not deleted, with a path that names an
// existing file. The provider may throw; the callers catch that and show the message.
QList<ImageSource> AiPptWorkbench::_library_candidates() {
    QList<ImageSource> candidates;
    if (!material_catalog_provider_) return candidates;
    const AssetCatalogSnapshot snapshot = material_catalog_provider_();
    for (const QVariantMap& record : snapshot.records) {
        const QVariant deleted = record.value(QStringLiteral("deleted"));
        // A missing or null flag counts as not deleted.
        if (deleted.isValid() && !deleted.isNull() && deleted.toBool()) continue;
        const QString path = record.value(QStringLiteral("image_path")).toString();
        if (path.isEmpty() || !QFileInfo(path).isFile()) continue;
        ImageSource source = library_image_source(record);
        // The library's description is no caption here; alt text comes with a picked asset only.
        source.alt_text.clear();
        candidates << source;
    }
    return candidates;
}

void AiPptWorkbench::recommend_image() {
    if (!_image_writable() || !_selected_slot_ref()) return;
    const std::optional<PptSlide> slide = current_slide();
    if (!slide) return;
    // Content hashes of the pictures already placed anywhere in the deck, the selected slot
    // included. Hashes recognise the same picture even when its project copy has another path.
    // Slots without a hash add nothing.
    QSet<QString> used;
    for (const PptSlide& each : current_->slides)
        for (const ImageSlot& slot : each.image_slots)
            if (!slot.sha256.isEmpty()) used.insert(slot.sha256);
    QList<ImageRecommendation> ranked;
    try {
        ranked = rank_recommendations(_library_candidates(), slide_text(*slide), slide->visual_direction, used,
                                      TARGET_RATIO, RECOMMENDATION_LIMIT);
    } catch (const Error& e) {
        _warn(QStringLiteral("素材选择失败"), e.message());
        return;
    }
    if (ranked.isEmpty()) {
        _warn(QStringLiteral("暂无推荐"), QStringLiteral("素材库中没有可读取的本地候选图片。"));
        return;
    }
    ImageRecommendationDialog dialog(ranked, this);
    if (_exec(&dialog) != QDialog::Accepted) return;
    // The score travels with the picture, so the slot records how it was ranked.
    if (const std::optional<ImageRecommendation> chosen = dialog.chosen()) _place_image(chosen->source, chosen->score);
}

// Works in stages: find the empty slots, rank and pick for each, ask, then attach everything.
// Nothing in the project changes before the user agrees.
void AiPptWorkbench::recommend_deck_images() {
    if (!_image_writable()) return;
    // Holds positions, not pointers, because the project is copied for undo before the slots are
    // written, and that write may move the shared slides to new storage.
    struct Target {
        qsizetype slide;
        qsizetype slot;
    };
    QList<Target> targets;
    for (qsizetype s = 0; s < current_->slides.size(); ++s)
        for (qsizetype i = 0; i < current_->slides.at(s).image_slots.size(); ++i)
            if (current_->slides.at(s).image_slots.at(i).source_path.isEmpty()) targets.append({s, i});
    if (targets.isEmpty()) {
        emit status_message(QStringLiteral("整套 PPT 没有待填充的空图片槽位。"));
        return;
    }
    QList<ImageSource> candidates;
    try {
        candidates = _library_candidates();
    } catch (const Error& e) {
        _warn(QStringLiteral("素材选择失败"), e.message());
        return;
    }
    QList<std::pair<Target, ImageSource>> chosen;
    QStringList lines;
    // Paths already handed out in this run, used to spread different pictures over the deck.
    QSet<QString> reserved;
    for (const Target& target : targets) {
        if (candidates.isEmpty()) break;
        const PptSlide& slide = current_->slides.at(target.slide);
        // The limit is the full candidate count, not the 12 of the single-slot dialog, so that a
        // picture still free can be found far down the ranking.
        const QList<ImageRecommendation> ranked =
            rank_recommendations(candidates, slide_text(slide), slide.visual_direction, {}, TARGET_RATIO,
                                 std::max(1, static_cast<int>(candidates.size())));
        if (ranked.isEmpty()) continue;
        const auto free = std::find_if(ranked.begin(), ranked.end(), [&](const ImageRecommendation& entry) {
            return !reserved.contains(entry.source.path);
        });
        // Takes the best picture not yet reserved, or the best overall once every ranked one is
        // taken. With three pictures ranked A, B, C for each of four slots, the picks are A, B, C,
        // A.
        const ImageRecommendation& pick = free != ranked.end() ? *free : ranked.first();
        reserved.insert(pick.source.path);
        chosen.append({target, pick.source});
        // The slide order counts from 0 while the page shown to the user counts from 1.
        lines << QStringLiteral("第 %1 页：%2（%3 分）")
                     .arg(slide.order + 1)
                     .arg(shown_name(pick.source), QString::number(pick.score, 'f', 1));
    }
    if (chosen.isEmpty()) {
        _warn(QStringLiteral("暂无推荐"), QStringLiteral("没有足够的可用本地候选图片。"));
        return;
    }
    // The question is asked only while the page is on screen; a hidden page applies the picks
    // directly.
    if (isVisible() && !_ask(QStringLiteral("确认整套图片推荐"),
                             QStringLiteral("将一次性应用以下本地推荐，并作为一次撤销/重做操作：\n\n") +
                                 lines.mid(0, CONFIRMATION_LINES).join(u'\n')))
        return;

    const PptProject before = *current_;
    QList<std::pair<ImageSlot*, ImageSource>> assignments;
    // The first write access separates the slides from the snapshot. The pointers stay good only
    // while the project is neither copied nor resized, so attach_many must follow at once.
    for (const auto& [target, source] : chosen)
        assignments.append({&current_->slides[target.slide].image_slots[target.slot], source});
    try {
        image_assets_->attach_many(*current_, assignments);
    } catch (const Error& e) {
        _warn(QStringLiteral("批量推荐失败"), QStringLiteral("整批已回滚：%1").arg(e.message()));
        return;
    }
    // One snapshot for the whole batch, so a single undo takes back every assignment.
    _push_image_undo(before);
    _image_changed(QStringLiteral("已为 %1 个槽位应用本地推荐；整批可一次撤销。").arg(assignments.size()));
}

}  // namespace qimu
