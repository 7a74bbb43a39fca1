#include "boards/board_card_dialogs.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "boards/board_card_item.h"
#include "boards/board_dialog_host.h"
#include "boards/board_gallery_dialogs.h"
#include "boards/board_picture_cache.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/dialog_fit.h"
#include "core/error.h"

namespace qimu {

namespace {

constexpr QSize THUMB_BOX{72, 54};

QVariantList list_value(const QVariant& value) {
    return value.typeId() == QMetaType::QVariantList ? value.toList() : QVariantList();
}

QSet<QString> attachments_in(const QVariantMap& structured_data) {
    return InspirationBoardRepository::item_attachment_paths(
        QVariantMap{{QStringLiteral("structured_data"), structured_data}});
}

bool absent(const QVariantMap& data, const QString& key) { return !data.contains(key); }

}  // namespace

namespace board_ui {

// ----- series image field ------------------------------------------------------------------

SeriesThumbnail::SeriesThumbnail(QWidget* parent) : QWidget(parent) {
    setFixedSize(SIZE);
    setFocusPolicy(Qt::TabFocus);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setCursor(Qt::PointingHandCursor);
    // Everything it shows is painted below: nothing of a style sheet applies to it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void SeriesThumbnail::set_picture(const QPixmap& picture) {
    picture_ = picture;
    update();
}

bool SeriesThumbnail::event(QEvent* event) {
    // Nothing a style gives a widget when it polishes it is used here, and under the program's
    // style sheet that polish is the dearest part of creating and showing the control.
    if (event->type() == QEvent::Polish) {
        setAttribute(Qt::WA_WState_Polished);
        return true;
    }
    return QWidget::event(event);
}

void SeriesThumbnail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The field's white shows around the rounded corners.
    painter.fillRect(rect(), QColor(0xFF, 0xFF, 0xFF));
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fill = pressed_ ? QColor(0xEC, 0xE8, 0xE1) : hovered_ ? QColor(0xF3, 0xF0, 0xEB) : QColor(0xFA, 0xFA, 0xF9);
    const QColor border = hasFocus() ? QColor(0x8A, 0x6A, 0x48) : QColor(0xE1, 0xDD, 0xD6);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    if (picture_.isNull()) return;
    const QSizeF shown = QSizeF(picture_.size()) / picture_.devicePixelRatio();
    const QPointF at((width() - shown.width()) / 2.0, (height() - shown.height()) / 2.0);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRectF(at, shown), picture_, QRectF(picture_.rect()));
}

void SeriesThumbnail::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = true;
    update();
}

void SeriesThumbnail::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return QWidget::mouseReleaseEvent(event);
    pressed_ = false;
    update();
    // Released off the control: no click, as with a button.
    if (rect().contains(event->position().toPoint())) emit clicked();
}

void SeriesThumbnail::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit clicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SeriesThumbnail::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void SeriesThumbnail::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

SeriesImageField::SeriesImageField(BoardImageHost* workspace_, const QVariantList& primary_, const QString& label_,
                                   const QString& key_, const QList<QVariantList>& legacy_lists_, Changed on_changed,
                                   Staged on_staged, Store store, QWidget* parent)
    : QFrame(parent),
      workspace(workspace_),
      primary(primary_),
      legacy_lists(legacy_lists_),
      label(label_),
      key(key_),
      on_changed_(std::move(on_changed)),
      on_staged_(std::move(on_staged)),
      store_(std::move(store)) {
    setObjectName(QStringLiteral("seriesImageField-") + key);
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(8, 8, 8, 8);
    grid_->setSpacing(7);
    connect(BoardPictureCache::shared(), &BoardPictureCache::picture_ready, this, &SeriesImageField::refresh_icons);
    rebuild();
}

// Painted rather than styled: a style sheet of its own would put every thumbnail and button in
// it through the style-sheet style.
void SeriesImageField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xD8, 0xD3, 0xCB), 1));
    painter.setBrush(QColor(0xFF, 0xFF, 0xFF));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
}

void SeriesImageField::collect() {
    entries_.clear();
    QSet<QString> seen;
    for (int list = 0; list <= legacy_lists.size(); ++list) {
        const QVariantList& items = list_of(list);
        for (int i = 0; i < items.size(); ++i) {
            if (items.at(i).typeId() != QMetaType::QVariantMap) continue;
            const QString canonical = canonical_descriptor_text(items.at(i));
            if (seen.contains(canonical)) continue;
            seen.insert(canonical);
            entries_.append({list, i, items.at(i).toMap()});
        }
    }
}

QVariantList SeriesImageField::entry_descriptors() const {
    QVariantList out;
    for (const Entry& entry : entries_) out.append(entry.descriptor);
    return out;
}

void SeriesImageField::rebuild() {
    collect();
    while (QLayoutItem* item = grid_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    thumbnails_.clear();
    paths_.clear();
    if (entries_.isEmpty()) {
        auto* empty = new QLabel(QStringLiteral("＋\n添加图片"), this);
        empty->setAlignment(Qt::AlignCenter);
        empty->setMinimumHeight(88);
        empty->setStyleSheet(QStringLiteral("font-size:16px;color:#77716A;border:0;background:transparent;"));
        grid_->addWidget(empty, 0, 0, 1, 3);
    }
    for (int i = 0; i < entries_.size(); ++i) {
        auto* button = new SeriesThumbnail(this);
        const QString name = entries_.at(i).descriptor.value(QStringLiteral("name")).toString();
        button->setToolTip(name.isEmpty() ? QStringLiteral("图片 ") + QString::number(i + 1) : name);
        const QString path = workspace ? workspace->resolve_image_descriptor(entries_.at(i).descriptor) : QString();
        paths_.insert(button, path);
        connect(button, &SeriesThumbnail::clicked, this, [this, i] { open_entry(i); });
        connect(button, &QWidget::customContextMenuRequested, this, [this, button, i](const QPoint& at) {
            QMenu menu(button);
            connect(menu.addAction(QStringLiteral("查看大图")), &QAction::triggered, this,
                    [this, i] { open_entry(i); });
            connect(menu.addAction(QStringLiteral("前移")), &QAction::triggered, this,
                    [this, i] { move_entry(i, -1); });
            connect(menu.addAction(QStringLiteral("后移")), &QAction::triggered, this, [this, i] { move_entry(i, 1); });
            connect(menu.addAction(QStringLiteral("删除图片")), &QAction::triggered, this,
                    [this, i] { remove_entry(i); });
            menu.exec(button->mapToGlobal(at));
        });
        grid_->addWidget(button, i / 3, i % 3);
        thumbnails_.append(button);
    }
    // The thumbnails are asked for on the next turn: a header read per file must not hold up the
    // form that shows this field.
    QTimer::singleShot(0, this, [this] { refresh_icons(QString()); });
    auto* add = new QPushButton(QStringLiteral("＋ 添加图片"), this);
    add->setObjectName(QStringLiteral("seriesImageAdd-") + key);
    add->setMinimumHeight(34);
    connect(add, &QPushButton::clicked, this, [this] { add_images(); });
    const int count = int(entries_.size());
    grid_->addWidget(add, std::max(1, (count + 2) / 3), 0, 1, 3);
}

void SeriesImageField::refresh_icons(const QString& path) {
    for (SeriesThumbnail* button : thumbnails_) {
        const QString own = paths_.value(button);
        if (own.isEmpty() || (!path.isEmpty() && own != path)) continue;
        const QImage image = BoardPictureCache::shared()->picture(own, THUMB_BOX).image;
        if (!image.isNull())
            button->set_picture(
                QPixmap::fromImage(image.scaled(THUMB_BOX, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
}

void SeriesImageField::finish(bool changed) {
    if (store_) store_(primary, legacy_lists);
    rebuild();
    if (changed && on_changed_) on_changed_();
}

void SeriesImageField::open_entry(int entry) {
    if (!workspace || entry < 0 || entry >= entries_.size()) return;
    workspace->open_image_descriptors(entry_descriptors(), entry);
}

void SeriesImageField::move_entry(int entry, int delta) {
    if (entry < 0 || entry >= entries_.size()) return;
    const Entry& e = entries_.at(entry);
    QVariantList& items = list_of(e.list);
    const int target = e.index + delta;
    if (target < 0 || target >= items.size()) return;
    items.swapItemsAt(e.index, target);
    finish(true);
}

void SeriesImageField::remove_entry(int entry) {
    if (entry < 0 || entry >= entries_.size()) return;
    const QVariantList before = entry_descriptors();
    const Entry e = entries_.at(entry);
    list_of(e.list).removeAt(e.index);
    collect();
    if (on_staged_) on_staged_({}, before, entry_descriptors());
    finish(true);
}

void SeriesImageField::add_images() {
    if (!workspace) return;
    const QVariantList before = entry_descriptors();
    ImageGalleryDialog gallery(workspace, before, QStringLiteral("编辑") + label, MAX_SERIES_SECTION_IMAGES, window());
    if (board_dialog_hooks().exec(&gallery) != QDialog::Accepted) return;
    primary = gallery.descriptors;
    for (QVariantList& list : legacy_lists) list.clear();
    if (on_staged_) on_staged_(gallery.created_attachment_paths(), before, gallery.descriptors);
    finish(true);
}

}  // namespace board_ui

// ----- card editor -------------------------------------------------------------------------

CardEditorDialog::CardEditorDialog(BoardCardItem* item, BoardImageHost* workspace_, QWidget* parent)
    : QDialog(parent), workspace(workspace_), item_(item) {
    const QVariantMap record = item->record();
    item_id = item->item_id();
    kind = item->item_type();
    setWindowTitle(QStringLiteral("编辑") + CARD_LABELS.value(kind, QStringLiteral("卡片")));
    resize(620, 760);

    const QVariant stored = record.value(QStringLiteral("structured_data"));
    data = stored.typeId() == QMetaType::QVariantMap ? stored.toMap() : QVariantMap();
    _initial_data = data;
    if (kind == QLatin1String("material")) {
        if (absent(data, "材质编号")) data.insert("材质编号", data.value("材料编号", QString()));
        if (absent(data, "材质类型") && data.contains("材质类别")) data.insert("材质类型", data.value("材质类别"));
    } else if (kind == QLatin1String("color")) {
        if (absent(data, "近似潘通") && data.contains("潘通编号")) data.insert("近似潘通", data.value("潘通编号"));
    } else if (kind == QLatin1String("series_plan")) {
        for (const QString& name : SERIES_LEGACY_FIELDS + SERIES_PLANNING_FIELDS)
            if (absent(data, name)) data.insert(name, QString());
        if (data.value("预计 SKU 数量").toString().isEmpty() && !data.value("预计SKU数量").toString().isEmpty())
            data.insert("预计 SKU 数量", data.value("预计SKU数量"));
        QVariantMap sections = data.value("section_images").toMap();
        for (const SeriesSection& section : SERIES_SECTIONS)
            if (sections.value(section.key).typeId() != QMetaType::QVariantList)
                sections.insert(section.key, QVariantList());
        data.insert("section_images", sections);
        if (absent(data, "series_images")) data.insert("series_images", QVariantList());
    }

    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget(scroll);
    auto* form = new QFormLayout(page);
    form->setVerticalSpacing(9);
    form->setHorizontalSpacing(10);
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    title = new QLineEdit(record.value(QStringLiteral("title")).toString(), page);
    form->addRow(QStringLiteral("标题"), title);
    body = new QPlainTextEdit(record.value(QStringLiteral("text_content")).toString(), page);
    body->setMaximumHeight(120);
    form->addRow(QStringLiteral("正文"), body);
    if (kind == QLatin1String("url")) {
        source = new QLineEdit(record.value(QStringLiteral("source_url")).toString(), page);
        form->addRow(QStringLiteral("网址"), source);
    }
    QStringList names;
    if (kind == QLatin1String("series_plan"))
        names = SERIES_VISIBLE_FIELDS;
    else if (QStringList{"color", "material", "hardware", "competitor"}.contains(kind))
        names = STRUCTURED_FIELDS.value(kind);
    for (const QString& name : names) {
        auto* edit = new QLineEdit(data.value(name).toString(), page);
        form->addRow(name, edit);
        fields.append({name, edit});
        if (kind != QLatin1String("series_plan") || !workspace) continue;
        const auto* section = series_image_field(name);
        if (!section) continue;
        const QString section_key = section->section;
        QList<QVariantList> legacy;
        if (section_key == QLatin1String("positioning")) legacy.append(list_value(data.value("series_images")));
        auto* field = new board_ui::SeriesImageField(
            workspace, list_value(data.value("section_images").toMap().value(section_key)), section->caption,
            section_key, legacy, {},
            [this](const QStringList& created, const QVariantList&, const QVariantList&) {
                for (const QString& n : created)
                    if (!_created_attachment_paths.contains(n)) _created_attachment_paths.append(n);
            },
            [this, section_key](const QVariantList& primary, const QList<QVariantList>& legacy_lists) {
                QVariantMap sections = data.value("section_images").toMap();
                sections.insert(section_key, primary);
                data.insert("section_images", sections);
                if (section_key == QLatin1String("positioning") && !legacy_lists.isEmpty())
                    data.insert("series_images", legacy_lists.first());
            },
            page);
        form->addRow(section->caption, field);
        series_image_fields[section_key] = field;
    }
    if (workspace && IMAGE_DATA_KEYS.contains(kind)) {
        const QString caption = IMAGE_DATA_CAPTIONS.value(kind);
        auto* button = new QPushButton(QStringLiteral("编辑") + caption, page);
        connect(button, &QPushButton::clicked, this, &CardEditorDialog::edit_gallery);
        form->addRow(caption, button);
    }

    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(box, &QDialogButtonBox::accepted, this, &CardEditorDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &CardEditorDialog::reject);
    outer->addWidget(box);
    // 620 × 760 at most: a card with few fields opens no taller than they are.
    fit_dialog_height(this, scroll, 760);
    title->setFocus();
}

void CardEditorDialog::edit_gallery() {
    const QString key = IMAGE_DATA_KEYS.value(kind);
    ImageGalleryDialog gallery(workspace, list_value(data.value(key)), IMAGE_DATA_CAPTIONS.value(kind),
                               MAX_CARD_GALLERY_IMAGES, this);
    if (board_dialog_hooks().exec(&gallery) != QDialog::Accepted) return;
    data.insert(key, gallery.descriptors);
    for (const QString& name : gallery.created_attachment_paths())
        if (!_created_attachment_paths.contains(name)) _created_attachment_paths.append(name);
}

BoardCardItem* CardEditorDialog::card() const { return workspace ? workspace->card_by_id(item_id) : item_; }

QString CardEditorDialog::checked_link() const { return source ? safe_url(source->text()) : QString(); }

void CardEditorDialog::accept() {
    // A refused link is reported here, while the user's input is still in the form.
    try {
        checked_link();
    } catch (const Error& error) {
        board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("输入无效"), error.message());
        return;
    }
    QDialog::accept();
}

void CardEditorDialog::apply() {
    const QString link = checked_link();
    BoardCardItem* target = card();
    if (!target) return;
    for (const auto& [name, edit] : fields) data.insert(name, edit->text());
    const QString new_title = title->text();
    const QString new_body = body->toPlainText();
    const bool is_url = source != nullptr;
    target->update_record([&](QVariantMap& record) {
        record.insert(QStringLiteral("title"), new_title);
        record.insert(QStringLiteral("text_content"), new_body);
        if (is_url) record.insert(QStringLiteral("source_url"), link);
        record.insert(QStringLiteral("structured_data"), data);
    });
    target->update();
}

void CardEditorDialog::commit_attachment_changes() {
    if (!workspace) return;
    const QSet<QString> before = attachments_in(_initial_data);
    const QSet<QString> after = attachments_in(data);
    for (const QString& name : _created_attachment_paths) workspace->host_session_attachments().insert(name);
    for (const QString& name : before - after) workspace->host_pending_cleanup().insert(name);
}

void CardEditorDialog::reject() {
    if (workspace && workspace->host_repository() && !_created_attachment_paths.isEmpty()) {
        try {
            workspace->host_repository()->discard_unreferenced_attachments(_created_attachment_paths);
        } catch (const std::exception&) {
            // The files stay; a later clean-up of the session finds them unreferenced.
        }
    }
    QDialog::reject();
}

}  // namespace qimu
