/*
 * Builds a dialog that searches a list of resources and hands back one pick, and a foldable panel
 * that lists links and turns clicks into signals. In the dialog the candidates are stored first,
 * the model reads them by index through callbacks, and a change of the search text runs refresh(),
 * which sets the model's query and refits the columns. Accepting stores the chosen candidate as a
 * map before the dialog closes. In the panel, set_links() replaces the rows and keeps each link's
 * whole map in its row; the open, locate and remove actions later read that map from the current
 * row.
 */
#include "library/resource_links_ui.h"

#include <algorithm>
#include <iterator>

#include <QBrush>
#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/dialog_fit.h"
#include "library/candidate_list_model.h"
#include "library/candidate_list_view.h"
#include "library/resource_links.h"

namespace qimu {

namespace {

// A type without a label shows as its raw key, so an unlisted type can still be told apart in the
// list.
QString type_label(const QString& type) {
    const QString label = resource_type_label(type);
    return label.isEmpty() ? type : label;
}

// The column count follows the headers, so the column numbers a caller fills must match the order
// of the headers it passes. The parent owns the returned widget.
QTreeWidget* flat_list(const QStringList& headers, QWidget* parent) {
    auto* list = new QTreeWidget(parent);
    list->setRootIsDecorated(false);
    list->setAlternatingRowColors(true);
    list->setColumnCount(headers.size());
    list->setHeaderLabels(headers);
    return list;
}

// A missing or unlisted state gets the last text, which set_links() then colours red just like
// trashed and missing.
QString state_text(const QString& state) {
    if (state == QLatin1String("active")) return QStringLiteral("正常");
    if (state == QLatin1String("trashed")) return QStringLiteral("资源在回收站");
    if (state == QLatin1String("missing")) return QStringLiteral("资源已失效");
    return QStringLiteral("未知");
}

const QString COLLAPSED_TEXT = QStringLiteral("▶ 关联资料");
const QString EXPANDED_TEXT = QStringLiteral("▼ 关联资料");

}  // namespace

// Writes the same five keys that from_map() reads; a key renamed here must be renamed there too.
QVariantMap ResourceCandidate::map() const {
    return {{QStringLiteral("type"), type},
            {QStringLiteral("id"), id},
            {QStringLiteral("title"), title},
            {QStringLiteral("module"), module},
            {QStringLiteral("trashed"), trashed}};
}

// An absent key is no error: it gives an invalid QVariant, which turns into an empty string, or
// into false for `trashed`.
ResourceCandidate ResourceCandidate::from_map(const QVariantMap& candidate) {
    return {candidate.value(QStringLiteral("type")).toString(), candidate.value(QStringLiteral("id")).toString(),
            candidate.value(QStringLiteral("title")).toString(), candidate.value(QStringLiteral("module")).toString(),
            candidate.value(QStringLiteral("trashed")).toBool()};
}

namespace {

// Keeps order and count, so index n here is index n of the caller's list.
QList<ResourceCandidate> from_maps(const QList<QVariantMap>& candidates) {
    QList<ResourceCandidate> out;
    out.reserve(candidates.size());
    for (const QVariantMap& candidate : candidates) out.append(ResourceCandidate::from_map(candidate));
    return out;
}

}  // namespace

ResourcePickerDialog::ResourcePickerDialog(const QList<QVariantMap>& candidates, QWidget* parent)
    : ResourcePickerDialog(from_maps(candidates), parent) {}

ResourcePickerDialog::ResourcePickerDialog(QList<ResourceCandidate> candidates, QWidget* parent)
    : QDialog(parent), candidates_(std::move(candidates)) {
    setWindowTitle(QStringLiteral("添加关联资料"));
    fit_window_to_screen(this, {720, 560});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("搜索并选择一个现有资源；不会复制或删除原资源。"), this));
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("搜索名称、类型、模块或 ID"));
    search_->setClearButtonEnabled(true);
    layout->addWidget(search_);
    model_ = new CandidateListModel({QStringLiteral("名称"), QStringLiteral("类型"), QStringLiteral("所在模块"),
                                     QStringLiteral("状态"), QStringLiteral("ID")},
                                    this);
    // The type enters the search as its key (color_card), not as its label. Each search text is
    // made with one allocation; the cells are read from the candidate when its row is drawn.
    std::vector<QString> search_texts;
    search_texts.reserve(static_cast<size_t>(candidates_.size()));
    for (const ResourceCandidate& candidate : std::as_const(candidates_)) {
        const QString* parts[] = {&candidate.title, &candidate.type, &candidate.module, &candidate.id};
        // Three separators plus the four part lengths. For title Sky, type color_card, module m
        // and id 7 that is 3 + 3 + 10 + 1 + 1 = 18, the length of "Sky color_card m 7".
        qsizetype size = qsizetype(std::size(parts)) - 1;
        for (const QString* part : parts) size += part->size();
        // The characters start uninitialized, so the loop below must write exactly `size` of them.
        // A longer separator there has to be counted above, or the writes run past the end.
        QString text(size, Qt::Uninitialized);
        QChar* at = text.data();
        for (const QString* part : parts) {
            // Compares addresses, not texts: only the first part goes without a leading space,
            // even if another part has equal text. An empty part still gets its separator.
            if (part != parts[0]) *at++ = QLatin1Char(' ');
            at = std::copy(part->cbegin(), part->cend(), at);
        }
        search_texts.push_back(std::move(text));
    }
    // Both callbacks receive a source index, a position in candidates_, which is also the order
    // search_texts was filled in. They read the list through `this` at call time, so candidates_
    // must not be reordered or shortened once the model has its sources.
    model_->set_sources(
        std::move(search_texts),
        [this](qsizetype source, int column) {
            const ResourceCandidate& candidate = candidates_.at(source);
            switch (column) {
                case 0:
                    // An untitled resource shows its ID as its name; the ID then appears in the
                    // last column as well.
                    return candidate.title.isEmpty() ? candidate.id : candidate.title;
                case 1:
                    return type_label(candidate.type);
                case 2:
                    return candidate.module;
                case 3:
                    return candidate.trashed ? QStringLiteral("已在回收站") : QStringLiteral("正常");
                default:
                    return candidate.id;
            }
        },
        [this](qsizetype source) { return candidates_.at(source).map(); });
    list_ = make_candidate_view(model_, this);
    layout->addWidget(list_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    accept_button_ = new QPushButton(QStringLiteral("添加关联"), this);
    cancel_button_ = new QPushButton(QStringLiteral("取消"), this);
    buttons->addWidget(accept_button_);
    buttons->addWidget(cancel_button_);
    layout->addLayout(buttons);

    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(accept_button_, &QPushButton::clicked, this, [this] { _accept_selected(); });
    connect(list_, &QTreeView::doubleClicked, this, [this] { _accept_selected(); });
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    // Has to come last, since refresh() uses search_, model_ and list_ without checking them.
    refresh();
}

// Trimming comes first, so spaces typed around the words take no part in the search. The columns
// are refitted because a new query can change which rows are in view.
void ResourcePickerDialog::refresh() {
    model_->set_query(fold_search_text(search_->text().trimmed()));
    fit_candidate_columns(list_);
}

void ResourcePickerDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The rows in view are known only once the list has its size.
    fit_candidate_columns(list_);
}

// Reached from the button and from a double click. Without a current row it does nothing and the
// dialog stays open.
void ResourcePickerDialog::_accept_selected() {
    const QModelIndex current = list_->currentIndex();
    if (!current.isValid()) return;
    // The row counts what the list shows, so the model must translate it; it is no index into
    // candidates_. If a search leaves only the third candidate, its row is 0 but its index is 2.
    // The pick is stored before accept(), whose signals may lead a slot to read it.
    selected_resource_ = model_->candidate(current.row());
    accept();
}

ResourceLinksSection::ResourceLinksSection(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    toggle_ = new QToolButton(this);
    toggle_->setCheckable(true);
    toggle_->setChecked(false);
    toggle_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    toggle_->setText(COLLAPSED_TEXT);
    layout->addWidget(toggle_);

    content_ = new QWidget(this);
    auto* inner = new QVBoxLayout(content_);
    inner->setContentsMargins(8, 4, 0, 4);
    reverse_label_ = new QLabel(QStringLiteral("反向关联 0 项"), content_);
    inner->addWidget(reverse_label_);
    list_ = flat_list(
        {QStringLiteral("关联资料"), QStringLiteral("类型"), QStringLiteral("方向"), QStringLiteral("状态")}, content_);
    list_->setAlternatingRowColors(false);
    list_->setMinimumHeight(130);
    inner->addWidget(list_);
    auto* grid = new QGridLayout;
    add_button_ = new QPushButton(QStringLiteral("添加关联"), content_);
    open_button_ = new QPushButton(QStringLiteral("打开关联"), content_);
    locate_button_ = new QPushButton(QStringLiteral("查看所在模块"), content_);
    remove_button_ = new QPushButton(QStringLiteral("删除关联"), content_);
    grid->addWidget(add_button_, 0, 0);
    grid->addWidget(open_button_, 0, 1);
    grid->addWidget(locate_button_, 1, 0);
    grid->addWidget(remove_button_, 1, 1);
    inner->addLayout(grid);
    // Matches the unchecked toggle and its collapsed text. The toggled signal fires only on a
    // change, so it would not hide the content at the start.
    content_->setVisible(false);
    layout->addWidget(content_);

    connect(toggle_, &QToolButton::toggled, this, [this](bool checked) { _set_expanded(checked); });
    connect(add_button_, &QPushButton::clicked, this, [this] { emit add_requested(); });
    connect(open_button_, &QPushButton::clicked, this, [this] { _open_current(); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { _open_current(); });
    connect(locate_button_, &QPushButton::clicked, this, [this] { _locate_current(); });
    connect(remove_button_, &QPushButton::clicked, this, [this] { _remove_current(); });

    // Uses the normal update path for the empty state, which leaves all four buttons disabled. It
    // must follow the creation of the list, label and buttons.
    set_links({}, 0, false);
}

// Replaces all rows. `reverse_count` is shown as given, not counted from `links`: two links with a
// count of 5 give two rows and a label that says 5.
void ResourceLinksSection::set_links(const QList<QVariantMap>& links, qint64 reverse_count, bool writable) {
    list_->clear();
    for (const QVariantMap& link : links) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, link.value(QStringLiteral("other_title")).toString());
        item->setText(1, type_label(link.value(QStringLiteral("other_type")).toString()));
        // Anything but "forward", including a missing direction, is shown as a reverse link.
        item->setText(2, link.value(QStringLiteral("direction")).toString() == QLatin1String("forward")
                             ? QStringLiteral("正向")
                             : QStringLiteral("反向"));
        const QString state = state_text(link.value(QStringLiteral("state")).toString());
        item->setText(3, state);
        // Tests the shown text, not the state key, so this literal must change together with the
        // one state_text() returns for "active".
        if (state != QStringLiteral("正常")) item->setForeground(3, QBrush(QColor(QStringLiteral("#b91c1c"))));
        // _current_link() reads the map from this column and role; the two places must agree.
        item->setData(0, Qt::UserRole, link);
    }
    list_->setCurrentItem(nullptr);
    reverse_label_->setText(QStringLiteral("反向关联 ") + QString::number(reverse_count) + QStringLiteral(" 项"));
    // The buttons depend on rows existing, not on one being current, which the slots check
    // themselves. With three rows and `writable` false, only open and locate are enabled.
    const bool has_rows = list_->topLevelItemCount() > 0;
    add_button_->setEnabled(writable);
    open_button_->setEnabled(has_rows);
    locate_button_->setEnabled(has_rows);
    remove_button_->setEnabled(writable && has_rows);
}

// Leaves the toggle's checked state alone. Changing the toggle keeps arrow, content and checked
// state in step; a direct call here does not.
void ResourceLinksSection::_set_expanded(bool expanded) {
    content_->setVisible(expanded);
    toggle_->setText(expanded ? EXPANDED_TEXT : COLLAPSED_TEXT);
}

// Returns a copy of the map, so it stays valid if a slot answers a signal by calling set_links(),
// which deletes the rows.
std::optional<QVariantMap> ResourceLinksSection::_current_link() const {
    QTreeWidgetItem* item = list_->currentItem();
    if (!item) return std::nullopt;
    return item->data(0, Qt::UserRole).toMap();
}

void ResourceLinksSection::_open_current() {
    const auto link = _current_link();
    // A trashed, missing or unknown resource cannot be opened, so the click is dropped without a
    // signal.
    if (!link || link->value(QStringLiteral("state")).toString() != QLatin1String("active")) return;
    emit open_requested(link->value(QStringLiteral("other_type")).toString(),
                        link->value(QStringLiteral("other_id")).toString());
}

// Unlike opening, this does not look at the state: a link to a trashed resource still sends its
// type and ID.
void ResourceLinksSection::_locate_current() {
    const auto link = _current_link();
    if (!link) return;
    emit locate_requested(link->value(QStringLiteral("other_type")).toString(),
                          link->value(QStringLiteral("other_id")).toString());
}

void ResourceLinksSection::_remove_current() {
    const auto link = _current_link();
    if (!link) return;
    // Sends the ID of the link itself, not `other_id`, which names the resource at its far end.
    emit remove_requested(link->value(QStringLiteral("id")).toString());
}

}  // namespace qimu
