#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QAbstractTableModel>
#include <QBrush>
#include <QDialog>
#include <QIcon>
#include <QHash>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QVariantMap>
#include <QWidget>

#include "capture/store_radar_models.h"
#include "capture/store_radar_service.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeView;
class QListWidget;
class QListWidgetItem;

namespace qimu {

class LibraryRepository;
class StoreRadarImporter;

// The two texts of the diagnostics panel, built from plain values so that they can be checked
// without a page. `pid` and `data_dir` stand in when the scan did not record its own.
QString store_radar_scan_chain_text(const StoreScanResult& scan, const ScanMergeSummary* summary, const QString& error,
                                    qint64 pid, const QString& data_dir);
QString store_radar_dom_sample_text(const Json& value);
// The shop name a scan's own texts support, or empty when they hold none.
QString reliable_store_name_from_text(const QString& text);

// Paints the "打开商品" and "导入栖木" buttons of a product row and turns clicks on them into
// calls, so that a shop of thousands of products needs no widget per row.
class StoreRadarRowActionsDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Where the two buttons sit inside a cell.
    static std::pair<QRect, QRect> button_rects(const QRect& cell);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // The row's product id, and whether its import button takes clicks.
    static constexpr int IMPORT_ENABLED_ROLE = Qt::UserRole + 1;

signals:
    void open_clicked(const QString& product_id);
    void import_clicked(const QString& product_id);

private:
    QPersistentModelIndex pressed_;
    int pressed_button_ = -1;
};

// Sizes text cells as the default delegate does. While `measuring` is on (the page's column
// resize), a text already measured in a column is not laid out again: the product list's cells
// differ only in their text, and a price, status or picture count repeats over many rows.
class StoreRadarTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void set_measuring(bool on);

private:
    bool measuring_ = false;
    mutable QHash<QString, QSize> sizes_[9];
};

// A shop's products as the list shows them, newest first: one record per row, read by the view
// only for the rows it lays out or paints, so that a shop of thousands of products needs no
// item objects. Column 0 holds the check box and, under Qt::UserRole, the product id; column 2
// the product link under Qt::UserRole; column 1 the picture placeholder and its tooltip.
class StoreRadarProductModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit StoreRadarProductModel(QObject* parent = nullptr);

    // Shows the history's products whose status is `status` ("all": every one), newest first,
    // the new ones checked. The history is shared with the service, not copied.
    void set_products(std::shared_ptr<const std::vector<ProductRecord>> history, const QString& status,
                      bool can_import);
    const ProductRecord& product(int row) const { return (*history_)[rows_[static_cast<std::size_t>(row)]]; }
    bool is_checked(int row) const { return checked_[static_cast<std::size_t>(row)] != 0; }
    void set_checked(int row, bool checked);
    void set_checked_where(const std::function<bool(const ProductRecord&)>& wanted);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<const std::vector<ProductRecord>> history_;
    std::vector<std::size_t> rows_;  // indexes into the history, newest first
    std::vector<char> checked_;
    bool can_import_ = false;
    QIcon with_image_, without_image_;
    QBrush new_colour_;
};

class StoreRadarPage : public QWidget {
    Q_OBJECT
public:
    StoreRadarPage(StoreRadarService& service, StoreRadarImporter& importer, LibraryRepository& library,
                   bool read_only = false, QWidget* parent = nullptr);
    ~StoreRadarPage() override;

    // How a platform and a product status are shown; an unknown key is shown as it is.
    static const QHash<QString, QString> PLATFORM_LABELS;
    static const QHash<QString, QString> STATUS_LABELS;

    // Shown instead of the data when the radar's files could not be read at start-up: the page
    // stays read-only and names the failure, and nothing is written over the files.
    void set_load_error(const QString& error);
    const QString& load_error() const { return load_error_; }

    void set_read_only(bool read_only);
    bool read_only() const { return read_only_; }
    void refresh_stores(const QString& select_store_id = {});
    bool select_store(const QString& store_id);
    std::optional<StoreWatch> current_store() const;
    const QString& current_store_id() const { return _current_store_id; }
    void refresh_folders();

    void add_store();
    void edit_store();
    void delete_store();
    void open_store();
    void check_new_arrivals();

    // Scan intake.
    ScanMergeSummary consume_scan_draft(const QString& path);
    void show_scan_status(const QString& message);
    ScanMergeSummary apply_scan_result(StoreScanResult& scan, const QString& store_id = {});
    void match_pending_scan();
    std::optional<StoreWatch> create_store_from_pending_scan();
    const std::optional<StoreScanResult>& pending_scan() const { return _pending_unmatched_scan; }
    void _request_connection_test();
    void _apply_connection_test_progress(const QString& stage, const QString& detail, bool finished, bool success);
    std::optional<StoreWatch> _matching_store(const StoreScanResult& scan,
                                              const QString& preferred_store_id = {}) const;
    void _refresh_pending_match_button();
    static QString _reliable_scan_store_name(const StoreScanResult& scan, const QString& host);
    void _append_connection_test_status(const QString& stage, const QString& detail, bool success);
    void _show_real_scan_diagnostics(const StoreScanResult& scan, const ScanMergeSummary* summary,
                                     const QString& error = {});
    void _show_dom_sample(const Json& value);
    void set_test_environment_status();

    // Products and import.
    void refresh_products();
    QStringList selected_product_ids() const;
    void select_all_new();
    void set_all_checked(bool checked);
    void open_product(const QString& product_id);
    void set_selected_status(const QString& status);
    void preview_import();
    void import_selected();
    void import_product(const QString& product_id);
    void create_folder();
    std::optional<ProductRecord> _resolve_single_import_product(const QStringList& ids);
    QVariantMap _build_import_preview(const QStringList& ids);
    std::optional<QVariantMap> _show_import_preview(const QStringList& ids, bool confirm_import);
    std::optional<QVariantMap> _validated_import_request(const QVariantMap& preview);
    void _block_changed_import();
    void _run_import(const QVariantMap& preview);

    bool _can_write() const;
    bool _can_scan() const;
    bool _can_import() const;
    bool _can_persist_scan() const;
    void _set_writable_controls();

    // Seams for boxes, dialogs and the desktop's URL handler; tests answer them in place.
    enum class BoxKind { Information, Warning, Question };
    using BoxHandler = std::function<bool(BoxKind, const QString& title, const QString& text)>;
    using DialogRunner = std::function<int(QDialog& dialog)>;
    using UrlOpener = std::function<void(const QString& url)>;
    void set_box_handler(BoxHandler handler) { box_handler_ = std::move(handler); }
    void set_dialog_runner(DialogRunner runner) { dialog_runner_ = std::move(runner); }
    void set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }

    // Widgets, named as the page's layout names them.
    QLabel* permission_label = nullptr;
    QPushButton* add_store_button = nullptr;
    QListWidget* store_list = nullptr;
    QPushButton* edit_store_button = nullptr;
    QPushButton* delete_store_button = nullptr;
    QPushButton* open_store_button = nullptr;
    QLabel* current_store_label = nullptr;
    QLabel* current_url_label = nullptr;
    QPushButton* check_button = nullptr;
    QPushButton* select_new_button = nullptr;
    QPushButton* clear_selection_button = nullptr;
    QPushButton* import_button = nullptr;
    QPushButton* seen_button = nullptr;
    QPushButton* ignore_button = nullptr;
    QPushButton* refresh_button = nullptr;
    QComboBox* filter_combo = nullptr;
    QLabel* scan_summary_label = nullptr;
    QPushButton* diagnostics_toggle = nullptr;
    QFrame* diagnostics_panel = nullptr;
    QPushButton* connection_test_button = nullptr;
    QPlainTextEdit* connection_test_status = nullptr;
    QPlainTextEdit* test_environment_status = nullptr;
    QPlainTextEdit* real_scan_diagnostics = nullptr;
    QPlainTextEdit* dom_sample_diagnostics = nullptr;
    QPushButton* match_scan_button = nullptr;
    QPushButton* create_scan_store_button = nullptr;
    QTreeView* product_tree = nullptr;
    StoreRadarProductModel* product_model = nullptr;
    QComboBox* folder_combo = nullptr;
    QPushButton* create_folder_button = nullptr;
    QComboBox* image_scope_combo = nullptr;
    QComboBox* name_mode_combo = nullptr;
    QLineEdit* model_notes_edit = nullptr;
    QLabel* source_url_value = nullptr;
    QLabel* store_name_value = nullptr;
    QLabel* capture_time_value = nullptr;
    QLineEdit* tags_edit = nullptr;
    QPushButton* preview_button = nullptr;
    QCheckBox* auto_check = nullptr;
    StoreRadarRowActionsDelegate* row_actions = nullptr;
    StoreRadarTextDelegate* text_cells = nullptr;

signals:
    void status_message(const QString& text);
    void library_changed();
    void connection_test_requested();
    void connection_test_progress(const QString& stage, const QString& detail, bool finished, bool success);

private:
    void _build_layout();
    QWidget* _build_store_panel();
    QWidget* _build_results_panel();
    QWidget* _build_import_panel();
    void _store_selection_changed(QListWidgetItem* item);
    void _guarded(const QString& action, const std::function<void()>& command);
    bool _box(BoxKind kind, const QString& title, const QString& text, bool always = false);
    int _run_dialog(QDialog& dialog);
    void _open_url(const QString& url);
    QString _store_host(const StoreWatch& store) const;
    ScanMergeSummary _merge_into(StoreScanResult& scan, const StoreWatch& store);

    StoreRadarService& service_;
    StoreRadarImporter& importer_;
    LibraryRepository& library_;
    bool read_only_ = false;
    QString load_error_;
    QString _current_store_id;
    std::optional<StoreScanResult> _pending_unmatched_scan;
    BoxHandler box_handler_;
    DialogRunner dialog_runner_;
    UrlOpener url_opener_;
};

class QNetworkReply;

// Shows what an import would take before anything is written; its thumbnail is fetched into
// memory through the same guarded fetch as the import itself.
class StoreRadarImportPreviewDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr qint64 MAX_PREVIEW_BYTES = 5242880;

    explicit StoreRadarImportPreviewDialog(const QVariantMap& preview, bool confirm_import = false,
                                           QWidget* parent = nullptr);
    ~StoreRadarImportPreviewDialog() override;

    static QString _details_text(const QVariantMap& preview);
    void _load_thumbnail(const QString& url);

    QLabel* thumbnail_label = nullptr;
    QPlainTextEdit* details = nullptr;
    QPushButton* ok_button = nullptr;

signals:
    // The thumbnail's outcome has been shown (tests wait for it).
    void thumbnail_finished();

private:
    void _thumbnail_result(const QByteArray& bytes, const QString& failure_text);

    std::shared_ptr<std::atomic_bool> cancel_;
};

}  // namespace qimu
