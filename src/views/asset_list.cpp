#include "views/asset_list.h"

#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyle>

#include "views/asset_drag.h"

namespace qimu {

namespace {

constexpr int OVERLAY_INSET = 42;

void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

AssetListWidget::AssetListWidget(QWidget* parent)
    : QListWidget(parent), import_target_name_(DEFAULT_IMPORT_TARGET_NAME) {
    overlay_ = new QLabel(viewport());
    overlay_->setObjectName(QStringLiteral("importDropOverlay"));
    overlay_->setAlignment(Qt::AlignCenter);
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay_->hide();
    setAcceptDrops(true);
    setDragEnabled(true);
}

void AssetListWidget::set_writable(bool writable) {
    writable_ = writable;
    setAcceptDrops(writable);
    viewport()->setAcceptDrops(writable);
    setDragEnabled(writable);
    if (!writable) overlay_->hide();
}

void AssetListWidget::set_import_target_name(const QString& name) {
    import_target_name_ = import_target_or_default(name);
    if (overlay_->isVisible()) overlay_->setText(import_drop_prompt(import_target_name_));
}

QList<qint64> AssetListWidget::selected_asset_ids() const {
    QList<qint64> ids;
    for (const QListWidgetItem* item : selectedItems()) ids.append(item->data(Qt::UserRole).toLongLong());
    return ids;
}

void AssetListWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::RightButton) {
        QListWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    QListWidgetItem* item = itemAt(event->position().toPoint());
    if (item == nullptr) return;
    if (!item->isSelected()) {
        clearSelection();
        item->setSelected(true);
        setCurrentItem(item, QItemSelectionModel::NoUpdate);
    }
    emit context_menu_requested(selected_asset_ids(), item->data(Qt::UserRole).toLongLong(),
                                event->globalPosition().toPoint());
}

void AssetListWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        clearSelection();
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

QStringList AssetListWidget::mimeTypes() const {
    return {ASSET_MIME_TYPE};
}

QMimeData* AssetListWidget::mimeData(const QList<QListWidgetItem*>& items) const {
    Q_UNUSED(items);
    const QList<qint64> ids = selected_asset_ids();
    if (ids.isEmpty()) return nullptr;
    return asset_ids_mime_data(ids).release();
}

void AssetListWidget::startDrag(Qt::DropActions supported_actions) {
    Q_UNUSED(supported_actions);
    if (!writable_ || selectedItems().isEmpty()) return;
    QListWidget::startDrag(Qt::CopyAction);
}

bool AssetListWidget::accepts_file_drag(const QMimeData* mime) const {
    return writable_ && mime != nullptr && mime->hasUrls();
}

void AssetListWidget::place_overlay() {
    overlay_->setGeometry(
        viewport()->rect().adjusted(OVERLAY_INSET, OVERLAY_INSET, -OVERLAY_INSET, -OVERLAY_INSET));
}

void AssetListWidget::show_overlay() {
    overlay_->setText(import_drop_prompt(import_target_name_));
    place_overlay();
    overlay_->show();
    overlay_->raise();
}

void AssetListWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (!accepts_file_drag(event->mimeData())) {
        event->ignore();
        return;
    }
    show_overlay();
    event->acceptProposedAction();
}

void AssetListWidget::dragMoveEvent(QDragMoveEvent* event) {
    if (!accepts_file_drag(event->mimeData())) {
        event->ignore();
        return;
    }
    show_overlay();
    event->acceptProposedAction();
}

void AssetListWidget::dragLeaveEvent(QDragLeaveEvent* event) {
    overlay_->hide();
    event->accept();
}

void AssetListWidget::dropEvent(QDropEvent* event) {
    overlay_->hide();
    const QStringList paths = writable_ ? local_file_paths(event->mimeData()) : QStringList();
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit external_import_requested(paths);
}

void AssetListWidget::resizeEvent(QResizeEvent* event) {
    QListWidget::resizeEvent(event);
    if (overlay_->isVisible()) place_overlay();
}

// ---------------------------------------------------------------------------------------------

ImportDropLabel::ImportDropLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent), normal_text_(text), import_target_name_(DEFAULT_IMPORT_TARGET_NAME) {
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setProperty("dragActive", false);
}

void ImportDropLabel::set_import_target_name(const QString& name) {
    import_target_name_ = import_target_or_default(name);
    if (drag_active_) setText(import_drop_prompt(import_target_name_));
}

void ImportDropLabel::set_normal_text(const QString& text) {
    normal_text_ = text;
    if (!drag_active_) setText(text);
}

void ImportDropLabel::set_drag_active(bool active) {
    drag_active_ = active;
    setProperty("dragActive", active);
    setText(active ? import_drop_prompt(import_target_name_) : normal_text_);
    repolish(this);
}

void ImportDropLabel::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData() == nullptr || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    set_drag_active(true);
    event->acceptProposedAction();
}

void ImportDropLabel::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData() == nullptr || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void ImportDropLabel::dragLeaveEvent(QDragLeaveEvent* event) {
    set_drag_active(false);
    event->accept();
}

void ImportDropLabel::dropEvent(QDropEvent* event) {
    const QStringList paths = local_file_paths(event->mimeData());
    set_drag_active(false);
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit external_import_requested(paths);
}

void ImportDropLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
    QLabel::mousePressEvent(event);
}

}  // namespace qimu
