/*
 * Builds the asset details side panel and moves its editors between four states: no asset, one
 * stored asset, several selected assets, and an unsaved web-capture draft. Loading code fills the
 * widgets from a variant map with loading_ raised, and the change slots stay silent while that
 * flag or draft_mode_ is set, so just a user's edits to a stored asset are announced. Nothing is
 * written to storage here; values() gives back the editor contents under their record keys.
 * build() has to run before any of the loading methods, since they use the widgets it creates. The
 * free functions turn captured source data into escaped rich text for the source labels.
 */
#include "views/details_panel.h"

#include <algorithm>

#include <QEasingCurve>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/reload_text.h"
#include "library/config.h"

namespace qimu {

namespace {

// Serves both as the placeholder of empty line edits and as the displayed text of a source value
// that is blank.
const QString DASH = QStringLiteral("-");
// Last resort for a draft's name, used when neither the file name nor the page title gives one.
const QString DEFAULT_DRAFT_NAME = QStringLiteral("网页采集图片");

// The label holds UTF-8 text and goes through fromUtf8, while the key is plain ASCII and goes
// through fromLatin1.
struct FormRow {
    const char* label;
    const char* key;
};
// Form order; the last row is the rating combo box, every other one a line edit.
const FormRow FORM_ROWS[] = {{"款号", "model_no"},    {"名称", "name"},     {"文件夹", "folder"},
                             {"描述", "description"}, {"包型", "bag_type"}, {"材质", "material_tags"},
                             {"颜色", "color_tags"},  {"五金", "hardware"}, {"元素", "element"},
                             {"系列", "series"},      {"年份", "year"},     {"客户", "client"},
                             {"标签", "tags"},        {"评级", "rating"}};

// These keys are looked up in the record itself for a stored asset, but in the nested metadata map
// for a draft.
const std::pair<const char*, const char*> SOURCE_ROWS[] = {{"来源网站", "source_domain"},
                                                           {"网页标题", "source_title"},
                                                           {"来源网页", "source_page_url"},
                                                           {"原始图片", "source_image_url"},
                                                           {"采集日期", "imported_at"}};

const QString FOLDER_PLACEHOLDER = QStringLiteral("未分类（请拖拽素材到左侧文件夹）");

// Reads a field as an integer and falls back to 0 when its text is not a number: " 1 " gives 1,
// while "" and "true" both give 0.
int flag(const AssetRecord& record, const QString& key) {
    bool ok = false;
    const int number = value(record, key).trimmed().toInt(&ok);
    return ok ? number : 0;
}

// Pads the id with zeros to at least four digits: 7 becomes BAG-0007, and 12345 stays whole as
// BAG-12345.
QString default_model_no(qint64 id) { return QStringLiteral("BAG-%1").arg(id, 4, 10, QLatin1Char('0')); }

// Qt does not re-evaluate style sheet rules that select on a dynamic property when that property
// changes, so the style has to be removed and applied again.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

// The unrated entry has to stay first, because the combo box's clear() and its fallback for
// unknown ratings both select index 0.
const QList<RatingOption>& rating_options() {
    static const QList<RatingOption> options = {{QStringLiteral("未评级"), QString()},
                                                {QStringLiteral("S"), QStringLiteral("S")},
                                                {QStringLiteral("A"), QStringLiteral("A")},
                                                {QStringLiteral("B"), QStringLiteral("B")},
                                                {QStringLiteral("C"), QStringLiteral("C")}};
    return options;
}

// ---------------------------------------------------------------------------------------------

AssetRatingComboBox::AssetRatingComboBox(QWidget* parent) : QComboBox(parent) {
    setObjectName(QStringLiteral("assetRatingCombo"));
    setEditable(false);
    // The value is stored as item data beside the label, which lets text() and setText() work with
    // stored ratings and not with display text.
    for (const RatingOption& option : rating_options()) addItem(option.label, option.value);
}

// Returns the stored value, so the unrated entry yields an empty string and not its visible label.
QString AssetRatingComboBox::text() const { return currentData().toString(); }

// Selects the entry whose data equals the normalized rating. findData gives -1 when there is none,
// and the box then shows the unrated entry.
void AssetRatingComboBox::setText(const QVariant& value) {
    const QString rating = normalize_asset_rating(value);
    const int index = findData(rating);
    setCurrentIndex(index < 0 ? 0 : index);
}

// Hides QComboBox::clear(), which would remove the entries. Calling through a QComboBox pointer
// still reaches the base version, since that one is not virtual.
void AssetRatingComboBox::clear() { setCurrentIndex(0); }

// ---------------------------------------------------------------------------------------------

void FavoriteCheckBox::paintEvent(QPaintEvent* event) {
    // The base class paints the box and its label first, so the mark drawn below lands on top of
    // them.
    QCheckBox::paintEvent(event);
    const Qt::CheckState state = checkState();
    if (state == Qt::Unchecked) return;
    QStyleOptionButton option;
    initStyleOption(&option);
    // Asks the current style where the indicator sits, so the mark follows the box when a style or
    // style sheet moves or resizes it.
    const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(isEnabled() ? QStringLiteral("#6f4b18") : QStringLiteral("#858b94")), 2.2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // QRect's right/bottom are inclusive; the float box edges are what the drawing measures from.
    const double left = box.left();
    const double right = box.left() + box.width();
    const double top = box.top();
    const double bottom = box.top() + box.height();
    const double middle = box.center().y();
    // The mixed state gets a horizontal bar inset by 4 on both sides: in a 16 by 16 box at the
    // origin it runs from (4, 8) to (12, 8).
    if (state == Qt::PartiallyChecked) {
        painter.drawLine(QPointF(left + 4, middle), QPointF(right - 4, middle));
        return;
    }
    // In a 16 by 16 box at the origin the tick runs from (3.5, 8) down to (7.2, 12) and up to (13,
    // 4). The insets are fixed, so the tick stretches with the box while its margins stay the
    // same.
    QPainterPath tick;
    tick.moveTo(left + 3.5, middle);
    tick.lineTo(left + 7.2, bottom - 4.0);
    tick.lineTo(right - 3.0, top + 4.0);
    painter.drawPath(tick);
}

// ---------------------------------------------------------------------------------------------

QString html_escape(const QString& text) {
    // Works in a single pass over the input, so the ampersands it inserts are not escaped again:
    // a<b&c becomes a&lt;b&amp;c. Quotes are covered too, because the result is also placed inside
    // a double-quoted href attribute.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&':
                out += QStringLiteral("&amp;");
                break;
            case '<':
                out += QStringLiteral("&lt;");
                break;
            case '>':
                out += QStringLiteral("&gt;");
                break;
            case '"':
                out += QStringLiteral("&quot;");
                break;
            case '\'':
                out += QStringLiteral("&#x27;");
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The result is shown by rich text labels, so captured text has to leave here escaped on both the
// link path and the plain path. Blank input gives the dash.
QString source_value_html(const QString& key, const QString& raw) {
    const QString text = raw.trimmed();
    if (text.isEmpty()) return DASH;
    const bool url_key = key == QLatin1String("source_page_url") || key == QLatin1String("source_image_url");
    if (url_key) {
        // Only web addresses become links: a captured "file:" or "javascript:" value would
        // otherwise open a local program or file with one click.
        const QUrl url(text, QUrl::TolerantMode);
        // A value without a scheme, or an http one without a host, fails this test and falls
        // through to plain escaped text.
        const QString scheme = url.scheme().toLower();
        if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
            !url.host().isEmpty()) {
            const QString escaped = html_escape(text);
            // One arg() call fills both %1 markers and does not scan the inserted text again, so
            // percent sequences inside the address survive unchanged.
            return QStringLiteral("<a href=\"%1\">%1</a>").arg(escaped);
        }
    }
    return html_escape(text);
}

// ---------------------------------------------------------------------------------------------

DetailsPanel::DetailsPanel(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("detailsScroll"));
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMinimumWidth(ASSET_DETAILS_MINIMUM_WIDTH);
    // The widgets must exist before set_record(), which dereferences them without checks to put
    // the panel into its empty state.
    build();
    set_record(std::nullopt);
}

void DetailsPanel::build() {
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("detailsContent"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(12);

    auto* title_row = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("素材详情"), content);
    title->setObjectName(QStringLiteral("panelTitle"));
    save_status_ = new QLabel(content);
    save_status_->setObjectName(QStringLiteral("saveStatus"));
    status_effect_ = new QGraphicsOpacityEffect(save_status_);
    status_effect_->setOpacity(1.0);
    // The label takes ownership of the effect. The fade animates this effect because Qt's own
    // window opacity applies to top-level windows and not to a child label.
    save_status_->setGraphicsEffect(status_effect_);
    status_animation_ = new QPropertyAnimation(status_effect_, "opacity", this);
    status_animation_->setDuration(SAVE_STATUS_FADE_DURATION_MS);
    status_animation_->setStartValue(1.0);
    status_animation_->setEndValue(0.0);
    status_animation_->setEasingCurve(QEasingCurve::OutCubic);
    count_label_ = new QLabel(QStringLiteral("未选择"), content);
    count_label_->setObjectName(QStringLiteral("detailCount"));
    title_row->addWidget(title);
    title_row->addWidget(save_status_);
    title_row->addStretch(1);
    title_row->addWidget(count_label_);
    layout->addLayout(title_row);

    hint_label_ = new QLabel(content);
    hint_label_->setObjectName(QStringLiteral("multiSelectionHint"));
    hint_label_->setWordWrap(true);
    hint_label_->hide();
    layout->addWidget(hint_label_);

    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(9);
    form->setLabelAlignment(Qt::AlignLeft);
    for (const FormRow& row : FORM_ROWS) {
        const QString key = QString::fromLatin1(row.key);
        QWidget* editor = nullptr;
        if (key == QLatin1String("rating")) {
            rating_ = new AssetRatingComboBox(content);
            // Connected after the constructor has filled the list, so the index change caused by
            // the first entry does not reach the slot. Later programmatic changes do reach it and
            // are held back by loading_.
            connect(rating_, &QComboBox::currentIndexChanged, this, &DetailsPanel::on_discrete_changed);
            editor = rating_;
        } else {
            auto* line = new QLineEdit(content);
            line->setObjectName(QStringLiteral("detailField"));
            line->setPlaceholderText(DASH);
            if (key == QLatin1String("folder")) {
                // The folder is display text: it cannot be typed here, has no edit connection, and
                // values() leaves it out.
                line->setReadOnly(true);
                line->setPlaceholderText(FOLDER_PLACEHOLDER);
            } else {
                // textEdited reports typing but not setText(), unlike the notes editor's
                // textChanged further down, which fires for both and depends on loading_ to stay
                // quiet during a load.
                connect(line, &QLineEdit::textEdited, this, &DetailsPanel::on_text_changed);
            }
            editor = line;
        }
        // The rating box is the one editor here that is not a QLineEdit, so loops over fields_
        // skip it through a failed qobject_cast and handle it separately.
        fields_.append({key, editor});
        form->addRow(QString::fromUtf8(row.label), editor);
    }
    layout->addLayout(form);

    favorite_ = new FavoriteCheckBox(QStringLiteral("收藏"), content);
    favorite_->setObjectName(QStringLiteral("favoriteCheck"));
    favorite_->setCursor(Qt::PointingHandCursor);
    connect(favorite_, &QCheckBox::toggled, this, &DetailsPanel::on_discrete_changed);
    layout->addWidget(favorite_);

    auto* notes_label = new QLabel(QStringLiteral("备注"), content);
    notes_label->setObjectName(QStringLiteral("detailLabel"));
    layout->addWidget(notes_label);
    notes_ = new QPlainTextEdit(content);
    notes_->setObjectName(QStringLiteral("detailNotes"));
    // Room for two lines plus 18 pixels, but at least 54: a line spacing of 16 gives 50 and is
    // raised to 54, while 20 gives 58.
    notes_->setFixedHeight(std::max(54, notes_->fontMetrics().lineSpacing() * 2 + 18));
    notes_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    connect(notes_, &QPlainTextEdit::textChanged, this, &DetailsPanel::on_text_changed);
    layout->addWidget(notes_);

    auto* path_label = new QLabel(QStringLiteral("图片路径"), content);
    path_label->setObjectName(QStringLiteral("detailLabel"));
    layout->addWidget(path_label);
    path_ = new QLineEdit(content);
    path_->setObjectName(QStringLiteral("detailPath"));
    path_->setReadOnly(true);
    layout->addWidget(path_);
    auto* date_label = new QLabel(QStringLiteral("添加日期"), content);
    date_label->setObjectName(QStringLiteral("detailLabel"));
    layout->addWidget(date_label);
    created_at_ = new QLineEdit(content);
    created_at_->setObjectName(QStringLiteral("detailPath"));
    created_at_->setReadOnly(true);
    layout->addWidget(created_at_);

    source_toggle_ = new QToolButton(content);
    source_toggle_->setObjectName(QStringLiteral("sourceToggle"));
    source_toggle_->setCheckable(true);
    source_toggle_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Checked before the signal is connected, because set_source_expanded() uses source_frame_,
    // which is not assigned until further down. The arrow text is therefore set by hand to match.
    source_toggle_->setChecked(true);
    source_toggle_->setText(QStringLiteral("▼ 来源信息"));
    connect(source_toggle_, &QToolButton::toggled, this, &DetailsPanel::set_source_expanded);
    layout->addWidget(source_toggle_);

    auto* frame = new QFrame(content);
    frame->setObjectName(QStringLiteral("sourceFrame"));
    auto* source_form = new QFormLayout(frame);
    source_form->setContentsMargins(8, 8, 8, 8);
    for (const auto& [label, key] : SOURCE_ROWS) {
        auto* value_label = new QLabel(DASH, frame);
        value_label->setObjectName(QStringLiteral("sourceValue"));
        value_label->setTextFormat(Qt::RichText);
        value_label->setWordWrap(true);
        value_label->setTextInteractionFlags(Qt::TextBrowserInteraction);
        // Clicking a link opens it outside the application, so source_value_html() decides what
        // can be opened by choosing which values become anchors.
        value_label->setOpenExternalLinks(true);
        source_values_.append({QString::fromLatin1(key), value_label});
        source_form->addRow(QString::fromUtf8(label), value_label);
    }
    source_frame_ = frame;
    layout->addWidget(frame);

    // An initially empty slot that keeps this place in the layout for the section passed to
    // set_resource_links().
    resource_links_host_ = new QWidget(content);
    resource_links_host_->setObjectName(QStringLiteral("resourceLinksHost"));
    auto* host_layout = new QVBoxLayout(resource_links_host_);
    host_layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(resource_links_host_);

    save_button_ = new QToolButton(content);
    save_button_->setObjectName(QStringLiteral("detailAction"));
    save_button_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    save_button_->setText(QStringLiteral("保存"));
    save_button_->hide();
    layout->addWidget(save_button_);
    layout->addStretch(1);

    // The scroll area takes ownership of the content. Qt asks for the content's layout to be in
    // place before this call.
    setWidget(content);
}

// Replaces the current section, and a null argument just removes it. Passing the same widget again
// must return early, or the section being kept would be scheduled for deletion.
void DetailsPanel::set_resource_links(QWidget* section) {
    if (resource_links_ == section) return;
    // Deletion waits for the event loop, so the old section may still be running one of its own
    // handlers when it is replaced.
    if (resource_links_ != nullptr) resource_links_->deleteLater();
    resource_links_ = section;
    if (section != nullptr) resource_links_host_->layout()->addWidget(section);
}

// Linear search by record key; an unknown key gives null, so callers have to check.
QWidget* DetailsPanel::field(const QString& key) const {
    for (const auto& [name, editor] : fields_) {
        if (name == key) return editor;
    }
    return nullptr;
}

QLabel* DetailsPanel::source_value(const QString& key) const {
    for (const auto& [name, label] : source_values_) {
        if (name == key) return label;
    }
    return nullptr;
}

// The path and date edits are left out because they are read-only in every state. The folder edit
// is included but stays read-only even when enabled.
void DetailsPanel::set_editing_enabled(bool enabled) {
    for (const auto& [key, editor] : fields_) editor->setEnabled(enabled);
    favorite_->setEnabled(enabled);
    notes_->setEnabled(enabled);
    save_button_->setEnabled(enabled);
}

// set_record() gives these two fields placeholders specific to an asset; without the reset the
// previous asset's number or tags would show behind the next one.
void DetailsPanel::reset_placeholders() {
    line_field(QStringLiteral("model_no"))->setPlaceholderText(DASH);
    line_field(QStringLiteral("description"))->setPlaceholderText(DASH);
}

// Shows one stored asset, or the empty state when there is no record. Both paths lower loading_
// before emitting record_changed, so listeners find the panel fully filled.
void DetailsPanel::set_record(const std::optional<QVariantMap>& record, int selected_count) {
    loading_ = true;
    // Has to be read before draft_mode_ and record_id_ are overwritten below. Coming from a draft
    // or a multi-selection there is no shown record, so the next asset gets its texts anew.
    const bool showed_record = !draft_mode_ && record_id_.has_value();
    const qint64 shown_id = showed_record ? *record_id_ : 0;
    draft_mode_ = false;
    record_id_.reset();
    if (record) {
        bool ok = false;
        const qint64 id = value(*record, QStringLiteral("id")).toLongLong(&ok);
        if (ok) record_id_ = id;
    }
    // The same asset shown again, after its own save or another reload: an editor that holds the
    // stored text is left as the user has it. Another asset gets every text anew, undo history
    // included, so that an undo never brings back what was typed for the asset before.
    const bool same_asset = showed_record && record_id_ && *record_id_ == shown_id;
    // Kept apart from writable_, so that set_writable() can later restore editing for a live asset
    // without enabling a deleted one.
    record_editable_ = record.has_value() && flag(*record, QStringLiteral("deleted")) == 0;
    favorite_->setTristate(false);
    save_button_->hide();
    hint_label_->hide();
    const bool editable = writable_ && record_editable_;
    reset_placeholders();

    if (!record) {
        count_label_->setText(QStringLiteral("未选择"));
        for (const auto& [key, editor] : fields_) {
            if (auto* line = qobject_cast<QLineEdit*>(editor)) line->clear();
        }
        rating_->clear();
        favorite_->setChecked(false);
        notes_->clear();
        path_->clear();
        created_at_->clear();
        set_editing_enabled(false);
        save_button_->setText(QStringLiteral("保存"));
        set_sources({});
        loading_ = false;
        emit record_changed();
        return;
    }

    const QVariantMap& rec = *record;
    count_label_->setText(QStringLiteral("已选择 %1 项").arg(selected_count));
    for (const auto& [key, editor] : fields_) {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (line == nullptr) continue;
        // The folder field shows a separate display value from the record; the other fields use
        // their own key.
        const QString source_key = key == QLatin1String("folder") ? QStringLiteral("folder_display") : key;
        if (same_asset) {
            reload_text(line, value(rec, source_key));
        } else {
            line->setText(value(rec, source_key));
        }
    }
    // Stand-ins are placeholders, never text: values() must hand back what is stored, so that an
    // edit of another field does not write an invented model number or copied style tags.
    if (record_id_) {
        // For id 7 with no stored number the field shows BAG-0007 as a placeholder, while values()
        // still returns an empty model_no.
        line_field(QStringLiteral("model_no"))->setPlaceholderText(default_model_no(*record_id_));
    }
    const QString style_tags = value(rec, QStringLiteral("style_tags"));
    if (!style_tags.isEmpty()) line_field(QStringLiteral("description"))->setPlaceholderText(style_tags);
    rating_->setText(rec.value(QStringLiteral("rating")));
    favorite_->setChecked(flag(rec, QStringLiteral("favorite")) != 0);
    if (same_asset) {
        reload_text(notes_, value(rec, QStringLiteral("notes")));
    } else {
        notes_->setPlainText(value(rec, QStringLiteral("notes")));
    }
    path_->setText(value(rec, QStringLiteral("image_path")));
    // setText() leaves the cursor at the end, which would scroll a long path to its tail; moving
    // it back shows the beginning.
    path_->setCursorPosition(0);
    created_at_->setText(value(rec, QStringLiteral("created_at")));
    set_sources(rec);
    set_editing_enabled(editable);
    save_button_->setText(QStringLiteral("保存"));
    loading_ = false;
    emit record_changed();
}

// Goes through the empty state first, which clears and disables the editors and emits
// record_changed before the selection count and hint are set.
void DetailsPanel::set_multi_selection(const QList<AssetRecord>& records) {
    set_record(std::nullopt);
    // Raised again because set_record() lowered it on return, and the check state changes below
    // would otherwise be announced as user edits.
    loading_ = true;
    favorite_->setTristate(true);
    const auto favorites = std::count_if(records.begin(), records.end(), [](const AssetRecord& record) {
        return flag(record, QStringLiteral("favorite")) != 0;
    });
    // With three records, three favorites give checked, one or two give partial and none gives
    // unchecked. The empty test matters because 0 == 0 would otherwise show an empty list as
    // checked.
    if (!records.isEmpty() && favorites == records.size()) {
        favorite_->setCheckState(Qt::Checked);
    } else if (favorites > 0) {
        favorite_->setCheckState(Qt::PartiallyChecked);
    } else {
        favorite_->setCheckState(Qt::Unchecked);
    }
    favorite_->setEnabled(false);
    const int count = static_cast<int>(records.size());
    count_label_->setText(QStringLiteral("已选择 %1 项").arg(count));
    hint_label_->setText(QStringLiteral("已选择 %1 项，请单选素材后编辑详情").arg(count));
    hint_label_->show();
    loading_ = false;
}

// For callers that know just the number of assets: the empty list leaves the favorite box
// unchecked, and the zero counts it produces are then overwritten.
void DetailsPanel::set_multi_selection(int count) {
    set_multi_selection(QList<AssetRecord>{});
    count_label_->setText(QStringLiteral("已选择 %1 项").arg(count));
    hint_label_->setText(QStringLiteral("已选择 %1 项，请单选素材后编辑详情").arg(count));
}

// Fills the form from a capture that has no id yet. draft_mode_ stays set after loading, so typing
// in a draft emits no edit signals; the input is picked up through values().
void DetailsPanel::set_draft(const QVariantMap& draft, const QString& folder_name) {
    loading_ = true;
    draft_mode_ = true;
    record_editable_ = false;
    record_id_.reset();
    favorite_->setTristate(false);
    hint_label_->hide();
    reset_placeholders();
    const QVariantMap metadata = draft.value(QStringLiteral("metadata")).toMap();

    // The file-name stem: only the last suffix goes ("a.b.png" proposes "a.b").
    const QString file_name = QFileInfo(value(draft, QStringLiteral("source_filename"))).fileName();
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // Requiring a position above 0 keeps a name such as ".png" whole instead of reducing it to
    // nothing; a name without a dot gives -1 and is also kept.
    QString name = dot > 0 ? file_name.left(dot) : file_name;
    if (name.isEmpty()) name = value(metadata, QStringLiteral("source_title"));
    if (name.isEmpty()) name = DEFAULT_DRAFT_NAME;

    for (const auto& [key, editor] : fields_) {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (line == nullptr) continue;
        if (key == QLatin1String("name")) {
            line->setText(name);
        } else if (key == QLatin1String("folder")) {
            // Unlike a stored asset without a folder, which relies on the placeholder, a draft
            // gets the unfiled label as real text. values() skips this field, so the label is not
            // returned as data.
            line->setText(folder_name.isEmpty() ? QStringLiteral("未分类") : folder_name);
        } else if (key == QLatin1String("description")) {
            line->setText(value(metadata, QStringLiteral("source_alt")));
        } else {
            line->clear();
        }
    }
    rating_->clear();
    count_label_->setText(QStringLiteral("网页采集待保存"));
    favorite_->setChecked(false);
    notes_->clear();
    path_->setText(value(draft, QStringLiteral("image_path")));
    path_->setCursorPosition(0);
    // The import time from the page metadata takes precedence over the draft's own creation time.
    QString date = value(metadata, QStringLiteral("imported_at"));
    if (date.isEmpty()) date = value(draft, QStringLiteral("created_at"));
    created_at_->setText(date);
    set_sources(metadata);
    // Depends on writable_ alone, since record_editable_ is false for a draft.
    set_editing_enabled(writable_);
    save_button_->setText(QStringLiteral("保存到栖木"));
    save_button_->show();
    loading_ = false;
    emit record_changed();
}

// Ignored outside draft mode, so a folder choice for a draft cannot overwrite the folder shown for
// a stored asset.
void DetailsPanel::set_draft_folder(const QString& folder_name) {
    if (!draft_mode_) return;
    line_field(QStringLiteral("folder"))->setText(folder_name.isEmpty() ? QStringLiteral("未分类") : folder_name);
}

void DetailsPanel::set_writable(bool writable) {
    writable_ = writable;
    // Granting write access does not by itself enable the editors: with no asset, a deleted one or
    // a multi-selection, both conditions in the brackets are false.
    set_editing_enabled(writable_ && (draft_mode_ || record_editable_));
}

// Shows a status at once and, if asked, fades it out after a delay. Each call takes a new counter
// value, which makes the timers and fades of earlier calls recognise themselves as outdated.
void DetailsPanel::set_save_status(const QString& text, const QString& state, bool fade) {
    const quint64 counter = ++status_counter_;
    status_animation_->stop();
    // A stopped animation leaves the opacity where it was, so a new message arriving in mid-fade
    // would otherwise appear half transparent.
    status_effect_->setOpacity(1.0);
    save_status_->setProperty("state", state);
    // Has to follow the property change, since the style is chosen from the property's value at
    // this moment.
    repolish(save_status_);
    save_status_->setText(text);
    if (!fade || text.isEmpty()) return;
    QTimer::singleShot(SAVE_STATUS_FADE_DELAY_MS, this, [this, counter] {
        // A newer status was set during the delay; starting the fade now would hide that message
        // too early.
        if (counter != status_counter_) return;
        auto* animation = status_animation_;
        // Drops the finished handler of an earlier fade, as the one animation object is reused and
        // handlers would otherwise pile up.
        animation->disconnect(this);
        connect(animation, &QPropertyAnimation::finished, this, [this, counter] {
            if (counter != status_counter_) return;
            save_status_->clear();
            // Restores the label for the next message; the text is already empty, so nothing
            // reappears.
            status_effect_->setOpacity(1.0);
        });
        animation->start();
    });
}

// Collects the editor contents under their record keys, in draft mode as well. Placeholders are
// not part of text(), so an empty field comes back as an empty string.
QVariantMap DetailsPanel::values() const {
    QVariantMap out;
    for (const auto& [key, editor] : fields_) {
        if (key == QLatin1String("folder")) continue;
        if (auto* line = qobject_cast<QLineEdit*>(editor)) out.insert(key, line->text());
    }
    out.insert(QStringLiteral("rating"), rating_->text());
    // A partially checked box counts as true; that state is set for mixed multi-selections.
    out.insert(QStringLiteral("favorite"), favorite_->checkState() != Qt::Unchecked);
    out.insert(QStringLiteral("notes"), notes_->toPlainText());
    return out;
}

void DetailsPanel::set_sources(const QVariantMap& values) {
    // Labels for keys that the map lacks are rewritten too, so no value of the previous asset
    // remains.
    for (const auto& [key, label] : source_values_) label->setText(source_value_html(key, value(values, key)));
}

void DetailsPanel::set_source_expanded(bool expanded) {
    source_frame_->setVisible(expanded);
    source_toggle_->setText((expanded ? QStringLiteral("▼") : QStringLiteral("▶")) + QStringLiteral(" 来源信息"));
}

void DetailsPanel::on_text_changed() {
    // Kept separate from discrete_changed so that listeners can treat continuous typing
    // differently from a single choice.
    if (!loading_ && !draft_mode_) emit text_edited();
}

void DetailsPanel::on_discrete_changed() {
    if (!loading_ && !draft_mode_) emit discrete_changed();
}

void DetailsPanel::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // Sent on each resize, including those that change just the height, so a listener may receive
    // the same width again.
    emit width_changed(width());
}

}  // namespace qimu
