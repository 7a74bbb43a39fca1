// The store radar page: layout, write permissions, the shop list and the shop commands.

#include "capture/store_radar_page.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

#include "capture/store_radar_importer.h"
#include "capture/store_radar_storage.h"
#include "capture/store_watch_dialog.h"
#include "core/command_guard.h"
#include "core/flow_layout.h"
#include "core/logging.h"
#include "core/text.h"
#include "library/library_repository.h"
#include "platform/shell_linux.h"

namespace qimu {

// Display names by platform key. refresh_stores passes the key itself as the fallback, so a shop
// whose platform has no entry here shows its raw key instead of a blank.
const QHash<QString, QString> StoreRadarPage::PLATFORM_LABELS = {{QStringLiteral("taobao"), QStringLiteral("淘宝")},
                                                                 {QStringLiteral("tmall"), QStringLiteral("天猫")}};
// Display names by product status. The filter box in _build_results_panel looks up its four keys
// here without a fallback, so a key removed from this table would leave a filter entry with empty
// text. A status added here is not offered as a filter until it joins that list too.
const QHash<QString, QString> StoreRadarPage::STATUS_LABELS = {{QStringLiteral("new"), QStringLiteral("新发现")},
                                                               {QStringLiteral("seen"), QStringLiteral("已看")},
                                                               {QStringLiteral("imported"), QStringLiteral("已导入")},
                                                               {QStringLiteral("ignored"), QStringLiteral("已忽略")}};

namespace {

// Shown by _set_writable_controls when some permission is missing but the radar data did load; a
// load error has its own text.
const QString READ_ONLY_NOTICE = QStringLiteral("只读模式：可查看店铺、历史扫描、商品结果和诊断信息");

// Decides whether the diagnostics pane starts unfolded. The variable is trimmed and case-folded
// before comparison, so " ON " reads as "on" and opens it, while an unset variable, "0" or any
// other word leaves it closed.
bool diagnostics_open_at_start() {
    const QString value = case_fold(qEnvironmentVariable("QIMU_STORE_RADAR_DIAGNOSTICS").trimmed());
    return value == QLatin1String("1") || value == QLatin1String("on") || value == QLatin1String("yes") ||
           value == QLatin1String("true");
}

// The import settings scroll up and down only: the splitter may not squeeze the pane below the
// width its fields need, and takes the room from the results instead.
class ImportSettingsScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

    // Widens the scroll area's usual hint to the content's minimum plus the vertical bar and both
    // frame edges; the height stays as Qt computed it. With content of 220, a bar of 14, no frame
    // and a form gap of 6, the width is 220 + 14 + 0 + 6 = 240. The bar is counted even while
    // hidden, so its appearance cannot cover the fields.
    QSize minimumSizeHint() const override {
        QSize hint = QScrollArea::minimumSizeHint();
        if (!widget()) return hint;
        int width = widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() + 2 * frameWidth();
        // The form keeps a field beside its label while the two alone fit, leaving out the gap
        // between them: at its least width that row would cut its field by the gap.
        if (form) width += std::max(0, form->horizontalSpacing());
        // A form without a usable spacing may report a negative number; it counts as zero here so
        // that it cannot narrow the pane.
        hint.setWidth(width);
        return hint;
    }

    // Borrowed pointer, set by _build_import_panel. The layout belongs to the panel inside the
    // scroll area; while this is null the hint leaves the gap out.
    QFormLayout* form = nullptr;
};

// Makes a height-capped text box for the diagnostics pane. It is owned by the parent but placed by
// the caller, and an empty placeholder is simply not set.
QPlainTextEdit* read_only_text(const QString& name, int max_height, const QString& placeholder, QWidget* parent) {
    auto* edit = new QPlainTextEdit(parent);
    edit->setObjectName(name);
    edit->setReadOnly(true);
    edit->setMaximumHeight(max_height);
    if (!placeholder.isEmpty()) edit->setPlaceholderText(placeholder);
    return edit;
}

}  // namespace

// Builds the widgets first, because every later step writes to them. The service, importer and
// library are kept as references, so they must outlive the page.
StoreRadarPage::StoreRadarPage(StoreRadarService& service, StoreRadarImporter& importer, LibraryRepository& library,
                               bool read_only, QWidget* parent)
    : QWidget(parent), service_(service), importer_(importer), library_(library), read_only_(read_only) {
    setObjectName(QStringLiteral("storeRadarPage"));
    _build_layout();
    // The queued connection makes the handler run from the event loop of the page's thread, so the
    // signal may be emitted from another thread without touching widgets there. The arguments are
    // copied into the event, and the handler runs after the emitting code has moved on.
    connect(
        this, &StoreRadarPage::connection_test_progress, this,
        [this](const QString& stage, const QString& detail, bool finished, bool success) {
            _guarded(QStringLiteral("店铺扫描连接测试"),
                     [&] { _apply_connection_test_progress(stage, detail, finished, success); });
        },
        Qt::QueuedConnection);
    // Folders come before shops: selecting the first shop looks up its default folder in this
    // combo box, and would not find it in an empty one.
    refresh_folders();
    try {
        refresh_stores();
    } catch (const StoreRadarError& failure) {
        // A damaged radar file must not keep the whole program from starting: the page stays
        // read-only and names the failure, and the file is left as it is for repair or restore.
        set_load_error(failure.message());
        // This second call does not repeat the failure of reading the shops: with load_error_ set,
        // refresh_stores uses an empty list and current_store answers with nothing, so neither
        // asks the service again.
        refresh_stores();
    }
}

// The search for children is recursive, so it reaches widgets deep in the panels. Lambdas
// connected with the page as context count as its connections and are cut as well.
StoreRadarPage::~StoreRadarPage() {
    // The children go after this object's own members; their last signals must not reach it.
    for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
}

// A non-empty text switches off writing, scanning and importing together, since all three
// permission checks test load_error_; an empty text lifts that block. The shop list is not rebuilt
// here, so a caller that needs it to match calls refresh_stores afterwards, as the constructor
// does.
void StoreRadarPage::set_load_error(const QString& error) {
    load_error_ = error;
    _set_writable_controls();
}

// ----- layout ----------------------------------------------------------------------------------

void StoreRadarPage::_build_layout() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 16, 20, 16);
    root->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("店铺上新雷达"), this);
    title->setObjectName(QStringLiteral("storeRadarTitle"));
    title->setStyleSheet(QStringLiteral("font-size:22px;font-weight:650;color:#25282d;"));
    root->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("追踪品牌店铺新品，沉淀产品上新资料"), this);
    subtitle->setStyleSheet(QStringLiteral("color:#747c86;font-size:12px;"));
    root->addWidget(subtitle);
    permission_label = new QLabel(this);
    permission_label->setObjectName(QStringLiteral("storeRadarPermissionLabel"));
    permission_label->setStyleSheet(QStringLiteral("color:#8b5e3c;font-weight:600;"));
    permission_label->setWordWrap(true);
    permission_label->hide();
    root->addWidget(permission_label);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("storeRadarSplitter"));
    splitter->addWidget(_build_store_panel());
    splitter->addWidget(_build_results_panel());
    splitter->addWidget(_build_import_panel());
    // The sizes act as proportions: the splitter shares out the real width by them, so the results
    // pane gets a little under three fifths (760 of 1290) unless a pane's minimum width prevents
    // it.
    splitter->setSizes({250, 760, 280});
    root->addWidget(splitter, 1);

    set_test_environment_status();
    // Has to follow all three panel builders, because it enables and disables controls from each
    // of them and their pointers are not set before.
    _set_writable_controls();
}

// Builds the left pane. Each button runs its command through _guarded, so a failure there is
// reported rather than thrown into Qt's signal delivery.
QWidget* StoreRadarPage::_build_store_panel() {
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("storeRadarStorePanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(new QLabel(QStringLiteral("监控店铺"), panel));
    add_store_button = new QPushButton(QStringLiteral("＋ 添加店铺"), panel);
    layout->addWidget(add_store_button);
    store_list = new QListWidget(panel);
    store_list->setObjectName(QStringLiteral("storeRadarStoreList"));
    layout->addWidget(store_list, 1);
    auto* row = new QHBoxLayout();
    edit_store_button = new QPushButton(QStringLiteral("编辑"), panel);
    delete_store_button = new QPushButton(QStringLiteral("删除"), panel);
    open_store_button = new QPushButton(QStringLiteral("打开店铺"), panel);
    row->addWidget(edit_store_button);
    row->addWidget(delete_store_button);
    row->addWidget(open_store_button);
    layout->addLayout(row);

    connect(add_store_button, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("添加店铺"), [this] { add_store(); }); });
    connect(edit_store_button, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("编辑店铺"), [this] { edit_store(); }); });
    connect(delete_store_button, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("删除店铺"), [this] { delete_store(); }); });
    connect(open_store_button, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("打开店铺"), [this] { open_store(); }); });
    // The signal also carries the previous item, which is not needed and is left out. The current
    // item is null when the list has no selection, and _store_selection_changed accepts that.
    connect(store_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        _guarded(QStringLiteral("选择店铺"), [&] { _store_selection_changed(item); });
    });
    return panel;
}

// Builds the middle pane from top to bottom: shop heading, commands, filter, diagnostics,
// pending-scan buttons and product tree. The signals are connected last, so filling the widgets
// does not start commands while others are still missing.
QWidget* StoreRadarPage::_build_results_panel() {
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("storeRadarResultsPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    current_store_label = new QLabel(QStringLiteral("尚未选择店铺"), panel);
    current_store_label->setStyleSheet(QStringLiteral("font-size:16px;font-weight:600;"));
    layout->addWidget(current_store_label);
    current_url_label = new QLabel(panel);
    current_url_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    current_url_label->setStyleSheet(QStringLiteral("color:#747c86;"));
    layout->addWidget(current_url_label);

    // Seven commands do not fit one line of a narrow results pane: they continue on a second.
    auto* commands = new FlowLayout(nullptr, 6, 6);
    check_button = new QPushButton(QStringLiteral("检查上新"), panel);
    check_button->setObjectName(QStringLiteral("storeRadarCheckButton"));
    select_new_button = new QPushButton(QStringLiteral("全选新品"), panel);
    clear_selection_button = new QPushButton(QStringLiteral("取消选择"), panel);
    import_button = new QPushButton(QStringLiteral("导入选中"), panel);
    seen_button = new QPushButton(QStringLiteral("标记已看"), panel);
    ignore_button = new QPushButton(QStringLiteral("忽略选中"), panel);
    refresh_button = new QPushButton(QStringLiteral("刷新状态"), panel);
    for (QPushButton* button : {check_button, select_new_button, clear_selection_button, import_button, seen_button,
                                ignore_button, refresh_button})
        commands->addWidget(button);
    layout->addLayout(commands);

    auto* filters = new QHBoxLayout();
    filters->addWidget(new QLabel(QStringLiteral("筛选"), panel));
    filter_combo = new QComboBox(panel);
    // Adding the first entry to an empty combo box moves its index from -1 to 0 and emits
    // currentIndexChanged. That signal is connected further down, after product_model exists, so
    // this does not trigger refresh_products on a half-built page.
    filter_combo->addItem(QStringLiteral("全部"), QStringLiteral("all"));
    for (const char* key : {"new", "seen", "imported", "ignored"})
        filter_combo->addItem(STATUS_LABELS.value(QLatin1String(key)), QString::fromLatin1(key));
    filters->addWidget(filter_combo);
    filters->addStretch(1);
    scan_summary_label = new QLabel(QStringLiteral("等待用户手动检查当前页面"), panel);
    scan_summary_label->setStyleSheet(QStringLiteral("color:#747c86;"));
    filters->addWidget(scan_summary_label);
    layout->addLayout(filters);

    diagnostics_toggle = new QPushButton(QStringLiteral("诊断信息"), panel);
    diagnostics_toggle->setObjectName(QStringLiteral("storeRadarDiagnosticsToggle"));
    diagnostics_toggle->setCheckable(true);
    layout->addWidget(diagnostics_toggle, 0, Qt::AlignLeft);
    diagnostics_panel = new QFrame(panel);
    diagnostics_panel->setObjectName(QStringLiteral("storeRadarDiagnosticsPanel"));
    auto* diagnostics = new QVBoxLayout(diagnostics_panel);
    diagnostics->setContentsMargins(0, 0, 0, 0);
    diagnostics->setSpacing(8);
    connection_test_button = new QPushButton(QStringLiteral("测试扫描连接"), diagnostics_panel);
    connection_test_button->setObjectName(QStringLiteral("storeRadarConnectionTestButton"));
    diagnostics->addWidget(connection_test_button, 0, Qt::AlignLeft);
    connection_test_status = read_only_text(QStringLiteral("storeRadarConnectionTestStatus"), 118,
                                            QStringLiteral("连接测试状态将在这里显示"), diagnostics_panel);
    diagnostics->addWidget(connection_test_status);
    diagnostics->addWidget(new QLabel(QStringLiteral("当前测试环境状态"), diagnostics_panel));
    test_environment_status =
        read_only_text(QStringLiteral("storeRadarTestEnvironmentStatus"), 150, {}, diagnostics_panel);
    diagnostics->addWidget(test_environment_status);
    diagnostics->addWidget(new QLabel(QStringLiteral("真实页面扫描诊断"), diagnostics_panel));
    real_scan_diagnostics =
        read_only_text(QStringLiteral("storeRadarRealScanDiagnostics"), 250,
                       QStringLiteral("从浏览器收到真实页面扫描后，将在这里显示各链路阶段"), diagnostics_panel);
    diagnostics->addWidget(real_scan_diagnostics);
    diagnostics->addWidget(new QLabel(QStringLiteral("DOM 结构采样"), diagnostics_panel));
    dom_sample_diagnostics = read_only_text(
        QStringLiteral("storeRadarDomSampleDiagnostics"), 340,
        QStringLiteral("下一次真实页面扫描后，将显示最多 20 个脱敏图片与祖先结构样本"), diagnostics_panel);
    diagnostics->addWidget(dom_sample_diagnostics);
    layout->addWidget(diagnostics_panel);
    // The start state is applied to both button and pane by hand because the toggled connection is
    // made only afterwards. From then on the button alone drives the pane.
    const bool open = diagnostics_open_at_start();
    diagnostics_toggle->setChecked(open);
    diagnostics_panel->setVisible(open);
    connect(diagnostics_toggle, &QPushButton::toggled, diagnostics_panel, &QWidget::setVisible);

    match_scan_button = new QPushButton(QStringLiteral("将最近扫描匹配到当前店铺"), panel);
    match_scan_button->setObjectName(QStringLiteral("storeRadarMatchPendingScanButton"));
    match_scan_button->setEnabled(false);
    layout->addWidget(match_scan_button);
    create_scan_store_button = new QPushButton(QStringLiteral("将本次扫描创建为监控店铺"), panel);
    create_scan_store_button->setObjectName(QStringLiteral("storeRadarCreateStoreFromScanButton"));
    create_scan_store_button->setEnabled(false);
    layout->addWidget(create_scan_store_button);

    product_tree = new QTreeView(panel);
    product_tree->setObjectName(QStringLiteral("storeRadarProductTree"));
    product_model = new StoreRadarProductModel(product_tree);
    // The tree shows the model directly, with no sorting or filtering proxy between them. The
    // double-click handler relies on this when it uses a view row as a product_model row.
    product_tree->setModel(product_model);
    product_tree->setRootIsDecorated(false);
    product_tree->setAlternatingRowColors(true);
    product_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    product_tree->setIconSize(QSize(72, 54));
    // Lets the tree measure one row and use its height for all, which keeps long lists quick. It
    // holds only while every row really has the same height.
    product_tree->setUniformRowHeights(true);
    row_actions = new StoreRadarRowActionsDelegate(product_tree);
    // Column numbers are tied to the column order of StoreRadarProductModel: 8 carries the row
    // buttons and 2 to 7 the text delegate, while 0 and 1 keep the default one. The view does not
    // take ownership of a column delegate, which is why the tree is handed to each as it is made.
    product_tree->setItemDelegateForColumn(8, row_actions);
    text_cells = new StoreRadarTextDelegate(product_tree);
    for (int column = 2; column <= 7; ++column) product_tree->setItemDelegateForColumn(column, text_cells);
    layout->addWidget(product_tree, 1);

    // Wraps a command into a slot that runs it through _guarded. Action and command are captured
    // by value, because the slot lives on in the connection long after this function has returned;
    // captured references would dangle.
    auto guard = [this](const QString& action, std::function<void()> command) {
        return [this, action, command] { _guarded(action, command); };
    };
    connect(check_button, &QPushButton::clicked, this,
            guard(QStringLiteral("检查上新"), [this] { check_new_arrivals(); }));
    connect(connection_test_button, &QPushButton::clicked, this,
            guard(QStringLiteral("测试扫描连接"), [this] { _request_connection_test(); }));
    connect(match_scan_button, &QPushButton::clicked, this,
            guard(QStringLiteral("匹配最近扫描"), [this] { match_pending_scan(); }));
    connect(create_scan_store_button, &QPushButton::clicked, this,
            guard(QStringLiteral("创建监控店铺"), [this] { create_store_from_pending_scan(); }));
    connect(select_new_button, &QPushButton::clicked, this,
            guard(QStringLiteral("全选新品"), [this] { select_all_new(); }));
    connect(clear_selection_button, &QPushButton::clicked, this,
            guard(QStringLiteral("取消选择"), [this] { set_all_checked(false); }));
    connect(import_button, &QPushButton::clicked, this,
            guard(QStringLiteral("导入商品"), [this] { import_selected(); }));
    connect(seen_button, &QPushButton::clicked, this,
            guard(QStringLiteral("标记已看"), [this] { set_selected_status(QStringLiteral("seen")); }));
    connect(ignore_button, &QPushButton::clicked, this,
            guard(QStringLiteral("忽略商品"), [this] { set_selected_status(QStringLiteral("ignored")); }));
    connect(refresh_button, &QPushButton::clicked, this,
            guard(QStringLiteral("刷新状态"), [this] { refresh_products(); }));
    connect(filter_combo, &QComboBox::currentIndexChanged, this,
            guard(QStringLiteral("筛选商品"), [this] { refresh_products(); }));
    connect(product_tree, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!index.isValid()) return;
        // The id is copied out of the model before the command runs, so it stays valid even if the
        // product list is reloaded meanwhile.
        const QString id = product_model->product(index.row()).product_id;
        _guarded(QStringLiteral("打开商品"), [&] { open_product(id); });
    });
    connect(row_actions, &StoreRadarRowActionsDelegate::open_clicked, this,
            [this](const QString& id) { _guarded(QStringLiteral("打开商品"), [&] { open_product(id); }); });
    connect(row_actions, &StoreRadarRowActionsDelegate::import_clicked, this,
            [this](const QString& id) { _guarded(QStringLiteral("导入商品"), [&] { import_product(id); }); });
    return panel;
}

// Builds the right pane: a form inside a scroll area that grows with the splitter. The returned
// widget is the scroll area, not the inner panel.
QWidget* StoreRadarPage::_build_import_panel() {
    auto* scroll = new ImportSettingsScroll(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With no horizontal bar, anything wider than the pane would be out of reach. The minimum
    // width computed by ImportSettingsScroll is what keeps the fields visible.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* panel = new QFrame(scroll);
    panel->setObjectName(QStringLiteral("storeRadarImportPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(new QLabel(QStringLiteral("导入设置"), panel));
    auto* form = new QFormLayout();
    // A narrow pane puts a field under its label rather than beyond the pane's edge.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Gives the scroll area the form whose label gap it must add to its minimum width.
    scroll->form = form;

    auto* folder_box = new QWidget(panel);
    auto* folder_layout = new QVBoxLayout(folder_box);
    folder_layout->setContentsMargins(0, 0, 0, 0);
    folder_combo = new QComboBox(folder_box);
    create_folder_button = new QPushButton(QStringLiteral("创建新资料夹"), folder_box);
    folder_layout->addWidget(folder_combo);
    folder_layout->addWidget(create_folder_button);
    form->addRow(QStringLiteral("导入目标资料夹"), folder_box);
    image_scope_combo = new QComboBox(panel);
    image_scope_combo->addItem(QStringLiteral("仅主图"), QStringLiteral("main"));
    image_scope_combo->addItem(QStringLiteral("当前页面可识别商品图"), QStringLiteral("recognized"));
    form->addRow(QStringLiteral("图片范围"), image_scope_combo);
    name_mode_combo = new QComboBox(panel);
    name_mode_combo->addItem(QStringLiteral("商品名称写入素材名称"), QStringLiteral("product_title"));
    name_mode_combo->addItem(QStringLiteral("保留图片文件名"), QStringLiteral("filename"));
    form->addRow(QStringLiteral("商品名称"), name_mode_combo);
    model_notes_edit = new QLineEdit(panel);
    model_notes_edit->setPlaceholderText(QStringLiteral("可选款号/备注"));
    form->addRow(QStringLiteral("款号/备注"), model_notes_edit);
    source_url_value = new QLabel(QStringLiteral("随商品保存"), panel);
    form->addRow(QStringLiteral("来源网址"), source_url_value);
    store_name_value = new QLabel(QStringLiteral("—"), panel);
    form->addRow(QStringLiteral("店铺名称"), store_name_value);
    capture_time_value = new QLabel(QStringLiteral("扫描时记录"), panel);
    form->addRow(QStringLiteral("抓取时间"), capture_time_value);
    tags_edit = new QLineEdit(QStringLiteral("上新雷达"), panel);
    form->addRow(QStringLiteral("自动标签"), tags_edit);
    preview_button = new QPushButton(QStringLiteral("导入前预览"), panel);
    form->addRow(preview_button);
    auto_check = new QCheckBox(QStringLiteral("自动检查：后续支持"), panel);
    auto_check->setEnabled(false);
    form->addRow(auto_check);
    layout->addLayout(form);
    auto* notice = new QLabel(
        QStringLiteral("第一阶段只在用户确认后下载图片；不自动抓详情页、不后台轮询、不处理登录或验证码。"), panel);
    notice->setWordWrap(true);
    notice->setStyleSheet(
        QStringLiteral("color:#747c86;background:#f5f3ef;border:1px solid #ded9d0;border-radius:6px;padding:9px;"));
    layout->addWidget(notice);
    layout->addStretch(1);
    scroll->setWidget(panel);

    connect(preview_button, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("导入前预览"), [this] { preview_import(); }); });
    connect(create_folder_button, &QPushButton::clicked, this,
            [this] { _guarded(QStringLiteral("创建新资料夹"), [this] { create_folder(); }); });
    return scroll;
}

// ----- permissions -----------------------------------------------------------------------------

bool StoreRadarPage::_can_write() const {
    // Changing radar data needs three things at once: the page is not read-only, the data loaded
    // without error and the storage accepts writes.
    return !read_only_ && load_error_.isEmpty() && service_.storage().writable();
}

// Scanning does not ask whether the storage is writable. With a read-only storage the check button
// therefore stays enabled while adding or editing shops is disabled.
bool StoreRadarPage::_can_scan() const { return !read_only_ && load_error_.isEmpty(); }

// The strictest check: on top of everything _can_write requires, the importer and the library must
// be writable, since an import touches the library as well as the radar data. Whenever this is
// true, writing and scanning are allowed too.
bool StoreRadarPage::_can_import() const {
    return !read_only_ && load_error_.isEmpty() && importer_.writable() && library_.writable() &&
           service_.storage().writable();
}

// Asks for both permissions by name. At present _can_write already contains the conditions of
// _can_scan, so the result equals _can_write; the pair keeps the rule right if scanning gains a
// condition of its own.
bool StoreRadarPage::_can_persist_scan() const { return _can_scan() && _can_write(); }

// Both flags must change before the controls are updated, because _can_import reads read_only_ and
// the importer's own state. A load error is not cleared here, so leaving read-only mode with
// damaged data still leaves the page locked.
void StoreRadarPage::set_read_only(bool read_only) {
    read_only_ = read_only;
    importer_.set_writable(!read_only);
    _set_writable_controls();
    refresh_products();
}

// Brings the controls in line with the current permissions. Nothing here watches for changes, so
// it must be called after each change of read_only_, load_error_ or a writable state it depends
// on.
void StoreRadarPage::_set_writable_controls() {
    const bool write = _can_write();
    const bool scan = _can_scan();
    const bool import = _can_import();
    // The casts give the braced list one element type; without them buttons and other widget
    // classes would not form a list the loop can deduce.
    for (QWidget* w : {static_cast<QWidget*>(add_store_button), static_cast<QWidget*>(edit_store_button),
                       static_cast<QWidget*>(delete_store_button), static_cast<QWidget*>(seen_button),
                       static_cast<QWidget*>(ignore_button)})
        w->setEnabled(write);
    check_button->setEnabled(scan);
    connection_test_button->setEnabled(scan);
    for (QWidget* w : {static_cast<QWidget*>(import_button), static_cast<QWidget*>(preview_button),
                       static_cast<QWidget*>(folder_combo), static_cast<QWidget*>(image_scope_combo),
                       static_cast<QWidget*>(name_mode_combo), static_cast<QWidget*>(model_notes_edit),
                       static_cast<QWidget*>(tags_edit)})
        w->setEnabled(import);
    // Follows the read-only flag alone, so a radar file that failed to load does not stop the user
    // from creating library folders.
    create_folder_button->setEnabled(!read_only_);
    QString notice;
    // The load error wins over the general notice because it names the cause. Otherwise one
    // missing permission is enough: if only the library is read-only, write and scan are true and
    // import is false, so the notice appears although shops can still be edited.
    if (!load_error_.isEmpty()) {
        notice = QStringLiteral("店铺上新雷达数据无法读取，页面以只读方式打开：") + load_error_;
    } else if (!(write && scan && import)) {
        notice = READ_ONLY_NOTICE;
    }
    permission_label->setText(notice);
    permission_label->setVisible(!notice.isEmpty());
    _refresh_pending_match_button();
}

// ----- stores ----------------------------------------------------------------------------------

QString StoreRadarPage::_store_host(const StoreWatch& store) const {
    return normalized_store_host(store.listing_url.isEmpty() ? store.store_url : store.listing_url);
}

// Rebuilds the list and selects a shop: the requested id, else the current one, else the first
// row. With shops A, B and C and B current, a plain refresh keeps B; once B is gone, A is chosen.
// An empty list passes null on and resets the labels.
void StoreRadarPage::refresh_stores(const QString& select_store_id) {
    const QString target = select_store_id.isEmpty() ? _current_store_id : select_store_id;
    // Fetched before the list is cleared, so a failure here leaves the old rows and the selection
    // in place.
    const std::vector<StoreWatch> stores = load_error_.isEmpty() ? service_.stores() : std::vector<StoreWatch>{};
    QListWidgetItem* chosen = nullptr;
    {
        // Clearing and refilling would emit currentItemChanged along the way and run the selection
        // handler, with its product refresh, on passing states. The signals stay blocked within
        // this scope, and the handler is called once below with the final item.
        const QSignalBlocker blocker(store_list);
        store_list->clear();
        for (const StoreWatch& store : stores) {
            const QString text =
                store.store_name + QLatin1Char('\n') + PLATFORM_LABELS.value(store.platform, store.platform) +
                QStringLiteral(" · ") + (store.enabled ? QStringLiteral("启用") : QStringLiteral("暂停")) +
                QStringLiteral(" · 新品 ") + QString::number(store.new_product_count) + QLatin1Char('\n') +
                (store.last_checked_at.isEmpty() ? QStringLiteral("尚未检查")
                                                 : QStringLiteral("最近检查：") + store.last_checked_at);
            auto* item = new QListWidgetItem(text, store_list);
            item->setData(Qt::UserRole, store.store_id);
            item->setToolTip(store.listing_url.isEmpty() ? store.store_url : store.listing_url);
            if (store.store_id == target) chosen = item;
        }
        if (!chosen && store_list->count() > 0) chosen = store_list->item(0);
        if (chosen) store_list->setCurrentItem(chosen);
    }
    _store_selection_changed(chosen);
}

// Selects the shop with this id and returns true, or returns false and leaves the selection alone
// when no row carries it.
bool StoreRadarPage::select_store(const QString& store_id) {
    for (int row = 0; row < store_list->count(); ++row) {
        QListWidgetItem* item = store_list->item(row);
        if (item->data(Qt::UserRole).toString() != store_id) continue;
        // Setting the item that is already current emits no signal, so the handler is called
        // directly to refresh the page. For another item the signal does that work, through
        // _guarded.
        if (store_list->currentItem() == item) {
            _store_selection_changed(item);
        } else {
            store_list->setCurrentItem(item);
        }
        return true;
    }
    return false;
}

std::optional<StoreWatch> StoreRadarPage::current_store() const {
    // With a load error the service is not asked, so callers see "no shop" instead of meeting the
    // same failure again.
    if (_current_store_id.isEmpty() || !load_error_.isEmpty()) return std::nullopt;
    return service_.store(_current_store_id);
}

// Moves the whole page to the given shop, or to none when item is null. The id is stored first
// because current_store, and through it the labels, reads it.
void StoreRadarPage::_store_selection_changed(QListWidgetItem* item) {
    _current_store_id = item ? item->data(Qt::UserRole).toString() : QString();
    const std::optional<StoreWatch> store = current_store();
    current_store_label->setText(store ? store->store_name : QStringLiteral("尚未选择店铺"));
    current_url_label->setText(store ? (store->listing_url.isEmpty() ? store->store_url : store->listing_url)
                                     : QString());
    store_name_value->setText(store ? store->store_name : QStringLiteral("—"));
    // Offers the shop's default folder as import target. A folder missing from the combo box gives
    // index -1, and the present choice then stays. This also runs on a refresh of the same shop,
    // so the default replaces a folder picked by hand.
    if (store && store->default_folder_id) {
        const int index = folder_combo->findData(QVariant::fromValue(*store->default_folder_id));
        if (index >= 0) folder_combo->setCurrentIndex(index);
    }
    _refresh_pending_match_button();
    refresh_products();
}

// Refills the folder box and restores the choice by folder id rather than by row, since rows shift
// when folders are added or renamed. A folder that no longer exists leaves the first entry
// selected.
void StoreRadarPage::refresh_folders() {
    const QVariant remembered = folder_combo->currentData();
    folder_combo->clear();
    // The entry for "no folder" carries an invalid value. When it was selected, remembered is
    // invalid too, and the first entry, current by default after the refill, is already the right
    // one.
    folder_combo->addItem(QStringLiteral("未分类"), QVariant());
    for (const auto& [id, path] : library_.folder_paths()) folder_combo->addItem(path, QVariant::fromValue(id));
    if (remembered.isValid()) {
        const int index = folder_combo->findData(remembered);
        if (index >= 0) folder_combo->setCurrentIndex(index);
    }
}

// The permission is tested again because the method can be called without its button. The id for
// the selection comes from the record the service returns, and a cancelled dialog changes nothing.
void StoreRadarPage::add_store() {
    if (!_can_write()) return;
    StoreWatchDialog dialog(library_.folder_paths(), std::nullopt, this);
    if (_run_dialog(dialog) != QDialog::Accepted) return;
    const StoreWatch added = service_.add_store(dialog.values());
    refresh_stores(added.store_id);
    emit status_message(QStringLiteral("已添加店铺：") + added.store_name);
}

void StoreRadarPage::edit_store() {
    const std::optional<StoreWatch> store = current_store();
    if (!store || !_can_write()) return;
    StoreWatchDialog dialog(library_.folder_paths(), store, this);
    if (_run_dialog(dialog) != QDialog::Accepted) return;
    const StoreWatch saved = service_.update_store(dialog.values());
    refresh_stores(saved.store_id);
}

void StoreRadarPage::delete_store() {
    const std::optional<StoreWatch> store = current_store();
    if (!store || !_can_write()) return;
    // On a hidden page _box answers questions with yes, so a call made while the page is not
    // visible deletes the shop without asking.
    if (!_box(BoxKind::Question, QStringLiteral("删除店铺"),
              QStringLiteral("停止追踪并删除“") + store->store_name +
                  QStringLiteral("”吗？商品历史文件将保留，避免误删。")))
        return;
    service_.delete_store(store->store_id);
    // Cleared before the refresh so that the page does not keep the id of a deleted shop if
    // reading the list fails. refresh_stores then falls back to the first remaining shop.
    _current_store_id.clear();
    refresh_stores();
}

void StoreRadarPage::open_store() {
    const std::optional<StoreWatch> store = current_store();
    if (!store) return;
    _open_url(store->listing_url.isEmpty() ? store->store_url : store->listing_url);
}

// The page does not scan by itself: it opens the shop in the browser and tells the user to start
// the scan from the extension there.
void StoreRadarPage::check_new_arrivals() {
    if (!_can_scan()) {
        emit status_message(QStringLiteral("当前权限不允许扫描店铺上新。"));
        return;
    }
    if (!current_store()) {
        emit status_message(QStringLiteral("请先选择店铺。"));
        return;
    }
    open_store();
    const QString text = QStringLiteral(
        "请在已打开的商品列表/上新页面中，点击栖木扩展的“检查当前店铺上新”。扫描只读取当前页面公开商品卡片。");
    // Emitted before the box, because a message box blocks until it is closed. On a hidden page
    // the box is skipped and this message is all that remains.
    emit status_message(text);
    _box(BoxKind::Information, QStringLiteral("等待浏览器手动扫描"), text);
}

// ----- seams -----------------------------------------------------------------------------------

void StoreRadarPage::_guarded(const QString& action, const std::function<void()>& command) {
    GuardOptions options;
    options.report = GuardReport::StatusBar;
    options.status = [this](const QString& text, int) {
        emit status_message(text);
        _box(BoxKind::Warning, QStringLiteral("店铺上新雷达"), text, true);
    };
    run_guarded(this, action, command, options);
}

// Returns the answer to a question, where anything but Yes counts as no. For a hidden page the
// result is true for questions and false for the other kinds; isVisible is also false when a
// parent, such as an inactive tab, is hidden.
bool StoreRadarPage::_box(BoxKind kind, const QString& title, const QString& text, bool always) {
    // Boxes belong to a page the user is looking at; a hidden page answers its questions itself.
    if (!isVisible() && !always) return kind == BoxKind::Question;
    // Comes after the visibility test, so an installed handler is not asked for a hidden page
    // either, unless always is set.
    if (box_handler_) return box_handler_(kind, title, text);
    switch (kind) {
        case BoxKind::Information:
            QMessageBox::information(this, title, text);
            return true;
        case BoxKind::Warning:
            QMessageBox::warning(this, title, text);
            return true;
        case BoxKind::Question:
            return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
    return false;
}

// An installed runner replaces the modal exec and must return a QDialog result code, since callers
// compare it with Accepted.
int StoreRadarPage::_run_dialog(QDialog& dialog) { return dialog_runner_ ? dialog_runner_(dialog) : dialog.exec(); }

void StoreRadarPage::_open_url(const QString& url) {
    if (url.isEmpty()) return;
    if (url_opener_) {
        url_opener_(url);
        return;
    }
    // The callback copies the link, because url is a reference that may be gone if the failure is
    // reported after this method has returned.
    platform::open_url(url, this, [this, url] { emit status_message(QStringLiteral("无法打开链接：") + url); });
}

}  // namespace qimu
