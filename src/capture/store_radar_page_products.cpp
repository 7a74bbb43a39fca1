// The store radar page's product list, status changes and the one-product image import with its
// preview dialog.

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "capture/store_radar_importer.h"
#include "capture/store_radar_page.h"
#include "core/image_codec.h"
#include "core/logging.h"
#include "core/text.h"
#include "library/library_repository.h"

namespace qimu {

namespace {

// Column 0 answers this role with the product id and column 2 with the product link, so a caller
// has to move to column 0 before it reads an id. IMPORT_ENABLED_ROLE is the next number up, which
// keeps the two apart in data().
constexpr int ID_ROLE = Qt::UserRole;
// Painting, hit testing and the size hint share these two sizes, so a change here moves the drawn
// buttons and their click areas together.
constexpr int ACTION_BUTTON_WIDTH = 72;
constexpr int ACTION_BUTTON_HEIGHT = 26;
const QString CHANGED_IMPORT = QStringLiteral("导入对象已变化，请重新选择商品并生成预览。");
const QString NO_IMPORT_RIGHT = QStringLiteral("当前权限不允许导入商品图片。");

// A flat colour stands for the picture: the darker one when the scan gave a main image URL, the
// lighter one when it did not. Nothing is downloaded for the list.
QIcon placeholder_icon(bool has_image) {
    QPixmap pixmap(72, 54);
    pixmap.fill(QColor(has_image ? QStringLiteral("#dedbd5") : QStringLiteral("#efefed")));
    return QIcon(pixmap);
}

// A missing key and an empty value both come back as an empty string, so comparisons made through
// this helper cannot tell them apart.
QString text_value(const QVariantMap& map, const char* key) { return map.value(QLatin1String(key)).toString(); }

// The one place that names a product's identity keys. The preview shows this map, the import
// request starts from a copy of it, and _validated_import_request() builds it afresh to compare,
// so a renamed key must also be changed in that method and in _details_text().
QVariantMap product_snapshot(const ProductRecord& product) {
    return {{QStringLiteral("product_id"), product.product_id},
            {QStringLiteral("identity_source"), product.identity_source},
            {QStringLiteral("title"), product.title},
            {QStringLiteral("first_seen_at"), product.first_seen_at},
            {QStringLiteral("main_image_url"), product.main_image_url}};
}

// A download job's outcome, carried back from the worker thread.
struct DownloadOutcome {
    // Holds the job's result when `failure` is null; when the job threw, it stays empty and is not
    // read.
    QString path;
    std::exception_ptr failure;
};

}  // namespace

// ----- row actions -----------------------------------------------------------------------------

std::pair<QRect, QRect> StoreRadarRowActionsDelegate::button_rects(const QRect& cell) {
    // Centres the buttons vertically. In a cell at 0,0 that is 30 high, top is (30 - 26) / 2 = 2
    // and the first button covers x 2 to 73. QRect::right() is the last pixel inside, so right() +
    // 5 = 78 leaves four free pixels before the second button, which ends at 149.
    const int top = cell.y() + (cell.height() - ACTION_BUTTON_HEIGHT) / 2;
    const QRect open(cell.x() + 2, top, ACTION_BUTTON_WIDTH, ACTION_BUTTON_HEIGHT);
    const QRect import(open.right() + 5, top, ACTION_BUTTON_WIDTH, ACTION_BUTTON_HEIGHT);
    return {open, import};
}

void StoreRadarRowActionsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, QModelIndex());
    // The rectangles come from the same function editorEvent() uses, so a click lands on the
    // button that was drawn under it.
    const auto [open, import] = button_rects(option.rect);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const bool import_enabled = index.data(IMPORT_ENABLED_ROLE).toBool();
    const auto draw = [&](const QRect& rect, const QString& text, bool enabled, int button) {
        QStyleOptionButton b;
        b.rect = rect;
        b.text = text;
        b.state = QStyle::State_Raised;
        if (enabled) b.state |= QStyle::State_Enabled;
        // A button looks pressed only in the cell and at the button number recorded by the last
        // press; pressed_ holds a whole index, so the same button in other rows stays raised.
        if (enabled && pressed_ == index && pressed_button_ == button) b.state |= QStyle::State_Sunken;
        if (widget) b.fontMetrics = widget->fontMetrics();
        style->drawControl(QStyle::CE_PushButton, &b, painter, widget);
    };
    draw(open, QStringLiteral("打开商品"), true, 0);
    draw(import, QStringLiteral("导入栖木"), import_enabled, 1);
}

// Width is 2 * 72 + 9 = 153: two pixels before the first button, four between the two and three
// after the second. The height leaves two pixels above and below a 26 pixel button. Change it
// together with button_rects().
QSize StoreRadarRowActionsDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {ACTION_BUTTON_WIDTH * 2 + 9, ACTION_BUTTON_HEIGHT + 4};
}

// A click is a press and a release on the same button of the same cell. The press records where it
// fell, the release compares and then emits. Returning true tells the view that the event has been
// used; false leaves it to the view's own handling, such as selecting the row.
bool StoreRadarRowActionsDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease &&
        event->type() != QEvent::MouseButtonDblClick)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const auto [open, import] = button_rects(option.rect);
    const QPoint at = mouse->position().toPoint();
    int button = -1;
    if (open.contains(at)) button = 0;
    // A disabled import button counts as no button, so a press on it falls through to the view
    // like one on the empty part of the cell.
    if (import.contains(at) && index.data(IMPORT_ENABLED_ROLE).toBool()) button = 1;
    if (event->type() == QEvent::MouseButtonPress) {
        // Recorded even when no button was hit, which overwrites what an earlier press left
        // behind. The index is persistent: if the model is reset before the release, it turns
        // invalid and the release no longer matches.
        pressed_ = index;
        pressed_button_ = button;
        return button >= 0;
    }
    // Qt delivers a double click as press, release, double click, release. The first release has
    // already emitted and cleared the record, and this event does not set a new one, so the last
    // release finds no match and a double click opens a product once.
    if (event->type() == QEvent::MouseButtonDblClick) return button >= 0;
    const bool clicked = button >= 0 && pressed_ == index && pressed_button_ == button;
    // Cleared before the signals go out, because a slot may open a dialog or reset the model while
    // this call is still on the stack.
    pressed_ = QPersistentModelIndex();
    pressed_button_ = -1;
    if (!clicked) return false;
    // The id is copied out of the model before emitting, and the index is not touched afterwards,
    // so a slot that rebuilds the list does no harm here.
    const QString id = index.siblingAtColumn(0).data(ID_ROLE).toString();
    if (button == 0) emit open_clicked(id);
    if (button == 1) emit import_clicked(id);
    return true;
}

// ----- text cells ------------------------------------------------------------------------------

QSize StoreRadarTextDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int column = index.column();
    // The bound of 9 is the length of sizes_ and must follow the model's column count. Outside a
    // measuring run the default delegate answers directly and nothing is stored.
    if (!measuring_ || column < 0 || column >= 9) return QStyledItemDelegate::sizeHint(option, index);
    const QString text = index.data(Qt::DisplayRole).toString();
    // The text alone is the key within a column, which holds only while font and style stay the
    // same; that is why the cache lives no longer than one resize. If 2000 rows show the same
    // price, the first one is laid out and the other 1999 are lookups.
    const auto known = sizes_[column].constFind(text);
    if (known != sizes_[column].constEnd()) return *known;
    const QSize size = QStyledItemDelegate::sizeHint(option, index);
    sizes_[column].insert(text, size);
    return size;
}

void StoreRadarTextDelegate::set_measuring(bool on) {
    measuring_ = on;
    // Emptied when switched on as well as off, so sizes measured with one font or one shop's texts
    // are not carried into the next resize.
    for (QHash<QString, QSize>& sizes : sizes_) sizes.clear();
}

// ----- product model ---------------------------------------------------------------------------

StoreRadarProductModel::StoreRadarProductModel(QObject* parent)
    : QAbstractTableModel(parent),
      with_image_(placeholder_icon(true)),
      without_image_(placeholder_icon(false)),
      new_colour_(QColor(QStringLiteral("#8b5e3c"))) {}

// Rebuilds rows_ and checked_ side by side: entry n of both belongs to view row n. With a history
// of new, seen, new, the status "all" gives rows_ = 2, 1, 0 and checked_ = 1, 0, 1, while "new"
// gives rows_ = 2, 0 and checked_ = 1, 1. Earlier check marks are dropped, so each call starts
// from the default selection.
void StoreRadarProductModel::set_products(std::shared_ptr<const std::vector<ProductRecord>> history,
                                          const QString& status, bool can_import) {
    // The reset has to enclose the change of all the row data; views drop their indexes and read
    // the list again once it ends.
    beginResetModel();
    // A null history becomes an empty list. Keeping the shared pointer also keeps alive the
    // records that product() returns by reference, until the next call replaces it.
    history_ = history ? std::move(history) : std::make_shared<const std::vector<ProductRecord>>();
    rows_.clear();
    checked_.clear();
    const bool every = status == QLatin1String("all");
    // Walks from the last record to the first. The test compares before it decrements, so an index
    // of zero ends the loop, and an empty history does not enter it.
    for (std::size_t i = history_->size(); i-- > 0;) {
        const ProductRecord& product = (*history_)[i];
        if (!every && product.status != status) continue;
        rows_.push_back(i);
        checked_.push_back(product.status == QLatin1String("new"));
    }
    can_import_ = can_import;
    endResetModel();
}

void StoreRadarProductModel::set_checked_where(const std::function<bool(const ProductRecord&)>& wanted) {
    // Sets rows in both directions: a row that `wanted` refuses is unchecked, even if the user had
    // checked it.
    for (std::size_t i = 0; i < rows_.size(); ++i) checked_[i] = wanted((*history_)[rows_[i]]);
    // One signal covers column 0 from the first row to the last, instead of one per row. With no
    // rows there is no valid index to name, so nothing is sent.
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
}

void StoreRadarProductModel::set_checked(int row, bool checked) {
    // The range test must come first, since is_checked() indexes without a check. An unchanged row
    // sends no signal, so the view does not repaint for nothing.
    if (row < 0 || row >= rowCount() || is_checked(row) == checked) return;
    checked_[static_cast<std::size_t>(row)] = checked;
    const QModelIndex cell = index(row, 0);
    emit dataChanged(cell, cell, {Qt::CheckStateRole});
}

int StoreRadarProductModel::rowCount(const QModelIndex& parent) const {
    // The table is flat. Reporting rows under a valid parent would make the tree view treat
    // products as having children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// The 9 is tied to the header labels, to the delegate's sizes_ array and to the column numbers
// used in data() and refresh_products(); a new column needs all of them changed.
int StoreRadarProductModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 9; }

// Answers from the shared record on each call and stores no formatted text. Columns 0, 1 and 8
// have an empty display text: the view draws a check box and a picture for the first two, and the
// action column is meant for the delegate's buttons.
QVariant StoreRadarProductModel::data(const QModelIndex& index, int role) const {
    // product() does not check its row, so an index beyond the current rows has to be turned away
    // here.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const ProductRecord& product = this->product(index.row());
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            switch (column) {
                case 2:
                    return product.title;
                case 3:
                    return product.product_id;
                case 4:
                    return product.visible_price_text;
                case 5:
                    return product.first_seen_at;
                case 6:
                    // The key is passed as its own fallback, so a status without a label appears
                    // under its raw name instead of as an empty cell.
                    return StoreRadarPage::STATUS_LABELS.value(product.status, product.status);
                case 7:
                    return QString::number(product.image_urls.size());
                default:
                    return QString();
            }
        case ID_ROLE:
            if (column == 0) return product.product_id;
            if (column == 2) return product.item_url;
            return {};
        case Qt::DecorationRole:
            if (column != 1) return {};
            return product.main_image_url.isEmpty() ? without_image_ : with_image_;
        case Qt::ToolTipRole:
            if (column != 1) return {};
            return product.main_image_url.isEmpty()
                       ? QStringLiteral("扫描结果未提供主图；不会在确认导入前自动下载图片")
                       : product.main_image_url;
        case Qt::CheckStateRole:
            if (column != 0) return {};
            return is_checked(index.row()) ? Qt::Checked : Qt::Unchecked;
        case Qt::ForegroundRole:
            if (column == 6 && product.status == QLatin1String("new")) return new_colour_;
            return {};
        case StoreRadarRowActionsDelegate::IMPORT_ENABLED_ROLE:
            if (column != 8) return {};
            // Needs both the right handed over in set_products() and a product not yet imported.
            // The right is a copy taken at that time, so a change of permission reaches the
            // buttons only when the list is set again.
            return can_import_ && product.status != QLatin1String("imported");
        default:
            return {};
    }
}

// Only the check box of column 0 can be edited. Any value other than Qt::Checked clears it, and
// the signal comes from set_checked().
bool StoreRadarProductModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != 0 || role != Qt::CheckStateRole) return false;
    set_checked(index.row(), value.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

Qt::ItemFlags StoreRadarProductModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Every cell carries the checkable flag, but a box appears only in column 0, because data()
    // returns no check state elsewhere and setData() refuses the other columns.
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
}

QVariant StoreRadarProductModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const QStringList labels{QStringLiteral("选择"),   QStringLiteral("主图"),     QStringLiteral("商品"),
                                    QStringLiteral("商品ID"), QStringLiteral("价格"),     QStringLiteral("首次发现"),
                                    QStringLiteral("状态"),   QStringLiteral("图片数"), QStringLiteral("操作")};
    // The section is checked against the label list, so a request beyond the last column gets an
    // empty value instead of an out-of-range access.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= labels.size()) return {};
    return labels.at(section);
}

// ----- product list ----------------------------------------------------------------------------

void StoreRadarPage::refresh_products() {
    // Emptied first, so that a history that cannot be read leaves no rows of another shop.
    product_model->set_products(nullptr, QStringLiteral("all"), false);
    // With no shop selected the list simply stays empty, as the call above left it.
    const std::optional<StoreWatch> store = current_store();
    if (!store) return;
    QString filter = filter_combo->currentData().toString();
    if (filter.isEmpty()) filter = QStringLiteral("all");
    product_model->set_products(service_.history(store->store_id), filter, _can_import());
    // The check box, picture and action cells are alike in every row, so the rows in view give
    // their widths; only the text columns need the many rows the view measures by default.
    QHeaderView* header = product_tree->header();
    // Remembered because the loop changes it for some columns; it is put back at the end so that
    // later resizes by the view measure as many rows as before.
    const int precision = header->resizeContentsPrecision();
    // Has to be on before the first column is resized and off after the last, since both switches
    // empty the cache that the loop relies on.
    text_cells->set_measuring(true);
    for (int column = 0; column < product_model->columnCount(); ++column) {
        const bool alike = column == 0 || column == 1 || column == 8;
        // Zero limits measuring to the rows in view. It is set anew for each column, because
        // column 1's zero would otherwise carry over to the text columns after it.
        header->setResizeContentsPrecision(alike ? 0 : precision);
        product_tree->resizeColumnToContents(column);
    }
    text_cells->set_measuring(false);
    header->setResizeContentsPrecision(precision);
}

// Reads the rows now listed, newest first. Products hidden by the filter are not included, and the
// check marks themselves last only until the list is next set.
QStringList StoreRadarPage::selected_product_ids() const {
    QStringList ids;
    for (int row = 0; row < product_model->rowCount(); ++row) {
        if (product_model->is_checked(row)) ids << product_model->product(row).product_id;
    }
    return ids;
}

// Replaces the selection instead of adding to it: for rows new, seen, new with only the second
// checked, the result is first and third checked.
void StoreRadarPage::select_all_new() {
    product_model->set_checked_where(
        [](const ProductRecord& product) { return product.status == QLatin1String("new"); });
}

void StoreRadarPage::set_all_checked(bool checked) {
    product_model->set_checked_where([checked](const ProductRecord&) { return checked; });
}

void StoreRadarPage::open_product(const QString& product_id) {
    const std::optional<StoreWatch> store = current_store();
    if (!store) return;
    // Looks the link up in the service's current products, not in the list's rows, so it does not
    // depend on the filter. An id that is no longer there opens nothing.
    for (const ProductRecord& product : service_.products(store->store_id)) {
        if (product.product_id != product_id) continue;
        _open_url(product.item_url);
        return;
    }
}

// Acts on the checked rows of the selected shop. Without a shop, a checked product or the right to
// write it returns silently, so the service is not called with an empty list.
void StoreRadarPage::set_selected_status(const QString& status) {
    const std::optional<StoreWatch> store = current_store();
    const QStringList ids = selected_product_ids();
    if (!store || ids.isEmpty() || !_can_write()) return;
    service_.set_status(store->store_id, ids, status);
    refresh_stores(store->store_id);
}

// ----- import ----------------------------------------------------------------------------------

void StoreRadarPage::import_selected() {
    if (!_can_import()) {
        emit status_message(NO_IMPORT_RIGHT);
        return;
    }
    if (const std::optional<QVariantMap> preview = _show_import_preview(selected_product_ids(), true))
        _run_import(*preview);
}

// The row's button does not change the check marks; it asks that this product be the only one
// checked. New products start out checked, so with A and B both new, a click on A's button is
// refused until B is cleared.
void StoreRadarPage::import_product(const QString& product_id) {
    if (!_can_import()) {
        emit status_message(NO_IMPORT_RIGHT);
        return;
    }
    if (selected_product_ids() != QStringList{product_id}) {
        emit status_message(QStringLiteral("请先仅勾选当前商品，再执行单商品导入。"));
        return;
    }
    import_selected();
}

// Needs no import right, because without confirmation _show_import_preview() returns nothing that
// could be imported.
void StoreRadarPage::preview_import() { _show_import_preview(selected_product_ids(), false); }

// Reduces the ids to one stored product or reports why it cannot. Empty and repeated ids are
// dropped first, so "7", "", "7" counts as one product. A product that has gone from the shop gets
// the warning box as well as the status line; the other refusals use the status line alone.
std::optional<ProductRecord> StoreRadarPage::_resolve_single_import_product(const QStringList& ids) {
    QStringList unique;
    for (const QString& id : ids)
        if (!id.isEmpty() && !unique.contains(id)) unique << id;
    if (unique.isEmpty()) {
        emit status_message(QStringLiteral("请先勾选要导入的商品。"));
        return std::nullopt;
    }
    if (unique.size() > 1) {
        emit status_message(QStringLiteral("当前阶段仅测试单商品导入，请只勾选 1 个商品。"));
        return std::nullopt;
    }
    const std::optional<StoreWatch> store = current_store();
    if (!store) {
        emit status_message(QStringLiteral("请先选择店铺并勾选商品。"));
        return std::nullopt;
    }
    for (ProductRecord& product : service_.products(store->store_id))
        if (product.product_id == unique.first()) return product;
    _block_changed_import();
    return std::nullopt;
}

// Takes everything the import needs at one moment: `products` and the labels are for display,
// `import_request` is what _run_import() later acts on. Changes made to the folder, tags or note
// fields after this point do not reach the request. A failure gives an empty map, which callers
// recognise by the missing `products`.
QVariantMap StoreRadarPage::_build_import_preview(const QStringList& ids) {
    const std::optional<ProductRecord> product = _resolve_single_import_product(ids);
    if (!product) return {};
    const std::optional<StoreWatch> store = current_store();
    if (!store) return {};
    QString scope = image_scope_combo->currentData().toString();
    if (scope.isEmpty()) scope = QStringLiteral("main");
    // Used only for the count shown to the user. The request carries the scope, not these URLs,
    // and the importer is given that scope.
    const QStringList urls = StoreRadarImporter::import_image_urls(*product, scope);
    const QVariantMap snapshot = product_snapshot(*product);
    QStringList extra_tags;
    // Splits on runs of white space, so "a  b" gives two tags and an empty field gives none.
    for (const QString& tag : tags_edit->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        extra_tags << tag;
    QVariantMap request = snapshot;
    request.insert(QStringLiteral("store_id"), store->store_id);
    request.insert(QStringLiteral("store_host"), _store_host(*store));
    // Stored as the combo box holds it. An entry without data leaves an invalid value here, which
    // _run_import() reads as no folder.
    request.insert(QStringLiteral("folder_id"), folder_combo->currentData());
    request.insert(QStringLiteral("image_scope"), scope);
    request.insert(QStringLiteral("name_mode"), name_mode_combo->currentData().toString());
    request.insert(QStringLiteral("extra_tags"), extra_tags);
    request.insert(QStringLiteral("note_text"), model_notes_edit->text());
    const QString folder_text = folder_combo->currentText();
    const QString tags_text = tags_edit->text().trimmed();
    QString source = product->source_page_url;
    // Prefers the page the product was found on, then the shop's listing page, then its front
    // page.
    if (source.isEmpty()) source = store->listing_url.isEmpty() ? store->store_url : store->listing_url;
    // The fallback texts for folder and tags exist for display; the request keeps an empty tag
    // list and an empty folder value as they are.
    return {{QStringLiteral("selected_product_count"), 1},
            {QStringLiteral("store_id"), store->store_id},
            {QStringLiteral("store_host"), _store_host(*store)},
            {QStringLiteral("store_name"), store->store_name},
            {QStringLiteral("platform_label"), PLATFORM_LABELS.value(store->platform, store->platform)},
            {QStringLiteral("source_page_url"), source},
            {QStringLiteral("image_scope"), scope},
            {QStringLiteral("image_scope_label"), image_scope_combo->currentText()},
            {QStringLiteral("pending_image_count"), urls.size()},
            {QStringLiteral("target_folder"), folder_text.isEmpty() ? QStringLiteral("未分类") : folder_text},
            {QStringLiteral("automatic_tags"), tags_text.isEmpty() ? QStringLiteral("上新雷达") : tags_text},
            {QStringLiteral("thumbnail_url"), product->main_image_url},
            {QStringLiteral("products"), QVariantList{snapshot}},
            {QStringLiteral("import_request"), request}};
}

// Returns the preview only when it was to be confirmed, was accepted and still matches the stored
// data. Running it without confirmation shows the same dialog but gives nothing back, whatever the
// user presses.
std::optional<QVariantMap> StoreRadarPage::_show_import_preview(const QStringList& ids, bool confirm_import) {
    if (confirm_import && !_can_import()) {
        emit status_message(NO_IMPORT_RIGHT);
        return std::nullopt;
    }
    const QVariantMap preview = _build_import_preview(ids);
    if (preview.value(QStringLiteral("products")).toList().isEmpty()) return std::nullopt;
    StoreRadarImportPreviewDialog dialog(preview, confirm_import, this);
    const int result = _run_dialog(dialog);
    if (!confirm_import || result != QDialog::Accepted) return std::nullopt;
    // Done after the dialog has closed, so it compares against the state at the moment of
    // acceptance. The returned request is not used here, since _run_import() validates again and
    // takes its own.
    if (!_validated_import_request(preview)) return std::nullopt;
    return preview;
}

// Compares three copies of the product: the one shown, the one in the request and the one stored
// now. If the preview showed title A and a later scan stored title B, the import stops, so the
// user does not confirm one product and receive another. Shop id and host are held to the same
// rule.
std::optional<QVariantMap> StoreRadarPage::_validated_import_request(const QVariantMap& preview) {
    const auto fail = [this] {
        _block_changed_import();
        return std::nullopt;
    };
    const QStringList checked = selected_product_ids();
    const QVariantList products = preview.value(QStringLiteral("products")).toList();
    const std::optional<StoreWatch> store = current_store();
    // The preview covers one product, so exactly one must still be checked; checking a second one
    // while the preview was open also stops the import.
    if (checked.size() != 1 || products.size() != 1 || !store) return fail();
    std::optional<ProductRecord> stored;
    for (ProductRecord& product : service_.products(store->store_id))
        if (product.product_id == checked.first()) stored = product;
    if (!stored) return fail();
    const QVariantMap shown = products.first().toMap();
    const QVariantMap request = preview.value(QStringLiteral("import_request")).toMap();
    const QVariantMap now = product_snapshot(*stored);
    for (const char* key : {"product_id", "title", "identity_source", "main_image_url"}) {
        const QString value = text_value(now, key);
        if (text_value(shown, key) != value || text_value(request, key) != value) return fail();
    }
    const QString host = _store_host(*store);
    if (text_value(preview, "store_id") != store->store_id || text_value(request, "store_id") != store->store_id ||
        text_value(preview, "store_host") != host || text_value(request, "store_host") != host)
        return fail();
    return request;
}

void StoreRadarPage::_block_changed_import() {
    emit status_message(CHANGED_IMPORT);
    _box(BoxKind::Warning, QStringLiteral("无法继续导入"), CHANGED_IMPORT);
}

// Repeats the permission check and the validation, so that it does not depend on its caller having
// made them. From here on the values come from the validated request and not from the page's
// controls.
void StoreRadarPage::_run_import(const QVariantMap& preview) {
    if (!_can_import()) {
        emit status_message(NO_IMPORT_RIGHT);
        return;
    }
    const std::optional<QVariantMap> request = _validated_import_request(preview);
    if (!request) return;
    const QVariant folder = request->value(QStringLiteral("folder_id"));
    // Kept as an optional so that no folder stays distinct from a folder id of zero, which
    // toLongLong() would give for an empty value.
    std::optional<qint64> folder_id;
    if (folder.isValid() && !folder.isNull()) folder_id = folder.toLongLong();
    QString scope = text_value(*request, "image_scope");
    if (scope.isEmpty()) scope = QStringLiteral("main");
    QString name_mode = text_value(*request, "name_mode");
    if (name_mode.isEmpty()) name_mode = QStringLiteral("product_title");

    // Downloads can take minutes; they run on a worker behind a window-modal box while every
    // library write stays here, in the importer's order.
    std::unique_ptr<QProgressDialog> box;
    // The importer calls this for a download and waits for the path. It creates widgets and runs
    // an event loop, so it has to be called on the page's thread; only `job` itself runs on the
    // worker.
    importer_.set_download_executor([this, &box](const std::function<QString()>& job) {
        // Made at the first download and kept for the following ones, so an import that downloads
        // nothing shows no progress box. The range 0 to 0 gives a busy bar, because the length is
        // not known.
        if (!box) {
            box = std::make_unique<QProgressDialog>(QStringLiteral("正在导入商品图片……"), QString(), 0, 0, this);
            box->setWindowTitle(QStringLiteral("导入商品图片"));
            box->setWindowModality(Qt::WindowModal);
            box->setCancelButton(nullptr);
            box->setMinimumDuration(0);
            box->show();
        }
        QFutureWatcher<DownloadOutcome> watcher;
        QEventLoop loop;
        // Connected before the future is set, so that the end of a very short job is not missed.
        connect(&watcher, &QFutureWatcher<DownloadOutcome>::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(QtConcurrent::run([job] {
            DownloadOutcome outcome;
            // An exception must not leave the worker function, as QtConcurrent would replace one
            // that is not a QException with its own type. It is carried back and rethrown on the
            // page's thread, so the importer sees the original error.
            try {
                outcome.path = job();
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            return outcome;
        }));
        // Skipped if the job is already done. Otherwise painting and timers go on while clicks and
        // keys are held back, so user input cannot start another command in the middle of this
        // import.
        if (!watcher.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
        const DownloadOutcome outcome = watcher.result();
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        return outcome.path;
    });
    // Takes the executor away on every way out, including exceptions not caught below. The
    // executor refers to the local `box`, so it must not outlive this call; declared after `box`,
    // this object is destroyed before it.
    struct ResetExecutor {
        StoreRadarImporter& importer;
        ~ResetExecutor() { importer.set_download_executor({}); }
    } reset{importer_};

    StoreRadarImportReport report;
    try {
        report = importer_.import_products(
            text_value(*request, "store_id"), {text_value(*request, "product_id")}, folder_id, scope, name_mode,
            request->value(QStringLiteral("extra_tags")).toStringList(), text_value(*request, "note_text"));
    } catch (const StoreRadarImportError& failure) {
        // The window-modal progress box has to go before the message box appears, or it would
        // still be standing on the page behind it.
        box.reset();
        _box(BoxKind::Warning, QStringLiteral("导入失败"), failure.message(), true);
        return;
    }
    box.reset();
    // The counts are all the page shows; the reasons stay findable in the log.
    for (const ProductImportIssue& issue : report.failures) {
        // Both values go in through one arg() call, so a "%1" or "%2" inside a product id or
        // reason is not taken for a placeholder.
        get_logger(QStringLiteral("qimu.store_radar.page"))
            .warning(
                QStringLiteral("Store radar import failed product=%1 reason=%2").arg(issue.product_id, issue.reason));
    }
    refresh_stores(text_value(*request, "store_id"));
    // Sent whenever the importer returned a report, even with a success count of zero.
    emit library_changed();
    const QString text = QStringLiteral("导入完成：成功 %1，失败 %2，跳过 %3")
                             .arg(report.success_count)
                             .arg(report.failure_count)
                             .arg(report.skipped_count);
    emit status_message(text);
    _box(BoxKind::Information, QStringLiteral("店铺商品导入结果"), text);
}

// Blank names and a cancelled dialog end without a message; a name the library refuses is
// explained in a box and leaves the folder list as it was.
void StoreRadarPage::create_folder() {
    if (read_only_) return;
    QInputDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("创建新资料夹"));
    dialog.setLabelText(QStringLiteral("资料夹名称"));
    dialog.setInputMode(QInputDialog::TextInput);
    if (_run_dialog(dialog) != QDialog::Accepted) return;
    const QString name = dialog.textValue().trimmed();
    if (name.isEmpty()) return;
    qint64 folder_id = 0;
    try {
        folder_id = library_.create_folder(name);
    } catch (const Error& failure) {
        _box(BoxKind::Information, QStringLiteral("栖木"), failure.message());
        return;
    }
    refresh_folders();
    // The list is refilled first so that the new folder can be found by its id. If it is not
    // found, the first entry is selected instead of leaving the box without a choice.
    const int index = folder_combo->findData(QVariant::fromValue(folder_id));
    folder_combo->setCurrentIndex(index >= 0 ? index : 0);
    emit library_changed();
}

// ----- preview dialog --------------------------------------------------------------------------

StoreRadarImportPreviewDialog::StoreRadarImportPreviewDialog(const QVariantMap& preview, bool confirm_import,
                                                             QWidget* parent)
    : QDialog(parent), cancel_(std::make_shared<std::atomic_bool>(false)) {
    // `confirm_import` decides whether the dialog can start an import: with it there are confirm
    // and cancel buttons, without it a single close button, and ok_button stays null.
    setWindowTitle(confirm_import ? QStringLiteral("确认单商品导入") : QStringLiteral("导入前预览"));
    setMinimumWidth(680);
    auto* layout = new QVBoxLayout(this);
    const QString thumbnail_url = preview.value(QStringLiteral("thumbnail_url")).toString();
    thumbnail_label = new QLabel(
        thumbnail_url.isEmpty() ? QStringLiteral("当前商品没有可预览主图") : QStringLiteral("主图缩略预览加载中……"),
        this);
    thumbnail_label->setObjectName(QStringLiteral("storeRadarImportPreviewThumbnail"));
    thumbnail_label->setFixedSize(320, 240);
    thumbnail_label->setAlignment(Qt::AlignCenter);
    thumbnail_label->setStyleSheet(
        QStringLiteral("background:#f2f0ec;border:1px solid #d9d5cf;border-radius:6px;color:#747c86;"));
    layout->addWidget(thumbnail_label, 0, Qt::AlignHCenter);
    details = new QPlainTextEdit(_details_text(preview), this);
    details->setObjectName(QStringLiteral("storeRadarImportPreviewDetails"));
    details->setReadOnly(true);
    details->setMinimumHeight(260);
    layout->addWidget(details);
    auto* notice = new QLabel(
        QStringLiteral("缩略预览只在内存中读取公开主图，不写入素材库；确认导入后才创建素材和缩略图。"), this);
    notice->setWordWrap(true);
    notice->setStyleSheet(QStringLiteral("color:#747c86;"));
    layout->addWidget(notice);
    auto* buttons = new QDialogButtonBox(this);
    if (confirm_import) {
        const int count = preview.value(QStringLiteral("products")).toList().size();
        ok_button = buttons->addButton(count == 1 ? QStringLiteral("确认导入 1 个商品") : QStringLiteral("确认导入"),
                                       QDialogButtonBox::AcceptRole);
        buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    } else {
        buttons->addButton(QDialogButtonBox::Close);
    }
    // The close button also reports through rejected(), so a plain preview ends as rejected.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Started last, when the label that receives the result exists. Without a URL no fetch runs,
    // the label keeps its text and thumbnail_finished() is not emitted.
    if (!thumbnail_url.isEmpty()) _load_thumbnail(thumbnail_url);
}

// Tells a fetch still running to stop, without waiting for it. The worker holds its own share of
// the flag, so the flag outlives the dialog for as long as it is read.
StoreRadarImportPreviewDialog::~StoreRadarImportPreviewDialog() { cancel_->store(true); }

// Needs nothing but the map, so it can be called without a dialog. Missing and empty values both
// become the fallback.
QString StoreRadarImportPreviewDialog::_details_text(const QVariantMap& preview) {
    const auto value = [&preview](const char* key, const QString& fallback = QStringLiteral("—")) {
        const QString text = preview.value(QLatin1String(key)).toString();
        return text.isEmpty() ? fallback : text;
    };
    // Asks for the host with an empty fallback, so that a missing host can be noticed and replaced
    // by the shop name; only when both are missing does the dash appear.
    QString shop = value("store_host", QString());
    if (shop.isEmpty()) shop = value("store_name");
    QStringList lines = {
        QStringLiteral("当前选中商品：") + value("selected_product_count", QStringLiteral("0")) + QStringLiteral(" 个"),
        QStringLiteral("店铺：") + shop,
        QStringLiteral("平台：") + value("platform_label"),
        QStringLiteral("来源页面：") + value("source_page_url"),
        QStringLiteral("图片范围：") + value("image_scope_label"),
        QStringLiteral("待下载图片数量：") + value("pending_image_count", QStringLiteral("0")),
        QStringLiteral("目标栖木资料夹：") + value("target_folder", QStringLiteral("未分类")),
        QStringLiteral("自动标签：") + value("automatic_tags", QStringLiteral("上新雷达"))};
    int number = 0;
    for (const QVariant& entry : preview.value(QStringLiteral("products")).toList()) {
        const QVariantMap product = entry.toMap();
        const auto field = [&product](const char* key, const QString& fallback = QStringLiteral("—")) {
            const QString text = product.value(QLatin1String(key)).toString();
            return text.isEmpty() ? fallback : text;
        };
        ++number;
        lines << QString();
        lines << QStringLiteral("商品 %1：").arg(number) + field("title", QStringLiteral("未命名商品"));
        lines << QStringLiteral("身份 ID：") + field("product_id");
        lines << QStringLiteral("identity_source：") + field("identity_source");
        lines << QStringLiteral("首次发现：") + field("first_seen_at");
        lines << QStringLiteral("主图：") + field("main_image_url");
    }
    return lines.join(QLatin1Char('\n'));
}

void StoreRadarImportPreviewDialog::_load_thumbnail(const QString& url) {
    // The same guarded fetch as the import: http(s) only, no local addresses, the downloader's
    // time-out, and the cap enforced while the bytes arrive.
    const std::shared_ptr<std::atomic_bool> cancel = cancel_;
    // The watcher is a child of the dialog and goes with it, so a result that arrives after
    // closing does not reach a destroyed label.
    auto* watcher = new QFutureWatcher<std::pair<QByteArray, QString>>(this);
    connect(watcher, &QFutureWatcher<std::pair<QByteArray, QString>>::finished, this, [this, watcher] {
        const auto [bytes, failure] = watcher->result();
        watcher->deleteLater();
        _thumbnail_result(bytes, failure);
    });
    // Captures the URL and the flag by value and not the dialog, which may be gone before the
    // fetch ends. An empty second string marks success; the static byte limit needs no object.
    watcher->setFuture(QtConcurrent::run([url, cancel]() -> std::pair<QByteArray, QString> {
        const QString load_failed = QStringLiteral("主图缩略预览加载失败；尚未写入素材库");
        const QString invalid = QStringLiteral("主图缩略预览响应无效；尚未写入素材库");
        GuardedFetchRequest request;
        request.accept = "image/avif,image/webp,image/png,image/jpeg,image/*";
        request.max_bytes = MAX_PREVIEW_BYTES;
        request.timeout_seconds = SafeImageDownloader().timeout();
        // A plain pointer, valid because the lambda's own shared pointer keeps the flag alive
        // throughout the fetch.
        request.cancel = cancel.get();
        bool wrong_type = false;
        request.check_headers = [&wrong_type](const QString& content_type, qint64) {
            // A missing type is let through and left to the decoder. Case is folded first, so
            // "Image/PNG" passes, while "text/html" is refused on its headers.
            if (!content_type.isEmpty() && !case_fold(content_type).startsWith(QLatin1String("image/"))) {
                // Noted before throwing, because the catch-all below cannot otherwise tell a wrong
                // type from a network failure and would show the wrong message.
                wrong_type = true;
                throw StoreRadarImportError(QStringLiteral("not an image"));
            }
        };
        try {
            // Inside the try block, so a URL that is refused ends as the ordinary load failure and
            // no exception leaves the worker.
            request.url = validate_web_url(url);
            return {guarded_fetch(request).body, {}};
        } catch (...) {
            return {{}, wrong_type ? invalid : load_failed};
        }
    }));
}

// Runs on the dialog's thread, which QPixmap needs. Each path ends in a picture or a text and then
// emits thumbnail_finished(), so a waiting caller is told about failures too.
void StoreRadarImportPreviewDialog::_thumbnail_result(const QByteArray& bytes, const QString& failure_text) {
    if (!failure_text.isEmpty()) {
        thumbnail_label->setText(failure_text);
    } else {
        QImage image;
        try {
            image = decode_image_data(bytes, QSize(320, 240));
        } catch (...) {
            // A decoder that throws and one that returns an empty image are treated alike, and
            // both lead to the text for an undecodable picture.
            image = QImage();
        }
        if (image.isNull()) {
            thumbnail_label->setText(QStringLiteral("主图缩略预览无法解码；尚未写入素材库"));
        } else {
            // Fits the picture into the label without distorting it: one of 800 by 400 is shown at
            // 320 by 160.
            thumbnail_label->setPixmap(
                QPixmap::fromImage(image).scaled(QSize(320, 240), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
    }
    emit thumbnail_finished();
}

}  // namespace qimu
