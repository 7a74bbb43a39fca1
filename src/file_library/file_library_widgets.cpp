/*
 * Provides a list that takes file drops and drags out ids, a read-only text view as tall as its
 * text, and a panel that shows one record and autosaves edits to it. In the panel, show_record
 * fills the editors while loading_ mutes their change signals; a user's edit goes through
 * schedule_save to a timer, and timer_fired emits save_map. An edit counts only with a record id,
 * while writable and not loading. A caller who wants an unsent edit must call take_pending before
 * showing another file, clearing the panel or making it read-only, since each of these stops the
 * timer.
 */
#include "file_library/file_library_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTimer>
#include <QTimeZone>
#include <QVBoxLayout>
#include <QtMath>

#include "core/reload_text.h"
#include "views/navigation_vocabulary.h"

namespace qimu {

namespace {

const QString DASH = QStringLiteral("—");

// Leading dots go and inner ones stay: "..png" gives "PNG" and ".tar.gz" gives "TAR.GZ". Empty
// text, or dots alone, gives the fallback as it is, not upper-cased.
QString upper_extension(const QString& extension, const QString& empty) {
    QString text = extension;
    while (text.startsWith(QLatin1Char('.'))) text.remove(0, 1);
    return text.isEmpty() ? empty : text.toUpper();
}

}  // namespace

// Divides by 1024 until the value is below that or the unit is TB, so larger sizes stay in TB.
// 1536 is divided once and gives "1.5 KB"; 1023 is not divided at all.
QString _human_size(qint64 value) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double size = static_cast<double>(value);
    int unit = 0;
    while (size >= 1024.0 && unit < 4) {
        size /= 1024.0;
        ++unit;
    }
    // Bytes are printed from the integer, without a decimal. A negative value ends here too, as
    // the loop does not start for it.
    if (unit == 0) return QStringLiteral("%1 B").arg(value);
    return QStringLiteral("%1 %2").arg(size, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString _local_time(const QString& value) {
    if (value.trimmed().isEmpty()) return DASH;
    QString text = value.trimmed();
    // Stored times use "T"; a space between date and time is the other ISO spelling.
    if (text.size() > 10 && text.at(10) == QLatin1Char(' ')) text[10] = QLatin1Char('T');
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) time = QDateTime::fromString(text, Qt::ISODate);
    // The caller's text goes back untrimmed and without the "T" put in above, so an unreadable
    // time shows exactly what was passed in.
    if (!time.isValid()) return value;
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QByteArray managed_files_payload(const QStringList& ids) { return ids.join(QLatin1Char('\n')).toLatin1(); }

// ----- ManagedFileList ---------------------------------------------------------------------------

ManagedFileList::ManagedFileList(QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("managedFileList"));
    setAcceptDrops(true);
    setDragEnabled(true);
    setDropIndicatorShown(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    // With this policy Qt emits customContextMenuRequested, which the connect below passes on. The
    // position is in viewport coordinates, as for other scroll areas.
    setContextMenuPolicy(Qt::CustomContextMenu);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    // The view may take one item's size for all of them and skip measuring each row; items of
    // differing sizes would be laid out wrongly.
    setUniformItemSizes(true);
    // Laying out tens of thousands of rows in batches keeps the first paint quick.
    setLayoutMode(QListView::Batched);
    setBatchSize(2000);
    connect(this, &QWidget::customContextMenuRequested, this, &ManagedFileList::context_menu_requested);
}

// A view without a model has no selection model and gives an empty list. An index without data
// under FILE_ID_ROLE adds an empty string.
QStringList ManagedFileList::selected_ids() const {
    QStringList ids;
    if (!selectionModel()) return ids;
    for (const QModelIndex& index : selectionModel()->selectedIndexes()) ids << index.data(FILE_ID_ROLE).toString();
    return ids;
}

void ManagedFileList::set_transfers_enabled(bool enabled) {
    // Drops arrive at the viewport; the view's own flag alone lets them pass to the page.
    setAcceptDrops(enabled);
    viewport()->setAcceptDrops(enabled);
    setDragEnabled(enabled);
}

// Only a right press on a selected row is swallowed; on another row or on empty space QListView
// handles it as usual. With three rows selected, a right press on one of them keeps all three.
void ManagedFileList::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        // The menu that follows acts on the whole selection, so the press must not narrow it.
        if (index.isValid() && selectionModel() && selectionModel()->isSelected(index)) {
            event->accept();
            return;
        }
    }
    QListView::mousePressEvent(event);
}

// The caller owns the result; startDrag hands it to QDrag, which takes it over. It holds no URLs,
// so the handlers below refuse these files when they are dragged back onto the list.
QMimeData* ManagedFileList::drag_data() const {
    const QStringList ids = selected_ids();
    if (ids.isEmpty()) return nullptr;
    auto* data = new QMimeData;
    data->setData(FILE_LIBRARY_MIME_TYPE, managed_files_payload(ids));
    return data;
}

// Replaces the base class's drag, which would carry the model's own mime data. The result of exec
// is not used, so no row is removed here after a move.
void ManagedFileList::startDrag(Qt::DropActions /*supported_actions*/) {
    QMimeData* data = drag_data();
    if (!data) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // A non-null result from drag_data means that a selection model exists and has at least one
    // index, so first() below is valid.
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    const QIcon icon = qvariant_cast<QIcon>(selected.first().data(Qt::DecorationRole));
    if (!icon.isNull()) drag->setPixmap(icon.pixmap(64, 64));
    drag->exec(Qt::MoveAction);
}

void ManagedFileList::dragEnterEvent(QDragEnterEvent* event) {
    // While the drag hovers, only the presence of URLs counts; whether they are local files is
    // settled in dropEvent.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void ManagedFileList::dragMoveEvent(QDragMoveEvent* event) {
    // The base handler is not called, because it would accept or refuse by the model's own drop
    // rules.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void ManagedFileList::dropEvent(QDropEvent* event) {
    // URLs that are not local are left out: two local files and one web page give two paths. With
    // no local path the drop is ignored and no signal goes out. Folders pass as well, since the
    // kind of path is not checked.
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
    }
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit external_files_dropped(paths);
}

// ----- WrappedPathView ---------------------------------------------------------------------------

WrappedPathView::WrappedPathView(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setTabChangesFocus(true);
    setFocusPolicy(Qt::ClickFocus);
    // Set after setReadOnly, which changes these flags itself. The keyboard flag lets the view act
    // on the Ctrl+C and Ctrl+A that event() claims for it.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No bar is needed, as fit_height keeps the view tall enough for its lines; a bar would also
    // take width and so change the wrapping.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    // It reads as the label text of the rows around it, not as a field to type in.
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: none; padding: 0; }"));
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // New text can need more or fewer lines at an unchanged width, when no resize with a new width
    // would come.
    connect(document(), &QTextDocument::contentsChanged, this, &WrappedPathView::fit_height);
}

// Measures a temporary document, because a trial width set on the live one would lay out the shown
// text again. Whatever affects wrapping must be copied here too: font, text option, margin and
// text. A setting added to document() alone would make the height wrong.
int WrappedPathView::heightForWidth(int width) const {
    const QMargins margins = contentsMargins() + viewportMargins();
    QTextDocument copy;
    copy.setDefaultFont(document()->defaultFont());
    copy.setDefaultTextOption(document()->defaultTextOption());
    copy.setDocumentMargin(document()->documentMargin());
    copy.setPlainText(toPlainText());
    // Kept at 1 or more because QTextDocument takes -1 as "do not wrap": margins of 4 on both
    // sides and a width of 7 would give just that.
    copy.setTextWidth(qMax(1, width - margins.left() - margins.right()));
    // Rounded up, so that 31.2 becomes 32 and the last line is not cut.
    return qCeil(copy.size().height()) + margins.top() + margins.bottom();
}

// Asks for twelve average characters of width, but takes the height from the present width when
// that is above 0, so a wide view does not claim the many lines a narrow one would need.
QSize WrappedPathView::sizeHint() const {
    const int width = fontMetrics().averageCharWidth() * 12;
    return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
}

// Lets the layout make the view narrow. The height given here yields to the explicit minimum that
// fit_height sets.
QSize WrappedPathView::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
}

bool WrappedPathView::event(QEvent* event) {
    // A read-only text view leaves Ctrl+C and Ctrl+A to the window's shortcuts (the asset copy
    // and selection); with the path focused they copy and select the path.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
            // Accepting the override makes Qt send the key to this view as an ordinary press
            // instead of triggering the shortcut; the base class then copies or selects.
            event->accept();
            return true;
        }
    }
    return QTextEdit::event(event);
}

void WrappedPathView::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // fit_height can itself cause a resize in height. Reacting to the width alone keeps that from
    // starting another measurement.
    if (event->size().width() != event->oldSize().width()) fit_height();
}

void WrappedPathView::fit_height() {
    // A form layout sizes its rows from the width it had before a scroll bar took its share; the
    // least height holds every line at the width the view has now.
    const int needed = heightForWidth(width());
    if (minimumHeight() != needed) setMinimumHeight(needed);
}

// ----- FileDetailsPanel --------------------------------------------------------------------------

FileDetailsPanel::FileDetailsPanel(QWidget* parent) : QFrame(parent), save_timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("fileDetailsPanel"));
    setMinimumWidth(270);
    setMaximumWidth(380);
    // A burst of edits ends in a single timeout, and the timer is active exactly while an edit
    // waits, which has_pending relies on.
    save_timer_->setSingleShot(true);
    connect(save_timer_, &QTimer::timeout, this, &FileDetailsPanel::timer_fired);

    // On a short window the details scroll down rather than squeezing the path and the notes.
    auto* frame_layout = new QVBoxLayout(this);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("fileDetailsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so the path views wrap to it; with sideways
    // scrolling off, wider content would be cut.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea#fileDetailsScroll, QWidget#fileDetailsContent "
                       "{ background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    frame_layout->addWidget(scroll);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("fileDetailsContent"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("文件详情"), this);
    title->setObjectName(QStringLiteral("detailTitle"));
    layout->addWidget(title);

    preview_ = new QLabel(this);
    preview_->setObjectName(QStringLiteral("fileDetailPreview"));
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setMinimumHeight(150);
    preview_->setScaledContents(false);
    layout->addWidget(preview_);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    name_edit_ = new QLineEdit(this);
    name_edit_->setObjectName(QStringLiteral("fileDetailName"));
    type_label_ = new QLabel(this);
    category_combo_ = new QComboBox(this);
    category_combo_->setObjectName(QStringLiteral("fileDetailCategory"));
    size_label_ = new QLabel(this);
    created_label_ = new QLabel(this);
    modified_label_ = new QLabel(this);
    opened_label_ = new QLabel(this);
    path_view_ = new WrappedPathView(this);
    path_view_->setObjectName(QStringLiteral("fileDetailPath"));
    source_view_ = new WrappedPathView(this);
    source_view_->setObjectName(QStringLiteral("fileDetailSource"));
    favorite_box_ = new QCheckBox(QStringLiteral("已收藏"), this);
    notes_edit_ = new QPlainTextEdit(this);
    notes_edit_->setObjectName(QStringLiteral("fileDetailNotes"));
    notes_edit_->setPlaceholderText(QStringLiteral("添加备注（自动保存）"));
    notes_edit_->setMaximumHeight(90);
    form->addRow(QStringLiteral("名称"), name_edit_);
    form->addRow(QStringLiteral("类型"), type_label_);
    form->addRow(QStringLiteral("分类"), category_combo_);
    form->addRow(QStringLiteral("大小"), size_label_);
    form->addRow(QStringLiteral("创建"), created_label_);
    form->addRow(QStringLiteral("修改"), modified_label_);
    form->addRow(QStringLiteral("打开"), opened_label_);
    form->addRow(QStringLiteral("路径"), path_view_);
    form->addRow(QStringLiteral("来源"), source_view_);
    form->addRow(QStringLiteral("收藏"), favorite_box_);
    form->addRow(QStringLiteral("备注"), notes_edit_);
    layout->addLayout(form);

    layout->addStretch(1);
    // Called once the content has its layout, as QScrollArea requires.
    scroll->setWidget(content);

    // The two commands stay below the scrolling details, in reach however long the path and notes are.
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 8, 16, 16);
    open_button_ = new QPushButton(QStringLiteral("打开"), this);
    locate_button_ = new QPushButton(QStringLiteral("打开所在位置"), this);
    for (QPushButton* button : {open_button_, locate_button_}) {
        button->setObjectName(QStringLiteral("detailAction"));
        buttons->addWidget(button);
    }
    frame_layout->addLayout(buttons);

    connect(open_button_, &QPushButton::clicked, this, &FileDetailsPanel::open_requested);
    connect(locate_button_, &QPushButton::clicked, this, &FileDetailsPanel::locate_requested);
    // Comes on Return or when the field loses focus, not with each key. Until then a typed name
    // starts no timer; name_typed and commit_editors cover that gap.
    connect(name_edit_, &QLineEdit::editingFinished, this, &FileDetailsPanel::schedule_save);
    // This signal and the two below also fire when code changes the value, so each fill runs under
    // loading_ or a QSignalBlocker.
    connect(category_combo_, &QComboBox::currentIndexChanged, this, &FileDetailsPanel::schedule_save);
    connect(favorite_box_, &QCheckBox::toggled, this, &FileDetailsPanel::schedule_save);
    connect(notes_edit_, &QPlainTextEdit::textChanged, this, &FileDetailsPanel::schedule_save);

    // Must come last, as it writes to the editors, labels and buttons created above.
    clear();
}

void FileDetailsPanel::set_categories(const QList<CategoryEntry>& entries, const QString& selected) {
    // Without the blocker, a refill made outside show_record would reach schedule_save and count
    // as the user's edit.
    const QSignalBlocker blocker(category_combo_);
    category_combo_->clear();
    // Index 0 carries no id and stays chosen when the selected id is empty or not among the
    // entries.
    category_combo_->addItem(QStringLiteral("未分类"), QVariant());
    int chosen = 0;
    for (const CategoryEntry& entry : entries) {
        category_combo_->addItem(entry.first, entry.second);
        // The item just added is the last one: after the second entry the combo holds three items,
        // so chosen becomes 2.
        if (!selected.isEmpty() && entry.second == selected) chosen = category_combo_->count() - 1;
    }
    category_combo_->setCurrentIndex(chosen);
}

// Keys missing from the record read as empty text, 0 or false, and so show as dashes, "0 B" or an
// unchecked box.
void FileDetailsPanel::show_record(const QVariantMap& record, const QList<CategoryEntry>& entries) {
    const QString id = record.value(QStringLiteral("id")).toString();
    // An edit still waiting belongs to the file it was typed for; it must never be sent under the
    // id shown next. The page takes it out first; whatever is left here is dropped.
    const bool same_file = !id.isEmpty() && id == record_id_;
    // An empty id never counts as the same file, so the timer stops for it as well.
    if (!same_file) save_timer_->stop();
    // The setters below emit the same signals as a user's edit, and schedule_save ignores them
    // while this is set. Done resets it however the function is left; a flag left set would block
    // every later save.
    loading_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{loading_};
    record_id_ = id;
    // The same file again, after its own save or a refresh: what the user has in an editor stays
    // as it is, caret and undo history included, unless the store now holds another text; a name
    // typed and not yet finished is kept even then, it is saved when it is finished.
    const QString name = record.value(QStringLiteral("display_name")).toString();
    // For another file setText also clears the undo history and the modified mark, so a name typed
    // for the previous file cannot be brought back into this one.
    if (!same_file) {
        name_edit_->setText(name);
    } else if (!name_edit_->isModified()) {
        reload_text(name_edit_, name);
    }
    const QString extension = record.value(QStringLiteral("extension")).toString();
    type_label_->setText(upper_extension(extension, QStringLiteral("普通文件")));
    set_categories(entries, record.value(QStringLiteral("category_id")).toString());
    size_label_->setText(_human_size(record.value(QStringLiteral("file_size")).toLongLong()));
    created_label_->setText(_local_time(record.value(QStringLiteral("created_at")).toString()));
    modified_label_->setText(_local_time(record.value(QStringLiteral("modified_at")).toString()));
    opened_label_->setText(_local_time(record.value(QStringLiteral("last_opened_at")).toString()));
    const QString storage = record.value(QStringLiteral("storage_path")).toString();
    path_view_->setPlainText(storage);
    path_view_->setToolTip(storage);
    const QString source = record.value(QStringLiteral("source_path")).toString();
    // The dash is only for display; the tool tip keeps the empty text, so none appears.
    source_view_->setPlainText(source.isEmpty() ? DASH : source);
    source_view_->setToolTip(source);
    favorite_box_->setChecked(record.value(QStringLiteral("is_favorite")).toBool());
    const QString notes = record.value(QStringLiteral("notes")).toString();
    if (same_file) {
        reload_text(notes_edit_, notes);
    } else {
        notes_edit_->setPlainText(notes);
    }
    const QString thumbnail = record.value(QStringLiteral("thumbnail_path")).toString();
    const QFileInfo thumbnail_file(thumbnail);
    // An empty path, a missing file or a folder counts as no thumbnail, and the extension is shown
    // instead.
    const bool has_thumbnail = !thumbnail.isEmpty() && thumbnail_file.isFile();
    const qint64 mtime_ms = has_thumbnail ? thumbnail_file.lastModified().toMSecsSinceEpoch() : 0;
    const qint64 bytes = has_thumbnail ? thumbnail_file.size() : -1;
    if (has_thumbnail && (thumbnail != preview_path_ || mtime_ms != preview_mtime_ms_ || bytes != preview_bytes_)) {
        const QPixmap picture(thumbnail);
        // Fits the picture into 250 x 180 with its aspect kept: for 480 x 360 the height is the
        // limit, which gives 240 x 180.
        preview_picture_ =
            picture.isNull() ? QPixmap() : picture.scaled(250, 180, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // Stored even when decoding failed, so an unreadable picture is not tried again until its
        // path, time or size changes.
        preview_path_ = thumbnail;
        preview_mtime_ms_ = mtime_ms;
        preview_bytes_ = bytes;
    }
    if (has_thumbnail && !preview_picture_.isNull()) {
        // A QLabel holds either text or a picture, and setting one drops the other, so the wanted
        // one is set last in both branches.
        preview_->setText(QString());
        preview_->setPixmap(preview_picture_);
    } else {
        preview_->setPixmap(QPixmap());
        preview_->setText(upper_extension(extension, QStringLiteral("FILE")));
    }
    // Turns everything on; apply_field_state then turns the four editors off again if the panel is
    // read-only, while the two buttons stay usable.
    for (QWidget* field : std::initializer_list<QWidget*>{name_edit_, category_combo_, favorite_box_, notes_edit_,
                                                          open_button_, locate_button_}) {
        field->setEnabled(true);
    }
    apply_field_state();
}

// A waiting edit is dropped, and with record_id_ empty no new one can be scheduled until
// show_record sets an id. A multiple above 0 changes only the text in the preview.
void FileDetailsPanel::clear(int multiple) {
    save_timer_->stop();
    record_id_.clear();
    loading_ = true;
    preview_->setPixmap(QPixmap());
    preview_->setText(multiple > 0 ? QStringLiteral("已选择 %1 个文件").arg(multiple) : QStringLiteral("未选择文件"));
    name_edit_->clear();
    notes_edit_->clear();
    for (QLabel* label : {type_label_, size_label_, created_label_, modified_label_, opened_label_}) {
        label->setText(DASH);
        label->setToolTip(QString());
    }
    for (WrappedPathView* view : {path_view_, source_view_}) {
        view->setPlainText(DASH);
        view->setToolTip(QString());
    }
    {
        const QSignalBlocker blocker(category_combo_);
        category_combo_->clear();
    }
    favorite_box_->setChecked(false);
    loading_ = false;
    // Unlike read-only mode this also disables the two buttons, as there is no file for them to
    // act on.
    for (QWidget* field : std::initializer_list<QWidget*>{name_edit_, category_combo_, favorite_box_, notes_edit_,
                                                          open_button_, locate_button_}) {
        field->setEnabled(false);
    }
}

// Making the panel read-only drops a waiting edit, and making it writable again does not restart
// the timer. While it is read-only, take_pending returns nothing, even for a typed name.
void FileDetailsPanel::set_writable(bool flag) {
    writable_ = flag;
    if (!flag) save_timer_->stop();
    apply_field_state();
}

// Has to run after a change of writable_ or record_id_, because the editors do not follow these by
// themselves.
void FileDetailsPanel::apply_field_state() {
    const bool editable = writable_ && !record_id_.isEmpty();
    for (QWidget* field : std::initializer_list<QWidget*>{name_edit_, category_combo_, favorite_box_, notes_edit_}) {
        field->setEnabled(editable);
    }
}

// Typing sets the modified mark and setText clears it. It outlasts Return, until timer_fired or
// take_pending clears it.
bool FileDetailsPanel::name_typed() const {
    return name_edit_->isModified() && writable_ && !loading_ && !record_id_.isEmpty();
}

bool FileDetailsPanel::has_pending() const { return save_timer_->isActive(); }

void FileDetailsPanel::commit_editors() {
    if (name_typed()) schedule_save();
}

// Must run while the panel still shows the edited file, because save_map reads record_id_ and the
// editors as they are now.
std::optional<QVariantMap> FileDetailsPanel::take_pending() {
    if (!has_pending() && !name_typed()) return std::nullopt;
    // With the timer stopped and the mark cleared the edit belongs to the caller alone: the timer
    // will not send it as well, and a second call returns nullopt.
    save_timer_->stop();
    name_edit_->setModified(false);
    if (!writable_ || record_id_.isEmpty()) return std::nullopt;
    return save_map();
}

// The name is trimmed, the notes go out as typed. The entry without an id, like an empty combo,
// gives an invalid QVariant and not an empty string.
QVariantMap FileDetailsPanel::save_map() const {
    const QVariant category = category_combo_->currentData();
    return {
        {QStringLiteral("id"), record_id_},
        {QStringLiteral("display_name"), name_edit_->text().trimmed()},
        {QStringLiteral("category_id"), category.isValid() && !category.isNull() ? category : QVariant()},
        {QStringLiteral("is_favorite"), favorite_box_->isChecked()},
        {QStringLiteral("notes"), notes_edit_->toPlainText()},
    };
}

void FileDetailsPanel::schedule_save() {
    // Without the loading_ test, merely showing a file would send it back to be saved.
    if (!writable_ || loading_ || record_id_.isEmpty()) return;
    save_wait.restart(save_timer_);
}

void FileDetailsPanel::timer_fired() {
    if (!writable_ || record_id_.isEmpty()) return;
    // The map takes the name as it stands, finished or not. The mark is cleared before the signal
    // because a slot may call show_record for the same file at once, and that leaves a name still
    // marked as modified alone.
    name_edit_->setModified(false);
    emit save_requested(save_map());
}

}  // namespace qimu
