#include <algorithm>
#include <cmath>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QScrollArea>
#include <QTimer>
#include <QToolBar>

#include "boards/board_canvas_view.h"
#include "boards/board_minimap.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/pdf_document.h"
#include "platform/shell_linux.h"
#include "platform/user_folders.h"

// Presentation mode and the board's exports: PNG pictures, the visible area on the clipboard, a
// one-page PDF, the editable PPTX deck over the office exporter, and the store's CSV lists.
// Every file is written beside its destination and renamed into place, so a failed export keeps
// an existing file.

namespace qimu {

namespace {

constexpr double CONTENT_MARGIN = 30.0;
constexpr qint64 MAX_EXPORT_PIXELS = 120'000'000;
// The cards size their text in points, which the device turns into its own units: a page whose
// units are scene units (a pixel at 96 dots per inch, as on the canvas and in the PNG export)
// scales the text with the geometry, so every card shows on the page what it shows on the canvas.
constexpr int PDF_DPI = 96;
const QString NOTHING_TO_EXPORT = QStringLiteral("灵感板没有可导出的内容。");
const QString TOO_LARGE = QStringLiteral("导出尺寸过大，请降低分辨率。");
const QString EXPORT_FAILED_TITLE = QStringLiteral("导出失败");

QString message_of(const std::exception& failure) { return error_message(failure); }

// A white (or transparent) picture of `source` at `size`, with no selection frames drawn.
QImage render_scene(QGraphicsScene* scene, const QRectF& source, const QSize& size, bool transparent) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) throw BoardValidationError(TOO_LARGE);
    image.fill(transparent ? QColor(Qt::transparent) : QColor(QStringLiteral("#FFFFFF")));
    scene->clearSelection();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    scene->render(&painter, QRectF(QPointF(0, 0), QSizeF(size)), source, Qt::IgnoreAspectRatio);
    painter.end();
    return image;
}

QSize pixel_size(const QRectF& source, int scale) {
    return {int(std::lround(source.width())) * scale, int(std::lround(source.height())) * scale};
}

}  // namespace

// ----- presentation ------------------------------------------------------------------------

void BoardWorkspace::toggle_presentation(std::optional<bool> enabled) {
    _guarded(QStringLiteral("toggle_presentation"), [this, enabled] {
        _commit_pending_property_edit();
        const bool was = _presenting;
        const bool target = enabled.value_or(!_presenting);
        if (target && !was) _minimap_visible_before_presenting = !minimap->isHidden();
        _presenting = target;
        for (QAction* action : toolbar->actions()) action->setVisible(!target || action == presentation_action);
        left_toolbar->setVisible(!target);
        if (QWidget* header = board_title_label->parentWidget()) header->setVisible(!target);
        properties->setVisible(!target);
        if (target)
            minimap->hide();
        else if (was)
            minimap->setVisible(_minimap_visible_before_presenting);
        presentation_action->setText(target ? QStringLiteral("退出演示") : QStringLiteral("演示模式"));
        presentation_action->setToolTip(presentation_action->text());
        if (ai_panel) ai_panel->setVisible(!target && ai_action->isChecked());
        if (target && ai_selection_toolbar) ai_selection_toolbar->hide();
        scene->clearSelection();
        if (target) {
            fit_content();
            // The canvas grows once the hidden panels have left the layout: fitted again then.
            QTimer::singleShot(0, this, [this] {
                if (_presenting && !_disposing) fit_content();
            });
        } else
            _update_ai_selection_toolbar();
        emit presentation_changed(target);
    });
}

// ----- sources and the deck's payload ------------------------------------------------------------

QRectF BoardWorkspace::_render_source(bool all_content) const {
    if (!all_content) return view->mapToScene(view->viewport()->rect()).boundingRect();
    return scene->itemsBoundingRect().adjusted(-CONTENT_MARGIN, -CONTENT_MARGIN, CONTENT_MARGIN, CONTENT_MARGIN);
}

QList<BoardCardItem*> BoardWorkspace::_exported_cards(bool all_content) const {
    const QRectF visible = _render_source(false);
    const QRectF scene_area(-BOARD_SCENE_HALF_EXTENT, -BOARD_SCENE_HALF_EXTENT, 2 * BOARD_SCENE_HALF_EXTENT,
                            2 * BOARD_SCENE_HALF_EXTENT);
    // Topmost first, then by ascending stacking value: equal values keep the scene's order.
    QList<BoardCardItem*> ordered;
    for (QGraphicsItem* item : scene->items(Qt::DescendingOrder))
        if (auto* card = dynamic_cast<BoardCardItem*>(item)) ordered << card;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](BoardCardItem* a, BoardCardItem* b) { return a->zValue() < b->zValue(); });
    static const QStringList gone_keys = {QStringLiteral("deleted_at"), QStringLiteral("trashed_at"),
                                          QStringLiteral("is_deleted"), QStringLiteral("in_trash"),
                                          QStringLiteral("hidden")};
    QList<BoardCardItem*> kept;
    for (BoardCardItem* card : ordered) {
        if (!card->isVisible() || card->opacity() <= 0) continue;
        const QVariantMap& stored = card->record();
        if (std::any_of(gone_keys.cbegin(), gone_keys.cend(),
                        [&stored](const QString& key) { return value_is_truthy(stored.value(key)); }))
            continue;
        const QRectF bounds = card->sceneBoundingRect();
        if (bounds.isEmpty() || !bounds.intersects(scene_area) || (!all_content && !bounds.intersects(visible)))
            continue;
        kept << card;
    }
    return kept;
}

std::pair<QVariantList, BoardSourceBounds> BoardWorkspace::_editable_pptx_payload(bool all_content) {
    const QRectF visible = _render_source(false);
    QVariantList records;
    QRectF united;
    for (BoardCardItem* card : _exported_cards(all_content)) {
        QVariantMap record = card->editable_pptx_record();
        // A deleted picture keeps its path: the exporter finds no file there and draws its placeholder.
        if (card->item_type() == QLatin1String("external_image")) {
            const QString resolved = record.value(QStringLiteral("resolved_attachment")).toString();
            if (!resolved.isEmpty()) record.insert(QStringLiteral("_export_main_image_path"), resolved);
        }
        records << QVariant(record);
        const QRectF bounds = card->sceneBoundingRect();
        united = united.isNull() ? bounds : united.united(bounds);
    }
    if (records.isEmpty()) throw BoardValidationError(NOTHING_TO_EXPORT);
    const QRectF source =
        all_content ? united.adjusted(-CONTENT_MARGIN, -CONTENT_MARGIN, CONTENT_MARGIN, CONTENT_MARGIN) : visible;
    return {records, BoardSourceBounds{source.left(), source.top(), source.right(), source.bottom()}};
}

// ----- PPTX --------------------------------------------------------------------------------

PptxExportResult BoardWorkspace::export_pptx_to(const QString& destination, bool all_content) {
    const auto [records, bounds] = _editable_pptx_payload(all_content);
    return export_editable_pptx(records, bounds, destination, 0.0);
}

void BoardWorkspace::export_pptx(bool all_content) {
    _guarded(QStringLiteral("export_pptx"), [this, all_content] {
        QString name;
        if (board_id && repository)
            if (const std::optional<QVariantMap> board = repository->board(*board_id))
                name = board->value(QStringLiteral("name")).toString();
        const QString proposed = sanitize_pptx_filename(name) + QStringLiteral("_") +
                                 (all_content ? QStringLiteral("全部内容") : QStringLiteral("当前可见区域")) +
                                 QStringLiteral(".pptx");
        const QString destination =
            board_dialog_hooks().save_file(this, QStringLiteral("导出可编辑 PPTX"),
                                           platform::dialog_start_path(platform::UserFolder::documents, proposed),
                                           QStringLiteral("PowerPoint 演示文稿 (*.pptx)"));
        if (destination.isEmpty()) return;
        PptxExportResult result;
        try {
            result = export_pptx_to(destination, all_content);
        } catch (const std::exception& failure) {
            board_dialog_hooks().show(this, QMessageBox::Critical, QStringLiteral("PPTX 导出失败"),
                                      message_of(failure));
            return;
        }
        const int answer = board_dialog_hooks().choose(
            this, QMessageBox::Information, QStringLiteral("PPTX 导出成功"),
            QStringLiteral("已导出可编辑 PPTX：\n") + result.path,
            {QStringLiteral("打开文件"), QStringLiteral("打开所在位置"), QString()}, -1);
        if (answer != 0 && answer != 1) return;
        if (!shell) shell = platform::make_shell();
        shell->open_path(answer == 0 ? result.path : QFileInfo(result.path).absolutePath());
    });
}

// ----- PNG and the clipboard -----------------------------------------------------------------

void BoardWorkspace::export_png_to(const QString& destination, bool all_content, int scale, bool transparent) {
    // A board with nothing to show is refused as the deck refuses it, rather than written as a
    // blank picture that looks like a successful export.
    if (_exported_cards(all_content).isEmpty()) throw BoardValidationError(NOTHING_TO_EXPORT);
    const QRectF source = _render_source(all_content);
    const QSize size = pixel_size(source, scale);
    if (size.width() <= 0 || size.height() <= 0) throw BoardValidationError(NOTHING_TO_EXPORT);
    if (qint64(size.width()) * size.height() > MAX_EXPORT_PIXELS) throw BoardValidationError(TOO_LARGE);
    const QImage image = render_scene(scene, source, size, transparent);
    QSaveFile file(destination);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit())
        throw BoardValidationError(QStringLiteral("PNG 导出失败。"));
}

void BoardWorkspace::export_png(bool all_content, int scale) {
    _guarded(QStringLiteral("export_png"), [this, all_content, scale] {
        const QString destination = board_dialog_hooks().save_file(
            this, QStringLiteral("导出 PNG"),
            platform::dialog_start_path(platform::UserFolder::pictures, QStringLiteral("灵感板.png")),
            QStringLiteral("PNG (*.png)"));
        if (destination.isEmpty()) return;
        try {
            export_png_to(destination, all_content, scale, false);
        } catch (const std::exception& failure) {
            board_dialog_hooks().show(this, QMessageBox::Warning, EXPORT_FAILED_TITLE, message_of(failure));
        }
    });
}

// Held to the PNG limit: at the smallest zoom a large screen would otherwise ask for well over a
// gigabyte.
void BoardWorkspace::copy_visible() {
    _guarded(QStringLiteral("copy_visible"), [this] {
        const QRectF source = _render_source(false);
        const QSize size = pixel_size(source, 1);
        if (size.width() <= 0 || size.height() <= 0) return;
        if (qint64(size.width()) * size.height() > MAX_EXPORT_PIXELS) {
            board_dialog_hooks().show(this, QMessageBox::Warning, EXPORT_FAILED_TITLE, TOO_LARGE);
            return;
        }
        QApplication::clipboard()->setImage(render_scene(scene, source, size, false));
    });
}

// ----- PDF ---------------------------------------------------------------------------------

void BoardWorkspace::export_pdf_to(const QString& destination) {
    if (_exported_cards(true).isEmpty()) throw BoardValidationError(NOTHING_TO_EXPORT);
    const QRectF source =
        scene->itemsBoundingRect().adjusted(-CONTENT_MARGIN, -CONTENT_MARGIN, CONTENT_MARGIN, CONTENT_MARGIN);
    const QString failed = QStringLiteral("PDF 导出失败。");
    // The writer itself reports nothing when it cannot write: the file is opened here.
    QSaveFile file(destination);
    if (!file.open(QIODevice::WriteOnly)) throw BoardValidationError(failed);
    {
        PdfDocument document;
        QPdfWriter& writer = document.writer();
        writer.setResolution(PDF_DPI);
        QPainter painter;
        if (!painter.begin(&writer)) throw BoardValidationError(failed);
        // The painter's origin is the paintable area's corner; the board is scaled to fit and centred.
        const QSizeF page = writer.pageLayout().paintRectPixels(PDF_DPI).size();
        const QSizeF fitted = source.size().scaled(page, Qt::KeepAspectRatio);
        const QRectF target(QPointF((page.width() - fitted.width()) / 2, (page.height() - fitted.height()) / 2),
                            fitted);
        scene->clearSelection();
        const auto paint = [&](QPainter& on) {
            on.setRenderHint(QPainter::Antialiasing, true);
            scene->render(&on, target, source, Qt::IgnoreAspectRatio);
        };
        paint(painter);
        if (!painter.end()) throw BoardValidationError(failed);
        document.note_painted_text(paint);
        if (!document.write_to(file)) throw BoardValidationError(failed);
    }
    if (file.size() <= 0 || !file.commit()) throw BoardValidationError(failed);
}

void BoardWorkspace::export_pdf() {
    _guarded(QStringLiteral("export_pdf"), [this] {
        const QString destination = board_dialog_hooks().save_file(
            this, QStringLiteral("导出 PDF"),
            platform::dialog_start_path(platform::UserFolder::documents, QStringLiteral("灵感板.pdf")),
            QStringLiteral("PDF (*.pdf)"));
        if (destination.isEmpty()) return;
        try {
            export_pdf_to(destination);
        } catch (const std::exception& failure) {
            board_dialog_hooks().show(this, QMessageBox::Warning, EXPORT_FAILED_TITLE, message_of(failure));
        }
    });
}

// ----- CSV lists ---------------------------------------------------------------------------

// The store writes what it holds: edits still waiting for the autosave are not in the list.
void BoardWorkspace::export_csv(const QString& kind) {
    _guarded(QStringLiteral("export_csv"), [this, kind] {
        const QString destination = board_dialog_hooks().save_file(
            this, QStringLiteral("导出清单"),
            platform::dialog_start_path(platform::UserFolder::documents, QStringLiteral("灵感板清单.csv")),
            QStringLiteral("CSV (*.csv)"));
        if (destination.isEmpty() || !board_id || !repository) return;
        try {
            repository->export_csv(*board_id, kind, destination);
        } catch (const std::exception& failure) {
            board_dialog_hooks().show(this, QMessageBox::Warning, EXPORT_FAILED_TITLE, message_of(failure));
        }
    });
}

}  // namespace qimu
