/*
 * Shows projects as cards in stage lanes inside a scroll area, building card widgets just for the
 * rows near the viewport. The board splits the rows by stage; a lane gives row i a fixed vertical
 * slot and takes a widget from its pool of spare cards, or has the board make one, which the board
 * then fills with data and a picture from the image cache. Scrolling, resizing, folding a lane and
 * the end of a drag schedule one shared update, so a burst of events costs one pass. Clicks and
 * drops leave as signals; a drop moves nothing until new rows are set.
 */
#include <algorithm>

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "workflow/pattern_progress_ui.h"

namespace qimu {

namespace {

// A card is as much narrower than its lane, and its picture than the card, at every lane width.
int card_width_in(int lane_width) { return lane_width - (PATTERN_KANBAN_LANE_WIDTH - PATTERN_KANBAN_CARD_WIDTH); }
// Only the width follows the card. The height stays fixed, so a new lane width needs new pictures
// but leaves the slot height as it was measured.
QSize image_size_in(int card_width) {
    return {card_width - (PATTERN_KANBAN_CARD_WIDTH - PATTERN_KANBAN_IMAGE_SIZE.width()),
            PATTERN_KANBAN_IMAGE_SIZE.height()};
}

constexpr int CARD_MIN_HEIGHT = 330;
// Part of the slot pitch (card height plus this gap) that drop_index, wanted_height and show_range
// each work out; they must agree, or a drop lands at the wrong row.
constexpr int CARD_SPACING = 8;
constexpr int LANE_MARGIN = 7;
constexpr int LANE_MIN_HEIGHT = 620;
constexpr int LANE_EXTRA_HEIGHT = 64;
constexpr int BOARD_MARGIN = 8;
constexpr int LANE_SPACING = 10;
// Cards built beyond the visible part, so that a short scroll shows ready cards.
constexpr int CARD_OVERSCAN = 2;

const QString CARD_STYLE = QStringLiteral(
    "QFrame#patternKanbanCard{background:#fff;border:1px solid #d9dde5;border-radius:8px;}"
    "QFrame#patternKanbanCard:hover{border-color:#5b8ff9;background:#fbfdff;}");
// Has to be appended to CARD_STYLE: both use the same selector, so the later rule wins and the 2px
// border replaces the 1px one.
const QString HIGHLIGHT_RULE = QStringLiteral("QFrame#patternKanbanCard{border:2px solid #5b8ff9;}");

// A key missing from the row gives an invalid QVariant, which counts as null, so callers need to
// test for an empty string alone.
QString text_of(const QVariant& value) { return value.isNull() ? QString() : value.toString(); }

QString or_unset(const QString& text) { return text.isEmpty() ? QStringLiteral("未设置") : text; }

// One text line of a card: the object name by which set_project finds the label again, the row key
// it reads and the text put before the value.
struct CardLine {
    const char* object_name;
    const char* key;
    const char* prefix;
};

// The order here is the order on the card. Object names must be unique, because they are the keys
// of the label map. Names and keys are read as Latin-1 and prefixes as UTF-8, so non-ASCII text
// belongs in the prefix. The factory line has no prefix, is bold and has its own text for an empty
// value.
const CardLine CARD_LINES[] = {
    {"patternCardFactoryName", "factory_name", ""},          {"patternCardStyleNumber", "style_number", "商品款号："},
    {"patternCardMaterial", "material", "材质："},           {"patternCardBagType", "bag_type", "包型："},
    {"patternCardVersion", "current_version", "当前版本："}, {"patternCardProductGrade", "product_grade", "商品级别："},
    {"patternCardPriority", "priority", "优先级："},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Card

PatternKanbanCard::PatternKanbanCard(const WorkflowRow& row, bool drag, QWidget* parent) : QFrame(parent) {
    // The style rules select by this name. It also keeps the card's border off the labels, since
    // QLabel is a QFrame too.
    setObjectName(QStringLiteral("patternKanbanCard"));
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(PATTERN_KANBAN_CARD_WIDTH);
    setMinimumHeight(CARD_MIN_HEIGHT);
    setCursor(Qt::ArrowCursor);
    setStyleSheet(CARD_STYLE);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(9, 9, 9, 9);
    layout->setSpacing(6);
    image_label = new PatternCardImageLabel(this);
    image_label->setObjectName(QStringLiteral("patternCardMainImage"));
    image_label->setFixedSize(PATTERN_KANBAN_IMAGE_SIZE);
    image_label->setAlignment(Qt::AlignCenter);
    image_label->setStyleSheet(
        QStringLiteral("QLabel#patternCardMainImage{background:#f2f3f5;color:#999;border-radius:6px;}"));
    connect(image_label, &PatternCardImageLabel::double_clicked, this, &PatternKanbanCard::open_preview);
    layout->addWidget(image_label, 0, Qt::AlignHCenter);
    for (const CardLine& line : CARD_LINES) {
        auto* label = new QLabel(this);
        label->setObjectName(QString::fromLatin1(line.object_name));
        label->setWordWrap(false);
        if (QLatin1String(line.key) == QLatin1String("factory_name")) {
            label->setStyleSheet(QStringLiteral("font-weight:700;"));
        }
        labels.insert(label->objectName(), label);
        layout->addWidget(label);
    }
    progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("patternCardProgress"));
    progress->setRange(0, 100);
    progress->setFormat(QStringLiteral("进度 %p%"));
    progress->setFixedHeight(16);
    layout->addWidget(progress);
    due_label = new QLabel(this);
    due_label->setObjectName(QStringLiteral("patternCardDueDate"));
    layout->addWidget(due_label);
    // Comes last because it writes to the labels, the bar and the picture created above.
    set_project(row, drag);
}

// Overwrites all text, tooltips, progress, colour and picture state, which is what lets a lane
// reuse one widget for many projects. The highlight and the preview opener are left alone; the
// board's fill_card sets those.
void PatternKanbanCard::set_project(const WorkflowRow& row, bool drag) {
    project = row;
    project_id = text_of(row.value(QStringLiteral("id")));
    draggable = drag;
    const QString path = text_of(row.value(QStringLiteral("main_image_path")));
    // A path whose file is gone is dropped here, so the card says it has no picture, the cache is
    // not asked and the preview does not open.
    main_image_path = !path.isEmpty() && QFileInfo(path).isFile() ? path : QString();
    for (const CardLine& line : CARD_LINES) {
        const QString value = text_of(row.value(QString::fromLatin1(line.key)));
        QString text;
        if (QLatin1String(line.key) == QLatin1String("factory_name")) {
            text = value.isEmpty() ? QStringLiteral("未设置工厂") : value;
        } else {
            text = QString::fromUtf8(line.prefix) + or_unset(value);
        }
        QLabel* label = labels.value(QString::fromLatin1(line.object_name));
        // Keeps the unshortened text, so that fit_lines can start from it again after each change
        // of width.
        full_texts_.insert(label, text);
        label->setToolTip(text);
    }
    // QProgressBar ignores a value outside its range, which would leave the previous project's
    // progress on a reused card. Here 130 becomes 100, -5 becomes 0 and a missing value counts as
    // 0.
    progress->setValue(std::clamp(row.value(QStringLiteral("progress_percent")).toInt(), 0, 100));
    const QString due = text_of(row.value(QStringLiteral("due_date")));
    full_texts_.insert(due_label, QStringLiteral("预计完成：") + (due.isEmpty() ? QStringLiteral("未排期") : due));
    due_label->setToolTip(text_of(row.value(QStringLiteral("deadline_label"))));
    const QString level = text_of(row.value(QStringLiteral("deadline_level")));
    const QString color = DEADLINE_COLORS.value(level, QStringLiteral("#444"));
    const QString style = QStringLiteral("color:") + color + QStringLiteral(";font-weight:600;");
    // Parsing a style sheet costs more than the rest of the card: only when the colour changes.
    if (due_label->styleSheet() != style) due_label->setStyleSheet(style);
    fit_lines();
    // Loading blanks the label, so a reused card does not show the previous project's picture
    // while its own is on the way.
    set_picture(main_image_path.isEmpty() ? PatternImageCache::State::Missing : PatternImageCache::State::Loading, {});
}

// show_range calls this for each card on every pass, hence the early return, which also asks that
// the width be fixed and not just equal by chance. The width is set before fit_lines, because that
// measures the card's current width.
void PatternKanbanCard::set_card_width(int width) {
    if (width == this->width() && minimumWidth() == maximumWidth()) return;
    setFixedWidth(width);
    image_label->setFixedSize(image_size_in(width));
    fit_lines();
}

void PatternKanbanCard::fit_lines() {
    // A label wider than the card would be clipped at the card's edge mid-character; the lines
    // of the project's fields keep their whole text in the tooltip.
    const QMargins margins = layout()->contentsMargins();
    // With side margins of 9 and a frame 1 wide, a card of 200 leaves 200 - 18 - 2 = 180 pixels
    // for text.
    const int room = width() - margins.left() - margins.right() - 2 * frameWidth();
    for (auto it = full_texts_.cbegin(); it != full_texts_.cend(); ++it) {
        QLabel* label = it.key();
        label->ensurePolished();  // the factory's line is bold through its style sheet
        const QString shown = label->fontMetrics().elidedText(it.value(), Qt::ElideRight, room);
        if (label->text() != shown) label->setText(shown);
    }
}

// A change parses the whole style sheet again, so an unchanged state returns at once and callers
// may set it freely.
void PatternKanbanCard::set_highlighted(bool on) {
    if (highlighted_ == on) return;
    highlighted_ = on;
    setStyleSheet(on ? CARD_STYLE + HIGHLIGHT_RULE : CARD_STYLE);
}

// Each branch replaces whatever the label held before, text or picture. The pixmap is read in the
// Ready state alone, so the other states may pass an empty one.
void PatternKanbanCard::set_picture(PatternImageCache::State state, const QPixmap& pixmap) {
    switch (state) {
        case PatternImageCache::State::Ready:
            image_label->setPixmap(pixmap);
            break;
        case PatternImageCache::State::Loading:
            image_label->clear();
            break;
        case PatternImageCache::State::Missing:
            image_label->setText(QStringLiteral("无图"));
            break;
    }
}

// Joins what is known: factory "A" and style "101" give "A 101", one of them alone stands by
// itself, and with neither the fixed title is used.
QString PatternKanbanCard::preview_title() const {
    QStringList parts;
    for (const char* key : {"factory_name", "style_number"}) {
        const QString text = text_of(project.value(QString::fromLatin1(key)));
        if (!text.isEmpty()) parts << text;
    }
    return parts.isEmpty() ? QStringLiteral("款式图片预览") : parts.join(QLatin1Char(' '));
}

// The file is checked again because it may have gone or become unreadable since set_project. A
// preview_opener, when set, takes the place of the standard preview.
void PatternKanbanCard::open_preview() {
    if (main_image_path.isEmpty()) return;
    QImageReader reader(main_image_path);
    if (!reader.canRead()) return;
    if (preview_opener) {
        preview_opener(main_image_path, preview_title(), window());
    } else {
        PatternPrompts::standard().preview(window(), main_image_path, preview_title());
    }
}

void PatternKanbanCard::mousePressEvent(QMouseEvent* event) {
    // In card coordinates: mouseMoveEvent measures the drag distance from this point and uses it
    // as the hot spot, so the dragged picture stays under the pointer where it was gripped. The
    // selection below follows any button, a right click included.
    press_position_ = event->position().toPoint();
    emit selected(project_id);
    QFrame::mousePressEvent(event);
}

// The first press of the double click has already emitted selected, so receivers see the project
// selected before it is opened.
void PatternKanbanCard::mouseDoubleClickEvent(QMouseEvent* event) {
    emit opened(project_id);
    QFrame::mouseDoubleClickEvent(event);
}

void PatternKanbanCard::contextMenuEvent(QContextMenuEvent* event) {
    emit context_requested(project_id, event->globalPos());
    event->accept();
}

// Starts a drag once the left button is held and the pointer has gone far enough, counted as
// horizontal plus vertical distance: with a start distance of 10, a move of 6 right and 5 down
// counts 11 and starts it. Anything less is passed on as an ordinary move.
void PatternKanbanCard::mouseMoveEvent(QMouseEvent* event) {
    if (!draggable || !(event->buttons() & Qt::LeftButton) ||
        (event->position().toPoint() - press_position_).manhattanLength() < QApplication::startDragDistance()) {
        QFrame::mouseMoveEvent(event);
        return;
    }
    setCursor(Qt::ClosedHandCursor);
    auto* mime = new QMimeData;
    // The id is copied into the drag data, so the drop still names this project whatever a refresh
    // does to the card meanwhile.
    mime->setData(MIME_TYPE, project_id.toUtf8());
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->setPixmap(grab());
    drag->setHotSpot(press_position_);
    // The drag runs a nested event loop in which a save may refresh the board; the lane keeps
    // this card (hidden if need be) until the drag has returned.
    drag_running_ = true;
    drag->exec(Qt::MoveAction);
    drag_running_ = false;
    setCursor(Qt::ArrowCursor);
    // Sent after the flag is cleared, so the update it schedules may already hand this card to
    // another row.
    emit drag_finished();
}

// ---------------------------------------------------------------------------------------------
// Lane

PatternKanbanLane::PatternKanbanLane(const QString& stage, const QString& text, const QString& color, bool collapsed,
                                     QWidget* parent)
    : QFrame(parent), stage_id(stage), label(text) {
    setAcceptDrops(true);
    setFixedWidth(PATTERN_KANBAN_LANE_WIDTH);
    setObjectName(QStringLiteral("patternKanbanLane"));
    setStyleSheet(
        QStringLiteral("QFrame#patternKanbanLane{background:#f5f6f8;border:1px solid #e2e5ea;border-radius:8px;}"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(LANE_MARGIN, LANE_MARGIN, LANE_MARGIN, LANE_MARGIN);
    layout->setAlignment(Qt::AlignTop);
    auto* header = new QHBoxLayout;
    header->setAlignment(Qt::AlignTop);
    toggle = new QToolButton(this);
    toggle->setCheckable(true);
    header->addWidget(toggle);
    title = new QLabel(this);
    title->setStyleSheet(QStringLiteral("font-weight:700;color:") + color + QStringLiteral(";"));
    header->addWidget(title, 1);
    layout->addLayout(header);
    // Has no layout: show_range places the cards by hand, so a card can stand in row 50's slot
    // without widgets for the rows before it.
    body = new QWidget(this);
    layout->addWidget(body, 1);
    set_title(label, 0);
    set_collapsed(collapsed);
    // The button is checked while the lane is open, hence the negation. clicked comes from the
    // user and not from setChecked, so set_collapsed does not call itself through it.
    connect(toggle, &QToolButton::clicked, this, [this](bool checked) { set_collapsed(!checked); });
}

// The cards on show keep their old width until the next show_range applies the new one.
void PatternKanbanLane::set_lane_width(int width) {
    setFixedWidth(width);
    card_width_ = card_width_in(width);
}

void PatternKanbanLane::set_title(const QString& text, int count) {
    title->setText(text + QStringLiteral("  ") + QString::number(count));
}

// Changes just the header and the body's visibility. The cards go back to the pool in the next
// show_range, which finds the body hidden.
void PatternKanbanLane::set_collapsed(bool collapsed) {
    toggle->setChecked(!collapsed);
    toggle->setText(collapsed ? QStringLiteral("▸") : QStringLiteral("▾"));
    body->setVisible(!collapsed);
}

// Takes y in body coordinates and returns the row before which a drop goes. With cards 330 high
// the pitch is 338 and the centre 164: y = 163 gives 0, 164 to 501 give 1 and 502 gives 2. The
// test for y < centre is needed because integer division rounds towards zero, which would turn y =
// 100 into 1.
int PatternKanbanLane::drop_index(int y) const {
    const int pitch = card_height_ + CARD_SPACING;
    // The centre as a widget rectangle reports it: the upper of the two middle rows.
    const int centre = (card_height_ - 1) / 2;
    // The first card whose centre (i * pitch + centre) lies below y.
    const int index = y < centre ? 0 : (y - centre) / pitch + 1;
    // count() is a valid result and means behind the last card; an empty lane gives 0.
    return std::clamp(index, 0, count());
}

// These are the cards built for the last range, overscan included, so some may lie just outside
// the viewport. The list is a copy in row order.
QList<PatternKanbanCard*> PatternKanbanLane::visible_cards() const {
    QList<int> indexes = shown_.keys();
    std::sort(indexes.begin(), indexes.end());
    QList<PatternKanbanCard*> cards;
    for (int i : indexes) cards << shown_.value(i);
    return cards;
}

// Null when the row has no card at the moment, which is normal for rows out of view.
PatternKanbanCard* PatternKanbanLane::card_at(int index) const { return shown_.value(index); }

// A row index may now stand for another project, so no card can stay where it is. The lane is
// empty afterwards until the caller runs show_range.
void PatternKanbanLane::set_rows(const QList<WorkflowRow>& rows, int card_height) {
    rows_ = rows;
    card_height_ = card_height;
    // Every card goes back to the pool; the next show_range hands them out again.
    for (PatternKanbanCard* card : std::as_const(shown_)) {
        card->hide();
        spare_ << card;
    }
    shown_.clear();
    set_title(label, count());
    // New rows open a folded lane again, before show_range asks whether the body is visible.
    set_collapsed(false);
}

// Three cards of 330 need 990 + 16 + 64 = 1070; a single one needs 394 and gets the minimum of
// 620. The inner maximum keeps an empty lane from counting a negative gap.
int PatternKanbanLane::wanted_height() const {
    const int n = count();
    return std::max(LANE_MIN_HEIGHT, n * card_height_ + CARD_SPACING * std::max(0, n - 1) + LANE_EXTRA_HEIGHT);
}

// Takes the visible span in body coordinates. With a pitch of 338, a span from 1000 to 1800 covers
// rows 2 to 5, and the overscan widens that to rows 0 to 7. Cards that left the range are returned
// first, so the second loop can use them at once.
void PatternKanbanLane::show_range(int top, int bottom, PatternKanbanBoard* board) {
    const int pitch = card_height_ + CARD_SPACING;
    int first = std::max(0, top / pitch - CARD_OVERSCAN);
    int last = std::min(count() - 1, bottom / pitch + CARD_OVERSCAN);
    // An empty range sends every card back and builds none. isVisible is also false while the
    // board itself is not shown, so cards are first built once it is.
    if (!body->isVisible()) last = first - 1;
    for (auto it = shown_.begin(); it != shown_.end();) {
        if (it.key() < first || it.key() > last) {
            it.value()->hide();
            spare_ << it.value();
            it = shown_.erase(it);
        } else {
            ++it;
        }
    }
    for (int i = first; i <= last; ++i) {
        PatternKanbanCard* card = shown_.value(i);
        if (!card) {
            // A card whose drag still runs stays out of use until the drag returns.
            auto free =
                std::find_if(spare_.begin(), spare_.end(), [](PatternKanbanCard* c) { return !c->drag_running(); });
            if (free != spare_.end()) {
                card = *free;
                spare_.erase(free);
            } else {
                card = board->new_card();
                // From here the body owns the card. Changing the parent hides a widget, which the
                // show() below undoes.
                card->setParent(body);
                connect(card, &PatternKanbanCard::drag_finished, board, &PatternKanbanBoard::schedule_visible_update);
            }
            // A card already at its row is not filled again; this holds because set_rows empties
            // shown_ whenever the rows change.
            shown_.insert(i, card);
            board->fill_card(card, rows_[i]);
        }
        // Done for kept cards as well, since the lane may have changed its width since the last
        // pass.
        card->set_card_width(card_width_);
        card->setGeometry(0, i * pitch, card_width_, card_height_);
        card->show();
    }
}

void PatternKanbanLane::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasFormat(PatternKanbanCard::MIME_TYPE)) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void PatternKanbanLane::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasFormat(PatternKanbanCard::MIME_TYPE)) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void PatternKanbanLane::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasFormat(PatternKanbanCard::MIME_TYPE)) {
        event->ignore();
        return;
    }
    const QString project_id = QString::fromUtf8(event->mimeData()->data(PatternKanbanCard::MIME_TYPE));
    // The event's position is relative to the lane, while the slots start at the top of the body,
    // below the header.
    const int y = body->mapFrom(this, event->position().toPoint()).y();
    const int index = drop_index(y);
    event->acceptProposedAction();
    // The index counts the rows as they stand, the dragged card among them: row 0 dropped below
    // the centre of row 1 in its own lane reports 2. The receiver has to allow for that.
    emit project_dropped(project_id, stage_id, index);
}

// ---------------------------------------------------------------------------------------------
// Board

PatternKanbanBoard::PatternKanbanBoard(PatternImageCache* images, QWidget* parent) : QScrollArea(parent) {
    // A cache passed in stays the caller's; without one the board makes and owns its own.
    if (!images) {
        own_images_ = std::make_unique<PatternImageCache>();
        images = own_images_.get();
    }
    images_ = images;
    connect(images_, &PatternImageCache::image_ready, this, &PatternKanbanBoard::image_ready);
    // size_content sets the content's size itself, so the scroll area must not stretch it.
    setWidgetResizable(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->setContentsMargins(BOARD_MARGIN, BOARD_MARGIN, BOARD_MARGIN, BOARD_MARGIN);
    row->setSpacing(LANE_SPACING);
    layout = row;
    // The lanes stand side by side in this order. size_content divides the width by three, so the
    // number of stages and that formula belong together.
    for (const QString& stage : PATTERN_KANBAN_STAGE_ORDER) {
        auto* lane = new PatternKanbanLane(stage, pattern_main_stage_label(stage), pattern_main_stage_color(stage),
                                           false, content);
        connect(lane, &PatternKanbanLane::project_dropped, this, &PatternKanbanBoard::project_dropped);
        connect(lane->toggle, &QToolButton::clicked, this, &PatternKanbanBoard::schedule_visible_update);
        row->addWidget(lane, 0, Qt::AlignTop);
        lanes.insert(stage, lane);
    }
    setWidget(content);

    // Every card has the height of the tallest content a card can show: one line per field.
    PatternKanbanCard probe(QVariantMap{{QStringLiteral("factory_name"), QStringLiteral("工厂")}}, false);
    // The probe is measured and dropped without being shown. One height can serve for all cards
    // because no line wraps and the picture's height is fixed, and the slot arithmetic of the
    // lanes depends on that.
    card_height_ = std::max(CARD_MIN_HEIGHT, probe.sizeHint().height());
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &PatternKanbanBoard::schedule_visible_update);
    size_content();
}

// The card starts with an empty row; show_range gives it a parent and has it filled before showing
// it.
PatternKanbanCard* PatternKanbanBoard::new_card() {
    auto* card = new PatternKanbanCard({}, drag_enabled_);
    card->setFixedHeight(card_height_);
    card->preview_opener = preview_opener;
    connect(card, &PatternKanbanCard::selected, this, &PatternKanbanBoard::project_selected);
    connect(card, &PatternKanbanCard::opened, this, &PatternKanbanBoard::project_opened);
    connect(card, &PatternKanbanCard::context_requested, this, &PatternKanbanBoard::context_requested);
    return card;
}

void PatternKanbanBoard::fill_card(PatternKanbanCard* card, const WorkflowRow& row) {
    card->set_project(row, drag_enabled_);
    card->preview_opener = preview_opener;
    // The test for an empty id keeps cards without an id from lighting up when nothing is
    // selected.
    card->set_highlighted(!selected_id_.isEmpty() && card->project_id == selected_id_);
    if (!card->main_image_path.isEmpty()) {
        QPixmap pixmap;
        const auto state = images_->find(card->main_image_path, image_size(), &pixmap);
        card->set_picture(state, pixmap);
    }
}

// Rows keep their given order within a lane, and a row whose stage has no lane is not shown. The
// sizes are set before the cards, because the visible range depends on them.
void PatternKanbanBoard::set_projects(const QList<WorkflowRow>& projects, const QString& selected_id) {
    const int h = horizontalScrollBar()->value();
    const int v = verticalScrollBar()->value();
    selected_id_ = selected_id;
    QMap<QString, QList<WorkflowRow>> by_stage;
    for (const WorkflowRow& row : projects) by_stage[text_of(row.value(QStringLiteral("main_stage")))] << row;
    for (PatternKanbanLane* lane : std::as_const(lanes)) lane->set_rows(by_stage.value(lane->stage_id), card_height_);
    size_content();
    update_visible_cards();
    // The new content size may cut the scroll values, so they are put back on the next turn of the
    // event loop; a value past the new end is limited by the scroll bar.
    QTimer::singleShot(0, this, [this, h, v] {
        horizontalScrollBar()->setValue(h);
        verticalScrollBar()->setValue(v);
    });
}

QSize PatternKanbanBoard::image_size() const { return image_size_in(card_width_in(lane_width_)); }

// Gives all lanes the height of the tallest, or of the viewport if that is more, so a card can be
// dropped far below the last card of a short lane.
void PatternKanbanBoard::size_content() {
    int height = viewport()->height();
    for (PatternKanbanLane* lane : std::as_const(lanes)) height = std::max(height, lane->wanted_height());
    for (PatternKanbanLane* lane : std::as_const(lanes)) lane->setFixedHeight(height - 2 * BOARD_MARGIN);
    // The three lanes share the width the board shows, so that the last one is not behind the
    // scroll bar; only a board narrower than three of the narrowest lanes scrolls sideways.
    int shown_width = width() - 2 * frameWidth();
    if (height > this->height() - 2 * frameWidth()) shown_width -= verticalScrollBar()->sizeHint().width();
    // A shown width of 1000 gives (1000 - 20 - 16) / 3 = 321 for each lane, before the limits
    // apply.
    const int lane_width = std::clamp((shown_width - 2 * LANE_SPACING - 2 * BOARD_MARGIN) / 3,
                                      PATTERN_KANBAN_LANE_MINIMUM_WIDTH, PATTERN_KANBAN_LANE_WIDTH);
    if (lane_width != lane_width_) {
        lane_width_ = lane_width;
        for (PatternKanbanLane* lane : std::as_const(lanes)) lane->set_lane_width(lane_width_);
        // Pictures already on the cards were scaled for the old width.
        for (PatternKanbanLane* lane : std::as_const(lanes)) {
            // The row passed is the card's own project. set_project then assigns it to itself,
            // which leaves it unchanged for the reads that follow.
            for (PatternKanbanCard* card : lane->visible_cards()) fill_card(card, card->project);
        }
    }
    const int width = 3 * lane_width_ + 2 * LANE_SPACING + 2 * BOARD_MARGIN;
    content->setMinimumSize(width, height);
    content->resize(width, height);
}

// Updates the cards that exist now; others pick up selected_id_ when they are filled. No signal is
// sent, so a receiver of project_selected can call this without a loop.
void PatternKanbanBoard::select_project(const QString& project_id) {
    selected_id_ = project_id;
    for (PatternKanbanLane* lane : std::as_const(lanes)) {
        for (PatternKanbanCard* card : lane->visible_cards()) {
            card->set_highlighted(!project_id.isEmpty() && card->project_id == project_id);
        }
    }
}

// Null also for a known project whose row has no card just now. A card returned may show another
// project after the next update, so it should not be kept.
PatternKanbanCard* PatternKanbanBoard::card_for(const QString& project_id) const {
    for (PatternKanbanLane* lane : lanes) {
        for (PatternKanbanCard* card : lane->visible_cards()) {
            if (card->project_id == project_id) return card;
        }
    }
    return nullptr;
}

// Further calls before the timer fires are absorbed by the flag. A direct update_visible_cards in
// between clears it, and the timer then finds nothing left to do.
void PatternKanbanBoard::schedule_visible_update() {
    if (update_scheduled_) return;
    update_scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        if (update_scheduled_) update_visible_cards();
    });
}

void PatternKanbanBoard::update_visible_cards() {
    update_scheduled_ = false;
    const int top = verticalScrollBar()->value();
    const int bottom = top + viewport()->height();
    for (PatternKanbanLane* lane : std::as_const(lanes)) {
        // The layout may not have placed the body yet; its offset in the lane is fixed.
        lane->layout()->activate();
        // Turns content coordinates into body coordinates: scrolled to 1000, a body that starts at
        // 50 is visible from 950.
        const int body_top = lane->y() + lane->body->y();
        lane->show_range(top - body_top, bottom - body_top, this);
    }
    images_->flush();
}

void PatternKanbanBoard::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    size_content();
    schedule_visible_update();
}

// The signal carries an absolute path, so the card's path is made absolute before comparing. The
// search goes on after a match because several cards may show the same file.
void PatternKanbanBoard::image_ready(const QString& path) {
    for (PatternKanbanLane* lane : std::as_const(lanes)) {
        for (PatternKanbanCard* card : lane->visible_cards()) {
            if (card->main_image_path.isEmpty() || QFileInfo(card->main_image_path).absoluteFilePath() != path)
                continue;
            QPixmap pixmap;
            const auto state = images_->find(card->main_image_path, image_size(), &pixmap);
            if (state != PatternImageCache::State::Loading) card->set_picture(state, pixmap);
        }
    }
}

}  // namespace qimu
